// pysource.symrec symbol kinds and info bytes: the kind codes and prefixes, the
// packers and unpackers of every entry kind, info-byte lists, the record classes of
// entries and the kind filter.
#include <cstring>
#include <initializer_list>

#include "pysource/symrec/forms.h"

namespace symrec {
// ---------------------------------------------------------------------------
// Info-bytes entries: kinds, the logical-index suffix and the packers and unpackers of
// every entry kind.  Positions are byte offsets of the entry's UTF-8.

// The entry bytes of a bytes argument; TypeError "expected bytes, X found" otherwise.
static bool EntryBytes(PyObject* o, const char** p, Py_ssize_t* n) {
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
    return false;
  }
  *p = PyBytes_AS_STRING(o);
  *n = PyBytes_GET_SIZE(o);
  return true;
}

// The bytes of an argument whose length is needed first: None fails as len(None).
static bool SizedBytes(PyObject* o, const char** p, Py_ssize_t* n) {
  if (o == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return false;
  }
  return EntryBytes(o, p, n);
}

// The kind of the entry at p (n bytes): byte 1 after a colon, else a plain equivalent.
static inline char KindOf(const char* p, Py_ssize_t n) {
  // A NUL after the colon is treated as plain too, so this never returns 0 and Kind can keep 0 as
  // its failure value. Bytes that are empty, hold one byte or do not start with a colon are plain:
  // b"x + 1" and b":" both give '!'.
  return n >= 2 && p[0] == ':' && p[1] != 0 ? p[1] : '!';
}

// The text of bytes [a, b) of p; the empty str when a is not before b.
static PyObject* Text(const char* p, Py_ssize_t a, Py_ssize_t b) {
  // The range may be inverted: callers compute positions such as "one past the space" without
  // checking that they still lie before the end, and rely on getting the empty str here. The
  // result is a new reference on both paths.
  if (a >= b) return Py_NewRef(gText.empty);
  return StrFromUtf8(p, a, b);
}

// The first (last) `t` in [start, end) outside brackets and string literals.
static Py_ssize_t FindIn(const char* p, Py_ssize_t start, Py_ssize_t end, const char* t,
                  bool last = false) {
  // The result is an offset from p, not from start. Callers read -1 as not found and -2 as a
  // failure with an exception set, so both values have to be tested before the result is used as a
  // position. An empty or inverted range is answered here without a search.
  if (start >= end) return -1;
  return NonNestedFindBytesPtr(p, end, t, static_cast<Py_ssize_t>(strlen(t)), start, last);
}

// a + b + ... with the interpreter's concatenation errors (None among them).
static PyObject* Concat(std::initializer_list<PyObject*> parts) {
  // Exact bytes throughout, as the parts mostly are: written into one new bytes object,
  // or, as the additions give, the one part that is not empty (the last when all are).
  Py_ssize_t size = 0;
  // Remembers the one part with content, so that joining a prefix to an empty payload hands back
  // an existing object instead of a copy.
  PyObject* only = nullptr;
  size_t nonempty = 0;
  bool all_bytes = parts.size() > 0;
  for (PyObject* part : parts) {
    // The exact type is required because a subclass may define its own addition. Such a part, or
    // None, sends the whole list to the PyNumber_Add loop below.
    if (!PyBytes_CheckExact(part)) {
      all_bytes = false;
      break;
    }
    if (PyBytes_GET_SIZE(part) > 0) {
      only = part;
      ++nonempty;
    }
    size += PyBytes_GET_SIZE(part);
  }
  // The result may be one of the arguments with a new reference, which is fine as bytes are
  // immutable. With b":x" and b"" it is the first object; with two empty parts it is the last. An
  // empty list leaves all_bytes false, so the last part is not looked up in that case.
  if (all_bytes && nonempty <= 1) return Py_NewRef(only ? only : *(parts.end() - 1));
  if (all_bytes) {
    PyObject* joined = PyBytes_FromStringAndSize(nullptr, size);
    if (!joined) return nullptr;
    char* out = PyBytes_AS_STRING(joined);
    for (PyObject* part : parts) {
      memcpy(out, PyBytes_AS_STRING(part), PyBytes_GET_SIZE(part));
      out += PyBytes_GET_SIZE(part);
    }
    return joined;
  }
  // Adds from left to right, starting from the first part itself, so the first pair that cannot be
  // added decides the exception. A text that came back as None from a conversion is reported here
  // as a TypeError.
  Ref acc;
  for (PyObject* part : parts) {
    if (!acc) {
      acc = Ref::borrow(part);
      continue;
    }
    acc = Ref(PyNumber_Add(acc.get(), part));
    if (!acc) return nullptr;
  }
  return acc.release();
}

// Takes ownership of both arguments, so calls that return new references can be written straight
// into the argument list. When either is null the other is released and null is returned, with the
// exception of the failed call left in place.
static PyObject* Tuple2(PyObject* a, PyObject* b) {
  Ref x(a), y(b);
  if (!x || !y) return nullptr;
  return PyTuple_Pack(2, x.get(), y.get());
}

// The answer of several unpackers for an entry of another kind: two references to the shared empty
// str in a new tuple.
static PyObject* EmptyPair() { return PyTuple_Pack(2, gText.empty, gText.empty); }
Seps gSep;

// Returns the kind code, or 0 with an exception set. The unpackers call it first, and its success
// also proves that the argument is a bytes object, which is why they go on with the unchecked
// PyBytes macros.
char Kind(Packed*, PyObject* ibytes, const KindArgs* opt) {
  const Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  // None fails in two ways, depending on start: with a nonzero start it is reported as not
  // subscriptable, and with start 0 it falls through to EntryBytes and gives "expected bytes,
  // NoneType found".
  if (ibytes == Py_None && start != 0) {
    RaiseNotSubscriptable(ibytes);
    return 0;
  }
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return 0;
  // start is fitted to the length before it moves the pointer, and the length handed to KindOf
  // shrinks by the same amount. When nothing is left, KindOf sees zero bytes and answers plain.
  const Py_ssize_t s = textkit::AdjustPosArg(start, n);
  return KindOf(p + s, n - s);
}

// The argument must be unsigned: three byte values above 0x7F count as digits besides '0' to '9',
// and with a signed char those comparisons would not match.
static inline bool IsSuffixDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9;
}

// Walks back over the trailing digits and then requires " :L" directly before them. For b"abc
// :L12" the length is 8, the walk stops at 6, bytes 3 to 5 match and the result is 3. The digits
// may be missing: b"abc :L" also gives 3. Without the marker the result is -1.
static Py_ssize_t SuffixStart(const char* p, Py_ssize_t n) {
  Py_ssize_t i = n;
  while (i > 0 && IsSuffixDigit(static_cast<unsigned char>(p[i - 1]))) --i;
  // Three bytes must remain before the digits, otherwise the marker test below would read in front
  // of the buffer.
  if (i < 3) return -1;
  return p[i - 3] == ' ' && p[i - 2] == ':' && p[i - 1] == 'L' ? i - 3 : -1;
}

// Answers -1 for an entry without a suffix and -2 with an exception set, so the two cases can be
// told apart without asking for the pending exception.
Py_ssize_t FindLogicalIndexSuffixStart(Packed*, PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return -2;
  return SuffixStart(p, n);
}

Py_ssize_t FindNonSuffixEnd(Packed*, PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return -2;
  // An entry without a suffix ends at its full length, so the result can be used directly as a
  // slice end: b"abc :L12" gives 3 and b"abc" gives 3 as well.
  const Py_ssize_t s = SuffixStart(p, n);
  return s == -1 ? n : s;
}

// The end of the entry before its suffix, for bytes already checked.
static Py_ssize_t PayloadEnd(const char* p, Py_ssize_t n) {
  // Unlike FindNonSuffixEnd this has no failure value. The unpackers use it to keep the suffix out
  // of the last field they return.
  const Py_ssize_t s = SuffixStart(p, n);
  return s == -1 ? n : s;
}

// IntegerForBytes over [start, end); -1 with an exception on failure.
static Py_ssize_t IntegerIn(PyObject* b, Py_ssize_t start, Py_ssize_t end) {
  // n counts the optional arguments that are filled in, here start and end. Callers must pair a
  // result of -1 with PyErr_Occurred, because -1 alone does not prove a failure.
  textkit::IntegerForBytesArgs args;
  args.n = 2;
  args.start = start;
  args.end = end;
  return gImp.IntegerForBytes(b, &args);
}

// A caller that already knows where the suffix starts can pass it and spare the search; a negative
// value, which is also the default, asks for the search. Failures give -2, and an entry without an
// index gives kNoLogicalIndex.
static Py_ssize_t GetLogicalIndex(Packed*, PyObject* ibytes, const GetLogicalIndexArgs* opt) {
  Py_ssize_t suffix_start = OptGiven(opt, 0) ? opt->suffix_start : -2;
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return -2;
  if (suffix_start < 0) suffix_start = SuffixStart(p, n);
  // Two more cases count as having no index besides a missing suffix: a suffix at position 0, with
  // no entry before it, and a marker without digits. For b"abc :L12" the start 3 is below 8 - 3 =
  // 5, so the digits from 6 to 8 are read as 12. For b"abc :L" the start 3 equals 6 - 3 and there
  // is nothing to read.
  if (suffix_start <= 0 || suffix_start >= n - 3) return kNoLogicalIndex;
  const Py_ssize_t v = IntegerIn(ibytes, suffix_start + 3, n);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

static PyObject* StripLogicalIndexSuffix(Packed*, PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return nullptr;
  const Py_ssize_t s = SuffixStart(p, n);
  // Without a suffix the argument itself comes back, so the result may be the same object as the
  // input. Otherwise the leading part is copied into new bytes.
  if (s == -1) return Py_NewRef(ibytes);
  return PyBytes_FromStringAndSize(p, s);
}

// An index that is already present is not replaced: the new one goes after it, and the readers
// look at the end of the entry. Strip first when an index has to be changed.
static PyObject* AppendLogicalIndexBytesSuffix(Packed*, PyObject* ibytes, PyObject* logical_i_bytes) {
  return Concat({ibytes, gSep.suffix, logical_i_bytes});
}

// Set, from-import and import entries.

static PyObject* PackSet(Packed*, Py_ssize_t logical_index) {
  // The index is written as decimal digits directly after the prefix, with no separator, and
  // UnpackSet reads everything from the prefix to the suffix as one integer.
  Ref digits(gImp.BytesForInteger(logical_index));
  if (!digits) return nullptr;
  return Concat({var::kSetPrefix, digits.get()});
}

static Py_ssize_t UnpackSet(Packed* self, PyObject* ibytes) {
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -2;
  // With the debug checks on, another kind raises an assertion error and gives -2; with them off
  // the answer is -1 and no exception. The same convention is followed by UnpackFromImport and by
  // ReadEntry.
  if (kind != var::kSetKind) return extkit::DebugCheck(false) ? -1 : -2;
  const Py_ssize_t end = PayloadEnd(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes));
  const Py_ssize_t v = IntegerIn(ibytes, var::kPrefixLen, end);
  // A parsed -1 is kept as a value, and -2 is returned just when the parser has left an exception.
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

static PyObject* PackFromImport(Packed*, PyObject* from_name, PyObject* import_name) {
  Ref from(AsUtf8(from_name));
  if (!from) return nullptr;
  Ref name(AsUtf8(import_name));
  if (!name) return nullptr;
  // Writes the module, one space and the imported name. The unpackers split at the first space, so
  // from_name must not contain one.
  return Concat({var::kFromImportPrefix, from.get(), gSep.space, name.get()});
}

static PyObject* UnpackFromImport(Packed* self, PyObject* ibytes) {
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return nullptr;
  if (kind != var::kFromImportKind) return extkit::DebugCheck(false) ? EmptyPair() : nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  const Py_ssize_t end = PayloadEnd(p, n);
  // The search covers the whole entry, suffix included. When the only space is the one that opens
  // the suffix, the name range is inverted and Text gives an empty name. When there is no space at
  // all, both members are None rather than empty.
  const void* space = memchr(p, ' ', n);
  if (!space) return PyTuple_Pack(2, Py_None, Py_None);
  const Py_ssize_t s = static_cast<const char*>(space) - p;
  return Tuple2(Text(p, var::kPrefixLen, s), Text(p, s + 1, end));
}

// Builds the dotted name for both import kinds. A plain import gives its payload as it is, a
// from-import joins module and name, and another kind gives None without an assertion, so it can
// be asked about an arbitrary entry.
PyObject* UnpackFullImportName(Packed*, PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return nullptr;
  const Py_ssize_t end = PayloadEnd(p, n);
  if (n >= 2 && p[0] == ':' && p[1] == var::kImportKind) return Text(p, var::kPrefixLen, end);
  if (!(n >= 2 && p[0] == ':' && p[1] == var::kFromImportKind)) return NewNone();
  const void* space = memchr(p, ' ', n);
  if (!space) return NewNone();
  const Py_ssize_t s = static_cast<const char*>(space) - p;
  std::string joined(p + var::kPrefixLen, s - var::kPrefixLen);
  // A relative module made of dots alone already ends in the separator. "os path" becomes
  // "os.path" and ".pkg mod" becomes ".pkg.mod", but ".. mod" becomes "..mod"; a further dot there
  // would name a higher package level.
  if (joined.find_first_not_of('.') != std::string::npos) joined += '.';
  // The name may be missing, as when the space found belongs to the suffix. The unsigned length
  // would wrap without this test.
  if (end > s + 1) joined.append(p + s + 1, end - s - 1);
  return Text(joined.data(), 0, static_cast<Py_ssize_t>(joined.size()));
}

// Expression, call, trailer and hint entries.

static PyObject* PackWithinExpr(Packed*, Py_ssize_t tok_i) {
  Ref digits(gImp.BytesForInteger(tok_i));
  if (!digits) return nullptr;
  return Concat({var::kWithinExprPrefix, digits.get()});
}

static Py_ssize_t UnpackWithinExpr(Packed* self, PyObject* packed) {
  const char kind = Kind(self, packed, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -2;
  if (kind == var::kWithinExprKind) {
    // Reads to the end of the bytes and does not take off a logical-index suffix, unlike
    // UnpackSet. The entry is expected to hold digits and nothing more after the prefix.
    const Py_ssize_t v = IntegerIn(packed, var::kPrefixLen, kMaxEnd);
    if (!(v == -1 && PyErr_Occurred())) return v;
    // Just a ValueError from the integer parser is replaced by the message below, which shows the
    // whole entry; another exception, such as MemoryError, passes through unchanged. A wrong kind
    // reaches the same message without a parse, with or without the debug checks.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -2;
    PyErr_Clear();
  }
  Ref text(PyUnicode_FromFormat("Invalid packed info: packed=%R", packed));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return -2;
}

static PyObject* PackExpression(Packed*, PyObject* expr) {
  Ref utf8(AsUtf8(expr));
  if (!utf8) return nullptr;
  // The prefix marks the text as an expression, which keeps it apart from the bare text written by
  // PackPlainEquiv.
  return Concat({var::kExpressionEquivPrefix, utf8.get()});
}

static PyObject* UnpackExpression(Packed*, PyObject* packed) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(packed, &p, &n)) return nullptr;
  // The kind is not checked and a suffix is not removed: whatever follows the prefix is the text.
  // Bytes no longer than the prefix give the empty str.
  return Text(p, var::kPrefixLen, n);
}

