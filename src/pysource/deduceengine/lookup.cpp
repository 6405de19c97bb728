// pysource.deduceengine: records of stored facts.  An info-bytes entry read in a scope
// becomes a resolved record here: its leading prefixes give its location, scope name
// and condition, and its logical-index suffix its logical line.
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceengine {
namespace {

using extkit::Ref;

struct LookupServices {
  textkit::IntegerForBytes_fn* IntegerForBytes = nullptr;
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  PyObject* DecodeUrl = nullptr;               // symrec.DecodeUrl
  PyObject* CreateFromUrl = nullptr;           // zirkbase.location.CreateFromUrl
  PyObject* IsAsyncInspectLocation = nullptr;  // zirkbase.location.IsAsyncInspectLocation
  PyObject* manager = nullptr;                 // the environment's manager module
  PyObject* kCannotScan = nullptr;             // deducectx.kCannotScan
  PyObject* names[8] = {};
} gLookup;

// Names looked up on the environment's objects.
enum : int { kGetAnalysisMgr, kScanPlanner, kTryToScanDictNow, kBuildInstanceScopeNoScanning,
             kAddNeedsScanSetToQueues, kAnaMgr, kPrimaryScanName, kInspectTime };
const char* const kLookupNames[] = {"GetAnalysisMgr", "fScanPlanner", "TryToScanDictNow",
                                    "BuildInstanceScopeNoScanning", "AddNeedsScanSetToQueues",
                                    "fAnaMgr", "fPrimaryScanName", "fInspectTime"};

PyObject* Name(int i) { return gLookup.names[i]; }

const CTurboDeduceEngineImpl_vtab* Methods(Impl* self) {
  return reinterpret_cast<const CTurboDeduceEngineImpl_vtab*>(self->base.base.vtab);
}

deducectx::CInferContext* AsContext(PyObject* ctx) {
  return reinterpret_cast<deducectx::CInferContext*>(ctx);
}

placememo::CPlaceMemo* LocCache(Impl* self) {
  return reinterpret_cast<placememo::CPlaceMemo*>(self->base._fLocCache);
}

// The location cache's builtins or typing location; None without a location cache.
PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }

PyObject* MemoLoc(Impl* self, bool typing) {
  PyObject* memo = self->base._fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttribute(typing ? "GetTypingLoc" : "GetBuiltinLoc");
    return nullptr;
  }
  placememo::CPlaceMemo* m = LocCache(self);
  return typing ? placememo::MethodsOf(m)->GetTypingLoc(m) : placememo::GetBuiltinLoc(m);
}

bool StartsWith(PyObject* bytes, PyObject* prefix, Py_ssize_t at = 0) {
  const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(bytes) >= at + n &&
         memcmp(PyBytes_AS_STRING(bytes) + at, PyBytes_AS_STRING(prefix), n) == 0;
}

// The location a ":u" prefix names: its payload decoded and made a location.
PyObject* LocationForUrl(PyObject* prefix) {
  Ref payload(PyBytes_FromStringAndSize(PyBytes_AS_STRING(prefix) + 2,
                                        PyBytes_GET_SIZE(prefix) - 2));
  if (!payload) return nullptr;
  Ref decoded(PyObject_CallOneArg(gLookup.DecodeUrl, payload.get()));
  if (!decoded) return nullptr;
  Ref text(textkit::gShared.AsStr(decoded.get(), nullptr));
  if (!text) return nullptr;
  return PyObject_CallOneArg(gLookup.CreateFromUrl, text.get());
}

}  // namespace

// One entry read in `scope` as a record.  Prefixes apply in order, a later one
// overriding an earlier; every logical-index suffix is cut (an entry may carry more
// than one), the last giving the index.
PyObject* Impl_SingleResolvedInfoEx(Impl* self, PyObject* ibytes, PyObject* scope_obj,
                                    const SingleResolvedInfoExArgs* opt) {
  if (scope_obj == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return nullptr;
  }
  PyObject* condition_arg = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  const int pop_leading = extkit::OptGiven(opt, 1) ? opt->pop_leading : 1;
  const int keep_index = extkit::OptGiven(opt, 2) ? opt->keep_logical_index : 1;
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (!extkit::DebugCheck(PyBytes_Check(ibytes))) return nullptr;
  Ref loc = Ref::borrow(scope->loc);
  Ref scope_name = Ref::borrow(scope->name);
  Ref condition = Ref::borrow(condition_arg);
  Ref entry = Ref::borrow(ibytes);
  if (pop_leading) {
    Ref popped(gSymrecFunctions.PopLeadingPrefixes(ibytes));
    if (!popped) return nullptr;
    PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
    entry = Ref::borrow(PyTuple_GET_ITEM(popped.get(), 1));
    if (prefixes != Py_None) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(prefixes); ++i) {
        PyObject* p = PyList_GET_ITEM(prefixes, i);
        if (!PyBytes_Check(p)) continue;
        if (StartsWith(p, *v.kSpecificUrlPrefix)) {
          loc.reset(LocationForUrl(p));
          if (!loc) return nullptr;
        } else if (StartsWith(p, *v.kSpecificScopePrefix)) {
          textkit::AsStrArgs from2;
          from2.n = 1;
          from2.start = 2;
          scope_name.reset(textkit::gShared.AsStr(p, &from2));
          if (!scope_name) return nullptr;
        } else if (StartsWith(p, *v.kConditionalPrefix)) {
          condition.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(p) + 2,
                                                    PyBytes_GET_SIZE(p) - 2));
          if (!condition) return nullptr;
        } else if (StartsWith(p, *v.kBuiltinModulePrefix) ||
                   StartsWith(p, *v.kTypingModulePrefix)) {
          loc.reset(MemoLoc(self, StartsWith(p, *v.kTypingModulePrefix)));
          if (!loc) return nullptr;
          scope_name = Ref::borrow(*v.kModuleScopeName);
        }
      }
    }
  }
  if (!PyBytes_Check(entry.get())) {
    extkit::RaiseExpected("bytes", entry.get());
    return nullptr;
  }
  Py_ssize_t logical_i = *v.kUnknownLogicalIndex;
  symrec::_CPackedOps* ops = *v.packedops;
  for (bool last = true;; last = false) {
    const Py_ssize_t at = ops->vtab->FindLogicalIndexSuffixStart(ops, entry.get());
    if (at == -2 && PyErr_Occurred()) return nullptr;
    if (at < 0) break;
    if (last && keep_index) {
      textkit::IntegerForBytesArgs digits;
      digits.n = 1;
      digits.start = at + 3;
      logical_i = gLookup.IntegerForBytes(entry.get(), &digits);
      if (logical_i == -1 && PyErr_Occurred()) return nullptr;
    }
    entry.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(entry.get()), at));
    if (!entry) return nullptr;
  }
  if (loc.get() == Py_None) {
    if ((StartsWith(entry.get(), *v.kTypeHintPrefix) ||
         StartsWith(entry.get(), *v.kInferredTypeHintPrefix)) &&
        StartsWith(entry.get(), *v.kTypingModuleSymbolDot, 2)) {
      loc.reset(MemoLoc(self, true));
      if (!loc) return nullptr;
      const Py_ssize_t cut = PyBytes_GET_SIZE(*v.kTypingModuleSymbolDot);
      Ref kept(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(entry.get()) - cut));
      if (!kept) return nullptr;
      memcpy(PyBytes_AS_STRING(kept.get()), PyBytes_AS_STRING(entry.get()), 2);
      memcpy(PyBytes_AS_STRING(kept.get()) + 2, PyBytes_AS_STRING(entry.get()) + 2 + cut,
             PyBytes_GET_SIZE(entry.get()) - 2 - cut);
      entry = std::move(kept);
      scope_name = Ref::borrow(*v.kModuleScopeName);
    } else if (StartsWith(entry.get(), *v.kTypedLiteralPrefix)) {
      loc.reset(MemoLoc(self, false));
      if (!loc) return nullptr;
      scope_name = Ref::borrow(*v.kModuleScopeName);
    }
  }
  if (condition.get() != Py_None && !PyBytes_Check(condition.get())) {
    extkit::RaiseExpected("bytes", condition.get());
    return nullptr;
  }
  symrec::SingleResolvedInfoArgs args;
  args.n = 1;
  args.logical_i = logical_i;
  return reinterpret_cast<PyObject*>(gSymrecFunctions.SingleResolvedInfo(
      entry.get(), loc.get(), scope_name.get(), condition.get(), &args));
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

