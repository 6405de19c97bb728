// pysource.textkit: UTF-8 text conversions and measures, decimal integer text, the
// out-of-line members of the position family and the text position record.
#include "pysource/textkit.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "extkit/module.h"
#include "pysource/octetbuf.h"

namespace textkit {
namespace {

using extkit::Ref;

// Set at load.
PyObject* gIntern = nullptr;  // sys.intern, owned for the module's life
// Whether gIntern is the interpreter's own sys.intern, whose work on a str is the
// in-place interning, done then without the call.
bool gInternIsBuiltin = false;
// The default `end` of the integer readers. It holds PY_SSIZE_T_MAX until Body stores the
// interpreter's sys.maxsize.
Py_ssize_t gSysMaxsize = PY_SSIZE_T_MAX;
octetbuf::WritableOctetBufClass gWriter;
octetbuf::EncodedOctetBufReaderClass gReader;


// ---------------------------------------------------------------------------
// Byte and code point scans.

// Lead bytes among n bytes.  A continuation byte 0x80..0xBF is, as a signed char,
// below -0x40, so each byte costs one compare: 16 at a time into byte-wide counters,
// which are summed every 255 rounds, before they can overflow.
Py_ssize_t CountLeadBytes(const unsigned char* p, Py_ssize_t n) {
  // The lanes are signed so that the compare below is a signed one; the counters are unsigned, so
  // each can hold up to 255.
  typedef signed char Lanes __attribute__((vector_size(16)));
  typedef unsigned char Counters __attribute__((vector_size(16)));
  Py_ssize_t count = 0, i = 0;
  while (n - i >= 16) {
    Counters counters = {};
    // Each round adds at most 1 to a counter, so 255 rounds cannot overflow its 8 bits. For n =
    // 5000 the first batch takes 255 rounds (4080 bytes), the second 57 (912 bytes), and the last
    // 8 bytes go to the scalar loop.
    const Py_ssize_t rounds = std::min<Py_ssize_t>((n - i) / 16, 255);
    for (Py_ssize_t r = 0; r < rounds; ++r, i += 16) {
      Lanes bytes;
      // Copied rather than read through a vector pointer, since p + i may have any alignment.
      memcpy(&bytes, p + i, sizeof bytes);
      // All ones is 255, which is -1 modulo 256, so subtracting it adds 1. As signed chars, 0xBF
      // is -65 and fails the compare, while 0xC3 (-61) and 'A' (65) pass.
      counters -= reinterpret_cast<Counters>(bytes >= -0x40);  // a true lane is all ones
    }
    // The sums move into the wide count here, before the next batch starts from zeroed counters.
    for (int k = 0; k < 16; ++k) count += counters[k];
  }
  for (; i < n; ++i) count += static_cast<signed char>(p[i]) >= -0x40;
  return count;
}

// One byte per code point plus one for each threshold it reaches: U+0041 gives 1, U+00E9 gives 2,
// U+20AC gives 3 and U+1F600 gives 4. A lone surrogate would count as 3 although it cannot be
// encoded, so callers first make sure that the whole str has a UTF-8 form.
template <class Char>
Py_ssize_t Utf8SizeOfChars(const Char* p, Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t size = 0;
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_UCS4 c = p[i];
    size += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
  }
  return size;
}

// The UTF-8 size of the code points start..end of a str that has a UTF-8 form, from
// the code points themselves: nothing is encoded.
Py_ssize_t Utf8SizeOfRange(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  // An empty or reversed range measures 0. Other positions index the str's storage directly, so
  // they must already lie within its length.
  if (end <= start) return 0;
  const void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return Utf8SizeOfChars(static_cast<const Py_UCS1*>(data), start, end);
    case PyUnicode_2BYTE_KIND:
      return Utf8SizeOfChars(static_cast<const Py_UCS2*>(data), start, end);
    default:
      return Utf8SizeOfChars(static_cast<const Py_UCS4*>(data), start, end);
  }
}

// A strict decode that succeeds gives the same str as a replacing one, so one
// replacing pass stands for "strictly, and again with replacement when that fails".
PyObject* DecodeUtf8(const char* p, Py_ssize_t n) {
  // Malformed input gives U+FFFD and not an exception. That includes a sequence cut by a slice: of
  // the bytes C3 A9, the slice from 1 holds only A9 and decodes to one U+FFFD.
  return PyUnicode_DecodeUTF8(p, n, "replace");
}

// Both helpers return a strong reference, so the empty result is released by the caller like any
// other.
PyObject* EmptyStr() { return Py_GetConstant(Py_CONSTANT_EMPTY_STR); }
PyObject* EmptyBytes() { return Py_GetConstant(Py_CONSTANT_EMPTY_BYTES); }

// The first code point of the bytes p[0..n) as the replacing UTF-8 decoder reads it:
// the character of a complete, valid sequence at p[0], else U+FFFD.
Py_UCS4 DecodeFirstCodePoint(const unsigned char* p, Py_ssize_t n) {
  // p[0] is read before n is looked at, so n must be at least 1.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  int trail;
  Py_UCS4 cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out because they could only encode code points below 0x80, which have a
  // one-byte form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trail = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trail = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trail = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0xFFFD;  // a continuation byte, 0xC0, 0xC1 or 0xF5..0xFF
  }
  // The length test comes first so that p[1] is read only when the whole sequence is there. E2 82
  // with n = 2 needs two trailing bytes, so 2 <= 2 gives U+FFFD.
  if (n <= trail || p[1] < lo || p[1] > hi) return 0xFFFD;
  // Each trailing byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 and then to 0x20AC.
  for (int k = 1; k <= trail; ++k) {
    if (!IsContinuationByte(p[k])) return 0xFFFD;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return cp;
}

