// Stands in for the environment's parser-generator module llparse.
//
// pysource.llparse: reads a grammar file, compiles every rule to one deterministic
// automaton, derives LL(1) tables from the automata and parses token streams with
// them, handing every completed node to a node converter.
//
// Grammar files: one rule a line, `name: alternatives`.  Alternatives are separated by
// '|'; an item is a rule name, a token name (a name of the token map), a quoted
// keyword ('if') or operator ('+='), a group '( ... )', an optional part '[ ... ]' or
// an item followed by '*' (any number) or '+' (one or more).  '#' starts a comment.  A
// rule goes on past the end of its line while brackets are open or while the next
// line is indented.  The first rule is the start symbol; rules are numbered from 256
// in file order.
#include "llparse.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extkit/args.h"
#include "extkit/module.h"

namespace {

using extkit::Ref;
using llparse::NodeConverter;
using llparse::NodeConverter_vtab;
using llparse::Parser;
using llparse::Parser_vtab;

constexpr int kFirstSymbol = 256;
constexpr int kMaxToken = kFirstSymbol - 1;

// ---------------------------------------------------------------------------
// Grammar tables: what a parse reads.  States of all rules share one numbering.

struct Action {
  int32_t next = -1;  // state after the token (or after the pushed symbol); -1: none
  int32_t push = -1;  // symbol index to enter first, or -1 for a shift
};

struct Tables {
  std::vector<std::string> symbols;   // symbol number kFirstSymbol + index
  std::vector<int32_t> symbol_start;  // start state of each symbol
  std::vector<uint8_t> accepting;     // the symbol may end in this state
  std::vector<uint8_t> final_only;    // accepting without arcs: the symbol ends at once
  int32_t nterms = 0;                 // terminals: token types and keywords
  int32_t nstates = 0;                // states of all rules
  int32_t token_label[kMaxToken + 1];  // token type -> terminal, -1 when unused
  int name_token = -1;                 // the token type of names, for keywords
  std::vector<std::pair<std::string, int32_t>> keywords;  // keyword text -> terminal
  // The keywords again, open-addressed by their length and end bytes: most names are
  // none, and a probe of their bytes settles that without a dict look-up.
  struct KeywordSlot {
    std::string text;  // empty: a free slot
    int32_t terminal = -1;
  };
  std::vector<KeywordSlot> keyword_slots;  // a power of two, at most a quarter full
  bool ascii_keywords = true;               // whether every keyword is ASCII
  std::vector<int> used_tokens;
  // [terminal * states + state]: a token's look-ups, one per symbol it enters or ends,
  // all read the one column of its terminal, where the states of a rule chain lie close.
  std::vector<Action> actions;
  std::vector<int32_t> state_symbol;  // the symbol whose automaton holds each state
  // A token that enters a symbol goes on entering symbols until one shifts it, each step
  // decided by the symbol and the terminal alone.  The states those symbols are left in
  // lie in entered_states[begin, begin + count) of entered[symbol * nterms + terminal];
  // a count of 0 means the steps are taken one by one (the token is refused on the way).
  struct Entered {
    uint32_t begin = 0;
    uint32_t count = 0;
  };
  std::vector<Entered> entered;
  std::vector<int32_t> entered_states;
  // Bit k % 64 of word terminal * run_words + k / 64: whether the terminal ends the
  // symbol in entered_states[k].  A token that ends the innermost symbol of a run finds
  // there in one look the next one out that it leaves open, or that it ends them all.
  std::vector<uint64_t> run_ends;
  size_t run_words = 0;  // (entered_states.size() + 63) / 64

  const Action& At(int32_t state, int32_t term) const {
    return actions[static_cast<size_t>(term) * nstates + state];
  }

  // Whether a token of `term` ends the symbol in `state`: no arc for it, and the symbol
  // may end there.
  bool EndsOn(int32_t state, int32_t term) const {
    return At(state, term).next < 0 && accepting[state];
  }

  // The last k of [begin, end) whose state in entered_states `term` does not end, or -1
  // when it ends them all.
  int64_t LastLeftOpen(uint32_t begin, uint32_t end, int32_t term) const {
    const uint64_t* column = &run_ends[static_cast<size_t>(term) * run_words];
    for (size_t k = end; k > begin;) {
      const size_t last = k - 1;
      const uint64_t open = ~column[last / 64] & (~uint64_t{0} >> (63 - last % 64));
      if (open) {
        const size_t found = (last & ~size_t{63}) + 63 - std::countl_zero(open);
        return found >= begin ? static_cast<int64_t>(found) : -1;
      }
      k = last & ~size_t{63};
    }
    return -1;
  }

  static size_t KeywordHash(const char* s, size_t n) {
    return n * 31 + static_cast<unsigned char>(s[0]) * 7 + static_cast<unsigned char>(s[n - 1]);
  }

  void LayOutKeywords() {
    size_t size = 4;
    while (size < keywords.size() * 4) size *= 2;
    keyword_slots.assign(size, KeywordSlot{});
    for (const auto& [text, terminal] : keywords) {
      for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii_keywords = false;
      }
      size_t i = KeywordHash(text.data(), text.size());
      while (!keyword_slots[i & (size - 1)].text.empty()) ++i;
      keyword_slots[i & (size - 1)] = {text, terminal};
    }
  }

  // The terminal of the keyword spelt by the n bytes at s, or -1.
  int32_t KeywordTerminal(const char* s, size_t n) const {
    if (n == 0) return -1;
    const size_t mask = keyword_slots.size() - 1;
    for (size_t i = KeywordHash(s, n);; ++i) {
      const KeywordSlot& slot = keyword_slots[i & mask];
      if (slot.text.empty()) return -1;
      if (slot.text.size() == n && memcmp(slot.text.data(), s, n) == 0) return slot.terminal;
    }
  }
};

// ---------------------------------------------------------------------------
// Reading a grammar file into one nondeterministic automaton per rule.

struct Nfa {
  struct Arc {
    int label;  // index into the item table; -1: an empty move
    int to;
  };
  std::vector<std::vector<Arc>> states;
  int start = 0;
  int end = 0;

  int New() {
    states.emplace_back();
    return static_cast<int>(states.size()) - 1;
  }
  void Add(int from, int label, int to) { states[from].push_back({label, to}); }
};

struct RuleSource {
  std::string name;
  int line;
  Nfa nfa;
};

// An item as written: a name, or the text between quotes.
struct Item {
  std::string text;
  bool quoted;
  int line;
  int rule;  // the first rule that uses it
};

enum class Lex { kName, kString, kOp, kNewline, kEnd };

struct Lexeme {
  Lex kind = Lex::kEnd;
  std::string text;
  int line = 0;
};

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Deeper nesting, of brackets in a rule or of rules that begin with one another, is
// refused rather than followed on the C stack.
constexpr int kMaxNesting = 1000;

class GrammarReader {
 public:
  GrammarReader(std::string path, const std::string& text) : path_(std::move(path)), s_(text) {}

  bool Read(std::vector<RuleSource>* rules, std::vector<Item>* items, std::string* error) {
    rules_ = rules;
    items_ = items;
    error_ = error;
    if (!Advance()) return false;
    for (;;) {
      while (cur_.kind == Lex::kNewline) {
        if (!Advance()) return false;
      }
      if (cur_.kind == Lex::kEnd) break;
      if (!ReadRule()) return false;
    }
    if (rules->empty()) return Fail(1, "the grammar defines no rules");
    return true;
  }

 private:
  bool Fail(int line, const std::string& message) {
    *error_ = path_ + ":" + std::to_string(line) + ": " + message;
    return false;
  }

  static std::string Describe(const Lexeme& l) {
    switch (l.kind) {
      case Lex::kName:
        return "'" + l.text + "'";
      case Lex::kString:
        return "'" + l.text + "' in quotes";
      case Lex::kOp:
        return "'" + l.text + "'";
      case Lex::kNewline:
        return "the end of the rule";
      case Lex::kEnd:
        break;
    }
    return "the end of the file";
  }

