// pysource.scanplanner: the names of the modules to queue for the imports that primary
// scans stored: an imported module, and for a from-import also every package above
// it, so that dotted look-ups through the packages resolve.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using sharedlayouts::gSymrec;

// Adds `name` to `names` unless it is empty: 0, or -1 with an exception set.
int AddNonEmpty(PyObject* names, PyObject* name) {
  if (PyUnicode_GET_LENGTH(name) == 0) return 0;
  return PySet_Add(names, name);
}

// 1 when every character of `name` is a dot (the empty name too), 0 when not, -1 on
// failure.
int AllDots(PyObject* name) {
  const int r = gBindings.AllDotsInSlice(name, 0, PyUnicode_GET_LENGTH(name));
  return r < 0 ? -1 : r;
}

// A from-import's names.  A star import names its module; a module named by dots
// alone ("from . import *", "from .. import *") is that package itself, which
// dropping ".*" would cut short by one dot.  Otherwise the full name and each of its
// parents down to the top package or the dots of a relative one.
int AddFromImportNames(PyObject* names, PyObject* full) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(full);
  if (n >= 2 && PyUnicode_READ_CHAR(full, n - 1) == '*' &&
      PyUnicode_READ_CHAR(full, n - 2) == '.') {
    Ref package(PyUnicode_Substring(full, 0, n - 1));
    if (!package) return -1;
    const int dots = AllDots(package.get());
    if (dots < 0) return -1;
    if (dots) return PySet_Add(names, package.get());
    Ref module(PyUnicode_Substring(full, 0, n - 2));
    if (!module) return -1;
    return AddNonEmpty(names, module.get());
  }
  Ref name = Ref::borrow(full);
  while (PyUnicode_GET_LENGTH(name.get()) > 0) {
    const int dots = AllDots(name.get());
    if (dots < 0) return -1;
    if (dots) break;
    if (PySet_Add(names, name.get()) < 0) return -1;
    Ref parent(symrec::gShared.ParentScopeName(name.get()));
    if (!parent) return -1;
    if (!PyUnicode_Check(parent.get())) {
      extkit::RaiseExpected("str", parent.get());
      return -1;
    }
    name = std::move(parent);
  }
  return 0;
}

// The names of one entry of import info bytes (a part of an element split at ";").
int AddEntryNames(PyObject* names, PyObject* part) {
  if (part == Py_None) return 0;
  if (!PyBytes_Check(part)) {
    PyErr_Format(PyExc_TypeError, "import info entry must be bytes, not %.200s",
                 Py_TYPE(part)->tp_name);
    return -1;
  }
  symrec::_CPackedOps* ops = *gSymrec.packedops;
  Ref full(ops->vtab->UnpackFullImportName(ops, part));
  if (!full) return -1;
  if (full.get() == Py_None) return 0;
  if (!PyUnicode_Check(full.get())) {
    extkit::RaiseExpected("str", full.get());
    return -1;
  }
  const char kind = symrec::GetInfoBytesKind(PyBytes_AS_STRING(part));
  if (kind == *gSymrec.kImportKind) return AddNonEmpty(names, full.get());
  if (kind == *gSymrec.kFromImportKind) return AddFromImportNames(names, full.get());
  return 0;
}

PyObject* ImportNamesToQueue(PyObject* imported_equivs) {
  Ref names(PySet_New(nullptr));
  if (!names) return nullptr;
  Ref it(PyObject_GetIter(imported_equivs));
  if (!it) return nullptr;
  while (Ref element{PyIter_Next(it.get())}) {
    Ref parts(gBindings.NonNestedSplit(element.get(), S.semicolon, nullptr));
    if (!parts) return nullptr;
    Ref fast(PySequence_Fast(parts.get(), "the split of import info bytes is no sequence"));
    if (!fast) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (AddEntryNames(names.get(), PySequence_Fast_GET_ITEM(fast.get(), i)) < 0) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return names.release();
}

}  // namespace

PyMethodDef gImportNamesFunction[] = {
    extkit::Function<ImportNamesToQueue, "ImportNamesToQueue", extkit::AsObject<>,
                     extkit::Arg<"imported_equivs">>::Def(
        "ImportNamesToQueue(imported_equivs) -> the set of module names to queue for the "
        "import info bytes of some files"),
    extkit::kEndMethods};

}  // namespace scanplanner