static PyObject* PackAugAssignment(Packed*, PyObject* op, PyObject* rhs) {
  // The prefix comes from ModuleConst on each call, and so does the kind code in
  // UnpackAugAssignment, unlike the var:: constants used for the other kinds. The operator must
  // not contain a space, because the reader splits at the first one.
  Ref prefix(ModuleConst(gNames.kAugAssignPrefix));
  if (!prefix) return nullptr;
  return textkit::Utf8Concat4(prefix.get(), op, gSep.space, rhs);
}

// Works on a part of a longer value: start picks the entry and end bounds it. Another kind gives a
// pair of empty strs even when the debug checks are on, so this unpacker can be used to probe an
// entry.
static PyObject* UnpackAugAssignment(Packed* self, PyObject* ibytes, const EntryRangeArgs* opt) {
  KindArgs kind_args;
  kind_args.n = 1;
  kind_args.start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  const char kind = Kind(self, ibytes, &kind_args);
  if (kind == 0 && PyErr_Occurred()) return nullptr;
  Ref aug_kind(ModuleConst(gNames.kAugAssignKind));
  if (!aug_kind) return nullptr;
  const long want = PyLong_AsLong(aug_kind.get());
  if (want == -1 && PyErr_Occurred()) return nullptr;
  // Both sides are compared as signed values, the form in which kind codes are handed to Python. A
  // plain char may be unsigned on some platforms, and a code above 127 would then fail to match.
  if (static_cast<signed char>(kind) != want) return EmptyPair();
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  // An end past the bytes, which includes the default, means the rest of the value without its
  // suffix. An end inside the bytes is taken as the caller gave it, and no suffix is looked for.
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  const Py_ssize_t payload = textkit::AdjustPosArg(kind_args.start, n) + var::kPrefixLen;
  // The test keeps a negative length from reaching memchr, which would take it as a huge unsigned
  // one. For the payload "+= x + 1" the first space splits off "+=" and leaves "x + 1" whole;
  // without a space the whole payload is the operator.
  const void* space = payload < end ? memchr(p + payload, ' ', end - payload) : nullptr;
  if (!space) return Tuple2(Text(p, payload, end), Py_NewRef(gText.empty));
  const Py_ssize_t s = static_cast<const char*>(space) - p;
  return Tuple2(Text(p, payload, s), Text(p, s + 1, end));
}

// No separator is written between the two parts, so args_text has to bring its own opening
// parenthesis: UnpackCalled finds the border by looking for it.
static PyObject* PackCalled(Packed*, PyObject* trailer, PyObject* args_text) {
  return textkit::Utf8Concat3(var::kCalledPrefix, trailer, args_text);
}

// The entry's bytes and payload end when its kind is `want`; false with *ok set when
// it is another kind (an assertion failure when the checks are on).
struct Entry {
  // Points into the bytes object given to ReadEntry and holds no reference, so it is valid as long
  // as the caller keeps that object alive.
  const char* p = nullptr;
  Py_ssize_t n = 0;
  // Where the payload stops: the start of the logical-index suffix, or n when there is none.
  Py_ssize_t end = 0;
};

// 1 when `ibytes` is an entry of kind `want`, 0 for another kind (checks off), -1 on
// failure.
static int ReadEntry(Packed* self, PyObject* ibytes, char want, Entry* e) {
  // Leaves *e untouched unless it returns 1, so callers must leave on 0 and -1 before they use it.
  // Turning the three-way result into "rc < 0 ? nullptr : fallback" is the pattern of the
  // unpackers below.
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -1;
  if (kind != want) return extkit::DebugCheck(false) ? 0 : -1;
  e->p = PyBytes_AS_STRING(ibytes);
  e->n = PyBytes_GET_SIZE(ibytes);
  e->end = PayloadEnd(e->p, e->n);
  return 1;
}

static PyObject* UnpackCalled(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kCalledKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : EmptyPair();
  // The last parenthesis outside brackets opens the final call. In ".a(b).c(d, e)" that is the one
  // before d, which gives ".a(b).c" and "(d, e)"; searching from the front would cut after ".a".
  const Py_ssize_t open = FindIn(e.p, var::kPrefixLen, e.end, "(", true);
  if (open == -2) return nullptr;
  if (open == -1 && !extkit::DebugCheck(false)) return nullptr;
  // Covers two cases: a call directly on the symbol, where the parenthesis is the first payload
  // byte, and a missing parenthesis (-1) with the checks off. In both the trailer is empty and the
  // whole payload goes into the second member.
  if (open <= var::kPrefixLen) {
    return Tuple2(Py_NewRef(gText.empty), Text(e.p, var::kPrefixLen, e.end));
  }
  return Tuple2(Text(e.p, var::kPrefixLen, open), Text(e.p, open, e.end));
}

static PyObject* PackDiscardCallResultStatement(Packed*, PyObject* stmt_text) {
  return textkit::Utf8Concat2(var::kDiscardCallResultStatementPrefix, stmt_text);
}

static PyObject* UnpackDiscardCallResultStatement(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kDiscardCallResultStatementKind, &e);
  // With the checks off another kind gives the empty str, which looks the same as an entry with an
  // empty statement.
  if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(gText.empty);
  return Text(e.p, var::kPrefixLen, e.end);
}

// Adds no prefix. A plain equivalent is stored as its bare text, and KindOf recognises it by the
// missing colon.
static PyObject* PackPlainEquiv(Packed*, PyObject* expr_text) { return AsUtf8(expr_text); }

static PyObject* UnpackPlainEquiv(Packed* self, PyObject* ibytes) {
  Entry e;
  // Accepts both spellings of this kind, since KindOf gives them the same code: bare text, whose
  // payload starts at 0, and text behind an explicit prefix, which is skipped below.
  const int rc = ReadEntry(self, ibytes, var::kPlainEquivKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(gText.empty);
  // Empty bytes are the empty text.
  const Py_ssize_t start = e.n > 0 && e.p[0] == ':' ? var::kPrefixLen : 0;
  return Text(e.p, start, e.end);
}

static PyObject* PackSetTrailers(Packed*, PyObject* trailers_text, PyObject* expr_text) {
  return textkit::Utf8Concat4(var::kSetTrailersPrefix, trailers_text, gSep.space, expr_text);
}

static PyObject* UnpackSetTrailers(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kSetTrailersKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : EmptyPair();
  // Splits at the last space outside brackets and strings, so spaces inside an index or an
  // argument list do not count: ".a[0] x.f(1, 2)" gives ".a[0]" and "x.f(1, 2)".
  const Py_ssize_t space = FindIn(e.p, var::kPrefixLen, e.end, " ", true);
  if (space == -2) return nullptr;
  // An entry without a separator is an assertion failure with the checks on. With them off its
  // whole payload is taken as the expression and the trailers are empty.
  if (space == -1) {
    if (!extkit::DebugCheck(false)) return nullptr;
    return Tuple2(Py_NewRef(gText.empty), Text(e.p, var::kPrefixLen, e.end));
  }
  return Tuple2(Text(e.p, var::kPrefixLen, space), Text(e.p, space + 1, e.end));
}

static PyObject* PackTypeHint(PyObject* hint) { return textkit::Utf8Concat2(var::kTypeHintPrefix, hint); }

static PyObject* UnpackTypeHint(PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  // A wrong kind is a ValueError whatever the debug setting, unlike the unpackers that go through
  // ReadEntry. Callers can depend on the exception.
  if (KindOf(p, n) != var::kTypeHintKind) {
    Ref text(PyUnicode_FromFormat("Not a type hint: ibytes=%R", ibytes));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  return Text(p, var::kPrefixLen, PayloadEnd(p, n));
}

// Type parameters and type aliases.

static CUnpackedDeclTypeParam* NewDeclTypeParam(PyObject* name, PyObject* prefix, PyObject* expr,
                                         PyObject* dflt) {
  // Creates the record without running its __init__, so the test for exact strs made there does
  // not apply. All four arguments must be non-null, with None for an absent part; they are
  // borrowed, and the record takes its own references.
  PyObject* o = gDeclTypeParamType.tp_alloc(&gDeclTypeParamType, 0);
  if (!o) return nullptr;
  auto* r = reinterpret_cast<CUnpackedDeclTypeParam*>(o);
  r->name = Py_NewRef(name);
  r->prefix = Py_NewRef(prefix);
  r->expr = Py_NewRef(expr);
  r->default_ = Py_NewRef(dflt);
  return r;
}

// Python equality with a C string: 1, 0, or -1 with an exception. It works on objects that are not
// strs, which simply compare unequal, so callers do not need a type check first.
static int TextEquals(PyObject* o, const char* text) {
  Ref t(PyUnicode_FromString(text));
  if (!t) return -1;
  return PyObject_RichCompareBool(o, t.get(), Py_EQ);
}

// Writes the prefix, a space when something follows it, the bound, and "=" with the default. For
// "*" with default "int" and no bound the payload is "* =int"; for bound "int" and default "str"
// it is "int=str". The name of the parameter is not part of the entry.
static PyObject* PackTypeParameter(Packed*, PyObject* prefix, PyObject* expr, PyObject* dflt) {
  if (gDebugChecks && prefix != Py_None) {
    int ok = TextEquals(prefix, "*");
    if (ok == 0) ok = TextEquals(prefix, "**");
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  // Tells whether anything follows the star. With neither bound nor default no space is written,
  // so the payload is just "*" or "**", a form UnpackTypeParameter accepts as ending right after
  // the prefix.
  const bool no_rest = expr == Py_None && dflt == Py_None;
  if (prefix == Py_None && no_rest) return Py_NewRef(var::kTypeParameterPrefix);
  Ref head(textkit::Utf8Concat4(var::kTypeParameterPrefix, prefix,
                                prefix != Py_None && !no_rest ? gSep.space : Py_None, expr));
  // Covers a failed concatenation as well as a missing default: release then hands on the null
  // with its exception.
  if (!head || dflt == Py_None) return head.release();
  return textkit::Utf8Concat3(head.get(), gSep.eq, dflt);
}

// Undoes PackTypeParameter. The name field of the record is None in each case, as the entry has no
// place for it, and a logical-index suffix is not looked for: the payload runs to the end of the
// bytes.
static CUnpackedDeclTypeParam* UnpackTypeParameter(Packed*, PyObject* packed) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(packed, &p, &n)) return nullptr;
  if (KindOf(p, n) != var::kTypeParameterKind) {
    Ref text(PyUnicode_FromFormat("Not a type parameter: packed=%R", packed));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  if (n == var::kPrefixLen) return NewDeclTypeParam(Py_None, Py_None, Py_None, Py_None);
  // A prefix is "*" or "**" followed by a space or the end: a bound or default
  // without a prefix may hold spaces of its own.
  const char* payload = p + var::kPrefixLen;
  // At least 1 here, because the entry without payload has already returned. This is what allows
  // payload[0] to be read in the second test below without a length check.
  const Py_ssize_t m = n - var::kPrefixLen;
  Py_ssize_t prefix_len = 0;
  if (m >= 2 && payload[0] == '*' && payload[1] == '*' && (m == 2 || payload[2] == ' ')) {
    prefix_len = 2;
  } else if (payload[0] == '*' && (m == 1 || payload[1] == ' ')) {
    prefix_len = 1;
  }
  Ref prefix(prefix_len ? Text(p, var::kPrefixLen, var::kPrefixLen + prefix_len)
                        : Py_NewRef(Py_None));
  if (!prefix) return nullptr;
  // The star is the whole payload, so there is neither bound nor default. Leaving here also means
  // a separating space is known to follow when the code below steps over it.
  if (prefix_len == m) return NewDeclTypeParam(Py_None, prefix.get(), Py_None, Py_None);
  // Steps over the star and its space. For "* =int" the bound would start at the "=", which is how
  // the code below knows that there is no bound.
  const Py_ssize_t r = var::kPrefixLen + (prefix_len ? prefix_len + 1 : 0);
  // The first "=" outside brackets and strings separates bound and default, so one inside a
  // subscript or a call stays part of the bound.
  const Py_ssize_t e = FindIn(p, r, n, "=");
  if (e == -2) return nullptr;
  Ref bound, dflt;
  if (e == -1) {
    bound = Ref(Text(p, r, n));
    dflt = Ref::borrow(Py_None);
  } else {
    // An "=" at the very start means no bound and one at the very end means no default; both
    // become None rather than an empty str. Without any "=" the whole rest is the bound.
    bound = Ref(e > r ? Text(p, r, e) : Py_NewRef(Py_None));
    dflt = Ref(e + 1 < n ? Text(p, e + 1, n) : Py_NewRef(Py_None));
  }
  if (!bound || !dflt) return nullptr;
  return NewDeclTypeParam(Py_None, prefix.get(), bound.get(), dflt.get());
}

static PyObject* _UnpackDeclTypeParams(Packed*, PyObject* param_subscripts) {
  // The bracketed text is parsed as if it were an argument list: the annotation of an argument
  // becomes the bound of the type parameter, and its value becomes the default. For "[T: int,
  // *Ts]" the records would carry T with int, and Ts with the star as prefix.
  Ref parsed(gImp.ParseDefSubscripts(param_subscripts, nullptr));
  if (!parsed) return nullptr;
  Ref it(PyObject_GetIter(parsed.get()));
  if (!it) return nullptr;
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (item.get() == Py_None) {
      RaiseNoneAttribute("name");
      return nullptr;
    }
    // The check has to come before the cast below, which reads the fields straight from the C
    // struct.
    if (!gImp.arg_text_info.IsInstance(item.get())) {
      extkit::RaiseCannotConvert(item.get(), "CArgTextInfo");
      return nullptr;
    }
    auto* arg = reinterpret_cast<srccodetools::CArgTextInfo*>(item.get());
    Ref rec(Obj(NewDeclTypeParam(arg->name, arg->prefix, arg->type_hint, arg->value)));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on an error, so the exception state decides which
  // it was.
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

// Collects the text pieces in a list and joins them once at the end, giving bytes such as b"[T:
// int,*Ts,P=str]". An empty list gives b"[]".
static PyObject* _PackDeclTypeParams(Packed*, PyObject* param_decl_defn_list) {
  Ref it(PyObject_GetIter(param_decl_defn_list));
  if (!it) return nullptr;
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  auto add = [&](PyObject* piece) { return PyList_Append(pieces.get(), piece) == 0; };
  Ref comma(PyUnicode_FromString(",")), colon(PyUnicode_FromString(": ")),
      eq(PyUnicode_FromString("="));
  if (!comma || !colon || !eq || !add(gText.lsqb)) return nullptr;
  bool first = true;
  while (Ref item{PyIter_Next(it.get())}) {
    if (item.get() == Py_None) {
      RaiseNoneAttribute("prefix");
      return nullptr;
    }
    // Compares the exact type, so an instance of a subclass is refused too.
    if (!Py_IS_TYPE(item.get(), &gDeclTypeParamType)) {
      extkit::RaiseCannotConvert(item.get(), "CUnpackedDeclTypeParam");
      return nullptr;
    }
    auto* rec = reinterpret_cast<CUnpackedDeclTypeParam*>(item.get());
    // The order of the tests is the order of the output: comma, star, name, ": " with the bound,
    // "=" with the default. The name is added without a test for None, so a record without one,
    // such as those from UnpackTypeParameter, makes the join below raise a TypeError.
    if ((!first && !add(comma.get())) || (rec->prefix != Py_None && !add(rec->prefix)) ||
        !add(rec->name) || (rec->expr != Py_None && (!add(colon.get()) || !add(rec->expr))) ||
        (rec->default_ != Py_None && (!add(eq.get()) || !add(rec->default_)))) {
      return nullptr;
    }
    first = false;
  }
  if (PyErr_Occurred() || !add(gText.rsqb)) return nullptr;
  Ref text(PyUnicode_Join(gText.empty, pieces.get()));
  if (!text) return nullptr;
  return AsUtf8(text.get());
}

static PyObject* PackTypeAlias(Packed* self, PyObject* name, PyObject* param_defn_subscripts,
                        PyObject* definition) {
  Ref params;
  // A str is used as it stands, brackets included, and an empty one writes an alias without
  // parameters. A list of records is turned into text first. None takes the list path as well,
  // where it fails because it cannot be iterated.
  if (PyUnicode_Check(param_defn_subscripts)) {
    params = Ref::borrow(param_defn_subscripts);
  } else if (PyList_CheckExact(param_defn_subscripts) || param_defn_subscripts == Py_None) {
    params = Ref(_PackDeclTypeParams(self, param_defn_subscripts));
    if (!params) return nullptr;
  } else {
    extkit::RaiseExpected("list", param_defn_subscripts);
    return nullptr;
  }
  return textkit::gShared.Utf8Concat5(var::kGenericTypeAliasPrefix, name, params.get(), gSep.eq, definition);
}

// The result for an entry that has the right kind but no usable content: no name, no parameters
// and an empty value. Callers can recognise it by the None in the first place.
static PyObject* TypeAliasFallback() { return PyTuple_Pack(3, Py_None, Py_None, gText.empty); }

static PyObject* UnpackTypeAlias(Packed* self, PyObject* packed, const EntryRangeArgs* opt) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(packed, &p, &n)) return nullptr;
  // The kind is tested twice. The bytes must begin with a type alias, else this raises; the entry
  // at start may be of another kind, which gives the fallback further down without an exception.
  if (KindOf(p, n) != var::kGenericTypeAliasKind) {
    Ref text(PyUnicode_FromFormat("Not a type alias: packed=%R", packed));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  Py_ssize_t start = textkit::AdjustPosArg(OptGiven(opt, 0) ? opt->start : 0, n);
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (KindOf(p + start, n - start) != var::kGenericTypeAliasKind) return TypeAliasFallback();
  // An explicit end inside the bytes is used as it is. The suffix is looked for just when the end
  // lies past the bytes, as the default does.
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  if (end - start <= var::kPrefixLen) return TypeAliasFallback();
  const Py_ssize_t name_start = start + var::kPrefixLen;
  // The value ends at `end`: a suffix or a following entry stays out of it.
  const Py_ssize_t eq = FindIn(p, name_start, end, "=");
  if (eq == -2) return nullptr;
  if (eq == -1) return TypeAliasFallback();
  // The search stops at the "=" found before, so brackets in the value are not seen. For
  // "Pair[T=int]=list[T]" the "=" inside the brackets is nested and skipped, the name is "Pair",
  // the parameters are "[T=int]" and the value is "list[T]".
  const Py_ssize_t open = FindIn(p, name_start, eq, "[", true);
  if (open == -2) return nullptr;
  Ref name(Text(p, name_start, open == -1 ? eq : open));
  if (!name) return nullptr;
  Ref params;
  // An alias without brackets gives None for its parameters, while one with brackets gives a list,
  // so the two stay distinguishable for the caller.
  if (open == -1) {
    params = Ref::borrow(Py_None);
  } else {
    Ref text(Text(p, open, eq));
    if (!text) return nullptr;
    params = Ref(_UnpackDeclTypeParams(self, text.get()));
    if (!params) return nullptr;
  }
  Ref value(Text(p, eq + 1, end));
  if (!value) return nullptr;
  return PyTuple_Pack(3, name.get(), params.get(), value.get());
}

// Typed literals, conditionals and inferred hints.

// The end of a typed literal's class field (its instance name) in the entry's first
// `end` bytes, the space after it or `end`; -2 with an exception set.
static Py_ssize_t TypedLiteralClassEnd(const char* p, Py_ssize_t end) {
  // Spaces inside brackets do not end the field, so a name such as "dict[str, int]:" stays whole.
  // A failure (-2) passes through, as only -1 is replaced.
  const Py_ssize_t space = FindIn(p, var::kPrefixLen, end, " ");
  return space == -1 ? end : space;
}

PyObject* UnpackTypedLiteral(Packed*, PyObject* ibytes, const UnpackTypedLiteralArgs* opt) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  // Another kind is answered with empty strs and no assertion, so callers may pass an arbitrary
  // entry.
  if (KindOf(p, n) != var::kTypedLiteralKind) return EmptyPair();
  Py_ssize_t end = OptGiven(opt, 0) ? opt->end : kMaxEnd;
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  const Py_ssize_t cls_end = TypedLiteralClassEnd(p, end);
  if (cls_end == -2) return nullptr;
  // TypedLiteralClassEnd reports a missing separator as the end itself. That is turned back into
  // -1 here, so that an entry with a class alone gets an empty literal.
  const Py_ssize_t space = cls_end == end ? -1 : cls_end;
  Ref cls(Text(p, var::kPrefixLen, cls_end));
  if (!cls) return nullptr;
  Ref literal(space == -1 ? Py_NewRef(gText.empty) : Text(p, space + 1, end));
  if (!literal) return nullptr;
  // Checked after both parts are decoded, and just with the debug checks on: the class field has
  // to be an instance name, the form BuildLiteralInfo writes.
  if (gDebugChecks) {
    const int inst = IsInstanceScope(cls.get());
    if (inst < 0 || !extkit::DebugCheck(inst == 1)) return nullptr;
  }
  return PyTuple_Pack(2, cls.get(), literal.get());
}

// Gives the class directly from the bytes, without building the pair and then converting the
// instance name. Another kind gives the empty str.
PyObject* TypedLiteralClassName(PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  if (KindOf(p, n) != var::kTypedLiteralKind) return Py_NewRef(gText.empty);
  const Py_ssize_t end = TypedLiteralClassEnd(p, PayloadEnd(p, n));
  if (end == -2) return nullptr;
  const Py_ssize_t start = var::kPrefixLen;
  // Two spellings of an instance name are known here: a leading ":i" and a trailing ":". ":iFoo"
  // and "Foo:" both give "Foo".
  const bool marked = end - start >= 2 && p[start] == ':' && p[start + 1] == 'i';
  // The field is an instance name, as UnpackTypedLiteral checks it.
  if (gDebugChecks && !extkit::DebugCheck(marked || (end > start && p[end - 1] == ':'))) {
    return nullptr;
  }
  // The instance marker taken off the bytes: a leading ":i", else the last byte when it
  // is a character of its own.
  if (marked) return Text(p, start + 2, end);
  // Dropping one byte is correct just for an ASCII character. A byte of 0x80 or above belongs to a
  // longer UTF-8 sequence, and cutting it would leave text that cannot be decoded, so that case
  // goes through GetClassForInstanceName on the decoded name.
  if (end > start && static_cast<unsigned char>(p[end - 1]) < 0x80) return Text(p, start, end - 1);
  Ref inst(Text(p, start, end));
  return inst ? GetClassForInstanceName(inst.get()) : nullptr;
}

PyObject* BuildLiteralInfo(PyObject* type_name, PyObject* literal) {
  // Accepts either the class or its instance name. A class name gets the instance suffix, while a
  // name that already denotes an instance is kept.
  const int inst = IsInstanceScope(type_name);
  if (inst < 0) return nullptr;
  Ref name;
  if (inst) {
    name = Ref::borrow(type_name);
  } else {
    Ref text(AsStr(type_name));
    if (!text) return nullptr;
    Ref suffix(ModuleConst(gNames.kClassInstanceSuffixAsStr));
    if (!suffix) return nullptr;
    name = Ref(PyNumber_Add(text.get(), suffix.get()));
    if (!name) return nullptr;
  }
  // Run after the suffix has been added, so names that came in as classes and as instances go
  // through the same step.
  name = Ref(EnsureScopeNameIndicies(name.get()));
  if (!name) return nullptr;
  if (gDebugChecks) {
    const int ok = IsInstanceScope(name.get());
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  if (literal != Py_None) {
    const Py_ssize_t len = PyObject_Length(literal);
    if (len < 0) return nullptr;
    // An empty literal is written like a missing one, without the space. UnpackTypedLiteral gives
    // an empty literal for that form, so the difference between None and an empty literal is not
    // kept.
    if (len > 0) {
      return textkit::Utf8Concat4(var::kTypedLiteralPrefix, name.get(), gSep.space, literal);
    }
  }
  return textkit::Utf8Concat2(var::kTypedLiteralPrefix, name.get());
}

PyObject* BuildConditionalInfo(PyObject* cond, PyObject* info) {
  Ref text(AsUtf8(cond));
  if (!text) return nullptr;
  // The condition goes in front and info stays last and unconverted. It has to be something that
  // can be added to bytes, or Concat raises; None is therefore an error here.
  return Concat({var::kConditionalPrefix, gSep.lpar, text.get(), gSep.rpar_sp, info});
}

static PyObject* BuildTypingExprForInferredTypeHint(PyObject* name) {
  // No type check is made: a name that cannot be added to bytes raises the interpreter's own
  // TypeError.
  return PyNumber_Add(var::kTypingModuleSymbolDot, name);
}

static PyObject* UnpackTypingExprFromInferredTypeHint(PyObject* info) {
  const int starts = StartsWith(info, var::kTypingModuleSymbolDot);
  if (starts < 0) return nullptr;
  // None marks info that does not start with the module prefix. An empty result, in contrast,
  // means that the prefix was there with nothing after it.
  if (!starts) return NewNone();
  return PySequence_GetSlice(info, PyBytes_GET_SIZE(var::kTypingModuleSymbolDot), PY_SSIZE_T_MAX);
}

// Def signatures, arguments and decorators.

// The argument records of the signature p whose parameter list closes at `close` (-1
// when it does not close).
static PyObject* ArgInfoListForParams(const char* p, Py_ssize_t close, int from_pyi_file,
                                      int all_pos_only_args) {
  // A close at 1 means "()", as p starts with the opening parenthesis, so the parser is not
  // needed. A list that does not close gives the same empty result instead of an error.
  if (close == -1 || close == 1) return PyList_New(0);
  Ref params(Text(p, 0, close + 1));
  if (!params) return nullptr;
  srccodetools::ParseDefArgsArgs args;
  args.n = 4;
  args.start = 0;
  // The parser works on the decoded text, so the end is counted in characters. close + 1 is a byte
  // count and would be too large with non-ASCII names.
  args.end = PyUnicode_GET_LENGTH(params.get());
  args.from_pyi_file = from_pyi_file;
  args.all_pos_only_args = all_pos_only_args;
  return gImp.ParseDefArgs(params.get(), &args);
}

static PyObject* TextArgInfoListForSignature(PyObject* signature, int from_pyi_file,
                                      int all_pos_only_args) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(signature, &p, &n)) return nullptr;
  // Starts after the opening parenthesis. The closing one is then outside brackets for the search,
  // while those of nested calls and tuples in defaults are skipped.
  const Py_ssize_t close = FindIn(p, 1, n, ")");
  if (close == -2) return nullptr;
  return ArgInfoListForParams(p, close, from_pyi_file, all_pos_only_args);
}

