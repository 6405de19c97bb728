// What the sources of pysource.deduceengine share.
#pragma once

#include <cstring>
#include <functional>

#include "pysource/constvalues.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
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
int Impl_EntryFields(Impl* self, PyObject* ibytes, PyObject* scope,
                     const SingleResolvedInfoExArgs* opt, EntryFields* out);
PyObject* Impl_SingleOfEntryFields(Impl* self, const EntryFields* fields);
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
bool LookupStatsEnabled();
bool IncludeNoneAndAny();

// The bound of the engine's memo of single-part name lookups: above the names a
// module reads in one pass over a large library, so that a repeated pass finds them.
inline constexpr long kLookupNameCacheSize = 100000;

// The module's kind filters (borrowed): def entries; class and def entries; type
// hints; the kinds a first name is resolved from.
PyObject* DefInfoOnlyFilter();
PyObject* ClassOrDefInfoOnlyFilter();
PyObject* TypeHintOnlyFilter();
PyObject* ResolveInfoBytesFilter();

// The module's one shared empty result (borrowed); callers never change it.  A new
// result holding the records of the set `records`, its typing replacement None.
PyObject* EmptyResolveResult();
PyObject* ResultOf(PyObject* records);
// Adds every record of `result`'s set to the set `resolved` (-1 for a null result).
int AddAllOf(PyObject* resolved, PyObject* result);

// The node tree of an expression text, or None when it does not parse.
PyObject* ParseTextToNodeImpl(PyObject* text);

// The record of an instance of the class `class_name` defines at `loc` (new reference).
inline PyObject* InstanceRecord(PyObject* loc, PyObject* class_name) {
  symrec::CreateSingleResolvedForInstanceArgs opt;
  opt.n = 1;
  opt.arg1 = class_name;
  return gSymrecFunctions.CreateSingleResolvedForInstance(loc, &opt);
}

// What the sources share of the engine: its own method table, a context argument as
// its layout, the location cache and its builtins or typing location (None without
// a location cache), a context when none is given (a new reference), a fully scoped
// name, and text tests.
const CTurboDeduceEngineImpl_vtab* Methods(Impl* self);
deducectx::CInferContext* AsContext(PyObject* ctx);
placememo::CPlaceMemo* LocCache(Impl* self);
PyObject* MemoLoc(Impl* self, bool typing);
PyObject* ContextOrNew(Impl* self, PyObject* ctx);
PyObject* FullyScoped(PyObject* loc, PyObject* scope_name, PyObject* name);
// Inline, so that the length of a literal is known where it is compared.
inline bool StartsWithText(PyObject* text, const char* prefix) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(strlen(prefix));
  if (PyUnicode_GET_LENGTH(text) < n) return false;
  // Names are one byte a character nearly always, and the prefixes ASCII: compared in
  // place.
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
    return memcmp(PyUnicode_1BYTE_DATA(text), prefix, static_cast<size_t>(n)) == 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_READ_CHAR(text, i) != static_cast<Py_UCS4>(prefix[i])) return false;
  }
  return true;
}

inline bool EqualsText(PyObject* text, const char* s) {
  // Most names differ in length from the few texts they are tested against.
  return PyUnicode_Check(text) &&
         PyUnicode_GET_LENGTH(text) == static_cast<Py_ssize_t>(strlen(s)) &&
         PyUnicode_CompareWithASCIIString(text, s) == 0;
}

// The engine's context-aware caches as their layout (an error naming `attr` for
// anything else), and their method table.
deducectx::CContextAwareCache* AsCache(PyObject* o, const char* attr);
const deducectx::CContextAwareCache_vtab* CacheMethods(deducectx::CContextAwareCache* c);

// Logs `format` with the arguments through the context, when its logging is on (the
// arguments are made into a tuple only then).
template <class... A>
int LogFormat(deducectx::CInferContext* ctx, const char* format, A... args) {
  if (!ctx->fLoggingEnabled) return 0;
  extkit::Ref text(PyUnicode_FromString(format));
  if (!text) return -1;
  extkit::Ref tuple(PyTuple_Pack(sizeof...(A), args...));
  if (!tuple) return -1;
  deducectx::LogArgs opt;
  opt.n = 1;
  opt.args = tuple.get();
  return ctx->vtab->Log(ctx, text.get(), &opt);
}

