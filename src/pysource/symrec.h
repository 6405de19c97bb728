// pysource.symrec: scope names and interned scope values, symbol kinds and packed info
// bytes, resolved symbol records and expression text utilities.  Declarations shared
// with the modules that import them: the class layouts with their C-level method
// tables, the export table, and the inline family (the seven inline CScope methods,
// the kind predicates, CKindFilter_KindMatches, IsTopLevelModuleScope and
// NextNonNestedUtf8PtrIndex) that every importer compiles in.
#pragma once

#include <cstdint>

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/hashmemo.h"
#include "extkit/methods.h"
#include "pysource/textkit.h"

namespace symrec {

inline constexpr char kModuleName[] = "pysource.symrec";
inline constexpr Py_ssize_t kMaxEnd = PY_SSIZE_T_MAX;
// The value of the exported variable kUnknownLogicalIndex.
inline constexpr Py_ssize_t kNoLogicalIndex = -10;

// ---------------------------------------------------------------------------
// Optional-argument records: the count given, then the values in declared order.
// Object values are borrowed.

struct ScopeArgs : extkit::OptArgs { PyObject* unspecialized_name = Py_None; };
struct ChildScopeArgs : extkit::OptArgs { int child_normalized = 0; };
struct ExprInArgs : extkit::OptArgs { int type_hint = 0; };
struct NameMatchesArgs : extkit::OptArgs { int ignore_index = 0; int ignore_subscripts = 0; };
struct LeafNameArgs : extkit::OptArgs { int include_index = 0; int include_subscripts = 0; };
// `ignore_subscripts` is taken by its truth value each time the comparison consults it.
struct NamesMatchArgs : extkit::OptArgs {
  int ignore_index = 0;
  PyObject* ignore_subscripts = Py_False;
};
struct FindLastPartStartArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct NonNestedFindArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int last = 0;
};
struct NonNestedFindBytesArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int last = 0;
};
struct NonNestedSplitArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int strip = 0;
};
struct RemoveAllScopeIndiciesArgs : extkit::OptArgs { int validate = 0; };
struct RemoveAllScopeSuffixesArgs : extkit::OptArgs { int validate = 0; };
struct IsSemiPrivateNameArgs : extkit::OptArgs { Py_ssize_t start_pos = 0; };
struct PrefixExprWithLocationAndScopeArgs : extkit::OptArgs { int wrap_in_parens = 1; };
struct CreateSingleResolvedForClassArgs : extkit::OptArgs { PyObject* arg1 = Py_None; };
struct CreateSingleResolvedForInstanceArgs : extkit::OptArgs { PyObject* arg1 = Py_None; };
struct FindExplicitLocationAndScopeArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  PyObject* loc_cache = Py_None;
};
struct SplitArgumentsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int strip = 1;
};
struct SplitSubscriptsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int strip = 1;
};
struct NextMatchingTokTypeIndexArgs : extkit::OptArgs {
  Py_ssize_t start_i = 0;
  Py_ssize_t end_i = kMaxEnd;
  int non_nested = 0;
};
struct UnpackDefInfoStrArgs : extkit::OptArgs {
  int parse_args = 0;
  int from_typeshed_pyi = 0;
  int is_builtins = 0;
};
struct FullyScopedNameArgs : extkit::OptArgs { int type_hint = 0; };
struct FullyScopedNameWithScopeArgs : extkit::OptArgs { int type_hint = 0; };
struct SingleResolvedInfoArgs : extkit::OptArgs { Py_ssize_t logical_i = kNoLogicalIndex; };
struct SingleResolvedInfoWithScopeArgs : extkit::OptArgs {
  PyObject* conditional = Py_None;
  Py_ssize_t logical_i = kNoLogicalIndex;
};
// Method-table records of the classes below.
struct SingleResolvedInitArgs : extkit::OptArgs { Py_ssize_t logical_i = kNoLogicalIndex; };
struct SingleResolvedReplaceArgs : extkit::OptArgs { PyObject* scope = Py_None; };
struct IsClassArgs : extkit::OptArgs {
  PyObject* cls_name = Py_None;
  int need_exact_subscripts = 0;
};
struct IsInstanceArgs : extkit::OptArgs {
  int include_literals = 1;
  PyObject* cls_name = Py_None;
};
struct ClassNameMatchesArgs : extkit::OptArgs { int need_exact_subscripts = 0; };
struct LocCacheArgs : extkit::OptArgs { PyObject* loc_cache = Py_None; };
struct DefinedNameMatchesArgs : extkit::OptArgs {
  int ignore_subscripts = 0;
  int ignore_indicies = 0;
};
struct ExprRangeArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct SplitSubscriptsIntoTermsArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = kMaxEnd;
  int strip = 1;
};
struct KindArgs : extkit::OptArgs { Py_ssize_t start = 0; };
struct UnpackTypedLiteralArgs : extkit::OptArgs { Py_ssize_t end = kMaxEnd; };
struct EntryRangeArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct GetLogicalIndexArgs : extkit::OptArgs { Py_ssize_t suffix_start = -2; };

// ---------------------------------------------------------------------------
// Classes.  Each layout with a method table starts with it.  Truth results are 1 or
// 0 and -2 with an exception set; positions -1 for none and -2 on failure; objects a
// new reference (None for no value) or null; operations without a result 0 or -1.

struct CScope;
struct CFullyScopedName;
struct CSingleResolvedInfo;
struct CKindFilter;
struct CDefInfo;
struct CUnpackedClassInfo;
struct CUnpackedDeclTypeParam;
struct _CScopeNameOps;
struct _CBuiltinTypeNames;
struct _CExprOps;
struct _CPackedOps;
struct _CScopeCache;

