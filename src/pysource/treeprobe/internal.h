// pysource.treeprobe internals: what the module's sources share (the small helpers,
// interned names, the method tables and class layouts private to the module and the
// declarations of the functions that one source defines and another uses).
// Importers include pysource/treeprobe.h instead.
#pragma once

#include "pysource/treeprobe.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/inlinebytes.h"
#include "extkit/linkwalk.h"
#include "extkit/methodkinds.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/names.h"
#include "extkit/objectset.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/placememo.h"
#include "pysource/srccodetools.h"
#include "pysource/stmtline.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "zirkbase/destroyable.h"

namespace treeprobe {
using extkit::Ref;
using extkit::gDebugChecks;

// The type objects, defined in startup.cpp in their creation order.
extern PyTypeObject gNodeClassInfoType;
extern PyTypeObject gNodeType;
extern PyTypeObject gExpressionType;
extern PyTypeObject gAtomType;
extern PyTypeObject gTrailerType;
extern PyTypeObject gOperatorExpressionType;
extern PyTypeObject gAtomWithTrailersType;
extern PyTypeObject gAtomExprType;
extern PyTypeObject gNodeToTextConverterType;
extern PyTypeObject gStmtType;
extern PyTypeObject gIfElseExpressionType;
extern PyTypeObject gStarExpressionType;
extern PyTypeObject gImportNamesStmtType;
extern PyTypeObject gFromImportStmtType;
extern PyTypeObject gSingleUsedArgumentNodeType;
extern PyTypeObject gFunctionParameterDefType;
extern PyTypeObject gDefiningArglistNodeType;
extern PyTypeObject gUsedArglistNodeType;
extern PyTypeObject gParametersNodeType;
extern PyTypeObject gClassdefStmtType;
extern PyTypeObject gFuncdefStmtType;
extern PyTypeObject gIfStmtType;
extern PyTypeObject gMatchStmtType;
extern PyTypeObject gCaseStmtType;
extern PyTypeObject gPatternNodeType;
extern PyTypeObject gSequencePatternNodeType;
extern PyTypeObject gMappingPatternNodeType;
extern PyTypeObject gClassArgumentPatternNodeType;
extern PyTypeObject gClassPatternNodeType;
extern PyTypeObject gDelStmtType;
extern PyTypeObject gSingleDecoratorType;
extern PyTypeObject gDottedNameType;
extern PyTypeObject gMultipleDecoratorsType;
extern PyTypeObject gLambdaExprType;
extern PyTypeObject gGlobalStmtType;
extern PyTypeObject gNonlocalStmtType;
extern PyTypeObject gForStmtType;
extern PyTypeObject gWithStmtType;
extern PyTypeObject gWithItemType;
extern PyTypeObject gPassStmtType;
extern PyTypeObject gExceptClauseType;
extern PyTypeObject gExprStmtType;
extern PyTypeObject gAnnotatedAssignNodeType;
extern PyTypeObject gBinaryOpType;
extern PyTypeObject gTestExprType;
extern PyTypeObject gReturnStmtType;
extern PyTypeObject gYieldExprType;
extern PyTypeObject gYieldArgType;
extern PyTypeObject gTestListStarExprType;
extern PyTypeObject gNameLiteralType;
extern PyTypeObject gKeywordLiteralType;
extern PyTypeObject gCompForNodeType;
extern PyTypeObject gListmakerNodeType;
extern PyTypeObject gPowerType;
extern PyTypeObject gNumberLiteralType;
extern PyTypeObject gStringLiteralType;
extern PyTypeObject gFactorExprType;
extern PyTypeObject gNamedExprType;
extern PyTypeObject gTypeParameterType;
extern PyTypeObject gWithTypeParametersType;
extern PyTypeObject gTypeAliasStmtType;

// The names the accessors and the parser look up, interned once at load.
inline constexpr const char* kNameTexts[] = {
    "GetSubExpr",      "GetSubExprCount",           "GetValue",        "IsYieldFrom",
    "GetStringPrefix", "GetStringNonRawPrefixChar", "kSupportedRules", "kClsForState"};
using Interned = extkit::NameList<kNameTexts>;

// Texts and builtins, made once at load.
struct Names {
  PyObject* empty = nullptr;  // ""
  PyObject* comma = nullptr;  // the one-character texts the accessors compare with
  PyObject* colon = nullptr;
  PyObject* equal = nullptr;
  PyObject* star = nullptr;
  PyObject* doublestar = nullptr;
  PyObject* slash = nullptr;
  PyObject* lpar = nullptr;
  PyObject* rpar = nullptr;
  PyObject* lsqb = nullptr;
  PyObject* lbrace = nullptr;
  PyObject* dot = nullptr;
  PyObject* rarrow = nullptr;
  PyObject* colonequal = nullptr;
  PyObject* kw_as = nullptr;
  PyObject* kw_async = nullptr;
  PyObject* kw_await = nullptr;
  PyObject* kw_from = nullptr;
  PyObject* kw_import = nullptr;
  PyObject* kw_if = nullptr;  // the texts of the made-up tokens the line parser feeds
  PyObject* kw_try = nullptr;
  PyObject* kw_pass = nullptr;
  PyObject* kw_finally = nullptr;
  PyObject* kw_def = nullptr;
  PyObject* function = nullptr;  // the name of the function a decorator line is given
  PyObject* zero = nullptr;
  PyObject* newline = nullptr;
  PyObject* plus = nullptr;
  PyObject* minus = nullptr;
  PyObject* tilde = nullptr;
  PyObject* aug_ops = nullptr;  // frozenset of the twelve augmented-assignment operators
  PyObject* depth_too_great = nullptr;
  PyObject* builtin_print = nullptr;
  PyObject* srccodetools = nullptr;  // the module, for its functions looked up per call
};
extern Names S;
extern symrec::ObjectForStringLiteral_fn* gObjectForStringLiteral;

// ---------------------------------------------------------------------------
// Small helpers.

inline CNode* AsNode(PyObject* o) { return reinterpret_cast<CNode*>(o); }
// PyObject_TypeCheck with the class's method resolution order read in place, as the
// interpreter's subtype test reads it, rather than through the call: the walkers ask
// several of these of each node, most of them answered no.
// A class of this module that no class derives from, as most node classes are, is in
// the order of no static class but its own: its subclass registry, which each class
// made from it joins, is then still unmade.  (A Python class's order may be anything
// its metaclass makes it.)
inline bool IsA(PyObject* o, PyTypeObject& type) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &type) return true;
  if (!type.tp_subclasses && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
  PyObject* mro = t->tp_mro;
  if (!mro) return PyType_IsSubtype(t, &type);
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  PyObject* const* items = &PyTuple_GET_ITEM(mro, 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (items[i] == reinterpret_cast<PyObject*>(&type)) return true;
  }
  return false;
}

// IsA for a test that mostly holds, as the checks of node arguments do: the class and
// its first bases (each node class's whole chain) are compared before the interpreter's
// test of the whole order.
inline bool IsExpectedA(PyObject* o, PyTypeObject& type) {
  const PyTypeObject* t = Py_TYPE(o);
  for (int depth = 0; depth < 4 && t; ++depth, t = t->tp_base) {
    if (t == &type) return true;
  }
  return PyType_IsSubtype(Py_TYPE(o), &type);
}


// The short class name, as type.__name__ gives it.
inline PyObject* ClassName(PyObject* o) { return PyType_GetName(Py_TYPE(o)); }

// Whether the str `a` and `b` hold the same text, as PyUnicode_Compare finds it: the
// storage compared directly, a text having one form, as str equality takes it.  Texts
// of one length whose hashes are both made and differ (token texts, which are interned,
// have theirs) differ without the comparison.
inline bool SameStr(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  const int kind = PyUnicode_KIND(a);
  if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
  const Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash;
  const Py_hash_t hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (ha != -1 && hb != -1 && ha != hb) return false;
  return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

inline bool Matches(PyObject* text, PyObject* literal) {
  if (text == Py_None || !PyUnicode_Check(text)) return false;
  if (PyUnicode_Check(literal)) return SameStr(text, literal);
  return PyUnicode_Compare(text, literal) == 0;
}

// Whether a node's fText equals `text` as `==` finds it, None equal to None only: 1, 0,
// or -1 with the comparison's exception.  A text of another class than str (bytes a
// caller set) equals no str.
inline int TextEquals(PyObject* node_text, PyObject* text) {
  if (text == Py_None || node_text == Py_None) return node_text == text;
  if (PyUnicode_Check(node_text) && PyUnicode_Check(text)) return SameStr(node_text, text);
  Ref held = Ref::borrow(node_text);  // the comparison may run code that drops it
  return PyObject_RichCompareBool(held.get(), text, Py_EQ);
}

inline void RaiseNotSubscriptable() {
  extkit::RaiseNotSubscriptable(Py_None);
}

inline void RaiseListIndex() { PyErr_SetString(PyExc_IndexError, "list index out of range"); }

// Child `i` of `self`, indexed as a Python list is (negative from the end); borrowed.
// A missing child list or an index outside it raises as list indexing does.
inline PyObject* ChildAt(CNode* self, Py_ssize_t i) {
  if (self->fChildren == Py_None) {
    RaiseNotSubscriptable();
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    RaiseListIndex();
    return nullptr;
  }
  return PyList_GET_ITEM(self->fChildren, i);
}

// The length of the child list; -1 with TypeError when it is missing.
inline Py_ssize_t ChildListLen(CNode* self) {
  if (self->fChildren == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  return PyList_GET_SIZE(self->fChildren);
}

// `o` when it is a node (or None when `none_ok`), else TypeError; borrowed.
inline PyObject* CheckNode(PyObject* o, PyTypeObject& type = gNodeType, bool none_ok = true) {
  if (!o) return nullptr;
  if ((none_ok && o == Py_None) || IsExpectedA(o, type)) return o;
  extkit::RaiseCannotConvert(o, type.tp_name);
  return nullptr;
}

// A new reference to child `i` checked to be a node or None.
inline PyObject* NodeChild(CNode* self, Py_ssize_t i, PyTypeObject& type = gNodeType) {
  return Py_XNewRef(CheckNode(ChildAt(self, i), type));
}

// The fText of `o`, which must be a node; borrowed.  None raises as attribute access
// on None does.
inline PyObject* TextOf(PyObject* o) {
  if (o == Py_None) {
    extkit::RaiseNoneAttribute("fText");
    return nullptr;
  }
  if (!CheckNode(o, gNodeType, false)) return nullptr;
  return AsNode(o)->fText;
}

// Result kinds of the node operations (methods.h): what a Python redefinition may
// answer for each.  A node result is a node of `Type` or None ("Cannot convert ..."
// otherwise), a text or list result exactly a str or list, or None.
using AsSsize = extkit::AsInt<Py_ssize_t>;
using AsAny = extkit::AsObject<>;

template <PyTypeObject* Type = &gNodeType>
struct AsNodeOf {
  using CType = PyObject*;
  static constexpr PyObject* kError = nullptr;
  static PyObject* ToPython(PyObject* r) { return r; }
  static PyObject* FromOverride(PyObject* r) {
    Ref owned(r);
    return Py_XNewRef(CheckNode(r, *Type));
  }
};

template <PyTypeObject* Type>
struct AsExactOrNone {
  using CType = PyObject*;
  static constexpr PyObject* kError = nullptr;
  static PyObject* ToPython(PyObject* r) { return r; }
  static PyObject* FromOverride(PyObject* r) {
    if (r && r != Py_None && !Py_IS_TYPE(r, Type)) {
      extkit::RaiseExpected(Type->tp_name, r);
      Py_DECREF(r);
      return nullptr;
    }
    return r;
  }
};

// One character, as a Py_UCS4; (Py_UCS4)-1 with an exception set fails.
struct AsUcs4 {
  using CType = Py_UCS4;
  static constexpr Py_UCS4 kError = static_cast<Py_UCS4>(-1);
  static PyObject* ToPython(Py_UCS4 r) {
    return r == kError && PyErr_Occurred() ? nullptr : PyUnicode_FromOrdinal(r);
  }
  static Py_UCS4 FromOverride(PyObject* r) {
    if (!r) return kError;
    Ref owned(r);
    if (!PyUnicode_Check(r) || PyUnicode_GET_LENGTH(r) != 1) {
      if (PyUnicode_Check(r)) {
        PyErr_Format(PyExc_ValueError,
                     "only single character unicode strings can be converted to Py_UCS4, "
                     "got length %zd",
                     PyUnicode_GET_LENGTH(r));
      } else {
        extkit::RaiseExpected("str", r);
      }
      return kError;
    }
    return PyUnicode_READ_CHAR(r, 0);
  }
};

// The table entry of a node's class, viewed as the table the caller knows it has.
template <class Vtab>
const Vtab* VT(CNode* node) {
  return MethodsOf<Vtab>(node);
}
template <class Vtab>
const Vtab* VT(PyObject* node) {
  return MethodsOf<Vtab>(AsNode(node));
}
PyObject* ClassInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*);
extern initproc ClassInfo_tp_init;

// The name takes no part in a cycle: only the class and the free list are shown to the
// collector, and breaking a cycle stores None in them.  A free list can be long; the
// interpreter defers the release of collected objects nested deeply, so dropping one
// does not recurse once per node.
using ClassInfoFields =
    extkit::GcFields<&CNodeClassInfo::fCls, extkit::kUncollected<&CNodeClassInfo::fName>,
                     &CNodeClassInfo::fFirstFree>;

// The text takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using NodeFields =
    extkit::GcFields<&CNode::fChildren, extkit::kUncollected<&CNode::fText>, &CNode::fContext,
                     &CNode::fClsInfo, &CNode::fNextFree>;

template <auto* Vtab>
PyObject* Node_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  const void* table = extkit::TableForNew(type, Vtab);
  if (!table) return nullptr;
  auto* self = reinterpret_cast<CNode*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = static_cast<const CNode_vtab*>(table);
  NodeFields::SetNone(self);
  self->fOnFreeList = false;
  return extkit::Obj(self);
}
extern initproc Node_tp_init;

extern PyMemberDef gNodeMembers[];
extern PyGetSetDef gNodeGetSets[];
Py_ssize_t Node_GetChildCount_Impl(CNode* self);
using Node_GetChildCount = extkit::Overridable<Node_GetChildCount_Impl, "GetChildCount", AsSsize>;
PyObject* Node_GetChildText_Impl(CNode* self, Py_ssize_t arg);
using Node_GetChildText =
    extkit::Overridable<Node_GetChildText_Impl, "GetChildText", AsExactOrNone<&PyUnicode_Type>,
                        extkit::Arg<"child_i">>;
PyObject* Node_GetChild_Impl(CNode* self, Py_ssize_t arg);
using Node_GetChild =
    extkit::Overridable<Node_GetChild_Impl, "GetChild", AsNodeOf<>, extkit::Arg<"child_i">>;
PyObject* Node_GetStateName_Impl(CNode* self);
using Node_GetStateName = extkit::Overridable<Node_GetStateName_Impl, "GetStateName", AsAny>;
int Node_DoesChildTextMatch_Impl(CNode* self, PyObject* text);
using Node_DoesChildTextMatch =
    extkit::Overridable<Node_DoesChildTextMatch_Impl, "_DoesChildTextMatch", extkit::AsBool,
                        extkit::Arg<"text", extkit::Exact<&PyUnicode_Type, true>>>;
PyObject* NodeRepr(PyObject* obj);

// Short helpers over the table of any node.
inline Py_ssize_t CountOf(CNode* n) { return n->vtab->GetChildCount(n); }
inline PyObject* ChildTextOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChildText(n, i); }
inline PyObject* ChildOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChild(n, i); }
int ChildTextIs(CNode* n, Py_ssize_t i, PyObject* literal);

inline constexpr CNode_vtab kNodeVtab = {Node_GetChildCount::Entry,
                              _GetChildCount,
                              Node_GetChildText::Entry,
                              _GetChildText,
                              Node_GetChild::Entry,
                              Node_GetStateName::Entry,
                              Node_DoesChildTextMatch::Entry};
extern PyMethodDef gNodeMethods[];
// The line parser's pool of children lists: a node it makes keeps the list it was
// handed, and a released node's list goes back there for the parser's next symbols.
extern llparse::ChildListPool* gChildLists;
PyObject* FinishedWithNodeImpl(CNode* node, Py_ssize_t depth);
PyObject* FindLastNode(PyObject* node);
Py_ssize_t GetTokenEndIndex(PyObject* node);

// ---------------------------------------------------------------------------
// Method tables of the node classes of nodes.cpp, declared here so that each class's
// operations can test for the others.

struct CStarExpression_vtab : CExpression_vtab {
  PyObject* (*GetStarredExpression)(CNode* self);
};
struct CSingleUsedArgumentNode_vtab : CNode_vtab {
  PyObject* (*GetPrefix)(CNode* self);
  PyObject* (*GetName)(CNode* self);
  PyObject* (*GetValue)(CNode* self);
  int (*IsUnparenthesizedGenExpr)(CNode* self);
  PyObject* (*GetNameAssigned)(CNode* self);
  PyObject* (*GetNamedRightHandExpression)(CNode* self);
};
struct CFunctionParameterDef_vtab : CNode_vtab {
  PyObject* (*GetNestedListNode)(CNode* self);
  PyObject* (*GetName)(CNode* self);
  PyObject* (*GetTypeExpr)(CNode* self);
};
struct CClassdefStmt_vtab : CNode_vtab {
  PyObject* (*GetClassName)(CNode* self);
  PyObject* (*GetBaseClassList)(CNode* self);  // list of CArgInfo
};
struct CFuncdefStmt_vtab : CNode_vtab {
  PyObject* (*GetFunctionName)(CNode* self);
  PyObject* (*GetParameters)(CNode* self);
  PyObject* (*GetReturnType)(CNode* self);
  PyObject* (*GetSuite)(CNode* self);
};
struct CTestExpressionStmt_vtab : CNode_vtab {  // CIfStmt and CMatchStmt
  PyObject* (*GetTestExpression)(CNode* self);
};
struct CCaseStmt_vtab : CNode_vtab {
  PyObject* (*GetPattern)(CNode* self);
  PyObject* (*GetGuard)(CNode* self);
  PyObject* (*GetBody)(CNode* self);
};
struct CDelStmt_vtab : CNode_vtab {
  PyObject* (*GetExpressions)(CNode* self);
};
struct CSingleDecorator_vtab : CNode_vtab {
  PyObject* (*GetDottedName)(CNode* self);
  PyObject* (*GetUsedArgList)(CNode* self);  // list of CArgInfo, or None
};
struct CLambdaExpr_vtab : CExpression_vtab {
  PyObject* (*GetArgumentsNode)(CNode* self);
  PyObject* (*GetBodyExpr)(CNode* self);
};
struct CNameListStmt_vtab : CNode_vtab {  // CGlobalStmt and CNonlocalStmt
  PyObject* (*GetUtf8NameList)(CNode* self);
};
struct CForStmt_vtab : CNode_vtab {
  PyObject* (*GetTarget)(CNode* self);
  PyObject* (*GetInExpression)(CNode* self);
  PyObject* (*GetBody)(CNode* self);
  PyObject* (*GetElseBody)(CNode* self);
};
struct CWithStmt_vtab : CNode_vtab {
  PyObject* (*GetWithItems)(CNode* self);
};
struct CWithItem_vtab : CNode_vtab {
  PyObject* (*GetExpression)(CNode* self);
  PyObject* (*GetTarget)(CNode* self);
};
struct CExceptClause_vtab : CNode_vtab {
  PyObject* (*GetExceptionType)(CNode* self);
  PyObject* (*GetTarget)(CNode* self);
};
struct CExprStmt_vtab : CNode_vtab {
  Py_ssize_t (*GetEqualCount)(CNode* self);
  PyObject* (*GetAugAssignOp)(CNode* self);
  PyObject* (*GetAnnotatedAssignNode)(CNode* self);
  PyObject* (*GetInitialTestExpr)(CNode* self);
  PyObject* (*GetPostEqualsTestExpr)(CNode* self, Py_ssize_t equal_num);
};
struct CAnnotatedAssignNode_vtab : CNode_vtab {
  PyObject* (*GetTypeHintNode)(CNode* self);
  PyObject* (*GetPostEqualsTestExpr)(CNode* self);
};
struct CReturnStmt_vtab : CNode_vtab {
  PyObject* (*GetValue)(CNode* self);
};
struct CYieldExpr_vtab : CExpression_vtab {
  PyObject* (*GetValue)(CNode* self);
  int (*IsYieldFrom)(CNode* self);
};
struct CYieldArg_vtab : CNode_vtab {
  PyObject* (*GetValue)(CNode* self);
  int (*IsYieldFrom)(CNode* self);
};
struct CTestListStarExpr_vtab : CExpression_vtab {
  int (*IsTuple)(CNode* self);
  int (*IsGenExpr)(CNode* self);
};
struct CCompForNode_vtab : CNode_vtab {
  int (*IsAsync)(CNode* self);
  PyObject* (*GetTargetNode)(CNode* self);
  PyObject* (*GetInNode)(CNode* self);
  PyObject* (*GetCompIterNode)(CNode* self);
};
struct CListmakerNode_vtab : CNode_vtab {
  Py_ssize_t (*GetSubExprCount)(CNode* self);
  PyObject* (*GetSubExpr)(CNode* self, Py_ssize_t i);
};
struct CPower_vtab : CAtomWithTrailers_vtab {
  PyObject* (*GetExponentNode)(CNode* self);
};
struct CNumberLiteral_vtab : CExpression_vtab {
  int (*IsFloat)(CNode* self);
  PyObject* (*GetNumericValue)(CNode* self);
};
struct CStringLiteral_vtab : CExpression_vtab {
  Py_UCS4 (*GetNonRawPrefixChar)(CNode* self);  // 0 for none; (Py_UCS4)-1 on error
  PyObject* (*GetStringPrefix)(CNode* self);
  PyObject* (*GetStringContents)(CNode* self);
  PyObject* (*GetStringValue)(CNode* self);
};
struct CFactorExpr_vtab : CExpression_vtab {
  PyObject* (*GetUnaryOperator)(CNode* self);
};
struct CNamedExpr_vtab : CExpression_vtab {
  PyObject* (*GetAssignedName)(CNode* self);
  PyObject* (*GetRightHandExpression)(CNode* self);
};
struct CTypeParameter_vtab : CNode_vtab {
  PyObject* (*GetName)(CNode* self);
  PyObject* (*GetNameNode)(CNode* self);
  PyObject* (*GetPrefix)(CNode* self);
  Py_ssize_t (*_GetNameIndex)(CNode* self);
  PyObject* (*GetSpecNode)(CNode* self);
  PyObject* (*GetDefaultNode)(CNode* self);
};
struct CTypeAliasStmt_vtab : CNode_vtab {
  PyObject* (*GetTypeParameters)(CNode* self);
  PyObject* (*GetAliasName)(CNode* self);
  PyObject* (*GetAliasDefinition)(CNode* self);
};
PyObject* Expression_GetSubExpr_Impl(CNode* self, Py_ssize_t arg);
using Expression_GetSubExpr =
    extkit::Overridable<Expression_GetSubExpr_Impl, "GetSubExpr", AsNodeOf<&gExpressionType>,
                        extkit::Arg<"i">>;