// Writes one diagnostic line to standard output, line breaks escaped.
int WriteStdoutLine(PyObject* text);

// The resolve driver, initial parts and import names.
PyObject* Impl_ResolveToResult(CDeduceEngine* self, PyObject* fully_scoped, const CtxArgs* opt);
PyObject* Impl_Resolve(CDeduceEngine* self, PyObject* fully_scoped, const CtxArgs* opt);
PyObject* Impl_ResolveImpl(Impl* self, PyObject* fully_scoped, PyObject* ctx);
PyObject* Impl_UnwrapTermAndPopPrefixes(Impl* self, PyObject* term);
PyObject* Impl_ResolveInitialPart(Impl* self, PyObject* part, PyObject* ctx);
PyObject* Impl_ReadAgainInDefLine(Impl* self, DefLineReads* reads, PyObject* hint_term);
int Impl_KeepDefLineRead(Impl* self, DefLineReads* reads, PyObject* hint_term, PyObject* resolved,
                         PyObject* value);
PyObject* Impl_ResolveInImportNamespace(Impl* self, PyObject* loc, PyObject* dotted_name,
                                        int last_is_attrib, const CtxArgs* opt);

// Expression resolution: a first name from its lookup records, an implicit generic
// alias, a plain equivalence, an attribute trailer.
PyObject* Impl_ResolveUsingLookupName(Impl* self, PyObject* term, PyObject* ctx);
PyObject* Impl_ResolveImplicitTypeAlias(Impl* self, PyObject* single, PyObject* ctx);
PyObject* Impl_AddResolvedsForPlainEquiv(Impl* self, PyObject* resolved, PyObject* single,
                                         int as_attrib, PyObject* ctx);
PyObject* Impl_ResolveGetAttr(Impl* self, PyObject* base_result, PyObject* base_term,
                              PyObject* part, PyObject* ctx);

// Subscript and iteration trailers, and expression equivalences.
PyObject* Impl_ResolveGetItem(Impl* self, PyObject* base_result, PyObject* base_term,
                              PyObject* part, PyObject* subscript_scope, PyObject* ctx);
PyObject* Impl_ResolveIterItem(Impl* self, PyObject* base_result, PyObject* base_term,
                               PyObject* ctx);
int Impl_AddResolvedsForExpressionEquiv(Impl* self, PyObject* resolved, PyObject* single,
                                        PyObject* ctx);

// Adds every item of `items` to the set `out`.  0, or -1.
int AddAll(PyObject* out, PyObject* items);

// The special cases' answer of their step `op` (named `name` in errors) for the
// trailer `part` of the records `expanded`, checked: (the records they made or None,
// the records left for the general rules).
using SpecialCaseStep = decltype(&deducespecialcases::CSpecialCasedTypesSupport_vtab::ResolveCall);
PyObject* SpecialCasesAnswer(Impl* self, SpecialCaseStep op, const char* name,
                             PyObject* expanded, PyObject* part, PyObject* ctx);

// Calls: the call trailer, what calling one callable yields, and the context-manager
// transform of a decorated generator function with its two tests.
PyObject* Impl_ResolveCall(Impl* self, PyObject* base_result, PyObject* base_term,
                           PyObject* trailer, PyObject* ctx);
int Impl_AddResolvedsForSingleCallable(Impl* self, PyObject* resolved, PyObject* call_info,
                                       PyObject* trailer, PyObject* ctx);
PyObject* Impl_TransformContextManagerReturn(Impl* self, PyObject* return_set, PyObject* unpacked,
                                             PyObject* call_info, PyObject* ctx);
int Impl_IsDecoratedWithContextManager(Impl* self, PyObject* unpacked, PyObject* call_info,
                                       PyObject* ctx);
PyObject* Impl_ExtractYieldTypeFromIteratorOrGenerator(Impl* self, PyObject* return_set);

