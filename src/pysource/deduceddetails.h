// pysource.deduceddetails: the details of classes, callables, def lines and type
// aliases, and the store that makes and caches them.  Declarations shared with the
// modules that import them: the class layouts with their C-level method tables.
#pragma once

#include "extkit/args.h"
#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace deduceddetails {

inline constexpr char kModuleName[] = "pysource.deduceddetails";

struct CDeducedDetails;
struct CClassDetails;
struct CDetailsStore;

struct _CSingleFileTypeVarInfo;

struct FindMatchingClassDetailsArgs : extkit::OptArgs { int primary_expand_spec = 1; };
// The optional flag of the type-variable queries: only the scope's own bindings.
struct LeafOnlyArgs : extkit::OptArgs { int leaf_only = 0; };
// The subscripts to specialize with (None: the details' own) and the answer when the
// name cannot be specialized.
struct SpecializeScopeNameArgs : extkit::OptArgs {
  PyObject* subscripts = Py_None;
  PyObject* default_ = Py_None;
};

// Object results are new references or null with an exception set; truth results 1
// or 0, -2 with an exception set; operations without a result 0 or -1.
struct CDeducedDetails_vtab {
  int (*_AddSingleFileDetails)(CDeducedDetails* self, PyObject* single_file_details);
  int (*_Finalize)(CDeducedDetails* self);
  int (*_NameMatches)(CDeducedDetails* self, PyObject* loc, PyObject* cls_name,
                      int no_subscript_match);
  PyObject* (*_GetSingleFileDetails)(CDeducedDetails* self, PyObject* loc);
  PyObject* (*GetTypeVarSubstitionDict)(CDeducedDetails* self, PyObject* loc, PyObject* subscripts,
                                        const LeafOnlyArgs* opt);
  PyObject* (*GetOrderedTypeVars)(CDeducedDetails* self, PyObject* loc);
  int (*UsesTypeVar)(CDeducedDetails* self, PyObject* name, PyObject* loc,
                     const LeafOnlyArgs* opt);
  PyObject* (*SpecializeSingle)(CDeducedDetails* self, PyObject* single);
  PyObject* (*Specialize)(CDeducedDetails* self, PyObject* subscripts, PyObject* ctx);
  PyObject* (*_SpecializeWithGivenSubscripts)(CDeducedDetails* self, PyObject* single,
                                              PyObject* subscripts);
  PyObject* (*_SpecializeScopeName)(CDeducedDetails* self, PyObject* loc, PyObject* scope_name,
                                    const SpecializeScopeNameArgs* opt);
};

struct CDeducedDetails {
  PyObject_HEAD
  const CDeducedDetails_vtab* vtab;
  PyObject* fDefinedScope;                  // CScope or None
  PyObject* fNoSubscriptsDefinedScope;      // CScope or None
  PyObject* fDefinedScopeName;              // str or None
  PyObject* fNoSubscriptsDefinedScopeName;  // str or None
  PyObject* fSubscripts;                    // str or None
  PyObject* fPrimarySingle;                 // CSingleResolvedInfo or None
  PyObject* fParentDetails;                 // CDeducedDetails or None
  int fFinalized;
  PyObject* _fSingleFileDetailsDict;  // dict loc -> _CSingleFileTypeVarInfo
  PyObject* _fDetailsStore;           // _CDetailsStoreImpl or None
};

struct CClassDetails_vtab {
  CDeducedDetails_vtab base;
  int (*_SetGenericFlags)(CClassDetails* self, int is_typing_generic_name, int is_subscriptable);
  int (*_SetImmediateBaseClassList)(CClassDetails* self, PyObject* immediate_base_list);
  int (*_SetAllBaseDetailsList)(CClassDetails* self, PyObject* all_base_details_list);
  PyObject* (*FindMatchingClassDetails)(CClassDetails* self, PyObject* spec, int no_subscript_match,
                                        const FindMatchingClassDetailsArgs* opt);
};

struct CClassDetails {
  CDeducedDetails base;
  int fIsTypingGenericName;
  int fIsSubscriptable;
  PyObject* fImmediateBaseList;   // list of (base name, details)
  PyObject* fAllBaseDetailsList;  // list of details
  int fAllBasesResolved;
};

using extkit::ReservedSlot;

