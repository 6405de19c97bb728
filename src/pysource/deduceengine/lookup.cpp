// pysource.deduceengine: records of stored facts.  An info-bytes entry read in a scope
// becomes a resolved record here: its leading prefixes give its location, scope name
// and condition, and its logical-index suffix its logical line.
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/pairslots.h"
#include "extkit/sequence.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/canonicalize.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "pysource/urllocation.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace deduceengine {
namespace {

using extkit::Ref;

struct LookupServices {
  textkit::IntegerForBytes_fn* IntegerForBytes = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  urllocation::CUrlLocations url_locations;    // bound at load
  PyObject* IsAsyncInspectLocation = nullptr;  // zirkbase.location.IsAsyncInspectLocation
  PyObject* manager = nullptr;                 // the environment's manager module
  PyObject* kCannotScan = nullptr;             // the context class's reason constants
  PyObject* kMissingImportStar = nullptr;
  PyObject* not_found = nullptr;               // (None, None, b""), shared by every list
  PyObject* empty_bytes = nullptr;
  PyObject* dot = nullptr;  // "."
  // Location object -> whether it is inspected asynchronously.  Keyed by identity, as
  // a location's hash is Python code run at every scope read; each key is held, so no
  // freed location's address comes back with another URL.  An equal location made
  // apart gets an entry of its own, with the same answer.
  std::unordered_map<PyObject*, bool> async_memo;
  PyObject* spare_needs_scan = nullptr;  // an empty set no one else holds, or null
  PyObject* copy_kwnames = nullptr;      // ("specialized_scope_name",)
  PyObject* names[10] = {};
  canonical::ResolvedReducer_fn* ResolvedReducer = nullptr;
  bool iterators_bound = false;
  // Scope reads whose answer is not yet settled: a location waiting for its
  // inspection, missing facts scanned or queued.  A lookup that made one is not
  // remembered.
  Py_ssize_t unsettled_reads = 0;
} gLookup;

// Names looked up on the environment's objects.
enum : int { kGetAnalysisMgr, kScanPlanner, kTryToScanDictNow, kBuildInstanceScopeNoScanning,
             kAddNeedsScanSetToQueues, kAnaMgr, kPrimaryScanName, kInspectTime, kCopy,
             kSpecializedScopeName };
const char* const kLookupNames[] = {"GetAnalysisMgr", "fScanPlanner", "TryToScanDictNow",
                                    "BuildInstanceScopeNoScanning", "AddNeedsScanSetToQueues",
                                    "fAnaMgr", "fPrimaryScanName", "fInspectTime", "Copy",
                                    "specialized_scope_name"};

PyObject* Name(int i) { return gLookup.names[i]; }

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }

}  // namespace

const CTurboDeduceEngineImpl_vtab* Methods(Impl* self) {
  return reinterpret_cast<const CTurboDeduceEngineImpl_vtab*>(self->base.base.vtab);
}

deducectx::CInferContext* AsContext(PyObject* ctx) {
  // A Python caller may pass None or anything else where a context is read.
  if (!deducectx::gShared.ctx.IsInstance(ctx)) {
    extkit::RaiseExpected("CInferContext", ctx);
    return nullptr;
  }
  return reinterpret_cast<deducectx::CInferContext*>(ctx);
}

placememo::CPlaceMemo* LocCache(Impl* self) {
  return reinterpret_cast<placememo::CPlaceMemo*>(self->base._fLocCache);
}

PyObject* MemoLoc(Impl* self, bool typing) {
  PyObject* memo = self->base._fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttribute(typing ? "GetTypingLoc" : "GetBuiltinLoc");
    return nullptr;
  }
  placememo::CPlaceMemo* m = LocCache(self);
  return typing ? placememo::MethodsOf(m)->GetTypingLoc(m) : placememo::GetBuiltinLoc(m);
}

namespace {

bool StartsWith(PyObject* bytes, PyObject* prefix, Py_ssize_t at = 0) {
  const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(bytes) >= at + n &&
         memcmp(PyBytes_AS_STRING(bytes) + at, PyBytes_AS_STRING(prefix), n) == 0;
}

// The location a ":u" prefix names.
PyObject* LocationForUrl(PyObject* prefix) {
  return gLookup.url_locations.Get(PyBytes_AS_STRING(prefix) + 2, PyBytes_GET_SIZE(prefix) - 2);
}

}  // namespace

// What one entry read in `scope` makes a record of.  Prefixes apply in order, a later
// one overriding an earlier; every logical-index suffix is cut (an entry may carry more
// than one), the last giving the index.
int Impl_EntryFields(Impl* self, PyObject* ibytes, PyObject* scope_obj,
                     const SingleResolvedInfoExArgs* opt, EntryFields* out) {
  if (scope_obj == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return -1;
  }
  PyObject* condition_arg = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  const int pop_leading = extkit::OptGiven(opt, 1) ? opt->pop_leading : 1;
  const int keep_index = extkit::OptGiven(opt, 2) ? opt->keep_logical_index : 1;
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (!extkit::DebugCheck(PyBytes_Check(ibytes))) return -1;
  Ref loc = Ref::borrow(scope->loc);
  Ref scope_name = Ref::borrow(scope->name);
  Ref condition = Ref::borrow(condition_arg);
  Ref entry = Ref::borrow(ibytes);
  if (pop_leading) {
    Ref popped(gSymrecFunctions.PopLeadingPrefixes(ibytes));
    if (!popped) return -1;
    PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
    entry = Ref::borrow(PyTuple_GET_ITEM(popped.get(), 1));
    if (prefixes != Py_None) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i) {
        PyObject* p = PyList_GET_ITEM(prefixes, i);
        if (!PyBytes_Check(p)) continue;
        if (StartsWith(p, *v.kSpecificUrlPrefix)) {
          loc.reset(LocationForUrl(p));
          if (!loc) return -1;
        } else if (StartsWith(p, *v.kSpecificScopePrefix)) {
          textkit::AsStrArgs from2;
          from2.n = 1;
          from2.start = 2;
          scope_name.reset(textkit::gShared.AsStr(p, &from2));
          if (!scope_name) return -1;
        } else if (StartsWith(p, *v.kConditionalPrefix)) {
          condition.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(p) + 2,
                                                    PyBytes_GET_SIZE(p) - 2));
          if (!condition) return -1;
        } else if (StartsWith(p, *v.kBuiltinModulePrefix) ||
                   StartsWith(p, *v.kTypingModulePrefix)) {
          loc.reset(MemoLoc(self, StartsWith(p, *v.kTypingModulePrefix)));
          if (!loc) return -1;
          scope_name = Ref::borrow(*v.kModuleScopeName);
        }
      }
    }
  }
  if (!PyBytes_Check(entry.get())) {
    extkit::RaiseExpected("bytes", entry.get());
    return -1;
  }
  Py_ssize_t logical_i = *v.kUnknownLogicalIndex;
  symrec::_CPackedOps* ops = *v.packedops;
  for (bool last = true;; last = false) {
    const Py_ssize_t at = ops->vtab->FindLogicalIndexSuffixStart(ops, entry.get());
    if (at == -2 && PyErr_Occurred()) return -1;
    if (at < 0) break;
    if (last && keep_index) {
      textkit::IntegerForBytesArgs digits;
      digits.n = 1;
      digits.start = at + 3;
      logical_i = gLookup.IntegerForBytes(entry.get(), &digits);
      if (logical_i == -1 && PyErr_Occurred()) return -1;
    }
    entry.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(entry.get()), at));
    if (!entry) return -1;
  }
  if (loc.get() == Py_None) {
    if ((StartsWith(entry.get(), *v.kTypeHintPrefix) ||
         StartsWith(entry.get(), *v.kInferredTypeHintPrefix)) &&
        StartsWith(entry.get(), *v.kTypingModuleSymbolDot, 2)) {
      loc.reset(MemoLoc(self, true));
      if (!loc) return -1;
      const Py_ssize_t cut = PyBytes_GET_SIZE(*v.kTypingModuleSymbolDot);
      Ref kept(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(entry.get()) - cut));
      if (!kept) return -1;
      memcpy(PyBytes_AS_STRING(kept.get()), PyBytes_AS_STRING(entry.get()), 2);
      memcpy(PyBytes_AS_STRING(kept.get()) + 2, PyBytes_AS_STRING(entry.get()) + 2 + cut,
             PyBytes_GET_SIZE(entry.get()) - 2 - cut);
      entry = std::move(kept);
      scope_name = Ref::borrow(*v.kModuleScopeName);
    } else if (StartsWith(entry.get(), *v.kTypedLiteralPrefix)) {
      loc.reset(MemoLoc(self, false));
      if (!loc) return -1;
      scope_name = Ref::borrow(*v.kModuleScopeName);
    }
  }
  if (condition.get() != Py_None && !PyBytes_Check(condition.get())) {
    extkit::RaiseExpected("bytes", condition.get());
    return -1;
  }
  out->entry = std::move(entry);
  out->loc = std::move(loc);
  out->scope_name = std::move(scope_name);
  out->condition = std::move(condition);
  out->logical_i = logical_i;
  return 0;
}

PyObject* Impl_SingleOfEntryFields(Impl*, const EntryFields* fields) {
  symrec::SingleResolvedInfoArgs args;
  args.n = 1;
  args.logical_i = fields->logical_i;
  return reinterpret_cast<PyObject*>(
      gSymrecFunctions.SingleResolvedInfo(fields->entry.get(), fields->loc.get(),
                                          fields->scope_name.get(), fields->condition.get(), &args));
}

