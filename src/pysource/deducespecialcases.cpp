// pysource.deducespecialcases: the dispatcher and its single supports, with their
// fields, construction and method tables, and the named-tuple definition record.
// The base support's operations are built (they handle nothing); the supports' own
// operations, the dispatcher's loops and the argument re-parser are not built yet and
// raise NotImplementedError naming themselves.
#include "pysource/deducespecialcases.h"

#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/suggestbuilder.h"
#include "pysource/symrec.h"

namespace deducespecialcases {

extern PyTypeObject gSpecialCasedTypesSupportType;
extern PyTypeObject gSingleSupportType;
extern PyTypeObject gTypeVarSupportType;
extern PyTypeObject gNamedTupleDefnType;
extern PyTypeObject gNamedTupleSupportType;
extern PyTypeObject gEnumSupportType;
extern PyTypeObject gSpecializedTupleSupportType;

namespace {

using extkit::Ref;
using Single = _CSingleSpecialCasedSupport;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }
using extkit::Obj;

struct Bound {
  placememo::PlaceMemoClass loc_cache;
  suggestbuilder::SuggestBuilderClass builder;
} gBound;

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* BuilderType() { return gBound.builder.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

// ---------------------------------------------------------------------------
// The dispatcher.

// Destroys the single supports in the order they are asked.
int Support_destroy_impl(Self* self) {
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(Py_None);
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref support = Ref::borrow(PyList_GET_ITEM(list, i));
    Ref r(PyObject_CallMethod(support.get(), "destroy", nullptr));
    if (!r) return -1;
  }
  return 0;
}

// Until the single supports are asked, no special case handles an attribute, a
// subscript or a call: nothing made, every record left, as the same set.
PyObject* Support_NothingHandled(Self*, PyObject* left_resolved, PyObject*, PyObject*) {
  return PyTuple_Pack(2, Py_None, left_resolved);
}

#define SC_STUB(member) \
  EXTKIT_STUB_SLOT(CSpecialCasedTypesSupport_vtab, "CSpecialCasedTypesSupport", member)
CSpecialCasedTypesSupport_vtab gVtab = {
    .base = {},
    ._destroy_impl = Support_destroy_impl,
    .ResolveGetItem = Support_NothingHandled,
    .ResolveGetAttr = Support_NothingHandled,
    .ResolveCall = Support_NothingHandled,
    SC_STUB(AddCompletions),
};

using Fields = destroyable::DerivedFields<&gSpecialCasedTypesSupportType, &Self::_fEngine,
                                          &Self::_fTypingSupport, &Self::_fSingleSpecialCasedList>;

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

// Makes the single supports type-variable first; they are asked enum, named tuple,
// tuple, type variable.
int Support_Init(Self* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  Ref made[4];
  PyTypeObject* types[] = {&gTypeVarSupportType, &gEnumSupportType, &gNamedTupleSupportType,
                           &gSpecializedTupleSupportType};
  for (int i = 0; i < 4; ++i) {
    made[i].reset(PyObject_CallFunctionObjArgs(Obj(types[i]), engine, typing_support, nullptr));
    if (!made[i]) return -1;
  }
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (int i : {1, 2, 3, 0}) {
    if (PyList_Append(list.get(), made[i].get()) < 0) return -1;
  }
  extkit::SetField(self->_fSingleSpecialCasedList, list.get());
  return 0;
}

using SupportInit =
    extkit::Method<Support_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"typing_support", extkit::InstanceOf<TypingType, true>>>;
using DestroyImpl = extkit::Method<Support_destroy_impl, "_destroy_impl", extkit::AsNone>;

PyMethodDef gMethods[] = {DestroyImpl::Def(), extkit::kEndMethods};

#define SC_MEMBER(name) EXTKIT_READONLY_OBJECT(CSpecialCasedTypesSupport, name)
PyGetSetDef gGetSet[] = {SC_MEMBER(_fEngine), SC_MEMBER(_fTypingSupport),
                         SC_MEMBER(_fSingleSpecialCasedList),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The single supports.  The base handles nothing: its resolve operations answer None
// and AddCompletions does nothing; a Python subclass's override is reached through
// the table, and its answer must be a set or None.

PyObject* Single_Resolve(Single*, PyObject*, PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }
int Single_AddCompletions(Single*, PyObject*, PyObject*, PyObject*) { return 0; }

using extkit::Arg;
using extkit::Exact;
using extkit::InstanceOf;
using SetOrNone = extkit::AsObject<PyObject, &PySet_Type, true>;
template <extkit::FixedName Name>
using Resolve = extkit::Overridable<Single_Resolve, Name, SetOrNone,
                                    Arg<"left_resolved", Exact<&PyFrozenSet_Type, true>>,
                                    Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                                    Arg<"ctx", InstanceOf<CtxType, true>>,
                                    Arg<"consumed", Exact<&PyList_Type, true>>>;
using ResolveGetAttr = Resolve<"ResolveGetAttr">;
using ResolveGetItem = Resolve<"ResolveGetItem">;
using ResolveCall = Resolve<"ResolveCall">;
using AddCompletions = extkit::Overridable<Single_AddCompletions, "AddCompletions",
                                           extkit::AsNone,
                                           Arg<"resolved", Exact<&PySet_Type, true>>,
                                           Arg<"builder", InstanceOf<BuilderType, true>>,
                                           Arg<"ctx">>;

_CSingleSpecialCasedSupport_vtab gSingleVtab = {
    .base = {},
    .ResolveGetAttr = ResolveGetAttr::Entry,
    .ResolveGetItem = ResolveGetItem::Entry,
    .ResolveCall = ResolveCall::Entry,
    .AddCompletions = AddCompletions::Entry,
};

// The subclasses' tables start as copies of the base's, filled in at load.
_CTypeVarSupport_vtab gTypeVarVtab;
_CNamedTupleSupport_vtab gNamedTupleVtab;
_CEnumSupport_vtab gEnumVtab;
_CSpecializedTupleSupport_vtab gTupleVtab;

void FillSubclassTables() {
  gTypeVarVtab.base = gSingleVtab;
  EXTKIT_STUB_ASSIGN(gTypeVarVtab.base, "_CTypeVarSupport", ResolveCall);
  EXTKIT_STUB_ASSIGN(gTypeVarVtab, "_CTypeVarSupport", CreateTypeVarSpFormInstance);
  EXTKIT_STUB_ASSIGN(gTypeVarVtab, "_CTypeVarSupport", disable_ResolveGetItem);
  EXTKIT_STUB_ASSIGN(gTypeVarVtab, "_CTypeVarSupport", disable_ResolveGetAttr);

  gNamedTupleVtab.base = gSingleVtab;
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab.base, "_CNamedTupleSupport", ResolveGetAttr);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab.base, "_CNamedTupleSupport", ResolveGetItem);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab.base, "_CNamedTupleSupport", ResolveCall);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab.base, "_CNamedTupleSupport", AddCompletions);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _ResolveField);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromSubclass);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetSpecializedClassName);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _ResolveCollectionsFunctionCall);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromCollectionsFunctionCall);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _FindNameListFromNode);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromTypingNamedTupleTrailer);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromSpecializedClsSingle);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _IsTypingNamedTupleInstance);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _IsTypingNamedTuple);

  gEnumVtab.base = gSingleVtab;
  EXTKIT_STUB_ASSIGN(gEnumVtab.base, "_CEnumSupport", ResolveGetAttr);
  EXTKIT_STUB_ASSIGN(gEnumVtab.base, "_CEnumSupport", AddCompletions);
  EXTKIT_STUB_ASSIGN(gEnumVtab, "_CEnumSupport", _GetFullyScopedForEnumValue);

  gTupleVtab.base = gSingleVtab;
  EXTKIT_STUB_ASSIGN(gTupleVtab.base, "_CSpecializedTupleSupport", ResolveGetItem);
  EXTKIT_STUB_ASSIGN(gTupleVtab, "_CSpecializedTupleSupport", _ResolveGetItemSingleArg);
  EXTKIT_STUB_ASSIGN(gTupleVtab, "_CSpecializedTupleSupport", _FindIntVals);
  EXTKIT_STUB_ASSIGN(gTupleVtab, "_CSpecializedTupleSupport", _IsVariableLength);
  EXTKIT_STUB_ASSIGN(gTupleVtab, "_CSpecializedTupleSupport", _NormalizeIndexVal);
  EXTKIT_STUB_ASSIGN(gTupleVtab, "_CSpecializedTupleSupport", _ResolveGetItemSingleSliceArg);
}

using SingleFields = destroyable::DerivedFields<&gSingleSupportType, &Single::_fEngine,
                                                &Single::_fTypingSupport, &Single::_fLocCache>;

// Each class's instances start with its own table.
const destroyable::CDestroyable_vtab* TableOf(PyTypeObject* type) {
  if (PyType_IsSubtype(type, &gTypeVarSupportType)) return &gTypeVarVtab.base.base;
  if (PyType_IsSubtype(type, &gNamedTupleSupportType)) return &gNamedTupleVtab.base.base;
  if (PyType_IsSubtype(type, &gEnumSupportType)) return &gEnumVtab.base.base;
  if (PyType_IsSubtype(type, &gSpecializedTupleSupportType)) return &gTupleVtab.base.base;
  return &gSingleVtab.base;
}

PyObject* Single_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return SingleFields::New(type, args, kwds, TableOf(type));
}

// The location cache is the engine's, so an engine is required.
int Single_Init(Single* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -1;
  }
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  if (loc_cache != Py_None && !gBound.loc_cache.IsInstance(loc_cache)) {
    extkit::RaiseExpected("CPlaceMemo", loc_cache);
    return -1;
  }
  extkit::SetField(self->_fLocCache, loc_cache);
  return 0;
}

using SingleInit =
    extkit::Method<Single_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"typing_support", extkit::InstanceOf<TypingType, true>>>;

