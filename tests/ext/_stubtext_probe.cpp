// Test-only module over the launcher's Windows-free text routines, built over 16-bit
// text as the Windows programs build them: str arguments go in as UTF-16 code units
// (lone surrogates included) and results come back the same way.
#include "extkit/ref.h"

#include <string>

#include "../../launcher/stubtext.h"

namespace {

using extkit::Ref;
using Text = std::u16string;

// Fills `out` with the string's UTF-16 units, or returns false with the exception set and `out`
// untouched. A character above U+FFFF becomes two units: U+1F600 encodes to 4 bytes, so n is 2.
bool ToText(PyObject* s, Text& out) {
  // Naming the byte order keeps the codec from putting a byte order mark in front, which would
  // count as a unit of text. "surrogatepass" lets a lone surrogate through instead of raising.
  Ref bytes(PyUnicode_AsEncodedString(s, "utf-16-le", "surrogatepass"));
  if (!bytes) return false;
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get()) / 2;
  out.resize(static_cast<size_t>(n));
  memcpy(out.data(), PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(n) * 2);
  return true;
}

PyObject* FromText(const Text& t) {
  // -1 fixes little-endian order, matching ToText. With the order given, a leading U+FEFF is kept
  // as text and not eaten as a byte order mark.
  int little = -1;
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(t.data()), static_cast<Py_ssize_t>(t.size() * 2),
                               "surrogatepass", &little);
}

// IsPathSeparator(one character) -> bool
PyObject* IsPathSeparator(PyObject*, PyObject* arg) {
  Text t;
  // The length is counted in units, so a lone surrogate passes and U+1F600, with two, does not.
  // The TypeError is raised only if ToText has not already set an exception.
  if (!PyUnicode_Check(arg) || !ToText(arg, t) || t.size() != 1)
    return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_TypeError, "one 16-bit character expected");
  return PyBool_FromLong(stubtext::IsPathSeparator(t[0]));
}

// JoinPath(dir, name) -> str
PyObject* JoinPath(PyObject*, PyObject* args) {
  PyObject *dir, *name;
  Text d, n;
  // The conversions run only after a successful parse, because || stops at the first failure;
  // until then the object pointers are unset.
  if (!PyArg_ParseTuple(args, "UU", &dir, &name) || !ToText(dir, d) || !ToText(name, n)) return nullptr;
  const auto joined = stubtext::JoinPath<char16_t>(d, n);
  // An empty result is reported as MemoryError, unlike in ReplaceWide, where it is an ordinary
  // answer and becomes None.
  return joined ? FromText(*joined) : PyErr_NoMemory();
}

// IsFullyQualified(path) -> bool
PyObject* IsFullyQualified(PyObject*, PyObject* arg) {
  Text t;
  // A METH_O function has no format string to check the type, as "U" does elsewhere, so it is
  // tested by hand.
  if (!PyUnicode_Check(arg)) return PyErr_Format(PyExc_TypeError, "str expected");
  if (!ToText(arg, t)) return nullptr;
  return PyBool_FromLong(stubtext::IsFullyQualified<char16_t>(t));
}

// ReplaceWide(text, old, new) -> str, or None when nothing was replaced
PyObject* ReplaceWide(PyObject*, PyObject* args) {
  PyObject *text, *old, *replacement;
  Text t, o, r;
  if (!PyArg_ParseTuple(args, "UUU", &text, &old, &replacement) || !ToText(text, t) || !ToText(old, o) ||
      !ToText(replacement, r))
    return nullptr;
  const auto out = stubtext::ReplaceString<char16_t>(t, o, r);
  if (!out) Py_RETURN_NONE;
  return FromText(*out);
}

// ReplaceBytes(text, old, new) -> bytes, or None when nothing was replaced
PyObject* ReplaceBytes(PyObject*, PyObject* args) {
  const char *t, *o, *r;
  Py_ssize_t tn, on, rn;
  if (!PyArg_ParseTuple(args, "y#y#y#", &t, &tn, &o, &on, &r, &rn)) return nullptr;
  // Each pointer goes with its length, so zero bytes inside the data count as data. The views
  // point into the caller's buffers, which the argument tuple keeps alive.
  const auto out = stubtext::ReplaceString<char>({t, static_cast<size_t>(tn)}, {o, static_cast<size_t>(on)},
                                                 {r, static_cast<size_t>(rn)});
  if (!out) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

// HomeAssignment(directory) -> bytes: the stub's assignment line
PyObject* HomeAssignment(PyObject*, PyObject* arg) {
  Text t;
  if (!PyUnicode_Check(arg)) return PyErr_Format(PyExc_TypeError, "str expected");
  if (!ToText(arg, t)) return nullptr;
  const auto line = stubtext::HomeAssignment<char16_t>(t);
  if (!line) return PyErr_NoMemory();
  // The directory goes in as 16-bit text but the line comes out as bytes, so it is not decoded
  // here.
  return PyBytes_FromStringAndSize(line->data(), static_cast<Py_ssize_t>(line->size()));
}

// PatchedStub(contents, statement, replacement) -> bytes, or None when no line is the
// statement
PyObject* PatchedStub(PyObject*, PyObject* args) {
  const char *t, *o, *r;
  Py_ssize_t tn, on, rn;
  if (!PyArg_ParseTuple(args, "y#y#y#", &t, &tn, &o, &on, &r, &rn)) return nullptr;
  // Declared outside the try block because it is read after it.
  std::optional<std::string> out;
  try {
    out = stubtext::PatchedStub({t, static_cast<size_t>(tn)}, {o, static_cast<size_t>(on)},
                                {r, static_cast<size_t>(rn)});
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!out) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size()));
}

PyMethodDef kFunctions[] = {
    {"IsPathSeparator", IsPathSeparator, METH_O, nullptr},
    {"JoinPath", JoinPath, METH_VARARGS, nullptr},
    {"IsFullyQualified", IsFullyQualified, METH_O, nullptr},
    {"ReplaceWide", ReplaceWide, METH_VARARGS, nullptr},
    {"ReplaceBytes", ReplaceBytes, METH_VARARGS, nullptr},
    {"HomeAssignment", HomeAssignment, METH_O, nullptr},
    {"PatchedStub", PatchedStub, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Declares that the module relies on the GIL, so a free-threaded interpreter turns it on when it
// imports the module.
PyModuleDef_Slot kSlots[] = {{Py_mod_gil, Py_MOD_GIL_USED}, {0, nullptr}};

// The size 0 says that the module keeps no state of its own. There is no execute slot because the
// function table is all it needs.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_stubtext_probe", nullptr, 0, kFunctions,
                       kSlots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition, not a module: under multi-phase initialization the interpreter creates
// the module from it and applies the slots.
PyMODINIT_FUNC PyInit__stubtext_probe() { return PyModuleDef_Init(&kModule); }
