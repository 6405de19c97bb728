// Test-only module for pysource.deduceiterators: doubles of the engine and of the
// simple condition evaluator, C subclasses whose operations the iterators call
// forward to Python methods of the same name (a test derives from them in Python and
// defines those methods), setters for the members the iterators read, and calls of the
// iterators' C-level tables and exported factories.
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "extkit/module.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/deduceiterators.h"
#include "pysource/symrec.h"

namespace {

using deduceengine::CDeduceEngine;
using deduceengine::CSimpleConditionEvaluator;
using deduceiterators::CInfoBytesIter;
using extkit::Ref;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// self.<name>(*args): a new reference or null.
PyObject* CallMethod(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
  Ref method(PyObject_GetAttrString(self, name));
  if (!method) return nullptr;
  PyObject* a[8];
  size_t n = 0;
  for (PyObject* o : args) a[n++] = o ? o : Py_None;
  return PyObject_Vectorcall(method.get(), a, n, nullptr);
}

PyObject* Flag(int v) { return PyBool_FromLong(v); }

// ---------------------------------------------------------------------------
// Engine

deduceengine::CDeduceEngine_vtab gEngineVtab;
PyTypeObject gEngineType;

PyObject* CtxOf(const deduceengine::CtxArgs* opt) {
  return extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
}

PyObject* Engine_GetScopeRec(CDeduceEngine* self, PyObject* scope,
                             const deduceengine::GetScopeRecArgs* opt) {
  PyObject* ctx = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  Ref primary(Flag(extkit::OptGiven(opt, 1) ? opt->primary_only : 0));
  return CallMethod(Obj(self), "GetScopeRec", {scope, ctx, primary.get()});
}

PyObject* Engine_GetLoc(CDeduceEngine* self, PyObject* mod_name, PyObject* from_loc,
                        const deduceengine::CtxArgs* opt) {
  return CallMethod(Obj(self), "GetLocForNameInImportNamespace", {mod_name, from_loc, CtxOf(opt)});
}

PyObject* Engine_InstanceScopeList(CDeduceEngine* self, PyObject* leaf, PyObject* fallback,
                                   PyObject* ctx) {
  return CallMethod(Obj(self), "_GetInstanceScopeList", {leaf, fallback, ctx});
}

PyObject* Engine_SingleResolvedInfo(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                    const deduceengine::SingleResolvedInfoArgs* opt) {
  PyObject* condition = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  Ref pop(Flag(extkit::OptGiven(opt, 1) ? opt->pop_leading : 1));
  return CallMethod(Obj(self), "_SingleResolvedInfo", {ibytes, scope, condition, pop.get()});
}

PyObject* Engine_PopPrefixes(CDeduceEngine* self, PyObject* single, PyObject* ctx) {
  return CallMethod(Obj(self), "_PopPrefixesFromWithinTypeHint", {single, ctx});
}

PyObject* Engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceengine::gShared.engine.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<CDeduceEngine*>(o)->base.vtab = &gEngineVtab.base;
  return o;
}

struct NamedField {
  const char* name;
  PyObject** field;  // null: not a member of this object
};

// Puts `value` into the field called `name` among `fields`: None, or null with
// AttributeError "no member <name>".
PyObject* SetNamedField(std::initializer_list<NamedField> fields, PyObject* name,
                        PyObject* value) {
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  for (const NamedField& f : fields) {
    if (f.field && strcmp(f.name, text) == 0) {
      extkit::SetField(*f.field, value);
      Py_RETURN_NONE;
    }
  }
  PyErr_Format(PyExc_AttributeError, "no member %s", text);
  return nullptr;
}

// SetMember(name, value): one of the six members the implementation fills.
PyObject* Engine_SetMember(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "SetMember(name, value)");
    return nullptr;
  }
  auto* e = reinterpret_cast<CDeduceEngine*>(self);
  return SetNamedField({{"_fLocCache", &e->_fLocCache},
                        {"_fSimpleConditionEvaluator", &e->_fSimpleConditionEvaluator},
                        {"_fTypingGenericSupport", &e->_fTypingGenericSupport},
                        {"_fCallableSupport", &e->_fCallableSupport},
                        {"_fDetailsStore", &e->_fDetailsStore},
                        {"fLog", &e->fLog}},
                       args[0], args[1]);
}

