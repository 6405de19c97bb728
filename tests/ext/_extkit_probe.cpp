// Test-only module exercising the shared machinery from Python: importing entries and
// classes with chosen names, signatures and sizes, the override look-up, and methods
// declared once (class Sample, whose C-level entries `call_entry` calls as another
// module's C code would).
#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/sequence.h"

namespace {

// import_entry(module, name, signature, kind="function"): the entry's address.
EXTKIT_FASTCALL(ImportEntry) {
  static const char* const kNames[] = {"module", "name", "signature", "kind", nullptr};
  static const extkit::Params kParams{"import_entry", kNames, 3};
  PyObject* a[4];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  const char* mod = PyUnicode_AsUTF8(a[0]);
  const char* name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr;
  const char* sig = name ? PyUnicode_AsUTF8(a[2]) : nullptr;
  const char* kind = a[3] ? PyUnicode_AsUTF8(a[3]) : "function";
  if (!sig || !kind) return nullptr;
  void* p = nullptr;
  if (strcmp(kind, "variable") == 0) {
    if (extkit::Import(mod, extkit::VariableEntry<char>{name, sig}, reinterpret_cast<char*&>(p)) < 0)
      return nullptr;
  } else {
    using Fn = void();
    Fn* fp = nullptr;
    if (extkit::Import(mod, extkit::FunctionEntry<Fn>{name, sig}, fp) < 0) return nullptr;
    p = reinterpret_cast<void*>(fp);
  }
  (void)self;
  return PyLong_FromVoidPtr(p);
}

// import_type(module, name, size): the class, after the layout checks.
EXTKIT_FASTCALL(ImportTypeProbe) {
  static const char* const kNames[] = {"module", "name", "size", nullptr};
  static const extkit::Params kParams{"import_type", kNames, 3};
  PyObject* a[3];
  Py_ssize_t size;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[2], &size))
    return nullptr;
  const char* mod = PyUnicode_AsUTF8(a[0]);
  const char* name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr;
  if (!name) return nullptr;
  PyTypeObject* t = extkit::ImportType(mod, name, static_cast<size_t>(size));
  if (!t) return nullptr;
  const void* table = nullptr;
  if (extkit::ImportMethodTable(t, table) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  (void)self;
  return reinterpret_cast<PyObject*>(t);
}

// A base class with one C-level method `Describe` that Python subclasses may override;
// `call_describe(obj)` calls it the way another module's C code would.
struct Probe {
  PyObject_HEAD
};

PyObject* gDescribeName = nullptr;

PyObject* Probe_Describe(PyObject*, PyObject*) { return PyUnicode_FromString("native"); }

PyObject* DescribeDispatch(PyObject* self) {
  PyObject* override = extkit::FindOverride(self, gDescribeName, Probe_Describe);
  if (override) {
    PyObject* r = PyObject_CallNoArgs(override);
    Py_DECREF(override);
    return r;
  }
  if (PyErr_Occurred()) return nullptr;
  return Probe_Describe(self, nullptr);
}

PyObject* CallDescribe(PyObject*, PyObject* obj) { return DescribeDispatch(obj); }

PyMethodDef gProbeMethods[] = {{"Describe", Probe_Describe, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Methods declared once: one of each result kind and parameter conversion.

struct Sample {
  PyObject_HEAD
};

PyTypeObject gSampleType = extkit::StaticType("_extkit_probe.Sample", sizeof(Sample),
                                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

struct PickArgs : extkit::OptArgs {
  Py_ssize_t start = 7;
  PyObject* label = nullptr;
  int strict = 1;
};

// The arguments as received, for the tests to compare: (a, b, ...) as objects.
PyObject* Sample_Echo(Sample*, PyObject* obj, Py_ssize_t count, int flag, double scale) {
  return Py_BuildValue("(Onid)", obj, count, flag, scale);
}

// AsNone: fails with ValueError on a negative level.
int Sample_Touch(Sample*, int level) {
  if (level < 0) {
    PyErr_SetString(PyExc_ValueError, "negative level");
    return -1;
  }
  return 0;
}

// AsBool: whether `o` is true; a failing __bool__ propagates.
int Sample_Test(Sample*, PyObject* o) {
  const int t = PyObject_IsTrue(o);
  return t < 0 ? -2 : t;
}

// AsInt: the value doubled; -2 without an exception is a value.
Py_ssize_t Sample_Twice(Sample*, Py_ssize_t v) { return 2 * v; }

// AsCount: the length of `o`, -1 when it has none.
Py_ssize_t Sample_Count(Sample*, PyObject* o) { return PyObject_Length(o); }

// AsFloat: the half of `v`.
double Sample_Half(Sample*, double v) { return v / 2.0; }

// AsObject of a layout: a new Sample, or `self` when `same`.
Sample* Sample_Copy(Sample* self, bool same) {
  if (same) return reinterpret_cast<Sample*>(Py_NewRef(reinterpret_cast<PyObject*>(self)));
  return reinterpret_cast<Sample*>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&gSampleType)));
}

