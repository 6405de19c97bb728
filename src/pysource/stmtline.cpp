// pysource.stmtline: the logical-line record and its embedded-expression record, the
// statement kinds and the classification of a line's tokens into one, and the
// token-index helpers over the token lists of logical lines.
#include "pysource/stmtline.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <utility>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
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

quickget::GetTokenType_fn* gGetTokenType = nullptr;
textkit::TextPosInfo_fn* gTextPosInfo = nullptr;

PyTypeObject gLineType = extkit::StaticType("pysource.stmtline.CStmtLine", sizeof(CStmtLine),
                                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gInfoType =
    extkit::StaticType("pysource.stmtline._CEmbeddedExpInfo", sizeof(_CEmbeddedExpInfo),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

inline PyObject* AsObject(void* p) { return static_cast<PyObject*>(p); }
inline CStmtLine* AsLine(PyObject* o) { return reinterpret_cast<CStmtLine*>(o); }
inline _CEmbeddedExpInfo* AsInfo(PyObject* o) { return reinterpret_cast<_CEmbeddedExpInfo*>(o); }
inline bool IsLine(PyObject* o) { return Py_IS_TYPE(o, &gLineType); }
inline bool IsInfo(PyObject* o) { return Py_IS_TYPE(o, &gInfoType); }

PyObject* NoneResult(bool ok) { return ok ? Py_NewRef(Py_None) : nullptr; }

// Object fields named once per class, for allocation, the collector and destruction.
template <class T>
using ObjectField = PyObject* T::*;

constexpr ObjectField<CStmtLine> kLineObjectFields[] = {
    &CStmtLine::fType,           &CStmtLine::fToks,        &CStmtLine::fTokTypes,
    &CStmtLine::fPositions,      &CStmtLine::fTypeEquivs,  &CStmtLine::fArgTypeEquivs,
    &CStmtLine::fLocalScopeName, &CStmtLine::fLineText,    &CStmtLine::fScopeName,
    &CStmtLine::fEndPosition,    &CStmtLine::_fEmbeddedExpInfo};
// What a line shows the collector, and what breaking a cycle sets to None; the four
// text fields cannot take part in one.
constexpr ObjectField<CStmtLine> kLineGcFields[] = {
    &CStmtLine::fToks,       &CStmtLine::fTokTypes,      &CStmtLine::fPositions,
    &CStmtLine::fTypeEquivs, &CStmtLine::fArgTypeEquivs, &CStmtLine::fEndPosition,
    &CStmtLine::_fEmbeddedExpInfo};
constexpr ObjectField<_CEmbeddedExpInfo> kInfoFields[] = {
    &_CEmbeddedExpInfo::fAllToks, &_CEmbeddedExpInfo::fAllTokTypes,
    &_CEmbeddedExpInfo::fAllPositions, &_CEmbeddedExpInfo::fExpLogicals};

template <class T, size_t N>
void SetToNone(T* self, const ObjectField<T> (&fields)[N]) {
  for (ObjectField<T> field : fields) extkit::SetField(self->*field, Py_None);
}

template <class T, size_t N>
int VisitFields(T* self, const ObjectField<T> (&fields)[N], visitproc visit, void* arg) {
  for (ObjectField<T> field : fields) Py_VISIT(self->*field);
  return 0;
}

template <class T, size_t N>
void Destroy(T* self, const ObjectField<T> (&fields)[N]) {
  PyObject_GC_UnTrack(self);
  for (ObjectField<T> field : fields) Py_CLEAR(self->*field);
  Py_TYPE(self)->tp_free(self);
}

PyObject* SsizeResult(Py_ssize_t r) {
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

bool ToInt32(PyObject* o, int32_t* out) {
  long long v;
  if (!extkit::ToSignedInRange(o, INT32_MIN, INT32_MAX, "int32_t", &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ToInt8(PyObject* o, int8_t* out) {
  long long v;
  if (!extkit::ToSignedInRange(o, INT8_MIN, INT8_MAX, "int8_t", &v)) return false;
  *out = static_cast<int8_t>(v);
  return true;
}

using textkit::inline_py::ToFlag;

// ---------------------------------------------------------------------------
// Token lists: tuples and lists read directly, any other sequence through the
// interpreter.  A token is a str or None.

Py_ssize_t TokenCount(PyObject* toks) {
  if (PyTuple_CheckExact(toks)) return PyTuple_GET_SIZE(toks);
  if (PyList_CheckExact(toks)) return PyList_GET_SIZE(toks);
  return PyObject_Length(toks);
}

// Token i, a negative i counting from the end as in Python; null with IndexError
// outside the list.  A new reference: a comparison may run code that shrinks a list.
Ref TokenAt(PyObject* toks, Py_ssize_t i) {
  if (PyTuple_CheckExact(toks)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(toks);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return Ref();
    }
    return Ref::borrow(PyTuple_GET_ITEM(toks, i));
  }
  if (PyList_CheckExact(toks)) {
    if (i < 0) i += PyList_GET_SIZE(toks);
    return Ref(PyList_GetItemRef(toks, i));
  }
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return Ref();
  return Ref(PyObject_GetItem(toks, index.get()));
}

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
  return tok != Py_None && PyUnicode_EqualToUTF8(tok, ascii);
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

// The letters that may stand before a string literal's quote, in either case.
inline bool IsPrefixLetter(Py_UCS4 c) {
  const Py_UCS4 lower = c | 0x20;
  return c < 0x80 && (lower == 'r' || lower == 'b' || lower == 'u' || lower == 'f');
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
  while (k < n && IsPrefixLetter(at(k))) ++k;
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

struct FirstName {
  const char* token;
  Kind kind;
};

// The first significant tokens that decide a kind by themselves, in stored order.
constexpr FirstName kFirstNames[] = {
    {"class", Kind::kClassDef},      {"def", Kind::kFunctionDef},
    {"if", Kind::kIfBeginning},      {"else", Kind::kElseBeginning},
    {"while", Kind::kWhileBeginning}, {"for", Kind::kForBeginning},
    {"pass", Kind::kPass},           {"raise", Kind::kRaise},
    {"break", Kind::kBreak},         {"try", Kind::kTry},
    {"except", Kind::kExcept},       {"finally", Kind::kFinally},
    {"return", Kind::kReturn},       {"import", Kind::kImport},
    {"assert", Kind::kAssert},       {"from", Kind::kFromImport},
    {"print", Kind::kPrint},         {"del", Kind::kDelete},
    {"elif", Kind::kElifBeginning},  {"continue", Kind::kContinue},
    {"with", Kind::kWith},
};

inline PyObject* KindPair(Kind kind, PyObject* name) {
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
    const int type = gGetTokenType(tok.get(), nullptr);
    if (type == -2) return nullptr;
    if (type != tokstep::kTokenId_STRING) all_strings = false;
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

  PyObject* found = nullptr;
  if (PyDict_GetItemRef(gFirstNameLookup, tok.get(), &found) < 0) return nullptr;
  const Ref kind(found);
  if (kind) {
    if (found == KindObject(Kind::kClassDef) || found == KindObject(Kind::kFunctionDef)) {
      return DefinitionType(toks, i + 1, n, found);
    }
    return PyTuple_Pack(2, found, Py_None);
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

// A line allocated without initialisation: object fields None, numbers 0.
CStmtLine* NewLine() {
  auto* self = reinterpret_cast<CStmtLine*>(gLineType.tp_alloc(&gLineType, 0));
  if (!self) return nullptr;
  self->vtab = &kLineVtab;
  SetToNone(self, kLineObjectFields);
  return self;
}

// Fills every field; a failure while making the token tuples leaves the fields set
// before it.
PyObject* Line_Init(CStmtLine* self, int32_t indent, int32_t start_line, int32_t line_count,
                    PyObject* toks, PyObject* ttypes, PyObject* positions, int spaces_in_indent,
                    int tabs_in_indent, int incomplete, PyObject* line_text, PyObject* ltype,
                    PyObject* embedded_exp_info, PyObject* end_position, int32_t first_col,
                    PyObject* local_scope) {
  PyObject* type = textkit::gShared.AsStr(ltype, nullptr);
  if (!type) return nullptr;
  Py_SETREF(self->fType, type);
  Py_ssize_t token_count = 0;
  for (auto [field, value] : {std::pair{&self->fToks, toks}, std::pair{&self->fTokTypes, ttypes},
                              std::pair{&self->fPositions, positions}}) {
    PyObject* tuple = PySequence_Tuple(value);  // the same object for a tuple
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
  Ref toks = Ref::borrow(self->fToks), ttypes = Ref::borrow(self->fTokTypes),
      positions = Ref::borrow(self->fPositions), line_text = Ref::borrow(self->fLineText),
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

PyObject* Line_GetTokenString(CStmtLine* self, Py_ssize_t i, const GetTokenStringArgs* opt) {
  Ref tok = TokenAt(self->fToks, i);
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

// The list is made at the first entry and dropped, not emptied, when cleared.
PyObject* AppendPair(PyObject*& list, PyObject* name, PyObject* ibytes) {
  if (list == Py_None) {
    PyObject* fresh = PyList_New(0);
    if (!fresh) return nullptr;
    Py_SETREF(list, fresh);
  }
  Ref pair(PyTuple_Pack(2, name, ibytes));
  return NoneResult(pair && PyList_Append(list, pair.get()) == 0);
}

PyObject* Line_AppendTypeEquiv(CStmtLine* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self->fTypeEquivs, name, ibytes);
}

PyObject* Line_AppendArgTypeEquiv(CStmtLine* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self->fArgTypeEquivs, name, ibytes);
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
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(lines.get())->tp_name);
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
  Ref tok = TokenAt(self->fToks, token_i);
  if (!tok) return nullptr;
  Ref pos = TokenAt(self->fPositions, token_i);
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

const char* const kInitNames[] = {
    "indent", "start_line", "line_count", "toks", "ttypes", "positions", "spaces_in_indent",
    "tabs_in_indent", "incomplete", "line_text", "ltype", "embedded_exp_info", "end_position",
    "first_col", "local_scope", nullptr};

// Arguments 0-2 and 13 are 32-bit integers, 6-8 truth values.
bool ConvertNumbers(PyObject* const* a, LineArgs* out) {
  return ToInt32(a[0], &out->indent) && ToInt32(a[1], &out->start_line) &&
         ToInt32(a[2], &out->line_count) && ToFlag(a[6], &out->spaces_in_indent) &&
         ToFlag(a[7], &out->tabs_in_indent) && ToFlag(a[8], &out->incomplete) &&
         (!a[13] || ToInt32(a[13], &out->first_col));
}

int Line_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const extkit::Params kParams{"CStmtLine", kInitNames, 10};
  PyObject* a[15];
  LineArgs v;
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a) || !ConvertNumbers(a, &v)) return -1;
  v.toks = a[3];
  v.ttypes = a[4];
  v.positions = a[5];
  v.line_text = a[9];
  if (a[10]) v.ltype = a[10];
  if (a[11]) v.embedded_exp_info = a[11];
  if (a[12]) v.end_position = a[12];
  if (a[14]) v.local_scope = a[14];
  return Construct(AsLine(self), v) ? 0 : -1;
}

int Line_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  return VisitFields(AsLine(obj), kLineGcFields, visit, arg);
}

int Line_tp_clear(PyObject* obj) {
  SetToNone(AsLine(obj), kLineGcFields);
  return 0;
}

void Line_tp_dealloc(PyObject* obj) { Destroy(AsLine(obj), kLineObjectFields); }

// ((token, position), ...) over fToks and fPositions, up to the shorter; made anew on
// each read.
PyObject* Line_GetTokens(PyObject* obj, void*) {
  CStmtLine* self = AsLine(obj);
  for (PyObject* part : {self->fToks, self->fPositions}) {
    if (!PyTuple_Check(part)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(part)->tp_name);
      return nullptr;
    }
  }
  const Py_ssize_t n = std::min(PyTuple_GET_SIZE(self->fToks), PyTuple_GET_SIZE(self->fPositions));
  Ref pairs(PyTuple_New(n));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_Pack(2, PyTuple_GET_ITEM(self->fToks, i),
                                  PyTuple_GET_ITEM(self->fPositions, i));
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pairs.get(), i, pair);
  }
  return pairs.release();
}

PyGetSetDef gLineGetSet[] = {
    {"fTokens", Line_GetTokens, nullptr, "The (token, position) pairs of the line.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define STMTLINE_FIELD(name, kind) {#name, kind, offsetof(CStmtLine, name), Py_READONLY, nullptr}
PyMemberDef gLineMembers[] = {
    STMTLINE_FIELD(fType, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fToks, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fTokTypes, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fPositions, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fParsed, Py_T_BYTE),
    STMTLINE_FIELD(fTabsInIndent, Py_T_BYTE),
    STMTLINE_FIELD(fSpacesInIndent, Py_T_BYTE),
    STMTLINE_FIELD(fIncomplete, Py_T_BYTE),
    STMTLINE_FIELD(fIndentLevel, Py_T_INT),
    STMTLINE_FIELD(fFirstLine, Py_T_INT),
    STMTLINE_FIELD(fFirstCol, Py_T_INT),
    STMTLINE_FIELD(fLineCount, Py_T_INT),
    STMTLINE_FIELD(fTokenCount, Py_T_INT),
    STMTLINE_FIELD(fTypeEquivs, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fArgTypeEquivs, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fLocalScopeName, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fLineText, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fScopeName, Py_T_OBJECT_EX),
    STMTLINE_FIELD(fEndPosition, Py_T_OBJECT_EX),
    STMTLINE_FIELD(_fEmbeddedExpInfo, Py_T_OBJECT_EX),
    {nullptr, 0, 0, 0, nullptr}};
#undef STMTLINE_FIELD

namespace py {

const char* const kNoNames[] = {nullptr};
const char* const kEquivNames[] = {"name", "ibytes", nullptr};
const char* const kScopeNames[] = {"scope_name", nullptr};
const char* const kTokenNames[] = {"i", "skip_error_prefix", nullptr};

CStmtLine* Self(PyObject* self) { return AsLine(self); }

// The table's exact-argument checks, in argument order: the 32-bit integers, the
// tuples, the flags and the texts.
EXTKIT_FASTCALL(Init) {
  static const extkit::Params kParams{"_Init", kInitNames, 15};
  PyObject* a[15];
  LineArgs v;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  auto is = [&](int i, PyTypeObject* type) {
    return extkit::CheckExactArg(a[i], type, kInitNames[i], true);
  };
  if (!ToInt32(a[0], &v.indent) || !ToInt32(a[1], &v.start_line) ||
      !ToInt32(a[2], &v.line_count) || !is(3, &PyTuple_Type) || !is(4, &PyTuple_Type) ||
      !is(5, &PyTuple_Type) || !ToFlag(a[6], &v.spaces_in_indent) ||
      !ToFlag(a[7], &v.tabs_in_indent) || !ToFlag(a[8], &v.incomplete) ||
      !is(9, &PyUnicode_Type) || !is(10, &PyUnicode_Type) || !is(12, &PyTuple_Type) ||
      !ToInt32(a[13], &v.first_col) || !is(14, &PyUnicode_Type)) {
    return nullptr;
  }
  return Line_Init(Self(self), v.indent, v.start_line, v.line_count, a[3], a[4], a[5],
                   v.spaces_in_indent, v.tabs_in_indent, v.incomplete, a[9], a[10], a[11], a[12],
                   v.first_col, a[14]);
}

EXTKIT_FASTCALL(Copy) {
  static const extkit::Params kParams{"Copy", kNoNames, 0};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  return AsObject(Line_Copy(Self(self)));
}

// The memo is not used: a copy shares only immutable data.
EXTKIT_FASTCALL(DeepCopy) {
  static const char* const kNames[] = {"memo", nullptr};
  static const extkit::Params kParams{"__deepcopy__", kNames, 0};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return AsObject(Line_Copy(Self(self)));
}

bool ParseTokenArgs(const extkit::Params& params, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Py_ssize_t* i, int* skip) {
  PyObject* a[2];
  *skip = 0;
  return extkit::ParseArgs(params, args, nargs, kwnames, a) && extkit::ToSsize(a[0], i) &&
         (!a[1] || ToFlag(a[1], skip));
}

EXTKIT_FASTCALL(GetTokenString) {
  static const extkit::Params kParams{"GetTokenString", kTokenNames, 1};
  GetTokenStringArgs opt;
  Py_ssize_t i;
  if (!ParseTokenArgs(kParams, args, nargs, kwnames, &i, &opt.skip_error_prefix)) return nullptr;
  opt.n = 1;
  return Line_GetTokenString(Self(self), i, &opt);
}

EXTKIT_FASTCALL(GetTokenType) {
  static const extkit::Params kParams{"GetTokenType", kTokenNames, 1};
  GetTokenTypeArgs opt;
  Py_ssize_t i;
  if (!ParseTokenArgs(kParams, args, nargs, kwnames, &i, &opt.skip_error_prefix)) return nullptr;
  opt.n = 1;
  const int type = Line_GetTokenType(Self(self), i, &opt);
  if (type == -2) return nullptr;
  return PyLong_FromLong(type);
}

template <PyObject* (*Method)(CStmtLine*, PyObject*, PyObject*)>
PyObject* TwoObjects(const extkit::Params& params, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  return Method(Self(self), a[0], a[1]);
}

EXTKIT_FASTCALL(AppendTypeEquiv) {
  static const extkit::Params kParams{"AppendTypeEquiv", kEquivNames, 2};
  return TwoObjects<Line_AppendTypeEquiv>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(AppendArgTypeEquiv) {
  static const extkit::Params kParams{"AppendArgTypeEquiv", kEquivNames, 2};
  return TwoObjects<Line_AppendArgTypeEquiv>(kParams, self, args, nargs, kwnames);
}

// A bad line_count leaves the new first line in place, as two field assignments would.
EXTKIT_FASTCALL(SetLineRange) {
  static const char* const kNames[] = {"first_lineno", "line_count", nullptr};
  static const extkit::Params kParams{"SetLineRange", kNames, 2};
  PyObject* a[2];
  int32_t first, count;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToInt32(a[0], &first)) {
    return nullptr;
  }
  Self(self)->fFirstLine = first;
  if (!ToInt32(a[1], &count)) return nullptr;
  return Line_SetLineRange(Self(self), first, count);
}

EXTKIT_FASTCALL(SetParsed) {
  static const char* const kNames[] = {"parsed", nullptr};
  static const extkit::Params kParams{"SetParsed", kNames, 1};
  PyObject* a[1];
  int8_t parsed;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToInt8(a[0], &parsed)) {
    return nullptr;
  }
  return Line_SetParsed(Self(self), parsed);
}

template <PyObject* (*Method)(CStmtLine*, PyObject*)>
PyObject* OneObject(const extkit::Params& params, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  return Method(Self(self), a[0]);
}

EXTKIT_FASTCALL(SetScopeName) {
  static const extkit::Params kParams{"SetScopeName", kScopeNames, 1};
  return OneObject<Line_SetScopeName>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(SetLocalScopeName) {
  static const extkit::Params kParams{"SetLocalScopeName", kScopeNames, 1};
  return OneObject<Line_SetLocalScopeName>(kParams, self, args, nargs, kwnames);
}

EXTKIT_FASTCALL(ClearDerivedInfo) {
  static const extkit::Params kParams{"ClearDerivedInfo", kNoNames, 0};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  return Line_ClearDerivedInfo(Self(self));
}

EXTKIT_FASTCALL(GetExpLogicals) {
  static const char* const kNames[] = {"lineno", "col", nullptr};
  static const extkit::Params kParams{"GetExpLogicals", kNames, 0};
  PyObject* a[2];
  Py_ssize_t lineno, col;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], -1, &lineno) ||
      !extkit::ToSsize(a[1], -1, &col)) {
    return nullptr;
  }
  return stmtline::GetExpLogicals(Self(self), lineno, col);
}

EXTKIT_FASTCALL(GetEndPosition) {
  static const char* const kNames[] = {"token_i", nullptr};
  static const extkit::Params kParams{"_GetEndPosition", kNames, 0};
  PyObject* a[1];
  Py_ssize_t token_i;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::ToSsize(a[0], -1, &token_i)) {
    return nullptr;
  }
  return stmtline::GetEndPosition(Self(self), token_i);
}

// Token conversion and f-string joining are the builder's; the line's forms of them
// take their arguments and change nothing.
EXTKIT_FASTCALL(ConvertTokens) {
  static const char* const kNames[] = {"toks", nullptr};
  static const extkit::Params kParams{"_ConvertTokens", kNames, 1};
  PyObject* a[1];
  (void)self;
  return NoneResult(extkit::ParseArgs(kParams, args, nargs, kwnames, a));
}

EXTKIT_FASTCALL(JoinAndReplaceFstringTokens) {
  static const char* const kNames[] = {"tok_str_list", "tok_type_list", "positions_list",
                                       "line_text", nullptr};
  static const extkit::Params kParams{"_JoinAndReplaceFstringTokens", kNames, 4};
  PyObject* a[4];
  (void)self;
  return NoneResult(extkit::ParseArgs(kParams, args, nargs, kwnames, a));
}

PyMethodDef gLineMethods[] = {
    EXTKIT_METHOD_ENTRY("_Init", Init,
                        "_Init($self, indent, start_line, line_count, toks, ttypes, positions, "
                        "spaces_in_indent, tabs_in_indent, incomplete, line_text, ltype, "
                        "embedded_exp_info, end_position, first_col, local_scope)\n--\n\n"
                        "Fills every field of the line."),
    EXTKIT_METHOD_ENTRY("Copy", Copy,
                        "Copy($self)\n--\n\n"
                        "A new line sharing the token data, with its own expression lines and "
                        "equivalence lists."),
    EXTKIT_METHOD_ENTRY("GetTokenString", GetTokenString,
                        "GetTokenString($self, i, skip_error_prefix=False)\n--\n\n"
                        "The text of token i, optionally without the error-token prefix."),
    EXTKIT_METHOD_ENTRY("GetTokenType", GetTokenType,
                        "GetTokenType($self, i, skip_error_prefix=False)\n--\n\n"
                        "The token id that the text of token i classifies as."),
    EXTKIT_METHOD_ENTRY("AppendTypeEquiv", AppendTypeEquiv,
                        "AppendTypeEquiv($self, name, ibytes)\n--\n\n"
                        "Adds the pair (name, ibytes) to fTypeEquivs."),
    EXTKIT_METHOD_ENTRY("AppendArgTypeEquiv", AppendArgTypeEquiv,
                        "AppendArgTypeEquiv($self, name, ibytes)\n--\n\n"
                        "Adds the pair (name, ibytes) to fArgTypeEquivs."),
    EXTKIT_METHOD_ENTRY("SetLineRange", SetLineRange,
                        "SetLineRange($self, first_lineno, line_count)\n--\n\n"
                        "Moves the line to another range of physical lines."),
    EXTKIT_METHOD_ENTRY("SetParsed", SetParsed,
                        "SetParsed($self, parsed)\n--\n\nSets fParsed."),
    EXTKIT_METHOD_ENTRY("SetScopeName", SetScopeName,
                        "SetScopeName($self, scope_name)\n--\n\n"
                        "Sets fScopeName of the line and of all its expression lines."),
    EXTKIT_METHOD_ENTRY("SetLocalScopeName", SetLocalScopeName,
                        "SetLocalScopeName($self, scope_name)\n--\n\nSets fLocalScopeName."),
    EXTKIT_METHOD_ENTRY("ClearDerivedInfo", ClearDerivedInfo,
                        "ClearDerivedInfo($self)\n--\n\n"
                        "Drops both equivalence lists."),
    EXTKIT_METHOD_ENTRY("GetExpLogicals", GetExpLogicals,
                        "GetExpLogicals($self, lineno=-1, col=-1)\n--\n\n"
                        "The expression lines, all of them or those covering a line or a "
                        "position."),
    EXTKIT_METHOD_ENTRY("_GetEndPosition", GetEndPosition,
                        "_GetEndPosition($self, token_i=-1)\n--\n\n"
                        "The (row, col) end of a token, or of the line."),
    EXTKIT_METHOD_ENTRY("__deepcopy__", DeepCopy,
                        "__deepcopy__($self, memo=None)\n--\n\nThe result of Copy."),
    EXTKIT_METHOD_ENTRY("_ConvertTokens", ConvertTokens,
                        "_ConvertTokens($self, toks)\n--\n\nDoes nothing."),
    EXTKIT_METHOD_ENTRY("_JoinAndReplaceFstringTokens", JoinAndReplaceFstringTokens,
                        "_JoinAndReplaceFstringTokens($self, tok_str_list, tok_type_list, "
                        "positions_list, line_text)\n--\n\nDoes nothing."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace py

// ---------------------------------------------------------------------------
// _CEmbeddedExpInfo.

extern const _CEmbeddedExpInfo_vtab kInfoVtab;

_CEmbeddedExpInfo* NewInfo() {
  auto* self = reinterpret_cast<_CEmbeddedExpInfo*>(gInfoType.tp_alloc(&gInfoType, 0));
  if (!self) return nullptr;
  self->vtab = &kInfoVtab;
  SetToNone(self, kInfoFields);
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

int Info_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"exp_logicals", "toks", "tok_types", "positions", nullptr};
  static const extkit::Params kParams{"_CEmbeddedExpInfo", kNames, 4};
  PyObject* a[4];
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a)) return -1;
  return InitInfo(AsInfo(self), a[0], a[1], a[2], a[3]) ? 0 : -1;
}

int Info_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  return VisitFields(AsInfo(obj), kInfoFields, visit, arg);
}

int Info_tp_clear(PyObject* obj) {
  SetToNone(AsInfo(obj), kInfoFields);
  return 0;
}

void Info_tp_dealloc(PyObject* obj) { Destroy(AsInfo(obj), kInfoFields); }

#define STMTLINE_INFO_FIELD(name) \
  {#name, Py_T_OBJECT_EX, offsetof(_CEmbeddedExpInfo, name), Py_READONLY, nullptr}
PyMemberDef gInfoMembers[] = {
    STMTLINE_INFO_FIELD(fAllToks),
    STMTLINE_INFO_FIELD(fAllTokTypes),
    STMTLINE_INFO_FIELD(fAllPositions),
    STMTLINE_INFO_FIELD(fExpLogicals),
    {nullptr, 0, 0, 0, nullptr}};
#undef STMTLINE_INFO_FIELD

namespace py {

EXTKIT_FASTCALL(InfoCopy) {
  static const extkit::Params kParams{"Copy", kNoNames, 0};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, nullptr)) return nullptr;
  return AsObject(stmtline::InfoCopy(AsInfo(self)));
}

PyMethodDef gInfoMethods[] = {
    EXTKIT_METHOD_ENTRY("Copy", InfoCopy,
                        "Copy($self)\n--\n\n"
                        "A record with copies of the expression lines and the same tokens."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Module functions.

bool ToExtraIgnored(PyObject* o, PyObject** out) {
  if (!o) return true;
  if (!extkit::CheckExactArg(o, &PyFrozenSet_Type, "extra_ignored", true)) return false;
  *out = o;
  return true;
}

EXTKIT_FASTCALL(NextNonIgnoredIndex) {
  static const char* const kNames[] = {"toks", "start_i", "end_i", "extra_ignored",
                                       "ignore_comments", nullptr};
  static const extkit::Params kParams{"NextNonIgnoredIndex", kNames, 3};
  PyObject* a[5];
  Py_ssize_t start_i, end_i;
  NextNonIgnoredIndexArgs opt;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &start_i) ||
      !extkit::ToSsize(a[2], &end_i) || !ToExtraIgnored(a[3], &opt.extra_ignored) ||
      (a[4] && !ToFlag(a[4], &opt.ignore_comments))) {
    return nullptr;
  }
  opt.n = 2;
  return SsizeResult(stmtline::NextNonIgnoredIndex(a[0], start_i, end_i, &opt));
}