PyMethodDef gEngineMethods[] = {
    {"SetMember", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Engine_SetMember)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Evaluator

deduceengine::CSimpleConditionEvaluator_vtab gEvaluatorVtab;
PyTypeObject gEvaluatorType;

// self.EvaluateSimpleCondition(scope, condition, ctx), its result as an int.
int Evaluator_Evaluate(CSimpleConditionEvaluator* self, PyObject* scope, PyObject* condition,
                       PyObject* ctx) {
  Ref r(CallMethod(Obj(self), "EvaluateSimpleCondition", {scope, condition, ctx}));
  if (!r) return -2;
  const long v = PyLong_AsLong(r.get());
  if (v == -1 && PyErr_Occurred()) return -2;
  return static_cast<int>(v);
}

PyObject* Evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  auto* ev = reinterpret_cast<CSimpleConditionEvaluator*>(o);
  ev->base.vtab = &gEvaluatorVtab.base;
  // Marked destroyed: the interface's own release step is not built.
  ev->base._CDestroyable__fDestroyed = 1;
  ev->_fEngine = Py_NewRef(Py_None);
  ev->_fEvaluationCache = Py_NewRef(Py_None);
  return o;
}

// ---------------------------------------------------------------------------
// Details store, details, typing support, special cases

deduceddetails::CDetailsStore_vtab gStoreVtab;
PyTypeObject gStoreType;
deduceddetails::CDeducedDetails_vtab gDetailsVtab;
PyTypeObject gDetailsType;
deducetyping::CTypingGenericSupport_vtab gTypingVtab;
PyTypeObject gTypingType;

PyObject* Store_GetDetails(deduceddetails::CDetailsStore* self, PyObject* arg, PyObject* ctx) {
  return CallMethod(Obj(self), "GetDetails", {arg, ctx});
}

PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceddetails::gShared.store.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<deduceddetails::CDetailsStore*>(o)->base.vtab = &gStoreVtab.base;
  return o;
}

PyObject* Details_SpecializeSingle(deduceddetails::CDeducedDetails* self, PyObject* single) {
  return CallMethod(Obj(self), "SpecializeSingle", {single});
}

PyObject* Details_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceddetails::gShared.details.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<deduceddetails::CDeducedDetails*>(o)->vtab = &gDetailsVtab;
  return o;
}

int AcceptInit(PyObject*, PyObject*, PyObject*) { return 0; }

// The table of an object whose layout starts with CDestroyable's, as the table
// holding slot type M declares it.
template <class M>
struct TableOfSlot;
template <class Table, class R, class S, class... A>
struct TableOfSlot<R (*Table::*)(S*, A...)> {
  static const Table* Of(S* self) {
    return reinterpret_cast<const Table*>(reinterpret_cast<destroyable::CDestroyable*>(self)->vtab);
  }
};

// A double's table entry and Python form for one slot of a real class's table.  The
// entry calls the method of the slot's name that the object's Python class defines,
// else the real class's entry (`RealOps`), which the double's own Python form calls
// too (so `super()` reaches it).  `ViaTable` is a Python form that calls through the
// object's own table, as a C caller does.  The parameters declare the slot's
// arguments as Python sees them, optional-argument records by their fields.  The real
// entries forwarded to take no Python override of their own.
template <auto RealOps, auto Member, extkit::FixedName Name, class Result, class... Ps>
struct Forward {
  using Own = extkit::Overridable<extkit::TableSlotVia<RealOps, Member>, Name, Result, Ps...>;
  using ViaTable =
      extkit::Method<extkit::TableSlotVia<TableOfSlot<std::remove_cv_t<decltype(Member)>>::Of,
                                          Member>,
                     Name, Result, Ps...>;
  template <class Table>
  static void Install(Table& table) {
    table.*Member = Own::Entry;
  }
};

// The forwarded slots of one double: its table entries, its Python forms, and the
// forms that call through an object's table.
template <class... F>
struct Forwards {
  template <class Table>
  static void Install(Table& table) {
    (F::Install(table), ...);
  }
  static inline PyMethodDef own[] = {F::Own::Def()..., extkit::kEndMethods};
  static inline PyMethodDef via_table[] = {F::ViaTable::Def()..., extkit::kEndMethods};
};

// The method row called `name` in `defs`, or null.
const PyMethodDef* FindDef(const PyMethodDef* defs, const char* name) {
  for (; defs->ml_name; ++defs) {
    if (strcmp(defs->ml_name, name) == 0) return defs;
  }
  return nullptr;
}

using deducetyping::CTypingGenericSupport;
using deducetyping::CTypingGenericSupport_vtab;

const CTypingGenericSupport_vtab* RealTyping(CTypingGenericSupport*) {
  return deducetyping::gShared.typing_support.methods;
}

template <auto Member, extkit::FixedName Name, class Result, class... Ps>
using TypingSlot = Forward<RealTyping, Member, Name, Result, Ps...>;

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::Record;
using extkit::Truth;
using TV = CTypingGenericSupport_vtab;
namespace dt = deducetyping;

using Arg1 = Record<dt::Arg1Args, Field<"arg1", &dt::Arg1Args::arg1>>;

