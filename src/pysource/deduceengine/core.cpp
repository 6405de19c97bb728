// pysource.deduceengine: the engine core.  The interface does no work: each of its
// sixteen operations checks its arguments and raises NotImplementedError until an
// implementation overrides it.  The implementation object holds the supports, caches
// and counters that inference needs across requests.  The simple condition evaluator
// answers the tests of conditional facts: version comparisons over literal values and
// attribute tests through resolution.
#include <cstring>
#include <string>
#include <vector>

#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/_quickget.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceengine {
namespace {

using extkit::Ref;

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }

// Read from the shared table at each call, so nothing here needs the base type before
// CreateCoreClasses runs. The table must be bound by then, since the pointer is dereferenced
// without a check.
PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// The classes the Python forms check their arguments against, bound at load.
PyTypeObject* gFullyScopedType = nullptr;
// The converters below take the address of this variable, which is a compile-time constant, and
// read the class through it when an argument is checked. That is why BindArgumentClasses can fill
// it in long after the templates are instantiated.
PyTypeObject* gSingleType = nullptr;
PyTypeObject* gKindFilterType = nullptr;

// Passed to InstanceOf as a function rather than a value: the class lives in another module's
// shared table and is known only once that table is bound, so each check has to ask for it again.
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* ResultType() { return deducectx::gShared.result.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

// The interface's C-level slots: NotImplementedError without a message.
template <class R, class... A>
R Unimplemented(A...) {
  // The parameters are unnamed because the body ignores them. One template serves each signature,
  // and FailureValue picks the return value that tells a caller of that return type that an
  // exception is set.
  PyErr_SetNone(PyExc_NotImplementedError);
  return extkit::FailureValue<R>();
}

// Only the type of the argument matters: R and A are deduced from it and its value, a null
// pointer, is never called or read. The result has exactly the slot's signature, so it can stand
// in the table without a cast.
template <class R, class... A>
constexpr auto UnimplementedOf(R (*)(A...)) -> R (*)(A...) {
  return &Unimplemented<R, A...>;
}

// The braces build a null pointer of the slot's own type, from which UnimplementedOf deduces the
// signature. Changing a slot's declaration in the table therefore changes its default body too,
// with no second signature to keep in step.
#define DE_INTERFACE(table, member) UnimplementedOf(decltype(table::member){})

// The Python forms: one declaration per operation, with its parameters and their
// checks (None always passes); the interface's body raises NotImplementedError after
// the checks.
using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Exact;
using extkit::Field;
using extkit::InstanceOf;
using extkit::Method;
using extkit::Overridable;
using extkit::Record;
using extkit::Size;
using extkit::Truth;

using CtxConv = InstanceOf<CtxType, true>;
using ScopeConv = InstanceOf<ScopeType, true>;
using FullyScopedConv = InstanceOf<&gFullyScopedType, true>;
using SingleConv = InstanceOf<&gSingleType, true>;
using ResultConv = InstanceOf<ResultType, true>;
using BytesConv = Exact<&PyBytes_Type, true>;
using StrConv = Exact<&PyUnicode_Type, true>;
using ListConv = Exact<&PyList_Type, true>;
using SetConv = Exact<&PySet_Type, true>;
using FrozenSetConv = Exact<&PyFrozenSet_Type, true>;

// A float or an int, as a double.
struct EndTimeConv {
  using CType = double;
  // None becomes -1.0, the same value Impl_NewContext uses when the option is absent, so passing
  // None and leaving end_time out mean the same. A bool passes the int check, so True arrives as
  // 1.0.
  static bool FromPython(PyObject* o, const char* name, double* out) {
    if (o != Py_None && !PyFloat_Check(o) && !PyLong_Check(o)) {
      return extkit::CheckExactArg(o, &PyFloat_Type, name, false);
    }
    *out = o == Py_None ? -1.0 : PyFloat_AsDouble(o);
    // -1.0 is both a legal value and what PyFloat_AsDouble returns on failure, so the pending
    // exception decides. An int too large for a double fails here with OverflowError, while an
    // explicit -1.0 is accepted.
    return !(*out == -1.0 && PyErr_Occurred());
  }
  // The returned pointer is borrowed from holder, which owns the new float. The caller must keep
  // holder alive for as long as it uses the result, and gets null with an exception set if the
  // float could not be made.
  static PyObject* ToPython(double v, Ref& holder) {
    holder.reset(PyFloat_FromDouble(v));
    return holder.get();
  }
};

using CtxOpt = Record<CtxArgs, Field<"ctx", &CtxArgs::ctx, CtxConv>>;
using LookupOpts =
    Record<LookupNameArgs, Field<"ctx", &LookupNameArgs::ctx, CtxConv>,
           Field<"non_none_only", &LookupNameArgs::non_none_only, Truth>,
           Field<"check_for_dummy_variable", &LookupNameArgs::check_for_dummy_variable, Truth>,
           Field<"pyi_file_only", &LookupNameArgs::pyi_file_only, Truth>>;
using NewContextOpts =
    Record<NewContextArgs, Field<"end_time", &NewContextArgs::end_time, EndTimeConv>,
           Field<"dont_scan", &NewContextArgs::dont_scan, Truth>,
           Field<"terms_looked_for", &NewContextArgs::terms_looked_for>>;
using GetScopeRecOpts =
    Record<GetScopeRecArgs, Field<"ctx", &GetScopeRecArgs::ctx, CtxConv>,
           Field<"primary_only", &GetScopeRecArgs::primary_only, Truth>>;
using ReduceOpts = Record<ReduceResolvedArgs, Field<"keep_any", &ReduceResolvedArgs::keep_any, Truth>,
                          Field<"keep_hints", &ReduceResolvedArgs::keep_hints, Truth>,
                          Field<"ctx", &ReduceResolvedArgs::ctx, CtxConv>>;
using SingleIterOpts =
    Record<SingleResolvedIterArgs,
           Field<"kind_filter", &SingleResolvedIterArgs::kind_filter, InstanceOf<&gKindFilterType, true>>,
           Field<"ctx", &SingleResolvedIterArgs::ctx, CtxConv>>;
using FromLookupOpts =
    Record<SingleIterFromLookupResultsArgs,
           Field<"kind_filter", &SingleIterFromLookupResultsArgs::kind_filter>,
           Field<"ctx", &SingleIterFromLookupResultsArgs::ctx, CtxConv>,
           Field<"defined_only", &SingleIterFromLookupResultsArgs::defined_only, Truth>>;

// The interface: each operation raises NotImplementedError until an implementation
// overrides it.
namespace iface {
using V = CDeduceEngine_vtab;
using NewContext = Method<DE_INTERFACE(V, NewContext), "NewContext", AsObject<>, NewContextOpts>;
using ResolveToResult = Method<DE_INTERFACE(V, ResolveToResult), "ResolveToResult", AsObject<>,
                               Arg<"fully_scoped", FullyScopedConv>, CtxOpt>;
using Resolve = Method<DE_INTERFACE(V, Resolve), "Resolve", AsObject<>,
                       Arg<"fully_scoped", FullyScopedConv>, CtxOpt>;
using GetScopeRec = Method<DE_INTERFACE(V, GetScopeRec), "GetScopeRec", AsObject<>,
                           Arg<"scope", ScopeConv>, GetScopeRecOpts>;
using GetLocForNameInImportNamespace =
    Method<DE_INTERFACE(V, GetLocForNameInImportNamespace), "GetLocForNameInImportNamespace",
           AsObject<>, Arg<"mod_name", StrConv>, Arg<"from_loc">, CtxOpt>;
using GetInstanceScopeList =
    Method<DE_INTERFACE(V, _GetInstanceScopeList), "_GetInstanceScopeList", AsObject<>,
           Arg<"leaf_scope">, Arg<"fallback_leaf_loc">, Arg<"ctx", CtxConv>>;
using SingleResolvedInfo = Method<
    DE_INTERFACE(V, _SingleResolvedInfo), "_SingleResolvedInfo", AsObject<>,
    Arg<"ibytes", BytesConv>, Arg<"scope", ScopeConv>,
    Record<SingleResolvedInfoArgs, Field<"condition", &SingleResolvedInfoArgs::condition>,
           Field<"pop_leading", &SingleResolvedInfoArgs::pop_leading, Truth>>>;
using PopPrefixesFromWithinTypeHint =
    Method<DE_INTERFACE(V, _PopPrefixesFromWithinTypeHint), "_PopPrefixesFromWithinTypeHint",
           AsObject<>, Arg<"single", SingleConv>, Arg<"ctx">>;
using ReduceResolved = Method<DE_INTERFACE(V, ReduceResolved), "ReduceResolved", AsObject<>,
                              Arg<"resolved", FrozenSetConv>, ReduceOpts>;
using TypeHintForResolved =
    Method<DE_INTERFACE(V, _TypeHintForResolved), "_TypeHintForResolved", AsObject<>,
           Arg<"resolved", FrozenSetConv>, Arg<"scope", ScopeConv>, Arg<"ctx", CtxConv>>;
using ReplaceTypingConstructs =
    Method<DE_INTERFACE(V, _ReplaceTypingConstructs), "_ReplaceTypingConstructs", AsObject<>,
           Arg<"resolved", SetConv>, Arg<"expanding_aliases", FrozenSetConv>,
           Arg<"ctx", CtxConv>>;
using EnsureTypingReplaced =
    Method<DE_INTERFACE(V, _EnsureTypingReplaced), "_EnsureTypingReplaced", AsObject<>,
           Arg<"term">, Arg<"result", ResultConv>, Arg<"ctx", CtxConv>>;
using LookupName = Method<DE_INTERFACE(V, LookupName), "LookupName", AsObject<>,
                          Arg<"fully_scoped", FullyScopedConv>, LookupOpts>;
using SingleResolvedIter =
    Method<DE_INTERFACE(V, SingleResolvedIter), "SingleResolvedIter", AsObject<>,
           Arg<"compound_ibytes", BytesConv>, Arg<"default_scope", ScopeConv>, SingleIterOpts>;
using SingleIterFromLookupResults =
    Method<DE_INTERFACE(V, SingleIterFromLookupResults), "SingleIterFromLookupResults",
           AsObject<>, Arg<"lookup_results", ListConv>, FromLookupOpts>;
using IsNameBuiltin = Method<DE_INTERFACE(V, IsNameBuiltin), "IsNameBuiltin", AsBool,
                             Arg<"term", FullyScopedConv>, Arg<"ctx">>;
}  // namespace iface

// The base part stays empty here because the parent's methods are known only at load.
// CreateCoreClasses copies them in before it publishes the class and before it copies this whole
// table into the implementation's table.
CDeduceEngine_vtab gEngineVtab = {
    .base = {},
    .NewContext = iface::NewContext::Entry,
    .ResolveToResult = iface::ResolveToResult::Entry,
    .Resolve = iface::Resolve::Entry,
    .GetScopeRec = iface::GetScopeRec::Entry,
    .GetLocForNameInImportNamespace = iface::GetLocForNameInImportNamespace::Entry,
    ._GetInstanceScopeList = iface::GetInstanceScopeList::Entry,
    ._SingleResolvedInfo = iface::SingleResolvedInfo::Entry,
    ._PopPrefixesFromWithinTypeHint = iface::PopPrefixesFromWithinTypeHint::Entry,
    .ReduceResolved = iface::ReduceResolved::Entry,
    ._TypeHintForResolved = iface::TypeHintForResolved::Entry,
    ._ReplaceTypingConstructs = iface::ReplaceTypingConstructs::Entry,
    ._EnsureTypingReplaced = iface::EnsureTypingReplaced::Entry,
    .LookupName = iface::LookupName::Entry,
    .SingleResolvedIter = iface::SingleResolvedIter::Entry,
    .SingleIterFromLookupResults = iface::SingleIterFromLookupResults::Entry,
    .IsNameBuiltin = iface::IsNameBuiltin::Entry,
};

PyMethodDef gEngineMethods[] = {
    iface::NewContext::Def(),
    iface::ResolveToResult::Def(),
    iface::Resolve::Def(),
    iface::GetScopeRec::Def(),
    iface::GetLocForNameInImportNamespace::Def(),
    iface::GetInstanceScopeList::Def(),
    iface::SingleResolvedInfo::Def(),
    iface::PopPrefixesFromWithinTypeHint::Def(),
    iface::ReduceResolved::Def(),
    iface::TypeHintForResolved::Def(),
    iface::ReplaceTypingConstructs::Def(),
    iface::EnsureTypingReplaced::Def(),
    iface::LookupName::Def(),
    iface::SingleResolvedIter::Def(),
    iface::SingleIterFromLookupResults::Def(),
    iface::IsNameBuiltin::Def(),
    extkit::kEndMethods};

using EngineFields = destroyable::DerivedFields<
    &gDeduceEngineType, &CDeduceEngine::_fLocCache, &CDeduceEngine::_fSimpleConditionEvaluator,
    &CDeduceEngine::_fTypingGenericSupport, &CDeduceEngine::_fCallableSupport,
    &CDeduceEngine::_fDetailsStore, &CDeduceEngine::fLog>;

// Fields are set to None before any __init__ runs, so an object whose __init__ failed or was never
// called still holds real objects, and the read-only members and slot checks meet None rather than
// a null pointer.
PyObject* Engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (!o) return nullptr;
  // The parent's tp_new knows nothing of this class, so the table pointer is set after it returns.
  // Impl_new calls this function and then sets the pointer once more, to its own table.
  reinterpret_cast<CDeduceEngine*>(o)->base.vtab = &gEngineVtab.base;
  EngineFields::SetAllNone(o);
  return o;
}

// The interface takes no arguments. A derived class with parameters needs an initializer of its
// own, as Impl_Init is, which calls InitBase directly instead of coming through here.
int Engine_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CDeduceEngine", args, kwds)) return -1;
  return destroyable::InitBase(self);
}

