// pysource.deduceddetails: the details store interface and its implementation.  The
// interface can be made and derived from: its four lookups are for a subclass to
// provide, its typed getters filter what GetDetails answers.  The implementation has
// its fields, construction and table, and the lookup: a scope, a single or a set of
// singles to the details of one scope, cached by scope with the dependencies of a
// sub-context (creation is in creation.cpp).
#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/shortresults.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

using extkit::Ref;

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
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The implementation.

using Impl = _CDetailsStoreImpl;

// The details left short of records, by the store, the scope and the kind hint, for the
// rest of their outermost context: a class's details are asked for by every lookup
// through it.  A store destroyed leaves none kept.
shortresults::Memo gShortDetails;

int Impl_destroy_impl(Impl* self) {
  gShortDetails.Clear();
  for (PyObject* cache : {self->_fClassDetailsCache, self->_fTypeAliasDetailsCache}) {
    if (cache == Py_None) continue;
    extkit::Ref r(PyObject_CallMethod(cache, "destroy", nullptr));
    if (!r) return -1;
  }
  return 0;
}

using Single = symrec::CSingleResolvedInfo;
using Ctx = deducectx::CInferContext;

bool IsSingle(PyObject* o) { return sharedlayouts::gBound.single_resolved.IsInstance(o); }

// Whether the scope of `single` lies in a stub file: 1 or 0, -2 with an exception set.
int InStub(Impl* self, PyObject* single) {
  if (!IsSingle(single)) {
    extkit::RaiseExpected("CSingleResolvedInfo", single);
    return -2;
  }
  PyObject* scope = reinterpret_cast<Single*>(single)->scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "loc", "CScope");
    return -2;
  }
  return StoreIsPyiLocation(self, reinterpret_cast<symrec::CScope*>(scope)->loc);
}

// The singles of `singles` in lookup order: those in stub files first, each group in
// the singles' own order.  A new list, or null with an exception set.
PyObject* StubsFirst(Impl* self, PyObject* singles) {
  Ref stubs(PyList_New(0));
  Ref others(PyList_New(0));
  if (!stubs || !others) return nullptr;
  Ref it(PyObject_GetIter(singles));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    const int stub = InStub(self, single.get());
    if (stub < 0 || PyList_Append(stub ? stubs.get() : others.get(), single.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred() || PyList_Sort(stubs.get()) < 0 || PyList_Sort(others.get()) < 0 ||
      PyList_SetSlice(stubs.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, others.get()) < 0) {
    return nullptr;
  }
  return stubs.release();
}

// A mutable copy of the set `singles` without the singles the typing support finds
// redundant.
PyObject* ReducedCopy(Impl* self, PyObject* singles) {
  Ref copy(PySet_New(singles));
  if (!copy) return nullptr;
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "RemoveRedundantSingles");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  if (TypingMethods(typing)->RemoveRedundantSingles(typing, copy.get()) < 0) return nullptr;
  return copy.release();
}

// The details of a set of singles: the first single, stubs first, that has details;
// a single of an instance of None only when no other has (the last such one).
PyObject* DetailsOfSet(Impl* self, PyObject* singles, PyObject* ctx) {
  if (extkit::gDebugChecks) {
    const int has_none = PySet_Contains(singles, Py_None);
    if (has_none < 0) return nullptr;
    if (!extkit::DebugCheck(!has_none)) return nullptr;
  }
  Ref copy(ReducedCopy(self, singles));
  if (!copy) return nullptr;
  Ref ordered(StubsFirst(self, copy.get()));
  if (!ordered) return nullptr;
  Ref none_single;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(ordered.get(), i);
    auto* single = reinterpret_cast<Single*>(item);
    const int is_none = single->vtab->ClassNameMatches(single, gNoneName, nullptr);
    if (is_none < 0) return nullptr;
    if (is_none) {
      none_single = Ref::borrow(item);
      continue;
    }
    Ref details(ImplTable(self)->_GetDetailsForSingle(self, item, ctx));
    if (!details || details.get() != Py_None) return details.release();
  }
  if (none_single) return ImplTable(self)->_GetDetailsForSingle(self, none_single.get(), ctx);
  Py_RETURN_NONE;
}

