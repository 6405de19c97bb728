// pysource.deducespecialcases: the dispatcher's fields, construction and method table.
// The single supports are not built yet: the dispatcher holds none, and its trailer
// and completion operations raise NotImplementedError naming themselves.
#include "pysource/deducespecialcases.h"

#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"

namespace deducespecialcases {

extern PyTypeObject gSpecialCasedTypesSupportType;

namespace {

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// Nothing of its own to release while it holds no single supports.
int Support_destroy_impl(Self*) { return 0; }

#define SC_STUB(member) \
  EXTKIT_STUB_SLOT(CSpecialCasedTypesSupport_vtab, "CSpecialCasedTypesSupport", member)
CSpecialCasedTypesSupport_vtab gVtab = {
    .base = {},
    ._destroy_impl = Support_destroy_impl,
    SC_STUB(ResolveGetItem),
    SC_STUB(ResolveGetAttr),
    SC_STUB(ResolveCall),
    SC_STUB(AddCompletions),
};

using Fields = destroyable::DerivedFields<&gSpecialCasedTypesSupportType, &Self::_fEngine,
                                          &Self::_fTypingSupport, &Self::_fSingleSpecialCasedList>;

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

int Support_Init(Self* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }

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
  if (deduceengine::ImportShared() < 0) return -1;
  return deducetyping::ImportShared();
}

}  // namespace

PyTypeObject gSpecialCasedTypesSupportType = extkit::StaticType(
    "pysource.deducespecialcases.CSpecialCasedTypesSupport", sizeof(CSpecialCasedTypesSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducespecialcases

EXTKIT_MODULE(deducespecialcases, "pysource.deducespecialcases", deducespecialcases::Body)
