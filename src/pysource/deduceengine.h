// pysource.deduceengine: the inference engine.  Declarations shared with the modules
// that import it: the engine interface, its implementation and the simple condition
// evaluator, each with its C-level method table after CDestroyable's, and what
// importers bind.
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

// The hints one caller reads in def lines within one context (an overload group's
// build reads the same hints in the def line of each overload).  A def line whose def
// declares no type parameters binds nothing, so a hint read in it resolves as in any
// def line of the same enclosing scope and file.  `entries` maps a hint's text to the
// def line it was first read in and the caller's value for it.  The caller owns the
// record and reads with it only in def lines of defs without type parameters; the
// engine's `_ReadAgainInDefLine` and `_KeepDefLineRead` use it.
struct DefLineReads {
  PyObject* ctx;      // borrowed
  PyObject* entries;  // borrowed dict
};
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

// ---------------------------------------------------------------------------
// The engine implementation: the interface's table, then its own operations from
// slot 19 on.  Operations that add to a caller's set, or answer nothing, return 0,
// or -1 with an exception set; tests 1 or 0, -2 with an exception set.

struct CTurboDeduceEngineImpl;
using Impl = CTurboDeduceEngineImpl;

// The five is-defined options, filled by the single-part lookup and passed by
// reference through the lookup within one scope.
struct tIsDefinedFlags {
  int include_used;
  int local_only;
  int pyi_only;
  int include_names;
  int include_type_params;
};

struct SingleResolvedInfoExArgs : extkit::OptArgs {
  PyObject* condition = Py_None;
  int pop_leading = 1;
  int keep_logical_index = 1;
};
// What _SingleResolvedInfo makes its record of: the entry without its leading
// prefixes and logical-index suffixes, the place and scope name it holds in, its
// condition (bytes or None) and its logical index.
struct EntryFields {
  extkit::Ref entry;
  extkit::Ref loc;
  extkit::Ref scope_name;
  extkit::Ref condition;
  Py_ssize_t logical_i = 0;
};
struct ResolveOptionalArgs : extkit::OptArgs { int resolve_optional = 0; };
struct ScopeRecIterArgs : extkit::OptArgs {
  int leaf_only = 0;
  int include_builtins = 1;
  PyObject* ctx = Py_None;
};
struct DefsInvokedArgs : extkit::OptArgs {
  int include_base_object = 0;
  PyObject* ctx = Py_None;
};

