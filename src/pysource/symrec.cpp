// pysource.symrec: scope names and the interned scope values with their cache and
// factories, the scope-name operations object, the search and split of expression
// text outside brackets and string literals, literal and name tests, and the module's
// load steps with its whole export table; the symbol kinds and packed info entries;
// resolved records and fully scoped names with their factories; and the expression
// text utilities (trailers, arguments, token lists, URLs, type hints, exprops).
#include "pysource/symrec.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "extkit/debugchecks.h"
#include "extkit/freelist.h"
#include "extkit/gcfields.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/placememo.h"
#include "pysource/srccodetools.h"
#include "zirkbase/destroyable.h"

namespace symrec {
namespace {

using extkit::OptGiven;
using extkit::Ref;
using extkit::gDebugChecks;

// ---------------------------------------------------------------------------
// Module state.

PyObject* gModuleDict = nullptr;  // borrowed: the module lives as long as the process

// The exported variables, published by address.
namespace var {
#define SYMREC_DEFINE_OBJECT(name) PyObject* name = nullptr;
#define SYMREC_DEFINE_SSIZE(name) Py_ssize_t name = 0;
#define SYMREC_DEFINE_KIND(name) char name = 0;
SYMREC_OBJECT_VARIABLES(SYMREC_DEFINE_OBJECT)
SYMREC_SSIZE_VARIABLES(SYMREC_DEFINE_SSIZE)
SYMREC_KIND_VARIABLES(SYMREC_DEFINE_KIND)
#undef SYMREC_DEFINE_OBJECT
#undef SYMREC_DEFINE_SSIZE
#undef SYMREC_DEFINE_KIND
_CBuiltinTypeNames* builtintypenames = nullptr;
_CExprOps* exprops = nullptr;
_CPackedOps* packedops = nullptr;
_CScopeNameOps* scopenameops = nullptr;
}  // namespace var

// Module-private objects.
PyObject* gSentinel = nullptr;     // "not given" default of the _replace methods
_CScopeCache* gScopeCache = nullptr;
PyObject* gSearchSlot = nullptr;   // the one-slot pool of CNonNestedSearch, or None
PyObject* gTrailerSplitterSlot = nullptr;  // the trailer splitter's cache slot, None at first
PyObject* gBuiltinObject = nullptr;
PyObject* gBuiltinEnumerate = nullptr;
PyObject* gBuiltinPrint = nullptr;

// Entries bound from the other modules.
struct Imported {
  octetbuf::ReleaseWritableOctetBuf_fn* ReleaseWritableOctetBuf = nullptr;
  octetbuf::ObtainWritableOctetBuf_fn* ObtainWritableOctetBuf = nullptr;
  textkit::Intern_fn* Intern = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  textkit::BytesForInteger_fn* BytesForInteger = nullptr;
  textkit::AsStrFromPtr_fn* AsStrFromPtr = nullptr;
  textkit::AsUtf8FromPtr_fn* AsUtf8FromPtr = nullptr;
  textkit::CharOffsetForUtf8Offset_fn* CharOffsetForUtf8Offset = nullptr;
  textkit::IntegerForBytes_fn* IntegerForBytes = nullptr;
  textkit::Utf8Len_fn* Utf8Len = nullptr;
  textkit::GetOneByte_fn* GetOneByte = nullptr;
  quickget::JoinSortedInfoBytes_fn* JoinSortedInfoBytes = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
  quickget::GetTokenEnd_fn* GetTokenEnd = nullptr;
  quickget::GetTokenEndUtf8PtrAndLen_fn* GetTokenEndUtf8PtrAndLen = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  quickget::GetTokenTypeFromUtf8Ptr_fn* GetTokenTypeFromUtf8Ptr = nullptr;
  placememo::GetLocCache_fn* GetLocCache = nullptr;
  srccodetools::ParseDefArgs_fn* ParseDefArgs = nullptr;
  srccodetools::ParseDefSubscripts_fn* ParseDefSubscripts = nullptr;
  PyTypeObject* type_type = nullptr;
  PyTypeObject* bool_type = nullptr;
  PyTypeObject* complex_type = nullptr;
  octetbuf::WritableOctetBufClass writer;
  octetbuf::EncodedOctetBufReaderClass reader;
  placememo::PlaceMemoClass place_memo;
  srccodetools::NonNestedScannerClass scanner;
  srccodetools::ArgTextInfoClass arg_text_info;
};
Imported gImp;

// Names interned once at load.
struct Names {
  PyObject* kScopeNameSep;
  PyObject* kClassInstanceSuffixAsStr;
  PyObject* kPackageDirScope;
  PyObject* LeafScopeNameHasIndex;
  PyObject* strip;
  PyObject* startswith;
  PyObject* endswith;
  PyObject* replace;
  PyObject* fUrl;
  PyObject* ast;
  PyObject* parse;
  PyObject* mode;
  PyObject* eval;
  PyObject* Expression;
  PyObject* Constant;
  PyObject* body;
  PyObject* value;
  PyObject* location;
  PyObject* CResourceLocation;
  PyObject* kAugAssignPrefix;
  PyObject* kAugAssignKind;
  PyObject* BuildConditionalInfo;
  PyObject* _GeUtf8SpecializationReplaceLen;
};
Names gNames;

// Text constants made once at load.
struct Texts {
  PyObject* empty;      // ""
  PyObject* star;       // "*"
  PyObject* dir;        // "<dir>"
  PyObject* dot;        // "."
  PyObject* bar;        // "|"
  PyObject* colon;      // ":"
  PyObject* lsqb;       // "["
  PyObject* rsqb;       // "]"
  PyObject* lpar;       // "("
  PyObject* rpar;       // ")"
  PyObject* lt;         // "<"
  PyObject* pyi;        // ".pyi"
  PyObject* b_empty;    // b""
  PyObject* b_dot;      // b"."
  PyObject* b_bar;      // b"|"
  PyObject* b_lsqb;     // b"["
  PyObject* b_rsqb;     // b"]"
  PyObject* b_rpar;     // b")"
  PyObject* b_gt;       // b">"
  PyObject* b_comma;    // b","
  PyObject* b_colon;    // b":"
  PyObject* b_semi;     // b";"
  PyObject* b_esc_colon;  // b"\\x3a"
  PyObject* b_esc_semi;   // b"\\x3b"
};
Texts gText;

constexpr char kDefLinePrefix[] = "<def-line-";
constexpr char kTypeAliasPrefix[] = "<type-";

// ---------------------------------------------------------------------------
// Small helpers shared by the operations below.

template <class T>
PyObject* Obj(T* p) {
  return reinterpret_cast<PyObject*>(p);
}

PyObject* NewNone() { return Py_NewRef(Py_None); }

// Python results of truth tests and positions: the error value with an exception
// set becomes null.
using textkit::inline_py::SsizeResult;
constexpr auto TruthResult = textkit::inline_py::BoolResult;

// AttributeError as reading `attr` of None raises.
void RaiseNoneAttribute(const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

void RaiseNotSubscriptable(PyObject* o) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(o)->tp_name);
}

void RaiseStringIndex() { PyErr_SetString(PyExc_IndexError, "string index out of range"); }

// AssertionError whose message is `prefix` followed by the repr of `o`.
void RaiseAssertionWithRepr(const char* prefix, PyObject* o) {
  Ref text(PyUnicode_FromFormat("%s%R", prefix, o));
  if (text) PyErr_SetObject(PyExc_AssertionError, text.get());
}

// A Python-only constant, read from the module namespace at each use; new reference.
PyObject* ModuleConst(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(gModuleDict, name);
  if (v) return Py_NewRef(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject* AsStr(PyObject* o) { return textkit::gShared.AsStr(o, nullptr); }

PyObject* AsStrSlice(PyObject* o, Py_ssize_t start, Py_ssize_t end) {
  textkit::AsStrArgs args;
  args.n = 2;
  args.start = start;
  args.end = end;
  return textkit::gShared.AsStr(o, &args);
}

PyObject* AsUtf8(PyObject* o) { return gImp.AsUtf8(o, nullptr); }

PyObject* Intern(PyObject* s) { return gImp.Intern(s); }

PyObject* StrFromUtf8(const char* p, Py_ssize_t start, Py_ssize_t end) {
  return gImp.AsStrFromPtr(p, start, end);
}

// The UTF-8 bytes of a str (its cached form) or a bytes value, borrowed from `o`;
// null without an exception for anything else.
const char* DirectUtf8(PyObject* o, Py_ssize_t* n) {
  if (PyBytes_Check(o)) {
    *n = PyBytes_GET_SIZE(o);
    return PyBytes_AS_STRING(o);
  }
  if (PyUnicode_CheckExact(o)) return PyUnicode_AsUTF8AndSize(o, n);
  return nullptr;
}

// The UTF-8 form of a name as AsUtf8 gives it: exact str and bytes without a call,
// anything else through AsUtf8 (None stays None, which `holder` then holds).
struct Utf8 {
  Ref holder;
  const char* p = nullptr;
  Py_ssize_t n = 0;
  bool is_none() const { return holder.get() == Py_None; }
};

bool ToUtf8(PyObject* o, Utf8* out) {
  if (PyBytes_CheckExact(o) || PyUnicode_CheckExact(o)) {
    out->p = DirectUtf8(o, &out->n);
    if (!out->p) return false;
    out->holder = Ref::borrow(o);
    return true;
  }
  out->holder = Ref(AsUtf8(o));
  if (!out->holder) return false;
  if (out->holder.get() != Py_None) {
    out->p = PyBytes_AS_STRING(out->holder.get());
    out->n = PyBytes_GET_SIZE(out->holder.get());
  }
  return true;
}

// Whether `s` ends (starts) with `fix`: str and bytes directly, anything else through
// its method, so that None fails as the method look-up on it does.  1, 0 or -1.
int TailMatch(PyObject* s, PyObject* fix, bool at_end, PyObject* method) {
  if (PyUnicode_Check(s) && PyUnicode_Check(fix)) {
    const Py_ssize_t r = PyUnicode_Tailmatch(s, fix, 0, PY_SSIZE_T_MAX, at_end ? 1 : -1);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  Ref r(PyObject_CallMethodOneArg(s, method, fix));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

int EndsWith(PyObject* s, PyObject* fix) { return TailMatch(s, fix, true, gNames.endswith); }
int StartsWith(PyObject* s, PyObject* fix) { return TailMatch(s, fix, false, gNames.startswith); }

// The code point of an exact str at `i`, with the interpreter's indexing errors.
// 0xFFFFFFFF with an exception set.
constexpr Py_UCS4 kNoChar = 0xFFFFFFFF;

Py_UCS4 CharAt(PyObject* s, Py_ssize_t i) {
  if (!PyUnicode_Check(s)) {
    if (s == Py_None) {
      RaiseNotSubscriptable(s);
    } else {
      extkit::RaiseExpected("str", s);
    }
    return kNoChar;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    RaiseStringIndex();
    return kNoChar;
  }
  return PyUnicode_READ_CHAR(s, i);
}

inline bool IsBracketOrQuote(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

bool HasBracketOrQuote(const char* p, Py_ssize_t start, Py_ssize_t end) {
  for (Py_ssize_t i = start; i < end; ++i) {
    if (IsBracketOrQuote(static_cast<unsigned char>(p[i]))) return true;
  }
  return false;
}

// Characters in the first `offset` bytes of UTF-8 text.
Py_ssize_t CharsInUtf8(const char* p, Py_ssize_t offset) {
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < offset; ++i) count += !textkit::IsContinuationByte(p[i]);
  return count;
}

// UTF-8 bytes of the first `chars` characters of a str.
Py_ssize_t Utf8BytesOfChars(PyObject* s, Py_ssize_t chars) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t bytes = 0;
  for (Py_ssize_t i = 0; i < chars; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Search outside brackets and string literals.

// Byte offset of the first (or, with `last`, the last) occurrence of the target in
// [start, end) at depth 0 outside string literals; -1 when there is none, -2 with an
// exception.
Py_ssize_t NonNestedFindBytesPtr(const char* text, Py_ssize_t end, const char* target,
                                 Py_ssize_t target_len, Py_ssize_t start, bool last) {
  if (target_len == 1 && !IsBracketOrQuote(static_cast<unsigned char>(target[0]))) {
    if (start >= end) return -1;
    const char c = target[0];
    Py_ssize_t s = start;
    while (s < end && !IsBracketOrQuote(static_cast<unsigned char>(text[s]))) ++s;
    if (s == end) {
      if (last) {
        for (Py_ssize_t i = end - 1; i >= start; --i) {
          if (text[i] == c) return i;
        }
        return -1;
      }
      const void* hit = memchr(text + start, static_cast<unsigned char>(c), end - start);
      return hit ? static_cast<const char*>(hit) - text : -1;
    }
    if (s > start && !last) {
      const void* hit = memchr(text + start, static_cast<unsigned char>(c), s - start);
      if (hit) return static_cast<const char*>(hit) - text;
    }
  }
  quickget::tNonNestedStruct state;
  if (quickget::InitNonNestedStruct(&state, text, target, target_len, start, end) < 0) return -2;
  int64_t found = quickget::FindNextNonNestedStruct(&state);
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
Py_ssize_t AdjustNonNestedPosArgForStrText(PyObject* text, Py_ssize_t pos, Py_ssize_t utf8_len) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  pos = textkit::AdjustPosArg(pos, n);
  if (n == utf8_len || pos == 0) return pos;
  if (pos == n) return utf8_len;
  return Utf8BytesOfChars(text, pos);
}

// Slice-style normalisation of a range of a text of length `n`.
void AdjustRange(Py_ssize_t n, Py_ssize_t* start, Py_ssize_t* end) {
  *start = textkit::AdjustPosArg(*start, n);
  *end = textkit::AdjustPosArg(*end, n);
}

Py_ssize_t NonNestedFind(PyObject* text_obj, PyObject* to_find, const NonNestedFindArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  const bool last = OptGiven(opt, 2) && opt->last;
  const char* target;
  Py_ssize_t target_len;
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
  if (r > 0 && PyUnicode_GET_LENGTH(text_obj) != u) return CharsInUtf8(p, r);
  return r;
}

// NonNestedFind with a start and the other arguments at their defaults.
Py_ssize_t FindFrom(PyObject* text, PyObject* to_find, Py_ssize_t start, bool last = false) {
  NonNestedFindArgs args;
  args.n = 3;
  args.start = start;
  args.last = last;
  return NonNestedFind(text, to_find, &args);
}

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
  int depth = 0;
  while (pos < end_pos) {
    const char c = p[pos];
    Py_ssize_t next = pos + 1;
    if (c == '"' || c == '\'') {
      // The literal's own token may begin at an f-string prefix just before the quote.
      Py_ssize_t first = pos;
      auto is = [&](Py_ssize_t i, char lower) { return (p[i] | 0x20) == lower; };
      if (pos >= 1 && is(pos - 1, 'f')) {
        first = pos - 1;
      } else if (pos >= 2 && is(pos - 1, 'r') && is(pos - 2, 'f')) {
        first = pos - 2;
      }
      const Py_ssize_t e = gImp.GetTokenEndUtf8PtrAndLen(p, end_pos, first, 0);
      if (e == -2) return -1;
      if (e <= pos) return end_pos;
      next = e;
    } else {
      depth += quickget::BracketDelta(c);
    }
    if (depth == 0) return next;
    pos = next;
  }
  return end_pos;
}

PyObject* FindStringEnd(PyObject* text, Py_ssize_t pos) {
  Ref index(PyLong_FromSsize_t(pos));
  if (!index) return nullptr;
  Ref item(PyObject_GetItem(text, index.get()));
  if (!item) return nullptr;
  if (PyUnicode_Check(item.get()) && PyUnicode_GET_LENGTH(item.get()) == 1) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(item.get(), 0);
    if (c == '"' || c == '\'') return SsizeResult(gImp.GetTokenEnd(text, pos, 0), -2);
  }
  return PyLong_FromSsize_t(pos);
}

Py_ssize_t _CountPriorSlashesUnicode(PyObject* text, Py_ssize_t i) {
  if (text == Py_None) {
    PyErr_SetString(PyExc_ValueError, "text cannot be None");
    return -1;
  }
  if (i <= 0) return 0;
  if (i - 1 >= PyUnicode_GET_LENGTH(text)) {
    RaiseStringIndex();
    return -1;
  }
  Py_ssize_t count = 0;
  for (Py_ssize_t k = i - 1; k >= 0 && PyUnicode_READ_CHAR(text, k) == '\\'; --k) ++count;
  return count;
}

// The pool: the slot's object, or a new one when the slot is empty.
PyObject* _ObtainNonNestedSearch() {
  if (gSearchSlot == Py_None) {
    return PyObject_CallNoArgs(Obj(quickget::gShared.search.type));
  }
  PyObject* search = gSearchSlot;
  gSearchSlot = Py_NewRef(Py_None);
  return search;
}

void _ReleaseNonNestedSearch(PyObject* non_nested) { Py_SETREF(gSearchSlot, Py_NewRef(non_nested)); }

// ---------------------------------------------------------------------------
// Split outside brackets and string literals.

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

PyObject* _CreateSinglePart(const char* p, Py_ssize_t start, Py_ssize_t end, bool as_str,
                            bool strip) {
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
PyObject* SplitPlain(PyObject* text, const char* p, Py_ssize_t n, char sep) {
  Ref parts;
  if (PyUnicode_Check(text)) {
    Ref sep_str(PyUnicode_FromStringAndSize(&sep, 1));
    if (!sep_str) return nullptr;
    parts = Ref(PyUnicode_Split(text, sep_str.get(), -1));
    if (!parts) return nullptr;
  } else {
    parts = Ref(PyList_New(0));
    if (!parts) return nullptr;
    Py_ssize_t m = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
      if (i < n && p[i] != sep) continue;
      Ref part(PyBytes_FromStringAndSize(p + m, i - m));
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
      m = i + 1;
    }
  }
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  if (count > 0 && PyObject_Length(PyList_GET_ITEM(parts.get(), count - 1)) == 0 &&
      PyList_SetSlice(parts.get(), count - 1, count, nullptr) < 0) {
    return nullptr;
  }
  return parts.release();
}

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
  if (!strip && start == 0 && end == u && !IsBracketOrQuote(static_cast<unsigned char>(sep)) &&
      !HasBracketOrQuote(p, 0, u)) {
    return SplitPlain(text, p, u, sep);
  }
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  Ref search(_ObtainNonNestedSearch());
  if (!search) return nullptr;
  auto* s = reinterpret_cast<quickget::CNonNestedSearch*>(search.get());
  if (quickget::CNonNestedSearch_InitWith(s, text, sep_bytes, start, end) < 0) return nullptr;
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
  if (m < end) {
    Ref part(_CreateSinglePart(p, m, end, as_str, strip));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
  }
  return parts.release();
}

PyObject* SplitWithSep(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                       int strip) {
  Ref sep_bytes(AsUtf8(sep));
  if (!sep_bytes) return nullptr;
  return _NonNestedSplitImpl(text, sep_bytes.get(), start, end, strip);
}

PyObject* NonNestedSplit(PyObject* text, PyObject* sep, const NonNestedSplitArgs* opt) {
  return SplitWithSep(text, sep, OptGiven(opt, 0) ? opt->start : 0,
                      OptGiven(opt, 1) ? opt->end : kMaxEnd, OptGiven(opt, 2) && opt->strip);
}

PyObject* NonNestedSplitUnicode(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                                int strip) {
  return SplitWithSep(text, sep, start, end, strip);
}

PyObject* NonNestedSplitBytes(PyObject* text, PyObject* sep, Py_ssize_t start, Py_ssize_t end,
                              int strip) {
  return SplitWithSep(text, sep, start, end, strip);
}

// The whole text split at `sep` (a str or bytes separator object).
PyObject* SplitAll(PyObject* text, PyObject* sep) { return SplitWithSep(text, sep, 0, kMaxEnd, 0); }

// ---------------------------------------------------------------------------
// Scope-name syntax and structural operations.

Py_ssize_t Length(PyObject* o) { return PyObject_Length(o); }

PyObject* JoinTwoScopeNames(PyObject* first, PyObject* second) {
  const Py_ssize_t n2 = Length(second);
  if (n2 < 0) return nullptr;
  if (n2 == 0) return AsStr(first);
  const Py_ssize_t n1 = Length(first);
  if (n1 < 0) return nullptr;
  if (n1 == 0) return AsStr(second);
  Ref a(AsStr(first));
  Ref sep(a ? ModuleConst(gNames.kScopeNameSep) : nullptr);
  Ref b(sep ? AsStr(second) : nullptr);
  if (!b) return nullptr;
  Ref head(PyNumber_Add(a.get(), sep.get()));
  if (!head) return nullptr;
  return PyNumber_Add(head.get(), b.get());
}

// JoinScopeNames over `count` names.
PyObject* JoinScopeNames(PyObject* const* names, Py_ssize_t count) {
  if (count == 0) {
    if (!extkit::DebugCheck(false)) return nullptr;
    return Py_NewRef(gText.empty);
  }
  if (count == 1) return Py_NewRef(names[0]);
  if (count == 2) return JoinTwoScopeNames(names[0], names[1]);
  const Py_ssize_t n0 = Length(names[0]);
  if (n0 < 0) return nullptr;
  const Py_ssize_t skip = n0 == 0 ? 1 : 0;
  Ref items(PyTuple_New(count - skip));
  if (!items) return nullptr;
  for (Py_ssize_t i = skip; i < count; ++i) {
    PyTuple_SET_ITEM(items.get(), i - skip, Py_NewRef(names[i]));
  }
  return PyUnicode_Join(gText.dot, items.get());
}

// The list of str parts of `scope_name`.
PyObject* SplitScopeNames(PyObject* scope_name) {
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  Ref parts(SplitAll(scope_name, sep.get()));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (PyUnicode_CheckExact(part)) continue;
    PyObject* text = AsStr(part);
    if (!text) return nullptr;
    PyList_SetItem(parts.get(), i, text);
  }
  return parts.release();
}

// The parent and the leaf of a name, as the three operations below share them.
// `which`: 0 both, 1 the parent only, 2 the leaf only.
PyObject* ParentOrLeaf(PyObject* scope_name, int which) {
  const Py_ssize_t n = Length(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) {
    if (which == 1) return NewNone();
    if (which == 2) return Py_NewRef(var::kModuleScopeName);
    return PyTuple_Pack(2, Py_None, var::kModuleScopeName);
  }
  Utf8 text;
  if (!ToUtf8(scope_name, &text)) return nullptr;
  const Py_ssize_t dot = NonNestedFindBytesPtr(text.p, text.n, ".", 1, 0, true);
  if (dot == -2) return nullptr;
  Ref parent, leaf;
  if (dot < 0) {
    if (which != 2) parent = Ref::borrow(var::kModuleScopeName);
    if (which != 1) leaf = Ref(AsStr(scope_name));
  } else {
    if (which != 2) parent = Ref(StrFromUtf8(text.p, 0, dot));
    if (which != 1) leaf = Ref(StrFromUtf8(text.p, dot + 1, text.n));
  }
  if (which == 1) return parent.release();
  if (which == 2) return leaf.release();
  if (!parent || !leaf) return nullptr;
  return PyTuple_Pack(2, parent.get(), leaf.get());
}

PyObject* ParentScopeName(PyObject* scope_name) { return ParentOrLeaf(scope_name, 1); }
PyObject* LeafScopeName(PyObject* scope_name) { return ParentOrLeaf(scope_name, 2); }
PyObject* ParentAndLeafScopeNames(PyObject* scope_name) { return ParentOrLeaf(scope_name, 0); }

// The value of a decimal text, or `fail_value` (AsInt).
PyObject* AsIntOr(PyObject* digits, PyObject* fail_value) {
  Ref b(AsUtf8(digits));
  if (!b) return nullptr;
  if (b.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (PyBytes_GET_SIZE(b.get()) == 1) {
    const char c = PyBytes_AS_STRING(b.get())[0];
    if (c >= '0' && c <= '9') return PyLong_FromLong(c - '0');
    return Py_NewRef(fail_value);
  }
  PyObject* value = PyNumber_Long(b.get());
  if (value) return value;
  PyErr_Clear();
  return Py_NewRef(fail_value);
}

// SplitScopeNameFromSuffixes into its three parts (new references).
struct Suffixes {
  Ref name;        // the name without the leaf's suffixes, the instance marker kept
  Ref index;       // int
  Ref subscripts;  // str or None
};

bool SplitSuffixes(PyObject* scope_name, Suffixes* out) {
  Ref s(AsStr(scope_name));
  if (!s) return false;
  if (s.get() == Py_None) {
    RaiseNoneAttribute("endswith");
    return false;
  }
  Ref marker_text(ModuleConst(gNames.kClassInstanceSuffixAsStr));
  if (!marker_text) return false;
  if (!PyUnicode_Check(marker_text.get())) {
    extkit::RaiseExpected("str", marker_text.get());
    return false;
  }
  const int has_marker = EndsWith(s.get(), marker_text.get());
  if (has_marker < 0) return false;
  Ref marker = has_marker ? marker_text : Ref::borrow(gText.empty);
  if (has_marker) {
    const Py_ssize_t cut = PyUnicode_GET_LENGTH(s.get()) - PyUnicode_GET_LENGTH(marker.get());
    s = Ref(PyUnicode_Substring(s.get(), 0, cut));
    if (!s) return false;
  }
  out->subscripts = Ref::borrow(Py_None);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  if (n > 0 && PyUnicode_READ_CHAR(s.get(), n - 1) == ']') {
    Ref sep(ModuleConst(gNames.kScopeNameSep));
    Ref parts(sep ? SplitAll(s.get(), sep.get()) : nullptr);
    if (!parts) return false;
    const Py_ssize_t count = PyList_GET_SIZE(parts.get());
    if (count > 0) {
      Ref last(AsStr(PyList_GET_ITEM(parts.get(), count - 1)));
      if (!last) return false;
      const Py_ssize_t lsqb = PyUnicode_FindChar(last.get(), '[', 0, PY_SSIZE_T_MAX, 1);
      if (lsqb == -2) return false;
      if (lsqb >= 0) {
        const Py_ssize_t last_len = PyUnicode_GET_LENGTH(last.get());
        out->subscripts = Ref(PyUnicode_Substring(last.get(), lsqb, last_len));
        s = out->subscripts ? Ref(PyUnicode_Substring(s.get(), 0, n - (last_len - lsqb))) : Ref();
        if (!s) return false;
        n = PyUnicode_GET_LENGTH(s.get());
      }
    }
  }
  out->index = Ref(PyLong_FromLong(0));
  if (!out->index) return false;
  if (n > 0 && PyUnicode_READ_CHAR(s.get(), n - 1) == '|') {
    const Py_ssize_t bar = PyUnicode_FindChar(s.get(), '|', 0, n - 1, -1);
    if (bar == -2) return false;
    const Py_ssize_t dot = bar >= 0 ? PyUnicode_FindChar(s.get(), '.', bar + 1, n, 1) : 0;
    if (dot == -2) return false;
    if (bar >= 0 && dot < 0) {
      Ref digits(PyUnicode_Substring(s.get(), bar + 1, n - 1));
      if (!digits) return false;
      if (PyUnicode_GET_LENGTH(digits.get()) == 1 && PyUnicode_READ_CHAR(digits.get(), 0) >= '0' &&
          PyUnicode_READ_CHAR(digits.get(), 0) <= '9') {
        out->index = Ref(PyLong_FromLong(PyUnicode_READ_CHAR(digits.get(), 0) - '0'));
      } else {
        out->index = Ref(AsIntOr(digits.get(), Py_None));
        if (out->index && out->index.get() == Py_None) {
          Ref message(PyUnicode_FromFormat("Invalid name passed to SplitScopeNameFromSuffixes: %S",
                                           scope_name));
          Ref printed(message ? PyObject_CallOneArg(gBuiltinPrint, message.get()) : nullptr);
          if (!printed) return false;
          out->index = Ref(PyLong_FromLong(0));
        }
      }
      if (!out->index) return false;
      s = Ref(PyUnicode_Substring(s.get(), 0, bar));
      if (!s) return false;
    }
  }
  Ref whole(PyNumber_Add(s.get(), marker.get()));
  out->name = whole ? Ref(Intern(whole.get())) : Ref();
  return static_cast<bool>(out->name);
}

PyObject* SplitScopeNameFromSuffixes(PyObject* scope_name) {
  Suffixes parts;
  if (!SplitSuffixes(scope_name, &parts)) return nullptr;
  return PyTuple_Pack(3, parts.name.get(), parts.index.get(), parts.subscripts.get());
}

int IsInstanceScope(PyObject* scope_name) {
  Utf8 text;
  if (!ToUtf8(scope_name, &text)) return -2;
  if (text.is_none()) {
    RaiseNoneAttribute("endswith");
    return -2;
  }
  if (text.n >= 1 && text.p[text.n - 1] == ':') return 1;
  return text.n >= 2 && text.p[0] == ':' && text.p[1] == 'i';
}

PyObject* GetInstanceNameForClass(PyObject* cls_name) {
  Ref name(AsStr(cls_name));
  Ref marker(name ? ModuleConst(gNames.kClassInstanceSuffixAsStr) : nullptr);
  if (!marker) return nullptr;
  return PyNumber_Add(name.get(), marker.get());
}

PyObject* GetClassForInstanceName(PyObject* inst_name) {
  Ref s(AsStr(inst_name));
  if (!s) return nullptr;
  if (!PyUnicode_Check(s.get())) {
    RaiseNoneAttribute("startswith");
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  if (n >= 2 && PyUnicode_READ_CHAR(s.get(), 0) == ':' && PyUnicode_READ_CHAR(s.get(), 1) == 'i') {
    return PyUnicode_Substring(s.get(), 2, n);
  }
  return PyUnicode_Substring(s.get(), 0, n > 0 ? n - 1 : 0);
}

// ---------------------------------------------------------------------------
// Scope-name indices and suffixes.

PyObject* EnsureScopeNameIndicies(PyObject* scope_name);
PyObject* AppendScopeSuffixes(PyObject* scope_name, PyObject* index, PyObject* subscripts);

// The text of an index argument: a str as it is, anything else through str().
PyObject* IndexText(PyObject* index) {
  if (PyUnicode_Check(index)) return Py_NewRef(index);
  return PyObject_Str(index);
}

// Whether every part of a name without brackets and string literals already holds an
// index separator, the parts taken at each "."; such a name comes back unchanged, and
// finding that out this way builds nothing.
bool AllPlainPartsIndexed(PyObject* name) {
  if (!PyUnicode_CheckExact(name)) return false;
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(name, &n);
  if (!p) {
    PyErr_Clear();  // the general path reports it
    return false;
  }
  if (n == 0 || HasBracketOrQuote(p, 0, n)) return false;
  bool indexed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (p[i] == '.') {
      if (!indexed) return false;
      indexed = false;
    } else if (p[i] == '|') {
      indexed = true;
    }
  }
  return indexed;
}

PyObject* EnsureScopeNameIndicies(PyObject* scope_name) {
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_GET_LENGTH(scope_name) == 0) {
    return Py_NewRef(scope_name);
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(scope_name);
  if (AllPlainPartsIndexed(scope_name)) {
    Ref sep(ModuleConst(gNames.kScopeNameSep));
    if (!sep) return nullptr;
    const int plain_sep = PyObject_RichCompareBool(sep.get(), gText.dot, Py_EQ);
    if (plain_sep < 0) return nullptr;
    if (plain_sep) return Py_NewRef(scope_name);
  }
  Ref parts(SplitScopeNames(scope_name));
  if (!parts) return nullptr;
  bool changed = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    Ref part = Ref::borrow(PyList_GET_ITEM(parts.get(), i));
    Py_ssize_t base_end = PyUnicode_GET_LENGTH(part.get());
    if (base_end > 0 && PyUnicode_READ_CHAR(part.get(), base_end - 1) == ':') --base_end;
    const Py_ssize_t lsqb = PyUnicode_FindChar(part.get(), '[', 0, base_end, 1);
    if (lsqb == -2) return nullptr;
    if (lsqb >= 0) base_end = lsqb;
    const Py_ssize_t bar = PyUnicode_FindChar(part.get(), '|', 0, base_end, 1);
    if (bar == -2) return nullptr;
    if (bar >= 0) continue;
    // A bar after the subscripts is outside the syntax; such a part stays as it is, so
    // that the index appended below cannot start the same repair again.
    const Py_ssize_t late_bar = FindFrom(part.get(), gText.b_bar, 0);
    if (late_bar == -2) return nullptr;
    if (late_bar >= 0) continue;
    const int is_instance = IsInstanceScope(part.get());
    if (is_instance < 0) return nullptr;
    if (is_instance) {
      part = Ref(GetClassForInstanceName(part.get()));
      if (!part) return nullptr;
    }
    Suffixes split;
    if (!SplitSuffixes(part.get(), &split)) return nullptr;
    Ref zero(PyLong_FromLong(0));
    Ref rebuilt(zero ? AppendScopeSuffixes(split.name.get(), zero.get(), split.subscripts.get())
                     : nullptr);
    if (rebuilt && is_instance) rebuilt = Ref(GetInstanceNameForClass(rebuilt.get()));
    if (!rebuilt || PyList_SetItem(parts.get(), i, rebuilt.release()) < 0) return nullptr;
    changed = true;
  }
  if (!changed) return Py_NewRef(scope_name);
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  Ref joined(sep ? PyUnicode_Join(sep.get(), parts.get()) : nullptr);
  if (!joined) return nullptr;
  return Intern(joined.get());
}

int LeafScopeNameHasIndex(PyObject* scope_name) {
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return -2;
  const Py_ssize_t bar = FindFrom(leaf.get(), gText.b_bar, 0);
  return bar == -2 ? -2 : bar >= 0;
}

// The leaf-has-index check of AppendScopeSuffixes, through the module attribute.
int LeafHasIndexByName(PyObject* n) {
  Ref fn(ModuleConst(gNames.LeafScopeNameHasIndex));
  Ref r(fn ? PyObject_CallOneArg(fn.get(), n) : nullptr);
  return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* AppendScopeSuffixes(PyObject* scope_name, PyObject* index, PyObject* subscripts) {
  Ref n(AsStr(scope_name));
  Ref subs(n ? AsStr(subscripts) : nullptr);
  if (!subs) return nullptr;
  if (gDebugChecks) {
    const int has = LeafHasIndexByName(n.get());
    if (has < 0) return nullptr;
    if (has) {
      PyErr_SetObject(PyExc_AssertionError, n.get());
      return nullptr;
    }
  }
  const int is_module = PyObject_RichCompareBool(n.get(), var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(var::kModuleScopeName);
  const int has_marker = EndsWith(n.get(), gText.colon);
  if (has_marker < 0) return nullptr;
  if (has_marker) {
    n = Ref(PyUnicode_Substring(n.get(), 0, PyUnicode_GET_LENGTH(n.get()) - 1));
    if (!n) return nullptr;
  }
  Ref digits(IndexText(index));
  if (!digits) return nullptr;
  Ref indexed(PyUnicode_FromFormat("%U|%U|", n.get(), digits.get()));
  Ref ensured(indexed ? EnsureScopeNameIndicies(indexed.get()) : nullptr);
  if (!ensured) return nullptr;
  PyObject* marker = has_marker ? gText.colon : gText.empty;
  if (subs.get() == Py_None) return PyNumber_Add(ensured.get(), marker);
  Ref with_subs(PyNumber_Add(ensured.get(), subs.get()));
  Ref whole(with_subs ? PyNumber_Add(with_subs.get(), marker) : nullptr);
  if (!whole) return nullptr;
  return Intern(whole.get());
}

PyObject* AppendScopeIndex(PyObject* scope_name, PyObject* index) {
  if (gDebugChecks) {
    const int has = LeafScopeNameHasIndex(scope_name);
    if (has < 0 || !extkit::DebugCheck(!has)) return nullptr;
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(var::kModuleScopeName);
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  PyObject* parent = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* leaf = PyTuple_GET_ITEM(pair.get(), 1);
  const Py_ssize_t lsqb = FindFrom(leaf, gText.b_lsqb, 0);
  if (lsqb == -2) return nullptr;
  Ref digits(IndexText(index));
  if (!digits) return nullptr;
  Ref new_leaf;
  if (lsqb < 0) {
    new_leaf = Ref(PyUnicode_FromFormat("%U|%U|", leaf, digits.get()));
  } else {
    Ref head(PyUnicode_Substring(leaf, 0, lsqb));
    Ref tail(head ? PyUnicode_Substring(leaf, lsqb, PyUnicode_GET_LENGTH(leaf)) : nullptr);
    if (tail) new_leaf = Ref(PyUnicode_FromFormat("%U|%U|%U", head.get(), digits.get(), tail.get()));
  }
  Ref joined(new_leaf ? JoinTwoScopeNames(parent, new_leaf.get()) : nullptr);
  if (!joined) return nullptr;
  return EnsureScopeNameIndicies(joined.get());
}

int IsPseudoName(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end);
int IsAfterNameTok(PyObject* s, Py_ssize_t after_pos, Py_ssize_t end_pos);

Py_ssize_t FindEndOfPossibleIndexSuffix(PyObject* maybe_scope, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos < 0 || pos >= end_pos) return -1;
  Py_UCS4 c = CharAt(maybe_scope, pos);
  if (c == kNoChar) return -2;
  if (c != '|') return -1;
  int after_name = IsAfterNameTok(maybe_scope, pos, end_pos);
  if (after_name < 0) return -2;
  if (!after_name) {
    after_name = IsPseudoName(maybe_scope, 0, pos);
    if (after_name < 0) return -2;
    if (!after_name) return -1;
  }
  if (pos + 1 >= end_pos) return -1;
  Py_ssize_t q = pos + 1;
  for (; q < end_pos; ++q) {
    c = CharAt(maybe_scope, q);
    if (c == kNoChar) return -2;
    if (!Py_UNICODE_ISDIGIT(c)) break;
  }
  if (q == pos + 1 || q == end_pos) return -1;
  return c == '|' ? q + 1 : -1;
}

// A fresh CStringTokenizer over UTF-8 bytes, standing on the first token.
quickget::CStringTokenizer* NewTokenizer(PyObject* utf8) {
  PyObject* t = PyObject_CallOneArg(Obj(quickget::gShared.tokenizer.type), utf8);
  return reinterpret_cast<quickget::CStringTokenizer*>(t);
}

void NextToken(quickget::CStringTokenizer* t) { Py_DECREF(t->vtab->Next(t)); }

int IsSingleScopeName(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return -2;
  if (!PyBytes_Check(b.get())) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  const char* p = PyBytes_AS_STRING(b.get());
  Ref owner(Obj(NewTokenizer(b.get())));
  if (!owner) return -2;
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(owner.get());
  using namespace tokstep;
  bool index_open = false, index_closed = false, subs_open = false, subs_closed = false;
  Py_ssize_t expect = -1;  // where the next structural token must start
  for (int i = 0; !t->fDone; ++i, NextToken(t)) {
    const int id = t->fTokenID;
    if (i == 0) {
      if (id != kTokenId_NAME) return 0;
      expect = t->fEndPos;
    } else if (i == 1) {
      if (t->fStartPos != expect) return 0;
      if (id == kTokenId_VBAR) {
        index_open = true;
        expect = t->fEndPos;
      } else if (id == kTokenId_LSQB) {
        subs_open = true;
      } else {
        return 0;
      }
    } else if (index_open && !index_closed && i == 2) {
      if (id != kTokenId_NUMBER || t->fStartPos != expect) return 0;
      for (Py_ssize_t k = t->fStartPos; k < t->fEndPos; ++k) {
        if (p[k] < '0' || p[k] > '9') return 0;
      }
      expect = t->fEndPos;
    } else if (index_open && !index_closed && i == 3) {
      if (id != kTokenId_VBAR || t->fStartPos != expect) return 0;
      index_closed = true;
      expect = t->fEndPos;
    } else if (index_closed && i == 4) {
      if (id != kTokenId_LSQB || t->fStartPos != expect) return 0;
      subs_open = true;
    } else {
      if (!subs_open || subs_closed || t->fPriorNestingCount == 0) return 0;
      if (id == kTokenId_RSQB && t->fPriorNestingCount == 1) subs_closed = true;
    }
  }
  if (subs_open && !subs_closed) return 0;
  return !(index_open && !index_closed);
}

// The name rebuilt without the suffixes of its parts: `keep_subscripts` keeps each
// part's subscripts (RemoveAllScopeIndicies), otherwise both go (RemoveAllScopeSuffixes).
PyObject* RemovePartSuffixes(PyObject* scope_name, int validate, bool keep_subscripts) {
  Ref s(AsStr(scope_name));
  if (!s) return nullptr;
  const Py_ssize_t n = Length(s.get());
  if (n < 0) return nullptr;
  if (n == 0) return s.release();
  if (keep_subscripts && !validate) {
    const int has_bar = PySequence_Contains(s.get(), gText.bar);
    if (has_bar < 0) return nullptr;
    if (!has_bar) return s.release();
  }
  Ref parts(SplitAll(s.get(), gText.dot));
  if (!parts) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  if (validate) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      const int single = IsSingleScopeName(PyList_GET_ITEM(parts.get(), i));
      if (single < 0) return nullptr;
      if (!single) return s.release();
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Suffixes split;
    if (!SplitSuffixes(PyList_GET_ITEM(parts.get(), i), &split)) return nullptr;
    Ref rebuilt = split.name;
    if (keep_subscripts && split.subscripts.get() != Py_None) {
      rebuilt = Ref(PyNumber_Add(split.name.get(), split.subscripts.get()));
      if (!rebuilt) return nullptr;
    }
    PyList_SetItem(parts.get(), i, rebuilt.release());
  }
  if (keep_subscripts) return JoinScopeNames(PySequence_Fast_ITEMS(parts.get()), count);
  if (count == 1) return Py_NewRef(PyList_GET_ITEM(parts.get(), 0));
  return PyUnicode_Join(gText.dot, parts.get());
}

PyObject* RemoveAllScopeIndicies(PyObject* scope_name, const RemoveAllScopeIndiciesArgs* opt) {
  return RemovePartSuffixes(scope_name, OptGiven(opt, 0) && opt->validate, true);
}

PyObject* RemoveAllScopeSuffixes(PyObject* scope_name, const RemoveAllScopeSuffixesArgs* opt) {
  return RemovePartSuffixes(scope_name, OptGiven(opt, 0) && opt->validate, false);
}

// ---------------------------------------------------------------------------
// Specialization and subscripts.

int IsSpecializedScope(PyObject* scope_name) {
  const int r = PySequence_Contains(scope_name, gText.lsqb);
  return r < 0 ? -2 : r;
}

int LeafScopeNameHasSubscripts(PyObject* scope_name) {
  const Py_ssize_t n = Length(scope_name);
  if (n < 0) return -2;
  if (n == 0) return 0;
  Ref last(PySequence_GetItem(scope_name, n - 1));
  if (!last) return -2;
  const int r = PyObject_RichCompareBool(last.get(), gText.rsqb, Py_EQ);
  return r < 0 ? -2 : r;
}

PyObject* AppendScopeSubscripts(PyObject* scope_name, PyObject* subscripts) {
  if (gDebugChecks) {
    const int has = LeafScopeNameHasSubscripts(scope_name);
    if (has < 0 || !extkit::DebugCheck(!has)) return nullptr;
  }
  return PyNumber_Add(scope_name, subscripts);
}

PyObject* StripSubscriptsFromLeafScopeName(PyObject* scope_name) {
  Suffixes split;
  if (!SplitSuffixes(scope_name, &split)) return nullptr;
  return AppendScopeSuffixes(split.name.get(), split.index.get(), Py_None);
}

PyObject* RemoveAllScopeNameSubscripts(PyObject* scope_name) {
  Ref text;
  if (PyUnicode_CheckExact(scope_name)) {
    text = Ref::borrow(scope_name);
  } else {
    text = Ref(AsStr(scope_name));
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
      extkit::RaiseExpected("str", scope_name);
      return nullptr;
    }
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  const Py_ssize_t first = n == 0 ? -1 : PyUnicode_FindChar(text.get(), '[', 0, n, 1);
  if (first == -2) return nullptr;
  if (first < 0) return Py_NewRef(scope_name);
  Ref parts(SplitAll(text.get(), gText.dot));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(part);
    const Py_ssize_t s = PyUnicode_FindChar(part, '[', 0, len, 1);
    if (s == -2) return nullptr;
    if (s < 0) continue;
    const Py_ssize_t e = PyUnicode_FindChar(part, ']', 0, len, -1);
    if (e == -2) return nullptr;
    if (gDebugChecks && e <= s) {
      PyErr_SetObject(PyExc_AssertionError, part);
      return nullptr;
    }
    Ref head(PyUnicode_Substring(part, 0, s));
    if (!head) return nullptr;
    Ref rebuilt = head;
    if (e > s) {
      Ref tail(PyUnicode_Substring(part, e + 1, len));
      rebuilt = tail ? Ref(PyNumber_Add(head.get(), tail.get())) : Ref();
      if (!rebuilt) return nullptr;
    }
    PyList_SetItem(parts.get(), i, rebuilt.release());
  }
  Ref sep(ModuleConst(gNames.kScopeNameSep));
  if (!sep) return nullptr;
  return PyUnicode_Join(sep.get(), parts.get());
}

PyObject* GetSpecializedClassName(PyObject* scope_name) {
  Ref b(AsUtf8(scope_name));
  if (!b) return nullptr;
  const Py_ssize_t n = Length(b.get());
  if (n < 0) return nullptr;
  if (n == 0) return NewNone();
  Ref parts(SplitAll(b.get(), gText.b_dot));
  if (!parts) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(parts.get());
  Py_ssize_t upto = -1;
  for (Py_ssize_t i = 0; i < count && upto < 0; ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (memchr(PyBytes_AS_STRING(part), '[', PyBytes_GET_SIZE(part))) upto = i;
  }
  if (upto < 0) return NewNone();
  Ref head(PyList_GetSlice(parts.get(), 0, upto + 1));
  Ref joined(head ? PyBytes_Join(gText.b_dot, head.get()) : nullptr);
  if (!joined) return nullptr;
  const Py_ssize_t len = PyBytes_GET_SIZE(joined.get());
  const char* p = PyBytes_AS_STRING(joined.get());
  return StrFromUtf8(p, 0, len > 0 && p[len - 1] == ':' ? len - 1 : len);
}

// Whether the `len` items of two sequences at their offsets are equal: the Python
// result of the final comparison, bytes compared directly.
PyObject* Utf8PartsEqual(PyObject* s1, Py_ssize_t offset1, Py_ssize_t sub_len1, PyObject* s2,
                         Py_ssize_t offset2, Py_ssize_t sub_len2) {
  if (sub_len1 != sub_len2) Py_RETURN_FALSE;
  const Py_ssize_t n1 = Length(s1);
  if (n1 < 0) return nullptr;
  if (offset1 + sub_len1 > n1) Py_RETURN_FALSE;
  const Py_ssize_t n2 = Length(s2);
  if (n2 < 0) return nullptr;
  if (offset2 + sub_len2 > n2) Py_RETURN_FALSE;
  if (sub_len1 == 0) Py_RETURN_TRUE;
  if (PyBytes_Check(s1) && PyBytes_Check(s2) && offset1 >= 0 && offset2 >= 0) {
    return PyBool_FromLong(memcmp(PyBytes_AS_STRING(s1) + offset1, PyBytes_AS_STRING(s2) + offset2,
                                  sub_len1) == 0);
  }
  Ref a(PySequence_GetSlice(s1, offset1, offset1 + sub_len1));
  Ref b(a ? PySequence_GetSlice(s2, offset2, offset2 + sub_len2) : nullptr);
  if (!b) return nullptr;
  return PyObject_RichCompare(a.get(), b.get(), Py_EQ);
}

int PartsEqual(PyObject* s1, Py_ssize_t o1, PyObject* s2, Py_ssize_t o2, Py_ssize_t len) {
  Ref r(Utf8PartsEqual(s1, o1, len, s2, o2, len));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// How many leading bytes of the unspecialized name the specialized name stands for;
// -1 when they do not correspond, -2 with an exception.
Py_ssize_t _GeUtf8SpecializationReplaceLen(PyObject* unspecialized, PyObject* specialized,
                                           Py_ssize_t specialized_len) {
  Py_ssize_t s = 0, u = 0;
  for (;;) {
    const Py_ssize_t i = FindFrom(specialized, gText.b_lsqb, s);
    if (i == -2) return -2;
    if (i < 0) {
      if (s < specialized_len) {
        const Py_ssize_t k = specialized_len - s;
        const int eq = PartsEqual(specialized, s, unspecialized, u, k);
        if (eq < 0) return -2;
        if (!eq) return -1;
        u += k;
      }
      return u;
    }
    const Py_ssize_t k = i - s;
    const int eq = PartsEqual(specialized, s, unspecialized, u, k);
    if (eq < 0) return -2;
    if (!eq) return -1;
    u += k;
    if (!PyBytes_CheckExact(specialized)) {
      extkit::RaiseExpected("bytes", specialized);
      return -2;
    }
    NonNestedFindBytesArgs args;
    args.n = 1;
    args.start = i + 1;
    const Py_ssize_t close = NonNestedFindBytes(specialized, gText.b_rsqb, &args);
    if (close == -2) return -2;
    if (close < 0) return -1;
    s = close + 1;
  }
}

PyObject* SpecializeScopeName(PyObject* scope_name, PyObject* specialized_scope) {
  if (gDebugChecks) {
    int ok = specialized_scope != Py_None;
    if (ok) {
      ok = PySequence_Contains(specialized_scope, gText.lsqb);
      if (ok < 0) return nullptr;
    }
    if (!extkit::DebugCheck(ok)) return nullptr;
    Suffixes split;
    if (!SplitSuffixes(scope_name, &split) || !extkit::DebugCheck(split.subscripts.get() == Py_None)) {
      return nullptr;
    }
    const int a = IsInstanceScope(scope_name);
    const int b = a < 0 ? -2 : IsInstanceScope(specialized_scope);
    if (b < 0 || !extkit::DebugCheck(a == b)) return nullptr;
  }
  const int is_module = PyObject_RichCompareBool(scope_name, var::kModuleScopeName, Py_EQ);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_NewRef(scope_name);
  Ref specialized = Ref::borrow(specialized_scope);
  const int is_instance = IsInstanceScope(specialized.get());
  if (is_instance < 0) return nullptr;
  if (is_instance) {
    specialized = Ref(GetClassForInstanceName(specialized.get()));
    if (!specialized) return nullptr;
  }
  Ref unspec_bytes(AsUtf8(scope_name));
  Ref spec_bytes(unspec_bytes ? AsUtf8(specialized.get()) : nullptr);
  if (!spec_bytes) return nullptr;
  const Py_ssize_t spec_len = Length(spec_bytes.get());
  if (spec_len < 0) return nullptr;
  const Py_ssize_t n =
      _GeUtf8SpecializationReplaceLen(unspec_bytes.get(), spec_bytes.get(), spec_len);
  if (n == -2) return nullptr;
  if (n == -1) return Py_NewRef(scope_name);
  const Py_ssize_t c = gImp.CharOffsetForUtf8Offset(scope_name, n);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  const Py_ssize_t total = Length(scope_name);
  if (total < 0) return nullptr;
  Ref rest(PySequence_GetSlice(scope_name, c, total));
  if (!rest) return nullptr;
  return PyNumber_Add(specialized.get(), rest.get());
}

// ---------------------------------------------------------------------------
// Scope-name operations object and pseudo names.

Py_ssize_t FindLastPartStart(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  NonNestedFindArgs args;
  args.n = 3;
  args.start = start;
  args.end = end;
  args.last = 1;
  const Py_ssize_t dot = NonNestedFind(maybe_scope, gText.b_dot, &args);
  if (dot == -2) return -2;
  return dot >= 0 ? dot + 1 : 0;
}

int IsPseudoName(PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  if (start < 0 || end < 0 || start >= end) return 0;
  Py_UCS4 c = CharAt(maybe_scope, end - 1);
  if (c == kNoChar) return -2;
  if (c != '>') return 0;
  const Py_ssize_t p = FindLastPartStart(maybe_scope, start, end);
  if (p == -2) return -2;
  if (p >= end) return 0;
  c = CharAt(maybe_scope, p);
  if (c == kNoChar) return -2;
  if (c != '<') return 0;
  for (Py_ssize_t i = p + 1; i <= end - 2; ++i) {
    c = CharAt(maybe_scope, i);
    if (c == kNoChar) return -2;
    if (c == '-') continue;
    const int ok = textkit::IsIdentifierChar(c, 0);
    if (ok < 0) return -2;
    if (!ok) return 0;
  }
  return 1;
}

// The pseudo name with `prefix` of one leaf, keeping its suffixes.
PyObject* LeafPseudoName(PyObject* leaf_alias_name, const char* prefix) {
  Suffixes split;
  if (!SplitSuffixes(leaf_alias_name, &split)) return nullptr;
  if (gDebugChecks) {
    const int ident = PyUnicode_IsIdentifier(split.name.get());
    if (ident < 0 || !extkit::DebugCheck(ident)) return nullptr;
  }
  Ref text(PyUnicode_FromFormat("%s%U>", prefix, split.name.get()));
  if (!text) return nullptr;
  return AppendScopeSuffixes(text.get(), split.index.get(), split.subscripts.get());
}

// Whether the leaf of `scope_name` is a pseudo name with `prefix`.
int IsLeafPseudoName(PyObject* scope_name, const char* prefix) {
  if (scope_name == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return -2;
  }
  const int has_lt = PySequence_Contains(scope_name, gText.lt);
  if (has_lt <= 0) return has_lt < 0 ? -2 : 0;
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return -2;
  Ref prefix_text(PyUnicode_FromString(prefix));
  if (!prefix_text) return -2;
  const int starts = StartsWith(leaf.get(), prefix_text.get());
  if (starts <= 0) return starts < 0 ? -2 : 0;
  const Py_ssize_t gt = FindFrom(leaf.get(), gText.b_gt, static_cast<Py_ssize_t>(strlen(prefix)));
  return gt == -2 ? -2 : gt >= 0;
}

// The inner name of a pseudo leaf with `prefix`, with the leaf's suffixes.
PyObject* InnerOfPseudoLeaf(PyObject* leaf, const char* prefix) {
  Suffixes split;
  if (!SplitSuffixes(leaf, &split)) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(split.name.get());
  const Py_ssize_t from = static_cast<Py_ssize_t>(strlen(prefix));
  Ref inner(PyUnicode_Substring(split.name.get(), from, n - 1 > from ? n - 1 : from));
  if (!inner) return nullptr;
  return AppendScopeSuffixes(inner.get(), split.index.get(), split.subscripts.get());
}

PyObject* ExtractLeafPseudoName(PyObject* scope_name, const char* prefix) {
  Ref leaf(LeafScopeName(scope_name));
  if (!leaf) return nullptr;
  const int is = IsLeafPseudoName(leaf.get(), prefix);
  if (is < 0) return nullptr;
  if (!is) return NewNone();
  return InnerOfPseudoLeaf(leaf.get(), prefix);
}

PyObject* DefLineName(PyObject* plain_name) {
  if (gDebugChecks) {
    const int top = IsTopLevelModuleScope(plain_name);
    if (top < 0 || !extkit::DebugCheck(!top)) return nullptr;
  }
  Ref pair(ParentAndLeafScopeNames(plain_name));
  if (!pair) return nullptr;
  Ref pseudo(LeafPseudoName(PyTuple_GET_ITEM(pair.get(), 1), kDefLinePrefix));
  if (!pseudo) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), pseudo.get());
}

PyObject* ExtractPlainNameFromDefLineName(PyObject* def_line_name) {
  Ref pair(ParentAndLeafScopeNames(def_line_name));
  if (!pair) return nullptr;
  PyObject* leaf = PyTuple_GET_ITEM(pair.get(), 1);
  const int is = IsLeafPseudoName(leaf, kDefLinePrefix);
  if (is < 0) return nullptr;
  if (!is) return NewNone();
  Ref plain(InnerOfPseudoLeaf(leaf, kDefLinePrefix));
  if (!plain) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), plain.get());
}

PyObject* RemoveLeafSubscripts(PyObject* scope_name) { return StripSubscriptsFromLeafScopeName(scope_name); }

int HasIndicies(PyObject* scope_name) {
  const int top = IsTopLevelModuleScope(scope_name);
  if (top != 0) return top == 1 ? 0 : -2;
  Ref removed(RemoveAllScopeIndicies(scope_name, nullptr));
  if (!removed) return -2;
  const int differs = PyObject_RichCompareBool(removed.get(), scope_name, Py_NE);
  return differs < 0 ? -2 : differs;
}

// ---------------------------------------------------------------------------
// Scope-name matching.

// One scope name read by position: a str by its code points, anything else by its
// items compared with Python equality.
struct NameSeq {
  PyObject* obj;
  Py_ssize_t len;
  bool is_str;
};

// 1 when the item of `seq` at `i` is the character `c`, 0 when not, -1 on error.
int ItemIs(const NameSeq& seq, Py_ssize_t i, Py_UCS4 c, PyObject* as_text) {
  if (seq.is_str) return PyUnicode_READ_CHAR(seq.obj, i) == c;
  Ref item(PySequence_GetItem(seq.obj, i));
  return item ? PyObject_RichCompareBool(item.get(), as_text, Py_EQ) : -1;
}

// 1 when the two items at i1 and i2 are equal, 0 when not, -1 on error.
int ItemsEqual(const NameSeq& a, Py_ssize_t i1, const NameSeq& b, Py_ssize_t i2) {
  if (a.is_str && b.is_str) return PyUnicode_READ_CHAR(a.obj, i1) == PyUnicode_READ_CHAR(b.obj, i2);
  Ref x(PySequence_GetItem(a.obj, i1));
  Ref y(x ? PySequence_GetItem(b.obj, i2) : nullptr);
  return y ? PyObject_RichCompareBool(x.get(), y.get(), Py_EQ) : -1;
}

// Moves *i past the suffix that opens at *i (an index with "|", subscripts with "]").
// 1 when it was skipped, 0 when it does not close, -1 on error.
int SkipSuffix(const NameSeq& seq, Py_ssize_t* i, PyObject* closer) {
  NonNestedFindArgs args;
  args.n = 2;
  args.start = *i + 1;
  args.end = seq.len;
  const Py_ssize_t at = NonNestedFind(seq.obj, closer, &args);
  if (at == -2) return -1;
  if (at < 0) return 0;
  *i = at + 1;
  return 1;
}

// The two suffix openers in the order the comparison tries them.
struct Opener {
  Py_UCS4 c;
  PyObject*& text;    // the opener as str
  PyObject*& closer;  // the byte that closes it
};
const Opener kOpeners[] = {{'|', gText.bar, gText.b_bar}, {'[', gText.lsqb, gText.b_rsqb}};

int NamesMatch(PyObject* name1, PyObject* name2, const NamesMatchArgs* opt) {
  const bool ignore_index = OptGiven(opt, 0) && opt->ignore_index;
  PyObject* ignore_subscripts = OptGiven(opt, 1) ? opt->ignore_subscripts : Py_False;
  const Py_ssize_t len1 = Length(name1);
  if (len1 < 0) return -2;
  const Py_ssize_t len2 = Length(name2);
  if (len2 < 0) return -2;
  const NameSeq a{name1, len1, static_cast<bool>(PyUnicode_Check(name1))};
  const NameSeq b{name2, len2, static_cast<bool>(PyUnicode_Check(name2))};
  Py_ssize_t i1 = 0, i2 = 0;
  // 1 when the item at *i opens a suffix that the options say to pass over, 0 when
  // not, -1 on error.  The subscripts option is consulted only at a "[".
  auto opens = [&](const NameSeq& seq, Py_ssize_t i, const Opener& o) -> int {
    const int is = ItemIs(seq, i, o.c, o.text);
    if (is <= 0) return is;
    return o.c == '|' ? ignore_index : PyObject_IsTrue(ignore_subscripts);
  };
  while (i1 < len1 && i2 < len2) {
    const int eq = ItemsEqual(a, i1, b, i2);
    if (eq < 0) return -2;
    if (!eq) return 0;
    bool skipped = false;
    for (const Opener& o : kOpeners) {
      const int r = opens(a, i1, o);
      if (r < 0) return -2;
      if (!r) continue;
      const int r1 = SkipSuffix(a, &i1, o.closer);
      const int r2 = r1 > 0 ? SkipSuffix(b, &i2, o.closer) : r1;
      if (r2 < 0) return -2;
      if (r2 == 0) return 0;
      skipped = true;
      break;
    }
    if (!skipped) {
      ++i1;
      ++i2;
    }
  }
  // A suffix that only one name carries is passed over at its very end.
  for (const auto& [seq, i] : {std::pair{&a, &i1}, std::pair{&b, &i2}}) {
    for (const Opener& o : kOpeners) {
      if (*i >= seq->len) break;
      const int r = opens(*seq, *i, o);
      if (r < 0) return -2;
      if (!r) continue;
      const int skipped = SkipSuffix(*seq, i, o.closer);
      if (skipped < 0) return -2;
      if (!skipped) return 0;
    }
  }
  return i1 == len1 && i2 == len2;
}

int ScopeNameMatches(PyObject* maybe, PyObject* scope_name) {
  if (gDebugChecks) {
    const int has_bar = PySequence_Contains(scope_name, gText.bar);
    if (has_bar < 0 || !extkit::DebugCheck(!has_bar)) return -2;
  }
  const int starts = StartsWith(maybe, scope_name);
  if (starts <= 0) return starts < 0 ? -2 : 0;
  if (!PyUnicode_Check(maybe) || !PyUnicode_Check(scope_name)) {
    extkit::RaiseExpected("str", PyUnicode_Check(maybe) ? scope_name : maybe);
    return -2;
  }
  Py_ssize_t i = PyUnicode_GET_LENGTH(scope_name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(maybe);
  if (n == i) return 1;
  if (PyUnicode_READ_CHAR(maybe, i) == '|') {
    ++i;
    auto is_digit = [&](Py_ssize_t k) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(maybe, k);
      return c >= '0' && c <= '9';
    };
    while (i < n && is_digit(i)) ++i;
    if (i == n || PyUnicode_READ_CHAR(maybe, i) != '|') return 0;
    ++i;
  }
  return i == n;
}

// ---------------------------------------------------------------------------
// The two that the scope value calls; defined with the fully scoped names below.
CFullyScopedName* FullyScopedNameWithScope(CScope* scope, PyObject* name,
                                           const FullyScopedNameWithScopeArgs* opt);
CFullyScopedName* FullyScopedForScopeName(PyObject* loc, PyObject* scope_name);

// ---------------------------------------------------------------------------
// CScope, the interned scope value.

extern const CScope_vtab kScopeVtab;
PyTypeObject gScopeType = extkit::StaticType("pysource.symrec.CScope", sizeof(CScope),
                                             Py_TPFLAGS_DEFAULT);
extkit::FreeList<CScope, 200> gScopeFree(&gScopeType);

CScope* AsScope(PyObject* o) { return reinterpret_cast<CScope*>(o); }
CScope* NewRefScope(CScope* s) { return AsScope(Py_NewRef(Obj(s))); }

// A fresh scope object with every field None; valid only after _Init.
CScope* NewScopeObject() {
  CScope* self = gScopeFree.Take();
  if (!self) return nullptr;
  self->vtab = &kScopeVtab;
  self->loc = Py_NewRef(Py_None);
  self->name = Py_NewRef(Py_None);
  self->_unspecialized_name = Py_NewRef(Py_None);
  self->_cached_hash_value = 0;
  return self;
}

int CheckNameType(PyObject* o) {
  if (o == Py_None || PyUnicode_CheckExact(o)) return 0;
  extkit::RaiseExpected("str", o);
  return -1;
}

int ScopeInit(CScope* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  PyObject* unspecialized = OptGiven(opt, 0) ? opt->unspecialized_name : Py_None;
  if (gDebugChecks) {
    if (!PyUnicode_Check(scope_name)) {
      RaiseAssertionWithRepr("Not a str: ", scope_name);
      return -1;
    }
    bool valid = PyUnicode_GET_LENGTH(scope_name) == 0;
    if (!valid) {
      Ref first(PyUnicode_Substring(scope_name, 0, 1));
      if (!first) return -1;
      valid = PyUnicode_IsIdentifier(first.get()) == 1 ||
              PyUnicode_Compare(scope_name, gText.star) == 0 ||
              PyUnicode_READ_CHAR(scope_name, 0) == '<';
    }
    if (!valid) {
      RaiseAssertionWithRepr("Invalid scope name: ", scope_name);
      return -1;
    }
    if (unspecialized != scope_name) {
      const int differs = PyObject_RichCompareBool(unspecialized, scope_name, Py_NE);
      if (differs < 0 || !extkit::DebugCheck(differs)) return -1;
    }
  }
  if (CheckNameType(scope_name) < 0 || CheckNameType(unspecialized) < 0) return -1;
  extkit::SetField(self->loc, loc);
  extkit::SetField(self->name, scope_name);
  extkit::SetField(self->_unspecialized_name, unspecialized);
  self->_cached_hash_value = -1;
  return 0;
}

CScope* Scope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
CScope* NormalizedScope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt);
CScope* GlobalScope(PyObject* loc);

CScope* NormalizedWith(PyObject* loc, PyObject* scope_name, PyObject* unspecialized) {
  ScopeArgs args;
  args.n = 1;
  args.unspecialized_name = unspecialized;
  return NormalizedScope(loc, scope_name, &args);
}

PyObject* Scope_Parent(CScope* self) {
  const int top = CScope_IsTopLevelModule(self);
  if (top < 0) return nullptr;
  if (top) return NewNone();
  Ref parent(CScope_ParentName(self));
  if (!parent) return nullptr;
  return Obj(NormalizedScope(self->loc, parent.get(), nullptr));
}

CScope* Scope_ModuleScope(CScope* self) {
  const int top = CScope_IsTopLevelModule(self);
  if (top < 0) return nullptr;
  if (top) return NewRefScope(self);
  return GlobalScope(self->loc);
}

CScope* Scope_Unspecialized(CScope* self) {
  Ref unspecialized(CScope_UnspecializedName(self));
  if (!unspecialized) return nullptr;
  const int same = PyObject_RichCompareBool(unspecialized.get(), self->name, Py_EQ);
  if (same < 0) return nullptr;
  if (same) return NewRefScope(self);
  return NormalizedWith(self->loc, unspecialized.get(), unspecialized.get());
}

int Scope_IsSpecialized(CScope* self) {
  Ref unspecialized(CScope_UnspecializedName(self));
  if (!unspecialized) return -2;
  return unspecialized.get() != self->name;
}

CScope* Scope_UnspecializedLeaf(CScope* self) {
  const int specialized = Scope_IsSpecialized(self);
  if (specialized < 0) return nullptr;
  if (!specialized) return NewRefScope(self);
  Ref name(RemoveLeafSubscripts(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

CScope* Scope_SpecializedScope(CScope* self, PyObject* subscripts) {
  if (gDebugChecks) {
    Suffixes split;
    if (!SplitSuffixes(self->name, &split) ||
        !extkit::DebugCheck(split.subscripts.get() == Py_None)) {
      return nullptr;
    }
  }
  Ref name(AppendScopeSubscripts(self->name, subscripts));
  if (!name) return nullptr;
  return NormalizedWith(self->loc, name.get(), self->_unspecialized_name);
}

int Scope_IsInstance(CScope* self) { return IsInstanceScope(self->name); }

int Scope_IsLeafSpecialized(CScope* self) {
  const int specialized = Scope_IsSpecialized(self);
  if (specialized <= 0) return specialized;
  return LeafScopeNameHasSubscripts(self->name);
}

CScope* Scope_ClassForInstance(CScope* self) {
  Ref name(GetClassForInstanceName(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

CScope* Scope_InstanceForClass(CScope* self) {
  Ref name(GetInstanceNameForClass(self->name));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

CScope* Scope_ChildScope(CScope* self, PyObject* child_scope_name, const ChildScopeArgs* opt) {
  Ref child = Ref::borrow(child_scope_name);
  if (!(OptGiven(opt, 0) && opt->child_normalized)) {
    child = Ref(EnsureScopeNameIndicies(child_scope_name));
    if (!child || CheckNameType(child.get()) < 0) return nullptr;
  }
  Ref name(JoinTwoScopeNames(self->name, child.get()));
  if (!name) return nullptr;
  return NormalizedScope(self->loc, name.get(), nullptr);
}

CScope* Scope_ChildPseudoScope(CScope* self, PyObject* leaf, const char* prefix) {
  Ref pseudo(LeafPseudoName(leaf, prefix));
  if (!pseudo || CheckNameType(pseudo.get()) < 0) return nullptr;
  return Scope_ChildScope(self, pseudo.get(), nullptr);
}

CScope* Scope_ChildTypeAliasScope(CScope* self, PyObject* type_alias_name) {
  return Scope_ChildPseudoScope(self, type_alias_name, kTypeAliasPrefix);
}

CScope* Scope_ChildDefLineScope(CScope* self, PyObject* def_name) {
  return Scope_ChildPseudoScope(self, def_name, kDefLinePrefix);
}

CFullyScopedName* Scope_AsExpr(CScope* self) {
  return FullyScopedForScopeName(self->loc, self->name);
}

int Scope_NameMatches(CScope* self, PyObject* to_match, const NameMatchesArgs* opt) {
  NamesMatchArgs args;
  args.n = 2;
  args.ignore_index = OptGiven(opt, 0) && opt->ignore_index;
  args.ignore_subscripts = OptGiven(opt, 1) && opt->ignore_subscripts ? Py_True : Py_False;
  if (!PyTuple_Check(to_match)) return NamesMatch(self->name, to_match, &args);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(to_match); ++i) {
    const int r = NamesMatch(self->name, PyTuple_GET_ITEM(to_match, i), &args);
    if (r != 0) return r;
  }
  return 0;
}

PyObject* Scope_LeafName(CScope* self, const LeafNameArgs* opt) {
  const bool with_index = OptGiven(opt, 0) && opt->include_index;
  const bool with_subscripts = OptGiven(opt, 1) && opt->include_subscripts;
  Ref leaf(LeafScopeName(self->name));
  if (!leaf || CheckNameType(leaf.get()) < 0) return nullptr;
  if (with_index && with_subscripts) return leaf.release();
  Suffixes split;
  if (!SplitSuffixes(leaf.get(), &split) || CheckNameType(split.name.get()) < 0) return nullptr;
  Ref plain = split.name;
  if (with_index) {
    plain = Ref(AppendScopeIndex(plain.get(), split.index.get()));
    if (!plain || CheckNameType(plain.get()) < 0) return nullptr;
  }
  if (with_subscripts && split.subscripts.get() != Py_None) {
    plain = Ref(AppendScopeSubscripts(plain.get(), split.subscripts.get()));
    if (!plain || CheckNameType(plain.get()) < 0) return nullptr;
  }
  return plain.release();
}

PyObject* Scope_LeafSubscripts(CScope* self) {
  Suffixes split;
  if (!SplitSuffixes(self->name, &split) || CheckNameType(split.subscripts.get()) < 0) {
    return nullptr;
  }
  return split.subscripts.release();
}

PyObject* Scope_LeafSubTermList(CScope* self) {
  Ref subscripts(Scope_LeafSubscripts(self));
  if (!subscripts || subscripts.get() == Py_None) return subscripts.release();
  Ref parent(Scope_Parent(self));
  if (!parent) return nullptr;
  if (parent.get() == Py_None) {
    if (!extkit::DebugCheck(false)) return nullptr;
    parent = Ref::borrow(Obj(self));
  }
  _CExprOps* ops = var::exprops;
  return ops->vtab->SplitSubscriptsIntoTerms(ops, subscripts.get(), parent.get(), nullptr);
}

const CScope_vtab kScopeVtab = {
    ScopeInit,
    Scope_Parent,
    Scope_Unspecialized,
    Scope_SpecializedScope,
    Scope_IsInstance,
    Scope_IsSpecialized,
    Scope_IsLeafSpecialized,
    Scope_ClassForInstance,
    Scope_InstanceForClass,
    Scope_ModuleScope,
    Scope_ChildScope,
    Scope_ChildTypeAliasScope,
    Scope_ChildDefLineScope,
    CScope_UnspecializedName,
    CScope_ParentName,
    CScope_ParentAndLeaf,
    CScope_IsTopLevelModule,
    CScope_ExprIn,
    CScope_ReplaceLoc,
    CScope_ReplaceName,
    Scope_AsExpr,
    Scope_NameMatches,
    Scope_LeafName,
    Scope_LeafSubscripts,
    Scope_LeafSubTermList,
};

Py_hash_t Scope_hash(PyObject* o) {
  CScope* self = AsScope(o);
  if (self->_cached_hash_value == -1) {
    Ref key(PyTuple_Pack(2, self->loc, self->name));
    if (!key) return -1;
    const Py_hash_t h = PyObject_Hash(key.get());
    if (h == -1) return -1;
    self->_cached_hash_value = h;
  }
  return self->_cached_hash_value;
}

PyObject* Scope_richcompare(PyObject* a, PyObject* b, int op) {
  const bool other_is_scope = Py_IS_TYPE(b, &gScopeType);
  CScope* self = AsScope(a);
  switch (op) {
    case Py_EQ:
    case Py_NE: {
      int eq;
      if (!other_is_scope) {
        eq = 0;
      } else if (a == b) {
        eq = 1;
      } else if (AsScope(b)->loc != self->loc) {
        eq = 0;
      } else {
        eq = PyObject_RichCompareBool(self->name, AsScope(b)->name, Py_EQ);
        if (eq < 0) return nullptr;
      }
      return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    case Py_LT: {
      if (!other_is_scope || a == b) Py_RETURN_FALSE;
      Ref loc_less(PyObject_RichCompare(self->loc, AsScope(b)->loc, Py_LT));
      if (!loc_less) return nullptr;
      const int truth = PyObject_IsTrue(loc_less.get());
      if (truth < 0) return nullptr;
      if (!truth) return loc_less.release();
      return PyObject_RichCompare(self->name, AsScope(b)->name, Py_LT);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

PyObject* Scope_repr(PyObject* o) {
  CScope* self = AsScope(o);
  Ref loc_text(PyObject_Format(self->loc, gText.empty));
  if (!loc_text) return nullptr;
  return PyUnicode_FromFormat("CScope(%U, %R)", loc_text.get(), self->name);
}

void Scope_dealloc(PyObject* o) {
  CScope* self = AsScope(o);
  // The cache's callback runs here, while the fields still hold the key.
  if (self->_weakreflist) PyObject_ClearWeakRefs(o);
  Py_CLEAR(self->loc);
  Py_CLEAR(self->name);
  Py_CLEAR(self->_unspecialized_name);
  gScopeFree.Give(self);
}

PyObject* Scope_new(PyTypeObject*, PyObject*, PyObject*) { return Obj(NewScopeObject()); }

int Scope_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"loc", "scope_name", "unspecialized_name", nullptr};
  static const extkit::Params kParams{"__init__", kNames, 2};
  PyObject* a[3];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  if (gDebugChecks) {
    if (a[0] != Py_None) {
      Ref location(ModuleConst(gNames.location));
      Ref cls(location ? PyObject_GetAttr(location.get(), gNames.CResourceLocation) : nullptr);
      const int is_loc = cls ? PyObject_IsInstance(a[0], cls.get()) : -1;
      if (is_loc < 0 || !extkit::DebugCheck(is_loc)) return -1;
    }
    // Scopes come from the factories only.
    extkit::DebugCheck(false);
    return -1;
  }
  ScopeArgs opt;
  if (a[2]) {
    opt.n = 1;
    opt.unspecialized_name = a[2];
  }
  return ScopeInit(AsScope(o), a[0], a[1], &opt);
}

// ---------------------------------------------------------------------------
// The scope interning cache and the factories.

extern const _CScopeCache_vtab kCacheVtab;
extern PyMethodDef gCacheMethods[];
constexpr int kCallbackMethodIndex = 3;  // _CB_RefDealloc in gCacheMethods
PyTypeObject gCacheType =
    extkit::StaticType("pysource.symrec._CScopeCache", sizeof(_CScopeCache),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

_CScopeCache* AsCache(PyObject* o) { return reinterpret_cast<_CScopeCache*>(o); }

bool CacheDictsReady(_CScopeCache* self) {
  if (PyDict_Check(self->_fScopeDict) && PyDict_Check(self->_fWeakRefDict)) return true;
  extkit::RaiseExpected("dict", self->_fScopeDict);
  return false;
}

int Cache_Remove(_CScopeCache* self, PyObject* ref, PyObject* key) {
  // A cache that the collector has cleared holds nothing left to remove.
  if (!PyDict_Check(self->_fScopeDict) || !PyDict_Check(self->_fWeakRefDict)) return 0;
  Ref taken;
  if (ref != Py_None) {
    PyObject* k = nullptr;
    if (PyDict_Pop(self->_fWeakRefDict, ref, &k) < 0) return -1;
    taken = Ref(k);
  }
  Ref chosen = key != Py_None ? Ref::borrow(key) : taken;
  if (chosen && chosen.get() != Py_None && PyDict_Pop(self->_fScopeDict, chosen.get(), nullptr) < 0) {
    return -1;
  }
  return 0;
}

int Cache_CB_RefDealloc(_CScopeCache* self, PyObject* ref) { return Cache_Remove(self, ref, Py_None); }

// Whether `name` is one of the three names that carry no index: the empty name, "*"
// and the package-directory name `dir`.  1, 0 or -1.
int IsNameWithoutIndexNeeded(PyObject* name, PyObject* dir) {
  if (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) == 0) return 1;
  for (PyObject* fixed : {gText.empty, gText.star, dir}) {
    const int eq = PyObject_RichCompareBool(name, fixed, Py_EQ);
    if (eq != 0) return eq;
  }
  return 0;
}

CScope* Cache_GetNormalized(_CScopeCache* self, PyObject* loc, PyObject* scope_name,
                            const ScopeArgs* opt) {
  PyObject* unspecialized = OptGiven(opt, 0) ? opt->unspecialized_name : Py_None;
  if (gDebugChecks) {
    int ok = PySequence_Contains(scope_name, var::kScopeIndexSep);
    if (ok == 0) ok = IsNameWithoutIndexNeeded(scope_name, gText.dir);
    if (ok < 0) return nullptr;
    if (!ok) {
      RaiseAssertionWithRepr("scope name missing indices: ", scope_name);
      return nullptr;
    }
    if (unspecialized != Py_None) {
      const int fixed = IsNameWithoutIndexNeeded(unspecialized, gText.dir);
      if (fixed < 0) return nullptr;
      if (!fixed) {
        Ref ensured(EnsureScopeNameIndicies(unspecialized));
        const int eq = ensured ? PyObject_RichCompareBool(unspecialized, ensured.get(), Py_EQ) : -1;
        if (eq < 0) return nullptr;
        if (!eq) {
          RaiseAssertionWithRepr("unspecialized scope name missing indices: ", unspecialized);
          return nullptr;
        }
      }
    }
  }
  if (!CacheDictsReady(self)) return nullptr;
  Ref key(PyTuple_Pack(2, loc, scope_name));
  if (!key) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(self->_fScopeDict, key.get(), &found) < 0) return nullptr;
  Ref ref(found);
  if (ref) {
    PyObject* alive = nullptr;
    if (PyWeakref_GetRef(ref.get(), &alive) < 0) return nullptr;
    if (alive) return AsScope(alive);
    if (Cache_Remove(self, ref.get(), key.get()) < 0) return nullptr;
  }
  Ref scope(Obj(NewScopeObject()));
  if (!scope || ScopeInit(AsScope(scope.get()), loc, scope_name, opt) < 0) return nullptr;
  Ref callback(PyCFunction_NewEx(&gCacheMethods[kCallbackMethodIndex], Obj(self), nullptr));
  Ref weak(callback ? PyWeakref_NewRef(scope.get(), callback.get()) : nullptr);
  if (!weak || PyDict_SetItem(self->_fScopeDict, key.get(), weak.get()) < 0 ||
      PyDict_SetItem(self->_fWeakRefDict, weak.get(), key.get()) < 0) {
    return nullptr;
  }
  return AsScope(scope.release());
}

CScope* Cache_Get(_CScopeCache* self, PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  Ref dir(ModuleConst(gNames.kPackageDirScope));
  if (!dir) return nullptr;
  const int keep = IsNameWithoutIndexNeeded(scope_name, dir.get());
  if (keep < 0) return nullptr;
  if (keep) return Cache_GetNormalized(self, loc, scope_name, opt);
  Ref name(EnsureScopeNameIndicies(scope_name));
  if (!name) return nullptr;
  return Cache_GetNormalized(self, loc, name.get(), opt);
}

const _CScopeCache_vtab kCacheVtab = {Cache_Get, Cache_GetNormalized, Cache_Remove,
                                      Cache_CB_RefDealloc};

PyObject* Cache_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  _CScopeCache* self = AsCache(o);
  self->vtab = &kCacheVtab;
  self->_fScopeDict = Py_NewRef(Py_None);
  self->_fWeakRefDict = Py_NewRef(Py_None);
  return o;
}

int Cache_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CScopeCache", args, kwds)) return -1;
  Ref scopes(PyDict_New());
  Ref refs(scopes ? PyDict_New() : nullptr);
  if (!refs) return -1;
  extkit::SetField(AsCache(o)->_fScopeDict, scopes.get());
  extkit::SetField(AsCache(o)->_fWeakRefDict, refs.get());
  return 0;
}

using CacheGc = extkit::GcFields<&_CScopeCache::_fScopeDict, &_CScopeCache::_fWeakRefDict>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int Cache_clear(PyObject* o) {
  extkit::SetField(AsCache(o)->_fScopeDict, Py_None);
  extkit::SetField(AsCache(o)->_fWeakRefDict, Py_None);
  return 0;
}

CScope* Scope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  if (!extkit::DebugCheck(scope_name != Py_None)) return nullptr;
  return Cache_Get(gScopeCache, loc, scope_name, opt);
}

CScope* NormalizedScope(PyObject* loc, PyObject* scope_name, const ScopeArgs* opt) {
  return Cache_GetNormalized(gScopeCache, loc, scope_name, opt);
}

CScope* GlobalScope(PyObject* loc) {
  return Cache_GetNormalized(gScopeCache, loc, var::kModuleScopeName, nullptr);
}

CScope* WildcardScope(PyObject* loc) {
  return Cache_GetNormalized(gScopeCache, loc, var::kWildcardScope, nullptr);
}

PyObject* DefLineScope(PyObject* scope_name) {
  if (gDebugChecks) {
    const int top = IsTopLevelModuleScope(scope_name);
    if (top < 0 || !extkit::DebugCheck(!top)) return nullptr;
  }
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  Ref pseudo(LeafPseudoName(PyTuple_GET_ITEM(pair.get(), 1), kDefLinePrefix));
  if (!pseudo) return nullptr;
  return JoinTwoScopeNames(PyTuple_GET_ITEM(pair.get(), 0), pseudo.get());
}

// ---------------------------------------------------------------------------
// _CScopeNameOps, the scope-name operations object.

using Ops = _CScopeNameOps;

int Ops_IsTopLevelModule(Ops*, PyObject* scope_name) { return IsTopLevelModuleScope(scope_name); }
int Ops_HasIndicies(Ops*, PyObject* scope_name) { return HasIndicies(scope_name); }
Py_ssize_t Ops_FindLastPartStart(Ops*, PyObject* maybe_scope, const FindLastPartStartArgs* opt) {
  return FindLastPartStart(maybe_scope, OptGiven(opt, 0) ? opt->start : 0,
                           OptGiven(opt, 1) ? opt->end : kMaxEnd);
}
int Ops_IsPseudoName(Ops*, PyObject* maybe_scope, Py_ssize_t start, Py_ssize_t end) {
  return IsPseudoName(maybe_scope, start, end);
}
PyObject* Ops_LeafTypeAliasPseudoName(Ops*, PyObject* leaf) {
  return LeafPseudoName(leaf, kTypeAliasPrefix);
}
int Ops_IsTypeAliasPseudoName(Ops*, PyObject* scope_name) {
  return IsLeafPseudoName(scope_name, kTypeAliasPrefix);
}
PyObject* Ops_ExtractLeafTypeAliasName(Ops*, PyObject* scope_name) {
  return ExtractLeafPseudoName(scope_name, kTypeAliasPrefix);
}
PyObject* Ops_DefLineName(Ops*, PyObject* plain_name) { return DefLineName(plain_name); }
PyObject* Ops_ExtractPlainNameFromDefLineName(Ops*, PyObject* def_line_name) {
  return ExtractPlainNameFromDefLineName(def_line_name);
}
int Ops_IsDefLinePseudoName(Ops*, PyObject* scope_name) {
  return IsLeafPseudoName(scope_name, kDefLinePrefix);
}
int Ops_NamesMatch(Ops*, PyObject* name1, PyObject* name2, const NamesMatchArgs* opt) {
  return NamesMatch(name1, name2, opt);
}

const _CScopeNameOps_vtab kOpsVtab = {
    Ops_IsTopLevelModule,       Ops_HasIndicies,
    Ops_FindLastPartStart,      Ops_IsPseudoName,
    Ops_LeafTypeAliasPseudoName, Ops_IsTypeAliasPseudoName,
    Ops_ExtractLeafTypeAliasName, Ops_DefLineName,
    Ops_ExtractPlainNameFromDefLineName, Ops_IsDefLinePseudoName,
    Ops_NamesMatch,
};

// ---------------------------------------------------------------------------
// Literal recognition and conversion.

// Whether item 0 (`at` 0) or the last item (`at` -1) of a sequence is the one-character
// str `c`: a str read directly, anything else compared item by item.
int EndItemIs(PyObject* s, Py_ssize_t at, PyObject* c) {
  if (PyUnicode_Check(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    return PyUnicode_READ_CHAR(s, at < 0 ? n - 1 : at) == PyUnicode_READ_CHAR(c, 0);
  }
  Ref item(PySequence_GetItem(s, at));
  return item ? PyObject_RichCompareBool(item.get(), c, Py_EQ) : -1;
}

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
  const int tuple = IsTupleLiteral(s);
  return tuple < 0 ? -2 : !tuple;
}

// The str test of IsDictLiteral and _DropParens: None fails as its startswith would.
bool CheckTextArg(PyObject* s) {
  if (PyUnicode_Check(s)) return true;
  if (s == Py_None) {
    RaiseNoneAttribute("startswith");
  } else {
    extkit::RaiseExpected("str", s);
  }
  return false;
}

int IsDictLiteral(PyObject* s) {
  if (!CheckTextArg(s)) return -2;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, 0) != '{' || PyUnicode_READ_CHAR(s, n - 1) != '}') return 0;
  if (n < 3) return 1;
  bool blank = true;
  for (Py_ssize_t i = 1; i < n - 1 && blank; ++i) blank = Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i));
  if (blank) return 1;
  NonNestedFindArgs args;
  args.n = 2;
  args.start = 1;
  args.end = -1;
  const Py_ssize_t colon = NonNestedFind(s, gText.b_colon, &args);
  return colon == -2 ? -2 : colon >= 0;
}

PyObject* DropParens(PyObject* s) {
  if (!CheckTextArg(s)) return nullptr;
  Ref text = Ref::borrow(s);
  for (;;) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0 || PyUnicode_READ_CHAR(text.get(), 0) != '(') return text.release();
    const Py_ssize_t close = FindFrom(text.get(), gText.b_rpar, 1);
    if (close == -2) return nullptr;
    if (close + 1 != n) return text.release();
    const int tuple = IsTupleLiteral(text.get());
    if (tuple < 0) return nullptr;
    if (tuple) return text.release();
    Ref inner(PyUnicode_Substring(text.get(), 1, n - 1));
    text = inner ? Ref(PyObject_CallMethodNoArgs(inner.get(), gNames.strip)) : Ref();
    if (!text) return nullptr;
  }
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
    if (n == 0 || Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(t.get(), 0))) return 0;
  }
  bool digits = true;
  for (Py_ssize_t i = 0; i < n && digits; ++i) digits = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(t.get(), i));
  if (digits) return 0;
  // A text the float conversion accepts and that survives its own round trip (NaN
  // never equals itself).
  Ref f(PyFloat_FromString(t.get()));
  Ref text(f ? PyObject_Str(f.get()) : nullptr);
  Ref g(text ? PyFloat_FromString(text.get()) : nullptr);
  Ref h(g ? PyFloat_FromString(t.get()) : nullptr);
  if (!h) {
    PyErr_Clear();
    return 0;
  }
  return PyFloat_AS_DOUBLE(g.get()) == PyFloat_AS_DOUBLE(h.get());
}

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
        const Py_ssize_t sign_end = t->fEndPos;
        NextToken(t);
        if (t->fDone || t->fTokenID != kTokenId_NUMBER || t->fStartPos != sign_end) return 0;
        id = kTokenId_NUMBER;
      } else if (id == kTokenId_NAME) {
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
PyObject* AstModule() {
  PyObject* v = PyDict_GetItemWithError(gModuleDict, gNames.ast);
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  v = PyDict_GetItemWithError(PyEval_GetBuiltins(), gNames.ast);
  if (v) return Py_NewRef(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", gNames.ast);
  return nullptr;
}

// ast.parse(text, mode="eval"); null with the parser's exception on failure.
PyObject* ParseEval(PyObject* ast, PyObject* text) {
  Ref parse(PyObject_GetAttr(ast, gNames.parse));
  if (!parse) return nullptr;
  PyObject* call_args[] = {text, gNames.eval};
  Ref names(PyTuple_Pack(1, gNames.mode));
  if (!names) return nullptr;
  return PyObject_Vectorcall(parse.get(), call_args, 1, names.get());
}

// Whether `o` is an instance of the ast class `name`: 1, 0 or -1.
int IsAstNode(PyObject* ast, PyObject* o, PyObject* name) {
  Ref cls(PyObject_GetAttr(ast, name));
  return cls ? PyObject_IsInstance(o, cls.get()) : -1;
}

// The body of an eval-mode tree when it is a Constant, else null without an exception
// (`not_expression` tells which test failed); null with an exception on error.
PyObject* ConstantBody(PyObject* ast, PyObject* tree, bool* not_expression) {
  *not_expression = false;
  int is = IsAstNode(ast, tree, gNames.Expression);
  if (is <= 0) {
    *not_expression = is == 0;
    return nullptr;
  }
  Ref body(PyObject_GetAttr(tree, gNames.body));
  if (!body) return nullptr;
  is = IsAstNode(ast, body.get(), gNames.Constant);
  if (is <= 0) return nullptr;
  return PyObject_GetAttr(body.get(), gNames.value);
}

PyObject* ObjectForStringLiteral(PyObject* s) {
  Ref b(AsUtf8(s));
  if (!b) return nullptr;
  const int type = gImp.GetTokenType(b.get(), nullptr);
  if (type == -2) return nullptr;
  if (type != tokstep::kTokenId_STRING) return NewNone();
  const char* p = PyBytes_AS_STRING(b.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(b.get());
  if (n >= 4 && (p[0] == '"' || p[0] == '\'') && p[n - 1] == p[0] &&
      !memchr(p + 1, p[0], n - 2) && !memchr(p, '\\', n)) {
    return AsStrSlice(b.get(), 1, -1);
  }
  Ref ast(AstModule());
  if (!ast) return nullptr;
  Ref tree(ParseEval(ast.get(), b.get()));
  if (!tree) {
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
  if (n >= 2) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(t.get(), 0);
    if (c == '-' || c == '+') {
      negative = c == '-';
      t = Ref(PyUnicode_Substring(t.get(), 1, n));
      if (!t) return nullptr;
    }
  }
  Ref ast(AstModule());
  Ref tree(ast ? ParseEval(ast.get(), t.get()) : nullptr);
  if (!tree) return nullptr;
  bool not_expression;
  Ref value(ConstantBody(ast.get(), tree.get(), &not_expression));
  if (!value) {
    if (PyErr_Occurred()) return nullptr;
    return not_constant(not_expression ? "not an expression" : "not a constant");
  }
  if (!negative) return value.release();
  if (!PyLong_Check(value.get()) && !PyFloat_Check(value.get())) return not_constant("not a constant");
  return PyNumber_Negative(value.get());
}

// The UTF-8 form of `s` with each `from[i]` replaced by `to[i]`, in order.
PyObject* ReplaceAll(PyObject* s, std::initializer_list<std::pair<PyObject*, PyObject*>> pairs) {
  Ref b(AsUtf8(s));
  if (!b) return nullptr;
  if (b.get() == Py_None) {
    RaiseNoneAttribute("replace");
    return nullptr;
  }
  for (const auto& [from, to] : pairs) {
    b = Ref(PyObject_CallMethodObjArgs(b.get(), gNames.replace, from, to, nullptr));
    if (!b) return nullptr;
  }
  return b.release();
}

PyObject* EncodeStringLiteral(PyObject* s) {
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
  return len < 5;
}

int IsSemiPrivateName(PyObject* name, const IsSemiPrivateNameArgs* opt) {
  const Py_ssize_t start = OptGiven(opt, 0) ? opt->start_pos : 0;
  const Py_ssize_t n = Length(name);
  if (n < 0) return -2;
  if (n - start < 2) return 0;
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
  return token_len == PyBytes_GET_SIZE(b.get());
}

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
    if (quickget::InitNonNestedStruct(&state, whole, "]", 1, start_pos + i + 1, n) < 0) return -2;
    const int64_t close = quickget::FindNextNonNestedStruct(&state);
    if (close == -2) return -2;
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
  return c1 == static_cast<unsigned char>(var::kArgKind);
}

int IsAfterNameTok(PyObject* s, Py_ssize_t after_pos, Py_ssize_t end_pos) {
  if (after_pos < 0 || after_pos >= end_pos) return 0;
  const Py_UCS4 c = CharAt(s, after_pos);
  if (c == kNoChar) return -2;
  int ident = textkit::IsIdentifierChar(c, 0);
  if (ident < 0) return -2;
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

int AllDotsInSlice(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_ssize_t c = textkit::OrdAt(s, i);
    if (c < 0) return -2;
    if (c != '.') return 0;
  }
  return 1;
}

// ibytes.startswith(sym, start), as a truth value: 1, 0 or -1.
int BytesStartWith(PyObject* ibytes, PyObject* sym, Py_ssize_t start) {
  Ref at(PyLong_FromSsize_t(start));
  Ref r(at ? PyObject_CallMethodObjArgs(ibytes, gNames.startswith, sym, at.get(), nullptr) : nullptr);
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int IsNamedTypingSymbol(PyObject* ibytes, PyObject* sym, Py_ssize_t start) {
  int r = BytesStartWith(ibytes, sym, start);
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

// ---------------------------------------------------------------------------
// The resolved records, fully scoped names and expression operations: layouts, flags
// and method tables; their bodies follow the Python forms of the other classes.

// Releases `count` consecutive object fields starting at `first`; null fields are
// passed over.
void ClearFields(PyObject** first, int count) {
  for (int i = 0; i < count; ++i) Py_CLEAR(first[i]);
}

int VisitFields(PyObject** first, int count, visitproc visit, void* arg) {
  for (int i = 0; i < count; ++i) Py_VISIT(first[i]);
  return 0;
}

// Bodies of the two classes' methods, defined with their Python forms below.
int Sri_Init(CSingleResolvedInfo*, PyObject*, PyObject*, PyObject*, const SingleResolvedInitArgs*);
CSingleResolvedInfo* Sri_Replace(CSingleResolvedInfo*, PyObject*, const SingleResolvedReplaceArgs*);
CSingleResolvedInfo* Sri_ReplaceInfoBytes(CSingleResolvedInfo*, PyObject*);
CSingleResolvedInfo* Sri_ReplaceScope(CSingleResolvedInfo*, PyObject*);
PyObject* SriAsTuple(CSingleResolvedInfo*);
PyObject* Sri_Prefix(CSingleResolvedInfo*);
int Sri_HasPrefix(CSingleResolvedInfo*, PyObject*);
int Sri_IsDef(CSingleResolvedInfo*);
int Sri_IsModule(CSingleResolvedInfo*);
int Sri_IsTypeHint(CSingleResolvedInfo*);
int Sri_IsPlainEquiv(CSingleResolvedInfo*);
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsMethod)> Sri_IsMethod;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsBoundMethod)> Sri_IsBoundMethod;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsUnboundMethod)> Sri_IsUnboundMethod;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsFunction)> Sri_IsFunction;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsDecorator)> Sri_IsDecorator;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsImportInfo)> Sri_IsImportInfo;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsDefLineScope)> Sri_IsDefLineScope;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsLiteral)> Sri_IsLiteral;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsClass)> Sri_IsClass;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsInstance)> Sri_IsInstance;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsInstanceWithName)> Sri_IsInstanceWithName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinedScopeName)> Sri_GetDefinedScopeName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinedScope)> Sri_GetDefinedScope;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassNameOfInstance)> Sri_GetClassNameOfInstance;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetInstanceName)> Sri_GetInstanceName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetImportName)> Sri_GetImportName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::_SingleClassNameMatches)> Sri_SingleClassNameMatches;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::ClassNameMatches)> Sri_ClassNameMatches;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetTypeHintBytes)> Sri_GetTypeHintBytes;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetInstanceHintFromClassHint)> Sri_GetInstanceHintFromClassHint;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::IsClassHint)> Sri_IsClassHint;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::DefinedNameMatches)> Sri_DefinedNameMatches;
extern std::remove_pointer_t<decltype(CFullyScopedName_vtab::GetOneTermParts)> Fsn_GetOneTermParts;
extern std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsOneTerm)> Fsn_IsOneTerm;
extern std::remove_pointer_t<decltype(CFullyScopedName_vtab::GetAsScope)> Fsn_GetAsScope;
extern std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsSubscriptedName)> Fsn_IsSubscriptedName;
extern std::remove_pointer_t<decltype(CFullyScopedName_vtab::IsSubscriptedDottedName)> Fsn_IsSubscriptedDottedName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetPlainEquivBytes)> Sri_GetPlainEquivBytes;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::UnpackSetInfo)> Sri_UnpackSetInfo;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::UnpackDecoratorInfo)> Sri_UnpackDecoratorInfo;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassScope)> Sri_GetClassScope;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetClassAsScopedExpr)> Sri_GetClassAsScopedExpr;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetFullyScopedSubscripts)> Sri_GetFullyScopedSubscripts;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::HasSubscripts)> Sri_HasSubscripts;
CFullyScopedName* Fsn_UnwrapAndPopPrefixes(CFullyScopedName*);
extern std::remove_pointer_t<decltype(_CExprOps_vtab::IsDottedName)> Ops_IsDottedName;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::IsSlotName)> Ops_IsSlotName;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::SplitSubscriptsIntoTerms)> Ops_SplitSubscriptsIntoTerms;
extern std::remove_pointer_t<decltype(_CExprOps_vtab::GetLocAndScopeFromDotImportStr)> Ops_GetLocAndScopeFromDotImportStr;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetNamedTupleName)> Sri_GetNamedTupleName;
extern std::remove_pointer_t<decltype(CSingleResolvedInfo_vtab::GetDefinitionFullyScoped)> Sri_GetDefinitionFullyScoped;
int Fsn_Init(CFullyScopedName*, PyObject*, PyObject*, int);
CFullyScopedName* Fsn_ReplaceTypeHint(CFullyScopedName*, int);
CFullyScopedName* Fsn_ReplaceName(CFullyScopedName*, PyObject*);

const CSingleResolvedInfo_vtab kSingleResolvedVtab = {
    ._Init = Sri_Init,
    .Replace = Sri_Replace,
    .ReplaceInfoBytes = Sri_ReplaceInfoBytes,
    .ReplaceScope = Sri_ReplaceScope,
    ._AsTuple = SriAsTuple,
    .Prefix = Sri_Prefix,
    ._HasPrefix = Sri_HasPrefix,
    .IsDef = Sri_IsDef,
    .IsClass = Sri_IsClass,
    .IsMethod = Sri_IsMethod,
    .IsBoundMethod = Sri_IsBoundMethod,
    .IsUnboundMethod = Sri_IsUnboundMethod,
    .IsFunction = Sri_IsFunction,
    .IsDefLineScope = Sri_IsDefLineScope,
    .IsInstance = Sri_IsInstance,
    .IsInstanceWithName = Sri_IsInstanceWithName,
    .IsModule = Sri_IsModule,
    .IsLiteral = Sri_IsLiteral,
    .IsTypeHint = Sri_IsTypeHint,
    .IsPlainEquiv = Sri_IsPlainEquiv,
    .IsDecorator = Sri_IsDecorator,
    .IsImportInfo = Sri_IsImportInfo,
    .ClassNameMatches = Sri_ClassNameMatches,
    ._SingleClassNameMatches = Sri_SingleClassNameMatches,
    .GetImportName = Sri_GetImportName,
    .GetClassNameOfInstance = Sri_GetClassNameOfInstance,
    .GetInstanceName = Sri_GetInstanceName,
    .GetDefinedScopeName = Sri_GetDefinedScopeName,
    .GetDefinedScope = Sri_GetDefinedScope,
    .GetClassScope = Sri_GetClassScope,
    .GetTypeHintBytes = Sri_GetTypeHintBytes,
    .IsClassHint = Sri_IsClassHint,
    .GetInstanceHintFromClassHint = Sri_GetInstanceHintFromClassHint,
    .GetPlainEquivBytes = Sri_GetPlainEquivBytes,
    .UnpackSetInfo = Sri_UnpackSetInfo,
    .UnpackDecoratorInfo = Sri_UnpackDecoratorInfo,
    .GetNamedTupleName = Sri_GetNamedTupleName,
    .GetDefinitionFullyScoped = Sri_GetDefinitionFullyScoped,
    .HasSubscripts = Sri_HasSubscripts,
    .GetFullyScopedSubscripts = Sri_GetFullyScopedSubscripts,
    .DefinedNameMatches = Sri_DefinedNameMatches,
    .GetClassAsScopedExpr = Sri_GetClassAsScopedExpr,
};

const CFullyScopedName_vtab kFullyScopedNameVtab = {
    ._Init = Fsn_Init,
    .ReplaceTypeHint = Fsn_ReplaceTypeHint,
    .ReplaceName = Fsn_ReplaceName,
    .UnwrapAndPopPrefixes = Fsn_UnwrapAndPopPrefixes,
    .GetOneTermParts = Fsn_GetOneTermParts,
    .IsOneTerm = Fsn_IsOneTerm,
    .GetAsScope = Fsn_GetAsScope,
    .IsSubscriptedName = Fsn_IsSubscriptedName,
    .IsSubscriptedDottedName = Fsn_IsSubscriptedDottedName,
};


const _CExprOps_vtab kExprOpsVtab = {
    .IsDottedName = Ops_IsDottedName,
    .IsSlotName = Ops_IsSlotName,
    .SplitSubscriptsIntoTerms = Ops_SplitSubscriptsIntoTerms,
    .GetLocAndScopeFromDotImportStr = Ops_GetLocAndScopeFromDotImportStr,
};


extern const CKindFilter_vtab kKindFilterVtab;
extern const _CPackedOps_vtab kPackedOpsVtab;

constexpr unsigned long kFinal = Py_TPFLAGS_DEFAULT;
constexpr unsigned long kOpen = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
constexpr unsigned long kGC = Py_TPFLAGS_HAVE_GC;

PyTypeObject gSingleResolvedType = extkit::StaticType(
    "pysource.symrec.CSingleResolvedInfo", sizeof(CSingleResolvedInfo), kFinal);
PyTypeObject gFullyScopedNameType = extkit::StaticType(
    "pysource.symrec.CFullyScopedName", sizeof(CFullyScopedName), kOpen);
PyTypeObject gUnpackedClassInfoType = extkit::StaticType(
    "pysource.symrec.CUnpackedClassInfo", sizeof(CUnpackedClassInfo), kOpen | kGC);
PyTypeObject gDefInfoType =
    extkit::StaticType("pysource.symrec.CDefInfo", sizeof(CDefInfo), kOpen);
PyTypeObject gKindFilterType =
    extkit::StaticType("pysource.symrec.CKindFilter", sizeof(CKindFilter), kFinal | kGC);
PyTypeObject gScopeNameOpsType =
    extkit::StaticType("pysource.symrec._CScopeNameOps", sizeof(_CScopeNameOps), kFinal);
PyTypeObject gBuiltinTypeNamesType = extkit::StaticType(
    "pysource.symrec._CBuiltinTypeNames", sizeof(_CBuiltinTypeNames), kFinal | kGC);
PyTypeObject gExprOpsType =
    extkit::StaticType("pysource.symrec._CExprOps", sizeof(_CExprOps), kFinal);
PyTypeObject gDeclTypeParamType = extkit::StaticType(
    "pysource.symrec.CUnpackedDeclTypeParam", sizeof(CUnpackedDeclTypeParam), kFinal);
PyTypeObject gPackedOpsType =
    extkit::StaticType("pysource.symrec._CPackedOps", sizeof(_CPackedOps), kFinal);

template <class T, class Field>
PyObject** FirstField(PyObject* o, Field T::* first) {
  return &(reinterpret_cast<T*>(o)->*first);
}

void SingleResolved_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CSingleResolvedInfo*>(o);
  ClearFields(&self->ibytes, 5);
  Py_TYPE(o)->tp_free(o);
}

void FullyScopedName_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CFullyScopedName*>(o);
  ClearFields(&self->loc, 3);
  Py_CLEAR(self->scope);
  Py_TYPE(o)->tp_free(o);
}

void DefInfo_dealloc(PyObject* o) {
  ClearFields(FirstField(o, &CDefInfo::prefix), 7);
  Py_TYPE(o)->tp_free(o);
}

void DeclTypeParam_dealloc(PyObject* o) {
  ClearFields(FirstField(o, &CUnpackedDeclTypeParam::name), 4);
  Py_TYPE(o)->tp_free(o);
}

// The scope name and the bases text take no part in a cycle; the release takes all three.
using UnpackedClassInfoGc = extkit::GcFields<&CUnpackedClassInfo::decl_type_params>;

void UnpackedClassInfo_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  ClearFields(FirstField(o, &CUnpackedClassInfo::scope_name), 3);
  Py_TYPE(o)->tp_free(o);
}

using KindFilterGc = extkit::GcFields<&CKindFilter::fValidKinds>;

// The operation singletons: no fields, only their method tables.
template <class T, const auto* Vtab>
PyObject* OpsNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) reinterpret_cast<T*>(o)->vtab = Vtab;
  return o;
}

void PlainDealloc(PyObject* o) { Py_TYPE(o)->tp_free(o); }

// _CBuiltinTypeNames: the class and instance scope names of twelve builtin types.

constexpr int kBuiltinNameFields = 24;

PyObject** BuiltinNameFields(PyObject* o) {
  return FirstField(o, &_CBuiltinTypeNames::kNoneClass);
}

PyObject* BuiltinTypeNames_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  PyObject** fields = BuiltinNameFields(o);
  for (int i = 0; i < kBuiltinNameFields; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

int BuiltinTypeNames_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (PyTuple_GET_SIZE(args) > 0) {
    PyErr_Format(PyExc_TypeError, "__init__() takes exactly 0 positional arguments (%zd given)",
                 PyTuple_GET_SIZE(args));
    return -1;
  }
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyDict_Next(kwds, &pos, &key, nullptr);
    PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%U'", key);
    return -1;
  }
  static const char* const kTypes[] = {"None", "str",  "bytes", "unicode", "tuple", "list",
                                       "dict", "set",  "int",   "float",   "bool"};
  PyObject** fields = BuiltinNameFields(o);
  int i = 0;
  for (const char* type : kTypes) {
    Ref text(PyUnicode_FromString(type));
    Ref cls(text ? EnsureScopeNameIndicies(text.get()) : nullptr);
    Ref inst(cls ? GetInstanceNameForClass(cls.get()) : nullptr);
    if (!inst) return -1;
    Py_SETREF(fields[i++], cls.release());
    Py_SETREF(fields[i++], inst.release());
  }
  Ref text(PyUnicode_FromString("Template"));
  Ref ensured(text ? EnsureScopeNameIndicies(text.get()) : nullptr);
  Ref cls(ensured ? PyUnicode_FromFormat("from.string.templatelib.import.%U", ensured.get())
                  : nullptr);
  Ref inst(cls ? GetInstanceNameForClass(cls.get()) : nullptr);
  if (!inst) return -1;
  Py_SETREF(fields[i++], cls.release());
  Py_SETREF(fields[i], inst.release());
  return 0;
}

int BuiltinTypeNames_traverse(PyObject* o, visitproc visit, void* arg) {
  return VisitFields(BuiltinNameFields(o), kBuiltinNameFields, visit, arg);
}

int BuiltinTypeNames_clear(PyObject* o) {
  PyObject** fields = BuiltinNameFields(o);
  for (int i = 0; i < kBuiltinNameFields; ++i) extkit::SetField(fields[i], Py_None);
  return 0;
}

void BuiltinTypeNames_dealloc(PyObject* o) {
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

// ---------------------------------------------------------------------------
// Info-bytes entries: kinds, the logical-index suffix and the packers and unpackers of
// every entry kind.  Positions are byte offsets of the entry's UTF-8.

// The entry bytes of a bytes argument; TypeError "expected bytes, X found" otherwise.
bool EntryBytes(PyObject* o, const char** p, Py_ssize_t* n) {
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
    return false;
  }
  *p = PyBytes_AS_STRING(o);
  *n = PyBytes_GET_SIZE(o);
  return true;
}

// The bytes of an argument whose length is needed first: None fails as len(None).
bool SizedBytes(PyObject* o, const char** p, Py_ssize_t* n) {
  if (o == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return false;
  }
  return EntryBytes(o, p, n);
}

// The kind of the entry at p (n bytes): byte 1 after a colon, else a plain equivalent.
inline char KindOf(const char* p, Py_ssize_t n) {
  return n >= 2 && p[0] == ':' && p[1] != 0 ? p[1] : '!';
}

// The text of bytes [a, b) of p; the empty str when a is not before b.
PyObject* Text(const char* p, Py_ssize_t a, Py_ssize_t b) {
  if (a >= b) return Py_NewRef(gText.empty);
  return StrFromUtf8(p, a, b);
}

// The first (last) `t` in [start, end) outside brackets and string literals.
Py_ssize_t FindIn(const char* p, Py_ssize_t start, Py_ssize_t end, const char* t,
                  bool last = false) {
  if (start >= end) return -1;
  return NonNestedFindBytesPtr(p, end, t, static_cast<Py_ssize_t>(strlen(t)), start, last);
}

// a + b + ... with the interpreter's concatenation errors (None among them).
PyObject* Concat(std::initializer_list<PyObject*> parts) {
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

PyObject* Tuple2(PyObject* a, PyObject* b) {
  Ref x(a), y(b);
  if (!x || !y) return nullptr;
  return PyTuple_Pack(2, x.get(), y.get());
}

PyObject* EmptyPair() { return PyTuple_Pack(2, gText.empty, gText.empty); }

// Bytes constants used by the packers.
struct Seps {
  PyObject* space;    // b" "
  PyObject* suffix;   // b" :L"
  PyObject* eq;       // b"="
  PyObject* lpar;     // b"("
  PyObject* rpar_sp;  // b") "
};
Seps gSep;

using Packed = _CPackedOps;

char Kind(Packed*, PyObject* ibytes, const KindArgs* opt) {
  const Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  if (ibytes == Py_None && start != 0) {
    RaiseNotSubscriptable(ibytes);
    return 0;
  }
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return 0;
  const Py_ssize_t s = textkit::AdjustPosArg(start, n);
  return KindOf(p + s, n - s);
}

inline bool IsSuffixDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9;
}

Py_ssize_t SuffixStart(const char* p, Py_ssize_t n) {
  Py_ssize_t i = n;
  while (i > 0 && IsSuffixDigit(static_cast<unsigned char>(p[i - 1]))) --i;
  if (i < 3) return -1;
  return p[i - 3] == ' ' && p[i - 2] == ':' && p[i - 1] == 'L' ? i - 3 : -1;
}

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
  const Py_ssize_t s = SuffixStart(p, n);
  return s == -1 ? n : s;
}

// The end of the entry before its suffix, for bytes already checked.
Py_ssize_t PayloadEnd(const char* p, Py_ssize_t n) {
  const Py_ssize_t s = SuffixStart(p, n);
  return s == -1 ? n : s;
}

// IntegerForBytes over [start, end); -1 with an exception on failure.
Py_ssize_t IntegerIn(PyObject* b, Py_ssize_t start, Py_ssize_t end) {
  textkit::IntegerForBytesArgs args;
  args.n = 2;
  args.start = start;
  args.end = end;
  return gImp.IntegerForBytes(b, &args);
}

Py_ssize_t GetLogicalIndex(Packed*, PyObject* ibytes, const GetLogicalIndexArgs* opt) {
  Py_ssize_t suffix_start = OptGiven(opt, 0) ? opt->suffix_start : -2;
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return -2;
  if (suffix_start < 0) suffix_start = SuffixStart(p, n);
  if (suffix_start <= 0 || suffix_start >= n - 3) return kNoLogicalIndex;
  const Py_ssize_t v = IntegerIn(ibytes, suffix_start + 3, n);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

PyObject* StripLogicalIndexSuffix(Packed*, PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(ibytes, &p, &n)) return nullptr;
  const Py_ssize_t s = SuffixStart(p, n);
  if (s == -1) return Py_NewRef(ibytes);
  return PyBytes_FromStringAndSize(p, s);
}

PyObject* AppendLogicalIndexBytesSuffix(Packed*, PyObject* ibytes, PyObject* logical_i_bytes) {
  return Concat({ibytes, gSep.suffix, logical_i_bytes});
}

// Set, from-import and import entries.

PyObject* PackSet(Packed*, Py_ssize_t logical_index) {
  Ref digits(gImp.BytesForInteger(logical_index));
  if (!digits) return nullptr;
  return Concat({var::kSetPrefix, digits.get()});
}

Py_ssize_t UnpackSet(Packed* self, PyObject* ibytes) {
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -2;
  if (kind != var::kSetKind) return extkit::DebugCheck(false) ? -1 : -2;
  const Py_ssize_t end = PayloadEnd(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes));
  const Py_ssize_t v = IntegerIn(ibytes, var::kPrefixLen, end);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

PyObject* PackFromImport(Packed*, PyObject* from_name, PyObject* import_name) {
  Ref from(AsUtf8(from_name));
  Ref name(from ? AsUtf8(import_name) : nullptr);
  if (!name) return nullptr;
  return Concat({var::kFromImportPrefix, from.get(), gSep.space, name.get()});
}

PyObject* UnpackFromImport(Packed* self, PyObject* ibytes) {
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return nullptr;
  if (kind != var::kFromImportKind) return extkit::DebugCheck(false) ? EmptyPair() : nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  const Py_ssize_t end = PayloadEnd(p, n);
  const void* space = memchr(p, ' ', n);
  if (!space) return PyTuple_Pack(2, Py_None, Py_None);
  const Py_ssize_t s = static_cast<const char*>(space) - p;
  return Tuple2(Text(p, var::kPrefixLen, s), Text(p, s + 1, end));
}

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
  if (joined.find_first_not_of('.') != std::string::npos) joined += '.';
  if (end > s + 1) joined.append(p + s + 1, end - s - 1);
  return Text(joined.data(), 0, static_cast<Py_ssize_t>(joined.size()));
}

// Expression, call, trailer and hint entries.

PyObject* PackWithinExpr(Packed*, Py_ssize_t tok_i) {
  Ref digits(gImp.BytesForInteger(tok_i));
  if (!digits) return nullptr;
  return Concat({var::kWithinExprPrefix, digits.get()});
}

Py_ssize_t UnpackWithinExpr(Packed* self, PyObject* packed) {
  const char kind = Kind(self, packed, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -2;
  if (kind == var::kWithinExprKind) {
    const Py_ssize_t v = IntegerIn(packed, var::kPrefixLen, kMaxEnd);
    if (!(v == -1 && PyErr_Occurred())) return v;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -2;
    PyErr_Clear();
  }
  Ref text(PyUnicode_FromFormat("Invalid packed info: packed=%R", packed));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return -2;
}

PyObject* PackExpression(Packed*, PyObject* expr) {
  Ref utf8(AsUtf8(expr));
  if (!utf8) return nullptr;
  return Concat({var::kExpressionEquivPrefix, utf8.get()});
}

PyObject* UnpackExpression(Packed*, PyObject* packed) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(packed, &p, &n)) return nullptr;
  return Text(p, var::kPrefixLen, n);
}

PyObject* PackAugAssignment(Packed*, PyObject* op, PyObject* rhs) {
  Ref prefix(ModuleConst(gNames.kAugAssignPrefix));
  if (!prefix) return nullptr;
  return textkit::Utf8Concat4(prefix.get(), op, gSep.space, rhs);
}

PyObject* UnpackAugAssignment(Packed* self, PyObject* ibytes, const EntryRangeArgs* opt) {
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
  if (static_cast<signed char>(kind) != want) return EmptyPair();
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  const Py_ssize_t payload = textkit::AdjustPosArg(kind_args.start, n) + var::kPrefixLen;
  const void* space = payload < end ? memchr(p + payload, ' ', end - payload) : nullptr;
  if (!space) return Tuple2(Text(p, payload, end), Py_NewRef(gText.empty));
  const Py_ssize_t s = static_cast<const char*>(space) - p;
  return Tuple2(Text(p, payload, s), Text(p, s + 1, end));
}

PyObject* PackCalled(Packed*, PyObject* trailer, PyObject* args_text) {
  return textkit::Utf8Concat3(var::kCalledPrefix, trailer, args_text);
}

// The entry's bytes and payload end when its kind is `want`; false with *ok set when
// it is another kind (an assertion failure when the checks are on).
struct Entry {
  const char* p = nullptr;
  Py_ssize_t n = 0;
  Py_ssize_t end = 0;
};

// 1 when `ibytes` is an entry of kind `want`, 0 for another kind (checks off), -1 on
// failure.
int ReadEntry(Packed* self, PyObject* ibytes, char want, Entry* e) {
  const char kind = Kind(self, ibytes, nullptr);
  if (kind == 0 && PyErr_Occurred()) return -1;
  if (kind != want) return extkit::DebugCheck(false) ? 0 : -1;
  e->p = PyBytes_AS_STRING(ibytes);
  e->n = PyBytes_GET_SIZE(ibytes);
  e->end = PayloadEnd(e->p, e->n);
  return 1;
}

PyObject* UnpackCalled(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kCalledKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : EmptyPair();
  const Py_ssize_t open = FindIn(e.p, var::kPrefixLen, e.end, "(", true);
  if (open == -2) return nullptr;
  if (open == -1 && !extkit::DebugCheck(false)) return nullptr;
  if (open <= var::kPrefixLen) {
    return Tuple2(Py_NewRef(gText.empty), Text(e.p, var::kPrefixLen, e.end));
  }
  return Tuple2(Text(e.p, var::kPrefixLen, open), Text(e.p, open, e.end));
}

PyObject* PackDiscardCallResultStatement(Packed*, PyObject* stmt_text) {
  return textkit::Utf8Concat2(var::kDiscardCallResultStatementPrefix, stmt_text);
}

PyObject* UnpackDiscardCallResultStatement(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kDiscardCallResultStatementKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(gText.empty);
  return Text(e.p, var::kPrefixLen, e.end);
}

PyObject* PackPlainEquiv(Packed*, PyObject* expr_text) { return AsUtf8(expr_text); }

PyObject* UnpackPlainEquiv(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kPlainEquivKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(gText.empty);
  // Empty bytes are the empty text.
  const Py_ssize_t start = e.n > 0 && e.p[0] == ':' ? var::kPrefixLen : 0;
  return Text(e.p, start, e.end);
}

PyObject* PackSetTrailers(Packed*, PyObject* trailers_text, PyObject* expr_text) {
  return textkit::Utf8Concat4(var::kSetTrailersPrefix, trailers_text, gSep.space, expr_text);
}

PyObject* UnpackSetTrailers(Packed* self, PyObject* ibytes) {
  Entry e;
  const int rc = ReadEntry(self, ibytes, var::kSetTrailersKind, &e);
  if (rc <= 0) return rc < 0 ? nullptr : EmptyPair();
  const Py_ssize_t space = FindIn(e.p, var::kPrefixLen, e.end, " ", true);
  if (space == -2) return nullptr;
  if (space == -1) {
    if (!extkit::DebugCheck(false)) return nullptr;
    return Tuple2(Py_NewRef(gText.empty), Text(e.p, var::kPrefixLen, e.end));
  }
  return Tuple2(Text(e.p, var::kPrefixLen, space), Text(e.p, space + 1, e.end));
}

PyObject* PackTypeHint(PyObject* hint) { return textkit::Utf8Concat2(var::kTypeHintPrefix, hint); }

PyObject* UnpackTypeHint(PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  if (KindOf(p, n) != var::kTypeHintKind) {
    Ref text(PyUnicode_FromFormat("Not a type hint: ibytes=%R", ibytes));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  return Text(p, var::kPrefixLen, PayloadEnd(p, n));
}

// Type parameters and type aliases.

CUnpackedDeclTypeParam* NewDeclTypeParam(PyObject* name, PyObject* prefix, PyObject* expr,
                                         PyObject* dflt) {
  PyObject* o = gDeclTypeParamType.tp_alloc(&gDeclTypeParamType, 0);
  if (!o) return nullptr;
  auto* r = reinterpret_cast<CUnpackedDeclTypeParam*>(o);
  r->name = Py_NewRef(name);
  r->prefix = Py_NewRef(prefix);
  r->expr = Py_NewRef(expr);
  r->default_ = Py_NewRef(dflt);
  return r;
}

int TextEquals(PyObject* o, const char* text) {
  Ref t(PyUnicode_FromString(text));
  return t ? PyObject_RichCompareBool(o, t.get(), Py_EQ) : -1;
}

PyObject* PackTypeParameter(Packed*, PyObject* prefix, PyObject* expr, PyObject* dflt) {
  if (gDebugChecks && prefix != Py_None) {
    int ok = TextEquals(prefix, "*");
    if (ok == 0) ok = TextEquals(prefix, "**");
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  const bool no_rest = expr == Py_None && dflt == Py_None;
  if (prefix == Py_None && no_rest) return Py_NewRef(var::kTypeParameterPrefix);
  Ref head(textkit::Utf8Concat4(var::kTypeParameterPrefix, prefix,
                                prefix != Py_None && !no_rest ? gSep.space : Py_None, expr));
  if (!head || dflt == Py_None) return head.release();
  return textkit::Utf8Concat3(head.get(), gSep.eq, dflt);
}

CUnpackedDeclTypeParam* UnpackTypeParameter(Packed*, PyObject* packed) {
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
  if (prefix_len == m) return NewDeclTypeParam(Py_None, prefix.get(), Py_None, Py_None);
  const Py_ssize_t r = var::kPrefixLen + (prefix_len ? prefix_len + 1 : 0);
  const Py_ssize_t e = FindIn(p, r, n, "=");
  if (e == -2) return nullptr;
  Ref bound, dflt;
  if (e == -1) {
    bound = Ref(Text(p, r, n));
    dflt = Ref::borrow(Py_None);
  } else {
    bound = Ref(e > r ? Text(p, r, e) : Py_NewRef(Py_None));
    dflt = Ref(e + 1 < n ? Text(p, e + 1, n) : Py_NewRef(Py_None));
  }
  if (!bound || !dflt) return nullptr;
  return NewDeclTypeParam(Py_None, prefix.get(), bound.get(), dflt.get());
}

PyObject* _UnpackDeclTypeParams(Packed*, PyObject* param_subscripts) {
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
    if (!gImp.arg_text_info.IsInstance(item.get())) {
      extkit::RaiseCannotConvert(item.get(), "CArgTextInfo");
      return nullptr;
    }
    auto* arg = reinterpret_cast<srccodetools::CArgTextInfo*>(item.get());
    Ref rec(Obj(NewDeclTypeParam(arg->name, arg->prefix, arg->type_hint, arg->value)));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

PyObject* _PackDeclTypeParams(Packed*, PyObject* param_decl_defn_list) {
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
    if (!Py_IS_TYPE(item.get(), &gDeclTypeParamType)) {
      extkit::RaiseCannotConvert(item.get(), "CUnpackedDeclTypeParam");
      return nullptr;
    }
    auto* rec = reinterpret_cast<CUnpackedDeclTypeParam*>(item.get());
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

PyObject* PackTypeAlias(Packed* self, PyObject* name, PyObject* param_defn_subscripts,
                        PyObject* definition) {
  Ref params;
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

PyObject* TypeAliasFallback() { return PyTuple_Pack(3, Py_None, Py_None, gText.empty); }

PyObject* UnpackTypeAlias(Packed* self, PyObject* packed, const EntryRangeArgs* opt) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(packed, &p, &n)) return nullptr;
  if (KindOf(p, n) != var::kGenericTypeAliasKind) {
    Ref text(PyUnicode_FromFormat("Not a type alias: packed=%R", packed));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  Py_ssize_t start = textkit::AdjustPosArg(OptGiven(opt, 0) ? opt->start : 0, n);
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (KindOf(p + start, n - start) != var::kGenericTypeAliasKind) return TypeAliasFallback();
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  if (end - start <= var::kPrefixLen) return TypeAliasFallback();
  const Py_ssize_t name_start = start + var::kPrefixLen;
  // The value ends at `end`: a suffix or a following entry stays out of it.
  const Py_ssize_t eq = FindIn(p, name_start, end, "=");
  if (eq == -2) return nullptr;
  if (eq == -1) return TypeAliasFallback();
  const Py_ssize_t open = FindIn(p, name_start, eq, "[", true);
  if (open == -2) return nullptr;
  Ref name(Text(p, name_start, open == -1 ? eq : open));
  if (!name) return nullptr;
  Ref params;
  if (open == -1) {
    params = Ref::borrow(Py_None);
  } else {
    Ref text(Text(p, open, eq));
    params = Ref(text ? _UnpackDeclTypeParams(self, text.get()) : nullptr);
    if (!params) return nullptr;
  }
  Ref value(Text(p, eq + 1, end));
  if (!value) return nullptr;
  return PyTuple_Pack(3, name.get(), params.get(), value.get());
}

// Typed literals, conditionals and inferred hints.

PyObject* UnpackTypedLiteral(Packed*, PyObject* ibytes, const UnpackTypedLiteralArgs* opt) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  if (KindOf(p, n) != var::kTypedLiteralKind) return EmptyPair();
  Py_ssize_t end = OptGiven(opt, 0) ? opt->end : kMaxEnd;
  end = end > n ? PayloadEnd(p, n) : textkit::AdjustPosArg(end, n);
  const Py_ssize_t space = FindIn(p, var::kPrefixLen, end, " ");
  if (space == -2) return nullptr;
  Ref cls(Text(p, var::kPrefixLen, space == -1 ? end : space));
  if (!cls) return nullptr;
  Ref literal(space == -1 ? Py_NewRef(gText.empty) : Text(p, space + 1, end));
  if (!literal) return nullptr;
  if (gDebugChecks) {
    const int inst = IsInstanceScope(cls.get());
    if (inst < 0 || !extkit::DebugCheck(inst == 1)) return nullptr;
  }
  return PyTuple_Pack(2, cls.get(), literal.get());
}

PyObject* BuildLiteralInfo(PyObject* type_name, PyObject* literal) {
  const int inst = IsInstanceScope(type_name);
  if (inst < 0) return nullptr;
  Ref name;
  if (inst) {
    name = Ref::borrow(type_name);
  } else {
    Ref text(AsStr(type_name));
    Ref suffix(text ? ModuleConst(gNames.kClassInstanceSuffixAsStr) : nullptr);
    name = Ref(suffix ? PyNumber_Add(text.get(), suffix.get()) : nullptr);
    if (!name) return nullptr;
  }
  name = Ref(EnsureScopeNameIndicies(name.get()));
  if (!name) return nullptr;
  if (gDebugChecks) {
    const int ok = IsInstanceScope(name.get());
    if (ok < 0 || !extkit::DebugCheck(ok == 1)) return nullptr;
  }
  if (literal != Py_None) {
    const Py_ssize_t len = PyObject_Length(literal);
    if (len < 0) return nullptr;
    if (len > 0) {
      return textkit::Utf8Concat4(var::kTypedLiteralPrefix, name.get(), gSep.space, literal);
    }
  }
  return textkit::Utf8Concat2(var::kTypedLiteralPrefix, name.get());
}

PyObject* BuildConditionalInfo(PyObject* cond, PyObject* info) {
  Ref text(AsUtf8(cond));
  if (!text) return nullptr;
  return Concat({var::kConditionalPrefix, gSep.lpar, text.get(), gSep.rpar_sp, info});
}

PyObject* BuildTypingExprForInferredTypeHint(PyObject* name) {
  return PyNumber_Add(var::kTypingModuleSymbolDot, name);
}

PyObject* UnpackTypingExprFromInferredTypeHint(PyObject* info) {
  const int starts = StartsWith(info, var::kTypingModuleSymbolDot);
  if (starts < 0) return nullptr;
  if (!starts) return NewNone();
  return PySequence_GetSlice(info, PyBytes_GET_SIZE(var::kTypingModuleSymbolDot), PY_SSIZE_T_MAX);
}

// Def signatures, arguments and decorators.

PyObject* TextArgInfoListForSignature(PyObject* signature, int from_pyi_file,
                                      int all_pos_only_args) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(signature, &p, &n)) return nullptr;
  const Py_ssize_t close = FindIn(p, 1, n, ")");
  if (close == -2) return nullptr;
  if (close == -1 || close == 1) return PyList_New(0);
  Ref params(Text(p, 0, close + 1));
  if (!params) return nullptr;
  srccodetools::ParseDefArgsArgs args;
  args.n = 4;
  args.start = 0;
  args.end = PyUnicode_GET_LENGTH(params.get());
  args.from_pyi_file = from_pyi_file;
  args.all_pos_only_args = all_pos_only_args;
  return gImp.ParseDefArgs(params.get(), &args);
}

PyObject* TypeHintStrFromDefBytes(PyObject* b, Py_ssize_t start_pos, Py_ssize_t end_pos) {
  const char* p;
  Py_ssize_t n;
  if (!SizedBytes(b, &p, &n)) return nullptr;
  Py_ssize_t pos = start_pos;
  while (pos >= 0 && pos < n && (p[pos] == ' ' || p[pos] == '\t')) ++pos;
  quickget::GetTokenTypeArgs tok_args;
  tok_args.n = 1;
  tok_args.start = pos;
  const int type = gImp.GetTokenType(b, &tok_args);
  if (type == -2) return nullptr;
  Ref slice(PySequence_GetSlice(b, pos, end_pos));
  if (!slice) return nullptr;
  Ref hint(type == tokstep::kTokenId_STRING ? ObjectForStringLiteral(slice.get())
                                            : AsStr(slice.get()));
  if (!hint) return nullptr;
  if (!PyUnicode_Check(hint.get())) return NewNone();
  Ref stripped(PyObject_CallMethodNoArgs(hint.get(), gNames.strip));
  if (!stripped) return nullptr;
  if (PyUnicode_GET_LENGTH(stripped.get()) == 0) return NewNone();
  return stripped.release();
}

PyObject* SplitDefSignature(PyObject* signature) {
  Ref s(AsStr(signature));
  if (!s) return nullptr;
  if (s.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  if (n == 0 || PyUnicode_READ_CHAR(s.get(), 0) != '(') return PyTuple_Pack(2, Py_None, Py_None);
  const Py_ssize_t close = FindFrom(s.get(), gText.rpar, 1);
  if (close == -2) return nullptr;
  if (close == -1) return PyTuple_Pack(2, Py_None, Py_None);
  Ref params(PyUnicode_Substring(s.get(), 0, close + 1));
  Ref rest(params ? PyUnicode_Substring(s.get(), close + 1, n) : nullptr);
  Ref stripped(rest ? PyObject_CallMethodNoArgs(rest.get(), gNames.strip) : nullptr);
  if (!stripped) return nullptr;
  if (PyUnicode_GET_LENGTH(stripped.get()) == 0) stripped = Ref::borrow(Py_None);
  return PyTuple_Pack(2, params.get(), stripped.get());
}

PyObject* BuildArgInfo(Py_ssize_t arg_i, PyObject* callable_name) {
  Ref digits(gImp.BytesForInteger(arg_i));
  Ref head(digits ? Concat({var::kArgPrefix, digits.get()}) : nullptr);
  if (!head || callable_name == Py_None) return head.release();
  Ref name(AsUtf8(callable_name));
  if (!name) return nullptr;
  return Concat({head.get(), gSep.space, name.get()});
}

PyObject* UnpackArgInfo(PyObject* ibytes) {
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
  const Py_ssize_t space = n > var::kPrefixLen ? PyUnicode_FindChar(s.get(), ' ', var::kPrefixLen, n, 1) : -1;
  if (space == -2) return nullptr;
  Ref digits(PyUnicode_Substring(s.get(), var::kPrefixLen, space == -1 ? n : space));
  Ref index(digits ? AsIntOr(digits.get(), Py_None) : nullptr);
  if (!index) return nullptr;
  Ref name(space == -1 ? Py_NewRef(Py_None) : PyUnicode_Substring(s.get(), space + 1, n));
  if (!name) return nullptr;
  return PyTuple_Pack(2, index.get(), name.get());
}

PyObject* BuildDecoratorInfo(Py_ssize_t index, PyObject* code) {
  Ref digits(gImp.BytesForInteger(index));
  Ref text(digits ? AsUtf8(code) : nullptr);
  if (!text) return nullptr;
  return Concat({var::kDecoratorPrefix, digits.get(), gSep.space, text.get()});
}

// Whether `text` has at least two items, the first equal to `first` and the last to
// `last` (one-character strs): 1, 0 or -1.
int Surrounded(PyObject* text, const char* first, const char* last) {
  const Py_ssize_t n = PyObject_Length(text);
  if (n < 0) return -1;
  if (n < 2) return 0;
  for (const auto& [i, c] : {std::pair{Py_ssize_t{0}, first}, std::pair{n - 1, last}}) {
    Ref item(PySequence_GetItem(text, i));
    const int eq = item ? TextEquals(item.get(), c) : -1;
    if (eq <= 0) return eq;
  }
  return 1;
}

// A pooled output buffer, handed back by Finish whatever the outcome.
struct PooledBuf {
  octetbuf::CWritableOctetBuf* b = nullptr;
  bool Obtain() {
    b = gImp.ObtainWritableOctetBuf();
    return b != nullptr;
  }
  bool Put(PyObject* (*write)(octetbuf::CWritableOctetBuf*, PyObject*), PyObject* o) {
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
    PyObject* pending = result ? nullptr : PyErr_GetRaisedException();
    PyObject* released = gImp.ReleaseWritableOctetBuf(b);
    Py_DECREF(Obj(b));
    b = nullptr;
    if (!released) {
      Py_XDECREF(result);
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

PyObject* BuildDefInfoStr(PyObject* prefix, PyObject* scope_name, PyObject* decl_type_params,
                          PyObject* decl_args, PyObject* return_hint, PyObject* decorator_names) {
  if (gDebugChecks) {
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
  if (ok && decl_type_params == Py_None) {
    ok = out.Str(decl_args);
  } else if (ok) {
    Ref rest(PySequence_GetSlice(decl_args, 1, PY_SSIZE_T_MAX));
    ok = rest && out.Chars("(") && out.Str(decl_type_params) && out.Chars(",") &&
         out.Str(rest.get());
  }
  if (ok && return_hint != Py_None) ok = out.Chars("->") && out.Str(return_hint);
  if (ok) {
    const Py_ssize_t count = PyObject_Length(decorator_names);
    ok = count >= 0;
    if (ok && count > 0) {
      Ref it(PyObject_GetIter(decorator_names));
      ok = bool(it);
      while (ok) {
        Ref name(PyIter_Next(it.get()));
        if (!name) {
          ok = !PyErr_Occurred();
          break;
        }
        ok = out.Chars(" @") && out.Str(name.get());
      }
    }
  }
  return out.Finish(ok);
}

CDefInfo* NewDefInfo(PyObject* prefix, PyObject* scope_name, PyObject* signature,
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
  const Py_ssize_t from = n >= pl + 2 && p[pl] == '(' && p[pl + 1] == ')' ? pl + 2 : pl;
  const Py_ssize_t open = FindIn(p, from, n, "(");
  if (open == -2) return nullptr;
  const Py_ssize_t close = open == -1 ? -1 : FindIn(p, open + 1, n, ")");
  if (close == -2) return nullptr;
  if (gDebugChecks && !(open > 2 && open < close)) {
    RaiseAssertionWithRepr("No signature in: ", info.get());
    return nullptr;
  }
  Ref scope_name(Text(p, pl, open > pl ? open : n));
  if (!scope_name) return nullptr;
  Ref signature, decorators;
  if (close > open && open > pl) {
    Py_ssize_t end = close + 1;
    if (end < n) {
      const Py_ssize_t at = FindIn(p, end, n, "@");
      if (at == -2) return nullptr;
      end = at == -1 ? n : at - 1;
    }
    signature = Ref(PyBytes_FromStringAndSize(p + open, end - open));
    if (!signature) return nullptr;
    if (end >= n) {
      decorators = Ref(PyTuple_New(0));
    } else {
      decorators = Ref(PyList_New(0));
      Py_ssize_t at = decorators ? FindIn(p, end, n, "@") : -2;
      while (at >= 0) {
        const Py_ssize_t start = at + 1;
        at = FindIn(p, start, n, "@");
        if (at == -2) return nullptr;
        Ref text(Text(p, start, at == -1 ? n : at - 1));
        if (!text || PyList_Append(decorators.get(), text.get()) < 0) return nullptr;
      }
      if (at == -2) return nullptr;
    }
  } else {
    signature = Ref(PyBytes_FromString("()"));
    decorators = Ref(PyTuple_New(0));
  }
  if (!signature || !decorators) return nullptr;
  Ref arg_list = Ref::borrow(Py_None), return_hint = Ref::borrow(Py_None),
      decl = Ref::borrow(Py_None);
  const char* s = PyBytes_AS_STRING(signature.get());
  const Py_ssize_t sn = PyBytes_GET_SIZE(signature.get());
  if (parse_args && sn >= 2) {
    if (s[1] == '[') {
      const Py_ssize_t rb = FindIn(s, 2, sn, "]");
      if (rb == -2) return nullptr;
      if (rb != -1 && rb + 1 < sn && s[rb + 1] == ',') {
        Ref text(Text(s, 1, rb + 1));
        decl = Ref(text ? _UnpackDeclTypeParams(var::packedops, text.get()) : nullptr);
        if (!decl) return nullptr;
        std::string rest = "(";
        rest.append(s + rb + 2, sn - rb - 2);
        signature = Ref(PyBytes_FromStringAndSize(rest.data(), static_cast<Py_ssize_t>(rest.size())));
        if (!signature) return nullptr;
      }
    }
    int pos_only = 0;
    if (is_builtins) {
      Ref leaf(LeafScopeName(scope_name.get()));
      Ref split(leaf ? SplitScopeNameFromSuffixes(leaf.get()) : nullptr);
      if (!split) return nullptr;
      PyObject* plain = PyTuple_GET_ITEM(split.get(), 0);
      int hit = TextEquals(plain, "__init__");
      if (hit == 0) hit = TextEquals(plain, "__new__");
      if (hit < 0) return nullptr;
      pos_only = hit;
    }
    Ref list(TextArgInfoListForSignature(signature.get(), from_pyi, pos_only));
    arg_list = Ref(list ? PySequence_Tuple(list.get()) : nullptr);
    if (!arg_list) return nullptr;
    const char* s2 = PyBytes_AS_STRING(signature.get());
    const Py_ssize_t sn2 = PyBytes_GET_SIZE(signature.get());
    const Py_ssize_t arrow = FindIn(s2, 0, sn2, "->");
    if (arrow == -2) return nullptr;
    if (arrow != -1) {
      Ref hint(TypeHintStrFromDefBytes(signature.get(), arrow + 2, sn2));
      if (!hint) return nullptr;
      if (hint.get() != Py_None && PyUnicode_GET_LENGTH(hint.get()) > 0) return_hint = hint;
    }
  }
  Ref prefix(PyBytes_FromStringAndSize(p, pl));
  Ref sig_text(prefix ? AsStr(signature.get()) : nullptr);
  if (!sig_text) return nullptr;
  return NewDefInfo(prefix.get(), scope_name.get(), sig_text.get(), decorators.get(),
                    arg_list.get(), return_hint.get(), decl.get());
}

// Class entries.

PyObject* BuildClassInfo(PyObject* scope_name, PyObject* decl_type_params, PyObject* base_text) {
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
  auto str = [&](PyObject* o) {
    if (!PyUnicode_CheckExact(o)) {
      extkit::RaiseExpected("str", o);
      return false;
    }
    return out.Str(o);
  };
  bool ok = out.Bytes(var::kClassPrefix) && str(scope_name);
  const Py_ssize_t tp_len = ok && decl_type_params != Py_None ? PyObject_Length(decl_type_params) : 0;
  ok = ok && tp_len >= 0;
  if (ok && tp_len > 0) {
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

CUnpackedClassInfo* NewClassInfo(PyObject* scope_name, PyObject* decl_type_params,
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
  if (open == -1 || p[n - 1] != ')') {
    Ref name(Text(p, pl, n));
    return name ? NewClassInfo(name.get(), Py_None, gText.empty) : nullptr;
  }
  Ref name(Text(p, pl, open));
  if (!name) return nullptr;
  if (open + 1 < n && p[open + 1] == '[') {
    const Py_ssize_t close = FindIn(p, open + 2, n, "]");
    if (close == -2) return nullptr;
    if (close != -1 && close < n - 1) {
      Ref text(Text(p, open + 1, close + 1));
      Ref params(text ? _UnpackDeclTypeParams(var::packedops, text.get()) : nullptr);
      if (!params) return nullptr;
      Ref bases;
      if (p[close + 1] == ')') {
        bases = Ref(PyUnicode_FromString("()"));
      } else {
        Ref rest(Text(p, close + 2, n));
        bases = Ref(rest ? PyUnicode_Concat(gText.lpar, rest.get()) : nullptr);
      }
      return bases ? NewClassInfo(name.get(), params.get(), bases.get()) : nullptr;
    }
  }
  Ref bases(Text(p, open, n));
  return bases ? NewClassInfo(name.get(), Py_None, bases.get()) : nullptr;
}

// Info-byte lists.

PyObject* EncodeUrl(PyObject* u);
PyObject* DecodeUrl(PyObject* encoded);

// The encoded URL of a location, which must come out as bytes.
PyObject* EncodedUrlOf(PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, gNames.fUrl));
  if (!url) return nullptr;
  Ref enc(EncodeUrl(url.get()));
  if (!enc) return nullptr;
  if (!PyBytes_Check(enc.get())) {
    extkit::RaiseExpected("bytes", enc.get());
    return nullptr;
  }
  return enc.release();
}

// `two` + `word` + " " + `rest`, all bytes.
PyObject* PrefixWord(const char* two, PyObject* word, PyObject* rest) {
  const Py_ssize_t wn = PyBytes_GET_SIZE(word);
  const Py_ssize_t rn = PyBytes_GET_SIZE(rest);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, 2 + wn + 1 + rn);
  if (!out) return nullptr;
  char* q = PyBytes_AS_STRING(out);
  memcpy(q, two, 2);
  memcpy(q + 2, PyBytes_AS_STRING(word), wn);
  q[2 + wn] = ' ';
  memcpy(q + 3 + wn, PyBytes_AS_STRING(rest), rn);
  return out;
}

bool NeedBytes(PyObject* o) {
  if (o == Py_None) {
    RaiseNoneAttribute("startswith");
    return false;
  }
  if (!PyBytes_Check(o)) {
    extkit::RaiseExpected("bytes", o);
    return false;
  }
  return true;
}

PyObject* PrefixWithLocationAndScope(PyObject* ibytes, PyObject* loc, PyObject* scope_name) {
  if (!NeedBytes(ibytes)) return nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  if (n >= 2 && p[0] == ':' && p[1] != 0 && strchr("btBT", p[1])) return Py_NewRef(ibytes);
  Ref out(Py_NewRef(ibytes));
  if (scope_name != Py_None) {
    Ref sn(AsUtf8(scope_name));
    if (!sn) return nullptr;
    if (!PyBytes_Check(sn.get())) {
      extkit::RaiseExpected("bytes", sn.get());
      return nullptr;
    }
    Ref marker(PyBytes_FromStringAndSize(":s", 2));
    if (!marker) return nullptr;
    const Py_ssize_t at = NonNestedFindBytes(out.get(), marker.get(), nullptr);
    if (at == -2) return nullptr;
    bool present = false;
    if (at >= 0) {
      const Py_ssize_t rest = PyBytes_GET_SIZE(out.get()) - at;
      const Py_ssize_t sl = PyBytes_GET_SIZE(sn.get());
      present = rest >= sl && memcmp(PyBytes_AS_STRING(out.get()) + at, PyBytes_AS_STRING(sn.get()),
                                     sl) == 0;
    }
    if (!present) {
      out = Ref(PrefixWord(":s", sn.get(), out.get()));
      if (!out) return nullptr;
    }
  }
  if (loc != Py_None) {
    const char* q = PyBytes_AS_STRING(out.get());
    const Py_ssize_t qn = PyBytes_GET_SIZE(out.get());
    if (!memmem(q, qn, ":u", 2)) {
      Ref enc(EncodedUrlOf(loc));
      if (!enc) return nullptr;
      out = Ref(PrefixWord(":u", enc.get(), out.get()));
    }
  }
  return out.release();
}

PyObject* PopLeadingPrefixes(PyObject* ibytes) {
  if (!NeedBytes(ibytes)) return nullptr;
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  Ref list;
  Py_ssize_t i = 0;
  while (n - i >= 2 && p[i] == ':' && p[i + 1] != 0 && strchr("IsuTB", p[i + 1])) {
    if (!list && !(list = Ref(PyList_New(0)))) return nullptr;
    Py_ssize_t next;
    Ref piece;
    if (p[i + 1] == 'T' || p[i + 1] == 'B') {
      piece = Ref(PyBytes_FromStringAndSize(p + i, 2));
      next = i + 2;
    } else {
      NonNestedFindBytesArgs args;
      args.n = 1;
      args.start = i;
      const Py_ssize_t e = NonNestedFindBytes(ibytes, gSep.space, &args);
      if (e == -2) return nullptr;
      piece = Ref(PyBytes_FromStringAndSize(p + i, (e < 0 ? n : e) - i));
      next = e < 0 ? n : e + 1;
    }
    if (!piece || PyList_Append(list.get(), piece.get()) < 0) return nullptr;
    i = next;
  }
  Ref rest(i == 0 ? Py_NewRef(ibytes) : PyBytes_FromStringAndSize(p + i, n - i));
  if (!rest) return nullptr;
  return PyTuple_Pack(2, list ? list.get() : Py_None, rest.get());
}

PyObject* FindExplicitLocationAndScope(PyObject* expr,
                                       const FindExplicitLocationAndScopeArgs* opt) {
  const bool is_str = PyUnicode_Check(expr);
  Ref utf8(AsUtf8(expr));
  if (!utf8) return nullptr;
  if (!PyBytes_Check(utf8.get())) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  auto bound = [n](Py_ssize_t v) {
    if (v < 0) v += n;
    return v < 0 ? 0 : v > n ? n : v;
  };
  const Py_ssize_t start = bound(OptGiven(opt, 0) ? opt->start : 0);
  const Py_ssize_t end = bound(OptGiven(opt, 1) ? opt->end : kMaxEnd);
  Ref range(start == 0 && end == n ? Py_NewRef(utf8.get())
                                   : PyBytes_FromStringAndSize(PyBytes_AS_STRING(utf8.get()) + start,
                                                               end > start ? end - start : 0));
  if (!range) return nullptr;
  Ref popped(PopLeadingPrefixes(range.get()));
  if (!popped) return nullptr;
  PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
  if (prefixes == Py_None) return PyTuple_Pack(3, Py_None, Py_None, expr);
  Ref loc(NewNone());
  Ref scope_name(NewNone());
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prefixes); ++k) {
    PyObject* prefix = PyList_GET_ITEM(prefixes, k);
    const char* p = PyBytes_AS_STRING(prefix);
    const Py_ssize_t pn = PyBytes_GET_SIZE(prefix);
    Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
    if (!tail) return nullptr;
    if (p[1] == 'u') {
      Ref decoded(DecodeUrl(tail.get()));
      Ref url(decoded ? AsStr(decoded.get()) : nullptr);
      Ref location(url ? ModuleConst(gNames.location) : nullptr);
      Ref made(location ? PyObject_CallMethod(location.get(), "CreateFromUrl", "O", url.get())
                        : nullptr);
      if (!made) return nullptr;
      loc = std::move(made);
    } else if (p[1] == 's') {
      Ref name(AsStr(tail.get()));
      if (!name) return nullptr;
      scope_name = std::move(name);
    }
  }
  PyObject* rest = PyTuple_GET_ITEM(popped.get(), 1);
  Ref rest_out(is_str ? AsStr(rest) : Py_NewRef(rest));
  if (!rest_out) return nullptr;
  return PyTuple_Pack(3, loc.get(), scope_name.get(), rest_out.get());
}

// The text of a value for string formatting: a str itself, else its str().
PyObject* TextOf(PyObject* o) { return PyUnicode_Check(o) ? Py_NewRef(o) : PyObject_Str(o); }

PyObject* PrefixExprWithLocationAndScope(PyObject* expr, PyObject* loc, PyObject* scope_name,
                                         const PrefixExprWithLocationAndScopeArgs* opt) {
  const int wrap = OptGiven(opt, 0) ? opt->wrap_in_parens : 1;
  if (gDebugChecks) {
    Ref found(FindExplicitLocationAndScope(expr, nullptr));
    if (!found) return nullptr;
    if (!extkit::DebugCheck(PyTuple_GET_ITEM(found.get(), 0) == Py_None &&
                            PyTuple_GET_ITEM(found.get(), 1) == Py_None)) {
      return nullptr;
    }
  }
  if (scope_name == Py_None && loc == Py_None && !wrap) return Py_NewRef(expr);
  Ref text(TextOf(expr));
  if (!text) return nullptr;
  if (scope_name != Py_None) {
    Ref sn(TextOf(scope_name));
    text = Ref(sn ? PyUnicode_FromFormat("%U%U %U", var::kSpecificScopePrefixStr, sn.get(),
                                         text.get())
                  : nullptr);
    if (!text) return nullptr;
  }
  if (loc != Py_None) {
    Ref enc(EncodedUrlOf(loc));
    Ref url(enc ? AsStr(enc.get()) : nullptr);
    text = Ref(url ? PyUnicode_FromFormat("%U%U %U", var::kSpecificUrlPrefixStr, url.get(),
                                          text.get())
                   : nullptr);
    if (!text) return nullptr;
  }
  if (wrap) text = Ref(PyUnicode_FromFormat("(%U)", text.get()));
  return text.release();
}

PyObject* JoinInfoBytes(PyObject* ibytes1, PyObject* ibytes2) {
  const Py_ssize_t n1 = ibytes1 == Py_None ? -1 : PyObject_Length(ibytes1);
  if (n1 < 0) {
    if (!PyErr_Occurred()) extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (n1 == 0) return Py_NewRef(ibytes2);
  const Py_ssize_t n2 = ibytes2 == Py_None ? -1 : PyObject_Length(ibytes2);
  if (n2 < 0) {
    if (!PyErr_Occurred()) extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (n2 == 0) return Py_NewRef(ibytes1);
  return gImp.JoinSortedInfoBytes(ibytes1, ibytes2);
}

PyObject* GetLogicalIndexFromInfoBytes(PyObject* ibytes) {
  Ref prefixes(PyTuple_Pack(3, var::kSetPrefix, var::kGetPrefix, var::kSetTypeHintPrefix));
  if (!prefixes) return nullptr;
  Ref starts(PyObject_CallMethodOneArg(ibytes, gNames.startswith, prefixes.get()));
  if (!starts) return nullptr;
  const int yes = PyObject_IsTrue(starts.get());
  if (yes <= 0) return yes < 0 ? nullptr : NewNone();
  Ref payload(PySequence_GetSlice(ibytes, var::kPrefixLen, PY_SSIZE_T_MAX));
  PyObject* value = payload ? PyNumber_Long(payload.get()) : nullptr;
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return NewNone();
}

int InfoDefinesScope(PyObject* ibytes) {
  for (PyObject* prefix :
       {var::kClassPrefix, var::kFunctionPrefix, var::kMethodPrefix, var::kUnboundMethodPrefix}) {
    const int hit = PySequence_Contains(ibytes, prefix);
    if (hit != 0) return hit < 0 ? -2 : 1;
  }
  return 0;
}

PyObject* ScopeNameDefinedByInfo(PyObject* ibytes) {
  const char* p;
  Py_ssize_t n;
  if (!EntryBytes(ibytes, &p, &n)) return nullptr;
  const char kind = KindOf(p, n);
  if (kind == var::kClassKind) {
    Ref info(Obj(UnpackClassInfo(ibytes)));
    if (!info) return nullptr;
    return Py_NewRef(reinterpret_cast<CUnpackedClassInfo*>(info.get())->scope_name);
  }
  if (kind == var::kFunctionKind || kind == var::kMethodKind || kind == var::kUnboundMethodKind) {
    Ref info(Obj(UnpackDefInfoStr(ibytes, nullptr)));
    if (!info) return nullptr;
    return Py_NewRef(reinterpret_cast<CDefInfo*>(info.get())->scope_name);
  }
  return NewNone();
}

PyObject* BuildInfoBytesForInfoList(PyObject* info_list, PyObject* default_loc,
                                    PyObject* default_scope_name) {
  Ref seq(PySequence_Fast(info_list, "info_list must be iterable"));
  if (!seq) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* rec = PySequence_Fast_GET_ITEM(seq.get(), i);
    Ref loc(PyObject_GetAttrString(rec, "loc"));
    Ref scope(loc ? PyObject_GetAttrString(rec, "scope_name") : nullptr);
    Ref cond(scope ? PyObject_GetAttrString(rec, "conditional") : nullptr);
    Ref ib(cond ? PyObject_GetAttrString(rec, "ibytes") : nullptr);
    if (!ib) return nullptr;
    const int loc_differs = PyObject_RichCompareBool(loc.get(), default_loc, Py_NE);
    if (loc_differs < 0) return nullptr;
    const int scope_differs = PyObject_RichCompareBool(scope.get(), default_scope_name, Py_NE);
    if (scope_differs < 0) return nullptr;
    Ref piece;
    if (!loc_differs && !scope_differs && cond.get() == Py_None) {
      piece = ib;
    } else {
      if (ib.get() != Py_None && !PyBytes_CheckExact(ib.get())) {
        extkit::RaiseExpected("bytes", ib.get());
        return nullptr;
      }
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
  if (open == -1) open = n;
  Ref leading(PyBytes_FromStringAndSize(p + var::kPrefixLen, open - var::kPrefixLen));
  Ref spec(leading ? AsUtf8(specialized_scope) : nullptr);
  if (!spec) return nullptr;
  if (spec.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Ref fn(ModuleConst(gNames._GeUtf8SpecializationReplaceLen));
  if (!fn) return nullptr;
  Ref covered(PyObject_CallFunction(fn.get(), "OnOn", leading.get(), PyBytes_GET_SIZE(leading.get()),
                                    spec.get(), PyBytes_GET_SIZE(spec.get())));
  if (!covered) return nullptr;
  const Py_ssize_t k = PyLong_AsSsize_t(covered.get());
  if (k == -1 && PyErr_Occurred()) return nullptr;
  if (k < 0) return Py_NewRef(ibytes);
  const Py_ssize_t tail = var::kPrefixLen + k < n ? var::kPrefixLen + k : n;
  std::string out(p, var::kPrefixLen);
  out.append(PyBytes_AS_STRING(spec.get()), PyBytes_GET_SIZE(spec.get()));
  out.append(p + tail, n - tail);
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Kind predicates and the kind filter.

int KindMatches(CKindFilter* self, char kind) { return CKindFilter_KindMatches(self, kind); }

const CKindFilter_vtab kKindFilterVtab = {KindMatches};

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
bool SetTextField(PyObject*& field, PyObject* value) {
  if (value != Py_None && !PyUnicode_CheckExact(value)) {
    extkit::RaiseExpected("str", value);
    return false;
  }
  extkit::SetField(field, value);
  return true;
}

bool SetListField(PyObject*& field, PyObject* value) {
  if (value != Py_None && !PyList_CheckExact(value)) {
    extkit::RaiseExpected("list", value);
    return false;
  }
  extkit::SetField(field, value);
  return true;
}

template <class T, int kFields>
PyObject* NoneFieldsNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto** fields = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + sizeof(PyObject));
  for (int i = 0; i < kFields; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

// CDefInfo.

int DefInfoFill(CDefInfo* self, PyObject* const* v) {
  extkit::SetField(self->prefix, v[0]);
  if (!SetTextField(self->scope_name, v[1])) return -1;
  extkit::SetField(self->signature, v[2]);
  extkit::SetField(self->decorators, v[3]);
  PyObject* args = v[4] ? v[4] : Py_None;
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

const char* const kDefInfoNames[] = {"prefix",        "scope_name",  "signature",        "decorators",
                                     "arg_info_list", "return_hint", "decl_type_params", nullptr};

int DefInfo_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const extkit::Params kParams{"__init__", kDefInfoNames, 4};
  PyObject* v[7];
  if (!extkit::ParseInitArgs(kParams, args, kwds, v)) return -1;
  return DefInfoFill(reinterpret_cast<CDefInfo*>(o), v);
}

CDefInfo* NewDefInfo(PyObject* prefix, PyObject* scope_name, PyObject* signature,
                     PyObject* decorators, PyObject* arg_info_list, PyObject* return_hint,
                     PyObject* decl_type_params) {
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

EXTKIT_FASTCALL(DefInfo_replace) {
  static const char* const kNames[] = {"prefix",        "scope_name",  "signature", "decorators",
                                       "arg_info_list", "return_hint", nullptr};
  static const extkit::Params kParams{"_replace", kNames, 0};
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "_replace() takes exactly 0 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  PyObject* a[6];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  auto* s = reinterpret_cast<CDefInfo*>(self);
  PyObject* const mine[] = {s->prefix,        s->scope_name,  s->signature,
                            s->decorators,    s->arg_info_list, s->return_hint};
  PyObject* v[7];
  for (int i = 0; i < 6; ++i) v[i] = a[i] && a[i] != gSentinel ? a[i] : mine[i];
  v[6] = Py_None;  // the declared type parameters are not carried over
  PyTypeObject* type = Py_TYPE(self);
  Ref o(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  auto** fields = &reinterpret_cast<CDefInfo*>(o.get())->prefix;
  for (int i = 0; i < 7; ++i) fields[i] = Py_NewRef(Py_None);
  if (DefInfoFill(reinterpret_cast<CDefInfo*>(o.get()), v) < 0) return nullptr;
  return o.release();
}

EXTKIT_FASTCALL(DefInfo_AreArgsParsed) {
  static const char* const kNoNames[] = {nullptr};
  static const extkit::Params kParams{"AreArgsParsed", kNoNames, 0};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  return PyBool_FromLong(reinterpret_cast<CDefInfo*>(self)->arg_info_list != Py_None);
}

PyMethodDef gDefInfoMethods[] = {
    EXTKIT_METHOD_ENTRY("_replace", DefInfo_replace, nullptr),
    EXTKIT_METHOD_ENTRY("AreArgsParsed", DefInfo_AreArgsParsed, nullptr),
    {nullptr, nullptr, 0, nullptr}};

#define SYMREC_RO(cls, field) {#field, Py_T_OBJECT_EX, offsetof(cls, field), Py_READONLY, nullptr}
PyMemberDef gDefInfoMembers[] = {
    SYMREC_RO(CDefInfo, prefix),        SYMREC_RO(CDefInfo, scope_name),
    SYMREC_RO(CDefInfo, signature),     SYMREC_RO(CDefInfo, decorators),
    SYMREC_RO(CDefInfo, arg_info_list), SYMREC_RO(CDefInfo, return_hint),
    SYMREC_RO(CDefInfo, decl_type_params), {nullptr, 0, 0, 0, nullptr}};

// CUnpackedClassInfo.

int ClassInfoFill(CUnpackedClassInfo* self, PyObject* scope_name, PyObject* decl_type_params,
                  PyObject* bases_text) {
  if (!SetTextField(self->scope_name, scope_name) ||
      !SetListField(self->decl_type_params, decl_type_params) ||
      !SetTextField(self->bases_text, bases_text)) {
    return -1;
  }
  return 0;
}

int UnpackedClassInfo_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"scope_name", "decl_type_params", "bases_text", nullptr};
  static const extkit::Params kParams{"__init__", kNames, 3};
  PyObject* v[3];
  if (!extkit::ParseInitArgs(kParams, args, kwds, v)) return -1;
  return ClassInfoFill(reinterpret_cast<CUnpackedClassInfo*>(o), v[0], v[1], v[2]);
}

CUnpackedClassInfo* NewClassInfo(PyObject* scope_name, PyObject* decl_type_params,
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
  if (!PyObject_TypeCheck(b, &gUnpackedClassInfoType)) return PyBool_FromLong(op == Py_NE);
  auto* x = reinterpret_cast<CUnpackedClassInfo*>(a);
  auto* y = reinterpret_cast<CUnpackedClassInfo*>(b);
  Ref last;
  const std::pair<PyObject*, PyObject*> fields[] = {{x->scope_name, y->scope_name},
                                                    {x->decl_type_params, y->decl_type_params},
                                                    {x->bases_text, y->bases_text}};
  for (const auto& [f, g] : fields) {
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

PyMemberDef gClassInfoMembers[] = {SYMREC_RO(CUnpackedClassInfo, scope_name),
                                   SYMREC_RO(CUnpackedClassInfo, decl_type_params),
                                   SYMREC_RO(CUnpackedClassInfo, bases_text),
                                   {nullptr, 0, 0, 0, nullptr}};
#undef SYMREC_RO

// CUnpackedDeclTypeParam.

int DeclTypeParam_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"name", "prefix", "expr", "default", nullptr};
  static const extkit::Params kParams{"__init__", kNames, 1};
  PyObject* v[4];
  if (!extkit::ParseInitArgs(kParams, args, kwds, v)) return -1;
  auto* self = reinterpret_cast<CUnpackedDeclTypeParam*>(o);
  PyObject** fields[] = {&self->name, &self->prefix, &self->expr, &self->default_};
  for (int i = 0; i < 4; ++i) {
    if (!SetTextField(*fields[i], v[i] ? v[i] : Py_None)) return -1;
  }
  return 0;
}

PyObject* DeclTypeParam_repr(PyObject* o) {
  auto* s = reinterpret_cast<CUnpackedDeclTypeParam*>(o);
  Ref text(PyUnicode_FromFormat("CUnpackedDeclTypeParam(%R", s->name));
  const std::pair<const char*, PyObject*> parts[] = {
      {", prefix=", s->prefix}, {", expr=", s->expr}, {", default=", s->default_}};
  for (const auto& [label, value] : parts) {
    if (!text || value == Py_None) continue;
    Ref piece(PyUnicode_FromFormat("%s%R", label, value));
    text = Ref(piece ? PyUnicode_Concat(text.get(), piece.get()) : nullptr);
  }
  if (!text) return nullptr;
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
  self->vtab = &kKindFilterVtab;
  self->fValidKinds = Py_NewRef(Py_None);
  return o;
}

// The table index of one accepted prefix: its second byte.  Anything but a sequence
// whose second item is an int in 0 to 255 is refused, so no index leaves the table.
int SecondByteOf(PyObject* prefix) {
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

int KindFilter_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyDict_Next(kwds, &pos, &key, nullptr);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", key);
    return -1;
  }
  auto* self = reinterpret_cast<CKindFilter*>(o);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  Ref kinds;
  if (n > 0 && !PyBytes_Check(PyTuple_GET_ITEM(args, 0))) {
    kinds = Ref(PyTuple_New(n));
    if (!kinds) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref one(PyList_New(1));
      if (!one) return -1;
      PyList_SET_ITEM(one.get(), 0, Py_NewRef(PyTuple_GET_ITEM(args, i)));
      Ref code(PyBytes_FromObject(one.get()));
      Ref prefix(code ? PyNumber_Add(gText.b_colon, code.get()) : nullptr);
      if (!prefix) return -1;
      PyTuple_SET_ITEM(kinds.get(), i, prefix.release());
    }
  } else {
    kinds = Ref::borrow(args);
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
  memset(self->_fValidSecondCharArray, 0, sizeof(self->_fValidSecondCharArray));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* prefix = PyTuple_GET_ITEM(kinds.get(), i);
    if (gDebugChecks) {
      const Py_ssize_t len = PyObject_Length(prefix);
      if (len < 0 || !extkit::DebugCheck(len == 2)) return -1;
    }
    const int code = SecondByteOf(prefix);
    if (code < 0) return -1;
    self->_fValidSecondCharArray[code] = 1;
  }
  if (self->fIncludesPlainEquiv) {
    self->_fValidSecondCharArray[static_cast<unsigned char>(var::kPlainEquivKind)] = 1;
  }
  return 0;
}

PyObject* KindFilter_includes_plain_equiv(PyObject* o, void*) {
  return PyBool_FromLong(reinterpret_cast<CKindFilter*>(o)->fIncludesPlainEquiv);
}

PyMemberDef gKindFilterMembers[] = {
    {"fValidKinds", Py_T_OBJECT_EX, offsetof(CKindFilter, fValidKinds), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef gKindFilterGetSet[] = {
    {"fIncludesPlainEquiv", KindFilter_includes_plain_equiv, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Python forms.  Arguments are parsed by extkit::ParseArgs, so every function reports
// a wrong call in the same words.

namespace py {

const char* const kNoNames[] = {nullptr};

bool Flag(PyObject* o, int dflt, int* out) {
  if (!o) {
    *out = dflt;
    return true;
  }
  *out = PyObject_IsTrue(o);
  return *out >= 0;
}

bool StrOrNone(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &PyUnicode_Type, name, true);
}

bool BytesOrNone(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &PyBytes_Type, name, true);
}

#define SYMREC_PARSE(pyname, required, ...)                           \
  static const char* const kNames[] = {__VA_ARGS__, nullptr};          \
  static const extkit::Params kParams{pyname, kNames, required};       \
  PyObject* a[sizeof(kNames) / sizeof(kNames[0]) - 1];                 \
  (void)self;                                                          \
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr

#define SYMREC_PARSE_NONE(pyname)                                      \
  static const extkit::Params kParams{pyname, kNoNames, 0};            \
  (void)self;                                                          \
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr

// One-argument functions answering an object or a truth value.
#define SYMREC_OBJECT1(pyname, fn, arg)            \
  EXTKIT_FASTCALL(pyname) {                        \
    SYMREC_PARSE(#pyname, 1, arg);                 \
    return fn(a[0]);                               \
  }
#define SYMREC_TRUTH1(pyname, fn, arg)             \
  EXTKIT_FASTCALL(pyname) {                        \
    SYMREC_PARSE(#pyname, 1, arg);                 \
    return TruthResult(fn(a[0]));                  \
  }

// Scope names.

EXTKIT_FASTCALL(JoinTwoScopeNames) {
  SYMREC_PARSE("JoinTwoScopeNames", 2, "first", "second");
  return symrec::JoinTwoScopeNames(a[0], a[1]);
}

EXTKIT_FASTCALL(JoinScopeNames) {
  (void)self;
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "JoinScopeNames() got an unexpected keyword argument '%U'",
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  return symrec::JoinScopeNames(args, nargs);
}

SYMREC_OBJECT1(SplitScopeNames, symrec::SplitScopeNames, "scope_name")
SYMREC_OBJECT1(ParentScopeName, symrec::ParentScopeName, "scope_name")
SYMREC_OBJECT1(LeafScopeName, symrec::LeafScopeName, "scope_name")
SYMREC_OBJECT1(ParentAndLeafScopeNames, symrec::ParentAndLeafScopeNames, "scope_name")
SYMREC_OBJECT1(SplitScopeNameFromSuffixes, symrec::SplitScopeNameFromSuffixes, "scope_name")
SYMREC_TRUTH1(IsInstanceScope, symrec::IsInstanceScope, "scope_name")
SYMREC_OBJECT1(GetInstanceNameForClass, symrec::GetInstanceNameForClass, "cls_name")
SYMREC_OBJECT1(GetClassForInstanceName, symrec::GetClassForInstanceName, "inst_name")
SYMREC_TRUTH1(_ByteCode_IsTopLevelModuleScope, IsTopLevelModuleScope, "scope")
SYMREC_OBJECT1(EnsureScopeNameIndicies, symrec::EnsureScopeNameIndicies, "scope_name")
SYMREC_TRUTH1(LeafScopeNameHasIndex, symrec::LeafScopeNameHasIndex, "scope_name")
SYMREC_TRUTH1(IsSingleScopeName, symrec::IsSingleScopeName, "s")
SYMREC_TRUTH1(LeafScopeNameHasSubscripts, symrec::LeafScopeNameHasSubscripts, "scope_name")
SYMREC_OBJECT1(RemoveAllScopeNameSubscripts, symrec::RemoveAllScopeNameSubscripts, "scope_name")
SYMREC_TRUTH1(IsSpecializedScope, symrec::IsSpecializedScope, "scope_name")
SYMREC_OBJECT1(GetSpecializedClassName, symrec::GetSpecializedClassName, "scope_name")
SYMREC_OBJECT1(DefLineScope, symrec::DefLineScope, "scope_name")

EXTKIT_FASTCALL(AppendScopeIndex) {
  SYMREC_PARSE("AppendScopeIndex", 2, "scope_name", "index");
  return symrec::AppendScopeIndex(a[0], a[1]);
}

EXTKIT_FASTCALL(FindEndOfPossibleIndexSuffix) {
  SYMREC_PARSE("FindEndOfPossibleIndexSuffix", 3, "maybe_scope", "pos", "end_pos");
  Py_ssize_t pos, end_pos;
  if (!StrOrNone(a[0], "maybe_scope") || !extkit::ToSsize(a[1], &pos) ||
      !extkit::ToSsize(a[2], &end_pos)) {
    return nullptr;
  }
  return SsizeResult(symrec::FindEndOfPossibleIndexSuffix(a[0], pos, end_pos), -2);
}

EXTKIT_FASTCALL(RemoveAllScopeIndicies) {
  SYMREC_PARSE("RemoveAllScopeIndicies", 1, "scope_name", "validate");
  RemoveAllScopeIndiciesArgs opt;
  opt.n = 1;
  if (!Flag(a[1], 0, &opt.validate)) return nullptr;
  return symrec::RemoveAllScopeIndicies(a[0], &opt);
}

EXTKIT_FASTCALL(RemoveAllScopeSuffixes) {
  SYMREC_PARSE("RemoveAllScopeSuffixes", 1, "scope_name", "validate");
  RemoveAllScopeSuffixesArgs opt;
  opt.n = 1;
  if (!Flag(a[1], 0, &opt.validate)) return nullptr;
  return symrec::RemoveAllScopeSuffixes(a[0], &opt);
}

EXTKIT_FASTCALL(AppendScopeSuffixes) {
  SYMREC_PARSE("AppendScopeSuffixes", 3, "scope_name", "index", "subscripts");
  return symrec::AppendScopeSuffixes(a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(SpecializeScopeName) {
  SYMREC_PARSE("SpecializeScopeName", 2, "scope_name", "specialized_scope");
  return symrec::SpecializeScopeName(a[0], a[1]);
}

EXTKIT_FASTCALL(_GeUtf8SpecializationReplaceLen) {
  SYMREC_PARSE("_GeUtf8SpecializationReplaceLen", 4, "utf8_unspecialized_ptr",
               "utf8_unspecialized_len", "utf8_specialized_ptr", "utf8_specialized_len");
  Py_ssize_t unspecialized_len, specialized_len;
  if (!extkit::ToSsize(a[1], &unspecialized_len) || !extkit::ToSsize(a[3], &specialized_len)) {
    return nullptr;
  }
  return SsizeResult(symrec::_GeUtf8SpecializationReplaceLen(a[0], a[2], specialized_len), -2);
}

EXTKIT_FASTCALL(AppendScopeSubscripts) {
  SYMREC_PARSE("AppendScopeSubscripts", 2, "scope_name", "subscripts");
  return symrec::AppendScopeSubscripts(a[0], a[1]);
}

EXTKIT_FASTCALL(StripSubscriptsFromLeafScopeName) {
  SYMREC_PARSE("StripSubscriptsFromLeafScopeName", 1, "scope_name");
  if (!StrOrNone(a[0], "scope_name")) return nullptr;
  return symrec::StripSubscriptsFromLeafScopeName(a[0]);
}

EXTKIT_FASTCALL(ScopeNameMatches) {
  SYMREC_PARSE("ScopeNameMatches", 2, "maybe", "scope_name");
  if (!StrOrNone(a[0], "maybe") || !StrOrNone(a[1], "scope_name")) return nullptr;
  return TruthResult(symrec::ScopeNameMatches(a[0], a[1]));
}

// The factories.

template <CScope* (*Factory)(PyObject*, PyObject*, const ScopeArgs*)>
PyObject* ScopeFactory(const extkit::Params& params, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* a[3];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  ScopeArgs opt;
  opt.n = 1;
  opt.unspecialized_name = a[2] ? a[2] : Py_None;
  return Obj(Factory(a[0], a[1], &opt));
}

const char* const kScopeNames[] = {"loc", "scope_name", "unspecialized_name", nullptr};

EXTKIT_FASTCALL(Scope) {
  static const extkit::Params kParams{"Scope", kScopeNames, 2};
  (void)self;
  return ScopeFactory<symrec::Scope>(kParams, args, nargs, kwnames);
}

EXTKIT_FASTCALL(NormalizedScope) {
  static const extkit::Params kParams{"NormalizedScope", kScopeNames, 2};
  (void)self;
  return ScopeFactory<symrec::NormalizedScope>(kParams, args, nargs, kwnames);
}

EXTKIT_FASTCALL(GlobalScope) {
  SYMREC_PARSE("GlobalScope", 1, "loc");
  return Obj(symrec::GlobalScope(a[0]));
}

EXTKIT_FASTCALL(WildcardScope) {
  SYMREC_PARSE("WildcardScope", 1, "loc");
  return Obj(symrec::WildcardScope(a[0]));
}

// Search and split.

bool FindArgs(PyObject** a, Py_ssize_t* start, Py_ssize_t* end, int* last) {
  return extkit::ToSsize(a[2], 0, start) && extkit::ToSsize(a[3], kMaxEnd, end) &&
         Flag(a[4], 0, last);
}

EXTKIT_FASTCALL(NonNestedFind) {
  SYMREC_PARSE("NonNestedFind", 2, "text_obj", "to_find", "start", "end", "last");
  NonNestedFindArgs opt;
  opt.n = 3;
  if (!FindArgs(a, &opt.start, &opt.end, &opt.last)) return nullptr;
  return SsizeResult(symrec::NonNestedFind(a[0], a[1], &opt), -2);
}

EXTKIT_FASTCALL(NonNestedFindBytes) {
  SYMREC_PARSE("NonNestedFindBytes", 2, "text_bytes", "s_bytes", "start", "end", "last");
  NonNestedFindBytesArgs opt;
  opt.n = 3;
  if (!BytesOrNone(a[0], "text_bytes") || !BytesOrNone(a[1], "s_bytes") ||
      !FindArgs(a, &opt.start, &opt.end, &opt.last)) {
    return nullptr;
  }
  return SsizeResult(symrec::NonNestedFindBytes(a[0], a[1], &opt), -2);
}

EXTKIT_FASTCALL(_NonInlineNextNonNestedUtf8PtrIndex) {
  SYMREC_PARSE("_NonInlineNextNonNestedUtf8PtrIndex", 3, "utf8_ptr", "pos", "end_pos");
  const char* ptr;
  Py_ssize_t pos, end_pos;
  if (!textkit::inline_py::ToWindow(a[0], a[1], a[2], 0, &ptr, &pos, &end_pos)) return nullptr;
  return SsizeResult(symrec::_NonInlineNextNonNestedUtf8PtrIndex(ptr, pos, end_pos), -1);
}

EXTKIT_FASTCALL(FindStringEnd) {
  SYMREC_PARSE("FindStringEnd", 1, "text", "pos");
  Py_ssize_t pos;
  if (!extkit::ToSsize(a[1], 0, &pos)) return nullptr;
  return symrec::FindStringEnd(a[0], pos);
}

EXTKIT_FASTCALL(_CountPriorSlashesUnicode) {
  SYMREC_PARSE("_CountPriorSlashesUnicode", 2, "text", "i");
  Py_ssize_t i;
  if (!StrOrNone(a[0], "text") || !extkit::ToSsize(a[1], &i)) return nullptr;
  return SsizeResult(symrec::_CountPriorSlashesUnicode(a[0], i), -1);
}

EXTKIT_FASTCALL(_ObtainNonNestedSearch) {
  SYMREC_PARSE_NONE("_ObtainNonNestedSearch");
  return symrec::_ObtainNonNestedSearch();
}

EXTKIT_FASTCALL(_ReleaseNonNestedSearch) {
  SYMREC_PARSE("_ReleaseNonNestedSearch", 1, "non_nested");
  if (!extkit::CheckExactArg(a[0], quickget::gShared.search.type, "non_nested", true)) {
    return nullptr;
  }
  symrec::_ReleaseNonNestedSearch(a[0]);
  Py_RETURN_NONE;
}

bool SplitArgs(PyObject** a, Py_ssize_t* start, Py_ssize_t* end, int* strip) {
  return extkit::ToSsize(a[2], 0, start) && extkit::ToSsize(a[3], kMaxEnd, end) &&
         Flag(a[4], 0, strip);
}

EXTKIT_FASTCALL(NonNestedSplit) {
  SYMREC_PARSE("NonNestedSplit", 2, "text", "sep", "start", "end", "strip");
  NonNestedSplitArgs opt;
  opt.n = 3;
  if (!SplitArgs(a, &opt.start, &opt.end, &opt.strip)) return nullptr;
  return symrec::NonNestedSplit(a[0], a[1], &opt);
}

// The split forms that take all five arguments, the text and separator of one type.
PyObject* TypedSplit(PyObject** a, PyTypeObject* type, const char* sep_name,
                     PyObject* (*split)(PyObject*, PyObject*, Py_ssize_t, Py_ssize_t, int)) {
  Py_ssize_t start, end;
  int strip;
  if (!extkit::CheckExactArg(a[0], type, "text", true) ||
      !extkit::CheckExactArg(a[1], type, sep_name, true) ||
      !SplitArgs(a, &start, &end, &strip)) {
    return nullptr;
  }
  return split(a[0], a[1], start, end, strip);
}

EXTKIT_FASTCALL(NonNestedSplitUnicode) {
  SYMREC_PARSE("NonNestedSplitUnicode", 5, "text", "sep", "start", "end", "strip");
  return TypedSplit(a, &PyUnicode_Type, "sep", symrec::NonNestedSplitUnicode);
}

EXTKIT_FASTCALL(NonNestedSplitBytes) {
  SYMREC_PARSE("NonNestedSplitBytes", 5, "text", "sep", "start", "end", "strip");
  return TypedSplit(a, &PyBytes_Type, "sep", symrec::NonNestedSplitBytes);
}

EXTKIT_FASTCALL(_NonNestedSplitImpl) {
  SYMREC_PARSE("_NonNestedSplitImpl", 5, "text", "sep_bytes", "start", "end", "strip");
  Py_ssize_t start, end;
  int strip;
  if (!BytesOrNone(a[1], "sep_bytes") || !SplitArgs(a, &start, &end, &strip)) return nullptr;
  return symrec::_NonNestedSplitImpl(a[0], a[1], start, end, strip);
}

EXTKIT_FASTCALL(_CreateSinglePart) {
  SYMREC_PARSE("_CreateSinglePart", 5, "ptr", "start_i", "end_i", "as_str", "strip");
  Py_ssize_t start, end, size;
  int as_str, strip;
  const char* ptr;
  if (!extkit::ToSsize(a[1], &start) || !extkit::ToSsize(a[2], &end) || !Flag(a[3], 0, &as_str) ||
      !Flag(a[4], 0, &strip) || !extkit::ToBytePtr(a[0], &ptr, &size) ||
      !extkit::CheckWithin(start, 0, size, "start_i") ||
      !extkit::CheckWithin(end, 0, size, "end_i")) {
    return nullptr;
  }
  if (end < start) end = start;
  return symrec::_CreateSinglePart(ptr, start, end, as_str, strip);
}

// Literals.

SYMREC_TRUTH1(IsWrappedInParens, symrec::IsWrappedInParens, "s")
SYMREC_TRUTH1(IsTupleLiteral, symrec::IsTupleLiteral, "code")
SYMREC_TRUTH1(IsFloat, symrec::IsFloat, "o")
SYMREC_TRUTH1(IsAtomExpr, symrec::IsAtomExpr, "s")
SYMREC_OBJECT1(ObjectForStringLiteral, symrec::ObjectForStringLiteral, "s")
SYMREC_OBJECT1(ObjectForConstantLiteral, symrec::ObjectForConstantLiteral, "s")
SYMREC_OBJECT1(EncodeStringLiteral, symrec::EncodeStringLiteral, "s")
SYMREC_OBJECT1(DecodeStringLiteral, symrec::DecodeStringLiteral, "s")

EXTKIT_FASTCALL(IsDictLiteral) {
  SYMREC_PARSE("IsDictLiteral", 1, "s");
  if (!StrOrNone(a[0], "s")) return nullptr;
  return TruthResult(symrec::IsDictLiteral(a[0]));
}

EXTKIT_FASTCALL(_DropParens) {
  SYMREC_PARSE("_DropParens", 1, "s");
  if (!StrOrNone(a[0], "s")) return nullptr;
  return DropParens(a[0]);
}

EXTKIT_FASTCALL(IsSurrounded) {
  SYMREC_PARSE("IsSurrounded", 3, "text", "start_char", "end_char");
  const Py_ssize_t n = Length(a[0]);
  if (n < 0) return nullptr;
  if (n < 2) Py_RETURN_FALSE;
  Ref first(PySequence_GetItem(a[0], 0));
  Ref starts(first ? PyObject_RichCompare(first.get(), a[1], Py_EQ) : nullptr);
  const int truth = starts ? PyObject_IsTrue(starts.get()) : -1;
  if (truth <= 0) return truth < 0 ? nullptr : starts.release();
  Ref last(PySequence_GetItem(a[0], n - 1));
  return last ? PyObject_RichCompare(last.get(), a[2], Py_EQ) : nullptr;
}

EXTKIT_FASTCALL(AsInt) {
  SYMREC_PARSE("AsInt", 1, "digits", "fail_value");
  return AsIntOr(a[0], a[1] ? a[1] : Py_None);
}

// Name and text tests.

SYMREC_TRUTH1(IsPrivateName, symrec::IsPrivateName, "name")
SYMREC_TRUTH1(IsSingleNameToken, symrec::IsSingleNameToken, "s")
SYMREC_TRUTH1(IsIndexedArgName, symrec::IsIndexedArgName, "s")
SYMREC_OBJECT1(IsPyiFileloc, symrec::IsPyiFileloc, "loc")

EXTKIT_FASTCALL(IsSemiPrivateName) {
  SYMREC_PARSE("IsSemiPrivateName", 1, "name", "start_pos");
  IsSemiPrivateNameArgs opt;
  opt.n = 1;
  if (!extkit::ToSsize(a[1], 0, &opt.start_pos)) return nullptr;
  return TruthResult(symrec::IsSemiPrivateName(a[0], &opt));
}

EXTKIT_FASTCALL(IsSingleNameWithSuffixes) {
  SYMREC_PARSE("IsSingleNameWithSuffixes", 2, "b", "start_pos");
  Py_ssize_t start_pos;
  if (!extkit::ToSsize(a[1], &start_pos)) return nullptr;
  return TruthResult(symrec::IsSingleNameWithSuffixes(a[0], start_pos));
}

EXTKIT_FASTCALL(IsAfterNameTok) {
  SYMREC_PARSE("IsAfterNameTok", 3, "s", "after_pos", "end_pos");
  Py_ssize_t after_pos, end_pos;
  if (!StrOrNone(a[0], "s") || !extkit::ToSsize(a[1], &after_pos) ||
      !extkit::ToSsize(a[2], &end_pos)) {
    return nullptr;
  }
  return TruthResult(symrec::IsAfterNameTok(a[0], after_pos, end_pos));
}

EXTKIT_FASTCALL(AllDotsInSlice) {
  SYMREC_PARSE("AllDotsInSlice", 3, "s", "start", "end");
  Py_ssize_t start, end;
  if (!extkit::ToSsize(a[1], &start) || !extkit::ToSsize(a[2], &end)) return nullptr;
  return TruthResult(symrec::AllDotsInSlice(a[0], start, end));
}

EXTKIT_FASTCALL(_Utf8PartsEqual) {
  SYMREC_PARSE("_Utf8PartsEqual", 6, "s1", "offset1", "sub_len1", "s2", "offset2", "sub_len2");
  Py_ssize_t o1, l1, o2, l2;
  if (!extkit::ToSsize(a[1], &o1) || !extkit::ToSsize(a[2], &l1) || !extkit::ToSsize(a[4], &o2) ||
      !extkit::ToSsize(a[5], &l2)) {
    return nullptr;
  }
  return Utf8PartsEqual(a[0], o1, l1, a[3], o2, l2);
}

EXTKIT_FASTCALL(IsNamedTypingSymbol) {
  SYMREC_PARSE("IsNamedTypingSymbol", 2, "ibytes", "sym", "start");
  Py_ssize_t start;
  if (!BytesOrNone(a[0], "ibytes") || !BytesOrNone(a[1], "sym") ||
      !extkit::ToSsize(a[2], 0, &start)) {
    return nullptr;
  }
  const int r = symrec::IsNamedTypingSymbol(a[0], a[1], start);
  return TruthResult(r < 0 ? -1 : r);
}

// Info-bytes entries.

_CPackedOps* PackedSelf(PyObject* self) { return reinterpret_cast<_CPackedOps*>(self); }

PyObject* KindResult(char kind) {
  if (kind == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(static_cast<signed char>(kind));
}

EXTKIT_FASTCALL(PyPacked_Kind) {
  SYMREC_PARSE("Kind", 1, "ibytes", "start");
  KindArgs opt;
  opt.n = 1;
  if (!BytesOrNone(a[0], "ibytes") || !extkit::ToSsize(a[1], 0, &opt.start)) return nullptr;
  return KindResult(Kind(PackedSelf(self), a[0], &opt));
}

// Methods of one bytes argument.
#define SYMREC_PACKED_BYTES1(pyname, arg, call)   \
  EXTKIT_FASTCALL(PyPacked_##pyname) {            \
    SYMREC_PARSE(#pyname, 1, arg);                \
    if (!BytesOrNone(a[0], arg)) return nullptr;  \
    return call;                                  \
  }
SYMREC_PACKED_BYTES1(FindLogicalIndexSuffixStart, "ibytes",
                     SsizeResult(FindLogicalIndexSuffixStart(PackedSelf(self), a[0]), -2))
SYMREC_PACKED_BYTES1(FindNonSuffixEnd, "ibytes",
                     SsizeResult(FindNonSuffixEnd(PackedSelf(self), a[0]), -2))
SYMREC_PACKED_BYTES1(StripLogicalIndexSuffix, "ibytes",
                     StripLogicalIndexSuffix(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackExpression, "packed", UnpackExpression(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackCalled, "ibytes", UnpackCalled(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackDiscardCallResultStatement, "ibytes",
                     UnpackDiscardCallResultStatement(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackPlainEquiv, "ibytes", UnpackPlainEquiv(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackSetTrailers, "ibytes", UnpackSetTrailers(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackFromImport, "ibytes", UnpackFromImport(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackFullImportName, "ibytes",
                     UnpackFullImportName(PackedSelf(self), a[0]))
SYMREC_PACKED_BYTES1(UnpackTypeParameter, "packed",
                     Obj(UnpackTypeParameter(PackedSelf(self), a[0])))
#undef SYMREC_PACKED_BYTES1

// UnpackSet and UnpackWithinExpr may answer -2 as a value.
PyObject* SsizeOrError(Py_ssize_t r) {
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

EXTKIT_FASTCALL(PyPacked_UnpackSetValue) {
  SYMREC_PARSE("UnpackSet", 1, "ibytes");
  if (!BytesOrNone(a[0], "ibytes")) return nullptr;
  return SsizeOrError(UnpackSet(PackedSelf(self), a[0]));
}

EXTKIT_FASTCALL(PyPacked_UnpackWithinExprValue) {
  SYMREC_PARSE("UnpackWithinExpr", 1, "packed");
  if (!BytesOrNone(a[0], "packed")) return nullptr;
  return SsizeOrError(UnpackWithinExpr(PackedSelf(self), a[0]));
}

EXTKIT_FASTCALL(PyPacked_GetLogicalIndex) {
  SYMREC_PARSE("GetLogicalIndex", 1, "ibytes", "suffix_start");
  GetLogicalIndexArgs opt;
  opt.n = 1;
  if (!BytesOrNone(a[0], "ibytes") || !extkit::ToSsize(a[1], -2, &opt.suffix_start)) {
    return nullptr;
  }
  return SsizeOrError(GetLogicalIndex(PackedSelf(self), a[0], &opt));
}

EXTKIT_FASTCALL(PyPacked_AppendLogicalIndexBytesSuffix) {
  SYMREC_PARSE("AppendLogicalIndexBytesSuffix", 2, "ibytes", "logical_i_bytes");
  if (!BytesOrNone(a[0], "ibytes") || !BytesOrNone(a[1], "logical_i_bytes")) return nullptr;
  return AppendLogicalIndexBytesSuffix(PackedSelf(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyPacked_PackSet) {
  SYMREC_PARSE("PackSet", 1, "logical_index");
  Py_ssize_t v;
  if (!extkit::ToSsize(a[0], &v)) return nullptr;
  return PackSet(PackedSelf(self), v);
}

EXTKIT_FASTCALL(PyPacked_PackWithinExpr) {
  SYMREC_PARSE("PackWithinExpr", 1, "tok_i");
  Py_ssize_t v;
  if (!extkit::ToSsize(a[0], &v)) return nullptr;
  return PackWithinExpr(PackedSelf(self), v);
}

EXTKIT_FASTCALL(PyPacked_PackFromImport) {
  SYMREC_PARSE("PackFromImport", 2, "from_name", "import_name");
  return PackFromImport(PackedSelf(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyPacked_PackExpression) {
  SYMREC_PARSE("PackExpression", 1, "expr");
  if (!StrOrNone(a[0], "expr")) return nullptr;
  return PackExpression(PackedSelf(self), a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackAugAssignment) {
  SYMREC_PARSE("PackAugAssignment", 2, "op", "rhs");
  return PackAugAssignment(PackedSelf(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyPacked_UnpackAugAssignment) {
  SYMREC_PARSE("UnpackAugAssignment", 1, "ibytes", "start", "end");
  EntryRangeArgs opt;
  opt.n = 2;
  if (!BytesOrNone(a[0], "ibytes") || !extkit::ToSsize(a[1], 0, &opt.start) ||
      !extkit::ToSsize(a[2], kMaxEnd, &opt.end)) {
    return nullptr;
  }
  return UnpackAugAssignment(PackedSelf(self), a[0], &opt);
}

EXTKIT_FASTCALL(PyPacked_PackCalled) {
  SYMREC_PARSE("PackCalled", 2, "trailer", "args_text");
  return PackCalled(PackedSelf(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyPacked_PackDiscardCallResultStatement) {
  SYMREC_PARSE("PackDiscardCallResultStatement", 1, "stmt_text");
  return PackDiscardCallResultStatement(PackedSelf(self), a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackPlainEquiv) {
  SYMREC_PARSE("PackPlainEquiv", 1, "expr_text");
  return PackPlainEquiv(PackedSelf(self), a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackSetTrailers) {
  SYMREC_PARSE("PackSetTrailers", 2, "trailers_text", "expr_text");
  return PackSetTrailers(PackedSelf(self), a[0], a[1]);
}

EXTKIT_FASTCALL(PyPacked_PackTypeHint) {
  SYMREC_PARSE("PackTypeHint", 1, "hint");
  return symrec::PackTypeHint(a[0]);
}

EXTKIT_FASTCALL(PyPacked_UnpackTypeHint) {
  SYMREC_PARSE("UnpackTypeHint", 1, "ibytes");
  if (a[0] != Py_None && !PyBytes_CheckExact(a[0])) {
    extkit::RaiseExpected("bytes", a[0]);
    return nullptr;
  }
  return symrec::UnpackTypeHint(a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackTypeParameter) {
  SYMREC_PARSE("PackTypeParameter", 3, "prefix", "expr", "default");
  return PackTypeParameter(PackedSelf(self), a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(PyPacked_UnpackDeclTypeParams) {
  SYMREC_PARSE("_UnpackDeclTypeParams", 1, "param_subscripts");
  if (!StrOrNone(a[0], "param_subscripts")) return nullptr;
  return _UnpackDeclTypeParams(PackedSelf(self), a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackDeclTypeParams) {
  SYMREC_PARSE("_PackDeclTypeParams", 1, "param_decl_defn_list");
  if (!extkit::CheckExactArg(a[0], &PyList_Type, "param_decl_defn_list", true)) return nullptr;
  return _PackDeclTypeParams(PackedSelf(self), a[0]);
}

EXTKIT_FASTCALL(PyPacked_PackTypeAlias) {
  SYMREC_PARSE("PackTypeAlias", 3, "name", "param_defn_subscripts", "definition");
  return PackTypeAlias(PackedSelf(self), a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(PyPacked_UnpackTypeAlias) {
  SYMREC_PARSE("UnpackTypeAlias", 1, "packed", "start", "end");
  EntryRangeArgs opt;
  opt.n = 2;
  if (!BytesOrNone(a[0], "packed") || !extkit::ToSsize(a[1], 0, &opt.start) ||
      !extkit::ToSsize(a[2], kMaxEnd, &opt.end)) {
    return nullptr;
  }
  return UnpackTypeAlias(PackedSelf(self), a[0], &opt);
}

EXTKIT_FASTCALL(PyPacked_UnpackTypedLiteral) {
  SYMREC_PARSE("UnpackTypedLiteral", 1, "ibytes", "end");
  UnpackTypedLiteralArgs opt;
  opt.n = 1;
  if (!BytesOrNone(a[0], "ibytes") || !extkit::ToSsize(a[1], kMaxEnd, &opt.end)) return nullptr;
  return UnpackTypedLiteral(PackedSelf(self), a[0], &opt);
}

PyMethodDef gPackedOpsMethods[] = {
    EXTKIT_METHOD_ENTRY("Kind", PyPacked_Kind, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackTypedLiteral", PyPacked_UnpackTypedLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("PackTypeParameter", PyPacked_PackTypeParameter, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackTypeParameter", PyPacked_UnpackTypeParameter, nullptr),
    EXTKIT_METHOD_ENTRY("_UnpackDeclTypeParams", PyPacked_UnpackDeclTypeParams, nullptr),
    EXTKIT_METHOD_ENTRY("_PackDeclTypeParams", PyPacked_PackDeclTypeParams, nullptr),
    EXTKIT_METHOD_ENTRY("PackTypeAlias", PyPacked_PackTypeAlias, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackTypeAlias", PyPacked_UnpackTypeAlias, nullptr),
    EXTKIT_METHOD_ENTRY("PackWithinExpr", PyPacked_PackWithinExpr, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackWithinExpr", PyPacked_UnpackWithinExprValue, nullptr),
    EXTKIT_METHOD_ENTRY("PackExpression", PyPacked_PackExpression, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackExpression", PyPacked_UnpackExpression, nullptr),
    EXTKIT_METHOD_ENTRY("PackAugAssignment", PyPacked_PackAugAssignment, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackAugAssignment", PyPacked_UnpackAugAssignment, nullptr),
    EXTKIT_METHOD_ENTRY("PackCalled", PyPacked_PackCalled, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackCalled", PyPacked_UnpackCalled, nullptr),
    EXTKIT_METHOD_ENTRY("PackDiscardCallResultStatement", PyPacked_PackDiscardCallResultStatement,
                        nullptr),
    EXTKIT_METHOD_ENTRY("UnpackDiscardCallResultStatement",
                        PyPacked_UnpackDiscardCallResultStatement, nullptr),
    EXTKIT_METHOD_ENTRY("PackPlainEquiv", PyPacked_PackPlainEquiv, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackPlainEquiv", PyPacked_UnpackPlainEquiv, nullptr),
    EXTKIT_METHOD_ENTRY("PackSetTrailers", PyPacked_PackSetTrailers, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackSetTrailers", PyPacked_UnpackSetTrailers, nullptr),
    EXTKIT_METHOD_ENTRY("PackFromImport", PyPacked_PackFromImport, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackFromImport", PyPacked_UnpackFromImport, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackFullImportName", PyPacked_UnpackFullImportName, nullptr),
    EXTKIT_METHOD_ENTRY("PackSet", PyPacked_PackSet, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackSet", PyPacked_UnpackSetValue, nullptr),
    EXTKIT_METHOD_ENTRY("FindNonSuffixEnd", PyPacked_FindNonSuffixEnd, nullptr),
    EXTKIT_METHOD_ENTRY("FindLogicalIndexSuffixStart", PyPacked_FindLogicalIndexSuffixStart,
                        nullptr),
    EXTKIT_METHOD_ENTRY("GetLogicalIndex", PyPacked_GetLogicalIndex, nullptr),
    EXTKIT_METHOD_ENTRY("StripLogicalIndexSuffix", PyPacked_StripLogicalIndexSuffix, nullptr),
    EXTKIT_METHOD_ENTRY("AppendLogicalIndexBytesSuffix", PyPacked_AppendLogicalIndexBytesSuffix,
                        nullptr),
    EXTKIT_METHOD_ENTRY("PackTypeHint", PyPacked_PackTypeHint, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackTypeHint", PyPacked_UnpackTypeHint, nullptr),
    {nullptr, nullptr, 0, nullptr}};

// Module functions of info bytes.

EXTKIT_FASTCALL(BuildDefInfoStr) {
  SYMREC_PARSE("BuildDefInfoStr", 6, "prefix", "scope_name", "decl_type_params", "decl_args",
               "return_hint", "decorator_names");
  return symrec::BuildDefInfoStr(a[0], a[1], a[2], a[3], a[4], a[5]);
}

EXTKIT_FASTCALL(UnpackDefInfoStr) {
  SYMREC_PARSE("UnpackDefInfoStr", 1, "info", "parse_args", "from_typeshed_pyi", "is_builtins");
  UnpackDefInfoStrArgs opt;
  opt.n = 3;
  if (!BytesOrNone(a[0], "info") || !Flag(a[1], 0, &opt.parse_args) ||
      !Flag(a[2], 0, &opt.from_typeshed_pyi) || !Flag(a[3], 0, &opt.is_builtins)) {
    return nullptr;
  }
  return Obj(symrec::UnpackDefInfoStr(a[0], &opt));
}

EXTKIT_FASTCALL(_TextArgInfoListForSignature) {
  SYMREC_PARSE("_TextArgInfoListForSignature", 2, "signature", "from_pyi_file",
               "all_pos_only_args");
  int from_pyi, pos_only;
  if (!BytesOrNone(a[0], "signature") || !Flag(a[1], 0, &from_pyi) || !Flag(a[2], 0, &pos_only)) {
    return nullptr;
  }
  return TextArgInfoListForSignature(a[0], from_pyi, pos_only);
}

EXTKIT_FASTCALL(_TypeHintStrFromDefBytes) {
  SYMREC_PARSE("_TypeHintStrFromDefBytes", 3, "b", "start_pos", "end_pos");
  Py_ssize_t start, end;
  if (!BytesOrNone(a[0], "b") || !extkit::ToSsize(a[1], &start) || !extkit::ToSsize(a[2], &end)) {
    return nullptr;
  }
  return TypeHintStrFromDefBytes(a[0], start, end);
}

EXTKIT_FASTCALL(SplitDefSignature) {
  SYMREC_PARSE("SplitDefSignature", 1, "signature");
  return symrec::SplitDefSignature(a[0]);
}

EXTKIT_FASTCALL(BuildArgInfo) {
  SYMREC_PARSE("BuildArgInfo", 2, "arg_i", "callable_name");
  Py_ssize_t i;
  if (!extkit::ToSsize(a[0], &i)) return nullptr;
  return symrec::BuildArgInfo(i, a[1]);
}

EXTKIT_FASTCALL(UnpackArgInfo) {
  SYMREC_PARSE("UnpackArgInfo", 1, "ibytes");
  return symrec::UnpackArgInfo(a[0]);
}

EXTKIT_FASTCALL(BuildDecoratorInfo) {
  SYMREC_PARSE("BuildDecoratorInfo", 2, "index", "code");
  Py_ssize_t i;
  if (!extkit::ToSsize(a[0], &i)) return nullptr;
  return symrec::BuildDecoratorInfo(i, a[1]);
}

EXTKIT_FASTCALL(BuildClassInfo) {
  SYMREC_PARSE("BuildClassInfo", 3, "scope_name", "decl_type_params", "base_text");
  return symrec::BuildClassInfo(a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(UnpackClassInfo) {
  SYMREC_PARSE("UnpackClassInfo", 1, "ibytes");
  if (!BytesOrNone(a[0], "ibytes")) return nullptr;
  return Obj(symrec::UnpackClassInfo(a[0]));
}

EXTKIT_FASTCALL(SpecializeInfoBytes) {
  SYMREC_PARSE("SpecializeInfoBytes", 2, "ibytes", "specialized_scope");
  return symrec::SpecializeInfoBytes(a[0], a[1]);
}

EXTKIT_FASTCALL(BuildLiteralInfo) {
  SYMREC_PARSE("BuildLiteralInfo", 2, "type_name", "literal");
  return symrec::BuildLiteralInfo(a[0], a[1]);
}

SYMREC_OBJECT1(BuildTypingExprForInferredTypeHint, symrec::BuildTypingExprForInferredTypeHint,
               "name")
SYMREC_OBJECT1(UnpackTypingExprFromInferredTypeHint,
               symrec::UnpackTypingExprFromInferredTypeHint, "info")
SYMREC_TRUTH1(InfoDefinesScope, symrec::InfoDefinesScope, "ibytes")
SYMREC_OBJECT1(GetLogicalIndexFromInfoBytes, symrec::GetLogicalIndexFromInfoBytes, "ibytes")

EXTKIT_FASTCALL(BuildConditionalInfo) {
  SYMREC_PARSE("BuildConditionalInfo", 2, "cond", "info");
  return symrec::BuildConditionalInfo(a[0], a[1]);
}

EXTKIT_FASTCALL(BuildInfoBytesForInfoList) {
  SYMREC_PARSE("BuildInfoBytesForInfoList", 3, "info_list", "default_loc", "default_scope_name");
  return symrec::BuildInfoBytesForInfoList(a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(ScopeNameDefinedByInfo) {
  SYMREC_PARSE("ScopeNameDefinedByInfo", 1, "ibytes");
  if (!BytesOrNone(a[0], "ibytes")) return nullptr;
  return symrec::ScopeNameDefinedByInfo(a[0]);
}

EXTKIT_FASTCALL(JoinInfoBytes) {
  SYMREC_PARSE("JoinInfoBytes", 2, "ibytes1", "ibytes2");
  if (!BytesOrNone(a[0], "ibytes1") || !BytesOrNone(a[1], "ibytes2")) return nullptr;
  return symrec::JoinInfoBytes(a[0], a[1]);
}

// Kind predicates.

EXTKIT_FASTCALL(GetInfoBytesKind) {
  SYMREC_PARSE("GetInfoBytesKind", 1, "ibytes_ptr");
  const char* p;
  Py_ssize_t n;
  if (!extkit::ToBytePtr(a[0], &p, &n)) return nullptr;
  return PyLong_FromLong(static_cast<signed char>(KindOf(p, n)));
}

// Python equality of `kind` with each code in turn.
PyObject* KindIn(PyObject* kind, std::initializer_list<char> codes) {
  for (char code : codes) {
    Ref value(PyLong_FromLong(static_cast<signed char>(code)));
    const int eq = value ? PyObject_RichCompareBool(kind, value.get(), Py_EQ) : -1;
    if (eq < 0) return nullptr;
    if (eq) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

EXTKIT_FASTCALL(_ByteCodeIsDefKind) {
  SYMREC_PARSE("_ByteCodeIsDefKind", 1, "kind");
  return KindIn(a[0], {var::kFunctionKind, var::kMethodKind, var::kUnboundMethodKind});
}

EXTKIT_FASTCALL(_ByteCodeIsDefOrClassKind) {
  SYMREC_PARSE("_ByteCodeIsDefOrClassKind", 1, "kind");
  return KindIn(a[0],
                {var::kFunctionKind, var::kMethodKind, var::kUnboundMethodKind, var::kClassKind});
}

EXTKIT_FASTCALL(ValidOnDiskMtime) {
  SYMREC_PARSE("ValidOnDiskMtime", 2, "disk_mtime", "not_exist_ok");
  const double mtime = PyFloat_AsDouble(a[0]);
  if (mtime == -1.0 && PyErr_Occurred()) return nullptr;
  int not_exist_ok;
  if (!Flag(a[1], 0, &not_exist_ok)) return nullptr;
  return PyBool_FromLong(symrec::ValidOnDiskMtime(mtime, not_exist_ok));
}

EXTKIT_FASTCALL(_ByteCode_ValidOnDiskMtime) {
  SYMREC_PARSE("_ByteCode_ValidOnDiskMtime", 2, "disk_mtime", "not_exist_ok");
  Ref one(PyLong_FromLong(1)), zero(PyLong_FromLong(0));
  if (!one || !zero) return nullptr;
  Ref later(PyObject_RichCompare(a[0], one.get(), Py_GT));
  const int truth = later ? PyObject_IsTrue(later.get()) : -1;
  if (truth < 0) return nullptr;
  if (truth) return later.release();
  const int ok = PyObject_IsTrue(a[1]);
  if (ok < 0) return nullptr;
  if (!ok) Py_RETURN_FALSE;
  return PyObject_RichCompare(a[0], zero.get(), Py_EQ);
}

EXTKIT_FASTCALL(PyKindFilter_KindMatches) {
  SYMREC_PARSE("KindMatches", 1, "kind");
  if (!PyIndex_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  long long kind;
  if (!extkit::ToSignedInRange(a[0], -128, 127, "char", &kind)) return nullptr;
  return PyBool_FromLong(
      KindMatches(reinterpret_cast<CKindFilter*>(self), static_cast<char>(kind)));
}

PyMethodDef gKindFilterMethods[] = {
    EXTKIT_METHOD_ENTRY("KindMatches", PyKindFilter_KindMatches, nullptr),
    {nullptr, nullptr, 0, nullptr}};

// The module functions of info bytes, in namespace order.  IsDefKind and
// IsDefOrClassKind are bound to the generic forms afterwards.
PyMethodDef gInfoFunctions[] = {
    EXTKIT_METHOD_ENTRY("BuildDefInfoStr", BuildDefInfoStr, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackDefInfoStr", UnpackDefInfoStr, nullptr),
    EXTKIT_METHOD_ENTRY("_TextArgInfoListForSignature", _TextArgInfoListForSignature, nullptr),
    EXTKIT_METHOD_ENTRY("_TypeHintStrFromDefBytes", _TypeHintStrFromDefBytes, nullptr),
    EXTKIT_METHOD_ENTRY("SplitDefSignature", SplitDefSignature, nullptr),
    EXTKIT_METHOD_ENTRY("BuildArgInfo", BuildArgInfo, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackArgInfo", UnpackArgInfo, nullptr),
    EXTKIT_METHOD_ENTRY("BuildDecoratorInfo", BuildDecoratorInfo, nullptr),
    EXTKIT_METHOD_ENTRY("BuildClassInfo", BuildClassInfo, nullptr),
    EXTKIT_METHOD_ENTRY("UnpackClassInfo", UnpackClassInfo, nullptr),
    EXTKIT_METHOD_ENTRY("SpecializeInfoBytes", SpecializeInfoBytes, nullptr),
    EXTKIT_METHOD_ENTRY("BuildLiteralInfo", BuildLiteralInfo, nullptr),
    EXTKIT_METHOD_ENTRY("BuildTypingExprForInferredTypeHint", BuildTypingExprForInferredTypeHint,
                        nullptr),
    EXTKIT_METHOD_ENTRY("UnpackTypingExprFromInferredTypeHint",
                        UnpackTypingExprFromInferredTypeHint, nullptr),
    EXTKIT_METHOD_ENTRY("BuildConditionalInfo", BuildConditionalInfo, nullptr),
    EXTKIT_METHOD_ENTRY("InfoDefinesScope", InfoDefinesScope, nullptr),
    EXTKIT_METHOD_ENTRY("BuildInfoBytesForInfoList", BuildInfoBytesForInfoList, nullptr),
    EXTKIT_METHOD_ENTRY("ScopeNameDefinedByInfo", ScopeNameDefinedByInfo, nullptr),
    EXTKIT_METHOD_ENTRY("GetLogicalIndexFromInfoBytes", GetLogicalIndexFromInfoBytes, nullptr),
    EXTKIT_METHOD_ENTRY("JoinInfoBytes", JoinInfoBytes, nullptr),
    EXTKIT_METHOD_ENTRY("GetInfoBytesKind", GetInfoBytesKind, nullptr),
    EXTKIT_METHOD_ENTRY("ValidOnDiskMtime", ValidOnDiskMtime, nullptr),
    EXTKIT_METHOD_ENTRY("_ByteCodeIsDefKind", _ByteCodeIsDefKind, nullptr),
    EXTKIT_METHOD_ENTRY("_ByteCodeIsDefOrClassKind", _ByteCodeIsDefOrClassKind, nullptr),
    EXTKIT_METHOD_ENTRY("_ByteCode_ValidOnDiskMtime", _ByteCode_ValidOnDiskMtime, nullptr),
    {nullptr, nullptr, 0, nullptr}};

#undef SYMREC_OBJECT1
#undef SYMREC_TRUTH1

// The module functions in namespace order.
PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("_ByteCode_IsTopLevelModuleScope", _ByteCode_IsTopLevelModuleScope, nullptr),
    EXTKIT_METHOD_ENTRY("Scope", Scope, nullptr),
    EXTKIT_METHOD_ENTRY("NormalizedScope", NormalizedScope, nullptr),
    EXTKIT_METHOD_ENTRY("GlobalScope", GlobalScope, nullptr),
    EXTKIT_METHOD_ENTRY("WildcardScope", WildcardScope, nullptr),
    EXTKIT_METHOD_ENTRY("IsInstanceScope", IsInstanceScope, nullptr),
    EXTKIT_METHOD_ENTRY("FindEndOfPossibleIndexSuffix", FindEndOfPossibleIndexSuffix,
                        " Find the pos after |##| suffix -- the pos should be the first |.\n"
                        "  Returns -1 if pos is not the start of an |###| suffix "),
    EXTKIT_METHOD_ENTRY("AppendScopeIndex", AppendScopeIndex, nullptr),
    EXTKIT_METHOD_ENTRY("AppendScopeSubscripts", AppendScopeSubscripts, nullptr),
    EXTKIT_METHOD_ENTRY("AppendScopeSuffixes", AppendScopeSuffixes, nullptr),
    EXTKIT_METHOD_ENTRY("EnsureScopeNameIndicies", EnsureScopeNameIndicies,
                        " Ensure all scope parts have an index. Later may assert that all\n"
                        "  have indicies "),
    EXTKIT_METHOD_ENTRY("StripSubscriptsFromLeafScopeName", StripSubscriptsFromLeafScopeName,
                        nullptr),
    EXTKIT_METHOD_ENTRY("SplitScopeNameFromSuffixes", SplitScopeNameFromSuffixes, nullptr),
    EXTKIT_METHOD_ENTRY("IsSingleScopeName", IsSingleScopeName,
                        " Return whether s is a scope name, possibly with suffixes "),
    EXTKIT_METHOD_ENTRY("RemoveAllScopeSuffixes", RemoveAllScopeSuffixes, nullptr),
    EXTKIT_METHOD_ENTRY("RemoveAllScopeIndicies", RemoveAllScopeIndicies,
                        " Remove all indicies from scope name.  If validate is true, the\n"
                        "  given scope_name will be returned unchanged if any part is not\n"
                        "  a scope name "),
    EXTKIT_METHOD_ENTRY("LeafScopeNameHasIndex", LeafScopeNameHasIndex, nullptr),
    EXTKIT_METHOD_ENTRY("LeafScopeNameHasSubscripts", LeafScopeNameHasSubscripts, nullptr),
    EXTKIT_METHOD_ENTRY("IsSpecializedScope", IsSpecializedScope, nullptr),
    EXTKIT_METHOD_ENTRY("GetSpecializedClassName", GetSpecializedClassName,
                        " Returns the specialized class that's part of the scope.  Returns\n"
                        "  None if there's no specialized class "),
    EXTKIT_METHOD_ENTRY("RemoveAllScopeNameSubscripts", RemoveAllScopeNameSubscripts,
                        " Remove any [ ] from any part of the scope name "),
    EXTKIT_METHOD_ENTRY("SpecializeScopeName", SpecializeScopeName,
                        " Specialize a scope name with the subscripts of the specialized_cls_name.\n"
                        "  Typically used to insert subscripts after the class name in an\n"
                        "  unspecialized scope name.  e.g. if the specialized_cls_name is "
                        "List|0|[int],\n"
                        "  SpecializeScopeName expands List|0|.pop to List|0|[int].pop "),
    EXTKIT_METHOD_ENTRY("_GeUtf8SpecializationReplaceLen", _GeUtf8SpecializationReplaceLen, nullptr),
    EXTKIT_METHOD_ENTRY("GetInstanceNameForClass", GetInstanceNameForClass, nullptr),
    EXTKIT_METHOD_ENTRY("GetClassForInstanceName", GetClassForInstanceName, nullptr),
    EXTKIT_METHOD_ENTRY("SplitScopeNames", SplitScopeNames, nullptr),
    EXTKIT_METHOD_ENTRY("JoinTwoScopeNames", JoinTwoScopeNames, nullptr),
    EXTKIT_METHOD_ENTRY("JoinScopeNames", JoinScopeNames, nullptr),
    EXTKIT_METHOD_ENTRY("ParentScopeName", ParentScopeName, nullptr),
    EXTKIT_METHOD_ENTRY("LeafScopeName", LeafScopeName, nullptr),
    EXTKIT_METHOD_ENTRY("ParentAndLeafScopeNames", ParentAndLeafScopeNames, nullptr),
    EXTKIT_METHOD_ENTRY("DefLineScope", DefLineScope, nullptr),
    EXTKIT_METHOD_ENTRY("ScopeNameMatches", ScopeNameMatches, nullptr),
    EXTKIT_METHOD_ENTRY("_NonInlineNextNonNestedUtf8PtrIndex", _NonInlineNextNonNestedUtf8PtrIndex,
                        nullptr),
    EXTKIT_METHOD_ENTRY("IsAfterNameTok", IsAfterNameTok, nullptr),
    EXTKIT_METHOD_ENTRY("IsWrappedInParens", IsWrappedInParens, nullptr),
    EXTKIT_METHOD_ENTRY("EncodeStringLiteral", EncodeStringLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("DecodeStringLiteral", DecodeStringLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("IsAtomExpr", IsAtomExpr, nullptr),
    EXTKIT_METHOD_ENTRY("IsSurrounded", IsSurrounded, nullptr),
    EXTKIT_METHOD_ENTRY("AsInt", AsInt, nullptr),
    EXTKIT_METHOD_ENTRY("FindStringEnd", FindStringEnd, nullptr),
    EXTKIT_METHOD_ENTRY("_ObtainNonNestedSearch", _ObtainNonNestedSearch, nullptr),
    EXTKIT_METHOD_ENTRY("_ReleaseNonNestedSearch", _ReleaseNonNestedSearch, nullptr),
    EXTKIT_METHOD_ENTRY("NonNestedFindBytes", NonNestedFindBytes, nullptr),
    EXTKIT_METHOD_ENTRY("NonNestedFind", NonNestedFind, nullptr),
    EXTKIT_METHOD_ENTRY("_CountPriorSlashesUnicode", _CountPriorSlashesUnicode, nullptr),
    EXTKIT_METHOD_ENTRY("NonNestedSplitUnicode", NonNestedSplitUnicode, nullptr),
    EXTKIT_METHOD_ENTRY("_CreateSinglePart", _CreateSinglePart, nullptr),
    EXTKIT_METHOD_ENTRY("_NonNestedSplitImpl", _NonNestedSplitImpl, nullptr),
    EXTKIT_METHOD_ENTRY("NonNestedSplitBytes", NonNestedSplitBytes, nullptr),
    EXTKIT_METHOD_ENTRY("NonNestedSplit", NonNestedSplit, nullptr),
    EXTKIT_METHOD_ENTRY("_Utf8PartsEqual", _Utf8PartsEqual, nullptr),
    EXTKIT_METHOD_ENTRY("IsPyiFileloc", IsPyiFileloc, nullptr),
    EXTKIT_METHOD_ENTRY("IsSingleNameToken", IsSingleNameToken, nullptr),
    EXTKIT_METHOD_ENTRY("IsFloat", IsFloat, nullptr),
    EXTKIT_METHOD_ENTRY("IsDictLiteral", IsDictLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("IsNamedTypingSymbol", IsNamedTypingSymbol, nullptr),
    EXTKIT_METHOD_ENTRY("IsSingleNameWithSuffixes", IsSingleNameWithSuffixes, nullptr),
    EXTKIT_METHOD_ENTRY("IsPrivateName", IsPrivateName, nullptr),
    EXTKIT_METHOD_ENTRY("IsSemiPrivateName", IsSemiPrivateName, nullptr),
    EXTKIT_METHOD_ENTRY("ObjectForStringLiteral", ObjectForStringLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("ObjectForConstantLiteral", ObjectForConstantLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("AllDotsInSlice", AllDotsInSlice, nullptr),
    EXTKIT_METHOD_ENTRY("IsTupleLiteral", IsTupleLiteral, nullptr),
    EXTKIT_METHOD_ENTRY("IsIndexedArgName", IsIndexedArgName, nullptr),
    EXTKIT_METHOD_ENTRY("_DropParens", _DropParens, nullptr),
    {nullptr, nullptr, 0, nullptr}};


// CScope's methods other than the seven inline ones.

CScope* Self(PyObject* self) { return AsScope(self); }

#define SYMREC_SCOPE_NOARGS(pyname, call)         \
  EXTKIT_FASTCALL(PyScope_##pyname) {               \
    SYMREC_PARSE_NONE(#pyname);                   \
    return call;                                  \
  }
SYMREC_SCOPE_NOARGS(Parent, Scope_Parent(Self(self)))
SYMREC_SCOPE_NOARGS(Unspecialized, Obj(Scope_Unspecialized(Self(self))))
SYMREC_SCOPE_NOARGS(UnspecializedLeaf, Obj(Scope_UnspecializedLeaf(Self(self))))
SYMREC_SCOPE_NOARGS(IsInstance, TruthResult(Scope_IsInstance(Self(self))))
SYMREC_SCOPE_NOARGS(IsSpecialized, TruthResult(Scope_IsSpecialized(Self(self))))
SYMREC_SCOPE_NOARGS(IsLeafSpecialized, TruthResult(Scope_IsLeafSpecialized(Self(self))))
SYMREC_SCOPE_NOARGS(ClassForInstance, Obj(Scope_ClassForInstance(Self(self))))
SYMREC_SCOPE_NOARGS(InstanceForClass, Obj(Scope_InstanceForClass(Self(self))))
SYMREC_SCOPE_NOARGS(ModuleScope, Obj(Scope_ModuleScope(Self(self))))
SYMREC_SCOPE_NOARGS(AsExpr, Obj(Scope_AsExpr(Self(self))))
SYMREC_SCOPE_NOARGS(LeafSubscripts, Scope_LeafSubscripts(Self(self)))
SYMREC_SCOPE_NOARGS(LeafSubTermList, Scope_LeafSubTermList(Self(self)))
#undef SYMREC_SCOPE_NOARGS

EXTKIT_FASTCALL(PyScope_SpecializedScope) {
  SYMREC_PARSE("SpecializedScope", 1, "subscripts");
  if (!StrOrNone(a[0], "subscripts")) return nullptr;
  return Obj(Scope_SpecializedScope(Self(self), a[0]));
}

EXTKIT_FASTCALL(PyScope_ChildScope) {
  SYMREC_PARSE("ChildScope", 1, "child_scope_name", "child_normalized");
  ChildScopeArgs opt;
  opt.n = 1;
  if (!StrOrNone(a[0], "child_scope_name") || !Flag(a[1], 0, &opt.child_normalized)) {
    return nullptr;
  }
  return Obj(Scope_ChildScope(Self(self), a[0], &opt));
}

EXTKIT_FASTCALL(PyScope_ChildTypeAliasScope) {
  SYMREC_PARSE("ChildTypeAliasScope", 1, "type_alias_name");
  if (!StrOrNone(a[0], "type_alias_name")) return nullptr;
  return Obj(Scope_ChildTypeAliasScope(Self(self), a[0]));
}

EXTKIT_FASTCALL(PyScope_ChildDefLineScope) {
  SYMREC_PARSE("ChildDefLineScope", 1, "def_name");
  if (!StrOrNone(a[0], "def_name")) return nullptr;
  return Obj(Scope_ChildDefLineScope(Self(self), a[0]));
}

EXTKIT_FASTCALL(PyScope_NameMatches) {
  SYMREC_PARSE("NameMatches", 1, "to_match", "ignore_index", "ignore_subscripts");
  NameMatchesArgs opt;
  opt.n = 2;
  if (!Flag(a[1], 0, &opt.ignore_index) || !Flag(a[2], 0, &opt.ignore_subscripts)) return nullptr;
  return TruthResult(Scope_NameMatches(Self(self), a[0], &opt));
}

EXTKIT_FASTCALL(PyScope_LeafName) {
  SYMREC_PARSE("LeafName", 0, "include_index", "include_subscripts");
  LeafNameArgs opt;
  opt.n = 2;
  if (!Flag(a[0], 0, &opt.include_index) || !Flag(a[1], 0, &opt.include_subscripts)) return nullptr;
  return Scope_LeafName(Self(self), &opt);
}

PyMethodDef gScopeMethods[] = {
    EXTKIT_METHOD_ENTRY("Parent", PyScope_Parent, " Get the parent scope "),
    EXTKIT_METHOD_ENTRY("Unspecialized", PyScope_Unspecialized, nullptr),
    EXTKIT_METHOD_ENTRY("UnspecializedLeaf", PyScope_UnspecializedLeaf, nullptr),
    EXTKIT_METHOD_ENTRY("SpecializedScope", PyScope_SpecializedScope, nullptr),
    EXTKIT_METHOD_ENTRY("IsInstance", PyScope_IsInstance, nullptr),
    EXTKIT_METHOD_ENTRY("IsSpecialized", PyScope_IsSpecialized, nullptr),
    EXTKIT_METHOD_ENTRY("IsLeafSpecialized", PyScope_IsLeafSpecialized, nullptr),
    EXTKIT_METHOD_ENTRY("ClassForInstance", PyScope_ClassForInstance, nullptr),
    EXTKIT_METHOD_ENTRY("InstanceForClass", PyScope_InstanceForClass, nullptr),
    EXTKIT_METHOD_ENTRY("ModuleScope", PyScope_ModuleScope, nullptr),
    EXTKIT_METHOD_ENTRY("ChildScope", PyScope_ChildScope, nullptr),
    EXTKIT_METHOD_ENTRY("ChildTypeAliasScope", PyScope_ChildTypeAliasScope, nullptr),
    EXTKIT_METHOD_ENTRY("ChildDefLineScope", PyScope_ChildDefLineScope, nullptr),
    EXTKIT_METHOD_ENTRY("AsExpr", PyScope_AsExpr, nullptr),
    EXTKIT_METHOD_ENTRY("NameMatches", PyScope_NameMatches,
                        " Returns whether the scope name matches to_match.  to_match may be\n"
                        "  a str or a tuple of str, as for startswith "),
    EXTKIT_METHOD_ENTRY("LeafName", PyScope_LeafName,
                        " Returns the leaf name, the name after the final dot.  Does not\n"
                        "  include the index or subscript suffixes by default "),
    EXTKIT_METHOD_ENTRY("LeafSubscripts", PyScope_LeafSubscripts, nullptr),
    EXTKIT_METHOD_ENTRY("LeafSubTermList", PyScope_LeafSubTermList,
                        " Get leaf subscripts as list of CFullyScopedName instances "),
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef gScopeMembers[] = {
    {"loc", Py_T_OBJECT_EX, offsetof(CScope, loc), Py_READONLY, nullptr},
    {"name", Py_T_OBJECT_EX, offsetof(CScope, name), Py_READONLY, nullptr},
    {"_unspecialized_name", Py_T_OBJECT_EX, offsetof(CScope, _unspecialized_name), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// _CScopeCache's methods.

_CScopeCache* Cache(PyObject* self) { return AsCache(self); }

template <CScope* (*Method)(_CScopeCache*, PyObject*, PyObject*, const ScopeArgs*)>
PyObject* CacheLookup(const extkit::Params& params, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  ScopeArgs opt;
  opt.n = 1;
  opt.unspecialized_name = a[2] ? a[2] : Py_None;
  return Obj(Method(Cache(self), a[0], a[1], &opt));
}

EXTKIT_FASTCALL(PyCache_Get) {
  static const extkit::Params kParams{"Get", kScopeNames, 2};
  return CacheLookup<symrec::Cache_Get>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(PyCache_GetNormalized) {
  static const extkit::Params kParams{"GetNormalized", kScopeNames, 2};
  return CacheLookup<symrec::Cache_GetNormalized>(kParams, self, args, nargs, kwnames);
}

PyObject* NoneOr(int rc) { return rc < 0 ? nullptr : NewNone(); }

EXTKIT_FASTCALL(PyCache_Remove) {
  SYMREC_PARSE("_Remove", 2, "ref", "key");
  return NoneOr(symrec::Cache_Remove(Cache(self), a[0], a[1]));
}

EXTKIT_FASTCALL(PyCache_CB_RefDealloc) {
  SYMREC_PARSE("_CB_RefDealloc", 1, "ref");
  return NoneOr(symrec::Cache_CB_RefDealloc(Cache(self), a[0]));
}

PyMemberDef gCacheMembers[] = {
    {"_fScopeDict", Py_T_OBJECT_EX, offsetof(_CScopeCache, _fScopeDict), Py_READONLY, nullptr},
    {"_fWeakRefDict", Py_T_OBJECT_EX, offsetof(_CScopeCache, _fWeakRefDict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// scopenameops' methods.

Ops* OpsSelf(PyObject* self) { return reinterpret_cast<Ops*>(self); }

#define SYMREC_OPS_TEXT(pyname, arg, checked, call)                 \
  EXTKIT_FASTCALL(PyOps_##pyname) {                                  \
    SYMREC_PARSE(#pyname, 1, arg);                                 \
    if (checked && !StrOrNone(a[0], arg)) return nullptr;          \
    return call;                                                   \
  }
SYMREC_OPS_TEXT(IsTopLevelModule, "scope_name", false,
                TruthResult(Ops_IsTopLevelModule(OpsSelf(self), a[0])))
SYMREC_OPS_TEXT(HasIndicies, "scope_name", false, TruthResult(Ops_HasIndicies(OpsSelf(self), a[0])))
SYMREC_OPS_TEXT(LeafTypeAliasPseudoName, "leaf_alias_name", false,
                Ops_LeafTypeAliasPseudoName(OpsSelf(self), a[0]))
SYMREC_OPS_TEXT(IsTypeAliasPseudoName, "scope_name", true,
                TruthResult(Ops_IsTypeAliasPseudoName(OpsSelf(self), a[0])))
SYMREC_OPS_TEXT(ExtractLeafTypeAliasName, "scope_name", true,
                Ops_ExtractLeafTypeAliasName(OpsSelf(self), a[0]))
SYMREC_OPS_TEXT(DefLineName, "plain_name", true, Ops_DefLineName(OpsSelf(self), a[0]))
SYMREC_OPS_TEXT(ExtractPlainNameFromDefLineName, "def_line_name", true,
                Ops_ExtractPlainNameFromDefLineName(OpsSelf(self), a[0]))
SYMREC_OPS_TEXT(IsDefLinePseudoName, "scope_name", true,
                TruthResult(Ops_IsDefLinePseudoName(OpsSelf(self), a[0])))
SYMREC_OPS_TEXT(LeafDefLinePseudoName, "leaf_alias_name", false,
                LeafPseudoName(a[0], kDefLinePrefix))
SYMREC_OPS_TEXT(ExtractLeafDefLineName, "scope_name", false,
                ExtractLeafPseudoName(a[0], kDefLinePrefix))
SYMREC_OPS_TEXT(RemoveLeafSubscripts, "scope_name", false, RemoveLeafSubscripts(a[0]))
#undef SYMREC_OPS_TEXT

EXTKIT_FASTCALL(PyOps_FindLastPartStart) {
  SYMREC_PARSE("_FindLastPartStart", 1, "maybe_scope", "start", "end");
  FindLastPartStartArgs opt;
  opt.n = 2;
  if (!StrOrNone(a[0], "maybe_scope") || !extkit::ToSsize(a[1], 0, &opt.start) ||
      !extkit::ToSsize(a[2], kMaxEnd, &opt.end)) {
    return nullptr;
  }
  return SsizeResult(Ops_FindLastPartStart(OpsSelf(self), a[0], &opt), -2);
}

EXTKIT_FASTCALL(PyOps_IsPseudoName) {
  SYMREC_PARSE("IsPseudoName", 3, "maybe_scope", "start", "end");
  Py_ssize_t start, end;
  if (!StrOrNone(a[0], "maybe_scope") || !extkit::ToSsize(a[1], &start) ||
      !extkit::ToSsize(a[2], &end)) {
    return nullptr;
  }
  return TruthResult(Ops_IsPseudoName(OpsSelf(self), a[0], start, end));
}

EXTKIT_FASTCALL(PyOps_NamesMatch) {
  SYMREC_PARSE("NamesMatch", 2, "name1", "name2", "ignore_index", "ignore_subscripts");
  NamesMatchArgs opt;
  opt.n = 2;
  if (!Flag(a[2], 0, &opt.ignore_index)) return nullptr;
  opt.ignore_subscripts = a[3] ? a[3] : Py_False;
  return TruthResult(Ops_NamesMatch(OpsSelf(self), a[0], a[1], &opt));
}

PyMethodDef gOpsMethods[] = {
    EXTKIT_METHOD_ENTRY("IsTopLevelModule", PyOps_IsTopLevelModule, nullptr),
    EXTKIT_METHOD_ENTRY("HasIndicies", PyOps_HasIndicies, nullptr),
    EXTKIT_METHOD_ENTRY("_FindLastPartStart", PyOps_FindLastPartStart, nullptr),
    EXTKIT_METHOD_ENTRY("IsPseudoName", PyOps_IsPseudoName, nullptr),
    EXTKIT_METHOD_ENTRY("LeafTypeAliasPseudoName", PyOps_LeafTypeAliasPseudoName, nullptr),
    EXTKIT_METHOD_ENTRY("IsTypeAliasPseudoName", PyOps_IsTypeAliasPseudoName, nullptr),
    EXTKIT_METHOD_ENTRY("ExtractLeafTypeAliasName", PyOps_ExtractLeafTypeAliasName, nullptr),
    EXTKIT_METHOD_ENTRY("DefLineName", PyOps_DefLineName, nullptr),
    EXTKIT_METHOD_ENTRY("ExtractPlainNameFromDefLineName", PyOps_ExtractPlainNameFromDefLineName,
                        nullptr),
    EXTKIT_METHOD_ENTRY("IsDefLinePseudoName", PyOps_IsDefLinePseudoName, nullptr),
    EXTKIT_METHOD_ENTRY("NamesMatch", PyOps_NamesMatch, nullptr),
    EXTKIT_METHOD_ENTRY("LeafDefLinePseudoName", PyOps_LeafDefLinePseudoName, nullptr),
    EXTKIT_METHOD_ENTRY("ExtractLeafDefLineName", PyOps_ExtractLeafDefLineName, nullptr),
    EXTKIT_METHOD_ENTRY("RemoveLeafSubscripts", PyOps_RemoveLeafSubscripts, nullptr),
    {nullptr, nullptr, 0, nullptr}};


}  // namespace py

PyMethodDef gCacheMethods[] = {
    EXTKIT_METHOD_ENTRY("Get", py::PyCache_Get, nullptr),
    EXTKIT_METHOD_ENTRY("GetNormalized", py::PyCache_GetNormalized, nullptr),
    EXTKIT_METHOD_ENTRY("_Remove", py::PyCache_Remove, nullptr),
    EXTKIT_METHOD_ENTRY("_CB_RefDealloc", py::PyCache_CB_RefDealloc, nullptr),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Loading.

int InternName(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyUnicode_InternFromString(text));
  return slot ? 0 : -1;
}

int MakeStr(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyUnicode_FromString(text));
  return slot ? 0 : -1;
}

int MakeBytes(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyBytes_FromString(text));
  return slot ? 0 : -1;
}

int InternAll() {
  Names& n = gNames;
  const std::pair<PyObject**, const char*> names[] = {
      {&n.kScopeNameSep, "kScopeNameSep"},
      {&n.kClassInstanceSuffixAsStr, "kClassInstanceSuffixAsStr"},
      {&n.kPackageDirScope, "kPackageDirScope"},
      {&n.LeafScopeNameHasIndex, "LeafScopeNameHasIndex"},
      {&n.strip, "strip"},
      {&n.startswith, "startswith"},
      {&n.endswith, "endswith"},
      {&n.replace, "replace"},
      {&n.fUrl, "fUrl"},
      {&n.ast, "ast"},
      {&n.parse, "parse"},
      {&n.mode, "mode"},
      {&n.eval, "eval"},
      {&n.Expression, "Expression"},
      {&n.Constant, "Constant"},
      {&n.body, "body"},
      {&n.value, "value"},
      {&n.location, "location"},
      {&n.CResourceLocation, "CResourceLocation"},
      {&n.kAugAssignPrefix, "kAugAssignPrefix"},
      {&n.kAugAssignKind, "kAugAssignKind"},
      {&n.BuildConditionalInfo, "BuildConditionalInfo"},
      {&n._GeUtf8SpecializationReplaceLen, "_GeUtf8SpecializationReplaceLen"},
  };
  for (const auto& [slot, text] : names) {
    if (InternName(*slot, text) < 0) return -1;
  }
  Texts& t = gText;
  const std::pair<PyObject**, const char*> strs[] = {
      {&t.empty, ""}, {&t.star, "*"}, {&t.dir, "<dir>"}, {&t.dot, "."},  {&t.bar, "|"},
      {&t.colon, ":"}, {&t.lsqb, "["}, {&t.rsqb, "]"},    {&t.lpar, "("}, {&t.rpar, ")"},
      {&t.lt, "<"},    {&t.pyi, ".pyi"},
  };
  for (const auto& [slot, text] : strs) {
    if (MakeStr(*slot, text) < 0) return -1;
  }
  const std::pair<PyObject**, const char*> bytes[] = {
      {&t.b_empty, ""},  {&t.b_dot, "."},   {&t.b_bar, "|"},        {&t.b_lsqb, "["},
      {&t.b_rsqb, "]"},  {&t.b_rpar, ")"},  {&t.b_gt, ">"},         {&t.b_comma, ","},
      {&t.b_colon, ":"}, {&t.b_semi, ";"},  {&t.b_esc_colon, "\\x3a"}, {&t.b_esc_semi, "\\x3b"},
  };
  for (const auto& [slot, text] : bytes) {
    if (MakeBytes(*slot, text) < 0) return -1;
  }
  Seps& s = gSep;
  const std::pair<PyObject**, const char*> seps[] = {
      {&s.space, " "}, {&s.suffix, " :L"}, {&s.eq, "="}, {&s.lpar, "("}, {&s.rpar_sp, ") "},
  };
  for (const auto& [slot, text] : seps) {
    if (MakeBytes(*slot, text) < 0) return -1;
  }
  return 0;
}

// A builtin read once at load; NameError when it is missing.
int ReadBuiltin(PyObject*& slot, const char* name) {
  PyObject* v = PyDict_GetItemStringRef(PyEval_GetBuiltins(), name, &slot) < 0 ? nullptr : slot;
  if (v) return 0;
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return -1;
}

// ---------------------------------------------------------------------------
// Fully scoped names: expression text together with the scope it is read in.

struct ResolvedNames {
  PyObject* _Init;
  PyObject* ReplaceName;
  PyObject* add;
  PyObject* update;
  PyObject* from_dot;
  PyObject* from0_dot;
};
ResolvedNames gRes;

int InitResolvedNames() {
  const std::pair<PyObject**, const char*> names[] = {
      {&gRes._Init, "_Init"}, {&gRes.ReplaceName, "ReplaceName"},
      {&gRes.add, "add"},     {&gRes.update, "update"},
      {&gRes.from_dot, "from."}, {&gRes.from0_dot, "from|0|."},
  };
  for (const auto& [slot, text] : names) {
    if (!*slot && !(*slot = PyUnicode_InternFromString(text))) return -1;
  }
  return 0;
}

CFullyScopedName* AsFsn(PyObject* o) { return reinterpret_cast<CFullyScopedName*>(o); }

// A fully scoped name of `type` with every object field None; valid only after _Init.
CFullyScopedName* NewFsnObject(PyTypeObject* type) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CFullyScopedName* self = AsFsn(o);
  self->vtab = &kFullyScopedNameVtab;
  self->loc = NewNone();
  self->scope_name = NewNone();
  self->name = NewNone();
  self->scope = NewNone();
  self->_cached_hash_value = -1;
  self->type_hint = 0;
  return self;
}

int FsnInitImpl(CFullyScopedName* self, PyObject* scope, PyObject* name, int type_hint) {
  extkit::SetField(self->scope, scope);
  if (scope == Py_None) {
    RaiseNoneAttribute("loc");
    return -1;
  }
  extkit::SetField(self->loc, AsScope(scope)->loc);
  extkit::SetField(self->scope_name, AsScope(scope)->name);
  extkit::SetField(self->name, name);
  self->type_hint = type_hint ? 1 : 0;
  self->_cached_hash_value = -1;
  return 0;
}

namespace py {
EXTKIT_FASTCALL(PyFsn_Init);
EXTKIT_FASTCALL(PyFsn_ReplaceName);
}  // namespace py

PyCFunction AsPyCFunction(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

int Fsn_Init(CFullyScopedName* self, PyObject* scope, PyObject* name, int type_hint) {
  Ref override(extkit::FindOverride(Obj(self), gRes._Init, AsPyCFunction(py::PyFsn_Init)));
  if (override) {
    PyObject* argv[] = {scope, name, type_hint ? Py_True : Py_False};
    Ref r(PyObject_Vectorcall(override.get(), argv, 3, nullptr));
    return r ? 0 : -1;
  }
  if (PyErr_Occurred()) return -1;
  return FsnInitImpl(self, scope, name, type_hint);
}

CFullyScopedName* FullyScopedNameWithScope(CScope* scope, PyObject* name,
                                           const FullyScopedNameWithScopeArgs* opt) {
  const int type_hint = OptGiven(opt, 0) ? opt->type_hint : 0;
  Ref self(Obj(NewFsnObject(&gFullyScopedNameType)));
  if (!self) return nullptr;
  Ref text(AsStr(name));
  if (!text) return nullptr;
  PyObject* s = scope ? Obj(scope) : Py_None;
  if (AsFsn(self.get())->vtab->_Init(AsFsn(self.get()), s, text.get(), type_hint) < 0) {
    return nullptr;
  }
  return AsFsn(self.release());
}

CFullyScopedName* FullyScopedName(PyObject* loc, PyObject* scope_name, PyObject* name,
                                  const FullyScopedNameArgs* opt) {
  Ref sn(AsStr(scope_name));
  if (!sn) return nullptr;
  Ref scope(Obj(Scope(loc, sn.get(), nullptr)));
  if (!scope) return nullptr;
  Ref text(AsStr(name));
  if (!text) return nullptr;
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = OptGiven(opt, 0) ? opt->type_hint : 0;
  return FullyScopedNameWithScope(AsScope(scope.get()), text.get(), &args);
}

CFullyScopedName* FullyScopedForScopeName(PyObject* loc, PyObject* scope_name) {
  const int top = PyUnicode_Check(scope_name) ? PyUnicode_GET_LENGTH(scope_name) == 0 : 0;
  if (top) {
    PyObject* argv[] = {loc, gText.empty, gText.empty};
    return AsFsn(PyObject_Vectorcall(Obj(&gFullyScopedNameType), argv, 3, nullptr));
  }
  Ref parts(ParentAndLeafScopeNames(scope_name));
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "expected a pair of scope names");
    return nullptr;
  }
  return FullyScopedName(loc, PyTuple_GET_ITEM(parts.get(), 0), PyTuple_GET_ITEM(parts.get(), 1),
                         nullptr);
}

CFullyScopedName* FsnReplaceNameImpl(CFullyScopedName* self, PyObject* name) {
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = self->type_hint;
  return FullyScopedNameWithScope(self->scope == Py_None ? nullptr : AsScope(self->scope), name,
                                  &args);
}

CFullyScopedName* Fsn_ReplaceName(CFullyScopedName* self, PyObject* name) {
  Ref override(
      extkit::FindOverride(Obj(self), gRes.ReplaceName, AsPyCFunction(py::PyFsn_ReplaceName)));
  if (override) {
    Ref r(PyObject_CallOneArg(override.get(), name));
    if (!r) return nullptr;
    if (r.get() != Py_None && !PyObject_TypeCheck(r.get(), &gFullyScopedNameType)) {
      extkit::RaiseExpected("CFullyScopedName", r.get());
      return nullptr;
    }
    return AsFsn(r.release());
  }
  if (PyErr_Occurred()) return nullptr;
  return FsnReplaceNameImpl(self, name);
}

CFullyScopedName* Fsn_ReplaceTypeHint(CFullyScopedName* self, int type_hint) {
  FullyScopedNameWithScopeArgs args;
  args.n = 1;
  args.type_hint = type_hint;
  return FullyScopedNameWithScope(self->scope == Py_None ? nullptr : AsScope(self->scope),
                                  self->name, &args);
}

PyObject* Fsn_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"loc", "scope_name", "name", nullptr};
  static const extkit::Params kParams{"__cinit__", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return nullptr;
  Ref scope(Obj(Scope(a[0], a[1], nullptr)));
  if (!scope) return nullptr;
  Ref text(AsStr(a[2]));
  if (!text) return nullptr;
  Ref self(Obj(NewFsnObject(type)));
  if (!self) return nullptr;
  if (AsFsn(self.get())->vtab->_Init(AsFsn(self.get()), scope.get(), text.get(), 0) < 0) {
    return nullptr;
  }
  return self.release();
}

Py_hash_t Fsn_hash(PyObject* o) {
  CFullyScopedName* self = AsFsn(o);
  if (self->_cached_hash_value != -1) return self->_cached_hash_value;
  Ref key(PyTuple_Pack(4, self->loc, self->scope_name, self->name,
                       self->type_hint ? Py_True : Py_False));
  if (!key) return -1;
  const Py_hash_t h = PyObject_Hash(key.get());
  if (h == -1) return -1;
  self->_cached_hash_value = h;
  return h;
}

// Equality of two fields as the runtime's ==: 1, 0 or -1.
int FieldsEqual(PyObject* x, PyObject* y) {
  if (x == y) return 1;
  return PyObject_RichCompareBool(x, y, Py_EQ);
}

PyObject* Fsn_richcompare(PyObject* a, PyObject* b, int op) {
  const bool both = PyObject_TypeCheck(a, &gFullyScopedNameType) &&
                    PyObject_TypeCheck(b, &gFullyScopedNameType);
  switch (op) {
    case Py_EQ:
    case Py_NE: {
      int eq = 0;
      if (both) {
        CFullyScopedName* x = AsFsn(a);
        CFullyScopedName* y = AsFsn(b);
        eq = FieldsEqual(x->loc, y->loc);
        if (eq > 0) eq = FieldsEqual(x->scope_name, y->scope_name);
        if (eq > 0) eq = FieldsEqual(x->name, y->name);
        if (eq > 0) eq = x->type_hint == y->type_hint;
        if (eq < 0) return nullptr;
      }
      return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    case Py_LT: {
      if (!both) Py_RETURN_FALSE;
      CFullyScopedName* x = AsFsn(a);
      CFullyScopedName* y = AsFsn(b);
      PyObject* pairs[][2] = {{x->loc, y->loc}, {x->scope_name, y->scope_name}, {x->name, y->name}};
      for (auto& pair : pairs) {
        const int lt = PyObject_RichCompareBool(pair[0], pair[1], Py_LT);
        if (lt < 0) return nullptr;
        if (!lt) Py_RETURN_FALSE;
      }
      return PyBool_FromLong(!x->type_hint && y->type_hint);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

PyObject* Fsn_repr(PyObject* o) {
  CFullyScopedName* self = AsFsn(o);
  return PyUnicode_FromFormat("CFullyScopedName(%R, %R, type_hint=%s)", self->scope, self->name,
                              self->type_hint ? "True" : "False");
}

PyObject* Fsn_type_hint(PyObject* o, void*) { return PyBool_FromLong(AsFsn(o)->type_hint); }

PyMemberDef gFsnMembers[] = {
    {"loc", Py_T_OBJECT_EX, offsetof(CFullyScopedName, loc), Py_READONLY, nullptr},
    {"scope_name", Py_T_OBJECT_EX, offsetof(CFullyScopedName, scope_name), Py_READONLY, nullptr},
    {"name", Py_T_OBJECT_EX, offsetof(CFullyScopedName, name), Py_READONLY, nullptr},
    {"scope", Py_T_OBJECT_EX, offsetof(CFullyScopedName, scope), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef gFsnGetSet[] = {
    {"type_hint", Fsn_type_hint, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Resolved records: one info-bytes entry with the scope it holds in.

CSingleResolvedInfo* AsSri(PyObject* o) { return reinterpret_cast<CSingleResolvedInfo*>(o); }

// A record with every object field None; valid only after _Init.
CSingleResolvedInfo* NewSriObject() {
  PyObject* o = gSingleResolvedType.tp_alloc(&gSingleResolvedType, 0);
  if (!o) return nullptr;
  CSingleResolvedInfo* self = AsSri(o);
  self->vtab = &kSingleResolvedVtab;
  self->kind = 0;
  self->ibytes = NewNone();
  self->scope = NewNone();
  self->loc = NewNone();
  self->scope_name = NewNone();
  self->conditional = NewNone();
  self->logical_i = 0;
  return self;
}

int Sri_Init(CSingleResolvedInfo* self, PyObject* ibytes, PyObject* scope, PyObject* conditional,
             const SingleResolvedInitArgs* opt) {
  const Py_ssize_t logical_i = OptGiven(opt, 0) ? opt->logical_i : kNoLogicalIndex;
  if (gDebugChecks) {
    if (!extkit::DebugCheck(PyBytes_Check(ibytes))) return -1;
    if (scope == Py_None) {
      RaiseNoneAttribute("name");
      return -1;
    }
    PyObject* sn = AsScope(scope)->name;
    if (sn != Py_None && !PyUnicode_Check(sn) && !PyBytes_Check(sn)) {
      RaiseAssertionWithRepr("Invalid scope: scope=", scope);
      return -1;
    }
    if (!extkit::DebugCheck(AsScope(scope)->loc != Py_None)) return -1;
    const Py_ssize_t suffix = FindLogicalIndexSuffixStart(var::packedops, ibytes);
    if (suffix == -2 || !extkit::DebugCheck(suffix == -1)) return -1;
  }
  if (!PyBytes_Check(ibytes)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(ibytes)->tp_name);
    return -1;
  }
  self->kind = GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  extkit::SetField(self->ibytes, ibytes);
  extkit::SetField(self->scope, scope);
  if (scope == Py_None) {
    RaiseNoneAttribute("loc");
    return -1;
  }
  extkit::SetField(self->loc, AsScope(scope)->loc);
  extkit::SetField(self->scope_name, AsScope(scope)->name);
  if (conditional != Py_None && !PyBytes_CheckExact(conditional)) {
    extkit::RaiseExpected("bytes", conditional);
    return -1;
  }
  extkit::SetField(self->conditional, conditional);
  self->logical_i = logical_i;
  return 0;
}

CSingleResolvedInfo* SingleResolvedInfoWithScope(PyObject* ibytes, PyObject* scope,
                                                 const SingleResolvedInfoWithScopeArgs* opt) {
  PyObject* conditional = OptGiven(opt, 0) ? opt->conditional : Py_None;
  SingleResolvedInitArgs init;
  init.n = 1;
  init.logical_i = OptGiven(opt, 1) ? opt->logical_i : kNoLogicalIndex;
  Ref self(Obj(NewSriObject()));
  if (!self) return nullptr;
  if (scope != Py_None && !PyObject_TypeCheck(scope, &gScopeType)) {
    extkit::RaiseCannotConvert(scope, gScopeType.tp_name);
    return nullptr;
  }
  if (AsSri(self.get())->vtab->_Init(AsSri(self.get()), ibytes, scope, conditional, &init) < 0) {
    return nullptr;
  }
  return AsSri(self.release());
}

CSingleResolvedInfo* SingleResolvedInfo(PyObject* ibytes, PyObject* loc, PyObject* scope_name,
                                        PyObject* conditional, const SingleResolvedInfoArgs* opt) {
  Ref scope(Obj(Scope(loc, scope_name, nullptr)));
  if (!scope) return nullptr;
  SingleResolvedInfoWithScopeArgs args;
  args.n = 2;
  args.conditional = conditional;
  args.logical_i = OptGiven(opt, 0) ? opt->logical_i : kNoLogicalIndex;
  return SingleResolvedInfoWithScope(ibytes, scope.get(), &args);
}

PyObject* CreateSingleResolvedForModule(PyObject* loc) {
  return Obj(SingleResolvedInfo(var::kModulePrefix, loc, var::kModuleScopeName, Py_None, nullptr));
}

PyObject* CreateSingleResolvedForInstance(PyObject* arg0,
                                          const CreateSingleResolvedForInstanceArgs* opt) {
  Ref scope;
  if (PyObject_TypeCheck(arg0, &gScopeType)) {
    scope = Ref(Py_NewRef(arg0));
  } else {
    scope = Ref(Obj(Scope(arg0, OptGiven(opt, 0) ? opt->arg1 : Py_None, nullptr)));
    if (!scope) return nullptr;
  }
  if (gDebugChecks) {
    const int top = CScope_IsTopLevelModule(AsScope(scope.get()));
    if (top < 0) return nullptr;
    const int inst = AsScope(scope.get())->vtab->IsInstance(AsScope(scope.get()));
    if (inst < 0) return nullptr;
    if (!extkit::DebugCheck(!top && !inst)) return nullptr;
  }
  return Obj(SingleResolvedInfoWithScope(var::kInstancePrefix, scope.get(), nullptr));
}

PyObject* CreateSingleResolvedForClass(PyObject* arg0,
                                       const CreateSingleResolvedForClassArgs* opt) {
  PyObject* loc;
  PyObject* cls_name;
  if (PyObject_TypeCheck(arg0, &gScopeType)) {
    loc = AsScope(arg0)->loc;
    cls_name = AsScope(arg0)->name;
  } else {
    loc = arg0;
    cls_name = OptGiven(opt, 0) ? opt->arg1 : Py_None;
  }
  Ref parent(ParentScopeName(cls_name));
  if (!parent) return nullptr;
  Ref utf8(AsUtf8(cls_name));
  if (!utf8) return nullptr;
  Ref ibytes(PyNumber_Add(var::kClassPrefix, utf8.get()));
  if (!ibytes) return nullptr;
  return Obj(SingleResolvedInfo(ibytes.get(), loc, parent.get(), Py_None, nullptr));
}

PyObject* SriAsTuple(CSingleResolvedInfo* self) {
  return PyTuple_Pack(3, self->ibytes, self->scope, self->conditional);
}

CSingleResolvedInfo* Sri_Replace(CSingleResolvedInfo* self, PyObject* ibytes,
                                 const SingleResolvedReplaceArgs* opt) {
  PyObject* scope = OptGiven(opt, 0) ? opt->scope : Py_None;
  SingleResolvedInfoWithScopeArgs args;
  args.n = 1;
  args.conditional = self->conditional;
  return SingleResolvedInfoWithScope(ibytes == Py_None ? self->ibytes : ibytes,
                                     scope == Py_None ? self->scope : scope, &args);
}

CSingleResolvedInfo* Sri_ReplaceInfoBytes(CSingleResolvedInfo* self, PyObject* ibytes) {
  return self->vtab->Replace(self, ibytes, nullptr);
}

CSingleResolvedInfo* Sri_ReplaceScope(CSingleResolvedInfo* self, PyObject* scope) {
  const int same = FieldsEqual(scope, self->scope);
  if (same < 0) return nullptr;
  if (same) return AsSri(Py_NewRef(Obj(self)));
  SingleResolvedInfoWithScopeArgs args;
  args.n = 1;
  args.conditional = self->conditional;
  return SingleResolvedInfoWithScope(self->ibytes, scope, &args);
}

PyObject* Sri_Prefix(CSingleResolvedInfo* self) {
  if (!PyBytes_Check(self->ibytes)) {
    RaiseNotSubscriptable(self->ibytes);
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(self->ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  if (n > 0 && p[0] == ':') return PyBytes_FromStringAndSize(p, n < 2 ? n : 2);
  return Py_NewRef(var::kPlainEquivSpec);
}

int Sri_HasPrefix(CSingleResolvedInfo* self, PyObject* prefixes) {
  if (self->ibytes == Py_None) {
    RaiseNoneAttribute("startswith");
    return -2;
  }
  Ref r(PyObject_CallMethodOneArg(self->ibytes, gNames.startswith, prefixes));
  if (!r) return -2;
  const int t = PyObject_IsTrue(r.get());
  return t < 0 ? -2 : t;
}

// The entry's bytes, or TypeError for a record that was never initialised.
bool SriBytes(CSingleResolvedInfo* self, const char** p, Py_ssize_t* n) {
  if (!PyBytes_Check(self->ibytes)) {
    RaiseNotSubscriptable(self->ibytes);
    return false;
  }
  *p = PyBytes_AS_STRING(self->ibytes);
  *n = PyBytes_GET_SIZE(self->ibytes);
  return true;
}

// Whether the entry opens with ':' and one of the second bytes in `seconds`.
int SriPrefixIn(CSingleResolvedInfo* self, const char* seconds) {
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return -2;
  if (n < 2 || p[0] != ':') return 0;
  return p[1] != 0 && strchr(seconds, p[1]) != nullptr;
}

int Sri_IsDef(CSingleResolvedInfo* self) { return SriPrefixIn(self, "dmU"); }
int Sri_IsModule(CSingleResolvedInfo* self) { return SriPrefixIn(self, "M"); }
int Sri_IsTypeHint(CSingleResolvedInfo* self) { return SriPrefixIn(self, "yY"); }

int Sri_IsPlainEquiv(CSingleResolvedInfo* self) {
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return -2;
  if (n == 0 || p[0] != ':') return 1;
  return n >= 2 && p[1] == '!';
}

// Kind predicates, class names and the derivations they rest on.

int Sri_IsMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "mU"); }
int Sri_IsBoundMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "m"); }
int Sri_IsUnboundMethod(CSingleResolvedInfo* self) { return SriPrefixIn(self, "U"); }
int Sri_IsFunction(CSingleResolvedInfo* self) { return SriPrefixIn(self, "d"); }
int Sri_IsDecorator(CSingleResolvedInfo* self) { return SriPrefixIn(self, "@"); }
int Sri_IsImportInfo(CSingleResolvedInfo* self) { return SriPrefixIn(self, "pf"); }
int Sri_IsDefLineScope(CSingleResolvedInfo* self) { return self->kind == var::kDefLineScopeKind; }
int Sri_IsLiteral(CSingleResolvedInfo* self) { return self->kind == var::kTypedLiteralKind; }

int Sri_IsClass(CSingleResolvedInfo* self, const IsClassArgs* opt) {
  if (self->kind != var::kClassKind) return 0;
  PyObject* cls_name = OptGiven(opt, 0) ? opt->cls_name : Py_None;
  if (cls_name == Py_None) return 1;
  ClassNameMatchesArgs args;
  args.n = 1;
  args.need_exact_subscripts = OptGiven(opt, 1) ? opt->need_exact_subscripts : 0;
  return self->vtab->ClassNameMatches(self, cls_name, &args);
}

int Sri_IsInstance(CSingleResolvedInfo* self, const IsInstanceArgs* opt) {
  const int include_literals = OptGiven(opt, 0) ? opt->include_literals : 1;
  PyObject* cls_name = OptGiven(opt, 1) ? opt->cls_name : Py_None;
  int is = self->kind == var::kInstanceKind ||
           (include_literals && self->kind == var::kTypedLiteralKind);
  if (!is && self->kind == var::kPlainEquivKind) {
    const Py_ssize_t end = FindNonSuffixEnd(var::packedops, self->ibytes);
    if (end == -2) return -2;
    is = end > 0 && PyBytes_AS_STRING(self->ibytes)[end - 1] == ':';
  }
  if (!is || cls_name == Py_None) return is;
  return self->vtab->ClassNameMatches(self, cls_name, nullptr);
}

int Sri_IsInstanceWithName(CSingleResolvedInfo* self, PyObject* cls_name) {
  IsInstanceArgs args;
  args.n = 2;
  args.include_literals = 1;
  args.cls_name = cls_name;
  return self->vtab->IsInstance(self, &args);
}

PyObject* Sri_GetDefinedScopeName(CSingleResolvedInfo* self) {
  if (!strchr("dmUcDM", self->kind) || self->kind == 0) return NewNone();
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return nullptr;
  Py_ssize_t end = NonNestedFindBytes(self->ibytes, gSep.lpar, nullptr);
  if (end == -2) return nullptr;
  if (end == -1) end = n;
  const Py_ssize_t start = var::kPrefixLen < end ? var::kPrefixLen : end;
  Ref part(PyBytes_FromStringAndSize(p + start, end - start));
  return part ? AsStr(part.get()) : nullptr;
}

PyObject* Sri_GetDefinedScope(CSingleResolvedInfo* self) {
  Ref name(self->vtab->GetDefinedScopeName(self));
  if (!name || name.get() == Py_None) return name.release();
  return Obj(Scope(self->loc, name.get(), nullptr));
}

// The first field of a typed literal: the instance name of the literal's class.
PyObject* TypedLiteralInstanceName(CSingleResolvedInfo* self) {
  Ref parts(UnpackTypedLiteral(var::packedops, self->ibytes, nullptr));
  if (!parts) return nullptr;
  Ref first(PySequence_GetItem(parts.get(), 0));
  return first ? AsStr(first.get()) : nullptr;
}

PyObject* Sri_GetClassNameOfInstance(CSingleResolvedInfo* self) {
  const int is = self->vtab->IsInstance(self, nullptr);
  if (is <= 0) return is < 0 ? nullptr : NewNone();
  if (self->kind == var::kTypedLiteralKind) {
    Ref inst(TypedLiteralInstanceName(self));
    return inst ? GetClassForInstanceName(inst.get()) : nullptr;
  }
  if (self->kind == var::kInstanceKind) return Py_NewRef(self->scope_name);
  return GetClassForInstanceName(self->ibytes);
}

PyObject* Sri_GetInstanceName(CSingleResolvedInfo* self) {
  const int is = self->vtab->IsInstance(self, nullptr);
  if (is <= 0) return is < 0 ? nullptr : NewNone();
  if (self->kind == var::kTypedLiteralKind) return TypedLiteralInstanceName(self);
  if (self->kind == var::kPlainEquivKind) return AsStr(self->ibytes);
  return GetInstanceNameForClass(self->scope_name);
}

PyObject* Sri_GetImportName(CSingleResolvedInfo* self) {
  return UnpackFullImportName(var::packedops, self->ibytes);
}

// The class name Q that class-name matching compares: new reference, None for none.
PyObject* SriClassName(CSingleResolvedInfo* self) {
  if (self->kind == var::kClassKind) return self->vtab->GetDefinedScopeName(self);
  return self->vtab->GetClassNameOfInstance(self);
}

int Sri_SingleClassNameMatches(CSingleResolvedInfo* self, PyObject* cls_name,
                               const ClassNameMatchesArgs* opt) {
  const int exact = OptGiven(opt, 0) ? opt->need_exact_subscripts : 0;
  Ref q(SriClassName(self));
  if (!q) return -2;
  if (q.get() == Py_None) return 0;
  if (!PyUnicode_Check(cls_name)) {
    PyErr_Format(PyExc_TypeError, "startswith first arg must be str or a tuple of str, not %.200s",
                 Py_TYPE(cls_name)->tp_name);
    return -2;
  }
  const int eq = PyUnicode_Compare(q.get(), cls_name);
  if (eq == -1 && PyErr_Occurred()) return -2;
  if (eq == 0) return 1;
  const Py_ssize_t tn = PyUnicode_GET_LENGTH(cls_name);
  const Py_ssize_t qn = PyUnicode_GET_LENGTH(q.get());
  if (qn <= tn) return 0;
  const Py_ssize_t starts = PyUnicode_Tailmatch(q.get(), cls_name, 0, tn, -1);
  if (starts < 0) return -2;
  if (!starts) return 0;
  const Py_UCS4 next = PyUnicode_READ_CHAR(q.get(), tn);
  if (next != '[' && next != '|') return 0;
  if (!exact) return 1;
  Ref parts(SplitScopeNameFromSuffixes(cls_name));
  if (!parts) return -2;
  Ref subs(PySequence_GetItem(parts.get(), 2));
  if (!subs) return -2;
  if (subs.get() == Py_None) {
    return qn == 0 || PyUnicode_READ_CHAR(q.get(), qn - 1) != ']';
  }
  const Py_ssize_t ends = PyUnicode_Tailmatch(q.get(), subs.get(), 0, qn, 1);
  return ends < 0 ? -2 : static_cast<int>(ends);
}

void RaiseBadClassNameArg(PyObject* cls_name) {
  Ref text(PyUnicode_FromFormat("The cls_name arg must be a str or tuple[str]: cls_name=%R",
                                cls_name));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

int Sri_ClassNameMatches(CSingleResolvedInfo* self, PyObject* cls_name,
                         const ClassNameMatchesArgs* opt) {
  if (PyUnicode_Check(cls_name)) {
    if (!PyUnicode_CheckExact(cls_name)) {
      extkit::RaiseExpected("str", cls_name);
      return -2;
    }
    return self->vtab->_SingleClassNameMatches(self, cls_name, opt);
  }
  if (!PyTuple_Check(cls_name)) {
    RaiseBadClassNameArg(cls_name);
    return -2;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls_name); ++i) {
    PyObject* member = PyTuple_GET_ITEM(cls_name, i);
    if (!PyUnicode_Check(member)) {
      RaiseBadClassNameArg(cls_name);
      return -2;
    }
    if (!PyUnicode_CheckExact(member)) {
      extkit::RaiseExpected("str", member);
      return -2;
    }
    const int r = self->vtab->_SingleClassNameMatches(self, member, opt);
    if (r != 0) return r;
  }
  return 0;
}

PyObject* Sri_GetTypeHintBytes(CSingleResolvedInfo* self) {
  const int hint = self->vtab->IsTypeHint(self);
  if (hint <= 0) return hint < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  return PyBytes_FromStringAndSize(p + var::kPrefixLen,
                                   PyBytes_GET_SIZE(self->ibytes) - var::kPrefixLen);
}

PyObject* Sri_GetInstanceHintFromClassHint(CSingleResolvedInfo* self) {
  const int hint = self->vtab->IsTypeHint(self);
  if (hint <= 0) return hint < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  Py_ssize_t pos = var::kPrefixLen;
  const char* dot = PyBytes_AS_STRING(var::kTypingModuleSymbolDot);
  const Py_ssize_t dot_n = PyBytes_GET_SIZE(var::kTypingModuleSymbolDot);
  if (n - pos >= dot_n && memcmp(p + pos, dot, dot_n) == 0) pos += dot_n;
  static constexpr char kType[] = "Type[";
  constexpr Py_ssize_t kTypeLen = sizeof(kType) - 1;
  if (n - pos < kTypeLen || memcmp(p + pos, kType, kTypeLen) != 0) return NewNone();
  pos += kTypeLen;
  NonNestedFindBytesArgs args;
  args.n = 1;
  args.start = pos;
  const Py_ssize_t close = NonNestedFindBytes(self->ibytes, gText.b_rsqb, &args);
  if (close == -2) return nullptr;
  if (close == -1) return NewNone();
  return PyBytes_FromStringAndSize(p + pos, close - pos);
}

int Sri_IsClassHint(CSingleResolvedInfo* self) {
  Ref inner(self->vtab->GetInstanceHintFromClassHint(self));
  if (!inner) return -2;
  return inner.get() != Py_None;
}

// The defined name with the parts that matching ignores removed.
PyObject* NameForMatching(PyObject* name, int ignore_subscripts, int ignore_indicies) {
  Ref n(Py_NewRef(name));
  if (ignore_subscripts) n = Ref(RemoveAllScopeNameSubscripts(n.get()));
  if (n && ignore_indicies) n = Ref(RemoveAllScopeIndicies(n.get(), nullptr));
  return n.release();
}

int Sri_DefinedNameMatches(CSingleResolvedInfo* self, PyObject* name,
                           const DefinedNameMatchesArgs* opt) {
  if (PyTuple_Check(name)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(name); ++i) {
      const int r = self->vtab->DefinedNameMatches(self, PyTuple_GET_ITEM(name, i), opt);
      if (r != 0) return r;
    }
    return 0;
  }
  const int subs = OptGiven(opt, 0) ? opt->ignore_subscripts : 0;
  const int idx = OptGiven(opt, 1) ? opt->ignore_indicies : 0;
  Ref defined(self->vtab->GetDefinedScopeName(self));
  if (!defined) return -2;
  if (defined.get() == Py_None) return name == Py_None;
  Ref a(NameForMatching(defined.get(), subs, idx));
  Ref b(a ? NameForMatching(name, subs, idx) : nullptr);
  if (!b) return -2;
  const int eq = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
  return eq < 0 ? -2 : eq;
}

Py_hash_t Sri_hash(PyObject* o) {
  Ref key(SriAsTuple(AsSri(o)));
  return key ? PyObject_Hash(key.get()) : -1;
}

PyObject* Sri_richcompare(PyObject* a, PyObject* b, int op) {
  const bool both = Py_IS_TYPE(a, &gSingleResolvedType) && Py_IS_TYPE(b, &gSingleResolvedType);
  switch (op) {
    case Py_EQ:
    case Py_NE:
    case Py_LT: {
      if (!both) return PyBool_FromLong(op == Py_NE);
      Ref x(SriAsTuple(AsSri(a)));
      Ref y(x ? SriAsTuple(AsSri(b)) : nullptr);
      if (!y) return nullptr;
      return PyObject_RichCompare(x.get(), y.get(), op);
    }
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
}

PyObject* Sri_repr(PyObject* o) {
  CSingleResolvedInfo* self = AsSri(o);
  Ref cls(PyType_GetName(Py_TYPE(o)));
  if (!cls) return nullptr;
  return PyUnicode_FromFormat("%U(%R, %R, %R, %R)", cls.get(), self->ibytes, self->loc,
                              self->scope_name, self->conditional);
}

PyObject* Sri_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"ibytes", "loc", "scope_name", "conditional", nullptr};
  static const extkit::Params kParams{"__cinit__", kNames, 4};
  PyObject* a[4];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a) ||
      !extkit::CheckExactArg(a[0], &PyBytes_Type, "ibytes", true)) {
    return nullptr;
  }
  if (gDebugChecks) {
    PyErr_SetNone(PyExc_AssertionError);
    return nullptr;
  }
  Ref scope(Obj(Scope(a[1], a[2], nullptr)));
  if (!scope) return nullptr;
  Ref self(Obj(NewSriObject()));
  if (!self) return nullptr;
  if (AsSri(self.get())->vtab->_Init(AsSri(self.get()), a[0], scope.get(), a[3], nullptr) < 0) {
    return nullptr;
  }
  return self.release();
}

PyMemberDef gSriMembers[] = {
    {"kind", Py_T_BYTE, offsetof(CSingleResolvedInfo, kind), Py_READONLY, nullptr},
    {"ibytes", Py_T_OBJECT_EX, offsetof(CSingleResolvedInfo, ibytes), Py_READONLY, nullptr},
    {"scope", Py_T_OBJECT_EX, offsetof(CSingleResolvedInfo, scope), Py_READONLY, nullptr},
    {"loc", Py_T_OBJECT_EX, offsetof(CSingleResolvedInfo, loc), Py_READONLY, nullptr},
    {"scope_name", Py_T_OBJECT_EX, offsetof(CSingleResolvedInfo, scope_name), Py_READONLY,
     nullptr},
    {"conditional", Py_T_OBJECT_EX, offsetof(CSingleResolvedInfo, conditional), Py_READONLY,
     nullptr},
    {"logical_i", Py_T_LONGLONG, offsetof(CSingleResolvedInfo, logical_i), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Location URLs in the compact form that explicit location prefixes carry.

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsUnescapedUrlByte(unsigned char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

PyObject* EncodeUrl(PyObject* u) {
  Ref url(AsUtf8(u));
  if (!url) return nullptr;
  if (!PyBytes_Check(url.get())) {
    if (url.get() == Py_None) {
      RaiseNoneAttribute("startswith");
    } else {
      extkit::RaiseExpected("bytes", url.get());
    }
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(url.get());
  Py_ssize_t n = PyBytes_GET_SIZE(url.get());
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
    if (text.get() == Py_None) {
      RaiseNoneAttribute("replace");
    } else {
      extkit::RaiseExpected("bytes", text.get());
    }
    return nullptr;
  }
  std::string s(PyBytes_AS_STRING(text.get()), PyBytes_GET_SIZE(text.get()));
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
    const size_t digits = end - (pct + 1) < 2 ? end - (pct + 1) : 2;
    // The escape is read as int(text, 16) reads it.
    const std::string hex(s, pct + 1, digits);
    Ref value(PyLong_FromString(hex.c_str(), nullptr, 16));
    if (!value) return nullptr;
    const long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      return nullptr;
    }
    out.push_back(static_cast<char>(v));
    out.append(s, pct + 1 + digits, end - (pct + 1 + digits));
    pct = next;
  }
  if (out.find(':') == std::string::npos) out.insert(0, "file:");
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------------------
// Trailers, arguments and subscripts of expression text.

// A spare tokenizer for SplitTrailers, or null; taken while a split runs.
PyObject* gTrailerTokenizer = nullptr;

int IsSingleNameAt(const char* p, Py_ssize_t start, Py_ssize_t end) {
  if (start < 0 || start >= end) return 0;
  const Py_UCS4 c = textkit::Ucs4CharAtUtf8Pos(p, start, end);
  if (c == textkit::kUcs4Error) return -1;
  if (c != '_' && !Py_UNICODE_ISALPHA(c)) {
    Ref one(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!one) return -1;
    const int ident = PyUnicode_IsIdentifier(one.get());
    if (ident <= 0) return ident;
  }
  const Py_ssize_t tok_end = gImp.GetTokenEndUtf8PtrAndLen(p, end, start, 0);
  if (tok_end < 0 && PyErr_Occurred()) return -1;
  return tok_end == end;
}

int AppendTo(PyObject* list, PyObject* item) {
  if (PyList_CheckExact(list)) return PyList_Append(list, item);
  static PyObject* append = nullptr;
  if (!append && !(append = PyUnicode_InternFromString("append"))) return -1;
  Ref r(PyObject_CallMethodOneArg(list, append, item));
  return r ? 0 : -1;
}

// Appends the trimmed element of p[start:end] to `list`: 1 when it is a valid base or
// trailer, 0 when not, -1 with an exception.
int AppendOneTrailer(PyObject* list, const char* p, Py_ssize_t start, Py_ssize_t end) {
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
    Ref item(first ? PyUnicode_Concat(first.get(), rest.get()) : nullptr);
    if (!item || AppendTo(list, item.get()) < 0) return -1;
    return 1;
  }
  if (start != 0) return 0;
  Ref item(StrFromUtf8(p, i, end));
  if (!item || AppendTo(list, item.get()) < 0) return -1;
  return 1;
}

PyObject* SplitTrailers(PyObject* s) {
  if (s != Py_None && !PyUnicode_Check(s) && !PyBytes_Check(s)) {
    extkit::RaiseExpected("str", s);
    return nullptr;
  }
  Ref utf8(AsUtf8(s));
  if (!utf8) return nullptr;
  if (!PyBytes_Check(utf8.get())) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  Ref tok;
  if (gTrailerTokenizer) {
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
    if (nesting == 0 && seg < at && (id == kTokenId_DOT || opener)) {
      const int ok = AppendOneTrailer(list.get(), p, seg, at);
      if (ok <= 0) return ok < 0 ? nullptr : NewNone();
      seg = at;
    }
    if (opener) ++nesting;
    if (id == kTokenId_RPAR || id == kTokenId_RSQB || id == kTokenId_RBRACE) --nesting;
  }
  const int ok = AppendOneTrailer(list.get(), p, seg, n);
  if (ok <= 0) return ok < 0 ? nullptr : NewNone();
  if (!gTrailerTokenizer) {
    Ref r(t->vtab->InitWith(t, gText.b_empty, nullptr));
    if (!r) return nullptr;
    gTrailerTokenizer = tok.release();
  }
  return list.release();
}

// The items between `open` and `close` that bracket s[start:end], split at top-level
// commas.
PyObject* SplitBracketed(PyObject* s, Py_ssize_t start, Py_ssize_t end, int strip, Py_UCS4 open,
                         Py_UCS4 close) {
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (!PyUnicode_Check(s)) {
    extkit::RaiseExpected("str", s);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  auto bound = [n](Py_ssize_t v) {
    if (v < 0) v += n;
    return v < 0 ? 0 : v > n ? n : v;
  };
  start = bound(start);
  end = bound(end);
  if (start >= end || PyUnicode_READ_CHAR(s, start) != open ||
      PyUnicode_READ_CHAR(s, end - 1) != close) {
    return PyList_New(0);
  }
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = start + 1;
  args.end = end - 1;
  args.strip = strip;
  Ref comma(PyUnicode_FromOrdinal(','));
  return comma ? NonNestedSplit(s, comma.get(), &args) : nullptr;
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
  const int dots = AllDotsInSlice(dotted_name, 0, i + 1);
  if (dots < 0) return nullptr;
  Ref mod(PyUnicode_Substring(dotted_name, 0, dots ? i + 1 : i));
  Ref attr(mod ? PyUnicode_Substring(dotted_name, i, n) : nullptr);
  return attr ? PyTuple_Pack(2, mod.get(), attr.get()) : nullptr;
}

PyObject* GetFirstArgList(PyObject* ibytes) {
  if (!PyBytes_CheckExact(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  Ref lpar(PyBytes_FromStringAndSize("(", 1));
  if (!lpar) return nullptr;
  const Py_ssize_t at = NonNestedFindBytes(ibytes, lpar.get(), nullptr);
  if (at == -2) return nullptr;
  if (at == -1) return NewNone();
  Ref parts(SplitTrailers(ibytes));
  if (!parts || parts.get() == Py_None) return parts.release();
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
    return NonNestedSplit(t.get(), gText.b_comma, &args);
  }
  return NewNone();
}

// ---------------------------------------------------------------------------
// One-term expressions of fully scoped names.

// Whether the base of a one-term expression is one name (with scope-name suffixes
// and a trailing ':'), one literal or one bracketed display: 1, 0, -2.
int IsOneTermBase(PyObject* base) {
  if (PyUnicode_GET_LENGTH(base) == 0) return 0;
  const Py_UCS4 first = PyUnicode_READ_CHAR(base, 0);
  if (first == '(' || first == '[' || first == '{') return 1;
  Ref utf8(AsUtf8(base));
  if (!utf8) return -2;
  const int name = IsSingleNameWithSuffixes(utf8.get(), 0);
  if (name != 0) return name;
  const char* p = PyBytes_AS_STRING(utf8.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  const int type = gImp.GetTokenTypeFromUtf8Ptr(p, 0, n, 0);
  if (type == -2) return -2;
  if (type != tokstep::kTokenId_NUMBER && type != tokstep::kTokenId_STRING) return 0;
  const Py_ssize_t end = gImp.GetTokenEndUtf8PtrAndLen(p, n, 0, 0);
  if (end == -2) return -2;
  return end == n;
}

PyObject* Fsn_GetOneTermParts(CFullyScopedName* self) {
  if (self->name == Py_None) return NewNone();
  Ref parts(SplitTrailers(self->name));
  if (!parts || parts.get() == Py_None) return parts.release();
  const int ok = IsOneTermBase(PyList_GET_ITEM(parts.get(), 0));
  if (ok < 0) return nullptr;
  return ok ? parts.release() : NewNone();
}

int Fsn_IsOneTerm(CFullyScopedName* self) {
  Ref parts(self->vtab->GetOneTermParts(self));
  if (!parts) return -2;
  return parts.get() != Py_None;
}

// The one-term parts when their base is a name token; null without an exception
// when the test fails, and with one on failure.
PyObject* NameBasedParts(CFullyScopedName* self) {
  Ref parts(self->vtab->GetOneTermParts(self));
  if (!parts || parts.get() == Py_None) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) == 0) return nullptr;
  const int type = gImp.GetTokenType(PyList_GET_ITEM(parts.get(), 0), nullptr);
  if (type == -2) return nullptr;
  if (type != tokstep::kTokenId_NAME) return nullptr;
  return parts.release();
}

// Whether a trailer part starts with one of `firsts`.
bool PartStartsWith(PyObject* part, const char* firsts) {
  if (!PyUnicode_Check(part) || PyUnicode_GET_LENGTH(part) == 0) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(part, 0);
  return c < 128 && strchr(firsts, static_cast<int>(c)) != nullptr;
}

int Fsn_IsSubscriptedName(CFullyScopedName* self) {
  Ref parts(NameBasedParts(self));
  if (!parts) return PyErr_Occurred() ? -2 : 0;
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n == 1) return 1;
  return n == 2 && PartStartsWith(PyList_GET_ITEM(parts.get(), 1), "[");
}

int Fsn_IsSubscriptedDottedName(CFullyScopedName* self) {
  Ref parts(NameBasedParts(self));
  if (!parts) return PyErr_Occurred() ? -2 : 0;
  for (Py_ssize_t k = 1; k < PyList_GET_SIZE(parts.get()); ++k) {
    if (!PartStartsWith(PyList_GET_ITEM(parts.get(), k), ".[")) return 0;
  }
  return 1;
}

PyObject* Fsn_GetAsScope(CFullyScopedName* self) {
  const int sub = self->vtab->IsSubscriptedName(self);
  if (sub <= 0) return sub < 0 ? nullptr : NewNone();
  if (self->scope == Py_None) {
    RaiseNoneAttribute("ChildScope");
    return nullptr;
  }
  CScope* scope = AsScope(self->scope);
  return Obj(scope->vtab->ChildScope(scope, self->name, nullptr));
}

// ---------------------------------------------------------------------------
// Accessors of the entry's payload.

PyObject* Sri_GetPlainEquivBytes(CSingleResolvedInfo* self) {
  const char* p;
  Py_ssize_t n;
  if (!SriBytes(self, &p, &n)) return nullptr;
  if (n >= 2 && p[0] == ':' && p[1] == '!') return PyBytes_FromStringAndSize(p + 2, n - 2);
  if (n == 0 || p[0] != ':') return Py_NewRef(self->ibytes);
  return NewNone();
}

// int() of the bytes, or None when they are no integer.
PyObject* BytesToIntOrNone(const char* p, Py_ssize_t n) {
  Ref b(PyBytes_FromStringAndSize(p, n));
  if (!b) return nullptr;
  PyObject* v = PyNumber_Long(b.get());
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return nullptr;
  }
  PyErr_Clear();
  return NewNone();
}

PyObject* Sri_UnpackSetInfo(CSingleResolvedInfo* self) {
  const int set = SriPrefixIn(self, "n");
  if (set <= 0) return set < 0 ? nullptr : NewNone();
  const char* p = PyBytes_AS_STRING(self->ibytes);
  return BytesToIntOrNone(p + 2, PyBytes_GET_SIZE(self->ibytes) - 2);
}

PyObject* Sri_UnpackDecoratorInfo(CSingleResolvedInfo* self) {
  const int deco = SriPrefixIn(self, "@");
  if (deco < 0) return nullptr;
  if (!deco) return PyTuple_Pack(2, Py_None, Py_None);
  const char* p = PyBytes_AS_STRING(self->ibytes);
  Ref payload(PyBytes_FromStringAndSize(p + 2, PyBytes_GET_SIZE(self->ibytes) - 2));
  if (!payload) return nullptr;
  Ref parts(NonNestedSplit(payload.get(), gSep.space, nullptr));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) != 2) {
    return PyTuple_Pack(2, Py_None, Py_None);
  }
  PyObject* index_text = PyList_GET_ITEM(parts.get(), 0);
  Ref index(BytesToIntOrNone(PyBytes_AS_STRING(index_text), PyBytes_GET_SIZE(index_text)));
  if (!index) return nullptr;
  return PyTuple_Pack(2, index.get(), PyList_GET_ITEM(parts.get(), 1));
}

int SriHasDecorator(CSingleResolvedInfo* self, PyObject* decorator_name) {
  if (!IsDefKind(self->kind)) return 0;
  Ref target(AsUtf8(decorator_name));
  if (!target) return -2;
  if (!PyBytes_Check(target.get())) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(target.get())->tp_name);
    return -2;
  }
  const Py_ssize_t i = NonNestedFindBytes(self->ibytes, target.get(), nullptr);
  if (i == -2) return -2;
  if (i - 1 <= 0) return 0;
  return PyBytes_AS_STRING(self->ibytes)[i - 1] == '@';
}

PyObject* Sri_GetClassScope(CSingleResolvedInfo* self) {
  if (self->kind == var::kClassKind) return self->vtab->GetDefinedScope(self);
  Ref cls_name(NewNone());
  Ref loc(NewNone());
  if (self->kind == var::kTypedLiteralKind) {
    Ref inst(TypedLiteralInstanceName(self));
    if (!inst) return nullptr;
    cls_name = Ref(GetClassForInstanceName(inst.get()));
    if (!cls_name) return nullptr;
    Ref cache(Obj(gImp.GetLocCache()));
    if (!cache) return nullptr;
    if (cache.get() != Py_None) {
      if (PyUnicode_Check(cls_name.get())) {
        const int dotted = PyUnicode_Tailmatch(cls_name.get(), gRes.from_dot, 0, PY_SSIZE_T_MAX, -1);
        const int dotted0 =
            dotted ? dotted : PyUnicode_Tailmatch(cls_name.get(), gRes.from0_dot, 0, PY_SSIZE_T_MAX, -1);
        if (dotted < 0 || dotted0 < 0) return nullptr;
        if (dotted0) {
          Ref pair(var::exprops->vtab->GetLocAndScopeFromDotImportStr(var::exprops, cls_name.get(),
                                                                      nullptr));
          if (!pair) return nullptr;
          if (PyTuple_Check(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2 &&
              PyTuple_GET_ITEM(pair.get(), 0) != Py_None &&
              PyTuple_GET_ITEM(pair.get(), 1) != Py_None) {
            loc = Ref(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
            cls_name = Ref(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
          }
        }
      }
      if (loc.get() == Py_None) {
        auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
        loc = Ref(placememo::GetBuiltinLoc(memo));
        if (!loc) return nullptr;
      }
    }
    if (loc.get() == Py_None) loc = Ref(Py_NewRef(self->loc));
  }
  IsInstanceArgs args;
  args.n = 1;
  args.include_literals = 0;
  const int inst = self->vtab->IsInstance(self, &args);
  if (inst < 0) return nullptr;
  if (inst) {
    cls_name = Ref(self->vtab->GetClassNameOfInstance(self));
    if (!cls_name) return nullptr;
    loc = Ref(Py_NewRef(self->loc));
  }
  if (cls_name.get() == Py_None || loc.get() == Py_None) return NewNone();
  return Obj(Scope(loc.get(), cls_name.get(), nullptr));
}

PyObject* Sri_GetClassAsScopedExpr(CSingleResolvedInfo* self) {
  Ref scope(self->vtab->GetClassScope(self));
  if (!scope || scope.get() == Py_None) return scope.release();
  return Obj(FullyScopedForScopeName(AsScope(scope.get())->loc, AsScope(scope.get())->name));
}

// The subscript suffix ("[...]") of a scope name, or None.
PyObject* SubscriptSuffix(PyObject* name) {
  if (name == Py_None) return NewNone();
  Ref parts(SplitScopeNameFromSuffixes(name));
  return parts ? PySequence_GetItem(parts.get(), 2) : nullptr;
}

// The leaf component of a scope name.
PyObject* LeafOf(PyObject* name) {
  if (name == Py_None) return NewNone();
  Ref pair(ParentAndLeafScopeNames(name));
  return pair ? PySequence_GetItem(pair.get(), 1) : nullptr;
}

PyObject* Sri_GetFullyScopedSubscripts(CSingleResolvedInfo* self) {
  Ref source;
  const int hint = self->vtab->IsTypeHint(self);
  if (hint < 0) return nullptr;
  const int is_def = hint ? 0 : self->vtab->IsDef(self);
  if (is_def < 0) return nullptr;
  const int inst = hint || is_def || self->kind == var::kClassKind
                       ? 0
                       : self->vtab->IsInstance(self, nullptr);
  if (inst < 0) return nullptr;
  if (hint) {
    source = Ref(self->vtab->GetInstanceHintFromClassHint(self));
    if (source && source.get() == Py_None) source = Ref(self->vtab->GetTypeHintBytes(self));
    if (source) source = Ref(AsStr(source.get()));
  } else if (is_def || self->kind == var::kClassKind) {
    Ref name(self->vtab->GetDefinedScopeName(self));
    source = Ref(name ? LeafOf(name.get()) : nullptr);
  } else if (inst) {
    Ref name(self->vtab->GetClassNameOfInstance(self));
    source = Ref(name ? LeafOf(name.get()) : nullptr);
  } else {
    return NewNone();
  }
  if (!source) return nullptr;
  Ref subs(SubscriptSuffix(source.get()));
  if (!subs) return nullptr;
  if (!PyUnicode_Check(subs.get())) return NewNone();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(subs.get());
  if (n < 2 || PyUnicode_READ_CHAR(subs.get(), 0) != '[' ||
      PyUnicode_READ_CHAR(subs.get(), n - 1) != ']') {
    return NewNone();
  }
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = n - 1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  Ref items(comma ? NonNestedSplit(subs.get(), comma.get(), &args) : nullptr);
  if (!items) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  if (count == 0) return NewNone();
  Ref out(PyList_New(count));
  if (!out) return nullptr;
  CScope* scope = AsScope(self->scope);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* f = Obj(CScope_ExprIn(scope, PyList_GET_ITEM(items.get(), k)));
    if (!f) return nullptr;
    PyList_SET_ITEM(out.get(), k, f);
  }
  return out.release();
}

int Sri_HasSubscripts(CSingleResolvedInfo* self) {
  Ref subs(self->vtab->GetFullyScopedSubscripts(self));
  if (!subs) return -2;
  return subs.get() != Py_None;
}

// ---------------------------------------------------------------------------
// Unwrapping explicit prefixes off a fully scoped name.

CFullyScopedName* Fsn_UnwrapAndPopPrefixes(CFullyScopedName* self) {
  Ref current(Py_NewRef(Obj(self)));
  if (self->name == Py_None) return AsFsn(current.release());
  Ref dropped(DropParens(self->name));
  if (!dropped) return nullptr;
  if (dropped.get() != self->name) {
    if (self->scope == Py_None) {
      RaiseNoneAttribute("ExprIn");
      return nullptr;
    }
    current = Ref(Obj(CScope_ExprIn(AsScope(self->scope), dropped.get())));
    if (!current) return nullptr;
  }
  CFullyScopedName* cur = AsFsn(current.get());
  PyObject* name = cur->name;
  if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) < 3 ||
      PyUnicode_READ_CHAR(name, 0) != ':' ||
      PyUnicode_READ_CHAR(name, 1) == static_cast<Py_UCS4>(var::kArgKind)) {
    return AsFsn(current.release());
  }
  Ref loc(Py_NewRef(cur->loc));
  Ref scope_name(Py_NewRef(cur->scope_name));
  bool pending_conditional = false;
  Ref cache(Obj(gImp.GetLocCache()));
  if (!cache) return nullptr;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
  auto cache_loc = [&](bool typing) -> PyObject* {
    if (cache.get() == Py_None) return NewNone();
    return typing ? gImp.place_memo.methods->GetTypingLoc(memo) : placememo::GetBuiltinLoc(memo);
  };
  Ref utf8(AsUtf8(name));
  if (!utf8) return nullptr;
  Ref popped(PopLeadingPrefixes(utf8.get()));
  if (!popped) return nullptr;
  PyObject* prefixes = PyTuple_GET_ITEM(popped.get(), 0);
  if (prefixes != Py_None) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(prefixes); ++k) {
      PyObject* prefix = PyList_GET_ITEM(prefixes, k);
      const char* p = PyBytes_AS_STRING(prefix);
      const Py_ssize_t pn = PyBytes_GET_SIZE(prefix);
      if (p[1] == 'u') {
        Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
        Ref decoded(tail ? DecodeUrl(tail.get()) : nullptr);
        Ref url(decoded ? AsStr(decoded.get()) : nullptr);
        Ref location(url ? ModuleConst(gNames.location) : nullptr);
        Ref made(location ? PyObject_CallMethod(location.get(), "CreateFromUrl", "O", url.get())
                          : nullptr);
        if (!made) return nullptr;
        loc = std::move(made);
      } else if (p[1] == 's') {
        Ref tail(PyBytes_FromStringAndSize(p + 2, pn - 2));
        if (!tail) return nullptr;
        scope_name = std::move(tail);
      } else if (p[1] == 'I') {
        pending_conditional = true;
      } else if (p[1] == 'B' || p[1] == 'T') {
        Ref where(cache_loc(p[1] == 'T'));
        if (!where) return nullptr;
        loc = std::move(where);
        scope_name = Ref(Py_NewRef(var::kModuleScopeName));
      }
    }
  }
  if (!extkit::DebugCheck(!pending_conditional)) return nullptr;
  Ref expr(Py_NewRef(PyTuple_GET_ITEM(popped.get(), 1)));
  if (loc.get() == Py_None) {
    const char* e = PyBytes_AS_STRING(expr.get());
    const Py_ssize_t en = PyBytes_GET_SIZE(expr.get());
    const char* dot = PyBytes_AS_STRING(var::kTypingModuleSymbolDot);
    const Py_ssize_t dn = PyBytes_GET_SIZE(var::kTypingModuleSymbolDot);
    if (en >= 2 + dn && e[0] == ':' && (e[1] == 'y' || e[1] == 'Y') &&
        memcmp(e + 2, dot, dn) == 0) {
      Ref where(cache_loc(true));
      if (!where) return nullptr;
      loc = std::move(where);
      std::string joined(e, 2);
      joined.append(e + 2 + dn, en - 2 - dn);
      expr = Ref(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
      if (!expr) return nullptr;
      scope_name = Ref(Py_NewRef(var::kModuleScopeName));
    } else if (en >= 2 && e[0] == ':' && e[1] == 't') {
      Ref where(cache_loc(false));
      if (!where) return nullptr;
      loc = std::move(where);
      scope_name = Ref(Py_NewRef(var::kModuleScopeName));
    }
  }
  return FullyScopedName(loc.get(), scope_name.get(), expr.get(), nullptr);
}

// ---------------------------------------------------------------------------
// Quick questions about a list of info entries.

int InfoContains(PyObject* ibytes, PyObject* kinds) {
  if (PyBytes_Check(kinds)) {
    const int r = PySequence_Contains(ibytes, kinds);
    return r < 0 ? -2 : r;
  }
  if (PyList_CheckExact(kinds) || PyTuple_CheckExact(kinds)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(kinds); ++i) {
      const int r = PySequence_Contains(ibytes, PySequence_Fast_GET_ITEM(kinds, i));
      if (r != 0) return r < 0 ? -2 : 1;
    }
    return 0;
  }
  Ref it(PyObject_GetIter(kinds));
  if (!it) return -2;
  while (PyObject* item = PyIter_Next(it.get())) {
    const int r = PySequence_Contains(ibytes, item);
    Py_DECREF(item);
    if (r != 0) return r < 0 ? -2 : 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

// ---------------------------------------------------------------------------
// The expression operations singleton.

// Clips [start, end) to the str `s` as slice bounds; false with TypeError for a
// text that is not a str.
bool ClipRange(PyObject* s, Py_ssize_t* start, Py_ssize_t* end) {
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return false;
  }
  if (!PyUnicode_Check(s)) {
    extkit::RaiseExpected("str", s);
    return false;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  auto bound = [n](Py_ssize_t v) {
    if (v < 0) v += n;
    return v < 0 ? 0 : v > n ? n : v;
  };
  *start = bound(*start);
  *end = bound(*end);
  return true;
}

int Ops_IsDottedName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (!ClipRange(expr, &start, &end)) return -2;
  if (start >= end) return 0;
  bool in_name = false;
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(expr, i);
    if (c == '.') {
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
    if (!ok && !(in_name && Py_UNICODE_ISDIGIT(c))) return 0;
    in_name = true;
  }
  return 1;
}

int Ops_IsSlotName(_CExprOps*, PyObject* expr, const ExprRangeArgs* opt) {
  Py_ssize_t start = OptGiven(opt, 0) ? opt->start : 0;
  Py_ssize_t end = OptGiven(opt, 1) ? opt->end : kMaxEnd;
  if (!ClipRange(expr, &start, &end)) return -2;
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
  Ref terms(comma ? NonNestedSplit(s, comma.get(), &args) : nullptr);
  if (!terms) return nullptr;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(terms.get()); ++k) {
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
bool HasTextAt(PyObject* s, Py_ssize_t at, const char* lit) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const Py_ssize_t ln = static_cast<Py_ssize_t>(strlen(lit));
  if (at < 0 || n - at < ln) return false;
  for (Py_ssize_t i = 0; i < ln; ++i) {
    if (PyUnicode_READ_CHAR(s, at + i) != static_cast<unsigned char>(lit[i])) return false;
  }
  return true;
}

PyObject* NonePair() { return PyTuple_Pack(2, Py_None, Py_None); }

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
  if (imp < 0 || imp >= end) return NonePair();
  Py_ssize_t p = imp + 7;
  if (HasTextAt(s, p, "|0|")) p += 3;
  if (p > end) return NonePair();
  const Py_UCS4 c = p == end ? 0 : PyUnicode_READ_CHAR(s, p);
  if (c != '.' && c != 0 && !Py_UNICODE_ISSPACE(c)) return NonePair();
  Ref cache(Obj(gImp.GetLocCache()));
  if (!cache) return nullptr;
  if (cache.get() == Py_None) return NonePair();
  Ref module(PyUnicode_Substring(s, start, imp));
  Ref name(module ? RemoveAllScopeIndicies(module.get(), nullptr) : nullptr);
  if (!name) return nullptr;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache.get());
  Ref loc(gImp.place_memo.methods->GetPrimaryLocForImportName(memo, name.get()));
  if (!loc) return nullptr;
  if (c == '.') ++p;
  Ref rest(PyUnicode_Substring(s, p, end > p ? end : p));
  return rest ? PyTuple_Pack(2, loc.get(), rest.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Token-list operations.

bool IsNameByte(int b) { return b == '_' || (b >= 0 && IsAsciiAlnum(static_cast<unsigned char>(b))); }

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
    if (t == to_find && nesting == 0) return i;
    if (non_nested) {
      if (t == 7 || t == 9 || t == 26 || t == 61) ++nesting;
      if (t == 8 || t == 10 || t == 27 || t == 63) --nesting;
    }
  }
  return -1;
}

// +1 for a text opening a bracket, -1 for one closing it, else 0.
int BracketStep(Py_UCS4 c) {
  if (c == '(' || c == '[' || c == '{') return 1;
  if (c == ')' || c == ']' || c == '}') return -1;
  return 0;
}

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
    Ref item(raw ? AsStr(raw.get()) : nullptr);
    if (!item) return -2;
    if (!PyUnicode_Check(item.get())) {
      extkit::RaiseNoneHasNoLen();
      return -2;
    }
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
    if (nesting == 0) return i;
  }
  return PyList_GET_SIZE(tok_list);
}

PyObject* JoinTokens(PyObject* toks) {
  Ref list(PySequence_List(toks));
  if (!list) return nullptr;
  std::string out;
  bool prev_name = false;
  bool any = false;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.get()); ++k) {
    PyObject* tok = PyList_GET_ITEM(list.get(), k);
    const Py_ssize_t len = PyObject_Length(tok);
    if (len < 0) return nullptr;
    if (len == 0) continue;
    Ref utf8(AsUtf8(tok));
    if (!utf8) return nullptr;
    if (!PyBytes_Check(utf8.get())) {
      extkit::RaiseExpected("bytes", utf8.get());
      return nullptr;
    }
    const char* p = PyBytes_AS_STRING(utf8.get());
    const Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
    const int f = static_cast<unsigned char>(p[0]);
    const bool dropped =
        f == '#' || (f == '<' && n >= 12 && memcmp(p, "<errortoken>", 12) == 0);
    if (!dropped) {
      if (any) {
        if (prev_name && IsNameByte(f)) out.push_back(' ');
        out.append(p, n);
        if (f == ':') out.push_back(' ');
      } else {
        out.append(p, n);
      }
      any = true;
    }
    prev_name = IsNameByte(static_cast<unsigned char>(p[n - 1]));
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------------------
// Type-hint display and substitution.

bool AllDigits(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(s, i))) return false;
  }
  return true;
}

PyObject* StripText(PyObject* s) {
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
    if (pn > 0 && PyUnicode_READ_CHAR(part, pn - 1) != ' ' && AllDigits(next)) {
      const bool has_after = i + 2 < PyList_GET_SIZE(list);
      Ref merged(PyUnicode_FromFormat("%U|%U|%U", part, next,
                                      has_after ? PyList_GET_ITEM(list, i + 2) : gText.empty));
      if (!merged) return nullptr;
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
  const Py_ssize_t last = PyList_GET_SIZE(list) - 1;
  if (last >= 0) {
    Ref stripped(StripText(PyList_GET_ITEM(list, last)));
    if (!stripped || PyList_SetItem(list, last, stripped.release()) < 0) return nullptr;
  }
  return parts.release();
}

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
    if (value == Py_None) continue;
    if (!PyUnicode_Check(value)) {
      extkit::RaiseExpected("str", value);
      return nullptr;
    }
    Py_ssize_t vn;
    const char* v = PyUnicode_AsUTF8AndSize(value, &vn);
    if (!v) return nullptr;
    replaced = true;
    out.append(p + copy, t->fStartPos - copy);
    out.append(v, vn);
    copy = t->fEndPos;
  }
  if (!replaced) return AsStr(hint);
  out.append(p + copy, n - copy);
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

// ---------------------------------------------------------------------------
// MatchingInfo: entries of an info list that start with given prefixes, produced
// lazily as a generator would, so that nothing runs before the first value is asked for.

struct MatchingInfoIter {
  PyObject_HEAD
  PyObject* equivs;
  PyObject* prefixes;  // tuple
  PyObject* parts;     // list once split, else null
  Py_ssize_t next;
  int done;
};

PyTypeObject gMatchingInfoIterType = extkit::StaticType(
    "pysource.symrec._CMatchingInfoIter", sizeof(MatchingInfoIter), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

using MatchingInfoIterGc = extkit::GcFields<&MatchingInfoIter::equivs,
                                            &MatchingInfoIter::prefixes, &MatchingInfoIter::parts>;

// Ends the iteration: every later call gives nothing more.
PyObject* FinishMatching(MatchingInfoIter* self) {
  self->done = 1;
  Py_CLEAR(self->parts);
  return nullptr;
}

PyObject* MatchingInfoIter_next(PyObject* o) {
  auto* self = reinterpret_cast<MatchingInfoIter*>(o);
  if (self->done) return nullptr;
  if (!self->parts) {
    bool any = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self->prefixes) && !any; ++i) {
      const int r = PySequence_Contains(self->equivs, PyTuple_GET_ITEM(self->prefixes, i));
      if (r < 0) return FinishMatching(self);
      any = r != 0;
    }
    if (!any) return FinishMatching(self);
    static PyObject* split = nullptr;
    if (!split && !(split = PyUnicode_InternFromString("split"))) return FinishMatching(self);
    Ref semi(PyUnicode_FromOrdinal(';'));
    self->parts = semi ? PyObject_CallMethodOneArg(self->equivs, split, semi.get()) : nullptr;
    if (!self->parts) return FinishMatching(self);
    if (!PyList_Check(self->parts)) {
      extkit::RaiseExpected("list", self->parts);
      return FinishMatching(self);
    }
  }
  while (self->next < PyList_GET_SIZE(self->parts)) {
    PyObject* part = PyList_GET_ITEM(self->parts, self->next++);
    Ref r(PyObject_CallMethodOneArg(part, gNames.startswith, self->prefixes));
    if (!r) return FinishMatching(self);
    const int t = PyObject_IsTrue(r.get());
    if (t < 0) return FinishMatching(self);
    if (t) return Py_NewRef(part);
  }
  return FinishMatching(self);
}

// The display name of a named tuple declared through the typing module, with the
// kind code of the record: a 2-tuple.
PyObject* GetNamedTupleDisplayName(CSingleResolvedInfo* single, PyObject* loc_cache) {
  static PyObject* is_typing_loc = nullptr;
  if (!is_typing_loc && !(is_typing_loc = PyUnicode_InternFromString("IsTypingLoc"))) {
    return nullptr;
  }
  Ref typing(PyObject_CallMethodOneArg(loc_cache, is_typing_loc, single->loc));
  if (!typing) return nullptr;
  const int in_typing = PyObject_IsTrue(typing.get());
  if (in_typing < 0) return nullptr;
  if (!in_typing) return NonePair();
  Ref name;
  char kind;
  const int hint = single->vtab->IsTypeHint(single);
  if (hint < 0) return nullptr;
  const int cls = hint ? 0 : single->vtab->IsClass(single, nullptr);
  if (cls < 0) return nullptr;
  const int inst = hint || cls ? 0 : single->vtab->IsInstance(single, nullptr);
  if (inst < 0) return nullptr;
  if (hint) {
    Ref b(single->vtab->GetTypeHintBytes(single));
    name = Ref(b ? AsStr(b.get()) : nullptr);
    kind = var::kInstanceKind;
  } else if (cls) {
    name = Ref(single->vtab->GetDefinedScopeName(single));
    kind = var::kClassKind;
  } else if (inst) {
    name = Ref(single->vtab->GetClassNameOfInstance(single));
    kind = var::kInstanceKind;
  } else {
    return NonePair();
  }
  if (!name) return nullptr;
  Ref code(PyLong_FromLong(static_cast<unsigned char>(kind)));
  if (!code) return nullptr;
  auto none_with_code = [&]() { return PyTuple_Pack(2, Py_None, code.get()); };
  if (name.get() == Py_None) return none_with_code();
  Ref parts(SplitScopeNameFromSuffixes(name.get()));
  if (!parts) return nullptr;
  Ref base(PySequence_GetItem(parts.get(), 0));
  Ref subs(base ? PySequence_GetItem(parts.get(), 2) : nullptr);
  if (!subs) return nullptr;
  if (!PyUnicode_Check(base.get()) || PyUnicode_CompareWithASCIIString(base.get(), "NamedTuple") != 0 ||
      !PyUnicode_Check(subs.get())) {
    return none_with_code();
  }
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = -1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  Ref terms(comma ? NonNestedSplit(subs.get(), comma.get(), &args) : nullptr);
  if (!terms) return nullptr;
  if (PyList_GET_SIZE(terms.get()) == 0) return none_with_code();
  if (single->scope == Py_None) {
    RaiseNoneAttribute("ExprIn");
    return nullptr;
  }
  Ref first(Obj(CScope_ExprIn(AsScope(single->scope), PyList_GET_ITEM(terms.get(), 0))));
  if (!first) return nullptr;
  Ref unwrapped(Obj(AsFsn(first.get())->vtab->UnwrapAndPopPrefixes(AsFsn(first.get()))));
  if (!unwrapped) return nullptr;
  Ref value(ObjectForStringLiteral(AsFsn(unwrapped.get())->name));
  if (!value) return nullptr;
  Ref display(Obj(CScope_ExprIn(AsScope(AsFsn(unwrapped.get())->scope), value.get())));
  if (!display) return nullptr;
  return PyTuple_Pack(2, display.get(), code.get());
}

// The location cache given, or the analysis manager's when none is.
PyObject* LocCacheOrManagers(const LocCacheArgs* opt) {
  PyObject* given = OptGiven(opt, 0) ? opt->loc_cache : Py_None;
  if (given != Py_None) return Py_NewRef(given);
  Ref manager(PyImport_ImportModule("pysource.manager"));
  Ref mgr(manager ? PyObject_CallMethod(manager.get(), "GetAnalysisMgr", nullptr) : nullptr);
  Ref cache(mgr ? PyObject_GetAttrString(mgr.get(), "fLocCache") : nullptr);
  if (!cache) return nullptr;
  if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), gImp.place_memo.type)) {
    extkit::RaiseCannotConvert(cache.get(), "CPlaceMemo");
    return nullptr;
  }
  return cache.release();
}

PyObject* Sri_GetNamedTupleName(CSingleResolvedInfo* self, const LocCacheArgs* opt) {
  Ref cache(LocCacheOrManagers(opt));
  if (!cache) return nullptr;
  if (cache.get() == Py_None) {
    RaiseNoneAttribute("IsTypingLoc");
    return nullptr;
  }
  Ref pair(GetNamedTupleDisplayName(self, cache.get()));
  return pair ? Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)) : nullptr;
}

// The name of `text` without the index and subscripts of its last component.
PyObject* BareName(PyObject* text) {
  Ref parts(SplitScopeNameFromSuffixes(text));
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(parts.get(), 0));
}

// The fully scoped name of a defined scope name within its parent, at `loc`.
PyObject* DefinitionOfScopeName(PyObject* loc, PyObject* scope_name) {
  Ref pair(ParentAndLeafScopeNames(scope_name));
  if (!pair) return nullptr;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return nullptr;
  }
  Ref parent(BareName(PyTuple_GET_ITEM(pair.get(), 0)));
  Ref leaf(parent ? BareName(PyTuple_GET_ITEM(pair.get(), 1)) : nullptr);
  if (!leaf) return nullptr;
  return Obj(FullyScopedName(loc, parent.get(), leaf.get(), nullptr));
}

PyObject* Sri_GetDefinitionFullyScoped(CSingleResolvedInfo* self, const LocCacheArgs* opt) {
  Ref cache(LocCacheOrManagers(opt));
  if (!cache) return nullptr;
  LocCacheArgs args;
  args.n = 1;
  args.loc_cache = cache.get();
  Ref named(self->vtab->GetNamedTupleName(self, &args));
  if (!named || named.get() != Py_None) return named.release();
  const int hint = self->vtab->IsTypeHint(self);
  if (hint < 0) return nullptr;
  if (hint) {
    Ref text(self->vtab->GetInstanceHintFromClassHint(self));
    if (text && text.get() == Py_None) text = Ref(self->vtab->GetTypeHintBytes(self));
    Ref name(text ? BareName(text.get()) : nullptr);
    Ref s(name ? AsStr(name.get()) : nullptr);
    if (!s) return nullptr;
    return Obj(CScope_ExprIn(AsScope(self->scope), s.get()));
  }
  const int is_def = self->vtab->IsDef(self);
  if (is_def < 0) return nullptr;
  const int cls = is_def ? 0 : self->vtab->IsClass(self, nullptr);
  if (cls < 0) return nullptr;
  if (is_def || cls) {
    Ref name(self->vtab->GetDefinedScopeName(self));
    return name ? DefinitionOfScopeName(self->loc, name.get()) : nullptr;
  }
  const int inst = self->vtab->IsInstance(self, nullptr);
  if (inst < 0) return nullptr;
  if (inst) {
    Ref name(self->vtab->GetClassNameOfInstance(self));
    return name ? DefinitionOfScopeName(self->loc, name.get()) : nullptr;
  }
  const int module = self->vtab->IsModule(self);
  if (module < 0) return nullptr;
  if (module) return Obj(FullyScopedName(self->loc, gText.empty, gText.empty, nullptr));
  return NewNone();
}

// Display text of a generic's subscripts, each term shown by the name the inference
// engine gives what it resolves to.
PyObject* GetDisplaySubscripts(PyObject* subscripts, PyObject* loc, PyObject* scope) {
  Ref manager(PyImport_ImportModule("pysource.manager"));
  Ref mgr(manager ? PyObject_CallMethod(manager.get(), "GetAnalysisMgr", nullptr) : nullptr);
  Ref engine(mgr ? PyObject_GetAttrString(mgr.get(), "fDeduceEngine") : nullptr);
  Ref support(engine ? PyObject_GetAttrString(engine.get(), "_fTypingGenericSupport") : nullptr);
  Ref context(support ? PyObject_CallMethod(engine.get(), "NewContext", nullptr) : nullptr);
  if (!context) return nullptr;
  NonNestedSplitArgs args;
  args.n = 3;
  args.start = 1;
  args.end = -1;
  args.strip = 1;
  Ref comma(PyUnicode_FromOrdinal(','));
  Ref terms(comma ? NonNestedSplit(subscripts, comma.get(), &args) : nullptr);
  if (!terms) return nullptr;
  bool resolved_any = false;
  const Py_ssize_t count = PyList_GET_SIZE(terms.get());
  for (Py_ssize_t k = 0; k < count; ++k) {
    Ref f(Obj(FullyScopedName(loc, scope, PyList_GET_ITEM(terms.get(), k), nullptr)));
    Ref name(f ? Obj(AsFsn(f.get())->vtab->UnwrapAndPopPrefixes(AsFsn(f.get()))) : nullptr);
    if (!name) return nullptr;
    Ref any(PyObject_CallMethod(support.get(), "IsAnything", "OO", name.get(), context.get()));
    if (!any) return nullptr;
    const int is_any = PyObject_IsTrue(any.get());
    if (is_any < 0) return nullptr;
    Ref shown;
    if (is_any) {
      shown = Ref(PyUnicode_FromString("Any"));
    } else {
      resolved_any = true;
      Ref eng(PyObject_GetAttrString(mgr.get(), "fDeduceEngine"));
      Ref result(eng ? PyObject_CallMethod(eng.get(), "ResolveToResult", "OO", name.get(),
                                           context.get())
                     : nullptr);
      Ref resolved(result ? PyObject_GetAttrString(result.get(), "resolved") : nullptr);
      if (!resolved) return nullptr;
      if (resolved.get() != Py_None && !PyFrozenSet_Check(resolved.get())) {
        extkit::RaiseExpected("frozenset", resolved.get());
        return nullptr;
      }
      Ref it(PyObject_GetIter(resolved.get()));
      if (!it) return nullptr;
      Ref first(PyIter_Next(it.get()));
      if (!first && PyErr_Occurred()) return nullptr;
      if (first) {
        Ref pair(PyObject_CallMethod(first.get(), "GetDisplayName", "O", Py_True));
        if (!pair) return nullptr;
        Ref seq(PySequence_Fast(pair.get(), "cannot unpack non-iterable object"));
        if (!seq) return nullptr;
        if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
          PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
          return nullptr;
        }
        shown = Ref(PyObject_GetAttrString(PySequence_Fast_GET_ITEM(seq.get(), 0), "name"));
      } else {
        shown = Ref(Py_NewRef(AsFsn(name.get())->name));
      }
    }
    if (!shown || PyList_SetItem(terms.get(), k, shown.release()) < 0) return nullptr;
  }
  if (!resolved_any) return PyUnicode_FromString("");
  Ref sep(PyUnicode_FromString(", "));
  Ref joined(sep ? PyUnicode_Join(sep.get(), terms.get()) : nullptr);
  return joined ? PyUnicode_FromFormat("[%U]", joined.get()) : nullptr;
}

// Python forms of the fully scoped names and resolved records.
namespace py {

bool ScopeOrNone(PyObject* o, const char* name) {
  return extkit::CheckInstanceArg(o, &gScopeType, name, true);
}

bool LogicalIndex(PyObject* o, Py_ssize_t* out) {
  if (!o) {
    *out = kNoLogicalIndex;
    return true;
  }
  *out = PyNumber_AsSsize_t(o, PyExc_OverflowError);
  return !(*out == -1 && PyErr_Occurred());
}

EXTKIT_FASTCALL(PyFsn_Init) {
  SYMREC_PARSE("_Init", 3, "scope", "name", "type_hint");
  int flag;
  if (!ScopeOrNone(a[0], "scope") || !StrOrNone(a[1], "name") || !Flag(a[2], 0, &flag)) {
    return nullptr;
  }
  if (FsnInitImpl(AsFsn(self), a[0], a[1], flag) < 0) return nullptr;
  Py_RETURN_NONE;
}

EXTKIT_FASTCALL(PyFsn_ReplaceName) {
  SYMREC_PARSE("ReplaceName", 1, "name");
  if (!StrOrNone(a[0], "name")) return nullptr;
  return Obj(FsnReplaceNameImpl(AsFsn(self), a[0]));
}

EXTKIT_FASTCALL(PyFsn_ReplaceTypeHint) {
  SYMREC_PARSE("ReplaceTypeHint", 1, "type_hint");
  int flag;
  if (!Flag(a[0], 0, &flag)) return nullptr;
  return Obj(AsFsn(self)->vtab->ReplaceTypeHint(AsFsn(self), flag));
}

#define SYMREC_FSN_NOARGS(pyname, wrap)                    \
  EXTKIT_FASTCALL(PyFsn_##pyname) {                        \
    SYMREC_PARSE_NONE(#pyname);                            \
    return wrap(AsFsn(self)->vtab->pyname(AsFsn(self)));   \
  }
SYMREC_FSN_NOARGS(UnwrapAndPopPrefixes, Obj)
SYMREC_FSN_NOARGS(GetOneTermParts, )
SYMREC_FSN_NOARGS(IsOneTerm, TruthResult)
SYMREC_FSN_NOARGS(GetAsScope, )
#undef SYMREC_FSN_NOARGS

// The flags are accepted for overriding methods; they do not change the answer.
EXTKIT_FASTCALL(PyFsn_IsSubscriptedName) {
  SYMREC_PARSE("IsSubscriptedName", 0, "require_subscripts");
  int flag;
  if (!Flag(a[0], 0, &flag)) return nullptr;
  return TruthResult(AsFsn(self)->vtab->IsSubscriptedName(AsFsn(self)));
}

EXTKIT_FASTCALL(PyFsn_IsSubscriptedDottedName) {
  SYMREC_PARSE("IsSubscriptedDottedName", 0, "require_subscripts", "require_attr");
  int flag;
  if (!Flag(a[0], 0, &flag) || !Flag(a[1], 0, &flag)) return nullptr;
  return TruthResult(AsFsn(self)->vtab->IsSubscriptedDottedName(AsFsn(self)));
}

PyMethodDef gFsnMethods[] = {
    EXTKIT_METHOD_ENTRY("_Init", PyFsn_Init, nullptr),
    EXTKIT_METHOD_ENTRY("ReplaceName", PyFsn_ReplaceName, nullptr),
    EXTKIT_METHOD_ENTRY("ReplaceTypeHint", PyFsn_ReplaceTypeHint, nullptr),
    EXTKIT_METHOD_ENTRY("UnwrapAndPopPrefixes", PyFsn_UnwrapAndPopPrefixes, nullptr),
    EXTKIT_METHOD_ENTRY("GetOneTermParts", PyFsn_GetOneTermParts, nullptr),
    EXTKIT_METHOD_ENTRY("IsOneTerm", PyFsn_IsOneTerm, nullptr),
    EXTKIT_METHOD_ENTRY("GetAsScope", PyFsn_GetAsScope, nullptr),
    EXTKIT_METHOD_ENTRY("IsSubscriptedName", PyFsn_IsSubscriptedName, nullptr),
    EXTKIT_METHOD_ENTRY("IsSubscriptedDottedName", PyFsn_IsSubscriptedDottedName, nullptr),
    {nullptr, nullptr, 0, nullptr}};

EXTKIT_FASTCALL(PyFullyScopedName) {
  SYMREC_PARSE("FullyScopedName", 3, "loc", "scope_name", "name", "type_hint");
  FullyScopedNameArgs opt;
  opt.n = 1;
  if (!Flag(a[3], 0, &opt.type_hint)) return nullptr;
  return Obj(symrec::FullyScopedName(a[0], a[1], a[2], &opt));
}

EXTKIT_FASTCALL(PyFullyScopedForScopeName) {
  SYMREC_PARSE("FullyScopedForScopeName", 2, "loc", "scope_name");
  return Obj(symrec::FullyScopedForScopeName(a[0], a[1]));
}

EXTKIT_FASTCALL(PyFullyScopedNameWithScope) {
  SYMREC_PARSE("FullyScopedNameWithScope", 2, "scope", "name", "type_hint");
  FullyScopedNameWithScopeArgs opt;
  opt.n = 1;
  if (!Flag(a[2], 0, &opt.type_hint) || !ScopeOrNone(a[0], "scope") || !StrOrNone(a[1], "name")) {
    return nullptr;
  }
  return Obj(symrec::FullyScopedNameWithScope(a[0] == Py_None ? nullptr : AsScope(a[0]), a[1],
                                              &opt));
}

EXTKIT_FASTCALL(PySingleResolvedInfoWithScope) {
  SYMREC_PARSE("SingleResolvedInfoWithScope", 2, "ibytes", "scope", "conditional", "logical_i");
  SingleResolvedInfoWithScopeArgs opt;
  opt.n = 2;
  opt.conditional = a[2] ? a[2] : Py_None;
  if (!BytesOrNone(a[0], "ibytes") || !BytesOrNone(opt.conditional, "conditional") ||
      !LogicalIndex(a[3], &opt.logical_i)) {
    return nullptr;
  }
  return Obj(symrec::SingleResolvedInfoWithScope(a[0], a[1], &opt));
}

EXTKIT_FASTCALL(PySingleResolvedInfo) {
  SYMREC_PARSE("SingleResolvedInfo", 4, "ibytes", "loc", "scope_name", "conditional",
               "logical_i");
  SingleResolvedInfoArgs opt;
  opt.n = 1;
  if (!BytesOrNone(a[0], "ibytes") || !BytesOrNone(a[3], "conditional") ||
      !LogicalIndex(a[4], &opt.logical_i)) {
    return nullptr;
  }
  return Obj(symrec::SingleResolvedInfo(a[0], a[1], a[2], a[3], &opt));
}

EXTKIT_FASTCALL(PyCreateSingleResolvedForModule) {
  SYMREC_PARSE("CreateSingleResolvedForModule", 1, "loc");
  return symrec::CreateSingleResolvedForModule(a[0]);
}

EXTKIT_FASTCALL(PyCreateSingleResolvedForInstance) {
  SYMREC_PARSE("CreateSingleResolvedForInstance", 1, "arg0", "arg1");
  CreateSingleResolvedForInstanceArgs opt;
  opt.n = 1;
  opt.arg1 = a[1] ? a[1] : Py_None;
  return symrec::CreateSingleResolvedForInstance(a[0], &opt);
}

EXTKIT_FASTCALL(PyCreateSingleResolvedForClass) {
  SYMREC_PARSE("CreateSingleResolvedForClass", 1, "arg0", "arg1");
  CreateSingleResolvedForClassArgs opt;
  opt.n = 1;
  opt.arg1 = a[1] ? a[1] : Py_None;
  return symrec::CreateSingleResolvedForClass(a[0], &opt);
}

// Adds to a set that may not exist yet, by calling its method `method`.
PyObject* AddToPossiblyNone(PyObject* current, PyObject* method, PyObject* arg) {
  Ref target(current == Py_None ? PySet_New(nullptr) : Py_NewRef(current));
  if (!target) return nullptr;
  Ref r(PyObject_CallMethodOneArg(target.get(), method, arg));
  if (!r) return nullptr;
  return target.release();
}

EXTKIT_FASTCALL(AddToPossiblyNoneSet) {
  SYMREC_PARSE("AddToPossiblyNoneSet", 2, "current_set", "val");
  return AddToPossiblyNone(a[0], gRes.add, a[1]);
}

EXTKIT_FASTCALL(PySplitTrailers) {
  SYMREC_PARSE("SplitTrailers", 1, "s");
  return symrec::SplitTrailers(a[0]);
}

// Byte offsets into a buffer, kept inside it.
Py_ssize_t ClampOffset(Py_ssize_t v, Py_ssize_t len) { return v < 0 ? 0 : v > len ? len : v; }

EXTKIT_FASTCALL(Py_AppendOneTrailer) {
  SYMREC_PARSE("_AppendOneTrailer", 4, "trailer_list", "utf8_ptr", "start_pos", "end_pos");
  const char* p;
  Py_ssize_t len, start, end;
  if (!extkit::ToBytePtr(a[1], &p, &len) || !extkit::ToSsize(a[2], &start) ||
      !extkit::ToSsize(a[3], &end)) {
    return nullptr;
  }
  end = ClampOffset(end, len);
  start = ClampOffset(start, end);
  const int r = AppendOneTrailer(a[0], p, start, end);
  return TruthResult(r < 0 ? -2 : r);
}

EXTKIT_FASTCALL(Py_IsSingleName) {
  SYMREC_PARSE("_IsSingleName", 3, "utf8_ptr", "start_pos", "end_pos");
  const char* p;
  Py_ssize_t len, start, end;
  if (!extkit::ToBytePtr(a[0], &p, &len) || !extkit::ToSsize(a[1], &start) ||
      !extkit::ToSsize(a[2], &end)) {
    return nullptr;
  }
  if (end > len) end = len;
  const int r = IsSingleNameAt(p, start, end);
  return TruthResult(r < 0 ? -2 : r);
}

bool SplitOptions(PyObject* const* a, Py_ssize_t* start, Py_ssize_t* end, int* strip) {
  return extkit::ToSsize(a[1], 0, start) && extkit::ToSsize(a[2], kMaxEnd, end) &&
         Flag(a[3], 1, strip);
}

EXTKIT_FASTCALL(PySplitArguments) {
  SYMREC_PARSE("SplitArguments", 1, "s", "start", "end", "strip");
  SplitArgumentsArgs opt;
  opt.n = 3;
  if (!SplitOptions(a, &opt.start, &opt.end, &opt.strip)) return nullptr;
  return symrec::SplitArguments(a[0], &opt);
}

EXTKIT_FASTCALL(PySplitSubscripts) {
  SYMREC_PARSE("SplitSubscripts", 1, "s", "start", "end", "strip");
  SplitSubscriptsArgs opt;
  opt.n = 3;
  if (!SplitOptions(a, &opt.start, &opt.end, &opt.strip)) return nullptr;
  return symrec::SplitSubscripts(a[0], &opt);
}

EXTKIT_FASTCALL(PyFindEndSubscript) {
  SYMREC_PARSE("FindEndSubscript", 1, "s");
  return SsizeResult(symrec::FindEndSubscript(a[0]), -2);
}

EXTKIT_FASTCALL(PyGetFirstArgList) {
  SYMREC_PARSE("GetFirstArgList", 1, "ibytes");
  return symrec::GetFirstArgList(a[0]);
}

EXTKIT_FASTCALL(PySplitImportModFromAttrib) {
  SYMREC_PARSE("SplitImportModFromAttrib", 1, "dotted_name");
  return symrec::SplitImportModFromAttrib(a[0]);
}

EXTKIT_FASTCALL(PyPopLeadingPrefixes) {
  SYMREC_PARSE("PopLeadingPrefixes", 1, "ibytes");
  if (!BytesOrNone(a[0], "ibytes")) return nullptr;
  return symrec::PopLeadingPrefixes(a[0]);
}

EXTKIT_FASTCALL(PyPrefixWithLocationAndScope) {
  SYMREC_PARSE("PrefixWithLocationAndScope", 3, "info_bytes", "loc", "scope_name");
  if (!BytesOrNone(a[0], "info_bytes")) return nullptr;
  return symrec::PrefixWithLocationAndScope(a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(PyPrefixExprWithLocationAndScope) {
  SYMREC_PARSE("PrefixExprWithLocationAndScope", 3, "expr", "loc", "scope_name",
               "wrap_in_parens");
  PrefixExprWithLocationAndScopeArgs opt;
  opt.n = 1;
  if (!StrOrNone(a[2], "scope_name") || !Flag(a[3], 1, &opt.wrap_in_parens)) return nullptr;
  return symrec::PrefixExprWithLocationAndScope(a[0], a[1], a[2], &opt);
}

EXTKIT_FASTCALL(PyFindExplicitLocationAndScope) {
  SYMREC_PARSE("FindExplicitLocationAndScope", 1, "expr", "start", "end", "loc_cache");
  FindExplicitLocationAndScopeArgs opt;
  opt.n = 3;
  opt.loc_cache = a[3] ? a[3] : Py_None;
  if (!extkit::ToSsize(a[1], 0, &opt.start) || !extkit::ToSsize(a[2], kMaxEnd, &opt.end) ||
      !extkit::CheckExactArg(opt.loc_cache, gImp.place_memo.type, "loc_cache", true)) {
    return nullptr;
  }
  return symrec::FindExplicitLocationAndScope(a[0], &opt);
}

EXTKIT_FASTCALL(PyInfoContains) {
  SYMREC_PARSE("InfoContains", 2, "ibytes", "kinds");
  return TruthResult(symrec::InfoContains(a[0], a[1]));
}

EXTKIT_FASTCALL(PyInfoContainsEquiv) {
  SYMREC_PARSE("InfoContainsEquiv", 1, "ibytes");
  Ref kinds(PyTuple_Pack(4, var::kSetPrefix, var::kGetPrefix, var::kNonlocalPrefix,
                         var::kWithinExprPrefix));
  if (!kinds) return nullptr;
  const int r = symrec::InfoContains(a[0], kinds.get());
  return r < 0 ? nullptr : PyBool_FromLong(!r);
}

EXTKIT_FASTCALL(PyAppendToPossiblyNoneList) {
  SYMREC_PARSE("AppendToPossiblyNoneList", 2, "current_list", "val");
  Ref target(a[0] == Py_None ? PyList_New(0) : Py_NewRef(a[0]));
  if (!target || AppendTo(target.get(), a[1]) < 0) return nullptr;
  return target.release();
}

EXTKIT_FASTCALL(PyNextMatchingTokTypeIndex) {
  SYMREC_PARSE("NextMatchingTokTypeIndex", 2, "tok_type_list", "to_find", "start_i", "end_i",
               "non_nested");
  NextMatchingTokTypeIndexArgs opt;
  opt.n = 3;
  Py_ssize_t to_find;
  if (!extkit::ToSsize(a[1], &to_find)) return nullptr;
  if ((a[0] != Py_None && !extkit::CheckExactArg(a[0], &PyList_Type, "tok_type_list", false)) ||
      !extkit::ToSsize(a[2], 0, &opt.start_i) || !extkit::ToSsize(a[3], kMaxEnd, &opt.end_i) ||
      !Flag(a[4], 0, &opt.non_nested)) {
    return nullptr;
  }
  return SsizeResult(symrec::NextMatchingTokTypeIndex(a[0], to_find, &opt), -2);
}

EXTKIT_FASTCALL(PyFindNonNestedTokenInList) {
  SYMREC_PARSE("FindNonNestedTokenInList", 3, "tok_list", "tok", "start");
  const int start = PyLong_AsInt(a[2]);
  if (start == -1 && PyErr_Occurred()) return nullptr;
  return SsizeResult(symrec::FindNonNestedTokenInList(a[0], a[1], start), -2);
}

EXTKIT_FASTCALL(PyFindNestingEnd) {
  SYMREC_PARSE("FindNestingEnd", 2, "tok_list", "pos");
  Py_ssize_t pos;
  if (!extkit::CheckExactArg(a[0], &PyList_Type, "tok_list", false) ||
      !extkit::ToSsize(a[1], &pos)) {
    return nullptr;
  }
  return SsizeResult(symrec::FindNestingEnd(a[0], pos), -2);
}

EXTKIT_FASTCALL(PyJoinTokens) {
  SYMREC_PARSE("JoinTokens", 1, "toks");
  return symrec::JoinTokens(a[0]);
}

EXTKIT_FASTCALL(Py_TokenBytePartOfAlnum) {
  SYMREC_PARSE("_TokenBytePartOfAlnum", 1, "b");
  const long b = PyLong_AsLong(a[0]);
  if (b == -1 && PyErr_Occurred()) return nullptr;
  if (b < -128 || b > 127) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
    return nullptr;
  }
  return PyBool_FromLong(IsNameByte(static_cast<int>(b)));
}

EXTKIT_FASTCALL(PySplitUnionTypeHint) {
  SYMREC_PARSE("SplitUnionTypeHint", 1, "hint");
  if (!StrOrNone(a[0], "hint")) return nullptr;
  return symrec::SplitUnionTypeHint(a[0]);
}

EXTKIT_FASTCALL(PySubstituteTypeHints) {
  SYMREC_PARSE("SubstituteTypeHints", 2, "hint", "mapping", "multi_tok_mapping");
  if (!extkit::CheckExactArg(a[1], &PyDict_Type, "mapping", true)) return nullptr;
  return symrec::SubstituteTypeHints(a[0], a[1]);
}

PyObject* PyMatchingInfo(PyObject*, PyObject* args, PyObject* kwds) {
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_SetString(PyExc_TypeError, "MatchingInfo() takes no keyword arguments");
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError,
                    "MatchingInfo() missing 1 required positional argument: 'equivs'");
    return nullptr;
  }
  Ref prefixes(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
  if (!prefixes) return nullptr;
  auto* it = PyObject_GC_New(MatchingInfoIter, &gMatchingInfoIterType);
  if (!it) return nullptr;
  it->equivs = Py_NewRef(PyTuple_GET_ITEM(args, 0));
  it->prefixes = prefixes.release();
  it->parts = nullptr;
  it->next = 0;
  it->done = 0;
  PyObject_GC_Track(Obj(it));
  return Obj(it);
}

EXTKIT_FASTCALL(Py_GetNamedTupleDisplayName) {
  SYMREC_PARSE("_GetNamedTupleDisplayName", 2, "single", "loc_cache");
  if (!extkit::CheckExactArg(a[0], &gSingleResolvedType, "single", false)) return nullptr;
  return symrec::GetNamedTupleDisplayName(AsSri(a[0]), a[1]);
}

EXTKIT_FASTCALL(Py_GetDisplaySubscripts) {
  SYMREC_PARSE("_GetDisplaySubscripts", 3, "subscripts", "loc", "scope", "loc_cache");
  return symrec::GetDisplaySubscripts(a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(PyEncodeUrl) {
  SYMREC_PARSE("EncodeUrl", 1, "u");
  return symrec::EncodeUrl(a[0]);
}

EXTKIT_FASTCALL(PyDecodeUrl) {
  SYMREC_PARSE("DecodeUrl", 1, "encoded");
  return symrec::DecodeUrl(a[0]);
}

EXTKIT_FASTCALL(UpdatePossiblyNoneSet) {
  SYMREC_PARSE("UpdatePossiblyNoneSet", 2, "current_set", "values");
  return AddToPossiblyNone(a[0], gRes.update, a[1]);
}

CSingleResolvedInfo* SriSelf(PyObject* self) { return AsSri(self); }

EXTKIT_FASTCALL(PySri_Replace) {
  SYMREC_PARSE("Replace", 1, "ibytes", "scope");
  SingleResolvedReplaceArgs opt;
  opt.n = 1;
  opt.scope = a[1] ? a[1] : Py_None;
  if (!BytesOrNone(a[0], "ibytes") || !ScopeOrNone(opt.scope, "scope")) return nullptr;
  return Obj(SriSelf(self)->vtab->Replace(SriSelf(self), a[0], &opt));
}

EXTKIT_FASTCALL(PySri_ReplaceInfoBytes) {
  SYMREC_PARSE("ReplaceInfoBytes", 1, "ibytes");
  if (!BytesOrNone(a[0], "ibytes")) return nullptr;
  return Obj(SriSelf(self)->vtab->ReplaceInfoBytes(SriSelf(self), a[0]));
}

EXTKIT_FASTCALL(PySri_ReplaceScope) {
  SYMREC_PARSE("ReplaceScope", 1, "scope");
  if (!ScopeOrNone(a[0], "scope")) return nullptr;
  return Obj(SriSelf(self)->vtab->ReplaceScope(SriSelf(self), a[0]));
}

EXTKIT_FASTCALL(PySri_HasPrefix) {
  SYMREC_PARSE("_HasPrefix", 1, "prefixes");
  return TruthResult(SriSelf(self)->vtab->_HasPrefix(SriSelf(self), a[0]));
}

// Keyword-only copy with some fields replaced; a field not passed keeps its value.
EXTKIT_FASTCALL(PySri__replace) {
  static const char* const kNames[] = {"ibytes", "loc", "scope_name", "conditional", nullptr};
  static const extkit::Params kParams{"_replace", kNames, 0};
  PyObject* a[4];
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "_replace() takes 0 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  CSingleResolvedInfo* s = SriSelf(self);
  PyObject* ib = a[0] ? a[0] : s->ibytes;
  PyObject* cond = a[3] ? a[3] : s->conditional;
  if (!BytesOrNone(ib, "ibytes") || !BytesOrNone(cond, "conditional")) return nullptr;
  return Obj(symrec::SingleResolvedInfo(ib, a[1] ? a[1] : s->loc, a[2] ? a[2] : s->scope_name,
                                        cond, nullptr));
}

EXTKIT_FASTCALL(PySri_IsClass) {
  SYMREC_PARSE("IsClass", 0, "cls_name", "need_exact_subscripts");
  IsClassArgs opt;
  opt.n = 2;
  opt.cls_name = a[0] ? a[0] : Py_None;
  if (!Flag(a[1], 0, &opt.need_exact_subscripts)) return nullptr;
  return TruthResult(SriSelf(self)->vtab->IsClass(SriSelf(self), &opt));
}

EXTKIT_FASTCALL(PySri_IsLiteral) {
  SYMREC_PARSE("IsLiteral", 0, "cls_name");
  CSingleResolvedInfo* s = SriSelf(self);
  const int lit = s->vtab->IsLiteral(s);
  if (lit <= 0 || !a[0] || a[0] == Py_None) return TruthResult(lit);
  return TruthResult(s->vtab->ClassNameMatches(s, a[0], nullptr));
}

EXTKIT_FASTCALL(PySri_IsInstance) {
  SYMREC_PARSE("IsInstance", 0, "include_literals", "cls_name");
  IsInstanceArgs opt;
  opt.n = 2;
  opt.cls_name = a[1] ? a[1] : Py_None;
  if (!Flag(a[0], 1, &opt.include_literals)) return nullptr;
  return TruthResult(SriSelf(self)->vtab->IsInstance(SriSelf(self), &opt));
}

EXTKIT_FASTCALL(PySri_IsInstanceWithName) {
  SYMREC_PARSE("IsInstanceWithName", 1, "cls_name");
  return TruthResult(SriSelf(self)->vtab->IsInstanceWithName(SriSelf(self), a[0]));
}

EXTKIT_FASTCALL(PySri_ClassNameMatches) {
  SYMREC_PARSE("ClassNameMatches", 1, "cls_name", "need_exact_subscripts");
  ClassNameMatchesArgs opt;
  opt.n = 1;
  if (!Flag(a[1], 0, &opt.need_exact_subscripts)) return nullptr;
  return TruthResult(SriSelf(self)->vtab->ClassNameMatches(SriSelf(self), a[0], &opt));
}

EXTKIT_FASTCALL(PySri__SingleClassNameMatches) {
  SYMREC_PARSE("_SingleClassNameMatches", 1, "cls_name", "need_exact_subscripts");
  ClassNameMatchesArgs opt;
  opt.n = 1;
  if (!StrOrNone(a[0], "cls_name") || !Flag(a[1], 0, &opt.need_exact_subscripts)) return nullptr;
  return TruthResult(SriSelf(self)->vtab->_SingleClassNameMatches(SriSelf(self), a[0], &opt));
}

bool LocCacheArg(PyObject* o, LocCacheArgs* opt) {
  opt->n = 1;
  opt->loc_cache = o ? o : Py_None;
  return extkit::CheckInstanceArg(opt->loc_cache, gImp.place_memo.type, "loc_cache", true);
}

EXTKIT_FASTCALL(PySri_GetNamedTupleName) {
  SYMREC_PARSE("GetNamedTupleName", 0, "loc_cache");
  LocCacheArgs opt;
  if (!LocCacheArg(a[0], &opt)) return nullptr;
  return SriSelf(self)->vtab->GetNamedTupleName(SriSelf(self), &opt);
}

EXTKIT_FASTCALL(PySri_GetDefinitionFullyScoped) {
  SYMREC_PARSE("GetDefinitionFullyScoped", 0, "loc_cache");
  LocCacheArgs opt;
  if (!LocCacheArg(a[0], &opt)) return nullptr;
  return SriSelf(self)->vtab->GetDefinitionFullyScoped(SriSelf(self), &opt);
}

EXTKIT_FASTCALL(PySri_HasDecorator) {
  SYMREC_PARSE("HasDecorator", 1, "decorator_name");
  return TruthResult(SriHasDecorator(SriSelf(self), a[0]));
}

EXTKIT_FASTCALL(PySri_DefinedNameMatches) {
  SYMREC_PARSE("DefinedNameMatches", 1, "name", "ignore_subscripts", "ignore_indicies");
  DefinedNameMatchesArgs opt;
  opt.n = 2;
  if (!Flag(a[1], 0, &opt.ignore_subscripts) || !Flag(a[2], 0, &opt.ignore_indicies)) {
    return nullptr;
  }
  return TruthResult(SriSelf(self)->vtab->DefinedNameMatches(SriSelf(self), a[0], &opt));
}

#define SYMREC_SRI_NOARGS(pyname, wrap)                     \
  EXTKIT_FASTCALL(PySri_##pyname) {                         \
    SYMREC_PARSE_NONE(#pyname);                             \
    return wrap(SriSelf(self)->vtab->pyname(SriSelf(self))); \
  }
SYMREC_SRI_NOARGS(Prefix, )
SYMREC_SRI_NOARGS(IsDef, TruthResult)
SYMREC_SRI_NOARGS(IsMethod, TruthResult)
SYMREC_SRI_NOARGS(IsBoundMethod, TruthResult)
SYMREC_SRI_NOARGS(IsUnboundMethod, TruthResult)
SYMREC_SRI_NOARGS(IsFunction, TruthResult)
SYMREC_SRI_NOARGS(IsDefLineScope, TruthResult)
SYMREC_SRI_NOARGS(IsModule, TruthResult)
SYMREC_SRI_NOARGS(IsTypeHint, TruthResult)
SYMREC_SRI_NOARGS(IsPlainEquiv, TruthResult)
SYMREC_SRI_NOARGS(IsDecorator, TruthResult)
SYMREC_SRI_NOARGS(IsImportInfo, TruthResult)
SYMREC_SRI_NOARGS(GetImportName, )
SYMREC_SRI_NOARGS(GetClassNameOfInstance, )
SYMREC_SRI_NOARGS(GetInstanceName, )
SYMREC_SRI_NOARGS(GetDefinedScopeName, )
SYMREC_SRI_NOARGS(GetDefinedScope, )
SYMREC_SRI_NOARGS(GetClassScope, )
SYMREC_SRI_NOARGS(GetTypeHintBytes, )
SYMREC_SRI_NOARGS(IsClassHint, TruthResult)
SYMREC_SRI_NOARGS(GetInstanceHintFromClassHint, )
SYMREC_SRI_NOARGS(GetPlainEquivBytes, )
SYMREC_SRI_NOARGS(UnpackSetInfo, )
SYMREC_SRI_NOARGS(UnpackDecoratorInfo, )
SYMREC_SRI_NOARGS(HasSubscripts, TruthResult)
SYMREC_SRI_NOARGS(GetFullyScopedSubscripts, )
SYMREC_SRI_NOARGS(GetClassAsScopedExpr, )
#undef SYMREC_SRI_NOARGS

#define SYMREC_SRI_ENTRY(pyname) EXTKIT_METHOD_ENTRY(#pyname, PySri_##pyname, nullptr)
PyMethodDef gSriMethods[] = {
    SYMREC_SRI_ENTRY(Replace), SYMREC_SRI_ENTRY(ReplaceInfoBytes), SYMREC_SRI_ENTRY(ReplaceScope),
    EXTKIT_METHOD_ENTRY("_HasPrefix", PySri_HasPrefix, nullptr),
    EXTKIT_METHOD_ENTRY("_replace", PySri__replace, nullptr),
    SYMREC_SRI_ENTRY(Prefix), SYMREC_SRI_ENTRY(IsDef), SYMREC_SRI_ENTRY(IsMethod),
    SYMREC_SRI_ENTRY(IsBoundMethod), SYMREC_SRI_ENTRY(IsUnboundMethod),
    SYMREC_SRI_ENTRY(IsFunction), SYMREC_SRI_ENTRY(IsDefLineScope), SYMREC_SRI_ENTRY(IsModule),
    SYMREC_SRI_ENTRY(IsLiteral), SYMREC_SRI_ENTRY(IsTypeHint), SYMREC_SRI_ENTRY(IsPlainEquiv),
    SYMREC_SRI_ENTRY(IsDecorator), SYMREC_SRI_ENTRY(IsImportInfo),
    SYMREC_SRI_ENTRY(GetImportName), SYMREC_SRI_ENTRY(GetClassNameOfInstance),
    SYMREC_SRI_ENTRY(GetInstanceName), SYMREC_SRI_ENTRY(GetDefinedScopeName),
    SYMREC_SRI_ENTRY(GetDefinedScope), SYMREC_SRI_ENTRY(GetClassScope),
    SYMREC_SRI_ENTRY(GetTypeHintBytes), SYMREC_SRI_ENTRY(IsClassHint),
    SYMREC_SRI_ENTRY(GetInstanceHintFromClassHint), SYMREC_SRI_ENTRY(GetPlainEquivBytes),
    SYMREC_SRI_ENTRY(UnpackSetInfo), SYMREC_SRI_ENTRY(UnpackDecoratorInfo),
    SYMREC_SRI_ENTRY(IsClass), SYMREC_SRI_ENTRY(IsInstance), SYMREC_SRI_ENTRY(IsInstanceWithName),
    SYMREC_SRI_ENTRY(ClassNameMatches), SYMREC_SRI_ENTRY(_SingleClassNameMatches),
    SYMREC_SRI_ENTRY(DefinedNameMatches), SYMREC_SRI_ENTRY(HasDecorator),
    SYMREC_SRI_ENTRY(GetNamedTupleName), SYMREC_SRI_ENTRY(GetDefinitionFullyScoped),
    SYMREC_SRI_ENTRY(HasSubscripts), SYMREC_SRI_ENTRY(GetFullyScopedSubscripts),
    SYMREC_SRI_ENTRY(GetClassAsScopedExpr),
    {nullptr, nullptr, 0, nullptr}};
#undef SYMREC_SRI_ENTRY

_CExprOps* ExprOpsSelf(PyObject* self) { return reinterpret_cast<_CExprOps*>(self); }

bool RangeArgs(PyObject* const* a, Py_ssize_t* start, Py_ssize_t* end) {
  return extkit::ToSsize(a[0], 0, start) && extkit::ToSsize(a[1], kMaxEnd, end);
}

EXTKIT_FASTCALL(PyOps_IsDottedName) {
  SYMREC_PARSE("IsDottedName", 1, "expr", "start", "end");
  ExprRangeArgs opt;
  opt.n = 2;
  if (!StrOrNone(a[0], "expr") || !RangeArgs(a + 1, &opt.start, &opt.end)) return nullptr;
  return TruthResult(ExprOpsSelf(self)->vtab->IsDottedName(ExprOpsSelf(self), a[0], &opt));
}

EXTKIT_FASTCALL(PyOps_IsSlotName) {
  SYMREC_PARSE("IsSlotName", 1, "expr", "start", "end");
  ExprRangeArgs opt;
  opt.n = 2;
  if (!StrOrNone(a[0], "expr") || !RangeArgs(a + 1, &opt.start, &opt.end)) return nullptr;
  return TruthResult(ExprOpsSelf(self)->vtab->IsSlotName(ExprOpsSelf(self), a[0], &opt));
}

EXTKIT_FASTCALL(PyOps_SplitSubscriptsIntoTerms) {
  SYMREC_PARSE("SplitSubscriptsIntoTerms", 2, "s", "scope", "start", "end", "strip");
  SplitSubscriptsIntoTermsArgs opt;
  opt.n = 3;
  if (!StrOrNone(a[0], "s") || !ScopeOrNone(a[1], "scope") ||
      !RangeArgs(a + 2, &opt.start, &opt.end) || !Flag(a[4], 1, &opt.strip)) {
    return nullptr;
  }
  return ExprOpsSelf(self)->vtab->SplitSubscriptsIntoTerms(ExprOpsSelf(self), a[0], a[1], &opt);
}

EXTKIT_FASTCALL(PyOps_GetLocAndScopeFromDotImportStr) {
  SYMREC_PARSE("GetLocAndScopeFromDotImportStr", 1, "s", "start", "end");
  ExprRangeArgs opt;
  opt.n = 2;
  if (!StrOrNone(a[0], "s") || !RangeArgs(a + 1, &opt.start, &opt.end)) return nullptr;
  return ExprOpsSelf(self)->vtab->GetLocAndScopeFromDotImportStr(ExprOpsSelf(self), a[0], &opt);
}

PyMethodDef gExprOpsMethods[] = {
    EXTKIT_METHOD_ENTRY("IsDottedName", PyOps_IsDottedName, nullptr),
    EXTKIT_METHOD_ENTRY("IsSlotName", PyOps_IsSlotName, nullptr),
    EXTKIT_METHOD_ENTRY("SplitSubscriptsIntoTerms", PyOps_SplitSubscriptsIntoTerms, nullptr),
    EXTKIT_METHOD_ENTRY("GetLocAndScopeFromDotImportStr", PyOps_GetLocAndScopeFromDotImportStr,
                        nullptr),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef gResolvedFunctions[] = {
    EXTKIT_METHOD_ENTRY("FullyScopedName", PyFullyScopedName, nullptr),
    EXTKIT_METHOD_ENTRY("FullyScopedForScopeName", PyFullyScopedForScopeName, nullptr),
    EXTKIT_METHOD_ENTRY("FullyScopedNameWithScope", PyFullyScopedNameWithScope, nullptr),
    EXTKIT_METHOD_ENTRY("SingleResolvedInfoWithScope", PySingleResolvedInfoWithScope, nullptr),
    EXTKIT_METHOD_ENTRY("SingleResolvedInfo", PySingleResolvedInfo, nullptr),
    EXTKIT_METHOD_ENTRY("CreateSingleResolvedForModule", PyCreateSingleResolvedForModule, nullptr),
    EXTKIT_METHOD_ENTRY("CreateSingleResolvedForInstance", PyCreateSingleResolvedForInstance,
                        nullptr),
    EXTKIT_METHOD_ENTRY("CreateSingleResolvedForClass", PyCreateSingleResolvedForClass, nullptr),
    EXTKIT_METHOD_ENTRY("AddToPossiblyNoneSet", AddToPossiblyNoneSet, nullptr),
    EXTKIT_METHOD_ENTRY("EncodeUrl", PyEncodeUrl, nullptr),
    EXTKIT_METHOD_ENTRY("_GetDisplaySubscripts", Py_GetDisplaySubscripts, nullptr),
    EXTKIT_METHOD_ENTRY("_GetNamedTupleDisplayName", Py_GetNamedTupleDisplayName, nullptr),
    {"MatchingInfo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyMatchingInfo)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    EXTKIT_METHOD_ENTRY("SplitUnionTypeHint", PySplitUnionTypeHint, nullptr),
    EXTKIT_METHOD_ENTRY("SubstituteTypeHints", PySubstituteTypeHints, nullptr),
    EXTKIT_METHOD_ENTRY("NextMatchingTokTypeIndex", PyNextMatchingTokTypeIndex, nullptr),
    EXTKIT_METHOD_ENTRY("FindNonNestedTokenInList", PyFindNonNestedTokenInList, nullptr),
    EXTKIT_METHOD_ENTRY("FindNestingEnd", PyFindNestingEnd, nullptr),
    EXTKIT_METHOD_ENTRY("JoinTokens", PyJoinTokens, nullptr),
    EXTKIT_METHOD_ENTRY("_TokenBytePartOfAlnum", Py_TokenBytePartOfAlnum, nullptr),
    EXTKIT_METHOD_ENTRY("InfoContains", PyInfoContains, nullptr),
    EXTKIT_METHOD_ENTRY("InfoContainsEquiv", PyInfoContainsEquiv, nullptr),
    EXTKIT_METHOD_ENTRY("AppendToPossiblyNoneList", PyAppendToPossiblyNoneList, nullptr),
    EXTKIT_METHOD_ENTRY("PopLeadingPrefixes", PyPopLeadingPrefixes, nullptr),
    EXTKIT_METHOD_ENTRY("PrefixWithLocationAndScope", PyPrefixWithLocationAndScope, nullptr),
    EXTKIT_METHOD_ENTRY("PrefixExprWithLocationAndScope", PyPrefixExprWithLocationAndScope,
                        nullptr),
    EXTKIT_METHOD_ENTRY("FindExplicitLocationAndScope", PyFindExplicitLocationAndScope, nullptr),
    EXTKIT_METHOD_ENTRY("SplitTrailers", PySplitTrailers, nullptr),
    EXTKIT_METHOD_ENTRY("_AppendOneTrailer", Py_AppendOneTrailer, nullptr),
    EXTKIT_METHOD_ENTRY("_IsSingleName", Py_IsSingleName, nullptr),
    EXTKIT_METHOD_ENTRY("SplitArguments", PySplitArguments, nullptr),
    EXTKIT_METHOD_ENTRY("SplitSubscripts", PySplitSubscripts, nullptr),
    EXTKIT_METHOD_ENTRY("FindEndSubscript", PyFindEndSubscript, nullptr),
    EXTKIT_METHOD_ENTRY("GetFirstArgList", PyGetFirstArgList, nullptr),
    EXTKIT_METHOD_ENTRY("SplitImportModFromAttrib", PySplitImportModFromAttrib, nullptr),
    EXTKIT_METHOD_ENTRY("DecodeUrl", PyDecodeUrl, nullptr),
    EXTKIT_METHOD_ENTRY("UpdatePossiblyNoneSet", UpdatePossiblyNoneSet, nullptr),
    {nullptr, nullptr, 0, nullptr}};

#undef SYMREC_PARSE
#undef SYMREC_PARSE_NONE
}  // namespace py

int PublishTables(PyObject* m) {
  using extkit::Export;
#define SYMREC_EXPORT_VARIABLE(name) \
  if (Export(m, k##name, &var::name) < 0) return -1;
  SYMREC_OBJECT_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_SSIZE_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_KIND_VARIABLES(SYMREC_EXPORT_VARIABLE)
  SYMREC_EXPORT_VARIABLE(builtintypenames)
  SYMREC_EXPORT_VARIABLE(exprops)
  SYMREC_EXPORT_VARIABLE(packedops)
  SYMREC_EXPORT_VARIABLE(scopenameops)
#undef SYMREC_EXPORT_VARIABLE
#define SYMREC_EXPORT(name) \
  if (Export(m, k##name, &name) < 0) return -1;
  SYMREC_EXPORT(AppendScopeSuffixes)
  SYMREC_EXPORT(PrefixWithLocationAndScope)
  SYMREC_EXPORT(PrefixExprWithLocationAndScope)
  SYMREC_EXPORT(NonNestedSplitBytes)
  SYMREC_EXPORT(NonNestedSplitUnicode)
  SYMREC_EXPORT(BuildLiteralInfo)
  SYMREC_EXPORT(JoinInfoBytes)
  SYMREC_EXPORT(JoinTwoScopeNames)
  SYMREC_EXPORT(SpecializeScopeName)
  SYMREC_EXPORT(NonNestedSplit)
  SYMREC_EXPORT(CreateSingleResolvedForModule)
  SYMREC_EXPORT(DecodeStringLiteral)
  SYMREC_EXPORT(EncodeStringLiteral)
  SYMREC_EXPORT(EncodeUrl)
  SYMREC_EXPORT(EnsureScopeNameIndicies)
  SYMREC_EXPORT(GetClassForInstanceName)
  SYMREC_EXPORT(GetInstanceNameForClass)
  SYMREC_EXPORT(GetSpecializedClassName)
  SYMREC_EXPORT(LeafScopeName)
  SYMREC_EXPORT(ObjectForStringLiteral)
  SYMREC_EXPORT(ParentAndLeafScopeNames)
  SYMREC_EXPORT(ParentScopeName)
  SYMREC_EXPORT(PopLeadingPrefixes)
  SYMREC_EXPORT(RemoveAllScopeNameSubscripts)
  SYMREC_EXPORT(ScopeNameDefinedByInfo)
  SYMREC_EXPORT(SplitScopeNameFromSuffixes)
  SYMREC_EXPORT(SplitScopeNames)
  SYMREC_EXPORT(SplitTrailers)
  SYMREC_EXPORT(StripSubscriptsFromLeafScopeName)
  SYMREC_EXPORT(CreateSingleResolvedForClass)
  SYMREC_EXPORT(CreateSingleResolvedForInstance)
  SYMREC_EXPORT(FindExplicitLocationAndScope)
  SYMREC_EXPORT(RemoveAllScopeIndicies)
  SYMREC_EXPORT(RemoveAllScopeSuffixes)
  SYMREC_EXPORT(SplitArguments)
  SYMREC_EXPORT(SplitSubscripts)
  SYMREC_EXPORT(BuildArgInfo)
  SYMREC_EXPORT(BuildDecoratorInfo)
  SYMREC_EXPORT(NonNestedFind)
  SYMREC_EXPORT(NonNestedFindBytes)
  SYMREC_EXPORT(FindEndOfPossibleIndexSuffix)
  SYMREC_EXPORT(NextMatchingTokTypeIndex)
  SYMREC_EXPORT(FindEndSubscript)
  SYMREC_EXPORT(_NonInlineNextNonNestedUtf8PtrIndex)
  SYMREC_EXPORT(InfoContains)
  SYMREC_EXPORT(ScopeNameMatches)
  SYMREC_EXPORT(AllDotsInSlice)
  SYMREC_EXPORT(IsAfterNameTok)
  SYMREC_EXPORT(IsSingleNameWithSuffixes)
  SYMREC_EXPORT(InfoDefinesScope)
  SYMREC_EXPORT(IsDictLiteral)
  SYMREC_EXPORT(IsFloat)
  SYMREC_EXPORT(IsInstanceScope)
  SYMREC_EXPORT(IsPrivateName)
  SYMREC_EXPORT(IsSingleScopeName)
  SYMREC_EXPORT(IsTupleLiteral)
  SYMREC_EXPORT(IsWrappedInParens)
  SYMREC_EXPORT(IsSemiPrivateName)
  SYMREC_EXPORT(UnpackDefInfoStr)
  SYMREC_EXPORT(FullyScopedName)
  SYMREC_EXPORT(FullyScopedForScopeName)
  SYMREC_EXPORT(FullyScopedNameWithScope)
  SYMREC_EXPORT(NormalizedScope)
  SYMREC_EXPORT(Scope)
  SYMREC_EXPORT(GlobalScope)
  SYMREC_EXPORT(WildcardScope)
  SYMREC_EXPORT(SingleResolvedInfo)
  SYMREC_EXPORT(SingleResolvedInfoWithScope)
  SYMREC_EXPORT(UnpackClassInfo)
#undef SYMREC_EXPORT
  return 0;
}

int PublishClasses(PyObject* m) {
  using extkit::PublishType;
  if (InitResolvedNames() < 0) return -1;
  gMatchingInfoIterType.tp_iter = PyObject_SelfIter;
  gMatchingInfoIterType.tp_iternext = MatchingInfoIter_next;
  gMatchingInfoIterType.tp_traverse = MatchingInfoIterGc::Traverse;
  gMatchingInfoIterType.tp_clear = MatchingInfoIterGc::Clear;
  gMatchingInfoIterType.tp_dealloc = MatchingInfoIterGc::Dealloc;
  if (PyType_Ready(&gMatchingInfoIterType) < 0) return -1;
  gSingleResolvedType.tp_new = Sri_new;
  gSingleResolvedType.tp_dealloc = SingleResolved_dealloc;
  gSingleResolvedType.tp_hash = Sri_hash;
  gSingleResolvedType.tp_richcompare = Sri_richcompare;
  gSingleResolvedType.tp_repr = Sri_repr;
  gSingleResolvedType.tp_members = gSriMembers;
  gSingleResolvedType.tp_methods = py::gSriMethods;
  if (PublishType(m, &gSingleResolvedType, &kSingleResolvedVtab) < 0) return -1;

  gScopeType.tp_new = Scope_new;
  gScopeType.tp_init = Scope_init;
  gScopeType.tp_dealloc = Scope_dealloc;
  gScopeType.tp_hash = Scope_hash;
  gScopeType.tp_richcompare = Scope_richcompare;
  gScopeType.tp_repr = Scope_repr;
  gScopeType.tp_methods = py::gScopeMethods;
  gScopeType.tp_members = py::gScopeMembers;
  gScopeType.tp_weaklistoffset = offsetof(CScope, _weakreflist);
  gScopeType.tp_doc = "The interned value of one scope: a location and a scope name.";
  if (PublishType(m, &gScopeType, &kScopeVtab) < 0) return -1;

  gFullyScopedNameType.tp_new = Fsn_new;
  gFullyScopedNameType.tp_dealloc = FullyScopedName_dealloc;
  gFullyScopedNameType.tp_hash = Fsn_hash;
  gFullyScopedNameType.tp_richcompare = Fsn_richcompare;
  gFullyScopedNameType.tp_repr = Fsn_repr;
  gFullyScopedNameType.tp_members = gFsnMembers;
  gFullyScopedNameType.tp_getset = gFsnGetSet;
  gFullyScopedNameType.tp_methods = py::gFsnMethods;
  gFullyScopedNameType.tp_doc =
      "Python expression text together with the scope in which it is evaluated (the name\n"
      "is a misnomer: it holds any scoped expression, not only names).";
  if (PublishType(m, &gFullyScopedNameType, &kFullyScopedNameVtab) < 0) return -1;

  gUnpackedClassInfoType.tp_new = NoneFieldsNew<CUnpackedClassInfo, 3>;
  gUnpackedClassInfoType.tp_init = UnpackedClassInfo_init;
  gUnpackedClassInfoType.tp_richcompare = UnpackedClassInfo_richcompare;
  gUnpackedClassInfoType.tp_hash = PyObject_HashNotImplemented;
  gUnpackedClassInfoType.tp_members = gClassInfoMembers;
  gUnpackedClassInfoType.tp_dealloc = UnpackedClassInfo_dealloc;
  gUnpackedClassInfoType.tp_traverse = UnpackedClassInfoGc::Traverse;
  gUnpackedClassInfoType.tp_clear = UnpackedClassInfoGc::Clear;
  if (PublishType(m, &gUnpackedClassInfoType, nullptr) < 0) return -1;

  gDefInfoType.tp_new = NoneFieldsNew<CDefInfo, 7>;
  gDefInfoType.tp_init = DefInfo_init;
  gDefInfoType.tp_repr = DefInfo_repr;
  gDefInfoType.tp_methods = gDefInfoMethods;
  gDefInfoType.tp_members = gDefInfoMembers;
  gDefInfoType.tp_dealloc = DefInfo_dealloc;
  if (PublishType(m, &gDefInfoType, nullptr) < 0) return -1;

  gKindFilterType.tp_new = KindFilter_new;
  gKindFilterType.tp_init = KindFilter_init;
  gKindFilterType.tp_methods = py::gKindFilterMethods;
  gKindFilterType.tp_members = gKindFilterMembers;
  gKindFilterType.tp_getset = gKindFilterGetSet;
  gKindFilterType.tp_dealloc = KindFilterGc::Dealloc;
  gKindFilterType.tp_traverse = KindFilterGc::Traverse;
  gKindFilterType.tp_clear = KindFilterGc::Clear;
  gKindFilterType.tp_doc =
      "The filter passed to CSingleResolvedIter to choose the kinds of info it returns.";
  if (PublishType(m, &gKindFilterType, &kKindFilterVtab) < 0) return -1;

  gScopeNameOpsType.tp_new = OpsNew<_CScopeNameOps, &kOpsVtab>;
  gScopeNameOpsType.tp_dealloc = PlainDealloc;
  gScopeNameOpsType.tp_methods = py::gOpsMethods;
  if (PublishType(m, &gScopeNameOpsType, &kOpsVtab) < 0) return -1;

  gBuiltinTypeNamesType.tp_new = BuiltinTypeNames_new;
  gBuiltinTypeNamesType.tp_init = BuiltinTypeNames_init;
  gBuiltinTypeNamesType.tp_dealloc = BuiltinTypeNames_dealloc;
  gBuiltinTypeNamesType.tp_traverse = BuiltinTypeNames_traverse;
  gBuiltinTypeNamesType.tp_clear = BuiltinTypeNames_clear;
  gBuiltinTypeNamesType.tp_members = gBuiltinTypeNamesMembers;
  if (PublishType(m, &gBuiltinTypeNamesType, nullptr) < 0) return -1;

  gExprOpsType.tp_new = OpsNew<_CExprOps, &kExprOpsVtab>;
  gExprOpsType.tp_dealloc = PlainDealloc;
  gExprOpsType.tp_methods = py::gExprOpsMethods;
  if (PublishType(m, &gExprOpsType, &kExprOpsVtab) < 0) return -1;

  gDeclTypeParamType.tp_new = NoneFieldsNew<CUnpackedDeclTypeParam, 4>;
  gDeclTypeParamType.tp_init = DeclTypeParam_init;
  gDeclTypeParamType.tp_repr = DeclTypeParam_repr;
  gDeclTypeParamType.tp_getset = gDeclTypeParamGetSet;
  gDeclTypeParamType.tp_doc = "CUnpackedDeclTypeParam(name, prefix=None, expr=None, default=None)\n"
                              "--\n\nOne declared type parameter; the name can be None.";
  gDeclTypeParamType.tp_dealloc = DeclTypeParam_dealloc;
  if (PublishType(m, &gDeclTypeParamType, nullptr) < 0) return -1;

  gPackedOpsType.tp_new = OpsNew<_CPackedOps, &kPackedOpsVtab>;
  gPackedOpsType.tp_dealloc = PlainDealloc;
  gPackedOpsType.tp_methods = py::gPackedOpsMethods;
  if (PublishType(m, &gPackedOpsType, &kPackedOpsVtab) < 0) return -1;

  gCacheType.tp_new = Cache_new;
  gCacheType.tp_init = Cache_init;
  gCacheType.tp_dealloc = CacheGc::Dealloc;
  gCacheType.tp_traverse = CacheGc::Traverse;
  gCacheType.tp_clear = Cache_clear;
  gCacheType.tp_methods = gCacheMethods;
  gCacheType.tp_members = py::gCacheMembers;
  return PublishType(m, &gCacheType, &kCacheVtab);
}

// The other modules' types, then their variables, then their functions, module by
// module.  Importing a module that is not loaded yet loads it here.
int ImportDependencies() {
  using extkit::Import;
  using extkit::ImportType;
  gImp.type_type = ImportType("builtins", "type", sizeof(PyHeapTypeObject));
  if (!gImp.type_type) return -1;
  gImp.bool_type =
      ImportType("builtins", "bool", offsetof(PyLongObject, long_value.ob_digit));
  if (!gImp.bool_type) return -1;
  gImp.complex_type = ImportType("builtins", "complex", sizeof(PyComplexObject));
  if (!gImp.complex_type) return -1;
  quickget::Shared& qg = quickget::gShared;
  destroyable::Shared& ds = destroyable::gShared;
  if (octetbuf::ImportClasses(gImp.writer, gImp.reader) < 0 ||
      textkit::gShared.textposinfo.Bind(textkit::kModuleName, "_CTextPosInfo") < 0 ||
      qg.logger.Bind(quickget::kModuleName, "CLogger") < 0 ||
      qg.tokenizer.Bind(quickget::kModuleName, "CStringTokenizer") < 0 ||
      qg.search.Bind(quickget::kModuleName, "CNonNestedSearch") < 0) {
    return -1;
  }
  ds.handler_record = ImportType(destroyable::kModuleName, "_CHandlerRecord",
                                 sizeof(destroyable::_CHandlerRecord));
  if (!ds.handler_record) return -1;
  ds.emission_stack_item = ImportType(destroyable::kModuleName, "_CEmissionStackItem",
                                      sizeof(destroyable::_CEmissionStackItem));
  if (!ds.emission_stack_item || ds.destroyable.Bind(destroyable::kModuleName, "CDestroyable") < 0 ||
      gImp.place_memo.Bind(placememo::kModuleName, "CPlaceMemo") < 0 ||
      gImp.scanner.Bind(srccodetools::kModuleName, "CNonNestedScanner") < 0 ||
      gImp.arg_text_info.Bind(srccodetools::kModuleName, "CArgTextInfo") < 0) {
    return -1;
  }

  const char* dm = destroyable::kModuleName;
  if (Import(quickget::kModuleName, quickget::kTimeFunc, qg.TimeFunc) < 0 ||
      Import(dm, destroyable::k_gClassSignalHandlers, ds._gClassSignalHandlers) < 0 ||
      Import(dm, destroyable::k_gEmissionStack, ds._gEmissionStack) < 0 ||
      Import(dm, destroyable::k_gQObjectClass, ds._gQObjectClass) < 0 ||
      Import(dm, destroyable::k_gQtMainloopMod, ds._gQtMainloopMod) < 0 ||
      Import(dm, destroyable::k_gSignalsForCls, ds._gSignalsForCls) < 0 ||
      Import(dm, destroyable::k_kEmptyFrozenset, ds._kEmptyFrozenset) < 0 ||
      Import(dm, destroyable::k_gLogAllEmissions, ds._gLogAllEmissions) < 0 ||
      Import(dm, destroyable::k_gTriedToImportQObject, ds._gTriedToImportQObject) < 0 ||
      Import(dm, destroyable::k_gTriedToImportQtMainloopMod, ds._gTriedToImportQtMainloopMod) < 0) {
    return -1;
  }

  const char* om = octetbuf::kModuleName;
  const char* tm = textkit::kModuleName;
  const char* qm = quickget::kModuleName;
  textkit::Shared& tk = textkit::gShared;
  if (Import(om, octetbuf::kReleaseWritableOctetBuf, gImp.ReleaseWritableOctetBuf) < 0 ||
      Import(om, octetbuf::kObtainWritableOctetBuf, gImp.ObtainWritableOctetBuf) < 0 ||
      Import(tm, textkit::kUtf8Concat5, tk.Utf8Concat5) < 0 ||
      Import(tm, textkit::kIntern, gImp.Intern) < 0 ||
      Import(tm, textkit::kAsStr, tk.AsStr) < 0 ||
      Import(tm, textkit::kAsUtf8, gImp.AsUtf8) < 0 ||
      Import(tm, textkit::kBytesForInteger, gImp.BytesForInteger) < 0 ||
      Import(tm, textkit::kAsStrFromPtr, gImp.AsStrFromPtr) < 0 ||
      Import(tm, textkit::kAsUtf8FromPtr, gImp.AsUtf8FromPtr) < 0 ||
      Import(tm, textkit::k_NonInlineUcs4CharAtUtf8Pos, tk._NonInlineUcs4CharAtUtf8Pos) < 0 ||
      Import(tm, textkit::kCharOffsetForUtf8Offset, gImp.CharOffsetForUtf8Offset) < 0 ||
      Import(tm, textkit::kIntegerForBytes, gImp.IntegerForBytes) < 0 ||
      Import(tm, textkit::kUtf8Len, gImp.Utf8Len) < 0 ||
      Import(tm, textkit::kIsUtf8LeadByte, tk.IsUtf8LeadByte) < 0 ||
      Import(tm, textkit::kGetOneByte, gImp.GetOneByte) < 0 ||
      Import(qm, quickget::kJoinSortedInfoBytes, gImp.JoinSortedInfoBytes) < 0 ||
      Import(qm, quickget::kTokenize, gImp.Tokenize) < 0 ||
      Import(qm, quickget::kGetTokenEnd, gImp.GetTokenEnd) < 0 ||
      Import(qm, quickget::kGetTokenEndUtf8PtrAndLen, gImp.GetTokenEndUtf8PtrAndLen) < 0 ||
      Import(qm, quickget::k_FindStringEndNonNested, qg._FindStringEndNonNested) < 0 ||
      Import(qm, quickget::kGetTokenType, gImp.GetTokenType) < 0 ||
      Import(qm, quickget::kGetTokenTypeFromUtf8Ptr, gImp.GetTokenTypeFromUtf8Ptr) < 0 ||
      Import(placememo::kModuleName, placememo::kGetLocCache, gImp.GetLocCache) < 0 ||
      Import(srccodetools::kModuleName, srccodetools::kParseDefArgs, gImp.ParseDefArgs) < 0) {
    return -1;
  }
  return Import(srccodetools::kModuleName, srccodetools::kParseDefSubscripts,
                gImp.ParseDefSubscripts);
}

// The Python-level imports of the module body, each bound under its own name.
int ImportPythonModules(PyObject* m) {
  const std::pair<const char*, const char*> modules[] = {
      {"sys", "sys"},
      {"typing", "typing"},
      {"weakref", "weakref"},
      {"ast", "ast"},
      {"pysource._quickget", "_quickget"},
      {"pysource.octetbuf", "octetbuf"},
      {"pysource.manager", "manager"},
      {"pysource.srccodetools", "srccodetools"},
      {"pysource.textkit", "textkit"},
      {"pysource", "pysource"},
      {"zirkbase.location", "location"},
      {"zirkbase.util", "util"},
      {"zirkbase", "zirkbase"},
  };
  for (const auto& [full, name] : modules) {
    Ref mod(PyImport_ImportModule(full));
    if (!mod || PyModule_AddObjectRef(m, name, mod.get()) < 0) return -1;
  }
  return 0;
}

// The constants in creation order, bound into the namespace in one update (kinds and
// machine words as ints); kClassInstanceSuffixAsStr and kScopeNameSep are bound
// directly as they are made.
int MakeConstants(PyObject* m) {
  Ref ns(PyDict_New());
  if (!ns) return -1;
  // Binds `value` (a new reference, null on failure) as `name`, keeping it in `*slot`
  // too when the constant is an exported variable.
  auto bind = [&](const char* name, PyObject* value, PyObject** slot = nullptr) {
    Ref owned(value);
    if (!owned || PyDict_SetItemString(ns.get(), name, owned.get()) < 0) return false;
    if (slot) extkit::SetField(*slot, owned.get());
    return true;
  };
  auto bind_int = [&](const char* name, long v) { return bind(name, PyLong_FromLong(v)); };
  auto add_directly = [&](const char* name, const char* text) {
    Ref value(PyUnicode_FromString(text));
    return value && PyModule_AddObjectRef(m, name, value.get()) == 0;
  };
  if (!bind("kEmptyFrozenSet", PyFrozenSet_New(nullptr), &var::kEmptyFrozenSet)) return -1;

  struct Row {
    const char* prefix_name;
    PyObject** prefix;  // null for a Python-only constant
    const char* kind_name;
    char* kind;
    const char* text;
    const char* str_name = nullptr;  // the str form, when the prefix has one
    PyObject** str_slot = nullptr;
  };
#define SYMREC_ROW(base, text) \
  {"k" #base "Prefix", &var::k##base##Prefix, "k" #base "Kind", &var::k##base##Kind, text}
  const Row rows[] = {
      SYMREC_ROW(Set, ":n"),
      SYMREC_ROW(Get, ":g"),
      SYMREC_ROW(SetTypeHint, ":H"),
      SYMREC_ROW(Nonlocal, ":o"),
      SYMREC_ROW(Global, ":G"),
      SYMREC_ROW(WithinExpr, ":h"),
      SYMREC_ROW(Import, ":p"),
      SYMREC_ROW(FromImport, ":f"),
      SYMREC_ROW(ImportAsName, ":A"),
      SYMREC_ROW(Decorator, ":@"),
      {"kSpecificScopePrefix", &var::kSpecificScopePrefix, "kSpecificScopeKind",
       &var::kSpecificScopeKind, ":s", "kSpecificScopePrefixStr", &var::kSpecificScopePrefixStr},
      {"kSpecificUrlPrefix", &var::kSpecificUrlPrefix, "kSpecificUrlKind", &var::kSpecificUrlKind,
       ":u", "kSpecificUrlPrefixStr", &var::kSpecificUrlPrefixStr},
      SYMREC_ROW(BuiltinModule, ":B"),
      SYMREC_ROW(TypingModule, ":T"),
      SYMREC_ROW(BuiltinClass, ":b"),
      SYMREC_ROW(TypedLiteral, ":t"),
      {"kArgPrefix", &var::kArgPrefix, "kArgKind", &var::kArgKind, ":a", "kArgPrefixStr"},
      SYMREC_ROW(TypeHint, ":y"),
      {"kPlainEquivSpec", &var::kPlainEquivSpec, "kPlainEquivKind", &var::kPlainEquivKind, ":!"},
      SYMREC_ROW(ExpressionEquiv, ":O"),
      SYMREC_ROW(Method, ":m"),
      SYMREC_ROW(UnboundMethod, ":U"),
      SYMREC_ROW(Function, ":d"),
      SYMREC_ROW(Class, ":c"),
      SYMREC_ROW(Self, ":l"),
      SYMREC_ROW(Instance, ":i"),
      SYMREC_ROW(Module, ":M"),
      SYMREC_ROW(InferredTypeHint, ":Y"),
      SYMREC_ROW(Conditional, ":I"),
      SYMREC_ROW(Called, ":C"),
      SYMREC_ROW(TypeParameter, ":P"),
      SYMREC_ROW(GenericTypeAlias, ":E"),
      SYMREC_ROW(DefLineScope, ":D"),
      SYMREC_ROW(LogicalIndex, ":L"),
      {"kAugAssignPrefix", nullptr, "kAugAssignKind", nullptr, ":W"},
      SYMREC_ROW(DiscardCallResultStatement, ":X"),
      SYMREC_ROW(SetTrailers, ":N"),
  };
#undef SYMREC_ROW
  for (const Row& row : rows) {
    Ref prefix(PyBytes_FromString(row.text));
    if (!prefix || !bind(row.prefix_name, Py_NewRef(prefix.get()), row.prefix)) return -1;
    // Byte 1 of the prefix, as the interpreter's OrdAt reads it.
    const Py_ssize_t code = textkit::OrdAt(prefix.get(), 1);
    if (code < 0) return -1;
    if (row.kind) *row.kind = static_cast<char>(code);
    if (!bind_int(row.kind_name, static_cast<signed char>(code))) return -1;
    if (row.str_name && !bind(row.str_name, AsStr(prefix.get()), row.str_slot)) return -1;
    if (row.prefix == &var::kDecoratorPrefix &&
        (!bind("kClassInstanceSuffix", PyBytes_FromString(":"), &var::kClassInstanceSuffix) ||
         !add_directly("kClassInstanceSuffixAsStr", ":"))) {
      return -1;
    }
  }
  if (!bind("kIterationSubscript", PyBytes_FromString("[]"), &var::kIterationSubscript) ||
      !bind("kIterationSubscriptStr", PyUnicode_FromString("[]")) ||
      !bind("kTypingModuleSymbol", PyBytes_FromString("()"), &var::kTypingModuleSymbol) ||
      !bind("kTypingModuleSymbolStr", PyUnicode_FromString("()"), &var::kTypingModuleSymbolStr)) {
    return -1;
  }
  // The dotted forms are the symbol followed by "." and by ".Any".
  const char* symbol = PyBytes_AS_STRING(var::kTypingModuleSymbol);
  if (!bind("kTypingModuleSymbolDot", PyBytes_FromFormat("%s.", symbol),
            &var::kTypingModuleSymbolDot) ||
      !bind("kTypingModuleSymbolDotStr", PyUnicode_FromFormat("%U.", var::kTypingModuleSymbolStr),
            &var::kTypingModuleSymbolDotStr) ||
      !bind("kTypingModuleSymbolDotAny", PyBytes_FromFormat("%s.Any", symbol),
            &var::kTypingModuleSymbolDotAny) ||
      !bind("kTypingModuleSymbolDotAnyStr",
            PyUnicode_FromFormat("%U.Any", var::kTypingModuleSymbolStr),
            &var::kTypingModuleSymbolDotAnyStr)) {
    return -1;
  }
  var::kPrefixLen = 2;
  var::kUnknownLogicalIndex = kNoLogicalIndex;
  if (!bind_int("kPrefixLen", static_cast<long>(var::kPrefixLen)) ||
      !bind("kScopeIndexSep", PyUnicode_FromString("|"), &var::kScopeIndexSep) ||
      !add_directly("kScopeNameSep", ".") ||
      !bind("kModuleScopeName", PyUnicode_FromString(""), &var::kModuleScopeName) ||
      !bind("kWildcardScope", PyUnicode_FromString("*"), &var::kWildcardScope) ||
      !bind("kPackageDirScope", PyUnicode_FromString("<dir>")) ||
      !bind("kSelfTypeVarName", PyUnicode_FromString(":l"), &var::kSelfTypeVarName) ||
      !bind_int("kUnknownLogicalIndex", static_cast<long>(var::kUnknownLogicalIndex))) {
    return -1;
  }
  return PyDict_Update(gModuleDict, ns.get());
}

// A new instance of `type` made by calling it without arguments, bound as `name`.
template <class T>
int MakeSingleton(PyObject* m, PyTypeObject* type, const char* name, T*& slot) {
  PyObject* obj = PyObject_CallNoArgs(Obj(type));
  if (!obj) return -1;
  Py_XSETREF(slot, reinterpret_cast<T*>(obj));
  return PyModule_AddObjectRef(m, name, obj);
}

int Body(PyObject* m) {
  gModuleDict = PyModule_GetDict(m);
  if (extkit::ReadDebugChecks() < 0 || InternAll() < 0 || ReadBuiltin(gBuiltinObject, "object") < 0 ||
      ReadBuiltin(gBuiltinEnumerate, "enumerate") < 0 || ReadBuiltin(gBuiltinPrint, "print") < 0) {
    return -1;
  }
#define SYMREC_SET_NONE(name) Py_XSETREF(var::name, Py_NewRef(Py_None));
  SYMREC_OBJECT_VARIABLES(SYMREC_SET_NONE)
#undef SYMREC_SET_NONE
  Py_XSETREF(gSentinel, Py_NewRef(Py_None));
  Py_XSETREF(gSearchSlot, Py_NewRef(Py_None));
  Py_XSETREF(gTrailerSplitterSlot, Py_NewRef(Py_None));

  // This module's own copy of the shared declarations points at its definitions.
  Shared& own = gShared;
  own.Scope = Scope;
  own.NormalizedScope = NormalizedScope;
  own.GlobalScope = GlobalScope;
  own.WildcardScope = WildcardScope;
  own.ParentScopeName = ParentScopeName;
  own.ParentAndLeafScopeNames = ParentAndLeafScopeNames;
  own.RemoveAllScopeNameSubscripts = RemoveAllScopeNameSubscripts;
  own.FullyScopedNameWithScope = FullyScopedNameWithScope;
  own._NonInlineNextNonNestedUtf8PtrIndex = _NonInlineNextNonNestedUtf8PtrIndex;
  own.scopenameops = &var::scopenameops;
  own.scope.type = &gScopeType;
  own.scope.methods = &kScopeVtab;
  own.scope_name_ops.type = &gScopeNameOpsType;
  own.scope_name_ops.methods = &kOpsVtab;

  if (PublishTables(m) < 0 || PublishClasses(m) < 0 || ImportDependencies() < 0) return -1;

  if (extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      extkit::AddMethods(gImp.place_memo.type, placememo::gInlineMethodDefs) < 0 ||
      extkit::BindInlineFunctions(m, gInlineFunctionDefs, kModuleName) < 0 ||
      extkit::AddMethods(&gScopeType, gScopeInlineMethodDefs) < 0 ||
      ImportPythonModules(m) < 0 || MakeConstants(m) < 0) {
    return -1;
  }

  Py_SETREF(gSentinel, PyObject_CallNoArgs(gBuiltinObject));
  if (!gSentinel) return -1;
  PyObject* cache = PyObject_CallNoArgs(Obj(&gCacheType));
  if (!cache) return -1;
  Py_XSETREF(gScopeCache, AsCache(cache));
  Py_SETREF(gSearchSlot, PyObject_CallNoArgs(Obj(quickget::gShared.search.type)));
  if (!gSearchSlot) return -1;

  if (PyModule_AddFunctions(m, py::gFunctions) < 0 ||
      PyModule_AddFunctions(m, py::gInfoFunctions) < 0 ||
      PyModule_AddFunctions(m, py::gResolvedFunctions) < 0) {
    return -1;
  }
  // The kind predicates' names answer with their generic forms.
  for (const auto& [name, generic] : {std::pair{"IsDefKind", "_ByteCodeIsDefKind"},
                                      std::pair{"IsDefOrClassKind", "_ByteCodeIsDefOrClassKind"}}) {
    PyObject* fn = PyDict_GetItemString(gModuleDict, generic);  // borrowed
    if (!fn || PyModule_AddObjectRef(m, name, fn) < 0) return -1;
  }

  if (MakeSingleton(m, &gScopeNameOpsType, "scopenameops", var::scopenameops) < 0 ||
      MakeSingleton(m, &gBuiltinTypeNamesType, "builtintypenames", var::builtintypenames) < 0) {
    return -1;
  }
  Ref placememo_module(PyImport_ImportModule(placememo::kModuleName));
  if (!placememo_module || PyModule_AddObjectRef(m, "placememo", placememo_module.get()) < 0) {
    return -1;
  }
  if (MakeSingleton(m, &gExprOpsType, "exprops", var::exprops) < 0) return -1;
  return MakeSingleton(m, &gPackedOpsType, "packedops", var::packedops);
}

}  // namespace
}  // namespace symrec

EXTKIT_MODULE(symrec, "pysource.symrec", symrec::Body)