static PyObject* TypeHintStrFromDefBytes(PyObject* b, Py_ssize_t start_pos, Py_ssize_t end_pos) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(b, &p, &n)) return nullptr;
  // Leading blanks are stepped over by hand, because the token type is asked for exactly at this
  // position and the quote of a string literal has to be there to be recognised.
  Py_ssize_t pos = start_pos;
  while (pos >= 0 && pos < n && (p[pos] == ' ' || p[pos] == '\t')) ++pos;
  quickget::GetTokenTypeArgs tok_args;
  tok_args.n = 1;
  tok_args.start = pos;
  const int type = gImp.GetTokenType(b, &tok_args);
  if (type == -2) return nullptr;
  Ref hint;
  // A hint that starts with a string literal needs the value of the literal, so "Foo" in quotes
  // gives the text Foo. Other hints are taken as written, and for exact bytes that can be done
  // without an intermediate slice.
  if (type != tokstep::kTokenId_STRING && PyBytes_CheckExact(b)) {
    hint = Ref(AsStrSlice(b, pos, end_pos));  // the slice's text, decoded in place
  } else {
    Ref slice(PySequence_GetSlice(b, pos, end_pos));
    if (!slice) return nullptr;
    hint = Ref(type == tokstep::kTokenId_STRING ? ObjectForStringLiteral(slice.get())
                                                : AsStr(slice.get()));
  }
  if (!hint) return nullptr;
  // Evaluating the literal may give something that is not text, such as a bytes literal. That
  // counts as no hint, and so does one that is blank after stripping.
  if (!PyUnicode_Check(hint.get())) return NewNone();
  Ref stripped(textkit::Stripped(hint.get()));
  if (!stripped) return nullptr;
  if (PyUnicode_GET_LENGTH(stripped.get()) == 0) return NewNone();
  return stripped.release();
}