// A record of optional arguments: (n, start, label, strict) as received.
PyObject* Sample_Pick(Sample*, PyObject* key, const PickArgs* opt) {
  const int n = opt ? opt->n : 0;
  return Py_BuildValue("(OinOi)", key, n, extkit::OptGiven(opt, 0) ? opt->start : -1,
                       extkit::OptGiven(opt, 1) && opt->label ? opt->label : Py_None,
                       extkit::OptGiven(opt, 2) ? opt->strict : -1);
}

// An instance argument passed as its layout, None as null.
PyObject* Sample_Peer(Sample* self, Sample* other) {
  return PyBool_FromLong(other == self);
}

int Sample_Init(Sample*, PyObject*, Py_ssize_t) { return 0; }

PyObject* Probe_Sum(Py_ssize_t a, Py_ssize_t b) { return PyLong_FromSsize_t(a + b); }

using extkit::Arg;
using extkit::Opt;
using Echo = extkit::Overridable<Sample_Echo, "Echo", extkit::AsObject<>, Arg<"obj">,
                                 Arg<"count">, Opt<"flag", extkit::Truth, 0>,
                                 Opt<"scale", extkit::Double, 1.5>>;
using Touch = extkit::Overridable<Sample_Touch, "Touch", extkit::AsNone,
                                  Opt<"level", extkit::Int, 0>>;
using Test = extkit::Overridable<Sample_Test, "Test", extkit::AsBool, Arg<"o">>;
using Twice = extkit::Overridable<Sample_Twice, "Twice", extkit::AsInt<Py_ssize_t>, Arg<"v">>;
using Count = extkit::Overridable<Sample_Count, "Count", extkit::AsCount<>, Arg<"o">>;
using Half = extkit::Overridable<Sample_Half, "Half", extkit::AsFloat, Arg<"v">>;
using Copy = extkit::Overridable<Sample_Copy, "Copy", extkit::AsObject<Sample, &gSampleType>,
                                 Opt<"same", extkit::Bool, false>>;
using Pick = extkit::Overridable<
    Sample_Pick, "Pick", extkit::AsObject<>, Arg<"key">,
    extkit::Record<PickArgs, extkit::Field<"start", &PickArgs::start>,
                   extkit::Field<"label", &PickArgs::label>,
                   extkit::Field<"strict", &PickArgs::strict, extkit::Truth>>>;
using Peer = extkit::Method<Sample_Peer, "Peer", extkit::AsObject<>,
                            Arg<"other", extkit::InstanceOrNull<Sample, &gSampleType>>>;
using SampleInit = extkit::Method<Sample_Init, "_Init", extkit::AsNone,
                                  Opt<"name", extkit::Exact<&PyUnicode_Type, true>, extkit::kNone>,
                                  Opt<"size", extkit::Size, 0>>;
using Sum = extkit::Function<Probe_Sum, "add", extkit::AsObject<>, Arg<"a">, Opt<"b", extkit::Size, 1>>;

// The call's shapes: the order of conversion, further positional arguments, and
// keyword-only or positional-only parameters.
PyObject* Probe_Pair(Py_ssize_t a, Py_ssize_t b) { return Py_BuildValue("(nn)", a, b); }
PyObject* Probe_Triple(Py_ssize_t a, Py_ssize_t b, Py_ssize_t c) {
  return Py_BuildValue("(nnn)", a, b, c);
}
PyObject* Probe_Gather(PyObject* first, extkit::Items more) {
  extkit::Ref rest(extkit::ItemsTuple(more));
  if (!rest) return nullptr;
  return Py_BuildValue("(OO)", first ? first : Py_None, rest.get());
}
PyObject* Probe_Named(PyObject* a, PyObject* b) {
  return Py_BuildValue("(OO)", a ? a : Py_None, b ? b : Py_None);
}
PyObject* Probe_NamedWithRest(PyObject* a, PyObject* b, extkit::Items more) {
  extkit::Ref rest(extkit::ItemsTuple(more));
  if (!rest) return nullptr;
  return Py_BuildValue("(OOO)", a, b ? b : Py_None, rest.get());
}

