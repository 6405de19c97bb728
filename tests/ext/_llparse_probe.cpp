// Test-only module: uses pysource.llparse the way another extension module does,
// through its companion header: the imported classes with their layout checks, the
// parser called through its method table, and a class of our own derived from
// NodeConverter at the C level.
#include "../../hostenv/pysource/llparse.h"

#include "extkit/args.h"
#include "extkit/module.h"

namespace {

using extkit::Ref;

llparse::NodeConverterClass gConverter;
llparse::ParserClass gParser;

// feed(parser, start, tokens): setup, addtoken for every (type, value, context), then
// the result, all through the parser's method table.
EXTKIT_FASTCALL(Feed) {
  static const char* const kNames[] = {"parser", "start", "tokens", nullptr};
  static const extkit::Params kParams{"feed", kNames, 3};
  PyObject* a[3];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  if (!gParser.IsInstance(a[0])) {
    extkit::RaiseCannotConvert(a[0], "Parser");
    return nullptr;
  }
  auto* parser = reinterpret_cast<llparse::Parser*>(a[0]);
  Ref done(parser->vtab->setup(parser, a[1]));
  if (!done) return nullptr;
  Ref items(PySequence_Fast(a[2], "tokens must be a sequence"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* tok = PySequence_Fast_GET_ITEM(items.get(), i);
    int type;
    PyObject *value, *context;
    if (!PyArg_ParseTuple(tok, "iOO", &type, &value, &context)) return nullptr;
    if (parser->vtab->addtoken(parser, type, value, context) == -2) return nullptr;
  }
  return parser->vtab->result(parser);
}

// convert(converter, grammar, type, value, context, children) through the table.
EXTKIT_FASTCALL(Convert) {
  static const char* const kNames[] = {"converter", "grammar", "type", "value", "context",
                                       "children", nullptr};
  static const extkit::Params kParams{"convert", kNames, 6};
  PyObject* a[6];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  if (!gConverter.IsInstance(a[0])) {
    extkit::RaiseCannotConvert(a[0], "NodeConverter");
    return nullptr;
  }
  const int type = PyLong_AsInt(a[2]);
  if (type == -1 && PyErr_Occurred()) return nullptr;
  auto* converter = reinterpret_cast<llparse::NodeConverter*>(a[0]);
  return converter->vtab->convert(converter, a[1], type, a[3], a[4],
                                  a[5] == Py_None ? nullptr : a[5]);
}

// TextConverter: tokens become their text, symbols the tuple of their children.
llparse::NodeConverter_vtab gTextConverterMethods;

PyObject* TextConvert(llparse::NodeConverter*, PyObject*, int, PyObject* value, PyObject*,
                      PyObject* children) {
  if (!children) return Py_NewRef(value);
  return PyList_AsTuple(children);
}

PyTypeObject gTextConverterType = extkit::StaticType(
    "_llparse_probe.TextConverter", sizeof(llparse::NodeConverter), Py_TPFLAGS_DEFAULT);

PyObject* TextConverterNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* self = gConverter.type->tp_new(type, args, kwds);
  if (self) reinterpret_cast<llparse::NodeConverter*>(self)->vtab = &gTextConverterMethods;
  return self;
}

PyMethodDef gFunctions[] = {EXTKIT_METHOD_ENTRY("feed", Feed, nullptr),
                            EXTKIT_METHOD_ENTRY("convert", Convert, nullptr),
                            {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (llparse::ImportNodeConverter(gConverter) < 0 || llparse::ImportParser(gParser) < 0) {
    return -1;
  }
  gTextConverterMethods = *gConverter.methods;
  gTextConverterMethods.convert = TextConvert;
  gTextConverterType.tp_base = gConverter.type;
  gTextConverterType.tp_new = TextConverterNew;
  if (extkit::PublishType(m, &gTextConverterType, &gTextConverterMethods) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_llparse_probe, "_llparse_probe", Body)