struct CTurboDeduceEngineImpl_vtab {
  CDeduceEngine_vtab base;
  PyObject* (*_GetTypeAliasScopeRec)(Impl*, PyObject* scope, PyObject* ctx);
  PyObject* (*_GetDefLineScopeRec)(Impl*, PyObject* scope, PyObject* ctx, int primary_only);
  PyObject* (*_SingleResolvedInfo)(Impl*, PyObject* ibytes, PyObject* scope,
                                   const SingleResolvedInfoExArgs* opt);
  PyObject* (*ResolveInImportNamespace)(Impl*, PyObject* loc, PyObject* dotted_name,
                                        int last_is_attrib, const CtxArgs* opt);
  PyObject* (*_UnwrapTermAndPopPrefixes)(Impl*, PyObject* term);
  PyObject* (*_ResolveImpl)(Impl*, PyObject* fully_scoped, PyObject* ctx);
  PyObject* (*_ResolveInitialPart)(Impl*, PyObject* part, PyObject* ctx);
  PyObject* (*_ResolveGetItem)(Impl*, PyObject* base_result, PyObject* base_term,
                               PyObject* trailer, PyObject* subscript_scope, PyObject* ctx);
  PyObject* (*_ResolveIterItem)(Impl*, PyObject* base_result, PyObject* base_term,
                                PyObject* ctx);
  PyObject* (*_ResolveGetAttr)(Impl*, PyObject* base_result, PyObject* base_term,
                               PyObject* trailer, PyObject* ctx);
  PyObject* (*_ResolveCall)(Impl*, PyObject* base_result, PyObject* base_term, PyObject* trailer,
                            PyObject* ctx);
  int (*_AddResolvedsForSingleCallable)(Impl*, PyObject* resolved, PyObject* call_info,
                                        PyObject* trailer, PyObject* ctx);
  PyObject* (*_TransformContextManagerReturn)(Impl*, PyObject* return_set, PyObject* unpacked,
                                              PyObject* call_info, PyObject* ctx);
  int (*_IsDecoratedWithContextManager)(Impl*, PyObject* unpacked, PyObject* call_info,
                                        PyObject* ctx);
  PyObject* (*_ExtractYieldTypeFromIteratorOrGenerator)(Impl*, PyObject* resolved_set);
  PyObject* (*_ResolvePossibleUnionTypeHint)(Impl*, PyObject* term, int as_type_hint,
                                             PyObject* ctx, const ResolveOptionalArgs* opt);
  PyObject* (*_ResolveKnownTypeVarBinding)(Impl*, PyObject* type_var_term, int type_hint_context,
                                           PyObject* ctx);
  int (*IsStdlibModule)(Impl*, PyObject* loc, PyObject* names);
  PyObject* (*_ResolveUsingLookupName)(Impl*, PyObject* term, PyObject* ctx);
  PyObject* (*_ResolveImplicitTypeAlias)(Impl*, PyObject* single, PyObject* ctx);
  PyObject* (*_AddResolvedsForPlainEquiv)(Impl*, PyObject* resolved, PyObject* single,
                                          int as_attrib, PyObject* ctx);
  int (*_AddResolvedsForExpressionEquiv)(Impl*, PyObject* resolved, PyObject* single,
                                         PyObject* ctx);
  PyObject* (*_ResolveNode)(Impl*, PyObject* node, PyObject* scope, PyObject* ctx);
  int (*_AddResolvedsForOperatorExpressionNode)(Impl*, PyObject* resolved, PyObject* op_node,
                                                PyObject* scope, PyObject* ctx);
  PyObject* (*_FindResolvedForOrTypingUnionExpr)(Impl*, PyObject* op_node, PyObject* scope,
                                                 PyObject* ctx);
  PyObject* (*_FindResolvedForUnaryOperator)(Impl*, PyObject* op_str, PyObject* term_node,
                                             PyObject* scope, PyObject* ctx);
  PyObject* (*_FindResolvedsForSlotResult)(Impl*, PyObject* result, PyObject* trailer,
                                           PyObject* arg_node, PyObject* ctx);
  int (*_AddResolvedsForDefInfoBytes)(Impl*, PyObject* resolved, PyObject* single, int as_attrib,
                                      PyObject* before_scope, PyObject* ctx);
  int (*_AddResolvedsForClassInfoBytes)(Impl*, PyObject* resolved, PyObject* single,
                                        PyObject* ctx);
  int (*_AddResolvedsForTypeHint)(Impl*, PyObject* resolved, PyObject* single, PyObject* ctx);
  PyObject* (*_FindConstructorOfInstance)(Impl*, PyObject* inst_r, PyObject* step_seq,
                                          PyObject* parent_term);
  int (*_AddResolvedsForProperty)(Impl*, PyObject* resolved, PyObject* single, PyObject* ctx);
  int (*IsSingleResolvedProperty)(Impl*, PyObject* single, PyObject* ctx);
  int (*_AddResolvedsForInstanceName)(Impl*, PyObject* resolved, PyObject* fully_scoped,
                                      PyObject* ctx);
  PyObject* (*_LookupMultiPartName)(Impl*, PyObject* term, Py_ssize_t last_dot_pos,
                                    const LookupNameArgs* opt);
  PyObject* (*_LookupSinglePartName)(Impl*, PyObject* fully_scoped, const LookupNameArgs* opt);
  PyObject* (*_BuildInstanceScopeList)(Impl*, PyObject* leaf_scope, PyObject* fallback_leaf_loc,
                                       PyObject* ctx);
  PyObject* (*ScopeRecIter)(Impl*, PyObject* leaf_scope, int for_attrib,
                            const ScopeRecIterArgs* opt);
  int (*_IsSingleNameToLookup)(Impl*, PyObject* name);
  PyObject* (*_CTurboDeduceEngineImpl__LookupInSingleScope)(
      Impl*, PyObject* fully_scoped, PyObject* info, PyObject* secondary_find_loc,
      int look_in_inst, tIsDefinedFlags* is_defined_flags, PyObject* ctx);
  PyObject* (*_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes)(
      Impl*, PyObject* info, PyObject* name, PyObject* inst_equivs, PyObject* match_loc,
      PyObject* secondary_file_loc, PyObject* ctx);
  int (*GetIsDef)(Impl*, PyObject* scope, PyObject* ctx);
  PyObject* (*_IsDefinedInBytes)(Impl*, PyObject* fully_scoped, PyObject* compound_ibytes,
                                 PyObject* info, int include_used, int local_only, int pyi_only,
                                 int include_names, int include_type_params, PyObject* ctx);
  PyObject* (*_GetClassNameOfClassOrInstance)(Impl*, PyObject* single);
  PyObject* (*ResolveHint)(Impl*, PyObject* term, PyObject* ctx);
  PyObject* (*_ResolveHintImpl)(Impl*, PyObject* hint_term, PyObject* ctx);
  PyObject* (*_GetDetailsForSubscriptableHintTerm)(Impl*, PyObject* term, PyObject* ctx);
  int (*_AddResolvedsForNonHintAsHint)(Impl*, PyObject* result, PyObject* non_hint_resolved,
                                       PyObject* hint_term, PyObject* ctx);
  int (*_AddResolvedsForHintTypeVar)(Impl*, PyObject* result, PyObject* single, PyObject* term,
                                     PyObject* ctx);
  PyObject* (*GetDefsInvokedWhenCalled)(Impl*, PyObject* obj_resolved,
                                        const DefsInvokedArgs* opt);
  PyObject* (*_ReadAgainInDefLine)(Impl*, DefLineReads* reads, PyObject* hint_term);
  int (*_KeepDefLineRead)(Impl*, DefLineReads* reads, PyObject* hint_term, PyObject* resolved,
                          PyObject* value);
  // _SingleResolvedInfo in its two steps, for C callers that read only the fields: 0
  // with `out` set, -1 with an exception set; then the record made of them.
  int (*_EntryFields)(Impl*, PyObject* ibytes, PyObject* scope,
                      const SingleResolvedInfoExArgs* opt, EntryFields* out);
  PyObject* (*_SingleOfEntryFields)(Impl*, const EntryFields* fields);
};