// The type-variable information of one details for one defining file.  Its
// operations are not overridable.
struct _CSingleFileTypeVarInfo_vtab {
  PyObject* (*GetTypeVarSubstitionDict)(_CSingleFileTypeVarInfo* self, PyObject* subscripts,
                                        const LeafOnlyArgs* opt);
  PyObject* (*_BuildTypeVarSubstitionDict)(_CSingleFileTypeVarInfo* self, PyObject* subscripts,
                                           int leaf_only);
  PyObject* (*GetOrderedTypeVars)(_CSingleFileTypeVarInfo* self);
  int (*UsesTypeVar)(_CSingleFileTypeVarInfo* self, PyObject* name, const LeafOnlyArgs* opt);
  _CSingleFileTypeVarInfo* (*Specialize)(_CSingleFileTypeVarInfo* self, PyObject* subscripts);
};

struct _CSingleFileTypeVarInfo {
  PyObject_HEAD
  const _CSingleFileTypeVarInfo_vtab* vtab;
  PyObject* fLoc;
  PyObject* fSubscripts;        // str or None
  PyObject* fOrderedTypeVars;   // list of str
  int fHasDeclTypeParams;
  PyObject* fParentDetails;     // CDeducedDetails or None
  PyObject* fCachedTypeVarSubstitutionDict;  // dict or None
};

// A typing special form seen as a class: its name and, for Literal, its values.
struct CSpecialFormDetails;
struct CSpecialFormDetails_vtab {
  CClassDetails_vtab base;
  int (*_SetConstValuesAndTypes)(CSpecialFormDetails* self, PyObject* value_list,
                                 PyObject* typeof_details_list);
  int (*ContainsLiteralValue)(CSpecialFormDetails* self, PyObject* value);
  int (*ContainsLiteralValueFromTypeOfValue)(CSpecialFormDetails* self, PyObject* typeof_value);
  PyObject* (*GetAllConstValues)(CSpecialFormDetails* self);
};

struct CSpecialFormDetails {
  CClassDetails base;
  PyObject* fSpecialFormName;      // str or None
  PyObject* fBoolConstValues;      // frozenset or None
  PyObject* fNonBoolConstValues;   // frozenset or None
  PyObject* fTypeOfDetailsList;    // list or None
  PyObject* fSubscriptDetailList;  // list or None
};

// The details of a def or a def line: the implicit Self type variable and the method
// kind.  Its _AddSingleFileDetails replaces the base's.
struct CDetailsWithSelfVar;
struct NondefaultOnlyArgs : extkit::OptArgs { int nondefault_only = 0; };
struct CDetailsWithSelfVar_vtab {
  CDeducedDetails_vtab base;
  int (*UsesSelfTypeVar)(CDetailsWithSelfVar* self);
  PyObject* (*GetSelfTypeVarValue)(CDetailsWithSelfVar* self, const NondefaultOnlyArgs* opt);
  PyObject* (*GetDefaultSelfTypeVarValue)(CDetailsWithSelfVar* self);
  int (*_SetMethodFlags)(CDetailsWithSelfVar* self, Py_ssize_t flags);
};

struct CDetailsWithSelfVar {
  CDeducedDetails base;
  int fUsesSelfTypeVar;
  Py_ssize_t fMethodFlags;  // the method-kind flags below
};

// The method-kind flags of callable and def-line details.
inline constexpr Py_ssize_t kIsMethodFlag = 1;
inline constexpr Py_ssize_t kIsClassMethodFlag = 2;
inline constexpr Py_ssize_t kIsStaticMethodFlag = 4;
inline constexpr Py_ssize_t kIsPropertyGetMethodFlag = 8;

struct CCallableDetails;
struct CCallableDetails_vtab {
  CDetailsWithSelfVar_vtab base;
  PyObject* (*GetHintedArgIndexes)(CCallableDetails* self);
  int (*_ComputeHintedArgIndexes)(CCallableDetails* self, PyObject* all_singles);
  int (*_SetHintedArgIndexes)(CCallableDetails* self, PyObject* hinted);
};

struct CCallableDetails {
  CDetailsWithSelfVar base;
  PyObject* fHintedArgIndexes;  // frozenset of int, or None
};

// The facts record of a type alias's or a def line's pseudo scope (a new reference,
// None when it cannot be built yet, or null with an exception set).
struct CTypeAliasDetails;
struct CTypeAliasDetails_vtab {
  CDeducedDetails_vtab base;
  PyObject* (*GetTypeAliasScopeRec)(CTypeAliasDetails* self, PyObject* ctx);
};

struct CTypeAliasDetails {
  CDeducedDetails base;
  PyObject* fScopedNameDefined;   // CFullyScopedName or None
  PyObject* fDefinition;          // str or None
  PyObject* _fTypeAliasScopeRec;  // CScopeRec or None
};

struct CDefLineDetails;
struct CDefLineDetails_vtab {
  CDetailsWithSelfVar_vtab base;
  PyObject* (*GetDefLineScopeRec)(CDefLineDetails* self, PyObject* ctx);
};

