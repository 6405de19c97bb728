// pysource._quickget: the tokenizer over str and bytes, the non-nested search, the
// sorted info-bytes join, the level-filtered logger and the settable clock behind every
// time budget.  Declarations shared with the modules that import them, and the inline
// family (scan state, nesting level, logging filter, clock and small value functions)
// that every such module compiles in.  Token ids are those of tokstep.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "extkit/args.h"
#include "extkit/bytescan.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "pysource/textkit.h"
#include "pysource/tokstep.h"

namespace quickget {

inline constexpr char kModuleName[] = "pysource._quickget";

// ---------------------------------------------------------------------------
// Scan state of a search outside brackets and string literals.  It owns nothing:
// whoever initialises it keeps the text and the sought bytes alive and unchanged.

struct tNonNestedStruct {
  const char* utf8_ptr;  // null: nothing to search
  const char* to_find;
  int64_t to_find_len;
  char first_to_find;
  int64_t pos;  // next byte to examine
  int64_t end;  // exclusive
  int nesting;  // bracket depth at pos; may go negative
};

// ---------------------------------------------------------------------------
// Optional-argument records: the count given, then the values in declared order.

struct TokenizeArgs : extkit::OptArgs {
  PyObject* start_list = Py_None;
  PyObject* tok_type_list = Py_None;
  int split_fstrings = 0;
};
struct GetTokenTypeArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  int fstring_types_ok = 0;
};
struct TokenizerInitArgs : extkit::OptArgs {
  int split_fstrings = 0;
};
struct LogArgs : extkit::OptArgs {
  PyObject* args = nullptr;  // a tuple; the empty tuple when not given
};

// ---------------------------------------------------------------------------
// Classes.  Each layout starts with its C-level method table.

struct CLogger;
struct CStringTokenizer;
struct CNonNestedSearch;

// Each returns None, or null with an exception set.
struct CLogger_vtab {
  PyObject* (*_LogAnyLevel)(CLogger* self, int64_t level, PyObject* s, PyObject* args);
  PyObject* (*Log1)(CLogger* self, PyObject* s, const LogArgs* opt);
  PyObject* (*Log2)(CLogger* self, PyObject* s, const LogArgs* opt);
  PyObject* (*Log3)(CLogger* self, PyObject* s, const LogArgs* opt);
};

struct CLogger {
  PyObject_HEAD
  const CLogger_vtab* vtab;
  PyObject* fOutputFile;  // None: logging is off
  PyObject* fName;        // str or None
  int fUseFormat;         // str.format instead of %
  int64_t fMaxLevel;
};

struct CStringTokenizer_vtab {
  PyObject* (*Next)(CStringTokenizer* self);  // None; cannot fail
  PyObject* (*InitWith)(CStringTokenizer* self, PyObject* s, const TokenizerInitArgs* opt);
  PyObject* (*CurrTokAsStr)(CStringTokenizer* self);  // str, None when done
  Py_ssize_t (*CurrStartPos)(CStringTokenizer* self);  // -2 with an exception
};

// Importers read fDone, fTokenID, fStartPos, fEndPos, fPriorNestingCount and
// _fSrcBuffer.start directly; none writes them.
struct CStringTokenizer {
  PyObject_HEAD
  const CStringTokenizer_vtab* vtab;
  PyObject* fBytes;  // the text given as bytes, else None
  PyObject* fStr;    // the text given as str, else None
  int fDone;
  int fTokenID;          // -1 when done
  Py_ssize_t fStartPos;  // UTF-8 byte offsets; -1 when done
  Py_ssize_t fEndPos;
  int fSplitFstrings;
  tokstep::tTokState _fTokState;
  tokstep::tSrcBuffer _fSrcBuffer;
  int fPriorNestingCount;  // opening minus closing brackets before the current token
  // fDone as Py_True or Py_False (immortal, so not counted), which is what the
  // attribute reads: an object field is read without a descriptor call.
  PyObject* _fDoneObject;
};

