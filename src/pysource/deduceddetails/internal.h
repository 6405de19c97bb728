// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"

namespace deduceddetails {

extern PyTypeObject gSingleFileTypeVarInfoType;
extern PyTypeObject gDeducedDetailsType;
extern PyTypeObject gClassDetailsType;
extern PyTypeObject gSpecialFormDetailsType;
extern PyTypeObject gDetailsWithSelfVarType;
extern PyTypeObject gCallableDetailsType;
extern PyTypeObject gTypeAliasDetailsType;
extern PyTypeObject gDefLineDetailsType;
extern PyTypeObject gDetailsStoreType;
extern PyTypeObject gDetailsStoreImplType;

// Ready and bind the module's classes, in its order: the per-file info, the details
// base, the store interface (its base bound first), the other details classes with
// the method-kind flags, the store implementation.
int CreateSingleFileClass(PyObject* m);
int CreateBaseDetailsClass(PyObject* m);
int CreateStoreInterface(PyObject* m);
int CreateDerivedDetailsClasses(PyObject* m);
int CreateStoreImpl(PyObject* m);

// A class details of `scope` (a CScope) made by `store`, without bases: no base
// list, not all bases resolved.  `primary` is the class record defining it
// (walks over its bases and instance scopes start at that record's file).  The store's answer until class details are built.
PyObject* NewBaselessClassDetails(PyObject* scope, PyObject* store, PyObject* primary);

// The module's private state, set at load and kept for the life of the process.
struct ModuleState {
  PyObject* stats = nullptr;  // the details-statistics dict, or None: no counting
  PyObject* unassignable_literals = nullptr;  // "True", "False", "None" to their values
  PyObject* unset = nullptr;     // the type-alias cache's miss marker
  PyObject* no_value = nullptr;  // the default of the unassignable-literal lookup
  // The builtins the module's code calls.
  PyObject* builtin_object = nullptr;
  PyObject* builtin_zip = nullptr;
  PyObject* builtin_all = nullptr;
  PyObject* builtin_sorted = nullptr;
  PyObject* builtin_print = nullptr;
  PyObject* builtin_enumerate = nullptr;
};
inline ModuleState gState;

// Binds the symrec functions the details call; after the module's own classes exist.
int ImportDetailsDependencies();

// Binds what the store implementation checks its arguments against; after the
// module's own classes exist.
int ImportStoreDependencies();

// Class details creation and filling, the enumeration test and base discovery
// (bases.cpp): the store's slots of those steps and their Python forms.
int StoreIsEnumSubClass(_CDetailsStoreImpl* self, PyObject* cls_details);
PyObject* StoreGetClassDetailsIfEnumSubClass(_CDetailsStoreImpl* self, PyObject* arg,
                                             PyObject* ctx);
PyObject* StoreCreateClassDetails(_CDetailsStoreImpl* self, PyObject* scope,
                                  PyObject* all_singles, PyObject* ctx);
int StoreInitializeClassDetails(_CDetailsStoreImpl* self, PyObject* details, PyObject* scope,
                                PyObject* all_singles, PyObject* ctx);
PyObject* StoreGetBaseNameList(_CDetailsStoreImpl* self, PyObject* leaf_cls, PyObject* ctx,
                               const GetBaseNameListArgs* opt);
PyObject* StoreFindImmediateBaseList(_CDetailsStoreImpl* self, PyObject* partial_details,
                                     PyObject* all_singles, PyObject* ctx);
Py_ssize_t StoreGetLongestSubscripts(PyObject* all_singles);
PyObject* StoreFindGenericWithAllSubscripts(_CDetailsStoreImpl* self,
                                            PyObject* typing_generic_list, PyObject* all_singles);
PyObject* StoreFindAllBasesFromDetails(_CDetailsStoreImpl* self, PyObject* leaf_details,
                                       PyObject* all_singles, PyObject* ctx);
PyObject* StoreGetCommonBaseDetails(_CDetailsStoreImpl* self, PyObject* details_list,
                                    PyObject* ctx);
PyObject* StoreGetBuiltinObjectDetails(_CDetailsStoreImpl* self, PyObject* ctx);
int StoreIsBuiltinObjectClass(_CDetailsStoreImpl* self, PyObject* cls_details);
PyObject* StoreFindSingleImmediateBase(_CDetailsStoreImpl* self, PyObject* expr, PyObject* ctx);

struct BasesMethodDefs {
  PyMethodDef IsEnumSubClass, GetClassDetailsIfEnumSubClass, CreateClassDetails,
      InitializeClassDetails,
      GetBaseNameList, FindImmediateBaseList, GetLongestSubscripts, FindGenericWithAllSubscripts,
      FindAllBasesFromDetails, GetCommonBaseDetails, GetBuiltinObjectDetails,
      IsBuiltinObjectClass;
};
const BasesMethodDefs& BasesMethods();

// Binds what bases.cpp calls; after the module's own classes exist.
int ImportBasesDependencies();

}  // namespace deduceddetails