Py_ssize_t Expression_GetSubExprCount_Impl(CNode* self);
using Expression_GetSubExprCount =
    extkit::Overridable<Expression_GetSubExprCount_Impl, "GetSubExprCount", AsSsize>;

inline constexpr CExpression_vtab kExpressionVtab = {kNodeVtab, Expression_GetSubExpr::Entry,
                                              Expression_GetSubExprCount::Entry};
extern PyMethodDef gExpressionMethods[];

enum class Bracket { kError, kOther, kSquare, kBrace, kParen };
Bracket InitialBracketOf(CNode* self);
PyObject* Atom_GetInitialBracket(CNode* self);
int Atom_IsComprehension(CNode* self);
int Atom_IsLiteral(CNode* self);
Py_ssize_t Atom_GetSubExprCount(CNode* self);
PyObject* Atom_GetSubExpr(CNode* self, Py_ssize_t arg);
int Atom_IsTwoPlusStringLiterals(CNode* self);
int IsSetLiteralImpl(CNode* self);
int Atom_IsSetLiteral(CNode* self);
PyObject* Atom_GetDictLiteralPairList(CNode* self);
PyObject* Atom_GetSetLiteralMemberList(CNode* self);

inline constexpr CAtom_vtab kAtomVtab = {
    {kNodeVtab, Atom_GetSubExpr, Atom_GetSubExprCount},
    Atom_GetInitialBracket,
    Atom_IsLiteral,
    Atom_IsComprehension,
    Atom_IsTwoPlusStringLiterals,
    Atom_IsSetLiteral,
    Atom_GetDictLiteralPairList,
    Atom_GetSetLiteralMemberList};
extern PyMethodDef gAtomMethods[];
int IsTupleLiteralNode(CNode* node);
PyObject* Trailer_GetInitialToken(CNode* self);
PyObject* Trailer_GetDotName(CNode* self);
PyObject* Trailer_GetNestedNode(CNode* self);
// GetDotName and GetNestedNode of a trailer whose first child is known to be its dot or
// its opening bracket: the name's text (borrowed; None when the dot is followed by no
// name leaf), and a new reference to the contents (None when there are none).
PyObject* TrailerNameAfterDot(CNode* self);
PyObject* TrailerContentsAfterBracket(CNode* self);
PyObject* Trailer_tp_repr(PyObject* obj);

inline constexpr CTrailer_vtab kTrailerVtab = {kNodeVtab, Trailer_GetDotName, Trailer_GetNestedNode,
                                        Trailer_GetInitialToken};
extern PyMethodDef gTrailerMethods[];
Py_ssize_t OperatorExpression_GetTermCount_Impl(CNode* self);
using OperatorExpression_GetTermCount =
    extkit::Overridable<OperatorExpression_GetTermCount_Impl, "GetTermCount", AsSsize>;
PyObject* OperatorExpression_GetOperatorStr_Impl(CNode* self, Py_ssize_t arg);
using OperatorExpression_GetOperatorStr =
    extkit::Overridable<OperatorExpression_GetOperatorStr_Impl, "GetOperatorStr",
                        AsExactOrNone<&PyUnicode_Type>, extkit::Arg<"operator_i">>;
PyObject* OperatorExpression_GetTerm_Impl(CNode* self, Py_ssize_t arg);
using OperatorExpression_GetTerm =
    extkit::Overridable<OperatorExpression_GetTerm_Impl, "GetTerm", AsNodeOf<>,
                        extkit::Arg<"term_index">>;

inline constexpr COperatorExpression_vtab kOperatorExpressionVtab = {
    kExpressionVtab, OperatorExpression_GetOperatorStr::Entry,
    OperatorExpression_GetTermCount::Entry, OperatorExpression_GetTerm::Entry};
extern PyMethodDef gOperatorExpressionMethods[];
PyObject* AtomWithTrailers_GetAtom_Impl(CNode* self);
using AtomWithTrailers_GetAtom =
    extkit::Overridable<AtomWithTrailers_GetAtom_Impl, "GetAtom", AsNodeOf<>>;
PyObject* AtomWithTrailers_GetTrailers_Impl(CNode* self);
using AtomWithTrailers_GetTrailers =
    extkit::Overridable<AtomWithTrailers_GetTrailers_Impl, "GetTrailers",
                        AsExactOrNone<&PyList_Type>>;
PyObject* AtomWithTrailers_tp_repr(PyObject* obj);

inline constexpr CAtomWithTrailers_vtab kAtomWithTrailersVtab = {
    kExpressionVtab, AtomWithTrailers_GetAtom::Entry, AtomWithTrailers_GetTrailers::Entry};
extern PyMethodDef gAtomWithTrailersMethods[];
PyObject* AtomExpr_GetPrefix_Impl(CNode* self);
using AtomExpr_GetPrefix = extkit::Overridable<AtomExpr_GetPrefix_Impl, "GetPrefix", AsNodeOf<>>;
PyObject* AtomExpr_GetAtom_Impl(CNode* self);
using AtomExpr_GetAtom = extkit::Overridable<AtomExpr_GetAtom_Impl, "GetAtom", AsNodeOf<>>;
PyObject* AtomExpr_GetTrailers_Impl(CNode* self);
using AtomExpr_GetTrailers =
    extkit::Overridable<AtomExpr_GetTrailers_Impl, "GetTrailers", AsExactOrNone<&PyList_Type>>;

// The atom (borrowed, a node or None) and the index of the first trailer in the child
// list of an atom expression of exactly that class, which no subclass's operations
// override: its trailers read in place, without the list GetTrailers makes of them.
// 1 when so, 0 for another class or a node without children (the caller then asks
// the operations), -1 with an exception set.
int AtomExprSpan(PyObject* node, PyObject** atom, Py_ssize_t* first_trailer);

inline constexpr CAtomExpr_vtab kAtomExprVtab = {
    {kExpressionVtab, AtomExpr_GetAtom::Entry, AtomExpr_GetTrailers::Entry},
    AtomExpr_GetPrefix::Entry};
extern PyMethodDef gAtomExprMethods[];
PyObject* Power_GetAtom(CNode* self);
PyObject* Power_GetTrailers(CNode* self);
PyObject* Power_GetExponentNode(CNode* self);

inline constexpr CPower_vtab kPowerVtab = {{kExpressionVtab, Power_GetAtom, Power_GetTrailers},
                                    Power_GetExponentNode};
extern PyMethodDef gPowerMethods[];
PyObject* StarExpression_GetStarredExpression_Impl(CNode* self);
using StarExpression_GetStarredExpression =
    extkit::Overridable<StarExpression_GetStarredExpression_Impl, "GetStarredExpression",
                        AsNodeOf<&gExpressionType>>;

inline constexpr CStarExpression_vtab kStarExpressionVtab = {kExpressionVtab,
                                                      StarExpression_GetStarredExpression::Entry};
extern PyMethodDef gStarExpressionMethods[];
PyObject* FactorExpr_GetUnaryOperator_Impl(CNode* self);
using FactorExpr_GetUnaryOperator =
    extkit::Overridable<FactorExpr_GetUnaryOperator_Impl, "GetUnaryOperator",
                        AsExactOrNone<&PyUnicode_Type>>;

inline constexpr CFactorExpr_vtab kFactorExprVtab = {
    kExpressionVtab, FactorExpr_GetUnaryOperator::Entry};
extern PyMethodDef gFactorExprMethods[];
int NumberLiteral_IsFloat_Impl(CNode* self);
using NumberLiteral_IsFloat =
    extkit::Overridable<NumberLiteral_IsFloat_Impl, "IsFloat", extkit::AsBool>;
PyObject* NumberLiteral_GetNumericValue_Impl(CNode* self);
using NumberLiteral_GetNumericValue =
    extkit::Overridable<NumberLiteral_GetNumericValue_Impl, "GetNumericValue", AsAny>;

inline constexpr CNumberLiteral_vtab kNumberLiteralVtab = {
    kExpressionVtab, NumberLiteral_IsFloat::Entry, NumberLiteral_GetNumericValue::Entry};
extern PyMethodDef gNumberLiteralMethods[];
Py_UCS4 StringLiteral_GetNonRawPrefixChar_Impl(CNode* self);
using StringLiteral_GetNonRawPrefixChar =
    extkit::Overridable<StringLiteral_GetNonRawPrefixChar_Impl, "GetNonRawPrefixChar", AsUcs4>;
PyObject* StringLiteral_GetStringPrefix_Impl(CNode* self);
using StringLiteral_GetStringPrefix =
    extkit::Overridable<StringLiteral_GetStringPrefix_Impl, "GetStringPrefix",
                        AsExactOrNone<&PyUnicode_Type>>;
PyObject* StringLiteral_GetStringContents_Impl(CNode* self);
using StringLiteral_GetStringContents =
    extkit::Overridable<StringLiteral_GetStringContents_Impl, "GetStringContents",
                        AsExactOrNone<&PyUnicode_Type>>;
PyObject* StringLiteral_GetStringValue_Impl(CNode* self);
using StringLiteral_GetStringValue =
    extkit::Overridable<StringLiteral_GetStringValue_Impl, "GetStringValue", AsAny>;

inline constexpr CStringLiteral_vtab kStringLiteralVtab = {
    kExpressionVtab, StringLiteral_GetNonRawPrefixChar::Entry, StringLiteral_GetStringPrefix::Entry,
    StringLiteral_GetStringContents::Entry, StringLiteral_GetStringValue::Entry};
extern PyMethodDef gStringLiteralMethods[];
int TestListStarExpr_IsGenExpr_Impl(CNode* self);
using TestListStarExpr_IsGenExpr =
    extkit::Overridable<TestListStarExpr_IsGenExpr_Impl, "IsGenExpr", extkit::AsBool>;
int TestListStarExpr_IsTuple_Impl(CNode* self);
using TestListStarExpr_IsTuple =
    extkit::Overridable<TestListStarExpr_IsTuple_Impl, "IsTuple", extkit::AsBool>;
Py_ssize_t TestListStarExpr_GetSubExprCount_Impl(CNode* self);
using TestListStarExpr_GetSubExprCount =
    extkit::Overridable<TestListStarExpr_GetSubExprCount_Impl, "GetSubExprCount", AsSsize>;
PyObject* TestListStarExpr_GetSubExpr_Impl(CNode* self, Py_ssize_t arg);
using TestListStarExpr_GetSubExpr =
    extkit::Overridable<TestListStarExpr_GetSubExpr_Impl, "GetSubExpr", AsNodeOf<&gExpressionType>,
                        extkit::Arg<"i">>;

inline constexpr CTestListStarExpr_vtab kTestListStarExprVtab = {
    {kNodeVtab, TestListStarExpr_GetSubExpr::Entry, TestListStarExpr_GetSubExprCount::Entry},
    TestListStarExpr_IsTuple::Entry,
    TestListStarExpr_IsGenExpr::Entry};
extern PyMethodDef gTestListStarExprMethods[];
Py_ssize_t ListmakerNode_GetSubExprCount_Impl(CNode* self);
using ListmakerNode_GetSubExprCount =
    extkit::Overridable<ListmakerNode_GetSubExprCount_Impl, "GetSubExprCount", AsSsize>;
PyObject* ListmakerNode_GetSubExpr_Impl(CNode* self, Py_ssize_t arg);
using ListmakerNode_GetSubExpr =
    extkit::Overridable<ListmakerNode_GetSubExpr_Impl, "GetSubExpr", AsNodeOf<&gExpressionType>,
                        extkit::Arg<"i">>;