EXTKIT_FASTCALL(PrevNonIgnoredIndex) {
  static const char* const kNames[] = {"toks",          "tok_i",           "stop_before_i",
                                       "no_prev_i",     "ignore_comments", "extra_ignored",
                                       nullptr};
  static const extkit::Params kParams{"PrevNonIgnoredIndex", kNames, 2};
  PyObject* a[6];
  Py_ssize_t tok_i;
  PrevNonIgnoredIndexArgs opt;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &tok_i) ||
      !extkit::ToSsize(a[2], -1, &opt.stop_before_i) ||
      !extkit::ToSsize(a[3], -1, &opt.no_prev_i) ||
      (a[4] && !ToFlag(a[4], &opt.ignore_comments)) ||
      !ToExtraIgnored(a[5], &opt.extra_ignored)) {
    return nullptr;
  }
  opt.n = 4;
  return SsizeResult(stmtline::PrevNonIgnoredIndex(a[0], tok_i, &opt));
}

EXTKIT_FASTCALL(NonNestedFindTokenIndex) {
  static const char* const kNames[] = {"search_tok", "toks", "start_i", "end_i", nullptr};
  static const extkit::Params kParams{"NonNestedFindTokenIndex", kNames, 2};
  PyObject* a[4];
  NonNestedFindTokenIndexArgs opt;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyUnicode_Type, "search_tok", true) ||
      !extkit::ToSsize(a[2], 0, &opt.start_i) || !extkit::ToSsize(a[3], gMaxSize, &opt.end_i)) {
    return nullptr;
  }
  opt.n = 2;
  return SsizeResult(stmtline::NonNestedFindTokenIndex(a[0], a[1], &opt));
}

