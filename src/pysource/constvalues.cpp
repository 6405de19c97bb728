// pysource.constvalues: the literal support and the value finder, with their fields,
// construction and method tables.  The literal support renders a node's text without
// its nested parts, adds the record of a literal of a given class and turns typed
// literals of a set into instances of their classes; its other operations are not
// built yet and raise NotImplementedError naming themselves, as do the finder's,
// except its two entries, which find no values: they answer the empty value tuple.
#include "pysource/constvalues.h"

#include <utility>

#include "extkit/errors.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "pysource/treeprobe.h"

namespace constvalues {

extern PyTypeObject gLiteralSupportType;
extern PyTypeObject gValueFinderType;
extern PyTypeObject gValueFinderImplType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

PyObject* Support_TextForNodeWithoutNested(CLiteralSupport* self, PyObject* node);
int Support_AddResolvedsForLiteral(CLiteralSupport* self, PyObject* resolved, PyObject* cls_name,
                                   PyObject* literal, PyObject* scope, PyObject* ctx);

// ---------------------------------------------------------------------------
// Typed literals become instances of their classes.

struct LiteralRecordState {
  symrec::SingleResolvedInfoClass single;
  placememo::PlaceMemoClass loc_cache;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  PyObject* packedops = nullptr;
  PyObject* none_name = nullptr;
} gLiteralRecords;

int BindLiteralRecords() {
  LiteralRecordState& b = gLiteralRecords;
  if (b.none_name) return 0;
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module || b.single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      b.loc_cache.Bind(placememo::kModuleName, "CPlaceMemo") < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kGetClassForInstanceName,
                     b.GetClassForInstanceName) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kCreateSingleResolvedForInstance,
                     b.CreateSingleResolvedForInstance) < 0) {
    return -1;
  }
  b.packedops = PyObject_GetAttrString(symrec_module.get(), "packedops");
  if (!b.packedops) return -1;
  b.none_name = PyUnicode_InternFromString("None");
  return b.none_name ? 0 : -1;
}

// The location cache of the support, or null with no error when it has none.
placememo::CPlaceMemo* LiteralLocCache(CLiteralSupport* self) {
  if (!gLiteralRecords.loc_cache.IsInstance(self->_fLocCache)) return nullptr;
  return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
}

// The instance record a typed-literal record stands for: the None instance for None,
// else an instance of the literal's builtin class; None when it cannot be made.  The
// element types of a tuple literal are not read here, so a tuple gives the plain
// tuple instance.
PyObject* Support_GetInstanceSingleForTypedLiteralSingle(CLiteralSupport* self,
                                                         PyObject* typed_literal, PyObject*) {
  if (BindLiteralRecords() < 0) return nullptr;
  if (!gLiteralRecords.single.IsInstance(typed_literal)) {
    extkit::RaiseExpected("CSingleResolvedInfo", typed_literal);
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(typed_literal);
  placememo::CPlaceMemo* memo = LiteralLocCache(self);
  const int is_none = s->vtab->ClassNameMatches(s, gLiteralRecords.none_name, nullptr);
  if (is_none < 0) return nullptr;
  if (is_none) {
    if (!memo) Py_RETURN_NONE;
    const int fetched = placememo::MethodsOf(memo)->FetchSingleResolveds(memo);
    if (fetched < 0) return nullptr;
    return Py_NewRef(fetched ? memo->fNoneInstanceSingle : Py_None);
  }
  Ref parts(PyObject_CallMethod(gLiteralRecords.packedops, "UnpackTypedLiteral", "O", s->ibytes));
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    extkit::RaiseExpected("tuple", parts.get());
    return nullptr;
  }
  Ref cls_name(gLiteralRecords.GetClassForInstanceName(PyTuple_GET_ITEM(parts.get(), 0)));
  if (!cls_name) return nullptr;
  if (!memo) Py_RETURN_NONE;
  Ref loc(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
  if (!loc || loc.get() == Py_None) return loc.release();
  symrec::CreateSingleResolvedForInstanceArgs opt;
  opt.n = 1;
  opt.arg1 = cls_name.get();
  return gLiteralRecords.CreateSingleResolvedForInstance(loc.get(), &opt);
}

// Every typed-literal record of the set replaced by its instance record, the set
// changed only once every replacement is known.  A literal whose instance record
// cannot be made (no builtins module) is left as it is.
int Support_ReplaceTypedLiteralSingles(CLiteralSupport* self, PyObject* resolved, PyObject* ctx) {
  if (BindLiteralRecords() < 0) return -1;
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return -1;
  }
  Ref removed, added;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!gLiteralRecords.single.IsInstance(item.get())) continue;
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const int literal = s->vtab->IsLiteral(s);
    if (literal < 0) return -1;
    if (!literal) continue;
    Ref instance(Support_GetInstanceSingleForTypedLiteralSingle(self, item.get(), ctx));
    if (!instance) return -1;
    if (instance.get() == Py_None) continue;
    for (auto& [list, value] : {std::pair<Ref*, PyObject*>{&removed, item.get()},
                                std::pair<Ref*, PyObject*>{&added, instance.get()}}) {
      if (!*list) list->reset(PyList_New(0));
      if (!*list || PyList_Append(list->get(), value) < 0) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  if (removed) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removed.get()); ++i) {
      if (PySet_Discard(resolved, PyList_GET_ITEM(removed.get(), i)) < 0) return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i) {
      if (PySet_Add(resolved, PyList_GET_ITEM(added.get(), i)) < 0) return -1;
    }
  }
  return 0;
}

