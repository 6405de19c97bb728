// pysource.deduceengine: parse nodes and operators.  A node parsed from an expression
// text is resolved by its class: operator and unary expressions through the special
// methods of their first operand's records (a power through its base's), parentheses
// unwrapped, number and string literals as instances of their builtin classes,
// anything else by its text.
// Membership and identity tests and "not" give an instance of bool.
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/names.h"
#include "pysource/constvalues.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/sharedlayouts.h"
#include "pysource/textkit.h"
#include "pysource/treeprobe.h"

namespace deduceengine {

using extkit::Ref;
using deducectx::CInferContext;

namespace {

constexpr const char* kNameTexts[] = {"()",      "[]",      "**",      "bool",
                                      "int",     "float",   "str",     "bytes",
                                      "unicode", "IsFloat", "GetStringPrefix",
                                      "GetExponentNode"};
using N = extkit::NameList<kNameTexts>;

// The node classes treeprobe does not share, and a converter that keeps every nested
// text (arguments, subscripts, string contents).
struct OperatorState {
  PyObject* factor = nullptr;   // CFactorExpr
  PyObject* number = nullptr;   // CNumberLiteral
  PyObject* string = nullptr;   // CStringLiteral
  PyObject* power = nullptr;    // CPower
  PyObject* full_text = nullptr;
  PyObject* bool_bytes = nullptr;  // b"bool"
} gOps;

treeprobe::CNode* NodeOf(PyObject* o) { return reinterpret_cast<treeprobe::CNode*>(o); }

const treeprobe::CNode_vtab* NodeMethods(PyObject* o) { return NodeOf(o)->vtab; }

const treeprobe::COperatorExpression_vtab* OperatorMethods(PyObject* o) {
  return treeprobe::MethodsOf<treeprobe::COperatorExpression_vtab>(NodeOf(o));
}

int IsA(PyObject* node, PyObject* cls) {
  return PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject*>(cls));
}

PyObject* Empty() { return Py_NewRef(EmptyResolveResult()); }

// A new result of the records the literal support adds for an instance of the builtin
// class `cls_name` (no value), beside `start` when given.  Built even when empty.
PyObject* LiteralInstanceResult(Impl* self, PyObject* cls_name, PyObject* start,
                                PyObject* scope, PyObject* ctx) {
  constvalues::CLiteralSupport* lit = LiteralSupport(self, "_AddResolvedsForLiteral");
  if (!lit) return nullptr;
  Ref records(PySet_New(nullptr));
  if (!records || (start && PySet_Add(records.get(), start) < 0)) return nullptr;
  if (LiteralMethods(lit)->_AddResolvedsForLiteral(lit, records.get(), cls_name, Py_None, scope,
                                                   ctx) < 0) {
    return nullptr;
  }
  return ResultOf(records.get());
}

// The instance of bool, with its literal record; a new empty result when the location
// cache knows no builtins module (and so no bool record).
PyObject* BoolResult(Impl* self, PyObject* ctx) {
  PyObject* memo = self->base._fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttributeOrExpected(memo, "GetBuiltinTypeInstanceSingleResolved",
                                         "CPlaceMemo");
    return nullptr;
  }
  placememo::CPlaceMemo* m = LocCache(self);
  Ref record(placememo::MethodsOf(m)->GetBuiltinTypeInstanceSingleResolved(m, gOps.bool_bytes));
  if (!record) return nullptr;
  if (record.get() == Py_None) {
    Ref none(PySet_New(nullptr));
    return none ? ResultOf(none.get()) : nullptr;
  }
  if (!sharedlayouts::gBound.single_resolved.IsInstance(record.get())) {
    extkit::RaiseExpected("CSingleResolvedInfo", record.get());
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get())->scope;
  return LiteralInstanceResult(self, N::Get<"bool">(), record.get(), scope, ctx);
}

// The class a string literal is an instance of, from its prefix letters (any case;
// the raw letter r says nothing of the class) and the analysed Python's major version.
PyObject* StringClassName(Impl* self, PyObject* node) {
  Ref prefix(PyObject_CallMethodNoArgs(node, N::Get<"GetStringPrefix">()));
  if (!prefix) return nullptr;
  Py_UCS4 letter = 0;
  if (prefix.get() != Py_None) {
    if (!PyUnicode_Check(prefix.get())) {
      extkit::RaiseExpected("str", prefix.get());
      return nullptr;
    }
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(prefix.get()); i < n; ++i) {
      const Py_UCS4 c = Py_UNICODE_TOLOWER(PyUnicode_READ_CHAR(prefix.get(), i));
      if (c != 'r') {
        letter = c;
        break;
      }
    }
  }
  PyObject* memo = self->base._fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttributeOrExpected(memo, "GetPythonMajorVersion", "CPlaceMemo");
    return nullptr;
  }
  placememo::CPlaceMemo* m = LocCache(self);
  const Py_ssize_t major = placememo::MethodsOf(m)->GetPythonMajorVersion(m);
  if (major == -1 && PyErr_Occurred()) return nullptr;
  if (major == 2) return Py_NewRef(letter == 'u' ? N::Get<"unicode">() : N::Get<"str">());
  if (letter == 'b') return Py_NewRef(N::Get<"bytes">());
  if (letter == 't') return Py_NewRef((*sharedlayouts::gSymrec.builtintypenames)->kTemplateClass);
  return Py_NewRef(N::Get<"str">());
}

// Whether `text` holds the text `part`: 1, 0 or -1.
int Holds(PyObject* text, PyObject* part) {
  const Py_ssize_t at = PyUnicode_Find(text, part, 0, PyUnicode_GET_LENGTH(text), 1);
  return at == -2 ? -1 : at >= 0;
}

// Empties a recursion bound's error into the context's "recursive-inference" mark and
// the empty answer; any other failure is passed on.
PyObject* EndOfDepth(PyObject* ctx) {
  if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return nullptr;
  PyErr_Clear();
  if (deducectx::gShared.ctx.IsInstance(ctx)) {
    static PyObject* recursive_slot = nullptr;
    PyObject* recursive = Reason(recursive_slot, "kRecursiveInference");
    CInferContext* c = AsContext(ctx);
    if (!recursive || c->vtab->MarkAsIncomplete(c, recursive, nullptr) < 0) return nullptr;
  }
  return Empty();
}

// Whether a result's set is empty: 1, 0 or -1.
int IsEmptyResult(PyObject* result) {
  PyObject* records = ResolvedOf(result);
  if (!records) return -1;
  const Py_ssize_t n = PyObject_Length(records);
  return n < 0 ? -1 : n == 0;
}

// What the text of `node` resolves to in `scope`; the shared empty result for a node
// without text.
PyObject* ResolveByText(Impl* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  Ref text(OperandText(self, node));
  if (!text) return nullptr;
  if (text.get() == Py_None) return Empty();
  Ref term(ExprIn(scope, text.get()));
  if (!term) return nullptr;
  return CallResolveToResult(self, term.get(), ctx);
}

// A power is no operator chain, and its text leaves the exponent out: the base is
// resolved by that text and the power through the base's special method, as any
// binary operator.
PyObject* ResolvePower(Impl* self, PyObject* node, PyObject* exponent, PyObject* scope,
                       PyObject* ctx) {
  Ref base(ResolveByText(self, node, scope, ctx));
  if (!base) return nullptr;
  PyObject* slot = nullptr;
  if (PyDict_GetItemRef(BinarySlotTable(), N::Get<"**">(), &slot) < 0) return nullptr;
  Ref held(slot);
  if (!slot) return Empty();
  const int empty = IsEmptyResult(base.get());
  if (empty != 0) return empty < 0 ? nullptr : Empty();
  return Methods(self)->_FindResolvedsForSlotResult(self, base.get(), slot, exponent, ctx);
}

PyObject* ResolveNodeByClass(Impl* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  const CTurboDeduceEngineImpl_vtab* own = Methods(self);
  const treeprobe::Shared& tp = treeprobe::gShared;
  if (tp.operator_expression.IsInstance(node)) {
    Ref records(PySet_New(nullptr));
    if (!records ||
        own->_AddResolvedsForOperatorExpressionNode(self, records.get(), node, scope, ctx) < 0) {
      return nullptr;
    }
    return PySet_GET_SIZE(records.get()) ? ResultOf(records.get()) : Empty();
  }
  if (IsA(node, gOps.factor)) {
    Ref op(NodeMethods(node)->GetChildText(NodeOf(node), 0));
    if (!op) return nullptr;
    Ref operand(NodeMethods(node)->GetChild(NodeOf(node), 1));
    if (!operand) return nullptr;
    if (op.get() == Py_None || operand.get() == Py_None) return Empty();
    return own->_FindResolvedForUnaryOperator(self, op.get(), operand.get(), scope, ctx);
  }
  if (tp.atom.IsInstance(node)) {
    Ref bracket(treeprobe::MethodsOf<treeprobe::CAtom_vtab>(NodeOf(node))
                    ->GetInitialBracket(NodeOf(node)));
    if (!bracket) return nullptr;
    const int paren = PyUnicode_Check(bracket.get()) && EqualsText(bracket.get(), "(");
    if (paren) {
      const Py_ssize_t n = NodeMethods(node)->GetChildCount(NodeOf(node));
      if (n == -2) return nullptr;
      if (n == 3) {
        Ref inner(NodeMethods(node)->GetChild(NodeOf(node), 1));
        if (!inner) return nullptr;
        if (inner.get() != Py_None) return own->_ResolveNode(self, inner.get(), scope, ctx);
      }
    }
  } else if (IsA(node, gOps.number)) {
    Ref is_float(PyObject_CallMethodNoArgs(node, N::Get<"IsFloat">()));
    const int f = is_float ? PyObject_IsTrue(is_float.get()) : -1;
    if (f < 0) return nullptr;
    return LiteralInstanceResult(self, f ? N::Get<"float">() : N::Get<"int">(), nullptr, scope,
                                 ctx);
  } else if (IsA(node, gOps.string)) {
    Ref cls(StringClassName(self, node));
    if (!cls) return nullptr;
    return LiteralInstanceResult(self, cls.get(), nullptr, scope, ctx);
  } else if (IsA(node, gOps.power)) {
    Ref exponent(PyObject_CallMethodNoArgs(node, N::Get<"GetExponentNode">()));
    if (!exponent) return nullptr;
    if (exponent.get() != Py_None) return ResolvePower(self, node, exponent.get(), scope, ctx);
  }
  return ResolveByText(self, node, scope, ctx);
}

bool IsIdentityOrMembership(PyObject* op) {
  return EqualsText(op, "in") || EqualsText(op, "not in") || EqualsText(op, "is") ||
         EqualsText(op, "is not");
}

bool CheckOperatorNode(PyObject* op_node) {
  if (treeprobe::gShared.operator_expression.IsInstance(op_node)) return true;
  extkit::RaiseNoneAttributeOrExpected(op_node, "GetTermCount", "COperatorExpression");
  return false;
}

// The trailer of `op` in the table `slots` (borrowed), or null with no error.
PyObject* SlotFor(PyObject* slots, PyObject* op, bool* failed) {
  *failed = false;
  if (op == Py_None) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(slots, op, &found) < 0) {
    *failed = true;
    return nullptr;
  }
  Py_XDECREF(found);  // the table holds it
  return found;
}

}  // namespace

PyObject* OperandText(Impl* self, PyObject* node) {
  constvalues::CLiteralSupport* lit = LiteralSupport(self, "TextForNodeWithoutNested");
  if (!lit) return nullptr;
  Ref text(LiteralMethods(lit)->TextForNodeWithoutNested(lit, node));
  if (!text || text.get() == Py_None) return text.release();
  // An emptied subscript would read as the iteration marker ("d[]" as an item of
  // iterating d): such a text is taken whole.
  const int emptied = Holds(text.get(), N::Get<"[]">());
  if (emptied < 0) return nullptr;
  if (!emptied) return text.release();
  auto* conv = reinterpret_cast<treeprobe::CNodeToTextConverter*>(gOps.full_text);
  treeprobe::TextForNodeArgs opt;
  opt.n = 2;
  opt.dotted_name_only = 0;
  opt.discard_simple_parens = 0;
  Ref whole(conv->vtab->TextForNode(conv, node, &opt));
  if (!whole || whole.get() == Py_None) return whole.release();
  return textkit::gShared.AsStr(whole.get(), nullptr);
}

PyObject* Impl_ResolveNode(Impl* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  // Nested parentheses and operands recurse here without passing the driver's guard
  // against repeated terms: the interpreter's recursion bound ends them.
  if (Py_EnterRecursiveCall(" while resolving a parse node")) return EndOfDepth(ctx);
  PyObject* result = ResolveNodeByClass(self, node, scope, ctx);
  Py_LeaveRecursiveCall();
  return result ? result : EndOfDepth(ctx);
}

int Impl_AddResolvedsForOperatorExpressionNode(Impl* self, PyObject* resolved, PyObject* op_node,
                                               PyObject* scope, PyObject* ctx) {
  if (!CheckOperatorNode(op_node)) return -1;
  const CTurboDeduceEngineImpl_vtab* own = Methods(self);
  const treeprobe::COperatorExpression_vtab* ops = OperatorMethods(op_node);
  treeprobe::CNode* n = NodeOf(op_node);
  const Py_ssize_t terms = ops->GetTermCount(n);
  if (terms == -2) return -1;
  if (terms == 0) return 0;
  if (terms == 1) {
    Ref op(ops->GetOperatorStr(n, 0));
    if (!op) return -1;
    Ref term(ops->GetTerm(n, 0));
    if (!term) return -1;
    if (term.get() == Py_None) return 0;
    Ref r(own->_FindResolvedForUnaryOperator(self, op.get(), term.get(), scope, ctx));
    return r ? AddAllOf(resolved, r.get()) : -1;
  }
  Ref first_op(ops->GetOperatorStr(n, 0));
  if (!first_op) return -1;
  if (first_op.get() != Py_None && EqualsText(first_op.get(), "|")) {
    Ref u(own->_FindResolvedForOrTypingUnionExpr(self, op_node, scope, ctx));
    if (!u) return -1;
    if (u.get() != Py_None) return AddAllOf(resolved, u.get());
  }
  Ref current;
  for (Py_ssize_t i = 0; i < terms; ++i) {
    Ref term(ops->GetTerm(n, i));
    if (!term) return -1;
    if (i == 0) {
      current = Ref(own->_ResolveNode(self, term.get(), scope, ctx));
    } else {
      Ref op(ops->GetOperatorStr(n, i - 1));
      if (!op) return -1;
      bool failed = false;
      PyObject* slot = SlotFor(BinarySlotTable(), op.get(), &failed);
      if (failed) return -1;
      if (slot) {
        current = Ref(own->_FindResolvedsForSlotResult(self, current.get(), slot, term.get(), ctx));
      } else if (op.get() != Py_None && IsIdentityOrMembership(op.get())) {
        current = Ref(BoolResult(self, ctx));
      } else {
        return 0;  // the boolean operators and anything unknown yield nothing
      }
    }
    if (!current) return -1;
    const int empty = IsEmptyResult(current.get());
    if (empty != 0) return empty < 0 ? -1 : 0;
  }
  return AddAllOf(resolved, current.get());
}

PyObject* Impl_FindResolvedForUnaryOperator(Impl* self, PyObject* op_str, PyObject* term_node,
                                            PyObject* scope, PyObject* ctx) {
  bool failed = false;
  PyObject* slot = SlotFor(UnarySlotTable(), op_str, &failed);
  if (failed) return nullptr;
  const CTurboDeduceEngineImpl_vtab* own = Methods(self);
  if (slot) {
    Ref operand(own->_ResolveNode(self, term_node, scope, ctx));
    if (!operand) return nullptr;
    return own->_FindResolvedsForSlotResult(self, operand.get(), slot, Py_None, ctx);
  }
  if (op_str != Py_None && EqualsText(op_str, "not")) return BoolResult(self, ctx);
  // Only the table's operators and "not" reach here.
  if (!extkit::DebugCheck(false)) return nullptr;
  return Empty();
}

PyObject* Impl_FindResolvedsForSlotResult(Impl* self, PyObject* exp_result, PyObject* slot_str,
                                          PyObject*, PyObject* ctx) {
  const CTurboDeduceEngineImpl_vtab* own = Methods(self);
  Ref method(own->_ResolveGetAttr(self, exp_result, Py_None, slot_str, ctx));
  if (!method) return nullptr;
  const int empty = IsEmptyResult(method.get());
  if (empty != 0) return empty < 0 ? nullptr : Empty();
  return own->_ResolveCall(self, method.get(), Py_None, N::Get<"()">(), ctx);
}

int BindOperatorServices() {
  OperatorState& s = gOps;
  if (N::Intern() < 0) return -1;
  Ref treeprobe_module(PyImport_ImportModule(treeprobe::kModuleName));
  if (!treeprobe_module) return -1;
  Py_XSETREF(s.factor, PyObject_GetAttrString(treeprobe_module.get(), "CFactorExpr"));
  Py_XSETREF(s.number, PyObject_GetAttrString(treeprobe_module.get(), "CNumberLiteral"));
  Py_XSETREF(s.string, PyObject_GetAttrString(treeprobe_module.get(), "CStringLiteral"));
  Py_XSETREF(s.power, PyObject_GetAttrString(treeprobe_module.get(), "CPower"));
  if (!s.factor || !s.number || !s.string || !s.power) return -1;
  for (PyObject* cls : {s.factor, s.number, s.string, s.power}) {
    if (!PyType_Check(cls)) {
      extkit::RaiseExpected("type", cls);
      return -1;
    }
  }
  Ref no_args(PyTuple_New(0));
  Ref options(no_args ? Py_BuildValue("{sOsOsO}", "include_arg_text", Py_True,
                                      "include_bracket_text", Py_True,
                                      "include_string_contents", Py_True)
                      : nullptr);
  if (!options) return -1;
  Py_XSETREF(s.full_text,
             PyObject_Call(reinterpret_cast<PyObject*>(treeprobe::gShared.node_to_text_converter.type),
                           no_args.get(), options.get()));
  Py_XSETREF(s.bool_bytes, PyBytes_FromString("bool"));
  return s.full_text && s.bool_bytes ? 0 : -1;
}

}  // namespace deduceengine
