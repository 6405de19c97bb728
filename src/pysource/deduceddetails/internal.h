// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"
#include "extkit/errors.h"
#include "extkit/methods.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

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
  PyObject* builtin_print = nullptr;
  PyObject* builtin_enumerate = nullptr;
};
inline ModuleState gState;

// Binds the symrec functions the details call; after the module's own classes exist.
int ImportDetailsDependencies();

// New details of the module's class `type` for the store's creation: what calling the
// class with (scope, primary single, parent details, store) makes, the same checks
// refusing the same arguments, without the call's argument objects.
PyObject* NewDetailsForStore(PyTypeObject* type, PyObject* scope, PyObject* primary,
                             PyObject* parent, PyObject* store);
// A new per-file info as calling its class with (loc, type variables, whether type
// parameters are declared, parent details) makes it.
PyObject* NewSingleFileInfo(PyObject* loc, PyObject* ordered_type_vars, int has_decl_type_params,
                            PyObject* parent_details);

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
// ---------------------------------------------------------------------------
// Type-variable orders, per-file infos, method flags and def-line details
// (typevars.cpp); instance details and the stub-first key (instances.cpp): the
// bodies of their table slots and their rows of the implementation's Python methods.

PyObject* FindClassOrderedTypeVars(_CDetailsStoreImpl* self, PyObject* single, PyObject* ctx);
PyObject* FindDefOrderedTypeVars(_CDetailsStoreImpl* self, PyObject* single,
                                 PyObject* parent_details, PyObject* ctx);
PyObject* FindTypeParamsNames(PyObject* unpacked_list);
PyObject* FindSingleFileTypeVarInfo(_CDetailsStoreImpl* self, PyObject* single,
                                    PyObject* parent_details, PyObject* ctx);
Py_ssize_t FindMethodFlags(_CDetailsStoreImpl* self, PyObject* all_singles, PyObject* ctx);
PyObject* CreateDefLineDetails(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx);
PyObject* GetDetailsForInstance(_CDetailsStoreImpl* self, PyObject* arg, PyObject* ctx);
PyObject* InterfaceGetDetailsForInstance(CDetailsStore* self, PyObject* arg, PyObject* ctx);
PyObject* GetDetailsSetForInstances(CDetailsStore* self, PyObject* resolved, PyObject* ctx);
PyObject* PreferPyiKeyFunc(_CDetailsStoreImpl* self, PyObject* single);

// Their Python forms, declared once for the implementation's method table.
namespace typevar_forms {
inline PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
inline PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
using SingleArg = extkit::Arg<"single", extkit::InstanceOf<SingleType, true>>;
using ParentArg = extkit::Arg<"parent_details", extkit::InstanceOf<&gDeducedDetailsType, true>>;
using CtxArg = extkit::Arg<"ctx">;
using ListArg = extkit::InstanceOf<&PyList_Type, true>;
using Result = extkit::AsObject<>;
}  // namespace typevar_forms

using FindClassOrderedTypeVarsForm =
    extkit::Method<FindClassOrderedTypeVars, "_FindClassOrderedTypeVars", typevar_forms::Result,
                   typevar_forms::SingleArg, typevar_forms::CtxArg>;
using FindDefOrderedTypeVarsForm =
    extkit::Method<FindDefOrderedTypeVars, "_FindDefOrderedTypeVars", typevar_forms::Result,
                   typevar_forms::SingleArg, typevar_forms::ParentArg, typevar_forms::CtxArg>;
using FindTypeParamsNamesForm =
    extkit::Function<FindTypeParamsNames, "_FindTypeParamsNames", typevar_forms::Result,
                     extkit::Arg<"unpacked_list", typevar_forms::ListArg>>;
using FindSingleFileTypeVarInfoForm =
    extkit::Method<FindSingleFileTypeVarInfo, "_FindSingleFileTypeVarInfo", typevar_forms::Result,
                   typevar_forms::SingleArg, typevar_forms::ParentArg, typevar_forms::CtxArg>;
using FindMethodFlagsForm =
    extkit::Method<FindMethodFlags, "_FindMethodFlags", extkit::AsInt<Py_ssize_t>,
                   extkit::Arg<"all_singles", typevar_forms::ListArg>, typevar_forms::CtxArg>;
