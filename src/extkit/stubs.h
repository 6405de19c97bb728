// Entries that a module publishes before their bodies exist: a function of any
// C-level signature that raises NotImplementedError naming the entry and returns the
// signature's error value, so that export tables and method tables can be complete
// while a module is built up in steps.
#pragma once

#include <cstddef>
#include <type_traits>

#include "args.h"

namespace extkit {

// The error value of a C-level result: null for objects, 0 for a one-byte
// character (its callers test for a pending exception), -2 for integers.
template <class R>
R FailureValue() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, char>) {
    return 0;
  } else {
    return static_cast<R>(-2);
  }
}

template <FixedName Name, class R, class... A>
R NotYet(A...) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", Name.text);
  return FailureValue<R>();
}

// The stub of signature R(A...) named `Name`; the argument only carries the type:
//   StubOf<"Module.Entry">(static_cast<Entry_fn*>(nullptr))
template <FixedName Name, class R, class... A>
constexpr auto StubOf(R (*)(A...)) -> R (*)(A...) {
  return &NotYet<Name, R, A...>;
}

// tp_init of a class whose construction is not available yet (its instances can be
// allocated, for the modules that fill them).
inline int NotYetInit(PyObject* self, PyObject*, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", Py_TYPE(self)->tp_name);
  return -1;
}

// tp_new of a class whose construction is not available yet.
inline PyObject* NotYetNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", type->tp_name);
  return nullptr;
}

}  // namespace extkit

namespace extkit {

// A method-table slot whose operation is not built yet: it holds the slot's place so
// that the slots after it keep their positions; building the operation gives it its
// signature.  Its stub raises NotImplementedError naming the slot.
using ReservedSlot = PyObject* (*)(PyObject* self);

}  // namespace extkit

// A stub for the method-table slot `member` of the table type `table`, for a
// designated initializer: .member = StubOf<"Class.member">(...).
#define EXTKIT_STUB_SLOT(table, cls, member) \
  .member = ::extkit::StubOf<cls "." #member>(decltype(table::member){})

// The same as an assignment to the slot of the table object `table`, for a table
// filled at load time (one that starts as a copy of its base's).
#define EXTKIT_STUB_ASSIGN(table, cls, member) \
  table.member = ::extkit::StubOf<cls "." #member>(decltype(table.member){})

namespace extkit {

// A Python-visible function (METH_FASTCALL | METH_KEYWORDS) whose body is not
// available yet.
template <FixedName Name>
PyObject* NotYetFunction(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", Name.text);
  return nullptr;
}

// A Python-visible function (METH_FASTCALL | METH_KEYWORDS) standing in, whatever its
// arguments, for one not built yet that has a fixed answer: a new reference from
// `Answer`.
template <PyObject* (*Answer)()>
PyObject* AnswerFunction(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return Answer();
}

inline PyObject* AnswerNone() { return Py_NewRef(Py_None); }
inline PyObject* AnswerFalse() { return Py_NewRef(Py_False); }
inline PyObject* AnswerEmptyDict() { return PyDict_New(); }
inline PyObject* AnswerEmptySet() { return PySet_New(nullptr); }
inline PyObject* AnswerEmptyList() { return PyList_New(0); }

}  // namespace extkit