// The engine's literal support, or null with the error of a call of `op` on the field.
constvalues::CLiteralSupport* LiteralSupport(Impl* self, const char* op);
const constvalues::CLiteralSupport_vtab* LiteralMethods(constvalues::CLiteralSupport* l);
// A typed-literal record of stored facts added by the literal support; the builtin
// class name of a literal text, or None.
int AddResolvedsForLiteralSingle(Impl* self, PyObject* resolved, PyObject* single, PyObject* ctx);
PyObject* LiteralClassName(Impl* self, PyObject* part);

// Parse nodes and operators: a node resolved by its class, operator chains, unary
// operators, an operator's special method called on a result, classes joined by "|";
// the operator tables (borrowed); the text of an operand node (str or None), taken
// whole when it would hold an emptied subscript.
PyObject* Impl_ResolveNode(Impl* self, PyObject* node, PyObject* scope, PyObject* ctx);
int Impl_AddResolvedsForOperatorExpressionNode(Impl* self, PyObject* resolved, PyObject* op_node,
                                               PyObject* scope, PyObject* ctx);
PyObject* Impl_FindResolvedForUnaryOperator(Impl* self, PyObject* op_str, PyObject* term_node,
                                            PyObject* scope, PyObject* ctx);
PyObject* Impl_FindResolvedsForSlotResult(Impl* self, PyObject* exp_result, PyObject* slot_str,
                                          PyObject* arg_value_node, PyObject* ctx);
PyObject* Impl_FindResolvedForOrTypingUnionExpr(Impl* self, PyObject* op_node, PyObject* scope,
                                                PyObject* ctx);
PyObject* BinarySlotTable();
PyObject* UnarySlotTable();
PyObject* OperandText(Impl* self, PyObject* node);
int BindOperatorServices();

// The engine's typing support held in `field` (an error naming `op` when the field
// holds something else) and its table.
deducetyping::CTypingGenericSupport* TypingOf(PyObject* field, const char* op);
const deducetyping::CTypingGenericSupport_vtab* TableOf(deducetyping::CTypingGenericSupport* t);

// Type hints: typing constructs replaced in results (and memoized), hints, unions,
// type-variable bindings, plain records read as hints.
PyObject* Impl_ReplaceTypingConstructs(CDeduceEngine* self, PyObject* resolved,
                                       PyObject* expanding_aliases, PyObject* ctx);
PyObject* Impl_EnsureTypingReplaced(CDeduceEngine* self, PyObject* term, PyObject* result,
                                    PyObject* ctx);
PyObject* Impl_ResolveHint(Impl* self, PyObject* term, PyObject* ctx);
PyObject* Impl_ResolveHintImpl(Impl* self, PyObject* hint_term, PyObject* ctx);
PyObject* Impl_ResolvePossibleUnionTypeHint(Impl* self, PyObject* term, int as_type_hint,
                                            PyObject* ctx, const ResolveOptionalArgs* opt);
PyObject* Impl_ResolveKnownTypeVarBinding(Impl* self, PyObject* type_var_term,
                                          int type_hint_context, PyObject* ctx);
int Impl_AddResolvedsForHintTypeVar(Impl* self, PyObject* result, PyObject* single,
                                    PyObject* term, PyObject* ctx);
int Impl_AddResolvedsForNonHintAsHint(Impl* self, PyObject* result, PyObject* non_hint_resolved,
                                      PyObject* hint_term, PyObject* ctx);
int Impl_AddResolvedsForTypeHint(Impl* self, PyObject* resolved, PyObject* single,
                                 PyObject* ctx);
PyObject* Impl_GetDetailsForSubscriptableHintTerm(Impl* self, PyObject* term, PyObject* ctx);
// Hint text for records, prefixes moved out of a hint, the defs a call runs.
PyObject* Impl_TypeHintForResolved(CDeduceEngine* self, PyObject* resolved, PyObject* scope,
                                   PyObject* ctx);
PyObject* Impl_PopPrefixesFromWithinTypeHint(CDeduceEngine* self, PyObject* single,
                                             PyObject* ctx);
PyObject* Impl_GetDefsInvokedWhenCalled(Impl* self, PyObject* obj_resolved,
                                        const DefsInvokedArgs* opt);
