// pysource.textkit: UTF-8 text conversions, measures and positions.  Declarations
// shared with the modules that import them, and the inline position and
// character-class family that every such module compiles in.
#pragma once

#include <cstring>

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"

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

using extkit::BoolResult;
using extkit::SsizeResult;

inline EXTKIT_FASTCALL(OrdAt) {
  static const char* const kNames[] = {"s", "i", nullptr};
  static const extkit::Params kParams{"OrdAt", kNames, 2};
  PyObject* a[2];
  Py_ssize_t i;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &i)) {
    return nullptr;
  }
  return SsizeResult(textkit::OrdAt(a[0], i), -1);
}

inline EXTKIT_FASTCALL(Utf8Concat2) {
  static const char* const kNames[] = {"s0", "s1", nullptr};
  static const extkit::Params kParams{"Utf8Concat2", kNames, 2};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return textkit::Utf8Concat2(a[0], a[1]);
}

inline EXTKIT_FASTCALL(Utf8Concat3) {
  static const char* const kNames[] = {"s0", "s1", "s2", nullptr};
  static const extkit::Params kParams{"Utf8Concat3", kNames, 3};
  PyObject* a[3];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return textkit::Utf8Concat3(a[0], a[1], a[2]);
}

inline EXTKIT_FASTCALL(Utf8Concat4) {
  static const char* const kNames[] = {"s0", "s1", "s2", "s3", nullptr};
  static const extkit::Params kParams{"Utf8Concat4", kNames, 4};
  PyObject* a[4];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return textkit::Utf8Concat4(a[0], a[1], a[2], a[3]);
}

// The bytes from the pointer up to, not including, the first NUL.
inline EXTKIT_FASTCALL(GetUtf8Ptr) {
  static const char* const kNames[] = {"u", nullptr};
  static const extkit::Params kParams{"GetUtf8Ptr", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  const char* p = textkit::GetUtf8Ptr(a[0]);
  if (!p) return nullptr;
  return PyBytes_FromString(p);
}

// pos may be -1 (before the first byte) and lie beyond end_pos up to the data's length.
inline EXTKIT_FASTCALL(AdjustUtf8Pos) {
  static const char* const kNames[] = {"utf8_ptr", "pos", "diff", "end_pos", nullptr};
  static const extkit::Params kParams{"AdjustUtf8Pos", kNames, 4};
  PyObject* a[4];
  const char* ptr;
  Py_ssize_t pos, diff, end_pos;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[2], &diff) ||
      !ToWindow(a[0], a[1], a[3], -1, &ptr, &pos, &end_pos)) {
    return nullptr;
  }
  return PyLong_FromSsize_t(textkit::AdjustUtf8Pos(ptr, pos, diff, end_pos));
}

// The readers: Fn(utf8_ptr, pos, end_pos) with 0 <= pos, end_pos <= len.
template <class R, R (*Fn)(const char*, Py_ssize_t, Py_ssize_t), PyObject* (*Result)(R)>
inline PyObject* WindowReader(const extkit::Params& params, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  const char* ptr;
  Py_ssize_t pos, end_pos;
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a) ||
      !ToWindow(a[0], a[1], a[2], 0, &ptr, &pos, &end_pos)) {
    return nullptr;
  }
  return Result(Fn(ptr, pos, end_pos));
}

inline constexpr const char* kWindowNames[] = {"utf8_ptr", "pos", "end_pos", nullptr};

inline EXTKIT_FASTCALL(Ucs4CharAtUtf8Pos) {
  static const extkit::Params kParams{"Ucs4CharAtUtf8Pos", kWindowNames, 3};
  (void)self;
  return WindowReader<Py_UCS4, textkit::Ucs4CharAtUtf8Pos, Ucs4Result>(kParams, args, nargs,
                                                                        kwnames);
}

