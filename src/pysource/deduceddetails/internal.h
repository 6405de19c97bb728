// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"
#include "extkit/errors.h"
#include "pysource/deducectx.h"
#include "pysource/symrec.h"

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

// Lookup and creation of details (store.cpp, creation.cpp).
inline const _CDetailsStoreImpl_vtab* ImplTable(_CDetailsStoreImpl* self) {
  return reinterpret_cast<const _CDetailsStoreImpl_vtab*>(self->base.base.vtab);
}
inline symrec::CreateSingleResolvedForClass_fn* gCreateSingleResolvedForClass = nullptr;
inline PyObject* gNoneName = nullptr;  // "None", interned: the class the lookup treats apart
// `ctx` as a CInferContext, or null with the error of reading `attr` through it.
inline deducectx::CInferContext* ContextOf(PyObject* ctx, const char* attr) {
  if (deducectx::gShared.ctx.IsInstance(ctx)) {
    return reinterpret_cast<deducectx::CInferContext*>(ctx);
  }
  extkit::RaiseNoneAttributeOrExpected(ctx, attr, "CInferContext");
  return nullptr;
}
// The store's details cache, or null with the error of calling `attr` on it.
inline deducectx::CContextAwareCache* DetailsCacheOf(_CDetailsStoreImpl* self, const char* attr) {
  PyObject* cache = self->_fClassDetailsCache;
  if (deducectx::gShared.cache.IsInstance(cache)) {
    return reinterpret_cast<deducectx::CContextAwareCache*>(cache);
  }
  extkit::RaiseNoneAttributeOrExpected(cache, attr, "CContextAwareCache");
  return nullptr;
}
inline const deducectx::CContextAwareCache_vtab* CacheMethods(deducectx::CContextAwareCache* c) {
  return reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(c->base.vtab);
}
PyObject* Impl_CreateDetailsForScope(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx,
                                     char kind_hint);
PyObject* Impl_CreateClassDetails(_CDetailsStoreImpl* self, PyObject* scope,
                                  PyObject* all_singles, PyObject* ctx);
PyObject* Impl_CreateCallableDetails(_CDetailsStoreImpl* self, PyObject* scope,
                                     PyObject* all_singles, PyObject* ctx);

}  // namespace deduceddetails