// The parser of decimal integer text over p[start..end); -1 with ValueError on a byte
// the syntax does not allow.  Values beyond 64 bits wrap around.
Py_ssize_t ParseDecimal(const char* p, Py_ssize_t start, Py_ssize_t end) {
  // An empty or reversed range is the integer 0, without an exception. A sign with nothing after
  // it also gives 0, since the digit loop does not run.
  if (start >= end) return 0;
  Py_ssize_t i = start;
  const bool negative = p[i] == '-';
  if (p[i] == '+' || p[i] == '-') ++i;
  // Accumulated unsigned, where overflow wraps by definition; in a signed type it would be
  // undefined behaviour.
  uint64_t value = 0;
  for (; i < end; ++i) {
    // The unsigned subtraction lets one compare reject bytes on both sides of the digits: ':'
    // gives 10, and '/' wraps around to a huge value.
    const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (digit > 9) {
      PyErr_SetString(PyExc_ValueError, "Invalid integer");
      return -1;
    }
    value = value * 10 + digit;
  }
  // Negating modulo 2^64 also covers the smallest value: the digits of -9223372036854775808 give
  // 2^63, and 0 - 2^63 is again 2^63, which converts to that minimum. The text "-1" returns -1
  // too, so a caller must tell failure by the exception being set and not by the value alone.
  return static_cast<Py_ssize_t>(negative ? 0 - value : value);
}

// The failures of the measures for a value that is not exactly str or bytes.
void RaiseNotMeasurable(PyObject* s) {
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
  } else {
    // A subclass of bytes is told that bytes was expected; every other value, an int as well as a
    // subclass of str, is told str.
    extkit::RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
  }
}

// TypeError for a subclass of str or bytes; false for any other value.
bool RaiseIfSubclass(PyObject* s) {
  // Callers have already dealt with exact str and bytes, so a value that passes either check here
  // is an instance of a subclass.
  if (PyUnicode_Check(s)) {
    extkit::RaiseExpected("str", s);
    return true;
  }
  if (PyBytes_Check(s)) {
    extkit::RaiseExpected("bytes", s);
    return true;
  }
  return false;
}

// `Record` is any argument record with optional `start` and `end` in positions 0 and 1. A field
// that was not given is not read, and its default is used instead. The results are raw positions,
// which the callers still have to fit to the length of the value.
template <class Record>
void SliceArgs(const Record* args, Py_ssize_t default_end, Py_ssize_t* start, Py_ssize_t* end) {
  *start = extkit::OptGiven(args, 0) ? args->start : 0;
  *end = extkit::OptGiven(args, 1) ? args->end : default_end;
}

// ---------------------------------------------------------------------------
// Conversions.

// AsUnicode and AsStr; `other` is what a value that is neither str nor bytes gives:
// null for the ValueError of AsUnicode, Py_None for AsStr.
template <class Record>
PyObject* StrOf(PyObject* s, const Record* args, bool none_for_other) {
  if (s == Py_None) return Py_NewRef(Py_None);
  Py_ssize_t start, end;
  SliceArgs(args, kMaxEnd, &start, &end);
  if (PyUnicode_CheckExact(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The whole text is answered with the same object and a new reference, without copying. The
    // test uses the raw positions, so the usual call with default bounds skips the adjustment.
    if (start == 0 && end >= n) return Py_NewRef(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    if (start >= end) return EmptyStr();
    return PyUnicode_Substring(s, start, end);
  }
  if (PyBytes_CheckExact(s)) {
    // For bytes the positions count bytes, while for a str they count characters, so the same
    // start and end can select different text in the two forms.
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    if (start >= end) return EmptyStr();
    return DecodeUtf8(PyBytes_AS_STRING(s) + start, end - start);
  }
  // A subclass raises TypeError even for AsStr, which answers None for unrelated types such as
  // int.
  if (RaiseIfSubclass(s)) return nullptr;
  if (none_for_other) return Py_NewRef(Py_None);
  PyErr_SetString(PyExc_ValueError, "Not a bytes or unicode instance");
  return nullptr;
}

// Does not fail on the type of an unrelated value: AsStr(5) gives None where AsUnicode(5) raises
// ValueError.
PyObject* AsStr(PyObject* s, const AsStrArgs* args) { return StrOf(s, args, true); }

PyObject* AsUnicode(PyObject* s, const AsUnicodeArgs* args) { return StrOf(s, args, false); }

PyObject* AsUtf8(PyObject* s, const AsUtf8Args* args) {
  if (s == Py_None) return Py_NewRef(Py_None);
  Py_ssize_t start, end;
  SliceArgs(args, kMaxEnd, &start, &end);
  if (PyBytes_CheckExact(s)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    // bytes are immutable, so the full range can share the object. No check is made that the
    // content is valid UTF-8.
    if (start == 0 && end >= n) return Py_NewRef(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    if (start == 0 && end == n) return Py_NewRef(s);  // as s[start:end] does
    if (start >= end) return EmptyBytes();
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(s) + start, end - start);
  }
  if (PyUnicode_CheckExact(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Only a real slice takes this branch; the full range goes on to the cached UTF-8 form below.
    if (start != 0 || end < n) {
      start = AdjustPosArg(start, n);
      end = AdjustPosArg(end, n);
      if (start >= end) return EmptyBytes();
      // In an ASCII str character positions are byte positions, so the slice is copied straight
      // from the storage without an interim str.
      if (PyUnicode_IS_ASCII(s)) {
        return PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(s)) + start,
                                         end - start);
      }
      // Encoding only the slice: a lone surrogate outside it does not fail.
      Ref part(PyUnicode_Substring(s, start, end));
      if (!part) return nullptr;
      return PyUnicode_AsUTF8String(part.get());
    }
    Py_ssize_t size;
    // The interpreter keeps this UTF-8 form inside the str, so a later request for it does not
    // encode again. A lone surrogate anywhere in the text makes it fail with an exception.
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (!utf8) return nullptr;
    return PyBytes_FromStringAndSize(utf8, size);
  }
  if (RaiseIfSubclass(s)) return nullptr;
  PyErr_Format(PyExc_ValueError, "Not bytes or unicode: %R", s);
  return nullptr;
}

// The length of the buffer is not known here, so the caller must pass a range that lies inside it;
// for Python callers PtrRangeBody checks that. With an empty or reversed range the pointer is not
// touched.
PyObject* AsStrFromPtr(const char* c_ptr, Py_ssize_t start, Py_ssize_t end) {
  if (start >= end) return EmptyStr();
  return DecodeUtf8(c_ptr + start, end - start);
}

// The bytes are copied, so the result does not depend on the buffer afterwards. The caller vouches
// for the range, as in AsStrFromPtr.
PyObject* AsUtf8FromPtr(const char* c_ptr, Py_ssize_t start, Py_ssize_t end) {
  if (start >= end) return EmptyBytes();
  return PyBytes_FromStringAndSize(c_ptr + start, end - start);
}

// ---------------------------------------------------------------------------
// Measures.

Py_ssize_t Utf8Len(PyObject* s, const Utf8LenArgs* args) {
  Py_ssize_t start, end;
  SliceArgs(args, kMaxEnd, &start, &end);
  if (PyBytes_CheckExact(s)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    return end > start ? end - start : 0;
  }
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t size;
    // The whole str is encoded even when a slice is measured, so a lone surrogate outside the
    // slice still fails. AsUtf8 differs, as it encodes only the slice. Utf8SizeOfRange below
    // relies on this check.
    if (!PyUnicode_AsUTF8AndSize(s, &size)) return -1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    if (start == 0 && end == n) return size;
    // Every character takes at least one byte, so equal sizes mean that each takes exactly one and
    // the slice has as many bytes as characters.
    if (size == n) return end > start ? end - start : 0;
    // For "aé€" n is 3 and size is 6; the range 1..3 measures 2 + 3 = 5 bytes.
    return Utf8SizeOfRange(s, start, end);
  }
  RaiseNotMeasurable(s);
  return -1;
}

