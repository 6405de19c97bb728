// pysource.stmtline: the logical-line record and its embedded-expression record, the
// statement kinds and the classification of a line's tokens into one, the pooled
// builder that makes every logical line (joining its f-strings and collecting the
// expression lines of f-string fields and type hints), the word lists of a line, the
// readers of text into logical lines, and the token-index helpers.
#include "pysource/stmtline.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/objectset.h"
#include "extkit/sequence.h"
#include "parsetools/stmtlinemodule.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/stmtlinefed.h"
#include "pysource/stmtlinereduced.h"
#include "pysource/stmtlinetexts.h"
#include "pysource/textkit.h"

namespace stmtline {
namespace {

using extkit::Ref;

static_assert(sizeof(int) == sizeof(int32_t), "the 32-bit fields are exposed as C int");

// ---------------------------------------------------------------------------
// Module state.

PyObject* gKindVars[kKindCount] = {};  // the kind variables that gShared.kinds points at
PyObject* gFirstNameLookup = nullptr;  // first significant token -> kind; module-private
PyObject* gIgnoreAsync = nullptr;      // frozenset({"async"})
PyObject* gWordFindall = nullptr;      // findall of the compiled "\w+"; module-private
PyObject* gModuleDict = nullptr;       // for the look-ups by name at call time
Py_ssize_t gMaxSize = PY_SSIZE_T_MAX;  // sys.maxsize at load

// Interned once at load.
PyObject* gEmptyStr = nullptr;
PyObject* gHashStr = nullptr;
PyObject* gColonStr = nullptr;
PyObject* gCopyName = nullptr;
PyObject* gSetScopeNameName = nullptr;
PyObject* gFindTokenEndPositionName = nullptr;
PyObject* gFTypeName = nullptr;

PyObject* gEqualStr = nullptr;
PyObject* gTypeMarkerStr = nullptr;  // "type:", which opens a type comment
PyObject* gCreateLogicalName = nullptr;
PyObject* gGetExpLogicalsName = nullptr;

// The builder pool, used last in, first out, and the default of CreateLogical's
// local_scope, which stands for "find it"; neither is a module attribute.
PyObject* gUnusedStmtLineBuilders = nullptr;
PyObject* gUnspecifiedLocalScope = nullptr;


// The highest number of tokens one backward scan for a hint's colon examines, so that
// the test stays linear on long literal tables.
constexpr Py_ssize_t kMaxHintPrefixScanTokens = 500;
// The ints of the token type ids, made at load.
constexpr int kTypeIdCount = 128;
PyObject* gTypeIds[kTypeIdCount] = {};

quickget::GetTokenType_fn* gGetTokenType = nullptr;
textkit::TextPosInfo_fn* gTextPosInfo = nullptr;
textkit::Intern_fn* gIntern = nullptr;
textkit::AsUtf8_fn* gAsUtf8 = nullptr;
textkit::AsStrFromPtr_fn* gAsStrFromPtr = nullptr;
textkit::CharOffsetForUtf8Offset_fn* gCharOffsetForUtf8Offset = nullptr;
textkit::Utf8Len_fn* gUtf8Len = nullptr;
stmttok::SetDirectCreation_fn* gSetDirectCreation = nullptr;
stmttok::ReadLogicalsFromUtf8_fn* gReadLogicalsFromUtf8 = nullptr;

inline TextFunctions TextFns() { return {gIntern, gAsStrFromPtr}; }

// Imported for their layout checks.
octetbuf::WritableOctetBufClass gWriter;
octetbuf::EncodedOctetBufReaderClass gReader;

PyTypeObject gLineType = extkit::StaticType("pysource.stmtline.CStmtLine", sizeof(CStmtLine),
                                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gInfoType =
    extkit::StaticType("pysource.stmtline._CEmbeddedExpInfo", sizeof(_CEmbeddedExpInfo),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gBuilderType =
    extkit::StaticType("pysource.stmtline._CStmtLineBuilder", sizeof(_CStmtLineBuilder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

inline PyObject* AsObject(void* p) { return static_cast<PyObject*>(p); }
inline CStmtLine* AsLine(PyObject* o) { return reinterpret_cast<CStmtLine*>(o); }
inline _CEmbeddedExpInfo* AsInfo(PyObject* o) { return reinterpret_cast<_CEmbeddedExpInfo*>(o); }
inline _CStmtLineBuilder* AsBuilder(PyObject* o) {
  return reinterpret_cast<_CStmtLineBuilder*>(o);
}
inline bool IsLine(PyObject* o) { return Py_IS_TYPE(o, &gLineType); }
inline bool IsInfo(PyObject* o) { return Py_IS_TYPE(o, &gInfoType); }
inline bool IsBuilder(PyObject* o) { return Py_IS_TYPE(o, &gBuilderType); }

// Each class's object fields, for allocation and destruction, and those it shows the
// collector, which breaking a cycle sets to None (the text fields cannot take part in
// one).
using LineFields =
    extkit::GcFields<&CStmtLine::fType, &CStmtLine::fToks, &CStmtLine::fTokTypes,
                     &CStmtLine::fPositions, &CStmtLine::fTypeEquivs, &CStmtLine::fArgTypeEquivs,
                     &CStmtLine::fLocalScopeName, &CStmtLine::fLineText, &CStmtLine::fScopeName,
                     &CStmtLine::fEndPosition, &CStmtLine::_fEmbeddedExpInfo>;
using LineGcFields =
    extkit::GcFields<&CStmtLine::fToks, &CStmtLine::fTokTypes, &CStmtLine::fPositions,
                     &CStmtLine::fTypeEquivs, &CStmtLine::fArgTypeEquivs,
                     &CStmtLine::fEndPosition, &CStmtLine::_fEmbeddedExpInfo>;
// What an untracked line shows: its equivalence lists have not left this module, so not
// even gc.get_referents hands them out before the line is tracked again.
using UntrackedLineGcFields =
    extkit::GcFields<&CStmtLine::fToks, &CStmtLine::fTokTypes, &CStmtLine::fPositions,
                     &CStmtLine::fEndPosition, &CStmtLine::_fEmbeddedExpInfo>;
using InfoFields =
    extkit::GcFields<&_CEmbeddedExpInfo::fAllToks, &_CEmbeddedExpInfo::fAllTokTypes,
                     &_CEmbeddedExpInfo::fAllPositions, &_CEmbeddedExpInfo::fExpLogicals>;

bool ToInt32(PyObject* o, int32_t* out) { return extkit::ToSignedAs(o, "int32_t", out); }

using textkit::inline_py::ToFlag;

// ---------------------------------------------------------------------------
// Token lists: tuples and lists read directly, any other sequence through the
// interpreter.  A token is a str or None.

using extkit::SeqItem;

inline Py_ssize_t TokenCount(PyObject* toks) { return extkit::SeqLength(toks); }
inline Ref TokenAt(PyObject* toks, Py_ssize_t i) { return SeqItem(toks, i); }

bool CheckToken(PyObject* tok) {
  if (PyUnicode_CheckExact(tok) || tok == Py_None) return true;
  extkit::RaiseExpected("str", tok);
  return false;
}

// The tests below take a token that CheckToken accepted.
inline bool IsChar(PyObject* tok, Py_UCS4 c) {
  return tok != Py_None && PyUnicode_GET_LENGTH(tok) == 1 && PyUnicode_READ_CHAR(tok, 0) == c;
}

inline bool IsBackslash(PyObject* tok) { return IsChar(tok, '\\'); }

inline bool IsComment(PyObject* tok) {
  return tok != Py_None && PyUnicode_GET_LENGTH(tok) > 0 && PyUnicode_READ_CHAR(tok, 0) == '#';
}

inline bool IsText(PyObject* tok, const char* ascii) {
  return tok != Py_None && PyUnicode_GET_LENGTH(tok) == static_cast<Py_ssize_t>(strlen(ascii)) &&
         PyUnicode_EqualToUTF8(tok, ascii);
}

// Only one-character tokens count: "(" "[" "{" open, ")" "]" "}" close.
int BracketDelta(PyObject* tok) {
  if (tok == Py_None || PyUnicode_GET_LENGTH(tok) != 1) return 0;
  const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
  return c < 0x80 ? quickget::BracketDelta(static_cast<char>(c)) : 0;
}

// `other` is a str or None.
inline bool TokenEquals(PyObject* tok, PyObject* other) {
  if (tok == other) return true;
  return tok != Py_None && other != Py_None && PyUnicode_Compare(tok, other) == 0;
}

// ---------------------------------------------------------------------------
// Token-index helpers.  The direct entries answer -2 with an exception on failure; as
// a negative start also yields negative indices, callers test for a pending exception.

struct NextNonIgnoredIndexArgs : extkit::OptArgs {
  PyObject* extra_ignored = Py_None;  // a frozenset or None
  int ignore_comments = 0;
};

struct PrevNonIgnoredIndexArgs : extkit::OptArgs {
  Py_ssize_t stop_before_i = -1;
  Py_ssize_t no_prev_i = -1;
  int ignore_comments = 1;
  PyObject* extra_ignored = Py_None;
};

// 1 when `tok` is in the caller's ignored set (a "#" there standing for every
// comment), 0 when not, -1 with an exception.
int InExtraIgnored(PyObject* extra, PyObject* tok) {
  if (extra == Py_None) return 0;
  // The module's own frozenset holds one str, and no "#".
  if (extra == gIgnoreAsync && PyUnicode_CheckExact(tok)) return IsText(tok, "async");
  const int r = PySet_Contains(extra, tok);
  if (r != 0 || !IsComment(tok)) return r;
  return PySet_Contains(extra, gHashStr);
}

// The first index from start_i below end_i (clamped to the list) whose token is
// neither a backslash nor ignored; the clamped end when there is none.
Py_ssize_t NextNonIgnoredIndex(PyObject* toks, Py_ssize_t start_i, Py_ssize_t end_i,
                               const NextNonIgnoredIndexArgs* opt) {
  PyObject* extra = extkit::OptGiven(opt, 0) ? opt->extra_ignored : Py_None;
  const int ignore_comments = extkit::OptGiven(opt, 1) ? opt->ignore_comments : 0;
  const Py_ssize_t n = TokenCount(toks);
  if (n < 0) return -2;
  if (end_i > n) end_i = n;
  for (Py_ssize_t i = start_i; i < end_i; ++i) {
    Ref tok = TokenAt(toks, i);
    if (!tok || !CheckToken(tok.get())) return -2;
    if (IsBackslash(tok.get()) || (ignore_comments && IsComment(tok.get()))) continue;
    const int ignored = InExtraIgnored(extra, tok.get());
    if (ignored < 0) return -2;
    if (!ignored) return i;
  }
  return end_i;
}

// The largest index below tok_i and above stop_before_i whose token is neither a
// backslash, a comment nor in extra_ignored; no_prev_i when there is none.  Comments
// are passed over whatever ignore_comments says.
Py_ssize_t PrevNonIgnoredIndex(PyObject* toks, Py_ssize_t tok_i,
                               const PrevNonIgnoredIndexArgs* opt) {
  Py_ssize_t stop = extkit::OptGiven(opt, 0) ? opt->stop_before_i : -1;
  const Py_ssize_t no_prev = extkit::OptGiven(opt, 1) ? opt->no_prev_i : -1;
  PyObject* extra = extkit::OptGiven(opt, 3) ? opt->extra_ignored : Py_None;
  if (stop < -1) stop = -1;
  for (Py_ssize_t i = tok_i; i > 0 && i - 1 > stop;) {
    --i;
    Ref tok = TokenAt(toks, i);
    if (!tok || !CheckToken(tok.get())) return -2;
    if (IsBackslash(tok.get()) || IsComment(tok.get())) continue;
    const int ignored = InExtraIgnored(extra, tok.get());
    if (ignored < 0) return -2;
    if (!ignored) return i;
  }
  return no_prev;
}

// The first index from start_i below end_i whose token equals search_tok at bracket
// level 0; -1 when there is none.  The match is tested before the token changes the
// level, so an opening bracket is found itself.
Py_ssize_t NonNestedFindTokenIndex(PyObject* search_tok, PyObject* toks,
                                   const NonNestedFindTokenIndexArgs* opt) {
  const Py_ssize_t start_i = extkit::OptGiven(opt, 0) ? opt->start_i : 0;
  Py_ssize_t end_i = extkit::OptGiven(opt, 1) ? opt->end_i : gMaxSize;
  if (!CheckToken(search_tok)) return -2;
  const Py_ssize_t n = TokenCount(toks);
  if (n < 0) return -2;
  if (end_i > n) end_i = n;
  Py_ssize_t level = 0;
  for (Py_ssize_t i = start_i; i < end_i; ++i) {
    Ref tok = TokenAt(toks, i);
    if (!tok || !CheckToken(tok.get())) return -2;
    if (level == 0 && TokenEquals(tok.get(), search_tok)) return i;
    level += BracketDelta(tok.get());
  }
  return -1;
}

// kMatch or kCase when the soft keyword at start_i begins a match or case statement,
// else None: the statement has a colon outside brackets, and not as the next token
// (that would be an annotation of a name "match").
PyObject* FindMatchOrCaseType(PyObject* toks, Py_ssize_t start_i, Py_ssize_t end_i) {
  const Py_ssize_t n = TokenCount(toks);
  if (n < 0) return nullptr;
  if (end_i > n) end_i = n;
  Ref tok = TokenAt(toks, start_i);
  if (!tok || !CheckToken(tok.get())) return nullptr;
  Kind kind;
  if (IsText(tok.get(), "match")) {
    kind = Kind::kMatch;
  } else if (IsText(tok.get(), "case")) {
    kind = Kind::kCase;
  } else {
    return Py_NewRef(Py_None);
  }
  NonNestedFindTokenIndexArgs after;
  after.n = 2;
  after.start_i = start_i + 1;
  after.end_i = end_i;
  const Py_ssize_t colon = NonNestedFindTokenIndex(gColonStr, toks, &after);
  if (colon == -2 && PyErr_Occurred()) return nullptr;
  if (colon == -1) return Py_NewRef(Py_None);
  const Py_ssize_t next = NextNonIgnoredIndex(toks, start_i + 1, end_i, nullptr);
  if (next == -2 && PyErr_Occurred()) return nullptr;
  return Py_NewRef(colon == next ? Py_None : KindObject(kind));
}

// (body, prefix, suffix) of a string-literal text, prefix + body + suffix being the
// text: the prefix holds the prefix letters and the opening quote(s), the suffix the
// closing quote(s).  Escapes are not examined.  A text that is no literal, or an
// unterminated one unless allowed, is all body.
PyObject* StripPyQuotes(PyObject* txt, int unterminated_ok) {
  if (txt == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (!PyUnicode_CheckExact(txt)) {
    extkit::RaiseExpected("str", txt);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(txt);
  const int kind = PyUnicode_KIND(txt);
  const void* data = PyUnicode_DATA(txt);
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
  Py_ssize_t k = 0;
  while (k < n && IsStringPrefixLetter(at(k))) ++k;
  const Py_ssize_t m = n - k;  // the quoted part
  const Py_UCS4 q = m >= 2 ? at(k) : 0;
  if (q != '"' && q != '\'') return PyTuple_Pack(3, txt, gEmptyStr, gEmptyStr);
  const bool triple = m >= 3 && at(k + 1) == q && at(k + 2) == q;
  const Py_ssize_t quotes = triple ? 3 : 1;
  const bool closed =
      triple ? m >= 6 && at(n - 1) == q && at(n - 2) == q && at(n - 3) == q : at(n - 1) == q;
  if (!closed && !unterminated_ok) return PyTuple_Pack(3, txt, gEmptyStr, gEmptyStr);
  const Py_ssize_t body_start = k + quotes;
  const Py_ssize_t body_end = closed ? n - quotes : n;
  Ref body(PyUnicode_Substring(txt, body_start, body_end));
  if (!body) return nullptr;
  Ref prefix(PyUnicode_Substring(txt, 0, body_start));
  if (!prefix) return nullptr;
  Ref suffix(PyUnicode_Substring(txt, body_end, n));
  if (!suffix) return nullptr;
  return PyTuple_Pack(3, body.get(), prefix.get(), suffix.get());
}

// The maximal runs of word characters of `txt`, Unicode-aware.
PyObject* _GetWordsFromText(PyObject* txt) { return PyObject_CallOneArg(gWordFindall, txt); }

// The (row, UTF-8 column) just after `tok` when it starts at `start_pair` ((0, 0) for
// None): a line break inside the token moves to column 0 of the next row.
PyObject* FindTokenEndPosition(PyObject* tok, PyObject* start_pair) {
  Py_ssize_t row = 0, col = 0;
  if (start_pair != Py_None) {
    Ref parts[2];
    if (!extkit::UnpackExactly(start_pair, 2, parts) || !extkit::ToSsize(parts[0].get(), &row) ||
        !extkit::ToSsize(parts[1].get(), &col)) {
      return nullptr;
    }
  }
  textkit::TextPosInfoArgs start;
  start.n = 3;
  start.lineno = row;
  start.char_col = -1;  // not tracked
  start.utf8_col = col;
  textkit::_CTextPosInfo* cursor = gTextPosInfo(&start);
  if (!cursor) return nullptr;
  Ref owned(AsObject(cursor));
  if (cursor->vtab->Advance(cursor, tok) < 0) return nullptr;
  return Py_BuildValue("(nn)", cursor->lineno, cursor->utf8_col);
}

// 1 when logical.fType equals kind a or kind b, 0 when not, -1 with an exception.
int KindIsEither(PyObject* logical, Kind a, Kind b) {
  Ref type;
  if (IsLine(logical)) {
    type = Ref::borrow(AsLine(logical)->fType);
  } else {
    type = Ref(PyObject_GetAttr(logical, gFTypeName));
    if (!type) return -1;
  }
  const int r = PyObject_RichCompareBool(type.get(), KindObject(a), Py_EQ);
  if (r != 0) return r;
  return PyObject_RichCompareBool(type.get(), KindObject(b), Py_EQ);
}

// ---------------------------------------------------------------------------
// Statement kinds of logical lines.

// Their interned texts, in the same order, made at load.
PyObject* gFirstNameTokens[std::size(kFirstNames)] = {};

// (kind, None) for a kind object, one tuple kept per slot of a small table and made
// again when another kind object takes the slot.
PyObject* KindNonePair(PyObject* kind) {
  static PyObject* made[64] = {};
  PyObject*& slot = made[(reinterpret_cast<uintptr_t>(kind) >> 4) & 63];
  if (slot && PyTuple_GET_ITEM(slot, 0) == kind) return Py_NewRef(slot);
  PyObject* pair = PyTuple_Pack(2, kind, Py_None);
  if (pair) Py_XSETREF(slot, Py_NewRef(pair));
  return pair;
}

inline PyObject* KindPair(Kind kind, PyObject* name) {
  if (name == Py_None) return KindNonePair(KindObject(kind));
  return PyTuple_Pack(2, KindObject(kind), name);
}

// A class or function definition names what it defines with the first token after the
// keyword that is neither a backslash nor "async".
PyObject* DefinitionType(PyObject* toks, Py_ssize_t from, Py_ssize_t n, PyObject* kind) {
  for (Py_ssize_t j = from; j < n; ++j) {
    Ref tok = TokenAt(toks, j);
    if (!tok || !CheckToken(tok.get())) return nullptr;
    if (IsBackslash(tok.get()) || IsText(tok.get(), "async")) continue;
    const int type = gGetTokenType(tok.get(), nullptr);
    if (type == -2) return nullptr;
    if (type != tokstep::kTokenId_NAME) break;
    return PyTuple_Pack(2, kind, tok.get());
  }
  return KindPair(Kind::kUnknown, Py_None);
}

// A line no first token classifies: an assignment when a "=" stands outside brackets,
// a string expression when it holds string tokens only.
PyObject* ScannedType(PyObject* toks, Py_ssize_t from, Py_ssize_t n) {
  Py_ssize_t level = 0;
  bool all_strings = true;
  for (Py_ssize_t j = from; j < n; ++j) {
    Ref tok = TokenAt(toks, j);
    if (!tok || !CheckToken(tok.get())) return nullptr;
    if (level == 0 && IsChar(tok.get(), '=')) return KindPair(Kind::kAssignment, Py_None);
    if (IsBackslash(tok.get())) continue;
    // Once a token is no string, the type of an ASCII token (which cannot fail to be
    // found) decides nothing more.
    if (all_strings || tok.get() == Py_None || !PyUnicode_IS_ASCII(tok.get())) {
      const int type = gGetTokenType(tok.get(), nullptr);
      if (type == -2) return nullptr;
      if (type != tokstep::kTokenId_STRING) all_strings = false;
    }
    level += BracketDelta(tok.get());
  }
  return KindPair(all_strings ? Kind::kStringExpression : Kind::kUnknown, Py_None);
}

// (kind, defined name or None) of a logical line from its token texts and types.
PyObject* FindStmtLineType(PyObject* toks, PyObject* ttypes) {
  const Py_ssize_t n = TokenCount(toks);
  if (n < 0) return nullptr;
  NextNonIgnoredIndexArgs skip_async;
  skip_async.n = 1;
  skip_async.extra_ignored = gIgnoreAsync;
  const Py_ssize_t i = NextNonIgnoredIndex(toks, 0, n, &skip_async);
  if (i == -2 && PyErr_Occurred()) return nullptr;
  if (i >= n) return KindPair(Kind::kBlankLine, Py_None);
  Ref tok = TokenAt(toks, i);
  if (!tok || !CheckToken(tok.get())) return nullptr;

  // An interned token equals one of the interned first names only as that very object.
  PyObject* found = nullptr;
  if (tok.get() != Py_None && PyUnicode_CHECK_INTERNED(tok.get())) {
    for (size_t k = 0; k < std::size(kFirstNames) && !found; ++k) {
      if (gFirstNameTokens[k] == tok.get()) found = Py_NewRef(KindObject(kFirstNames[k].kind));
    }
  } else if (PyDict_GetItemRef(gFirstNameLookup, tok.get(), &found) < 0) {
    return nullptr;
  }
  const Ref kind(found);
  if (kind) {
    if (found == KindObject(Kind::kClassDef) || found == KindObject(Kind::kFunctionDef)) {
      return DefinitionType(toks, i + 1, n, found);
    }
    return KindNonePair(found);
  }
  if (IsComment(tok.get())) return KindPair(Kind::kComment, Py_None);

  // The soft keywords begin their statement only when what follows fits.
  if (IsText(tok.get(), "type")) {
    const Py_ssize_t j = NextNonIgnoredIndex(toks, i + 1, n, nullptr);
    if (j == -2 && PyErr_Occurred()) return nullptr;
    if (j < n) {
      Ref type = TokenAt(ttypes, j);
      if (!type) return nullptr;
      const long id = PyLong_AsLong(type.get());
      if (id == -1 && PyErr_Occurred()) return nullptr;
      if (id == tokstep::kTokenId_NAME) return KindPair(Kind::kTypeStatement, Py_None);
    }
  } else if (IsText(tok.get(), "match") || IsText(tok.get(), "case")) {
    Ref statement(FindMatchOrCaseType(toks, i, n));
    if (!statement) return nullptr;
    if (statement.get() != Py_None) return PyTuple_Pack(2, statement.get(), Py_None);
  }
  return ScannedType(toks, i, n);
}

// ---------------------------------------------------------------------------
// CStmtLine: the C-level methods.

extern const CStmtLine_vtab kLineVtab;
_CEmbeddedExpInfo* InfoCopy(_CEmbeddedExpInfo* self);

// A fed line is kept out of the collector while nothing it holds can refer back to it:
// texts, ints, untracked tuples, and equivalence lists of pairs of such values that only
// this module has seen.  Tracked again (with its lists) before anything else is stored,
// and before a list is handed out, as Python code may put any object into it.
inline bool Untracked(PyObject* o) { return !PyObject_GC_IsTracked(o); }

using extkit::LeadsNowhere;

void TrackLine(CStmtLine* self) {
  if (!Untracked(AsObject(self))) return;
  for (PyObject* list : {self->fTypeEquivs, self->fArgTypeEquivs}) {
    if (list != Py_None && Untracked(list)) PyObject_GC_Track(list);
  }
  PyObject_GC_Track(self);
}

int Line_Traverse(PyObject* self, visitproc visit, void* arg) {
  return Untracked(self) ? UntrackedLineGcFields::Traverse(self, visit, arg)
                         : LineGcFields::Traverse(self, visit, arg);
}

// The int of a token type id: one made at load for the usual ones.
PyObject* TypeIdObject(int32_t type) {
  return type >= 0 && type < kTypeIdCount ? Py_NewRef(gTypeIds[type]) : PyLong_FromLong(type);
}

// Releases the tokens a line holds as read; its tuples stay as they are.
void DropTokData(CStmtLine* self) {
  PyObject** data = self->fTokData;
  if (!data) return;
  self->fTokData = nullptr;
  for (int32_t i = 0; i < self->fTokenCount; ++i) Py_DECREF(data[i]);
  PyMem_Free(data);
}

// The tuple `which` of a line's tokens as read, kept in its field.  Texts, ints and
// pairs of ints cannot take part in a cycle: the collector need not walk it.
PyObject* Line_MakeTokenTuple(CStmtLine* self, int which) {
  PyObject** field = which == 0   ? &self->fToks
                     : which == 1 ? &self->fTokTypes
                                  : &self->fPositions;
  if (*field) return *field;
  PyObject* const* texts = LineTokTexts(self);
  const TokInfo* info = LineTokInfo(self);
  if (!texts) {
    PyErr_SetString(PyExc_SystemError, "a logical line without its tokens");
    return nullptr;
  }
  const Py_ssize_t n = self->fTokenCount;
  Ref tuple(PyTuple_New(n));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = which == 0   ? Py_NewRef(texts[i])
                     : which == 1 ? TypeIdObject(info[i].type)
                                  : extkit::IntPairCache::Make(info[i].row, info[i].col);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i, item);
  }
  PyObject_GC_UnTrack(tuple.get());
  *field = tuple.release();
  return *field;
}

void Line_Dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  DropTokData(AsLine(self));
  LineFields::Dealloc(self);
}

int Line_Clear(PyObject* self) {
  DropTokData(AsLine(self));
  return LineGcFields::ClearToNone(self);
}

// A line allocated without initialisation: object fields None, numbers 0.
CStmtLine* NewLine() {
  auto* self = reinterpret_cast<CStmtLine*>(gLineType.tp_alloc(&gLineType, 0));
  if (!self) return nullptr;
  self->vtab = &kLineVtab;
  LineFields::SetNone(self);
  return self;
}

// Fills every field; a failure while making the token tuples leaves the fields set
// before it.
PyObject* Line_Init(CStmtLine* self, int32_t indent, int32_t start_line, int32_t line_count,
                    PyObject* toks, PyObject* ttypes, PyObject* positions, int spaces_in_indent,
                    int tabs_in_indent, int incomplete, PyObject* line_text, PyObject* ltype,
                    PyObject* embedded_exp_info, PyObject* end_position, int32_t first_col,
                    PyObject* local_scope) {
  TrackLine(self);
  // Tuples in every field first, so that a failure below leaves a line of tuples.
  if (self->fTokData) {
    for (int which = 0; which < 3; ++which) {
      if (!Line_MakeTokenTuple(self, which)) return nullptr;
    }
    DropTokData(self);
  }
  // A str (or None) and a tuple are their own conversions, made here without a call.
  PyObject* type = ltype == Py_None || PyUnicode_CheckExact(ltype)
                       ? Py_NewRef(ltype)
                       : textkit::gShared.AsStr(ltype, nullptr);
  if (!type) return nullptr;
  Py_SETREF(self->fType, type);
  Py_ssize_t token_count = 0;
  for (auto [field, value] : {std::pair{&self->fToks, toks}, std::pair{&self->fTokTypes, ttypes},
                              std::pair{&self->fPositions, positions}}) {
    PyObject* tuple = PyTuple_CheckExact(value) ? Py_NewRef(value) : PySequence_Tuple(value);
    if (!tuple) return nullptr;
    if (field == &self->fToks) token_count = PyTuple_GET_SIZE(tuple);
    Py_SETREF(*field, tuple);
  }
  self->fParsed = 0;
  self->fTabsInIndent = tabs_in_indent != 0;
  self->fSpacesInIndent = spaces_in_indent != 0;
  self->fIncomplete = incomplete != 0;
  self->fIndentLevel = indent;
  self->fFirstLine = start_line;
  self->fLineCount = line_count;
  self->fTokenCount = static_cast<int32_t>(token_count);
  extkit::SetField(self->fTypeEquivs, Py_None);
  extkit::SetField(self->fArgTypeEquivs, Py_None);
  extkit::SetField(self->fLocalScopeName, local_scope);
  extkit::SetField(self->fLineText, line_text);
  extkit::SetField(self->fScopeName, Py_None);
  extkit::SetField(self->fEndPosition, end_position);
  self->fFirstCol = first_col;
  extkit::SetField(self->_fEmbeddedExpInfo, embedded_exp_info);
  return Py_NewRef(Py_None);
}

// A new line of values that are what _Init makes of its arguments already (a kind's
// str, exact tuples, the text and local scope str or None), with no end position:
// each field stored once, none first set to None and then replaced.  Without tuples
// (null) the caller gives the line its tokens as read.  The line is not yet known to
// the collector, and its memory is not cleared first: the caller tracks it once it
// holds all it will, unless what it holds cannot lead back to it.
CStmtLine* NewLineOf(int32_t indent, int32_t start_line, int32_t line_count, PyObject* toks,
                     PyObject* ttypes, PyObject* positions, bool spaces_in_indent,
                     bool tabs_in_indent, bool incomplete, PyObject* line_text, PyObject* kind,
                     PyObject* embedded_exp_info, PyObject* local_scope) {
  static_assert(LineFields::kCount == 11, "every field of the line is stored below");
  static_assert(offsetof(CStmtLine, fTokData) + sizeof(PyObject**) == sizeof(CStmtLine),
                "every field of the line is stored below");
  CStmtLine* self = PyObject_GC_New(CStmtLine, &gLineType);
  if (!self) return nullptr;
  self->vtab = &kLineVtab;
  self->fParsed = 0;
  self->fFirstCol = 0;
  self->fTokData = nullptr;
  self->fType = Py_NewRef(kind);
  self->fToks = Py_XNewRef(toks);
  self->fTokTypes = Py_XNewRef(ttypes);
  self->fPositions = Py_XNewRef(positions);
  self->fTabsInIndent = tabs_in_indent;
  self->fSpacesInIndent = spaces_in_indent;
  self->fIncomplete = incomplete;
  self->fIndentLevel = indent;
  self->fFirstLine = start_line;
  self->fLineCount = line_count;
  self->fTokenCount = toks ? static_cast<int32_t>(PyTuple_GET_SIZE(toks)) : 0;
  self->fTypeEquivs = Py_NewRef(Py_None);
  self->fArgTypeEquivs = Py_NewRef(Py_None);
  self->fLocalScopeName = Py_NewRef(local_scope);
  self->fLineText = Py_NewRef(line_text);
  self->fScopeName = Py_NewRef(Py_None);
  self->fEndPosition = Py_NewRef(Py_None);
  self->_fEmbeddedExpInfo = Py_NewRef(embedded_exp_info);
  return self;
}

// The constructor's values, its integers and flags already converted.
struct LineArgs {
  int32_t indent = 0;
  int32_t start_line = 0;
  int32_t line_count = 0;
  PyObject* toks = Py_None;
  PyObject* ttypes = Py_None;
  PyObject* positions = Py_None;
  int spaces_in_indent = 0;
  int tabs_in_indent = 0;
  int incomplete = 0;
  PyObject* line_text = Py_None;
  PyObject* ltype = Py_None;
  PyObject* embedded_exp_info = Py_None;
  PyObject* end_position = Py_None;
  int32_t first_col = 0;
  PyObject* local_scope = Py_None;
};

// What construction does with them: the token data as tuples of any iterables, the
// texts and the end position checked, then _Init.
bool Construct(CStmtLine* self, const LineArgs& a) {
  Ref toks(PySequence_Tuple(a.toks));
  if (!toks) return false;
  Ref ttypes(PySequence_Tuple(a.ttypes));
  if (!ttypes) return false;
  Ref positions(PySequence_Tuple(a.positions));
  if (!positions) return false;
  for (PyObject* text : {a.line_text, a.ltype}) {
    if (text != Py_None && !PyUnicode_CheckExact(text)) {
      extkit::RaiseExpected("str", text);
      return false;
    }
  }
  if (a.end_position != Py_None && !PyTuple_CheckExact(a.end_position)) {
    extkit::RaiseExpected("tuple", a.end_position);
    return false;
  }
  if (a.local_scope != Py_None && !PyUnicode_CheckExact(a.local_scope)) {
    extkit::RaiseExpected("str", a.local_scope);
    return false;
  }
  Ref done(Line_Init(self, a.indent, a.start_line, a.line_count, toks.get(), ttypes.get(),
                     positions.get(), a.spaces_in_indent, a.tabs_in_indent, a.incomplete,
                     a.line_text, a.ltype, a.embedded_exp_info, a.end_position, a.first_col,
                     a.local_scope));
  return static_cast<bool>(done);
}

// A new line built through the constructor from this one's values, with the expression
// lines copied and the equivalence lists duplicated; token tuples, the end position
// and the list entries are shared.
CStmtLine* Line_Copy(CStmtLine* self) {
  Ref info = Ref::borrow(self->_fEmbeddedExpInfo);
  if (info.get() != Py_None) {
    if (!IsInfo(info.get())) {
      extkit::RaiseCannotConvert(info.get(), "_CEmbeddedExpInfo");
      return nullptr;
    }
    info = Ref(AsObject(InfoCopy(AsInfo(info.get()))));
    if (!info) return nullptr;
  }
  // Held while the copy is built.
  Ref toks = Ref::borrow(LineToks(self));
  if (!toks) return nullptr;
  Ref ttypes = Ref::borrow(LineTokTypes(self));
  if (!ttypes) return nullptr;
  Ref positions = Ref::borrow(LinePositions(self));
  if (!positions) return nullptr;
  Ref line_text = Ref::borrow(self->fLineText),
      ltype = Ref::borrow(self->fType), end = Ref::borrow(self->fEndPosition),
      local_scope = Ref::borrow(self->fLocalScopeName);
  LineArgs a;
  a.indent = self->fIndentLevel;
  a.start_line = self->fFirstLine;
  a.line_count = self->fLineCount;
  a.toks = toks.get();
  a.ttypes = ttypes.get();
  a.positions = positions.get();
  a.spaces_in_indent = self->fSpacesInIndent;
  a.tabs_in_indent = self->fTabsInIndent;
  a.incomplete = self->fIncomplete;
  a.line_text = line_text.get();
  a.ltype = ltype.get();
  a.embedded_exp_info = info.get();
  a.end_position = end.get();
  a.first_col = self->fFirstCol;
  a.local_scope = local_scope.get();
  Ref copy(AsObject(NewLine()));
  if (!copy || !Construct(AsLine(copy.get()), a)) return nullptr;
  CStmtLine* c = AsLine(copy.get());
  extkit::SetField(c->fScopeName, self->fScopeName);
  extkit::SetField(c->fLocalScopeName, self->fLocalScopeName);
  c->fParsed = self->fParsed;
  for (auto [from, to] : {std::pair{self->fTypeEquivs, &c->fTypeEquivs},
                          std::pair{self->fArgTypeEquivs, &c->fArgTypeEquivs}}) {
    if (from == Py_None) continue;
    PyObject* list = PySequence_List(from);
    if (!list) return nullptr;
    Py_SETREF(*to, list);
  }
  return AsLine(copy.release());
}

// Token i's text, in place for a line that holds its tokens as read, indexed as the
// token tuple is.
Ref LineTokenAt(CStmtLine* self, Py_ssize_t i) {
  if (PyObject* const* texts = LineTokTexts(self)) {
    return extkit::IndexedItem(texts, self->fTokenCount, i, "tuple");
  }
  return TokenAt(self->fToks, i);
}

PyObject* Line_GetTokenString(CStmtLine* self, Py_ssize_t i, const GetTokenStringArgs* opt) {
  Ref tok = LineTokenAt(self, i);
  if (!tok) return nullptr;
  if (extkit::OptGiven(opt, 0) && opt->skip_error_prefix && PyUnicode_Check(tok.get())) {
    PyObject* prefix = KindObject(Kind::kErrorTokenPrefix);
    const Py_ssize_t starts = PyUnicode_Tailmatch(tok.get(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) return nullptr;
    if (starts) {
      return PyUnicode_Substring(tok.get(), kErrorTokenPrefixLen, PyUnicode_GET_LENGTH(tok.get()));
    }
  }
  return tok.release();
}

// The type the token classifier gives the stored text; fTokTypes is not read.
int Line_GetTokenType(CStmtLine* self, Py_ssize_t i, const GetTokenTypeArgs* opt) {
  GetTokenStringArgs skip;
  skip.n = 1;
  skip.skip_error_prefix = extkit::OptGiven(opt, 0) && opt->skip_error_prefix;
  Ref text(Line_GetTokenString(self, i, &skip));
  if (!text) return -2;
  return gGetTokenType(text.get(), nullptr);
}

// Appends `pair` to `list`, which is made at the first entry and dropped, not emptied,
// when cleared.  An untracked line stays so while the pair is `inert`: it holds nothing
// the collector could follow.
bool AppendToEquivs(CStmtLine* self, PyObject*& list, PyObject* pair, bool inert) {
  const bool untracked = inert && Untracked(AsObject(self));
  if (!untracked) TrackLine(self);
  if (list == Py_None) {
    PyObject* fresh = PyList_New(0);
    if (!fresh) return false;
    if (untracked) PyObject_GC_UnTrack(fresh);
    Py_SETREF(list, fresh);
  }
  return PyList_Append(list, pair) == 0;
}

PyObject* AppendPair(CStmtLine* self, PyObject*& list, PyObject* name, PyObject* ibytes) {
  const bool inert = LeadsNowhere(name) && LeadsNowhere(ibytes);
  // Filled in place: the walkers append a pair for every name they meet.
  Ref pair(PyTuple_New(2));
  if (!pair) return nullptr;
  PyTuple_SET_ITEM(pair.get(), 0, Py_NewRef(name));
  PyTuple_SET_ITEM(pair.get(), 1, Py_NewRef(ibytes));
  if (inert && Untracked(AsObject(self))) PyObject_GC_UnTrack(pair.get());
  if (!AppendToEquivs(self, list, pair.get(), inert)) return nullptr;
  return Py_NewRef(Py_None);
}

PyObject* Line_AppendTypeEquiv(CStmtLine* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self, self->fTypeEquivs, name, ibytes);
}

PyObject* Line_AppendArgTypeEquiv(CStmtLine* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self, self->fArgTypeEquivs, name, ibytes);
}

PyObject* Line_AppendTypeEquivPair(CStmtLine* self, PyObject* pair) {
  if (!AppendToEquivs(self, self->fTypeEquivs, pair, LeadsNowhere(pair))) return nullptr;
  return Py_NewRef(Py_None);
}

// The equivalence lists leave this module here: the line is tracked first.
PyObject* Line_GetTypeEquivs(PyObject* self, void*) {
  TrackLine(AsLine(self));
  return Py_NewRef(AsLine(self)->fTypeEquivs);
}

PyObject* Line_GetArgTypeEquivs(PyObject* self, void*) {
  TrackLine(AsLine(self));
  return Py_NewRef(AsLine(self)->fArgTypeEquivs);
}

// Positions count rows from the first line, so nothing else moves; the expression
// lines keep their own first lines.
PyObject* Line_SetLineRange(CStmtLine* self, int32_t first_lineno, int32_t line_count) {
  self->fFirstLine = first_lineno;
  self->fLineCount = line_count;
  return Py_NewRef(Py_None);
}

PyObject* Line_SetParsed(CStmtLine* self, int8_t parsed) {
  self->fParsed = parsed;
  return Py_NewRef(Py_None);
}

bool CheckScopeName(PyObject* scope_name) {
  if (scope_name == Py_None || PyUnicode_CheckExact(scope_name)) return true;
  extkit::RaiseExpected("str", scope_name);
  return false;
}

// Also names the scope of every expression line, of every depth: they all stand in the
// one tuple.  A failure on an expression line leaves the ones before it named.
PyObject* Line_SetScopeName(CStmtLine* self, PyObject* scope_name) {
  if (!CheckScopeName(scope_name)) return nullptr;
  extkit::SetField(self->fScopeName, scope_name);
  Ref info = Ref::borrow(self->_fEmbeddedExpInfo);
  if (info.get() == Py_None) return Py_NewRef(Py_None);
  if (!IsInfo(info.get())) {
    extkit::RaiseCannotConvert(info.get(), "_CEmbeddedExpInfo");
    return nullptr;
  }
  Ref lines = Ref::borrow(AsInfo(info.get())->fExpLogicals);
  if (!PyTuple_Check(lines.get())) {
    extkit::RaiseNotIterable(lines.get());
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines.get()); ++i) {
    Ref line = Ref::borrow(PyTuple_GET_ITEM(lines.get(), i));
    // A line can be made to hold itself among its expression lines.
    if (Py_EnterRecursiveCall(" while setting a scope name")) return nullptr;
    Ref done(IsLine(line.get())
                 ? Line_SetScopeName(AsLine(line.get()), scope_name)
                 : PyObject_CallMethodOneArg(line.get(), gSetScopeNameName, scope_name));
    Py_LeaveRecursiveCall();
    if (!done) return nullptr;
  }
  return Py_NewRef(Py_None);
}

PyObject* Line_SetLocalScopeName(CStmtLine* self, PyObject* scope_name) {
  if (!CheckScopeName(scope_name)) return nullptr;
  extkit::SetField(self->fLocalScopeName, scope_name);
  return Py_NewRef(Py_None);
}

PyObject* Line_ClearDerivedInfo(CStmtLine* self) {
  extkit::SetField(self->fTypeEquivs, Py_None);
  extkit::SetField(self->fArgTypeEquivs, Py_None);
  return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------------------
// CStmtLine: the word lists that the environment's word index counts.

bool ExtendWords(PyObject* words, PyObject* text) {
  Ref found(_GetWordsFromText(text));
  return found && PyList_Extend(words, found.get()) == 0;
}

// The tokens are read as the tokenizer delivered them when the line has them (its
// f-strings in their parts), so the names of f-string fields count as code words and
// the literal parts as string words.
PyObject* Line_GetWords(CStmtLine* self, int include_exp_logicals) {
  Ref info = Ref::borrow(self->_fEmbeddedExpInfo);
  const bool has_info = info.get() != Py_None;
  if (has_info && !IsInfo(info.get())) {
    extkit::RaiseCannotConvert(info.get(), "_CEmbeddedExpInfo");
    return nullptr;
  }
  Ref toks = Ref::borrow(has_info ? AsInfo(info.get())->fAllToks : LineToks(self));
  if (!toks) return nullptr;
  Ref ttypes = Ref::borrow(has_info ? AsInfo(info.get())->fAllTokTypes : LineTokTypes(self));
  if (!ttypes) return nullptr;
  Ref code(PyList_New(0)), strings(PyList_New(0)), comments(PyList_New(0));
  if (!code || !strings || !comments) return nullptr;
  const Py_ssize_t n = TokenCount(toks.get());
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref tok = TokenAt(toks.get(), i);
    if (!tok) return nullptr;
    if (!PyUnicode_CheckExact(tok.get())) {
      extkit::RaiseExpected("str", tok.get());
      return nullptr;
    }
    long type;
    if (!extkit::SeqLong(ttypes.get(), i, &type)) return nullptr;
    bool ok = true;
    if (type == tokstep::kTokenId_NAME) {
      ok = PyList_Append(code.get(), tok.get()) == 0;
    } else if (type == tokstep::kTokenId_STRING) {
      Ref parts(StripPyQuotes(tok.get(), 1));
      ok = parts && ExtendWords(strings.get(), PyTuple_GET_ITEM(parts.get(), 0));
    } else if (type == tokstep::kTokenId_FSTRING_MIDDLE) {
      ok = ExtendWords(strings.get(), tok.get());
    } else if (type == tokstep::kTokenId_COMMENT) {
      Ref body = IsComment(tok.get())
                     ? Ref(PyUnicode_Substring(tok.get(), 1, PyUnicode_GET_LENGTH(tok.get())))
                     : tok;
      ok = body && ExtendWords(comments.get(), body.get());
    }
    if (!ok) return nullptr;
  }
  if (include_exp_logicals && has_info) {
    Ref lines = Ref::borrow(AsInfo(info.get())->fExpLogicals);
    const Py_ssize_t count = TokenCount(lines.get());
    if (count < 0) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      Ref line = TokenAt(lines.get(), i);
      if (!line) return nullptr;
      if (!IsLine(line.get())) {
        extkit::RaiseCannotConvert(line.get(), "CStmtLine");
        return nullptr;
      }
      PyObject* type = AsLine(line.get())->fType;
      if (!IsKind(type, Kind::kStringifiedTypeHint) && !IsKind(type, Kind::kCommentedTypeHint)) {
        continue;
      }
      Ref words(Line_GetWords(AsLine(line.get()), 0));
      if (!words) return nullptr;
      for (int k = 0; k < 3; ++k) {
        PyObject* into = k == 0 ? code.get() : k == 1 ? strings.get() : comments.get();
        if (PyList_Extend(into, PyTuple_GET_ITEM(words.get(), k)) < 0) return nullptr;
      }
    }
  }
  return PyTuple_Pack(3, code.get(), strings.get(), comments.get());
}

// Adds `diff` to the count of each occurrence of a word; a count that reaches 0 is
// removed, so counting a line in and out again leaves the dictionary as it was.
// Words counted before a failure stay counted.
PyObject* Line_UpdateSingleWordDict(CStmtLine*, Py_ssize_t diff, PyObject* word_list,
                                    PyObject* word_dict) {
  if (word_list == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref words = Ref::borrow(word_list);
  const Py_ssize_t n = TokenCount(words.get());
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref word = TokenAt(words.get(), i);
    if (!word) return nullptr;
    if (word_dict == Py_None) {
      extkit::RaiseNoneAttribute("get");
      return nullptr;
    }
    if (!PyDict_Check(word_dict)) {
      extkit::RaiseExpected("dict", word_dict);
      return nullptr;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(word_dict, word.get(), &found) < 0) return nullptr;
    Ref stored(found);
    Py_ssize_t count = 0;
    if (stored) {
      count = PyNumber_AsSsize_t(stored.get(), PyExc_OverflowError);
      if (count == -1 && PyErr_Occurred()) return nullptr;
    }
    if (__builtin_add_overflow(count, diff, &count)) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
      return nullptr;
    }
    if (count != 0) {
      Ref value(PyLong_FromSsize_t(count));
      if (!value || PyDict_SetItem(word_dict, word.get(), value.get()) < 0) return nullptr;
    } else if (PyDict_Pop(word_dict, word.get(), nullptr) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(Py_None);
}

// The code, string and comment words go to the three dictionaries in that order; the
// dictionaries before a failing one keep their new counts.
PyObject* Line_UpdateWordDicts(CStmtLine* self, Py_ssize_t diff, PyObject* code_word_dict,
                               PyObject* str_word_dict, PyObject* comment_word_dict) {
  Ref words(Line_GetWords(self, 1));
  if (!words) return nullptr;
  PyObject* dicts[] = {code_word_dict, str_word_dict, comment_word_dict};
  for (int k = 0; k < 3; ++k) {
    Ref done(Line_UpdateSingleWordDict(self, diff, PyTuple_GET_ITEM(words.get(), k), dicts[k]));
    if (!done) return nullptr;
  }
  return Py_NewRef(Py_None);
}

const CStmtLine_vtab kLineVtab = {
    Line_Init,
    Line_Copy,
    Line_GetTokenString,
    Line_GetTokenType,
    Line_AppendTypeEquiv,
    Line_AppendArgTypeEquiv,
    Line_SetLineRange,
    Line_SetParsed,
    Line_SetScopeName,
    Line_SetLocalScopeName,
    Line_ClearDerivedInfo,
    Line_GetWords,
    Line_UpdateWordDicts,
    Line_UpdateSingleWordDict,
    Line_MakeTokenTuple,
    Line_AppendTypeEquivPair,
};

// The stored end for token_i -1 when there is one; otherwise the end of token token_i,
// or of the last token when token_i lies outside the tokens, found by the module's
// FindTokenEndPosition as it is bound at the time of the call.
PyObject* GetEndPosition(CStmtLine* self, Py_ssize_t token_i) {
  if (token_i == -1 && self->fEndPosition != Py_None) return Py_NewRef(self->fEndPosition);
  if (token_i < 0 || token_i >= self->fTokenCount) token_i = self->fTokenCount - 1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(gModuleDict, gFindTokenEndPositionName, &found) < 0) return nullptr;
  Ref fn(found);
  if (!fn) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", gFindTokenEndPositionName);
    return nullptr;
  }
  Ref tok = LineTokenAt(self, token_i);
  if (!tok) return nullptr;
  const TokInfo* info = LineTokInfo(self);
  // token_i lies within the tokens of a line that holds them as read (it has some).
  Ref pos = info ? Ref(extkit::IntPairCache::Make(info[token_i].row, info[token_i].col))
                 : TokenAt(self->fPositions, token_i);
  if (!pos) return nullptr;
  PyObject* args[] = {tok.get(), pos.get()};
  return PyObject_Vectorcall(fn.get(), args, 2, nullptr);
}

// All expression lines (the stored tuple itself), or those whose range covers line
// `lineno`, or the position (lineno, col): from the expression's first column through
// its end column, on every row between.
PyObject* GetExpLogicals(CStmtLine* self, Py_ssize_t lineno, Py_ssize_t col) {
  if (col != -1 && lineno == -1) {
    PyErr_SetString(PyExc_ValueError, "Must specify a lineno when specifying a col");
    return nullptr;
  }
  Ref info = Ref::borrow(self->_fEmbeddedExpInfo);
  if (info.get() == Py_None) return PyTuple_New(0);
  if (!IsInfo(info.get())) {
    extkit::RaiseCannotConvert(info.get(), "_CEmbeddedExpInfo");
    return nullptr;
  }
  Ref lines = Ref::borrow(AsInfo(info.get())->fExpLogicals);
  if (!PyTuple_Check(lines.get()) || PyTuple_GET_SIZE(lines.get()) == 0) return PyTuple_New(0);
  if (lineno == -1 && col == -1) return lines.release();
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines.get()); ++i) {
    Ref line = Ref::borrow(PyTuple_GET_ITEM(lines.get(), i));
    if (!IsLine(line.get())) {
      extkit::RaiseCannotConvert(line.get(), "CStmtLine");
      return nullptr;
    }
    const CStmtLine* e = AsLine(line.get());
    const int64_t first = e->fFirstLine;
    if (first > lineno) continue;
    if (col == -1) {
      if (lineno >= first + e->fLineCount) continue;
    } else {
      if (first == lineno && e->fFirstCol > col) continue;
      Ref end(GetEndPosition(AsLine(line.get()), -1));
      if (!end) return nullptr;
      // lineno - first, which can pass PY_SSIZE_T_MAX for a negative first line.
      const uint64_t row = static_cast<uint64_t>(lineno) - static_cast<uint64_t>(first);
      Ref here(Py_BuildValue("(Kn)", static_cast<unsigned long long>(row), col));
      if (!here) return nullptr;
      const int before = PyObject_RichCompareBool(end.get(), here.get(), Py_LT);
      if (before < 0) return nullptr;
      if (before) continue;
    }
    if (PyList_Append(kept.get(), line.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(kept.get());
}

// ---------------------------------------------------------------------------
// CStmtLine: the type and its Python forms.

PyObject* Line_tp_new(PyTypeObject*, PyObject*, PyObject*) { return AsObject(NewLine()); }

// The constructor: the values as LineArgs, its integers and flags converted in
// argument order.
int Line_Construct(CStmtLine* self, int32_t indent, int32_t start_line, int32_t line_count,
                   PyObject* toks, PyObject* ttypes, PyObject* positions, int spaces_in_indent,
                   int tabs_in_indent, int incomplete, PyObject* line_text, PyObject* ltype,
                   PyObject* embedded_exp_info, PyObject* end_position, int32_t first_col,
                   PyObject* local_scope) {
  LineArgs v;
  v.indent = indent;
  v.start_line = start_line;
  v.line_count = line_count;
  v.toks = toks;
  v.ttypes = ttypes;
  v.positions = positions;
  v.spaces_in_indent = spaces_in_indent;
  v.tabs_in_indent = tabs_in_indent;
  v.incomplete = incomplete;
  v.line_text = line_text;
  v.ltype = ltype;
  v.embedded_exp_info = embedded_exp_info;
  v.end_position = end_position;
  v.first_col = first_col;
  v.local_scope = local_scope;
  return Construct(self, v) ? 0 : -1;
}


// ((token, position), ...) over fToks and fPositions, up to the shorter; made anew on
// each read.
PyObject* Line_GetTokens(PyObject* obj, void*) {
  CStmtLine* self = AsLine(obj);
  PyObject* const toks = LineToks(self);
  if (!toks) return nullptr;
  PyObject* const positions = LinePositions(self);
  if (!positions) return nullptr;
  for (PyObject* part : {toks, positions}) {
    if (!PyTuple_Check(part)) {
      extkit::RaiseNotIterable(part);
      return nullptr;
    }
  }
  const Py_ssize_t n = std::min(PyTuple_GET_SIZE(toks), PyTuple_GET_SIZE(positions));
  Ref pairs(PyTuple_New(n));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_Pack(2, PyTuple_GET_ITEM(toks, i), PyTuple_GET_ITEM(positions, i));
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pairs.get(), i, pair);
  }
  return pairs.release();
}

