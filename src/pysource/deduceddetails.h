// pysource.deduceddetails: the details of classes, callables, def lines and type
// aliases, and the store that makes and caches them.  Declarations shared with the
// modules that import them: the class layouts with their C-level method tables.
#pragma once

#include "extkit/args.h"
#include "extkit/classes.h"
#include "zirkbase/destroyable.h"

namespace deduceddetails {

inline constexpr char kModuleName[] = "pysource.deduceddetails";

struct CDeducedDetails;
struct CClassDetails;
struct CDetailsStore;

struct FindMatchingClassDetailsArgs : extkit::OptArgs { int primary_expand_spec = 1; };

// Object results are new references or null with an exception set; truth results 1
// or 0, -2 with an exception set; operations without a result 0 or -1.
struct CDeducedDetails_vtab {
  int (*_AddSingleFileDetails)(CDeducedDetails* self, PyObject* single_file_details);
  int (*_Finalize)(CDeducedDetails* self);
  int (*_NameMatches)(CDeducedDetails* self, PyObject* loc, PyObject* cls_name,
                      int no_subscript_match);
  PyObject* (*_GetSingleFileDetails)(CDeducedDetails* self, PyObject* loc);
  PyObject* (*GetTypeVarSubstitionDict)(CDeducedDetails* self, PyObject* ctx);
  PyObject* (*GetOrderedTypeVars)(CDeducedDetails* self, PyObject* ctx);
  int (*UsesTypeVar)(CDeducedDetails* self, PyObject* type_var, PyObject* ctx);
  PyObject* (*SpecializeSingle)(CDeducedDetails* self, PyObject* single);
  PyObject* (*Specialize)(CDeducedDetails* self, PyObject* subscripts, PyObject* ctx);
  PyObject* (*_SpecializeWithGivenSubscripts)(CDeducedDetails* self, PyObject* subscripts,
                                              PyObject* ctx);
  PyObject* (*_SpecializeScopeName)(CDeducedDetails* self, PyObject* scope_name, PyObject* ctx);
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

using DeducedDetailsClass = extkit::ImportedClass<CDeducedDetails, CDeducedDetails_vtab>;
using ClassDetailsClass = extkit::ImportedClass<CClassDetails, CClassDetails_vtab>;
using DetailsStoreClass = extkit::ImportedClass<CDetailsStore, CDetailsStore_vtab>;

// What an importing module binds from pysource.deduceddetails.  One copy per module.
struct Shared {
  DeducedDetailsClass details;
  ClassDetailsClass class_details;
  DetailsStoreClass store;
};
inline Shared gShared;

inline int ImportShared() {
  if (gShared.details.Bind(kModuleName, "CDeducedDetails") < 0 ||
      gShared.class_details.Bind(kModuleName, "CClassDetails") < 0) {
    return -1;
  }
  return gShared.store.Bind(kModuleName, "CDetailsStore");
}

}  // namespace deduceddetails
