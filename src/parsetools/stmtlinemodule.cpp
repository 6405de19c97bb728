// parsetools.stmtline: the logical-line tokenizer.  It reads physical lines of UTF-8
// source through a readline callable, splits them into tokens with the token step it
// compiles in (tokstep.cpp), joins them into logical lines and hands each line to the
// creation function registered by pysource.stmtline.
#include "extkit/ref.h"  // Python.h first

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "extkit/gcfields.h"
#include "extkit/inlinebytes.h"
#include "extkit/methods.h"
#include "parsetools/stmtlinemodule.h"
#include "pysource/tokstep.h"

namespace stmtline {
namespace {

using extkit::Ref;
namespace ts = tokstep;

// ---------------------------------------------------------------------------
// Module state.

// The creation function, shared by every parser of the process; null until set.
PyObject* gCreateLogical = nullptr;
// The function whose C form gDirect is; lines go to gDirect while it is registered.
PyObject* gDirectOwner = nullptr;
const stmttok::tDirectCreation* gDirect = nullptr;
// The runtime's in-memory binary stream, read at load, and the names of the methods
// that give its value and position.
PyObject* gBytesIOType = nullptr;
PyObject* gGetValueName = nullptr;
PyObject* gTellName = nullptr;
PyObject* gSeekName = nullptr;

struct KindText {
  const char* name;
  const char* text;
};

// The first 26 statement kinds, in their fixed order.
constexpr KindText kKinds[] = {
    {"kUnknown", "unknown"},
    {"kClassDef", "class definition"},
    {"kFunctionDef", "function definition"},
    {"kStringExpression", "string expression"},
    {"kAssignment", "assignment"},
    {"kIfBeginning", "if statement start"},
    {"kElseBeginning", "else statement start"},
    {"kWhileBeginning", "while statement start"},
    {"kForBeginning", "for statement start"},
    {"kPass", "pass"},
    {"kRaise", "raise"},
    {"kTry", "try block start"},
    {"kExcept", "except block start"},
    {"kFinally", "finally block start"},
    {"kAssert", "assert"},
    {"kReturn", "return"},
    {"kImport", "import"},
    {"kFromImport", "from import"},
    {"kPrint", "print"},
    {"kDelete", "delete"},
    {"kElifBeginning", "elif block start"},
    {"kComment", "comment"},
    {"kBlankLine", "blank line"},
    {"kBreak", "break"},
    {"kContinue", "continue"},
    {"kWith", "with block start"},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);
static_assert(kKindCount == 26);

PyObject* gKindBytes[kKindCount] = {};

using stmttok::kErrorTokenPrefix;
using stmttok::kErrorTokenPrefixLen;
constexpr int kTabWidth = 8;

// The text of a token whose source bytes are not copied.
const char* TokenPlaceholderText(const ts::tTokTables* tables, int id) {
  if (const char* text = ts::TypeText(tables, id)) return text;
  switch (id) {
    case ts::kTokenId_NAME: return "<name>";
    case ts::kTokenId_NUMBER: return "<token>";
    case ts::kTokenId_STRING: return "'<string>'";
    case ts::kTokenId_NEWLINE: return "\n";
    case ts::kTokenId_INDENT: return "<indent>";
    case ts::kTokenId_DEDENT: return "<dedent>";
    case ts::kTokenId_OP: return "<op>";
    case ts::kTokenId_ERRORTOKEN: return "<errortoken>";
    case ts::kTokenId_COMMENT: return "#<comment>";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// StmtLineParser.

struct ParserOptions {
  int skip_whitespace_lines;
  int copy_strings;
  int remove_comments;
  const ts::tTokTables* tables;
  int include_line_text;
};

struct StmtLineParser {
  PyObject_HEAD
  ParserOptions options;
};

// ---------------------------------------------------------------------------
// Working storage of one logical line.

// A growable byte buffer, always NUL-terminated, in place until a logical line
// outgrows it.
class TextBuf {
 public:
  TextBuf() { *bytes_.data() = '\0'; }

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(bytes_.size()); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data()); }

  // MemoryError on failure.
  bool Append(const char* src, Py_ssize_t n) {
    if (!bytes_.Reserve(static_cast<size_t>(n) + 1)) {
      PyErr_NoMemory();
      return false;
    }
    bytes_.Append(src, static_cast<size_t>(n));
    bytes_.data()[bytes_.size()] = '\0';
    return true;
  }

  void Truncate(Py_ssize_t n) {
    bytes_.SetSize(static_cast<size_t>(n));
    bytes_.data()[n] = '\0';
  }

  // Empty, back in place when it holds more than `keep` bytes of storage.
  void Clear(Py_ssize_t keep) {
    bytes_.Clear(static_cast<size_t>(keep));
    *bytes_.data() = '\0';
  }

 private:
  extkit::InlineBytes<160> bytes_;
};

// A growable array of plain values on the interpreter's allocator.
template <class T>
class PodArray {
 public:
  PodArray() = default;
  ~PodArray() { PyMem_Free(items_); }
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;

  Py_ssize_t size() const { return count_; }
  T& operator[](Py_ssize_t i) { return items_[i]; }
  const T& operator[](Py_ssize_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  void Truncate(Py_ssize_t n) { count_ = n; }

  // Empty, its storage released when it has room for more than `keep` items.
  void Clear(Py_ssize_t keep) {
    if (capacity_ > keep) {
      PyMem_Free(items_);
      items_ = nullptr;
      capacity_ = 0;
    }
    count_ = 0;
  }

  // MemoryError on failure.
  bool Push(const T& value) {
    if (count_ + 1 >= capacity_) {
      const Py_ssize_t capacity = count_ <= 14 ? 16 : count_ * 2 + 2;
      if (capacity > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(T))) {
        PyErr_NoMemory();
        return false;
      }
      T* items = static_cast<T*>(PyMem_Realloc(items_, capacity * sizeof(T)));
      if (!items) {
        PyErr_NoMemory();
        return false;
      }
      items_ = items;
      capacity_ = capacity;
    }
    items_[count_++] = value;
    return true;
  }