inline EXTKIT_FASTCALL(IsSpaceAtUtf8Pos) {
  static const extkit::Params kParams{"IsSpaceAtUtf8Pos", kWindowNames, 3};
  (void)self;
  return WindowReader<int, textkit::IsSpaceAtUtf8Pos, BoolResult>(kParams, args, nargs, kwnames);
}

inline EXTKIT_FASTCALL(IsDigitAtUtf8Pos) {
  static const extkit::Params kParams{"IsDigitAtUtf8Pos", kWindowNames, 3};
  (void)self;
  return WindowReader<int, textkit::IsDigitAtUtf8Pos, BoolResult>(kParams, args, nargs, kwnames);
}

inline EXTKIT_FASTCALL(IsAlnumAtUtf8Pos) {
  static const extkit::Params kParams{"IsAlnumAtUtf8Pos", kWindowNames, 3};
  (void)self;
  return WindowReader<int, textkit::IsAlnumAtUtf8Pos, BoolResult>(kParams, args, nargs, kwnames);
}

inline EXTKIT_FASTCALL(IsIdentifierChar) {
  static const char* const kNames[] = {"u", "initial", nullptr};
  static const extkit::Params kParams{"IsIdentifierChar", kNames, 2};
  PyObject* a[2];
  Py_UCS4 u;
  int initial;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToUcs4(a[0], &u) ||
      !ToFlag(a[1], &initial)) {
    return nullptr;
  }
  return BoolResult(textkit::IsIdentifierChar(u, initial));
}

inline EXTKIT_FASTCALL(IsIdentifierCharAtUtf8Pos) {
  static const char* const kNames[] = {"utf8_ptr", "pos", "end_pos", "initial", nullptr};
  static const extkit::Params kParams{"IsIdentifierCharAtUtf8Pos", kNames, 4};
  PyObject* a[4];
  const char* ptr;
  Py_ssize_t pos, end_pos;
  int initial;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !ToFlag(a[3], &initial) || !ToWindow(a[0], a[1], a[2], 0, &ptr, &pos, &end_pos)) {
    return nullptr;
  }
  return BoolResult(textkit::IsIdentifierCharAtUtf8Pos(ptr, pos, end_pos, initial));
}

// `length` must lie within the data; `start` is the function's own to refuse.
inline EXTKIT_FASTCALL(PtrFindByte) {
  static const char* const kNames[] = {"ptr", "length", "c", "start", nullptr};
  static const extkit::Params kParams{"PtrFindByte", kNames, 4};
  PyObject* a[4];
  const char* ptr;
  Py_ssize_t len, length, start;
  signed char c;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &length) ||
      !ToSignedChar(a[2], &c) || !extkit::ToSsize(a[3], &start) ||
      !extkit::ToBytePtr(a[0], &ptr, &len) || !extkit::CheckWithin(length, 0, len, "length")) {
    return nullptr;
  }
  return SsizeResult(textkit::PtrFindByte(ptr, length, c, start), -2);
}

inline EXTKIT_FASTCALL(BytesFindByte) {
  static const char* const kNames[] = {"b", "c", "start", nullptr};
  static const extkit::Params kParams{"BytesFindByte", kNames, 2};
  PyObject* a[3];
  signed char c;
  Py_ssize_t start;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyBytes_Type, "b", true) || !ToSignedChar(a[1], &c) ||
      !extkit::ToSsize(a[2], 0, &start)) {
    return nullptr;
  }
  return SsizeResult(textkit::BytesFindByte(a[0], c, start), -2);
}

inline EXTKIT_FASTCALL(AdjustPosArg) {
  static const char* const kNames[] = {"pos", "length", nullptr};
  static const extkit::Params kParams{"AdjustPosArg", kNames, 2};
  PyObject* a[2];
  Py_ssize_t pos, length;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &pos) ||
      !extkit::ToSsize(a[1], &length)) {
    return nullptr;
  }
  return PyLong_FromSsize_t(textkit::AdjustPosArg(pos, length));
}

}  // namespace inline_py