  bool Unexpected(const char* wanted) {
    return Fail(cur_.line, std::string("expected ") + wanted + ", found " + Describe(cur_));
  }

  // Whether the line starting at `p` holds only blanks or a comment.
  bool BlankLine(size_t p) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r')) ++p;
    return p == s_.size() || s_[p] == '\n' || s_[p] == '#';
  }

  // Whether the rule goes on after the line break at `p`: the next line that is not
  // blank is indented.
  bool Continues(size_t p) const {
    size_t q = p + 1;
    while (q < s_.size() && BlankLine(q)) {
      const size_t nl = s_.find('\n', q);
      if (nl == std::string::npos) return false;
      q = nl + 1;
    }
    return q < s_.size() && (s_[q] == ' ' || s_[q] == '\t');
  }

  bool Advance() {
    for (;;) {
      if (pos_ >= s_.size()) {
        cur_ = {Lex::kEnd, "", line_};
        return true;
      }
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '\n') {
        const bool ends = depth_ == 0 && !Continues(pos_);
        cur_ = {Lex::kNewline, "", line_};
        ++pos_;
        ++line_;
        if (ends) return true;
      } else {
        break;
      }
    }
    const char c = s_[pos_];
    const size_t begin = pos_;
    if (IsNameStart(c)) {
      while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
      cur_ = {Lex::kName, s_.substr(begin, pos_ - begin), line_};
      return true;
    }
    if (c == '\'' || c == '"') {
      const size_t close = s_.find_first_of(std::string(1, c) + "\n", begin + 1);
      if (close == std::string::npos || s_[close] != c) {
        return Fail(line_, "unterminated quoted item");
      }
      pos_ = close + 1;
      cur_ = {Lex::kString, s_.substr(begin + 1, close - begin - 1), line_};
      if (cur_.text.empty()) return Fail(line_, "empty quoted item");
      return true;
    }
    if (strchr(":|[]()*+", c) != nullptr) {
      if ((c == '(' || c == '[') && ++depth_ > kMaxNesting) {
        return Fail(line_, "brackets nested too deeply");
      }
      if ((c == ')' || c == ']') && depth_ > 0) --depth_;
      ++pos_;
      cur_ = {Lex::kOp, std::string(1, c), line_};
      return true;
    }
    return Fail(line_, std::string("unexpected character '") + c + "'");
  }

  bool IsOp(const char* op) const { return cur_.kind == Lex::kOp && cur_.text == op; }

  bool Expect(const char* op, const char* wanted) {
    if (!IsOp(op)) return Unexpected(wanted);
    return Advance();
  }

  bool ReadRule() {
    if (cur_.kind != Lex::kName) return Unexpected("a rule name");
    RuleSource rule{cur_.text, cur_.line, {}};
    for (const RuleSource& r : *rules_) {
      if (r.name == rule.name) {
        return Fail(rule.line, "rule '" + rule.name + "' is defined twice (first on line " +
                                   std::to_string(r.line) + ")");
      }
    }
    rule_index_ = static_cast<int>(rules_->size());
    if (!Advance() || !Expect(":", "':' after the rule name")) return false;
    int a, z;
    if (!ParseRhs(rule.nfa, &a, &z)) return false;
    if (cur_.kind != Lex::kNewline && cur_.kind != Lex::kEnd) {
      return Unexpected("the end of the rule");
    }
    rule.nfa.start = a;
    rule.nfa.end = z;
    rules_->push_back(std::move(rule));
    return true;
  }

  bool ParseRhs(Nfa& nfa, int* a, int* z) {
    if (!ParseAlt(nfa, a, z)) return false;
    if (!IsOp("|")) return true;
    const int start = nfa.New(), end = nfa.New();
    nfa.Add(start, -1, *a);
    nfa.Add(*z, -1, end);
    while (IsOp("|")) {
      int b, y;
      if (!Advance() || !ParseAlt(nfa, &b, &y)) return false;
      nfa.Add(start, -1, b);
      nfa.Add(y, -1, end);
    }
    *a = start;
    *z = end;
    return true;
  }

  bool StartsItem() const {
    return cur_.kind == Lex::kName || cur_.kind == Lex::kString || IsOp("(") || IsOp("[");
  }

  bool ParseAlt(Nfa& nfa, int* a, int* z) {
    if (!StartsItem()) return Unexpected("an item");
    if (!ParseItem(nfa, a, z)) return false;
    while (StartsItem()) {
      int b, y;
      if (!ParseItem(nfa, &b, &y)) return false;
      nfa.Add(*z, -1, b);
      *z = y;
    }
    return true;
  }

  bool ParseItem(Nfa& nfa, int* a, int* z) {
    if (IsOp("[")) {
      if (!Advance() || !ParseRhs(nfa, a, z) || !Expect("]", "']'")) return false;
      nfa.Add(*a, -1, *z);
      return true;
    }
    if (!ParseAtom(nfa, a, z)) return false;
    if (IsOp("+") || IsOp("*")) {
      nfa.Add(*z, -1, *a);
      if (IsOp("*")) *z = *a;
      return Advance();
    }
    return true;
  }

  bool ParseAtom(Nfa& nfa, int* a, int* z) {
    if (IsOp("(")) return Advance() && ParseRhs(nfa, a, z) && Expect(")", "')'");
    const bool quoted = cur_.kind == Lex::kString;
    int label = -1;
    for (size_t i = 0; i < items_->size(); ++i) {
      if ((*items_)[i].quoted == quoted && (*items_)[i].text == cur_.text) {
        label = static_cast<int>(i);
        break;
      }
    }
    if (label < 0) {
      label = static_cast<int>(items_->size());
      items_->push_back({cur_.text, quoted, cur_.line, rule_index_});
    }
    *a = nfa.New();
    *z = nfa.New();
    nfa.Add(*a, label, *z);
    return Advance();
  }

  std::string path_;
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  Lexeme cur_;
  int rule_index_ = 0;
  std::vector<RuleSource>* rules_ = nullptr;
  std::vector<Item>* items_ = nullptr;
  std::string* error_ = nullptr;
};

// ---------------------------------------------------------------------------
// From automata to tables.

// An arc label once items are resolved: a terminal below kSymbolKey, a symbol index
// above it.
constexpr int kSymbolKey = 1 << 20;

struct DfaState {
  std::vector<int> nfa_states;  // sorted
  bool final = false;
  std::vector<std::pair<int, int>> arcs;  // (label, target), in label order
};

using Dfa = std::vector<DfaState>;

void AddClosure(const Nfa& nfa, int s, std::vector<char>& seen, std::vector<int>& out) {
  std::vector<int> todo{s};
  while (!todo.empty()) {
    const int at = todo.back();
    todo.pop_back();
    if (seen[at]) continue;
    seen[at] = 1;
    out.push_back(at);
    for (const Nfa::Arc& arc : nfa.states[at]) {
      if (arc.label < 0 && !seen[arc.to]) todo.push_back(arc.to);
    }
  }
}

// Subset construction; state 0 is the start.  `resolved` maps items to labels.
Dfa MakeDfa(const Nfa& nfa, const std::vector<int>& resolved) {
  Dfa dfa;
  std::map<std::vector<int>, int> index;  // state set -> its DFA state
  auto add_state = [&](std::vector<int> set) {
    std::sort(set.begin(), set.end());
    auto [it, fresh] = index.try_emplace(set, static_cast<int>(dfa.size()));
    if (fresh) {
      DfaState st;
      st.final = std::binary_search(set.begin(), set.end(), nfa.end);
      st.nfa_states = std::move(set);
      dfa.push_back(std::move(st));
    }
    return it->second;
  };
  {
    std::vector<char> seen(nfa.states.size(), 0);
    std::vector<int> start;
    AddClosure(nfa, nfa.start, seen, start);
    add_state(std::move(start));
  }
  for (size_t i = 0; i < dfa.size(); ++i) {
    std::map<int, std::vector<int>> moves;  // label -> closure of the targets
    std::map<int, std::vector<char>> seen;
    for (int s : dfa[i].nfa_states) {
      for (const Nfa::Arc& arc : nfa.states[s]) {
        if (arc.label < 0) continue;
        const int label = resolved[arc.label];
        auto [it, fresh] = seen.try_emplace(label);
        if (fresh) it->second.assign(nfa.states.size(), 0);
        AddClosure(nfa, arc.to, it->second, moves[label]);
      }
    }
    for (auto& [label, set] : moves) {
      const int target = add_state(std::move(set));
      dfa[i].arcs.emplace_back(label, target);
    }
  }
  for (DfaState& st : dfa) std::vector<int>().swap(st.nfa_states);
  return dfa;
}

