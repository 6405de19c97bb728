// pysource.treeprobe scope-facts walker: the walker that records, per logical line,
// the names defined and loaded, imports, arguments and type equivalences.
#include "pysource/treeprobe/internal.h"

#include "extkit/pairslots.h"

#include <new>

namespace treeprobe {
// Records facts about one logical line of Python by walking its syntax tree. Walk stores the line,
// visits the root through the method table, writes the names gathered as loaded and returns the
// walker to idle. _VisitNode counts the visit against two limits and picks a visitor by the node's
// class, and visitors call back through the same table. Two context flags, saved and restored
// around a visit, tell names being bound from names being read. _TypeEquivForNode turns an
// expression into info bytes, and facts reach the line as pairs of a name and such bytes.
static PyObject* NodeWalker_Walk(CNodeWalker* self, PyObject* node, PyObject* logical);
// Declared ahead because kNodeWalkerVtab lists the operations before many of their bodies appear,
// and because several fast paths compare a table entry with the function here before they take a
// shorter way.
static PyObject* NodeWalker_ProcessNamesFound(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitChildren(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_RaiseIfNotInstance(CNodeWalker* self, PyObject* node, PyObject* cls);
static PyObject* NodeWalker_VisitNode(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitStoreContextNode(CNodeWalker* self, PyObject* node, int within_sub_expr);
static PyObject* NodeWalker_VisitLoadContextNode(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitCompForNode(CNodeWalker* self, PyObject* node);
// trailer_i is the step of the chain that node stands at: -1 for the atom itself, otherwise the
// index of the trailer holding the name. For «a.b.c» the atom a comes with -1, b with 0 and c with
// 1.
static PyObject* NodeWalker_VisitNameLiteral(CNodeWalker* self, PyObject* node, PyObject* atom_node, PyObject* all_trailers, Py_ssize_t trailer_i);
static PyObject* NodeWalker_VisitDottedName(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_ProcessLoadName(CNodeWalker* self, PyObject* name);
static PyObject* NodeWalker_VisitImportNames(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitFromImport(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitExprStmt(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitWithItem(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitFuncdef(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitLambdaExpr(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_ProcessLambdaDefiningArgList(CNodeWalker* self, PyObject* arg_list);
static PyObject* NodeWalker_VisitGlobalStmt(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitNonlocalStmt(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitParameters(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_ProcessDefiningArgList(CNodeWalker* self, PyObject* arg_list);
static PyObject* NodeWalker_VisitAssignment(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitForStmt(CNodeWalker* self, PyObject* node);
// extra_trailer is text to be put after the value, such as a subscript, or None when the target
// receives the value itself.
static PyObject* NodeWalker_ProcessTargets(CNodeWalker* self, PyObject* lhs, PyObject* rhs, PyObject* extra_trailer);
static PyObject* NodeWalker_VisitAugAssign(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitAnnotatedAssign(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitReturn(CNodeWalker* self, PyObject* return_stmt);
static PyObject* NodeWalker_VisitYield(CNodeWalker* self, PyObject* yield_expr);
static PyObject* NodeWalker_VisitPossibleDiscardCallResultStatement(CNodeWalker* self, PyObject* atom, PyObject* all_trailers);
static PyObject* NodeWalker_VisitPower(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitAtomExpr(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitAtomPlusTrailers(CNodeWalker* self, PyObject* atom_node, PyObject* all_trailers);
static PyObject* NodeWalker_VisitCall(CNodeWalker* self, PyObject* atom, PyObject* prev_trailers, PyObject* arglist);
static PyObject* NodeWalker_ProcessFunctionCall(CNodeWalker* self, PyObject* initial_expr, PyObject* trailer_bytes, PyObject* arg_list);
static PyObject* NodeWalker_VisitSingleDecorator(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_ProcessIsInstanceCall(CNodeWalker* self, PyObject* arg_list);
static PyObject* NodeWalker_VisitClassdef(CNodeWalker* self, PyObject* classdef_node);
static PyObject* NodeWalker_VisitExceptClause(CNodeWalker* self, PyObject* exc_clause);
static PyObject* NodeWalker_AppendEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* extra_trailer);
static PyObject* NodeWalker_AppendSubscriptedEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* subscript);
static PyObject* NodeWalker_AddNodeInfoStr(CNodeWalker* self, PyObject* name_node, PyObject* istr);
static PyObject* NodeWalker_TypeEquivForNode(CNodeWalker* self, PyObject* node, PyObject* extra_trailer);
static PyObject* NodeWalker_InfoBytesForStringLiteral(CNodeWalker* self, PyObject* string_literal);
static PyObject* NodeWalker_TypeEquivForOperatorExpression(CNodeWalker* self, PyObject* op_expr);
static PyObject* NodeWalker_VisitNamedExpr(CNodeWalker* self, PyObject* node);
static PyObject* NodeWalker_VisitCaseStmt(CNodeWalker* self, PyObject* case_stmt);
static PyObject* NodeWalker_VisitMatchStmt(CNodeWalker* self, PyObject* match_stmt);
static PyObject* NodeWalker_VisitPatternNode(CNodeWalker* self, PyObject* pattern_node);
static PyObject* NodeWalker_VisitTypeParameter(CNodeWalker* self, PyObject* type_param);
static PyObject* NodeWalker_VisitTypeAliasStmt(CNodeWalker* self, PyObject* type_alias_stmt);
static PyObject* NodeWalker_AddNameDefined(CNodeWalker* self, PyObject* name);
static PyObject* NodeWalker_AddArgNameDefined(CNodeWalker* self, PyObject* name);
static PyObject* NodeWalker_AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* equiv);
static PyObject* NodeWalker_AddArgInfoBytes(CNodeWalker* self, PyObject* name, PyObject* ibytes);

// ---------------------------------------------------------------------------
// The texts the walker writes or compares, made when the first walker is made, and
// the module constants it reads.

struct WalkerSymbols {
  // This module's typed literals of the list, tuple and dict instances.
  PyObject* list_instance = nullptr;
  // Like list_instance and dict_instance this starts out null and is filled by ModuleConstant at
  // the first use, not by BindWalkerSymbols. Read it through ModuleConstant, since the bare field
  // may still be null.
  PyObject* tuple_instance = nullptr;
  PyObject* dict_instance = nullptr;
  // Byte texts the visitors put into pairs.
  PyObject* star = nullptr;         // b"*"
  // Ends the info of a star import: «from os import *» gives the from-import prefix, then "os",
  // then this text, recorded under the name "*".
  PyObject* space_star = nullptr;   // b" *"
  PyObject* space = nullptr;        // b" "
  PyObject* lsqb = nullptr;         // b"["
  PyObject* rsqb = nullptr;         // b"]"
  // Follows the text of a with item's expression to name what its target receives: in «with
  // open(p) as f» the name f is made equivalent to the expression followed by this call.
  PyObject* enter = nullptr;        // b".__enter__()"
  PyObject* kw_return = nullptr;    // b"return"
  PyObject* kw_yield = nullptr;     // b"yield"
  PyObject* from_space = nullptr;   // b"from "
  // Stands for the trailers of a call that has none before it, and for the equivalent of a yielded
  // value that gives none. It differs from None, which makes ProcessCall leave out the call's
  // record.
  PyObject* empty = nullptr;        // b""
  // These three are str while the texts above are bytes, because they are compared with node
  // texts, which are str.
  PyObject* text_none = nullptr;    // the name texts that are never recorded
  PyObject* text_true = nullptr;
  PyObject* text_false = nullptr;
  // Set after the last text is made, so that a later call of BindWalkerSymbols returns at once.
  bool bound = false;
};
// One set for the whole process, shared by the walkers. The references are held and not given back
// in this file.
static WalkerSymbols W;

// Returns 0, or -1 with an exception set. It may be called again after a failure: slots already
// filled are skipped and the rest are tried. Visitors that read W call it first, although making a
// walker has normally done so, because it costs one test once the texts exist.
static int BindWalkerSymbols() {
  if (W.bound) return 0;
  struct Text {
    PyObject** slot;
    const char* bytes;
  };
  const Text texts[] = {{&W.star, "*"},          {&W.space_star, " *"}, {&W.space, " "},
                        {&W.lsqb, "["},          {&W.rsqb, "]"},        {&W.enter, ".__enter__()"},
                        {&W.kw_return, "return"}, {&W.kw_yield, "yield"}, {&W.from_space, "from "},
                        {&W.empty, ""}};
  for (const Text& t : texts) {
    // The test of the slot keeps a text made by an earlier, failed call; making it again would
    // lose the reference to the first one.
    if (!*t.slot && !(*t.slot = PyBytes_FromString(t.bytes))) return -1;
  }
  const Text names[] = {{&W.text_none, "None"}, {&W.text_true, "True"}, {&W.text_false, "False"}};
  for (const Text& t : names) {
    if (!*t.slot && !(*t.slot = PyUnicode_InternFromString(t.bytes))) return -1;
  }
  W.bound = true;
  return 0;
}

// Whether a node text names a constant (None, True or False): a str of one of their
// names, *is_none telling which.  No other text names one, None and bytes among them.
static bool IsConstantName(PyObject* text, bool* is_none) {
  *is_none = false;
  // Returning here keeps the comparisons below to str objects, so None and bytes texts are
  // ordinary answers of false and not errors.
  if (!PyUnicode_Check(text)) return false;
  *is_none = SameStr(text, W.text_none);
  return *is_none || SameStr(text, W.text_true) || SameStr(text, W.text_false);
}

// A typed-literal constant of this module, read once from the module.
static PyObject* ModuleConstant(PyObject** slot, const char* name) {
  // The result is borrowed from the slot, which is why a caller that returns it takes a new
  // reference. Null means that the lookup failed with an exception set.
  return Lookup(slot, kModuleName, name);
}

// The packing operations; AttributeError while symrec has none.
static symrec::_CPackedOps* PackedOps(const char* op) {
  // Two things can be absent: the pointer to the variable of the other module, and the value in
  // that variable, which may be null or None. Both end in the same AttributeError naming the
  // operation wanted.
  symrec::_CPackedOps* ops = gSymrec.packedops ? *gSymrec.packedops : nullptr;
  if (!ops || reinterpret_cast<PyObject*>(ops) == Py_None) {
    extkit::RaiseNoneAttribute(op);
    return nullptr;
  }
  return ops;
}

// ---------------------------------------------------------------------------
// Small helpers of the visitors.

static inline CNodeWalker* AsWalker(PyObject* o) { return reinterpret_cast<CNodeWalker*>(o); }
// Visitors reach one another through this table and not by direct calls, so a walker whose table
// holds other entries walks with them. Code that steps past a table entry to save a call must
// first check that the entry is the function of this file, as NodeWalker_VisitNode and
// VisitCallAfter do.
static inline const CNodeWalker_vtab* Ops(CNodeWalker* self) { return self->vtab; }

// `node` as a node of class `type` for an operation that reads it with `accessor`:
// None fails as attribute access on None does, another class as a conversion does.
static bool NodeIs(PyObject* node, PyTypeObject& type, const char* accessor) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute(accessor);
    return false;
  }
  if (IsExpectedA(node, type)) return true;
  extkit::RaiseCannotConvert(node, type.tp_name);
  return false;
}

// The walker's converter, or null with AttributeError naming `op` when the walker has
// none (it was allocated but never initialized).
static CNodeToTextConverter* Converter(CNodeWalker* self, const char* op) {
  // Construction stores None in the field and NodeWalker_Init replaces it with a converter, so
  // None is the state to expect here for a walker whose __init__ did not run.
  if (self->_fToText == Py_None || !self->_fToText) {
    extkit::RaiseNoneAttribute(op);
    return nullptr;
  }
  auto* conv = reinterpret_cast<CNodeToTextConverter*>(self->_fToText);
  // A converter object without a table has nothing to call, and its operations are reached through
  // that pointer. It is reported as an exception here before a caller can follow the null.
  if (!conv->vtab) {
    PyErr_Format(PyExc_NotImplementedError, "CNodeToTextConverter.%s", op);
    return nullptr;
  }
  return conv;
}

// The UTF-8 texts of token names, kept by the identity of the name's str: the walk
// renders the same names in line after line (the callees of calls, the targets of
// assignments), and no reader tells bytes that several lines hold from fresh ones.
// None stands in for the second object of the key.
static extkit::PairSlots<1024> gTokenNameBytes;

// The converter's text of `node` when it is a name leaf holding a token's text (an
// exact name leaf with an interned ASCII str), which it renders as those characters
// whatever the options: 1 with the kept bytes in *out, 0 for any other node (and while
// the converter would print its depth message), -1 on failure.
static int TokenNameBytes(CNodeToTextConverter* conv, PyObject* node, Ref* out) {
  // The test is for the exact class: a derived class may render its text in its own way, so such a
  // node goes to the converter.
  if (!Py_IS_TYPE(node, &gNameLiteralType)) return 0;
  PyObject* text = AsNode(node)->fText;
  // Interning is what makes the identity of the str a usable key, since the same name then comes
  // back as the same object. Compact ASCII makes its characters their own UTF-8 form, so they can
  // be copied without encoding.
  if (!PyUnicode_CheckExact(text) || !PyUnicode_CHECK_INTERNED(text) ||
      !PyUnicode_IS_COMPACT_ASCII(text)) {
    return 0;
  }
  // A converter with another TextForNode, or one past its depth limit, must handle the node
  // itself; answering from the kept bytes would hide what it does in those cases.
  if (conv->vtab->TextForNode != Conv_TextForNode || conv->_fRecursionDepth > conv->_fMaxDepth) {
    return 0;
  }
  if (PyObject* kept = gTokenNameBytes.Find(text, Py_None)) {
    *out = Ref::borrow(kept);
    return 1;
  }
  // For the name «total» this copies the five characters straight out of the str. No text
  // conversion is run.
  Ref bytes(PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(text)),
                                      PyUnicode_GET_LENGTH(text)));
  if (!bytes) return -1;
  // The result is handed back in *out whatever becomes of the slot, so a name that is pushed out
  // later merely has its bytes made again.
  gTokenNameBytes.Keep(text, Py_None, bytes.get());
  *out = std::move(bytes);
  return 1;
}

// TextForNode of the walker's converter with its default options.
static PyObject* TextFor(CNodeWalker* self, PyObject* node) {
  CNodeToTextConverter* conv = Converter(self, "TextForNode");
  if (!conv) return nullptr;
  Ref kept;
  // Three outcomes share one test: 0 goes on to the converter, -1 returns null with the exception
  // already set, and 1 gives the caller the kept bytes as a new reference.
  if (const int r = TokenNameBytes(conv, node, &kept)) return r < 0 ? nullptr : kept.release();
  return conv->vtab->TextForNode(conv, node, nullptr);
}

// Visits `node` through the table and drops the result; false with an exception set.
bool Visit(CNodeWalker* self, PyObject* node) {
  // Goes through _VisitNode of the table, so that nested visits are counted against the limits of
  // the walk like the first one. The context flags stay as the caller left them.
  Ref r(Ops(self)->_VisitNode(self, node));
  return static_cast<bool>(r);
}

static bool IsNone(const Ref& r) { return r.get() == Py_None; }

// Bounds the recursion of the operations that descend lists and targets given by a
// caller, which need not be trees (a list may hold itself).
class RecursionGuard {
 public:
  // Py_EnterRecursiveCall returns 0 when the depth is allowed; otherwise it has set
  // RecursionError, and the caller has to test entered() and return null.
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    // Leaves the call only when it was entered: a refused entry was not counted, so leaving it
    // would lower the interpreter's depth by one too many.
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// ---------------------------------------------------------------------------
// The four recording operations: every fact of a walk reaches the line through them.

// The UTF-8 form of a text (None for None): the walker's own texts are bytes already,
// taken as they are without the call.
static PyObject* Utf8Form(PyObject* text) {
  // The exact class is required, so a subclass of bytes still goes through AsUtf8. The caller owns
  // a reference in either case and releases it in the same way.
  if (PyBytes_CheckExact(text)) return Py_NewRef(text);
  return gFunctions.AsUtf8(text, nullptr);
}

// The UTF-8 form of a name or info text; None is refused like any other non-text, as
// no pair may carry it.
static PyObject* PairText(PyObject* text) {
  if (text == Py_None) {
    extkit::RaiseExpected("bytes or str", text);
    return nullptr;
  }
  return Utf8Form(text);
}

// Shared by the two kinds of pair, chosen by arg_list. The line is checked first, then the name,
// then the info, and nothing is appended until both texts have been converted, so a failure leaves
// the line as it was.
static PyObject* AppendPair(CNodeWalker* self, PyObject* name, PyObject* info, bool arg_list) {
  // None here means that no walk is running. The message names the line's method that would have
  // been called, as attribute access on None would.
  if (self->_fLogical == Py_None) {
    extkit::RaiseNoneAttribute(arg_list ? "AppendArgTypeEquiv" : "AppendTypeEquiv");
    return nullptr;
  }
  Ref name_bytes(PairText(name));
  if (!name_bytes) return nullptr;
  Ref info_bytes(PairText(info));
  if (!info_bytes) return nullptr;
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(self->_fLogical);
  return arg_list ? line->vtab->AppendArgTypeEquiv(line, name_bytes.get(), info_bytes.get())
                  : line->vtab->AppendTypeEquiv(line, name_bytes.get(), info_bytes.get());
}

static PyObject* NodeWalker_AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* equiv) {
  return AppendPair(self, name, equiv, false);
}

// A definition is an ordinary pair whose info is the bare set prefix. «x = y» thus gives a pair of
// x with that prefix, and a further pair with the equivalent of y. Going through _AddTypeEquiv
// lets one table entry see definitions and equivalents alike.
static PyObject* NodeWalker_AddNameDefined(CNodeWalker* self, PyObject* name) {
  return Ops(self)->_AddTypeEquiv(self, name, *gSymrec.kSetPrefix);
}

// Writes to the line's list of argument pairs, which is apart from the list of type equivalents.
// Parameters of a def and type parameters of a line that opens a scope go there.
static PyObject* NodeWalker_AddArgInfoBytes(CNodeWalker* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self, name, ibytes, true);
}

// The counterpart of _AddNameDefined for parameters: the same set prefix as info, but in the
// argument list of the line.
static PyObject* NodeWalker_AddArgNameDefined(CNodeWalker* self, PyObject* name) {
  return Ops(self)->_AddArgInfoBytes(self, name, *gSymrec.kSetPrefix);
}

// ---------------------------------------------------------------------------
// The walk of one line.

// The names a walk loaded, each once, in the order of their first load: a set with a
// dict's rule of sameness (the same object, or an equal hash and ==).  A line loads two
// names or so, so the entries are searched in turn and the storage kept from line to
// line; past kLinear of them an index of their hashes keeps a long line's loads linear.
//
// A text (an exact str, or the ASCII bytes of a chain's text standing for the str of
// them, which the walk records as bytes) is told from another text by its characters,
// after the hashes when both are made, and hashed only when the index or a name of
// another class needs it: the hash of ASCII bytes is that of their str.
class LoadedNames {
 public:
  LoadedNames() = default;
  LoadedNames(const LoadedNames&) = delete;
  LoadedNames& operator=(const LoadedNames&) = delete;
  ~LoadedNames() { Clear(); }

  // Adds `name` unless it is held: 0, or -1 with the exception of its hash or of a
  // comparison.
  int Add(PyObject* name) {
    Entry key{-1, name, false};
    if (PyUnicode_CheckExact(name)) {
      // Reads the hash stored in the str without asking for it to be made. A short line is
      // searched by comparing characters, so many names never need a hash.
      key.hash = reinterpret_cast<PyASCIIObject*>(name)->hash;  // -1 while not made
    } else if ((key.hash = PyObject_Hash(name)) == -1) {
      return -1;
    }
    return AddKey(key);
  }

  // Adds the chain text of the ASCII bytes `chain` unless its str is held: as Add of
  // that str.
  int AddChain(PyObject* chain) { return AddKey(Entry{-1, chain, true}); }

  size_t Size() const { return entries_.size(); }
  // The name of entry i, borrowed: a chain's text as its bytes.
  PyObject* At(size_t i) const { return entries_[i].name; }

  // Drops every name.  The entries are detached first, as releasing a name may run code
  // that loads one again; their storage serves again when nothing was.
  void Clear() {
    if (entries_.empty()) return;
    // The version goes up before anything is released, so a search that is in progress further up
    // the stack sees the change and starts again.
    ++version_;
    std::vector<Entry> old;
    // After the swap the set is empty and consistent, and `old` alone knows the entries. Code run
    // by a release below can add names without meeting half-released ones.
    old.swap(entries_);
    slots_.clear();
    for (const Entry& e : old) Py_DECREF(e.name);
    old.clear();
    // Clearing the vector keeps its storage, and the swap gives it back. A line that loaded 20
    // names leaves room for 32 to the next line. If a release added names meanwhile, those are
    // kept and the old storage is freed.
    if (entries_.empty()) entries_.swap(old);
  }

  // Reports the names to the collector. They are owned by this object, which is no Python object
  // itself, so the walker's traverse has to pass on to here.
  int Traverse(visitproc visit, void* arg) const {
    for (const Entry& e : entries_) Py_VISIT(e.name);
    return 0;
  }

 private:
  // Up to 16 entries are searched one after another with no index. The seventeenth builds one of
  // 64 slots.
  static constexpr size_t kLinear = 16;
  struct Entry {
    Py_hash_t hash;  // -1 for a text not hashed yet
    PyObject* name;
    bool chain;      // `name` is the ASCII bytes of a chain's text

    // Text entries can be compared by characters without running Python code; entries of other
    // classes need == and thus may run code that changes the set.
    bool IsText() const { return chain || PyUnicode_CheckExact(name); }
    // The hash, a text's made when first asked for; a text's hash cannot fail.
    Py_hash_t Hash() {
      // The value is stored in the entry, so a key hashed during the search carries its hash into
      // the set when it is added.
      if (hash == -1) hash = PyObject_Hash(name);
      return hash;
    }
    // The str the entry stands for, new.
    PyObject* Str() const {
      // Makes a str for a chain entry because the comparison with a name of another class must see
      // what Python code would see, a str and not its bytes.
      return chain ? PyUnicode_FromStringAndSize(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name))
                   : Py_NewRef(name);
    }
  };

  // Takes its own copy of the key on purpose: Holds may fill in the hash, and that filled copy is
  // what is stored.
  int AddKey(Entry key) {
    const int held = Holds(key);
    // A name already held is success and changes nothing, so the first load decides its place in
    // the order.
    if (held != 0) return held < 0 ? -1 : 0;
    // The storage for one more entry, and its index, first: nothing fails once the
    // entry is in.
    try {
      if (entries_.size() == entries_.capacity()) {
        // Capacity goes 0, 8, 16, 32 and then doubles. Reserving here means that push_back below
        // does not allocate and cannot throw after the reference was taken.
        entries_.reserve(std::max<size_t>(8, 2 * entries_.size()));
      }
      if (entries_.size() + 1 > kLinear) ReserveIndex(entries_.size() + 1);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return -1;
    }
    // The reference is taken after the steps that can fail, so the error path above has nothing to
    // release.
    Py_INCREF(key.name);
    entries_.push_back(key);
    ++version_;
    // ReserveIndex has entered the older entries if it built the index just now; the new one was
    // not in the vector then and is placed here. For the seventeenth name that means 16 placed
    // there and one here.
    if (entries_.size() > kLinear) Place(entries_.size() - 1);
    return 0;
  }

  // Whether two texts hold the same characters.
  static bool SameText(const Entry& a, const Entry& b) {
    // Two str entries are left to SameStr. The code below thus has at least one chain entry, which
    // `bytes` names, while `other` may be of either kind.
    if (!a.chain && !b.chain) return SameStr(a.name, b.name);
    const Entry& bytes = a.chain ? a : b;
    const Entry& other = a.chain ? b : a;
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes.name);
    const void* chars;
    if (other.chain) {
      if (PyBytes_GET_SIZE(other.name) != n) return false;
      chars = PyBytes_AS_STRING(other.name);
    } else {
      // A str that is not compact ASCII cannot equal ASCII bytes, and different lengths settle it
      // as well. Once both pass, the character data of the str has one byte for each character and
      // can be compared with memcmp.
      if (!PyUnicode_IS_COMPACT_ASCII(other.name) || PyUnicode_GET_LENGTH(other.name) != n) {
        return false;
      }
      chars = PyUnicode_DATA(other.name);
    }
    return memcmp(PyBytes_AS_STRING(bytes.name), chars, static_cast<size_t>(n)) == 0;
  }

  // Whether entry `i` is `key`: 1, 0 or -1.  A comparison may run code.
  int Same(size_t i, Entry& key) {
    // The reference into the vector is valid until code runs that may change the vector. It is not
    // used again after the comparison at the end, which is the step that can do so.
    Entry& e = entries_[i];
    // One object is one name only as the same kind: a chain's bytes given back as a
    // bytes name are another name than the str they stand for.
    if (e.name == key.name && e.chain == key.chain) return 1;
    if (e.IsText() && key.IsText()) {
      // Hashes decide here only if both exist already; making them for this would cost more than
      // comparing two short texts.
      if (e.hash != -1 && key.hash != -1 && e.hash != key.hash) return 0;
      return SameText(e, key);
    }
    if (e.Hash() != key.Hash()) return 0;
    // Both sides are held by references of their own, because the comparison may run code that
    // clears the set and releases the entry's name.
    Ref held(e.Str());
    if (!held) return -1;
    Ref other(key.Str());
    if (!other) return -1;
    return PyObject_RichCompareBool(held.get(), other.get(), Py_EQ);
  }

  // Whether a name the same as `key` is held: 1, 0 or -1.  A comparison that changed
  // the set starts the search again, as a dict's does.
  int Holds(Entry& key) {
    // Each round searches the set as it stands and ends with an answer, unless a comparison
    // changed the set under way; then the round is thrown away. A walk whose names are str and
    // chains finishes in one round.
    for (;;) {
      const uint64_t version = version_;
      if (slots_.empty()) {
        for (size_t i = 0; i < entries_.size(); ++i) {
          const int same = Same(i, key);
          if (same < 0) return -1;
          // The version is looked at before the result is used: after a change the entry compared
          // may be gone, so even a match counts for nothing.
          if (version != version_) break;
          if (same != 0) return same;
        }
      } else {
        const size_t mask = slots_.size() - 1;
        // Probing goes to the next slot until a zero, which exists because the index is at most
        // half full. The mask works because the sizes are powers of two: 64, 256, 1024 and so on.
        for (size_t s = static_cast<size_t>(key.Hash()) & mask; slots_[s]; s = (s + 1) & mask) {
          // Slots hold the entry number plus one, so that zero can mean free. The value 3 stands
          // for entry 2.
          const int same = Same(slots_[s] - 1, key);
          if (same < 0) return -1;
          if (version != version_) break;
          if (same != 0) return same;
        }
      }
      // With the version unchanged the search saw the whole set and found nothing. Otherwise the
      // loop goes round again.
      if (version == version_) return 0;
    }
  }

  // Makes or grows the index so that `count` entries leave it under half full, the
  // entries held entered in it; may throw std::bad_alloc, leaving it as it was.
  void ReserveIndex(size_t count) {
    // 64 slots serve up to 32 entries. The 33rd asks for 66, so the index grows to 256.
    if (slots_.size() >= 2 * count) return;
    // The new table is allocated before the old one is given up, so an exception leaves the index
    // usable. The zero fill marks its slots free.
    std::vector<uint32_t> grown(std::max<size_t>(64, slots_.size() * 4), 0);
    slots_.swap(grown);
    // Re-entering goes by vector position and so computes missing hashes. Those belong to texts,
    // whose hash does not fail, as other names were hashed when they were added.
    for (size_t j = 0; j < entries_.size(); ++j) Place(j);
  }

  // The entry must not be in the index yet, and a free slot must exist, or the loop would not end.
  // ReserveIndex provides the second condition.
  void Place(size_t i) {
    const size_t mask = slots_.size() - 1;
    size_t s = static_cast<size_t>(entries_[i].Hash()) & mask;
    while (slots_[s]) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry number + 1 at each taken slot; empty up to kLinear
  uint64_t version_ = 0;        // counts the changes, which a comparison may make
};

// Prints the caught RuntimeError as the walk's report of it; false when printing fails.
static bool ReportRuntimeError(PyObject* exc) {
  Ref msg(PyUnicode_FromFormat("RuntimeError raised in CNodeWalker.Walk: %R", exc));
  if (!msg) return false;
  Ref printed(PyObject_CallOneArg(S.builtin_print, msg.get()));
  return static_cast<bool>(printed);
}

// Back to idle: no line, no counts, no names loaded.  Keeps a pending exception.
static void EndWalk(CNodeWalker* self) {
  // The pending exception is set aside because releasing the names and the line can run Python
  // code, which must not start with an exception set.
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* line = self->_fLogical;
  // The walker is put in its idle state before the line is released. If that release runs code
  // that uses this walker again, it finds it ready for a walk, and the line is released as the
  // last step.
  self->_fLogical = Py_NewRef(Py_None);
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  self->_fLoadedNames->Clear();
  Py_XDECREF(line);
  if (pending) PyErr_SetRaisedException(pending);
}

// Returns None after a finished walk and null on error. Pairs appended before a failure stay on
// the line, as nothing here takes them back.
static PyObject* NodeWalker_Walk(CNodeWalker* self, PyObject* node, PyObject* logical) {
  // _fLogical doubles as the busy mark. A nested Walk, for example from Python code run during a
  // visit, is refused here without disturbing the walk in progress, because EndWalk is not reached
  // on this path.
  if (self->_fLogical != Py_None) {
    PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
    return nullptr;
  }
  if (node == Py_None) Py_RETURN_NONE;
  // Both arguments are checked before any state is set, so these returns need no cleaning up.
  if (!extkit::CheckInstanceArg(node, &gNodeType, "node", true) ||
      !extkit::CheckInstanceArg(logical, gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  extkit::SetField(self->_fLogical, logical);
  // The walk starts with names taken as loaded. Visitors of binding positions switch to the store
  // context for a subtree and switch back.
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  Ref r(Ops(self)->_VisitNode(self, node));
  // Loaded names are written after the whole tree was visited, so each appears once and after the
  // pairs of the visitors. It has to happen before EndWalk, which empties the set and drops the
  // line.
  if (r) r.reset(Ops(self)->_ProcessNamesFound(self, node));
  bool ok = static_cast<bool>(r);
  // A RuntimeError is printed and the walk then counts as done. Subclasses match too, so
  // RecursionError from the recursion guard ends here. Other exceptions, such as the syntax error
  // of a passed limit, go on to the caller.
  if (!ok && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    Ref exc(PyErr_GetRaisedException());
    ok = ReportRuntimeError(exc.get());
  }
  // Runs on success and on failure alike. Without it the busy mark would stay set and the next
  // Walk would be refused.
  EndWalk(self);
  if (!ok) return nullptr;
  return Py_NewRef(Py_None);
}

// The pairs of loaded names, kept by the identity of the name and its prefix: the lines
// of a file load the same token texts again and again, and no reader tells a tuple of
// bytes that several lines hold from a fresh one.
static extkit::PairSlots<1024> gLoadedPairs;

// Appends the loaded pair of `name`, as _AddTypeEquiv would make it.
static PyObject* AddLoadedPair(CNodeWalker* self, PyObject* name) {
  if (self->_fLogical == Py_None) {
    extkit::RaiseNoneAttribute("AppendTypeEquiv");
    return nullptr;
  }
  // The prefix object is part of the key, so a pair made with one prefix object is not found again
  // after another has taken its place.
  PyObject* info = *gSymrec.kGetPrefix;
  // The pair is held by a reference of its own, as appending could lead to another name taking its
  // slot.
  Ref pair = Ref::borrow(gLoadedPairs.Find(name, info));
  if (!pair) {
    Ref name_bytes(PairText(name));
    if (!name_bytes) return nullptr;
    Ref info_bytes(PairText(info));
    if (!info_bytes) return nullptr;
    pair.reset(PyTuple_New(2));
    if (!pair) return nullptr;
    // Asked before the texts move into the tuple, as the references are given up there. When
    // neither can lead to other objects, the tuple cannot be part of a cycle.
    const bool inert = extkit::LeadsNowhere(name_bytes.get()) &&
                       extkit::LeadsNowhere(info_bytes.get());
    PyTuple_SET_ITEM(pair.get(), 0, name_bytes.release());
    PyTuple_SET_ITEM(pair.get(), 1, info_bytes.release());
    // Only an unchanging name may be known by its identity, and only a token's text,
    // which is interned, comes again: a chain's text is made for one walk, and kept it
    // would push out a name that does come again.
    if (inert) {
      // With nothing to follow in it, the tuple can be left out of the collector's work, which
      // matters because kept pairs live on from line to line.
      PyObject_GC_UnTrack(pair.get());
      if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) &&
          PyBytes_CheckExact(info)) {
        gLoadedPairs.Keep(name, info, pair.get());
      }
    }
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(self->_fLogical);
  // The same tuple may sit in several lines, so it must be treated as unchanging. It goes straight
  // to the line's method and does not pass through the walker's _AddTypeEquiv entry.
  return line->vtab->AppendTypeEquivPair(line, pair.get());
}

static PyObject* NodeWalker_ProcessNamesFound(CNodeWalker* self, PyObject* node) {
  // Import statements write their pairs in their own visitors and the names in them are bound, not
  // read, so no loaded pairs are written for such a line.
  if (IsA(node, gImportNamesStmtType) || IsA(node, gFromImportStmtType)) Py_RETURN_NONE;
  // Read in place rather than from a copy: recording runs no Python code but what a
  // collection may, and each name is held while it is recorded.
  const LoadedNames& names = *self->_fLoadedNames;
  // Names come in the order of first load. In «f(a, f)» the result is a pair for f and then one
  // for a, the second f having been dropped when it was added.
  for (size_t i = 0; i < names.Size(); ++i) {
    Ref name = Ref::borrow(names.At(i));
    Ref r(AddLoadedPair(self, name.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// The default visitor: it records nothing itself and goes through the children from left to right.
// It also serves as the way on for visitors that want the whole subtree walked.
static PyObject* NodeWalker_VisitChildren(CNodeWalker* self, PyObject* node) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("fChildren");
    return nullptr;
  }
  if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
  // Held for the loop: a visitor may run Python code.
  Ref children = Ref::borrow(AsNode(node)->fChildren);
  // A node without a child list is a leaf, and there is nothing to do for it.
  if (children.get() == Py_None) Py_RETURN_NONE;
  // The size is read again in each round because a visit may run Python code that shortens the
  // list; a size kept from the start could lead past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    // Held for the visit, as the list may drop its own reference to the child meanwhile.
    Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
    if (!Visit(self, child.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

// Follows isinstance, so cls may be a tuple of classes. An exception from the test itself is
// passed on and is not turned into the ValueError.
static PyObject* NodeWalker_RaiseIfNotInstance(CNodeWalker*, PyObject* node, PyObject* cls) {
  const int is = PyObject_IsInstance(node, cls);
  if (is < 0) return nullptr;
  if (is) Py_RETURN_NONE;
  PyErr_Format(PyExc_ValueError, "Node is not a %R: %R", cls, node);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The dispatch: one visitor per node class, in a fixed order of instance tests.

enum class Visitor : uint8_t {
  kWithItem, kImportNames, kFromImport, kExprStmt, kForStmt, kFuncdef, kReturn, kClassdef,
  kLambda, kGlobal, kNonlocal, kPower, kAtomExpr, kNameLiteral, kCompFor, kDecorator,
  kDottedName, kExceptClause, kYield, kNamedExpr, kMatch, kCase, kNamedArgument,
  kTypeParameter, kTypeAlias, kChildren,
  kNotNode  // a class that is no node: the walk refuses it
};

// One instance test and its answer. New node classes are added as rows of kDispatchRows together
// with a case in Dispatch.
struct DispatchRow {
  PyTypeObject* type;
  Visitor visitor;
};

// No class of the table derives from another class of the table, so the first match
// is the only one; the order still decides for a Python class deriving from two.
const DispatchRow kDispatchRows[] = {
    {&gWithItemType, Visitor::kWithItem},
    {&gImportNamesStmtType, Visitor::kImportNames},
    {&gFromImportStmtType, Visitor::kFromImport},
    {&gExprStmtType, Visitor::kExprStmt},
    {&gForStmtType, Visitor::kForStmt},
    {&gFuncdefStmtType, Visitor::kFuncdef},
    {&gReturnStmtType, Visitor::kReturn},
    {&gClassdefStmtType, Visitor::kClassdef},
    {&gLambdaExprType, Visitor::kLambda},
    {&gGlobalStmtType, Visitor::kGlobal},
    {&gNonlocalStmtType, Visitor::kNonlocal},
    {&gPowerType, Visitor::kPower},
    {&gAtomExprType, Visitor::kAtomExpr},
    {&gNameLiteralType, Visitor::kNameLiteral},
    {&gCompForNodeType, Visitor::kCompFor},
    {&gSingleDecoratorType, Visitor::kDecorator},
    {&gDottedNameType, Visitor::kDottedName},
    {&gExceptClauseType, Visitor::kExceptClause},
    {&gYieldExprType, Visitor::kYield},
    {&gNamedExprType, Visitor::kNamedExpr},
    {&gMatchStmtType, Visitor::kMatch},
    {&gCaseStmtType, Visitor::kCase},
    {&gSingleUsedArgumentNodeType, Visitor::kNamedArgument},
    {&gTypeParameterType, Visitor::kTypeParameter},
    {&gTypeAliasStmtType, Visitor::kTypeAlias},
};

// Goes through the rows in order and is the reference answer that the cache stores. A node class
// that matches no row gets the visit of its children.
static Visitor VisitorByInstanceTests(PyTypeObject* type) {
  for (const DispatchRow& row : kDispatchRows) {
    if (type == row.type || PyType_IsSubtype(type, row.type)) return row.visitor;
  }
  return PyType_IsSubtype(type, &gNodeType) ? Visitor::kChildren : Visitor::kNotNode;
}

// The answers for static classes, which live as long as the process; a Python class
// may be freed and its address reused, so it is tested every time.
struct DispatchCache {
  // Open addressing over 128 slots. Entries are added and not removed, so a free slot on the probe
  // path proves that the class is not in the table.
  static constexpr size_t kSlots = 128;
  PyTypeObject* types[kSlots] = {};
  Visitor visitors[kSlots] = {};
};
static DispatchCache gDispatchCache;

// VisitorFor past the slot of the class: a Python class, a static class met for the
// first time or one whose slot another took first.
[[gnu::noinline]] static Visitor VisitorAfterMiss(PyTypeObject* type) {
  // Classes made at run time are answered without being stored, because the table holds no
  // reference to them and a freed class could leave its address to another.
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return VisitorByInstanceTests(type);
  // The low four bits are dropped because aligned addresses have little variety there; using them
  // would crowd classes into a few slots. VisitorFor must compute the same slot, or it would miss
  // the entries placed here.
  size_t slot = (reinterpret_cast<uintptr_t>(type) >> 4) % DispatchCache::kSlots;
  for (size_t probe = 0; probe < DispatchCache::kSlots; ++probe) {
    PyTypeObject*& cached = gDispatchCache.types[slot];
    if (cached == type) return gDispatchCache.visitors[slot];
    if (!cached) {
      const Visitor v = VisitorByInstanceTests(type);
      // The answer is worked out first and the slot filled afterwards, type and visitor together,
      // so a class found in the table has its visitor beside it.
      cached = type;
      gDispatchCache.visitors[slot] = v;
      return v;
    }
    slot = (slot + 1) % DispatchCache::kSlots;
  }
  // Reached when the slots are all taken by other classes. The answer is still right, it is just
  // worked out anew at each such visit.
  return VisitorByInstanceTests(type);
}

// Only static classes are kept, so a class found in its own slot is one.
static inline Visitor VisitorFor(PyTypeObject* type) {
  const size_t slot = (reinterpret_cast<uintptr_t>(type) >> 4) % DispatchCache::kSlots;
  if (gDispatchCache.types[slot] == type) return gDispatchCache.visitors[slot];
  return VisitorAfterMiss(type);
}

// Raises the syntax error of a walk limit, placed at the node's token (the line's first
// token when the node has no context).  Always null.
static PyObject* RaiseWalkLimit(CNodeWalker* self, PyObject* node, const char* message) {
  // Anything that is not a node, None included, has no context to read, and falls through to token
  // 0 below.
  PyObject* context = IsA(node, gNodeType) ? AsNode(node)->fContext : Py_None;
  Ref first;
  if (context == Py_None) {
    first.reset(PyLong_FromLong(0));
    if (!first) return nullptr;
    context = first.get();
  }
  Ref module(PyImport_ImportModule(kModuleName));
  if (!module) return nullptr;
  // Looked up at each call, so that a replacement in the module is used.
  Ref create(PyObject_GetAttrString(module.get(), "CreateSyntaxError"));
  if (!create) return nullptr;
  Ref msg(PyUnicode_FromString(message));
  if (!msg) return nullptr;
  // The line and the context are held during the call, since the function called is Python code
  // that might drop the references they are borrowed from.
  Ref line = Ref::borrow(self->_fLogical);
  Ref ctx = Ref::borrow(context);
  Ref error(PyObject_CallFunctionObjArgs(create.get(), msg.get(), line.get(), ctx.get(), nullptr));
  if (!error) return nullptr;
  // The function is looked up by name and may have been replaced, so its result is checked before
  // it is raised.
  if (!PyExceptionInstance_Check(error.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetRaisedException(error.release());
  return nullptr;
}

// Visits `node` (not None) with the visitor of its class.
static PyObject* Dispatch(CNodeWalker* self, PyObject* node, Visitor visitor) {
  const CNodeWalker_vtab* ops = Ops(self);
  // The class's visitor tells a node from anything else, which the check refuses.
  switch (visitor) {
    case Visitor::kWithItem: return ops->_VisitWithItem(self, node);
    case Visitor::kImportNames: return ops->_VisitImportNames(self, node);
    case Visitor::kFromImport: return ops->_VisitFromImport(self, node);
    case Visitor::kExprStmt: return ops->_VisitExprStmt(self, node);
    case Visitor::kForStmt: return ops->_VisitForStmt(self, node);
    case Visitor::kFuncdef: return ops->_VisitFuncdef(self, node);
    case Visitor::kReturn: return ops->_VisitReturn(self, node);
    case Visitor::kClassdef: return ops->_VisitClassdef(self, node);
    case Visitor::kLambda: return ops->_VisitLambdaExpr(self, node);
    case Visitor::kGlobal: return ops->_VisitGlobalStmt(self, node);
    case Visitor::kNonlocal: return ops->_VisitNonlocalStmt(self, node);
    case Visitor::kPower: return ops->_VisitPower(self, node);
    case Visitor::kAtomExpr: return ops->_VisitAtomExpr(self, node);
    // A name standing alone is its own atom, with no trailers and step -1. VisitChainName then
    // goes by the context flags alone.
    case Visitor::kNameLiteral: return ops->_VisitNameLiteral(self, node, node, Py_None, -1);
    case Visitor::kCompFor: return ops->_VisitCompForNode(self, node);
    case Visitor::kDecorator: return ops->_VisitSingleDecorator(self, node);
    case Visitor::kDottedName: return ops->_VisitDottedName(self, node);
    case Visitor::kExceptClause: return ops->_VisitExceptClause(self, node);
    case Visitor::kYield: return ops->_VisitYield(self, node);
    case Visitor::kNamedExpr: return ops->_VisitNamedExpr(self, node);
    case Visitor::kMatch: return ops->_VisitMatchStmt(self, node);
    case Visitor::kCase: return ops->_VisitCaseStmt(self, node);
    // One class covers several kinds of call argument. With «f(n := 1)» a name is assigned and the
    // argument is treated as an assignment expression; without such a name its children are
    // visited.
    case Visitor::kNamedArgument: {
      CNode* arg = AsNode(node);
      Ref assigned(VT<CSingleUsedArgumentNode_vtab>(arg)->GetNameAssigned(arg));
      if (!assigned) return nullptr;
      if (!IsNone(assigned)) return ops->_VisitNamedExpr(self, node);
      return ops->_VisitChildren(self, node);
    }
    case Visitor::kTypeParameter: return ops->_VisitTypeParameter(self, node);
    case Visitor::kTypeAlias: return ops->_VisitTypeAliasStmt(self, node);
    case Visitor::kChildren:
      break;
    case Visitor::kNotNode:
      // Raises the conversion error for something that is no node. The visit below is reached only
      // if the test lets it through.
      if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
      break;
  }
  return ops->_VisitChildren(self, node);
}

// Counts one more and tells whether the limit is passed.  Saturating: visits made
// outside a walk are never reset, and must not overflow however many there are.
static inline bool CountPastLimit(int32_t& counter, int32_t limit) {
  // With a limit of 40 the fortieth count passes and the forty-first does not. At INT32_MAX the
  // counter stays where it is, which is still past any smaller limit.
  if (counter < INT32_MAX) ++counter;
  return counter > limit;
}

// A visit that counts, bounded, and goes to the visitor (`visitor` that of the node's
// class, unread for None).
static PyObject* VisitCounted(CNodeWalker* self, PyObject* node, Visitor visitor) {
  // The number of visits bounds the work on wide trees, the recursion count below the depth on
  // nested ones. Both begin at zero for a walk, as EndWalk resets them.
  if (CountPastLimit(self->_fVisitCount, self->_fMaxVisits)) {
    return RaiseWalkLimit(self, node, "Maximum number of node visits exceeded");
  }
  if (CountPastLimit(self->_fRecurseCount, self->_fMaxRecurseCount)) {
    // The count stays raised: the end of the walk clears it.
    return RaiseWalkLimit(self, node, "Maximum recursion depth exceeded");
  }
  // None is passed on to _VisitChildren, which raises the AttributeError, so that a visitor
  // handing on a missing node fails in one uniform way.
  PyObject* r = node == Py_None ? Ops(self)->_VisitChildren(self, node)
                                : Dispatch(self, node, visitor);
  // Taken back whether the visitor succeeded or not, so the count equals the nesting of visits at
  // any time below the limit.
  --self->_fRecurseCount;
  if (!r) return nullptr;
  // A visitor's own result is dropped and None is returned, so callers can treat the answer as
  // success or failure and nothing more.
  Py_DECREF(r);
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitNode(CNodeWalker* self, PyObject* node) {
  if (node == Py_None) return VisitCounted(self, node, Visitor::kChildren);
  const Visitor visitor = VisitorFor(Py_TYPE(node));
  // Most nodes visited are leaves of classes with no visitor of their own (operators,
  // numbers, strings), whose visit of their children would find none: below the bounds
  // the visit is only counted, the recursion count going up and down again.
  if (visitor == Visitor::kChildren && AsNode(node)->fChildren == Py_None &&
      self->_fVisitCount < self->_fMaxVisits && self->_fRecurseCount < self->_fMaxRecurseCount &&
      Ops(self)->_VisitChildren == NodeWalker_VisitChildren) {
    ++self->_fVisitCount;
    Py_RETURN_NONE;
  }
  return VisitCounted(self, node, visitor);
}

// ---------------------------------------------------------------------------
// Names, loads and stores.

static PyObject* NodeWalker_VisitStoreContextNode(CNodeWalker* self, PyObject* node,
                                           int within_sub_expr) {
  // The old values are kept in locals, so store and load contexts can nest to any depth, as in a
  // target whose subscript holds a comprehension with targets of its own.
  const int saved_load = self->_fLoadNameContext;
  const int saved_within = self->_fStoreWithinSubExpr;
  self->_fLoadNameContext = 0;
  self->_fStoreWithinSubExpr = within_sub_expr != 0;
  const bool ok = Visit(self, node);
  // Restored before the result is looked at. A failed visit must not leave the walker taking later
  // names as bound.
  self->_fLoadNameContext = saved_load;
  self->_fStoreWithinSubExpr = saved_within;
  if (!ok) return nullptr;
  return Py_NewRef(Py_None);
}

// Used for what is read inside a target: in «a[i] = 1» the name i is loaded although it stands on
// the left side. _fStoreWithinSubExpr is left alone, because it is read only while the load flag
// is off.
static PyObject* NodeWalker_VisitLoadContextNode(CNodeWalker* self, PyObject* node) {
  const int saved_load = self->_fLoadNameContext;
  self->_fLoadNameContext = 1;
  const bool ok = Visit(self, node);
  self->_fLoadNameContext = saved_load;
  if (!ok) return nullptr;
  return Py_NewRef(Py_None);
}

// Records «for x in xs» inside a comprehension: x gets a pair bound to the expression and xs is
// loaded. A clause that follows, another for or an if, is reached through the node returned last,
// so the chain of clauses is walked by recursion.
static PyObject* NodeWalker_VisitCompForNode(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gCompForNodeType, "GetTargetNode")) return nullptr;
  CNode* clause = AsNode(node);
  const auto* ops = VT<CCompForNode_vtab>(clause);
  Ref target(ops->GetTargetNode(clause));
  if (!target) return nullptr;
  // The 1 marks the target as living within the expression. Without it VisitChainName would record
  // nothing for x, as it leaves plain targets to _ProcessTargets.
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 1));
  if (!r) return nullptr;
  Ref in_node(ops->GetInNode(clause));
  if (!in_node || !Visit(self, in_node.get())) return nullptr;
  Ref next(ops->GetCompIterNode(clause));
  if (!next) return nullptr;
  // None ends the chain of clauses; it must not reach Visit, which would raise for it.
  if (!IsNone(next) && !Visit(self, next.get())) return nullptr;
  Py_RETURN_NONE;
}

// Each step of a chain of trailers, or of a dotted name, records the chain up to it,
// whose text grows with the step: past this many steps only the whole chain is recorded,
// which keeps the facts of a line linear in its length.  The longest chain of the
// standard library has 10 steps.
constexpr Py_ssize_t kMaxRecordedSteps = 100;

// The trailers of an atom: `count` items of the list `list` from index `first` on, which
// the caller holds: the child list of an atom expression read in place, or a list of
// the trailers alone.  Read by index while the list still has them, since a visit may
// run Python code.
struct Trailers {
  PyObject* list;
  Py_ssize_t first;
  Py_ssize_t count;

  // Trailer i, borrowed; null past the list's present end.
  PyObject* At(Py_ssize_t i) const {
    const Py_ssize_t at = first + i;
    // Both bounds are needed: count limits the span to the trailers meant, and the size of the
    // list guards against items removed since the span was made. A null result tells the caller to
    // stop.
    return i < count && at < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, at) : nullptr;
  }
};

// For a list holding trailers alone: the span starts at 0 and takes the size as it is now. The
// list is borrowed, so the caller keeps it alive.
static Trailers WholeList(PyObject* list) { return {list, 0, PyList_GET_SIZE(list)}; }

// _VisitNameLiteral with the trailers as a span, null for none.
static PyObject* VisitChainName(CNodeWalker* self, PyObject* node, PyObject* atom_node,
                                const Trailers* trailers, Py_ssize_t trailer_i) {
  if (BindWalkerSymbols() < 0) return nullptr;
  PyObject* leaf_text = TextOf(node);
  if (!leaf_text) return nullptr;
  bool is_none;
  // None, True and False are constants and neither loaded nor bound; a leaf without text gives
  // nothing to record.
  if (leaf_text == Py_None || IsConstantName(leaf_text, &is_none)) Py_RETURN_NONE;
  Ref text = Ref::borrow(leaf_text);
  // In «a.b.c = 1» there are two trailers. The atom a has step -1 and b has step 0, so neither is
  // last, and «a» and «a.b» count as loaded although the context is store, since they are read to
  // reach c. At step 1 the chain is complete and the context decides.
  const bool last_step = !trailers || trailer_i + 1 >= trailers->count;
  const bool loaded = !last_step || self->_fLoadNameContext;
  if (trailers && trailer_i >= 0) {
    CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
    if (!conv) return nullptr;
    // The chain up to this step, rendered from the list itself.
    TextBuffer chain;
    // trailer_i + 1 is the number of trailers to render, so step 0 of «a.b.c» gives «a.b». The
    // atom itself, step -1, skips this and uses its own text.
    const Rendered r =
        AppendChainText(conv, atom_node, trailers->list, trailers->first, trailer_i + 1, chain);
    if (r == Rendered::kError) return nullptr;
    // A part of the chain that has no text makes the whole step unrecorded, with no error.
    if (r == Rendered::kNone) Py_RETURN_NONE;
    const auto size = static_cast<Py_ssize_t>(chain.size());
    // The short way holds for the walker's own _ProcessLoadName alone. A replacement expects a
    // str, so the str is made below for it, as it is for text that is not ASCII and for chains
    // being bound.
    if (loaded && Ops(self)->_ProcessLoadName == NodeWalker_ProcessLoadName &&
        extkit::IsAsciiBytes(chain.data(), size)) {
      // Loaded as the bytes its pair takes, which stand for their str.
      Ref bytes(PyBytes_FromStringAndSize(chain.data(), size));
      if (!bytes || self->_fLoadedNames->AddChain(bytes.get()) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    text.reset(gFunctions.AsStrFromPtr(chain.data(), 0, size));
    if (!text) return nullptr;
  }
  if (!loaded) {
    // An ordinary target is recorded by _ProcessTargets, which knows the value as well, so writing
    // it here would double the pair. Names bound inside an expression have no such record and go
    // on.
    if (!self->_fStoreWithinSubExpr) Py_RETURN_NONE;
    Py_ssize_t tok_i;
    // The context of a name leaf is the index of its token. It becomes part of the info, so the
    // pair tells where in the line the name is bound.
    if (!extkit::ToSsize(AsNode(node)->fContext, &tok_i)) return nullptr;
    symrec::_CPackedOps* packed = PackedOps("PackWithinExpr");
    if (!packed) return nullptr;
    Ref info(packed->vtab->PackWithinExpr(packed, tok_i));
    if (!info) return nullptr;
    return Ops(self)->_AddTypeEquiv(self, text.get(), info.get());
  }
  return Ops(self)->_ProcessLoadName(self, text.get());
}

static PyObject* NodeWalker_VisitNameLiteral(CNodeWalker* self, PyObject* node, PyObject* atom_node,
                                      PyObject* all_trailers, Py_ssize_t trailer_i) {
  // None is a name without a chain, which differs from an empty list: with a list the position in
  // the chain takes part in deciding whether the name is loaded.
  if (all_trailers == Py_None) return VisitChainName(self, node, atom_node, nullptr, trailer_i);
  if (!PyList_Check(all_trailers)) {
    extkit::RaiseExpected("list", all_trailers);
    return nullptr;
  }
  const Trailers trailers = WholeList(all_trailers);
  return VisitChainName(self, node, atom_node, &trailers, trailer_i);
}

static PyObject* NodeWalker_VisitDottedName(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gDottedNameType, "fChildren")) return nullptr;
  Ref children = Ref::borrow(AsNode(node)->fChildren);
  if (children.get() == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  // Starts as the empty str and grows by one child per round. For «a.b.c» the rounds give «a»,
  // «a.», «a.b», «a.b.» and «a.b.c».
  Ref text = Ref::borrow(S.empty);
  const Py_ssize_t n = PyList_GET_SIZE(children.get());
  // Names and dots alternate, so twice the number of steps in children is 100 names. A name of 250
  // children records the prefixes of the first 200 and then the whole.
  const Py_ssize_t recorded = n < 2 * kMaxRecordedSteps ? n : 2 * kMaxRecordedSteps;
  for (Py_ssize_t i = 0; i < recorded; ++i) {
    PyObject* part = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!part) return nullptr;
    text.reset(PyNumber_Add(text.get(), part));
    if (!text) return nullptr;
    // Even positions are names, and after one of them the text is a full prefix. After a dot it is
    // not yet a name and is left out.
    if (i % 2 == 0) {
      Ref r(Ops(self)->_ProcessLoadName(self, text.get()));
      if (!r) return nullptr;
    }
  }
  if (recorded == n) Py_RETURN_NONE;
  // Past the recorded steps only the whole name is, joined at once.
  Ref parts(PyList_New(0));
  // The text joined so far goes in as the first part, so the remaining children are appended to it
  // and joined in one step without building further prefixes.
  if (!parts || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
  for (Py_ssize_t i = recorded; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* part = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!part || PyList_Append(parts.get(), part) < 0) return nullptr;
  }
  Ref whole(PyUnicode_Join(S.empty, parts.get()));
  if (!whole) return nullptr;
  // A list whose last item is at an odd position ends in a dot, and such a text is not recorded,
  // just as the loop above skips it.
  if ((PyList_GET_SIZE(children.get()) - 1) % 2 != 0) Py_RETURN_NONE;
  return Ops(self)->_ProcessLoadName(self, whole.get());
}

static PyObject* NodeWalker_ProcessLoadName(CNodeWalker* self, PyObject* name) {
  // A name loaded before keeps its place: the order stays that of first load.
  if (self->_fLoadedNames->Add(name) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Shared by global and nonlocal, which differ in the node class expected and in the prefix given
// as info. «global a, b» gives one pair for a and one for b, both with the same info.
static PyObject* DeclaredNames(CNodeWalker* self, PyObject* node, PyTypeObject& type, PyObject* info) {
  if (!NodeIs(node, type, "GetUtf8NameList")) return nullptr;
  CNode* stmt = AsNode(node);
  Ref names(VT<CNameListStmt_vtab>(stmt)->GetUtf8NameList(stmt));
  if (!names) return nullptr;
  if (!PyList_Check(names.get())) {
    extkit::RaiseExpected("list", names.get());
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
    Ref r(Ops(self)->_AddTypeEquiv(self, name.get(), info));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitGlobalStmt(CNodeWalker* self, PyObject* node) {
  return DeclaredNames(self, node, gGlobalStmtType, *gSymrec.kGlobalPrefix);
}

static PyObject* NodeWalker_VisitNonlocalStmt(CNodeWalker* self, PyObject* node) {
  return DeclaredNames(self, node, gNonlocalStmtType, *gSymrec.kNonlocalPrefix);
}

// ---------------------------------------------------------------------------
// Import statements.

// The CAsName records of an import (its GetAsNameList answer), checked one by one as
// they are used.
static PyObject* AsNameList(PyObject* answer) {
  // Takes over the reference of the answer, including a null one, so a caller can pass the result
  // of the call straight in and test once.
  Ref items(answer);
  if (!items) return nullptr;
  if (!PyList_Check(items.get())) {
    extkit::RaiseExpected("list", items.get());
    return nullptr;
  }
  return items.release();
}

static CAsName* AsNameAt(PyObject* items, Py_ssize_t i) {
  // The index must be within the list as it is now, and the result is borrowed. The caller takes a
  // reference before running code that might change the list.
  PyObject* item = PyList_GET_ITEM(items, i);
  if (!IsA(item, gAsNameType)) {
    extkit::RaiseCannotConvert(item, gAsNameType.tp_name);
    return nullptr;
  }
  return reinterpret_cast<CAsName*>(item);
}

// The three pairs of one bound name: defined, imported as `info`, and bound by `as`.
static bool AddImportPairs(CNodeWalker* self, PyObject* bound, PyObject* info, bool as_clause) {
  // The order is fixed: first the definition, then the import info, and last the pair of the as
  // clause. A failure part way leaves the earlier pairs on the line.
  Ref r(Ops(self)->_AddNameDefined(self, bound));
  if (r) r.reset(Ops(self)->_AddTypeEquiv(self, bound, info));
  if (!r) return false;
  if (!as_clause) return true;
  // The info of the third pair is the import-as prefix followed by the bound name. The None
  // arguments fill the unused places of the five-part join.
  Ref as_info(textkit::gShared.Utf8Concat5(*gSymrec.kImportAsNamePrefix, bound, Py_None, Py_None,
                                           Py_None));
  if (!as_info) return false;
  r.reset(Ops(self)->_AddTypeEquiv(self, bound, as_info.get()));
  return static_cast<bool>(r);
}

static PyObject* NodeWalker_VisitImportNames(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gImportNamesStmtType, "GetAsNameList")) {
    return nullptr;
  }
  Ref items(AsNameList(ImportNames_GetAsNameList::Entry(node)));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    CAsName* item = AsNameAt(items.get(), i);
    if (!item) return nullptr;
    Ref rec = Ref::borrow(reinterpret_cast<PyObject*>(item));
    const bool as_clause = item->as_name != Py_None;
    // The name bound is the one after «as» when there is one, otherwise the module itself. «import
    // os.path as p» binds p and keeps «os.path» for the info.
    Ref bound(gFunctions.AsUtf8(as_clause ? item->as_name : item->module_name, nullptr));
    if (!bound) return nullptr;
    Ref info;
    const char* dot = nullptr;
    if (PyBytes_Check(bound.get())) {
      dot = static_cast<const char*>(
          memchr(PyBytes_AS_STRING(bound.get()), '.', PyBytes_GET_SIZE(bound.get())));
    }
    // «import os.path» arrives here with the text "os.path". The dot is at index 2, so os is bound
    // and the info is the import prefix with "os". An alias has no dot and takes the other branch.
    if (dot) {
      // Only the first component of a dotted module is bound.
      bound.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(bound.get()),
                                            dot - PyBytes_AS_STRING(bound.get())));
      if (!bound) return nullptr;
      info.reset(textkit::gShared.Utf8Concat5(*gSymrec.kImportPrefix, bound.get(), Py_None, Py_None,
                                              Py_None));
    } else {
      Ref module(gFunctions.AsUtf8(item->module_name, nullptr));
      if (!module) return nullptr;
      info.reset(textkit::gShared.Utf8Concat5(*gSymrec.kImportPrefix, module.get(), Py_None, Py_None,
                                              Py_None));
    }
    if (!info || !AddImportPairs(self, bound.get(), info.get(), as_clause)) return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitFromImport(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gFromImportStmtType, "GetFromString")) {
    return nullptr;
  }
  Ref from_str(FromImport_GetFromString::Entry(node));
  if (!from_str) return nullptr;
  Ref from_text(gFunctions.AsUtf8(from_str.get(), nullptr));
  if (!from_text) return nullptr;
  Ref star(FromImport_GetImportStar::Entry(node));
  if (!star) return nullptr;
  const int is_star = PyObject_IsTrue(star.get());
  if (is_star < 0) return nullptr;
  // A star import has no list of names. It gives a single pair under "*" whose info ends in the
  // module text and " *", and nothing is marked as defined.
  if (is_star) {
    Ref info(textkit::gShared.Utf8Concat5(*gSymrec.kFromImportPrefix, from_text.get(), W.space_star,
                                          Py_None, Py_None));
    if (!info) return nullptr;
    return Ops(self)->_AddTypeEquiv(self, W.star, info.get());
  }
  Ref items(AsNameList(FromImport_GetAsNameList::Entry(node)));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    CAsName* item = AsNameAt(items.get(), i);
    if (!item) return nullptr;
    Ref rec = Ref::borrow(reinterpret_cast<PyObject*>(item));
    const bool as_clause = item->as_name != Py_None;
    Ref imported(gFunctions.AsUtf8(item->module_name, nullptr));
    if (!imported) return nullptr;
    Ref bound(as_clause ? gFunctions.AsUtf8(item->as_name, nullptr)
                        : Py_NewRef(imported.get()));
    if (!bound) return nullptr;
    // For «from a import b as c» the info is the prefix followed by "a b" and the name bound is c.
    // The space separates the module from the imported name.
    Ref info(textkit::gShared.Utf8Concat5(*gSymrec.kFromImportPrefix, from_text.get(), W.space,
                                          imported.get(), Py_None));
    if (!info || !AddImportPairs(self, bound.get(), info.get(), as_clause)) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Definitions, parameters and returns.

static PyObject* NodeWalker_VisitFuncdef(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gFuncdefStmtType, "GetFunctionName")) return nullptr;
  CNode* def = AsNode(node);
  const auto* ops = VT<CFuncdefStmt_vtab>(def);
  Ref name(ops->GetFunctionName(def));
  if (!name) return nullptr;
  // A def without a name node is still searched for parameters; just the definition is left out.
  if (!IsNone(name)) {
    Ref r(Ops(self)->_AddNameDefined(self, name.get()));
    if (!r) return nullptr;
  }
  Ref parameters(ops->GetParameters(def));
  if (!parameters) return nullptr;
  if (IsNone(parameters)) Py_RETURN_NONE;
  // Parameters come before the return annotation, so pairs and loaded names follow the order of
  // the source. The body of the def is not visited by this operation.
  Ref r(Ops(self)->_VisitParameters(self, parameters.get()));
  if (!r) return nullptr;
  Ref returns(ops->GetReturnType(def));
  if (!returns) return nullptr;
  if (!IsNone(returns) && !Visit(self, returns.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitParameters(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
  Ref arg_list(GetDefiningArgInfoList(node));
  // Turns the parameter node into a list of records, which may nest, and leaves the recording to
  // _ProcessDefiningArgList.
  if (!arg_list) return nullptr;
  return Ops(self)->_ProcessDefiningArgList(self, arg_list.get());
}

// An entry of a parameter list: a nested list (true in *nested), else a CArgInfo.
static CArgInfo* ArgListEntry(PyObject* entry, bool* nested) {
  *nested = PyList_Check(entry);
  // Null is returned both for a nested list and for an error, so a caller has to look at *nested
  // first; with it false, null means that an exception is set.
  if (*nested) return nullptr;
  if (IsA(entry, gArgInfoType)) return reinterpret_cast<CArgInfo*>(entry);
  if (gDebugChecks) {
    PyErr_SetNone(PyExc_AssertionError);
  } else {
    extkit::RaiseCannotConvert(entry, gArgInfoType.tp_name);
  }
  return nullptr;
}

// The list argument of the parameter-list operations; None iterates as None does.
static bool CheckArgList(PyObject* arg_list) {
  if (PyList_Check(arg_list)) return true;
  if (arg_list == Py_None) {
    extkit::RaiseNotIterable(Py_None);
  } else {
    extkit::RaiseExpected("list", arg_list);
  }
  return false;
}

// The equivalent of one parameter: its default's, else that of its collecting prefix.
static PyObject* ParameterEquivalent(CNodeWalker* self, CArgInfo* arg) {
  // A default tells more than the star forms do, so it is taken first. «def f(a=1)» yields the
  // equivalent of 1, «*args» the tuple instance and «**kw» the dict instance; a plain parameter
  // yields None.
  if (arg->value != Py_None) return Ops(self)->_TypeEquivForNode(self, arg->value, Py_None);
  if (Matches(arg->prefix, S.star)) {
    // The lookup gives a borrowed constant, and the caller expects a reference of its own. The X
    // form passes a failed lookup on as null.
    return Py_XNewRef(ModuleConstant(&W.tuple_instance, "kTupleInstanceName"));
  }
  if (Matches(arg->prefix, S.doublestar)) {
    return Py_XNewRef(ModuleConstant(&W.dict_instance, "kDictInstanceName"));
  }
  Py_RETURN_NONE;
}

// Walks a parameter list: a nested list goes to `nested` (the walker's overridable
// operation, so that a subclass sees each level), each entry of the list to `each`.
template <typename Nested, typename Each>
static PyObject* WalkArgList(PyObject* arg_list, const char* where, Nested nested, Each each) {
  RecursionGuard guard(where);
  // A list that contains itself would recurse without end; the guard turns that into a
  // RecursionError.
  if (!guard.entered() || !CheckArgList(arg_list)) return nullptr;
  Ref list = Ref::borrow(arg_list);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    bool is_nested;
    CArgInfo* arg = ArgListEntry(entry.get(), &is_nested);
    if (is_nested) {
      Ref r(nested(entry.get()));
      if (!r) return nullptr;
      continue;
    }
    if (!arg || !each(arg)) return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_ProcessDefiningArgList(CNodeWalker* self, PyObject* arg_list) {
  return WalkArgList(
      arg_list, " in _ProcessDefiningArgList",
      [self](PyObject* nested) { return Ops(self)->_ProcessDefiningArgList(self, nested); },
      [self](CArgInfo* arg) {
        if (arg->name == Py_None) return true;  // the bare "*" marker
        Ref name_node = Ref::borrow(arg->name);
        PyObject* name = TextOf(name_node.get());
        if (!name || !extkit::DebugCheck(name != Py_None)) return false;
        Ref name_text = Ref::borrow(name);
        // For «def f(a: int = 1)» the argument pairs are a as defined and then a with the
        // equivalent of 1. After that the default and the annotation are visited, so names used in
        // them count as loaded.
        Ref r(Ops(self)->_AddArgNameDefined(self, name_text.get()));
        if (!r) return false;
        Ref equiv(ParameterEquivalent(self, arg));
        if (!equiv) return false;
        // None means that nothing is known about the parameter. The definition pair written above
        // then stands alone.
        if (!IsNone(equiv)) {
          r.reset(Ops(self)->_AddArgInfoBytes(self, name_text.get(), equiv.get()));
          if (!r) return false;
        }
        Ref value = Ref::borrow(arg->value);
        if (!IsNone(value) && !Visit(self, value.get())) return false;
        Ref type_expr = Ref::borrow(arg->type_expr);
        return IsNone(type_expr) || Visit(self, type_expr.get());
      });
}

static PyObject* NodeWalker_VisitLambdaExpr(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gLambdaExprType, "GetArgumentsNode")) return nullptr;
  CNode* lambda = AsNode(node);
  const auto* ops = VT<CLambdaExpr_vtab>(lambda);
  Ref arguments(ops->GetArgumentsNode(lambda));
  if (!arguments) return nullptr;
  // A lambda without parameters has no argument node, and its body is visited directly.
  if (!IsNone(arguments)) {
    Ref arg_list(GetDefiningArgInfoList(arguments.get()));
    if (!arg_list) return nullptr;
    Ref r(Ops(self)->_ProcessLambdaDefiningArgList(self, arg_list.get()));
    if (!r) return nullptr;
  }
  Ref body(ops->GetBodyExpr(lambda));
  if (!body || !Visit(self, body.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_ProcessLambdaDefiningArgList(CNodeWalker* self, PyObject* arg_list) {
  return WalkArgList(
      arg_list, " in _ProcessLambdaDefiningArgList",
      [self](PyObject* nested) { return Ops(self)->_ProcessLambdaDefiningArgList(self, nested); },
      [self](CArgInfo* arg) {
        Ref name = Ref::borrow(arg->name);
        if (!IsNone(name)) {
          // Lambda parameters exist inside the expression alone, so they get pairs bound to a
          // token position and do not go into the argument list of the line, which belongs to the
          // parameters of a def.
          Ref r(Ops(self)->_VisitStoreContextNode(self, name.get(), 1));
          if (!r) return false;
        }
        Ref value = Ref::borrow(arg->value);
        return IsNone(value) || Visit(self, value.get());
      });
}

// GetValue of a return statement or yield: the class's own operation, or the method of
// that name of whatever node is given.
static PyObject* ValueOf(PyObject* node) {
  if (IsA(node, gReturnStmtType)) return VT<CReturnStmt_vtab>(node)->GetValue(AsNode(node));
  if (IsA(node, gYieldExprType)) return VT<CYieldExpr_vtab>(node)->GetValue(AsNode(node));
  if (IsA(node, gYieldArgType)) return VT<CYieldArg_vtab>(node)->GetValue(AsNode(node));
  // Python code may hand _VisitReturn or _VisitYield an object of another class. Its method is
  // called by name, and a missing method gives the usual AttributeError.
  return PyObject_CallMethodNoArgs(node, Interned::Get<"GetValue">());
}

static int IsYieldFromOf(PyObject* node) {
  if (IsA(node, gYieldExprType)) return VT<CYieldExpr_vtab>(node)->IsYieldFrom(AsNode(node));
  if (IsA(node, gYieldArgType)) return VT<CYieldArg_vtab>(node)->IsYieldFrom(AsNode(node));
  Ref r(PyObject_CallMethodNoArgs(node, Interned::Get<"IsYieldFrom">()));
  // -2 stands for failure here, which keeps it apart from the truth values 0 and 1;
  // PyObject_IsTrue's -1 is turned into it too.
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

// «return x» loads x and writes a pair under the name "return" with the equivalent of x. A bare
// return, or a value without an equivalent, writes no pair.
static PyObject* NodeWalker_VisitReturn(CNodeWalker* self, PyObject* return_stmt) {
  if (BindWalkerSymbols() < 0) return nullptr;
  Ref value(ValueOf(return_stmt));
  if (!value) return nullptr;
  if (IsNone(value)) Py_RETURN_NONE;
  if (!Visit(self, value.get())) return nullptr;
  Ref equiv(Ops(self)->_TypeEquivForNode(self, value.get(), Py_None));
  if (!equiv) return nullptr;
  if (IsNone(equiv)) Py_RETURN_NONE;
  return Ops(self)->_AddTypeEquiv(self, W.kw_return, equiv.get());
}

static PyObject* NodeWalker_VisitYield(CNodeWalker* self, PyObject* yield_expr) {
  if (BindWalkerSymbols() < 0) return nullptr;
  Ref value(ValueOf(yield_expr));
  if (!value) return nullptr;
  if (IsNone(value)) Py_RETURN_NONE;
  if (!Visit(self, value.get())) return nullptr;
  Ref equiv(Ops(self)->_TypeEquivForNode(self, value.get(), Py_None));
  if (!equiv) return nullptr;
  // Unlike a return, a yielded value without an equivalent is still recorded, with empty info, so
  // the line shows that something is yielded. A bare yield has left above.
  if (IsNone(equiv)) equiv = Ref::borrow(W.empty);
  const int from = IsYieldFromOf(yield_expr);
  if (from == -2) return nullptr;
  if (from) {
    // «yield from g» is recorded as "from g" under the name "yield", which keeps the delegating
    // form apart from «yield g».
    equiv.reset(textkit::gShared.Utf8Concat5(W.from_space, equiv.get(), Py_None, Py_None, Py_None));
    if (!equiv) return nullptr;
  }
  return Ops(self)->_AddTypeEquiv(self, W.kw_yield, equiv.get());
}

// ---------------------------------------------------------------------------
// Assignments and targets.

static PyObject* NodeWalker_VisitExprStmt(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetAnnotatedAssignNode")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref annotation(ops->GetAnnotatedAssignNode(stmt));
  if (!annotation) return nullptr;
  // The tests run from the most particular form to the plainest: an annotation, then one or more
  // equals signs, then an augmented operator. A statement with none of these is an expression, and
  // its children are visited.
  if (!IsNone(annotation)) return Ops(self)->_VisitAnnotatedAssign(self, node);
  const Py_ssize_t equals = ops->GetEqualCount(stmt);
  // The counts of node operations use -2 for failure, so it must be tested before the count is
  // compared with zero.
  if (equals == -2) return nullptr;
  if (equals != 0) return Ops(self)->_VisitAssignment(self, node);
  Ref op(ops->GetAugAssignOp(stmt));
  if (!op) return nullptr;
  if (!IsNone(op)) return Ops(self)->_VisitAugAssign(self, node);
  return Ops(self)->_VisitChildren(self, node);
}

static PyObject* NodeWalker_VisitAssignment(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetEqualCount")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  const Py_ssize_t count = ops->GetEqualCount(stmt);
  if (count == -2) return nullptr;
  if (count == 0) return Ops(self)->_VisitChildren(self, node);
  // In «a = b = c» there are two equals signs, and the expression after the last, index 1, is the
  // value that both targets receive.
  Ref value(ops->GetPostEqualsTestExpr(stmt, count - 1));
  if (!value) return nullptr;
  // -1 stands for the expression before the first equals sign. For «a = b = c» the rounds are -1
  // for a and 0 for b, and the loop stops before index 1, the value.
  for (Py_ssize_t i = -1; i < count - 1; ++i) {
    Ref target(i < 0 ? ops->GetInitialTestExpr(stmt) : ops->GetPostEqualsTestExpr(stmt, i));
    if (!target) return nullptr;
    Ref r(Ops(self)->_ProcessTargets(self, target.get(), value.get(), Py_None));
    // _ProcessTargets records what the target is bound to; this visit then loads what the target
    // reads, such as a in «a.x = 1» or i in «a[i] = 1».
    if (r) r.reset(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
    if (!r) return nullptr;
  }
  // Visited once, after the loop over the targets, so a value shared by several targets is not
  // walked again for each of them.
  if (!Visit(self, value.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitForStmt(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gForStmtType, "GetTarget")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CForStmt_vtab>(stmt);
  Ref target(ops->GetTarget(stmt));
  if (!target) return nullptr;
  Ref iterable(ops->GetInExpression(stmt));
  if (!iterable) return nullptr;
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
  if (!r || !Visit(self, iterable.get())) return nullptr;
  // The subscript suffix says that a target receives an element of the iterable and not the
  // iterable itself. For «for k, v in d» the suffix goes in front of the positions, so k gets d,
  // the iteration subscript and then "[0]".
  r.reset(Ops(self)->_ProcessTargets(self, target.get(), iterable.get(), *gSymrec.kIterationSubscript));
  if (!r) return nullptr;
  Ref body(ops->GetBody(stmt));
  if (!body || !Visit(self, body.get())) return nullptr;
  Ref else_body(ops->GetElseBody(stmt));
  if (!else_body) return nullptr;
  // A for without an else part gives None, which must not be visited. The body above is required.
  if (!IsNone(else_body) && !Visit(self, else_body.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitWithItem(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gWithItemType, "GetExpression")) return nullptr;
  CNode* item = AsNode(node);
  const auto* ops = VT<CWithItem_vtab>(item);
  Ref expression(ops->GetExpression(item));
  if (!expression) return nullptr;
  Ref target(ops->GetTarget(item));
  if (!target) return nullptr;
  // An item without «as» gives None as its target, for which _AppendEquivNode records nothing, so
  // no test is needed here. The expression is visited afterwards in every case.
  Ref r(Ops(self)->_ProcessTargets(self, target.get(), expression.get(), W.enter));
  if (!r || !Visit(self, expression.get())) return nullptr;
  Py_RETURN_NONE;
}

// A target or value that unpacks element by element: a comma list or a display.
static bool IsUnpackable(PyObject* node) {
  return IsA(node, gTestListStarExprType) || IsA(node, gAtomType);
}

// The node must be one that IsUnpackable accepts or another expression, because the table is read
// without a check. The answer is the number of elements, or -2 with an exception set.
Py_ssize_t SubExprCount(PyObject* node) {
  return VT<CExpression_vtab>(node)->GetSubExprCount(AsNode(node));
}

// Element i as a new reference, null on failure. The same condition on the node holds as for
// SubExprCount.
PyObject* SubExpr(PyObject* node, Py_ssize_t i) {
  return VT<CExpression_vtab>(node)->GetSubExpr(AsNode(node), i);
}

// A starred target receives a list, whatever the value.
static bool AddStarredTarget(CNodeWalker* self, PyObject* target) {
  Ref starred(VT<CStarExpression_vtab>(target)->GetStarredExpression(AsNode(target)));
  if (!starred) return false;
  Ref name(TextFor(self, starred.get()));
  if (!name) return false;
  // A starred target that has no text cannot be named in a pair, which is no error.
  if (IsNone(name)) return true;
  PyObject* list_instance = ModuleConstant(&W.list_instance, "kListInstanceName");
  if (!list_instance) return false;
  // In «a, *b = f()» the name b gets its definition and the list instance as info, in this order.
  Ref r(Ops(self)->_AddNameDefined(self, name.get()));
  if (r) r.reset(Ops(self)->_AddTypeEquiv(self, name.get(), list_instance));
  return static_cast<bool>(r);
}

static PyObject* NodeWalker_ProcessTargets(CNodeWalker* self, PyObject* lhs, PyObject* rhs,
                                    PyObject* extra_trailer) {
  RecursionGuard guard(" in _ProcessTargets");
  if (!guard.entered() || BindWalkerSymbols() < 0) return nullptr;
  // The end of the recursion: a target that is no list of elements is recorded against the value
  // together with the suffix gathered so far.
  if (!IsUnpackable(lhs)) return Ops(self)->_AppendEquivNode(self, lhs, rhs, extra_trailer);
  const Py_ssize_t count = SubExprCount(lhs);
  if (count == -2) return nullptr;
  // A suffix stops the element-wise matching for everything below it.
  Py_ssize_t value_count = 0;
  // With both sides unpackable and no suffix, elements are paired up: «a, b = 1, 2» gives a the
  // equivalent of 1 and b that of 2. Otherwise value_count stays 0 and the elements are told by
  // position.
  if (extra_trailer == Py_None && IsUnpackable(rhs)) {
    value_count = SubExprCount(rhs);
    if (value_count == -2) return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref value_elem;
    if (i < value_count) {
      value_elem.reset(SubExpr(rhs, i));
      if (!value_elem) return nullptr;
    }
    Ref target(SubExpr(lhs, i));
    if (!target) return nullptr;
    if (IsA(target.get(), gStarExpressionType)) {
      if (!AddStarredTarget(self, target.get())) return nullptr;
      continue;
    }
    Ref r;
    if (value_elem) {
      // A pair of matching elements starts again without a suffix, so «a, (b, c) = x, (y, z)» is
      // matched down to the inner elements.
      r.reset(Ops(self)->_ProcessTargets(self, target.get(), value_elem.get(), Py_None));
    } else {
      Ref position(gFunctions.BytesForInteger(i));
      if (!position) return nullptr;
      // In «a, (b, c) = f()» a gets "[0]" and the inner list "[1]"; one level down b has "[1][0]"
      // and c "[1][1]". The whole value is passed on with the suffix, and None as the suffix adds
      // no text.
      Ref suffix(textkit::gShared.Utf8Concat5(extra_trailer, W.lsqb, position.get(), W.rsqb,
                                              Py_None));
      if (!suffix) return nullptr;
      r.reset(Ops(self)->_ProcessTargets(self, target.get(), rhs, suffix.get()));
    }
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitAugAssign(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetAugAssignOp")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref op(ops->GetAugAssignOp(stmt));
  if (!op) return nullptr;
  Ref target(ops->GetInitialTestExpr(stmt));
  if (!target) return nullptr;
  Ref value(ops->GetPostEqualsTestExpr(stmt, 0));
  if (!value) return nullptr;
  // Any of the three parts may be missing; the children are then visited without a pair being
  // written.
  if (!IsNone(op) && !IsNone(target) && !IsNone(value)) {
    Ref text(TextFor(self, value.get()));
    if (!text) return nullptr;
    if (!IsNone(text)) {
      // The operator without its final "=".
      const Py_ssize_t len = PyUnicode_GET_LENGTH(op.get());
      // "+=" becomes "+" and "**=" becomes "**". An operator text shorter than two characters has
      // nothing left and gives the empty str.
      Ref operator_text(len < 2 ? Py_NewRef(S.empty) : PyUnicode_Substring(op.get(), 0, len - 1));
      if (!operator_text) return nullptr;
      symrec::_CPackedOps* packed = PackedOps("PackAugAssignment");
      if (!packed) return nullptr;
      Ref info(packed->vtab->PackAugAssignment(packed, operator_text.get(), text.get()));
      if (!info) return nullptr;
      // For «x += 1» the pair has the text of x as its name, and its info packs "+" and "1".
      Ref r(Ops(self)->_AddNodeInfoStr(self, target.get(), info.get()));
      if (!r) return nullptr;
    }
  }
  // The children are visited in the context already in force. In a normal walk that is load, so
  // the target of «x += 1» counts as read, which it is.
  return Ops(self)->_VisitChildren(self, node);
}

static PyObject* NodeWalker_VisitAnnotatedAssign(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetInitialTestExpr")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref target(ops->GetInitialTestExpr(stmt));
  if (!target) return nullptr;
  // Visited as a store, so «obj.x: int» loads obj while the attribute being bound is left to the
  // record below.
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
  if (!r) return nullptr;
  Ref annotation(ops->GetAnnotatedAssignNode(stmt));
  if (!annotation) return nullptr;
  if (IsNone(annotation)) Py_RETURN_NONE;
  if (!Visit(self, annotation.get())) return nullptr;
  if (!NodeIs(annotation.get(), gAnnotatedAssignNodeType, "GetPostEqualsTestExpr")) return nullptr;
  CNode* ann = AsNode(annotation.get());
  Ref value(VT<CAnnotatedAssignNode_vtab>(ann)->GetPostEqualsTestExpr(ann));
  if (!value) return nullptr;
  // An annotation without a value, as in «x: int», binds nothing, so x gets no definition pair.
  // The annotation has been visited by then and its names are loaded.
  if (IsNone(value)) Py_RETURN_NONE;
  return Ops(self)->_ProcessTargets(self, target.get(), value.get(), Py_None);
}

// The entries are matched to the members of CNodeWalker_vtab by position, so the order here has to
// follow the order of that struct. Swapping two entries of the same signature would still compile
// and call the wrong visitor.
constexpr CNodeWalker_vtab kNodeWalkerVtab = {
    NodeWalker_Walk,
    NodeWalker_ProcessNamesFound,
    NodeWalker_VisitChildren,
    NodeWalker_RaiseIfNotInstance,
    NodeWalker_VisitNode,
    NodeWalker_VisitStoreContextNode,
    NodeWalker_VisitLoadContextNode,
    NodeWalker_VisitCompForNode,
    NodeWalker_VisitNameLiteral,
    NodeWalker_VisitDottedName,
    NodeWalker_ProcessLoadName,
    NodeWalker_VisitImportNames,
    NodeWalker_VisitFromImport,
    NodeWalker_VisitExprStmt,
    NodeWalker_VisitWithItem,
    NodeWalker_VisitFuncdef,
    NodeWalker_VisitLambdaExpr,
    NodeWalker_ProcessLambdaDefiningArgList,
    NodeWalker_VisitGlobalStmt,
    NodeWalker_VisitNonlocalStmt,
    NodeWalker_VisitParameters,
    NodeWalker_ProcessDefiningArgList,
    NodeWalker_VisitAssignment,
    NodeWalker_VisitForStmt,
    NodeWalker_ProcessTargets,
    NodeWalker_VisitAugAssign,
    NodeWalker_VisitAnnotatedAssign,
    NodeWalker_VisitReturn,
    NodeWalker_VisitYield,
    NodeWalker_VisitPossibleDiscardCallResultStatement,
    NodeWalker_VisitPower,
    NodeWalker_VisitAtomExpr,
    NodeWalker_VisitAtomPlusTrailers,
    NodeWalker_VisitCall,
    NodeWalker_ProcessFunctionCall,
    NodeWalker_VisitSingleDecorator,
    NodeWalker_ProcessIsInstanceCall,
    NodeWalker_VisitClassdef,
    NodeWalker_VisitExceptClause,
    NodeWalker_AppendEquivNode,
    NodeWalker_AppendSubscriptedEquivNode,
    NodeWalker_AddNodeInfoStr,
    NodeWalker_TypeEquivForNode,
    NodeWalker_InfoBytesForStringLiteral,
    NodeWalker_TypeEquivForOperatorExpression,
    NodeWalker_VisitNamedExpr,
    NodeWalker_VisitCaseStmt,
    NodeWalker_VisitMatchStmt,
    NodeWalker_VisitPatternNode,
    NodeWalker_VisitTypeParameter,
    NodeWalker_VisitTypeAliasStmt,
    NodeWalker_AddNameDefined,
    NodeWalker_AddArgNameDefined,
    NodeWalker_AddTypeEquiv,
    NodeWalker_AddArgInfoBytes,
};

// ---------------------------------------------------------------------------
// Construction, collection and release.

static PyObject* NodeWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  if (BindWalkerSymbols() < 0) return nullptr;
  // Made before the object, because the collector may traverse the walker once it exists and the
  // traverse reads this pointer without a test. A failure here also leaves no half-made object
  // behind.
  auto* names = new (std::nothrow) LoadedNames;
  if (!names) return PyErr_NoMemory();
  auto* self = reinterpret_cast<CNodeWalker*>(type->tp_alloc(type, 0));
  if (!self) {
    delete names;
    return nullptr;
  }
  self->vtab = &kNodeWalkerVtab;
  self->_fLogical = Py_NewRef(Py_None);
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  // The walker owns the set from here on and the dealloc deletes it. Nothing between the
  // allocation of the object and this line allocates, so no collection can meet the pointer unset.
  self->_fLoadedNames = names;
  // The limits given here hold for a walker whose __init__ has not run. The two counters are not
  // set because tp_alloc returns zeroed memory.
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
  self->_fToText = Py_NewRef(Py_None);
  self->_fIncludeExprText = 1;
  self->_fIncludeOperatorExpressions = 1;
  self->_fMaxOperatorExpressionLength = 120;
  self->_fPy3 = 1;
  return reinterpret_cast<PyObject*>(self);
}

// May run more than once on one object, so it resets the state of the walk as well as the
// settings. The converter is replaced as the last step; if something fails before that, the former
// one stays in place.
static int NodeWalker_Init(CNodeWalker* self, PyObject* version_triple) {
  extkit::SetField(self->_fLogical, Py_None);
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  self->_fLoadedNames->Clear();
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
  self->_fIncludeExprText = 1;
  self->_fIncludeOperatorExpressions = 1;
  self->_fMaxOperatorExpressionLength = 120;
  // The version is compared as a Python object with the one for 3.0, so (3, 8) gives 1 and (2, 7)
  // gives 0. A value that cannot be compared raises and makes the construction fail.
  const int py3 = PyObject_RichCompareBool(version_triple, gVersion30, Py_GE);
  if (py3 < 0) return -1;
  self->_fPy3 = py3;
  // The field was set to 1 a few lines above, so the three options are True for the converter made
  // here. Setting _fIncludeExprText later changes the walker's literals but not this converter.
  PyObject* flag = self->_fIncludeExprText ? Py_True : Py_False;
  Ref options(Py_BuildValue("{sOsOsO}", "include_string_contents", flag, "include_bracket_text",
                            flag, "include_arg_text", flag));
  if (!options) return -1;
  Ref empty(PyTuple_New(0));
  if (!empty) return -1;
  Ref conv(PyObject_Call(reinterpret_cast<PyObject*>(&gNodeToTextConverterType), empty.get(),
                         options.get()));
  if (!conv) return -1;
  extkit::SetField(self->_fToText, conv.get());
  return 0;
}

using NodeWalkerGc = extkit::GcFields<&CNodeWalker::_fLogical, &CNodeWalker::_fToText>;

// The two object fields are reported by the helper and the loaded names by their own container. A
// nonzero answer from the collector's callback ends the traverse at once, as the protocol asks.
static int NodeWalker_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  if (const int r = NodeWalkerGc::Traverse(obj, visit, arg)) return r;
  return AsWalker(obj)->_fLoadedNames->Traverse(visit, arg);
}

// Breaking a cycle stores None rather than null: the fields are read unchecked.
static int NodeWalker_tp_clear(PyObject* obj) {
  // The set is emptied but stays allocated, so the walker can still be used by code that runs
  // while the cycle is taken apart. Its converter is None from then on, which Converter reports as
  // an exception.
  auto* self = AsWalker(obj);
  extkit::SetField(self->_fLogical, Py_None);
  self->_fLoadedNames->Clear();
  extkit::SetField(self->_fToText, Py_None);
  return 0;
}

static void NodeWalker_tp_dealloc(PyObject* obj) {
  // Taken from the collector before anything is released, since releasing names may start a
  // collection, which must not traverse an object that is being torn down.
  PyObject_GC_UnTrack(obj);
  // The field is cleared before the set is deleted, so the object does not point at freed memory
  // while the release of its names runs code.
  LoadedNames* names = std::exchange(AsWalker(obj)->_fLoadedNames, nullptr);
  delete names;
  NodeWalkerGc::Dealloc(obj);
}

// ---------------------------------------------------------------------------
// Python attributes.

static PyObject* NodeWalker_GetToText(PyObject* obj, void*) { return Py_NewRef(AsWalker(obj)->_fToText); }

static int RefuseDelete(PyObject* value) {
  // In the setter protocol a null value means that the attribute is being deleted. The setters
  // call this first, before they read the value.
  if (value) return 0;
  PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
  return -1;
}

// The field is a template argument, so one getter serves the int flags of the walker and the table
// below names the field for each attribute.
template <int CNodeWalker::* Field>
static PyObject* WalkerFlag(PyObject* obj, void*) {
  return PyBool_FromLong(AsWalker(obj)->*Field);
}

template <int CNodeWalker::* Field>
static int SetWalkerFlag(PyObject* obj, PyObject* value, void*) {
  if (RefuseDelete(value) < 0) return -1;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  // Any object is accepted and judged by its truth. 0 or 1 is what ends up in the field.
  AsWalker(obj)->*Field = truth;
  return 0;
}

static PyObject* NodeWalker_GetMaxOperatorExpressionLength(PyObject* obj, void*) {
  return PyLong_FromLongLong(AsWalker(obj)->_fMaxOperatorExpressionLength);
}

static int NodeWalker_SetMaxOperatorExpressionLength(PyObject* obj, PyObject* value, void*) {
  if (RefuseDelete(value) < 0) return -1;
  long long length;
  // Accepts the full range of a 64-bit integer; a value outside it, or one that is no integer, is
  // refused and the field keeps its former value.
  if (!extkit::ToSignedInRange(value, LLONG_MIN, LLONG_MAX, "int64_t", &length)) return -1;
  AsWalker(obj)->_fMaxOperatorExpressionLength = length;
  return 0;
}

// _fToText has no setter and is therefore read-only from Python, which keeps None or the converter
// made by NodeWalker_Init in the field. The row of nulls ends the table.
static PyGetSetDef gNodeWalkerGetSet[] = {
    {"_fToText", NodeWalker_GetToText, nullptr, "The converter that renders nodes as text.",
     nullptr},
    {"_fIncludeExprText", WalkerFlag<&CNodeWalker::_fIncludeExprText>,
     SetWalkerFlag<&CNodeWalker::_fIncludeExprText>,
     "Whether literal values carry their text in the info bytes.", nullptr},
    {"_fIncludeOperatorExpressions", WalkerFlag<&CNodeWalker::_fIncludeOperatorExpressions>,
     SetWalkerFlag<&CNodeWalker::_fIncludeOperatorExpressions>,
     "Whether operator expressions get type equivalents.", nullptr},
    {"_fMaxOperatorExpressionLength", NodeWalker_GetMaxOperatorExpressionLength,
     NodeWalker_SetMaxOperatorExpressionLength, "A length setting kept for Python callers.",
     nullptr},
    {"_fPy3", WalkerFlag<&CNodeWalker::_fPy3>, SetWalkerFlag<&CNodeWalker::_fPy3>,
     "Whether the source walked is Python 3.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The Python forms of the 55 operations, each calling the walker's own table.

static const CNodeWalker_vtab* WalkerOps(CNodeWalker* self) { return self->vtab; }

// Reads the operation out of the table of the object it is called on, so calling a method from
// Python reaches the same function as the visitors reach.
template <auto Member>
inline constexpr auto WalkerEntry = extkit::TableSlotVia<WalkerOps, Member>;

using extkit::Arg;
using extkit::Method;
using extkit::Opt;
using WalkerTable = CNodeWalker_vtab;
using extkit::InstanceOf;

// The first line of a doc text, up to the "--" line, is the signature that CPython takes out as
// __text_signature__. The argument names in it have to agree with those of the Arg entries, which
// are written separately.
static PyMethodDef gNodeWalkerMethods[] = {
    Method<WalkerEntry<&WalkerTable::Walk>, "Walk", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>,
           Arg<"logical", InstanceOf<StmtLineType, true>>>::Def(
        "Walk($self, node, logical)\n--\n\n"
        "Records the scope facts of the tree under node into logical."),
    Method<WalkerEntry<&WalkerTable::_ProcessNamesFound>, "_ProcessNamesFound", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>>::Def(
        "_ProcessNamesFound($self, node)\n--\n\n"
        "Appends one loaded pair per name loaded in the walk."),
    Method<WalkerEntry<&WalkerTable::_VisitChildren>, "_VisitChildren", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>>::Def(
        "_VisitChildren($self, node)\n--\n\nVisits each child of node."),
    Method<WalkerEntry<&WalkerTable::_RaiseIfNotInstance>, "_RaiseIfNotInstance", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>, Arg<"cls">>::Def(
        "_RaiseIfNotInstance($self, node, cls)\n--\n\n"
        "ValueError unless node is an instance of cls."),
    Method<WalkerEntry<&WalkerTable::_VisitNode>, "_VisitNode", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>>::Def(
        "_VisitNode($self, node)\n--\n\n"
        "Counts the visit and hands node to the visitor of its class."),
    Method<WalkerEntry<&WalkerTable::_VisitStoreContextNode>, "_VisitStoreContextNode", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>,
           Opt<"within_sub_expr", extkit::Truth, 0>>::Def(
        "_VisitStoreContextNode($self, node, within_sub_expr=False)\n--\n\n"
        "Visits node with the names met taken as bound."),
    Method<WalkerEntry<&WalkerTable::_VisitLoadContextNode>, "_VisitLoadContextNode", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>>::Def(
        "_VisitLoadContextNode($self, node)\n--\n\n"
        "Visits node with the names met taken as loaded."),
    Method<WalkerEntry<&WalkerTable::_VisitCompForNode>, "_VisitCompForNode", AsAny,
           Arg<"node", InstanceOf<&gCompForNodeType, true>>>::Def(
        "_VisitCompForNode($self, node)\n--\n\n"
        "Visits the for clause of a comprehension."),
    Method<WalkerEntry<&WalkerTable::_VisitNameLiteral>, "_VisitNameLiteral", AsAny,
           Arg<"node", InstanceOf<&gNameLiteralType, true>>,
           Arg<"atom_node", InstanceOf<&gNodeType, true>>,
           Arg<"all_trailers", extkit::Exact<&PyList_Type, true>>,
           Arg<"trailer_i", IndexLike<Py_ssize_t>>>::Def(
        "_VisitNameLiteral($self, node, atom_node, all_trailers, trailer_i)"
        "\n--\n\nRecords a name, or a chain up to a name, as loaded or bound."),
    Method<WalkerEntry<&WalkerTable::_VisitDottedName>, "_VisitDottedName", AsAny,
           Arg<"node", InstanceOf<&gDottedNameType, true>>>::Def(
        "_VisitDottedName($self, node)\n--\n\n"
        "Records each prefix of a dotted name as loaded."),
    Method<WalkerEntry<&WalkerTable::_ProcessLoadName>, "_ProcessLoadName", AsAny,
           Arg<"name", extkit::Exact<&PyUnicode_Type>>>::Def(
        "_ProcessLoadName($self, name)\n--\n\nNotes name as loaded."),
    Method<WalkerEntry<&WalkerTable::_VisitImportNames>, "_VisitImportNames", AsAny,
           Arg<"node", InstanceOf<&gImportNamesStmtType, true>>>::Def(
        "_VisitImportNames($self, node)\n--\n\n"
        "Records the names an import statement binds."),
    Method<WalkerEntry<&WalkerTable::_VisitFromImport>, "_VisitFromImport", AsAny,
           Arg<"node", InstanceOf<&gFromImportStmtType, true>>>::Def(
        "_VisitFromImport($self, node)\n--\n\n"
        "Records the names a from-import statement binds."),
    Method<WalkerEntry<&WalkerTable::_VisitExprStmt>, "_VisitExprStmt", AsAny,
           Arg<"node", InstanceOf<&gExprStmtType, true>>>::Def(
        "_VisitExprStmt($self, node)\n--\n\n"
        "Visits an expression statement by its form."),
    Method<WalkerEntry<&WalkerTable::_VisitWithItem>, "_VisitWithItem", AsAny,
           Arg<"node", InstanceOf<&gWithItemType, true>>>::Def(
        "_VisitWithItem($self, node)\n--\n\n"
        "Records the target of one with item."),
    Method<WalkerEntry<&WalkerTable::_VisitFuncdef>, "_VisitFuncdef", AsAny,
           Arg<"node", InstanceOf<&gFuncdefStmtType, true>>>::Def(
        "_VisitFuncdef($self, node)\n--\n\n"
        "Records a def line's name and parameters."),
    Method<WalkerEntry<&WalkerTable::_VisitLambdaExpr>, "_VisitLambdaExpr", AsAny,
           Arg<"node", InstanceOf<&gLambdaExprType, true>>>::Def(
        "_VisitLambdaExpr($self, node)\n--\n\n"
        "Records a lambda's parameters and visits its body."),
    Method<WalkerEntry<&WalkerTable::_ProcessLambdaDefiningArgList>,
           "_ProcessLambdaDefiningArgList", AsAny,
           Arg<"arg_list", extkit::Exact<&PyList_Type, true>>>::Def(
        "_ProcessLambdaDefiningArgList($self, arg_list)\n--\n\n"
        "Records a lambda's parameters as bound within the expression."),
    Method<WalkerEntry<&WalkerTable::_VisitGlobalStmt>, "_VisitGlobalStmt", AsAny,
           Arg<"node", InstanceOf<&gGlobalStmtType, true>>>::Def(
        "_VisitGlobalStmt($self, node)\n--\n\n"
        "Records the names of a global statement."),
    Method<WalkerEntry<&WalkerTable::_VisitNonlocalStmt>, "_VisitNonlocalStmt", AsAny,
           Arg<"node", InstanceOf<&gNonlocalStmtType, true>>>::Def(
        "_VisitNonlocalStmt($self, node)\n--\n\n"
        "Records the names of a nonlocal statement."),
    Method<WalkerEntry<&WalkerTable::_VisitParameters>, "_VisitParameters", AsAny,
           Arg<"node", InstanceOf<&gParametersNodeType, true>>>::Def(
        "_VisitParameters($self, node)\n--\n\n"
        "Records the parameters of a def."),
    Method<WalkerEntry<&WalkerTable::_ProcessDefiningArgList>, "_ProcessDefiningArgList", AsAny,
           Arg<"arg_list", extkit::Exact<&PyList_Type, true>>>::Def(
        "_ProcessDefiningArgList($self, arg_list)\n--\n\n"
        "Records a def's parameters and their equivalents."),
    Method<WalkerEntry<&WalkerTable::_VisitAssignment>, "_VisitAssignment", AsAny,
           Arg<"node", InstanceOf<&gExprStmtType, true>>>::Def(
        "_VisitAssignment($self, node)\n--\n\n"
        "Records the targets of a statement with one or more =."),
    Method<WalkerEntry<&WalkerTable::_VisitForStmt>, "_VisitForStmt", AsAny,
           Arg<"node", InstanceOf<&gForStmtType, true>>>::Def(
        "_VisitForStmt($self, node)\n--\n\n"
        "Records the target of a for header and visits the rest."),
    Method<WalkerEntry<&WalkerTable::_ProcessTargets>, "_ProcessTargets", AsAny,
           Arg<"lhs", InstanceOf<&gNodeType, true>>, Arg<"rhs", InstanceOf<&gNodeType, true>>,
           Opt<"extra_trailer", extkit::Exact<&PyBytes_Type, true>, extkit::kNone>>::Def(
        "_ProcessTargets($self, lhs, rhs, extra_trailer=None)\n--\n\n"
        "Records a target against a value, element by element."),
    Method<WalkerEntry<&WalkerTable::_VisitAugAssign>, "_VisitAugAssign", AsAny,
           Arg<"node", InstanceOf<&gExprStmtType, true>>>::Def(
        "_VisitAugAssign($self, node)\n--\n\n"
        "Records an augmented assignment."),
    Method<WalkerEntry<&WalkerTable::_VisitAnnotatedAssign>, "_VisitAnnotatedAssign", AsAny,
           Arg<"node", InstanceOf<&gExprStmtType, true>>>::Def(
        "_VisitAnnotatedAssign($self, node)\n--\n\n"
        "Records an annotated assignment."),
    Method<WalkerEntry<&WalkerTable::_VisitReturn>, "_VisitReturn", AsAny, Arg<"return_stmt">>::Def(
        "_VisitReturn($self, return_stmt)\n--\n\n"
        "Records what a return statement returns."),
    Method<WalkerEntry<&WalkerTable::_VisitYield>, "_VisitYield", AsAny, Arg<"yield_expr">>::Def(
        "_VisitYield($self, yield_expr)\n--\n\n"
        "Records what a yield expression yields."),
    Method<WalkerEntry<&WalkerTable::_VisitPossibleDiscardCallResultStatement>,
           "_VisitPossibleDiscardCallResultStatement", AsAny,
           Arg<"atom", InstanceOf<&gNodeType, true>>,
           Arg<"all_trailers", extkit::Exact<&PyList_Type, true>>>::Def(
        "_VisitPossibleDiscardCallResultStatement($self, atom, all_trailers)"
        "\n--\n\nRecords a line that is one call whose result is dropped."),
    Method<WalkerEntry<&WalkerTable::_VisitPower>, "_VisitPower", AsAny,
           Arg<"node", InstanceOf<&gPowerType, true>>>::Def(
        "_VisitPower($self, node)\n--\n\n"
        "Visits a power's base, trailers and exponent."),
    Method<WalkerEntry<&WalkerTable::_VisitAtomExpr>, "_VisitAtomExpr", AsAny,
           Arg<"node", InstanceOf<&gAtomExprType, true>>>::Def(
        "_VisitAtomExpr($self, node)\n--\n\n"
        "Visits an atom expression's atom and trailers."),
    Method<WalkerEntry<&WalkerTable::_VisitAtomPlusTrailers>, "_VisitAtomPlusTrailers", AsAny,
           Arg<"atom_node", InstanceOf<&gNodeType, true>>,
           Arg<"all_trailers", extkit::Exact<&PyList_Type, true>>>::Def(
        "_VisitAtomPlusTrailers($self, atom_node, all_trailers)\n--\n\n"
        "Visits an atom and each of its trailers."),
    Method<WalkerEntry<&WalkerTable::_VisitCall>, "_VisitCall", AsAny,
           Arg<"atom", InstanceOf<&gExpressionType, true>>,
           Arg<"prev_trailers", extkit::Exact<&PyList_Type, true>>,
           Arg<"arglist", InstanceOf<&gNodeType, true>>>::Def(
        "_VisitCall($self, atom, prev_trailers, arglist)\n--\n\n"
        "Records one call of an atom with trailers."),
    Method<WalkerEntry<&WalkerTable::_ProcessFunctionCall>, "_ProcessFunctionCall", AsAny,
           Arg<"initial_expr", extkit::Exact<&PyBytes_Type, true>>,
           Arg<"trailer_bytes", extkit::Exact<&PyBytes_Type, true>>,
           Arg<"arg_list", extkit::Exact<&PyList_Type, true>>>::Def(
        "_ProcessFunctionCall($self, initial_expr, trailer_bytes, arg_list)"
        "\n--\n\nVisits a call's arguments and records its call entry."),
    Method<WalkerEntry<&WalkerTable::_VisitSingleDecorator>, "_VisitSingleDecorator", AsAny,
           Arg<"node", InstanceOf<&gSingleDecoratorType, true>>>::Def(
        "_VisitSingleDecorator($self, node)\n--\n\n"
        "Visits a decorator and its arguments as a call."),
    Method<WalkerEntry<&WalkerTable::_ProcessIsInstanceCall>, "_ProcessIsInstanceCall", AsAny,
           Arg<"arg_list", extkit::Exact<&PyList_Type, true>>>::Def(
        "_ProcessIsInstanceCall($self, arg_list)\n--\n\n"
        "Records the instance entries of an isinstance call."),
    Method<WalkerEntry<&WalkerTable::_VisitClassdef>, "_VisitClassdef", AsAny,
           Arg<"classdef_node", InstanceOf<&gClassdefStmtType, true>>>::Def(
        "_VisitClassdef($self, classdef_node)\n--\n\n"
        "Records a class statement."),
    Method<WalkerEntry<&WalkerTable::_VisitExceptClause>, "_VisitExceptClause", AsAny,
           Arg<"exc_clause", InstanceOf<&gExceptClauseType, true>>>::Def(
        "_VisitExceptClause($self, exc_clause)\n--\n\n"
        "Records an except clause."),
    Method<WalkerEntry<&WalkerTable::_AppendEquivNode>, "_AppendEquivNode", AsAny,
           Arg<"name_node", InstanceOf<&gNodeType, true>>,
           Arg<"equiv_node", InstanceOf<&gNodeType, true>>,
           Opt<"extra_trailer", extkit::Exact<&PyBytes_Type, true>, extkit::kNone>>::Def(
        "_AppendEquivNode($self, name_node, equiv_node, extra_trailer=None)"
        "\n--\n\nRecords one assignment target and its value."),
    Method<WalkerEntry<&WalkerTable::_AppendSubscriptedEquivNode>, "_AppendSubscriptedEquivNode",
           AsAny, Arg<"name_node", InstanceOf<&gNodeType, true>>,
           Arg<"equiv_node", InstanceOf<&gNodeType, true>>,
           Arg<"subscript", IndexLike<PyObject*>>>::Def(
        "_AppendSubscriptedEquivNode($self, name_node, equiv_node, subscript)"
        "\n--\n\nRecords a target that receives one element of a value."),
    Method<WalkerEntry<&WalkerTable::_AddNodeInfoStr>, "_AddNodeInfoStr", AsAny,
           Arg<"name_node", InstanceOf<&gNodeType, true>>, Arg<"istr">>::Def(
        "_AddNodeInfoStr($self, name_node, istr)\n--\n\n"
        "Appends the pair of a node's text and an info text."),
    Method<WalkerEntry<&WalkerTable::_TypeEquivForNode>, "_TypeEquivForNode", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>,
           Opt<"extra_trailer", extkit::Exact<&PyBytes_Type, true>, extkit::kNone>>::Def(
        "_TypeEquivForNode($self, node, extra_trailer=None)\n--\n\n"
        "The type equivalent of an expression, or None."),
    Method<WalkerEntry<&WalkerTable::_InfoBytesForStringLiteral>, "_InfoBytesForStringLiteral",
           AsAny, Arg<"string_literal", InstanceOf<&gStringLiteralType, true>>>::Def(
        "_InfoBytesForStringLiteral($self, string_literal)\n--\n\n"
        "The typed literal of a string literal."),
    Method<WalkerEntry<&WalkerTable::_TypeEquivForOperatorExpression>,
           "_TypeEquivForOperatorExpression", AsAny,
           Arg<"op_expr", InstanceOf<&gOperatorExpressionType, true>>>::Def(
        "_TypeEquivForOperatorExpression($self, op_expr)\n--\n\n"
        "The expression equivalent of an operator expression, or None."),
    Method<WalkerEntry<&WalkerTable::_VisitNamedExpr>, "_VisitNamedExpr", AsAny,
           Arg<"node", InstanceOf<&gNodeType, true>>>::Def(
        "_VisitNamedExpr($self, node)\n--\n\n"
        "Records an assignment expression."),
    Method<WalkerEntry<&WalkerTable::_VisitCaseStmt>, "_VisitCaseStmt", AsAny,
           Arg<"case_stmt", InstanceOf<&gCaseStmtType, true>>>::Def(
        "_VisitCaseStmt($self, case_stmt)\n--\n\n"
        "Records a case clause header."),
    Method<WalkerEntry<&WalkerTable::_VisitMatchStmt>, "_VisitMatchStmt", AsAny,
           Arg<"match_stmt", InstanceOf<&gMatchStmtType, true>>>::Def(
        "_VisitMatchStmt($self, match_stmt)\n--\n\n"
        "Records a match statement header."),
    Method<WalkerEntry<&WalkerTable::_VisitPatternNode>, "_VisitPatternNode", AsAny,
           Arg<"pattern_node", InstanceOf<&gPatternNodeType, true>>>::Def(
        "_VisitPatternNode($self, pattern_node)\n--\n\n"
        "Records the names a pattern captures."),
    Method<WalkerEntry<&WalkerTable::_VisitTypeParameter>, "_VisitTypeParameter", AsAny,
           Arg<"type_param", InstanceOf<&gTypeParameterType, true>>>::Def(
        "_VisitTypeParameter($self, type_param)\n--\n\n"
        "Records one type parameter."),
    Method<WalkerEntry<&WalkerTable::_VisitTypeAliasStmt>, "_VisitTypeAliasStmt", AsAny,
           Arg<"type_alias_stmt", InstanceOf<&gTypeAliasStmtType, true>>>::Def(
        "_VisitTypeAliasStmt($self, type_alias_stmt)\n--\n\n"
        "Records a type alias statement."),
    Method<WalkerEntry<&WalkerTable::_AddNameDefined>, "_AddNameDefined", AsAny, Arg<"name">>::Def(
        "_AddNameDefined($self, name)\n--\n\n"
        "Appends the pair that marks name as defined."),
    Method<WalkerEntry<&WalkerTable::_AddArgNameDefined>, "_AddArgNameDefined", AsAny,
           Arg<"name">>::Def(
        "_AddArgNameDefined($self, name)\n--\n\n"
        "Appends the argument pair that marks name as defined."),
    Method<WalkerEntry<&WalkerTable::_AddTypeEquiv>, "_AddTypeEquiv", AsAny, Arg<"name">,
           Arg<"equiv">>::Def(
        "_AddTypeEquiv($self, name, equiv)\n--\n\n"
        "Appends the pair (name, equiv) to the line's type equivalents."),
    Method<WalkerEntry<&WalkerTable::_AddArgInfoBytes>, "_AddArgInfoBytes", AsAny, Arg<"name">,
           Arg<"ibytes">>::Def(
        "_AddArgInfoBytes($self, name, ibytes)\n--\n\n"
        "Appends the pair (name, ibytes) to the line's argument equivalents."),
    extkit::kEndMethods};

// Fills in the slots of the type before handing it over for publishing, along with the table of
// operations. The result of PublishType is returned as it is.
int PublishNodeWalker(PyObject* m) {
  gNodeWalkerType.tp_new = NodeWalker_tp_new;
  gNodeWalkerType.tp_init =
      extkit::Method<NodeWalker_Init, "__init__", extkit::AsNone,
                     extkit::Arg<"version_triple">>::Init<"CNodeWalker">;
  gNodeWalkerType.tp_traverse = NodeWalker_tp_traverse;
  gNodeWalkerType.tp_clear = NodeWalker_tp_clear;
  gNodeWalkerType.tp_dealloc = NodeWalker_tp_dealloc;
  gNodeWalkerType.tp_getset = gNodeWalkerGetSet;
  gNodeWalkerType.tp_methods = gNodeWalkerMethods;
  gNodeWalkerType.tp_doc =
      "CNodeWalker(version_triple)\n--\n\n"
      "Records the scope facts of one logical line: the names it defines and loads, its\n"
      "imports, parameters, calls and the type equivalents of its names.";
  return extkit::PublishType(m, &gNodeWalkerType, &kNodeWalkerVtab);
}

// ---------------------------------------------------------------------------
// The scope-facts walker's visitors of calls, trailers and
// decorators, expression type equivalents, class definitions and except clauses,
// assignment expressions, match and case, type parameters and type aliases.

// ---------------------------------------------------------------------------
// Helpers of the visitors below.

// Drops the None that an operation answers; false when it failed.
static inline bool Ran(PyObject* result) {
  Py_XDECREF(result);
  return result != nullptr;
}

// The defaults are those of a plain rendering in which simple parentheses are dropped. A caller
// sets the fields in which it differs.
struct TextOptions {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int add_parens_if_operator = 0;
};

// The converter's text of `node` with the options `o`: bytes or None.
static PyObject* NodeText(CNodeWalker* self, PyObject* node, TextOptions o) {
  CNodeToTextConverter* conv = Converter(self, "TextForNode");
  if (!conv) return nullptr;
  Ref kept;
  // The kept bytes can be used whatever the options in `o` say, because a name leaf that qualifies
  // renders as its own characters under each of them.
  if (const int r = TokenNameBytes(conv, node, &kept)) return r < 0 ? nullptr : kept.release();
  TextForNodeArgs opt;
  opt.n = 4;
  opt.dotted_name_only = o.dotted_name_only;
  opt.discard_simple_parens = o.discard_simple_parens;
  opt.literal_only = o.literal_only;
  opt.add_parens_if_operator = o.add_parens_if_operator;
  return conv->vtab->TextForNode(conv, node, &opt);
}

// Callers use the None answer as a test: an expression that is not rendered as a dotted name has
// no class or variable name to record.
static PyObject* DottedText(CNodeWalker* self, PyObject* node) {
  TextOptions o;
  o.dotted_name_only = 1;
  return NodeText(self, node, o);
}

// The form for trailers held in a list of their own; spans read in place go through
// AppendChainText.
static PyObject* ChainText(CNodeWalker* self, PyObject* atom, PyObject* trailers) {
  CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
  if (!conv) return nullptr;
  return conv->vtab->BytesForAtomPlusTrailers(conv, atom, trailers, nullptr);
}

// The bytes of a rendering into `out`, None when it gave no text.
static PyObject* RenderedBytes(Rendered r, const TextBuffer& out) {
  if (r == Rendered::kError) return nullptr;
  if (r == Rendered::kNone) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ChainText of an atom with trailers from its atom and trailers, read in place from the
// child list of an atom expression that allows it.
static PyObject* AtomWithTrailersText(CNodeWalker* self, PyObject* node) {
  PyObject* atom;
  Py_ssize_t first;
  // A negative span is an error and zero means that the children cannot be read in place, so the
  // parts are asked for through the node's own operations. Otherwise the atom is borrowed and
  // `first` is the index of the first trailer in the child list.
  const int span = AtomExprSpan(node, &atom, &first);
  if (span < 0) return nullptr;
  if (!span) {
    const auto* ops = VT<CAtomWithTrailers_vtab>(node);
    Ref held_atom(ops->GetAtom(AsNode(node)));
    if (!held_atom) return nullptr;
    Ref trailers(ops->GetTrailers(AsNode(node)));
    if (!trailers) return nullptr;
    return ChainText(self, held_atom.get(), trailers.get());
  }
  CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
  if (!conv) return nullptr;
  Ref children = Ref::borrow(AsNode(node)->fChildren);
  TextBuffer out;
  // The largest count stands for as many trailers as the list holds from `first` on.
  return RenderedBytes(AppendChainText(conv, atom, children.get(), first, PY_SSIZE_T_MAX, out),
                       out);
}

static bool AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* info) {
  return Ran(Ops(self)->_AddTypeEquiv(self, name, info));
}
static bool AddNameDefined(CNodeWalker* self, PyObject* name) {
  return Ran(Ops(self)->_AddNameDefined(self, name));
}

// The line being walked; AttributeError naming `attr` outside a walk.
static stmtline::CStmtLine* WalkedLine(CNodeWalker* self, const char* attr) {
  if (self->_fLogical == Py_None || !PyObject_TypeCheck(self->_fLogical, gStmtLineClass.type)) {
    extkit::RaiseNoneAttribute(attr);
    return nullptr;
  }
  return reinterpret_cast<stmtline::CStmtLine*>(self->_fLogical);
}

// Raises the syntax error of the walked line for `msg` at the context of `node` (the
// first token when the node carries none).
PyObject* RaiseLineSyntaxError(CNodeWalker* self, const char* msg, PyObject* node) {
  Ref text(PyUnicode_FromString(msg));
  if (!text) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  PyObject* context = AsNode(node)->fContext;
  Ref err(CreateSyntaxErrorImpl(text.get(), self->_fLogical,
                                context == Py_None ? zero.get() : context, Py_None));
  if (!err) return nullptr;
  // The exception is raised under the class of the object that was made, so a subclass of
  // SyntaxError would keep its own type.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), err.get());
  return nullptr;
}

// Both arguments must be bytes, as their sizes are read without a check. The length is compared
// first, so memcmp stays within the shorter text.
static bool BytesStartWith(PyObject* b, PyObject* prefix) {
  const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(b) >= n &&
         memcmp(PyBytes_AS_STRING(b), PyBytes_AS_STRING(prefix), static_cast<size_t>(n)) == 0;
}

static bool BytesEqual(PyObject* b, const char* text) {
  const size_t n = strlen(text);
  return static_cast<size_t>(PyBytes_GET_SIZE(b)) == n &&
         memcmp(PyBytes_AS_STRING(b), text, n) == 0;
}

// `text` followed by the extra trailer (None for none); an absent text stays absent.
static PyObject* WithTrailer(PyObject* text_owned, PyObject* extra) {
  Ref text(text_owned);
  if (!text || text.get() == Py_None || extra == Py_None) return text.release();
  return textkit::Utf8Concat2(text.get(), extra);
}

// The texts of `parts` (a list of bytes) joined by `sep`.
static PyObject* JoinBytes(const char* sep, PyObject* parts) {
  Ref sep_bytes(PyBytes_FromString(sep));
  if (!sep_bytes) return nullptr;
  return PyBytes_Join(sep_bytes.get(), parts);
}

// A builtin class or instance name of the symrec singleton; borrowed.
static PyObject* BuiltinName(PyObject* symrec::_CBuiltinTypeNames::* field, const char* field_name) {
  symrec::_CBuiltinTypeNames* names = *gSymrec.builtintypenames;
  if (!names || reinterpret_cast<PyObject*>(names) == Py_None) {
    extkit::RaiseNoneAttribute(field_name);
    return nullptr;
  }
  return names->*field;
}
#define TREEPROBE_BUILTIN(field) BuiltinName(&symrec::_CBuiltinTypeNames::field, #field)

// The typed literal of the class name `cls` (borrowed; null passes the error on) with
// the value text `value` (None for none).
PyObject* Literal(PyObject* cls, PyObject* value) {
  // Allows the result of TREEPROBE_BUILTIN to be passed in directly: when that lookup failed, its
  // exception goes on to the caller and nothing is built.
  if (!cls) return nullptr;
  return gFunctions.BuildLiteralInfo(cls, value);
}

// The list argument `o`; TypeError for anything else.
static bool IsListArg(PyObject* o) {
  if (PyList_Check(o)) return true;
  extkit::RaiseExpected("list", o);
  return false;
}

// ---------------------------------------------------------------------------
// Calls, trailers and decorators.

// The index of the line's last token that is not a comment or a line continuation.
static Py_ssize_t LastCodeTokenIndex(stmtline::CStmtLine* line) {
  Py_ssize_t i = static_cast<Py_ssize_t>(line->fTokenCount) - 1;
  if (const stmtline::TokInfo* info = stmtline::LineTokInfo(line)) {
    while (i >= 0 && (info[i].type == kTokComment || info[i].type == kTokBackslash)) --i;
    return i;
  }
  PyObject* types = line->fTokTypes;
  if (!PyTuple_Check(types)) return i;
  // The slower way, taken when the line has no array of token records. The bound on the tuple's
  // size protects against a token count that is larger than the tuple.
  for (; i >= 0 && i < PyTuple_GET_SIZE(types); --i) {
    const long t = PyLong_AsLong(PyTuple_GET_ITEM(types, i));
    // -1 could be a stored value as well as the error mark, so the exception decides.
    if (t == -1 && PyErr_Occurred()) return -2;
    if (t != kTokComment && t != kTokBackslash) break;
  }
  return i;
}

// The integer context of a node, or -1 with no error when it is not an integer.
static Py_ssize_t IntContext(PyObject* node) {
  PyObject* ctx = AsNode(node)->fContext;
  if (!PyLong_Check(ctx)) return -1;
  const Py_ssize_t v = PyLong_AsSsize_t(ctx);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return v;
}

// _VisitPossibleDiscardCallResultStatement with the trailers as a span, null for none.
static PyObject* VisitDiscardedCall(CNodeWalker* self, PyObject* atom, const Trailers* trailers) {
  if (atom == Py_None || !CheckNode(atom, gNodeType, false)) {
    return atom == Py_None ? Py_NewRef(Py_None) : nullptr;
  }
  // The call must begin the line: in «x = f()» the atom f is token 2 and the result is used. A
  // context that is no integer gives -1 and ends here as well.
  if (IntContext(atom) != 0) Py_RETURN_NONE;
  if (!trailers || trailers->count == 0) Py_RETURN_NONE;
  Ref last = Ref::borrow(trailers->At(trailers->count - 1));
  if (!last) Py_RETURN_NONE;
  if (!NodeIs(last.get(), gTrailerType, "GetInitialToken")) return nullptr;
  Ref tok(VT<CTrailer_vtab>(last.get())->GetInitialToken(AsNode(last.get())));
  if (!tok) return nullptr;
  // The chain has to end in a call. «f().x» ends in an attribute and is left out.
  if (!Matches(tok.get(), S.lpar)) Py_RETURN_NONE;
  Ref leaf(FindLastNode(last.get()));
  if (!leaf) return nullptr;
  if (leaf.get() == Py_None) Py_RETURN_NONE;
  stmtline::CStmtLine* line = WalkedLine(self, "fTokenCount");
  if (!line) return nullptr;
  // A comment or a continuation after the call does not use its result.
  const Py_ssize_t end = LastCodeTokenIndex(line);
  if (end == -2) return nullptr;
  // The last token of the call must reach the last code token of the line. In «f() + 1» the
  // bracket closes at token 2 while the line runs to token 4, so the result is used and nothing is
  // recorded.
  if (!PyLong_Check(AsNode(leaf.get())->fContext) || IntContext(leaf.get()) < end) {
    Py_RETURN_NONE;
  }
  // The pair is filed under the atom, so an atom that gives no dotted name, such as a literal, has
  // nothing to file it under. For «a.b(c)» the name is "a" and the info packs the text of the
  // whole chain.
  Ref name(DottedText(self, atom));
  if (!name) return nullptr;
  if (name.get() == Py_None) Py_RETURN_NONE;
  CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
  if (!conv) return nullptr;
  TextBuffer out;
  Ref text(RenderedBytes(
      AppendChainText(conv, atom, trailers->list, trailers->first, trailers->count, out), out));
  if (!text) return nullptr;
  if (text.get() == Py_None) Py_RETURN_NONE;
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(ops->vtab->PackDiscardCallResultStatement(ops, text.get()));
  if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitPossibleDiscardCallResultStatement(CNodeWalker* self, PyObject* atom,
                                                             PyObject* all_trailers) {
  if (all_trailers == Py_None) return VisitDiscardedCall(self, atom, nullptr);
  if (!IsListArg(all_trailers)) return nullptr;
  const Trailers trailers = WholeList(all_trailers);
  return VisitDiscardedCall(self, atom, &trailers);
}

static PyObject* NodeWalker_VisitPower(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gPowerType, "GetAtom")) return nullptr;
  const auto* ops = VT<CPower_vtab>(node);
  Ref atom(ops->GetAtom(AsNode(node)));
  if (!atom) return nullptr;
  Ref trailers(ops->GetTrailers(AsNode(node)));
  // Even a power without trailers goes through _VisitAtomPlusTrailers, so the base of «x ** 2» is
  // handled like other atoms. The exponent is visited after it, where there is one.
  if (!trailers || !Ran(self->vtab->_VisitAtomPlusTrailers(self, atom.get(), trailers.get()))) {
    return nullptr;
  }
  Ref exponent(ops->GetExponentNode(AsNode(node)));
  if (!exponent) return nullptr;
  if (exponent.get() != Py_None && !Visit(self, exponent.get())) return nullptr;
  Py_RETURN_NONE;
}

// _VisitAtomPlusTrailers with the trailers as a span.
static PyObject* VisitAtomWithTrailers(CNodeWalker* self, PyObject* atom_node, const Trailers& t);

static PyObject* NodeWalker_VisitAtomExpr(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gAtomExprType, "GetAtom")) return nullptr;
  PyObject* span_atom;
  Py_ssize_t first;
  const int span = AtomExprSpan(node, &span_atom, &first);
  if (span < 0) return nullptr;
  if (span) {
    // Held for the visit: a visitor may run Python code.
    Ref children = Ref::borrow(AsNode(node)->fChildren);
    Ref atom = Ref::borrow(span_atom);
    const Py_ssize_t n = PyList_GET_SIZE(children.get());
    // Trailers begin at `first` in the child list, after the atom. The count is held at zero when
    // the list is shorter than that.
    const Trailers trailers{children.get(), first, first < n ? n - first : 0};
    return VisitAtomWithTrailers(self, atom.get(), trailers);
  }
  const auto* ops = VT<CAtomWithTrailers_vtab>(node);
  Ref atom(ops->GetAtom(AsNode(node)));
  if (!atom) return nullptr;
  Ref trailers(ops->GetTrailers(AsNode(node)));
  if (!trailers) return nullptr;
  return self->vtab->_VisitAtomPlusTrailers(self, atom.get(), trailers.get());
}

// _VisitCall with the trailers before the call as a span, null for None.
static PyObject* VisitCallAfter(CNodeWalker* self, PyObject* atom, const Trailers* prev,
                                PyObject* arglist);

// The common path of atom expressions and powers. The atom is visited first, then the trailers
// from left to right, and at the end the whole chain is looked at as a possible call with a
// dropped result.
static PyObject* VisitAtomWithTrailers(CNodeWalker* self, PyObject* atom_node, const Trailers& t) {
  if (!CheckNode(atom_node, gNodeType, false)) return nullptr;
  if (IsA(atom_node, gNameLiteralType)) {
    // A name at the head is given the trailers and step -1, because whether it is loaded depends
    // on what follows it. Other atoms, such as a display in brackets, are visited as ordinary
    // nodes.
    if (!Ran(VisitChainName(self, atom_node, atom_node, &t, -1))) return nullptr;
  } else if (!Visit(self, atom_node)) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < t.count; ++i) {
    Ref trailer = Ref::borrow(t.At(i));
    // A visit may have run code that shortened the list. The trailers still there have been
    // handled, so the loop ends without an error.
    if (!trailer) break;
    if (!NodeIs(trailer.get(), gTrailerType, "GetInitialToken")) return nullptr;
    CNode* node = AsNode(trailer.get());
    Ref tok(VT<CTrailer_vtab>(node)->GetInitialToken(node));
    if (!tok) return nullptr;
    Ref nested(ChildOf(node, 1));
    if (!nested) return nullptr;
    // Recording a step costs the length of the chain up to it, so past the limit the steps between
    // are skipped. The last step is kept, as it stands for the whole chain.
    const bool recorded = i < kMaxRecordedSteps || i + 1 == t.count;
    PyObject* r;
    // Three children are the opening bracket, the arguments and the closing bracket, which makes
    // child 1 the argument node. A bracket trailer of another shape falls through to the plain
    // visit below.
    if (Matches(tok.get(), S.lpar) && _GetChildCount(node) == 3) {
      if (recorded) {
        // The trailers in front of this call, without the call itself. In «a.b(c).d(e)» the call
        // of c at i = 1 gets a span of one trailer and the call of e at i = 3 a span of three.
        const Trailers before{t.list, t.first, i};
        r = VisitCallAfter(self, atom_node, &before, nested.get());
      } else {
        // The arguments are still visited, without the record of the call.
        Ref args(GetUsedArgInfoList(nested.get()));
        if (!args) return nullptr;
        // None for both texts tells ProcessCall that there is nothing to file the call under; it
        // returns after the arguments were visited.
        r = self->vtab->_ProcessFunctionCall(self, Py_None, Py_None, args.get());
      }
    } else if (Matches(tok.get(), S.dot) && IsA(nested.get(), gNameLiteralType)) {
      r = recorded ? VisitChainName(self, nested.get(), atom_node, &t, i) : Py_NewRef(Py_None);
    } else if (Matches(tok.get(), S.lsqb) || Matches(tok.get(), S.lbrace)) {
      // What stands in a subscript is read even when the chain is a target, so the load context is
      // set for it: «a[i] = 1» loads i.
      r = self->vtab->_VisitLoadContextNode(self, nested.get());
    } else {
      r = self->vtab->_VisitNode(self, nested.get());
    }
    if (!Ran(r)) return nullptr;
  }
  // Done after the loop, when the names and arguments have been visited, so the pair of the
  // dropped result follows those of the calls within the chain.
  return VisitDiscardedCall(self, atom_node, &t);
}

static PyObject* NodeWalker_VisitAtomPlusTrailers(CNodeWalker* self, PyObject* atom_node,
                                           PyObject* all_trailers) {
  if (!CheckNode(atom_node, gNodeType, false) || !IsListArg(all_trailers)) return nullptr;
  return VisitAtomWithTrailers(self, atom_node, WholeList(all_trailers));
}

// Whether a call argument is a keyword or starred argument: 1, 0 or -1.  A lone
// starred argument carries its star in its node, not in the record.
static int IsKeywordOrStarred(PyObject* name, PyObject* prefix, PyObject* value) {
  // A record that has a name or a prefix settles it without a look at the node. «f(k=1)» and «f(a,
  // *b)» are examples of such arguments.
  if (name != Py_None || prefix != Py_None) return 1;
  if (!IsA(value, gSingleUsedArgumentNodeType)) return 0;
  Ref star(SingleUsedArgument_GetPrefix(AsNode(value)));
  if (!star) return -1;
  return star.get() != Py_None;
}

static int IsKeywordOrStarred(CArgInfo* rec) {
  return IsKeywordOrStarred(rec->name, rec->prefix, rec->value);
}

// The arguments of a call as a list of CArgInfo records, read in place: the list may
// change while the arguments are visited.
struct ArgRecordList {
  PyObject* list;
  Py_ssize_t Count() const { return PyList_GET_SIZE(list); }
  CArgInfo* At(Py_ssize_t i) const { return reinterpret_cast<CArgInfo*>(PyList_GET_ITEM(list, i)); }
  PyObject* Name(Py_ssize_t i) const { return At(i)->name; }
  PyObject* Value(Py_ssize_t i) const { return At(i)->value; }
  PyObject* Prefix(Py_ssize_t i) const { return At(i)->prefix; }
  PyObject* Records() const { return Py_NewRef(list); }
};

// The arguments of a call as read from its node; the records are made only for the
// isinstance test, which takes them.
struct ReadArgList {
  const std::vector<UsedArg>& args;
  Py_ssize_t Count() const { return static_cast<Py_ssize_t>(args.size()); }
  PyObject* Name(Py_ssize_t i) const { return args[static_cast<size_t>(i)].Name(); }
  PyObject* Value(Py_ssize_t i) const { return args[static_cast<size_t>(i)].Value(); }
  PyObject* Prefix(Py_ssize_t i) const { return args[static_cast<size_t>(i)].Prefix(); }
  PyObject* Records() const { return UsedArgRecords(args); }
};

// _ProcessFunctionCall over either form of the arguments.
template <class Args>
static PyObject* ProcessCall(CNodeWalker* self, PyObject* initial_expr, PyObject* trailer_bytes,
                             const Args& args) {
  Ref initial(Utf8Form(initial_expr));
  if (!initial) return nullptr;
  Ref rest(Utf8Form(trailer_bytes));
  if (!rest) return nullptr;
  // The number of arguments as written is kept for the generator check, while the loop reads the
  // count again, since visits may change the list.
  const Py_ssize_t n = args.Count();
  for (Py_ssize_t i = 0; i < args.Count(); ++i) {
    Ref value = Ref::borrow(args.Value(i));
    // «f(x for x in y)» is allowed, but «f(x for x in y, 1)» is a syntax error in Python. The
    // error is placed at the argument.
    if (n != 1 && IsA(value.get(), gSingleUsedArgumentNodeType) &&
        SingleUsedArgument_IsUnparenthesizedGenExpr(AsNode(value.get()))) {
      return RaiseLineSyntaxError(
          self, "Generator expression must be parenthesized if not sole argument", value.get());
    }
    // The arguments are visited before anything is decided about the record, so their names are
    // loaded even when the call itself gives no pair.
    if (!Visit(self, value.get())) return nullptr;
  }
  // Only a call of the bare name counts: «x.isinstance(a, B)» tests nothing.
  if (initial.get() != Py_None && BytesEqual(initial.get(), "isinstance") &&
      rest.get() != Py_None && PyBytes_GET_SIZE(rest.get()) == 0) {
    Ref records(args.Records());
    if (!records || !Ran(self->vtab->_ProcessIsInstanceCall(self, records.get()))) {
      return nullptr;
    }
  }
  if (initial.get() == Py_None || rest.get() == Py_None) Py_RETURN_NONE;
  // "(a,b)": every argument's text rendered in place, between the brackets.
  TextBuffer texts(1, '(');
  for (Py_ssize_t i = 0; i < args.Count(); ++i) {
    Ref value = Ref::borrow(args.Value(i));
    if (value.get() == Py_None) Py_RETURN_NONE;
    const int special = IsKeywordOrStarred(args.Name(i), args.Prefix(i), value.get());
    if (special < 0) return nullptr;
    // A keyword or starred argument has no fixed position in the text, so the call is left without
    // a pair. The text built so far is dropped with the buffer.
    if (special) Py_RETURN_NONE;
    CNodeToTextConverter* conv = Converter(self, "TextForNode");
    if (!conv) return nullptr;
    if (i > 0) texts.push_back(',');
    const Rendered r = AppendTextForNode(conv, value.get(), texts);
    if (r == Rendered::kError) return nullptr;
    // One argument without text is enough to leave out the record, since a list with a gap would
    // show the wrong positions.
    if (r == Rendered::kNone) Py_RETURN_NONE;
  }
  texts.push_back(')');
  Ref args_text(PyBytes_FromStringAndSize(texts.data(), static_cast<Py_ssize_t>(texts.size())));
  if (!args_text) return nullptr;
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  // The pair is filed under the start of the chain: «a.b(c)» gives the name "a" with ".b" and
  // "(c)" packed into the info.
  Ref info(ops->vtab->PackCalled(ops, rest.get(), args_text.get()));
  if (!info || !AddTypeEquiv(self, initial.get(), info.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* VisitCallAfter(CNodeWalker* self, PyObject* atom, const Trailers* prev,
                                PyObject* arglist) {
  if (!CheckNode(arglist, gNodeType, false)) return nullptr;
  const bool has_prev = prev && prev->count > 0;
  TextOptions o;
  o.dotted_name_only = 1;
  // Parentheses around the atom are kept in one case, that of a trailer list which is there but
  // empty. A missing list and a list with trailers both have them dropped.
  o.discard_simple_parens = !prev || has_prev;
  Ref initial(NodeText(self, atom, o));
  if (!initial) return nullptr;
  Ref trailer_bytes;
  if (has_prev) {
    CNodeToTextConverter* conv = Converter(self, "BytesForTrailerList");
    if (!conv) return nullptr;
    TextBuffer out;
    // The trailers are rendered apart from the atom, because the two go to different places of the
    // pair: the atom becomes its name and the trailers part of its info.
    trailer_bytes = Ref(RenderedBytes(
        AppendTrailersText(conv, prev->list, prev->first, prev->count, true, out), out));
  } else {
    if (BindWalkerSymbols() < 0) return nullptr;
    trailer_bytes = Ref::borrow(W.empty);
  }
  if (!trailer_bytes) return nullptr;
  // Making the records is needed when the table holds another _ProcessFunctionCall, which takes a
  // list. The walker's own needs the names, values and prefixes alone.
  if (self->vtab->_ProcessFunctionCall == NodeWalker_ProcessFunctionCall) {
    // The walker's own form reads the arguments without records, which nothing keeps.
    std::vector<UsedArg> args;
    if (!ReadUsedArgs(arglist, &args)) return nullptr;
    return ProcessCall(self, initial.get(), trailer_bytes.get(), ReadArgList{args});
  }
  Ref args(GetUsedArgInfoList(arglist));
  if (!args) return nullptr;
  return self->vtab->_ProcessFunctionCall(self, initial.get(), trailer_bytes.get(), args.get());
}

static PyObject* NodeWalker_VisitCall(CNodeWalker* self, PyObject* atom, PyObject* prev_trailers,
                               PyObject* arglist) {
  if (prev_trailers == Py_None) return VisitCallAfter(self, atom, nullptr, arglist);
  if (!IsListArg(prev_trailers)) return nullptr;
  const Trailers prev = WholeList(prev_trailers);
  return VisitCallAfter(self, atom, &prev, arglist);
}

// The argument records of a call: TypeError unless a list of CArgInfo.
static bool IsArgInfoList(PyObject* arg_list) {
  // Checks the items as well as the list, because later code casts them to CArgInfo and reads
  // their fields without a test.
  if (!IsListArg(arg_list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arg_list); ++i) {
    PyObject* rec = PyList_GET_ITEM(arg_list, i);
    if (!PyObject_TypeCheck(rec, &gArgInfoType)) {
      extkit::RaiseCannotConvert(rec, gArgInfoType.tp_name);
      return false;
    }
  }
  return true;
}

static PyObject* NodeWalker_ProcessFunctionCall(CNodeWalker* self, PyObject* initial_expr,
                                         PyObject* trailer_bytes, PyObject* arg_list) {
  if (!IsArgInfoList(arg_list)) return nullptr;
  // Held: the visits may run Python code.
  Ref held = Ref::borrow(arg_list);
  return ProcessCall(self, initial_expr, trailer_bytes, ArgRecordList{held.get()});
}

static PyObject* NodeWalker_VisitSingleDecorator(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gSingleDecoratorType, "GetDottedName")) return nullptr;
  const auto* ops = VT<CSingleDecorator_vtab>(node);
  Ref dotted(ops->GetDottedName(AsNode(node)));
  // The decorator's name is visited first, so «@a.b(c)» loads a and «a.b» before its argument is
  // walked.
  if (!dotted || !Visit(self, dotted.get())) return nullptr;
  Ref args(ops->GetUsedArgList(AsNode(node)));
  if (!args) return nullptr;
  // A decorator without a call, such as «@cached», is complete once its name is loaded.
  if (args.get() == Py_None) Py_RETURN_NONE;
  Ref text(TextFor(self, dotted.get()));
  if (!text) return nullptr;
  if (text.get() == Py_None) Py_RETURN_NONE;
  const char* s = PyBytes_AS_STRING(text.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(text.get());
  const char* dot = static_cast<const char*>(memchr(s, '.', static_cast<size_t>(len)));
  // Cuts at the first dot: "a.b" has it at 1, giving "a" and ".b". Without a dot the cut is at the
  // end and the rest is empty bytes, which still counts as a call to record.
  const Py_ssize_t cut = dot ? dot - s : len;
  Ref first(PyBytes_FromStringAndSize(s, cut));
  if (!first) return nullptr;
  Ref rest(PyBytes_FromStringAndSize(s + cut, len - cut));
  if (!rest) return nullptr;
  return self->vtab->_ProcessFunctionCall(self, first.get(), rest.get(), args.get());
}

static PyObject* NodeWalker_ProcessIsInstanceCall(CNodeWalker* self, PyObject* arg_list) {
  if (!IsArgInfoList(arg_list)) return nullptr;
  // Any other number of arguments is no proper isinstance test, and it is passed over in silence.
  if (PyList_GET_SIZE(arg_list) != 2) Py_RETURN_NONE;
  Ref obj = Ref::borrow(PyList_GET_ITEM(arg_list, 0));
  Ref cls = Ref::borrow(PyList_GET_ITEM(arg_list, 1));
  auto* obj_rec = reinterpret_cast<CArgInfo*>(obj.get());
  auto* cls_rec = reinterpret_cast<CArgInfo*>(cls.get());
  if (obj_rec->value == Py_None || cls_rec->value == Py_None) Py_RETURN_NONE;
  // Keyword and starred arguments do not say which object and which class are meant, so either of
  // them ends the record.
  for (CArgInfo* rec : {obj_rec, cls_rec}) {
    const int special = IsKeywordOrStarred(rec);
    if (special < 0) return nullptr;
    if (special) Py_RETURN_NONE;
  }
  Ref obj_text(DottedText(self, obj_rec->value));
  if (!obj_text) return nullptr;
  // The object tested must be a dotted name, since the pairs are filed under its text.
  // «isinstance(f(x), A)» tells nothing about a name.
  if (obj_text.get() == Py_None) Py_RETURN_NONE;
  Ref classes(PyList_New(0));
  if (!classes) return nullptr;
  Ref one(DottedText(self, cls_rec->value));
  if (!one) return nullptr;
  if (one.get() != Py_None) {
    if (PyList_Append(classes.get(), one.get()) < 0) return nullptr;
  } else {
    // «isinstance(x, (A, B))» has no dotted text for its second argument, so the sequence is
    // opened and A and B are taken one by one. Members without a dotted text are left out and the
    // others stay.
    Ref members(ExpandSeqLiteral(cls_rec->value));
    if (!members) return nullptr;
    if (members.get() != Py_None) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        Ref text(DottedText(self, PyList_GET_ITEM(members.get(), i)));
        if (!text) return nullptr;
        if (text.get() != Py_None && PyList_Append(classes.get(), text.get()) < 0) return nullptr;
      }
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.get()); ++i) {
    // What is recorded is the instance name of the class and not the class itself. x gets one pair
    // for each class, so the two classes of the example give two pairs under the same name.
    Ref instance(gFunctions.GetInstanceNameForClass(PyList_GET_ITEM(classes.get(), i)));
    if (!instance) return nullptr;
    Ref info(gFunctions.AsUtf8(instance.get(), nullptr));
    if (!info) return nullptr;
    stmtline::CStmtLine* line = WalkedLine(self, "AppendTypeEquiv");
    if (!line || !Ran(line->vtab->AppendTypeEquiv(line, obj_text.get(), info.get()))) {
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Class definitions and except clauses.

static PyObject* NodeWalker_VisitClassdef(CNodeWalker* self, PyObject* classdef_node) {
  if (!NodeIs(classdef_node, gClassdefStmtType, "GetClassName")) return nullptr;
  const auto* ops = VT<CClassdefStmt_vtab>(classdef_node);
  Ref name(ops->GetClassName(AsNode(classdef_node)));
  if (!name) return nullptr;
  // The name is defined before the bases are visited. A class statement without a name still has
  // its bases walked.
  if (name.get() != Py_None && !AddNameDefined(self, name.get())) return nullptr;
  Ref bases(ops->GetBaseClassList(AsNode(classdef_node)));
  if (!bases || !IsArgInfoList(bases.get())) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(bases.get(), i));
    // The value of each record is visited, so names used in the list of bases are loaded. The
    // record is held because a visit may run code that changes the list.
    if (!Visit(self, reinterpret_cast<CArgInfo*>(rec.get())->value)) return nullptr;
  }
  Py_RETURN_NONE;
}

// Records the instance of the class text `cls_text` (bytes or None) for `target`.
static bool AddInstanceOf(CNodeWalker* self, PyObject* target, PyObject* cls_text) {
  // A class without text is passed over as success, so that one odd member of a tuple does not
  // stop the others.
  if (cls_text == Py_None) return true;
  Ref instance(gFunctions.GetInstanceNameForClass(cls_text));
  return instance && Ran(self->vtab->_AddNodeInfoStr(self, target, instance.get()));
}

static PyObject* NodeWalker_VisitExceptClause(CNodeWalker* self, PyObject* exc_clause) {
  if (!NodeIs(exc_clause, gExceptClauseType, "GetTarget")) return nullptr;
  const auto* ops = VT<CExceptClause_vtab>(exc_clause);
  Ref target(ops->GetTarget(AsNode(exc_clause)));
  if (!target) return nullptr;
  Ref exc_type(ops->GetExceptionType(AsNode(exc_clause)));
  if (!exc_type) return nullptr;
  // A bare «except:» names neither a type nor a target, and there is nothing to record.
  if (exc_type.get() == Py_None) Py_RETURN_NONE;
  // The type is visited before the target is looked at, so «except E:» loads E although it binds
  // nothing.
  if (!Visit(self, exc_type.get())) return nullptr;
  if (target.get() == Py_None) Py_RETURN_NONE;
  // Python allows a plain name after «as» in an except clause. «except E as a.b» is answered with
  // a syntax error at the target.
  if (!IsA(target.get(), gNameLiteralType)) {
    return RaiseLineSyntaxError(self, "Name in except clause must be a simple name",
                                target.get());
  }
  // With None as the value this writes the definition of the name and no equivalent. The instance
  // pairs follow below.
  if (!Ran(self->vtab->_ProcessTargets(self, target.get(), Py_None, Py_None))) return nullptr;
  Ref text(DottedText(self, exc_type.get()));
  if (!text) return nullptr;
  if (text.get() != Py_None) {
    if (!AddInstanceOf(self, target.get(), text.get())) return nullptr;
    Py_RETURN_NONE;
  }
  // «except (A, B) as e» has no dotted text for its type, so the tuple is opened and e gets the
  // instance of A and that of B as two pairs.
  Ref members(ExpandSeqLiteral(exc_type.get()));
  if (!members) return nullptr;
  if (members.get() == Py_None) Py_RETURN_NONE;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref member_text(DottedText(self, PyList_GET_ITEM(members.get(), i)));
    if (!member_text || !AddInstanceOf(self, target.get(), member_text.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Expression type equivalents.

// The extra trailer argument: bytes or None; empty bytes count as none.  Borrowed.
static PyObject* ExtraTrailer(PyObject* extra) {
  if (extra == Py_None) return extra;
  if (!PyBytes_Check(extra)) {
    extkit::RaiseExpected("bytes", extra);
    return nullptr;
  }
  // Empty bytes become None here, so later code has one form to test for the absence of a trailer.
  // Null remains the sign of an error.
  return PyBytes_GET_SIZE(extra) == 0 ? Py_None : extra;
}

static bool ContainsByte(PyObject* b, char c) {
  return memchr(PyBytes_AS_STRING(b), c, static_cast<size_t>(PyBytes_GET_SIZE(b))) != nullptr;
}

// Splits an assignment target into its base name and its trailers text (UTF-8 bytes
// each; trailers None when there are none).  *name stays empty when the target has no
// text.
static bool SplitTarget(CNodeWalker* self, PyObject* target, Ref* name, Ref* trailers) {
  // These leaves have no trailers, and their own text is the name. The true returned with *name
  // unset, here and below, means that there is nothing to record, while false means an exception.
  if (IsA(target, gNameLiteralType) || IsA(target, gStringLiteralType) ||
      IsA(target, gNumberLiteralType)) {
    Ref text(TextFor(self, target));
    if (!text) return false;
    if (text.get() != Py_None) *name = text;
    *trailers = Ref::borrow(Py_None);
    return true;
  }
  if (IsA(target, gAtomWithTrailersType)) {
    PyObject* span_atom;
    Py_ssize_t first;
    const int span = AtomExprSpan(target, &span_atom, &first);
    if (span < 0) return false;
    Ref atom, list;
    if (span) {
      atom = Ref::borrow(span_atom);
      // In place, the list is the child list of the target with the trailers starting at `first`;
      // asked for through the node, it holds trailers alone and starts at 0. The rendering below
      // works on either.
      list = Ref::borrow(AsNode(target)->fChildren);
    } else {
      const auto* ops = VT<CAtomWithTrailers_vtab>(target);
      atom = Ref(ops->GetAtom(AsNode(target)));
      if (!atom) return false;
      list = Ref(ops->GetTrailers(AsNode(target)));
      if (!list) return false;
      first = 0;
    }
    // «a.b[0]» gives "a" here and ".b[0]" from the trailers.
    Ref text(TextFor(self, atom.get()));
    if (!text) return false;
    CNodeToTextConverter* conv = Converter(self, "BytesForTrailerList");
    if (!conv) return false;
    TextBuffer out;
    Ref rendered(RenderedBytes(
        AppendTrailersText(conv, list.get(), first, PY_SSIZE_T_MAX, false, out), out));
    if (!rendered) return false;
    // Trailers that give no text leave the target without a name to record.
    if (text.get() == Py_None || rendered.get() == Py_None) return true;
    *name = text;
    *trailers = PyBytes_GET_SIZE(rendered.get()) == 0 ? Ref::borrow(Py_None) : rendered;
    return true;
  }
  if (gDebugChecks) {
    Ref line(PyUnicode_FromFormat("Slow path: %R", target));
    if (!line) return false;
    Ref r(PyObject_CallOneArg(S.builtin_print, line.get()));
    if (!r) return false;
  }
  Ref text(TextFor(self, target));
  if (!text) return false;
  if (text.get() == Py_None) return true;
  // Other forms of target are rendered whole and the text is taken apart instead of the tree. The
  // first part is the base, and the parts after it are joined again as the trailers.
  Ref parts(gFunctions.SplitTrailers(text.get()));
  if (!parts) return false;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) == 0) return true;
  Ref base(gFunctions.AsUtf8(PyList_GET_ITEM(parts.get(), 0), nullptr));
  if (!base) return false;
  if (PyList_GET_SIZE(parts.get()) == 1) {
    *name = base;
    *trailers = Ref::borrow(Py_None);
    return true;
  }
  Ref rest(PyList_GetSlice(parts.get(), 1, PyList_GET_SIZE(parts.get())));
  if (!rest) return false;
  Ref joined(PyUnicode_Join(S.empty, rest.get()));
  if (!joined) return false;
  Ref joined_bytes(gFunctions.AsUtf8(joined.get(), nullptr));
  if (!joined_bytes) return false;
  *name = base;
  *trailers = joined_bytes;
  return true;
}

static PyObject* NodeWalker_AppendEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node,
                                     PyObject* extra_trailer) {
  if (!CheckNode(name_node) || !CheckNode(equiv_node)) return nullptr;
  PyObject* extra = ExtraTrailer(extra_trailer);
  if (!extra) return nullptr;
  if (name_node == Py_None) Py_RETURN_NONE;
  Ref name, trailers;
  if (!SplitTarget(self, name_node, &name, &trailers)) return nullptr;
  // Tested before `trailers` is read, because SplitTarget may leave both unset for a target that
  // has no text.
  if (!name) Py_RETURN_NONE;
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  // The plain name: «x = y» writes x as defined and then x with the packed equivalent of y. The
  // equivalent is worked out first, so a failure there leaves no definition behind.
  if (trailers.get() == Py_None) {
    Ref equiv(equiv_node == Py_None ? Ref::borrow(Py_None)
                                    : Ref(self->vtab->_TypeEquivForNode(self, equiv_node, extra)));
    if (!equiv || !AddNameDefined(self, name.get())) return nullptr;
    if (equiv.get() == Py_None) Py_RETURN_NONE;
    Ref plain(ops->vtab->PackPlainEquiv(ops, equiv.get()));
    if (!plain || !AddTypeEquiv(self, name.get(), plain.get())) return nullptr;
    Py_RETURN_NONE;
  }
  // For «a.b = c» this is "a.b". Three pairs follow: "a.b" as defined, "a" with its trailers ".b"
  // and value "c" packed, and "a.b" with the equivalent of c.
  Ref full(textkit::Utf8Concat2(name.get(), trailers.get()));
  if (!full) return nullptr;
  // A subscript among the trailers sets an element, not a name.
  if (!ContainsByte(trailers.get(), '[') && !AddNameDefined(self, full.get())) return nullptr;
  if (equiv_node == Py_None) Py_RETURN_NONE;
  Ref value(WithTrailer(TextFor(self, equiv_node), extra));
  if (!value) return nullptr;
  // A value without text gives no pair for the base name, but its type may still be known, so the
  // equivalent is asked for below.
  if (value.get() != Py_None) {
    Ref info(ops->vtab->PackSetTrailers(ops, trailers.get(), value.get()));
    if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  }
  // The walker's own equivalent of an atom expression is its chain text, which is the
  // text just rendered: the node is not rendered again.
  const bool equiv_is_value = self->vtab->_TypeEquivForNode == NodeWalker_TypeEquivForNode &&
                              Py_IS_TYPE(equiv_node, &gAtomExprType) &&
                              AsNode(equiv_node)->fText == Py_None;
  Ref equiv(equiv_is_value ? value : Ref(self->vtab->_TypeEquivForNode(self, equiv_node, extra)));
  if (!equiv) return nullptr;
  if (equiv.get() == Py_None) Py_RETURN_NONE;
  Ref plain(ops->vtab->PackPlainEquiv(ops, equiv.get()));
  if (!plain || !AddTypeEquiv(self, full.get(), plain.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_AppendSubscriptedEquivNode(CNodeWalker* self, PyObject* name_node,
                                                PyObject* equiv_node, PyObject* subscript) {
  Py_ssize_t index;
  if (BindWalkerSymbols() < 0 || !CheckNode(name_node) || !CheckNode(equiv_node) ||
      !extkit::ToSsize(subscript, &index)) {
    return nullptr;
  }
  Ref name(TextFor(self, name_node));
  if (!name) return nullptr;
  if (name.get() == Py_None) Py_RETURN_NONE;
  if (!AddNameDefined(self, name.get())) return nullptr;
  if (equiv_node == Py_None) Py_RETURN_NONE;
  Ref equiv(self->vtab->_TypeEquivForNode(self, equiv_node, Py_None));
  if (!equiv) return nullptr;
  // A typed literal describes the whole value and cannot be followed by a subscript. The target is
  // then defined and gets no equivalent.
  if (equiv.get() == Py_None || BytesStartWith(equiv.get(), *gSymrec.kTypedLiteralPrefix)) {
    Py_RETURN_NONE;
  }
  PyObject* expr_prefix = *gSymrec.kExpressionEquivPrefix;
  if (BytesStartWith(equiv.get(), expr_prefix)) {
    // The index applies to the whole expression.
    const Py_ssize_t skip = PyBytes_GET_SIZE(expr_prefix);
    Ref text(PyBytes_FromStringAndSize(PyBytes_AS_STRING(equiv.get()) + skip,
                                       PyBytes_GET_SIZE(equiv.get()) - skip));
    if (!text) return nullptr;
    // For an expression «a + b» and index 0 the text becomes the prefix, "(a + b)" and "[0]".
    // Without the brackets the subscript would seem to belong to b.
    equiv = Ref(textkit::Utf8Concat4(expr_prefix, S.lpar, text.get(), S.rpar));
    if (!equiv) return nullptr;
  }
  Ref info;
  // An index of -1 stands for an element met by iteration; other values are written out as a
  // subscript in digits.
  if (index == -1) {
    info = Ref(textkit::Utf8Concat2(equiv.get(), *gSymrec.kIterationSubscript));
  } else {
    Ref digits(gFunctions.BytesForInteger(index));
    if (!digits) return nullptr;
    info = Ref(textkit::Utf8Concat4(equiv.get(), W.lsqb, digits.get(), W.rsqb));
  }
  if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_AddNodeInfoStr(CNodeWalker* self, PyObject* name_node, PyObject* istr) {
  if (!CheckNode(name_node)) return nullptr;
  // Lets callers pass on an info they may not have without testing it first: None or an empty str
  // writes no pair.
  if (istr == Py_None || (PyUnicode_Check(istr) && PyUnicode_GET_LENGTH(istr) == 0)) {
    Py_RETURN_NONE;
  }
  Ref name(TextFor(self, name_node));
  if (!name) return nullptr;
  if (name.get() == Py_None) Py_RETURN_NONE;
  if (!AddTypeEquiv(self, name.get(), istr)) return nullptr;
  Py_RETURN_NONE;
}

// Equivalent of a CAtom; `extra` is the extra trailer (None or non-empty bytes).
static PyObject* AtomEquiv(CNodeWalker* self, PyObject* node, PyObject* extra) {
  // Chooses by the opening bracket. A list, set, dict or tuple display becomes a typed literal,
  // parentheses around a single expression are looked through, and an atom without brackets is a
  // run of strings or is taken as text.
  CNode* atom = AsNode(node);
  const Bracket bracket = InitialBracketOf(atom);
  if (bracket == Bracket::kError) return nullptr;
  TextOptions literal;
  // Asks for text of literal content alone. None from the rendering is passed to Literal, which
  // then makes the info without a value text.
  literal.literal_only = 1;
  switch (bracket) {
    case Bracket::kSquare: {
      // The literal of a list cannot carry a trailer, and what «[1, 2][0]» yields is not worked
      // out here, so the answer is None. The other displays do the same.
      if (extra != Py_None) Py_RETURN_NONE;
      Ref text(NodeText(self, node, literal));
      if (!text) return nullptr;
      return Literal(TREEPROBE_BUILTIN(kListInstance), text.get());
    }
    case Bracket::kBrace: {
      if (extra != Py_None) Py_RETURN_NONE;
      // Braces serve both sets and dicts, so the content has to be asked which of the two it is; a
      // negative answer is an error.
      const int is_set = IsSetLiteralImpl(atom);
      if (is_set < 0) return nullptr;
      Ref text(NodeText(self, node, literal));
      if (!text) return nullptr;
      return Literal(is_set ? TREEPROBE_BUILTIN(kSetInstance) : TREEPROBE_BUILTIN(kDictInstance),
                     text.get());
    }
    case Bracket::kParen: {
      const int is_tuple = IsTupleLiteralNode(atom);
      if (is_tuple < 0) return nullptr;
      if (is_tuple) {
        if (extra != Py_None) Py_RETURN_NONE;
        Ref text(TextFor(self, node));
        if (!text) return nullptr;
        Ref tuple(PyBytes_FromString("tuple"));
        if (!tuple) return nullptr;
        return Literal(tuple.get(), text.get());
      }
      // What is no tuple and not bracket, content, bracket has no single expression inside to
      // stand for it.
      if (_GetChildCount(atom) != 3) Py_RETURN_NONE;
      Ref inner(ChildOf(atom, 1));
      // Paren atoms nested in one that holds no tuple hold none either, and the walker's
      // own form only passes them on to their contents: stepping through them here saves
      // asking the tuple question again at each level (time quadratic in the nesting).
      while (inner && self->vtab->_TypeEquivForNode == NodeWalker_TypeEquivForNode &&
             IsA(inner.get(), gAtomType) && _GetChildCount(AsNode(inner.get())) == 3) {
        const Bracket b = InitialBracketOf(AsNode(inner.get()));
        if (b == Bracket::kError) return nullptr;
        if (b != Bracket::kParen) break;
        inner = Ref(ChildOf(AsNode(inner.get()), 1));
      }
      if (!inner) return nullptr;
      // Parentheses do not change a value, so the content answers for the atom and the trailer is
      // passed on to it.
      return self->vtab->_TypeEquivForNode(self, inner.get(), extra);
    }
    default:
      break;
  }
  // Adjacent strings such as «'a' 'b'» make one value, whose type is that of the first part. The
  // literal is built from that first part.
  const int strings = VT<CAtom_vtab>(atom)->IsTwoPlusStringLiterals(atom);
  if (strings < 0) return nullptr;
  if (strings) {
    if (extra != Py_None) Py_RETURN_NONE;
    Ref first(ChildOf(atom, 0));
    if (!first) return nullptr;
    if (!IsA(first.get(), gStringLiteralType)) Py_RETURN_NONE;
    return self->vtab->_InfoBytesForStringLiteral(self, first.get());
  }
  return WithTrailer(TextFor(self, node), extra);
}

// The typed literal of a number: a float or an int, with `value` (bytes or str, or
// None) as its value text when expression texts are included.
static PyObject* NumberLiteral(CNodeWalker* self, CNode* number, PyObject* value) {
  const int is_float = VT<CNumberLiteral_vtab>(number)->IsFloat(number);
  if (is_float < 0) return nullptr;
  PyObject* cls = is_float ? TREEPROBE_BUILTIN(kFloatInstance) : TREEPROBE_BUILTIN(kIntInstance);
  // When expression texts are switched off the class alone is recorded, so 1 and 2 give the same
  // info.
  return Literal(cls, self->_fIncludeExprText ? value : Py_None);
}

// A unary "+" or "-" directly before a number literal: the signed literal, or None
// when the factor is of another form.
static PyObject* SignedNumberEquiv(CNodeWalker* self, PyObject* node, bool* taken) {
  *taken = false;
  CNode* factor = AsNode(node);
  Ref op(VT<CFactorExpr_vtab>(factor)->GetUnaryOperator(factor));
  if (!op) return nullptr;
  // Other unary operators, such as "~", compute a value that is no literal; *taken stays false and
  // the caller treats the factor as an operator expression.
  if (!Matches(op.get(), S.plus) && !Matches(op.get(), S.minus)) Py_RETURN_NONE;
  Ref number(ChildOf(factor, 1));
  if (!number) return nullptr;
  if (!IsA(number.get(), gNumberLiteralType)) Py_RETURN_NONE;
  *taken = true;
  Ref value;
  if (self->_fIncludeExprText) {
    PyObject* digits = AsNode(number.get())->fText;
    // For «-1» the operator "-" and the digits "1" are joined to "-1", which becomes the value
    // text of the literal.
    value = Ref(digits == Py_None ? Py_NewRef(op.get()) : PyUnicode_Concat(op.get(), digits));
    if (!value) return nullptr;
  }
  return NumberLiteral(self, AsNode(number.get()), value ? value.get() : Py_None);
}

// The typed literal of a node text that names None, True or False (None after an extra
// trailer), with *taken set; *taken stays false for any other text.
static PyObject* ConstantNameEquiv(PyObject* text, PyObject* extra, bool* taken) {
  bool is_none;
  *taken = IsConstantName(text, &is_none);
  if (!*taken) Py_RETURN_NONE;
  // *taken is already true here, so the caller stops with None and does not go on to treat the
  // constant as a name.
  if (extra != Py_None) Py_RETURN_NONE;
  return Literal(is_none ? TREEPROBE_BUILTIN(kNoneInstance) : TREEPROBE_BUILTIN(kBoolInstance),
                 text);
}

// The equivalent of a name leaf (of the class itself): a constant's literal, else its
// dotted text.
static PyObject* NameLeafEquiv(CNodeWalker* self, PyObject* node, PyObject* extra) {
  bool taken;
  Ref constant(ConstantNameEquiv(AsNode(node)->fText, extra, &taken));
  // The result is also final when the lookup failed, since a null is passed on as the error it is.
  if (!constant || taken) return constant.release();
  return WithTrailer(DottedText(self, node), extra);
}

// Answers with info bytes, or None when nothing useful can be said of the expression. The tests go
// from the common leaves to brackets, tuples, signed numbers, constants, literals, chains and
// operator expressions, and the dotted text is the last resort. The order matters, as a node may
// pass more than one of them.
static PyObject* NodeWalker_TypeEquivForNode(CNodeWalker* self, PyObject* node,
                                      PyObject* extra_trailer) {
  PyObject* extra = ExtraTrailer(extra_trailer);
  if (!extra || !CheckNode(node) || BindWalkerSymbols() < 0) return nullptr;
  // A name leaf and an atom expression without text, the forms most values take, are
  // of none of the other classes tested below: their answers are taken at once.
  if (Py_IS_TYPE(node, &gNameLiteralType)) return NameLeafEquiv(self, node, extra);
  if (Py_IS_TYPE(node, &gAtomExprType) && AsNode(node)->fText == Py_None) {
    return WithTrailer(AtomWithTrailersText(self, node), extra);
  }
  if (node != Py_None && IsA(node, gAtomType)) return AtomEquiv(self, node, extra);
  if (node != Py_None && IsA(node, gTestListStarExprType)) {
    // A comma list is a tuple only if it has more than a lone expression in it; one that is no
    // tuple goes on to the tests below.
    const int is_tuple = VT<CTestListStarExpr_vtab>(node)->IsTuple(AsNode(node));
    if (is_tuple < 0) return nullptr;
    if (is_tuple) {
      if (extra != Py_None) Py_RETURN_NONE;
      Ref text(TextFor(self, node));
      if (!text) return nullptr;
      if (text.get() != Py_None) {
        // The commas are rendered without brackets, which are put around them here: «1, 2» is
        // given as a tuple in parentheses. An empty text becomes "( )".
        text = Ref(PyBytes_GET_SIZE(text.get()) == 0
                       ? PyBytes_FromString("( )")
                       : textkit::Utf8Concat3(S.lpar, text.get(), S.rpar));
        if (!text) return nullptr;
      }
      Ref tuple(PyBytes_FromString("tuple"));
      if (!tuple) return nullptr;
      return Literal(tuple.get(), text.get());
    }
  }
  bool operator_factor = false;
  if (node != Py_None && IsA(node, gFactorExprType)) {
    bool taken;
    Ref literal(SignedNumberEquiv(self, node, &taken));
    if (!literal) return nullptr;
    // A signed number is a literal, so with a trailer there is no equivalent; the literal made is
    // dropped.
    if (taken) return extra != Py_None ? Py_NewRef(Py_None) : literal.release();
    // Remembered because a factor such as «-x» has to reach the branch for operator expressions
    // below, after the tests in between.
    operator_factor = true;
  }
  PyObject* text = TextOf(node);
  if (!text) return nullptr;
  bool taken;
  Ref constant(ConstantNameEquiv(text, extra, &taken));
  if (!constant || taken) return constant.release();
  if (IsA(node, gNumberLiteralType)) {
    if (extra != Py_None) Py_RETURN_NONE;
    return NumberLiteral(self, AsNode(node), text);
  }
  if (IsA(node, gStringLiteralType)) {
    if (extra != Py_None) Py_RETURN_NONE;
    return self->vtab->_InfoBytesForStringLiteral(self, node);
  }
  if (IsA(node, gPowerType)) {
    const auto* ops = VT<CPower_vtab>(node);
    Ref exponent(ops->GetExponentNode(AsNode(node)));
    if (!exponent) return nullptr;
    // A real power such as «x ** 2» has no equivalent. Without an exponent the node is just a
    // chain of atom and trailers and goes on.
    if (exponent.get() != Py_None) Py_RETURN_NONE;
  }
  if (IsA(node, gAtomWithTrailersType)) return WithTrailer(AtomWithTrailersText(self, node), extra);
  if (operator_factor || IsA(node, gOperatorExpressionType)) {
    TextOptions o;
    // «a + b» followed by "[0]" must read as "(a + b)[0]", so brackets are asked for when a
    // trailer is to follow and left out otherwise.
    o.add_parens_if_operator = extra != Py_None;
    Ref t(NodeText(self, node, o));
    if (!t) return nullptr;
    // Longer texts say little about a type and would bloat the stored facts.
    constexpr Py_ssize_t kMaxOperatorExpressionBytes = 120;
    // The bound counts the text of the expression as rendered; the prefix and the trailer come on
    // top. A text of 120 bytes is kept and one of 121 gives None.
    if (t.get() == Py_None || PyBytes_GET_SIZE(t.get()) > kMaxOperatorExpressionBytes) {
      Py_RETURN_NONE;
    }
    return WithTrailer(textkit::Utf8Concat2(*gSymrec.kExpressionEquivPrefix, t.get()), extra);
  }
  return WithTrailer(DottedText(self, node), extra);
}

static PyObject* NodeWalker_InfoBytesForStringLiteral(CNodeWalker* self, PyObject* string_literal) {
  if (!NodeIs(string_literal, gStringLiteralType, "GetNonRawPrefixChar")) return nullptr;
  CNode* literal = AsNode(string_literal);
  const Py_UCS4 prefix = VT<CStringLiteral_vtab>(literal)->GetNonRawPrefixChar(literal);
  // The error value may come back without an exception, so both are tested before the call counts
  // as failed.
  if (prefix == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return nullptr;
  PyObject* cls;
  // Prefix letters may be written in either case: B'x' is bytes too.
  switch (Py_UNICODE_TOLOWER(prefix)) {
    case 'b':
      cls = TREEPROBE_BUILTIN(kBytesInstance);
      break;
    case 't':
      cls = TREEPROBE_BUILTIN(kTemplateInstance);
      break;
    case 'u':
      // The prefix u makes a unicode string in Python 2 and an ordinary str in Python 3, so the
      // version the walker was made for decides.
      cls = self->_fPy3 ? TREEPROBE_BUILTIN(kStrInstance) : TREEPROBE_BUILTIN(kUnicodeInstance);
      break;
    default:
      cls = TREEPROBE_BUILTIN(kStrInstance);
      break;
  }
  if (!cls) return nullptr;
  Ref value;
  if (self->_fIncludeExprText && literal->fText != Py_None) {
    // The text is encoded before it goes into the info. With texts switched off, or a literal
    // without text, the class is recorded alone.
    value = Ref(gFunctions.EncodeStringLiteral(literal->fText));
    if (!value) return nullptr;
  }
  return Literal(cls, value ? value.get() : Py_None);
}

static PyObject* NodeWalker_TypeEquivForOperatorExpression(CNodeWalker* self, PyObject* op_expr) {
  if (!NodeIs(op_expr, gOperatorExpressionType, "GetTermCount")) return nullptr;
  if (!self->_fIncludeOperatorExpressions) Py_RETURN_NONE;
  CNode* expr = AsNode(op_expr);
  const auto* ops = VT<COperatorExpression_vtab>(expr);
  const Py_ssize_t n = ops->GetTermCount(expr);
  if (n == -2) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  PyObject* literal_prefix = *gSymrec.kTypedLiteralPrefix;
  const Py_ssize_t prefix_len = *gSymrec.kPrefixLen;
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  Ref first_term;
  // With two or more terms k starts at -1, so term 0 has no operator before it and term i is
  // preceded by operator i - 1. A single term is a unary expression: k starts at 0 and its
  // operator comes first.
  for (Py_ssize_t i = 0, k = n == 1 ? 0 : -1; i < n; ++i, ++k) {
    if (k != -1) {
      Ref op(ops->GetOperatorStr(expr, k));
      if (!op) return nullptr;
      if (op.get() == Py_None) Py_RETURN_NONE;
      Ref op_bytes(gFunctions.AsUtf8(op.get(), nullptr));
      if (!op_bytes || PyList_Append(parts.get(), op_bytes.get()) < 0) return nullptr;
    }
    Ref term(ops->GetTerm(expr, i));
    if (!term) return nullptr;
    if (i == 0) first_term = term;
    Ref e(self->vtab->_TypeEquivForNode(self, term.get(), Py_None));
    if (!e) return nullptr;
    // One term without an equivalent leaves the whole expression without one, as its text would
    // have a gap.
    if (e.get() == Py_None) Py_RETURN_NONE;
    if (BytesStartWith(e.get(), literal_prefix)) {
      // A literal term contributes its value text.
      const char* s = PyBytes_AS_STRING(e.get());
      const Py_ssize_t len = PyBytes_GET_SIZE(e.get());
      // The search starts after the prefix, so a ": " within the prefix is not taken for the one
      // that comes before the value. The smaller of the two lengths keeps the start inside the
      // text.
      const Py_ssize_t from = prefix_len < len ? prefix_len : len;
      const char* sep = nullptr;
      for (const char* p = s + from; p + 1 < s + len; ++p) {
        if (p[0] == ':' && p[1] == ' ') {
          sep = p;
          break;
        }
      }
      // A literal without a value text says of which type the term is, but not what to write in
      // the expression, so the whole is given up.
      if (!sep || sep + 2 == s + len) Py_RETURN_NONE;
      e = Ref(PyBytes_FromStringAndSize(sep + 2, s + len - (sep + 2)));
      if (!e) return nullptr;
    }
    if (PyList_Append(parts.get(), e.get()) < 0) return nullptr;
  }
  // A signed number is written without a gap: "-" and "1" give "-1". Other forms are joined by
  // spaces at the end, for instance "a + b".
  if (n == 1 && PyList_GET_SIZE(parts.get()) == 2 && IsA(first_term.get(), gNumberLiteralType)) {
    PyObject* op = PyList_GET_ITEM(parts.get(), 0);
    if (BytesEqual(op, "+") || BytesEqual(op, "-")) {
      return textkit::Utf8Concat2(op, PyList_GET_ITEM(parts.get(), 1));
    }
  }
  return JoinBytes(" ", parts.get());
}

// ---------------------------------------------------------------------------
// Assignment expressions, match and case.

static PyObject* NodeWalker_VisitNamedExpr(CNodeWalker* self, PyObject* node) {
  if (!CheckNode(node, gNodeType, false)) return nullptr;
  Ref target, value;
  if (IsA(node, gNamedExprType)) {
    const auto* ops = VT<CNamedExpr_vtab>(node);
    target = Ref(ops->GetAssignedName(AsNode(node)));
    if (!target) return nullptr;
    value = Ref(ops->GetRightHandExpression(AsNode(node)));
  } else if (IsA(node, gSingleUsedArgumentNodeType)) {
    target = Ref(SingleUsedArgument_GetNameAssigned(AsNode(node)));
    if (!target) return nullptr;
    value = Ref(SingleUsedArgument_GetNamedRightHandExpression(AsNode(node)));
  } else {
    // A node of neither class assigns nothing and is passed over without a visit.
    Py_RETURN_NONE;
  }
  if (!value) return nullptr;
  // An argument without ":=" assigns nothing.
  if (target.get() == Py_None) Py_RETURN_NONE;
  // «n := len(a)» writes n as defined with the equivalent of the call and then visits the value,
  // so len and a are loaded. The target itself is not visited, as its record is complete.
  if (!Ran(self->vtab->_ProcessTargets(self, target.get(), value.get(), Py_None)) ||
      !Visit(self, value.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitMatchStmt(CNodeWalker* self, PyObject* match_stmt) {
  if (!NodeIs(match_stmt, gMatchStmtType, "GetTestExpression")) return nullptr;
  CNode* stmt = AsNode(match_stmt);
  Ref subject(VT<CTestExpressionStmt_vtab>(stmt)->GetTestExpression(stmt));
  if (!subject) return nullptr;
  // A subject that is no node, None among them, is passed over, as Visit would raise for it.
  if (IsA(subject.get(), gNodeType) && !Visit(self, subject.get())) return nullptr;
  Py_RETURN_NONE;
}

// A value pattern written as a dotted name («Color.RED», the class of «mod.Point()»):
// its parts are loaded as an attribute chain is, «Color» and «Color.RED».  *handled
// stays false for a node of another shape; false with an exception set on failure.
static bool VisitDottedValuePattern(CNodeWalker* self, PyObject* node, bool* handled) {
  *handled = false;
  CNode* value = AsNode(node);
  // The exact class matters: a derived expression class has a visitor of its own or a meaning that
  // this reading of the children would miss.
  if (Py_TYPE(node) != &gExpressionType || value->fChildren == Py_None) return true;
  Ref children = Ref::borrow(value->fChildren);
  const Py_ssize_t n = PyList_GET_SIZE(children.get());
  // Names joined by dots make an odd number of children, one for a lone name and five for «a.b.c».
  // An even number is another shape.
  if (n == 0 || n % 2 == 0) return true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* child = PyList_GET_ITEM(children.get(), i);
    if (!IsA(child, gNodeType)) return true;
    if (i % 2 == 0 ? !IsA(child, gNameLiteralType) : !Matches(AsNode(child)->fText, S.dot)) {
      return true;
    }
  }
  *handled = true;
  Ref atom = Ref::borrow(PyList_GET_ITEM(children.get(), 0));
  if (n == 1) {
    return Ran(self->vtab->_VisitNameLiteral(self, atom.get(), atom.get(), Py_None, -1));
  }
  // The converter renders chains from trailers: one ".name" trailer per step.
  Ref trailers(PyList_New(0));
  if (!trailers) return false;
  for (Py_ssize_t i = 1; i < n; i += 2) {
    // Takes a dot and the name after it. For «mod.a.B» the slices start at 1 and 3 and give the
    // trailers ".a" and ".B".
    Ref parts(PyList_GetSlice(children.get(), i, i + 2));
    if (!parts) return false;
    Ref trailer(NewPseudoNode(&gTrailerType, parts.get()));
    if (!trailer || PyList_Append(trailers.get(), trailer.get()) < 0) return false;
  }
  // The atom with step -1 loads «mod». The loop below then loads «mod.a» with step 0 and «mod.a.B»
  // with step 1.
  if (!Ran(self->vtab->_VisitNameLiteral(self, atom.get(), atom.get(), trailers.get(), -1))) {
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(trailers.get()); ++i) {
    // The step's name, read from the trailer made for it above.
    CNode* trailer = AsNode(PyList_GET_ITEM(trailers.get(), i));
    Ref name = Ref::borrow(PyList_GET_ITEM(trailer->fChildren, 1));
    if (!Ran(self->vtab->_VisitNameLiteral(self, name.get(), atom.get(), trailers.get(), i))) {
      return false;
    }
  }
  return true;
}

// One part of a pattern: a capture name is defined, a value is visited, a nested
// pattern is walked.
static bool VisitPatternPart(CNodeWalker* self, PyObject* part) {
  if (!CheckNode(part, gNodeType, false)) return false;
  PyObject* text = AsNode(part)->fText;
  // The wildcard «_» matches anything and binds nothing, so it must not reach the capture test
  // below, which would define it.
  if (PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, "_") == 0) {
    return true;
  }
  // A bare name in a pattern is a capture and thus bound, where the same node in an expression
  // would be loaded. This is why patterns do not go through the ordinary visit.
  if (IsA(part, gNameLiteralType)) return AddNameDefined(self, text);
  if (IsA(part, gExpressionType)) {
    bool handled;
    if (!VisitDottedValuePattern(self, part, &handled)) return false;
    // Values of another shape, such as numbers and strings, are visited as ordinary expressions.
    if (!handled && !Visit(self, part)) return false;
  }
  if (IsA(part, gPatternNodeType)) return Ran(self->vtab->_VisitPatternNode(self, part));
  return true;
}

static PyObject* NodeWalker_VisitCaseStmt(CNodeWalker* self, PyObject* case_stmt) {
  if (!NodeIs(case_stmt, gCaseStmtType, "GetPattern")) return nullptr;
  CNode* stmt = AsNode(case_stmt);
  const auto* ops = VT<CCaseStmt_vtab>(stmt);
  Ref pattern(ops->GetPattern(stmt));
  if (!pattern) return nullptr;
  // The pattern of the clause is read as a part of a pattern is: «case x:» captures
  // x as «case (x):» does.
  if (pattern.get() != Py_None && !VisitPatternPart(self, pattern.get())) return nullptr;
  Ref guard(ops->GetGuard(stmt));
  if (!guard) return nullptr;
  if (guard.get() != Py_None && !Visit(self, guard.get())) return nullptr;
  Ref body(ops->GetBody(stmt));
  if (!body) return nullptr;
  // A body on the same line as the header belongs to this walk too. Without one there is nothing
  // to visit.
  if (body.get() != Py_None && !Visit(self, body.get())) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* NodeWalker_VisitPatternNode(CNodeWalker* self, PyObject* pattern_node) {
  if (!NodeIs(pattern_node, gPatternNodeType, "fChildren")) return nullptr;
  CNode* pattern = AsNode(pattern_node);
  if (pattern->fChildren == Py_None) Py_RETURN_NONE;
  Ref children = Ref::borrow(pattern->fChildren);
  Py_ssize_t first = 0;
  if (IsA(pattern_node, gClassPatternNodeType)) {
    if (PyList_GET_SIZE(children.get()) == 0) Py_RETURN_NONE;
    // The first child of a class pattern is the class that is tested. It is loaded and not
    // captured, so «case Point(x):» loads Point and defines x.
    PyObject* cls = PyList_GET_ITEM(children.get(), 0);
    bool handled;
    if (!CheckNode(cls, gNodeType, false) || !VisitDottedValuePattern(self, cls, &handled)) {
      return nullptr;
    }
    if (!handled && !Visit(self, cls)) return nullptr;
    // The loop below starts after the class. Otherwise a class given as a plain name would be
    // taken as a capture.
    first = 1;
  } else if (IsA(pattern_node, gClassArgumentPatternNodeType)) {
    Ref text(ChildTextOf(pattern, 1));
    if (!text) return nullptr;
    // In «Point(x=px)» the argument has the children x, "=" and px. The first names an attribute
    // and binds nothing, so the loop starts at 2 and defines px.
    if (Matches(text.get(), S.equal)) first = 2;
  }
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
    if (!VisitPatternPart(self, child.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Type parameters and type aliases.

// Whether the walked line opens a scope, asked of the line module's function by name.
static int WalkedLineOpensScope(CNodeWalker* self) {
  Ref module(PyImport_ImportModule(stmtline::kModuleName));
  if (!module) return -1;
  Ref fn(PyObject_GetAttrString(module.get(), "IsScopeStartLogical"));
  if (!fn) return -1;
  Ref r(PyObject_CallOneArg(fn.get(), self->_fLogical));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

static PyObject* NodeWalker_VisitTypeParameter(CNodeWalker* self, PyObject* type_param) {
  if (!NodeIs(type_param, gTypeParameterType, "GetName")) return nullptr;
  CNode* param = AsNode(type_param);
  const auto* ops = VT<CTypeParameter_vtab>(param);
  Ref name(ops->GetName(param));
  if (!name) return nullptr;
  // Without a name there is nothing to file the parameter under, and its other parts are not
  // looked at.
  if (name.get() == Py_None) Py_RETURN_NONE;
  Ref prefix(ops->GetPrefix(param));
  if (!prefix) return nullptr;
  Ref spec(ops->GetSpecNode(param));
  if (!spec) return nullptr;
  Ref dflt(ops->GetDefaultNode(param));
  if (!dflt) return nullptr;
  Ref spec_text = Ref::borrow(Py_None);
  if (spec.get() != Py_None) {
    // The bound is visited and rendered: the visit loads the names used in it, the text goes into
    // the info. For «T: int» the text is that of int.
    if (!Visit(self, spec.get())) return nullptr;
    spec_text = Ref(TextFor(self, spec.get()));
    if (!spec_text) return nullptr;
  }
  Ref dflt_text = Ref::borrow(Py_None);
  if (dflt.get() != Py_None) {
    if (!Visit(self, dflt.get())) return nullptr;
    dflt_text = Ref(TextFor(self, dflt.get()));
    if (!dflt_text) return nullptr;
  }
  const int opens = WalkedLineOpensScope(self);
  if (opens < 0) return nullptr;
  // The argument pair is written for a line that opens a scope, such as a def or a class with type
  // parameters. The visits above have been made either way, so the names in the bound and the
  // default are loaded.
  if (!opens) Py_RETURN_NONE;
  symrec::_CPackedOps* packed = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(packed->vtab->PackTypeParameter(packed, prefix.get(), spec_text.get(), dflt_text.get()));
  if (!info || !Ran(self->vtab->_AddArgInfoBytes(self, name.get(), info.get()))) return nullptr;
  Py_RETURN_NONE;
}

// The parameter text of a type alias, «[T: int,*Ts]», recording each parameter as a
// name bound within the statement.  A str.
static PyObject* TypeAliasParameterText(CNodeWalker* self, PyObject* params) {
  // No parameters give the empty str and not "[]", so a plain alias has no brackets in its info.
  if (PyList_GET_SIZE(params) == 0) return Py_NewRef(S.empty);
  Ref pieces(PyList_New(0));
  if (!pieces || PyList_Append(pieces.get(), S.lsqb) < 0) return nullptr;
  bool any = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); ++i) {
    Ref held = Ref::borrow(PyList_GET_ITEM(params, i));
    if (!NodeIs(held.get(), gTypeParameterType, "GetNameNode")) return nullptr;
    CNode* param = AsNode(held.get());
    const auto* ops = VT<CTypeParameter_vtab>(param);
    Ref leaf(ops->GetNameNode(param));
    if (!leaf) return nullptr;
    // A parameter without a name is passed over before a comma is added, so it leaves no empty
    // place in the text.
    if (leaf.get() == Py_None || AsNode(leaf.get())->fText == Py_None) continue;
    PyObject* name = AsNode(leaf.get())->fText;
    Py_ssize_t tok_i;
    // The context of the name leaf is its token index, which marks the parameter as bound within
    // the statement in the same way as a comprehension target.
    if (!extkit::ToSsize(AsNode(leaf.get())->fContext, &tok_i)) return nullptr;
    symrec::_CPackedOps* packed = PackedOps("PackWithinExpr");
    if (!packed) return nullptr;
    Ref within(packed->vtab->PackWithinExpr(packed, tok_i));
    if (!within || !AddTypeEquiv(self, name, within.get())) return nullptr;
    // The comma goes in front of each piece after the first that was written. `any` counts written
    // parameters and not rounds, because a round may be skipped.
    if (any && PyList_Append(pieces.get(), S.comma) < 0) return nullptr;
    any = true;
    Ref prefix(ops->GetPrefix(param));
    if (!prefix) return nullptr;
    if (prefix.get() != Py_None && PyList_Append(pieces.get(), prefix.get()) < 0) return nullptr;
    if (PyList_Append(pieces.get(), name) < 0) return nullptr;
    Ref spec(ops->GetSpecNode(param));
    if (!spec) return nullptr;
    if (spec.get() == Py_None) continue;
    Ref spec_bytes(TextFor(self, spec.get()));
    if (!spec_bytes) return nullptr;
    if (spec_bytes.get() == Py_None) continue;
    // The rendering gives bytes while the pieces are joined as str, so the text is converted
    // first. The result for one parameter is, for example, "T: int".
    Ref spec_text(textkit::gShared.AsStr(spec_bytes.get(), nullptr));
    if (!spec_text) return nullptr;
    Ref colon(PyUnicode_FromString(": "));
    if (!colon || PyList_Append(pieces.get(), colon.get()) < 0 ||
        PyList_Append(pieces.get(), spec_text.get()) < 0) {
      return nullptr;
    }
  }
  Ref close(PyUnicode_FromString("]"));
  if (!close || PyList_Append(pieces.get(), close.get()) < 0) return nullptr;
  return PyUnicode_Join(S.empty, pieces.get());
}

static PyObject* NodeWalker_VisitTypeAliasStmt(CNodeWalker* self, PyObject* type_alias_stmt) {
  if (!NodeIs(type_alias_stmt, gTypeAliasStmtType, "GetAliasName")) return nullptr;
  CNode* stmt = AsNode(type_alias_stmt);
  const auto* ops = VT<CTypeAliasStmt_vtab>(stmt);
  Ref name_node(ops->GetAliasName(stmt));
  if (!name_node) return nullptr;
  // An alias is recorded under a plain name. Any other node in that place ends the visit without a
  // pair.
  if (!IsA(name_node.get(), gNameLiteralType)) Py_RETURN_NONE;
  Ref name = Ref::borrow(AsNode(name_node.get())->fText);
  Ref value(ops->GetAliasDefinition(stmt));
  if (!value) return nullptr;
  if (value.get() == Py_None) Py_RETURN_NONE;
  CNodeToTextConverter* conv = Converter(self, "TextForHintNode");
  if (!conv) return nullptr;
  // The definition is rendered as a type hint, by another operation of the converter than the one
  // used for ordinary values.
  Ref value_text(conv->vtab->TextForHintNode(conv, value.get()));
  if (!value_text) return nullptr;
  if (value_text.get() == Py_None) Py_RETURN_NONE;
  Ref params(ops->GetTypeParameters(stmt));
  if (!params || !IsListArg(params.get())) return nullptr;
  // This call has an effect besides its text: the parameters are recorded on the line here, so
  // their pairs come before those of the alias.
  Ref param_text(TypeAliasParameterText(self, params.get()));
  if (!param_text) return nullptr;
  symrec::_CPackedOps* packed = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(packed->vtab->PackTypeAlias(packed, name.get(), param_text.get(), value_text.get()));
  // The order of the pairs is the definition of the alias and then its info. The definition's
  // expression is visited last, which loads the names it uses.
  if (!info || !AddNameDefined(self, name.get()) || !AddTypeEquiv(self, name.get(), info.get()) ||
      !Visit(self, value.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}
}  // namespace treeprobe
