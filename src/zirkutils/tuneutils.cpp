// zirkutils.tuneutils: callables combined into one, and bytes to text that never
// fails on bad UTF-8.
#include "zirkutils/tuneutils.h"

#include "extkit/args.h"
#include "extkit/classes.h"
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

// Refuses keyword arguments with the argument parser's message.
bool NoKeywords(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) return true;
  static const char* const kNoNames[] = {nullptr};
  const extkit::Params params{func, kNoNames, 0};
  return extkit::ParseArgs(params, args + nargs, 0, kwnames, nullptr);
}

PyObject* ChainedCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Closure* self = AsClosure(callable);
  static const char* const kNames[] = {"arg", nullptr};
  static const extkit::Params kParams{gKindNames[kChained].qualname, kNames, 1};
  PyObject* arg;
  if (!extkit::ParseArgs(kParams, args, PyVectorcall_NARGS(nargsf), kwnames, &arg)) return nullptr;
  Ref callables(ClosureCallables(self));
  if (!callables) return nullptr;
  Ref value = Ref::borrow(arg);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(callables.get()); ++i) {
    value.reset(PyObject_CallOneArg(PyTuple_GET_ITEM(callables.get(), i), value.get()));
    if (!value) return nullptr;
  }
  return value.release();
}

PyObject* OrCallableCall(PyObject* callable, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) {
  Closure* self = AsClosure(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!NoKeywords(gKindNames[kOrCallable].qualname, args, nargs, kwnames)) return nullptr;
  Ref callables(ClosureCallables(self));
  if (!callables) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(callables.get()); ++i) {
    Ref result(PyObject_Vectorcall(PyTuple_GET_ITEM(callables.get(), i), args,
                                   static_cast<size_t>(nargs), nullptr));
    if (!result) return nullptr;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    if (truth) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* NewClosure(ClosureKind kind, Ref callables) {
  Closure* self = PyObject_GC_New(Closure, &gClosureType);
  if (!self) return nullptr;
  self->vectorcall = kind == kChained ? ChainedCall : OrCallableCall;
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

// The positional arguments of a factory, which takes no keywords.
PyObject* CollectCallables(const char* func, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!NoKeywords(func, args, nargs, kwnames)) return nullptr;
  PyObject* callables = PyTuple_New(nargs);
  if (!callables) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(callables, i, Py_NewRef(args[i]));
  return callables;
}

EXTKIT_FASTCALL(ChainSingleArgCallables) {
  (void)self;
  Ref callables(CollectCallables("ChainSingleArgCallables", args, nargs, kwnames));
  if (!callables) return nullptr;
  return NewClosure(kChained, std::move(callables));
}

EXTKIT_FASTCALL(AnyTestCallableFromCallables) {
  (void)self;
  Ref callables(CollectCallables("AnyTestCallableFromCallables", args, nargs, kwnames));
  if (!callables) return nullptr;
  return NewClosure(kOrCallable, std::move(callables));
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

EXTKIT_FASTCALL(AsUnicodeReplace) {
  static const char* const kNames[] = {"s", nullptr};
  static const extkit::Params kParams{"AsUnicodeReplace", kNames, 1};
  PyObject* s;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, &s)) return nullptr;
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
    EXTKIT_METHOD_ENTRY("ChainSingleArgCallables", ChainSingleArgCallables,
                        "ChainSingleArgCallables(*callables) -> chained(arg)\n"
                        "A function that passes its argument through each callable in turn."),
    EXTKIT_METHOD_ENTRY("AnyTestCallableFromCallables", AnyTestCallableFromCallables,
                        "AnyTestCallableFromCallables(*callables) -> or_callable(*args)\n"
                        "A function that is True when any callable gives a true result."),
    EXTKIT_METHOD_ENTRY("AsUnicodeReplace", AsUnicodeReplace,
                        "AsUnicodeReplace(s) -> str\n"
                        "Bytes decoded as UTF-8 with replacement characters; anything else "
                        "as it is."),
    {nullptr, nullptr, 0, nullptr}};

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
