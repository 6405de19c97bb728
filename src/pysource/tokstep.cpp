// The token step.  Every scan is a forward pass over bytes bounded by the buffer's
// end; the only backward looks count the backslashes or "{" bytes in front of a quote
// or brace, and never go before the start of the token being scanned.
#include <Python.h>

#include "pysource/tokstep.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tokstep {

namespace {

// Bytes of the character led by b.  Nothing is validated: a stray continuation byte
// counts as a two-byte lead and 0xF8..0xFF as three-byte leads.
inline int Utf8CharLen(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 3;
}

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code point of the sequence at p (p < end), 0 for an invalid or truncated one.
// Overlong forms and surrogates pass.
Py_UCS4 DecodeUtf8Char(const unsigned char* p, const unsigned char* end) {
  unsigned char b = p[0];
  if (b < 0x80) return b;
  int len;
  Py_UCS4 cp;
  if (b < 0xC0 || b >= 0xF8) return 0;
  if (b < 0xE0) {
    len = 2;
    cp = b & 0x1F;
  } else if (b < 0xF0) {
    len = 3;
    cp = b & 0x0F;
  } else {
    len = 4;
    cp = b & 0x07;
  }
  if (end - p < len) return 0;
  for (int i = 1; i < len; ++i) {
    if (!IsContinuation(p[i])) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return cp;
}

inline bool IsAsciiLetter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }
inline bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

// Classes of a byte, one table read for the tests the token step makes most.
enum : unsigned char {
  kIdentByte = 1,      // ASCII letter, digit or "_"
  kNameStart = 2,      // ASCII letter or "_" that cannot begin a string prefix
  kPrefixLetter = 4,   // b, r, u, f, t in either case
  kSkippedSpace = 8,   // space, tab, vertical tab, form feed
  kQuote = 16,
};

constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> cls{};
  for (int b = 0; b < 128; ++b) {
    const int lower = b | 0x20;
    const bool letter = lower >= 'a' && lower <= 'z';
    const bool prefix = letter && (lower == 'b' || lower == 'r' || lower == 'u' ||
                                   lower == 'f' || lower == 't');
    if (letter || b == '_' || (b >= '0' && b <= '9')) cls[b] |= kIdentByte;
    if ((letter && !prefix) || b == '_') cls[b] |= kNameStart;
    if (prefix) cls[b] |= kPrefixLetter;
    if (b == ' ' || b == '\t' || b == '\v' || b == '\f') cls[b] |= kSkippedSpace;
    if (b == '\'' || b == '"') cls[b] |= kQuote;
  }
  return cls;
}();

inline bool HasClass(unsigned char b, unsigned char cls) { return (kByteClass[b] & cls) != 0; }
inline bool IsHexDigit(unsigned char b) {
  return IsDigit(b) || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f');
}

// p < end for both.
bool IsIdentifierStart(const unsigned char* p, const unsigned char* end) {
  unsigned char b = *p;
  if (b < 0x80) return b == '_' || IsAsciiLetter(b);
  Py_UCS4 cp = DecodeUtf8Char(p, end);
  return cp != 0 && Py_UNICODE_ISALPHA(cp);
}

bool IsIdentifierContinue(const unsigned char* p, const unsigned char* end) {
  unsigned char b = *p;
  if (b < 0x80) return b == '_' || IsAsciiLetter(b) || IsDigit(b);
  Py_UCS4 cp = DecodeUtf8Char(p, end);
  return cp != 0 && (Py_UNICODE_ISALPHA(cp) || Py_UNICODE_ISNUMERIC(cp));
}

inline bool IsSkippedSpace(unsigned char b) { return HasClass(b, kSkippedSpace); }

// The first byte from p on that is not skipped white space (or end).  No space or one,
// most gaps between tokens, is answered by a branch on each byte: a predicted branch
// lets the next token's scan start at once, where a computed skip would hold it back
// by the skip's latency.  Longer runs, as in indentation, are found eight bytes at a
// time, so that the length of a run decides no branch.
inline const unsigned char* SkipSpace(const unsigned char* p, const unsigned char* end) {
  if (p < end && !IsSkippedSpace(*p)) return p;
  if (p + 1 < end && !IsSkippedSpace(p[1])) return p + 1;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      const uint64_t other = w ^ 0x2020202020202020ull;  // zero bytes are spaces
      if (other != 0) {
        p += std::countr_zero(other) >> 3;
        if (!IsSkippedSpace(*p)) return p;
        break;
      }
      p += 8;
    }
  }
  while (p < end && IsSkippedSpace(*p)) ++p;
  return p;
}

