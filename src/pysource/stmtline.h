// pysource.stmtline: the logical-line record, its embedded-expression record, the
// statement kinds and the token-index helpers.  Declarations shared with the modules
// that read logical lines.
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

// ---------------------------------------------------------------------------
// Classes.  Each layout starts with its C-level method table.  Neither class can be
// subclassed, so the table entries never look for a Python override.

struct CStmtLine;
struct _CEmbeddedExpInfo;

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
  // Slots 11 to 13 belong to the word-count methods (_GetWords, UpdateWordDicts,
  // _UpdateSingleWordDict), which come with the word index.
};

// Token data is set by _Init only; the line range and the derived fields (fParsed,
// the scope names, the equivalence lists) change afterwards through the table.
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
};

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

// ---------------------------------------------------------------------------
// The C-level entries of the export table, in its order.  Failures: a null result,
// or -2 from NonNestedFindTokenIndex (-1 is "not found"), with an exception set.

EXTKIT_FUNCTION(FindMatchOrCaseType, PyObject*, (PyObject*, Py_ssize_t, Py_ssize_t));
EXTKIT_FUNCTION(_GetWordsFromText, PyObject*, (PyObject*));
EXTKIT_FUNCTION(StripPyQuotes, PyObject*, (PyObject*, int));
EXTKIT_FUNCTION(NonNestedFindTokenIndex, Py_ssize_t,
                (PyObject*, PyObject*, const NonNestedFindTokenIndexArgs*));

using StmtLineClass = extkit::ImportedClass<CStmtLine, CStmtLine_vtab>;
using EmbeddedExpInfoClass = extkit::ImportedClass<_CEmbeddedExpInfo, _CEmbeddedExpInfo_vtab>;

}  // namespace stmtline
