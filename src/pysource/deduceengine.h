// pysource.deduceengine: the inference engine.  Declarations shared with the modules
// that import it: the engine interface and the simple condition evaluator, each with
// its C-level method table after CDestroyable's, and what importers bind.
#pragma once

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "zirkbase/destroyable.h"

namespace deduceengine {

inline constexpr char kModuleName[] = "pysource.deduceengine";

struct CDeduceEngine;
struct CSimpleConditionEvaluator;

// Optional-argument records: the count given, then the values in declared order.
// Object values are borrowed; None stands for a context not given.
struct NewContextArgs : extkit::OptArgs {
  double end_time = -1.0;
  int dont_scan = 0;
  PyObject* terms_looked_for = nullptr;  // null: the empty tuple
};
struct CtxArgs : extkit::OptArgs { PyObject* ctx = Py_None; };
struct GetScopeRecArgs : extkit::OptArgs {
  PyObject* ctx = Py_None;
  int primary_only = 0;
};
struct SingleResolvedInfoArgs : extkit::OptArgs {
  PyObject* condition = Py_None;
  int pop_leading = 1;
};
struct ReduceResolvedArgs : extkit::OptArgs {
  int keep_any = 0;
  int keep_hints = 0;
  PyObject* ctx = Py_None;
};
struct LookupNameArgs : extkit::OptArgs {
  PyObject* ctx = Py_None;
  int non_none_only = 0;
  int check_for_dummy_variable = 1;
  int pyi_file_only = 0;
};
struct SingleResolvedIterArgs : extkit::OptArgs {
  PyObject* kind_filter = Py_None;
  PyObject* ctx = Py_None;
};
struct SingleIterFromLookupResultsArgs : extkit::OptArgs {
  PyObject* kind_filter = Py_None;
  PyObject* ctx = Py_None;
  int defined_only = 1;
};

// Object results are new references or null with an exception set; IsNameBuiltin
// answers 1 or 0, -2 with an exception set.
struct CDeduceEngine_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*NewContext)(CDeduceEngine* self, const NewContextArgs* opt);
  PyObject* (*ResolveToResult)(CDeduceEngine* self, PyObject* fully_scoped, const CtxArgs* opt);
  PyObject* (*Resolve)(CDeduceEngine* self, PyObject* fully_scoped, const CtxArgs* opt);
  PyObject* (*GetScopeRec)(CDeduceEngine* self, PyObject* scope, const GetScopeRecArgs* opt);
  PyObject* (*GetLocForNameInImportNamespace)(CDeduceEngine* self, PyObject* mod_name,
                                              PyObject* from_loc, const CtxArgs* opt);
  PyObject* (*_GetInstanceScopeList)(CDeduceEngine* self, PyObject* leaf_scope,
                                     PyObject* fallback_leaf_loc, PyObject* ctx);
  PyObject* (*_SingleResolvedInfo)(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                   const SingleResolvedInfoArgs* opt);
  PyObject* (*_PopPrefixesFromWithinTypeHint)(CDeduceEngine* self, PyObject* single,
                                              PyObject* ctx);
  PyObject* (*ReduceResolved)(CDeduceEngine* self, PyObject* resolved,
                              const ReduceResolvedArgs* opt);
  PyObject* (*_TypeHintForResolved)(CDeduceEngine* self, PyObject* resolved, PyObject* scope,
                                    PyObject* ctx);
  PyObject* (*_ReplaceTypingConstructs)(CDeduceEngine* self, PyObject* resolved,
                                        PyObject* expanding_aliases, PyObject* ctx);
  PyObject* (*_EnsureTypingReplaced)(CDeduceEngine* self, PyObject* term, PyObject* result,
                                     PyObject* ctx);
  PyObject* (*LookupName)(CDeduceEngine* self, PyObject* fully_scoped, const LookupNameArgs* opt);
  PyObject* (*SingleResolvedIter)(CDeduceEngine* self, PyObject* compound_ibytes,
                                  PyObject* default_scope, const SingleResolvedIterArgs* opt);
  PyObject* (*SingleIterFromLookupResults)(CDeduceEngine* self, PyObject* lookup_results,
                                           const SingleIterFromLookupResultsArgs* opt);
  int (*IsNameBuiltin)(CDeduceEngine* self, PyObject* term, PyObject* ctx);
};

// The six members hold None from creation until the implementation fills them.
// `_fCallableSupport` is untyped until the call-support class exists.
struct CDeduceEngine {
  destroyable::CDestroyable base;
  PyObject* _fLocCache;                  // CPlaceMemo
  PyObject* _fSimpleConditionEvaluator;  // CSimpleConditionEvaluator
  PyObject* _fTypingGenericSupport;      // CTypingGenericSupport
  PyObject* _fCallableSupport;
  PyObject* _fDetailsStore;  // CDetailsStore
  PyObject* fLog;            // CLogger
};

// EvaluateSimpleCondition and _EvaluateSimpleConditionImpl answer 1 or 0, -2 with an
// exception set; _EvalHasattr a new reference (True, False or None) or null.
struct CSimpleConditionEvaluator_vtab {
  destroyable::CDestroyable_vtab base;
  int (*_destroy_impl)(CSimpleConditionEvaluator* self);
  int (*EvaluateSimpleCondition)(CSimpleConditionEvaluator* self, PyObject* scope,
                                 PyObject* condition, PyObject* ctx);
  int (*_EvaluateSimpleConditionImpl)(CSimpleConditionEvaluator* self, PyObject* scope,
                                      PyObject* condition, PyObject* ctx);
  PyObject* (*_EvalHasattr)(CSimpleConditionEvaluator* self, PyObject* hasattr_toks,
                            PyObject* scope, PyObject* ctx);
};

struct CSimpleConditionEvaluator {
  destroyable::CDestroyable base;
  PyObject* _fEngine;           // CDeduceEngine or None
  PyObject* _fEvaluationCache;  // CContextAwareCache or None
};

using DeduceEngineClass = extkit::ImportedClass<CDeduceEngine, CDeduceEngine_vtab>;
using SimpleConditionEvaluatorClass =
    extkit::ImportedClass<CSimpleConditionEvaluator, CSimpleConditionEvaluator_vtab>;

// What an importing module binds from pysource.deduceengine.  One copy per module.
struct Shared {
  DeduceEngineClass engine;
  SimpleConditionEvaluatorClass evaluator;
};
inline Shared gShared;

inline int ImportShared() {
  if (gShared.engine.Bind(kModuleName, "CDeduceEngine") < 0) return -1;
  return gShared.evaluator.Bind(kModuleName, "CSimpleConditionEvaluator");
}

}  // namespace deduceengine