PyObject* Impl_SingleResolvedInfoEx(Impl* self, PyObject* ibytes, PyObject* scope,
                                    const SingleResolvedInfoExArgs* opt) {
  EntryFields fields;
  if (Impl_EntryFields(self, ibytes, scope, opt, &fields) < 0) return nullptr;
  return Impl_SingleOfEntryFields(self, &fields);
}

// Through the interface the suffix's index is always taken.
PyObject* Impl_SingleResolvedInfo(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                  const SingleResolvedInfoArgs* opt) {
  SingleResolvedInfoExArgs ex;
  ex.n = 3;
  ex.condition = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  ex.pop_leading = extkit::OptGiven(opt, 1) ? opt->pop_leading : 1;
  ex.keep_logical_index = 1;
  auto* impl = reinterpret_cast<Impl*>(self);
  return reinterpret_cast<const CTurboDeduceEngineImpl_vtab*>(self->base.vtab)
      ->_SingleResolvedInfo(impl, ibytes, scope, &ex);
}

namespace {

// The facts cache's record of `scope`; `needs_scan` (a set, or None) collects the scans
// it lacks.
PyObject* CachedScopeRec(Impl* self, PyObject* scope, int merge_secondary, PyObject* needs_scan) {
  PyObject* cache = self->_fInfoCache;
  if (cache == Py_None) {
    extkit::RaiseNoneAttribute("GetScopeRec");
    return nullptr;
  }
  auto* c = reinterpret_cast<scoperec::CInfoCache*>(cache);
  scoperec::GetScopeRecArgs args;
  args.n = 2;
  args.merge_secondary = merge_secondary;
  args.needs_scan_set = needs_scan;
  return reinterpret_cast<const scoperec::CInfoCache_vtab*>(c->base.vtab)
      ->GetScopeRec(c, scope, &args);
}

// Whether `loc` waits for its first asynchronous inspection.  Whether a location is
// inspected asynchronously is asked once per location (it follows from its kind);
// its inspection time is read each time.
int AwaitsInspection(PyObject* loc) {
  if (loc == Py_None) return 0;
  auto known = gLookup.async_memo.find(loc);
  if (known == gLookup.async_memo.end()) {
    Ref is_async(PyObject_CallOneArg(gLookup.IsAsyncInspectLocation, loc));
    if (!is_async) return -1;
    const int a = PyObject_IsTrue(is_async.get());
    if (a < 0) return -1;
    known = gLookup.async_memo.emplace(Py_NewRef(loc), a != 0).first;
  }
  if (!known->second) return 0;
  Ref when(PyObject_GetAttr(loc, Name(kInspectTime)));
  if (!when) return -1;
  const double t = PyFloat_AsDouble(when.get());
  if (t == -1.0 && PyErr_Occurred()) return -1;
  if (t > 0.0) return 0;
  ++gLookup.unsettled_reads;
  return 1;
}

bool DoesNotExist(PyObject* rec) {
  return rec != Py_None && reinterpret_cast<scoperec::CScopeRec*>(rec)->does_not_exist;
}

// What the scan coordinator does about the scans `needs` lists for `lookup`: with
// scanning forbidden, instance records are built without scanning and the rest is
// queued (primary facts missing make the context incomplete); else the scans run now.
// `rec` is replaced by what the cache holds afterwards.
int HandleMissingScans(Impl* self, PyObject* lookup, deducectx::CInferContext* ctx,
                       int merge_secondary, PyObject* needs, Ref& rec) {
  ++gLookup.unsettled_reads;
  if (!gLookup.manager && !(gLookup.manager = PyImport_ImportModule("pysource.manager"))) {
    return -1;
  }
  Ref get_mgr(PyObject_GetAttr(gLookup.manager, Name(kGetAnalysisMgr)));
  if (!get_mgr) return -1;
  Ref mgr(PyObject_CallNoArgs(get_mgr.get()));
  if (!mgr) return -1;
  Ref planner(PyObject_GetAttr(mgr.get(), Name(kScanPlanner)));
  if (!planner) return -1;
  Ref end_time(PyFloat_FromDouble(ctx->end_time));
  if (!end_time) return -1;
  if (!ctx->fDontScan) {
    auto* s = reinterpret_cast<symrec::CScope*>(lookup);
    Ref done(PyObject_CallMethodObjArgs(planner.get(), Name(kTryToScanDictNow), s->loc, s->name,
                                        needs, end_time.get(), nullptr));
    if (!done) return -1;
    const int ok = PyObject_IsTrue(done.get());
    if (ok <= 0) return ok;
    Ref fresh(PySet_New(nullptr));
    if (!fresh) return -1;
    rec.reset(CachedScopeRec(self, lookup, merge_secondary, fresh.get()));
    if (!rec) return -1;
    if (DoesNotExist(rec.get())) rec = Ref::borrow(Py_None);
    return 0;
  }
  bool ask_again = false;
  Ref pairs(PySequence_List(needs));
  if (!pairs) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
    PyObject* scope = PyTuple_GET_ITEM(pair, 0);
    Ref name(PyObject_GetAttrString(scope, "name"));
    if (!name) return -1;
    const int inst = gLookup.IsInstanceScope(name.get());
    if (inst < 0) return -1;
    if (!inst) continue;
    Ref built(PyObject_CallMethodObjArgs(planner.get(), Name(kBuildInstanceScopeNoScanning),
                                         scope, end_time.get(), nullptr));
    if (!built) return -1;
    if (built.get() == Py_None) continue;
    if (PySet_Discard(needs, pair) < 0) return -1;
    if (DoesNotExist(built.get())) continue;
    const int same = PyObject_RichCompareBool(scope, lookup, Py_EQ);
    if (same < 0) return -1;
    if (same) {
      rec = std::move(built);
    } else {
      ask_again = true;
    }
  }
  if (ask_again) {
    Ref unused(PySet_New(nullptr));
    if (!unused) return -1;
    rec.reset(CachedScopeRec(self, lookup, merge_secondary, unused.get()));
    if (!rec) return -1;
  }
  if (PySet_GET_SIZE(needs) == 0) return 0;
  if (self->_fDbgLogCacheMisses && PyObject_Print(needs, stdout, Py_PRINT_RAW) == 0) {
    fputc('\n', stdout);
  }
  if (ctx->vtab->AddToNeedsScan(ctx, needs) < 0) return -1;
  Ref queued(PyObject_CallMethodObjArgs(planner.get(), Name(kAddNeedsScanSetToQueues), needs,
                                        nullptr));
  if (!queued) return -1;
  if (ctx->fIncomplete) return 0;
  Ref ana_mgr(PyObject_GetAttr(planner.get(), Name(kAnaMgr)));
  if (!ana_mgr) return -1;
  Ref primary(PyObject_GetAttr(ana_mgr.get(), Name(kPrimaryScanName)));
  if (!primary) return -1;
  Ref it(PyObject_GetIter(needs));
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) continue;
    const int is_primary =
        PyObject_RichCompareBool(PyTuple_GET_ITEM(pair.get(), 1), primary.get(), Py_EQ);
    if (is_primary < 0) return -1;
    if (is_primary) {
      // The reason is the context class's constant, read when first needed.
      if (!gLookup.kCannotScan) {
        gLookup.kCannotScan = PyObject_GetAttrString(
            reinterpret_cast<PyObject*>(deducectx::gShared.ctx.type), "kCannotScan");
        if (!gLookup.kCannotScan) return -1;
      }
      deducectx::MarkAsIncompleteArgs args;
      return ctx->vtab->MarkAsIncomplete(ctx, gLookup.kCannotScan, &args);
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

namespace {

// The record of a pseudo scope (a type alias's, or a def line's), made by its details
// when the store has details of that kind for the scope.
PyObject* PseudoScopeRec(Impl* self, PyObject* scope, PyObject* ctx, bool alias) {
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(self->base._fDetailsStore);
  if (Obj(store) == Py_None) {
    extkit::RaiseNoneAttribute(alias ? "GetTypeAliasDetails" : "GetDefLineDetails");
    return nullptr;
  }
  const auto* m = reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab);
  Ref details(alias ? m->GetTypeAliasDetails(store, scope, ctx)
                    : m->GetDefLineDetails(store, scope, ctx));
  if (!details || details.get() == Py_None) return details.release();
  const deduceddetails::Shared& d = deduceddetails::gShared;
  if (!(alias ? d.type_alias.IsInstance(details.get()) : d.def_line.IsInstance(details.get()))) {
    extkit::RaiseExpected(alias ? "CTypeAliasDetails" : "CDefLineDetails", details.get());
    return nullptr;
  }
  auto* base = reinterpret_cast<deduceddetails::CDeducedDetails*>(details.get());
  if (alias) {
    auto* a = reinterpret_cast<deduceddetails::CTypeAliasDetails*>(base);
    return reinterpret_cast<const deduceddetails::CTypeAliasDetails_vtab*>(base->vtab)
        ->GetTypeAliasScopeRec(a, ctx);
  }
  auto* l = reinterpret_cast<deduceddetails::CDefLineDetails*>(base);
  return reinterpret_cast<const deduceddetails::CDefLineDetails_vtab*>(base->vtab)
      ->GetDefLineScopeRec(l, ctx);
}

}  // namespace

PyObject* Impl_GetTypeAliasScopeRec(Impl* self, PyObject* scope, PyObject* ctx) {
  return PseudoScopeRec(self, scope, ctx, true);
}