inline constexpr CListmakerNode_vtab kListmakerNodeVtab = {
    kNodeVtab, ListmakerNode_GetSubExprCount::Entry, ListmakerNode_GetSubExpr::Entry};
extern PyMethodDef gListmakerNodeMethods[];
int CompForNode_IsAsync_Impl(CNode* self);
using CompForNode_IsAsync =
    extkit::Overridable<CompForNode_IsAsync_Impl, "IsAsync", extkit::AsBool>;
PyObject* CompForNode_GetTargetNode_Impl(CNode* self);
using CompForNode_GetTargetNode =
    extkit::Overridable<CompForNode_GetTargetNode_Impl, "GetTargetNode", AsNodeOf<>>;
PyObject* CompForNode_GetInNode_Impl(CNode* self);
using CompForNode_GetInNode =
    extkit::Overridable<CompForNode_GetInNode_Impl, "GetInNode", AsNodeOf<>>;
PyObject* CompForNode_GetCompIterNode_Impl(CNode* self);
using CompForNode_GetCompIterNode =
    extkit::Overridable<CompForNode_GetCompIterNode_Impl, "GetCompIterNode", AsNodeOf<>>;

inline constexpr CCompForNode_vtab kCompForNodeVtab = {
    kNodeVtab, CompForNode_IsAsync::Entry, CompForNode_GetTargetNode::Entry,
    CompForNode_GetInNode::Entry, CompForNode_GetCompIterNode::Entry};
extern PyMethodDef gCompForNodeMethods[];
PyObject* LambdaExpr_GetArgumentsNode(CNode* self);
PyObject* LambdaExpr_GetBodyExpr(CNode* self);

inline constexpr CLambdaExpr_vtab kLambdaExprVtab = {kExpressionVtab, LambdaExpr_GetArgumentsNode,
                                              LambdaExpr_GetBodyExpr};
PyObject* YieldArg_GetValue_Impl(CNode* self);
using YieldArg_GetValue = extkit::Overridable<YieldArg_GetValue_Impl, "GetValue", AsNodeOf<>>;
int YieldArg_IsYieldFrom_Impl(CNode* self);
using YieldArg_IsYieldFrom =
    extkit::Overridable<YieldArg_IsYieldFrom_Impl, "IsYieldFrom", extkit::AsBool>;

inline constexpr CYieldArg_vtab kYieldArgVtab = {
    kNodeVtab, YieldArg_GetValue::Entry, YieldArg_IsYieldFrom::Entry};
extern PyMethodDef gYieldArgMethods[];
PyObject* YieldExpr_GetValue_Impl(CNode* self);
using YieldExpr_GetValue = extkit::Overridable<YieldExpr_GetValue_Impl, "GetValue", AsNodeOf<>>;
int YieldExpr_IsYieldFrom_Impl(CNode* self);
using YieldExpr_IsYieldFrom =
    extkit::Overridable<YieldExpr_IsYieldFrom_Impl, "IsYieldFrom", extkit::AsBool>;

inline constexpr CYieldExpr_vtab kYieldExprVtab = {kExpressionVtab, YieldExpr_GetValue::Entry,
                                            YieldExpr_IsYieldFrom::Entry};
extern PyMethodDef gYieldExprMethods[];
PyObject* NamedExpr_GetAssignedName(CNode* self);
PyObject* NamedExpr_GetRightHandExpression(CNode* self);

inline constexpr CNamedExpr_vtab kNamedExprVtab = {kExpressionVtab, NamedExpr_GetAssignedName,
                                            NamedExpr_GetRightHandExpression};
extern PyMethodDef gNamedExprMethods[];
extern PyTypeObject gArgInfoType;
PyObject* ArgInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*);
extern initproc ArgInfo_tp_init;

// The prefix takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using ArgInfoFields =
    extkit::GcFields<&CArgInfo::name, &CArgInfo::value, extkit::kUncollected<&CArgInfo::prefix>,
                     &CArgInfo::type_expr>;
extern PyGetSetDef gArgInfoGetSet[];
bool HasNameOrPrefix(CArgInfo* rec);
PyObject* SingleUsedArgument_GetPrefix(CNode* self);
PyObject* SingleUsedArgument_GetName(CNode* self);
PyObject* SingleUsedArgument_GetValue(CNode* self);
int SingleUsedArgument_IsUnparenthesizedGenExpr(CNode* self);
PyObject* SingleUsedArgument_GetNameAssigned(CNode* self);
PyObject* SingleUsedArgument_GetNamedRightHandExpression(CNode* self);

inline constexpr CSingleUsedArgumentNode_vtab kSingleUsedArgumentVtab = {
    kNodeVtab,
    SingleUsedArgument_GetPrefix,
    SingleUsedArgument_GetName,
    SingleUsedArgument_GetValue,
    SingleUsedArgument_IsUnparenthesizedGenExpr,
    SingleUsedArgument_GetNameAssigned,
    SingleUsedArgument_GetNamedRightHandExpression};
extern PyMethodDef gSingleUsedArgumentMethods[];
// One argument of a call as its record holds it; an empty field stands for None.
struct UsedArg {
  Ref name, value, prefix;
  PyObject* Name() const { return name ? name.get() : Py_None; }
  PyObject* Value() const { return value ? value.get() : Py_None; }
  PyObject* Prefix() const { return prefix ? prefix.get() : Py_None; }
};
// The arguments of a call's argument node (an argument list, a comma list or a single
// argument) into `out`, one for each record GetUsedArgInfoList makes; false with an
// exception set.
bool ReadUsedArgs(PyObject* node, std::vector<UsedArg>* out);
// The CArgInfo records of arguments read so: a new list.
PyObject* UsedArgRecords(const std::vector<UsedArg>& args);
PyObject* GetUsedArgInfoList(PyObject* node);
PyObject* FunctionParameterDef_GetNestedListNode(CNode* self);
PyObject* FunctionParameterDef_GetName(CNode* self);
PyObject* FunctionParameterDef_GetTypeExpr(CNode* self);

inline constexpr CFunctionParameterDef_vtab kFunctionParameterDefVtab = {
    kNodeVtab, FunctionParameterDef_GetNestedListNode, FunctionParameterDef_GetName,
    FunctionParameterDef_GetTypeExpr};
extern PyMethodDef gFunctionParameterDefMethods[];

PyObject* GetDefiningArgInfoList(PyObject* node);
PyObject* FuncdefStmt_GetFunctionName(CNode* self);
PyObject* FuncdefStmt_GetParameters(CNode* self);
PyObject* FuncdefStmt_GetReturnType(CNode* self);
PyObject* FuncdefStmt_GetSuite(CNode* self);

inline constexpr CFuncdefStmt_vtab kFuncdefStmtVtab = {kNodeVtab, FuncdefStmt_GetFunctionName,
                                                FuncdefStmt_GetParameters,
                                                FuncdefStmt_GetReturnType, FuncdefStmt_GetSuite};
extern PyMethodDef gFuncdefStmtMethods[];
Py_ssize_t ExprStmt_GetEqualCount_Impl(CNode* self);
using ExprStmt_GetEqualCount =
    extkit::Overridable<ExprStmt_GetEqualCount_Impl, "GetEqualCount", AsSsize>;
PyObject* ExprStmt_GetAugAssignOp_Impl(CNode* self);
using ExprStmt_GetAugAssignOp =
    extkit::Overridable<ExprStmt_GetAugAssignOp_Impl, "GetAugAssignOp",
                        AsExactOrNone<&PyUnicode_Type>>;
PyObject* ExprStmt_GetAnnotatedAssignNode_Impl(CNode* self);
using ExprStmt_GetAnnotatedAssignNode =
    extkit::Overridable<ExprStmt_GetAnnotatedAssignNode_Impl, "GetAnnotatedAssignNode", AsNodeOf<>>;
PyObject* ExprStmt_GetInitialTestExpr_Impl(CNode* self);
using ExprStmt_GetInitialTestExpr =
    extkit::Overridable<ExprStmt_GetInitialTestExpr_Impl, "GetInitialTestExpr", AsNodeOf<>>;
PyObject* ExprStmt_GetPostEqualsTestExpr_Impl(CNode* self, Py_ssize_t arg);
using ExprStmt_GetPostEqualsTestExpr =
    extkit::Overridable<ExprStmt_GetPostEqualsTestExpr_Impl, "GetPostEqualsTestExpr", AsNodeOf<>,
                        extkit::Arg<"equal_num">>;

inline constexpr CExprStmt_vtab kExprStmtVtab = {
    kNodeVtab, ExprStmt_GetEqualCount::Entry, ExprStmt_GetAugAssignOp::Entry,
    ExprStmt_GetAnnotatedAssignNode::Entry, ExprStmt_GetInitialTestExpr::Entry,
    ExprStmt_GetPostEqualsTestExpr::Entry};
extern PyMethodDef gExprStmtMethods[];
PyObject* AnnotatedAssign_GetTypeHintNode_Impl(CNode* self);
using AnnotatedAssign_GetTypeHintNode =
    extkit::Overridable<AnnotatedAssign_GetTypeHintNode_Impl, "GetTypeHintNode", AsNodeOf<>>;
PyObject* AnnotatedAssign_GetPostEqualsTestExpr_Impl(CNode* self);
using AnnotatedAssign_GetPostEqualsTestExpr =
    extkit::Overridable<AnnotatedAssign_GetPostEqualsTestExpr_Impl, "GetPostEqualsTestExpr",
                        AsNodeOf<>>;

inline constexpr CAnnotatedAssignNode_vtab kAnnotatedAssignVtab = {
    kNodeVtab, AnnotatedAssign_GetTypeHintNode::Entry,
    AnnotatedAssign_GetPostEqualsTestExpr::Entry};
extern PyMethodDef gAnnotatedAssignMethods[];
extern PyTypeObject gAsNameType;
PyObject* AsName_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
void AsName_tp_dealloc(PyObject* obj);
PyObject* ImportNames_GetAsNameList_Impl(PyObject* self);
using ImportNames_GetAsNameList =
    extkit::Overridable<ImportNames_GetAsNameList_Impl, "GetAsNameList", AsAny>;
extern PyMethodDef gImportNamesMethods[];
PyObject* FromImport_GetFromString_Impl(PyObject* self);
using FromImport_GetFromString =
    extkit::Overridable<FromImport_GetFromString_Impl, "GetFromString", AsAny>;
PyObject* FromImport_GetImportStar_Impl(PyObject* self);
using FromImport_GetImportStar =
    extkit::Overridable<FromImport_GetImportStar_Impl, "GetImportStar", AsAny>;
PyObject* FromImport_GetAsNameList_Impl(PyObject* self);
using FromImport_GetAsNameList =
    extkit::Overridable<FromImport_GetAsNameList_Impl, "GetAsNameList", AsAny>;
extern PyMethodDef gNodeModelFunctions[];
extern PyMethodDef gFromImportMethods[];
PyObject* DelStmt_GetExpressions(CNode* self);

inline constexpr CDelStmt_vtab kDelStmtVtab = {kNodeVtab, DelStmt_GetExpressions};
extern PyMethodDef gDelStmtMethods[];
PyObject* NameListStmt_GetUtf8NameList_Impl(CNode* self);
using NameListStmt_GetUtf8NameList =
    extkit::Overridable<NameListStmt_GetUtf8NameList_Impl, "GetUtf8NameList",
                        AsExactOrNone<&PyList_Type>>;

inline constexpr CNameListStmt_vtab kNameListStmtVtab = {
    kNodeVtab, NameListStmt_GetUtf8NameList::Entry};
extern PyMethodDef gNameListStmtMethods[];
PyObject* ReturnStmt_GetValue_Impl(CNode* self);
using ReturnStmt_GetValue = extkit::Overridable<ReturnStmt_GetValue_Impl, "GetValue", AsNodeOf<>>;

