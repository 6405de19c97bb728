// pysource._quickget: tokens of str and bytes values, the string tokenizer object,
// the non-nested search object, the sorted info-bytes join, the logger, the logical-
// line index search and the module's load steps.  The token step itself lives in
// tokstep.cpp; the inline family in _quickget.h.
#include "pysource/_quickget.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/objectset.h"
#include "pysource/octetbuf.h"

namespace quickget {
namespace {

using extkit::Ref;

// ---------------------------------------------------------------------------
// Module state.

PyObject* gTimeFuncVar = nullptr;  // __TimeFunc, published by address

textkit::CharOffsetForUtf8Offset_fn* gCharOffsetForUtf8Offset = nullptr;
textkit::Utf8Len_fn* gUtf8Len = nullptr;
// Imported for their layout checks only: they make textkit and octetbuf load first.
octetbuf::WritableOctetBufClass gWriter;
octetbuf::EncodedOctetBufReaderClass gReader;

// Interned once at load.
PyObject* gWriteName = nullptr;
PyObject* gFormatName = nullptr;
PyObject* gEndswithName = nullptr;
PyObject* gNewline = nullptr;
PyObject* gEmptyStr = nullptr;
PyObject* gFirstLineName = nullptr;
PyObject* gLineCountName = nullptr;
PyObject* gOne = nullptr;

PyTypeObject gLoggerType = extkit::StaticType("pysource._quickget.CLogger", sizeof(CLogger),
                                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gTokenizerType = extkit::StaticType(
    "pysource._quickget.CStringTokenizer", sizeof(CStringTokenizer), Py_TPFLAGS_DEFAULT);
PyTypeObject gSearchType = extkit::StaticType(
    "pysource._quickget.CNonNestedSearch", sizeof(CNonNestedSearch), Py_TPFLAGS_DEFAULT);

inline PyObject* AsObject(void* p) { return static_cast<PyObject*>(p); }

// Recycled instances of a class that takes no part in garbage collection.
template <class T, PyTypeObject* Type>
class FreeList {
 public:
  // A zeroed instance, from the list when it holds one.
  T* Take() {
    if (count_ == 0) return reinterpret_cast<T*>(Type->tp_alloc(Type, 0));
    T* self = items_[--count_];
    memset(static_cast<void*>(self), 0, sizeof(T));
    PyObject_Init(reinterpret_cast<PyObject*>(self), Type);
    return self;
  }
  // Keeps `self`, whose references are already released, or frees it.
  void Give(T* self) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    if (Py_IS_TYPE(obj, Type) && count_ < kMax) {
      items_[count_++] = self;
    } else {
      Py_TYPE(obj)->tp_free(obj);
    }
  }

 private:
  static constexpr int kMax = 10;
  T* items_[kMax] = {};
  int count_ = 0;
};

using extkit::RaiseNoneHasNoLen;

// ---------------------------------------------------------------------------
// CStringTokenizer.

extern const CStringTokenizer_vtab kTokenizerVtab;
FreeList<CStringTokenizer, &gTokenizerType> gTokenizerFree;

void SetDone(CStringTokenizer* self, int done) {
  self->fDone = done;
  self->_fDoneObject = done ? Py_True : Py_False;
}

CStringTokenizer* NewTokenizer() {
  CStringTokenizer* self = gTokenizerFree.Take();
  if (!self) return nullptr;
  self->vtab = &kTokenizerVtab;
  SetDone(self, 0);
  self->fBytes = Py_NewRef(Py_None);
  self->fStr = Py_NewRef(Py_None);
  return self;
}

// Makes the next token current; with f-strings not split an f-string is merged into
// one STRING token (ERRORTOKEN when the text ends inside it).
void LoadToken(CStringTokenizer* self) {
  tokstep::tTokState& state = self->_fTokState;
  tokstep::tSrcBuffer& buf = self->_fSrcBuffer;
  tokstep::NextToken(&tokstep::kOpTable, &state, &buf);
  if (buf.done) {
    SetDone(self, 1);
    self->fTokenID = -1;
    self->fStartPos = self->fEndPos = -1;
    return;
  }
  SetDone(self, 0);
  if (state.id == tokstep::kTokenId_FSTRING_START && !self->fSplitFstrings) {
    const int32_t start = state.start_pos;
    const bool closed = tokstep::ConsumeFstring(&tokstep::kOpTable, &state, &buf);
    self->fTokenID = closed ? tokstep::kTokenId_STRING : tokstep::kTokenId_ERRORTOKEN;
    self->fStartPos = start;
  } else {
    self->fTokenID = state.id;
    self->fStartPos = state.start_pos;
  }
  self->fEndPos = state.end_pos;
}

// The UTF-8 text of a str or bytes value to tokenize in *text and *length; a null
// *text for any other value, which has no tokens.  -1 with an exception.
int SourceText(PyObject* s, const char** text, Py_ssize_t* length) {
  *text = nullptr;
  *length = 0;
  if (PyBytes_CheckExact(s)) {
    *text = PyBytes_AS_STRING(s);
    *length = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    *text = PyUnicode_AsUTF8AndSize(s, length);
    if (!*text) return -1;
  } else if (PyBytes_Check(s) || PyUnicode_Check(s)) {
    extkit::RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
    return -1;
  }
  // Positions are 32-bit.
  if (*length > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "text too long to tokenize");
    return -1;
  }
  return 0;
}

int TokenizerInitImpl(CStringTokenizer* self, PyObject* s, int split_fstrings) {
  const char* text;
  Py_ssize_t length;
  if (SourceText(s, &text, &length) < 0) return -1;
  extkit::SetField(self->fBytes, text && PyBytes_Check(s) ? s : Py_None);
  extkit::SetField(self->fStr, text && PyUnicode_Check(s) ? s : Py_None);
  SetDone(self, 0);
  self->fTokenID = -1;
  self->fPriorNestingCount = 0;
  self->fSplitFstrings = split_fstrings;
  tokstep::InitTokState(&self->_fTokState);
  if (!text) {
    SetDone(self, 1);
    self->_fSrcBuffer = tokstep::tSrcBuffer{0, nullptr, nullptr, nullptr, 0};
    return 0;
  }
  const auto* start = reinterpret_cast<const unsigned char*>(text);
  tokstep::InitSrcBuffer(&self->_fSrcBuffer, 0, start, start + length);
  LoadToken(self);
  return 0;
}

PyObject* TokenizerInitWith(CStringTokenizer* self, PyObject* s, const TokenizerInitArgs* opt) {
  return extkit::AsNone::ToPython(
      TokenizerInitImpl(self, s, extkit::OptGiven(opt, 0) ? opt->split_fstrings : 0));
}

// What each token id adds to the bracket nesting.
constexpr auto kNestingStep = [] {
  std::array<signed char, 256> step{};
  step[tokstep::kTokenId_LPAR] = step[tokstep::kTokenId_LSQB] = step[tokstep::kTokenId_LBRACE] = 1;
  step[tokstep::kTokenId_RPAR] = step[tokstep::kTokenId_RSQB] = step[tokstep::kTokenId_RBRACE] = -1;
  return step;
}();

void TokenizerNextImpl(CStringTokenizer* self) {
  if (self->fDone) return;
  if (static_cast<unsigned>(self->fTokenID) < kNestingStep.size())
    self->fPriorNestingCount += kNestingStep[self->fTokenID];
  LoadToken(self);
}

PyObject* TokenizerNext(CStringTokenizer* self) {
  TokenizerNextImpl(self);
  return Py_NewRef(Py_None);
}

// The text of the token from byte start to byte end of `text` (of `length` bytes), which
// is the str `str` or the bytes `bytes` (the other one None).
PyObject* TokenText(PyObject* bytes, PyObject* str, const char* text, Py_ssize_t length,
                    Py_ssize_t start, Py_ssize_t end) {
  if (start == 0 && end == length) {
    if (str != Py_None) return Py_NewRef(str);
    return textkit::gShared.AsStr(bytes, nullptr);
  }
  if (start < 0 || end <= start || start >= length || end > length) {
    if (extkit::gDebugChecks) {
      Ref info(Py_BuildValue("(Onn)", bytes, start, end));
      if (!info) return nullptr;
      Ref exc(PyObject_CallOneArg(PyExc_AssertionError, info.get()));
      if (exc) PyErr_SetObject(PyExc_AssertionError, exc.get());
      return nullptr;
    }
    return Py_NewRef(gEmptyStr);  // never read outside the text
  }
  return PyUnicode_DecodeUTF8(text + start, end - start, "strict");
}

PyObject* TokenizerCurrTokAsStr(CStringTokenizer* self) {
  if (self->fEndPos == -1 || self->fDone) return Py_NewRef(Py_None);
  const tokstep::tSrcBuffer& buf = self->_fSrcBuffer;
  return TokenText(self->fBytes, self->fStr, reinterpret_cast<const char*>(buf.start),
                   buf.end - buf.start, self->fStartPos, self->fEndPos);
}

// The start of a token at UTF-8 offset pos of the text, counted in the units of the
// value given: characters for a str, bytes for bytes.
Py_ssize_t StartInUnits(PyObject* str, Py_ssize_t pos) {
  if (str == Py_None) return pos;
  return gCharOffsetForUtf8Offset(str, pos);
}

Py_ssize_t TokenizerCurrStartPos(CStringTokenizer* self) {
  return StartInUnits(self->fStr, self->fStartPos);
}

const CStringTokenizer_vtab kTokenizerVtab = {TokenizerNext, TokenizerInitWith,
                                              TokenizerCurrTokAsStr, TokenizerCurrStartPos};

// A tokenizer of the base class whatever class is called.
PyObject* TokenizerNew(PyTypeObject*, PyObject* s, int split) {
  Ref self(AsObject(NewTokenizer()));
  if (!self || TokenizerInitImpl(reinterpret_cast<CStringTokenizer*>(self.get()), s, split) < 0) {
    return nullptr;
  }
  return self.release();
}

void Tokenizer_tp_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CStringTokenizer*>(obj);
  Py_CLEAR(self->fBytes);
  Py_CLEAR(self->fStr);
  gTokenizerFree.Give(self);
}

// The bytes from `p` up to the first NUL; None for a null pointer (no text).
PyObject* BytesUpToNul(const unsigned char* p) {
  if (!p) return Py_NewRef(Py_None);
  return PyBytes_FromString(reinterpret_cast<const char*>(p));
}

// A new dict of the given keys and new references; null if any value is null.
PyObject* DictOf(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d(PyDict_New());
  bool ok = static_cast<bool>(d);
  for (const auto& [key, value] : items) {
    Ref v(value);
    if (ok && (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0)) ok = false;
  }
  return ok ? d.release() : nullptr;
}

PyObject* Tokenizer_GetTokState(PyObject* obj, void*) {
  const tokstep::tTokState& st = reinterpret_cast<CStringTokenizer*>(obj)->_fTokState;
  return DictOf({{"id", PyLong_FromLong(st.id)},
                 {"start_pos", PyLong_FromLong(st.start_pos)},
                 {"end_pos", PyLong_FromLong(st.end_pos)},
                 {"complete", PyLong_FromLong(st.complete)}});
}

PyObject* Tokenizer_GetSrcBuffer(PyObject* obj, void*) {
  const tokstep::tSrcBuffer& buf = reinterpret_cast<CStringTokenizer*>(obj)->_fSrcBuffer;
  return DictOf({{"start_pos", PyLong_FromLong(buf.start_pos)},
                 {"start", BytesUpToNul(buf.start)},
                 {"end", BytesUpToNul(buf.end)},
                 {"next", BytesUpToNul(buf.next)},
                 {"done", PyLong_FromLong(buf.done)}});
}

PyObject* Tokenizer_GetSplit(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CStringTokenizer*>(obj)->fSplitFstrings);
}

PyGetSetDef gTokenizerGetSet[] = {
    {"fSplitFstrings", Tokenizer_GetSplit, nullptr, nullptr, nullptr},
    {"_fTokState", Tokenizer_GetTokState, nullptr, nullptr, nullptr},
    {"_fSrcBuffer", Tokenizer_GetSrcBuffer, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gTokenizerMembers[] = {
    {"fDone", Py_T_OBJECT_EX, offsetof(CStringTokenizer, _fDoneObject), Py_READONLY, nullptr},
    EXTKIT_READONLY_MEMBER(CStringTokenizer, fBytes),
    EXTKIT_READONLY_MEMBER(CStringTokenizer, fStr),
    {"fTokenID", Py_T_INT, offsetof(CStringTokenizer, fTokenID), Py_READONLY, nullptr},
    {"fStartPos", Py_T_PYSSIZET, offsetof(CStringTokenizer, fStartPos), Py_READONLY, nullptr},
    {"fEndPos", Py_T_PYSSIZET, offsetof(CStringTokenizer, fEndPos), Py_READONLY, nullptr},
    {"fPriorNestingCount", Py_T_INT, offsetof(CStringTokenizer, fPriorNestingCount), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

int TokenizerInitWithForm(CStringTokenizer* self, PyObject* s, int split_fstrings) {
  return TokenizerInitImpl(self, s, split_fstrings);
}

using extkit::Arg;
using extkit::Method;
using extkit::Opt;

PyMethodDef gTokenizerMethods[] = {
    Method<TokenizerInitWithForm, "InitWith", extkit::AsNone, Arg<"s">,
           Opt<"split_fstrings", extkit::Truth, 0>>::Def(),
    Method<TokenizerNext, "Next", extkit::AsObject<>>::NoArgsDef(),
    Method<TokenizerCurrTokAsStr, "CurrTokAsStr", extkit::AsObject<>>::NoArgsDef(
        "Returns str instance for current token. Returns None if fDone"),
    Method<TokenizerCurrStartPos, "CurrStartPos", extkit::AsInt<Py_ssize_t>>::NoArgsDef(
        "Returns current start pos in units of given string object"),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Token functions.

// Texts up to this length are made once per call of Tokenize.
constexpr Py_ssize_t kMaxSharedTokenLen = 64;

// A text's first str, made out of the token loop: a new text is met only about once in
// seven tokens.
[[gnu::noinline]] PyObject* MakeText(const char* p, Py_ssize_t n) { return extkit::AsciiStr(p, n); }

// The text of each token of s, equal short ASCII texts sharing one str.
class TokenTexts {
 public:
  TokenTexts(PyObject* s, const char* text, Py_ssize_t length)
      : bytes_(PyBytes_Check(s) ? s : Py_None),
        str_(PyUnicode_Check(s) ? s : Py_None),
        text_(text),
        length_(length) {}

  // The str of the token from byte start to byte end, as CurrTokAsStr gives it.
  PyObject* Get(Py_ssize_t start, Py_ssize_t end) {
    const Py_ssize_t n = end - start;
    if (start <= 0 || n <= 0 || n > kMaxSharedTokenLen || end > length_) return Slow(start, end);
    const char* p = text_ + start;
    // One ASCII character, most operators, is found by the byte alone.  The strs are the
    // call's own: the interpreter's shared ones, immortal among the mortal texts, would
    // make the list's release test each item's kind on a branch that their mix defeats.
    if (n == 1 && static_cast<unsigned char>(*p) < 0x80) {
      Ref& str = one_char_[static_cast<unsigned char>(*p)];
      if (!str) str = Ref(MakeText(p, 1));
      return Py_XNewRef(str.get());
    }
    auto make = [](const char* q, Py_ssize_t m) { return MakeText(q, m); };
    if constexpr (std::endian::native == std::endian::little) {
      // A short text read as one word: its ASCII test and key without a loop.
      if (n <= 7 && start + 8 <= length_) {
        uint64_t w;
        memcpy(&w, p, 8);
        w &= (uint64_t{1} << (8 * n)) - 1;
        if (w & 0x8080808080808080ull) return Slow(start, end);
        return texts_.GetShort(w | static_cast<uint64_t>(n) << 56, p, n, make);
      }
    }
    if (!extkit::IsAsciiBytes(p, n)) return Slow(start, end);
    return texts_.Get(p, n, make);
  }

  Py_ssize_t StartInUnits(Py_ssize_t pos) const { return quickget::StartInUnits(str_, pos); }

 private:
  [[gnu::noinline]] PyObject* Slow(Py_ssize_t start, Py_ssize_t end) const {
    if (end == -1) return Py_NewRef(Py_None);
    return TokenText(bytes_, str_, text_, length_, start, end);
  }

  PyObject* const bytes_;  // borrowed from the caller, as is text_
  PyObject* const str_;
  const char* const text_;
  const Py_ssize_t length_;
  Ref one_char_[128];
  extkit::AsciiStrCache texts_;
};

// Tokenize's start and type of a token, appended to each list given (the other one
// None): apart from its loop, which runs without them as a rule.  -1 with an exception.
[[gnu::noinline]] int AppendStartAndType(PyObject* start_list, PyObject* type_list,
                                         const TokenTexts& texts, int32_t start, int id) {
  if (start_list != Py_None) {
    const Py_ssize_t pos = texts.StartInUnits(start);
    if (pos == -2 && PyErr_Occurred()) return -1;
    Ref n(PyLong_FromSsize_t(pos));
    if (!n || PyList_Append(start_list, n.get()) < 0) return -1;
  }
  if (type_list != Py_None) {
    Ref n(PyLong_FromLong(id));
    if (!n || PyList_Append(type_list, n.get()) < 0) return -1;
  }
  return 0;
}

[[gnu::noinline]] bool ConsumeFstringOf(tokstep::tTokState* state, tokstep::tSrcBuffer* buf) {
  return tokstep::ConsumeFstring(&tokstep::kOpTable, state, buf);
}

// Its loop runs once per token: everything it calls is inlined into it, whatever the
// optimizer's budget for the module as a whole, but for the paths taken rarely (a new
// text, a text not shared, an f-string merged, the lists of starts and types), which
// are called, so that their code does not crowd the registers of the loop.  It steps
// the token state itself rather than through a CStringTokenizer, whose fields and
// bracket count it has no use for.
[[gnu::flatten]] PyObject* Tokenize(PyObject* s, const TokenizeArgs* opt) {
  PyObject* start_list = extkit::OptGiven(opt, 0) && opt->start_list ? opt->start_list : Py_None;
  PyObject* type_list =
      extkit::OptGiven(opt, 1) && opt->tok_type_list ? opt->tok_type_list : Py_None;
  const int split = extkit::OptGiven(opt, 2) ? opt->split_fstrings : 0;
  if (!extkit::CheckExactArg(start_list, &PyList_Type, "start_list", true) ||
      !extkit::CheckExactArg(type_list, &PyList_Type, "tok_type_list", true)) {
    return nullptr;
  }
  const char* text;
  Py_ssize_t length;
  if (SourceText(s, &text, &length) < 0) return nullptr;
  if (!text) return PyList_New(0);
  tokstep::tTokState state;
  tokstep::tSrcBuffer buf;
  tokstep::InitTokState(&state);
  const auto* first = reinterpret_cast<const unsigned char*>(text);
  tokstep::InitSrcBuffer(&buf, 0, first, first + length);
  extkit::ItemBuffer texts_out;
  // About one token per eight bytes of source: room for most texts at once.
  if (!texts_out.Reserve(length / 6 + 16)) return nullptr;
  TokenTexts texts(s, text, length);
  for (;;) {
    tokstep::NextToken(&tokstep::kOpTable, &state, &buf);
    if (buf.done) break;
    int id = state.id;
    const int32_t start = state.start_pos;
    // Unless split, an f-string is one STRING token (ERRORTOKEN when the text ends
    // inside it).
    if (id == tokstep::kTokenId_FSTRING_START && !split) {
      // Through a copy: the buffer's address given to no call, its fields can live in
      // registers, and the next token's start is not stored and loaded back.
      tokstep::tSrcBuffer rest = buf;
      id = ConsumeFstringOf(&state, &rest) ? tokstep::kTokenId_STRING : tokstep::kTokenId_ERRORTOKEN;
      buf = rest;
    }
    PyObject* tok_text = texts.Get(start, state.end_pos);
    if (!tok_text || !texts_out.Push(tok_text)) return nullptr;
    if ((start_list != Py_None || type_list != Py_None) &&
        AppendStartAndType(start_list, type_list, texts, start, id) < 0) {
      return nullptr;
    }
  }
  return texts_out.ToList();
}

Py_ssize_t GetTokenEnd(PyObject* s, Py_ssize_t start, int split_fstrings) {
  const char* text;
  Py_ssize_t length;
  bool in_chars = false;  // a str holding a non-ASCII character counts in characters
  if (s == Py_None) {
    RaiseNoneHasNoLen();
    return -1;
  }
  if (PyBytes_CheckExact(s)) {
    text = PyBytes_AS_STRING(s);
    length = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    text = PyUnicode_AsUTF8AndSize(s, &length);
    if (!text) return -1;
    in_chars = length != PyUnicode_GET_LENGTH(s);
  } else {
    extkit::RaiseExpected(PyBytes_Check(s) ? "bytes" : "str", s);
    return -1;
  }
  Py_ssize_t byte_start = start;
  if (in_chars) {
    textkit::Utf8LenArgs range;
    range.n = 2;
    range.start = 0;
    range.end = start;
    byte_start = gUtf8Len(s, &range);
    if (byte_start == -1 && PyErr_Occurred()) return -1;
  }
  const Py_ssize_t end = tokstep::GetTokenEndUtf8PtrAndLen(text, length, byte_start, split_fstrings);
  if (!in_chars) return end;
  return gCharOffsetForUtf8Offset(s, end);
}

int GetTokenType(PyObject* s, const GetTokenTypeArgs* opt) {
  if (s == Py_None) return -1;
  Py_ssize_t length;
  const char* text = textkit::GetUtf8PtrAndSize(s, &length);
  if (!text) return -2;
  Py_ssize_t start = extkit::OptGiven(opt, 0) ? opt->start : 0;
  start = start < 0 ? 0 : (start > length ? length : start);
  const int fstring_types_ok = extkit::OptGiven(opt, 1) ? opt->fstring_types_ok : 0;
  return tokstep::GetTokenTypeFromUtf8Ptr(text, start, length, fstring_types_ok);
}

// The Python forms of the two pointer functions refuse an end outside the bytes they
// were given; the C forms trust their callers.  The integers are converted first:
// their __index__ may resize a bytearray.
PyObject* GetTokenEndUtf8PtrAndLenForm(PyObject* utf8_ptr, Py_ssize_t remaining,
                                       Py_ssize_t start, int split_fstrings) {
  const char* ptr;
  Py_ssize_t length;
  if (!extkit::ToBytePtr(utf8_ptr, &ptr, &length) ||
      !extkit::CheckWithin(remaining, 0, length, "remaining")) {
    return nullptr;
  }
  return PyLong_FromSsize_t(
      tokstep::GetTokenEndUtf8PtrAndLen(ptr, remaining, start, split_fstrings));
}

PyObject* GetTokenTypeFromUtf8PtrForm(PyObject* utf8_ptr, Py_ssize_t start_pos,
                                      Py_ssize_t end_pos, int fstring_types_ok) {
  const char* ptr;
  Py_ssize_t length;
  if (!extkit::ToBytePtr(utf8_ptr, &ptr, &length) ||
      !extkit::CheckWithin(end_pos, 0, length, "end_pos")) {
    return nullptr;
  }
  return PyLong_FromLong(tokstep::GetTokenTypeFromUtf8Ptr(ptr, start_pos, end_pos, fstring_types_ok));
}

using extkit::Function;
using extkit::Truth;

// ---------------------------------------------------------------------------
// Non-nested search: the string-end finder and the search object.

Py_ssize_t _FindStringEndNonNested(const tNonNestedStruct* state, Py_ssize_t pos) {
  const char* text = state->utf8_ptr;
  if (!text) return pos;
  // An f prefix changes where the literal ends; the other prefixes do not.
  Py_ssize_t start = pos;
  if (pos >= 1 && (text[pos - 1] | 0x20) == 'f') {
    start = pos - 1;
  } else if (pos >= 2 && (text[pos - 1] | 0x20) == 'r' && (text[pos - 2] | 0x20) == 'f') {
    start = pos - 2;
  }
  return tokstep::GetTokenEndUtf8PtrAndLen(text, state->end, start, 0);
}

const CNonNestedSearch_vtab kSearchVtab = {CNonNestedSearch_InitWith, CNonNestedSearch_FindNext,
                                           CNonNestedSearch_Clear};
FreeList<CNonNestedSearch, &gSearchType> gSearchFree;

// Arguments, if any, are ignored.
PyObject* Search_tp_new(PyTypeObject*, PyObject*, PyObject*) {
  CNonNestedSearch* self = gSearchFree.Take();
  if (!self) return nullptr;
  self->vtab = &kSearchVtab;
  self->fBytes = Py_NewRef(Py_None);
  self->fStr = Py_NewRef(Py_None);
  return AsObject(self);
}

void Search_tp_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CNonNestedSearch*>(obj);
  Py_CLEAR(self->fBytes);
  Py_CLEAR(self->fStr);
  gSearchFree.Give(self);
}

// ---------------------------------------------------------------------------
// Sorted info-bytes join.

inline constexpr Py_ssize_t kJoinStackBufferSize = 4000;

// Advances the scan over one entry: the offset just past it (its separator or the
// end), -1 when the scan is at the end already, -2 with an exception.
Py_ssize_t GetNextInfoBytes(tNonNestedStruct* scan) {
  if (scan->pos >= scan->end) return -1;
  const int64_t r = FindNextNonNestedStruct(scan);
  if (r == -2) return -2;
  return r == -1 ? scan->end : r;
}

// Unsigned byte order over the shorter length, then the shorter first.
int CompareEntries(const char* a, Py_ssize_t la, const char* b, Py_ssize_t lb) {
  const int c = memcmp(a, b, static_cast<size_t>(la < lb ? la : lb));
  if (c != 0) return c;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

class JoinOutput {
 public:
  JoinOutput(char* buffer, Py_ssize_t size) : buffer_(buffer), size_(size) {}
  Py_ssize_t length() const { return length_; }
  bool Append(const char* p, Py_ssize_t n) {
    // The size rule makes this unreachable; it guards the buffer all the same.
    if (n > size_ - length_) {
      PyErr_SetNone(PyExc_AssertionError);
      return false;
    }
    memcpy(buffer_ + length_, p, static_cast<size_t>(n));
    length_ += n;
    return true;
  }
  bool AppendEntry(const char* p, Py_ssize_t n) {
    return (length_ == 0 || Append(";", 1)) && Append(p, n);
  }

 private:
  char* buffer_;
  Py_ssize_t size_;
  Py_ssize_t length_ = 0;
};

// Merges the sorted entries of a and b into buffer; the bytes written, or -2 with an
// exception.
Py_ssize_t _JoinSortedInfoBytesToBuffer(const char* a, Py_ssize_t la, const char* b,
                                        Py_ssize_t lb, char* buffer, Py_ssize_t size) {
  tNonNestedStruct sa, sb;
  if (InitNonNestedStruct(&sa, a, ";", 1, 0, la) < 0 ||
      InitNonNestedStruct(&sb, b, ";", 1, 0, lb) < 0) {
    return -2;
  }
  JoinOutput out(buffer, size);
  Py_ssize_t a_start = 0, a_end = GetNextInfoBytes(&sa);
  Py_ssize_t b_start = 0, b_end = GetNextInfoBytes(&sb);
  if (a_end == -2 || b_end == -2) return -2;
  while (a_end >= 0 && b_end >= 0) {
    const int c = CompareEntries(a + a_start, a_end - a_start, b + b_start, b_end - b_start);
    const bool ok = c <= 0 ? out.AppendEntry(a + a_start, a_end - a_start)
                           : out.AppendEntry(b + b_start, b_end - b_start);
    if (!ok) return -2;
    if (c <= 0) {
      a_start = a_end + 1;
      if ((a_end = GetNextInfoBytes(&sa)) == -2) return -2;
    }
    if (c >= 0) {
      b_start = b_end + 1;
      if ((b_end = GetNextInfoBytes(&sb)) == -2) return -2;
    }
  }
  // The rest of the longer input goes as it stands.
  const char* rest = nullptr;
  Py_ssize_t rest_len = 0;
  if (a_end >= 0) {
    rest = a + a_start;
    rest_len = la - a_start;
  } else if (b_end >= 0) {
    rest = b + b_start;
    rest_len = lb - b_start;
  }
  if (rest && !out.AppendEntry(rest, rest_len)) return -2;
  return out.length();
}

bool CheckInfoBytes(PyObject* o) {
  if (o == Py_None) {
    RaiseNoneHasNoLen();
    return false;
  }
  if (!PyBytes_Check(o)) {
    extkit::RaiseExpected("bytes", o);
    return false;
  }
  return true;
}

PyObject* JoinSortedInfoBytes(PyObject* a, PyObject* b) {
  if (!CheckInfoBytes(a)) return nullptr;
  if (PyBytes_GET_SIZE(a) == 0) return Py_NewRef(b);
  if (!CheckInfoBytes(b)) return nullptr;
  if (PyBytes_GET_SIZE(b) == 0) return Py_NewRef(a);
  const Py_ssize_t la = PyBytes_GET_SIZE(a), lb = PyBytes_GET_SIZE(b);
  const Py_ssize_t size = la + lb + 1;
  char stack_buffer[kJoinStackBufferSize];
  std::unique_ptr<char, void (*)(void*)> heap_buffer(nullptr, PyMem_Free);
  char* buffer = stack_buffer;
  if (size >= kJoinStackBufferSize) {
    heap_buffer.reset(static_cast<char*>(PyMem_Malloc(static_cast<size_t>(size))));
    if (!heap_buffer) return PyErr_NoMemory();
    buffer = heap_buffer.get();
  }
  const Py_ssize_t n =
      _JoinSortedInfoBytesToBuffer(PyBytes_AS_STRING(a), la, PyBytes_AS_STRING(b), lb, buffer, size);
  if (n < 0) return nullptr;
  return PyBytes_FromStringAndSize(buffer, n);
}

// ---------------------------------------------------------------------------
// CLogger.

// One line per message: formatted when there are arguments, ended by a newline and
// prefixed by the name.  A failure while formatting is reported in the line instead.
PyObject* LoggerWriteLine(CLogger* self, PyObject* message, PyObject* fmt_args) {
  if (self->fOutputFile == Py_None) return Py_NewRef(Py_None);
  Ref text = Ref::borrow(message);
  bool failed = true;
  do {
    if (PyTuple_GET_SIZE(fmt_args) > 0) {
      Ref formatted;
      if (self->fUseFormat) {
        Ref method(PyObject_GetAttr(text.get(), gFormatName));
        if (method) formatted = Ref(PyObject_Call(method.get(), fmt_args, nullptr));
      } else {
        formatted = Ref(PyNumber_Remainder(text.get(), fmt_args));
      }
      if (!formatted) break;
      text = formatted;
    }
    Ref ends(PyObject_CallMethodOneArg(text.get(), gEndswithName, gNewline));
    if (!ends) break;
    const int has_newline = PyObject_IsTrue(ends.get());
    if (has_newline < 0) break;
    if (!has_newline) {
      Ref ended(PyNumber_Add(text.get(), gNewline));
      if (!ended) break;
      text = ended;
    }
    const Py_ssize_t name_len = PyObject_Length(self->fName);
    if (name_len < 0) break;
    if (name_len > 0) {
      Ref prefixed(PyUnicode_FromFormat("%U: %S", self->fName, text.get()));
      if (!prefixed) break;
      text = prefixed;
    }
    failed = false;
  } while (false);
  if (failed) {
    PyErr_Clear();
    Ref report(PyUnicode_FromFormat("Exception occurred while logging: text = %R\n", text.get()));
    if (!report) return nullptr;
    const Py_ssize_t name_len = PyObject_Length(self->fName);
    if (name_len < 0) return nullptr;
    if (name_len > 0) {
      report = Ref(PyUnicode_FromFormat("%U: %U", self->fName, report.get()));
      if (!report) return nullptr;
    }
    text = report;
  }
  Ref written(PyObject_CallMethodOneArg(self->fOutputFile, gWriteName, text.get()));
  if (!written) return nullptr;
  return Py_NewRef(Py_None);
}

PyObject* Logger_LogAnyLevel(CLogger* self, int64_t level, PyObject* s, PyObject* args) {
  if (self->fMaxLevel < level) return Py_NewRef(Py_None);
  Ref fmt_args = PyTuple_Check(args) ? Ref::borrow(args) : Ref(PySequence_Tuple(args));
  if (!fmt_args) return nullptr;
  return LoggerWriteLine(self, s, fmt_args.get());
}

const CLogger_vtab kLoggerVtab = {Logger_LogAnyLevel, Log1, Log2, Log3};

PyObject* Logger_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CLogger*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kLoggerVtab;
  self->fOutputFile = Py_NewRef(Py_None);
  self->fName = Py_NewRef(Py_None);
  return AsObject(self);
}

// Construction, and every later call of __init__, turns logging off.
PyObject* EmptyName() { return gEmptyStr; }

int LoggerInit(CLogger* self, PyObject* name, int use_format, Py_ssize_t max_level) {
  extkit::SetField(self->fOutputFile, Py_None);
  extkit::SetField(self->fName, name);
  self->fUseFormat = use_format;
  self->fMaxLevel = max_level;
  return 0;
}

using LoggerInitDecl =
    extkit::Method<LoggerInit, "__init__", extkit::AsNone,
                   extkit::Opt<"name", extkit::Exact<&PyUnicode_Type, true>, EmptyName>,
                   extkit::Opt<"use_format", extkit::Truth, 0>,
                   extkit::Opt<"max_level", extkit::Size, 1>>;

// The name takes no part in a cycle.
using LoggerGc = extkit::GcFields<&CLogger::fOutputFile>;

int Logger_tp_clear(PyObject* obj) {
  extkit::SetField(reinterpret_cast<CLogger*>(obj)->fOutputFile, Py_None);
  return 0;
}

void Logger_tp_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CLogger*>(obj);
  PyObject_GC_UnTrack(obj);
  Py_CLEAR(self->fOutputFile);
  Py_CLEAR(self->fName);
  Py_TYPE(obj)->tp_free(obj);
}

// logger(text, *args)
PyObject* LoggerCall(CLogger* self, PyObject* text, extkit::Items more) {
  Ref fmt_args(extkit::ItemsTuple(more));
  if (!fmt_args) return nullptr;
  return LoggerWriteLine(self, text, fmt_args.get());
}

PyObject* Logger_GetUseFormat(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CLogger*>(obj)->fUseFormat);
}

PyGetSetDef gLoggerGetSet[] = {
    {"fUseFormat", Logger_GetUseFormat, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gLoggerMembers[] = {
    EXTKIT_READONLY_MEMBER(CLogger, fOutputFile),
    EXTKIT_READONLY_MEMBER(CLogger, fName),
    {"fMaxLevel", Py_T_LONGLONG, offsetof(CLogger, fMaxLevel), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

int LoggerSetOutputFile(CLogger* self, PyObject* output_file) {
  extkit::SetField(self->fOutputFile, output_file);
  return 0;
}

int LoggerSetMaxLevel(CLogger* self, Py_ssize_t max_level) {
  self->fMaxLevel = max_level;
  return 0;
}

PyObject* LoggerLogAnyLevelForm(CLogger* self, Py_ssize_t level, PyObject* s, PyObject* args) {
  return Logger_LogAnyLevel(self, level, s, args);
}

PyMethodDef gLoggerMethods[] = {
    Method<LoggerSetOutputFile, "SetOutputFile", extkit::AsNone, Arg<"output_file">>::Def(),
    Method<LoggerSetMaxLevel, "SetMaxLevel", extkit::AsNone, Arg<"max_level">>::Def(),
    Method<LoggerLogAnyLevelForm, "_LogAnyLevel", extkit::AsObject<>, Arg<"level">,
           Arg<"s", extkit::Exact<&PyUnicode_Type, true>>,
           Arg<"args", extkit::Exact<&PyTuple_Type, true>>>::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Logical-line index search.

// Attribute `name` of item i of `list`, the item held while it is read.
PyObject* ItemAttr(PyObject* list, Py_ssize_t i, PyObject* name) {
  Ref item(PyList_GetItemRef(list, i));
  if (!item) return nullptr;
  return PyObject_GetAttr(item.get(), name);
}

// 1 or 0, -1 with an exception.
int Compare(PyObject* a, PyObject* b, int op) { return PyObject_RichCompareBool(a, b, op); }

// The index of the item covering `lineno` (the first of those starting there), else of
// the first item starting after it; -1 with an exception.
Py_ssize_t IndexForLineno(PyObject* list, Py_ssize_t lineno) {
  if (list == Py_None) {
    RaiseNoneHasNoLen();
    return -1;
  }
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return 0;
  Ref line(PyLong_FromSsize_t(lineno));
  if (!line) return -1;
  Py_ssize_t lo = 0, hi = n;
  for (;;) {
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    Ref first(ItemAttr(list, mid, gFirstLineName));
    if (!first) return -1;
    const int after = Compare(first.get(), line.get(), Py_GT);
    if (after < 0) return -1;
    if (after) {
      if (lo >= mid) return mid;
      hi = mid;
      continue;
    }
    const int at = Compare(first.get(), line.get(), Py_EQ);
    if (at < 0) return -1;
    if (at) {
      if (mid == 0) return 0;
      Ref prev_first(ItemAttr(list, mid - 1, gFirstLineName));
      if (!prev_first) return -1;
      const int prev_at = Compare(prev_first.get(), line.get(), Py_EQ);
      if (prev_at < 0) return -1;
      if (!prev_at || lo >= mid) return mid;
      hi = mid;
      continue;
    }
    Ref count(ItemAttr(list, mid, gLineCountName));
    if (!count) return -1;
    Ref past(PyNumber_Add(first.get(), count.get()));
    if (!past) return -1;
    Ref last(PyNumber_Subtract(past.get(), gOne));
    if (!last) return -1;
    const int ends_before = Compare(last.get(), line.get(), Py_LT);
    if (ends_before < 0) return -1;
    if (!ends_before) return mid;
    lo = mid + 1;
    if (lo >= hi) return hi;
  }
}

// The index of `logical` itself in the list, or -1 (also with an exception).
Py_ssize_t FindIndexOfLogical(PyObject* list, PyObject* logical) {
  Ref first(PyObject_GetAttr(logical, gFirstLineName));
  Py_ssize_t lineno;
  if (!first || !extkit::ToSsize(first.get(), &lineno)) return -1;
  const Py_ssize_t i = IndexForLineno(list, lineno);
  if (i < 0) return -1;
  Ref line(PyLong_FromSsize_t(lineno));
  if (!line) return -1;
  for (Py_ssize_t k = i; k < PyList_GET_SIZE(list); ++k) {
    Ref item(PyList_GetItemRef(list, k));
    if (!item) return -1;
    if (item.get() == logical) return k;
    Ref item_first(PyObject_GetAttr(item.get(), gFirstLineName));
    if (!item_first) return -1;
    const int differs = Compare(item_first.get(), line.get(), Py_NE);
    if (differs < 0) return -1;
    if (differs) break;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Loading.

struct TokenIdName {
  const char* name;
  int value;
};

#define QUICKGET_TOKEN(name) {#name, tokstep::name}
const TokenIdName kTokenIds[] = {
    QUICKGET_TOKEN(kTokenId_ENDMARKER),     QUICKGET_TOKEN(kTokenId_NAME),
    QUICKGET_TOKEN(kTokenId_NUMBER),        QUICKGET_TOKEN(kTokenId_STRING),
    QUICKGET_TOKEN(kTokenId_NEWLINE),       QUICKGET_TOKEN(kTokenId_INDENT),
    QUICKGET_TOKEN(kTokenId_DEDENT),        QUICKGET_TOKEN(kTokenId_LPAR),
    QUICKGET_TOKEN(kTokenId_RPAR),          QUICKGET_TOKEN(kTokenId_LSQB),
    QUICKGET_TOKEN(kTokenId_RSQB),          QUICKGET_TOKEN(kTokenId_COLON),
    QUICKGET_TOKEN(kTokenId_COMMA),         QUICKGET_TOKEN(kTokenId_SEMI),
    QUICKGET_TOKEN(kTokenId_PLUS),          QUICKGET_TOKEN(kTokenId_MINUS),
    QUICKGET_TOKEN(kTokenId_STAR),          QUICKGET_TOKEN(kTokenId_SLASH),
    QUICKGET_TOKEN(kTokenId_VBAR),          QUICKGET_TOKEN(kTokenId_AMPER),
    QUICKGET_TOKEN(kTokenId_LESS),          QUICKGET_TOKEN(kTokenId_GREATER),
    QUICKGET_TOKEN(kTokenId_EQUAL),         QUICKGET_TOKEN(kTokenId_DOT),
    QUICKGET_TOKEN(kTokenId_PERCENT),       QUICKGET_TOKEN(kTokenId_BACKQUOTE),
    QUICKGET_TOKEN(kTokenId_LBRACE),        QUICKGET_TOKEN(kTokenId_RBRACE),
    QUICKGET_TOKEN(kTokenId_EQEQUAL),       QUICKGET_TOKEN(kTokenId_NOTEQUAL),
    QUICKGET_TOKEN(kTokenId_LESSEQUAL),     QUICKGET_TOKEN(kTokenId_GREATEREQUAL),
    QUICKGET_TOKEN(kTokenId_TILDE),         QUICKGET_TOKEN(kTokenId_CIRCUMFLEX),
    QUICKGET_TOKEN(kTokenId_LEFTSHIFT),     QUICKGET_TOKEN(kTokenId_RIGHTSHIFT),
    QUICKGET_TOKEN(kTokenId_DOUBLESTAR),    QUICKGET_TOKEN(kTokenId_PLUSEQUAL),
    QUICKGET_TOKEN(kTokenId_MINEQUAL),      QUICKGET_TOKEN(kTokenId_STAREQUAL),
    QUICKGET_TOKEN(kTokenId_SLASHEQUAL),    QUICKGET_TOKEN(kTokenId_PERCENTEQUAL),
    QUICKGET_TOKEN(kTokenId_AMPEREQUAL),    QUICKGET_TOKEN(kTokenId_VBAREQUAL),
    QUICKGET_TOKEN(kTokenId_CIRCUMFLEXEQUAL), QUICKGET_TOKEN(kTokenId_LEFTSHIFTEQUAL),
    QUICKGET_TOKEN(kTokenId_RIGHTSHIFTEQUAL), QUICKGET_TOKEN(kTokenId_DOUBLESTAREQUAL),
    QUICKGET_TOKEN(kTokenId_DOUBLESLASH),   QUICKGET_TOKEN(kTokenId_DOUBLESLASHEQUAL),
    QUICKGET_TOKEN(kTokenId_AT),            QUICKGET_TOKEN(kTokenId_RARROW),
    QUICKGET_TOKEN(kTokenId_ELLIPSIS),      QUICKGET_TOKEN(kTokenId_COLONEQUAL),
    QUICKGET_TOKEN(kTokenId_OP),            QUICKGET_TOKEN(kTokenId_AWAIT),
    QUICKGET_TOKEN(kTokenId_ASYNC),         QUICKGET_TOKEN(kTokenId_TYPE_IGNORE),
    QUICKGET_TOKEN(kTokenId_TYPE_COMMENT),  QUICKGET_TOKEN(kTokenId_EXCLAMATION),
    QUICKGET_TOKEN(kTokenId_FSTRING_START), QUICKGET_TOKEN(kTokenId_FSTRING_MIDDLE),
    QUICKGET_TOKEN(kTokenId_FSTRING_END),   QUICKGET_TOKEN(kTokenId_ERRORTOKEN),
    QUICKGET_TOKEN(kTokenId_COMMENT),       QUICKGET_TOKEN(kTokenId_BACKSLASH),
};
#undef QUICKGET_TOKEN

// All token ids in one update of the namespace.
int AddTokenIds(PyObject* m) {
  Ref ids(PyDict_New());
  if (!ids) return -1;
  for (const TokenIdName& t : kTokenIds) {
    Ref value(PyLong_FromLong(t.value));
    if (!value || PyDict_SetItemString(ids.get(), t.name, value.get()) < 0) return -1;
  }
  return PyDict_Update(PyModule_GetDict(m), ids.get());
}

using ListOrNone = extkit::Exact<&PyList_Type, true>;

PyMethodDef gTokenTypeDefs[] = {
    Function<GetTokenTypeFromUtf8PtrForm, "GetTokenTypeFromUtf8Ptr", extkit::AsObject<>,
             Arg<"utf8_ptr">, Arg<"start_pos">, Arg<"end_pos">,
             Arg<"fstring_types_ok", Truth>>::Def(),
    Function<GetTokenType, "GetTokenType", extkit::AsInt<int>, Arg<"s">,
             extkit::Record<GetTokenTypeArgs, extkit::Field<"start", &GetTokenTypeArgs::start>,
                            extkit::Field<"fstring_types_ok", &GetTokenTypeArgs::fstring_types_ok,
                                          Truth>>>::Def(),
    extkit::kEndMethods};

PyMethodDef gLastDefs[] = {
    Function<Tokenize, "Tokenize", extkit::AsObject<>, Arg<"s">,
             extkit::Record<TokenizeArgs, extkit::Field<"start_list", &TokenizeArgs::start_list>,
                            extkit::Field<"tok_type_list", &TokenizeArgs::tok_type_list>,
                            extkit::Field<"split_fstrings", &TokenizeArgs::split_fstrings,
                                          Truth>>>::Def(),
    Function<GetTokenEnd, "GetTokenEnd", extkit::AsPosition<>, Arg<"s">, Arg<"start">,
             Arg<"split_fstrings", Truth>>::Def(),
    Function<GetTokenEndUtf8PtrAndLenForm, "GetTokenEndUtf8PtrAndLen", extkit::AsObject<>,
             Arg<"utf8_ptr">, Arg<"remaining">, Arg<"start">, Arg<"split_fstrings", Truth>>::Def(),
    Function<IndexForLineno, "IndexForLineno", extkit::AsPosition<>,
             Arg<"logical_list", ListOrNone>, Arg<"lineno">>::Def(),
    Function<FindIndexOfLogical, "FindIndexOfLogical", extkit::AsPosition<>,
             Arg<"logical_list", ListOrNone>, Arg<"logical">>::Def(),
    extkit::kEndMethods};

using extkit::Intern;

int PublishExports(PyObject* m) {
  using extkit::Export;
  if (Export(m, kTimeFunc, &gTimeFuncVar) < 0 ||
      Export(m, kJoinSortedInfoBytes, JoinSortedInfoBytes) < 0 ||
      Export(m, kTokenize, Tokenize) < 0 || Export(m, kGetTokenEnd, GetTokenEnd) < 0 ||
      Export(m, kGetTokenEndUtf8PtrAndLen, tokstep::GetTokenEndUtf8PtrAndLen) < 0 ||
      Export(m, k_FindStringEndNonNested, _FindStringEndNonNested) < 0 ||
      Export(m, kGetTokenType, GetTokenType) < 0 ||
      Export(m, kGetTokenTypeFromUtf8Ptr, tokstep::GetTokenTypeFromUtf8Ptr) < 0) {
    return -1;
  }
  return 0;
}

int PublishClasses(PyObject* m) {
  gLoggerType.tp_new = Logger_tp_new;
  gLoggerType.tp_init = LoggerInitDecl::Init<"CLogger">;
  gLoggerType.tp_dealloc = Logger_tp_dealloc;
  gLoggerType.tp_traverse = LoggerGc::Traverse;
  gLoggerType.tp_clear = Logger_tp_clear;
  gLoggerType.tp_call = Method<LoggerCall, "__call__", extkit::AsObject<>, Arg<"text">,
                               extkit::Rest<"args">>::Call<"__call__">;
  gLoggerType.tp_members = gLoggerMembers;
  gLoggerType.tp_getset = gLoggerGetSet;
  gLoggerType.tp_doc = "Level-filtered logger writing one line per message to its output file.";
  if (extkit::PublishType(m, &gLoggerType, &kLoggerVtab) < 0) return -1;

  gTokenizerType.tp_new = Method<TokenizerNew, "__new__", extkit::AsObject<>, Arg<"s">,
                                Opt<"split_fstrings", extkit::Truth, 0>>::New<"CStringTokenizer">;
  gTokenizerType.tp_dealloc = Tokenizer_tp_dealloc;
  gTokenizerType.tp_members = gTokenizerMembers;
  gTokenizerType.tp_getset = gTokenizerGetSet;
  gTokenizerType.tp_doc = "Walks the tokens of one str or bytes value.";
  if (extkit::PublishType(m, &gTokenizerType, &kTokenizerVtab) < 0) return -1;

  gSearchType.tp_new = Search_tp_new;
  gSearchType.tp_dealloc = Search_tp_dealloc;
  gSearchType.tp_doc = "Search for bytes outside brackets and string literals.";
  return extkit::PublishType(m, &gSearchType, &kSearchVtab);
}

int ImportDependencies() {
  if (textkit::ImportShared() < 0 || octetbuf::ImportClasses(gWriter, gReader) < 0 ||
      extkit::Import(textkit::kModuleName, textkit::kCharOffsetForUtf8Offset,
                     gCharOffsetForUtf8Offset) < 0) {
    return -1;
  }
  return extkit::Import(textkit::kModuleName, textkit::kUtf8Len, gUtf8Len);
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0) return -1;
  Py_XSETREF(gTimeFuncVar, Py_NewRef(Py_None));
  if (Intern(gWriteName, "write") < 0 || Intern(gFormatName, "format") < 0 ||
      Intern(gEndswithName, "endswith") < 0 || Intern(gNewline, "\n") < 0 ||
      Intern(gEmptyStr, "") < 0 || Intern(gFirstLineName, "fFirstLine") < 0 ||
      Intern(gLineCountName, "fLineCount") < 0) {
    return -1;
  }
  Py_XSETREF(gOne, PyLong_FromLong(1));
  if (!gOne) return -1;

  // This module's own copy of the shared declarations points at its definitions.
  gShared.TimeFunc = &gTimeFuncVar;
  gShared._FindStringEndNonNested = _FindStringEndNonNested;
  gShared.logger.type = &gLoggerType;
  gShared.logger.methods = &kLoggerVtab;
  gShared.tokenizer.type = &gTokenizerType;
  gShared.tokenizer.methods = &kTokenizerVtab;
  gShared.search.type = &gSearchType;
  gShared.search.methods = &kSearchVtab;

  if (PublishExports(m) < 0 || PublishClasses(m) < 0 || ImportDependencies() < 0) return -1;

  if (extkit::BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      BindInlineForms(m) < 0) {
    return -1;
  }
  Ref time_module(PyImport_ImportModule("time"));
  if (!time_module || PyModule_AddObjectRef(m, "time", time_module.get()) < 0) return -1;
  if (AddTokenIds(m) < 0 || PyModule_AddFunctions(m, gTokenTypeDefs) < 0 ||
      extkit::AddMethods(&gLoggerType, gLoggerMethods) < 0 ||
      extkit::AddMethods(&gTokenizerType, gTokenizerMethods) < 0 ||
      PyModule_AddFunctions(m, gLastDefs) < 0) {
    return -1;
  }
  // Only from here on does the clock work, in this module and every importer.
  PyObject* clock = PyObject_GetAttrString(time_module.get(), "time");
  if (!clock) return -1;
  Py_SETREF(gTimeFuncVar, clock);
  return 0;
}

}  // namespace
}  // namespace quickget

EXTKIT_MODULE(_quickget, "pysource._quickget", quickget::Body)