inline bool IsLineEnd(unsigned char b) { return b == '\n' || b == '\r'; }

// Whether the run of byte c right before q, back to floor at most, has even length.
inline bool EvenRunBefore(const unsigned char* q, const unsigned char* floor, unsigned char c) {
  const unsigned char* k = q;
  while (k > floor && k[-1] == c) --k;
  return ((q - k) & 1) == 0;
}

inline int32_t PosOf(const tSrcBuffer* buf, const unsigned char* p) {
  return static_cast<int32_t>((p - buf->start) + buf->start_pos);
}

const tOpEntry* FirstOperatorFor(const tOpTable* optable, unsigned char first);
const tOpEntry* LoneOperatorFor(const tOpTable* optable, unsigned char first);

// The longest operator spelled at p, or null.
const tOpEntry* MatchOperator(const tOpTable* optable, const unsigned char* p,
                              const unsigned char* end) {
  const unsigned char first = *p;
  if (const tOpEntry* lone = LoneOperatorFor(optable, first)) return lone;
  const tOpEntry* last = optable->entries + optable->count;
  const tOpEntry* it = FirstOperatorFor(optable, first);
  const tOpEntry* found = nullptr;
  const ptrdiff_t avail = end - p;
  for (; it < last && static_cast<unsigned char>(it->text[0]) == first; ++it) {
    ptrdiff_t i = 1;
    while (it->text[i] != '\0' && i < avail &&
           static_cast<unsigned char>(it->text[i]) == p[i])
      ++i;
    if (it->text[i] == '\0') found = it;
  }
  return found;
}

bool PushFrame(tTokState* state, tSrcBuffer* buf, const unsigned char* p) {
  if (state->cur == &state->frames[kMaxFrames - 1]) {
    state->id = kTokenId_ERRORTOKEN;
    state->start_pos = PosOf(buf, p);
    state->end_pos = PosOf(buf, buf->end);
    state->complete = 1;
    buf->next = buf->end;
    buf->done = 1;
    return false;
  }
  ++state->cur;
  *state->cur = tTokFrame{};
  return true;
}

inline bool IsAsciiIdentifierByte(unsigned char b) { return HasClass(b, kIdentByte); }

