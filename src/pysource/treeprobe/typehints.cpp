// pysource.treeprobe type-hint walker: the dispatch walker and the type-hint walker
// built on it (annotations, type comments and stringified hints).
#include "pysource/treeprobe/internal.h"

#include "extkit/sequence.h"

namespace treeprobe {
// Texts the walkers compare with and the names of the methods they call, made at load.
struct HintWalkNames {
  PyObject* type_colon = nullptr;  // "type:"
  PyObject* hash = nullptr;        // "#"
  PyObject* ignore = nullptr;
  PyObject* newline = nullptr;
  PyObject* ellipsis = nullptr;
  PyObject* param_a = nullptr;  // the name every rewritten parameter gets
  PyObject* ret = nullptr;      // "return"
  PyObject* strip = nullptr;
  PyObject* rstrip = nullptr;
  PyObject* splitlines = nullptr;
  PyObject* self_bytes = nullptr;  // b"self", b"cls": receivers of a method
  PyObject* cls_bytes = nullptr;
  PyObject* visitors = nullptr;  // the four visitor callables, a tuple
};
// The pointers stay null until MakeHintWalkNames fills them, which PublishTypeHintWalker does
// before it touches the type. The code below passes them on without a null check, so a new entry
// has to be added to that function as well as to the struct.
static HintWalkNames H;

// The environment's text splitter, looked up once.
static PyObject* gGetLogicalsFromText = nullptr;

// Counted as 3 for "def", 1 for the space, 8 for "function" and 1 for the space.
// _RewriteFuncdefCommentHint subtracts it from each token's start, so the first character of the
// hint gets offset 0 and the added "def" gets -13. It has to change together with the text
// formatted there.
constexpr Py_ssize_t kDefPrefixLen = 13;  // the UTF-8 length of "def function "
constexpr int kTokCommaId = 12;

// This cast and the ones after it check nothing. The class must be settled beforehand, by an
// argument check or by the way the object was made.
static inline CDispatchWalker* AsDispatchWalker(PyObject* o) {
  return reinterpret_cast<CDispatchWalker*>(o);
}
static inline CTypeHintWalker* AsHintWalker(PyObject* o) { return reinterpret_cast<CTypeHintWalker*>(o); }
static inline stmtline::CStmtLine* AsLine(PyObject* o) {
  return reinterpret_cast<stmtline::CStmtLine*>(o);
}

// Whether a call that answers None or null succeeded; drops the result.
static inline bool Succeeded(PyObject* result) { return static_cast<bool>(Ref(result)); }

// Runs a clean-up step that must run on every way out, with the pending exception (if
// any) set aside meanwhile; an error of the step is chained to it.  True when no
// exception is pending afterwards.
template <class Step>
static bool CleanUp(Step step) {
  // Taking the exception also clears the error indicator, so the step starts with none set and an
  // error found after it is its own. The result is true just when nothing was pending and the step
  // succeeded. With an earlier exception it is false even if the step went well, so callers can
  // return null on false without looking further.
  PyObject* pending = PyErr_GetRaisedException();
  const bool ok = step();
  if (!pending) return ok;
  if (!ok) {
    // The step's error stays the raised one, and the earlier exception becomes its __context__.
    _PyErr_ChainExceptions1(pending);
  } else {
    PyErr_SetRaisedException(pending);
  }
  return false;
}

// Raises the syntax error that the module's CreateSyntaxError, looked up by name at the
// call, makes for `msg` at `context` of `logical`; always null.
PyObject* RaiseLineSyntaxError(const char* msg, PyObject* logical, PyObject* context,
                               PyObject* pos_info) {
  Ref module(PyImport_ImportModule(kModuleName));
  if (!module) return nullptr;
  Ref make(PyObject_GetAttrString(module.get(), "CreateSyntaxError"));
  if (!make) return nullptr;
  Ref text(PyUnicode_FromString(msg));
  if (!text) return nullptr;
  Ref err;
  if (pos_info) {
    Ref kwnames(Py_BuildValue("(s)", "pos_info_in_tok"));
    if (!kwnames) return nullptr;
    // In a vectorcall the argument count covers positional arguments alone. The keyword's value
    // sits right after them, at index 3, and is matched with the single name in kwnames, so the
    // count stays 3 here too.
    PyObject* call_args[] = {text.get(), logical, context, pos_info};
    err = Ref(PyObject_Vectorcall(make.get(), call_args, 3, kwnames.get()));
  } else {
    PyObject* call_args[] = {text.get(), logical, context};
    err = Ref(PyObject_Vectorcall(make.get(), call_args, 3, nullptr));
  }
  if (!err) return nullptr;
  // PyErr_SetRaisedException needs an exception instance. CreateSyntaxError is found by name and
  // may answer anything, so another object becomes a TypeError, as a raise statement would make
  // it.
  if (!PyExceptionInstance_Check(err.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  // The call takes over the reference, hence release() rather than get().
  PyErr_SetRaisedException(err.release());
  return nullptr;
}

// ---------------------------------------------------------------------------
// CDispatchWalker.

static PyObject* DispatchWalker_RaiseLimit(CDispatchWalker* self, const char* msg, PyObject* node) {
  // The error points at the token the node carries in fContext. An object that is not a tree node
  // has no such field and is treated like a node whose context is None.
  Ref context = Ref::borrow(IsA(node, gNodeType) ? AsNode(node)->fContext : Py_None);
  if (context.get() == Py_None) context = Ref(PyLong_FromLong(0));  // the line's first token
  // Held for the call, since making the error runs Python code that could drop the walker's own
  // reference.
  Ref line = Ref::borrow(self->_fLogical);
  if (!context) return nullptr;
  return RaiseLineSyntaxError(msg, line.get(), context.get());
}

// Whether the visit of `node` goes on into its children, as its dictionary entry says:
// 1 or 0, or -1 with an exception set.
static int DispatchDecision(CDispatchWalker* self, PyObject* node) {
  // Without a dictionary (None, as before __init__ or after tp_clear) the visit ends in the
  // AttributeError of calling get on None.
  if (!PyDict_Check(self->_fDispatchDict)) {
    extkit::RaiseNoneAttribute("get");
    return -1;
  }
  // PyDict_GetItemRef hands back a strong reference, or null when the key is missing. The entry
  // therefore survives a visitor that changes the dictionary. The key is the exact class of the
  // node, so an entry for a base class does not apply to its subclasses.
  PyObject* found;
  if (PyDict_GetItemRef(self->_fDispatchDict, reinterpret_cast<PyObject*>(Py_TYPE(node)),
                        &found) < 0) {
    return -1;
  }
  Ref entry(found);
  // A missing entry and None both mean "no visitor, go on into the children", while False means
  // "leave this subtree out". Both are compared by identity. Any other entry is called with
  // (walker, node), and the truth of its answer decides: a visitor that returns None keeps the
  // walk out of the children.
  if (!entry || entry.get() == Py_None) return 1;
  if (entry.get() == Py_False) return 0;
  PyObject* call_args[] = {extkit::Obj(self), node};
  Ref r(PyObject_Vectorcall(entry.get(), call_args, 2, nullptr));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// A visit of `node` and, as `Decide` answers for it, of its children; false with an
// exception set.  The open visits are a count: only their number bounds the depth, and
// each node is held meanwhile by its caller or its parent's loop.  A nested walk, let
// through when the outer one has no line, sets the count back to zero, so a visit ends
// without going below it.
template <int (*Decide)(CDispatchWalker*, PyObject*)>
static bool VisitAsDecided(CDispatchWalker* self, PyObject* node) {
  // The count covers the whole walk and is set back by Walk. With the initial limit of 10000,
  // visit 10001 raises. This return comes before _fOpenVisits is raised, so there is nothing to
  // take back.
  if (++self->_fVisitCount > self->_fMaxVisits) {
    DispatchWalker_RaiseLimit(self, "Maximum number of node visits exceeded", node);
    return false;
  }
  // A walker whose __init__ has not run, or that was cleared by the collector, stops here.
  if (!self->_fInitialized) {
    extkit::RaiseNoneAttribute("append");
    return false;
  }
  bool ok;
  // With the initial limit of 40, the 41st node on one path raises. RaiseLimit returns null every
  // time, so ok becomes false, and control still goes on to the decrement at the end, which undoes
  // this increment.
  if (++self->_fOpenVisits > self->_fMaxRecurseCount) {
    ok = DispatchWalker_RaiseLimit(self, "Maximum recursion depth exceeded", node) != nullptr;
  } else {
    const int descend = Decide(self, node);
    ok = descend >= 0;
    if (descend > 0) {
      if (!IsExpectedA(node, gNodeType)) {
        extkit::RaiseNoneAttribute("fChildren");
        ok = false;
      } else if (AsNode(node)->fChildren != Py_None) {
        // The list is held and its size read again on every turn, and each child is held during
        // its visit. A visitor can run Python code that shortens the list or replaces fChildren
        // while the loop is still running.
        Ref children = Ref::borrow(AsNode(node)->fChildren);
        if (!PyList_Check(children.get())) {
          extkit::RaiseExpected("list", children.get());
          ok = false;
        }
        // The table's visit of a walker is always this one (its table is fixed by its
        // class), so the children are visited by the direct call.
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(children.get()); ++i) {
          Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
          ok = VisitAsDecided<Decide>(self, child.get());
        }
      }
    }
  }
  // The test for zero matters after a nested walk has already cleared the count; without it the
  // count would turn negative and later walks could go deeper than the limit.
  if (self->_fOpenVisits > 0) --self->_fOpenVisits;
  return ok;
}

template <int (*Decide)(CDispatchWalker*, PyObject*)>
static PyObject* VisitNodeAsDecided(CDispatchWalker* self, PyObject* node) {
  // Turns the bool of the recursion into the convention of the method table: None for success,
  // null with an exception set for failure.
  if (!VisitAsDecided<Decide>(self, node)) return nullptr;
  Py_RETURN_NONE;
}

static PyObject* DispatchWalker_VisitNode(CDispatchWalker* self, PyObject* node) {
  return VisitNodeAsDecided<DispatchDecision>(self, node);
}

// Ends the open visits; 0, or -1 with an exception set.
static int ClearNodeStack(CDispatchWalker* self) {
  // Walk calls this before the first visit, so an unconstructed walker fails with the TypeError of
  // len(None) and no visitor runs.
  if (!self->_fInitialized) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  self->_fOpenVisits = 0;
  return 0;
}

static PyObject* DispatchWalker_Walk(CDispatchWalker* self, PyObject* node, PyObject* logical, int) {
  // _fLogical doubles as the mark of a walk in progress. The test has to return before the
  // clean-up below is reached, since that clean-up would take the line away from the outer walk
  // that is still using it.
  if (self->_fLogical != Py_None) {
    PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
    return nullptr;
  }
  // Set before the visit because visitors and error reports read the current line from here.
  extkit::SetField(self->_fLogical, logical);
  // The visit goes through the table, so a derived walker that calls this function gets its own
  // _VisitNode.
  bool ok = ClearNodeStack(self) == 0 && Succeeded(self->vtab->_VisitNode(self, node));
  // RecursionError is a subclass of RuntimeError, so it is caught here as well. The syntax errors
  // raised for the visit and depth limits are not, and they reach the caller.
  if (!ok && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    // A runaway visitor or the interpreter's recursion limit: reported, and the walk
    // ends as a complete one.
    Ref exc(PyErr_GetRaisedException());
    Ref line(PyUnicode_FromFormat("RuntimeError raised in CNodeWalker.Walk: %R", exc.get()));
    // If the message cannot be built or printed, ok stays false and that new error is raised in
    // place of the reported one.
    ok = line && Succeeded(PyObject_CallOneArg(S.builtin_print, line.get()));
  }
  // Runs after success and failure alike. Without it the line would stay set and the next Walk
  // would be refused as a second one, and the visits of one line would count against the next. The
  // stack is cleared only for an initialized walker, because ClearNodeStack would raise an error
  // of its own otherwise.
  const bool reset = CleanUp([&] {
    extkit::SetField(self->_fLogical, Py_None);
    self->_fVisitCount = 0;
    return !self->_fInitialized || ClearNodeStack(self) == 0;
  });
  if (!ok || !reset) return nullptr;
  Py_RETURN_NONE;
}

// Positional: the order follows the fields of CDispatchWalker_vtab.
constexpr CDispatchWalker_vtab kDispatchWalkerVtab = {DispatchWalker_Walk,
                                                      DispatchWalker_VisitNode};

// Object fields start as None and not null, which lets the other functions read and compare them
// without a null check. _fInitialized stays false until InitDispatch, so methods called between
// __new__ and __init__ raise a Python error. A derived class passes its own table here.
static void InitDispatchFields(CDispatchWalker* self, const CDispatchWalker_vtab* vtab) {
  self->vtab = vtab;
  self->_fLogical = Py_NewRef(Py_None);
  self->_fDispatchDict = Py_NewRef(Py_None);
  self->_fOpenVisits = 0;
  self->_fInitialized = false;
  self->_fVisitCount = 0;
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
}

static PyObject* DispatchWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = AsDispatchWalker(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  InitDispatchFields(self, &kDispatchWalkerVtab);
  return extkit::Obj(self);
}

// The base's construction: the dictionary (a dict or None) and an empty node stack.
static int InitDispatch(CDispatchWalker* self, PyObject* dispatch_dict) {
  // The argument is checked before anything is stored, so a repeated __init__ with a wrong
  // argument leaves the former dictionary in place.
  if (dispatch_dict != Py_None && !PyDict_Check(dispatch_dict)) {
    extkit::RaiseExpected("dict", dispatch_dict);
    return -1;
  }
  extkit::SetField(self->_fDispatchDict, dispatch_dict);
  self->_fOpenVisits = 0;
  self->_fInitialized = true;
  return 0;
}

static initproc DispatchWalker_tp_init =
    extkit::Method<InitDispatch, "__init__", extkit::AsNone,
                   extkit::Arg<"dispatch_dict">>::Init<"CDispatchWalker">;

// Also the first part of a CTypeHintWalker's traversal and release.
using DispatchWalkerGc =
    extkit::GcFields<&CDispatchWalker::_fLogical, &CDispatchWalker::_fDispatchDict>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
static int DispatchWalker_tp_clear(PyObject* obj) {
  CDispatchWalker* self = AsDispatchWalker(obj);
  extkit::SetField(self->_fLogical, Py_None);
  extkit::SetField(self->_fDispatchDict, Py_None);
  // A visit attempted after the collector has been here then ends in the AttributeError of
  // VisitAsDecided.
  self->_fInitialized = false;
  return 0;
}

// The Python method Walk reads the table from the object. CTypeHintWalker defines no Walk of its
// own in its method list; it inherits this one, and the table leads it to TypeHintWalker_Walk.
static const CDispatchWalker_vtab* DispatchOps(CDispatchWalker* w) { return w->vtab; }

static PyMethodDef gDispatchWalkerMethods[] = {
    extkit::Method<extkit::TableSlotVia<DispatchOps, &CDispatchWalker_vtab::Walk>, "Walk", AsAny,
                   extkit::Arg<"node", extkit::InstanceOf<&gNodeType, true>>,
                   extkit::Arg<"logical", extkit::InstanceOf<StmtLineType, true>>,
                   extkit::Arg<"first_in_def", extkit::Truth>>::Def(
        "Walk(node, logical, first_in_def)\n--\n\n"
        "Walks the tree under node for the logical line, as the dispatch "
        "dictionary directs."),
    extkit::kEndMethods};

int PublishDispatchWalker(PyObject* m) {
  PyTypeObject& t = gDispatchWalkerType;
  t.tp_new = DispatchWalker_tp_new;
  t.tp_init = DispatchWalker_tp_init;
  t.tp_traverse = DispatchWalkerGc::Traverse;
  t.tp_clear = DispatchWalker_tp_clear;
  t.tp_dealloc = DispatchWalkerGc::Dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = gDispatchWalkerMethods;
  t.tp_doc = "CDispatchWalker(dispatch_dict)\n--\n\n"
             "Walks a tree through a table of visitors per node class.";
  return extkit::PublishType(m, &t, &kDispatchWalkerVtab);
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: its helpers.

// The walker's field `field`, held for a call that may run Python code; empty, with
// the AttributeError that reaching `op` on None raises, for None (a walker that was
// never constructed, or a missing general node walker).
static Ref HeldField(PyObject* field, const char* op) {
  // The extra reference is needed because running __init__ again replaces these fields. If that
  // happened during a call into the old object, it could be freed while in use.
  if (field != Py_None) return Ref::borrow(field);
  extkit::RaiseNoneAttribute(op);
  return Ref();
}

static inline CPGenParserImpl* AsParser(const Ref& parser) {
  return reinterpret_cast<CPGenParserImpl*>(parser.get());
}
static inline CNodeToTextConverter* AsConverter(const Ref& conv) {
  return reinterpret_cast<CNodeToTextConverter*>(conv.get());
}

// The line being walked (borrowed; appending to it runs no Python code), or null with
// the AttributeError of reaching `op` outside a walk.
static stmtline::CStmtLine* CurrentLine(CTypeHintWalker* self, const char* op) {
  // Borrowed from the walker, so a caller that runs Python code with the line in hand has to take
  // its own reference first.
  if (self->base._fLogical != Py_None) return AsLine(self->base._fLogical);
  extkit::RaiseNoneAttribute(op);
  return nullptr;
}

// Returns a hint tree to the hint parser, keeping any pending exception; true when no
// exception is pending afterwards.
static bool DiscardHintTree(CTypeHintWalker* self, PyObject* tree) {
  // Trees from _ParseHint and _ParseFuncdefCommentHint belong to the parser and are given back
  // through here. The result is false when an exception was already pending, even if the tree was
  // returned without trouble, so a caller can treat false as "return null".
  return CleanUp([&] {
    Ref parser = HeldField(self->_fHintParser, "DiscardNode");
    return parser && Succeeded(ParserOps(AsParser(parser))->DiscardNode(AsParser(parser), tree));
  });
}

// Has the general node walker record the names that a hint tree uses.
static bool RecordHintNames(CTypeHintWalker* self, PyObject* tree) {
  // The tree of a comment hint is not part of the line's own tree, so its names reach the general
  // walker only by this separate walk. It is made for the same logical line.
  Ref walker = HeldField(self->_fGeneralNodeWalker, "Walk");
  if (!walker) return false;
  auto* nw = reinterpret_cast<CNodeWalker*>(walker.get());
  return Succeeded(nw->vtab->Walk(nw, tree, self->base._fLogical));
}

// SubExprCount of a node that must be an expression; -2 with TypeError for a node of
// another class.
static Py_ssize_t CheckedSubExprCount(PyObject* node) {
  // -2 is the error answer here because the callers use 0 for "no elements" and positive numbers
  // as loop bounds.
  if (!IsA(node, gExpressionType)) {
    extkit::RaiseCannotConvert(node, gExpressionType.tp_name);
    return -2;
  }
  return SubExprCount(node);
}

// The index of a failing token from a parse error's context, clamped to [0, last]; a
// (row, column) context, as the hand-written parsers give, answers its column through
// *column instead (and -1).  -2 with an exception set.
static Py_ssize_t ParseErrorIndex(PyObject* parse_error, Py_ssize_t last, Py_ssize_t* column) {
  Ref context(PyObject_GetAttrString(parse_error, "context"));
  if (!context) return -2;
  // The three outcomes are kept apart by sign: -2 for an error, -1 for "the column is already in
  // *column", and 0 or more for a token index that the caller still has to turn into a column.
  if (PyTuple_Check(context.get())) {
    Ref pair[2];
    if (!extkit::UnpackExactly(context.get(), 2, pair) || !extkit::ToSsize(pair[1].get(), column)) {
      return -2;
    }
    return -1;
  }
  Py_ssize_t k;
  if (!extkit::ToSsize(context.get(), &k)) return -2;
  // With last = 4, an index of 7 becomes 4 and an index of -1 becomes 0. An error reported past
  // the final token thus points at the final token.
  if (k > last) k = last;
  return k < 0 ? 0 : k;
}

// Takes a pending llparse.ParseError: 1 with it in *exc, 0 (the exception left pending)
// for any other, -1 when the error type cannot be found.
static int TakeParseError(Ref* exc) {
  PyObject* parse_error = ParseErrorType();
  if (!parse_error) return -1;
  // Must run while the exception is still pending, since that is what it is compared with. An
  // exception of another kind is left untouched for the caller to pass on.
  if (!PyErr_ExceptionMatches(parse_error)) return 0;
  *exc = Ref(PyErr_GetRaisedException());
  return 1;
}

// The byte column in the hint where an expression parse would stop in a statement: at
// the token after its leading expression (the "=" of `y = x`, the ":" of `x: int`), or
// at its first token when it begins with a keyword (`import os`).  -1 with an exception
// set.
static Py_ssize_t StatementHintErrorColumn(PyObject* tree, stmtline::CStmtLine* hint_line) {
  CNode* root = AsNode(tree);
  // For `y = x` the root has an expression as its first child, so the context of the second child,
  // the "=", is used. In "# type: y = x" that is column 10, as the blanked hint keeps the columns
  // of the comment. For `import os` the first child is a keyword and the root's own context
  // stands.
  PyObject* at = root->fContext;
  if (root->fChildren != Py_None && PyList_GET_SIZE(root->fChildren) > 1 &&
      IsA(PyList_GET_ITEM(root->fChildren, 0), gExpressionType) &&
      !IsA(PyList_GET_ITEM(root->fChildren, 0), gKeywordLiteralType)) {
    at = AsNode(PyList_GET_ITEM(root->fChildren, 1))->fContext;
  }
  // A context that is not an int leaves k at 0, the first token. A line without tokens makes k -1
  // in the clamp below and answers column 0 without reading any position.
  Py_ssize_t k = 0;
  if (PyLong_Check(at) && !extkit::ToSsize(at, &k)) return -1;
  if (k >= hint_line->fTokenCount) k = hint_line->fTokenCount - 1;
  if (k < 0) return 0;
  PyObject* positions = stmtline::LinePositions(hint_line);
  if (!positions) return -1;
  Ref pos(PySequence_GetItem(positions, k));
  Ref pair[2];
  Py_ssize_t column;
  if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair) ||
      !extkit::ToSsize(pair[1].get(), &column)) {
    return -1;
  }
  return column;
}

// Pairs a target with a whole hint tree, whose root must be an expression.
static bool PairTargetWithHintTree(CTypeHintWalker* self, PyObject* target, PyObject* tree) {
  if (!IsA(tree, gExpressionType)) {
    extkit::RaiseCannotConvert(tree, gExpressionType.tp_name);
    return false;
  }
  return Succeeded(HintOps(self)->_ProcessNameAndHintNodes(self, target, tree, 0));
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: hint pairs.

static PyObject* TypeHintWalker_AddSymInfo(CTypeHintWalker* self, PyObject* name, PyObject* istr,
                                    int is_arg) {
  // Both texts are brought to UTF-8 bytes before they are appended. The name can come in as bytes
  // from a def line's pairs or as a str, as with H.ret.
  Ref name_bytes(gFunctions.AsUtf8(name, nullptr));
  if (!name_bytes) return nullptr;
  Ref info_bytes(gFunctions.AsUtf8(istr, nullptr));
  if (!info_bytes) return nullptr;
  // is_arg picks the list that receives the pair: the argument pairs of a def line, or the
  // ordinary pairs used for assignments, for loops, with items and signature comments on a line of
  // their own.
  stmtline::CStmtLine* line =
      CurrentLine(self, is_arg ? "AppendArgTypeEquiv" : "AppendTypeEquiv");
  if (!line) return nullptr;
  return is_arg ? line->vtab->AppendArgTypeEquiv(line, name_bytes.get(), info_bytes.get())
                : line->vtab->AppendTypeEquiv(line, name_bytes.get(), info_bytes.get());
}

static PyObject* TypeHintWalker_GetHintInfoStr(CTypeHintWalker* self, PyObject* hint_node) {
  // None goes through unchanged, so VisitFuncdefStmt can pass a missing return type without
  // testing it. None as an answer means "nothing to record" to the callers.
  if (hint_node == Py_None) Py_RETURN_NONE;
  Ref conv = HeldField(self->_fHintConv, "TextForHintNode");
  if (!conv) return nullptr;
  CNodeToTextConverter* c = AsConverter(conv);
  Ref text(c->vtab->TextForHintNode(c, hint_node));
  if (!text || text.get() == Py_None) return text.release();
  if (!PyBytes_Check(text.get())) {
    extkit::RaiseExpected("bytes", text.get());
    return nullptr;
  }
  // PyBytes_Concat gives up the reference in joined and replaces it, so it needs one of its own;
  // the shared prefix must not lose its reference. On failure it sets joined to null with an
  // exception, which makes the plain return correct in both cases.
  PyObject* joined = Py_NewRef(*gSymrec.kTypeHintPrefix);
  PyBytes_Concat(&joined, text.get());
  return joined;
}

static PyObject* TypeHintWalker_ProcessNameAndHintNodes(CTypeHintWalker* self, PyObject* name_node,
                                                 PyObject* hint_node, int is_arg) {
  // Targets may be missing, for example in a with item without "as", and such a pair is skipped
  // without an error.
  if (name_node == Py_None || hint_node == Py_None) Py_RETURN_NONE;
  const Py_ssize_t n = CheckedSubExprCount(name_node);
  if (n == -2) return nullptr;
  const Py_ssize_t h = CheckedSubExprCount(hint_node);
  if (h == -2) return nullptr;
  // A target without elements takes the whole hint: `p` with `(int, str)` gives one pair holding
  // the full hint text. Nothing is recorded when the converter answers None for the target or the
  // hint.
  if (n == 0) {
    Ref conv = HeldField(self->_fNameConv, "TextForNode");
    if (!conv) return nullptr;
    CNodeToTextConverter* c = AsConverter(conv);
    TextForNodeArgs opt;
    opt.n = 1;
    opt.dotted_name_only = 1;
    Ref name(c->vtab->TextForNode(c, name_node, &opt));
    if (!name) return nullptr;
    Ref info(HintOps(self)->_GetHintInfoStr(self, hint_node));
    if (!info) return nullptr;
    if (name.get() == Py_None || info.get() == Py_None) Py_RETURN_NONE;
    return HintOps(self)->_AddSymInfo(self, name.get(), info.get(), is_arg);
  }
  // Elements are paired by position down to the shorter side. `a, b` with `int, str` gives (a,
  // int) and (b, str); `a, b, c` with `int, str` leaves c out. Where the hint has no elements for
  // a target that has some, the loop does not run and nothing is recorded. Nested tuples are
  // handled by the recursive call.
  for (Py_ssize_t i = 0; i < (n < h ? n : h); ++i) {
    Ref sub_name(SubExpr(name_node, i));
    if (!sub_name) return nullptr;
    Ref sub_hint(SubExpr(hint_node, i));
    if (!sub_hint) return nullptr;
    Ref r(HintOps(self)->_ProcessNameAndHintNodes(self, sub_name.get(), sub_hint.get(), is_arg));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

static PyObject* TypeHintWalker_ProcessTarget(CTypeHintWalker* self, PyObject* node, PyObject* target) {
  Py_ssize_t tok_i;
  // Finds the comment on the last row of the node, parses it, pairs it with the target and returns
  // the tree. None from either of the first two steps means there is no usable hint and ends the
  // work without an error.
  Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
  if (!hint || hint.get() == Py_None) return hint.release();
  Ref tree(HintOps(self)->_ParseHint(self, hint.get(), tok_i, 1));
  if (!tree || tree.get() == Py_None) return tree.release();
  const bool ok = PairTargetWithHintTree(self, target, tree.get());
  // The discard stands first in the condition so that it runs on failure too. With !ok in front,
  // the short circuit would skip it and the tree would not go back to the parser.
  if (!DiscardHintTree(self, tree.get()) || !ok) return nullptr;
  Py_RETURN_NONE;
}

static int TypeHintWalker_IsDottedName(CTypeHintWalker*, PyObject* name) {
  // Works on bytes and ASCII letters; a str, like any other object, answers 0. In b"a.b1" the dot
  // starts a new component and "b" satisfies the start rule, while the digit is accepted because
  // it is not first. b"1a" fails on its first byte and b"a..b" on the second dot.
  if (!PyBytes_Check(name)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name));
  const Py_ssize_t n = PyBytes_GET_SIZE(name);
  auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool component_start = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (component_start) {
      if (!letter(c) && c != '_') return 0;
      component_start = false;
    } else if (c == '.') {
      component_start = true;
    } else if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') {
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: type comments.

static PyObject* TypeHintWalker_FindComment(CTypeHintWalker* self, int64_t row, PyObject* logical,
                                     Py_ssize_t* tok_i) {
  *tok_i = -1;
  // None or null for the line stands for the one being walked. Both loops below give the first
  // token on the row whose text begins with "#", and its index in *tok_i; without one the answer
  // is None and *tok_i stays -1.
  stmtline::CStmtLine* line = logical && logical != Py_None
                                  ? AsLine(logical)
                                  : CurrentLine(self, "fTokenCount");
  if (!line) return nullptr;
  // Relies on the tokens being ordered by row, which lets the loop stop at the first token past
  // the wanted one.
  if (const stmtline::TokInfo* info = stmtline::LineTokInfo(line)) {
    // A line's tokens as read, in place: their texts are str.
    for (Py_ssize_t i = 0; i < line->fTokenCount && info[i].row <= row; ++i) {
      PyObject* tok = stmtline::LineTokTexts(line)[i];
      // The length is tested before the first character is read, since a token's text may be
      // empty.
      if (info[i].row == row && PyUnicode_GET_LENGTH(tok) > 0 &&
          PyUnicode_READ_CHAR(tok, 0) == '#') {
        *tok_i = i;
        return Py_NewRef(tok);
      }
    }
    Py_RETURN_NONE;
  }
  // The same search over the line's Python sequences, for a line that has no token records. Items
  // may be of any kind here, so each conversion is checked.
  PyObject* positions = line->fPositions;
  PyObject* toks = line->fToks;
  for (Py_ssize_t i = 0; i < line->fTokenCount; ++i) {
    Ref pos(PySequence_GetItem(positions, i));
    Ref pair[2];
    if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
    const long long r = PyLong_AsLongLong(pair[0].get());
    if (r == -1 && PyErr_Occurred()) return nullptr;
    if (r < row) continue;
    if (r > row) break;
    Ref tok(PySequence_GetItem(toks, i));
    if (!tok) return nullptr;
    if (!PyUnicode_Check(tok.get())) {
      extkit::RaiseExpected("str", tok.get());
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(tok.get()) > 0 && PyUnicode_READ_CHAR(tok.get(), 0) == '#') {
      *tok_i = i;
      return tok.release();
    }
  }
  Py_RETURN_NONE;
}

static PyObject* TypeHintWalker_GetHintFromComment(CTypeHintWalker*, PyObject* comment) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(comment);
  // PyUnicode_Find answers -1 for "not found" and -2 for an error, so the two need separate tests.
  // "# type: int  # note" finds "type:" at 2.
  const Py_ssize_t at = PyUnicode_Find(comment, H.type_colon, 0, len, 1);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Ref before(PyUnicode_Substring(comment, 0, at));
  if (!before) return nullptr;
  // Only a "#" may stand right before "type:", blanks aside. "# note # type: int" is accepted
  // because the text before ends with "#"; "# see type: int" is an ordinary comment and gives
  // None.
  Ref stripped(PyObject_CallMethodNoArgs(before.get(), H.strip));
  if (!stripped) return nullptr;
  const int ends = PyUnicode_Tailmatch(stripped.get(), H.hash, 0, PY_SSIZE_T_MAX, 1);
  if (ends < 0) return nullptr;
  if (!ends) Py_RETURN_NONE;
  // Blanked up to and including "type:", so that every hint character keeps its column.
  const Py_ssize_t blank = at + PyUnicode_GET_LENGTH(H.type_colon);
  Ref rest(PyUnicode_Substring(comment, blank, len));
  if (!rest) return nullptr;
  // A string made for a maximum character of 127 is compact ASCII with one byte per character,
  // which is what makes the memset below valid.
  Ref spaces(PyUnicode_New(blank, 127));
  if (!spaces) return nullptr;
  memset(PyUnicode_1BYTE_DATA(spaces.get()), ' ', blank);
  Ref hint(PyUnicode_Concat(spaces.get(), rest.get()));
  if (!hint) return nullptr;
  // The comment's own "#" was blanked above, so one found now starts a further comment. In "#
  // type: int  # note" the blanks cover columns 0 to 6 and the second "#" is at 13; cutting there
  // and trimming the right end leaves "int" at columns 8 to 10, as in the comment.
  const Py_ssize_t hash_at =
      PyUnicode_Find(hint.get(), H.hash, 0, PyUnicode_GET_LENGTH(hint.get()), 1);
  if (hash_at == -2) return nullptr;
  if (hash_at >= 0) {
    hint = Ref(PyUnicode_Substring(hint.get(), 0, hash_at));
    if (!hint) return nullptr;
  }
  hint = Ref(PyObject_CallMethodNoArgs(hint.get(), H.rstrip));
  if (!hint) return nullptr;
  // Used for the test below and nothing else. The text returned keeps its leading blanks, since
  // the error columns depend on them.
  Ref core(PyObject_CallMethodNoArgs(hint.get(), H.strip));
  if (!core) return nullptr;
  // Direction -1 compares at the start, so "ignore[attr]" is turned down like a bare "ignore".
  const int ignored = PyUnicode_Tailmatch(core.get(), H.ignore, 0, PY_SSIZE_T_MAX, -1);
  if (ignored < 0) return nullptr;
  if (ignored) Py_RETURN_NONE;
  return hint.release();
}

// The position of a leaf: its (row, column) context, or that of its token in the line.
static bool LeafRow(CTypeHintWalker* self, CNode* leaf, int64_t* row) {
  Ref pos;
  // A tuple context carries the row itself. Otherwise the context is a token index, and the row
  // comes from the current line.
  if (PyTuple_Check(leaf->fContext)) {
    pos = Ref::borrow(leaf->fContext);
  } else {
    stmtline::CStmtLine* line = CurrentLine(self, "fPositions");
    if (!line) return false;
    if (!PyLong_Check(leaf->fContext)) {
      extkit::RaiseExpected("int", leaf->fContext);
      return false;
    }
    Py_ssize_t k = PyLong_AsSsize_t(leaf->fContext);
    if (k == -1 && PyErr_Occurred()) return false;
    // An index past the end takes the last token's row. On a line without tokens k becomes -1,
    // which the test below keeps away from the token records.
    if (k > line->fTokenCount - 1) k = line->fTokenCount - 1;
    const stmtline::TokInfo* info = stmtline::LineTokInfo(line);
    if (info && k >= 0) {
      *row = info[k].row;
      return true;
    }
    PyObject* positions = stmtline::LinePositions(line);
    if (!positions) return false;
    pos = Ref(PySequence_GetItem(positions, k));
    if (!pos) return false;
  }
  Ref pair[2];
  if (!extkit::UnpackExactly(pos.get(), 2, pair)) return false;
  const long long r = PyLong_AsLongLong(pair[0].get());
  if (r == -1 && PyErr_Occurred()) return false;
  *row = r;
  return true;
}

// The first (at_end false) or last leaf under `node`, through first or last children.
static CNode* EdgeLeaf(PyObject* node, bool at_end) {
  // A node with a text counts as a leaf, and its children are not looked at. A node with neither
  // text nor children has no edge to give and raises the IndexError of reading an empty list.
  PyObject* current = node;
  extkit::LinkWalk walk(node);
  for (;;) {
    if (!CheckNode(current, gNodeType, false)) return nullptr;
    CNode* n = AsNode(current);
    if (n->fText != Py_None) return n;
    if (n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) == 0) {
      RaiseListIndex();
      return nullptr;
    }
    current = PyList_GET_ITEM(n->fChildren, at_end ? PyList_GET_SIZE(n->fChildren) - 1 : 0);
    if (!walk.Step(current, "_GetRowRange")) return nullptr;
  }
}

static int TypeHintWalker_GetRowRange(CTypeHintWalker* self, PyObject* node, int64_t* first,
                               int64_t* end) {
  // The range is half open: *first is the row of the first leaf and *end is one past the last row
  // touched. A last leaf at row 3 gives *end = 4; if it is a string token spread over two rows,
  // splitlines gives 2 and *end is 5.
  CNode* head = EdgeLeaf(node, false);
  CNode* tail = head ? EdgeLeaf(node, true) : nullptr;
  if (!tail || !LeafRow(self, head, first) || !LeafRow(self, tail, end)) return -1;
  int64_t rows = 1;
  if (PyUnicode_Check(tail->fText)) {
    const int multi = PyUnicode_Contains(tail->fText, H.newline);
    if (multi < 0) return -1;
    if (multi) {
      Ref lines(PyObject_CallMethodNoArgs(tail->fText, H.splitlines));
      if (!lines) return -1;
      rows = PyList_GET_SIZE(lines.get());
    }
  }
  *end += rows;
  return 0;
}

static PyObject* TypeHintWalker_FindEndingTypeComment(CTypeHintWalker* self, PyObject* node,
                                               Py_ssize_t* tok_i) {
  *tok_i = -1;
  // The count is set by Walk, and lines without a type comment, presumably most calls, end here
  // before any row is worked out.
  if (self->_fCommentHintCount == 0) Py_RETURN_NONE;
  int64_t first, end;
  if (HintOps(self)->_GetRowRange(self, node, &first, &end) < 0) return nullptr;
  // end is exclusive, so end - 1 is the node's last row, the one a trailing comment shares. *tok_i
  // keeps the index of the comment found even when its text turns out to hold no hint.
  Ref comment(HintOps(self)->_FindComment(self, end - 1, self->base._fLogical, tok_i));
  if (!comment || comment.get() == Py_None) return comment.release();
  return HintOps(self)->_GetHintFromComment(self, comment.get());
}

static PyObject* TypeHintWalker_ProcessArgSpecificComment(CTypeHintWalker* self, PyObject* arg) {
  auto* rec = reinterpret_cast<CArgInfo*>(arg);
  if (rec->name == Py_None || self->_fCommentHintCount == 0) Py_RETURN_NONE;
  // Picks the part of the parameter that stands last in the source: the default value, else the
  // annotation, else the name. The comment has to be looked for after that part.
  PyObject* last = rec->value != Py_None       ? rec->value
                   : rec->type_expr != Py_None ? rec->type_expr
                                               : rec->name;
  Py_ssize_t t = GetTokenEndIndex(last);
  if (t == -2) return nullptr;
  stmtline::CStmtLine* line = CurrentLine(self, "fTokenCount");
  if (!line) return nullptr;
  // For `a,  # type: int` with `a` as token 2, t starts at 3, finds the comma and moves to 4, the
  // comment. One comma at most is passed over, so a comment that comes after another parameter is
  // not taken for this one.
  if (t >= line->fTokenCount) Py_RETURN_NONE;
  int type = line->vtab->GetTokenType(line, t, nullptr);
  if (type == -2) return nullptr;
  if (type == kTokCommaId) {
    if (++t >= line->fTokenCount) Py_RETURN_NONE;
    type = line->vtab->GetTokenType(line, t, nullptr);
    if (type == -2) return nullptr;
  }
  if (type != kTokComment) Py_RETURN_NONE;
  // The text may be another object than str when the line was built from Python sequences, so it
  // is checked before it goes on to code that uses the str calls directly.
  PyObject* toks = stmtline::LineToks(line);
  if (!toks) return nullptr;
  Ref comment(PySequence_GetItem(toks, t));
  if (!comment) return nullptr;
  if (!PyUnicode_Check(comment.get())) {
    extkit::RaiseExpected("str", comment.get());
    return nullptr;
  }
  Ref hint(HintOps(self)->_GetHintFromComment(self, comment.get()));
  if (!hint || hint.get() == Py_None) return hint.release();
  Ref tree(HintOps(self)->_ParseHint(self, hint.get(), t, 1));
  if (!tree || tree.get() == Py_None) return tree.release();
  Ref name = Ref::borrow(rec->name);  // the record may go while Python code runs
  Ref r(HintOps(self)->_ProcessNameAndHintNodes(self, name.get(), tree.get(), 1));
  // If the pairing failed, r is null and its exception is still pending. DiscardHintTree then
  // answers false, so this return covers that failure as well.
  if (!DiscardHintTree(self, tree.get())) return nullptr;
  return r.release();
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: hint parsing and hint syntax errors.

static PyObject* TypeHintWalker_RaiseHintSyntaxError(CTypeHintWalker* self, Py_ssize_t tok_i,
                                              Py_ssize_t utf8_offset_in_hint) {
  // The position is given relative to the comment token: row 0 and a byte column, with -1 for the
  // character column. tok_i names that token in the line being walked, not in the line made from
  // the hint.
  textkit::TextPosInfoArgs pos_args;
  pos_args.n = 3;
  pos_args.lineno = 0;
  pos_args.char_col = -1;
  pos_args.utf8_col = utf8_offset_in_hint;
  Ref pos(reinterpret_cast<PyObject*>(gFunctions.TextPosInfo(&pos_args)));
  if (!pos) return nullptr;
  Ref context(PyLong_FromSsize_t(tok_i));
  if (!context) return nullptr;
  Ref line = Ref::borrow(self->base._fLogical);
  return RaiseLineSyntaxError("invalid syntax", line.get(), context.get(), pos.get());
}

static PyObject* TypeHintWalker_ParseHint(CTypeHintWalker* self, PyObject* hint, Py_ssize_t tok_i,
                                   int call_general_node_walker) {
  PyObject* split = Lookup(&gGetLogicalsFromText, "pysource.utils", "GetLogicalsFromText");
  if (!split) return nullptr;
  Ref lines(PyObject_CallOneArg(split, hint));
  if (!lines) return nullptr;
  const Py_ssize_t count = PyObject_Length(lines.get());
  if (count < 0) return nullptr;
  // A hint that splits into no logical line or into several is dropped without an error, and None
  // tells the callers there is nothing to pair.
  if (count != 1) Py_RETURN_NONE;
  Ref hint_line(PySequence_GetItem(lines.get(), 0));
  if (!hint_line) return nullptr;
  if (!PyObject_TypeCheck(hint_line.get(), gStmtLineClass.type)) {
    extkit::RaiseCannotConvert(hint_line.get(), gStmtLineClass.type->tp_name);
    return nullptr;
  }
  Ref parser = HeldField(self->_fHintParser, "ParseToNode");
  if (!parser) return nullptr;
  Ref tree(ParserOps(AsParser(parser))->ParseToNode(AsParser(parser), hint_line.get(), 0));
  // A parse error is turned into a syntax error on the source line; any other exception goes on as
  // it is. The parser reports a token index or a column, and an index is looked up in the hint
  // line's positions to get the column.
  if (!tree) {
    Ref error;
    const int taken = TakeParseError(&error);
    if (taken <= 0) return nullptr;
    stmtline::CStmtLine* line = AsLine(hint_line.get());
    Py_ssize_t column = 0;
    const Py_ssize_t k = ParseErrorIndex(error.get(), line->fTokenCount - 1, &column);
    if (k == -2) return nullptr;
    if (k >= 0) {
      PyObject* positions = stmtline::LinePositions(line);
      if (!positions) return nullptr;
      Ref pos(PySequence_GetItem(positions, k));
      Ref pair[2];
      if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair) ||
          !extkit::ToSsize(pair[1].get(), &column)) {
        return nullptr;
      }
    }
    return HintOps(self)->_RaiseHintSyntaxError(self, tok_i, column);
  }
  if (tree.get() != Py_None && !IsA(tree.get(), gExpressionType)) {
    // A hint is an expression; the hint grammar also reads statements (`# type: y = x`),
    // which are refused as an expression parse would refuse them.
    const Py_ssize_t column = StatementHintErrorColumn(tree.get(), AsLine(hint_line.get()));
    // The column was computed first because it is read from the tree, which is given up here. If
    // computing it failed, its exception is pending and the discard keeps it.
    if (!DiscardHintTree(self, tree.get()) || column < 0) return nullptr;
    return HintOps(self)->_RaiseHintSyntaxError(self, tok_i, column);
  }
  // Ownership passes to the caller, who has to give the tree back with DiscardHintTree. A caller
  // that records the names itself, as the with statement over several items does, passes 0 for the
  // flag.
  if (tree.get() == Py_None || !call_general_node_walker) return tree.release();
  if (!RecordHintNames(self, tree.get())) {
    // The result can be ignored: an exception is pending, so null is returned either way. The
    // discard is needed because the caller will not receive this tree.
    DiscardHintTree(self, tree.get());
    return nullptr;
  }
  return tree.release();
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: function signature comments.

static PyObject* TypeHintWalker_RewriteFuncdefCommentHint(CTypeHintWalker*, PyObject* hint) {
  // Makes a parsable def out of a signature comment. "(int, str) -> bool" becomes the tokens def
  // function ( a : int , a : str ) -> bool : so the grammar reads the types as parameter
  // annotations.
  Ref def_text(PyUnicode_FromFormat("def function %U:", hint));
  if (!def_text) return nullptr;
  Ref utf8(PyUnicode_AsUTF8String(def_text.get()));
  if (!utf8) return nullptr;
  Ref toks(PyList_New(0));
  if (!toks) return nullptr;
  Ref offsets(PyList_New(0));
  if (!offsets) return nullptr;
  Ref tokenizer(PyObject_CallOneArg(
      reinterpret_cast<PyObject*>(quickget::gShared.tokenizer.type), utf8.get()));
  if (!tokenizer) return nullptr;
  auto* tk = reinterpret_cast<quickget::CStringTokenizer*>(tokenizer.get());
  // The two lists grow together, so index k of one belongs to index k of the other.
  // _ParseFuncdefCommentHint relies on this to turn a failing token into a column.
  auto emit = [&](PyObject* text, PyObject* offset) {
    return PyList_Append(toks.get(), text) == 0 && PyList_Append(offsets.get(), offset) == 0;
  };
  Py_ssize_t depth = 0;
  // Falls by one per token read: "def" is seen at 3, "function" at 2, the opening parenthesis at 1
  // and the token after it at 0. It marks the first token of the parameter list, so "..." is
  // dropped there and kept elsewhere.
  int countdown = 3;
  Ref prev = Ref::borrow(Py_None);
  while (!tk->fDone) {
    Ref t(tk->vtab->CurrTokAsStr(tk));
    if (!t) return nullptr;
    // In "def function (int, str):" the parenthesis starts at byte 13 and gets offset 0, and "int"
    // gets 1.
    Ref o(PyLong_FromSsize_t(tk->fStartPos - kDefPrefixLen));
    if (!o) return nullptr;
    bool ok = true;
    if (Matches(t.get(), S.lpar)) {
      ++depth;
      ok = emit(t.get(), o.get());
    } else if (Matches(t.get(), S.rpar)) {
      --depth;
      ok = emit(t.get(), o.get());
    } else if (depth == 1 && tk->fPriorNestingCount == 1) {
      const bool after_open = Matches(prev.get(), S.lpar);
      if (Matches(t.get(), H.ellipsis) && after_open && countdown == 0) {
        // "(...)": a signature that leaves the parameters out.
      } else if (after_open || Matches(prev.get(), S.comma)) {
        // A type starts right after the opening parenthesis or a comma. The inserted name and
        // colon take the offset of that type, so an error reported at either of them still points
        // into the comment.
        ok = emit(H.param_a, o.get()) && emit(S.colon, o.get()) && emit(t.get(), o.get());
      } else {
        ok = emit(t.get(), o.get());
      }
    } else {
      ok = emit(t.get(), o.get());
    }
    if (!ok) return nullptr;
    // Set for a dropped "..." too, so prev is the previous token read and not the previous one
    // emitted.
    prev = t;
    Ref moved(tk->vtab->Next(tk));
    if (!moved) return nullptr;
    --countdown;
  }
  return PyTuple_Pack(2, toks.get(), offsets.get());
}

static PyObject* TypeHintWalker_ParseFuncdefCommentHint(CTypeHintWalker* self, PyObject* hint,
                                                 Py_ssize_t tok_i) {
  Ref rewritten(HintOps(self)->_RewriteFuncdefCommentHint(self, hint));
  if (!rewritten) return nullptr;
  PyObject* toks = PyTuple_GET_ITEM(rewritten.get(), 0);
  PyObject* offsets = PyTuple_GET_ITEM(rewritten.get(), 1);
  Ref parser = HeldField(self->_fHintParser, "ParseTokenListToNode");
  if (!parser) return nullptr;
  // The token list goes straight to the parser with no line behind it, so an error cannot be
  // placed through line positions. The offsets made by the rewrite serve instead.
  Ref tree(ParserOps(AsParser(parser))->ParseTokenListToNode(AsParser(parser), toks, 0));
  if (tree) return tree.release();
  Ref error;
  const int taken = TakeParseError(&error);
  if (taken <= 0) return nullptr;
  Py_ssize_t column = 0;
  // An index into the rewritten tokens is translated through offsets; a column given directly is
  // used as it is.
  const Py_ssize_t k = ParseErrorIndex(error.get(), PyList_GET_SIZE(offsets) - 1, &column);
  if (k == -2) return nullptr;
  if (k >= 0 && !extkit::ToSsize(PyList_GET_ITEM(offsets, k), &column)) return nullptr;
  return HintOps(self)->_RaiseHintSyntaxError(self, tok_i, column);
}

// The names of a def line's parameters: those of its argument pairs whose info is ":n",
// in order; a new list, or None when there is no def line or it has no argument pairs.
static PyObject* DefParameterNames(PyObject* funcdef_logical) {
  if (funcdef_logical == Py_None) Py_RETURN_NONE;
  // VisitFuncdefStmt passes the def line itself, with None coming from a signature comment on its
  // own line.
  PyObject* pairs = AsLine(funcdef_logical)->fArgTypeEquivs;
  if (pairs == Py_None) Py_RETURN_NONE;
  Ref seq(PySequence_Fast(pairs, "fArgTypeEquivs must be a list"));
  if (!seq) return nullptr;
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PySequence_Fast_GET_ITEM(seq.get(), i), 2, pair)) return nullptr;
    const int is_set = PyObject_RichCompareBool(pair[1].get(), *gSymrec.kSetPrefix, Py_EQ);
    if (is_set < 0 || (is_set && PyList_Append(names.get(), pair[0].get()) < 0)) return nullptr;
  }
  return names.release();
}

// Whether the comment's types leave out the receiver of a method: one type fewer than
// the def has parameters, the first of which is self or cls.  -1 with an exception.
static int SkipsReceiver(PyObject* names, Py_ssize_t type_count) {
  // For `def m(self, x, y)` with "(int, str) -> None" there are 3 names and 2 types, and the first
  // name is b"self", so 1 is returned and the types belong to x and y. With 3 types, or a first
  // name other than those two, the pairing starts at the first parameter.
  if (names == Py_None || PyList_GET_SIZE(names) != type_count + 1) return 0;
  PyObject* first = PyList_GET_ITEM(names, 0);
  const int is_self = PyObject_RichCompareBool(first, H.self_bytes, Py_EQ);
  // Nonzero covers both a match (1) and a failed comparison (-1), and either one is the final
  // answer.
  if (is_self != 0) return is_self;
  return PyObject_RichCompareBool(first, H.cls_bytes, Py_EQ);
}

// Records one type of a signature: its names through the general node walker, then the
// pair under `name`.
static bool RecordSignatureType(CTypeHintWalker* self, PyObject* name, PyObject* type_expr,
                         int is_arg) {
  // The names are recorded even when the type has no text to store, so a None from _GetHintInfoStr
  // drops the pair but not the uses of its names.
  if (!RecordHintNames(self, type_expr)) return false;
  Ref info(HintOps(self)->_GetHintInfoStr(self, type_expr));
  if (!info) return false;
  return info.get() == Py_None ||
         Succeeded(HintOps(self)->_AddSymInfo(self, name, info.get(), is_arg));
}