using Pair = extkit::Function<Probe_Pair, "pair", extkit::AsObject<>, Arg<"a">,
                              extkit::Early<Arg<"b">>>;
using Ranked = extkit::Function<Probe_Triple, "ranked", extkit::AsObject<>,
                                extkit::Early<Arg<"a">, 1>, Arg<"b">, extkit::Early<Arg<"c">>>;
using Gather = extkit::Function<Probe_Gather, "gather", extkit::AsObject<>, Opt<"first">,
                                extkit::Rest<"more">>;
using GatherStrict =
    extkit::Function<Probe_Gather, "gather_strict", extkit::AsObject<>, extkit::NoKeywords,
                     extkit::InterpreterWording, Arg<"first">, extkit::Rest<"more">>;
using Counted =
    extkit::Function<Probe_Named, "counted", extkit::AsObject<>, extkit::CountedAs<"callback">,
                     Arg<"a", extkit::Convertible<&PyLong_Type>>,
                     Arg<"b", extkit::Convertible<&PyUnicode_Type>>>;
using Plain = extkit::Function<Probe_NamedWithRest, "plain", extkit::AsObject<>, extkit::PlainCount,
                               Arg<"a">, Arg<"b">, extkit::Rest<"more">>;
using PlainAtMost = extkit::Function<Probe_Named, "plain_at_most", extkit::AsObject<>,
                                     extkit::PlainCount, Arg<"a">, Opt<"b">>;
using Named = extkit::Function<Probe_Named, "named", extkit::AsObject<>, Arg<"a">,
                               extkit::KeywordOnly, Opt<"b">>;
using NamedOnly = extkit::Function<Probe_Named, "named_only", extkit::AsObject<>,
                                   extkit::KeywordOnly, Opt<"a">, Opt<"b">>;
using NamedWorded =
    extkit::Function<Probe_Named, "named_worded", extkit::AsObject<>, extkit::InterpreterWording,
                     extkit::KeywordOnly, Opt<"a">, Opt<"b">>;

// A class method without parameters: the class it is called on.
PyObject* Sample_Which(PyObject* cls) { return Py_NewRef(cls); }
using Which = extkit::Method<Sample_Which, "which", extkit::AsObject<>>;

// A class whose construction is declared once, for its vectorcall and its tp_new:
// Made(a, b=None) answers (a, b).
PyTypeObject gMadeType = extkit::StaticType("_extkit_probe.Made", sizeof(Sample),
                                            Py_TPFLAGS_DEFAULT);
PyObject* Made_New(PyTypeObject*, PyObject* a, PyObject* b) { return Probe_Named(a, b); }
using MadeNew = extkit::Method<Made_New, "Made", extkit::AsObject<>, Arg<"a">, Opt<"b">>;

PyMethodDef gSampleMethods[] = {Echo::Def(),  Touch::Def(), Test::Def(), Twice::Def(), Count::Def(),
                                Half::Def(),  Copy::Def(),  Pick::Def(), Peer::Def(),
                                SampleInit::Def(), Sum::StaticDef(), Which::ClassNoArgsDef(),
                                extkit::kEndMethods};