// The first byte from q on that is not an ASCII letter, digit or "_" (or end).  Sixteen
// bytes are tested at a time where the machine has the instructions, so that the
// length of a name decides no branch.
inline const unsigned char* AsciiIdentifierEnd(const unsigned char* q, const unsigned char* end) {
#if defined(__SSE2__)
  // The tests' bytes, read from memory where they are used.  Folded into immediates,
  // they would be built in registers at the top of the caller's token loop, for every
  // token, since the calls between tokens clobber every vector register: the empty
  // statement hides the table's contents from the compiler.
  alignas(16) static constexpr unsigned char kBytes[6][16] = {
      {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
      {'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1,
       'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1, 'a' - 1},
      {'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1,
       'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1, 'z' + 1},
      {'0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1,
       '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1, '0' - 1},
      {'9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1,
       '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1, '9' + 1},
      {'_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_', '_'},
  };
  const unsigned char(*table)[16] = kBytes;
  __asm__ volatile("" : "+r"(table));
  auto bytes = [table](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(table[i])); };
  while (end - q >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Bytes from 0x80 on are negative, so no signed range test takes them.
    const __m128i folded = _mm_or_si128(x, bytes(0));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, bytes(1)), _mm_cmplt_epi8(folded, bytes(2)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, bytes(3)), _mm_cmplt_epi8(x, bytes(4)));
    const __m128i ident = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(x, bytes(5)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ident)) & 0xFFFFu;
    if (other != 0) return q + std::countr_zero(other);
    q += 16;
  }
#endif
  while (q < end && IsAsciiIdentifierByte(*q)) ++q;
  return q;
}

const unsigned char* NameEnd(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p + Utf8CharLen(*p);
  for (;;) {
    q = AsciiIdentifierEnd(q, end);
    if (q == end || *q < 0x80 || !IsIdentifierContinue(q, end)) return q;
    q += Utf8CharLen(*q);
  }
}

const unsigned char* NumberEnd(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p + 1;
  for (; q < end; ++q) {
    const unsigned char c = *q;
    const unsigned char lc = c | 0x20;
    if (c == '.' || IsHexDigit(c) || lc == 'j' || lc == 'l' || lc == 'o' || lc == 'x')
      continue;
    const unsigned char prev = q[-1];
    if ((c == '+' || c == '-') && (prev | 0x20) == 'e') continue;
    if (c == '_' && (IsHexDigit(prev) || (prev | 0x20) == 'o' || (prev | 0x20) == 'x') &&
        q + 1 < end && IsHexDigit(q[1]))
      continue;
    break;
  }
  return q;
}

// The rest of a string literal whose body begins at b: the end of the token, or the
// end of the range with the token marked incomplete; an unterminated single-quoted
// string before an unescaped line end becomes an error token.  Closing quotes are
// looked for from `from` on (b, or a later point up to which none can close), while
// the backslash runs in front of a quote are counted back to b.
const unsigned char* StringBodyEnd(tTokState* state, const unsigned char* b,
                                   const unsigned char* from, const unsigned char* end) {
  const tTokFrame* frame = state->cur;
  const unsigned char quote = frame->quote;
  if (frame->triple) {
    // The first run of three quotes with an even run of backslashes before it.
    for (const unsigned char* first = from; end - first > 2;) {
      const auto* q = static_cast<const unsigned char*>(memchr(first, quote, (end - 2) - first));
      if (!q) break;
      if (q[1] == quote && q[2] == quote && EvenRunBefore(q, b, '\\')) return q + 3;
      first = q + 1;
    }
    state->complete = 0;
    return end;
  }
  for (const unsigned char* q = from; q < end; ++q) {
    q = static_cast<const unsigned char*>(memchr(q, quote, end - q));
    if (!q) break;
    if (EvenRunBefore(q, b, '\\')) return q + 1;
  }
  // Unterminated: a line end closing the range makes it an error token in front of
  // that line end, unless the line end is escaped.
  if (b == end || !IsLineEnd(end[-1])) {
    state->complete = 0;
    return end;
  }
  const unsigned char* line_end = end - 1;
  if (end[-1] == '\n' && end - 2 >= b && end[-2] == '\r') line_end = end - 2;
  if (!EvenRunBefore(line_end, b, '\\')) {
    state->complete = 0;
    return end;
  }
  state->id = kTokenId_ERRORTOKEN;
  state->complete = 1;
  return line_end;
}

// A plain string literal from p; may turn the token into an error token or mark it
// incomplete.
const unsigned char* StringEnd(tTokState* state, const unsigned char* p,
                               const unsigned char* end) {
  const unsigned char* b = ParseStringStart(p, end, state->cur);
  if (b == nullptr) return p + 1;  // unreachable: the class said a string begins here
  return StringBodyEnd(state, b, b, end);
}

const unsigned char* CommentEnd(const unsigned char* p, const unsigned char* end) {
  // The first line feed, or a carriage return before it.
  const auto* lf = static_cast<const unsigned char*>(memchr(p + 1, '\n', end - (p + 1)));
  const unsigned char* stop = lf ? lf : end;
  const auto* cr = static_cast<const unsigned char*>(memchr(p + 1, '\r', stop - (p + 1)));
  const unsigned char* q = cr ? cr : stop;
  if (q == end) return end;
  if (*q == '\r' && q + 1 < end && q[1] == '\n') return q + 2;
  return q + 1;
}

void Finish(tTokState* state, tSrcBuffer* buf, const unsigned char* r) {
  if (r > buf->end) r = buf->end;
  buf->next = r;
  if (state->complete == 1 || r == buf->end) state->end_pos = PosOf(buf, r);
}

}  // namespace