PyObject* Impl_GetDetails(Impl* self, PyObject* arg, PyObject* ctx) {
  if (symrec::gShared.scope.IsInstance(arg)) {
    return ImplTable(self)->_GetDetailsForScope(self, arg, ctx, 0);
  }
  if (IsSingle(arg)) return ImplTable(self)->_GetDetailsForSingle(self, arg, ctx);
  if (PyAnySet_Check(arg)) return DetailsOfSet(self, arg, ctx);
  PyErr_Format(PyExc_TypeError, "GetDetails() arg cannot be %R", arg);
  return nullptr;
}

PyObject* ImplStoreGetDetails(CDetailsStore* store, PyObject* arg, PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(store);
  return ImplTable(self)->GetDetails(self, arg, ctx);
}

// The alias name a generic type-alias entry declares, or None when its bytes hold
// none.
PyObject* AliasNameOf(Single* single) {
  symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
  Ref unpacked(ops->vtab->UnpackTypeAlias(ops, single->ibytes, nullptr));
  if (!unpacked) return nullptr;
  if (!PyTuple_Check(unpacked.get()) || PyTuple_GET_SIZE(unpacked.get()) < 1) {
    extkit::RaiseExpected("tuple", unpacked.get());
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(unpacked.get(), 0));
}

PyObject* Impl_GetDetailsForSingle(Impl* self, PyObject* arg, PyObject* ctx) {
  if (!IsSingle(arg)) {
    extkit::RaiseNoneAttributeOrExpected(arg, "kind", "CSingleResolvedInfo");
    return nullptr;
  }
  auto* single = reinterpret_cast<Single*>(arg);
  const auto& v = sharedlayouts::gSymrec;
  const char kind = single->kind;
  Ref scope;
  char kind_hint = 0;
  if (kind == *v.kFunctionKind || kind == *v.kMethodKind || kind == *v.kUnboundMethodKind ||
      kind == *v.kClassKind) {
    scope = Ref(single->vtab->GetDefinedScope(single));
    kind_hint = kind;
  } else {
    const int of_none = single->vtab->IsInstanceWithName(single, gNoneName);
    if (of_none < 0) return nullptr;
    if (of_none) {
      scope = Ref(single->vtab->GetClassScope(single));
    } else if (kind == *v.kGenericTypeAliasKind) {
      Ref name(AliasNameOf(single));
      if (!name) return nullptr;
      if (!PyUnicode_Check(name.get()) || !symrec::gShared.scope.IsInstance(single->scope)) {
        Py_RETURN_NONE;
      }
      auto* in = reinterpret_cast<symrec::CScope*>(single->scope);
      scope = Ref(reinterpret_cast<PyObject*>(in->vtab->ChildTypeAliasScope(in, name.get())));
    } else {
      Py_RETURN_NONE;
    }
  }
  if (!scope) return nullptr;
  if (scope.get() == Py_None) Py_RETURN_NONE;
  return ImplTable(self)->_GetDetailsForScope(self, scope.get(), ctx, kind_hint);
}

// Creates the details of `scope` under `sub`, a sub-context of the lookup's, and
// stores them (None too) with what `sub` learned.
PyObject* CreateAndStore(Impl* self, PyObject* scope, Ctx* sub, char kind_hint) {
  if (sub->vtab->AddScopeToScopesSeen(sub, reinterpret_cast<symrec::CScope*>(scope)) < 0) {
    return nullptr;
  }
  Ref details(ImplTable(self)->_CreateDetailsForScope(self, scope, reinterpret_cast<PyObject*>(sub),
                                               kind_hint));
  if (!details) return nullptr;
  if (sub->fIncomplete) {
    Ref text(PyUnicode_FromString("Incomplete in _GetDetailsForScope: %r"));
    if (!text) return nullptr;
    Ref args(PyTuple_Pack(1, scope));
    if (!args) return nullptr;
    deducectx::LogArgs log_args;
    log_args.n = 1;
    log_args.args = args.get();
    if (sub->vtab->Log(sub, text.get(), &log_args) < 0) return nullptr;
  }
  deducectx::CContextAwareCache* cache = DetailsCacheOf(self, "StoreCachedResult");
  if (!cache) return nullptr;
  Ref hold = Ref::borrow(self->_fClassDetailsCache);
  if (CacheMethods(cache)->StoreCachedResult(cache, scope, details.get(), sub, nullptr) < 0) {
    return nullptr;
  }
  return details.release();
}