PyObject* Impl_GetDefLineScopeRec(Impl* self, PyObject* scope, PyObject* ctx, int) {
  return PseudoScopeRec(self, scope, ctx, false);
}

// The stored facts of `scope`: pseudo scopes through their details, a specialized
// scope as a copy of its unspecialized record, missing facts scanned now or queued,
// typing special forms without facts from the typing support.  Every scope read is
// recorded on the context.
PyObject* Impl_GetScopeRec(CDeduceEngine* engine, PyObject* scope_obj,
                           const GetScopeRecArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (scope_obj == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return nullptr;
  }
  PyObject* ctx_arg = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  const int primary_only = extkit::OptGiven(opt, 1) ? opt->primary_only : 0;
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  // A pseudo scope's name holds a "<": nearly every read is of a plain name, told apart
  // without asking the name operations twice.
  PyObject* scope_name = scope->name;
  if (!PyUnicode_CheckExact(scope_name) || PyUnicode_KIND(scope_name) != PyUnicode_1BYTE_KIND ||
      memchr(PyUnicode_1BYTE_DATA(scope_name), '<',
             static_cast<size_t>(PyUnicode_GET_LENGTH(scope_name)))) {
    // The two kinds' leaf prefixes differ, so at most one holds: the def line, far the
    // more often read, is asked first.
    symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
    const int def_line = ops->vtab->IsDefLinePseudoName(ops, scope_name);
    if (def_line < 0) return nullptr;
    if (def_line) return Methods(self)->_GetDefLineScopeRec(self, scope_obj, ctx_arg, 0);
    const int alias = ops->vtab->IsTypeAliasPseudoName(ops, scope_name);
    if (alias < 0) return nullptr;
    if (alias) return Methods(self)->_GetTypeAliasScopeRec(self, scope_obj, ctx_arg);
  }
  const int specialized = scope->vtab->IsSpecialized(scope);
  if (specialized < 0) return nullptr;
  Ref lookup = specialized ? Ref(Obj(scope->vtab->Unspecialized(scope))) : Ref::borrow(scope_obj);
  if (!lookup) return nullptr;
  Ref ctx = Ref::borrow(ctx_arg);
  if (ctx.get() == Py_None) {
    ctx.reset(Methods(self)->base.NewContext(engine, nullptr));
    if (!ctx) return nullptr;
  }
  deducectx::CInferContext* c = AsContext(ctx.get());
  if (!c) return nullptr;
  auto* look = reinterpret_cast<symrec::CScope*>(lookup.get());
  if (c->vtab->AddScopeToScopesSeen(c, look) < 0) return nullptr;
  const int awaits = AwaitsInspection(look->loc);
  if (awaits < 0) return nullptr;
  if (awaits) Py_RETURN_NONE;
  const int merge_secondary = !primary_only;
  // Nearly every read needs no scan: the set stays empty and serves the next read.
  Ref needs(gLookup.spare_needs_scan ? gLookup.spare_needs_scan : PySet_New(nullptr));
  gLookup.spare_needs_scan = nullptr;
  if (!needs) return nullptr;
  Ref rec(CachedScopeRec(self, lookup.get(), merge_secondary, needs.get()));
  if (rec && PySet_GET_SIZE(needs.get()) == 0 && Py_REFCNT(needs.get()) == 1 &&
      !gLookup.spare_needs_scan) {
    gLookup.spare_needs_scan = needs.release();
  }
  if (!rec) return nullptr;
  if (needs && PySet_GET_SIZE(needs.get()) > 0 &&
      HandleMissingScans(self, lookup.get(), c, merge_secondary, needs.get(), rec) < 0) {
    return nullptr;
  }
  if (rec.get() == Py_None) {
    PyObject* typing = self->_fTypingSupportImpl;
    if (typing == Py_None) Py_RETURN_NONE;
    auto* t = reinterpret_cast<deducetyping::CTypingGenericSupport*>(typing);
    const auto* tm = reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(t->base.vtab);
    const int special = tm->IsSpecialFormName(t, lookup.get());
    if (special < 0) return nullptr;
    if (!special) Py_RETURN_NONE;
    rec.reset(tm->GetSpecialFormInfo(t, lookup.get()));
    if (!rec || rec.get() == Py_None) return rec.release();
  }
  if (lookup.get() == scope_obj) return rec.release();
  PyObject* copy_args[] = {rec.get(), scope->name};
  return PyObject_VectorcallMethod(Name(kCopy), copy_args, 1, gLookup.copy_kwnames);
}


// ---------------------------------------------------------------------------
// Name lookup.

namespace {

PyObject* NotFoundList() {
  PyObject* list = PyList_New(1);
  if (list) PyList_SET_ITEM(list, 0, Py_NewRef(gLookup.not_found));
  return list;
}

PyObject* NotFoundOrEmpty(int non_none_only) {
  return non_none_only ? PyList_New(0) : NotFoundList();
}


// The context's reason constant `name`, read once.
}  // namespace

PyObject* Reason(PyObject*& slot, const char* name) {
  if (!slot) {
    slot = PyObject_GetAttrString(reinterpret_cast<PyObject*>(deducectx::gShared.ctx.type), name);
  }
  return slot;
}

// The iterator module loads after the engine when it imports the engine first, so its
// entries are bound at their first use.
int BindIterators() {
  if (gLookup.iterators_bound) return 0;
  if (deduceiterators::ImportShared() < 0) return -1;
  gLookup.iterators_bound = true;
  return 0;
}

PyObject* ContextOrNew(Impl* self, PyObject* ctx) {
  if (ctx != Py_None) return Py_NewRef(ctx);
  return Methods(self)->base.NewContext(&self->base, nullptr);
}

PyObject* FullyScoped(PyObject* loc, PyObject* scope_name, PyObject* name) {
  return reinterpret_cast<PyObject*>(
      gSymrecFunctions.FullyScopedName(loc, scope_name, name, nullptr));
}

namespace {

bool AllDigits(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  for (Py_ssize_t i = start; i < end; ++i) {
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(text, i))) return false;
  }
  return true;
}

PyObject* NewKey(PyObject* scope) {
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(scoperec::gShared.key.type),
                                      scope, Py_None, Py_None, nullptr);
}

deducedefined::CIsDefinedSupport* IsDefinedSupport(Impl* self) {
  return reinterpret_cast<deducedefined::CIsDefinedSupport*>(self->_fIsDefinedSupport);
}

// The is-defined support's answer: the location where the name counts as defined.
PyObject* DefinedIn(Impl* self, PyObject* fully_scoped, PyObject* ibytes, PyObject* info,
                    const tIsDefinedFlags* flags, PyObject* ctx) {
  deducedefined::CIsDefinedSupport* support = IsDefinedSupport(self);
  if (Obj(support) == Py_None) {
    extkit::RaiseNoneAttribute("_IsDefinedInBytes");
    return nullptr;
  }
  return support->vtab->_IsDefinedInBytes(support, fully_scoped, ibytes, info, flags, ctx);
}

}  // namespace

// A name text the single-part lookup takes: empty, an argument pseudo-name, or one
// identifier (after at most one dot) with at most one index suffix "|digits|".
int Impl_IsSingleNameToLookup(Impl*, PyObject* name) {
  if (name == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  if (n == 0) return 1;
  if (StartsWithText(name, ":a")) return AllDigits(name, 2, n);
  const Py_ssize_t start = PyUnicode_READ_CHAR(name, 0) == '.' ? 1 : 0;
  Py_ssize_t bar;
  if (PyUnicode_IS_ASCII(name)) {
    const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(name));
    // An ASCII identifier up to the first "|": a letter or "_", then letters, digits
    // and "_"; read in one pass that also finds the "|".
    auto letter = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    Py_ssize_t i = start;
    for (; i < n && p[i] != '|'; ++i) {
      if (!letter(p[i]) && (i == start || !(p[i] >= '0' && p[i] <= '9'))) return 0;
    }
    if (i == start) return 0;
    bar = i < n ? i : -1;
  } else {
    bar = PyUnicode_FindChar(name, '|', start, n, 1);
    if (bar == -2) return -2;
    const Py_ssize_t token_end = bar < 0 ? n : bar;
    if (token_end == start) return 0;
    Ref token(PyUnicode_Substring(name, start, token_end));
    if (!token) return -2;
    if (!PyUnicode_IsIdentifier(token.get())) return 0;
  }
  if (bar < 0) return 1;
  if (n - bar < 3 || PyUnicode_READ_CHAR(name, n - 1) != '|') return 0;
  return AllDigits(name, bar + 1, n - 1);
}