static bool ProcessSignatureTree(CTypeHintWalker* self, PyObject* root, PyObject* funcdef_logical,
                          int is_arg) {
  // A tree whose root is not a def has no parameters to read and is accepted without recording
  // anything.
  if (!IsA(root, gFuncdefStmtType)) return true;
  const auto* ops = VT<CFuncdefStmt_vtab>(root);
  Ref params(ops->GetParameters(AsNode(root)));
  if (!params) return false;
  Ref all(GetDefiningArgInfoList(params.get()));
  if (!all) return false;
  // Entries that are not argument records are filtered out first, so that both the count given to
  // SkipsReceiver and the index i run over typed parameters alone.
  Ref records(PyList_New(0));
  if (!records) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(all.get(), i);
    if (IsA(item, gArgInfoType) && PyList_Append(records.get(), item) < 0) return false;
  }
  Ref names(DefParameterNames(funcdef_logical));
  if (!names) return false;
  const int skip = SkipsReceiver(names.get(), PyList_GET_SIZE(records.get()));
  if (skip < 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    auto* rec = reinterpret_cast<CArgInfo*>(PyList_GET_ITEM(records.get(), i));
    if (rec->type_expr == Py_None) continue;
    // With a skipped receiver, type 0 goes to names[1]. When there is no name at that place,
    // either because no def line was given or because the comment has more types than the def has
    // names, BuildArgInfo makes one from the type's own position i.
    const Py_ssize_t at = i + skip;
    Ref name;
    if (names.get() != Py_None && PyList_GET_SIZE(names.get()) > at) {
      name = Ref::borrow(PyList_GET_ITEM(names.get(), at));
    } else {
      name = Ref(gFunctions.BuildArgInfo(i, Py_None));
      if (!name) return false;
    }
    Ref type_expr = Ref::borrow(rec->type_expr);
    if (!RecordSignatureType(self, name.get(), type_expr.get(), is_arg)) return false;
  }
  Ref ret(ops->GetReturnType(AsNode(root)));
  if (!ret) return false;
  // The return type is stored under "return", the same name VisitFuncdefStmt uses for an
  // annotation.
  return ret.get() == Py_None || RecordSignatureType(self, H.ret, ret.get(), is_arg);
}

