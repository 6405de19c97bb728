// pysource.stmtline: the token texts of the lines the tokenizer hands over as plain
// data, made from their bytes as the received-token conversion makes them, each short
// one interned once per reading (and once for good where interning makes it immortal).
// Internal to the module.
#pragma once

#include <cstring>
#include <iterator>

#include "extkit/objectset.h"
#include "extkit/ref.h"
#include "parsetools/stmtlinemodule.h"
#include "pysource/stmtline.h"
#include "pysource/textkit.h"

namespace stmtline {

// Shorter tokens are interned, so that equal tokens of all lines share one object.
constexpr Py_ssize_t kMaxInternedTokenLen = 39;

// The text module's functions the texts are made with, imported at load.
struct TextFunctions {
  textkit::Intern_fn* intern;
  textkit::AsStrFromPtr_fn* as_str;
};

// The interned token texts met that are immortal, by their bytes, for the main
// interpreter: interning such a text gives that same object for the rest of the
// interpreter's life, so a later reading takes it without making and interning a str.
// The strs are never released (they are immortal).  Finalization frees them, so the
// cache goes stale then and a later initialization starts a new one; other
// interpreters, whose strs end with them, have none.  Of each of the text cache's two
// kinds (up to seven bytes, longer) it keeps the texts met first, as many as a table
// of 16,384 slots holds: the interpreter's immortal names run into tens of thousands,
// and keeping them all would hold a table of megabytes for the process's life.
class ImmortalTexts {
 public:
  // The cache of the current interpreter, or null.
  static ImmortalTexts* Current() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
    if (!live_ || stale_) {
      if (Py_AtExit(Forget) < 0) return nullptr;  // no slot left to hear of finalization
      auto* fresh = new ImmortalTexts;
      fresh->previous_ = live_;
      live_ = fresh;
      stale_ = false;
    }
    return live_;
  }

  // The text's str (borrowed), or null.
  PyObject* Find(const char* p, Py_ssize_t n) const { return cache_.Find(p, n); }

  // `str`, the immortal str of a text Find does not know, is kept while there is room.
  void Add(const char* p, Py_ssize_t n, PyObject* str) {
    size_t& kept = n > 7 ? long_kept_ : short_kept_;
    if (kept == kMaxKept) return;
    ++kept;
    cache_.Add(p, n, str);
  }

 private:
  static constexpr size_t kMaxKept = 8192;  // a set's table grows past 16,384 slots after

  // A stale cache's memory came from an allocator torn down since: it is kept, never
  // read or freed.
  static void Forget() { stale_ = true; }

  static inline ImmortalTexts* live_ = nullptr;
  static inline bool stale_ = false;
  ImmortalTexts* previous_ = nullptr;  // the stale one this replaced
  extkit::AsciiStrCache cache_;
  size_t short_kept_ = 0, long_kept_ = 0;
};

// Token texts made as the received-token conversion makes them from their bytes, each
// ASCII text made and interned once when `kept` (else each time: the texts of one long
// line are mostly distinct, and keeping them would only add their release).
class TokenTexts {
 public:
  explicit TokenTexts(const TextFunctions& fns, bool kept = true)
      : fns_(fns), kept_(kept), immortal_(ImmortalTexts::Current()) {}
  TokenTexts(const TokenTexts&) = delete;
  TokenTexts& operator=(const TokenTexts&) = delete;

  // The token's text as the received-token conversion makes it from its bytes.
  PyObject* TokenText(const char* line, const stmttok::tFedToken& t) {
    if (t.fixed) return FixedText(t.fixed, t.type);
    const char* p = line + t.start;
    if (t.error) return ErrorText(p, t.len);
    return CachedText(p, t.len);
  }

 private:
  // Short texts are interned, as the conversion does.
  PyObject* Finish(PyObject* str) const {
    if (!str || PyUnicode_GET_LENGTH(str) > kMaxInternedTokenLen) return str;
    extkit::Ref made(str);
    return fns_.intern(made.get());
  }

  PyObject* ErrorText(const char* p, Py_ssize_t n) const {
    if (extkit::IsAsciiBytes(p, n)) {
      return Finish(
          extkit::AsciiStr(stmttok::kErrorTokenPrefix, stmttok::kErrorTokenPrefixLen, p, n));
    }
    extkit::Ref rest(fns_.as_str(p, 0, n));
    if (!rest) return nullptr;
    return Finish(PyUnicode_Concat(KindObject(Kind::kErrorTokenPrefix), rest.get()));
  }

  // An operator's canonical text (from the tokenizer's static tables) by its address,
  // ahead of the text cache; each token type has one such text.
  PyObject* FixedText(const char* fixed, int32_t type) {
    FixedSlot& slot = fixed_[static_cast<uint32_t>(type) % std::size(fixed_)];
    if (slot.text != fixed) {
      PyObject* str = CachedText(fixed, static_cast<Py_ssize_t>(strlen(fixed)));
      if (!str) return nullptr;
      slot.text = fixed;
      Py_XSETREF(slot.str, Py_NewRef(str));
      return str;
    }
    return Py_NewRef(slot.str);
  }

  PyObject* CachedText(const char* p, Py_ssize_t n) {
    const auto interned = [this](const char* q, Py_ssize_t m) { return Interned(q, m); };
    if (n <= 7 && kept_) {
      // Most tokens: the exact key that finds the text tells whether it is ASCII too.
      const uint64_t key = extkit::AsciiStrCache::ShortKey(p, n);
      if (!extkit::AsciiStrCache::IsAsciiKey(key)) return Finish(fns_.as_str(p, 0, n));
      return texts_.GetShort(key, p, n, interned);
    }
    const bool ascii = extkit::IsAsciiBytes(p, n);
    // A longer ASCII text is its own str and never interned.
    if (n > kMaxInternedTokenLen && ascii) return extkit::AsciiStr(p, n);
    if (!ascii) return Finish(fns_.as_str(p, 0, n));
    if (!kept_) return Interned(p, n);
    return texts_.Get(p, n, interned);
  }

  // A short ASCII text's interned str, known already when it is immortal.
  PyObject* Interned(const char* p, Py_ssize_t n) {
    if (PyObject* known = immortal_ ? immortal_->Find(p, n) : nullptr) return Py_NewRef(known);
    PyObject* str = Finish(extkit::AsciiStr(p, n));
    if (str && immortal_ && PyUnstable_IsImmortal(str)) immortal_->Add(p, n, str);
    return str;
  }

  struct FixedSlot {
    const char* text = nullptr;
    PyObject* str = nullptr;
    ~FixedSlot() { Py_XDECREF(str); }
  };
  FixedSlot fixed_[256];
  const TextFunctions fns_;
  const bool kept_;
  extkit::AsciiStrCache texts_;
  ImmortalTexts* const immortal_;
};

}  // namespace stmtline
