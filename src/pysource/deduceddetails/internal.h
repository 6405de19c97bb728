// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"

namespace deducectx { struct CInferContext; }
namespace deducetyping { struct CTypingGenericSupport; }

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

// --- Literal forms (literals.cpp) and type aliases by name (aliases.cpp): the store's
// table entries, their Python forms and what they bind at load.
int InitializeSpecialFormDetails(_CDetailsStoreImpl* self, PyObject* details, PyObject* ctx);
int InitializeLiteralDetails(_CDetailsStoreImpl* self, PyObject* details, PyObject* ctx);
PyObject* GetLiteralValueListFromSpecialForm(_CDetailsStoreImpl* self, PyObject* scope,
                                             PyObject* ctx);
PyObject* FindEffectiveLiteralBaseList(_CDetailsStoreImpl* self, PyObject* details,
                                       PyObject* ctx);
PyMethodDef InitializeSpecialFormDetailsDef();
PyMethodDef InitializeLiteralDetailsDef();
PyMethodDef GetLiteralValueListFromSpecialFormDef();
PyMethodDef FindEffectiveLiteralBaseListDef();
int ImportLiteralDependencies();

// Whether a special form's name (text or None) is that of the Literal form.
inline bool IsLiteralName(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "Literal") == 0;
}

// What those operations read through the store and the context, checked, borrowed;
// null with the error the reading raises (through None: the attribute error naming
// `attr`).  ResolveWithEngine: the engine's resolution of a name with `ctx`, a
// CResolveResult or None.
deducetyping::CTypingGenericSupport* StoreTyping(_CDetailsStoreImpl* self, const char* attr);
deducectx::CInferContext* ContextOf(PyObject* ctx, const char* attr);
PyObject* ResolveWithEngine(_CDetailsStoreImpl* self, PyObject* scoped_name, PyObject* ctx);

PyObject* GetTypeAliasDetailsForName(_CDetailsStoreImpl* self, PyObject* scoped_name,
                                     PyObject* ctx);
PyObject* FindTypeAliasDetails(_CDetailsStoreImpl* self, PyObject* scoped_name, PyObject* ctx);
PyObject* GetTypeAliasDefinition(PyObject* single);
PyObject* GetTypeAliasOrderedTypeVars(_CDetailsStoreImpl* self, PyObject* single,
                                      PyObject* parent_details, PyObject* ctx);
PyMethodDef GetTypeAliasDetailsForNameDef();
PyMethodDef FindTypeAliasDetailsDef();
PyMethodDef GetTypeAliasDefinitionDef();
PyMethodDef GetTypeAliasOrderedTypeVarsDef();
int ImportAliasDependencies();

}  // namespace deduceddetails