PyObject* Impl_GetDetailsForScope(Impl* self, PyObject* scope_arg, PyObject* ctx_arg,
                                  char kind_hint) {
  if (!symrec::gShared.scope.IsInstance(scope_arg)) {
    extkit::RaiseNoneAttributeOrExpected(scope_arg, "IsTopLevelModule", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_arg);
  const int top = scope->vtab->IsTopLevelModule(scope);
  if (top < 0) return nullptr;
  const int instance = top ? 0 : scope->vtab->IsInstance(scope);
  if (instance < 0) return nullptr;
  if (top || instance) Py_RETURN_NONE;
  Ctx* ctx = ContextOf(ctx_arg, "fIgnoreCache");
  if (!ctx) return nullptr;
  if (!ctx->fIgnoreCache) {
    deducectx::CContextAwareCache* cache = DetailsCacheOf(self, "FindCachedResult");
    if (!cache) return nullptr;
    Ref hold = Ref::borrow(self->_fClassDetailsCache);
    Ref found(CacheMethods(cache)->FindCachedResult(cache, scope_arg, ctx, nullptr));
    if (!found) return nullptr;
    if (found.get() != Py_None) {
      if (PyObject_TypeCheck(found.get(), &gDeducedDetailsType)) return found.release();
      extkit::RaiseExpected("CDeducedDetails", found.get());
      return nullptr;
    }
  }
  Ref short_key;
  if (shortresults::Applies(ctx)) {
    short_key.reset(Py_BuildValue("(OOi)", self, scope_arg, static_cast<int>(kind_hint)));
    if (!short_key) return nullptr;
    if (PyObject* kept = gShortDetails.Find(ctx, short_key.get())) {
      return shortresults::Replay(ctx, kept);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  deducectx::SubContextArgs sub_args;
  Ctx* sub = ctx->vtab->SubContext(ctx, &sub_args);
  if (!sub) return nullptr;
  Ref hold_sub(reinterpret_cast<PyObject*>(sub));
  Ref details(CreateAndStore(self, scope_arg, sub, kind_hint));
  if (details && short_key && gShortDetails.Keep(sub, short_key.get(), details.get()) < 0) {
    details.reset();
  }
  return deducectx::ReleasedWith(sub, details.release());
}

// The details of every single of `resolved` (a set, a frozen set or a resolve
// result) that has details, each object once.
PyObject* Impl_GetDetailsSet(CDetailsStore* store, PyObject* resolved, PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(store);
  PyObject* singles = resolved;
  if (deducectx::gShared.result.IsInstance(resolved)) {
    singles = reinterpret_cast<deducectx::CResolveResult*>(resolved)->resolved;
  }
  Ref copy(ReducedCopy(self, singles));
  if (!copy) return nullptr;
  Ref found(PySet_New(nullptr));
  if (!found) return nullptr;
  Ref it(PyObject_GetIter(copy.get()));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    Ref details(ImplTable(self)->GetDetails(self, single.get(), ctx));
    if (!details) return nullptr;
    if (details.get() != Py_None && PySet_Add(found.get(), details.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return found.release();
}

// The location of the scope of the single `item`, borrowed.
PyObject* SingleScopeLoc(PyObject* item) {
  if (!IsSingle(item)) {
    extkit::RaiseNoneAttributeOrExpected(item, "scope", "CSingleResolvedInfo");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<Single*>(item)->scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "loc", "CScope");
    return nullptr;
  }
  return reinterpret_cast<symrec::CScope*>(scope)->loc;
}

PyObject* Impl_FindPrimarySingle(Impl* self, PyObject* scope_arg, PyObject* all_singles) {
  if (!PyList_Check(all_singles)) {
    extkit::RaiseExpected("list", all_singles);
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(all_singles);
  if (n == 0) {
    if (!extkit::DebugCheck(false)) return nullptr;
    PyErr_Format(PyExc_ValueError, "all_singles must contain 1+ item; all_singles=%R",
                 all_singles);
    return nullptr;
  }
  if (n == 1) return Py_NewRef(PyList_GET_ITEM(all_singles, 0));
  // The location questions may run Python code: the list is read afresh at each step.
  Ref keep_list = Ref::borrow(all_singles);
  Ref first = Ref::borrow(PyList_GET_ITEM(all_singles, 0));
  if (!symrec::gShared.scope.IsInstance(scope_arg)) {
    extkit::RaiseNoneAttributeOrExpected(scope_arg, "loc", "CScope");
    return nullptr;
  }
  PyObject* scope_loc = reinterpret_cast<symrec::CScope*>(scope_arg)->loc;
  deduceengine::CDeduceEngine* engine = StoreEngine(self, "_fLocCache");
  if (!engine) return nullptr;
  PyObject* memo_obj = engine->_fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo_obj)) {
    extkit::RaiseNoneAttributeOrExpected(memo_obj, "GetPrimaryLocation", "CPlaceMemo");
    return nullptr;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(memo_obj);
  Ref hold_memo = Ref::borrow(memo_obj);
  Ref primary_loc(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, scope_loc));
  if (!primary_loc) return nullptr;
  Ref own_file;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all_singles); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(all_singles, i));
    PyObject* loc = SingleScopeLoc(item.get());
    if (!loc) return nullptr;
    Ref hold_loc = Ref::borrow(loc);
    const int primary = PyObject_RichCompareBool(loc, primary_loc.get(), Py_EQ);
    if (primary < 0) return nullptr;
    if (primary) return item.release();
    const int own = PyObject_RichCompareBool(loc, scope_loc, Py_EQ);
    if (own < 0) return nullptr;
    if (own) own_file = std::move(item);
  }
  return own_file ? own_file.release() : first.release();
}

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* ContextType() { return deducectx::gShared.ctx.type; }