PyMethodDef gSingleMethods[] = {
    ResolveGetAttr::Def("Records for an attribute trailer on what it handles, or None."),
    ResolveGetItem::Def("Records for a subscript trailer on what it handles, or None."),
    ResolveCall::Def("Records for a call trailer on what it handles, or None."),
    AddCompletions::Def("Adds completion names for what it handles."),
    extkit::kEndMethods};

#define SS_PY(cls, name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<cls "." #name>, nullptr)
PyMethodDef gTypeVarMethods[] = {
    SS_PY("_CTypeVarSupport", ResolveCall),
    SS_PY("_CTypeVarSupport", CreateTypeVarSpFormInstance),
    SS_PY("_CTypeVarSupport", disable_ResolveGetItem),
    SS_PY("_CTypeVarSupport", disable_ResolveGetAttr),
    extkit::kEndMethods};
PyMethodDef gNamedTupleMethods[] = {
    SS_PY("_CNamedTupleSupport", _ResolveField),
    SS_PY("_CNamedTupleSupport", _GetDefnFromSubclass),
    SS_PY("_CNamedTupleSupport", _GetSpecializedClassName),
    SS_PY("_CNamedTupleSupport", _ResolveCollectionsFunctionCall),
    SS_PY("_CNamedTupleSupport", _GetDefnFromCollectionsFunctionCall),
    SS_PY("_CNamedTupleSupport", _FindNameListFromNode),
    SS_PY("_CNamedTupleSupport", _GetDefnFromTypingNamedTupleTrailer),
    SS_PY("_CNamedTupleSupport", _GetDefnFromSpecializedClsSingle),
    SS_PY("_CNamedTupleSupport", _AddFieldFromHintArg),
    SS_PY("_CNamedTupleSupport", AddCompletions),
    SS_PY("_CNamedTupleSupport", _IsTypingNamedTupleInstance),
    SS_PY("_CNamedTupleSupport", _IsTypingNamedTuple),
    SS_PY("_CNamedTupleSupport", ResolveGetAttr),
    SS_PY("_CNamedTupleSupport", ResolveGetItem),
    SS_PY("_CNamedTupleSupport", ResolveCall),
    extkit::kEndMethods};