struct CNonNestedSearch_vtab {
  int (*InitWith)(CNonNestedSearch* self, PyObject* to_search, PyObject* to_find_bytes,
                  int64_t start, int64_t end);  // 0, or -1 with an exception
  int64_t (*FindNext)(CNonNestedSearch* self);   // -1 when exhausted, -2 with an exception
  PyObject* (*Clear)(CNonNestedSearch* self);    // None
};

struct CNonNestedSearch {
  PyObject_HEAD
  const CNonNestedSearch_vtab* vtab;
  tNonNestedStruct fNonNestedStruct;
  PyObject* fBytes;  // the searched text given as bytes, else None
  PyObject* fStr;    // the searched text given as str, else None
};

// ---------------------------------------------------------------------------
// The export table, in published order.  The clock variable is published by
// address: every module reads and may assign the one variable.

inline constexpr extkit::VariableEntry<PyObject*> kTimeFunc{"__TimeFunc", "PyObject*"};

EXTKIT_FUNCTION(JoinSortedInfoBytes, PyObject*, (PyObject*, PyObject*));
EXTKIT_FUNCTION(Tokenize, PyObject*, (PyObject*, const TokenizeArgs*));
EXTKIT_FUNCTION(GetTokenEnd, Py_ssize_t, (PyObject*, Py_ssize_t, int));
EXTKIT_FUNCTION(GetTokenEndUtf8PtrAndLen, Py_ssize_t, (const char*, Py_ssize_t, Py_ssize_t, int));
EXTKIT_FUNCTION(_FindStringEndNonNested, Py_ssize_t, (const tNonNestedStruct*, Py_ssize_t));
EXTKIT_FUNCTION(GetTokenType, int, (PyObject*, const GetTokenTypeArgs*));
EXTKIT_FUNCTION(GetTokenTypeFromUtf8Ptr, int, (const char*, Py_ssize_t, Py_ssize_t, int));

using LoggerClass = extkit::ImportedClass<CLogger, CLogger_vtab>;
using StringTokenizerClass = extkit::ImportedClass<CStringTokenizer, CStringTokenizer_vtab>;
using NonNestedSearchClass = extkit::ImportedClass<CNonNestedSearch, CNonNestedSearch_vtab>;

// What every module that includes this header binds from pysource._quickget
// (_quickget itself points these at its own definitions).  One copy per module.
struct Shared {
  PyObject** TimeFunc = nullptr;
  _FindStringEndNonNested_fn* _FindStringEndNonNested = nullptr;
  LoggerClass logger;
  StringTokenizerClass tokenizer;
  NonNestedSearchClass search;
};
inline Shared gShared;

// ---------------------------------------------------------------------------
// The inline family, compiled into every module that includes this header.

// Fills a scan state; 0, or -1 with an exception.  With debug checks on, start and
// end must lie within the text as far as its first NUL byte.
inline int InitNonNestedStruct(tNonNestedStruct* state, const char* utf8_ptr,
                               const char* to_find, int64_t to_find_len, int64_t start,
                               int64_t end) {
  if (utf8_ptr && extkit::gDebugChecks) {
    const auto n = static_cast<int64_t>(strlen(utf8_ptr));
    if (!extkit::DebugCheck(start >= 0 && start <= n) || !extkit::DebugCheck(end >= 0 && end <= n)) {
      return -1;
    }
  }
  state->utf8_ptr = utf8_ptr;
  state->to_find = to_find;
  state->to_find_len = to_find_len;
  state->pos = start;
  state->end = end;
  state->first_to_find = 0;
  if (to_find_len > 0) {
    state->first_to_find = to_find[0];
  } else {
    state->end = 0;  // an empty target is never found
  }
  state->nesting = 0;
  return 0;
}

inline int BracketDelta(char c) {
  switch (c) {
    case '(':
    case '[':
    case '{':
      return 1;
    case ')':
    case ']':
    case '}':
      return -1;
    default:
      return 0;
  }
}

// The bytes that change a search's state whatever it looks for: brackets and quotes.
using BracketOrQuoteMarks = extkit::ByteMarks<'(', ')', '[', ']', '{', '}', '"', '\''>;
inline constexpr const auto& kBracketOrQuoteBytes = BracketOrQuoteMarks::kAt;

// Offset of the next match at depth 0 outside string literals; -1 when there is none
// before the end, -2 with an exception.
inline int64_t FindNextNonNestedStruct(tNonNestedStruct* state) {
  const char* text = state->utf8_ptr;
  if (!text) return -1;
  const int64_t end = state->end;
  const char first = state->first_to_find;
  int64_t pos = state->pos;
  int nesting = state->nesting;
  while (pos < end) {
    // A run of bytes that are neither a bracket, a quote nor the target's first byte
    // changes nothing; it is passed over before the full test, sixteen bytes at a time
    // while as many remain.
    pos = BracketOrQuoteMarks::SkipUnmarkedBlocksOr(text, pos, end, first);
    if (pos == end) break;
    while (!kBracketOrQuoteBytes[static_cast<unsigned char>(text[pos])] && text[pos] != first) {
      if (++pos == end) break;
    }
    if (pos == end) break;
    const int64_t i = pos;
    const char c = text[i];
    pos = i + 1;
    if (nesting == 0 && c == first) {
      if (state->to_find_len == 1) {
        state->pos = pos;
        state->nesting = BracketDelta(c);
        return i;
      }
      if (i + state->to_find_len <= end &&
          memcmp(text + i, state->to_find, static_cast<size_t>(state->to_find_len)) == 0) {
        int found_nesting = 0;
        for (int64_t k = 0; k < state->to_find_len; ++k) {
          found_nesting += BracketDelta(state->to_find[k]);
        }
        state->nesting = found_nesting;
        state->pos = i + state->to_find_len;
        return i;
      }
    }
    if (c == '"' || c == '\'') {
      state->pos = pos;
      state->nesting = nesting;
      const Py_ssize_t string_end = gShared._FindStringEndNonNested(state, i);
      if (string_end == -2) return -2;
      if (string_end > pos) pos = string_end;
    } else {
      nesting += BracketDelta(c);
    }
  }
  state->pos = pos;
  state->nesting = nesting;
  return -1;
}

// 1 when text[0, n) holds `target` at depth 0 outside string literals and the text from
// its first such place starts with `head`, 0 when not, -1 with an exception.  The test
// by which an info entry that already names a scope keeps it.
inline int NonNestedFromStartsWith(const char* text, int64_t n, const char* target,
                                   int64_t target_len, const char* head, int64_t head_len) {
  tNonNestedStruct state;
  if (InitNonNestedStruct(&state, text, target, target_len, 0, n) < 0) return -1;
  if (n <= 0 || target_len <= 0 ||
      !memmem(text, static_cast<size_t>(n), target, static_cast<size_t>(target_len))) {
    return 0;
  }
  const int64_t found = FindNextNonNestedStruct(&state);
  if (found == -2) return -1;
  return found >= 0 && n - found >= head_len &&
         std::memcmp(text + found, head, static_cast<size_t>(head_len)) == 0;
}

// The bracket level after the token `t` (a str), walking forward or backward;
// -1000 with an exception (also a valid level: ask whether one is pending).
inline int64_t UpdateNestingLevel(int64_t level, PyObject* t, int forward) {
  if (!extkit::CheckExactArg(t, &PyUnicode_Type, "t", false)) return -1000;
  if (PyUnicode_GET_LENGTH(t) != 1) return level;
  const Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
  const int delta = c < 0x80 ? BracketDelta(static_cast<char>(c)) : 0;
  int64_t after;
  if (forward ? __builtin_add_overflow(level, delta, &after)
              : __builtin_sub_overflow(level, delta, &after)) {
    PyErr_SetString(PyExc_OverflowError, "nesting level out of range");
    return -1000;
  }
  return after;
}

// Whether calling `o` writes nothing: a CLogger (a final class, so its call is its own)
// without an output file drops what it is given unformatted.
inline bool IsSilentLogger(PyObject* o) {
  return Py_IS_TYPE(o, gShared.logger.type) &&
         reinterpret_cast<CLogger*>(o)->fOutputFile == Py_None;
}

// Logging: a logger without an output file costs one field test here.
inline PyObject* LogAtLevel(CLogger* self, int64_t level, PyObject* s, const LogArgs* opt) {
  if (self->fOutputFile == Py_None) return Py_NewRef(Py_None);
  if (extkit::OptGiven(opt, 0)) return self->vtab->_LogAnyLevel(self, level, s, opt->args);
  extkit::Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return self->vtab->_LogAnyLevel(self, level, s, empty.get());
}
inline PyObject* Log1(CLogger* self, PyObject* s, const LogArgs* opt = nullptr) {
  return LogAtLevel(self, 1, s, opt);
}
inline PyObject* Log2(CLogger* self, PyObject* s, const LogArgs* opt = nullptr) {
  return LogAtLevel(self, 2, s, opt);
}
inline PyObject* Log3(CLogger* self, PyObject* s, const LogArgs* opt = nullptr) {
  return LogAtLevel(self, 3, s, opt);
}

// Whether `clock` is the time module's time(), known by its method entry once found
// by name: the inference contexts read the clock many times a query, and the call
// with its float costs several times the reading itself.
inline bool IsTimeModuleClock(PyObject* clock) {
  static const PyMethodDef* known = nullptr;
  if (!PyCFunction_CheckExact(clock)) return false;
  const auto* f = reinterpret_cast<PyCFunctionObject*>(clock);
  if (f->m_ml == known) return true;
  if (known || !f->m_self || !PyModule_CheckExact(f->m_self) ||
      strcmp(f->m_ml->ml_name, "time") != 0) {
    return false;
  }
  const char* module = PyModule_GetName(f->m_self);
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (strcmp(module, "time") != 0) return false;
  known = f->m_ml;
  return true;
}

// The clock: the callable in __TimeFunc, read afresh at every call; the time
// module's time() read as it reads the clock, without the call.  -1.0 with an
// exception (also a valid time: ask whether one is pending).
inline double GetNowTime() {
  if (IsTimeModuleClock(*gShared.TimeFunc)) {
    // The system clock in nanoseconds, as the interpreter counts it; a reading it would
    // refuse (a failed call, a time past its range) goes through it for its error.
    timespec ts;
    constexpr time_t kMaxSeconds = PyTime_MAX / 1000000000 - 1;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0 && ts.tv_sec <= kMaxSeconds) {
      // The interpreter's conversion of the nanosecond count, from the parts it is made
      // of: whole seconds exactly, else the count over 1e9.  Its own divides the count
      // by an integer second first, which costs more than the clock reading.
      if (ts.tv_nsec == 0) return static_cast<double>(ts.tv_sec);
      const PyTime_t t = static_cast<PyTime_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      return static_cast<double>(t) / 1e9;
    }
    PyTime_t t;
    if (PyTime_Time(&t) < 0) return -1.0;
    return PyTime_AsSecondsDouble(t);
  }
  extkit::Ref clock = extkit::Ref::borrow(*gShared.TimeFunc);  // the call may replace it
  extkit::Ref now(PyObject_CallNoArgs(clock.get()));
  if (!now) return -1.0;
  if (PyFloat_CheckExact(now.get())) return PyFloat_AS_DOUBLE(now.get());
  return PyFloat_AsDouble(now.get());
}

// Whether the deadline is not after now: 1 or 0, -1 with an exception.
inline int OutOfTime(double end_time) {
  // The system clock reads no second past the interpreter's range: a deadline beyond
  // that (a scan given all the time there is) is never reached, and needs no reading.
  constexpr double kClockMaxSeconds = static_cast<double>(PyTime_MAX) / 1e9;
  if (end_time > kClockMaxSeconds && IsTimeModuleClock(*gShared.TimeFunc)) return 0;
  const double now = GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  return end_time <= now;
}

inline uint64_t ULongLongValueForDoubleBits(double f) {
  uint64_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline double DoubleValueForULongLongBits(uint64_t l) {
  double f;
  memcpy(&f, &l, sizeof f);
  return f;
}

// The double whose bits are the low 64 bits of the int `l`; -1.0 with an exception.
inline double DoubleValueForPyIntBits(PyObject* l) {
  if (!PyLong_Check(l)) {
    extkit::RaiseExpected("int", l);
    return -1.0;
  }
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(l);
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1.0;
  return DoubleValueForULongLongBits(bits);
}

// Whether `sub` occurs in `whole`, both exactly bytes and read as far as their first
// NUL byte; 1 or 0, -1 with an exception.
inline int StrInStr(PyObject* sub, PyObject* whole) {
  if (!PyBytes_CheckExact(sub) || !PyBytes_CheckExact(whole)) {
    extkit::RaiseNotBothTexts();
    return -1;
  }
  return strstr(PyBytes_AS_STRING(whole), PyBytes_AS_STRING(sub)) != nullptr;
}

// ASCII letters and digits; bytes of 0x80 and above (negative chars) are neither.
inline int IsAlnum(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z'));
}

inline int IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int LocationsEqual(PyObject* loc1, PyObject* loc2) { return loc1 == loc2; }

// CNonNestedSearch's C-level methods, compiled into each importer.

inline PyObject* CNonNestedSearch_Clear(CNonNestedSearch* self) {
  Py_SETREF(self->fBytes, Py_NewRef(Py_None));
  Py_SETREF(self->fStr, Py_NewRef(Py_None));
  InitNonNestedStruct(&self->fNonNestedStruct, nullptr, "", 0, 0, 0);
  return Py_NewRef(Py_None);
}

// Starts a search of `to_search` (bytes or str; anything else searches nothing) for
// the bytes `to_find_bytes` between the UTF-8 offsets start and end.  A failed call
// leaves the search cleared.
inline int CNonNestedSearch_InitWith(CNonNestedSearch* self, PyObject* to_search,
                                     PyObject* to_find_bytes, int64_t start, int64_t end) {
  const char* text = nullptr;
  if (PyBytes_Check(to_search)) {
    if (!PyBytes_CheckExact(to_search)) {
      extkit::RaiseExpected("bytes", to_search);
      return -1;
    }
    text = PyBytes_AS_STRING(to_search);
  } else if (PyUnicode_Check(to_search)) {
    if (!PyUnicode_CheckExact(to_search)) {
      extkit::RaiseExpected("str", to_search);
      return -1;
    }
    text = textkit::GetUtf8Ptr(to_search);
    if (!text) return -1;
  }
  if (!extkit::CheckExactArg(to_find_bytes, &PyBytes_Type, "to_find_bytes", false)) return -1;
  PyObject* none = Py_None;
  Py_SETREF(self->fBytes, Py_NewRef(text && PyBytes_Check(to_search) ? to_search : none));
  Py_SETREF(self->fStr, Py_NewRef(text && PyUnicode_Check(to_search) ? to_search : none));
  if (InitNonNestedStruct(&self->fNonNestedStruct, text, PyBytes_AS_STRING(to_find_bytes),
                          PyBytes_GET_SIZE(to_find_bytes), start, end) < 0) {
    Py_DECREF(CNonNestedSearch_Clear(self));
    return -1;
  }
  return 0;
}

inline int64_t CNonNestedSearch_FindNext(CNonNestedSearch* self) {
  if (self->fBytes == Py_None && self->fStr == Py_None) return -1;
  const int64_t r = FindNextNonNestedStruct(&self->fNonNestedStruct);
  if (r == -1) Py_DECREF(CNonNestedSearch_Clear(self));
  return r;
}

// ---------------------------------------------------------------------------
// Python forms of the inline family.  Each module that compiles the family in binds
// them with BindInlineForms once the classes are bound.

namespace inline_py {

// An unsigned 64-bit integer from an int, or from another number through its
// integer conversion (a float truncates toward zero).
inline bool ToULongLong(PyObject* o, unsigned long long* out) {
  extkit::Ref n;
  if (PyLong_Check(o)) {
    n = extkit::Ref::borrow(o);
  } else if (Py_TYPE(o)->tp_as_number &&
             (Py_TYPE(o)->tp_as_number->nb_int || Py_TYPE(o)->tp_as_number->nb_index)) {
    n = extkit::Ref(PyNumber_Long(o));
    if (!n) return false;
  } else {
    PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

struct ULongLong {
  using CType = unsigned long long;
  static bool FromPython(PyObject* o, const char*, unsigned long long* out) {
    return ToULongLong(o, out);
  }
};

template <int (*Fn)(char)>
inline int CharTest(signed char c) {
  return Fn(static_cast<char>(c));
}

inline PyObject* ULongLongValueForDoubleBits(double f) {
  return PyLong_FromUnsignedLongLong(quickget::ULongLongValueForDoubleBits(f));
}

inline PyObject* DoubleValueForULongLongBits(unsigned long long l) {
  return PyFloat_FromDouble(quickget::DoubleValueForULongLongBits(l));
}

inline PyObject* DoubleResult(double f) {
  if (f == -1.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(f);
}

inline PyObject* DoubleValueForPyIntBits(PyObject* l) {
  return DoubleResult(quickget::DoubleValueForPyIntBits(l));
}

inline PyObject* GetNowTime() { return DoubleResult(quickget::GetNowTime()); }

// The bounds are checked against the text here, whatever the debug switch: the C
// form trusts its caller.
inline PyObject* InitWith(CNonNestedSearch* self, PyObject* to_search, PyObject* to_find_bytes,
                          Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t length = -1;
  if (PyBytes_CheckExact(to_search)) {
    length = PyBytes_GET_SIZE(to_search);
  } else if (PyUnicode_CheckExact(to_search) && !textkit::GetUtf8PtrAndSize(to_search, &length)) {
    return nullptr;
  }
  if (length >= 0 && (!extkit::CheckWithin(start, 0, length, "start") ||
                      !extkit::CheckWithin(end, 0, length, "end"))) {
    return nullptr;
  }
  if (CNonNestedSearch_InitWith(self, to_search, to_find_bytes, start, end) < 0) return nullptr;
  return PyLong_FromLong(0);
}

inline PyObject* FindNext(CNonNestedSearch* self) {
  const int64_t r = CNonNestedSearch_FindNext(self);
  if (r == -2) return nullptr;
  return PyLong_FromLongLong(r);
}

inline PyObject* UpdateNestingLevel(Py_ssize_t level, PyObject* t, int forward) {
  const int64_t r = quickget::UpdateNestingLevel(level, t, forward);
  if (r == -1000 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(r);
}

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Function;
using extkit::Method;

// Log1 .. Log3 (s, args=()): the text a str or None, the arguments a tuple or None.
template <PyObject* (*Fn)(CLogger*, PyObject*, const LogArgs*), extkit::FixedName Name>
using LogForm = Method<Fn, Name, AsObject<>, Arg<"s", extkit::Exact<&PyUnicode_Type, true>>,
                       extkit::Record<LogArgs, extkit::Field<"args", &LogArgs::args,
                                                             extkit::Exact<&PyTuple_Type, true>>>>;

// The module functions in namespace order, up to the first class methods.
inline PyMethodDef gFunctionDefsBeforeLog[] = {
    Function<quickget::StrInStr, "StrInStr", AsBool, Arg<"sub">, Arg<"whole">>::Def(),
    Function<CharTest<quickget::IsAlnum>, "IsAlnum", AsBool,
             Arg<"c", textkit::inline_py::SignedChar>>::Def(),
    Function<CharTest<quickget::IsDigit>, "IsDigit", AsBool,
             Arg<"c", textkit::inline_py::SignedChar>>::Def(),
    extkit::kEndMethods};

inline PyMethodDef gLoggerMethodDefs[] = {LogForm<quickget::Log1, "Log1">::Def(),
                                          LogForm<quickget::Log2, "Log2">::Def(),
                                          LogForm<quickget::Log3, "Log3">::Def(),
                                          extkit::kEndMethods};

inline PyMethodDef gFunctionDefsBeforeSearch[] = {
    Function<ULongLongValueForDoubleBits, "ULongLongValueForDoubleBits", AsObject<>,
             Arg<"f">>::Def(" Returns the long long value with the same bit values as double "),
    Function<DoubleValueForULongLongBits, "DoubleValueForULongLongBits", AsObject<>,
             Arg<"l", ULongLong>>::Def(
        " Returns double with the bit value of given unsigned long long "),
    Function<DoubleValueForPyIntBits, "DoubleValueForPyIntBits", AsObject<>, Arg<"l">>::Def(
        " Returns double with the bit value of given PyInt.  Needed because\n"
        "  passing a negative number to DoubleValueForULongLongBits raises an\n"
        "  exception "),
    Function<GetNowTime, "GetNowTime", AsObject<>>::NoArgsDef(
        " Get the time value of now; equivalent to time.time() "),
    Function<quickget::OutOfTime, "OutOfTime", AsBool, Arg<"end_time">>::Def(
        " Return whether now is past end time "),
    extkit::kEndMethods};

inline PyMethodDef gNonNestedSearchMethodDefs[] = {
    Method<InitWith, "InitWith", AsObject<>, Arg<"to_search">, Arg<"to_find_bytes">,
           Arg<"start">, Arg<"end">>::Def(
        " Initialize with to_search object. The start & end arguments are utf8\n"
        "    offsets even if to_search is a str / unicode "),
    Method<FindNext, "FindNext", AsObject<>>::NoArgsDef(),
    Method<CNonNestedSearch_Clear, "Clear", AsObject<>>::NoArgsDef(),
    extkit::kEndMethods};

inline PyMethodDef gFunctionDefsAfterSearch[] = {
    Function<quickget::LocationsEqual, "LocationsEqual", AsBool, Arg<"loc1">, Arg<"loc2">>::Def(),
    Function<UpdateNestingLevel, "UpdateNestingLevel", AsObject<>, Arg<"level">, Arg<"t">,
             extkit::Opt<"forward", extkit::Truth, 1>>::Def(),
    extkit::kEndMethods};

}  // namespace inline_py

// Binds the Python forms of the inline family: the functions in `module` (reporting
// pysource._quickget as their module) and the methods on the bound CLogger and
// CNonNestedSearch, replacing the forms bound before.
inline int BindInlineForms(PyObject* module) {
  using extkit::AddMethods;
  using extkit::BindInlineFunctions;
  if (BindInlineFunctions(module, inline_py::gFunctionDefsBeforeLog, kModuleName) < 0 ||
      AddMethods(gShared.logger.type, inline_py::gLoggerMethodDefs) < 0 ||
      BindInlineFunctions(module, inline_py::gFunctionDefsBeforeSearch, kModuleName) < 0 ||
      AddMethods(gShared.search.type, inline_py::gNonNestedSearchMethodDefs) < 0) {
    return -1;
  }
  return BindInlineFunctions(module, inline_py::gFunctionDefsAfterSearch, kModuleName);
}

// Binds gShared in an importing module: the clock variable, the string-end finder and
// the three classes with their method tables.
inline int ImportShared() {
  if (extkit::Import(kModuleName, kTimeFunc, gShared.TimeFunc) < 0 ||
      extkit::Import(kModuleName, k_FindStringEndNonNested, gShared._FindStringEndNonNested) < 0 ||
      gShared.logger.Bind(kModuleName, "CLogger") < 0 ||
      gShared.tokenizer.Bind(kModuleName, "CStringTokenizer") < 0) {
    return -1;
  }
  return gShared.search.Bind(kModuleName, "CNonNestedSearch");
}

}  // namespace quickget