// Merges states that are alike (same finality, same arcs) until none are; the first of
// each group stays, so the start state keeps index 0.
void Simplify(Dfa& dfa) {
  for (;;) {
    std::map<std::pair<bool, std::vector<std::pair<int, int>>>, int> first;
    std::vector<int> renumber(dfa.size());
    int kept = 0;
    for (size_t i = 0; i < dfa.size(); ++i) {
      auto [it, fresh] = first.try_emplace({dfa[i].final, dfa[i].arcs}, kept);
      renumber[i] = it->second;
      if (fresh) ++kept;
    }
    if (kept == static_cast<int>(dfa.size())) return;
    Dfa merged;
    for (size_t i = 0; i < dfa.size(); ++i) {
      if (renumber[i] != static_cast<int>(merged.size())) continue;  // a later duplicate
      merged.push_back(std::move(dfa[i]));
      for (auto& arc : merged.back().arcs) arc.second = renumber[arc.second];
    }
    dfa = std::move(merged);
  }
}

struct TokenMaps {
  std::unordered_map<std::string, int> number_for_name;
  std::unordered_map<std::string, int> number_for_operator;
};

class TableBuilder {
 public:
  TableBuilder(std::string path, const TokenMaps& maps) : path_(std::move(path)), maps_(maps) {}

  bool Build(const std::string& text, Tables* out, std::string* error) {
    error_ = error;
    out_ = out;
    GrammarReader reader(path_, text);
    if (!reader.Read(&rules_, &items_, error)) return false;
    for (int& label : out_->token_label) label = -1;
    for (const RuleSource& r : rules_) out_->symbols.push_back(r.name);
    return ResolveItems() && MakeAutomata() && ComputeFirstSets() && FillActions() &&
           FillEntered();
  }

 private:
  bool Fail(const std::string& message) {
    *error_ = path_ + ": " + message;
    return false;
  }

  std::string RuleName(int rule) const { return "rule '" + rules_[rule].name + "'"; }

  int TerminalForToken(int type, const std::string& shown) {
    int& label = out_->token_label[type];
    if (label < 0) {
      label = static_cast<int>(term_names_.size());
      term_names_.push_back(shown);
      out_->used_tokens.push_back(type);
    }
    return label;
  }

  bool ResolveItems() {
    const auto name_it = maps_.number_for_name.find("NAME");
    for (const Item& item : items_) {
      const std::string where =
          path_ + ":" + std::to_string(item.line) + ": " + RuleName(item.rule);
      if (item.quoted && IsNameStart(item.text[0])) {
        if (name_it == maps_.number_for_name.end()) {
          *error_ = where + " uses the keyword '" + item.text +
                    "' but the token map has no NAME token";
          return false;
        }
        out_->name_token = name_it->second;
        TerminalForToken(name_it->second, "NAME");
        resolved_.push_back(static_cast<int>(term_names_.size()));
        out_->keywords.emplace_back(item.text, resolved_.back());
        term_names_.push_back("'" + item.text + "'");
      } else if (item.quoted) {
        const auto op = maps_.number_for_operator.find(item.text);
        if (op == maps_.number_for_operator.end()) {
          *error_ = where + " uses the operator '" + item.text +
                    "', which the operator map does not hold";
          return false;
        }
        resolved_.push_back(TerminalForToken(op->second, "'" + item.text + "'"));
      } else {
        int rule = -1;
        for (size_t r = 0; r < rules_.size(); ++r) {
          if (rules_[r].name == item.text) rule = static_cast<int>(r);
        }
        if (rule >= 0) {
          resolved_.push_back(kSymbolKey + rule);
          continue;
        }
        const auto tok = maps_.number_for_name.find(item.text);
        if (tok == maps_.number_for_name.end()) {
          *error_ = where + " names '" + item.text + "', which is neither a rule nor a token";
          return false;
        }
        resolved_.push_back(TerminalForToken(tok->second, item.text));
      }
    }
    out_->nterms = static_cast<int32_t>(term_names_.size());
    out_->LayOutKeywords();
    return true;
  }

  bool MakeAutomata() {
    for (size_t r = 0; r < rules_.size(); ++r) {
      Dfa dfa = MakeDfa(rules_[r].nfa, resolved_);
      Simplify(dfa);
      if (dfa[0].final) {
        return Fail(RuleName(static_cast<int>(r)) +
                    " can match no tokens at all; every rule must take at least one");
      }
      out_->symbol_start.push_back(static_cast<int32_t>(out_->accepting.size()));
      for (const DfaState& st : dfa) {
        out_->accepting.push_back(st.final);
        out_->final_only.push_back(st.final && st.arcs.empty());
      }
      dfas_.push_back(std::move(dfa));
    }
    return true;
  }

  // The terminals a symbol can begin with; a symbol met again while its own set is
  // being gathered begins with itself.
  bool ComputeFirst(int rule) {
    if (first_state_[rule] == 2) return true;
    if (first_state_[rule] == 1) {
      return Fail(RuleName(rule) + " is left-recursive (it can begin with itself" +
                  (rule == computing_ ? "" : ", through '" + rules_[computing_].name + "'") +
                  ")");
    }
    if (++nesting_ > kMaxNesting) {
      return Fail(RuleName(rule) + " begins a chain of more than " +
                  std::to_string(kMaxNesting) + " rules");
    }
    first_state_[rule] = 1;
    const int outer = computing_;
    computing_ = rule;
    std::vector<char> set(out_->nterms, 0);
    for (const auto& [label, target] : dfas_[rule][0].arcs) {
      (void)target;
      if (label < kSymbolKey) {
        set[label] = 1;
        continue;
      }
      if (!ComputeFirst(label - kSymbolKey)) return false;
      const std::vector<char>& sub = first_[label - kSymbolKey];
      for (int32_t t = 0; t < out_->nterms; ++t) set[t] |= sub[t];
    }
    computing_ = outer;
    --nesting_;
    first_[rule] = std::move(set);
    first_state_[rule] = 2;
    return true;
  }

  bool ComputeFirstSets() {
    first_.assign(rules_.size(), {});
    first_state_.assign(rules_.size(), 0);
    for (size_t r = 0; r < rules_.size(); ++r) {
      computing_ = static_cast<int>(r);
      if (!ComputeFirst(static_cast<int>(r))) return false;
    }
    return true;
  }

  std::string LabelName(int label) const {
    return label < kSymbolKey ? term_names_[label] : "'" + rules_[label - kSymbolKey].name + "'";
  }

  bool FillActions() {
    const size_t nstates = out_->accepting.size();
    out_->nstates = static_cast<int32_t>(nstates);
    out_->actions.assign(nstates * out_->nterms, Action{});
    std::vector<int> chosen(out_->actions.size(), -1);  // the arc label that set it
    for (size_t r = 0; r < dfas_.size(); ++r) {
      const int32_t base = out_->symbol_start[r];
      for (size_t s = 0; s < dfas_[r].size(); ++s) {
        const size_t state = base + s;
        for (const auto& [label, target] : dfas_[r][s].arcs) {
          const Action act{base + target, label < kSymbolKey ? -1 : label - kSymbolKey};
          for (int32_t t = 0; t < out_->nterms; ++t) {
            const bool begins = label < kSymbolKey ? t == label : first_[label - kSymbolKey][t];
            if (!begins) continue;
            const size_t at = t * nstates + state;
            if (chosen[at] >= 0) {
              return Fail(RuleName(static_cast<int>(r)) + " is ambiguous: " + term_names_[t] +
                          " can begin both " + LabelName(chosen[at]) + " and " +
                          LabelName(label));
            }
            chosen[at] = label;
            out_->actions[at] = act;
          }
        }
      }
    }
    return true;
  }