// Every slot the engine, the details store and the call support call, as typing_slot
// calls it through an object's table.
using TypingForwards = Forwards<
    TypingSlot<&TV::IsTypingGenericName, "IsTypingGenericName", AsBool, Arg<"cls_single">>,
    TypingSlot<&TV::_AddTypeVarNamesFromTypeExpr, "_AddTypeVarNamesFromTypeExpr", AsNone,
               Arg<"hint">, Arg<"parent_scope">, Arg<"ordered_names">, Arg<"seen_names">,
               Arg<"ctx">>,
    TypingSlot<&TV::IsTypeVar, "IsTypeVar", AsBool, Arg<"arg">, Arg<"ctx">,
               Record<dt::ResolvedArgs, Field<"resolved", &dt::ResolvedArgs::resolved>>>,
    TypingSlot<&TV::GetTypeVarInfo, "GetTypeVarInfo", AsObject<>, Arg<"type_var_term">,
               Arg<"resolved">, Arg<"ctx">>,
    TypingSlot<&TV::ResolveUnboundTypeVar, "ResolveUnboundTypeVar", AsObject<>,
               Arg<"type_var_term">, Arg<"single">, Arg<"ctx">>,
    TypingSlot<&TV::DoesSingleAllowAnything, "DoesSingleAllowAnything", AsBool, Arg<"single">>,
    TypingSlot<&TV::IsSingleResolvedAny, "IsSingleResolvedAny", AsBool, Arg<"single_r">,
               Arg<"can_resolve", Truth>, Arg<"ctx">>,
    TypingSlot<&TV::RemoveRedundantSingles, "RemoveRedundantSingles", AsNone, Arg<"resolved">>,
    TypingSlot<&TV::_FindAllClsOrDefSingles, "_FindAllClsOrDefSingles", AsObject<>, Arg<"scope">,
               Arg<"kind", extkit::CharCode>, Arg<"ctx">,
               Record<dt::AbortOnClassArgs,
                      Field<"abort_on_class", &dt::AbortOnClassArgs::abort_on_class, Truth>>>,
    TypingSlot<&TV::_AreAllSubscriptsUnboundTypeVars, "_AreAllSubscriptsUnboundTypeVars", AsBool,
               Arg<"get_item_trailer">, Arg<"non_typevars">, Arg<"bound_typevars">, Arg<"ctx">,
               Record<dt::ScopeArgs, Field<"scope", &dt::ScopeArgs::scope>>>,
    TypingSlot<&TV::_PrefixSingleExpr, "_PrefixSingleExpr", AsObject<>, Arg<"scoped_expr">,
               Arg<"to_scope">, Arg<"ctx">,
               Record<dt::InLiteralArgs,
                      Field<"in_literal", &dt::InLiteralArgs::in_literal, Truth>>>,
    TypingSlot<&TV::ResolveTypingGetItem, "ResolveTypingGetItem", AsObject<>,
               Arg<"base_resolved">, Arg<"part">, Arg<"subscript_scope">, Arg<"ctx">>,
    TypingSlot<&TV::_ResolveGetItemForSpecialForm, "_ResolveGetItemForSpecialForm", AsObject<>,
               Arg<"special_form_name">, Arg<"getitem_trailer">, Arg<"scope">, Arg<"ctx">>,
    TypingSlot<&TV::IsSpecialForm, "IsSpecialForm", AsBool, Arg<"arg0">, Arg1>,
    TypingSlot<&TV::IsSpecialFormReturnsName, "IsSpecialFormReturnsName", AsObject<>,
               Arg<"arg0">, Arg1>,
    TypingSlot<&TV::IsSpecialFormName, "IsSpecialFormName", AsBool, Arg<"arg">>,
    TypingSlot<&TV::_IsSpecialFormLocName, "_IsSpecialFormLocName", AsBool, Arg<"loc">,
               Arg<"name">>,
    TypingSlot<&TV::GetSpecialFormInfo, "GetSpecialFormInfo", AsObject<>, Arg<"scope">>,
    TypingSlot<&TV::_ResolveEachSubscript, "_ResolveEachSubscript", AsObject<>,
               Arg<"subscripts">, Arg<"scope">, Arg<"hint", Truth>, Arg<"ctx">,
               Record<dt::MaxCountArgs, Field<"max_count", &dt::MaxCountArgs::max_count>>>,
    TypingSlot<&TV::ExpandSpecialForm, "ExpandSpecialForm", AsObject<>, Arg<"single">,
               Arg<"ctx">>,
    TypingSlot<&TV::GetSingleForSpecialFormName, "GetSingleForSpecialFormName", AsObject<>,
               Arg<"name">, Arg<"instance", Truth>, Arg<"ctx">,
               Record<dt::SubListArgs, Field<"pos_sub_list", &dt::SubListArgs::pos_sub_list>,
                      Field<"kw_sub_list", &dt::SubListArgs::kw_sub_list>>>,
    TypingSlot<&TV::SpecialFormScope, "SpecialFormScope", AsObject<>, Arg<"sp_form_name">,
               Arg<"subscript_terms">, Arg<"ctx">>,
    TypingSlot<&TV::GetTypeOfResolved, "GetTypeOfResolved", AsObject<>, Arg<"val_resolved">,
               Arg<"ctx">,
               Record<dt::TypeSemanticsArgs,
                      Field<"typing_type_semantics",
                            &dt::TypeSemanticsArgs::typing_type_semantics, Truth>>>,
    TypingSlot<&TV::_GetLiteralHintForSingle, "_GetLiteralHintForSingle", AsObject<>,
               Arg<"single">, Arg<"ctx">>,
    TypingSlot<&TV::SubstituteBoundTypeVars, "SubstituteBoundTypeVars", AsObject<>,
               Arg<"scoped_hint_expr">, Arg<"typevar_binding_dict">, Arg<"ctx">>>;