PyMethodDef gEnumMethods[] = {SS_PY("_CEnumSupport", ResolveGetAttr),
                              SS_PY("_CEnumSupport", _GetFullyScopedForEnumValue),
                              SS_PY("_CEnumSupport", AddCompletions), extkit::kEndMethods};
PyMethodDef gTupleMethods[] = {
    SS_PY("_CSpecializedTupleSupport", ResolveGetItem),
    SS_PY("_CSpecializedTupleSupport", _ResolveGetItemSingleArg),
    SS_PY("_CSpecializedTupleSupport", _FindIntVals),
    SS_PY("_CSpecializedTupleSupport", _IsVariableLength),
    SS_PY("_CSpecializedTupleSupport", _NormalizeIndexVal),
    SS_PY("_CSpecializedTupleSupport", _ResolveGetItemSingleSliceArg),
    extkit::kEndMethods};

#define SS_MEMBER(name) EXTKIT_READONLY_OBJECT(_CSingleSpecialCasedSupport, name)
PyGetSetDef gSingleGetSet[] = {SS_MEMBER(_fEngine), SS_MEMBER(_fTypingSupport),
                               SS_MEMBER(_fLocCache),
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The named-tuple definition.

using DefnFields = extkit::GcFields<&CNamedTupleDefn::scope, &CNamedTupleDefn::field_name_list,
                                    &CNamedTupleDefn::field_hint_list>;

int Defn_Init(CNamedTupleDefn* self, PyObject* scope, PyObject* field_name_list,
              PyObject* field_hint_list) {
  extkit::SetField(self->scope, scope);
  extkit::SetField(self->field_name_list, field_name_list);
  extkit::SetField(self->field_hint_list, field_hint_list);
  return 0;
}

using DefnInit =
    extkit::Method<Defn_Init, "__init__", extkit::AsNone,
                   Arg<"scope", InstanceOf<ScopeType, true>>,
                   Arg<"field_name_list", Exact<&PyList_Type, true>>,
                   Arg<"field_hint_list", Exact<&PyList_Type, true>>>;

#define ND_MEMBER(name) EXTKIT_READONLY_OBJECT(CNamedTupleDefn, name)
PyGetSetDef gDefnGetSet[] = {ND_MEMBER(scope), ND_MEMBER(field_name_list),
                             ND_MEMBER(field_hint_list),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Argument text re-parsed into argument records: not built yet.
PyObject* ParseArgsToNodes(PyObject*, int) {
  PyErr_SetString(PyExc_NotImplementedError, "_ParseArgsToNodes is not implemented yet");
  return nullptr;
}

using ParseArgs = extkit::Function<ParseArgsToNodes, "_ParseArgsToNodes", extkit::AsObject<>,
                                   Arg<"args_text">, extkit::Opt<"defining", extkit::Truth, 0>>;

PyMethodDef gModuleFunctions[] = {
    ParseArgs::Def(" Parse args from text and return list of treeprobe nodes.  None is\n"
                   "  returned if syntax is invalid.  The text should _not_ include ( )\n"
                   "  around arguments "),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------

int PublishSingle(PyObject* m, PyTypeObject& t, PyTypeObject* base, PyMethodDef* methods,
                  const void* vtab, const char* doc) {
  t.tp_base = base;
  t.tp_new = Single_new;
  t.tp_init = SingleInit::Init<"_CSingleSpecialCasedSupport">;
  t.tp_traverse = SingleFields::Traverse;
  t.tp_clear = SingleFields::Clear;
  t.tp_dealloc = SingleFields::Dealloc;
  t.tp_methods = methods;
  t.tp_doc = doc;
  return extkit::PublishType(m, &t, vtab);
}

// The classes are made and published before anything but the destroyable base is
// imported, so that the inference modules, which import one another, may load in any
// order.
int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gSpecialCasedTypesSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CSpecialCasedTypesSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "Dispatches trailers of hand-inferred constructs to their single supports.";
  if (extkit::PublishType(m, &t, &gVtab) < 0) return -1;
  gSingleVtab.base = *destroyable::gShared.destroyable.methods;
  FillSubclassTables();
  gSingleSupportType.tp_getset = gSingleGetSet;
  if (PublishSingle(m, gSingleSupportType, &DestroyableType(), gSingleMethods, &gSingleVtab,
                    "The base of the single supports: it handles nothing.") < 0 ||
      PublishSingle(m, gTypeVarSupportType, &gSingleSupportType, gTypeVarMethods, &gTypeVarVtab,
                    "Calls of TypeVar.") < 0) {
    return -1;
  }
  PyTypeObject& d = gNamedTupleDefnType;
  d.tp_new = DefnFields::NewNone;
  d.tp_init = DefnInit::Init<"CNamedTupleDefn">;
  d.tp_traverse = DefnFields::Traverse;
  d.tp_clear = DefnFields::ClearToNone;
  d.tp_dealloc = DefnFields::Dealloc;
  d.tp_getset = gDefnGetSet;
  d.tp_doc = " Class to hold info about a NamedTuple.  Meant to be a fairly\n  plain data class ";
  if (extkit::PublishType(m, &d, nullptr) < 0 ||
      PublishSingle(m, gNamedTupleSupportType, &gSingleSupportType, gNamedTupleMethods,
                    &gNamedTupleVtab, "Named tuples: their fields, items and constructors.") < 0 ||
      PublishSingle(m, gEnumSupportType, &gSingleSupportType, gEnumMethods, &gEnumVtab,
                    "Members of enumeration classes.") < 0 ||
      PublishSingle(m, gSpecializedTupleSupportType, &gSingleSupportType, gTupleMethods,
                    &gTupleVtab, "Items and slices of fixed-length tuples.") < 0) {
    return -1;
  }
  if (PyModule_AddFunctions(m, gModuleFunctions) < 0) return -1;
  if (deduceengine::ImportShared() < 0 || deducetyping::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || symrec::ImportShared() < 0) {
    return -1;
  }
  if (gBound.loc_cache.Bind(placememo::kModuleName, "CPlaceMemo") < 0) return -1;
  return gBound.builder.Bind("pysource.suggestbuilder", "CSuggestBuilder");
}

}  // namespace

constexpr unsigned long kSupportFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
PyTypeObject gSpecialCasedTypesSupportType = extkit::StaticType(
    "pysource.deducespecialcases.CSpecialCasedTypesSupport", sizeof(CSpecialCasedTypesSupport),
    kSupportFlags);
PyTypeObject gSingleSupportType = extkit::StaticType(
    "pysource.deducespecialcases._CSingleSpecialCasedSupport",
    sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gTypeVarSupportType =
    extkit::StaticType("pysource.deducespecialcases._CTypeVarSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gNamedTupleDefnType = extkit::StaticType(
    "pysource.deducespecialcases.CNamedTupleDefn", sizeof(CNamedTupleDefn), kSupportFlags);
PyTypeObject gNamedTupleSupportType =
    extkit::StaticType("pysource.deducespecialcases._CNamedTupleSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gEnumSupportType =
    extkit::StaticType("pysource.deducespecialcases._CEnumSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gSpecializedTupleSupportType =
    extkit::StaticType("pysource.deducespecialcases._CSpecializedTupleSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);

}  // namespace deducespecialcases

EXTKIT_MODULE(deducespecialcases, "pysource.deducespecialcases", deducespecialcases::Body)