static constexpr tOpEntry kOpEntries[] = {
    {kTokenId_EXCLAMATION, "!"},
    {kTokenId_NOTEQUAL, "!="},
    {kTokenId_PERCENT, "%"},
    {kTokenId_PERCENTEQUAL, "%="},
    {kTokenId_AMPER, "&"},
    {kTokenId_AMPEREQUAL, "&="},
    {kTokenId_LPAR, "("},
    {kTokenId_RPAR, ")"},
    {kTokenId_STAR, "*"},
    {kTokenId_DOUBLESTAR, "**"},
    {kTokenId_DOUBLESTAREQUAL, "**="},
    {kTokenId_STAREQUAL, "*="},
    {kTokenId_PLUS, "+"},
    {kTokenId_PLUSEQUAL, "+="},
    {kTokenId_COMMA, ","},
    {kTokenId_MINUS, "-"},
    {kTokenId_MINEQUAL, "-="},
    {kTokenId_RARROW, "->"},
    {kTokenId_DOT, "."},
    {kTokenId_ELLIPSIS, "..."},
    {kTokenId_SLASH, "/"},
    {kTokenId_SLASHEQUAL, "/="},
    {kTokenId_DOUBLESLASH, "//"},
    {kTokenId_DOUBLESLASHEQUAL, "//="},
    {kTokenId_COLON, ":"},
    {kTokenId_COLONEQUAL, ":="},
    {kTokenId_SEMI, ";"},
    {kTokenId_LESS, "<"},
    {kTokenId_LEFTSHIFT, "<<"},
    {kTokenId_LEFTSHIFTEQUAL, "<<="},
    {kTokenId_LESSEQUAL, "<="},
    {kTokenId_NOTEQUAL, "<>"},
    {kTokenId_EQUAL, "="},
    {kTokenId_EQEQUAL, "=="},
    {kTokenId_GREATER, ">"},
    {kTokenId_GREATEREQUAL, ">="},
    {kTokenId_RIGHTSHIFT, ">>"},
    {kTokenId_RIGHTSHIFTEQUAL, ">>="},
    {kTokenId_AT, "@"},
    {kTokenId_LSQB, "["},
    {kTokenId_BACKSLASH, "\\"},
    {kTokenId_RSQB, "]"},
    {kTokenId_CIRCUMFLEX, "^"},
    {kTokenId_CIRCUMFLEXEQUAL, "^="},
    {kTokenId_BACKQUOTE, "`"},
    {kTokenId_LBRACE, "{"},
    {kTokenId_VBAR, "|"},
    {kTokenId_VBAREQUAL, "|="},
    {kTokenId_RBRACE, "}"},
    {kTokenId_TILDE, "~"},
};
static_assert(sizeof(kOpEntries) / sizeof(kOpEntries[0]) == 50);

const tOpTable kOpTable = {kOpEntries, static_cast<int>(sizeof(kOpEntries) / sizeof(kOpEntries[0]))};

// For each byte, the index of the first entry of kOpEntries spelled with it, or the
// entry count; the entries are sorted by their first byte.
static constexpr int kOpEntryCount = sizeof(kOpEntries) / sizeof(kOpEntries[0]);
static constexpr auto kFirstOpEntry = [] {
  std::array<unsigned char, 256> first{};
  for (auto& f : first) f = kOpEntryCount;
  for (int i = kOpEntryCount - 1; i >= 0; --i) {
    first[static_cast<unsigned char>(kOpEntries[i].text[0])] = static_cast<unsigned char>(i);
  }
  return first;
}();

static constexpr bool OpEntriesGroupedByFirstByte() {
  for (int i = 1; i < kOpEntryCount; ++i) {
    if (static_cast<unsigned char>(kOpEntries[i - 1].text[0]) >
        static_cast<unsigned char>(kOpEntries[i].text[0])) {
      return false;
    }
  }
  return true;
}
static_assert(OpEntriesGroupedByFirstByte());

namespace {

// For each byte, the index of the one entry spelled with it when that entry is the byte
// alone, such as "(" or ","; else the entry count.
static constexpr auto kLoneOpEntry = [] {
  std::array<unsigned char, 256> lone{};
  for (int b = 0; b < 256; ++b) {
    lone[b] = kOpEntryCount;
    int count = 0, index = 0;
    for (int i = 0; i < kOpEntryCount; ++i) {
      if (static_cast<unsigned char>(kOpEntries[i].text[0]) == b) {
        ++count;
        index = i;
      }
    }
    if (count == 1 && kOpEntries[index].text[1] == '\0')
      lone[b] = static_cast<unsigned char>(index);
  }
  return lone;
}();

const tOpEntry* LoneOperatorFor(const tOpTable* optable, unsigned char first) {
  if (optable != &kOpTable || kLoneOpEntry[first] == kOpEntryCount) return nullptr;
  return optable->entries + kLoneOpEntry[first];
}

// The first entry whose text begins with `first`, or the first one after those before
// it (the end when there is none).
const tOpEntry* FirstOperatorFor(const tOpTable* optable, unsigned char first) {
  if (optable == &kOpTable) return optable->entries + kFirstOpEntry[first];
  const tOpEntry* it = optable->entries;
  const tOpEntry* last = it + optable->count;
  while (it < last && static_cast<unsigned char>(it->text[0]) != first) ++it;
  return it;
}

}  // namespace

// The first spelling of each id in the operator table is its canonical text.
static constexpr auto kTypeTextById = [] {
  std::array<const char*, kTokenId_BACKSLASH + 1> texts{};
  for (const tOpEntry& e : kOpEntries) {
    if (texts[e.id] == nullptr) texts[e.id] = e.text;
  }
  return texts;
}();

static constexpr int CountTypeTexts() {
  int n = 0;
  for (const char* t : kTypeTextById) n += t != nullptr;
  return n;
}
static_assert(CountTypeTexts() == 49);

const tTokTables kTokTables = {&kOpTable, kTypeTextById.data(),
                               static_cast<int>(kTypeTextById.size())};

void InitSrcBuffer(tSrcBuffer* buf, int32_t start_pos, const unsigned char* start,
                   const unsigned char* end) {
  buf->start_pos = start_pos;
  buf->start = start;
  buf->end = end;
  buf->next = start;
  buf->done = 0;
}

void InitTokState(tTokState* state) {
  state->id = 0;
  state->start_pos = -1;
  state->end_pos = -1;
  state->complete = 0;
  state->frames[0] = tTokFrame{};
  state->cur = &state->frames[0];
}

const unsigned char* ParseStringStart(const unsigned char* p, const unsigned char* end,
                                      tTokFrame* frame) {
  if (p >= end) return nullptr;
  auto is_quote = [&](const unsigned char* q) { return q < end && (*q == '\'' || *q == '"'); };
  const unsigned char* q;
  int in_fstring = 0;
  if (is_quote(p)) {
    q = p;
  } else {
    const unsigned char c0 = p[0] | 0x20;
    const unsigned char c1 = p + 1 < end ? (p[1] | 0x20) : 0;
    if (is_quote(p + 1) && (c0 == 'b' || c0 == 'u' || c0 == 'r')) {
      q = p + 1;
    } else if (is_quote(p + 1) && (c0 == 'f' || c0 == 't')) {
      q = p + 1;
      in_fstring = 1;
    } else if (is_quote(p + 2) &&
               ((c0 == 'b' && c1 == 'r') || (c0 == 'u' && c1 == 'r') ||
                (c0 == 'r' && (c1 == 'b' || c1 == 'u')))) {
      q = p + 2;
    } else if (is_quote(p + 2) &&
               (((c0 == 'f' || c0 == 't') && c1 == 'r') || (c0 == 'r' && (c1 == 'f' || c1 == 't')))) {
      q = p + 2;
      in_fstring = 1;
    } else {
      return nullptr;
    }
  }
  frame->quote = *q;
  frame->in_fstring = in_fstring;
  if (q + 2 < end && q[1] == q[0] && q[2] == q[0]) {
    frame->triple = 1;
    return q + 3;
  }
  frame->triple = 0;
  return q + 1;
}

namespace {

// TokenTypeAt for p < end; for an operator also the matched entry in *op.
inline int TypeAt(const tOpTable* optable, const unsigned char* p, const unsigned char* end,
                  const tOpEntry** op) {
  const unsigned char b = *p;
  if (HasClass(b, kNameStart)) return kTokenId_NAME;
  // A prefix letter begins a string only with a quote after it, or after one more
  // prefix letter.
  if (HasClass(b, kPrefixLetter) && !(p + 1 < end && HasClass(p[1], kQuote)) &&
      !(p + 2 < end && HasClass(p[1], kPrefixLetter) && HasClass(p[2], kQuote)))
    return kTokenId_NAME;
  if (IsDigit(b)) return kTokenId_NUMBER;
  // Only a quote or a prefix letter begins a string, and past ASCII only a name.
  if (HasClass(b, kQuote | kPrefixLetter)) {
    tTokFrame scratch{};
    if (ParseStringStart(p, end, &scratch) != nullptr)
      return scratch.in_fstring ? kTokenId_FSTRING_START : kTokenId_STRING;
    return kTokenId_NAME;  // a prefix letter without its quote
  }
  if (b >= 0x80 && IsIdentifierStart(p, end)) return kTokenId_NAME;
  if (IsLineEnd(b)) return kTokenId_NEWLINE;
  if (b == '#') return kTokenId_COMMENT;
  if (b == '.' && p + 1 < end && IsDigit(p[1])) return kTokenId_NUMBER;
  *op = MatchOperator(optable, p, end);
  return *op != nullptr ? (*op)->id : kTokenId_ERRORTOKEN;
}

}  // namespace

int TokenTypeAt(const tOpTable* optable, const unsigned char* p, const unsigned char* end) {
  if (p >= end) return kTokenId_ERRORTOKEN;
  const tOpEntry* op = nullptr;
  return TypeAt(optable, p, end, &op);
}

namespace {

// Scans f-string literal text, or a format spec with the "{" minus "}" balance of
// the bytes passed so far in *balance, from `from` to the byte that ends it, or to
// end.  `floor` is where the token began: the runs of backslashes and "{" bytes in
// front of a quote or brace are counted back to it.
const unsigned char* ScanFstringMiddle(const tTokFrame* frame, const unsigned char* floor,
                                       const unsigned char* from, const unsigned char* end,
                                       int* balance) {
  const unsigned char* q = from;
  // A "{" stops the scan when it is the last of its run and the run has odd length:
  // the "{{" pairs before it are literal text.
  auto opens_field = [&](const unsigned char* brace) {
    return (brace + 1 == end || brace[1] != '{') && EvenRunBefore(brace, floor, '{');
  };
  if (!frame->in_format_spec) {
    const unsigned char quote = frame->quote;
    for (; q < end; ++q) {
      const unsigned char c = *q;
      if (c == quote) {
        if ((!frame->triple || (q + 2 < end && q[1] == quote && q[2] == quote)) &&
            EvenRunBefore(q, floor, '\\'))
          break;
      } else if (c == '{' && opens_field(q)) {
        break;
      }
    }
  } else {
    for (; q < end; ++q) {
      const unsigned char c = *q;
      if (c == '}') {
        if (*balance == 0) break;
        --*balance;
      } else if (c == '{') {
        if (opens_field(q)) break;
        ++*balance;
      }
    }
  }
  return q;
}

}  // namespace

const unsigned char* FindFstringMiddleEnd(tTokState* state, tSrcBuffer* buf,
                                          const unsigned char* p) {
  const unsigned char* end = buf->end;
  if (p >= end) return p;
  int balance = 0;
  const unsigned char* q = ScanFstringMiddle(state->cur, p, p, end, &balance);
  if (q == end) return end;
  state->complete = 1;
  return q;
}

namespace {

// The end of the token at p (p < end) outside f-strings when it is of one of the two
// commonest kinds, which need neither the classification of TypeAt nor the dispatch
// on its result: a name that cannot be a string prefix, or an operator of one byte
// that begins no other.  Its id in *id; else null.
inline const unsigned char* QuickTokenEnd(const tOpTable* optable, const unsigned char* p,
                                          const unsigned char* end, int* id) {
  const unsigned char b = *p;
  if (HasClass(b, kNameStart)) {
    *id = kTokenId_NAME;
    return NameEnd(p, end);
  }
  if (optable == &kOpTable && kLoneOpEntry[b] != kOpEntryCount) {
    *id = kOpEntries[kLoneOpEntry[b]].id;
    return p + 1;
  }
  return nullptr;
}

// NextToken's body, compiled into the line driver's step as well.
[[gnu::always_inline]] inline void StepToken(const tOpTable* optable, tTokState* state,
                                             tSrcBuffer* buf) {
  const unsigned char* p = buf->next;
  const unsigned char* const end = buf->end;
  if (p >= end) {
    buf->done = 1;
    Finish(state, buf, end);
    return;
  }
  tTokFrame* frame = state->cur;
  int id;
  const tOpEntry* op = nullptr;  // the operator TypeAt matched
  if (frame->in_fstring) {
    const unsigned char quote = frame->quote;
    if (*p == quote && (!frame->triple || (p + 2 < end && p[1] == quote && p[2] == quote))) {
      id = kTokenId_FSTRING_END;
    } else if (*p == '{' && (p + 1 == end || p[1] != '{')) {
      if (!PushFrame(state, buf, p)) return;
      id = kTokenId_LBRACE;
    } else {
      id = kTokenId_FSTRING_MIDDLE;
    }
  } else if (frame->in_format_spec) {
    if (*p == '{' && !(p + 1 < end && p[1] == '{')) {
      if (!PushFrame(state, buf, p)) return;
      id = kTokenId_LBRACE;
    } else if (*p == '}') {
      id = kTokenId_RBRACE;
    } else {
      id = kTokenId_FSTRING_MIDDLE;
    }
  } else {
    p = SkipSpace(p, end);
    if (p == end) {
      buf->done = 1;
      buf->next = end;
      return;
    }
    if (frame == &state->frames[0]) {
      if (const unsigned char* r = QuickTokenEnd(optable, p, end, &id)) {
        state->id = id;
        state->start_pos = PosOf(buf, p);
        state->complete = 1;
        Finish(state, buf, r);
        return;
      }
    }
    id = TypeAt(optable, p, end, &op);
  }

  state->id = id;
  state->start_pos = PosOf(buf, p);
  state->complete = 1;
  frame = state->cur;
  if (frame != &state->frames[0]) {
    switch (id) {
      case kTokenId_LBRACE: ++frame->brace_depth; break;
      case kTokenId_RBRACE: --frame->brace_depth; break;
      case kTokenId_LPAR: ++frame->paren_depth; break;
      case kTokenId_RPAR: --frame->paren_depth; break;
      case kTokenId_LSQB: ++frame->bracket_depth; break;
      case kTokenId_RSQB: --frame->bracket_depth; break;
      default: break;
    }
    if (frame->brace_depth == 1 && frame->paren_depth == 0 && frame->bracket_depth == 0 &&
        id == kTokenId_COLON) {
      frame->in_format_spec = 1;
    } else if (frame->brace_depth == 0 && id == kTokenId_RBRACE) {
      *frame = tTokFrame{};
      --state->cur;
    }
  }

  const unsigned char* r;
  switch (id) {
    case kTokenId_NAME: r = NameEnd(p, end); break;
    case kTokenId_NUMBER: r = NumberEnd(p, end); break;
    case kTokenId_STRING: r = StringEnd(state, p, end); break;
    case kTokenId_NEWLINE: r = p + ((*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1); break;
    case kTokenId_COMMENT: r = CommentEnd(p, end); break;
    case kTokenId_FSTRING_START: {
      r = ParseStringStart(p, end, state->cur);
      if (r == nullptr) r = p + 1;  // unreachable: the class said a string begins here
      break;
    }
    case kTokenId_FSTRING_MIDDLE: r = FindFstringMiddleEnd(state, buf, p); break;
    case kTokenId_FSTRING_END:
      r = p + (state->cur->triple ? 3 : 1);
      state->cur->in_fstring = 0;
      break;
    case kTokenId_ERRORTOKEN: r = p + Utf8CharLen(*p); break;
    default: {
      if (op == nullptr) op = MatchOperator(optable, p, end);
      if (op != nullptr) {
        r = p;
        while (op->text[r - p] != '\0') ++r;
      } else {
        state->id = kTokenId_ERRORTOKEN;
        r = p + Utf8CharLen(*p);
      }
      break;
    }
  }
  Finish(state, buf, r);
}

}  // namespace

void NextToken(const tOpTable* optable, tTokState* state, tSrcBuffer* buf) {
  StepToken(optable, state, buf);
}

bool ConsumeFstring(const tOpTable* optable, tTokState* state, tSrcBuffer* buf) {
  int depth = 1;
  while (depth > 0) {
    NextToken(optable, state, buf);
    if (buf->done) break;
    if (state->id == kTokenId_FSTRING_START)
      ++depth;
    else if (state->id == kTokenId_FSTRING_END)
      --depth;
  }
  return depth == 0;
}

int GetTokenTypeFromUtf8Ptr(const char* utf8_ptr, ptrdiff_t start_pos, ptrdiff_t end_pos,
                            int fstring_types_ok) {
  if (end_pos <= 0 || start_pos >= end_pos) return kTokenId_ERRORTOKEN;
  if (start_pos < 0) start_pos = 0;
  const auto* text = reinterpret_cast<const unsigned char*>(utf8_ptr);
  int id = TokenTypeAt(&kOpTable, text + start_pos, text + end_pos);
  if (!fstring_types_ok &&
      (id == kTokenId_FSTRING_START || id == kTokenId_FSTRING_MIDDLE || id == kTokenId_FSTRING_END))
    id = kTokenId_STRING;
  return id;
}

ptrdiff_t GetTokenEndUtf8PtrAndLen(const char* utf8_ptr, ptrdiff_t remaining, ptrdiff_t start,
                                   int split_fstrings) {
  const ptrdiff_t s0 = start > 0 ? start : 0;
  // Nothing to scan: what a step over an empty range would give, without forming a
  // pointer outside the text.
  if (s0 >= remaining) return start + (remaining - s0);
  const auto* text = reinterpret_cast<const unsigned char*>(utf8_ptr);
  tTokState state;
  tSrcBuffer buf;
  InitTokState(&state);
  InitSrcBuffer(&buf, 0, text + s0, text + remaining);
  NextToken(&kOpTable, &state, &buf);
  if (state.end_pos == -1) return start + (remaining - s0);
  if (state.id == kTokenId_FSTRING_START && !split_fstrings)
    ConsumeFstring(&kOpTable, &state, &buf);
  return start + state.end_pos;
}

uint32_t DecodeUtf8CharAt(const unsigned char* p, const unsigned char* end) {
  return p < end ? DecodeUtf8Char(p, end) : 0;
}

// ---------------------------------------------------------------------------
// The per-line driver.

namespace {

// The later of floor and back bytes before p (p >= floor).
inline const unsigned char* BackFrom(const unsigned char* p, const unsigned char* floor,
                                     ptrdiff_t back) {
  return p - floor > back ? p - back : floor;
}

// Continues the unfinished STRING or FSTRING_MIDDLE of the state over the new line
// in buf.  Only the bytes where the token could end after this line was added are
// scanned: a closing triple quote may begin in the two bytes before the line start.
void ContinueToken(const tOpTable* optable, tTokState* state, tSrcBuffer* buf,
                   tLineReader* reader) {
  const unsigned char* const line = buf->start;
  const unsigned char* const end = buf->end;
  const unsigned char* const token = line - buf->start_pos + state->start_pos;
  const tTokFrame* frame = state->cur;
  const unsigned char* r;
  state->complete = 1;
  if (state->id == kTokenId_STRING) {
    // The frame still holds this string's quote and triple flag; skip its prefix.
    const unsigned char* q = token;
    while (*q != '\'' && *q != '"') ++q;
    const unsigned char* body = q + (frame->triple ? 3 : 1);
    const unsigned char* from = frame->triple ? BackFrom(line, body, 2) : std::max(line, body);
    r = StringBodyEnd(state, body, from, end);
  } else {
    int balance = frame->in_format_spec ? reader->spec_balance : 0;
    const unsigned char* from = frame->in_format_spec ? line : BackFrom(line, token, 2);
    r = ScanFstringMiddle(frame, token, from, end, &balance);
    if (r == token) {
      // The text began at closing quotes that only the new line completes.
      buf->next = token;
      NextToken(optable, state, buf);
      return;
    }
    if (r == end) {
      state->complete = 0;
      reader->spec_balance = balance;
    }
  }
  Finish(state, buf, r);
}

}  // namespace

void InitLineReader(tLineReader* reader) {
  *reader = tLineReader{0, nullptr, nullptr, nullptr, 0, 0};
}

void SetReaderLine(tLineReader* reader, int32_t line_offset, const unsigned char* line_start,
                   const unsigned char* end) {
  reader->line_offset = line_offset;
  reader->line_start = line_start;
  reader->end = end;
  reader->cursor = line_start;
  reader->done = 0;
}

bool NextLineToken(const tTokTables* tables, tTokState* state, tLineReader* reader) {
  tSrcBuffer buf;
  InitSrcBuffer(&buf, reader->line_offset, reader->line_start, reader->end);
  buf.next = reader->cursor;
  const int32_t cursor_pos = PosOf(&buf, reader->cursor);
  bool found;
  if (!state->complete && state->start_pos >= 0 &&
      (state->id == kTokenId_STRING || state->id == kTokenId_FSTRING_MIDDLE)) {
    ContinueToken(tables->ops, state, &buf, reader);
    found = true;
  } else {
    const unsigned char* const p = reader->cursor;
    StepToken(tables->ops, state, &buf);
    // A replacement field nested too deep still describes a token (the rest of the
    // text as an error token) although the step reports done.
    found = !buf.done || state->start_pos >= cursor_pos;
    if (found && state->id == kTokenId_FSTRING_MIDDLE && buf.next == buf.end) {
      // The literal text or format spec runs past this line.
      state->complete = 0;
      if (state->cur->in_format_spec) {
        const unsigned char* token = p - cursor_pos + state->start_pos;
        int balance = 0;
        ScanFstringMiddle(state->cur, token, token, buf.end, &balance);
        reader->spec_balance = balance;
      }
    }
  }
  reader->cursor = buf.next;
  reader->done = !found;
  return found;
}

}  // namespace tokstep