EXTKIT_FASTCALL(FindMatchOrCaseType) {
  static const char* const kNames[] = {"toks", "start_i", "end_i", nullptr};
  static const extkit::Params kParams{"FindMatchOrCaseType", kNames, 3};
  PyObject* a[3];
  Py_ssize_t start_i, end_i;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[1], &start_i) ||
      !extkit::ToSsize(a[2], &end_i)) {
    return nullptr;
  }
  return stmtline::FindMatchOrCaseType(a[0], start_i, end_i);
}

const char* const kLogicalNames[] = {"logical", nullptr};

template <Kind A, Kind B>
PyObject* KindTest(const extkit::Params& params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  PyObject* a[1];
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a)) return nullptr;
  const int r = KindIsEither(a[0], A, B);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

EXTKIT_FASTCALL(IsWhitespaceLogical) {
  static const extkit::Params kParams{"IsWhitespaceLogical", kLogicalNames, 1};
  (void)self;
  return KindTest<Kind::kComment, Kind::kBlankLine>(kParams, args, nargs, kwnames);
}

EXTKIT_FASTCALL(IsScopeStartLogical) {
  static const extkit::Params kParams{"IsScopeStartLogical", kLogicalNames, 1};
  (void)self;
  return KindTest<Kind::kClassDef, Kind::kFunctionDef>(kParams, args, nargs, kwnames);
}