struct CDefLineDetails {
  CDetailsWithSelfVar base;
  PyObject* _fDefLineScopeRec;  // CScopeRec or None
};

// The store interface: CDestroyable's table first, then its eight operations.
struct CDetailsStore_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*GetDetails)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetClassDetails)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetCallableDetails)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetTypeAliasDetails)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetDefLineDetails)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetDetailsSet)(CDetailsStore* self, PyObject* resolved, PyObject* ctx);
  PyObject* (*GetDetailsForInstance)(CDetailsStore* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetDetailsSetForInstances)(CDetailsStore* self, PyObject* resolved, PyObject* ctx);
};

struct CDetailsStore {
  destroyable::CDestroyable base;
};

// The implementation: the interface's table, then its own operations.  A kind hint
// is a kind code of symrec's kind table, or 0 for none.
struct _CDetailsStoreImpl;

// The class single's unpacked class info when the caller has it (None: unpack it).
struct GetBaseNameListArgs : extkit::OptArgs { PyObject* unpacked = Py_None; };

struct _CDetailsStoreImpl_vtab {
  CDetailsStore_vtab base;
  int (*_destroy_impl)(_CDetailsStoreImpl* self);
  PyObject* (*GetDetails)(_CDetailsStoreImpl* self, PyObject* arg, PyObject* ctx);
  PyObject* (*GetDetailsForInstance)(_CDetailsStoreImpl* self, PyObject* arg, PyObject* ctx);
  int (*_IsEnumSubClass)(_CDetailsStoreImpl* self, PyObject* cls_details);
  PyObject* (*GetClassDetailsIfEnumSubClass)(_CDetailsStoreImpl* self, PyObject* arg,
                                             PyObject* ctx);
  PyObject* (*_GetDetailsForSingle)(_CDetailsStoreImpl* self, PyObject* single, PyObject* ctx);
  PyObject* (*_GetDetailsForScope)(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx,
                                   char kind_hint);
  PyObject* (*_CreateDetailsForScope)(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx,
                                      char kind_hint);
  PyObject* (*_CreateClassDetails)(_CDetailsStoreImpl* self, PyObject* scope,
                                   PyObject* all_singles, PyObject* ctx);
  PyObject* (*_CreateCallableDetails)(_CDetailsStoreImpl* self, PyObject* scope,
                                      PyObject* all_singles, PyObject* ctx);
  // 1 when a specialized class is left unfilled: its unspecialized class has no
  // details while the context is out of time or may not scan.
  int (*_InitializeClassDetails)(_CDetailsStoreImpl* self, PyObject* details, PyObject* scope,
                                 PyObject* all_singles, PyObject* ctx);
  int (*_InitializeSpecialFormDetails)(_CDetailsStoreImpl* self, PyObject* details, PyObject* ctx);
  int (*_InitializeLiteralDetails)(_CDetailsStoreImpl* self, PyObject* details, PyObject* ctx);
  PyObject* (*_GetLiteralValueListFromSpecialForm)(_CDetailsStoreImpl* self, PyObject* scope,
                                                   PyObject* ctx);
  PyObject* (*_FindClassOrderedTypeVars)(_CDetailsStoreImpl* self, PyObject* single, PyObject* ctx);
  PyObject* (*_FindDefOrderedTypeVars)(_CDetailsStoreImpl* self, PyObject* single,
                                       PyObject* parent_details, PyObject* ctx);
  PyObject* (*_FindTypeParamsNames)(PyObject* unpacked_list);
  PyObject* (*_GetBaseNameList)(_CDetailsStoreImpl* self, PyObject* leaf_cls, PyObject* ctx,
                                const GetBaseNameListArgs* opt);
  PyObject* (*_FindSingleFileTypeVarInfo)(_CDetailsStoreImpl* self, PyObject* single,
                                          PyObject* parent_details, PyObject* ctx);
  Py_ssize_t (*_FindMethodFlags)(_CDetailsStoreImpl* self, PyObject* all_singles, PyObject* ctx);
  PyObject* (*_PreferPyiKeyFunc)(_CDetailsStoreImpl* self, PyObject* single);
  PyObject* (*_FindImmediateBaseList)(_CDetailsStoreImpl* self, PyObject* partial_details,
                                      PyObject* all_singles, PyObject* ctx);
  Py_ssize_t (*_GetLongestSubscripts)(PyObject* all_singles);  // -1 with an exception set
  PyObject* (*_FindGenericWithAllSubscripts)(_CDetailsStoreImpl* self,
                                             PyObject* typing_generic_list,
                                             PyObject* all_singles);
  PyObject* (*_FindAllBasesFromDetails)(_CDetailsStoreImpl* self, PyObject* leaf_details,
                                        PyObject* all_singles, PyObject* ctx);
  PyObject* (*_FindEffectiveLiteralBaseList)(_CDetailsStoreImpl* self, PyObject* details,
                                             PyObject* ctx);
  PyObject* (*_GetCommonBaseDetails)(_CDetailsStoreImpl* self, PyObject* details_list,
                                     PyObject* ctx);
  PyObject* (*_GetBuiltinObjectDetails)(_CDetailsStoreImpl* self, PyObject* ctx);
  int (*_IsBuiltinObjectClass)(_CDetailsStoreImpl* self, PyObject* cls_details);
  PyObject* (*_FindSingleImmediateBase)(_CDetailsStoreImpl* self, PyObject* expr,
                                        PyObject* ctx);
  PyObject* (*_FindPrimarySingle)(_CDetailsStoreImpl* self, PyObject* scope,
                                  PyObject* all_singles);
  PyObject* (*GetTypeAliasDetailsForName)(_CDetailsStoreImpl* self, PyObject* scoped_name,
                                          PyObject* ctx);
  PyObject* (*_FindTypeAliasDetails)(_CDetailsStoreImpl* self, PyObject* scoped_name,
                                     PyObject* ctx);
  PyObject* (*_GetTypeAliasDefinition)(PyObject* single);  // no store
  PyObject* (*_GetTypeAliasOrderedTypeVars)(_CDetailsStoreImpl* self, PyObject* single,
                                            PyObject* parent_details, PyObject* ctx);
  PyObject* (*_CreateDefLineDetails)(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx);
};

