// pysource.srccodetools: the non-nested text scanner and its class, string-literal
// prefixes, the argument record, the comma-separated items scanner, parameter, call
// and type-parameter list parsing, single-argument parsing and the module's load
// steps.  Positions are code-point indices into a str; ranges are half-open.
#include "pysource/srccodetools.h"

#include <initializer_list>
#include <utility>

#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/freelist.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/textkit.h"

namespace srccodetools {
namespace {

using extkit::Ref;
using textkit::AdjustPosArg;
using textkit::inline_py::ToFlag;

// ---------------------------------------------------------------------------
// Module state, set at load.

Py_ssize_t gSysMaxsize = PY_SSIZE_T_MAX;  // the default of every end position
// Set at the start of Body and read by ParseDefSubscripts, which looks a function up in this
// module's dict.
PyObject* gModule = nullptr;
// TakeNonNestedScanner empties the pool and ScannerRelease refills it, so a scan begun while
// another is running finds None here and gets a scanner of its own.
PyObject* gCachedNonNestedScanner = nullptr;  // pool: None or one idle scanner
// Emptied by AcquireCommaSeperatedItemsScanner and refilled by CommaRelease. Null would be taken
// for a scanner, so None has to be in place before the first use.
PyObject* gCachedCommaScanner = nullptr;      // pool: None or one idle scanner
// Lets _replace tell an argument that was not given from an explicit None, which is a valid new
// value for the text fields.
PyObject* gUnsetMarker = nullptr;  // the default of every parameter of _replace
// The callable that ArgReduce puts into its result; taken from the module once the module
// functions have been added.
PyObject* gUnpickleArgTextInfo = nullptr;
// Scan states holding only their stop characters, set at load: each scan of an item
// list (",", ":", "=", "*") or an argument list (the same and "/") starts from a copy.
tNonNestedScanStruct gCommaStops{};
// Scans copy this and set their range on the copy. It is not scanned itself, so its stop
// characters stay as they were set at load.
tNonNestedScanStruct gArgStops{};

// Interned at load.
PyObject* gCommaStr = nullptr;
// The globals own these strings. The parsers hand them on borrowed, and whoever stores one takes a
// reference.
PyObject* gColonStr = nullptr;
PyObject* gEqualStr = nullptr;
PyObject* gStarStr = nullptr;
PyObject* gSlashStr = nullptr;
PyObject* gWalrusStr = nullptr;      // ":="
PyObject* gDoubleStarStr = nullptr;  // "**"
PyObject* gColonSpaceStr = nullptr;  // ": "
// What GetStringNonRawPrefixChar answers when there is no such letter.
PyObject* gNulStr = nullptr;         // the one-character str of code 0
PyObject* gParseItemsName = nullptr;     // "_ParseArgOrSubscriptItems"
// Names the one keyword argument of the vectorcall in ParseDefSubscripts.
PyObject* gAreSubscriptsKwnames = nullptr;  // ("are_subscripts",)
PyObject* gNonNestedFindName = nullptr;

// Both tokenizer entry points are null until ImportDependencies has run; a scan needs this one as
// soon as it meets a quote.
quickget::GetTokenEnd_fn* gGetTokenEnd = nullptr;
quickget::GetTokenType_fn* gGetTokenType = nullptr;
// Imported for their layout checks: they make octetbuf, textkit and _quickget load.
octetbuf::WritableOctetBufClass gWriter;
octetbuf::EncodedOctetBufReaderClass gReader;

// No garbage collection: the one object a scanner holds is a str or None, and neither can be part
// of a cycle.
PyTypeObject gScannerType = extkit::StaticType(
    "pysource.srccodetools.CNonNestedScanner", sizeof(CNonNestedScanner), Py_TPFLAGS_DEFAULT);
// The object fields are exact strings or None, so records cannot form cycles and need no garbage
// collection either.
PyTypeObject gArgType = extkit::StaticType("pysource.srccodetools.CArgTextInfo",
                                           sizeof(CArgTextInfo), Py_TPFLAGS_DEFAULT);
// Unlike the other two classes this one holds a list that Python code can reach and add to, so it
// could become part of a cycle and is tracked.
PyTypeObject gCommaType =
    extkit::StaticType("pysource.srccodetools.CCommaSeperatedItemsScanner",
                       sizeof(CCommaSeperatedItemsScanner), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

inline PyObject* AsObject(void* p) { return static_cast<PyObject*>(p); }
inline CNonNestedScanner* AsScanner(PyObject* o) { return reinterpret_cast<CNonNestedScanner*>(o); }
inline CArgTextInfo* AsArg(PyObject* o) { return reinterpret_cast<CArgTextInfo*>(o); }
inline CCommaSeperatedItemsScanner* AsComma(PyObject* o) {
  return reinterpret_cast<CCommaSeperatedItemsScanner*>(o);
}

// Gives a new reference to the interpreter's shared empty string.
PyObject* EmptyStr() { return Py_GetConstant(Py_CONSTANT_EMPTY_STR); }

// The result kind of the scanners' steps that answer 0 when done: -1 fails.
struct AsZero {
  using CType = int;
  static constexpr int kError = -1;
  // Any negative result counts as failure, so bodies that answer -2 fit here as well as those that
  // answer -1; the exception must already be set.
  static PyObject* ToPython(int r) { return r < 0 ? nullptr : PyLong_FromLong(0); }
};

using extkit::Arg;
using extkit::Function;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using TextOrNone = extkit::Exact<&PyUnicode_Type, true>;

// The length of a text, which must be exactly a str: None fails as len(None) does,
// anything else with "Expected str, got <type>".
bool TextLength(PyObject* s, Py_ssize_t* n) {
  // Subclasses of str are turned away too. *n is written only on success.
  if (PyUnicode_CheckExact(s)) {
    *n = PyUnicode_GET_LENGTH(s);
    return true;
  }
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
  } else {
    extkit::RaiseExpected("str", s);
  }
  return false;
}

using extkit::RaiseNotSubscriptable;

// The code point s[i] reads: a negative i counts from the end.
bool CharAtIndex(PyObject* s, Py_ssize_t i, Py_UCS4* c) {
  if (!PyUnicode_Check(s)) {
    RaiseNotSubscriptable(s);
    return false;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // With "abc", -1 becomes 2 and reads "c", while -4 becomes -1 and raises IndexError like a
  // position past the end.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return false;
  }
  *c = PyUnicode_READ_CHAR(s, i);
  return true;
}

// s[start:end] with slice semantics; the whole text is s itself.
PyObject* SliceOf(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  if (!PyUnicode_Check(s)) {
    RaiseNotSubscriptable(s);
    return nullptr;
  }
  // Brings both positions into 0..length: for "abcde", start -2 and end 100 become 3 and 5, which
  // gives "de".
  PySlice_AdjustIndices(PyUnicode_GET_LENGTH(s), &start, &end, 1);
  // Covers a reversed range as well as an empty one.
  if (start >= end) return EmptyStr();
  return PyUnicode_Substring(s, start, end);
}

// s[start:end], with `strip` first moving start and end past white space (what
// str.isspace accepts) at either end; each character read indexes as s[i] does.
// Equal positions give the empty string before anything is read.
PyObject* StrippedSlice(PyObject* s, Py_ssize_t start, Py_ssize_t end, bool strip) {
  if (strip && start < end) {
    // With both positions inside the text the characters can be read straight from the buffer. For
    // "  ab " with 0 and 5 the loops move to 2 and 4, giving "ab"; text that is all white space
    // lets start meet end.
    if (PyUnicode_Check(s) && start >= 0 && end <= PyUnicode_GET_LENGTH(s)) {
      const int kind = PyUnicode_KIND(s);
      const void* data = PyUnicode_DATA(s);
      while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
      while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    } else {
      // Reached when a position is negative or past the end, or when s is not a str; CharAtIndex
      // settles each of these character by character.
      Py_UCS4 c;
      for (; start < end; ++start) {
        if (!CharAtIndex(s, start, &c)) return nullptr;
        if (!Py_UNICODE_ISSPACE(c)) break;
      }
      // An end past the text fails when stripping: "ab" with 0 and 5 reads index 4 and raises
      // IndexError. Without strip the same range is clamped by SliceOf and gives "ab".
      for (; end > start; --end) {
        if (!CharAtIndex(s, end - 1, &c)) return nullptr;
        if (!Py_UNICODE_ISSPACE(c)) break;
      }
    }
  }
  if (start == end) return EmptyStr();
  return SliceOf(s, start, end);
}

PyObject* GetStrippedSlice(PyObject* orig, Py_ssize_t start_i, Py_ssize_t end_i) {
  // The positions go on as they are, not clamped first. StrippedPart is the variant that clamps.
  return StrippedSlice(orig, start_i, end_i, true);
}

// ---------------------------------------------------------------------------
// The scan state.

// Where every search stops, whatever the stop table holds: brackets and quotes.
struct NestingOrQuoteTable {
  // Indexed by code point, so a reader must check that the character is below 128 first.
  bool at[128] = {};
  constexpr NestingOrQuoteTable() {
    for (const char c : "()[]{}'\"") {
      // The loop also visits the terminating NUL of the literal, which must not become a stop.
      if (c) at[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr NestingOrQuoteTable kNestingOrQuote;

// All eight entries are compared, set or not, so that the test has no branch.
template <class Char, class Stop>
inline bool IsStopChar(Char c, const Stop* stops) {
  bool hit = false;
  // The stop table is 16 bits wide or narrower than the text's characters, so each entry is cast
  // to the text's type before it is compared.
  for (int k = 0; k < kMaxStopChars; ++k) hit |= c == static_cast<Char>(stops[k]);
  return hit;
}

template <class Char, class Stop>
Py_ssize_t FindCandidate(const Char* text, Py_ssize_t from, Py_ssize_t end, const Stop* stops) {
  for (Py_ssize_t i = from; i < end; ++i) {
    const Char c = text[i];
    // The range test guards the 128-entry table; a character from 128 up can still match one of
    // the stop characters.
    if ((c < 128 && kNestingOrQuote.at[c]) || IsStopChar(c, stops)) return i;
  }
  return end;
}

// Whether a scan of a 1-byte text stops at `c`.
inline bool IsCandidate8(const tNonNestedScanStruct* st, Py_UCS1 c) {
  // The upper two bits of the character pick the word and the lower six the bit: "," is 44, so
  // word 0, bit 44; "[" is 91, so word 1, bit 27.
  return (st->fCandidates8[c >> 6] >> (c & 63)) & 1;
}

// The brackets and quotes as fCandidates8 bits.
struct NestingOrQuoteBits {
  // Built at compile time from the table above, so that a 1-byte text needs one lookup per
  // character in place of a table test and eight comparisons.
  uint64_t words[4] = {};
  constexpr NestingOrQuoteBits() {
    for (int c = 0; c < 128; ++c) {
      if (kNestingOrQuote.at[c]) words[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
};
constexpr NestingOrQuoteBits kNestingOrQuoteBits;

// The bits of fCandidates8 from the 1-byte stop characters.
void SetCandidates8(tNonNestedScanStruct* st) {
  // Starts from the brackets and quotes and adds the stop characters. The words have to be rebuilt
  // whenever fStopChars8 changes; copying the whole struct carries them along.
  for (int k = 0; k < 4; ++k) st->fCandidates8[k] = kNestingOrQuoteBits.words[k];
  for (const uint8_t c : st->fStopChars8) st->fCandidates8[c >> 6] |= uint64_t{1} << (c & 63);
}

// The first position after fPos that holds a stop character, a bracket or a quote;
// fEnd when there is none.
Py_ssize_t FindNextNestingOrStopChar(const tNonNestedScanStruct* st) {
  // The character at fPos has been dealt with already. StartNonNestedScan sets fPos one before the
  // range, so the first search begins at its first character.
  const Py_ssize_t from = st->fPos + 1;
  switch (st->fTextKind) {
    case PyUnicode_1BYTE_KIND: {
      const auto* text = static_cast<const Py_UCS1*>(st->fTextData);
      Py_ssize_t i = from;
      while (i < st->fEnd && !IsCandidate8(st, text[i])) ++i;
      return i;
    }
    case PyUnicode_2BYTE_KIND:
      // Wider texts go through the 16-bit stop table, one character at a time.
      return FindCandidate(static_cast<const Py_UCS2*>(st->fTextData), from, st->fEnd,
                           st->fStopChars16);
    default:
      return FindCandidate(static_cast<const Py_UCS4*>(st->fTextData), from, st->fEnd,
                           st->fStopChars16);
  }
}

// What one advance of the scan reports.
enum class Step { kError, kEnd, kStop, kQuote, kOther };

// Classifies with the 16-bit table whatever the text's width.
Step Classify(const tNonNestedScanStruct* st, Py_UCS4 c) {
  // Stop characters are tested first, so a quote that is also a stop character is reported as a
  // stop. The next advance still skips the literal it opens.
  if (IsStopChar(c, st->fStopChars16)) return Step::kStop;
  if (c == '\'' || c == '"') return Step::kQuote;
  return Step::kOther;
}

Step MoveTo(tNonNestedScanStruct* st, Py_ssize_t pos) {
  // Stored even when it lies beyond fEnd, which happens when a string literal runs past the range.
  // Tests for the end therefore use >= and not ==.
  st->fPos = pos;
  if (pos >= st->fEnd) {
    // Code 0 marks the end of the range for the callers, which read it next to the stop character
    // they look for.
    st->fChar = 0;
    return Step::kEnd;
  }
  st->fChar = PyUnicode_READ(st->fTextKind, st->fTextData, pos);
  return Classify(st, st->fChar);
}

// The string literal opening at fPos ends where the tokenizer says, possibly beyond
// fEnd.
Step AdvanceBeyondString(PyObject* text, tNonNestedScanStruct* st) {
  Py_ssize_t after = gGetTokenEnd(text, st->fPos, 0);
  // The pending exception is what makes -1 a failure.
  if (after == -1 && PyErr_Occurred()) return Step::kError;
  // The tokenizer always passes the opening quote; a position that did not advance
  // would repeat this step for ever.
  if (after <= st->fPos) after = st->fPos + 1;
  // MoveTo is about to read the character at `after`, so a position before fEnd must also lie
  // inside the text.
  if (after < st->fEnd && after >= PyUnicode_GET_LENGTH(text)) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return Step::kError;
  }
  return MoveTo(st, after);
}

// One advance from the current character; fPos is before fEnd.
Step Advance(PyObject* text, tNonNestedScanStruct* st) {
  // Applies the effect of the character the scan is leaving, then searches for the next one.
  switch (st->fChar) {
    case '(':
    case '[':
    case '{':
      // The level changes when the scan leaves a bracket, not when it arrives there. An opening
      // bracket used as a stop character is thus seen at the outer level, and the matching closing
      // one at the inner level.
      ++st->fNestingLevel;
      break;
    case ')':
    case ']':
    case '}':
      // Kinds of brackets are not matched against each other. A closing bracket without an opener
      // takes the level to -1, and stops are not reported until another opener brings it back to
      // 0.
      --st->fNestingLevel;
      break;
    case '\'':
    case '"':
      // The literal is passed over as one token, so brackets and stop characters inside it have no
      // effect.
      return AdvanceBeyondString(text, st);
    default:
      break;
  }
  return MoveTo(st, FindNextNestingOrStopChar(st));
}

// 1 when a step was made, to the next stop character at level 0 or to the end of the
// range; 0 when the scan had already finished; -1 with an exception.
int NonNestedScanNext(PyObject* text, tNonNestedScanStruct* st) {
  // The step that reaches the end still answers 1; this 0 comes on the call after it.
  if (st->fPos >= st->fEnd) return 0;
  // Without a text there is no buffer to read, so a range that claims to have characters left is
  // refused.
  if (!st->fTextData) {
    PyErr_SetNone(PyExc_ValueError);
    return -1;
  }
  // For "f(a, b), c" with "," as the stop, the comma at 3 is met at level 1 and passed over, the
  // one at 7 is reported at level 0, and the next call runs to the end at 10.
  for (;;) {
    const Step step = Advance(text, st);
    if (step == Step::kError) return -1;
    if (step == Step::kEnd || (step == Step::kStop && st->fNestingLevel == 0)) return 1;
  }
}

// Entry i of both stop tables from the one-character str (or None) s.
int SetNonNestedStopChar(tNonNestedScanStruct* st, Py_ssize_t i, PyObject* s) {
  // A tuple with a ninth stop character fails here.
  if (i < 0 || i >= kMaxStopChars) {
    PyErr_Format(PyExc_ValueError, "There can only be 8 stop chars: i=%zd", i);
    return -1;
  }
  if (s == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  // Relies on the caller having checked that s is a str.
  if (PyUnicode_GET_LENGTH(s) != 1) {
    PyErr_Format(PyExc_ValueError, "Length of stop char str instance is not 1: s=%R", s);
    return -1;
  }
  const Py_UCS4 c = PyUnicode_READ_CHAR(s, 0);
  // The largest code of each width is left out.
  if (c <= 0xFFFE) st->fStopChars16[i] = static_cast<uint16_t>(c);
  // A character that fits goes into both tables: the search through a 1-byte text uses the bits
  // made from this one, while Classify reads the 16-bit one for texts of any width.
  if (c <= 0xFE) st->fStopChars8[i] = static_cast<uint8_t>(c);
  return 0;
}

// Points the scan state `st`, its stop characters kept, at text[start:end] from the
// start.
void StartNonNestedScan(tNonNestedScanStruct* st, PyObject* text, Py_ssize_t start,
                        Py_ssize_t end) {
  // Points into the text's own buffer without holding a reference, so the text must outlive the
  // scan. The scanner classes see to that with fToScan.
  st->fTextData = PyUnicode_DATA(text);
  st->fTextKind = PyUnicode_KIND(text);
  st->fStart = start;
  st->fEnd = end;
  // One before the range, so the first search starts at `start` itself. An empty range, such as 0
  // to 0, therefore still gives one step, to its end, before the scan counts as finished.
  st->fPos = start - 1;
  // With 0 as the current character the first advance changes no level and skips no literal.
  st->fChar = 0;
  st->fNestingLevel = 0;
}

// The stop characters from one str or a tuple of up to eight; any other value sets
// none.  A failure leaves the entries set before it.
int ReadStopChars(tNonNestedScanStruct* st, PyObject* stop_chars) {
  // A single str fills entry 0; the other entries keep what they held.
  if (PyUnicode_Check(stop_chars)) {
    if (!PyUnicode_CheckExact(stop_chars)) {
      extkit::RaiseExpected("str", stop_chars);
      return -1;
    }
    return SetNonNestedStopChar(st, 0, stop_chars);
  }
  if (PyTuple_Check(stop_chars)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stop_chars); ++i) {
      PyObject* s = PyTuple_GET_ITEM(stop_chars, i);
      // None passes this check so that SetNonNestedStopChar can raise the error len(None) gives.
      if (s != Py_None && !PyUnicode_CheckExact(s)) {
        extkit::RaiseExpected("str", s);
        return -1;
      }
      if (SetNonNestedStopChar(st, i, s) < 0) return -1;
    }
  }
  return 0;
}

// ReadStopChars with the 1-byte scan's bits made from what it set.
int SetNonNestedStopChars(tNonNestedScanStruct* st, PyObject* stop_chars) {
  const int r = ReadStopChars(st, stop_chars);
  // Done after a failure too, so the bits agree with the entries that were set before it.
  SetCandidates8(st);
  return r;
}

// Starts a scan of text[start:end] (0 <= start, end <= len(text), text exactly a
// str) that stops at `stop_chars`, as SetNonNestedStopChars reads them.
int InitNonNestedScan(tNonNestedScanStruct* st, PyObject* text, Py_ssize_t start,
                      Py_ssize_t end, PyObject* stop_chars) {
  *st = tNonNestedScanStruct{};
  // The state has just been reset, so stop characters of an earlier scan cannot linger. If the new
  // ones are refused, the range is already in place but the caller gets -1.
  StartNonNestedScan(st, text, start, end);
  return SetNonNestedStopChars(st, stop_chars);
}

// ---------------------------------------------------------------------------
// CNonNestedScanner.

extern const CNonNestedScanner_vtab kScannerVtab;
// Scanners are made and dropped often; Scanner_tp_dealloc gives them back to this list and
// NewScanner takes them from it.
extkit::FreeList<CNonNestedScanner, 10> gScannerFree{&gScannerType};

CNonNestedScanner* NewScanner() {
  CNonNestedScanner* self = gScannerFree.Take();
  if (!self) return nullptr;
  // An object from the free list comes with its text field cleared by the dealloc, so the table
  // and the field are set again here.
  self->vtab = &kScannerVtab;
  self->fToScan = Py_NewRef(Py_None);
  return self;
}

int ScannerClear(CNonNestedScanner* self) {
  // The scan state points into the text's buffer, so it is reset before the reference to the text
  // is given up.
  self->_fNonNestedScanStruct = tNonNestedScanStruct{};
  extkit::SetField(self->fToScan, Py_None);
  self->fCurrChar = 0;
  self->fCurrIndex = -1;
  return 0;
}

// The scanner's own fields at the start of a scan of `to_scan`.
void ScannerBegin(CNonNestedScanner* self, PyObject* to_scan) {
  // Leaves the scan state alone, which may still point into the previous text. The caller has to
  // start the state on the new text right after this.
  extkit::SetField(self->fToScan, to_scan);
  self->fCurrChar = 0;
  self->fCurrIndex = -1;
}

int ScannerInitWith(CNonNestedScanner* self, PyObject* to_scan, PyObject* to_find,
                    const NonNestedScannerInitArgs* opt) {
  Py_ssize_t n;
  // Checked before any field changes, so a wrong text leaves an earlier scan as it was.
  if (!TextLength(to_scan, &n)) return -2;
  // Entry 0 of the options is the start and entry 1 the end. A missing one stands for the text's
  // own bound, and AdjustPosArg fits both to the length.
  const Py_ssize_t start = AdjustPosArg(extkit::OptGiven(opt, 0) ? opt->to_scan_start_i : 0, n);
  const Py_ssize_t end = AdjustPosArg(extkit::OptGiven(opt, 1) ? opt->to_scan_end_i : kMaxEnd, n);
  ScannerBegin(self, to_scan);
  if (InitNonNestedScan(&self->_fNonNestedScanStruct, to_scan, start, end, to_find) < 0) return -2;
  return 0;
}

int ScannerDone(CNonNestedScanner* self) {
  // False before the first Next even for an empty range, since the position then stands one before
  // the end.
  return self->_fNonNestedScanStruct.fPos >= self->_fNonNestedScanStruct.fEnd;
}

int ScannerNext(CNonNestedScanner* self) {
  tNonNestedScanStruct* st = &self->_fNonNestedScanStruct;
  // The last reported position and character stay readable after the scan has finished.
  if (st->fPos >= st->fEnd) return 0;
  if (NonNestedScanNext(self->fToScan, st) < 0) return -2;
  // Copied only after a successful step. The position can lie past the range's end when a string
  // literal at its end does.
  self->fCurrIndex = st->fPos;
  self->fCurrChar = st->fChar;
  return 1;
}

int ScannerRelease(CNonNestedScanner* self) {
  // Clearing first means that a pooled scanner keeps no text alive. One scanner is pooled at most;
  // another simply goes when its last reference does. The caller must not use it afterwards, as
  // the next taker may receive the same object.
  ScannerClear(self);
  if (gCachedNonNestedScanner == Py_None) extkit::SetField(gCachedNonNestedScanner, AsObject(self));
  return 0;
}

// The entries are matched to the table's fields by position, so their order here must follow the
// struct.
const CNonNestedScanner_vtab kScannerVtab = {ScannerInitWith, ScannerClear, ScannerNext,
                                             ScannerDone, ScannerRelease};

// The pooled scanner, or a new one when the pool is empty.
Ref TakeNonNestedScanner() {
  if (gCachedNonNestedScanner == Py_None) return Ref(AsObject(NewScanner()));
  // The pool's reference passes to the caller, and None takes its place before anyone else can
  // look.
  Ref scanner = Ref::steal(gCachedNonNestedScanner);
  gCachedNonNestedScanner = Py_NewRef(Py_None);
  return scanner;
}

CNonNestedScanner* AcquireNonNestedScanner(PyObject* text, PyObject* to_find,
                                           const AcquireNonNestedScannerArgs* opt) {
  Ref scanner = TakeNonNestedScanner();
  if (!scanner) return nullptr;
  NonNestedScannerInitArgs range;
  // Both positions are marked as given; one the caller left out keeps the value the record starts
  // with.
  range.n = 2;
  if (extkit::OptGiven(opt, 0)) range.to_scan_start_i = opt->to_scan_start_i;
  if (extkit::OptGiven(opt, 1)) range.to_scan_end_i = opt->to_scan_end_i;
  // On failure the reference held here frees the scanner. It does not return to the pool, which
  // stays empty until some scanner is released.
  if (ScannerInitWith(AsScanner(scanner.get()), text, to_find, &range) < 0) return nullptr;
  return AsScanner(scanner.release());
}

PyObject* Scanner_tp_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CNonNestedScanner", args, kwds)) return nullptr;
  return AsObject(NewScanner());
}

void Scanner_tp_dealloc(PyObject* obj) {
  auto* self = AsScanner(obj);
  // The text goes first, as the object's memory may be handed out again by the free list.
  Py_CLEAR(self->fToScan);
  gScannerFree.Give(self);
}

PyObject* Scanner_GetCurrChar(PyObject* obj, void*) {
  // Before the first stop and at the end the stored code is 0, which reads as a one-character
  // string and not as an empty one.
  return PyUnicode_FromOrdinal(static_cast<int>(AsScanner(obj)->fCurrChar));
}

PyGetSetDef gScannerGetSet[] = {
    {"fCurrChar", Scanner_GetCurrChar, nullptr,
     "Character of the last stop reported by Next; the NUL character for the end.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gScannerMembers[] = {
    {"fToScan", Py_T_OBJECT_EX, offsetof(CNonNestedScanner, fToScan), Py_READONLY,
     "The text being scanned, or None."},
    {"fCurrIndex", Py_T_PYSSIZET, offsetof(CNonNestedScanner, fCurrIndex), Py_READONLY,
     "Position of the last stop reported by Next; -1 before the first."},
    {nullptr, 0, 0, 0, nullptr}};

// Both pickling methods of the scanners: their scan state has no Python form.
PyObject* RefusePickling(PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "self._fNonNestedScanStruct cannot be converted to a Python object for "
                  "pickling");
  return nullptr;
}

// pickle and copy ask for __reduce_ex__ before __reduce__, so both have to refuse.
PyObject* RefusePicklingEx(PyObject* self, PyObject*) { return RefusePickling(self); }

using RefuseReduce = Method<RefusePickling, "__reduce__", extkit::AsObject<>>;
using RefuseReduceEx =
    Method<RefusePicklingEx, "__reduce_ex__", extkit::AsObject<>, Arg<"protocol">>;

// A function and not a constant, because the value is read from sys when the module loads.
Py_ssize_t SysMaxsize() { return gSysMaxsize; }

// (to_scan, to_find, to_scan_start_i=0, to_scan_end_i=sys.maxsize): the whole range is
// passed on.
template <class Record>
Record ScanRange(Py_ssize_t start, Py_ssize_t end) {
  Record range;
  // Marks both positions as given, so the callee uses them without its own defaults.
  range.n = 2;
  range.to_scan_start_i = start;
  range.to_scan_end_i = end;
  return range;
}

int ScannerInitWithForm(CNonNestedScanner* self, PyObject* to_scan, PyObject* to_find,
                        Py_ssize_t start, Py_ssize_t end) {
  const auto range = ScanRange<NonNestedScannerInitArgs>(start, end);
  return ScannerInitWith(self, to_scan, to_find, &range);
}

CNonNestedScanner* AcquireNonNestedScannerForm(PyObject* to_scan, PyObject* to_find,
                                               Py_ssize_t start, Py_ssize_t end) {
  const auto range = ScanRange<AcquireNonNestedScannerArgs>(start, end);
  return AcquireNonNestedScanner(to_scan, to_find, &range);
}

// The text may be None as far as the argument check goes; TextLength then raises the error that
// len(None) gives.
PyMethodDef gScannerMethods[] = {
    Method<ScannerInitWithForm, "InitWith", AsZero, Arg<"to_scan", TextOrNone>, Arg<"to_find">,
           Opt<"to_scan_start_i", extkit::Size, 0>,
           Opt<"to_scan_end_i", extkit::Size, SysMaxsize>>::Def(
                        "InitWith($self, /, to_scan, to_find, to_scan_start_i=0, "
                        "to_scan_end_i=sys.maxsize)\n--\n\n"
                        "Starts a scan of to_scan[to_scan_start_i:to_scan_end_i] for the stop\n"
                        "character or tuple of up to 8 stop characters to_find."),
    Method<ScannerClear, "Clear", AsZero>::NoArgsDef("Clear($self, /)\n--\n\nDrops the text."),
    Method<ScannerNext, "Next", extkit::AsBool>::NoArgsDef(
        "Next($self, /)\n--\n\n"
        "Steps to the next stop character outside brackets and string literals, or to\n"
        "the end of the range; False when the scan had already finished."),
    Method<ScannerDone, "Done", extkit::AsBool>::NoArgsDef(
        "Done($self, /)\n--\n\nWhether the scan has reached the end of its range."),
    Method<ScannerRelease, "Release", AsZero>::NoArgsDef(
        "Release($self, /)\n--\n\nClears the scanner and returns it to the pool."),
    RefuseReduce::NoArgsDef(),
    RefuseReduceEx::OneArgDef(),
    extkit::kEndMethods};

// One scan step over the whole text, through the class or through a bare state.
int InnerTestNonNestedPerformance(PyObject* to_scan, PyObject* to_find, bool use_scanner_class) {
  if (use_scanner_class) {
    Ref scanner(AsObject(AcquireNonNestedScanner(to_scan, to_find, nullptr)));
    if (!scanner) return -1;
    CNonNestedScanner* sc = AsScanner(scanner.get());
    if (ScannerInitWith(sc, to_scan, to_find, nullptr) < 0 || ScannerNext(sc) < 0) return -1;
    ScannerRelease(sc);
    return 0;
  }
  Py_ssize_t n;
  if (!TextLength(to_scan, &n)) return -1;
  // The bare state holds no reference to the text; the caller's argument keeps it alive for this
  // one step.
  tNonNestedScanStruct st;
  if (InitNonNestedScan(&st, to_scan, 0, n, to_find) < 0) return -1;
  return NonNestedScanNext(to_scan, &st) < 0 ? -1 : 0;
}

int InnerTestNonNestedPerformanceForm(PyObject* to_scan, PyObject* to_find, int use_class) {
  return InnerTestNonNestedPerformance(to_scan, to_find, use_class);
}

int TestNonNestedPerformance(PyObject* to_scan, PyObject* to_find, Py_ssize_t n, int use_class) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (InnerTestNonNestedPerformance(to_scan, to_find, use_class) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// String-literal prefixes.

// Normalises start and end against the length of s slice-style.
bool NormaliseRange(PyObject* s, Py_ssize_t* start, Py_ssize_t* end) {
  // The caller's positions are rewritten only when the text is accepted.
  Py_ssize_t n;
  if (!TextLength(s, &n)) return false;
  *start = AdjustPosArg(*start, n);
  *end = AdjustPosArg(*end, n);
  return true;
}

// Whether the tokenizer reads a string literal at the start of s[start:end] (already
// normalised): 1 or 0, -2 with an exception.
int StringStartsAt(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  Ref part;
  if (start == 0 && end == PyUnicode_GET_LENGTH(s)) {
    part = Ref::borrow(s);
  } else {
    // The tokenizer is given just the part, so it cannot look at characters beyond `end` when it
    // decides what the token is.
    part = Ref(start < end ? PyUnicode_Substring(s, start, end) : EmptyStr());
    if (!part) return -2;
  }
  quickget::GetTokenTypeArgs opt;
  opt.n = 2;
  const int type = gGetTokenType(part.get(), &opt);
  // -2 is the tokenizer's failure value; any other value is a token type to compare.
  if (type == -2) return -2;
  return type == tokstep::kTokenId_STRING;
}

template <class Record>
void RangeOf(const Record* opt, Py_ssize_t* start, Py_ssize_t* end) {
  *start = extkit::OptGiven(opt, 0) ? opt->start : 0;
  *end = extkit::OptGiven(opt, 1) ? opt->end : kMaxEnd;
}

int IsStringStart(PyObject* s, const IsStringStartArgs* opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  // After this both positions lie within the text, which StringStartsAt relies on when it cuts out
  // the part.
  if (!NormaliseRange(s, &start, &end)) return -2;
  return StringStartsAt(s, start, end);
}

inline bool IsQuote(Py_UCS4 c) { return c == '\'' || c == '"'; }

// The prefix letters need at most the three positions before the quote.
constexpr Py_ssize_t kMaxPrefixScan = 3;

PyObject* GetStringPrefixImpl(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  if (!NormaliseRange(s, &start, &end)) return nullptr;
  const int is_string = StringStartsAt(s, start, end);
  if (is_string < 0) return nullptr;
  // The letters are looked at only after the tokenizer has confirmed a literal, so a name such as
  // rb without a quote gives no prefix.
  if (is_string) {
    // Reads at most positions start to start + 2. For rb'x' the quote is met at 2 and the prefix
    // is "rb"; for 'x' it is met at 0 and the slice is empty.
    for (Py_ssize_t i = start; i < end && i < start + kMaxPrefixScan; ++i) {
      if (IsQuote(PyUnicode_READ_CHAR(s, i))) return SliceOf(s, start, i);
    }
  }
  return EmptyStr();
}

PyObject* GetStringPrefix(PyObject* s, const GetStringPrefixArgs* opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  return GetStringPrefixImpl(s, start, end);
}

// The first prefix letter other than a lower-case r, or the NUL character.
PyObject* GetStringNonRawPrefixChar(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  if (!NormaliseRange(s, &start, &end)) return nullptr;
  const int is_string = StringStartsAt(s, start, end);
  if (is_string < 0) return nullptr;
  if (is_string) {
    // For rb'x' the r is passed over and "b" is the answer; for r'x' the quote ends the loop and
    // the NUL character is returned. A capital R is not passed over and is itself the answer.
    for (Py_ssize_t i = start; i < end && i < start + kMaxPrefixScan; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
      if (IsQuote(c)) break;
      if (c != 'r') return PyUnicode_FromOrdinal(static_cast<int>(c));
    }
  }
  return Py_NewRef(gNulStr);
}

// (s, start=0, end=sys.maxsize), the range always passed.
int IsStringStartForm(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
  IsStringStartArgs range;
  range.n = 2;
  range.start = start;
  range.end = end;
  return IsStringStart(s, &range);
}

template <auto Body, extkit::FixedName Name, class Result>
using StringFn = Function<Body, Name, Result, Arg<"s", TextOrNone>, Opt<"start", extkit::Size, 0>,
                          Opt<"end", extkit::Size, SysMaxsize>>;

// ---------------------------------------------------------------------------
// CArgTextInfo.

extern const CArgTextInfo_vtab kArgVtab;

CArgTextInfo* NewArg() {
  CArgTextInfo* self = PyObject_New(CArgTextInfo, &gArgType);
  if (!self) return nullptr;
  // Each object field gets a value before the record is handed out, so the readers below need no
  // test for null.
  self->vtab = &kArgVtab;
  self->name = Py_NewRef(Py_None);
  self->pos_index = 0;
  self->prefix = Py_NewRef(Py_None);
  self->type_hint = Py_NewRef(Py_None);
  self->value = Py_NewRef(Py_None);
  self->pos_only = false;
  self->kw_only = false;
  self->pre_walrus = Py_NewRef(Py_None);
  self->slice_value = Py_NewRef(Py_None);
  // -1 means not computed yet; Arg_tp_hash fills it in on first use.
  self->_hash_value = -1;
  return self;
}

// C callers may leave a record field null, which is stored as None.
inline PyObject* OrNone(PyObject* o) { return o ? o : Py_None; }

template <class Record, class T>
T OptValue(const Record* opt, int index, T Record::*field, T dflt) {
  // `index` is the place of the field in the options record, and has to agree with `field`.
  return extkit::OptGiven(opt, index) ? opt->*field : dflt;
}

int ArgInitWith(CArgTextInfo* self, const ArgTextInfoInitArgs* opt) {
  using R = ArgTextInfoInitArgs;
  PyObject* value = OrNone(OptValue(opt, 4, &R::value, Py_None));
  // A star belongs in prefix, so with debug checks on a value that starts with one is refused.
  // This is tested before any field is set, so a refused call leaves the record unchanged.
  if (extkit::gDebugChecks && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 &&
      PyUnicode_READ_CHAR(value, 0) == '*') {
    PyErr_Format(PyExc_AssertionError, "value=%R", value);
    return -2;
  }
  extkit::SetField(self->name, OrNone(OptValue(opt, 0, &R::name, Py_None)));
  // -1 stands for no position, as with star items and keyword-only parameters.
  self->pos_index = OptValue(opt, 1, &R::pos_index, Py_ssize_t{-1});
  extkit::SetField(self->prefix, OrNone(OptValue(opt, 2, &R::prefix, Py_None)));
  extkit::SetField(self->type_hint, OrNone(OptValue(opt, 3, &R::type_hint, Py_None)));
  extkit::SetField(self->value, value);
  self->pos_only = OptValue(opt, 5, &R::pos_only, 0) != 0;
  self->kw_only = OptValue(opt, 6, &R::kw_only, 0) != 0;
  extkit::SetField(self->pre_walrus, OrNone(OptValue(opt, 7, &R::pre_walrus, Py_None)));
  extkit::SetField(self->slice_value, OrNone(OptValue(opt, 8, &R::slice_value, Py_None)));
  // The fields have just changed in place, so a hash cached earlier no longer fits them. A record
  // that serves as a dict key must not be initialised again.
  self->_hash_value = -1;
  return 0;
}

// All nine fields of `self` as an InitWith record.
ArgTextInfoInitArgs FieldsOf(const CArgTextInfo* self) {
  // The pointers are borrowed from `self` and stay good only while it lives unchanged; ArgInitWith
  // takes references of its own when the record is used.
  ArgTextInfoInitArgs r;
  r.n = 9;
  r.name = self->name;
  r.pos_index = self->pos_index;
  r.prefix = self->prefix;
  r.type_hint = self->type_hint;
  r.value = self->value;
  r.pos_only = self->pos_only;
  r.kw_only = self->kw_only;
  r.pre_walrus = self->pre_walrus;
  r.slice_value = self->slice_value;
  return r;
}

CArgTextInfo* NewArgFrom(const ArgTextInfoInitArgs& fields) {
  Ref record(AsObject(NewArg()));
  // If the fields are refused, the half-made record is freed by its Ref.
  if (!record || ArgInitWith(AsArg(record.get()), &fields) < 0) return nullptr;
  return AsArg(record.release());
}

Py_hash_t ArgCalcHashValue(CArgTextInfo* self) {
  // Hashes the same nine fields that ArgsEqual compares, so equal records have equal hashes. The
  // result is not stored here; that is left to Arg_tp_hash.
  Ref index(PyLong_FromSsize_t(self->pos_index));
  if (!index) return -1;
  Ref fields(PyTuple_Pack(9, self->name, index.get(), self->prefix, self->type_hint,
                          self->value, self->pos_only ? Py_True : Py_False,
                          self->kw_only ? Py_True : Py_False, self->pre_walrus,
                          self->slice_value));
  if (!fields) return -1;
  return PyObject_Hash(fields.get());
}

int ArgResetHashValue(CArgTextInfo* self) {
  self->_hash_value = -1;
  return 0;
}

// A replacement text: None or exactly a str.
bool ReplacementText(PyObject* given, PyObject* current, PyObject** out) {
  // Null comes from a C caller that gave nothing and the marker from a Python caller; both keep
  // the current text, whereas None replaces it. The result is borrowed.
  PyObject* v = given && given != gUnsetMarker ? given : current;
  if (v != Py_None && !PyUnicode_CheckExact(v)) {
    extkit::RaiseExpected("str", v);
    return false;
  }
  *out = v;
  return true;
}

bool ReplacementFlag(PyObject* given, bool current, int* out) {
  // Same rule as for the texts: null and the marker keep the current flag, and anything else goes
  // through ToFlag, which may fail.
  if (!given || given == gUnsetMarker) {
    *out = current;
    return true;
  }
  return ToFlag(given, out);
}

CArgTextInfo* ArgReplace(CArgTextInfo* self, const ArgTextInfoReplaceArgs* opt) {
  using R = ArgTextInfoReplaceArgs;
  // Folds "not in the record" into null, so the helpers have one case to test for.
  auto given = [opt](int i, PyObject* R::*field) {
    return extkit::OptGiven(opt, i) ? opt->*field : nullptr;
  };
  // Starts from a full copy of the fields and overwrites those that are given. Replacing value
  // alone thus carries the other eight over.
  ArgTextInfoInitArgs r = FieldsOf(self);
  PyObject* pos_index = given(1, &R::pos_index);
  // The checks run in field order and stop at the first failure. Only the local copy is written,
  // so `self` is untouched in each case.
  if (!ReplacementText(given(0, &R::name), self->name, &r.name) ||
      (pos_index && pos_index != gUnsetMarker && !extkit::ToSsize(pos_index, &r.pos_index)) ||
      !ReplacementText(given(2, &R::prefix), self->prefix, &r.prefix) ||
      !ReplacementText(given(3, &R::type_hint), self->type_hint, &r.type_hint) ||
      !ReplacementText(given(4, &R::value), self->value, &r.value) ||
      !ReplacementFlag(given(5, &R::pos_only), self->pos_only, &r.pos_only) ||
      !ReplacementFlag(given(6, &R::kw_only), self->kw_only, &r.kw_only) ||
      !ReplacementText(given(7, &R::pre_walrus), self->pre_walrus, &r.pre_walrus) ||
      !ReplacementText(given(8, &R::slice_value), self->slice_value, &r.slice_value)) {
    return nullptr;
  }
  return NewArgFrom(r);
}

CArgTextInfo* ArgReplacePosOnly(CArgTextInfo* self, int pos_only) {
  // An unchanged flag gives the same record back with a new reference, so the caller owns the
  // result either way and can hand it on.
  if ((pos_only != 0) == self->pos_only) return AsArg(Py_NewRef(AsObject(self)));
  ArgTextInfoInitArgs r = FieldsOf(self);
  r.pos_only = pos_only != 0;
  return NewArgFrom(r);
}

CArgTextInfo* ArgReplacePosIndex(CArgTextInfo* self, Py_ssize_t pos_index) {
  // As with pos_only, an equal index costs no new record.
  if (pos_index == self->pos_index) return AsArg(Py_NewRef(AsObject(self)));
  ArgTextInfoInitArgs r = FieldsOf(self);
  r.pos_index = pos_index;
  return NewArgFrom(r);
}

// The entry as a definition writes it: *args, **kw, x: int=1, or the bare marker.
PyObject* ArgToDeclString(CArgTextInfo* self) {
  // A bare marker such as "/" or "*" has only its prefix. With neither name nor prefix, as for a
  // positional call argument, the result is None.
  if (self->name == Py_None) return Py_NewRef(self->prefix);
  Ref text = Ref::borrow(self->name);
  if (self->prefix != Py_None) {
    text = Ref(PyUnicode_Concat(self->prefix, text.get()));
    if (!text) return nullptr;
  }
  // Replaces `text` step by step: "x" becomes "x: int" with a type hint and "x: int=1" with a
  // value. The walrus and slice fields are not written.
  auto append = [&text](PyObject* separator, PyObject* field) {
    Ref with_separator(PyUnicode_Concat(text.get(), separator));
    if (!with_separator) return false;
    text = Ref(PyUnicode_Concat(with_separator.get(), field));
    return static_cast<bool>(text);
  };
  if (self->type_hint != Py_None && !append(gColonSpaceStr, self->type_hint)) return nullptr;
  if (self->value != Py_None && !append(gEqualStr, self->value)) return nullptr;
  return text.release();
}

// Filled by position, so the order must be that of the struct's fields.
const CArgTextInfo_vtab kArgVtab = {ArgCalcHashValue,   ArgResetHashValue,  ArgInitWith,
                                    ArgReplace,         ArgReplacePosOnly,  ArgReplacePosIndex,
                                    ArgToDeclString};

// The InitWith arguments: texts exactly str or None, the flags by their truth.
using IA = ArgTextInfoInitArgs;
using ArgInitFields =
    extkit::Record<IA, extkit::Field<"name", &IA::name, TextOrNone>,
                   extkit::Field<"pos_index", &IA::pos_index>,
                   extkit::Field<"prefix", &IA::prefix, TextOrNone>,
                   extkit::Field<"type_hint", &IA::type_hint, TextOrNone>,
                   extkit::Field<"value", &IA::value, TextOrNone>,
                   extkit::Field<"pos_only", &IA::pos_only, Truth>,
                   extkit::Field<"kw_only", &IA::kw_only, Truth>,
                   extkit::Field<"pre_walrus", &IA::pre_walrus, TextOrNone>,
                   extkit::Field<"slice_value", &IA::slice_value, TextOrNone>>;

// A record of the base class whatever class is called.
CArgTextInfo* ArgNew(PyTypeObject*, const ArgTextInfoInitArgs* init) { return NewArgFrom(*init); }

void Arg_tp_dealloc(PyObject* obj) {
  auto* self = AsArg(obj);
  Py_CLEAR(self->name);
  Py_CLEAR(self->prefix);
  Py_CLEAR(self->type_hint);
  Py_CLEAR(self->value);
  Py_CLEAR(self->pre_walrus);
  Py_CLEAR(self->slice_value);
  Py_TYPE(obj)->tp_free(obj);
}

// CArgTextInfo('x', pos_index=0, type_hint='int', value='1'): the name, then the
// fields that differ from their defaults.
PyObject* Arg_tp_repr(PyObject* obj) {
  auto* self = AsArg(obj);
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  auto add = [&parts](PyObject* part) {
    // Takes over the new reference it is given. A null from a failed formatting call ends up as
    // false, so each call can be made without its own check.
    Ref owned(part);
    return owned && PyList_Append(parts.get(), owned.get()) == 0;
  };
  struct Named {
    const char* format;
    PyObject* value;
  };
  const Named texts[] = {{"prefix=%R", self->prefix},         {"type_hint=%R", self->type_hint},
                         {"value=%R", self->value},           {"pre_walrus=%R", self->pre_walrus},
                         {"slice_value=%R", self->slice_value}};
  // The name is shown even when it is None, as in CArgTextInfo(None, pos_index=0, value='1').
  if (!add(PyObject_Repr(self->name))) return nullptr;
  if (self->pos_index != -1 && !add(PyUnicode_FromFormat("pos_index=%zd", self->pos_index))) {
    return nullptr;
  }
  for (const Named& t : texts) {
    if (t.value != Py_None && !add(PyUnicode_FromFormat(t.format, t.value))) return nullptr;
  }
  if (self->pos_only && !add(PyUnicode_FromString("pos_only=True"))) return nullptr;
  if (self->kw_only && !add(PyUnicode_FromString("kw_only=True"))) return nullptr;
  Ref sep(PyUnicode_FromString(", "));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.get(), parts.get()));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("CArgTextInfo(%U)", joined.get());
}

Py_hash_t Arg_tp_hash(PyObject* obj) {
  auto* self = AsArg(obj);
  // A successful Python hash is never -1, so that value can safely mean "not computed".
  if (self->_hash_value != -1) return self->_hash_value;
  const Py_hash_t h = ArgCalcHashValue(self);
  if (h == -1) return -1;
  self->_hash_value = h;
  return h;
}

// Texts compare by value, None equal only to None; 1 or 0, -1 with an exception.
int TextsEqual(PyObject* a, PyObject* b) {
  // Shared strings and two Nones are settled by identity, without a comparison.
  if (a == b) return 1;
  if (a == Py_None || b == Py_None) return 0;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

int ArgsEqual(const CArgTextInfo* a, const CArgTextInfo* b) {
  int eq = TextsEqual(a->name, b->name);
  // Anything but 1 ends the comparison at once: 0 for a difference and -1 for an error are both
  // passed on as they are.
  if (eq != 1) return eq;
  if (a->pos_index != b->pos_index) return 0;
  for (auto [x, y] : {std::pair{a->prefix, b->prefix}, std::pair{a->type_hint, b->type_hint},
                      std::pair{a->value, b->value}}) {
    if ((eq = TextsEqual(x, y)) != 1) return eq;
  }
  if (a->pos_only != b->pos_only || a->kw_only != b->kw_only) return 0;
  if ((eq = TextsEqual(a->pre_walrus, b->pre_walrus)) != 1) return eq;
  return TextsEqual(a->slice_value, b->slice_value);
}

// Only == and != are defined, and only against a record or None.
PyObject* Arg_tp_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !Py_IS_TYPE(self, &gArgType)) Py_RETURN_NOTIMPLEMENTED;
  // An object that is neither a record nor None is refused with an exception, so such a comparison
  // does not quietly answer False.
  if (!extkit::CheckExactArg(other, &gArgType, "other", true)) return nullptr;
  int eq = 0;
  // Against None the result stays 0: == is False and != is True.
  if (other != Py_None) {
    eq = ArgsEqual(AsArg(self), AsArg(other));
    if (eq < 0) return nullptr;
  }
  return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// The pickled state: the nine fields in declaration order and the cached hash.
PyObject* ArgReduce(CArgTextInfo* self) {
  // Ten items: the texts and flags as objects, pos_index and the hash as integers.
  // UnpickleArgTextInfo reads them back by these places, so both must change together.
  Ref state(Py_BuildValue("(OnOOOOOOOn)", self->name, self->pos_index, self->prefix,
                          self->type_hint, self->value, self->pos_only ? Py_True : Py_False,
                          self->kw_only ? Py_True : Py_False, self->pre_walrus,
                          self->slice_value, self->_hash_value));
  if (!state) return nullptr;
  // The pair pickle expects: the callable, then the tuple of its arguments, which holds the state
  // as a single item.
  return Py_BuildValue("(O(O))", gUnpickleArgTextInfo, state.get());
}

// The nine fields and the cached hash.
constexpr Py_ssize_t kArgStateSize = 10;

// A record from its pickled state.  The cached hash is not taken over: str hashes
// differ between processes, and the record may be unpickled in another one.
PyObject* UnpickleArgTextInfo(PyObject* state) {
  if (!extkit::CheckExactArg(state, &PyTuple_Type, "state", false)) return nullptr;
  if (PyTuple_GET_SIZE(state) != kArgStateSize) {
    PyErr_Format(PyExc_ValueError, "CArgTextInfo state must hold %zd items, not %zd",
                 kArgStateSize, PyTuple_GET_SIZE(state));
    return nullptr;
  }
  PyObject* const* items = &PyTuple_GET_ITEM(state, 0);
  // The places of the six text fields. The others are pos_index at 1, the flags at 5 and 6 and the
  // hash at 9.
  for (int i : {0, 2, 3, 4, 7, 8}) {
    if (items[i] != Py_None && !PyUnicode_CheckExact(items[i])) {
      extkit::RaiseExpected("str", items[i]);
      return nullptr;
    }
  }
  Py_ssize_t pos_index, hash_value;
  int pos_only, kw_only;
  // Everything is converted before the record is made, so a bad item leaves nothing to undo. The
  // hash must be an integer but goes no further; NewArg leaves the new record's hash uncomputed.
  if (!extkit::ToSsize(items[1], &pos_index) || !ToFlag(items[5], &pos_only) ||
      !ToFlag(items[6], &kw_only) || !extkit::ToSsize(items[9], &hash_value)) {
    return nullptr;
  }
  CArgTextInfo* self = NewArg();
  if (!self) return nullptr;
  extkit::SetField(self->name, items[0]);
  self->pos_index = pos_index;
  extkit::SetField(self->prefix, items[2]);
  extkit::SetField(self->type_hint, items[3]);
  extkit::SetField(self->value, items[4]);
  self->pos_only = pos_only;
  self->kw_only = kw_only;
  extkit::SetField(self->pre_walrus, items[7]);
  extkit::SetField(self->slice_value, items[8]);
  return AsObject(self);
}

// Read-only, so Python code can change a record only through InitWith, which also drops the cached
// hash.
PyMemberDef gArgMembers[] = {
    {"name", Py_T_OBJECT_EX, offsetof(CArgTextInfo, name), Py_READONLY, nullptr},
    {"pos_index", Py_T_PYSSIZET, offsetof(CArgTextInfo, pos_index), Py_READONLY, nullptr},
    {"prefix", Py_T_OBJECT_EX, offsetof(CArgTextInfo, prefix), Py_READONLY, nullptr},
    {"type_hint", Py_T_OBJECT_EX, offsetof(CArgTextInfo, type_hint), Py_READONLY, nullptr},
    {"value", Py_T_OBJECT_EX, offsetof(CArgTextInfo, value), Py_READONLY, nullptr},
    {"pos_only", Py_T_BOOL, offsetof(CArgTextInfo, pos_only), Py_READONLY, nullptr},
    {"kw_only", Py_T_BOOL, offsetof(CArgTextInfo, kw_only), Py_READONLY, nullptr},
    {"pre_walrus", Py_T_OBJECT_EX, offsetof(CArgTextInfo, pre_walrus), Py_READONLY, nullptr},
    {"slice_value", Py_T_OBJECT_EX, offsetof(CArgTextInfo, slice_value), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

using RA = ArgTextInfoReplaceArgs;
using ArgReplaceFields =
    extkit::Record<RA, extkit::Field<"name", &RA::name>, extkit::Field<"pos_index", &RA::pos_index>,
                   extkit::Field<"prefix", &RA::prefix>, extkit::Field<"type_hint", &RA::type_hint>,
                   extkit::Field<"value", &RA::value>, extkit::Field<"pos_only", &RA::pos_only>,
                   extkit::Field<"kw_only", &RA::kw_only>,
                   extkit::Field<"pre_walrus", &RA::pre_walrus>,
                   extkit::Field<"slice_value", &RA::slice_value>>;


PyMethodDef gArgMethods[] = {
    Method<ArgInitWith, "InitWith", AsZero, ArgInitFields>::Def(
                        "InitWith($self, /, name=None, pos_index=-1, prefix=None, "
                        "type_hint=None, value=None, pos_only=False, kw_only=False, "
                        "pre_walrus=None, slice_value=None)\n--\n\n"
                        "Sets all nine fields."),
    Method<ArgReplace, "_replace", extkit::AsObject<CArgTextInfo>, ArgReplaceFields>::Def(
                        "_replace($self, /, name=<unset>, pos_index=<unset>, prefix=<unset>, "
                        "type_hint=<unset>, value=<unset>, pos_only=<unset>, kw_only=<unset>, "
                        "pre_walrus=<unset>, slice_value=<unset>)\n--\n\n"
                        "A new record with the given fields replaced."),
    Method<ArgReplacePosOnly, "_replace_pos_only", extkit::AsObject<CArgTextInfo>,
           Arg<"pos_only", Truth>>::Def(
                        "_replace_pos_only($self, /, pos_only)\n--\n\n"
                        "This record, or a new one with another pos_only."),
    Method<ArgReplacePosIndex, "_replace_pos_index", extkit::AsObject<CArgTextInfo>,
           Arg<"pos_index">>::Def(
                        "_replace_pos_index($self, /, pos_index)\n--\n\n"
                        "This record, or a new one with another pos_index."),
    Method<ArgToDeclString, "ToDeclString", extkit::AsObject<>>::NoArgsDef(
        "ToDeclString($self, /)\n--\n\nThe entry as a definition writes it."),
    Method<ArgReduce, "__reduce__", extkit::AsObject<>>::NoArgsDef(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CCommaSeperatedItemsScanner.

extern const CCommaSeperatedItemsScanner_vtab kCommaVtab;

int CommaClear(CCommaSeperatedItemsScanner* self) {
  // Reset before the text is released, because it points into the text's buffer.
  self->_fNonNestedScanStruct = tNonNestedScanStruct{};
  extkit::SetField(self->fToScan, Py_None);
  // A start of -1 tells CommaNext that the next item is the first one and begins at the range's
  // start.
  self->fItemStart = self->fItemEnd = -1;
  extkit::SetField(self->fInternalSepInfoList, Py_None);
  return 0;
}

int CommaInitWith(CCommaSeperatedItemsScanner* self, PyObject* s, Py_ssize_t start_i,
                  Py_ssize_t end_i) {
  Py_ssize_t n;
  // A text of the wrong type is refused before the earlier scan is cleared.
  if (!TextLength(s, &n)) return -2;
  CommaClear(self);
  extkit::SetField(self->fToScan, s);
  // Copies the stop characters with their search bits. It overwrites the whole state, so the range
  // has to be set after it.
  self->_fNonNestedScanStruct = gCommaStops;
  StartNonNestedScan(&self->_fNonNestedScanStruct, s, AdjustPosArg(start_i, n),
                     AdjustPosArg(end_i, n));
  return 0;
}

Py_ssize_t CommaGetInternalSepCount(CCommaSeperatedItemsScanner* self) {
  PyObject* list = self->fInternalSepInfoList;
  // No list at all means that the current item has no separators.
  return PyList_Check(list) ? PyList_GET_SIZE(list) : 0;
}

PyObject* CommaResetInternalSepAttribs(CCommaSeperatedItemsScanner* self) {
  extkit::SetField(self->fInternalSepInfoList, Py_None);
  return Py_NewRef(Py_None);
}

// The separator text and position of an entry of the separator list, which Python
// code can reach and change; false with TypeError for an entry of another shape.
bool ReadSepEntry(PyObject* entry, PyObject** text, Py_ssize_t* pos) {
  // The text handed out is borrowed from the entry, so the caller keeps the entry alive while
  // using it.
  if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(entry, 0))) {
    PyErr_Format(PyExc_TypeError, "Expected a (separator, position) pair, got %.200s",
                 Py_TYPE(entry)->tp_name);
    return false;
  }
  *text = PyTuple_GET_ITEM(entry, 0);
  return extkit::ToSsize(PyTuple_GET_ITEM(entry, 1), pos);
}

// A (separator text, position) entry of the separator list.
PyObject* SepEntry(PyObject* text, Py_ssize_t pos) {
  Ref position(PyLong_FromSsize_t(pos));
  if (!position) return nullptr;
  return PyTuple_Pack(2, text, position.get());
}

// Joins c, just after the last separator, with it into ":=" or "**": 1 when joined,
// 0 when c stays a separator of its own, -1 with an exception.
int MergeWithLastSep(CCommaSeperatedItemsScanner* self, Py_UCS4 c, Py_ssize_t last_pos) {
  PyObject* list = self->fInternalSepInfoList;
  const Py_ssize_t n = PyList_Check(list) ? PyList_GET_SIZE(list) : 0;
  if (n == 0) return 0;
  PyObject* last = PyList_GET_ITEM(list, n - 1);
  // Python code may have changed the list; an entry of another shape is left alone and the
  // character becomes a separator of its own.
  if (!PyTuple_CheckExact(last) || PyTuple_GET_SIZE(last) != 2) return 0;
  PyObject* last_text = PyTuple_GET_ITEM(last, 0);
  PyObject* merged = nullptr;
  // In "a := b" the colon is already recorded as (":", 2) when the "=" at 3 arrives, and the entry
  // becomes (":=", 2). The position stays that of the first character.
  if (c == '=' && PyUnicode_Check(last_text) && PyUnicode_EqualToUTF8(last_text, ":")) {
    merged = gWalrusStr;
  } else if (c == '*' && PyUnicode_Check(last_text) && PyUnicode_EqualToUTF8(last_text, "*")) {
    merged = gDoubleStarStr;
  }
  if (!merged) return 0;
  PyObject* pair = SepEntry(merged, last_pos);
  if (!pair) return -1;
  // PyList_SetItem takes over the pair even when it fails, so there is nothing to release here.
  return PyList_SetItem(list, n - 1, pair) < 0 ? -1 : 1;
}

PyObject* SepText(Py_UCS4 c) {
  switch (c) {
    case ':':
      return gColonStr;
    case '=':
      return gEqualStr;
    // CommaNext calls this for ":", "=" and "*" only, so what remains is the star. The result is
    // borrowed.
    default:
      return gStarStr;
  }
}

int CommaNext(CCommaSeperatedItemsScanner* self) {
  tNonNestedScanStruct* st = &self->_fNonNestedScanStruct;
  // The reference is dropped rather than the list emptied, so a list that a caller took from the
  // previous item keeps its entries.
  extkit::SetField(self->fInternalSepInfoList, Py_None);
  // Once the range is used up, further calls come back here and keep answering 0.
  if (st->fPos >= st->fEnd) {
    self->fItemStart = self->fItemEnd = -1;
    return 0;
  }
  // The first item starts with the range and each later one just after the previous comma: "a, b"
  // gives 0 to 1 and then 2 to 4.
  self->fItemStart = self->fItemStart == -1 ? st->fStart : self->fItemEnd + 1;
  // Chosen so that last_sep + 1 is -1, which is no position; the first separator of an item is
  // thus never taken for the second half of a pair.
  Py_ssize_t last_sep = -2;
  for (;;) {
    const int r = NonNestedScanNext(self->fToScan, st);
    if (r < 0) return -2;
    if (r == 0) {
      self->fItemEnd = st->fEnd;
      return 1;
    }
    const Py_UCS4 c = st->fChar;
    const Py_ssize_t p = st->fPos;
    // Code 0 is what the scan leaves at the end of the range, so the last item ends here too.
    if (c == ',' || c == 0) {
      self->fItemEnd = p;
      return 1;
    }
    if (c != ':' && c != '=' && c != '*') continue;
    // Only directly adjacent characters can join. In "***" the second star joins the first,
    // last_sep stays at 0, and the third star at 2 is recorded alone: "**", then "*".
    if (p == last_sep + 1) {
      const int merged = MergeWithLastSep(self, c, last_sep);
      if (merged < 0) return -2;
      if (merged) continue;  // a joined pair never joins again: last_sep stays
    }
    Ref pair(SepEntry(SepText(c), p));
    if (!pair) return -2;
    // The list is made with the first separator, so None keeps meaning a plain item and
    // CommaGetItemAsStrOrList can answer with a str.
    if (self->fInternalSepInfoList == Py_None) {
      Ref list(PyList_New(0));
      if (!list) return -2;
      extkit::SetField(self->fInternalSepInfoList, list.get());
    }
    if (PyList_Append(self->fInternalSepInfoList, pair.get()) < 0) return -2;
    last_sep = p;
  }
}

int CommaRelease(CCommaSeperatedItemsScanner* self) {
  // Puts the scanner back as it is, text included; the next CommaInitWith clears it. A second
  // scanner finds the pool full and is dropped by its owner.
  if (gCachedCommaScanner == Py_None) extkit::SetField(gCachedCommaScanner, AsObject(self));
  return 0;
}

int CommaDone(CCommaSeperatedItemsScanner* self) {
  return self->_fNonNestedScanStruct.fPos >= self->_fNonNestedScanStruct.fEnd;
}

PyObject* CommaGetSlice(CCommaSeperatedItemsScanner* self, Py_ssize_t start_i, Py_ssize_t end_i,
                        int strip) {
  return StrippedSlice(self->fToScan, start_i, end_i, strip != 0);
}

// Appends the text between two positions unless stripping leaves nothing of it.
bool AppendPart(CCommaSeperatedItemsScanner* self, PyObject* parts, Py_ssize_t start,
                Py_ssize_t end, int strip) {
  Ref part(CommaGetSlice(self, start, end, strip));
  if (!part) return false;
  // Without strip a part of white space is kept as it stands.
  if (strip && PyUnicode_GET_LENGTH(part.get()) == 0) return true;
  return PyList_Append(parts, part.get()) == 0;
}

PyObject* CommaGetItemAsStrOrList(CCommaSeperatedItemsScanner* self, int strip) {
  // No separators: the item is a single text, empty when nothing stands between two commas.
  if (self->fInternalSepInfoList == Py_None) {
    return CommaGetSlice(self, self->fItemStart, self->fItemEnd, strip);
  }
  // Taken as a reference of its own, so the list survives if the scanner's field is replaced
  // during the loop.
  Ref seps = Ref::borrow(self->fInternalSepInfoList);
  Ref parts(PyList_New(0));
  if (!parts || !PyList_Check(seps.get())) return nullptr;
  // For "k: v = 1" the position goes from 0 to 2 to 6, and the parts are "k", ":", "v", "=" and
  // "1".
  Py_ssize_t pos = self->fItemStart;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seps.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(seps.get(), i));
    PyObject* text;
    Py_ssize_t sep_pos;
    if (!ReadSepEntry(entry.get(), &text, &sep_pos)) return nullptr;
    if (pos < sep_pos && !AppendPart(self, parts.get(), pos, sep_pos, strip)) return nullptr;
    if (PyList_Append(parts.get(), text) < 0) return nullptr;
    // Steps over the separator by its length, which is 2 for ":=" and "**".
    pos = sep_pos + PyUnicode_GET_LENGTH(text);
  }
  // The text after the last separator; nothing is added when the item ends with one.
  if (pos < self->fItemEnd && !AppendPart(self, parts.get(), pos, self->fItemEnd, strip)) {
    return nullptr;
  }
  return parts.release();
}

const CCommaSeperatedItemsScanner_vtab kCommaVtab = {
    CommaClear, CommaInitWith, CommaGetInternalSepCount, CommaResetInternalSepAttribs,
    CommaNext,  CommaRelease,  CommaDone,                CommaGetSlice,
    CommaGetItemAsStrOrList};

CCommaSeperatedItemsScanner* NewCommaScanner() {
  auto* self = PyObject_GC_New(CCommaSeperatedItemsScanner, &gCommaType);
  if (!self) return nullptr;
  self->vtab = &kCommaVtab;
  self->_fNonNestedScanStruct = tNonNestedScanStruct{};
  self->fToScan = Py_NewRef(Py_None);
  self->fItemStart = self->fItemEnd = 0;
  self->fInternalSepInfoList = Py_NewRef(Py_None);
  // Tracking starts only now, when both object fields are valid, because a collection can run at
  // any later allocation.
  PyObject_GC_Track(self);
  return self;
}

CCommaSeperatedItemsScanner* AcquireCommaSeperatedItemsScanner(PyObject* s, Py_ssize_t start_i,
                                                               Py_ssize_t end_i) {
  Ref scanner;
  if (gCachedCommaScanner != Py_None) {
    // Moves the pool's reference to the caller and leaves None, so a split begun inside another
    // one gets a scanner of its own.
    scanner = Ref::steal(gCachedCommaScanner);
    gCachedCommaScanner = Py_NewRef(Py_None);
  } else {
    scanner = Ref(AsObject(NewCommaScanner()));
    if (!scanner) return nullptr;
  }
  // A refused text drops the scanner instead of returning it to the pool.
  if (CommaInitWith(AsComma(scanner.get()), s, start_i, end_i) < 0) return nullptr;
  return AsComma(scanner.release());
}

PyObject* GetItemListFromCommaSep(PyObject* s, const GetItemListFromCommaSepArgs* opt) {
  const Py_ssize_t start = extkit::OptGiven(opt, 0) ? opt->start_i : 0;
  const Py_ssize_t end = extkit::OptGiven(opt, 1) ? opt->end_i : kMaxEnd;
  const int strip = extkit::OptGiven(opt, 2) ? opt->strip : 1;
  // Equal positions give an empty list before the text is looked at.
  if (start == end) return PyList_New(0);
  Ref holder(AsObject(AcquireCommaSeperatedItemsScanner(s, start, end)));
  if (!holder) return nullptr;
  CCommaSeperatedItemsScanner* scanner = AsComma(holder.get());
  Ref items(PyList_New(0));
  bool ok = static_cast<bool>(items);
  while (ok) {
    const int r = CommaNext(scanner);
    // 1 is an item, 0 the regular end and a negative value a failure; `ok` keeps the last two
    // apart for the return.
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    Ref item(CommaGetItemAsStrOrList(scanner, strip));
    if (!item) {
      ok = false;
      break;
    }
    // Only the last item can be empty and done at once: a trailing comma adds nothing.
    if (strip && CommaDone(scanner) && PyUnicode_Check(item.get()) &&
        PyUnicode_GET_LENGTH(item.get()) == 0) {
      // Goes round once more, and CommaNext then answers 0. Stripped, "a," gives ["a"], while
      // unstripped it gives ["a", ""]. The empty item of "a,,b" stays in both cases, since the
      // scan is not done there.
      continue;
    }
    ok = PyList_Append(items.get(), item.get()) == 0;
  }
  // Reached on success and on failure alike, so the scanner goes back to the pool even when an
  // item could not be made.
  CommaRelease(scanner);
  return ok ? items.release() : nullptr;
}

// The items of the text between `open` and `close` at s[start] and s[end - 1].
PyObject* SplitBracketed(PyObject* s, Py_ssize_t start, Py_ssize_t end, int strip,
                         int single_str_only, Py_UCS4 open, Py_UCS4 close) {
  if (!NormaliseRange(s, &start, &end)) return nullptr;
  // The order matters: only a non-empty range has a first and a last character to read. A lone "("
  // is both first and last, does not match the closing one and gives an empty list.
  if (start >= end || PyUnicode_READ_CHAR(s, start) != open ||
      PyUnicode_READ_CHAR(s, end - 1) != close) {
    return PyList_New(0);
  }
  GetItemListFromCommaSepArgs inner;
  inner.n = 3;
  // Leaves out the brackets: "(a, b)" is split from 1 to 5, and "()" becomes the equal positions 1
  // and 1, hence an empty list.
  inner.start_i = start + 1;
  inner.end_i = end - 1;
  inner.strip = strip;
  Ref items(GetItemListFromCommaSep(s, &inner));
  if (!items || !single_str_only) return items.release();
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Items with separators come as lists and are left out here: "[a, b: c]" gives just "a".
    if (PyUnicode_Check(item) && PyList_Append(texts.get(), item) < 0) return nullptr;
  }
  return texts.release();
}

PyObject* Comma_tp_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CCommaSeperatedItemsScanner", args, kwds)) return nullptr;
  return AsObject(NewCommaScanner());
}

// The text is never cleared here: the scan state points into it, and a str takes no
// part in a cycle.
using CommaGc = extkit::GcFields<&CCommaSeperatedItemsScanner::fInternalSepInfoList>;

int Comma_tp_clear(PyObject* obj) {
  // Set to None and not null, so a scanner that is still reachable keeps working after the
  // collector has cleared it.
  extkit::SetField(AsComma(obj)->fInternalSepInfoList, Py_None);
  return 0;
}

void Comma_tp_dealloc(PyObject* obj) {
  auto* self = AsComma(obj);
  // Untracked first, so the collector cannot visit the object while its fields are being cleared.
  PyObject_GC_UnTrack(obj);
  Py_CLEAR(self->fToScan);
  Py_CLEAR(self->fInternalSepInfoList);
  Py_TYPE(obj)->tp_free(obj);
}

PyMemberDef gCommaMembers[] = {
    {"fToScan", Py_T_OBJECT_EX, offsetof(CCommaSeperatedItemsScanner, fToScan), Py_READONLY,
     "The text being scanned, or None."},
    {"fItemStart", Py_T_PYSSIZET, offsetof(CCommaSeperatedItemsScanner, fItemStart),
     Py_READONLY, "Start of the current item; -1 before the first and after the last."},
    {"fItemEnd", Py_T_PYSSIZET, offsetof(CCommaSeperatedItemsScanner, fItemEnd), Py_READONLY,
     "End of the current item; -1 before the first and after the last."},
    {"fInternalSepInfoList", Py_T_OBJECT_EX,
     offsetof(CCommaSeperatedItemsScanner, fInternalSepInfoList), Py_READONLY,
     "The current item's (separator, position) pairs, or None."},
    {nullptr, 0, 0, 0, nullptr}};

using Comma = CCommaSeperatedItemsScanner;

PyMethodDef gCommaMethods[] = {
    Method<CommaClear, "Clear", AsZero>::NoArgsDef("Clear($self, /)\n--\n\nDrops the text."),
    Method<CommaInitWith, "InitWith", AsZero, Arg<"s", TextOrNone>, Arg<"start_i">,
           Arg<"end_i">>::Def(
        "InitWith($self, /, s, start_i, end_i)\n--\n\n"
        "Starts splitting s[start_i:end_i] into comma-separated items."),
    Method<CommaGetInternalSepCount, "GetInternalSepCount", extkit::AsInt<Py_ssize_t>>::NoArgsDef(
        "GetInternalSepCount($self, /)\n--\n\nNumber of separators in the current item."),
    Method<CommaResetInternalSepAttribs, "_ResetInternalSepAttribs",
           extkit::AsObject<>>::NoArgsDef(
        "_ResetInternalSepAttribs($self, /)\n--\n\nForgets the current item's separators."),
    Method<CommaNext, "Next", extkit::AsBool>::NoArgsDef(
        "Next($self, /)\n--\n\nMoves to the next item; False after the last."),
    Method<CommaRelease, "Release", AsZero>::NoArgsDef(
        "Release($self, /)\n--\n\nReturns the scanner to the pool when the pool is empty."),
    Method<CommaDone, "Done", extkit::AsBool>::NoArgsDef(
        "Done($self, /)\n--\n\nWhether the scan has reached the end of its range."),
    Method<CommaGetSlice, "GetSlice", extkit::AsObject<>, Arg<"start_i">, Arg<"end_i">,
           Arg<"strip", Truth>>::Def(
        "GetSlice($self, /, start_i, end_i, strip)\n--\n\n"
        "The text between two positions, stripped when asked."),
    Method<CommaGetItemAsStrOrList, "GetItemAsStrOrList", extkit::AsObject<>,
           Arg<"strip", Truth>>::Def(
        "GetItemAsStrOrList($self, /, strip)\n--\n\n"
        "The current item: its text, or its parts and separators as a list."),
    RefuseReduce::NoArgsDef(),
    RefuseReduceEx::OneArgDef(),
    extkit::kEndMethods};

// SplitArguments2 and SplitSubscripts2.
template <Py_UCS4 kOpen, Py_UCS4 kClose>
PyObject* SplitBetween(PyObject* s, Py_ssize_t start, Py_ssize_t end, int strip,
                       int single_str_only) {
  return SplitBracketed(s, start, end, strip, single_str_only, kOpen, kClose);
}

template <auto Body, extkit::FixedName Name>
using SplitFn = Function<Body, Name, extkit::AsObject<>, Arg<"s", TextOrNone>,
                         Opt<"start", extkit::Size, 0>, Opt<"end", extkit::Size, SysMaxsize>,
                         Opt<"strip", Truth, 1>, Opt<"single_str_only", Truth, 0>>;

// The whole range is passed; strip keeps the record's default when not given.  The
// form keeps its own copy of the split, with everything it calls inlined.
[[gnu::flatten]] PyObject* GetItemListFromCommaSepForm(PyObject* s, Py_ssize_t start_i, Py_ssize_t end_i,
                                      int strip) {
  GetItemListFromCommaSepArgs opt;
  opt.n = 3;
  opt.start_i = start_i;
  opt.end_i = end_i;
  opt.strip = strip;
  return GetItemListFromCommaSep(s, &opt);
}

int TestCommaSepPerformance(PyObject* to_split, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref items(GetItemListFromCommaSep(to_split, nullptr));
    if (!items) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Argument and subscript list parsing.

// One pass over the items of a list between its brackets, with the scanner's five
// stop characters: "," ends an item, ":", "=", "*" and "/" are its separators.
class ItemListParser {
 public:
  // The text must be exactly a str and outlive the parser, which keeps its buffer pointer without
  // a reference. In parameter mode, that is a definition but not subscripts, star items and "/"
  // affect the whole list; in the other modes they are ordinary items.
  ItemListParser(PyObject* text, bool defining, bool from_pyi_file, bool all_pos_only_args,
                 bool are_subscripts)
      : text_(text),
        length_(PyUnicode_GET_LENGTH(text)),
        kind_(PyUnicode_KIND(text)),
        data_(PyUnicode_DATA(text)),
        defining_(defining),
        param_mode_(defining && !are_subscripts),
        from_pyi_file_(from_pyi_file),
        next_pos_only_(all_pos_only_args),
        item_pos_only_(all_pos_only_args) {}

  // The records of the items of text[start:end], 0 <= start < end < len(text).
  PyObject* Parse(Py_ssize_t start, Py_ssize_t end) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    // The pooled scanner, its stop characters copied from the ones set at load.
    Ref holder = TakeNonNestedScanner();
    if (!holder) return nullptr;
    CNonNestedScanner* scanner = AsScanner(holder.get());
    // The three steps depend on their order: the scanner takes hold of the text, the copied stop
    // characters overwrite the old state, and only then can the range be set.
    ScannerBegin(scanner, text_);
    scanner->_fNonNestedScanStruct = gArgStops;
    StartNonNestedScan(&scanner->_fNonNestedScanStruct, text_, start, end);
    end_ = end;
    StartItem(start);
    for (;;) {
      const int r = ScannerNext(scanner);
      // The scanner is not returned to the pool after a failure; its reference is dropped.
      if (r < 0) return nullptr;
      if (r == 0) break;
      const Py_ssize_t p = scanner->fCurrIndex;
      const Py_UCS4 c = scanner->fCurrChar;
      // Code 0 marks the end of the range, which finishes the last item as a comma would finish
      // the others.
      if (c == ',' || c == 0) {
        if (!FinishItem(p, list.get())) return nullptr;
      } else {
        UpdateArgOffsets(c, p);
      }
      // The range is used up, so a further step could only report that the scan has finished.
      if (p >= end) break;
    }
    ScannerRelease(scanner);
    return list.release();
  }

 private:
  // Unchecked: the caller must know that the position lies inside the text.
  Py_UCS4 CharAt(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

  // Position 0 reads as NUL, like a position outside the text.
  Py_UCS4 SafeCharAt(Py_ssize_t i) const { return i > 0 && i < length_ ? CharAt(i) : 0; }

  bool IsBlank(Py_ssize_t from, Py_ssize_t to) const {
    // An empty stretch counts as blank, so a separator at the very start of an item passes the
    // same test as one after white space.
    for (Py_ssize_t i = from; i < to; ++i) {
      if (!Py_UNICODE_ISSPACE(CharAt(i))) return false;
    }
    return true;
  }

  PyObject* Stripped(Py_ssize_t from, Py_ssize_t to) const {
    return GetStrippedSlice(text_, from, to);
  }

  void StartItem(Py_ssize_t start) {
    item_start_ = start;
    star_ = slash_ = colon_ = equal_ = walrus_ = -1;
    // Read when the item starts, so the star item itself is not keyword-only but the ones after it
    // are.
    item_kw_only_ = seen_star_;
    item_pos_only_ = next_pos_only_;
  }

  int SepCount() const {
    // Counts kinds of separators and not occurrences, so the result lies between 0 and 5.
    return (slash_ != -1) + (walrus_ != -1) + (star_ != -1) + (equal_ != -1) + (colon_ != -1);
  }

  // The item is exactly "/" once stripped.
  bool IsPosOnlyMarker(Py_ssize_t e) const {
    return slash_ != -1 && SepCount() == 1 && IsBlank(item_start_, slash_) &&
           IsBlank(slash_ + 1, e);
  }

  // Keeps the first occurrence of each separator that can stand for one.
  void UpdateArgOffsets(Py_UCS4 c, Py_ssize_t p) {
    // The neighbours tell one-character separators from longer operators. They are read from the
    // whole text, so for the last character of the list the next one is the closing bracket.
    const Py_UCS4 next = SafeCharAt(p + 1);
    const Py_UCS4 prev = SafeCharAt(p - 1);
    switch (c) {
      case '*':
        // A star after other text is a product, a power or part of a default.
        if (star_ == -1 && (p == item_start_ || Py_UNICODE_ISSPACE(prev)) &&
            IsBlank(item_start_, p)) {
          // In "*args" or " *args" the star is a prefix; in "a * b" there is text before it and it
          // is ignored. For "**kw" the first star is kept and the second changes nothing.
          star_ = p;
        }
        break;
      case '/':
        // The doubled slash and "/=" are operators, so neither can be the marker.
        if (prev != '/' && next != '/' && next != '=' && slash_ == -1) slash_ = p;
        break;
      case ':':
        // A walrus is recorded at its colon: "y := 5" gives position 2, and the two characters are
        // skipped together later.
        if (next == '=') {
          if (walrus_ == -1) walrus_ = p;
        } else if (defining_ && equal_ != -1) {
          // Part of the default value, such as a lambda's colon.
        } else if (colon_ == -1) {
          colon_ = p;
        }
        break;
      case '=':
        // Neither "=" of "==" counts, nor the one of ":=". The first that stands alone separates a
        // name or type hint from the value.
        if (prev != ':' && prev != '=' && next != '=' && equal_ == -1) equal_ = p;
        break;
      default:
        break;
    }
  }

  // Replaces every record made so far by one marked positional-only.
  bool MarkAllPosOnly(PyObject* list) const {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      // A record already marked comes back as itself with a new reference; otherwise a marked copy
      // takes its place in the list.
      CArgTextInfo* marked = ArgReplacePosOnly(AsArg(PyList_GET_ITEM(list, i)), 1);
      // PyList_SetItem takes over the reference to `marked`, also when it fails.
      if (!marked || PyList_SetItem(list, i, AsObject(marked)) < 0) return false;
    }
    return true;
  }

  bool FinishItem(Py_ssize_t e, PyObject* list) {
    // The blank rest after a trailing comma, or of "( )", makes no record.
    if (e >= end_ && SepCount() == 0 && IsBlank(item_start_, e)) return true;
    Ref record;
    bool counted = false;
    if (!param_mode_) {
      // In a call or a subscript list each item takes the next index, with a star or without:
      // "(*a, b)" gives 0 and 1.
      record = Ref(CreateArgFromOffsets(e, counter_, item_pos_only_, item_kw_only_));
      counted = true;
    } else if (star_ != -1) {
      // From the next item on, StartItem marks the parameters as keyword-only.
      seen_star_ = true;
      Py_ssize_t first = item_start_;
      while (first < e && Py_UNICODE_ISSPACE(CharAt(first))) ++first;
      if (!extkit::DebugCheck(first < e && CharAt(first) == '*')) return false;
      next_pos_only_ = false;
      // Parameters after a star item have no position, so they and the star item itself get -1.
      counter_ = -1;
      record = Ref(CreateArgFromOffsets(e, -1, false, false));
    } else if (IsPosOnlyMarker(e)) {
      // A marker after a star item marks nothing.
      if (!seen_star_ && !MarkAllPosOnly(list)) return false;
      // The marker has a record of its own, without an index, and the count goes on past it.
      record = Ref(CreateArgFromOffsets(e, -1, false, false));
    } else {
      // For "(a, /, b, *, c)" the indices are 0, -1, 1, -1 and -1; a is then positional-only and c
      // keyword-only.
      record = Ref(CreateArgFromOffsets(e, counter_, item_pos_only_, item_kw_only_));
      counted = true;
    }
    if (!record || PyList_Append(list, record.get()) < 0) return false;
    // Once the counter is -1 it must stay there, or a later parameter would be given index 0.
    if (counted && counter_ != -1) ++counter_;
    // Comes last, as it clears the separator positions that the record was cut from and reads the
    // flags set above.
    StartItem(e + 1);
    return true;
  }

  // The record of the item ending at e, its fields cut at the recorded positions.
  PyObject* CreateArgFromOffsets(Py_ssize_t e, Py_ssize_t pos_index, bool pos_only,
                                 bool kw_only) {
    PyObject* prefix = Py_None;
    Py_ssize_t field_start = item_start_;
    if (star_ != -1) {
      const bool two = SafeCharAt(star_ + 1) == '*';
      prefix = two ? gDoubleStarStr : gStarStr;
      // The fields begin after the one or two stars, so the name does not contain them.
      field_start = star_ + (two ? 2 : 1);
    } else if (IsPosOnlyMarker(e)) {
      prefix = gSlashStr;
      field_start = slash_ + 1;
    }
    Ref none = Ref::borrow(Py_None);
    Ref name = none, type_hint = none, value = none, pre_walrus = none, slice_value = none;
    // Takes the stripped text up to `to` and moves the start past the separator. For "x: int = 1",
    // with the colon at 1 and the "=" at 7, this cuts "x" and then "int", and "1" is left as the
    // rest.
    auto cut = [&](Ref& field, Py_ssize_t to, Py_ssize_t skip) {
      field = Ref(Stripped(field_start, to));
      field_start = to + skip;
      return static_cast<bool>(field);
    };
    if (defining_) {
      if (colon_ != -1) {
        // In a definition a colon after the "=" is not recorded, so when both are set the colon
        // comes first and the cuts run from left to right.
        if (!cut(name, colon_, 1) || (equal_ != -1 && !cut(type_hint, equal_, 1))) return nullptr;
      } else if (equal_ != -1 && !cut(name, equal_, 1)) {
        return nullptr;
      }
      if (walrus_ != -1 && !cut(pre_walrus, walrus_, 2)) return nullptr;
      Ref rest(Stripped(field_start, e));
      if (!rest) return nullptr;
      // An empty rest sets nothing, so a bare "*" or "/" keeps a name of None.
      if (PyUnicode_GET_LENGTH(rest.get()) > 0) {
        if (name.get() == Py_None) {
          name = rest;
        } else if (colon_ == -1 || equal_ != -1) {
          value = rest;
        } else {
          type_hint = rest;
        }
      }
    } else {
      // A call argument has a name only when an "=" stands in it: "k=1" gives the name "k" and the
      // value "1", and "1" alone gives just a value.
      if (equal_ != -1 && !cut(name, equal_, 1)) return nullptr;
      if (walrus_ != -1 && !cut(pre_walrus, walrus_, 2)) return nullptr;
      // With a colon in the item the whole rest becomes the slice: "1:5" is stored as slice_value
      // "1:5", and value stays None.
      Ref rest(Stripped(field_start, e));
      if (!rest) return nullptr;
      (colon_ != -1 ? slice_value : value) = rest;
    }
    // Stubs mark positional-only parameters with a leading double underscore.
    if (from_pyi_file_ && PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) >= 2 &&
        PyUnicode_READ_CHAR(name.get(), 0) == '_' && PyUnicode_READ_CHAR(name.get(), 1) == '_') {
      // "__x" is recorded as "x", so it can be compared with the name used elsewhere.
      name = Ref(PyUnicode_Substring(name.get(), 2, PyUnicode_GET_LENGTH(name.get())));
      if (!name) return nullptr;
      pos_only = true;
    }
    ArgTextInfoInitArgs fields;
    // All nine fields are given. The new record takes its own references, so the local ones can go
    // when this returns.
    fields.n = 9;
    fields.name = name.get();
    fields.pos_index = pos_index;
    fields.prefix = prefix;
    fields.type_hint = type_hint.get();
    fields.value = value.get();
    fields.pos_only = pos_only;
    fields.kw_only = kw_only;
    fields.pre_walrus = pre_walrus.get();
    fields.slice_value = slice_value.get();
    return AsObject(NewArgFrom(fields));
  }

  PyObject* const text_;
  const Py_ssize_t length_;
  const int kind_;
  // Points into the buffer of text_ and is read according to kind_.
  const void* const data_;
  const bool defining_;
  const bool param_mode_;
  const bool from_pyi_file_;
  // The end of the range, by which FinishItem knows the last item.
  Py_ssize_t end_ = 0;
  // The list state.
  Py_ssize_t counter_ = 0;  // -1 once a star item was met in parameter mode
  // Set only in parameter mode, by the first star item, and not reset within the list.
  bool seen_star_ = false;
  // What StartItem copies into the next item; a star item turns it off.
  bool next_pos_only_;
  // The item state: its start and the first accepted position of each separator.
  bool item_pos_only_;
  bool item_kw_only_ = false;
  Py_ssize_t item_start_ = 0;
  // -1 means not met in this item.
  Py_ssize_t star_ = -1, slash_ = -1, colon_ = -1, equal_ = -1, walrus_ = -1;
};

PyObject* RaiseInvalidIndex(const char* which, Py_ssize_t value, PyObject* text) {
  PyErr_Format(PyExc_ValueError, "The %s argument is not a valid index %s=%zd args_text=%R",
               which, which, value, text);
  // Null, so that the caller can return the result of this call directly.
  return nullptr;
}

// start and end delimit the text between the brackets: both must be positions in it.
PyObject* ParseArgOrSubscriptItems(bool defining, PyObject* text, Py_ssize_t start,
                                   Py_ssize_t end, bool from_pyi_file, bool all_pos_only_args,
                                   bool are_subscripts) {
  // A negative start is reported before the text's type is looked at.
  if (start < 0) return RaiseInvalidIndex("start", start, text);
  Py_ssize_t n;
  if (!TextLength(text, &n)) return nullptr;
  if (start >= n) return RaiseInvalidIndex("start", start, text);
  // The end is the position of the closing bracket, so it must be a character of the text and may
  // not equal its length. The positions are not clamped as the list functions do with theirs.
  if (end < 0 || end >= n) return RaiseInvalidIndex("end", end, text);
  // Nothing stands between the brackets, so the parser, which needs a non-empty range, is not
  // started.
  if (start >= end) return PyList_New(0);
  ItemListParser parser(text, defining, from_pyi_file, all_pos_only_args, are_subscripts);
  return parser.Parse(start, end);
}

// Adjusts start and end and tests for `open` at start and `close` before end with at
// least one character between them: 1 or 0, -1 with an exception.
int SurroundedBy(PyObject* s, Py_UCS4 open, Py_UCS4 close, Py_ssize_t* start, Py_ssize_t* end) {
  if (!NormaliseRange(s, start, end)) return -1;
  // At least one character has to stand between the brackets: "()" has end 2 and gives 0, "(a)"
  // has end 3 and goes on. It also makes sure that both characters read below exist.
  if (*start + 2 >= *end) return 0;
  return PyUnicode_READ_CHAR(s, *start) == open && PyUnicode_READ_CHAR(s, *end - 1) == close;
}

PyObject* ParseDefArgs(PyObject* text, const ParseDefArgsArgs* opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  const int surrounded = SurroundedBy(text, '(', ')', &start, &end);
  // Text that is not enclosed gives an empty list and no exception, the same answer as an empty
  // pair of brackets.
  if (surrounded <= 0) return surrounded < 0 ? nullptr : PyList_New(0);
  // start + 1 is the first character inside and end - 1 the closing bracket, as the item parser
  // expects. A flag counts only when the options record says it is given.
  return ParseArgOrSubscriptItems(true, text, start + 1, end - 1,
                                  extkit::OptGiven(opt, 2) && opt->from_pyi_file,
                                  extkit::OptGiven(opt, 3) && opt->all_pos_only_args, false);
}

PyObject* ParseInvokeArgs(PyObject* text, const ParseInvokeArgsArgs* opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  const int surrounded = SurroundedBy(text, '(', ')', &start, &end);
  if (surrounded <= 0) return surrounded < 0 ? nullptr : PyList_New(0);
  // A call list has neither stub names nor positional-only parameters, so all three flags are off.
  return ParseArgOrSubscriptItems(false, text, start + 1, end - 1, false, false, false);
}

// Goes through the module's _ParseArgOrSubscriptItems, looked up at each call.
PyObject* ParseDefSubscripts(PyObject* text, const ParseDefSubscriptsArgs* opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  const int surrounded = SurroundedBy(text, '[', ']', &start, &end);
  if (surrounded <= 0) return surrounded < 0 ? nullptr : PyList_New(0);
  PyObject* found = nullptr;
  // Gives a reference of its own, so the function stays alive through the call even if the
  // module's entry is replaced meanwhile.
  const int r = PyDict_GetItemRef(PyModule_GetDict(gModule), gParseItemsName, &found);
  if (r < 0) return nullptr;
  Ref fn(found);
  // The name can be deleted from the module by Python code, which is reported as Python reports an
  // undefined name.
  if (r == 0) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", gParseItemsName);
    return nullptr;
  }
  Ref inner_start(PyLong_FromSsize_t(start + 1));
  Ref inner_end(PyLong_FromSsize_t(end - 1));
  if (!inner_start || !inner_end) return nullptr;
  // The first four are positional: defining, the text and the two inner positions. The last is the
  // value for the keyword are_subscripts.
  PyObject* argv[] = {Py_True, text, inner_start.get(), inner_end.get(), Py_True};
  Ref result(PyObject_Vectorcall(fn.get(), argv, 4, gAreSubscriptsKwnames));
  if (!result) return nullptr;
  // The function found may be another one than this module put there, so the kind of result is
  // checked before it is passed on.
  if (result.get() != Py_None && !PyList_CheckExact(result.get())) {
    extkit::RaiseExpected("list", result.get());
    return nullptr;
  }
  return result.release();
}

// (args_text, start=0, end=sys.maxsize) and optional flags after them.
template <class Rec, class... Flags>
using ListRange = extkit::Record<Rec, extkit::Field<"start", &Rec::start>,
                                 extkit::Field<"end", &Rec::end>, Flags...>;
template <auto Body, extkit::FixedName Name, class Range>
using ListParse = Function<Body, Name, extkit::AsObject<>, Arg<"args_text", TextOrNone>, Range>;

PyObject* ParseArgOrSubscriptItemsForm(int defining, PyObject* args_text, Py_ssize_t start,
                                       Py_ssize_t end, int from_pyi_file, int all_pos_only_args,
                                       int are_subscripts) {
  return ParseArgOrSubscriptItems(defining, args_text, start, end, from_pyi_file,
                                  all_pos_only_args, are_subscripts);
}

int SurroundedByForm(PyObject* s, Py_UCS4 begin_c, Py_UCS4 end_c, Py_ssize_t start,
                     Py_ssize_t end) {
  const int r = SurroundedBy(s, begin_c, end_c, &start, &end);
  return r < 0 ? -1 : r;
}

// ---------------------------------------------------------------------------
// Single arguments.

// The argument of a call that binds a parameter, by keyword name or by position.
PyObject* ParseSingleInvokeArg(PyObject* text, Py_ssize_t pos_index,
                               const ParseSingleInvokeArgArgs* opt) {
  using R = ParseSingleInvokeArgArgs;
  // Without a name only arguments given by position can match.
  PyObject* name = OrNone(OptValue(opt, 0, &R::name, Py_None));
  ParseInvokeArgsArgs range;
  range.n = 2;
  range.start = OptValue(opt, 1, &R::start, Py_ssize_t{0});
  range.end = OptValue(opt, 2, &R::end, kMaxEnd);
  const bool allow_prefix = OptValue(opt, 3, &R::allow_prefix, 0);
  const bool allow_slice_value = OptValue(opt, 4, &R::allow_slice_value, 0);
  const bool raise_if_parse_error = OptValue(opt, 5, &R::raise_if_parse_error, 0);
  Ref records(ParseInvokeArgs(text, &range));
  if (!records) {
    // Interrupts and exits always reach the caller.
    if (raise_if_parse_error || !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // When errors are not wanted, a list that cannot be parsed counts as one without the argument.
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    CArgTextInfo* record = AsArg(PyList_GET_ITEM(records.get(), i));
    int binds;
    // A keyword argument is matched by its name alone, whatever its index. In "(1, b=2)" the name
    // "b" finds the second record, and index 0 finds the first.
    if (record->name != Py_None) {
      binds = name == Py_None ? 0 : TextsEqual(record->name, name);
      if (binds < 0) return nullptr;
    } else {
      // An index of -1 switches matching by position off.
      binds = pos_index != -1 && record->pos_index == pos_index;
    }
    if (!binds) continue;
    if ((!allow_prefix && record->prefix != Py_None) ||
        (!allow_slice_value && record->slice_value != Py_None)) {
      // The first argument that binds decides: when its form is not allowed the answer is None,
      // and later ones are not tried.
      break;
    }
    return Py_NewRef(AsObject(record));
  }
  return Py_NewRef(Py_None);
}

using SA = ParseSingleInvokeArgArgs;
using ParseSingleInvokeArgDecl = Function<
    ParseSingleInvokeArg, "ParseSingleInvokeArg", extkit::AsObject<>,
    Arg<"args_text", TextOrNone>, Arg<"pos_index">,
    extkit::Record<SA, extkit::Field<"name", &SA::name, TextOrNone>, extkit::Field<"start", &SA::start>,
                   extkit::Field<"end", &SA::end>,
                   extkit::Field<"allow_prefix", &SA::allow_prefix, Truth>,
                   extkit::Field<"allow_slice_value", &SA::allow_slice_value, Truth>,
                   extkit::Field<"raise_if_parse_error", &SA::raise_if_parse_error, Truth>>>;

// A record for one call argument, from its texts; type_hint and the flags keep their
// defaults.
CArgTextInfo* InvokeArgTextInfo(PyObject* value, Py_ssize_t pos_index, PyObject* name,
                                PyObject* pre_walrus, PyObject* slice_value, PyObject* prefix) {
  ArgTextInfoInitArgs fields;
  fields.n = 9;
  fields.name = name;
  fields.pos_index = pos_index;
  fields.prefix = prefix;
  fields.value = value;
  fields.pre_walrus = pre_walrus;
  fields.slice_value = slice_value;
  return NewArgFrom(fields);
}

// The prefix is checked first, then the fields in InitWith's order.
using InvokeArgTextInfoDecl = Function<
    InvokeArgTextInfo, "InvokeArgTextInfo", extkit::AsObject<CArgTextInfo>,
    Opt<"value", TextOrNone, extkit::kNone>, extkit::Early<Opt<"pos_index", extkit::Size, -1>, 2>,
    extkit::Early<Opt<"name", TextOrNone, extkit::kNone>, 1>,
    Opt<"pre_walrus", TextOrNone, extkit::kNone>, Opt<"slice_value", TextOrNone, extkit::kNone>,
    extkit::Early<Opt<"prefix", TextOrNone, extkit::kNone>, 0>>;

// text[start:end] with slice semantics, stripped like str.strip(); null stays null.
PyObject* StrippedPart(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  // Clamped first, so StrippedSlice can read the buffer directly and does not raise for a position
  // past the end. A reversed range is turned into an empty one below.
  PySlice_AdjustIndices(PyUnicode_GET_LENGTH(text), &start, &end, 1);
  return StrippedSlice(text, start, start < end ? end : start, true);
}

// The position `symrec.NonNestedFind(text, sep)` gives; -2 with an exception.
Py_ssize_t NonNestedFind(PyObject* find, PyObject* text, PyObject* sep) {
  PyObject* argv[] = {text, sep};
  Ref r(PyObject_Vectorcall(find, argv, 2, nullptr));
  Py_ssize_t pos;
  // -1 is an ordinary answer, meaning not found, so failure needs a value of its own.
  if (!r || !extkit::ToSsize(r.get(), &pos)) return -2;
  return pos;
}

// Splits one parameter (defining) or call argument with symrec's search, not with the
// scan the list parsers use: it knows no walrus, slice or positional-only marker.
// The position is converted last, after the text is split.
PyObject* ParseOneArg(PyObject* arg_text, PyObject* pos_index_arg, int defining) {
  // symrec loads after this module, so it is looked up at the call.
  Ref symrec(PyImport_ImportModule("pysource.symrec"));
  if (!symrec) return nullptr;
  Ref find(PyObject_GetAttr(symrec.get(), gNonNestedFindName));
  if (!find) return nullptr;
  // The argument may be something other than a str; the splitting works on the converted text.
  Ref text(textkit::gShared.AsStr(arg_text, nullptr));
  if (!text) return nullptr;
  // Everything below reads the text by index, so the result of the conversion is checked first.
  if (!PyUnicode_Check(text.get())) {
    extkit::RaiseExpected("str", arg_text);
    return nullptr;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  PyObject* prefix = Py_None;
  Py_ssize_t prefix_len = 0;
  // The prefix is recognised only at the very first character; white space is not skipped before
  // it.
  if (length >= 1 && PyUnicode_READ_CHAR(text.get(), 0) == '*') {
    const bool two = length >= 2 && PyUnicode_READ_CHAR(text.get(), 1) == '*';
    prefix = two ? gDoubleStarStr : gStarStr;
    prefix_len = two ? 2 : 1;
  }
  const Py_ssize_t equal = NonNestedFind(find.get(), text.get(), gEqualStr);
  if (equal == -2) return nullptr;
  Ref none = Ref::borrow(Py_None);
  // The fields share one None to start with and are replaced only when their part is cut.
  Ref name = none, type_hint = none, value = none;
  auto part = [&text](Ref& field, Py_ssize_t from, Py_ssize_t to) {
    field = Ref(StrippedPart(text.get(), from, to));
    return static_cast<bool>(field);
  };
  bool ok = true;
  Py_ssize_t colon = -1;
  // A colon separates a type hint only in a definition; in a call argument it stays part of the
  // value.
  if (defining) {
    colon = NonNestedFind(find.get(), text.get(), gColonStr);
    if (colon == -2) return nullptr;
    // A colon after the "=" belongs to the default value, as in key=lambda v: v.
    if (equal != -1 && colon > equal) colon = -1;
  }
  // With a colon in a definition, "x: int=1" gives all three fields and "*a: int" gives the
  // prefix, the name and the hint.
  if (colon != -1) {
    ok = part(name, prefix_len, colon) &&
         (equal != -1 ? part(type_hint, colon + 1, equal) && part(value, equal + 1, length)
                      : part(type_hint, colon + 1, length));
  } else if (equal != -1) {
    ok = part(name, 0, equal) && part(value, equal + 1, length);
  } else if (defining) {
    // No separator: in a definition the whole text is the name, in a call it is the value, both
    // without the prefix.
    ok = part(name, prefix_len, length);
  } else {
    ok = part(value, prefix_len, length);
  }
  if (!ok) return nullptr;
  Py_ssize_t pos_index;
  if (!extkit::ToSsize(pos_index_arg, &pos_index)) return nullptr;
  ArgTextInfoInitArgs fields;
  // Only the first five fields are given; the flags, pre_walrus and slice_value take their
  // defaults.
  fields.n = 5;
  fields.name = name.get();
  fields.pos_index = pos_index;
  fields.prefix = prefix;
  fields.type_hint = type_hint.get();
  fields.value = value.get();
  return AsObject(NewArgFrom(fields));
}


// ---------------------------------------------------------------------------
// Loading.

PyMethodDef gNonNestedDefs[] = {
    Function<AcquireNonNestedScannerForm, "AcquireNonNestedScanner",
             extkit::AsObject<CNonNestedScanner>, Arg<"to_scan", TextOrNone>, Arg<"to_find">,
             Opt<"to_scan_start_i", extkit::Size, 0>,
             Opt<"to_scan_end_i", extkit::Size, SysMaxsize>>::Def(
                        "AcquireNonNestedScanner($module, /, to_scan, to_find, "
                        "to_scan_start_i=0, to_scan_end_i=sys.maxsize)\n--\n\n"
                        "A scanner from the pool (or a new one), started with InitWith."),
    Function<InnerTestNonNestedPerformanceForm, "_InnerTestNonNestedPerformance", extkit::AsNone,
             Arg<"to_scan", TextOrNone>, Arg<"to_find">, Arg<"use_scanner_class", Truth>>::Def(
        "_InnerTestNonNestedPerformance($module, /, to_scan, to_find, "
        "use_scanner_class)\n--\n\n"
        "One scan step over to_scan, through the class or a bare state."),
    Function<TestNonNestedPerformance, "_TestNonNestedPerformance", extkit::AsNone,
             Arg<"to_scan", TextOrNone>, Arg<"to_find">, Arg<"n">,
             Arg<"use_scanner_class", Truth>>::Def(
        "_TestNonNestedPerformance($module, /, to_scan, to_find, n, "
        "use_scanner_class)\n--\n\n"
        "_InnerTestNonNestedPerformance n times."),
    extkit::kEndMethods};

PyMethodDef gCommaDefs[] = {
    Function<AcquireCommaSeperatedItemsScanner, "AcquireCommaSeperatedItemsScanner",
             extkit::AsObject<CCommaSeperatedItemsScanner>, Arg<"s">, Arg<"start_i">,
             Arg<"end_i">>::Def(
                        "AcquireCommaSeperatedItemsScanner($module, /, s, start_i, end_i)"
                        "\n--\n\n"
                        "A comma scanner from the pool (or a new one), started with InitWith."),
    Function<GetItemListFromCommaSepForm, "GetItemListFromCommaSep", extkit::AsObject<>,
             Arg<"s", TextOrNone>, Opt<"start_i", extkit::Size, 0>,
             Opt<"end_i", extkit::Size, SysMaxsize>, Opt<"strip", Truth, 1>>::Def(
                        "GetItemListFromCommaSep($module, /, s, start_i=0, end_i=sys.maxsize, "
                        "strip=True)\n--\n\n"
                        "The top-level comma-separated items of s[start_i:end_i], each a str\n"
                        "or, when it holds ':', '=', ':=', '*' or '**', a list of its parts."),
    Function<TestCommaSepPerformance, "_TestCommaSepPerformance", extkit::AsNone,
             Arg<"to_split", TextOrNone>, Arg<"n">>::Def(
                        "_TestCommaSepPerformance($module, /, to_split, n)\n--\n\n"
                        "GetItemListFromCommaSep(to_split) n times."),
    SplitFn<SplitBetween<'[', ']'>, "SplitSubscripts2">::Def(
                        "SplitSubscripts2($module, /, s, start=0, end=sys.maxsize, strip=True, "
                        "single_str_only=False)\n--\n\n"
                        "The items between '[' and ']'; [] when they do not enclose the range."),
    SplitFn<SplitBetween<'(', ')'>, "SplitArguments2">::Def(
                        "SplitArguments2($module, /, s, start=0, end=sys.maxsize, strip=True, "
                        "single_str_only=False)\n--\n\n"
                        "The items between '(' and ')'; [] when they do not enclose the range."),
    Function<GetStrippedSlice, "GetStrippedSlice", extkit::AsObject<>, Arg<"orig", TextOrNone>,
             Arg<"start_i">, Arg<"end_i">>::Def(
                        "GetStrippedSlice($module, /, orig, start_i, end_i)\n--\n\n"
                        "orig[start_i:end_i] without white space at either end."),
    extkit::kEndMethods};

PyMethodDef gArgDefs[] = {
    InvokeArgTextInfoDecl::Def(
                        "InvokeArgTextInfo($module, /, value=None, pos_index=-1, name=None, "
                        "pre_walrus=None, slice_value=None, prefix=None)\n--\n\n"
                        "A new record for one call argument."),
    Function<ParseOneArg, "_ParseOneArg", extkit::AsObject<>, Arg<"arg_text">, Arg<"pos_index">,
             Arg<"defining", Truth>>::Def(
                        "_ParseOneArg($module, /, arg_text, pos_index, defining)\n--\n\n"
                        "The record of one parameter (defining) or call argument."),
    Function<ParseArgOrSubscriptItemsForm, "_ParseArgOrSubscriptItems", extkit::AsObject<>,
             Arg<"defining", Truth>, Arg<"args_text", TextOrNone>, Arg<"start">, Arg<"end">,
             Opt<"from_pyi_file", Truth, 0>, Opt<"all_pos_only_args", Truth, 0>,
             Opt<"are_subscripts", Truth, 0>>::Def(
                        "_ParseArgOrSubscriptItems($module, /, defining, args_text, start, end, "
                        "from_pyi_file=False, all_pos_only_args=False, are_subscripts=False)"
                        "\n--\n\n"
                        "The records of the items between start and end, the positions just\n"
                        "inside the brackets."),
    ListParse<ParseDefArgs, "ParseDefArgs",
              ListRange<ParseDefArgsArgs,
                        extkit::Field<"from_pyi_file", &ParseDefArgsArgs::from_pyi_file, Truth>,
                        extkit::Field<"all_pos_only_args", &ParseDefArgsArgs::all_pos_only_args,
                                      Truth>>>::Def(
                        "ParseDefArgs($module, /, args_text, start=0, end=sys.maxsize, "
                        "from_pyi_file=False, all_pos_only_args=False)\n--\n\n"
                        "The records of the parameters of a parenthesised parameter list."),
    ListParse<ParseInvokeArgs, "ParseInvokeArgs", ListRange<ParseInvokeArgsArgs>>::Def(
                        "ParseInvokeArgs($module, /, args_text, start=0, end=sys.maxsize)"
                        "\n--\n\n"
                        "The records of the arguments of a parenthesised call argument list."),
    ParseSingleInvokeArgDecl::Def(
                        "ParseSingleInvokeArg($module, /, args_text, pos_index, name=None, "
                        "start=0, end=sys.maxsize, allow_prefix=False, allow_slice_value=False, "
                        "raise_if_parse_error=False)\n--\n\n"
                        "The call argument that binds a parameter by name or position, or None."),
    Function<SurroundedByForm, "_SurroundedBy", extkit::AsBool, Arg<"s", TextOrNone>,
             Arg<"begin_c", textkit::inline_py::Ucs4>, Arg<"end_c", textkit::inline_py::Ucs4>,
             Opt<"start", extkit::Size, 0>, Opt<"end", extkit::Size, SysMaxsize>>::Def(
                        "_SurroundedBy($module, /, s, begin_c, end_c, start=0, end=sys.maxsize)"
                        "\n--\n\n"
                        "Whether s[start:end] is begin_c, at least one character, end_c."),
    ListParse<ParseDefSubscripts, "ParseDefSubscripts", ListRange<ParseDefSubscriptsArgs>>::Def(
                        "ParseDefSubscripts($module, /, args_text, start=0, end=sys.maxsize)"
                        "\n--\n\n"
                        "The records of the type parameters of a bracketed list."),
    StringFn<IsStringStartForm, "IsStringStart", extkit::AsBool>::Def(
                        "IsStringStart($module, /, s, start=0, end=sys.maxsize)\n--\n\n"
                        "Whether a string literal begins at the start of s[start:end]."),
    StringFn<GetStringPrefixImpl, "GetStringPrefix", extkit::AsObject<>>::Def(
                        "GetStringPrefix($module, /, s, start=0, end=sys.maxsize)\n--\n\n"
                        "The prefix letters of the string literal at start, or ''."),
    StringFn<GetStringNonRawPrefixChar, "GetStringNonRawPrefixChar", extkit::AsObject<>>::Def(
                        "GetStringNonRawPrefixChar($module, /, s, start=0, end=sys.maxsize)"
                        "\n--\n\n"
                        "The literal's first prefix letter other than r, or '\\0'."),
    Function<UnpickleArgTextInfo, "_unpickle_CArgTextInfo", extkit::AsObject<>,
             Arg<"state">>::Def(
                        "_unpickle_CArgTextInfo($module, /, state)\n--\n\n"
                        "A CArgTextInfo from its pickled state."),
    extkit::kEndMethods};

using extkit::Intern;

int MakeConstants() {
  if (Intern(gCommaStr, ",") < 0 || Intern(gColonStr, ":") < 0 || Intern(gEqualStr, "=") < 0 ||
      Intern(gStarStr, "*") < 0 || Intern(gSlashStr, "/") < 0 || Intern(gWalrusStr, ":=") < 0 ||
      Intern(gDoubleStarStr, "**") < 0 || Intern(gColonSpaceStr, ": ") < 0 || Intern(gParseItemsName, "_ParseArgOrSubscriptItems") < 0 ||
      Intern(gNonNestedFindName, "NonNestedFind") < 0) {
    return -1;
  }
  // Py_XSETREF frees what an earlier run of the load steps left here, if there was one.
  Py_XSETREF(gNulStr, PyUnicode_FromOrdinal(0));
  Py_XSETREF(gAreSubscriptsKwnames, Py_BuildValue("(s)", "are_subscripts"));
  if (!gNulStr || !gAreSubscriptsKwnames) return -1;
  // Built as tuples because SetNonNestedStopChars reads its stop characters in that form; the
  // strings above must therefore exist first.
  Ref comma_stops(PyTuple_Pack(4, gCommaStr, gColonStr, gEqualStr, gStarStr));
  Ref arg_stops(PyTuple_Pack(5, gCommaStr, gColonStr, gEqualStr, gStarStr, gSlashStr));
  if (!comma_stops || !arg_stops) return -1;
  gCommaStops = gArgStops = tNonNestedScanStruct{};
  if (SetNonNestedStopChars(&gCommaStops, comma_stops.get()) < 0 ||
      SetNonNestedStopChars(&gArgStops, arg_stops.get()) < 0) {
    return -1;
  }
  // Body puts a real scanner in later. Until then None says that the pool is empty, as the code
  // that takes from it tests for None and not for null.
  Py_XSETREF(gCachedNonNestedScanner, Py_NewRef(Py_None));
  Py_XSETREF(gCachedCommaScanner, Py_NewRef(Py_None));
  // Only a placeholder; Body replaces it before the methods that use it are added.
  Py_XSETREF(gUnsetMarker, Py_NewRef(Py_None));
  return 0;
}

int PublishExports(PyObject* m) {
  using extkit::Export;
  // Gives other modules the C functions themselves, with their options records, so they can call
  // them without building Python arguments.
  if (Export(m, kGetItemListFromCommaSep, GetItemListFromCommaSep) < 0 ||
      Export(m, kGetStringPrefix, GetStringPrefix) < 0 ||
      Export(m, kParseDefArgs, ParseDefArgs) < 0 ||
      Export(m, kParseDefSubscripts, ParseDefSubscripts) < 0 ||
      Export(m, kParseInvokeArgs, ParseInvokeArgs) < 0 ||
      Export(m, kIsStringStart, IsStringStart) < 0 ||
      Export(m, kParseSingleInvokeArg, ParseSingleInvokeArg) < 0) {
    return -1;
  }
  return Export(m, kAcquireNonNestedScanner, AcquireNonNestedScanner);
}

int PublishClasses(PyObject* m) {
  // The slots are filled here and the types published; Body adds the method tables afterwards, one
  // class at a time.
  gScannerType.tp_new = Scanner_tp_new;
  gScannerType.tp_dealloc = Scanner_tp_dealloc;
  gScannerType.tp_members = gScannerMembers;
  gScannerType.tp_getset = gScannerGetSet;
  gScannerType.tp_doc =
      "Steps through a range of a str to the stop characters that stand outside brackets\n"
      "and string literals.";
  if (extkit::PublishType(m, &gScannerType, &kScannerVtab) < 0) return -1;

  gArgType.tp_new =
      Method<ArgNew, "__new__", extkit::AsObject<CArgTextInfo>, ArgInitFields>::New<"CArgTextInfo">;
  gArgType.tp_dealloc = Arg_tp_dealloc;
  gArgType.tp_repr = Arg_tp_repr;
  gArgType.tp_hash = Arg_tp_hash;
  gArgType.tp_richcompare = Arg_tp_richcompare;
  gArgType.tp_members = gArgMembers;
  gArgType.tp_doc =
      "One parameter, call argument or subscript item as text: name, pos_index, prefix,\n"
      "type_hint, value, pos_only, kw_only, pre_walrus and slice_value.";
  if (extkit::PublishType(m, &gArgType, &kArgVtab) < 0) return -1;

  gCommaType.tp_new = Comma_tp_new;
  gCommaType.tp_dealloc = Comma_tp_dealloc;
  gCommaType.tp_traverse = CommaGc::Traverse;
  // The class's own function and not one made by CommaGc, as the list must become None and not
  // null.
  gCommaType.tp_clear = Comma_tp_clear;
  gCommaType.tp_members = gCommaMembers;
  gCommaType.tp_doc =
      "Splits a range of a str into its top-level comma-separated items and records each\n"
      "item's ':', '=', ':=', '*' and '**' separators.";
  return extkit::PublishType(m, &gCommaType, &kCommaVtab);
}

int ImportDependencies() {
  // Until this has succeeded the tokenizer pointers are null, so text with quotes cannot be
  // scanned before it.
  if (octetbuf::ImportClasses(gWriter, gReader) < 0 || textkit::ImportShared() < 0 ||
      quickget::ImportShared() < 0 ||
      extkit::Import(quickget::kModuleName, quickget::kGetTokenEnd, gGetTokenEnd) < 0) {
    return -1;
  }
  return extkit::Import(quickget::kModuleName, quickget::kGetTokenType, gGetTokenType);
}

int AddModule(PyObject* m, const char* attr, const char* name) {
  Ref module(PyImport_ImportModule(name));
  if (!module) return -1;
  // Adds a reference of its own; the one held here is released on return.
  return PyModule_AddObjectRef(m, attr, module.get());
}

int ReadSysMaxsize() {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref maxsize(PyObject_GetAttrString(sys.get(), "maxsize"));
  if (!maxsize) return -1;
  gSysMaxsize = PyLong_AsSsize_t(maxsize.get());
  // -1 is an error only with an exception pending.
  return gSysMaxsize == -1 && PyErr_Occurred() ? -1 : 0;
}

int Body(PyObject* m) {
  Py_XSETREF(gModule, Py_NewRef(m));
  // The constants come first because the scan states and the empty pools are made from them, and
  // the classes are ready before Body creates the first scanners.
  if (extkit::ReadDebugChecks() < 0 || MakeConstants() < 0 || PublishExports(m) < 0 ||
      PublishClasses(m) < 0 || ImportDependencies() < 0) {
    return -1;
  }

  // The module body, in the order of its namespace.
  if (extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 || AddModule(m, "sys", "sys") < 0 ||
      AddModule(m, "_quickget", quickget::kModuleName) < 0 ||
      AddModule(m, "textkit", textkit::kModuleName) < 0) {
    return -1;
  }

  // The maximum has to be known before the functions that use it as a default are added to the
  // module.
  if (ReadSysMaxsize() < 0 || extkit::AddMethods(&gScannerType, gScannerMethods) < 0) return -1;
  // Fills the pool with its first scanner, so the first scan needs no new one.
  Py_SETREF(gCachedNonNestedScanner, AsObject(NewScanner()));
  if (!gCachedNonNestedScanner || PyModule_AddFunctions(m, gNonNestedDefs) < 0) return -1;

  if (extkit::AddMethods(&gCommaType, gCommaMethods) < 0) return -1;
  Py_SETREF(gCachedCommaScanner, AsObject(NewCommaScanner()));
  if (!gCachedCommaScanner || PyModule_AddFunctions(m, gCommaDefs) < 0) return -1;

  // A fresh object equal to nothing a caller would pass by chance. It must be in place before
  // _replace becomes reachable.
  Py_SETREF(gUnsetMarker, PyObject_CallNoArgs(AsObject(&PyBaseObject_Type)));
  if (!gUnsetMarker || extkit::AddMethods(&gArgType, gArgMethods) < 0 ||
      PyModule_AddFunctions(m, gArgDefs) < 0) {
    return -1;
  }
  // Can be read only after the functions of gArgDefs have been added, and goes through the module
  // so that pickle finds the same object under its name.
  Py_XSETREF(gUnpickleArgTextInfo, PyObject_GetAttrString(m, "_unpickle_CArgTextInfo"));
  if (!gUnpickleArgTextInfo) return -1;
  // PyModule_Add takes over the new dict even when it fails, and passes on the error if the dict
  // could not be made.
  return PyModule_Add(m, "__test__", PyDict_New());
}

}  // namespace
}  // namespace srccodetools

EXTKIT_MODULE(srccodetools, "pysource.srccodetools", srccodetools::Body)
