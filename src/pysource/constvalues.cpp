// pysource.constvalues: the literal support and the value finder, with their fields,
// construction and method tables.  Their operations are not built yet and raise
// NotImplementedError naming themselves, except the finder's two entries, which find
// no values: they answer the empty value tuple.
#include "pysource/constvalues.h"

#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"

namespace constvalues {

extern PyTypeObject gLiteralSupportType;
extern PyTypeObject gValueFinderType;
extern PyTypeObject gValueFinderImplType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

#define LS_STUB(member) EXTKIT_STUB_SLOT(CLiteralSupport_vtab, "CLiteralSupport", member)
CLiteralSupport_vtab gVtab = {
    .base = {},
    LS_STUB(TextForNodeWithoutNested),
    LS_STUB(_AddResolvedsForLiteral),
    LS_STUB(_GetLiteralTupleSubscripts),
    LS_STUB(_SpecializedTupleSingle),
    LS_STUB(_HintForToks),
    LS_STUB(_InferredHintForDict),
    LS_STUB(_HintSetToSingleHint),
    LS_STUB(_AddResolvedsForLiteralSingle),
    LS_STUB(_GetInstanceSingleForTypedLiteralSingle),
    LS_STUB(_ReplaceTypedLiteralSingles),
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
  Ref options(no_args ? Py_BuildValue("{sOsOsO}", "include_arg_text", Py_False,
                                      "include_bracket_text", Py_False,
                                      "include_string_contents", Py_False)
                      : nullptr);
  if (!options) return false;
  *to_text = Ref(PyObject_Call(gNodeToTextConverterType, no_args.get(), options.get()));
  if (!*to_text) return false;
  Ref log_args(Py_BuildValue("(s)", "Literals"));
  Ref log_options(log_args ? Py_BuildValue("{sO}", "use_format", Py_True) : nullptr);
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

#define LS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CLiteralSupport." #name>, nullptr)
PyMethodDef gMethods[] = {
    LS_PY(TextForNodeWithoutNested),
    LS_PY(_AddResolvedsForLiteral),
    LS_PY(_GetLiteralTupleSubscripts),
    LS_PY(_SpecializedTupleSingle),
    LS_PY(_HintForToks),
    LS_PY(_InferredHintForDict),
    LS_PY(_HintSetToSingleHint),
    LS_PY(_AddResolvedsForLiteralSingle),
    LS_PY(_GetInstanceSingleForTypedLiteralSingle),
    LS_PY(_ReplaceTypedLiteralSingles),
    LS_PY(_ClassNameForLiteral),
    {nullptr, nullptr, 0, nullptr}};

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
    PyErr_SetString(PyExc_AttributeError,
                    "'NoneType' object has no attribute '_fLiteralSupport'");
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  self->kMaxValueCount = 5;
  Ref no_value(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref found(no_value ? PyDict_New() : nullptr);
  if (!found) return -1;
  extkit::SetField(self->_kNoValue, no_value.get());
  self->_fLiteralsOnly = literals_only;
  self->_fSingleValueOnly = single_value_only;
  extkit::SetField(self->_fAlreadyFound, found.get());
  self->_fIgnoreSecondaryFiles = ignore_secondary_files;
  Ref literals(PyObject_GetAttrString(engine, "_fLiteralSupport"));
  Ref log(literals ? PyObject_GetAttrString(literals.get(), "_LogF") : nullptr);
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
  Ref quickget(treeprobe ? PyImport_ImportModule("pysource._quickget") : nullptr);
  if (!quickget) return -1;
  Py_XSETREF(gNodeToTextConverterType,
             PyObject_GetAttrString(treeprobe.get(), "CNodeToTextConverter"));
  Py_XSETREF(gLoggerType, PyObject_GetAttrString(quickget.get(), "CLogger"));
  if (!gNodeToTextConverterType || !gLoggerType) return -1;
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
