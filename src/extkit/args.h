// Argument handling of the Python forms: one parser for vectorcall arguments, so
// every function reports a wrong call with the same messages, and the conversions
// that several modules share.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "ref.h"

namespace extkit {

// A string literal usable as a template argument, such as a function's name in a
// template that makes its Python form.
template <size_t N>
struct FixedName {
  char text[N];
  constexpr FixedName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The parameters of one Python-visible function; the first `required` are
// mandatory, the rest optional.  Usage:
//   static const char* const kNames[] = {"s", "start", "end", nullptr};
//   static const Params kParams{"AsStr", kNames, 1};
// The call's shape, when it is not "every parameter by position or keyword":
//   positional   how many may be given by position (-1: all); the rest are keyword-only
//   rest         positional arguments after the named ones are allowed (the caller
//                takes them from args[count() .. nargs))
//   no_keywords  no argument may be given by keyword
//   interpreter_wording   the interpreter's wording for a wrong count ("takes 0
//                positional arguments but 1 were given", "missing 1 required
//                positional argument: 'x'", "takes no keyword arguments")
//   counted_as   the callable as a wrong count names it, whole (null: "<func>()")
//   plain_count  a wrong count says how many the callable takes without "exactly",
//                "at least" or "at most"
// How many leading parameters of a function remember the keyword object they were
// last given by.
inline constexpr int kRememberedKeywords = 4;

struct Params {
  const char* func;
  const char* const* names;  // null-terminated
  int required;
  int positional = -1;
  bool rest = false;
  bool no_keywords = false;
  bool interpreter_wording = false;
  const char* counted_as = nullptr;
  bool plain_count = false;
  // Null, or kRememberedKeywords slots: the interned keyword last matched to each of
  // the first parameters, held.  Callers pass the same keyword objects call after call,
  // which are then found by identity.
  PyObject** matched = nullptr;
  int count() const {
    int n = 0;
    while (names[n]) ++n;
    return n;
  }
  bool shaped() const {
    return positional >= 0 || rest || no_keywords || interpreter_wording || counted_as ||
           plain_count;
  }
};

// How the count messages below name the callable: "<func>()", or `counted_as`.
struct CountedName {
  const char* name;
  const char* parens;
};
inline CountedName CountedNameOf(const Params& p) {
  return p.counted_as ? CountedName{p.counted_as, ""} : CountedName{p.func, "()"};
}

// The word the count messages put before the number: "exactly " when `exact`, else
// `otherwise`; none for a plain count.
inline const char* CountWord(const Params& p, bool exact, const char* otherwise) {
  return p.plain_count ? "" : exact ? "exactly " : otherwise;
}

// The messages of a wrong call, out of the parsers' way.
[[gnu::cold]] inline bool RaiseTooManyPositional(const Params& p, int n, int positional,
                                                 Py_ssize_t nargs) {
  if (p.interpreter_wording) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %d positional argument%s but %zd were given",
                 p.func, positional, positional == 1 ? "" : "s", nargs);
  } else if (n == 0 && p.positional < 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", p.func, nargs);
  } else {
    const CountedName c = CountedNameOf(p);
    PyErr_Format(PyExc_TypeError, "%.200s%s takes %s%d positional argument%s (%zd given)",
                 c.name, c.parens, CountWord(p, p.required == positional, "at most "),
                 positional, positional == 1 ? "" : "s", nargs);
  }
  return false;
}

[[gnu::cold]] inline bool RaiseMissing(const Params& p, int n, int first, PyObject* const* out,
                                       Py_ssize_t nargs, Py_ssize_t nkw) {
  if (p.interpreter_wording) {
    int missing = 0;
    for (int k = first; k < p.required; ++k) missing += !out[k];
    // Names the first missing one.
    PyErr_Format(PyExc_TypeError, "%.200s() missing %d required positional argument%s: '%s'",
                 p.func, missing, missing == 1 ? "" : "s", p.names[first]);
  } else if (nkw == 0) {
    // Too few positional arguments and no keywords: the count is what is wrong.
    const CountedName c = CountedNameOf(p);
    PyErr_Format(PyExc_TypeError, "%.200s%s takes %s%d positional argument%s (%zd given)",
                 c.name, c.parens, CountWord(p, p.required == n, "at least "), p.required,
                 p.required == 1 ? "" : "s", nargs);
  } else {
    PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %d)", p.func,
                 p.names[first], first + 1);
  }
  return false;
}

// The index in p.names[0 .. n) of the keyword `key`, n when none: the key's UTF-8 text
// (kept by the str itself) compared bytewise, the interpreter's comparison where it has
// none (a lone surrogate).
inline int KeywordIndexByText(const Params& p, int n, PyObject* key) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &len);
  int i = 0;
  if (!text) {
    PyErr_Clear();
    while (i < n && !PyUnicode_EqualToUTF8(key, p.names[i])) ++i;
    return i;
  }
  // A name differs from most keys at its first byte, looked at before its length.
  const auto size = static_cast<size_t>(len);
  const char first = size > 0 ? text[0] : '\0';
  while (i < n && (p.names[i][0] != first || std::strlen(p.names[i]) != size ||
                   std::memcmp(p.names[i], text, size) != 0)) {
    ++i;
  }
  return i;
}

