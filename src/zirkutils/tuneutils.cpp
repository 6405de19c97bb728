// zirkutils.tuneutils: callables combined into one, and bytes to text that never
// fails on bad UTF-8.
#include "zirkutils/tuneutils.h"

#include "extkit/args.h"
#include "extkit/classes.h"
#include "extkit/methods.h"
#include "extkit/gcfields.h"
#include "extkit/module.h"

namespace tuneutils {
namespace {

using extkit::Ref;

// The two kinds of closure the factories return.
enum ClosureKind { kChained, kOrCallable };

// A closure over a tuple of callables, called through vectorcall; it answers to the
// name and qualified name of the function its factory defines.
struct Closure {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* callables;  // tuple; null only after the collector cleared it
  ClosureKind kind;
};

using ClosureGc = extkit::GcFields<&Closure::callables>;

struct KindNames {
  const char* name;
  const char* qualname;
  PyObject* name_object = nullptr;
  PyObject* qualname_object = nullptr;
};

KindNames gKindNames[] = {
    {"chained", "ChainSingleArgCallables.<locals>.chained"},
    {"or_callable", "AnyTestCallableFromCallables.<locals>.or_callable"},
};

PyObject* gModuleName;  // "zirkutils.tuneutils"
PyObject* gCodecsName;  // "codecs"
PyObject* gUtf8DecodeName;
PyObject* gReplaceText;

PyTypeObject gClosureType = extkit::StaticType(
    "zirkutils.tuneutils.closure", sizeof(Closure),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL);

Closure* AsClosure(PyObject* o) { return reinterpret_cast<Closure*>(o); }

PyObject* ClosureCallables(Closure* self) {
  return self->callables ? Py_NewRef(self->callables) : PyTuple_New(0);
}

// The closures' calls: `chained` takes one argument, `or_callable` any positional
// ones; neither takes keywords.
PyObject* ChainedCall(Closure* self, PyObject* arg) {
  Ref callables(ClosureCallables(self));
  if (!callables) return nullptr;
  Ref value = Ref::borrow(arg);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(callables.get()); ++i) {
    value.reset(PyObject_CallOneArg(PyTuple_GET_ITEM(callables.get(), i), value.get()));
    if (!value) return nullptr;
  }
  return value.release();
}

PyObject* OrCallableCall(Closure* self, extkit::Items args) {
  Ref callables(ClosureCallables(self));
  if (!callables) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(callables.get()); ++i) {
    Ref result(PyObject_Vectorcall(PyTuple_GET_ITEM(callables.get(), i), args.items,
                                   static_cast<size_t>(args.count), nullptr));
    if (!result) return nullptr;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    if (truth) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

using Chained = extkit::Method<ChainedCall, "chained", extkit::AsObject<>, extkit::Arg<"arg">>;
using OrCallable =
    extkit::Method<OrCallableCall, "or_callable", extkit::AsObject<>, extkit::Rest<"args">>;

PyObject* NewClosure(ClosureKind kind, Ref callables) {
  Closure* self = PyObject_GC_New(Closure, &gClosureType);
  if (!self) return nullptr;
  self->vectorcall = kind == kChained
                         ? Chained::Vectorcall<"ChainSingleArgCallables.<locals>.chained">
                         : OrCallable::Vectorcall<"AnyTestCallableFromCallables.<locals>.or_callable">;
  self->callables = callables.release();
  self->kind = kind;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

PyObject* ClosureName(PyObject* self, void*) {
  return Py_NewRef(gKindNames[AsClosure(self)->kind].name_object);
}

PyObject* ClosureQualname(PyObject* self, void*) {
  return Py_NewRef(gKindNames[AsClosure(self)->kind].qualname_object);
}

PyObject* ClosureModule(PyObject*, void*) { return Py_NewRef(gModuleName); }

PyObject* ClosureRepr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", gKindNames[AsClosure(self)->kind].qualname_object,
                              self);
}

PyGetSetDef gClosureGetSet[] = {
    {"__name__", ClosureName, nullptr, nullptr, nullptr},
    {"__qualname__", ClosureQualname, nullptr, nullptr, nullptr},
    {"__module__", ClosureModule, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Module functions.

// The factories take any positional arguments and no keywords.
template <ClosureKind Kind>
PyObject* NewClosureOf(extkit::Items callables) {
  Ref tuple(extkit::ItemsTuple(callables));
  if (!tuple) return nullptr;
  return NewClosure(Kind, std::move(tuple));
}

// The module global `codecs`, else the built-in of that name, looked up at each call
// so that either can be replaced from Python.
PyObject* LookUpCodecs(PyObject* module) {
  PyObject* codecs = nullptr;
  if (PyDict_GetItemRef(PyModule_GetDict(module), gCodecsName, &codecs) != 0) return codecs;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins && PyDict_GetItemRef(builtins, gCodecsName, &codecs) != 0) return codecs;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", gCodecsName);
  return nullptr;
}

PyObject* AsUnicodeReplace(PyObject* self, PyObject* s) {
  if (!PyBytes_Check(s)) return Py_NewRef(s);
  Ref codecs(LookUpCodecs(self));
  if (!codecs) return nullptr;
  PyObject* call_args[] = {codecs.get(), s, gReplaceText, Py_True};
  Ref decoded(PyObject_VectorcallMethod(gUtf8DecodeName, call_args,
                                        4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!decoded) return nullptr;
  return PySequence_GetItem(decoded.get(), 0);
}

PyMethodDef gFunctions[] = {
    extkit::Function<NewClosureOf<kChained>, "ChainSingleArgCallables", extkit::AsObject<>,
                     extkit::Rest<"callables">>::Def(
        "ChainSingleArgCallables(*callables) -> chained(arg)\n"
        "A function that passes its argument through each callable in turn."),
    extkit::Function<NewClosureOf<kOrCallable>, "AnyTestCallableFromCallables",
                     extkit::AsObject<>, extkit::Rest<"callables">>::Def(
        "AnyTestCallableFromCallables(*callables) -> or_callable(*args)\n"
        "A function that is True when any callable gives a true result."),
    extkit::Method<AsUnicodeReplace, "AsUnicodeReplace", extkit::AsObject<>, extkit::Arg<"s">>::Def(
        "AsUnicodeReplace(s) -> str\n"
        "Bytes decoded as UTF-8 with replacement characters; anything else as it is."),
    extkit::kEndMethods};

int InternNames() {
  for (KindNames& k : gKindNames) {
    if (!k.name_object && !(k.name_object = PyUnicode_InternFromString(k.name))) return -1;
    if (!k.qualname_object && !(k.qualname_object = PyUnicode_InternFromString(k.qualname))) {
      return -1;
    }
  }
  for (auto [slot, text] : {std::pair{&gModuleName, kModuleName}, std::pair{&gCodecsName, "codecs"},
                            std::pair{&gUtf8DecodeName, "utf_8_decode"},
                            std::pair{&gReplaceText, "replace"}}) {
    if (!*slot && !(*slot = PyUnicode_InternFromString(text))) return -1;
  }
  return 0;
}

int Body(PyObject* m) {
  if (InternNames() < 0) return -1;
  gClosureType.tp_vectorcall_offset = offsetof(Closure, vectorcall);
  gClosureType.tp_call = PyVectorcall_Call;
  gClosureType.tp_traverse = ClosureGc::Traverse;
  gClosureType.tp_clear = ClosureGc::Clear;
  gClosureType.tp_dealloc = ClosureGc::Dealloc;
  gClosureType.tp_getset = gClosureGetSet;
  gClosureType.tp_repr = ClosureRepr;
  gClosureType.tp_doc = "A function made by one of the module's factories.";
  if (PyType_Ready(&gClosureType) < 0) return -1;
  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  Ref codecs(extkit::AddImportedModule(m, "codecs", "codecs"));
  return codecs ? 0 : -1;
}

}  // namespace
}  // namespace tuneutils

EXTKIT_MODULE(tuneutils, "zirkutils.tuneutils", tuneutils::Body)
