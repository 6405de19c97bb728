// pysource.stmtline: a fed line past the reading limit cut to its reduced form before
// any object of it is made.  Internal to the module.
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "pysource/reducedline.h"
#include "pysource/stmtlinefed.h"
#include "pysource/tokstep.h"

namespace stmtline {

// The reduced-form class of a fed token (reducedline.h).
inline reducedline::TokClass ClassOfFed(const stmttok::tFedLine* fed, const stmttok::tFedToken& t) {
  using reducedline::TokClass;
  if (t.error) return TokClass::kOther;
  const TokClass by_id = reducedline::ClassOfId(t.type);
  if (by_id != TokClass::kUnknown) return by_id;
  const std::string_view text = stmttok::TokenText(fed->text, t);
  return reducedline::ClassOfOperator(static_cast<Py_ssize_t>(text.size()),
                                      [&](Py_ssize_t i) { return text[i]; });
}

// The end (exclusive) of the fed unit that begins at token i: an f-string with all its
// parts and fields, else the one token.  The builder joins an f-string's parts into one
// token, so the reduced form takes it whole.
inline Py_ssize_t FedUnitEnd(const stmttok::tFedLine* fed, Py_ssize_t i) {
  if (fed->toks[i].type != tokstep::kTokenId_FSTRING_START) return i + 1;
  int open = 0;
  for (Py_ssize_t j = i; j < fed->count; ++j) {
    if (fed->toks[j].type == tokstep::kTokenId_FSTRING_START) ++open;
    if (fed->toks[j].type == tokstep::kTokenId_FSTRING_END && --open == 0) return j + 1;
  }
  return fed->count;
}

// A line of more than kMaxReadTokens units cut to its reduced form (reducedline.h),
// whose tokens keep their places in the full line text, found over as many calls of
// Step as it takes: a line of millions of tokens is reduced within bounded steps.
class FedReducer {
 public:
  // Reads about `budget` tokens of `fed` (one at least; no bound when negative), the
  // same line at each call: true once done, made() then telling whether `toks` holds
  // the reduced form; it has none when the line is not that long or cannot be reduced.
  bool Step(const stmttok::tFedLine* fed, Py_ssize_t budget) {
    Py_ssize_t left = budget < 0 ? -1 : std::max<Py_ssize_t>(budget, 1);
    if (phase_ == Phase::kFirstWord) {
      if (BindsNamesInLists(fed)) return Finish(false);
      phase_ = Phase::kUnits;
    }
    if (phase_ == Phase::kUnits) {
      while (next_ < fed->count) {
        if (left == 0) return false;
        starts_.push_back(next_);
        const Py_ssize_t end = FedUnitEnd(fed, next_);
        if (left > 0) left = std::max<Py_ssize_t>(0, left - (end - next_));
        next_ = end;
      }
      if (static_cast<Py_ssize_t>(starts_.size()) <= reducedline::kMaxReadTokens) {
        return Finish(false);
      }
      // Each unit's first token, and the end after the last.
      starts_.push_back(fed->count);
      phase_ = Phase::kReduce;
      if (left == 0) return false;
    }
    if (phase_ == Phase::kReduce) {
      const Py_ssize_t units = static_cast<Py_ssize_t>(starts_.size()) - 1;
      const bool done = reducer_.Step(
          units, [&](Py_ssize_t u) { return ClassOfFed(fed, fed->toks[starts_[u]]); },
          [&](Py_ssize_t u) { return stmttok::TokenText(fed->text, fed->toks[starts_[u]])[0]; },
          &kept_, left);
      if (!done) return false;
      if (!reducer_.made()) return Finish(false);
      TakeKept(fed);
      return Finish(true);
    }
    return true;
  }

  bool made() const { return made_; }
  std::vector<stmttok::tFedToken> toks;

 private:
  enum class Phase : unsigned char { kFirstWord, kUnits, kReduce, kDone };

  // Lines that bind names in lists of their own are read whole.
  static bool BindsNamesInLists(const stmttok::tFedLine* fed) {
    static const std::string_view kWhole[] = {"def",   "class",    "import", "from",
                                              "global", "nonlocal", "for",    "async",
                                              "with",  "del",      "match",  "case",
                                              "except", "type"};
    if (fed->count == 0) return true;
    if (fed->toks[0].type != tokstep::kTokenId_NAME) return false;
    const std::string_view first = stmttok::TokenText(fed->text, fed->toks[0]);
    for (std::string_view w : kWhole) {
      if (first == w) return true;
    }
    return false;
  }

  bool Finish(bool made) {
    made_ = made;
    phase_ = Phase::kDone;
    std::vector<Py_ssize_t>().swap(starts_);
    std::vector<reducedline::Kept>().swap(kept_);
    return true;
  }

  void TakeKept(const stmttok::tFedLine* fed) {
    static const char* const kClosers[] = {")", "]", "}"};
    toks.clear();
    for (const reducedline::Kept& k : kept_) {
      if (k.index >= 0) {
        toks.insert(toks.end(), fed->toks + starts_[k.index], fed->toks + starts_[k.index + 1]);
        continue;
      }
      // The added closer stands where the line's last token does.
      stmttok::tFedToken closer = fed->toks[fed->count - 1];
      closer.fixed = kClosers[k.closer == ')' ? 0 : k.closer == ']' ? 1 : 2];
      closer.error = 0;
      closer.type = k.closer == ')'   ? tokstep::kTokenId_RPAR
                    : k.closer == ']' ? tokstep::kTokenId_RSQB
                                      : tokstep::kTokenId_RBRACE;
      toks.push_back(closer);
    }
  }

  Phase phase_ = Phase::kFirstWord;
  bool made_ = false;
  Py_ssize_t next_ = 0;  // the next unit's first token
  std::vector<Py_ssize_t> starts_;
  std::vector<reducedline::Kept> kept_;
  reducedline::Reducer reducer_;
};

// The reduced form in one call (see FedReducer): false with `*toks` untouched when
// there is none.
inline bool ReduceFed(const stmttok::tFedLine* fed, std::vector<stmttok::tFedToken>* toks) {
  FedReducer reducer;
  reducer.Step(fed, -1);
  if (!reducer.made()) return false;
  *toks = std::move(reducer.toks);
  return true;
}

}  // namespace stmtline