// Whether `info` defines the name, and where: (found, found in the secondary
// location, the name's info bytes in the record).  Instance-attribute facts are not
// consulted yet.
namespace {

// The debug check of a name given to the one-scope lookup.
bool CheckSingleName(Impl* self, PyObject* name) {
  if (!extkit::gDebugChecks) return true;
  const int single = Impl_IsSingleNameToLookup(self, name);
  return single >= 0 && extkit::DebugCheck(single == 1);
}

// What the one-scope lookup finds: the name where defined (or None), where defined in
// the secondary location (or None), the name's info bytes in the record (or None).
struct ScopeFind {
  Ref found, secondary, ibytes;
  int Set(PyObject* f, PyObject* s, PyObject* i) {
    found = Ref::borrow(f);
    secondary = Ref::borrow(s);
    ibytes = Ref::borrow(i);
    return 0;
  }
  int None() { return Set(Py_None, Py_None, Py_None); }
};

// The one-scope lookup of a name already checked, into `out`: 0, or -1 with an
// exception.  The walk reads the three parts at once, so no tuple is made for them.
int LookupInSingleScope(Impl* self, PyObject* fully_scoped, PyObject* info,
                        PyObject* secondary_find_loc, int look_in_inst, tIsDefinedFlags* flags,
                        PyObject* ctx, ScopeFind& out) {
  if (info == Py_None) {
    extkit::RaiseNoneAttribute("key");
    return -1;
  }
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped);
  auto* rec = reinterpret_cast<scoperec::CScopeRec*>(info);
  PyObject* looked_up = fs->name;
  Ref name = Ref::borrow(looked_up);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(looked_up);
  if (n > 0 && PyUnicode_READ_CHAR(looked_up, n - 1) == '|') {
    if (PySys_WriteStdout("__LookupInSingleScope called with name w/ index\n"), PyErr_Occurred()) {
      return -1;
    }
    Ref split(gSymrecFunctions.SplitScopeNameFromSuffixes(looked_up));
    if (!split) return -1;
    name = Ref::borrow(PyTuple_GET_ITEM(split.get(), 0));
  }
  const int filtered = rec->vtab->_IsNameFilteredOut(rec, name.get());
  if (filtered < 0) return -1;
  if (filtered) return out.None();
  auto* key = reinterpret_cast<scoperec::CScopeRecKey*>(rec->key);
  auto* for_scope = reinterpret_cast<symrec::CScope*>(key->for_scope);
  // Instance attributes: answered by their own facts when defined here.
  Ref inst_bytes;
  if (look_in_inst) {
    scoperec::GetInfoBytesArgs inst_opt;
    inst_opt.n = 2;
    inst_opt.inst = 1;
    inst_bytes.reset(rec->vtab->GetInfoBytes(rec, name.get(), &inst_opt));
    if (!inst_bytes) return -1;
    if (inst_bytes.get() == Py_None) {
      inst_bytes = Ref();
    } else {
      Ref at(DefinedIn(self, fully_scoped, inst_bytes.get(), info, flags, ctx));
      if (!at) return -1;
      if (at.get() != Py_None &&
          (at.get() == for_scope->loc ||
           (secondary_find_loc != Py_None && at.get() == secondary_find_loc))) {
        Ref triple(Methods(self)->_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes(
            self, info, name.get(), inst_bytes.get(), at.get(), secondary_find_loc, ctx));
        if (!triple) return -1;
        if (!PyTuple_Check(triple.get()) || PyTuple_GET_SIZE(triple.get()) != 3) {
          extkit::RaiseExpected("tuple", triple.get());
          return -1;
        }
        return out.Set(PyTuple_GET_ITEM(triple.get(), 0), PyTuple_GET_ITEM(triple.get(), 1),
                       PyTuple_GET_ITEM(triple.get(), 2));
      }
    }
  }
  Ref ibytes(rec->vtab->GetInfoBytes(rec, name.get(), nullptr));
  if (!ibytes) return -1;
  if (inst_bytes) {
    ibytes.reset(ibytes.get() == Py_None
                     ? inst_bytes.release()
                     : gSymrecFunctions.JoinInfoBytes(ibytes.get(), inst_bytes.get()));
    if (!ibytes) return -1;
  }
  if (ibytes.get() == Py_None) return out.None();
  Ref defined_loc;
  const bool top_level = PyUnicode_GET_LENGTH(for_scope->name) == 0;
  if (EqualsText(name.get(), "return") || StartsWithText(name.get(), ":a") ||
      (EqualsText(name.get(), "yield") && PyUnicode_GET_LENGTH(fs->scope_name) != 0)) {
    defined_loc = Ref::borrow(for_scope->loc);
  } else {
    flags->local_only = !top_level;
    defined_loc.reset(DefinedIn(self, fully_scoped, ibytes.get(), info, flags, ctx));
    if (!defined_loc) return -1;
  }
  if (defined_loc.get() == Py_None) return out.Set(Py_None, Py_None, ibytes.get());
  const bool secondary = secondary_find_loc != Py_None && defined_loc.get() == secondary_find_loc;
  if (!secondary && defined_loc.get() != for_scope->loc) return out.None();
  Ref scope_name = Ref::borrow(for_scope->name);
  if (rec->specialized_cls_name != Py_None) {
    scope_name.reset(
        gSymrecFunctions.SpecializeScopeName(for_scope->name, rec->specialized_cls_name));
    if (!scope_name) return -1;
  }
  Ref found;
  if (defined_loc.get() == fs->loc) {
    const int same = PyObject_RichCompareBool(scope_name.get(), fs->scope_name, Py_EQ);
    if (same < 0) return -1;
    if (same) found = Ref::borrow(fully_scoped);
  }
  if (!found && !secondary && scope_name.get() == for_scope->name) {
    // The record's own scope: no second look-up of it in the scope cache.
    found.reset(Obj(gSymrecFunctions.FullyScopedNameWithScope(for_scope, looked_up, nullptr)));
    if (!found) return -1;
  }
  if (!found) {
    found.reset(FullyScoped(defined_loc.get(), scope_name.get(), looked_up));
    if (!found) return -1;
  }
  return secondary ? out.Set(Py_None, found.get(), ibytes.get())
                   : out.Set(found.get(), Py_None, ibytes.get());
}

}  // namespace

PyObject* Impl_LookupInSingleScope(Impl* self, PyObject* fully_scoped, PyObject* info,
                                   PyObject* secondary_find_loc, int look_in_inst,
                                   tIsDefinedFlags* flags, PyObject* ctx) {
  if (info != Py_None &&
      !CheckSingleName(self, reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped)->name)) {
    return nullptr;
  }
  ScopeFind out;
  if (LookupInSingleScope(self, fully_scoped, info, secondary_find_loc, look_in_inst, flags, ctx,
                          out) < 0) {
    return nullptr;
  }
  return PyTuple_Pack(3, out.found.get(), out.secondary.get(), out.ibytes.get());
}

namespace {

// What the walk of one lookup keeps.
struct Walk {
  Ref found, key, equivs;
  Ref secondary;  // (instance, key, equivalents) or null
  Ref collected;  // list of (key, equivalents) or null
  // Found through a star import: the other star-imported modules that define the
  // name too, as (found, key, equivalents).  Star imports in exclusive branches (one
  // per platform, say) each bring in a binding the name can have.
  Ref more_star_found;
  Py_ssize_t steps = 0;
  bool not_found = false;
};

// Walks the records the scope-record iterator yields until one defines the name.
int WalkRecords(Impl* self, PyObject* iter_obj, PyObject* lookup_name, PyObject*& secondary_loc,
                PyObject* primary_loc, int leaf_only, tIsDefinedFlags* flags, PyObject* ctx_obj,
                int look_in_inst, Walk& w) {
  auto* iter = reinterpret_cast<deduceiterators::CScopeRecIter*>(iter_obj);
  PyObject* exhausted = *deduceiterators::gShared.kExhaustedIterValue;
  deducectx::CInferContext* ctx = AsContext(ctx_obj);
  if (!ctx) return -1;
  // The name is the same at every scope, and the single-part lookup, the walk's one
  // caller, took it only as a single name.
  Ref rec(iter->vtab->GetNext(iter));
  for (;;) {
    if (!rec) return -1;
    flags->include_names = iter->fCurrIncludeNames;
    flags->include_type_params = iter->fCurrIncludeTypeParams;
    if (rec.get() == exhausted) {
      if (!w.more_star_found) w.not_found = true;
      return 0;
    }
    if (rec.get() == Py_None) {
      rec.reset(iter->vtab->GetNext(iter));
      continue;
    }
    auto* r = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
    if (w.more_star_found && !r->from_import_star) return 0;
    auto* key = reinterpret_cast<scoperec::CScopeRecKey*>(r->key);
    if (secondary_loc != Py_None &&
        reinterpret_cast<symrec::CScope*>(key->for_scope)->loc != primary_loc) {
      secondary_loc = Py_None;
    }
    ScopeFind in_scope;
    if (LookupInSingleScope(self, lookup_name, rec.get(), secondary_loc, look_in_inst, flags,
                            ctx_obj, in_scope) < 0) {
      return -1;
    }
    ++w.steps;
    PyObject* first = in_scope.found.get();
    PyObject* second = in_scope.secondary.get();
    PyObject* third = in_scope.ibytes.get();
    const bool has_equivs = third != Py_None && PyBytes_Check(third) && PyBytes_GET_SIZE(third) > 0;
    if (w.more_star_found) {
      if (first != Py_None) {
        Ref entry(PyTuple_Pack(3, first, r->key, third));
        if (!entry || PyList_Append(w.more_star_found.get(), entry.get()) < 0) return -1;
      }
      rec.reset(iter->vtab->GetNext(iter));
      continue;
    }
    if (leaf_only || first != Py_None) {
      w.found = Ref::borrow(first);
      w.key = Ref::borrow(r->key);
      w.equivs = Ref::borrow(third);
      w.not_found = first == Py_None;
      if (first != Py_None && has_equivs && ctx->fIncomplete) {
        PyObject* missing = Reason(gLookup.kMissingImportStar, "kMissingImportStar");
        if (!missing) return -1;
        const int same = PyObject_RichCompareBool(ctx->fReasonIncomplete, missing, Py_EQ);
        if (same < 0 || (same && ctx->vtab->ClearIncomplete(ctx) < 0)) return -1;
      }
      if (leaf_only || !r->from_import_star) return 0;
      if (!(w.more_star_found = Ref(PyList_New(0)))) return -1;
      rec.reset(iter->vtab->GetNext(iter));
      continue;
    }
    if (!w.secondary && second != Py_None) {
      w.secondary.reset(PyTuple_Pack(3, second, r->key, third));
      if (!w.secondary) return -1;
    }
    if (has_equivs) {
      if (!w.collected && !(w.collected = Ref(PyList_New(0)))) return -1;
      Ref pair(PyTuple_Pack(2, r->key, third));
      if (!pair || PyList_Append(w.collected.get(), pair.get()) < 0) return -1;
    }
    rec.reset(iter->vtab->GetNext(iter));
  }
}

// "None" without facts: the builtins' None.
PyObject* NoneEntry(Impl* self) {
  Ref builtin(MemoLoc(self, false));
  if (!builtin) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref name(PyUnicode_FromString("None"));
  if (!name) return nullptr;
  Ref found(FullyScoped(builtin.get(), *v.kModuleScopeName, name.get()));
  if (!found) return nullptr;
  Ref scope(reinterpret_cast<PyObject*>(
      symrec::gShared.Scope(builtin.get(), *v.kModuleScopeName, nullptr)));
  if (!scope) return nullptr;
  Ref key(NewKey(scope.get()));
  if (!key) return nullptr;
  Ref literal(gSymrecFunctions.BuildLiteralInfo((*v.builtintypenames)->kNoneInstance, Py_None));
  if (!literal) return nullptr;
  Ref set_zero(PyBytes_FromFormat("%s0;%s", PyBytes_AS_STRING(*v.kSetPrefix),
                                  PyBytes_AS_STRING(literal.get())));
  if (!set_zero) return nullptr;
  Ref entry(PyTuple_Pack(3, found.get(), key.get(), set_zero.get()));
  if (!entry) return nullptr;
  PyObject* list = PyList_New(1);
  if (list) PyList_SET_ITEM(list, 0, entry.release());
  return list;
}

// The scope of the scope name `scope_name` at `primary`, kept from its last request by
// the identity of the two objects: a name of a file with a stub is looked up in the
// stub's scope first, made from the same pair at every lookup in that scope.  A new
// reference, or null with an exception set.
extkit::PairSlots<512> gPrimaryScopes;

PyObject* PrimaryScope(PyObject* primary, PyObject* scope_name) {
  if (PyObject* kept = gPrimaryScopes.Find(primary, scope_name)) return Py_NewRef(kept);
  // The name's scope name is a scope's, already normalized.
  PyObject* scope = Obj(gSymrecFunctions.NormalizedScope(primary, scope_name, nullptr));
  if (scope) gPrimaryScopes.Keep(primary, scope_name, scope);
  return scope;
}

// The info bytes of the (key, info bytes) pairs the walk collected, joined by ";".
PyObject* JoinCollected(PyObject* collected) {
  const Py_ssize_t count = PyList_GET_SIZE(collected);
  auto part = [collected](Py_ssize_t i) {
    return PyTuple_GET_ITEM(PyList_GET_ITEM(collected, i), 1);
  };
  Py_ssize_t size = count > 1 ? count - 1 : 0;
  for (Py_ssize_t i = 0; i < count; ++i) size += PyBytes_GET_SIZE(part(i));
  PyObject* joined = PyBytes_FromStringAndSize(nullptr, size);
  if (!joined) return nullptr;
  char* at = PyBytes_AS_STRING(joined);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i > 0) *at++ = ';';
    memcpy(at, PyBytes_AS_STRING(part(i)), PyBytes_GET_SIZE(part(i)));
    at += PyBytes_GET_SIZE(part(i));
  }
  return joined;
}

// "first;second" of two info bytes, each up to its first NUL byte as a C text.
PyObject* JoinTexts(PyObject* first, PyObject* second) {
  const char* a = PyBytes_AS_STRING(first);
  const char* b = PyBytes_AS_STRING(second);
  const size_t na = strlen(a), nb = strlen(b);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(na + 1 + nb));
  if (!out) return nullptr;
  char* at = PyBytes_AS_STRING(out);
  memcpy(at, a, na);
  at[na] = ';';
  memcpy(at + na + 1, b, nb);
  return out;
}

// Whether "print" is no builtin: before Python 3.  1 or 0, -1 with an exception set.
int PrintIsNoBuiltin(Impl* self) {
  placememo::CPlaceMemo* memo = LocCache(self);
  const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
  if (major == -1 && PyErr_Occurred()) return -1;
  return major <= 2;
}

// Whether a switch rather than the facts answers the name: "print" before Python 3,
// "None" while None and Any are answered without facts.  1 or 0, -1 with an exception.
int AnsweredBySwitch(Impl* self, PyObject* name) {
  if (EqualsText(name, "None")) return IncludeNoneAndAny();
  return EqualsText(name, "print") ? PrintIsNoBuiltin(self) : 0;
}

}  // namespace

