// parsetools.stmtline: the C-level entries of the logical-line tokenizer.  A creation
// function that has a C form registers both, and the tokenizer then hands it each
// line as plain data (the token texts still slices of the line text) for as long as
// that function is the registered one; any other creation function is called through
// the ordinary call protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "extkit/capi.h"

namespace stmttok {

inline constexpr char kModuleName[] = "parsetools.stmtline";

// "<errortoken> " begins the text of every error token.
inline constexpr char kErrorTokenPrefix[] = "<errortoken> ";
inline constexpr Py_ssize_t kErrorTokenPrefixLen = sizeof(kErrorTokenPrefix) - 1;

// One token: its text is `fixed` when set (an operator's canonical spelling, a
// placeholder), else the bytes [start, start + len) of the line text, behind the
// error-token prefix when `error` is set.
struct tFedToken {
  const char* fixed;
  int32_t start;
  int32_t len;
  int32_t type;
  int32_t error;
  int32_t row;  // physical row from the line's first, and UTF-8 column in it
  int32_t col;
};

// The token's text where it is one run of bytes, `line_text` being its line's text;
// empty with a null pointer for an error token, whose text is the prefix followed by
// its bytes.
inline std::string_view TokenText(const char* line_text, const tFedToken& t) {
  if (t.fixed) {
    // Operators' texts are of one to three bytes: measured without a call for each token.
    const char* f = t.fixed;
    const size_t n = !f[0] ? 0 : !f[1] ? 1 : !f[2] ? 2 : !f[3] ? 3 : 3 + strlen(f + 3);
    return {f, n};
  }
  if (t.error) return {};
  return {line_text + t.start, static_cast<size_t>(t.len)};
}

// One logical line as the tokenizer hands it to a creation function, with its line
// text unless that is not included (None).
struct tFedLine {
  const char* text;  // the UTF-8 line text, which the tokens slice
  Py_ssize_t text_len;
  int include_text;
  const tFedToken* toks;
  Py_ssize_t count;
  Py_ssize_t indent;
  long long start_line;
  long long line_count;
  int spaces_in_indent;
  int tabs_in_indent;
  int incomplete;
  // 0 when no token is a string, an f-string's start or a comment.
  int strings_or_comments;
};

// The C form of a creation function.  One reading of lines opens a session at its
// first line and closes it at its end (also after a failure); what a session caches
// lives no longer than it.
struct tDirectCreation {
  // Null with an exception set.  `from_memory`: the lines come from text in memory (or
  // the readline of an exact io.BytesIO), so no Python code runs between them.
  void* (*Begin)(int from_memory);
  // The made object (a new reference), or null with an exception set.  `prepared` is
  // what Prepare left for the line, or null; Create takes it either way.
  PyObject* (*Create)(void* session, const tFedLine* line, void* prepared);
  // 0, or -1 with an exception set; after a failure, with its exception pending, the
  // session keeps that exception and answers 0.
  int (*End)(void* session);
  // Before Python code runs between two steps of one reading, whose session goes on at
  // the next step: what the session holds back is put in place.  0, or -1 with an
  // exception set.
  int (*Pause)(void* session);
  // A reading in bounded steps does a long line's work that needs no session ahead of
  // Create, about as much a call as tokenizing `budget` bytes takes, outside any
  // session, the line unchanged from call to call: 1 when it is done, 0 when more
  // remains, -1 with an exception set.
  // `*prepared` is null at the first call; what it is left holding goes to Create, or
  // to Release when the line is not created.
  int (*Prepare)(const tFedLine* line, void** prepared, Py_ssize_t budget);
  void (*Release)(void* prepared);
};

// Registers `fn` as the creation function and `direct` as its C form.
EXTKIT_FUNCTION(SetDirectCreation, int, (PyObject*, const tDirectCreation*));

// The logical lines of UTF-8 text in memory, read as GetStmtLineList reads them from
// a readline over the same bytes, with the parser's four flags in their keyword
// order (copy_strings, skip_whitespace_lines, remove_comments, include_line_text).
EXTKIT_FUNCTION(ReadLogicalsFromUtf8, PyObject*,
                (const char*, Py_ssize_t, int, int, int, int, int));

}  // namespace stmttok