#define DE_MEMBER(T, name) EXTKIT_READONLY_OBJECT(T, name)
PyGetSetDef gEngineGetSet[] = {
    DE_MEMBER(CDeduceEngine, _fLocCache),
    DE_MEMBER(CDeduceEngine, _fSimpleConditionEvaluator),
    DE_MEMBER(CDeduceEngine, _fTypingGenericSupport),
    DE_MEMBER(CDeduceEngine, _fCallableSupport),
    DE_MEMBER(CDeduceEngine, _fDetailsStore),
    DE_MEMBER(CDeduceEngine, fLog),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Literal evaluation of a condition's text.  The text is parsed here, by a small
// recursive-descent parser over its bytes, into a tree of the accepted constructs
// (constants, tuple and list displays, subscripts and slices, not / - / +, and / or,
// comparisons); anything else fails the parse, so an unaccepted construct fails
// whether or not evaluation would reach it.  Nothing is evaluated by the
// interpreter's own evaluator and no name is looked up.

// Brackets and operators nested deeper than this make the text a bad conditional
// rather than a deep native recursion.
constexpr int kMaxLiteralNesting = 100;

// The operator decides how LitNode::kids is read: kSubscript has the value and then the index,
// kSlice has three bounds, kNot, kNeg and kPos have one operand, kAnd and kOr have two or more,
// and kCompare has one more operand than it has comparisons.
enum class LitOp : unsigned char { kConst, kTuple, kList, kSubscript, kSlice, kNot, kNeg, kPos,
                                   kAnd, kOr, kCompare };
// The identity tests are not among the operators, so in "1 is 1" the parser stops after the first
// operand and refuses the rest as unexpected text.
enum class CmpOp : unsigned char { kLt, kLe, kGt, kGe, kEq, kNe, kIn, kNotIn };

// Nodes name their children by index because the vector that holds them may move as it grows.
// Children are added before their parent: "(3, 8) >= (3, 6)" gives constants 0 and 1, tuple 2,
// constants 3 and 4, tuple 5, and comparison 6 with kids {2, 5} and cmps {kGe}.
struct LitNode {
  LitOp op;
  Ref value;                  // kConst
  std::vector<int> kids;      // -1 for an absent slice bound
  std::vector<CmpOp> cmps;    // kCompare: one per pair of operands
};

// Each grammar method parses one precedence level, calls the next tighter one for its operands,
// and returns a node index, or -1 with an exception set. From loosest to tightest the order is or,
// and, not, comparison, sign, subscript, atom. The cursor only serves one pass, so a parser is
// used for a single text.
class LiteralParser {
 public:
  // The text needs no terminating null, because reads are checked against end_. The parser keeps
  // the pointer without copying, so the buffer must last until Parse returns; the finished tree
  // holds its own objects and does not point back into the text.
  LiteralParser(const char* p, Py_ssize_t n) : p_(p), end_(p + n) {}

  // The root node, or -1 with an exception set.
  int Parse() {
    const int root = Expr();
    if (root < 0) return -1;
    Skip();
    // A grammar method stops quietly at the first token it cannot use, so leftover text is noticed
    // only here. In "3 - 1" the minus is not a binary operator for this parser: the 3 is parsed,
    // and "- 1" makes the whole text fail.
    if (p_ != end_) return Fail("unexpected text after the expression");
    return root;
  }

  // Public because the evaluator reads the tree after parsing. The indices mean something only
  // once Parse has returned a root of zero or more; after a failure the vector may hold nodes that
  // belong to no finished expression.
  std::vector<LitNode> nodes;

 private:
  const char* p_;
  const char* end_;
  // Counts the Nest objects alive at the moment, which is the depth of the guarded recursion and
  // not the number of brackets read so far.
  int depth_ = 0;

  int Fail(const char* what) {
    // An error that is already set is kept, so the innermost and most specific message survives.
    // Callers can therefore write tests such as "index < 0 or no closing bracket" and call Fail
    // once for both cases.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SyntaxError, what);
    return -1;
  }

  // Adding a node may move the vector's storage, so no reference to a node may be held across this
  // call. The callers finish parsing the children first, then add the parent and fill it in
  // through its index.
  int Add(LitOp op) {
    nodes.push_back(LitNode{op, Ref(), {}, {}});
    return static_cast<int>(nodes.size()) - 1;
  }

  // Whitespace, line continuations and comments (the text is always bracketed, so
  // line breaks are insignificant).
  void Skip() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++p_;
      } else if (c == '\\' && p_ + 1 < end_ && (p_[1] == '\n' || p_[1] == '\r')) {
        // For a backslash before a carriage return and line feed, this steps over the backslash
        // and the carriage return; the line feed is then ordinary whitespace for the next round of
        // the loop.
        p_ += 2;
      } else if (c == '#') {
        while (p_ < end_ && *p_ != '\n' && *p_ != '\r') ++p_;
      } else {
        break;
      }
    }
  }

  // Bytes from 0x80 up are parts of UTF-8 encoded characters and count as name characters. A
  // keyword directly followed by an accented letter is thus seen as a longer name, not as the
  // keyword.
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }

  // Whether the next token is the keyword `kw` (consumed when it is).
  bool Keyword(const char* kw) {
    Skip();
    const size_t n = strlen(kw);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, kw, n) != 0) return false;
    // Without this test "order" would be read as "or" followed by "der". A bracket or quote may
    // follow directly, so "not(1)" is still the keyword. Nothing but whitespace is consumed when
    // the answer is no.
    if (p_ + n < end_ && IsNameChar(p_[n])) return false;
    p_ += n;
    return true;
  }

  bool Punct(char c) {
    Skip();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Does not consume the character it looks for, but does move the cursor past whitespace and
  // comments before it. That is harmless to callers, as each token reader skips them anyway.
  bool Peek(char c) {
    Skip();
    return p_ < end_ && *p_ == c;
  }

  // Guards one level of recursion for as long as it is in scope. The constructor counts the level
  // even when it is over the limit, and the destructor takes it back in both cases, so depth_
  // stays balanced on the error paths too. Level 100 is accepted and level 101 is not.
  struct Nest {
    LiteralParser* p;
    bool ok;
    explicit Nest(LiteralParser* parser) : p(parser), ok(++parser->depth_ <= kMaxLiteralNesting) {}
    ~Nest() { --p->depth_; }
  };

  // The entry for anything that may hold a full expression. A bracketed item costs two levels, one
  // in Display and one here: with the outermost Expr at level 1, a constant inside 49 nested
  // brackets is at level 99, and one more pair takes it to 101 and fails.
  int Expr() {
    Nest nest(this);
    if (!nest.ok) return Fail("too deeply nested");
    return OrTest();
  }

  // Parses a run of one operator into a single node: "1 or 2 or 3" becomes one kOr with three kids
  // in source order, which lets the evaluator stop at the first deciding operand. Without the
  // keyword the operand itself is returned and no node is added.
  int BoolChain(LitOp op, const char* kw, int (LiteralParser::*operand)()) {
    const int first = (this->*operand)();
    // One return serves two cases: a failed operand passes its -1 on, and a lone operand passes
    // its index on. The keyword is not looked for after a failure, so the cursor and the error
    // stay as they were.
    if (first < 0 || !Keyword(kw)) return first;
    std::vector<int> kids{first};
    do {
      const int next = (this->*operand)();
      if (next < 0) return -1;
      kids.push_back(next);
    } while (Keyword(kw));
    const int n = Add(op);
    nodes[n].kids = std::move(kids);
    return n;
  }

  int OrTest() { return BoolChain(LitOp::kOr, "or", &LiteralParser::AndTest); }
  int AndTest() { return BoolChain(LitOp::kAnd, "and", &LiteralParser::NotTest); }

  // Sits above Comparison, so "not 1 == 2" negates the whole comparison, as in Python. The
  // recursion into itself is what makes "not not x" work, and the guard is needed because such a
  // run goes deeper without any bracket.
  int NotTest() {
    if (!Keyword("not")) return Comparison();
    Nest nest(this);
    if (!nest.ok) return Fail("too deeply nested");
    const int operand = NotTest();
    if (operand < 0) return -1;
    const int n = Add(LitOp::kNot);
    nodes[n].kids.push_back(operand);
    return n;
  }

  // The comparison operator at the cursor (consumed), or false.
  bool CompareOp(CmpOp* op) {
    Skip();
    if (p_ >= end_) return false;
    const char c = *p_;
    // Zero stands for the end of the text, so an operator as the last character is still
    // recognized as a one-character operator, and the missing operand is then reported by Atom.
    const char d = p_ + 1 < end_ ? p_[1] : 0;
    // Two-character operators are tried before their one-character prefixes; otherwise "<=" would
    // be taken as "<" and leave a stray "=" for the next operand.
    if (c == '<' && d == '=') { *op = CmpOp::kLe; p_ += 2; return true; }
    if (c == '>' && d == '=') { *op = CmpOp::kGe; p_ += 2; return true; }
    if (c == '=' && d == '=') { *op = CmpOp::kEq; p_ += 2; return true; }
    if (c == '!' && d == '=') { *op = CmpOp::kNe; p_ += 2; return true; }
    // A doubled character is a shift, which is not an accepted operator. It is left unconsumed, so
    // the comparison ends there and the text fails later as a whole instead of being read as two
    // comparisons.
    if (c == '<' && d != '<') { *op = CmpOp::kLt; ++p_; return true; }
    if (c == '>' && d != '>') { *op = CmpOp::kGt; ++p_; return true; }
    if (Keyword("in")) { *op = CmpOp::kIn; return true; }
    // The keyword "not" after an operand is an operator only when "in" follows. Otherwise the
    // cursor goes back to the start of "not", so that this method consumes a token only when it
    // reports an operator.
    const char* save = p_;
    if (Keyword("not")) {
      if (Keyword("in")) { *op = CmpOp::kNotIn; return true; }
      p_ = save;
    }
    return false;
  }

  // A chain is kept as one node, not as nested pairs: "1 < 2 < 3" gives kids {1, 2, 3} and cmps
  // {kLt, kLt}. The evaluator needs this shape to give the chain Python's meaning, where each
  // neighbouring pair must hold.
  int Comparison() {
    const int first = Unary();
    if (first < 0) return -1;
    CmpOp op;
    if (!CompareOp(&op)) return first;
    std::vector<int> kids{first};
    std::vector<CmpOp> cmps;
    do {
      cmps.push_back(op);
      const int next = Unary();
      if (next < 0) return -1;
      kids.push_back(next);
    } while (CompareOp(&op));
    const int n = Add(LitOp::kCompare);
    nodes[n].kids = std::move(kids);
    nodes[n].cmps = std::move(cmps);
    return n;
  }

  // A sign is a node of its own, so -1 is a kNeg over the constant 1. Subscripts bind tighter,
  // since the operand is parsed down to Primary: "-(1, 2)[0]" negates the selected item, giving
  // -1.
  int Unary() {
    Skip();
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) {
      const LitOp op = *p_ == '-' ? LitOp::kNeg : LitOp::kPos;
      ++p_;
      Nest nest(this);
      if (!nest.ok) return Fail("too deeply nested");
      const int operand = Unary();
      if (operand < 0) return -1;
      const int n = Add(op);
      nodes[n].kids.push_back(operand);
      return n;
    }
    return Primary();
  }

  int Primary() {
    int value = Atom();
    // A chain of subscripts nests as deeply in the tree as brackets do.
    int chain = 0;
    while (value >= 0 && Punct('[')) {
      Nest nest(this);
      // The parser handles the chain in a loop, but each subscript becomes the first kid of the
      // next one, so the evaluator recurses once per link. Hence the count is added to the bracket
      // depth. Outside brackets depth_ is 2 here, and the 99th subscript in a row is refused.
      if (!nest.ok || depth_ + ++chain > kMaxLiteralNesting) return Fail("too deeply nested");
      const int index = SubscriptList();
      // When the index failed, its own error is already set and Fail keeps it; the message here is
      // only seen when the index was fine but the closing bracket was not found.
      if (index < 0 || !Punct(']')) return Fail("invalid subscript");
      const int n = Add(LitOp::kSubscript);
      nodes[n].kids = {value, index};
      value = n;
    }
    return value;
  }

  // One subscript item: an expression or a slice.
  int SubscriptItem() {
    // An absent bound stays -1, which no real node index can be. "[:2]" gives {-1, n, -1}, where n
    // is the node of the 2, and "[1]" returns the node of the 1 without making a slice at all.
    int bounds[3] = {-1, -1, -1};
    if (!Peek(':')) {
      bounds[0] = Expr();
      if (bounds[0] < 0) return -1;
      if (!Peek(':')) return bounds[0];
    }
    Punct(':');
    // A bound may be left out before a second colon, a closing bracket or a comma. Testing for
    // these first is necessary because Expr reports an error when it finds no expression.
    if (!Peek(':') && !Peek(']') && !Peek(',')) {
      bounds[1] = Expr();
      if (bounds[1] < 0) return -1;
    }
    // The second colon is consumed even when no step follows it, so "[1:2:]" is accepted and has
    // the same three bounds as "[1:2]".
    if (Punct(':') && !Peek(']') && !Peek(',')) {
      bounds[2] = Expr();
      if (bounds[2] < 0) return -1;
    }
    const int n = Add(LitOp::kSlice);
    nodes[n].kids.assign(bounds, bounds + 3);
    return n;
  }

  int SubscriptList() {
    const int first = SubscriptItem();
    // Without a comma the item is the index itself. With one it is a tuple, even if it has a
    // single member: "x[0]" indexes with 0, and "x[0,]" indexes with (0,).
    if (first < 0 || !Peek(',')) return first;
    std::vector<int> kids{first};
    while (Punct(',')) {
      if (Peek(']')) break;
      const int next = SubscriptItem();
      if (next < 0) return -1;
      kids.push_back(next);
    }
    const int n = Add(LitOp::kTuple);
    nodes[n].kids = std::move(kids);
    return n;
  }

  // A parenthesized expression or tuple, or a list display; the opening bracket is
  // consumed.
  int Display(char close, bool list) {
    Nest nest(this);
    if (!nest.ok) return Fail("too deeply nested");
    std::vector<int> kids;
    bool comma = false;
    while (!Punct(close)) {
      // comma says whether the previous item was followed by one. This test rejects "(1 2)", while
      // a trailing comma passes because the closing bracket is looked for first. In "(,)" there is
      // no previous item, and Expr reports the comma instead.
      if (!kids.empty() && !comma) return Fail("expected a comma");
      const int item = Expr();
      if (item < 0) return -1;
      kids.push_back(item);
      comma = Punct(',');
    }
    // Only the comma makes a one-item tuple: "(5)" is just 5, "(5,)" is a tuple, and "()" has no
    // items and falls through to an empty tuple. A list display is a list with any number of
    // items.
    if (!list && kids.size() == 1 && !comma) return kids[0];
    const int n = Add(list ? LitOp::kList : LitOp::kTuple);
    nodes[n].kids = std::move(kids);
    return n;
  }

  // Takes over the caller's reference. A null value means that the conversion failed and has set
  // its exception, so callers can pass the result of Number or Strings straight in without a test.
  int Const(PyObject* value) {
    if (!value) return -1;
    const int n = Add(LitOp::kConst);
    nodes[n].value = Ref(value);
    return n;
  }

  int Atom() {
    Skip();
    if (p_ >= end_) return Fail("unexpected end of the expression");
    const char c = *p_;
    if (c == '(') {
      ++p_;
      return Display(')', false);
    }
    if (c == '[') {
      ++p_;
      return Display(']', true);
    }
    // A dot starts a number only when a digit follows. A dot elsewhere, as in an attribute access,
    // is never consumed and ends up failing the parse.
    if ((c >= '0' && c <= '9') || (c == '.' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9')) {
      return Const(Number());
    }
    if (Keyword("True")) return Const(Py_NewRef(Py_True));
    if (Keyword("False")) return Const(Py_NewRef(Py_False));
    if (Keyword("None")) return Const(Py_NewRef(Py_None));
    if (StringStart()) return Const(Strings());
    // Each name other than the three constants, and with it each call, comes here. This is what
    // keeps the evaluation to literal values: text such as "len('ab') == 2" fails at "len" before
    // anything has been evaluated.
    return Fail("not an accepted construct");
  }

  // A numeric literal: decimal, hexadecimal, octal and binary integers and floats
  // (underscores as Python allows them); imaginary numbers are not accepted.
  PyObject* Number() {
    const char* start = p_;
    // After 0x, 0o or 0b the letter e is a digit or an error but never an exponent, so 0x1e has to
    // stay an integer. The last test is needed because strchr also finds the terminating null of
    // its string when the byte is zero.
    const bool radix = p_[0] == '0' && p_ + 1 < end_ && strchr("xXoObB", p_[1]) && p_[1];
    bool is_float = false;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '.') {
        is_float = true;
      } else if (!radix && (c == 'e' || c == 'E')) {
        is_float = true;
        // Steps over the letter, and the common step at the end of the loop then covers the sign.
        // In "1e-5" the minus thus belongs to the number, while in "3-1" it ends the number.
        if (p_ + 1 < end_ && (p_[1] == '+' || p_[1] == '-')) ++p_;
      } else if (!IsNameChar(c) || static_cast<unsigned char>(c) >= 0x80) {
        break;
      }
      ++p_;
    }
    // The loop gathers all letters, digits and underscores that touch the number, so "12abc" is
    // one token that the conversion below refuses, not a 12 with a name after it. The token has at
    // least one character, which makes the look at its last one valid.
    std::string text(start, p_);
    if (text.back() == 'j' || text.back() == 'J') {
      PyErr_SetString(PyExc_SyntaxError, "imaginary numbers are not accepted");
      return nullptr;
    }
    if (is_float) {
      // float() also takes words such as "inf"; a token here always starts with a
      // digit or a dot, and a trailing underscore is refused by float() itself.
      Ref s(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!s) return nullptr;
      return PyFloat_FromString(s.get());
    }
    // Base 0 makes Python read the prefix itself and refuse forms such as 012. With a null end
    // pointer the whole token has to be a number. A bad one raises ValueError here, not
    // SyntaxError, and EvalVersionTest treats the two alike.
    return PyLong_FromString(text.c_str(), nullptr, 0);
  }

  // The prefix and quote of a string literal at the cursor, not consumed.
  bool StringStart(size_t* prefix_len = nullptr) {
    // Accepts more prefix letters than Strings will take, on purpose of the grammar: a formatted
    // literal is then recognized as a string and refused with a message about strings. A run of
    // letters without a quote after it is no string, and prefix_len is left unwritten.
    size_t n = 0;
    while (n < 2 && p_ + n < end_ && strchr("rRbBuUfFtT", p_[n]) && p_[n]) ++n;
    if (p_ + n >= end_ || (p_[n] != '\'' && p_[n] != '"')) return false;
    if (prefix_len) *prefix_len = n;
    return true;
  }

  // Adjacent string literals, concatenated; all str or all bytes.
  PyObject* Strings() {
    Ref value;
    bool bytes = false;
    size_t prefix;
    // Whitespace and comments are skipped before each test, so literals on separate lines inside
    // the brackets are still adjacent. Atom calls this only at the start of a string, which means
    // the loop body runs at least once and value is set at the end.
    while (Skip(), p_ < end_ && StringStart(&prefix)) {
      bool raw = false, is_bytes = false, other = false;
      for (size_t i = 0; i < prefix; ++i) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "Rb" and "rB" need no
        // cases of their own.
        const char c = static_cast<char>(p_[i] | 0x20);
        raw |= c == 'r';
        is_bytes |= c == 'b';
        other |= c == 'f' || c == 't' || (c == 'u' && prefix > 1);
      }
      // The only two-letter prefixes that pass are the orders and cases of r with b. A doubled
      // letter such as "rr" sets one flag and is refused, and so is u together with another
      // letter.
      if (other || (prefix == 2 && !(raw && is_bytes))) {
        PyErr_SetString(PyExc_SyntaxError, "not an accepted string literal");
        return nullptr;
      }
      p_ += prefix;
      Ref part(OneString(raw, is_bytes));
      if (!part) return nullptr;
      if (!value) {
        value = std::move(part);
        bytes = is_bytes;
        continue;
      }
      if (bytes != is_bytes) {
        PyErr_SetString(PyExc_SyntaxError, "cannot mix bytes and nonbytes literals");
        return nullptr;
      }
      // The new object is built before the assignment releases the old one, so both operands are
      // alive during the concatenation.
      value = Ref(bytes ? PyBytes_FromObjectConcat(value.get(), part.get())
                        : PyUnicode_Concat(value.get(), part.get()));
      if (!value) return nullptr;
    }
    return value.release();
  }

  // PyBytes_Concat takes over the reference in its first argument and puts null there on failure.
  // The extra reference taken first leaves the caller's own reference to the first operand
  // untouched in both cases.
  static PyObject* PyBytes_FromObjectConcat(PyObject* a, PyObject* b) {
    PyObject* r = Py_NewRef(a);
    PyBytes_Concat(&r, b);
    return r;
  }

  // Returns 0 to 15, or -1 for a character that is no hexadecimal digit. Bit 0x20 folds capitals,
  // so 'B' and 'b' both give 11.
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  }

  // One quoted literal after its prefix.  Escapes are decoded as Python decodes
  // them; an unknown escape keeps its backslash, as Python does.
  PyObject* OneString(bool raw, bool bytes) {
    const char quote = *p_;
    // Two quotes that are not followed by a third are an empty string, not the start of a
    // triple-quoted one: they are read with a single opening quote and close at once.
    const bool triple = end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote;
    p_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (p_ >= end_) {
        PyErr_SetString(PyExc_SyntaxError, "unterminated string literal");
        return nullptr;
      }
      const char c = *p_;
      // Inside a triple-quoted literal one or two quotes are content, and only three in a row
      // close it. In the single form the first quote that is not escaped closes it.
      if (c == quote && (!triple || (end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote))) {
        p_ += triple ? 3 : 1;
        break;
      }
      if (!triple && (c == '\n' || c == '\r')) {
        PyErr_SetString(PyExc_SyntaxError, "unterminated string literal");
        return nullptr;
      }
      if (bytes && static_cast<unsigned char>(c) >= 0x80) {
        PyErr_SetString(PyExc_SyntaxError, "bytes can only contain ASCII literal characters");
        return nullptr;
      }
      if (c != '\\') {
        out.push_back(c);
        ++p_;
        continue;
      }
      if (p_ + 1 >= end_) {
        PyErr_SetString(PyExc_SyntaxError, "unterminated string literal");
        return nullptr;
      }
      // A raw literal keeps the backslash together with the character after it. Copying both at
      // once also stops an escaped quote from ending the literal, as Python has it: r'\'' holds a
      // backslash and a quote.
      if (raw) {
        out.append(p_, 2);
        p_ += 2;
        continue;
      }
      if (!Escape(bytes, &out)) return nullptr;
    }
    if (bytes) return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    // The collected bytes are source text mixed with the UTF-8 that Escape wrote. Strict decoding
    // makes a literal with invalid source bytes raise an exception here, so no replacement
    // characters slip into a comparison.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
  }

  // Expects a code point of at most 0x10FFFF that is no surrogate, which Escape ensures. For 0xE9
  // the second branch writes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, the two-byte form.
  static void AppendUtf8(Py_UCS4 cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The escape at the cursor (a backslash and at least one more byte).
  bool Escape(bool bytes, std::string* out) {
    const char e = p_[1];
    // Both bytes are consumed before the letter is looked at, so the cases below start at the
    // first byte after it, and the fall-through at the end has to put back the backslash and the
    // letter itself.
    p_ += 2;
    auto code_point = [&](Py_UCS4 cp) {
      // In a bytes literal the value is one raw byte, in a str literal it is encoded as UTF-8. The
      // values that get here for bytes fit in a byte: two hexadecimal digits reach 255 at most,
      // and octal values are masked first.
      if (bytes) {
        out->push_back(static_cast<char>(cp));
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        // A lone surrogate has no UTF-8 form; such a literal is never a condition.
        PyErr_SetString(PyExc_SyntaxError, "surrogate escapes are not accepted");
        return false;
      } else {
        AppendUtf8(cp, out);
      }
      return true;
    };
    auto hex = [&](int digits) -> bool {
      Py_UCS4 cp = 0;
      // All digits must be present: "\x4" followed by the closing quote fails. For "\x41" the loop
      // gives 4, then 4 * 16 + 1 = 65, the letter A. Eight digits still fit in the 32-bit value,
      // so the range test afterwards sees the true number.
      for (int i = 0; i < digits; ++i) {
        const int h = p_ < end_ ? HexValue(*p_) : -1;
        if (h < 0) {
          PyErr_SetString(PyExc_SyntaxError, "truncated escape");
          return false;
        }
        cp = cp * 16 + static_cast<Py_UCS4>(h);
        ++p_;
      }
      if (cp > 0x10FFFF) {
        PyErr_SetString(PyExc_SyntaxError, "illegal Unicode character");
        return false;
      }
      return code_point(cp);
    };
    switch (e) {
      // A backslash at the end of a line joins the lines and adds nothing to the value. This also
      // works in a single-quoted literal, because the caller's test for a bare line break does not
      // see the escaped one.
      case '\n': return true;
      case '\r':
        if (p_ < end_ && *p_ == '\n') ++p_;
        return true;
      case '\\': case '\'': case '"': out->push_back(e); return true;
      case 'a': out->push_back('\a'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'v': out->push_back('\v'); return true;
      case 'x': return hex(2);
      // These escapes exist only in str literals. In bytes the case breaks out of the switch, and
      // the backslash and the letter are kept as they are.
      case 'u': if (!bytes) return hex(4); break;
      case 'U': if (!bytes) return hex(8); break;
      case 'N':
        if (!bytes) {
          PyErr_SetString(PyExc_SyntaxError, "named escapes are not accepted");
          return false;
        }
        break;
      default:
        if (e >= '0' && e <= '7') {
          Py_UCS4 cp = static_cast<Py_UCS4>(e - '0');
          // One to three octal digits are taken and the escape ends at the first other character.
          // "\101" is (1 * 8 + 0) * 8 + 1 = 65, the letter A. Three digits can reach 511, so for
          // bytes only the low eight bits are kept and "\400" gives 0.
          for (int i = 0; i < 2 && p_ < end_ && *p_ >= '0' && *p_ <= '7'; ++i) {
            cp = cp * 8 + static_cast<Py_UCS4>(*p_++ - '0');
          }
          if (bytes) cp &= 0xFF;
          return code_point(cp);
        }
        break;
    }
    out->push_back('\\');
    out->push_back(e);
    return true;
  }
};

// Walks the parser's tree from a given node down. It makes objects only from the constants in the
// tree and the results of operators on them, and an operand that fails stops the walk at once with
// the exception left set.
class LiteralEvaluator {
 public:
  explicit LiteralEvaluator(const std::vector<LitNode>& nodes) : nodes_(nodes) {}

  // New reference, or null with the exception Python would raise.
  PyObject* Eval(int i) {
    const LitNode& n = nodes_[i];
    switch (n.op) {
      case LitOp::kConst:
        return Py_NewRef(n.value.get());
      case LitOp::kTuple:
      case LitOp::kList: {
        Ref seq(n.op == LitOp::kTuple ? PyTuple_New(static_cast<Py_ssize_t>(n.kids.size()))
                                      : PyList_New(static_cast<Py_ssize_t>(n.kids.size())));
        if (!seq) return nullptr;
        // A failure in the middle leaves the later places of the new sequence null. Releasing such
        // a tuple or list is allowed, so the early return frees the items made so far with it.
        for (size_t k = 0; k < n.kids.size(); ++k) {
          PyObject* item = Eval(n.kids[k]);
          if (!item) return nullptr;
          if (n.op == LitOp::kTuple) {
            // The macro takes over the reference to the item and does not check the index, which
            // is in range because the sequence was made with one place per kid.
            PyTuple_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(k), item);
          } else {
            PyList_SET_ITEM(seq.get(), static_cast<Py_ssize_t>(k), item);
          }
        }
        return seq.release();
      }
      case LitOp::kSubscript: {
        Ref value(Eval(n.kids[0]));
        if (!value) return nullptr;
        Ref index(Eval(n.kids[1]));
        if (!index) return nullptr;
        return PyObject_GetItem(value.get(), index.get());
      }
      case LitOp::kSlice: {
        Ref bounds[3];
        for (int k = 0; k < 3; ++k) {
          // An absent bound stays a null pointer, which PySlice_New reads as None.
          if (n.kids[k] < 0) continue;
          bounds[k] = Ref(Eval(n.kids[k]));
          if (!bounds[k]) return nullptr;
        }
        return PySlice_New(bounds[0].get(), bounds[1].get(), bounds[2].get());
      }
      case LitOp::kNot: {
        Ref v(Eval(n.kids[0]));
        if (!v) return nullptr;
        const int t = PyObject_Not(v.get());
        return t < 0 ? nullptr : PyBool_FromLong(t);
      }
      case LitOp::kNeg:
      case LitOp::kPos: {
        Ref v(Eval(n.kids[0]));
        if (!v) return nullptr;
        return n.op == LitOp::kNeg ? PyNumber_Negative(v.get()) : PyNumber_Positive(v.get());
      }
      case LitOp::kAnd:
      case LitOp::kOr: {
        Ref v;
        // The value is that of the operand that decided, not a bool: "0 or 5" gives 5 and "0 and
        // 5" gives 0. Operands after the deciding one are not evaluated, so an error in them, such
        // as an index out of range, does not show.
        for (size_t k = 0; k < n.kids.size(); ++k) {
          v = Ref(Eval(n.kids[k]));
          if (!v) return nullptr;
          // The last operand is the answer whatever its truth, so it is returned without being
          // tested.
          if (k + 1 == n.kids.size()) break;
          const int t = PyObject_IsTrue(v.get());
          if (t < 0) return nullptr;
          // An "or" stops at the first true operand and an "and" at the first false one; the
          // comparison covers both without two loops.
          if ((t != 0) == (n.op == LitOp::kOr)) break;
        }
        return v.release();
      }
      case LitOp::kCompare: {
        Ref left(Eval(n.kids[0]));
        if (!left) return nullptr;
        Ref result;
        // Each operand is evaluated once, and the right one becomes the left of the next pair. For
        // "1 < 5 < 3" the first result is True, then 5 < 3 gives False, which is the answer. A
        // false result ends the chain, and operands beyond it are not evaluated.
        for (size_t k = 0; k < n.cmps.size(); ++k) {
          Ref right(Eval(n.kids[k + 1]));
          if (!right) return nullptr;
          result = Ref(Compare(n.cmps[k], left.get(), right.get()));
          if (!result) return nullptr;
          if (k + 1 < n.cmps.size()) {
            const int t = PyObject_IsTrue(result.get());
            if (t < 0) return nullptr;
            if (!t) break;
          }
          left = std::move(right);
        }
        return result.release();
      }
    }
    return nullptr;
  }

 private:
  // Held by reference, so the parser that owns the nodes must outlive the evaluator.
  const std::vector<LitNode>& nodes_;

  static PyObject* Compare(CmpOp op, PyObject* a, PyObject* b) {
    switch (op) {
      case CmpOp::kLt: return PyObject_RichCompare(a, b, Py_LT);
      case CmpOp::kLe: return PyObject_RichCompare(a, b, Py_LE);
      case CmpOp::kGt: return PyObject_RichCompare(a, b, Py_GT);
      case CmpOp::kGe: return PyObject_RichCompare(a, b, Py_GE);
      case CmpOp::kEq: return PyObject_RichCompare(a, b, Py_EQ);
      case CmpOp::kNe: return PyObject_RichCompare(a, b, Py_NE);
      case CmpOp::kIn:
      case CmpOp::kNotIn: {
        // The container is the right operand of "in", so the arguments are swapped against the
        // order of the text. A right operand that cannot be searched, such as a number, raises
        // TypeError.
        const int found = PySequence_Contains(b, a);
        if (found < 0) return nullptr;
        return PyBool_FromLong(op == CmpOp::kIn ? found : !found);
      }
    }
    return nullptr;
  }
};

