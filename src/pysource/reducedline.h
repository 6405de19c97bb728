// pysource: the reduced form of a logical line too large to analyse whole.  Its targets
// (whatever stands before the last assignment operator at the outer level) stay as they
// are; of the value every display, call or subscript keeps only its first element and
// nothing nested deeper than kMaxReducedDepth, an outer comma ends the value, and
// adjacent strings are one.  Comments and continuations go.  The form binds the names
// the statement binds and tells what the value's beginning tells of them.  The logical-
// line reader cuts a line past kMaxReadTokens to it unless the line's first word binds
// names in lists the form would cut (a def's parameters, an import's names), and the
// analyzer analyses it for a line whose walk passes a limit.  Shared by both; it works on token classes only.
#pragma once

#include <Python.h>

#include <algorithm>
#include <vector>

#include "pysource/tokstep.h"

namespace reducedline {

// Past this many tokens a logical line is read in its reduced form: its millions of token
// objects would take seconds to make and a quarter of a second to release.  The longest
// line of the standard library has under 9,000 tokens.
inline constexpr Py_ssize_t kMaxReadTokens = 10000;
// At most this many tokens are kept; past it the value is its first token alone.
inline constexpr Py_ssize_t kMaxReducedTokens = 1000;
inline constexpr int kMaxReducedDepth = 3;

enum class TokClass : unsigned char {
  kOther,
  kOpener,  // ( [ {
  kCloser,  // ) ] }
  kComma,
  kAssign,  // = and the augmented assignment operators
  kString,
  kLayout,  // a comment or a line continuation
  kUnknown,  // told by its text only (a generic operator)
};

// The class that a token id tells (tokstep.h), the text unread: a line may hold millions.
inline TokClass ClassOfId(long id) {
  switch (id) {
    case tokstep::kTokenId_LPAR: case tokstep::kTokenId_LSQB: case tokstep::kTokenId_LBRACE:
      return TokClass::kOpener;
    case tokstep::kTokenId_RPAR: case tokstep::kTokenId_RSQB: case tokstep::kTokenId_RBRACE:
      return TokClass::kCloser;
    case tokstep::kTokenId_COMMA:
      return TokClass::kComma;
    case tokstep::kTokenId_EQUAL: case tokstep::kTokenId_PLUSEQUAL:
    case tokstep::kTokenId_MINEQUAL: case tokstep::kTokenId_STAREQUAL:
    case tokstep::kTokenId_SLASHEQUAL: case tokstep::kTokenId_PERCENTEQUAL:
    case tokstep::kTokenId_AMPEREQUAL: case tokstep::kTokenId_VBAREQUAL:
    case tokstep::kTokenId_CIRCUMFLEXEQUAL: case tokstep::kTokenId_LEFTSHIFTEQUAL:
    case tokstep::kTokenId_RIGHTSHIFTEQUAL: case tokstep::kTokenId_DOUBLESTAREQUAL:
    case tokstep::kTokenId_DOUBLESLASHEQUAL:
      return TokClass::kAssign;
    case tokstep::kTokenId_STRING: case tokstep::kTokenId_FSTRING_START:
      return TokClass::kString;
    case tokstep::kTokenId_COMMENT: case tokstep::kTokenId_BACKSLASH:
      return TokClass::kLayout;
    case tokstep::kTokenId_OP: case tokstep::kTokenId_ERRORTOKEN:
      return TokClass::kUnknown;
    default:
      return id < 0 ? TokClass::kUnknown : TokClass::kOther;
  }
}

// One kept token: the index of a token of the line, or (index -1) a closing bracket to
// add, `closer`.
struct Kept {
  Py_ssize_t index;
  char closer;
};

// The class of an operator's text (`n` bytes or characters read by `at`).
template <class CharAt>
TokClass ClassOfOperator(Py_ssize_t n, CharAt at) {
  if (n == 1) {
    const auto c = at(0);
    if (c == '(' || c == '[' || c == '{') return TokClass::kOpener;
    if (c == ')' || c == ']' || c == '}') return TokClass::kCloser;
    if (c == ',') return TokClass::kComma;
    if (c == '=') return TokClass::kAssign;
    if (c == '\\') return TokClass::kLayout;
    return TokClass::kOther;
  }
  if (n < 2 || n > 3 || at(n - 1) != '=') return TokClass::kOther;
  const auto c = at(0);
  if (n == 2) {
    switch (c) {
      case '+': case '-': case '*': case '/': case '%': case '@': case '&': case '|': case '^':
        return TokClass::kAssign;
      default:
        return TokClass::kOther;
    }
  }
  return (c == '/' || c == '>' || c == '<' || c == '*') && at(1) == c ? TokClass::kAssign
                                                                     : TokClass::kOther;
}

// The kept tokens of a line of `n` tokens, `cls(i)` the class of token i and `opener(i)`
// its text's character for an opener, found over as many calls of Step as it takes, so
// that a line of millions of tokens is reduced within bounded steps.  Each call goes on
// where the last stopped, given the same line.
class Reducer {
 public:
  // Reads about `budget` tokens (one at least; no bound when negative): true once the
  // kept tokens are in `*out`, made() then telling whether there is a form.
  template <class ClassAt, class OpenerAt>
  bool Step(Py_ssize_t n, ClassAt cls, OpenerAt opener, std::vector<Kept>* out,
            Py_ssize_t budget);