// In the order of the module's namespace table.  The functions are bound without a
// module object as self, so their text signatures carry no $module.
inline PyMethodDef gInlineFunctionDefs[] = {
    EXTKIT_METHOD_ENTRY("OrdAt", inline_py::OrdAt,
                        "OrdAt(s, i)\n--\n\n"
                        "The byte value (bytes) or code point (str) at index i; i below 0\n"
                        "counts from the end."),
    EXTKIT_METHOD_ENTRY("Utf8Concat2", inline_py::Utf8Concat2,
                        "Utf8Concat2(s0, s1)\n--\n\n"
                        "The UTF-8 forms of the arguments that are not None, joined."),
    EXTKIT_METHOD_ENTRY("Utf8Concat3", inline_py::Utf8Concat3,
                        "Utf8Concat3(s0, s1, s2)\n--\n\n"
                        "The UTF-8 forms of the arguments that are not None, joined."),
    EXTKIT_METHOD_ENTRY("Utf8Concat4", inline_py::Utf8Concat4,
                        "Utf8Concat4(s0, s1, s2, s3)\n--\n\n"
                        "The UTF-8 forms of the arguments that are not None, joined."),
    EXTKIT_METHOD_ENTRY("GetUtf8Ptr", inline_py::GetUtf8Ptr,
                        "GetUtf8Ptr(u)\n--\n\n"
                        "The UTF-8 bytes of a str or bytes value up to the first NUL byte."),
    EXTKIT_METHOD_ENTRY("AdjustUtf8Pos", inline_py::AdjustUtf8Pos,
                        "AdjustUtf8Pos(utf8_ptr, pos, diff, end_pos)\n--\n\n"
                        "The lead byte diff characters after (before) the character at pos."),
    EXTKIT_METHOD_ENTRY("Ucs4CharAtUtf8Pos", inline_py::Ucs4CharAtUtf8Pos,
                        "Ucs4CharAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
                        "The character at pos; the NUL character at or after end_pos."),
    EXTKIT_METHOD_ENTRY("IsSpaceAtUtf8Pos", inline_py::IsSpaceAtUtf8Pos,
                        "IsSpaceAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
                        "Whether the character at pos is white space."),
    EXTKIT_METHOD_ENTRY("IsDigitAtUtf8Pos", inline_py::IsDigitAtUtf8Pos,
                        "IsDigitAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
                        "Whether the character at pos is a digit."),
    EXTKIT_METHOD_ENTRY("IsAlnumAtUtf8Pos", inline_py::IsAlnumAtUtf8Pos,
                        "IsAlnumAtUtf8Pos(utf8_ptr, pos, end_pos)\n--\n\n"
                        "Whether the character at pos is alphanumeric."),
    EXTKIT_METHOD_ENTRY("IsIdentifierChar", inline_py::IsIdentifierChar,
                        "IsIdentifierChar(u, initial)\n--\n\n"
                        "Whether code point u may start (initial) or continue a name."),
    EXTKIT_METHOD_ENTRY("IsIdentifierCharAtUtf8Pos", inline_py::IsIdentifierCharAtUtf8Pos,
                        "IsIdentifierCharAtUtf8Pos(utf8_ptr, pos, end_pos, initial)"
                        "\n--\n\n"
                        "Whether the character at pos may start (initial) or continue a name."),
    EXTKIT_METHOD_ENTRY("PtrFindByte", inline_py::PtrFindByte,
                        "PtrFindByte(ptr, length, c, start)\n--\n\n"
                        "Index of the first byte c in start..length, or -1."),
    EXTKIT_METHOD_ENTRY("BytesFindByte", inline_py::BytesFindByte,
                        "BytesFindByte(b, c, start=0)\n--\n\n"
                        "Index of the first byte c of b at or after start, or -1."),
    EXTKIT_METHOD_ENTRY("AdjustPosArg", inline_py::AdjustPosArg,
                        "AdjustPosArg(pos, length)\n--\n\n"
                        "pos normalised as a slice position into 0..length."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace textkit