// The value of the literal expression `text`, or null with the exception of its
// parse or evaluation.
PyObject* EvaluateLiteral(const char* text, Py_ssize_t n) {
  LiteralParser parser(text, n);
  const int root = parser.Parse();
  if (root < 0) return nullptr;
  // The parser is still in scope while the temporary evaluator reads its nodes. The returned
  // object has its own reference and stays valid after both are gone.
  return LiteralEvaluator(parser.nodes).Eval(root);
}

// ---------------------------------------------------------------------------
// What the evaluator and the implementation bind at load.

struct Bound {
  // Filled by BindEvaluatorServices. EvalVersionTest uses the class to check an engine's place
  // memo before calling its table, and Impl_Init uses it to check the attribute the memo comes
  // from.
  placememo::PlaceMemoClass loc_cache;
  PyTypeObject* info_cache = nullptr;
  PyTypeObject* logger = nullptr;
  symrec::ObjectForStringLiteral_fn* ObjectForStringLiteral = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
} gBound;

// Filled by AddCoreMethods. The attribute names are interned once, and the empty tuple is shared
// by each context made without terms. Destroying, clearing or creating engines and contexts relies
// on these being set.
struct Names {
  PyObject* destroy;
  PyObject* Clear;
  PyObject* fAnalysisFactory;
  PyObject* empty_tuple;
} S;

