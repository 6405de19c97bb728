// pysource.treeprobe internals: what the module's sources share (the small helpers,
// interned names, the method tables and class layouts private to the module and the
// declarations of the functions that one source defines and another uses).
// Importers include pysource/treeprobe.h instead.
#pragma once

#include "pysource/treeprobe.h"

#include <climits>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/linkwalk.h"
#include "extkit/module.h"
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

// Names and builtins, made once at load.
#define TREEPROBE_NAMES(X)                                                                    \
  X(GetChildCount) X(GetChildText) X(GetChild) X(GetStateName) X(_DoesChildTextMatch)       \
  X(GetSubExpr) X(GetSubExprCount) X(GetOperatorStr) X(GetTermCount) X(GetTerm) X(GetAtom)  \
  X(GetTrailers) X(GetPrefix) X(GetStarredExpression) X(GetUtf8NameList) X(GetTarget)       \
  X(GetInExpression) X(GetBody) X(GetElseBody) X(GetEqualCount) X(GetAugAssignOp)           \
  X(GetAnnotatedAssignNode) X(GetInitialTestExpr) X(GetPostEqualsTestExpr)                  \
  X(GetTypeHintNode) X(GetValue) X(IsYieldFrom) X(IsTuple) X(IsGenExpr) X(IsAsync)          \
  X(GetTargetNode) X(GetInNode) X(GetCompIterNode) X(IsFloat) X(GetNumericValue)            \
  X(GetNonRawPrefixChar) X(GetStringPrefix) X(GetStringContents) X(GetStringValue)          \
  X(GetUnaryOperator) X(GetName) X(GetNameNode) X(_GetNameIndex) X(GetSpecNode)             \
  X(GetDefaultNode) X(GetTypeParameters) X(GetAliasName) X(GetAliasDefinition)             \
  X(AnalyzeSingleLogical) X(GetStringNonRawPrefixChar) X(kSupportedRules) X(kClsForState)

struct Names {
#define TREEPROBE_NAME_FIELD(n) PyObject* n = nullptr;
  TREEPROBE_NAMES(TREEPROBE_NAME_FIELD)
#undef TREEPROBE_NAME_FIELD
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

inline PyObject* AsObject(CNode* n) { return reinterpret_cast<PyObject*>(n); }
inline CNode* AsNode(PyObject* o) { return reinterpret_cast<CNode*>(o); }
inline bool IsA(PyObject* o, PyTypeObject& type) { return PyObject_TypeCheck(o, &type); }

template <class F>
PyCFunction AsPyCFunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

inline PyObject* NoneResult() { Py_RETURN_NONE; }
inline PyObject* TruthObject(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }
inline PyObject* SsizeObject(Py_ssize_t r) {
  return r == -2 && PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(r);
}
inline PyObject* Ucs4Object(Py_UCS4 r) {
  return r == static_cast<Py_UCS4>(-1) && PyErr_Occurred() ? nullptr : PyUnicode_FromOrdinal(r);
}

// The short class name, as type.__name__ gives it.
inline PyObject* ClassName(PyObject* o) { return PyType_GetName(Py_TYPE(o)); }

inline bool Matches(PyObject* text, PyObject* literal) {
  return text != Py_None && PyUnicode_Check(text) && PyUnicode_Compare(text, literal) == 0;
}

// Whether a node's fText equals `text` as text comparison goes: None equals None only.
inline bool TextEquals(PyObject* node_text, PyObject* text) {
  if (text == Py_None || node_text == Py_None) return node_text == text;
  return PyUnicode_Compare(node_text, text) == 0;
}

inline void RaiseNoAttribute(const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

inline void RaiseNotSubscriptable() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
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
  if ((none_ok && o == Py_None) || PyObject_TypeCheck(o, &type)) return o;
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
    RaiseNoAttribute("fText");
    return nullptr;
  }
  if (!CheckNode(o, gNodeType, false)) return nullptr;
  return AsNode(o)->fText;
}

// Conversions of a Python redefinition's result to the type the table entry declares.
inline PyObject* ResultAny(Ref r) { return r.release(); }
inline PyObject* ResultNode(Ref r) { return Py_XNewRef(CheckNode(r.get())); }
inline PyObject* ResultExpr(Ref r) { return Py_XNewRef(CheckNode(r.get(), gExpressionType)); }
inline PyObject* ResultStr(Ref r) {
  if (!r) return nullptr;
  if (r.get() != Py_None && !PyUnicode_CheckExact(r.get())) {
    extkit::RaiseExpected("str", r.get());
    return nullptr;
  }
  return r.release();
}
inline PyObject* ResultList(Ref r) {
  if (!r) return nullptr;
  if (r.get() != Py_None && !PyList_CheckExact(r.get())) {
    extkit::RaiseExpected("list", r.get());
    return nullptr;
  }
  return r.release();
}
inline Py_ssize_t ResultSsize(Ref r) {
  if (!r) return -2;
  const Py_ssize_t v = PyNumber_AsSsize_t(r.get(), PyExc_OverflowError);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}
inline int ResultTruth(Ref r) {
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}
inline Py_UCS4 ResultUcs4(Ref r) {
  if (!r) return static_cast<Py_UCS4>(-1);
  if (!PyUnicode_Check(r.get()) || PyUnicode_GET_LENGTH(r.get()) != 1) {
    if (PyUnicode_Check(r.get())) {
      PyErr_Format(PyExc_ValueError,
                   "only single character unicode strings can be converted to Py_UCS4, "
                   "got length %zd",
                   PyUnicode_GET_LENGTH(r.get()));
    } else {
      extkit::RaiseExpected("str", r.get());
    }
    return static_cast<Py_UCS4>(-1);
  }
  return PyUnicode_READ_CHAR(r.get(), 0);
}

template <class R>
constexpr R ErrorValue() {
  if constexpr (std::is_same_v<R, PyObject*>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, Py_UCS4>) {
    return static_cast<Py_UCS4>(-1);
  } else {
    return -2;
  }
}

// The Python redefinition of operation `name` on `self` (new reference), or null:
// without an exception when there is none.
inline PyObject* Redefinition(CNode* self, PyObject* name, PyCFunction impl) {
  return extkit::FindOverride(AsObject(self), name, impl);
}

