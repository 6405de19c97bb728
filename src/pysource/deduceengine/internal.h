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