// A new double `o` given its table and marked destroyed: its release step has nothing
// of its own to release.
PyObject* WithTable(PyObject* o, const destroyable::CDestroyable_vtab* table) {
  if (!o) return nullptr;
  auto* d = reinterpret_cast<destroyable::CDestroyable*>(o);
  d->vtab = table;
  d->_CDestroyable__fDestroyed = 1;
  return o;
}

PyObject* Typing_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = WithTable(destroyable::gShared.destroyable.type->tp_new(type, args, kwds),
                          &gTypingVtab.base);
  if (!o) return nullptr;
  auto* t = reinterpret_cast<deducetyping::CTypingGenericSupport*>(o);
  for (PyObject** f : {&t->_fLocCache, &t->_fEngine, &t->_fAnalysisFactory, &t->_fInfoCache,
                       &t->_fBuiltinNames, &t->_fSpecialFormNames, &t->_fClassDetailsCache}) {
    *f = Py_NewRef(Py_None);
  }
  return o;
}

// The special cases' dispatcher, whose attribute step a test scripts.
deducespecialcases::CSpecialCasedTypesSupport_vtab gSpecialVtab;
PyTypeObject gSpecialType;

using deducespecialcases::CSpecialCasedTypesSupport;
using deducespecialcases::CSpecialCasedTypesSupport_vtab;

const CSpecialCasedTypesSupport_vtab* RealSpecial(CSpecialCasedTypesSupport*) {
  return deducespecialcases::gShared.support.methods;
}

template <auto Member, extkit::FixedName Name>
using TrailerSlot = Forward<RealSpecial, Member, Name, AsObject<>, Arg<"left_resolved">,
                            Arg<"trailer">, Arg<"ctx">>;
using SpecialForwards =
    Forwards<TrailerSlot<&CSpecialCasedTypesSupport_vtab::ResolveGetAttr, "ResolveGetAttr">,
             TrailerSlot<&CSpecialCasedTypesSupport_vtab::ResolveGetItem, "ResolveGetItem">,
             TrailerSlot<&CSpecialCasedTypesSupport_vtab::ResolveCall, "ResolveCall">>;

PyObject* Special_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return WithTable(deducespecialcases::gShared.support.type->tp_new(type, args, kwds),
                   &gSpecialVtab.base);
}

// The details store implementation, as a double a test derives from: its lookup
// answers through the Python class's own GetDetails where it defines one, and so do the
// steps one source of the store calls in another through the table (a subclass's
// method of the step's name answers for it).
deduceddetails::_CDetailsStoreImpl_vtab gStoreImplVtab;
PyTypeObject gStoreImplType;

using StoreImplVtab = deduceddetails::_CDetailsStoreImpl_vtab;
const StoreImplVtab* RealStoreImpl(deduceddetails::_CDetailsStoreImpl*) {
  return deduceddetails::gShared.store_impl.methods;
}

template <auto Member, extkit::FixedName Name, class Result, class... Ps>
using StoreStep = Forward<RealStoreImpl, Member, Name, Result, Ps...>;
using SV = StoreImplVtab;
namespace ddn = deduceddetails;