using ScopeArg = extkit::Arg<"scope", extkit::InstanceOf<ScopeType, true>>;
using ListArg = extkit::Arg<"all_singles", extkit::Exact<&PyList_Type, true>>;
using KindHintArg = extkit::Opt<"kind_hint", extkit::SignedIn<int8_t, "int8_t">, 0>;

// The Python form of creation, which takes a kind hint as a number (the lookup's is
// in the shared header).
PyObject* PyCreateDetailsForScope(Impl* self, PyObject* scope, PyObject* ctx, int8_t kind_hint) {
  return ImplTable(self)->_CreateDetailsForScope(self, scope, ctx, static_cast<char>(kind_hint));
}

using ImplDestroyImpl = extkit::Method<Impl_destroy_impl, "_destroy_impl", extkit::AsNone>;
using ImplGetDetails = extkit::Method<Impl_GetDetails, "GetDetails", extkit::AsObject<>,
                                      extkit::Arg<"arg">, extkit::Arg<"ctx">>;
using ImplGetDetailsForSingle =
    extkit::Method<Impl_GetDetailsForSingle, "_GetDetailsForSingle", extkit::AsObject<>,
                   extkit::Arg<"single", extkit::InstanceOf<SingleType, true>>,
                   extkit::Arg<"ctx">>;
using ImplCreateDetailsForScope =
    extkit::Method<PyCreateDetailsForScope, "_CreateDetailsForScope", extkit::AsObject<>,
                   ScopeArg, extkit::Arg<"ctx", extkit::InstanceOf<ContextType, true>>,
                   KindHintArg>;
using ImplCreateClassDetails =
    extkit::Method<Impl_CreateClassDetails, "_CreateClassDetails", extkit::AsObject<>, ScopeArg,
                   ListArg, extkit::Arg<"ctx">>;
