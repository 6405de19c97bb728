// Instance scopes: the cached list of instance scope records of a class and its
// bases, the scope-record iterator entry, class and def records as a lookup hands
// them out (properties, bound methods), instance names and instance attributes.

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/deduceiterators.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/shortresults.h"
#include "pysource/symrec.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

namespace deduceengine {

using extkit::Ref;
using deducectx::CInferContext;

namespace {

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }
symrec::CScope* ScopeOf(PyObject* o) { return reinterpret_cast<symrec::CScope*>(o); }
symrec::CSingleResolvedInfo* SingleOf(PyObject* o) {
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

// Answers kept by the identity of the `N` objects they are made from, for answers that
// are a function of those objects alone.  The table holds its objects, so no freed
// object's address comes back as another's, and is emptied whole at its bound.
template <size_t N>
class IdentityMemo {
 public:
  using Key = std::array<PyObject*, N>;

  explicit constexpr IdentityMemo(size_t bound) : bound_(bound) {}

  // The kept answer, borrowed, or null.
  PyObject* Find(const Key& key) const {
    if (!table_) return nullptr;
    auto it = table_->find(key);
    return it == table_->end() ? nullptr : it->second;
  }

  // Keeps `value` for `key`; 0, or -1 with an exception set.
  int Keep(const Key& key, PyObject* value) {
    if (!table_ && !(table_ = new (std::nothrow) Table)) {
      PyErr_NoMemory();
      return -1;
    }
    if (table_->size() >= bound_) Clear();
    try {
      table_->emplace(key, value);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return -1;
    }
    for (PyObject* o : key) Py_INCREF(o);
    Py_INCREF(value);
    return 0;
  }

  // The kept answer for `key`, else the one `make()` gives (a new reference, or null
  // with an exception set), kept; a new reference.
  template <class Make>
  PyObject* FindOrMake(const Key& key, Make make) {
    if (PyObject* kept = Find(key)) return Py_NewRef(kept);
    Ref made(make());
    if (!made || Keep(key, made.get()) < 0) return nullptr;
    return made.release();
  }

  // Empties the table, releasing what it held after it is empty: a release can run
  // code that reads it.
  void Clear() {
    if (!table_ || table_->empty()) return;
    Table held = std::move(*table_);
    table_->clear();
    for (const auto& [k, v] : held) {
      for (PyObject* o : k) Py_DECREF(o);
      Py_DECREF(v);
    }
  }

 private:
  struct Hash {
    size_t operator()(const Key& key) const {
      size_t h = 0;
      for (PyObject* o : key) h = h * 1000003u ^ (reinterpret_cast<uintptr_t>(o) >> 4);
      return h;
    }
  };
  using Table = std::unordered_map<Key, PyObject*, Hash>;
  Table* table_ = nullptr;
  size_t bound_;
};

// One of the engine's supports as its layout, and its method table; an attribute
// error naming `op` once the engine has none.
template <class T>
T* Support(PyObject* field, const char* op) {
  if (field != Py_None) return reinterpret_cast<T*>(field);
  extkit::RaiseNoneAttribute(op);
  return nullptr;
}

template <class Table, class T>
const Table* TableOf(T* o) {
  return reinterpret_cast<const Table*>(o->base.vtab);
}

using Store = deduceddetails::CDetailsStore;
using StoreTable = deduceddetails::CDetailsStore_vtab;
using Callables = deducecalls::CCallableSupport;
using CallablesTable = deducecalls::CCallableSupport_vtab;

// The class details the store answers for `arg`, or None; anything else is an error.
PyObject* ClassDetails(Impl* self, PyObject* arg, PyObject* ctx, bool any_details = false) {
  Store* store = Support<Store>(self->base._fDetailsStore,
                                any_details ? "GetDetails" : "GetClassDetails");
  if (!store) return nullptr;
  const StoreTable* m = TableOf<StoreTable>(store);
  Ref d(any_details ? m->GetDetails(store, arg, ctx) : m->GetClassDetails(store, arg, ctx));
  if (!d || d.get() == Py_None) return d.release();
  if (!deduceddetails::gShared.class_details.IsInstance(d.get())) {
    extkit::RaiseExpected("CClassDetails", d.get());
    return nullptr;
  }
  return d.release();
}

// The instance scopes of the latest classes, by the location and the class's scope
// name: a list build reads the instance scope of each base of a class, the same few
// bases for many classes.
IdentityMemo<2> gInstanceScopes(8192);

// The instance scope of the class `cls_name` at `loc`, a new reference.
PyObject* InstanceScopeOf(PyObject* loc, PyObject* cls_name) {
  return gInstanceScopes.FindOrMake({loc, cls_name}, [&]() -> PyObject* {
    Ref inst_name(gSymrecFunctions.GetInstanceNameForClass(cls_name));
    if (!inst_name) return nullptr;
    return Obj(gSymrecFunctions.NormalizedScope(loc, inst_name.get(), nullptr));
  });
}

// The merged record of the instance scope of the class `details` describes.
PyObject* InstanceRecOf(Impl* self, PyObject* details_obj, PyObject* ctx) {
  if (!deduceddetails::gShared.details.IsInstance(details_obj)) {
    extkit::RaiseExpected("CDeducedDetails", details_obj);
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details_obj);
  if (d->fPrimarySingle == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return nullptr;
  }
  Ref scope(InstanceScopeOf(SingleOf(d->fPrimarySingle)->loc, d->fDefinedScopeName));
  if (!scope) return nullptr;
  GetScopeRecArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  return Methods(self)->base.GetScopeRec(&self->base, scope.get(), &opt);
}

// Writes `text` and a line break to standard output.
int PrintText(PyObject* text) {
  PySys_FormatStdout("%U\n", text);
  return PyErr_Occurred() ? -1 : 0;
}

// The line of an instance scope list left incomplete, through the engine's logger
// (none when it has no logger), and to standard output while assertions are on;
// `needs_scan` is what the list's context found missing, or None.
int LogIncompleteList(Impl* self, PyObject* name, PyObject* needs_scan, bool out_of_time) {
  Ref line;
  if (out_of_time) {
    line.reset(PyUnicode_FromFormat("  info_list for %U is incomplete because time ran out",
                                    name));
  } else {
    line.reset(PyUnicode_FromFormat(
        "  info_list for %U is incomplete cannot scan and the following need to be scanned",
        name));
    if (!line) return -1;
    if (needs_scan != Py_None) {
      Ref it(PyObject_GetIter(needs_scan));
      if (!it) return -1;
      while (Ref item{PyIter_Next(it.get())}) {
        Ref more(PyUnicode_FromFormat("%U\n    %R", line.get(), item.get()));
        if (!more) return -1;
        line = std::move(more);
      }
      if (PyErr_Occurred()) return -1;
    }
  }
  if (!line) return -1;
  PyObject* log = self->base.fLog;
  if (log != Py_None) {
    Ref r(PyObject_CallOneArg(log, line.get()));
    if (!r) return -1;
  }
  return extkit::gDebugChecks ? PrintText(line.get()) : 0;
}

// The debugging lines of a stored list, while assertions are on.
int PrintStoredList(PyObject* name, CInferContext* sub, PyObject* list) {
  if (!extkit::gDebugChecks) return 0;
  if (sub->fIncomplete) {
    static PyObject* import_star_slot = nullptr;
    PyObject* import_star = Reason(import_star_slot, "kMissingImportStar");
    if (!import_star) return -1;
    const int same = PyObject_RichCompareBool(sub->fReasonIncomplete, import_star, Py_EQ);
    if (same < 0) return -1;
    if (same) return 0;
    Ref a(PyUnicode_FromFormat("  Returned info_list for %U is incomplete %S", name,
                               sub->fReasonIncomplete));
    if (!a) return -1;
    Ref b(PyUnicode_FromFormat("    needs_scan_dict: %R", sub->fNeedsScan));
    if (!b) return -1;
    if (PrintText(a.get()) < 0) return -1;
    return PrintText(b.get());
  }
  if (PyList_GET_SIZE(list) != 0) return 0;
  Ref a(PyUnicode_FromFormat("  Empty info list for %U", name));
  if (!a) return -1;
  return PrintText(a.get());
}

// The for-scopes of the merged keys of every record of `list`, as scopes seen.
int AddMergedScopesSeen(CInferContext* sub, PyObject* list) {
  PyObject* seen = deducectx::ScopesSeen(sub);
  if (!seen) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (item == Py_None) continue;
    PyObject* keys = reinterpret_cast<scoperec::CScopeRec*>(item)->merged_keys;
    // Most records merged nothing: their keys are the shared empty set.
    if (keys == Py_None || (PyAnySet_Check(keys) && PySet_GET_SIZE(keys) == 0)) continue;
    Ref it(PyObject_GetIter(keys));
    if (!it) return -1;
    while (Ref key{PyIter_Next(it.get())}) {
      PyObject* for_scope = reinterpret_cast<scoperec::CScopeRecKey*>(key.get())->for_scope;
      if (PySet_Add(seen, for_scope) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

// An attribute error for None, as its first use of `attr` would raise.
int SingleNotNone(PyObject* single, const char* attr) {
  if (single != Py_None) return 0;
  extkit::RaiseNoneAttribute(attr);
  return -1;
}

// Releases `sub` on a failure path, keeping the failure's exception.
PyObject* FailReleasing(CInferContext* sub) {
  PyObject* raised = PyErr_GetRaisedException();
  if (sub->vtab->Done(sub) < 0) PyErr_Clear();
  PyErr_SetRaisedException(raised);
  return nullptr;
}

// The isolated sub-context of a list build keeps its incomplete mark to itself, so
// its reason is passed to the caller here, as a later cache hit replays it: a list
// left short (facts that cannot be scanned now) or kept with a reason leaves the
// caller incomplete on the first request as on the later ones.  A recursion mark is
// left to its own walk, which ends at the context that resolves the term met again.
int PassReasonUp(CInferContext* sub, CInferContext* ctx) {
  if (!sub->fIncomplete) return 0;
  static PyObject* recursive_slot = nullptr;
  PyObject* recursive = Reason(recursive_slot, "kRecursiveInference");
  if (!recursive) return -1;
  const int same = PyObject_RichCompareBool(sub->fReasonIncomplete, recursive, Py_EQ);
  if (same != 0) return same < 0 ? -1 : 0;
  return ctx->vtab->MarkAsIncomplete(ctx, sub->fReasonIncomplete, nullptr);
}

// The truth value of an answer, -1 for a failed call.
int ResultTruth(PyObject* o) {
  if (!o) return -1;
  return PyObject_IsTrue(o);
}

}  // namespace

// ---------------------------------------------------------------------------
// Instance scope lists.

namespace {

// The cache keys of the latest leaves' instance scope lists, by the leaf scope: the
// lookups of a class's attributes ask for the same leaf's list again and again.
IdentityMemo<1> gListKeys(8192);

// The key of the instance scope list of `leaf_scope`, a new reference.
PyObject* ListKeyOf(PyObject* leaf_scope) {
  return gListKeys.FindOrMake({leaf_scope}, [leaf_scope] {
    symrec::CScope* leaf = ScopeOf(leaf_scope);
    return Obj(gSymrecFunctions.FullyScopedForScopeName(leaf->loc, leaf->name));
  });
}

// The class scopes of the latest leaves, by the leaf scope: a cold lookup through a
// class builds its leaf's list again after every clear of the list cache.
IdentityMemo<1> gClassScopes(8192);

// The scope of the class `cls_name` whose instance scope is `leaf_scope`, a new reference.
PyObject* ClassScopeOf(PyObject* leaf_scope, PyObject* cls_name) {
  return gClassScopes.FindOrMake({leaf_scope}, [leaf_scope, cls_name] {
    return Obj(gSymrecFunctions.NormalizedScope(ScopeOf(leaf_scope)->loc, cls_name, nullptr));
  });
}

// The instance scope lists left short of records, for the rest of their outermost
// context: a class's list is asked for by every lookup through the class.
shortresults::Memo gShortLists;

}  // namespace

PyObject* Impl_GetInstanceScopeList(CDeduceEngine* engine, PyObject* leaf_scope,
                                    PyObject* fallback_leaf_loc, PyObject* ctx_obj) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (!symrec::gShared.scope.IsInstance(leaf_scope)) {
    extkit::RaiseExpected("CScope", leaf_scope);
    return nullptr;
  }
  if (ctx_obj == Py_None) {
    extkit::RaiseNoneAttribute("fIgnoreCache");
    return nullptr;
  }
  symrec::CScope* leaf = ScopeOf(leaf_scope);
  CInferContext* ctx = AsContext(ctx_obj);
  if (!ctx) return nullptr;
  Ref key(ListKeyOf(leaf_scope));
  if (!key) return nullptr;
  deducectx::CContextAwareCache* cache = AsCache(self->_fInstanceScopeListCache, "FindCachedResult");
  if (!cache) return nullptr;
  if (!ctx->fIgnoreCache) {
    Ref hit(CacheMethods(cache)->FindCachedResult(cache, key.get(), ctx, nullptr));
    if (!hit || hit.get() != Py_None) return hit.release();
  }
  const int recursive = ctx->vtab->IsolatedIgnoringTermLookedFor(ctx, key.get());
  if (recursive < 0) return nullptr;
  if (recursive) {
    if (ctx->vtab->MarkIncompleteForRecursiveInference(ctx, key.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  const bool may_keep_short = shortresults::Applies(ctx);
  if (may_keep_short) {
    if (PyObject* found = gShortLists.Find(ctx, key.get())) {
      // Held: the logger is Python code, which may empty the memo.
      Ref kept = Ref::borrow(found);
      if (LogIncompleteList(self, leaf->name, shortresults::NeedsScanOf(kept.get()), false) < 0) {
        return nullptr;
      }
      return shortresults::Replay(ctx, kept.get());
    }
    if (PyErr_Occurred()) return nullptr;
  }
  deducectx::SubContextArgs sub_opt;
  sub_opt.n = 1;
  sub_opt.isolated = 1;
  CInferContext* sub = ctx->vtab->SubContext(ctx, &sub_opt);
  if (!sub) return nullptr;
  Ref sub_ref(Obj(sub));
  if (sub->vtab->SetWholeExpr(sub, key.get(), 1) < 0) return FailReleasing(sub);
  Ref list(Methods(self)->_BuildInstanceScopeList(self, leaf_scope, fallback_leaf_loc,
                                                  sub_ref.get()));
  if (!list) return FailReleasing(sub);
  if (!PyList_Check(list.get())) {
    extkit::RaiseExpected("list", list.get());
    return FailReleasing(sub);
  }
  bool stored = true;
  if (sub->fIncomplete) {
    static PyObject* late_slot = nullptr;
    static PyObject* no_scan_slot = nullptr;
    PyObject* late = Reason(late_slot, "kOutOfTime");
    PyObject* no_scan = Reason(no_scan_slot, "kCannotScan");
    if (!late || !no_scan) return FailReleasing(sub);
    const int is_late = PyObject_RichCompareBool(sub->fReasonIncomplete, late, Py_EQ);
    const int is_no_scan =
        is_late ? 0 : PyObject_RichCompareBool(sub->fReasonIncomplete, no_scan, Py_EQ);
    if (is_late < 0 || is_no_scan < 0) return FailReleasing(sub);
    if (is_late || is_no_scan) {
      stored = false;
      if (LogIncompleteList(self, leaf->name, sub->fNeedsScan, is_late) < 0) {
        return FailReleasing(sub);
      }
      if (may_keep_short && gShortLists.Keep(sub, key.get(), list.get()) < 0) {
        return FailReleasing(sub);
      }
    }
  }
  if (stored) {
    if (AddMergedScopesSeen(sub, list.get()) < 0 ||
        CacheMethods(cache)->StoreCachedResult(cache, key.get(), list.get(), sub, nullptr) < 0 ||
        PrintStoredList(leaf->name, sub, list.get()) < 0) {
      return FailReleasing(sub);
    }
  }
  if (PassReasonUp(sub, ctx) < 0) return FailReleasing(sub);
  if (sub->vtab->Done(sub) < 0) return nullptr;
  return list.release();
}

PyObject* Impl_BuildInstanceScopeList(Impl* self, PyObject* leaf_scope,
                                      PyObject* fallback_leaf_loc, PyObject* ctx) {
  if (!symrec::gShared.scope.IsInstance(leaf_scope)) {
    extkit::RaiseExpected("CScope", leaf_scope);
    return nullptr;
  }
  symrec::CScope* leaf = ScopeOf(leaf_scope);
  Ref cls_name(gSymrecFunctions.GetClassForInstanceName(leaf->name));
  if (!cls_name) return nullptr;
  if (extkit::gDebugChecks) {
    const int inst = gSymrecFunctions.IsInstanceScope(leaf->name);
    if (inst < 0) return nullptr;
    if (!extkit::DebugCheck(inst == 1 && PyUnicode_Check(cls_name.get()) &&
                            PyUnicode_GET_LENGTH(cls_name.get()) > 0)) {
      return nullptr;
    }
  }
  Ref cls_scope(ClassScopeOf(leaf_scope, cls_name.get()));
  if (!cls_scope) return nullptr;
  Ref details(ClassDetails(self, cls_scope.get(), ctx));
  if (!details) return nullptr;
  if (details.get() == Py_None && fallback_leaf_loc != Py_None) {
    Ref other(Obj(gSymrecFunctions.NormalizedScope(fallback_leaf_loc, cls_name.get(), nullptr)));
    if (!other) return nullptr;
    details.reset(ClassDetails(self, other.get(), ctx, true));
    if (!details) return nullptr;
  }
  if (details.get() == Py_None) {
    // Known only by its name, as an alias of a class: the first class it resolves to
    // that has details.
    symrec::RemoveAllScopeIndiciesArgs plain_opt;
    Ref plain(gSymrecFunctions.RemoveAllScopeIndicies(ScopeOf(cls_scope.get())->name, &plain_opt));
    if (!plain) return nullptr;
    Ref term(Obj(gSymrecFunctions.FullyScopedForScopeName(ScopeOf(cls_scope.get())->loc,
                                                          plain.get())));
    if (!term) return nullptr;
    Ref result(CallResolveToResult(self, term.get(), ctx));
    if (!result) return nullptr;
    PyObject* resolved = ResolvedOf(result.get());
    if (!resolved) return nullptr;
    Ref it(PyObject_GetIter(resolved));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
      if (!sharedlayouts::gBound.single_resolved.IsInstance(item.get())) continue;
      symrec::CSingleResolvedInfo* s = SingleOf(item.get());
      const int is_class = s->vtab->IsClass(s, nullptr);
      if (is_class < 0) return nullptr;
      if (!is_class) continue;
      Ref defined(s->vtab->GetDefinedScope(s));
      if (!defined) return nullptr;
      Ref found(ClassDetails(self, defined.get(), ctx));
      if (!found) return nullptr;
      if (found.get() != Py_None) {
        details = std::move(found);
        break;
      }
    }
    if (PyErr_Occurred()) return nullptr;
    if (details.get() == Py_None) return PyList_New(0);
  }
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  Ref own(InstanceRecOf(self, details.get(), ctx));
  if (!own || PyList_Append(list.get(), own.get()) < 0) return nullptr;
  PyObject* bases = reinterpret_cast<deduceddetails::CClassDetails*>(details.get())->fAllBaseDetailsList;
  if (bases == Py_None) return list.release();
  Ref seq(PySequence_Fast(bases, "fAllBaseDetailsList must be a list"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* base = PySequence_Fast_GET_ITEM(seq.get(), i);
    Ref rec = base == Py_None ? Ref::borrow(Py_None) : Ref(InstanceRecOf(self, base, ctx));
    if (!rec || PyList_Append(list.get(), rec.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* Impl_ScopeRecIter(Impl* self, PyObject* leaf_scope, int for_attrib,
                            const ScopeRecIterArgs* opt) {
  const int leaf_only = extkit::OptGiven(opt, 0) ? opt->leaf_only : 0;
  const int include_builtins = extkit::OptGiven(opt, 1) ? opt->include_builtins : 1;
  PyObject* ctx_arg = extkit::OptGiven(opt, 2) ? opt->ctx : Py_None;
  if (SingleNotNone(leaf_scope, "loc") < 0 || BindIterators() < 0) return nullptr;
  Ref ctx(ContextOrNew(self, ctx_arg));
  if (!ctx) return nullptr;
  deduceiterators::ScopeRecIterArgs iter_opt;
  iter_opt.n = 1;
  iter_opt.leaf_only = leaf_only;
  return deduceiterators::gShared.ScopeRecIter(ScopeOf(leaf_scope), Obj(self), ctx.get(), include_builtins,
                                               for_attrib, &iter_opt);
}

int Impl_AllBasesResolved(Impl* self, PyObject* leaf_cls_resolved, PyObject* ctx_arg) {
  Ref ctx(ContextOrNew(self, ctx_arg ? ctx_arg : Py_None));
  if (!ctx) return -2;
  Ref details(ClassDetails(self, leaf_cls_resolved, ctx.get()));
  if (!details) return -2;
  return details.get() != Py_None &&
         reinterpret_cast<deduceddetails::CClassDetails*>(details.get())->fAllBasesResolved;
}

// ---------------------------------------------------------------------------
// Class and def records.

namespace {

int AddTo(PyObject* resolved, PyObject* single) {
  if (resolved == Py_None) {
    extkit::RaiseNoneAttribute("add");
    return -1;
  }
  return PySet_Add(resolved, single);
}

}  // namespace

int AddAllOf(PyObject* resolved, PyObject* result) {
  if (!result) return -1;
  PyObject* records = ResolvedOf(result);
  if (!records) return -1;
  Ref it(PyObject_GetIter(records));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (AddTo(resolved, r.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

namespace {

// What the pseudo-name "return" in the def's own scope resolves to, added to `resolved`.
int AddReturnsOf(Impl* self, PyObject* resolved, symrec::CSingleResolvedInfo* def, PyObject* ctx) {
  Ref scope(def->vtab->GetDefinedScope(def));
  if (!scope) return -1;
  Ref ret(PyUnicode_FromString("return"));
  if (!ret) return -1;
  Ref term(ExprIn(scope.get(), ret.get()));
  if (!term) return -1;
  Ref result(CallResolveToResult(self, term.get(), ctx));
  return AddAllOf(resolved, result.get());
}

bool BytesStartWith(PyObject* b, const char* prefix) {
  const size_t n = strlen(prefix);
  return PyBytes_Check(b) && static_cast<size_t>(PyBytes_GET_SIZE(b)) >= n &&
         memcmp(PyBytes_AS_STRING(b), prefix, n) == 0;
}

}  // namespace

int Impl_AddResolvedsForClassInfoBytes(Impl*, PyObject* resolved, PyObject* single, PyObject*) {
  return AddTo(resolved, single);
}

int Impl_AddResolvedsForDefInfoBytes(Impl* self, PyObject* resolved, PyObject* single,
                                     int as_attrib, PyObject* before_scope, PyObject* ctx) {
  if (as_attrib) {
    const int prop = Methods(self)->_AddResolvedsForProperty(self, resolved, single, ctx);
    if (prop < 0) return -1;
    if (prop) return 0;
  }
  if (SingleNotNone(single, "IsUnboundMethod") < 0) return -1;
  symrec::CSingleResolvedInfo* s = SingleOf(single);
  const int unbound = s->vtab->IsUnboundMethod(s);
  if (unbound < 0) return -1;
  if (!unbound) return AddTo(resolved, single);
  if (before_scope != Py_None && !symrec::gShared.scope.IsInstance(before_scope)) {
    extkit::RaiseExpected("CScope", before_scope);
    return -1;
  }
  Callables* cs = Support<Callables>(self->base._fCallableSupport, "MakeBoundMethod");
  if (!cs) return -1;
  Ref bound(TableOf<CallablesTable>(cs)->MakeBoundMethod(cs, single, before_scope, ctx));
  if (!bound) return -1;
  return AddTo(resolved, bound.get());
}

PyObject* Impl_FindConstructorOfInstance(Impl* self, PyObject* inst_r, PyObject* step_seq,
                                         PyObject* parent_term) {
  if (Py_EnterRecursiveCall(" while searching inference steps")) return nullptr;
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  Ref steps(PyObject_GetIter(step_seq));
  if (!steps) return nullptr;
  Ref ret_text(PyUnicode_FromString("return"));
  if (!ret_text) return nullptr;
  while (Ref step{PyIter_Next(steps.get())}) {
    Ref parts(PySequence_Tuple(step.get()));
    if (!parts) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(parts.get());
    if (n != 3) {
      if (n < 3) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
      } else {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
      }
      return nullptr;
    }
    PyObject* term = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* results = PyTuple_GET_ITEM(parts.get(), 1);
    PyObject* sub_steps = PyTuple_GET_ITEM(parts.get(), 2);
    const int holds = PySequence_Contains(results, inst_r);
    if (holds < 0) return nullptr;
    if (!holds) continue;
    Ref name(PyObject_GetAttrString(term, "name"));
    if (!name) return nullptr;
    int match = PyObject_RichCompareBool(name.get(), ret_text.get(), Py_EQ);
    if (match < 0) return nullptr;
    if (match) {
      Ref scope_name(PyObject_GetAttrString(term, "scope_name"));
      if (!scope_name) return nullptr;
      Ref cls(PyObject_CallMethod(inst_r, "GetClassNameOfInstance", nullptr));
      if (!cls) return nullptr;
      match = PyObject_RichCompareBool(scope_name.get(), cls.get(), Py_EQ);
      if (match < 0) return nullptr;
    }
    if (match) {
      Ref term_loc(PyObject_GetAttrString(term, "loc"));
      if (!term_loc) return nullptr;
      Ref inst_loc(PyObject_GetAttrString(inst_r, "loc"));
      if (!inst_loc) return nullptr;
      match = PyObject_RichCompareBool(term_loc.get(), inst_loc.get(), Py_EQ);
      if (match == 0) {
        match = ResultTruth(Ref(PyObject_CallMethod(self->_fAnalysisFactory,
                                                    "LocationsForSameModule", "OO",
                                                    term_loc.get(), inst_loc.get()))
                                .get());
      }
      if (match < 0) return nullptr;
      if (match) return Py_NewRef(parent_term);
    }
    Ref found(Methods(self)->_FindConstructorOfInstance(self, inst_r, sub_steps, term));
    if (!found || found.get() != Py_None) return found.release();
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_GetClassNameOfClassOrInstance(Impl*, PyObject* single) {
  if (SingleNotNone(single, "IsClass") < 0) return nullptr;
  symrec::CSingleResolvedInfo* s = SingleOf(single);
  const int is_class = s->vtab->IsClass(s, nullptr);
  if (is_class < 0) return nullptr;
  if (is_class) return s->vtab->GetDefinedScopeName(s);
  const int is_inst = s->vtab->IsInstance(s, nullptr);
  if (is_inst < 0) return nullptr;
  if (is_inst) return s->vtab->GetClassNameOfInstance(s);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Properties and instance names.

namespace {

// Whether the def's decorators make it a property.
int DecoratedAsProperty(Impl* self, symrec::CSingleResolvedInfo* s, PyObject* ctx) {
  Callables* cs = Support<Callables>(self->base._fCallableSupport, "GetUnpackedDefInfo");
  if (!cs) return -1;
  // A decorator stands after an "@" of the info bytes: a def without one has none, and
  // its unpacking, which parses every argument, is left to whoever reads them.  The
  // support's own unpacking only, which nothing overrides.
  if (!extkit::MayOverride(Obj(cs)) && PyBytes_CheckExact(s->ibytes) &&
      !memchr(PyBytes_AS_STRING(s->ibytes), '@', static_cast<size_t>(PyBytes_GET_SIZE(s->ibytes)))) {
    return 0;
  }
  Ref info(TableOf<CallablesTable>(cs)->GetUnpackedDefInfo(cs, Obj(s)));
  if (!info) return -1;
  PyObject* decorators = reinterpret_cast<symrec::CDefInfo*>(info.get())->decorators;
  if (decorators == Py_None) return 0;
  Ref it(PyObject_GetIter(decorators));
  if (!it) return -1;
  while (Ref deco{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(deco.get())) {
      extkit::RaiseExpected("str", deco.get());
      return -1;
    }
    Ref text = std::move(deco);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    Ref suffix(PyUnicode_FromString(".getter"));
    if (!suffix) return -1;
    const Py_ssize_t tail = PyUnicode_Tailmatch(text.get(), suffix.get(), 0, n, 1);
    if (tail < 0) return -1;
    if (tail) {
      text.reset(PyUnicode_Substring(text.get(), 0, n - 7));
      if (!text) return -1;
    }
    Ref defined(s->vtab->GetDefinedScope(s));
    if (!defined) return -1;
    if (!symrec::gShared.scope.IsInstance(defined.get())) {
      extkit::RaiseExpected("CScope", defined.get());
      return -1;
    }
    Ref parent(ScopeOf(defined.get())->vtab->Parent(ScopeOf(defined.get())));
    if (!parent) return -1;
    Ref term(ExprIn(parent.get(), text.get()));
    if (!term) return -1;
    Ref result(CallResolveToResult(self, term.get(), ctx));
    if (!result) return -1;
    PyObject* resolved = ResolvedOf(result.get());
    if (!resolved) return -1;
    Ref details(ClassDetails(self, resolved, ctx));
    if (!details) return -1;
    if (details.get() == Py_None) continue;
    placememo::CPlaceMemo* memo = LocCache(self);
    if (Obj(memo) == Py_None) {
      extkit::RaiseNoneAttribute("GetKnownPropertyClassScopes");
      return -1;
    }
    Ref known(placememo::MethodsOf(memo)->GetKnownPropertyClassScopes(memo));
    if (!known) return -1;
    auto* cd = reinterpret_cast<deduceddetails::CClassDetails*>(details.get());
    deduceddetails::FindMatchingClassDetailsArgs match_opt;
    match_opt.n = 1;
    match_opt.primary_expand_spec = 0;
    Ref match(reinterpret_cast<const deduceddetails::CClassDetails_vtab*>(cd->base.vtab)
                  ->FindMatchingClassDetails(cd, known.get(), 1, &match_opt));
    if (!match) return -1;
    if (match.get() != Py_None) return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Whether "property" in the record's scope is the builtin.
int PropertyIsBuiltin(Impl* self, symrec::CSingleResolvedInfo* s, PyObject* ctx) {
  Ref name(PyUnicode_FromString("property"));
  if (!name) return -1;
  Ref term(ExprIn(s->scope, name.get()));
  if (!term) return -1;
  const int r = Methods(self)->base.IsNameBuiltin(&self->base, term.get(), ctx);
  return r < 0 ? -1 : r;
}

// Calls `visit` (0, or -1 with an exception) on each record `text` resolves to in
// `scope`; 0, or -1 with an exception.
template <class Visit>
int ForEachRecordOf(Impl* self, PyObject* scope, PyObject* text, PyObject* ctx, Visit visit) {
  Ref term(ExprIn(scope, text));
  if (!term) return -1;
  Ref result(CallResolveToResult(self, term.get(), ctx));
  if (!result) return -1;
  PyObject* records = ResolvedOf(result.get());
  if (!records) return -1;
  Ref it(PyObject_GetIter(records));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (!sharedlayouts::gBound.single_resolved.IsInstance(r.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", r.get());
      return -1;
    }
    if (visit(SingleOf(r.get())) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int Impl_IsSingleResolvedProperty(Impl* self, PyObject* single, PyObject* ctx_arg) {
  if (SingleNotNone(single, "IsDef") < 0) return -2;
  Ref ctx(ContextOrNew(self, ctx_arg));
  if (!ctx) return -2;
  symrec::CSingleResolvedInfo* s = SingleOf(single);
  const int is_def = s->vtab->IsDef(s);
  if (is_def < 0) return -2;
  int r = 0;
  if (is_def) {
    r = DecoratedAsProperty(self, s, ctx.get());
  } else {
    const int plain = s->vtab->IsPlainEquiv(s);
    if (plain < 0) return -2;
    if (plain && BytesStartWith(s->ibytes, "property(")) r = PropertyIsBuiltin(self, s, ctx.get());
  }
  return r < 0 ? -2 : r;
}

int Impl_AddResolvedsForProperty(Impl* self, PyObject* resolved, PyObject* single, PyObject* ctx) {
  const int prop = Methods(self)->IsSingleResolvedProperty(self, single, ctx);
  if (prop < 0) return -2;
  if (!prop) return 0;
  symrec::CSingleResolvedInfo* s = SingleOf(single);
  const int is_def = s->vtab->IsDef(s);
  if (is_def < 0) return -2;
  if (is_def) return AddReturnsOf(self, resolved, s, ctx) < 0 ? -2 : 1;
  const int plain = s->vtab->IsPlainEquiv(s);
  if (plain < 0) return -2;
  if (!plain) return 0;
  // The call's text after "property", from its "(".
  const Py_ssize_t n = PyBytes_GET_SIZE(s->ibytes);
  Ref call_text(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(s->ibytes) + 8, n - 8, "surrogateescape"));
  if (!call_text) return -2;
  Ref tools(PyImport_ImportModule("pysource.srccodetools"));
  if (!tools) return -2;
  Ref arg(PyObject_CallMethod(tools.get(), "ParseSingleInvokeArg", "On", call_text.get(),
                              Py_ssize_t{0}));
  if (!arg) return -2;
  if (arg.get() == Py_None) return 1;
  Ref value(PyObject_GetAttrString(arg.get(), "value"));
  if (!value) return -2;
  if (value.get() == Py_None) return 1;
  Ref value_text(PyBytes_Check(value.get())
                     ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.get()),
                                            PyBytes_GET_SIZE(value.get()), "surrogateescape")
                     : PyObject_Str(value.get()));
  if (!value_text) return -2;
  const int walked = ForEachRecordOf(self, s->scope, value_text.get(), ctx,
                                     [&](symrec::CSingleResolvedInfo* getter) -> int {
    const int getter_def = getter->vtab->IsDef(getter);
    if (getter_def <= 0) return getter_def;
    return AddReturnsOf(self, resolved, getter, ctx);
  });
  return walked < 0 ? -2 : 1;
}

int Impl_AddResolvedsForInstanceName(Impl* self, PyObject* resolved, PyObject* fully_scoped,
                                     PyObject* ctx) {
  if (SingleNotNone(fully_scoped, "name") < 0) return -1;
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped);
  const int inst = gSymrecFunctions.IsInstanceScope(fs->name);
  if (inst <= 0) return inst;
  Ref cls_name(gSymrecFunctions.GetClassForInstanceName(fs->name));
  if (!cls_name) return -1;
  if (!PyUnicode_Check(cls_name.get())) {
    extkit::RaiseExpected("str", cls_name.get());
    return -1;
  }
  if (EqualsText(cls_name.get(), "None")) return 0;
  return ForEachRecordOf(self, fs->scope, cls_name.get(), ctx,
                         [&](symrec::CSingleResolvedInfo* s) -> int {
    const int is_class = s->vtab->IsClass(s, nullptr);
    if (is_class < 0) return -1;
    if (is_class) {
      Ref defined(s->vtab->GetDefinedScopeName(s));
      if (!defined) return -1;
      Ref made(InstanceRecord(s->loc, defined.get()));
      if (!made) return -1;
      return AddTo(resolved, made.get());
    }
    const int hint = s->vtab->IsClassHint(s);
    if (hint <= 0) return hint;
    Ref inst_hint(s->vtab->GetInstanceHintFromClassHint(s));
    if (!inst_hint) return -1;
    if (inst_hint.get() == Py_None) return 0;
    if (!PyBytes_Check(inst_hint.get())) {
      extkit::RaiseExpected("bytes", inst_hint.get());
      return -1;
    }
    SingleResolvedInfoExArgs made_opt;
    made_opt.n = 1;
    made_opt.condition = s->conditional;
    Ref made(Methods(self)->_SingleResolvedInfo(self, inst_hint.get(), s->scope, &made_opt));
    if (!made) return -1;
    symrec::CSingleResolvedInfo* m = SingleOf(made.get());
    Ref prefix(s->vtab->Prefix(s));
    if (!prefix) return -1;
    Ref joined(PyBytes_FromFormat("%s%s", PyBytes_AsString(prefix.get()),
                                  PyBytes_AsString(m->ibytes)));
    if (!joined) return -1;
    Ref out(Obj(gSymrecFunctions.SingleResolvedInfo(joined.get(), m->loc, m->scope_name,
                                                    m->conditional, nullptr)));
    if (!out) return -1;
    return AddTo(resolved, out.get());
  });
}

namespace {

// The instance facts `inst_equivs` of a name joined with the hints the class body
// `cls_entry` gives it that hold for the instance, each entry kept once; the instance
// facts as they stand when there is no such hint.  A new reference.
PyObject* JoinClassHints(Impl* self, PyObject* for_scope, PyObject* inst_name,
                         PyObject* cls_entry, PyObject* inst_equivs, PyObject* ctx) {
  Ref cls_name(gSymrecFunctions.GetClassForInstanceName(inst_name));
  if (!cls_name) return nullptr;
  // The class body's hints that hold for the instance, read in the class body.
  Ref hints(PyList_New(0));
  if (!hints) return nullptr;
  SingleResolvedIterArgs iter_opt;
  iter_opt.n = 2;
  iter_opt.kind_filter = TypeHintOnlyFilter();
  iter_opt.ctx = ctx;
  Ref iter_obj(Methods(self)->base.SingleResolvedIter(&self->base, cls_entry, for_scope,
                                                      &iter_opt));
  if (!iter_obj) return nullptr;
  const int walked = ForEachSingle(iter_obj.get(), [&](PyObject* r) {
    PyObject* ib = SingleOf(r)->ibytes;
    const Py_ssize_t n = PyBytes_GET_SIZE(ib);
    const char* p = PyBytes_AS_STRING(ib);
    static const char kClassVar[] = "ClassVar[";
    if (n > 2 && memmem(p + 2, static_cast<size_t>(n - 2), kClassVar, sizeof kClassVar - 1)) {
      return 0;
    }
    Ref prefixed(gSymrecFunctions.PrefixWithLocationAndScope(ib, Py_None, cls_name.get()));
    if (!prefixed) return -1;
    return PyList_Append(hints.get(), prefixed.get());
  });
  if (walked < 0) return nullptr;
  // Without a hint to join, the instance facts are the answer as they stand; only
  // joining hints needs them taken apart, so that an entry is kept once.
  if (PyList_GET_SIZE(hints.get()) == 0) return Py_NewRef(inst_equivs);
  Ref sep(PyBytes_FromString(";"));
  if (!sep) return nullptr;
  symrec::NonNestedSplitArgs split_opt;
  Ref parts(gSymrecFunctions.NonNestedSplit(inst_equivs, sep.get(), &split_opt));
  if (!parts) return nullptr;
  Ref entries(PySet_New(parts.get()));
  if (!entries) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hints.get()); ++i) {
    if (PySet_Add(entries.get(), PyList_GET_ITEM(hints.get(), i)) < 0) return nullptr;
  }
  Ref seq(PySequence_List(entries.get()));
  if (!seq) return nullptr;
  return PyObject_CallMethod(sep.get(), "join", "O", seq.get());
}

// Whether joining the class hints of `cls_entry` in `for_scope` reads nothing but the
// two facts: no entry under a condition (evaluated in the lookup's context) and no
// specialized class scope (whose details are read).  Conservative: a condition marker
// anywhere in the facts counts.
bool JoinReadsOnlyFacts(symrec::CScope* for_scope, PyObject* cls_entry) {
  PyObject* name = for_scope->name;
  if (!PyUnicode_Check(name)) return false;
  const Py_ssize_t bracket = PyUnicode_FindChar(name, '[', 0, PyUnicode_GET_LENGTH(name), 1);
  if (bracket == -2) PyErr_Clear();
  if (bracket != -1) return false;
  const char marker[2] = {':', *sharedlayouts::gSymrec.kConditionalKind};
  return !memmem(PyBytes_AS_STRING(cls_entry), static_cast<size_t>(PyBytes_GET_SIZE(cls_entry)),
                 marker, sizeof marker);
}

// The joined facts of the latest requests, by the record and both facts: a warm lookup
// of an instance attribute joins the same record's facts at every request, splitting,
// hashing and joining every entry again.  The record fixes the class's name and bytes
// do not change, so the same three objects give the same answer.
IdentityMemo<3> gJoinedFacts(8192);

// The answers of the latest requests, by everything they are made from: the record
// with the parts of it read (its key, specialization and the class body's entry for
// the name, which a merge into the record can replace), the name, its instance facts
// and the two locations.  A warm lookup of an instance attribute asks the same record
// for the same name at every request, and made the found name and the answer anew.
IdentityMemo<8> gInstanceAnswers(8192);

// The answer for `rec` as the lookup hands it out, a new reference; `cls_entry` is
// the class body's entry for the name (borrowed, null without one).  Sets `*keepable`
// when the answer reads nothing but the objects it is kept by.
PyObject* InstanceAnswer(Impl* self, scoperec::CScopeRec* rec, PyObject* name,
                         PyObject* inst_equivs, PyObject* cls_entry, PyObject* match_loc,
                         PyObject* secondary_file_loc, PyObject* ctx, bool* keepable) {
  PyObject* info = Obj(rec);
  PyObject* for_scope = reinterpret_cast<scoperec::CScopeRecKey*>(rec->key)->for_scope;
  symrec::CScope* fscope = ScopeOf(for_scope);
  const int is_inst = fscope->vtab->IsInstance(fscope);
  if (is_inst < 0) return nullptr;
  Ref inst_name(is_inst ? Ref::borrow(fscope->name)
                        : Ref(gSymrecFunctions.GetInstanceNameForClass(fscope->name)));
  if (!inst_name) return nullptr;
  if (rec->specialized_cls_name != Py_None) {
    Ref split(gSymrecFunctions.SplitScopeNameFromSuffixes(inst_name.get()));
    if (!split) return nullptr;
    if (PyTuple_GET_ITEM(split.get(), 2) == Py_None) {
      inst_name.reset(gSymrecFunctions.SpecializeScopeName(inst_name.get(), rec->specialized_cls_name));
      if (!inst_name) return nullptr;
    }
  }
  // The record's own instance scope in its own file: no second look-up of it in the
  // scope cache.
  Ref found(inst_name.get() == fscope->name && match_loc == fscope->loc
                ? Obj(gSymrecFunctions.FullyScopedNameWithScope(fscope, name, nullptr))
                : FullyScoped(match_loc, inst_name.get(), name));
  if (!found) return nullptr;
  Ref equivs = Ref::borrow(inst_equivs);
  *keepable = true;
  if (cls_entry && PyBytes_Check(cls_entry) && inst_equivs != Py_None) {
    const IdentityMemo<3>::Key key{info, inst_equivs, cls_entry};
    if (PyObject* kept = gJoinedFacts.Find(key)) {
      equivs = Ref::borrow(kept);
    } else {
      Ref keep(Py_NewRef(cls_entry));
      equivs.reset(JoinClassHints(self, for_scope, inst_name.get(), cls_entry, inst_equivs, ctx));
      if (!equivs) return nullptr;
      *keepable = JoinReadsOnlyFacts(fscope, cls_entry);
      if (*keepable && gJoinedFacts.Keep(key, equivs.get()) < 0) return nullptr;
    }
  }
  if (secondary_file_loc != Py_None && match_loc == secondary_file_loc) {
    return PyTuple_Pack(3, Py_None, found.get(), equivs.get());
  }
  return PyTuple_Pack(3, found.get(), Py_None, equivs.get());
}

}  // namespace

void ClearInstanceMemos() {
  gInstanceScopes.Clear();
  gListKeys.Clear();
  gClassScopes.Clear();
  gJoinedFacts.Clear();
  gInstanceAnswers.Clear();
  gShortLists.Clear();
}

PyObject* Impl_LookupResultsFromInstInfoBytes(Impl* self, PyObject* info, PyObject* name,
                                              PyObject* inst_equivs, PyObject* match_loc,
                                              PyObject* secondary_file_loc, PyObject* ctx) {
  if (SingleNotNone(info, "key") < 0) return nullptr;
  if (!scoperec::gShared.rec.IsInstance(info)) {
    extkit::RaiseExpected("CScopeRec", info);
    return nullptr;
  }
  auto* rec = reinterpret_cast<scoperec::CScopeRec*>(info);
  PyObject* cls_entry = nullptr;
  if (PyDict_Check(rec->type_equivs)) {
    cls_entry = PyDict_GetItemWithError(rec->type_equivs, name);
    if (!cls_entry && PyErr_Occurred()) return nullptr;
  }
  const IdentityMemo<8>::Key key{info, rec->key, rec->specialized_cls_name,
                                 cls_entry ? cls_entry : Py_None, name, inst_equivs,
                                 match_loc, secondary_file_loc};
  if (PyObject* kept = gInstanceAnswers.Find(key)) return Py_NewRef(kept);
  Ref keep_entry = cls_entry ? Ref::borrow(cls_entry) : Ref();
  bool keepable = false;
  Ref answer(InstanceAnswer(self, rec, name, inst_equivs, cls_entry, match_loc,
                            secondary_file_loc, ctx, &keepable));
  if (!answer || (keepable && gInstanceAnswers.Keep(key, answer.get()) < 0)) return nullptr;
  return answer.release();
}

}  // namespace deduceengine