inline constexpr CReturnStmt_vtab kReturnStmtVtab = {kNodeVtab, ReturnStmt_GetValue::Entry};
extern PyMethodDef gReturnStmtMethods[];
PyObject* ClassdefStmt_GetClassName(CNode* self);
PyObject* ClassdefStmt_GetBaseClassList(CNode* self);

inline constexpr CClassdefStmt_vtab kClassdefStmtVtab = {kNodeVtab, ClassdefStmt_GetClassName,
                                                  ClassdefStmt_GetBaseClassList};
extern PyMethodDef gClassdefStmtMethods[];
PyObject* SingleDecorator_GetDottedName(CNode* self);
PyObject* SingleDecorator_GetUsedArgList(CNode* self);

inline constexpr CSingleDecorator_vtab kSingleDecoratorVtab = {
    kNodeVtab, SingleDecorator_GetDottedName, SingleDecorator_GetUsedArgList};
PyObject* TestExpressionStmt_GetTestExpression(CNode* self);

inline constexpr CTestExpressionStmt_vtab kTestExpressionStmtVtab = {
    kNodeVtab, TestExpressionStmt_GetTestExpression};
extern PyMethodDef gTestExpressionStmtMethods[];
PyObject* ForStmt_GetTarget_Impl(CNode* self);
using ForStmt_GetTarget = extkit::Overridable<ForStmt_GetTarget_Impl, "GetTarget", AsNodeOf<>>;
PyObject* ForStmt_GetInExpression_Impl(CNode* self);
using ForStmt_GetInExpression =
    extkit::Overridable<ForStmt_GetInExpression_Impl, "GetInExpression", AsNodeOf<>>;
PyObject* ForStmt_GetBody_Impl(CNode* self);
using ForStmt_GetBody = extkit::Overridable<ForStmt_GetBody_Impl, "GetBody", AsNodeOf<>>;
PyObject* ForStmt_GetElseBody_Impl(CNode* self);
using ForStmt_GetElseBody =
    extkit::Overridable<ForStmt_GetElseBody_Impl, "GetElseBody", AsNodeOf<>>;

inline constexpr CForStmt_vtab kForStmtVtab = {
    kNodeVtab, ForStmt_GetTarget::Entry, ForStmt_GetInExpression::Entry, ForStmt_GetBody::Entry,
    ForStmt_GetElseBody::Entry};
extern PyMethodDef gForStmtMethods[];
PyObject* WithStmt_GetWithItems(CNode* self);

inline constexpr CWithStmt_vtab kWithStmtVtab = {kNodeVtab, WithStmt_GetWithItems};
PyObject* WithItem_GetExpression(CNode* self);
PyObject* WithItem_GetTarget(CNode* self);

inline constexpr CWithItem_vtab kWithItemVtab = {
    kNodeVtab, WithItem_GetExpression, WithItem_GetTarget};
PyObject* ExceptClause_GetExceptionType(CNode* self);
PyObject* ExceptClause_GetTarget(CNode* self);

inline constexpr CExceptClause_vtab kExceptClauseVtab = {kNodeVtab, ExceptClause_GetExceptionType,
                                                  ExceptClause_GetTarget};
PyObject* CaseStmt_GetPattern(CNode* self);
PyObject* CaseStmt_GetGuard(CNode* self);
PyObject* CaseStmt_GetBody(CNode* self);

inline constexpr CCaseStmt_vtab kCaseStmtVtab = {kNodeVtab, CaseStmt_GetPattern, CaseStmt_GetGuard,
                                          CaseStmt_GetBody};
extern PyMethodDef gCaseStmtMethods[];
PyObject* TypeParameter_GetPrefix_Impl(CNode* self);
using TypeParameter_GetPrefix =
    extkit::Overridable<TypeParameter_GetPrefix_Impl, "GetPrefix", AsExactOrNone<&PyUnicode_Type>>;
Py_ssize_t TypeParameter_GetNameIndex_Impl(CNode* self);
using TypeParameter_GetNameIndex =
    extkit::Overridable<TypeParameter_GetNameIndex_Impl, "_GetNameIndex", AsSsize>;
PyObject* TypeParameter_GetName_Impl(CNode* self);
using TypeParameter_GetName =
    extkit::Overridable<TypeParameter_GetName_Impl, "GetName", AsExactOrNone<&PyUnicode_Type>>;
PyObject* TypeParameter_GetNameNode_Impl(CNode* self);
using TypeParameter_GetNameNode =
    extkit::Overridable<TypeParameter_GetNameNode_Impl, "GetNameNode", AsNodeOf<>>;
PyObject* TypeParameter_GetSpecNode_Impl(CNode* self);
using TypeParameter_GetSpecNode =
    extkit::Overridable<TypeParameter_GetSpecNode_Impl, "GetSpecNode", AsNodeOf<>>;
PyObject* TypeParameter_GetDefaultNode_Impl(CNode* self);
using TypeParameter_GetDefaultNode =
    extkit::Overridable<TypeParameter_GetDefaultNode_Impl, "GetDefaultNode", AsNodeOf<>>;

inline constexpr CTypeParameter_vtab kTypeParameterVtab = {
    kNodeVtab,
    TypeParameter_GetName::Entry,
    TypeParameter_GetNameNode::Entry,
    TypeParameter_GetPrefix::Entry,
    TypeParameter_GetNameIndex::Entry,
    TypeParameter_GetSpecNode::Entry,
    TypeParameter_GetDefaultNode::Entry};
extern PyMethodDef gTypeParameterMethods[];
extern PyMethodDef gWithTypeParametersMethods[];
PyObject* TypeAliasStmt_GetTypeParameters_Impl(CNode* self);
using TypeAliasStmt_GetTypeParameters =
    extkit::Overridable<TypeAliasStmt_GetTypeParameters_Impl, "GetTypeParameters",
                        AsExactOrNone<&PyList_Type>>;
PyObject* TypeAliasStmt_GetAliasName_Impl(CNode* self);
using TypeAliasStmt_GetAliasName =
    extkit::Overridable<TypeAliasStmt_GetAliasName_Impl, "GetAliasName", AsNodeOf<>>;
PyObject* TypeAliasStmt_GetAliasDefinition_Impl(CNode* self);
using TypeAliasStmt_GetAliasDefinition =
    extkit::Overridable<TypeAliasStmt_GetAliasDefinition_Impl, "GetAliasDefinition", AsNodeOf<>>;

inline constexpr CTypeAliasStmt_vtab kTypeAliasStmtVtab = {
    kNodeVtab, TypeAliasStmt_GetTypeParameters::Entry, TypeAliasStmt_GetAliasName::Entry,
    TypeAliasStmt_GetAliasDefinition::Entry};
extern PyMethodDef gTypeAliasStmtMethods[];
extern llparse::NodeConverterClass gNodeConverterClass;

PyObject* PGenAnalyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
extern initproc PGenAnalyzer_tp_init;
extern PyGetSetDef gPGenAnalyzerGetSet[];
extern stmtline::StmtLineClass gStmtLineClass;
PyTypeObject* StmtLineType();  // the bound CStmtLine class
extern PyObject* (*const PGenAnalyzer_AnalyzeSingleLogical)(CPGenAnalyzer* self,
                                                            PyObject* logical, int in_async_def,
                                                            const AnalyzeSingleLogicalArgs* opt);
extern CPGenAnalyzer_vtab gPGenAnalyzerVtab;
extern PyMethodDef gPGenAnalyzerMethods[];
extern PyObject* gDefaultGrammarFile;
// The default grammar as a constructor argument not given.
inline PyObject* DefaultGrammarFile() { return gDefaultGrammarFile; }
extern PyObject* gBuiltinId;
extern PyObject* gBuiltinEnumerate;
extern PyObject* gBuiltinSuper;
extern PyObject* gBuiltinMax;
extern PyObject* gVersion30;
extern PyObject* gVersion37;

struct ImportedTypes {
  PyTypeObject* type = nullptr;
  PyTypeObject* bool_ = nullptr;
  PyTypeObject* complex = nullptr;
  PyTypeObject* array = nullptr;
  llparse::ParserClass parser;
  octetbuf::WritableOctetBufClass writer;
  octetbuf::EncodedOctetBufReaderClass reader;
  srccodetools::NonNestedScannerClass scanner;
  srccodetools::ArgTextInfoClass arg_text_info;
  symrec::SingleResolvedInfoClass single_resolved;
  symrec::FullyScopedNameClass fully_scoped;
  extkit::ImportedPlainClass<symrec::CUnpackedClassInfo> unpacked_class_info;
  extkit::ImportedPlainClass<symrec::CDefInfo> def_info;
  extkit::ImportedClass<symrec::CKindFilter, symrec::CKindFilter_vtab> kind_filter;
  extkit::ImportedPlainClass<symrec::_CBuiltinTypeNames> builtin_type_names;
  extkit::ImportedClass<symrec::_CExprOps, symrec::_CExprOps_vtab> expr_ops;
  extkit::ImportedPlainClass<symrec::CUnpackedDeclTypeParam> unpacked_decl_type_param;
  extkit::ImportedClass<symrec::_CPackedOps, symrec::_CPackedOps_vtab> packed_ops;
  placememo::PlaceMemoClass place_memo;
};
extern ImportedTypes gTypes;

struct ImportedFunctions {
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  textkit::AsStrFromPtr_fn* AsStrFromPtr = nullptr;
  textkit::BytesForInteger_fn* BytesForInteger = nullptr;
  textkit::Utf8Len_fn* Utf8Len = nullptr;
  textkit::TextPosInfo_fn* TextPosInfo = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo = nullptr;
  symrec::EncodeStringLiteral_fn* EncodeStringLiteral = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::SplitTrailers_fn* SplitTrailers = nullptr;
  symrec::BuildArgInfo_fn* BuildArgInfo = nullptr;
  stmtline::FindMatchOrCaseType_fn* FindMatchOrCaseType = nullptr;
  stmtline::NonNestedFindTokenIndex_fn* NonNestedFindTokenIndex = nullptr;
};
extern ImportedFunctions gFunctions;

struct Lookups {
  PyObject* ParserGenerator = nullptr;
  PyObject* CreateParser = nullptr;
  PyObject* ParseError = nullptr;
  PyObject* GetZirkFilename = nullptr;
  PyObject* isabs = nullptr;
  PyObject* kwlist = nullptr;
  PyObject* tok_name = nullptr;
  PyObject* opmap = nullptr;
  PyObject* quickget_dict = nullptr;
  PyObject* TextFromTokens = nullptr;
  PyObject* ReportCurrentException = nullptr;
  PyObject* RaiseWithTraceback = nullptr;
};
extern Lookups L;
PyObject* Lookup(PyObject** slot, const char* module, const char* attr);
PyObject* ParseErrorType();

// Token ids that the driver names.
inline constexpr int kTokEndMarker = 0;
inline constexpr int kTokName = 1;
inline constexpr int kTokNumber = 2;
inline constexpr int kTokString = 3;
inline constexpr int kTokNewline = 4;
inline constexpr int kTokLpar = 7;
inline constexpr int kTokRpar = 8;
inline constexpr int kTokColon = 11;
inline constexpr int kTokDot = 23;
inline constexpr int kTokAt = 50;
inline constexpr int kTokEllipsis = 52;
inline constexpr int kTokAwait = 55;
inline constexpr int kTokAsync = 56;
inline constexpr int kTokComment = 202;
inline constexpr int kTokBackslash = 203;
int TokenType(PyObject* text);

