// pysource.deduceddetails: the details store interface and its implementation.  The
// interface can be made and derived from; its operations are not built yet and raise
// NotImplementedError.  The implementation has its fields, construction and table;
// until details are built it knows the details of no scope.
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"

namespace deduceddetails {
namespace {

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

#define DS_STUB(member) EXTKIT_STUB_SLOT(CDetailsStore_vtab, "CDetailsStore", member)
CDetailsStore_vtab gStoreVtab = {
    .base = {},
    DS_STUB(GetDetails),
    DS_STUB(GetClassDetails),
    DS_STUB(GetCallableDetails),
    DS_STUB(GetTypeAliasDetails),
    DS_STUB(GetDefLineDetails),
    DS_STUB(GetDetailsSet),
    DS_STUB(GetDetailsForInstance),
    DS_STUB(GetDetailsSetForInstances),
};

PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (o) reinterpret_cast<CDetailsStore*>(o)->base.vtab = &gStoreVtab.base;
  return o;
}

int Store_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CDetailsStore", args, kwds)) return -1;
  return destroyable::InitBase(self);
}

#define DS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CDetailsStore." #name>, nullptr)
PyMethodDef gStoreMethods[] = {
    DS_PY(GetDetails),          DS_PY(GetClassDetails),   DS_PY(GetCallableDetails),
    DS_PY(GetTypeAliasDetails), DS_PY(GetDefLineDetails), DS_PY(GetDetailsSet),
    DS_PY(GetDetailsForInstance), DS_PY(GetDetailsSetForInstances),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// The implementation.

using Impl = _CDetailsStoreImpl;

int Impl_destroy_impl(Impl* self) {
  for (PyObject* cache : {self->_fClassDetailsCache, self->_fTypeAliasDetailsCache}) {
    if (cache == Py_None) continue;
    extkit::Ref r(PyObject_CallMethod(cache, "destroy", nullptr));
    if (!r) return -1;
  }
  return 0;
}

// No details are known yet.
PyObject* NoDetails(Impl*, PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* NoStoreDetails(CDetailsStore*, PyObject*, PyObject*) { Py_RETURN_NONE; }

using ImplDestroyImpl = extkit::Method<Impl_destroy_impl, "_destroy_impl", extkit::AsNone>;
using ImplGetDetails = extkit::Method<NoDetails, "GetDetails", extkit::AsObject<>,
                                      extkit::Arg<"arg">, extkit::Arg<"ctx">>;
using ImplGetDetailsForInstance =
    extkit::Method<NoDetails, "GetDetailsForInstance", extkit::AsObject<>, extkit::Arg<"arg">,
                   extkit::Arg<"ctx">>;

#define DI_STUB(member) EXTKIT_STUB_SLOT(_CDetailsStoreImpl_vtab, "_CDetailsStoreImpl", member)
_CDetailsStoreImpl_vtab gImplVtab = {
    .base = {},
    ._destroy_impl = ImplDestroyImpl::Entry,
    .GetDetails = ImplGetDetails::Entry,
    .GetDetailsForInstance = ImplGetDetailsForInstance::Entry,
    DI_STUB(_IsEnumSubClass),
    DI_STUB(GetClassDetailsIfEnumSubClass),
    DI_STUB(_GetDetailsForSingle),
    DI_STUB(_GetDetailsForScope),
    DI_STUB(_CreateDetailsForScope),
    DI_STUB(_CreateClassDetails),
    DI_STUB(_CreateCallableDetails),
    DI_STUB(_InitializeClassDetails),
    DI_STUB(_InitializeSpecialFormDetails),
    DI_STUB(_InitializeLiteralDetails),
    DI_STUB(_GetLiteralValueListFromSpecialForm),
    DI_STUB(_FindClassOrderedTypeVars),
    DI_STUB(_FindDefOrderedTypeVars),
    DI_STUB(_FindTypeParamsNames),
    DI_STUB(_GetBaseNameList),
    DI_STUB(_FindSingleFileTypeVarInfo),
    DI_STUB(_FindMethodFlags),
    DI_STUB(_PreferPyiKeyFunc),
    DI_STUB(_FindImmediateBaseList),
    DI_STUB(_GetLongestSubscripts),
    DI_STUB(_FindGenericWithAllSubscripts),
    DI_STUB(_FindAllBasesFromDetails),
    DI_STUB(_FindEffectiveLiteralBaseList),
    DI_STUB(_GetCommonBaseDetails),
    DI_STUB(_GetBuiltinObjectDetails),
    DI_STUB(_IsBuiltinObjectClass),
    DI_STUB(_FindSingleImmediateBase),
    DI_STUB(_FindPrimarySingle),
    DI_STUB(GetTypeAliasDetailsForName),
    DI_STUB(_FindTypeAliasDetails),
    DI_STUB(_GetTypeAliasDefinition),
    DI_STUB(_GetTypeAliasOrderedTypeVars),
    DI_STUB(_CreateDefLineDetails),
};

using ImplFields = destroyable::DerivedFields<
    &gDetailsStoreImplType, &Impl::_fEngine, &Impl::_fTypingSupportImpl, &Impl::_fLocCache,
    &Impl::_fClassDetailsCache, &Impl::_fTypeAliasDetailsCache>;

PyObject* Impl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return ImplFields::New(type, args, kwds, &gImplVtab.base.base);
}

int Impl_Init(Impl* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupportImpl, typing_support);
  extkit::SetField(self->_fLocCache,
                   engine == Py_None
                       ? Py_None
                       : reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache);
  extkit::Ref classes(deducectx::NewContextAwareCache("ClassDetailsCache", 20000));
  if (!classes) return -1;
  extkit::SetField(self->_fClassDetailsCache, classes.get());
  extkit::Ref aliases(deducectx::NewContextAwareCache("TypeAliasDetailsCache", 2000));
  if (!aliases) return -1;
  extkit::SetField(self->_fTypeAliasDetailsCache, aliases.get());
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }

using ImplInit = extkit::Method<Impl_Init, "__init__", extkit::AsNone,
                                extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                                extkit::Arg<"typing_support", extkit::InstanceOf<TypingType, true>>>;

PyMethodDef gImplMethods[] = {ImplDestroyImpl::Def(), ImplGetDetails::Def(),
                              ImplGetDetailsForInstance::Def(), extkit::kEndMethods};

#define DI_MEMBER(name) EXTKIT_READONLY_OBJECT(_CDetailsStoreImpl, name)
PyGetSetDef gImplGetSet[] = {DI_MEMBER(_fEngine), DI_MEMBER(_fTypingSupportImpl),
                             DI_MEMBER(_fLocCache), DI_MEMBER(_fClassDetailsCache),
                             DI_MEMBER(_fTypeAliasDetailsCache),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int CreateStoreClasses(PyObject* m) {
  gStoreVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gDetailsStoreType;
  t.tp_base = &DestroyableType();
  t.tp_new = Store_new;
  t.tp_init = Store_init;
  t.tp_traverse = DestroyableType().tp_traverse;
  t.tp_clear = DestroyableType().tp_clear;
  t.tp_methods = gStoreMethods;
  t.tp_doc = "The details store interface: details of scopes, created and cached on demand.";
  if (extkit::PublishType(m, &t, &gStoreVtab) < 0) return -1;
  gImplVtab.base = gStoreVtab;
  for (auto slot : {&CDetailsStore_vtab::GetDetails, &CDetailsStore_vtab::GetClassDetails,
                    &CDetailsStore_vtab::GetCallableDetails,
                    &CDetailsStore_vtab::GetTypeAliasDetails,
                    &CDetailsStore_vtab::GetDefLineDetails,
                    &CDetailsStore_vtab::GetDetailsForInstance}) {
    gImplVtab.base.*slot = NoStoreDetails;
  }
  PyTypeObject& i = gDetailsStoreImplType;
  i.tp_base = &gDetailsStoreType;
  i.tp_new = Impl_new;
  i.tp_init = ImplInit::Init<"_CDetailsStoreImpl">;
  i.tp_traverse = ImplFields::Traverse;
  i.tp_clear = ImplFields::Clear;
  i.tp_dealloc = ImplFields::Dealloc;
  i.tp_methods = gImplMethods;
  i.tp_getset = gImplGetSet;
  i.tp_doc = "The details store: details of scopes, created and cached on demand.";
  return extkit::PublishType(m, &i, &gImplVtab);
}

// What the implementation checks its arguments against.
int ImportStoreDependencies() {
  if (deduceengine::ImportShared() < 0 || deducetyping::ImportShared() < 0) return -1;
  return deducectx::ImportShared();
}

PyTypeObject gDetailsStoreType = extkit::StaticType(
    "pysource.deduceddetails.CDetailsStore", sizeof(CDetailsStore),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gDetailsStoreImplType = extkit::StaticType(
    "pysource.deduceddetails._CDetailsStoreImpl", sizeof(_CDetailsStoreImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceddetails
