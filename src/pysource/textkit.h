// pysource.textkit: UTF-8 text conversions, measures and positions.  Declarations
// shared with the modules that import them, and the inline position and
// character-class family that every such module compiles in.
#pragma once

#include <cstring>

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/methods.h"

namespace textkit {

inline constexpr char kModuleName[] = "pysource.textkit";
inline constexpr Py_ssize_t kMaxEnd = PY_SSIZE_T_MAX;

// Optional-argument records: the count given, then the values in declared order.
struct AsStrArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct AsUnicodeArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct AsUtf8Args : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct CharLenArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct Utf8LenArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct IntegerForBytesArgs : extkit::OptArgs { Py_ssize_t start = 0; Py_ssize_t end = kMaxEnd; };
struct TextPosInfoArgs : extkit::OptArgs {
  Py_ssize_t lineno = 0;
  Py_ssize_t char_col = 0;
  Py_ssize_t utf8_col = 0;
};

struct _CTextPosInfo;

// C-level method table of _CTextPosInfo.
struct _CTextPosInfo_vtab {
  Py_ssize_t (*Advance)(_CTextPosInfo* self, PyObject* text);  // -1 on error
  PyObject* (*Copy)(_CTextPosInfo* self);
};

struct _CTextPosInfo {
  PyObject_HEAD
  const _CTextPosInfo_vtab* vtab;
  Py_ssize_t lineno;
  Py_ssize_t char_col;
  Py_ssize_t utf8_col;
};

// The export table, in published order.
EXTKIT_FUNCTION(Utf8Concat5, PyObject*, (PyObject*, PyObject*, PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(Intern, PyObject*, (PyObject*));
EXTKIT_FUNCTION(AsStr, PyObject*, (PyObject*, const AsStrArgs*));
EXTKIT_FUNCTION(AsUnicode, PyObject*, (PyObject*, const AsUnicodeArgs*));
EXTKIT_FUNCTION(AsUtf8, PyObject*, (PyObject*, const AsUtf8Args*));
EXTKIT_FUNCTION(BytesForInteger, PyObject*, (Py_ssize_t));
EXTKIT_FUNCTION(AsStrFromPtr, PyObject*, (const char*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(AsUtf8FromPtr, PyObject*, (const char*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(_NonInlineUcs4CharAtUtf8Pos, Py_UCS4, (const char*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(CharOffsetForUtf8Offset, Py_ssize_t, (PyObject*, Py_ssize_t));
EXTKIT_FUNCTION(CharLen, Py_ssize_t, (PyObject*, const CharLenArgs*));
EXTKIT_FUNCTION(IntegerForBytes, Py_ssize_t, (PyObject*, const IntegerForBytesArgs*));
EXTKIT_FUNCTION(Utf8Len, Py_ssize_t, (PyObject*, const Utf8LenArgs*));
EXTKIT_FUNCTION(_CountCharsInUtf8Ptr, Py_ssize_t, (const unsigned char*, Py_ssize_t));
EXTKIT_FUNCTION(IsSequenceOfStrings, int, (PyObject*));
EXTKIT_FUNCTION(IsUtf8LeadByte, int, (unsigned char));
EXTKIT_FUNCTION(TextPosInfo, _CTextPosInfo*, (const TextPosInfoArgs*));
EXTKIT_FUNCTION(GetOneByte, unsigned char, (PyObject*, Py_ssize_t));

using TextPosInfoClass = extkit::ImportedClass<_CTextPosInfo, _CTextPosInfo_vtab>;

// What every module that includes this header binds from pysource.textkit (textkit
// itself points these at its own definitions).  One copy per module.
struct Shared {
  Utf8Concat5_fn* Utf8Concat5 = nullptr;
  AsStr_fn* AsStr = nullptr;
  _NonInlineUcs4CharAtUtf8Pos_fn* _NonInlineUcs4CharAtUtf8Pos = nullptr;
  IsUtf8LeadByte_fn* IsUtf8LeadByte = nullptr;
  TextPosInfoClass textposinfo;
};
inline Shared gShared;

// Binds gShared in an importing module: the class first, then the four entries.
inline int ImportShared() {
  if (gShared.textposinfo.Bind(kModuleName, "_CTextPosInfo") < 0) return -1;
  if (extkit::Import(kModuleName, kUtf8Concat5, gShared.Utf8Concat5) < 0) return -1;
  if (extkit::Import(kModuleName, kAsStr, gShared.AsStr) < 0) return -1;
  if (extkit::Import(kModuleName, k_NonInlineUcs4CharAtUtf8Pos,
                     gShared._NonInlineUcs4CharAtUtf8Pos) < 0) {
    return -1;
  }
  return extkit::Import(kModuleName, kIsUtf8LeadByte, gShared.IsUtf8LeadByte);
}

// ---------------------------------------------------------------------------
// The inline family, compiled into every module that includes this header.  The
// ASCII path of each reader is a byte test without any call; bytes of 0x80 and above
// go through the one exported decoder.

// The error value of the code point readers.
inline constexpr Py_UCS4 kUcs4Error = 0xFFFFFFFF;

// 0x80..0xBF; every other byte, invalid ones included, is a lead byte.  The complement
// of the exported IsUtf8LeadByte, tested inline so that stepping makes no call.
inline bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

// Slice-style normalisation of one position against `length`.
inline Py_ssize_t AdjustPosArg(Py_ssize_t pos, Py_ssize_t length) {
  if (pos < 0) {
    pos += length;
    return pos < 0 ? 0 : pos;
  }
  return pos > length ? length : pos;
}

// The UTF-8 bytes of a bytes value (subclasses included) or of a str (its cached
// form); the interpreter's TypeError for anything else.  Borrowed from `u`.
inline const char* GetUtf8PtrAndSize(PyObject* u, Py_ssize_t* size) {
  if (PyBytes_Check(u)) {
    *size = PyBytes_GET_SIZE(u);
    return PyBytes_AS_STRING(u);
  }
  return PyUnicode_AsUTF8AndSize(u, size);
}

inline const char* GetUtf8Ptr(PyObject* u) {
  Py_ssize_t size;
  return GetUtf8PtrAndSize(u, &size);
}

// The byte (bytes) or code point (str) at a Python-style index; -1 on error.
inline Py_ssize_t OrdAt(PyObject* s, Py_ssize_t i) {
  Py_ssize_t n;
  if (PyBytes_CheckExact(s)) {
    n = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    n = PyUnicode_GET_LENGTH(s);
  } else {
    extkit::RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
    return -1;
  }
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return -1;
  }
  if (PyBytes_CheckExact(s)) return static_cast<unsigned char>(PyBytes_AS_STRING(s)[i]);
  return PyUnicode_READ_CHAR(s, i);
}

inline PyObject* Utf8Concat2(PyObject* s0, PyObject* s1) {
  return gShared.Utf8Concat5(s0, s1, Py_None, Py_None, Py_None);
}
inline PyObject* Utf8Concat3(PyObject* s0, PyObject* s1, PyObject* s2) {
  return gShared.Utf8Concat5(s0, s1, s2, Py_None, Py_None);
}
inline PyObject* Utf8Concat4(PyObject* s0, PyObject* s1, PyObject* s2, PyObject* s3) {
  return gShared.Utf8Concat5(s0, s1, s2, s3, Py_None);
}

// The lead byte `diff` characters after (before, for a negative `diff`) the character
// holding `pos`; -1 or `end_pos` when the walk leaves the window.  Domain:
// -1 <= pos <= end_pos.
inline Py_ssize_t AdjustUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t diff,
                                Py_ssize_t end_pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8_ptr);
  if (pos >= 0 && pos < end_pos) {
    while (pos >= 0 && IsContinuationByte(p[pos])) --pos;
  }
  for (; diff > 0; --diff) {
    ++pos;
    while (pos < end_pos && IsContinuationByte(p[pos])) ++pos;
    if (pos >= end_pos) break;
  }
  for (; diff < 0; ++diff) {
    --pos;
    while (pos >= 0 && IsContinuationByte(p[pos])) --pos;
    if (pos < 0) break;
  }
  return pos;
}

// The code point at `pos`, 0 at or after `end_pos`; kUcs4Error with an exception.
inline Py_UCS4 Ucs4CharAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos >= end_pos) return 0;
  const unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) return b;
  return gShared._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos);
}

// The three class tests: 1 or 0, -1 with an exception.
inline int IsSpaceAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos >= end_pos) return 0;
  const unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  // Exactly TAB, LF, VT, FF, CR and space: not 0x1C..0x1F, which str.isspace accepts.
  if (b < 0x80) return b == 0x20 || (b >= 0x09 && b <= 0x0D);
  const Py_UCS4 c = gShared._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos);
  if (c == kUcs4Error) return -1;
  return Py_UNICODE_ISSPACE(c) ? 1 : 0;
}

inline int IsDigitAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos >= end_pos) return 0;
  const unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) return b >= '0' && b <= '9';
  const Py_UCS4 c = gShared._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos);
  if (c == kUcs4Error) return -1;
  return Py_UNICODE_ISDIGIT(c) ? 1 : 0;
}

inline int IsAlnumAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos >= end_pos) return 0;
  const unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  }
  const Py_UCS4 c = gShared._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos);
  if (c == kUcs4Error) return -1;
  return Py_UNICODE_ISALNUM(c) ? 1 : 0;
}

// `text` without white space at either end, as its strip() gives it (a new
// reference, null with an exception); a str is read in place.
inline PyObject* Stripped(PyObject* text) {
  if (!PyUnicode_CheckExact(text)) return PyObject_CallMethod(text, "strip", nullptr);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
  while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  return PyUnicode_Substring(text, start, end);
}

// May `u` start (`initial`) or continue a name: 1 or 0, -2 with an exception.  Beyond
// ASCII a character may start a name when the interpreter takes it alone for an
// identifier, and may continue one also when it is a digit; marks, joiners and
// connector punctuation are refused either way.
inline int IsIdentifierChar(Py_UCS4 u, int initial) {
  if (u < 0x80) {
    if (u == '_' || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return 1;
    return !initial && u >= '0' && u <= '9';
  }
  extkit::Ref one(PyUnicode_FromOrdinal(static_cast<int>(u)));
  if (!one) return -2;
  if (PyUnicode_IsIdentifier(one.get())) return 1;
  return !initial && Py_UNICODE_ISDIGIT(u);
}

// IsIdentifierChar of the character at `pos`; 0 at or after `end_pos`, negative with
// an exception.
inline int IsIdentifierCharAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos,
                                     int initial) {
  if (pos >= end_pos) return 0;
  const unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) return IsIdentifierChar(b, initial);
  const Py_UCS4 c = gShared._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos);
  if (c == kUcs4Error) return -1;
  return IsIdentifierChar(c, initial);
}

// Index of the first byte `c` in [start, length), -1 when there is none; -2 with
// ValueError "Invalid start" unless 0 <= start < length.
inline Py_ssize_t PtrFindByte(const char* ptr, Py_ssize_t length, signed char c,
                              Py_ssize_t start) {
  if (start < 0 || start >= length) {
    PyErr_SetString(PyExc_ValueError, "Invalid start");
    return -2;
  }
  const void* hit = memchr(ptr + start, static_cast<unsigned char>(c),
                           static_cast<size_t>(length - start));
  return hit ? static_cast<const char*>(hit) - ptr : -1;
}

inline Py_ssize_t BytesFindByte(PyObject* b, signed char c, Py_ssize_t start = 0) {
  if (!PyBytes_Check(b)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b)->tp_name);
    return -2;
  }
  return PtrFindByte(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), c, start);
}

// ---------------------------------------------------------------------------
// Python forms of the inline family.  Each module that compiles the family in binds
// them with extkit::BindInlineFunctions(module, gInlineFunctionDefs, kModuleName).
// Where the C form takes a byte pointer they take a bytes or bytearray object, and a
// position, end or length outside that object raises ValueError, so that nothing is
// read outside it.

namespace inline_py {

// A code point argument: a one-character str or an int in 0..0x10FFFF.
inline bool ToUcs4(PyObject* o, Py_UCS4* out) {
  if (PyUnicode_Check(o)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (n != 1) {
      PyErr_Format(PyExc_ValueError,
                   "only single character unicode strings can be converted to Py_UCS4, "
                   "got length %zd",
                   n);
      return false;
    }
    *out = PyUnicode_READ_CHAR(o, 0);
    return true;
  }
  unsigned long long v;
  if (!extkit::ToUnsigned(o, 0x10FFFF, "Py_UCS4", &v)) return false;
  *out = static_cast<Py_UCS4>(v);
  return true;
}

inline bool ToFlag(PyObject* o, int* out) {
  const int r = PyObject_IsTrue(o);
  if (r < 0) return false;
  *out = r;
  return true;
}

inline bool ToSignedChar(PyObject* o, signed char* out) {
  long long v;
  if (!extkit::ToSignedInRange(o, -128, 127, "char", &v)) return false;
  *out = static_cast<signed char>(v);
  return true;
}

// The window arguments of a reader: the data, `pos` within `pos_lo`..len and `end_pos`
// within 0..len.  The integers are converted first: their __index__ may resize a
// bytearray, so the pointer is taken after every call that can run Python code.
inline bool ToWindow(PyObject* data, PyObject* pos_arg, PyObject* end_arg, Py_ssize_t pos_lo,
                     const char** ptr, Py_ssize_t* pos, Py_ssize_t* end_pos) {
  Py_ssize_t len;
  return extkit::ToSsize(pos_arg, pos) && extkit::ToSsize(end_arg, end_pos) &&
         extkit::ToBytePtr(data, ptr, &len) && extkit::CheckWithin(*pos, pos_lo, len, "pos") &&
         extkit::CheckWithin(*end_pos, 0, len, "end_pos");
}

inline PyObject* Ucs4Result(Py_UCS4 c) {
  if (c == kUcs4Error) return nullptr;
  return PyUnicode_FromOrdinal(static_cast<int>(c));
}

// The bodies of the forms whose arguments are checked against each other.

inline PyObject* GetUtf8PtrForm(PyObject* u) {
  const char* p = textkit::GetUtf8Ptr(u);
  if (!p) return nullptr;
  return PyBytes_FromString(p);
}

// pos may be -1 (before the first byte) and lie beyond end_pos up to the data's length.
inline PyObject* AdjustUtf8PosForm(PyObject* utf8_ptr, PyObject* pos_arg, Py_ssize_t diff,
                                   PyObject* end_arg) {
  const char* ptr;
  Py_ssize_t pos, end_pos;
  if (!ToWindow(utf8_ptr, pos_arg, end_arg, -1, &ptr, &pos, &end_pos)) return nullptr;
  return PyLong_FromSsize_t(textkit::AdjustUtf8Pos(ptr, pos, diff, end_pos));
}

// The readers: Fn(utf8_ptr, pos, end_pos) with 0 <= pos, end_pos <= len; the
// failure value of R when the window does not fit.
template <class R, R (*Fn)(const char*, Py_ssize_t, Py_ssize_t), R kFailed>
inline R WindowReader(PyObject* utf8_ptr, PyObject* pos_arg, PyObject* end_arg) {
  const char* ptr;
  Py_ssize_t pos, end_pos;
  if (!ToWindow(utf8_ptr, pos_arg, end_arg, 0, &ptr, &pos, &end_pos)) return kFailed;
  return Fn(ptr, pos, end_pos);
}

template <Py_UCS4 (*Fn)(const char*, Py_ssize_t, Py_ssize_t)>
inline PyObject* CharReader(PyObject* utf8_ptr, PyObject* pos_arg, PyObject* end_arg) {
  return Ucs4Result(WindowReader<Py_UCS4, Fn, kUcs4Error>(utf8_ptr, pos_arg, end_arg));
}

// A code point: an int, or a str of one character.
struct Ucs4 {
  using CType = Py_UCS4;
  static bool FromPython(PyObject* o, const char*, Py_UCS4* out) { return ToUcs4(o, out); }
};

inline int IsIdentifierCharAtUtf8PosForm(PyObject* utf8_ptr, PyObject* pos_arg, PyObject* end_arg,
                                         int initial) {
  const char* ptr;
  Py_ssize_t pos, end_pos;
  if (!ToWindow(utf8_ptr, pos_arg, end_arg, 0, &ptr, &pos, &end_pos)) return -1;
  return textkit::IsIdentifierCharAtUtf8Pos(ptr, pos, end_pos, initial);
}

// A byte value within a C char.
struct SignedChar {
  using CType = signed char;
  static bool FromPython(PyObject* o, const char*, signed char* out) { return ToSignedChar(o, out); }
};

// `length` must lie within the data; `start` is the function's own to refuse.
inline Py_ssize_t PtrFindByteForm(PyObject* ptr_arg, Py_ssize_t length, signed char c,
                                  Py_ssize_t start) {
  const char* ptr;
  Py_ssize_t len;
  if (!extkit::ToBytePtr(ptr_arg, &ptr, &len) || !extkit::CheckWithin(length, 0, len, "length")) {
    return -2;
  }
  return textkit::PtrFindByte(ptr, length, c, start);
}

inline PyObject* AdjustPosArgForm(Py_ssize_t pos, Py_ssize_t length) {
  return PyLong_FromSsize_t(textkit::AdjustPosArg(pos, length));
}

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Function;
using extkit::Opt;
using extkit::Truth;

template <auto Body, extkit::FixedName Name, class Result>
using Window = Function<Body, Name, Result, Arg<"utf8_ptr">, Arg<"pos">, Arg<"end_pos">>;

}  // namespace inline_py

// In the order of the module's namespace table.  The functions are bound without a
// module object as self, so their text signatures carry no $module.
inline PyMethodDef gInlineFunctionDefs[] = {
    inline_py::Function<textkit::OrdAt, "OrdAt", extkit::AsPosition<>, inline_py::Arg<"s">,
                        inline_py::Arg<"i">>::Def(
        "OrdAt(s, i)\n--\n\n"
        "The byte value (bytes) or code point (str) at index i; i below 0\n"
        "counts from the end."),
    inline_py::Function<textkit::Utf8Concat2, "Utf8Concat2", inline_py::AsObject<>,
                        inline_py::Arg<"s0">, inline_py::Arg<"s1">>::Def(
        "Utf8Concat2(s0, s1)\n--\n\n"
        "The UTF-8 forms of the arguments that are not None, joined."),
    inline_py::Function<textkit::Utf8Concat3, "Utf8Concat3", inline_py::AsObject<>,
                        inline_py::Arg<"s0">, inline_py::Arg<"s1">, inline_py::Arg<"s2">>::Def(
        "Utf8Concat3(s0, s1, s2)\n--\n\n"
        "The UTF-8 forms of the arguments that are not None, joined."),
    inline_py::Function<textkit::Utf8Concat4, "Utf8Concat4", inline_py::AsObject<>,
                        inline_py::Arg<"s0">, inline_py::Arg<"s1">, inline_py::Arg<"s2">,
                        inline_py::Arg<"s3">>::Def(
        "Utf8Concat4(s0, s1, s2, s3)\n--\n\n"
        "The UTF-8 forms of the arguments that are not None, joined."),
    inline_py::Function<inline_py::GetUtf8PtrForm, "GetUtf8Ptr", inline_py::AsObject<>,
                        inline_py::Arg<"u">>::Def(
        "GetUtf8Ptr(u)\n--\n\n"
        "The UTF-8 bytes of a str or bytes value up to the first NUL byte."),
    inline_py::Function<inline_py::AdjustUtf8PosForm, "AdjustUtf8Pos", inline_py::AsObject<>,
                        inline_py::Arg<"utf8_ptr">, inline_py::Arg<"pos">, inline_py::Arg<"diff">,
                        inline_py::Arg<"end_pos">>::Def(
        "AdjustUtf8Pos(utf8_ptr, pos, diff, end_pos)\n--\n\n"
        "The lead byte diff characters after (before) the character at pos."),
    inline_py::Window<inline_py::CharReader<textkit::Ucs4CharAtUtf8Pos>, "Ucs4CharAtUtf8Pos",
                      inline_py::AsObject<>>::Def(
        "Ucs4CharAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
        "The character at pos; the NUL character at or after end_pos."),
    inline_py::Window<inline_py::WindowReader<int, textkit::IsSpaceAtUtf8Pos, -1>,
                      "IsSpaceAtUtf8Pos", inline_py::AsBool>::Def(
        "IsSpaceAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
        "Whether the character at pos is white space."),
    inline_py::Window<inline_py::WindowReader<int, textkit::IsDigitAtUtf8Pos, -1>,
                      "IsDigitAtUtf8Pos", inline_py::AsBool>::Def(
        "IsDigitAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
        "Whether the character at pos is a digit."),
    inline_py::Window<inline_py::WindowReader<int, textkit::IsAlnumAtUtf8Pos, -1>,
                      "IsAlnumAtUtf8Pos", inline_py::AsBool>::Def(
        "IsAlnumAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
        "Whether the character at pos is alphanumeric."),
    inline_py::Function<textkit::IsIdentifierChar, "IsIdentifierChar", inline_py::AsBool,
                        inline_py::Arg<"u", inline_py::Ucs4>,
                        inline_py::Arg<"initial", inline_py::Truth>>::Def(
        "IsIdentifierChar(u, initial)\n--\n\n"
        "Whether code point u may start (initial) or continue a name."),
    inline_py::Function<inline_py::IsIdentifierCharAtUtf8PosForm, "IsIdentifierCharAtUtf8Pos",
                        inline_py::AsBool, inline_py::Arg<"utf8_ptr">, inline_py::Arg<"pos">,
                        inline_py::Arg<"end_pos">,
                        inline_py::Arg<"initial", inline_py::Truth>>::Def(
        "IsIdentifierCharAtUtf8Pos(utf8_ptr, pos, end_pos, initial)"
        "\n--\n\n"
        "Whether the character at pos may start (initial) or continue a name."),
    inline_py::Function<inline_py::PtrFindByteForm, "PtrFindByte", extkit::AsInt<Py_ssize_t>,
                        inline_py::Arg<"ptr">, inline_py::Arg<"length">,
                        inline_py::Arg<"c", inline_py::SignedChar>, inline_py::Arg<"start">>::Def(
        "PtrFindByte(ptr, length, c, start)\n--\n\n"
        "Index of the first byte c in start..length, or -1."),
    inline_py::Function<textkit::BytesFindByte, "BytesFindByte", extkit::AsInt<Py_ssize_t>,
                        inline_py::Arg<"b", extkit::Exact<&PyBytes_Type, true>>,
                        inline_py::Arg<"c", inline_py::SignedChar>,
                        inline_py::Opt<"start", extkit::Size, 0>>::Def(
        "BytesFindByte(b, c, start=0)\n--\n\n"
        "Index of the first byte c of b at or after start, or -1."),
    inline_py::Function<inline_py::AdjustPosArgForm, "AdjustPosArg", inline_py::AsObject<>,
                        inline_py::Arg<"pos">, inline_py::Arg<"length">>::Def(
        "AdjustPosArg(pos, length)\n--\n\n"
        "pos normalised as a slice position into 0..length."),
    extkit::kEndMethods};

}  // namespace textkit