EXTKIT_FASTCALL(IsEitherKindOfImport) {
  static const extkit::Params kParams{"IsEitherKindOfImport", kLogicalNames, 1};
  (void)self;
  return KindTest<Kind::kImport, Kind::kFromImport>(kParams, args, nargs, kwnames);
}

// A str to_match is compared with each token; anything else is a collection of tokens
// (a tuple included) and tested with `in`.
EXTKIT_FASTCALL(FindMatchingTokenIndices) {
  static const char* const kNames[] = {"logical", "to_match", nullptr};
  static const extkit::Params kParams{"FindMatchingTokenIndices", kNames, 2};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &gLineType, "logical", true)) {
    return nullptr;
  }
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'fToks'");
    return nullptr;
  }
  Ref toks = Ref::borrow(AsLine(a[0])->fToks);  // the tuple stays while `in` runs code
  if (!PyTuple_Check(toks.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(toks.get())->tp_name);
    return nullptr;
  }
  const bool one_token = PyUnicode_Check(a[1]);
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(toks.get()); ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks.get(), i);
    const int match = one_token ? PyObject_RichCompareBool(tok, a[1], Py_EQ)
                                : PySequence_Contains(a[1], tok);
    if (match < 0) return nullptr;
    if (!match) continue;
    Ref index(PyLong_FromSsize_t(i));
    if (!index || PyList_Append(found.get(), index.get()) < 0) return nullptr;
  }
  return found.release();
}