PyObject* Impl_LookupSinglePartName(Impl* self, PyObject* fully_scoped_arg,
                                    const LookupNameArgs* opt) {
  if (fully_scoped_arg == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return nullptr;
  }
  PyObject* ctx = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  const int non_none_only = extkit::OptGiven(opt, 1) ? opt->non_none_only : 0;
  const int check_dummy = extkit::OptGiven(opt, 2) ? opt->check_for_dummy_variable : 1;
  const int pyi_file_only = extkit::OptGiven(opt, 3) ? opt->pyi_file_only : 0;
  if (BindIterators() < 0) return nullptr;
  Ref fully_scoped = Ref::borrow(fully_scoped_arg);
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped_arg);
  PyObject* name = fs->name;
  if (!PyUnicode_Check(name) || !PyUnicode_Check(fs->scope_name)) {
    extkit::RaiseExpected("str", PyUnicode_Check(name) ? fs->scope_name : name);
    return nullptr;
  }
  if (fs->scope == Py_None) {
    extkit::RaiseNoneAttribute("ExprIn");
    return nullptr;
  }
  if (self->base._fLocCache == Py_None) {
    extkit::RaiseNoneAttribute("GetPrimaryLocation");
    return nullptr;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  placememo::CPlaceMemo* memo = LocCache(self);
  if (EqualsText(name, "print")) {
    const int no_builtin = PrintIsNoBuiltin(self);
    if (no_builtin < 0) return nullptr;
    if (no_builtin) return NotFoundOrEmpty(non_none_only);
  }
  if (IncludeNoneAndAny() && EqualsText(name, "None")) return NoneEntry(self);
  if (PyUnicode_GET_LENGTH(fs->scope_name) == 0 && PyUnicode_GET_LENGTH(name) == 0) {
    Ref key(NewKey(fs->scope));
    if (!key) return nullptr;
    Ref entry(PyTuple_Pack(3, fully_scoped_arg, key.get(), *v.kModulePrefix));
    if (!entry) return nullptr;
    PyObject* list = PyList_New(1);
    if (list) PyList_SET_ITEM(list, 0, entry.release());
    return list;
  }
  const int single = Impl_IsSingleNameToLookup(self, name);
  if (single < 0) return nullptr;
  // An empty name is a single name, but only a module's top level (answered above)
  // can be looked up by it.
  if (!single || PyUnicode_GET_LENGTH(name) == 0) return NotFoundOrEmpty(non_none_only);
  Ref primary(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, fs->loc));
  if (!primary) return nullptr;
  PyObject* secondary_loc = Py_None;
  if (!pyi_file_only && primary.get() != fs->loc) {
    secondary_loc = fs->loc;
    Ref primary_scope(PrimaryScope(primary.get(), fs->scope_name));
    if (!primary_scope) return nullptr;
    fully_scoped.reset(Obj(gSymrecFunctions.FullyScopedNameWithScope(
        reinterpret_cast<symrec::CScope*>(primary_scope.get()), name, nullptr)));
    if (!fully_scoped) return nullptr;
    fs = reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped.get());
  }
  Ref keep_secondary = Ref::borrow(secondary_loc);
  auto* scope = reinterpret_cast<symrec::CScope*>(fs->scope);
  Ref lookup_name = Ref::borrow(fully_scoped.get());
  const bool dotted = PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '.';
  if (dotted) {
    Ref rest(PyUnicode_Substring(name, 1, PyUnicode_GET_LENGTH(name)));
    if (!rest) return nullptr;
    lookup_name.reset(reinterpret_cast<PyObject*>(scope->vtab->ExprIn(scope, rest.get(), nullptr)));
    if (!lookup_name) return nullptr;
  }
  PyObject* lname = reinterpret_cast<symrec::CFullyScopedName*>(lookup_name.get())->name;
  const int skip_import_star = StartsWithText(lname, "_");
  const int look_in_inst = gLookup.IsInstanceScope(fs->scope_name);
  if (look_in_inst < 0) return nullptr;
  const bool attribute = look_in_inst || dotted;
  if (ctx == Py_None) {
    extkit::RaiseNoneAttribute("StartIsolating");
    return nullptr;
  }
  deducectx::CInferContext* c = AsContext(ctx);
  if (!c) return nullptr;
  PyObject* missing = Reason(gLookup.kMissingImportStar, "kMissingImportStar");
  if (!missing || c->vtab->StartIsolating(c, missing) < 0) return nullptr;
  tIsDefinedFlags flags{0, 0, pyi_file_only ? 1 : 0, 0, 0};
  const int leaf_only =
      EqualsText(lname, "return") || EqualsText(lname, "yield") || StartsWithText(lname, ":a");
  deduceiterators::ScopeRecIterArgs iter_opt;
  iter_opt.n = 4;
  iter_opt.leaf_only = leaf_only;
  iter_opt.skip_import_star = skip_import_star;
  iter_opt.fallback_leaf_loc = secondary_loc;
  iter_opt.stub_only = pyi_file_only ? 1 : 0;
  Walk w;
  // The isolation ends however the walk ends, also when the iterator cannot be made.
  Ref iter(deduceiterators::gShared.ScopeRecIter(scope, Obj(self), ctx, !attribute, attribute,
                                                 &iter_opt));
  int walked = -1;
  if (iter) {
    walked = WalkRecords(self, iter.get(), lookup_name.get(), secondary_loc, primary.get(),
                         leaf_only, &flags, ctx, look_in_inst, w);
    auto* it = reinterpret_cast<deduceiterators::CScopeRecIter*>(iter.get());
    if (walked < 0) {
      PyObject* raised = PyErr_GetRaisedException();
      it->vtab->Done(it);
      PyErr_SetRaisedException(raised);
    } else if (it->vtab->Done(it) < 0) {
      walked = -1;
    }
  }
  {
    // An exception of the walk is the one reported; ending the isolation runs first.
    PyObject* raised = iter && walked >= 0 ? nullptr : PyErr_GetRaisedException();
    deducectx::EndIsolatingArgs end_args;
    const int ended = c->vtab->EndIsolating(c, missing, &end_args);
    if (raised) {
      if (ended < 0) PyErr_Clear();
      PyErr_SetRaisedException(raised);
      return nullptr;
    }
    if (ended < 0) return nullptr;
  }
  const int counted_found = w.secondary || !w.not_found;
  if (RecordLookupIfEnabled(lname, w.steps, counted_found, attribute) < 0) return nullptr;
  if (w.not_found && w.secondary) {
    w.found = Ref::borrow(PyTuple_GET_ITEM(w.secondary.get(), 0));
    w.key = Ref::borrow(PyTuple_GET_ITEM(w.secondary.get(), 1));
    w.equivs = Ref::borrow(PyTuple_GET_ITEM(w.secondary.get(), 2));
    if (w.collected) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.collected.get()); ++i) {
        PyObject* k = PyTuple_GET_ITEM(PyList_GET_ITEM(w.collected.get(), i), 0);
        const int same = PyObject_RichCompareBool(k, w.key.get(), Py_EQ);
        if (same < 0) return nullptr;
        if (same) {
          if (PyList_SetSlice(w.collected.get(), i, PyList_GET_SIZE(w.collected.get()),
                              nullptr) < 0) {
            return nullptr;
          }
          break;
        }
      }
    }
  }
  if (w.collected) {
    Ref joined(JoinCollected(w.collected.get()));
    if (!joined) return nullptr;
    const bool own_empty = !w.equivs || w.equivs.get() == Py_None ||
                           (PyBytes_Check(w.equivs.get()) && PyBytes_GET_SIZE(w.equivs.get()) == 0);
    if (own_empty) {
      w.equivs = std::move(joined);
    } else if (PyBytes_GET_SIZE(joined.get()) > 0) {
      w.equivs.reset(JoinTexts(w.equivs.get(), joined.get()));
      if (!w.equivs) return nullptr;
    }
  }
  PyObject* equivs = w.equivs && w.equivs.get() != Py_None ? w.equivs.get() : gLookup.empty_bytes;
  if (w.found && w.found.get() != Py_None && check_dummy && self->_fTypingSupportImpl != Py_None) {
    auto* t = reinterpret_cast<deducetyping::CTypingGenericSupport*>(self->_fTypingSupportImpl);
    const auto* tm = reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(t->base.vtab);
    const int dummy = tm->IsTypingPyiDummyVariable(t, w.found.get(), equivs, ctx);
    if (dummy < 0) return nullptr;
    if (dummy) {
      Ref typing(MemoLoc(self, true));
      if (!typing) return nullptr;
      Ref empty(PyUnicode_FromString(""));
      if (!empty) return nullptr;
      Ref redirected(FullyScoped(typing.get(), empty.get(), name));
      if (!redirected) return nullptr;
      LookupNameArgs again;
      again.n = 3;
      again.ctx = ctx;
      again.non_none_only = non_none_only;
      again.check_for_dummy_variable = 0;
      return Methods(self)->base.LookupName(&self->base, redirected.get(), &again);
    }
  }
  if ((!w.found || w.found.get() == Py_None) && non_none_only) return PyList_New(0);
  Ref entry(PyTuple_Pack(3, w.found ? w.found.get() : Py_None, w.key ? w.key.get() : Py_None,
                         equivs));
  if (!entry) return nullptr;
  const Py_ssize_t more = w.more_star_found ? PyList_GET_SIZE(w.more_star_found.get()) : 0;
  PyObject* list = PyList_New(1 + more);
  if (!list) return nullptr;
  PyList_SET_ITEM(list, 0, entry.release());
  for (Py_ssize_t i = 0; i < more; ++i) {
    PyList_SET_ITEM(list, 1 + i, Py_NewRef(PyList_GET_ITEM(w.more_star_found.get(), i)));
  }
  return list;
}

namespace {

// The engine's memo of single-part lookups keeps each answer with the scopes and
// imports the lookup recorded, and gives them to the context of a later lookup of the
// same name until a change to one of those scopes drops it.  Only the plain engine,
// context, facts cache and place memo classes take part (a Python override of any
// step could read anything), with the default options, outside logging, statistics
// and cache-ignoring contexts.  An answer is stored only when the lookup recorded
// nothing else: no resolution (its steps, terms and time checks), no unsettled scope
// read, no incompleteness; and only from a context that had recorded nothing before,
// so that its records are the lookup's own.  A name a switch answers goes past it.
deducectx::CContextAwareCache* LookupMemo(Impl* self, deducectx::CInferContext* c,
                                          const LookupNameArgs& args) {
  if (!Py_IS_TYPE(Obj(self), &gTurboDeduceEngineImplType) ||
      !Py_IS_TYPE(Obj(c), deducectx::gShared.ctx.type) ||
      extkit::MayOverride(self->_fInfoCache) || extkit::MayOverride(self->base._fLocCache) ||
      args.non_none_only ||
      !args.check_for_dummy_variable || args.pyi_file_only || c->fIgnoreCache ||
      c->fLoggingEnabled || c->fIncomplete || c->abandoned || LookupStatsEnabled() ||
      !Py_IS_TYPE(self->_fLookupNameCache, deducectx::gShared.cache.type)) {
    return nullptr;
  }
  return reinterpret_cast<deducectx::CContextAwareCache*>(self->_fLookupNameCache);
}

bool EmptySet(PyObject* o) { return PyAnySet_Check(o) && PySet_GET_SIZE(o) == 0; }

// Whether the context has recorded nothing yet (a pending replayed set is a record).
bool RecordsNothing(deducectx::CInferContext* c) {
  return c->_fPendingScopesSeen == Py_None && c->_fPendingResolvedImports == Py_None &&
         EmptySet(c->fScopesSeen) && EmptySet(c->fResolvedImports) &&
         (c->fNeedsScan == Py_None || EmptySet(c->fNeedsScan)) &&
         c->_fMergedScopesSeen == Py_None && c->_fMergedResolvedImports == Py_None;
}

// The single-part lookup through the memo when it applies.
PyObject* MemoizedSinglePartName(Impl* self, PyObject* fully_scoped, LookupNameArgs& args) {
  auto* c = AsContext(args.ctx);
  if (!c) return nullptr;
  deducectx::CContextAwareCache* memo = LookupMemo(self, c, args);
  if (!memo) return Methods(self)->_LookupSinglePartName(self, fully_scoped, &args);
  const int switched =
      AnsweredBySwitch(self, reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped)->name);
  if (switched < 0) return nullptr;
  const int late = switched ? 0 : c->vtab->OutOfTime(c);
  if (late < 0) return nullptr;
  if (switched || late) return Methods(self)->_LookupSinglePartName(self, fully_scoped, &args);
  Ref keep_memo = Ref::borrow(Obj(memo));
  Ref hit(CacheMethods(memo)->FindCachedResult(memo, fully_scoped, c, nullptr));
  if (!hit) return nullptr;
  if (hit.get() != Py_None) return extkit::ListOf(hit.get());
  const bool fresh = RecordsNothing(c);
  const Py_ssize_t resolves = self->_fResolveCount;
  const Py_ssize_t unsettled = gLookup.unsettled_reads;
  Ref found(Methods(self)->_LookupSinglePartName(self, fully_scoped, &args));
  if (!found) return nullptr;
  if (fresh && !c->fIncomplete && self->_fResolveCount == resolves &&
      gLookup.unsettled_reads == unsettled && PyList_CheckExact(found.get()) &&
      (c->fNeedsScan == Py_None || EmptySet(c->fNeedsScan))) {
    Ref kept(PySequence_Tuple(found.get()));
    if (!kept || CacheMethods(memo)->StoreCachedResult(memo, fully_scoped, kept.get(), c,
                                                        nullptr) < 0) {
      return nullptr;
    }
  }
  return found.release();
}

}  // namespace

