// pysource.treeprobe: the syntax-tree nodes of one logical line, the logical-line
// parser driver and the analyzer over it.  Declarations shared with the modules that
// read trees: the layouts and C-level method tables of the ten shared classes, the
// export table, and the inline recycling and child-text family that every importer
// compiles in.
#pragma once

#include <cstdint>

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/methods.h"
#include "../../hostenv/pysource/llparse.h"

namespace treeprobe {

inline constexpr char kModuleName[] = "pysource.treeprobe";
// Trees are recycled, and converted, down to this depth below their root.
inline constexpr Py_ssize_t kMaxNodeDepth = 100;

// ---------------------------------------------------------------------------
// Class records and nodes.  A record stands for one grammar state or token number and
// heads the free list of the nodes made for it.  No field of either is writable from
// Python; the node factory and the recycling below are their only writers.

struct CNode;
struct CNode_vtab;

struct CNodeClassInfo {
  PyObject_HEAD
  PyObject* fCls;       // the node class made for this number
  int32_t fNodeType;    // grammar state or token number
  PyObject* fName;      // str or None
  PyObject* fFirstFree;  // CNode or None: head of the free list
};

// Every node class has exactly this layout; the classes differ only in their method
// tables.  Every object field holds an object (None where empty).
struct CNode {
  PyObject_HEAD
  const CNode_vtab* vtab;
  PyObject* fChildren;  // list of CNode, or None for a leaf
  PyObject* fText;      // str for a leaf, else None
  PyObject* fContext;   // the token index for a leaf of the grammar parse
  PyObject* fClsInfo;   // CNodeClassInfo, or None for a node made without one
  PyObject* fNextFree;  // the next free node while on a free list; stale otherwise
  bool fOnFreeList;     // released and not yet taken again: a second release does nothing
};

using CExpression = CNode;
using CAtom = CNode;
using CTrailer = CNode;
using COperatorExpression = CNode;
using CAtomWithTrailers = CNode;
using CAtomExpr = CNode;

// Method tables.  Each begins with its base's entries, in order (a class that redefines
// an entry replaces it in place), and continues with the class's own.  Results:
// objects are new references (None for no value) or null with an exception set;
// counts, positions and truth values are -2 with an exception set.  An entry that is
// also a Python method calls a Python subclass's redefinition of it, except in the
// classes that cannot be subclassed.
struct CNode_vtab {
  Py_ssize_t (*GetChildCount)(CNode* self);
  Py_ssize_t (*_GetChildCount)(CNode* self);  // never looks for a redefinition
  PyObject* (*GetChildText)(CNode* self, Py_ssize_t child_i);
  PyObject* (*_GetChildText)(CNode* self, Py_ssize_t child_i);  // fewer tests
  PyObject* (*GetChild)(CNode* self, Py_ssize_t child_i);
  PyObject* (*GetStateName)(CNode* self);
  int (*_DoesChildTextMatch)(CNode* self, PyObject* text);
};

struct CExpression_vtab : CNode_vtab {
  PyObject* (*GetSubExpr)(CNode* self, Py_ssize_t i);  // CExpression or None
  Py_ssize_t (*GetSubExprCount)(CNode* self);
};

struct CAtom_vtab : CExpression_vtab {
  PyObject* (*GetInitialBracket)(CNode* self);  // "[", "{", "(" or None
  int (*IsLiteral)(CNode* self);
  int (*IsComprehension)(CNode* self);
  int (*IsTwoPlusStringLiterals)(CNode* self);
  int (*IsSetLiteral)(CNode* self);
  PyObject* (*GetDictLiteralPairList)(CNode* self);   // list of (key, value) or None
  PyObject* (*GetSetLiteralMemberList)(CNode* self);  // list of nodes or None
};

struct CTrailer_vtab : CNode_vtab {
  PyObject* (*GetDotName)(CNode* self);
  PyObject* (*GetNestedNode)(CNode* self);
  PyObject* (*GetInitialToken)(CNode* self);
};

struct COperatorExpression_vtab : CExpression_vtab {
  PyObject* (*GetOperatorStr)(CNode* self, Py_ssize_t operator_i);
  Py_ssize_t (*GetTermCount)(CNode* self);
  PyObject* (*GetTerm)(CNode* self, Py_ssize_t term_index);
};

struct CAtomWithTrailers_vtab : CExpression_vtab {
  PyObject* (*GetAtom)(CNode* self);
  PyObject* (*GetTrailers)(CNode* self);  // a new list
};

struct CAtomExpr_vtab : CAtomWithTrailers_vtab {
  PyObject* (*GetPrefix)(CNode* self);  // the "await" leaf or None
};

// The method table of a node, viewed as that of the class the caller knows it has.
template <class Vtab>
inline const Vtab* MethodsOf(CNode* node) {
  return static_cast<const Vtab*>(node->vtab);
}

// ---------------------------------------------------------------------------
// Plain records of the accessors, without method tables.  They refer to the nodes of
// the tree they were read from, which must outlive them.

// One call argument or one defining parameter.
struct CArgInfo {
  PyObject_HEAD
  PyObject* name;       // node or None
  PyObject* value;      // node or None
  PyObject* prefix;     // "*", "**" or None
  PyObject* type_expr;  // node or None
};

// One imported name as written (dots included) and its alias; no Python attributes.
struct CAsName {
  PyObject_HEAD
  PyObject* module_name;  // str or None
  PyObject* as_name;      // str or None
};

// ---------------------------------------------------------------------------
// The analyzer interface and the node-to-text converter.

struct CPGenAnalyzer;
struct CNodeToTextConverter;

struct AnalyzeSingleLogicalArgs : extkit::OptArgs {
  int first_in_def = 0;
};

struct CPGenAnalyzer_vtab : llparse::NodeConverter_vtab {
  // `logical` is a CStmtLine or None.  None, or a SyntaxError object describing why the
  // line failed; null with an exception set.
  PyObject* (*AnalyzeSingleLogical)(CPGenAnalyzer* self, PyObject* logical, int in_async_def,
                                    const AnalyzeSingleLogicalArgs* opt);
};

struct CPGenAnalyzer {
  llparse::NodeConverter base;
  int fPy3;
};

inline const CPGenAnalyzer_vtab* MethodsOf(CPGenAnalyzer* self) {
  return static_cast<const CPGenAnalyzer_vtab*>(self->base.vtab);
}

struct TextForNodeArgs : extkit::OptArgs {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int add_parens_if_operator = 0;
  int hint_unstringify = 0;
};
struct BytesForAtomPlusTrailersArgs : extkit::OptArgs {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int hint_unstringify = 0;
};
struct BytesForTrailerListArgs : extkit::OptArgs {
  int dotted_name_only = 0;
  int literal_only = 0;
  PyObject* prepend = Py_None;  // borrowed
  int hint_unstringify = 0;
};

// Results are bytes (UTF-8) or None, or null with an exception set.
struct CNodeToTextConverter_vtab {
  PyObject* (*TextForHintNode)(CNodeToTextConverter* self, PyObject* node);
  PyObject* (*TextForNode)(CNodeToTextConverter* self, PyObject* node,
                           const TextForNodeArgs* opt);
  PyObject* (*BytesForAtomPlusTrailers)(CNodeToTextConverter* self, PyObject* atom,
                                        PyObject* trailers,
                                        const BytesForAtomPlusTrailersArgs* opt);
  PyObject* (*BytesForTrailerList)(CNodeToTextConverter* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt);
  PyObject* (*_BytesForStringLiteral)(CNodeToTextConverter* self, PyObject* node);
  PyObject* (*_SpecialCaseUnstringifySubscripts)(CNodeToTextConverter* self,
                                                 PyObject* before_lsqb, PyObject* trailer,
                                                 int literal_only);
};

struct CNodeToTextConverter {
  PyObject_HEAD
  const CNodeToTextConverter_vtab* vtab;
  int _fIncludeBracketText;
  int _fIncludeStringContents;
  int _fIncludeArgText;
  Py_ssize_t _fRecursionDepth;  // TextForNode calls running now
  Py_ssize_t _fMaxDepth;        // kMaxNodeDepth
};

// ---------------------------------------------------------------------------
// The export table, in published order.  __FinishedWithNode returns None; depth is
// the node's depth below the root being recycled.

using FinishedWithNodeImpl_fn = PyObject*(CNode*, Py_ssize_t);
inline constexpr extkit::FunctionEntry<FinishedWithNodeImpl_fn> kFinishedWithNodeImpl{
    "__FinishedWithNode", "PyObject* (CNode*, Py_ssize_t)"};
EXTKIT_FUNCTION(IsTupleLiteralNode, int, (CNode*));

using NodeClassInfoClass = extkit::ImportedPlainClass<CNodeClassInfo>;
using NodeClass = extkit::ImportedClass<CNode, CNode_vtab>;
using ExpressionClass = extkit::ImportedClass<CNode, CExpression_vtab>;
using AtomClass = extkit::ImportedClass<CNode, CAtom_vtab>;
using TrailerClass = extkit::ImportedClass<CNode, CTrailer_vtab>;
using OperatorExpressionClass = extkit::ImportedClass<CNode, COperatorExpression_vtab>;
using AtomWithTrailersClass = extkit::ImportedClass<CNode, CAtomWithTrailers_vtab>;
using AtomExprClass = extkit::ImportedClass<CNode, CAtomExpr_vtab>;
using PGenAnalyzerClass = extkit::ImportedClass<CPGenAnalyzer, CPGenAnalyzer_vtab>;
using NodeToTextConverterClass =
    extkit::ImportedClass<CNodeToTextConverter, CNodeToTextConverter_vtab>;

// What every module that includes this header binds from pysource.treeprobe
// (treeprobe itself points these at its own definitions).  One copy per module.
struct Shared {
  FinishedWithNodeImpl_fn* FinishedWithNodeImpl = nullptr;
  IsTupleLiteralNode_fn* IsTupleLiteralNode = nullptr;
  NodeClassInfoClass node_class_info;
  NodeClass node;
  ExpressionClass expression;
  AtomClass atom;
  TrailerClass trailer;
  OperatorExpressionClass operator_expression;
  AtomWithTrailersClass atom_with_trailers;
  AtomExprClass atom_expr;
  PGenAnalyzerClass pgen_analyzer;
  NodeToTextConverterClass node_to_text_converter;
};
inline Shared gShared;

// Binds gShared in an importing module: the ten classes in their declared order, then
// the two entries.
inline int ImportShared() {
  Shared& s = gShared;
  if (s.node_class_info.Bind(kModuleName, "CNodeClassInfo") < 0 ||
      s.node.Bind(kModuleName, "CNode") < 0 || s.expression.Bind(kModuleName, "CExpression") < 0 ||
      s.atom.Bind(kModuleName, "CAtom") < 0 || s.trailer.Bind(kModuleName, "CTrailer") < 0 ||
      s.operator_expression.Bind(kModuleName, "COperatorExpression") < 0 ||
      s.atom_with_trailers.Bind(kModuleName, "CAtomWithTrailers") < 0 ||
      s.atom_expr.Bind(kModuleName, "CAtomExpr") < 0 ||
      s.pgen_analyzer.Bind(kModuleName, "CPGenAnalyzer") < 0 ||
      s.node_to_text_converter.Bind(kModuleName, "CNodeToTextConverter") < 0 ||
      extkit::Import(kModuleName, kFinishedWithNodeImpl, s.FinishedWithNodeImpl) < 0) {
    return -1;
  }
  return extkit::Import(kModuleName, kIsTupleLiteralNode, s.IsTupleLiteralNode);
}

// ---------------------------------------------------------------------------
// The inline family, compiled into every module that includes this header.

// Returns the tree under `node` to the free lists; None, or null with an exception
// set (a None node fails naming fClsInfo).
inline PyObject* FinishedWithNode(CNode* node) { return gShared.FinishedWithNodeImpl(node, 0); }

// The number of children, without looking for a redefinition.
inline Py_ssize_t _GetChildCount(CNode* self) {
  return self->fChildren == Py_None ? 0 : PyList_GET_SIZE(self->fChildren);
}

// The text of child `child_i` (None past the last child; a negative index counts from
// the end), for callers that know the node's class.  Unlike GetChildText it indexes a
// missing child list: a negative index on a leaf is a TypeError.
inline PyObject* _GetChildText(CNode* self, Py_ssize_t child_i) {
  if (child_i >= _GetChildCount(self)) Py_RETURN_NONE;
  if (self->fChildren == Py_None) {
    extkit::RaiseNotSubscriptable(Py_None);
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  if (child_i < 0) child_i += n;
  if (child_i < 0) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  PyObject* child = PyList_GET_ITEM(self->fChildren, child_i);
  if (!PyObject_TypeCheck(child, gShared.node.type)) {
    extkit::RaiseCannotConvert(child, gShared.node.type->tp_name);
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<CNode*>(child)->fText);
}

// Python form of FinishedWithNode; bound by every module that compiles it in with
// extkit::BindInlineFunctions(module, gInlineFunctionDefs, kModuleName).
namespace inline_py {

inline PyObject* FinishedWithNode(CNode* node) {
  if (!node) {
    extkit::RaiseNoneAttribute("fClsInfo");
    return nullptr;
  }
  return treeprobe::FinishedWithNode(node);
}

}  // namespace inline_py

inline PyMethodDef gInlineFunctionDefs[] = {
    extkit::Function<inline_py::FinishedWithNode, "FinishedWithNode", extkit::AsObject<>,
                     extkit::Arg<"node", extkit::InstanceOrNull<CNode, &gShared.node.type>>>::Def(
        "FinishedWithNode(node)\n--\n\n"
        "Returns every node of the tree under node to its free list."),
    extkit::kEndMethods};

}  // namespace treeprobe