struct CNodeFactory;
struct CNodeFactory_vtab {
  PyObject* (*ConvertSingleNode)(CNodeFactory* self, int type, PyObject* value,
                                 PyObject* context, PyObject* children);
  PyObject* (*NewNode)(CNodeFactory* self, PyObject* cls_info, PyObject* value,
                       PyObject* context, PyObject* children);
  PyObject* (*NewKeywordNode)(CNodeFactory* self, PyObject* value, PyObject* context);
  PyObject* (*NewNameNode)(CNodeFactory* self, PyObject* value, PyObject* context);
  // None when the text is no operator.
  PyObject* (*CreateOperatorNode)(CNodeFactory* self, PyObject* text, PyObject* context);
  PyObject* (*DiscardNodes)(CNodeFactory* self, PyObject* node);
  // None for a tree deeper than _fMaxDepth.
  PyObject* (*RecursiveConvert)(CNodeFactory* self, PyObject* raw, Py_ssize_t depth);
};

// The keywords of a dict no other code can change, by their bytes: most names are none,
// and a probe settles that without a dict look-up.  Zeroed, it holds nothing and answers
// nothing (the dict then answers).
class KeywordBytes {
 public:
  // Takes the keys of `keywords` when each is an exact ASCII str of 1 to 8 characters
  // and they are few enough; else holds nothing.
  void Take(PyObject* keywords);
  void Drop() { held_ = false; }
  // 1 or 0 for an exact str, -1 when the dict must answer.
  int Contains(PyObject* text) const {
    if (!held_ || !PyUnicode_CheckExact(text)) return -1;
    // Every key is ASCII: a text of other characters, or longer, equals none of them.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (!PyUnicode_IS_ASCII(text) || n == 0 || n > kMaxLength) return 0;
    const uint64_t word = extkit::PackedBytes(static_cast<const char*>(PyUnicode_DATA(text)), n);
    for (size_t i = Slot(word, n);; i = (i + 1) % kSlots) {
      if (length_[i] == 0) return 0;
      if (length_[i] == n && word_[i] == word) return 1;
    }
  }

 private:
  static constexpr Py_ssize_t kMaxLength = 8;
  static constexpr size_t kSlots = 128;  // at most half full
  static size_t Slot(uint64_t word, Py_ssize_t n) {
    return ((word + static_cast<uint64_t>(n)) * 0x9E3779B97F4A7C15ull) >> 57;
  }
  bool held_;
  uint8_t length_[kSlots];  // 0: a free slot
  uint64_t word_[kSlots];
};

struct CNodeFactory {
  PyObject_HEAD
  const CNodeFactory_vtab* vtab;
  PyObject* _fClassInfoList;     // list of CNodeClassInfo, indexed by node type
  PyObject* _fKeywordClassInfo;  // CNodeClassInfo of keyword leaves, or None
  PyObject* _fKeywords;          // membership only
  PyObject* _fOperatorStrToNumber;
  Py_ssize_t _fMaxDepth;
  // Filled by the parser that made the factory with its own keyword dict, which
  // nothing changes afterwards; a caller's dict may change, and answers for itself.
  KeywordBytes fKeywordBytes;
};
extern PyTypeObject gNodeFactoryType;
PyObject* Factory_NewNode(CNodeFactory*, PyObject* cls_info, PyObject* value, PyObject* context,
                          PyObject* children);
PyObject* Factory_DiscardNodes(CNodeFactory*, PyObject* node);
PyObject* Factory_ConvertSingleNode(CNodeFactory* self, int type, PyObject* value,
                                    PyObject* context, PyObject* children);
PyObject* Factory_NewKeywordNode(CNodeFactory* self, PyObject* value, PyObject* context);
PyObject* Factory_NewNameNode(CNodeFactory* self, PyObject* value, PyObject* context);
PyObject* Factory_CreateOperatorNode(CNodeFactory* self, PyObject* text, PyObject* context);
PyObject* Factory_RecursiveConvert(CNodeFactory* self, PyObject* raw, Py_ssize_t depth);

inline constexpr CNodeFactory_vtab kNodeFactoryVtab = {
    Factory_ConvertSingleNode, Factory_NewNode,           Factory_NewKeywordNode,
    Factory_NewNameNode,       Factory_CreateOperatorNode, Factory_DiscardNodes,
    Factory_RecursiveConvert};
PyObject* NodeFactory_tp_new(PyTypeObject* type, PyObject*, PyObject*);
extern initproc NodeFactory_tp_init;

using NodeFactoryGc =
    extkit::GcFields<&CNodeFactory::_fClassInfoList, &CNodeFactory::_fKeywordClassInfo,
                     &CNodeFactory::_fKeywords, &CNodeFactory::_fOperatorStrToNumber>;
extern PyMemberDef gNodeFactoryMembers[];

struct CPGenParserImpl;

struct CPGenParserImpl_vtab : CPGenAnalyzer_vtab {
  PyObject* (*_BuildClsForStateList)(CPGenParserImpl* self);
  PyObject* (*DiscardNode)(CPGenParserImpl* self, PyObject* node);
  PyObject* (*ParseToNode)(CPGenParserImpl* self, PyObject* logical, int in_async_def);
  PyObject* (*ParseToksToNode)(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                               PyObject* positions);
  PyObject* (*_ParseToksToNodeImpl)(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                    PyObject* positions);
  Py_ssize_t (*_FindNextNonSkipIndex)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  PyObject* (*_FindNextNonSkipToken)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  Py_ssize_t (*_FindPrevNonSkipIndex)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  PyObject* (*_FindPrevNonSkipToken)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  Py_ssize_t (*_NonNestedFindTokenIndex)(CPGenParserImpl* self, PyObject* tok, PyObject* toks,
                                         Py_ssize_t start, Py_ssize_t end);
  PyObject* (*_ParseSpecialCases)(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                  PyObject* positions, PyObject* orig_toks);
  int (*_IsAfterVarArgsArgumentDecl)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  int (*_IsStarExpressionInIndex)(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
  PyObject* (*_RemoveSpecialCasedStarPrefixes)(CPGenParserImpl* self, PyObject* toks);
  PyObject* (*_ParseSpecialCaseParenthesizedWith)(CPGenParserImpl* self, PyObject* toks,
                                                  int in_async_def, PyObject* positions,
                                                  Py_ssize_t with_i);
  PyObject* (*_ParseSpecialCaseExceptStar)(CPGenParserImpl* self, PyObject* toks,
                                           int in_async_def, PyObject* positions,
                                           Py_ssize_t except_i);
  PyObject* (*_ParseSpecialCaseWithTypeParameter)(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t first_tok_i, PyObject* orig_toks);
  PyObject* (*_NodesForTypeParameters)(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                       PyObject* positions, Py_ssize_t lsqb_i,
                                       Py_ssize_t rsqb_i, int raise_parse_errors);
  PyObject* (*_CreateSingleTypeParameterNode)(CPGenParserImpl* self, PyObject* toks,
                                              int in_async_def, PyObject* positions,
                                              Py_ssize_t start_i, Py_ssize_t end_i,
                                              int raise_parse_errors);
  PyObject* (*_ParseSliceOfToksToNode)(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                       PyObject* positions, Py_ssize_t start_i, Py_ssize_t end_i,
                                       int raise_parse_errors);
  PyObject* (*_RaiseParseError)(CPGenParserImpl* self, PyObject* context);  // always null
  PyObject* (*ParseTokenListToNode)(CPGenParserImpl* self, PyObject* tok_list, int in_async_def);
  PyObject* (*_AddTokenList)(CPGenParserImpl* self, PyObject* tok_list, PyObject* context);
  int (*_ShouldSkipSlash)(CPGenParserImpl* self, Py_ssize_t i, PyObject* positions);
  PyObject* (*GetTypeParameterNodes)(CPGenParserImpl* self, PyObject* toks);
};

struct CPGenParserImpl {
  CPGenAnalyzer base;
  PyObject* _fGrammar;
  int _fFileInputNumber;
  PyObject* _fKeywords;       // dict of keyword text to None
  PyObject* _fParser;         // llparse Parser
  PyObject* _fNodeFactory;    // CNodeFactory
  PyObject* _fClsForStateList;
  PyObject* _fVersionTriple;
  int _fAsyncAlwaysKeyword;
  PyObject* _fMatchCaseStatementParser;
  // While a line is parsed the converter makes no root of one statement and the end
  // marker: the statement takes the root's place (kRootCut), as the parse would cut it
  // from the root afterwards.
  enum RootCut : int { kRootKept, kRootToCut, kRootCut };
  RootCut fRootCut;
  // The line ParseToNode is parsing, held by that call, or null: when it was read from
  // text, a parse of its own token tuple takes the types it read with its texts.
  stmtline::CStmtLine* fLineAsRead;
};
extern PyTypeObject gPGenParserImplType;
extern CPGenParserImpl_vtab gPGenParserImplVtab;

inline const CPGenParserImpl_vtab* ParserOps(CPGenParserImpl* self) {
  return static_cast<const CPGenParserImpl_vtab*>(self->base.base.vtab);
}
PyObject* Parser_BuildClsForStateList(CPGenParserImpl* self);
PyObject* Parser_convert(llparse::NodeConverter* conv, PyObject*, int type, PyObject* value,
                         PyObject* context, PyObject* children);
PyObject* Parser_DiscardNode(CPGenParserImpl* self, PyObject* node);
PyObject* Parser_RaiseParseError(CPGenParserImpl*, PyObject* context);
int Parser_ShouldSkipSlash(CPGenParserImpl*, Py_ssize_t i, PyObject* positions);
Py_ssize_t Parser_FindNextNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i);
Py_ssize_t Parser_FindPrevNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i);
PyObject* Parser_FindNextNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
PyObject* Parser_FindPrevNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
// Whether the token `tok` is the text `text`; always inlined, as the token searches test
// every token they pass and a literal's length is then known where it is compared.
[[gnu::always_inline]] inline int TextIs(PyObject* tok, const char* text) {
  if (!tok || !PyUnicode_Check(tok)) return 0;
  if (PyUnicode_IS_ASCII(tok)) {
    // An ASCII str equals only a text of its length and bytes (the length of a literal
    // is known where this is inlined).
    const size_t n = strlen(text);
    return static_cast<size_t>(PyUnicode_GET_LENGTH(tok)) == n &&
           memcmp(PyUnicode_1BYTE_DATA(tok), text, n) == 0;
  }
  return PyUnicode_CompareWithASCIIString(tok, text) == 0;
}
int Parser_IsStarExpressionInIndex(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
int Parser_IsAfterVarArgsArgumentDecl(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i);
Py_ssize_t Parser_NonNestedFindTokenIndex(CPGenParserImpl*, PyObject* tok, PyObject* toks,
                                          Py_ssize_t start, Py_ssize_t end);
PyObject* Parser_AddTokenList(CPGenParserImpl* self, PyObject* tok_list, PyObject* context);
PyObject* Parser_ParseToksToNodeImpl(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                     PyObject* positions);
PyObject* Parser_RemoveSpecialCasedStarPrefixes(CPGenParserImpl* self, PyObject* toks);
PyObject* Parser_ParseSpecialCaseParenthesizedWith(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t with_i);
PyObject* Parser_ParseSpecialCaseExceptStar(CPGenParserImpl* self, PyObject* toks,
                                            int in_async_def, PyObject* positions,
                                            Py_ssize_t except_i);
PyObject* NewPseudoNode(PyTypeObject* type, PyObject* children);
PyObject* Parser_ParseSliceOfToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t start_i,
                                        Py_ssize_t end_i, int raise_parse_errors);
PyObject* Parser_CreateSingleTypeParameterNode(CPGenParserImpl* self, PyObject* toks,
                                               int in_async_def, PyObject* positions,
                                               Py_ssize_t start_i, Py_ssize_t end_i,
                                               int raise_parse_errors);
