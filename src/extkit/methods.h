// One declaration per method.  From the body, its Python name, the result kind and
// one entry per parameter (its name and its conversion), the templates below make
//   - the Python form (METH_FASTCALL | METH_KEYWORDS), which parses and converts the
//     arguments with ParseArgs's messages and turns the body's result into an object;
//   - the C-level table entry, which calls the body, or, when the object's class may
//     override methods (MayOverride, a property of the type), the Python method of
//     that name if it is not the class's own form, converting the arguments to
//     objects and its answer back by the result kind's rule;
//   - the PyMethodDef row (NoArgsDef: a METH_NOARGS row for a method without
//     parameters, ClassNoArgsDef the same for a class method, OneArgDef a METH_O
//     row for one of one parameter, all keeping the interpreter's messages for a
//     wrong call; FastDef a METH_FASTCALL row, whose
//     keyword arguments the interpreter refuses in its own words), and the tp_init,
//     tp_new and tp_call
//     slots (Init, New, Call) of the tuple-and-dict form, and the vectorcall of a
//     callable object or class (Vectorcall).
//
// Usage:
//   int Ctx_Log(CCtx* self, PyObject* text, Py_ssize_t depth, int quiet);
//   using Log = extkit::Overridable<Ctx_Log, "Log", extkit::AsNone,
//                                   extkit::Arg<"text">, extkit::Opt<"depth", extkit::Size, 0>,
//                                   extkit::Opt<"quiet", extkit::Truth, 0>>;
//   PyMethodDef gMethods[] = {Log::Def(), ..., extkit::kEndMethods};
//   const CCtx_vtab kVtab = {Log::Entry, ...};
// `extkit::Method` is the same without the override test (its Entry is the body);
// `extkit::Function` declares a module function or static method (a body without
// `self`).
//
// The result kinds, and the failure value of each in the method tables (a table entry
// answers it when an override fails or answers something the kind cannot hold; a
// body answers it with an exception set):
//   AsNone      int, 0 done, -1 failure                       Python: None
//   AsBool      int, 1 or 0, -2 failure (any negative fails)  Python: bool
//   AsInt<T>    an integer type, -2 with an exception set     Python: int
//               (-2 without one is a value)
//   AsCount<T>  a count or size, never negative, -1 failure   Python: int
//               (any negative fails)
//   AsFloat     double, -2.0 with an exception set            Python: float
//   AsPosition<T>  an index or -1 (not found), -1 with an       Python: int
//               exception set (a Python form's result only)
//   AsObject<T> T* (an object layout), null                   Python: the object
//               (AsObject<T, Type, NoneOk>: an override's answer is checked to be an
//               instance of Type, or None)
// The body's return type must be the kind's C type: a mismatch does not compile.
//
// The conversions of a parameter (each names its C type; `Arg<"name">` without one
// takes the default of the body's parameter type: PyObject* as given, Py_ssize_t by
// Size, double by Double, bool by Bool, long long by Integer; an `int` must say Int
// or Truth, a layout pointer its class):
//   Object              the object as given (borrowed)
//   Size, Int, Integer<T>, Double    numbers (index-like for the integers)
//   SignedIn<T, "name">              a fixed-width integer, its overflow naming the width
//   Truth (int), Bool (bool)         the argument's truth value
//   CharCode (char)                  a kind code, given as the code of its character
//   Exact<Type, NoneOk>, InstanceOf<Type, NoneOk>   an object of that class, checked
//   ExpectedInstance<Type, NoneOk>                  the same, "Expected <class>, got ..."
//   ExpectedExact<Type, NoneOk>                     that message, the class exactly
//   Convertible<Type, T>                            an instance, "Cannot convert ..."
//   Instance<T, Type>, InstanceOrNull<T, Type>      a layout pointer (None: null)
//   ByteData                                        a bytes or bytearray object
// `Type` is a static type's address, the address of a type pointer bound at load,
// or a function answering the type.  A module's own conversion is a struct of the
// same three members (CType, FromPython, and ToPython for an overridable entry); a
// module's own result kind one of CType, kError, ToPython and FromOverride.
//
// Optional parameters: `Opt<"name", Conv, Default>` (an object without a default is
// null when not given; a function as the default answers it at the call); or a
// trailing record of the optional-argument convention (OptArgs, classes.h):
// `Record<Rec, Field<"name", &Rec::member, Conv>...>`, whose count says how many
// fields the caller gave (RecordAll: an override is called with every field, the
// record's defaults for those not given).  An override is called with the arguments
// given: a missing optional object at the end is left out.  Arguments are converted
// in declared order, but for those wrapped in `Early<...>`, converted first (which
// error wins when two arguments are bad).
//
// The call's shape, by markers among the parameters (they take no argument):
//   KeywordOnly          the parameters after it are keyword-only
//   NoKeywords           no argument may be given by keyword
//   InterpreterWording   a wrong count is worded as the interpreter words it
//   CountedAs<"name">    a wrong count names the callable so, without "()"
//   PlainCount           a wrong count says "takes 2 positional arguments", without
//                        "exactly", "at least" or "at most"
// and `Rest<"name">` last: any number of further positional arguments, passed to the
// body as `Items` (borrowed from the call).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "args.h"
#include "classes.h"
#include "gcfields.h"

namespace extkit {

// ---------------------------------------------------------------------------
// Result kinds.

struct AsNone {
  using CType = int;
  static constexpr int kError = -1;
  static PyObject* ToPython(int r) { return r < 0 ? nullptr : Py_NewRef(Py_None); }
  static int FromOverride(PyObject* r) {
    if (!r) return kError;
    Py_DECREF(r);
    return 0;
  }
};

struct AsBool {
  using CType = int;
  static constexpr int kError = -2;
  static PyObject* ToPython(int r) {
    if (r < 0) return nullptr;
    if (r) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
  }
  static int FromOverride(PyObject* r) {
    if (!r) return kError;
    const int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t < 0 ? kError : t;
  }
};

template <class T = int>
struct AsInt {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "AsInt holds a signed integer");
  using CType = T;
  static constexpr T kError = -2;
  static PyObject* ToPython(T r) {
    if (r == kError && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(r);
  }
  // An int by PyLong_AsInt, a Py_ssize_t by PyNumber_AsSsize_t (OverflowError), others
  // by PyLong_AsLongLong: the messages of those conversions.
  static T FromOverride(PyObject* r) {
    if (!r) return kError;
    Ref owned(r);
    long long v;
    if constexpr (std::is_same_v<T, int>) {
      v = PyLong_AsInt(r);
    } else if constexpr (std::is_same_v<T, Py_ssize_t>) {
      v = PyNumber_AsSsize_t(r, PyExc_OverflowError);
    } else {
      v = PyLong_AsLongLong(r);
    }
    if (v == -1 && PyErr_Occurred()) return kError;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      return kError;
    }
    return static_cast<T>(v);
  }
};

// A count or size, never negative: -1 (any negative) is a failure.
template <class T = Py_ssize_t>
struct AsCount {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "AsCount holds a signed integer");
  using CType = T;
  static constexpr T kError = -1;
  static PyObject* ToPython(T r) { return r < 0 ? nullptr : PyLong_FromLongLong(r); }
  static T FromOverride(PyObject* r) {
    const T v = AsInt<T>::FromOverride(r);
    if (v == AsInt<T>::kError && PyErr_Occurred()) return kError;
    if (v < 0) {
      PyErr_SetString(PyExc_ValueError, "a count cannot be negative");
      return kError;
    }
    return v;
  }
};

struct AsFloat {
  using CType = double;
  static constexpr double kError = -2.0;
  static PyObject* ToPython(double r) {
    if (r == kError && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(r);
  }
  static double FromOverride(PyObject* r) {
    if (!r) return kError;
    const double v = PyFloat_AsDouble(r);
    Py_DECREF(r);
    return v == -1.0 && PyErr_Occurred() ? kError : v;
  }
};

// The class a type argument names: a static type's address, the address of a type
// pointer bound at load, or a function answering the type.
template <auto Type>
PyTypeObject* TypeOf() {
  using S = decltype(Type);
  if constexpr (std::is_convertible_v<S, PyTypeObject*>) {
    return Type;
  } else if constexpr (std::is_convertible_v<S, PyTypeObject* const*>) {
    return *Type;
  } else {
    return Type();
  }
}


// An object result; with `Type`, an override's answer must be an instance of it, or
// None when `NoneOk` (TypeError "Expected <class>, got <type>" otherwise), since
// callers read its layout.
template <class T = PyObject, auto Type = nullptr, bool NoneOk = false>
struct AsObject {
  using CType = T*;
  static constexpr T* kError = nullptr;
  static PyObject* ToPython(T* r) { return reinterpret_cast<PyObject*>(r); }
  static T* FromOverride(PyObject* r) {
    if constexpr (!std::is_same_v<decltype(Type), std::nullptr_t>) {
      if (r && !(NoneOk && r == Py_None) && !PyObject_TypeCheck(r, TypeOf<Type>())) {
        RaiseExpected(ShortTypeName(TypeOf<Type>()), r);
        Py_DECREF(r);
        return nullptr;
      }
    } else {
      static_assert(std::is_same_v<T, PyObject>,
                    "an object result of a layout type names its class");
    }
    return reinterpret_cast<T*>(r);
  }
};

// An object result whose Python form goes through TrackHandedOut: a list the C callers
// read as kept out of the collector is tracked once Python code holds it.
template <class Base>
struct HandedOut : Base {
  static PyObject* ToPython(typename Base::CType r) { return TrackHandedOut(Base::ToPython(r)); }
};

// A position that may be -1 without an exception (not found): -1 with an exception set
// is the failure.
template <class T = Py_ssize_t>
struct AsPosition {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "AsPosition holds a signed integer");
  using CType = T;
  static constexpr T kError = -1;
  static PyObject* ToPython(T r) {
    if (r == kError && PyErr_Occurred()) return nullptr;
    return PyLong_FromLongLong(r);
  }
};

// The failure rule checked where it is stated: every kind fails with a value no
// success answers (AsInt and AsFloat tell it apart by the pending exception).
static_assert(AsNone::kError < 0 && AsBool::kError < 0 && AsInt<>::kError == -2 &&
              AsCount<>::kError < 0 && AsFloat::kError == -2.0 &&
              AsObject<>::kError == nullptr && AsPosition<>::kError == -1);

// ---------------------------------------------------------------------------
// Conversions of parameters.  Each has
//   CType                                  the C value
//   FromPython(o, name, &out)              the argument given (false with an exception)
//   ToPython(v, holder)                    the object an override is called with:
//                                          borrowed, or owned by `holder`; null fails

struct Object {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    return true;
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

template <class T>
struct Integer {
  using CType = T;
  static bool FromPython(PyObject* o, const char*, T* out) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    if constexpr (sizeof(T) < sizeof(long long)) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
      }
    }
    *out = static_cast<T>(v);
    return true;
  }
  static PyObject* ToPython(T v, Ref& holder) {
    holder.reset(PyLong_FromLongLong(v));
    return holder.get();
  }
};

// A signed integer of type T taken through its index; OverflowError "value too large to
// convert to <What>" outside T (ToSignedAs), for a field of a fixed width.
template <class T, FixedName What>
struct SignedIn {
  using CType = T;
  static bool FromPython(PyObject* o, const char*, T* out) { return ToSignedAs(o, What.text, out); }
  static PyObject* ToPython(T v, Ref& holder) {
    holder.reset(PyLong_FromLongLong(v));
    return holder.get();
  }
};

// A C int; the messages of PyLong_AsInt.
struct Int {
  using CType = int;
  static bool FromPython(PyObject* o, const char*, int* out) {
    const int v = PyLong_AsInt(o);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
  }
  static PyObject* ToPython(int v, Ref& holder) {
    holder.reset(PyLong_FromLong(v));
    return holder.get();
  }
};

// A Py_ssize_t; OverflowError outside its range.
struct Size {
  using CType = Py_ssize_t;
  static bool FromPython(PyObject* o, const char*, Py_ssize_t* out) { return ToSsize(o, out); }
  static PyObject* ToPython(Py_ssize_t v, Ref& holder) {
    holder.reset(PyLong_FromSsize_t(v));
    return holder.get();
  }
};

struct Double {
  using CType = double;
  static bool FromPython(PyObject* o, const char*, double* out) {
    if (PyFloat_CheckExact(o)) {
      *out = PyFloat_AS_DOUBLE(o);
      return true;
    }
    *out = PyFloat_AsDouble(o);
    return !(*out == -1.0 && PyErr_Occurred());
  }
  static PyObject* ToPython(double v, Ref& holder) {
    holder.reset(PyFloat_FromDouble(v));
    return holder.get();
  }
};

// The truth value of the argument, as an int flag.
struct Truth {
  using CType = int;
  static bool FromPython(PyObject* o, const char*, int* out) {
    *out = PyObject_IsTrue(o);
    return *out >= 0;
  }
  static PyObject* ToPython(int v, Ref&) { return v ? Py_True : Py_False; }
};

struct Bool {
  using CType = bool;
  static bool FromPython(PyObject* o, const char*, bool* out) {
    const int t = PyObject_IsTrue(o);
    *out = t > 0;
    return t >= 0;
  }
  static PyObject* ToPython(bool v, Ref&) { return v ? Py_True : Py_False; }
};

// A kind code (a C char), seen from Python as the code of its character.
struct CharCode {
  using CType = char;
  static bool FromPython(PyObject* o, const char*, char* out) {
    const long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "kind code outside 0..255");
      return false;
    }
    *out = static_cast<char>(v);
    return true;
  }
  static PyObject* ToPython(char v, Ref& holder) {
    holder.reset(PyLong_FromLong(static_cast<unsigned char>(v)));
    return holder.get();
  }
};

// An object exactly of `Type` (or a subclass, for InstanceOf), or None when `NoneOk`:
// TypeError "Argument '<name>' has incorrect type (expected ..., got ...)".
template <auto Type, bool NoneOk = false>
struct Exact {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char* name, PyObject** out) {
    *out = o;
    return CheckExactArg(o, TypeOf<Type>(), name, NoneOk);
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

template <auto Type, bool NoneOk = false>
struct InstanceOf {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char* name, PyObject** out) {
    *out = o;
    return CheckInstanceArg(o, TypeOf<Type>(), name, NoneOk);
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

// The same checks with TypeError "Expected <class>, got <type>", the message of a typed
// field or variable: ExpectedInstance takes a subclass, ExpectedExact only the class.
template <auto Type, bool NoneOk, bool Subclasses>
struct ExpectedOf {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    if (NoneOk && o == Py_None) return true;
    if (Subclasses ? PyObject_TypeCheck(o, TypeOf<Type>()) : Py_IS_TYPE(o, TypeOf<Type>())) {
      return true;
    }
    RaiseExpected(ShortTypeName(TypeOf<Type>()), o);
    return false;
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};
template <auto Type, bool NoneOk = false>
using ExpectedInstance = ExpectedOf<Type, NoneOk, true>;
template <auto Type, bool NoneOk = false>
using ExpectedExact = ExpectedOf<Type, NoneOk, false>;

// An instance of `Type` (or of a subclass), passed as T*: TypeError "Cannot convert
// <type> to <class>" otherwise, the message of a C routine that reads its layout.
template <auto Type, class T = PyObject>
struct Convertible {
  using CType = T*;
  static bool FromPython(PyObject* o, const char*, T** out) {
    *out = reinterpret_cast<T*>(o);
    if (PyObject_TypeCheck(o, TypeOf<Type>())) return true;
    RaiseCannotConvert(o, TypeOf<Type>()->tp_name);
    return false;
  }
  static PyObject* ToPython(T* v, Ref&) { return reinterpret_cast<PyObject*>(v); }
};

// An instance of `Type` (or of a subclass) passed as its layout T; InstanceOrNull
// also takes None, passed as null.
template <class T, auto Type>
struct Instance {
  using CType = T*;
  static bool FromPython(PyObject* o, const char* name, T** out) {
    *out = reinterpret_cast<T*>(o);
    return CheckInstanceArg(o, TypeOf<Type>(), name, false);
  }
  static PyObject* ToPython(T* v, Ref&) { return reinterpret_cast<PyObject*>(v); }
};

template <class T, auto Type>
struct InstanceOrNull {
  using CType = T*;
  static bool FromPython(PyObject* o, const char* name, T** out) {
    *out = o == Py_None ? nullptr : reinterpret_cast<T*>(o);
    return CheckInstanceArg(o, TypeOf<Type>(), name, true);
  }
  static PyObject* ToPython(T* v, Ref&) { return v ? reinterpret_cast<PyObject*>(v) : Py_None; }
};

// A bytes or bytearray object standing for a C byte pointer, checked as ToBytePtr
// checks it ("expected bytes, <type> found") and passed as the object: the body takes
// the pointer after every conversion that can run Python code (an __index__ may
// resize a bytearray).
struct ByteData {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    const char* ptr;
    Py_ssize_t len;
    *out = o;
    return ToBytePtr(o, &ptr, &len);
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

// The conversion a parameter takes when its declaration names none.
struct Deduce {};

template <class C>
struct DefaultConversion {
  static_assert(!std::is_same_v<C, int>, "an int parameter says Int or Truth");
  static_assert(std::is_same_v<C, int>, "this parameter type needs a conversion");
  using type = Object;
};
template <> struct DefaultConversion<PyObject*> { using type = Object; };
template <> struct DefaultConversion<Py_ssize_t> { using type = Size; };
// Where Py_ssize_t is long long (64-bit Windows), a long long parameter is a size.
template <class C>
  requires(std::is_same_v<C, long long> && !std::is_same_v<C, Py_ssize_t>)
struct DefaultConversion<C> {
  using type = Integer<long long>;
};
template <> struct DefaultConversion<double> { using type = Double; };
template <> struct DefaultConversion<bool> { using type = Bool; };

template <class Conv, class C>
struct ChosenConversion {
  using type = Conv;
};
template <class C>
struct ChosenConversion<Deduce, C> {
  using type = typename DefaultConversion<C>::type;
};

template <class Conv, class C>
using ConversionFor = typename ChosenConversion<Conv, C>::type;

// ---------------------------------------------------------------------------
// Parameter declarations.

// Positional arguments after the named ones: borrowed from the call.  `tuple` is the
// argument tuple itself when the items are all of it (a constructor without named
// parameters), else null.
struct Items {
  PyObject* const* items;
  Py_ssize_t count;
  PyObject* tuple = nullptr;
};

// The items as a tuple (a new reference): the argument tuple itself when they are all
// of it.
inline PyObject* ItemsTuple(const Items& v) {
  if (v.tuple) return Py_NewRef(v.tuple);
  PyObject* t = PyTuple_New(v.count);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < v.count; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(v.items[i]));
  return t;
}


// No default given: only an object parameter may have none (it is null).
struct NoDefault {};
// The default None of an object parameter.
struct NoneDefault {};
inline constexpr NoneDefault kNone{};

template <FixedName N, class Conv = Deduce>
struct Arg {
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  static constexpr std::array<const char*, 1> Names() { return {N.text}; }