// call_entry(obj, name, *args): calls the C-level entry `name` of a Sample with the
// arguments converted to its C types, and answers (result, exception or None): the
// raw C result (the failure value included) and the exception then pending.
EXTKIT_FASTCALL(CallEntry) {
  (void)self;
  static const char* const kNames[] = {"obj", "name", nullptr};
  static const extkit::Params kParams{"call_entry", kNames, 2};
  PyObject* a[2];
  extkit::Ref rest;
  if (!extkit::ParseArgsWithRest(kParams, args, nargs, kwnames, a, &rest)) return nullptr;
  if (!extkit::CheckInstanceArg(a[0], &gSampleType, "obj", false)) return nullptr;
  auto* s = reinterpret_cast<Sample*>(a[0]);
  const char* name = PyUnicode_AsUTF8(a[1]);
  if (!name) return nullptr;
  PyObject* const* v = PySequence_Fast_ITEMS(rest.get());
  const Py_ssize_t n = PyTuple_GET_SIZE(rest.get());
  auto arg = [&](Py_ssize_t i) { return i < n ? v[i] : nullptr; };
  extkit::Ref result;
  if (strcmp(name, "Echo") == 0) {
    result.reset(Echo::Entry(s, arg(0), PyLong_AsSsize_t(arg(1)), PyObject_IsTrue(arg(2)),
                             PyFloat_AsDouble(arg(3))));
  } else if (strcmp(name, "Touch") == 0) {
    result.reset(PyLong_FromLong(Touch::Entry(s, PyLong_AsInt(arg(0)))));
  } else if (strcmp(name, "Test") == 0) {
    result.reset(PyLong_FromLong(Test::Entry(s, arg(0))));
  } else if (strcmp(name, "Twice") == 0) {
    result.reset(PyLong_FromSsize_t(Twice::Entry(s, PyLong_AsSsize_t(arg(0)))));
  } else if (strcmp(name, "Count") == 0) {
    result.reset(PyLong_FromSsize_t(Count::Entry(s, arg(0))));
  } else if (strcmp(name, "Half") == 0) {
    result.reset(PyFloat_FromDouble(Half::Entry(s, PyFloat_AsDouble(arg(0)))));
  } else if (strcmp(name, "Copy") == 0) {
    Sample* c = Copy::Entry(s, PyObject_IsTrue(arg(0)) > 0);
    result.reset(c ? reinterpret_cast<PyObject*>(c) : Py_NewRef(Py_None));
  } else if (strcmp(name, "Pick") == 0) {
    // Pick(key, n, start, label): a record giving its first n fields.
    PickArgs opt;
    opt.n = PyLong_AsInt(arg(1));
    if (arg(2)) opt.start = PyLong_AsSsize_t(arg(2));
    if (arg(3)) opt.label = arg(3);
    result.reset(Pick::Entry(s, arg(0), opt.n < 0 ? nullptr : &opt));
  } else {
    PyErr_Format(PyExc_ValueError, "no entry %s", name);
    return nullptr;
  }
  PyObject* exc = PyErr_GetRaisedException();
  if (!result) result = extkit::Ref::borrow(Py_None);
  return Py_BuildValue("(ON)", result.get(), exc ? exc : Py_NewRef(Py_None));
}

// members(iterable, visit, unchanged=False): the members extkit::Members walks, in a
// list, visit(member) called after each is taken (it may change the iterable), each
// step told `unchanged`.
PyObject* WalkMembers(PyObject*, PyObject* args) {
  PyObject* iterable = nullptr;
  PyObject* visit = nullptr;
  int unchanged = 0;
  if (!PyArg_ParseTuple(args, "OO|p:members", &iterable, &visit, &unchanged)) return nullptr;
  extkit::Members members(iterable);
  if (!members.Ok()) return nullptr;
  extkit::Ref out(PyList_New(0));
  if (!out) return nullptr;
  while (extkit::Ref m = members.Next(unchanged != 0)) {
    if (PyList_Append(out.get(), m.get()) < 0) return nullptr;
    extkit::Ref done(PyObject_CallOneArg(visit, m.get()));
    if (!done) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

PyTypeObject gProbeType = extkit::StaticType("_extkit_probe.Probe", sizeof(Probe),
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("import_entry", ImportEntry, nullptr),
    EXTKIT_METHOD_ENTRY("import_type", ImportTypeProbe, nullptr),
    {"call_describe", CallDescribe, METH_O, nullptr},
    {"members", WalkMembers, METH_VARARGS, nullptr},
    EXTKIT_METHOD_ENTRY("call_entry", CallEntry, nullptr),
    Pair::Def(),
    Ranked::Def(),
    Gather::Def(),
    GatherStrict::Def(),
    Counted::Def(),
    Plain::FastDef(),
    PlainAtMost::Def(),
    Named::Def(),
    NamedOnly::Def(),
    NamedWorded::Def(),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  gDescribeName = PyUnicode_InternFromString("Describe");
  if (!gDescribeName) return -1;
  gProbeType.tp_new = PyType_GenericNew;
  gProbeType.tp_methods = gProbeMethods;
  static const int kTable = 0;
  if (extkit::PublishType(m, &gProbeType, &kTable) < 0) return -1;
  gSampleType.tp_new = PyType_GenericNew;
  gSampleType.tp_init = SampleInit::Init<"Sample">;
  gSampleType.tp_methods = gSampleMethods;
  if (extkit::PublishType(m, &gSampleType, &kTable) < 0) return -1;
  gMadeType.tp_new = MadeNew::New<"Made">;
  gMadeType.tp_vectorcall = MadeNew::Vectorcall<"Made">;
  if (extkit::PublishType(m, &gMadeType, &kTable) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_extkit_probe, "_extkit_probe", Body)