PyObject* Parser_NodesForTypeParameters(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t lsqb_i,
                                        Py_ssize_t rsqb_i, int raise_parse_errors);
PyObject* Parser_ParseSpecialCaseWithTypeParameter(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t first_tok_i, PyObject* orig_toks);
PyObject* Parser_GetTypeParameterNodes(CPGenParserImpl* self, PyObject* toks);

struct CMatchCaseStatementParser;
using MCP = CMatchCaseStatementParser;

struct CMatchCaseStatementParser_vtab {
  Py_ssize_t (*_NonNestedFindTokenIndex)(MCP* self, PyObject* search_tok, Py_ssize_t start_i,
                                         Py_ssize_t end_i);
  PyObject* (*_RemoveSkipToks)(MCP* self, PyObject* toks, PyObject* positions);
  PyObject* (*ParseMatchStmt)(MCP* self, PyObject* toks, PyObject* positions);
  PyObject* (*_ParseMatchStmtImpl)(MCP* self);
  PyObject* (*ParseCaseStmt)(MCP* self, PyObject* toks, PyObject* positions);
  PyObject* (*_ParseCaseStmtImpl)(MCP* self);
  PyObject* (*_NodeForPattern)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i,
                               int as_clause_ok);
  PyObject* (*_NodeForClassPattern)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_NodeForDottedNameValue)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_NodeForNumberPattern)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_TokNode)(MCP* self, Py_ssize_t tok_i);
  PyObject* (*_NodeForSequencePattern)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_NodeForMappingPattern)(MCP* self, Py_ssize_t start_i, Py_ssize_t end_i);
  PyObject* (*_ParseExceptionAt)(MCP* self, Py_ssize_t error_i);  // the error, not raised
};

struct CMatchCaseStatementParser {
  PyObject_HEAD
  const CMatchCaseStatementParser_vtab* vtab;
  PyObject* _fPGenParser;   // CPGenParserImpl
  PyObject* _fNodeFactory;  // CNodeFactory
  PyObject* _fToks;         // tuple, or None between parses
  PyObject* _fPositions;    // tuple, or None between parses
};
extern PyTypeObject gMatchCaseStatementParserType;
Py_ssize_t Mc_NonNestedFindTokenIndex(MCP* self, PyObject* search_tok, Py_ssize_t start_i,
                                      Py_ssize_t end_i);
PyObject* Mc_ParseExceptionAt(MCP* self, Py_ssize_t error_i);
PyObject* Mc_TokNode(MCP* self, Py_ssize_t tok_i);
PyObject* Mc_NodeForDottedNameValue(MCP* self, Py_ssize_t s, Py_ssize_t e);
PyObject* Mc_NodeForNumberPattern(MCP* self, Py_ssize_t s, Py_ssize_t e);
PyObject* Mc_NodeForSequencePattern(MCP* self, Py_ssize_t s, Py_ssize_t e);
PyObject* Mc_NodeForMappingPattern(MCP* self, Py_ssize_t s, Py_ssize_t e);
PyObject* Mc_NodeForClassPattern(MCP* self, Py_ssize_t s, Py_ssize_t e);
PyObject* Mc_RemoveSkipToks(MCP*, PyObject* toks, PyObject* positions);
PyObject* Mc_ParseMatchStmtImpl(MCP* self);
PyObject* Mc_ParseCaseStmtImpl(MCP* self);
PyObject* Mc_ParseMatchStmt(MCP* self, PyObject* toks, PyObject* positions);
PyObject* Mc_ParseCaseStmt(MCP* self, PyObject* toks, PyObject* positions);
PyObject* Mc_NodeForPatternEntry(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok);

inline constexpr CMatchCaseStatementParser_vtab kMatchCaseStatementParserVtab = {
    Mc_NonNestedFindTokenIndex, Mc_RemoveSkipToks,        Mc_ParseMatchStmt,
    Mc_ParseMatchStmtImpl,      Mc_ParseCaseStmt,         Mc_ParseCaseStmtImpl,
    Mc_NodeForPatternEntry,     Mc_NodeForClassPattern,   Mc_NodeForDottedNameValue,
    Mc_NodeForNumberPattern,    Mc_TokNode,               Mc_NodeForSequencePattern,
    Mc_NodeForMappingPattern,   Mc_ParseExceptionAt};
PyObject* Mc_tp_new(PyTypeObject* type, PyObject*, PyObject*);
extern initproc Mc_tp_init;

using McGc = extkit::GcFields<&MCP::_fPGenParser, &MCP::_fNodeFactory, &MCP::_fToks,
                              &MCP::_fPositions>;
extern PyMemberDef gMatchCaseStatementParserMembers[];
extern PyMethodDef gMatchCaseStatementParserMethods[];
PyObject* Parser_ParseSpecialCases(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                   PyObject* positions, PyObject* orig_toks);
PyObject* Parser_ParseToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                 PyObject* positions);
PyObject* Parser_ParseToNode(CPGenParserImpl* self, PyObject* logical, int in_async_def);
PyObject* Parser_ParseTokenListToNode(CPGenParserImpl* self, PyObject* tok_list,
                                      int in_async_def);
PyObject* Parser_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
extern initproc Parser_tp_init;

using ParserGc =
    extkit::GcFields<&CPGenParserImpl::_fGrammar, &CPGenParserImpl::_fKeywords,
                     &CPGenParserImpl::_fParser, &CPGenParserImpl::_fNodeFactory,
                     &CPGenParserImpl::_fClsForStateList, &CPGenParserImpl::_fVersionTriple,
                     &CPGenParserImpl::_fMatchCaseStatementParser>;
extern PyGetSetDef gPGenParserImplGetSet[];
extern PyMethodDef gPGenParserImplMethods[];
PyObject* CreateSyntaxErrorImpl(PyObject* msg, PyObject* logical, PyObject* context,
                                PyObject* pos_info);
PyObject* DropSimpleParensImpl(PyObject* node);
[[maybe_unused]] PyObject* ExpandSeqLiteral(PyObject* node, int tuple_ok = 1, int list_ok = 0,
                           int drop_simple_parens = 1);

// symrec's variables, bound by address at load (see ImportVariables); the walkers
// read them too.
struct SymrecVariables {
#define TREEPROBE_SYMREC_OBJECT(name) PyObject** name = nullptr;
#define TREEPROBE_SYMREC_SSIZE(name) Py_ssize_t* name = nullptr;
#define TREEPROBE_SYMREC_KIND(name) char* name = nullptr;
  SYMREC_OBJECT_VARIABLES(TREEPROBE_SYMREC_OBJECT)
  SYMREC_SSIZE_VARIABLES(TREEPROBE_SYMREC_SSIZE)
  SYMREC_KIND_VARIABLES(TREEPROBE_SYMREC_KIND)
#undef TREEPROBE_SYMREC_OBJECT
#undef TREEPROBE_SYMREC_SSIZE
#undef TREEPROBE_SYMREC_KIND
  symrec::_CBuiltinTypeNames** builtintypenames = nullptr;
  symrec::_CExprOps** exprops = nullptr;
  symrec::_CPackedOps** packedops = nullptr;
};
extern SymrecVariables gSymrec;

using ConvSelf = CNodeToTextConverter;

PyObject* Conv_TextForNode(ConvSelf* self, PyObject* node, const TextForNodeArgs* opt);
PyObject* Conv_BytesForAtomPlusTrailers(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                        const BytesForAtomPlusTrailersArgs* opt);
PyObject* Conv_BytesForTrailerList(ConvSelf* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt);
PyObject* Conv_BytesForStringLiteral(ConvSelf* self, PyObject* node);
PyObject* Conv_SpecialCaseUnstringifySubscripts(ConvSelf* self, PyObject* before_lsqb,
                                                PyObject* trailer, int literal_only);
PyObject* Conv_TextForHintNode(ConvSelf* self, PyObject* node);

// A rendering appends its text to one buffer, each nested rendering after what its
// caller has placed there, so that a node's text becomes bytes once, when the outermost
// call returns, rather than once at every level of the tree.  A rendering that ends
// without text (kNone) or with an exception set (kError) leaves the buffer's end
// unspecified: a caller that goes on cuts it back.
enum class Rendered { kError, kNone, kText };

// The bytes of a rendering: held in place up to 256 of them, which almost every line's
// texts fit, so that rendering allocates nothing.  Fails to grow as std::string does,
// with std::bad_alloc.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(size_t count, char c) { append(count, c); }

  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  void append(const char* text, size_t n) {
    Reserve(n);
    bytes_.Append(text, n);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(size_t count, char c) {
    Reserve(count);
    std::memset(bytes_.data() + bytes_.size(), c, count);
    bytes_.SetSize(bytes_.size() + count);
  }
  void push_back(char c) { append(1, c); }
  // `count` copies of `c` placed before the byte at `pos`.
  void insert(size_t pos, size_t count, char c) {
    Reserve(count);
    char* at = bytes_.data() + pos;
    std::memmove(at + count, at, bytes_.size() - pos);
    std::memset(at, c, count);
    bytes_.SetSize(bytes_.size() + count);
  }
  // Cut back to `n` bytes, or padded with NULs to them.
  void resize(size_t n) {
    if (n > size()) {
      append(n - size(), '\0');
      return;
    }
    bytes_.SetSize(n);
  }

 private:
  void Reserve(size_t more) {
    if (!bytes_.Reserve(more)) throw std::bad_alloc();
  }

  extkit::InlineBytes<256> bytes_;
};

// TextForNode's text of `node`, with its default flags, appended to `out`.
Rendered AppendTextForNode(ConvSelf* self, PyObject* node, TextBuffer& out);
// BytesForAtomPlusTrailers's text of `atom` and the `count` trailers of the list
// `trailers` from index `first` on, with its default flags, appended to `out`: the text
// of a slice of the list without the slice.
Rendered AppendChainText(ConvSelf* self, PyObject* atom, PyObject* trailers, Py_ssize_t first,
                         Py_ssize_t count, TextBuffer& out);
// BytesForTrailerList's text of the `count` trailers of the list `trailers` from index
// `first` on, with its default options but for `dotted_name_only`, appended to `out`.
Rendered AppendTrailersText(ConvSelf* self, PyObject* trailers, Py_ssize_t first,
                            Py_ssize_t count, bool dotted_name_only, TextBuffer& out);

inline constexpr CNodeToTextConverter_vtab kNodeToTextConverterVtab = {
    Conv_TextForHintNode,       Conv_TextForNode,           Conv_BytesForAtomPlusTrailers,
    Conv_BytesForTrailerList,   Conv_BytesForStringLiteral, Conv_SpecialCaseUnstringifySubscripts};
int PublishNodeToTextConverter(PyObject* m);

struct CNodeWalker;