  template <class C>
  struct Bound {
    using Conversion = ConversionFor<Conv, C>;
    static_assert(std::is_same_v<typename Conversion::CType, C>,
                  "the conversion's C type is the body's parameter type");
    using Value = C;
    static bool Convert(PyObject* const* a, const Items&, Value* v) {
      return Conversion::FromPython(a[0], N.text, v);
    }
    static C Pass(Value& v) { return v; }
    static bool ToOverride(C v, PyObject** argv, Ref* holders, int* n) {
      argv[*n] = Conversion::ToPython(v, holders[*n]);
      if (!argv[*n] && PyErr_Occurred()) return false;
      ++*n;
      return true;
    }
  };
};

template <FixedName N, class Conv = Deduce, auto Default = NoDefault{}>
struct Opt {
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = true;
  static constexpr std::array<const char*, 1> Names() { return {N.text}; }

  template <class C>
  struct Bound : Arg<N, Conv>::template Bound<C> {
    using Base = typename Arg<N, Conv>::template Bound<C>;
    using Value = C;
    static C DefaultValue() {
      using D = decltype(Default);
      if constexpr (std::is_same_v<D, NoneDefault>) {
        return Py_None;
      } else if constexpr (std::is_invocable_v<D>) {
        return Default();
      } else if constexpr (std::is_same_v<D, NoDefault>) {
        static_assert(std::is_same_v<C, PyObject*> || std::is_pointer_v<C>,
                      "an optional number or flag names its default");
        return nullptr;
      } else {
        return static_cast<C>(Default);
      }
    }
    static bool Convert(PyObject* const* a, const Items& rest, Value* v) {
      if (!a[0]) {
        *v = DefaultValue();
        return true;
      }
      return Base::Convert(a, rest, v);
    }
  };
};

// One field of an optional-argument record.
template <FixedName N, auto Member, class Conv = Deduce>
struct Field {
  static constexpr const char* kName = N.text;
  static constexpr auto kMember = Member;
  using ConvArg = Conv;
};

template <class M>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
  using type = T;
};

// The trailing optional parameters as a record of the OptArgs convention: the body
// takes `const Rec*`, whose `n` counts the fields up to the last one given (those
// before it that were not given keep the record's own defaults).
template <bool PassAll, class Rec, class... Fields>
struct RecordOf {
  static_assert(std::is_base_of_v<OptArgs, Rec>, "the record starts with OptArgs");
  static constexpr int kSlots = sizeof...(Fields);
  static constexpr bool kOptional = true;
  static constexpr std::array<const char*, kSlots> Names() { return {Fields::kName...}; }

  template <class F>
  using FieldConversion =
      ConversionFor<typename F::ConvArg,
                    typename MemberType<std::remove_cv_t<decltype(F::kMember)>>::type>;

