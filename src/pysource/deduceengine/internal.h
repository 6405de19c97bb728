// What the sources of pysource.deduceengine share.
#pragma once

#include "pysource/deduceengine.h"
#include "pysource/symrec.h"

namespace deduceengine {

extern PyTypeObject gDeduceEngineType;
extern PyTypeObject gSimpleConditionEvaluatorType;
extern PyTypeObject gTurboDeduceEngineImplType;

// The classes of the supports the engine makes, bound at load.
struct SupportTypes {
  PyTypeObject* is_defined = nullptr;
  PyTypeObject* typing = nullptr;
  PyTypeObject* details_store = nullptr;
  PyTypeObject* callable = nullptr;
  PyTypeObject* literal = nullptr;
  PyTypeObject* special_cases = nullptr;
};
extern SupportTypes gSupportTypes;

// The functions of symrec the engine's resolution calls, by their published names.
#define DEDUCEENGINE_SYMREC_FUNCTIONS(X)                                                    \
  X(PrefixWithLocationAndScope) X(BuildLiteralInfo) X(JoinInfoBytes) X(JoinTwoScopeNames)  \
  X(SpecializeScopeName) X(NonNestedSplit) X(CreateSingleResolvedForModule)                 \
  X(GetClassForInstanceName) X(GetInstanceNameForClass) X(LeafScopeName)                    \
  X(ObjectForStringLiteral) X(ParentAndLeafScopeNames) X(ParentScopeName)                   \
  X(PopLeadingPrefixes) X(RemoveAllScopeNameSubscripts) X(SplitScopeNameFromSuffixes)       \
  X(SplitScopeNames) X(SplitTrailers) X(StripSubscriptsFromLeafScopeName)                   \
  X(CreateSingleResolvedForClass) X(CreateSingleResolvedForInstance)                        \
  X(RemoveAllScopeIndicies) X(SplitSubscripts) X(NonNestedFind) X(NonNestedFindBytes)       \
  X(FindEndSubscript) X(_NonInlineNextNonNestedUtf8PtrIndex) X(ScopeNameMatches)            \
  X(AllDotsInSlice) X(IsSingleNameWithSuffixes) X(IsInstanceScope) X(IsTupleLiteral)        \
  X(UnpackDefInfoStr) X(FullyScopedName) X(FullyScopedForScopeName)                         \
  X(FullyScopedNameWithScope) X(NormalizedScope) X(Scope) X(GlobalScope)                    \
  X(SingleResolvedInfo) X(UnpackClassInfo)

struct SymrecFunctions {
#define DEDUCEENGINE_SYMREC_SLOT(name) symrec::name##_fn* name = nullptr;
  DEDUCEENGINE_SYMREC_FUNCTIONS(DEDUCEENGINE_SYMREC_SLOT)
#undef DEDUCEENGINE_SYMREC_SLOT
};
extern SymrecFunctions gSymrecFunctions;

// The record an info-bytes entry read in a scope stands for: the implementation's
// own operation (slot 21) and the interface's (slot 9), which keeps the logical index.
PyObject* Impl_SingleResolvedInfoEx(Impl* self, PyObject* ibytes, PyObject* scope,
                                    const SingleResolvedInfoExArgs* opt);
PyObject* Impl_SingleResolvedInfo(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                  const SingleResolvedInfoArgs* opt);

// The stored facts of a scope, and of the two pseudo scopes through their details.
PyObject* Impl_GetScopeRec(CDeduceEngine* self, PyObject* scope, const GetScopeRecArgs* opt);
PyObject* Impl_GetTypeAliasScopeRec(Impl* self, PyObject* scope, PyObject* ctx);
PyObject* Impl_GetDefLineScopeRec(Impl* self, PyObject* scope, PyObject* ctx, int primary_only);

// The lookups: where a name is defined, the definition tests, the iterators over
// lookup results and the reduction, the import-name memo.
PyObject* Impl_LookupName(CDeduceEngine* self, PyObject* fully_scoped, const LookupNameArgs* opt);
PyObject* Impl_LookupMultiPartName(Impl* self, PyObject* term, Py_ssize_t last_dot_pos,
                                   const LookupNameArgs* opt);
PyObject* Impl_LookupSinglePartName(Impl* self, PyObject* fully_scoped,
                                    const LookupNameArgs* opt);
int Impl_IsSingleNameToLookup(Impl* self, PyObject* name);
PyObject* Impl_LookupInSingleScope(Impl* self, PyObject* fully_scoped, PyObject* info,
                                   PyObject* secondary_find_loc, int look_in_inst,
                                   tIsDefinedFlags* flags, PyObject* ctx);
int Impl_GetIsDef(Impl* self, PyObject* scope, PyObject* ctx);
PyObject* Impl_IsDefinedInBytes(Impl* self, PyObject* fully_scoped, PyObject* compound_ibytes,
                                PyObject* info, int include_used, int local_only, int pyi_only,
                                int include_names, int include_type_params, PyObject* ctx);
PyObject* Impl_SingleResolvedIter(CDeduceEngine* self, PyObject* compound_ibytes,
                                  PyObject* default_scope, const SingleResolvedIterArgs* opt);
PyObject* Impl_SingleIterFromLookupResults(CDeduceEngine* self, PyObject* lookup_results,
                                           const SingleIterFromLookupResultsArgs* opt);
PyObject* Impl_ReduceResolved(CDeduceEngine* self, PyObject* resolved,
                              const ReduceResolvedArgs* opt);
PyObject* Impl_GetLocForNameInImportNamespace(CDeduceEngine* self, PyObject* mod_name,
                                              PyObject* from_loc, const CtxArgs* opt);

// The lookup statistics, when switched on (0, or -1 with an exception set), and the
// switch that answers None and Any without facts.
int RecordLookupIfEnabled(PyObject* name, Py_ssize_t steps, int found, int is_attrib);
bool IncludeNoneAndAny();

// The module's kind filter of def entries (borrowed).
PyObject* DefInfoOnlyFilter();

// Binds what the lookups call beyond the engine's own bindings.
int BindLookupServices();

// Readies and binds the engine interface, the implementation and the condition
// evaluator (their base must be bound first).
int CreateCoreClasses(PyObject* m);

// Binds what the Python forms check their arguments against, once the classes'
// modules are loaded.
int BindArgumentClasses();

// Binds the location cache, facts cache and logger classes and the C-level entries
// the evaluator calls.
int BindEvaluatorServices();

// Attaches the Python methods of the implementation and of the evaluator.
int AddCoreMethods();

}  // namespace deduceengine
