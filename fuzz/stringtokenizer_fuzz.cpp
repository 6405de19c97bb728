// Fuzz harness of CStringTokenizer in the sanitizer build of pysource._quickget, run in
// an embedded interpreter.  Every input is tokenized as bytes and as str (decoded with
// replacement), with f-strings split and merged, through the C-level method table and
// the fields that importing modules read.
//
// Invariants: tokens are non-empty, in order, inside the text and separated by skipped
// white space only (the text after the last one too, unless the frame limit ended the
// text); fPriorNestingCount counts the brackets of the tokens before; a str token is the
// slice of the str at CurrStartPos; a bytes token decodes, when it does, to its bytes;
// once done the tokenizer stays done.  The only exceptions allowed are those the class
// documents: the decoding error of a bytes token and the encoding error of a str
// without a UTF-8 form.
#include "pyembed.h"

#include <cstdint>

#include "pysource/_quickget.h"

namespace {

using quickget::CStringTokenizer;
using fuzzembed::Die;

quickget::StringTokenizerClass gClass;
CStringTokenizer* gReused = nullptr;  // the instance that InitWith restarts

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "CStringTokenizer invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

bool IsSkipped(unsigned char b) { return b == ' ' || b == '\t' || b == '\v' || b == '\f'; }

bool OnlySkipped(const unsigned char* text, long long from, long long to) {
  for (long long i = from; i < to; ++i)
    if (!IsSkipped(text[i])) return false;
  return true;
}

int NestingDelta(int id) {
  switch (id) {
    case tokstep::kTokenId_LPAR:
    case tokstep::kTokenId_LSQB:
    case tokstep::kTokenId_LBRACE:
      return 1;
    case tokstep::kTokenId_RPAR:
    case tokstep::kTokenId_RSQB:
    case tokstep::kTokenId_RBRACE:
      return -1;
    default:
      return 0;
  }
}

// Characters in the bytes from..to of valid UTF-8.
long long CharCount(const unsigned char* text, long long from, long long to) {
  long long count = 0;
  for (long long i = from; i < to; ++i) count += (text[i] & 0xC0) != 0x80;
  return count;
}

void CheckDone(CStringTokenizer* t) {
  CHECK(t->fDone && t->fTokenID == -1, t->fDone, t->fTokenID);
  PyObject* tok = gClass.methods->CurrTokAsStr(t);
  CHECK(tok == Py_None, 0, 0);
  Py_DECREF(tok);
  PyObject* r = gClass.methods->Next(t);
  CHECK(r == Py_None && t->fDone, t->fDone, 0);
  Py_DECREF(r);
  // The dict views of the machine state read without failing in any state.
  for (const char* view : {"_fTokState", "_fSrcBuffer"}) {
    PyObject* d = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), view);
    CHECK(d && PyDict_CheckExact(d), 0, 0);
    Py_DECREF(d);
  }
}

// Walks the tokenizer `t`, just initialised on `s`, to its end.
void Walk(CStringTokenizer* t, PyObject* s) {
  const bool is_str = PyUnicode_CheckExact(s);
  Py_ssize_t n = 0;
  const char* utf8 = is_str ? PyUnicode_AsUTF8AndSize(s, &n) : PyBytes_AS_STRING(s);
  if (!utf8) Die("UTF-8 form of a valid str");
  if (!is_str) n = PyBytes_GET_SIZE(s);
  const auto* text = reinterpret_cast<const unsigned char*>(utf8);
  CHECK(t->_fSrcBuffer.start == text && t->_fSrcBuffer.end == text + n, n, 0);
  CHECK((is_str ? t->fStr : t->fBytes) == s, is_str, 0);

  long long prev = 0, chars_seen = 0;
  int nesting = 0;
  for (long long steps = 0; !t->fDone; ++steps) {
    CHECK(steps <= n, steps, n);
    const long long start = t->fStartPos, end = t->fEndPos;
    CHECK(start >= prev && end > start && end <= n, start, end);
    CHECK(OnlySkipped(text, prev, start), prev, start);
    CHECK(t->fPriorNestingCount == nesting, t->fPriorNestingCount, nesting);
    CHECK(t->fTokenID >= 0, t->fTokenID, start);

    PyObject* tok = gClass.methods->CurrTokAsStr(t);
    const Py_ssize_t pos = gClass.methods->CurrStartPos(t);
    if (pos == -2) Die("CurrStartPos failed");
    if (is_str) {
      if (!tok) Die("CurrTokAsStr failed on a str");
      chars_seen += CharCount(text, prev, start);
      CHECK(pos == chars_seen, pos, start);
      PyObject* slice = PyUnicode_Substring(s, pos, pos + PyUnicode_GET_LENGTH(tok));
      CHECK(slice && PyUnicode_Compare(slice, tok) == 0, pos, start);
      Py_DECREF(slice);
    } else {
      CHECK(pos == start, pos, start);
      if (!tok) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) Fail("CurrTokAsStr", start, end);
        PyErr_Clear();
      } else if (start != 0 || end != n) {
        // A part decoded strictly encodes back to its own bytes.
        Py_ssize_t len;
        const char* back = PyUnicode_AsUTF8AndSize(tok, &len);
        CHECK(back && len == end - start && memcmp(back, text + start, len) == 0, start, end);
      }
    }
    Py_XDECREF(tok);

    nesting += NestingDelta(t->fTokenID);
    if (is_str) chars_seen += CharCount(text, start, end);
    prev = end;
    PyObject* r = gClass.methods->Next(t);
    CHECK(r == Py_None, 0, 0);
    Py_DECREF(r);
  }
  // After the last token only white space, unless the frame limit ended the text: its
  // error token over the rest is reported by the step that also reports done.
  const tokstep::tTokState& st = t->_fTokState;
  if (!(st.id == tokstep::kTokenId_ERRORTOKEN && st.start_pos >= prev && st.end_pos == n))
    CHECK(OnlySkipped(text, prev, n), prev, n);
  CHECK(t->fStartPos == -1 && t->fEndPos == -1, t->fStartPos, t->fEndPos);
  CheckDone(t);
}

// A new tokenizer on `s`, or null with the exception pending.
CStringTokenizer* Construct(PyObject* s, bool split) {
  PyObject* o = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(gClass.type), s,
                                             split ? Py_True : Py_False, nullptr);
  return reinterpret_cast<CStringTokenizer*>(o);
}

bool Restart(PyObject* s, bool split) {
  quickget::TokenizerInitArgs opt;
  opt.n = 1;
  opt.split_fstrings = split;
  PyObject* r = gClass.methods->InitWith(gReused, s, &opt);
  Py_XDECREF(r);
  return r != nullptr;
}

void Run(PyObject* s, bool split, bool reuse) {
  if (reuse) {
    if (!Restart(s, split)) Die("InitWith failed");
    Walk(gReused, s);
    return;
  }
  CStringTokenizer* t = Construct(s, split);
  if (!t) Die("CStringTokenizer() failed");
  Walk(t, s);
  Py_DECREF(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  if (gClass.Bind(quickget::kModuleName, "CStringTokenizer") < 0) Die("binding CStringTokenizer");
  gReused = Construct(Py_None, false);
  if (!gReused) Die("CStringTokenizer(None)");
  CheckDone(gReused);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return -1;
  const auto* chars = reinterpret_cast<const char*>(data);
  const auto n = static_cast<Py_ssize_t>(size);
  PyObject* b = PyBytes_FromStringAndSize(chars, n);
  PyObject* s = PyUnicode_DecodeUTF8(chars, n, "replace");
  if (!b || !s) Die("building the inputs");
  const bool odd = size & 1;
  for (int split = 0; split < 2; ++split) {
    Run(b, split, odd == split);
    Run(s, split, odd != split);
  }
  Py_DECREF(b);
  Py_DECREF(s);

  // A str without a UTF-8 form (lone surrogates) is refused with the encoding error and
  // the tokenizer is restarted on the next text as if nothing had happened.
  PyObject* escaped = PyUnicode_DecodeUTF8(chars, n, "surrogateescape");
  if (!escaped) Die("surrogateescape decoding");
  if (!PyUnicode_AsUTF8AndSize(escaped, nullptr)) {
    PyErr_Clear();
    for (int split = 0; split < 2; ++split) {
      for (bool reuse : {false, true}) {
        CStringTokenizer* t = reuse ? (Restart(escaped, split) ? gReused : nullptr)
                                    : Construct(escaped, split);
        if (t) Fail("a lone surrogate was accepted", n, split);
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) Fail("the encoding error", n, split);
        PyErr_Clear();
      }
    }
    if (!Restart(Py_None, false)) Die("InitWith(None)");
    CheckDone(gReused);
  }
  Py_DECREF(escaped);
  fuzzembed::SettleInput();
  return 0;
}
