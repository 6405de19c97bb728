// pysource.stmtline: the statement kinds that first tokens decide, and what the module
// reads of a line the tokenizer hands over as plain data before it makes any object of
// it (its kind, and whether the scan for expression lines can find anything in it).
// Internal to the module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "extkit/objectset.h"
#include "parsetools/stmtlinemodule.h"
#include "pysource/_quickget.h"
#include "pysource/stmtline.h"
#include "pysource/tokstep.h"

namespace stmtline {

struct FirstName {
  std::string_view token;  // of a literal, so NUL-terminated
  Kind kind;
};

// The first significant tokens that decide a kind by themselves, in stored order.
constexpr FirstName kFirstNames[] = {
    {"class", Kind::kClassDef},      {"def", Kind::kFunctionDef},
    {"if", Kind::kIfBeginning},      {"else", Kind::kElseBeginning},
    {"while", Kind::kWhileBeginning}, {"for", Kind::kForBeginning},
    {"pass", Kind::kPass},           {"raise", Kind::kRaise},
    {"break", Kind::kBreak},         {"try", Kind::kTry},
    {"except", Kind::kExcept},       {"finally", Kind::kFinally},
    {"return", Kind::kReturn},       {"import", Kind::kImport},
    {"assert", Kind::kAssert},       {"from", Kind::kFromImport},
    {"print", Kind::kPrint},         {"del", Kind::kDelete},
    {"elif", Kind::kElifBeginning},  {"continue", Kind::kContinue},
    {"with", Kind::kWith},
};

// The words of kFirstNames by their first letter: at most three share one.
struct FirstNamesByLetter {
  uint8_t count[26] = {};
  uint8_t index[26][3] = {};
};

constexpr FirstNamesByLetter MakeFirstNamesByLetter() {
  FirstNamesByLetter by;
  for (size_t k = 0; k < std::size(kFirstNames); ++k) {
    const int letter = kFirstNames[k].token[0] - 'a';
    by.index[letter][by.count[letter]++] = static_cast<uint8_t>(k);
  }
  return by;
}

inline constexpr FirstNamesByLetter kFirstNamesByLetter = MakeFirstNamesByLetter();

// Whether a token's text is `word` (not empty): its length and first byte tell most
// texts apart before any comparison of bytes.
inline bool IsWord(std::string_view text, std::string_view word) {
  return text.size() == word.size() && !text.empty() && text[0] == word[0] &&
         memcmp(text.data(), word.data(), text.size()) == 0;
}

// Whether `type` is kind `k`: its object, or an equal text that is not interned (equal
// interned texts are one object).
inline bool IsKind(PyObject* type, Kind k) {
  PyObject* kind = KindObject(k);
  if (type == kind) return true;
  return PyUnicode_CheckExact(type) && !PyUnicode_CHECK_INTERNED(type) &&
         PyUnicode_Compare(type, kind) == 0;
}

// The kind and defined name FindStmtLineType gives a fed line, read from its C tokens
// where that is plain: true with `kind` and `name` (borrowed from `texts`, the line's
// token texts, or None) set; false where the token tuples decide (the soft keywords
// match and case, a line that may hold strings only, text beyond ASCII).
inline bool FedKind(const stmttok::tFedLine* fed, PyObject* const* texts, Kind* kind,
                    PyObject** name) {
  static constexpr std::string_view kAsync = "async";
  const Py_ssize_t n = fed->count;
  *name = Py_None;
  auto skipped = [&](Py_ssize_t j, bool async) {
    const std::string_view text = stmttok::TokenText(fed->text, fed->toks[j]);
    return (text.size() == 1 && text[0] == '\\') || (async && IsWord(text, kAsync));
  };
  Py_ssize_t i = 0;
  while (i < n && skipped(i, true)) ++i;
  if (i >= n) {
    *kind = Kind::kBlankLine;
    return true;
  }
  const std::string_view first = stmttok::TokenText(fed->text, fed->toks[i]);
  if (first.size() >= 2 && first.size() <= 8 && first[0] >= 'a' && first[0] <= 'z') {
    const int letter = first[0] - 'a';
    for (int k = 0; k < kFirstNamesByLetter.count[letter]; ++k) {
      const FirstName& word = kFirstNames[kFirstNamesByLetter.index[letter][k]];
      if (!IsWord(first, word.token)) continue;
      *kind = word.kind;
      if (word.kind != Kind::kClassDef && word.kind != Kind::kFunctionDef) return true;
      // As DefinitionType: the first name after the keyword, past backslashes and "async".
      for (Py_ssize_t j = i + 1; j < n; ++j) {
        if (skipped(j, true)) continue;
        const stmttok::tFedToken& t = fed->toks[j];
        const std::string_view text = stmttok::TokenText(fed->text, t);
        // The classifier gives an ASCII name's text the name type.
        if (t.type != tokstep::kTokenId_NAME || !text.data() ||
            !extkit::IsAsciiBytes(text.data(), static_cast<Py_ssize_t>(text.size()))) {
          return false;
        }
        *name = texts[j];
        return true;
      }
      *kind = Kind::kUnknown;
      return true;
    }
    if (IsWord(first, "match") || IsWord(first, "case")) return false;
    if (IsWord(first, "type")) {
      Py_ssize_t j = i + 1;
      while (j < n && skipped(j, false)) ++j;
      if (j < n && fed->toks[j].type == tokstep::kTokenId_NAME) {
        *kind = Kind::kTypeStatement;
        return true;
      }
    }
  } else if (!first.empty() && first[0] == '#') {
    *kind = Kind::kComment;
    return true;
  }
  // As ScannedType: an assignment with a "=" outside brackets; a line of strings only
  // is left to the tuples, whose texts the classifier reads.
  Py_ssize_t level = 0;
  bool all_strings = true;
  for (Py_ssize_t j = i; j < n; ++j) {
    const stmttok::tFedToken& t = fed->toks[j];
    const std::string_view text = stmttok::TokenText(fed->text, t);
    // A fixed text is from the tokenizer's tables, all ASCII.
    if (!text.data() || (!t.fixed && !extkit::IsAsciiBytes(
                                         text.data(), static_cast<Py_ssize_t>(text.size())))) {
      return false;
    }
    if (text.size() == 1) {
      if (level == 0 && text[0] == '=') {
        *kind = Kind::kAssignment;
        return true;
      }
      if (text[0] == '\\') continue;
      level += quickget::BracketDelta(text[0]);
    }
    if (all_strings) {
      // The classifier gives a name, a number or an operator's text no string type (a
      // string's placeholder is fixed too).
      const bool no_string = t.type == tokstep::kTokenId_NAME ||
                             t.type == tokstep::kTokenId_NUMBER ||
                             (t.fixed && t.type != tokstep::kTokenId_STRING);
      if (!no_string) return false;
      all_strings = false;
    }
  }
  if (all_strings) return false;
  *kind = Kind::kUnknown;
  return true;
}

// Whether the bytes hold "type:": found from their colons, which few comments have.
inline bool HoldsTypeMarker(const char* p, Py_ssize_t n) {
  const char* const end = p + n;
  for (const char* c = p + 4; c < end; ++c) {
    c = static_cast<const char*>(memchr(c, ':', end - c));
    if (!c) return false;
    if (memcmp(c - 4, "type", 4) == 0) return true;
  }
  return false;
}

// What the scan for expression lines looks for in a line, read from its C tokens over
// as many calls of Step as it takes: it joins f-strings, reads type comments, and looks
// for hints among the strings of the kinds that take them; any other line it only
// walks.  In a statement or assignment a string is a hint only behind a ":" (the
// annotation's), so one before any is none.
class FedScanMarks {
 public:
  // Reads about `budget` tokens of `fed` (one at least; no bound when negative), the
  // same line at each call: true once every token is read or the answer is known for
  // every kind.
  bool Step(const stmttok::tFedLine* fed, Py_ssize_t budget) {
    const Py_ssize_t end =
        budget < 0 ? fed->count : std::min(fed->count, next_ + std::max<Py_ssize_t>(budget, 1));
    for (; next_ < end && !joins_; ++next_) {
      const stmttok::tFedToken& t = fed->toks[next_];
      switch (t.type) {
        case tokstep::kTokenId_FSTRING_START:
          joins_ = true;
          break;
        case tokstep::kTokenId_STRING:
          string_ = true;
          annotation_ = annotation_ || colon_;
          break;
        case tokstep::kTokenId_COMMENT:
          // A type comment holds "type:", in its UTF-8 as in its text.
          joins_ = HoldsTypeMarker(fed->text + t.start, t.len);
          break;
        default:
          // Before any f-string, only the colon's token has the text ":".
          colon_ = colon_ || t.type == tokstep::kTokenId_COLON;
          break;
      }
    }
    return joins_ || next_ >= fed->count;
  }

  // Whether the scan can find anything in the line read, of kind `kind`.
  bool CanFind(PyObject* kind) const {
    if (joins_) return true;
    if (string_ && (IsKind(kind, Kind::kFunctionDef) || IsKind(kind, Kind::kClassDef) ||
                    IsKind(kind, Kind::kTypeStatement))) {
      return true;
    }
    return annotation_ && (IsKind(kind, Kind::kUnknown) || IsKind(kind, Kind::kAssignment));
  }

 private:
  Py_ssize_t next_ = 0;
  bool joins_ = false;  // an f-string or a type comment
  bool string_ = false;
  bool annotation_ = false;  // a string behind a colon
  bool colon_ = false;
};

// Whether the scan for expression lines can find anything in a line of kind `kind`.
inline bool ScanCanFind(const stmttok::tFedLine* fed, PyObject* kind) {
  // Most lines hold no string or comment: nothing to walk.
  if (!fed->strings_or_comments) return false;
  FedScanMarks marks;
  marks.Step(fed, -1);
  return marks.CanFind(kind);
}

}  // namespace stmtline