EXTKIT_FASTCALL(StripPyQuotes) {
  static const char* const kNames[] = {"txt", "unterminated_ok", nullptr};
  static const extkit::Params kParams{"StripPyQuotes", kNames, 2};
  PyObject* a[2];
  int unterminated_ok;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyUnicode_Type, "txt", true) ||
      !ToFlag(a[1], &unterminated_ok)) {
    return nullptr;
  }
  return stmtline::StripPyQuotes(a[0], unterminated_ok);
}

EXTKIT_FASTCALL(GetWordsFromText) {
  static const char* const kNames[] = {"txt", nullptr};
  static const extkit::Params kParams{"_GetWordsFromText", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyUnicode_Type, "txt", true)) {
    return nullptr;
  }
  return stmtline::_GetWordsFromText(a[0]);
}

EXTKIT_FASTCALL(FindTokenEndPosition) {
  static const char* const kNames[] = {"tok", "start_pair", nullptr};
  static const extkit::Params kParams{"FindTokenEndPosition", kNames, 1};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return stmtline::FindTokenEndPosition(a[0], a[1] ? a[1] : Py_None);
}

// The classification as the builder runs it on its token lists, callable on any pair
// of token texts and types.
EXTKIT_FASTCALL(FindStmtLineType) {
  static const char* const kNames[] = {"toks", "ttypes", nullptr};
  static const extkit::Params kParams{"_FindStmtLineType", kNames, 2};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return stmtline::FindStmtLineType(a[0], a[1]);
}

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("_FindStmtLineType", FindStmtLineType,
                        "_FindStmtLineType(toks, ttypes)\n--\n\n"
                        "(kind, defined name or None) of a logical line's tokens."),
    EXTKIT_METHOD_ENTRY("_GetWordsFromText", GetWordsFromText,
                        "_GetWordsFromText(txt)\n--\n\n"
                        "The runs of word characters of txt, in order."),
    EXTKIT_METHOD_ENTRY("StripPyQuotes", StripPyQuotes,
                        "StripPyQuotes(txt, unterminated_ok)\n--\n\n"
                        "(body, prefix, suffix) of a string-literal text."),
    EXTKIT_METHOD_ENTRY("IsWhitespaceLogical", IsWhitespaceLogical,
                        "IsWhitespaceLogical(logical)\n--\n\n"
                        "Whether the line is a comment or a blank line."),
    EXTKIT_METHOD_ENTRY("IsScopeStartLogical", IsScopeStartLogical,
                        "IsScopeStartLogical(logical)\n--\n\n"
                        "Whether the line is a class or function definition."),
    EXTKIT_METHOD_ENTRY("NonNestedFindTokenIndex", NonNestedFindTokenIndex,
                        "NonNestedFindTokenIndex(search_tok, toks, start_i=0, end_i=sys.maxsize)"
                        "\n--\n\n"
                        "Index of the first search_tok outside brackets, or -1."),
    EXTKIT_METHOD_ENTRY("NextNonIgnoredIndex", NextNonIgnoredIndex,
                        "NextNonIgnoredIndex(toks, start_i, end_i, extra_ignored=None, "
                        "ignore_comments=False)\n--\n\n"
                        "Index of the next token that is not ignored, or the end."),
    EXTKIT_METHOD_ENTRY("PrevNonIgnoredIndex", PrevNonIgnoredIndex,
                        "PrevNonIgnoredIndex(toks, tok_i, stop_before_i=-1, no_prev_i=-1, "
                        "ignore_comments=True, extra_ignored=None)\n--\n\n"
                        "Index of the previous token that is not ignored, or no_prev_i."),
    EXTKIT_METHOD_ENTRY("FindMatchOrCaseType", FindMatchOrCaseType,
                        "FindMatchOrCaseType(toks, start_i, end_i)\n--\n\n"
                        "kMatch or kCase when the tokens begin such a statement, else None."),
    EXTKIT_METHOD_ENTRY("IsEitherKindOfImport", IsEitherKindOfImport,
                        "IsEitherKindOfImport(logical)\n--\n\n"
                        "Whether the line is an import or a from import."),
    EXTKIT_METHOD_ENTRY("FindTokenEndPosition", FindTokenEndPosition,
                        "FindTokenEndPosition(tok, start_pair=None)\n--\n\n"
                        "The (row, UTF-8 column) just after tok when it starts at start_pair."),
    EXTKIT_METHOD_ENTRY("FindMatchingTokenIndices", FindMatchingTokenIndices,
                        "FindMatchingTokenIndices(logical, to_match)\n--\n\n"
                        "Indices of the line's tokens that match to_match."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace py

// ---------------------------------------------------------------------------
// Loading.

int Intern(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyUnicode_InternFromString(text));
  return slot ? 0 : -1;
}

