// pysource.symrec expression text utilities: search and split outside brackets and
// string literals, trailers, arguments and subscripts, literal recognition, name and
// text tests, location URLs, token lists, type-hint display, the builtin type names
// and the expression operations object.
#include "pysource/symrec/forms.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "extkit/bytescan.h"

namespace symrec {
// ---------------------------------------------------------------------------
// Search outside brackets and string literals.

// Byte offset of the first (or, with `last`, the last) occurrence of the target in
// [start, end) at depth 0 outside string literals; -1 when there is none, -2 with an
// exception.
Py_ssize_t NonNestedFindBytesPtr(const char* text, Py_ssize_t end, const char* target,
                                 Py_ssize_t target_len, Py_ssize_t start, bool last) {
  // Everything before the range's first bracket or quote lies at depth 0, so a byte search there
  // gives the same answer as the full scan. For "," in "a,b(c)" the first bracket is at 3 and
  // memchr over the three bytes before it answers 1. A target that is itself a bracket or quote
  // can't use this and takes the next branch.
  if (target_len == 1 && !IsBracketOrQuote(static_cast<unsigned char>(target[0]))) {
    // The empty range must leave here: memchr takes an unsigned length, and a negative end - start
    // would turn into a huge one.
    if (start >= end) return -1;
    const char c = target[0];
    const Py_ssize_t s = FindBracketOrQuote(text, start, end);
    if (s == end) {
      if (last) return extkit::LastByteOf(text, start, end, c);
      const void* hit = memchr(text + start, static_cast<unsigned char>(c), end - start);
      return hit ? static_cast<const char*>(hit) - text : -1;
    }
    // With `last` a hit before the first bracket settles nothing, since a later one may follow the
    // brackets, so that case goes on to the full scan.
    if (s > start && !last) {
      const void* hit = memchr(text + start, static_cast<unsigned char>(c), s - start);
      if (hit) return static_cast<const char*>(hit) - text;
    }
  } else if (target_len == 1 && !last) {
    // A bracket or quote target that is the range's first bracket or quote stands at
    // depth 0 outside any literal: a def record's "(" after its name, mostly.
    if (start >= end) return -1;
    const Py_ssize_t s = FindBracketOrQuote(text, start, end);
    if (s == end) return -1;
    // When the first bracket or quote is another character, the target may still stand at depth 0
    // further on, and the full scan below decides.
    if (text[s] == target[0]) return s;
  }
  quickget::tNonNestedStruct state;
  // This runs before the absence test below, so arguments the initialiser refuses give -2 even
  // when the text does not hold the target.
  if (quickget::InitNonNestedStruct(&state, text, target, target_len, start, end) < 0) return -2;
  // A target the range does not hold at all is not found at any depth: the library's
  // search says so at its speed, with no walk over the brackets and literals.
  if (target_len > 0 && start < end &&
      !memmem(text + start, static_cast<size_t>(end - start), target,
              static_cast<size_t>(target_len))) {
    return -1;
  }
  int64_t found = quickget::FindNextNonNestedStruct(&state);
  // A negative first result is either "none" (-1) or an error (-2), and both pass through
  // unchanged. With `last`, the loop below keeps asking the same state for the next hit and
  // remembers the latest one until the search runs dry.
  if (found < 0 || !last) return found;
  for (;;) {
    const int64_t next = quickget::FindNextNonNestedStruct(&state);
    if (next == -2) return -2;
    if (next < 0) return found;
    found = next;
  }
}

// A character position of a str as a byte offset of its UTF-8 form, normalised like a
// slice index first.
static Py_ssize_t AdjustNonNestedPosArgForStrText(PyObject* text, Py_ssize_t pos, Py_ssize_t utf8_len) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  pos = textkit::AdjustPosArg(pos, n);
  // Equal character and byte counts mean every character takes one byte, so positions need no
  // conversion. Otherwise, in "é,b" (3 characters, 4 bytes), position 2 becomes byte offset 3, and
  // position 3, the end, becomes 4 without a walk over the text.
  if (n == utf8_len || pos == 0) return pos;
  if (pos == n) return utf8_len;
  return Utf8BytesOfChars(text, pos);
}

// Slice-style normalisation of a range of a text of length `n`.
static void AdjustRange(Py_ssize_t n, Py_ssize_t* start, Py_ssize_t* end) {
  *start = textkit::AdjustPosArg(*start, n);
  *end = textkit::AdjustPosArg(*end, n);
}

// Answers in the units of the text: byte offsets for bytes, character positions for a str. The
// search itself always runs on UTF-8 bytes, so a str's range is converted on the way in and the
// hit on the way out. -1 means not found and -2 means an exception is set, so callers must test
// for -2 before treating a negative answer as "none".
Py_ssize_t NonNestedFind(PyObject* text_obj, PyObject* to_find, const NonNestedFindArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  const bool last = OptGiven(opt, 2) && opt->last;
  const char* target;
  Py_ssize_t target_len;
  // Exact bytes are used as they are and a bytes subclass is refused. Everything else goes to the
  // UTF-8 accessor, which raises TypeError itself for an object that is not a str.
  if (PyBytes_CheckExact(to_find)) {
    target = PyBytes_AS_STRING(to_find);
    target_len = PyBytes_GET_SIZE(to_find);
  } else if (PyBytes_Check(to_find)) {
    extkit::RaiseExpected("bytes", to_find);
    return -2;
  } else {
    target = PyUnicode_AsUTF8AndSize(to_find, &target_len);
    if (!target) return -2;
  }
  if (PyBytes_Check(text_obj)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(text_obj);
    // For bytes a negative end means the end of the text. That differs from the str branch below
    // and from NonNestedFindBytes, where a negative end counts back from the end.
    if (end < 0 || end > n) end = n;
    if (start < 0) start = 0;  // never passed by callers; nothing before the text is read
    if (start > end) return -1;
    return NonNestedFindBytesPtr(PyBytes_AS_STRING(text_obj), end, target, target_len, start,
                                 last);
  }
  if (!PyUnicode_Check(text_obj)) return -1;
  if (!PyUnicode_CheckExact(text_obj)) {
    extkit::RaiseExpected("str", text_obj);
    return -2;
  }
  Py_ssize_t u;
  const char* p = PyUnicode_AsUTF8AndSize(text_obj, &u);
  if (!p) return -2;
  start = AdjustNonNestedPosArgForStrText(text_obj, start, u);
  end = AdjustNonNestedPosArgForStrText(text_obj, end, u);
  if (end > u) end = u;
  const Py_ssize_t r = NonNestedFindBytesPtr(p, end, target, target_len, start, last);
  // Zero is the same position in both units and negative results are status codes, so only a
  // positive hit in a text with multi-byte characters is converted: in "é,b" the comma's byte
  // offset 2 becomes character 1.
  if (r > 0 && PyUnicode_GET_LENGTH(text_obj) != u) return CharsInUtf8(p, r);
  return r;
}

// NonNestedFind with a start and the other arguments at their defaults.
Py_ssize_t FindFrom(PyObject* text, PyObject* to_find, Py_ssize_t start, bool last) {
  NonNestedFindArgs args;
  // Marks three arguments as given although only two are set here: `end` is read as the struct
  // initialises it, so that initial value has to stand for the whole text.
  args.n = 3;
  args.start = start;
  args.last = last;
  return NonNestedFind(text, to_find, &args);
}

// The stricter form for bytes: both operands must be bytes (subclasses pass), None for the text
// raises the error its len() would, and the range follows slice rules, so an end of -1 leaves out
// the last byte.
Py_ssize_t NonNestedFindBytes(PyObject* text_bytes, PyObject* s_bytes,
                              const NonNestedFindBytesArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  const bool last = OptGiven(opt, 2) && opt->last;
  if (text_bytes == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  for (PyObject* o : {text_bytes, s_bytes}) {
    if (!PyBytes_Check(o)) {
      PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
      return -2;
    }
  }
  AdjustRange(PyBytes_GET_SIZE(text_bytes), &start, &end);
  return NonNestedFindBytesPtr(PyBytes_AS_STRING(text_bytes), end, PyBytes_AS_STRING(s_bytes),
                               PyBytes_GET_SIZE(s_bytes), start, last);
}

// The end of the element (byte, bracketed group or literal) starting at `pos`; -1 with
// an exception set on failure.
Py_ssize_t _NonInlineNextNonNestedUtf8PtrIndex(const char* p, Py_ssize_t pos, Py_ssize_t end_pos) {
  // Elements are consumed until the depth is back at 0. In "(a,b).c" from 0, the "(" makes it 1,
  // and the ")" at 4 brings it back to 0, so the answer is 5. For a plain byte the depth never
  // leaves 0 and the answer is pos + 1.
  int depth = 0;
  while (pos < end_pos) {
    const char c = p[pos];
    Py_ssize_t next = pos + 1;
    if (c == '"' || c == '\'') {
      // The literal's own token may begin at an f-string prefix just before the quote.
      Py_ssize_t first = pos;
      // Setting bit 0x20 lowers an ASCII letter, so F and R match as well ('F' is 0x46, and 0x46 |
      // 0x20 is 'f'). The byte before the quote may lie before the caller's start; the pos >= 1
      // and pos >= 2 tests keep the reads inside the buffer.
      auto is = [&](Py_ssize_t i, char lower) { return (p[i] | 0x20) == lower; };
      if (pos >= 1 && is(pos - 1, 'f')) {
        first = pos - 1;
      } else if (pos >= 2 && is(pos - 1, 'r') && is(pos - 2, 'f')) {
        first = pos - 2;
      }
      const Py_ssize_t e = gImp.GetTokenEndUtf8PtrAndLen(p, end_pos, first, 0);
      if (e == -2) return -1;
      // A token end at or before the quote would leave the loop standing still, so the rest of the
      // range is taken as one element.
      if (e <= pos) return end_pos;
      next = e;
    } else {
      depth += quickget::BracketDelta(c);
    }
    if (depth == 0) return next;
    pos = next;
  }
  // Reached with a group that does not close in the range, or with a walk that began on a closing
  // bracket, which takes the depth to -1 first. The range's end is then the element's end.
  return end_pos;
}

PyObject* FindStringEnd(PyObject* text, Py_ssize_t pos) {
  Ref index(PyLong_FromSsize_t(pos));
  if (!index) return nullptr;
  // Reading through the object's own indexing gives a position outside the text its usual
  // IndexError, which reaches the caller.
  Ref item(PyObject_GetItem(text, index.get()));
  if (!item) return nullptr;
  if (PyUnicode_Check(item.get()) && PyUnicode_GET_LENGTH(item.get()) == 1) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(item.get(), 0);
    if (c == '"' || c == '\'') return extkit::AsPosition<>::ToPython(gImp.GetTokenEnd(text, pos, 0));
  }
  // A character that is not a quote starts no literal, so the position comes back unchanged.
  // Callers can tell the two cases apart by comparing the answer with what they passed.
  return PyLong_FromSsize_t(pos);
}

Py_ssize_t _CountPriorSlashesUnicode(PyObject* text, Py_ssize_t i) {
  if (text == Py_None) {
    PyErr_SetString(PyExc_ValueError, "text cannot be None");
    return -1;
  }
  if (i <= 0) return 0;
  // The loop below reads characters without bounds checks, so its first index is checked here. `i`
  // may equal the length, which asks about the backslashes that end the text.
  if (i - 1 >= PyUnicode_GET_LENGTH(text)) {
    RaiseStringIndex();
    return -1;
  }
  // In the text a, backslash, backslash, quote, position 3 gives 2. By the rules of string
  // literals an even count leaves the character at `i` unescaped and an odd one escapes it.
  Py_ssize_t count = 0;
  for (Py_ssize_t k = i - 1; k >= 0 && PyUnicode_READ_CHAR(text, k) == '\\'; --k) ++count;
  return count;
}

// The pool: the slot's object, or a new one when the slot is empty.
PyObject* _ObtainNonNestedSearch() {
  if (gSearchSlot == Py_None) {
    return PyObject_CallNoArgs(Obj(quickget::gShared.search.type));
  }
  // The slot's reference moves to the caller and the slot is left at None, so a split that starts
  // while this object is in use gets an object of its own instead of overwriting a running search.
  PyObject* search = gSearchSlot;
  gSearchSlot = Py_NewRef(Py_None);
  return search;
}

// Takes a new reference and drops what the slot held, so the caller still owns its own. The object
// must not be used for searching after this call, since the next _ObtainNonNestedSearch may hand
// it out.
void _ReleaseNonNestedSearch(PyObject* non_nested) { Py_SETREF(gSearchSlot, Py_NewRef(non_nested)); }

// ---------------------------------------------------------------------------
// Split outside brackets and string literals.

static bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

PyObject* _CreateSinglePart(const char* p, Py_ssize_t start, Py_ssize_t end, bool as_str,
                            bool strip) {
  // Offsets are bytes for both result types. A str part is trimmed by its own strip method, which
  // removes Unicode white space, while a bytes part loses only ASCII blanks, as bytes.strip does.
  if (as_str) {
    Ref part(StrFromUtf8(p, start, end));
    if (!part || !strip) return part.release();
    return PyObject_CallMethodNoArgs(part.get(), gNames.strip);
  }
  if (strip) {
    while (start < end && IsAsciiSpace(p[start])) ++start;
    while (end > start && IsAsciiSpace(p[end - 1])) --end;
  }
  return gImp.AsUtf8FromPtr(p, start, end);
}

// Splits at every separator, the host's split, dropping an empty last part.
static PyObject* SplitPlain(PyObject* text, const char* p, Py_ssize_t n, char sep) {
  Ref parts;
  if (PyUnicode_Check(text)) {
    Ref sep_str(PyUnicode_FromStringAndSize(&sep, 1));
    if (!sep_str) return nullptr;
    parts = Ref(PyUnicode_Split(text, sep_str.get(), -1));
    if (!parts) return nullptr;
  } else {
    parts = Ref(PyList_New(0));
    if (!parts) return nullptr;
    // The bound is m <= n, not m < n, so a text that ends in the separator yields an empty last
    // part as the str split does: "a," gives "a" at m = 0 and an empty part at m = 2. The step
    // after the loop then treats both kinds of text alike.
    for (Py_ssize_t m = 0; m <= n;) {
      const void* hit = memchr(p + m, static_cast<unsigned char>(sep), static_cast<size_t>(n - m));
      const Py_ssize_t i = hit ? static_cast<const char*>(hit) - p : n;
      Ref part(PyBytes_FromStringAndSize(p + m, i - m));
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
      m = i + 1;
    }
  }
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  // Keeps this path in step with the general one, which adds a final part only when text remains.
  // Just one empty part goes: "a,," splits into "a", "", "" and leaves "a", "".
  if (count > 0 && PyObject_Length(PyList_GET_ITEM(parts.get(), count - 1)) == 0 &&
      PyList_SetSlice(parts.get(), count - 1, count, nullptr) < 0) {
    return nullptr;
  }
  return parts.release();
}

// Shared by the split functions here. The type of `text` decides the type of the parts, and from
// the branches below on, `start` and `end` are byte offsets into its UTF-8 data. Empty parts
// between separators are kept, and an empty one at the end is not.
PyObject* _NonNestedSplitImpl(PyObject* text, PyObject* sep_bytes, Py_ssize_t start,
                              Py_ssize_t end, int strip) {
  if (sep_bytes == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (!PyBytes_Check(sep_bytes)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(sep_bytes)->tp_name);
    return nullptr;
  }
  // One byte exactly, because the loop below steps over a separator with found + 1. A str
  // separator arrives here encoded, so a non-ASCII character has two or more bytes and is refused
  // as well.
  if (PyBytes_GET_SIZE(sep_bytes) != 1) {
    PyErr_SetString(PyExc_ValueError, "sep must be a single ascii char with ord() < 128");
    return nullptr;
  }
  const char sep = PyBytes_AS_STRING(sep_bytes)[0];
  const char* p;
  Py_ssize_t u;
  const bool as_str = PyUnicode_Check(text);
  if (as_str) {
    if (!PyUnicode_CheckExact(text)) {
      extkit::RaiseExpected("str", text);
      return nullptr;
    }
    // An empty text gives a list with one part, whereas an empty range of a text that has
    // characters gives an empty list. Callers that split the inside of "()" depend on the second
    // case.
    if (PyUnicode_GET_LENGTH(text) == 0) return Py_BuildValue("[O]", gText.empty);
    p = PyUnicode_AsUTF8AndSize(text, &u);
    if (!p) return nullptr;
    start = AdjustNonNestedPosArgForStrText(text, start, u);
    end = AdjustNonNestedPosArgForStrText(text, end, u);
  } else if (PyBytes_Check(text)) {
    u = PyBytes_GET_SIZE(text);
    if (u == 0) return Py_BuildValue("[O]", gText.b_empty);
    p = PyBytes_AS_STRING(text);
    AdjustRange(u, &start, &end);
  } else {
    if (text == Py_None) {
      extkit::RaiseNoneHasNoLen();
    } else {
      PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(text)->tp_name);
    }
    return nullptr;
  }
  // The plain split gives the same parts only if nothing can hide a separator and nothing needs
  // trimming: the whole text is asked for, it holds no bracket or quote, and the separator is not
  // one itself.
  if (!strip && start == 0 && end == u && !IsBracketOrQuote(static_cast<unsigned char>(sep)) &&
      !HasBracketOrQuote(p, 0, u)) {
    return SplitPlain(text, p, u, sep);
  }
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  // If a step fails before the release below, this reference is dropped and the slot stays None,
  // so a search left half-way is never reused and the next call makes a new one.
  Ref search(_ObtainNonNestedSearch());
  if (!search) return nullptr;
  auto* s = reinterpret_cast<quickget::CNonNestedSearch*>(search.get());
  if (quickget::CNonNestedSearch_InitWith(s, text, sep_bytes, start, end) < 0) return nullptr;
  // `m` is where the current part begins. For "a,(b,c),d" the separators found are 1 and 7: "a" is
  // cut and m becomes 2, "(b,c)" is cut and m becomes 8, and the remainder "d" is added after the
  // loop.
  Py_ssize_t m = start;
  for (;;) {
    const int64_t found = quickget::CNonNestedSearch_FindNext(s);
    if (found == -2) return nullptr;
    if (found < 0) break;
    Ref part(_CreateSinglePart(p, m, found, as_str, strip));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    m = found + 1;
  }
  _ReleaseNonNestedSearch(search.get());
  // Text that ends in a separator has m == end here and gets no empty last part, so a trailing
  // comma as in "a," adds nothing.
  if (m < end) {
    Ref part(_CreateSinglePart(p, m, end, as_str, strip));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
  }
  return parts.release();
}

static PyObject* SplitWithSep(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                       int strip) {
  // The separator is always handed on as bytes, so callers may pass either type whatever the type
  // of the text.
  Ref sep_bytes(AsUtf8(sep));
  if (!sep_bytes) return nullptr;
  return _NonNestedSplitImpl(text, sep_bytes.get(), start, end, strip);
}

PyObject* NonNestedSplit(PyObject* text, PyObject* sep, const NonNestedSplitArgs* opt) {
  // Trimming is off unless asked for, the opposite of SplitArguments and SplitSubscripts, where it
  // is on.
  return SplitWithSep(text, sep, OptGiven(opt, 0) ? opt->start : 0,
                      OptGiven(opt, 1) ? opt->end : kMaxEnd, OptGiven(opt, 2) && opt->strip);
}

PyObject* NonNestedSplitUnicode(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                                int strip) {
  return SplitWithSep(text, sep, start, end, strip);
}

// The text's own type, not the choice between this function and NonNestedSplitUnicode, decides
// whether str or bytes parts come back.
PyObject* NonNestedSplitBytes(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                              int strip) {
  return SplitWithSep(text, sep, start, end, strip);
}

// The whole text split at `sep` (a str or bytes separator object).
PyObject* SplitAll(PyObject* text, PyObject* sep) { return SplitWithSep(text, sep, 0, kMaxEnd, 0); }

// ---------------------------------------------------------------------------
// Literal recognition and conversion.

// Whether item 0 (`at` 0) or the last item (`at` -1) of a sequence is the one-character
// str `c`: a str read directly, anything else compared item by item.
static int EndItemIs(PyObject* s, Py_ssize_t at, PyObject* c) {
  if (PyUnicode_Check(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The characters are read without a bounds check, so the caller must have made sure that the
    // text is not empty, as IsWrappedInParens does with its length test.
    return PyUnicode_READ_CHAR(s, at < 0 ? n - 1 : at) == PyUnicode_READ_CHAR(c, 0);
  }
  Ref item(PySequence_GetItem(s, at));
  if (!item) return -1;
  return PyObject_RichCompareBool(item.get(), c, Py_EQ);
}

// Answers 1 for "()" with or without blanks inside and for a pair with a comma at its own level,
// so "(a,)" is a tuple and "(a)" is not. -2 means an exception is set, so the result must not be
// used directly as a truth value.
int IsTupleLiteral(PyObject* code) {
  const Py_ssize_t n = Length(code);
  if (n < 0) return -2;
  if (n < 2) return 0;
  const Py_ssize_t first = textkit::OrdAt(code, 0);
  const Py_ssize_t last = first < 0 ? -1 : textkit::OrdAt(code, -1);
  if (last < 0) return -2;
  if (first != '(' || last != ')') return 0;
  bool blank = true;
  for (Py_ssize_t i = 1; i < n - 1 && blank; ++i) {
    const Py_ssize_t c = textkit::OrdAt(code, i);
    if (c < 0) return -2;
    blank = c == ' ' || c == '\t';
  }
  if (blank) return 1;
  // Starting at 1 leaves the opening parenthesis out, so the pair's inside counts as depth 0: "(a,
  // b)" finds its comma at 2, while in "((a, b))" the comma is one level deeper and is not found.
  const Py_ssize_t comma = FindFrom(code, gText.b_comma, 1);
  return comma == -2 ? -2 : comma != -1;
}

int IsWrappedInParens(PyObject* s) {
  const Py_ssize_t n = Length(s);
  if (n < 0) return -2;
  if (n < 2) return 0;
  int r = EndItemIs(s, 0, gText.lpar);
  if (r > 0) r = EndItemIs(s, -1, gText.rpar);
  if (r <= 0) return r < 0 ? -2 : 0;
  // A tuple's parentheses are part of its value rather than wrapping, so "(a)" answers 1 and "(a,
  // b)" and "()" answer 0.
  const int tuple = IsTupleLiteral(s);
  return tuple < 0 ? -2 : !tuple;
}

// The str test of IsDictLiteral and _DropParens: None fails as its startswith would.
static bool CheckTextArg(PyObject* s) {
  if (PyUnicode_Check(s)) return true;
  extkit::RaiseNoneAttributeOrExpected(s, "startswith", "str");
  return false;
}

int IsDictLiteral(PyObject* s) {
  if (!CheckTextArg(s)) return -2;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, 0) != '{' || PyUnicode_READ_CHAR(s, n - 1) != '}') return 0;
  // Only "{}" gets here: a one-character text can't be both braces and has already been refused.
  if (n < 3) return 1;
  bool blank = true;
  for (Py_ssize_t i = 1; i < n - 1 && blank; ++i) blank = Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i));
  if (blank) return 1;
  NonNestedFindArgs args;
  // Two arguments are given, and the end of -1 counts from the end of the str, so the search
  // covers just what lies between the braces. "{a: b}" has a colon at depth 0 and passes, "{a, b}"
  // has none, and the colon in "{f[1:2]}" is nested and does not count.
  args.n = 2;
  args.start = 1;
  args.end = -1;
  const Py_ssize_t colon = NonNestedFind(s, gText.b_colon, &args);
  return colon == -2 ? -2 : colon >= 0;
}

// The outer parentheses dropped one pair at a time, each pair by the non-nested
// search of its own text.
static PyObject* DropParensByLevel(PyObject* s) {
  // `text` holds a reference of its own and is replaced by the inside of the pair on each pass.
  // "((a))" becomes "(a)" and then "a", which no longer starts with a parenthesis and is returned.
  Ref text = Ref::borrow(s);
  for (;;) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0 || PyUnicode_READ_CHAR(text.get(), 0) != '(') return text.release();
    const Py_ssize_t close = FindFrom(text.get(), gText.b_rpar, 1);
    if (close == -2) return nullptr;
    // The first parenthesis must close at the very end. In "(a)+(b)" it closes at 2, not 6, so the
    // text stays as it is. A search that finds nothing gives -1 + 1 = 0, which can't equal the
    // length of a text that has a first character, so that case stops here too.
    if (close + 1 != n) return text.release();
    const int tuple = IsTupleLiteral(text.get());
    if (tuple < 0) return nullptr;
    if (tuple) return text.release();
    Ref inner(PyUnicode_Substring(text.get(), 1, n - 1));
    if (!inner) return nullptr;
    text = Ref(PyObject_CallMethodNoArgs(inner.get(), gNames.strip));
    if (!text) return nullptr;
  }
}