// Declares the three parts of an operation that is a table entry and a Python method
// and that a Python subclass may redefine: Fn##_Impl (the class's own behaviour,
// defined below the macro), Fn##_Py (the Python method, which runs the class's own
// behaviour) and Fn (the table entry, which calls a redefinition when there is one).
#define TREEPROBE_OP0(R, Fn, Name, Conv, ToPy)                                \
  R Fn##_Impl(CNode* self);                                                   \
  PyObject* Fn##_Py(PyObject* self, PyObject*) { return ToPy(Fn##_Impl(AsNode(self))); } \
  R Fn(CNode* self) {                                                         \
    Ref redef(Redefinition(self, S.Name, Fn##_Py));                           \
    if (redef) return Conv(Ref(PyObject_CallNoArgs(redef.get())));            \
    if (PyErr_Occurred()) return ErrorValue<R>();                             \
    return Fn##_Impl(self);                                                   \
  }

// The same for an operation of one integer argument called `ArgName`.
#define TREEPROBE_OP1(R, Fn, Name, ArgName, Conv, ToPy)                       \
  R Fn##_Impl(CNode* self, Py_ssize_t arg);                                   \
  EXTKIT_FASTCALL(Fn##_Py) {                                                  \
    static const char* const kNames[] = {ArgName, nullptr};                   \
    static const extkit::Params kParams{#Name, kNames, 1};                    \
    PyObject* a[1];                                                           \
    Py_ssize_t i;                                                             \
    if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &i)) { \
      return nullptr;                                                         \
    }                                                                         \
    return ToPy(Fn##_Impl(AsNode(self), i));                                  \
  }                                                                           \
  R Fn(CNode* self, Py_ssize_t arg) {                                         \
    Ref redef(Redefinition(self, S.Name, AsPyCFunction(Fn##_Py)));            \
    if (redef) {                                                              \
      Ref index(PyLong_FromSsize_t(arg));                                     \
      if (!index) return ErrorValue<R>();                                     \
      return Conv(Ref(PyObject_CallOneArg(redef.get(), index.get())));        \
    }                                                                         \
    if (PyErr_Occurred()) return ErrorValue<R>();                             \
    return Fn##_Impl(self, arg);                                              \
  }

// An operation of a class that cannot be subclassed: Fn is the table entry itself and
// Fn##_Py its Python method.
#define TREEPROBE_FINAL0(R, Fn, ToPy) \
  R Fn(CNode* self);                  \
  PyObject* Fn##_Py(PyObject* self, PyObject*) { return ToPy(Fn(AsNode(self))); }

#define TREEPROBE_FINAL1(R, Fn, Name, ArgName, ToPy)                          \
  R Fn(CNode* self, Py_ssize_t arg);                                          \
  EXTKIT_FASTCALL(Fn##_Py) {                                                  \
    static const char* const kNames[] = {ArgName, nullptr};                   \
    static const extkit::Params kParams{#Name, kNames, 1};                    \
    PyObject* a[1];                                                           \
    Py_ssize_t i;                                                             \
    if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &i)) { \
      return nullptr;                                                         \
    }                                                                         \
    return ToPy(Fn(AsNode(self), i));                                         \
  }

inline PyObject* AsIs(PyObject* o) { return o; }

#define TREEPROBE_NOARGS(name, fn) {name, fn##_Py, METH_NOARGS, nullptr}
#define TREEPROBE_ONEARG(name, fn) \
  {name, AsPyCFunction(fn##_Py), METH_FASTCALL | METH_KEYWORDS, nullptr}
#define TREEPROBE_METHODS_END {nullptr, nullptr, 0, nullptr}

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
int ClassInfo_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

// The name takes no part in a cycle: only the class and the free list are shown to the
// collector, and breaking a cycle stores None in them.
using ClassInfoGc = extkit::GcFields<&CNodeClassInfo::fCls, &CNodeClassInfo::fFirstFree>;
int ClassInfo_tp_clear(PyObject* obj);
void ClassInfo_tp_dealloc(PyObject* obj);

template <auto* Vtab>
PyObject* Node_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNode*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = Vtab;
  self->fChildren = Py_NewRef(Py_None);
  self->fText = Py_NewRef(Py_None);
  self->fContext = Py_NewRef(Py_None);
  self->fClsInfo = Py_NewRef(Py_None);
  self->fNextFree = Py_NewRef(Py_None);
  self->fOnFreeList = false;
  return AsObject(self);
}
int Node_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

// The text takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using NodeGc =
    extkit::GcFields<&CNode::fChildren, &CNode::fContext, &CNode::fClsInfo, &CNode::fNextFree>;
int Node_tp_clear(PyObject* obj);
void Node_tp_dealloc(PyObject* obj);
extern PyMemberDef gNodeMembers[];
Py_ssize_t Node_GetChildCount_Impl(CNode* self);
PyObject* Node_GetChildCount_Py(PyObject* self, PyObject*);
Py_ssize_t Node_GetChildCount(CNode* self);
PyObject* Node_GetChildText_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(Node_GetChildText_Py);
PyObject* Node_GetChildText(CNode* self, Py_ssize_t arg);
PyObject* Node_GetChild_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(Node_GetChild_Py);
PyObject* Node_GetChild(CNode* self, Py_ssize_t arg);
PyObject* Node_GetStateName_Impl(CNode* self);
PyObject* Node_GetStateName_Py(PyObject* self, PyObject*);
PyObject* Node_GetStateName(CNode* self);
int Node_DoesChildTextMatch(CNode* self, PyObject* text);
PyObject* NodeRepr(PyObject* obj);

// Short helpers over the table of any node.
inline Py_ssize_t CountOf(CNode* n) { return n->vtab->GetChildCount(n); }
inline PyObject* ChildTextOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChildText(n, i); }
inline PyObject* ChildOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChild(n, i); }
int ChildTextIs(CNode* n, Py_ssize_t i, PyObject* literal);

inline constexpr CNode_vtab kNodeVtab = {Node_GetChildCount,
                              _GetChildCount,
                              Node_GetChildText,
                              _GetChildText,
                              Node_GetChild,
                              Node_GetStateName,
                              Node_DoesChildTextMatch};
extern PyMethodDef gNodeMethods[];
PyObject* FinishedWithNodeImpl(CNode* node, Py_ssize_t depth);
PyObject* FindLastNode(PyObject* node);
Py_ssize_t GetTokenEndIndex(PyObject* node);
EXTKIT_FASTCALL(Py_FindLastNode);
EXTKIT_FASTCALL(Py_NotCompiledFinishedWithNode);
EXTKIT_FASTCALL(Py_GetTokenEndIndex);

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
EXTKIT_FASTCALL(Expression_GetSubExpr_Py);
PyObject* Expression_GetSubExpr(CNode* self, Py_ssize_t arg);
Py_ssize_t Expression_GetSubExprCount_Impl(CNode* self);
PyObject* Expression_GetSubExprCount_Py(PyObject* self, PyObject*);
Py_ssize_t Expression_GetSubExprCount(CNode* self);

inline constexpr CExpression_vtab kExpressionVtab = {kNodeVtab, Expression_GetSubExpr,
                                              Expression_GetSubExprCount};
extern PyMethodDef gExpressionMethods[];

enum class Bracket { kError, kOther, kSquare, kBrace, kParen };
Bracket InitialBracketOf(CNode* self);
PyObject* Atom_GetInitialBracket(CNode* self);
PyObject* Atom_GetInitialBracket_Py(PyObject* self, PyObject*);
PyObject* Atom_GetInitialBracket(CNode* self);
int Atom_IsComprehension(CNode* self);
PyObject* Atom_IsComprehension_Py(PyObject* self, PyObject*);
int Atom_IsComprehension(CNode* self);
int Atom_IsLiteral(CNode* self);
PyObject* Atom_IsLiteral_Py(PyObject* self, PyObject*);
int Atom_IsLiteral(CNode* self);
Py_ssize_t Atom_GetSubExprCount(CNode* self);
PyObject* Atom_GetSubExprCount_Py(PyObject* self, PyObject*);
Py_ssize_t Atom_GetSubExprCount(CNode* self);
PyObject* Atom_GetSubExpr(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(Atom_GetSubExpr_Py);
PyObject* Atom_GetSubExpr(CNode* self, Py_ssize_t i);
int Atom_IsTwoPlusStringLiterals(CNode* self);
PyObject* Atom_IsTwoPlusStringLiterals_Py(PyObject* self, PyObject*);
int Atom_IsTwoPlusStringLiterals(CNode* self);
int IsSetLiteralImpl(CNode* self);
int Atom_IsSetLiteral(CNode* self);
PyObject* Atom_IsSetLiteral_Py(PyObject* self, PyObject*);
int Atom_IsSetLiteral(CNode* self);
PyObject* Atom_GetDictLiteralPairList(CNode* self);
PyObject* Atom_GetDictLiteralPairList_Py(PyObject* self, PyObject*);
PyObject* Atom_GetDictLiteralPairList(CNode* self);
PyObject* Atom_GetSetLiteralMemberList(CNode* self);
PyObject* Atom_GetSetLiteralMemberList_Py(PyObject* self, PyObject*);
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
EXTKIT_FASTCALL(Py_IsSetLiteral);
EXTKIT_FASTCALL(Py_IsGenExpression);
EXTKIT_FASTCALL(Py_IsTupleLiteralNode);
PyObject* Trailer_GetInitialToken(CNode* self);
PyObject* Trailer_GetInitialToken_Py(PyObject* self, PyObject*);
PyObject* Trailer_GetInitialToken(CNode* self);
PyObject* Trailer_GetDotName(CNode* self);
PyObject* Trailer_GetDotName_Py(PyObject* self, PyObject*);
PyObject* Trailer_GetDotName(CNode* self);
PyObject* Trailer_GetNestedNode(CNode* self);
PyObject* Trailer_GetNestedNode_Py(PyObject* self, PyObject*);
PyObject* Trailer_GetNestedNode(CNode* self);
PyObject* Trailer_tp_repr(PyObject* obj);

inline constexpr CTrailer_vtab kTrailerVtab = {kNodeVtab, Trailer_GetDotName, Trailer_GetNestedNode,
                                        Trailer_GetInitialToken};
extern PyMethodDef gTrailerMethods[];
Py_ssize_t OperatorExpression_GetTermCount_Impl(CNode* self);
PyObject* OperatorExpression_GetTermCount_Py(PyObject* self, PyObject*);
Py_ssize_t OperatorExpression_GetTermCount(CNode* self);
PyObject* OperatorExpression_GetOperatorStr_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(OperatorExpression_GetOperatorStr_Py);
PyObject* OperatorExpression_GetOperatorStr(CNode* self, Py_ssize_t arg);
PyObject* OperatorExpression_GetTerm_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(OperatorExpression_GetTerm_Py);
PyObject* OperatorExpression_GetTerm(CNode* self, Py_ssize_t arg);

inline constexpr COperatorExpression_vtab kOperatorExpressionVtab = {
    kExpressionVtab, OperatorExpression_GetOperatorStr, OperatorExpression_GetTermCount,
    OperatorExpression_GetTerm};
extern PyMethodDef gOperatorExpressionMethods[];
PyObject* AtomWithTrailers_GetAtom_Impl(CNode* self);
PyObject* AtomWithTrailers_GetAtom_Py(PyObject* self, PyObject*);
PyObject* AtomWithTrailers_GetAtom(CNode* self);
PyObject* AtomWithTrailers_GetTrailers_Impl(CNode* self);
PyObject* AtomWithTrailers_GetTrailers_Py(PyObject* self, PyObject*);
PyObject* AtomWithTrailers_GetTrailers(CNode* self);
PyObject* AtomWithTrailers_tp_repr(PyObject* obj);

inline constexpr CAtomWithTrailers_vtab kAtomWithTrailersVtab = {
    kExpressionVtab, AtomWithTrailers_GetAtom, AtomWithTrailers_GetTrailers};
extern PyMethodDef gAtomWithTrailersMethods[];
PyObject* AtomExpr_GetPrefix_Impl(CNode* self);
PyObject* AtomExpr_GetPrefix_Py(PyObject* self, PyObject*);
PyObject* AtomExpr_GetPrefix(CNode* self);
PyObject* AtomExpr_GetAtom_Impl(CNode* self);
PyObject* AtomExpr_GetAtom_Py(PyObject* self, PyObject*);
PyObject* AtomExpr_GetAtom(CNode* self);
PyObject* AtomExpr_GetTrailers_Impl(CNode* self);
PyObject* AtomExpr_GetTrailers_Py(PyObject* self, PyObject*);
PyObject* AtomExpr_GetTrailers(CNode* self);

inline constexpr CAtomExpr_vtab kAtomExprVtab = {
    {kExpressionVtab, AtomExpr_GetAtom, AtomExpr_GetTrailers}, AtomExpr_GetPrefix};
extern PyMethodDef gAtomExprMethods[];
PyObject* Power_GetAtom(CNode* self);
PyObject* Power_GetAtom_Py(PyObject* self, PyObject*);
PyObject* Power_GetAtom(CNode* self);
PyObject* Power_GetTrailers(CNode* self);
PyObject* Power_GetTrailers_Py(PyObject* self, PyObject*);
PyObject* Power_GetTrailers(CNode* self);
PyObject* Power_GetExponentNode(CNode* self);
PyObject* Power_GetExponentNode_Py(PyObject* self, PyObject*);
PyObject* Power_GetExponentNode(CNode* self);

inline constexpr CPower_vtab kPowerVtab = {{kExpressionVtab, Power_GetAtom, Power_GetTrailers},
                                    Power_GetExponentNode};
extern PyMethodDef gPowerMethods[];
PyObject* StarExpression_GetStarredExpression_Impl(CNode* self);
PyObject* StarExpression_GetStarredExpression_Py(PyObject* self, PyObject*);
PyObject* StarExpression_GetStarredExpression(CNode* self);

inline constexpr CStarExpression_vtab kStarExpressionVtab = {kExpressionVtab,
                                                      StarExpression_GetStarredExpression};
extern PyMethodDef gStarExpressionMethods[];
PyObject* FactorExpr_GetUnaryOperator_Impl(CNode* self);
PyObject* FactorExpr_GetUnaryOperator_Py(PyObject* self, PyObject*);
PyObject* FactorExpr_GetUnaryOperator(CNode* self);

inline constexpr CFactorExpr_vtab kFactorExprVtab = {kExpressionVtab, FactorExpr_GetUnaryOperator};
extern PyMethodDef gFactorExprMethods[];
int NumberLiteral_IsFloat_Impl(CNode* self);
PyObject* NumberLiteral_IsFloat_Py(PyObject* self, PyObject*);
int NumberLiteral_IsFloat(CNode* self);
PyObject* NumberLiteral_GetNumericValue_Impl(CNode* self);
PyObject* NumberLiteral_GetNumericValue_Py(PyObject* self, PyObject*);
PyObject* NumberLiteral_GetNumericValue(CNode* self);

inline constexpr CNumberLiteral_vtab kNumberLiteralVtab = {kExpressionVtab, NumberLiteral_IsFloat,
                                                    NumberLiteral_GetNumericValue};
extern PyMethodDef gNumberLiteralMethods[];
Py_UCS4 StringLiteral_GetNonRawPrefixChar_Impl(CNode* self);
PyObject* StringLiteral_GetNonRawPrefixChar_Py(PyObject* self, PyObject*);
Py_UCS4 StringLiteral_GetNonRawPrefixChar(CNode* self);
PyObject* StringLiteral_GetStringPrefix_Impl(CNode* self);
PyObject* StringLiteral_GetStringPrefix_Py(PyObject* self, PyObject*);
PyObject* StringLiteral_GetStringPrefix(CNode* self);
PyObject* StringLiteral_GetStringContents_Impl(CNode* self);
PyObject* StringLiteral_GetStringContents_Py(PyObject* self, PyObject*);
PyObject* StringLiteral_GetStringContents(CNode* self);
PyObject* StringLiteral_GetStringValue_Impl(CNode* self);
PyObject* StringLiteral_GetStringValue_Py(PyObject* self, PyObject*);
PyObject* StringLiteral_GetStringValue(CNode* self);

inline constexpr CStringLiteral_vtab kStringLiteralVtab = {
    kExpressionVtab, StringLiteral_GetNonRawPrefixChar, StringLiteral_GetStringPrefix,
    StringLiteral_GetStringContents, StringLiteral_GetStringValue};
extern PyMethodDef gStringLiteralMethods[];
int TestListStarExpr_IsGenExpr_Impl(CNode* self);
PyObject* TestListStarExpr_IsGenExpr_Py(PyObject* self, PyObject*);
int TestListStarExpr_IsGenExpr(CNode* self);
int TestListStarExpr_IsTuple_Impl(CNode* self);
PyObject* TestListStarExpr_IsTuple_Py(PyObject* self, PyObject*);
int TestListStarExpr_IsTuple(CNode* self);
Py_ssize_t TestListStarExpr_GetSubExprCount_Impl(CNode* self);
PyObject* TestListStarExpr_GetSubExprCount_Py(PyObject* self, PyObject*);
Py_ssize_t TestListStarExpr_GetSubExprCount(CNode* self);
PyObject* TestListStarExpr_GetSubExpr_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(TestListStarExpr_GetSubExpr_Py);
PyObject* TestListStarExpr_GetSubExpr(CNode* self, Py_ssize_t arg);

inline constexpr CTestListStarExpr_vtab kTestListStarExprVtab = {
    {kNodeVtab, TestListStarExpr_GetSubExpr, TestListStarExpr_GetSubExprCount},
    TestListStarExpr_IsTuple,
    TestListStarExpr_IsGenExpr};
extern PyMethodDef gTestListStarExprMethods[];
Py_ssize_t ListmakerNode_GetSubExprCount_Impl(CNode* self);
PyObject* ListmakerNode_GetSubExprCount_Py(PyObject* self, PyObject*);
Py_ssize_t ListmakerNode_GetSubExprCount(CNode* self);
PyObject* ListmakerNode_GetSubExpr_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(ListmakerNode_GetSubExpr_Py);
PyObject* ListmakerNode_GetSubExpr(CNode* self, Py_ssize_t arg);

inline constexpr CListmakerNode_vtab kListmakerNodeVtab = {kNodeVtab, ListmakerNode_GetSubExprCount,
                                                    ListmakerNode_GetSubExpr};
extern PyMethodDef gListmakerNodeMethods[];
int CompForNode_IsAsync_Impl(CNode* self);
PyObject* CompForNode_IsAsync_Py(PyObject* self, PyObject*);
int CompForNode_IsAsync(CNode* self);
PyObject* CompForNode_GetTargetNode_Impl(CNode* self);
PyObject* CompForNode_GetTargetNode_Py(PyObject* self, PyObject*);
PyObject* CompForNode_GetTargetNode(CNode* self);
PyObject* CompForNode_GetInNode_Impl(CNode* self);
PyObject* CompForNode_GetInNode_Py(PyObject* self, PyObject*);
PyObject* CompForNode_GetInNode(CNode* self);
PyObject* CompForNode_GetCompIterNode_Impl(CNode* self);
PyObject* CompForNode_GetCompIterNode_Py(PyObject* self, PyObject*);
PyObject* CompForNode_GetCompIterNode(CNode* self);

inline constexpr CCompForNode_vtab kCompForNodeVtab = {kNodeVtab, CompForNode_IsAsync,
                                                CompForNode_GetTargetNode, CompForNode_GetInNode,
                                                CompForNode_GetCompIterNode};
extern PyMethodDef gCompForNodeMethods[];
PyObject* LambdaExpr_GetArgumentsNode(CNode* self);
PyObject* LambdaExpr_GetBodyExpr(CNode* self);

inline constexpr CLambdaExpr_vtab kLambdaExprVtab = {kExpressionVtab, LambdaExpr_GetArgumentsNode,
                                              LambdaExpr_GetBodyExpr};
PyObject* YieldArg_GetValue_Impl(CNode* self);
PyObject* YieldArg_GetValue_Py(PyObject* self, PyObject*);
PyObject* YieldArg_GetValue(CNode* self);
int YieldArg_IsYieldFrom_Impl(CNode* self);
PyObject* YieldArg_IsYieldFrom_Py(PyObject* self, PyObject*);
int YieldArg_IsYieldFrom(CNode* self);

inline constexpr CYieldArg_vtab kYieldArgVtab = {kNodeVtab, YieldArg_GetValue, YieldArg_IsYieldFrom};
extern PyMethodDef gYieldArgMethods[];
PyObject* YieldExpr_GetValue_Impl(CNode* self);
PyObject* YieldExpr_GetValue_Py(PyObject* self, PyObject*);
PyObject* YieldExpr_GetValue(CNode* self);
int YieldExpr_IsYieldFrom_Impl(CNode* self);
PyObject* YieldExpr_IsYieldFrom_Py(PyObject* self, PyObject*);
int YieldExpr_IsYieldFrom(CNode* self);

inline constexpr CYieldExpr_vtab kYieldExprVtab = {kExpressionVtab, YieldExpr_GetValue,
                                            YieldExpr_IsYieldFrom};
extern PyMethodDef gYieldExprMethods[];
PyObject* NamedExpr_GetAssignedName(CNode* self);
PyObject* NamedExpr_GetAssignedName_Py(PyObject* self, PyObject*);
PyObject* NamedExpr_GetAssignedName(CNode* self);
PyObject* NamedExpr_GetRightHandExpression(CNode* self);
PyObject* NamedExpr_GetRightHandExpression_Py(PyObject* self, PyObject*);
PyObject* NamedExpr_GetRightHandExpression(CNode* self);

inline constexpr CNamedExpr_vtab kNamedExprVtab = {kExpressionVtab, NamedExpr_GetAssignedName,
                                            NamedExpr_GetRightHandExpression};
extern PyMethodDef gNamedExprMethods[];
extern PyTypeObject gArgInfoType;
PyObject* ArgInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*);
int ArgInfo_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

// The prefix takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using ArgInfoGc = extkit::GcFields<&CArgInfo::name, &CArgInfo::value, &CArgInfo::type_expr>;
int ArgInfo_tp_clear(PyObject* obj);
void ArgInfo_tp_dealloc(PyObject* obj);
extern PyGetSetDef gArgInfoGetSet[];
bool HasNameOrPrefix(CArgInfo* rec);
PyObject* SingleUsedArgument_GetPrefix(CNode* self);
PyObject* SingleUsedArgument_GetPrefix_Py(PyObject* self, PyObject*);
PyObject* SingleUsedArgument_GetPrefix(CNode* self);
PyObject* SingleUsedArgument_GetName(CNode* self);
PyObject* SingleUsedArgument_GetName_Py(PyObject* self, PyObject*);
PyObject* SingleUsedArgument_GetName(CNode* self);
PyObject* SingleUsedArgument_GetValue(CNode* self);
PyObject* SingleUsedArgument_GetValue_Py(PyObject* self, PyObject*);
PyObject* SingleUsedArgument_GetValue(CNode* self);
int SingleUsedArgument_IsUnparenthesizedGenExpr(CNode* self);
PyObject* SingleUsedArgument_IsUnparenthesizedGenExpr_Py(PyObject* self, PyObject*);
int SingleUsedArgument_IsUnparenthesizedGenExpr(CNode* self);
PyObject* SingleUsedArgument_GetNameAssigned(CNode* self);
PyObject* SingleUsedArgument_GetNameAssigned_Py(PyObject* self, PyObject*);
PyObject* SingleUsedArgument_GetNameAssigned(CNode* self);
PyObject* SingleUsedArgument_GetNamedRightHandExpression(CNode* self);
PyObject* SingleUsedArgument_GetNamedRightHandExpression_Py(PyObject* self, PyObject*);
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
PyObject* GetUsedArgInfoList(PyObject* node);
EXTKIT_FASTCALL(Py_GetUsedArgInfoList);
PyObject* FunctionParameterDef_GetNestedListNode(CNode* self);
PyObject* FunctionParameterDef_GetNestedListNode_Py(PyObject* self, PyObject*);
PyObject* FunctionParameterDef_GetNestedListNode(CNode* self);
PyObject* FunctionParameterDef_GetName(CNode* self);
PyObject* FunctionParameterDef_GetName_Py(PyObject* self, PyObject*);
PyObject* FunctionParameterDef_GetName(CNode* self);
PyObject* FunctionParameterDef_GetTypeExpr(CNode* self);
PyObject* FunctionParameterDef_GetTypeExpr_Py(PyObject* self, PyObject*);
PyObject* FunctionParameterDef_GetTypeExpr(CNode* self);

inline constexpr CFunctionParameterDef_vtab kFunctionParameterDefVtab = {
    kNodeVtab, FunctionParameterDef_GetNestedListNode, FunctionParameterDef_GetName,
    FunctionParameterDef_GetTypeExpr};
extern PyMethodDef gFunctionParameterDefMethods[];

PyObject* GetDefiningArgInfoList(PyObject* node);
EXTKIT_FASTCALL(Py_GetDefiningArgInfoList);
PyObject* FuncdefStmt_GetFunctionName(CNode* self);
PyObject* FuncdefStmt_GetParameters(CNode* self);
PyObject* FuncdefStmt_GetParameters_Py(PyObject* self, PyObject*);
PyObject* FuncdefStmt_GetParameters(CNode* self);
PyObject* FuncdefStmt_GetReturnType(CNode* self);
PyObject* FuncdefStmt_GetReturnType_Py(PyObject* self, PyObject*);
PyObject* FuncdefStmt_GetReturnType(CNode* self);
PyObject* FuncdefStmt_GetSuite(CNode* self);
PyObject* FuncdefStmt_GetSuite_Py(PyObject* self, PyObject*);
PyObject* FuncdefStmt_GetSuite(CNode* self);

inline constexpr CFuncdefStmt_vtab kFuncdefStmtVtab = {kNodeVtab, FuncdefStmt_GetFunctionName,
                                                FuncdefStmt_GetParameters,
                                                FuncdefStmt_GetReturnType, FuncdefStmt_GetSuite};
extern PyMethodDef gFuncdefStmtMethods[];
Py_ssize_t ExprStmt_GetEqualCount_Impl(CNode* self);
PyObject* ExprStmt_GetEqualCount_Py(PyObject* self, PyObject*);
Py_ssize_t ExprStmt_GetEqualCount(CNode* self);
PyObject* ExprStmt_GetAugAssignOp_Impl(CNode* self);
PyObject* ExprStmt_GetAugAssignOp_Py(PyObject* self, PyObject*);
PyObject* ExprStmt_GetAugAssignOp(CNode* self);
PyObject* ExprStmt_GetAnnotatedAssignNode_Impl(CNode* self);
PyObject* ExprStmt_GetAnnotatedAssignNode_Py(PyObject* self, PyObject*);
PyObject* ExprStmt_GetAnnotatedAssignNode(CNode* self);
PyObject* ExprStmt_GetInitialTestExpr_Impl(CNode* self);
PyObject* ExprStmt_GetInitialTestExpr_Py(PyObject* self, PyObject*);
PyObject* ExprStmt_GetInitialTestExpr(CNode* self);
PyObject* ExprStmt_GetPostEqualsTestExpr_Impl(CNode* self, Py_ssize_t arg);
EXTKIT_FASTCALL(ExprStmt_GetPostEqualsTestExpr_Py);
PyObject* ExprStmt_GetPostEqualsTestExpr(CNode* self, Py_ssize_t arg);

inline constexpr CExprStmt_vtab kExprStmtVtab = {
    kNodeVtab, ExprStmt_GetEqualCount, ExprStmt_GetAugAssignOp, ExprStmt_GetAnnotatedAssignNode,
    ExprStmt_GetInitialTestExpr, ExprStmt_GetPostEqualsTestExpr};
extern PyMethodDef gExprStmtMethods[];
PyObject* AnnotatedAssign_GetTypeHintNode_Impl(CNode* self);
PyObject* AnnotatedAssign_GetTypeHintNode_Py(PyObject* self, PyObject*);
PyObject* AnnotatedAssign_GetTypeHintNode(CNode* self);
PyObject* AnnotatedAssign_GetPostEqualsTestExpr_Impl(CNode* self);
PyObject* AnnotatedAssign_GetPostEqualsTestExpr_Py(PyObject* self, PyObject*);
PyObject* AnnotatedAssign_GetPostEqualsTestExpr(CNode* self);

inline constexpr CAnnotatedAssignNode_vtab kAnnotatedAssignVtab = {
    kNodeVtab, AnnotatedAssign_GetTypeHintNode, AnnotatedAssign_GetPostEqualsTestExpr};
extern PyMethodDef gAnnotatedAssignMethods[];
extern PyTypeObject gAsNameType;
PyObject* AsName_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
void AsName_tp_dealloc(PyObject* obj);
EXTKIT_FASTCALL(Py_ProcessAsNamesList);
EXTKIT_FASTCALL(Py_ProcessSingleModuleNameAs);
EXTKIT_FASTCALL(Py_TextForImportName);
EXTKIT_FASTCALL(Py_GetMatchingChildToken);
PyObject* ImportNames_GetAsNameList(PyObject* self, PyObject*);
extern PyMethodDef gImportNamesMethods[];
PyObject* FromImport_GetFromString(PyObject* self, PyObject*);
PyObject* FromImport_GetImportStar(PyObject* self, PyObject*);
PyObject* FromImport_GetAsNameList(PyObject* self, PyObject*);
extern PyMethodDef gFromImportMethods[];
PyObject* DelStmt_GetExpressions(CNode* self);
PyObject* DelStmt_GetExpressions_Py(PyObject* self, PyObject*);
PyObject* DelStmt_GetExpressions(CNode* self);

inline constexpr CDelStmt_vtab kDelStmtVtab = {kNodeVtab, DelStmt_GetExpressions};
extern PyMethodDef gDelStmtMethods[];
PyObject* NameListStmt_GetUtf8NameList_Impl(CNode* self);
PyObject* NameListStmt_GetUtf8NameList_Py(PyObject* self, PyObject*);
PyObject* NameListStmt_GetUtf8NameList(CNode* self);

inline constexpr CNameListStmt_vtab kNameListStmtVtab = {kNodeVtab, NameListStmt_GetUtf8NameList};
extern PyMethodDef gNameListStmtMethods[];
PyObject* ReturnStmt_GetValue_Impl(CNode* self);
PyObject* ReturnStmt_GetValue_Py(PyObject* self, PyObject*);
PyObject* ReturnStmt_GetValue(CNode* self);

inline constexpr CReturnStmt_vtab kReturnStmtVtab = {kNodeVtab, ReturnStmt_GetValue};
extern PyMethodDef gReturnStmtMethods[];
PyObject* ClassdefStmt_GetClassName(CNode* self);
PyObject* ClassdefStmt_GetClassName_Py(PyObject* self, PyObject*);
PyObject* ClassdefStmt_GetClassName(CNode* self);
PyObject* ClassdefStmt_GetBaseClassList(CNode* self);
PyObject* ClassdefStmt_GetBaseClassList_Py(PyObject* self, PyObject*);
PyObject* ClassdefStmt_GetBaseClassList(CNode* self);

inline constexpr CClassdefStmt_vtab kClassdefStmtVtab = {kNodeVtab, ClassdefStmt_GetClassName,
                                                  ClassdefStmt_GetBaseClassList};
extern PyMethodDef gClassdefStmtMethods[];
PyObject* SingleDecorator_GetDottedName(CNode* self);
PyObject* SingleDecorator_GetUsedArgList(CNode* self);

inline constexpr CSingleDecorator_vtab kSingleDecoratorVtab = {kNodeVtab, SingleDecorator_GetDottedName,
                                                        SingleDecorator_GetUsedArgList};
PyObject* TestExpressionStmt_GetTestExpression(CNode* self);
PyObject* TestExpressionStmt_GetTestExpression_Py(PyObject* self, PyObject*);
PyObject* TestExpressionStmt_GetTestExpression(CNode* self);

inline constexpr CTestExpressionStmt_vtab kTestExpressionStmtVtab = {
    kNodeVtab, TestExpressionStmt_GetTestExpression};
extern PyMethodDef gTestExpressionStmtMethods[];
PyObject* ForStmt_GetTarget_Impl(CNode* self);
PyObject* ForStmt_GetTarget_Py(PyObject* self, PyObject*);
PyObject* ForStmt_GetTarget(CNode* self);
PyObject* ForStmt_GetInExpression_Impl(CNode* self);
PyObject* ForStmt_GetInExpression_Py(PyObject* self, PyObject*);
PyObject* ForStmt_GetInExpression(CNode* self);
PyObject* ForStmt_GetBody_Impl(CNode* self);
PyObject* ForStmt_GetBody_Py(PyObject* self, PyObject*);
PyObject* ForStmt_GetBody(CNode* self);
PyObject* ForStmt_GetElseBody_Impl(CNode* self);
PyObject* ForStmt_GetElseBody_Py(PyObject* self, PyObject*);
PyObject* ForStmt_GetElseBody(CNode* self);

inline constexpr CForStmt_vtab kForStmtVtab = {kNodeVtab, ForStmt_GetTarget, ForStmt_GetInExpression,
                                        ForStmt_GetBody, ForStmt_GetElseBody};
extern PyMethodDef gForStmtMethods[];
PyObject* WithStmt_GetWithItems(CNode* self);

inline constexpr CWithStmt_vtab kWithStmtVtab = {kNodeVtab, WithStmt_GetWithItems};
PyObject* WithItem_GetExpression(CNode* self);
PyObject* WithItem_GetTarget(CNode* self);

inline constexpr CWithItem_vtab kWithItemVtab = {kNodeVtab, WithItem_GetExpression, WithItem_GetTarget};
PyObject* ExceptClause_GetExceptionType(CNode* self);
PyObject* ExceptClause_GetTarget(CNode* self);

inline constexpr CExceptClause_vtab kExceptClauseVtab = {kNodeVtab, ExceptClause_GetExceptionType,
                                                  ExceptClause_GetTarget};
PyObject* CaseStmt_GetPattern(CNode* self);
PyObject* CaseStmt_GetPattern_Py(PyObject* self, PyObject*);
PyObject* CaseStmt_GetPattern(CNode* self);
PyObject* CaseStmt_GetGuard(CNode* self);
PyObject* CaseStmt_GetGuard_Py(PyObject* self, PyObject*);
PyObject* CaseStmt_GetGuard(CNode* self);
PyObject* CaseStmt_GetBody(CNode* self);
PyObject* CaseStmt_GetBody_Py(PyObject* self, PyObject*);
PyObject* CaseStmt_GetBody(CNode* self);

inline constexpr CCaseStmt_vtab kCaseStmtVtab = {kNodeVtab, CaseStmt_GetPattern, CaseStmt_GetGuard,
                                          CaseStmt_GetBody};
extern PyMethodDef gCaseStmtMethods[];
PyObject* TypeParameter_GetPrefix_Impl(CNode* self);
PyObject* TypeParameter_GetPrefix_Py(PyObject* self, PyObject*);
PyObject* TypeParameter_GetPrefix(CNode* self);
Py_ssize_t TypeParameter_GetNameIndex_Impl(CNode* self);
PyObject* TypeParameter_GetNameIndex_Py(PyObject* self, PyObject*);
Py_ssize_t TypeParameter_GetNameIndex(CNode* self);
PyObject* TypeParameter_GetName_Impl(CNode* self);
PyObject* TypeParameter_GetName_Py(PyObject* self, PyObject*);
PyObject* TypeParameter_GetName(CNode* self);
PyObject* TypeParameter_GetNameNode_Impl(CNode* self);
PyObject* TypeParameter_GetNameNode_Py(PyObject* self, PyObject*);
PyObject* TypeParameter_GetNameNode(CNode* self);
PyObject* TypeParameter_GetSpecNode_Impl(CNode* self);
PyObject* TypeParameter_GetSpecNode_Py(PyObject* self, PyObject*);
PyObject* TypeParameter_GetSpecNode(CNode* self);
PyObject* TypeParameter_GetDefaultNode_Impl(CNode* self);
PyObject* TypeParameter_GetDefaultNode_Py(PyObject* self, PyObject*);
PyObject* TypeParameter_GetDefaultNode(CNode* self);

inline constexpr CTypeParameter_vtab kTypeParameterVtab = {
    kNodeVtab,
    TypeParameter_GetName,
    TypeParameter_GetNameNode,
    TypeParameter_GetPrefix,
    TypeParameter_GetNameIndex,
    TypeParameter_GetSpecNode,
    TypeParameter_GetDefaultNode};
extern PyMethodDef gTypeParameterMethods[];
extern PyMethodDef gWithTypeParametersMethods[];
PyObject* TypeAliasStmt_GetTypeParameters_Impl(CNode* self);
PyObject* TypeAliasStmt_GetTypeParameters_Py(PyObject* self, PyObject*);
PyObject* TypeAliasStmt_GetTypeParameters(CNode* self);
PyObject* TypeAliasStmt_GetAliasName_Impl(CNode* self);
PyObject* TypeAliasStmt_GetAliasName_Py(PyObject* self, PyObject*);
PyObject* TypeAliasStmt_GetAliasName(CNode* self);
PyObject* TypeAliasStmt_GetAliasDefinition_Impl(CNode* self);
PyObject* TypeAliasStmt_GetAliasDefinition_Py(PyObject* self, PyObject*);
PyObject* TypeAliasStmt_GetAliasDefinition(CNode* self);

inline constexpr CTypeAliasStmt_vtab kTypeAliasStmtVtab = {kNodeVtab, TypeAliasStmt_GetTypeParameters,
                                                    TypeAliasStmt_GetAliasName,
                                                    TypeAliasStmt_GetAliasDefinition};
extern PyMethodDef gTypeAliasStmtMethods[];
extern llparse::NodeConverterClass gNodeConverterClass;

PyObject* PGenAnalyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int PGenAnalyzer_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);
extern PyGetSetDef gPGenAnalyzerGetSet[];
extern stmtline::StmtLineClass gStmtLineClass;
PyObject* PGenAnalyzer_AnalyzeSingleLogical(CPGenAnalyzer* self, PyObject* logical,
                                            int in_async_def,
                                            const AnalyzeSingleLogicalArgs* opt);
extern CPGenAnalyzer_vtab gPGenAnalyzerVtab;
extern PyMethodDef gPGenAnalyzerMethods[];
extern PyObject* gDefaultGrammarFile;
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

struct CNodeFactory {
  PyObject_HEAD
  const CNodeFactory_vtab* vtab;
  PyObject* _fClassInfoList;     // list of CNodeClassInfo, indexed by node type
  PyObject* _fKeywordClassInfo;  // CNodeClassInfo of keyword leaves, or None
  PyObject* _fKeywords;          // membership only
  PyObject* _fOperatorStrToNumber;
  Py_ssize_t _fMaxDepth;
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
int NodeFactory_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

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
int TextIs(PyObject* tok, const char* text);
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
int Mc_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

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
int Parser_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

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
EXTKIT_FASTCALL(Py_DropSimpleParens);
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

struct CNodeWalker {
  PyObject_HEAD
  const CNodeWalker_vtab* vtab;
  PyObject* _fLogical;      // CStmtLine while walking, else None
  int _fLoadNameContext;
  int _fStoreWithinSubExpr;
  PyObject* _fLoadedNames;  // dict used as an ordered set: name -> ""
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

enum class ArgKind : uint8_t {
  kAny,    // any object
  kNode,   // an instance of `type`, or None
  kInstance,  // an instance of `type`
  kLine,   // a CStmtLine, or None
  kList,   // a list, or None
  kBytes,  // bytes, or None
  kStr,    // a str
  kInt,    // an integer
  kIndex,  // anything the index protocol converts (its own error otherwise)
};

struct ArgRule {
  ArgKind kind;
  PyTypeObject* type;
};

inline constexpr ArgRule kAnyArg{ArgKind::kAny, nullptr};
inline constexpr ArgRule kLineArg{ArgKind::kLine, nullptr};
inline constexpr ArgRule kIndexArg{ArgKind::kIndex, nullptr};
constexpr ArgRule NodeArg(PyTypeObject& type) { return {ArgKind::kNode, &type}; }
constexpr ArgRule InstanceArg(PyTypeObject& type) { return {ArgKind::kInstance, &type}; }
bool CheckWalkerArg(PyObject* o, const ArgRule& rule, const char* name);

// An argument as the operation's C type; an optional one not given is its default
// (None, false).
inline bool ConvertWalkerArg(PyObject* o, PyObject** out) {
  *out = o ? o : Py_None;
  return true;
}
inline bool ConvertWalkerArg(PyObject* o, int* out) {
  const int truth = o ? PyObject_IsTrue(o) : 0;
  if (truth < 0) return false;
  *out = truth;
  return true;
}
inline bool ConvertWalkerArg(PyObject* o, Py_ssize_t* out) { return extkit::ToSsize(o, out); }

template <size_t I, class T>
struct WalkerArgSlot {
  T value;
};
template <class Seq, class... A>
struct WalkerArgValues;
template <size_t... I, class... A>
struct WalkerArgValues<std::index_sequence<I...>, A...> : WalkerArgSlot<I, A>... {};

constexpr size_t CountNames(const char* const* names) {
  size_t n = 0;
  while (names[n]) ++n;
  return n;
}

template <class Fn>
struct WalkerOpTraits;
template <class Self, class... A>
struct WalkerOpTraits<PyObject* (*)(Self*, A...)> {
  using Object = Self;
  static constexpr size_t kCount = sizeof...(A);

  template <class Op, size_t... I>
  static PyObject* Call(Self* walker, Op op, PyObject* const* a, std::index_sequence<I...>) {
    WalkerArgValues<std::index_sequence<I...>, A...> values{};
    if (!(ConvertWalkerArg(a[I], &static_cast<WalkerArgSlot<I, A>&>(values).value) && ...)) {
      return nullptr;
    }
    return op(walker, static_cast<WalkerArgSlot<I, A>&>(values).value...);
  }
};

// The table an operation is read from: the class's own, or the derived one of the
// type-hint walker (declared with that class).
inline const CNodeWalker_vtab* OpsOf(CNodeWalker* walker) { return walker->vtab; }

// The table class of a pointer to one of its members.
template <class Member>
struct MemberOwner;
template <class T, class Owner>
struct MemberOwner<T Owner::*> {
  using type = Owner;
  using member = T;
};

template <extkit::FixedName Func, auto Member, const char* const* Names, int Required,
          ArgRule... Rules>
PyObject* WalkerForm(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  using Traits = WalkerOpTraits<typename MemberOwner<decltype(Member)>::member>;
  using Object = typename Traits::Object;
  constexpr size_t kCount = Traits::kCount;
  static_assert(sizeof...(Rules) == kCount, "one argument kind per argument");
  static_assert(CountNames(Names) == kCount, "one name per argument");
  static const extkit::Params kParams{Func.text, Names, Required};
  constexpr ArgRule kRules[] = {Rules...};
  PyObject* a[kCount];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  for (size_t i = 0; i < kCount; ++i) {
    if (a[i] && !CheckWalkerArg(a[i], kRules[i], Names[i])) return nullptr;
  }
  auto* walker = reinterpret_cast<Object*>(self);
  // Our own reference: an operation may run Python code that drops the caller's.
  Ref hold = Ref::borrow(self);
  return Traits::Call(walker, OpsOf(walker)->*Member, a, std::make_index_sequence<kCount>{});
}

#define TREEPROBE_FORM(table, op, names, required, doc, ...)                         \
  {#op, AsPyCFunction(&WalkerForm<#op, &table::op, names, required, __VA_ARGS__>),   \
   METH_FASTCALL | METH_KEYWORDS, doc}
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
  PyObject* _fNodeStack;  // the nodes whose visits are open, root first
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
inline PyObject* AsObject(CDispatchWalker* w) { return reinterpret_cast<PyObject*>(w); }
inline PyObject* AsObject(CTypeHintWalker* w) { return reinterpret_cast<PyObject*>(w); }
inline const CTypeHintWalker_vtab* HintOps(CTypeHintWalker* self) {
  return static_cast<const CTypeHintWalker_vtab*>(self->base.vtab);
}
PyObject* RaiseLineSyntaxError(const char* msg, PyObject* logical, PyObject* context,
                               PyObject* pos_info = nullptr);
int PublishDispatchWalker(PyObject* m);

inline const CTypeHintWalker_vtab* OpsOf(CTypeHintWalker* walker) { return HintOps(walker); }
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
int Analyzer_tp_init(PyObject* obj, PyObject* args, PyObject* kwds);

using AnalyzerGc =
    extkit::GcFields<&CPGenAnalyzerImpl::_fLogicalParser, &CPGenAnalyzerImpl::_fNodeWalker,
                     &CPGenAnalyzerImpl::_fTypeHintWalker>;
extern PyMemberDef gPGenAnalyzerImplMembers[];
extern PyMethodDef gPGenAnalyzerImplMethods[];
void FillDerivedAnalyzerTables();
extern PyMethodDef gPendingFunctions[];
}  // namespace treeprobe
