// pysource.deduceddetails: the details store interface and its implementation.  The
// interface can be made and derived from: its four lookups are for a subclass to
// provide, its typed getters filter what GetDetails answers.  The implementation has its fields, construction and table; until details are
// built it knows classes only, as class details without bases, and no type alias by
// name.
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

using extkit::Ref;

symrec::CreateSingleResolvedForClass_fn* gCreateSingleResolvedForClass = nullptr;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

const CDetailsStore_vtab* StoreMethods(CDetailsStore* self) {
  return reinterpret_cast<const CDetailsStore_vtab*>(self->base.vtab);
}

// What GetDetails answers, through the table (so an override answers), when it is
// an instance of `Wanted`; None for other details.
template <PyTypeObject* Wanted>
PyObject* Store_GetTypedDetails(CDetailsStore* self, PyObject* arg, PyObject* ctx) {
  Ref details(StoreMethods(self)->GetDetails(self, arg, ctx));
  if (!details) return nullptr;
  if (PyObject_TypeCheck(details.get(), Wanted)) return details.release();
  if (details.get() != Py_None && !PyObject_TypeCheck(details.get(), &gDeducedDetailsType)) {
    extkit::RaiseExpected("CDeducedDetails", details.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <PyTypeObject* Wanted, extkit::FixedName Name>
using TypedGetter = extkit::Method<Store_GetTypedDetails<Wanted>, Name, extkit::AsObject<>,
                                   extkit::Arg<"arg">, extkit::Arg<"ctx">>;
using StoreGetClassDetails = TypedGetter<&gClassDetailsType, "GetClassDetails">;
using StoreGetCallableDetails = TypedGetter<&gCallableDetailsType, "GetCallableDetails">;
using StoreGetTypeAliasDetails = TypedGetter<&gTypeAliasDetailsType, "GetTypeAliasDetails">;
using StoreGetDefLineDetails = TypedGetter<&gDefLineDetailsType, "GetDefLineDetails">;

// The operations a store class provides: without an override, NotImplementedError.
PyObject* Abstract(CDetailsStore*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

using DetailsResult = extkit::AsObject<PyObject, &gDeducedDetailsType, true>;
using SetResult = extkit::AsObject<PyObject, &PySet_Type, true>;
using StoreGetDetails = extkit::Overridable<Abstract, "GetDetails", DetailsResult,
                                            extkit::Arg<"arg">, extkit::Arg<"ctx">>;
using StoreGetDetailsSet = extkit::Overridable<Abstract, "GetDetailsSet", SetResult,
                                               extkit::Arg<"resolved">, extkit::Arg<"ctx">>;
using StoreGetDetailsForInstance =
    extkit::Overridable<Abstract, "GetDetailsForInstance", DetailsResult, extkit::Arg<"arg">,
                        extkit::Arg<"ctx">>;
using StoreGetDetailsSetForInstances =
    extkit::Overridable<Abstract, "GetDetailsSetForInstances", SetResult,
                        extkit::Arg<"resolved", extkit::Exact<&PySet_Type, true>>,
                        extkit::Arg<"ctx">>;

CDetailsStore_vtab gStoreVtab = {
    .base = {},
    .GetDetails = StoreGetDetails::Entry,
    .GetClassDetails = StoreGetClassDetails::Entry,
    .GetCallableDetails = StoreGetCallableDetails::Entry,
    .GetTypeAliasDetails = StoreGetTypeAliasDetails::Entry,
    .GetDefLineDetails = StoreGetDefLineDetails::Entry,
    .GetDetailsSet = StoreGetDetailsSet::Entry,
    .GetDetailsForInstance = StoreGetDetailsForInstance::Entry,
    .GetDetailsSetForInstances = StoreGetDetailsSetForInstances::Entry,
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

PyMethodDef gStoreMethods[] = {
    StoreGetDetails::Def("The details of a scope, a single or a set of singles, or None."),
    StoreGetClassDetails::Def("The class details of a scope, single or set; None for others."),
    StoreGetCallableDetails::Def("The callable details of arg; None for others."),
    StoreGetTypeAliasDetails::Def("The type-alias details of arg; None for others."),
    StoreGetDefLineDetails::Def("The def-line details of arg; None for others."),
    StoreGetDetailsSet::Def("The set of the details of each record that has details."),
    StoreGetDetailsForInstance::Def("The details of the class of an instance, or None."),
    StoreGetDetailsSetForInstances::Def("The set of the details of the instances' classes."),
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

// No details but those of classes are known yet.
PyObject* NoDetails(Impl*, PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* NoStoreDetails(CDetailsStore*, PyObject*, PyObject*) { Py_RETURN_NONE; }

// Whether the record of the scope's parent defines its leaf as a class: 1 or 0, -2
// with an exception set.  The parent record's entries are read with the engine, so
// their conditions apply.
int ScopeIsClass(Impl* self, symrec::CScope* scope, PyObject* ctx) {
  const int top = scope->vtab->IsTopLevelModule(scope);
  if (top != 0) return top == 1 ? 0 : -2;
  const int instance = scope->vtab->IsInstance(scope);
  if (instance != 0) return instance == 1 ? 0 : -2;
  Ref parent(scope->vtab->Parent(scope));
  if (!parent) return -2;
  if (parent.get() == Py_None) return 0;
  if (self->_fEngine == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'GetScopeRec'");
    return -2;
  }
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  deduceengine::GetScopeRecArgs rec_args;
  rec_args.n = 1;
  rec_args.ctx = ctx;
  Ref hold(Py_NewRef(self->_fEngine));
  Ref rec(reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab)
              ->GetScopeRec(engine, parent.get(), &rec_args));
  if (!rec) return -2;
  if (rec.get() == Py_None) return 0;
  if (!extkit::CheckInstanceArg(rec.get(), scoperec::gShared.rec.type, "scope record", false)) {
    return -2;
  }
  symrec::LeafNameArgs leaf_args;
  Ref leaf(scope->vtab->LeafName(scope, &leaf_args));
  if (!leaf) return -2;
  auto* r = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
  Ref ibytes(r->vtab->GetInfoBytes(r, leaf.get(), nullptr));
  if (!ibytes) return -2;
  if (!PyBytes_Check(ibytes.get()) || PyBytes_GET_SIZE(ibytes.get()) == 0) return 0;
  deduceiterators::PrefixFilterArgs iter_args;
  Ref iter(deduceiterators::gShared.InfoBytesIter(
      ibytes.get(), reinterpret_cast<symrec::CScope*>(parent.get()), self->_fEngine, ctx,
      &iter_args));
  if (!iter) return -2;
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter.get());
  int found = 0;
  for (;;) {
    const int r = it->vtab->AdvanceToNext(it);
    if (r == -2) return -2;
    if (r == 0) break;
    if (it->vtab->GetCurrentKind(it) == *sharedlayouts::gSymrec.kClassKind) {
      found = 1;
      break;
    }
  }
  return it->vtab->Done(it) < 0 ? -2 : found;
}

// The class details of one scope or single, None when it is not a class.
PyObject* ClassDetailsOf(Impl* self, PyObject* arg, PyObject* ctx) {
  PyObject* store = reinterpret_cast<PyObject*>(self);
  if (symrec::gShared.scope.IsInstance(arg)) {
    const int is_class = ScopeIsClass(self, reinterpret_cast<symrec::CScope*>(arg), ctx);
    if (is_class < 0) return nullptr;
    if (!is_class) Py_RETURN_NONE;
    Ref unspecialized(reinterpret_cast<PyObject*>(
        reinterpret_cast<symrec::CScope*>(arg)->vtab->Unspecialized(
            reinterpret_cast<symrec::CScope*>(arg))));
    if (!unspecialized) return nullptr;
    Ref primary(gCreateSingleResolvedForClass(unspecialized.get(), nullptr));
    if (!primary) return nullptr;
    return NewBaselessClassDetails(arg, store, primary.get());
  }
  if (!sharedlayouts::gBound.single_resolved.IsInstance(arg)) Py_RETURN_NONE;
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(arg);
  if (single->kind != *sharedlayouts::gSymrec.kClassKind) Py_RETURN_NONE;
  Ref scope(single->vtab->GetDefinedScope(single));
  if (!scope) return nullptr;
  if (!symrec::gShared.scope.IsInstance(scope.get())) Py_RETURN_NONE;
  return NewBaselessClassDetails(scope.get(), store, arg);
}

// Until details are built: a class scope, a class single, or a set holding one
// (the first in set order) gives class details without bases; anything else of
// those kinds None.
PyObject* ClassOnlyDetails(Impl* self, PyObject* arg, PyObject* ctx) {
  if (symrec::gShared.scope.IsInstance(arg) ||
      sharedlayouts::gBound.single_resolved.IsInstance(arg)) {
    return ClassDetailsOf(self, arg, ctx);
  }
  if (!PyAnySet_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "GetDetails() arg cannot be %R", arg);
    return nullptr;
  }
  Ref it(PyObject_GetIter(arg));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    if (!sharedlayouts::gBound.single_resolved.IsInstance(single.get())) continue;
    Ref details(ClassDetailsOf(self, single.get(), ctx));
    if (!details || details.get() != Py_None) return details.release();
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* ImplStoreGetDetails(CDetailsStore* self, PyObject* arg, PyObject* ctx) {
  return ClassOnlyDetails(reinterpret_cast<Impl*>(self), arg, ctx);
}

// Until details are built: the set of the class details of the class singles among
// `resolved` (a set, a frozen set or a resolve result).
PyObject* Impl_GetDetailsSet(CDetailsStore* self, PyObject* resolved, PyObject* ctx) {
  PyObject* singles = resolved;
  if (deducectx::gShared.result.IsInstance(resolved)) {
    singles = reinterpret_cast<deducectx::CResolveResult*>(resolved)->resolved;
  }
  if (!PyAnySet_Check(singles)) {
    extkit::RaiseExpected("set", singles);
    return nullptr;
  }
  Ref found(PySet_New(nullptr));
  if (!found) return nullptr;
  Ref it(PyObject_GetIter(singles));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    Ref details(ClassDetailsOf(reinterpret_cast<Impl*>(self), single.get(), ctx));
    if (!details) return nullptr;
    if (details.get() != Py_None && PySet_Add(found.get(), details.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return found.release();
}

// No instance has details yet.
PyObject* Impl_GetDetailsSetForInstances(CDetailsStore*, PyObject* resolved, PyObject*) {
  if (resolved != Py_None && !PySet_CheckExact(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return nullptr;
  }
  return PySet_New(nullptr);
}

using ImplDestroyImpl = extkit::Method<Impl_destroy_impl, "_destroy_impl", extkit::AsNone>;
using ImplGetDetails = extkit::Method<ClassOnlyDetails, "GetDetails", extkit::AsObject<>,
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
    ._IsEnumSubClass = StoreIsEnumSubClass,
    .GetClassDetailsIfEnumSubClass = StoreGetClassDetailsIfEnumSubClass,
    DI_STUB(_GetDetailsForSingle),
    DI_STUB(_GetDetailsForScope),
    DI_STUB(_CreateDetailsForScope),
    ._CreateClassDetails = StoreCreateClassDetails,
    DI_STUB(_CreateCallableDetails),
    ._InitializeClassDetails = StoreInitializeClassDetails,
    DI_STUB(_InitializeSpecialFormDetails),
    DI_STUB(_InitializeLiteralDetails),
    DI_STUB(_GetLiteralValueListFromSpecialForm),
    DI_STUB(_FindClassOrderedTypeVars),
    DI_STUB(_FindDefOrderedTypeVars),
    DI_STUB(_FindTypeParamsNames),
    ._GetBaseNameList = StoreGetBaseNameList,
    DI_STUB(_FindSingleFileTypeVarInfo),
    DI_STUB(_FindMethodFlags),
    DI_STUB(_PreferPyiKeyFunc),
    ._FindImmediateBaseList = StoreFindImmediateBaseList,
    ._GetLongestSubscripts = StoreGetLongestSubscripts,
    ._FindGenericWithAllSubscripts = StoreFindGenericWithAllSubscripts,
    ._FindAllBasesFromDetails = StoreFindAllBasesFromDetails,
    DI_STUB(_FindEffectiveLiteralBaseList),
    ._GetCommonBaseDetails = StoreGetCommonBaseDetails,
    ._GetBuiltinObjectDetails = StoreGetBuiltinObjectDetails,
    ._IsBuiltinObjectClass = StoreIsBuiltinObjectClass,
    ._FindSingleImmediateBase = StoreFindSingleImmediateBase,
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

using ImplGetDetailsSet =
    extkit::Method<Impl_GetDetailsSet, "GetDetailsSet", extkit::AsObject<>,
                   extkit::Arg<"resolved">, extkit::Arg<"ctx">>;
using ImplGetDetailsSetForInstances =
    extkit::Method<Impl_GetDetailsSetForInstances, "GetDetailsSetForInstances",
                   extkit::AsObject<>, extkit::Arg<"resolved">, extkit::Arg<"ctx">>;

#define DI_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"_CDetailsStoreImpl." #name>, nullptr)
#define DI_STATIC(name)                                                                   \
  {#name,                                                                                \
   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                            \
       extkit::NotYetFunction<"_CDetailsStoreImpl." #name>)),                             \
   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr}
PyMethodDef gImplMethods[] = {
    ImplDestroyImpl::Def(), ImplGetDetails::Def(), ImplGetDetailsForInstance::Def(),
    ImplGetDetailsSet::Def(), ImplGetDetailsSetForInstances::Def(),
    BasesMethods().IsEnumSubClass, BasesMethods().GetClassDetailsIfEnumSubClass, DI_PY(_GetDetailsForSingle),
    DI_PY(_GetDetailsForScope), DI_PY(_CreateDetailsForScope), BasesMethods().CreateClassDetails,
    DI_PY(_CreateCallableDetails), BasesMethods().InitializeClassDetails,
    DI_PY(_InitializeSpecialFormDetails), DI_PY(_InitializeLiteralDetails),
    DI_PY(_GetLiteralValueListFromSpecialForm), DI_PY(_FindClassOrderedTypeVars),
    DI_PY(_FindDefOrderedTypeVars), DI_STATIC(_FindTypeParamsNames), BasesMethods().GetBaseNameList,
    DI_PY(_FindSingleFileTypeVarInfo), DI_PY(_FindMethodFlags), DI_PY(_PreferPyiKeyFunc),
    BasesMethods().FindImmediateBaseList, BasesMethods().GetLongestSubscripts,
    BasesMethods().FindGenericWithAllSubscripts, BasesMethods().FindAllBasesFromDetails,
    DI_PY(_FindEffectiveLiteralBaseList), BasesMethods().GetCommonBaseDetails,
    BasesMethods().GetBuiltinObjectDetails, BasesMethods().IsBuiltinObjectClass, DI_PY(_FindPrimarySingle),
    EXTKIT_METHOD_ENTRY("GetTypeAliasDetailsForName", extkit::AnswerFunction<extkit::AnswerNone>,
                        "The details of the type alias the term names (none known yet)."),
    DI_PY(_FindTypeAliasDetails), DI_STATIC(_GetTypeAliasDefinition),
    DI_PY(_GetTypeAliasOrderedTypeVars), DI_PY(_CreateDefLineDetails),
    extkit::kEndMethods};

#define DI_MEMBER(name) EXTKIT_READONLY_OBJECT(_CDetailsStoreImpl, name)
PyGetSetDef gImplGetSet[] = {DI_MEMBER(_fEngine), DI_MEMBER(_fTypingSupportImpl),
                             DI_MEMBER(_fLocCache), DI_MEMBER(_fClassDetailsCache),
                             DI_MEMBER(_fTypeAliasDetailsCache),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int CreateStoreInterface(PyObject* m) {
  gStoreVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gDetailsStoreType;
  t.tp_base = &DestroyableType();
  t.tp_new = Store_new;
  t.tp_init = Store_init;
  t.tp_traverse = DestroyableType().tp_traverse;
  t.tp_clear = DestroyableType().tp_clear;
  t.tp_methods = gStoreMethods;
  t.tp_doc = "The details store interface: details of scopes, created and cached on demand.";
  return extkit::PublishType(m, &t, &gStoreVtab);
}

int CreateStoreImpl(PyObject* m) {
  gImplVtab.base = gStoreVtab;
  gImplVtab.base.GetDetails = ImplStoreGetDetails;
  gImplVtab.base.GetDetailsForInstance = NoStoreDetails;
  gImplVtab.base.GetDetailsSet = Impl_GetDetailsSet;
  gImplVtab.base.GetDetailsSetForInstances = Impl_GetDetailsSetForInstances;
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
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      scoperec::ImportShared() < 0 || deduceiterators::ImportShared() < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kCreateSingleResolvedForClass,
                     gCreateSingleResolvedForClass) < 0) {
    return -1;
  }
  return deducectx::ImportShared();
}

PyTypeObject gDetailsStoreType = extkit::StaticType(
    "pysource.deduceddetails.CDetailsStore", sizeof(CDetailsStore),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gDetailsStoreImplType = extkit::StaticType(
    "pysource.deduceddetails._CDetailsStoreImpl", sizeof(_CDetailsStoreImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceddetails
