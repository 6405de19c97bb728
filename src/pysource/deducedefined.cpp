// pysource.deducedefined: the is-defined support.  Its fields, construction and
// method table are in place; the per-kind filters and the tests are not built yet
// and raise NotImplementedError naming themselves.
#include "pysource/deducedefined.h"

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/placememo.h"

namespace deducedefined {

extern PyTypeObject gIsDefinedSupportType;

namespace {

using extkit::Ref;

// The number of per-kind filters: one for each combination of the five flags.
constexpr Py_ssize_t kInfoFilterCount = 32;

#define ID_STUB(member) EXTKIT_STUB_SLOT(CIsDefinedSupport_vtab, "CIsDefinedSupport", member)
const CIsDefinedSupport_vtab kVtab = {
    ID_STUB(_GetInfoFilterIndex),
    ID_STUB(_GetInfoFilter),
    ID_STUB(_BuildInfoFilter),
    ID_STUB(_IsDefinedInBytes),
    ID_STUB(_IsDefinedFromCompleteLoopData),
    ID_STUB(ProcessCurrentMatch),
    ID_STUB(HasClassVarHint),
};

using Fields = extkit::GcFields<&Self::_fEngine, &Self::_fLocCache, &Self::_fInfoFilterList>;

placememo::PlaceMemoClass gLocCache;

PyObject* Support_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<Self*>(o);
  self->vtab = &kVtab;
  Fields::SetNone(self);
  return o;
}

int Support_Init(Self* self, PyObject* engine, PyObject* loc_cache) {
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fLocCache, loc_cache);
  Ref filters(PyList_New(kInfoFilterCount));
  if (!filters) return -1;
  for (Py_ssize_t i = 0; i < kInfoFilterCount; ++i) {
    PyList_SET_ITEM(filters.get(), i, Py_NewRef(Py_None));
  }
  extkit::SetField(self->_fInfoFilterList, filters.get());
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* LocCacheType() { return gLocCache.type; }

using SupportInit =
    extkit::Method<Support_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"loc_cache", extkit::InstanceOf<LocCacheType, true>>>;

#define ID_MEMBER(name) EXTKIT_READONLY_OBJECT(CIsDefinedSupport, name)
PyGetSetDef gGetSet[] = {ID_MEMBER(_fEngine), ID_MEMBER(_fLocCache), ID_MEMBER(_fInfoFilterList),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

int Body(PyObject* m) {
  PyTypeObject& t = gIsDefinedSupportType;
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CIsDefinedSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::ClearToNone;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_getset = gGetSet;
  t.tp_doc = "Whether a name is defined in a scope by its info bytes, and in which file.";
  if (extkit::PublishType(m, &t, &kVtab) < 0) return -1;
  if (deduceengine::ImportShared() < 0) return -1;
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gIsDefinedSupportType =
    extkit::StaticType("pysource.deducedefined.CIsDefinedSupport", sizeof(CIsDefinedSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducedefined

EXTKIT_MODULE(deducedefined, "pysource.deducedefined", deducedefined::Body)