  // False when even the shortest form is too long: past kMaxReducedTokens only an
  // assignment has one.
  bool made() const { return made_; }

 private:
  enum class Phase : unsigned char { kTargets, kValue, kDone };
  Phase phase_ = Phase::kTargets;
  bool made_ = false;
  bool after_string_ = false;
  int depth_ = 0;
  int skip_to_ = -1;  // while skipping a group's later elements: the depth that ends it
  Py_ssize_t i_ = 0;
  Py_ssize_t start_ = 0;  // the value's first token
};

template <class ClassAt, class OpenerAt>
bool Reducer::Step(Py_ssize_t n, ClassAt cls, OpenerAt opener, std::vector<Kept>* out,
                   Py_ssize_t budget) {
  Py_ssize_t left = budget < 0 ? -1 : std::max<Py_ssize_t>(budget, 1);
  const auto spent = [&left] { return left >= 0 && left-- == 0; };
  if (phase_ == Phase::kTargets) {
    for (; i_ < n; ++i_) {
      if (spent()) return false;
      switch (cls(i_)) {
        case TokClass::kOpener: ++depth_; break;
        case TokClass::kCloser: --depth_; break;
        case TokClass::kAssign: if (depth_ == 0) start_ = i_ + 1; break;
        default: break;
      }
    }
    out->clear();
    depth_ = 0;
    i_ = 0;
    phase_ = Phase::kValue;
  }
  if (phase_ == Phase::kDone) return true;
  const Py_ssize_t start = start_;
  for (; i_ < n; ++i_) {
    if (spent()) return false;
    const Py_ssize_t i = i_;
    const TokClass c = cls(i);
    if (c == TokClass::kLayout) continue;
    bool keep = true;
    if (c == TokClass::kOpener) {
      ++depth_;
      if (skip_to_ >= 0) {
        keep = false;
      } else if (i >= start && depth_ > kMaxReducedDepth) {
        skip_to_ = depth_ - 1;
      }
    } else if (c == TokClass::kCloser) {
      --depth_;
      if (skip_to_ >= 0) {
        keep = depth_ == skip_to_;
        if (keep) skip_to_ = -1;
      }
    } else if (skip_to_ >= 0) {
      keep = false;
    } else if (i >= start && c == TokClass::kComma) {
      if (depth_ == 0) {
        out->push_back({i, 0});
        break;
      }
      skip_to_ = depth_ - 1;
    }
    if (!keep) continue;
    const bool string = c == TokClass::kString;
    if (string && after_string_ && i >= start) continue;
    after_string_ = string;
    if (static_cast<Py_ssize_t>(out->size()) >= kMaxReducedTokens) {
      // Still too long: the value's first token alone (a display's opener closed at once).
      phase_ = Phase::kDone;
      made_ = false;
      if (start == 0 || start >= n || start >= kMaxReducedTokens) return true;
      out->clear();
      for (Py_ssize_t k = 0; k <= start; ++k) {
        if (cls(k) != TokClass::kLayout) out->push_back({k, 0});
      }
      if (cls(start) == TokClass::kOpener) {
        const auto o = opener(start);
        out->push_back({-1, o == '(' ? ')' : o == '[' ? ']' : '}'});
      }
      made_ = true;
      return true;
    }
    out->push_back({i, 0});
  }
  phase_ = Phase::kDone;
  made_ = true;
  return true;
}

// The kept tokens in one call (see Reducer): false when there is no form.
template <class ClassAt, class OpenerAt>
bool Reduce(Py_ssize_t n, ClassAt cls, OpenerAt opener, std::vector<Kept>* out) {
  Reducer reducer;
  reducer.Step(n, cls, opener, out, -1);
  return reducer.made();
}

}  // namespace reducedline