// The same for an ASCII str in one scan: each pair's own search would cover its whole
// text again, which takes time quadratic in the depth.  The search of a pair's text is
// the search of the outermost text from the same place, one level deeper: it meets the
// same string literals (each closes before the pair's ")" that was found outside them),
// so a table of the outermost scan answers every level.
static PyObject* DropParensAscii(PyObject* s) {
  // The caller passes only exact ASCII str objects, so one byte is one character and the offsets
  // below can be used for slicing directly.
  const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || p[0] != '(') return Py_NewRef(s);
  // The depth before each offset the scan reads (none inside string literals), from the
  // scan of the outermost pair's search; the pair at 0 opens depth 0.
  constexpr Py_ssize_t kSkipped = PY_SSIZE_T_MIN;
  std::vector<Py_ssize_t> depth(static_cast<size_t>(n), kSkipped);
  // The outermost "(" gets -1 so that the rule "a pair closes one level deeper than its opening"
  // holds for it too: its content and its closing parenthesis are recorded at depth 0.
  depth[0] = -1;
  quickget::tNonNestedStruct state;
  if (quickget::InitNonNestedStruct(&state, p, ")", 1, 1, n) < 0) return nullptr;
  Py_ssize_t nesting = 0;
  for (Py_ssize_t pos = 1; pos < n;) {
    const Py_ssize_t i = pos;
    const char c = p[i];
    // The depth is stored before the byte changes it, so a ")" carries the depth of the content it
    // ends. For "((a))" the table reads -1, 0, 1, 1, 0.
    depth[static_cast<size_t>(i)] = nesting;
    pos = i + 1;
    if (c == '"' || c == '\'') {
      const Py_ssize_t string_end = quickget::gShared._FindStringEndNonNested(&state, i);
      if (string_end == -2) return nullptr;
      // The bytes of a literal keep the skipped mark, so brackets and commas inside it are not
      // seen later. When no end past the quote is reported, the quote alone is stepped over.
      if (string_end > pos) pos = string_end;
    } else {
      nesting += quickget::BracketDelta(c);
    }
  }
  // For each "(" read, the first ")" and "," read after it one level deeper, found by
  // a walk from the end that keeps the nearest of each per depth (depths lie within
  // [-n, n]).
  std::vector<Py_ssize_t> close_of(static_cast<size_t>(n), -1), comma_of(static_cast<size_t>(n), -1);
  // A depth from -n to n is stored at d + n, and an opening parenthesis looks one entry higher, so
  // the largest index is 2n + 1 and the table needs 2n + 2 entries.
  std::vector<Py_ssize_t> next_close(static_cast<size_t>(2 * n + 2), -1);
  std::vector<Py_ssize_t> next_comma(static_cast<size_t>(2 * n + 2), -1);
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    const Py_ssize_t d = depth[static_cast<size_t>(i)];
    if (d == kSkipped) continue;
    const auto at = static_cast<size_t>(d + n);
    if (p[i] == ')') {
      next_close[at] = i;
    } else if (p[i] == ',') {
      next_comma[at] = i;
    } else if (p[i] == '(') {
      // The walk runs backwards, so the entry for a depth is the nearest such byte to the right.
      // In "((a))" the ")" at 4 is stored for depth 0 and the one at 3 for depth 1, which gives
      // the "(" at 0 its close at 4 and the "(" at 1 its close at 3.
      close_of[static_cast<size_t>(i)] = next_close[at + 1];
      comma_of[static_cast<size_t>(i)] = next_comma[at + 1];
    }
  }
  Py_ssize_t a = 0, b = n;
  while (a < b && p[a] == '(') {
    // Without a recorded depth the table can't answer for this parenthesis, so the text that is
    // left goes through the pair-by-pair method.
    if (depth[static_cast<size_t>(a)] == kSkipped) {
      Ref rest(PyUnicode_Substring(s, a, b));
      if (!rest) return nullptr;
      return DropParensByLevel(rest.get());
    }
    // The pair must span all that is left: in "(a)+(b)" the first parenthesis closes before b - 1,
    // and dropping the two ends would change the expression.
    if (close_of[static_cast<size_t>(a)] != b - 1) break;
    // A tuple: "()" with only blanks inside, or a comma at the pair's own level.
    Py_ssize_t k = a + 1;
    while (k < b - 1 && (p[k] == ' ' || p[k] == '\t')) ++k;
    if (k == b - 1) break;
    const Py_ssize_t comma = comma_of[static_cast<size_t>(a)];
    // A comma at or past `b` is outside the pair that closes at b - 1 and says nothing about it.
    // One before `b` makes the pair a tuple, whose parentheses stay.
    if (comma != -1 && comma < b) break;
    // Narrows the window instead of cutting a new str for each level. The blanks trimmed below
    // match the strip call of DropParensByLevel, so both methods give the same text.
    a = a + 1;
    b = b - 1;
    while (a < b && Py_UNICODE_ISSPACE(static_cast<unsigned char>(p[a]))) ++a;
    while (b > a && Py_UNICODE_ISSPACE(static_cast<unsigned char>(p[b - 1]))) --b;
  }
  if (a == 0 && b == n) return Py_NewRef(s);
  return PyUnicode_Substring(s, a, b);
}

PyObject* DropParens(PyObject* s) {
  if (!CheckTextArg(s)) return nullptr;
  // Only an exact str takes the scan. A subclass may have a strip of its own, which
  // DropParensByLevel calls as a method.
  if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) return DropParensAscii(s);
  return DropParensByLevel(s);
}

int IsFloat(PyObject* o) {
  Ref t(AsStr(o));
  if (!t) return -2;
  if (t.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(t.get());
  if (n == 0) return 0;
  const Py_UCS4 first = PyUnicode_READ_CHAR(t.get(), 0);
  if (first == '+' || first == '-') {
    t = Ref(PyUnicode_Substring(t.get(), 1, n));
    if (!t) return -2;
    n = PyUnicode_GET_LENGTH(t.get());
    // A sign must be followed directly by its number. The float conversion ignores leading blanks,
    // so without this test "- 1.5" would pass once its sign is cut off.
    if (n == 0 || Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(t.get(), 0))) return 0;
  }
  bool digits = true;
  for (Py_ssize_t i = 0; i < n && digits; ++i) digits = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(t.get(), i));
  // A run of digits is an integer, not a float: "12" and "-12" answer 0, while "1.5", "1." and
  // "1e5" go on to the conversion.
  if (digits) return 0;
  // A text the float conversion accepts and that survives its own round trip (NaN
  // never equals itself).
  // Any failure on the way says it is not one.
  auto not_float = [] {
    // The caller asks a yes-or-no question, so the conversion's exception is cleared; an exception
    // left behind with a result of 0 would surface in some later, unrelated call.
    PyErr_Clear();
    return 0;
  };
  Ref f(PyFloat_FromString(t.get()));
  if (!f) return not_float();
  Ref text(PyObject_Str(f.get()));
  if (!text) return not_float();
  Ref g(PyFloat_FromString(text.get()));
  if (!g) return not_float();
  Ref h(PyFloat_FromString(t.get()));
  if (!h) return not_float();
  return PyFloat_AS_DOUBLE(g.get()) == PyFloat_AS_DOUBLE(h.get());
}

// Answers 1 for one operand with its trailers, such as "a.b(c)[0]" or "-1", and 0 once an operator
// or a second name stands outside brackets. Tokens inside brackets are not judged, so "f(a + b)"
// passes and "a + b" does not.
int IsAtomExpr(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return -2;
  Ref owner(Obj(NewTokenizer(b.get())));
  if (!owner) return -2;
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(owner.get());
  using namespace tokstep;
  int prev = -1;
  while (!t->fDone) {
    int id = t->fTokenID;
    if (t->fPriorNestingCount == 0) {
      if (prev == -1 && (id == kTokenId_PLUS || id == kTokenId_MINUS)) {
        // A sign is allowed only as the first token and only when a number starts exactly where it
        // ends: "-1" passes, "- 1" and "-x" do not. The id is then set to the number's, so the
        // next token is judged as if no sign had been there.
        const Py_ssize_t sign_end = t->fEndPos;
        NextToken(t);
        if (t->fDone || t->fTokenID != kTokenId_NUMBER || t->fStartPos != sign_end) return 0;
        id = kTokenId_NUMBER;
      } else if (id == kTokenId_NAME) {
        // A name may come first or after a dot. This is what refuses two names side by side, as in
        // "a b" or "not x".
        if (prev != -1 && prev != kTokenId_DOT) return 0;
      } else if (id != kTokenId_NUMBER && id != kTokenId_STRING && id != kTokenId_LPAR &&
                 id != kTokenId_LSQB && id != kTokenId_DOT && id != kTokenId_LBRACE) {
        return 0;
      }
    }
    prev = id;
    NextToken(t);
  }
  return 1;
}

// The module's binding of `ast`, falling back to the builtins; new reference.
static PyObject* AstModule() {
  PyObject* v = PyDict_GetItemWithError(gModuleDict, gNames.ast);
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  v = PyDict_GetItemWithError(PyEval_GetBuiltins(), gNames.ast);
  if (v) return Py_NewRef(v);
  // A dictionary lookup that finds nothing sets no exception, so one is raised here as Python does
  // for an unknown global name. Returning null without it would break the callers' rule that null
  // means an exception is set.
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", gNames.ast);
  return nullptr;
}

// ast.parse(text, mode="eval"); null with the parser's exception on failure.
static PyObject* ParseEval(PyObject* ast, PyObject* text) {
  Ref parse(PyObject_GetAttr(ast, gNames.parse));
  if (!parse) return nullptr;
  PyObject* call_args[] = {text, gNames.eval};
  Ref names(PyTuple_Pack(1, gNames.mode));
  if (!names) return nullptr;
  // The call has one positional argument. The second entry of the array is the value for the
  // keyword named in `names`, so the array and the tuple have to change together.
  return PyObject_Vectorcall(parse.get(), call_args, 1, names.get());
}