const std::pair<PyObject**, const char*> kNames[] = {
    {&S.destroy, "destroy"}, {&S.Clear, "Clear"},
    {&S.fAnalysisFactory, "fAnalysisFactory"}};

PyTypeObject* CacheType() { return deducectx::gShared.cache.type; }

// `o` as a context, or null with the error of using anything else as one.
deducectx::CInferContext* AsCtx(PyObject* o, const char* attr) {
  // The result is the same object, borrowed. Optional arguments let None through their converters,
  // so the check has to be made again here before the object's table is called.
  if (PyObject_TypeCheck(o, CtxType())) return reinterpret_cast<deducectx::CInferContext*>(o);
  extkit::RaiseNoneOrCannotConvert(o, attr, "pysource.deducectx.CInferContext");
  return nullptr;
}

}  // namespace

deducectx::CContextAwareCache* AsCache(PyObject* o, const char* attr) {
  // Checked on each use, because the cache fields hold None until the initializer has run and
  // again after the garbage collector has cleared the owner. The result is borrowed from the
  // caller's object.
  if (PyObject_TypeCheck(o, CacheType())) {
    return reinterpret_cast<deducectx::CContextAwareCache*>(o);
  }
  extkit::RaiseNoneOrCannotConvert(o, attr, "pysource.deducectx.CContextAwareCache");
  return nullptr;
}

const deducectx::CContextAwareCache_vtab* CacheMethods(deducectx::CContextAwareCache* c) {
  // The table is read from the object and not from a fixed variable, so a derived cache is called
  // through its own entries. The cast relies on the cache's table beginning with its base's table.
  return reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(c->base.vtab);
}

namespace {

const CDeduceEngine_vtab* EngineMethods(CDeduceEngine* e) {
  return reinterpret_cast<const CDeduceEngine_vtab*>(e->base.vtab);
}

// Calls `destroy` on an owned object; 0, or -1 with an exception.
int DestroyObject(PyObject* o) {
  // Looks the method up by name, so it works for objects of classes whose layout is not known
  // here. An object without the method, None included, gives -1 with AttributeError.
  Ref r(PyObject_CallMethodNoArgs(o, S.destroy));
  if (!r) return -1;
  return 0;
}

// `text` with each `from` replaced by `to`.
PyObject* Replaced(PyObject* text, const char* from, const char* to) {
  Ref from_text(PyUnicode_FromString(from));
  if (!from_text) return nullptr;
  Ref to_text(PyUnicode_FromString(to));
  if (!to_text) return nullptr;
  return PyUnicode_Replace(text, from_text.get(), to_text.get(), -1);
}

}  // namespace

// Writes one diagnostic line to standard output.  Line breaks of the text are
// written as escapes: the text comes from scanned source, and each diagnostic is one
// line.
int WriteStdoutLine(PyObject* text) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  // A process may run without a standard output. The diagnostic is then dropped and counts as
  // written, so a bad condition never turns into an error for that reason.
  if (!out || out == Py_None) return 0;
  Ref line(PyUnicode_FromFormat("%U\n", text));
  if (!line) return -1;
  // The search leaves out the last character, which is the line break just added; otherwise each
  // line would look as if it needed escaping.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(line.get()) - 1;
  if (PyUnicode_FindChar(line.get(), '\n', 0, n, 1) >= 0 ||
      PyUnicode_FindChar(line.get(), '\r', 0, n, 1) >= 0) {
    Ref body(PyUnicode_Substring(line.get(), 0, n));
    if (!body) return -1;
    // A carriage return and a line feed become visible escapes of two characters each, so the text
    // "a", line feed, "b" is printed as a\nb on one line. The common case without breaks skips
    // these copies.
    Ref cr(Replaced(body.get(), "\r", "\\r"));
    if (!cr) return -1;
    Ref lf(Replaced(cr.get(), "\n", "\\n"));
    if (!lf) return -1;
    line = Ref(PyUnicode_FromFormat("%U\n", lf.get()));
    if (!line) return -1;
  }
  return PyFile_WriteObject(line.get(), out, Py_PRINT_RAW);
}

