// pysource.stmtline: the logical-line record, its embedded-expression record, the
// statement kinds, the pooled builder that makes every logical line and its expression
// lines, and the token-index helpers.  Declarations shared with the modules that read
// or build logical lines.
#pragma once

#include <cstdint>

#include "extkit/capi.h"
#include "extkit/classes.h"

namespace stmtline {

inline constexpr char kModuleName[] = "pysource.stmtline";

// ---------------------------------------------------------------------------
// Statement kinds: (C name, text) in the order the module defines them.  A logical
// line's fType is one of the first 32, always the module's own str object, so kinds
// compare by identity.  The last is no kind but the text that begins an error token.

#define STMTLINE_KINDS(X)                          \
  X(kUnknown, "unknown")                           \
  X(kClassDef, "class definition")                 \
  X(kFunctionDef, "function definition")           \
  X(kStringExpression, "string expression")        \
  X(kAssignment, "assignment")                     \
  X(kIfBeginning, "if statement start")            \
  X(kElseBeginning, "else statement start")        \
  X(kWhileBeginning, "while statement start")      \
  X(kForBeginning, "for statement start")          \
  X(kPass, "pass")                                 \
  X(kRaise, "raise")                               \
  X(kTry, "try block start")                       \
  X(kExcept, "except block start")                 \
  X(kFinally, "finally block start")               \
  X(kAssert, "assert")                             \
  X(kReturn, "return")                             \
  X(kImport, "import")                             \
  X(kFromImport, "from import")                    \
  X(kPrint, "print")                               \
  X(kDelete, "delete")                             \
  X(kElifBeginning, "elif block start")            \
  X(kComment, "comment")                           \
  X(kBlankLine, "blank line")                      \
  X(kBreak, "break")                               \
  X(kContinue, "continue")                         \
  X(kWith, "with block start")                     \
  X(kMatch, "match")                               \
  X(kCase, "case")                                 \
  X(kFstringFieldExp, "f-string field")            \
  X(kCommentedTypeHint, "commented type hint")     \
  X(kStringifiedTypeHint, "stringified type hint") \
  X(kTypeStatement, "type")                        \
  X(kErrorTokenPrefix, "<errortoken> ")

enum class Kind : int {
#define STMTLINE_KIND_ENUM(name, text) name,
  STMTLINE_KINDS(STMTLINE_KIND_ENUM)
#undef STMTLINE_KIND_ENUM
};

struct KindSpec {
  const char* name;
  const char* text;
};

inline constexpr KindSpec kKindSpecs[] = {
#define STMTLINE_KIND_SPEC(name, text) {#name, text},
    STMTLINE_KINDS(STMTLINE_KIND_SPEC)
#undef STMTLINE_KIND_SPEC
};
inline constexpr int kKindCount = sizeof(kKindSpecs) / sizeof(kKindSpecs[0]);
static_assert(kKindCount == 33);

// "<errortoken> " is 13 characters long.
inline constexpr Py_ssize_t kErrorTokenPrefixLen = 13;

// Each kind is one PyObject* variable of pysource.stmtline, published by address under
// its C name; these point at the variables (stmtline itself points them at its own).
struct Shared {
  PyObject** kinds[kKindCount] = {};
};
inline Shared gShared;

// The kind object (borrowed).
inline PyObject* KindObject(Kind k) { return *gShared.kinds[static_cast<int>(k)]; }

// The export-table entry of kind i: the variable, by its C name.
inline extkit::VariableEntry<PyObject*> KindEntry(int i) {
  return {kKindSpecs[i].name, "PyObject*"};
}

// Binds gShared.kinds in an importing module.
inline int ImportKinds() {
  for (int i = 0; i < kKindCount; ++i) {
    if (extkit::Import(kModuleName, KindEntry(i), gShared.kinds[i]) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Optional-argument records: the count given, then the values in declared order.

struct GetTokenStringArgs : extkit::OptArgs {
  int skip_error_prefix = 0;
};
struct GetTokenTypeArgs : extkit::OptArgs {
  int skip_error_prefix = 0;
};
// An end not given is sys.maxsize as the module read it at load.
struct NonNestedFindTokenIndexArgs : extkit::OptArgs {
  Py_ssize_t start_i = 0;
  Py_ssize_t end_i = PY_SSIZE_T_MAX;
};
// Left out, first_col is 0 and the local scope is found by classification, as is the
// kind when ltype is None.
struct CreateLogicalArgs : extkit::OptArgs {
  PyObject* ltype = Py_None;
  PyObject* end_position = Py_None;
  PyObject* first_col = nullptr;
  PyObject* local_scope = nullptr;
};

// ---------------------------------------------------------------------------
// Classes.  Each layout starts with its C-level method table.  No class can be
// subclassed, so the table entries never look for a Python override.

struct CStmtLine;
struct _CEmbeddedExpInfo;
struct _CStmtLineBuilder;

// Object results are new references (None where there is nothing to return), null
// with an exception set on failure.
struct CStmtLine_vtab {
  PyObject* (*_Init)(CStmtLine* self, int32_t indent, int32_t start_line, int32_t line_count,
                     PyObject* toks, PyObject* ttypes, PyObject* positions, int spaces_in_indent,
                     int tabs_in_indent, int incomplete, PyObject* line_text, PyObject* ltype,
                     PyObject* embedded_exp_info, PyObject* end_position, int32_t first_col,
                     PyObject* local_scope);
  CStmtLine* (*Copy)(CStmtLine* self);
  PyObject* (*GetTokenString)(CStmtLine* self, Py_ssize_t i, const GetTokenStringArgs* opt);
  // The token id of the text, -1 for a None token, -2 with an exception.
  int (*GetTokenType)(CStmtLine* self, Py_ssize_t i, const GetTokenTypeArgs* opt);
  PyObject* (*AppendTypeEquiv)(CStmtLine* self, PyObject* name, PyObject* ibytes);
  PyObject* (*AppendArgTypeEquiv)(CStmtLine* self, PyObject* name, PyObject* ibytes);
  PyObject* (*SetLineRange)(CStmtLine* self, int32_t first_lineno, int32_t line_count);
  PyObject* (*SetParsed)(CStmtLine* self, int8_t parsed);
  PyObject* (*SetScopeName)(CStmtLine* self, PyObject* scope_name);
  PyObject* (*SetLocalScopeName)(CStmtLine* self, PyObject* scope_name);
  PyObject* (*ClearDerivedInfo)(CStmtLine* self);
  // (code words, string words, comment words), three new lists.
  PyObject* (*_GetWords)(CStmtLine* self, int include_exp_logicals);
  // The dictionaries are dicts or None; one that has words to count must be a dict.
  PyObject* (*UpdateWordDicts)(CStmtLine* self, Py_ssize_t diff, PyObject* code_word_dict,
                               PyObject* str_word_dict, PyObject* comment_word_dict);
  PyObject* (*_UpdateSingleWordDict)(CStmtLine* self, Py_ssize_t diff, PyObject* word_list,
                                     PyObject* word_dict);
  // The token tuple (0), the type tuple (1) or the position tuple (2) of a line that
  // holds its tokens as read, made now and kept on the line; borrowed, null with an
  // exception.
  PyObject* (*_MakeTokenTuple)(CStmtLine* self, int which);
  // Appends to fTypeEquivs a (name, ibytes) pair made by the caller, an exact tuple of
  // two, which several lines may hold.
  PyObject* (*AppendTypeEquivPair)(CStmtLine* self, PyObject* pair);
};

// What a line read from text keeps of each token besides its text.
struct TokInfo {
  int32_t type;
  int32_t row;  // from the line's first row
  int32_t col;  // UTF-8 column
};

// Token data is set by _Init only; the line range and the derived fields (fParsed,
// the scope names, the equivalence lists) change afterwards through the table.  A line
// read from text may hold its tokens in fTokData instead, each of the three tuples
// null until it is first read (through LineToks, LineTokTypes, LinePositions).
struct CStmtLine {
  PyObject_HEAD
  const CStmtLine_vtab* vtab;
  PyObject* fType;       // a kind object or None
  PyObject* fToks;       // tuple of str
  PyObject* fTokTypes;   // tuple of int token ids
  PyObject* fPositions;  // tuple of (row, UTF-8 column) pairs, rows from the first line
  int8_t fParsed;
  int8_t fTabsInIndent;
  int8_t fSpacesInIndent;
  int8_t fIncomplete;
  int32_t fIndentLevel;
  int32_t fFirstLine;
  int32_t fFirstCol;
  int32_t fLineCount;
  int32_t fTokenCount;
  PyObject* fTypeEquivs;     // None or a list of (name, ibytes) pairs
  PyObject* fArgTypeEquivs;  // likewise
  PyObject* fLocalScopeName;
  PyObject* fLineText;
  PyObject* fScopeName;
  PyObject* fEndPosition;       // (row, col) or None
  PyObject* _fEmbeddedExpInfo;  // None or a _CEmbeddedExpInfo
  // Null, or one block of fTokenCount owned texts followed by their fTokenCount TokInfo.
  PyObject** fTokData;
};

// The texts and the rest of a line's tokens as read; null for a line without them.
inline PyObject* const* LineTokTexts(const CStmtLine* line) { return line->fTokData; }
inline const TokInfo* LineTokInfo(const CStmtLine* line) {
  return line->fTokData ? reinterpret_cast<const TokInfo*>(line->fTokData + line->fTokenCount)
                        : nullptr;
}

// The line's three tuples (borrowed), made on first need; null with an exception.
inline PyObject* LineToks(CStmtLine* line) {
  return line->fToks ? line->fToks : line->vtab->_MakeTokenTuple(line, 0);
}
inline PyObject* LineTokTypes(CStmtLine* line) {
  return line->fTokTypes ? line->fTokTypes : line->vtab->_MakeTokenTuple(line, 1);
}
inline PyObject* LinePositions(CStmtLine* line) {
  return line->fPositions ? line->fPositions : line->vtab->_MakeTokenTuple(line, 2);
}

struct _CEmbeddedExpInfo_vtab {
  _CEmbeddedExpInfo* (*Copy)(_CEmbeddedExpInfo* self);
};

// Immutable once made.  The tokens are those the tokenizer delivered, every f-string
// still in its parts; the expression lines are in the order found, each followed by
// its own.
struct _CEmbeddedExpInfo {
  PyObject_HEAD
  const _CEmbeddedExpInfo_vtab* vtab;
  PyObject* fAllToks;
  PyObject* fAllTokTypes;
  PyObject* fAllPositions;
  PyObject* fExpLogicals;  // tuple of CStmtLine
};

// Object results are new references, null with an exception set; the tests answer 1
// or 0 and -1 with an exception; the index results answer -2 with an exception.  The
// three entries without a builder use no builder state.
struct _CStmtLineBuilder_vtab {
  PyObject* (*CreateLogical)(_CStmtLineBuilder* self, PyObject* indent, PyObject* start_line,
                             PyObject* line_count, PyObject* toks, PyObject* ttypes,
                             PyObject* positions, PyObject* spaces_in_indent,
                             PyObject* tabs_in_indent, PyObject* incomplete, PyObject* line_text,
                             const CreateLogicalArgs* opt);
  PyObject* (*_ConvertTokens)(PyObject* toks);
  PyObject* (*_FindStmtLineType)(_CStmtLineBuilder* self);
  PyObject* (*_FindAllExpLogicals)(_CStmtLineBuilder* self);
  PyObject* (*_AddToExpLogicals)(_CStmtLineBuilder* self, PyObject* to_add_list);
  PyObject* (*_PrepForListChanges)(_CStmtLineBuilder* self);
  int (*_IsTypeParamDeclHint)(_CStmtLineBuilder* self, Py_ssize_t token_i,
                              Py_ssize_t nesting_count);
  Py_ssize_t (*_ScanBackForHintPrefixToken)(_CStmtLineBuilder* self, Py_ssize_t token_i,
                                            Py_ssize_t nesting_count, Py_ssize_t hint_colon_level,
                                            int include_arrow);
  int (*_InTypeHint)(_CStmtLineBuilder* self, Py_ssize_t token_i, Py_ssize_t sqb_count,
                     Py_ssize_t curly_count, Py_ssize_t paren_count);
  PyObject* (*_FindFstringFields)(_CStmtLineBuilder* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_FindFromSingleFstringField)(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                           Py_ssize_t end_i);
  PyObject* (*_GetSpacePrefix)(_CStmtLineBuilder* self, Py_ssize_t row, Py_ssize_t col);
  PyObject* (*_GetBytesForRow)(_CStmtLineBuilder* self, Py_ssize_t row);
  PyObject* (*_GetOrigStrForTokens)(_CStmtLineBuilder* self, Py_ssize_t start_i,
                                    Py_ssize_t end_i);
  Py_ssize_t (*_FindFstringEnd)(PyObject* tok_type_list, Py_ssize_t fstring_start_i);
  Py_ssize_t (*_FindCommentedTypeHintOffset)(PyObject* s);
  PyObject* (*_CreateCommentedTypeExpLogical)(_CStmtLineBuilder* self, Py_ssize_t tok_i);
  PyObject* (*_CreateStringifiedTypeHintExpLogical)(_CStmtLineBuilder* self, Py_ssize_t tok_i);
  PyObject* (*_CreateExpLogicalFromText)(_CStmtLineBuilder* self, PyObject* text, PyObject* ltype,
                                         int64_t first_lineno, int64_t first_col);
};

// The working object of one line creation at a time; idle builders wait in the
// module's pool and keep the last line's data until they are reused.  The working
// lists are the received lists themselves until the first change, then copies, so the
// received lists always hold the tokens as the tokenizer delivered them.
struct _CStmtLineBuilder {
  PyObject_HEAD
  const _CStmtLineBuilder_vtab* vtab;
  PyObject* fOrigToks;  // list of str
  PyObject* fOrigTokTypes;
  PyObject* fOrigPositions;
  PyObject* fToks;
  PyObject* fTokTypes;
  PyObject* fPositions;
  int64_t fFirstLine;
  PyObject* fLineText;                // str or None
  PyObject* fListOfBytesForLineText;  // the UTF-8 rows with their line ends, made on demand
  PyObject* fStmtType;
  PyObject* _fExpLogicals;  // None until the first expression line is added
  bool fInPool;             // released and not obtained again: a second release does nothing
};

// The letters that may stand before a string literal's quote, in either case.
inline bool IsStringPrefixLetter(Py_UCS4 c) {
  const Py_UCS4 lower = c | 0x20;
  return c < 0x80 && (lower == 'r' || lower == 'b' || lower == 'u' || lower == 'f');
}

// ---------------------------------------------------------------------------
// The C-level entries of the export table, in its order; the 33 kind variables follow
// them, in the order of their names (KindEntry).  Failures: a null result, or -2 from
// NonNestedFindTokenIndex (-1 is "not found"), with an exception set.

EXTKIT_FUNCTION(FindMatchOrCaseType, PyObject*, (PyObject*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(_GetWordsFromText, PyObject*, (PyObject*));
EXTKIT_FUNCTION(StripPyQuotes, PyObject*, (PyObject*, int));
EXTKIT_FUNCTION(NonNestedFindTokenIndex, Py_ssize_t,
                (PyObject*, PyObject*, const NonNestedFindTokenIndexArgs*));

using StmtLineClass = extkit::ImportedClass<CStmtLine, CStmtLine_vtab>;
using EmbeddedExpInfoClass = extkit::ImportedClass<_CEmbeddedExpInfo, _CEmbeddedExpInfo_vtab>;
using StmtLineBuilderClass = extkit::ImportedClass<_CStmtLineBuilder, _CStmtLineBuilder_vtab>;

}  // namespace stmtline
