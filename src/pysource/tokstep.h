// The token step: a Python tokenizer over raw UTF-8 bytes.  It touches no Python
// object and allocates nothing; the module functions, the string tokenizer object,
// the non-nested search and the logical-line tokenizer all stand on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tokstep {

// Token ids.  The numbering is shared by every module that reads token types and
// never changes; 60 is unassigned.
enum : int {
  kTokenId_ENDMARKER = 0,
  kTokenId_NAME = 1,
  kTokenId_NUMBER = 2,
  kTokenId_STRING = 3,
  kTokenId_NEWLINE = 4,
  kTokenId_INDENT = 5,
  kTokenId_DEDENT = 6,
  kTokenId_LPAR = 7,
  kTokenId_RPAR = 8,
  kTokenId_LSQB = 9,
  kTokenId_RSQB = 10,
  kTokenId_COLON = 11,
  kTokenId_COMMA = 12,
  kTokenId_SEMI = 13,
  kTokenId_PLUS = 14,
  kTokenId_MINUS = 15,
  kTokenId_STAR = 16,
  kTokenId_SLASH = 17,
  kTokenId_VBAR = 18,
  kTokenId_AMPER = 19,
  kTokenId_LESS = 20,
  kTokenId_GREATER = 21,
  kTokenId_EQUAL = 22,
  kTokenId_DOT = 23,
  kTokenId_PERCENT = 24,
  kTokenId_BACKQUOTE = 25,
  kTokenId_LBRACE = 26,
  kTokenId_RBRACE = 27,
  kTokenId_EQEQUAL = 28,
  kTokenId_NOTEQUAL = 29,
  kTokenId_LESSEQUAL = 30,
  kTokenId_GREATEREQUAL = 31,
  kTokenId_TILDE = 32,
  kTokenId_CIRCUMFLEX = 33,
  kTokenId_LEFTSHIFT = 34,
  kTokenId_RIGHTSHIFT = 35,
  kTokenId_DOUBLESTAR = 36,
  kTokenId_PLUSEQUAL = 37,
  kTokenId_MINEQUAL = 38,
  kTokenId_STAREQUAL = 39,
  kTokenId_SLASHEQUAL = 40,
  kTokenId_PERCENTEQUAL = 41,
  kTokenId_AMPEREQUAL = 42,
  kTokenId_VBAREQUAL = 43,
  kTokenId_CIRCUMFLEXEQUAL = 44,
  kTokenId_LEFTSHIFTEQUAL = 45,
  kTokenId_RIGHTSHIFTEQUAL = 46,
  kTokenId_DOUBLESTAREQUAL = 47,
  kTokenId_DOUBLESLASH = 48,
  kTokenId_DOUBLESLASHEQUAL = 49,
  kTokenId_AT = 50,
  kTokenId_RARROW = 51,
  kTokenId_ELLIPSIS = 52,
  kTokenId_COLONEQUAL = 53,
  kTokenId_OP = 54,
  kTokenId_AWAIT = 55,
  kTokenId_ASYNC = 56,
  kTokenId_TYPE_IGNORE = 57,
  kTokenId_TYPE_COMMENT = 58,
  kTokenId_EXCLAMATION = 59,
  kTokenId_FSTRING_START = 61,
  kTokenId_FSTRING_MIDDLE = 62,
  kTokenId_FSTRING_END = 63,
  kTokenId_ERRORTOKEN = 201,
  kTokenId_COMMENT = 202,
  kTokenId_BACKSLASH = 203,
};

// The text under tokenization.  Positions reported are (pointer - start) + start_pos.
struct tSrcBuffer {
  int32_t start_pos;
  const unsigned char* start;
  const unsigned char* end;  // one past the last byte; never read
  const unsigned char* next;
  int done;
};

// One level of f-string nesting.
struct tTokFrame {
  int brace_depth;
  int bracket_depth;
  int paren_depth;
  unsigned char quote;
  int triple;
  int in_fstring;
  int in_format_spec;
};

inline constexpr int kMaxFrames = 151;  // the base frame and 150 nested fields