using ImplCreateCallableDetails =
    extkit::Method<Impl_CreateCallableDetails, "_CreateCallableDetails", extkit::AsObject<>,
                   ScopeArg, ListArg, extkit::Arg<"ctx">>;
using ImplFindPrimarySingle =
    extkit::Method<Impl_FindPrimarySingle, "_FindPrimarySingle", extkit::AsObject<>, ScopeArg,
                   ListArg>;

#define DI_STUB(member) EXTKIT_STUB_SLOT(_CDetailsStoreImpl_vtab, "_CDetailsStoreImpl", member)
_CDetailsStoreImpl_vtab gImplVtab = {
    .base = {},
    ._destroy_impl = ImplDestroyImpl::Entry,
    .GetDetails = ImplGetDetails::Entry,
    .GetDetailsForInstance = GetDetailsForInstance,
    ._IsEnumSubClass = StoreIsEnumSubClass,
    .GetClassDetailsIfEnumSubClass = StoreGetClassDetailsIfEnumSubClass,
    ._GetDetailsForSingle = Impl_GetDetailsForSingle,
    ._GetDetailsForScope = Impl_GetDetailsForScope,
    ._CreateDetailsForScope = Impl_CreateDetailsForScope,
    ._CreateClassDetails = Impl_CreateClassDetails,
    ._CreateCallableDetails = Impl_CreateCallableDetails,
    ._InitializeClassDetails = StoreInitializeClassDetails,
    ._InitializeSpecialFormDetails = InitializeSpecialFormDetails,
    ._InitializeLiteralDetails = InitializeLiteralDetails,
    ._GetLiteralValueListFromSpecialForm = GetLiteralValueListFromSpecialForm,
    ._FindClassOrderedTypeVars = FindClassOrderedTypeVars,
    ._FindDefOrderedTypeVars = FindDefOrderedTypeVars,
    ._FindTypeParamsNames = FindTypeParamsNames,
    ._GetBaseNameList = StoreGetBaseNameList,
    ._FindSingleFileTypeVarInfo = FindSingleFileTypeVarInfo,
    ._FindMethodFlags = FindMethodFlags,
    ._PreferPyiKeyFunc = PreferPyiKeyFunc,
    ._FindImmediateBaseList = StoreFindImmediateBaseList,
    ._GetLongestSubscripts = StoreGetLongestSubscripts,
    ._FindGenericWithAllSubscripts = StoreFindGenericWithAllSubscripts,
    ._FindAllBasesFromDetails = StoreFindAllBasesFromDetails,
    ._FindEffectiveLiteralBaseList = FindEffectiveLiteralBaseList,
    ._GetCommonBaseDetails = StoreGetCommonBaseDetails,
    ._GetBuiltinObjectDetails = StoreGetBuiltinObjectDetails,
    ._IsBuiltinObjectClass = StoreIsBuiltinObjectClass,
    ._FindSingleImmediateBase = StoreFindSingleImmediateBase,
    ._FindPrimarySingle = Impl_FindPrimarySingle,
    .GetTypeAliasDetailsForName = GetTypeAliasDetailsForName,
    ._FindTypeAliasDetails = FindTypeAliasDetails,
    ._GetTypeAliasDefinition = GetTypeAliasDefinition,
    ._GetTypeAliasOrderedTypeVars = GetTypeAliasOrderedTypeVars,
    ._CreateDefLineDetails = CreateDefLineDetails,
};

using ImplFields = destroyable::DerivedFields<
    &gDetailsStoreImplType, &Impl::_fEngine, &Impl::_fTypingSupportImpl, &Impl::_fLocCache,
    &Impl::_fClassDetailsCache, &Impl::_fTypeAliasDetailsCache>;

PyObject* Impl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return ImplFields::New(type, args, kwds, &gImplVtab.base.base);
}

int Impl_Init(Impl* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  // The engine's location cache is checked before anything is kept.
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -1;
  }
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  if (!extkit::CheckInstanceArg(loc_cache, sharedlayouts::gBound.place_memo.type, "_fLocCache",
                                true)) {
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupportImpl, typing_support);
  extkit::SetField(self->_fLocCache, loc_cache);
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