  template <class C>
  struct Bound {
    static_assert(std::is_same_v<C, const Rec*>, "the body takes the record as const Rec*");
    using Value = Rec;
    static bool Convert(PyObject* const* a, const Items&, Rec* rec) {
      int i = 0;
      return (ConvertField<Fields>(a, i, rec) && ...);
    }
    template <class F>
    static bool ConvertField(PyObject* const* a, int& i, Rec* rec) {
      const int index = i++;
      if (!a[index]) return true;
      rec->n = index + 1;
      return FieldConversion<F>::FromPython(a[index], F::kName, &(rec->*F::kMember));
    }
    static const Rec* Pass(Rec& rec) { return &rec; }
    static bool ToOverride(const Rec* rec, PyObject** argv, Ref* holders, int* n) {
      const int given = rec ? rec->n : 0;
      int i = 0;
      return (FieldToOverride<Fields>(rec, given, i, argv, holders, n) && ...);
    }
    template <class F>
    static bool FieldToOverride(const Rec* rec, int given, int& i, PyObject** argv, Ref* holders,
                                int* n) {
      static const Rec defaults;
      const bool is_given = i++ < given;
      if (!is_given && !PassAll) return true;
      argv[*n] = FieldConversion<F>::ToPython((is_given ? *rec : defaults).*F::kMember, holders[*n]);
      if (!argv[*n]) {
        if (PyErr_Occurred()) return false;
        argv[*n] = Py_None;
      }
      ++*n;
      return true;
    }
  };
};

template <class Rec, class... Fields>
using Record = RecordOf<false, Rec, Fields...>;

// The same, for an entry whose override is called with every field: the record's own
// default for each field the caller did not give.
template <class Rec, class... Fields>
using RecordAll = RecordOf<true, Rec, Fields...>;

// Any number of further positional arguments (last among the parameters).
template <FixedName N>
struct Rest {
  static constexpr int kSlots = 0;
  static constexpr bool kOptional = true;
  static constexpr bool kRest = true;
  static constexpr std::array<const char*, 0> Names() { return {}; }