  // The states each symbol entered by a terminal is left in, down to the one that
  // shifts it.  A chain longer than the symbols (a rule that begins with itself) or one
  // that meets no action is left to the parse loop.
  bool FillEntered() {
    Tables& t = *out_;
    t.state_symbol.assign(t.nstates, 0);
    for (size_t r = 0; r < dfas_.size(); ++r) {
      for (size_t s = 0; s < dfas_[r].size(); ++s) {
        t.state_symbol[t.symbol_start[r] + s] = static_cast<int32_t>(r);
      }
    }
    const size_t nsymbols = t.symbol_start.size();
    t.entered.assign(nsymbols * t.nterms, Tables::Entered{});
    std::vector<int32_t> states;
    for (size_t sym = 0; sym < nsymbols; ++sym) {
      for (int32_t term = 0; term < t.nterms; ++term) {
        states.clear();
        int32_t symbol = static_cast<int32_t>(sym);
        bool shifted = false;
        while (states.size() <= nsymbols) {
          const Action& act = t.At(t.symbol_start[symbol], term);
          if (act.next < 0) break;
          states.push_back(act.next);
          if (act.push < 0) {
            shifted = true;
            break;
          }
          symbol = act.push;
        }
        if (!shifted) continue;
        t.entered[sym * t.nterms + term] = {static_cast<uint32_t>(t.entered_states.size()),
                                            static_cast<uint32_t>(states.size())};
        t.entered_states.insert(t.entered_states.end(), states.begin(), states.end());
      }
    }
    FillRunEnds();
    return true;
  }

  // All terminals end a state of the runs but those its symbol has an arc for there, or
  // all of them where the symbol may not end: those few are cleared.
  void FillRunEnds() {
    Tables& t = *out_;
    t.run_words = (t.entered_states.size() + 63) / 64;
    t.run_ends.assign(static_cast<size_t>(t.nterms) * t.run_words, ~uint64_t{0});
    std::vector<std::vector<int32_t>> arcs(t.nstates);
    for (int32_t state = 0; state < t.nstates; ++state) {
      for (int32_t term = 0; term < t.nterms; ++term) {
        if (t.At(state, term).next >= 0) arcs[state].push_back(term);
      }
    }
    const auto clear = [&t](size_t k, int32_t term) {
      t.run_ends[static_cast<size_t>(term) * t.run_words + k / 64] &= ~(uint64_t{1} << (k % 64));
    };
    for (size_t k = 0; k < t.entered_states.size(); ++k) {
      const int32_t state = t.entered_states[k];
      if (!t.accepting[state]) {
        for (int32_t term = 0; term < t.nterms; ++term) clear(k, term);
      } else {
        for (const int32_t term : arcs[state]) clear(k, term);
      }
    }
  }

  std::string path_;
  const TokenMaps& maps_;
  std::string* error_ = nullptr;
  Tables* out_ = nullptr;
  std::vector<RuleSource> rules_;
  std::vector<Item> items_;
  std::vector<int> resolved_;  // label of each item
  std::vector<std::string> term_names_;
  std::vector<Dfa> dfas_;
  std::vector<std::vector<char>> first_;
  std::vector<char> first_state_;  // 0 not yet, 1 being gathered, 2 done
  int computing_ = 0;
  int nesting_ = 0;
};

// ---------------------------------------------------------------------------
// Module state.

PyObject* gGrammarError = nullptr;
PyObject* gConvertName = nullptr;
PyObject* gMsgBadInput = nullptr;
PyObject* gMsgBadToken = nullptr;
PyObject* gMsgTooMuchInput = nullptr;

// Token and symbol numbers as objects, made once: every node passes one.
constexpr int kCachedNumbers = 1024;
PyObject* gNumbers[kCachedNumbers] = {};

PyObject* NumberObject(int n) {
  if (n >= 0 && n < kCachedNumbers) return Py_NewRef(gNumbers[n]);
  return PyLong_FromLong(n);
}

// ---------------------------------------------------------------------------
// ParseError(msg, type, value, context): `context` is that of the failing token.

struct ParseErrorObject {
  PyBaseExceptionObject base;
  PyObject* msg;
  PyObject* type;
  PyObject* value;
  PyObject* context;
};

PyTypeObject gParseErrorType =
    extkit::StaticType("pysource.llparse.ParseError", sizeof(ParseErrorObject),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

PyTypeObject* ExceptionBase() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

int ParseErrorInit(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"msg", "type", "value", "context", nullptr};
  static const extkit::Params kParams{"ParseError", kNames, 4};
  PyObject* a[4];
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a)) return -1;
  auto* self = reinterpret_cast<ParseErrorObject*>(o);
  Ref packed(PyTuple_Pack(4, a[0], a[1], a[2], a[3]));
  if (!packed) return -1;
  Py_XSETREF(self->base.args, packed.release());
  extkit::SetField(self->msg, a[0]);
  extkit::SetField(self->type, a[1]);
  extkit::SetField(self->value, a[2]);
  extkit::SetField(self->context, a[3]);
  return 0;
}

PyObject* ParseErrorStr(PyObject* o) {
  auto* self = reinterpret_cast<ParseErrorObject*>(o);
  PyObject* none = Py_None;
  return PyUnicode_FromFormat("%S: type=%R, value=%R, context=%R", self->msg ? self->msg : none,
                              self->type ? self->type : none, self->value ? self->value : none,
                              self->context ? self->context : none);
}

int ParseErrorTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<ParseErrorObject*>(o);
  Py_VISIT(self->msg);
  Py_VISIT(self->type);
  Py_VISIT(self->value);
  Py_VISIT(self->context);
  return ExceptionBase()->tp_traverse(o, visit, arg);
}

void ClearParseErrorFields(PyObject* o) {
  auto* self = reinterpret_cast<ParseErrorObject*>(o);
  Py_CLEAR(self->msg);
  Py_CLEAR(self->type);
  Py_CLEAR(self->value);
  Py_CLEAR(self->context);
}

int ParseErrorClear(PyObject* o) {
  ClearParseErrorFields(o);
  return ExceptionBase()->tp_clear(o);
}

void ParseErrorDealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  ClearParseErrorFields(o);
  ExceptionBase()->tp_dealloc(o);  // the base's share, then the memory
}

PyMemberDef gParseErrorMembers[] = {
    {"msg", Py_T_OBJECT_EX, offsetof(ParseErrorObject, msg), 0, nullptr},
    {"type", Py_T_OBJECT_EX, offsetof(ParseErrorObject, type), 0, nullptr},
    {"value", Py_T_OBJECT_EX, offsetof(ParseErrorObject, value), 0, nullptr},
    {"context", Py_T_OBJECT_EX, offsetof(ParseErrorObject, context), 0,
     "the context of the token where the parse failed"},
    {nullptr, 0, 0, 0, nullptr}};

// Raises ParseError; `type` is a token type.
void RaiseParseError(PyObject* msg, int type, PyObject* value, PyObject* context) {
  Ref type_obj(NumberObject(type));
  if (!type_obj) return;
  PyObject* args[] = {msg, type_obj.get(), value ? value : Py_None, context};
  Ref error(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&gParseErrorType), args, 4, nullptr));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(&gParseErrorType), error.get());
}

// ---------------------------------------------------------------------------
// Grammar: the tables of one grammar file and their Python view.

struct GrammarObject {
  PyObject_HEAD
  std::shared_ptr<const Tables>* tables;
  PyObject* symbol2number;   // dict: name -> number
  PyObject* number2symbol;   // dict: number -> name
  PyObject* start;           // the number of the first rule
  PyObject* keywords;        // frozenset of keyword texts
  PyObject* tokens;          // frozenset of the token types the rules use
  PyObject* keyword_labels;  // dict: keyword text -> terminal, for classifying names
};

PyTypeObject gGrammarType = extkit::StaticType(
    "pysource.llparse.Grammar", sizeof(GrammarObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

const Tables& TablesOf(PyObject* grammar) {
  return **reinterpret_cast<GrammarObject*>(grammar)->tables;
}

// Only the two public dicts can take part in a cycle (a caller may store anything in
// them); the rest holds texts and numbers, which parsers read while the grammar lives.
int GrammarTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<GrammarObject*>(o);
  Py_VISIT(self->symbol2number);
  Py_VISIT(self->number2symbol);
  return 0;
}

int GrammarClear(PyObject* o) {
  auto* self = reinterpret_cast<GrammarObject*>(o);
  Py_CLEAR(self->symbol2number);
  Py_CLEAR(self->number2symbol);
  return 0;
}

void GrammarDealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  auto* self = reinterpret_cast<GrammarObject*>(o);
  GrammarClear(o);
  Py_CLEAR(self->start);
  Py_CLEAR(self->keywords);
  Py_CLEAR(self->tokens);
  Py_CLEAR(self->keyword_labels);
  delete self->tables;
  Py_TYPE(o)->tp_free(o);
}

PyMemberDef gGrammarMembers[] = {
    {"symbol2number", Py_T_OBJECT_EX, offsetof(GrammarObject, symbol2number), Py_READONLY,
     "symbol name to symbol number"},
    {"number2symbol", Py_T_OBJECT_EX, offsetof(GrammarObject, number2symbol), Py_READONLY,
     "symbol number to symbol name"},
    {"start", Py_T_OBJECT_EX, offsetof(GrammarObject, start), Py_READONLY,
     "number of the start symbol, the first rule of the file"},
    {"keywords", Py_T_OBJECT_EX, offsetof(GrammarObject, keywords), Py_READONLY,
     "the quoted names of the rules"},
    {"tokens", Py_T_OBJECT_EX, offsetof(GrammarObject, tokens), Py_READONLY,
     "the token types the rules use"},
    {nullptr, 0, 0, 0, nullptr}};

PyObject* NewGrammar(const std::shared_ptr<const Tables>& tables) {
  auto* self = PyObject_GC_New(GrammarObject, &gGrammarType);
  if (!self) return nullptr;
  self->tables = new std::shared_ptr<const Tables>(tables);
  self->symbol2number = self->number2symbol = self->start = nullptr;
  self->keywords = self->tokens = self->keyword_labels = nullptr;
  Ref owned(reinterpret_cast<PyObject*>(self));
  PyObject_GC_Track(self);

  self->symbol2number = PyDict_New();
  self->number2symbol = PyDict_New();
  self->keyword_labels = PyDict_New();
  if (!self->symbol2number || !self->number2symbol || !self->keyword_labels) return nullptr;
  for (size_t i = 0; i < tables->symbols.size(); ++i) {
    const std::string& name = tables->symbols[i];
    Ref key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref number(NumberObject(kFirstSymbol + static_cast<int>(i)));
    if (!key || !number || PyDict_SetItem(self->symbol2number, key.get(), number.get()) < 0 ||
        PyDict_SetItem(self->number2symbol, number.get(), key.get()) < 0) {
      return nullptr;
    }
  }
  self->start = NumberObject(kFirstSymbol);
  Ref keywords(PySet_New(nullptr));
  Ref tokens(PySet_New(nullptr));
  if (!self->start || !keywords || !tokens) return nullptr;
  for (const auto& [text, label] : tables->keywords) {
    Ref key(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref value(PyLong_FromLong(label));
    if (!key || !value || PyDict_SetItem(self->keyword_labels, key.get(), value.get()) < 0 ||
        PySet_Add(keywords.get(), key.get()) < 0) {
      return nullptr;
    }
  }
  for (int type : tables->used_tokens) {
    Ref number(NumberObject(type));
    if (!number || PySet_Add(tokens.get(), number.get()) < 0) return nullptr;
  }
  self->keywords = PyFrozenSet_New(keywords.get());
  self->tokens = PyFrozenSet_New(tokens.get());
  if (!self->keywords || !self->tokens) return nullptr;
  return owned.release();
}

// ---------------------------------------------------------------------------
// ParserGenerator(path, tok_number2name, op_text2number)

struct ParserGeneratorObject {
  PyObject_HEAD
  std::shared_ptr<const Tables>* tables;
  PyObject* path;
};

PyTypeObject gParserGeneratorType = extkit::StaticType(
    "pysource.llparse.ParserGenerator", sizeof(ParserGeneratorObject), Py_TPFLAGS_DEFAULT);

// A token number of one of the two maps: an int that is a token type.
bool ToTokenNumber(PyObject* o, const char* map_name, int* out) {
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s: token numbers must be int, not %.200s", map_name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  const long n = PyLong_AsLong(o);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0 || n > kMaxToken) {
    PyErr_Format(PyExc_ValueError, "%s: token number %ld is outside 0 to %d", map_name, n,
                 kMaxToken);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

bool ToText(PyObject* o, const char* map_name, std::string* out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s: names and operators must be str, not %.200s", map_name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out->assign(s, static_cast<size_t>(n));
  return true;
}

bool CheckDict(PyObject* o, const char* name) {
  if (PyDict_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a dict, not %.200s", name, Py_TYPE(o)->tp_name);
  return false;
}

bool ReadTokenMaps(PyObject* tok_number2name, PyObject* op_text2number, TokenMaps* maps) {
  if (!CheckDict(tok_number2name, "tok_number2name") ||
      !CheckDict(op_text2number, "op_text2number")) {
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed; nothing below runs Python code on the dicts
  while (PyDict_Next(tok_number2name, &pos, &key, &value)) {
    int number;
    std::string name;
    if (!ToTokenNumber(key, "tok_number2name", &number) ||
        !ToText(value, "tok_number2name", &name)) {
      return false;
    }
    maps->number_for_name.emplace(std::move(name), number);
  }
  pos = 0;
  while (PyDict_Next(op_text2number, &pos, &key, &value)) {
    int number;
    std::string text;
    if (!ToText(key, "op_text2number", &text) || !ToTokenNumber(value, "op_text2number", &number)) {
      return false;
    }
    maps->number_for_operator[text] = number;
  }
  return true;
}

bool ReadFile(PyObject* path_bytes, PyObject* path, std::string* out) {
  FILE* f = fopen(PyBytes_AS_STRING(path_bytes), "rb");
  if (!f) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return false;
  }
  char chunk[16384];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return false;
  }
  return true;
}

// The tables last built, while a generator holds them: every parser of a process reads
// the same grammar with the same token maps, and the tables depend on nothing else (the
// path only names the file in errors).  They are never changed once built.
class LastBuiltTables {
 public:
  std::shared_ptr<const Tables> Find(const std::string& text, const TokenMaps& maps) const {
    if (text != text_ || maps.number_for_name != maps_.number_for_name ||
        maps.number_for_operator != maps_.number_for_operator) {
      return nullptr;
    }
    return tables_.lock();
  }

  void Keep(std::string text, TokenMaps maps, const std::shared_ptr<const Tables>& tables) {
    text_ = std::move(text);
    maps_ = std::move(maps);
    tables_ = tables;
  }

 private:
  std::string text_;
  TokenMaps maps_;
  std::weak_ptr<const Tables> tables_;
};

LastBuiltTables gLastBuilt;

PyObject* ParserGeneratorNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"path", "tok_number2name", "op_text2number", nullptr};
  static const extkit::Params kParams{"ParserGenerator", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a)) return nullptr;
  TokenMaps maps;
  if (!ReadTokenMaps(a[1], a[2], &maps)) return nullptr;
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(a[0], &converted)) return nullptr;
  Ref path_bytes(converted);
  std::string text;
  if (!ReadFile(path_bytes.get(), a[0], &text)) return nullptr;

  std::shared_ptr<const Tables> tables = gLastBuilt.Find(text, maps);
  if (!tables) {
    std::string error;
    try {
      auto built = std::make_shared<Tables>();
      if (!TableBuilder(PyBytes_AS_STRING(path_bytes.get()), maps).Build(text, built.get(),
                                                                        &error)) {
        PyErr_SetString(gGrammarError, error.c_str());
        return nullptr;
      }
      tables = std::move(built);
      gLastBuilt.Keep(std::move(text), std::move(maps), tables);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  }
  auto* self = reinterpret_cast<ParserGeneratorObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->tables = new std::shared_ptr<const Tables>(std::move(tables));
  self->path = Py_NewRef(a[0]);
  return reinterpret_cast<PyObject*>(self);
}