// Operations in table order.  Each answers a new reference (None unless it computes a
// text) or null with an exception set.
struct CNodeWalker_vtab {
  PyObject* (*Walk)(CNodeWalker* self, PyObject* node, PyObject* logical);
  PyObject* (*_ProcessNamesFound)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitChildren)(CNodeWalker* self, PyObject* node);
  PyObject* (*_RaiseIfNotInstance)(CNodeWalker* self, PyObject* node, PyObject* cls);
  PyObject* (*_VisitNode)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitStoreContextNode)(CNodeWalker* self, PyObject* node, int within_sub_expr);
  PyObject* (*_VisitLoadContextNode)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitCompForNode)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitNameLiteral)(CNodeWalker* self, PyObject* node, PyObject* atom_node, PyObject* all_trailers, Py_ssize_t trailer_i);
  PyObject* (*_VisitDottedName)(CNodeWalker* self, PyObject* node);
  PyObject* (*_ProcessLoadName)(CNodeWalker* self, PyObject* name);
  PyObject* (*_VisitImportNames)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitFromImport)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitExprStmt)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitWithItem)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitFuncdef)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitLambdaExpr)(CNodeWalker* self, PyObject* node);
  PyObject* (*_ProcessLambdaDefiningArgList)(CNodeWalker* self, PyObject* arg_list);
  PyObject* (*_VisitGlobalStmt)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitNonlocalStmt)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitParameters)(CNodeWalker* self, PyObject* node);
  PyObject* (*_ProcessDefiningArgList)(CNodeWalker* self, PyObject* arg_list);
  PyObject* (*_VisitAssignment)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitForStmt)(CNodeWalker* self, PyObject* node);
  PyObject* (*_ProcessTargets)(CNodeWalker* self, PyObject* lhs, PyObject* rhs, PyObject* extra_trailer);
  PyObject* (*_VisitAugAssign)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitAnnotatedAssign)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitReturn)(CNodeWalker* self, PyObject* return_stmt);
  PyObject* (*_VisitYield)(CNodeWalker* self, PyObject* yield_expr);
  PyObject* (*_VisitPossibleDiscardCallResultStatement)(CNodeWalker* self, PyObject* atom, PyObject* all_trailers);
  PyObject* (*_VisitPower)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitAtomExpr)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitAtomPlusTrailers)(CNodeWalker* self, PyObject* atom_node, PyObject* all_trailers);
  PyObject* (*_VisitCall)(CNodeWalker* self, PyObject* atom, PyObject* prev_trailers, PyObject* arglist);
  PyObject* (*_ProcessFunctionCall)(CNodeWalker* self, PyObject* initial_expr, PyObject* trailer_bytes, PyObject* arg_list);
  PyObject* (*_VisitSingleDecorator)(CNodeWalker* self, PyObject* node);
  PyObject* (*_ProcessIsInstanceCall)(CNodeWalker* self, PyObject* arg_list);
  PyObject* (*_VisitClassdef)(CNodeWalker* self, PyObject* classdef_node);
  PyObject* (*_VisitExceptClause)(CNodeWalker* self, PyObject* exc_clause);
  PyObject* (*_AppendEquivNode)(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* extra_trailer);
  PyObject* (*_AppendSubscriptedEquivNode)(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* subscript);
  PyObject* (*_AddNodeInfoStr)(CNodeWalker* self, PyObject* name_node, PyObject* istr);
  PyObject* (*_TypeEquivForNode)(CNodeWalker* self, PyObject* node, PyObject* extra_trailer);
  PyObject* (*_InfoBytesForStringLiteral)(CNodeWalker* self, PyObject* string_literal);
  PyObject* (*_TypeEquivForOperatorExpression)(CNodeWalker* self, PyObject* op_expr);
  PyObject* (*_VisitNamedExpr)(CNodeWalker* self, PyObject* node);
  PyObject* (*_VisitCaseStmt)(CNodeWalker* self, PyObject* case_stmt);
  PyObject* (*_VisitMatchStmt)(CNodeWalker* self, PyObject* match_stmt);
  PyObject* (*_VisitPatternNode)(CNodeWalker* self, PyObject* pattern_node);
  PyObject* (*_VisitTypeParameter)(CNodeWalker* self, PyObject* type_param);
  PyObject* (*_VisitTypeAliasStmt)(CNodeWalker* self, PyObject* type_alias_stmt);
  PyObject* (*_AddNameDefined)(CNodeWalker* self, PyObject* name);
  PyObject* (*_AddArgNameDefined)(CNodeWalker* self, PyObject* name);
  PyObject* (*_AddTypeEquiv)(CNodeWalker* self, PyObject* name, PyObject* equiv);
  PyObject* (*_AddArgInfoBytes)(CNodeWalker* self, PyObject* name, PyObject* ibytes);
};

class LoadedNames;  // scopefacts.cpp

struct CNodeWalker {
  PyObject_HEAD
  const CNodeWalker_vtab* vtab;
  PyObject* _fLogical;      // CStmtLine while walking, else None
  int _fLoadNameContext;
  int _fStoreWithinSubExpr;
  LoadedNames* _fLoadedNames;  // the names loaded, in the order first loaded; owned
  int32_t _fVisitCount;
  int32_t _fRecurseCount;
  int32_t _fMaxVisits;
  int32_t _fMaxRecurseCount;
  PyObject* _fToText;       // CNodeToTextConverter
  int _fIncludeExprText;
  int _fIncludeOperatorExpressions;
  int64_t _fMaxOperatorExpressionLength;
  int _fPy3;
};
bool Visit(CNodeWalker* self, PyObject* node);
Py_ssize_t SubExprCount(PyObject* node);
PyObject* SubExpr(PyObject* node, Py_ssize_t i);

// An argument the index protocol converts, refused before with TypeError "an integer
// is required (got type ...)" unless it has __index__: passed as given (PyObject*) or
// converted (Py_ssize_t).
template <class T>
struct IndexLike {
  using CType = T;
  static bool FromPython(PyObject* o, const char*, T* out) {
    if (!PyIndex_Check(o)) {
      PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                   Py_TYPE(o)->tp_name);
      return false;
    }
    if constexpr (std::is_same_v<T, PyObject*>) {
      *out = o;
      return true;
    } else {
      return extkit::ToSsize(o, out);
    }
  }
};

extern PyTypeObject gNodeWalkerType;
int PublishNodeWalker(PyObject* m);
PyObject* RaiseLineSyntaxError(CNodeWalker* self, const char* msg, PyObject* node);
PyObject* Literal(PyObject* cls, PyObject* value);

struct CDispatchWalker;

// Results: None (or the value named) as a new reference, null with an exception set.
struct CDispatchWalker_vtab {
  PyObject* (*Walk)(CDispatchWalker* self, PyObject* node, PyObject* logical, int first_in_def);
  PyObject* (*_VisitNode)(CDispatchWalker* self, PyObject* node);
};

struct CDispatchWalker {
  PyObject_HEAD
  const CDispatchWalker_vtab* vtab;
  PyObject* _fLogical;       // CStmtLine while walking, else None; the busy marker
  PyObject* _fDispatchDict;  // node class -> False, None or a visitor(walker, node)
  int32_t _fVisitCount;
  int32_t _fMaxVisits;
  int32_t _fMaxRecurseCount;
  int32_t _fOpenVisits;  // the visits begun and not ended, the root's first
  bool _fInitialized;    // set by construction, cleared when a cycle is broken
};

struct CTypeHintWalker;

struct CTypeHintWalker_vtab : CDispatchWalker_vtab {
  PyObject* (*_VisitFuncdefStmt)(CTypeHintWalker* self, PyObject* node);
  // (token texts, offsets), a new tuple of two lists.
  PyObject* (*_RewriteFuncdefCommentHint)(CTypeHintWalker* self, PyObject* hint);
  PyObject* (*_ProcessFuncdefComment)(CTypeHintWalker* self, PyObject* hint, Py_ssize_t tok_i,
                                      PyObject* funcdef_logical, int is_arg);
  PyObject* (*_ProcessArgSpecificComment)(CTypeHintWalker* self, PyObject* arg);
  PyObject* (*_VisitForStmt)(CTypeHintWalker* self, PyObject* node);  // False
  PyObject* (*_VisitWithStmt)(CTypeHintWalker* self, PyObject* node);  // False
  PyObject* (*_VisitExprStmt)(CTypeHintWalker* self, PyObject* node);  // False
  PyObject* (*_ProcessTarget)(CTypeHintWalker* self, PyObject* node, PyObject* target);
  PyObject* (*_ProcessNameAndHintNodes)(CTypeHintWalker* self, PyObject* name_node,
                                        PyObject* hint_node, int is_arg);
  // The hint text (str) or None; *tok_i the comment's token index, -1 without one.
  PyObject* (*_FindEndingTypeComment)(CTypeHintWalker* self, PyObject* node, Py_ssize_t* tok_i);
  PyObject* (*_GetHintFromComment)(CTypeHintWalker* self, PyObject* comment);  // str or None
  // 0 with the rows [*first, *end), or -1 with an exception set.
  int (*_GetRowRange)(CTypeHintWalker* self, PyObject* node, int64_t* first, int64_t* end);
  int (*_IsDottedName)(CTypeHintWalker* self, PyObject* name);  // never fails
  // The comment text (str) or None; *tok_i its token index, -1 without one.
  PyObject* (*_FindComment)(CTypeHintWalker* self, int64_t row, PyObject* logical,
                            Py_ssize_t* tok_i);
  PyObject* (*_GetHintInfoStr)(CTypeHintWalker* self, PyObject* hint_node);  // bytes or None
  PyObject* (*_AddSymInfo)(CTypeHintWalker* self, PyObject* name, PyObject* istr, int is_arg);
  PyObject* (*_ParseHint)(CTypeHintWalker* self, PyObject* hint, Py_ssize_t tok_i,
                          int call_general_node_walker);  // the hint tree or None
  PyObject* (*_RaiseHintSyntaxError)(CTypeHintWalker* self, Py_ssize_t tok_i,
                                     Py_ssize_t utf8_offset_in_hint);  // always null
  PyObject* (*_ParseFuncdefCommentHint)(CTypeHintWalker* self, PyObject* hint,
                                        Py_ssize_t tok_i);  // the def tree or None
};

struct CTypeHintWalker {
  CDispatchWalker base;
  PyObject* _fNameConv;  // CNodeToTextConverter for target names
  PyObject* _fHintConv;  // CNodeToTextConverter for hint texts
  int32_t _fCommentHintCount;
  PyObject* _fHintParser;         // CPGenParserImpl of the hint grammar
  PyObject* _fGeneralNodeWalker;  // CNodeWalker or None
};
extern PyTypeObject gDispatchWalkerType;
extern PyTypeObject gTypeHintWalkerType;
inline const CTypeHintWalker_vtab* HintOps(CTypeHintWalker* self) {
  return static_cast<const CTypeHintWalker_vtab*>(self->base.vtab);
}
PyObject* RaiseLineSyntaxError(const char* msg, PyObject* logical, PyObject* context,
                               PyObject* pos_info = nullptr);
int PublishDispatchWalker(PyObject* m);

int PublishTypeHintWalker(PyObject* m);

struct CPGenAnalyzerImpl;

struct InspectSingleLogicalArgs : extkit::OptArgs {
  int in_embedded_expression = 0;
  int first_in_def = 0;
};

struct CPGenAnalyzerImpl_vtab : CPGenAnalyzer_vtab {
  // True, or null with an exception set.
  PyObject* (*_InspectSingleLogical)(CPGenAnalyzerImpl* self, PyObject* logical,
                                     int in_async_def, const InspectSingleLogicalArgs* opt);
  PyObject* (*_InspectEmbeddedExpressions)(CPGenAnalyzerImpl* self, PyObject* logical,
                                           PyObject* node, int in_async_def, int first_in_def);
};

struct CPGenAnalyzerImpl {
  CPGenAnalyzer base;
  PyObject* _fLogicalParser;  // CPGenParserImpl
  PyObject* _fNodeWalker;     // None until the walkers exist
  PyObject* _fTypeHintWalker;
};
extern CPGenAnalyzerImpl_vtab gPGenAnalyzerImplVtab;
PyObject* Analyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
extern initproc Analyzer_tp_init;

using AnalyzerGc =
    extkit::GcFields<&CPGenAnalyzerImpl::_fLogicalParser, &CPGenAnalyzerImpl::_fNodeWalker,
                     &CPGenAnalyzerImpl::_fTypeHintWalker>;
extern PyMemberDef gPGenAnalyzerImplMembers[];
extern PyMethodDef gPGenAnalyzerImplMethods[];
void FillDerivedAnalyzerTables();
extern PyMethodDef gPendingFunctions[];
}  // namespace treeprobe