using GetInstanceSingleForTypedLiteralSingle =
    extkit::Method<Support_GetInstanceSingleForTypedLiteralSingle,
                   "_GetInstanceSingleForTypedLiteralSingle", extkit::AsObject<>,
                   extkit::Arg<"typed_literal">, extkit::Arg<"ctx">>;
using ReplaceTypedLiteralSingles =
    extkit::Method<Support_ReplaceTypedLiteralSingles, "_ReplaceTypedLiteralSingles",
                   extkit::AsNone, extkit::Arg<"resolved">, extkit::Arg<"ctx">>;

#define LS_STUB(member) EXTKIT_STUB_SLOT(CLiteralSupport_vtab, "CLiteralSupport", member)
CLiteralSupport_vtab gVtab = {
    .base = {},
    .TextForNodeWithoutNested = Support_TextForNodeWithoutNested,
    ._AddResolvedsForLiteral = Support_AddResolvedsForLiteral,
    LS_STUB(_GetLiteralTupleSubscripts),
    LS_STUB(_SpecializedTupleSingle),
    LS_STUB(_HintForToks),
    LS_STUB(_InferredHintForDict),
    LS_STUB(_HintSetToSingleHint),
    LS_STUB(_AddResolvedsForLiteralSingle),
    ._GetInstanceSingleForTypedLiteralSingle = GetInstanceSingleForTypedLiteralSingle::Entry,
    ._ReplaceTypedLiteralSingles = ReplaceTypedLiteralSingles::Entry,
    LS_STUB(_ClassNameForLiteral),
};

using Fields = destroyable::DerivedFields<&gLiteralSupportType, &CLiteralSupport::_fEngine,
                                          &CLiteralSupport::_fLocCache,
                                          &CLiteralSupport::_fToTextNoIncludes,
                                          &CLiteralSupport::_LogF>;

placememo::PlaceMemoClass gLocCache;
PyObject* gNodeToTextConverterType = nullptr;
PyObject* gLoggerType = nullptr;

// The literal support's node-to-text converter, leaving out the text inside brackets,
// string contents and argument text, and its logger "Literals" of format-style lines.
bool MakeLiteralHelpers(Ref* to_text, Ref* log) {
  Ref no_args(PyTuple_New(0));
  if (!no_args) return false;
  Ref options(Py_BuildValue("{sOsOsO}", "include_arg_text", Py_False, "include_bracket_text",
                            Py_False, "include_string_contents", Py_False));
  if (!options) return false;
  *to_text = Ref(PyObject_Call(gNodeToTextConverterType, no_args.get(), options.get()));
  if (!*to_text) return false;
  Ref log_args(Py_BuildValue("(s)", "Literals"));
  if (!log_args) return false;
  Ref log_options(Py_BuildValue("{sO}", "use_format", Py_True));
  if (!log_options) return false;
  *log = Ref(PyObject_Call(gLoggerType, log_args.get(), log_options.get()));
  return static_cast<bool>(*log);
}

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

int Support_Init(CLiteralSupport* self, PyObject* engine) {
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  if (loc_cache != Py_None && !gLocCache.IsInstance(loc_cache)) {
    extkit::RaiseExpected("CPlaceMemo", loc_cache);
    return -1;
  }
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fLocCache, loc_cache);
  Ref to_text, log;
  if (!MakeLiteralHelpers(&to_text, &log)) return -1;
  extkit::SetField(self->_fToTextNoIncludes, to_text.get());
  extkit::SetField(self->_LogF, log.get());
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }

using SupportInit = extkit::Method<Support_Init, "__init__", extkit::AsNone,
                                   extkit::Arg<"engine", extkit::InstanceOf<EngineType>>>;

// ---------------------------------------------------------------------------
// Records of literals.

// What the literal records are made of, bound at load.
struct LiteralServices {
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo = nullptr;
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::SingleResolvedInfo_fn* SingleResolvedInfo = nullptr;
  PyObject** kModuleScopeName = nullptr;
  PyObject* tuple_class = nullptr;  // "tuple|0|"
  PyObject* dict_class = nullptr;   // "dict|0|"
} gLit;

PyObject* Support_TextForNodeWithoutNested(CLiteralSupport* self, PyObject* node) {
  if (node == Py_None) Py_RETURN_NONE;
  if (!treeprobe::gShared.node.IsInstance(node)) {
    extkit::RaiseExpected("CNode", node);
    return nullptr;
  }
  PyObject* conv = self->_fToTextNoIncludes;
  if (!treeprobe::gShared.node_to_text_converter.IsInstance(conv)) {
    extkit::RaiseNoneAttributeOrExpected(conv, "TextForNode", "CNodeToTextConverter");
    return nullptr;
  }
  auto* c = reinterpret_cast<treeprobe::CNodeToTextConverter*>(conv);
  // Calls, subscripts and displays keep their brackets, emptied; parentheses are kept
  // as written, so that an empty pair has its text.
  treeprobe::TextForNodeArgs opt;
  opt.n = 2;
  opt.dotted_name_only = 0;
  opt.discard_simple_parens = 0;
  Ref text(c->vtab->TextForNode(c, node, &opt));
  if (!text || text.get() == Py_None) return text.release();
  return textkit::gShared.AsStr(text.get(), nullptr);
}

// Calls the support's own Python method `name`; those it reaches here are the
// operations built later.
PyObject* CallOwn(CLiteralSupport* self, const char* name, PyObject* arg1,
                  PyObject* arg2 = nullptr, PyObject* arg3 = nullptr) {
  Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(self), name));
  if (!method) return nullptr;
  return PyObject_CallFunctionObjArgs(method.get(), arg1, arg2, arg3, nullptr);
}

int Support_AddResolvedsForLiteral(CLiteralSupport* self, PyObject* resolved, PyObject* cls_name,
                                   PyObject* literal, PyObject* scope, PyObject* ctx) {
  Ref text(literal == Py_None ? Py_NewRef(Py_None) : textkit::gShared.AsStr(literal, nullptr));
  if (!text) return -1;
  PyObject* memo = self->_fLocCache;
  if (!gLocCache.IsInstance(memo)) {
    extkit::RaiseNoneAttributeOrExpected(memo, "GetBuiltinLoc", "CPlaceMemo");
    return -1;
  }
  Ref loc(placememo::GetBuiltinLoc(reinterpret_cast<placememo::CPlaceMemo*>(memo)));
  if (!loc) return -1;
  if (loc.get() == Py_None) return 0;
  // No text and no class: a None literal has no first token, so no class.
  if (cls_name == Py_None && text.get() == Py_None) return 0;
  Ref cls(cls_name == Py_None ? CallOwn(self, "_ClassNameForLiteral", text.get())
                              : Py_NewRef(cls_name));
  if (!cls) return -1;
  if (cls.get() == Py_None) return 0;
  cls = Ref(gLit.EnsureScopeNameIndicies(cls.get()));
  if (!cls) return -1;
  Ref inst(gLit.GetInstanceNameForClass(cls.get()));
  if (!inst) return -1;
  Ref info(gLit.BuildLiteralInfo(inst.get(), text.get()));
  if (!info) return -1;
  Ref record(reinterpret_cast<PyObject*>(
      gLit.SingleResolvedInfo(info.get(), loc.get(), *gLit.kModuleScopeName, Py_None, nullptr)));
  if (!record) return -1;
  if (text.get() == Py_None) return PySet_Add(resolved, record.get());
  const int is_tuple = PyObject_RichCompareBool(cls.get(), gLit.tuple_class, Py_EQ);
  if (is_tuple < 0) return -1;
  if (is_tuple) {
    Ref special(CallOwn(self, "_SpecializedTupleSingle", text.get(), scope, ctx));
    if (!special) return -1;
    return PySet_Add(resolved, special.get() != Py_None ? special.get() : record.get());
  }
  const int is_dict = PyObject_RichCompareBool(cls.get(), gLit.dict_class, Py_EQ);
  if (is_dict < 0) return -1;
  if (is_dict) {
    Ref hint(CallOwn(self, "_InferredHintForDict", text.get()));
    if (!hint || (hint.get() != Py_None && PySet_Add(resolved, hint.get()) < 0)) return -1;
  }
  return PySet_Add(resolved, record.get());
}

int BindLiteralServices() {
  using extkit::Import;
  LiteralServices& l = gLit;
  const char* sm = symrec::kModuleName;
  if (treeprobe::ImportShared() < 0 || textkit::ImportShared() < 0 ||
      Import(sm, symrec::kBuildLiteralInfo, l.BuildLiteralInfo) < 0 ||
      Import(sm, symrec::kEnsureScopeNameIndicies, l.EnsureScopeNameIndicies) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, l.GetInstanceNameForClass) < 0 ||
      Import(sm, symrec::kSingleResolvedInfo, l.SingleResolvedInfo) < 0 ||
      Import(sm, symrec::kkModuleScopeName, l.kModuleScopeName) < 0) {
    return -1;
  }
  Py_XSETREF(l.tuple_class, PyUnicode_InternFromString("tuple|0|"));
  Py_XSETREF(l.dict_class, PyUnicode_InternFromString("dict|0|"));
  return l.tuple_class && l.dict_class ? 0 : -1;
}

using TextForNodeWithoutNested =
    extkit::Method<Support_TextForNodeWithoutNested, "TextForNodeWithoutNested",
                   extkit::AsObject<>, extkit::Arg<"node">>;
using AddResolvedsForLiteral =
    extkit::Method<Support_AddResolvedsForLiteral, "_AddResolvedsForLiteral", extkit::AsNone,
                   extkit::Arg<"resolved", extkit::Exact<&PySet_Type>>,
                   extkit::Arg<"cls_name", extkit::Exact<&PyUnicode_Type, true>>,
                   extkit::Arg<"literal">, extkit::Arg<"scope">, extkit::Arg<"ctx">>;

#define LS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CLiteralSupport." #name>, nullptr)
PyMethodDef gMethods[] = {
    TextForNodeWithoutNested::Def("The expression text of node without its nested parts, or None."),
    AddResolvedsForLiteral::Def(
        "Adds the record of a literal of class cls_name (found from literal when None)."),
    LS_PY(_GetLiteralTupleSubscripts),
    LS_PY(_SpecializedTupleSingle),
    LS_PY(_HintForToks),
    LS_PY(_InferredHintForDict),
    LS_PY(_HintSetToSingleHint),
    LS_PY(_AddResolvedsForLiteralSingle),
    GetInstanceSingleForTypedLiteralSingle::Def(),
    ReplaceTypedLiteralSingles::Def(),
    LS_PY(_ClassNameForLiteral),
    extkit::kEndMethods};

#define LS_MEMBER(name) EXTKIT_READONLY_OBJECT(CLiteralSupport, name)
PyGetSetDef gGetSet[] = {LS_MEMBER(_fEngine), LS_MEMBER(_fLocCache),
                         LS_MEMBER(_fToTextNoIncludes), LS_MEMBER(_LogF),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The value finder.

PyObject* Interface_FindValues(PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* Interface_FindValuesFromNode(PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// No values are known yet: the empty value tuple.
PyObject* Impl_FindValues(CValueFinderImpl*, PyObject*, PyObject*) { return PyTuple_New(0); }

PyObject* Impl_FindValuesFromNode(CValueFinderImpl*, PyObject*, PyObject*, PyObject*) {
  return PyTuple_New(0);
}

using extkit::Arg;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using FindValuesI = Method<Interface_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">,
                           Arg<"ctx">>;
using FindValuesFromNodeI = Method<Interface_FindValuesFromNode, "FindValuesFromNode",
                                   AsObject<>, Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using FindValues =
    Method<Impl_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">, Arg<"ctx">>;
using FindValuesFromNode = Method<Impl_FindValuesFromNode, "FindValuesFromNode", AsObject<>,
                                  Arg<"node">, Arg<"scope">, Arg<"ctx">>;

CValueFinder_vtab gFinderVtab = {
    .base = {},
    EXTKIT_STUB_SLOT(CValueFinder_vtab, "CValueFinder", FindSingleValue),
};

#define VF_STUB(member) EXTKIT_STUB_SLOT(CValueFinderImpl_vtab, "CValueFinderImpl", member)
CValueFinderImpl_vtab gFinderImplVtab = {
    .base = {},
    .FindValues = FindValues::Entry,
    .FindValuesFromNode = FindValuesFromNode::Entry,
    VF_STUB(_FindSortedSingles),
    VF_STUB(_FromTerm),
    VF_STUB(_TryGetBuiltin),
    VF_STUB(_FromAugAssignSingle),
    VF_STUB(_FromDiscardCallResultStatementSingle),
    VF_STUB(_AfterSetTrailersSingle),
    VF_STUB(_GetValueTupleListFromAllArgsText),
    VF_STUB(_AfterListMethodCallSingleValues),
    VF_STUB(_GetSeqOfSingleValueArgLists),
    VF_STUB(_EvaluateCall),
    VF_STUB(_DoMethodCall),
    VF_STUB(_AfterMutatingMethodCall),
    VF_STUB(_DeepCopyValuesTuple),
    VF_STUB(_ProcessTypedLiteralSingle),
    VF_STUB(_FromSingleResolved),
    VF_STUB(_FromExprText),
    VF_STUB(_FromNode),
    VF_STUB(_FromAtomNode),
    VF_STUB(_GetArgValueTupleListForSubscriptText),
    VF_STUB(_GetArgValueTupleListForSubscriptTrailer),
    VF_STUB(_DoGetItem),
    VF_STUB(_FromAtomExprNode),
    VF_STUB(_EvaluateSingleTrailer),
    VF_STUB(_FromOperatorExpressionNode),
    VF_STUB(_AddToResultTuple),
    VF_STUB(_ApplyUnaryOperator),
    VF_STUB(_ApplyBinaryOperator),
};

using FinderFields = destroyable::DerivedFields<&gValueFinderType, &CValueFinder::_fToText,
                                                &CValueFinder::_fLogF>;

// The implementation's own object fields, visited and cleared before the base's.
using FinderImplFields =
    extkit::GcFields<&CValueFinderImpl::_fEngine, &CValueFinderImpl::_kNoValue,
                     &CValueFinderImpl::_fAlreadyFound, &CValueFinderImpl::_LogF>;

PyObject* Finder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return FinderFields::New(type, args, kwds, &gFinderVtab.base);
}

PyObject* FinderImpl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = FinderFields::New(type, args, kwds, &gFinderImplVtab.base.base);
  if (o) FinderImplFields::SetNone(reinterpret_cast<CValueFinderImpl*>(o));
  return o;
}

int FinderImpl_traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int r = FinderImplFields::Traverse(self, visit, arg)) return r;
  return FinderFields::Traverse(self, visit, arg);
}

int FinderImpl_clear(PyObject* self) {
  FinderImplFields::SetNone(reinterpret_cast<CValueFinderImpl*>(self));
  return FinderFields::Clear(self);
}

void FinderImpl_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  for (auto field : FinderImplFields::kFields) {
    Py_CLEAR(reinterpret_cast<CValueFinderImpl*>(self)->*field);
  }
  FinderFields::Dealloc(self);
}

int FinderImpl_Init(CValueFinderImpl* self, PyObject* engine, int literals_only,
                    int single_value_only, int ignore_secondary_files) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLiteralSupport");
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  self->kMaxValueCount = 5;
  Ref no_value(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!no_value) return -1;
  Ref found(PyDict_New());
  if (!found) return -1;
  extkit::SetField(self->_kNoValue, no_value.get());
  self->_fLiteralsOnly = literals_only;
  self->_fSingleValueOnly = single_value_only;
  extkit::SetField(self->_fAlreadyFound, found.get());
  self->_fIgnoreSecondaryFiles = ignore_secondary_files;
  Ref literals(PyObject_GetAttrString(engine, "_fLiteralSupport"));
  if (!literals) return -1;
  Ref log(PyObject_GetAttrString(literals.get(), "_LogF"));
  if (!log) return -1;
  extkit::SetField(self->_LogF, log.get());
  return 0;
}

using FinderImplInit =
    Method<FinderImpl_Init, "__init__", extkit::AsNone,
           Arg<"engine", extkit::InstanceOf<EngineType, true>>,
           Opt<"literals_only", Truth, 0>, Opt<"single_value_only", Truth, 0>,
           Opt<"ignore_secondary_files", Truth, 0>>;

PyMethodDef gFinderMethods[] = {FindValuesI::Def(), FindValuesFromNodeI::Def(),
                                extkit::kEndMethods};