using StoreForwards = Forwards<
    StoreStep<&SV::_GetDetailsForScope, "_GetDetailsForScope", AsObject<>, Arg<"scope">,
              Arg<"ctx">, Arg<"kind_hint", extkit::CharCode>>,
    StoreStep<&SV::GetClassDetailsIfEnumSubClass, "GetClassDetailsIfEnumSubClass", AsObject<>,
              Arg<"arg">, Arg<"ctx">>,
    StoreStep<&SV::_InitializeSpecialFormDetails, "_InitializeSpecialFormDetails", AsNone,
              Arg<"details">, Arg<"ctx">>,
    StoreStep<&SV::_GetBaseNameList, "_GetBaseNameList", AsObject<>, Arg<"leaf_cls">,
              Arg<"ctx">,
              Record<ddn::GetBaseNameListArgs,
                     Field<"unpacked", &ddn::GetBaseNameListArgs::unpacked>>>,
    StoreStep<&SV::_FindSingleFileTypeVarInfo, "_FindSingleFileTypeVarInfo", AsObject<>,
              Arg<"single">, Arg<"parent_details">, Arg<"ctx">>,
    StoreStep<&SV::_FindMethodFlags, "_FindMethodFlags", extkit::AsInt<Py_ssize_t>,
              Arg<"all_singles">, Arg<"ctx">>,
    StoreStep<&SV::_PreferPyiKeyFunc, "_PreferPyiKeyFunc", AsObject<>, Arg<"single">>,
    StoreStep<&SV::_FindEffectiveLiteralBaseList, "_FindEffectiveLiteralBaseList", AsObject<>,
              Arg<"details">, Arg<"ctx">>,
    StoreStep<&SV::_GetCommonBaseDetails, "_GetCommonBaseDetails", AsObject<>,
              Arg<"details_list">, Arg<"ctx">>,
    StoreStep<&SV::GetTypeAliasDetailsForName, "GetTypeAliasDetailsForName", AsObject<>,
              Arg<"scoped_name">, Arg<"ctx">>,
    StoreStep<&SV::_CreateDefLineDetails, "_CreateDefLineDetails", AsObject<>, Arg<"scope">,
              Arg<"ctx">>>;

using StoreImplGetDetails = extkit::Overridable<
    extkit::TableSlotVia<RealStoreImpl, &StoreImplVtab::GetDetails>,
    "GetDetails", extkit::AsObject<>, extkit::Arg<"arg">, extkit::Arg<"ctx">>;

// The interface's lookup leads to the implementation's, as in the real store.
PyObject* StoreImpl_InterfaceGetDetails(deduceddetails::CDetailsStore* self, PyObject* arg,
                                        PyObject* ctx) {
  return StoreImplGetDetails::Entry(reinterpret_cast<deduceddetails::_CDetailsStoreImpl*>(self),
                                    arg, ctx);
}

PyObject* StoreImpl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceddetails::gShared.store_impl.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<destroyable::CDestroyable*>(o)->vtab = &gStoreImplVtab.base.base;
  return o;
}

// A static double type deriving from `base`, with `tp_new`.
PyTypeObject DoubleType(const char* name, Py_ssize_t size, PyTypeObject* base, newfunc tp_new) {
  PyTypeObject t = extkit::StaticType(name, size,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_base = base;
  t.tp_new = tp_new;
  t.tp_traverse = base->tp_traverse;
  t.tp_clear = base->tp_clear;
  t.tp_dealloc = base->tp_dealloc;
  return t;
}

int MakeMoreDoubles(PyObject* m) {
  gStoreVtab = *deduceddetails::gShared.store.methods;
  gStoreVtab.GetDetails = Store_GetDetails;
  gStoreType = DoubleType("_deduceiter_probe.DetailsStore", sizeof(deduceddetails::CDetailsStore),
                          deduceddetails::gShared.store.type, Store_new);
  gDetailsVtab = *deduceddetails::gShared.details.methods;
  gDetailsVtab.SpecializeSingle = Details_SpecializeSingle;
  gDetailsType = DoubleType("_deduceiter_probe.Details", sizeof(deduceddetails::CDeducedDetails),
                            deduceddetails::gShared.details.type, Details_new);
  gDetailsType.tp_init = AcceptInit;
  // The support's own entries reach a Python subclass's methods: the double keeps them.
  gTypingVtab = *deducetyping::gShared.typing_support.methods;
  gTypingType = DoubleType("_deduceiter_probe.TypingSupport",
                           sizeof(deducetyping::CTypingGenericSupport),
                           deducetyping::gShared.typing_support.type, Typing_new);
  gSpecialVtab = *deducespecialcases::gShared.support.methods;
  SpecialForwards::Install(gSpecialVtab);
  gSpecialType = DoubleType("_deduceiter_probe.SpecialCases",
                            sizeof(deducespecialcases::CSpecialCasedTypesSupport),
                            deducespecialcases::gShared.support.type, Special_new);
  gSpecialType.tp_init = AcceptInit;
  gSpecialType.tp_methods = SpecialForwards::own;
  gStoreImplVtab = *RealStoreImpl(nullptr);
  gStoreImplVtab.GetDetails = StoreImplGetDetails::Entry;
  StoreForwards::Install(gStoreImplVtab);
  gStoreImplVtab.base.GetDetails = StoreImpl_InterfaceGetDetails;
  gStoreImplType = DoubleType("_deduceiter_probe.DetailsStoreImpl",
                              sizeof(deduceddetails::_CDetailsStoreImpl),
                              deduceddetails::gShared.store_impl.type, StoreImpl_new);
  for (PyTypeObject* t : {&gStoreType, &gDetailsType, &gTypingType, &gSpecialType,
                          &gStoreImplType}) {
    if (PyType_Ready(t) < 0) return -1;
  }
  if (PyModule_AddObjectRef(m, "DetailsStore", Obj(&gStoreType)) < 0 ||
      PyModule_AddObjectRef(m, "Details", Obj(&gDetailsType)) < 0 ||
      PyModule_AddObjectRef(m, "SpecialCases", Obj(&gSpecialType)) < 0 ||
      PyModule_AddObjectRef(m, "DetailsStoreImpl", Obj(&gStoreImplType)) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(m, "TypingSupport", Obj(&gTypingType));
}

int MakeDoubles(PyObject* m) {
  gEngineVtab = *deduceengine::gShared.engine.methods;
  gEngineVtab.GetScopeRec = Engine_GetScopeRec;
  gEngineVtab.GetLocForNameInImportNamespace = Engine_GetLoc;
  gEngineVtab._GetInstanceScopeList = Engine_InstanceScopeList;
  gEngineVtab._SingleResolvedInfo = Engine_SingleResolvedInfo;
  gEngineVtab._PopPrefixesFromWithinTypeHint = Engine_PopPrefixes;
  gEngineType = DoubleType("_deduceiter_probe.Engine", sizeof(CDeduceEngine),
                           deduceengine::gShared.engine.type, Engine_new);
  gEngineType.tp_methods = gEngineMethods;
  gEvaluatorVtab = *deduceengine::gShared.evaluator.methods;
  gEvaluatorVtab.EvaluateSimpleCondition = Evaluator_Evaluate;
  gEvaluatorType = DoubleType("_deduceiter_probe.Evaluator", sizeof(CSimpleConditionEvaluator),
                              deduceengine::gShared.evaluator.type, Evaluator_new);
  if (PyType_Ready(&gEngineType) < 0 || PyType_Ready(&gEvaluatorType) < 0) return -1;
  if (PyModule_AddObjectRef(m, "Engine", Obj(&gEngineType)) < 0) return -1;
  return PyModule_AddObjectRef(m, "Evaluator", Obj(&gEvaluatorType));
}

// ---------------------------------------------------------------------------
// The info-bytes iterator's C-level table.

PyObject* NoneOr(int rc) { return rc < 0 ? nullptr : Py_NewRef(Py_None); }

PyObject* ArgAt(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) {
  return i < nargs ? args[i] : Py_None;
}

bool SsizeArg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i, Py_ssize_t* out) {
  *out = PyLong_AsSsize_t(ArgAt(args, nargs, i));
  return !(*out == -1 && PyErr_Occurred());
}

// ib_slot(name, it, *args): operation `name` of the iterator through its table.
PyObject* IbSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) ||
      !deduceiterators::gShared.info_bytes_iter.IsInstance(args[1])) {
    PyErr_SetString(PyExc_TypeError, "ib_slot(name, it, *args)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8(args[0]);
  auto* it = reinterpret_cast<CInfoBytesIter*>(args[1]);
  const deduceiterators::CInfoBytesIter_vtab* t = it->vtab;
  auto is = [name](const char* n) { return strcmp(name, n) == 0; };
  if (is("Done")) return NoneOr(t->Done(it));
  if (is("_Init")) {
    return NoneOr(t->_Init(it, ArgAt(args, nargs, 2), ArgAt(args, nargs, 3),
                           ArgAt(args, nargs, 4), ArgAt(args, nargs, 5), ArgAt(args, nargs, 6)));
  }
  if (is("GetNext")) return t->GetNext(it);
  if (is("GetCurrentLocation")) return t->GetCurrentLocation(it);
  if (is("GetCurrentScope")) return t->GetCurrentScope(it);
  if (is("GetCurrentInfoBytes")) return t->GetCurrentInfoBytes(it);
  if (is("GetCurrentKind")) {
    const char k = t->GetCurrentKind(it);
    if (k == 0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(static_cast<unsigned char>(k));
  }
  if (is("AdvanceToNext")) {
    const int r = t->AdvanceToNext(it);
    return r == -2 ? nullptr : PyBool_FromLong(r);
  }
  if (is("_ProcessSingleInfoBytesStart")) return t->_ProcessSingleInfoBytesStart(it);
  Py_ssize_t a, b;
  if (is("_GetLocFromBytes")) {
    if (!SsizeArg(args, nargs, 2, &a) || !SsizeArg(args, nargs, 3, &b)) return nullptr;
    return t->_GetLocFromBytes(it, a, b);
  }
  if (is("_FindStringLiteralEnd")) {
    if (!SsizeArg(args, nargs, 2, &a)) return nullptr;
    const Py_ssize_t r = t->_FindStringLiteralEnd(it, a);
    return r == -2 ? nullptr : PyLong_FromSsize_t(r);
  }
  PyErr_Format(PyExc_AttributeError, "no slot %s", name);
  return nullptr;
}

// c_info_bytes_iter(compound_ibytes, default_scope, engine, ctx[, prefix_filter]): the
// exported factory.
PyObject* CInfoBytesIterFactory(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 4 || nargs > 5) {
    PyErr_SetString(PyExc_TypeError, "c_info_bytes_iter takes 4 or 5 arguments");
    return nullptr;
  }
  deduceiterators::PrefixFilterArgs opt;
  if (nargs == 5) {
    opt.n = 1;
    opt.prefix_filter = args[4];
  }
  PyObject* scope = args[1];
  if (scope != Py_None && !symrec::gShared.scope.IsInstance(scope)) {
    PyErr_SetString(PyExc_TypeError, "default_scope must be a CScope or None");
    return nullptr;
  }
  auto* s = scope == Py_None ? nullptr : reinterpret_cast<symrec::CScope*>(scope);
  return deduceiterators::gShared.InfoBytesIter(args[0], s, args[2], args[3], &opt);
}

// set_details(details, primary_single, defined_scope_name[, immediate_bases]): the two
// fields the scope-record iterator reads, and the immediate bases of class details (a
// list of (base name, base details or None)).
PyObject* SetDetails(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4 || !deduceddetails::gShared.details.IsInstance(args[0]) ||
      (nargs == 4 && !deduceddetails::gShared.class_details.IsInstance(args[0]))) {
    PyErr_SetString(PyExc_TypeError,
                    "set_details(details, primary_single, defined_scope_name[, immediate_bases])");
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(args[0]);
  extkit::SetField(d->fPrimarySingle, args[1]);
  extkit::SetField(d->fDefinedScopeName, args[2]);
  if (nargs == 4) {
    extkit::SetField(reinterpret_cast<deduceddetails::CClassDetails*>(args[0])->fImmediateBaseList,
                     args[3]);
  }
  Py_RETURN_NONE;
}

// set_alias_details(details, defined_scope, definition): the two fields a type
// alias's details are expanded by.
PyObject* SetAliasDetails(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !deduceddetails::gShared.type_alias.IsInstance(args[0])) {
    PyErr_SetString(PyExc_TypeError, "set_alias_details(details, defined_scope, definition)");
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CTypeAliasDetails*>(args[0]);
  extkit::SetField(d->base.fDefinedScope, args[1]);
  extkit::SetField(d->fDefinition, args[2]);
  Py_RETURN_NONE;
}

PyObject* Exhausted(PyObject*, PyObject*) {
  return Py_NewRef(*deduceiterators::gShared.kExhaustedIterValue);
}

// is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx): the is-defined
// support's _IsDefinedInBytes through its table; `flags` the five options in order.
PyObject* IsDefined(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6 || !deducedefined::gShared.support.IsInstance(args[0])) {
    PyErr_SetString(PyExc_TypeError,
                    "is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx)");
    return nullptr;
  }
  deduceengine::tIsDefinedFlags flags{};
  if (!PyArg_ParseTuple(args[4], "iiiii", &flags.include_used, &flags.local_only,
                        &flags.pyi_only, &flags.include_names, &flags.include_type_params)) {
    return nullptr;
  }
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(args[0]);
  return support->vtab->_IsDefinedInBytes(support, args[1], args[2], args[3], &flags, args[5]);
}

// set_engine_member(engine, name, value): a member of a real engine, so that a test
// puts its doubles where the engine's own supports were.
PyObject* SetEngineMember(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !deduceengine::gShared.engine.IsInstance(args[0]) ||
      !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "set_engine_member(engine, name, value)");
    return nullptr;
  }
  // The implementation's own members only on an implementation.
  const bool impl = deduceengine::gShared.engine_impl.IsInstance(args[0]);
  auto* b = reinterpret_cast<deduceengine::CDeduceEngine*>(args[0]);
  auto* e = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(args[0]);
  return SetNamedField(
      {{"_fLocCache", &b->_fLocCache},
       {"_fTypingGenericSupport", &b->_fTypingGenericSupport},
       {"_fDetailsStore", &b->_fDetailsStore},
       {"_fCallableSupport", &b->_fCallableSupport},
       {"fLog", &b->fLog},
       {"_fTypingSupportImpl", impl ? &e->_fTypingSupportImpl : nullptr},
       {"_fSpecialCasedTypesSupport", impl ? &e->_fSpecialCasedTypesSupport : nullptr}},
      args[1], args[2]);
}

// set_support_member(store_or_support, name, value): the typing field of a details
// store or of a call support, which hold the engine's typing support too, so that a
// test puts its typing double there.  The value is a typing support or None: the
// holder's C code reads its table.
PyObject* SetSupportMember(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  PyObject** typing = nullptr;
  if (nargs == 3 && PyUnicode_Check(args[1])) {
    if (deduceddetails::gShared.store_impl.IsInstance(args[0])) {
      typing = &reinterpret_cast<deduceddetails::_CDetailsStoreImpl*>(args[0])->_fTypingSupportImpl;
    } else if (deducecalls::gShared.support.IsInstance(args[0])) {
      typing = &reinterpret_cast<deducecalls::CCallableSupport*>(args[0])->_fTypingSupportImpl;
    }
  }
  if (!typing) {
    PyErr_SetString(PyExc_TypeError, "set_support_member(store_or_support, name, value)");
    return nullptr;
  }
  if (args[2] != Py_None && !deducetyping::gShared.typing_support.IsInstance(args[2])) {
    extkit::RaiseExpected("CTypingGenericSupport", args[2]);
    return nullptr;
  }
  return SetNamedField({{"_fTypingSupportImpl", typing}}, args[1], args[2]);
}