static PyObject* TypeHintWalker_ProcessFuncdefComment(CTypeHintWalker* self, PyObject* hint,
                                               Py_ssize_t tok_i, PyObject* funcdef_logical,
                                               int is_arg) {
  Ref root(HintOps(self)->_ParseFuncdefCommentHint(self, hint, tok_i));
  if (!root || root.get() == Py_None) return root.release();
  const bool ok = ProcessSignatureTree(self, root.get(), funcdef_logical, is_arg);
  // As in _ProcessTarget, the tree is given back before the outcome is looked at.
  if (!DiscardHintTree(self, root.get()) || !ok) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the visitors.

static PyObject* TypeHintWalker_VisitFuncdefStmt(CTypeHintWalker* self, PyObject* node) {
  // The dictionary form of this visitor accepts any tree node, so the class is checked before its
  // table is used.
  if (!IsA(node, gFuncdefStmtType)) {
    extkit::RaiseCannotConvert(node, gFuncdefStmtType.tp_name);
    return nullptr;
  }
  const auto* ops = VT<CFuncdefStmt_vtab>(node);
  Ref params(ops->GetParameters(AsNode(node)));
  if (!params) return nullptr;
  Ref records(GetDefiningArgInfoList(params.get()));
  if (!records) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    // Recording a hint can run Python code, so the record is held apart from the list while it is
    // in use.
    Ref item = Ref::borrow(PyList_GET_ITEM(records.get(), i));
    if (!IsA(item.get(), gArgInfoType)) continue;  // a parenthesized sublist
    auto* rec = reinterpret_cast<CArgInfo*>(item.get());
    Ref r;
    // An annotation wins: the comment after a parameter is read only when the parameter has none.
    if (rec->type_expr != Py_None) {
      Ref name = Ref::borrow(rec->name), type_expr = Ref::borrow(rec->type_expr);
      r = Ref(HintOps(self)->_ProcessNameAndHintNodes(self, name.get(), type_expr.get(), 1));
    } else if (rec->name != Py_None) {
      r = Ref(HintOps(self)->_ProcessArgSpecificComment(self, item.get()));
    } else {
      continue;
    }
    if (!r) return nullptr;
  }
  Ref ret(ops->GetReturnType(AsNode(node)));
  if (!ret) return nullptr;
  Ref info(HintOps(self)->_GetHintInfoStr(self, ret.get()));
  if (!info) return nullptr;
  // A missing return type comes back as None from _GetHintInfoStr and adds no pair.
  if (info.get() != Py_None && !Succeeded(HintOps(self)->_AddSymInfo(self, H.ret, info.get(), 1))) {
    return nullptr;
  }
  Py_ssize_t tok_i;
  // The signature comment is read after the parameters. The line is passed along so that
  // _ProcessFuncdefComment can match the types with the parameter names in its argument pairs.
  Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
  if (!hint) return nullptr;
  if (hint.get() != Py_None) {
    Ref line = Ref::borrow(self->base._fLogical);
    return HintOps(self)->_ProcessFuncdefComment(self, hint.get(), tok_i, line.get(), 1);
  }
  // None counts as false to the dispatch decision, so the children of the def are not visited.
  Py_RETURN_NONE;
}