int CreateStrings() {
  if (Intern(gEmptyStr, "") < 0 || Intern(gHashStr, "#") < 0 || Intern(gColonStr, ":") < 0 ||
      Intern(gCopyName, "Copy") < 0 || Intern(gSetScopeNameName, "SetScopeName") < 0 ||
      Intern(gFindTokenEndPositionName, "FindTokenEndPosition") < 0 ||
      Intern(gFTypeName, "fType") < 0) {
    return -1;
  }
  for (int i = 0; i < kKindCount; ++i) {
    if (Intern(gKindVars[i], kKindSpecs[i].text) < 0) return -1;
    gShared.kinds[i] = &gKindVars[i];
  }
  return 0;
}

int PublishClasses(PyObject* m) {
  gLineType.tp_new = Line_tp_new;
  gLineType.tp_init = Line_tp_init;
  gLineType.tp_dealloc = Line_tp_dealloc;
  gLineType.tp_traverse = Line_tp_traverse;
  gLineType.tp_clear = Line_tp_clear;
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
  gInfoType.tp_init = Info_tp_init;
  gInfoType.tp_dealloc = Info_tp_dealloc;
  gInfoType.tp_traverse = Info_tp_traverse;
  gInfoType.tp_clear = Info_tp_clear;
  gInfoType.tp_members = gInfoMembers;
  gInfoType.tp_methods = py::gInfoMethods;
  gInfoType.tp_doc =
      "_CEmbeddedExpInfo(exp_logicals, toks, tok_types, positions)\n--\n\n"
      "A logical line's unjoined tokens and its expression lines.";
  return extkit::PublishType(m, &gInfoType, &kInfoVtab);
}