 private:
  T* items_ = nullptr;
  Py_ssize_t count_ = 0;
  Py_ssize_t capacity_ = 0;
};

using Token = stmttok::tFedToken;

inline bool IsAsciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

struct LogicalLine {
  explicit LogicalLine(const ParserOptions* p) : parser(p) { Reset(); }

  // Empty, for the next logical line of a reading; its buffers stay allocated unless
  // a line far longer than most made them large.
  void Reset() {
    text.Clear(kKeptBytes);
    ts::InitLineReader(&reader);
    ts::InitTokState(&tok);
    toks.Clear(kKeptBytes / static_cast<Py_ssize_t>(sizeof(Token)));
    row_starts.Clear(kKeptBytes / static_cast<Py_ssize_t>(sizeof(Py_ssize_t)));
    indent = -1;
    spaces_in_indent = tabs_in_indent = 0;
    row = nesting = code_tokens = fstring_depth = 0;
    strings_or_comments = 0;
  }

  static constexpr Py_ssize_t kKeptBytes = 1 << 20;

  const ParserOptions* parser;
  TextBuf text;
  ts::tLineReader reader;
  ts::tTokState tok;
  PodArray<Token> toks;
  PodArray<Py_ssize_t> row_starts;  // offset in `text` of each physical line
  Py_ssize_t indent = -1;
  int spaces_in_indent = 0;
  int tabs_in_indent = 0;
  Py_ssize_t row = 0;
  Py_ssize_t nesting = 0;
  Py_ssize_t code_tokens = 0;
  Py_ssize_t fstring_depth = 0;
  // Set by a string, an f-string's start or a comment, and left set when tokens are
  // dropped.
  int strings_or_comments = 0;

  bool TokenUnfinished() const { return tok.start_pos >= 0 && !tok.complete; }

  // The first byte of a token's text ("<" of the error-token prefix).
  char FirstByte(const Token& t) const {
    if (t.fixed) return t.fixed[0];
    if (t.error) return kErrorTokenPrefix[0];
    return t.len > 0 ? text.data()[t.start] : '\0';
  }

  // No word begins with the error-token prefix.
  bool TextIs(const Token& t, const char* word) const {
    return stmttok::TokenText(text.data(), t) == word;
  }

  bool LastIsBackslashOnThisRow() const {
    if (toks.size() == 0) return false;
    const Token& last = toks[toks.size() - 1];
    return last.row == row && TextIs(last, "\\");
  }

  // Whether the line, all of whose tokens are finished, goes on to the next line.
  bool Continues() const {
    return toks.size() > 0 && (LastIsBackslashOnThisRow() || nesting > 0 || fstring_depth > 0);
  }

  bool Open() const { return TokenUnfinished() || Continues(); }

  void CountToken(const Token& t, int sign) {
    const char c = FirstByte(t);
    if (t.type != ts::kTokenId_FSTRING_MIDDLE) {
      if (c == '(' || c == '[' || c == '{') nesting += sign;
      else if (c == ')' || c == ']' || c == '}') nesting -= sign;
    }
    if (c != '\n' && c != '#') code_tokens += sign;
    if (t.type == ts::kTokenId_FSTRING_START) fstring_depth += sign;
    else if (t.type == ts::kTokenId_FSTRING_END) fstring_depth -= sign;
  }

  // A token over the bytes [start, end) of the text, or standing for them with `fixed`.
  bool AppendToken(int type, Py_ssize_t start, Py_ssize_t end, const char* fixed, bool error) {
    Py_ssize_t row_of, col;
    PositionOf(start, &row_of, &col);
    const Token t{fixed,
                  static_cast<int32_t>(start),
                  static_cast<int32_t>(end - start),
                  type,
                  error ? 1 : 0,
                  static_cast<int32_t>(row_of),
                  static_cast<int32_t>(col)};
    if (!toks.Push(t)) return false;
    CountToken(t, +1);
    return true;
  }

  // Forgets the tokens from index `from` on.
  void DropTokens(Py_ssize_t from) {
    for (Py_ssize_t i = from; i < toks.size(); ++i) CountToken(toks[i], -1);
    toks.Truncate(from);
  }

  // Row and column of the byte at `offset` of the text.
  void PositionOf(Py_ssize_t offset, Py_ssize_t* row_of, Py_ssize_t* col) {
    // Most tokens begin on the row being tokenized, the last.
    const Py_ssize_t last = row_starts.size() - 1;
    if (offset >= row_starts[last]) {
      *row_of = last;
      *col = offset - row_starts[last];
      return;
    }
    const Py_ssize_t* it = std::upper_bound(row_starts.begin(), row_starts.end(), offset);
    const Py_ssize_t r = (it - row_starts.begin()) - 1;
    *row_of = r;
    *col = offset - row_starts[r];
  }