// KeywordIndexByText, the keywords remembered looked at first.  Kept out of line: the
// parsers stay small wherever they are inlined.
[[gnu::noinline]] inline int KeywordIndex(const Params& p, int n, PyObject* key) {
  const int remembered = !p.matched ? 0 : n < kRememberedKeywords ? n : kRememberedKeywords;
  for (int k = 0; k < remembered; ++k) {
    if (p.matched[k] == key) return k;
  }
  const int i = KeywordIndexByText(p, n, key);
  if (i < remembered && PyUnicode_CHECK_INTERNED(key)) Py_XSETREF(p.matched[i], Py_NewRef(key));
  return i;
}

// Keyword arguments into out[0 .. n) after the positional ones.
inline bool ParseKeywords(const Params& p, int n, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Py_ssize_t nkw, PyObject** out) {
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const int i = KeywordIndex(p, n, key);
    // Out of line, the index is bounded here for the compiler's sake too.
    if (i < 0 || i >= n) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", p.func,
                   key);
      return false;
    }
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", p.func,
                   p.names[i]);
      return false;
    }
    out[i] = args[nargs + k];
  }
  return true;
}

// Parses METH_FASTCALL | METH_KEYWORDS arguments into out[0 .. n), `n` the count of p's
// parameters: borrowed references, null for an optional argument not given.  For Params
// of the default shape; ParseShapedArgs takes any.
inline bool ParseCountedArgs(const Params& p, int n, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, PyObject** out) {
  if (nargs > n) return RaiseTooManyPositional(p, n, n, nargs);
  for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0 && !ParseKeywords(p, n, args, nargs, kwnames, nkw, out)) return false;
  for (int i = 0; i < p.required; ++i) {
    if (!out[i]) return RaiseMissing(p, n, i, out, nargs, nkw);
  }
  return true;
}

// ParseCountedArgs, the parameters counted first.
inline bool ParseArgs(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** out) {
  return ParseCountedArgs(p, p.count(), args, nargs, kwnames, out);
}

inline bool ParseShapedArgs(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject** out) {
  const int n = p.count();
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0 && p.no_keywords) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", p.func);
    return false;
  }
  const int positional = p.positional < 0 ? n : p.positional;
  if (nargs > positional && !p.rest) return RaiseTooManyPositional(p, n, positional, nargs);
  for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (nkw > 0 && !ParseKeywords(p, n, args, nargs, kwnames, nkw, out)) return false;
  for (int i = 0; i < p.required; ++i) {
    if (!out[i]) return RaiseMissing(p, n, i, out, nargs, nkw);
  }
  return true;
}

// As ParseArgs, for a function that also takes any number of trailing positional
// arguments: the positional arguments after the named ones go to `*rest`, a new
// tuple (empty when there are none).
inline bool ParseArgsWithRest(const Params& p, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, PyObject** out, Ref* rest) {
  Params with_rest = p;
  with_rest.rest = true;
  if (!ParseShapedArgs(with_rest, args, nargs, kwnames, out)) return false;
  const Py_ssize_t n = p.count();
  Ref extra(PyTuple_New(nargs > n ? nargs - n : 0));
  if (!extra) return false;
  for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(extra.get(), i - n, Py_NewRef(args[i]));
  *rest = std::move(extra);
  return true;
}

// ParseArgs for the tuple-and-dict form (tp_new, tp_init, tp_call): the first `nargs`
// items of the tuple `args` and the keyword dict `kwds` (may be null).  The results
// are borrowed from `args` and `kwds`.
inline bool ParseTupleArgs(const Params& p, PyObject* args, Py_ssize_t nargs, PyObject* kwds,
                           PyObject** out) {
  PyObject* const* items = PySequence_Fast_ITEMS(args);
  const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
  auto parse = p.shaped() ? ParseShapedArgs : ParseArgs;
  if (nkw == 0) return parse(p, items, nargs, nullptr, out);
  Ref kwnames(PyTuple_New(nkw));
  if (!kwnames) return false;
  std::vector<PyObject*> stack(items, items + nargs);
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
    stack.push_back(value);  // borrowed from kwds, which outlives the call
  }
  return parse(p, stack.data(), nargs, kwnames.get(), out);
}

inline bool ParseTupleArgs(const Params& p, PyObject* args, PyObject* kwds, PyObject** out) {
  return ParseTupleArgs(p, args, PyTuple_GET_SIZE(args), kwds, out);
}

// Rejects every argument of a constructor that takes none (tuple and dict form), with
// the messages of ParseArgs.
inline bool CheckNoArgs(const char* func, PyObject* args, PyObject* kwds) {
  if (args && PyTuple_GET_SIZE(args) > 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", func,
                 PyTuple_GET_SIZE(args));
    return false;
  }
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyDict_Next(kwds, &pos, &key, nullptr);
    PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", func, key);
    return false;
  }
  return true;
}