// Whether `loc` waits for its first asynchronous inspection.
int AwaitsInspection(PyObject* loc) {
  if (loc == Py_None) return 0;
  Ref is_async(PyObject_CallOneArg(gLookup.IsAsyncInspectLocation, loc));
  if (!is_async) return -1;
  const int a = PyObject_IsTrue(is_async.get());
  if (a <= 0) return a;
  Ref when(PyObject_GetAttr(loc, Name(kInspectTime)));
  if (!when) return -1;
  const double t = PyFloat_AsDouble(when.get());
  if (t == -1.0 && PyErr_Occurred()) return -1;
  return t <= 0.0;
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
  if (!gLookup.manager && !(gLookup.manager = PyImport_ImportModule("pysource.manager"))) {
    return -1;
  }
  Ref get_mgr(PyObject_GetAttr(gLookup.manager, Name(kGetAnalysisMgr)));
  Ref mgr(get_mgr ? PyObject_CallNoArgs(get_mgr.get()) : nullptr);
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
  if (!queued || ctx->fIncomplete) return queued ? 0 : -1;
  Ref ana_mgr(PyObject_GetAttr(planner.get(), Name(kAnaMgr)));
  Ref primary(ana_mgr ? PyObject_GetAttr(ana_mgr.get(), Name(kPrimaryScanName)) : nullptr);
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

// The record of a type alias's pseudo scope, made by its details.
PyObject* Impl_GetTypeAliasScopeRec(Impl* self, PyObject* scope, PyObject* ctx) {
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(self->base._fDetailsStore);
  if (Obj(store) == Py_None) {
    extkit::RaiseNoneAttribute("GetTypeAliasDetails");
    return nullptr;
  }
  const auto* m = reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab);
  Ref details(m->GetTypeAliasDetails(store, scope, ctx));
  if (!details || details.get() == Py_None) return details.release();
  if (!deduceddetails::gShared.type_alias.IsInstance(details.get())) {
    extkit::RaiseExpected("CTypeAliasDetails", details.get());
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CTypeAliasDetails*>(details.get());
  return reinterpret_cast<const deduceddetails::CTypeAliasDetails_vtab*>(d->base.vtab)
      ->GetTypeAliasScopeRec(d, ctx);
}

// The record of a def line's pseudo scope, made by its details.
PyObject* Impl_GetDefLineScopeRec(Impl* self, PyObject* scope, PyObject* ctx, int) {
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(self->base._fDetailsStore);
  if (Obj(store) == Py_None) {
    extkit::RaiseNoneAttribute("GetDefLineDetails");
    return nullptr;
  }
  const auto* m = reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab);
  Ref details(m->GetDefLineDetails(store, scope, ctx));
  if (!details || details.get() == Py_None) return details.release();
  if (!deduceddetails::gShared.def_line.IsInstance(details.get())) {
    extkit::RaiseExpected("CDefLineDetails", details.get());
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CDefLineDetails*>(details.get());
  return reinterpret_cast<const deduceddetails::CDefLineDetails_vtab*>(d->base.base.vtab)
      ->GetDefLineScopeRec(d, ctx);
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
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  const int alias = ops->vtab->IsTypeAliasPseudoName(ops, scope->name);
  if (alias < 0) return nullptr;
  if (alias) return Methods(self)->_GetTypeAliasScopeRec(self, scope_obj, ctx_arg);
  const int def_line = ops->vtab->IsDefLinePseudoName(ops, scope->name);
  if (def_line < 0) return nullptr;
  if (def_line) return Methods(self)->_GetDefLineScopeRec(self, scope_obj, ctx_arg, 0);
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
  auto* look = reinterpret_cast<symrec::CScope*>(lookup.get());
  if (c->vtab->AddScopeToScopesSeen(c, look) < 0) return nullptr;
  const int awaits = AwaitsInspection(look->loc);
  if (awaits < 0) return nullptr;
  if (awaits) Py_RETURN_NONE;
  const int merge_secondary = !primary_only;
  Ref needs(PySet_New(nullptr));
  if (!needs) return nullptr;
  Ref rec(CachedScopeRec(self, lookup.get(), merge_secondary, needs.get()));
  if (!rec) return nullptr;
  if (PySet_GET_SIZE(needs.get()) > 0 &&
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
  Ref copy(PyObject_GetAttrString(rec.get(), "Copy"));
  if (!copy) return nullptr;
  Ref kwargs(Py_BuildValue("{sO}", "specialized_scope_name", scope->name));
  if (!kwargs) return nullptr;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  return PyObject_Call(copy.get(), no_args.get(), kwargs.get());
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
  gLookup.DecodeUrl = PyObject_GetAttrString(symrec_module.get(), "DecodeUrl");
  if (!gLookup.DecodeUrl) return -1;
  gLookup.CreateFromUrl = PyObject_GetAttrString(location.get(), "CreateFromUrl");
  if (!gLookup.CreateFromUrl) return -1;
  gLookup.IsAsyncInspectLocation =
      PyObject_GetAttrString(location.get(), "IsAsyncInspectLocation");
  if (!gLookup.IsAsyncInspectLocation) return -1;
  for (int i = 0; i < 8; ++i) {
    gLookup.names[i] = PyUnicode_InternFromString(kLookupNames[i]);
    if (!gLookup.names[i]) return -1;
  }
  if (extkit::Import(symrec::kModuleName, symrec::kIsInstanceScope, gLookup.IsInstanceScope) < 0) {
    return -1;
  }
  // The manager module is the environment's, imported when first needed: it imports
  // the engine itself.
  return 0;
}

}  // namespace deduceengine