// The interface's six members, then the implementation's own fields.  Object fields
// hold None until the constructor fills them; the counters start at 0.
struct CTurboDeduceEngineImpl {
  CDeduceEngine base;
  PyObject* _fAnalysisFactory;
  PyObject* _fInfoCache;  // CInfoCache or None
  PyObject* _fPyEngine;
  PyObject* _fIsDefinedSupport;
  PyObject* _fTypingSupportImpl;
  PyObject* _fLiteralSupport;
  PyObject* _fSpecialCasedTypesSupport;
  PyObject* _fResolvedCache;           // CContextAwareCache
  PyObject* _fInstanceScopeListCache;  // CContextAwareCache
  PyObject* _fImportStarAllCache;      // CContextAwareCache
  PyObject* _fLookupNameCache;         // CContextAwareCache
  PyObject* _fBuiltinLocs;             // set or None
  PyObject* _fPrimaryBuiltinLoc;
  PyObject* _fPrimaryLocForImportName;  // dict
  int _fDbgLogCacheMisses;
  int _fDbgSaveAllTermsResolved;
  PyObject* _fDbgTermsResolved;  // set of CFullyScopedName
  Py_ssize_t _fResolveCount;
  Py_ssize_t _fIncompleteResolveCount;
  Py_ssize_t _fResolveImplCount;
};

inline const CTurboDeduceEngineImpl_vtab* ImplMethods(CTurboDeduceEngineImpl* engine) {
  return reinterpret_cast<const CTurboDeduceEngineImpl_vtab*>(engine->base.base.vtab);
}

using DeduceEngineClass = extkit::ImportedClass<CDeduceEngine, CDeduceEngine_vtab>;
using TurboDeduceEngineImplClass =
    extkit::ImportedClass<CTurboDeduceEngineImpl, CTurboDeduceEngineImpl_vtab>;
using SimpleConditionEvaluatorClass =
    extkit::ImportedClass<CSimpleConditionEvaluator, CSimpleConditionEvaluator_vtab>;

// What an importing module binds from pysource.deduceengine.  One copy per module.
struct Shared {
  DeduceEngineClass engine;
  TurboDeduceEngineImplClass engine_impl;
  SimpleConditionEvaluatorClass evaluator;
};
inline Shared gShared;

inline int ImportShared() {
  if (gShared.engine.Bind(kModuleName, "CDeduceEngine") < 0 ||
      gShared.engine_impl.Bind(kModuleName, "CTurboDeduceEngineImpl") < 0) {
    return -1;
  }
  return gShared.evaluator.Bind(kModuleName, "CSimpleConditionEvaluator");
}

}  // namespace deduceengine