  template <class C>
  struct Bound {
    static_assert(std::is_same_v<C, Items>, "the body takes the further arguments as Items");
    using Value = Items;
    static bool Convert(PyObject* const*, const Items& rest, Items* v) {
      *v = rest;
      return true;
    }
    static Items Pass(Items& v) { return v; }
  };
};

// A parameter converted before those not so marked; early ones by their rank, then
// in declared order.
template <class P, int Rank = 0>
struct Early : P {
  static_assert(Rank >= 0, "a rank counts from 0");
  static constexpr bool kEarly = true;
  static constexpr int kRank = Rank;
};

template <class P>
concept EarlyParam = requires { requires P::kEarly; };

// The conversion pass of a parameter: its rank, or -1 (after every early one).
template <class P>
constexpr int PassOf() {
  if constexpr (EarlyParam<P>) {
    return P::kRank;
  } else {
    return -1;
  }
}
template <class P>
concept RestParam = requires { requires P::kRest; };

// A shape holds the name of CountedAs as a function answering it, since a template
// argument cannot point into a string.
constexpr const char* NotCountedAs() { return nullptr; }

// How a call may give its arguments; the markers below change it.
struct Shape {
  int positional = -1;
  bool no_keywords = false;
  bool interpreter_wording = false;
  const char* (*counted_as)() = NotCountedAs;  // the name a wrong count gives, or null
  bool plain_count = false;
};

struct KeywordOnly {
  static constexpr Shape Apply(Shape s, int slots_before) {
    s.positional = slots_before;
    return s;
  }
};
struct NoKeywords {
  static constexpr Shape Apply(Shape s, int) {
    s.no_keywords = true;
    return s;
  }
};
struct InterpreterWording {
  static constexpr Shape Apply(Shape s, int) {
    s.interpreter_wording = true;
    return s;
  }
};

struct PlainCount {
  static constexpr Shape Apply(Shape s, int) {
    s.plain_count = true;
    return s;
  }
};

template <FixedName N>
struct CountedAs {
  static constexpr const char* Text() { return N.text; }
  static constexpr Shape Apply(Shape s, int) {
    s.counted_as = &Text;
    return s;
  }
};

template <class P>
concept ShapeMarker = requires(Shape s) { P::Apply(s, 0); };

template <class... T>
struct TypeList {};

template <class P, Shape S, int SlotsBefore>
constexpr Shape ApplyMarker() {
  if constexpr (ShapeMarker<P>) {
    return P::Apply(S, SlotsBefore);
  } else {
    return S;
  }
}

// Separates the shape markers from the parameters.
template <Shape S, class Done, class... Ps>
struct SplitMarkers;
template <Shape S, class... Done>
struct SplitMarkers<S, TypeList<Done...>> {
  static constexpr Shape kShape = S;
  using Params = TypeList<Done...>;
};
template <Shape S, class... Done, class P, class... Ps>
struct SplitMarkers<S, TypeList<Done...>, P, Ps...> {
  using Next = std::conditional_t<
      ShapeMarker<P>, SplitMarkers<ApplyMarker<P, S, (0 + ... + Done::kSlots)>(), TypeList<Done...>, Ps...>,
      SplitMarkers<S, TypeList<Done..., P>, Ps...>>;
  static constexpr Shape kShape = Next::kShape;
  using Params = typename Next::Params;
};

// ---------------------------------------------------------------------------
// The machinery.

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

template <class F>
PyCFunction AsCFunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A method name interned at first use (the override look-up's key).
template <FixedName N>
PyObject* InternedName() {
  static PyObject* name = nullptr;
  if (!name) name = PyUnicode_InternFromString(N.text);
  return name;
}

// The calls of one declaration.  `Self` is the body's first parameter type, or void
// for a function without one; `CArgs` the types of the parameters declared by `Ps`.
template <auto Body, FixedName Name, class Result, class Self, class CArgs, Shape Sh,
          class Params>
struct Declared;

template <auto Body, FixedName Name, class Result, class Self, class... C, Shape Sh, class... Ps>
struct Declared<Body, Name, Result, Self, TypeList<C...>, Sh, TypeList<Ps...>> {
  static_assert(sizeof...(C) == sizeof...(Ps), "one parameter declaration per argument");
  static_assert(std::is_same_v<typename Signature<decltype(Body)>::Result,
                               typename Result::CType>,
                "the body answers the result kind's C type");

  using Declarations = TypeList<Ps...>;
  static constexpr int kSlots = (0 + ... + Ps::kSlots);
  static constexpr bool kOptional[] = {Ps::kOptional..., true};
  static constexpr int kRequired = [] {
    int n = 0;
    while (n < static_cast<int>(sizeof...(Ps)) && !kOptional[n]) ++n;
    for (int k = n; k < static_cast<int>(sizeof...(Ps)); ++k) {
      if (!kOptional[k]) return -1;
    }
    return n;
  }();
  static_assert(kRequired >= 0, "required parameters come before optional ones");
  static constexpr bool kIsRest[] = {RestParam<Ps>..., false};
  static constexpr bool kHasRest = (false || ... || RestParam<Ps>);
  static_assert(!kHasRest || kIsRest[sizeof...(Ps) - 1], "Rest comes last");
  static constexpr bool kShaped =
      kHasRest || Sh.positional >= 0 || Sh.no_keywords || Sh.interpreter_wording ||
      Sh.counted_as() || Sh.plain_count;

  static constexpr std::array<const char*, kSlots + 1> kNames = [] {
    std::array<const char*, kSlots + 1> names{};
    [[maybe_unused]] int i = 0;
    (
        [&] {
          for (const char* n : Ps::Names()) names[i++] = n;
        }(),
        ...);
    names[kSlots] = nullptr;
    return names;
  }();

  // The parameters under the function name that messages give.
  template <FixedName Func>
  static const Params& ParamsFor() {
    static PyObject* matched[kRememberedKeywords] = {};
    static const Params params{Func.text,     kNames.data(),  kRequired,
                               Sh.positional, kHasRest,       Sh.no_keywords,
                               Sh.interpreter_wording, Sh.counted_as(), Sh.plain_count,
                               matched};
    return params;
  }

  template <size_t I>
  static constexpr int kOffset = [] {
    constexpr int slots[] = {Ps::kSlots..., 0};
    int o = 0;
    for (size_t k = 0; k < I; ++k) o += slots[k];
    return o;
  }();

  template <class P, class CT>
  using B = typename P::template Bound<CT>;

  // The passes of conversion: the ranks of the early parameters, then the others (-1).
  static constexpr int kLastRank = [] {
    int r = -1;
    ((r = PassOf<Ps>() > r ? PassOf<Ps>() : r), ...);
    return r;
  }();

  // Converts the parameter I when it is of the pass `Pass`.
  template <int Pass, size_t I, class P, class CT, class V>
  [[gnu::always_inline]] static bool ConvertIn(PyObject* const* a, const Items& rest, V* v) {
    if constexpr (PassOf<P>() == Pass) {
      return B<P, CT>::Convert(a + kOffset<I>, rest, v);
    } else {
      return true;
    }
  }

  template <int Pass, class V, size_t... I>
  [[gnu::always_inline]] static bool ConvertPass([[maybe_unused]] PyObject* const* a, [[maybe_unused]] const Items& rest,
                          [[maybe_unused]] V& v, std::index_sequence<I...>) {
    return (ConvertIn<Pass, I, Ps, C>(a, rest, &std::get<I>(v)) && ...);
  }

  // Pass index k is rank k, the last one the parameters without a rank.
  template <class V, int... K>
  [[gnu::always_inline]] static bool ConvertAll([[maybe_unused]] PyObject* const* a, [[maybe_unused]] const Items& rest,
                         [[maybe_unused]] V& v, std::integer_sequence<int, K...>) {
    return (ConvertPass<K == kLastRank + 1 ? -1 : K>(a, rest, v, std::index_sequence_for<Ps...>()) &&
            ...);
  }

  // Converts the parsed arguments and calls the body.
  template <size_t... I>
  static typename Result::CType Run(PyObject* self, [[maybe_unused]] PyObject* const* a,
                                    [[maybe_unused]] const Items& rest,
                                    std::index_sequence<I...>, bool* ok) {
    std::tuple<typename B<Ps, C>::Value...> v;
    *ok = ConvertAll(a, rest, v, std::make_integer_sequence<int, kLastRank + 2>());
    if (!*ok) return Result::kError;
    if constexpr (std::is_void_v<Self>) {
      (void)self;
      return Body(B<Ps, C>::Pass(std::get<I>(v))...);
    } else {
      return Body(reinterpret_cast<Self>(self), B<Ps, C>::Pass(std::get<I>(v))...);
    }
  }

  // The positional arguments after the named ones.
  static Items RestOf(PyObject* const* args, Py_ssize_t nargs) {
    if constexpr (kHasRest) {
      return nargs > kSlots ? Items{args + kSlots, nargs - kSlots} : Items{args, 0};
    } else {
      return Items{args, 0};
    }
  }

  // How many parameters a call may give by position.
  static constexpr int kPositional = Sh.positional < 0 ? kSlots : Sh.positional;

  // The arguments of a call by position alone whose count fits, into a[0 .. kSlots):
  // what the parsers answer for it, taken without them.  False when the count does not
  // fit: the parser then says what is wrong.
  [[gnu::always_inline]] static bool TakePositional(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject** a) {
    if (nargs < kRequired || (!kHasRest && nargs > kPositional)) return false;
    for (int i = 0; i < kSlots; ++i) a[i] = i < nargs ? args[i] : nullptr;
    return true;
  }

  // The vectorcall arguments parsed with messages naming `Func`, and the body called.
  template <FixedName Func>
  [[gnu::always_inline]] static PyObject* FormNamed(PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[kSlots > 0 ? kSlots : 1];
    const bool by_position = !kwnames || PyTuple_GET_SIZE(kwnames) == 0;
    if (!(by_position && TakePositional(args, nargs, a))) {
      if constexpr (kShaped) {
        if (!ParseShapedArgs(ParamsFor<Func>(), args, nargs, kwnames, a)) return nullptr;
      } else {
        if (!ParseCountedArgs(ParamsFor<Func>(), kSlots, args, nargs, kwnames, a)) return nullptr;
      }
    }
    bool ok;
    const auto r =
        Run(self, a, RestOf(args, nargs), std::index_sequence_for<Ps...>(), &ok);
    return ok ? Result::ToPython(r) : nullptr;
  }

  static PyObject* Form(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return FormNamed<Name>(self, args, nargs, kwnames);
  }

  // The vectorcall of a callable object or of a class (tp_vectorcall): the body takes
  // the callable as `self`; messages name `Func`.
  template <FixedName Func>
  static PyObject* Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return FormNamed<Func>(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
  }

  // Whether the Python form called by position would take these objects (null for an
  // optional one not given): its own conversions run on them, and a refused one leaves
  // the form's exception set.  For a C caller that calls the table entry directly and
  // must fail as a call by name fails, without an argument tuple or a bound method.
  template <class... A>
  static bool Accepts(A... args) {
    static_assert(sizeof...(A) == kSlots && !kHasRest, "one object per parameter slot");
    PyObject* a[kSlots > 0 ? kSlots : 1] = {args...};
    std::tuple<typename B<Ps, C>::Value...> v;
    return ConvertAll(a, Items{nullptr, 0}, v, std::make_integer_sequence<int, kLastRank + 2>());
  }

  // The same as a METH_NOARGS function, for a method without parameters whose wrong
  // calls keep the interpreter's own messages.
  static PyObject* FormNoArgs(PyObject* self, PyObject*) {
    static_assert(kSlots == 0 && !kHasRest, "a METH_NOARGS form takes no parameters");
    bool ok;
    const auto r = Run(self, nullptr, Items{nullptr, 0}, std::index_sequence_for<Ps...>(), &ok);
    return ok ? Result::ToPython(r) : nullptr;
  }

  // The same as a METH_O function, for a method of one parameter.
  static PyObject* FormOneArg(PyObject* self, PyObject* arg) {
    static_assert(kSlots == 1 && !kHasRest, "a METH_O form takes one parameter");
    PyObject* a[1] = {arg};
    bool ok;
    const auto r = Run(self, a, Items{nullptr, 0}, std::index_sequence_for<Ps...>(), &ok);
    return ok ? Result::ToPython(r) : nullptr;
  }

  // The same as a METH_FASTCALL function: the interpreter refuses keyword arguments
  // before the call.
  static PyObject* FormFast(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return Form(self, args, nargs, nullptr);
  }

  // Parses the tuple-and-dict form, its messages naming `Func`, and calls the body.
  template <FixedName Func>
  static typename Result::CType RunTuple(PyObject* self, PyObject* args, PyObject* kwds,
                                         bool* ok) {
    PyObject* a[kSlots > 0 ? kSlots : 1];
    const bool by_position = !kwds || PyDict_GET_SIZE(kwds) == 0;
    if (!(by_position && TakePositional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), a)) &&
        !ParseTupleArgs(ParamsFor<Func>(), args, kwds, a)) {
      *ok = false;
      return Result::kError;
    }
    Items rest = RestOf(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
    if (kSlots == 0) rest.tuple = args;
    return Run(self, a, rest, std::index_sequence_for<Ps...>(), ok);
  }

  // The tp_init slot of a class whose constructor takes the method's arguments; its
  // messages name the class.
  template <FixedName ClassName>
  static int Init(PyObject* self, PyObject* args, PyObject* kwds) {
    static_assert(std::is_same_v<Result, AsNone>, "a constructor's body answers AsNone");
    bool ok;
    const int r = RunTuple<ClassName>(self, args, kwds, &ok);
    return ok ? r : -1;
  }

  // The tp_call slot: calling the object calls the method; messages name `Func`.
  template <FixedName Func>
  static PyObject* Call(PyObject* self, PyObject* args, PyObject* kwds) {
    bool ok;
    const auto r = RunTuple<Func>(self, args, kwds, &ok);
    return ok ? Result::ToPython(r) : nullptr;
  }

  // The tp_new slot: the body takes the class as its first parameter.
  template <FixedName ClassName>
  static PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static_assert(std::is_same_v<Self, PyTypeObject*>, "a tp_new body takes the class");
    return Call<ClassName>(reinterpret_cast<PyObject*>(type), args, kwds);
  }