PyObject* Impl_LookupName(CDeduceEngine* engine, PyObject* fully_scoped,
                          const LookupNameArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  Ref builtin(MemoLoc(self, false));
  if (!builtin) return nullptr;
  if (builtin.get() == Py_None) {
    if (PySys_WriteStdout("LookupName() called when builtins loc is None\n"), PyErr_Occurred()) {
      return nullptr;
    }
    return NotFoundList();
  }
  if (fully_scoped == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return nullptr;
  }
  Ref ctx(ContextOrNew(self, extkit::OptGiven(opt, 0) ? opt->ctx : Py_None));
  if (!ctx) return nullptr;
  LookupNameArgs args;
  args.n = 4;
  args.ctx = ctx.get();
  args.non_none_only = extkit::OptGiven(opt, 1) ? opt->non_none_only : 0;
  args.check_for_dummy_variable = extkit::OptGiven(opt, 2) ? opt->check_for_dummy_variable : 1;
  args.pyi_file_only = extkit::OptGiven(opt, 3) ? opt->pyi_file_only : 0;
  PyObject* name = reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped)->name;
  if (name == Py_None) {
    if (!extkit::DebugCheck(false)) return nullptr;
    Ref shown(PyObject_Repr(fully_scoped));
    if (!shown) return nullptr;
    PySys_FormatStdout("LookupName() called with invalid arg: fully_scoped=%U\n", shown.get());
    if (PyErr_Occurred()) return nullptr;
    return NotFoundList();
  }
  if (!PyUnicode_Check(name)) {
    extkit::RaiseExpected("str", name);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  Py_ssize_t start;
  if (PyUnicode_IS_ASCII(name)) {
    // Most names are plain ASCII identifiers: with no dot past the leading one there is
    // nothing for the search outside brackets and literals to find.
    const Py_UCS1* text = PyUnicode_1BYTE_DATA(name);
    start = n > 0 && text[0] == '.' ? 1 : 0;
    if (!std::memchr(text + start, '.', static_cast<size_t>(n - start))) {
      return MemoizedSinglePartName(self, fully_scoped, args);
    }
  } else {
    start = n > 0 && PyUnicode_READ_CHAR(name, 0) == '.' ? 1 : 0;
  }
  symrec::NonNestedFindArgs find;
  find.n = 3;
  find.start = start;
  find.end = n;
  find.last = 1;
  const Py_ssize_t dot = gSymrecFunctions.NonNestedFind(name, gLookup.dot, &find);
  if (dot < 0 && PyErr_Occurred()) return nullptr;
  if (dot < 0) return MemoizedSinglePartName(self, fully_scoped, args);
  return Methods(self)->_LookupMultiPartName(self, fully_scoped, dot, &args);
}

// A dotted name: its prefix resolved, the last part looked up as an attribute of each
// value the prefix can have.
PyObject* Impl_LookupMultiPartName(Impl* self, PyObject* term, Py_ssize_t last_dot_pos,
                                   const LookupNameArgs* opt) {
  if (!extkit::DebugCheck(last_dot_pos > 0)) return nullptr;
  if (term == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return nullptr;
  }
  PyObject* ctx = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  const int non_none_only = extkit::OptGiven(opt, 1) ? opt->non_none_only : 0;
  const int pyi_file_only = extkit::OptGiven(opt, 3) ? opt->pyi_file_only : 0;
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  if (!PyUnicode_Check(fs->name) || fs->scope == Py_None) {
    extkit::RaiseExpected("str", fs->name);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(fs->name);
  if (last_dot_pos > n) {
    PyErr_SetString(PyExc_IndexError, "last_dot_pos is past the end of the name");
    return nullptr;
  }
  Ref prefix(PyUnicode_Substring(fs->name, 0, last_dot_pos));
  if (!prefix) return nullptr;
  Ref attribute(PyUnicode_Substring(fs->name, last_dot_pos, n));
  if (!attribute) return nullptr;
  auto* scope = reinterpret_cast<symrec::CScope*>(fs->scope);
  Ref prefix_term(reinterpret_cast<PyObject*>(scope->vtab->ExprIn(scope, prefix.get(), nullptr)));
  if (!prefix_term) return nullptr;
  CtxArgs resolve_opt;
  resolve_opt.n = 1;
  resolve_opt.ctx = ctx;
  Ref result(Methods(self)->base.ResolveToResult(&self->base, prefix_term.get(), &resolve_opt));
  if (!result) return nullptr;
  Ref resolved(PyObject_GetAttrString(result.get(), "resolved"));
  if (!resolved) return nullptr;
  const Py_ssize_t count = PyObject_Length(resolved.get());
  if (count < 0) return nullptr;
  if (count == 0) return NotFoundOrEmpty(non_none_only);
  ReduceResolvedArgs reduce_opt;
  reduce_opt.n = 3;
  reduce_opt.ctx = ctx;
  Ref reduced(Methods(self)->base.ReduceResolved(&self->base, resolved.get(), &reduce_opt));
  if (!reduced) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(reduced.get()));
  if (!it) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!sharedlayouts::gBound.single_resolved.IsInstance(item.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", item.get());
      return nullptr;
    }
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const char kind = single->kind;
    Ref scope_name;
    if (kind == *v.kClassKind || kind == *v.kDefLineScopeKind || kind == *v.kFunctionKind ||
        kind == *v.kMethodKind || kind == *v.kUnboundMethodKind) {
      scope_name.reset(single->vtab->GetDefinedScopeName(single));
    } else if (kind == *v.kInstanceKind) {
      Ref cls(single->vtab->GetClassNameOfInstance(single));
      if (!cls) return nullptr;
      if (cls.get() == Py_None || PyObject_Length(cls.get()) == 0) continue;
      scope_name.reset(gSymrecFunctions.GetInstanceNameForClass(cls.get()));
    } else if (kind == *v.kModuleKind) {
      scope_name = Ref::borrow(*v.kModuleScopeName);
    } else if (kind == *v.kTypedLiteralKind) {
      symrec::_CPackedOps* ops = *v.packedops;
      Ref unpacked(ops->vtab->UnpackTypedLiteral(ops, single->ibytes, nullptr));
      if (!unpacked) return nullptr;
      Ref first(PySequence_GetItem(unpacked.get(), 0));
      if (!first) return nullptr;
      if (first.get() == Py_None || PyObject_Length(first.get()) == 0) continue;
      scope_name.reset(textkit::gShared.AsStr(first.get(), nullptr));
    } else {
      continue;
    }
    if (!scope_name) return nullptr;
    // The prefix resolves through every file of its module; a stub-only lookup reads
    // the attribute in the module's stub, and not at all in a module without one.
    Ref loc = Ref::borrow(single->loc);
    if (pyi_file_only) {
      if (self->base._fLocCache == Py_None) {
        extkit::RaiseNoneAttribute("IsPyiLocation");
        return nullptr;
      }
      loc.reset(placememo::StubLocationFor(LocCache(self), single->loc));
      if (!loc) return nullptr;
      if (loc.get() == Py_None) continue;
    }
    Ref part(FullyScoped(loc.get(), scope_name.get(), attribute.get()));
    if (!part) return nullptr;
    Ref found(Methods(self)->_LookupSinglePartName(self, part.get(), opt));
    if (!found) return nullptr;
    if (PyList_Extend(out.get(), found.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// Whether `scope` is a def's body: from its own record when that knows its kind, else
// from the parent's def entries naming exactly this scope.
int Impl_GetIsDef(Impl* self, PyObject* scope_obj, PyObject* ctx_arg) {
  Ref name(PyObject_GetAttrString(scope_obj, "name"));
  if (!name) return -2;
  const Py_ssize_t len = PyObject_Length(name.get());
  if (len < 0) return -2;
  if (len == 0) return 0;
  Ref ctx(ContextOrNew(self, ctx_arg));
  if (!ctx) return -2;
  GetScopeRecArgs own_opt;
  own_opt.n = 2;
  own_opt.ctx = ctx.get();
  own_opt.primary_only = 1;
  Ref rec(Methods(self)->base.GetScopeRec(&self->base, scope_obj, &own_opt));
  if (!rec) return -2;
  if (rec.get() == Py_None) return 0;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const signed char kind = reinterpret_cast<scoperec::CScopeRec*>(rec.get())->scope_kind;
  if (kind != 0) {
    return kind == *v.kFunctionKind || kind == *v.kMethodKind || kind == *v.kUnboundMethodKind;
  }
  Ref parent(PyObject_CallMethod(scope_obj, "Parent", nullptr));
  if (!parent) return -2;
  Ref leaf(gSymrecFunctions.LeafScopeName(name.get()));
  if (!leaf) return -2;
  GetScopeRecArgs parent_opt;
  parent_opt.n = 2;
  parent_opt.ctx = ctx.get();
  Ref parent_rec(Methods(self)->base.GetScopeRec(&self->base, parent.get(), &parent_opt));
  if (!parent_rec) return -2;
  if (parent_rec.get() == Py_None) return 0;
  Ref split(gSymrecFunctions.SplitScopeNameFromSuffixes(leaf.get()));
  if (!split) return -2;
  PyObject* equivs = reinterpret_cast<scoperec::CScopeRec*>(parent_rec.get())->type_equivs;
  if (equivs == Py_None) return 0;
  PyObject* entry = PyDict_GetItemWithError(equivs, PyTuple_GET_ITEM(split.get(), 0));
  if (!entry) return PyErr_Occurred() ? -2 : 0;
  Ref held = Ref::borrow(entry);
  SingleResolvedIterArgs iter_opt;
  iter_opt.n = 2;
  iter_opt.kind_filter = DefInfoOnlyFilter();
  iter_opt.ctx = ctx.get();
  Ref iter_obj(Methods(self)->base.SingleResolvedIter(&self->base, entry, parent.get(), &iter_opt));
  if (!iter_obj) return -2;
  bool found = false;
  const int walked = ForEachSingle(
      iter_obj.get(),
      [&](PyObject* single) -> int {
        auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
        const int is_def = s->vtab->IsDef(s);
        if (is_def < 0) return -1;
        if (!is_def) return 0;
        Ref unpacked(extkit::Obj(gSymrecFunctions.UnpackDefInfoStr(s->ibytes, nullptr)));
        if (!unpacked) return -1;
        if (unpacked.get() == Py_None) return 0;
        const int same = PyObject_RichCompareBool(
            reinterpret_cast<symrec::CDefInfo*>(unpacked.get())->scope_name, name.get(), Py_EQ);
        if (same < 0) return -1;
        found = same;
        return 0;
      },
      &found);
  if (walked < 0) return -2;
  return found;
}

PyObject* Impl_IsDefinedInBytes(Impl* self, PyObject* fully_scoped, PyObject* compound_ibytes,
                                PyObject* info, int include_used, int local_only, int pyi_only,
                                int include_names, int include_type_params, PyObject* ctx) {
  const tIsDefinedFlags flags{include_used, local_only, pyi_only, include_names,
                              include_type_params};
  return DefinedIn(self, fully_scoped, compound_ibytes, info, &flags, ctx);
}

PyObject* Impl_SingleResolvedIter(CDeduceEngine* engine, PyObject* compound_ibytes,
                                  PyObject* default_scope, const SingleResolvedIterArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (BindIterators() < 0) return nullptr;
  Ref ctx(ContextOrNew(self, extkit::OptGiven(opt, 1) ? opt->ctx : Py_None));
  if (!ctx) return nullptr;
  Ref ibytes(gLookup.AsUtf8(compound_ibytes, nullptr));
  if (!ibytes) return nullptr;
  deduceiterators::PrefixFilterArgs filter;
  filter.n = 1;
  filter.prefix_filter = extkit::OptGiven(opt, 0) ? opt->kind_filter : Py_None;
  return deduceiterators::gShared.SingleResolvedIter(
      ibytes.get(), reinterpret_cast<symrec::CScope*>(default_scope), Obj(self), ctx.get(),
      &filter);
}

PyObject* Impl_SingleIterFromLookupResults(CDeduceEngine* engine, PyObject* lookup_results,
                                           const SingleIterFromLookupResultsArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (BindIterators() < 0) return nullptr;
  Ref ctx(ContextOrNew(self, extkit::OptGiven(opt, 1) ? opt->ctx : Py_None));
  if (!ctx) return nullptr;
  const int defined_only = extkit::OptGiven(opt, 2) ? opt->defined_only : 1;
  if (defined_only) {
    if (lookup_results == Py_None) {
      extkit::RaiseNotIterable(Py_None);
      return nullptr;
    }
    bool any = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lookup_results); ++i) {
      PyObject* entry = PyList_GET_ITEM(lookup_results, i);
      if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) {
        extkit::RaiseExpected("tuple", entry);
        return nullptr;
      }
      if (PyTuple_GET_ITEM(entry, 0) != Py_None) {
        any = true;
        break;
      }
    }
    if (!any) return deduceiterators::gShared.ClearedSingleResolvedIter();
  }
  Ref filter = Ref::borrow(extkit::OptGiven(opt, 0) ? opt->kind_filter : Py_None);
  PyTypeObject* filter_type = sharedlayouts::gBound.kind_filter.type;
  if (filter.get() != Py_None && !PyObject_TypeCheck(filter.get(), filter_type)) {
    Ref kinds(PySequence_Tuple(filter.get()));
    if (!kinds) return nullptr;
    filter.reset(PyObject_Call(reinterpret_cast<PyObject*>(filter_type), kinds.get(), nullptr));
    if (!filter) return nullptr;
  }
  deduceiterators::PrefixFilterArgs args;
  args.n = 1;
  args.prefix_filter = filter.get();
  return deduceiterators::gShared.SingleResolvedIterForLookupResults(lookup_results, Obj(self),
                                                                    ctx.get(), &args);
}

// A reducer of its own for each call, given hints first, then any.
PyObject* Impl_ReduceResolved(CDeduceEngine* engine, PyObject* resolved,
                              const ReduceResolvedArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  const int keep_any = extkit::OptGiven(opt, 0) ? opt->keep_any : 0;
  const int keep_hints = extkit::OptGiven(opt, 1) ? opt->keep_hints : 0;
  Ref ctx(ContextOrNew(self, extkit::OptGiven(opt, 2) ? opt->ctx : Py_None));
  if (!ctx) return nullptr;
  Ref reducer(gLookup.ResolvedReducer(Obj(self), keep_hints, keep_any));
  if (!reducer) return nullptr;
  if (reducer.get() == Py_None) {
    extkit::RaiseNoneAttribute("ReduceResolved");
    return nullptr;
  }
  auto* r = reinterpret_cast<canonical::CResolvedReducer*>(reducer.get());
  canonical::ReduceResolvedArgs args;
  args.n = 1;
  args.ctx = ctx.get();
  return r->vtab->ReduceResolved(r, resolved, &args);
}

// The primary location of a module name imported from `from_loc`, asked of the
// location cache once per pair; the import is recorded on the context.
PyObject* Impl_GetLocForNameInImportNamespace(CDeduceEngine* engine, PyObject* mod_name,
                                              PyObject* from_loc, const CtxArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(engine);
  PyObject* ctx_obj = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  deducectx::CInferContext* ctx = ctx_obj == Py_None ? nullptr : AsContext(ctx_obj);
  if (ctx_obj != Py_None && !ctx) return nullptr;
  const bool logging = ctx && ctx->fLoggingEnabled;
  auto log = [&](PyObject* text) -> int {
    if (!text) return -1;
    Ref held(text);
    return ctx->vtab->Log(ctx, text, nullptr);
  };
  if (logging && log(PyUnicode_FromFormat("Getting loc for mod name: %S from_loc=%R", mod_name,
                                          from_loc)) < 0) {
    return nullptr;
  }
  Ref key(PyTuple_Pack(2, mod_name, from_loc));
  if (!key) return nullptr;
  PyObject* memo = self->_fPrimaryLocForImportName;
  if (!PyDict_Check(memo)) {
    extkit::RaiseExpected("dict", memo);
    return nullptr;
  }
  PyObject* cached = nullptr;
  if (PyDict_GetItemRef(memo, key.get(), &cached) < 0) return nullptr;
  Ref answer(cached);
  if (cached) {
    if (logging && log(PyUnicode_FromFormat("Returning cached loc: %R", cached)) < 0) {
      return nullptr;
    }
  } else {
    placememo::CPlaceMemo* m = LocCache(self);
    if (Obj(m) == Py_None) {
      extkit::RaiseNoneAttribute("ResolveImportNameToLoc");
      return nullptr;
    }
    answer.reset(placememo::MethodsOf(m)->ResolveImportNameToLoc(m, from_loc, mod_name));
    if (!answer || PyDict_SetItem(memo, key.get(), answer.get()) < 0) return nullptr;
    if (logging && log(PyUnicode_FromFormat("Returning loc: %R", answer.get())) < 0) {
      return nullptr;
    }
  }
  if (from_loc != Py_None && ctx &&
      ctx->vtab->AddResolvedImport(ctx, from_loc, mod_name, answer.get()) < 0) {
    return nullptr;
  }
  return answer.release();
}

int BindLookupServices() {
  if (extkit::ReadDebugChecks() < 0) return -1;
  if (extkit::Import(textkit::kModuleName, textkit::kIntegerForBytes, gLookup.IntegerForBytes) <
      0) {
    return -1;
  }
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module) return -1;
  Ref location(PyImport_ImportModule("zirkbase.location"));
  if (!location) return -1;
  if (gLookup.url_locations.Bind(symrec_module.get(), location.get(), false) < 0) return -1;
  gLookup.IsAsyncInspectLocation =
      PyObject_GetAttrString(location.get(), "IsAsyncInspectLocation");
  if (!gLookup.IsAsyncInspectLocation) return -1;
  gLookup.not_found = Py_BuildValue("(OOy#)", Py_None, Py_None, "", Py_ssize_t{0});
  gLookup.empty_bytes = PyBytes_FromStringAndSize("", 0);
  gLookup.dot = PyUnicode_InternFromString(".");
  if (!gLookup.not_found || !gLookup.empty_bytes || !gLookup.dot) return -1;
  if (extkit::Import(textkit::kModuleName, textkit::kAsUtf8, gLookup.AsUtf8) < 0 ||
      extkit::Import(canonical::kModuleName, canonical::kResolvedReducer,
                     gLookup.ResolvedReducer) < 0) {
    return -1;
  }
  for (int i = 0; i < 10; ++i) {
    gLookup.names[i] = PyUnicode_InternFromString(kLookupNames[i]);
    if (!gLookup.names[i]) return -1;
  }
  gLookup.copy_kwnames = PyTuple_Pack(1, Name(kSpecializedScopeName));
  if (!gLookup.copy_kwnames) return -1;
  if (extkit::Import(symrec::kModuleName, symrec::kIsInstanceScope, gLookup.IsInstanceScope) < 0) {
    return -1;
  }
  // The manager module is the environment's, imported when first needed: it imports
  // the engine itself.
  return 0;
}

}  // namespace deduceengine