// The token data tuples, made at the first read of a line that holds its tokens as read.
template <PyObject* (*Tuple)(CStmtLine*)>
PyObject* Line_GetTuple(PyObject* obj, void*) {
  PyObject* tuple = Tuple(AsLine(obj));
  return tuple ? Py_NewRef(tuple) : nullptr;
}

PyGetSetDef gLineGetSet[] = {
    {"fToks", Line_GetTuple<LineToks>, nullptr, nullptr, nullptr},
    {"fTokTypes", Line_GetTuple<LineTokTypes>, nullptr, nullptr, nullptr},
    {"fPositions", Line_GetTuple<LinePositions>, nullptr, nullptr, nullptr},
    {"fTokens", Line_GetTokens, nullptr, "The (token, position) pairs of the line.", nullptr},
    {"fTypeEquivs", Line_GetTypeEquivs, nullptr, "None or a list of (name, ibytes) pairs.",
     nullptr},
    {"fArgTypeEquivs", Line_GetArgTypeEquivs, nullptr,
     "None or a list of the arguments' (name, ibytes) pairs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define STMTLINE_FIELD(name, kind) {#name, kind, offsetof(CStmtLine, name), Py_READONLY, nullptr}
PyMemberDef gLineMembers[] = {
    STMTLINE_FIELD(fType, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fParsed, Py_T_BYTE),
    STMTLINE_FIELD(fTabsInIndent, Py_T_BYTE),
    STMTLINE_FIELD(fSpacesInIndent, Py_T_BYTE),
    STMTLINE_FIELD(fIncomplete, Py_T_BYTE),
    STMTLINE_FIELD(fIndentLevel, Py_T_INT),
    STMTLINE_FIELD(fFirstLine, Py_T_INT),
    STMTLINE_FIELD(fFirstCol, Py_T_INT),
    STMTLINE_FIELD(fLineCount, Py_T_INT),
    STMTLINE_FIELD(fTokenCount, Py_T_INT),
    STMTLINE_FIELD(fLocalScopeName, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fLineText, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fScopeName, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fEndPosition, Py_T_OBJECT_EX),
    STMTLINE_FIELD(_fEmbeddedExpInfo, Py_T_OBJECT_EX),
    {nullptr, 0, 0, 0, nullptr}};
#undef STMTLINE_FIELD

namespace py {

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::Function;
using extkit::kNone;
using extkit::Method;
using extkit::Opt;
using extkit::Record;
using extkit::Truth;
using Int32 = extkit::SignedIn<int32_t, "int32_t">;
using Int8 = extkit::SignedIn<int8_t, "int8_t">;
using SsizeOrError = extkit::AsInt<Py_ssize_t>;
using StrOrNone = extkit::Exact<&PyUnicode_Type, true>;
using TupleOrNone = extkit::Exact<&PyTuple_Type, true>;
using DictOrNone = extkit::Exact<&PyDict_Type, true>;
using ListOrNone = extkit::Exact<&PyList_Type, true>;

// The memo is not used: a copy shares only immutable data.
CStmtLine* Line_DeepCopy(CStmtLine* self, PyObject*) { return Line_Copy(self); }

// A bad line_count leaves the new first line in place, as two field assignments would.
PyObject* Line_SetLineRangeForm(CStmtLine* self, int32_t first_lineno, PyObject* line_count) {
  self->fFirstLine = first_lineno;
  int32_t count;
  if (!ToInt32(line_count, &count)) return nullptr;
  return Line_SetLineRange(self, first_lineno, count);
}

// Token conversion and f-string joining are the builder's; the line's forms of them
// take their arguments and change nothing.
int Line_ConvertTokens(CStmtLine*, PyObject*) { return 0; }
int Line_JoinAndReplaceFstringTokens(CStmtLine*, PyObject*, PyObject*, PyObject*, PyObject*) {
  return 0;
}

// The table's exact-argument checks, in argument order: the 32-bit integers, the
// tuples, the flags and the texts.
using LineInit =
    Method<Line_Init, "_Init", AsObject<>, Arg<"indent", Int32>, Arg<"start_line", Int32>,
           Arg<"line_count", Int32>, Arg<"toks", TupleOrNone>, Arg<"ttypes", TupleOrNone>,
           Arg<"positions", TupleOrNone>, Arg<"spaces_in_indent", Truth>,
           Arg<"tabs_in_indent", Truth>, Arg<"incomplete", Truth>, Arg<"line_text", StrOrNone>,
           Arg<"ltype", StrOrNone>, Arg<"embedded_exp_info">, Arg<"end_position", TupleOrNone>,
           Arg<"first_col", Int32>, Arg<"local_scope", StrOrNone>>;

// The constructor takes any iterables as the token data and checks the texts itself.
using LineConstructor =
    Method<Line_Construct, "CStmtLine", AsNone, Arg<"indent", Int32>, Arg<"start_line", Int32>,
           Arg<"line_count", Int32>, Arg<"toks">, Arg<"ttypes">, Arg<"positions">,
           Arg<"spaces_in_indent", Truth>, Arg<"tabs_in_indent", Truth>,
           Arg<"incomplete", Truth>, Arg<"line_text">, Opt<"ltype", extkit::Object, kNone>,
           Opt<"embedded_exp_info", extkit::Object, kNone>,
           Opt<"end_position", extkit::Object, kNone>, Opt<"first_col", Int32, 0>,
           Opt<"local_scope", extkit::Object, kNone>>;

template <class Args>
using SkipErrorPrefix = Record<Args, Field<"skip_error_prefix", &Args::skip_error_prefix, Truth>>;

PyMethodDef gLineMethods[] = {
    LineInit::Def("_Init($self, indent, start_line, line_count, toks, ttypes, positions, "
                  "spaces_in_indent, tabs_in_indent, incomplete, line_text, ltype, "
                  "embedded_exp_info, end_position, first_col, local_scope)\n--\n\n"
                  "Fills every field of the line."),
    Method<Line_Copy, "Copy", AsObject<CStmtLine>>::Def(
        "Copy($self)\n--\n\n"
        "A new line sharing the token data, with its own expression lines and "
        "equivalence lists."),
    Method<Line_GetTokenString, "GetTokenString", AsObject<>, Arg<"i">,
           SkipErrorPrefix<GetTokenStringArgs>>::
        Def("GetTokenString($self, i, skip_error_prefix=False)\n--\n\n"
            "The text of token i, optionally without the error-token prefix."),
    Method<Line_GetTokenType, "GetTokenType", extkit::AsInt<int>, Arg<"i">,
           SkipErrorPrefix<GetTokenTypeArgs>>::
        Def("GetTokenType($self, i, skip_error_prefix=False)\n--\n\n"
            "The token id that the text of token i classifies as."),
    Method<Line_AppendTypeEquiv, "AppendTypeEquiv", AsObject<>, Arg<"name">, Arg<"ibytes">>::Def(
        "AppendTypeEquiv($self, name, ibytes)\n--\n\n"
        "Adds the pair (name, ibytes) to fTypeEquivs."),
    Method<Line_AppendArgTypeEquiv, "AppendArgTypeEquiv", AsObject<>, Arg<"name">,
           Arg<"ibytes">>::Def("AppendArgTypeEquiv($self, name, ibytes)\n--\n\n"
                               "Adds the pair (name, ibytes) to fArgTypeEquivs."),
    Method<Line_SetLineRangeForm, "SetLineRange", AsObject<>, Arg<"first_lineno", Int32>,
           Arg<"line_count">>::Def("SetLineRange($self, first_lineno, line_count)\n--\n\n"
                                   "Moves the line to another range of physical lines."),
    Method<Line_SetParsed, "SetParsed", AsObject<>, Arg<"parsed", Int8>>::Def(
        "SetParsed($self, parsed)\n--\n\nSets fParsed."),
    Method<Line_SetScopeName, "SetScopeName", AsObject<>, Arg<"scope_name">>::Def(
        "SetScopeName($self, scope_name)\n--\n\n"
        "Sets fScopeName of the line and of all its expression lines."),
    Method<Line_SetLocalScopeName, "SetLocalScopeName", AsObject<>, Arg<"scope_name">>::Def(
        "SetLocalScopeName($self, scope_name)\n--\n\nSets fLocalScopeName."),
    Method<Line_ClearDerivedInfo, "ClearDerivedInfo", AsObject<>>::Def(
        "ClearDerivedInfo($self)\n--\n\n"
        "Drops both equivalence lists."),
    Method<Line_GetWords, "_GetWords", AsObject<>, Arg<"include_exp_logicals", Truth>>::Def(
        "_GetWords($self, include_exp_logicals)\n--\n\n"
        "(code words, string words, comment words) of the line, with those of "
        "its type-hint lines when asked."),
    Method<Line_UpdateWordDicts, "UpdateWordDicts", AsObject<>, Arg<"diff">,
           Arg<"code_word_dict", DictOrNone>, Arg<"str_word_dict", DictOrNone>,
           Arg<"comment_word_dict", DictOrNone>>::
        Def("UpdateWordDicts($self, diff, code_word_dict, str_word_dict, "
            "comment_word_dict)\n--\n\n"
            "Adds diff to the count of each word occurrence of the line."),
    Method<Line_UpdateSingleWordDict, "_UpdateSingleWordDict", AsObject<>, Arg<"diff">,
           Arg<"word_list", ListOrNone>, Arg<"word_dict", DictOrNone>>::
        Def("_UpdateSingleWordDict($self, diff, word_list, word_dict)\n--\n\n"
            "Adds diff to the count of each word of word_list; a count of 0 is "
            "removed."),
    Method<GetExpLogicals, "GetExpLogicals", AsObject<>, Opt<"lineno", extkit::Size, -1>,
           Opt<"col", extkit::Size, -1>>::
        Def("GetExpLogicals($self, lineno=-1, col=-1)\n--\n\n"
            "The expression lines, all of them or those covering a line or a "
            "position."),
    Method<GetEndPosition, "_GetEndPosition", AsObject<>, Opt<"token_i", extkit::Size, -1>>::Def(
        "_GetEndPosition($self, token_i=-1)\n--\n\n"
        "The (row, col) end of a token, or of the line."),
    Method<Line_DeepCopy, "__deepcopy__", AsObject<CStmtLine>, Opt<"memo">>::Def(
        "__deepcopy__($self, memo=None)\n--\n\nThe result of Copy."),
    Method<Line_ConvertTokens, "_ConvertTokens", AsNone, Arg<"toks">>::Def(
        "_ConvertTokens($self, toks)\n--\n\nDoes nothing."),
    Method<Line_JoinAndReplaceFstringTokens, "_JoinAndReplaceFstringTokens", AsNone,
           Arg<"tok_str_list">, Arg<"tok_type_list">, Arg<"positions_list">, Arg<"line_text">>::
        Def("_JoinAndReplaceFstringTokens($self, tok_str_list, tok_type_list, "
            "positions_list, line_text)\n--\n\nDoes nothing."),
    extkit::kEndMethods};

}  // namespace py

// ---------------------------------------------------------------------------
// _CEmbeddedExpInfo.

extern const _CEmbeddedExpInfo_vtab kInfoVtab;

_CEmbeddedExpInfo* NewInfo() {
  auto* self = reinterpret_cast<_CEmbeddedExpInfo*>(gInfoType.tp_alloc(&gInfoType, 0));
  if (!self) return nullptr;
  self->vtab = &kInfoVtab;
  InfoFields::SetNone(self);
  return self;
}

// Every argument stored as a tuple (a tuple itself); None expression lines as ().
bool InitInfo(_CEmbeddedExpInfo* self, PyObject* exp_logicals, PyObject* toks,
              PyObject* tok_types, PyObject* positions) {
  Ref lines(exp_logicals == Py_None ? PyTuple_New(0) : PySequence_Tuple(exp_logicals));
  if (!lines) return false;
  Ref all_toks(PySequence_Tuple(toks));
  if (!all_toks) return false;
  Ref all_types(PySequence_Tuple(tok_types));
  if (!all_types) return false;
  Ref all_positions(PySequence_Tuple(positions));
  if (!all_positions) return false;
  Py_SETREF(self->fAllToks, all_toks.release());
  Py_SETREF(self->fAllTokTypes, all_types.release());
  Py_SETREF(self->fAllPositions, all_positions.release());
  Py_SETREF(self->fExpLogicals, lines.release());
  return true;
}

// A record with a copy of each expression line, in order, and the same token tuples.
_CEmbeddedExpInfo* InfoCopy(_CEmbeddedExpInfo* self) {
  Ref lines = Ref::borrow(self->fExpLogicals);
  const Py_ssize_t n = PyTuple_Check(lines.get()) ? PyTuple_GET_SIZE(lines.get()) : 0;
  Ref copies(PyTuple_New(n));
  if (!copies) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* line = PyTuple_GET_ITEM(lines.get(), i);  // held by `lines`
    // A line can be made to hold itself among its expression lines.
    if (Py_EnterRecursiveCall(" while copying a logical line")) return nullptr;
    PyObject* copy = IsLine(line) ? AsObject(Line_Copy(AsLine(line)))
                                  : PyObject_CallMethodNoArgs(line, gCopyName);
    Py_LeaveRecursiveCall();
    if (!copy) return nullptr;
    PyTuple_SET_ITEM(copies.get(), i, copy);
  }
  _CEmbeddedExpInfo* copy = NewInfo();
  if (!copy) return nullptr;
  extkit::SetField(copy->fAllToks, self->fAllToks);
  extkit::SetField(copy->fAllTokTypes, self->fAllTokTypes);
  extkit::SetField(copy->fAllPositions, self->fAllPositions);
  Py_SETREF(copy->fExpLogicals, copies.release());
  return copy;
}

const _CEmbeddedExpInfo_vtab kInfoVtab = {InfoCopy};

PyObject* Info_tp_new(PyTypeObject*, PyObject*, PyObject*) { return AsObject(NewInfo()); }

int Info_Construct(_CEmbeddedExpInfo* self, PyObject* exp_logicals, PyObject* toks,
                   PyObject* tok_types, PyObject* positions) {
  return InitInfo(self, exp_logicals, toks, tok_types, positions) ? 0 : -1;
}

using InfoConstructor =
    extkit::Method<Info_Construct, "_CEmbeddedExpInfo", extkit::AsNone, extkit::Arg<"exp_logicals">,
                   extkit::Arg<"toks">, extkit::Arg<"tok_types">, extkit::Arg<"positions">>;


#define STMTLINE_INFO_FIELD(name) \
  {#name, Py_T_OBJECT_EX, offsetof(_CEmbeddedExpInfo, name), Py_READONLY, nullptr}
PyMemberDef gInfoMembers[] = {
    STMTLINE_INFO_FIELD(fAllToks),
    STMTLINE_INFO_FIELD(fAllTokTypes),
    STMTLINE_INFO_FIELD(fAllPositions),
    STMTLINE_INFO_FIELD(fExpLogicals),
    {nullptr, 0, 0, 0, nullptr}};
#undef STMTLINE_INFO_FIELD

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: the object and the pool.

extern const _CStmtLineBuilder_vtab kBuilderVtab;

using BuilderFields = extkit::GcFields<
    &_CStmtLineBuilder::fOrigToks, &_CStmtLineBuilder::fOrigTokTypes,
    &_CStmtLineBuilder::fOrigPositions, &_CStmtLineBuilder::fToks, &_CStmtLineBuilder::fTokTypes,
    &_CStmtLineBuilder::fPositions, &_CStmtLineBuilder::fLineText,
    &_CStmtLineBuilder::fListOfBytesForLineText, &_CStmtLineBuilder::fStmtType,
    &_CStmtLineBuilder::_fExpLogicals>;
// The lists, which are all a builder shows the collector.
using BuilderGcFields = extkit::GcFields<
    &_CStmtLineBuilder::fOrigToks, &_CStmtLineBuilder::fOrigTokTypes,
    &_CStmtLineBuilder::fOrigPositions, &_CStmtLineBuilder::fToks, &_CStmtLineBuilder::fTokTypes,
    &_CStmtLineBuilder::fPositions, &_CStmtLineBuilder::fListOfBytesForLineText,
    &_CStmtLineBuilder::_fExpLogicals>;

_CStmtLineBuilder* NewBuilder() {
  auto* self = AsBuilder(gBuilderType.tp_alloc(&gBuilderType, 0));
  if (!self) return nullptr;
  self->vtab = &kBuilderVtab;
  BuilderFields::SetNone(self);
  self->fFirstLine = 0;
  return self;
}

// The most recently released builder, or a new one; whatever was released into the
// pool comes back as it is.
PyObject* ObtainStmtLineBuilder() {
  const Py_ssize_t n = PyList_GET_SIZE(gUnusedStmtLineBuilders);
  if (n == 0) return AsObject(NewBuilder());
  // Popped as list.pop() does, the list's reference passing to the caller.
  auto* pool = reinterpret_cast<PyListObject*>(gUnusedStmtLineBuilders);
  PyObject* builder = pool->ob_item[n - 1];
  Py_SET_SIZE(pool, n - 1);
  if (IsBuilder(builder)) AsBuilder(builder)->fInPool = false;
  return builder;
}

// A builder already in the pool stays there once: two entries would give it to two
// creations at once (an outer line and its expression lines).
int ReleaseStmtLineBuilder(PyObject* builder) {
  const bool is_builder = IsBuilder(builder);
  if (is_builder && AsBuilder(builder)->fInPool) return 0;
  if (PyList_Append(gUnusedStmtLineBuilders, builder) < 0) return -1;
  if (is_builder) AsBuilder(builder)->fInPool = true;
  return 0;
}

PyObject* CreateLogical(PyObject* indent, PyObject* start_line, PyObject* line_count,
                        PyObject* toks, PyObject* ttypes, PyObject* positions,
                        PyObject* spaces_in_indent, PyObject* tabs_in_indent,
                        PyObject* incomplete, PyObject* line_text, const CreateLogicalArgs* opt);

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: reading the working lists and the line text.

Ref StrTokenAt(PyObject* toks, Py_ssize_t i) {
  Ref tok = TokenAt(toks, i);
  if (tok && !PyUnicode_CheckExact(tok.get())) {
    extkit::RaiseExpected("str", tok.get());
    return Ref();
  }
  return tok;
}

bool UnpackPair(PyObject* pair, Py_ssize_t* first, Py_ssize_t* second) {
  Ref parts[2];
  return extkit::UnpackExactly(pair, 2, parts) && extkit::ToSsize(parts[0].get(), first) &&
         extkit::ToSsize(parts[1].get(), second);
}

bool PositionAt(PyObject* positions, Py_ssize_t i, Py_ssize_t* row, Py_ssize_t* col) {
  Ref pos = TokenAt(positions, i);
  return pos && UnpackPair(pos.get(), row, col);
}

// Where `text` ends when it starts at (row, col), col a byte column: a line feed ends a
// row, as the tokenizer counts the rows of the positions (a carriage return alone is a
// character of its row).
bool TextEnd(PyObject* text, Py_ssize_t row, Py_ssize_t col, Py_ssize_t* end_row,
             Py_ssize_t* end_col) {
  if (!PyUnicode_Check(text)) {
    extkit::RaiseExpected("str", text);
    return false;
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '\n') {
      ++row;
      col = 0;
    } else {
      col += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
  }
  *end_row = row;
  *end_col = col;
  return true;
}

PyObject* Spaces(Py_ssize_t n) {
  PyObject* s = PyUnicode_New(n, 127);
  if (s) memset(PyUnicode_1BYTE_DATA(s), ' ', static_cast<size_t>(n));
  return s;
}

// The end of the row that starts at byte k of p[0, n), its line ending included.  A row
// ends at a line feed, as the tokenizer counts the rows of the positions: a carriage
// return alone is a character of its row.
Py_ssize_t RowEnd(const char* p, Py_ssize_t k, Py_ssize_t n) {
  const void* lf = memchr(p + k, '\n', static_cast<size_t>(n - k));
  return lf ? static_cast<const char*>(lf) - p + 1 : n;
}

// The line text in UTF-8 split into its rows, each ending with its "\n" or "\r\n";
// made at the first need of a creation.  Borrowed from the builder.
PyObject* Rows(_CStmtLineBuilder* self) {
  if (self->fListOfBytesForLineText != Py_None) return self->fListOfBytesForLineText;
  if (self->fLineText == Py_None) {
    extkit::RaiseNoneAttribute("splitlines");
    return nullptr;
  }
  Ref data(gAsUtf8(self->fLineText, nullptr));
  if (!data) return nullptr;
  if (!PyBytes_CheckExact(data.get())) {
    extkit::RaiseExpected("bytes", data.get());
    return nullptr;
  }
  Ref rows(PyList_New(0));
  if (!rows) return nullptr;
  const char* p = PyBytes_AS_STRING(data.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(data.get());
  Py_ssize_t start = 0;
  while (start < n) {
    const Py_ssize_t end = RowEnd(p, start, n);
    Ref row(PyBytes_FromStringAndSize(p + start, end - start));
    if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
    start = end;
  }
  extkit::SetField(self->fListOfBytesForLineText, rows.get());
  return self->fListOfBytesForLineText;
}

// How many bytes further right a byte column of row `row` lies in the source than in
// the line text: an expression line's text stands for the source before its first
// token with one space a character, while its columns stay those of the source.  0 for
// the other rows and for every other line, and for columns before that token.
bool TextShift(_CStmtLineBuilder* self, Py_ssize_t row, Py_ssize_t col, Py_ssize_t* shift) {
  *shift = 0;
  PyObject* kind = self->fStmtType;
  if (kind != KindObject(Kind::kFstringFieldExp) &&
      kind != KindObject(Kind::kCommentedTypeHint) &&
      kind != KindObject(Kind::kStringifiedTypeHint)) {
    return true;
  }
  const Py_ssize_t ntoks = TokenCount(self->fOrigPositions);
  if (ntoks < 0) return false;
  Py_ssize_t first_row, first_col;
  if (ntoks == 0) return true;
  if (!PositionAt(self->fOrigPositions, 0, &first_row, &first_col)) return false;
  if (row != first_row || col < first_col) return true;
  PyObject* rows = Rows(self);
  if (!rows) return false;
  if (row < 0 || row >= PyList_GET_SIZE(rows)) return true;
  // The blanks before the first token: the spaces of the padding, then those of the
  // source (one byte each there too).
  PyObject* bytes = PyList_GET_ITEM(rows, row);
  const char* p = PyBytes_AS_STRING(bytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  Py_ssize_t blanks = 0;
  while (blanks < n && (p[blanks] == ' ' || p[blanks] == '\t' || p[blanks] == '\v' ||
                        p[blanks] == '\f')) {
    ++blanks;
  }
  if (first_col > blanks) *shift = first_col - blanks;
  return true;
}

// Row `row` of the line text as bytes; a negative row counts from the end.
PyObject* Builder_GetBytesForRow(_CStmtLineBuilder* self, Py_ssize_t row) {
  Ref rows = Ref::borrow(Rows(self));
  if (!rows) return nullptr;
  return TokenAt(rows.get(), row).release();
}

// One space for each character of the row before byte column `col`.
PyObject* Builder_GetSpacePrefix(_CStmtLineBuilder* self, Py_ssize_t row, Py_ssize_t col) {
  Ref bytes(Builder_GetBytesForRow(self, row));
  if (!bytes) return nullptr;
  Py_ssize_t shift;
  if (!TextShift(self, row, col, &shift)) return nullptr;
  col -= shift;
  const Py_ssize_t n = gCharOffsetForUtf8Offset(bytes.get(), col);
  if (n < 0) return nullptr;
  return Spaces(n);
}

// The line ending of a row as text, one space for a row without one (the last).
PyObject* RowEnding(PyObject* row) {
  const char* p = PyBytes_AS_STRING(row);
  const Py_ssize_t n = PyBytes_GET_SIZE(row);
  if (n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n') return PyUnicode_FromString("\r\n");
  if (n >= 1 && p[n - 1] == '\n') return PyUnicode_FromString("\n");
  return PyUnicode_FromString(" ");
}

// Where the line text ends, by its rows: behind a final line break that is column 0 of
// the row after the last.
bool LineTextEnd(_CStmtLineBuilder* self, Py_ssize_t* row, Py_ssize_t* col) {
  PyObject* rows = Rows(self);
  if (!rows) return false;
  const Py_ssize_t nrows = PyList_GET_SIZE(rows);
  *row = 0, *col = 0;
  if (nrows == 0) return true;
  PyObject* last = PyList_GET_ITEM(rows, nrows - 1);
  const Py_ssize_t n = PyBytes_GET_SIZE(last);
  if (PyBytes_AS_STRING(last)[n - 1] == '\n') {
    *row = nrows;
    return true;
  }
  // A column of the source, like those of the positions.
  Py_ssize_t shift;
  if (!TextShift(self, nrows - 1, PY_SSIZE_T_MAX, &shift)) return false;
  *row = nrows - 1;
  *col = n + shift;
  return true;
}

// The row and byte column where the text of the token at `i` ends when it starts at
// its position: a token holding line feeds ends on a later row.
bool TokenEnd(_CStmtLineBuilder* self, Py_ssize_t i, Py_ssize_t* row, Py_ssize_t* col) {
  Ref tok = TokenAt(self->fToks, i);
  if (!tok || !PositionAt(self->fPositions, i, row, col)) return false;
  Ref b(gAsUtf8(tok.get(), nullptr));
  if (!b) return false;
  if (!PyBytes_CheckExact(b.get())) {
    extkit::RaiseNoneHasNoLen();
    return false;
  }
  const char* p = PyBytes_AS_STRING(b.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(b.get());
  if (!memchr(p, '\n', static_cast<size_t>(n))) {
    *col += n;
    return true;
  }
  Py_ssize_t lines = 0, last_start = 0;
  for (Py_ssize_t k = 0; k < n; k = RowEnd(p, k, n)) {
    ++lines;
    last_start = k;
  }
  if (lines == 1) {
    *col += n;
  } else {
    *row += lines - 1;
    *col = n - last_start;
  }
  return true;
}

// Calls `piece(row, from, to)` for each row range of the text from (sr, sc) to
// (er, ec), or to the end of the line text; the byte ranges are clamped to the rows.
template <class Piece>
bool ForEachTextPiece(PyObject* rows, Py_ssize_t sr, Py_ssize_t sc, Py_ssize_t er, Py_ssize_t ec,
                      bool to_text_end, Piece piece) {
  const Py_ssize_t nrows = PyList_GET_SIZE(rows);
  if (sr < 0) sr += nrows;
  Ref first = TokenAt(rows, sr);
  if (!first) return false;
  if (to_text_end) {
    piece(first.get(), sc, PY_SSIZE_T_MAX);
    for (Py_ssize_t r = sr + 1; r < PyList_GET_SIZE(rows); ++r) {
      Ref row = TokenAt(rows, r);
      if (!row) return false;
      piece(row.get(), 0, PY_SSIZE_T_MAX);
    }
    return true;
  }
  if (sr == er) {
    piece(first.get(), sc, ec);
    return true;
  }
  piece(first.get(), sc, PY_SSIZE_T_MAX);
  for (Py_ssize_t r = sr + 1; r < er; ++r) {
    Ref row = TokenAt(rows, r);
    if (!row) return false;
    piece(row.get(), 0, PY_SSIZE_T_MAX);
  }
  Ref last = TokenAt(rows, er);
  if (!last) return false;
  piece(last.get(), 0, ec);
  return true;
}

// The source text from the start of token start_i to the end of token end_i - 1, or
// to the end of the line text; what lies between the tokens is part of it.
PyObject* OrigStrForTokens(_CStmtLineBuilder* self, Py_ssize_t start_i, Py_ssize_t end_i,
                           bool to_text_end) {
  Ref rows = Ref::borrow(Rows(self));
  if (!rows) return nullptr;
  Py_ssize_t sr, sc, er = 0, ec = 0, shift;
  if (!PositionAt(self->fPositions, start_i, &sr, &sc)) return nullptr;
  if (!to_text_end && !TokenEnd(self, end_i - 1, &er, &ec)) return nullptr;
  if (!TextShift(self, sr, sc, &shift)) return nullptr;
  sc -= shift;
  if (!to_text_end && !TextShift(self, er, ec, &shift)) return nullptr;
  ec -= shift;
  auto clamp = [](PyObject* row, Py_ssize_t* from, Py_ssize_t* to) {
    const Py_ssize_t n = PyBytes_GET_SIZE(row);
    *from = textkit::AdjustPosArg(*from, n);
    *to = textkit::AdjustPosArg(*to, n);
    return *to > *from ? *to - *from : 0;
  };
  Py_ssize_t size = 0;
  if (!ForEachTextPiece(rows.get(), sr, sc, er, ec, to_text_end,
                        [&](PyObject* row, Py_ssize_t from, Py_ssize_t to) {
                          size += clamp(row, &from, &to);
                        })) {
    return nullptr;
  }
  Ref joined(PyBytes_FromStringAndSize(nullptr, size));
  if (!joined) return nullptr;
  char* out = PyBytes_AS_STRING(joined.get());
  if (!ForEachTextPiece(rows.get(), sr, sc, er, ec, to_text_end,
                        [&](PyObject* row, Py_ssize_t from, Py_ssize_t to) {
                          const Py_ssize_t n = clamp(row, &from, &to);
                          memcpy(out, PyBytes_AS_STRING(row) + from, static_cast<size_t>(n));
                          out += n;
                        })) {
    return nullptr;
  }
  return gAsStrFromPtr(PyBytes_AS_STRING(joined.get()), 0, size);
}

PyObject* Builder_GetOrigStrForTokens(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                      Py_ssize_t end_i) {
  const Py_ssize_t n = TokenCount(self->fToks);
  if (n < 0) return nullptr;
  return OrigStrForTokens(self, start_i, end_i, end_i >= n);
}

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: expression lines.

// The text of an expression line stands for the source before its first token with one
// space a character, so a row of many f-string fields or string hints would cost the
// fields times the row.  The texts of all the expression lines of one line, nested ones
// included, are held within a budget of a few times the line's own text: a field or hint
// past it gets no line of its own, and its text stays in its string token (the joined
// f-string, or the string of the hint).  The standard library's lines use at most 4.3
// times their text; the floor leaves rows of a few hundred fields all their lines,
// whatever the ratio.
constexpr Py_ssize_t kExpTextBudgetFactor = 8;
constexpr Py_ssize_t kExpTextBudgetFloor = 65536;
// Expression lines nest through f-strings inside fields, which the tokenizer stops at
// 150 levels, and through fields inside format specs, which the interpreter stops at
// 2; a list of tokens given to the creation by hand can nest further.  Past these
// depths a field gets no line either, which bounds the recursion and the scans of the
// fields (each covers the rest of its f-string) to these depths times the line.
constexpr int kMaxExpLineDepth = 200;
constexpr int kMaxFormatSpecDepth = 20;

struct ExpTextBudget {
  Py_ssize_t left = 0;
  int depth = 0;
  int format_spec_depth = 0;
};
thread_local ExpTextBudget tExpTextBudget;

// Held over the scan of a line for its expression lines; the outermost scan sets the
// budget, the scans of the expression lines made within it share it.  Format specs
// count their depth within one line.
class ExpTextBudgetScope {
 public:
  explicit ExpTextBudgetScope(PyObject* line_text)
      : outer_format_spec_depth_(tExpTextBudget.format_spec_depth) {
    if (tExpTextBudget.depth++ == 0) {
      const Py_ssize_t len = PyUnicode_Check(line_text) ? PyUnicode_GET_LENGTH(line_text) : 0;
      tExpTextBudget.left = len > (PY_SSIZE_T_MAX - kExpTextBudgetFloor) / kExpTextBudgetFactor
                                ? PY_SSIZE_T_MAX
                                : len * kExpTextBudgetFactor + kExpTextBudgetFloor;
    }
    tExpTextBudget.format_spec_depth = 0;
  }
  ~ExpTextBudgetScope() {
    --tExpTextBudget.depth;
    tExpTextBudget.format_spec_depth = outer_format_spec_depth_;
  }
  ExpTextBudgetScope(const ExpTextBudgetScope&) = delete;
  ExpTextBudgetScope& operator=(const ExpTextBudgetScope&) = delete;

 private:
  int outer_format_spec_depth_;
};

// Takes `chars` from the budget (outside a scan there is none to keep), or tells that
// it would pass it.  The byte column of a padding bounds its characters from above.
bool TakeExpTextBudget(Py_ssize_t chars) {
  if (tExpTextBudget.depth == 0) return true;
  if (tExpTextBudget.depth > kMaxExpLineDepth) return false;
  if (chars <= 0) return true;
  if (chars > tExpTextBudget.left) return false;
  tExpTextBudget.left -= chars;
  return true;
}

// An expression line through the module's creation, with its own builder.
PyObject* CreateExpLine(PyObject* toks, PyObject* ttypes, PyObject* positions,
                        int64_t first_line, Py_ssize_t line_count, PyObject* line_text,
                        PyObject* ltype, PyObject* end_position, int64_t first_col) {
  Ref zero(PyLong_FromLong(0)), start(PyLong_FromLongLong(first_line)),
      count(PyLong_FromSsize_t(line_count)), col(PyLong_FromLongLong(first_col));
  if (!zero || !start || !count || !col) return nullptr;
  CreateLogicalArgs opt;
  opt.n = 3;
  opt.ltype = ltype;
  opt.end_position = end_position;
  opt.first_col = col.get();
  return CreateLogical(zero.get(), start.get(), count.get(), toks, ttypes, positions, Py_False,
                       Py_False, Py_False, line_text, &opt);
}

// Each line is followed at once by its own expression lines, which its creation has
// already flattened, so the list is a pre-order walk of the tree.
PyObject* Builder_AddToExpLogicals(_CStmtLineBuilder* self, PyObject* to_add_list) {
  if (to_add_list == Py_None) return Py_NewRef(Py_None);
  if (!PyList_Check(to_add_list)) {
    extkit::RaiseExpected("list", to_add_list);
    return nullptr;
  }
  if (self->_fExpLogicals == Py_None) {
    PyObject* fresh = PyList_New(0);
    if (!fresh) return nullptr;
    Py_SETREF(self->_fExpLogicals, fresh);
  }
  Ref found = Ref::borrow(self->_fExpLogicals);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(to_add_list); ++i) {
    Ref line(PyList_GetItemRef(to_add_list, i));
    if (!line || PyList_Append(found.get(), line.get()) < 0) return nullptr;
    Ref own(IsLine(line.get()) ? GetExpLogicals(AsLine(line.get()), -1, -1)
                               : PyObject_CallMethodNoArgs(line.get(), gGetExpLogicalsName));
    if (!own || PyList_Extend(found.get(), own.get()) < 0) return nullptr;
  }
  return Py_NewRef(Py_None);
}

// Adds `line` (a new reference, or null on failure) unless it is None.
bool AddExpLine(_CStmtLineBuilder* self, PyObject* line) {
  Ref owned(line);
  if (!owned) return false;
  if (line == Py_None) return true;
  Ref one(PyList_New(1));
  if (!one) return false;
  PyList_SET_ITEM(one.get(), 0, owned.release());
  Ref done(Builder_AddToExpLogicals(self, one.get()));
  return static_cast<bool>(done);
}

// Copy on write: a working list that is still the received one is copied.
PyObject* Builder_PrepForListChanges(_CStmtLineBuilder* self) {
  using Field = PyObject* _CStmtLineBuilder::*;
  constexpr std::pair<Field, Field> kPairs[] = {
      {&_CStmtLineBuilder::fToks, &_CStmtLineBuilder::fOrigToks},
      {&_CStmtLineBuilder::fTokTypes, &_CStmtLineBuilder::fOrigTokTypes},
      {&_CStmtLineBuilder::fPositions, &_CStmtLineBuilder::fOrigPositions}};
  for (auto [working, received] : kPairs) {
    if (self->*working != self->*received) continue;
    PyObject* copy = PySequence_List(self->*working);
    if (!copy) return nullptr;
    Py_SETREF(self->*working, copy);
  }
  return Py_NewRef(Py_None);
}

// The index of the FSTRING_END that closes the f-string opened at fstring_start_i,
// inner f-strings counted; -1 when it is not closed.
Py_ssize_t Builder_FindFstringEnd(PyObject* tok_type_list, Py_ssize_t fstring_start_i) {
  const Py_ssize_t n = TokenCount(tok_type_list);
  if (n < 0) return -2;
  if (fstring_start_i >= n) return -1;  // nothing after it (and no step past the range)
  Py_ssize_t depth = 1;
  for (Py_ssize_t i = fstring_start_i + 1; i < n; ++i) {
    long type;
    if (!extkit::SeqLong(tok_type_list, i, &type)) return -2;
    if (type == tokstep::kTokenId_FSTRING_END) {
      if (depth == 1) return i;
      --depth;
    } else if (type == tokstep::kTokenId_FSTRING_START) {
      ++depth;
    }
  }
  return -1;
}

PyObject* Builder_FindFromSingleFstringField(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                             Py_ssize_t end_i);

// The expression lines of the replacement fields between two token indices of one
// f-string, in the order the fields close.  Braces of f-strings inside a field are not
// counted; an error token ends the search, closing the field it stands in.
PyObject* Builder_FindFstringFields(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                    Py_ssize_t end_i) {
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  auto add = [&](Py_ssize_t from, Py_ssize_t to) {
    Ref lines(Builder_FindFromSingleFstringField(self, from, to));
    return lines && PyList_Extend(found.get(), lines.get()) == 0;
  };
  Py_ssize_t nested = 0, depth = 0, field_start = -1;
  for (Py_ssize_t i = start_i; i < end_i; ++i) {
    long type;
    if (!extkit::SeqLong(self->fTokTypes, i, &type)) return nullptr;
    if (type == tokstep::kTokenId_FSTRING_START) {
      ++nested;
    } else if (type == tokstep::kTokenId_FSTRING_END) {
      --nested;
    } else if (type == tokstep::kTokenId_ERRORTOKEN) {
      if (depth > 0 && !add(field_start + 1, i + 1)) return nullptr;
      return found.release();
    } else if (nested == 0 && type == tokstep::kTokenId_LBRACE) {
      if (depth == 0) field_start = i;
      ++depth;
    } else if (nested == 0 && type == tokstep::kTokenId_RBRACE) {
      if (--depth == 0 && !add(field_start + 1, i)) return nullptr;
    }
  }
  if (depth > 0 && !add(field_start + 1, end_i)) return nullptr;
  return found.release();
}

// Positions with their rows moved by `shift`, in place in a list of our own.
bool ShiftRows(PyObject* positions, Py_ssize_t shift) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions); ++i) {
    Ref parts[2];
    Py_ssize_t row;
    if (!extkit::UnpackExactly(PyList_GET_ITEM(positions, i), 2, parts) ||
        !extkit::ToSsize(parts[0].get(), &row)) {
      return false;
    }
    Ref moved(PyLong_FromSsize_t(row + shift));
    if (!moved) return false;
    PyObject* pair = PyTuple_Pack(2, moved.get(), parts[1].get());
    if (!pair || PyList_SetItem(positions, i, pair) < 0) return false;
  }
  return true;
}

// The field's expression line, then those of the fields nested in its format spec.
// The expression ends at the first "!", ":" or "=" outside brackets; its line begins
// where the token before it (the opening brace) ends, and its rows count from there.
PyObject* Builder_FindFromSingleFstringField(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                             Py_ssize_t end_i) {
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  Py_ssize_t stop = -1, colon = -1, depth = 0;
  for (Py_ssize_t i = start_i; i < end_i; ++i) {
    long type;
    if (!extkit::SeqLong(self->fTokTypes, i, &type)) return nullptr;
    switch (type) {
      case tokstep::kTokenId_LPAR:
      case tokstep::kTokenId_LSQB:
      case tokstep::kTokenId_LBRACE:
        ++depth;
        break;
      case tokstep::kTokenId_RPAR:
      case tokstep::kTokenId_RSQB:
      case tokstep::kTokenId_RBRACE:
        --depth;
        break;
      case tokstep::kTokenId_COLON:
      case tokstep::kTokenId_EQUAL:
      case tokstep::kTokenId_EXCLAMATION:
        if (depth != 0) break;
        if (stop == -1) stop = i;
        if (type == tokstep::kTokenId_COLON && colon == -1) colon = i;
        break;
      default:
        break;
    }
  }
  if (colon != -1 && colon + 1 < end_i &&
      tExpTextBudget.format_spec_depth < kMaxFormatSpecDepth) {
    ++tExpTextBudget.format_spec_depth;
    Ref nested(Builder_FindFstringFields(self, colon + 1, end_i));
    --tExpTextBudget.format_spec_depth;
    if (!nested || PyList_Extend(found.get(), nested.get()) < 0) return nullptr;
  }
  const Py_ssize_t e = stop != -1 ? stop : end_i;
  Ref toks(PySequence_GetSlice(self->fToks, start_i, e));
  if (!toks) return nullptr;
  Ref ttypes(PySequence_GetSlice(self->fTokTypes, start_i, e));
  if (!ttypes) return nullptr;
  Ref positions(PySequence_GetSlice(self->fPositions, start_i, e));
  if (!positions) return nullptr;
  if (!PyList_CheckExact(toks.get()) || !PyList_CheckExact(positions.get())) {
    extkit::RaiseExpected("list", PyList_CheckExact(toks.get()) ? positions.get() : toks.get());
    return nullptr;
  }

  int64_t first_line = self->fFirstLine;
  Py_ssize_t brace_row = 0, first_col = 0;
  if (start_i != 0) {
    Ref tok = TokenAt(self->fToks, start_i - 1);
    if (!tok) return nullptr;
    Ref pos = TokenAt(self->fPositions, start_i - 1);
    if (!pos) return nullptr;
    Ref end(FindTokenEndPosition(tok.get(), pos.get()));
    if (!end || !UnpackPair(end.get(), &brace_row, &first_col)) return nullptr;
    first_line += brace_row;
  }
  const Py_ssize_t shift = -brace_row;

  Py_ssize_t end_row, end_col;
  const Py_ssize_t npositions = TokenCount(self->fPositions);
  if (npositions < 0) return nullptr;
  if (e < npositions ? !PositionAt(self->fPositions, e, &end_row, &end_col)
                     : !LineTextEnd(self, &end_row, &end_col)) {
    return nullptr;
  }
  // The last row the expression covers.  One that runs to the end of a line text that
  // ends in a line break ends at column 0 of the row after it, which is no row of the
  // line: its rows end with the one before.
  const Py_ssize_t last_row =
      e >= npositions && end_col == 0 && end_row > 0 ? end_row - 1 : end_row;

  Ref text;
  Py_ssize_t line_count = 1;
  if (PyList_GET_SIZE(toks.get()) == 0) {
    text = Ref::borrow(gEmptyStr);
  } else {
    Py_ssize_t row, col;
    if (!UnpackPair(PyList_GET_ITEM(positions.get(), 0), &row, &col)) return nullptr;
    const Py_ssize_t ntoks = TokenCount(self->fToks);
    if (ntoks < 0) return nullptr;
    Ref source(OrigStrForTokens(self, start_i, e, e >= ntoks));
    if (!source) return nullptr;
    if (!TakeExpTextBudget(row - brace_row + col + PyUnicode_GET_LENGTH(source.get()))) {
      return found.release();
    }
    // The text opens with an empty row for each row between the brace and the first
    // token, so that its rows are the rows of the positions.
    Ref pieces(PyList_New(0));
    if (!pieces) return nullptr;
    for (Py_ssize_t r = brace_row; r < row; ++r) {
      Ref bytes(Builder_GetBytesForRow(self, r));
      if (!bytes) return nullptr;
      Ref ending(RowEnding(bytes.get()));
      if (!ending || PyList_Append(pieces.get(), ending.get()) < 0) return nullptr;
    }
    if (col != 0) {
      Ref spaces(Builder_GetSpacePrefix(self, row, col));
      if (!spaces || PyList_Append(pieces.get(), spaces.get()) < 0) return nullptr;
    }
    if (PyList_Append(pieces.get(), source.get()) < 0) return nullptr;
    text = Ref(PyUnicode_Join(gEmptyStr, pieces.get()));
    if (!text) return nullptr;
    if (shift != 0 && !ShiftRows(positions.get(), shift)) return nullptr;
    line_count = last_row + shift + 1;
  }
  Ref end_position(Py_BuildValue("(nn)", end_row + shift, end_col));
  if (!end_position) return nullptr;
  Ref line(CreateExpLine(toks.get(), ttypes.get(), positions.get(), first_line, line_count,
                         text.get(), KindObject(Kind::kFstringFieldExp), end_position.get(),
                         first_col));
  if (!line || PyList_Insert(found.get(), 0, line.get()) < 0) return nullptr;
  return found.release();
}

// Joins the f-string that starts at token i into one token: STRING with its source
// text when it is closed there, else ERRORTOKEN with the rest of the line behind the
// error-token prefix.  Its fields' lines are added first.
bool JoinFstring(_CStmtLineBuilder* self, Py_ssize_t i) {
  const Py_ssize_t close = Builder_FindFstringEnd(self->fTokTypes, i);
  if (close == -2) return false;
  const Py_ssize_t n = TokenCount(self->fToks);
  if (n < 0) return false;
  const bool closed = close != -1;
  const Py_ssize_t end = closed ? close + 1 : n;
  Ref fields(Builder_FindFstringFields(self, i + 1, closed ? close : n));
  if (!fields) return false;
  Ref added(Builder_AddToExpLogicals(self, fields.get()));
  if (!added) return false;
  Ref prepared(Builder_PrepForListChanges(self));
  if (!prepared) return false;
  // A closed f-string ends with its end token, whatever follows it on the line.
  Ref text(OrigStrForTokens(self, i, end, !closed));
  if (!text) return false;
  if (!closed) {
    text = Ref(PyUnicode_Concat(KindObject(Kind::kErrorTokenPrefix), text.get()));
    if (!text) return false;
  }
  Ref type(PyLong_FromLong(closed ? tokstep::kTokenId_STRING : tokstep::kTokenId_ERRORTOKEN));
  if (!type) return false;
  if (PyList_SetItem(self->fToks, i, text.release()) < 0 ||
      PyList_SetItem(self->fTokTypes, i, type.release()) < 0) {
    return false;
  }
  for (PyObject* list : {self->fToks, self->fTokTypes, self->fPositions}) {
    if (PyList_SetSlice(list, i + 1, end, nullptr) < 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: type hints.

// The token before a stringified hint is one of these.
bool IsHintPrefix(PyObject* tok) {
  if (tok == Py_None) return false;
  if (PyUnicode_GET_LENGTH(tok) == 1) {
    switch (PyUnicode_READ_CHAR(tok, 0)) {
      case ':':
      case ',':
      case '[':
      case '(':
      case '{':
      case '|':
        return true;
      default:
        return false;
    }
  }
  return IsText(tok, "->");
}

// The index of the ":" (or "->") that begins the hint holding token_i, or -1.  The
// string's own depth is nesting_count; counting brackets backwards from there tells
// the annotation's colon (at hint_colon_level, after a name) from slices, dict
// displays and lambdas, and an "=" at depth 0 ends the search.
// What the backward hint scan reads of each working token: the bracket delta walking
// backwards and which of ":", "=" and "->" the token is.  The scan stops only at one
// of those three, so for a line that is all str it is answered from an index made once:
// the bracket depth in front of every token and, for each of the three, its tokens
// ordered by that depth, then by index.
class HintClasses {
 public:
  enum : uint8_t { kOpens = 1, kCloses = 2, kColon = 4, kEqual = 8, kArrow = 16 };
  enum Stop { kColonStop, kEqualStop, kArrowStop, kStops };

  HintClasses() = default;
  ~HintClasses() { Invalidate(); }
  HintClasses(const HintClasses&) = delete;
  HintClasses& operator=(const HintClasses&) = delete;

  // The index of `toks`, made anew unless it is of a list of this length; false (with
  // no exception) when a token is no str or memory is short.
  bool For(PyObject* toks) {
    if (!PyList_CheckExact(toks)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(toks);
    if (depths_ && n == count_) return true;
    Invalidate();
    if (n >= INT32_MAX) return false;
    depths_ = static_cast<int32_t*>(PyMem_Malloc((n + 1) * sizeof(int32_t)));
    for (uint64_t*& keys : keys_) {
      keys = static_cast<uint64_t*>(PyMem_Malloc((n + 1) * sizeof(uint64_t)));
    }
    if (!depths_ || !keys_[0] || !keys_[1] || !keys_[2]) {
      Invalidate();
      return false;
    }
    int32_t depth = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* tok = PyList_GET_ITEM(toks, i);
      if (!PyUnicode_CheckExact(tok)) {
        Invalidate();
        return false;
      }
      depths_[i] = depth;
      const uint8_t c = Of(tok);
      const int stop = (c & kColon) ? kColonStop : (c & kEqual) ? kEqualStop
                                                  : (c & kArrow) ? kArrowStop : kStops;
      if (stop != kStops) keys_[stop][sizes_[stop]++] = Key(depth, i);
      depth += (c & kOpens) ? 1 : (c & kCloses) ? -1 : 0;
    }
    depths_[n] = depth;
    for (int k = 0; k < kStops; ++k) std::sort(keys_[k], keys_[k] + sizes_[k]);
    count_ = n;
    return true;
  }

  // The class of a str.
  static uint8_t Of(PyObject* tok) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
    if (len == 2) return IsText(tok, "->") ? kArrow : 0;
    if (len != 1) return 0;
    const Py_UCS4 ch = PyUnicode_READ_CHAR(tok, 0);
    const int delta = ch < 0x80 ? quickget::BracketDelta(static_cast<char>(ch)) : 0;
    uint8_t c = delta > 0 ? kOpens : delta < 0 ? kCloses : 0;
    if (ch == ':') c |= kColon;
    if (ch == '=') c |= kEqual;
    return c;
  }

  // The bracket depth in front of token i (i up to the token count).
  int64_t DepthBefore(Py_ssize_t i) const { return depths_[i]; }

  // The largest index in [lo, hi] of a `stop` token at depth `depth`, or -1.
  Py_ssize_t Last(Stop stop, int64_t depth, Py_ssize_t lo, Py_ssize_t hi) const {
    if (hi < lo || depth < INT32_MIN || depth > INT32_MAX) return -1;
    const uint64_t* keys = keys_[stop];
    const uint64_t* it = std::upper_bound(keys, keys + sizes_[stop],
                                          Key(static_cast<int32_t>(depth), hi));
    if (it == keys) return -1;
    const uint64_t found = it[-1];
    if (found >> 32 != Key(static_cast<int32_t>(depth), 0) >> 32) return -1;
    const Py_ssize_t index = static_cast<Py_ssize_t>(found & 0xFFFFFFFFu);
    return index >= lo ? index : -1;
  }

  // After a change of the working list.
  void Invalidate() {
    PyMem_Free(depths_);
    depths_ = nullptr;
    for (int k = 0; k < kStops; ++k) {
      PyMem_Free(keys_[k]);
      keys_[k] = nullptr;
      sizes_[k] = 0;
    }
    count_ = 0;
  }

 private:
  // Depth first (biased so that order is kept), then index.
  static uint64_t Key(int32_t depth, Py_ssize_t index) {
    const uint64_t biased = static_cast<uint64_t>(static_cast<int64_t>(depth) - INT32_MIN);
    return (biased << 32) | static_cast<uint64_t>(index);
  }

  int32_t* depths_ = nullptr;
  uint64_t* keys_[kStops] = {};
  Py_ssize_t sizes_[kStops] = {};
  Py_ssize_t count_ = 0;
};

// The colon's index when the token before it is a name, else -1; -2 with an exception.
Py_ssize_t NameBeforeColon(PyObject* toks, Py_ssize_t colon) {
  Ref name = TokenAt(toks, colon - 1);
  if (!name) return -2;
  const int type = gGetTokenType(name.get(), nullptr);
  if (type == -2) return -2;
  return type == tokstep::kTokenId_NAME ? colon : -1;
}

Py_ssize_t ScanBackForHint(_CStmtLineBuilder* self, HintClasses* classes, Py_ssize_t token_i,
                           Py_ssize_t nesting_count, Py_ssize_t hint_colon_level,
                           int include_arrow) {
  Ref toks = Ref::borrow(self->fToks);
  const Py_ssize_t prev = PrevNonIgnoredIndex(toks.get(), token_i, nullptr);
  if (prev == -2 && PyErr_Occurred()) return -2;
  if (prev == -1) return -1;
  Ref before = TokenAt(toks.get(), prev);
  if (!before || !CheckToken(before.get())) return -2;
  if (!IsHintPrefix(before.get())) return -1;
  const Py_ssize_t n = TokenCount(toks.get());
  if (n < 0) return -2;
  if (token_i >= n) return -1;
  const Py_ssize_t stop = std::max<Py_ssize_t>(1, token_i - kMaxHintPrefixScanTokens);
  if (classes && classes->For(toks.get())) {
    // The level at token j is its depth plus `shift`.
    const int64_t shift = nesting_count - classes->DepthBefore(token_i);
    const Py_ssize_t colon =
        classes->Last(HintClasses::kColonStop, hint_colon_level - shift, stop, token_i - 1);
    const Py_ssize_t equal = classes->Last(HintClasses::kEqualStop, -shift, stop, token_i - 1);
    const Py_ssize_t arrow =
        include_arrow ? classes->Last(HintClasses::kArrowStop, -shift, stop, token_i - 1) : -1;
    const Py_ssize_t last = std::max({colon, equal, arrow});
    if (last == -1 || last == equal) return -1;
    if (last == arrow) return arrow;
    return NameBeforeColon(toks.get(), colon);
  }
  if (PyErr_Occurred()) return -2;
  int64_t level = nesting_count;
  for (Py_ssize_t j = token_i - 1; j >= stop; --j) {
    Ref tok = TokenAt(toks.get(), j);
    if (!tok) return -2;
    if (!PyUnicode_CheckExact(tok.get())) {
      quickget::UpdateNestingLevel(level, tok.get(), 0);  // its TypeError
      return -2;
    }
    const uint8_t c = HintClasses::Of(tok.get());
    level -= (c & HintClasses::kOpens) ? 1 : (c & HintClasses::kCloses) ? -1 : 0;
    if (level == hint_colon_level && (c & HintClasses::kColon)) {
      return NameBeforeColon(toks.get(), j);
    }
    if (level != 0) continue;
    if (include_arrow && (c & HintClasses::kArrow)) return j;
    if (c & HintClasses::kEqual) return -1;
  }
  return -1;
}

Py_ssize_t Builder_ScanBackForHintPrefixToken(_CStmtLineBuilder* self, Py_ssize_t token_i,
                                              Py_ssize_t nesting_count,
                                              Py_ssize_t hint_colon_level, int include_arrow) {
  HintClasses classes;
  return ScanBackForHint(self, &classes, token_i, nesting_count, hint_colon_level, include_arrow);
}

int HintFound(Py_ssize_t r) {
  if (r == -2 && PyErr_Occurred()) return -1;
  return r != -1;
}

// A type-parameter bound: its colon stands inside the square brackets.
int IsTypeParamDeclHint(_CStmtLineBuilder* self, HintClasses* classes, Py_ssize_t token_i,
                        Py_ssize_t nesting_count) {
  PyObject* kind = self->fStmtType;
  if (!IsKind(kind, Kind::kClassDef) && !IsKind(kind, Kind::kFunctionDef) &&
      !IsKind(kind, Kind::kTypeStatement)) {
    return 0;
  }
  return HintFound(ScanBackForHint(self, classes, token_i, nesting_count, 1, 0));
}

int Builder_IsTypeParamDeclHint(_CStmtLineBuilder* self, Py_ssize_t token_i,
                                Py_ssize_t nesting_count) {
  HintClasses classes;
  return IsTypeParamDeclHint(self, &classes, token_i, nesting_count);
}

// Whether the string token at token_i stands where the line's kind takes a type hint.
int InTypeHint(_CStmtLineBuilder* self, HintClasses* classes, Py_ssize_t token_i,
               Py_ssize_t sqb_count, Py_ssize_t curly_count, Py_ssize_t paren_count) {
  if (token_i == 0) return 0;
  const Py_ssize_t nesting = sqb_count + curly_count + paren_count;
  PyObject* kind = self->fStmtType;
  if (IsKind(kind, Kind::kFunctionDef)) {
    if (sqb_count > 0) {
      const int r = IsTypeParamDeclHint(self, classes, token_i, nesting);
      if (r != 0) return r;
    }
    return HintFound(ScanBackForHint(self, classes, token_i, nesting, 1, 1));
  }
  if (IsKind(kind, Kind::kClassDef)) {
    return sqb_count > 0 ? IsTypeParamDeclHint(self, classes, token_i, nesting) : 0;
  }
  if (IsKind(kind, Kind::kTypeStatement)) {
    NonNestedFindTokenIndexArgs from_start;
    from_start.n = 1;
    const Py_ssize_t equal = NonNestedFindTokenIndex(gEqualStr, self->fToks, &from_start);
    if (equal == -2 && PyErr_Occurred()) return -1;
    if (token_i > equal) return 1;
    // Two brackets: the parameter list and a subscript in its bound.
    return sqb_count >= 2 ? IsTypeParamDeclHint(self, classes, token_i, nesting) : 0;
  }
  if (IsKind(kind, Kind::kUnknown) || IsKind(kind, Kind::kAssignment)) {
    return HintFound(ScanBackForHint(self, classes, token_i, nesting, 0, 0));
  }
  return 0;
}

int Builder_InTypeHint(_CStmtLineBuilder* self, Py_ssize_t token_i, Py_ssize_t sqb_count,
                       Py_ssize_t curly_count, Py_ssize_t paren_count) {
  HintClasses classes;
  return InTypeHint(self, &classes, token_i, sqb_count, curly_count, paren_count);
}

// The character offset just after "type:" when `s` is a type comment: "#", white
// space only, then "type:"; -1 otherwise (None included), -2 with an exception.
Py_ssize_t Builder_FindCommentedTypeHintOffset(PyObject* s) {
  if (s == Py_None) return -1;
  if (!PyUnicode_CheckExact(s)) {
    extkit::RaiseExpected("str", s);
    return -2;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, 0) != '#') return -1;
  const Py_ssize_t found = PyUnicode_Find(s, gTypeMarkerStr, 1, n, 1);
  if (found < 0) return found;
  for (Py_ssize_t k = 1; k < found; ++k) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, k))) return -1;
  }
  return found + 5;
}