static PyObject* TypeHintWalker_VisitForStmt(CTypeHintWalker* self, PyObject* node) {
  // A for target cannot carry an annotation, so without a type comment there is nothing to do.
  // False keeps the walk out of the children.
  if (self->_fCommentHintCount != 0) {
    Ref target(VT<CForStmt_vtab>(node)->GetTarget(AsNode(node)));
    if (!target) return nullptr;
    Ref r(HintOps(self)->_ProcessTarget(self, node, target.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_FALSE;
}

// Every item of a with statement in order, with or without a target: the children
// between the keyword and the colon, commas left out.  A new list.
static PyObject* AllWithItems(CNode* node) {
  Ref items(PyList_New(0));
  if (!items || node->fChildren == Py_None) return items.release();
  // Starts at 1 to pass the keyword. `with a as b, c:` gives two entries, `a as b` and `c`; the
  // colon ends the list.
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(node->fChildren); ++i) {
    PyObject* child = PyList_GET_ITEM(node->fChildren, i);
    PyObject* text = TextOf(child);
    if (!text) return nullptr;
    if (Matches(text, S.colon)) break;
    if (Matches(text, S.comma)) continue;
    if (PyList_Append(items.get(), child) < 0) return nullptr;
  }
  return items.release();
}

static PyObject* WithItemTarget(PyObject* item) {
  // An item that is a bare expression has no target and gives None, which _ProcessNameAndHintNodes
  // skips.
  if (!IsA(item, gWithItemType)) Py_RETURN_NONE;
  return VT<CWithItem_vtab>(item)->GetTarget(AsNode(item));
}

// The items of a with statement over several items share one comment, parsed once: a
// tuple hint gives item i its element i, any other hint goes whole to every target.
static bool PairWithItemsWithHint(CTypeHintWalker* self, PyObject* items, PyObject* tree) {
  // Positions count items with and without a target. For `with f() as x, g(), h() as z:` and the
  // hint `int, str, bytes`, x gets int, str goes unused and z gets bytes; numbering the targets
  // alone would give z the type of g(). The longer side's surplus is ignored.
  const Py_ssize_t h = IsA(tree, gExpressionType) ? SubExprCount(tree) : 0;
  if (h == -2) return false;
  if (h > 0) {
    if (!RecordHintNames(self, tree)) return false;
    for (Py_ssize_t i = 0; i < (h < PyList_GET_SIZE(items) ? h : PyList_GET_SIZE(items)); ++i) {
      Ref target(WithItemTarget(PyList_GET_ITEM(items, i)));
      if (!target) return false;
      Ref element(SubExpr(tree, i));
      if (!element) return false;
      if (!Succeeded(
              HintOps(self)->_ProcessNameAndHintNodes(self, target.get(), element.get(), 0))) {
        return false;
      }
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    if (!IsA(item, gWithItemType)) continue;
    Ref target(WithItemTarget(item));
    // For a whole hint the names are recorded once per target, whereas a tuple hint is recorded
    // once in all. Both happen here because the tree was parsed with the recording flag off.
    if (!target || !RecordHintNames(self, tree) ||
        !PairTargetWithHintTree(self, target.get(), tree)) {
      return false;
    }
  }
  return true;
}

static PyObject* TypeHintWalker_VisitWithStmt(CTypeHintWalker* self, PyObject* node) {
  if (self->_fCommentHintCount == 0) Py_RETURN_FALSE;
  Ref with_items(VT<CWithStmt_vtab>(node)->GetWithItems(AsNode(node)));
  if (!with_items) return nullptr;
  Ref items(AllWithItems(AsNode(node)));
  if (!items) return nullptr;
  // Without a target the comment is not read at all.
  if (PyList_GET_SIZE(with_items.get()) == 0) Py_RETURN_FALSE;
  // The comment is parsed once for all items, not once per target. An item without a target counts
  // towards the number here, though the test above has already made sure that at least one has
  // one.
  if (PyList_GET_SIZE(items.get()) > 1) {
    Py_ssize_t tok_i;
    Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
    if (!hint) return nullptr;
    if (hint.get() == Py_None) Py_RETURN_FALSE;
    Ref tree(HintOps(self)->_ParseHint(self, hint.get(), tok_i, 0));
    if (!tree) return nullptr;
    if (tree.get() == Py_None) Py_RETURN_FALSE;
    // The result is looked at after the discard, so the tree goes back to the parser in both
    // cases.
    const bool ok = PairWithItemsWithHint(self, items.get(), tree.get());
    if (!DiscardHintTree(self, tree.get()) || !ok) return nullptr;
    Py_RETURN_FALSE;
  }
  // A single item goes the common way of _ProcessTarget, which parses the comment and records its
  // names itself.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(with_items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(with_items.get(), i);
    Ref target(VT<CWithItem_vtab>(item)->GetTarget(AsNode(item)));
    if (!target) return nullptr;
    Ref r(HintOps(self)->_ProcessTarget(self, node, target.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_FALSE;
}

static PyObject* TypeHintWalker_VisitExprStmt(CTypeHintWalker* self, PyObject* node) {
  const auto* ops = VT<CExprStmt_vtab>(node);
  Ref annotated(ops->GetAnnotatedAssignNode(AsNode(node)));
  if (!annotated) return nullptr;
  // For `x: int = 1` the pair comes from the annotation, whose tree belongs to the line and is not
  // given back to the hint parser.
  if (annotated.get() != Py_None) {
    Ref target(ops->GetInitialTestExpr(AsNode(node)));
    if (!target) return nullptr;
    Ref hint(
        VT<CAnnotatedAssignNode_vtab>(annotated.get())->GetTypeHintNode(AsNode(annotated.get())));
    if (!hint) return nullptr;
    Ref r(HintOps(self)->_ProcessNameAndHintNodes(self, target.get(), hint.get(), 0));
    if (!r) return nullptr;
  }
  if (self->_fCommentHintCount != 0) {
    const Py_ssize_t equals = ops->GetEqualCount(AsNode(node));
    if (equals == -2) return nullptr;
    // A type comment needs an assignment to apply to: for `f()  # type: int` the count of "=" is 0
    // and the comment is not read. The hint goes to the first target expression.
    if (equals != 0) {
      Ref target(ops->GetInitialTestExpr(AsNode(node)));
      if (!target) return nullptr;
      Ref r(HintOps(self)->_ProcessTarget(self, node, target.get()));
      if (!r) return nullptr;
    }
  }
  Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the walk.

// 1 when a comment's text holds "type:", 0 when not, -1 with an exception set.
static int IsTypeComment(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    extkit::RaiseExpected("str", text);
    return -1;
  }
  // A coarse test, looser than _GetHintFromComment: "# see type: x" counts here and gives no hint
  // later. That costs a search but loses nothing, since the count merely switches the comment
  // handling on.
  return PyUnicode_Contains(text, H.type_colon);
}

// The number of comment tokens of the line whose text holds "type:"; -1 with an
// exception set.  A line's tokens as read are counted in place.
static int CountTypeComments(stmtline::CStmtLine* line) {
  int count = 0;
  if (const stmtline::TokInfo* info = stmtline::LineTokInfo(line)) {
    for (Py_ssize_t i = 0; i < line->fTokenCount; ++i) {
      if (info[i].type != kTokComment) continue;
      const int has = IsTypeComment(stmtline::LineTokTexts(line)[i]);
      if (has < 0) return -1;
      count += has;
    }
    return count;
  }
  // A line without token records is read through its sequences, where entry i of fTokTypes belongs
  // to entry i of fToks. The text is fetched for comment tokens alone.
  Ref types(PySequence_Fast(line->fTokTypes, "fTokTypes must be a sequence"));
  if (!types) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(types.get()); ++i) {
    const long type = PyLong_AsLong(PySequence_Fast_GET_ITEM(types.get(), i));
    if (type == -1 && PyErr_Occurred()) return -1;
    if (type != kTokComment) continue;
    Ref text(PySequence_GetItem(line->fToks, i));
    if (!text) return -1;
    const int has = IsTypeComment(text.get());
    if (has < 0) return -1;
    count += has;
  }
  return count;
}

// A comment-only line: the signature comment of a def whose body it begins.
static bool WalkCommentLine(CTypeHintWalker* self, PyObject* logical, int first_in_def) {
  // This path does not go through DispatchWalker_Walk, so it sets the line itself; _AddSymInfo and
  // the error reports need it.
  extkit::SetField(self->base._fLogical, logical);
  Py_ssize_t tok_i;
  // Looks at row 0, the row of the comment that makes up the line.
  Ref comment(HintOps(self)->_FindComment(self, 0, logical, &tok_i));
  bool ok = static_cast<bool>(comment);
  if (ok && comment.get() != Py_None) {
    Ref hint(HintOps(self)->_GetHintFromComment(self, comment.get()));
    ok = static_cast<bool>(hint);
    if (ok && hint.get() != Py_None && first_in_def) {
      // With no def line at hand, None is passed and the parameters get names built from their
      // positions. The 0 sends the pairs to the line's ordinary list and not to its argument
      // pairs.
      ok = Succeeded(HintOps(self)->_ProcessFuncdefComment(self, hint.get(), tok_i, Py_None, 0));
    }
  }
  // The line is taken off again after a failure too, or the next Walk would be refused as a second
  // one.
  const bool reset = CleanUp([&] {
    extkit::SetField(self->base._fLogical, Py_None);
    return true;
  });
  return ok && reset;
}

static PyObject* TypeHintWalker_Walk(CDispatchWalker* base, PyObject* node, PyObject* logical,
                              int first_in_def) {
  CTypeHintWalker* self = reinterpret_cast<CTypeHintWalker*>(base);
  if (logical == Py_None) {
    extkit::RaiseNoneAttribute("fTokTypes");
    return nullptr;
  }
  const int count = CountTypeComments(AsLine(logical));
  bool ok = count >= 0;
  if (ok) {
    // Must be set before the visit, because the visitors skip their comment handling at zero.
    // Annotations are recorded whatever the count is.
    self->_fCommentHintCount += count;
    if (node != Py_None) {
      ok = Succeeded(DispatchWalker_Walk(base, node, logical, first_in_def));
    } else if (self->_fCommentHintCount != 0) {
      // Reached without a tree. A line with no tree and no type comment is accepted and nothing is
      // recorded.
      ok = WalkCommentLine(self, logical, first_in_def);
    }
  }
  // Reset on every way out of the walk, so the comments of one line do not switch on the search
  // for the next.
  self->_fCommentHintCount = 0;
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// The type-hint walker's dictionary is its own, made at construction and never handed
// out, so its entries (NewHintDispatchDict) are answered from the node's exact class and
// the visitor called directly, without the look-up and the interpreter's call per node.
static int HintDispatchDecision(CDispatchWalker* base, PyObject* node) {
  // The dictionary's content is not consulted, but its presence is still required, so an
  // unconstructed or cleared walker raises as the base walker does.
  if (!PyDict_Check(base->_fDispatchDict)) {
    extkit::RaiseNoneAttribute("get");
    return -1;
  }
  // These branches have to agree with NewHintDispatchDict: a class added there needs a branch
  // here, or its visitor will not run in a walk. A name literal answers 0, like its False entry,
  // and classes without an entry answer 1 and are gone into.
  const PyTypeObject* type = Py_TYPE(node);
  PyObject* (*visit)(CTypeHintWalker*, PyObject*);
  if (type == &gFuncdefStmtType) {
    visit = TypeHintWalker_VisitFuncdefStmt;
  } else if (type == &gExprStmtType) {
    visit = TypeHintWalker_VisitExprStmt;
  } else if (type == &gForStmtType) {
    visit = TypeHintWalker_VisitForStmt;
  } else if (type == &gWithStmtType) {
    visit = TypeHintWalker_VisitWithStmt;
  } else {
    return type == &gNameLiteralType ? 0 : 1;
  }
  Ref r(visit(reinterpret_cast<CTypeHintWalker*>(base), node));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

static PyObject* TypeHintWalker_VisitNode(CDispatchWalker* self, PyObject* node) {
  return VisitNodeAsDecided<HintDispatchDecision>(self, node);
}

// Filled by position, so the order must follow the fields of CTypeHintWalker_vtab. The base table
// comes first, which lets code that knows only CDispatchWalker_vtab use this one.
constexpr CTypeHintWalker_vtab kTypeHintWalkerVtab = {
    {TypeHintWalker_Walk, TypeHintWalker_VisitNode},
    TypeHintWalker_VisitFuncdefStmt,
    TypeHintWalker_RewriteFuncdefCommentHint,
    TypeHintWalker_ProcessFuncdefComment,
    TypeHintWalker_ProcessArgSpecificComment,
    TypeHintWalker_VisitForStmt,
    TypeHintWalker_VisitWithStmt,
    TypeHintWalker_VisitExprStmt,
    TypeHintWalker_ProcessTarget,
    TypeHintWalker_ProcessNameAndHintNodes,
    TypeHintWalker_FindEndingTypeComment,
    TypeHintWalker_GetHintFromComment,
    TypeHintWalker_GetRowRange,
    TypeHintWalker_IsDottedName,
    TypeHintWalker_FindComment,
    TypeHintWalker_GetHintInfoStr,
    TypeHintWalker_AddSymInfo,
    TypeHintWalker_ParseHint,
    TypeHintWalker_RaiseHintSyntaxError,
    TypeHintWalker_ParseFuncdefCommentHint,
};

// ---------------------------------------------------------------------------
// CTypeHintWalker: the dispatch dictionary's visitors, construction and collection.

// A visitor of the dictionary: (walker, node), the node of the visitor's class, given
// by position only.
template <PyObject* (*Visit)(CTypeHintWalker*, PyObject*), extkit::FixedName Name,
          PyTypeObject* NodeType>
using DictVisitor =
    extkit::Function<Visit, Name, extkit::AsObject<>, extkit::NoKeywords,
                     extkit::CountedAs<"visitor">,
                     extkit::Arg<"walker", extkit::Convertible<&gTypeHintWalkerType, CTypeHintWalker>>,
                     extkit::Arg<"node", extkit::Convertible<NodeType>>>;

// Entries in the order of the dictionary; the visitor is fixed here, not looked up in
// the walker's table.
static PyMethodDef gHintVisitorDefs[] = {
    DictVisitor<TypeHintWalker_VisitFuncdefStmt, "_VisitFuncdefStmt", &gNodeType>::Def(),
    DictVisitor<TypeHintWalker_VisitExprStmt, "_VisitExprStmt", &gExprStmtType>::Def(),
    DictVisitor<TypeHintWalker_VisitForStmt, "_VisitForStmt", &gForStmtType>::Def(),
    DictVisitor<TypeHintWalker_VisitWithStmt, "_VisitWithStmt", &gWithStmtType>::Def(),
};

// The classes stand in the order of gHintVisitorDefs, since entry i is paired with visitor i of
// H.visitors. Each walker gets a dictionary of its own, while the callables in it are shared.
static PyObject* NewHintDispatchDict() {
  PyTypeObject* classes[] = {&gFuncdefStmtType, &gExprStmtType, &gForStmtType, &gWithStmtType};
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (PyDict_SetItem(dict.get(), reinterpret_cast<PyObject*>(classes[i]),
                       PyTuple_GET_ITEM(H.visitors, i)) < 0) {
      return nullptr;
    }
  }
  if (PyDict_SetItem(dict.get(), reinterpret_cast<PyObject*>(&gNameLiteralType), Py_False) < 0) {
    return nullptr;
  }
  return dict.release();
}

// As in the base, fields start as None. A method called before __init__ then gets an
// AttributeError from HeldField or CurrentLine and does not follow a null pointer.
static PyObject* TypeHintWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = AsHintWalker(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  InitDispatchFields(&self->base, &kTypeHintWalkerVtab);
  self->_fNameConv = Py_NewRef(Py_None);
  self->_fHintConv = Py_NewRef(Py_None);
  self->_fCommentHintCount = 0;
  self->_fHintParser = Py_NewRef(Py_None);
  self->_fGeneralNodeWalker = Py_NewRef(Py_None);
  return extkit::Obj(self);
}

// The general walker is checked once the converters stand, as it always was.
static int TypeHintWalker_Init(CTypeHintWalker* self, PyObject* version_triple,
                               PyObject* grammar_file, PyObject* general_node_walker) {
  // The parts are built one after another and stored as they succeed, so an error in a later step
  // leaves the earlier fields set. The parser, made from the two grammar arguments, comes last.
  Ref dict(NewHintDispatchDict());
  if (!dict || InitDispatch(&self->base, dict.get()) < 0) return -1;
  PyObject* conv_type = reinterpret_cast<PyObject*>(&gNodeToTextConverterType);
  Ref name_conv(PyObject_CallNoArgs(conv_type));
  if (!name_conv) return -1;
  extkit::SetField(self->_fNameConv, name_conv.get());
  Ref no_args(PyTuple_New(0));
  if (!no_args) return -1;
  // Hints are turned to text with bracket text and string contents included, while the converter
  // for names keeps its defaults. That is why the walker holds two converters.
  Ref kw(Py_BuildValue("{sOsO}", "include_bracket_text", Py_True, "include_string_contents",
                       Py_True));
  if (!kw) return -1;
  Ref hint_conv(PyObject_Call(conv_type, no_args.get(), kw.get()));
  if (!hint_conv) return -1;
  extkit::SetField(self->_fHintConv, hint_conv.get());
  self->_fCommentHintCount = 0;
  // None is let through. Such a walker still records annotations, but a comment hint then fails in
  // RecordHintNames, which needs the general walker.
  if (!extkit::CheckInstanceArg(general_node_walker, &gNodeWalkerType, "general_node_walker",
                                true)) {
    return -1;
  }
  extkit::SetField(self->_fGeneralNodeWalker, general_node_walker);
  Ref parser(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gPGenParserImplType),
                                          version_triple, grammar_file, nullptr));
  if (!parser) return -1;
  extkit::SetField(self->_fHintParser, parser.get());
  return 0;
}

// Its own fields; those of its dispatch-walker part go through DispatchWalkerGc.
using TypeHintWalkerGc =
    extkit::GcFields<&CTypeHintWalker::_fNameConv, &CTypeHintWalker::_fHintConv,
                     &CTypeHintWalker::_fHintParser, &CTypeHintWalker::_fGeneralNodeWalker>;

static int TypeHintWalker_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  // A nonzero answer from the visitor ends the traversal and has to be passed on at once.
  if (int r = DispatchWalkerGc::Traverse(obj, visit, arg)) return r;
  return TypeHintWalkerGc::Traverse(obj, visit, arg);
}

static int TypeHintWalker_tp_clear(PyObject* obj) {
  // Calls the base's version directly, then does the same for its own fields: None is stored, so
  // later calls raise instead of reading null.
  DispatchWalker_tp_clear(obj);
  CTypeHintWalker* self = AsHintWalker(obj);
  extkit::SetField(self->_fNameConv, Py_None);
  extkit::SetField(self->_fHintConv, Py_None);
  extkit::SetField(self->_fHintParser, Py_None);
  extkit::SetField(self->_fGeneralNodeWalker, Py_None);
  return 0;
}

static void TypeHintWalker_tp_dealloc(PyObject* obj) {
  // Untracking comes first so that a collection started by the releases below does not traverse a
  // half-released object. The memory is freed last, through the type's tp_free.
  PyObject_GC_UnTrack(obj);
  TypeHintWalkerGc::Clear(obj);
  DispatchWalkerGc::Clear(obj);
  Py_TYPE(obj)->tp_free(obj);
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the Python forms.

// The one form the table template does not fit: its token index comes back through a
// pointer and goes out in a tuple.
static PyObject* TypeHintWalker_FindEndingTypeCommentForm(CTypeHintWalker* w, PyObject* node) {
  // The index is -1 when no comment was found. A comment that holds no hint gives (None, index),
  // so the index alone does not tell whether there is a hint. "O" adds a reference of its own, and
  // Ref drops the local one.
  Py_ssize_t tok_i;
  Ref hint(HintOps(w)->_FindEndingTypeComment(w, node, &tok_i));
  if (!hint) return nullptr;
  return Py_BuildValue("(On)", hint.get(), tok_i);
}

// The Python methods reach their functions through the object's table, like the calls inside the
// walker.
template <auto Member>
inline constexpr auto HintEntry = extkit::TableSlotVia<HintOps, Member>;

// The token index is converted after the line is checked and before the flag.
static PyObject* TypeHintWalker_ProcessFuncdefCommentForm(CTypeHintWalker* w, PyObject* hint,
                                                          PyObject* tok_i,
                                                          PyObject* funcdef_logical,
                                                          PyObject* is_arg) {
  Py_ssize_t i;
  if (!extkit::ToSsize(tok_i, &i)) return nullptr;
  const int flag = PyObject_IsTrue(is_arg);
  if (flag < 0) return nullptr;
  return HintOps(w)->_ProcessFuncdefComment(w, hint, i, funcdef_logical, flag);
}

using extkit::Arg;
using extkit::Method;
using extkit::Opt;
using HintTable = CTypeHintWalker_vtab;
using extkit::InstanceOf;

static PyMethodDef gTypeHintWalkerMethods[] = {
    Method<HintEntry<&HintTable::_ProcessNameAndHintNodes>, "_ProcessNameAndHintNodes", AsAny,
           Arg<"name_node", InstanceOf<&gExpressionType, true>>,
           Arg<"hint_node", InstanceOf<&gExpressionType, true>>, Arg<"is_arg", extkit::Truth>>::Def(
        "_ProcessNameAndHintNodes(name_node, hint_node, is_arg)\n--\n\n"
        "Pairs a target tree with a hint tree, element by element."),
    Method<HintEntry<&HintTable::_AddSymInfo>, "_AddSymInfo", AsAny, Arg<"name">, Arg<"istr">,
           Arg<"is_arg", extkit::Truth>>::Def(
        "_AddSymInfo(name, istr, is_arg)\n--\n\n"
        "Appends one pair to the line being walked."),
    Method<HintEntry<&HintTable::_GetHintFromComment>, "_GetHintFromComment", AsAny,
           Arg<"comment", InstanceOf<&PyUnicode_Type>>>::Def(
        "_GetHintFromComment(comment)\n--\n\n"
        "The hint text of a type comment, columns kept; None without one."),
    extkit::Method<TypeHintWalker_FindEndingTypeCommentForm, "_FindEndingTypeComment", AsAny,
                   extkit::Arg<"node", InstanceOf<&gNodeType>>>::Def(
        "_FindEndingTypeComment(node)\n--\n\n"
        "(hint, token index) of the comment on the node's last row."),
    Method<HintEntry<&HintTable::_ProcessArgSpecificComment>, "_ProcessArgSpecificComment", AsAny,
           Arg<"arg", InstanceOf<&gArgInfoType>>>::Def(
        "_ProcessArgSpecificComment(arg)\n--\n\n"
        "Pairs a parameter with the type comment right after it."),
    Method<HintEntry<&HintTable::_RewriteFuncdefCommentHint>, "_RewriteFuncdefCommentHint", AsAny,
           Arg<"hint", InstanceOf<&PyUnicode_Type>>>::Def(
        "_RewriteFuncdefCommentHint(hint)\n--\n\n"
        "(token texts, offsets) of a def with the signature's types."),
    Method<HintEntry<&HintTable::_ParseFuncdefCommentHint>, "_ParseFuncdefCommentHint", AsAny,
           Arg<"hint", InstanceOf<&PyUnicode_Type>>, Arg<"tok_i", extkit::Size>>::Def(
        "_ParseFuncdefCommentHint(hint, tok_i)\n--\n\n"
        "The def tree of a signature comment."),
    Method<TypeHintWalker_ProcessFuncdefCommentForm, "_ProcessFuncdefComment", AsAny,
           Arg<"hint", InstanceOf<&PyUnicode_Type>>, Arg<"tok_i">,
           Arg<"funcdef_logical", InstanceOf<StmtLineType, true>>, Arg<"is_arg">>::Def(
        "_ProcessFuncdefComment(hint, tok_i, funcdef_logical, is_arg)\n--\n\n"
        "Records the parameter and return types of a signature comment."),
    Method<HintEntry<&HintTable::_ParseHint>, "_ParseHint", AsAny,
           Arg<"hint", InstanceOf<&PyUnicode_Type>>, Arg<"tok_i", extkit::Size>,
           Arg<"call_general_node_walker", extkit::Truth>>::Def(
        "_ParseHint(hint, tok_i, call_general_node_walker)\n--\n\n"
        "The tree of a hint text, or None."),
    Method<HintEntry<&HintTable::_RaiseHintSyntaxError>, "_RaiseHintSyntaxError", AsAny,
           Arg<"tok_i", extkit::Size>, Arg<"utf8_offset_in_hint", extkit::Size>>::Def(
        "_RaiseHintSyntaxError(tok_i, utf8_offset_in_hint)\n--\n\n"
        "Raises the syntax error of a hint inside a comment token."),
    extkit::kEndMethods};

// Read-only: replacing the general walker takes another __init__, which checks its class.
static PyMemberDef gTypeHintWalkerMembers[] = {
    EXTKIT_READONLY_MEMBER_DOC(CTypeHintWalker, _fGeneralNodeWalker,
                               "The node walker that records the names used inside parsed hints."),
    {nullptr, 0, 0, 0, nullptr}};

static int MakeHintWalkNames() {
  struct Literal {
    PyObject** slot;
    const char* text;
  };
  const Literal literals[] = {{&H.type_colon, "type:"}, {&H.hash, "#"},
                              {&H.ignore, "ignore"},    {&H.newline, "\n"},
                              {&H.ellipsis, "..."},     {&H.param_a, "a"},
                              {&H.ret, "return"},       {&H.strip, "strip"},
                              {&H.rstrip, "rstrip"},    {&H.splitlines, "splitlines"}};
  if (extkit::InternAll(literals) < 0) return -1;
  // The null tests make a second load keep the objects of the first, which existing code may
  // already refer to.
  if (!H.self_bytes && !(H.self_bytes = PyBytes_FromString("self"))) return -1;
  if (!H.cls_bytes && !(H.cls_bytes = PyBytes_FromString("cls"))) return -1;
  if (!H.visitors) {
    Ref visitors(PyTuple_New(4));
    if (!visitors) return -1;
    for (Py_ssize_t i = 0; i < 4; ++i) {
      // The function object keeps a pointer to its PyMethodDef, so the definitions have to be
      // static. It is bound to no object: the walker is passed as the first argument, which lets
      // all walkers share these four.
      PyObject* fn = PyCFunction_NewEx(&gHintVisitorDefs[i], nullptr, nullptr);
      if (!fn) return -1;
      PyTuple_SET_ITEM(visitors.get(), i, fn);
    }
    // Stored once the tuple is full. After a failure partway H.visitors is still null, and the
    // next load starts over.
    H.visitors = visitors.release();
  }
  return 0;
}

int PublishTypeHintWalker(PyObject* m) {
  // Comes first because __init__ builds its dictionary from H.visitors and the methods use the
  // other names.
  if (MakeHintWalkNames() < 0) return -1;
  PyTypeObject& t = gTypeHintWalkerType;
  // Gives the type its inherited Walk method and its place as a CDispatchWalker, whose fields lie
  // at the start of the object.
  t.tp_base = &gDispatchWalkerType;
  t.tp_new = TypeHintWalker_tp_new;
  t.tp_init = extkit::Method<TypeHintWalker_Init, "__init__", extkit::AsNone,
                             extkit::Arg<"version_triple">, extkit::Arg<"grammar_file">,
                             extkit::Arg<"general_node_walker">>::Init<"CTypeHintWalker">;
  t.tp_traverse = TypeHintWalker_tp_traverse;
  t.tp_clear = TypeHintWalker_tp_clear;
  // The base's dealloc covers two fields only, so this type needs its own for the converters, the
  // parser and the general walker; traverse and clear are replaced for the same reason.
  t.tp_dealloc = TypeHintWalker_tp_dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = gTypeHintWalkerMethods;
  t.tp_members = gTypeHintWalkerMembers;
  t.tp_doc = "CTypeHintWalker(version_triple, grammar_file, general_node_walker)\n--\n\n"
             "Records the type hints of one logical line.";
  return extkit::PublishType(m, &t, &kTypeHintWalkerVtab);
}
}  // namespace treeprobe