// For bytes, a character is counted by its lead byte, so a slice that starts inside a sequence
// does not count that character: C3 A9 61 from position 1 gives 1. Nothing is decoded, so
// malformed input does not fail.
Py_ssize_t CharLen(PyObject* s, const CharLenArgs* args) {
  Py_ssize_t start, end;
  SliceArgs(args, kMaxEnd, &start, &end);
  if (PyBytes_CheckExact(s)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    if (start >= end) return 0;
    return CountLeadBytes(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s)) + start,
                          end - start);
  }
  if (PyUnicode_CheckExact(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    start = AdjustPosArg(start, n);
    end = AdjustPosArg(end, n);
    return end > start ? end - start : 0;
  }
  RaiseNotMeasurable(s);
  return -1;
}

// A length of zero or below gives 0 without reading ptr.
Py_ssize_t _CountCharsInUtf8Ptr(const unsigned char* ptr, Py_ssize_t length) {
  return length > 0 ? CountLeadBytes(ptr, length) : 0;
}

// Counts the lead bytes before the offset, so an offset inside a character counts that character
// as begun. In "aéb", encoded as 61 C3 A9 62, offset 1 gives 1, offsets 2 and 3 both give 2, and
// offset 4 gives 3.
Py_ssize_t CharOffsetForUtf8Offset(PyObject* s, Py_ssize_t offset) {
  const char* data;
  Py_ssize_t n;
  if (PyBytes_CheckExact(s)) {
    data = PyBytes_AS_STRING(s);
    n = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    // A pure-ASCII str is its own UTF-8 form: one character per byte.
    if (PyUnicode_IS_ASCII(s)) return AdjustPosArg(offset, PyUnicode_GET_LENGTH(s));
    // The pointer belongs to the str and stays valid as long as s does; there is nothing to free.
    data = PyUnicode_AsUTF8AndSize(s, &n);
    if (!data) return -1;
  } else {
    // A subclass of str or bytes has got its TypeError from the helper; only an unrelated value
    // gets the ValueError.
    if (!RaiseIfSubclass(s)) {
      PyErr_SetString(PyExc_ValueError, "s must be a bytes or unicode instance");
    }
    return -1;
  }
  return CountLeadBytes(reinterpret_cast<const unsigned char*>(data), AdjustPosArg(offset, n));
}

// ---------------------------------------------------------------------------
// Concatenation.

// Each part's UTF-8 form is read once, in order (the first that has none raises), and
// copied once, into the result made at the sum of their sizes.
PyObject* Utf8Concat5(PyObject* s0, PyObject* s1, PyObject* s2, PyObject* s3, PyObject* s4) {
  // The pointers gathered below are borrowed from the arguments, so the caller must keep those
  // alive for the whole call. For ("a", None, "é", None, "b") the sizes are 1, 0, 2, 0, 1 and the
  // result is the four bytes 61 C3 A9 62.
  PyObject* const parts[5] = {s0, s1, s2, s3, s4};
  const char* data[5] = {};
  Py_ssize_t sizes[5] = {};
  Py_ssize_t total = 0;
  for (int i = 0; i < 5; ++i) {
    // None leaves its pointer null and its size 0, which the copying loop relies on to pass over
    // it.
    if (parts[i] == Py_None) continue;
    data[i] = GetUtf8PtrAndSize(parts[i], &sizes[i]);
    if (!data[i]) return nullptr;
    total += sizes[i];
  }
  // The contents start out uninitialized. The copies below fill exactly `total` bytes before the
  // object is returned.
  PyObject* result = PyBytes_FromStringAndSize(nullptr, total);
  if (!result) return nullptr;
  char* out = PyBytes_AS_STRING(result);
  for (int i = 0; i < 5; ++i) {
    // Skipping empty parts also keeps a null pointer, as None leaves it, away from memcpy.
    if (sizes[i] == 0) continue;
    memcpy(out, data[i], static_cast<size_t>(sizes[i]));
    out += sizes[i];
  }
  return result;
}

// ---------------------------------------------------------------------------
// Small functions.