inline bool EndsWithLineFeed(PyObject* tok) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
  return n > 0 && PyUnicode_READ_CHAR(tok, n - 1) == '\n';
}

// A carriage return alone ends a line for the tokenizer but no row for the positions.
inline bool EndsWithCarriageReturn(PyObject* tok) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
  return n > 0 && PyUnicode_READ_CHAR(tok, n - 1) == '\r';
}

// An expression line from a hint text that begins at (first_lineno, first_col) of the
// line being built: the text is tokenized behind one space per character that stands
// before it on its row.  Line breaks, and the line break that closes a comment, start
// the next row.
PyObject* Builder_CreateExpLogicalFromText(_CStmtLineBuilder* self, PyObject* text,
                                           PyObject* ltype, int64_t first_lineno,
                                           int64_t first_col) {
  const Py_ssize_t text_len = PyUnicode_Check(text) ? PyUnicode_GET_LENGTH(text) : 0;
  if (!TakeExpTextBudget(first_col + text_len)) return Py_NewRef(Py_None);
  Ref prefix(Builder_GetSpacePrefix(self, first_lineno - self->fFirstLine, first_col));
  if (!prefix) return nullptr;
  Ref line_text(PyUnicode_Concat(prefix.get(), text));
  if (!line_text) return nullptr;
  Ref tokenizer(PyObject_CallFunctionObjArgs(AsObject(quickget::gShared.tokenizer.type),
                                             line_text.get(), Py_True, nullptr));
  if (!tokenizer) return nullptr;
  if (!quickget::gShared.tokenizer.IsInstance(tokenizer.get())) {
    extkit::RaiseCannotConvert(tokenizer.get(), "CStringTokenizer");
    return nullptr;
  }
  auto* t = reinterpret_cast<quickget::CStringTokenizer*>(tokenizer.get());
  Ref toks(PyList_New(0)), ttypes(PyList_New(0)), positions(PyList_New(0));
  if (!toks || !ttypes || !positions) return nullptr;
  Py_ssize_t row = 0, line_start = 0;
  while (!t->fDone) {
    Ref tok(t->vtab->CurrTokAsStr(t));
    if (!tok) return nullptr;
    const int type = t->fTokenID;
    const Py_ssize_t start = t->fStartPos;
    if ((type == tokstep::kTokenId_NEWLINE && !EndsWithCarriageReturn(tok.get())) ||
        (type == tokstep::kTokenId_COMMENT && EndsWithLineFeed(tok.get()))) {
      const Py_ssize_t len = gUtf8Len(tok.get(), nullptr);
      if (len < 0) return nullptr;
      line_start = start + len;
      ++row;
    } else if (type != tokstep::kTokenId_COMMENT && type != tokstep::kTokenId_NEWLINE) {
      Ref id(PyLong_FromLong(type));
      Ref pos(Py_BuildValue("(nn)", row, start - line_start));
      if (!id || !pos || PyList_Append(toks.get(), tok.get()) < 0 ||
          PyList_Append(ttypes.get(), id.get()) < 0 ||
          PyList_Append(positions.get(), pos.get()) < 0) {
        return nullptr;
      }
      // A token holding line feeds (a string of several rows) moves the tokens after
      // it to its last row.
      const Py_ssize_t last_lf = PyUnicode_FindChar(tok.get(), '\n', 0,
                                                    PyUnicode_GET_LENGTH(tok.get()), -1);
      if (last_lf == -2) return nullptr;
      if (last_lf >= 0) {
        textkit::Utf8LenArgs through;
        through.n = 2;
        through.end = last_lf + 1;
        const Py_ssize_t len = gUtf8Len(tok.get(), &through);
        if (len < 0) return nullptr;
        Py_ssize_t breaks = 0;
        for (Py_ssize_t k = 0; k <= last_lf; ++k) {
          breaks += PyUnicode_READ_CHAR(tok.get(), k) == '\n';
        }
        line_start = start + len;
        row += breaks;
      }
    }
    Py_DECREF(t->vtab->Next(t));
  }
  Py_ssize_t end_row, end_col;
  if (!TextEnd(line_text.get(), 0, 0, &end_row, &end_col)) return nullptr;
  Ref end_position(Py_BuildValue("(nn)", end_row, end_col));
  if (!end_position) return nullptr;
  return CreateExpLine(toks.get(), ttypes.get(), positions.get(), first_lineno, 1,
                       line_text.get(), ltype, end_position.get(), first_col);
}