int BindTypeHintServices();

// Empties the instance lookups' memos of scopes, list keys and joined facts.
void ClearInstanceMemos();

// Empties the memo of the terms resolved short of records.
void ClearResolveMemos();

// The instance scope list of a class and its bases, cached (the cache's own list:
// callers never change it); None for a recursive request.
PyObject* Impl_GetInstanceScopeList(CDeduceEngine* self, PyObject* leaf_scope,
                                    PyObject* fallback_leaf_loc, PyObject* ctx);
PyObject* Impl_BuildInstanceScopeList(Impl* self, PyObject* leaf_scope,
                                      PyObject* fallback_leaf_loc, PyObject* ctx);
PyObject* Impl_ScopeRecIter(Impl* self, PyObject* leaf_scope, int for_attrib,
                            const ScopeRecIterArgs* opt);
int Impl_AllBasesResolved(Impl* self, PyObject* leaf_cls_resolved, PyObject* ctx);

// Class and def records as lookups hand them out, properties, instance names and
// instance attributes.
int Impl_AddResolvedsForClassInfoBytes(Impl* self, PyObject* resolved, PyObject* single,
                                       PyObject* ctx);
int Impl_AddResolvedsForDefInfoBytes(Impl* self, PyObject* resolved, PyObject* single,
                                     int as_attrib, PyObject* before_scope, PyObject* ctx);
PyObject* Impl_FindConstructorOfInstance(Impl* self, PyObject* inst_r, PyObject* step_seq,
                                         PyObject* parent_term);
PyObject* Impl_GetClassNameOfClassOrInstance(Impl* self, PyObject* single);
int Impl_IsSingleResolvedProperty(Impl* self, PyObject* single, PyObject* ctx);
int Impl_AddResolvedsForProperty(Impl* self, PyObject* resolved, PyObject* single,
                                 PyObject* ctx);
int Impl_AddResolvedsForInstanceName(Impl* self, PyObject* resolved, PyObject* fully_scoped,
                                     PyObject* ctx);
PyObject* Impl_LookupResultsFromInstInfoBytes(Impl* self, PyObject* info, PyObject* name,
                                              PyObject* inst_equivs, PyObject* match_loc,
                                              PyObject* secondary_file_loc, PyObject* ctx);

// Whether a term stands for the builtin class of its name (or None, True, False);
// whether a location is the module of a dotted name (or of one of several).
int Impl_IsNameBuiltin(CDeduceEngine* self, PyObject* term, PyObject* ctx);
int Impl_IsStdlibModule(Impl* self, PyObject* loc, PyObject* names);

// The context class's constant `name` (a reason), fetched once into `slot` (borrowed).
PyObject* Reason(PyObject*& slot, const char* name);

// A term of `text` in the scope `scope`; the records of a result (borrowed; an error
// for anything other than a CResolveResult); the engine's ResolveToResult.
PyObject* ExprIn(PyObject* scope, PyObject* text);
PyObject* ResolvedOf(PyObject* result);
PyObject* CallResolveToResult(Impl* self, PyObject* term, PyObject* ctx);

// Calls `visit` (0, or -1 with an exception) on each record a made single-resolved
// iterator gives (a record of another type raises TypeError); the iterator is released
// however the walk ends.  With `stop`, the walk ends early once a visit has set it.
// 0, or -1 with an exception.
int ForEachSingle(PyObject* iter_obj, const std::function<int(PyObject*)>& visit,
                  const bool* stop = nullptr);

// Calls `visit` (0, or -1 with an exception) on each record of a lookup result that
// the kind filter passes; the iterator is released however the walk ends.  0, or -1
// with an exception.
int ForEachLookedUpRecord(Impl* self, PyObject* lookup_results, PyObject* kind_filter,
                          PyObject* ctx, const std::function<int(PyObject*)>& visit);

// Binds what the resolution calls beyond the engine's own bindings.
int BindResolveServices();

// Binds what the lookups call beyond the engine's own bindings; the iterators' entries
// when first needed.
int BindLookupServices();
int BindIterators();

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