PyMethodDef gFinderImplMethods[] = {FindValues::Def(), FindValuesFromNode::Def(),
                                    extkit::kEndMethods};

PyGetSetDef gFinderGetSet[] = {EXTKIT_READONLY_OBJECT(CValueFinder, _fToText),
                               EXTKIT_READONLY_OBJECT(CValueFinder, _fLogF),
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* GetMaxValueCount(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<CValueFinderImpl*>(self)->kMaxValueCount);
}

PyGetSetDef gFinderImplGetSet[] = {
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _fEngine),
    {"kMaxValueCount", GetMaxValueCount, nullptr, nullptr, nullptr},
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _kNoValue),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fLiteralsOnly),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fSingleValueOnly),
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _fAlreadyFound),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fIgnoreSecondaryFiles),
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _LogF),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A new finder for the engine; the flag is reduced to its truth value.
PyObject* CreateValueFinderImpl(PyObject* engine, int ignore_secondary_files) {
  Ref names(Py_BuildValue("(s)", "ignore_secondary_files"));
  if (!names) return nullptr;
  PyObject* args[] = {engine, ignore_secondary_files ? Py_True : Py_False};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&gValueFinderImplType), args, 1,
                             names.get());
}

using CreateValueFinder =
    extkit::Function<CreateValueFinderImpl, "CreateValueFinder", AsObject<>, Arg<"engine">,
                     Opt<"ignore_secondary_files", Truth, 0>>;

PyMethodDef gFunctions[] = {
    CreateValueFinder::Def("CreateValueFinder(engine, ignore_secondary_files=False)\n--\n\n"
                           "A new value finder for the engine."),
    extkit::kEndMethods};

int CreateFinderClasses(PyObject* m) {
  gFinderVtab.base = *destroyable::gShared.destroyable.methods;
  gFinderImplVtab.base = gFinderVtab;
  PyTypeObject& f = gValueFinderType;
  f.tp_base = &DestroyableType();
  f.tp_new = Finder_new;
  f.tp_traverse = FinderFields::Traverse;
  f.tp_clear = FinderFields::Clear;
  f.tp_dealloc = FinderFields::Dealloc;
  f.tp_methods = gFinderMethods;
  f.tp_getset = gFinderGetSet;
  f.tp_doc = "The value finder interface: its operations raise NotImplementedError.";
  if (extkit::PublishType(m, &f, &gFinderVtab) < 0) return -1;
  PyTypeObject& i = gValueFinderImplType;
  i.tp_base = &gValueFinderType;
  i.tp_new = FinderImpl_new;
  i.tp_init = FinderImplInit::Init<"CValueFinderImpl">;
  i.tp_traverse = FinderImpl_traverse;
  i.tp_clear = FinderImpl_clear;
  i.tp_dealloc = FinderImpl_dealloc;
  i.tp_methods = gFinderImplMethods;
  i.tp_getset = gFinderImplGetSet;
  i.tp_doc = " Finds values for variables / attributes from literal strings / numbers /\n"
             "  list, tuple constructor literals.";
  return extkit::PublishType(m, &i, &gFinderImplVtab);
}

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gLiteralSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CLiteralSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "The types of literal expressions as resolved records.";
  if (extkit::PublishType(m, &t, &gVtab) < 0 || CreateFinderClasses(m) < 0 ||
      PyModule_AddFunctions(m, gFunctions) < 0 ||
      deduceengine::ImportShared() < 0) {
    return -1;
  }
  Ref treeprobe(PyImport_ImportModule("pysource.treeprobe"));
  if (!treeprobe) return -1;
  Ref quickget(PyImport_ImportModule("pysource._quickget"));
  if (!quickget) return -1;
  Py_XSETREF(gNodeToTextConverterType,
             PyObject_GetAttrString(treeprobe.get(), "CNodeToTextConverter"));
  Py_XSETREF(gLoggerType, PyObject_GetAttrString(quickget.get(), "CLogger"));
  if (!gNodeToTextConverterType || !gLoggerType || BindLiteralServices() < 0) return -1;
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gLiteralSupportType =
    extkit::StaticType("pysource.constvalues.CLiteralSupport", sizeof(CLiteralSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gValueFinderType =
    extkit::StaticType("pysource.constvalues.CValueFinder", sizeof(CValueFinder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gValueFinderImplType =
    extkit::StaticType("pysource.constvalues.CValueFinderImpl", sizeof(CValueFinderImpl),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace constvalues

EXTKIT_MODULE(constvalues, "pysource.constvalues", constvalues::Body)