PyMethodDef gImplMethods[] = {
    ImplDestroyImpl::Def("Destroys the two details caches."),
    ImplGetDetails::Def("The details of a scope, a single or a set of singles, or None."),
    GetDetailsForInstanceForm::Def("The details of the class of the value arg stands for."),
    ImplGetDetailsSet::Def("The set of the details of each single that has details."),
    GetDetailsSetForInstancesForm::Def("The set of the details of the members' classes."),
    BasesMethods().IsEnumSubClass,
    BasesMethods().GetClassDetailsIfEnumSubClass,
    ImplGetDetailsForSingle::Def("The details of the scope a single stands for, or None."),
    GetDetailsForScopeForm::Def("The cached details of a scope, created on a miss, or None."),
    ImplCreateDetailsForScope::Def("New details of a scope by its kind, or None."),
    ImplCreateClassDetails::Def("New, filled class details of a class scope."),
    ImplCreateCallableDetails::Def("New callable details of a def scope."),
    BasesMethods().InitializeClassDetails,
    InitializeSpecialFormDetailsDef(),
    InitializeLiteralDetailsDef(),
    GetLiteralValueListFromSpecialFormDef(),
    FindClassOrderedTypeVarsForm::Def("(type variables, declared parameters) of a class."),
    FindDefOrderedTypeVarsForm::Def("(type variables, declared parameters) of a def."),
    FindTypeParamsNamesForm::StaticDef("The names of declared type parameters."),
    BasesMethods().GetBaseNameList,
    FindSingleFileTypeVarInfoForm::Def("The per-file type-variable info of a class or def."),
    FindMethodFlagsForm::Def("The method-kind flags of a def over its defining files."),
    PreferPyiKeyFuncForm::Def("The sort key putting stub files' singles first."),
    BasesMethods().FindImmediateBaseList,
    BasesMethods().GetLongestSubscripts,
    BasesMethods().FindGenericWithAllSubscripts,
    BasesMethods().FindAllBasesFromDetails,
    FindEffectiveLiteralBaseListDef(),
    BasesMethods().GetCommonBaseDetails,
    BasesMethods().GetBuiltinObjectDetails,
    BasesMethods().IsBuiltinObjectClass,
    ImplFindPrimarySingle::Def("The single of a scope's singles that its details record."),
    GetTypeAliasDetailsForNameDef(),
    FindTypeAliasDetailsDef(),
    GetTypeAliasDefinitionDef(),
    GetTypeAliasOrderedTypeVarsDef(),
    CreateDefLineDetailsForm::Def("The details of a def-line scope, or None."),
    extkit::kEndMethods};

#define DI_MEMBER(name) EXTKIT_READONLY_OBJECT(_CDetailsStoreImpl, name)
PyGetSetDef gImplGetSet[] = {DI_MEMBER(_fEngine), DI_MEMBER(_fTypingSupportImpl),
                             DI_MEMBER(_fLocCache), DI_MEMBER(_fClassDetailsCache),
                             DI_MEMBER(_fTypeAliasDetailsCache),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyObject* GetDetailsForScopeByNumber(Impl* self, PyObject* scope, PyObject* ctx,
                                     int8_t kind_hint) {
  return ImplTable(self)->_GetDetailsForScope(self, scope, ctx, static_cast<char>(kind_hint));
}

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
  gImplVtab.base.GetDetailsForInstance = InterfaceGetDetailsForInstance;
  gImplVtab.base.GetDetailsSet = Impl_GetDetailsSet;
  gImplVtab.base.GetDetailsSetForInstances = GetDetailsSetForInstances;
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
  Py_XSETREF(gNoneName, PyUnicode_InternFromString("None"));
  if (!gNoneName) return -1;
  return deducectx::ImportShared();
}

PyTypeObject gDetailsStoreType = extkit::StaticType(
    "pysource.deduceddetails.CDetailsStore", sizeof(CDetailsStore),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gDetailsStoreImplType = extkit::StaticType(
    "pysource.deduceddetails._CDetailsStoreImpl", sizeof(_CDetailsStoreImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceddetails
