// pysource.stmtline: a fed line past the reading limit cut to its reduced form before
// any object of it is made.  Internal to the module.
#pragma once

#include <string_view>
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
// whose tokens keep their places in the full line text: false with `*toks` untouched
// when it is not that long or has no reduced form.
inline bool ReduceFed(const stmttok::tFedLine* fed, std::vector<stmttok::tFedToken>* toks) {
  // Lines that bind names in lists of their own are read whole.
  static const std::string_view kWhole[] = {"def",   "class",    "import", "from",
                                            "global", "nonlocal", "for",    "async",
                                            "with",  "del",      "match",  "case",
                                            "except", "type"};
  if (fed->count == 0) return false;
  if (fed->toks[0].type == tokstep::kTokenId_NAME) {
    const std::string_view first = stmttok::TokenText(fed->text, fed->toks[0]);
    for (std::string_view w : kWhole) {
      if (first == w) return false;
    }
  }
  Py_ssize_t units = 0;
  for (Py_ssize_t i = 0; i < fed->count; i = FedUnitEnd(fed, i)) ++units;
  if (units <= reducedline::kMaxReadTokens) return false;
  std::vector<Py_ssize_t> starts;  // each unit's first token, and the end after the last
  starts.reserve(static_cast<size_t>(units) + 1);
  for (Py_ssize_t i = 0; i < fed->count; i = FedUnitEnd(fed, i)) starts.push_back(i);
  starts.push_back(fed->count);
  std::vector<reducedline::Kept> kept;
  const bool made = reducedline::Reduce(
      units,
      [&](Py_ssize_t u) {
        return ClassOfFed(fed, fed->toks[starts[u]]);
      },
      [&](Py_ssize_t u) { return stmttok::TokenText(fed->text, fed->toks[starts[u]])[0]; },
      &kept);
  if (!made) return false;
  static const char* const kClosers[] = {")", "]", "}"};
  toks->clear();
  for (const reducedline::Kept& k : kept) {
    if (k.index >= 0) {
      toks->insert(toks->end(), fed->toks + starts[k.index], fed->toks + starts[k.index + 1]);
      continue;
    }
    // The added closer stands where the line's last token does.
    stmttok::tFedToken closer = fed->toks[fed->count - 1];
    closer.fixed = kClosers[k.closer == ')' ? 0 : k.closer == ']' ? 1 : 2];
    closer.error = 0;
    closer.type = k.closer == ')'   ? tokstep::kTokenId_RPAR
                  : k.closer == ']' ? tokstep::kTokenId_RSQB
                                    : tokstep::kTokenId_RBRACE;
    toks->push_back(closer);
  }
  return true;
}

}  // namespace stmtline