static PyObject* SplitDefSignature(PyObject* signature) {
  Ref s(AsStr(signature));
  if (!s) return nullptr;
  if (s.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  // Text that does not open with a parenthesis, or whose parenthesis is not closed, gives (None,
  // None) and no error. Otherwise "(a, b) -> int" gives "(a, b)" and "-> int", and a blank rest
  // becomes None.
  if (n == 0 || PyUnicode_READ_CHAR(s.get(), 0) != '(') return PyTuple_Pack(2, Py_None, Py_None);
  const Py_ssize_t close = FindFrom(s.get(), gText.rpar, 1);
  if (close == -2) return nullptr;
  if (close == -1) return PyTuple_Pack(2, Py_None, Py_None);
  Ref params(PyUnicode_Substring(s.get(), 0, close + 1));
  if (!params) return nullptr;
  Ref rest(PyUnicode_Substring(s.get(), close + 1, n));
  if (!rest) return nullptr;
  Ref stripped(textkit::Stripped(rest.get()));
  if (!stripped) return nullptr;
  if (PyUnicode_GET_LENGTH(stripped.get()) == 0) stripped = Ref::borrow(Py_None);
  return PyTuple_Pack(2, params.get(), stripped.get());
}

PyObject* BuildArgInfo(Py_ssize_t arg_i, PyObject* callable_name) {
  Ref digits(gImp.BytesForInteger(arg_i));
  if (!digits) return nullptr;
  Ref head(Concat({var::kArgPrefix, digits.get()}));
  // Without a callable the entry ends after the digits, with no space; UnpackArgInfo reads the
  // missing space as a name of None. This test also passes on a failed concatenation.
  if (!head || callable_name == Py_None) return head.release();
  Ref name(AsUtf8(callable_name));
  if (!name) return nullptr;
  return Concat({head.get(), gSep.space, name.get()});
}

static PyObject* UnpackArgInfo(PyObject* ibytes) {
  Ref s(AsStr(ibytes));
  if (!s) return nullptr;
  if (s.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (gDebugChecks) {
    const int ok = IsIndexedArgName(s.get());
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  // The search starts behind the prefix and needs at least one character there. PyUnicode_FindChar
  // gives -1 for not found and -2 for an error, so the two are tested separately.
  const Py_ssize_t space = n > var::kPrefixLen ? PyUnicode_FindChar(s.get(), ' ', var::kPrefixLen, n, 1) : -1;
  if (space == -2) return nullptr;
  Ref digits(PyUnicode_Substring(s.get(), var::kPrefixLen, space == -1 ? n : space));
  if (!digits) return nullptr;
  Ref index(AsIntOr(digits.get(), Py_None));
  if (!index) return nullptr;
  // Everything after the first space is the name, including further spaces. A space at the very
  // end therefore gives an empty name, not None.
  Ref name(space == -1 ? Py_NewRef(Py_None) : PyUnicode_Substring(s.get(), space + 1, n));
  if (!name) return nullptr;
  return PyTuple_Pack(2, index.get(), name.get());
}

PyObject* BuildDecoratorInfo(Py_ssize_t index, PyObject* code) {
  Ref digits(gImp.BytesForInteger(index));
  if (!digits) return nullptr;
  Ref text(AsUtf8(code));
  if (!text) return nullptr;
  // The index comes first and holds no space, so the first space ends it whatever the decorator's
  // code contains.
  return Concat({var::kDecoratorPrefix, digits.get(), gSep.space, text.get()});
}

// Whether `text` has at least two items, the first equal to `first` and the last to
// `last` (one-character strs): 1, 0 or -1.
static int Surrounded(PyObject* text, const char* first, const char* last) {
  const Py_ssize_t n = PyObject_Length(text);
  if (n < 0) return -1;
  // A single character must not serve as both the opening and the closing one.
  if (n < 2) return 0;
  for (const auto& [i, c] : {std::pair{Py_ssize_t{0}, first}, std::pair{n - 1, last}}) {
    Ref item(PySequence_GetItem(text, i));
    if (!item) return -1;
    const int eq = TextEquals(item.get(), c);
    if (eq <= 0) return eq;
  }
  return 1;
}

// A pooled output buffer, handed back by Finish whatever the outcome.
struct PooledBuf {
  // Set by Obtain and cleared by Finish. There is no destructor, so once Obtain has succeeded each
  // path has to reach Finish; this is why the builders collect failures in a flag instead of
  // returning early.
  octetbuf::CWritableOctetBuf* b = nullptr;
  bool Obtain() {
    b = gImp.ObtainWritableOctetBuf();
    return b != nullptr;
  }
  bool Put(PyObject* (*write)(octetbuf::CWritableOctetBuf*, PyObject*), PyObject* o) {
    // The write methods return an object that matters just as a sign of success. It is dropped at
    // once, and a null leaves the writer's exception set.
    PyObject* r = write(b, o);
    Py_XDECREF(r);
    return r != nullptr;
  }
  bool Bytes(PyObject* o) { return Put(b->vtab->WriteBytes, o); }
  bool Str(PyObject* o) { return Put(b->vtab->WriteStr, o); }
  bool Chars(const char* text) {
    PyObject* r = b->vtab->WriteCharPtrAndLen(b, text, static_cast<Py_ssize_t>(strlen(text)));
    Py_XDECREF(r);
    return r != nullptr;
  }
  // The contents as bytes when `ok`; the buffer goes back to the pool either way, and
  // a failure keeps its own exception.
  PyObject* Finish(bool ok) {
    PyObject* result = ok ? b->vtab->ToBytes(b) : nullptr;
    // The exception is taken out of the thread state before the release call, so that the call
    // runs without one pending and cannot overwrite it.
    PyObject* pending = result ? nullptr : PyErr_GetRaisedException();
    PyObject* released = gImp.ReleaseWritableOctetBuf(b);
    // Handing the buffer back to the pool does not give up the reference obtained in Obtain; that
    // is dropped here, on success and failure alike.
    Py_DECREF(Obj(b));
    b = nullptr;
    if (!released) {
      Py_XDECREF(result);
      // When both the writing and the release failed, the earlier exception wins. A release that
      // fails after a good write turns the whole result into a failure.
      if (pending) {
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
      }
      return nullptr;
    }
    Py_DECREF(released);
    if (pending) PyErr_SetRaisedException(pending);
    return result;
  }
};

static PyObject* BuildDefInfoStr(PyObject* prefix, PyObject* scope_name, PyObject* decl_type_params,
                          PyObject* decl_args, PyObject* return_hint, PyObject* decorator_names) {
  if (gDebugChecks) {
    // Checks the parts before a buffer is taken from the pool, so these early returns have nothing
    // to hand back.
    int ok = 0;
    for (PyObject* want : {var::kMethodPrefix, var::kUnboundMethodPrefix, var::kFunctionPrefix}) {
      ok = PyObject_RichCompareBool(prefix, want, Py_EQ);
      if (ok != 0) break;
    }
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
    if (decl_type_params != Py_None) {
      ok = Surrounded(decl_type_params, "[", "]");
      if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
    }
    ok = Surrounded(decl_args, "(", ")");
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
    ok = LeafScopeNameHasIndex(scope_name);
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  PooledBuf out;
  if (!out.Obtain()) return nullptr;
  bool ok = out.Bytes(prefix) && out.Str(scope_name);
  // Type parameters are stored inside the parentheses, ahead of the arguments: "(x: T)" with "[T]"
  // becomes "([T],x: T)", and "()" becomes "([T],)". The slice drops the opening parenthesis of
  // decl_args, as it has already been written. UnpackDefInfoStr looks for exactly the "[", "]" and
  // "," of this layout.
  if (ok && decl_type_params == Py_None) {
    ok = out.Str(decl_args);
  } else if (ok) {
    Ref rest(PySequence_GetSlice(decl_args, 1, PY_SSIZE_T_MAX));
    ok = rest && out.Chars("(") && out.Str(decl_type_params) && out.Chars(",") &&
         out.Str(rest.get());
  }
  // Written without spaces around the arrow. Each decorator follows as a space, "@" and its text,
  // which gives "scope(x)->int @a @b(1)" after the prefix.
  if (ok && return_hint != Py_None) ok = out.Chars("->") && out.Str(return_hint);
  if (ok) {
    // A decorator_names of None has no length and is an error; pass an empty sequence for none.
    const Py_ssize_t count = PyObject_Length(decorator_names);
    ok = count >= 0;
    if (ok && count > 0) {
      Ref it(PyObject_GetIter(decorator_names));
      ok = bool(it);
      while (ok) {
        Ref name(PyIter_Next(it.get()));
        if (!name) {
          // The loop ends on a null name in two cases, and the exception state tells the normal
          // end from a failed iteration.
          ok = !PyErr_Occurred();
          break;
        }
        ok = out.Chars(" @") && out.Str(name.get());
      }
    }
  }
  return out.Finish(ok);
}

static CDefInfo* NewDefInfo(PyObject* prefix, PyObject* scope_name, PyObject* signature,
                     PyObject* decorators, PyObject* arg_info_list, PyObject* return_hint,
                     PyObject* decl_type_params);

CDefInfo* UnpackDefInfoStr(PyObject* info_arg, const UnpackDefInfoStrArgs* opt) {
  const int parse_args = OptGiven(opt, 0) && opt->parse_args;
  const int from_pyi = OptGiven(opt, 1) && opt->from_typeshed_pyi;
  const int is_builtins = OptGiven(opt, 2) && opt->is_builtins;
  if (info_arg == Py_None) {
    RaiseNoneAttribute("startswith");
    return nullptr;
  }
  // Text is accepted besides bytes. From here on the positions are byte offsets into info, which
  // has to stay alive as long as p is used.
  Ref info(AsUtf8(info_arg));
  if (!info) return nullptr;
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(info.get(), &p, &n)) return nullptr;
  const char kind = KindOf(p, n);
  if (!extkit::DebugCheck(n >= 2 && p[0] == ':' &&
                          (kind == var::kFunctionKind || kind == var::kMethodKind ||
                           kind == var::kUnboundMethodKind))) {
    return nullptr;
  }
  const Py_ssize_t pl = var::kPrefixLen;
  // A scope name may itself begin with "()". The pair is stepped over so that it is not taken for
  // the parameter list.
  const Py_ssize_t from = n >= pl + 2 && p[pl] == '(' && p[pl + 1] == ')' ? pl + 2 : pl;
  const Py_ssize_t open = FindIn(p, from, n, "(");
  if (open == -2) return nullptr;
  const Py_ssize_t close = open == -1 ? -1 : FindIn(p, open + 1, n, ")");
  if (close == -2) return nullptr;
  if (gDebugChecks && !(open > 2 && open < close)) {
    RaiseAssertionWithRepr("No signature in: ", info.get());
    return nullptr;
  }
  // With no parenthesis after the prefix the whole rest is the scope name, and the signature falls
  // back to "()" below.
  Ref scope_name(Text(p, pl, open > pl ? open : n));
  if (!scope_name) return nullptr;
  Ref signature, decorators;
  // The offset of the signature's ")", -1 where its parameter list does not close: the
  // one found above, the first at depth 0 after the "(", as a search of the signature
  // finds it.
  Py_ssize_t sig_close = 1;
  if (close > open && open > pl) {
    Py_ssize_t end = close + 1;
    if (end < n) {
      // The decorators begin at the first "@" outside brackets after the parameter list; one
      // inside a subscript or string of the return hint does not count. The signature ends one
      // byte earlier, which drops the space written before the "@".
      const Py_ssize_t at = FindIn(p, end, n, "@");
      if (at == -2) return nullptr;
      end = at == -1 ? n : at - 1;
    }
    signature = Ref(PyBytes_FromStringAndSize(p + open, end - open));
    if (!signature) return nullptr;
    // A signature cut before its ")" (a decorator right after it) has none.
    sig_close = close < end ? close - open : -1;
    // No decorators gives an empty tuple and some give a list, so callers should depend on the
    // sequence behaviour and not on the type.
    if (end >= n) {
      decorators = Ref(PyTuple_New(0));
    } else {
      decorators = Ref(PyList_New(0));
      Py_ssize_t at = decorators ? FindIn(p, end, n, "@") : -2;
      while (at >= 0) {
        const Py_ssize_t start = at + 1;
        // Each round looks for the next "@" first, as that is what bounds the current text. For "
        // @a @b(1)" the texts are "a", cut before the space, and "b(1)", which runs to the end. A
        // search that fails gives -2 and leaves the function.
        at = FindIn(p, start, n, "@");
        if (at == -2) return nullptr;
        Ref text(Text(p, start, at == -1 ? n : at - 1));
        if (!text || PyList_Append(decorators.get(), text.get()) < 0) return nullptr;
      }
      if (at == -2) return nullptr;
    }
  } else {
    // sig_close keeps its starting value 1 here, which is the position of ")" in this text, so
    // ArgInfoListForParams answers with an empty list.
    signature = Ref(PyBytes_FromString("()"));
    decorators = Ref(PyTuple_New(0));
  }
  if (!signature || !decorators) return nullptr;
  // None means "not parsed" for the arguments. With parse_args off all three keep it, and
  // AreArgsParsed on the record then answers false.
  Ref arg_list = Ref::borrow(Py_None), return_hint = Ref::borrow(Py_None),
      decl = Ref::borrow(Py_None);
  const char* s = PyBytes_AS_STRING(signature.get());
  const Py_ssize_t sn = PyBytes_GET_SIZE(signature.get());
  if (parse_args && sn >= 2) {
    if (s[1] == '[') {
      const Py_ssize_t rb = FindIn(s, 2, sn, "]");
      if (rb == -2) return nullptr;
      // The type parameters are taken out just when a comma follows the closing bracket. From
      // "([T],x: T)->T" the text "[T]" goes to the parser and the signature is rewritten to "(x:
      // T)->T". A bracket without that comma is left in the signature.
      if (rb != -1 && rb + 1 < sn && s[rb + 1] == ',') {
        Ref text(Text(s, 1, rb + 1));
        if (!text) return nullptr;
        decl = Ref(_UnpackDeclTypeParams(var::packedops, text.get()));
        if (!decl) return nullptr;
        std::string rest = "(";
        rest.append(s + rb + 2, sn - rb - 2);
        signature = Ref(PyBytes_FromStringAndSize(rest.data(), static_cast<Py_ssize_t>(rest.size())));
        if (!signature) return nullptr;
        // The rewritten signature is shorter, so the position found in the original no longer fits
        // and has to be searched for again.
        sig_close = FindIn(PyBytes_AS_STRING(signature.get()), 1,
                           PyBytes_GET_SIZE(signature.get()), ")");
        if (sig_close == -2) return nullptr;
      }
    }
    int pos_only = 0;
    // The flag for positional-only parameters is set just for __init__ and __new__ of the
    // builtins. The leaf name is stripped of its suffixes first, because an indexed name would not
    // equal the plain one.
    if (is_builtins) {
      Ref leaf(LeafScopeName(scope_name.get()));
      if (!leaf) return nullptr;
      Ref split(SplitScopeNameFromSuffixes(leaf.get()));
      if (!split) return nullptr;
      // A borrowed item of the tuple, valid as long as split lives.
      PyObject* plain = PyTuple_GET_ITEM(split.get(), 0);
      int hit = TextEquals(plain, "__init__");
      if (hit == 0) hit = TextEquals(plain, "__new__");
      if (hit < 0) return nullptr;
      pos_only = hit;
    }
    Ref list(ArgInfoListForParams(PyBytes_AS_STRING(signature.get()), sig_close, from_pyi,
                                  pos_only));
    if (!list) return nullptr;
    arg_list = Ref(PySequence_Tuple(list.get()));
    if (!arg_list) return nullptr;
    // Fetched again because the signature object may have been replaced above; the earlier pointer
    // s would then refer to freed bytes.
    const char* s2 = PyBytes_AS_STRING(signature.get());
    const Py_ssize_t sn2 = PyBytes_GET_SIZE(signature.get());
    // Arrows inside the parameter list are within brackets and are skipped. For "(x)->int" the
    // arrow is at 3 and the hint is read from 5.
    const Py_ssize_t arrow = FindIn(s2, 0, sn2, "->");
    if (arrow == -2) return nullptr;
    if (arrow != -1) {
      Ref hint(TypeHintStrFromDefBytes(signature.get(), arrow + 2, sn2));
      if (!hint) return nullptr;
      if (hint.get() != Py_None && PyUnicode_GET_LENGTH(hint.get()) > 0) return_hint = hint;
    }
  }
  Ref prefix(PyBytes_FromStringAndSize(p, pl));
  if (!prefix) return nullptr;
  Ref sig_text(AsStr(signature.get()));
  if (!sig_text) return nullptr;
  return NewDefInfo(prefix.get(), scope_name.get(), sig_text.get(), decorators.get(),
                    arg_list.get(), return_hint.get(), decl.get());
}

// Class entries.

static PyObject* BuildClassInfo(PyObject* scope_name, PyObject* decl_type_params, PyObject* base_text) {
  if (gDebugChecks) {
    int ok;
    if (base_text != Py_None) {
      ok = Surrounded(base_text, "(", ")");
      if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
    }
    if (decl_type_params != Py_None) {
      ok = Surrounded(decl_type_params, "[", "]");
      if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
    }
  }
  PooledBuf out;
  if (!out.Obtain()) return nullptr;
  // Parts written through this must be exact strs. It reports the type itself and returns a flag,
  // so that the failure still passes through Finish.
  auto str = [&](PyObject* o) {
    if (!PyUnicode_CheckExact(o)) {
      extkit::RaiseExpected("str", o);
      return false;
    }
    return out.Str(o);
  };
  bool ok = out.Bytes(var::kClassPrefix) && str(scope_name);
  // An empty str of type parameters is treated like None and selects the layout without them.
  const Py_ssize_t tp_len = ok && decl_type_params != Py_None ? PyObject_Length(decl_type_params) : 0;
  ok = ok && tp_len >= 0;
  if (ok && tp_len > 0) {
    // Type parameters and bases share one pair of parentheses: "[T]" with "(Base)" gives
    // "([T],Base)". Bases of fewer than three characters, such as "()", have nothing inside, so no
    // comma is written and the result is "([T])".
    ok = out.Chars("(") && str(decl_type_params);
    if (ok && base_text != Py_None) {
      const Py_ssize_t bn = PyObject_Length(base_text);
      ok = bn >= 0;
      if (ok && bn >= 3) {
        Ref inner(PySequence_GetSlice(base_text, 1, bn - 1));
        ok = inner && out.Chars(",") && str(inner.get());
      }
    }
    ok = ok && out.Chars(")");
  } else if (ok && base_text != Py_None) {
    ok = out.Put(out.b->vtab->WriteObject, base_text);
  }
  return out.Finish(ok);
}

static CUnpackedClassInfo* NewClassInfo(PyObject* scope_name, PyObject* decl_type_params,
                                 PyObject* bases_text);

CUnpackedClassInfo* UnpackClassInfo(PyObject* ibytes) {
  if (gDebugChecks) {
    if (ibytes == Py_None) {
      RaiseNoneAttribute("startswith");
      return nullptr;
    }
    const int ok = StartsWith(ibytes, var::kClassPrefix);
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return nullptr;
  const Py_ssize_t pl = var::kPrefixLen;
  const Py_ssize_t open = FindIn(p, pl, n, "(");
  if (open == -2) return nullptr;
  // Without a closing parenthesis as the last byte the text is not split: the whole payload is the
  // name and the bases are the empty str. That differs from "()", which is returned for a class
  // written with empty parentheses.
  if (open == -1 || p[n - 1] != ')') {
    Ref name(Text(p, pl, n));
    if (!name) return nullptr;
    return NewClassInfo(name.get(), Py_None, gText.empty);
  }
  Ref name(Text(p, pl, open));
  if (!name) return nullptr;
  if (open + 1 < n && p[open + 1] == '[') {
    const Py_ssize_t close = FindIn(p, open + 2, n, "]");
    if (close == -2) return nullptr;
    // Something must follow the bracket, either the closing parenthesis or the comma before the
    // bases. Otherwise the text is taken as ordinary bases below.
    if (close != -1 && close < n - 1) {
      Ref text(Text(p, open + 1, close + 1));
      if (!text) return nullptr;
      Ref params(_UnpackDeclTypeParams(var::packedops, text.get()));
      if (!params) return nullptr;
      Ref bases;
      // Restores the form that was given to BuildClassInfo. "([T])" gives the bases "()"; for
      // "([T],Base)" the text after the comma is "Base)", and the parenthesis put in front makes
      // it "(Base)".
      if (p[close + 1] == ')') {
        bases = Ref(PyUnicode_FromString("()"));
      } else {
        Ref rest(Text(p, close + 2, n));
        if (!rest) return nullptr;
        bases = Ref(PyUnicode_Concat(gText.lpar, rest.get()));
      }
      if (!bases) return nullptr;
      return NewClassInfo(name.get(), params.get(), bases.get());
    }
  }
  Ref bases(Text(p, open, n));
  if (!bases) return nullptr;
  return NewClassInfo(name.get(), Py_None, bases.get());
}

PyObject* JoinInfoBytes(PyObject* ibytes1, PyObject* ibytes2) {
  // None is mapped to -1 without a call, so the test below has to raise the error itself when no
  // exception is pending.
  const Py_ssize_t n1 = ibytes1 == Py_None ? -1 : PyObject_Length(ibytes1);
  if (n1 < 0) {
    if (!PyErr_Occurred()) extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  // An empty side gives the other one back unchanged, without a copy. The second argument is not
  // looked at in this case, so an empty first and a None second return None.
  if (n1 == 0) return Py_NewRef(ibytes2);
  const Py_ssize_t n2 = ibytes2 == Py_None ? -1 : PyObject_Length(ibytes2);
  if (n2 < 0) {
    if (!PyErr_Occurred()) extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (n2 == 0) return Py_NewRef(ibytes1);
  return gImp.JoinSortedInfoBytes(ibytes1, ibytes2);
}

static PyObject* GetLogicalIndexFromInfoBytes(PyObject* ibytes) {
  Ref prefixes(PyTuple_Pack(3, var::kSetPrefix, var::kGetPrefix, var::kSetTypeHintPrefix));
  if (!prefixes) return nullptr;
  Ref starts(PyObject_CallMethodOneArg(ibytes, gNames.startswith, prefixes.get()));
  if (!starts) return nullptr;
  const int yes = PyObject_IsTrue(starts.get());
  if (yes <= 0) return yes < 0 ? nullptr : NewNone();
  Ref payload(PySequence_GetSlice(ibytes, var::kPrefixLen, PY_SSIZE_T_MAX));
  // The whole rest after the prefix must be a number. An entry with a suffix, or followed by
  // another entry, fails to convert and gives None.
  PyObject* value = payload ? PyNumber_Long(payload.get()) : nullptr;
  if (value) return value;
  // Ordinary errors mean "no index". Exceptions outside Exception, such as KeyboardInterrupt, are
  // passed on.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return NewNone();
}

namespace {
// Whether a colon followed by one of the kind letters of `prefixes` occurs anywhere in
// the `n` bytes at `p`: one pass over the colons rather than one substring search per
// prefix.  -1 when a prefix is not a colon and one letter.
int HasColonKind(const char* p, Py_ssize_t n, std::initializer_list<PyObject*> prefixes) {
  char kinds[8];
  size_t count = 0;
  for (PyObject* prefix : prefixes) {
    // Up to eight prefixes fit into the local table. A caller that gets -1 has to use the
    // substring search, which works for prefixes of any shape; no exception is set.
    if (count == sizeof kinds || !PyBytes_Check(prefix) || PyBytes_GET_SIZE(prefix) != 2 ||
        PyBytes_AS_STRING(prefix)[0] != ':') {
      return -1;
    }
    kinds[count++] = PyBytes_AS_STRING(prefix)[1];
  }
  const char* end = p + n;
  for (const char* c = p; c + 1 < end; ++c) {
    // The search stops one byte before the end, so a colon that is found has a byte after it and
    // c[1] can be read. The loop moves on by one byte afterwards, so in "::x" the second colon is
    // examined as well.
    c = static_cast<const char*>(memchr(c, ':', end - 1 - c));
    if (!c) break;
    if (memchr(kinds, c[1], count)) return 1;
  }
  return 0;
}
}  // namespace

int InfoDefinesScope(PyObject* ibytes) {
  const auto prefixes = {var::kClassPrefix, var::kFunctionPrefix, var::kMethodPrefix,
                         var::kUnboundMethodPrefix};
  if (PyBytes_CheckExact(ibytes)) {
    const int hit = HasColonKind(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes), prefixes);
    // A negative answer means that the prefixes do not suit the fast scan. The loop below then
    // decides, as it does for objects that are not exact bytes.
    if (hit >= 0) return hit;
  }
  for (PyObject* prefix : prefixes) {
    const int hit = PySequence_Contains(ibytes, prefix);
    // The first hit ends the search. Errors are given as -2, like the other yes-or-no helpers that
    // are exposed to Python.
    if (hit != 0) return hit < 0 ? -2 : 1;
  }
  return 0;
}

PyObject* ScopeNameDefinedByInfo(PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  const char kind = KindOf(p, n);
  // Looks at the first entry of the value alone. Kinds that define no scope give None, so the
  // caller does not need to test the kind beforehand.
  if (kind == var::kClassKind) {
    Ref info(Obj(UnpackClassInfo(ibytes)));
    if (!info) return nullptr;
    // The name belongs to the record, which is released on return, so a reference of its own is
    // taken for the caller.
    return Py_NewRef(reinterpret_cast<CUnpackedClassInfo*>(info.get())->scope_name);
  }
  if (kind == var::kFunctionKind || kind == var::kMethodKind || kind == var::kUnboundMethodKind) {
    // Unpacked without options, so arguments and return hint are not parsed just to learn the
    // name.
    Ref info(Obj(UnpackDefInfoStr(ibytes, nullptr)));
    if (!info) return nullptr;
    return Py_NewRef(reinterpret_cast<CDefInfo*>(info.get())->scope_name);
  }
  return NewNone();
}

static PyObject* BuildInfoBytesForInfoList(PyObject* info_list, PyObject* default_loc,
                                    PyObject* default_scope_name) {
  Ref seq(PySequence_Fast(info_list, "info_list must be iterable"));
  if (!seq) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* rec = PySequence_Fast_GET_ITEM(seq.get(), i);
    // The items are read through their attributes, so a record of any class with these four names
    // will do.
    Ref loc(PyObject_GetAttrString(rec, "loc"));
    if (!loc) return nullptr;
    Ref scope(PyObject_GetAttrString(rec, "scope_name"));
    if (!scope) return nullptr;
    Ref cond(PyObject_GetAttrString(rec, "conditional"));
    if (!cond) return nullptr;
    Ref ib(PyObject_GetAttrString(rec, "ibytes"));
    if (!ib) return nullptr;
    const int loc_differs = PyObject_RichCompareBool(loc.get(), default_loc, Py_NE);
    if (loc_differs < 0) return nullptr;
    const int scope_differs = PyObject_RichCompareBool(scope.get(), default_scope_name, Py_NE);
    if (scope_differs < 0) return nullptr;
    Ref piece;
    // An entry with the default location and scope and no condition is used as it is. Its type is
    // not checked here, so a value that is not bytes shows up later, in the join.
    if (!loc_differs && !scope_differs && cond.get() == Py_None) {
      piece = ib;
    } else {
      if (ib.get() != Py_None && !PyBytes_CheckExact(ib.get())) {
        extkit::RaiseExpected("bytes", ib.get());
        return nullptr;
      }
      // Just the parts that differ from the defaults are written, with None standing for the
      // others. The condition is put around the result afterwards, so the location and scope end
      // up inside the conditional entry.
      piece = Ref(PrefixWithLocationAndScope(ib.get(), loc_differs ? loc.get() : Py_None,
                                             scope_differs ? scope.get() : Py_None));
      if (!piece) return nullptr;
      if (cond.get() != Py_None) {
        Ref build(ModuleConst(gNames.BuildConditionalInfo));
        if (!build) return nullptr;
        piece = Ref(PyObject_CallFunctionObjArgs(build.get(), cond.get(), piece.get(), nullptr));
        if (!piece) return nullptr;
      }
    }
    if (PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
  }
  // A single piece is returned itself and not copied. An empty list goes to the join, which gives
  // empty bytes.
  if (PyList_GET_SIZE(pieces.get()) == 1) return Py_NewRef(PyList_GET_ITEM(pieces.get(), 0));
  return PyBytes_Join(gText.b_semi, pieces.get());
}

// Specialization.

PyObject* SpecializeInfoBytes(PyObject* ibytes, PyObject* specialized_scope) {
  if (gDebugChecks) {
    if (!extkit::DebugCheck(specialized_scope != Py_None)) return nullptr;
    const int has = PySequence_Contains(specialized_scope, gText.lsqb);
    if (has < 0 || !extkit::DebugCheck(has == 1)) return nullptr;
  }
  const char* p;
  Py_ssize_t n;
  // Entries of other kinds are returned unchanged before the test for exact bytes below, so a
  // bytearray is accepted for them but refused for a class or function entry.
  if (!extkit::ToBytePtr(ibytes, &p, &n)) return nullptr;
  const char kind = KindOf(p, n);
  if (kind != var::kClassKind && kind != var::kFunctionKind && kind != var::kMethodKind &&
      kind != var::kUnboundMethodKind) {
    return Py_NewRef(ibytes);
  }
  if (!PyBytes_CheckExact(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  Py_ssize_t open = FindIn(p, var::kPrefixLen, n, "(");
  if (open == -2) return nullptr;
  // Without a parenthesis the name runs to the end of the entry.
  if (open == -1) open = n;
  Ref leading(PyBytes_FromStringAndSize(p + var::kPrefixLen, open - var::kPrefixLen));
  if (!leading) return nullptr;
  Ref spec(AsUtf8(specialized_scope));
  if (!spec) return nullptr;
  if (spec.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Ref fn(ModuleConst(gNames._GeUtf8SpecializationReplaceLen));
  if (!fn) return nullptr;
  // The function answers how many bytes at the start of the name the specialized scope replaces. A
  // negative answer means that it does not apply, and the entry is returned as it came.
  Ref covered(PyObject_CallFunction(fn.get(), "OnOn", leading.get(), PyBytes_GET_SIZE(leading.get()),
                                    spec.get(), PyBytes_GET_SIZE(spec.get())));
  if (!covered) return nullptr;
  const Py_ssize_t k = PyLong_AsSsize_t(covered.get());
  if (k == -1 && PyErr_Occurred()) return nullptr;
  if (k < 0) return Py_NewRef(ibytes);
  // Bounded by the length of the entry, so the copy of the tail cannot start past the end. With a
  // name of "Foo", the scope "Foo[int]" and an answer of 3, the payload "Foo(Base)" becomes
  // "Foo[int](Base)".
  const Py_ssize_t tail = var::kPrefixLen + k < n ? var::kPrefixLen + k : n;
  std::string out(p, var::kPrefixLen);
  out.append(PyBytes_AS_STRING(spec.get()), PyBytes_GET_SIZE(spec.get()));
  out.append(p + tail, n - tail);
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Kind predicates and the kind filter.

static int KindMatches(CKindFilter* self, char kind) { return CKindFilter_KindMatches(self, kind); }

const CKindFilter_vtab kKindFilterVtab = {KindMatches};

// Filled by position, so the order has to match the declaration of _CPackedOps_vtab. Several
// entries share a signature, and swapping two of those would compile without an error.
const _CPackedOps_vtab kPackedOpsVtab = {
    Kind,
    UnpackTypedLiteral,
    PackTypeParameter,
    UnpackTypeParameter,
    _UnpackDeclTypeParams,
    _PackDeclTypeParams,
    PackTypeAlias,
    UnpackTypeAlias,
    PackWithinExpr,
    UnpackWithinExpr,
    PackExpression,
    UnpackExpression,
    PackAugAssignment,
    UnpackAugAssignment,
    PackCalled,
    UnpackCalled,
    PackDiscardCallResultStatement,
    UnpackDiscardCallResultStatement,
    PackPlainEquiv,
    UnpackPlainEquiv,
    PackSetTrailers,
    UnpackSetTrailers,
    PackFromImport,
    UnpackFromImport,
    UnpackFullImportName,
    PackSet,
    UnpackSet,
    FindNonSuffixEnd,
    FindLogicalIndexSuffixStart,
    GetLogicalIndex,
    StripLogicalIndexSuffix,
    AppendLogicalIndexBytesSuffix,
};

// ---------------------------------------------------------------------------
// The record classes of info-bytes entries and the kind filter.

// Stores `value` into `field` when it is exactly a str or None, else "Expected str, got X".
static bool SetTextField(PyObject*& field, PyObject* value) {
  // The exact type is asked for, so a subclass of str is refused. On failure the field keeps its
  // old value.
  if (value != Py_None && !PyUnicode_CheckExact(value)) {
    extkit::RaiseExpected("str", value);
    return false;
  }
  extkit::SetField(field, value);
  return true;
}

static bool SetListField(PyObject*& field, PyObject* value) {
  if (value != Py_None && !PyList_CheckExact(value)) {
    extkit::RaiseExpected("list", value);
    return false;
  }
  extkit::SetField(field, value);
  return true;
}

// CDefInfo.

static int DefInfoFill(CDefInfo* self, PyObject* const* v) {
  // v holds the seven values in the order of the fields. The last three may be null, which means
  // None; the first four must be given. Fields are stored one after the other, so after a failure
  // those before it have already changed.
  extkit::SetField(self->prefix, v[0]);
  if (!SetTextField(self->scope_name, v[1])) return -1;
  extkit::SetField(self->signature, v[2]);
  extkit::SetField(self->decorators, v[3]);
  PyObject* args = v[4] ? v[4] : Py_None;
  // None is kept, as it marks arguments that were not parsed. Other sequences become a tuple, so a
  // list that the caller goes on changing does not affect the record.
  if (args == Py_None || PyTuple_CheckExact(args)) {
    extkit::SetField(self->arg_info_list, args);
  } else {
    Ref tuple(PySequence_Tuple(args));
    if (!tuple) return -1;
    extkit::SetField(self->arg_info_list, tuple.get());
  }
  extkit::SetField(self->return_hint, v[5] ? v[5] : Py_None);
  return SetListField(self->decl_type_params, v[6] ? v[6] : Py_None) ? 0 : -1;
}

static int DefInfoInit(CDefInfo* self, PyObject* prefix, PyObject* scope_name,
                       PyObject* signature, PyObject* decorators, PyObject* arg_info_list,
                       PyObject* return_hint, PyObject* decl_type_params) {
  PyObject* const v[] = {prefix, scope_name, signature, decorators, arg_info_list, return_hint,
                         decl_type_params};
  return DefInfoFill(self, v);
}

const initproc DefInfo_init =
    py::Method<DefInfoInit, "__init__", extkit::AsNone, py::Arg<"prefix">, py::Arg<"scope_name">,
               py::Arg<"signature">, py::Arg<"decorators">, py::Opt<"arg_info_list">,
               py::Opt<"return_hint">, py::Opt<"decl_type_params">>::Init<"__init__">;

static CDefInfo* NewDefInfo(PyObject* prefix, PyObject* scope_name, PyObject* signature,
                     PyObject* decorators, PyObject* arg_info_list, PyObject* return_hint,
                     PyObject* decl_type_params) {
  // The fields are None from the start, so when the fill fails halfway the record can be released
  // like a complete one.
  Ref o(NoneFieldsNew<CDefInfo, 7>(&gDefInfoType, nullptr, nullptr));
  if (!o) return nullptr;
  PyObject* const v[] = {prefix, scope_name, signature, decorators, arg_info_list, return_hint,
                         decl_type_params};
  if (DefInfoFill(reinterpret_cast<CDefInfo*>(o.get()), v) < 0) return nullptr;
  return reinterpret_cast<CDefInfo*>(o.release());
}

PyObject* DefInfo_repr(PyObject* o) {
  auto* s = reinterpret_cast<CDefInfo*>(o);
  return PyUnicode_FromFormat(
      "CDefInfo(prefix=%R, scope_name=%R, signature=%R, decorators=%R, arg_info_list=%R, "
      "return_hint=%R, decl_type_params=%R)",
      s->prefix, s->scope_name, s->signature, s->decorators, s->arg_info_list, s->return_hint,
      s->decl_type_params);
}

// A copy with some fields replaced; a field not passed, or passed as the sentinel,
// keeps its value.
static PyObject* DefInfoReplace(CDefInfo* s, PyObject* prefix, PyObject* scope_name,
                                PyObject* signature, PyObject* decorators,
                                PyObject* arg_info_list, PyObject* return_hint) {
  PyObject* const a[] = {prefix, scope_name, signature, decorators, arg_info_list, return_hint};
  PyObject* const mine[] = {s->prefix,        s->scope_name,  s->signature,
                            s->decorators,    s->arg_info_list, s->return_hint};
  PyObject* v[7];
  // Both a null and the sentinel keep the old value, while None is a real replacement:
  // _replace(return_hint=None) clears the hint.
  for (int i = 0; i < 6; ++i) v[i] = a[i] && a[i] != gSentinel ? a[i] : mine[i];
  v[6] = Py_None;  // the declared type parameters are not carried over
  // The copy has the class of the original, subclasses included, but is allocated directly and its
  // __init__ is not run.
  PyTypeObject* type = Py_TYPE(s);
  Ref o(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  // Treats the fields from prefix onwards as an array of seven. This depends on CDefInfo declaring
  // them next to each other, so a new member must not be put between them. They are set to None
  // first, as the fill may fail before it has reached all of them.
  auto** fields = &reinterpret_cast<CDefInfo*>(o.get())->prefix;
  for (int i = 0; i < 7; ++i) fields[i] = Py_NewRef(Py_None);
  if (DefInfoFill(reinterpret_cast<CDefInfo*>(o.get()), v) < 0) return nullptr;
  return o.release();
}

// An empty tuple counts as parsed; None alone means that UnpackDefInfoStr ran without parse_args.
static int DefInfo_AreArgsParsed(CDefInfo* self) { return self->arg_info_list != Py_None; }

PyMethodDef gDefInfoMethods[] = {
    py::Method<DefInfoReplace, "_replace", py::AsObject<>, extkit::KeywordOnly,
               py::Opt<"prefix">, py::Opt<"scope_name">, py::Opt<"signature">,
               py::Opt<"decorators">, py::Opt<"arg_info_list">, py::Opt<"return_hint">>::Def(),
    py::Method<DefInfo_AreArgsParsed, "AreArgsParsed", py::AsBool>::Def(),
    extkit::kEndMethods};

PyMemberDef gDefInfoMembers[] = {
    EXTKIT_READONLY_MEMBER(CDefInfo, prefix),        EXTKIT_READONLY_MEMBER(CDefInfo, scope_name),
    EXTKIT_READONLY_MEMBER(CDefInfo, signature),     EXTKIT_READONLY_MEMBER(CDefInfo, decorators),
    EXTKIT_READONLY_MEMBER(CDefInfo, arg_info_list), EXTKIT_READONLY_MEMBER(CDefInfo, return_hint),
    EXTKIT_READONLY_MEMBER(CDefInfo, decl_type_params), {nullptr, 0, 0, 0, nullptr}};

// CUnpackedClassInfo.

static int ClassInfoFill(CUnpackedClassInfo* self, PyObject* scope_name, PyObject* decl_type_params,
                  PyObject* bases_text) {
  // Used by __init__ and by NewClassInfo, so records made in C obey the same types: exact strs or
  // None for the texts, an exact list or None for the parameters.
  if (!SetTextField(self->scope_name, scope_name) ||
      !SetListField(self->decl_type_params, decl_type_params) ||
      !SetTextField(self->bases_text, bases_text)) {
    return -1;
  }
  return 0;
}

const initproc UnpackedClassInfo_init =
    py::Method<ClassInfoFill, "__init__", extkit::AsNone, py::Arg<"scope_name">,
               py::Arg<"decl_type_params">, py::Arg<"bases_text">>::Init<"__init__">;

static CUnpackedClassInfo* NewClassInfo(PyObject* scope_name, PyObject* decl_type_params,
                                 PyObject* bases_text) {
  Ref o(NoneFieldsNew<CUnpackedClassInfo, 3>(&gUnpackedClassInfoType, nullptr, nullptr));
  if (!o ||
      ClassInfoFill(reinterpret_cast<CUnpackedClassInfo*>(o.get()), scope_name, decl_type_params,
                    bases_text) < 0) {
    return nullptr;
  }
  return reinterpret_cast<CUnpackedClassInfo*>(o.release());
}

PyObject* UnpackedClassInfo_richcompare(PyObject* a, PyObject* b, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  // An object of another type is simply unequal. Returning NotImplemented is kept for the ordering
  // operators, so the other operand is not asked for == and !=.
  if (!PyObject_TypeCheck(b, &gUnpackedClassInfoType)) return PyBool_FromLong(op == Py_NE);
  auto* x = reinterpret_cast<CUnpackedClassInfo*>(a);
  auto* y = reinterpret_cast<CUnpackedClassInfo*>(b);
  Ref last;
  const std::pair<PyObject*, PyObject*> fields[] = {{x->scope_name, y->scope_name},
                                                    {x->decl_type_params, y->decl_type_params},
                                                    {x->bases_text, y->bases_text}};
  for (const auto& [f, g] : fields) {
    // Compares field by field and stops at the first difference, like a chain of "and": for == the
    // answer is the object that the deciding comparison gave, and for != it is the negated truth
    // of that object.
    last = Ref(PyObject_RichCompare(f, g, Py_EQ));
    if (!last) return nullptr;
    const int truth = PyObject_IsTrue(last.get());
    if (truth < 0) return nullptr;
    if (!truth) break;
  }
  if (op == Py_EQ) return last.release();
  const int truth = PyObject_IsTrue(last.get());
  return truth < 0 ? nullptr : PyBool_FromLong(!truth);
}

PyMemberDef gClassInfoMembers[] = {EXTKIT_READONLY_MEMBER(CUnpackedClassInfo, scope_name),
                                   EXTKIT_READONLY_MEMBER(CUnpackedClassInfo, decl_type_params),
                                   EXTKIT_READONLY_MEMBER(CUnpackedClassInfo, bases_text),
                                   {nullptr, 0, 0, 0, nullptr}};

// CUnpackedDeclTypeParam.

static int DeclTypeParamInit(CUnpackedDeclTypeParam* self, PyObject* name, PyObject* prefix,
                             PyObject* expr, PyObject* default_) {
  PyObject* const v[] = {name, prefix, expr, default_};
  PyObject** fields[] = {&self->name, &self->prefix, &self->expr, &self->default_};
  for (int i = 0; i < 4; ++i) {
    // Omitted arguments arrive as null and are stored as None. Unlike NewDeclTypeParam, this
    // refuses values that are not exact strs.
    if (!SetTextField(*fields[i], v[i] ? v[i] : Py_None)) return -1;
  }
  return 0;
}

const initproc DeclTypeParam_init =
    py::Method<DeclTypeParamInit, "__init__", extkit::AsNone, py::Arg<"name">, py::Opt<"prefix">,
               py::Opt<"expr">, py::Opt<"default">>::Init<"__init__">;

PyObject* DeclTypeParam_repr(PyObject* o) {
  auto* s = reinterpret_cast<CUnpackedDeclTypeParam*>(o);
  Ref text(PyUnicode_FromFormat("CUnpackedDeclTypeParam(%R", s->name));
  if (!text) return nullptr;
  const std::pair<const char*, PyObject*> parts[] = {
      {", prefix=", s->prefix}, {", expr=", s->expr}, {", default=", s->default_}};
  for (const auto& [label, value] : parts) {
    // Fields that are None are left out, so a parameter with just a bound prints as
    // CUnpackedDeclTypeParam('T', expr='int').
    if (value == Py_None) continue;
    Ref piece(PyUnicode_FromFormat("%s%R", label, value));
    if (!piece) return nullptr;
    text = Ref(PyUnicode_Concat(text.get(), piece.get()));
    if (!text) return nullptr;
  }
  return PyUnicode_Concat(text.get(), gText.rpar);
}

const extkit::ObjectField kDeclNameField{offsetof(CUnpackedDeclTypeParam, name), &PyUnicode_Type,
                                         "str"};
const extkit::ObjectField kDeclPrefixField{offsetof(CUnpackedDeclTypeParam, prefix),
                                           &PyUnicode_Type, "str"};
const extkit::ObjectField kDeclExprField{offsetof(CUnpackedDeclTypeParam, expr), &PyUnicode_Type,
                                         "str"};
const extkit::ObjectField kDeclDefaultField{offsetof(CUnpackedDeclTypeParam, default_),
                                            &PyUnicode_Type, "str"};
// Python sees the last field as "default"; the C++ member has a trailing underscore because
// default is a keyword.
PyGetSetDef gDeclTypeParamGetSet[] = {
    extkit::ObjectFieldDef("name", &kDeclNameField, nullptr),
    extkit::ObjectFieldDef("prefix", &kDeclPrefixField, nullptr),
    extkit::ObjectFieldDef("expr", &kDeclExprField, nullptr),
    extkit::ObjectFieldDef("default", &kDeclDefaultField, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// CKindFilter.

PyObject* KindFilter_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CKindFilter*>(o);
  // The table of functions is set here and not in __init__, so C callers can use it on an object
  // whose __init__ has not run.
  self->vtab = &kKindFilterVtab;
  self->fValidKinds = Py_NewRef(Py_None);
  return o;
}

// The table index of one accepted prefix: its second byte.  Anything but a sequence
// whose second item is an int in 0 to 255 is refused, so no index leaves the table.
static int SecondByteOf(PyObject* prefix) {
  // The common case of bytes is answered without creating an object. Bytes shorter than two fall
  // through to the general path, where fetching item 1 raises an IndexError.
  if (PyBytes_Check(prefix) && PyBytes_GET_SIZE(prefix) >= 2) {
    return static_cast<unsigned char>(PyBytes_AS_STRING(prefix)[1]);
  }
  Ref item(PySequence_GetItem(prefix, 1));
  if (!item) return -1;
  if (!PyLong_Check(item.get())) {
    PyErr_Format(PyExc_TypeError, "kind prefix %R has no integer second item", prefix);
    return -1;
  }
  const long code = PyLong_AsLong(item.get());
  if (code == -1 && PyErr_Occurred()) return -1;
  if (code < 0 || code > 255) {
    PyErr_Format(PyExc_ValueError, "kind code out of range in %R", prefix);
    return -1;
  }
  return static_cast<int>(code);
}

// The accepted kinds: prefixes (bytes), or kind codes that become prefixes.
static int KindFilterInit(CKindFilter* self, extkit::Items given) {
  const Py_ssize_t n = given.count;
  Ref kinds;
  // The first item decides for all of them. When it is not bytes each item is treated as a code,
  // so a list that mixes codes and prefixes fails in one of the conversions.
  if (n > 0 && !PyBytes_Check(given.items[0])) {
    kinds = Ref(PyTuple_New(n));
    if (!kinds) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A one-item list is what makes PyBytes_FromObject build a single byte: 67 gives b"C". Codes
      // outside 0 to 255 raise a ValueError there.
      Ref one(PyList_New(1));
      if (!one) return -1;
      PyList_SET_ITEM(one.get(), 0, Py_NewRef(given.items[i]));
      Ref code(PyBytes_FromObject(one.get()));
      if (!code) return -1;
      Ref prefix(PyNumber_Add(gText.b_colon, code.get()));
      if (!prefix) return -1;
      PyTuple_SET_ITEM(kinds.get(), i, prefix.release());
    }
  } else {
    kinds = Ref(extkit::ItemsTuple(given));
    if (!kinds) return -1;
  }
  extkit::SetField(self->fValidKinds, kinds.get());
  self->fIncludesPlainEquiv = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int eq = PyObject_RichCompareBool(var::kPlainEquivSpec, PyTuple_GET_ITEM(kinds.get(), i),
                                            Py_EQ);
    if (eq < 0) return -1;
    if (eq) {
      self->fIncludesPlainEquiv = 1;
      break;
    }
  }
  // Cleared before it is filled, so calling __init__ again does not leave kinds of the earlier
  // call accepted.
  memset(self->_fValidSecondCharArray, 0, sizeof(self->_fValidSecondCharArray));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* prefix = PyTuple_GET_ITEM(kinds.get(), i);
    if (gDebugChecks) {
      const Py_ssize_t len = PyObject_Length(prefix);
      if (len < 0 || !extkit::DebugCheck(len == 2)) return -1;
    }
    const int code = SecondByteOf(prefix);
    if (code < 0) return -1;
    // One slot for each possible byte value: testing a kind is then a lookup and does not search
    // the tuple of prefixes.
    self->_fValidSecondCharArray[code] = 1;
  }
  // Bare text has no prefix byte of its own, and KindOf reports it under a fixed code. That code's
  // slot has to be set separately, or entries without a prefix would be turned away.
  if (self->fIncludesPlainEquiv) {
    self->_fValidSecondCharArray[static_cast<unsigned char>(var::kPlainEquivKind)] = 1;
  }
  return 0;
}

const initproc KindFilter_init =
    py::Method<KindFilterInit, "__init__", extkit::AsNone, extkit::Rest<"kinds">>::Init<"__init__">;

static PyObject* KindFilter_includes_plain_equiv(PyObject* o, void*) {
  return PyBool_FromLong(reinterpret_cast<CKindFilter*>(o)->fIncludesPlainEquiv);
}

PyMemberDef gKindFilterMembers[] = {
    EXTKIT_READONLY_MEMBER(CKindFilter, fValidKinds),
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef gKindFilterGetSet[] = {
    {"fIncludesPlainEquiv", KindFilter_includes_plain_equiv, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
}  // namespace symrec

namespace symrec::py {
// Info-bytes entries.

// A kind code; 0 with an exception set is a failure.
struct AsKind {
  using CType = char;
  static constexpr char kError = 0;
  static PyObject* ToPython(char kind) {
    // The value 0 alone is not enough for a failure; there must be an exception too.
    if (kind == kError && PyErr_Occurred()) return nullptr;
    // Going through signed char gives the same number on platforms where plain char is unsigned,
    // and the same as GetInfoBytesKindForm and KindIn use.
    return PyLong_FromLong(static_cast<signed char>(kind));
  }
};

// An operation of the packer object that does not read it.
template <PyObject* (*Fn)(PyObject*)>
PyObject* Unbound(Packed*, PyObject* o) {
  return Fn(o);
}

// Only exact bytes (or None) are read.
static PyObject* UnpackTypeHintForm(Packed*, PyObject* ibytes) {
  // Stricter than EntryBytes, which would accept a subclass of bytes. None is let through here and
  // then fails in UnpackTypeHint with the message for a wrong type.
  if (ibytes != Py_None && !PyBytes_CheckExact(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  return symrec::UnpackTypeHint(ibytes);
}

template <auto Body, extkit::FixedName Name, class Result, extkit::FixedName Param>
using OnBytes = Method<Body, Name, Result, Arg<Param, Bytes>>;
using EntryRange = extkit::Record<EntryRangeArgs, extkit::Field<"start", &EntryRangeArgs::start>,
                                  extkit::Field<"end", &EntryRangeArgs::end>>;

PyMethodDef gPackedOpsMethods[] = {
    Method<Kind, "Kind", AsKind, Arg<"ibytes", Bytes>,
           extkit::Record<KindArgs, extkit::Field<"start", &KindArgs::start>>>::Def(),
    Method<UnpackTypedLiteral, "UnpackTypedLiteral", AsObject<>, Arg<"ibytes", Bytes>,
           extkit::Record<UnpackTypedLiteralArgs,
                          extkit::Field<"end", &UnpackTypedLiteralArgs::end>>>::Def(),
    Method<PackTypeParameter, "PackTypeParameter", AsObject<>, Arg<"prefix">, Arg<"expr">,
           Arg<"default">>::Def(),
    OnBytes<UnpackTypeParameter, "UnpackTypeParameter", AsObject<CUnpackedDeclTypeParam>,
            "packed">::Def(),
    Method<_UnpackDeclTypeParams, "_UnpackDeclTypeParams", AsObject<>,
           Arg<"param_subscripts", Str>>::Def(),
    Method<_PackDeclTypeParams, "_PackDeclTypeParams", AsObject<>,
           Arg<"param_decl_defn_list", extkit::Exact<&PyList_Type, true>>>::Def(),
    Method<PackTypeAlias, "PackTypeAlias", AsObject<>, Arg<"name">, Arg<"param_defn_subscripts">,
           Arg<"definition">>::Def(),
    Method<UnpackTypeAlias, "UnpackTypeAlias", AsObject<>, Arg<"packed", Bytes>,
           EntryRange>::Def(),
    Method<PackWithinExpr, "PackWithinExpr", AsObject<>, Arg<"tok_i">>::Def(),
    OnBytes<UnpackWithinExpr, "UnpackWithinExpr", AsInt<Py_ssize_t>, "packed">::Def(),
    Method<PackExpression, "PackExpression", AsObject<>, Arg<"expr", Str>>::Def(),
    OnBytes<UnpackExpression, "UnpackExpression", AsObject<>, "packed">::Def(),
    Method<PackAugAssignment, "PackAugAssignment", AsObject<>, Arg<"op">, Arg<"rhs">>::Def(),
    Method<UnpackAugAssignment, "UnpackAugAssignment", AsObject<>, Arg<"ibytes", Bytes>,
           EntryRange>::Def(),
    Method<PackCalled, "PackCalled", AsObject<>, Arg<"trailer">, Arg<"args_text">>::Def(),
    OnBytes<UnpackCalled, "UnpackCalled", AsObject<>, "ibytes">::Def(),
    Method<PackDiscardCallResultStatement, "PackDiscardCallResultStatement", AsObject<>,
           Arg<"stmt_text">>::Def(),
    OnBytes<UnpackDiscardCallResultStatement, "UnpackDiscardCallResultStatement", AsObject<>,
            "ibytes">::Def(),
    Method<PackPlainEquiv, "PackPlainEquiv", AsObject<>, Arg<"expr_text">>::Def(),
    OnBytes<UnpackPlainEquiv, "UnpackPlainEquiv", AsObject<>, "ibytes">::Def(),
    Method<PackSetTrailers, "PackSetTrailers", AsObject<>, Arg<"trailers_text">,
           Arg<"expr_text">>::Def(),
    OnBytes<UnpackSetTrailers, "UnpackSetTrailers", AsObject<>, "ibytes">::Def(),
    Method<PackFromImport, "PackFromImport", AsObject<>, Arg<"from_name">,
           Arg<"import_name">>::Def(),
    OnBytes<UnpackFromImport, "UnpackFromImport", AsObject<>, "ibytes">::Def(),
    OnBytes<UnpackFullImportName, "UnpackFullImportName", AsObject<>, "ibytes">::Def(),
    Method<PackSet, "PackSet", AsObject<>, Arg<"logical_index">>::Def(),
    OnBytes<UnpackSet, "UnpackSet", AsInt<Py_ssize_t>, "ibytes">::Def(),
    OnBytes<FindNonSuffixEnd, "FindNonSuffixEnd", AsInt<Py_ssize_t>, "ibytes">::Def(),
    OnBytes<FindLogicalIndexSuffixStart, "FindLogicalIndexSuffixStart", AsInt<Py_ssize_t>,
            "ibytes">::Def(),
    Method<GetLogicalIndex, "GetLogicalIndex", AsInt<Py_ssize_t>, Arg<"ibytes", Bytes>,
           extkit::Record<GetLogicalIndexArgs,
                          extkit::Field<"suffix_start", &GetLogicalIndexArgs::suffix_start>>>::Def(),
    OnBytes<StripLogicalIndexSuffix, "StripLogicalIndexSuffix", AsObject<>, "ibytes">::Def(),
    Method<AppendLogicalIndexBytesSuffix, "AppendLogicalIndexBytesSuffix", AsObject<>,
           Arg<"ibytes", Bytes>, Arg<"logical_i_bytes", Bytes>>::Def(),
    Method<Unbound<symrec::PackTypeHint>, "PackTypeHint", AsObject<>, Arg<"hint">>::Def(),
    Method<UnpackTypeHintForm, "UnpackTypeHint", AsObject<>, Arg<"ibytes">>::Def(),
    extkit::kEndMethods};

// Module functions of info bytes.

// The kind of the entry a bytes or bytearray value starts with.
static PyObject* GetInfoBytesKindForm(PyObject* ibytes_ptr) {
  const char* p;
  Py_ssize_t n;
  if (!extkit::ToBytePtr(ibytes_ptr, &p, &n)) return nullptr;
  return PyLong_FromLong(static_cast<signed char>(KindOf(p, n)));
}

// Python equality of `kind` with each code in turn.
static int KindIn(PyObject* kind, std::initializer_list<char> codes) {
  for (char code : codes) {
    Ref value(PyLong_FromLong(static_cast<signed char>(code)));
    if (!value) return -1;
    // Compares as Python would, so any object that equals the code matches. The first match or
    // error ends the loop, and both are returned as they are.
    const int eq = PyObject_RichCompareBool(kind, value.get(), Py_EQ);
    if (eq != 0) return eq;
  }
  return 0;
}

static int IsDefKindForm(PyObject* kind) {
  return KindIn(kind, {var::kFunctionKind, var::kMethodKind, var::kUnboundMethodKind});
}

static int IsDefOrClassKindForm(PyObject* kind) {
  return KindIn(kind,
                {var::kFunctionKind, var::kMethodKind, var::kUnboundMethodKind, var::kClassKind});
}

static int ValidOnDiskMtimeForm(double disk_mtime, int not_exist_ok) {
  return symrec::ValidOnDiskMtime(disk_mtime, not_exist_ok);
}

// The same test on any objects, by Python comparison: disk_mtime > 1, or == 0 when
// not_exist_ok; answers the comparison's own result.
static PyObject* ValidOnDiskMtimeObjectsForm(PyObject* disk_mtime, PyObject* not_exist_ok) {
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref later(PyObject_RichCompare(disk_mtime, one.get(), Py_GT));
  if (!later) return nullptr;
  const int truth = PyObject_IsTrue(later.get());
  if (truth < 0) return nullptr;
  // The comparison's own object is returned, which need not be a bool when the operand defines its
  // own operators. A time of 1 is not greater than 1 and gives a false result; 0 gives a true one
  // just with not_exist_ok.
  if (truth) return later.release();
  const int ok = PyObject_IsTrue(not_exist_ok);
  if (ok < 0) return nullptr;
  if (!ok) Py_RETURN_FALSE;
  return PyObject_RichCompare(disk_mtime, zero.get(), Py_EQ);
}

// Only an index-like kind, within a C char.
static int KindMatchesForm(CKindFilter* self, PyObject* kind) {
  // Refuses floats and strs before the conversion. Both this and a code outside -128 to 127 give
  // -2 with an exception, so the narrowing cast below cannot change the value.
  if (!PyIndex_Check(kind)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -2;
  }
  long long code;
  if (!extkit::ToSignedInRange(kind, -128, 127, "char", &code)) return -2;
  return KindMatches(self, static_cast<char>(code));
}

PyMethodDef gKindFilterMethods[] = {
    Method<KindMatchesForm, "KindMatches", AsBool, Arg<"kind">>::Def(),
    extkit::kEndMethods};

template <auto Body, extkit::FixedName Name, extkit::FixedName Param>
using Object1 = forms::Object1<Body, Name, Param>;

// The module functions of info bytes, in namespace order.  IsDefKind and
// IsDefOrClassKind are bound to the generic forms afterwards.
PyMethodDef gInfoFunctions[] = {
    Function<symrec::BuildDefInfoStr, "BuildDefInfoStr", AsObject<>, Arg<"prefix">,
             Arg<"scope_name">, Arg<"decl_type_params">, Arg<"decl_args">, Arg<"return_hint">,
             Arg<"decorator_names">>::Def(),
    Function<symrec::UnpackDefInfoStr, "UnpackDefInfoStr", AsObject<CDefInfo>, Arg<"info", Bytes>,
             extkit::Record<UnpackDefInfoStrArgs,
                            extkit::Field<"parse_args", &UnpackDefInfoStrArgs::parse_args, Truth>,
                            extkit::Field<"from_typeshed_pyi",
                                          &UnpackDefInfoStrArgs::from_typeshed_pyi, Truth>,
                            extkit::Field<"is_builtins", &UnpackDefInfoStrArgs::is_builtins,
                                          Truth>>>::Def(),
    Function<TextArgInfoListForSignature, "_TextArgInfoListForSignature", AsObject<>,
             Arg<"signature", Bytes>, Arg<"from_pyi_file", Truth>,
             Opt<"all_pos_only_args", Truth, 0>>::Def(),
    Function<TypeHintStrFromDefBytes, "_TypeHintStrFromDefBytes", AsObject<>, Arg<"b", Bytes>,
             Arg<"start_pos">, Arg<"end_pos">>::Def(),
    Object1<symrec::SplitDefSignature, "SplitDefSignature", "signature">::Def(),
    Function<symrec::BuildArgInfo, "BuildArgInfo", AsObject<>, Arg<"arg_i">,
             Arg<"callable_name">>::Def(),
    Object1<symrec::UnpackArgInfo, "UnpackArgInfo", "ibytes">::Def(),
    Function<symrec::BuildDecoratorInfo, "BuildDecoratorInfo", AsObject<>, Arg<"index">,
             Arg<"code">>::Def(),
    Function<symrec::BuildClassInfo, "BuildClassInfo", AsObject<>, Arg<"scope_name">,
             Arg<"decl_type_params">, Arg<"base_text">>::Def(),
    Function<symrec::UnpackClassInfo, "UnpackClassInfo", AsObject<CUnpackedClassInfo>,
             Arg<"ibytes", Bytes>>::Def(),
    Function<symrec::SpecializeInfoBytes, "SpecializeInfoBytes", AsObject<>, Arg<"ibytes">,
             Arg<"specialized_scope">>::Def(),
    Function<symrec::BuildLiteralInfo, "BuildLiteralInfo", AsObject<>, Arg<"type_name">,
             Arg<"literal">>::Def(),
    Object1<symrec::BuildTypingExprForInferredTypeHint, "BuildTypingExprForInferredTypeHint",
            "name">::Def(),
    Object1<symrec::UnpackTypingExprFromInferredTypeHint, "UnpackTypingExprFromInferredTypeHint",
            "info">::Def(),
    Function<symrec::BuildConditionalInfo, "BuildConditionalInfo", AsObject<>, Arg<"cond">,
             Arg<"info">>::Def(),
    forms::Truth1<symrec::InfoDefinesScope, "InfoDefinesScope", "ibytes">::Def(),
    Function<symrec::BuildInfoBytesForInfoList, "BuildInfoBytesForInfoList", AsObject<>,
             Arg<"info_list">, Arg<"default_loc">, Arg<"default_scope_name">>::Def(),
    Function<symrec::ScopeNameDefinedByInfo, "ScopeNameDefinedByInfo", AsObject<>,
             Arg<"ibytes", Bytes>>::Def(),
    Object1<symrec::GetLogicalIndexFromInfoBytes, "GetLogicalIndexFromInfoBytes", "ibytes">::Def(),
    Function<symrec::JoinInfoBytes, "JoinInfoBytes", AsObject<>, Arg<"ibytes1", Bytes>,
             Arg<"ibytes2", Bytes>>::Def(),
    Object1<GetInfoBytesKindForm, "GetInfoBytesKind", "ibytes_ptr">::Def(),
    Function<ValidOnDiskMtimeForm, "ValidOnDiskMtime", AsBool, Arg<"disk_mtime">,
             Arg<"not_exist_ok", Truth>>::Def(),
    forms::Truth1<IsDefKindForm, "_ByteCodeIsDefKind", "kind">::Def(),
    forms::Truth1<IsDefOrClassKindForm, "_ByteCodeIsDefOrClassKind", "kind">::Def(),
    Function<ValidOnDiskMtimeObjectsForm, "_ByteCode_ValidOnDiskMtime", AsObject<>,
             Arg<"disk_mtime">, Arg<"not_exist_ok">>::Def(),
    extkit::kEndMethods};
}  // namespace symrec::py

namespace symrec {
// ---------------------------------------------------------------------------
// Quick questions about a list of info entries.

int InfoContains(PyObject* ibytes, PyObject* kinds) {
  // A single bytes value is one kind to look for, not a sequence of kinds. Without this test the
  // loop at the end would iterate over its integers. On bytes the membership test is a substring
  // search.
  if (PyBytes_Check(kinds)) {
    const int r = PySequence_Contains(ibytes, kinds);
    return r < 0 ? -2 : r;
  }
  if (PyList_CheckExact(kinds) || PyTuple_CheckExact(kinds)) {
    // The size is read again in each round, since the comparison may run Python code that changes
    // a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(kinds); ++i) {
      const int r = PySequence_Contains(ibytes, PySequence_Fast_GET_ITEM(kinds, i));
      if (r != 0) return r < 0 ? -2 : 1;
    }
    return 0;
  }
  // Other iterables, such as sets and generators, are consumed up to the first hit. No kinds at
  // all gives 0.
  Ref it(PyObject_GetIter(kinds));
  if (!it) return -2;
  while (PyObject* item = PyIter_Next(it.get())) {
    const int r = PySequence_Contains(ibytes, item);
    Py_DECREF(item);
    if (r != 0) return r < 0 ? -2 : 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}
}  // namespace symrec

namespace symrec::py {
// Whether none of the entries is a use (a set, get, nonlocal or within-expression
// entry); -2 with an exception.
int InfoContainsNoUseForm(PyObject* ibytes) {
  Ref kinds(PyTuple_Pack(4, var::kSetPrefix, var::kGetPrefix, var::kNonlocalPrefix,
                         var::kWithinExprPrefix));
  if (!kinds) return -2;
  const int r = symrec::InfoContains(ibytes, kinds.get());
  // The answer is the opposite of InfoContains, but its failure must not be negated: !(-2) would
  // be 0 and hide the exception.
  return r < 0 ? -2 : !r;
}
}  // namespace symrec::py