// The five fields hold None until the constructor fills them.
struct _CDetailsStoreImpl {
  CDetailsStore base;
  PyObject* _fEngine;                 // CDeduceEngine or None
  PyObject* _fTypingSupportImpl;      // CTypingGenericSupport or None
  PyObject* _fLocCache;               // CPlaceMemo or None
  PyObject* _fClassDetailsCache;      // CContextAwareCache
  PyObject* _fTypeAliasDetailsCache;  // CContextAwareCache
};

using DeducedDetailsClass = extkit::ImportedClass<CDeducedDetails, CDeducedDetails_vtab>;
using ClassDetailsClass = extkit::ImportedClass<CClassDetails, CClassDetails_vtab>;
using DetailsStoreClass = extkit::ImportedClass<CDetailsStore, CDetailsStore_vtab>;
using DetailsStoreImplClass = extkit::ImportedClass<_CDetailsStoreImpl, _CDetailsStoreImpl_vtab>;

// What an importing module binds from pysource.deduceddetails: its ten classes, in
// the module's order.  One copy per module.
struct Shared {
  extkit::ImportedClass<_CSingleFileTypeVarInfo, _CSingleFileTypeVarInfo_vtab> single_file;
  DeducedDetailsClass details;
  DetailsStoreClass store;
  ClassDetailsClass class_details;
  extkit::ImportedClass<CSpecialFormDetails, CSpecialFormDetails_vtab> special_form;
  extkit::ImportedClass<CDetailsWithSelfVar, CDetailsWithSelfVar_vtab> with_self_var;
  extkit::ImportedClass<CCallableDetails, CCallableDetails_vtab> callable;
  extkit::ImportedClass<CTypeAliasDetails, CTypeAliasDetails_vtab> type_alias;
  extkit::ImportedClass<CDefLineDetails, CDefLineDetails_vtab> def_line;
  DetailsStoreImplClass store_impl;
};
inline Shared gShared;

inline int ImportShared() {
  Shared& s = gShared;
  if (s.single_file.Bind(kModuleName, "_CSingleFileTypeVarInfo") < 0 ||
      s.details.Bind(kModuleName, "CDeducedDetails") < 0 ||
      s.store.Bind(kModuleName, "CDetailsStore") < 0 ||
      s.class_details.Bind(kModuleName, "CClassDetails") < 0 ||
      s.special_form.Bind(kModuleName, "CSpecialFormDetails") < 0 ||
      s.with_self_var.Bind(kModuleName, "CDetailsWithSelfVar") < 0 ||
      s.callable.Bind(kModuleName, "CCallableDetails") < 0 ||
      s.type_alias.Bind(kModuleName, "CTypeAliasDetails") < 0 ||
      s.def_line.Bind(kModuleName, "CDefLineDetails") < 0) {
    return -1;
  }
  return s.store_impl.Bind(kModuleName, "_CDetailsStoreImpl");
}

}  // namespace deduceddetails