struct CScope_vtab {
  int (*_Init)(CScope* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
  PyObject* (*Parent)(CScope* self);  // None at the top level
  CScope* (*Unspecialized)(CScope* self);
  CScope* (*SpecializedScope)(CScope* self, PyObject* subscripts);
  int (*IsInstance)(CScope* self);
  int (*IsSpecialized)(CScope* self);
  int (*IsLeafSpecialized)(CScope* self);
  CScope* (*ClassForInstance)(CScope* self);
  CScope* (*InstanceForClass)(CScope* self);
  CScope* (*ModuleScope)(CScope* self);
  CScope* (*ChildScope)(CScope* self, PyObject* child_scope_name, const ChildScopeArgs* opt);
  CScope* (*ChildTypeAliasScope)(CScope* self, PyObject* type_alias_name);
  CScope* (*ChildDefLineScope)(CScope* self, PyObject* def_name);
  PyObject* (*UnspecializedName)(CScope* self);
  PyObject* (*ParentName)(CScope* self);
  PyObject* (*ParentAndLeaf)(CScope* self);
  int (*IsTopLevelModule)(CScope* self);
  CFullyScopedName* (*ExprIn)(CScope* self, PyObject* expr, const ExprInArgs* opt);
  CScope* (*ReplaceLoc)(CScope* self, PyObject* loc);
  CScope* (*ReplaceName)(CScope* self, PyObject* scope_name);
  CFullyScopedName* (*AsExpr)(CScope* self);
  int (*NameMatches)(CScope* self, PyObject* to_match, const NameMatchesArgs* opt);
  PyObject* (*LeafName)(CScope* self, const LeafNameArgs* opt);
  PyObject* (*LeafSubscripts)(CScope* self);
  PyObject* (*LeafSubTermList)(CScope* self);
};

// The interned value of one scope.  Only the factories make scopes; importers read
// the fields and never write them.
struct CScope {
  PyObject_HEAD
  const CScope_vtab* vtab;
  PyObject* _weakreflist;
  PyObject* loc;
  PyObject* name;                 // str
  PyObject* _unspecialized_name;  // str, or None until first needed
  Py_hash_t _cached_hash_value;   // -1 until first needed
  PyObject* _parent;              // Parent(): a scope or None, null until first needed
};

struct CFullyScopedName_vtab {
  int (*_Init)(CFullyScopedName* self, PyObject* scope, PyObject* name, int type_hint);
  CFullyScopedName* (*ReplaceTypeHint)(CFullyScopedName* self, int type_hint);
  CFullyScopedName* (*ReplaceName)(CFullyScopedName* self, PyObject* name);
  CFullyScopedName* (*UnwrapAndPopPrefixes)(CFullyScopedName* self);
  PyObject* (*GetOneTermParts)(CFullyScopedName* self);
  int (*IsOneTerm)(CFullyScopedName* self);
  PyObject* (*GetAsScope)(CFullyScopedName* self);
  int (*IsSubscriptedName)(CFullyScopedName* self);
  int (*IsSubscriptedDottedName)(CFullyScopedName* self);
};

struct CFullyScopedName {
  PyObject_HEAD
  const CFullyScopedName_vtab* vtab;
  PyObject* loc;
  PyObject* scope_name;
  PyObject* name;
  Py_hash_t _cached_hash_value;  // -1 until first needed
  PyObject* scope;               // CScope or None
  int type_hint;
};

struct CSingleResolvedInfo_vtab {
  int (*_Init)(CSingleResolvedInfo* self, PyObject* ibytes, PyObject* scope,
               PyObject* conditional, const SingleResolvedInitArgs* opt);
  CSingleResolvedInfo* (*Replace)(CSingleResolvedInfo* self, PyObject* ibytes,
                                  const SingleResolvedReplaceArgs* opt);
  CSingleResolvedInfo* (*ReplaceInfoBytes)(CSingleResolvedInfo* self, PyObject* ibytes);
  CSingleResolvedInfo* (*ReplaceScope)(CSingleResolvedInfo* self, PyObject* scope);
  PyObject* (*_AsTuple)(CSingleResolvedInfo* self);
  PyObject* (*Prefix)(CSingleResolvedInfo* self);
  int (*_HasPrefix)(CSingleResolvedInfo* self, PyObject* prefixes);
  int (*IsDef)(CSingleResolvedInfo* self);
  int (*IsClass)(CSingleResolvedInfo* self, const IsClassArgs* opt);
  int (*IsMethod)(CSingleResolvedInfo* self);
  int (*IsBoundMethod)(CSingleResolvedInfo* self);
  int (*IsUnboundMethod)(CSingleResolvedInfo* self);
  int (*IsFunction)(CSingleResolvedInfo* self);
  int (*IsDefLineScope)(CSingleResolvedInfo* self);
  int (*IsInstance)(CSingleResolvedInfo* self, const IsInstanceArgs* opt);
  int (*IsInstanceWithName)(CSingleResolvedInfo* self, PyObject* cls_name);
  int (*IsModule)(CSingleResolvedInfo* self);
  int (*IsLiteral)(CSingleResolvedInfo* self);
  int (*IsTypeHint)(CSingleResolvedInfo* self);
  int (*IsPlainEquiv)(CSingleResolvedInfo* self);
  int (*IsDecorator)(CSingleResolvedInfo* self);
  int (*IsImportInfo)(CSingleResolvedInfo* self);
  int (*ClassNameMatches)(CSingleResolvedInfo* self, PyObject* cls_name,
                          const ClassNameMatchesArgs* opt);
  int (*_SingleClassNameMatches)(CSingleResolvedInfo* self, PyObject* cls_name,
                                 const ClassNameMatchesArgs* opt);
  PyObject* (*GetImportName)(CSingleResolvedInfo* self);
  PyObject* (*GetClassNameOfInstance)(CSingleResolvedInfo* self);
  PyObject* (*GetInstanceName)(CSingleResolvedInfo* self);
  PyObject* (*GetDefinedScopeName)(CSingleResolvedInfo* self);
  PyObject* (*GetDefinedScope)(CSingleResolvedInfo* self);
  PyObject* (*GetClassScope)(CSingleResolvedInfo* self);
  PyObject* (*GetTypeHintBytes)(CSingleResolvedInfo* self);
  int (*IsClassHint)(CSingleResolvedInfo* self);
  PyObject* (*GetInstanceHintFromClassHint)(CSingleResolvedInfo* self);
  PyObject* (*GetPlainEquivBytes)(CSingleResolvedInfo* self);
  PyObject* (*UnpackSetInfo)(CSingleResolvedInfo* self);
  PyObject* (*UnpackDecoratorInfo)(CSingleResolvedInfo* self);
  PyObject* (*GetNamedTupleName)(CSingleResolvedInfo* self, const LocCacheArgs* opt);
  PyObject* (*GetDefinitionFullyScoped)(CSingleResolvedInfo* self, const LocCacheArgs* opt);
  int (*HasSubscripts)(CSingleResolvedInfo* self);
  PyObject* (*GetFullyScopedSubscripts)(CSingleResolvedInfo* self);
  int (*DefinedNameMatches)(CSingleResolvedInfo* self, PyObject* name,
                            const DefinedNameMatchesArgs* opt);
  PyObject* (*GetClassAsScopedExpr)(CSingleResolvedInfo* self);
};

struct CSingleResolvedInfo {
  PyObject_HEAD
  const CSingleResolvedInfo_vtab* vtab;
  char kind;
  PyObject* ibytes;
  PyObject* scope;  // CScope or None
  PyObject* loc;
  PyObject* scope_name;
  PyObject* conditional;  // bytes or None
  int64_t logical_i;
};

struct CKindFilter_vtab {
  int (*KindMatches)(CKindFilter* self, char kind);
};

struct CKindFilter {
  PyObject_HEAD
  const CKindFilter_vtab* vtab;
  PyObject* fValidKinds;  // tuple of two-byte prefixes, or None
  int fIncludesPlainEquiv;
  int _fValidSecondCharArray[256];
};

struct CDefInfo {
  PyObject_HEAD
  PyObject* prefix;
  PyObject* scope_name;
  PyObject* signature;
  PyObject* decorators;
  PyObject* arg_info_list;
  PyObject* return_hint;
  PyObject* decl_type_params;
};

struct CUnpackedClassInfo {
  PyObject_HEAD
  PyObject* scope_name;
  PyObject* decl_type_params;
  PyObject* bases_text;
};

struct CUnpackedDeclTypeParam {
  PyObject_HEAD
  PyObject* name;
  PyObject* prefix;
  PyObject* expr;
  PyObject* default_;  // the attribute `default`
};

struct _CScopeNameOps_vtab {
  int (*IsTopLevelModule)(_CScopeNameOps* self, PyObject* scope_name);
  int (*HasIndicies)(_CScopeNameOps* self, PyObject* scope_name);
  Py_ssize_t (*_FindLastPartStart)(_CScopeNameOps* self, PyObject* maybe_scope,
                                   const FindLastPartStartArgs* opt);
  int (*IsPseudoName)(_CScopeNameOps* self, PyObject* maybe_scope, Py_ssize_t start,
                      Py_ssize_t end);
  PyObject* (*LeafTypeAliasPseudoName)(_CScopeNameOps* self, PyObject* leaf_alias_name);
  int (*IsTypeAliasPseudoName)(_CScopeNameOps* self, PyObject* scope_name);
  PyObject* (*ExtractLeafTypeAliasName)(_CScopeNameOps* self, PyObject* scope_name);
  PyObject* (*DefLineName)(_CScopeNameOps* self, PyObject* plain_name);
  PyObject* (*ExtractPlainNameFromDefLineName)(_CScopeNameOps* self, PyObject* def_line_name);
  int (*IsDefLinePseudoName)(_CScopeNameOps* self, PyObject* scope_name);
  int (*NamesMatch)(_CScopeNameOps* self, PyObject* name1, PyObject* name2,
                    const NamesMatchArgs* opt);
};

struct _CScopeNameOps {
  PyObject_HEAD
  const _CScopeNameOps_vtab* vtab;
};

// The class and instance scope names of twelve builtin types, in declared order.
struct _CBuiltinTypeNames {
  PyObject_HEAD
  PyObject* kNoneClass;
  PyObject* kNoneInstance;
  PyObject* kStrClass;
  PyObject* kStrInstance;
  PyObject* kBytesClass;
  PyObject* kBytesInstance;
  PyObject* kUnicodeClass;
  PyObject* kUnicodeInstance;
  PyObject* kTupleClass;
  PyObject* kTupleInstance;
  PyObject* kListClass;
  PyObject* kListInstance;
  PyObject* kDictClass;
  PyObject* kDictInstance;
  PyObject* kSetClass;
  PyObject* kSetInstance;
  PyObject* kIntClass;
  PyObject* kIntInstance;
  PyObject* kFloatClass;
  PyObject* kFloatInstance;
  PyObject* kBoolClass;
  PyObject* kBoolInstance;
  PyObject* kTemplateClass;
  PyObject* kTemplateInstance;
};

struct _CExprOps_vtab {
  int (*IsDottedName)(_CExprOps* self, PyObject* expr, const ExprRangeArgs* opt);
  int (*IsSlotName)(_CExprOps* self, PyObject* expr, const ExprRangeArgs* opt);
  PyObject* (*SplitSubscriptsIntoTerms)(_CExprOps* self, PyObject* s, PyObject* scope,
                                        const SplitSubscriptsIntoTermsArgs* opt);
  PyObject* (*GetLocAndScopeFromDotImportStr)(_CExprOps* self, PyObject* s,
                                              const ExprRangeArgs* opt);
};

struct _CExprOps {
  PyObject_HEAD
  const _CExprOps_vtab* vtab;
};

// Kind answers 0 with an exception set on failure.
struct _CPackedOps_vtab {
  char (*Kind)(_CPackedOps* self, PyObject* ibytes, const KindArgs* opt);
  PyObject* (*UnpackTypedLiteral)(_CPackedOps* self, PyObject* ibytes,
                                  const UnpackTypedLiteralArgs* opt);
  PyObject* (*PackTypeParameter)(_CPackedOps* self, PyObject* prefix, PyObject* expr,
                                 PyObject* dflt);
  CUnpackedDeclTypeParam* (*UnpackTypeParameter)(_CPackedOps* self, PyObject* packed);
  PyObject* (*_UnpackDeclTypeParams)(_CPackedOps* self, PyObject* param_subscripts);
  PyObject* (*_PackDeclTypeParams)(_CPackedOps* self, PyObject* param_decl_defn_list);
  PyObject* (*PackTypeAlias)(_CPackedOps* self, PyObject* name, PyObject* param_defn_subscripts,
                             PyObject* definition);
  PyObject* (*UnpackTypeAlias)(_CPackedOps* self, PyObject* packed, const EntryRangeArgs* opt);
  PyObject* (*PackWithinExpr)(_CPackedOps* self, Py_ssize_t tok_i);
  Py_ssize_t (*UnpackWithinExpr)(_CPackedOps* self, PyObject* packed);
  PyObject* (*PackExpression)(_CPackedOps* self, PyObject* expr);
  PyObject* (*UnpackExpression)(_CPackedOps* self, PyObject* packed);
  PyObject* (*PackAugAssignment)(_CPackedOps* self, PyObject* op, PyObject* rhs);
  PyObject* (*UnpackAugAssignment)(_CPackedOps* self, PyObject* ibytes, const EntryRangeArgs* opt);
  PyObject* (*PackCalled)(_CPackedOps* self, PyObject* trailer, PyObject* args_text);
  PyObject* (*UnpackCalled)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*PackDiscardCallResultStatement)(_CPackedOps* self, PyObject* stmt_text);
  PyObject* (*UnpackDiscardCallResultStatement)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*PackPlainEquiv)(_CPackedOps* self, PyObject* expr_text);
  PyObject* (*UnpackPlainEquiv)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*PackSetTrailers)(_CPackedOps* self, PyObject* trailers_text, PyObject* expr_text);
  PyObject* (*UnpackSetTrailers)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*PackFromImport)(_CPackedOps* self, PyObject* from_name, PyObject* import_name);
  PyObject* (*UnpackFromImport)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*UnpackFullImportName)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*PackSet)(_CPackedOps* self, Py_ssize_t logical_index);
  Py_ssize_t (*UnpackSet)(_CPackedOps* self, PyObject* ibytes);
  Py_ssize_t (*FindNonSuffixEnd)(_CPackedOps* self, PyObject* ibytes);
  Py_ssize_t (*FindLogicalIndexSuffixStart)(_CPackedOps* self, PyObject* ibytes);
  Py_ssize_t (*GetLogicalIndex)(_CPackedOps* self, PyObject* ibytes, const GetLogicalIndexArgs* opt);
  PyObject* (*StripLogicalIndexSuffix)(_CPackedOps* self, PyObject* ibytes);
  PyObject* (*AppendLogicalIndexBytesSuffix)(_CPackedOps* self, PyObject* ibytes,
                                             PyObject* logical_i_bytes);
};