// ParseEval with the interpreter's warnings ignored when `text` holds a backslash: the
// compiler warns of an escape it does not know ('\\d'), which would reach the user's
// error stream for analysed text, and under an error filter lose the value.
static PyObject* ParseEvalQuiet(PyObject* ast, PyObject* text) {
  // Stays true for objects that are neither bytes nor str, and a failed search of a str (-2)
  // counts as a hit too. The doubtful cases take the guarded path, which costs time but gives the
  // same tree.
  bool backslash = true;
  if (PyBytes_Check(text)) {
    backslash = memchr(PyBytes_AS_STRING(text), '\\',
                       static_cast<size_t>(PyBytes_GET_SIZE(text))) != nullptr;
  } else if (PyUnicode_Check(text)) {
    backslash = PyUnicode_FindChar(text, '\\', 0, PyUnicode_GET_LENGTH(text), 1) != -1;
  }
  if (!backslash) return ParseEval(ast, text);
  Ref warnings(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Ref guard(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Ref entered(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref ignored(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
  Ref tree(ignored ? ParseEval(ast, text) : nullptr);
  // The exception is set aside first, because Python code must not be called while one is pending.
  // `__exit__` has to run whether or not parsing worked, or the interpreter's warning filters
  // would stay changed.
  PyObject* exc = PyErr_GetRaisedException();
  Ref exited(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  // A parse error wins over whatever `__exit__` did. Without one, a failing `__exit__` makes the
  // whole call fail even though a tree was built.
  if (exc) {
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  return exited ? tree.release() : nullptr;
}

// Whether `o` is an instance of the ast class `name`: 1, 0 or -1.
static int IsAstNode(PyObject* ast, PyObject* o, PyObject* name) {
  Ref cls(PyObject_GetAttr(ast, name));
  if (!cls) return -1;
  return PyObject_IsInstance(o, cls.get());
}

// The body of an eval-mode tree when it is a Constant, else null without an exception
// (`not_expression` tells which test failed); null with an exception on error.
static PyObject* ConstantBody(PyObject* ast, PyObject* tree, bool* not_expression) {
  *not_expression = false;
  int is = IsAstNode(ast, tree, gNames.Expression);
  if (is <= 0) {
    *not_expression = is == 0;
    return nullptr;
  }
  Ref body(PyObject_GetAttr(tree, gNames.body));
  if (!body) return nullptr;
  is = IsAstNode(ast, body.get(), gNames.Constant);
  // Null covers two outcomes here, an error and a body that is not a Constant, so callers must ask
  // PyErr_Occurred to tell them apart.
  if (is <= 0) return nullptr;
  return PyObject_GetAttr(body.get(), gNames.value);
}

// Answers the str that the literal stands for and None for anything else: other tokens, text that
// does not parse, and literals whose value is not a str, such as bytes. Only the first token's
// type is tested up front; the parser judges the text as a whole.
PyObject* ObjectForStringLiteral(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return nullptr;
  const int type = gImp.GetTokenType(b.get(), nullptr);
  if (type == -2) return nullptr;
  if (type != tokstep::kTokenId_STRING) return NewNone();
  const char* p = PyBytes_AS_STRING(b.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(b.get());
  // A literal with no backslash and no inner quote of its own kind is just its text between the
  // quotes, so 'abc' gives abc without the parser. The inner-quote test also keeps triple-quoted
  // and adjacent literals out. Shorter texts, with fewer than four bytes, go to the parser.
  if (n >= 4 && (p[0] == '"' || p[0] == '\'') && p[n - 1] == p[0] &&
      !memchr(p + 1, p[0], n - 2) && !memchr(p, '\\', n)) {
    return AsStrSlice(b.get(), 1, -1);
  }
  Ref ast(AstModule());
  if (!ast) return nullptr;
  Ref tree(ParseEvalQuiet(ast.get(), b.get()));
  if (!tree) {
    // Exceptions outside the Exception class, such as KeyboardInterrupt, are not about the text
    // and must reach the caller. The others mean "not a literal", unless the debug checks are on,
    // where they become an assertion that shows the text.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    if (gDebugChecks) {
      RaiseAssertionWithRepr("Failed to convert string literal to object: b=", b.get());
      return nullptr;
    }
    return NewNone();
  }
  bool not_expression;
  Ref value(ConstantBody(ast.get(), tree.get(), &not_expression));
  if (!value) return PyErr_Occurred() ? nullptr : NewNone();
  if (PyUnicode_Check(value.get())) return value.release();
  return NewNone();
}

// Unlike ObjectForStringLiteral this raises for a text that is not a constant: SyntaxError from
// here, or the parser's own exception. A result of None is therefore the constant None itself.
PyObject* ObjectForConstantLiteral(PyObject* s) {
  auto not_constant = [](const char* what) {
    PyErr_SetString(PyExc_SyntaxError, what);
    return nullptr;
  };
  Ref t(AsStr(s));
  if (!t) return nullptr;
  if (t.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(t.get());
  if (n == 0) return not_constant("not a constant");
  bool negative = false;
  // Python parses "-1" as an operator applied to 1, not as a Constant, so a leading sign is cut
  // off here and applied at the end. A lone sign is shorter than two characters and goes to the
  // parser, which rejects it.
  if (n >= 2) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(t.get(), 0);
    if (c == '-' || c == '+') {
      negative = c == '-';
      t = Ref(PyUnicode_Substring(t.get(), 1, n));
      if (!t) return nullptr;
    }
  }
  Ref ast(AstModule());
  if (!ast) return nullptr;
  Ref tree(ParseEvalQuiet(ast.get(), t.get()));
  if (!tree) return nullptr;
  bool not_expression;
  Ref value(ConstantBody(ast.get(), tree.get(), &not_expression));
  if (!value) {
    if (PyErr_Occurred()) return nullptr;
    return not_constant(not_expression ? "not an expression" : "not a constant");
  }
  if (!negative) return value.release();
  // Only ints and floats may be negated, so "-1.5" works and "-'a'" is refused. A bool is an int
  // in Python and passes.
  if (!PyLong_Check(value.get()) && !PyFloat_Check(value.get())) return not_constant("not a constant");
  return PyNumber_Negative(value.get());
}

// The UTF-8 form of `s` with each `from[i]` replaced by `to[i]`, in order.
static PyObject* ReplaceAll(PyObject* s, std::initializer_list<std::pair<PyObject*, PyObject*>> pairs) {
  Ref b(AsUtf8(s));
  if (!b) return nullptr;
  if (b.get() == Py_None) {
    RaiseNoneAttribute("replace");
    return nullptr;
  }
  // A text holding none of the texts replaced is its own answer.
  if (PyBytes_CheckExact(b.get())) {
    auto view = [](PyObject* bytes) {
      return std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    };
    bool found = false;
    for (const auto& pair : pairs) {
      found = found || view(b.get()).find(view(pair.first)) != std::string_view::npos;
    }
    if (!found) return b.release();
  }
  for (const auto& [from, to] : pairs) {
    // Each pair works on the result of the one before, so the order of the pairs matters whenever
    // a replacement could contain a later search text.
    b = Ref(PyObject_CallMethodObjArgs(b.get(), gNames.replace, from, to, nullptr));
    if (!b) return nullptr;
  }
  return b.release();
}

PyObject* EncodeStringLiteral(PyObject* s) {
  // The result is bytes for a str argument too, whereas DecodeStringLiteral gives back the type it
  // was handed.
  return ReplaceAll(s, {{gText.b_colon, gText.b_esc_colon}, {gText.b_semi, gText.b_esc_semi}});
}

PyObject* DecodeStringLiteral(PyObject* s) {
  Ref b(ReplaceAll(s, {{gText.b_esc_colon, gText.b_colon}, {gText.b_esc_semi, gText.b_semi}}));
  if (!b || PyBytes_Check(s)) return b.release();
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b.get()), PyBytes_GET_SIZE(b.get()), "strict");
}

// ---------------------------------------------------------------------------
// Name and text tests.

int IsPrivateName(PyObject* name) {
  // True for names with two leading underscores that do not also end in two: "__x" answers 1,
  // "__init__" and "_x" answer 0.
  Ref n(AsStr(name));
  if (!n) return -2;
  if (n.get() == Py_None) {
    RaiseNoneAttribute("startswith");
    return -2;
  }
  const Py_ssize_t len = PyUnicode_GET_LENGTH(n.get());
  auto under = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(n.get(), i) == '_'; };
  if (len < 2 || !under(0) || !under(1)) return 0;
  if (!under(len - 1) || !under(len - 2)) return 1;
  // Names of underscores at both ends need at least five characters to have something in between.
  // "__" and "____" are shorter, have underscores that count for both ends, and answer 1, while
  // "__a__" answers 0.
  return len < 5;
}

// Exactly one leading underscore counts, so "_x" answers 1 and "__x" answers 0. A lone "_" has no
// second character and answers 0. `start_pos` lets a caller test the last part of a dotted name:
// "a._x" from 2.
int IsSemiPrivateName(PyObject* name, const IsSemiPrivateNameArgs* opt) {
  const Py_ssize_t start = OptGiven(opt, 0) ? opt->start_pos : 0;
  const Py_ssize_t n = Length(name);
  if (n < 0) return -2;
  if (start > n - 2) return 0;  // fewer than two characters from start (no overflow)
  const Py_ssize_t c0 = textkit::OrdAt(name, start);
  if (c0 < 0) return -2;
  if (c0 != '_') return 0;
  const Py_ssize_t c1 = textkit::OrdAt(name, start + 1);
  if (c1 < 0) return -2;
  return c1 != '_';
}

int IsSingleNameToken(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return -2;
  const int type = gImp.GetTokenType(b.get(), nullptr);
  if (type == -2) return -2;
  if (type != tokstep::kTokenId_NAME) return 0;
  Ref tokens(gImp.Tokenize(b.get(), nullptr));
  if (!tokens) return -2;
  if (PyList_GET_SIZE(tokens.get()) != 1) return 0;
  // Tokenize answers str tokens: their UTF-8 length is what compares with the bytes.
  const Py_ssize_t token_len = gImp.Utf8Len(PyList_GET_ITEM(tokens.get(), 0), nullptr);
  if (token_len == -1 && PyErr_Occurred()) return -2;
  // One name token that is shorter than the text means there are bytes which belong to no token,
  // for instance a blank after the name, and then the text is not just the name.
  return token_len == PyBytes_GET_SIZE(b.get());
}

// Accepts a name, then in this order an optional index "|digits|", an optional bracketed part and
// an optional colon, with nothing after them. In "foo|2|[a]:" the position moves from 3 to 6, 9
// and 10, which is the length, so the answer is 1.
int IsSingleNameWithSuffixes(PyObject* b, Py_ssize_t start_pos) {
  Py_ssize_t n;
  const char* whole = textkit::GetUtf8PtrAndSize(b, &n);
  if (!whole) return -2;
  if (start_pos < 0 || start_pos > n) return 0;
  const char* p = whole + start_pos;
  const Py_ssize_t end = n - start_pos;
  const int type = gImp.GetTokenTypeFromUtf8Ptr(p, 0, end, 0);
  if (type == -2) return -2;
  if (type != tokstep::kTokenId_NAME) return 0;
  Py_ssize_t i = gImp.GetTokenEndUtf8PtrAndLen(p, end, 0, 0);
  if (i == -2) return -2;
  if (i == end) return 1;
  auto digit = [&](Py_ssize_t k) { return k < end && p[k] >= '0' && p[k] <= '9'; };
  if (i < end && p[i] == '|') {
    if (!digit(i + 1)) return 0;
    Py_ssize_t j = i + 2;
    while (digit(j)) ++j;
    if (j >= end || p[j] != '|') return 0;
    i = j + 1;
  }
  if (i < end && p[i] == '[') {
    quickget::tNonNestedStruct state;
    // The search runs on the whole buffer and so takes and returns absolute offsets. The result is
    // brought back to offsets from `p` by taking off start_pos.
    if (quickget::InitNonNestedStruct(&state, whole, "]", 1, start_pos + i + 1, n) < 0) return -2;
    const int64_t close = quickget::FindNextNonNestedStruct(&state);
    if (close == -2) return -2;
    // Without a closing bracket the position stays on the "[", the comparison at the end fails,
    // and the answer is 0.
    if (close >= 0) i = close - start_pos + 1;
  }
  if (i < end && p[i] == ':') ++i;
  return i == end;
}

int IsIndexedArgName(PyObject* s) {
  const Py_ssize_t c0 = textkit::OrdAt(s, 0);
  if (c0 < 0) return -2;
  if (c0 != ':') return 0;
  const Py_ssize_t c1 = textkit::OrdAt(s, 1);
  if (c1 < 0) return -2;
  // The constant is a char, which may be signed, while the text's item is a non-negative number,
  // so it is compared as an unsigned byte.
  return c1 == static_cast<unsigned char>(var::kArgKind);
}

// Tells whether a name ends exactly at `after_pos`. In "foo(x)" position 3 answers 1; in "12)"
// position 2 answers 0, because the run before it starts with a digit.
int IsAfterNameTok(PyObject* s, Py_ssize_t after_pos, Py_ssize_t end_pos) {
  if (after_pos < 0 || after_pos >= end_pos) return 0;
  const Py_UCS4 c = CharAt(s, after_pos);
  if (c == kNoChar) return -2;
  int ident = textkit::IsIdentifierChar(c, 0);
  if (ident < 0) return -2;
  // The character at the position must end the name, so another identifier character refuses it. A
  // quote refuses it as well, since letters right before a quote may be a literal's prefix.
  // Position 0 has nothing before it.
  if (ident || c == '"' || c == '\'' || after_pos == 0) return 0;
  // The run of identifier characters just before the position, and its first one.
  Py_ssize_t run_start = after_pos;
  while (run_start > 0) {
    ident = textkit::IsIdentifierChar(PyUnicode_READ_CHAR(s, run_start - 1), 0);
    if (ident < 0) return -2;
    if (!ident) break;
    --run_start;
  }
  if (run_start == after_pos) return 0;
  ident = textkit::IsIdentifierChar(PyUnicode_READ_CHAR(s, run_start), 1);
  return ident < 0 ? -2 : ident;
}

// An empty range holds no character that is not a dot and answers 1.
int AllDotsInSlice(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_ssize_t c = textkit::OrdAt(s, i);
    if (c < 0) return -2;
    if (c != '.') return 0;
  }
  return 1;
}

// ibytes.startswith(sym, start), as a truth value: 1, 0 or -1.
static int BytesStartWith(PyObject* ibytes, PyObject* sym, Py_ssize_t start) {
  Ref at(PyLong_FromSsize_t(start));
  if (!at) return -1;
  Ref r(PyObject_CallMethodObjArgs(ibytes, gNames.startswith, sym, at.get(), nullptr));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Matches the symbol either bare or behind the typing module's prefix at `start`. It tests
// prefixes only: what follows the symbol is not looked at, so a longer name that begins with it
// matches too.
int IsNamedTypingSymbol(PyObject* ibytes, PyObject* sym, Py_ssize_t start) {
  int r = BytesStartWith(ibytes, sym, start);
  // Returns both a match (1) and an error (-1), leaving only a clean 0 for the second spelling.
  if (r != 0) return r;
  r = BytesStartWith(ibytes, var::kTypingModuleSymbolDot, start);
  if (r <= 0) return r;
  return BytesStartWith(ibytes, sym, start + PyBytes_GET_SIZE(var::kTypingModuleSymbolDot));
}

PyObject* IsPyiFileloc(PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, gNames.fUrl));
  if (!url) return nullptr;
  return PyObject_CallMethodOneArg(url.get(), gNames.endswith, gText.pyi);
}

// _CBuiltinTypeNames: the class and instance scope names of twelve builtin types.

constexpr int kBuiltinNameFields = 24;

// Treats the struct's members as an array that begins at kNoneClass. This holds only while they
// are all object pointers, stand side by side, and number kBuiltinNameFields; a new type needs its
// two members, that count, the initialiser and the member table changed together.
static PyObject** BuiltinNameFields(PyObject* o) {
  return FirstField(o, &_CBuiltinTypeNames::kNoneClass);
}

PyObject* BuiltinTypeNames_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  PyObject** fields = BuiltinNameFields(o);
  // Filled with None before `__init__` runs, so the object can be read, traversed and freed even
  // if the initialiser is never called or stops half-way.
  for (int i = 0; i < kBuiltinNameFields; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

static int BuiltinTypeNamesInit(PyObject* o) {
  static const char* const kTypes[] = {"None", "str",  "bytes", "unicode", "tuple", "list",
                                       "dict", "set",  "int",   "float",   "bool"};
  PyObject** fields = BuiltinNameFields(o);
  int i = 0;
  // The order of kTypes has to be that of the struct's members, since only the running index ties
  // a name to its fields: "None" fills 0 and 1, "str" 2 and 3, "bool" 20 and 21. The Template
  // pair, built below, takes 22 and 23.
  for (const char* type : kTypes) {
    Ref text(PyUnicode_FromString(type));
    if (!text) return -1;
    Ref cls(EnsureScopeNameIndicies(text.get()));
    if (!cls) return -1;
    Ref inst(GetInstanceNameForClass(cls.get()));
    if (!inst) return -1;
    Py_SETREF(fields[i++], cls.release());
    Py_SETREF(fields[i++], inst.release());
  }
  Ref text(PyUnicode_FromString("Template"));
  if (!text) return -1;
  Ref ensured(EnsureScopeNameIndicies(text.get()));
  if (!ensured) return -1;
  // Template is not a builtin, so its class name carries the import it comes from. The index is
  // added to the bare name first and the prefix is put in front afterwards; the instance name is
  // then derived from the full one.
  Ref cls(PyUnicode_FromFormat("from.string.templatelib.import.%U", ensured.get()));
  if (!cls) return -1;
  Ref inst(GetInstanceNameForClass(cls.get()));
  if (!inst) return -1;
  Py_SETREF(fields[i++], cls.release());
  Py_SETREF(fields[i], inst.release());
  return 0;
}

const initproc BuiltinTypeNames_init =
    py::Method<BuiltinTypeNamesInit, "__init__", extkit::AsNone, extkit::KeywordOnly>::Init<"__init__">;

int BuiltinTypeNames_traverse(PyObject* o, visitproc visit, void* arg) {
  return VisitFields(BuiltinNameFields(o), kBuiltinNameFields, visit, arg);
}

int BuiltinTypeNames_clear(PyObject* o) {
  PyObject** fields = BuiltinNameFields(o);
  // Clearing puts None in place of null, so an object the collector has cleared but something
  // still refers to keeps readable fields.
  for (int i = 0; i < kBuiltinNameFields; ++i) extkit::SetField(fields[i], Py_None);
  return 0;
}

void BuiltinTypeNames_dealloc(PyObject* o) {
  // Untracking comes first: dropping the fields can run other code and start a collection, which
  // must not visit an object that is being taken apart.
  PyObject_GC_UnTrack(o);
  ClearFields(BuiltinNameFields(o), kBuiltinNameFields);
  Py_TYPE(o)->tp_free(o);
}

#define SYMREC_BUILTIN_NAME(field) \
  {#field, Py_T_OBJECT_EX, offsetof(_CBuiltinTypeNames, field), Py_READONLY, nullptr}
PyMemberDef gBuiltinTypeNamesMembers[] = {
    SYMREC_BUILTIN_NAME(kNoneClass),     SYMREC_BUILTIN_NAME(kNoneInstance),
    SYMREC_BUILTIN_NAME(kStrClass),      SYMREC_BUILTIN_NAME(kStrInstance),
    SYMREC_BUILTIN_NAME(kBytesClass),    SYMREC_BUILTIN_NAME(kBytesInstance),
    SYMREC_BUILTIN_NAME(kUnicodeClass),  SYMREC_BUILTIN_NAME(kUnicodeInstance),
    SYMREC_BUILTIN_NAME(kTupleClass),    SYMREC_BUILTIN_NAME(kTupleInstance),
    SYMREC_BUILTIN_NAME(kListClass),     SYMREC_BUILTIN_NAME(kListInstance),
    SYMREC_BUILTIN_NAME(kDictClass),     SYMREC_BUILTIN_NAME(kDictInstance),
    SYMREC_BUILTIN_NAME(kSetClass),      SYMREC_BUILTIN_NAME(kSetInstance),
    SYMREC_BUILTIN_NAME(kIntClass),      SYMREC_BUILTIN_NAME(kIntInstance),
    SYMREC_BUILTIN_NAME(kFloatClass),    SYMREC_BUILTIN_NAME(kFloatInstance),
    SYMREC_BUILTIN_NAME(kBoolClass),     SYMREC_BUILTIN_NAME(kBoolInstance),
    SYMREC_BUILTIN_NAME(kTemplateClass), SYMREC_BUILTIN_NAME(kTemplateInstance),
    {nullptr, 0, 0, 0, nullptr}};
#undef SYMREC_BUILTIN_NAME
}  // namespace symrec

namespace symrec::py {
// The bodies of Python forms that check or convert more than their declarations do
// (forms.h declares them).

Py_ssize_t NextNonNestedUtf8PtrIndexForm(PyObject* utf8_ptr, PyObject* pos, PyObject* end_pos) {
  const char* ptr;
  Py_ssize_t from, to;
  if (!textkit::inline_py::ToWindow(utf8_ptr, pos, end_pos, 0, &ptr, &from, &to)) return -1;
  return symrec::_NonInlineNextNonNestedUtf8PtrIndex(ptr, from, to);
}

int ReleaseNonNestedSearchForm(PyObject* non_nested) {
  symrec::_ReleaseNonNestedSearch(non_nested);
  return 0;
}

PyTypeObject* NonNestedSearchType() { return quickget::gShared.search.type; }

// The Python form's own copy of the split, with everything it calls inlined.
[[gnu::flatten]] PyObject* NonNestedSplitForm(PyObject* text, PyObject* sep,
                                              const NonNestedSplitArgs* opt) {
  return symrec::NonNestedSplit(text, sep, opt);
}

// The offsets are converted before the data is read, and must lie within it.
PyObject* CreateSinglePartForm(PyObject* data, Py_ssize_t start, Py_ssize_t end, int as_str,
                               int strip) {
  const char* ptr;
  Py_ssize_t size;
  // The offsets come from Python and _CreateSinglePart reads without checks, so both must lie
  // between 0 and the size. Offsets in the wrong order are allowed and give an empty part.
  if (!extkit::ToBytePtr(data, &ptr, &size) || !extkit::CheckWithin(start, 0, size, "start_i") ||
      !extkit::CheckWithin(end, 0, size, "end_i")) {
    return nullptr;
  }
  if (end < start) end = start;
  return symrec::_CreateSinglePart(ptr, start, end, as_str, strip);
}

// Whether the first and last items of `text` equal the two given; False when it holds
// fewer than two.
PyObject* IsSurroundedForm(PyObject* text, PyObject* start_char, PyObject* end_char) {
  const Py_ssize_t n = Length(text);
  if (n < 0) return nullptr;
  if (n < 2) Py_RETURN_FALSE;
  Ref first(PySequence_GetItem(text, 0));
  if (!first) return nullptr;
  Ref starts(PyObject_RichCompare(first.get(), start_char, Py_EQ));
  if (!starts) return nullptr;
  const int truth = PyObject_IsTrue(starts.get());
  // Works like Python's `a and b`: the first comparison's own object is returned when it is false,
  // otherwise the second's. Items with unusual comparisons can therefore give a result that is not
  // a bool.
  if (truth <= 0) return truth < 0 ? nullptr : starts.release();
  Ref last(PySequence_GetItem(text, n - 1));
  if (!last) return nullptr;
  return PyObject_RichCompare(last.get(), end_char, Py_EQ);
}
}  // namespace symrec::py

namespace symrec {
// ---------------------------------------------------------------------------
// Location URLs in the compact form that explicit location prefixes carry.

static bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

static bool IsUnescapedUrlByte(unsigned char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

// Makes the compact form that DecodeUrl reads back: a colon becomes "!", a space "+", and other
// bytes outside the plain set "%" with two hex digits. A literal "!", "+" or "%" is outside that
// set and is written as %21, %2b or %25, so it can't be mistaken for a code.
PyObject* EncodeUrl(PyObject* u) {
  Ref url(AsUtf8(u));
  if (!url) return nullptr;
  if (!PyBytes_Check(url.get())) {
    extkit::RaiseNoneAttributeOrExpected(url.get(), "startswith", "bytes");
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(url.get());
  Py_ssize_t n = PyBytes_GET_SIZE(url.get());
  // The scheme is dropped only when no other colon follows, because DecodeUrl puts "file:" back
  // just for texts without a colon. "file:/a b" becomes "/a+b" and returns whole, while
  // "file:c:/x" must keep its prefix and becomes "file!c!/x".
  if (n >= 5 && memcmp(p, "file:", 5) == 0 && !memchr(p + 5, ':', n - 5)) {
    url = Ref(PyBytes_FromStringAndSize(p + 5, n - 5));
    if (!url) return nullptr;
    p = PyBytes_AS_STRING(url.get());
    n -= 5;
  }
  std::string out;
  bool replaced = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (IsUnescapedUrlByte(c)) {
      if (replaced) out.push_back(static_cast<char>(c));
      continue;
    }
    // Nothing is copied until the first byte that needs replacing; then the untouched bytes before
    // it are taken over in one go. A URL of plain bytes is returned without a second buffer.
    if (!replaced) {
      out.assign(p, i);
      replaced = true;
    }
    if (c == ':') {
      out.push_back('!');
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (!replaced) return url.release();
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* DecodeUrl(PyObject* encoded) {
  Ref text(AsUtf8(encoded));
  if (!text) return nullptr;
  if (!PyBytes_Check(text.get())) {
    extkit::RaiseNoneAttributeOrExpected(text.get(), "replace", "bytes");
    return nullptr;
  }
  const char* const raw = PyBytes_AS_STRING(text.get());
  const Py_ssize_t size = PyBytes_GET_SIZE(text.get());
  if (!memchr(raw, '%', size)) {
    // No escapes, the usual case: the text with its two letters replaced, written once.
    const bool scheme = memchr(raw, ':', size) || memchr(raw, '!', size);
    // A "!" counts as a colon here because it turns into one below. Without either, five bytes are
    // reserved at the front for the scheme; with one, the head is 0 and the memcpy copies nothing.
    const Py_ssize_t head = scheme ? 0 : 5;
    PyObject* decoded = PyBytes_FromStringAndSize(nullptr, head + size);
    if (!decoded) return nullptr;
    char* out = PyBytes_AS_STRING(decoded);
    memcpy(out, "file:", head);
    for (Py_ssize_t i = 0; i < size; ++i) {
      const char c = raw[i];
      out[head + i] = c == '+' ? ' ' : c == '!' ? ':' : c;
    }
    return decoded;
  }
  std::string s(raw, size);
  // The two letters are translated before the escapes are read. In the other order a "!" or "+"
  // that came out of %21 or %2b would be changed a second time.
  for (char& c : s) {
    if (c == '+') c = ' ';
    if (c == '!') c = ':';
  }
  std::string out;
  size_t pct = s.find('%');
  out.assign(s, 0, pct == std::string::npos ? s.size() : pct);
  while (pct != std::string::npos) {
    const size_t next = s.find('%', pct + 1);
    const size_t end = next == std::string::npos ? s.size() : next;
    // Takes at most two digits and stops before the next "%" or the end. With no digits at all the
    // number conversion below gets an empty text and raises ValueError.
    const size_t digits = end - (pct + 1) < 2 ? end - (pct + 1) : 2;
    // The escape is read as int(text, 16) reads it.
    const std::string hex(s, pct + 1, digits);
    Ref value(PyLong_FromString(hex.c_str(), nullptr, 16));
    if (!value) return nullptr;
    const long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // Reading the escape as int() does allows a sign, so "%-1" gives -1 and must be refused before
    // it is stored as a byte.
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      return nullptr;
    }
    out.push_back(static_cast<char>(v));
    out.append(s, pct + 1 + digits, end - (pct + 1 + digits));
    pct = next;
  }
  // The test is made on the decoded text, so a colon written as %3a counts as well and keeps
  // "file:" from being added.
  if (out.find(':') == std::string::npos) out.insert(0, "file:");
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------------------
// Trailers, arguments and subscripts of expression text.

// A spare tokenizer for SplitTrailers, or null; taken while a split runs.
static PyObject* gTrailerTokenizer = nullptr;

static int IsSingleNameAt(const char* p, Py_ssize_t start, Py_ssize_t end) {
  if (start < 0 || start >= end) return 0;
  const Py_UCS4 c = textkit::Ucs4CharAtUtf8Pos(p, start, end);
  if (c == textkit::kUcs4Error) return -1;
  // Underscore and letters are the quick cases. Any other character is put to Python's own
  // identifier test, which admits the rarer ones that may start a name and refuses digits and
  // punctuation.
  if (c != '_' && !Py_UNICODE_ISALPHA(c)) {
    Ref one(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!one) return -1;
    const int ident = PyUnicode_IsIdentifier(one.get());
    if (ident <= 0) return ident;
  }
  const Py_ssize_t tok_end = gImp.GetTokenEndUtf8PtrAndLen(p, end, start, 0);
  if (tok_end < 0 && PyErr_Occurred()) return -1;
  // The name's token must reach exactly to the end: "ab" answers 1, while in "a.b" the token stops
  // at the dot and the answer is 0.
  return tok_end == end;
}

static int AppendTo(PyObject* list, PyObject* item) {
  // The direct call is kept for exact lists; any other object, a list subclass included, gets its
  // append method called so that an override takes effect.
  if (PyList_CheckExact(list)) return PyList_Append(list, item);
  static PyObject* append = nullptr;
  if (!append && !(append = PyUnicode_InternFromString("append"))) return -1;
  Ref r(PyObject_CallMethodOneArg(list, append, item));
  return r ? 0 : -1;
}

// Appends the trimmed element of p[start:end] to `list`: 1 when it is a valid base or
// trailer, 0 when not, -1 with an exception.
static int AppendOneTrailer(PyObject* list, const char* p, Py_ssize_t start, Py_ssize_t end) {
  // Blanks are trimmed from both ends by whole characters, since white space in UTF-8 can take
  // several bytes. An element that is nothing but blanks answers 0, which makes SplitTrailers give
  // up on the text.
  Py_ssize_t i = start;
  for (;;) {
    if (i >= end) return 0;
    const int sp = textkit::IsSpaceAtUtf8Pos(p, i, end);
    if (sp < 0) return -1;
    if (!sp) break;
    i = textkit::AdjustUtf8Pos(p, i, 1, end);
  }
  while (i < end) {
    const Py_ssize_t last = textkit::AdjustUtf8Pos(p, end, -1, end);
    const int sp = textkit::IsSpaceAtUtf8Pos(p, last, end);
    if (sp < 0) return -1;
    if (!sp) break;
    end = last;
  }
  if (i >= end) return 0;
  const char c = p[i];
  // White space between the opening character and what follows is dropped, so ". b" is stored as
  // ".b" and "( x)" as "(x)". A dot must be followed by exactly one name, and a bracket must have
  // its partner as the last byte.
  if (c == '.' || c == '(' || c == '[' || c == '{') {
    Py_ssize_t j = i + 1;
    for (;;) {
      if (j >= end) return 0;
      const int sp = textkit::IsSpaceAtUtf8Pos(p, j, end);
      if (sp < 0) return -1;
      if (!sp) break;
      j = textkit::AdjustUtf8Pos(p, j, 1, end);
    }
    if (c == '.') {
      const int single = IsSingleNameAt(p, j, end);
      if (single <= 0) return single;
    } else {
      const char closer = c == '(' ? ')' : c == '[' ? ']' : '}';
      if (p[end - 1] != closer) return 0;
    }
    Ref rest(StrFromUtf8(p, j, end));
    if (!rest) return -1;
    Ref first(PyUnicode_FromStringAndSize(&c, 1));
    if (!first) return -1;
    Ref item(PyUnicode_Concat(first.get(), rest.get()));
    if (!item || AppendTo(list, item.get()) < 0) return -1;
    return 1;
  }
  // Text that starts with neither a dot nor a bracket can only be the base of the expression, and
  // the base begins at offset 0. An element further on without an opening character is refused.
  if (start != 0) return 0;
  Ref item(StrFromUtf8(p, i, end));
  if (!item || AppendTo(list, item.get()) < 0) return -1;
  return 1;
}

// The number of parts of a plain dotted name, ASCII names joined by single dots and
// nothing else (most expression texts), whose parts the token walk of SplitTrailers
// finds at its dots alone; 0 for any other text.
static Py_ssize_t PlainDottedNameParts(const char* p, Py_ssize_t n) {
  Py_ssize_t parts = 1;
  bool initial = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    // A dot is accepted only after at least one name character, so ".a" and "a..b" answer 0, and
    // the test after the loop refuses "a." and the empty text. "a.b.c" answers 3.
    if (b == '.' && !initial) {
      ++parts;
      initial = true;
    } else if (b < 0x80 && textkit::IsIdentifierChar(b, initial) == 1) {
      initial = false;
    } else {
      return 0;
    }
  }
  return initial ? 0 : parts;
}

// SplitTrailers of a plain dotted name of `parts` parts: the first name, then each
// further one with its dot.  `s` itself is the only part of a one-name str.
static PyObject* SplitPlainDottedName(PyObject* s, const char* p, Py_ssize_t n,
                                      Py_ssize_t parts) {
  Ref list(PyList_New(parts));
  if (!list) return nullptr;
  if (parts == 1 && PyUnicode_CheckExact(s)) {
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(s));
    return list.release();
  }
  Py_ssize_t start = 0;
  for (Py_ssize_t k = 0; k < parts; ++k) {
    // Starting one past `start` steps over the dot that leads each later part; every part has at
    // least one character, so this is also right for the first. "ab.c" gives "ab", then ".c" from
    // offset 2.
    Py_ssize_t end = start + 1;
    while (end < n && p[end] != '.') ++end;
    PyObject* part = PyUnicode_DecodeASCII(p + start, end - start, nullptr);
    if (!part) return nullptr;
    PyList_SET_ITEM(list.get(), k, part);
    start = end;
  }
  return list.release();
}

// Cuts an expression into its base and trailers: "a.b(c)[0]" gives "a", ".b", "(c)" and "[0]".
// Parts are str even for bytes input. None is the answer, not an error, when some element is
// neither a valid base nor a valid trailer.
PyObject* SplitTrailers(PyObject* s) {
  if (s != Py_None && !PyUnicode_Check(s) && !PyBytes_Check(s)) {
    extkit::RaiseExpected("str", s);
    return nullptr;
  }
  if (PyUnicode_Check(s) && PyUnicode_IS_ASCII(s)) {
    const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_ssize_t parts = PlainDottedNameParts(p, n);
    if (parts > 0) return SplitPlainDottedName(s, p, n, parts);
  } else if (PyBytes_Check(s)) {
    const char* p = PyBytes_AS_STRING(s);
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    const Py_ssize_t parts = PlainDottedNameParts(p, n);
    if (parts > 0) return SplitPlainDottedName(s, p, n, parts);
  }
  Ref utf8(AsUtf8(s));
  if (!utf8) return nullptr;
  if (!PyBytes_Check(utf8.get())) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Ref tok;
  if (gTrailerTokenizer) {
    // The spare is taken out of the static before use, so a split that starts meanwhile makes its
    // own tokenizer. On each error path the local reference drops it, and the static stays null
    // until a later split finishes.
    tok = Ref(gTrailerTokenizer);
    gTrailerTokenizer = nullptr;
    auto* t = reinterpret_cast<quickget::CStringTokenizer*>(tok.get());
    Ref r(t->vtab->InitWith(t, utf8.get(), nullptr));
    if (!r) return nullptr;
  } else {
    tok = Ref(Obj(NewTokenizer(utf8.get())));
    if (!tok) return nullptr;
  }
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(tok.get());
  const char* p = PyBytes_AS_STRING(utf8.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  Py_ssize_t seg = 0;
  int nesting = 0;
  using namespace tokstep;
  for (; !t->fDone; NextToken(t)) {
    const int id = t->fTokenID;
    const Py_ssize_t at = t->fStartPos;
    const bool opener = id == kTokenId_LPAR || id == kTokenId_LSQB || id == kTokenId_LBRACE;
    // A dot or an opening bracket outside brackets ends the element before it. The seg < at test
    // keeps an expression that begins with a bracket, such as "(a).b", from producing an empty
    // element at 0.
    if (nesting == 0 && seg < at && (id == kTokenId_DOT || opener)) {
      const int ok = AppendOneTrailer(list.get(), p, seg, at);
      if (ok <= 0) return ok < 0 ? nullptr : NewNone();
      seg = at;
    }
    // The depth changes only after the test above, so an opening bracket is still judged at the
    // level it stands on.
    if (opener) ++nesting;
    if (id == kTokenId_RPAR || id == kTokenId_RSQB || id == kTokenId_RBRACE) --nesting;
  }
  const int ok = AppendOneTrailer(list.get(), p, seg, n);
  if (ok <= 0) return ok < 0 ? nullptr : NewNone();
  if (!gTrailerTokenizer) {
    // The tokenizer is set to an empty text before it is parked, so that the spare is not left
    // working on the text just split. If another split has already parked one, this one is simply
    // dropped.
    Ref r(t->vtab->InitWith(t, gText.b_empty, nullptr));
    if (!r) return nullptr;
    gTrailerTokenizer = tok.release();
  }
  return list.release();
}

// Clips [start, end) to the str `s` as slice bounds; false with TypeError for a
// text that is not a str.
static bool ClipRange(PyObject* s, Py_ssize_t* start, Py_ssize_t* end) {
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return false;
  }
  if (!PyUnicode_Check(s)) {
    extkit::RaiseExpected("str", s);
    return false;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // Slice rules: with 5 characters -1 becomes 4, -9 becomes 0 and kMaxEnd becomes 5. The two
  // bounds are clipped separately, so start may still lie past end, and callers test for that
  // before they read a character.
  auto bound = [n](Py_ssize_t v) {
    if (v < 0) v += n;
    return v < 0 ? 0 : v > n ? n : v;
  };
  *start = bound(*start);
  *end = bound(*end);
  return true;
}

// The items between `open` and `close` that bracket s[start:end], split at top-level
// commas.
static PyObject* SplitBracketed(PyObject* s, Py_ssize_t start, Py_ssize_t end, int strip, Py_UCS4 open,
                         Py_UCS4 close) {
  if (!ClipRange(s, &start, &end)) return nullptr;
  // The order matters: start < end is what makes reading both end characters valid. A text that is
  // not bracketed gives an empty list, the same as an empty pair.
  if (start >= end || PyUnicode_READ_CHAR(s, start) != open ||
      PyUnicode_READ_CHAR(s, end - 1) != close) {
    return PyList_New(0);
  }
  NonNestedSplitArgs args;
  args.n = 3;
  // The split covers only the inside, where the pair's own level is depth 0: "(a, f(b, c))" gives
  // "a" and "f(b, c)" when trimmed. "()" leaves an empty range and gives an empty list, and "(a,)"
  // gives just "a".
  args.start = start + 1;
  args.end = end - 1;
  args.strip = strip;
  Ref comma(PyUnicode_FromOrdinal(','));
  if (!comma) return nullptr;
  return NonNestedSplit(s, comma.get(), &args);
}

PyObject* SplitArguments(PyObject* s, const SplitArgumentsArgs* opt) {
  return SplitBracketed(s, OptGiven(opt, 0) ? opt->start : 0,
                        OptGiven(opt, 1) ? opt->end : kMaxEnd, OptGiven(opt, 2) ? opt->strip : 1,
                        '(', ')');
}

PyObject* SplitSubscripts(PyObject* s, const SplitSubscriptsArgs* opt) {
  return SplitBracketed(s, OptGiven(opt, 0) ? opt->start : 0,
                        OptGiven(opt, 1) ? opt->end : kMaxEnd, OptGiven(opt, 2) ? opt->strip : 1,
                        '[', ']');
}

// The position of the "[" that opens the last subscript: 4 for "a[0][1]". -1 means that the text
// does not end in a subscript, -2 that an exception is set.
Py_ssize_t FindEndSubscript(PyObject* s) {
  if (s == Py_None) {
    RaiseNoneAttribute("endswith");
    return -2;
  }
  if (!PyUnicode_Check(s)) {
    extkit::RaiseExpected("str", s);
    return -2;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, n - 1) != ']') return -1;
  NonNestedFindArgs args;
  args.n = 3;
  args.last = 1;
  return NonNestedFind(s, gText.lsqb, &args);
}

PyObject* SplitImportModFromAttrib(PyObject* dotted_name) {
  if (!PyUnicode_Check(dotted_name)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(dotted_name)->tp_name);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(dotted_name);
  const Py_ssize_t i = PyUnicode_FindChar(dotted_name, '.', 0, n, -1);
  if (i == -2) return nullptr;
  if (i == -1) return PyTuple_Pack(2, dotted_name, Py_None);
  // The dot stays with the attribute: "a.b.c" gives "a.b" and ".c". When only dots come before the
  // name they are the relative module and must all be kept, so "..x" gives ".." and ".x", with the
  // last dot in both.
  const int dots = AllDotsInSlice(dotted_name, 0, i + 1);
  if (dots < 0) return nullptr;
  Ref mod(PyUnicode_Substring(dotted_name, 0, dots ? i + 1 : i));
  if (!mod) return nullptr;
  Ref attr(PyUnicode_Substring(dotted_name, i, n));
  if (!attr) return nullptr;
  return PyTuple_Pack(2, mod.get(), attr.get());
}

PyObject* GetFirstArgList(PyObject* ibytes) {
  if (!PyBytes_CheckExact(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  Ref lpar(PyBytes_FromStringAndSize("(", 1));
  if (!lpar) return nullptr;
  // A quick refusal: without a "(" outside brackets and literals there is no call, and splitting
  // the trailers is not needed.
  const Py_ssize_t at = NonNestedFindBytes(ibytes, lpar.get(), nullptr);
  if (at == -2) return nullptr;
  if (at == -1) return NewNone();
  Ref parts(SplitTrailers(ibytes));
  if (!parts || parts.get() == Py_None) return parts.release();
  // Part 0 is the base, so its parentheses are not taken for a call: "(a)(b, c)" skips "(a)" and
  // splits "(b, c)".
  for (Py_ssize_t k = 1; k < PyList_GET_SIZE(parts.get()); ++k) {
    PyObject* trailer = PyList_GET_ITEM(parts.get(), k);
    if (PyUnicode_READ_CHAR(trailer, 0) != '(') continue;
    Ref t(AsUtf8(trailer));
    if (!t) return nullptr;
    const char* p = PyBytes_AS_STRING(t.get());
    const Py_ssize_t len = PyBytes_GET_SIZE(t.get());
    const char* close = static_cast<const char*>(memrchr(p, ')', len));
    NonNestedSplitArgs args;
    args.n = 2;
    args.start = 1;
    args.end = close ? close - p : len;
    // The parts are bytes, because the encoded trailer is what gets split, and they keep their
    // blanks: "(b, c)" gives "b" and " c". The range runs from after the "(" to the last ")", and
    // "()" gives an empty list.
    return NonNestedSplit(t.get(), gText.b_comma, &args);
  }
  return NewNone();
}

// ---------------------------------------------------------------------------
// The expression operations singleton.

int Ops_IsDottedName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (!ClipRange(expr, &start, &end)) return -2;
  if (start >= end) return 0;
  bool in_name = false;
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(expr, i);
    if (c == '.') {
      // A dot needs a name before it, so a leading dot and two dots in a row are refused.
      if (!in_name) return 0;
      in_name = false;
      continue;
    }
    int ok = c == '_' || Py_UNICODE_ISALPHA(c);
    if (!ok && c >= 128) {
      Ref one(PyUnicode_FromOrdinal(static_cast<int>(c)));
      if (!one) return -2;
      ok = PyUnicode_IsIdentifier(one.get());
      if (ok < 0) return -2;
    }
    // A digit is accepted inside a name but not as its first character: "a1.b" passes and "a.1b"
    // does not.
    if (!ok && !(in_name && Py_UNICODE_ISDIGIT(c))) return 0;
    in_name = true;
  }
  return 1;
}

int Ops_IsSlotName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (!ClipRange(expr, &start, &end)) return -2;
  // Five characters are the least with two underscores at each end and something between them, so
  // "__a__" passes and "____" does not. Only the four end characters are tested; what is between
  // is left to the caller.
  if (end - start < 5) return 0;
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(expr, i) == '_'; };
  return at(start) && at(start + 1) && at(end - 2) && at(end - 1);
}

PyObject* Ops_SplitSubscriptsIntoTerms(_CExprOps*, PyObject* s, PyObject* scope,
                                       const SplitSubscriptsIntoTermsArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  const int strip = OptGiven(opt, 2) ? opt->strip : 1;
  if (!ClipRange(s, &start, &end)) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  if (start >= end || PyUnicode_READ_CHAR(s, start) != '[' ||
      PyUnicode_READ_CHAR(s, end - 1) != ']') {
    return out.release();
  }
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = start + 1;
  args.end = end - 1;
  args.strip = strip;
  Ref comma(PyUnicode_FromOrdinal(','));
  if (!comma) return nullptr;
  Ref terms(NonNestedSplit(s, comma.get(), &args));
  if (!terms) return nullptr;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(terms.get()); ++k) {
    // Tested inside the loop, so a missing scope is an error only when there is a term to resolve;
    // "[]" gives an empty list even with None.
    if (scope == Py_None) {
      RaiseNoneAttribute("ExprIn");
      return nullptr;
    }
    Ref f(Obj(CScope_ExprIn(AsScope(scope), PyList_GET_ITEM(terms.get(), k))));
    if (!f) return nullptr;
    Ref u(Obj(AsFsn(f.get())->vtab->UnwrapAndPopPrefixes(AsFsn(f.get()))));
    if (!u || PyList_Append(out.get(), u.get()) < 0) return nullptr;
  }
  return out.release();
}

// Whether `s` holds the ASCII text `lit` at `at`.
static bool HasTextAt(PyObject* s, Py_ssize_t at, const char* lit) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const Py_ssize_t ln = static_cast<Py_ssize_t>(strlen(lit));
  if (at < 0 || n - at < ln) return false;
  for (Py_ssize_t i = 0; i < ln; ++i) {
    if (PyUnicode_READ_CHAR(s, at + i) != static_cast<unsigned char>(lit[i])) return false;
  }
  return true;
}

PyObject* NonePair() { return PyTuple_Pack(2, Py_None, Py_None); }

// Splits a dotted import name into a location and what follows the import. For "from.a.b.import.C"
// the module is "a.b", and the answer is its primary location with "C". Text of any other shape
// gives a pair of None, not an exception.
PyObject* Ops_GetLocAndScopeFromDotImportStr(_CExprOps*, PyObject* s, const ExprRangeArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (!ClipRange(s, &start, &end)) return nullptr;
  if (HasTextAt(s, start, "from.")) {
    start += 5;
  } else if (HasTextAt(s, start, "from|0|.")) {
    start += 8;
  } else {
    return NonePair();
  }
  if (start >= end) return NonePair();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t imp = -1;
  for (Py_ssize_t i = start; i + 7 <= n; ++i) {
    if (HasTextAt(s, i, ".import")) {
      imp = i;
      break;
    }
  }
  // The scan reads up to the end of the text rather than the end of the range, so a match that
  // begins at or after the range's end is discarded here.
  if (imp < 0 || imp >= end) return NonePair();
  Py_ssize_t p = imp + 7;
  if (HasTextAt(s, p, "|0|")) p += 3;
  if (p > end) return NonePair();
  // A zero stands for the end of the range. The keyword must be followed by a dot, white space or
  // that end, so that a longer word beginning with "import" is not taken for it.
  const Py_UCS4 c = p == end ? 0 : PyUnicode_READ_CHAR(s, p);
  if (c != '.' && c != 0 && !Py_UNICODE_ISSPACE(c)) return NonePair();
  Ref cache(Obj(gImp.GetLocCache()));
  if (!cache) return nullptr;
  if (cache.get() == Py_None) return NonePair();
  Ref module(PyUnicode_Substring(s, start, imp));
  if (!module) return nullptr;
  // The scope indices are taken out because the location is looked up by the module's import name.
  Ref name(RemoveAllScopeIndicies(module.get(), nullptr));
  if (!name) return nullptr;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
  Ref loc(gImp.place_memo.methods->GetPrimaryLocForImportName(memo, name.get()));
  if (!loc) return nullptr;
  if (c == '.') ++p;
  Ref rest(PyUnicode_Substring(s, p, end > p ? end : p));
  if (!rest) return nullptr;
  return PyTuple_Pack(2, loc.get(), rest.get());
}

// ---------------------------------------------------------------------------
// Token-list operations.

static bool IsNameByte(int b) { return b >= 0 && IsNameLikeByte(static_cast<unsigned char>(b)); }

Py_ssize_t NextMatchingTokTypeIndex(PyObject* tok_type_list, Py_ssize_t to_find,
                                    const NextMatchingTokTypeIndexArgs* opt) {
  const Py_ssize_t start_i = OptGiven(opt, 0) ? opt->start_i : 0;
  const Py_ssize_t end_i = OptGiven(opt, 1) ? opt->end_i : kMaxEnd;
  const int non_nested = OptGiven(opt, 2) ? opt->non_nested : 0;
  if (tok_type_list == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  if (!PyList_Check(tok_type_list)) {
    extkit::RaiseExpected("list", tok_type_list);
    return -2;
  }
  int nesting = 0;
  for (Py_ssize_t i = start_i < 0 ? 0 : start_i; i < end_i && i < PyList_GET_SIZE(tok_type_list);
       ++i) {
    const long t = PyLong_AsLong(PyList_GET_ITEM(tok_type_list, i));
    if (t == -1 && PyErr_Occurred()) return -2;
    // The match is tested before the token changes the depth, so a search that starts just after
    // an opening token finds the matching closing one at depth 0. Without non_nested the depth
    // stays 0 and the first equal number wins.
    if (t == to_find && nesting == 0) return i;
    if (non_nested) {
      if (t == 7 || t == 9 || t == 26 || t == 61) ++nesting;
      if (t == 8 || t == 10 || t == 27 || t == 63) --nesting;
    }
  }
  return -1;
}

// +1 for a text opening a bracket, -1 for one closing it, else 0.
static int BracketStep(Py_UCS4 c) {
  if (c == '(' || c == '[' || c == '{') return 1;
  if (c == ')' || c == ']' || c == '}') return -1;
  return 0;
}

// Not finding the token gives the list's length, not -1, so the answer can serve directly as the
// end of a range. -2 means an exception is set.
Py_ssize_t FindNonNestedTokenInList(PyObject* tok_list, PyObject* tok, int start) {
  Ref target(AsStr(tok));
  if (!target) return -2;
  int nesting = 0;
  for (Py_ssize_t i = start;; ++i) {
    const Py_ssize_t n = PyObject_Length(tok_list);
    if (n < 0) return -2;
    if (i >= n) return n;
    if (i < 0) continue;
    Ref raw(PySequence_GetItem(tok_list, i));
    if (!raw) return -2;
    Ref item(AsStr(raw.get()));
    if (!item) return -2;
    if (!PyUnicode_Check(item.get())) {
      extkit::RaiseNoneHasNoLen();
      return -2;
    }
    // In "(", "a", ")" a search for ")" from 0 meets it at depth 1 and answers 3, while from 1 it
    // meets it at depth 0 and answers 2. To find the end of a group, start after its opening
    // token.
    if (nesting == 0) {
      const int eq = PyObject_RichCompareBool(item.get(), target.get(), Py_EQ);
      if (eq < 0) return -2;
      if (eq) return i;
    }
    if (PyUnicode_GET_LENGTH(item.get()) == 0) {
      RaiseStringIndex();
      return -2;
    }
    nesting += BracketStep(PyUnicode_READ_CHAR(item.get(), 0));
  }
}

Py_ssize_t FindNestingEnd(PyObject* tok_list, Py_ssize_t pos) {
  int nesting = 0;
  for (Py_ssize_t i = pos < 0 ? 0 : pos; i < PyList_GET_SIZE(tok_list); ++i) {
    PyObject* item = PyList_GET_ITEM(tok_list, i);
    if (item == Py_None) {
      extkit::RaiseNoneHasNoLen();
      return -2;
    }
    if (!PyUnicode_CheckExact(item)) {
      extkit::RaiseExpected("str", item);
      return -2;
    }
    if (PyUnicode_GET_LENGTH(item) == 0) continue;
    nesting += BracketStep(PyUnicode_READ_CHAR(item, 0));
    // A first token that opens nothing leaves the depth at 0 and is its own end. With "(", "a",
    // ")", "b" from 0 the depth returns to 0 at index 2; a group that never closes gives the
    // list's length. Empty tokens are passed over before this test.
    if (nesting == 0) return i;
  }
  return PyList_GET_SIZE(tok_list);
}

// Appends the texts of list[lo:hi] to `out` as one join (PlaceInJoin), after what
// `state` says the join has seen.  False with an exception set.
static bool JoinTokenRange(PyObject* list, Py_ssize_t lo, Py_ssize_t hi, std::string& out,
                           int* state) {
  for (Py_ssize_t k = lo; k < hi && k < PyList_GET_SIZE(list); ++k) {
    // The token is held by a reference of its own, since asking for its length may run Python code
    // that changes the list. The list's size is read again on each pass for the same reason.
    Ref tok = Ref::borrow(PyList_GET_ITEM(list, k));
    const Py_ssize_t len = PyObject_Length(tok.get());
    if (len < 0) return false;
    if (len == 0) continue;
    Ref utf8(AsUtf8(tok.get()));
    if (!utf8) return false;
    if (!PyBytes_Check(utf8.get())) {
      extkit::RaiseExpected("bytes", utf8.get());
      return false;
    }
    const char* p = PyBytes_AS_STRING(utf8.get());
    const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
    const JoinPlace place = PlaceInJoin(p, n, state);
    if (!place.kept) continue;
    if (place.blank_before) out.push_back(' ');
    out.append(p, n);
    if (place.blank_after) out.push_back(' ');
  }
  return true;
}

PyObject* JoinTokens(PyObject* toks) {
  // Copies the tokens into a list of its own, which lets it take any iterable and keeps later
  // changes to the caller's object out of the join.
  Ref list(PySequence_List(toks));
  if (!list) return nullptr;
  std::string out;
  int state = 0;
  if (!JoinTokenRange(list.get(), 0, PyList_GET_SIZE(list.get()), out, &state)) return nullptr;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

int JoinTokensInto(PyObject* toks, Py_ssize_t lo, Py_ssize_t hi, PyObject* out, int* state) {
  if (!PyList_Check(toks) || !PyByteArray_Check(out)) {
    extkit::RaiseExpected(PyList_Check(toks) ? "bytearray" : "list",
                          PyList_Check(toks) ? out : toks);
    return -1;
  }
  // The join is built aside and added to `out` only when complete, so a failing token leaves the
  // bytearray as it was. `state` may already have moved on by then. Passing the same `state` to
  // successive calls makes their ranges read as one join.
  std::string part;
  if (!JoinTokenRange(toks, lo, hi, part, state)) return -1;
  const Py_ssize_t had = PyByteArray_GET_SIZE(out);
  const Py_ssize_t add = static_cast<Py_ssize_t>(part.size());
  if (add == 0) return 0;
  // Resizing may move the buffer, so the data pointer is fetched only after it.
  if (PyByteArray_Resize(out, had + add) < 0) return -1;
  memcpy(PyByteArray_AS_STRING(out) + had, part.data(), part.size());
  return 0;
}

// ---------------------------------------------------------------------------
// Type-hint display and substitution.

static bool AllDigits(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(s, i))) return false;
  }
  return true;
}