// The hint text of a type comment is the rest of the comment after "type:", with its
// leading white space.  None for a comment that is no type comment.
PyObject* Builder_CreateCommentedTypeExpLogical(_CStmtLineBuilder* self, Py_ssize_t tok_i) {
  Ref tok = StrTokenAt(self->fToks, tok_i);
  if (!tok) return nullptr;
  const Py_ssize_t offset = Builder_FindCommentedTypeHintOffset(tok.get());
  if (offset == -2) return nullptr;
  if (offset < 0) return Py_NewRef(Py_None);
  Py_ssize_t row, col;
  if (!PositionAt(self->fPositions, tok_i, &row, &col)) return nullptr;
  Ref hint(PyUnicode_Substring(tok.get(), offset, PyUnicode_GET_LENGTH(tok.get())));
  if (!hint) return nullptr;
  textkit::Utf8LenArgs before;
  before.n = 2;
  before.start = 0;
  before.end = offset;
  const Py_ssize_t skipped = gUtf8Len(tok.get(), &before);
  if (skipped < 0) return nullptr;
  return Builder_CreateExpLogicalFromText(self, hint.get(), KindObject(Kind::kCommentedTypeHint),
                                          self->fFirstLine + row, col + skipped);
}

// What stands between the end of the hint text so far, at (row, col), and the content
// of the next literal at (row2, col2): spaces on one row, else the line endings of the
// rows crossed and one space per character before col2.
PyObject* HintGap(_CStmtLineBuilder* self, Py_ssize_t row, Py_ssize_t col, Py_ssize_t row2,
                  Py_ssize_t col2) {
  if (!extkit::DebugCheck(row2 >= row)) return nullptr;
  if (row2 == row) {
    if (!extkit::DebugCheck(col2 > col)) return nullptr;
    return Spaces(std::max<Py_ssize_t>(col2 - col, 1));
  }
  if (row2 < row) return Spaces(1);
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  for (Py_ssize_t r = row; r < row2; ++r) {
    Ref bytes(Builder_GetBytesForRow(self, r));
    if (!bytes) return nullptr;
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get());
    const char last = n > 0 ? PyBytes_AS_STRING(bytes.get())[n - 1] : 0;
    if (!extkit::DebugCheck(last == '\n')) return nullptr;
    Ref ending(RowEnding(bytes.get()));
    if (!ending || PyList_Append(pieces.get(), ending.get()) < 0) return nullptr;
  }
  Ref spaces(Builder_GetSpacePrefix(self, row2, col2));
  if (!spaces || PyList_Append(pieces.get(), spaces.get()) < 0) return nullptr;
  Ref gap(PyUnicode_Join(gEmptyStr, pieces.get()));
  if (gap && PyUnicode_GET_LENGTH(gap.get()) == 0) return Spaces(1);
  return gap.release();
}

// The hint text is the literal's content, joined with the contents of the literals
// that directly follow it in the layout of the source, so that the hint's rows and
// columns stay those of the source from the second literal on.
PyObject* Builder_CreateStringifiedTypeHintExpLogical(_CStmtLineBuilder* self,
                                                      Py_ssize_t tok_i) {
  Ref tok = StrTokenAt(self->fToks, tok_i);
  if (!tok) return nullptr;
  Ref parts(StripPyQuotes(tok.get(), 1));
  if (!parts) return nullptr;
  Py_ssize_t row, col;
  if (!PositionAt(self->fPositions, tok_i, &row, &col)) return nullptr;
  const Py_ssize_t prefix_len = gUtf8Len(PyTuple_GET_ITEM(parts.get(), 1), nullptr);
  if (prefix_len < 0) return nullptr;
  const Py_ssize_t start_col = col + prefix_len;
  Ref hint = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));

  NextNonIgnoredIndexArgs skip;
  skip.n = 2;
  skip.ignore_comments = 1;
  const Py_ssize_t n = TokenCount(self->fToks);
  if (n < 0) return nullptr;
  Py_ssize_t next = NextNonIgnoredIndex(self->fToks, tok_i + 1, n, &skip);
  while (true) {
    if (next == -2 && PyErr_Occurred()) return nullptr;
    if (next >= n) break;
    long type;
    if (!extkit::SeqLong(self->fTokTypes, next, &type)) return nullptr;
    if (type != tokstep::kTokenId_STRING) break;
    Py_ssize_t end_row, end_col;
    if (!TextEnd(hint.get(), row, start_col, &end_row, &end_col)) return nullptr;
    Py_ssize_t row2, col2;
    if (!PositionAt(self->fPositions, next, &row2, &col2)) return nullptr;
    Ref following = StrTokenAt(self->fToks, next);
    if (!following) return nullptr;
    Ref more(StripPyQuotes(following.get(), 1));
    if (!more) return nullptr;
    Ref gap(HintGap(self, end_row, end_col, row2, col2));
    if (!gap) return nullptr;
    Ref joined(PyUnicode_Concat(hint.get(), gap.get()));
    if (!joined) return nullptr;
    hint = Ref(PyUnicode_Concat(joined.get(), PyTuple_GET_ITEM(more.get(), 0)));
    if (!hint) return nullptr;
    next = NextNonIgnoredIndex(self->fToks, next + 1, n, &skip);
  }
  return Builder_CreateExpLogicalFromText(self, hint.get(),
                                          KindObject(Kind::kStringifiedTypeHint),
                                          self->fFirstLine + row, start_col);
}

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: the scan and the creation.

// One pass over the working tokens: each f-string is joined into one token (so the
// scan never sees its parts), and the lines of its fields, of type comments and of
// strings in type hints are collected.  Only the outermost Literal and Annotated
// subscripts are tracked; their string values, and Annotated's metadata (every
// argument after the first), are no hints.
PyObject* Builder_FindAllExpLogicals(_CStmtLineBuilder* self) {
  ExpTextBudgetScope budget(self->fLineText);
  constexpr Py_ssize_t kUnset = PY_SSIZE_T_MIN;
  Py_ssize_t sqb = 0, curly = 0, paren = 0, literal = kUnset, annotated = kUnset;
  bool metadata = false;
  HintClasses classes;
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t n = TokenCount(self->fToks);
    if (n < 0) return nullptr;
    if (i >= n) break;
    long type;
    if (!extkit::SeqLong(self->fTokTypes, i, &type)) return nullptr;
    switch (type) {
      case tokstep::kTokenId_LPAR:
        ++paren;
        break;
      case tokstep::kTokenId_RPAR:
        --paren;
        break;
      case tokstep::kTokenId_LBRACE:
        ++curly;
        break;
      case tokstep::kTokenId_RBRACE:
        --curly;
        break;
      case tokstep::kTokenId_LSQB: {
        ++sqb;
        if (i == 0 || (literal != kUnset && annotated != kUnset)) break;
        Ref before = TokenAt(self->fToks, i - 1);
        if (!before || !CheckToken(before.get())) return nullptr;
        if (literal == kUnset && IsText(before.get(), "Literal")) {
          literal = sqb;
        } else if (annotated == kUnset && IsText(before.get(), "Annotated")) {
          annotated = sqb;
          metadata = false;
        }
        break;
      }
      case tokstep::kTokenId_RSQB:
        if (literal == sqb) literal = kUnset;
        if (annotated == sqb) {
          annotated = kUnset;
          metadata = false;
        }
        --sqb;
        break;
      case tokstep::kTokenId_COMMA:
        if (annotated == sqb) metadata = true;
        break;
      case tokstep::kTokenId_STRING: {
        if (sqb == literal || (sqb == annotated && metadata)) break;
        const int hint = InTypeHint(self, &classes, i, sqb, curly, paren);
        if (hint < 0) return nullptr;
        if (hint && !AddExpLine(self, Builder_CreateStringifiedTypeHintExpLogical(self, i))) {
          return nullptr;
        }
        break;
      }
      case tokstep::kTokenId_FSTRING_START:
        classes.Invalidate();
        if (!JoinFstring(self, i)) return nullptr;
        break;
      case tokstep::kTokenId_COMMENT: {
        Ref tok = StrTokenAt(self->fToks, i);
        if (!tok) return nullptr;
        const Py_ssize_t offset = Builder_FindCommentedTypeHintOffset(tok.get());
        if (offset == -2) return nullptr;
        if (offset != -1 &&
            !AddExpLine(self, Builder_CreateCommentedTypeExpLogical(self, i))) {
          return nullptr;
        }
        break;
      }
      default:
        break;
    }
  }
  return Py_NewRef(Py_None);
}

// Each token as str (bytes decoded from UTF-8), the short ones interned.
PyObject* Builder_ConvertTokens(PyObject* toks) {
  const Py_ssize_t n = TokenCount(toks);
  if (n < 0) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref tok = TokenAt(toks, i);
    if (!tok) return nullptr;
    Ref text(textkit::gShared.AsStr(tok.get(), nullptr));
    if (!text) return nullptr;
    if (text.get() == Py_None) {
      extkit::RaiseNoneHasNoLen();
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(text.get()) <= kMaxInternedTokenLen) {
      text = Ref(gIntern(text.get()));
      if (!text) return nullptr;
    }
    if (PyList_CheckExact(toks) ? PyList_SetItem(toks, i, text.release()) < 0
                                : PySequence_SetItem(toks, i, text.get()) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(Py_None);
}

PyObject* Builder_FindStmtLineType(_CStmtLineBuilder* self) {
  return FindStmtLineType(self->fToks, self->fTokTypes);
}

bool CheckText(PyObject* o) {
  if (o == Py_None || PyUnicode_CheckExact(o)) return true;
  extkit::RaiseExpected("str", o);
  return false;
}

// Each working list the same object as its received one, so that the first change
// copies it (copy on write) and the received lists keep the tokens as delivered.
void AliasReceivedLists(_CStmtLineBuilder* self, PyObject* toks, PyObject* types,
                        PyObject* positions) {
  for (auto [received, working, list] :
       {std::tuple{&self->fOrigToks, &self->fToks, toks},
        std::tuple{&self->fOrigTokTypes, &self->fTokTypes, types},
        std::tuple{&self->fOrigPositions, &self->fPositions, positions}}) {
    extkit::SetField(*received, list);
    extkit::SetField(*working, list);
  }
}

// A creation's set-up: the lists aliased, the first line and text set, and what the
// previous line derived reset, so that nothing of it reaches the new one.
void SetReceivedLists(_CStmtLineBuilder* self, PyObject* toks, PyObject* types,
                      PyObject* positions, int64_t first_line, PyObject* line_text) {
  AliasReceivedLists(self, toks, types, positions);
  self->fFirstLine = first_line;
  extkit::SetField(self->fLineText, line_text);
  extkit::SetField(self->fListOfBytesForLineText, Py_None);
  extkit::SetField(self->fStmtType, Py_None);
  extkit::SetField(self->_fExpLogicals, Py_None);
}

// What the classification and the scan of a creation make for the new line.
struct ScanResult {
  Ref kind;
  Ref local_scope;
  Ref toks;
  Ref types;
  Ref positions;
  Ref info;
};

// The kind (unless `kind` is given, not None) and the local scope (unless given, not
// null) by classification of the tokens and their types.
bool Classify(PyObject* toks, PyObject* types, PyObject* kind, PyObject* given_scope,
              ScanResult* out) {
  out->kind = Ref::borrow(kind);
  out->local_scope = Ref::borrow(given_scope);
  if (kind == Py_None || !given_scope) {
    Ref found(FindStmtLineType(toks, types));
    if (!found) return false;
    Ref parts[2];
    if (!extkit::UnpackExactly(found.get(), 2, parts)) return false;
    if (kind == Py_None) out->kind = parts[0];
    if (!given_scope) out->local_scope = parts[1];
  }
  return CheckText(out->kind.get());
}

// The classification, of the received tuples when given (their items are those of the
// working lists), the scan unless the caller knows that it would find nothing, and the
// line's tuples and record.
bool ScanAndCollect(_CStmtLineBuilder* self, PyObject* kind, PyObject* given_scope, bool scan,
                    PyObject* const* received_tuples, ScanResult* out) {
  PyObject* const* tuples = received_tuples;
  if (!Classify(tuples ? tuples[0] : self->fToks, tuples ? tuples[1] : self->fTokTypes, kind,
                given_scope, out)) {
    return false;
  }
  extkit::SetField(self->fStmtType, out->kind.get());

  if (scan) {
    Ref scanned(Builder_FindAllExpLogicals(self));
    if (!scanned) return false;
  }

  // A working list still the received one holds the items of its received tuple.
  auto tuple_of = [&](PyObject* working, PyObject* received, int k) {
    return working == received && received_tuples
               ? Py_NewRef(received_tuples[k])
               : PySequence_Tuple(working);
  };
  out->toks.reset(tuple_of(self->fToks, self->fOrigToks, 0));
  if (!out->toks) return false;
  out->types.reset(tuple_of(self->fTokTypes, self->fOrigTokTypes, 1));
  if (!out->types) return false;
  out->positions.reset(tuple_of(self->fPositions, self->fOrigPositions, 2));
  if (!out->positions) return false;
  out->info = Ref::borrow(Py_None);
  const bool joined = self->fToks != self->fOrigToks;
  if (joined || self->_fExpLogicals != Py_None) {
    // Unchanged lists give the line and its record one tuple.
    Ref all_toks(joined ? PySequence_Tuple(self->fOrigToks) : Py_NewRef(out->toks.get()));
    Ref all_types(self->fTokTypes != self->fOrigTokTypes ? PySequence_Tuple(self->fOrigTokTypes)
                                                         : Py_NewRef(out->types.get()));
    Ref all_positions(self->fPositions != self->fOrigPositions
                          ? PySequence_Tuple(self->fOrigPositions)
                          : Py_NewRef(out->positions.get()));
    if (!all_toks || !all_types || !all_positions) return false;
    out->info = Ref(AsObject(NewInfo()));
    if (!out->info || !InitInfo(AsInfo(out->info.get()), self->_fExpLogicals, all_toks.get(),
                                all_types.get(), all_positions.get())) {
      return false;
    }
  }
  return true;
}

// One creation: the received lists copied and converted, the kind and local scope
// found unless given, the scan run, and a new line filled from tuples of the working
// lists.  The builder keeps its fields afterwards.
PyObject* Builder_CreateLogical(_CStmtLineBuilder* self, PyObject* indent, PyObject* start_line,
                                PyObject* line_count, PyObject* toks, PyObject* ttypes,
                                PyObject* positions, PyObject* spaces_in_indent,
                                PyObject* tabs_in_indent, PyObject* incomplete,
                                PyObject* line_text, const CreateLogicalArgs* opt) {
  Ref tok_list(PySequence_List(toks));
  if (!tok_list) return nullptr;
  Ref type_list(PySequence_List(ttypes));
  if (!type_list) return nullptr;
  Ref position_list(PySequence_List(positions));
  if (!position_list) return nullptr;
  Ref converted(Builder_ConvertTokens(tok_list.get()));
  if (!converted) return nullptr;
  AliasReceivedLists(self, tok_list.get(), type_list.get(), position_list.get());
  Py_ssize_t first_line;
  if (!extkit::ToSsize(start_line, &first_line)) return nullptr;
  self->fFirstLine = first_line;
  if (!CheckText(line_text)) return nullptr;
  SetReceivedLists(self, tok_list.get(), type_list.get(), position_list.get(), first_line,
                   line_text);

  PyObject* given_scope = extkit::OptGiven(opt, 3) ? opt->local_scope : nullptr;
  if (given_scope == gUnspecifiedLocalScope) given_scope = nullptr;
  ScanResult made;
  if (!ScanAndCollect(self, extkit::OptGiven(opt, 0) ? opt->ltype : Py_None, given_scope, true,
                      nullptr, &made)) {
    return nullptr;
  }

  int32_t indent_v, start_v, count_v, first_col = 0;
  int spaces, tabs, unfinished;
  PyObject* end_position = extkit::OptGiven(opt, 1) ? opt->end_position : Py_None;
  if (!ToInt32(indent, &indent_v) || !ToInt32(start_line, &start_v) ||
      !ToInt32(line_count, &count_v) || !ToFlag(spaces_in_indent, &spaces) ||
      !ToFlag(tabs_in_indent, &tabs) || !ToFlag(incomplete, &unfinished) ||
      !extkit::CheckExactArg(end_position, &PyTuple_Type, "end_position", true) ||
      (extkit::OptGiven(opt, 2) && opt->first_col && !ToInt32(opt->first_col, &first_col)) ||
      !extkit::CheckExactArg(made.local_scope.get(), &PyUnicode_Type, "local_scope", true)) {
    return nullptr;
  }
  Ref line(AsObject(NewLine()));
  if (!line) return nullptr;
  Ref done(Line_Init(AsLine(line.get()), indent_v, start_v, count_v, made.toks.get(),
                     made.types.get(), made.positions.get(), spaces, tabs, unfinished,
                     line_text, made.kind.get(), made.info.get(), end_position, first_col,
                     made.local_scope.get()));
  if (!done) return nullptr;
  return line.release();
}

const _CStmtLineBuilder_vtab kBuilderVtab = {
    Builder_CreateLogical,
    Builder_ConvertTokens,
    Builder_FindStmtLineType,
    Builder_FindAllExpLogicals,
    Builder_AddToExpLogicals,
    Builder_PrepForListChanges,
    Builder_IsTypeParamDeclHint,
    Builder_ScanBackForHintPrefixToken,
    Builder_InTypeHint,
    Builder_FindFstringFields,
    Builder_FindFromSingleFstringField,
    Builder_GetSpacePrefix,
    Builder_GetBytesForRow,
    Builder_GetOrigStrForTokens,
    Builder_FindFstringEnd,
    Builder_FindCommentedTypeHintOffset,
    Builder_CreateCommentedTypeExpLogical,
    Builder_CreateStringifiedTypeHintExpLogical,
    Builder_CreateExpLogicalFromText,
};

// Runs `create` on a builder from the pool.  A builder whose creation fails is
// dropped, not returned; nested creations (expression lines) take other builders, so
// the pool grows to the deepest nesting met.
template <class Create>
PyObject* WithPooledBuilder(Create&& create) {
  Ref builder(ObtainStmtLineBuilder());
  if (!builder) return nullptr;
  if (builder.get() == Py_None) {
    extkit::RaiseNoneAttribute("CreateLogical");
    return nullptr;
  }
  if (!IsBuilder(builder.get())) {
    extkit::RaiseCannotConvert(builder.get(), "_CStmtLineBuilder");
    return nullptr;
  }
  // Expression lines nest as deep as f-strings do.
  if (Py_EnterRecursiveCall(" while creating a logical line")) return nullptr;
  Ref line(create(AsBuilder(builder.get())));
  Py_LeaveRecursiveCall();
  if (!line || ReleaseStmtLineBuilder(builder.get()) < 0) return nullptr;
  return line.release();
}

// Every line is made here, by a builder from the pool.
PyObject* CreateLogical(PyObject* indent, PyObject* start_line, PyObject* line_count,
                        PyObject* toks, PyObject* ttypes, PyObject* positions,
                        PyObject* spaces_in_indent, PyObject* tabs_in_indent,
                        PyObject* incomplete, PyObject* line_text, const CreateLogicalArgs* opt) {
  return WithPooledBuilder([&](_CStmtLineBuilder* b) {
    return b->vtab->CreateLogical(b, indent, start_line, line_count, toks, ttypes, positions,
                                  spaces_in_indent, tabs_in_indent, incomplete, line_text, opt);
  });
}

// ---------------------------------------------------------------------------
// The tokenizer's lines, handed over as plain data while CreateLogical is its
// creation function.  A line is made as CreateLogical makes it from the ten values
// the tokenizer would pass: its received lists hold the converted tokens, the type
// ids and the positions, and the kind and local scope are found by classification.

// The set-up of a creation for a line handed over as data: the builder's received
// lists (its previous ones refilled where nothing else holds them) with the items of
// the line's tuples, its first line and text, and its kind when given.
// The three lists are of `n` items each, `item(k, i)` giving item i of list k as a new
// reference.
template <class Item>
bool TakeFedItems(_CStmtLineBuilder* self, Py_ssize_t n, Item&& item, int64_t first_line,
                  PyObject* line_text, PyObject* kind) {
  PyObject* const received[3] = {self->fOrigToks, self->fOrigTokTypes, self->fOrigPositions};
  PyObject* const working[3] = {self->fToks, self->fTokTypes, self->fPositions};
  Ref lists[3];
  for (int k = 0; k < 3; ++k) {
    lists[k].reset(extkit::RefilledList(received[k], 1 + (working[k] == received[k]), n,
                                        [&](Py_ssize_t i) { return item(k, i); }));
    if (!lists[k]) return false;
  }
  SetReceivedLists(self, lists[0].get(), lists[1].get(), lists[2].get(), first_line, line_text);
  if (kind) extkit::SetField(self->fStmtType, kind);
  return true;
}

// The items of a fed line's tuples.
bool TakeFedLists(_CStmtLineBuilder* self, PyObject* const* tuples, int64_t first_line,
                  PyObject* line_text, PyObject* kind) {
  return TakeFedItems(
      self, PyTuple_GET_SIZE(tuples[0]),
      [tuples](int k, Py_ssize_t i) { return Py_NewRef(PyTuple_GET_ITEM(tuples[k], i)); },
      first_line, line_text, kind);
}

// A line's tokens as read (its tuples left unmade), with its first line, text and kind.
bool TakeLineLists(_CStmtLineBuilder* self, CStmtLine* line) {
  PyObject* const* texts = LineTokTexts(line);
  const TokInfo* info = LineTokInfo(line);
  return TakeFedItems(
      self, line->fTokenCount,
      [texts, info](int k, Py_ssize_t i) {
        return k == 0   ? Py_NewRef(texts[i])
               : k == 1 ? TypeIdObject(info[i].type)
                        : extkit::IntPairCache::Make(info[i].row, info[i].col);
      },
      line->fFirstLine, line->fLineText, line->fType);
}

// What one reading of lines shares between its lines: its token texts, one (row, col)
// pair for each position, and one tuple for the equal token, type and position tuples
// of lines (equal in holding the same objects, which shared texts, small integers and
// shared pairs make equal ones).
class FeedSession {
 public:
  explicit FeedSession(bool quiet) : texts_(TextFns()), quiet_(quiet) {}
  FeedSession(const FeedSession&) = delete;
  FeedSession& operator=(const FeedSession&) = delete;

  // The token's text as the received-token conversion makes it from its bytes.
  PyObject* TokenText(const char* line, const stmttok::tFedToken& t) {
    return texts_.TokenText(line, t);
  }

  PyObject* Pair(int32_t row, int32_t col) { return pairs_.Get(row, col); }

  // No Python code runs between the lines of this reading.
  bool Quiet() const { return quiet_; }

  extkit::TupleSet& Tuples() { return tuples_; }

  // Room for `n` item references, kept between lines.
  PyObject** Scratch(Py_ssize_t n) { return scratch_.Room(n); }

  void NoteLineBytes(Py_ssize_t n) { longest_ = std::max(longest_, n); }
  Py_ssize_t LongestLineBytes() const { return longest_; }

  // What a line made without the scan leaves in its builder.  While no Python code can
  // run between the lines (their text is in memory), it is left there only when the
  // reading ends or pauses, or before the builder makes another line through the scan;
  // a later line made on the builder without the scan replaces it.
  // The lists hold the items of the line's `tuples`, or of `line`'s tokens as read.
  bool Leave(_CStmtLineBuilder* builder, PyObject* const* tuples, CStmtLine* line,
             int64_t first_line, PyObject* line_text, PyObject* kind) {
    if (!quiet_) {
      return line ? TakeLineLists(builder, line)
                  : TakeFedLists(builder, tuples, first_line, line_text, kind);
    }
    if (left_.builder.get() != AsObject(builder)) {
      if (!Flush()) return false;
      left_.builder = Ref::borrow(AsObject(builder));
    }
    // A line left alone holds all the rest; what a line's tuples left is dropped once.
    left_.line = Ref::borrow(AsObject(line));
    if (line && !left_.tuples[0]) return true;
    for (int k = 0; k < 3; ++k) left_.tuples[k] = Ref::borrow(line ? nullptr : tuples[k]);
    left_.first_line = first_line;
    left_.line_text = Ref::borrow(line ? nullptr : line_text);
    left_.kind = Ref::borrow(line ? nullptr : kind);
    return true;
  }

  // Before `builder` makes a line through the scan, which sets everything the left
  // state would.
  bool Before(_CStmtLineBuilder* builder) {
    if (left_.builder.get() != AsObject(builder)) return Flush();
    left_ = Left{};
    return true;
  }

  // The left state put in place; false with an exception.
  bool Flush() {
    if (!left_.builder) return true;
    Left left = std::move(left_);
    left_ = Left{};
    if (left.line) return TakeLineLists(AsBuilder(left.builder.get()), AsLine(left.line.get()));
    PyObject* const tuples[3] = {left.tuples[0].get(), left.tuples[1].get(), left.tuples[2].get()};
    return TakeFedLists(AsBuilder(left.builder.get()), tuples, left.first_line,
                        left.line_text.get(), left.kind.get());
  }

 private:
  struct Left {
    Ref builder;
    Ref tuples[3];
    Ref line;
    int64_t first_line = 0;
    Ref line_text;
    Ref kind;
  };

  TokenTexts texts_;
  extkit::TupleSet tuples_;
  extkit::IntPairCache pairs_;
  extkit::ItemBuffer scratch_;
  const bool quiet_;
  Left left_;
  Py_ssize_t longest_ = 0;  // the bytes of the longest line text met
};

// A reading that met a line longer than this grew the heap by several times the line;
// that memory is free once the next reading ends, but the allocator keeps it: it is
// given back then, rarely enough (a table of data in one statement) not to show.
constexpr Py_ssize_t kHeapGrowingLineBytes = Py_ssize_t{1} << 16;
bool gHeapGrownByLastReading = false;

void AfterReading(Py_ssize_t longest_line_bytes) {
#if defined(__GLIBC__)
  if (gHeapGrownByLastReading) malloc_trim(0);
#endif
  gHeapGrownByLastReading = longest_line_bytes > kHeapGrowingLineBytes;
}

void* BeginFeed(int from_memory) {
  void* memory = PyMem_Malloc(sizeof(FeedSession));
  if (!memory) {
    PyErr_NoMemory();
    return nullptr;
  }
  return new (memory) FeedSession(from_memory != 0);
}

// After a failure the pending exception stays the one raised.
int EndFeed(void* session) {
  auto* s = static_cast<FeedSession*>(session);
  PyObject* raised = PyErr_GetRaisedException();
  const bool flushed = s->Flush();
  if (raised) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
  }
  const Py_ssize_t longest = s->LongestLineBytes();
  s->~FeedSession();
  PyMem_Free(s);
  AfterReading(longest);
  return flushed || raised ? 0 : -1;
}

// A value of the line that _Init takes as a 32-bit integer: its error when it is out of
// range, raised where the conversion of the passed integer would raise it.
bool FedInt32(long long v, int32_t* out) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    *out = static_cast<int32_t>(v);
    return true;
  }
  Ref o(PyLong_FromLongLong(v));
  return o && ToInt32(o.get(), out);
}

// Bytes of a step's budget that making one token's text stands for: a text is made and
// interned in about the time the tokenizer takes over that many bytes.
constexpr Py_ssize_t kTextCost = 16;

// What a long line's steps prepare ahead of its creation: its reduced form, or for a
// line read whole, its token data as a line that keeps its tokens as read holds it (the
// texts, then the types and places) and what the scan for expression lines looks for
// in it, so that its creation is left only the line's assembly.
class FedPrepared {
 public:
  FedPrepared() = default;
  FedPrepared(const FedPrepared&) = delete;
  FedPrepared& operator=(const FedPrepared&) = delete;
  ~FedPrepared() {
    for (Py_ssize_t i = 0; i < made_; ++i) Py_DECREF(data_[i]);
    PyMem_Free(data_);
  }

  // Reads about `budget` bytes' worth of `fed` (no bound when negative), the same line
  // at each call: 1 once done, 0 when more remains, -1 with an exception set.
  int Step(const stmttok::tFedLine* fed, Py_ssize_t budget) {
    if (!reduced_) {
      if (!reducer_.Step(fed, budget)) return 0;
      reduced_ = true;
      if (reducer_.made()) return 1;
      if (budget >= 0) return 0;
    }
    if (reducer_.made()) return 1;
    const Py_ssize_t n = fed->count;
    if (!data_) {
      data_ = static_cast<PyObject**>(PyMem_Malloc(n * (sizeof(PyObject*) + sizeof(TokInfo))));
      if (!data_) {
        PyErr_NoMemory();
        return -1;
      }
    }
    auto* info = reinterpret_cast<TokInfo*>(data_ + n);
    const Py_ssize_t end =
        budget < 0 ? n : std::min(n, made_ + std::max<Py_ssize_t>(budget / kTextCost, 1));
    marks_.Step(fed, end - made_);
    for (; made_ < end; ++made_) {
      const stmttok::tFedToken& t = fed->toks[made_];
      PyObject* text = maker_.TokenText(fed->text, t);
      if (!text) return -1;
      data_[made_] = text;
      info[made_] = {t.type, t.row, t.col};
    }
    return made_ == n && marks_.Step(fed, -1) ? 1 : 0;
  }

  // The reduced form, when the line has one.
  std::vector<stmttok::tFedToken>* Reduced() { return reducer_.made() ? &reducer_.toks : nullptr; }

  // The token data of the whole line, once done (PyMem_Malloc's): the caller takes it
  // with the texts' references.
  PyObject** TakeTokData() {
    made_ = 0;
    return std::exchange(data_, nullptr);
  }

  const FedScanMarks& Marks() const { return marks_; }

 private:
  FedReducer reducer_;
  bool reduced_ = false;
  TokenTexts maker_{TextFns(), false};
  PyObject** data_ = nullptr;
  Py_ssize_t made_ = 0;
  FedScanMarks marks_;
};

// A line that keeps its tokens as read (the `texts`, which it takes, and the fed
// types and positions), its tuples made only when they are read: one whose kind the C
// tokens tell and in which the scan can find nothing, while no Python code runs
// between the lines to see the builder's lists.  `made`: `texts` is the token data made
// already (PyMem_Malloc's), the types and positions after the texts.
PyObject* LineAsRead(_CStmtLineBuilder* self, FeedSession* session, const stmttok::tFedLine* fed,
                     PyObject** texts, Kind kind, PyObject* defined, PyObject* line_text,
                     bool made_data) {
  const Py_ssize_t n = fed->count;
  int32_t indent_v, start_v, count_v;
  auto* data = made_data ? texts
                         : static_cast<PyObject**>(
                               PyMem_Malloc(n * (sizeof(PyObject*) + sizeof(TokInfo))));
  if (!data || !FedInt32(fed->indent, &indent_v) || !FedInt32(fed->start_line, &start_v) ||
      !FedInt32(fed->line_count, &count_v)) {
    if (!data) PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(texts[i]);
    PyMem_Free(data);
    return nullptr;
  }
  if (!made_data) {
    memcpy(data, texts, n * sizeof(PyObject*));
    auto* info = reinterpret_cast<TokInfo*>(data + n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const stmttok::tFedToken& t = fed->toks[i];
      info[i] = {t.type, t.row, t.col};
    }
  }
  CStmtLine* line = NewLineOf(indent_v, start_v, count_v, nullptr, nullptr, nullptr,
                              fed->spaces_in_indent != 0, fed->tabs_in_indent != 0,
                              fed->incomplete != 0, line_text, KindObject(kind), Py_None, defined);
  if (!line) {
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(data[i]);
    PyMem_Free(data);
    return nullptr;
  }
  line->fTokData = data;
  line->fTokenCount = static_cast<int32_t>(n);
  // Texts lead nowhere: the collector need not walk the line (left untracked) until
  // something else is stored in it.
  Ref made(AsObject(line));
  if (!session->Leave(self, nullptr, line, fed->start_line, line_text, KindObject(kind))) {
    return nullptr;
  }
  return made.release();
}

// `prepared`, when given, holds the line's token data and marks, made in steps.
PyObject* Builder_CreateFed(_CStmtLineBuilder* self, FeedSession* session,
                            const stmttok::tFedLine* fed, PyObject* line_text,
                            FedPrepared* prepared) {
  const Py_ssize_t n = fed->count;
  // The received tuples' items, in the order the tokens come.
  Ref received[3];
  uint64_t hashes[3];
  bool fresh[3];
  PyObject** const made_data = prepared ? prepared->TakeTokData() : nullptr;
  PyObject** items = nullptr;
  PyObject** texts = made_data;
  if (!made_data) {
    items = session->Scratch(3 * n);
    if (!items) return nullptr;
    texts = items;
    for (Py_ssize_t i = 0; i < n; ++i) {
      texts[i] = session->TokenText(fed->text, fed->toks[i]);
      if (!texts[i]) {
        for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(texts[j]);
        return nullptr;
      }
    }
  }
  const auto can_find = [fed, prepared](PyObject* kind) {
    return prepared ? prepared->Marks().CanFind(kind) : ScanCanFind(fed, kind);
  };
  Kind fed_kind;
  PyObject* defined;
  const bool plain = FedKind(fed, texts, &fed_kind, &defined);
  if (plain && n > 0 && session->Quiet() && !can_find(KindObject(fed_kind))) {
    return LineAsRead(self, session, fed, texts, fed_kind, defined, line_text,
                      made_data != nullptr);
  }
  if (made_data) {
    // The texts join the types and positions made below.
    items = session->Scratch(3 * n);
    if (!items) {
      for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(made_data[i]);
      PyMem_Free(made_data);
      return nullptr;
    }
    memcpy(items, made_data, n * sizeof(PyObject*));
    PyMem_Free(made_data);
    texts = items;
  }
  PyObject** const type_ids = items + n;
  PyObject** const pairs = items + 2 * n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const stmttok::tFedToken& t = fed->toks[i];
    type_ids[i] = TypeIdObject(t.type);
    pairs[i] = type_ids[i] ? session->Pair(t.row, t.col) : nullptr;
    if (!pairs[i]) {
      Py_XDECREF(type_ids[i]);
      for (Py_ssize_t j = 0; j < i; ++j) {
        for (PyObject* made : {type_ids[j], pairs[j]}) Py_DECREF(made);
      }
      for (Py_ssize_t j = 0; j < n; ++j) Py_DECREF(texts[j]);
      return nullptr;
    }
  }
  // Each taken by its tuple, the session's equal one, so that no tuple is made only to
  // be dropped for it.
  for (int k = 0; k < 3; ++k) {
    received[k].reset(session->Tuples().TupleOf(items + k * n, n, &hashes[k], &fresh[k]));
    if (!received[k]) {
      for (int rest = k + 1; rest < 3; ++rest) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[rest * n + i]);
      }
      return nullptr;
    }
    // Texts, ints and pairs of ints cannot take part in a cycle: the collector need not
    // walk the tuple.
    if (fresh[k]) PyObject_GC_UnTrack(received[k].get());
  }
  PyObject* const taken[3] = {received[0].get(), received[1].get(), received[2].get()};
  ScanResult made;
  if (plain) {
    made.kind = Ref::borrow(KindObject(fed_kind));
    made.local_scope = Ref::borrow(defined);
  } else if (!Classify(taken[0], taken[1], Py_None, nullptr, &made)) {
    return nullptr;
  }
  if (!can_find(made.kind.get())) {
    // The line holds the received tuples, and only the builder's lists remain to be left.
    made.toks = received[0];
    made.types = received[1];
    made.positions = received[2];
    made.info = Ref::borrow(Py_None);
    if (!session->Leave(self, taken, nullptr, fed->start_line, line_text, made.kind.get())) {
      return nullptr;
    }
  } else {
    const Ref kind = made.kind, scope = made.local_scope;  // found above, given to the scan
    if (!session->Before(self) ||
        !TakeFedLists(self, taken, fed->start_line, line_text, nullptr) ||
        !ScanAndCollect(self, kind.get(), scope.get(), true, taken, &made)) {
      return nullptr;
    }
  }
  int32_t indent_v, start_v, count_v;
  if (!FedInt32(fed->indent, &indent_v) || !FedInt32(fed->start_line, &start_v) ||
      !FedInt32(fed->line_count, &count_v) ||
      !extkit::CheckExactArg(made.local_scope.get(), &PyUnicode_Type, "local_scope", true)) {
    return nullptr;
  }
  if (made.info.get() == Py_None) {
    // A line without an embedded record holds its tuples alone.
    Ref* line_tuples[3] = {&made.toks, &made.types, &made.positions};
    for (int k = 0; k < 3; ++k) {
      if (line_tuples[k]->get() != received[k].get()) {
        line_tuples[k]->reset(session->Tuples().Shared(line_tuples[k]->get()));
      } else if (fresh[k]) {
        session->Tuples().Add(hashes[k], received[k].get());
      }
    }
  }
  if (PyUnicode_CheckExact(made.kind.get()) && PyTuple_CheckExact(made.toks.get()) &&
      PyTuple_CheckExact(made.types.get()) && PyTuple_CheckExact(made.positions.get())) {
    CStmtLine* line = NewLineOf(indent_v, start_v, count_v, made.toks.get(), made.types.get(),
                                made.positions.get(), fed->spaces_in_indent != 0,
                                fed->tabs_in_indent != 0, fed->incomplete != 0, line_text,
                                made.kind.get(), made.info.get(), made.local_scope.get());
    // Texts and untracked tuples cannot lead back to the line: the collector need not
    // walk it until something else is stored in it.
    if (line && !(made.info.get() == Py_None && LeadsNowhere(made.toks.get()) &&
                  LeadsNowhere(made.types.get()) && LeadsNowhere(made.positions.get()))) {
      PyObject_GC_Track(line);
    }
    return AsObject(line);
  }
  Ref line(AsObject(NewLine()));
  if (!line) return nullptr;
  Ref done(Line_Init(AsLine(line.get()), indent_v, start_v, count_v, made.toks.get(),
                     made.types.get(), made.positions.get(), fed->spaces_in_indent != 0,
                     fed->tabs_in_indent != 0, fed->incomplete != 0, line_text,
                     made.kind.get(), made.info.get(), Py_None, 0, made.local_scope.get()));
  if (!done) return nullptr;
  return line.release();
}

void ReleaseFed(void* prepared) {
  auto* p = static_cast<FedPrepared*>(prepared);
  p->~FedPrepared();
  PyMem_Free(p);
}

// A long line's reduced form, or its texts, found in steps.
int PrepareFed(const stmttok::tFedLine* fed, void** prepared, Py_ssize_t budget) {
  if (fed->count <= reducedline::kMaxReadTokens) return 1;
  if (!*prepared) {
    void* memory = PyMem_Malloc(sizeof(FedPrepared));
    if (!memory) {
      PyErr_NoMemory();
      return -1;
    }
    *prepared = new (memory) FedPrepared();
  }
  return static_cast<FedPrepared*>(*prepared)->Step(fed, budget);
}

PyObject* CreateFed(void* session, const stmttok::tFedLine* fed, void* prepared) {
  std::vector<stmttok::tFedToken> reduced;
  bool cut_to_reduced = false;
  std::unique_ptr<FedPrepared, void (*)(void*)> held(static_cast<FedPrepared*>(prepared),
                                                     ReleaseFed);
  if (held) {
    if (held->Step(fed, -1) < 0) return nullptr;
    if (auto* toks = held->Reduced()) {
      cut_to_reduced = true;
      reduced = std::move(*toks);
    }
  } else {
    cut_to_reduced = fed->count > reducedline::kMaxReadTokens && ReduceFed(fed, &reduced);
  }
  stmttok::tFedLine cut;
  if (cut_to_reduced) {
    cut = *fed;
    cut.toks = reduced.data();
    cut.count = static_cast<Py_ssize_t>(reduced.size());
    fed = &cut;
  }
  // Decoded first, as the tokenizer decodes it before it calls a creation function; an
  // ASCII text is copied as it is.
  Ref line_text = !fed->include_text ? Ref::borrow(Py_None)
                  : extkit::IsAsciiBytes(fed->text, fed->text_len)
                      ? Ref(extkit::AsciiStr(fed->text, fed->text_len))
                      : Ref(PyUnicode_DecodeUTF8(fed->text, fed->text_len, nullptr));
  if (!line_text) return nullptr;
  static_cast<FeedSession*>(session)->NoteLineBytes(fed->text_len);
  FedPrepared* whole = cut_to_reduced ? nullptr : held.get();
  return WithPooledBuilder([&](_CStmtLineBuilder* b) {
    return Builder_CreateFed(b, static_cast<FeedSession*>(session), fed, line_text.get(), whole);
  });
}

int PauseFeed(void* session) { return static_cast<FeedSession*>(session)->Flush() ? 0 : -1; }

const stmttok::tDirectCreation kFedCreation = {BeginFeed,  CreateFed,  EndFeed,
                                               PauseFeed,  PrepareFed, ReleaseFed};

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: the type.

PyObject* Builder_tp_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CStmtLineBuilder", args, kwds)) return nullptr;
  return AsObject(NewBuilder());
}


#define STMTLINE_BUILDER_FIELD(name, kind) \
  {#name, kind, offsetof(_CStmtLineBuilder, name), Py_READONLY, nullptr}
PyMemberDef gBuilderMembers[] = {
    STMTLINE_BUILDER_FIELD(fOrigToks, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fOrigTokTypes, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fOrigPositions, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fToks, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fTokTypes, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fPositions, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fFirstLine, Py_T_LONGLONG),
    STMTLINE_BUILDER_FIELD(fLineText, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fListOfBytesForLineText, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(fStmtType, Py_T_OBJECT_EX),
    STMTLINE_BUILDER_FIELD(_fExpLogicals, Py_T_OBJECT_EX),
    {nullptr, 0, 0, 0, nullptr}};
#undef STMTLINE_BUILDER_FIELD

// ---------------------------------------------------------------------------
// Reading text into logical lines.

// Every logical line of `text`, blank and comment lines included, as the tokenizer
// finds them and CreateLogical makes them; the empty list for None and for text that
// the tokenizer refuses (binary data).  The tokenizer reads the UTF-8 bytes where they
// are, as a stream's readline would deliver them; it numbers lines from a C int.
PyObject* LogicalsForText(PyObject* text, int64_t first_lineno) {
  if (first_lineno > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return nullptr;
  }
  if (text == Py_None) return PyList_New(0);
  // An ASCII text is its own UTF-8; the encoding of any other is not kept on the text.
  Ref data;
  const char* bytes = static_cast<const char*>(PyUnicode_DATA(text));
  Py_ssize_t size = PyUnicode_GET_LENGTH(text);
  if (!PyUnicode_IS_ASCII(text)) {
    data.reset(PyUnicode_AsUTF8String(text));
    if (!data) return nullptr;
    bytes = PyBytes_AS_STRING(data.get());
    size = PyBytes_GET_SIZE(data.get());
  }
  Ref lines(gReadLogicalsFromUtf8(bytes, size, static_cast<int>(first_lineno), 1, 0, 0, 1));
  if (!lines) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    return PyList_New(0);
  }
  return lines.release();
}

// The one logical line of `text`, or None when it holds none or several.
PyObject* SingleLogicalForText(PyObject* text, int64_t first_lineno) {
  Ref lines(LogicalsForText(text, first_lineno));
  if (!lines) return nullptr;
  if (lines.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  if (PyList_GET_SIZE(lines.get()) != 1) return Py_NewRef(Py_None);
  PyObject* line = PyList_GET_ITEM(lines.get(), 0);
  if (line != Py_None && !IsLine(line)) {
    extkit::RaiseCannotConvert(line, "CStmtLine");
    return nullptr;
  }
  return Py_NewRef(line);
}

namespace py {

PyMethodDef gInfoMethods[] = {
    Method<InfoCopy, "Copy", AsObject<_CEmbeddedExpInfo>>::Def(
        "Copy($self)\n--\n\n"
        "A record with copies of the expression lines and the same tokens."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// _CStmtLineBuilder: the Python forms.

using extkit::Size;

// The fourteen arguments of either CreateLogical: ten required, then the record.
using CreateLogicalOptions =
    Record<CreateLogicalArgs, Field<"ltype", &CreateLogicalArgs::ltype>,
           Field<"end_position", &CreateLogicalArgs::end_position>,
           Field<"first_col", &CreateLogicalArgs::first_col>,
           Field<"local_scope", &CreateLogicalArgs::local_scope>>;

template <auto Body, class Result>
using CreateLogicalForm =
    Method<Body, "CreateLogical", Result, Arg<"indent">, Arg<"start_line">, Arg<"line_count">,
           Arg<"toks">, Arg<"ttypes">, Arg<"positions">, Arg<"spaces_in_indent">,
           Arg<"tabs_in_indent">, Arg<"incomplete">, Arg<"line_text">, CreateLogicalOptions>;

template <auto Body, class Result>
using CreateLogicalFunction =
    Function<Body, "CreateLogical", Result, Arg<"indent">, Arg<"start_line">, Arg<"line_count">,
             Arg<"toks">, Arg<"ttypes">, Arg<"positions">, Arg<"spaces_in_indent">,
             Arg<"tabs_in_indent">, Arg<"incomplete">, Arg<"line_text">, CreateLogicalOptions>;

PyMethodDef gBuilderMethods[] = {
    CreateLogicalForm<Builder_CreateLogical, AsObject<>>::Def(
        "CreateLogical($self, indent, start_line, line_count, toks, ttypes, "
        "positions, spaces_in_indent, tabs_in_indent, incomplete, line_text, "
        "ltype=None, end_position=None, first_col=0, local_scope=...)\n--\n\n"
        "A new logical line made on this builder; a local_scope left out is "
        "the name the line defines."),
    Function<Builder_ConvertTokens, "_ConvertTokens", AsObject<>, Arg<"toks">>::StaticDef(
        "_ConvertTokens(toks)\n--\n\n"
        "Replaces each token of the list by its str, interned when "
        "shorter than 40 characters."),
    Method<Builder_FindStmtLineType, "_FindStmtLineType", AsObject<>>::Def(
        "_FindStmtLineType($self)\n--\n\n"
        "(kind, defined name or None) of the working tokens."),
    Method<Builder_FindAllExpLogicals, "_FindAllExpLogicals", AsObject<>>::Def(
        "_FindAllExpLogicals($self)\n--\n\n"
        "Joins the f-strings and collects the expression lines."),
    Method<Builder_AddToExpLogicals, "_AddToExpLogicals", AsObject<>,
           Arg<"to_add_list", ListOrNone>>::Def("_AddToExpLogicals($self, to_add_list)\n--\n\n"
                                                "Appends each line, followed by its own "
                                                "expression lines."),
    Method<Builder_PrepForListChanges, "_PrepForListChanges", AsObject<>>::Def(
        "_PrepForListChanges($self)\n--\n\n"
        "Copies the working lists that are still the received ones."),
    Method<Builder_IsTypeParamDeclHint, "_IsTypeParamDeclHint", AsBool, Arg<"token_i">,
           Arg<"nesting_count">>::Def("_IsTypeParamDeclHint($self, token_i, nesting_count)"
                                      "\n--\n\n"
                                      "Whether the string at token_i is a type-parameter "
                                      "bound."),
    Method<Builder_ScanBackForHintPrefixToken, "_ScanBackForHintPrefixToken", SsizeOrError,
           Arg<"token_i">, Arg<"nesting_count">, Arg<"hint_colon_level">,
           Arg<"include_arrow", Truth>>::
        Def("_ScanBackForHintPrefixToken($self, token_i, nesting_count, "
            "hint_colon_level, include_arrow)\n--\n\n"
            "Index of the ':' or '->' that begins the hint holding token_i, or -1."),
    Method<Builder_InTypeHint, "_InTypeHint", AsBool, Arg<"token_i">, Arg<"sqb_count">,
           Arg<"curly_count">, Arg<"paren_count">>::
        Def("_InTypeHint($self, token_i, sqb_count, curly_count, paren_count)"
            "\n--\n\n"
            "Whether the string at token_i stands in a type hint."),
    Method<Builder_FindFstringFields, "_FindFstringFields", AsObject<>, Arg<"start_i">,
           Arg<"end_i">>::Def("_FindFstringFields($self, start_i, end_i)\n--\n\n"
                              "The expression lines of the replacement fields in a token "
                              "range."),
    Method<Builder_FindFromSingleFstringField, "_FindFromSingleFstringField", AsObject<>,
           Arg<"start_i">, Arg<"end_i">>::
        Def("_FindFromSingleFstringField($self, start_i, end_i)\n--\n\n"
            "The lines of one field: its own, then those of its format spec."),
    Method<Builder_GetSpacePrefix, "_GetSpacePrefix", AsObject<>, Arg<"row">, Arg<"col">>::Def(
        "_GetSpacePrefix($self, row, col)\n--\n\n"
        "One space for each character of the row before byte column col."),
    Method<Builder_GetBytesForRow, "_GetBytesForRow", AsObject<>, Arg<"row">>::Def(
        "_GetBytesForRow($self, row)\n--\n\n"
        "A row of the line text as UTF-8 bytes, with its line end."),
    Method<Builder_GetOrigStrForTokens, "_GetOrigStrForTokens", AsObject<>, Arg<"start_i">,
           Arg<"end_i">>::Def("_GetOrigStrForTokens($self, start_i, end_i)\n--\n\n"
                              "The source text of the tokens start_i to end_i - 1."),
    Function<Builder_FindFstringEnd, "_FindFstringEnd", SsizeOrError, Arg<"tok_type_list">,
             Arg<"fstring_start_i">>::StaticDef("_FindFstringEnd(tok_type_list, "
                                                "fstring_start_i)\n--\n\n"
                                                "Index of the end token of the f-string, "
                                                "or -1."),
    Function<Builder_FindCommentedTypeHintOffset, "_FindCommentedTypeHintOffset", SsizeOrError,
             Arg<"s", StrOrNone>>::StaticDef("_FindCommentedTypeHintOffset(s)\n--\n\n"
                                             "Offset just after 'type:' in a type comment, "
                                             "or -1."),
    Method<Builder_CreateCommentedTypeExpLogical, "_CreateCommentedTypeExpLogical", AsObject<>,
           Arg<"tok_i">>::Def("_CreateCommentedTypeExpLogical($self, tok_i)\n--\n\n"
                              "The expression line of the type comment at tok_i."),
    Method<Builder_CreateStringifiedTypeHintExpLogical, "_CreateStringifiedTypeHintExpLogical",
           AsObject<>, Arg<"tok_i">>::
        Def("_CreateStringifiedTypeHintExpLogical($self, tok_i)\n--\n\n"
            "The expression line of the hint written as the string at tok_i."),
    Method<Builder_CreateExpLogicalFromText, "_CreateExpLogicalFromText", AsObject<>,
           Arg<"text", StrOrNone>, Arg<"ltype", StrOrNone>, Arg<"first_lineno", Size>,
           Arg<"first_col", Size>>::
        Def("_CreateExpLogicalFromText($self, text, ltype, first_lineno, first_col)"
            "\n--\n\n"
            "An expression line of the text, placed where it begins."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Creation and the readers of text.

int ReleaseBuilder(PyObject* builder) { return ReleaseStmtLineBuilder(builder); }

// A reader's first line number is never negative.
template <PyObject* (*Read)(PyObject*, int64_t), extkit::FixedName Func>
PyObject* ReadText(PyObject* text, Py_ssize_t first_lineno) {
  if (first_lineno < 0) {
    PyErr_Format(PyExc_ValueError, "%s(): first_lineno must not be negative (got %zd)",
                 Func.text, first_lineno);
    return nullptr;
  }
  return Read(text, first_lineno);
}

template <PyObject* (*Read)(PyObject*, int64_t), extkit::FixedName Func>
using TextReader = Function<ReadText<Read, Func>, Func, AsObject<>, Arg<"text", StrOrNone>,
                            Opt<"first_lineno", Size, 0>>;

// ---------------------------------------------------------------------------
// Module functions.

using ExtraIgnored = extkit::Exact<&PyFrozenSet_Type, true>;

template <Kind A, Kind B>
int KindTest(PyObject* logical) {
  return KindIsEither(logical, A, B);
}

template <Kind A, Kind B, extkit::FixedName Name>
using KindTestFunction = Function<KindTest<A, B>, Name, AsBool, Arg<"logical">>;

// A str to_match is compared with each token; anything else is a collection of tokens
// (a tuple included) and tested with `in`.
PyObject* FindMatchingTokenIndices(PyObject* logical, PyObject* to_match) {
  if (logical == Py_None) {
    extkit::RaiseNoneAttribute("fToks");
    return nullptr;
  }
  Ref toks = Ref::borrow(LineToks(AsLine(logical)));  // the tuple stays while `in` runs code
  if (!toks) return nullptr;
  if (!PyTuple_Check(toks.get())) {
    extkit::RaiseNotIterable(toks.get());
    return nullptr;
  }
  const bool one_token = PyUnicode_Check(to_match);
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(toks.get()); ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks.get(), i);
    const int match = one_token ? PyObject_RichCompareBool(tok, to_match, Py_EQ)
                                : PySequence_Contains(to_match, tok);
    if (match < 0) return nullptr;
    if (!match) continue;
    Ref index(PyLong_FromSsize_t(i));
    if (!index || PyList_Append(found.get(), index.get()) < 0) return nullptr;
  }
  return found.release();
}

// Defined before the registration with the tokenizer.
PyMethodDef gCreationFunctions[] = {
    Function<ObtainStmtLineBuilder, "_ObtainStmtLineBuilder", AsObject<>>::Def(
        "_ObtainStmtLineBuilder()\n--\n\n"
        "The most recently released builder, or a new one."),
    Function<ReleaseBuilder, "_ReleaseStmtLineBuilder", AsNone, Arg<"builder">>::Def(
        "_ReleaseStmtLineBuilder(builder)\n--\n\n"
        "Puts the builder back into the pool."),
    CreateLogicalFunction<CreateLogical, AsObject<>>::Def(
        "CreateLogical(indent, start_line, line_count, toks, ttypes, positions, "
        "spaces_in_indent, tabs_in_indent, incomplete, line_text, ltype=None, "
        "end_position=None, first_col=0, local_scope=...)\n--\n\n"
        "A new logical line, made by a builder from the pool; a local_scope "
        "left out is the name the line defines."),
    extkit::kEndMethods};

PyMethodDef gFunctions[] = {
    Function<_GetWordsFromText, "_GetWordsFromText", AsObject<>, Arg<"txt", StrOrNone>>::Def(
        "_GetWordsFromText(txt)\n--\n\n"
        "The runs of word characters of txt, in order."),
    Function<StripPyQuotes, "StripPyQuotes", AsObject<>, Arg<"txt", StrOrNone>,
             Arg<"unterminated_ok", Truth>>::Def("StripPyQuotes(txt, unterminated_ok)\n--\n\n"
                                                 "(body, prefix, suffix) of a string-literal "
                                                 "text."),
    KindTestFunction<Kind::kComment, Kind::kBlankLine, "IsWhitespaceLogical">::Def(
        "IsWhitespaceLogical(logical)\n--\n\n"
        "Whether the line is a comment or a blank line."),
    KindTestFunction<Kind::kClassDef, Kind::kFunctionDef, "IsScopeStartLogical">::Def(
        "IsScopeStartLogical(logical)\n--\n\n"
        "Whether the line is a class or function definition."),
    Function<NonNestedFindTokenIndex, "NonNestedFindTokenIndex", SsizeOrError,
             Arg<"search_tok", StrOrNone>, Arg<"toks">,
             Record<NonNestedFindTokenIndexArgs,
                    Field<"start_i", &NonNestedFindTokenIndexArgs::start_i>,
                    Field<"end_i", &NonNestedFindTokenIndexArgs::end_i>>>::
        Def("NonNestedFindTokenIndex(search_tok, toks, start_i=0, end_i=sys.maxsize)"
            "\n--\n\n"
            "Index of the first search_tok outside brackets, or -1."),
    Function<NextNonIgnoredIndex, "NextNonIgnoredIndex", SsizeOrError, Arg<"toks">,
             Arg<"start_i">, Arg<"end_i">,
             Record<NextNonIgnoredIndexArgs,
                    Field<"extra_ignored", &NextNonIgnoredIndexArgs::extra_ignored, ExtraIgnored>,
                    Field<"ignore_comments", &NextNonIgnoredIndexArgs::ignore_comments, Truth>>>::
        Def("NextNonIgnoredIndex(toks, start_i, end_i, extra_ignored=None, "
            "ignore_comments=False)\n--\n\n"
            "Index of the next token that is not ignored, or the end."),
    Function<PrevNonIgnoredIndex, "PrevNonIgnoredIndex", SsizeOrError, Arg<"toks">, Arg<"tok_i">,
             Record<PrevNonIgnoredIndexArgs,
                    Field<"stop_before_i", &PrevNonIgnoredIndexArgs::stop_before_i>,
                    Field<"no_prev_i", &PrevNonIgnoredIndexArgs::no_prev_i>,
                    Field<"ignore_comments", &PrevNonIgnoredIndexArgs::ignore_comments, Truth>,
                    Field<"extra_ignored", &PrevNonIgnoredIndexArgs::extra_ignored, ExtraIgnored>>>::
        Def("PrevNonIgnoredIndex(toks, tok_i, stop_before_i=-1, no_prev_i=-1, "
            "ignore_comments=True, extra_ignored=None)\n--\n\n"
            "Index of the previous token that is not ignored, or no_prev_i."),
    Function<FindMatchOrCaseType, "FindMatchOrCaseType", AsObject<>, Arg<"toks">, Arg<"start_i">,
             Arg<"end_i">>::Def("FindMatchOrCaseType(toks, start_i, end_i)\n--\n\n"
                                "kMatch or kCase when the tokens begin such a statement, else "
                                "None."),
    KindTestFunction<Kind::kImport, Kind::kFromImport, "IsEitherKindOfImport">::Def(
        "IsEitherKindOfImport(logical)\n--\n\n"
        "Whether the line is an import or a from import."),
    TextReader<LogicalsForText, "LogicalsForText">::Def(
        "LogicalsForText(text, first_lineno=0)\n--\n\n"
        "The logical lines of the text, its first line numbered first_lineno."),
    TextReader<SingleLogicalForText, "SingleLogicalForText">::Def(
        "SingleLogicalForText(text, first_lineno=0)\n--\n\n"
        "The one logical line of the text, or None."),
    Function<FindTokenEndPosition, "FindTokenEndPosition", AsObject<>, Arg<"tok">,
             Opt<"start_pair", extkit::Object, kNone>>::
        Def("FindTokenEndPosition(tok, start_pair=None)\n--\n\n"
            "The (row, UTF-8 column) just after tok when it starts at start_pair."),
    Function<FindMatchingTokenIndices, "FindMatchingTokenIndices", AsObject<>,
             Arg<"logical", extkit::Exact<&gLineType, true>>, Arg<"to_match">>::
        Def("FindMatchingTokenIndices(logical, to_match)\n--\n\n"
            "Indices of the line's tokens that match to_match."),
    // The classification that the builder runs, over any token lists; for tests.
    Function<FindStmtLineType, "_FindStmtLineType", AsObject<>, Arg<"toks">, Arg<"ttypes">>::Def(
        "_FindStmtLineType(toks, ttypes)\n--\n\n"
        "(kind, defined name or None) of a logical line's tokens."),
    extkit::kEndMethods};
}  // namespace py

// ---------------------------------------------------------------------------
// Loading.

using extkit::Intern;

int CreateStrings() {
  if (Intern(gEmptyStr, "") < 0 || Intern(gHashStr, "#") < 0 || Intern(gColonStr, ":") < 0 ||
      Intern(gEqualStr, "=") < 0 || Intern(gTypeMarkerStr, "type:") < 0 ||
      Intern(gCopyName, "Copy") < 0 || Intern(gSetScopeNameName, "SetScopeName") < 0 ||
      Intern(gFindTokenEndPositionName, "FindTokenEndPosition") < 0 ||
      Intern(gFTypeName, "fType") < 0 || Intern(gCreateLogicalName, "CreateLogical") < 0 ||
      Intern(gGetExpLogicalsName, "GetExpLogicals") < 0) {
    return -1;
  }
  for (int i = 0; i < kKindCount; ++i) {
    if (Intern(gKindVars[i], kKindSpecs[i].text) < 0) return -1;
    gShared.kinds[i] = &gKindVars[i];
  }
  Py_XSETREF(gUnusedStmtLineBuilders, Py_NewRef(Py_None));
  Py_XSETREF(gUnspecifiedLocalScope, Py_NewRef(Py_None));
  for (int id = 0; id < kTypeIdCount; ++id) {
    Py_XSETREF(gTypeIds[id], PyLong_FromLong(id));
    if (!gTypeIds[id]) return -1;
  }
  return extkit::IntPairCache::MakeTable();
}

// The four functions, then the kind variables by name.
int PublishExports(PyObject* m) {
  using extkit::Export;
  if (Export(m, kFindMatchOrCaseType, FindMatchOrCaseType) < 0 ||
      Export(m, k_GetWordsFromText, _GetWordsFromText) < 0 ||
      Export(m, kStripPyQuotes, StripPyQuotes) < 0 ||
      Export(m, kNonNestedFindTokenIndex, NonNestedFindTokenIndex) < 0) {
    return -1;
  }
  int order[kKindCount];
  for (int i = 0; i < kKindCount; ++i) order[i] = i;
  std::sort(order, order + kKindCount,
            [](int a, int b) { return strcmp(kKindSpecs[a].name, kKindSpecs[b].name) < 0; });
  for (int i : order) {
    if (Export(m, KindEntry(i), &gKindVars[i]) < 0) return -1;
  }
  return 0;
}

int PublishClasses(PyObject* m) {
  gLineType.tp_new = Line_tp_new;
  gLineType.tp_init = py::LineConstructor::Init<"CStmtLine">;
  gLineType.tp_dealloc = Line_Dealloc;
  gLineType.tp_traverse = Line_Traverse;
  gLineType.tp_clear = Line_Clear;
  gLineType.tp_members = gLineMembers;
  gLineType.tp_getset = gLineGetSet;
  gLineType.tp_methods = py::gLineMethods;
  gLineType.tp_doc =
      "CStmtLine(indent, start_line, line_count, toks, ttypes, positions, spaces_in_indent, "
      "tabs_in_indent, incomplete, line_text, ltype=None, embedded_exp_info=None, "
      "end_position=None, first_col=0, local_scope=None)\n--\n\n"
      "One logical line: its kind, tokens, positions and the facts added to it.";
  if (extkit::PublishType(m, &gLineType, &kLineVtab) < 0) return -1;

  gInfoType.tp_new = Info_tp_new;
  gInfoType.tp_init = InfoConstructor::Init<"_CEmbeddedExpInfo">;
  gInfoType.tp_dealloc = InfoFields::Dealloc;
  gInfoType.tp_traverse = InfoFields::Traverse;
  gInfoType.tp_clear = InfoFields::ClearToNone;
  gInfoType.tp_members = gInfoMembers;
  gInfoType.tp_methods = py::gInfoMethods;
  gInfoType.tp_doc =
      "_CEmbeddedExpInfo(exp_logicals, toks, tok_types, positions)\n--\n\n"
      "A logical line's unjoined tokens and its expression lines.";
  if (extkit::PublishType(m, &gInfoType, &kInfoVtab) < 0) return -1;

  gBuilderType.tp_new = Builder_tp_new;
  gBuilderType.tp_dealloc = BuilderFields::Dealloc;
  gBuilderType.tp_traverse = BuilderGcFields::Traverse;
  gBuilderType.tp_clear = BuilderGcFields::ClearToNone;
  gBuilderType.tp_members = gBuilderMembers;
  gBuilderType.tp_methods = py::gBuilderMethods;
  gBuilderType.tp_doc =
      "_CStmtLineBuilder()\n--\n\n"
      "Makes one logical line at a time from what the tokenizer reports for it.";
  return extkit::PublishType(m, &gBuilderType, &kBuilderVtab);
}

int ImportDependencies() {
  using extkit::Import;
  if (octetbuf::ImportClasses(gWriter, gReader) < 0 || textkit::ImportShared() < 0 ||
      Import(textkit::kModuleName, textkit::kIntern, gIntern) < 0 ||
      Import(textkit::kModuleName, textkit::kAsUtf8, gAsUtf8) < 0 ||
      Import(textkit::kModuleName, textkit::kAsStrFromPtr, gAsStrFromPtr) < 0 ||
      Import(textkit::kModuleName, textkit::kCharOffsetForUtf8Offset,
             gCharOffsetForUtf8Offset) < 0 ||
      Import(textkit::kModuleName, textkit::kUtf8Len, gUtf8Len) < 0 ||
      Import(textkit::kModuleName, textkit::kTextPosInfo, gTextPosInfo) < 0 ||
      quickget::ImportShared() < 0) {
    return -1;
  }
  return Import(quickget::kModuleName, quickget::kGetTokenType, gGetTokenType);
}

// Binds `name` of `module` in `m` under the same name.
int AddFrom(PyObject* m, PyObject* module, const char* name) {
  Ref value(PyObject_GetAttrString(module, name));
  if (!value) return -1;
  return PyModule_AddObjectRef(m, name, value.get());
}

int AddModule(PyObject* m, const char* attr, const char* name) {
  Ref module(extkit::AddImportedModule(m, attr, name));
  return module ? 0 : -1;
}

// The runtime's modules and the tokenizer's names that the namespace holds.
int AddImports(PyObject* m) {
  if (AddModule(m, "io", "io") < 0 || AddModule(m, "sys", "sys") < 0 ||
      AddModule(m, "typing", "typing") < 0) {
    return -1;
  }
  Ref tokenizer(extkit::AddImportedModule(m, "_stmtline", "parsetools.stmtline"));
  if (!tokenizer || AddFrom(m, tokenizer.get(), "COMMENT_TOKEN") < 0 ||
      AddFrom(m, tokenizer.get(), "CreateStmtLineParser") < 0) {
    return -1;
  }
  for (const char* name : {"kFunctionAttribKind", "kClassAttribKind", "kGenericAttribKind",
                           "kImportedAttribKind"}) {
    if (AddFrom(m, tokenizer.get(), name) < 0) return -1;
  }
  if (AddModule(m, "_quickget", quickget::kModuleName) < 0) return -1;
  return AddModule(m, "textkit", textkit::kModuleName);
}

// The kinds in one update of the namespace, then the tables built from them.
int AddKinds(PyObject* m) {
  Ref kinds(PyDict_New());
  if (!kinds) return -1;
  for (int i = 0; i < kKindCount; ++i) {
    if (PyDict_SetItemString(kinds.get(), kKindSpecs[i].name, gKindVars[i]) < 0) return -1;
  }
  Ref start_scope_types(
      PyTuple_Pack(2, KindObject(Kind::kFunctionDef), KindObject(Kind::kClassDef)));
  if (!start_scope_types ||
      PyModule_AddObjectRef(m, "kStartScopeTypes", start_scope_types.get()) < 0 ||
      PyModule_AddIntConstant(m, "kMaxHintPrefixScanTokens", kMaxHintPrefixScanTokens) < 0 ||
      PyDict_Update(PyModule_GetDict(m), kinds.get()) < 0) {
    return -1;
  }

  Py_XSETREF(gFirstNameLookup, PyDict_New());
  if (!gFirstNameLookup) return -1;
  for (size_t k = 0; k < std::size(kFirstNames); ++k) {
    PyObject*& token = gFirstNameTokens[k];
    if (Intern(token, kFirstNames[k].token.data()) < 0 ||
        PyDict_SetItem(gFirstNameLookup, token, KindObject(kFirstNames[k].kind)) < 0) {
      return -1;
    }
  }

  Ref async_name(PyUnicode_InternFromString("async"));
  if (!async_name) return -1;
  Ref names(PyTuple_Pack(1, async_name.get()));
  if (!names) return -1;
  Py_XSETREF(gIgnoreAsync, PyFrozenSet_New(names.get()));
  if (!gIgnoreAsync) return -1;
  return PyModule_AddObjectRef(m, "_kIgnoreAsyncFrozenset", gIgnoreAsync);
}

// The pool and the creation functions, registered with the tokenizer as soon as they
// exist: every logical-line tokenizer of the process makes its lines here from then on.
int AddCreation(PyObject* m, PyObject* tokenizer_module) {
  Py_SETREF(gUnusedStmtLineBuilders, PyList_New(0));
  Py_SETREF(gUnspecifiedLocalScope, PyObject_CallNoArgs(AsObject(&PyBaseObject_Type)));
  if (!gUnusedStmtLineBuilders || !gUnspecifiedLocalScope ||
      PyModule_AddFunctions(m, py::gCreationFunctions) < 0) {
    return -1;
  }
  Ref create(PyObject_GetAttr(m, gCreateLogicalName));
  if (!create) return -1;
  Ref done(PyObject_CallMethod(tokenizer_module, "SetLogicalCreateFunction", "O", create.get()));
  if (!done || extkit::Import(stmttok::kModuleName, stmttok::kSetDirectCreation,
                              gSetDirectCreation) < 0 ||
      extkit::Import(stmttok::kModuleName, stmttok::kReadLogicalsFromUtf8,
                     gReadLogicalsFromUtf8) < 0) {
    return -1;
  }
  return gSetDirectCreation(create.get(), &kFedCreation);
}

int ReadRuntime(PyObject* m) {
  Ref re(extkit::AddImportedModule(m, "re", "re"));
  if (!re) return -1;
  Ref pattern(PyObject_CallMethod(re.get(), "compile", "s", "\\w+"));
  if (!pattern) return -1;
  Py_XSETREF(gWordFindall, PyObject_GetAttrString(pattern.get(), "findall"));
  if (!gWordFindall || extkit::ReadSysMaxsize(&gMaxSize) < 0) return -1;
  Py_XSETREF(gModuleDict, Py_NewRef(PyModule_GetDict(m)));
  return 0;
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0 || CreateStrings() < 0 || PublishExports(m) < 0 ||
      PublishClasses(m) < 0 || ImportDependencies() < 0 ||
      extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 || AddImports(m) < 0 || AddKinds(m) < 0) {
    return -1;
  }
  Ref tokenizer(PyObject_GetAttrString(m, "_stmtline"));
  if (!tokenizer || AddCreation(m, tokenizer.get()) < 0 || ReadRuntime(m) < 0) return -1;
  return PyModule_AddFunctions(m, py::gFunctions);
}

}  // namespace
}  // namespace stmtline

EXTKIT_MODULE(stmtline, "pysource.stmtline", stmtline::Body)