using CreateDefLineDetailsForm =
    extkit::Method<CreateDefLineDetails, "_CreateDefLineDetails", typevar_forms::Result,
                   extkit::Arg<"scope", extkit::InstanceOf<typevar_forms::ScopeType, true>>,
                   typevar_forms::CtxArg>;
using GetDetailsForInstanceForm =
    extkit::Method<GetDetailsForInstance, "GetDetailsForInstance", typevar_forms::Result,
                   extkit::Arg<"arg">, typevar_forms::CtxArg>;
using GetDetailsSetForInstancesForm =
    extkit::Method<GetDetailsSetForInstances, "GetDetailsSetForInstances", typevar_forms::Result,
                   extkit::Arg<"resolved", extkit::Exact<&PySet_Type, true>>,
                   typevar_forms::CtxArg>;
using PreferPyiKeyFuncForm = extkit::Method<PreferPyiKeyFunc, "_PreferPyiKeyFunc",
                                            typevar_forms::Result, typevar_forms::SingleArg>;

// The store's typing support, location cache, engine and its engine's call support
// (borrowed), or null with the error of reading `wanted` through what the field holds.
deducetyping::CTypingGenericSupport* StoreTypingSupport(_CDetailsStoreImpl* self,
                                                        const char* wanted);
deducecalls::CCallableSupport* StoreCallSupport(_CDetailsStoreImpl* self, const char* wanted);
placememo::CPlaceMemo* StoreLocCache(_CDetailsStoreImpl* self, const char* wanted);
deduceengine::CDeduceEngine* StoreEngine(_CDetailsStoreImpl* self, const char* wanted);
// Whether `loc` is a stub file's location: 1 or 0, -2 with an exception set.
int StoreIsPyiLocation(_CDetailsStoreImpl* self, PyObject* loc);
inline const deduceengine::CDeduceEngine_vtab* EngineMethods(deduceengine::CDeduceEngine* e) {
  return reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab);
}

inline const deducetyping::CTypingGenericSupport_vtab* TypingMethods(
    deducetyping::CTypingGenericSupport* t) {
  return reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(t->base.vtab);
}

// Binds what the two sources call; after the module's own classes exist.
int ImportTypeVarDependencies();
int ImportInstanceDependencies();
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

// The engine's resolution of a name with `ctx`: a CResolveResult or None, or null with
// an exception set.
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
// Class details creation and filling, the enumeration test and base discovery
// (bases.cpp): the store's slots of those steps and their Python forms.
int StoreIsEnumSubClass(_CDetailsStoreImpl* self, PyObject* cls_details);
PyObject* StoreGetClassDetailsIfEnumSubClass(_CDetailsStoreImpl* self, PyObject* arg,
                                             PyObject* ctx);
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
  PyMethodDef IsEnumSubClass, GetClassDetailsIfEnumSubClass, InitializeClassDetails,
      GetBaseNameList, FindImmediateBaseList, GetLongestSubscripts, FindGenericWithAllSubscripts,
      FindAllBasesFromDetails, GetCommonBaseDetails, GetBuiltinObjectDetails,
      IsBuiltinObjectClass;
};
const BasesMethodDefs& BasesMethods();

// Binds what bases.cpp calls; after the module's own classes exist.
int ImportBasesDependencies();

// The cached lookup of a scope with its kind hint as a number, and the common base of
// several classes: Python forms that other sources call with their checks.
PyObject* GetDetailsForScopeByNumber(_CDetailsStoreImpl* self, PyObject* scope, PyObject* ctx,
                                     int8_t kind_hint);
namespace typevar_forms {
inline PyTypeObject* ContextType() { return deducectx::gShared.ctx.type; }
}  // namespace typevar_forms
using GetDetailsForScopeForm = extkit::Method<
    GetDetailsForScopeByNumber, "_GetDetailsForScope", typevar_forms::Result,
    extkit::Arg<"scope", extkit::InstanceOf<typevar_forms::ScopeType, true>>,
    extkit::Arg<"ctx", extkit::InstanceOf<typevar_forms::ContextType, true>>,
    extkit::Opt<"kind_hint", extkit::SignedIn<int8_t, "int8_t">, 0>>;
using GetCommonBaseDetailsForm =
    extkit::Method<StoreGetCommonBaseDetails, "_GetCommonBaseDetails", typevar_forms::Result,
                   extkit::Arg<"details_list", extkit::Exact<&PyList_Type, true>>,
                   typevar_forms::CtxArg>;

}  // namespace deduceddetails
