// Conversions and result kinds for method declarations (methods.h) beyond its own:
// unsigned integers with a bound, an argument of one exact class that None fails as an
// attribute read would, and an unsigned result.
#pragma once

#include <type_traits>

#include "methods.h"

namespace extkit {

// None for a step that succeeded, null (the exception set) for one that failed: the
// answer of a C-level entry that returns None.
inline PyObject* NoneOrFailure(bool ok) { return ok ? Py_NewRef(Py_None) : nullptr; }

// An unsigned integer of type T, at most `Max`; OverflowError "can't convert negative
// value to <What>" or "value too large to convert to <What>" otherwise.
template <class T, unsigned long long Max, FixedName What>
struct Unsigned {
  static_assert(std::is_unsigned_v<T>, "Unsigned holds an unsigned integer");
  using CType = T;
  static bool FromPython(PyObject* o, const char*, T* out) {
    unsigned long long v;
    if (!ToUnsigned(o, Max, What.text, &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }
  static PyObject* ToPython(T v, Ref& holder) {
    holder.reset(PyLong_FromUnsignedLongLong(v));
    return holder.get();
  }
};

// An instance of `Type` or of a subclass (or None when `NoneOk`), passed as given:
// TypeError "Cannot convert <type> to <class>" otherwise, the message of a typed
// variable of the class.
template <auto Type, bool NoneOk = false>
struct ConvertibleTo {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    if ((NoneOk && o == Py_None) || PyObject_TypeCheck(o, TypeOf<Type>())) return true;
    RaiseCannotConvert(o, TypeOf<Type>()->tp_name);
    return false;
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

// A signed integer of type T; OverflowError "value too large to convert to <What>"
// outside its range.
template <class T, FixedName What>
struct SignedAs {
  static_assert(std::is_signed_v<T>, "SignedAs holds a signed integer");
  using CType = T;
  static bool FromPython(PyObject* o, const char*, T* out) { return ToSignedAs(o, What.text, out); }
  static PyObject* ToPython(T v, Ref& holder) {
    holder.reset(PyLong_FromLongLong(v));
    return holder.get();
  }
};

// An instance exactly of `Type` passed as its layout T; None fails with the
// AttributeError of reading `Attr` from it, as the equivalent Python code would.
template <class T, auto Type, FixedName Attr>
struct ExactOrNoneAttribute {
  using CType = T*;
  static bool FromPython(PyObject* o, const char* name, T** out) {
    if (o == Py_None) {
      RaiseNoneAttribute(Attr.text);
      return false;
    }
    *out = reinterpret_cast<T*>(o);
    return CheckExactArg(o, TypeOf<Type>(), name, false);
  }
  static PyObject* ToPython(T* v, Ref&) { return reinterpret_cast<PyObject*>(v); }
};

// An instance exactly of `Type` (not of a subclass) passed as its layout T:
// TypeError "Argument '<name>' has incorrect type (expected ..., got ...)" otherwise.
template <class T, auto Type>
struct ExactLayout {
  using CType = T*;
  static bool FromPython(PyObject* o, const char* name, T** out) {
    *out = reinterpret_cast<T*>(o);
    return CheckExactArg(o, TypeOf<Type>(), name, false);
  }
  static PyObject* ToPython(T* v, Ref&) { return reinterpret_cast<PyObject*>(v); }
};

// An unsigned result: the type's largest value with an exception set fails.
template <class T>
struct AsUnsigned {
  static_assert(std::is_unsigned_v<T>, "AsUnsigned holds an unsigned integer");
  using CType = T;
  static constexpr T kError = static_cast<T>(-1);
  static PyObject* ToPython(T r) {
    if (r == kError && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(r);
  }
};

// A signed integer result whose failure value is `Error` with an exception set (the
// same value without one is an answer).
template <class T, T Error>
struct AsIntFailingAt {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>,
                "AsIntFailingAt holds a signed integer");
  using CType = T;
  static constexpr T kError = Error;
  static PyObject* ToPython(T r) {
    if (r == kError && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(r);
  }
};

}  // namespace extkit