void ParserGeneratorDealloc(PyObject* o) {
  auto* self = reinterpret_cast<ParserGeneratorObject*>(o);
  delete self->tables;
  Py_XDECREF(self->path);
  Py_TYPE(o)->tp_free(o);
}

PyObject* PyMakeGrammar(PyObject* self, PyObject*) {
  return NewGrammar(*reinterpret_cast<ParserGeneratorObject*>(self)->tables);
}

PyMethodDef gParserGeneratorMethods[] = {
    {"make_grammar", PyMakeGrammar, METH_NOARGS, "make_grammar() -> a new Grammar"},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef gParserGeneratorMembers[] = {
    {"path", Py_T_OBJECT_EX, offsetof(ParserGeneratorObject, path), Py_READONLY,
     "the grammar file, as given"},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// NodeConverter

PyTypeObject gNodeConverterType = extkit::StaticType(
    "pysource.llparse.NodeConverter", sizeof(NodeConverter),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

// The raw node: (type, value, context, children).
PyObject* RawNode(int type, PyObject* value, PyObject* context, PyObject* children) {
  Ref type_obj(NumberObject(type));
  if (!type_obj) return nullptr;
  PyObject* none = Py_None;
  return PyTuple_Pack(4, type_obj.get(), value ? value : none, context ? context : none,
                      children ? children : none);
}

EXTKIT_FASTCALL(PyConvert);

PyObject* Convert(NodeConverter* self, PyObject* grammar, int type, PyObject* value,
                  PyObject* context, PyObject* children) {
  PyObject* obj = reinterpret_cast<PyObject*>(self);
  Ref override(extkit::FindOverride(
      obj, gConvertName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PyConvert))));
  if (override) {
    Ref type_obj(NumberObject(type));
    if (!type_obj) return nullptr;
    PyObject* none = Py_None;
    PyObject* args[] = {grammar, type_obj.get(), value ? value : none, context ? context : none,
                        children ? children : none};
    return PyObject_Vectorcall(override.get(), args, 5, nullptr);
  }
  if (PyErr_Occurred()) return nullptr;
  return RawNode(type, value, context, children);
}

const NodeConverter_vtab kNodeConverterMethods = {Convert};

PyObject* NodeConverterNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // As object() does: arguments are refused unless a subclass's __init__ takes them.
  if (type->tp_init == PyBaseObject_Type.tp_init &&
      !extkit::CheckNoArgs("NodeConverter", args, kwds)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<NodeConverter*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeConverterMethods;
  return reinterpret_cast<PyObject*>(self);
}

bool ToInt(PyObject* o, const char* name, int* out) {
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be int, not %.200s", name, Py_TYPE(o)->tp_name);
    return false;
  }
  const int v = PyLong_AsInt(o);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// The Python method runs the base implementation, skipping the override look-up.
EXTKIT_FASTCALL(PyConvert) {
  static const char* const kNames[] = {"grammar", "type", "value", "context", "children", nullptr};
  static const extkit::Params kParams{"convert", kNames, 5};
  PyObject* a[5];
  int type;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToInt(a[1], "type", &type)) {
    return nullptr;
  }
  return RawNode(type, a[2], a[3], a[4]);
}

