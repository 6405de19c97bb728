// pysource.constvalues: the literal support's fields, construction and method table;
// its operations are not built yet and raise NotImplementedError naming themselves.
// CreateValueFinder, which the iterators call by attribute for star imports, exists
// and raises NotImplementedError until the value finder is built.
#include "pysource/constvalues.h"

#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"

namespace constvalues {

extern PyTypeObject gLiteralSupportType;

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

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("CreateValueFinder",
                        extkit::NotYetFunction<"constvalues.CreateValueFinder">,
                        "CreateValueFinder(engine, ignore_secondary_files=False)\n--\n\n"
                        "A new value finder for the engine."),
    {nullptr, nullptr, 0, nullptr}};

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
  if (extkit::PublishType(m, &t, &gVtab) < 0 || PyModule_AddFunctions(m, gFunctions) < 0 ||
      deduceengine::ImportShared() < 0) {
    return -1;
  }
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gLiteralSupportType =
    extkit::StaticType("pysource.constvalues.CLiteralSupport", sizeof(CLiteralSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace constvalues

EXTKIT_MODULE(constvalues, "pysource.constvalues", constvalues::Body)