PyObject* Intern(PyObject* s) {
  // gIntern is null until Body has fetched sys.intern, so a call before that raises instead of
  // calling through null.
  if (!gIntern) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not callable");
    return nullptr;
  }
  if (gInternIsBuiltin && PyUnicode_CheckExact(s)) {
    // Interning in place may release the reference it is given and put the canonical str in its
    // place. It therefore gets a reference of its own, and the caller's reference to s is
    // unaffected.
    PyObject* interned = Py_NewRef(s);
    PyUnicode_InternInPlace(&interned);
    return interned;
  }
  Ref result(PyObject_CallOneArg(gIntern, s));
  if (!result) return nullptr;
  // A replacement of sys.intern may return any object, while callers are promised an exact str.
  if (!PyUnicode_CheckExact(result.get())) {
    extkit::RaiseExpected("str", result.get());
    return nullptr;
  }
  return result.release();
}

// Stops at the first item that is neither str nor bytes, and an empty sequence gives 1. A str is
// itself a sequence of str, so "abc" gives 1; iterating bytes yields ints, so b"abc" gives 0.
// Exact lists and tuples are read in place, without an iterator.
int IsSequenceOfStrings(PyObject* o) {
  auto is_text = [](PyObject* item) { return PyUnicode_Check(item) || PyBytes_Check(item); };
  if (PyList_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      if (!is_text(PyList_GET_ITEM(o, i))) return 0;
    }
    return 1;
  }
  if (PyTuple_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
      if (!is_text(PyTuple_GET_ITEM(o, i))) return 0;
    }
    return 1;
  }
  // Other iterables are consumed up to the deciding item, so a generator does not start over
  // afterwards. A value that cannot be iterated fails here with -1.
  Ref it(PyObject_GetIter(o));
  if (!it) return -1;
  for (;;) {
    PyObject* raw;
    const int r = PyIter_NextItem(it.get(), &raw);
    // PyIter_NextItem answers 1 with an item, 0 at the end and -1 on an exception. Reaching the
    // end means that every item passed.
    if (r <= 0) return r < 0 ? -1 : 1;
    Ref item(raw);
    if (!is_text(item.get())) return 0;
  }
}

// 255 is the answer on failure but also a legal byte, so a caller that gets it must check for a
// set exception. Subclasses of bytes are accepted here, unlike in most functions above.
unsigned char GetOneByte(PyObject* s, Py_ssize_t i) {
  if (s == Py_None) {
    extkit::RaiseNotSubscriptable(s);
    return 255;
  }
  if (!PyBytes_Check(s)) {
    extkit::RaiseExpected("bytes", s);
    return 255;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(s);
  // For b"abc", -1 becomes 2 and reads 'c', while -4 becomes -1 and raises IndexError.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return 255;
  }
  return static_cast<unsigned char>(PyBytes_AS_STRING(s)[i]);
}

// Tests only for the continuation range, so bytes that cannot start a valid sequence, such as
// 0xFF, also count as lead bytes.
int IsUtf8LeadByte(unsigned char b) { return !IsContinuationByte(b); }

Py_UCS4 _NonInlineUcs4CharAtUtf8Pos(const char* utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  const Py_ssize_t next = AdjustUtf8Pos(utf8_ptr, pos, 1, end_pos);
  // A next position beyond end_pos means that no whole character lies before the end, and the
  // answer is 0. A real NUL character in the text gives the same value.
  if (next > end_pos) return 0;
  // The length passed is that of this one step, so the decoder does not look at the bytes of the
  // following character.
  return DecodeFirstCodePoint(reinterpret_cast<const unsigned char*>(utf8_ptr) + pos, next - pos);
}

Py_ssize_t IntegerForBytes(PyObject* b, const IntegerForBytesArgs* args) {
  if (!PyBytes_CheckExact(b)) {
    extkit::RaiseExpected("bytes", b);
    return -1;
  }
  Py_ssize_t start, end;
  SliceArgs(args, gSysMaxsize, &start, &end);
  const Py_ssize_t n = PyBytes_GET_SIZE(b);
  // The positions are fitted to the length first, because ParseDecimal reads every byte of its
  // range unchecked. For b"x42" with start 1 it reads "42" and returns 42.
  return ParseDecimal(PyBytes_AS_STRING(b), AdjustPosArg(start, n), AdjustPosArg(end, n));
}

PyObject* BytesForInteger(Py_ssize_t i) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion always
  // has room. to_chars writes no terminating NUL, hence the length taken from r.ptr below.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, i);
  return PyBytes_FromStringAndSize(text, r.ptr - text);
}

// ---------------------------------------------------------------------------
// _CTextPosInfo.

PyTypeObject gTextPosInfoType = extkit::StaticType(
    "pysource.textkit._CTextPosInfo", sizeof(_CTextPosInfo),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

// Declared ahead because NewTextPosInfo stores its address, while its definition needs the
// implementations that follow.
extern const _CTextPosInfo_vtab kTextPosInfoVtab;

// Both the C constructor and tp_new create records here, so each has its method table set before
// anything can use it. Allocating through `type` gives an instance of a Python subclass the size
// that subclass needs.
_CTextPosInfo* NewTextPosInfo(PyTypeObject* type) {
  auto* self = reinterpret_cast<_CTextPosInfo*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kTextPosInfoVtab;
  self->lineno = self->char_col = self->utf8_col = 0;
  return self;
}

// Returns a new reference or null. A null `args` is allowed and leaves every field 0, which
// CopyImpl uses.
_CTextPosInfo* TextPosInfo(const TextPosInfoArgs* args) {
  _CTextPosInfo* self = NewTextPosInfo(&gTextPosInfoType);
  if (!self) return nullptr;
  if (extkit::OptGiven(args, 0)) self->lineno = args->lineno;
  if (extkit::OptGiven(args, 1)) self->char_col = args->char_col;
  if (extkit::OptGiven(args, 2)) self->utf8_col = args->utf8_col;
  return self;
}

template <class Char>
void AdvanceOver(_CTextPosInfo* self, const Char* p, Py_ssize_t n) {
  Py_ssize_t lineno = self->lineno, char_col = self->char_col, utf8_col = self->utf8_col;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = p[i];
    // A carriage return ends the line unless the line feed that ends it follows.
    if (c == '\n' || (c == '\r' && !(i + 1 < n && p[i + 1] == '\n'))) {
      ++lineno;
      char_col = utf8_col = 0;
      continue;
    }
    ++char_col;
    utf8_col += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
  }
  self->lineno = lineno;
  self->char_col = char_col;
  self->utf8_col = utf8_col;
}