namespace {

// "<prefix><the condition's bytes as Python prints them>".
int WriteConditionLine(const char* prefix, PyObject* condition) {
  // The %R form prints bytes with their b prefix and with control bytes escaped, so conditions
  // that are not valid UTF-8 can be shown too.
  Ref line(PyUnicode_FromFormat("%s%R", prefix, condition));
  if (!line) return -1;
  return WriteStdoutLine(line.get());
}

// A token that is not a str compares as different instead of failing, because
// PyUnicode_EqualToUTF8 may only be given a str. Callers can thus test list items they know
// nothing about.
bool TokenIs(PyObject* tok, const char* text) {
  return PyUnicode_Check(tok) && PyUnicode_EqualToUTF8(tok, text);
}

// ---------------------------------------------------------------------------
// The simple condition evaluator.

using Evaluator = CSimpleConditionEvaluator;

const CSimpleConditionEvaluator_vtab* EvaluatorMethods(Evaluator* self) {
  return reinterpret_cast<const CSimpleConditionEvaluator_vtab*>(self->base.vtab);
}

int Eval_destroy_impl(Evaluator* self) {
  // The cache is None when __init__ did not get as far as making it, and there is nothing to
  // destroy. The engine is not destroyed from here: it is the owner of this evaluator, not a part
  // of it.
  if (self->_fEvaluationCache == Py_None) return 0;
  return DestroyObject(self->_fEvaluationCache);
}

// Returns 1 or 0, or -2 with an exception set. A hit is answered straight from the cache; a miss
// is evaluated in a sub-context, and the answer is stored under the scope and condition before
// that context is given back.
int Eval_EvaluateSimpleCondition(Evaluator* self, PyObject* scope, PyObject* condition,
                                 PyObject* ctx) {
  deducectx::CInferContext* parent = AsCtx(ctx, "SubContext");
  if (!parent) return -2;
  deducectx::CContextAwareCache* cache = AsCache(self->_fEvaluationCache, "FindCachedResult");
  if (!cache) return -2;
  Ref key(PyTuple_Pack(2, scope, condition));
  if (!key) return -2;
  Ref hit(CacheMethods(cache)->FindCachedResult(cache, key.get(), parent, nullptr));
  if (!hit) return -2;
  // None means that nothing was found. The stored values are True and False, so a cached false
  // answer is told apart from a miss and is not worked out again.
  if (hit.get() != Py_None) {
    const int t = PyObject_IsTrue(hit.get());
    return t < 0 ? -2 : t;
  }
  // The evaluation may resolve names, and it does so in a context of its own, which
  // StoreCachedResult then gets together with the answer. Once this call has succeeded, each way
  // out of the function has to go through Done.
  Ref sub(reinterpret_cast<PyObject*>(parent->vtab->SubContext(parent, nullptr)));
  if (!sub) return -2;
  auto* sub_ctx = reinterpret_cast<deducectx::CInferContext*>(sub.get());
  int answer = EvaluatorMethods(self)->_EvaluateSimpleConditionImpl(self, scope, condition,
                                                                    sub.get());
  // Only a real answer is stored. If storing fails, the answer is dropped and the call fails, and
  // the cleanup below is the same as for a failed evaluation.
  if (answer >= 0 && CacheMethods(cache)->StoreCachedResult(
                         cache, key.get(), answer ? Py_True : Py_False, sub_ctx, nullptr) < 0) {
    answer = -2;
  }
  if (answer < 0) {
    // The sub-context goes back either way; the first failure is the one reported.
    PyObject* exc = PyErr_GetRaisedException();
    const int done = sub_ctx->vtab->Done(sub_ctx);
    if (done < 0) {
      Py_XDECREF(exc);
    } else {
      PyErr_SetRaisedException(exc);
    }
    return -2;
  }
  // Giving the context back can fail as well, and then the caller gets the failure even though the
  // answer is already in the cache.
  return sub_ctx->vtab->Done(sub_ctx) < 0 ? -2 : answer;
}

// An array and not a pointer, since EvalVersionTest takes the length from sizeof less the
// terminating null: 16 characters.
const char kVersionInfo[] = "sys.version_info";

// Whether `condition` holds `needle`: 1 or 0, -2 with the error of a containment
// test on a value that is not bytes.
int ConditionContains(PyObject* condition, const char* needle) {
  // A result of 0 or 1 proves that the condition is a bytes object, which EvalVersionTest relies
  // on when it reads the buffer without a check of its own.
  if (PyBytes_CheckExact(condition)) {
    const size_t n = strlen(needle);
    const char* p = PyBytes_AS_STRING(condition);
    const Py_ssize_t len = PyBytes_GET_SIZE(condition);
    return len >= static_cast<Py_ssize_t>(n) &&
           memmem(p, static_cast<size_t>(len), needle, n) != nullptr;
  }
  Ref b(PyBytes_FromString(needle));
  if (!b) return -2;
  // For None or another type this raises the error Python's own "in" would raise. If the test
  // happens to work on that type, the argument check supplies the error instead; the outcome of
  // the search is not used.
  const int r = PySequence_Contains(condition, b.get());
  if (r < 0) return -2;
  extkit::CheckExactArg(condition, &PyBytes_Type, "condition", false);
  return -2;
}

int EvalVersionTest(Evaluator* self, PyObject* condition) {
  // The evaluator can be made with None as its engine, because None passes the argument check, so
  // the type is tested before the engine's fields are read.
  if (!PyObject_TypeCheck(self->_fEngine, &gDeduceEngineType)) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -2;
  }
  PyObject* loc_cache = reinterpret_cast<CDeduceEngine*>(self->_fEngine)->_fLocCache;
  if (!gBound.loc_cache.IsInstance(loc_cache)) {
    extkit::RaiseNoneAttribute("GetPythonVersionTriple");
    return -2;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(loc_cache);
  Ref triple(placememo::MethodsOf(memo)->GetPythonVersionTriple(memo));
  if (!triple) return -2;
  // The version is put into the condition as text. If it prints as (3, 8, 0), the condition
  // "sys.version_info >= (3, 6)" becomes "((3, 8, 0) >= (3, 6))" and is true, and
  // "sys.version_info[0] == 2" becomes "((3, 8, 0)[0] == 2)" and is false.
  Ref printed(PyObject_Repr(triple.get()));
  if (!printed) return -2;
  Ref utf8(gBound.AsUtf8(printed.get(), nullptr));
  if (!utf8) return -2;
  const std::string_view cond(PyBytes_AS_STRING(condition),
                              static_cast<size_t>(PyBytes_GET_SIZE(condition)));
  const std::string_view with(PyBytes_AS_STRING(utf8.get()),
                              static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
  // The outer parentheses let a condition that spans several lines be read as one expression, in
  // line with the parser treating line breaks as whitespace.
  std::string text = "(";
  // Copies the text up to each occurrence, puts the version in its place and goes on behind it.
  // The inserted text is not searched again, and a condition that names the version twice gets
  // both replaced.
  for (size_t pos = 0;;) {
    const size_t at = cond.find(kVersionInfo, pos);
    if (at == std::string_view::npos) {
      text.append(cond.substr(pos));
      break;
    }
    text.append(cond.substr(pos, at - pos)).append(with);
    pos = at + sizeof(kVersionInfo) - 1;
  }
  text.push_back(')');
  Ref value(EvaluateLiteral(text.data(), static_cast<Py_ssize_t>(text.size())));
  // A failed parse, a failed evaluation and a value without a truth all end as -1 with an
  // exception set, and are handled together below.
  const int truth = value ? PyObject_IsTrue(value.get()) : -1;
  if (truth >= 0) return truth;
  // Exceptions outside Exception, such as KeyboardInterrupt, are passed on. The others mean that
  // the condition cannot be read as literals, for instance "sys.version_info.major >= 3", whose
  // ".major" the parser refuses. It is reported on standard output and counts as false.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -2;
  PyErr_Clear();
  Ref shown(textkit::gShared.AsStr(condition, nullptr));
  if (!shown) return -2;
  Ref line(PyUnicode_FromFormat("Bad conditional: %U", shown.get()));
  if (!line) return -2;
  if (WriteStdoutLine(line.get()) < 0) return -2;
  // The caller stores this 0 like any other answer, so the message is not repeated as long as the
  // cache still finds the entry.
  return 0;
}

int EvalHasattrTest(Evaluator* self, PyObject* scope, PyObject* condition, PyObject* ctx) {
  // The text comes from scanned files: bytes that are not UTF-8 are read with
  // replacement rather than refused by the tokens' decoding.
  Ref text(textkit::gShared.AsStr(condition, nullptr));
  if (!text) return -2;
  Ref toks(gBound.Tokenize(text.get(), nullptr));
  if (!toks) return -2;
  if (!PyList_Check(toks.get())) {
    extkit::RaiseExpected("list", toks.get());
    return -2;
  }
  Py_ssize_t start = 0, end = PyList_GET_SIZE(toks.get());
  // Drops one pair of parentheses around the whole test, as in "(not hasattr(m, 'x'))". From here
  // start and end delimit the tokens that count, while the list itself stays unchanged.
  if (end >= 2 && TokenIs(PyList_GET_ITEM(toks.get(), 0), "(") &&
      TokenIs(PyList_GET_ITEM(toks.get(), end - 1), ")")) {
    ++start;
    --end;
  }
  // Indices given to this helper count from the first token that matters. The slice taken further
  // down uses positions in the full list, which is why it adds start itself.
  auto tok = [&](Py_ssize_t i) { return PyList_GET_ITEM(toks.get(), start + i); };
  const Py_ssize_t n = end - start;
  // Only a "not" directly before the call is understood. Other forms, such as a call joined to
  // something in front of it, are reported as unsupported and count as false.
  const bool negated = n >= 2 && TokenIs(tok(0), "not") && TokenIs(tok(1), "hasattr");
  if (!negated && !(n >= 1 && TokenIs(tok(0), "hasattr"))) {
    return WriteConditionLine("Unsupported hasattr condition: ", condition) < 0 ? -2 : 0;
  }
  const Py_ssize_t first = start + (negated ? 1 : 0);
  // The slice begins at the "hasattr" token, so _EvalHasattr sees the same shape whether or not
  // the test was negated or parenthesized.
  Ref call(PyList_GetSlice(toks.get(), first, end));
  if (!call) return -2;
  auto* evaluator = reinterpret_cast<Evaluator*>(self);
  Ref r(EvaluatorMethods(evaluator)->_EvalHasattr(evaluator, call.get(), scope, ctx));
  if (!r) return -2;
  if (negated) {
    // An unsupported negated test counts as a false test: the condition holds.
    const int t = r.get() == Py_None ? 0 : PyObject_IsTrue(r.get());
    // Negation is applied to 0 or 1 only; a failed truth test keeps its error and must not be
    // turned into a false answer.
    return t < 0 ? -2 : !t;
  }
  if (r.get() == Py_None) {
    return WriteConditionLine("Unsupported hasattr condition: ", condition) < 0 ? -2 : 0;
  }
  const int t = PyObject_IsTrue(r.get());
  return t < 0 ? -2 : t;
}

int Eval_EvaluateSimpleConditionImpl(Evaluator* self, PyObject* scope, PyObject* condition,
                                     PyObject* ctx) {
  // The version test is looked for first, so a condition that has both goes to the literal
  // evaluation. There a hasattr call is a name the parser refuses, and the condition counts as
  // false after a message.
  const int version = ConditionContains(condition, kVersionInfo);
  if (version < 0) return -2;
  if (version) return EvalVersionTest(self, condition);
  const int has = ConditionContains(condition, "hasattr");
  if (has < 0) return -2;
  if (has) return EvalHasattrTest(self, scope, condition, ctx);
  return WriteConditionLine("Unsupported condition: ", condition) < 0 ? -2 : 0;
}

PyObject* Eval_EvalHasattr(Evaluator* self, PyObject* hasattr_toks, PyObject* scope,
                           PyObject* ctx) {
  if (!extkit::CheckExactArg(hasattr_toks, &PyList_Type, "hasattr_toks", false)) return nullptr;
  // Pointer and length are read after the type check above, which lets None through no further.
  // The token list must not change while they are in use.
  PyObject* const* t = PySequence_Fast_ITEMS(hasattr_toks);
  const Py_ssize_t n = PyList_GET_SIZE(hasattr_toks);
  // Fewer than five tokens cannot be a call with an object and a name; the test
  // comes before any token is read.
  if (n < 5 || !TokenIs(t[0], "hasattr") || !TokenIs(t[1], "(") || !TokenIs(t[n - 1], ")")) {
    Py_RETURN_NONE;
  }
  // The call's own closing parenthesis must be the last token: text after it, as in
  // "hasattr(a, 'b') or hasattr(c, 'd')", is not one call.
  Py_ssize_t depth = 0;
  // Starts at the call's own parenthesis, so the depth is 1 after the first round and returns to 0
  // exactly where the call closes. In "hasattr(a, 'b') or hasattr(c, 'd')" that happens at token 5
  // while the last is token 12, and the answer is None.
  for (Py_ssize_t i = 1; i < n; ++i) {
    if (TokenIs(t[i], "(") || TokenIs(t[i], "[") || TokenIs(t[i], "{")) {
      ++depth;
    } else if (TokenIs(t[i], ")") || TokenIs(t[i], "]") || TokenIs(t[i], "}")) {
      if (--depth == 0 && i != n - 1) Py_RETURN_NONE;
    }
  }
  Ref attr(gBound.ObjectForStringLiteral(t[4]));
  if (!attr) return nullptr;
  // A None here means that the token did not give a literal value, as when the attribute name is a
  // variable. The test is then unsupported, not false.
  if (attr.get() == Py_None) Py_RETURN_NONE;
  Ref attr_text(textkit::gShared.AsStr(attr.get(), nullptr));
  if (!attr_text) return nullptr;
  Ref obj_text(textkit::gShared.AsStr(t[2], nullptr));
  if (!obj_text) return nullptr;
  // The test is turned into the question of whether "object.name" resolves in the scope: for m and
  // 'x' the expression is m.x. Nothing is imported or run to find out.
  Ref expr(PyUnicode_FromFormat("%U.%U", obj_text.get(), attr_text.get()));
  if (!expr) return nullptr;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneOrCannotConvert(scope, "ExprIn", "pysource.symrec.CScope");
    return nullptr;
  }
  Ref fsn(reinterpret_cast<PyObject*>(
      symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope), expr.get())));
  if (!fsn) return nullptr;
  if (!PyObject_TypeCheck(self->_fEngine, &gDeduceEngineType)) {
    extkit::RaiseNoneAttribute("ResolveToResult");
    return nullptr;
  }
  auto* engine = reinterpret_cast<CDeduceEngine*>(self->_fEngine);
  CtxArgs args;
  // Counts the options that are given, here just the context. Without it the callee would take ctx
  // as left out.
  args.n = 1;
  args.ctx = ctx;
  // Goes through the engine's table, so an engine derived in Python that overrides ResolveToResult
  // also decides the hasattr tests.
  Ref result(EngineMethods(engine)->ResolveToResult(engine, fsn.get(), &args));
  if (!result) return nullptr;
  if (!deducectx::gShared.result.IsInstance(result.get())) {
    extkit::RaiseExpected("CResolveResult", result.get());
    return nullptr;
  }
  PyObject* resolved = reinterpret_cast<deducectx::CResolveResult*>(result.get())->resolved;
  // The attribute exists if resolution found at least one record for it. An empty collection is a
  // plain False and not an error, while an object without a length fails the call.
  const Py_ssize_t size = PyObject_Length(resolved);
  if (size < 0) return nullptr;
  return PyBool_FromLong(size > 0);
}

using EvaluatorFields =
    destroyable::DerivedFields<&gSimpleConditionEvaluatorType,
                               &CSimpleConditionEvaluator::_fEngine,
                               &CSimpleConditionEvaluator::_fEvaluationCache>;

int Evaluator_Init(Evaluator* self, PyObject* engine) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  // The engine keeps this evaluator in a field and the evaluator keeps the engine, which is a
  // reference cycle. Both classes list these fields for the garbage collector, so the pair can be
  // freed together.
  extkit::SetField(self->_fEngine, engine);
  Ref cache(deducectx::NewContextAwareCache("CSimpleConditionEvaluator._fEvaluationCache", 2000));
  if (!cache) return -1;
  extkit::SetField(self->_fEvaluationCache, cache.get());
  return 0;
}

// The evaluator's methods, declared once.  Its class cannot be derived from, so the
// table entries are the bodies.
using ScopeArg = Arg<"scope", InstanceOf<ScopeType, true>>;
using CtxArg = Arg<"ctx", InstanceOf<CtxType, true>>;

using EvaluatorInit =
    Method<Evaluator_Init, "__init__", AsNone, Arg<"engine", InstanceOf<&gDeduceEngineType, true>>>;
using EvalDestroyImpl = Method<Eval_destroy_impl, "_destroy_impl", AsNone>;
using EvaluateSimpleCondition =
    Method<Eval_EvaluateSimpleCondition, "EvaluateSimpleCondition", AsBool, ScopeArg,
           Arg<"condition", Exact<&PyBytes_Type, true>>, CtxArg>;
using EvaluateSimpleConditionImpl =
    Method<Eval_EvaluateSimpleConditionImpl, "_EvaluateSimpleConditionImpl", AsBool, ScopeArg,
           Arg<"condition", Exact<&PyBytes_Type, true>>, CtxArg>;
using EvalHasattr = Method<Eval_EvalHasattr, "_EvalHasattr", AsObject<>,
                           Arg<"hasattr_toks", Exact<&PyList_Type, true>>, ScopeArg, CtxArg>;

// As with the engine's table, the base part is filled in CreateCoreClasses before the class is
// published.
CSimpleConditionEvaluator_vtab gEvaluatorVtab = {
    .base = {},
    ._destroy_impl = EvalDestroyImpl::Entry,
    .EvaluateSimpleCondition = EvaluateSimpleCondition::Entry,
    ._EvaluateSimpleConditionImpl = EvaluateSimpleConditionImpl::Entry,
    ._EvalHasattr = EvalHasattr::Entry,
};

PyObject* Evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return EvaluatorFields::New(type, args, kwds, &gEvaluatorVtab.base);
}