int ImportDependencies() {
  if (textkit::ImportShared() < 0 ||
      extkit::Import(textkit::kModuleName, textkit::kTextPosInfo, gTextPosInfo) < 0) {
    return -1;
  }
  return extkit::Import(quickget::kModuleName, quickget::kGetTokenType, gGetTokenType);
}

// The kinds in one update of the namespace, then the tables built from them.
int AddKinds(PyObject* m) {
  Ref kinds(PyDict_New());
  if (!kinds) return -1;
  for (int i = 0; i < kKindCount; ++i) {
    if (PyDict_SetItemString(kinds.get(), kKindSpecs[i].name, gKindVars[i]) < 0) return -1;
  }
  if (PyDict_Update(PyModule_GetDict(m), kinds.get()) < 0) return -1;

  Ref start_scope_types(
      PyTuple_Pack(2, KindObject(Kind::kFunctionDef), KindObject(Kind::kClassDef)));
  if (!start_scope_types ||
      PyModule_AddObjectRef(m, "kStartScopeTypes", start_scope_types.get()) < 0) {
    return -1;
  }

  Py_XSETREF(gFirstNameLookup, PyDict_New());
  if (!gFirstNameLookup) return -1;
  for (const FirstName& entry : kFirstNames) {
    Ref token(PyUnicode_InternFromString(entry.token));
    if (!token || PyDict_SetItem(gFirstNameLookup, token.get(), KindObject(entry.kind)) < 0) {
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

int ReadRuntime(PyObject* m) {
  Ref re(PyImport_ImportModule("re"));
  if (!re) return -1;
  Ref pattern(PyObject_CallMethod(re.get(), "compile", "s", "\\w+"));
  if (!pattern) return -1;
  Py_XSETREF(gWordFindall, PyObject_GetAttrString(pattern.get(), "findall"));
  if (!gWordFindall) return -1;

  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref maxsize(PyObject_GetAttrString(sys.get(), "maxsize"));
  if (!maxsize) return -1;
  gMaxSize = PyLong_AsSsize_t(maxsize.get());
  if (gMaxSize == -1 && PyErr_Occurred()) return -1;

  Py_XSETREF(gModuleDict, Py_NewRef(PyModule_GetDict(m)));
  return 0;
}

int Body(PyObject* m) {
  if (CreateStrings() < 0 || PublishClasses(m) < 0 || ImportDependencies() < 0 ||
      AddKinds(m) < 0 || ReadRuntime(m) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, py::gFunctions);
}

}  // namespace
}  // namespace stmtline

EXTKIT_MODULE(stmtline, "pysource.stmtline", stmtline::Body)