// The argument is checked before anything is changed, so a failed call leaves the position as it
// was. The result counts code points, including line ends, and neither bytes nor lines.
Py_ssize_t AdvanceImpl(_CTextPosInfo* self, PyObject* text) {
  if (text == Py_None) {
    PyErr_SetString(PyExc_ValueError, "Advance(): text must be a str, not None");
    return -1;
  }
  if (!PyUnicode_Check(text)) {
    extkit::RaiseExpected("str", text);
    return -1;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      AdvanceOver(self, static_cast<const Py_UCS1*>(data), n);
      break;
    case PyUnicode_2BYTE_KIND:
      AdvanceOver(self, static_cast<const Py_UCS2*>(data), n);
      break;
    default:
      AdvanceOver(self, static_cast<const Py_UCS4*>(data), n);
      break;
  }
  return n;
}

PyObject* CopyImpl(_CTextPosInfo* self) {
  // The copy is made as the base record class, so copying an instance of a Python subclass gives a
  // plain record without the subclass's type or attributes.
  _CTextPosInfo* copy = TextPosInfo(nullptr);
  if (!copy) return nullptr;
  copy->lineno = self->lineno;
  copy->char_col = self->char_col;
  copy->utf8_col = self->utf8_col;
  return reinterpret_cast<PyObject*>(copy);
}

// A Python subclass may override both; the Python forms call the implementations
// directly, skipping the override look-up.  An override's answer is read as the result
// kind says: a count of code points; a record of this class.
using AdvanceDecl = extkit::Overridable<AdvanceImpl, "Advance", extkit::AsCount<>,
                                        extkit::Arg<"text", extkit::Exact<&PyUnicode_Type, true>>>;
using CopyDecl = extkit::Overridable<CopyImpl, "Copy", extkit::AsObject<PyObject, &gTextPosInfoType>>;

// Initialized by position, so the order must stay that of the members of _CTextPosInfo_vtab.
const _CTextPosInfo_vtab kTextPosInfoVtab = {AdvanceDecl::Entry, CopyDecl::Entry};

// The arguments are only checked and not stored, so a record made by calling the class starts at
// 0, 0, 0. Starting values are taken by the module function TextPosInfo.
PyObject* TextPosInfo_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNewArgs(type, extkit::ShortTypeName(type), args, kwds)) return nullptr;
  return reinterpret_cast<PyObject*>(NewTextPosInfo(type));
}

// The record owns no object references, so only its memory is released, through the tp_free of the
// actual type, which may be a subclass.
void TextPosInfo_tp_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* TextPosInfo_tp_repr(PyObject* obj) {
  auto* self = reinterpret_cast<_CTextPosInfo*>(obj);
  return PyUnicode_FromFormat("TextPosInfo(lineno=%zd, char_col=%zd, utf8_col=%zd)",
                              self->lineno, self->char_col, self->utf8_col);
}