PyGetSetDef gEvaluatorGetSet[] = {
    DE_MEMBER(CSimpleConditionEvaluator, _fEngine),
    DE_MEMBER(CSimpleConditionEvaluator, _fEvaluationCache),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef gEvaluatorMethods[] = {
    EvalDestroyImpl::Def(),
    EvaluateSimpleCondition::Def(
        "Whether the condition of a conditional entry holds in scope (cached)."),
    EvaluateSimpleConditionImpl::Def("EvaluateSimpleCondition without the cache."),
    EvalHasattr::Def("True or False for a hasattr(obj, 'name') call's tokens; None when\n"
                     "they are not such a call."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The engine implementation.

Impl* AsImpl(PyObject* o) { return reinterpret_cast<Impl*>(o); }

// The implementation's own operations after the interface's, from slot 19 on; the
// lookup within one scope (slot 58) has no Python form.  An engine derived in Python
// overrides the slots not built yet, so a test can script what the resolution calls.
namespace own {
using V = CTurboDeduceEngineImpl_vtab;
#define DE_OWN(member, result, ...) \
  using member = Overridable<DE_INTERFACE(V, member), #member, result, __VA_ARGS__>
using ScopeA = Arg<"scope", ScopeConv>;
using CtxA = Arg<"ctx", CtxConv>;
using ResolvedSetA = Arg<"resolved", SetConv>;
using SingleA = Arg<"single", SingleConv>;
using BaseResultA = Arg<"base_result", ResultConv>;
using TermA = Arg<"term", FullyScopedConv>;
using _GetTypeAliasScopeRec =
    Method<Impl_GetTypeAliasScopeRec, "_GetTypeAliasScopeRec", AsObject<>, ScopeA, CtxA>;
using _GetDefLineScopeRec = Method<Impl_GetDefLineScopeRec, "_GetDefLineScopeRec", AsObject<>,
                                   ScopeA, CtxA, Arg<"primary_only", Truth>>;
using GetScopeRec = Overridable<Impl_GetScopeRec, "GetScopeRec", AsObject<>,
                                Arg<"scope", ScopeConv>, GetScopeRecOpts>;
using _SingleResolvedInfo = Overridable<
    Impl_SingleResolvedInfoEx, "_SingleResolvedInfo", AsObject<PyObject, &gSingleType>,
    Arg<"ibytes", BytesConv>, ScopeA,
    Record<SingleResolvedInfoExArgs, Field<"condition", &SingleResolvedInfoExArgs::condition>,
           Field<"pop_leading", &SingleResolvedInfoExArgs::pop_leading, Truth>,
           Field<"keep_logical_index", &SingleResolvedInfoExArgs::keep_logical_index, Truth>>>;
using ResolveInImportNamespace =
    Overridable<Impl_ResolveInImportNamespace, "ResolveInImportNamespace", AsObject<>,
                Arg<"loc">, Arg<"dotted_name">, Arg<"last_is_attrib", Truth>, CtxOpt>;
using _UnwrapTermAndPopPrefixes = Overridable<Impl_UnwrapTermAndPopPrefixes,
                                              "_UnwrapTermAndPopPrefixes", AsObject<>, TermA>;
using _ResolveImpl = Overridable<Impl_ResolveImpl, "_ResolveImpl", AsObject<>,
                                 Arg<"fully_scoped", FullyScopedConv>, CtxA>;
using _ResolveInitialPart = Overridable<Impl_ResolveInitialPart, "_ResolveInitialPart",
                                        AsObject<>, Arg<"part", StrConv>, CtxA>;
using _ResolveGetItem =
    Overridable<Impl_ResolveGetItem, "_ResolveGetItem", AsObject<>, BaseResultA,
                Arg<"base_term">, Arg<"part", StrConv>, Arg<"subscript_scope", ScopeConv>, CtxA>;
using _ResolveIterItem = Overridable<Impl_ResolveIterItem, "_ResolveIterItem", AsObject<>,
                                     BaseResultA, Arg<"base_term">, CtxA>;
using _ResolveGetAttr = Overridable<Impl_ResolveGetAttr, "_ResolveGetAttr", AsObject<>,
                                    BaseResultA, Arg<"base_term">, Arg<"trailer", StrConv>, CtxA>;
using _ResolveCall = Overridable<Impl_ResolveCall, "_ResolveCall", AsObject<>, BaseResultA,
                                 Arg<"base_term">, Arg<"trailer">, CtxA>;
using _AddResolvedsForSingleCallable =
    Overridable<Impl_AddResolvedsForSingleCallable, "_AddResolvedsForSingleCallable", AsNone,
                ResolvedSetA, Arg<"call_info", SingleConv>, Arg<"trailer">, CtxA>;
using _TransformContextManagerReturn =
    Overridable<Impl_TransformContextManagerReturn, "_TransformContextManagerReturn",
                AsObject<>, Arg<"ret_set">, Arg<"unpacked">, Arg<"call_info", SingleConv>, CtxA>;
using _IsDecoratedWithContextManager =
    Overridable<Impl_IsDecoratedWithContextManager, "_IsDecoratedWithContextManager", AsBool,
                Arg<"unpacked">, Arg<"call_info", SingleConv>, CtxA>;
using _ExtractYieldTypeFromIteratorOrGenerator =
    Overridable<Impl_ExtractYieldTypeFromIteratorOrGenerator,
                "_ExtractYieldTypeFromIteratorOrGenerator", AsObject<>, Arg<"resolved_set">>;
using _ResolvePossibleUnionTypeHint = Overridable<
    Impl_ResolvePossibleUnionTypeHint, "_ResolvePossibleUnionTypeHint", AsObject<>, TermA,
    Arg<"as_type_hint", Truth>, CtxA,
    Record<ResolveOptionalArgs,
           Field<"resolve_optional", &ResolveOptionalArgs::resolve_optional, Truth>>>;
using _ResolveKnownTypeVarBinding =
    Overridable<Impl_ResolveKnownTypeVarBinding, "_ResolveKnownTypeVarBinding", AsObject<>,
                Arg<"type_var_term", FullyScopedConv>, Arg<"type_hint_context", Truth>, CtxA>;
using IsStdlibModule =
    Overridable<Impl_IsStdlibModule, "IsStdlibModule", AsBool, Arg<"loc">, Arg<"names">>;
using _ResolveUsingLookupName = Overridable<Impl_ResolveUsingLookupName,
                                            "_ResolveUsingLookupName", AsObject<>, TermA, CtxA>;
using _ResolveImplicitTypeAlias = Overridable<Impl_ResolveImplicitTypeAlias,
                                              "_ResolveImplicitTypeAlias", AsObject<>, SingleA, CtxA>;
using _AddResolvedsForPlainEquiv =
    Overridable<Impl_AddResolvedsForPlainEquiv, "_AddResolvedsForPlainEquiv", AsObject<>,
                ResolvedSetA, SingleA, Arg<"as_attrib", Truth>, CtxA>;
using _AddResolvedsForExpressionEquiv =
    Overridable<Impl_AddResolvedsForExpressionEquiv, "_AddResolvedsForExpressionEquiv", AsNone,
                ResolvedSetA, SingleA, CtxA>;
using _ResolveNode =
    Overridable<Impl_ResolveNode, "_ResolveNode", AsObject<>, Arg<"node">, ScopeA, CtxA>;
using _AddResolvedsForOperatorExpressionNode =
    Overridable<Impl_AddResolvedsForOperatorExpressionNode,
                "_AddResolvedsForOperatorExpressionNode", AsNone, ResolvedSetA, Arg<"op_node">,
                ScopeA, CtxA>;
using _FindResolvedForOrTypingUnionExpr =
    Overridable<Impl_FindResolvedForOrTypingUnionExpr, "_FindResolvedForOrTypingUnionExpr",
                AsObject<>, Arg<"op_node">, ScopeA, CtxA>;
using _FindResolvedForUnaryOperator =
    Overridable<Impl_FindResolvedForUnaryOperator, "_FindResolvedForUnaryOperator", AsObject<>,
                Arg<"op_str", StrConv>, Arg<"term_node">, ScopeA, CtxA>;
using _FindResolvedsForSlotResult =
    Overridable<Impl_FindResolvedsForSlotResult, "_FindResolvedsForSlotResult", AsObject<>,
                Arg<"exp_result", ResultConv>, Arg<"slot_str", StrConv>,
                Arg<"arg_value_node">, CtxA>;
using _AddResolvedsForDefInfoBytes =
    Overridable<Impl_AddResolvedsForDefInfoBytes, "_AddResolvedsForDefInfoBytes", AsNone,
                ResolvedSetA, SingleA, Arg<"as_attrib", Truth>, Arg<"before_scope">, CtxA>;
using _AddResolvedsForClassInfoBytes =
    Overridable<Impl_AddResolvedsForClassInfoBytes, "_AddResolvedsForClassInfoBytes", AsNone,
                ResolvedSetA, SingleA, CtxA>;
using _AddResolvedsForTypeHint = Overridable<Impl_AddResolvedsForTypeHint,
                                             "_AddResolvedsForTypeHint", AsNone, ResolvedSetA,
                                             SingleA, CtxA>;
using _FindConstructorOfInstance =
    Overridable<Impl_FindConstructorOfInstance, "_FindConstructorOfInstance", AsObject<>,
                Arg<"inst_r">, Arg<"step_seq">, Arg<"parent_term">>;
using _AddResolvedsForProperty = Overridable<Impl_AddResolvedsForProperty,
                                             "_AddResolvedsForProperty", AsBool, ResolvedSetA,
                                             SingleA, CtxA>;
using IsSingleResolvedProperty = Overridable<Impl_IsSingleResolvedProperty,
                                             "IsSingleResolvedProperty", AsBool, SingleA, CtxA>;
using _AddResolvedsForInstanceName =
    Overridable<Impl_AddResolvedsForInstanceName, "_AddResolvedsForInstanceName", AsNone,
                ResolvedSetA, Arg<"fully_scoped", FullyScopedConv>, CtxA>;
using _LookupMultiPartName = Method<Impl_LookupMultiPartName, "_LookupMultiPartName", AsObject<>,
                                    TermA, Arg<"last_dot_pos", Size>, LookupOpts>;
using _LookupSinglePartName =
    Method<Impl_LookupSinglePartName, "_LookupSinglePartName", AsObject<>,
           Arg<"fully_scoped", FullyScopedConv>, LookupOpts>;
using _BuildInstanceScopeList =
    Overridable<Impl_BuildInstanceScopeList, "_BuildInstanceScopeList", AsObject<>,
                Arg<"leaf_scope">, Arg<"fallback_leaf_loc">, CtxA>;
using ScopeRecIter = Overridable<
    Impl_ScopeRecIter, "ScopeRecIter", AsObject<>, Arg<"leaf_scope", ScopeConv>,
    Arg<"for_attrib", Truth>,
       Record<ScopeRecIterArgs, Field<"leaf_only", &ScopeRecIterArgs::leaf_only, Truth>,
              Field<"include_builtins", &ScopeRecIterArgs::include_builtins, Truth>,
              Field<"ctx", &ScopeRecIterArgs::ctx, CtxConv>>>;
using _IsSingleNameToLookup =
    Method<Impl_IsSingleNameToLookup, "_IsSingleNameToLookup", AsBool, Arg<"name", StrConv>>;
using _CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes =
    Overridable<Impl_LookupResultsFromInstInfoBytes,
                "_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes", AsObject<>,
                Arg<"info">, Arg<"name", StrConv>, Arg<"inst_equivs", BytesConv>,
                Arg<"match_loc">, Arg<"secondary_file_loc">, CtxA>;
using GetIsDef = Overridable<Impl_GetIsDef, "GetIsDef", AsBool, ScopeA, CtxA>;
using _IsDefinedInBytes = Method<
    Impl_IsDefinedInBytes, "_IsDefinedInBytes", AsObject<>, Arg<"fully_scoped", FullyScopedConv>,
    Arg<"compound_ibytes", BytesConv>, Arg<"info">, Arg<"include_used", Truth>,
    Arg<"local_only", Truth>, Arg<"pyi_only", Truth>, Arg<"include_names", Truth>,
    Arg<"include_type_params", Truth>, CtxA>;
using _GetClassNameOfClassOrInstance =
    Overridable<Impl_GetClassNameOfClassOrInstance, "_GetClassNameOfClassOrInstance",
                AsObject<>, SingleA>;
using ResolveHint = Overridable<Impl_ResolveHint, "ResolveHint", AsObject<>, TermA, CtxA>;
using _ResolveHintImpl = Overridable<Impl_ResolveHintImpl, "_ResolveHintImpl", AsObject<>,
                                     Arg<"hint_term", FullyScopedConv>, CtxA>;
using _GetDetailsForSubscriptableHintTerm =
    Overridable<Impl_GetDetailsForSubscriptableHintTerm, "_GetDetailsForSubscriptableHintTerm",
                AsObject<>, TermA, CtxA>;
using _AddResolvedsForNonHintAsHint =
    Overridable<Impl_AddResolvedsForNonHintAsHint, "_AddResolvedsForNonHintAsHint", AsNone,
                Arg<"result", SetConv>, Arg<"non_hint_resolved">,
                Arg<"hint_term", FullyScopedConv>, CtxA>;
using _AddResolvedsForHintTypeVar =
    Overridable<Impl_AddResolvedsForHintTypeVar, "_AddResolvedsForHintTypeVar", AsNone,
                Arg<"result", SetConv>, SingleA, TermA, CtxA>;
using GetDefsInvokedWhenCalled = Overridable<
    Impl_GetDefsInvokedWhenCalled, "GetDefsInvokedWhenCalled", AsObject<>, Arg<"obj_resolved">,
    Record<DefsInvokedArgs,
           Field<"include_base_object", &DefsInvokedArgs::include_base_object, Truth>,
           Field<"ctx", &DefsInvokedArgs::ctx, CtxConv>>>;
#undef DE_OWN

// The interface's lookups as the implementation builds them.
using LookupName = Overridable<Impl_LookupName, "LookupName", AsObject<>,
                               Arg<"fully_scoped", FullyScopedConv>, LookupOpts>;
using SingleResolvedIter =
    Method<Impl_SingleResolvedIter, "SingleResolvedIter", AsObject<>,
           Arg<"compound_ibytes", BytesConv>, Arg<"default_scope", ScopeConv>, SingleIterOpts>;
using SingleIterFromLookupResults =
    Method<Impl_SingleIterFromLookupResults, "SingleIterFromLookupResults", AsObject<>,
           Arg<"lookup_results", ListConv>, FromLookupOpts>;
using ReduceResolved = Overridable<Impl_ReduceResolved, "ReduceResolved", AsObject<>,
                                   Arg<"resolved", FrozenSetConv>, ReduceOpts>;
using GetLocForNameInImportNamespace =
    Method<Impl_GetLocForNameInImportNamespace, "GetLocForNameInImportNamespace", AsObject<>,
           Arg<"mod_name", StrConv>, Arg<"from_loc">, CtxOpt>;
}  // namespace own

// Returns a borrowed pointer in both cases. The tuple is made by AddCoreMethods, and before that
// the result could still be null.
PyObject* EmptyTupleIfNull(PyObject* o) { return o ? o : S.empty_tuple; }

// A context for a top-level inference: the most recently released one, else a new
// object, initialized with the engine's logger and the default term limit.
PyObject* Impl_NewContext(CDeduceEngine* self, const NewContextArgs* opt) {
  // The number given to OptGiven is the position of the option in NewContextArgs: 0 for end_time,
  // 1 for dont_scan and 2 for terms_looked_for. A new option has to go at the end, or these
  // numbers must change with it.
  const double end_time = extkit::OptGiven(opt, 0) ? opt->end_time : -1.0;
  const int dont_scan = extkit::OptGiven(opt, 1) ? opt->dont_scan : 0;
  PyObject* terms = extkit::OptGiven(opt, 2) ? opt->terms_looked_for : nullptr;
  // An explicit None is treated like an absent option, and both give the context the shared empty
  // tuple.
  if (terms == Py_None) terms = nullptr;
  PyObject* free_list = *deducectx::gShared._gUnusedInferContextImpl;
  Ref ctx;
  // The free list belongs to another module and is read afresh each time. If it is empty, or is
  // not a list, a new object is made, so the list saves allocations but nothing depends on it.
  if (PyList_Check(free_list) && PyList_GET_SIZE(free_list) > 0) {
    ctx = Ref(deducectx::TakeLastUnused(free_list, CtxType()));
    if (!ctx) return nullptr;
  } else {
    // Calling tp_new directly does not run an __init__, and a context taken from the free list was
    // set up for an earlier use. The _Init call below is therefore needed on both paths.
    ctx = Ref(CtxType()->tp_new(CtxType(), S.empty_tuple, nullptr));
    if (!ctx) return nullptr;
  }
  auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx.get());
  deducectx::InitArgs init;
  init.n = deducectx::kInitOptions;
  // The objects in init are borrowed. They stay alive during the call through the caller's
  // arguments, the engine and the module's shared objects.
  init.end_time = end_time;
  init.fTermsLookedFor = EmptyTupleIfNull(terms);
  // None marks a context without a parent, which sets this apart from the contexts made by
  // SubContext.
  init.parent_ctx = Py_None;
  init.logger = self->fLog;
  init.ignore_cache = 0;
  init.dont_scan = dont_scan;
  // Read through the pointer at each call, so a limit changed after load applies to the contexts
  // made from then on.
  init.max_terms_to_look_for = static_cast<int>(*deducectx::gShared.kMaxTriplesToLookFor);
  init.isolated = 0;
  init.whole_expr = Py_None;
  if (c->vtab->_Init(c, &init) < 0) return nullptr;
  return ctx.release();
}

// The interface's slots are not set here: CreateCoreClasses fills the base part. Most entries go
// through Entry, the generated form that can honour an override; the ones naming an Impl_ function
// directly call the body at once and have no entry in gImplMethods.
CTurboDeduceEngineImpl_vtab gImplVtab = {
    .base = {},
    ._GetTypeAliasScopeRec = own::_GetTypeAliasScopeRec::Entry,
    ._GetDefLineScopeRec = own::_GetDefLineScopeRec::Entry,
    ._SingleResolvedInfo = own::_SingleResolvedInfo::Entry,
    .ResolveInImportNamespace = own::ResolveInImportNamespace::Entry,
    ._UnwrapTermAndPopPrefixes = own::_UnwrapTermAndPopPrefixes::Entry,
    ._ResolveImpl = own::_ResolveImpl::Entry,
    ._ResolveInitialPart = own::_ResolveInitialPart::Entry,
    ._ResolveGetItem = own::_ResolveGetItem::Entry,
    ._ResolveIterItem = own::_ResolveIterItem::Entry,
    ._ResolveGetAttr = own::_ResolveGetAttr::Entry,
    ._ResolveCall = own::_ResolveCall::Entry,
    ._AddResolvedsForSingleCallable = own::_AddResolvedsForSingleCallable::Entry,
    ._TransformContextManagerReturn = own::_TransformContextManagerReturn::Entry,
    ._IsDecoratedWithContextManager = own::_IsDecoratedWithContextManager::Entry,
    ._ExtractYieldTypeFromIteratorOrGenerator = own::_ExtractYieldTypeFromIteratorOrGenerator::Entry,
    ._ResolvePossibleUnionTypeHint = own::_ResolvePossibleUnionTypeHint::Entry,
    ._ResolveKnownTypeVarBinding = own::_ResolveKnownTypeVarBinding::Entry,
    .IsStdlibModule = own::IsStdlibModule::Entry,
    ._ResolveUsingLookupName = own::_ResolveUsingLookupName::Entry,
    ._ResolveImplicitTypeAlias = own::_ResolveImplicitTypeAlias::Entry,
    ._AddResolvedsForPlainEquiv = own::_AddResolvedsForPlainEquiv::Entry,
    ._AddResolvedsForExpressionEquiv = own::_AddResolvedsForExpressionEquiv::Entry,
    ._ResolveNode = own::_ResolveNode::Entry,
    ._AddResolvedsForOperatorExpressionNode = own::_AddResolvedsForOperatorExpressionNode::Entry,
    ._FindResolvedForOrTypingUnionExpr = own::_FindResolvedForOrTypingUnionExpr::Entry,
    ._FindResolvedForUnaryOperator = own::_FindResolvedForUnaryOperator::Entry,
    ._FindResolvedsForSlotResult = own::_FindResolvedsForSlotResult::Entry,
    ._AddResolvedsForDefInfoBytes = own::_AddResolvedsForDefInfoBytes::Entry,
    ._AddResolvedsForClassInfoBytes = own::_AddResolvedsForClassInfoBytes::Entry,
    ._AddResolvedsForTypeHint = own::_AddResolvedsForTypeHint::Entry,
    ._FindConstructorOfInstance = own::_FindConstructorOfInstance::Entry,
    ._AddResolvedsForProperty = own::_AddResolvedsForProperty::Entry,
    .IsSingleResolvedProperty = own::IsSingleResolvedProperty::Entry,
    ._AddResolvedsForInstanceName = own::_AddResolvedsForInstanceName::Entry,
    ._LookupMultiPartName = own::_LookupMultiPartName::Entry,
    ._LookupSinglePartName = own::_LookupSinglePartName::Entry,
    ._BuildInstanceScopeList = own::_BuildInstanceScopeList::Entry,
    .ScopeRecIter = own::ScopeRecIter::Entry,
    ._IsSingleNameToLookup = own::_IsSingleNameToLookup::Entry,
    ._CTurboDeduceEngineImpl__LookupInSingleScope = Impl_LookupInSingleScope,
    ._CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes = own::_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes::Entry,
    .GetIsDef = own::GetIsDef::Entry,
    ._IsDefinedInBytes = own::_IsDefinedInBytes::Entry,
    ._GetClassNameOfClassOrInstance = own::_GetClassNameOfClassOrInstance::Entry,
    .ResolveHint = own::ResolveHint::Entry,
    ._ResolveHintImpl = own::_ResolveHintImpl::Entry,
    ._GetDetailsForSubscriptableHintTerm = own::_GetDetailsForSubscriptableHintTerm::Entry,
    ._AddResolvedsForNonHintAsHint = own::_AddResolvedsForNonHintAsHint::Entry,
    ._AddResolvedsForHintTypeVar = own::_AddResolvedsForHintTypeVar::Entry,
    .GetDefsInvokedWhenCalled = own::GetDefsInvokedWhenCalled::Entry,
    ._ReadAgainInDefLine = Impl_ReadAgainInDefLine,
    ._KeepDefLineRead = Impl_KeepDefLineRead,
    ._EntryFields = Impl_EntryFields,
    ._SingleOfEntryFields = Impl_SingleOfEntryFields,
};

// The own object fields, visited and cleared before the interface's members.
using ImplOwnFields = extkit::GcFields<
    &Impl::_fAnalysisFactory, &Impl::_fInfoCache, &Impl::_fPyEngine, &Impl::_fIsDefinedSupport,
    &Impl::_fTypingSupportImpl, &Impl::_fLiteralSupport, &Impl::_fSpecialCasedTypesSupport,
    &Impl::_fResolvedCache, &Impl::_fInstanceScopeListCache, &Impl::_fImportStarAllCache,
    &Impl::_fLookupNameCache, &Impl::_fBuiltinLocs, &Impl::_fPrimaryBuiltinLoc,
    &Impl::_fPrimaryLocForImportName, &Impl::_fDbgTermsResolved>;

// The table pointer is replaced after Engine_new, which has set the interface's table. Both tables
// begin with the same base part, so the one pointer type in the object serves either, and
// EngineMethods can read the interface's slots from an implementation object.
PyObject* Impl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = Engine_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<CDeduceEngine*>(o)->base.vtab = &gImplVtab.base.base;
  ImplOwnFields::SetNone(AsImpl(o));
  return o;
}

int Impl_traverse(PyObject* self, visitproc visit, void* arg) {
  // A nonzero result from a visit means that the collector wants the walk to stop, and it must be
  // handed back unchanged.
  if (const int r = ImplOwnFields::Traverse(self, visit, arg)) return r;
  return EngineFields::Traverse(self, visit, arg);
}

int Impl_clear(PyObject* self) {
  // Fields go to None and not to null, so code that still runs on the object while the collector
  // takes the cycle apart gets an ordinary type error from the checks above instead of a null
  // pointer.
  ImplOwnFields::SetNone(AsImpl(self));
  return EngineFields::Clear(self);
}

void Impl_dealloc(PyObject* self) {
  // For an instance of a derived class, the dealloc of that class has already called the
  // finalizer, so it is called only for the exact type. A negative result means that the finalizer
  // made the object reachable again, and it must then be left fully intact.
  if (Py_IS_TYPE(self, &gTurboDeduceEngineImplType) &&
      PyObject_CallFinalizerFromDealloc(self) < 0) {
    return;
  }
  // Taken out of the collector's lists before the fields are released, since releasing them can
  // start a collection that would otherwise visit a half-cleared object. The parent's dealloc
  // releases the remaining fields and the memory, so it has to come last.
  PyObject_GC_UnTrack(self);
  for (auto field : ImplOwnFields::kFields) Py_CLEAR(AsImpl(self)->*field);
  EngineFields::Dealloc(self);
}


// Makes one support: `type`(args...), stored in `field`.
template <class... A>
int MakeSupport(PyObject*& field, PyTypeObject* type, A... args) {
  // The argument list ends at the first null pointer, so none of the arguments may be null; a
  // field not yet filled is None and is passed as such. The target field changes only when the
  // constructor has succeeded.
  Ref made(PyObject_CallFunctionObjArgs(Obj(type), args..., nullptr));
  if (!made) return -1;
  extkit::SetField(field, made.get());
  return 0;
}

// The order is part of the contract: each support is handed the engine and fields that must
// already be set, and the supports' constructors see an engine whose later fields are still None.
// After a failure the fields set so far stay and are released with the object.
int Impl_Init(Impl* e, PyObject* py_engine, PyObject* ana_mgr) {
  PyObject* self = Obj(e);
  CDeduceEngine& base = e->base;
  if (destroyable::InitBase(self) < 0) return -1;
  Ref factory(PyObject_GetAttr(ana_mgr, S.fAnalysisFactory));
  if (!factory) return -1;
  extkit::SetField(e->_fAnalysisFactory, factory.get());
  Ref info_cache(extkit::TypedAttr(ana_mgr, "fInfoCache", gBound.info_cache, "CInfoCache"));
  if (!info_cache) return -1;
  extkit::SetField(e->_fInfoCache, info_cache.get());
  Ref loc_cache(extkit::TypedAttr(ana_mgr, "fLocCache", gBound.loc_cache.type, "CPlaceMemo"));
  if (!loc_cache) return -1;
  // Set before the supports are made, because the is-defined support takes it as an argument.
  extkit::SetField(base._fLocCache, loc_cache.get());
  extkit::SetField(e->_fPyEngine, py_engine);
  const SupportTypes& t = gSupportTypes;
  if (MakeSupport(e->_fIsDefinedSupport, t.is_defined, self, base._fLocCache) < 0 ||
      MakeSupport(e->_fTypingSupportImpl, t.typing, self, ana_mgr) < 0) {
    return -1;
  }
  // One object in two fields: the interface's field gives the typing support to code that knows
  // only CDeduceEngine, and the implementation keeps its own. Impl_destroy_impl destroys it
  // through just one of them.
  extkit::SetField(base._fTypingGenericSupport, e->_fTypingSupportImpl);
  // Made after the typing support, and before the callable support, which takes both of them.
  // Moving one of these calls forward would pass None to a constructor.
  if (MakeSupport(base._fDetailsStore, t.details_store, self, e->_fTypingSupportImpl) < 0 ||
      MakeSupport(base._fCallableSupport, t.callable, self, e->_fTypingSupportImpl,
                  base._fDetailsStore) < 0 ||
      MakeSupport(e->_fLiteralSupport, t.literal, self) < 0 ||
      MakeSupport(e->_fSpecialCasedTypesSupport, t.special_cases, self, e->_fTypingSupportImpl) <
          0) {
    return -1;
  }
  // Each row holds a reference to the field itself, so assigning through it in the loop sets the
  // engine's member. The name and size go to the cache's constructor.
  struct {
    PyObject*& field;
    const char* name;
    long size;
  } caches[] = {{e->_fResolvedCache, "_fResolvedCache", 40000},
                {e->_fInstanceScopeListCache, "_fInstanceScopeListCache", 40000},
                {e->_fImportStarAllCache, "_fImportStarAllCache", 2000},
                {e->_fLookupNameCache, "_fLookupNameCache", kLookupNameCacheSize}};
  for (auto& c : caches) {
    Ref cache(deducectx::NewContextAwareCache(c.name, c.size));
    if (!cache) return -1;
    extkit::SetField(c.field, cache.get());
  }
  extkit::SetField(e->_fBuiltinLocs, Py_None);
  Ref memo(PyDict_New());
  if (!memo) return -1;
  extkit::SetField(e->_fPrimaryLocForImportName, memo.get());
  e->_fDbgLogCacheMisses = 0;
  e->_fDbgSaveAllTermsResolved = 0;
  // Made new for each engine, as are the import-name memo and the counters, so running the
  // initializer again starts them from nothing.
  Ref terms(PySet_New(nullptr));
  if (!terms) return -1;
  extkit::SetField(e->_fDbgTermsResolved, terms.get());
  e->_fResolveCount = e->_fIncompleteResolveCount = e->_fResolveImplCount = 0;
  // The evaluator takes only the engine and looks up the place memo through it when a condition is
  // tested, so it would see a memo that is put in later.
  if (MakeSupport(base._fSimpleConditionEvaluator, &gSimpleConditionEvaluatorType, self) < 0) {
    return -1;
  }
  // The logger is the last field to be set. A context that a support's constructor asked for
  // during the steps above would get None as its logger.
  Ref log(extkit::TypedAttr(py_engine, "fLog", gBound.logger, "CLogger"));
  if (!log) return -1;
  extkit::SetField(base.fLog, log.get());
  return 0;
}

// The four caches, the instance lookups' memos, the import-name memo and the call
// support's own cache.
int ClearAllCaches(Impl* self) {
  for (PyObject* c : {self->_fResolvedCache, self->_fInstanceScopeListCache,
                      self->_fImportStarAllCache, self->_fLookupNameCache}) {
    // The first cache that fails ends the clearing, and those after it keep their entries. The
    // condition evaluator's cache is not part of this walk.
    deducectx::CContextAwareCache* cache = AsCache(c, "Clear");
    if (!cache || CacheMethods(cache)->Clear(cache) < 0) return -1;
  }
  // These two take no engine, so the memos they empty are not tied to the one being cleared, and
  // other engines in the process have to fill them again as well.
  ClearInstanceMemos();
  ClearResolveMemos();
  extkit::SetField(self->_fBuiltinLocs, Py_None);
  // A plain dictionary is emptied directly. Anything else that was put in the field has to offer a
  // Clear method, which is the name looked up in the other branch.
  if (PyDict_Check(self->_fPrimaryLocForImportName)) {
    PyDict_Clear(self->_fPrimaryLocForImportName);
  } else {
    Ref r(PyObject_CallMethodNoArgs(self->_fPrimaryLocForImportName, S.Clear));
    if (!r) return -1;
  }
  Ref r(PyObject_CallMethodNoArgs(self->base._fCallableSupport, S.Clear));
  if (!r) return -1;
  return 0;
}

// Destroys the nine objects the engine made, in order; the evaluator and the
// is-defined support are left alone.
int Impl_destroy_impl(Impl* self) {
  // Stops at the first object whose destroy fails and leaves the rest as they are. The fields keep
  // their references, so the engine still points to destroyed objects afterwards and must not be
  // used for inference.
  for (PyObject* o : {self->_fResolvedCache, self->_fInstanceScopeListCache,
                      self->_fImportStarAllCache, self->_fLookupNameCache,
                      self->base._fDetailsStore,
                      self->_fTypingSupportImpl, self->base._fCallableSupport,
                      self->_fLiteralSupport, self->_fSpecialCasedTypesSupport}) {
    if (DestroyObject(o) < 0) return -1;
  }
  return 0;
}

// The implementation's built methods, declared once; an engine derived in Python
// overrides the table entries of the overridable ones.
using ImplInit = Method<Impl_Init, "__init__", AsNone, Arg<"py_engine">, Arg<"ana_mgr">>;
using NewContext = Overridable<
    Impl_NewContext, "NewContext", AsObject<>,
    Record<NewContextArgs, Field<"end_time", &NewContextArgs::end_time>,
           Field<"dont_scan", &NewContextArgs::dont_scan, Truth>,
           Field<"terms_looked_for", &NewContextArgs::terms_looked_for>>>;
using ResolveToResult =
    Overridable<Impl_ResolveToResult, "ResolveToResult", AsObject<>,
                Arg<"fully_scoped", FullyScopedConv>, CtxOpt>;
using GetInstanceScopeList =
    Overridable<Impl_GetInstanceScopeList, "_GetInstanceScopeList", AsObject<>,
                Arg<"leaf_scope">, Arg<"fallback_leaf_loc">, Arg<"ctx", CtxConv>>;
using Resolve = Overridable<Impl_Resolve, "Resolve", AsObject<>,
                            Arg<"fully_scoped", FullyScopedConv>, CtxOpt>;
using ReplaceTypingConstructs =
    Overridable<Impl_ReplaceTypingConstructs, "_ReplaceTypingConstructs", AsObject<>,
                Arg<"resolved", SetConv>, Arg<"expanding_aliases", FrozenSetConv>,
                Arg<"ctx", CtxConv>>;
using EnsureTypingReplaced =
    Overridable<Impl_EnsureTypingReplaced, "_EnsureTypingReplaced", AsObject<>, Arg<"term">,
                Arg<"result", ResultConv>, Arg<"ctx", CtxConv>>;
using PopPrefixesFromWithinTypeHint =
    Overridable<Impl_PopPrefixesFromWithinTypeHint, "_PopPrefixesFromWithinTypeHint", AsObject<>,
                Arg<"single", SingleConv>, Arg<"ctx">>;
using TypeHintForResolved =
    Overridable<Impl_TypeHintForResolved, "_TypeHintForResolved", AsObject<>,
                Arg<"resolved", FrozenSetConv>, Arg<"scope", ScopeConv>, Arg<"ctx", CtxConv>>;
using ImplDestroyImpl = Method<Impl_destroy_impl, "_destroy_impl", AsNone>;
using ClearAll = Method<ClearAllCaches, "ClearAllCaches", AsNone>;
using IsNameBuiltin = Overridable<Impl_IsNameBuiltin, "IsNameBuiltin", AsBool,
                                  Arg<"term", FullyScopedConv>, Arg<"ctx">>;
using AllBasesResolved = Method<Impl_AllBasesResolved, "AllBasesResolved", AsBool,
                                Arg<"leaf_cls_resolved">, extkit::Opt<"ctx", InstanceOf<CtxType, true>>>;

// Not assigned to tp_methods in CreateCoreClasses, as the interface's table is; AddCoreMethods
// adds these to the published class in a later step. A method needs its row here to be seen from
// Python, and a slot in the table to be called from C++.
PyMethodDef gImplMethods[] = {
    NewContext::Def("A context for a top-level inference; release it with its Done."),
    ResolveToResult::Def("The result of resolving the expression."),
    Resolve::Def("The records of the expression, as a new set."),
    own::GetScopeRec::Def("The stored facts of the scope, scanned now or queued when missing."),
    own::GetLocForNameInImportNamespace::Def(),
    GetInstanceScopeList::Def(),
    PopPrefixesFromWithinTypeHint::Def(),
    own::ReduceResolved::Def(),
    TypeHintForResolved::Def(),
    ReplaceTypingConstructs::Def("Replaces the typing constructs of the set in place."),
    EnsureTypingReplaced::Def("The result's records with typing constructs replaced (memoized)."),
    own::LookupName::Def(),
    own::SingleResolvedIter::Def(),
    own::SingleIterFromLookupResults::Def(),
    IsNameBuiltin::Def(),
    own::_GetTypeAliasScopeRec::Def(),
    own::_GetDefLineScopeRec::Def(),
    own::_SingleResolvedInfo::Def(),
    own::ResolveInImportNamespace::Def(),
    own::_UnwrapTermAndPopPrefixes::Def(),
    own::_ResolveImpl::Def(),
    own::_ResolveInitialPart::Def(),
    own::_ResolveGetItem::Def(),
    own::_ResolveIterItem::Def(),
    own::_ResolveGetAttr::Def(),
    own::_ResolveCall::Def(),
    own::_AddResolvedsForSingleCallable::Def(),
    own::_TransformContextManagerReturn::Def(),
    own::_IsDecoratedWithContextManager::Def(),
    own::_ExtractYieldTypeFromIteratorOrGenerator::Def(),
    own::_ResolvePossibleUnionTypeHint::Def(),
    own::_ResolveKnownTypeVarBinding::Def(),
    own::IsStdlibModule::Def(),
    own::_ResolveUsingLookupName::Def(),
    own::_ResolveImplicitTypeAlias::Def(),
    own::_AddResolvedsForPlainEquiv::Def(),
    own::_AddResolvedsForExpressionEquiv::Def(),
    own::_ResolveNode::Def(),
    own::_AddResolvedsForOperatorExpressionNode::Def(),
    own::_FindResolvedForOrTypingUnionExpr::Def(),
    own::_FindResolvedForUnaryOperator::Def(),
    own::_FindResolvedsForSlotResult::Def(),
    own::_AddResolvedsForDefInfoBytes::Def(),
    own::_AddResolvedsForClassInfoBytes::Def(),
    own::_AddResolvedsForTypeHint::Def(),
    own::_FindConstructorOfInstance::Def(),
    own::_AddResolvedsForProperty::Def(),
    own::IsSingleResolvedProperty::Def(),
    own::_AddResolvedsForInstanceName::Def(),
    own::_LookupMultiPartName::Def(),
    own::_LookupSinglePartName::Def(),
    own::_BuildInstanceScopeList::Def(),
    own::ScopeRecIter::Def(),
    own::_IsSingleNameToLookup::Def(),
    own::_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes::Def(),
    own::GetIsDef::Def(),
    own::_IsDefinedInBytes::Def(),
    own::_GetClassNameOfClassOrInstance::Def(),
    own::ResolveHint::Def(),
    own::_ResolveHintImpl::Def(),
    own::_GetDetailsForSubscriptableHintTerm::Def(),
    own::_AddResolvedsForNonHintAsHint::Def(),
    own::_AddResolvedsForHintTypeVar::Def(),
    own::GetDefsInvokedWhenCalled::Def(),
    ImplDestroyImpl::Def(),
    ClearAll::Def("Empties the resolved-results, instance-scope and import caches."),
    AllBasesResolved::Def(),
    extkit::kEndMethods};

#define DE_IMPL_MEMBER(name) EXTKIT_READONLY_OBJECT(Impl, name)

// The member pointer is a template argument, so one body serves the three counters and needs no
// closure. The rows that use it have a null setter, which makes the counters read-only from
// Python.
template <Py_ssize_t Impl::*Field>
PyObject* GetCounter(PyObject* self, void*) {
  return PyLong_FromSsize_t(AsImpl(self)->*Field);
}

// The field definitions are named constants with static storage because the rows below keep their
// addresses for as long as the class exists.
const extkit::CField kLogCacheMissesField{offsetof(Impl, _fDbgLogCacheMisses)};
const extkit::CField kSaveAllTermsField{offsetof(Impl, _fDbgSaveAllTermsResolved)};

PyGetSetDef gImplGetSet[] = {
    DE_IMPL_MEMBER(_fAnalysisFactory),
    DE_IMPL_MEMBER(_fInfoCache),
    DE_IMPL_MEMBER(_fPyEngine),
    DE_IMPL_MEMBER(_fIsDefinedSupport),
    DE_IMPL_MEMBER(_fTypingSupportImpl),
    DE_IMPL_MEMBER(_fLiteralSupport),
    DE_IMPL_MEMBER(_fSpecialCasedTypesSupport),
    DE_IMPL_MEMBER(_fResolvedCache),
    DE_IMPL_MEMBER(_fInstanceScopeListCache),
    DE_IMPL_MEMBER(_fImportStarAllCache),
    DE_IMPL_MEMBER(_fLookupNameCache),
    DE_IMPL_MEMBER(_fBuiltinLocs),
    DE_IMPL_MEMBER(_fPrimaryBuiltinLoc),
    DE_IMPL_MEMBER(_fPrimaryLocForImportName),
    extkit::FlagFieldDef("_fDbgLogCacheMisses", &kLogCacheMissesField, nullptr),
    extkit::FlagFieldDef("_fDbgSaveAllTermsResolved", &kSaveAllTermsField, nullptr),
    DE_IMPL_MEMBER(_fDbgTermsResolved),
    {"_fResolveCount", GetCounter<&Impl::_fResolveCount>, nullptr, nullptr, nullptr},
    {"_fIncompleteResolveCount", GetCounter<&Impl::_fIncompleteResolveCount>, nullptr, nullptr,
     nullptr},
    {"_fResolveImplCount", GetCounter<&Impl::_fResolveImplCount>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// The classes are published from base to derived, and each table must be complete before its class
// is published. It needs the destroyable module's shared table bound first, since both the parent
// type and the inherited methods come from there.
int CreateCoreClasses(PyObject* m) {
  gEngineVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& e = gDeduceEngineType;
  e.tp_base = &DestroyableType();
  e.tp_new = Engine_new;
  e.tp_init = Engine_init;
  e.tp_traverse = EngineFields::Traverse;
  e.tp_clear = EngineFields::Clear;
  e.tp_dealloc = EngineFields::Dealloc;
  e.tp_methods = gEngineMethods;
  e.tp_getset = gEngineGetSet;
  e.tp_doc = "The inference engine's interface: every operation raises NotImplementedError\n"
             "until an implementation overrides it.";
  if (extkit::PublishType(m, &e, &gEngineVtab) < 0) return -1;
  gEvaluatorVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& c = gSimpleConditionEvaluatorType;
  c.tp_base = &DestroyableType();
  c.tp_new = Evaluator_new;
  // The initializer is generated from the declaration of Evaluator_Init, which checks and names
  // its arguments; the string is the class name for its error messages.
  c.tp_init = EvaluatorInit::Init<"CSimpleConditionEvaluator">;
  c.tp_traverse = EvaluatorFields::Traverse;
  c.tp_clear = EvaluatorFields::Clear;
  c.tp_dealloc = EvaluatorFields::Dealloc;
  c.tp_getset = gEvaluatorGetSet;
  c.tp_doc = "Evaluates the conditions of conditional info-bytes entries, with a cache.";
  if (extkit::PublishType(m, &c, &gEvaluatorVtab) < 0) return -1;
  // Copies the finished interface table, inherited methods included, and the lines after it
  // replace the operations one by one. All sixteen are replaced; a slot added to the interface but
  // not listed here would go on raising NotImplementedError. Copying later would undo the
  // replacements.
  gImplVtab.base = gEngineVtab;
  gImplVtab.base.NewContext = NewContext::Entry;
  gImplVtab.base.ResolveToResult = ResolveToResult::Entry;
  gImplVtab.base.Resolve = Resolve::Entry;
  gImplVtab.base._GetInstanceScopeList = GetInstanceScopeList::Entry;
  gImplVtab.base.IsNameBuiltin = IsNameBuiltin::Entry;
  gImplVtab.base._ReplaceTypingConstructs = ReplaceTypingConstructs::Entry;
  gImplVtab.base._EnsureTypingReplaced = EnsureTypingReplaced::Entry;
  gImplVtab.base._PopPrefixesFromWithinTypeHint = PopPrefixesFromWithinTypeHint::Entry;
  gImplVtab.base._TypeHintForResolved = TypeHintForResolved::Entry;
  // This slot has the interface's signature, without keep_logical_index, so it gets a body of its
  // own. The method seen from Python is the wider form, which has a separate slot in the
  // implementation's own table.
  gImplVtab.base._SingleResolvedInfo = Impl_SingleResolvedInfo;
  gImplVtab.base.GetScopeRec = own::GetScopeRec::Entry;
  gImplVtab.base.LookupName = own::LookupName::Entry;
  gImplVtab.base.SingleResolvedIter = own::SingleResolvedIter::Entry;
  gImplVtab.base.SingleIterFromLookupResults = own::SingleIterFromLookupResults::Entry;
  gImplVtab.base.ReduceResolved = own::ReduceResolved::Entry;
  gImplVtab.base.GetLocForNameInImportNamespace = own::GetLocForNameInImportNamespace::Entry;
  PyTypeObject& t = gTurboDeduceEngineImplType;
  t.tp_base = &gDeduceEngineType;
  t.tp_new = Impl_new;
  t.tp_init = ImplInit::Init<"CTurboDeduceEngineImpl">;
  t.tp_traverse = Impl_traverse;
  t.tp_clear = Impl_clear;
  t.tp_dealloc = Impl_dealloc;
  t.tp_getset = gImplGetSet;
  t.tp_doc = "The inference engine.";
  return extkit::PublishType(m, &t, &gImplVtab);
}

int AddCoreMethods() {
  if (extkit::InternAll(kNames) < 0) return -1;
  // Releases the tuple of an earlier call, if there was one, after the new one is in place, so
  // running this twice leaks nothing. The names and the tuple come before the methods, whose
  // bodies use them.
  Py_XSETREF(S.empty_tuple, PyTuple_New(0));
  if (!S.empty_tuple) return -1;
  if (extkit::AddMethods(&gTurboDeduceEngineImplType, gImplMethods) < 0) return -1;
  return extkit::AddMethods(&gSimpleConditionEvaluatorType, gEvaluatorMethods);
}

int BindArgumentClasses() {
  symrec::FullyScopedNameClass fully_scoped;
  symrec::SingleResolvedInfoClass single;
  extkit::ImportedClass<symrec::CKindFilter, symrec::CKindFilter_vtab> kind_filter;
  if (fully_scoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0 ||
      single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      kind_filter.Bind(symrec::kModuleName, "CKindFilter") < 0) {
    return -1;
  }
  // The three pointers are set only after all three classes were found, so a failed import leaves
  // them as they were and never half changed.
  gFullyScopedType = fully_scoped.type;
  gSingleType = single.type;
  gKindFilterType = kind_filter.type;
  return 0;
}

// Unlike BindArgumentClasses, this fills the shared structure step by step, and a failure leaves
// the earlier entries set. The caller has to treat the load as failed then and create no engine.
int BindEvaluatorServices() {
  Bound& b = gBound;
  if (b.loc_cache.Bind(placememo::kModuleName, "CPlaceMemo") < 0) return -1;
  b.info_cache = extkit::ImportType(scoperec::kModuleName, "CInfoCache", sizeof(scoperec::CInfoCache));
  if (!b.info_cache) return -1;
  // Taken from a table of another module and not imported here, so that table must be bound before
  // this function is called.
  b.logger = quickget::gShared.logger.type;
  using extkit::Import;
  if (Import(symrec::kModuleName, symrec::kObjectForStringLiteral, b.ObjectForStringLiteral) < 0 ||
      Import(quickget::kModuleName, quickget::kTokenize, b.Tokenize) < 0) {
    return -1;
  }
  return Import(textkit::kModuleName, textkit::kAsUtf8, b.AsUtf8);
}

// Defined with size and flags only; the functions and tables are set in CreateCoreClasses, so the
// type is not usable before that. It allows derivation, which the implementation class needs.
PyTypeObject gDeduceEngineType = extkit::StaticType(
    "pysource.deduceengine.CDeduceEngine", sizeof(CDeduceEngine),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
// Leaves out the flag that permits derived classes. This is what allows the evaluator's table to
// hold the bodies directly, as no Python override can exist.
PyTypeObject gSimpleConditionEvaluatorType = extkit::StaticType(
    "pysource.deduceengine.CSimpleConditionEvaluator", sizeof(CSimpleConditionEvaluator),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gTurboDeduceEngineImplType = extkit::StaticType(
    "pysource.deduceengine.CTurboDeduceEngineImpl", sizeof(CTurboDeduceEngineImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
// Impl_Init calls these types to make the supports, so they have to be set before the first
// implementation object is initialized.
SupportTypes gSupportTypes;

}  // namespace deduceengine