// typing_slot(support, name, *args): the typing support's operation of that name
// called through the support's method table, as a C caller calls it; the arguments
// as the double's Python form of the slot takes them.
PyObject* TypingSlotCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 2 || !deducetyping::gShared.typing_support.IsInstance(args[0]) ||
      !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "typing_slot(support, name, *args)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  const PyMethodDef* def = FindDef(TypingForwards::via_table, name);
  if (!def) {
    PyErr_Format(PyExc_AttributeError, "no slot %s", name);
    return nullptr;
  }
  auto form = reinterpret_cast<PyCFunctionFastWithKeywords>(
      reinterpret_cast<void (*)()>(def->ml_meth));
  return form(args[0], args + 2, nargs - 2, kwnames);
}

// store_slot(store, name, arg, ctx): the store interface's operation of that name,
// called through the store's method table as the engine's modules call it.
PyObject* StoreSlot(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n != 4 || !PyObject_TypeCheck(args[0], deduceddetails::gShared.store.type)) {
    PyErr_SetString(PyExc_TypeError, "store_slot(store, name, arg, ctx)");
    return nullptr;
  }
  using Table = deduceddetails::CDetailsStore_vtab;
  using Slot = PyObject* (*Table::*)(deduceddetails::CDetailsStore*, PyObject*, PyObject*);
  struct Named { const char* name; Slot slot; };
  const Named slots[] = {{"GetDetails", &Table::GetDetails},
                         {"GetClassDetails", &Table::GetClassDetails},
                         {"GetCallableDetails", &Table::GetCallableDetails},
                         {"GetTypeAliasDetails", &Table::GetTypeAliasDetails},
                         {"GetDefLineDetails", &Table::GetDefLineDetails},
                         {"GetDetailsSet", &Table::GetDetailsSet},
                         {"GetDetailsForInstance", &Table::GetDetailsForInstance},
                         {"GetDetailsSetForInstances", &Table::GetDetailsSetForInstances}};
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(args[0]);
  const auto* table = reinterpret_cast<const Table*>(store->base.vtab);
  for (const Named& s : slots) {
    if (strcmp(s.name, name) == 0) return (table->*s.slot)(store, args[2], args[3]);
  }
  PyErr_Format(PyExc_AttributeError, "no slot %s", name);
  return nullptr;
}

// single_immediate_base(store, expr, ctx): the store's one-base resolution, which only
// its table holds.
PyObject* SingleImmediateBase(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n != 3 || !PyObject_TypeCheck(args[0], deduceddetails::gShared.store_impl.type)) {
    PyErr_SetString(PyExc_TypeError, "single_immediate_base(store, expr, ctx)");
    return nullptr;
  }
  auto* store = reinterpret_cast<deduceddetails::_CDetailsStoreImpl*>(args[0]);
  const auto* table =
      reinterpret_cast<const deduceddetails::_CDetailsStoreImpl_vtab*>(store->base.base.vtab);
  return table->_FindSingleImmediateBase(store, args[1], args[2]);
}

#define PROBE_FASTCALL(name, fn) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL, nullptr}

PyMethodDef gFunctions[] = {
    PROBE_FASTCALL("ib_slot", IbSlot),
    PROBE_FASTCALL("c_info_bytes_iter", CInfoBytesIterFactory),
    {"c_exhausted", Exhausted, METH_NOARGS, nullptr},
    PROBE_FASTCALL("set_details", SetDetails),
    PROBE_FASTCALL("set_alias_details", SetAliasDetails),
    PROBE_FASTCALL("is_defined", IsDefined),
    PROBE_FASTCALL("set_engine_member", SetEngineMember),
    PROBE_FASTCALL("set_support_member", SetSupportMember),
    PROBE_FASTCALL("store_slot", StoreSlot),
    {"typing_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TypingSlotCall)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    PROBE_FASTCALL("single_immediate_base", SingleImmediateBase),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0 || symrec::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || deduceengine::ImportShared() < 0 ||
      deduceiterators::ImportShared() < 0 || deduceddetails::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 || deducedefined::ImportShared() < 0 ||
      deducespecialcases::ImportShared() < 0 || deducecalls::ImportShared() < 0 ||
      MakeDoubles(m) < 0 || MakeMoreDoubles(m) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_deduceiter_probe, "_deduceiter_probe", Body)