struct tTokState {
  int id;
  int32_t start_pos;
  int32_t end_pos;
  int complete;
  tTokFrame frames[kMaxFrames];
  tTokFrame* cur;
};

struct tOpEntry {
  int id;
  const char* text;
};

struct tOpTable {
  const tOpEntry* entries;
  int count;
};

extern const tOpTable kOpTable;  // 50 spellings for 49 ids

void InitSrcBuffer(tSrcBuffer* buf, int32_t start_pos, const unsigned char* start,
                   const unsigned char* end);
// Sets up (or resets) the state for a new text.  Only the base frame is cleared: a
// frame above the current one is never read before the push that reaches it zeroes
// it, so a start costs no clear of all 151 frames.
void InitTokState(tTokState* state);

// One step: either sets buf->done, or describes the next token in state and moves
// buf->next just after it.
void NextToken(const tOpTable* optable, tTokState* state, tSrcBuffer* buf);

// Id of the token that begins exactly at p (no white space skipped, no state).
int TokenTypeAt(const tOpTable* optable, const unsigned char* p, const unsigned char* end);

// The pointer just after the opening quote(s) when a string literal begins at p, else
// null; fills frame->quote, ->triple and ->in_fstring on success only.
const unsigned char* ParseStringStart(const unsigned char* p, const unsigned char* end,
                                      tTokFrame* frame);

// End of the f-string literal part or format spec that begins at p.
const unsigned char* FindFstringMiddleEnd(tTokState* state, tSrcBuffer* buf,
                                          const unsigned char* p);

// After an FSTRING_START, steps to its matching FSTRING_END; true when it was found.
bool ConsumeFstring(const tOpTable* optable, tTokState* state, tSrcBuffer* buf);

int GetTokenTypeFromUtf8Ptr(const char* utf8_ptr, ptrdiff_t start_pos, ptrdiff_t end_pos,
                            int fstring_types_ok);
ptrdiff_t GetTokenEndUtf8PtrAndLen(const char* utf8_ptr, ptrdiff_t remaining, ptrdiff_t start,
                                   int split_fstrings);

// Code point of the UTF-8 sequence at p, 0 for an empty range or a sequence that is
// invalid or cut short by end (overlong forms and surrogates pass).
uint32_t DecodeUtf8CharAt(const unsigned char* p, const unsigned char* end);

// ---------------------------------------------------------------------------
// The per-line driver: the token step over a text that grows by one physical line at
// a time, as a reader of physical lines delivers it.  Offsets in the token state are
// offsets into the whole text; a string or f-string text still open at the end of a
// line is left unfinished (complete 0) and continued when the next line is added.

// The two tables of the token step: the operator table and, indexed by token id, the
// canonical text of each operator type (NOTEQUAL is "!=" whichever way it was
// spelled), null for a type without one.
struct tTokTables {
  const tOpTable* ops;
  const char* const* type_texts;
  int type_text_slots;
};

extern const tTokTables kTokTables;  // kOpTable and 49 type texts

inline const char* TypeText(const tTokTables* tables, int id) {
  return id >= 0 && id < tables->type_text_slots ? tables->type_texts[id] : nullptr;
}

// The cursor over the current physical line.  `spec_balance` carries, from one line
// to the next, the brace balance of a format spec left unfinished at a line end.
struct tLineReader {
  int32_t line_offset;  // offset of line_start in the whole text
  const unsigned char* line_start;
  const unsigned char* end;  // end of the whole text, which is the end of this line
  const unsigned char* cursor;
  int done;  // set when the line holds no further token
  int spec_balance;
};

void InitLineReader(tLineReader* reader);

// Points the reader at a new physical line (the text may have moved).
void SetReaderLine(tLineReader* reader, int32_t line_offset, const unsigned char* line_start,
                   const unsigned char* end);

// One step over the current line; true when the state describes a token found by
// it, complete or unfinished.  An unfinished STRING or FSTRING_MIDDLE left by the
// previous line is continued from the line start.
bool NextLineToken(const tTokTables* tables, tTokState* state, tLineReader* reader);

}  // namespace tokstep