struct _CPackedOps {
  PyObject_HEAD
  const _CPackedOps_vtab* vtab;
};

struct _CScopeCache_vtab {
  CScope* (*Get)(_CScopeCache* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
  CScope* (*GetNormalized)(_CScopeCache* self, PyObject* loc, PyObject* scope_name,
                           const ScopeArgs* opt);
  int (*_Remove)(_CScopeCache* self, PyObject* ref, PyObject* key);
  int (*_CB_RefDealloc)(_CScopeCache* self, PyObject* ref);
};

inline constexpr int kRecentScopeBits = 9;

// One slot of the recent scopes: its key's loc and name, the key and the weak
// reference, all borrowed from the (key, weak) pair that the slot's list item holds.
struct _tRecentScope {
  PyObject* loc;
  PyObject* name;
  PyObject* key;
  PyObject* weak;
};

// The interning table of the scope factories: key (loc, name) to a weak reference to
// its scope, and each weak reference back to its key.  In front of it, the keys and
// weak references of the scopes last got, each in a slot chosen by the identities of
// its loc and name: a repeated request finds its scope without hashing the location,
// whose hash may be Python code.
struct _CScopeCache {
  PyObject_HEAD
  const _CScopeCache_vtab* vtab;
  PyObject* _fScopeDict;
  PyObject* _fWeakRefDict;
  PyObject* _fRecentRefs;  // list of 1 << kRecentScopeBits (key, weak) pairs or None
  PyObject* _fRefCallback;  // the weak references' callback, one for all, or None
  _tRecentScope _fRecent[1 << kRecentScopeBits];  // the pairs' parts, compared at once
};

// ---------------------------------------------------------------------------
// The variable table, published in this order: object references, signed machine
// words, one-byte kind characters, then the four singletons.

#define SYMREC_OBJECT_VARIABLES(X)                                                         \
  X(kArgPrefix) X(kBuiltinClassPrefix) X(kBuiltinModulePrefix) X(kCalledPrefix)            \
  X(kClassInstanceSuffix) X(kClassPrefix) X(kConditionalPrefix) X(kDecoratorPrefix)        \
  X(kDefLineScopePrefix) X(kDiscardCallResultStatementPrefix) X(kEmptyFrozenSet)           \
  X(kExpressionEquivPrefix) X(kFromImportPrefix) X(kFunctionPrefix)                        \
  X(kGenericTypeAliasPrefix) X(kGetPrefix) X(kGlobalPrefix) X(kImportAsNamePrefix)          \
  X(kImportPrefix) X(kInferredTypeHintPrefix) X(kInstancePrefix) X(kIterationSubscript)    \
  X(kLogicalIndexPrefix) X(kMethodPrefix) X(kModulePrefix) X(kModuleScopeName)             \
  X(kNonlocalPrefix) X(kPlainEquivSpec) X(kScopeIndexSep) X(kSelfPrefix)                   \
  X(kSelfTypeVarName) X(kSetPrefix) X(kSetTrailersPrefix) X(kSetTypeHintPrefix)            \
  X(kSpecificScopePrefix) X(kSpecificScopePrefixStr) X(kSpecificUrlPrefix)                 \
  X(kSpecificUrlPrefixStr) X(kTypeHintPrefix) X(kTypeParameterPrefix)                      \
  X(kTypedLiteralPrefix) X(kTypingModulePrefix) X(kTypingModuleSymbol)                     \
  X(kTypingModuleSymbolDot) X(kTypingModuleSymbolDotAny) X(kTypingModuleSymbolDotAnyStr)   \
  X(kTypingModuleSymbolDotStr) X(kTypingModuleSymbolStr) X(kUnboundMethodPrefix)           \
  X(kWildcardScope) X(kWithinExprPrefix)

#define SYMREC_SSIZE_VARIABLES(X) X(kPrefixLen) X(kUnknownLogicalIndex)

#define SYMREC_KIND_VARIABLES(X)                                                           \
  X(kArgKind) X(kBuiltinClassKind) X(kBuiltinModuleKind) X(kCalledKind) X(kClassKind)      \
  X(kConditionalKind) X(kDecoratorKind) X(kDefLineScopeKind)                               \
  X(kDiscardCallResultStatementKind) X(kExpressionEquivKind) X(kFromImportKind)            \
  X(kFunctionKind) X(kGenericTypeAliasKind) X(kGetKind) X(kGlobalKind)                     \
  X(kImportAsNameKind) X(kImportKind) X(kInferredTypeHintKind) X(kInstanceKind)            \
  X(kLogicalIndexKind) X(kMethodKind) X(kModuleKind) X(kNonlocalKind) X(kPlainEquivKind)   \
  X(kSelfKind) X(kSetKind) X(kSetTrailersKind) X(kSetTypeHintKind) X(kSpecificScopeKind)  \
  X(kSpecificUrlKind) X(kTypeHintKind) X(kTypeParameterKind) X(kTypedLiteralKind)          \
  X(kTypingModuleKind) X(kUnboundMethodKind) X(kWithinExprKind)

#define SYMREC_DECLARE_OBJECT_VARIABLE(name) EXTKIT_VARIABLE(name, PyObject*);
#define SYMREC_DECLARE_SSIZE_VARIABLE(name) EXTKIT_VARIABLE(name, Py_ssize_t);
#define SYMREC_DECLARE_KIND_VARIABLE(name) EXTKIT_VARIABLE(name, char);
SYMREC_OBJECT_VARIABLES(SYMREC_DECLARE_OBJECT_VARIABLE)
SYMREC_SSIZE_VARIABLES(SYMREC_DECLARE_SSIZE_VARIABLE)
SYMREC_KIND_VARIABLES(SYMREC_DECLARE_KIND_VARIABLE)
#undef SYMREC_DECLARE_OBJECT_VARIABLE
#undef SYMREC_DECLARE_SSIZE_VARIABLE
#undef SYMREC_DECLARE_KIND_VARIABLE

EXTKIT_VARIABLE(builtintypenames, _CBuiltinTypeNames*);
EXTKIT_VARIABLE(exprops, _CExprOps*);
EXTKIT_VARIABLE(packedops, _CPackedOps*);
EXTKIT_VARIABLE(scopenameops, _CScopeNameOps*);

// ---------------------------------------------------------------------------
// The function table, in published order.

EXTKIT_FUNCTION(AppendScopeSuffixes, PyObject*, (PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(PrefixWithLocationAndScope, PyObject*, (PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(PrefixExprWithLocationAndScope, PyObject*,
                (PyObject*, PyObject*, PyObject*, const PrefixExprWithLocationAndScopeArgs*));
EXTKIT_FUNCTION(NonNestedSplitBytes, PyObject*,
                (PyObject*, PyObject*, Py_ssize_t, Py_ssize_t, int));
EXTKIT_FUNCTION(NonNestedSplitUnicode, PyObject*,
                (PyObject*, PyObject*, Py_ssize_t, Py_ssize_t, int));
EXTKIT_FUNCTION(BuildLiteralInfo, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(JoinInfoBytes, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(JoinTwoScopeNames, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(SpecializeScopeName, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(SpecializeInfoBytes, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(NonNestedSplit, PyObject*, (PyObject*, PyObject*, const NonNestedSplitArgs*));
EXTKIT_FUNCTION(CreateSingleResolvedForModule, PyObject*, (PyObject*));
EXTKIT_FUNCTION(DecodeStringLiteral, PyObject*, (PyObject*));
EXTKIT_FUNCTION(EncodeStringLiteral, PyObject*, (PyObject*));
EXTKIT_FUNCTION(EncodeUrl, PyObject*, (PyObject*));
EXTKIT_FUNCTION(EnsureScopeNameIndicies, PyObject*, (PyObject*));
EXTKIT_FUNCTION(GetClassForInstanceName, PyObject*, (PyObject*));
EXTKIT_FUNCTION(GetInstanceNameForClass, PyObject*, (PyObject*));
EXTKIT_FUNCTION(GetSpecializedClassName, PyObject*, (PyObject*));
EXTKIT_FUNCTION(LeafScopeName, PyObject*, (PyObject*));
EXTKIT_FUNCTION(ObjectForStringLiteral, PyObject*, (PyObject*));
EXTKIT_FUNCTION(ParentAndLeafScopeNames, PyObject*, (PyObject*));
EXTKIT_FUNCTION(ParentScopeName, PyObject*, (PyObject*));
EXTKIT_FUNCTION(PopLeadingPrefixes, PyObject*, (PyObject*));
EXTKIT_FUNCTION(RemoveAllScopeNameSubscripts, PyObject*, (PyObject*));
EXTKIT_FUNCTION(ScopeNameDefinedByInfo, PyObject*, (PyObject*));
EXTKIT_FUNCTION(SplitScopeNameFromSuffixes, PyObject*, (PyObject*));
EXTKIT_FUNCTION(SplitScopeNames, PyObject*, (PyObject*));
EXTKIT_FUNCTION(SplitTrailers, PyObject*, (PyObject*));
EXTKIT_FUNCTION(StripSubscriptsFromLeafScopeName, PyObject*, (PyObject*));
EXTKIT_FUNCTION(CreateSingleResolvedForClass, PyObject*,
                (PyObject*, const CreateSingleResolvedForClassArgs*));
EXTKIT_FUNCTION(CreateSingleResolvedForInstance, PyObject*,
                (PyObject*, const CreateSingleResolvedForInstanceArgs*));
EXTKIT_FUNCTION(FindExplicitLocationAndScope, PyObject*,
                (PyObject*, const FindExplicitLocationAndScopeArgs*));
EXTKIT_FUNCTION(RemoveAllScopeIndicies, PyObject*, (PyObject*, const RemoveAllScopeIndiciesArgs*));
EXTKIT_FUNCTION(RemoveAllScopeSuffixes, PyObject*, (PyObject*, const RemoveAllScopeSuffixesArgs*));
EXTKIT_FUNCTION(SplitArguments, PyObject*, (PyObject*, const SplitArgumentsArgs*));
EXTKIT_FUNCTION(SplitSubscripts, PyObject*, (PyObject*, const SplitSubscriptsArgs*));
EXTKIT_FUNCTION(BuildArgInfo, PyObject*, (Py_ssize_t, PyObject*));
EXTKIT_FUNCTION(BuildDecoratorInfo, PyObject*, (Py_ssize_t, PyObject*));
// Joins the texts of toks[lo:hi] (a list) onto the bytearray `out` as JoinTokens joins
// a list, after what earlier calls joined there: `state` (0 at the start of a join)
// carries kJoinedAny and kJoinedAfterName from call to call, so a list joined in any
// number of ranges gives JoinTokens' bytes.  0, or -1 with an exception set.
EXTKIT_FUNCTION(JoinTokensInto, int, (PyObject*, Py_ssize_t, Py_ssize_t, PyObject*, int*));
inline constexpr int kJoinedAny = 1;        // a text was joined
inline constexpr int kJoinedAfterName = 2;  // the last text ended like a name

// A byte that a name may hold: an ASCII letter or digit or the underscore.
inline bool IsNameLikeByte(unsigned char b) {
  return b == '_' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Where one more text goes in a token join, the rule of JoinTokens: a comment or an
// error token is left out; a kept text that is not the first gets a blank before it
// when both it and the text before it are name-like there, and one after it when it
// starts with ":".  `p` holds the text's `n` bytes (n > 0); `state` (0 at the start of
// a join) carries kJoinedAny and kJoinedAfterName from one text to the next.
struct JoinPlace {
  bool kept;
  bool blank_before;
  bool blank_after;
};

inline JoinPlace PlaceInJoin(const char* p, Py_ssize_t n, int* state) {
  const auto first = static_cast<unsigned char>(p[0]);
  JoinPlace place{first != '#' && !(first == '<' && n >= 12 && memcmp(p, "<errortoken>", 12) == 0),
                  false, false};
  int seen = *state & kJoinedAny;
  if (place.kept) {
    if (seen) {
      place.blank_before = (*state & kJoinedAfterName) && IsNameLikeByte(first);
      place.blank_after = first == ':';
    }
    seen = kJoinedAny;
  }
  *state = seen | (IsNameLikeByte(static_cast<unsigned char>(p[n - 1])) ? kJoinedAfterName : 0);
  return place;
}
EXTKIT_FUNCTION(NonNestedFind, Py_ssize_t, (PyObject*, PyObject*, const NonNestedFindArgs*));
EXTKIT_FUNCTION(NonNestedFindBytes, Py_ssize_t,
                (PyObject*, PyObject*, const NonNestedFindBytesArgs*));
EXTKIT_FUNCTION(FindEndOfPossibleIndexSuffix, Py_ssize_t, (PyObject*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(NextMatchingTokTypeIndex, Py_ssize_t,
                (PyObject*, Py_ssize_t, const NextMatchingTokTypeIndexArgs*));
EXTKIT_FUNCTION(FindEndSubscript, Py_ssize_t, (PyObject*));
EXTKIT_FUNCTION(_NonInlineNextNonNestedUtf8PtrIndex, Py_ssize_t,
                (const char*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(InfoContains, int, (PyObject*, PyObject*));
EXTKIT_FUNCTION(ScopeNameMatches, int, (PyObject*, PyObject*));
EXTKIT_FUNCTION(AllDotsInSlice, int, (PyObject*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(IsAfterNameTok, int, (PyObject*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(IsSingleNameWithSuffixes, int, (PyObject*, Py_ssize_t));
EXTKIT_FUNCTION(InfoDefinesScope, int, (PyObject*));
EXTKIT_FUNCTION(IsDictLiteral, int, (PyObject*));
EXTKIT_FUNCTION(IsFloat, int, (PyObject*));
EXTKIT_FUNCTION(IsInstanceScope, int, (PyObject*));
EXTKIT_FUNCTION(IsPrivateName, int, (PyObject*));
EXTKIT_FUNCTION(IsSingleScopeName, int, (PyObject*));
EXTKIT_FUNCTION(LeafScopeNameHasIndex, int, (PyObject*));
EXTKIT_FUNCTION(IsTupleLiteral, int, (PyObject*));
EXTKIT_FUNCTION(IsWrappedInParens, int, (PyObject*));
EXTKIT_FUNCTION(IsSemiPrivateName, int, (PyObject*, const IsSemiPrivateNameArgs*));
EXTKIT_FUNCTION(UnpackDefInfoStr, CDefInfo*, (PyObject*, const UnpackDefInfoStrArgs*));
EXTKIT_FUNCTION(FullyScopedName, CFullyScopedName*,
                (PyObject*, PyObject*, PyObject*, const FullyScopedNameArgs*));
EXTKIT_FUNCTION(FullyScopedForScopeName, CFullyScopedName*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(FullyScopedNameWithScope, CFullyScopedName*,
                (CScope*, PyObject*, const FullyScopedNameWithScopeArgs*));
EXTKIT_FUNCTION(NormalizedScope, CScope*, (PyObject*, PyObject*, const ScopeArgs*));
EXTKIT_FUNCTION(Scope, CScope*, (PyObject*, PyObject*, const ScopeArgs*));
EXTKIT_FUNCTION(GlobalScope, CScope*, (PyObject*));
EXTKIT_FUNCTION(WildcardScope, CScope*, (PyObject*));
EXTKIT_FUNCTION(SingleResolvedInfo, CSingleResolvedInfo*,
                (PyObject*, PyObject*, PyObject*, PyObject*, const SingleResolvedInfoArgs*));
EXTKIT_FUNCTION(SingleResolvedInfoWithScope, CSingleResolvedInfo*,
                (PyObject*, PyObject*, const SingleResolvedInfoWithScopeArgs*));
EXTKIT_FUNCTION(UnpackClassInfo, CUnpackedClassInfo*, (PyObject*));

using ScopeClass = extkit::ImportedClass<CScope, CScope_vtab>;
using ScopeNameOpsClass = extkit::ImportedClass<_CScopeNameOps, _CScopeNameOps_vtab>;
using FullyScopedNameClass = extkit::ImportedClass<CFullyScopedName, CFullyScopedName_vtab>;
using SingleResolvedInfoClass =
    extkit::ImportedClass<CSingleResolvedInfo, CSingleResolvedInfo_vtab>;

// What every module that includes this header binds from pysource.symrec for the
// scope values and the inline family (symrec itself points these at its own
// definitions).  One copy per module.
struct Shared {
  Scope_fn* Scope = nullptr;
  NormalizedScope_fn* NormalizedScope = nullptr;
  GlobalScope_fn* GlobalScope = nullptr;
  WildcardScope_fn* WildcardScope = nullptr;
  ParentScopeName_fn* ParentScopeName = nullptr;
  ParentAndLeafScopeNames_fn* ParentAndLeafScopeNames = nullptr;
  RemoveAllScopeNameSubscripts_fn* RemoveAllScopeNameSubscripts = nullptr;
  FullyScopedNameWithScope_fn* FullyScopedNameWithScope = nullptr;
  _NonInlineNextNonNestedUtf8PtrIndex_fn* _NonInlineNextNonNestedUtf8PtrIndex = nullptr;
  _CScopeNameOps** scopenameops = nullptr;
  ScopeClass scope;
  ScopeNameOpsClass scope_name_ops;
};
inline Shared gShared;

// A location hashes its URL in Python code; the hashes of the locations a module meets
// are kept by identity, one table per module.
inline extkit::HashMemo gLocationHashes{"zirkbase.location", "CResourceLocation"};

inline Py_hash_t LocationHash(PyObject* loc) { return gLocationHashes.Hash(loc); }

// The pair (loc, name), as the scope cache keys a scope, its hash already known.  A
// pair whose items cannot be hashed is made plain: the look-up by it reports that.
inline PyObject* LocationNamePair(PyObject* loc, PyObject* name) {
  const Py_hash_t hl = LocationHash(loc);
  const Py_hash_t hn = hl == -1 ? -1 : PyObject_Hash(name);
  if (hn == -1) {
    PyErr_Clear();
    return PyTuple_Pack(2, loc, name);
  }
  return extkit::HashedPair(loc, hl, name, hn);
}

// Binds gShared in an importing module (and textkit's shared entries, which the
// inline family uses): the two classes, then the variable, then the functions.
inline int ImportShared() {
  using extkit::Import;
  Shared& s = gShared;
  if (textkit::ImportShared() < 0 || s.scope.Bind(kModuleName, "CScope") < 0 ||
      s.scope_name_ops.Bind(kModuleName, "_CScopeNameOps") < 0 ||
      Import(kModuleName, kscopenameops, s.scopenameops) < 0 ||
      Import(kModuleName, kScope, s.Scope) < 0 ||
      Import(kModuleName, kNormalizedScope, s.NormalizedScope) < 0 ||
      Import(kModuleName, kGlobalScope, s.GlobalScope) < 0 ||
      Import(kModuleName, kWildcardScope, s.WildcardScope) < 0 ||
      Import(kModuleName, kParentScopeName, s.ParentScopeName) < 0 ||
      Import(kModuleName, kParentAndLeafScopeNames, s.ParentAndLeafScopeNames) < 0 ||
      Import(kModuleName, kRemoveAllScopeNameSubscripts, s.RemoveAllScopeNameSubscripts) < 0 ||
      Import(kModuleName, kFullyScopedNameWithScope, s.FullyScopedNameWithScope) < 0) {
    return -1;
  }
  return Import(kModuleName, k_NonInlineNextNonNestedUtf8PtrIndex,
                s._NonInlineNextNonNestedUtf8PtrIndex);
}

// ---------------------------------------------------------------------------
// The inline family, compiled into every module that includes this header.

// Whether `scope` (any object with a length) is the module's top level: 1 or 0, -2
// with an exception.
inline int IsTopLevelModuleScope(PyObject* scope) {
  const Py_ssize_t n = PyObject_Length(scope);
  if (n < 0) return -2;
  return n == 0;
}

// The kind code of the entry at `ibytes_ptr`, whose bytes end with a zero byte as a
// bytes object's do: byte 1 after a colon, else that of a plain equivalent ("!").
inline char GetInfoBytesKind(const char* ibytes_ptr) {
  return ibytes_ptr[0] == ':' && ibytes_ptr[1] != 0 ? ibytes_ptr[1] : '!';
}

// Kind codes of the def kinds: function "d", method "m" and unbound method "U".
inline bool IsDefKind(char kind) { return kind == 'U' || kind == 'd' || kind == 'm'; }

inline bool IsDefOrClassKind(char kind) { return kind == 'c' || IsDefKind(kind); }

// Whether a modification time is one of a file on disk; a missing file (0.0) only when
// `not_exist_ok`, an unsaved buffer (-1.0) never.
inline bool ValidOnDiskMtime(double disk_mtime, int not_exist_ok) {
  return disk_mtime > 1.0 || (disk_mtime == 0.0 && not_exist_ok);
}

inline int CKindFilter_KindMatches(CKindFilter* self, char kind) {
  return self->_fValidSecondCharArray[static_cast<unsigned char>(kind)];
}

// The index after the byte, bracketed group or string literal at `pos`; -1 at or
// after `end_pos`, and -1 with an exception set on failure.
inline Py_ssize_t NextNonNestedUtf8PtrIndex(const char* utf8_ptr, Py_ssize_t pos,
                                            Py_ssize_t end_pos) {
  if (pos >= end_pos) return -1;
  switch (utf8_ptr[pos]) {
    case '"':
    case '\'':
    case '(':
    case '[':
    case '{': {
      const Py_ssize_t next = gShared._NonInlineNextNonNestedUtf8PtrIndex(utf8_ptr, pos, end_pos);
      return PyErr_Occurred() ? -1 : next;
    }
    default:
      return pos + 1;
  }
}

// Whether two scopes of the exact class are equal, as == tells: the same location
// object and equal names.  1 or 0, -1 with an exception set.
inline int SameScope(CScope* a, CScope* b) {
  if (a == b) return 1;
  if (a->loc != b->loc) return 0;
  return PyObject_RichCompareBool(a->name, b->name, Py_EQ);
}

// Whether two objects are scopes of the exact class told unequal without running any
// code: other location objects, or names of the exact str class that differ.
inline bool PlainlyUnequalScopes(PyObject* a, PyObject* b) {
  PyTypeObject* scope = gShared.scope.type;
  if (a == b || !Py_IS_TYPE(a, scope) || !Py_IS_TYPE(b, scope)) return false;
  auto* x = reinterpret_cast<CScope*>(a);
  auto* y = reinterpret_cast<CScope*>(b);
  return x->loc != y->loc || (PyUnicode_CheckExact(x->name) && PyUnicode_CheckExact(y->name) &&
                              PyUnicode_Equal(x->name, y->name) == 0);
}

// a == b for any two objects, two scopes of the exact class compared directly.
inline int ScopesEqual(PyObject* a, PyObject* b) {
  PyTypeObject* scope = gShared.scope.type;
  if (a != b && Py_IS_TYPE(a, scope) && Py_IS_TYPE(b, scope)) {
    return SameScope(reinterpret_cast<CScope*>(a), reinterpret_cast<CScope*>(b));
  }
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

// The seven inline methods of CScope; the method table holds symrec's own copies.

inline PyObject* CScope_UnspecializedName(CScope* self) {
  if (self->_unspecialized_name == Py_None) {
    PyObject* r = gShared.RemoveAllScopeNameSubscripts(self->name);
    if (!r) return nullptr;
    if (r != Py_None && !PyUnicode_CheckExact(r)) {
      extkit::RaiseExpected("str", r);
      Py_DECREF(r);
      return nullptr;
    }
    Py_SETREF(self->_unspecialized_name, r);
  }
  return Py_NewRef(self->_unspecialized_name);
}

inline PyObject* CScope_ParentName(CScope* self) { return gShared.ParentScopeName(self->name); }

inline PyObject* CScope_ParentAndLeaf(CScope* self) {
  return gShared.ParentAndLeafScopeNames(self->name);
}

inline int CScope_IsTopLevelModule(CScope* self) { return IsTopLevelModuleScope(self->name); }

inline CFullyScopedName* CScope_ExprIn(CScope* self, PyObject* expr,
                                       const ExprInArgs* opt = nullptr) {
  extkit::Ref text(textkit::gShared.AsStr(expr, nullptr));
  if (!text) return nullptr;
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = extkit::OptGiven(opt, 0) ? opt->type_hint : 0;
  return gShared.FullyScopedNameWithScope(self, text.get(), &args);
}

inline CScope* CScope_ReplaceLoc(CScope* self, PyObject* loc) {
  if (loc == self->loc) return reinterpret_cast<CScope*>(Py_NewRef(self));
  ScopeArgs args;
  args.n = 1;
  args.unspecialized_name = self->_unspecialized_name;
  return gShared.NormalizedScope(loc, self->name, &args);
}

inline CScope* CScope_ReplaceName(CScope* self, PyObject* scope_name) {
  const int same = PyObject_RichCompareBool(scope_name, self->name, Py_EQ);
  if (same < 0) return nullptr;
  if (same) return reinterpret_cast<CScope*>(Py_NewRef(self));
  return gShared.Scope(self->loc, scope_name, nullptr);
}

// ---------------------------------------------------------------------------
// Python forms of the inline family.  Each module that compiles the family in binds
// the functions with extkit::BindInlineFunctions(module, gInlineFunctionDefs,
// kModuleName) and the methods with extkit::AddMethods(CScope's type,
// gScopeInlineMethodDefs).

namespace inline_py {

// The position and end are checked against the buffer, so that nothing is read
// outside it.
inline Py_ssize_t NextNonNestedUtf8PtrIndexForm(PyObject* utf8_ptr, PyObject* pos,
                                                PyObject* end_pos) {
  const char* ptr;
  Py_ssize_t from, to;
  if (!textkit::inline_py::ToWindow(utf8_ptr, pos, end_pos, 0, &ptr, &from, &to)) return -1;
  return symrec::NextNonNestedUtf8PtrIndex(ptr, from, to);
}

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Function;
using extkit::Method;

}  // namespace inline_py

inline PyMethodDef gInlineFunctionDefs[] = {
    inline_py::Function<IsTopLevelModuleScope, "IsTopLevelModuleScope", inline_py::AsBool,
                        inline_py::Arg<"scope">>::Def(
        "IsTopLevelModuleScope(scope)\n--\n\n"
        "Whether the scope name is the module's top level (length 0)."),
    inline_py::Function<inline_py::NextNonNestedUtf8PtrIndexForm, "NextNonNestedUtf8PtrIndex",
                        extkit::AsPosition<>, inline_py::Arg<"utf8_ptr">, inline_py::Arg<"pos">,
                        inline_py::Arg<"end_pos">>::Def(
        "NextNonNestedUtf8PtrIndex(utf8_ptr, pos, end_pos)\n--\n\n"
        "The index after the byte, bracketed group or string literal at pos."),
    extkit::kEndMethods};

inline PyMethodDef gScopeInlineMethodDefs[] = {
    inline_py::Method<CScope_UnspecializedName, "UnspecializedName",
                      inline_py::AsObject<>>::Def(),
    inline_py::Method<CScope_ParentName, "ParentName", inline_py::AsObject<>>::Def(),
    inline_py::Method<CScope_ParentAndLeaf, "ParentAndLeaf", inline_py::AsObject<>>::Def(),
    inline_py::Method<CScope_IsTopLevelModule, "IsTopLevelModule", inline_py::AsBool>::Def(),
    inline_py::Method<CScope_ExprIn, "ExprIn", inline_py::AsObject<CFullyScopedName>,
                      inline_py::Arg<"expr">,
                      extkit::Record<ExprInArgs, extkit::Field<"type_hint", &ExprInArgs::type_hint,
                                                               extkit::Truth>>>::Def(),
    inline_py::Method<CScope_ReplaceLoc, "ReplaceLoc", inline_py::AsObject<CScope>,
                      inline_py::Arg<"loc">>::Def(),
    inline_py::Method<CScope_ReplaceName, "ReplaceName", inline_py::AsObject<CScope>,
                      inline_py::Arg<"scope_name">>::Def(),
    extkit::kEndMethods};

}  // namespace symrec