static PyObject* StripText(PyObject* s) {
  static PyObject* strip = nullptr;
  if (!strip && !(strip = PyUnicode_InternFromString("strip"))) return nullptr;
  return PyObject_CallMethodNoArgs(s, strip);
}

PyObject* SplitUnionTypeHint(PyObject* hint) {
  if (hint == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Ref parts(NonNestedSplit(hint, gText.bar, nullptr));
  if (!parts) return nullptr;
  PyObject* list = parts.get();
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(list) - 1) {
    PyObject* part = PyList_GET_ITEM(list, i);
    PyObject* next = PyList_GET_ITEM(list, i + 1);
    const Py_ssize_t pn = PyUnicode_GET_LENGTH(part);
    // A scope name's index is written with bars too, so the split cuts "foo|0|.x | int" into
    // "foo", "0", ".x " and " int". Digits right after a part with no blank at its end are such an
    // index, and the pieces are joined again, giving "foo|0|.x" and "int". A blank before the bar
    // marks a real union.
    if (pn > 0 && PyUnicode_READ_CHAR(part, pn - 1) != ' ' && AllDigits(next)) {
      // For "foo|0|" at the end of the hint the split has dropped the empty part after the last
      // bar, so there is no third piece to take, and the format writes the closing bar back.
      const bool has_after = i + 2 < PyList_GET_SIZE(list);
      Ref merged(PyUnicode_FromFormat("%U|%U|%U", part, next,
                                      has_after ? PyList_GET_ITEM(list, i + 2) : gText.empty));
      if (!merged) return nullptr;
      // PyList_SetItem takes over the merged text and drops the old part, so `part` and `next`
      // must not be used after it. The pieces now contained in the merged text are then removed
      // from the list.
      if (PyList_SetItem(list, i, merged.release()) < 0 ||
          PyList_SetSlice(list, i + 1, has_after ? i + 3 : i + 2, nullptr) < 0) {
        return nullptr;
      }
      // A nested scope name carries several index suffixes: test the merged part again.
      continue;
    }
    Ref stripped(StripText(part));
    if (!stripped || PyList_SetItem(list, i, stripped.release()) < 0) return nullptr;
    ++i;
  }
  // The loop stops one short because it always looks at the next part, so the last part is trimmed
  // here.
  const Py_ssize_t last = PyList_GET_SIZE(list) - 1;
  if (last >= 0) {
    Ref stripped(StripText(PyList_GET_ITEM(list, last)));
    if (!stripped || PyList_SetItem(list, last, stripped.release()) < 0) return nullptr;
  }
  return parts.release();
}

// Replaces whole tokens, never parts of names: with T mapped to int, "T | list[Tx]" changes only
// the first T. The inserted texts are not looked up again, since the tokenizer keeps reading the
// original hint.
PyObject* SubstituteTypeHints(PyObject* hint, PyObject* mapping) {
  Ref utf8(AsUtf8(hint));
  if (!utf8) return nullptr;
  if (!PyBytes_Check(utf8.get())) {
    extkit::RaiseExpected("bytes", utf8.get());
    return nullptr;
  }
  Ref tok(Obj(NewTokenizer(utf8.get())));
  if (!tok) return nullptr;
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(tok.get());
  const char* p = PyBytes_AS_STRING(utf8.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  std::string out;
  bool replaced = false;
  Py_ssize_t copy = 0;
  for (; !t->fDone; NextToken(t)) {
    Ref text(t->vtab->CurrTokAsStr(t));
    if (!text) return nullptr;
    if (mapping == Py_None) {
      RaiseNoneAttribute("get");
      return nullptr;
    }
    PyObject* value = PyDict_GetItemWithError(mapping, text.get());  // borrowed
    if (!value) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    // A None value means "leave this token alone", the same as a missing key.
    if (value == Py_None) continue;
    if (!PyUnicode_Check(value)) {
      extkit::RaiseExpected("str", value);
      return nullptr;
    }
    Py_ssize_t vn;
    const char* v = PyUnicode_AsUTF8AndSize(value, &vn);
    if (!v) return nullptr;
    replaced = true;
    // The text between replacements is copied as it stands, blanks included. For "a[T]" with T
    // mapped to int this adds "a[" and "int" and sets `copy` to 3; the "]" that is left is added
    // after the loop.
    out.append(p + copy, t->fStartPos - copy);
    out.append(v, vn);
    copy = t->fEndPos;
  }
  if (!replaced) return AsStr(hint);
  out.append(p + copy, n - copy);
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}
}  // namespace symrec

namespace symrec::py {
// Byte offsets into a buffer, kept inside it.
static Py_ssize_t ClampOffset(Py_ssize_t v, Py_ssize_t len) { return v < 0 ? 0 : v > len ? len : v; }

int AppendOneTrailerForm(PyObject* trailer_list, PyObject* data, Py_ssize_t start,
                         Py_ssize_t end) {
  const char* p;
  Py_ssize_t len;
  if (!extkit::ToBytePtr(data, &p, &len)) return -2;
  // The end is clamped first and the start then against it, which gives 0 <= start <= end <= len,
  // the range AppendOneTrailer needs for its unchecked reads.
  end = ClampOffset(end, len);
  start = ClampOffset(start, end);
  const int r = AppendOneTrailer(trailer_list, p, start, end);
  return r < 0 ? -2 : r;
}

int IsSingleNameForm(PyObject* data, Py_ssize_t start, Py_ssize_t end) {
  const char* p;
  Py_ssize_t len;
  if (!extkit::ToBytePtr(data, &p, &len)) return -2;
  // Only the end needs clamping here: IsSingleNameAt answers 0 itself for a negative start or one
  // at or past the end.
  if (end > len) end = len;
  const int r = IsSingleNameAt(p, start, end);
  return r < 0 ? -2 : r;
}

PyObject* AppendToPossiblyNoneListForm(PyObject* current_list, PyObject* val) {
  // A list passed in is changed in place and returned, and only None leads to a new one, so
  // callers have to store the result.
  Ref target(current_list == Py_None ? PyList_New(0) : Py_NewRef(current_list));
  if (!target || AppendTo(target.get(), val) < 0) return nullptr;
  return target.release();
}

int TokenBytePartOfAlnumForm(PyObject* b) {
  const long v = PyLong_AsLong(b);
  if (v == -1 && PyErr_Occurred()) return -2;
  // The argument is a number in the range of a signed char. Negative values are accepted and
  // answer 0, while a byte value of 128 or more raises OverflowError.
  if (v < -128 || v > 127) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
    return -2;
  }
  return IsNameByte(static_cast<int>(v));
}

// multi_tok_mapping is accepted and not used.
PyObject* SubstituteTypeHintsForm(PyObject* hint, PyObject* mapping, PyObject*) {
  return SubstituteTypeHints(hint, mapping);
}

using ExprRange = extkit::Record<ExprRangeArgs, extkit::Field<"start", &ExprRangeArgs::start>,
                                 extkit::Field<"end", &ExprRangeArgs::end>>;

// Through the object's method table.
PyMethodDef gExprOpsMethods[] = {
    Method<extkit::TableSlot<&_CExprOps_vtab::IsDottedName>, "IsDottedName", AsBool,
           Arg<"expr", Str>, ExprRange>::Def(),
    Method<extkit::TableSlot<&_CExprOps_vtab::IsSlotName>, "IsSlotName", AsBool,
           Arg<"expr", Str>, ExprRange>::Def(),
    Method<extkit::TableSlot<&_CExprOps_vtab::SplitSubscriptsIntoTerms>,
           "SplitSubscriptsIntoTerms", AsObject<>, Arg<"s", Str>, Arg<"scope", ScopeOrNoneArg>,
           extkit::Record<SplitSubscriptsIntoTermsArgs,
                          extkit::Field<"start", &SplitSubscriptsIntoTermsArgs::start>,
                          extkit::Field<"end", &SplitSubscriptsIntoTermsArgs::end>,
                          extkit::Field<"strip", &SplitSubscriptsIntoTermsArgs::strip, Truth>>>::Def(),
    Method<extkit::TableSlot<&_CExprOps_vtab::GetLocAndScopeFromDotImportStr>,
           "GetLocAndScopeFromDotImportStr", AsObject<>, Arg<"s", Str>, ExprRange>::Def(),
    extkit::kEndMethods};
}  // namespace symrec::py