PyMethodDef gNodeConverterMethods[] = {
    EXTKIT_METHOD_ENTRY("convert", PyConvert,
                        "convert(grammar, type, value, context, children) -> the node object\n"
                        "\n"
                        "Called for every completed node: a token (children None) or a symbol\n"
                        "(value None).  The base answers (type, value, context, children)."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Parser

// The symbols being parsed that one token entered, outermost first: the innermost's
// automaton state (which tells the symbol), where their children begin on the shared
// child stack (the same for all of them, none having a child before the token) and the
// context they share.  The states the outer ones are left in lie in the grammar's
// entered_states[below_begin, below_begin + below); when the innermost ends, the next
// one out becomes the frame's state.  A token that enters a run the grammar lays out
// pushes one frame for all of it.
struct Frame {
  int32_t state;
  uint32_t first_child;
  PyObject* context;  // owned: that of the token that began the symbols (None for the start)
  uint32_t below_begin;
  uint32_t below;  // symbols of the run under the innermost, still open
};

// Ends the innermost symbol of a frame's run: true when the next one out takes its
// place, false when it was the frame's last and the caller drops the frame.
inline bool NextOutOfRun(Frame& frame, const Tables& t) {
  if (!frame.below) return false;
  frame.state = t.entered_states[frame.below_begin + --frame.below];
  return true;
}

}  // namespace

namespace llparse {

struct ParseState {
  enum Phase { kIdle, kRunning, kDone };
  std::vector<Frame> frames;
  std::vector<PyObject*> children;  // owned; the children of every open frame, in order
  Phase phase = kIdle;
  bool busy = false;  // a call is in progress: the converter may not call back

  // Drops the open frames; their objects may run Python code as they go.  The storage
  // is kept for the next parse (every logical line is one) unless that code began one.
  void Clear() {
    std::vector<Frame> f;
    std::vector<PyObject*> c;
    f.swap(frames);
    c.swap(children);
    for (Frame& frame : f) Py_DECREF(frame.context);
    for (PyObject* o : c) Py_DECREF(o);
    f.clear();
    c.clear();
    if (frames.capacity() == 0) frames.swap(f);
    if (children.capacity() == 0) children.swap(c);
  }
};

}  // namespace llparse

namespace {

using llparse::ParseState;

// The lists of every parser's symbols' children, and of the converters' nodes that
// keep them; it outlives the interpreter, so it is never cleared.
llparse::ChildListPool gChildLists;

PyTypeObject gParserType = extkit::StaticType("pysource.llparse.Parser", sizeof(Parser),
                                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// Marks a call in progress and keeps the parser alive through it: the converter may
// drop the last other reference.
class CallGuard {
 public:
  explicit CallGuard(Parser* p) : p_(p) {
    Py_INCREF(p);
    p->_fState->busy = true;
  }
  ~CallGuard() {
    p_->_fState->busy = false;
    Py_DECREF(p_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Parser* p_;
};

// Whether a call may begin: not from within the parser's own converter, and not on a
// parser the collector has cleared (only finalisers run by the collector can reach one).
bool CheckCallable(Parser* self, const char* method) {
  if (!self->_fGrammar || !self->_fConverter) {
    PyErr_Format(PyExc_RuntimeError, "Parser.%s() called on a cleared parser", method);
    return false;
  }
  if (!self->_fState->busy) return true;
  PyErr_Format(PyExc_RuntimeError, "Parser.%s() called while the parser is converting a node",
               method);
  return false;
}

// Ends the parse after an error: nothing of it is kept.
int FailParse(Parser* self) {
  self->_fState->phase = ParseState::kIdle;
  self->_fState->Clear();
  Py_XSETREF(self->_fResult, Py_NewRef(Py_None));
  return -2;
}

int RejectToken(Parser* self, PyObject* msg, int type, PyObject* value, PyObject* context) {
  FailParse(self);
  RaiseParseError(msg, type, value, context);
  return -2;
}

// A list of the `n` children atop the stack, whose references it takes from the stack.
PyObject* TakeChildList(ParseState* st, size_t n) {
  const size_t first = st->children.size() - n;
  PyObject* list =
      gChildLists.ListOf(st->children.data() + first, static_cast<Py_ssize_t>(n));
  if (list) st->children.resize(first);
  return list;
}

// The node for a completed symbol: its only child, or what the converter makes of its
// children.  The result takes the children's place on the child stack; when the start
// symbol completes it becomes the parse's result.
int PopFrame(Parser* self, const Tables& t) {
  ParseState* st = self->_fState;
  const Frame frame = st->frames.back();
  const bool last = !NextOutOfRun(st->frames.back(), t);
  if (last) st->frames.pop_back();
  // The run's last symbol takes the frame's reference, one before it a new one.
  Ref context = last ? Ref(frame.context) : Ref::borrow(frame.context);
  const uint32_t first_child = frame.first_child;
  const size_t n = st->children.size() - first_child;
  // Most symbols of a chain end with one child promoted: the context was kept for a
  // node not made.
  if (n != 1 || !self->_fPromoteSingleChild) {
    PyObject* children = TakeChildList(st, n);
    if (!children) return -1;
    PyObject* node = self->_fConverter->vtab->convert(
        self->_fConverter, self->_fGrammar, kFirstSymbol + t.state_symbol[frame.state], Py_None,
        context.get(), children);
    gChildLists.Release(children);
    if (!node) return -1;
    st->children.push_back(node);
  }
  if (st->frames.empty()) {
    Py_XSETREF(self->_fResult, st->children.back());
    st->children.clear();
    st->phase = ParseState::kDone;
  }
  return 0;
}

// Ends the top symbol in place when it only passes its one child up and is not the
// start symbol, the common case that needs none of PopFrame's work.  The next ones out
// of its run, left with that same one child, end here too as far as the caller would
// end them at once: `leave_ended` moves the frame to the innermost symbol of its run
// that stays open, or answers false when none does and the frame goes.  A token that
// ends the innermost symbol of a chain mostly ends most of the chain.
template <class LeaveEnded>
inline bool PopPromoted(Parser* self, ParseState* st, LeaveEnded leave_ended) {
  Frame& top = st->frames.back();
  if (!self->_fPromoteSingleChild || st->children.size() - top.first_child != 1 ||
      st->frames.size() == 1) {
    return false;
  }
  if (leave_ended(top)) return true;
  PyObject* context = top.context;
  st->frames.pop_back();
  Py_DECREF(context);
  return true;
}

// The terminal a token stands for: -1 when the grammar has none, -2 with an error.
int Classify(PyObject* grammar, const Tables& t, int type, PyObject* value) {
  if (type == t.name_token && value && PyUnicode_Check(value)) {
    if (PyUnicode_CheckExact(value) && (PyUnicode_IS_ASCII(value) || t.ascii_keywords)) {
      // A str of other than ASCII characters equals no keyword of an ASCII grammar.
      if (PyUnicode_IS_ASCII(value)) {
        const int32_t term = t.KeywordTerminal(static_cast<const char*>(PyUnicode_DATA(value)),
                                               static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
        if (term >= 0) return term;
      }
    } else {  // a subclass of str compares as it says, other texts as the dict does
      PyObject* label = PyDict_GetItemWithError(
          reinterpret_cast<GrammarObject*>(grammar)->keyword_labels, value);
      if (label) return static_cast<int>(PyLong_AsLong(label));
      if (PyErr_Occurred()) return -2;
    }
  }
  if (type < 0 || type > kMaxToken) return -1;
  return t.token_label[type];
}

// Takes one classified token: the symbols it ends are completed, those it begins are
// entered, and it is shifted as a leaf.
int Step(Parser* self, const Tables& t, int term, int type, PyObject* value, PyObject* context) {
  ParseState* st = self->_fState;
  const auto ends_at_once = [&t](int32_t s) { return t.final_only[s] != 0; };
  const auto leave_ended_by_token = [&t, term](Frame& f) {
    const int64_t k = t.LastLeftOpen(f.below_begin, f.below_begin + f.below, term);
    if (k < 0) return false;
    f.below = static_cast<uint32_t>(k) - f.below_begin;
    f.state = t.entered_states[static_cast<size_t>(k)];
    return true;
  };
  const auto leave_ending_at_once = [&t, &ends_at_once](Frame& f) {
    while (NextOutOfRun(f, t)) {
      if (!ends_at_once(f.state)) return true;
    }
    return false;
  };
  for (;;) {
    Frame& top = st->frames.back();
    const Action& act = t.At(top.state, term);
    if (act.next < 0) {
      if (!t.accepting[top.state]) return RejectToken(self, gMsgBadInput, type, value, context);
      if (PopPromoted(self, st, leave_ended_by_token)) continue;
      if (PopFrame(self, t) < 0) return FailParse(self);
      if (st->phase == ParseState::kDone) {
        return RejectToken(self, gMsgTooMuchInput, type, value, context);
      }
      continue;
    }
    top.state = act.next;
    if (act.push >= 0) {
      const auto first = static_cast<uint32_t>(st->children.size());
      const Tables::Entered& chain = t.entered[static_cast<size_t>(act.push) * t.nterms + term];
      if (chain.count == 0) {
        st->frames.push_back({t.symbol_start[act.push], first, Py_NewRef(context), 0, 0});
        continue;
      }
      st->frames.push_back({t.entered_states[chain.begin + chain.count - 1], first,
                            Py_NewRef(context), chain.begin, chain.count - 1});
    }
    PyObject* leaf =
        self->_fConverter->vtab->convert(self->_fConverter, self->_fGrammar, type,
                                         value ? value : Py_None, context, nullptr);
    if (!leaf) return FailParse(self);
    st->children.push_back(leaf);
    while (ends_at_once(st->frames.back().state)) {
      if (PopPromoted(self, st, leave_ending_at_once)) continue;
      if (PopFrame(self, t) < 0) return FailParse(self);
      if (st->phase == ParseState::kDone) return 1;
    }
    return 0;
  }
}

int AddToken(Parser* self, int type, PyObject* value, PyObject* context) {
  ParseState* st = self->_fState;
  if (!CheckCallable(self, "addtoken")) return -2;
  if (st->phase == ParseState::kDone) {
    RaiseParseError(gMsgTooMuchInput, type, value, context);
    return -2;
  }
  if (st->phase != ParseState::kRunning) {
    PyErr_SetString(PyExc_RuntimeError, "Parser.addtoken() needs setup() to begin a parse");
    return -2;
  }
  CallGuard guard(self);
  const Tables& t = TablesOf(self->_fGrammar);
  const int term = Classify(self->_fGrammar, t, type, value);
  if (term == -2) return FailParse(self);
  if (term < 0) return RejectToken(self, gMsgBadToken, type, value, context);
  try {
    return Step(self, t, term, type, value, context);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return FailParse(self);
  }
}

PyObject* Setup(Parser* self, PyObject* start) {
  ParseState* st = self->_fState;
  if (!CheckCallable(self, "setup")) return nullptr;
  const Tables& t = TablesOf(self->_fGrammar);
  int symbol = 0;
  if (start && start != Py_None) {
    if (!ToInt(start, "start", &symbol)) return nullptr;
    symbol -= kFirstSymbol;
    if (symbol < 0 || symbol >= static_cast<int>(t.symbols.size())) {
      PyErr_Format(PyExc_ValueError, "%R is not a symbol number of the grammar", start);
      return nullptr;
    }
  }
  CallGuard guard(self);
  st->phase = ParseState::kIdle;
  st->Clear();
  Py_XSETREF(self->_fResult, Py_NewRef(Py_None));
  Ref context = Ref::borrow(Py_None);
  st->frames.push_back({t.symbol_start[symbol], 0, context.release(), 0, 0});
  st->phase = ParseState::kRunning;
  Py_RETURN_NONE;
}

PyObject* Result(Parser* self) { return Py_NewRef(self->_fResult ? self->_fResult : Py_None); }

const Parser_vtab kParserMethods = {Setup, AddToken, Result, &gChildLists};

int ParserTraverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Parser*>(o);
  Py_VISIT(self->_fGrammar);
  Py_VISIT(self->_fConverter);
  Py_VISIT(self->_fResult);
  for (const Frame& f : self->_fState->frames) Py_VISIT(f.context);
  for (PyObject* c : self->_fState->children) Py_VISIT(c);
  return 0;
}

int ParserClear(PyObject* o) {
  auto* self = reinterpret_cast<Parser*>(o);
  // A busy parser is held by its own call, a reference no container owns, so the
  // collector never finds it unreachable; the test only guards that reasoning.
  if (self->_fState->busy) return 0;
  self->_fState->phase = ParseState::kIdle;
  self->_fState->Clear();
  Py_CLEAR(self->_fResult);
  Py_CLEAR(self->_fConverter);
  Py_CLEAR(self->_fGrammar);
  return 0;
}

void ParserDealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  auto* self = reinterpret_cast<Parser*>(o);
  self->_fState->Clear();
  delete self->_fState;
  Py_CLEAR(self->_fResult);
  Py_CLEAR(self->_fConverter);
  Py_CLEAR(self->_fGrammar);
  Py_TYPE(o)->tp_free(o);
}

EXTKIT_FASTCALL(PySetup) {
  static const char* const kNames[] = {"start", nullptr};
  static const extkit::Params kParams{"setup", kNames, 0};
  PyObject* a[1];
  auto* parser = reinterpret_cast<Parser*>(self);
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return Setup(parser, a[0]);
}

EXTKIT_FASTCALL(PyAddToken) {
  static const char* const kNames[] = {"type", "value", "context", nullptr};
  static const extkit::Params kParams{"addtoken", kNames, 3};
  PyObject* a[3];
  int type;
  auto* parser = reinterpret_cast<Parser*>(self);
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !ToInt(a[0], "type", &type)) {
    return nullptr;
  }
  const int r = AddToken(parser, type, a[1], a[2]);
  if (r == -2) return nullptr;
  return PyBool_FromLong(r == 1);
}

PyObject* PyResult(PyObject* self, PyObject*) { return Result(reinterpret_cast<Parser*>(self)); }

PyMethodDef gParserMethods[] = {
    EXTKIT_METHOD_ENTRY("setup", PySetup,
                        "setup(start=None)\n\nBegins a new parse at the symbol number start "
                        "(the grammar's start symbol when None)."),
    EXTKIT_METHOD_ENTRY("addtoken", PyAddToken,
                        "addtoken(type, value, context) -> True when the parse is complete\n\n"
                        "Raises ParseError for a token the grammar cannot take there."),
    {"result", PyResult, METH_NOARGS,
     "result() -> the root of the complete parse, or None"},
    {nullptr, nullptr, 0, nullptr}};

// CreateParser(grammar, converter, promotesinglechild=True)
EXTKIT_FASTCALL(PyCreateParser) {
  static const char* const kNames[] = {"grammar", "converter", "promotesinglechild", nullptr};
  static const extkit::Params kParams{"CreateParser", kNames, 2};
  PyObject* a[3];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &gGrammarType, "grammar", false)) {
    return nullptr;
  }
  if (!PyObject_TypeCheck(a[1], &gNodeConverterType)) {
    extkit::RaiseCannotConvert(a[1], "NodeConverter");
    return nullptr;
  }
  int promote = 1;
  if (a[2]) {
    promote = PyObject_IsTrue(a[2]);
    if (promote < 0) return nullptr;
  }
  auto* parser = PyObject_GC_New(Parser, &gParserType);
  if (!parser) return nullptr;
  parser->vtab = &kParserMethods;
  parser->_fGrammar = Py_NewRef(a[0]);
  parser->_fConverter = reinterpret_cast<NodeConverter*>(Py_NewRef(a[1]));
  parser->_fResult = Py_NewRef(Py_None);
  parser->_fPromoteSingleChild = promote;
  parser->_fState = new (std::nothrow) ParseState;
  if (!parser->_fState) {
    PyObject_GC_Del(parser);
    return PyErr_NoMemory();
  }
  PyObject_GC_Track(parser);
  return reinterpret_cast<PyObject*>(parser);
}

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("CreateParser", PyCreateParser,
                        "CreateParser(grammar, converter, promotesinglechild=True) -> Parser\n\n"
                        "A parser over the grammar's tables that hands every completed node to\n"
                        "converter.convert; with promotesinglechild a symbol with one child is\n"
                        "replaced by that child without a call."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Loading

int Body(PyObject* module) {
  gConvertName = PyUnicode_InternFromString("convert");
  gMsgBadInput = PyUnicode_InternFromString("bad input");
  gMsgBadToken = PyUnicode_InternFromString("bad token");
  gMsgTooMuchInput = PyUnicode_InternFromString("too much input");
  if (!gConvertName || !gMsgBadInput || !gMsgBadToken || !gMsgTooMuchInput) return -1;
  for (int i = 0; i < kCachedNumbers; ++i) {
    if (!gNumbers[i] && !(gNumbers[i] = PyLong_FromLong(i))) return -1;
  }

  if (!gGrammarError) {
    gGrammarError = PyErr_NewExceptionWithDoc(
        "pysource.llparse.GrammarError",
        "A grammar file that cannot be read as rules or gives no LL(1) tables.",
        PyExc_ValueError, nullptr);
    if (!gGrammarError) return -1;
  }
  if (PyModule_AddObjectRef(module, "GrammarError", gGrammarError) < 0) return -1;

  gParseErrorType.tp_base = ExceptionBase();
  gParseErrorType.tp_init = ParseErrorInit;
  gParseErrorType.tp_str = ParseErrorStr;
  gParseErrorType.tp_traverse = ParseErrorTraverse;
  gParseErrorType.tp_clear = ParseErrorClear;
  gParseErrorType.tp_dealloc = ParseErrorDealloc;
  gParseErrorType.tp_members = gParseErrorMembers;
  gParseErrorType.tp_doc =
      "ParseError(msg, type, value, context): a token the grammar cannot take.";
  if (extkit::PublishType(module, &gParseErrorType, nullptr) < 0) return -1;

  gGrammarType.tp_dealloc = GrammarDealloc;
  gGrammarType.tp_traverse = GrammarTraverse;
  gGrammarType.tp_clear = GrammarClear;
  gGrammarType.tp_members = gGrammarMembers;
  gGrammarType.tp_doc =
      "The parse tables of one grammar file; made by ParserGenerator.make_grammar.";
  if (extkit::PublishType(module, &gGrammarType, nullptr) < 0) return -1;

  gParserGeneratorType.tp_new = ParserGeneratorNew;
  gParserGeneratorType.tp_dealloc = ParserGeneratorDealloc;
  gParserGeneratorType.tp_methods = gParserGeneratorMethods;
  gParserGeneratorType.tp_members = gParserGeneratorMembers;
  gParserGeneratorType.tp_doc =
      "ParserGenerator(path, tok_number2name, op_text2number)\n\n"
      "Reads the grammar file at path and computes its LL(1) tables.  tok_number2name maps\n"
      "token numbers to the token names the rules use; op_text2number maps the quoted\n"
      "operators to token numbers.";
  if (extkit::PublishType(module, &gParserGeneratorType, nullptr) < 0) return -1;

  gNodeConverterType.tp_new = NodeConverterNew;
  gNodeConverterType.tp_methods = gNodeConverterMethods;
  gNodeConverterType.tp_doc = "Base of the node converters a Parser calls.";
  if (extkit::PublishType(module, &gNodeConverterType, &kNodeConverterMethods) < 0) return -1;

  gParserType.tp_dealloc = ParserDealloc;
  gParserType.tp_traverse = ParserTraverse;
  gParserType.tp_clear = ParserClear;
  gParserType.tp_methods = gParserMethods;
  gParserType.tp_doc = "A table-driven parser; made by CreateParser.";
  if (extkit::PublishType(module, &gParserType, &kParserMethods) < 0) return -1;

  return PyModule_AddFunctions(module, gFunctions);
}

}  // namespace

EXTKIT_MODULE(llparse, "pysource.llparse", Body)