// The arguments of tp_new as object() takes them: refused (messages naming `func`)
// unless the class's __init__ is another than object's, which then takes them.
inline bool CheckNewArgs(PyTypeObject* type, const char* func, PyObject* args, PyObject* kwds) {
  return type->tp_init != PyBaseObject_Type.tp_init || CheckNoArgs(func, args, kwds);
}

// Converts an index-like object to Py_ssize_t; OverflowError outside its range.  Small
// and on every path that takes a position, so always inlined.
[[gnu::always_inline]] inline bool ToSsize(PyObject* o, Py_ssize_t* out) {
  const Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// An optional Py_ssize_t argument: `dflt` when not given.
inline bool ToSsize(PyObject* o, Py_ssize_t dflt, Py_ssize_t* out) {
  if (!o) {
    *out = dflt;
    return true;
  }
  return ToSsize(o, out);
}

// Unsigned integer in [0, max]; OverflowError otherwise.
inline bool ToUnsigned(PyObject* o, unsigned long long max, const char* what,
                       unsigned long long* out) {
  if (!PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Ref idx(PyNumber_Index(o));
  if (!idx) return false;
  if (PyLong_IsNegative(idx.get()) == 1) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", what);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", what);
    return false;
  }
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", what);
    return false;
  }
  *out = v;
  return true;
}

// Signed integer in [lo, hi]; OverflowError "value too large to convert to <what>".
inline bool ToSignedInRange(PyObject* o, long long lo, long long hi, const char* what,
                            long long* out) {
  Py_ssize_t v;
  if (!ToSsize(o, &v)) return false;
  if (v < lo || v > hi) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", what);
    return false;
  }
  *out = v;
  return true;
}

// A signed integer of type T, which `what` names in the OverflowError of a value
// outside it.
template <class T>
inline bool ToSignedAs(PyObject* o, const char* what, T* out) {
  long long v;
  if (!ToSignedInRange(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what,
                       &v)) {
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)"
// unless `o` is exactly of `type` (or None when `none_ok`).
inline bool CheckExactArg(PyObject* o, PyTypeObject* type, const char* name, bool none_ok) {
  if (Py_IS_TYPE(o, type) || (none_ok && o == Py_None)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

// CheckExactArg for a bytes argument that has no None form: None gets the message
// of a bytes conversion, "expected bytes, NoneType found".
inline bool CheckExactBytesArg(PyObject* o, const char* name) {
  if (o == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return false;
  }
  return CheckExactArg(o, &PyBytes_Type, name, false);
}

// The same message unless `o` is an instance of `type` or of a subclass (or None when
// `none_ok`): for an argument of a class that Python code may derive from.
inline bool CheckInstanceArg(PyObject* o, PyTypeObject* type, const char* name, bool none_ok) {
  // An accepted None is taken before the class test, which would walk its bases.
  if ((none_ok && o == Py_None) || PyObject_TypeCheck(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

// The bytes of a bytes or bytearray argument standing for a C byte pointer.
inline bool ToBytePtr(PyObject* o, const char** ptr, Py_ssize_t* len) {
  if (PyBytes_Check(o)) {
    *ptr = PyBytes_AS_STRING(o);
    *len = PyBytes_GET_SIZE(o);
    return true;
  }
  if (PyByteArray_Check(o)) {
    *ptr = PyByteArray_AS_STRING(o);
    *len = PyByteArray_GET_SIZE(o);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
  return false;
}

// Unpacks an iterable of exactly `n` values into out[0 .. n) (new references), as
// `a, b = o` does; ValueError "need more than %zd value%s to unpack" when it holds
// fewer and "too many values to unpack (expected %zd)" when it holds more.
inline bool UnpackExactly(PyObject* o, Py_ssize_t n, Ref* out) {
  auto too_few = [](Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", got,
                 got == 1 ? "" : "s");
    return false;
  };
  auto too_many = [n]() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return false;
  };
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    if (size < n) return too_few(size);
    if (size > n) return too_many();
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(o, i));
    return true;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref(PyIter_Next(it.get()));
    if (!out[i]) return PyErr_Occurred() ? false : too_few(i);
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) return too_many();
  return !PyErr_Occurred();
}

// ValueError for a position or length outside the data a Python form was given.
inline bool CheckWithin(Py_ssize_t value, Py_ssize_t lo, Py_ssize_t hi, const char* what) {
  if (value >= lo && value <= hi) return true;
  PyErr_Format(PyExc_ValueError, "%s %zd outside the data (%zd to %zd)", what, value, lo, hi);
  return false;
}

}  // namespace extkit

// Declares a METH_FASTCALL | METH_KEYWORDS function body.
#define EXTKIT_FASTCALL(fn) \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

#define EXTKIT_METHOD_ENTRY(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc}

// The same for a class method: `self` is the class it is called on.
#define EXTKIT_CLASSMETHOD_ENTRY(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc}

// The same for a static method: `self` is null.
#define EXTKIT_STATICMETHOD_ENTRY(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}
