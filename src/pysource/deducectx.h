// pysource.deducectx: the context of one inference (deadline, terms looked for,
// dependencies, incomplete reasons, log and resolution steps), the context-aware
// cache and the resolve result.  Declarations shared with the modules that import
// them: the class layouts with their C-level method tables, the export table, and
// the inline isolation test that every importer compiles in.
#pragma once

#include <utility>

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "pysource/symrec.h"
#include "zirkbase/destroyable.h"

namespace deducectx {

inline constexpr char kModuleName[] = "pysource.deducectx";

struct CInferContext;
struct CContextAwareCache;
struct CResolveResult;

// ---------------------------------------------------------------------------
// Optional-argument records: the count given, then the values in declared order.
// Object values are borrowed.

// `fTermsLookedFor` null stands for the empty tuple; `max_terms_to_look_for` is the
// default term limit.
// The options of a context's initialisation, all of which a C caller gives (n set to
// kInitOptions), Python callers some.
struct InitArgs : extkit::OptArgs {
  double end_time = -1.0;
  PyObject* fTermsLookedFor = nullptr;
  PyObject* parent_ctx = Py_None;
  PyObject* logger = Py_None;
  int ignore_cache = 0;
  int dont_scan = 0;
  int max_terms_to_look_for = 16;
  int isolated = 0;
  PyObject* whole_expr = Py_None;
};
constexpr int kInitOptions = 9;
struct SubContextArgs : extkit::OptArgs { int isolated = 0; };
struct MarkAsIncompleteArgs : extkit::OptArgs { int stop_at_isolated = 1; };
struct EndIsolatingArgs : extkit::OptArgs { int propagate_incomplete_up = 1; };
// `sub_steps` null stands for the empty tuple.
struct AddResolutionStepArgs : extkit::OptArgs { PyObject* sub_steps = nullptr; };
// `args` null stands for the empty tuple.
struct LogArgs : extkit::OptArgs { PyObject* args = nullptr; };
struct FindCachedResultArgs : extkit::OptArgs { PyObject* dflt = Py_None; };
struct StoreCachedResultArgs : extkit::OptArgs { int ignore_scopes_seen = 0; };

// ---------------------------------------------------------------------------
// The inference context.  Operations without a result return 0, or -1 with an
// exception set; truth results 1 or 0, -2 with an exception set; objects a new
// reference or null; _PrintCtxStack the depth, or -1 with an exception set.

struct CInferContext_vtab {
  int (*_Init)(CInferContext* self, const InitArgs* opt);
  int (*Done)(CInferContext* self);
  CInferContext* (*SubContext)(CInferContext* self, const SubContextArgs* opt);
  int (*SetWholeExpr)(CInferContext* self, PyObject* whole_expr, int add_to_terms_looked_for);
  int (*IsolatedIgnoringTermLookedFor)(CInferContext* self, PyObject* term);
  // The class-private isolation test, under its mangled name.
  int (*_CInferContext__Isolated)(CInferContext* self, PyObject* reason);
  int (*MarkIncompleteForRecursiveInference)(CInferContext* self, PyObject* term);
  int (*MarkIncompleteForTooManyTerms)(CInferContext* self);
  int (*MarkIncompleteForUnresolvedBaseClass)(CInferContext* self);
  int (*ClearIncomplete)(CInferContext* self);
  int (*StartIsolating)(CInferContext* self, PyObject* reason);
  int (*EndIsolating)(CInferContext* self, PyObject* reason, const EndIsolatingArgs* opt);
  PyObject* (*_FindTopExpr)(CInferContext* self, int isolated_only);
  int (*OutOfTime)(CInferContext* self);
  Py_ssize_t (*_PrintCtxStack)(CInferContext* self);
  int (*_Abandon)(CInferContext* self);
  int (*MarkAsIncomplete)(CInferContext* self, PyObject* reason, const MarkAsIncompleteArgs* opt);
  int (*AddScopeToScopesSeen)(CInferContext* self, symrec::CScope* scope);
  int (*UpdateScopesSeen)(CInferContext* self, PyObject* scopes_seen);
  int (*AddResolvedImport)(CInferContext* self, PyObject* from_loc, PyObject* name,
                           PyObject* target_loc);
  int (*UpdateResolvedImports)(CInferContext* self, PyObject* resolved_imports);
  int (*AddToNeedsScan)(CInferContext* self, PyObject* to_add_set);
  int (*AddResolutionStep)(CInferContext* self, PyObject* fully_scoped, PyObject* resolved,
                           const AddResolutionStepArgs* opt);
  int (*IncreaseLogIndent)(CInferContext* self);
  int (*DecreaseLogIndent)(CInferContext* self);
  int (*BeginSubStep)(CInferContext* self, PyObject* fully_scoped_part);
  int (*EndSubStep)(CInferContext* self, PyObject* resolved);
  int (*Log)(CInferContext* self, PyObject* text, const LogArgs* opt);
  PyObject* (*GetResolutionStepList)(CInferContext* self);
  PyObject* (*GetLastResolutionStep)(CInferContext* self);
  PyObject* (*GetCurrentPartStepList)(CInferContext* self);
  int (*_DbgDisableTimeChecks)(CInferContext* self);
};

// Importers read and write the fields directly.  Object fields are never null: None
// stands for no value.  The set fields hold exactly a set, the list fields exactly
// a list, `_fIsolatedFromReasons` exactly a dict (or None).
struct CInferContext {
  PyObject_HEAD
  const CInferContext_vtab* vtab;
  int fIncomplete;
  double end_time;
  PyObject* fScopesSeen;       // set of CScope
  PyObject* fResolvedImports;  // set of (from_loc, name, target_loc)
  PyObject* fTermsLookedFor;   // set of CFullyScopedName
  int fMaxTermsToLookFor;
  int abandoned;
  PyObject* fParentCtx;  // CInferContext or None
  PyObject* fScopeStack;  // list, the callers'
  PyObject* fWholeExpr;   // CFullyScopedName or None
  PyObject* fReasonIncomplete;
  int fIgnoreCache;
  int fDontScan;
  PyObject* fNeedsScan;  // set of (CScope, scan name) or None
  PyObject* fLog;        // CLogger or None
  int fLoggingEnabled;
  PyObject* fLoggingPrefix;
  PyObject* _fCurrentSubTerm;
  PyObject* _fCurrentSubTermStepList;
  PyObject* _fResolutionStepList;
  double _fStartTime;
  Py_ssize_t _fIsolatedCount;
  PyObject* _fIsolatedFromReasons;  // dict reason -> count, or None
  // The frozen sets merged into the record: None, the first one itself while it is
  // the only one (read from Python as the set of it), else the set of them.
  PyObject* _fMergedScopesSeen;
  PyObject* _fMergedResolvedImports;
  // A frozen set replayed into the record while it was empty and held by the context
  // alone, not merged in yet (or None): a context released unread then drops a
  // reference instead of filling a set and emptying it again.  Every write to the
  // record merges it first, so the record's elements come in the same order as when
  // merged at once.  Readers outside this module take the records through ScopesSeen
  // and ResolvedImports.
  PyObject* _fPendingScopesSeen;
  PyObject* _fPendingResolvedImports;
};

// Merges the frozen set pending for `record` into it: 0, or -1 with an exception (the
// pending set kept).
inline int MergePending(PyObject*& record, PyObject*& pending) {
  if (pending == Py_None) return 0;
  PyObject* items = std::exchange(pending, Py_NewRef(Py_None));
  extkit::Ref merged(PyNumber_InPlaceOr(record, items));
  if (!merged) {
    extkit::Ref(std::exchange(pending, items));
    return -1;
  }
  Py_DECREF(items);
  return 0;
}

// The complete record of scopes seen of `ctx` (borrowed), or null with an exception.
inline PyObject* ScopesSeen(CInferContext* ctx) {
  return MergePending(ctx->fScopesSeen, ctx->_fPendingScopesSeen) < 0 ? nullptr
                                                                      : ctx->fScopesSeen;
}

// The complete record of resolved imports of `ctx` (borrowed), or null with an
// exception.
inline PyObject* ResolvedImports(CInferContext* ctx) {
  return MergePending(ctx->fResolvedImports, ctx->_fPendingResolvedImports) < 0
             ? nullptr
             : ctx->fResolvedImports;
}

// Completes both records of `ctx`: 0, or -1 with an exception.
inline int CompleteRecords(CInferContext* ctx) {
  return ScopesSeen(ctx) && ResolvedImports(ctx) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The context-aware cache: CDestroyable's table first.

struct CContextAwareCache_vtab {
  destroyable::CDestroyable_vtab base;
  int (*_destroy_impl)(CContextAwareCache* self);
  int (*Clear)(CContextAwareCache* self);
  PyObject* (*_InternImports)(CContextAwareCache* self, PyObject* imports);
  PyObject* (*FindCachedResult)(CContextAwareCache* self, PyObject* key, CInferContext* parent_ctx,
                                const FindCachedResultArgs* opt);
  int (*_DontStoreIncomplete)(CContextAwareCache* self, CInferContext* sub_ctx);
  int (*StoreCachedResult)(CContextAwareCache* self, PyObject* key, PyObject* result,
                           CInferContext* sub_ctx, const StoreCachedResultArgs* opt);
  int (*UpdateCachedResult)(CContextAwareCache* self, PyObject* key, PyObject* result,
                            CInferContext* sub_ctx);
};

struct CContextAwareCache {
  destroyable::CDestroyable base;
  PyObject* _fScopeDependentCache;  // CScopeDependantCache or None
  PyObject* _fInternedImports;      // dict frozenset -> the same frozenset, or None
};

// ---------------------------------------------------------------------------
// The resolve result.

struct CResolveResult_vtab {
  int (*_InitFields)(CResolveResult* self, PyObject* resolved, PyObject* typing_replaced);
};

struct CResolveResult {
  PyObject_HEAD
  const CResolveResult_vtab* vtab;
  PyObject* resolved;         // frozenset of CSingleResolvedInfo, or None
  PyObject* typing_replaced;  // frozenset or None
};

// ---------------------------------------------------------------------------
// The export table, in published order.

EXTKIT_VARIABLE(_gUnusedInferContextImpl, PyObject*);
EXTKIT_VARIABLE(kLogIndent, PyObject*);
EXTKIT_VARIABLE(kMaxTriplesToLookFor, Py_ssize_t);
EXTKIT_VARIABLE(kMaxInferenceTime, double);
EXTKIT_FUNCTION(ResolveResult, CResolveResult*, (PyObject*, PyObject*));

using InferContextClass = extkit::ImportedClass<CInferContext, CInferContext_vtab>;
using ContextAwareCacheClass = extkit::ImportedClass<CContextAwareCache, CContextAwareCache_vtab>;
using ResolveResultClass = extkit::ImportedClass<CResolveResult, CResolveResult_vtab>;

// What an importing module binds from pysource.deducectx (deducectx itself points
// these at its own definitions).  One copy per module.  The variables are the
// module's storage: while deducectx is still starting the two objects hold None and
// the two numbers 0.
struct Shared {
  InferContextClass ctx;
  ContextAwareCacheClass cache;
  ResolveResultClass result;
  PyObject** _gUnusedInferContextImpl = nullptr;
  PyObject** kLogIndent = nullptr;
  Py_ssize_t* kMaxTriplesToLookFor = nullptr;
  double* kMaxInferenceTime = nullptr;
  ResolveResult_fn* ResolveResult = nullptr;
};
inline Shared gShared;

// Binds gShared in an importing module: the types, then the variables, then the
// function.
inline int ImportShared() {
  using extkit::Import;
  Shared& s = gShared;
  if (s.ctx.Bind(kModuleName, "CInferContext") < 0 ||
      s.cache.Bind(kModuleName, "CContextAwareCache") < 0 ||
      s.result.Bind(kModuleName, "CResolveResult") < 0 ||
      Import(kModuleName, k_gUnusedInferContextImpl, s._gUnusedInferContextImpl) < 0 ||
      Import(kModuleName, kkLogIndent, s.kLogIndent) < 0 ||
      Import(kModuleName, kkMaxTriplesToLookFor, s.kMaxTriplesToLookFor) < 0 ||
      Import(kModuleName, kkMaxInferenceTime, s.kMaxInferenceTime) < 0) {
    return -1;
  }
  return Import(kModuleName, kResolveResult, s.ResolveResult);
}

// A new CContextAwareCache of the name and size given: a new reference or null.
inline PyObject* NewContextAwareCache(const char* name, long size) {
  extkit::Ref n(PyUnicode_FromString(name));
  if (!n) return nullptr;
  extkit::Ref z(PyLong_FromLong(size));
  if (!z) return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(gShared.cache.type), n.get(),
                                      z.get(), nullptr);
}

// The last context of the free list `list` (a list, not empty), its reference moved to
// the caller.  The list keeps its room: the next release appends to it again, and a
// list that shrank at every take would be reallocated at every release.  The list is
// reachable from Python: an item that is no context of `type` is dropped from it with
// a TypeError (null).
inline PyObject* TakeLastUnused(PyObject* list, PyTypeObject* type) {
  const Py_ssize_t last = PyList_GET_SIZE(list) - 1;
  PyObject* ctx = PyList_GET_ITEM(list, last);
  PyList_SET_ITEM(list, last, nullptr);
  Py_SET_SIZE(list, last);
  if (!PyObject_TypeCheck(ctx, type)) {
    PyErr_Format(PyExc_TypeError, "unused inference contexts hold a %.200s, not a context",
                 Py_TYPE(ctx)->tp_name);
    Py_DECREF(ctx);
    return nullptr;
  }
  return ctx;
}

// The way out of an operation run in the sub-context `sub`: `sub` released, then
// `result` (a new reference), or null when the release fails; with `result` null the
// operation's exception stays, whatever the release does.
inline PyObject* ReleasedWith(CInferContext* sub, PyObject* result) {
  if (!result) {
    PyObject* raised = PyErr_GetRaisedException();
    if (sub->vtab->Done(sub) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return nullptr;
  }
  extkit::Ref kept(result);
  return sub->vtab->Done(sub) < 0 ? nullptr : kept.release();
}

// ---------------------------------------------------------------------------
// The inline isolation test, compiled into every module that includes this header;
// the method table holds deducectx's own copy.  Whether `self` is isolated from
// `reason` (None: from any reason): 1 or 0, -2 with an exception (a reason that
// cannot be hashed).
inline int CInferContext__Isolated(CInferContext* self, PyObject* reason) {
  if (self->_fIsolatedCount == 0) return 0;
  if (self->_fIsolatedFromReasons == Py_None || reason == Py_None) return 1;
  const int found = PyDict_Contains(self->_fIsolatedFromReasons, reason);
  return found < 0 ? -2 : found;
}

}  // namespace deducectx