  static PyMethodDef Def(const char* doc = nullptr) {
    return {Name.text, AsCFunction(Form), METH_FASTCALL | METH_KEYWORDS, doc};
  }
  static PyMethodDef NoArgsDef(const char* doc = nullptr) {
    return {Name.text, FormNoArgs, METH_NOARGS, doc};
  }
  static PyMethodDef OneArgDef(const char* doc = nullptr) {
    return {Name.text, FormOneArg, METH_O, doc};
  }
  static PyMethodDef ClassNoArgsDef(const char* doc = nullptr) {
    return {Name.text, FormNoArgs, METH_NOARGS | METH_CLASS, doc};
  }
  static PyMethodDef FastDef(const char* doc = nullptr) {
    return {Name.text, AsCFunction(FormFast), METH_FASTCALL, doc};
  }
  static PyMethodDef ClassDef(const char* doc = nullptr) {
    return {Name.text, AsCFunction(Form), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
  }
  static PyMethodDef StaticDef(const char* doc = nullptr) {
    return {Name.text, AsCFunction(Form), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
  }
};

// The table entry of an overridable method: the override when the object's class has
// one, else the body.
template <class D, auto Body, FixedName Name, class Result, class Self, class CArgs>
struct OverrideEntry;

template <class D, auto Body, FixedName Name, class Result, class Self, class... C>
struct OverrideEntry<D, Body, Name, Result, Self, TypeList<C...>> {
  template <class P, class CT>
  using B = typename P::template Bound<CT>;

  // Calls the Python override `over` with the C arguments as objects.
  template <class... Ps>
  static typename Result::CType CallOverride(TypeList<Ps...>, PyObject* over, C... args) {
    constexpr int kMax = D::kSlots > 0 ? D::kSlots : 1;
    PyObject* argv[kMax];
    Ref holders[kMax];
    int n = 0;
    if (!(B<Ps, C>::ToOverride(args, argv, holders, &n) && ...)) return Result::kError;
    // A missing optional object at the end is not given; one before a given argument
    // is None.
    while (n > 0 && !argv[n - 1]) --n;
    for (int i = 0; i < n; ++i) {
      if (!argv[i]) argv[i] = Py_None;
    }
    return Result::FromOverride(PyObject_Vectorcall(over, argv, n, nullptr));
  }

  static typename Result::CType Entry(Self self, C... args) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    if (MayOverride(Py_TYPE(o))) {
      PyObject* name = InternedName<Name>();
      if (!name) return Result::kError;
      PyCFunction no_args = nullptr;
      if constexpr (D::kSlots == 0) no_args = D::FormNoArgs;
      Ref over(LookUpOverride(o, name, AsCFunction(D::Form), no_args));
      if (over) return CallOverride(typename D::Declarations(), over.get(), args...);
      if (PyErr_Occurred()) return Result::kError;
    }
    return Body(self, args...);
  }
};

template <class Sig>
struct SplitSelf;
template <class R, class S, class... A>
struct SplitSelf<R (*)(S, A...)> {
  using Self = S;
  using Rest = TypeList<A...>;
};

template <class Sig>
struct NoSelf;
template <class R, class... A>
struct NoSelf<R (*)(A...)> {
  using Rest = TypeList<A...>;
};

template <auto Body, FixedName Name, class Result, class Self, class CArgs, class... Ps>
using DeclaredWith = Declared<Body, Name, Result, Self, CArgs,
                              SplitMarkers<Shape{}, TypeList<>, Ps...>::kShape,
                              typename SplitMarkers<Shape{}, TypeList<>, Ps...>::Params>;

// A method whose table entry is its body (no override test): `Entry` is `Body`.
template <auto Body, FixedName Name, class Result, class... Ps>
struct Method : DeclaredWith<Body, Name, Result, typename SplitSelf<decltype(Body)>::Self,
                             typename SplitSelf<decltype(Body)>::Rest, Ps...> {
  static constexpr auto Entry = Body;
};

// A method whose table entry runs a Python override when the object's class has one.
template <auto Body, FixedName Name, class Result, class... Ps>
struct Overridable : DeclaredWith<Body, Name, Result, typename SplitSelf<decltype(Body)>::Self,
                                  typename SplitSelf<decltype(Body)>::Rest, Ps...> {
  using Declaration = DeclaredWith<Body, Name, Result, typename SplitSelf<decltype(Body)>::Self,
                                   typename SplitSelf<decltype(Body)>::Rest, Ps...>;
  static_assert(!Declaration::kHasRest, "an overridable method names each of its arguments");
  static constexpr auto Entry =
      OverrideEntry<Declaration, Body, Name, Result, typename SplitSelf<decltype(Body)>::Self,
                    typename SplitSelf<decltype(Body)>::Rest>::Entry;
};

// A module function or static method: the body takes no `self`.
template <auto Body, FixedName Name, class Result, class... Ps>
struct Function
    : DeclaredWith<Body, Name, Result, void, typename NoSelf<decltype(Body)>::Rest, Ps...> {};

// Bodies that call an entry of the object's own C-level method table, for a Python form
// that must reach what a C caller reaches when the table's entries are replaced:
//   Method<TableSlot<&CCtx_vtab::Log>, "Log", AsNone, Arg<"text">>      (self->vtab)
//   Method<TableSlotVia<AnalyzerOps, &CAnalyzer_vtab::Walk>, "Walk", ...> (AnalyzerOps(self))
template <class M>
struct TableEntryCall;
template <class Table, class R, class S, class... A>
struct TableEntryCall<R (*Table::*)(S, A...)> {
  template <auto TableOf, auto Member>
  static R Via(S self, A... args) {
    return (TableOf(self)->*Member)(self, args...);
  }
  template <auto Member>
  static R Own(S self, A... args) {
    return (self->vtab->*Member)(self, args...);
  }
};

template <auto Member>
inline constexpr auto TableSlot =
    &TableEntryCall<std::remove_cv_t<decltype(Member)>>::template Own<Member>;

template <auto TableOf, auto Member>
inline constexpr auto TableSlotVia =
    &TableEntryCall<std::remove_cv_t<decltype(Member)>>::template Via<TableOf, Member>;

// The end of a PyMethodDef table.
inline constexpr PyMethodDef kEndMethods = {nullptr, nullptr, 0, nullptr};

}  // namespace extkit