  // Width of the white space before the first token and which blanks it holds.
  void SetIndent(Py_ssize_t stop) {
    // Most indentation is spaces only: their leading run is measured eight bytes at a
    // time, and only what follows it one byte at a time.
    const char* const p = text.data();
    Py_ssize_t i = 0;
    while (stop - i >= 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      if (w != 0x2020202020202020ull) break;
      i += 8;
    }
    while (i < stop && p[i] == ' ') ++i;
    Py_ssize_t width = i;
    spaces_in_indent = i > 0;
    tabs_in_indent = 0;
    for (; i < stop; ++i) {
      const char c = p[i];
      if (c == ' ') {
        spaces_in_indent = 1;
        ++width;
      } else if (c == '\t') {
        tabs_in_indent = 1;
        width = (width / kTabWidth + 1) * kTabWidth;
      }
    }
    indent = width;
  }
};

// "<errortoken> " followed by the bytes.
PyObject* MakeErrorToken(const char* src, Py_ssize_t n) {
  PyObject* tok = PyBytes_FromStringAndSize(nullptr, kErrorTokenPrefixLen + n);
  if (!tok) return nullptr;
  memcpy(PyBytes_AS_STRING(tok), kErrorTokenPrefix, kErrorTokenPrefixLen);
  memcpy(PyBytes_AS_STRING(tok) + kErrorTokenPrefixLen, src, n);
  return tok;
}

// The token's text as bytes, for a creation function called through the protocol.
PyObject* TokenBytes(const LogicalLine& line, const Token& t) {
  if (t.fixed) return PyBytes_FromString(t.fixed);
  const char* src = line.text.data() + t.start;
  return t.error ? MakeErrorToken(src, t.len) : PyBytes_FromStringAndSize(src, t.len);
}

// Appends the token the state describes.
bool EmitToken(LogicalLine& line) {
  const ParserOptions* parser = line.parser;
  const int id = line.tok.id;
  const Py_ssize_t start = line.tok.start_pos;
  const Py_ssize_t end = line.tok.end_pos;
  const char* fixed = nullptr;
  switch (id) {
    case ts::kTokenId_NAME:
    case ts::kTokenId_NUMBER:
    case ts::kTokenId_FSTRING_MIDDLE:
    case ts::kTokenId_FSTRING_END:
      break;
    case ts::kTokenId_FSTRING_START:
      line.strings_or_comments = 1;
      break;
    case ts::kTokenId_COMMENT:
      if (parser->remove_comments) return true;
      line.strings_or_comments = 1;
      break;
    case ts::kTokenId_STRING:
      if (!parser->copy_strings) fixed = TokenPlaceholderText(parser->tables, id);
      line.strings_or_comments = 1;
      break;
    case ts::kTokenId_ERRORTOKEN:
      return line.AppendToken(id, start, end, nullptr, true);
    default:
      fixed = ts::TypeText(parser->tables, id);
      break;
  }
  return line.AppendToken(id, start, end, fixed, false);
}

// Starts the physical line that begins at `offset` of the text, whose bytes are all
// appended: false with an exception set.
bool BeginRow(LogicalLine& line, Py_ssize_t offset) {
  if (!line.row_starts.Push(offset)) return false;
  const unsigned char* base = line.text.bytes();
  ts::SetReaderLine(&line.reader, static_cast<int32_t>(offset), base + offset,
                    base + line.text.size());
  return true;
}

// Tokenizes the physical line begun, or (`*budget` not negative) about that many bytes
// of it and one token at least, taking the bytes read off the budget: 1 when the line is
// ended, 0 when it paused with bytes left, -1 with an exception set.  Its state is the
// line's, so that a paused line goes on from where it stopped.
int TokenizeRow(LogicalLine& line, Py_ssize_t* budget) {
  const unsigned char* base = line.text.bytes();
  const unsigned char* const from = line.reader.cursor;
  const unsigned char* const stop = *budget < 0 ? nullptr : from + *budget;
  int ended = 1;
  while (!line.reader.done && line.reader.cursor < line.reader.end) {
    if (stop && line.reader.cursor >= stop && line.reader.cursor > from) {
      ended = 0;
      break;
    }
    const bool found = ts::NextLineToken(line.parser->tables, &line.tok, &line.reader);
    if (line.indent < 0) {
      line.SetIndent(found ? line.tok.start_pos : line.reader.cursor - base);
    }
    if (!found) break;
    if (line.tok.complete && line.tok.id != ts::kTokenId_NEWLINE && !EmitToken(line)) {
      return -1;
    }
  }
  if (stop) *budget = std::max<Py_ssize_t>(0, *budget - (line.reader.cursor - from));
  return ended;
}

constexpr const char* kStatementWords[] = {
    "assert", "break",   "class",  "continue", "def",   "del",    "elif",  "except", "exec",
    "finally", "from",   "global", "import",   "pass",  "raise",  "return", "try",   "while",
};

bool AnyTextIs(const LogicalLine& line, Py_ssize_t from, Py_ssize_t to, const char* word) {
  for (Py_ssize_t i = from; i < to; ++i) {
    if (line.TextIs(line.toks[i], word)) return true;
  }
  return false;
}

// Whether the continuation line whose tokens begin at `toks_before` starts a new
// statement and so goes back to be the first line of the next logical line.
bool StartsNewStatement(const LogicalLine& line, Py_ssize_t toks_before,
                        Py_ssize_t nesting_before) {
  const Py_ssize_t count = line.toks.size();
  if (count <= toks_before) return false;
  const Token& first = line.toks[toks_before];
  const char c = line.FirstByte(first);
  if (c == '@') return true;
  if (!IsAsciiLetter(c)) return false;
  if (nesting_before <= 0) {
    if (toks_before > 0 && line.FirstByte(line.toks[toks_before - 1]) == '\\') return false;
    if (line.TextIs(first, "for")) return true;
  }
  if (line.TextIs(first, "if")) {
    if (count > 49 || line.Continues()) return false;
    if (AnyTextIs(line, toks_before + 1, count, "else")) return false;
    return !AnyTextIs(line, 0, toks_before, "for");
  }
  if (line.TextIs(first, "else")) {
    if (toks_before > 49) return false;
    if (toks_before == 0) return true;
    return !AnyTextIs(line, 0, toks_before, "if");
  }
  for (const char* word : kStatementWords) {
    if (line.TextIs(first, word)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// GetStmtLineList.

// Where the physical lines come from: a readline callable, or UTF-8 bytes in memory
// cut at their line feeds as a binary stream's readline cuts them.  The readline of the
// runtime's in-memory binary stream is read as bytes in memory too, for one call at a
// time, from the stream's value taken at the call's start (`in_memory` then set with
// `readline`).
struct LineSource {
  PyObject* readline = nullptr;  // borrowed from the call's arguments
  bool in_memory = false;
  const char* data = nullptr;
  Py_ssize_t size = 0;
  Py_ssize_t pos = 0;
  Py_ssize_t first_nul = -1;  // offset of the data's first NUL (or its size), once found
};

struct CallState {
  CallState(const ParserOptions* p, const LineSource& src, PyObject* out, long long first)
      : parser(p), source(src), result(out), line_no(first), line(p) {}
  ~CallState() {
    DropPrepared();
    if (session) direct->End(session);
  }
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  const ParserOptions* parser;
  LineSource source;
  PyObject* result;  // borrowed from the caller
  long long line_no;
  TextBuf carry;  // a physical line handed back to start the next logical line
  LogicalLine line;  // the line being read, its buffers kept from line to line
  bool more = true;
  // Bytes left to tokenize before the reading pauses; negative for no bound.
  Py_ssize_t budget = -1;
  // Where ReadLogical is in `line` while it is open, so that a paused reading resumes.
  struct {
    bool open = false;
    bool in_row = false;  // a physical line is begun and not yet ended
    bool first_row = false;
    bool rows_done = false;  // all its physical lines are tokenized
    int incomplete = 0;
    long long start_line = 0;
    // Of the line before the continuation row being read.
    Py_ssize_t toks_before = 0;
    Py_ssize_t len_before = 0;
    Py_ssize_t nesting_before = 0;
  } pending;
  // The session of the C-level creation function, opened at its first line.
  const stmttok::tDirectCreation* direct = nullptr;
  void* session = nullptr;
  // What a C form prepared of the open line in earlier steps, and that form.
  const stmttok::tDirectCreation* prepared_by = nullptr;
  void* prepared = nullptr;
  // The stream's value while the source reads it in memory.
  Ref stream_value;

  void DropPrepared() {
    if (prepared) prepared_by->Release(std::exchange(prepared, nullptr));
  }
};

// Appends the next physical line's bytes (none at the end of the input): 0, or -1
// with an exception set.
int NextPhysicalLine(CallState& call, TextBuf& text, Py_ssize_t* n_read) {
  LineSource& src = call.source;
  const char* data;
  Py_ssize_t n;
  Ref line;
  if (!src.in_memory) {
    line.reset(PyObject_CallNoArgs(src.readline));
    if (!line) return -1;
    char* bytes;
    if (PyBytes_AsStringAndSize(line.get(), &bytes, &n) < 0) return -1;
    data = bytes;
  } else {
    // A stream may stand past the end of its value: it reads nothing there.
    const Py_ssize_t at = std::min(src.pos, src.size);
    data = src.data + at;
    const Py_ssize_t left = src.size - at;
    const void* nl = memchr(data, '\n', left);
    n = nl ? static_cast<const char*>(nl) - data + 1 : left;
    src.pos += n;
  }
  *n_read = n;
  if (n == 0) return 0;
  // A stream's value is searched a line at a time, as one call reads only part of it;
  // other data in memory once, at its first line.
  if (!src.readline && src.first_nul < 0) {
    const void* nul = memchr(src.data, '\0', src.size);
    src.first_nul = nul ? static_cast<const char*>(nul) - src.data : src.size;
  }
  const bool binary = src.readline ? memchr(data, '\0', n) != nullptr : src.first_nul < src.pos;
  if (binary) {
    PyErr_Format(PyExc_ValueError, "Binary data encountered at lineno %lld while tokenizing",
                 call.line_no);
    return -1;
  }
  // Offsets in the token step are 32-bit.
  if (n > INT32_MAX - text.size()) {
    PyErr_SetString(PyExc_OverflowError, "logical line too long to tokenize");
    return -1;
  }
  return text.Append(data, n) ? 0 : -1;
}

// Reads one physical line onto the text: 1 when one was read, 0 at the end of input,
// -1 with an exception set.
int ReadPhysicalLine(CallState& call, TextBuf& text) {
  Py_ssize_t n;
  if (NextPhysicalLine(call, text, &n) < 0) return -1;
  return n > 0 ? 1 : 0;
}

// Closes the session of the creation function's C form: 0, or -1 with an exception.
int EndSession(CallState& call) {
  void* session = call.session;
  call.session = nullptr;
  return call.direct->End(session);
}

// Whether the lines come from memory: given as bytes, or through the readline of the
// runtime's own in-memory binary stream, whose calls run no Python code.
bool FromMemory(const LineSource& source) {
  if (!source.readline) return true;
  if (!PyCFunction_Check(source.readline)) return false;
  auto* method = reinterpret_cast<PyCFunctionObject*>(source.readline);
  PyObject* stream = method->m_self;
  return stream && Py_TYPE(stream) == reinterpret_cast<PyTypeObject*>(gBytesIOType) &&
         strcmp(method->m_ml->ml_name, "readline") == 0;
}

// Starts reading the runtime's in-memory binary stream from its value, when the
// readline is that stream's and the lines go to a C-level creation, so that no Python
// code runs in the call to see or move the stream: no bytes object is made for each
// physical line.  Left to the readline where the stream will not give its value and
// position (a closed stream): the readline then raises as it would have.
void BeginStreamInMemory(CallState& call) {
  LineSource& src = call.source;
  if (!src.readline || src.in_memory || !gDirect || gCreateLogical != gDirectOwner ||
      !FromMemory(src)) {
    return;
  }
  PyObject* stream = PyCFunction_GET_SELF(src.readline);
  Ref value(PyObject_CallMethodNoArgs(stream, gGetValueName));
  Ref at(value ? PyObject_CallMethodNoArgs(stream, gTellName) : nullptr);
  const Py_ssize_t pos = at ? PyLong_AsSsize_t(at.get()) : -1;
  if (pos < 0 || !PyBytes_CheckExact(value.get())) {
    PyErr_Clear();
    return;
  }
  src.in_memory = true;
  src.data = PyBytes_AS_STRING(value.get());
  src.size = PyBytes_GET_SIZE(value.get());
  src.pos = pos;
  call.stream_value = std::move(value);
}

// Ends a read of the stream from its value: the stream is moved past the bytes read, as
// its readline would have left it.  0, or -1 with an exception set; an exception already
// set stays the one raised.
int EndStreamInMemory(CallState& call) {
  LineSource& src = call.source;
  if (!src.in_memory || !src.readline) return 0;
  src.in_memory = false;
  src.data = nullptr;
  call.stream_value.reset();
  PyObject* pending = PyErr_GetRaisedException();
  Ref pos(PyLong_FromSsize_t(src.pos));
  Ref done(pos ? PyObject_CallMethodOneArg(PyCFunction_GET_SELF(src.readline), gSeekName,
                                           pos.get())
               : nullptr);
  if (pending) {
    PyErr_SetRaisedException(pending);
    return 0;
  }
  return done ? 0 : -1;
}

// Hands the line to the registered function's C form: 1 when it is handed on, 0 when
// the reading paused while the form prepares it, -1 with an exception set.
int CreateDirect(CallState& call, LogicalLine& line, long long start_line, long long line_count,
                 int incomplete) {
  const stmttok::tFedLine fed{line.text.data(),
                              line.text.size(),
                              call.parser->include_line_text,
                              line.toks.begin(),
                              line.toks.size(),
                              line.indent,
                              start_line,
                              line_count,
                              line.spaces_in_indent,
                              line.tabs_in_indent,
                              incomplete,
                              line.strings_or_comments};
  const stmttok::tDirectCreation* direct = gDirect;
  if (call.prepared_by != direct) call.DropPrepared();
  if (call.budget >= 0 && direct->Prepare) {
    call.prepared_by = direct;
    const int ready = direct->Prepare(&fed, &call.prepared, call.budget);
    if (ready <= 0) {
      if (ready == 0) call.budget = 0;
      return ready;
    }
  }
  if (call.direct != direct && call.session && EndSession(call) < 0) return -1;
  call.direct = direct;
  if (!call.session) {
    call.session = direct->Begin(FromMemory(call.source));
    if (!call.session) return -1;
  }
  Ref made(direct->Create(call.session, &fed, std::exchange(call.prepared, nullptr)));
  if (!made) return -1;
  if (made.get() != Py_None && PyList_Append(call.result, made.get()) < 0) return -1;
  return 1;
}

// Hands the finished line to the creation function: 1 when it is handed on (or has
// nothing to hand), 0 when the reading paused before, -1 with an exception set.
int CreateLogical(CallState& call, LogicalLine& line, long long start_line, int incomplete) {
  if (line.toks.size() == 0 || (call.parser->skip_whitespace_lines && line.code_tokens == 0)) {
    return 1;
  }
  const long long line_count = call.line_no - start_line;
  if (line_count <= 0 || line.indent < 0 || start_line < 0 || !gCreateLogical) {
    PyErr_BadInternalCall();
    return -1;
  }
  if (gDirect && gCreateLogical == gDirectOwner) {
    return CreateDirect(call, line, start_line, line_count, incomplete);
  }
  const Py_ssize_t n = line.toks.size();
  Ref types(PyTuple_New(n));
  Ref positions(PyTuple_New(n));
  if (!types || !positions) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Token& t = line.toks[i];
    PyObject* type = PyLong_FromLong(t.type);
    if (!type) return -1;
    PyTuple_SET_ITEM(types.get(), i, type);
    Ref row(PyLong_FromSsize_t(t.row));
    Ref col(PyLong_FromSsize_t(t.col));
    if (!row || !col) return -1;
    PyObject* pos = PyTuple_Pack(2, row.get(), col.get());
    if (!pos) return -1;
    PyTuple_SET_ITEM(positions.get(), i, pos);
  }
  Ref toks(PyTuple_New(n));
  if (!toks) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* text = TokenBytes(line, line.toks[i]);
    if (!text) return -1;
    PyTuple_SET_ITEM(toks.get(), i, text);
  }
  line.toks.Truncate(0);
  Ref line_text;
  if (call.parser->include_line_text) {
    line_text.reset(PyUnicode_DecodeUTF8(line.text.data(), line.text.size(), nullptr));
  } else {
    line_text = Ref::borrow(Py_None);
  }
  Ref indent(PyLong_FromSsize_t(line.indent));
  Ref first(PyLong_FromLongLong(start_line));
  Ref count(PyLong_FromLongLong(line_count));
  Ref spaces(PyLong_FromLong(line.spaces_in_indent));
  Ref tabs(PyLong_FromLong(line.tabs_in_indent));
  Ref unfinished(PyLong_FromLong(incomplete));
  if (!line_text || !indent || !first || !count || !spaces || !tabs || !unfinished) return -1;
  PyObject* const args[] = {indent.get(), first.get(),  count.get(),      toks.get(),
                            types.get(),  positions.get(), spaces.get(), tabs.get(),
                            unfinished.get(), line_text.get()};
  // Held across the call: the function may register another one.
  Ref fn = Ref::borrow(gCreateLogical);
  Ref made(PyObject_Vectorcall(fn.get(), args, 10, nullptr));
  if (!made) return -1;
  if (made.get() != Py_None && PyList_Append(call.result, made.get()) < 0) return -1;
  return 1;
}

// Reads one logical line and hands it on, or goes on with the one under way: 1 when
// it is handed on (or the input ended), 0 when it paused for want of budget, -1 with
// an exception set.
int ReadLogical(CallState& call) {
  LogicalLine& line = call.line;
  auto& p = call.pending;
  if (!p.open) {
    line.Reset();
    p.start_line = call.line_no;
    p.incomplete = 0;
    if (call.carry.size() > 0) {
      if (!line.text.Append(call.carry.data(), call.carry.size())) return -1;
      call.carry.Truncate(0);
    } else {
      const int read = ReadPhysicalLine(call, line.text);
      if (read < 0) return -1;
      if (read == 0) {
        ++call.line_no;
        call.more = false;
        return 1;
      }
    }
    if (!BeginRow(line, 0)) return -1;
    p.open = p.in_row = p.first_row = true;
    p.rows_done = false;
  }
  for (; !p.rows_done;) {
    if (p.in_row) {
      const int ended = TokenizeRow(line, &call.budget);
      if (ended <= 0) return ended;
      p.in_row = false;
      if (!p.first_row && StartsNewStatement(line, p.toks_before, p.nesting_before)) {
        const Py_ssize_t len_before = p.len_before;
        line.DropTokens(p.toks_before);
        if (call.carry.size() != 0 || len_before > line.text.size()) {
          PyErr_BadInternalCall();
          return -1;
        }
        if (!call.carry.Append(line.text.data() + len_before, line.text.size() - len_before)) {
          return -1;
        }
        line.text.Truncate(len_before);
        line.tok.complete = 1;
        p.incomplete = 1;
        break;
      }
      p.first_row = false;
      ++call.line_no;
    }
    if (!line.Open()) break;
    p.toks_before = line.toks.size();
    p.len_before = line.text.size();
    p.nesting_before = line.nesting;
    const int read = ReadPhysicalLine(call, line.text);
    if (read < 0) return -1;
    if (read == 0) {
      p.incomplete = 1;
      call.more = false;
      break;
    }
    ++line.row;
    if (!BeginRow(line, p.len_before)) return -1;
    p.in_row = true;
  }
  if (!p.rows_done) {
    p.rows_done = true;
    if (!call.more && line.TokenUnfinished()) {
      // The input ended inside a string or f-string text, added here rather than
      // through EmitToken, so its mark for the scan of expression lines is set here.
      line.strings_or_comments = 1;
      if (!line.AppendToken(line.tok.id, line.tok.start_pos, line.text.size(), nullptr, true)) {
        return -1;
      }
    }
  }
  const int made = CreateLogical(call, line, p.start_line, p.incomplete);
  if (made != 0) p.open = false;
  return made;
}

// Every logical line from `source`, the first physical line numbered `start`; a count
// other than -1 bounds the lines that start logical lines.
PyObject* ReadLogicals(const ParserOptions* options, const LineSource& source, int start,
                       int count) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  const bool bounded = count != -1;
  const long long end_line = static_cast<long long>(start) + count;
  if (bounded && start >= end_line) return result.release();

  CallState call(options, source, result.get(), start);
  BeginStreamInMemory(call);
  do {
    if (ReadLogical(call) < 0) {
      EndStreamInMemory(call);
      return nullptr;
    }
  } while (call.more && (!bounded || call.line_no < end_line));
  if (EndStreamInMemory(call) < 0) return nullptr;
  if (call.session && EndSession(call) < 0) return nullptr;
  return result.release();
}

constexpr char kGetStmtLineListDoc[] =
    "Read logical lines from buffer.  Text is obtained through a readline function that is "
    "the first arguement to this method.  The 2nd & 3rd arguments optional; the 2nd arg is "
    "the line # of the first line read with readline and it defaults to 0.  The 3rd arg is "
    "the number of lines to scan for logical lines -- note that if a logical line continues "
    "past the end of this range, more lines will be processed.  If the 3rd arg is not "
    "specified, all lines until the end of the file are scanned.";

PyObject* GetStmtLineList(PyObject* self, PyObject* args) {
  PyObject* readline;
  int start = 0;
  int count = -1;
  if (!PyArg_ParseTuple(args, "O|ii:GetStmtLineList", &readline, &start, &count)) return nullptr;
  if (!PyCallable_Check(readline)) {
    PyErr_SetString(PyExc_TypeError, "readline arg must be a callable");
    return nullptr;
  }
  LineSource source;
  source.readline = readline;
  return ReadLogicals(&reinterpret_cast<StmtLineParser*>(self)->options, source, start, count);
}

// ---------------------------------------------------------------------------
// StmtLineReading: GetStmtLineList over one readline in steps, each of a bounded number
// of bytes, a logical line however long cut between its tokens.

struct StmtLineReading {
  PyObject_HEAD
  PyObject* readline;
  ParserOptions options;
  CallState* call;  // null once the reading failed
  bool busy;  // a step is under way (the readline or a creation function may re-enter)
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject gReadingType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void FreeReadingCall(StmtLineReading* self) {
  if (CallState* call = self->call) {
    self->call = nullptr;
    call->~CallState();
    PyMem_Free(call);
  }
}

constexpr char kCreateReadingDoc[] =
    "CreateReading(readline, start=0): the reading of the lines that readline returns, the "
    "first numbered start, in steps taken by its Read.";

PyObject* CreateReading(PyObject* self, PyObject* args) {
  PyObject* readline;
  int start = 0;
  if (!PyArg_ParseTuple(args, "O|i:CreateReading", &readline, &start)) return nullptr;
  if (!PyCallable_Check(readline)) {
    PyErr_SetString(PyExc_TypeError, "readline arg must be a callable");
    return nullptr;
  }
  Ref obj(reinterpret_cast<PyObject*>(PyObject_GC_New(StmtLineReading, &gReadingType)));
  if (!obj) return nullptr;
  auto* reading = reinterpret_cast<StmtLineReading*>(obj.get());
  reading->readline = Py_NewRef(readline);
  reading->options = reinterpret_cast<StmtLineParser*>(self)->options;
  reading->busy = false;
  reading->call = static_cast<CallState*>(PyMem_Malloc(sizeof(CallState)));
  if (!reading->call) {
    PyObject_GC_Track(obj.get());
    return PyErr_NoMemory();
  }
  LineSource source;
  source.readline = readline;
  new (reading->call) CallState(&reading->options, source, nullptr, start);
  PyObject_GC_Track(obj.get());
  return obj.release();
}

constexpr char kReadDoc[] =
    "Read(count=-1, max_bytes=-1): the logical lines that begin in the next count physical "
    "lines, as GetStmtLineList reads them, the line under way finished first; the step "
    "stops early, perhaps inside a line, once it has tokenized max_bytes bytes (-1: no "
    "bound), and the next step goes on from there.";

PyObject* Reading_Read(PyObject* self, PyObject* args) {
  auto* reading = reinterpret_cast<StmtLineReading*>(self);
  int count = -1;
  Py_ssize_t max_bytes = -1;
  if (!PyArg_ParseTuple(args, "|in:Read", &count, &max_bytes)) return nullptr;
  if (count < -1 || max_bytes == 0 || max_bytes < -1) {
    PyErr_SetString(PyExc_ValueError, "count and max_bytes must be positive or -1");
    return nullptr;
  }
  if (reading->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the reading is already taking a step");
    return nullptr;
  }
  if (!reading->call) {
    PyErr_SetString(PyExc_RuntimeError, "the reading failed");
    return nullptr;
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  CallState& call = *reading->call;
  if (!call.more || count == 0) return result.release();
  const long long end_line = call.line_no + count;
  call.result = result.get();
  call.budget = max_bytes;
  reading->busy = true;
  BeginStreamInMemory(call);
  int read;
  do {
    read = ReadLogical(call);
  } while (read > 0 && call.more && call.budget != 0 && (count == -1 || call.line_no < end_line));
  if (EndStreamInMemory(call) < 0) read = -1;
  // Python code runs between steps, so the creation session pauses; it lasts as long as
  // the reading, and what it shares between lines (texts made and interned once) is
  // shared by all of the reading's steps.
  if (read >= 0 && call.session &&
      (call.more ? call.direct->Pause(call.session) : EndSession(call)) < 0) {
    read = -1;
  }
  call.result = nullptr;
  reading->busy = false;
  if (read < 0) {
    FreeReadingCall(reading);
    return nullptr;
  }
  return result.release();
}

int Reading_IsFinished(StmtLineReading* reading) {
  return !reading->call || !reading->call->more;
}

int Reading_clear(PyObject* self) {
  auto* reading = reinterpret_cast<StmtLineReading*>(self);
  // The source borrows the readline: the reading goes with it.
  if (!reading->busy) FreeReadingCall(reading);
  if (!reading->call) Py_CLEAR(reading->readline);
  return 0;
}

void Reading_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* reading = reinterpret_cast<StmtLineReading*>(self);
  FreeReadingCall(reading);
  Py_CLEAR(reading->readline);
  PyObject_GC_Del(self);
}

// The rows that parse a tuple (here, the parser's and the module's) stay on the
// interpreter's own tuple parser: a wrong call is worded as that parser words it ("takes
// at most 3 arguments (4 given)", "function takes exactly 1 argument", "this function got
// an unexpected keyword argument"), its 'i' and 's#' conversions refuse in their own
// words, and callers and tests read those messages.  The shared declarations word a wrong
// call their own way, so they serve only where no such message changes.
PyMethodDef gReadingMethods[] = {
    {"Read", Reading_Read, METH_VARARGS, kReadDoc},
    extkit::Method<Reading_IsFinished, "IsFinished", extkit::AsBool>::NoArgsDef(
        "Whether the input has ended (or the reading failed): Read then answers no line."),
    extkit::kEndMethods};

PyObject* ReadLogicalsFromUtf8(const char* data, Py_ssize_t size, int start, int copy_strings,
                               int skip_whitespace_lines, int remove_comments,
                               int include_line_text) {
  const ParserOptions options{skip_whitespace_lines, copy_strings, remove_comments,
                              &ts::kTokTables, include_line_text};
  LineSource source;
  source.in_memory = true;
  source.data = data;
  source.size = size;
  return ReadLogicals(&options, source, start, -1);
}

int SetDirectCreation(PyObject* fn, const stmttok::tDirectCreation* direct) {
  Py_XSETREF(gCreateLogical, Py_NewRef(fn));
  Py_XSETREF(gDirectOwner, Py_NewRef(fn));
  gDirect = direct;
  return 0;
}

PyMethodDef gParserMethods[] = {
    {"GetStmtLineList", GetStmtLineList, METH_VARARGS, kGetStmtLineListDoc},
    {"CreateReading", CreateReading, METH_VARARGS, kCreateReadingDoc},
    extkit::kEndMethods};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject gParserType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Module functions.

constexpr char kCreateStmtLineParserDoc[] =
    "Create a logical parser object.  Arguments set fields that set \n"
    "parser's behavior for its lifetime.  Signature is:\n"
    " def CreateStmtLineParser(copy_strings = 1, \n"
    "                  skip_whitespace_lines = 1, remove_comments = 1) \n"
    " where copy_strings is a boolean which controls whether string \n"
    "          tokens are copied or if standard common string object is \n"
    "          used, \n"
    "       skip_whitespace_lines is a boolean that controls whether \n"
    "          whitespace lines are skipped, \n"
    "       removed_comments is a boolean that controls whether all comment \n"
    "          tokens are removed from returned logical lines. \n"
    "       include_line_text isa boolean that controls whether to include \n"
    "          copies of logical line original text as the fLineText \n"
    "          attribute in the logical line objects";

// The truth value of an optional argument, true when it is not given.
bool TruthOf(PyObject* arg, int* out) {
  if (!arg) {
    *out = 1;
    return true;
  }
  const int v = PyObject_IsTrue(arg);
  if (v < 0) return false;
  *out = v;
  return true;
}

PyObject* CreateStmtLineParser(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"copy_strings", "skip_whitespace_lines",
                                          "remove_comments", "include_line_text", nullptr};
  PyObject* copy_strings = nullptr;
  PyObject* skip_whitespace_lines = nullptr;
  PyObject* remove_comments = nullptr;
  PyObject* include_line_text = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO", kKeywords, &copy_strings,
                                   &skip_whitespace_lines, &remove_comments,
                                   &include_line_text)) {
    return nullptr;
  }
  Ref obj(reinterpret_cast<PyObject*>(PyObject_New(StmtLineParser, &gParserType)));
  if (!obj) return nullptr;
  auto* parser = reinterpret_cast<StmtLineParser*>(obj.get());
  ParserOptions& options = parser->options;
  if (!TruthOf(skip_whitespace_lines, &options.skip_whitespace_lines) ||
      !TruthOf(remove_comments, &options.remove_comments) ||
      !TruthOf(copy_strings, &options.copy_strings) ||
      !TruthOf(include_line_text, &options.include_line_text)) {
    return nullptr;
  }
  options.tables = &ts::kTokTables;
  return obj.release();
}

PyObject* SetLogicalCreateFunction(PyObject*, PyObject* args) {
  PyObject* fn;
  if (!PyArg_ParseTuple(args, "O", &fn)) return nullptr;
  Py_XSETREF(gCreateLogical, Py_NewRef(fn));
  Py_RETURN_NONE;
}

PyObject* GetFirstCodeUnit(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "s#", &data, &n)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint32_t cp = ts::DecodeUtf8CharAt(p, p + n);
  // A four-byte form above the last code point is no well-formed sequence either.
  if (cp > 0x10FFFF) cp = 0;
  return PyUnicode_FromOrdinal(static_cast<int>(cp));
}

PyMethodDef gModuleMethods[] = {
    {"CreateStmtLineParser",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CreateStmtLineParser)),
     METH_VARARGS | METH_KEYWORDS, kCreateStmtLineParserDoc},
    {"SetLogicalCreateFunction", SetLogicalCreateFunction, METH_VARARGS, nullptr},
    {"_GetFirstCodeUnit", GetFirstCodeUnit, METH_VARARGS, nullptr},
    extkit::kEndMethods};

PyModuleDef gModuleDef = {PyModuleDef_HEAD_INIT, "parsetools.stmtline", nullptr, -1,
                          gModuleMethods, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Initialization.

int AddNew(PyObject* dict, const char* name, PyObject* value) {
  Ref owned(value);
  if (!owned) return -1;
  return PyDict_SetItemString(dict, name, owned.get());
}

PyObject* InitModule() {
  gParserType.tp_name = "parsetools.stmtline.StmtLineParser";
  gParserType.tp_basicsize = sizeof(StmtLineParser);
  gParserType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  gParserType.tp_methods = gParserMethods;
  if (PyType_Ready(&gParserType) < 0) return nullptr;
  gReadingType.tp_name = "parsetools.stmtline.StmtLineReading";
  gReadingType.tp_basicsize = sizeof(StmtLineReading);
  gReadingType.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  gReadingType.tp_traverse = extkit::GcFields<&StmtLineReading::readline>::Traverse;
  gReadingType.tp_clear = Reading_clear;
  gReadingType.tp_dealloc = Reading_dealloc;
  gReadingType.tp_methods = gReadingMethods;
  if (PyType_Ready(&gReadingType) < 0) return nullptr;

  Ref module(PyModule_Create2(&gModuleDef, PYTHON_API_VERSION));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  if (!dict) return nullptr;
  Ref io(PyImport_ImportModule("_io"));
  if (!io) return nullptr;
  Py_XSETREF(gBytesIOType, PyObject_GetAttrString(io.get(), "BytesIO"));
  if (!gBytesIOType) return nullptr;
  for (auto [name, text] : {std::pair{&gGetValueName, "getvalue"}, std::pair{&gTellName, "tell"},
                            std::pair{&gSeekName, "seek"}}) {
    Py_XSETREF(*name, PyUnicode_InternFromString(text));
    if (!*name) return nullptr;
  }

  for (int i = 0; i < kKindCount; ++i) {
    if (gKindBytes[i]) {
      PyErr_BadInternalCall();
      return nullptr;
    }
    gKindBytes[i] = PyBytes_FromString(kKinds[i].text);
    if (!gKindBytes[i] || PyDict_SetItemString(dict, kKinds[i].name, gKindBytes[i]) < 0) {
      return nullptr;
    }
  }

  Ref class_kind(PyUnicode_FromString("class def"));
  Ref function_kind(PyUnicode_FromString("function def"));
  Ref generic_kind(PyUnicode_FromString("generic attribute"));
  Ref imported_kind(PyUnicode_FromString("imported attribute"));
  if (!class_kind || !function_kind || !generic_kind || !imported_kind) return nullptr;
  if (PyDict_SetItemString(dict, "kClassAttribKind", class_kind.get()) < 0 ||
      PyDict_SetItemString(dict, "kFunctionAttribKind", function_kind.get()) < 0 ||
      PyDict_SetItemString(dict, "kGenericAttribKind", generic_kind.get()) < 0 ||
      PyDict_SetItemString(dict, "kImportedAttribKind", imported_kind.get()) < 0 ||
      AddNew(dict, "kClassAttribInfo", PyTuple_Pack(2, class_kind.get(), Py_None)) < 0 ||
      AddNew(dict, "kFunctionAttribInfo", PyTuple_Pack(2, function_kind.get(), Py_None)) < 0 ||
      AddNew(dict, "kGenericAttribInfo", PyTuple_Pack(2, generic_kind.get(), Py_None)) < 0 ||
      AddNew(dict, "COMMENT_TOKEN", PyLong_FromLong(ts::kTokenId_COMMENT)) < 0 ||
      extkit::Export(module.get(), stmttok::kSetDirectCreation, SetDirectCreation) < 0 ||
      extkit::Export(module.get(), stmttok::kReadLogicalsFromUtf8, ReadLogicalsFromUtf8) < 0) {
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace stmtline

PyMODINIT_FUNC PyInit_stmtline() {
  PyObject* module = stmtline::InitModule();
  if (!module) extkit::RaiseChained(PyExc_ImportError, "can't initialize stmtline module.");
  return module;
}