// Read-only for Python code; C code such as AdvanceOver writes the struct fields directly.
PyMemberDef gTextPosInfoMembers[] = {
    {"lineno", Py_T_PYSSIZET, offsetof(_CTextPosInfo, lineno), Py_READONLY, nullptr},
    {"char_col", Py_T_PYSSIZET, offsetof(_CTextPosInfo, char_col), Py_READONLY, nullptr},
    {"utf8_col", Py_T_PYSSIZET, offsetof(_CTextPosInfo, utf8_col), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The first line of each text, up to "--", is the form from which the interpreter takes a method's
// signature; the rest becomes the visible doc string.
PyMethodDef gTextPosInfoMethods[] = {
    AdvanceDecl::Def("Advance($self, /, text)\n--\n\n"
                     "Moves the position over text; returns its number of code points."),
    CopyDecl::NoArgsDef("Copy($self, /)\n--\n\nA new record holding the same position."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Python forms.

PyObject* GetOneByteForPythonCode(PyObject* s, Py_ssize_t i) {
  // The length is asked for only when the index is negative, so an object without a length still
  // works with an index from 0 up.
  if (i < 0) {
    const Py_ssize_t n = PyObject_Length(s);
    if (n < 0) return nullptr;
    i += n;
  }
  if (PyBytes_CheckExact(s)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    const Py_ssize_t start = AdjustPosArg(i, n);
    const Py_ssize_t stop = i == PY_SSIZE_T_MAX ? n : AdjustPosArg(i + 1, n);
    // An index past the end gives empty bytes, as a slice does, where the C function GetOneByte
    // raises IndexError. For n = 3 and i = 3 both ends clamp to 3.
    if (start >= stop) return EmptyBytes();
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(s) + start, 1);
  }
  // Other types are asked for s[i:i+1] through their own subscript slot, so a str gives a
  // one-character str. A type without that slot cannot take a slice.
  PyMappingMethods* mapping = Py_TYPE(s)->tp_as_mapping;
  if (!mapping || !mapping->mp_subscript) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(s)->tp_name);
    return nullptr;
  }
  Ref start(PyLong_FromSsize_t(i));
  // i + 1 would overflow a signed value at the maximum, so that one case is added as size_t,
  // giving 2^63.
  Ref stop(i == PY_SSIZE_T_MAX ? PyLong_FromSize_t(static_cast<size_t>(i) + 1)
                               : PyLong_FromSsize_t(i + 1));
  if (!start || !stop) return nullptr;
  Ref slice(PySlice_New(start.get(), stop.get(), nullptr));
  if (!slice) return nullptr;
  return mapping->mp_subscript(s, slice.get());
}


// Character positions clamped against the str, then turned into byte offsets of its
// UTF-8 form.
PyObject* IntegerForStrForm(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  if (!extkit::CheckExactArg(s, &PyUnicode_Type, "s", false)) return nullptr;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (!utf8) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  start = AdjustPosArg(start, n);
  end = AdjustPosArg(end, n);
  // When size equals n the text is ASCII and the character positions already are byte offsets. An
  // empty range needs no conversion either, as it parses to 0.
  if (size != n && start < end) {
    const Py_ssize_t byte_start = Utf8SizeOfRange(s, 0, start);
    // `end` is worked out while `start` still counts characters; swapping these steps would
    // measure the wrong range. For "é42" with range 1..3, byte_start is 2 and end becomes 2 + 2 =
    // 4, so "42" is parsed.
    end = byte_start + Utf8SizeOfRange(s, start, end);
    start = byte_start;
  }
  return extkit::AsPosition<>::ToPython(ParseDecimal(utf8, start, end));
}


// The bodies of forms that check more than their declarations say.

// A byte value in 0..255.
struct ByteValue {
  using CType = unsigned char;
  // `out` is written only on success, and the limit of 255 means that the narrowing cast loses
  // nothing.
  static bool FromPython(PyObject* o, const char*, unsigned char* out) {
    unsigned long long b;
    if (!extkit::ToUnsigned(o, 255, "unsigned char", &b)) return false;
    *out = static_cast<unsigned char>(b);
    return true;
  }
};

// The positions are converted before the data is read, and must lie inside it.
PyObject* IntegerForUtf8PtrForm(PyObject* ptr_arg, Py_ssize_t start, Py_ssize_t end) {
  const char* ptr;
  Py_ssize_t len;
  // The pointer comes first because the range checks need its length. A position outside the data
  // is an error here, whereas the readers of whole str or bytes objects clamp it.
  if (!extkit::ToBytePtr(ptr_arg, &ptr, &len) || !extkit::CheckWithin(start, 0, len, "start") ||
      !extkit::CheckWithin(end, 0, len, "end")) {
    return nullptr;
  }
  return extkit::AsPosition<>::ToPython(ParseDecimal(ptr, start, end));
}

// Every field is passed, a missing one as 0.
_CTextPosInfo* TextPosInfoForm(Py_ssize_t lineno, Py_ssize_t char_col, Py_ssize_t utf8_col) {
  TextPosInfoArgs record;
  // Marks all three optional fields as given, so TextPosInfo reads every one of them.
  record.n = 3;
  record.lineno = lineno;
  record.char_col = char_col;
  record.utf8_col = utf8_col;
  return TextPosInfo(&record);
}

// A measure or conversion of (s, start=0, end=<max>): the range passed whole, as a
// record.  A measure answers a length, -1 with an exception on failure.
template <class Record, auto Fn>
auto SliceBody(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  // Packs the range into the record that the exported C functions take, so Python and C callers
  // run the same code.
  Record record;
  record.n = 2;
  record.start = start;
  record.end = end;
  return Fn(s, &record);
}

// Picks the result converter from what `Fn` returns: an object for the conversions, a length for
// the measures. The call inside decltype is not evaluated.
template <class Record, auto Fn>
using SliceResult =
    std::conditional_t<std::is_same_v<decltype(SliceBody<Record, Fn>(nullptr, 0, 0)), PyObject*>,
                       extkit::AsObject<>, extkit::AsPosition<>>;

// Given to the declarations as a function and not as a value, because the method tables are built
// before Body reads sys.maxsize.
Py_ssize_t SysMaxsize() { return gSysMaxsize; }

// A conversion of (c_ptr, start, end) with both positions inside the bytes or
// bytearray: the pointer is taken after the integer conversions, which may run Python
// code.
template <PyObject* (*Fn)(const char*, Py_ssize_t, Py_ssize_t)>
PyObject* PtrRangeBody(PyObject* c_ptr, Py_ssize_t start, Py_ssize_t end) {
  const char* ptr;
  Py_ssize_t len;
  // `Fn` gets a bare pointer and cannot check its range, so both positions must be proved to lie
  // within len before the call.
  if (!extkit::ToBytePtr(c_ptr, &ptr, &len) || !extkit::CheckWithin(start, 0, len, "start") ||
      !extkit::CheckWithin(end, 0, len, "end")) {
    return nullptr;
  }
  return Fn(ptr, start, end);
}

// The integer reader over bytes: b is checked after the range is converted.
PyObject* IntegerForBytesForm(PyObject* b, Py_ssize_t start, Py_ssize_t end) {
  // Checked here before the record is built, so IntegerForBytes gets an exact bytes object.
  if (!extkit::CheckExactArg(b, &PyBytes_Type, "b", false)) return nullptr;
  IntegerForBytesArgs record;
  record.n = 2;
  record.start = start;
  record.end = end;
  return extkit::AsPosition<>::ToPython(IntegerForBytes(b, &record));
}

using extkit::Arg;
using extkit::Function;
using extkit::Opt;

template <extkit::FixedName Name, class Record, auto Fn>
using SliceFn = Function<SliceBody<Record, Fn>, Name, SliceResult<Record, Fn>, Arg<"s">,
                         Opt<"start", extkit::Size, 0>, Opt<"end", extkit::Size, kMaxEnd>>;
template <extkit::FixedName Name, auto Fn>
using PtrRangeFn = Function<PtrRangeBody<Fn>, Name, extkit::AsObject<>, Arg<"c_ptr">,
                            Arg<"start">, Arg<"end">>;
// For readers whose text parameter is named `s`. IntegerForBytes names its parameter `b` and is
// therefore declared in full in the table.
template <auto Body, extkit::FixedName Name>
using DecimalFn = Function<Body, Name, extkit::AsObject<>, Arg<"s">,
                           Opt<"start", extkit::Size, 0>, Opt<"end", extkit::Size, SysMaxsize>>;

// The namespace, group by group in the order of loading.
PyMethodDef gGetOneByteDef =
    Function<GetOneByteForPythonCode, "_GetOneByteForPythonCode", extkit::AsObject<>, Arg<"s">,
             Arg<"i">>::Def("_GetOneByteForPythonCode($module, /, s, i)\n--\n\n"
                            "The one-item slice of s at index i; i below 0 counts from the end.");

// The interpreter keeps pointers into these tables for as long as the functions live, so they must
// have static storage and end with the kEndMethods entry.
PyMethodDef gConversionDefs[] = {
    SliceFn<"AsUtf8", AsUtf8Args, AsUtf8>::Def(
                        "AsUtf8($module, /, s, start=0, end=9223372036854775807)\n--\n\n"
                        "bytes for s[start:end], or None for None."),
    SliceFn<"AsUnicode", AsUnicodeArgs, AsUnicode>::Def(
                        "AsUnicode($module, /, s, start=0, end=9223372036854775807)\n--\n\n"
                        "str for s[start:end], or None for None."),
    PtrRangeFn<"AsStrFromPtr", AsStrFromPtr>::Def(
                        "AsStrFromPtr($module, /, c_ptr, start, end)\n--\n\n"
                        "str decoded from the bytes start..end of c_ptr."),
    PtrRangeFn<"AsUtf8FromPtr", AsUtf8FromPtr>::Def(
                        "AsUtf8FromPtr($module, /, c_ptr, start, end)\n--\n\n"
                        "bytes copied from start..end of c_ptr."),
    SliceFn<"AsStr", AsStrArgs, AsStr>::Def(
                        "AsStr($module, /, s, start=0, end=9223372036854775807)\n--\n\n"
                        "str for s[start:end]; None for a value that is neither str nor bytes."),
    SliceFn<"Utf8Len", Utf8LenArgs, Utf8Len>::Def(
                        "Utf8Len($module, /, s, start=0, end=9223372036854775807)\n--\n\n"
                        "Length in UTF-8 bytes of s[start:end]."),
    SliceFn<"CharLen", CharLenArgs, CharLen>::Def(
                        "CharLen($module, /, s, start=0, end=9223372036854775807)\n--\n\n"
                        "Length in characters of s[start:end]."),
    Function<IsUtf8LeadByte, "IsUtf8LeadByte", extkit::AsBool, Arg<"b", ByteValue>>::Def(
                        "IsUtf8LeadByte($module, /, b)\n--\n\n"
                        "Whether byte b is not a continuation byte (0x80 to 0xBF)."),
    Function<CharOffsetForUtf8Offset, "CharOffsetForUtf8Offset", extkit::AsPosition<>, Arg<"s">,
             Arg<"offset">>::Def(
                        "CharOffsetForUtf8Offset($module, /, s, offset)\n--\n\n"
                        "Number of characters of s that begin before byte `offset` of its\n"
                        "UTF-8 form."),
    Function<BytesForInteger, "BytesForInteger", extkit::AsObject<>, Arg<"i">>::Def(
                        "BytesForInteger($module, /, i)\n--\n\n"
                        "The decimal text of i as ASCII bytes."),
    Function<IntegerForBytesForm, "IntegerForBytes", extkit::AsObject<>, Arg<"b">,
             Opt<"start", extkit::Size, 0>, Opt<"end", extkit::Size, SysMaxsize>>::Def(
                        "IntegerForBytes($module, /, b, start=0, end=sys.maxsize)\n--\n\n"
                        "The decimal integer in b[start:end]."),
    DecimalFn<IntegerForStrForm, "IntegerForStr">::Def(
                        "IntegerForStr($module, /, s, start=0, end=sys.maxsize)\n--\n\n"
                        "The decimal integer in s[start:end]."),
    Function<IntegerForUtf8PtrForm, "IntegerForUtf8Ptr", extkit::AsObject<>, Arg<"ptr">,
             Arg<"start">, Arg<"end">>::Def(
                        "IntegerForUtf8Ptr($module, /, ptr, start, end)\n--\n\n"
                        "The decimal integer in the bytes start..end of ptr."),
    extkit::kEndMethods};

// The Python name TextPosInfo is this function and not the class; it takes the starting values
// that the class's own constructor does not store.
PyMethodDef gTextPosInfoDefs[] = {
    Function<TextPosInfoForm, "TextPosInfo", extkit::AsObject<_CTextPosInfo>,
             Opt<"lineno", extkit::Size, 0>, Opt<"char_col", extkit::Size, 0>,
             Opt<"utf8_col", extkit::Size, 0>>::Def(
                        "TextPosInfo($module, /, lineno=0, char_col=0, utf8_col=0)\n--\n\n"
                        "A new text position record."),
    extkit::kEndMethods};

// Added last because Intern needs gIntern and gInternIsBuiltin, which Body sets just before.
PyMethodDef gLastDefs[] = {
    Function<Intern, "Intern", extkit::AsObject<>,
             Arg<"s", extkit::Exact<&PyUnicode_Type, true>>>::Def(
                        "Intern($module, /, s)\n--\n\n"
                        "The interned str."),
    Function<Utf8Concat5, "Utf8Concat5", extkit::AsObject<>, Arg<"s0">, Arg<"s1">, Arg<"s2">,
             Arg<"s3">, Arg<"s4">>::Def(
                        "Utf8Concat5($module, /, s0, s1, s2, s3, s4)\n--\n\n"
                        "The UTF-8 forms of the arguments that are not None, joined."),
    inline_py::Window<inline_py::CharReader<_NonInlineUcs4CharAtUtf8Pos>,
                      "_NonInlineUcs4CharAtUtf8Pos", extkit::AsObject<>>::Def(
                        "_NonInlineUcs4CharAtUtf8Pos($module, /, utf8_ptr, pos, end_pos)\n--\n\n"
                        "The character at pos, decoded; the NUL character at or after end_pos."),
    Function<IsSequenceOfStrings, "IsSequenceOfStrings", extkit::AsBool, Arg<"o">>::Def(
                        "IsSequenceOfStrings($module, /, o)\n--\n\n"
                        "Whether every item of o is a str or bytes value."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Loading.

int PublishExports(PyObject* m) {
  using extkit::Export;
  // Publishes the C functions under their names for use by other modules. The signatures are thus
  // shared with those importers, and a change here has to be made there too. The first failure
  // stops the chain with its exception set.
  if (Export(m, kUtf8Concat5, Utf8Concat5) < 0 || Export(m, kIntern, Intern) < 0 ||
      Export(m, kAsStr, AsStr) < 0 || Export(m, kAsUnicode, AsUnicode) < 0 ||
      Export(m, kAsUtf8, AsUtf8) < 0 || Export(m, kBytesForInteger, BytesForInteger) < 0 ||
      Export(m, kAsStrFromPtr, AsStrFromPtr) < 0 || Export(m, kAsUtf8FromPtr, AsUtf8FromPtr) < 0 ||
      Export(m, k_NonInlineUcs4CharAtUtf8Pos, _NonInlineUcs4CharAtUtf8Pos) < 0 ||
      Export(m, kCharOffsetForUtf8Offset, CharOffsetForUtf8Offset) < 0 ||
      Export(m, kCharLen, CharLen) < 0 || Export(m, kIntegerForBytes, IntegerForBytes) < 0 ||
      Export(m, kUtf8Len, Utf8Len) < 0 ||
      Export(m, k_CountCharsInUtf8Ptr, _CountCharsInUtf8Ptr) < 0 ||
      Export(m, kIsSequenceOfStrings, IsSequenceOfStrings) < 0 ||
      Export(m, kIsUtf8LeadByte, IsUtf8LeadByte) < 0 ||
      Export(m, kTextPosInfo, TextPosInfo) < 0 || Export(m, kGetOneByte, GetOneByte) < 0) {
    return -1;
  }
  return 0;
}

int PublishTextPosInfo(PyObject* m) {
  // The slots are filled before the type is published, since a type's slots and members must be in
  // place when the interpreter makes it ready.
  gTextPosInfoType.tp_new = TextPosInfo_tp_new;
  gTextPosInfoType.tp_dealloc = TextPosInfo_tp_dealloc;
  gTextPosInfoType.tp_repr = TextPosInfo_tp_repr;
  gTextPosInfoType.tp_members = gTextPosInfoMembers;
  gTextPosInfoType.tp_methods = gTextPosInfoMethods;
  gTextPosInfoType.tp_doc = "A position in text: line number and columns in characters and bytes.";
  return extkit::PublishType(m, &gTextPosInfoType, &kTextPosInfoVtab);
}

int AddModule(PyObject* m, const char* name) {
  Ref module(PyImport_ImportModule(name));
  if (!module) return -1;
  // The module takes a reference of its own, so the local one can be released on return.
  return PyModule_AddObjectRef(m, name, module.get());
}

// Fetches sys.<name>; a new reference.
PyObject* SysAttr(const char* name) {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  return PyObject_GetAttrString(sys.get(), name);
}

// Whether `fn` is the sys module's own built-in function `name`, not a replacement.
bool IsSysBuiltin(PyObject* fn, const char* name) {
  // A replacement written in Python is not a built-in function object and is turned away here,
  // before its C fields are read below.
  if (!PyCFunction_CheckExact(fn)) return false;
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) {
    // The failure is dropped because a false answer is harmless: Intern then calls gIntern in the
    // ordinary way.
    PyErr_Clear();
    return false;
  }
  const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  // A module's built-in functions carry that module as their self, so a function of the same name
  // from another module does not pass.
  return PyCFunction_GET_SELF(fn) == sys.get() && strcmp(def->ml_name, name) == 0;
}

int Body(PyObject* m) {
  // This module's own copy of the shared declarations points at its definitions.
  gShared.Utf8Concat5 = Utf8Concat5;
  gShared.AsStr = AsStr;
  gShared._NonInlineUcs4CharAtUtf8Pos = _NonInlineUcs4CharAtUtf8Pos;
  gShared.IsUtf8LeadByte = IsUtf8LeadByte;
  gShared.textposinfo.type = &gTextPosInfoType;
  gShared.textposinfo.methods = &kTextPosInfoVtab;

  if (PublishExports(m) < 0) return -1;
  if (PublishTextPosInfo(m) < 0) return -1;
  // Fills gWriter and gReader; loading fails if the classes cannot be had.
  if (octetbuf::ImportClasses(gWriter, gReader) < 0) return -1;

  if (extkit::BindInlineFunctions(m, gInlineFunctionDefs, kModuleName) < 0) return -1;
  if (AddModule(m, "traceback") < 0 || AddModule(m, "sys") < 0) return -1;
  {
    Ref name(PyModule_GetNameObject(m));
    if (!name) return -1;
    // Created by hand because the same function object is published under two names, with the
    // module's name as its __module__.
    Ref get_one_byte(PyCFunction_NewEx(&gGetOneByteDef, m, name.get()));
    if (!get_one_byte ||
        PyModule_AddObjectRef(m, "_GetOneByteForPythonCode", get_one_byte.get()) < 0 ||
        PyModule_AddObjectRef(m, "GetOneByte", get_one_byte.get()) < 0) {
      return -1;
    }
  }
  {
    Ref maxsize(SysAttr("maxsize"));
    if (!maxsize) return -1;
    gSysMaxsize = PyLong_AsSsize_t(maxsize.get());
    // -1 alone does not prove failure, so the exception is checked too. A maxsize that does not
    // fit Py_ssize_t fails the load here.
    if (gSysMaxsize == -1 && PyErr_Occurred()) return -1;
  }
  if (PyModule_AddFunctions(m, gConversionDefs) < 0) return -1;
  if (PyModule_AddFunctions(m, gTextPosInfoDefs) < 0) return -1;
  gIntern = SysAttr("intern");
  if (!gIntern) return -1;
  // Decided once at load, for the function fetched just above; a later replacement of sys.intern
  // changes neither variable.
  gInternIsBuiltin = IsSysBuiltin(gIntern, "intern");
  return PyModule_AddFunctions(m, gLastDefs);
}

}  // namespace
}  // namespace textkit

EXTKIT_MODULE(textkit, "pysource.textkit", textkit::Body)
