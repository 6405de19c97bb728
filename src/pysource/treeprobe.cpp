// pysource.treeprobe: the syntax-tree node model of one logical line (class records,
// nodes, their free lists and the node classes of the grammar's rules), the parser
// driver, the node-to-text converter, the scope-facts and type-hint walkers and the
// analyzer that runs them over each line; every class with its method table, the
// export and import tables and the module's constants.
#include "pysource/treeprobe.h"

#include <climits>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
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
namespace {

using extkit::Ref;
using extkit::gDebugChecks;

// ---------------------------------------------------------------------------
// Type objects, in the order the module creates them.  A class that Python code may
// derive from carries Py_TPFLAGS_BASETYPE; the others are final.

constexpr unsigned long kNodeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
constexpr unsigned long kOpenNodeFlags = kNodeFlags | Py_TPFLAGS_BASETYPE;

#define TREEPROBE_TYPE(var, name, size, flags) \
  PyTypeObject var = extkit::StaticType("pysource.treeprobe." name, size, flags)

TREEPROBE_TYPE(gNodeClassInfoType, "CNodeClassInfo", sizeof(CNodeClassInfo),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gNodeType, "CNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExpressionType, "CExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomType, "CAtom", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gTrailerType, "CTrailer", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gOperatorExpressionType, "COperatorExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomWithTrailersType, "CAtomWithTrailers", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomExprType, "CAtomExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gPGenAnalyzerType, "CPGenAnalyzer", sizeof(CPGenAnalyzer),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gNodeToTextConverterType, "CNodeToTextConverter", sizeof(CNodeToTextConverter),
               Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gStmtType, "CStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gIfElseExpressionType, "CIfElseExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gStarExpressionType, "CStarExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gImportNamesStmtType, "CImportNamesStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gFromImportStmtType, "CFromImportStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gSingleUsedArgumentNodeType, "CSingleUsedArgumentNode", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gFunctionParameterDefType, "CFunctionParameterDef", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gDefiningArglistNodeType, "CDefiningArglistNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gUsedArglistNodeType, "CUsedArglistNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gParametersNodeType, "CParametersNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gClassdefStmtType, "CClassdefStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gFuncdefStmtType, "CFuncdefStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gIfStmtType, "CIfStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gMatchStmtType, "CMatchStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gCaseStmtType, "CCaseStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gPatternNodeType, "CPatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gSequencePatternNodeType, "CSequencePatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gMappingPatternNodeType, "CMappingPatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gClassArgumentPatternNodeType, "CClassArgumentPatternNode", sizeof(CNode),
               kNodeFlags);
TREEPROBE_TYPE(gClassPatternNodeType, "CClassPatternNode", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gDelStmtType, "CDelStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gSingleDecoratorType, "CSingleDecorator", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gDottedNameType, "CDottedName", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gMultipleDecoratorsType, "CMultipleDecorators", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gLambdaExprType, "CLambdaExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gGlobalStmtType, "CGlobalStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNonlocalStmtType, "CNonlocalStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gForStmtType, "CForStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithStmtType, "CWithStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithItemType, "CWithItem", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gPassStmtType, "CPassStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExceptClauseType, "CExceptClause", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExprStmtType, "CExprStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAnnotatedAssignNodeType, "CAnnotatedAssignNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gBinaryOpType, "CBinaryOp", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTestExprType, "CTestExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gReturnStmtType, "CReturnStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gYieldExprType, "CYieldExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gYieldArgType, "CYieldArg", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTestListStarExprType, "CTestListStarExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNameLiteralType, "CNameLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gKeywordLiteralType, "CKeywordLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gCompForNodeType, "CCompForNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gListmakerNodeType, "CListmakerNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gPowerType, "CPower", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gNumberLiteralType, "CNumberLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gStringLiteralType, "CStringLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gFactorExprType, "CFactorExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNamedExprType, "CNamedExpr", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gTypeParameterType, "CTypeParameter", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithTypeParametersType, "CWithTypeParameters", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTypeAliasStmtType, "CTypeAliasStmt", sizeof(CNode), kOpenNodeFlags);

// ---------------------------------------------------------------------------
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
Names S;

// Functions imported from other modules at load.
symrec::ObjectForStringLiteral_fn* gObjectForStringLiteral = nullptr;

// ---------------------------------------------------------------------------
// Small helpers.

inline PyObject* AsObject(CNode* n) { return reinterpret_cast<PyObject*>(n); }
inline CNode* AsNode(PyObject* o) { return reinterpret_cast<CNode*>(o); }
inline bool IsA(PyObject* o, PyTypeObject& type) { return PyObject_TypeCheck(o, &type); }

template <class F>
PyCFunction AsPyCFunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyObject* NoneResult() { Py_RETURN_NONE; }
PyObject* TruthObject(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }
PyObject* SsizeObject(Py_ssize_t r) {
  return r == -2 && PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(r);
}
PyObject* Ucs4Object(Py_UCS4 r) {
  return r == static_cast<Py_UCS4>(-1) && PyErr_Occurred() ? nullptr : PyUnicode_FromOrdinal(r);
}

// The short class name, as type.__name__ gives it.
PyObject* ClassName(PyObject* o) { return PyType_GetName(Py_TYPE(o)); }

bool Matches(PyObject* text, PyObject* literal) {
  return text != Py_None && PyUnicode_Check(text) && PyUnicode_Compare(text, literal) == 0;
}

// Whether a node's fText equals `text` as text comparison goes: None equals None only.
bool TextEquals(PyObject* node_text, PyObject* text) {
  if (text == Py_None || node_text == Py_None) return node_text == text;
  return PyUnicode_Compare(node_text, text) == 0;
}

void RaiseNoAttribute(const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

void RaiseNotSubscriptable() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
}

void RaiseListIndex() { PyErr_SetString(PyExc_IndexError, "list index out of range"); }

// Child `i` of `self`, indexed as a Python list is (negative from the end); borrowed.
// A missing child list or an index outside it raises as list indexing does.
PyObject* ChildAt(CNode* self, Py_ssize_t i) {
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
Py_ssize_t ChildListLen(CNode* self) {
  if (self->fChildren == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  return PyList_GET_SIZE(self->fChildren);
}

// `o` when it is a node (or None when `none_ok`), else TypeError; borrowed.
PyObject* CheckNode(PyObject* o, PyTypeObject& type = gNodeType, bool none_ok = true) {
  if (!o) return nullptr;
  if ((none_ok && o == Py_None) || PyObject_TypeCheck(o, &type)) return o;
  extkit::RaiseCannotConvert(o, type.tp_name);
  return nullptr;
}

// A new reference to child `i` checked to be a node or None.
PyObject* NodeChild(CNode* self, Py_ssize_t i, PyTypeObject& type = gNodeType) {
  return Py_XNewRef(CheckNode(ChildAt(self, i), type));
}

// The fText of `o`, which must be a node; borrowed.  None raises as attribute access
// on None does.
PyObject* TextOf(PyObject* o) {
  if (o == Py_None) {
    RaiseNoAttribute("fText");
    return nullptr;
  }
  if (!CheckNode(o, gNodeType, false)) return nullptr;
  return AsNode(o)->fText;
}

// Conversions of a Python redefinition's result to the type the table entry declares.
PyObject* ResultAny(Ref r) { return r.release(); }
PyObject* ResultNode(Ref r) { return Py_XNewRef(CheckNode(r.get())); }
PyObject* ResultExpr(Ref r) { return Py_XNewRef(CheckNode(r.get(), gExpressionType)); }
PyObject* ResultStr(Ref r) {
  if (!r) return nullptr;
  if (r.get() != Py_None && !PyUnicode_CheckExact(r.get())) {
    extkit::RaiseExpected("str", r.get());
    return nullptr;
  }
  return r.release();
}
PyObject* ResultList(Ref r) {
  if (!r) return nullptr;
  if (r.get() != Py_None && !PyList_CheckExact(r.get())) {
    extkit::RaiseExpected("list", r.get());
    return nullptr;
  }
  return r.release();
}
Py_ssize_t ResultSsize(Ref r) {
  if (!r) return -2;
  const Py_ssize_t v = PyNumber_AsSsize_t(r.get(), PyExc_OverflowError);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}
int ResultTruth(Ref r) {
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}
Py_UCS4 ResultUcs4(Ref r) {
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
PyObject* Redefinition(CNode* self, PyObject* name, PyCFunction impl) {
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

// ---------------------------------------------------------------------------
// CNodeClassInfo.

PyObject* ClassInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeClassInfo*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->fCls = Py_NewRef(Py_None);
  self->fName = Py_NewRef(Py_None);
  self->fFirstFree = Py_NewRef(Py_None);
  self->fNodeType = 0;
  return reinterpret_cast<PyObject*>(self);
}

int ClassInfo_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"cls", "nodetype", "name", nullptr};
  static const extkit::Params kParams{"CNodeClassInfo", kNames, 3};
  PyObject* a[3];
  long long nodetype;
  if (!extkit::ParseInitArgs(kParams, args, kwds, a) ||
      !extkit::ToSignedInRange(a[1], INT_MIN, INT_MAX, "int", &nodetype) ||
      !extkit::CheckExactArg(a[2], &PyUnicode_Type, "name", true)) {
    return -1;
  }
  auto* self = reinterpret_cast<CNodeClassInfo*>(obj);
  extkit::SetField(self->fCls, a[0]);
  self->fNodeType = static_cast<int32_t>(nodetype);
  extkit::SetField(self->fName, a[2]);
  extkit::SetField(self->fFirstFree, Py_None);
  return 0;
}

// The name takes no part in a cycle: only the class and the free list are shown to the
// collector, and breaking a cycle stores None in them.
using ClassInfoGc = extkit::GcFields<&CNodeClassInfo::fCls, &CNodeClassInfo::fFirstFree>;

int ClassInfo_tp_clear(PyObject* obj) {
  auto* self = reinterpret_cast<CNodeClassInfo*>(obj);
  extkit::SetField(self->fCls, Py_None);
  extkit::SetField(self->fFirstFree, Py_None);
  return 0;
}

// A free list can be long; the interpreter defers the release of collected objects
// nested deeply, so dropping one does not recurse once per node.
void ClassInfo_tp_dealloc(PyObject* obj) {
  PyObject_GC_UnTrack(obj);
  auto* self = reinterpret_cast<CNodeClassInfo*>(obj);
  Py_CLEAR(self->fCls);
  Py_CLEAR(self->fName);
  Py_CLEAR(self->fFirstFree);
  Py_TYPE(obj)->tp_free(obj);
}

// ---------------------------------------------------------------------------
// CNode: construction, collection and release, shared by every node class.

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
  return AsObject(self);
}

int Node_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"cls_info", nullptr};
  static const extkit::Params kParams{"CNode", kNames, 0};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  PyObject* cls_info = a[0] ? a[0] : Py_None;
  if (!extkit::CheckInstanceArg(cls_info, &gNodeClassInfoType, "cls_info", true)) return -1;
  CNode* self = AsNode(obj);
  extkit::SetField(self->fText, Py_None);
  extkit::SetField(self->fChildren, Py_None);
  extkit::SetField(self->fContext, Py_None);
  extkit::SetField(self->fClsInfo, cls_info);
  extkit::SetField(self->fNextFree, Py_None);
  return 0;
}

// The text takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using NodeGc =
    extkit::GcFields<&CNode::fChildren, &CNode::fContext, &CNode::fClsInfo, &CNode::fNextFree>;

int Node_tp_clear(PyObject* obj) {
  CNode* self = AsNode(obj);
  extkit::SetField(self->fChildren, Py_None);
  extkit::SetField(self->fContext, Py_None);
  extkit::SetField(self->fClsInfo, Py_None);
  extkit::SetField(self->fNextFree, Py_None);
  return 0;
}

void Node_tp_dealloc(PyObject* obj) {
  PyObject_GC_UnTrack(obj);
  CNode* self = AsNode(obj);
  Py_CLEAR(self->fChildren);
  Py_CLEAR(self->fText);
  Py_CLEAR(self->fContext);
  Py_CLEAR(self->fClsInfo);
  Py_CLEAR(self->fNextFree);
  Py_TYPE(obj)->tp_free(obj);
}

PyMemberDef gNodeMembers[] = {
    {"fChildren", Py_T_OBJECT_EX, offsetof(CNode, fChildren), Py_READONLY,
     "The children in token order; None for a leaf."},
    {"fText", Py_T_OBJECT_EX, offsetof(CNode, fText), Py_READONLY,
     "The token text of a leaf; None for an inner node."},
    {"fContext", Py_T_OBJECT_EX, offsetof(CNode, fContext), Py_READONLY,
     "The context the parser gave with the token: its index in the line."},
    {"fClsInfo", Py_T_OBJECT_EX, offsetof(CNode, fClsInfo), Py_READONLY,
     "The class record the node was made for; None for a node made without one."},
    {"fNextFree", Py_T_OBJECT_EX, offsetof(CNode, fNextFree), Py_READONLY,
     "The next node on the free list while this one is on it."},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// CNode operations.

TREEPROBE_OP0(Py_ssize_t, Node_GetChildCount, GetChildCount, ResultSsize, SsizeObject)
Py_ssize_t Node_GetChildCount_Impl(CNode* self) { return _GetChildCount(self); }

// Child `i` as GetChild and GetChildText find it: None past the last child and for a
// leaf; borrowed.
PyObject* ReachChild(CNode* self, Py_ssize_t i) {
  if (self->fChildren == Py_None || i >= PyList_GET_SIZE(self->fChildren)) return Py_None;
  return ChildAt(self, i);
}

TREEPROBE_OP1(PyObject*, Node_GetChildText, GetChildText, "child_i", ResultStr, AsIs)
PyObject* Node_GetChildText_Impl(CNode* self, Py_ssize_t child_i) {
  if (self->fChildren == Py_None || child_i >= PyList_GET_SIZE(self->fChildren)) {
    return NoneResult();
  }
  return Py_XNewRef(TextOf(ChildAt(self, child_i)));
}

TREEPROBE_OP1(PyObject*, Node_GetChild, GetChild, "child_i", ResultNode, AsIs)
PyObject* Node_GetChild_Impl(CNode* self, Py_ssize_t child_i) {
  return Py_XNewRef(CheckNode(ReachChild(self, child_i)));
}

TREEPROBE_OP0(PyObject*, Node_GetStateName, GetStateName, ResultAny, AsIs)
PyObject* Node_GetStateName_Impl(CNode* self) {
  if (self->fClsInfo != Py_None) {
    return Py_NewRef(reinterpret_cast<CNodeClassInfo*>(self->fClsInfo)->fName);
  }
  return ClassName(AsObject(self));
}

int DoesChildTextMatch_Impl(CNode* self, PyObject* text) {
  if (self->fChildren == Py_None) return 0;
  Ref children = Ref::borrow(self->fChildren);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child_text = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!child_text) return -2;
    if (TextEquals(child_text, text)) return 1;
  }
  return 0;
}

EXTKIT_FASTCALL(Node_DoesChildTextMatch_Py) {
  static const char* const kNames[] = {"text", nullptr};
  static const extkit::Params kParams{"_DoesChildTextMatch", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyUnicode_Type, "text", true)) {
    return nullptr;
  }
  return TruthObject(DoesChildTextMatch_Impl(AsNode(self), a[0]));
}

int Node_DoesChildTextMatch(CNode* self, PyObject* text) {
  Ref redef(Redefinition(self, S._DoesChildTextMatch, AsPyCFunction(Node_DoesChildTextMatch_Py)));
  if (redef) return ResultTruth(Ref(PyObject_CallOneArg(redef.get(), text)));
  if (PyErr_Occurred()) return -2;
  return DoesChildTextMatch_Impl(self, text);
}

// "0x..." as Python's hex() writes a node's identity.
PyObject* NodeRepr(PyObject* obj) {
  CNode* self = AsNode(obj);
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  Ref state(self->vtab->GetStateName(self));
  if (!state) return nullptr;
  return PyUnicode_FromFormat("<%U at 0x%zx: state=%S, text=%R>", cls.get(),
                              reinterpret_cast<size_t>(obj), state.get(), self->fText);
}

// Short helpers over the table of any node.
inline Py_ssize_t CountOf(CNode* n) { return n->vtab->GetChildCount(n); }
inline PyObject* ChildTextOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChildText(n, i); }
inline PyObject* ChildOf(CNode* n, Py_ssize_t i) { return n->vtab->GetChild(n, i); }

// Whether the text of child `i` (through the table) equals `literal`: 1, 0 or -2.
int ChildTextIs(CNode* n, Py_ssize_t i, PyObject* literal) {
  Ref text(ChildTextOf(n, i));
  if (!text) return -2;
  return Matches(text.get(), literal);
}

constexpr CNode_vtab kNodeVtab = {Node_GetChildCount,
                              _GetChildCount,
                              Node_GetChildText,
                              _GetChildText,
                              Node_GetChild,
                              Node_GetStateName,
                              Node_DoesChildTextMatch};

#define TREEPROBE_NODE_METHODS                                      \
  TREEPROBE_NOARGS("GetChildCount", Node_GetChildCount),            \
  TREEPROBE_ONEARG("GetChildText", Node_GetChildText),              \
  TREEPROBE_ONEARG("GetChild", Node_GetChild),                      \
  TREEPROBE_NOARGS("GetStateName", Node_GetStateName),              \
  TREEPROBE_ONEARG("_DoesChildTextMatch", Node_DoesChildTextMatch)

PyMethodDef gNodeMethods[] = {TREEPROBE_NODE_METHODS, TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Recycling and the tree functions.

PyObject* FinishedWithNodeImpl(CNode* node, Py_ssize_t depth) {
  if (!node || AsObject(node) == Py_None) {
    RaiseNoAttribute("fClsInfo");
    return nullptr;
  }
  if (!CheckNode(AsObject(node), gNodeType, false)) return nullptr;
  if (depth > kMaxNodeDepth) {
    Ref r(PyObject_CallOneArg(S.builtin_print, S.depth_too_great));
    if (!r) return nullptr;
    return NoneResult();
  }
  if (node->fClsInfo != Py_None) {
    auto* info = reinterpret_cast<CNodeClassInfo*>(node->fClsInfo);
    extkit::SetField(node->fNextFree, info->fFirstFree);
    extkit::SetField(info->fFirstFree, AsObject(node));
  }
  if (node->fChildren != Py_None) {
    Ref children = Ref::borrow(node->fChildren);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
      // Held: the depth message runs Python code, which may change the list.
      Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
      Ref r(FinishedWithNodeImpl(AsNode(child.get()), depth + 1));
      if (!r) return nullptr;
    }
    extkit::SetField(node->fChildren, Py_None);
  }
  extkit::SetField(node->fText, Py_None);
  extkit::SetField(node->fContext, Py_None);
  return NoneResult();
}

// The last descendant of `node` through last children, or `node` itself; a new
// reference (None for None).
PyObject* FindLastNode(PyObject* node) {
  if (node == Py_None) return NoneResult();
  Ref current = Ref::borrow(node);
  for (;;) {
    CNode* n = AsNode(current.get());
    const Py_ssize_t count = CountOf(n);
    if (count == -2) return nullptr;
    if (count == 0 || n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) == 0) break;
    PyObject* last = PyList_GET_ITEM(n->fChildren, PyList_GET_SIZE(n->fChildren) - 1);
    if (last == Py_None) break;
    if (!CheckNode(last)) return nullptr;
    current = Ref::borrow(last);
  }
  return current.release();
}

Py_ssize_t GetTokenEndIndex(PyObject* node) {
  if (node == Py_None) {
    RaiseNoAttribute("GetChildCount");
    return -2;
  }
  Ref current = Ref::borrow(node);
  for (;;) {
    CNode* n = AsNode(current.get());
    const Py_ssize_t count = CountOf(n);
    if (count == -2) return -2;
    if (count == 0) break;
    PyObject* last = CheckNode(ChildAt(n, -1));
    if (!last) return -2;
    if (last == Py_None) {
      RaiseNoAttribute("GetChildCount");
      return -2;
    }
    current = Ref::borrow(last);
  }
  Ref one(PyLong_FromLong(1));
  if (!one) return -2;
  Ref end(PyNumber_Add(AsNode(current.get())->fContext, one.get()));
  if (!end) return -2;
  const Py_ssize_t v = PyNumber_AsSsize_t(end.get(), PyExc_OverflowError);
  return v == -1 && PyErr_Occurred() ? -2 : v;
}

// Parses the one argument `node` of a module function: a node (an instance of `type`)
// or None.
bool ParseNodeArg(const char* func, PyTypeObject& type, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, PyObject** node, const char* name = "node") {
  const char* const names[] = {name, nullptr};
  const extkit::Params params{func, names, 1};
  return extkit::ParseArgs(params, args, nargs, kwnames, node) &&
         extkit::CheckInstanceArg(*node, &type, name, true);
}

EXTKIT_FASTCALL(Py_FindLastNode) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("_FindLastNode", gNodeType, args, nargs, kwnames, &node)) return nullptr;
  return FindLastNode(node);
}

EXTKIT_FASTCALL(Py_NotCompiledFinishedWithNode) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"NotCompiledFinishedWithNode", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  if (a[0] != Py_None && !CheckNode(a[0], gNodeType, false)) return nullptr;
  return FinishedWithNodeImpl(AsNode(a[0]), 0);
}

EXTKIT_FASTCALL(Py_GetTokenEndIndex) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("GetTokenEndIndex", gNodeType, args, nargs, kwnames, &node)) return nullptr;
  return SsizeObject(GetTokenEndIndex(node));
}

// ---------------------------------------------------------------------------
// Method tables of the classes below, declared here so that each class's operations
// can test for the others.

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

// ---------------------------------------------------------------------------
// CExpression: no sub-expressions unless the class says otherwise.

TREEPROBE_OP1(PyObject*, Expression_GetSubExpr, GetSubExpr, "i", ResultExpr, AsIs)
PyObject* Expression_GetSubExpr_Impl(CNode*, Py_ssize_t) { return NoneResult(); }

TREEPROBE_OP0(Py_ssize_t, Expression_GetSubExprCount, GetSubExprCount, ResultSsize, SsizeObject)
Py_ssize_t Expression_GetSubExprCount_Impl(CNode*) { return 0; }

constexpr CExpression_vtab kExpressionVtab = {kNodeVtab, Expression_GetSubExpr,
                                              Expression_GetSubExprCount};

PyMethodDef gExpressionMethods[] = {TREEPROBE_ONEARG("GetSubExpr", Expression_GetSubExpr),
                                    TREEPROBE_NOARGS("GetSubExprCount", Expression_GetSubExprCount),
                                    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CAtom: bracketed forms, displays and runs of strings.

enum class Bracket { kError, kOther, kSquare, kBrace, kParen };

Bracket InitialBracketOf(CNode* self) {
  if (_GetChildCount(self) == 0) {
    PyErr_SetString(PyExc_ValueError, "Atom node with no children");
    return Bracket::kError;
  }
  PyObject* text = TextOf(ChildAt(self, 0));
  if (!text) return Bracket::kError;
  if (Matches(text, S.lsqb)) return Bracket::kSquare;
  if (Matches(text, S.lbrace)) return Bracket::kBrace;
  if (Matches(text, S.lpar)) return Bracket::kParen;
  return Bracket::kOther;
}

TREEPROBE_FINAL0(PyObject*, Atom_GetInitialBracket, AsIs)
PyObject* Atom_GetInitialBracket(CNode* self) {
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b == Bracket::kOther) return NoneResult();
  return Py_NewRef(AsNode(ChildAt(self, 0))->fText);
}

// The contents node of a three-child atom; borrowed.  Callers that run Python code
// (a redefined operation) hold it first: that code may change the atom's child list.
PyObject* ContentsOf(CNode* self) { return CheckNode(ChildAt(self, 1)); }

TREEPROBE_FINAL0(int, Atom_IsComprehension, TruthObject)
int Atom_IsComprehension(CNode* self) {
  if (_GetChildCount(self) != 3) return 0;
  PyObject* contents = ContentsOf(self);
  if (!contents) return -2;
  if (contents == Py_None || AsNode(contents)->fChildren == Py_None) return 0;
  PyObject* c = AsNode(contents)->fChildren;
  const Py_ssize_t n = PyList_GET_SIZE(c);
  return (n > 1 && IsA(PyList_GET_ITEM(c, 1), gCompForNodeType)) ||
         (n > 3 && IsA(PyList_GET_ITEM(c, 3), gCompForNodeType));
}

TREEPROBE_FINAL0(int, Atom_IsLiteral, TruthObject)
int Atom_IsLiteral(CNode* self) {
  const int r = Atom_IsComprehension(self);
  return r < 0 ? r : !r;
}

TREEPROBE_FINAL0(Py_ssize_t, Atom_GetSubExprCount, SsizeObject)
Py_ssize_t Atom_GetSubExprCount(CNode* self) {
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (_GetChildCount(self) != 3 || (b != Bracket::kParen && b != Bracket::kSquare)) return 0;
  const int literal = Atom_IsLiteral(self);
  if (literal <= 0) return literal < 0 ? -2 : 0;
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return -2;
  if (IsA(contents, gExpressionType)) {
    // A display inside a list display is that list's one element; inside
    // parentheses it is the parenthesised value itself.
    if (b == Bracket::kSquare && IsA(contents, gAtomType)) return 1;
    const Py_ssize_t n = VT<CExpression_vtab>(contents)->GetSubExprCount(AsNode(contents));
    if (n != 0) return n;
    return b == Bracket::kSquare ? 1 : 0;
  }
  if (IsA(contents, gListmakerNodeType)) {
    return VT<CListmakerNode_vtab>(contents)->GetSubExprCount(AsNode(contents));
  }
  return 0;
}

TREEPROBE_FINAL1(PyObject*, Atom_GetSubExpr, GetSubExpr, "i", AsIs)
PyObject* Atom_GetSubExpr(CNode* self, Py_ssize_t i) {
  const Py_ssize_t count = Atom_GetSubExprCount(self);
  if (count == -2) return nullptr;
  if (count == 0) return NoneResult();
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return nullptr;
  CNode* m = AsNode(contents);
  if (IsA(contents, gExpressionType)) {
    const Bracket b = InitialBracketOf(self);
    if (b == Bracket::kError) return nullptr;
    if (b == Bracket::kSquare && IsA(contents, gAtomType)) {
      return i == 0 ? Py_NewRef(contents) : NoneResult();
    }
    if (i == 0) {
      const Py_ssize_t n = VT<CExpression_vtab>(m)->GetSubExprCount(m);
      if (n == -2) return nullptr;
      if (n == 0) return Py_NewRef(contents);
    }
    return VT<CExpression_vtab>(m)->GetSubExpr(m, i);
  }
  if (IsA(contents, gListmakerNodeType)) return VT<CListmakerNode_vtab>(m)->GetSubExpr(m, i);
  return NoneResult();
}

TREEPROBE_FINAL0(int, Atom_IsTwoPlusStringLiterals, TruthObject)
int Atom_IsTwoPlusStringLiterals(CNode* self) {
  if (_GetChildCount(self) < 1) return 0;
  return IsA(PyList_GET_ITEM(self->fChildren, 0), gStringLiteralType);
}

// Whether a braced atom is a set display: 1, 0 or -2.  A contents node that is an
// expression is the display's only member, whatever its own children; otherwise the
// contents are the entries, and a ":" or a "**" among them makes a dict display.
int IsSetLiteralImpl(CNode* self) {
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (b != Bracket::kBrace || _GetChildCount(self) != 3) return 0;
  PyObject* contents = ContentsOf(self);
  if (!contents) return -2;
  if (contents == Py_None || AsNode(contents)->fChildren == Py_None) return 1;
  if (IsA(contents, gExpressionType)) return 1;
  Ref entries = Ref::borrow(AsNode(contents)->fChildren);
  for (Py_ssize_t p = 0; p < PyList_GET_SIZE(entries.get()); ++p) {
    PyObject* text = TextOf(PyList_GET_ITEM(entries.get(), p));
    if (!text) return -2;
    if (Matches(text, S.colon) || Matches(text, S.doublestar)) return 0;
  }
  return 1;
}

TREEPROBE_FINAL0(int, Atom_IsSetLiteral, TruthObject)
int Atom_IsSetLiteral(CNode* self) { return IsSetLiteralImpl(self); }

TREEPROBE_FINAL0(PyObject*, Atom_GetDictLiteralPairList, AsIs)
PyObject* Atom_GetDictLiteralPairList(CNode* self) {
  const int literal = Atom_IsLiteral(self);
  if (literal < 0) return nullptr;
  if (!literal) return NoneResult();
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b != Bracket::kBrace) return NoneResult();
  const int is_set = IsSetLiteralImpl(self);
  if (is_set < 0) return nullptr;
  if (is_set) return NoneResult();
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  if (_GetChildCount(self) != 3) return pairs.release();
  Ref contents(Node_GetChild(self, 1));
  if (!contents) return nullptr;
  CNode* m = AsNode(contents.get());
  for (Py_ssize_t p = 0;;) {
    const Py_ssize_t n = CountOf(m);
    if (n == -2) return nullptr;
    if (p >= n) break;
    if (p + 2 >= n) return NoneResult();
    const int colon = ChildTextIs(m, p + 1, S.colon);
    if (colon < 0) return nullptr;
    if (!colon) return NoneResult();
    Ref key(ChildOf(m, p));
    Ref value(key ? ChildOf(m, p + 2) : nullptr);
    if (!value) return nullptr;
    Ref pair(PyTuple_Pack(2, key.get(), value.get()));
    if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
    p += 3;
    const int comma = ChildTextIs(m, p, S.comma);
    if (comma < 0) return nullptr;
    if (comma) ++p;
  }
  return pairs.release();
}

TREEPROBE_FINAL0(PyObject*, Atom_GetSetLiteralMemberList, AsIs)
PyObject* Atom_GetSetLiteralMemberList(CNode* self) {
  const int is_set = IsSetLiteralImpl(self);
  if (is_set < 0) return nullptr;
  if (!is_set) return NoneResult();
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return nullptr;
  if (b != Bracket::kBrace) return NoneResult();
  Ref members(PyList_New(0));
  if (!members) return nullptr;
  if (_GetChildCount(self) != 3) return members.release();
  Ref contents(Node_GetChild(self, 1));
  if (!contents) return nullptr;
  CNode* m = AsNode(contents.get());
  const Py_ssize_t count = CountOf(m);
  if (count == -2) return nullptr;
  // A lone member is the contents node itself, leaf or expression.
  if (count == 0 || IsA(contents.get(), gExpressionType)) {
    if (PyList_Append(members.get(), contents.get()) < 0) return nullptr;
    return members.release();
  }
  for (Py_ssize_t p = 0;;) {
    const Py_ssize_t n = CountOf(m);
    if (n == -2) return nullptr;
    if (p >= n) break;
    Ref member(ChildOf(m, p));
    if (!member || PyList_Append(members.get(), member.get()) < 0) return nullptr;
    ++p;
    const int comma = ChildTextIs(m, p, S.comma);
    if (comma < 0) return nullptr;
    if (comma) ++p;
  }
  return members.release();
}

constexpr CAtom_vtab kAtomVtab = {
    {kNodeVtab, Atom_GetSubExpr, Atom_GetSubExprCount},
    Atom_GetInitialBracket,
    Atom_IsLiteral,
    Atom_IsComprehension,
    Atom_IsTwoPlusStringLiterals,
    Atom_IsSetLiteral,
    Atom_GetDictLiteralPairList,
    Atom_GetSetLiteralMemberList};

PyMethodDef gAtomMethods[] = {
    TREEPROBE_ONEARG("GetSubExpr", Atom_GetSubExpr),
    TREEPROBE_NOARGS("GetSubExprCount", Atom_GetSubExprCount),
    TREEPROBE_NOARGS("GetInitialBracket", Atom_GetInitialBracket),
    TREEPROBE_NOARGS("IsLiteral", Atom_IsLiteral),
    TREEPROBE_NOARGS("IsComprehension", Atom_IsComprehension),
    TREEPROBE_NOARGS("IsTwoPlusStringLiterals", Atom_IsTwoPlusStringLiterals),
    TREEPROBE_NOARGS("IsSetLiteral", Atom_IsSetLiteral),
    TREEPROBE_NOARGS("GetDictLiteralPairList", Atom_GetDictLiteralPairList),
    TREEPROBE_NOARGS("GetSetLiteralMemberList", Atom_GetSetLiteralMemberList),
    TREEPROBE_METHODS_END};

int IsTupleLiteralNode(CNode* node) {
  Ref current = Ref::borrow(AsObject(node));
  while (IsA(current.get(), gAtomType)) {
    const Bracket b = InitialBracketOf(AsNode(current.get()));
    if (b == Bracket::kError) return -2;
    if (b != Bracket::kParen) return 0;
    const Py_ssize_t n = _GetChildCount(AsNode(current.get()));
    if (n == 2) return 1;
    if (n != 3) return 0;
    PyObject* contents = ContentsOf(AsNode(current.get()));
    if (!contents) return -2;
    current = Ref::borrow(contents);
  }
  if (!IsA(current.get(), gTestListStarExprType)) return 0;
  CNode* list = AsNode(current.get());
  const Py_ssize_t n = CountOf(list);
  if (n == -2) return -2;
  if (n == 0 || list->fChildren == Py_None) return 0;
  return DoesChildTextMatch_Impl(list, S.comma);
}

int IsGenExpression(PyObject* atom) {
  if (atom == Py_None) {
    RaiseNoAttribute("GetChildCount");
    return -2;
  }
  CNode* self = AsNode(atom);
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (n != 3) return 0;
  const Bracket b = InitialBracketOf(self);
  if (b == Bracket::kError) return -2;
  if (b != Bracket::kParen) return 0;
  Ref held = Ref::borrow(ContentsOf(self));
  PyObject* contents = held.get();
  if (!contents) return -2;
  if (contents == Py_None) return 0;
  const Py_ssize_t m = CountOf(AsNode(contents));
  if (m <= 0) return m;
  if (!IsA(contents, gTestListStarExprType)) return 0;
  return VT<CTestListStarExpr_vtab>(contents)->IsGenExpr(AsNode(contents));
}

EXTKIT_FASTCALL(Py_IsSetLiteral) {
  PyObject* atom;
  (void)self;
  if (!ParseNodeArg("IsSetLiteral", gAtomType, args, nargs, kwnames, &atom, "atom_node")) {
    return nullptr;
  }
  if (atom == Py_None) {
    RaiseNoAttribute("GetInitialBracket");
    return nullptr;
  }
  return TruthObject(IsSetLiteralImpl(AsNode(atom)));
}

EXTKIT_FASTCALL(Py_IsGenExpression) {
  PyObject* atom;
  (void)self;
  if (!ParseNodeArg("IsGenExpression", gAtomType, args, nargs, kwnames, &atom, "atom_node")) {
    return nullptr;
  }
  return TruthObject(IsGenExpression(atom));
}

EXTKIT_FASTCALL(Py_IsTupleLiteralNode) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("IsTupleLiteralNode", gNodeType, args, nargs, kwnames, &node)) {
    return nullptr;
  }
  return TruthObject(IsTupleLiteralNode(AsNode(node)));
}

// ---------------------------------------------------------------------------
// CTrailer: ".name", "( args )" and "[ subscripts ]".

TREEPROBE_FINAL0(PyObject*, Trailer_GetInitialToken, AsIs)
PyObject* Trailer_GetInitialToken(CNode* self) {
  if (_GetChildCount(self) == 0) {
    PyErr_SetString(PyExc_ValueError, "Trailer node with no children");
    return nullptr;
  }
  return Py_XNewRef(TextOf(ChildAt(self, 0)));
}

TREEPROBE_FINAL0(PyObject*, Trailer_GetDotName, AsIs)
PyObject* Trailer_GetDotName(CNode* self) {
  if (_GetChildCount(self) != 2) return NoneResult();
  PyObject* first_text = TextOf(ChildAt(self, 0));
  if (!first_text) return nullptr;
  if (!Matches(first_text, S.dot)) return NoneResult();
  PyObject* name = ChildAt(self, 1);
  if (!IsA(name, gNameLiteralType)) return NoneResult();
  return Py_NewRef(AsNode(name)->fText);
}

TREEPROBE_FINAL0(PyObject*, Trailer_GetNestedNode, AsIs)
PyObject* Trailer_GetNestedNode(CNode* self) {
  if (_GetChildCount(self) != 3) return NoneResult();
  Ref text(Node_GetChildText(self, 0));
  if (!text) return nullptr;
  if (!Matches(text.get(), S.lsqb) && !Matches(text.get(), S.lpar)) return NoneResult();
  return NodeChild(self, 1);
}

PyObject* Trailer_tp_repr(PyObject* obj) {
  CNode* self = AsNode(obj);
  Ref initial(Trailer_GetInitialToken(self));
  if (!initial) return nullptr;
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  const auto id = reinterpret_cast<size_t>(obj);
  if (Matches(initial.get(), S.dot)) {
    Ref name(Trailer_GetDotName(self));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U at id 0x%zx .%S>", cls.get(), id, name.get());
  }
  const bool paren = Matches(initial.get(), S.lpar);
  if (paren || Matches(initial.get(), S.lsqb)) {
    Ref nested(Trailer_GetNestedNode(self));
    if (!nested) return nullptr;
    return PyUnicode_FromFormat(paren ? "<%U at id 0x%zx ( %R )>" : "<%U at id 0x%zx [ %R ]>",
                                cls.get(), id, nested.get());
  }
  return PyUnicode_FromFormat("<%U at id 0x%zx children = %R )>", cls.get(), id,
                              self->fChildren);
}

constexpr CTrailer_vtab kTrailerVtab = {kNodeVtab, Trailer_GetDotName, Trailer_GetNestedNode,
                                        Trailer_GetInitialToken};

PyMethodDef gTrailerMethods[] = {TREEPROBE_NOARGS("GetDotName", Trailer_GetDotName),
                                 TREEPROBE_NOARGS("GetNestedNode", Trailer_GetNestedNode),
                                 TREEPROBE_NOARGS("GetInitialToken", Trailer_GetInitialToken),
                                 TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// COperatorExpression: T op T op ... and "not T".

TREEPROBE_OP0(Py_ssize_t, OperatorExpression_GetTermCount, GetTermCount, ResultSsize, SsizeObject)
Py_ssize_t OperatorExpression_GetTermCount_Impl(CNode* self) {
  const Py_ssize_t n = _GetChildCount(self);
  if (n < 2) return 0;
  return n == 2 ? 1 : n / 2 + 1;
}

TREEPROBE_OP1(PyObject*, OperatorExpression_GetOperatorStr, GetOperatorStr, "operator_i",
              ResultStr, AsIs)
PyObject* OperatorExpression_GetOperatorStr_Impl(CNode* self, Py_ssize_t operator_i) {
  const Py_ssize_t count =
      VT<COperatorExpression_vtab>(self)->GetTermCount(self);
  if (count == -2) return nullptr;
  Py_ssize_t pos;
  if (count == 1) {
    if (operator_i != 0) return NoneResult();
    pos = 0;
  } else {
    if (operator_i < 0) return NoneResult();
    pos = 2 * operator_i + 1;
  }
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (pos >= n) return NoneResult();
  Ref op = Ref::borrow(PyList_GET_ITEM(self->fChildren, pos));
  if (op.get() == Py_None) return NoneResult();
  if (!CheckNode(op.get())) return nullptr;
  CNode* o = AsNode(op.get());
  if (o->fText != Py_None) return Py_NewRef(o->fText);
  const Py_ssize_t parts = ChildListLen(o);
  if (parts < 0) return nullptr;
  if (parts != 2) return NoneResult();
  Ref first(ChildTextOf(o, 0));
  if (!first) return nullptr;
  Ref second(ChildTextOf(o, 1));
  if (!second) return nullptr;
  if (first.get() == Py_None || second.get() == Py_None) return NoneResult();
  return PyUnicode_FromFormat("%U %U", first.get(), second.get());
}

TREEPROBE_OP1(PyObject*, OperatorExpression_GetTerm, GetTerm, "term_index", ResultNode, AsIs)
PyObject* OperatorExpression_GetTerm_Impl(CNode* self, Py_ssize_t term_index) {
  const Py_ssize_t count = VT<COperatorExpression_vtab>(self)->GetTermCount(self);
  if (count == -2) return nullptr;
  if (count == 1) return NodeChild(self, 1);
  return ChildOf(self, 2 * term_index);
}

constexpr COperatorExpression_vtab kOperatorExpressionVtab = {
    kExpressionVtab, OperatorExpression_GetOperatorStr, OperatorExpression_GetTermCount,
    OperatorExpression_GetTerm};

PyMethodDef gOperatorExpressionMethods[] = {
    TREEPROBE_ONEARG("GetOperatorStr", OperatorExpression_GetOperatorStr),
    TREEPROBE_NOARGS("GetTermCount", OperatorExpression_GetTermCount),
    TREEPROBE_ONEARG("GetTerm", OperatorExpression_GetTerm), TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CAtomWithTrailers, CAtomExpr and CPower: an atom and its trailers.

TREEPROBE_OP0(PyObject*, AtomWithTrailers_GetAtom, GetAtom, ResultNode, AsIs)
PyObject* AtomWithTrailers_GetAtom_Impl(CNode*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

TREEPROBE_OP0(PyObject*, AtomWithTrailers_GetTrailers, GetTrailers, ResultList, AsIs)
PyObject* AtomWithTrailers_GetTrailers_Impl(CNode*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* AtomWithTrailers_tp_repr(PyObject* obj) {
  CNode* self = AsNode(obj);
  Ref atom(VT<CAtomWithTrailers_vtab>(self)->GetAtom(self));
  if (!atom) return nullptr;
  Ref trailers(VT<CAtomWithTrailers_vtab>(self)->GetTrailers(self));
  if (!trailers) return nullptr;
  Ref cls(ClassName(obj));
  if (!cls) return nullptr;
  return PyUnicode_FromFormat("<%U at id 0x%zx atom = %R trailers = %R>", cls.get(),
                              reinterpret_cast<size_t>(obj), atom.get(), trailers.get());
}

constexpr CAtomWithTrailers_vtab kAtomWithTrailersVtab = {
    kExpressionVtab, AtomWithTrailers_GetAtom, AtomWithTrailers_GetTrailers};

PyMethodDef gAtomWithTrailersMethods[] = {
    TREEPROBE_NOARGS("GetAtom", AtomWithTrailers_GetAtom),
    TREEPROBE_NOARGS("GetTrailers", AtomWithTrailers_GetTrailers), TREEPROBE_METHODS_END};

// The children of `self` from `start` on, in a new list.
PyObject* ChildrenFrom(CNode* self, Py_ssize_t start) {
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  return PyList_GetSlice(self->fChildren, start < n ? start : n, n);
}

TREEPROBE_OP0(PyObject*, AtomExpr_GetPrefix, GetPrefix, ResultNode, AsIs)
PyObject* AtomExpr_GetPrefix_Impl(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  if (n < 2) return NoneResult();
  PyObject* first = ChildAt(self, 0);
  PyObject* second = first ? ChildAt(self, 1) : nullptr;
  if (!second) return nullptr;
  if (IsA(first, gKeywordLiteralType) && Matches(AsNode(first)->fText, S.kw_await) &&
      !IsA(second, gTrailerType)) {
    return Py_NewRef(first);
  }
  return NoneResult();
}

// 0 or 1: the number of children before the atom; -1 on failure.
Py_ssize_t AtomExprPrefixLen(CNode* self) {
  Ref prefix(VT<CAtomExpr_vtab>(self)->GetPrefix(self));
  if (!prefix) return -1;
  return prefix.get() == Py_None ? 0 : 1;
}

TREEPROBE_OP0(PyObject*, AtomExpr_GetAtom, GetAtom, ResultNode, AsIs)
PyObject* AtomExpr_GetAtom_Impl(CNode* self) {
  if (self->fChildren == Py_None) return NoneResult();
  const Py_ssize_t skip = AtomExprPrefixLen(self);
  if (skip < 0) return nullptr;
  return NodeChild(self, skip);
}

TREEPROBE_OP0(PyObject*, AtomExpr_GetTrailers, GetTrailers, ResultList, AsIs)
PyObject* AtomExpr_GetTrailers_Impl(CNode* self) {
  if (self->fChildren == Py_None) return PyList_New(0);
  const Py_ssize_t skip = AtomExprPrefixLen(self);
  if (skip < 0) return nullptr;
  return ChildrenFrom(self, skip + 1);
}

constexpr CAtomExpr_vtab kAtomExprVtab = {
    {kExpressionVtab, AtomExpr_GetAtom, AtomExpr_GetTrailers}, AtomExpr_GetPrefix};

PyMethodDef gAtomExprMethods[] = {TREEPROBE_NOARGS("GetAtom", AtomExpr_GetAtom),
                                  TREEPROBE_NOARGS("GetTrailers", AtomExpr_GetTrailers),
                                  TREEPROBE_NOARGS("GetPrefix", AtomExpr_GetPrefix),
                                  TREEPROBE_METHODS_END};

TREEPROBE_FINAL0(PyObject*, Power_GetAtom, AsIs)
PyObject* Power_GetAtom(CNode* self) {
  PyObject* first = CheckNode(ChildAt(self, 0));
  if (!first) return nullptr;
  if (IsA(first, gAtomExprType)) return VT<CAtomWithTrailers_vtab>(first)->GetAtom(AsNode(first));
  return Py_NewRef(first);
}

TREEPROBE_FINAL0(PyObject*, Power_GetTrailers, AsIs)
PyObject* Power_GetTrailers(CNode* self) {
  PyObject* first = CheckNode(ChildAt(self, 0));
  if (!first) return nullptr;
  if (IsA(first, gAtomExprType)) {
    return VT<CAtomWithTrailers_vtab>(first)->GetTrailers(AsNode(first));
  }
  Ref trailers(PyList_New(0));
  if (!trailers) return nullptr;
  Ref children = Ref::borrow(self->fChildren);
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(children.get(), i);
    PyObject* text = TextOf(child);
    if (!text) return nullptr;
    if (Matches(text, S.doublestar)) break;
    if (PyList_Append(trailers.get(), child) < 0) return nullptr;
  }
  return trailers.release();
}

TREEPROBE_FINAL0(PyObject*, Power_GetExponentNode, AsIs)
PyObject* Power_GetExponentNode(CNode* self) {
  const int has = DoesChildTextMatch_Impl(self, S.doublestar);
  if (has < 0) return nullptr;
  if (!has) return NoneResult();
  return NodeChild(self, -1);
}

constexpr CPower_vtab kPowerVtab = {{kExpressionVtab, Power_GetAtom, Power_GetTrailers},
                                    Power_GetExponentNode};

PyMethodDef gPowerMethods[] = {TREEPROBE_NOARGS("GetAtom", Power_GetAtom),
                               TREEPROBE_NOARGS("GetTrailers", Power_GetTrailers),
                               TREEPROBE_NOARGS("GetExponentNode", Power_GetExponentNode),
                               TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CStarExpression and CFactorExpr.

TREEPROBE_OP0(PyObject*, StarExpression_GetStarredExpression, GetStarredExpression, ResultExpr,
              AsIs)
PyObject* StarExpression_GetStarredExpression_Impl(CNode* self) {
  return NodeChild(self, 1, gExpressionType);
}

constexpr CStarExpression_vtab kStarExpressionVtab = {kExpressionVtab,
                                                      StarExpression_GetStarredExpression};

PyMethodDef gStarExpressionMethods[] = {
    TREEPROBE_NOARGS("GetStarredExpression", StarExpression_GetStarredExpression),
    TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, FactorExpr_GetUnaryOperator, GetUnaryOperator, ResultStr, AsIs)
PyObject* FactorExpr_GetUnaryOperator_Impl(CNode* self) {
  Ref text(ChildTextOf(self, 0));
  if (!text) return nullptr;
  if (Matches(text.get(), S.plus) || Matches(text.get(), S.minus) || Matches(text.get(), S.tilde)) {
    return text.release();
  }
  return NoneResult();
}

constexpr CFactorExpr_vtab kFactorExprVtab = {kExpressionVtab, FactorExpr_GetUnaryOperator};

PyMethodDef gFactorExprMethods[] = {
    TREEPROBE_NOARGS("GetUnaryOperator", FactorExpr_GetUnaryOperator), TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Literal leaves.

// The leaf's text as a str; TypeError for a leaf without text.
PyObject* LeafText(CNode* self) {
  if (!PyUnicode_Check(self->fText)) {
    if (self->fText == Py_None) {
      extkit::RaiseNoneHasNoLen();
    } else {
      extkit::RaiseExpected("str", self->fText);
    }
    return nullptr;
  }
  return self->fText;
}

TREEPROBE_OP0(int, NumberLiteral_IsFloat, IsFloat, ResultTruth, TruthObject)
int NumberLiteral_IsFloat_Impl(CNode* self) {
  PyObject* text = LeafText(self);
  if (!text) return -2;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // A hexadecimal, octal or binary literal is an int whatever its digits.
  if (n >= 2 && PyUnicode_READ_CHAR(text, 0) == '0') {
    switch (PyUnicode_READ_CHAR(text, 1)) {
      case 'x': case 'X': case 'o': case 'O': case 'b': case 'B':
        return 0;
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (c == '.' || c == 'e' || c == 'E') return 1;
  }
  return 0;
}

TREEPROBE_OP0(PyObject*, NumberLiteral_GetNumericValue, GetNumericValue, ResultAny, AsIs)
PyObject* NumberLiteral_GetNumericValue_Impl(CNode* self) {
  const int is_float = VT<CNumberLiteral_vtab>(self)->IsFloat(self);
  if (is_float < 0) return nullptr;
  PyObject* value = is_float ? PyFloat_FromString(self->fText)
                             : PyLong_FromUnicodeObject(self->fText, 10);
  if (value) return value;
  // Only the conversion's own refusal means "no value"; anything graver propagates.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return NoneResult();
}

constexpr CNumberLiteral_vtab kNumberLiteralVtab = {kExpressionVtab, NumberLiteral_IsFloat,
                                                    NumberLiteral_GetNumericValue};

PyMethodDef gNumberLiteralMethods[] = {
    TREEPROBE_NOARGS("IsFloat", NumberLiteral_IsFloat),
    TREEPROBE_NOARGS("GetNumericValue", NumberLiteral_GetNumericValue), TREEPROBE_METHODS_END};

bool IsPrefixLetter(Py_UCS4 c) {
  switch (c) {
    case 'b': case 'B': case 'f': case 'F': case 'r': case 'R': case 'u': case 'U':
      return true;
  }
  return false;
}

bool IsQuote(Py_UCS4 c) { return c == '\'' || c == '"'; }

// Calls srccodetools.<name>(text), looked up on the module at every call.
PyObject* CallSrcCodeTools(PyObject* name, PyObject* text) {
  Ref fn(PyObject_GetAttr(S.srccodetools, name));
  if (!fn) return nullptr;
  return PyObject_CallOneArg(fn.get(), text);
}

TREEPROBE_OP0(Py_UCS4, StringLiteral_GetNonRawPrefixChar, GetNonRawPrefixChar, ResultUcs4,
              Ucs4Object)
Py_UCS4 StringLiteral_GetNonRawPrefixChar_Impl(CNode* self) {
  if (self->fText == Py_None) return extkit::DebugCheck(false) ? 0 : static_cast<Py_UCS4>(-1);
  return ResultUcs4(Ref(CallSrcCodeTools(S.GetStringNonRawPrefixChar, self->fText)));
}

TREEPROBE_OP0(PyObject*, StringLiteral_GetStringPrefix, GetStringPrefix, ResultStr, AsIs)
PyObject* StringLiteral_GetStringPrefix_Impl(CNode* self) {
  if (self->fText == Py_None) return extkit::DebugCheck(false) ? Py_NewRef(S.empty) : nullptr;
  return CallSrcCodeTools(S.GetStringPrefix, self->fText);
}

TREEPROBE_OP0(PyObject*, StringLiteral_GetStringContents, GetStringContents, ResultStr, AsIs)
PyObject* StringLiteral_GetStringContents_Impl(CNode* self) {
  PyObject* text = LeafText(self);
  if (!text) return nullptr;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t i = 0;
  while (i < n && IsPrefixLetter(PyUnicode_READ_CHAR(text, i))) ++i;
  if (i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return nullptr;
  }
  const Py_UCS4 quote = PyUnicode_READ_CHAR(text, i);
  if (!IsQuote(quote)) return Py_NewRef(S.empty);
  Py_ssize_t quote_len = 1;
  if (i + 1 < n && PyUnicode_READ_CHAR(text, i + 1) == quote) {
    if (!(i + 2 < n && PyUnicode_READ_CHAR(text, i + 2) == quote)) return Py_NewRef(S.empty);
    quote_len = 3;
  }
  bool closed = n - quote_len >= 0;
  for (Py_ssize_t k = 1; closed && k <= quote_len; ++k) {
    closed = PyUnicode_READ_CHAR(text, n - k) == quote;
  }
  const Py_ssize_t start = i + quote_len;
  const Py_ssize_t end = closed ? n - quote_len : n;
  if (end <= start) return Py_NewRef(S.empty);
  return PyUnicode_Substring(text, start, end);
}

TREEPROBE_OP0(PyObject*, StringLiteral_GetStringValue, GetStringValue, ResultAny, AsIs)
PyObject* StringLiteral_GetStringValue_Impl(CNode* self) {
  PyObject* text = self->fText;
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(text)->tp_name);
    return nullptr;
  }
  // An f-string has no value known without evaluating it.
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (!IsPrefixLetter(c)) break;
    if (c == 'f' || c == 'F') return NoneResult();
  }
  return gObjectForStringLiteral(text);
}

constexpr CStringLiteral_vtab kStringLiteralVtab = {
    kExpressionVtab, StringLiteral_GetNonRawPrefixChar, StringLiteral_GetStringPrefix,
    StringLiteral_GetStringContents, StringLiteral_GetStringValue};

PyMethodDef gStringLiteralMethods[] = {
    TREEPROBE_NOARGS("GetNonRawPrefixChar", StringLiteral_GetNonRawPrefixChar),
    TREEPROBE_NOARGS("GetStringPrefix", StringLiteral_GetStringPrefix),
    TREEPROBE_NOARGS("GetStringContents", StringLiteral_GetStringContents),
    TREEPROBE_NOARGS("GetStringValue", StringLiteral_GetStringValue), TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CTestListStarExpr, CListmakerNode and CCompForNode.

TREEPROBE_OP0(int, TestListStarExpr_IsGenExpr, IsGenExpr, ResultTruth, TruthObject)
int TestListStarExpr_IsGenExpr_Impl(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (n < 2) return 0;
  PyObject* second = ChildAt(self, 1);
  if (!second) return -2;
  return IsA(second, gCompForNodeType);
}

int IsGenExprOf(CNode* self) { return VT<CTestListStarExpr_vtab>(self)->IsGenExpr(self); }

TREEPROBE_OP0(int, TestListStarExpr_IsTuple, IsTuple, ResultTruth, TruthObject)
int TestListStarExpr_IsTuple_Impl(CNode* self) {
  const int gen = IsGenExprOf(self);
  if (gen != 0) return gen < 0 ? -2 : 0;
  return self->vtab->_DoesChildTextMatch(self, S.comma);
}

TREEPROBE_OP0(Py_ssize_t, TestListStarExpr_GetSubExprCount, GetSubExprCount, ResultSsize,
              SsizeObject)
Py_ssize_t TestListStarExpr_GetSubExprCount_Impl(CNode* self) {
  const int gen = IsGenExprOf(self);
  if (gen != 0) return gen < 0 ? -2 : 0;
  const Py_ssize_t n = CountOf(self);
  return n == -2 ? -2 : (n + 1) / 2;
}

TREEPROBE_OP1(PyObject*, TestListStarExpr_GetSubExpr, GetSubExpr, "i", ResultExpr, AsIs)
PyObject* TestListStarExpr_GetSubExpr_Impl(CNode* self, Py_ssize_t i) {
  const int gen = IsGenExprOf(self);
  if (gen < 0) return nullptr;
  if (gen) return NoneResult();
  const Py_ssize_t p = 2 * i;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (p >= n) {
    PyErr_SetString(PyExc_ValueError, "Not enough expressions in list");
    return nullptr;
  }
  PyObject* child = ChildAt(self, p);
  if (!child) return nullptr;
  if (!IsA(child, gExpressionType)) {
    Ref repr(PyObject_Repr(AsObject(self)));
    if (!repr) return nullptr;
    PyErr_Format(PyExc_ValueError, "Elenment %zd of %U needs to be a CExpression; fChildren = %R",
                 p, repr.get(), self->fChildren);
    return nullptr;
  }
  return Py_NewRef(child);
}

constexpr CTestListStarExpr_vtab kTestListStarExprVtab = {
    {kNodeVtab, TestListStarExpr_GetSubExpr, TestListStarExpr_GetSubExprCount},
    TestListStarExpr_IsTuple,
    TestListStarExpr_IsGenExpr};

PyMethodDef gTestListStarExprMethods[] = {
    TREEPROBE_ONEARG("GetSubExpr", TestListStarExpr_GetSubExpr),
    TREEPROBE_NOARGS("GetSubExprCount", TestListStarExpr_GetSubExprCount),
    TREEPROBE_NOARGS("IsTuple", TestListStarExpr_IsTuple),
    TREEPROBE_NOARGS("IsGenExpr", TestListStarExpr_IsGenExpr), TREEPROBE_METHODS_END};

// 1 when child 1 of a list display's contents is a comprehension clause; -2 on failure.
int IsListComprehension(CNode* self) {
  PyObject* second = ChildAt(self, 1);
  if (!second) return -2;
  return IsA(second, gCompForNodeType);
}

TREEPROBE_OP0(Py_ssize_t, ListmakerNode_GetSubExprCount, GetSubExprCount, ResultSsize,
              SsizeObject)
Py_ssize_t ListmakerNode_GetSubExprCount_Impl(CNode* self) {
  const int comprehension = IsListComprehension(self);
  if (comprehension != 0) return comprehension < 0 ? -2 : 0;
  const Py_ssize_t n = CountOf(self);
  return n == -2 ? -2 : (n - 1) / 2 + 1;
}

TREEPROBE_OP1(PyObject*, ListmakerNode_GetSubExpr, GetSubExpr, "i", ResultExpr, AsIs)
PyObject* ListmakerNode_GetSubExpr_Impl(CNode* self, Py_ssize_t i) {
  const int comprehension = IsListComprehension(self);
  if (comprehension < 0) return nullptr;
  if (comprehension) return NoneResult();
  return ResultExpr(Ref(ChildOf(self, 2 * i)));
}

constexpr CListmakerNode_vtab kListmakerNodeVtab = {kNodeVtab, ListmakerNode_GetSubExprCount,
                                                    ListmakerNode_GetSubExpr};

PyMethodDef gListmakerNodeMethods[] = {
    TREEPROBE_NOARGS("GetSubExprCount", ListmakerNode_GetSubExprCount),
    TREEPROBE_ONEARG("GetSubExpr", ListmakerNode_GetSubExpr), TREEPROBE_METHODS_END};

TREEPROBE_OP0(int, CompForNode_IsAsync, IsAsync, ResultTruth, TruthObject)
int CompForNode_IsAsync_Impl(CNode* self) { return ChildTextIs(self, 0, S.kw_async); }

enum class ClausePart { kTarget, kIn, kIter };

// The target, iterable or next clause of a comprehension clause.
PyObject* ClausePartOf(CNode* self, ClausePart part) {
  const auto* vt = VT<CCompForNode_vtab>(self);
  const int is_async = vt->IsAsync(self);
  if (is_async < 0) return nullptr;
  Py_ssize_t base = 1;
  if (is_async) {
    const Py_ssize_t n = CountOf(self);
    if (n == -2) return nullptr;
    if (n == 2) {
      PyObject* inner = ChildAt(self, 1);
      if (!inner) return nullptr;
      if (IsA(inner, gCompForNodeType)) {
        const auto* ivt = VT<CCompForNode_vtab>(inner);
        switch (part) {
          case ClausePart::kTarget: return ivt->GetTargetNode(AsNode(inner));
          case ClausePart::kIn: return ivt->GetInNode(AsNode(inner));
          case ClausePart::kIter: return ivt->GetCompIterNode(AsNode(inner));
        }
      }
    }
    base = 2;
  }
  switch (part) {
    case ClausePart::kTarget: return NodeChild(self, base);
    case ClausePart::kIn: return NodeChild(self, base + 2);
    case ClausePart::kIter: break;
  }
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  if (n != base + 4) return NoneResult();
  return NodeChild(self, base + 3);
}

TREEPROBE_OP0(PyObject*, CompForNode_GetTargetNode, GetTargetNode, ResultNode, AsIs)
PyObject* CompForNode_GetTargetNode_Impl(CNode* self) {
  return ClausePartOf(self, ClausePart::kTarget);
}
TREEPROBE_OP0(PyObject*, CompForNode_GetInNode, GetInNode, ResultNode, AsIs)
PyObject* CompForNode_GetInNode_Impl(CNode* self) { return ClausePartOf(self, ClausePart::kIn); }
TREEPROBE_OP0(PyObject*, CompForNode_GetCompIterNode, GetCompIterNode, ResultNode, AsIs)
PyObject* CompForNode_GetCompIterNode_Impl(CNode* self) {
  return ClausePartOf(self, ClausePart::kIter);
}

constexpr CCompForNode_vtab kCompForNodeVtab = {kNodeVtab, CompForNode_IsAsync,
                                                CompForNode_GetTargetNode, CompForNode_GetInNode,
                                                CompForNode_GetCompIterNode};

PyMethodDef gCompForNodeMethods[] = {
    TREEPROBE_NOARGS("IsAsync", CompForNode_IsAsync),
    TREEPROBE_NOARGS("GetTargetNode", CompForNode_GetTargetNode),
    TREEPROBE_NOARGS("GetInNode", CompForNode_GetInNode),
    TREEPROBE_NOARGS("GetCompIterNode", CompForNode_GetCompIterNode), TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CLambdaExpr, CYieldExpr, CYieldArg and CNamedExpr.

PyObject* LambdaExpr_GetArgumentsNode(CNode* self) {
  const int colon = ChildTextIs(self, 1, S.colon);
  if (colon < 0) return nullptr;
  if (colon) return NoneResult();
  return NodeChild(self, 1);
}

PyObject* LambdaExpr_GetBodyExpr(CNode* self) { return NodeChild(self, -1); }

constexpr CLambdaExpr_vtab kLambdaExprVtab = {kExpressionVtab, LambdaExpr_GetArgumentsNode,
                                              LambdaExpr_GetBodyExpr};

TREEPROBE_OP0(PyObject*, YieldArg_GetValue, GetValue, ResultNode, AsIs)
PyObject* YieldArg_GetValue_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  return NodeChild(self, n < 2 ? 0 : 1);
}

TREEPROBE_OP0(int, YieldArg_IsYieldFrom, IsYieldFrom, ResultTruth, TruthObject)
int YieldArg_IsYieldFrom_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return -2;
  if (n < 2) return 0;
  PyObject* first = CheckNode(PyList_GET_ITEM(self->fChildren, 0));
  if (!first) return -2;
  return IsA(first, gKeywordLiteralType) && Matches(AsNode(first)->fText, S.kw_from);
}

constexpr CYieldArg_vtab kYieldArgVtab = {kNodeVtab, YieldArg_GetValue, YieldArg_IsYieldFrom};

PyMethodDef gYieldArgMethods[] = {TREEPROBE_NOARGS("GetValue", YieldArg_GetValue),
                                  TREEPROBE_NOARGS("IsYieldFrom", YieldArg_IsYieldFrom),
                                  TREEPROBE_METHODS_END};

// Child 1 of a yield expression when it has one, checked to be a node; borrowed.  Sets
// *absent when the expression has fewer than two children.
PyObject* YieldedChild(CNode* self, bool* absent) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  *absent = n < 2;
  if (*absent) return Py_None;
  return CheckNode(PyList_GET_ITEM(self->fChildren, 1));
}

TREEPROBE_OP0(PyObject*, YieldExpr_GetValue, GetValue, ResultNode, AsIs)
PyObject* YieldExpr_GetValue_Impl(CNode* self) {
  bool absent;
  PyObject* value = YieldedChild(self, &absent);
  if (!value) return nullptr;
  if (IsA(value, gYieldArgType)) return VT<CYieldArg_vtab>(value)->GetValue(AsNode(value));
  return Py_NewRef(value);
}

TREEPROBE_OP0(int, YieldExpr_IsYieldFrom, IsYieldFrom, ResultTruth, TruthObject)
int YieldExpr_IsYieldFrom_Impl(CNode* self) {
  bool absent;
  PyObject* value = YieldedChild(self, &absent);
  if (!value) return -2;
  if (!absent && IsA(value, gYieldArgType)) {
    return VT<CYieldArg_vtab>(value)->IsYieldFrom(AsNode(value));
  }
  return 0;
}

constexpr CYieldExpr_vtab kYieldExprVtab = {kExpressionVtab, YieldExpr_GetValue,
                                            YieldExpr_IsYieldFrom};

PyMethodDef gYieldExprMethods[] = {TREEPROBE_NOARGS("GetValue", YieldExpr_GetValue),
                                   TREEPROBE_NOARGS("IsYieldFrom", YieldExpr_IsYieldFrom),
                                   TREEPROBE_METHODS_END};

TREEPROBE_FINAL0(PyObject*, NamedExpr_GetAssignedName, AsIs)
PyObject* NamedExpr_GetAssignedName(CNode* self) { return NodeChild(self, 0); }
TREEPROBE_FINAL0(PyObject*, NamedExpr_GetRightHandExpression, AsIs)
PyObject* NamedExpr_GetRightHandExpression(CNode* self) { return NodeChild(self, 2); }

constexpr CNamedExpr_vtab kNamedExprVtab = {kExpressionVtab, NamedExpr_GetAssignedName,
                                            NamedExpr_GetRightHandExpression};

PyMethodDef gNamedExprMethods[] = {
    TREEPROBE_NOARGS("GetAssignedName", NamedExpr_GetAssignedName),
    TREEPROBE_NOARGS("GetRightHandExpression", NamedExpr_GetRightHandExpression),
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CArgInfo: one call argument or one defining parameter.

TREEPROBE_TYPE(gArgInfoType, "CArgInfo", sizeof(CArgInfo),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);

PyObject* ArgInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CArgInfo*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->name = Py_NewRef(Py_None);
  self->value = Py_NewRef(Py_None);
  self->prefix = Py_NewRef(Py_None);
  self->type_expr = Py_NewRef(Py_None);
  return reinterpret_cast<PyObject*>(self);
}

CArgInfo* NewArgInfo() {
  return reinterpret_cast<CArgInfo*>(ArgInfo_tp_new(&gArgInfoType, nullptr, nullptr));
}

int ArgInfo_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CArgInfo", args, kwds)) return -1;
  auto* self = reinterpret_cast<CArgInfo*>(obj);
  extkit::SetField(self->name, Py_None);
  extkit::SetField(self->value, Py_None);
  extkit::SetField(self->prefix, Py_None);
  extkit::SetField(self->type_expr, Py_None);
  return 0;
}

// The prefix takes no part in a cycle: the other fields are shown to the collector, and
// breaking a cycle stores None in them.
using ArgInfoGc = extkit::GcFields<&CArgInfo::name, &CArgInfo::value, &CArgInfo::type_expr>;

int ArgInfo_tp_clear(PyObject* obj) {
  auto* self = reinterpret_cast<CArgInfo*>(obj);
  extkit::SetField(self->name, Py_None);
  extkit::SetField(self->value, Py_None);
  extkit::SetField(self->type_expr, Py_None);
  return 0;
}

void ArgInfo_tp_dealloc(PyObject* obj) {
  PyObject_GC_UnTrack(obj);
  auto* self = reinterpret_cast<CArgInfo*>(obj);
  Py_CLEAR(self->name);
  Py_CLEAR(self->value);
  Py_CLEAR(self->prefix);
  Py_CLEAR(self->type_expr);
  Py_TYPE(obj)->tp_free(obj);
}

// The node fields accept a node or None; deleting one stores None.
int ArgInfo_SetNodeField(PyObject* obj, PyObject* value, void* closure) {
  if (!value) value = Py_None;
  if (!CheckNode(value)) return -1;
  extkit::SetField(extkit::ObjectFieldAt(obj, closure), value);
  return 0;
}

int ArgInfo_SetPrefix(PyObject* obj, PyObject* value, void* closure) {
  if (!value) value = Py_None;
  if (value != Py_None && !PyUnicode_CheckExact(value)) {
    extkit::RaiseExpected("str", value);
    return -1;
  }
  extkit::SetField(extkit::ObjectFieldAt(obj, closure), value);
  return 0;
}

const extkit::ObjectField kArgName{offsetof(CArgInfo, name)};
const extkit::ObjectField kArgValue{offsetof(CArgInfo, value)};
const extkit::ObjectField kArgPrefix{offsetof(CArgInfo, prefix)};
const extkit::ObjectField kArgTypeExpr{offsetof(CArgInfo, type_expr)};

PyGetSetDef gArgInfoGetSet[] = {
    {"name", extkit::GetObjectField, ArgInfo_SetNodeField,
     "The name leaf: a keyword argument's, or the parameter's.",
     const_cast<extkit::ObjectField*>(&kArgName)},
    {"value", extkit::GetObjectField, ArgInfo_SetNodeField,
     "The argument's expression (or argument node), or the parameter's default.",
     const_cast<extkit::ObjectField*>(&kArgValue)},
    {"prefix", extkit::GetObjectField, ArgInfo_SetPrefix, "\"*\" or \"**\" for a starred one.",
     const_cast<extkit::ObjectField*>(&kArgPrefix)},
    {"type_expr", extkit::GetObjectField, ArgInfo_SetNodeField, "The parameter's annotation.",
     const_cast<extkit::ObjectField*>(&kArgTypeExpr)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Sets field `field` of a record to a new reference it takes over; false when it is null.
bool Store(CArgInfo* rec, PyObject* CArgInfo::* field, PyObject* owned) {
  if (!owned) return false;
  Py_SETREF(rec->*field, owned);
  return true;
}

bool HasNameOrPrefix(CArgInfo* rec) { return rec->name != Py_None || rec->prefix != Py_None; }

// ---------------------------------------------------------------------------
// CSingleUsedArgumentNode and CUsedArglistNode: call arguments.

TREEPROBE_FINAL0(PyObject*, SingleUsedArgument_GetPrefix, AsIs)
PyObject* SingleUsedArgument_GetPrefix(CNode* self) {
  Ref text(Node_GetChildText_Impl(self, 0));
  if (!text) return nullptr;
  if (Matches(text.get(), S.star) || Matches(text.get(), S.doublestar)) return text.release();
  return NoneResult();
}

// The child at `pos` when child 1's text is `marker`, else None.
PyObject* ChildAfterMarker(CNode* self, PyObject* marker, Py_ssize_t pos) {
  Ref text(Node_GetChildText_Impl(self, 1));
  if (!text) return nullptr;
  if (!Matches(text.get(), marker)) return NoneResult();
  return Node_GetChild_Impl(self, pos);
}

TREEPROBE_FINAL0(PyObject*, SingleUsedArgument_GetName, AsIs)
PyObject* SingleUsedArgument_GetName(CNode* self) { return ChildAfterMarker(self, S.equal, 0); }

TREEPROBE_FINAL0(PyObject*, SingleUsedArgument_GetValue, AsIs)
PyObject* SingleUsedArgument_GetValue(CNode* self) {
  Ref text(Node_GetChildText_Impl(self, 1));
  if (!text) return nullptr;
  if (Matches(text.get(), S.equal)) return Node_GetChild_Impl(self, 2);
  return Py_NewRef(AsObject(self));
}

TREEPROBE_FINAL0(int, SingleUsedArgument_IsUnparenthesizedGenExpr, TruthObject)
int SingleUsedArgument_IsUnparenthesizedGenExpr(CNode* self) {
  if (_GetChildCount(self) != 2) return 0;
  return IsA(PyList_GET_ITEM(self->fChildren, 1), gCompForNodeType);
}

TREEPROBE_FINAL0(PyObject*, SingleUsedArgument_GetNameAssigned, AsIs)
PyObject* SingleUsedArgument_GetNameAssigned(CNode* self) {
  return ChildAfterMarker(self, S.colonequal, 0);
}

TREEPROBE_FINAL0(PyObject*, SingleUsedArgument_GetNamedRightHandExpression, AsIs)
PyObject* SingleUsedArgument_GetNamedRightHandExpression(CNode* self) {
  return ChildAfterMarker(self, S.colonequal, 2);
}

constexpr CSingleUsedArgumentNode_vtab kSingleUsedArgumentVtab = {
    kNodeVtab,
    SingleUsedArgument_GetPrefix,
    SingleUsedArgument_GetName,
    SingleUsedArgument_GetValue,
    SingleUsedArgument_IsUnparenthesizedGenExpr,
    SingleUsedArgument_GetNameAssigned,
    SingleUsedArgument_GetNamedRightHandExpression};

PyMethodDef gSingleUsedArgumentMethods[] = {
    TREEPROBE_NOARGS("GetPrefix", SingleUsedArgument_GetPrefix),
    TREEPROBE_NOARGS("GetName", SingleUsedArgument_GetName),
    TREEPROBE_NOARGS("GetValue", SingleUsedArgument_GetValue),
    TREEPROBE_NOARGS("IsUnparenthesizedGenExpr", SingleUsedArgument_IsUnparenthesizedGenExpr),
    TREEPROBE_NOARGS("GetNameAssigned", SingleUsedArgument_GetNameAssigned),
    TREEPROBE_NOARGS("GetNamedRightHandExpression",
                     SingleUsedArgument_GetNamedRightHandExpression),
    TREEPROBE_METHODS_END};

// Iterates the child list of `node` as a for loop over it would; TypeError for None.
PyObject* IterChildren(CNode* node) {
  if (node->fChildren == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  return PyObject_GetIter(node->fChildren);
}

PyObject* GetUsedArgInfoList(PyObject* node) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  if (IsA(node, gUsedArglistNodeType) || IsA(node, gTestListStarExprType)) {
    Ref current(reinterpret_cast<PyObject*>(NewArgInfo()));
    Ref it(current ? IterChildren(AsNode(node)) : nullptr);
    if (!it) return nullptr;
    while (Ref child{PyIter_Next(it.get())}) {
      auto* rec = reinterpret_cast<CArgInfo*>(current.get());
      PyObject* text = TextOf(child.get());
      if (!text) return nullptr;
      if (Matches(text, S.comma)) {
        if (PyList_Append(result.get(), current.get()) < 0) return nullptr;
        current.reset(reinterpret_cast<PyObject*>(NewArgInfo()));
        if (!current) return nullptr;
      } else if (Matches(text, S.star) || Matches(text, S.doublestar)) {
        extkit::SetField(rec->prefix, text);
      } else if (IsA(child.get(), gSingleUsedArgumentNodeType)) {
        CNode* arg = AsNode(child.get());
        if (!Store(rec, &CArgInfo::prefix, SingleUsedArgument_GetPrefix(arg)) ||
            !Store(rec, &CArgInfo::name, SingleUsedArgument_GetName(arg)) ||
            !Store(rec, &CArgInfo::value, SingleUsedArgument_GetValue(arg))) {
          return nullptr;
        }
      } else {
        extkit::SetField(rec->value, child.get());
      }
    }
    if (PyErr_Occurred()) return nullptr;
    if (reinterpret_cast<CArgInfo*>(current.get())->value != Py_None &&
        PyList_Append(result.get(), current.get()) < 0) {
      return nullptr;
    }
    return result.release();
  }
  Ref rec(reinterpret_cast<PyObject*>(NewArgInfo()));
  if (!rec) return nullptr;
  auto* r = reinterpret_cast<CArgInfo*>(rec.get());
  if (IsA(node, gSingleUsedArgumentNodeType)) {
    if (!Store(r, &CArgInfo::name, SingleUsedArgument_GetName(AsNode(node))) ||
        !Store(r, &CArgInfo::value, SingleUsedArgument_GetValue(AsNode(node)))) {
      return nullptr;
    }
  } else {
    extkit::SetField(r->value, node);
  }
  if (PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  return result.release();
}

EXTKIT_FASTCALL(Py_GetUsedArgInfoList) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("GetUsedArgInfoList", gNodeType, args, nargs, kwnames, &node)) {
    return nullptr;
  }
  return GetUsedArgInfoList(node);
}

// ---------------------------------------------------------------------------
// CFunctionParameterDef, CDefiningArglistNode, CParametersNode and CFuncdefStmt.

TREEPROBE_FINAL0(PyObject*, FunctionParameterDef_GetNestedListNode, AsIs)
PyObject* FunctionParameterDef_GetNestedListNode(CNode* self) {
  if (_GetChildCount(self) != 3) return NoneResult();
  Ref text(_GetChildText(self, 0));
  if (!text) return nullptr;
  if (!Matches(text.get(), S.lpar)) return NoneResult();
  return NodeChild(self, 1);
}

TREEPROBE_FINAL0(PyObject*, FunctionParameterDef_GetName, AsIs)
PyObject* FunctionParameterDef_GetName(CNode* self) {
  Ref nested(FunctionParameterDef_GetNestedListNode(self));
  if (!nested) return nullptr;
  if (nested.get() != Py_None) return NoneResult();
  return Node_GetChild(self, 0);
}

TREEPROBE_FINAL0(PyObject*, FunctionParameterDef_GetTypeExpr, AsIs)
PyObject* FunctionParameterDef_GetTypeExpr(CNode* self) {
  if (_GetChildCount(self) != 3) return NoneResult();
  Ref text(_GetChildText(self, 1));
  if (!text) return nullptr;
  if (!Matches(text.get(), S.colon)) return NoneResult();
  return NodeChild(self, 2);
}

constexpr CFunctionParameterDef_vtab kFunctionParameterDefVtab = {
    kNodeVtab, FunctionParameterDef_GetNestedListNode, FunctionParameterDef_GetName,
    FunctionParameterDef_GetTypeExpr};

PyMethodDef gFunctionParameterDefMethods[] = {
    TREEPROBE_NOARGS("GetNestedListNode", FunctionParameterDef_GetNestedListNode),
    TREEPROBE_NOARGS("GetName", FunctionParameterDef_GetName),
    TREEPROBE_NOARGS("GetTypeExpr", FunctionParameterDef_GetTypeExpr), TREEPROBE_METHODS_END};

PyObject* GetDefiningArgInfoList(PyObject* node);

// A one-record list for a parameter given by its own node.
PyObject* SingleParameter(PyObject* name, PyObject* type_expr) {
  Ref rec(reinterpret_cast<PyObject*>(NewArgInfo()));
  if (!rec) return nullptr;
  auto* r = reinterpret_cast<CArgInfo*>(rec.get());
  extkit::SetField(r->name, name);
  extkit::SetField(r->type_expr, type_expr);
  PyObject* list = PyList_New(1);
  if (list) PyList_SET_ITEM(list, 0, rec.release());
  return list;
}

PyObject* ParameterListRecords(CNode* list) {
  Ref result(PyList_New(0));
  Ref current(result ? reinterpret_cast<PyObject*>(NewArgInfo()) : nullptr);
  Ref it(current ? IterChildren(list) : nullptr);
  if (!it) return nullptr;
  bool default_expected = false, annotation_expected = false;
  while (Ref child{PyIter_Next(it.get())}) {
    auto* rec = reinterpret_cast<CArgInfo*>(current.get());
    if (IsA(child.get(), gFunctionParameterDefType)) {
      CNode* param = AsNode(child.get());
      Ref nested(FunctionParameterDef_GetNestedListNode(param));
      if (!nested) return nullptr;
      if (nested.get() != Py_None) {
        Ref inner = Ref::borrow(CheckNode(ChildAt(param, 1)));
        Ref sub(inner ? GetDefiningArgInfoList(inner.get()) : nullptr);
        if (!sub || PyList_Append(result.get(), sub.get()) < 0) return nullptr;
      } else if (!Store(rec, &CArgInfo::name, FunctionParameterDef_GetName(param)) ||
                 !Store(rec, &CArgInfo::type_expr, FunctionParameterDef_GetTypeExpr(param))) {
        return nullptr;
      }
      continue;
    }
    PyObject* text = TextOf(child.get());
    if (!text) return nullptr;
    if (Matches(text, S.comma)) {
      if (HasNameOrPrefix(rec) && PyList_Append(result.get(), current.get()) < 0) return nullptr;
      // Always a fresh record: a default left by a tuple parameter is dropped, not
      // handed to the next parameter.
      current.reset(reinterpret_cast<PyObject*>(NewArgInfo()));
      if (!current) return nullptr;
      default_expected = annotation_expected = false;
    } else if (Matches(text, S.star) || Matches(text, S.doublestar)) {
      extkit::SetField(rec->prefix, text);
    } else if (Matches(text, S.equal)) {
      default_expected = true;
    } else if (Matches(text, S.colon)) {
      annotation_expected = true;
    } else if (Matches(text, S.slash)) {
    } else if (default_expected) {
      extkit::SetField(rec->value, child.get());
    } else if (annotation_expected) {
      extkit::SetField(rec->type_expr, child.get());
    } else if (IsA(child.get(), gNameLiteralType)) {
      extkit::SetField(rec->name, child.get());
    } else if (gDebugChecks && !Matches(text, S.lpar) && !Matches(text, S.rpar)) {
      Ref cls_repr(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(child.get()))));
      if (!cls_repr) return nullptr;
      Ref message(PyUnicode_FromFormat("Text is not ( or ): text = %R, type(child) = %U", text,
                                       cls_repr.get()));
      if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (HasNameOrPrefix(reinterpret_cast<CArgInfo*>(current.get())) &&
      PyList_Append(result.get(), current.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

PyObject* GetDefiningArgInfoList(PyObject* node) {
  Ref current = Ref::borrow(node);
  if (IsA(node, gParametersNodeType)) {
    const Py_ssize_t n = ChildListLen(AsNode(node));
    if (n < 0) return nullptr;
    if (n == 2) return PyList_New(0);
    PyObject* inner = CheckNode(ChildAt(AsNode(node), 1));
    if (!inner) return nullptr;
    current = Ref::borrow(inner);
  }
  PyObject* n = current.get();
  if (IsA(n, gDefiningArglistNodeType)) return ParameterListRecords(AsNode(n));
  if (IsA(n, gFunctionParameterDefType)) {
    Ref nested(FunctionParameterDef_GetNestedListNode(AsNode(n)));
    if (!nested) return nullptr;
    if (nested.get() != Py_None) {
      Ref sub(GetDefiningArgInfoList(nested.get()));
      if (!sub) return nullptr;
      PyObject* list = PyList_New(1);
      if (list) PyList_SET_ITEM(list, 0, sub.release());
      return list;
    }
    Ref name(FunctionParameterDef_GetName(AsNode(n)));
    Ref type_expr(name ? FunctionParameterDef_GetTypeExpr(AsNode(n)) : nullptr);
    if (!type_expr) return nullptr;
    return SingleParameter(name.get(), type_expr.get());
  }
  if (gDebugChecks && !IsA(n, gNameLiteralType)) {
    PyObject* text = TextOf(n);
    if (!text) return nullptr;
    Ref pair(PyTuple_Pack(2, n, text));
    if (pair) PyErr_SetObject(PyExc_AssertionError, pair.get());
    return nullptr;
  }
  return SingleParameter(n, Py_None);
}

EXTKIT_FASTCALL(Py_GetDefiningArgInfoList) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("GetDefiningArgInfoList", gNodeType, args, nargs, kwnames, &node)) {
    return nullptr;
  }
  return GetDefiningArgInfoList(node);
}

PyObject* FuncdefStmt_GetFunctionName(CNode* self) {
  if (_GetChildCount(self) < 2) return NoneResult();
  return _GetChildText(self, 1);
}

TREEPROBE_FINAL0(PyObject*, FuncdefStmt_GetParameters, AsIs)
PyObject* FuncdefStmt_GetParameters(CNode* self) {
  return NodeChild(self, 2, gParametersNodeType);
}

TREEPROBE_FINAL0(PyObject*, FuncdefStmt_GetReturnType, AsIs)
PyObject* FuncdefStmt_GetReturnType(CNode* self) {
  Ref text(Node_GetChildText_Impl(self, 3));
  if (!text) return nullptr;
  if (!Matches(text.get(), S.rarrow) || _GetChildCount(self) < 5) return NoneResult();
  return NodeChild(self, 4, gExpressionType);
}

TREEPROBE_FINAL0(PyObject*, FuncdefStmt_GetSuite, AsIs)
PyObject* FuncdefStmt_GetSuite(CNode* self) {
  if (_GetChildCount(self) == 0) return NoneResult();
  return NodeChild(self, -1);
}

constexpr CFuncdefStmt_vtab kFuncdefStmtVtab = {kNodeVtab, FuncdefStmt_GetFunctionName,
                                                FuncdefStmt_GetParameters,
                                                FuncdefStmt_GetReturnType, FuncdefStmt_GetSuite};

PyMethodDef gFuncdefStmtMethods[] = {
    TREEPROBE_NOARGS("GetParameters", FuncdefStmt_GetParameters),
    TREEPROBE_NOARGS("GetReturnType", FuncdefStmt_GetReturnType),
    TREEPROBE_NOARGS("GetSuite", FuncdefStmt_GetSuite), TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// CExprStmt and CAnnotatedAssignNode.

TREEPROBE_OP0(Py_ssize_t, ExprStmt_GetEqualCount, GetEqualCount, ResultSsize, SsizeObject)
Py_ssize_t ExprStmt_GetEqualCount_Impl(CNode* self) {
  Ref it(IterChildren(self));
  if (!it) return -2;
  Py_ssize_t count = 0;
  while (Ref child{PyIter_Next(it.get())}) {
    PyObject* text = TextOf(child.get());
    if (!text) return -2;
    if (Matches(text, S.equal)) ++count;
  }
  return PyErr_Occurred() ? -2 : count;
}

TREEPROBE_OP0(PyObject*, ExprStmt_GetAugAssignOp, GetAugAssignOp, ResultStr, AsIs)
PyObject* ExprStmt_GetAugAssignOp_Impl(CNode* self) {
  Ref text(ChildTextOf(self, 1));
  if (!text) return nullptr;
  if (text.get() == Py_None) return text.release();
  const int known = PySet_Contains(S.aug_ops, text.get());
  if (known < 0) return nullptr;
  return known ? text.release() : NoneResult();
}

TREEPROBE_OP0(PyObject*, ExprStmt_GetAnnotatedAssignNode, GetAnnotatedAssignNode, ResultNode,
              AsIs)
PyObject* ExprStmt_GetAnnotatedAssignNode_Impl(CNode* self) {
  PyObject* child = ChildAt(self, 1);
  if (!child) return nullptr;
  return IsA(child, gAnnotatedAssignNodeType) ? Py_NewRef(child) : NoneResult();
}

TREEPROBE_OP0(PyObject*, ExprStmt_GetInitialTestExpr, GetInitialTestExpr, ResultNode, AsIs)
PyObject* ExprStmt_GetInitialTestExpr_Impl(CNode* self) { return NodeChild(self, 0); }

TREEPROBE_OP1(PyObject*, ExprStmt_GetPostEqualsTestExpr, GetPostEqualsTestExpr, "equal_num",
              ResultNode, AsIs)
PyObject* ExprStmt_GetPostEqualsTestExpr_Impl(CNode* self, Py_ssize_t equal_num) {
  const Py_ssize_t index = 2 * equal_num + 2;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (index >= n) {
    PyErr_SetString(PyExc_ValueError, "Not enough ='s");
    return nullptr;
  }
  return NodeChild(self, index);
}

constexpr CExprStmt_vtab kExprStmtVtab = {
    kNodeVtab, ExprStmt_GetEqualCount, ExprStmt_GetAugAssignOp, ExprStmt_GetAnnotatedAssignNode,
    ExprStmt_GetInitialTestExpr, ExprStmt_GetPostEqualsTestExpr};

PyMethodDef gExprStmtMethods[] = {
    TREEPROBE_NOARGS("GetEqualCount", ExprStmt_GetEqualCount),
    TREEPROBE_NOARGS("GetAugAssignOp", ExprStmt_GetAugAssignOp),
    TREEPROBE_NOARGS("GetAnnotatedAssignNode", ExprStmt_GetAnnotatedAssignNode),
    TREEPROBE_NOARGS("GetInitialTestExpr", ExprStmt_GetInitialTestExpr),
    TREEPROBE_ONEARG("GetPostEqualsTestExpr", ExprStmt_GetPostEqualsTestExpr),
    TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, AnnotatedAssign_GetTypeHintNode, GetTypeHintNode, ResultNode, AsIs)
PyObject* AnnotatedAssign_GetTypeHintNode_Impl(CNode* self) { return NodeChild(self, 1); }

TREEPROBE_OP0(PyObject*, AnnotatedAssign_GetPostEqualsTestExpr, GetPostEqualsTestExpr,
              ResultNode, AsIs)
PyObject* AnnotatedAssign_GetPostEqualsTestExpr_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  return n > 3 ? NodeChild(self, 3) : NoneResult();
}

constexpr CAnnotatedAssignNode_vtab kAnnotatedAssignVtab = {
    kNodeVtab, AnnotatedAssign_GetTypeHintNode, AnnotatedAssign_GetPostEqualsTestExpr};

PyMethodDef gAnnotatedAssignMethods[] = {
    TREEPROBE_NOARGS("GetTypeHintNode", AnnotatedAssign_GetTypeHintNode),
    TREEPROBE_NOARGS("GetPostEqualsTestExpr", AnnotatedAssign_GetPostEqualsTestExpr),
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Import statements and their shared functions.

TREEPROBE_TYPE(gAsNameType, "CAsName", sizeof(CAsName), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

PyObject* AsName_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (type->tp_init == PyBaseObject_Type.tp_init && !extkit::CheckNoArgs("CAsName", args, kwds)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<CAsName*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->module_name = Py_NewRef(Py_None);
  self->as_name = Py_NewRef(Py_None);
  return reinterpret_cast<PyObject*>(self);
}

void AsName_tp_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CAsName*>(obj);
  Py_CLEAR(self->module_name);
  Py_CLEAR(self->as_name);
  Py_TYPE(obj)->tp_free(obj);
}

// The texts of the leaves of `node_list`, in order, joined without separator.
int AppendImportNameParts(PyObject* node_list, PyObject* parts) {
  Ref it(PyObject_GetIter(node_list));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!CheckNode(item.get(), gNodeType, false)) return -1;
    CNode* n = AsNode(item.get());
    if (n->fText != Py_None) {
      if (PyList_Append(parts, n->fText) < 0) return -1;
    } else if (n->fChildren != Py_None && AppendImportNameParts(n->fChildren, parts) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* TextForImportName(PyObject* node_list) {
  Ref parts(PyList_New(0));
  if (!parts || AppendImportNameParts(node_list, parts.get()) < 0) return nullptr;
  return PyUnicode_Join(S.empty, parts.get());
}

PyObject* TextForOneNode(PyObject* node) {
  Ref list(PyList_New(1));
  if (!list) return nullptr;
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(node));
  return TextForImportName(list.get());
}

PyObject* ProcessSingleModuleNameAs(PyObject* node) {
  if (node == Py_None) {
    RaiseNoAttribute("GetChildCount");
    return nullptr;
  }
  Ref rec(AsName_tp_new(&gAsNameType, nullptr, nullptr));
  if (!rec) return nullptr;
  auto* r = reinterpret_cast<CAsName*>(rec.get());
  CNode* n = AsNode(node);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  int aliased = 0;
  if (count == 3) {
    aliased = ChildTextIs(n, 1, S.kw_as);
    if (aliased < 0) return nullptr;
  }
  if (aliased) {
    PyObject* module = CheckNode(ChildAt(n, 0), gNodeType, false);
    if (!module) return nullptr;
    Py_SETREF(r->module_name, TextForOneNode(module));
    if (!r->module_name) return nullptr;
    Py_SETREF(r->as_name, ChildTextOf(n, 2));
    if (!r->as_name) return nullptr;
  } else {
    Py_SETREF(r->module_name, TextForOneNode(node));
    if (!r->module_name) return nullptr;
  }
  return rec.release();
}

PyObject* ProcessAsNamesList(PyObject* node) {
  if (node == Py_None) {
    RaiseNoAttribute("GetChildCount");
    return nullptr;
  }
  CNode* n = AsNode(node);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  bool single = count <= 1;
  if (!single) {
    PyObject* text = TextOf(ChildAt(n, 1));
    if (!text) return nullptr;
    single = !Matches(text, S.comma);
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  if (single) {
    Ref rec(ProcessSingleModuleNameAs(node));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
    return result.release();
  }
  Ref it(IterChildren(n));
  if (!it) return nullptr;
  while (Ref child{PyIter_Next(it.get())}) {
    PyObject* text = TextOf(child.get());
    if (!text) return nullptr;
    if (Matches(text, S.comma)) continue;
    Ref rec(ProcessSingleModuleNameAs(child.get()));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

Py_ssize_t GetMatchingChildToken(PyObject* node, PyObject* text) {
  if (node == Py_None) {
    RaiseNoAttribute("fChildren");
    return -2;
  }
  CNode* n = AsNode(node);
  if (n->fChildren == Py_None) return -1;
  Ref children = Ref::borrow(n->fChildren);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child_text = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!child_text) return -2;
    if (TextEquals(child_text, text)) return i;
  }
  return -1;
}

EXTKIT_FASTCALL(Py_ProcessAsNamesList) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("_ProcessAsNamesList", gNodeType, args, nargs, kwnames, &node)) {
    return nullptr;
  }
  return ProcessAsNamesList(node);
}

EXTKIT_FASTCALL(Py_ProcessSingleModuleNameAs) {
  PyObject* node;
  (void)self;
  if (!ParseNodeArg("_ProcessSingleModuleNameAs", gNodeType, args, nargs, kwnames, &node)) {
    return nullptr;
  }
  return ProcessSingleModuleNameAs(node);
}

EXTKIT_FASTCALL(Py_TextForImportName) {
  static const char* const kNames[] = {"node_list", nullptr};
  static const extkit::Params kParams{"_TextForImportName", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return TextForImportName(a[0]);
}

EXTKIT_FASTCALL(Py_GetMatchingChildToken) {
  static const char* const kNames[] = {"node", "text", nullptr};
  static const extkit::Params kParams{"_GetMatchingChildToken", kNames, 2};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true) ||
      !extkit::CheckExactArg(a[1], &PyUnicode_Type, "text", true)) {
    return nullptr;
  }
  return SsizeObject(GetMatchingChildToken(a[0], a[1]));
}

PyObject* ImportNames_GetAsNameList(PyObject* self, PyObject*) {
  Ref names = Ref::borrow(CheckNode(ChildAt(AsNode(self), 1), gNodeType, false));
  return names ? ProcessAsNamesList(names.get()) : nullptr;
}

PyMethodDef gImportNamesMethods[] = {
    {"GetAsNameList", ImportNames_GetAsNameList, METH_NOARGS, nullptr}, TREEPROBE_METHODS_END};

PyObject* FromImport_GetImportIndex(PyObject* self, PyObject*) {
  return SsizeObject(GetMatchingChildToken(self, S.kw_import));
}

PyObject* FromImport_GetFromString(PyObject* self, PyObject*) {
  const Py_ssize_t i = GetMatchingChildToken(self, S.kw_import);
  if (i == -2) return nullptr;
  if (i < 2) return NoneResult();
  Ref parts(PyList_GetSlice(AsNode(self)->fChildren, 1, i));
  return parts ? TextForImportName(parts.get()) : nullptr;
}

PyObject* FromImport_GetImportStar(PyObject* self, PyObject*) {
  CNode* n = AsNode(self);
  const Py_ssize_t count = CountOf(n);
  if (count == -2) return nullptr;
  if (count < 3) Py_RETURN_FALSE;
  PyObject* text = TextOf(ChildAt(n, -1));
  if (!text) return nullptr;
  return PyBool_FromLong(Matches(text, S.star));
}

PyObject* FromImport_GetAsNameList(PyObject* self, PyObject*) {
  CNode* n = AsNode(self);
  const Py_ssize_t i = GetMatchingChildToken(self, S.kw_import);
  if (i == -2) return nullptr;
  Ref names = Ref::borrow(CheckNode(ChildAt(n, i + 1), gNodeType, false));
  if (!names) return nullptr;
  if (Matches(AsNode(names.get())->fText, S.lpar)) {
    names = Ref::borrow(CheckNode(ChildAt(n, i + 2), gNodeType, false));
    if (!names) return nullptr;
  }
  return ProcessAsNamesList(names.get());
}

PyMethodDef gFromImportMethods[] = {
    {"GetFromString", FromImport_GetFromString, METH_NOARGS, nullptr},
    {"GetImportStar", FromImport_GetImportStar, METH_NOARGS, nullptr},
    {"GetAsNameList", FromImport_GetAsNameList, METH_NOARGS, nullptr},
    {"_GetImportIndex", FromImport_GetImportIndex, METH_NOARGS, nullptr},
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Simple statements: del, global, nonlocal and return.

TREEPROBE_FINAL0(PyObject*, DelStmt_GetExpressions, AsIs)
PyObject* DelStmt_GetExpressions(CNode* self) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (n != 2) return result.release();
  PyObject* target = PyList_GET_ITEM(self->fChildren, 1);
  if (!IsA(target, gTestListStarExprType)) {
    if (PyList_Append(result.get(), target) < 0) return nullptr;
    return result.release();
  }
  Ref hold = Ref::borrow(target);
  Ref count_obj(PyObject_CallMethodNoArgs(target, S.GetSubExprCount));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyNumber_AsSsize_t(count_obj.get(), PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref index(PyLong_FromSsize_t(i));
    Ref expr(index ? PyObject_CallMethodOneArg(target, S.GetSubExpr, index.get()) : nullptr);
    if (!expr || PyList_Append(result.get(), expr.get()) < 0) return nullptr;
  }
  return result.release();
}

constexpr CDelStmt_vtab kDelStmtVtab = {kNodeVtab, DelStmt_GetExpressions};

PyMethodDef gDelStmtMethods[] = {TREEPROBE_NOARGS("GetExpressions", DelStmt_GetExpressions),
                                 TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, NameListStmt_GetUtf8NameList, GetUtf8NameList, ResultList, AsIs)
PyObject* NameListStmt_GetUtf8NameList_Impl(CNode* self) {
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  Ref children = Ref::borrow(self->fChildren);
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(children.get(), i);
    if (IsA(child, gNameLiteralType) && PyList_Append(result.get(), AsNode(child)->fText) < 0) {
      return nullptr;
    }
  }
  return result.release();
}

constexpr CNameListStmt_vtab kNameListStmtVtab = {kNodeVtab, NameListStmt_GetUtf8NameList};

PyMethodDef gNameListStmtMethods[] = {
    TREEPROBE_NOARGS("GetUtf8NameList", NameListStmt_GetUtf8NameList), TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, ReturnStmt_GetValue, GetValue, ResultNode, AsIs)
PyObject* ReturnStmt_GetValue_Impl(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  return n < 2 ? NoneResult() : NodeChild(self, 1);
}

constexpr CReturnStmt_vtab kReturnStmtVtab = {kNodeVtab, ReturnStmt_GetValue};

PyMethodDef gReturnStmtMethods[] = {TREEPROBE_NOARGS("GetValue", ReturnStmt_GetValue),
                                    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Compound statement headers.

TREEPROBE_FINAL0(PyObject*, ClassdefStmt_GetClassName, AsIs)
PyObject* ClassdefStmt_GetClassName(CNode* self) { return Node_GetChildText_Impl(self, 1); }

TREEPROBE_FINAL0(PyObject*, ClassdefStmt_GetBaseClassList, AsIs)
PyObject* ClassdefStmt_GetBaseClassList(CNode* self) {
  if (_GetChildCount(self) < 4) return PyList_New(0);
  Ref open(Node_GetChildText_Impl(self, 2));
  if (!open) return nullptr;
  if (!Matches(open.get(), S.lpar)) return PyList_New(0);
  Ref close(Node_GetChildText_Impl(self, 3));
  if (!close) return nullptr;
  if (Matches(close.get(), S.rpar)) return PyList_New(0);
  Ref args = Ref::borrow(CheckNode(ChildAt(self, 3)));
  return args ? GetUsedArgInfoList(args.get()) : nullptr;
}

constexpr CClassdefStmt_vtab kClassdefStmtVtab = {kNodeVtab, ClassdefStmt_GetClassName,
                                                  ClassdefStmt_GetBaseClassList};

PyMethodDef gClassdefStmtMethods[] = {
    TREEPROBE_NOARGS("GetClassName", ClassdefStmt_GetClassName),
    TREEPROBE_NOARGS("GetBaseClassList", ClassdefStmt_GetBaseClassList), TREEPROBE_METHODS_END};

PyObject* SingleDecorator_GetDottedName(CNode* self) { return NodeChild(self, 1); }

PyObject* SingleDecorator_GetUsedArgList(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  if (n < 5) return NoneResult();
  for (auto [pos, literal] : {std::pair{2, S.lpar}, std::pair{4, S.rpar}}) {
    const int is = ChildTextIs(self, pos, literal);
    if (is < 0) return nullptr;
    if (!is) return NoneResult();
  }
  Ref args = Ref::borrow(CheckNode(ChildAt(self, 3)));
  return args ? GetUsedArgInfoList(args.get()) : nullptr;
}

constexpr CSingleDecorator_vtab kSingleDecoratorVtab = {kNodeVtab, SingleDecorator_GetDottedName,
                                                        SingleDecorator_GetUsedArgList};

// Child 1 of an if or match header when it is an expression; with debug checks on, any
// other child fails the assertion.
TREEPROBE_FINAL0(PyObject*, TestExpressionStmt_GetTestExpression, AsIs)
PyObject* TestExpressionStmt_GetTestExpression(CNode* self) {
  PyObject* test = CheckNode(ChildAt(self, 1));
  if (!test) return nullptr;
  if (IsA(test, gExpressionType)) return Py_NewRef(test);
  if (gDebugChecks) {
    Ref message(PyUnicode_FromFormat("Not a CExpression: self.fChildren[1]=%S", test));
    if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
    return nullptr;
  }
  return NoneResult();
}

constexpr CTestExpressionStmt_vtab kTestExpressionStmtVtab = {
    kNodeVtab, TestExpressionStmt_GetTestExpression};

PyMethodDef gTestExpressionStmtMethods[] = {
    TREEPROBE_NOARGS("GetTestExpression", TestExpressionStmt_GetTestExpression),
    TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, ForStmt_GetTarget, GetTarget, ResultNode, AsIs)
PyObject* ForStmt_GetTarget_Impl(CNode* self) { return NodeChild(self, 1); }
TREEPROBE_OP0(PyObject*, ForStmt_GetInExpression, GetInExpression, ResultNode, AsIs)
PyObject* ForStmt_GetInExpression_Impl(CNode* self) { return NodeChild(self, 3); }
TREEPROBE_OP0(PyObject*, ForStmt_GetBody, GetBody, ResultNode, AsIs)
PyObject* ForStmt_GetBody_Impl(CNode* self) { return NodeChild(self, 5); }
TREEPROBE_OP0(PyObject*, ForStmt_GetElseBody, GetElseBody, ResultNode, AsIs)
PyObject* ForStmt_GetElseBody_Impl(CNode* self) {
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return nullptr;
  return n == 9 ? NodeChild(self, -1) : NoneResult();
}

constexpr CForStmt_vtab kForStmtVtab = {kNodeVtab, ForStmt_GetTarget, ForStmt_GetInExpression,
                                        ForStmt_GetBody, ForStmt_GetElseBody};

PyMethodDef gForStmtMethods[] = {TREEPROBE_NOARGS("GetTarget", ForStmt_GetTarget),
                                 TREEPROBE_NOARGS("GetInExpression", ForStmt_GetInExpression),
                                 TREEPROBE_NOARGS("GetBody", ForStmt_GetBody),
                                 TREEPROBE_NOARGS("GetElseBody", ForStmt_GetElseBody),
                                 TREEPROBE_METHODS_END};

PyObject* WithStmt_GetWithItems(CNode* self) {
  Ref items(PyList_New(0));
  Ref it(items ? IterChildren(self) : nullptr);
  if (!it) return nullptr;
  while (Ref child{PyIter_Next(it.get())}) {
    if (IsA(child.get(), gWithItemType) && PyList_Append(items.get(), child.get()) < 0) {
      return nullptr;
    }
  }
  return PyErr_Occurred() ? nullptr : items.release();
}

constexpr CWithStmt_vtab kWithStmtVtab = {kNodeVtab, WithStmt_GetWithItems};

PyObject* WithItem_GetExpression(CNode* self) { return NodeChild(self, 0); }
PyObject* WithItem_GetTarget(CNode* self) { return NodeChild(self, 2); }

constexpr CWithItem_vtab kWithItemVtab = {kNodeVtab, WithItem_GetExpression, WithItem_GetTarget};

PyObject* ExceptClause_GetExceptionType(CNode* self) { return Node_GetChild(self, 1); }

PyObject* ExceptClause_GetTarget(CNode* self) {
  if (self->fChildren == Py_None) return NoneResult();
  const Py_ssize_t n = PyList_GET_SIZE(self->fChildren);
  if (n < 3) return NoneResult();
  PyObject* text = TextOf(PyList_GET_ITEM(self->fChildren, n - 2));
  if (!text) return nullptr;
  if (!Matches(text, S.comma) && !Matches(text, S.kw_as)) return NoneResult();
  return Node_GetChild(self, n - 1);
}

constexpr CExceptClause_vtab kExceptClauseVtab = {kNodeVtab, ExceptClause_GetExceptionType,
                                                  ExceptClause_GetTarget};

// ---------------------------------------------------------------------------
// Match and case headers.

TREEPROBE_FINAL0(PyObject*, CaseStmt_GetPattern, AsIs)
PyObject* CaseStmt_GetPattern(CNode* self) { return NodeChild(self, 1); }

TREEPROBE_FINAL0(PyObject*, CaseStmt_GetGuard, AsIs)
PyObject* CaseStmt_GetGuard(CNode* self) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  if (n <= 3) return NoneResult();
  Ref text(Node_GetChildText_Impl(self, 2));
  if (!text) return nullptr;
  return Matches(text.get(), S.colon) ? NoneResult() : NodeChild(self, 2);
}

TREEPROBE_FINAL0(PyObject*, CaseStmt_GetBody, AsIs)
PyObject* CaseStmt_GetBody(CNode* self) {
  if (ChildListLen(self) < 0) return nullptr;
  Ref text(Node_GetChildText_Impl(self, -1));
  if (!text) return nullptr;
  return Matches(text.get(), S.colon) ? NoneResult() : NodeChild(self, -1);
}

constexpr CCaseStmt_vtab kCaseStmtVtab = {kNodeVtab, CaseStmt_GetPattern, CaseStmt_GetGuard,
                                          CaseStmt_GetBody};

PyMethodDef gCaseStmtMethods[] = {TREEPROBE_NOARGS("GetPattern", CaseStmt_GetPattern),
                                  TREEPROBE_NOARGS("GetGuard", CaseStmt_GetGuard),
                                  TREEPROBE_NOARGS("GetBody", CaseStmt_GetBody),
                                  TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Type parameters and type aliases.

TREEPROBE_OP0(PyObject*, TypeParameter_GetPrefix, GetPrefix, ResultStr, AsIs)
PyObject* TypeParameter_GetPrefix_Impl(CNode* self) {
  Ref text(ChildTextOf(self, 0));
  if (!text) return nullptr;
  if (Matches(text.get(), S.star) || Matches(text.get(), S.doublestar)) return text.release();
  return NoneResult();
}

TREEPROBE_OP0(Py_ssize_t, TypeParameter_GetNameIndex, _GetNameIndex, ResultSsize, SsizeObject)
Py_ssize_t TypeParameter_GetNameIndex_Impl(CNode* self) {
  Ref prefix(VT<CTypeParameter_vtab>(self)->GetPrefix(self));
  if (!prefix) return -2;
  const Py_ssize_t n = CountOf(self);
  if (n == -2) return -2;
  if (prefix.get() == Py_None) return n >= 1 ? 0 : -1;
  return n >= 2 ? 1 : -1;
}

Py_ssize_t NameIndexOf(CNode* self) { return VT<CTypeParameter_vtab>(self)->_GetNameIndex(self); }

TREEPROBE_OP0(PyObject*, TypeParameter_GetName, GetName, ResultStr, AsIs)
PyObject* TypeParameter_GetName_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  return i == -1 ? NoneResult() : ChildTextOf(self, i);
}

TREEPROBE_OP0(PyObject*, TypeParameter_GetNameNode, GetNameNode, ResultNode, AsIs)
PyObject* TypeParameter_GetNameNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  return i == -1 ? NoneResult() : ChildOf(self, i);
}

TREEPROBE_OP0(PyObject*, TypeParameter_GetSpecNode, GetSpecNode, ResultNode, AsIs)
PyObject* TypeParameter_GetSpecNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  if (i == -1) return NoneResult();
  const int colon = ChildTextIs(self, i + 1, S.colon);
  if (colon < 0) return nullptr;
  return colon ? ChildOf(self, i + 2) : NoneResult();
}

TREEPROBE_OP0(PyObject*, TypeParameter_GetDefaultNode, GetDefaultNode, ResultNode, AsIs)
PyObject* TypeParameter_GetDefaultNode_Impl(CNode* self) {
  const Py_ssize_t i = NameIndexOf(self);
  if (i == -2) return nullptr;
  if (i == -1) return NoneResult();
  for (Py_ssize_t at : {i + 1, i + 3}) {
    const int equal = ChildTextIs(self, at, S.equal);
    if (equal < 0) return nullptr;
    if (equal) return ChildOf(self, at + 1);
  }
  return NoneResult();
}

constexpr CTypeParameter_vtab kTypeParameterVtab = {
    kNodeVtab,
    TypeParameter_GetName,
    TypeParameter_GetNameNode,
    TypeParameter_GetPrefix,
    TypeParameter_GetNameIndex,
    TypeParameter_GetSpecNode,
    TypeParameter_GetDefaultNode};

PyMethodDef gTypeParameterMethods[] = {
    TREEPROBE_NOARGS("GetName", TypeParameter_GetName),
    TREEPROBE_NOARGS("GetNameNode", TypeParameter_GetNameNode),
    TREEPROBE_NOARGS("GetPrefix", TypeParameter_GetPrefix),
    TREEPROBE_NOARGS("_GetNameIndex", TypeParameter_GetNameIndex),
    TREEPROBE_NOARGS("GetSpecNode", TypeParameter_GetSpecNode),
    TREEPROBE_NOARGS("GetDefaultNode", TypeParameter_GetDefaultNode), TREEPROBE_METHODS_END};

// The children from `start` up to `drop` before the end, in a new list.
PyObject* ChildrenBetween(CNode* self, Py_ssize_t start, Py_ssize_t drop) {
  const Py_ssize_t n = ChildListLen(self);
  if (n < 0) return nullptr;
  const Py_ssize_t end = n - drop;
  return end > start ? PyList_GetSlice(self->fChildren, start, end) : PyList_New(0);
}

PyObject* WithTypeParameters_GetTypeParameters(PyObject* self, PyObject*) {
  return ChildrenBetween(AsNode(self), 0, 1);
}

PyObject* WithTypeParameters_GetTypeParameterScopedStatement(PyObject* self, PyObject*) {
  return NodeChild(AsNode(self), -1);
}

PyMethodDef gWithTypeParametersMethods[] = {
    {"GetTypeParameters", WithTypeParameters_GetTypeParameters, METH_NOARGS, nullptr},
    {"GetTypeParameterScopedStatement", WithTypeParameters_GetTypeParameterScopedStatement,
     METH_NOARGS, nullptr},
    TREEPROBE_METHODS_END};

TREEPROBE_OP0(PyObject*, TypeAliasStmt_GetTypeParameters, GetTypeParameters, ResultList, AsIs)
PyObject* TypeAliasStmt_GetTypeParameters_Impl(CNode* self) { return ChildrenBetween(self, 1, 2); }
TREEPROBE_OP0(PyObject*, TypeAliasStmt_GetAliasName, GetAliasName, ResultNode, AsIs)
PyObject* TypeAliasStmt_GetAliasName_Impl(CNode* self) { return NodeChild(self, 0); }
TREEPROBE_OP0(PyObject*, TypeAliasStmt_GetAliasDefinition, GetAliasDefinition, ResultNode, AsIs)
PyObject* TypeAliasStmt_GetAliasDefinition_Impl(CNode* self) { return NodeChild(self, -1); }

constexpr CTypeAliasStmt_vtab kTypeAliasStmtVtab = {kNodeVtab, TypeAliasStmt_GetTypeParameters,
                                                    TypeAliasStmt_GetAliasName,
                                                    TypeAliasStmt_GetAliasDefinition};

PyMethodDef gTypeAliasStmtMethods[] = {
    TREEPROBE_NOARGS("GetTypeParameters", TypeAliasStmt_GetTypeParameters),
    TREEPROBE_NOARGS("GetAliasName", TypeAliasStmt_GetAliasName),
    TREEPROBE_NOARGS("GetAliasDefinition", TypeAliasStmt_GetAliasDefinition),
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// The analyzer interface.

llparse::NodeConverterClass gNodeConverterClass;

PyObject* PGenAnalyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds);

int PGenAnalyzer_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"py3", nullptr};
  static const extkit::Params kParams{"CPGenAnalyzer", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  const int py3 = PyObject_IsTrue(a[0]);
  if (py3 < 0) return -1;
  reinterpret_cast<CPGenAnalyzer*>(obj)->fPy3 = py3;
  return 0;
}

PyObject* PGenAnalyzer_GetPy3(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CPGenAnalyzer*>(obj)->fPy3);
}

PyGetSetDef gPGenAnalyzerGetSet[] = {
    {"fPy3", PGenAnalyzer_GetPy3, nullptr, "Whether the analyzer reads Python 3 code.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

stmtline::StmtLineClass gStmtLineClass;

PyObject* AnalyzeSingleLogical_Impl(CPGenAnalyzer*, PyObject*, int,
                                    const AnalyzeSingleLogicalArgs*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

EXTKIT_FASTCALL(PGenAnalyzer_AnalyzeSingleLogical_Py) {
  static const char* const kNames[] = {"logical", "in_async_def", "first_in_def", nullptr};
  static const extkit::Params kParams{"AnalyzeSingleLogical", kNames, 2};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  AnalyzeSingleLogicalArgs opt;
  const int in_async_def = PyObject_IsTrue(a[1]);
  if (in_async_def < 0) return nullptr;
  if (a[2]) {
    opt.n = 1;
    opt.first_in_def = PyObject_IsTrue(a[2]);
    if (opt.first_in_def < 0) return nullptr;
  }
  return AnalyzeSingleLogical_Impl(reinterpret_cast<CPGenAnalyzer*>(self), a[0], in_async_def,
                                   &opt);
}

PyObject* PGenAnalyzer_AnalyzeSingleLogical(CPGenAnalyzer* self, PyObject* logical,
                                            int in_async_def,
                                            const AnalyzeSingleLogicalArgs* opt) {
  Ref redef(extkit::FindOverride(reinterpret_cast<PyObject*>(self), S.AnalyzeSingleLogical,
                                 AsPyCFunction(PGenAnalyzer_AnalyzeSingleLogical_Py)));
  if (redef) {
    const int first_in_def = extkit::OptGiven(opt, 0) ? opt->first_in_def : 0;
    PyObject* call_args[] = {logical, in_async_def ? Py_True : Py_False,
                             first_in_def ? Py_True : Py_False};
    return PyObject_Vectorcall(redef.get(), call_args, 3, nullptr);
  }
  if (PyErr_Occurred()) return nullptr;
  return AnalyzeSingleLogical_Impl(self, logical, in_async_def, opt);
}

// Filled at load: the first entry is NodeConverter's own convert.
CPGenAnalyzer_vtab gPGenAnalyzerVtab = {};

PyObject* PGenAnalyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = gNodeConverterClass.type->tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenAnalyzer*>(obj);
  self->base.vtab = &gPGenAnalyzerVtab;
  self->fPy3 = 0;
  return obj;
}

PyMethodDef gPGenAnalyzerMethods[] = {
    {"AnalyzeSingleLogical", AsPyCFunction(PGenAnalyzer_AnalyzeSingleLogical_Py),
     METH_FASTCALL | METH_KEYWORDS,
     "AnalyzeSingleLogical(logical, in_async_def, first_in_def=False)\n--\n\n"
     "Analyses one logical line; None, or a SyntaxError describing why it failed."},
    TREEPROBE_METHODS_END};

// The default grammar of the classes that own a parser, read from kPy3DefaultGrammar
// once at load.
PyObject* gDefaultGrammarFile = nullptr;

// The builtins the module's code calls: id, print, enumerate, super and max.
PyObject* gBuiltinId = nullptr;
PyObject* gBuiltinEnumerate = nullptr;
PyObject* gBuiltinSuper = nullptr;
PyObject* gBuiltinMax = nullptr;
// The version bounds (3, 0) and (3, 7).
PyObject* gVersion30 = nullptr;
PyObject* gVersion37 = nullptr;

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
ImportedTypes gTypes;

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
ImportedFunctions gFunctions;

// ---------------------------------------------------------------------------
// Python-level helpers of the environment and the standard library, looked up once.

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
Lookups L;

// The attribute `attr` of the module `module`, cached in *slot; borrowed, or null with
// an exception set.
// An exception pending on entry stays pending when the lookup succeeds.
PyObject* Lookup(PyObject** slot, const char* module, const char* attr) {
  if (*slot) return *slot;
  PyObject* pending = PyErr_GetRaisedException();
  Ref mod(PyImport_ImportModule(module));
  if (mod) *slot = PyObject_GetAttrString(mod.get(), attr);
  if (pending) {
    if (*slot) {
      PyErr_SetRaisedException(pending);
    } else {
      _PyErr_ChainExceptions1(pending);
    }
  }
  return *slot;
}

PyObject* ParseErrorType() { return Lookup(&L.ParseError, llparse::kModuleName, "ParseError"); }

// Token ids that the driver names.
constexpr int kTokEndMarker = 0;
constexpr int kTokName = 1;
constexpr int kTokNumber = 2;
constexpr int kTokString = 3;
constexpr int kTokNewline = 4;
constexpr int kTokColon = 11;
constexpr int kTokDot = 23;
constexpr int kTokAt = 50;
constexpr int kTokEllipsis = 52;
constexpr int kTokAwait = 55;
constexpr int kTokAsync = 56;
constexpr int kTokComment = 202;
constexpr int kTokBackslash = 203;

int TokenType(PyObject* text) { return gFunctions.GetTokenType(text, nullptr); }

// ---------------------------------------------------------------------------
// The node factory: the one maker of nodes for the parser driver.  Nodes come from the
// free list of their class record whenever it has one.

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

TREEPROBE_TYPE(gNodeFactoryType, "CNodeFactory", sizeof(CNodeFactory),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

PyObject* Factory_NewNode(CNodeFactory*, PyObject* cls_info, PyObject* value, PyObject* context,
                          PyObject* children) {
  if (cls_info == Py_None) {
    RaiseNoAttribute("fFirstFree");
    return nullptr;
  }
  auto* info = reinterpret_cast<CNodeClassInfo*>(cls_info);
  PyObject* node_obj;
  if (info->fFirstFree != Py_None) {
    node_obj = info->fFirstFree;  // the list's reference passes to the caller
    info->fFirstFree = Py_NewRef(AsNode(node_obj)->fNextFree);
  } else {
    node_obj = PyObject_CallOneArg(info->fCls, cls_info);
    if (!node_obj) return nullptr;
    if (!PyObject_TypeCheck(node_obj, &gNodeType)) {
      extkit::RaiseCannotConvert(node_obj, gNodeType.tp_name);
      Py_DECREF(node_obj);
      return nullptr;
    }
  }
  CNode* node = AsNode(node_obj);
  extkit::SetField(node->fText, value);
  extkit::SetField(node->fContext, context);
  extkit::SetField(node->fChildren, children ? children : Py_None);
  return node_obj;
}

PyObject* Factory_DiscardNodes(CNodeFactory*, PyObject* node) {
  return FinishedWithNodeImpl(AsNode(node), 0);
}

PyObject* ClassInfoAt(CNodeFactory* self, Py_ssize_t type) {
  if (type < 0 || type >= PyList_GET_SIZE(self->_fClassInfoList)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return PyList_GET_ITEM(self->_fClassInfoList, type);
}

PyObject* Factory_ConvertSingleNode(CNodeFactory* self, int type, PyObject* value,
                                    PyObject* context, PyObject* children) {
  if (children == Py_None) children = nullptr;
  PyObject* info;
  if (type == kTokName && value && value != Py_None) {
    const int kw = PySequence_Contains(self->_fKeywords, value);
    if (kw < 0) return nullptr;
    info = kw ? self->_fKeywordClassInfo : ClassInfoAt(self, kTokName);
  } else if (type == kTokAwait || type == kTokAsync) {
    info = self->_fKeywordClassInfo;
  } else {
    info = ClassInfoAt(self, type);
  }
  if (!info) return nullptr;
  // A statement and its NEWLINE collapse into the statement.
  if ((!value || value == Py_None) && children && PyList_GET_SIZE(children) == 2) {
    PyObject* second = PyList_GET_ITEM(children, 1);
    CNode* second_node = AsNode(second);
    if (second_node->fClsInfo != Py_None &&
        reinterpret_cast<CNodeClassInfo*>(second_node->fClsInfo)->fNodeType == kTokNewline) {
      Ref first = Ref::borrow(PyList_GET_ITEM(children, 0));
      Ref held = Ref::borrow(second);
      Ref r(Factory_DiscardNodes(self, second));
      if (!r) return nullptr;
      return first.release();
    }
  }
  return Factory_NewNode(self, info, value ? value : Py_None, context, children);
}

PyObject* Factory_NewKeywordNode(CNodeFactory* self, PyObject* value, PyObject* context) {
  return Factory_NewNode(self, self->_fKeywordClassInfo, value, context, nullptr);
}

PyObject* Factory_NewNameNode(CNodeFactory* self, PyObject* value, PyObject* context) {
  PyObject* info = ClassInfoAt(self, kTokName);
  return info ? Factory_NewNode(self, info, value, context, nullptr) : nullptr;
}

PyObject* Factory_CreateOperatorNode(CNodeFactory* self, PyObject* text, PyObject* context) {
  PyObject* number = PyDict_GetItemWithError(self->_fOperatorStrToNumber, text);
  if (!number) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  if (!PyLong_Check(number)) Py_RETURN_NONE;
  const Py_ssize_t n = PyLong_AsSsize_t(number);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  PyObject* info = ClassInfoAt(self, n);
  return info ? Factory_NewNode(self, info, text, context, nullptr) : nullptr;
}

PyObject* Factory_RecursiveConvert(CNodeFactory* self, PyObject* raw, Py_ssize_t depth) {
  if (depth > self->_fMaxDepth) {
    Ref msg(PyUnicode_FromString("Exceeded max depth in RecursiveConvert()"));
    if (!msg) return nullptr;
    Ref r(PyObject_CallOneArg(S.builtin_print, msg.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
  }
  Ref parts[4];
  if (!extkit::UnpackExactly(raw, 4, parts)) return nullptr;
  const int type = PyLong_AsInt(parts[0].get());
  if (type == -1 && PyErr_Occurred()) return nullptr;
  Ref converted;
  if (parts[3].get() != Py_None) {
    if (!PyList_Check(parts[3].get())) {
      extkit::RaiseExpected("list", parts[3].get());
      return nullptr;
    }
    converted = Ref(PyList_New(0));
    if (!converted) return nullptr;
    Ref raw_children = parts[3];
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw_children.get()); ++i) {
      PyObject* child = PyList_GET_ITEM(raw_children.get(), i);
      if (!PyTuple_Check(child)) {
        extkit::RaiseExpected("tuple", child);
        return nullptr;
      }
      Ref c(Factory_RecursiveConvert(self, child, depth + 1));
      if (!c) return nullptr;
      if (c.get() == Py_None) Py_RETURN_NONE;
      if (PyList_Append(converted.get(), c.get()) < 0) return nullptr;
    }
  }
  return Factory_ConvertSingleNode(self, type, parts[1].get(), parts[2].get(),
                                   converted ? converted.get() : nullptr);
}

constexpr CNodeFactory_vtab kNodeFactoryVtab = {
    Factory_ConvertSingleNode, Factory_NewNode,           Factory_NewKeywordNode,
    Factory_NewNameNode,       Factory_CreateOperatorNode, Factory_DiscardNodes,
    Factory_RecursiveConvert};

PyObject* NodeFactory_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeFactory*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeFactoryVtab;
  self->_fClassInfoList = Py_NewRef(Py_None);
  self->_fKeywordClassInfo = Py_NewRef(Py_None);
  self->_fKeywords = Py_NewRef(Py_None);
  self->_fOperatorStrToNumber = Py_NewRef(Py_None);
  self->_fMaxDepth = kMaxNodeDepth;
  return reinterpret_cast<PyObject*>(self);
}

int NodeFactory_Build(CNodeFactory* self, PyObject* gram, PyObject* cls_for_nodetype,
                      PyObject* keywords, PyObject* tok_number2name, PyObject* op_text2number) {
  Ref infos(PyList_New(0));
  if (!infos) return -1;
  Ref ops(PyDict_New());
  if (!ops || PyDict_Update(ops.get(), op_text2number) < 0) return -1;
  Ref number2symbol(PyObject_GetAttrString(gram, "number2symbol"));
  if (!number2symbol) return -1;
  Ref classes(PySequence_Fast(cls_for_nodetype, "cls_for_nodetype must be a sequence"));
  if (!classes) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(classes.get()); ++i) {
    Ref number(PyLong_FromSsize_t(i));
    if (!number) return -1;
    Ref name(PyObject_CallMethod(number2symbol.get(), "get", "O", number.get()));
    if (!name) return -1;
    if (name.get() == Py_None) {
      name = Ref(PyObject_CallMethod(tok_number2name, "get", "O", number.get()));
      if (!name) return -1;
    }
    PyObject* cls = PySequence_Fast_GET_ITEM(classes.get(), i);
    Ref info(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gNodeClassInfoType), cls,
                                          number.get(), name.get(), nullptr));
    if (!info || PyList_Append(infos.get(), info.get()) < 0) return -1;
  }
  Py_SETREF(self->_fClassInfoList, infos.release());
  Py_SETREF(self->_fOperatorStrToNumber, ops.release());
  Ref kw_set;
  int non_empty = 0;
  if (keywords != Py_None) {
    non_empty = PyObject_IsTrue(keywords);
    if (non_empty < 0) return -1;
  }
  if (non_empty) {
    Ref info(PyObject_CallFunction(reinterpret_cast<PyObject*>(&gNodeClassInfoType), "Ois",
                                   reinterpret_cast<PyObject*>(&gKeywordLiteralType), kTokName,
                                   "KEYWORD"));
    if (!info) return -1;
    Py_SETREF(self->_fKeywordClassInfo, info.release());
    extkit::SetField(self->_fKeywords, keywords);
  } else {
    Py_SETREF(self->_fKeywords, PyDict_New());
    if (!self->_fKeywords) return -1;
  }
  return 0;
}

int NodeFactory_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"gram", "cls_for_nodetype", "keywords", "tok_number2name",
                                       "op_text2number", nullptr};
  static const extkit::Params kParams{"CNodeFactory", kNames, 5};
  PyObject* a[5];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  return NodeFactory_Build(reinterpret_cast<CNodeFactory*>(obj), a[0], a[1], a[2], a[3], a[4]);
}

using NodeFactoryGc =
    extkit::GcFields<&CNodeFactory::_fClassInfoList, &CNodeFactory::_fKeywordClassInfo,
                     &CNodeFactory::_fKeywords, &CNodeFactory::_fOperatorStrToNumber>;

PyMemberDef gNodeFactoryMembers[] = {
    {"_fOperatorStrToNumber", Py_T_OBJECT_EX, offsetof(CNodeFactory, _fOperatorStrToNumber),
     Py_READONLY, nullptr},
    {"_fMaxDepth", Py_T_PYSSIZET, offsetof(CNodeFactory, _fMaxDepth), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// The logical-line parser: a grammar-table parser of llparse fed token by token, with
// this object as its node converter.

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

TREEPROBE_TYPE(gPGenParserImplType, "CPGenParserImpl", sizeof(CPGenParserImpl),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// Filled at load, after CPGenAnalyzer's own table.
CPGenParserImpl_vtab gPGenParserImplVtab = {};

inline const CPGenParserImpl_vtab* ParserOps(CPGenParserImpl* self) {
  return static_cast<const CPGenParserImpl_vtab*>(self->base.base.vtab);
}
inline CNodeFactory* FactoryOf(CPGenParserImpl* self) {
  return reinterpret_cast<CNodeFactory*>(self->_fNodeFactory);
}
inline llparse::Parser* LLParserOf(CPGenParserImpl* self) {
  return reinterpret_cast<llparse::Parser*>(self->_fParser);
}

// The node classes in the order the module defines them.
PyTypeObject* const kNodeClassesInOrder[] = {
    &gNodeType, &gExpressionType, &gAtomType, &gTrailerType, &gOperatorExpressionType,
    &gAtomWithTrailersType, &gAtomExprType, &gStmtType, &gIfElseExpressionType,
    &gStarExpressionType, &gImportNamesStmtType, &gFromImportStmtType,
    &gSingleUsedArgumentNodeType, &gFunctionParameterDefType, &gDefiningArglistNodeType,
    &gUsedArglistNodeType, &gParametersNodeType, &gClassdefStmtType, &gFuncdefStmtType,
    &gIfStmtType, &gMatchStmtType, &gCaseStmtType, &gPatternNodeType, &gSequencePatternNodeType,
    &gMappingPatternNodeType, &gClassArgumentPatternNodeType, &gClassPatternNodeType,
    &gDelStmtType, &gSingleDecoratorType, &gDottedNameType, &gMultipleDecoratorsType,
    &gLambdaExprType, &gGlobalStmtType, &gNonlocalStmtType, &gForStmtType, &gWithStmtType,
    &gWithItemType, &gPassStmtType, &gExceptClauseType, &gExprStmtType,
    &gAnnotatedAssignNodeType, &gBinaryOpType, &gTestExprType, &gReturnStmtType,
    &gYieldExprType, &gYieldArgType, &gTestListStarExprType, &gNameLiteralType,
    &gKeywordLiteralType, &gCompForNodeType, &gListmakerNodeType, &gPowerType,
    &gNumberLiteralType, &gStringLiteralType, &gFactorExprType, &gNamedExprType,
    &gTypeParameterType, &gWithTypeParametersType, &gTypeAliasStmtType};

// kClsForState, the parser class's table of names to node classes (borrowed).
PyObject* ClsForStateTable() {
  PyObject* table = PyDict_GetItemWithError(gPGenParserImplType.tp_dict, S.kClsForState);
  if (!table && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_AttributeError, "kClsForState");
  }
  return table;
}

PyObject* Parser_BuildClsForStateList(CPGenParserImpl* self) {
  Ref table = Ref::borrow(ClsForStateTable());
  if (!table) return nullptr;
  for (PyTypeObject* cls : kNodeClassesInOrder) {
    Ref rules(PyObject_GetAttr(reinterpret_cast<PyObject*>(cls), S.kSupportedRules));
    if (!rules) return nullptr;
    Ref seq(PySequence_Fast(rules.get(), "kSupportedRules must be a sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      Ref parts(PyObject_CallMethod(PySequence_Fast_GET_ITEM(seq.get(), i), "split", "si", ":",
                                    1));
      if (!parts) return nullptr;
      Ref name(PyObject_CallMethod(PyList_GET_ITEM(parts.get(), 0), "strip", nullptr));
      if (!name ||
          PyObject_SetItem(table.get(), name.get(), reinterpret_cast<PyObject*>(cls)) < 0) {
        return nullptr;
      }
    }
  }
  Ref number2symbol(PyObject_GetAttrString(self->_fGrammar, "number2symbol"));
  if (!number2symbol) return nullptr;
  Ref keys(PySequence_List(number2symbol.get()));
  if (!keys) return nullptr;
  Ref max_state(PyObject_CallOneArg(gBuiltinMax, keys.get()));
  if (!max_state) return nullptr;
  const Py_ssize_t max_n = PyLong_AsSsize_t(max_state.get());
  if (max_n == -1 && PyErr_Occurred()) return nullptr;
  PyObject* tok_name = Lookup(&L.tok_name, "token", "tok_name");
  if (!tok_name) return nullptr;
  Ref result(PyList_New(max_n + 1));
  if (!result) return nullptr;
  for (Py_ssize_t n = 0; n <= max_n; ++n) {
    Ref number(PyLong_FromSsize_t(n));
    if (!number) return nullptr;
    Ref name(PyObject_CallMethod(number2symbol.get(), "get", "O", number.get()));
    if (!name) return nullptr;
    if (name.get() == Py_None) {
      name = Ref(PyObject_CallMethod(tok_name, "get", "O", number.get()));
      if (!name) return nullptr;
    }
    PyObject* cls = nullptr;
    if (name.get() != Py_None) {
      cls = PyDict_GetItemWithError(table.get(), name.get());
      if (!cls && PyErr_Occurred()) return nullptr;
    }
    PyList_SET_ITEM(result.get(), n,
                    Py_NewRef(cls ? cls : reinterpret_cast<PyObject*>(&gNodeType)));
  }
  return result.release();
}

PyObject* Parser_convert(llparse::NodeConverter* conv, PyObject*, int type, PyObject* value,
                         PyObject* context, PyObject* children) {
  auto* self = reinterpret_cast<CPGenParserImpl*>(conv);
  return Factory_ConvertSingleNode(FactoryOf(self), type, value, context, children);
}

PyObject* Parser_DiscardNode(CPGenParserImpl* self, PyObject* node) {
  return Factory_DiscardNodes(FactoryOf(self), node);
}

PyObject* Parser_RaiseParseError(CPGenParserImpl*, PyObject* context) {
  PyObject* type = ParseErrorType();
  if (!type) return nullptr;
  Ref exc(PyObject_CallFunction(type, "sOOO", "syntax error", Py_None, Py_None, context));
  if (exc) PyErr_SetObject(type, exc.get());
  return nullptr;
}

int Parser_ShouldSkipSlash(CPGenParserImpl*, Py_ssize_t i, PyObject* positions) {
  if (positions == Py_None) return 1;
  const Py_ssize_t n = PyObject_Length(positions);
  if (n < 0) return -2;
  if (i >= n) return 0;
  if (i == n - 1) return 1;
  Ref here(PySequence_GetItem(positions, i));
  Ref next(PySequence_GetItem(positions, i + 1));
  if (!here || !next) return -2;
  Ref row_here(PySequence_GetItem(here.get(), 0));
  Ref row_next(PySequence_GetItem(next.get(), 0));
  if (!row_here || !row_next) return -2;
  const int later = PyObject_RichCompareBool(row_next.get(), row_here.get(), Py_GT);
  return later < 0 ? -2 : later;
}

// A skip token: None, "" or a comment or backslash text.  -2 on a non-text entry.
int IsSkipToken(PyObject* tok) {
  if (tok == Py_None) return 1;
  if (!PyUnicode_Check(tok)) {
    extkit::RaiseExpected("str", tok);
    return -2;
  }
  if (PyUnicode_GET_LENGTH(tok) == 0) return 1;
  const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
  return c == '#' || c == '\\';
}

Py_ssize_t Parser_FindNextNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = i + 1 < 0 ? 0 : i + 1; j < n; ++j) {
    const int skip = IsSkipToken(PyTuple_GET_ITEM(toks, j));
    if (skip < 0) return -2;
    if (!skip) return j;
  }
  return n;
}

Py_ssize_t Parser_FindPrevNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = (i < n ? i : n) - 1; j >= 0; --j) {
    const int skip = IsSkipToken(PyTuple_GET_ITEM(toks, j));
    if (skip < 0) return -2;
    if (!skip) return j;
  }
  return -1;
}

PyObject* TokenAtOrNone(PyObject* toks, Py_ssize_t j) {
  if (j == -2) return nullptr;
  if (j < 0 || j >= PyTuple_GET_SIZE(toks)) Py_RETURN_NONE;
  return Py_NewRef(PyTuple_GET_ITEM(toks, j));
}

PyObject* Parser_FindNextNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  return TokenAtOrNone(toks, Parser_FindNextNonSkipIndex(self, toks, i));
}

PyObject* Parser_FindPrevNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  return TokenAtOrNone(toks, Parser_FindPrevNonSkipIndex(self, toks, i));
}

int TextIs(PyObject* tok, const char* text) {
  return tok && PyUnicode_Check(tok) && PyUnicode_CompareWithASCIIString(tok, text) == 0;
}

int IsIdentifierText(PyObject* tok) {
  return tok && PyUnicode_Check(tok) && PyUnicode_IsIdentifier(tok) == 1;
}

int Parser_IsStarExpressionInIndex(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  Ref prev(Parser_FindPrevNonSkipToken(self, toks, i));
  if (!prev) return -2;
  if (!TextIs(prev.get(), ",") && !TextIs(prev.get(), "[")) return 0;
  Ref next(Parser_FindNextNonSkipToken(self, toks, i));
  if (!next) return -2;
  return IsIdentifierText(next.get()) || TextIs(next.get(), "(") || TextIs(next.get(), "[") ||
         TextIs(next.get(), "{");
}

int Parser_IsAfterVarArgsArgumentDecl(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  Ref next(Parser_FindNextNonSkipToken(self, toks, i));
  if (!next) return -2;
  if (!IsIdentifierText(next.get())) return 0;
  const char* const wanted[] = {":", nullptr, "*"};  // nullptr: an identifier
  Py_ssize_t j = i;
  for (const char* w : wanted) {
    j = Parser_FindPrevNonSkipIndex(self, toks, j);
    if (j == -2) return -2;
    if (j < 0) return 0;
    PyObject* tok = PyTuple_GET_ITEM(toks, j);
    if (w ? !TextIs(tok, w) : !IsIdentifierText(tok)) return 0;
  }
  const Py_ssize_t first = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (first == -2) return -2;
  if (first >= PyTuple_GET_SIZE(toks)) return 0;
  PyObject* tok = PyTuple_GET_ITEM(toks, first);
  if (TextIs(tok, "def")) return 1;
  if (!TextIs(tok, "async")) return 0;
  Ref after(Parser_FindNextNonSkipToken(self, toks, first));
  if (!after) return -2;
  return TextIs(after.get(), "def");
}

Py_ssize_t Parser_NonNestedFindTokenIndex(CPGenParserImpl*, PyObject* tok, PyObject* toks,
                                          Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t depth = 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = start < 0 ? 0 : start; j < end && j < n; ++j) {
    PyObject* entry = PyTuple_GET_ITEM(toks, j);
    if (entry == Py_None) continue;
    if (depth == 0) {
      const int eq = PyObject_RichCompareBool(entry, tok, Py_EQ);
      if (eq < 0) return -2;
      if (eq) return j;
    }
    if (TextIs(entry, "(") || TextIs(entry, "[") || TextIs(entry, "{")) {
      ++depth;
    } else if (TextIs(entry, ")") || TextIs(entry, "]") || TextIs(entry, "}")) {
      --depth;
    }
  }
  return -1;
}

// The text of the next token after curr_i that is no comment or line continuation, or
// None.
PyObject* NextNonRemovedTokenInTuple(PyObject* tok_tuple, Py_ssize_t curr_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tok_tuple);
  for (Py_ssize_t i = curr_i + 1; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(tok_tuple, i);
    if (!PyUnicode_Check(tok)) {
      extkit::RaiseExpected("str", tok);
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(tok) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      return nullptr;
    }
    const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
    if (c != '#' && c != '\\') return Py_NewRef(tok);
  }
  Py_RETURN_NONE;
}

int AddToken(CPGenParserImpl* self, int type, PyObject* value, PyObject* context) {
  llparse::Parser* p = LLParserOf(self);
  return p->vtab->addtoken(p, type, value, context) == -2 ? -1 : 0;
}

PyObject* Parser_AddTokenList(CPGenParserImpl* self, PyObject* tok_list, PyObject* context) {
  Ref seq(PySequence_Fast(tok_list, "tok_list must be a sequence"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* text = PySequence_Fast_GET_ITEM(seq.get(), i);
    const int t = TokenType(text);
    if (t == -2) return nullptr;
    if (t == -1) continue;
    if (AddToken(self, t, text, context) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Feeds the made-up texts `texts` through _AddTokenList.
int AddTexts(CPGenParserImpl* self, std::initializer_list<const char*> texts,
             PyObject* context) {
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* t : texts) {
    Ref s(PyUnicode_FromString(t));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return -1;
  }
  Ref r(Parser_AddTokenList(self, list.get(), context));
  return r ? 0 : -1;
}

int AddText(CPGenParserImpl* self, int type, const char* text, PyObject* context) {
  Ref s(PyUnicode_FromString(text));
  return s ? AddToken(self, type, s.get(), context) : -1;
}

// The root's one statement, cut from the root; the rest goes back to the pools.
PyObject* TakeStatement(CPGenParserImpl* self, PyObject* result_obj, int decorator) {
  Ref root = Ref::borrow(result_obj);
  if (PyTuple_Check(root.get())) {
    root = Ref(Factory_RecursiveConvert(FactoryOf(self), root.get(), 0));
    if (!root) return nullptr;
  }
  if (root.get() == Py_None) Py_RETURN_NONE;
  if (!PyObject_TypeCheck(root.get(), &gNodeType)) {
    extkit::RaiseCannotConvert(root.get(), gNodeType.tp_name);
    return nullptr;
  }
  CNode* r = AsNode(root.get());
  const Py_ssize_t count = r->vtab->GetChildCount(r);
  if (count == -2) return nullptr;
  bool shaped = false;
  if (count == 2 && r->fChildren != Py_None && PyList_GET_SIZE(r->fChildren) == 2) {
    CNode* end = AsNode(PyList_GET_ITEM(r->fChildren, 1));
    shaped = end->fClsInfo != Py_None &&
             reinterpret_cast<CNodeClassInfo*>(end->fClsInfo)->fNodeType == kTokEndMarker;
  }
  if (!shaped) {
    Ref d(Parser_DiscardNode(self, root.get()));
    if (!d) return nullptr;
    Py_RETURN_NONE;
  }
  Ref node = Ref::borrow(PyList_GET_ITEM(r->fChildren, 0));
  if (PySequence_DelItem(r->fChildren, 0) < 0) return nullptr;
  Ref d(Parser_DiscardNode(self, root.get()));
  if (!d) return nullptr;
  if (decorator) {
    CNode* n = AsNode(node.get());
    const Py_ssize_t c = n->vtab->GetChildCount(n);
    if (c == -2) return nullptr;
    if (c == 2 && n->fChildren != Py_None && PyList_GET_SIZE(n->fChildren) == 2) {
      Ref dec = Ref::borrow(PyList_GET_ITEM(n->fChildren, 0));
      if (PySequence_DelItem(n->fChildren, 0) < 0) return nullptr;
      Ref d2(Parser_DiscardNode(self, node.get()));
      if (!d2) return nullptr;
      return dec.release();
    }
  }
  return node.release();
}

PyObject* Parser_ParseToksToNodeImpl(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                     PyObject* positions) {
  if (self->_fParser == Py_None || self->_fNodeFactory == Py_None) {
    PyErr_SetNone(PyExc_AssertionError);  // a parser whose construction did not finish
    return nullptr;
  }
  const int async_kw = self->_fAsyncAlwaysKeyword || in_async_def;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  if (n == 0) Py_RETURN_NONE;
  llparse::Parser* p = LLParserOf(self);
  Ref start(PyLong_FromLong(self->_fFileInputNumber));
  if (!start) return nullptr;
  Ref setup(p->vtab->setup(p, start.get()));
  if (!setup) return nullptr;
  PyObject* first = nullptr;  // borrowed from toks, or a made-up text held in first_held
  Ref first_held;
  int last = -1;
  bool decorator = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    if (tok == Py_None) continue;
    int t = TokenType(tok);
    if (t == -2) return nullptr;
    Ref ctx(PyLong_FromSsize_t(i));
    if (!ctx) return nullptr;
    Ref fed = Ref::borrow(tok);
    bool feed_now = false;
    if (!first && t == kTokName) {
      if (TextIs(tok, "elif")) {
        fed = Ref(PyUnicode_FromString("if"));
        if (!fed) return nullptr;
      } else if (TextIs(tok, "except") || TextIs(tok, "finally")) {
        if (AddText(self, kTokName, "try", ctx.get()) < 0 ||
            AddText(self, kTokColon, ":", ctx.get()) < 0 ||
            AddText(self, kTokName, "pass", ctx.get()) < 0 ||
            AddText(self, kTokNewline, "\n", ctx.get()) < 0) {
          return nullptr;
        }
      } else if (TextIs(tok, "else")) {
        if (AddText(self, kTokName, "if", ctx.get()) < 0 ||
            AddText(self, kTokNumber, "0", ctx.get()) < 0 ||
            AddText(self, kTokColon, ":", ctx.get()) < 0 ||
            AddText(self, kTokName, "pass", ctx.get()) < 0 ||
            AddText(self, kTokNewline, "\n", ctx.get()) < 0) {
          return nullptr;
        }
      } else if (TextIs(tok, "async") && !async_kw) {
        Ref next(NextNonRemovedTokenInTuple(toks, i));
        if (!next) return nullptr;
        if (TextIs(next.get(), "def")) t = kTokAsync;
        feed_now = true;
      }
    } else if (!first && t == kTokAt) {
      decorator = true;
    }
    if (!feed_now) {
      if (async_kw && t == kTokName) {
        if (TextIs(fed.get(), "async")) {
          t = kTokAsync;
        } else if (TextIs(fed.get(), "await")) {
          t = kTokAwait;
        }
      } else if (t == kTokEllipsis && !self->base.fPy3) {
        if (AddTexts(self, {".", ".", "."}, ctx.get()) < 0) return nullptr;
        if (!first) first = tok;
        continue;
      } else if (t == kTokComment) {
        continue;
      } else if (t == kTokBackslash) {
        const int skip = Parser_ShouldSkipSlash(self, i, positions);
        if (skip < 0) return nullptr;
        if (skip) continue;
      }
    }
    if (AddToken(self, t, fed.get(), ctx.get()) < 0) return nullptr;
    last = t;
    if (!first) {
      first_held = fed;
      first = fed.get();
    }
  }
  Ref end_ctx(PyLong_FromSsize_t(n));
  if (!end_ctx) return nullptr;
  if (first && TextIs(first, "try")) {
    if (last == kTokColon && AddTexts(self, {"pass"}, end_ctx.get()) < 0) return nullptr;
    if (AddTexts(self, {"\n", "finally", ":", "pass"}, end_ctx.get()) < 0) return nullptr;
  } else if (decorator) {
    if (AddTexts(self, {"\n", "def", "function", "(", ")", ":", "pass"}, end_ctx.get()) < 0) {
      return nullptr;
    }
  } else if (last == kTokColon) {
    if (AddText(self, kTokName, "pass", end_ctx.get()) < 0) return nullptr;
  }
  if (AddText(self, kTokNewline, "\n", end_ctx.get()) < 0 ||
      AddToken(self, kTokEndMarker, Py_None, end_ctx.get()) < 0) {
    return nullptr;
  }
  Ref result(p->vtab->result(p));
  if (!result) return nullptr;
  return TakeStatement(self, result.get(), decorator);
}

// ---------------------------------------------------------------------------
// The forms the grammar tables cannot take: starred prefixes, parenthesized with
// items, except star; match and case headers and type-parameter lists go to their own
// parsers.

constexpr int kMaxStarPassBrackets = 1024;

PyObject* Parser_RemoveSpecialCasedStarPrefixes(CPGenParserImpl* self, PyObject* toks) {
  Py_UCS4 stack[kMaxStarPassBrackets];
  int top = -1;
  Ref copy;  // the list copy, made at the first removal
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    if (tok == Py_None || !PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) != 1) continue;
    const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
    if (c == '*') {
      if (top < 0) continue;
      int remove = 0;
      if (stack[top] == '[') {
        remove = Parser_IsStarExpressionInIndex(self, toks, i);
      } else if (top == 0 && stack[0] == '(') {
        remove = Parser_IsAfterVarArgsArgumentDecl(self, toks, i);
      }
      if (remove < 0) return nullptr;
      if (remove) {
        if (!copy && !(copy = Ref(PySequence_List(toks)))) return nullptr;
        if (PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      if (top + 1 >= kMaxStarPassBrackets) return Py_NewRef(toks);
      stack[++top] = c;
    } else if (c == ')' || c == ']' || c == '}') {
      const Py_UCS4 open = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (top < 0 || stack[top] != open) return Py_NewRef(toks);
      --top;
    }
  }
  return copy ? PyList_AsTuple(copy.get()) : Py_NewRef(toks);
}

// `toks` with the items at the given indices removed, as a new tuple.
PyObject* WithoutItems(PyObject* toks, std::initializer_list<Py_ssize_t> indices) {
  Ref copy(PySequence_List(toks));
  if (!copy) return nullptr;
  for (Py_ssize_t i : indices) {
    if (i >= 0 && PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
  }
  return PyList_AsTuple(copy.get());
}

PyObject* Parser_ParseSpecialCaseParenthesizedWith(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t with_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, with_i);
  if (open == -2) return nullptr;
  if (open >= n || !TextIs(PyTuple_GET_ITEM(toks, open), "(")) Py_RETURN_NONE;
  Ref rpar(PyUnicode_FromString(")"));
  if (!rpar) return nullptr;
  const Py_ssize_t close = Parser_NonNestedFindTokenIndex(self, rpar.get(), toks, open + 1, n);
  if (close == -2) return nullptr;
  if (!(open < close && close < n)) Py_RETURN_NONE;
  // Only a header whose parentheses close right before its ':' groups with items;
  // `with (a or b).lock:` and `with (a, b) as c:` keep their meaning.
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, close);
  if (after == -2) return nullptr;
  if (after >= n || !TextIs(PyTuple_GET_ITEM(toks, after), ":")) Py_RETURN_NONE;
  const Py_ssize_t comma = Parser_FindPrevNonSkipIndex(self, toks, close);
  if (comma == -2) return nullptr;
  const bool trailing = comma >= 0 && comma < n && TextIs(PyTuple_GET_ITEM(toks, comma), ",");
  Ref rewritten(WithoutItems(toks, {open, close, trailing ? comma : -1}));
  if (!rewritten) return nullptr;
  return Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions);
}

PyObject* Parser_ParseSpecialCaseExceptStar(CPGenParserImpl* self, PyObject* toks,
                                            int in_async_def, PyObject* positions,
                                            Py_ssize_t except_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t star = Parser_FindNextNonSkipIndex(self, toks, except_i);
  if (star == -2) return nullptr;
  if (star >= n || !TextIs(PyTuple_GET_ITEM(toks, star), "*")) Py_RETURN_NONE;
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, star);
  if (after == -2) return nullptr;
  if (after >= n || TextIs(PyTuple_GET_ITEM(toks, after), ":")) Py_RETURN_NONE;
  Ref rewritten(WithoutItems(toks, {star}));
  if (!rewritten) return nullptr;
  return Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions);
}

// ---------------------------------------------------------------------------
// Type-parameter lists of generic classes and functions, and type alias statements.

int IsNameToken(PyObject* tok) {
  if (tok == Py_None) return 0;
  const int t = TokenType(tok);
  return t == -2 ? -2 : t == kTokName;
}

inline bool InRange(Py_ssize_t i, Py_ssize_t n) { return i >= 0 && i < n; }

PyObject* RaiseParseErrorAt(CPGenParserImpl* self, Py_ssize_t i) {
  Ref ctx(PyLong_FromSsize_t(i));
  return ctx ? Parser_RaiseParseError(self, ctx.get()) : nullptr;
}

// A node made by its class alone, without a class record.
PyObject* NewPseudoNode(PyTypeObject* type, PyObject* children) {
  Ref node(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
  if (!node) return nullptr;
  extkit::SetField(AsNode(node.get())->fChildren, children);
  return node.release();
}

PyObject* Parser_ParseSliceOfToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t start_i,
                                        Py_ssize_t end_i, int raise_parse_errors) {
  if (start_i >= end_i) {
    if (raise_parse_errors) return RaiseParseErrorAt(self, start_i);
    Py_RETURN_NONE;
  }
  Ref slice(PyTuple_GetSlice(toks, 0, end_i));
  Ref list(slice ? PySequence_List(slice.get()) : nullptr);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < start_i && i < PyList_GET_SIZE(list.get()); ++i) {
    if (PyList_SetItem(list.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
  }
  Ref slice_toks(PyList_AsTuple(list.get()));
  if (!slice_toks) return nullptr;
  Ref slice_positions = Ref::borrow(Py_None);
  if (positions != Py_None) {
    slice_positions = Ref(PySequence_GetSlice(positions, 0, end_i));
    if (!slice_positions) return nullptr;
    if (!PyTuple_Check(slice_positions.get())) {
      slice_positions = Ref(PySequence_Tuple(slice_positions.get()));
      if (!slice_positions) return nullptr;
    }
  }
  PyObject* node = ParserOps(self)->ParseToksToNode(self, slice_toks.get(), in_async_def,
                                                    slice_positions.get());
  if (!node && !raise_parse_errors) {
    PyObject* parse_error = ParseErrorType();
    if (parse_error && PyErr_ExceptionMatches(parse_error)) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
  }
  return node;
}

PyObject* Parser_CreateSingleTypeParameterNode(CPGenParserImpl* self, PyObject* toks,
                                               int in_async_def, PyObject* positions,
                                               Py_ssize_t start_i, Py_ssize_t end_i,
                                               int raise_parse_errors) {
  if (start_i >= end_i) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  CNodeFactory* factory = FactoryOf(self);
  PyObject* first = PyTuple_GET_ITEM(toks, start_i);
  Ref prefix;
  Py_ssize_t name = start_i;
  int is_name = IsNameToken(first);
  if (is_name < 0) return nullptr;
  if (!is_name && (TextIs(first, "*") || TextIs(first, "**"))) {
    Ref ctx(PyLong_FromSsize_t(start_i));
    if (!ctx) return nullptr;
    prefix = Ref(Factory_CreateOperatorNode(factory, first, ctx.get()));
    if (!prefix) return nullptr;
    name = Parser_FindNextNonSkipIndex(self, toks, start_i);
    if (name == -2) return nullptr;
    if (!InRange(name, n)) {
      if (raise_parse_errors) return RaiseParseErrorAt(self, -1);
      Py_RETURN_NONE;
    }
    is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
    if (is_name < 0) return nullptr;
  }
  if (!is_name) {
    if (raise_parse_errors) return RaiseParseErrorAt(self, start_i);
    Py_RETURN_NONE;
  }
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, name);
  if (after == -2) return nullptr;
  Ref colon, spec, equals, dflt;
  Py_ssize_t eq = after;
  if (after < end_i && TextIs(PyTuple_GET_ITEM(toks, after), ":")) {
    stmtline::NonNestedFindTokenIndexArgs find;
    find.n = 2;
    find.start_i = after;
    find.end_i = end_i;
    Ref equal_text(PyUnicode_FromString("="));
    if (!equal_text) return nullptr;
    eq = gFunctions.NonNestedFindTokenIndex(equal_text.get(), toks, &find);
    if (eq == -2) return nullptr;
    if (eq == -1) eq = end_i;
    Ref ctx(PyLong_FromSsize_t(after));
    if (!ctx) return nullptr;
    colon = Ref(Factory_CreateOperatorNode(factory, PyTuple_GET_ITEM(toks, after), ctx.get()));
    if (!colon) return nullptr;
    spec = Ref(Parser_ParseSliceOfToksToNode(self, toks, in_async_def, positions, after + 1, eq,
                                             raise_parse_errors));
    if (!spec) return nullptr;
  }
  if (eq != end_i) {
    if (!InRange(eq, n) || !TextIs(PyTuple_GET_ITEM(toks, eq), "=")) {
      return RaiseParseErrorAt(self, eq);
    }
    Ref ctx(PyLong_FromSsize_t(eq));
    if (!ctx) return nullptr;
    equals = Ref(Factory_CreateOperatorNode(factory, PyTuple_GET_ITEM(toks, eq), ctx.get()));
    if (!equals) return nullptr;
    dflt = Ref(Parser_ParseSliceOfToksToNode(self, toks, in_async_def, positions, eq + 1, end_i,
                                             raise_parse_errors));
    if (!dflt) return nullptr;
  }
  Ref name_ctx(PyLong_FromSsize_t(name));
  if (!name_ctx) return nullptr;
  Ref name_node(Factory_NewNameNode(factory, PyTuple_GET_ITEM(toks, name), name_ctx.get()));
  if (!name_node) return nullptr;
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  if (prefix && prefix.get() != Py_None && PyList_Append(children.get(), prefix.get()) < 0) {
    return nullptr;
  }
  if (PyList_Append(children.get(), name_node.get()) < 0) return nullptr;
  if (spec && spec.get() != Py_None) {
    if (PyList_Append(children.get(), colon.get()) < 0 ||
        PyList_Append(children.get(), spec.get()) < 0) {
      return nullptr;
    }
  }
  if (equals && equals.get() != Py_None && dflt && dflt.get() != Py_None) {
    if (PyList_Append(children.get(), equals.get()) < 0 ||
        PyList_Append(children.get(), dflt.get()) < 0) {
      return nullptr;
    }
  }
  return NewPseudoNode(&gTypeParameterType, children.get());
}

PyObject* Parser_NodesForTypeParameters(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t lsqb_i,
                                        Py_ssize_t rsqb_i, int raise_parse_errors) {
  Ref nodes(PyList_New(0));
  Ref comma(PyUnicode_FromString(","));
  if (!nodes || !comma) return nullptr;
  Py_ssize_t i = lsqb_i + 1;
  while (i < rsqb_i) {
    Py_ssize_t end = Parser_NonNestedFindTokenIndex(self, comma.get(), toks, i, rsqb_i);
    if (end == -2) return nullptr;
    if (end == -1) end = rsqb_i;
    Ref node(Parser_CreateSingleTypeParameterNode(self, toks, in_async_def, positions, i, end,
                                                  raise_parse_errors));
    if (!node) return nullptr;
    if (node.get() != Py_None && PyList_Append(nodes.get(), node.get()) < 0) return nullptr;
    i = end + 1;
  }
  return nodes.release();
}

PyObject* Parser_ParseSpecialCaseWithTypeParameter(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t first_tok_i, PyObject* orig_toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const bool is_type = TextIs(PyTuple_GET_ITEM(toks, first_tok_i), "type");
  const Py_ssize_t name = Parser_FindNextNonSkipIndex(self, toks, first_tok_i);
  if (name == -2) return nullptr;
  if (!InRange(name, n)) Py_RETURN_NONE;
  const int is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
  if (is_name < 0) return nullptr;
  if (!is_name) Py_RETURN_NONE;
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, name);
  if (open == -2) return nullptr;
  if (!InRange(open, n)) Py_RETURN_NONE;
  Ref params;
  Py_ssize_t close = -1;
  if (TextIs(PyTuple_GET_ITEM(toks, open), "[")) {
    Ref rsqb(PyUnicode_FromString("]"));
    if (!rsqb) return nullptr;
    close = Parser_NonNestedFindTokenIndex(self, rsqb.get(), toks, open + 1, n);
    if (close == -2) return nullptr;
    if (!InRange(close, n)) return RaiseParseErrorAt(self, open);
    params = Ref(Parser_NodesForTypeParameters(self, orig_toks, in_async_def, positions, open,
                                               close, 1));
    if (!params) return nullptr;
  }
  if (!params && !is_type) Py_RETURN_NONE;
  Ref copy(PySequence_List(toks));
  if (!copy) return nullptr;
  if (is_type && PyList_SetItem(copy.get(), first_tok_i, Py_NewRef(Py_None)) < 0) return nullptr;
  if (params) {
    for (Py_ssize_t i = open; i <= close; ++i) {
      if (PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
    }
  }
  Ref rewritten(PyList_AsTuple(copy.get()));
  if (!rewritten) return nullptr;
  Ref stmt(Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions));
  if (!stmt) return nullptr;
  if (is_type) {
    if (stmt.get() == Py_None) Py_RETURN_NONE;
    CNode* s = AsNode(stmt.get());
    const bool alias_shape =
        PyObject_TypeCheck(stmt.get(), &gExprStmtType) && s->fChildren != Py_None &&
        PyList_GET_SIZE(s->fChildren) == 3 &&
        PyObject_TypeCheck(PyList_GET_ITEM(s->fChildren, 0), &gNameLiteralType) &&
        TextIs(AsNode(PyList_GET_ITEM(s->fChildren, 1))->fText, "=");
    if (!alias_shape) {
      Ref d(Parser_DiscardNode(self, stmt.get()));
      if (!d) return nullptr;
      Py_RETURN_NONE;
    }
    Ref children = Ref::borrow(s->fChildren);
    extkit::SetField(s->fChildren, Py_None);
    Ref d(Parser_DiscardNode(self, stmt.get()));
    if (!d) return nullptr;
    if (params) {
      if (PyList_SetSlice(children.get(), 1, 1, params.get()) < 0) return nullptr;
    }
    return NewPseudoNode(&gTypeAliasStmtType, children.get());
  }
  if (PyList_Append(params.get(), stmt.get()) < 0) return nullptr;
  return NewPseudoNode(&gWithTypeParametersType, params.get());
}

PyObject* Parser_GetTypeParameterNodes(CPGenParserImpl* self, PyObject* toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  Py_ssize_t i = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (i == -2) return nullptr;
  if (!InRange(i, n)) return PyList_New(0);
  if (TextIs(PyTuple_GET_ITEM(toks, i), "async")) {
    i = Parser_FindNextNonSkipIndex(self, toks, i);
    if (i == -2) return nullptr;
    if (!InRange(i, n)) return PyList_New(0);
  }
  PyObject* kw = PyTuple_GET_ITEM(toks, i);
  if (!TextIs(kw, "type") && !TextIs(kw, "class") && !TextIs(kw, "def")) return PyList_New(0);
  const Py_ssize_t name = Parser_FindNextNonSkipIndex(self, toks, i);
  if (name == -2) return nullptr;
  if (!InRange(name, n)) return PyList_New(0);
  const int is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
  if (is_name < 0) return nullptr;
  if (!is_name) return PyList_New(0);
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, name);
  if (open == -2) return nullptr;
  if (!InRange(open, n) || !TextIs(PyTuple_GET_ITEM(toks, open), "[")) return PyList_New(0);
  Ref rsqb(PyUnicode_FromString("]"));
  if (!rsqb) return nullptr;
  const Py_ssize_t close = Parser_NonNestedFindTokenIndex(self, rsqb.get(), toks, open + 1, n);
  if (close == -2) return nullptr;
  if (!InRange(close, n)) return RaiseParseErrorAt(self, open);
  return Parser_NodesForTypeParameters(self, toks, 0, Py_None, open, close, 0);
}

// ---------------------------------------------------------------------------
// match and case headers, parsed by hand: the subject, guard and body through the
// plain parse, the pattern by recursive descent over index ranges.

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

TREEPROBE_TYPE(gMatchCaseStatementParserType, "CMatchCaseStatementParser",
               sizeof(CMatchCaseStatementParser), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

inline CPGenParserImpl* DriverOf(MCP* self) {
  return reinterpret_cast<CPGenParserImpl*>(self->_fPGenParser);
}

// The token at i of the current line (borrowed), or null with an IndexError.
PyObject* McTok(MCP* self, Py_ssize_t i) {
  if (i < 0 || i >= PyTuple_GET_SIZE(self->_fToks)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(self->_fToks, i);
}

int McTokIs(MCP* self, Py_ssize_t i, const char* text) {
  PyObject* tok = McTok(self, i);
  return tok ? TextIs(tok, text) : -1;
}

int McTokType(MCP* self, Py_ssize_t i) {
  PyObject* tok = McTok(self, i);
  return tok ? TokenType(tok) : -2;
}

Py_ssize_t Mc_NonNestedFindTokenIndex(MCP* self, PyObject* search_tok, Py_ssize_t start_i,
                                      Py_ssize_t end_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  return Parser_NonNestedFindTokenIndex(DriverOf(self), search_tok, self->_fToks, start_i,
                                        end_i < n ? end_i : n);
}

Py_ssize_t McFind(MCP* self, const char* text, Py_ssize_t start_i, Py_ssize_t end_i) {
  Ref t(PyUnicode_FromString(text));
  return t ? Mc_NonNestedFindTokenIndex(self, t.get(), start_i, end_i) : -2;
}

PyObject* Mc_ParseExceptionAt(MCP* self, Py_ssize_t error_i) {
  PyObject* type = ParseErrorType();
  PyObject* tok = type ? McTok(self, error_i) : nullptr;
  if (!tok) return nullptr;
  return PyObject_CallFunction(type, "siOO", "Invalid syntax", 0, tok,
                               PyTuple_GET_ITEM(self->_fPositions, error_i));
}

PyObject* McRaiseAt(MCP* self, Py_ssize_t i) {
  Ref exc(Mc_ParseExceptionAt(self, i));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* Mc_TokNode(MCP* self, Py_ssize_t tok_i) {
  PyObject* tok = McTok(self, tok_i);
  if (!tok) return nullptr;
  if (tok_i >= PyTuple_GET_SIZE(self->_fPositions)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  PyObject* pos = PyTuple_GET_ITEM(self->_fPositions, tok_i);
  const int t = TokenType(tok);
  if (t == -2) return nullptr;
  auto* factory = reinterpret_cast<CNodeFactory*>(self->_fNodeFactory);
  if (t == kTokName) {
    const int kw = PySequence_Contains(factory->_fKeywords, tok);
    if (kw < 0) return nullptr;
    if (kw) return Factory_NewKeywordNode(factory, tok, pos);
  }
  return Factory_ConvertSingleNode(factory, t, tok, pos, nullptr);
}

// A pattern node of `type` over `children`.
PyObject* McNode(PyTypeObject* type, PyObject* children) { return NewPseudoNode(type, children); }

bool Append(PyObject* list, PyObject* item_owned) {
  Ref item(item_owned);
  return item && PyList_Append(list, item.get()) == 0;
}

PyObject* Mc_NodeForDottedNameValue(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  for (Py_ssize_t i = s; i < e; ++i) {
    const int t = McTokType(self, i);
    if (t == -2) return nullptr;
    if (t != ((i - s) % 2 == 0 ? kTokName : kTokDot)) return McRaiseAt(self, i);
    if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
  }
  if (s >= e || (e - s) % 2 == 0) return McRaiseAt(self, e - 1);
  return McNode(&gExpressionType, children.get());
}

PyObject* Mc_NodeForNumberPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  Py_ssize_t i = s;
  int sign = McTokIs(self, i, "+");
  if (sign == 0) sign = McTokIs(self, i, "-");
  if (sign < 0) return nullptr;
  if (sign) {
    if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
    ++i;
  }
  int t = McTokType(self, i);
  if (t == -2) return nullptr;
  if (t != kTokNumber) return McRaiseAt(self, i);
  if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
  Py_ssize_t next = i + 1;
  int op = McTokIs(self, i + 1, "+");
  if (op == 0) op = McTokIs(self, i + 1, "-");
  if (op < 0) return nullptr;
  if (op) {
    if (!Append(children.get(), Mc_TokNode(self, i + 1))) return nullptr;
    t = McTokType(self, i + 2);
    if (t == -2) return nullptr;
    if (t != kTokNumber) return McRaiseAt(self, i + 2);
    if (!Append(children.get(), Mc_TokNode(self, i + 2))) return nullptr;
    next = i + 3;
  }
  if (next != e) return McRaiseAt(self, next);
  return McNode(&gPatternNodeType, children.get());
}

PyObject* Mc_NodeForPattern(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok);

PyObject* Mc_NodeForSequencePattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  if (s + 1 >= e) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, s))) return nullptr;
  Py_ssize_t cur = s + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e - 1);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    if (!Append(children.get(), Mc_NodeForPattern(self, cur, end, 1))) return nullptr;
    if (comma >= 0 && !Append(children.get(), Mc_TokNode(self, comma))) return nullptr;
    cur = end + 1;
  }
  const int square = McTokIs(self, s, "[");
  if (square < 0) return nullptr;
  const int closed = McTokIs(self, e - 1, square ? "]" : ")");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  if (!Append(children.get(), Mc_TokNode(self, e - 1))) return nullptr;
  return McNode(&gSequencePatternNodeType, children.get());
}

PyObject* Mc_NodeForMappingPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  if (s + 1 >= e) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, s))) return nullptr;
  Py_ssize_t cur = s + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e - 1);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    const Py_ssize_t colon = McFind(self, ":", cur, e - 1);
    if (colon == -2) return nullptr;
    if (colon >= 0) {
      if (!Append(children.get(), Mc_NodeForPattern(self, cur, colon, 1)) ||
          !Append(children.get(), Mc_TokNode(self, colon)) ||
          !Append(children.get(), Mc_NodeForPattern(self, colon + 1, end, 1))) {
        return nullptr;
      }
    } else {
      const int rest = McTokIs(self, cur, "**");
      if (rest < 0) return nullptr;
      if (!rest) return McRaiseAt(self, cur);
      if (!Append(children.get(), Mc_TokNode(self, cur)) ||
          !Append(children.get(), Mc_NodeForPattern(self, cur + 1, end, 1))) {
        return nullptr;
      }
    }
    cur = end + 1;
  }
  const int closed = McTokIs(self, e - 1, "}");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  if (!Append(children.get(), Mc_TokNode(self, e - 1))) return nullptr;
  return McNode(&gMappingPatternNodeType, children.get());
}

PyObject* Mc_NodeForClassPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  const Py_ssize_t lpar = McFind(self, "(", s, e);
  if (lpar == -2) return nullptr;
  if (lpar < 0) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_NodeForDottedNameValue(self, s, lpar)) ||
      !Append(children.get(), Mc_TokNode(self, lpar))) {
    return nullptr;
  }
  Py_ssize_t cur = lpar + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    const Py_ssize_t eq = McFind(self, "=", cur, end);
    if (eq == -2) return nullptr;
    Ref arg;
    if (eq < 0) {
      arg = Ref(Mc_NodeForPattern(self, cur, end, 1));
      if (!arg) return nullptr;
    } else {
      if (eq != cur + 1) return McRaiseAt(self, eq);
      Ref parts(PyList_New(0));
      if (!parts || !Append(parts.get(), Mc_TokNode(self, cur)) ||
          !Append(parts.get(), Mc_TokNode(self, eq)) ||
          !Append(parts.get(), Mc_NodeForPattern(self, eq + 1, end, 1))) {
        return nullptr;
      }
      arg = Ref(McNode(&gClassArgumentPatternNodeType, parts.get()));
      if (!arg) return nullptr;
    }
    if (PyList_Append(children.get(), arg.get()) < 0) return nullptr;
    if (comma >= 0 && !Append(children.get(), Mc_TokNode(self, comma))) return nullptr;
    cur = end + 1;
  }
  const int closed = McTokIs(self, e - 1, ")");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  return McNode(&gClassPatternNodeType, children.get());
}

PyObject* Mc_NodeForPattern(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok) {
  PyObject* tok = McTok(self, s);
  if (!tok) return nullptr;
  const int ttype = TokenType(tok);
  if (ttype == -2) return nullptr;
  if (as_clause_ok && s + 2 < e) {
    const int is_as = McTokIs(self, e - 2, "as");
    if (is_as < 0) return nullptr;
    if (is_as) {
      Ref sub(Mc_NodeForPattern(self, s, e - 2, 0));
      if (!sub) return nullptr;
      const int t = McTokType(self, e - 1);
      if (t == -2) return nullptr;
      if (t != kTokName) return McRaiseAt(self, e - 1);
      Ref children(PyList_New(0));
      if (!children || PyList_Append(children.get(), sub.get()) < 0 ||
          !Append(children.get(), Mc_TokNode(self, e - 2)) ||
          !Append(children.get(), Mc_TokNode(self, e - 1))) {
        return nullptr;
      }
      return McNode(&gPatternNodeType, children.get());
    }
  }
  Py_ssize_t bar = McFind(self, "|", s, e);
  if (bar == -2) return nullptr;
  if (bar >= 0) {
    Ref children(PyList_New(0));
    if (!children) return nullptr;
    Py_ssize_t cur = s;
    while (cur < e) {
      const Py_ssize_t end = bar >= 0 ? bar : e;
      if (!Append(children.get(), Mc_NodeForPattern(self, cur, end, 0))) return nullptr;
      if (bar >= 0 && !Append(children.get(), Mc_TokNode(self, bar))) return nullptr;
      cur = end + 1;
      bar = McFind(self, "|", cur, e);
      if (bar == -2) return nullptr;
    }
    return McNode(&gPatternNodeType, children.get());
  }
  if (TextIs(tok, "[")) return Mc_NodeForSequencePattern(self, s, e);
  if (TextIs(tok, "(")) {
    const Py_ssize_t comma = McFind(self, ",", s + 1, e);
    if (comma == -2) return nullptr;
    if (comma >= 0) return Mc_NodeForSequencePattern(self, s, e);
  }
  if (TextIs(tok, "{")) return Mc_NodeForMappingPattern(self, s, e);
  if (TextIs(tok, "(")) {
    Ref inner(Mc_NodeForPattern(self, s + 1, e - 1, 1));
    if (!inner) return nullptr;
    const int closed = McTokIs(self, e - 1, ")");
    if (closed < 0) return nullptr;
    if (!closed) return McRaiseAt(self, e - 1);
    Ref children(PyList_New(0));
    if (!children || !Append(children.get(), Mc_TokNode(self, s)) ||
        PyList_Append(children.get(), inner.get()) < 0 ||
        !Append(children.get(), Mc_TokNode(self, e - 1))) {
      return nullptr;
    }
    return McNode(&gPatternNodeType, children.get());
  }
  if (s + 1 == e) {
    if (ttype == kTokName || ttype == kTokNumber || ttype == kTokString) {
      return Mc_TokNode(self, s);
    }
    return McRaiseAt(self, s);
  }
  if (TextIs(tok, "+") || TextIs(tok, "-") || ttype == kTokNumber) {
    return Mc_NodeForNumberPattern(self, s, e);
  }
  if (ttype == kTokName) {
    const Py_ssize_t lpar = McFind(self, "(", s + 1, e);
    if (lpar == -2) return nullptr;
    return lpar >= 0 ? Mc_NodeForClassPattern(self, s, e) : Mc_NodeForDottedNameValue(self, s, e);
  }
  if (TextIs(tok, "*") && s + 1 < PyTuple_GET_SIZE(self->_fToks) && e == s + 2) {
    const int t = McTokType(self, s + 1);
    if (t == -2) return nullptr;
    if (t == kTokName) {
      Ref children(PyList_New(0));
      if (!children || !Append(children.get(), Mc_TokNode(self, s)) ||
          !Append(children.get(), Mc_TokNode(self, s + 1))) {
        return nullptr;
      }
      return McNode(&gPatternNodeType, children.get());
    }
  }
  return McRaiseAt(self, s);
}

PyObject* Mc_RemoveSkipToks(MCP*, PyObject* toks, PyObject* positions) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  Ref kept_toks(PyList_New(0)), kept_pos(PyList_New(0));
  if (!kept_toks || !kept_pos) return nullptr;
  bool removed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    bool drop = false;
    if (tok != Py_None) {
      if (!PyUnicode_Check(tok)) {
        extkit::RaiseExpected("str", tok);
        return nullptr;
      }
      if (PyUnicode_GET_LENGTH(tok) == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return nullptr;
      }
      const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
      if (c == '#') {
        drop = true;
      } else if (c == '\\') {
        if (i == n - 1) {
          drop = true;
        } else {
          Ref here(PySequence_GetItem(positions, i)), next(PySequence_GetItem(positions, i + 1));
          Ref r0(here ? PySequence_GetItem(here.get(), 0) : nullptr);
          Ref r1(next && r0 ? PySequence_GetItem(next.get(), 0) : nullptr);
          if (!r1) return nullptr;
          const int later = PyObject_RichCompareBool(r1.get(), r0.get(), Py_GT);
          if (later < 0) return nullptr;
          drop = later;
        }
      }
    }
    if (drop) {
      removed = true;
      continue;
    }
    Ref pos(PySequence_GetItem(positions, i));
    if (!pos || PyList_Append(kept_toks.get(), tok) < 0 ||
        PyList_Append(kept_pos.get(), pos.get()) < 0) {
      return nullptr;
    }
  }
  if (!removed) return PyTuple_Pack(2, toks, positions);
  Ref t(PyList_AsTuple(kept_toks.get())), p(PyList_AsTuple(kept_pos.get()));
  if (!t || !p) return nullptr;
  return PyTuple_Pack(2, t.get(), p.get());
}

PyObject* McKind(MCP* self) {
  return gFunctions.FindMatchOrCaseType(self->_fToks, 0, PyTuple_GET_SIZE(self->_fToks));
}

PyObject* Mc_ParseMatchStmtImpl(MCP* self) {
  Ref kind(McKind(self));
  if (!kind) return nullptr;
  if (kind.get() != stmtline::KindObject(stmtline::Kind::kMatch)) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  const Py_ssize_t colon = McFind(self, ":", 1, n);
  if (colon == -2) return nullptr;
  if (colon < 0) Py_RETURN_NONE;
  Ref copy(PySequence_List(self->_fToks));
  if (!copy) return nullptr;
  if (PyList_SetItem(copy.get(), 0, Py_NewRef(S.lpar)) < 0 ||
      PyList_SetItem(copy.get(), n - 1, Py_NewRef(S.rpar)) < 0) {
    return nullptr;
  }
  Ref toks(PyList_AsTuple(copy.get()));
  if (!toks) return nullptr;
  CPGenParserImpl* driver = DriverOf(self);
  Ref result(Parser_ParseToksToNodeImpl(driver, toks.get(), 1, self->_fPositions));
  if (!result) return nullptr;
  if (result.get() == Py_None) Py_RETURN_NONE;
  Ref subject = result;
  CNode* r = AsNode(result.get());
  if (r->fChildren != Py_None && PyList_GET_SIZE(r->fChildren) == 3 &&
      TextIs(AsNode(PyList_GET_ITEM(r->fChildren, 0))->fText, "(") &&
      TextIs(AsNode(PyList_GET_ITEM(r->fChildren, 2))->fText, ")")) {
    subject = Ref::borrow(PyList_GET_ITEM(r->fChildren, 1));
    if (PySequence_DelItem(r->fChildren, 1) < 0) return nullptr;
    Ref d(FinishedWithNodeImpl(r, 0));
    if (!d) return nullptr;
  }
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, 0)) ||
      PyList_Append(children.get(), subject.get()) < 0 ||
      !Append(children.get(), Mc_TokNode(self, colon))) {
    return nullptr;
  }
  return NewPseudoNode(&gMatchStmtType, children.get());
}

// The plain parse of the tokens [start, end) of the current line, as a line of their own.
PyObject* McParseSlice(MCP* self, Py_ssize_t start, Py_ssize_t end) {
  Ref toks(PyTuple_GetSlice(self->_fToks, start, end));
  Ref pos(toks ? PyTuple_GetSlice(self->_fPositions, start, end) : nullptr);
  if (!pos) return nullptr;
  return Parser_ParseToksToNodeImpl(DriverOf(self), toks.get(), 1, pos.get());
}

PyObject* Mc_ParseCaseStmtImpl(MCP* self) {
  Ref kind(McKind(self));
  if (!kind) return nullptr;
  if (kind.get() != stmtline::KindObject(stmtline::Kind::kCase)) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  const Py_ssize_t colon = McFind(self, ":", 1, n);
  if (colon == -2) return nullptr;
  if (colon < 0) Py_RETURN_NONE;
  const Py_ssize_t guard_i = McFind(self, "if", 1, colon);
  if (guard_i == -2) return nullptr;
  Ref pattern(Mc_NodeForPattern(self, 1, guard_i >= 0 ? guard_i : colon, 1));
  if (!pattern) return nullptr;
  Ref guard;
  if (guard_i >= 0) {
    guard = Ref(McParseSlice(self, guard_i, colon + 1));
    if (!guard) return nullptr;
  }
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, 0)) ||
      PyList_Append(children.get(), pattern.get()) < 0) {
    return nullptr;
  }
  if (guard && guard.get() != Py_None && PyList_Append(children.get(), guard.get()) < 0) {
    return nullptr;
  }
  if (!Append(children.get(), Mc_TokNode(self, colon))) return nullptr;
  if (colon + 1 < n) {
    if (!Append(children.get(), McParseSlice(self, colon + 1, n))) return nullptr;
  }
  return NewPseudoNode(&gCaseStmtType, children.get());
}

PyObject* McParseFramed(MCP* self, PyObject* toks, PyObject* positions,
                        PyObject* (*impl)(MCP*)) {
  if (!PyTuple_Check(toks) || !PyTuple_Check(positions) ||
      PyTuple_GET_SIZE(positions) < PyTuple_GET_SIZE(toks)) {
    PyErr_SetString(PyExc_TypeError, "match and case lines need a position for every token");
    return nullptr;
  }
  Ref cleaned(Mc_RemoveSkipToks(self, toks, positions));
  if (!cleaned) return nullptr;
  extkit::SetField(self->_fToks, PyTuple_GET_ITEM(cleaned.get(), 0));
  extkit::SetField(self->_fPositions, PyTuple_GET_ITEM(cleaned.get(), 1));
  PyObject* result = impl(self);
  extkit::SetField(self->_fToks, Py_None);
  extkit::SetField(self->_fPositions, Py_None);
  return result;
}

PyObject* Mc_ParseMatchStmt(MCP* self, PyObject* toks, PyObject* positions) {
  return McParseFramed(self, toks, positions, self->vtab->_ParseMatchStmtImpl);
}

PyObject* Mc_ParseCaseStmt(MCP* self, PyObject* toks, PyObject* positions) {
  if (!extkit::DebugCheck(self->_fToks == Py_None && self->_fPositions == Py_None)) {
    return nullptr;
  }
  return McParseFramed(self, toks, positions, self->vtab->_ParseCaseStmtImpl);
}

PyObject* Mc_NodeForPatternEntry(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok) {
  return Mc_NodeForPattern(self, s, e, as_clause_ok);
}

constexpr CMatchCaseStatementParser_vtab kMatchCaseStatementParserVtab = {
    Mc_NonNestedFindTokenIndex, Mc_RemoveSkipToks,        Mc_ParseMatchStmt,
    Mc_ParseMatchStmtImpl,      Mc_ParseCaseStmt,         Mc_ParseCaseStmtImpl,
    Mc_NodeForPatternEntry,     Mc_NodeForClassPattern,   Mc_NodeForDottedNameValue,
    Mc_NodeForNumberPattern,    Mc_TokNode,               Mc_NodeForSequencePattern,
    Mc_NodeForMappingPattern,   Mc_ParseExceptionAt};

PyObject* Mc_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<MCP*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kMatchCaseStatementParserVtab;
  for (PyObject** f : {&self->_fPGenParser, &self->_fNodeFactory, &self->_fToks,
                       &self->_fPositions}) {
    *f = Py_NewRef(Py_None);
  }
  return reinterpret_cast<PyObject*>(self);
}

int Mc_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"pgen_parser", nullptr};
  static const extkit::Params kParams{"CMatchCaseStatementParser", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  if (!PyObject_TypeCheck(a[0], &gPGenParserImplType)) {
    extkit::RaiseCannotConvert(a[0], gPGenParserImplType.tp_name);
    return -1;
  }
  auto* self = reinterpret_cast<MCP*>(obj);
  extkit::SetField(self->_fPGenParser, a[0]);
  extkit::SetField(self->_fNodeFactory, reinterpret_cast<CPGenParserImpl*>(a[0])->_fNodeFactory);
  return 0;
}

using McGc = extkit::GcFields<&MCP::_fPGenParser, &MCP::_fNodeFactory, &MCP::_fToks,
                              &MCP::_fPositions>;

PyMemberDef gMatchCaseStatementParserMembers[] = {
    {"_fPGenParser", Py_T_OBJECT_EX, offsetof(MCP, _fPGenParser), Py_READONLY, nullptr},
    {"_fNodeFactory", Py_T_OBJECT_EX, offsetof(MCP, _fNodeFactory), Py_READONLY, nullptr},
    {"_fToks", Py_T_OBJECT_EX, offsetof(MCP, _fToks), Py_READONLY, nullptr},
    {"_fPositions", Py_T_OBJECT_EX, offsetof(MCP, _fPositions), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The Python forms work on the current _fToks and _fPositions.
bool McHasLine(MCP* self) {
  if (self->_fToks != Py_None && self->_fPositions != Py_None) return true;
  PyErr_SetString(PyExc_TypeError, "no line is being parsed");
  return false;
}

EXTKIT_FASTCALL(Mc_RemoveSkipToks_Py) {
  static const char* const kNames[] = {"toks", "positions", nullptr};
  static const extkit::Params kParams{"_RemoveSkipToks", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyTuple_Type, "toks", false)) {
    return nullptr;
  }
  return reinterpret_cast<MCP*>(self)->vtab->_RemoveSkipToks(reinterpret_cast<MCP*>(self), a[0],
                                                              a[1]);
}

PyObject* Mc_ParseMatchStmtImpl_Py(PyObject* self, PyObject*) {
  auto* m = reinterpret_cast<MCP*>(self);
  return McHasLine(m) ? m->vtab->_ParseMatchStmtImpl(m) : nullptr;
}

PyObject* Mc_ParseCaseStmtImpl_Py(PyObject* self, PyObject*) {
  auto* m = reinterpret_cast<MCP*>(self);
  return McHasLine(m) ? m->vtab->_ParseCaseStmtImpl(m) : nullptr;
}

template <PyObject* (*Fn)(MCP*, Py_ssize_t, Py_ssize_t)>
PyObject* McRangeMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const char* name) {
  static const char* const kNames[] = {"start_i", "end_i", nullptr};
  const extkit::Params params{name, kNames, 2};
  PyObject* a[2];
  Py_ssize_t s, e;
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &s) ||
      !extkit::ToSsize(a[1], &e)) {
    return nullptr;
  }
  auto* m = reinterpret_cast<MCP*>(self);
  return McHasLine(m) ? Fn(m, s, e) : nullptr;
}

EXTKIT_FASTCALL(Mc_NodeForClassPattern_Py) {
  return McRangeMethod<Mc_NodeForClassPattern>(self, args, nargs, kwnames,
                                               "_NodeForClassPattern");
}
EXTKIT_FASTCALL(Mc_NodeForDottedNameValue_Py) {
  return McRangeMethod<Mc_NodeForDottedNameValue>(self, args, nargs, kwnames,
                                                  "_NodeForDottedNameValue");
}
EXTKIT_FASTCALL(Mc_NodeForNumberPattern_Py) {
  return McRangeMethod<Mc_NodeForNumberPattern>(self, args, nargs, kwnames,
                                                "_NodeForNumberPattern");
}

template <PyObject* (*Fn)(MCP*, Py_ssize_t)>
PyObject* McIndexMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const char* name, const char* arg_name) {
  const char* const names[] = {arg_name, nullptr};
  const extkit::Params params{name, names, 1};
  PyObject* a[1];
  Py_ssize_t i;
  if (!extkit::ParseArgs(params, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &i)) {
    return nullptr;
  }
  auto* m = reinterpret_cast<MCP*>(self);
  return McHasLine(m) ? Fn(m, i) : nullptr;
}

EXTKIT_FASTCALL(Mc_TokNode_Py) {
  return McIndexMethod<Mc_TokNode>(self, args, nargs, kwnames, "_TokNode", "tok_i");
}
EXTKIT_FASTCALL(Mc_ParseExceptionAt_Py) {
  return McIndexMethod<Mc_ParseExceptionAt>(self, args, nargs, kwnames, "_ParseExceptionAt",
                                            "error_i");
}

PyMethodDef gMatchCaseStatementParserMethods[] = {
    EXTKIT_METHOD_ENTRY("_RemoveSkipToks", Mc_RemoveSkipToks_Py,
                        "_RemoveSkipToks(toks, positions)\n--\n\n"
                        "The tokens and positions without comments and line continuations."),
    {"_ParseMatchStmtImpl", Mc_ParseMatchStmtImpl_Py, METH_NOARGS,
     "_ParseMatchStmtImpl()\n--\n\nThe CMatchStmt of the current line, or None."},
    {"_ParseCaseStmtImpl", Mc_ParseCaseStmtImpl_Py, METH_NOARGS,
     "_ParseCaseStmtImpl()\n--\n\nThe CCaseStmt of the current line, or None."},
    EXTKIT_METHOD_ENTRY("_NodeForClassPattern", Mc_NodeForClassPattern_Py,
                        "_NodeForClassPattern(start_i, end_i)\n--\n\nA class pattern."),
    EXTKIT_METHOD_ENTRY("_NodeForDottedNameValue", Mc_NodeForDottedNameValue_Py,
                        "_NodeForDottedNameValue(start_i, end_i)\n--\n\nA dotted value."),
    EXTKIT_METHOD_ENTRY("_NodeForNumberPattern", Mc_NodeForNumberPattern_Py,
                        "_NodeForNumberPattern(start_i, end_i)\n--\n\nA number pattern."),
    EXTKIT_METHOD_ENTRY("_TokNode", Mc_TokNode_Py, "_TokNode(tok_i)\n--\n\nThe leaf of a token."),
    EXTKIT_METHOD_ENTRY("_ParseExceptionAt", Mc_ParseExceptionAt_Py,
                        "_ParseExceptionAt(error_i)\n--\n\n"
                        "The parse error for a token, returned, not raised."),
    TREEPROBE_METHODS_END};

PyObject* Parser_ParseSpecialCases(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                   PyObject* positions, PyObject* orig_toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t first = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (first == -2) return nullptr;
  if (first >= n) Py_RETURN_NONE;
  PyObject* tok = PyTuple_GET_ITEM(toks, first);
  if (TextIs(tok, "with")) {
    return Parser_ParseSpecialCaseParenthesizedWith(self, toks, in_async_def, positions, first);
  }
  if (TextIs(tok, "match") || TextIs(tok, "case")) {
    // The unstripped tokens: a star pattern such as [a, *rest] keeps its star.
    if (self->_fMatchCaseStatementParser == Py_None) {
      RaiseNoAttribute(TextIs(tok, "match") ? "ParseMatchStmt" : "ParseCaseStmt");
      return nullptr;
    }
    auto* mc = reinterpret_cast<CMatchCaseStatementParser*>(self->_fMatchCaseStatementParser);
    return TextIs(tok, "match") ? mc->vtab->ParseMatchStmt(mc, orig_toks, positions)
                                : mc->vtab->ParseCaseStmt(mc, orig_toks, positions);
  }
  if (TextIs(tok, "except")) {
    return Parser_ParseSpecialCaseExceptStar(self, toks, in_async_def, positions, first);
  }
  if (TextIs(tok, "type") || TextIs(tok, "def") || TextIs(tok, "class")) {
    return Parser_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, first,
                                                    orig_toks);
  }
  if (TextIs(tok, "async")) {
    const Py_ssize_t second = Parser_FindNextNonSkipIndex(self, toks, first);
    if (second == -2) return nullptr;
    if (second >= n || !TextIs(PyTuple_GET_ITEM(toks, second), "def")) Py_RETURN_NONE;
    return Parser_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, second,
                                                    orig_toks);
  }
  Py_RETURN_NONE;
}

PyObject* Parser_ParseToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                 PyObject* positions) {
  Ref stripped(Parser_RemoveSpecialCasedStarPrefixes(self, toks));
  if (!stripped) return nullptr;
  Ref node(Parser_ParseSpecialCases(self, stripped.get(), in_async_def, positions, toks));
  if (!node || node.get() != Py_None) return node.release();
  return Parser_ParseToksToNodeImpl(self, stripped.get(), in_async_def, positions);
}

PyObject* Parser_ParseToNode(CPGenParserImpl* self, PyObject* logical, int in_async_def) {
  if (logical == Py_None) {
    RaiseNoAttribute("fToks");
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  return ParserOps(self)->ParseToksToNode(self, line->fToks, in_async_def, line->fPositions);
}

PyObject* Parser_ParseTokenListToNode(CPGenParserImpl* self, PyObject* tok_list,
                                      int in_async_def) {
  Ref toks(PySequence_Tuple(tok_list));
  if (!toks) return nullptr;
  return Parser_ParseToksToNodeImpl(self, toks.get(), in_async_def, Py_None);
}

PyObject* Parser_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = PGenAnalyzer_tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenParserImpl*>(obj);
  self->base.base.vtab = &gPGenParserImplVtab;
  for (PyObject** f : {&self->_fGrammar, &self->_fKeywords, &self->_fParser,
                       &self->_fNodeFactory, &self->_fClsForStateList, &self->_fVersionTriple,
                       &self->_fMatchCaseStatementParser}) {
    *f = Py_NewRef(Py_None);
  }
  self->_fFileInputNumber = 0;
  self->_fAsyncAlwaysKeyword = 0;
  return obj;
}

// operator text to token id: the pgen2 table with the three newer operators.
PyObject* MakeOpText2Number() {
  PyObject* opmap = Lookup(&L.opmap, "external.lib2to3.pgen2.grammar", "opmap");
  if (!opmap) return nullptr;
  Ref table(PyDict_New());
  if (!table || PyDict_Update(table.get(), opmap) < 0) return nullptr;
  const std::pair<const char*, int> newer[] = {{"...", 52}, {"->", 51}, {":=", 53}};
  for (const auto& [text, number] : newer) {
    Ref n(PyLong_FromLong(number));
    if (!n || PyDict_SetItemString(table.get(), text, n.get()) < 0) return nullptr;
  }
  return table.release();
}

// token id to token name, from the kTokenId_ globals of _quickget in their order.
PyObject* MakeTokNumber2Name() {
  Ref module(PyImport_ImportModule("pysource._quickget"));
  if (!module) return nullptr;
  PyObject* globals = PyModule_GetDict(module.get());
  if (!globals) return nullptr;
  Ref table(PyDict_New());
  if (!table) return nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(globals, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyLong_Check(value)) continue;
    Ref prefix(PyUnicode_FromString("kTokenId_"));
    if (!prefix) return nullptr;
    const Py_ssize_t starts = PyUnicode_Tailmatch(key, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) return nullptr;
    if (!starts) continue;
    Ref name(PyUnicode_Substring(key, 9, PyUnicode_GET_LENGTH(key)));
    if (!name || PyDict_SetItem(table.get(), value, name.get()) < 0) return nullptr;
  }
  return table.release();
}

int Parser_Build(CPGenParserImpl* self, PyObject* version_triple, PyObject* grammar_file,
                 PyObject* keyword_seq, int py3_grammar) {
  self->base.fPy3 = py3_grammar;
  PyObject* isabs = Lookup(&L.isabs, "os.path", "isabs");
  if (!isabs) return -1;
  Ref abs(PyObject_CallOneArg(isabs, grammar_file));
  if (!abs) return -1;
  const int is_abs = PyObject_IsTrue(abs.get());
  if (is_abs < 0) return -1;
  Ref path = Ref::borrow(grammar_file);
  if (!is_abs) {
    PyObject* resolver = Lookup(&L.GetZirkFilename, "config", "GetZirkFilename");
    if (!resolver) return -1;
    Ref rel(PyUnicode_FromFormat("resources/pgen-grammars/%S", grammar_file));
    if (!rel) return -1;
    path = Ref(PyObject_CallOneArg(resolver, rel.get()));
    if (!path) return -1;
  }
  Ref keywords = Ref::borrow(keyword_seq);
  if (keyword_seq == Py_None) {
    PyObject* kwlist = Lookup(&L.kwlist, "keyword", "kwlist");
    if (!kwlist) return -1;
    keywords = Ref::borrow(kwlist);
  }
  Ref n2n(MakeTokNumber2Name());
  if (!n2n) return -1;
  Ref ops(MakeOpText2Number());
  if (!ops) return -1;
  PyObject* generator = Lookup(&L.ParserGenerator, llparse::kModuleName, "ParserGenerator");
  if (!generator) return -1;
  Ref gen_args(PyTuple_Pack(1, path.get()));
  Ref gen_kw(Py_BuildValue("{sOsO}", "tok_number2name", n2n.get(), "op_text2number", ops.get()));
  if (!gen_args || !gen_kw) return -1;
  Ref gen(PyObject_Call(generator, gen_args.get(), gen_kw.get()));
  if (!gen) return -1;
  Ref grammar(PyObject_CallMethod(gen.get(), "make_grammar", nullptr));
  if (!grammar) return -1;
  Py_SETREF(self->_fGrammar, grammar.release());
  if (!PyTuple_Check(version_triple) && version_triple != Py_None) {
    extkit::RaiseExpected("tuple", version_triple);
    return -1;
  }
  extkit::SetField(self->_fVersionTriple, version_triple);
  const int async_kw = PyObject_RichCompareBool(version_triple, gVersion37, Py_GE);
  if (async_kw < 0) return -1;
  self->_fAsyncAlwaysKeyword = async_kw;
  Ref kw_dict(PyDict_New());
  if (!kw_dict) return -1;
  Ref kw_iter(PyObject_GetIter(keywords.get()));
  if (!kw_iter) return -1;
  while (Ref entry{PyIter_Next(kw_iter.get())}) {
    Ref text(textkit::gShared.AsStr(entry.get(), nullptr));
    if (!text || PyDict_SetItem(kw_dict.get(), text.get(), Py_None) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  Py_SETREF(self->_fKeywords, kw_dict.release());
  PyObject* create = Lookup(&L.CreateParser, llparse::kModuleName, "CreateParser");
  if (!create) return -1;
  Ref cp_args(PyTuple_Pack(2, self->_fGrammar, reinterpret_cast<PyObject*>(self)));
  Ref cp_kw(Py_BuildValue("{sO}", "promotesinglechild", Py_True));
  if (!cp_args || !cp_kw) return -1;
  Ref parser(PyObject_Call(create, cp_args.get(), cp_kw.get()));
  if (!parser) return -1;
  if (!PyObject_TypeCheck(parser.get(), gTypes.parser.type)) {
    extkit::RaiseCannotConvert(parser.get(), gTypes.parser.type->tp_name);
    return -1;
  }
  Py_SETREF(self->_fParser, parser.release());
  Ref symbol2number(PyObject_GetAttrString(self->_fGrammar, "symbol2number"));
  if (!symbol2number) return -1;
  Ref key(PyUnicode_FromString("file_input"));
  Ref file_input(key ? PyObject_GetItem(symbol2number.get(), key.get()) : nullptr);
  if (!file_input) return -1;
  const int number = PyLong_AsInt(file_input.get());
  if (number == -1 && PyErr_Occurred()) return -1;
  self->_fFileInputNumber = number;
  Ref cls_list(ParserOps(self)->_BuildClsForStateList(self));
  if (!cls_list) return -1;
  Py_SETREF(self->_fClsForStateList, cls_list.release());
  Ref factory(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gNodeFactoryType),
                                           self->_fGrammar, self->_fClsForStateList,
                                           self->_fKeywords, n2n.get(), ops.get(), nullptr));
  if (!factory) return -1;
  Py_SETREF(self->_fNodeFactory, factory.release());
  // Last: the match and case parser takes the node factory from this parser.
  Ref mc(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gMatchCaseStatementParserType),
                             reinterpret_cast<PyObject*>(self)));
  if (!mc) return -1;
  Py_SETREF(self->_fMatchCaseStatementParser, mc.release());
  return 0;
}

int Parser_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"version_triple", "grammar_file", "keyword_seq",
                                       "py3_grammar", nullptr};
  static const extkit::Params kParams{"CPGenParserImpl", kNames, 1};
  PyObject* a[4];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  int py3 = 1;
  if (a[3] && (py3 = PyObject_IsTrue(a[3])) < 0) return -1;
  return Parser_Build(reinterpret_cast<CPGenParserImpl*>(obj), a[0],
                      a[1] ? a[1] : gDefaultGrammarFile, a[2] ? a[2] : Py_None, py3);
}

using ParserGc =
    extkit::GcFields<&CPGenParserImpl::_fGrammar, &CPGenParserImpl::_fKeywords,
                     &CPGenParserImpl::_fParser, &CPGenParserImpl::_fNodeFactory,
                     &CPGenParserImpl::_fClsForStateList, &CPGenParserImpl::_fVersionTriple,
                     &CPGenParserImpl::_fMatchCaseStatementParser>;

PyObject* Parser_GetVersionTriple(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CPGenParserImpl*>(obj)->_fVersionTriple);
}
PyObject* Parser_GetAsyncAlwaysKeyword(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CPGenParserImpl*>(obj)->_fAsyncAlwaysKeyword);
}
PyObject* Parser_GetMatchCaseStatementParser(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CPGenParserImpl*>(obj)->_fMatchCaseStatementParser);
}

PyGetSetDef gPGenParserImplGetSet[] = {
    {"_fVersionTriple", Parser_GetVersionTriple, nullptr, nullptr, nullptr},
    {"_fAsyncAlwaysKeyword", Parser_GetAsyncAlwaysKeyword, nullptr, nullptr, nullptr},
    {"_fMatchCaseStatementParser", Parser_GetMatchCaseStatementParser, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* Parser_BuildClsForStateList_Py(PyObject* self, PyObject*) {
  auto* p = reinterpret_cast<CPGenParserImpl*>(self);
  return ParserOps(p)->_BuildClsForStateList(p);
}

EXTKIT_FASTCALL(Parser_DiscardNode_Py) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"DiscardNode", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", false)) {
    return nullptr;
  }
  auto* p = reinterpret_cast<CPGenParserImpl*>(self);
  return ParserOps(p)->DiscardNode(p, a[0]);
}

EXTKIT_FASTCALL(Parser_ShouldSkipSlash_Py) {
  static const char* const kNames[] = {"i", "positions", nullptr};
  static const extkit::Params kParams{"_ShouldSkipSlash", kNames, 2};
  PyObject* a[2];
  Py_ssize_t i;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[0], &i)) {
    return nullptr;
  }
  auto* p = reinterpret_cast<CPGenParserImpl*>(self);
  const int r = ParserOps(p)->_ShouldSkipSlash(p, i, a[1]);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyMethodDef gPGenParserImplMethods[] = {
    {"_BuildClsForStateList", Parser_BuildClsForStateList_Py, METH_NOARGS,
     "_BuildClsForStateList()\n--\n\nThe node class of every grammar state, by number."},
    EXTKIT_METHOD_ENTRY("DiscardNode", Parser_DiscardNode_Py,
                        "DiscardNode(node)\n--\n\nReturns the tree under node to the pools."),
    EXTKIT_METHOD_ENTRY("_ShouldSkipSlash", Parser_ShouldSkipSlash_Py,
                        "_ShouldSkipSlash(i, positions)\n--\n\n"
                        "Whether the backslash at i continues the line."),
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Syntax-error records.

PyObject* CreateSyntaxErrorImpl(PyObject* msg, PyObject* logical, PyObject* context,
                                PyObject* pos_info) {
  if (!PyObject_TypeCheck(logical, gStmtLineClass.type)) {
    extkit::RaiseCannotConvert(logical, gStmtLineClass.type->tp_name);
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  Ref row, col;
  if (line->fTokenCount == 0) {
    row = Ref(PyLong_FromLong(0));
    col = Ref(PyLong_FromLong(0));
  } else if (PyTuple_Check(context)) {
    Ref pair[2];
    if (!extkit::UnpackExactly(context, 2, pair)) return nullptr;
    row = pair[0];
    col = pair[1];
  } else {
    Ref count(PyLong_FromLong(line->fTokenCount));
    if (!count) return nullptr;
    const int inside = PyObject_RichCompareBool(context, count.get(), Py_LT);
    if (inside < 0) return nullptr;
    Ref pair[2];
    if (inside) {
      Ref pos(PyObject_GetItem(line->fPositions, context));
      if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
      row = pair[0];
      col = pair[1];
      if (pos_info && pos_info != Py_None) {
        Ref lineno(PyObject_GetAttrString(pos_info, "lineno"));
        Ref utf8_col(lineno ? PyObject_GetAttrString(pos_info, "utf8_col") : nullptr);
        if (!utf8_col) return nullptr;
        const int on_first = PyObject_Not(lineno.get());
        if (on_first < 0) return nullptr;
        if (on_first) {
          col = Ref(PyNumber_Add(col.get(), utf8_col.get()));
        } else {
          row = Ref(PyNumber_Add(row.get(), lineno.get()));
          col = utf8_col;
        }
      }
    } else {
      const Py_ssize_t last = line->fTokenCount - 1;
      Ref pos(PySequence_GetItem(line->fPositions, last));
      if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
      Ref tok(PySequence_GetItem(line->fToks, last));
      if (!tok) return nullptr;
      // Just after the last token's source text (an error token's without its prefix,
      // any token's without the line ending it may close with): on its last row when it
      // holds line feeds.
      Py_ssize_t breaks = 0;
      Ref rest = tok;
      if (PyUnicode_Check(tok.get())) {
        PyObject* prefix = stmtline::KindObject(stmtline::Kind::kErrorTokenPrefix);
        Py_ssize_t n = PyUnicode_GET_LENGTH(tok.get());
        const Py_ssize_t skip = PyUnicode_Tailmatch(tok.get(), prefix, 0, n, -1);
        if (skip < 0) return nullptr;
        Py_ssize_t tail = skip ? PyUnicode_GET_LENGTH(prefix) : 0;
        if (n > tail && PyUnicode_READ_CHAR(tok.get(), n - 1) == '\n') {
          --n;
          if (n > tail && PyUnicode_READ_CHAR(tok.get(), n - 1) == '\r') --n;
        }
        for (Py_ssize_t k = tail; k < n; ++k) {
          if (PyUnicode_READ_CHAR(tok.get(), k) == '\n') ++breaks, tail = k + 1;
        }
        if (tail || n < PyUnicode_GET_LENGTH(tok.get())) {
          rest = Ref(PyUnicode_Substring(tok.get(), tail, n));
        }
        if (!rest) return nullptr;
      }
      const Py_ssize_t len = gFunctions.Utf8Len(rest.get(), nullptr);
      if (len < 0) return nullptr;
      Ref add(PyLong_FromSsize_t(len));
      Ref down(add ? PyLong_FromSsize_t(breaks) : nullptr);
      if (!down) return nullptr;
      row = Ref(PyNumber_Add(pair[0].get(), down.get()));
      col = breaks ? add : Ref(PyNumber_Add(pair[1].get(), add.get()));
    }
  }
  if (!row || !col) return nullptr;
  PyObject* text_fn = Lookup(&L.TextFromTokens, "pysource.stmtprobe", "TextFromTokens");
  if (!text_fn) return nullptr;
  Ref text(PyObject_CallOneArg(text_fn, logical));
  if (!text) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref lineno(PyNumber_Add(row.get(), one.get()));
  Ref offset(lineno ? PyNumber_Add(col.get(), one.get()) : nullptr);
  if (!offset) return nullptr;
  return PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg, "<string>", lineno.get(),
                               offset.get(), text.get());
}

EXTKIT_FASTCALL(Py_CreateSyntaxError) {
  static const char* const kNames[] = {"msg", "logical", "context", "pos_info_in_tok", nullptr};
  static const extkit::Params kParams{"CreateSyntaxError", kNames, 3};
  PyObject* a[4];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  return CreateSyntaxErrorImpl(a[0], a[1], a[2], a[3] ? a[3] : Py_None);
}

// ---------------------------------------------------------------------------
// Node and token utilities.

PyObject* DropSimpleParensImpl(PyObject* node) {
  Ref current = Ref::borrow(node);
  while (current.get() != Py_None && PyObject_TypeCheck(current.get(), &gAtomType)) {
    CNode* n = AsNode(current.get());
    if (n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) != 3) break;
    PyObject* open = AsNode(PyList_GET_ITEM(n->fChildren, 0))->fText;
    if (!TextIs(open, "(")) break;
    PyObject* inner = PyList_GET_ITEM(n->fChildren, 1);
    if (PyObject_TypeCheck(inner, &gTestListStarExprType) ||
        PyObject_TypeCheck(inner, &gCompForNodeType)) {
      break;
    }
    current = Ref::borrow(inner);
  }
  return current.release();
}

EXTKIT_FASTCALL(Py_DropSimpleParens) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"DropSimpleParens", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true)) {
    return nullptr;
  }
  return DropSimpleParensImpl(a[0]);
}

// The members of a parenthesized tuple display, seen through redundant parentheses: a
// new list, or None for any other node.  Every caller takes tuples only, with the
// parentheses dropped, so the three settings are fixed.  The scope-facts walker reads
// except clauses and isinstance calls with it.
[[maybe_unused]] PyObject* ExpandSeqLiteral(PyObject* node, int tuple_ok = 1, int list_ok = 0,
                           int drop_simple_parens = 1) {
  (void)tuple_ok;
  (void)list_ok;
  Ref inner(drop_simple_parens ? DropSimpleParensImpl(node) : Py_NewRef(node));
  if (!inner) return nullptr;
  if (!PyObject_TypeCheck(inner.get(), &gAtomType)) Py_RETURN_NONE;
  CNode* atom = AsNode(inner.get());
  if (atom->fChildren == Py_None || PyList_GET_SIZE(atom->fChildren) == 0 ||
      !TextIs(AsNode(PyList_GET_ITEM(atom->fChildren, 0))->fText, "(")) {
    Py_RETURN_NONE;
  }
  if (PyList_GET_SIZE(atom->fChildren) == 2) return PyList_New(0);
  PyObject* member = PyList_GET_ITEM(atom->fChildren, 1);
  if (!PyObject_TypeCheck(member, &gTestListStarExprType)) {
    PyObject* one = PyList_New(1);
    if (one) PyList_SET_ITEM(one, 0, Py_NewRef(member));
    return one;
  }
  CNode* list = AsNode(member);
  const auto* ops = static_cast<const CExpression_vtab*>(list->vtab);
  const Py_ssize_t count = ops->GetSubExprCount(list);
  if (count == -2) return nullptr;
  Ref members(PyList_New(0));
  if (!members) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref m(ops->GetSubExpr(list, i));
    if (!m || PyList_Append(members.get(), m.get()) < 0) return nullptr;
  }
  return members.release();
}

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
SymrecVariables gSymrec;

// ---------------------------------------------------------------------------
// The node-to-text converter, which renders a node of one
// logical line back into UTF-8 text for the walkers.

using ConvSelf = CNodeToTextConverter;

// Texts the renderings use, made once when the class is published: the fixed pieces
// of the results as bytes, so that a rendering allocates only what it returns.
struct ConverterTexts {
  PyObject* max_depth_message = nullptr;  // printed when the depth bound refuses a call
  PyObject* quotes = nullptr;             // b"''"
  PyObject* dot = nullptr;                // b"."
  PyObject* lpar = nullptr;               // b"("
  PyObject* rpar = nullptr;               // b")"
  PyObject* lsqb = nullptr;               // b"["
  PyObject* rsqb = nullptr;               // b"]"
  PyObject* comma = nullptr;              // b","
  PyObject* empty_braces = nullptr;       // b"{}"
  PyObject* empty_list = nullptr;         // b"[]"
  PyObject* empty_parens = nullptr;       // b"( )"
  PyObject* symrec = nullptr;             // the module, whose JoinTokens is looked up per call
  PyObject* JoinTokens = nullptr;         // that function's name
};
ConverterTexts gConvTexts;

// The five flags of TextForNode, read from an optional-argument record.
struct TextFlags {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int add_parens_if_operator = 0;
  int hint_unstringify = 0;
};

TextFlags FlagsOf(const TextForNodeArgs* opt) {
  TextFlags f;
  if (extkit::OptGiven(opt, 0)) f.dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) f.discard_simple_parens = opt->discard_simple_parens;
  if (extkit::OptGiven(opt, 2)) f.literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 3)) f.add_parens_if_operator = opt->add_parens_if_operator;
  if (extkit::OptGiven(opt, 4)) f.hint_unstringify = opt->hint_unstringify;
  return f;
}

TextForNodeArgs ArgsOf(const TextFlags& f) {
  TextForNodeArgs a;
  a.n = 5;
  a.dotted_name_only = f.dotted_name_only;
  a.discard_simple_parens = f.discard_simple_parens;
  a.literal_only = f.literal_only;
  a.add_parens_if_operator = f.add_parens_if_operator;
  a.hint_unstringify = f.hint_unstringify;
  return a;
}

// The flags of every nested rendering of bracket contents: plain, parentheses dropped.
TextFlags NestedFlags(int literal_only, int hint_unstringify) {
  TextFlags f;
  f.literal_only = literal_only;
  f.hint_unstringify = hint_unstringify;
  return f;
}

PyObject* ConvAsUtf8(PyObject* o) { return gFunctions.AsUtf8(o, nullptr); }

// Whether `o` is bytes equal to `text`.
bool IsBytesText(PyObject* o, const char* text) {
  const size_t len = strlen(text);
  return PyBytes_Check(o) && static_cast<size_t>(PyBytes_GET_SIZE(o)) == len &&
         memcmp(PyBytes_AS_STRING(o), text, len) == 0;
}

// Joins bytes pieces with no separator.
PyObject* JoinPieces(const std::vector<Ref>& pieces) {
  Py_ssize_t size = 0;
  for (const Ref& p : pieces) {
    if (!PyBytes_Check(p.get())) {
      extkit::RaiseExpected("bytes", p.get());
      return nullptr;
    }
    size += PyBytes_GET_SIZE(p.get());
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
  if (!out) return nullptr;
  char* dst = PyBytes_AS_STRING(out);
  for (const Ref& p : pieces) {
    memcpy(dst, PyBytes_AS_STRING(p.get()), PyBytes_GET_SIZE(p.get()));
    dst += PyBytes_GET_SIZE(p.get());
  }
  return out;
}


// Counts one running TextForNode call for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(ConvSelf* self) : self_(self) { ++self_->_fRecursionDepth; }
  ~DepthGuard() { --self_->_fRecursionDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ConvSelf* self_;
};

PyObject* Conv_TextForNode(ConvSelf* self, PyObject* node, const TextForNodeArgs* opt);
PyObject* Conv_BytesForAtomPlusTrailers(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                        const BytesForAtomPlusTrailersArgs* opt);
PyObject* Conv_BytesForTrailerList(ConvSelf* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt);
PyObject* Conv_BytesForStringLiteral(ConvSelf* self, PyObject* node);
PyObject* Conv_SpecialCaseUnstringifySubscripts(ConvSelf* self, PyObject* before_lsqb,
                                                PyObject* trailer, int literal_only);

// Nested renderings call TextForNode directly: the class is final, so its public
// method is always this one.
PyObject* TextForNodeWith(ConvSelf* self, PyObject* node, const TextFlags& f) {
  const TextForNodeArgs a = ArgsOf(f);
  return Conv_TextForNode(self, node, &a);
}

PyObject* CallJoinTokens(PyObject* texts) {
  if (!gConvTexts.symrec && !(gConvTexts.symrec = PyImport_ImportModule(symrec::kModuleName))) {
    return nullptr;
  }
  Ref fn(PyObject_GetAttr(gConvTexts.symrec, gConvTexts.JoinTokens));
  if (!fn) return nullptr;
  return PyObject_CallOneArg(fn.get(), texts);
}

// ---------------------------------------------------------------------------
// TextForNode and TextForHintNode.

// Steps 8 and 9 for an inner node that is not an atom with trailers.
PyObject* InnerNodeText(ConvSelf* self, CNode* node, const TextFlags& f) {
  if (IsA(AsObject(node), gAtomType)) {
    const Bracket bracket = InitialBracketOf(node);
    if (bracket == Bracket::kError) return nullptr;
    if (!self->_fIncludeBracketText) {
      if (bracket == Bracket::kBrace) return Py_NewRef(gConvTexts.empty_braces);
      if (bracket == Bracket::kSquare) return Py_NewRef(gConvTexts.empty_list);
    }
    // Adjacent string literals: InitialBracketOf has seen that the child list exists.
    Ref children = Ref::borrow(node->fChildren);
    const Py_ssize_t n = PyList_GET_SIZE(children.get());
    bool all_strings = true;
    for (Py_ssize_t i = 0; i < n && all_strings; ++i) {
      all_strings = IsA(PyList_GET_ITEM(children.get(), i), gStringLiteralType);
    }
    if (all_strings) {
      if (!f.hint_unstringify) {
        return Conv_BytesForStringLiteral(self, PyList_GET_ITEM(children.get(), 0));
      }
      std::vector<Ref> pieces;
      for (Py_ssize_t i = 0; i < n; ++i) {
        CNode* lit = AsNode(PyList_GET_ITEM(children.get(), i));
        Ref contents(VT<CStringLiteral_vtab>(lit)->GetStringContents(lit));
        if (!contents) return nullptr;
        Ref b(ConvAsUtf8(contents.get()));
        if (!b) return nullptr;
        pieces.push_back(std::move(b));
      }
      return JoinPieces(pieces);
    }
    if (bracket == Bracket::kParen && self->_fIncludeBracketText && CountOf(node) == 2) {
      const int closed = ChildTextIs(node, 1, S.rpar);
      if (closed < 0) return nullptr;
      if (closed) return Py_NewRef(gConvTexts.empty_parens);
    }
  }
  if (!self->_fIncludeBracketText) return NoneResult();
  if (node->fChildren == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  Ref children = Ref::borrow(node->fChildren);
  const Py_ssize_t n = PyList_GET_SIZE(children.get());
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  // Children keep their parentheses.
  TextFlags child_flags = NestedFlags(0, f.hint_unstringify);
  child_flags.discard_simple_parens = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref text(TextForNodeWith(self, PyList_GET_ITEM(children.get(), i), child_flags));
    if (!text) return nullptr;
    if (text.get() == Py_None) return text.release();
    if (PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  Ref joined(CallJoinTokens(texts.get()));
  if (!joined || !f.add_parens_if_operator || n == 1) return joined.release();
  return textkit::Utf8Concat3(gConvTexts.lpar, joined.get(), gConvTexts.rpar);
}

PyObject* Conv_TextForNode(ConvSelf* self, PyObject* node, const TextForNodeArgs* opt) {
  if (self->_fRecursionDepth > self->_fMaxDepth) {
    Ref printed(PyObject_CallOneArg(S.builtin_print, gConvTexts.max_depth_message));
    if (!printed) return nullptr;
    return NoneResult();
  }
  DepthGuard depth(self);
  const TextFlags f = FlagsOf(opt);
  Ref current(f.discard_simple_parens ? DropSimpleParensImpl(node) : Py_NewRef(node));
  if (!current) return nullptr;
  PyObject* text = TextOf(current.get());
  if (!text) return nullptr;
  CNode* n = AsNode(current.get());
  if (text != Py_None) {
    if (f.dotted_name_only && !IsA(current.get(), gNameLiteralType)) return NoneResult();
    if (!IsA(current.get(), gStringLiteralType)) return ConvAsUtf8(text);
    if (!f.hint_unstringify) return Conv_BytesForStringLiteral(self, current.get());
    Ref contents(VT<CStringLiteral_vtab>(n)->GetStringContents(n));
    return contents ? ConvAsUtf8(contents.get()) : nullptr;
  }
  if (IsA(current.get(), gAtomExprType) || IsA(current.get(), gPowerType)) {
    const auto* ops = VT<CAtomWithTrailers_vtab>(n);
    Ref atom(ops->GetAtom(n));
    if (!atom) return nullptr;
    Ref trailers(ops->GetTrailers(n));
    if (!trailers) return nullptr;
    BytesForAtomPlusTrailersArgs a;
    a.n = 4;
    a.dotted_name_only = f.dotted_name_only;
    a.discard_simple_parens = f.discard_simple_parens;
    a.literal_only = 0;
    a.hint_unstringify = f.hint_unstringify;
    return Conv_BytesForAtomPlusTrailers(self, atom.get(), trailers.get(), &a);
  }
  if (f.dotted_name_only) return NoneResult();
  return InnerNodeText(self, n, f);
}

PyObject* Conv_TextForHintNode(ConvSelf* self, PyObject* node) {
  TextFlags f;
  f.hint_unstringify = 1;
  return TextForNodeWith(self, node, f);
}

// ---------------------------------------------------------------------------
// Atoms with trailers.

PyObject* Conv_BytesForAtomPlusTrailers(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                        const BytesForAtomPlusTrailersArgs* opt) {
  TextFlags f;
  if (extkit::OptGiven(opt, 0)) f.dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) f.discard_simple_parens = opt->discard_simple_parens;
  if (extkit::OptGiven(opt, 2)) f.literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 3)) f.hint_unstringify = opt->hint_unstringify;
  const Py_ssize_t count = PyObject_Size(trailers);
  if (count < 0) return nullptr;
  if (count > 0) f.discard_simple_parens = 0;
  f.add_parens_if_operator = 0;
  Ref text(TextForNodeWith(self, atom, f));
  if (!text || text.get() == Py_None || count == 0) return text.release();
  BytesForTrailerListArgs a;
  a.n = 4;
  a.dotted_name_only = f.dotted_name_only;
  a.literal_only = f.literal_only;
  a.prepend = text.get();
  a.hint_unstringify = f.hint_unstringify;
  return Conv_BytesForTrailerList(self, trailers, &a);
}

// Renders the contents of a call or subscript trailer into `pieces`: false with an
// exception, or with *none set when the contents have no text.
bool AppendNestedText(ConvSelf* self, CNode* trailer, int literal_only, int hint_unstringify,
                      std::vector<Ref>& pieces, bool* none) {
  Ref nested(Trailer_GetNestedNode(trailer));
  if (!nested) return false;
  if (nested.get() == Py_None) return true;
  Ref text(TextForNodeWith(self, nested.get(), NestedFlags(literal_only, hint_unstringify)));
  if (!text) return false;
  if (text.get() == Py_None) {
    *none = true;
    return true;
  }
  pieces.push_back(std::move(text));
  return true;
}

PyObject* Conv_BytesForTrailerList(ConvSelf* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt) {
  int dotted_name_only = 0, literal_only = 0, hint_unstringify = 0;
  PyObject* prepend = Py_None;
  if (extkit::OptGiven(opt, 0)) dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 2)) prepend = opt->prepend;
  if (extkit::OptGiven(opt, 3)) hint_unstringify = opt->hint_unstringify;
  std::vector<Ref> pieces;
  if (prepend != Py_None) pieces.push_back(Ref::borrow(prepend));
  Ref it(PyObject_GetIter(trailer_list));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (item.get() == Py_None) {
      RaiseNoAttribute("GetInitialToken");
      return nullptr;
    }
    if (!CheckNode(item.get(), gTrailerType, false)) return nullptr;
    CNode* trailer = AsNode(item.get());
    Ref token(Trailer_GetInitialToken(trailer));
    if (!token) return nullptr;
    const bool is_dot = Matches(token.get(), S.dot);
    if (dotted_name_only && !is_dot) return NoneResult();
    bool none = false;
    if (is_dot) {
      if (literal_only) return NoneResult();
      Ref name(Trailer_GetDotName(trailer));
      if (!name) return nullptr;
      if (name.get() == Py_None) continue;
      Ref b(ConvAsUtf8(name.get()));
      if (!b) return nullptr;
      pieces.push_back(Ref::borrow(gConvTexts.dot));
      pieces.push_back(std::move(b));
    } else if (Matches(token.get(), S.lpar)) {
      pieces.push_back(Ref::borrow(gConvTexts.lpar));
      if (self->_fIncludeArgText &&
          !AppendNestedText(self, trailer, literal_only, hint_unstringify, pieces, &none)) {
        return nullptr;
      }
      if (none) return NoneResult();
      pieces.push_back(Ref::borrow(gConvTexts.rpar));
    } else if (Matches(token.get(), S.lsqb)) {
      if (hint_unstringify && self->_fIncludeBracketText && !pieces.empty()) {
        Ref special(Conv_SpecialCaseUnstringifySubscripts(self, pieces.back().get(),
                                                          item.get(), literal_only));
        if (!special) return nullptr;
        if (special.get() != Py_None) {
          pieces.push_back(std::move(special));
          continue;
        }
      }
      pieces.push_back(Ref::borrow(gConvTexts.lsqb));
      if (self->_fIncludeBracketText &&
          !AppendNestedText(self, trailer, literal_only, hint_unstringify, pieces, &none)) {
        return nullptr;
      }
      if (none) return NoneResult();
      pieces.push_back(Ref::borrow(gConvTexts.rsqb));
    } else {
      PyErr_SetString(PyExc_ValueError, "Bad trailer node");
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return JoinPieces(pieces);
}

// ---------------------------------------------------------------------------
// String literals and the subscripts of Annotated and Literal.

// Whether a literal may be shown as written: letters and digits in the Unicode sense,
// space, quotes, comma, full stop and underscore.  No such text holds the ":" and ";"
// that info bytes reserve, nor anything that would need escaping.
bool IsShownAsWritten(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (Py_UNICODE_ISALNUM(c)) continue;
    if (c == ' ' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '_') continue;
    return false;
  }
  return true;
}

PyObject* Conv_BytesForStringLiteral(ConvSelf* self, PyObject* node) {
  if (node == Py_None) {
    RaiseNoAttribute("GetStringPrefix");
    return nullptr;
  }
  if (!CheckNode(node, gStringLiteralType, false)) return nullptr;
  CNode* lit = AsNode(node);
  if (self->_fIncludeStringContents) {
    if (!PyUnicode_Check(lit->fText)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable",
                   Py_TYPE(lit->fText)->tp_name);
      return nullptr;
    }
    if (IsShownAsWritten(lit->fText)) return gFunctions.EncodeStringLiteral(lit->fText);
  }
  Ref prefix(VT<CStringLiteral_vtab>(lit)->GetStringPrefix(lit));
  if (!prefix) return nullptr;
  return textkit::Utf8Concat2(prefix.get(), gConvTexts.quotes);
}

// "[" + parts + "]" as one bytes value.
PyObject* Bracketed(PyObject* a, PyObject* sep = Py_None, PyObject* b = Py_None) {
  return textkit::gShared.Utf8Concat5(gConvTexts.lsqb, a, sep, b, gConvTexts.rsqb);
}

PyObject* Conv_SpecialCaseUnstringifySubscripts(ConvSelf* self, PyObject* before_lsqb,
                                                PyObject* trailer, int literal_only) {
  const bool annotated = IsBytesText(before_lsqb, "Annotated");
  if (!annotated && !IsBytesText(before_lsqb, "Literal")) return NoneResult();
  if (trailer == Py_None) {
    RaiseNoAttribute("GetNestedNode");
    return nullptr;
  }
  if (!CheckNode(trailer, gTrailerType, false)) return nullptr;
  Ref nested(Trailer_GetNestedNode(AsNode(trailer)));
  if (!nested || nested.get() == Py_None) return nested.release();
  CNode* contents = AsNode(nested.get());
  TextFlags f = NestedFlags(literal_only, 0);
  if (!annotated) {
    Ref text(TextForNodeWith(self, nested.get(), f));
    if (!text || text.get() == Py_None) return text.release();
    return Bracketed(text.get());
  }
  const Py_ssize_t count = CountOf(contents);
  if (count == -2) return nullptr;
  if (count != 3 && count != 4) return NoneResult();
  for (Py_ssize_t i = 1; i < count; i += 2) {
    const int comma = ChildTextIs(contents, i, S.comma);
    if (comma < 0) return nullptr;
    if (!comma) return NoneResult();
  }
  Ref type_node(ChildOf(contents, 0));
  if (!type_node) return nullptr;
  f.hint_unstringify = 1;
  Ref type_text(TextForNodeWith(self, type_node.get(), f));
  if (!type_text || type_text.get() == Py_None) return type_text.release();
  Ref meta_node(ChildOf(contents, 2));
  if (!meta_node) return nullptr;
  f.hint_unstringify = 0;
  Ref meta_text(TextForNodeWith(self, meta_node.get(), f));
  if (!meta_text || meta_text.get() == Py_None) return meta_text.release();
  return Bracketed(type_text.get(), gConvTexts.comma, meta_text.get());
}

constexpr CNodeToTextConverter_vtab kNodeToTextConverterVtab = {
    Conv_TextForHintNode,       Conv_TextForNode,           Conv_BytesForAtomPlusTrailers,
    Conv_BytesForTrailerList,   Conv_BytesForStringLiteral, Conv_SpecialCaseUnstringifySubscripts};

// ---------------------------------------------------------------------------
// Construction, settings and the Python forms.

PyObject* NodeToTextConverter_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeToTextConverter*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeToTextConverterVtab;
  self->_fMaxDepth = kMaxNodeDepth;
  return reinterpret_cast<PyObject*>(self);
}

int NodeToTextConverter_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"include_bracket_text", "include_string_contents",
                                       "include_arg_text", nullptr};
  static const extkit::Params kParams{"CNodeToTextConverter", kNames, 0};
  PyObject* a[3];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  int flags[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (a[i] && (flags[i] = PyObject_IsTrue(a[i])) < 0) return -1;
  }
  auto* self = reinterpret_cast<CNodeToTextConverter*>(obj);
  self->_fIncludeBracketText = flags[0];
  self->_fIncludeStringContents = flags[1];
  self->_fIncludeArgText = flags[2];
  self->_fRecursionDepth = 0;
  self->_fMaxDepth = kMaxNodeDepth;
  return 0;
}

template <int CNodeToTextConverter::* Field>
PyObject* ConverterFlag(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CNodeToTextConverter*>(obj)->*Field);
}

PyGetSetDef gNodeToTextConverterGetSet[] = {
    {"_fIncludeBracketText", ConverterFlag<&CNodeToTextConverter::_fIncludeBracketText>,
     nullptr, nullptr, nullptr},
    {"_fIncludeStringContents", ConverterFlag<&CNodeToTextConverter::_fIncludeStringContents>,
     nullptr, nullptr, nullptr},
    {"_fIncludeArgText", ConverterFlag<&CNodeToTextConverter::_fIncludeArgText>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef gNodeToTextConverterMembers[] = {
    {"_fRecursionDepth", Py_T_PYSSIZET, offsetof(CNodeToTextConverter, _fRecursionDepth),
     Py_READONLY, nullptr},
    {"_fMaxDepth", Py_T_PYSSIZET, offsetof(CNodeToTextConverter, _fMaxDepth), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// A flag argument taken by its truth value; `dflt` when not given.
bool FlagArg(PyObject* o, int dflt, int* out) {
  if (!o) {
    *out = dflt;
    return true;
  }
  const int v = PyObject_IsTrue(o);
  if (v < 0) return false;
  *out = v;
  return true;
}

ConvSelf* AsConv(PyObject* self) { return reinterpret_cast<ConvSelf*>(self); }

EXTKIT_FASTCALL(Conv_TextForHintNode_Py) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"TextForHintNode", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true)) {
    return nullptr;
  }
  return Conv_TextForHintNode(AsConv(self), a[0]);
}

EXTKIT_FASTCALL(Conv_TextForNode_Py) {
  static const char* const kNames[] = {"node",
                                       "dotted_name_only",
                                       "discard_simple_parens",
                                       "literal_only",
                                       "add_parens_if_operator",
                                       "hint_unstringify",
                                       nullptr};
  static const extkit::Params kParams{"TextForNode", kNames, 1};
  PyObject* a[6];
  TextForNodeArgs opt;
  opt.n = 5;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true) ||
      !FlagArg(a[1], 0, &opt.dotted_name_only) || !FlagArg(a[2], 1, &opt.discard_simple_parens) ||
      !FlagArg(a[3], 0, &opt.literal_only) || !FlagArg(a[4], 0, &opt.add_parens_if_operator) ||
      !FlagArg(a[5], 0, &opt.hint_unstringify)) {
    return nullptr;
  }
  return Conv_TextForNode(AsConv(self), a[0], &opt);
}

EXTKIT_FASTCALL(Conv_BytesForAtomPlusTrailers_Py) {
  static const char* const kNames[] = {"atom",
                                       "trailers",
                                       "dotted_name_only",
                                       "discard_simple_parens",
                                       "literal_only",
                                       "hint_unstringify",
                                       nullptr};
  static const extkit::Params kParams{"BytesForAtomPlusTrailers", kNames, 2};
  PyObject* a[6];
  BytesForAtomPlusTrailersArgs opt;
  opt.n = 4;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "atom", true) ||
      !extkit::CheckExactArg(a[1], &PyList_Type, "trailers", true) ||
      !FlagArg(a[2], 0, &opt.dotted_name_only) || !FlagArg(a[3], 1, &opt.discard_simple_parens) ||
      !FlagArg(a[4], 0, &opt.literal_only) || !FlagArg(a[5], 0, &opt.hint_unstringify)) {
    return nullptr;
  }
  return Conv_BytesForAtomPlusTrailers(AsConv(self), a[0], a[1], &opt);
}

EXTKIT_FASTCALL(Conv_BytesForTrailerList_Py) {
  static const char* const kNames[] = {"trailer_list", "dotted_name_only", "literal_only",
                                       "prepend",      "hint_unstringify", nullptr};
  static const extkit::Params kParams{"BytesForTrailerList", kNames, 1};
  PyObject* a[5];
  BytesForTrailerListArgs opt;
  opt.n = 4;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyList_Type, "trailer_list", true) ||
      !FlagArg(a[1], 0, &opt.dotted_name_only) || !FlagArg(a[2], 0, &opt.literal_only) ||
      (a[3] && !extkit::CheckExactArg(a[3], &PyBytes_Type, "prepend", true)) ||
      !FlagArg(a[4], 0, &opt.hint_unstringify)) {
    return nullptr;
  }
  opt.prepend = a[3] ? a[3] : Py_None;
  return Conv_BytesForTrailerList(AsConv(self), a[0], &opt);
}

EXTKIT_FASTCALL(Conv_BytesForStringLiteral_Py) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"_BytesForStringLiteral", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true)) {
    return nullptr;
  }
  return Conv_BytesForStringLiteral(AsConv(self), a[0]);
}

EXTKIT_FASTCALL(Conv_SpecialCaseUnstringifySubscripts_Py) {
  static const char* const kNames[] = {"before_lsqb", "trailer", "literal_only", nullptr};
  static const extkit::Params kParams{"_SpecialCaseUnstringifySubscripts", kNames, 3};
  PyObject* a[3];
  int literal_only;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyBytes_Type, "before_lsqb", true) ||
      !extkit::CheckInstanceArg(a[1], &gTrailerType, "trailer", true) ||
      !FlagArg(a[2], 0, &literal_only)) {
    return nullptr;
  }
  return Conv_SpecialCaseUnstringifySubscripts(AsConv(self), a[0], a[1], literal_only);
}

PyMethodDef gNodeToTextConverterMethods[] = {
    EXTKIT_METHOD_ENTRY("TextForHintNode", Conv_TextForHintNode_Py,
                        "TextForHintNode(node)\n--\n\n"
                        "The text of a type hint, string literals unstringified."),
    EXTKIT_METHOD_ENTRY("TextForNode", Conv_TextForNode_Py,
                        "TextForNode(node, dotted_name_only=False, discard_simple_parens=True, "
                        "literal_only=False, add_parens_if_operator=False, "
                        "hint_unstringify=False)\n--\n\n"
                        "The UTF-8 text of a node, or None when it has none of the kind asked "
                        "for."),
    EXTKIT_METHOD_ENTRY("BytesForAtomPlusTrailers", Conv_BytesForAtomPlusTrailers_Py,
                        "BytesForAtomPlusTrailers(atom, trailers, dotted_name_only=False, "
                        "discard_simple_parens=True, literal_only=False, "
                        "hint_unstringify=False)\n--\n\n"
                        "The text of an atom followed by its trailers."),
    EXTKIT_METHOD_ENTRY("BytesForTrailerList", Conv_BytesForTrailerList_Py,
                        "BytesForTrailerList(trailer_list, dotted_name_only=False, "
                        "literal_only=False, prepend=None, hint_unstringify=False)\n--\n\n"
                        "The text of a list of trailers, after `prepend`."),
    EXTKIT_METHOD_ENTRY("_BytesForStringLiteral", Conv_BytesForStringLiteral_Py,
                        "_BytesForStringLiteral(node)\n--\n\n"
                        "A string literal as written, or its prefix and two apostrophes."),
    EXTKIT_METHOD_ENTRY("_SpecialCaseUnstringifySubscripts",
                        Conv_SpecialCaseUnstringifySubscripts_Py,
                        "_SpecialCaseUnstringifySubscripts(before_lsqb, trailer, "
                        "literal_only)\n--\n\n"
                        "The subscript of Annotated or Literal in an unstringified hint, or "
                        "None."),
    TREEPROBE_METHODS_END};

int MakeConverterTexts() {
  ConverterTexts& t = gConvTexts;
  if (!t.JoinTokens && !(t.JoinTokens = PyUnicode_InternFromString("JoinTokens"))) return -1;
  if (!t.max_depth_message &&
      !(t.max_depth_message = PyUnicode_FromString("Exceeded max depth in TextForNode()"))) {
    return -1;
  }
  struct Piece {
    PyObject** slot;
    const char* text;
  };
  const Piece pieces[] = {{&t.quotes, "''"},       {&t.dot, "."},          {&t.lpar, "("},
                          {&t.rpar, ")"},          {&t.lsqb, "["},         {&t.rsqb, "]"},
                          {&t.comma, ","},         {&t.empty_braces, "{}"}, {&t.empty_list, "[]"},
                          {&t.empty_parens, "( )"}};
  for (const Piece& p : pieces) {
    if (!*p.slot && !(*p.slot = PyBytes_FromString(p.text))) return -1;
  }
  return 0;
}

int PublishNodeToTextConverter(PyObject* m) {
  if (MakeConverterTexts() < 0) return -1;
  gNodeToTextConverterType.tp_new = NodeToTextConverter_tp_new;
  gNodeToTextConverterType.tp_init = NodeToTextConverter_tp_init;
  gNodeToTextConverterType.tp_getset = gNodeToTextConverterGetSet;
  gNodeToTextConverterType.tp_members = gNodeToTextConverterMembers;
  gNodeToTextConverterType.tp_methods = gNodeToTextConverterMethods;
  gNodeToTextConverterType.tp_doc =
      "CNodeToTextConverter(include_bracket_text=False, include_string_contents=False, "
      "include_arg_text=False)\n--\n\nRenders syntax-tree nodes back into text.";
  return extkit::PublishType(m, &gNodeToTextConverterType, &kNodeToTextConverterVtab);
}

// ---------------------------------------------------------------------------
// The scope-facts walker, which turns the tree of one logical line into the name and
// info-byte pairs of its CStmtLine.  This section holds the walker object, its table,
// the walk itself, the dispatch, names, imports, definitions and assignments; calls,
// expression equivalents, classes, except clauses, match and type parameters follow in
// the next section.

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

PyObject* NodeWalker_Walk(CNodeWalker* self, PyObject* node, PyObject* logical);
PyObject* NodeWalker_ProcessNamesFound(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitChildren(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_RaiseIfNotInstance(CNodeWalker* self, PyObject* node, PyObject* cls);
PyObject* NodeWalker_VisitNode(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitStoreContextNode(CNodeWalker* self, PyObject* node, int within_sub_expr);
PyObject* NodeWalker_VisitLoadContextNode(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitCompForNode(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitNameLiteral(CNodeWalker* self, PyObject* node, PyObject* atom_node, PyObject* all_trailers, Py_ssize_t trailer_i);
PyObject* NodeWalker_VisitDottedName(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_ProcessLoadName(CNodeWalker* self, PyObject* name);
PyObject* NodeWalker_VisitImportNames(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitFromImport(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitExprStmt(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitWithItem(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitFuncdef(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitLambdaExpr(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_ProcessLambdaDefiningArgList(CNodeWalker* self, PyObject* arg_list);
PyObject* NodeWalker_VisitGlobalStmt(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitNonlocalStmt(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitParameters(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_ProcessDefiningArgList(CNodeWalker* self, PyObject* arg_list);
PyObject* NodeWalker_VisitAssignment(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitForStmt(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_ProcessTargets(CNodeWalker* self, PyObject* lhs, PyObject* rhs, PyObject* extra_trailer);
PyObject* NodeWalker_VisitAugAssign(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitAnnotatedAssign(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitReturn(CNodeWalker* self, PyObject* return_stmt);
PyObject* NodeWalker_VisitYield(CNodeWalker* self, PyObject* yield_expr);
PyObject* NodeWalker_VisitPossibleDiscardCallResultStatement(CNodeWalker* self, PyObject* atom, PyObject* all_trailers);
PyObject* NodeWalker_VisitPower(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitAtomExpr(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitAtomPlusTrailers(CNodeWalker* self, PyObject* atom_node, PyObject* all_trailers);
PyObject* NodeWalker_VisitCall(CNodeWalker* self, PyObject* atom, PyObject* prev_trailers, PyObject* arglist);
PyObject* NodeWalker_ProcessFunctionCall(CNodeWalker* self, PyObject* initial_expr, PyObject* trailer_bytes, PyObject* arg_list);
PyObject* NodeWalker_VisitSingleDecorator(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_ProcessIsInstanceCall(CNodeWalker* self, PyObject* arg_list);
PyObject* NodeWalker_VisitClassdef(CNodeWalker* self, PyObject* classdef_node);
PyObject* NodeWalker_VisitExceptClause(CNodeWalker* self, PyObject* exc_clause);
PyObject* NodeWalker_AppendEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* extra_trailer);
PyObject* NodeWalker_AppendSubscriptedEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node, PyObject* subscript);
PyObject* NodeWalker_AddNodeInfoStr(CNodeWalker* self, PyObject* name_node, PyObject* istr);
PyObject* NodeWalker_TypeEquivForNode(CNodeWalker* self, PyObject* node, PyObject* extra_trailer);
PyObject* NodeWalker_InfoBytesForStringLiteral(CNodeWalker* self, PyObject* string_literal);
PyObject* NodeWalker_TypeEquivForOperatorExpression(CNodeWalker* self, PyObject* op_expr);
PyObject* NodeWalker_VisitNamedExpr(CNodeWalker* self, PyObject* node);
PyObject* NodeWalker_VisitCaseStmt(CNodeWalker* self, PyObject* case_stmt);
PyObject* NodeWalker_VisitMatchStmt(CNodeWalker* self, PyObject* match_stmt);
PyObject* NodeWalker_VisitPatternNode(CNodeWalker* self, PyObject* pattern_node);
PyObject* NodeWalker_VisitTypeParameter(CNodeWalker* self, PyObject* type_param);
PyObject* NodeWalker_VisitTypeAliasStmt(CNodeWalker* self, PyObject* type_alias_stmt);
PyObject* NodeWalker_AddNameDefined(CNodeWalker* self, PyObject* name);
PyObject* NodeWalker_AddArgNameDefined(CNodeWalker* self, PyObject* name);
PyObject* NodeWalker_AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* equiv);
PyObject* NodeWalker_AddArgInfoBytes(CNodeWalker* self, PyObject* name, PyObject* ibytes);

// ---------------------------------------------------------------------------
// The texts the walker writes or compares, made when the first walker is made, and
// the module constants it reads.

struct WalkerSymbols {
  // This module's typed literals of the list, tuple and dict instances.
  PyObject* list_instance = nullptr;
  PyObject* tuple_instance = nullptr;
  PyObject* dict_instance = nullptr;
  // Byte texts the visitors put into pairs.
  PyObject* star = nullptr;         // b"*"
  PyObject* space_star = nullptr;   // b" *"
  PyObject* space = nullptr;        // b" "
  PyObject* lsqb = nullptr;         // b"["
  PyObject* rsqb = nullptr;         // b"]"
  PyObject* enter = nullptr;        // b".__enter__()"
  PyObject* kw_return = nullptr;    // b"return"
  PyObject* kw_yield = nullptr;     // b"yield"
  PyObject* from_space = nullptr;   // b"from "
  PyObject* empty = nullptr;        // b""
  PyObject* text_none = nullptr;    // the name texts that are never recorded
  PyObject* text_true = nullptr;
  PyObject* text_false = nullptr;
  bool bound = false;
};
WalkerSymbols W;

int BindWalkerSymbols() {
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
    if (!*t.slot && !(*t.slot = PyBytes_FromString(t.bytes))) return -1;
  }
  const Text names[] = {{&W.text_none, "None"}, {&W.text_true, "True"}, {&W.text_false, "False"}};
  for (const Text& t : names) {
    if (!*t.slot && !(*t.slot = PyUnicode_InternFromString(t.bytes))) return -1;
  }
  W.bound = true;
  return 0;
}

// A typed-literal constant of this module, read once from the module.
PyObject* ModuleConstant(PyObject** slot, const char* name) {
  return Lookup(slot, kModuleName, name);
}

// The packing operations; AttributeError while symrec has none.
symrec::_CPackedOps* PackedOps(const char* op) {
  symrec::_CPackedOps* ops = gSymrec.packedops ? *gSymrec.packedops : nullptr;
  if (!ops || reinterpret_cast<PyObject*>(ops) == Py_None) {
    RaiseNoAttribute(op);
    return nullptr;
  }
  return ops;
}

// ---------------------------------------------------------------------------
// Small helpers of the visitors.

inline CNodeWalker* AsWalker(PyObject* o) { return reinterpret_cast<CNodeWalker*>(o); }
inline const CNodeWalker_vtab* Ops(CNodeWalker* self) { return self->vtab; }

// `node` as a node of class `type` for an operation that reads it with `accessor`:
// None fails as attribute access on None does, another class as a conversion does.
bool NodeIs(PyObject* node, PyTypeObject& type, const char* accessor) {
  if (node == Py_None) {
    RaiseNoAttribute(accessor);
    return false;
  }
  if (PyObject_TypeCheck(node, &type)) return true;
  extkit::RaiseCannotConvert(node, type.tp_name);
  return false;
}

// The walker's converter, or null with AttributeError naming `op` when the walker has
// none (it was allocated but never initialized).
CNodeToTextConverter* Converter(CNodeWalker* self, const char* op) {
  if (self->_fToText == Py_None || !self->_fToText) {
    RaiseNoAttribute(op);
    return nullptr;
  }
  auto* conv = reinterpret_cast<CNodeToTextConverter*>(self->_fToText);
  if (!conv->vtab) {
    PyErr_Format(PyExc_NotImplementedError, "CNodeToTextConverter.%s", op);
    return nullptr;
  }
  return conv;
}

// TextForNode of the walker's converter with its default options.
PyObject* TextFor(CNodeWalker* self, PyObject* node) {
  CNodeToTextConverter* conv = Converter(self, "TextForNode");
  return conv ? conv->vtab->TextForNode(conv, node, nullptr) : nullptr;
}

// Visits `node` through the table and drops the result; false with an exception set.
bool Visit(CNodeWalker* self, PyObject* node) {
  Ref r(Ops(self)->_VisitNode(self, node));
  return static_cast<bool>(r);
}

bool IsNone(const Ref& r) { return r.get() == Py_None; }

// Bounds the recursion of the operations that descend lists and targets given by a
// caller, which need not be trees (a list may hold itself).
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// ---------------------------------------------------------------------------
// The four recording operations: every fact of a walk reaches the line through them.

// The UTF-8 form of a name or info text; None is refused like any other non-text, as
// no pair may carry it.
PyObject* PairText(PyObject* text) {
  if (text == Py_None) {
    extkit::RaiseExpected("bytes or str", text);
    return nullptr;
  }
  return gFunctions.AsUtf8(text, nullptr);
}

PyObject* AppendPair(CNodeWalker* self, PyObject* name, PyObject* info, bool arg_list) {
  if (self->_fLogical == Py_None) {
    RaiseNoAttribute(arg_list ? "AppendArgTypeEquiv" : "AppendTypeEquiv");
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

PyObject* NodeWalker_AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* equiv) {
  return AppendPair(self, name, equiv, false);
}

PyObject* NodeWalker_AddNameDefined(CNodeWalker* self, PyObject* name) {
  return Ops(self)->_AddTypeEquiv(self, name, *gSymrec.kSetPrefix);
}

PyObject* NodeWalker_AddArgInfoBytes(CNodeWalker* self, PyObject* name, PyObject* ibytes) {
  return AppendPair(self, name, ibytes, true);
}

PyObject* NodeWalker_AddArgNameDefined(CNodeWalker* self, PyObject* name) {
  return Ops(self)->_AddArgInfoBytes(self, name, *gSymrec.kSetPrefix);
}

// ---------------------------------------------------------------------------
// The walk of one line.

// Prints the caught RuntimeError as the walk's report of it; false when printing fails.
bool ReportRuntimeError(PyObject* exc) {
  Ref msg(PyUnicode_FromFormat("RuntimeError raised in CNodeWalker.Walk: %R", exc));
  if (!msg) return false;
  Ref printed(PyObject_CallOneArg(S.builtin_print, msg.get()));
  return static_cast<bool>(printed);
}

// Back to idle: no line, no counts, no names loaded.  Keeps a pending exception.
void EndWalk(CNodeWalker* self) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* line = self->_fLogical;
  self->_fLogical = Py_NewRef(Py_None);
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  if (self->_fLoadedNames && PyDict_Check(self->_fLoadedNames)) PyDict_Clear(self->_fLoadedNames);
  Py_XDECREF(line);
  if (pending) PyErr_SetRaisedException(pending);
}

PyObject* NodeWalker_Walk(CNodeWalker* self, PyObject* node, PyObject* logical) {
  if (self->_fLogical != Py_None) {
    PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
    return nullptr;
  }
  if (node == Py_None) return NoneResult();
  if (!extkit::CheckInstanceArg(node, &gNodeType, "node", true) ||
      !extkit::CheckInstanceArg(logical, gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  extkit::SetField(self->_fLogical, logical);
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  Ref r(Ops(self)->_VisitNode(self, node));
  if (r) r.reset(Ops(self)->_ProcessNamesFound(self, node));
  bool ok = static_cast<bool>(r);
  if (!ok && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    Ref exc(PyErr_GetRaisedException());
    ok = ReportRuntimeError(exc.get());
  }
  EndWalk(self);
  return ok ? NoneResult() : nullptr;
}

PyObject* NodeWalker_ProcessNamesFound(CNodeWalker* self, PyObject* node) {
  if (IsA(node, gImportNamesStmtType) || IsA(node, gFromImportStmtType)) return NoneResult();
  if (!PyDict_Check(self->_fLoadedNames)) {
    RaiseNoAttribute("keys");
    return nullptr;
  }
  // A snapshot: recording runs no Python code, but the keys must not change under us.
  Ref names(PyDict_Keys(self->_fLoadedNames));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    Ref r(Ops(self)->_AddTypeEquiv(self, PyList_GET_ITEM(names.get(), i), *gSymrec.kGetPrefix));
    if (!r) return nullptr;
  }
  return NoneResult();
}

PyObject* NodeWalker_VisitChildren(CNodeWalker* self, PyObject* node) {
  if (node == Py_None) {
    RaiseNoAttribute("fChildren");
    return nullptr;
  }
  if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
  // Held for the loop: a visitor may run Python code.
  Ref children = Ref::borrow(AsNode(node)->fChildren);
  if (children.get() == Py_None) return NoneResult();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
    if (!Visit(self, child.get())) return nullptr;
  }
  return NoneResult();
}

PyObject* NodeWalker_RaiseIfNotInstance(CNodeWalker*, PyObject* node, PyObject* cls) {
  const int is = PyObject_IsInstance(node, cls);
  if (is < 0) return nullptr;
  if (is) return NoneResult();
  PyErr_Format(PyExc_ValueError, "Node is not a %R: %R", cls, node);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The dispatch: one visitor per node class, in a fixed order of instance tests.

enum class Visitor : uint8_t {
  kWithItem, kImportNames, kFromImport, kExprStmt, kForStmt, kFuncdef, kReturn, kClassdef,
  kLambda, kGlobal, kNonlocal, kPower, kAtomExpr, kNameLiteral, kCompFor, kDecorator,
  kDottedName, kExceptClause, kYield, kNamedExpr, kMatch, kCase, kNamedArgument,
  kTypeParameter, kTypeAlias, kChildren
};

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

Visitor VisitorByInstanceTests(PyTypeObject* type) {
  for (const DispatchRow& row : kDispatchRows) {
    if (type == row.type || PyType_IsSubtype(type, row.type)) return row.visitor;
  }
  return Visitor::kChildren;
}

// The answers for static classes, which live as long as the process; a Python class
// may be freed and its address reused, so it is tested every time.
struct DispatchCache {
  static constexpr size_t kSlots = 128;
  PyTypeObject* types[kSlots] = {};
  Visitor visitors[kSlots] = {};
};
DispatchCache gDispatchCache;

Visitor VisitorFor(PyTypeObject* type) {
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return VisitorByInstanceTests(type);
  size_t slot = (reinterpret_cast<uintptr_t>(type) >> 4) % DispatchCache::kSlots;
  for (size_t probe = 0; probe < DispatchCache::kSlots; ++probe) {
    PyTypeObject*& cached = gDispatchCache.types[slot];
    if (cached == type) return gDispatchCache.visitors[slot];
    if (!cached) {
      const Visitor v = VisitorByInstanceTests(type);
      cached = type;
      gDispatchCache.visitors[slot] = v;
      return v;
    }
    slot = (slot + 1) % DispatchCache::kSlots;
  }
  return VisitorByInstanceTests(type);
}

// Raises the syntax error of a walk limit, placed at the node's token (the line's first
// token when the node has no context).  Always null.
PyObject* RaiseWalkLimit(CNodeWalker* self, PyObject* node, const char* message) {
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
  Ref line = Ref::borrow(self->_fLogical);
  Ref ctx = Ref::borrow(context);
  Ref error(PyObject_CallFunctionObjArgs(create.get(), msg.get(), line.get(), ctx.get(), nullptr));
  if (!error) return nullptr;
  if (!PyExceptionInstance_Check(error.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetRaisedException(error.release());
  return nullptr;
}

PyObject* Dispatch(CNodeWalker* self, PyObject* node) {
  if (node == Py_None) return Ops(self)->_VisitChildren(self, node);
  if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
  const CNodeWalker_vtab* ops = Ops(self);
  switch (VisitorFor(Py_TYPE(node))) {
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
    case Visitor::kNameLiteral: return ops->_VisitNameLiteral(self, node, node, Py_None, -1);
    case Visitor::kCompFor: return ops->_VisitCompForNode(self, node);
    case Visitor::kDecorator: return ops->_VisitSingleDecorator(self, node);
    case Visitor::kDottedName: return ops->_VisitDottedName(self, node);
    case Visitor::kExceptClause: return ops->_VisitExceptClause(self, node);
    case Visitor::kYield: return ops->_VisitYield(self, node);
    case Visitor::kNamedExpr: return ops->_VisitNamedExpr(self, node);
    case Visitor::kMatch: return ops->_VisitMatchStmt(self, node);
    case Visitor::kCase: return ops->_VisitCaseStmt(self, node);
    case Visitor::kNamedArgument: {
      CNode* arg = AsNode(node);
      Ref assigned(VT<CSingleUsedArgumentNode_vtab>(arg)->GetNameAssigned(arg));
      if (!assigned) return nullptr;
      if (!IsNone(assigned)) return ops->_VisitNamedExpr(self, node);
      return ops->_VisitChildren(self, node);
    }
    case Visitor::kTypeParameter: return ops->_VisitTypeParameter(self, node);
    case Visitor::kTypeAlias: return ops->_VisitTypeAliasStmt(self, node);
    case Visitor::kChildren: break;
  }
  return ops->_VisitChildren(self, node);
}

// Counts one more and tells whether the limit is passed.  Saturating: visits made
// outside a walk are never reset, and must not overflow however many there are.
inline bool CountPastLimit(int32_t& counter, int32_t limit) {
  if (counter < INT32_MAX) ++counter;
  return counter > limit;
}

PyObject* NodeWalker_VisitNode(CNodeWalker* self, PyObject* node) {
  if (CountPastLimit(self->_fVisitCount, self->_fMaxVisits)) {
    return RaiseWalkLimit(self, node, "Maximum number of node visits exceeded");
  }
  if (CountPastLimit(self->_fRecurseCount, self->_fMaxRecurseCount)) {
    // The count stays raised: the end of the walk clears it.
    return RaiseWalkLimit(self, node, "Maximum recursion depth exceeded");
  }
  PyObject* r = Dispatch(self, node);
  --self->_fRecurseCount;
  if (!r) return nullptr;
  Py_DECREF(r);
  return NoneResult();
}

// ---------------------------------------------------------------------------
// Names, loads and stores.

PyObject* NodeWalker_VisitStoreContextNode(CNodeWalker* self, PyObject* node,
                                           int within_sub_expr) {
  const int saved_load = self->_fLoadNameContext;
  const int saved_within = self->_fStoreWithinSubExpr;
  self->_fLoadNameContext = 0;
  self->_fStoreWithinSubExpr = within_sub_expr != 0;
  const bool ok = Visit(self, node);
  self->_fLoadNameContext = saved_load;
  self->_fStoreWithinSubExpr = saved_within;
  return ok ? NoneResult() : nullptr;
}

PyObject* NodeWalker_VisitLoadContextNode(CNodeWalker* self, PyObject* node) {
  const int saved_load = self->_fLoadNameContext;
  self->_fLoadNameContext = 1;
  const bool ok = Visit(self, node);
  self->_fLoadNameContext = saved_load;
  return ok ? NoneResult() : nullptr;
}

PyObject* NodeWalker_VisitCompForNode(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gCompForNodeType, "GetTargetNode")) return nullptr;
  CNode* clause = AsNode(node);
  const auto* ops = VT<CCompForNode_vtab>(clause);
  Ref target(ops->GetTargetNode(clause));
  if (!target) return nullptr;
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 1));
  if (!r) return nullptr;
  Ref in_node(ops->GetInNode(clause));
  if (!in_node || !Visit(self, in_node.get())) return nullptr;
  Ref next(ops->GetCompIterNode(clause));
  if (!next) return nullptr;
  if (!IsNone(next) && !Visit(self, next.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitNameLiteral(CNodeWalker* self, PyObject* node, PyObject* atom_node,
                                      PyObject* all_trailers, Py_ssize_t trailer_i) {
  if (BindWalkerSymbols() < 0) return nullptr;
  PyObject* leaf_text = TextOf(node);
  if (!leaf_text) return nullptr;
  if (leaf_text == Py_None || TextEquals(leaf_text, W.text_none) ||
      TextEquals(leaf_text, W.text_true) || TextEquals(leaf_text, W.text_false)) {
    return NoneResult();
  }
  if (all_trailers != Py_None && !PyList_Check(all_trailers)) {
    extkit::RaiseExpected("list", all_trailers);
    return nullptr;
  }
  Ref text = Ref::borrow(leaf_text);
  if (all_trailers != Py_None && trailer_i >= 0) {
    CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
    if (!conv) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(all_trailers);
    Ref steps(PyList_GetSlice(all_trailers, 0, trailer_i + 1 < n ? trailer_i + 1 : n));
    if (!steps) return nullptr;
    Ref chain(conv->vtab->BytesForAtomPlusTrailers(conv, atom_node, steps.get(), nullptr));
    if (!chain) return nullptr;
    if (IsNone(chain)) return NoneResult();
    text.reset(textkit::gShared.AsStr(chain.get(), nullptr));
    if (!text) return nullptr;
  }
  const bool last_step =
      all_trailers == Py_None || trailer_i + 1 >= PyList_GET_SIZE(all_trailers);
  if (last_step && !self->_fLoadNameContext) {
    if (!self->_fStoreWithinSubExpr) return NoneResult();
    Py_ssize_t tok_i;
    if (!extkit::ToSsize(AsNode(node)->fContext, &tok_i)) return nullptr;
    symrec::_CPackedOps* packed = PackedOps("PackWithinExpr");
    if (!packed) return nullptr;
    Ref info(packed->vtab->PackWithinExpr(packed, tok_i));
    if (!info) return nullptr;
    return Ops(self)->_AddTypeEquiv(self, text.get(), info.get());
  }
  return Ops(self)->_ProcessLoadName(self, text.get());
}

PyObject* NodeWalker_VisitDottedName(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gDottedNameType, "fChildren")) return nullptr;
  Ref children = Ref::borrow(AsNode(node)->fChildren);
  if (children.get() == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  Ref text = Ref::borrow(S.empty);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    PyObject* part = TextOf(PyList_GET_ITEM(children.get(), i));
    if (!part) return nullptr;
    text.reset(PyNumber_Add(text.get(), part));
    if (!text) return nullptr;
    if (i % 2 == 0) {
      Ref r(Ops(self)->_ProcessLoadName(self, text.get()));
      if (!r) return nullptr;
    }
  }
  return NoneResult();
}

PyObject* NodeWalker_ProcessLoadName(CNodeWalker* self, PyObject* name) {
  if (!self->_fLoadedNames || !PyDict_Check(self->_fLoadedNames)) {
    RaiseNoAttribute("__setitem__");
    return nullptr;
  }
  // Setting a key that is present keeps its place: the order stays that of first load.
  if (PyDict_SetItem(self->_fLoadedNames, name, S.empty) < 0) return nullptr;
  return NoneResult();
}

PyObject* DeclaredNames(CNodeWalker* self, PyObject* node, PyTypeObject& type, PyObject* info) {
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
  return NoneResult();
}

PyObject* NodeWalker_VisitGlobalStmt(CNodeWalker* self, PyObject* node) {
  return DeclaredNames(self, node, gGlobalStmtType, *gSymrec.kGlobalPrefix);
}

PyObject* NodeWalker_VisitNonlocalStmt(CNodeWalker* self, PyObject* node) {
  return DeclaredNames(self, node, gNonlocalStmtType, *gSymrec.kNonlocalPrefix);
}

// ---------------------------------------------------------------------------
// Import statements.

// An accessor of an import node: its own method, or a Python class's redefinition.
PyObject* ImportAccessor(PyObject* node, const char* name, PyCFunction own) {
  if (extkit::MayOverride(node)) return PyObject_CallMethod(node, name, nullptr);
  return own(node, nullptr);
}

// The CAsName records of an import, checked one by one as they are used.
PyObject* AsNameList(PyObject* node, PyCFunction own) {
  Ref items(ImportAccessor(node, "GetAsNameList", own));
  if (!items) return nullptr;
  if (!PyList_Check(items.get())) {
    extkit::RaiseExpected("list", items.get());
    return nullptr;
  }
  return items.release();
}

CAsName* AsNameAt(PyObject* items, Py_ssize_t i) {
  PyObject* item = PyList_GET_ITEM(items, i);
  if (!IsA(item, gAsNameType)) {
    extkit::RaiseCannotConvert(item, gAsNameType.tp_name);
    return nullptr;
  }
  return reinterpret_cast<CAsName*>(item);
}

// The three pairs of one bound name: defined, imported as `info`, and bound by `as`.
bool AddImportPairs(CNodeWalker* self, PyObject* bound, PyObject* info, bool as_clause) {
  Ref r(Ops(self)->_AddNameDefined(self, bound));
  if (r) r.reset(Ops(self)->_AddTypeEquiv(self, bound, info));
  if (!r) return false;
  if (!as_clause) return true;
  Ref as_info(textkit::gShared.Utf8Concat5(*gSymrec.kImportAsNamePrefix, bound, Py_None, Py_None,
                                           Py_None));
  if (!as_info) return false;
  r.reset(Ops(self)->_AddTypeEquiv(self, bound, as_info.get()));
  return static_cast<bool>(r);
}

PyObject* NodeWalker_VisitImportNames(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gImportNamesStmtType, "GetAsNameList")) {
    return nullptr;
  }
  Ref items(AsNameList(node, ImportNames_GetAsNameList));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    CAsName* item = AsNameAt(items.get(), i);
    if (!item) return nullptr;
    Ref rec = Ref::borrow(reinterpret_cast<PyObject*>(item));
    const bool as_clause = item->as_name != Py_None;
    Ref bound(gFunctions.AsUtf8(as_clause ? item->as_name : item->module_name, nullptr));
    if (!bound) return nullptr;
    Ref info;
    const char* dot = nullptr;
    if (PyBytes_Check(bound.get())) {
      dot = static_cast<const char*>(
          memchr(PyBytes_AS_STRING(bound.get()), '.', PyBytes_GET_SIZE(bound.get())));
    }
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
  return NoneResult();
}

PyObject* NodeWalker_VisitFromImport(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gFromImportStmtType, "GetFromString")) {
    return nullptr;
  }
  Ref from_str(ImportAccessor(node, "GetFromString", FromImport_GetFromString));
  if (!from_str) return nullptr;
  Ref from_text(gFunctions.AsUtf8(from_str.get(), nullptr));
  if (!from_text) return nullptr;
  Ref star(ImportAccessor(node, "GetImportStar", FromImport_GetImportStar));
  if (!star) return nullptr;
  const int is_star = PyObject_IsTrue(star.get());
  if (is_star < 0) return nullptr;
  if (is_star) {
    Ref info(textkit::gShared.Utf8Concat5(*gSymrec.kFromImportPrefix, from_text.get(), W.space_star,
                                          Py_None, Py_None));
    if (!info) return nullptr;
    return Ops(self)->_AddTypeEquiv(self, W.star, info.get());
  }
  Ref items(AsNameList(node, FromImport_GetAsNameList));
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
    Ref info(textkit::gShared.Utf8Concat5(*gSymrec.kFromImportPrefix, from_text.get(), W.space,
                                          imported.get(), Py_None));
    if (!info || !AddImportPairs(self, bound.get(), info.get(), as_clause)) return nullptr;
  }
  return NoneResult();
}

// ---------------------------------------------------------------------------
// Definitions, parameters and returns.

PyObject* NodeWalker_VisitFuncdef(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gFuncdefStmtType, "GetFunctionName")) return nullptr;
  CNode* def = AsNode(node);
  const auto* ops = VT<CFuncdefStmt_vtab>(def);
  Ref name(ops->GetFunctionName(def));
  if (!name) return nullptr;
  if (!IsNone(name)) {
    Ref r(Ops(self)->_AddNameDefined(self, name.get()));
    if (!r) return nullptr;
  }
  Ref parameters(ops->GetParameters(def));
  if (!parameters) return nullptr;
  if (IsNone(parameters)) return NoneResult();
  Ref r(Ops(self)->_VisitParameters(self, parameters.get()));
  if (!r) return nullptr;
  Ref returns(ops->GetReturnType(def));
  if (!returns) return nullptr;
  if (!IsNone(returns) && !Visit(self, returns.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitParameters(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gNodeType, "fChildren")) return nullptr;
  Ref arg_list(GetDefiningArgInfoList(node));
  if (!arg_list) return nullptr;
  return Ops(self)->_ProcessDefiningArgList(self, arg_list.get());
}

// An entry of a parameter list: a nested list (true in *nested), else a CArgInfo.
CArgInfo* ArgListEntry(PyObject* entry, bool* nested) {
  *nested = PyList_Check(entry);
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
bool CheckArgList(PyObject* arg_list) {
  if (PyList_Check(arg_list)) return true;
  if (arg_list == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
  } else {
    extkit::RaiseExpected("list", arg_list);
  }
  return false;
}

// The equivalent of one parameter: its default's, else that of its collecting prefix.
PyObject* ParameterEquivalent(CNodeWalker* self, CArgInfo* arg) {
  if (arg->value != Py_None) return Ops(self)->_TypeEquivForNode(self, arg->value, Py_None);
  if (Matches(arg->prefix, S.star)) {
    return Py_XNewRef(ModuleConstant(&W.tuple_instance, "kTupleInstanceName"));
  }
  if (Matches(arg->prefix, S.doublestar)) {
    return Py_XNewRef(ModuleConstant(&W.dict_instance, "kDictInstanceName"));
  }
  return NoneResult();
}

PyObject* NodeWalker_ProcessDefiningArgList(CNodeWalker* self, PyObject* arg_list) {
  RecursionGuard guard(" in _ProcessDefiningArgList");
  if (!guard.entered() || !CheckArgList(arg_list)) return nullptr;
  Ref list = Ref::borrow(arg_list);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    bool nested;
    CArgInfo* arg = ArgListEntry(entry.get(), &nested);
    if (nested) {
      Ref r(Ops(self)->_ProcessDefiningArgList(self, entry.get()));
      if (!r) return nullptr;
      continue;
    }
    if (!arg) return nullptr;
    if (arg->name == Py_None) continue;  // the bare "*" marker
    Ref name_node = Ref::borrow(arg->name);
    PyObject* name = TextOf(name_node.get());
    if (!name || !extkit::DebugCheck(name != Py_None)) return nullptr;
    Ref name_text = Ref::borrow(name);
    Ref r(Ops(self)->_AddArgNameDefined(self, name_text.get()));
    if (!r) return nullptr;
    Ref equiv(ParameterEquivalent(self, arg));
    if (!equiv) return nullptr;
    if (!IsNone(equiv)) {
      r.reset(Ops(self)->_AddArgInfoBytes(self, name_text.get(), equiv.get()));
      if (!r) return nullptr;
    }
    Ref value = Ref::borrow(arg->value);
    if (!IsNone(value) && !Visit(self, value.get())) return nullptr;
    Ref type_expr = Ref::borrow(arg->type_expr);
    if (!IsNone(type_expr) && !Visit(self, type_expr.get())) return nullptr;
  }
  return NoneResult();
}

PyObject* NodeWalker_VisitLambdaExpr(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gLambdaExprType, "GetArgumentsNode")) return nullptr;
  CNode* lambda = AsNode(node);
  const auto* ops = VT<CLambdaExpr_vtab>(lambda);
  Ref arguments(ops->GetArgumentsNode(lambda));
  if (!arguments) return nullptr;
  if (!IsNone(arguments)) {
    Ref arg_list(GetDefiningArgInfoList(arguments.get()));
    if (!arg_list) return nullptr;
    Ref r(Ops(self)->_ProcessLambdaDefiningArgList(self, arg_list.get()));
    if (!r) return nullptr;
  }
  Ref body(ops->GetBodyExpr(lambda));
  if (!body || !Visit(self, body.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_ProcessLambdaDefiningArgList(CNodeWalker* self, PyObject* arg_list) {
  RecursionGuard guard(" in _ProcessLambdaDefiningArgList");
  if (!guard.entered() || !CheckArgList(arg_list)) return nullptr;
  Ref list = Ref::borrow(arg_list);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    bool nested;
    CArgInfo* arg = ArgListEntry(entry.get(), &nested);
    if (nested) {
      Ref r(Ops(self)->_ProcessLambdaDefiningArgList(self, entry.get()));
      if (!r) return nullptr;
      continue;
    }
    if (!arg) return nullptr;
    Ref name = Ref::borrow(arg->name);
    if (!IsNone(name)) {
      Ref r(Ops(self)->_VisitStoreContextNode(self, name.get(), 1));
      if (!r) return nullptr;
    }
    Ref value = Ref::borrow(arg->value);
    if (!IsNone(value) && !Visit(self, value.get())) return nullptr;
  }
  return NoneResult();
}

// GetValue of a return statement or yield: the class's own operation, or the method of
// that name of whatever node is given.
PyObject* ValueOf(PyObject* node) {
  if (IsA(node, gReturnStmtType)) return VT<CReturnStmt_vtab>(node)->GetValue(AsNode(node));
  if (IsA(node, gYieldExprType)) return VT<CYieldExpr_vtab>(node)->GetValue(AsNode(node));
  if (IsA(node, gYieldArgType)) return VT<CYieldArg_vtab>(node)->GetValue(AsNode(node));
  return PyObject_CallMethodNoArgs(node, S.GetValue);
}

int IsYieldFromOf(PyObject* node) {
  if (IsA(node, gYieldExprType)) return VT<CYieldExpr_vtab>(node)->IsYieldFrom(AsNode(node));
  if (IsA(node, gYieldArgType)) return VT<CYieldArg_vtab>(node)->IsYieldFrom(AsNode(node));
  Ref r(PyObject_CallMethodNoArgs(node, S.IsYieldFrom));
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

PyObject* NodeWalker_VisitReturn(CNodeWalker* self, PyObject* return_stmt) {
  if (BindWalkerSymbols() < 0) return nullptr;
  Ref value(ValueOf(return_stmt));
  if (!value) return nullptr;
  if (IsNone(value)) return NoneResult();
  if (!Visit(self, value.get())) return nullptr;
  Ref equiv(Ops(self)->_TypeEquivForNode(self, value.get(), Py_None));
  if (!equiv) return nullptr;
  if (IsNone(equiv)) return NoneResult();
  return Ops(self)->_AddTypeEquiv(self, W.kw_return, equiv.get());
}

PyObject* NodeWalker_VisitYield(CNodeWalker* self, PyObject* yield_expr) {
  if (BindWalkerSymbols() < 0) return nullptr;
  Ref value(ValueOf(yield_expr));
  if (!value) return nullptr;
  if (IsNone(value)) return NoneResult();
  if (!Visit(self, value.get())) return nullptr;
  Ref equiv(Ops(self)->_TypeEquivForNode(self, value.get(), Py_None));
  if (!equiv) return nullptr;
  if (IsNone(equiv)) equiv = Ref::borrow(W.empty);
  const int from = IsYieldFromOf(yield_expr);
  if (from == -2) return nullptr;
  if (from) {
    equiv.reset(textkit::gShared.Utf8Concat5(W.from_space, equiv.get(), Py_None, Py_None, Py_None));
    if (!equiv) return nullptr;
  }
  return Ops(self)->_AddTypeEquiv(self, W.kw_yield, equiv.get());
}

// ---------------------------------------------------------------------------
// Assignments and targets.

PyObject* NodeWalker_VisitExprStmt(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetAnnotatedAssignNode")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref annotation(ops->GetAnnotatedAssignNode(stmt));
  if (!annotation) return nullptr;
  if (!IsNone(annotation)) return Ops(self)->_VisitAnnotatedAssign(self, node);
  const Py_ssize_t equals = ops->GetEqualCount(stmt);
  if (equals == -2) return nullptr;
  if (equals != 0) return Ops(self)->_VisitAssignment(self, node);
  Ref op(ops->GetAugAssignOp(stmt));
  if (!op) return nullptr;
  if (!IsNone(op)) return Ops(self)->_VisitAugAssign(self, node);
  return Ops(self)->_VisitChildren(self, node);
}

PyObject* NodeWalker_VisitAssignment(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetEqualCount")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  const Py_ssize_t count = ops->GetEqualCount(stmt);
  if (count == -2) return nullptr;
  if (count == 0) return Ops(self)->_VisitChildren(self, node);
  Ref value(ops->GetPostEqualsTestExpr(stmt, count - 1));
  if (!value) return nullptr;
  for (Py_ssize_t i = -1; i < count - 1; ++i) {
    Ref target(i < 0 ? ops->GetInitialTestExpr(stmt) : ops->GetPostEqualsTestExpr(stmt, i));
    if (!target) return nullptr;
    Ref r(Ops(self)->_ProcessTargets(self, target.get(), value.get(), Py_None));
    if (r) r.reset(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
    if (!r) return nullptr;
  }
  if (!Visit(self, value.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitForStmt(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gForStmtType, "GetTarget")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CForStmt_vtab>(stmt);
  Ref target(ops->GetTarget(stmt));
  if (!target) return nullptr;
  Ref iterable(ops->GetInExpression(stmt));
  if (!iterable) return nullptr;
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
  if (!r || !Visit(self, iterable.get())) return nullptr;
  r.reset(Ops(self)->_ProcessTargets(self, target.get(), iterable.get(), *gSymrec.kIterationSubscript));
  if (!r) return nullptr;
  Ref body(ops->GetBody(stmt));
  if (!body || !Visit(self, body.get())) return nullptr;
  Ref else_body(ops->GetElseBody(stmt));
  if (!else_body) return nullptr;
  if (!IsNone(else_body) && !Visit(self, else_body.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitWithItem(CNodeWalker* self, PyObject* node) {
  if (BindWalkerSymbols() < 0 || !NodeIs(node, gWithItemType, "GetExpression")) return nullptr;
  CNode* item = AsNode(node);
  const auto* ops = VT<CWithItem_vtab>(item);
  Ref expression(ops->GetExpression(item));
  if (!expression) return nullptr;
  Ref target(ops->GetTarget(item));
  if (!target) return nullptr;
  Ref r(Ops(self)->_ProcessTargets(self, target.get(), expression.get(), W.enter));
  if (!r || !Visit(self, expression.get())) return nullptr;
  return NoneResult();
}

// A target or value that unpacks element by element: a comma list or a display.
bool IsUnpackable(PyObject* node) {
  return IsA(node, gTestListStarExprType) || IsA(node, gAtomType);
}

Py_ssize_t SubExprCount(PyObject* node) {
  return VT<CExpression_vtab>(node)->GetSubExprCount(AsNode(node));
}

PyObject* SubExpr(PyObject* node, Py_ssize_t i) {
  return VT<CExpression_vtab>(node)->GetSubExpr(AsNode(node), i);
}

// A starred target receives a list, whatever the value.
bool AddStarredTarget(CNodeWalker* self, PyObject* target) {
  Ref starred(VT<CStarExpression_vtab>(target)->GetStarredExpression(AsNode(target)));
  if (!starred) return false;
  Ref name(TextFor(self, starred.get()));
  if (!name) return false;
  if (IsNone(name)) return true;
  PyObject* list_instance = ModuleConstant(&W.list_instance, "kListInstanceName");
  if (!list_instance) return false;
  Ref r(Ops(self)->_AddNameDefined(self, name.get()));
  if (r) r.reset(Ops(self)->_AddTypeEquiv(self, name.get(), list_instance));
  return static_cast<bool>(r);
}

PyObject* NodeWalker_ProcessTargets(CNodeWalker* self, PyObject* lhs, PyObject* rhs,
                                    PyObject* extra_trailer) {
  RecursionGuard guard(" in _ProcessTargets");
  if (!guard.entered() || BindWalkerSymbols() < 0) return nullptr;
  if (!IsUnpackable(lhs)) return Ops(self)->_AppendEquivNode(self, lhs, rhs, extra_trailer);
  const Py_ssize_t count = SubExprCount(lhs);
  if (count == -2) return nullptr;
  // A suffix stops the element-wise matching for everything below it.
  Py_ssize_t value_count = 0;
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
      r.reset(Ops(self)->_ProcessTargets(self, target.get(), value_elem.get(), Py_None));
    } else {
      Ref position(gFunctions.BytesForInteger(i));
      if (!position) return nullptr;
      Ref suffix(textkit::gShared.Utf8Concat5(extra_trailer, W.lsqb, position.get(), W.rsqb,
                                              Py_None));
      if (!suffix) return nullptr;
      r.reset(Ops(self)->_ProcessTargets(self, target.get(), rhs, suffix.get()));
    }
    if (!r) return nullptr;
  }
  return NoneResult();
}

PyObject* NodeWalker_VisitAugAssign(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetAugAssignOp")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref op(ops->GetAugAssignOp(stmt));
  if (!op) return nullptr;
  Ref target(ops->GetInitialTestExpr(stmt));
  if (!target) return nullptr;
  Ref value(ops->GetPostEqualsTestExpr(stmt, 0));
  if (!value) return nullptr;
  if (!IsNone(op) && !IsNone(target) && !IsNone(value)) {
    Ref text(TextFor(self, value.get()));
    if (!text) return nullptr;
    if (!IsNone(text)) {
      // The operator without its final "=".
      const Py_ssize_t len = PyUnicode_GET_LENGTH(op.get());
      Ref operator_text(len < 2 ? Py_NewRef(S.empty) : PyUnicode_Substring(op.get(), 0, len - 1));
      if (!operator_text) return nullptr;
      symrec::_CPackedOps* packed = PackedOps("PackAugAssignment");
      if (!packed) return nullptr;
      Ref info(packed->vtab->PackAugAssignment(packed, operator_text.get(), text.get()));
      if (!info) return nullptr;
      Ref r(Ops(self)->_AddNodeInfoStr(self, target.get(), info.get()));
      if (!r) return nullptr;
    }
  }
  return Ops(self)->_VisitChildren(self, node);
}

PyObject* NodeWalker_VisitAnnotatedAssign(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gExprStmtType, "GetInitialTestExpr")) return nullptr;
  CNode* stmt = AsNode(node);
  const auto* ops = VT<CExprStmt_vtab>(stmt);
  Ref target(ops->GetInitialTestExpr(stmt));
  if (!target) return nullptr;
  Ref r(Ops(self)->_VisitStoreContextNode(self, target.get(), 0));
  if (!r) return nullptr;
  Ref annotation(ops->GetAnnotatedAssignNode(stmt));
  if (!annotation) return nullptr;
  if (IsNone(annotation)) return NoneResult();
  if (!Visit(self, annotation.get())) return nullptr;
  if (!NodeIs(annotation.get(), gAnnotatedAssignNodeType, "GetPostEqualsTestExpr")) return nullptr;
  CNode* ann = AsNode(annotation.get());
  Ref value(VT<CAnnotatedAssignNode_vtab>(ann)->GetPostEqualsTestExpr(ann));
  if (!value) return nullptr;
  if (IsNone(value)) return NoneResult();
  return Ops(self)->_ProcessTargets(self, target.get(), value.get(), Py_None);
}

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

PyObject* NodeWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  if (BindWalkerSymbols() < 0) return nullptr;
  Ref names(PyDict_New());
  if (!names) return nullptr;
  auto* self = reinterpret_cast<CNodeWalker*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeWalkerVtab;
  self->_fLogical = Py_NewRef(Py_None);
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  self->_fLoadedNames = names.release();
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
  self->_fToText = Py_NewRef(Py_None);
  self->_fIncludeExprText = 1;
  self->_fIncludeOperatorExpressions = 1;
  self->_fMaxOperatorExpressionLength = 120;
  self->_fPy3 = 1;
  return reinterpret_cast<PyObject*>(self);
}

int NodeWalker_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"version_triple", nullptr};
  static const extkit::Params kParams{"CNodeWalker", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  auto* self = AsWalker(obj);
  extkit::SetField(self->_fLogical, Py_None);
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  Ref names(PyDict_New());
  if (!names) return -1;
  extkit::SetField(self->_fLoadedNames, names.get());
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
  self->_fIncludeExprText = 1;
  self->_fIncludeOperatorExpressions = 1;
  self->_fMaxOperatorExpressionLength = 120;
  const int py3 = PyObject_RichCompareBool(a[0], gVersion30, Py_GE);
  if (py3 < 0) return -1;
  self->_fPy3 = py3;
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

using NodeWalkerGc = extkit::GcFields<&CNodeWalker::_fLogical, &CNodeWalker::_fLoadedNames,
                                      &CNodeWalker::_fToText>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int NodeWalker_tp_clear(PyObject* obj) {
  auto* self = AsWalker(obj);
  extkit::SetField(self->_fLogical, Py_None);
  extkit::SetField(self->_fLoadedNames, Py_None);
  extkit::SetField(self->_fToText, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// Python attributes.

PyObject* NodeWalker_GetToText(PyObject* obj, void*) { return Py_NewRef(AsWalker(obj)->_fToText); }

int RefuseDelete(PyObject* value) {
  if (value) return 0;
  PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
  return -1;
}

template <int CNodeWalker::* Field>
PyObject* WalkerFlag(PyObject* obj, void*) {
  return PyBool_FromLong(AsWalker(obj)->*Field);
}

template <int CNodeWalker::* Field>
int SetWalkerFlag(PyObject* obj, PyObject* value, void*) {
  if (RefuseDelete(value) < 0) return -1;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  AsWalker(obj)->*Field = truth;
  return 0;
}

PyObject* NodeWalker_GetMaxOperatorExpressionLength(PyObject* obj, void*) {
  return PyLong_FromLongLong(AsWalker(obj)->_fMaxOperatorExpressionLength);
}

int NodeWalker_SetMaxOperatorExpressionLength(PyObject* obj, PyObject* value, void*) {
  if (RefuseDelete(value) < 0) return -1;
  long long length;
  if (!extkit::ToSignedInRange(value, LLONG_MIN, LLONG_MAX, "int64_t", &length)) return -1;
  AsWalker(obj)->_fMaxOperatorExpressionLength = length;
  return 0;
}

PyGetSetDef gNodeWalkerGetSet[] = {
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
// The Python forms of the 55 operations: one template parses the arguments by the
// operation's names, checks them by their declared kinds and converts them to the
// operation's C types.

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

constexpr ArgRule kAnyArg{ArgKind::kAny, nullptr};
constexpr ArgRule kLineArg{ArgKind::kLine, nullptr};
constexpr ArgRule kListArg{ArgKind::kList, nullptr};
constexpr ArgRule kBytesArg{ArgKind::kBytes, nullptr};
constexpr ArgRule kStrArg{ArgKind::kStr, nullptr};
constexpr ArgRule kIntArg{ArgKind::kInt, nullptr};
constexpr ArgRule kIndexArg{ArgKind::kIndex, nullptr};
constexpr ArgRule NodeArg(PyTypeObject& type) { return {ArgKind::kNode, &type}; }
constexpr ArgRule InstanceArg(PyTypeObject& type) { return {ArgKind::kInstance, &type}; }

bool CheckWalkerArg(PyObject* o, const ArgRule& rule, const char* name) {
  switch (rule.kind) {
    case ArgKind::kAny: return true;
    case ArgKind::kNode: return extkit::CheckInstanceArg(o, rule.type, name, true);
    case ArgKind::kInstance: return extkit::CheckInstanceArg(o, rule.type, name, false);
    case ArgKind::kIndex: return true;
    case ArgKind::kLine: return extkit::CheckInstanceArg(o, gStmtLineClass.type, name, true);
    case ArgKind::kList: return extkit::CheckExactArg(o, &PyList_Type, name, true);
    case ArgKind::kBytes: return extkit::CheckExactArg(o, &PyBytes_Type, name, true);
    case ArgKind::kStr: return extkit::CheckExactArg(o, &PyUnicode_Type, name, false);
    case ArgKind::kInt:
      if (PyIndex_Check(o)) return true;
      PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)",
                   Py_TYPE(o)->tp_name);
      return false;
  }
  return true;
}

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

// Argument names shared by several operations.
constexpr const char* kNodeNames[] = {"node", nullptr};
constexpr const char* kWalkNames[] = {"node", "logical", nullptr};
constexpr const char* kRaiseIfNotInstanceNames[] = {"node", "cls", nullptr};
constexpr const char* kStoreContextNames[] = {"node", "within_sub_expr", nullptr};
constexpr const char* kNameLiteralNames[] = {"node", "atom_node", "all_trailers", "trailer_i",
                                             nullptr};
constexpr const char* kNameNames[] = {"name", nullptr};
constexpr const char* kArgListNames[] = {"arg_list", nullptr};
constexpr const char* kTargetsNames[] = {"lhs", "rhs", "extra_trailer", nullptr};
constexpr const char* kReturnNames[] = {"return_stmt", nullptr};
constexpr const char* kYieldNames[] = {"yield_expr", nullptr};
constexpr const char* kDiscardNames[] = {"atom", "all_trailers", nullptr};
constexpr const char* kAtomPlusTrailersNames[] = {"atom_node", "all_trailers", nullptr};
constexpr const char* kCallNames[] = {"atom", "prev_trailers", "arglist", nullptr};
constexpr const char* kFunctionCallNames[] = {"initial_expr", "trailer_bytes", "arg_list",
                                              nullptr};
constexpr const char* kClassdefNames[] = {"classdef_node", nullptr};
constexpr const char* kExceptNames[] = {"exc_clause", nullptr};
constexpr const char* kEquivNodeNames[] = {"name_node", "equiv_node", "extra_trailer", nullptr};
constexpr const char* kSubscriptedNames[] = {"name_node", "equiv_node", "subscript", nullptr};
constexpr const char* kNodeInfoNames[] = {"name_node", "istr", nullptr};
constexpr const char* kTypeEquivNames[] = {"node", "extra_trailer", nullptr};
constexpr const char* kStringLiteralNames[] = {"string_literal", nullptr};
constexpr const char* kOpExprNames[] = {"op_expr", nullptr};
constexpr const char* kCaseNames[] = {"case_stmt", nullptr};
constexpr const char* kMatchNames[] = {"match_stmt", nullptr};
constexpr const char* kPatternNames[] = {"pattern_node", nullptr};
constexpr const char* kTypeParamNames[] = {"type_param", nullptr};
constexpr const char* kTypeAliasNames[] = {"type_alias_stmt", nullptr};
constexpr const char* kTypeEquivArgNames[] = {"name", "equiv", nullptr};
constexpr const char* kArgInfoNames[] = {"name", "ibytes", nullptr};

#define TREEPROBE_FORM(table, op, names, required, doc, ...)                         \
  {#op, AsPyCFunction(&WalkerForm<#op, &table::op, names, required, __VA_ARGS__>),   \
   METH_FASTCALL | METH_KEYWORDS, doc}
#define TREEPROBE_WALKER_FORM(op, names, required, doc, ...) \
  TREEPROBE_FORM(CNodeWalker_vtab, op, names, required, doc, __VA_ARGS__)

PyMethodDef gNodeWalkerMethods[] = {
    TREEPROBE_WALKER_FORM(Walk, kWalkNames, 2,
                          "Walk($self, node, logical)\n--\n\n"
                          "Records the scope facts of the tree under node into logical.",
                          NodeArg(gNodeType), kLineArg),
    TREEPROBE_WALKER_FORM(_ProcessNamesFound, kNodeNames, 1,
                          "_ProcessNamesFound($self, node)\n--\n\n"
                          "Appends one loaded pair per name loaded in the walk.",
                          NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_VisitChildren, kNodeNames, 1,
                          "_VisitChildren($self, node)\n--\n\nVisits each child of node.",
                          NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_RaiseIfNotInstance, kRaiseIfNotInstanceNames, 2,
                          "_RaiseIfNotInstance($self, node, cls)\n--\n\n"
                          "ValueError unless node is an instance of cls.",
                          NodeArg(gNodeType), kAnyArg),
    TREEPROBE_WALKER_FORM(_VisitNode, kNodeNames, 1,
                          "_VisitNode($self, node)\n--\n\n"
                          "Counts the visit and hands node to the visitor of its class.",
                          NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_VisitStoreContextNode, kStoreContextNames, 1,
                          "_VisitStoreContextNode($self, node, within_sub_expr=False)\n--\n\n"
                          "Visits node with the names met taken as bound.",
                          NodeArg(gNodeType), kAnyArg),
    TREEPROBE_WALKER_FORM(_VisitLoadContextNode, kNodeNames, 1,
                          "_VisitLoadContextNode($self, node)\n--\n\n"
                          "Visits node with the names met taken as loaded.",
                          NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_VisitCompForNode, kNodeNames, 1,
                          "_VisitCompForNode($self, node)\n--\n\n"
                          "Visits the for clause of a comprehension.",
                          NodeArg(gCompForNodeType)),
    TREEPROBE_WALKER_FORM(_VisitNameLiteral, kNameLiteralNames, 4,
                          "_VisitNameLiteral($self, node, atom_node, all_trailers, trailer_i)"
                          "\n--\n\nRecords a name, or a chain up to a name, as loaded or bound.",
                          NodeArg(gNameLiteralType), NodeArg(gNodeType), kListArg, kIntArg),
    TREEPROBE_WALKER_FORM(_VisitDottedName, kNodeNames, 1,
                          "_VisitDottedName($self, node)\n--\n\n"
                          "Records each prefix of a dotted name as loaded.",
                          NodeArg(gDottedNameType)),
    TREEPROBE_WALKER_FORM(_ProcessLoadName, kNameNames, 1,
                          "_ProcessLoadName($self, name)\n--\n\nNotes name as loaded.",
                          kStrArg),
    TREEPROBE_WALKER_FORM(_VisitImportNames, kNodeNames, 1,
                          "_VisitImportNames($self, node)\n--\n\n"
                          "Records the names an import statement binds.",
                          NodeArg(gImportNamesStmtType)),
    TREEPROBE_WALKER_FORM(_VisitFromImport, kNodeNames, 1,
                          "_VisitFromImport($self, node)\n--\n\n"
                          "Records the names a from-import statement binds.",
                          NodeArg(gFromImportStmtType)),
    TREEPROBE_WALKER_FORM(_VisitExprStmt, kNodeNames, 1,
                          "_VisitExprStmt($self, node)\n--\n\n"
                          "Visits an expression statement by its form.",
                          NodeArg(gExprStmtType)),
    TREEPROBE_WALKER_FORM(_VisitWithItem, kNodeNames, 1,
                          "_VisitWithItem($self, node)\n--\n\n"
                          "Records the target of one with item.",
                          NodeArg(gWithItemType)),
    TREEPROBE_WALKER_FORM(_VisitFuncdef, kNodeNames, 1,
                          "_VisitFuncdef($self, node)\n--\n\n"
                          "Records a def line's name and parameters.",
                          NodeArg(gFuncdefStmtType)),
    TREEPROBE_WALKER_FORM(_VisitLambdaExpr, kNodeNames, 1,
                          "_VisitLambdaExpr($self, node)\n--\n\n"
                          "Records a lambda's parameters and visits its body.",
                          NodeArg(gLambdaExprType)),
    TREEPROBE_WALKER_FORM(_ProcessLambdaDefiningArgList, kArgListNames, 1,
                          "_ProcessLambdaDefiningArgList($self, arg_list)\n--\n\n"
                          "Records a lambda's parameters as bound within the expression.",
                          kListArg),
    TREEPROBE_WALKER_FORM(_VisitGlobalStmt, kNodeNames, 1,
                          "_VisitGlobalStmt($self, node)\n--\n\n"
                          "Records the names of a global statement.",
                          NodeArg(gGlobalStmtType)),
    TREEPROBE_WALKER_FORM(_VisitNonlocalStmt, kNodeNames, 1,
                          "_VisitNonlocalStmt($self, node)\n--\n\n"
                          "Records the names of a nonlocal statement.",
                          NodeArg(gNonlocalStmtType)),
    TREEPROBE_WALKER_FORM(_VisitParameters, kNodeNames, 1,
                          "_VisitParameters($self, node)\n--\n\n"
                          "Records the parameters of a def.",
                          NodeArg(gParametersNodeType)),
    TREEPROBE_WALKER_FORM(_ProcessDefiningArgList, kArgListNames, 1,
                          "_ProcessDefiningArgList($self, arg_list)\n--\n\n"
                          "Records a def's parameters and their equivalents.",
                          kListArg),
    TREEPROBE_WALKER_FORM(_VisitAssignment, kNodeNames, 1,
                          "_VisitAssignment($self, node)\n--\n\n"
                          "Records the targets of a statement with one or more =.",
                          NodeArg(gExprStmtType)),
    TREEPROBE_WALKER_FORM(_VisitForStmt, kNodeNames, 1,
                          "_VisitForStmt($self, node)\n--\n\n"
                          "Records the target of a for header and visits the rest.",
                          NodeArg(gForStmtType)),
    TREEPROBE_WALKER_FORM(_ProcessTargets, kTargetsNames, 2,
                          "_ProcessTargets($self, lhs, rhs, extra_trailer=None)\n--\n\n"
                          "Records a target against a value, element by element.",
                          NodeArg(gNodeType), NodeArg(gNodeType), kBytesArg),
    TREEPROBE_WALKER_FORM(_VisitAugAssign, kNodeNames, 1,
                          "_VisitAugAssign($self, node)\n--\n\n"
                          "Records an augmented assignment.",
                          NodeArg(gExprStmtType)),
    TREEPROBE_WALKER_FORM(_VisitAnnotatedAssign, kNodeNames, 1,
                          "_VisitAnnotatedAssign($self, node)\n--\n\n"
                          "Records an annotated assignment.",
                          NodeArg(gExprStmtType)),
    TREEPROBE_WALKER_FORM(_VisitReturn, kReturnNames, 1,
                          "_VisitReturn($self, return_stmt)\n--\n\n"
                          "Records what a return statement returns.",
                          kAnyArg),
    TREEPROBE_WALKER_FORM(_VisitYield, kYieldNames, 1,
                          "_VisitYield($self, yield_expr)\n--\n\n"
                          "Records what a yield expression yields.",
                          kAnyArg),
    TREEPROBE_WALKER_FORM(_VisitPossibleDiscardCallResultStatement, kDiscardNames, 2,
                          "_VisitPossibleDiscardCallResultStatement($self, atom, all_trailers)"
                          "\n--\n\nRecords a line that is one call whose result is dropped.",
                          NodeArg(gNodeType), kListArg),
    TREEPROBE_WALKER_FORM(_VisitPower, kNodeNames, 1,
                          "_VisitPower($self, node)\n--\n\n"
                          "Visits a power's base, trailers and exponent.",
                          NodeArg(gPowerType)),
    TREEPROBE_WALKER_FORM(_VisitAtomExpr, kNodeNames, 1,
                          "_VisitAtomExpr($self, node)\n--\n\n"
                          "Visits an atom expression's atom and trailers.",
                          NodeArg(gAtomExprType)),
    TREEPROBE_WALKER_FORM(_VisitAtomPlusTrailers, kAtomPlusTrailersNames, 2,
                          "_VisitAtomPlusTrailers($self, atom_node, all_trailers)\n--\n\n"
                          "Visits an atom and each of its trailers.",
                          NodeArg(gNodeType), kListArg),
    TREEPROBE_WALKER_FORM(_VisitCall, kCallNames, 3,
                          "_VisitCall($self, atom, prev_trailers, arglist)\n--\n\n"
                          "Records one call of an atom with trailers.",
                          NodeArg(gExpressionType), kListArg, NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_ProcessFunctionCall, kFunctionCallNames, 3,
                          "_ProcessFunctionCall($self, initial_expr, trailer_bytes, arg_list)"
                          "\n--\n\nVisits a call's arguments and records its call entry.",
                          kBytesArg, kBytesArg, kListArg),
    TREEPROBE_WALKER_FORM(_VisitSingleDecorator, kNodeNames, 1,
                          "_VisitSingleDecorator($self, node)\n--\n\n"
                          "Visits a decorator and its arguments as a call.",
                          NodeArg(gSingleDecoratorType)),
    TREEPROBE_WALKER_FORM(_ProcessIsInstanceCall, kArgListNames, 1,
                          "_ProcessIsInstanceCall($self, arg_list)\n--\n\n"
                          "Records the instance entries of an isinstance call.",
                          kListArg),
    TREEPROBE_WALKER_FORM(_VisitClassdef, kClassdefNames, 1,
                          "_VisitClassdef($self, classdef_node)\n--\n\n"
                          "Records a class statement.",
                          NodeArg(gClassdefStmtType)),
    TREEPROBE_WALKER_FORM(_VisitExceptClause, kExceptNames, 1,
                          "_VisitExceptClause($self, exc_clause)\n--\n\n"
                          "Records an except clause.",
                          NodeArg(gExceptClauseType)),
    TREEPROBE_WALKER_FORM(_AppendEquivNode, kEquivNodeNames, 2,
                          "_AppendEquivNode($self, name_node, equiv_node, extra_trailer=None)"
                          "\n--\n\nRecords one assignment target and its value.",
                          NodeArg(gNodeType), NodeArg(gNodeType), kBytesArg),
    TREEPROBE_WALKER_FORM(_AppendSubscriptedEquivNode, kSubscriptedNames, 3,
                          "_AppendSubscriptedEquivNode($self, name_node, equiv_node, subscript)"
                          "\n--\n\nRecords a target that receives one element of a value.",
                          NodeArg(gNodeType), NodeArg(gNodeType), kIntArg),
    TREEPROBE_WALKER_FORM(_AddNodeInfoStr, kNodeInfoNames, 2,
                          "_AddNodeInfoStr($self, name_node, istr)\n--\n\n"
                          "Appends the pair of a node's text and an info text.",
                          NodeArg(gNodeType), kAnyArg),
    TREEPROBE_WALKER_FORM(_TypeEquivForNode, kTypeEquivNames, 1,
                          "_TypeEquivForNode($self, node, extra_trailer=None)\n--\n\n"
                          "The type equivalent of an expression, or None.",
                          NodeArg(gNodeType), kBytesArg),
    TREEPROBE_WALKER_FORM(_InfoBytesForStringLiteral, kStringLiteralNames, 1,
                          "_InfoBytesForStringLiteral($self, string_literal)\n--\n\n"
                          "The typed literal of a string literal.",
                          NodeArg(gStringLiteralType)),
    TREEPROBE_WALKER_FORM(_TypeEquivForOperatorExpression, kOpExprNames, 1,
                          "_TypeEquivForOperatorExpression($self, op_expr)\n--\n\n"
                          "The expression equivalent of an operator expression, or None.",
                          NodeArg(gOperatorExpressionType)),
    TREEPROBE_WALKER_FORM(_VisitNamedExpr, kNodeNames, 1,
                          "_VisitNamedExpr($self, node)\n--\n\n"
                          "Records an assignment expression.",
                          NodeArg(gNodeType)),
    TREEPROBE_WALKER_FORM(_VisitCaseStmt, kCaseNames, 1,
                          "_VisitCaseStmt($self, case_stmt)\n--\n\n"
                          "Records a case clause header.",
                          NodeArg(gCaseStmtType)),
    TREEPROBE_WALKER_FORM(_VisitMatchStmt, kMatchNames, 1,
                          "_VisitMatchStmt($self, match_stmt)\n--\n\n"
                          "Records a match statement header.",
                          NodeArg(gMatchStmtType)),
    TREEPROBE_WALKER_FORM(_VisitPatternNode, kPatternNames, 1,
                          "_VisitPatternNode($self, pattern_node)\n--\n\n"
                          "Records the names a pattern captures.",
                          NodeArg(gPatternNodeType)),
    TREEPROBE_WALKER_FORM(_VisitTypeParameter, kTypeParamNames, 1,
                          "_VisitTypeParameter($self, type_param)\n--\n\n"
                          "Records one type parameter.",
                          NodeArg(gTypeParameterType)),
    TREEPROBE_WALKER_FORM(_VisitTypeAliasStmt, kTypeAliasNames, 1,
                          "_VisitTypeAliasStmt($self, type_alias_stmt)\n--\n\n"
                          "Records a type alias statement.",
                          NodeArg(gTypeAliasStmtType)),
    TREEPROBE_WALKER_FORM(_AddNameDefined, kNameNames, 1,
                          "_AddNameDefined($self, name)\n--\n\n"
                          "Appends the pair that marks name as defined.",
                          kAnyArg),
    TREEPROBE_WALKER_FORM(_AddArgNameDefined, kNameNames, 1,
                          "_AddArgNameDefined($self, name)\n--\n\n"
                          "Appends the argument pair that marks name as defined.",
                          kAnyArg),
    TREEPROBE_WALKER_FORM(_AddTypeEquiv, kTypeEquivArgNames, 2,
                          "_AddTypeEquiv($self, name, equiv)\n--\n\n"
                          "Appends the pair (name, equiv) to the line's type equivalents.",
                          kAnyArg, kAnyArg),
    TREEPROBE_WALKER_FORM(_AddArgInfoBytes, kArgInfoNames, 2,
                          "_AddArgInfoBytes($self, name, ibytes)\n--\n\n"
                          "Appends the pair (name, ibytes) to the line's argument equivalents.",
                          kAnyArg, kAnyArg),
    TREEPROBE_METHODS_END};
#undef TREEPROBE_WALKER_FORM

TREEPROBE_TYPE(gNodeWalkerType, "CNodeWalker", sizeof(CNodeWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

int PublishNodeWalker(PyObject* m) {
  gNodeWalkerType.tp_new = NodeWalker_tp_new;
  gNodeWalkerType.tp_init = NodeWalker_tp_init;
  gNodeWalkerType.tp_traverse = NodeWalkerGc::Traverse;
  gNodeWalkerType.tp_clear = NodeWalker_tp_clear;
  gNodeWalkerType.tp_dealloc = NodeWalkerGc::Dealloc;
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
inline bool Ran(PyObject* result) {
  Py_XDECREF(result);
  return result != nullptr;
}

struct TextOptions {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int add_parens_if_operator = 0;
};

// The converter's text of `node` with the options `o`: bytes or None.
PyObject* NodeText(CNodeWalker* self, PyObject* node, TextOptions o) {
  CNodeToTextConverter* conv = Converter(self, "TextForNode");
  if (!conv) return nullptr;
  TextForNodeArgs opt;
  opt.n = 4;
  opt.dotted_name_only = o.dotted_name_only;
  opt.discard_simple_parens = o.discard_simple_parens;
  opt.literal_only = o.literal_only;
  opt.add_parens_if_operator = o.add_parens_if_operator;
  return conv->vtab->TextForNode(conv, node, &opt);
}

PyObject* DottedText(CNodeWalker* self, PyObject* node) {
  TextOptions o;
  o.dotted_name_only = 1;
  return NodeText(self, node, o);
}

PyObject* ChainText(CNodeWalker* self, PyObject* atom, PyObject* trailers) {
  CNodeToTextConverter* conv = Converter(self, "BytesForAtomPlusTrailers");
  return conv ? conv->vtab->BytesForAtomPlusTrailers(conv, atom, trailers, nullptr) : nullptr;
}

bool AddTypeEquiv(CNodeWalker* self, PyObject* name, PyObject* info) {
  return Ran(Ops(self)->_AddTypeEquiv(self, name, info));
}
bool AddNameDefined(CNodeWalker* self, PyObject* name) {
  return Ran(Ops(self)->_AddNameDefined(self, name));
}

// The line being walked; AttributeError naming `attr` outside a walk.
stmtline::CStmtLine* WalkedLine(CNodeWalker* self, const char* attr) {
  if (self->_fLogical == Py_None || !PyObject_TypeCheck(self->_fLogical, gStmtLineClass.type)) {
    RaiseNoAttribute(attr);
    return nullptr;
  }
  return reinterpret_cast<stmtline::CStmtLine*>(self->_fLogical);
}

// Raises the syntax error of the walked line for `msg` at the context of `node` (the
// first token when the node carries none).
PyObject* RaiseLineSyntaxError(CNodeWalker* self, const char* msg, PyObject* node) {
  Ref text(PyUnicode_FromString(msg));
  Ref zero(text ? PyLong_FromLong(0) : nullptr);
  if (!zero) return nullptr;
  PyObject* context = AsNode(node)->fContext;
  Ref err(CreateSyntaxErrorImpl(text.get(), self->_fLogical,
                                context == Py_None ? zero.get() : context, Py_None));
  if (!err) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.get())), err.get());
  return nullptr;
}

bool BytesStartWith(PyObject* b, PyObject* prefix) {
  const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(b) >= n &&
         memcmp(PyBytes_AS_STRING(b), PyBytes_AS_STRING(prefix), static_cast<size_t>(n)) == 0;
}

bool BytesEqual(PyObject* b, const char* text) {
  const size_t n = strlen(text);
  return static_cast<size_t>(PyBytes_GET_SIZE(b)) == n &&
         memcmp(PyBytes_AS_STRING(b), text, n) == 0;
}

// `text` followed by the extra trailer (None for none); an absent text stays absent.
PyObject* WithTrailer(PyObject* text_owned, PyObject* extra) {
  Ref text(text_owned);
  if (!text || text.get() == Py_None || extra == Py_None) return text.release();
  return textkit::Utf8Concat2(text.get(), extra);
}

// The texts of `parts` (a list of bytes) joined by `sep`.
PyObject* JoinBytes(const char* sep, PyObject* parts) {
  Ref sep_bytes(PyBytes_FromString(sep));
  return sep_bytes ? PyBytes_Join(sep_bytes.get(), parts) : nullptr;
}

// A builtin class or instance name of the symrec singleton; borrowed.
PyObject* BuiltinName(PyObject* symrec::_CBuiltinTypeNames::* field, const char* field_name) {
  symrec::_CBuiltinTypeNames* names = *gSymrec.builtintypenames;
  if (!names || reinterpret_cast<PyObject*>(names) == Py_None) {
    RaiseNoAttribute(field_name);
    return nullptr;
  }
  return names->*field;
}
#define TREEPROBE_BUILTIN(field) BuiltinName(&symrec::_CBuiltinTypeNames::field, #field)

// The typed literal of the class name `cls` (borrowed; null passes the error on) with
// the value text `value` (None for none).
PyObject* Literal(PyObject* cls, PyObject* value) {
  if (!cls) return nullptr;
  return gFunctions.BuildLiteralInfo(cls, value);
}

// The list argument `o`; TypeError for anything else.
bool IsListArg(PyObject* o) {
  if (PyList_Check(o)) return true;
  extkit::RaiseExpected("list", o);
  return false;
}

// ---------------------------------------------------------------------------
// Calls, trailers and decorators.

// The index of the line's last token that is not a comment or a line continuation.
Py_ssize_t LastCodeTokenIndex(stmtline::CStmtLine* line) {
  Py_ssize_t i = static_cast<Py_ssize_t>(line->fTokenCount) - 1;
  if (!PyTuple_Check(line->fTokTypes)) return i;
  for (; i >= 0 && i < PyTuple_GET_SIZE(line->fTokTypes); --i) {
    const long t = PyLong_AsLong(PyTuple_GET_ITEM(line->fTokTypes, i));
    if (t == -1 && PyErr_Occurred()) return -2;
    if (t != kTokComment && t != kTokBackslash) break;
  }
  return i;
}

// The integer context of a node, or -1 with no error when it is not an integer.
Py_ssize_t IntContext(PyObject* node) {
  PyObject* ctx = AsNode(node)->fContext;
  if (!PyLong_Check(ctx)) return -1;
  const Py_ssize_t v = PyLong_AsSsize_t(ctx);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return v;
}

PyObject* NodeWalker_VisitPossibleDiscardCallResultStatement(CNodeWalker* self, PyObject* atom,
                                                             PyObject* all_trailers) {
  if (atom == Py_None || !CheckNode(atom, gNodeType, false)) {
    return atom == Py_None ? NoneResult() : nullptr;
  }
  if (IntContext(atom) != 0) return NoneResult();
  if (all_trailers == Py_None) return NoneResult();
  if (!IsListArg(all_trailers)) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(all_trailers);
  if (n == 0) return NoneResult();
  Ref last = Ref::borrow(PyList_GET_ITEM(all_trailers, n - 1));
  if (!NodeIs(last.get(), gTrailerType, "GetInitialToken")) return nullptr;
  Ref tok(VT<CTrailer_vtab>(last.get())->GetInitialToken(AsNode(last.get())));
  if (!tok) return nullptr;
  if (!Matches(tok.get(), S.lpar)) return NoneResult();
  Ref leaf(FindLastNode(last.get()));
  if (!leaf) return nullptr;
  if (leaf.get() == Py_None) return NoneResult();
  stmtline::CStmtLine* line = WalkedLine(self, "fTokenCount");
  if (!line) return nullptr;
  // A comment or a continuation after the call does not use its result.
  const Py_ssize_t end = LastCodeTokenIndex(line);
  if (end == -2) return nullptr;
  if (!PyLong_Check(AsNode(leaf.get())->fContext) || IntContext(leaf.get()) < end) {
    return NoneResult();
  }
  Ref name(DottedText(self, atom));
  if (!name) return nullptr;
  if (name.get() == Py_None) return NoneResult();
  Ref text(ChainText(self, atom, all_trailers));
  if (!text) return nullptr;
  if (text.get() == Py_None) return NoneResult();
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(ops->vtab->PackDiscardCallResultStatement(ops, text.get()));
  if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitPower(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gPowerType, "GetAtom")) return nullptr;
  const auto* ops = VT<CPower_vtab>(node);
  Ref atom(ops->GetAtom(AsNode(node)));
  Ref trailers(atom ? ops->GetTrailers(AsNode(node)) : nullptr);
  if (!trailers || !Ran(self->vtab->_VisitAtomPlusTrailers(self, atom.get(), trailers.get()))) {
    return nullptr;
  }
  Ref exponent(ops->GetExponentNode(AsNode(node)));
  if (!exponent) return nullptr;
  if (exponent.get() != Py_None && !Visit(self, exponent.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitAtomExpr(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gAtomExprType, "GetAtom")) return nullptr;
  const auto* ops = VT<CAtomWithTrailers_vtab>(node);
  Ref atom(ops->GetAtom(AsNode(node)));
  Ref trailers(atom ? ops->GetTrailers(AsNode(node)) : nullptr);
  if (!trailers) return nullptr;
  return self->vtab->_VisitAtomPlusTrailers(self, atom.get(), trailers.get());
}

PyObject* NodeWalker_VisitAtomPlusTrailers(CNodeWalker* self, PyObject* atom_node,
                                           PyObject* all_trailers) {
  if (!CheckNode(atom_node, gNodeType, false) || !IsListArg(all_trailers)) return nullptr;
  if (IsA(atom_node, gNameLiteralType)) {
    if (!Ran(self->vtab->_VisitNameLiteral(self, atom_node, atom_node, all_trailers, -1))) {
      return nullptr;
    }
  } else if (!Visit(self, atom_node)) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all_trailers); ++i) {
    Ref trailer = Ref::borrow(PyList_GET_ITEM(all_trailers, i));
    if (!NodeIs(trailer.get(), gTrailerType, "GetInitialToken")) return nullptr;
    CNode* t = AsNode(trailer.get());
    Ref tok(VT<CTrailer_vtab>(t)->GetInitialToken(t));
    Ref nested(tok ? ChildOf(t, 1) : nullptr);
    if (!nested) return nullptr;
    PyObject* r;
    if (Matches(tok.get(), S.lpar) && _GetChildCount(t) == 3) {
      Ref before(PyList_GetSlice(all_trailers, 0, i));
      if (!before) return nullptr;
      r = self->vtab->_VisitCall(self, atom_node, before.get(), nested.get());
    } else if (Matches(tok.get(), S.dot) && IsA(nested.get(), gNameLiteralType)) {
      r = self->vtab->_VisitNameLiteral(self, nested.get(), atom_node, all_trailers, i);
    } else if (Matches(tok.get(), S.lsqb) || Matches(tok.get(), S.lbrace)) {
      r = self->vtab->_VisitLoadContextNode(self, nested.get());
    } else {
      r = self->vtab->_VisitNode(self, nested.get());
    }
    if (!Ran(r)) return nullptr;
  }
  return self->vtab->_VisitPossibleDiscardCallResultStatement(self, atom_node, all_trailers);
}

PyObject* NodeWalker_VisitCall(CNodeWalker* self, PyObject* atom, PyObject* prev_trailers,
                               PyObject* arglist) {
  if (prev_trailers != Py_None && !IsListArg(prev_trailers)) return nullptr;
  if (!CheckNode(arglist, gNodeType, false)) return nullptr;
  const bool has_prev = prev_trailers != Py_None && PyList_GET_SIZE(prev_trailers) > 0;
  TextOptions o;
  o.dotted_name_only = 1;
  o.discard_simple_parens = prev_trailers == Py_None || has_prev;
  Ref initial(NodeText(self, atom, o));
  if (!initial) return nullptr;
  Ref trailer_bytes;
  if (has_prev) {
    CNodeToTextConverter* conv = Converter(self, "BytesForTrailerList");
    if (!conv) return nullptr;
    BytesForTrailerListArgs opt;
    opt.n = 1;
    opt.dotted_name_only = 1;
    trailer_bytes = Ref(conv->vtab->BytesForTrailerList(conv, prev_trailers, &opt));
  } else {
    if (BindWalkerSymbols() < 0) return nullptr;
    trailer_bytes = Ref::borrow(W.empty);
  }
  if (!trailer_bytes) return nullptr;
  Ref args(GetUsedArgInfoList(arglist));
  if (!args) return nullptr;
  return self->vtab->_ProcessFunctionCall(self, initial.get(), trailer_bytes.get(), args.get());
}

// The argument records of a call: TypeError unless a list of CArgInfo.
bool IsArgInfoList(PyObject* arg_list) {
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

// Whether a call argument is a keyword or starred argument: 1, 0 or -1.  A lone
// starred argument carries its star in its node, not in the record.
int IsKeywordOrStarred(CArgInfo* rec) {
  if (HasNameOrPrefix(rec)) return 1;
  if (!IsA(rec->value, gSingleUsedArgumentNodeType)) return 0;
  Ref prefix(SingleUsedArgument_GetPrefix(AsNode(rec->value)));
  if (!prefix) return -1;
  return prefix.get() != Py_None;
}

// Text arguments as the packing operations take them: UTF-8 bytes, or None.
PyObject* Utf8OrNone(PyObject* text) {
  if (text == Py_None) return NoneResult();
  return gFunctions.AsUtf8(text, nullptr);
}

PyObject* NodeWalker_ProcessFunctionCall(CNodeWalker* self, PyObject* initial_expr,
                                         PyObject* trailer_bytes, PyObject* arg_list) {
  if (!IsArgInfoList(arg_list)) return nullptr;
  Ref initial(Utf8OrNone(initial_expr));
  Ref rest(initial ? Utf8OrNone(trailer_bytes) : nullptr);
  if (!rest) return nullptr;
  // Held: the visits may run Python code.
  Ref args = Ref::borrow(arg_list);
  const Py_ssize_t n = PyList_GET_SIZE(args.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(args.get(), i));
    Ref value = Ref::borrow(reinterpret_cast<CArgInfo*>(rec.get())->value);
    if (n != 1 && IsA(value.get(), gSingleUsedArgumentNodeType) &&
        SingleUsedArgument_IsUnparenthesizedGenExpr(AsNode(value.get()))) {
      return RaiseLineSyntaxError(
          self, "Generator expression must be parenthesized if not sole argument", value.get());
    }
    if (!Visit(self, value.get())) return nullptr;
  }
  // Only a call of the bare name counts: «x.isinstance(a, B)» tests nothing.
  if (initial.get() != Py_None && BytesEqual(initial.get(), "isinstance") &&
      rest.get() != Py_None && PyBytes_GET_SIZE(rest.get()) == 0) {
    if (!Ran(self->vtab->_ProcessIsInstanceCall(self, args.get()))) return nullptr;
  }
  if (initial.get() == Py_None || rest.get() == Py_None) return NoneResult();
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
    Ref held = Ref::borrow(PyList_GET_ITEM(args.get(), i));
    auto* rec = reinterpret_cast<CArgInfo*>(held.get());
    if (rec->value == Py_None) return NoneResult();
    const int special = IsKeywordOrStarred(rec);
    if (special < 0) return nullptr;
    if (special) return NoneResult();
    Ref arg(TextFor(self, rec->value));
    if (!arg) return nullptr;
    if (arg.get() == Py_None) return NoneResult();
    if (PyList_Append(texts.get(), arg.get()) < 0) return nullptr;
  }
  Ref joined(JoinBytes(",", texts.get()));
  Ref args_text(joined ? textkit::Utf8Concat3(S.lpar, joined.get(), S.rpar) : nullptr);
  if (!args_text) return nullptr;
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(ops->vtab->PackCalled(ops, rest.get(), args_text.get()));
  if (!info || !AddTypeEquiv(self, initial.get(), info.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitSingleDecorator(CNodeWalker* self, PyObject* node) {
  if (!NodeIs(node, gSingleDecoratorType, "GetDottedName")) return nullptr;
  const auto* ops = VT<CSingleDecorator_vtab>(node);
  Ref dotted(ops->GetDottedName(AsNode(node)));
  if (!dotted || !Visit(self, dotted.get())) return nullptr;
  Ref args(ops->GetUsedArgList(AsNode(node)));
  if (!args) return nullptr;
  if (args.get() == Py_None) return NoneResult();
  Ref text(TextFor(self, dotted.get()));
  if (!text) return nullptr;
  if (text.get() == Py_None) return NoneResult();
  const char* s = PyBytes_AS_STRING(text.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(text.get());
  const char* dot = static_cast<const char*>(memchr(s, '.', static_cast<size_t>(len)));
  const Py_ssize_t cut = dot ? dot - s : len;
  Ref first(PyBytes_FromStringAndSize(s, cut));
  Ref rest(first ? PyBytes_FromStringAndSize(s + cut, len - cut) : nullptr);
  if (!rest) return nullptr;
  return self->vtab->_ProcessFunctionCall(self, first.get(), rest.get(), args.get());
}

PyObject* NodeWalker_ProcessIsInstanceCall(CNodeWalker* self, PyObject* arg_list) {
  if (!IsArgInfoList(arg_list)) return nullptr;
  if (PyList_GET_SIZE(arg_list) != 2) return NoneResult();
  Ref obj = Ref::borrow(PyList_GET_ITEM(arg_list, 0));
  Ref cls = Ref::borrow(PyList_GET_ITEM(arg_list, 1));
  auto* obj_rec = reinterpret_cast<CArgInfo*>(obj.get());
  auto* cls_rec = reinterpret_cast<CArgInfo*>(cls.get());
  if (obj_rec->value == Py_None || cls_rec->value == Py_None) return NoneResult();
  for (CArgInfo* rec : {obj_rec, cls_rec}) {
    const int special = IsKeywordOrStarred(rec);
    if (special < 0) return nullptr;
    if (special) return NoneResult();
  }
  Ref obj_text(DottedText(self, obj_rec->value));
  if (!obj_text) return nullptr;
  if (obj_text.get() == Py_None) return NoneResult();
  Ref classes(PyList_New(0));
  Ref one(classes ? DottedText(self, cls_rec->value) : nullptr);
  if (!one) return nullptr;
  if (one.get() != Py_None) {
    if (PyList_Append(classes.get(), one.get()) < 0) return nullptr;
  } else {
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
    Ref instance(gFunctions.GetInstanceNameForClass(PyList_GET_ITEM(classes.get(), i)));
    Ref info(instance ? gFunctions.AsUtf8(instance.get(), nullptr) : nullptr);
    if (!info) return nullptr;
    stmtline::CStmtLine* line = WalkedLine(self, "AppendTypeEquiv");
    if (!line || !Ran(line->vtab->AppendTypeEquiv(line, obj_text.get(), info.get()))) {
      return nullptr;
    }
  }
  return NoneResult();
}

// ---------------------------------------------------------------------------
// Class definitions and except clauses.

PyObject* NodeWalker_VisitClassdef(CNodeWalker* self, PyObject* classdef_node) {
  if (!NodeIs(classdef_node, gClassdefStmtType, "GetClassName")) return nullptr;
  const auto* ops = VT<CClassdefStmt_vtab>(classdef_node);
  Ref name(ops->GetClassName(AsNode(classdef_node)));
  if (!name) return nullptr;
  if (name.get() != Py_None && !AddNameDefined(self, name.get())) return nullptr;
  Ref bases(ops->GetBaseClassList(AsNode(classdef_node)));
  if (!bases || !IsArgInfoList(bases.get())) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(bases.get(), i));
    if (!Visit(self, reinterpret_cast<CArgInfo*>(rec.get())->value)) return nullptr;
  }
  return NoneResult();
}

// Records the instance of the class text `cls_text` (bytes or None) for `target`.
bool AddInstanceOf(CNodeWalker* self, PyObject* target, PyObject* cls_text) {
  if (cls_text == Py_None) return true;
  Ref instance(gFunctions.GetInstanceNameForClass(cls_text));
  return instance && Ran(self->vtab->_AddNodeInfoStr(self, target, instance.get()));
}

PyObject* NodeWalker_VisitExceptClause(CNodeWalker* self, PyObject* exc_clause) {
  if (!NodeIs(exc_clause, gExceptClauseType, "GetTarget")) return nullptr;
  const auto* ops = VT<CExceptClause_vtab>(exc_clause);
  Ref target(ops->GetTarget(AsNode(exc_clause)));
  Ref exc_type(target ? ops->GetExceptionType(AsNode(exc_clause)) : nullptr);
  if (!exc_type) return nullptr;
  if (exc_type.get() == Py_None) return NoneResult();
  if (!Visit(self, exc_type.get())) return nullptr;
  if (target.get() == Py_None) return NoneResult();
  if (!IsA(target.get(), gNameLiteralType)) {
    return RaiseLineSyntaxError(self, "Name in except clause must be a simple name",
                                target.get());
  }
  if (!Ran(self->vtab->_ProcessTargets(self, target.get(), Py_None, Py_None))) return nullptr;
  Ref text(DottedText(self, exc_type.get()));
  if (!text) return nullptr;
  if (text.get() != Py_None) {
    if (!AddInstanceOf(self, target.get(), text.get())) return nullptr;
    return NoneResult();
  }
  Ref members(ExpandSeqLiteral(exc_type.get()));
  if (!members) return nullptr;
  if (members.get() == Py_None) return NoneResult();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref member_text(DottedText(self, PyList_GET_ITEM(members.get(), i)));
    if (!member_text || !AddInstanceOf(self, target.get(), member_text.get())) return nullptr;
  }
  return NoneResult();
}

// ---------------------------------------------------------------------------
// Expression type equivalents.

// The extra trailer argument: bytes or None; empty bytes count as none.  Borrowed.
PyObject* ExtraTrailer(PyObject* extra) {
  if (extra == Py_None) return extra;
  if (!PyBytes_Check(extra)) {
    extkit::RaiseExpected("bytes", extra);
    return nullptr;
  }
  return PyBytes_GET_SIZE(extra) == 0 ? Py_None : extra;
}

bool ContainsByte(PyObject* b, char c) {
  return memchr(PyBytes_AS_STRING(b), c, static_cast<size_t>(PyBytes_GET_SIZE(b))) != nullptr;
}

// Splits an assignment target into its base name and its trailers text (UTF-8 bytes
// each; trailers None when there are none).  *name stays empty when the target has no
// text.
bool SplitTarget(CNodeWalker* self, PyObject* target, Ref* name, Ref* trailers) {
  if (IsA(target, gNameLiteralType) || IsA(target, gStringLiteralType) ||
      IsA(target, gNumberLiteralType)) {
    Ref text(TextFor(self, target));
    if (!text) return false;
    if (text.get() != Py_None) *name = text;
    *trailers = Ref::borrow(Py_None);
    return true;
  }
  if (IsA(target, gAtomWithTrailersType)) {
    const auto* ops = VT<CAtomWithTrailers_vtab>(target);
    Ref atom(ops->GetAtom(AsNode(target)));
    Ref list(atom ? ops->GetTrailers(AsNode(target)) : nullptr);
    Ref text(list ? TextFor(self, atom.get()) : nullptr);
    if (!text) return false;
    CNodeToTextConverter* conv = Converter(self, "BytesForTrailerList");
    if (!conv) return false;
    Ref rendered(conv->vtab->BytesForTrailerList(conv, list.get(), nullptr));
    if (!rendered) return false;
    // Trailers that give no text leave the target without a name to record.
    if (text.get() == Py_None || rendered.get() == Py_None) return true;
    *name = text;
    *trailers = PyBytes_GET_SIZE(rendered.get()) == 0 ? Ref::borrow(Py_None) : rendered;
    return true;
  }
  if (gDebugChecks) {
    Ref line(PyUnicode_FromFormat("Slow path: %R", target));
    Ref r(line ? PyObject_CallOneArg(S.builtin_print, line.get()) : nullptr);
    if (!r) return false;
  }
  Ref text(TextFor(self, target));
  if (!text) return false;
  if (text.get() == Py_None) return true;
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
  Ref joined(rest ? PyUnicode_Join(S.empty, rest.get()) : nullptr);
  Ref joined_bytes(joined ? gFunctions.AsUtf8(joined.get(), nullptr) : nullptr);
  if (!joined_bytes) return false;
  *name = base;
  *trailers = joined_bytes;
  return true;
}

PyObject* NodeWalker_AppendEquivNode(CNodeWalker* self, PyObject* name_node, PyObject* equiv_node,
                                     PyObject* extra_trailer) {
  if (!CheckNode(name_node) || !CheckNode(equiv_node)) return nullptr;
  PyObject* extra = ExtraTrailer(extra_trailer);
  if (!extra) return nullptr;
  if (name_node == Py_None) return NoneResult();
  Ref name, trailers;
  if (!SplitTarget(self, name_node, &name, &trailers)) return nullptr;
  if (!name) return NoneResult();
  symrec::_CPackedOps* ops = PackedOps("packedops");
  if (!ops) return nullptr;
  if (trailers.get() == Py_None) {
    Ref equiv(equiv_node == Py_None ? Ref::borrow(Py_None)
                                    : Ref(self->vtab->_TypeEquivForNode(self, equiv_node, extra)));
    if (!equiv || !AddNameDefined(self, name.get())) return nullptr;
    if (equiv.get() == Py_None) return NoneResult();
    Ref plain(ops->vtab->PackPlainEquiv(ops, equiv.get()));
    if (!plain || !AddTypeEquiv(self, name.get(), plain.get())) return nullptr;
    return NoneResult();
  }
  Ref full(textkit::Utf8Concat2(name.get(), trailers.get()));
  if (!full) return nullptr;
  // A subscript among the trailers sets an element, not a name.
  if (!ContainsByte(trailers.get(), '[') && !AddNameDefined(self, full.get())) return nullptr;
  if (equiv_node == Py_None) return NoneResult();
  Ref value(WithTrailer(TextFor(self, equiv_node), extra));
  if (!value) return nullptr;
  if (value.get() != Py_None) {
    Ref info(ops->vtab->PackSetTrailers(ops, trailers.get(), value.get()));
    if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  }
  Ref equiv(self->vtab->_TypeEquivForNode(self, equiv_node, extra));
  if (!equiv) return nullptr;
  if (equiv.get() == Py_None) return NoneResult();
  Ref plain(ops->vtab->PackPlainEquiv(ops, equiv.get()));
  if (!plain || !AddTypeEquiv(self, full.get(), plain.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_AppendSubscriptedEquivNode(CNodeWalker* self, PyObject* name_node,
                                                PyObject* equiv_node, PyObject* subscript) {
  Py_ssize_t index;
  if (BindWalkerSymbols() < 0 || !CheckNode(name_node) || !CheckNode(equiv_node) ||
      !extkit::ToSsize(subscript, &index)) {
    return nullptr;
  }
  Ref name(TextFor(self, name_node));
  if (!name) return nullptr;
  if (name.get() == Py_None) return NoneResult();
  if (!AddNameDefined(self, name.get())) return nullptr;
  if (equiv_node == Py_None) return NoneResult();
  Ref equiv(self->vtab->_TypeEquivForNode(self, equiv_node, Py_None));
  if (!equiv) return nullptr;
  if (equiv.get() == Py_None || BytesStartWith(equiv.get(), *gSymrec.kTypedLiteralPrefix)) {
    return NoneResult();
  }
  PyObject* expr_prefix = *gSymrec.kExpressionEquivPrefix;
  if (BytesStartWith(equiv.get(), expr_prefix)) {
    // The index applies to the whole expression.
    const Py_ssize_t skip = PyBytes_GET_SIZE(expr_prefix);
    Ref text(PyBytes_FromStringAndSize(PyBytes_AS_STRING(equiv.get()) + skip,
                                       PyBytes_GET_SIZE(equiv.get()) - skip));
    equiv = Ref(text ? textkit::Utf8Concat4(expr_prefix, S.lpar, text.get(), S.rpar) : nullptr);
    if (!equiv) return nullptr;
  }
  Ref info;
  if (index == -1) {
    info = Ref(textkit::Utf8Concat2(equiv.get(), *gSymrec.kIterationSubscript));
  } else {
    Ref digits(gFunctions.BytesForInteger(index));
    if (!digits) return nullptr;
    info = Ref(textkit::Utf8Concat4(equiv.get(), W.lsqb, digits.get(), W.rsqb));
  }
  if (!info || !AddTypeEquiv(self, name.get(), info.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_AddNodeInfoStr(CNodeWalker* self, PyObject* name_node, PyObject* istr) {
  if (!CheckNode(name_node)) return nullptr;
  if (istr == Py_None || (PyUnicode_Check(istr) && PyUnicode_GET_LENGTH(istr) == 0)) {
    return NoneResult();
  }
  Ref name(TextFor(self, name_node));
  if (!name) return nullptr;
  if (name.get() == Py_None) return NoneResult();
  if (!AddTypeEquiv(self, name.get(), istr)) return nullptr;
  return NoneResult();
}

// Equivalent of a CAtom; `extra` is the extra trailer (None or non-empty bytes).
PyObject* AtomEquiv(CNodeWalker* self, PyObject* node, PyObject* extra) {
  CNode* atom = AsNode(node);
  const Bracket bracket = InitialBracketOf(atom);
  if (bracket == Bracket::kError) return nullptr;
  TextOptions literal;
  literal.literal_only = 1;
  switch (bracket) {
    case Bracket::kSquare: {
      if (extra != Py_None) return NoneResult();
      Ref text(NodeText(self, node, literal));
      return text ? Literal(TREEPROBE_BUILTIN(kListInstance), text.get()) : nullptr;
    }
    case Bracket::kBrace: {
      if (extra != Py_None) return NoneResult();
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
        if (extra != Py_None) return NoneResult();
        Ref text(TextFor(self, node));
        Ref tuple(text ? PyBytes_FromString("tuple") : nullptr);
        return tuple ? Literal(tuple.get(), text.get()) : nullptr;
      }
      if (_GetChildCount(atom) != 3) return NoneResult();
      Ref inner(ChildOf(atom, 1));
      return inner ? self->vtab->_TypeEquivForNode(self, inner.get(), extra) : nullptr;
    }
    default:
      break;
  }
  const int strings = VT<CAtom_vtab>(atom)->IsTwoPlusStringLiterals(atom);
  if (strings < 0) return nullptr;
  if (strings) {
    if (extra != Py_None) return NoneResult();
    Ref first(ChildOf(atom, 0));
    if (!first) return nullptr;
    if (!IsA(first.get(), gStringLiteralType)) return NoneResult();
    return self->vtab->_InfoBytesForStringLiteral(self, first.get());
  }
  return WithTrailer(TextFor(self, node), extra);
}

// The typed literal of a number: a float or an int, with `value` (bytes or str, or
// None) as its value text when expression texts are included.
PyObject* NumberLiteral(CNodeWalker* self, CNode* number, PyObject* value) {
  const int is_float = VT<CNumberLiteral_vtab>(number)->IsFloat(number);
  if (is_float < 0) return nullptr;
  PyObject* cls = is_float ? TREEPROBE_BUILTIN(kFloatInstance) : TREEPROBE_BUILTIN(kIntInstance);
  return Literal(cls, self->_fIncludeExprText ? value : Py_None);
}

// A unary "+" or "-" directly before a number literal: the signed literal, or None
// when the factor is of another form.
PyObject* SignedNumberEquiv(CNodeWalker* self, PyObject* node, bool* taken) {
  *taken = false;
  CNode* factor = AsNode(node);
  Ref op(VT<CFactorExpr_vtab>(factor)->GetUnaryOperator(factor));
  if (!op) return nullptr;
  if (!Matches(op.get(), S.plus) && !Matches(op.get(), S.minus)) return NoneResult();
  Ref number(ChildOf(factor, 1));
  if (!number) return nullptr;
  if (!IsA(number.get(), gNumberLiteralType)) return NoneResult();
  *taken = true;
  Ref value;
  if (self->_fIncludeExprText) {
    PyObject* digits = AsNode(number.get())->fText;
    value = Ref(digits == Py_None ? Py_NewRef(op.get()) : PyUnicode_Concat(op.get(), digits));
    if (!value) return nullptr;
  }
  return NumberLiteral(self, AsNode(number.get()), value ? value.get() : Py_None);
}

PyObject* NodeWalker_TypeEquivForNode(CNodeWalker* self, PyObject* node,
                                      PyObject* extra_trailer) {
  PyObject* extra = ExtraTrailer(extra_trailer);
  if (!extra || !CheckNode(node)) return nullptr;
  if (node != Py_None && IsA(node, gAtomType)) return AtomEquiv(self, node, extra);
  if (node != Py_None && IsA(node, gTestListStarExprType)) {
    const int is_tuple = VT<CTestListStarExpr_vtab>(node)->IsTuple(AsNode(node));
    if (is_tuple < 0) return nullptr;
    if (is_tuple) {
      if (extra != Py_None) return NoneResult();
      Ref text(TextFor(self, node));
      if (!text) return nullptr;
      if (text.get() != Py_None) {
        text = Ref(PyBytes_GET_SIZE(text.get()) == 0
                       ? PyBytes_FromString("( )")
                       : textkit::Utf8Concat3(S.lpar, text.get(), S.rpar));
        if (!text) return nullptr;
      }
      Ref tuple(PyBytes_FromString("tuple"));
      return tuple ? Literal(tuple.get(), text.get()) : nullptr;
    }
  }
  bool operator_factor = false;
  if (node != Py_None && IsA(node, gFactorExprType)) {
    bool taken;
    Ref literal(SignedNumberEquiv(self, node, &taken));
    if (!literal) return nullptr;
    if (taken) return extra != Py_None ? NoneResult() : literal.release();
    operator_factor = true;
  }
  PyObject* text = TextOf(node);
  if (!text) return nullptr;
  if (text != Py_None && PyUnicode_Check(text)) {
    if (PyUnicode_CompareWithASCIIString(text, "None") == 0) {
      if (extra != Py_None) return NoneResult();
      return Literal(TREEPROBE_BUILTIN(kNoneInstance), text);
    }
    if (PyUnicode_CompareWithASCIIString(text, "True") == 0 ||
        PyUnicode_CompareWithASCIIString(text, "False") == 0) {
      if (extra != Py_None) return NoneResult();
      return Literal(TREEPROBE_BUILTIN(kBoolInstance), text);
    }
  }
  if (IsA(node, gNumberLiteralType)) {
    if (extra != Py_None) return NoneResult();
    return NumberLiteral(self, AsNode(node), text);
  }
  if (IsA(node, gStringLiteralType)) {
    if (extra != Py_None) return NoneResult();
    return self->vtab->_InfoBytesForStringLiteral(self, node);
  }
  if (IsA(node, gPowerType)) {
    const auto* ops = VT<CPower_vtab>(node);
    Ref exponent(ops->GetExponentNode(AsNode(node)));
    if (!exponent) return nullptr;
    if (exponent.get() != Py_None) return NoneResult();
  }
  if (IsA(node, gAtomWithTrailersType)) {
    const auto* ops = VT<CAtomWithTrailers_vtab>(node);
    Ref atom(ops->GetAtom(AsNode(node)));
    Ref trailers(atom ? ops->GetTrailers(AsNode(node)) : nullptr);
    if (!trailers) return nullptr;
    return WithTrailer(ChainText(self, atom.get(), trailers.get()), extra);
  }
  if (operator_factor || IsA(node, gOperatorExpressionType)) {
    TextOptions o;
    o.add_parens_if_operator = extra != Py_None;
    Ref t(NodeText(self, node, o));
    if (!t) return nullptr;
    // Longer texts say little about a type and would bloat the stored facts.
    constexpr Py_ssize_t kMaxOperatorExpressionBytes = 120;
    if (t.get() == Py_None || PyBytes_GET_SIZE(t.get()) > kMaxOperatorExpressionBytes) {
      return NoneResult();
    }
    return WithTrailer(textkit::Utf8Concat2(*gSymrec.kExpressionEquivPrefix, t.get()), extra);
  }
  return WithTrailer(DottedText(self, node), extra);
}

PyObject* NodeWalker_InfoBytesForStringLiteral(CNodeWalker* self, PyObject* string_literal) {
  if (!NodeIs(string_literal, gStringLiteralType, "GetNonRawPrefixChar")) return nullptr;
  CNode* literal = AsNode(string_literal);
  const Py_UCS4 prefix = VT<CStringLiteral_vtab>(literal)->GetNonRawPrefixChar(literal);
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
      cls = self->_fPy3 ? TREEPROBE_BUILTIN(kStrInstance) : TREEPROBE_BUILTIN(kUnicodeInstance);
      break;
    default:
      cls = TREEPROBE_BUILTIN(kStrInstance);
      break;
  }
  if (!cls) return nullptr;
  Ref value;
  if (self->_fIncludeExprText && literal->fText != Py_None) {
    value = Ref(gFunctions.EncodeStringLiteral(literal->fText));
    if (!value) return nullptr;
  }
  return Literal(cls, value ? value.get() : Py_None);
}

PyObject* NodeWalker_TypeEquivForOperatorExpression(CNodeWalker* self, PyObject* op_expr) {
  if (!NodeIs(op_expr, gOperatorExpressionType, "GetTermCount")) return nullptr;
  if (!self->_fIncludeOperatorExpressions) return NoneResult();
  CNode* expr = AsNode(op_expr);
  const auto* ops = VT<COperatorExpression_vtab>(expr);
  const Py_ssize_t n = ops->GetTermCount(expr);
  if (n == -2) return nullptr;
  if (n == 0) return NoneResult();
  PyObject* literal_prefix = *gSymrec.kTypedLiteralPrefix;
  const Py_ssize_t prefix_len = *gSymrec.kPrefixLen;
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  Ref first_term;
  for (Py_ssize_t i = 0, k = n == 1 ? 0 : -1; i < n; ++i, ++k) {
    if (k != -1) {
      Ref op(ops->GetOperatorStr(expr, k));
      if (!op) return nullptr;
      if (op.get() == Py_None) return NoneResult();
      Ref op_bytes(gFunctions.AsUtf8(op.get(), nullptr));
      if (!op_bytes || PyList_Append(parts.get(), op_bytes.get()) < 0) return nullptr;
    }
    Ref term(ops->GetTerm(expr, i));
    if (!term) return nullptr;
    if (i == 0) first_term = term;
    Ref e(self->vtab->_TypeEquivForNode(self, term.get(), Py_None));
    if (!e) return nullptr;
    if (e.get() == Py_None) return NoneResult();
    if (BytesStartWith(e.get(), literal_prefix)) {
      // A literal term contributes its value text.
      const char* s = PyBytes_AS_STRING(e.get());
      const Py_ssize_t len = PyBytes_GET_SIZE(e.get());
      const Py_ssize_t from = prefix_len < len ? prefix_len : len;
      const char* sep = nullptr;
      for (const char* p = s + from; p + 1 < s + len; ++p) {
        if (p[0] == ':' && p[1] == ' ') {
          sep = p;
          break;
        }
      }
      if (!sep || sep + 2 == s + len) return NoneResult();
      e = Ref(PyBytes_FromStringAndSize(sep + 2, s + len - (sep + 2)));
      if (!e) return nullptr;
    }
    if (PyList_Append(parts.get(), e.get()) < 0) return nullptr;
  }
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

PyObject* NodeWalker_VisitNamedExpr(CNodeWalker* self, PyObject* node) {
  if (!CheckNode(node, gNodeType, false)) return nullptr;
  Ref target, value;
  if (IsA(node, gNamedExprType)) {
    const auto* ops = VT<CNamedExpr_vtab>(node);
    target = Ref(ops->GetAssignedName(AsNode(node)));
    value = Ref(target ? ops->GetRightHandExpression(AsNode(node)) : nullptr);
  } else if (IsA(node, gSingleUsedArgumentNodeType)) {
    target = Ref(SingleUsedArgument_GetNameAssigned(AsNode(node)));
    value = Ref(target ? SingleUsedArgument_GetNamedRightHandExpression(AsNode(node)) : nullptr);
  } else {
    return NoneResult();
  }
  if (!value) return nullptr;
  // An argument without ":=" assigns nothing.
  if (target.get() == Py_None) return NoneResult();
  if (!Ran(self->vtab->_ProcessTargets(self, target.get(), value.get(), Py_None)) ||
      !Visit(self, value.get())) {
    return nullptr;
  }
  return NoneResult();
}

PyObject* NodeWalker_VisitMatchStmt(CNodeWalker* self, PyObject* match_stmt) {
  if (!NodeIs(match_stmt, gMatchStmtType, "GetTestExpression")) return nullptr;
  CNode* stmt = AsNode(match_stmt);
  Ref subject(VT<CTestExpressionStmt_vtab>(stmt)->GetTestExpression(stmt));
  if (!subject) return nullptr;
  if (IsA(subject.get(), gNodeType) && !Visit(self, subject.get())) return nullptr;
  return NoneResult();
}

// A value pattern written as a dotted name («Color.RED», the class of «mod.Point()»):
// its parts are loaded as an attribute chain is, «Color» and «Color.RED».  *handled
// stays false for a node of another shape; false with an exception set on failure.
bool VisitDottedValuePattern(CNodeWalker* self, PyObject* node, bool* handled) {
  *handled = false;
  CNode* value = AsNode(node);
  if (Py_TYPE(node) != &gExpressionType || value->fChildren == Py_None) return true;
  Ref children = Ref::borrow(value->fChildren);
  const Py_ssize_t n = PyList_GET_SIZE(children.get());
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
    Ref parts(PyList_GetSlice(children.get(), i, i + 2));
    Ref trailer(parts ? NewPseudoNode(&gTrailerType, parts.get()) : nullptr);
    if (!trailer || PyList_Append(trailers.get(), trailer.get()) < 0) return false;
  }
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
bool VisitPatternPart(CNodeWalker* self, PyObject* part) {
  if (!CheckNode(part, gNodeType, false)) return false;
  PyObject* text = AsNode(part)->fText;
  if (PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, "_") == 0) {
    return true;
  }
  if (IsA(part, gNameLiteralType)) return AddNameDefined(self, text);
  if (IsA(part, gExpressionType)) {
    bool handled;
    if (!VisitDottedValuePattern(self, part, &handled)) return false;
    if (!handled && !Visit(self, part)) return false;
  }
  if (IsA(part, gPatternNodeType)) return Ran(self->vtab->_VisitPatternNode(self, part));
  return true;
}

PyObject* NodeWalker_VisitCaseStmt(CNodeWalker* self, PyObject* case_stmt) {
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
  if (body.get() != Py_None && !Visit(self, body.get())) return nullptr;
  return NoneResult();
}

PyObject* NodeWalker_VisitPatternNode(CNodeWalker* self, PyObject* pattern_node) {
  if (!NodeIs(pattern_node, gPatternNodeType, "fChildren")) return nullptr;
  CNode* pattern = AsNode(pattern_node);
  if (pattern->fChildren == Py_None) return NoneResult();
  Ref children = Ref::borrow(pattern->fChildren);
  Py_ssize_t first = 0;
  if (IsA(pattern_node, gClassPatternNodeType)) {
    if (PyList_GET_SIZE(children.get()) == 0) return NoneResult();
    PyObject* cls = PyList_GET_ITEM(children.get(), 0);
    bool handled;
    if (!CheckNode(cls, gNodeType, false) || !VisitDottedValuePattern(self, cls, &handled)) {
      return nullptr;
    }
    if (!handled && !Visit(self, cls)) return nullptr;
    first = 1;
  } else if (IsA(pattern_node, gClassArgumentPatternNodeType)) {
    Ref text(ChildTextOf(pattern, 1));
    if (!text) return nullptr;
    if (Matches(text.get(), S.equal)) first = 2;
  }
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
    if (!VisitPatternPart(self, child.get())) return nullptr;
  }
  return NoneResult();
}

// ---------------------------------------------------------------------------
// Type parameters and type aliases.

// Whether the walked line opens a scope, asked of the line module's function by name.
int WalkedLineOpensScope(CNodeWalker* self) {
  Ref module(PyImport_ImportModule(stmtline::kModuleName));
  Ref fn(module ? PyObject_GetAttrString(module.get(), "IsScopeStartLogical") : nullptr);
  Ref r(fn ? PyObject_CallOneArg(fn.get(), self->_fLogical) : nullptr);
  return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* NodeWalker_VisitTypeParameter(CNodeWalker* self, PyObject* type_param) {
  if (!NodeIs(type_param, gTypeParameterType, "GetName")) return nullptr;
  CNode* param = AsNode(type_param);
  const auto* ops = VT<CTypeParameter_vtab>(param);
  Ref name(ops->GetName(param));
  if (!name) return nullptr;
  if (name.get() == Py_None) return NoneResult();
  Ref prefix(ops->GetPrefix(param));
  Ref spec(prefix ? ops->GetSpecNode(param) : nullptr);
  Ref dflt(spec ? ops->GetDefaultNode(param) : nullptr);
  if (!dflt) return nullptr;
  Ref spec_text = Ref::borrow(Py_None);
  if (spec.get() != Py_None) {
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
  if (!opens) return NoneResult();
  symrec::_CPackedOps* packed = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(packed->vtab->PackTypeParameter(packed, prefix.get(), spec_text.get(), dflt_text.get()));
  if (!info || !Ran(self->vtab->_AddArgInfoBytes(self, name.get(), info.get()))) return nullptr;
  return NoneResult();
}

// The parameter text of a type alias, «[T: int,*Ts]», recording each parameter as a
// name bound within the statement.  A str.
PyObject* TypeAliasParameterText(CNodeWalker* self, PyObject* params) {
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
    if (leaf.get() == Py_None || AsNode(leaf.get())->fText == Py_None) continue;
    PyObject* name = AsNode(leaf.get())->fText;
    Py_ssize_t tok_i;
    if (!extkit::ToSsize(AsNode(leaf.get())->fContext, &tok_i)) return nullptr;
    symrec::_CPackedOps* packed = PackedOps("PackWithinExpr");
    if (!packed) return nullptr;
    Ref within(packed->vtab->PackWithinExpr(packed, tok_i));
    if (!within || !AddTypeEquiv(self, name, within.get())) return nullptr;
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
    Ref spec_text(textkit::gShared.AsStr(spec_bytes.get(), nullptr));
    Ref colon(spec_text ? PyUnicode_FromString(": ") : nullptr);
    if (!colon || PyList_Append(pieces.get(), colon.get()) < 0 ||
        PyList_Append(pieces.get(), spec_text.get()) < 0) {
      return nullptr;
    }
  }
  Ref close(PyUnicode_FromString("]"));
  if (!close || PyList_Append(pieces.get(), close.get()) < 0) return nullptr;
  return PyUnicode_Join(S.empty, pieces.get());
}

PyObject* NodeWalker_VisitTypeAliasStmt(CNodeWalker* self, PyObject* type_alias_stmt) {
  if (!NodeIs(type_alias_stmt, gTypeAliasStmtType, "GetAliasName")) return nullptr;
  CNode* stmt = AsNode(type_alias_stmt);
  const auto* ops = VT<CTypeAliasStmt_vtab>(stmt);
  Ref name_node(ops->GetAliasName(stmt));
  if (!name_node) return nullptr;
  if (!IsA(name_node.get(), gNameLiteralType)) return NoneResult();
  Ref name = Ref::borrow(AsNode(name_node.get())->fText);
  Ref value(ops->GetAliasDefinition(stmt));
  if (!value) return nullptr;
  if (value.get() == Py_None) return NoneResult();
  CNodeToTextConverter* conv = Converter(self, "TextForHintNode");
  if (!conv) return nullptr;
  Ref value_text(conv->vtab->TextForHintNode(conv, value.get()));
  if (!value_text) return nullptr;
  if (value_text.get() == Py_None) return NoneResult();
  Ref params(ops->GetTypeParameters(stmt));
  if (!params || !IsListArg(params.get())) return nullptr;
  Ref param_text(TypeAliasParameterText(self, params.get()));
  if (!param_text) return nullptr;
  symrec::_CPackedOps* packed = PackedOps("packedops");
  if (!ops) return nullptr;
  Ref info(packed->vtab->PackTypeAlias(packed, name.get(), param_text.get(), value_text.get()));
  if (!info || !AddNameDefined(self, name.get()) || !AddTypeEquiv(self, name.get(), info.get()) ||
      !Visit(self, value.get())) {
    return nullptr;
  }
  return NoneResult();
}

// ---------------------------------------------------------------------------
// The dispatch walker and the type-hint walker built on it.
//
// CDispatchWalker walks a tree depth first and asks a dictionary keyed by the node's
// exact class what to do at each node.  CTypeHintWalker supplies that dictionary and
// records the hints of annotations, type comments and signature comments of one
// logical line as (name, ":y" + hint) pairs of its CStmtLine.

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

TREEPROBE_TYPE(gDispatchWalkerType, "CDispatchWalker", sizeof(CDispatchWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
TREEPROBE_TYPE(gTypeHintWalkerType, "CTypeHintWalker", sizeof(CTypeHintWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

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
HintWalkNames H;

// The environment's text splitter, looked up once.
PyObject* gGetLogicalsFromText = nullptr;

constexpr Py_ssize_t kDefPrefixLen = 13;  // the UTF-8 length of "def function "
constexpr int kTokCommaId = 12;

inline CDispatchWalker* AsDispatchWalker(PyObject* o) {
  return reinterpret_cast<CDispatchWalker*>(o);
}
inline CTypeHintWalker* AsHintWalker(PyObject* o) { return reinterpret_cast<CTypeHintWalker*>(o); }
inline PyObject* AsObject(CDispatchWalker* w) { return reinterpret_cast<PyObject*>(w); }
inline PyObject* AsObject(CTypeHintWalker* w) { return reinterpret_cast<PyObject*>(w); }
inline const CTypeHintWalker_vtab* HintOps(CTypeHintWalker* self) {
  return static_cast<const CTypeHintWalker_vtab*>(self->base.vtab);
}
inline stmtline::CStmtLine* AsLine(PyObject* o) {
  return reinterpret_cast<stmtline::CStmtLine*>(o);
}

// Whether a call that answers None or null succeeded; drops the result.
inline bool Succeeded(PyObject* result) { return static_cast<bool>(Ref(result)); }

// Runs a clean-up step that must run on every way out, with the pending exception (if
// any) set aside meanwhile; an error of the step is chained to it.  True when no
// exception is pending afterwards.
template <class Step>
bool CleanUp(Step step) {
  PyObject* pending = PyErr_GetRaisedException();
  const bool ok = step();
  if (!pending) return ok;
  if (!ok) {
    _PyErr_ChainExceptions1(pending);
  } else {
    PyErr_SetRaisedException(pending);
  }
  return false;
}

// Raises the syntax error that the module's CreateSyntaxError, looked up by name at the
// call, makes for `msg` at `context` of `logical`; always null.
PyObject* RaiseLineSyntaxError(const char* msg, PyObject* logical, PyObject* context,
                               PyObject* pos_info = nullptr) {
  Ref module(PyImport_ImportModule(kModuleName));
  Ref make(module ? PyObject_GetAttrString(module.get(), "CreateSyntaxError") : nullptr);
  Ref text(make ? PyUnicode_FromString(msg) : nullptr);
  if (!text) return nullptr;
  Ref err;
  if (pos_info) {
    Ref kwnames(Py_BuildValue("(s)", "pos_info_in_tok"));
    if (!kwnames) return nullptr;
    PyObject* call_args[] = {text.get(), logical, context, pos_info};
    err = Ref(PyObject_Vectorcall(make.get(), call_args, 3, kwnames.get()));
  } else {
    PyObject* call_args[] = {text.get(), logical, context};
    err = Ref(PyObject_Vectorcall(make.get(), call_args, 3, nullptr));
  }
  if (!err) return nullptr;
  if (!PyExceptionInstance_Check(err.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetRaisedException(err.release());
  return nullptr;
}

// ---------------------------------------------------------------------------
// CDispatchWalker.

PyObject* DispatchWalker_RaiseLimit(CDispatchWalker* self, const char* msg, PyObject* node) {
  Ref context = Ref::borrow(IsA(node, gNodeType) ? AsNode(node)->fContext : Py_None);
  if (context.get() == Py_None) context = Ref(PyLong_FromLong(0));  // the line's first token
  Ref line = Ref::borrow(self->_fLogical);
  if (!context) return nullptr;
  return RaiseLineSyntaxError(msg, line.get(), context.get());
}

// Whether the visit of `node` goes on into its children, as its dictionary entry says:
// 1 or 0, or -1 with an exception set.
int DispatchDecision(CDispatchWalker* self, PyObject* node) {
  if (!PyDict_Check(self->_fDispatchDict)) {
    RaiseNoAttribute("get");
    return -1;
  }
  PyObject* found;
  if (PyDict_GetItemRef(self->_fDispatchDict, reinterpret_cast<PyObject*>(Py_TYPE(node)),
                        &found) < 0) {
    return -1;
  }
  Ref entry(found);
  if (!entry || entry.get() == Py_None) return 1;
  if (entry.get() == Py_False) return 0;
  PyObject* call_args[] = {AsObject(self), node};
  Ref r(PyObject_Vectorcall(entry.get(), call_args, 2, nullptr));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* DispatchWalker_VisitNode(CDispatchWalker* self, PyObject* node) {
  if (++self->_fVisitCount > self->_fMaxVisits) {
    return DispatchWalker_RaiseLimit(self, "Maximum number of node visits exceeded", node);
  }
  if (!PyList_Check(self->_fNodeStack)) {
    RaiseNoAttribute("append");
    return nullptr;
  }
  Ref stack = Ref::borrow(self->_fNodeStack);
  if (PyList_Append(stack.get(), node) < 0) return nullptr;
  bool ok;
  if (PyList_GET_SIZE(stack.get()) > self->_fMaxRecurseCount) {
    ok = DispatchWalker_RaiseLimit(self, "Maximum recursion depth exceeded", node) != nullptr;
  } else {
    const int descend = DispatchDecision(self, node);
    ok = descend >= 0;
    if (descend > 0) {
      if (!IsA(node, gNodeType)) {
        RaiseNoAttribute("fChildren");
        ok = false;
      } else if (AsNode(node)->fChildren != Py_None) {
        Ref children = Ref::borrow(AsNode(node)->fChildren);
        if (!PyList_Check(children.get())) {
          extkit::RaiseExpected("list", children.get());
          ok = false;
        }
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(children.get()); ++i) {
          Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
          ok = Succeeded(self->vtab->_VisitNode(self, child.get()));
        }
      }
    }
  }
  const bool popped = CleanUp([&] {
    const Py_ssize_t n = PyList_GET_SIZE(stack.get());
    return n == 0 || PyList_SetSlice(stack.get(), n - 1, n, nullptr) == 0;
  });
  if (!ok || !popped) return nullptr;
  Py_RETURN_NONE;
}

// Empties the node stack; 0, or -1 with an exception set.
int ClearNodeStack(CDispatchWalker* self) {
  if (self->_fNodeStack == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  const Py_ssize_t n = PyList_GET_SIZE(self->_fNodeStack);
  return n == 0 ? 0 : PyList_SetSlice(self->_fNodeStack, 0, n, nullptr);
}

PyObject* DispatchWalker_Walk(CDispatchWalker* self, PyObject* node, PyObject* logical, int) {
  if (self->_fLogical != Py_None) {
    PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
    return nullptr;
  }
  extkit::SetField(self->_fLogical, logical);
  bool ok = ClearNodeStack(self) == 0 && Succeeded(self->vtab->_VisitNode(self, node));
  if (!ok && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    // A runaway visitor or the interpreter's recursion limit: reported, and the walk
    // ends as a complete one.
    Ref exc(PyErr_GetRaisedException());
    Ref line(PyUnicode_FromFormat("RuntimeError raised in CNodeWalker.Walk: %R", exc.get()));
    ok = line && Succeeded(PyObject_CallOneArg(S.builtin_print, line.get()));
  }
  const bool reset = CleanUp([&] {
    extkit::SetField(self->_fLogical, Py_None);
    self->_fVisitCount = 0;
    return self->_fNodeStack == Py_None || ClearNodeStack(self) == 0;
  });
  if (!ok || !reset) return nullptr;
  Py_RETURN_NONE;
}

constexpr CDispatchWalker_vtab kDispatchWalkerVtab = {DispatchWalker_Walk,
                                                      DispatchWalker_VisitNode};

void InitDispatchFields(CDispatchWalker* self, const CDispatchWalker_vtab* vtab) {
  self->vtab = vtab;
  self->_fLogical = Py_NewRef(Py_None);
  self->_fDispatchDict = Py_NewRef(Py_None);
  self->_fNodeStack = Py_NewRef(Py_None);
  self->_fVisitCount = 0;
  self->_fMaxVisits = 10000;
  self->_fMaxRecurseCount = 40;
}

PyObject* DispatchWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = AsDispatchWalker(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  InitDispatchFields(self, &kDispatchWalkerVtab);
  return AsObject(self);
}

// The base's construction: the dictionary (a dict or None) and an empty node stack.
int InitDispatch(CDispatchWalker* self, PyObject* dispatch_dict) {
  if (dispatch_dict != Py_None && !PyDict_Check(dispatch_dict)) {
    extkit::RaiseExpected("dict", dispatch_dict);
    return -1;
  }
  Ref stack(PyList_New(0));
  if (!stack) return -1;
  extkit::SetField(self->_fDispatchDict, dispatch_dict);
  extkit::SetField(self->_fNodeStack, stack.get());
  return 0;
}

int DispatchWalker_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"dispatch_dict", nullptr};
  static const extkit::Params kParams{"CDispatchWalker", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  return InitDispatch(AsDispatchWalker(obj), a[0]);
}

// Also the first part of a CTypeHintWalker's traversal and release.
using DispatchWalkerGc =
    extkit::GcFields<&CDispatchWalker::_fLogical, &CDispatchWalker::_fDispatchDict,
                     &CDispatchWalker::_fNodeStack>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int DispatchWalker_tp_clear(PyObject* obj) {
  CDispatchWalker* self = AsDispatchWalker(obj);
  extkit::SetField(self->_fLogical, Py_None);
  extkit::SetField(self->_fDispatchDict, Py_None);
  extkit::SetField(self->_fNodeStack, Py_None);
  return 0;
}

EXTKIT_FASTCALL(DispatchWalker_Walk_Py) {
  static const char* const kNames[] = {"node", "logical", "first_in_def", nullptr};
  static const extkit::Params kParams{"Walk", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", true) ||
      !extkit::CheckInstanceArg(a[1], gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  const int first_in_def = PyObject_IsTrue(a[2]);
  if (first_in_def < 0) return nullptr;
  CDispatchWalker* walker = AsDispatchWalker(self);
  return walker->vtab->Walk(walker, a[0], a[1], first_in_def);
}

PyMethodDef gDispatchWalkerMethods[] = {
    EXTKIT_METHOD_ENTRY("Walk", DispatchWalker_Walk_Py,
                        "Walk(node, logical, first_in_def)\n--\n\n"
                        "Walks the tree under node for the logical line, as the dispatch "
                        "dictionary directs."),
    TREEPROBE_METHODS_END};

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
Ref HeldField(PyObject* field, const char* op) {
  if (field != Py_None) return Ref::borrow(field);
  RaiseNoAttribute(op);
  return Ref();
}

inline CPGenParserImpl* AsParser(const Ref& parser) {
  return reinterpret_cast<CPGenParserImpl*>(parser.get());
}
inline CNodeToTextConverter* AsConverter(const Ref& conv) {
  return reinterpret_cast<CNodeToTextConverter*>(conv.get());
}

// The line being walked (borrowed; appending to it runs no Python code), or null with
// the AttributeError of reaching `op` outside a walk.
stmtline::CStmtLine* CurrentLine(CTypeHintWalker* self, const char* op) {
  if (self->base._fLogical != Py_None) return AsLine(self->base._fLogical);
  RaiseNoAttribute(op);
  return nullptr;
}

// Returns a hint tree to the hint parser, keeping any pending exception; true when no
// exception is pending afterwards.
bool DiscardHintTree(CTypeHintWalker* self, PyObject* tree) {
  return CleanUp([&] {
    Ref parser = HeldField(self->_fHintParser, "DiscardNode");
    return parser && Succeeded(ParserOps(AsParser(parser))->DiscardNode(AsParser(parser), tree));
  });
}

// Has the general node walker record the names that a hint tree uses.
bool RecordHintNames(CTypeHintWalker* self, PyObject* tree) {
  Ref walker = HeldField(self->_fGeneralNodeWalker, "Walk");
  if (!walker) return false;
  auto* nw = reinterpret_cast<CNodeWalker*>(walker.get());
  return Succeeded(nw->vtab->Walk(nw, tree, self->base._fLogical));
}

// SubExprCount of a node that must be an expression; -2 with TypeError for a node of
// another class.
Py_ssize_t CheckedSubExprCount(PyObject* node) {
  if (!IsA(node, gExpressionType)) {
    extkit::RaiseCannotConvert(node, gExpressionType.tp_name);
    return -2;
  }
  return SubExprCount(node);
}

// The index of a failing token from a parse error's context, clamped to [0, last]; a
// (row, column) context, as the hand-written parsers give, answers its column through
// *column instead (and -1).  -2 with an exception set.
Py_ssize_t ParseErrorIndex(PyObject* parse_error, Py_ssize_t last, Py_ssize_t* column) {
  Ref context(PyObject_GetAttrString(parse_error, "context"));
  if (!context) return -2;
  if (PyTuple_Check(context.get())) {
    Ref pair[2];
    if (!extkit::UnpackExactly(context.get(), 2, pair) || !extkit::ToSsize(pair[1].get(), column)) {
      return -2;
    }
    return -1;
  }
  Py_ssize_t k;
  if (!extkit::ToSsize(context.get(), &k)) return -2;
  if (k > last) k = last;
  return k < 0 ? 0 : k;
}

// Takes a pending llparse.ParseError: 1 with it in *exc, 0 (the exception left pending)
// for any other, -1 when the error type cannot be found.
int TakeParseError(Ref* exc) {
  PyObject* parse_error = ParseErrorType();
  if (!parse_error) return -1;
  if (!PyErr_ExceptionMatches(parse_error)) return 0;
  *exc = Ref(PyErr_GetRaisedException());
  return 1;
}

// The byte column in the hint where an expression parse would stop in a statement: at
// the token after its leading expression (the "=" of `y = x`, the ":" of `x: int`), or
// at its first token when it begins with a keyword (`import os`).  -1 with an exception
// set.
Py_ssize_t StatementHintErrorColumn(PyObject* tree, stmtline::CStmtLine* hint_line) {
  CNode* root = AsNode(tree);
  PyObject* at = root->fContext;
  if (root->fChildren != Py_None && PyList_GET_SIZE(root->fChildren) > 1 &&
      IsA(PyList_GET_ITEM(root->fChildren, 0), gExpressionType) &&
      !IsA(PyList_GET_ITEM(root->fChildren, 0), gKeywordLiteralType)) {
    at = AsNode(PyList_GET_ITEM(root->fChildren, 1))->fContext;
  }
  Py_ssize_t k = 0;
  if (PyLong_Check(at) && !extkit::ToSsize(at, &k)) return -1;
  if (k >= hint_line->fTokenCount) k = hint_line->fTokenCount - 1;
  if (k < 0) return 0;
  Ref pos(PySequence_GetItem(hint_line->fPositions, k));
  Ref pair[2];
  Py_ssize_t column;
  if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair) ||
      !extkit::ToSsize(pair[1].get(), &column)) {
    return -1;
  }
  return column;
}

// Pairs a target with a whole hint tree, whose root must be an expression.
bool PairTargetWithHintTree(CTypeHintWalker* self, PyObject* target, PyObject* tree) {
  if (!IsA(tree, gExpressionType)) {
    extkit::RaiseCannotConvert(tree, gExpressionType.tp_name);
    return false;
  }
  return Succeeded(HintOps(self)->_ProcessNameAndHintNodes(self, target, tree, 0));
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: hint pairs.

PyObject* TypeHintWalker_AddSymInfo(CTypeHintWalker* self, PyObject* name, PyObject* istr,
                                    int is_arg) {
  Ref name_bytes(gFunctions.AsUtf8(name, nullptr));
  Ref info_bytes(name_bytes ? gFunctions.AsUtf8(istr, nullptr) : nullptr);
  if (!info_bytes) return nullptr;
  stmtline::CStmtLine* line =
      CurrentLine(self, is_arg ? "AppendArgTypeEquiv" : "AppendTypeEquiv");
  if (!line) return nullptr;
  return is_arg ? line->vtab->AppendArgTypeEquiv(line, name_bytes.get(), info_bytes.get())
                : line->vtab->AppendTypeEquiv(line, name_bytes.get(), info_bytes.get());
}

PyObject* TypeHintWalker_GetHintInfoStr(CTypeHintWalker* self, PyObject* hint_node) {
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
  PyObject* joined = Py_NewRef(*gSymrec.kTypeHintPrefix);
  PyBytes_Concat(&joined, text.get());
  return joined;
}

PyObject* TypeHintWalker_ProcessNameAndHintNodes(CTypeHintWalker* self, PyObject* name_node,
                                                 PyObject* hint_node, int is_arg) {
  if (name_node == Py_None || hint_node == Py_None) Py_RETURN_NONE;
  const Py_ssize_t n = CheckedSubExprCount(name_node);
  if (n == -2) return nullptr;
  const Py_ssize_t h = CheckedSubExprCount(hint_node);
  if (h == -2) return nullptr;
  if (n == 0) {
    Ref conv = HeldField(self->_fNameConv, "TextForNode");
    if (!conv) return nullptr;
    CNodeToTextConverter* c = AsConverter(conv);
    TextForNodeArgs opt;
    opt.n = 1;
    opt.dotted_name_only = 1;
    Ref name(c->vtab->TextForNode(c, name_node, &opt));
    Ref info(name ? HintOps(self)->_GetHintInfoStr(self, hint_node) : nullptr);
    if (!info) return nullptr;
    if (name.get() == Py_None || info.get() == Py_None) Py_RETURN_NONE;
    return HintOps(self)->_AddSymInfo(self, name.get(), info.get(), is_arg);
  }
  for (Py_ssize_t i = 0; i < (n < h ? n : h); ++i) {
    Ref sub_name(SubExpr(name_node, i));
    Ref sub_hint(sub_name ? SubExpr(hint_node, i) : nullptr);
    if (!sub_hint) return nullptr;
    Ref r(HintOps(self)->_ProcessNameAndHintNodes(self, sub_name.get(), sub_hint.get(), is_arg));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* TypeHintWalker_ProcessTarget(CTypeHintWalker* self, PyObject* node, PyObject* target) {
  Py_ssize_t tok_i;
  Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
  if (!hint || hint.get() == Py_None) return hint.release();
  Ref tree(HintOps(self)->_ParseHint(self, hint.get(), tok_i, 1));
  if (!tree || tree.get() == Py_None) return tree.release();
  const bool ok = PairTargetWithHintTree(self, target, tree.get());
  if (!DiscardHintTree(self, tree.get()) || !ok) return nullptr;
  Py_RETURN_NONE;
}

int TypeHintWalker_IsDottedName(CTypeHintWalker*, PyObject* name) {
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

PyObject* TypeHintWalker_FindComment(CTypeHintWalker* self, int64_t row, PyObject* logical,
                                     Py_ssize_t* tok_i) {
  *tok_i = -1;
  stmtline::CStmtLine* line = logical && logical != Py_None
                                  ? AsLine(logical)
                                  : CurrentLine(self, "fTokenCount");
  if (!line) return nullptr;
  for (Py_ssize_t i = 0; i < line->fTokenCount; ++i) {
    Ref pos(PySequence_GetItem(line->fPositions, i));
    Ref pair[2];
    if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
    const long long r = PyLong_AsLongLong(pair[0].get());
    if (r == -1 && PyErr_Occurred()) return nullptr;
    if (r < row) continue;
    if (r > row) break;
    Ref tok(PySequence_GetItem(line->fToks, i));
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

PyObject* TypeHintWalker_GetHintFromComment(CTypeHintWalker*, PyObject* comment) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(comment);
  const Py_ssize_t at = PyUnicode_Find(comment, H.type_colon, 0, len, 1);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Ref before(PyUnicode_Substring(comment, 0, at));
  Ref stripped(before ? PyObject_CallMethodNoArgs(before.get(), H.strip) : nullptr);
  if (!stripped) return nullptr;
  const int ends = PyUnicode_Tailmatch(stripped.get(), H.hash, 0, PY_SSIZE_T_MAX, 1);
  if (ends < 0) return nullptr;
  if (!ends) Py_RETURN_NONE;
  // Blanked up to and including "type:", so that every hint character keeps its column.
  const Py_ssize_t blank = at + PyUnicode_GET_LENGTH(H.type_colon);
  Ref rest(PyUnicode_Substring(comment, blank, len));
  Ref spaces(rest ? PyUnicode_New(blank, 127) : nullptr);
  if (!spaces) return nullptr;
  memset(PyUnicode_1BYTE_DATA(spaces.get()), ' ', blank);
  Ref hint(PyUnicode_Concat(spaces.get(), rest.get()));
  if (!hint) return nullptr;
  const Py_ssize_t hash_at =
      PyUnicode_Find(hint.get(), H.hash, 0, PyUnicode_GET_LENGTH(hint.get()), 1);
  if (hash_at == -2) return nullptr;
  if (hash_at >= 0) {
    hint = Ref(PyUnicode_Substring(hint.get(), 0, hash_at));
    if (!hint) return nullptr;
  }
  hint = Ref(PyObject_CallMethodNoArgs(hint.get(), H.rstrip));
  Ref core(hint ? PyObject_CallMethodNoArgs(hint.get(), H.strip) : nullptr);
  if (!core) return nullptr;
  const int ignored = PyUnicode_Tailmatch(core.get(), H.ignore, 0, PY_SSIZE_T_MAX, -1);
  if (ignored < 0) return nullptr;
  if (ignored) Py_RETURN_NONE;
  return hint.release();
}

// The position of a leaf: its (row, column) context, or that of its token in the line.
bool LeafRow(CTypeHintWalker* self, CNode* leaf, int64_t* row) {
  Ref pos;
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
    if (k > line->fTokenCount - 1) k = line->fTokenCount - 1;
    pos = Ref(PySequence_GetItem(line->fPositions, k));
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
CNode* EdgeLeaf(PyObject* node, bool at_end) {
  PyObject* current = node;
  for (;;) {
    if (!CheckNode(current, gNodeType, false)) return nullptr;
    CNode* n = AsNode(current);
    if (n->fText != Py_None) return n;
    if (n->fChildren == Py_None || PyList_GET_SIZE(n->fChildren) == 0) {
      RaiseListIndex();
      return nullptr;
    }
    current = PyList_GET_ITEM(n->fChildren, at_end ? PyList_GET_SIZE(n->fChildren) - 1 : 0);
  }
}

int TypeHintWalker_GetRowRange(CTypeHintWalker* self, PyObject* node, int64_t* first,
                               int64_t* end) {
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

PyObject* TypeHintWalker_FindEndingTypeComment(CTypeHintWalker* self, PyObject* node,
                                               Py_ssize_t* tok_i) {
  *tok_i = -1;
  if (self->_fCommentHintCount == 0) Py_RETURN_NONE;
  int64_t first, end;
  if (HintOps(self)->_GetRowRange(self, node, &first, &end) < 0) return nullptr;
  Ref comment(HintOps(self)->_FindComment(self, end - 1, self->base._fLogical, tok_i));
  if (!comment || comment.get() == Py_None) return comment.release();
  return HintOps(self)->_GetHintFromComment(self, comment.get());
}

PyObject* TypeHintWalker_ProcessArgSpecificComment(CTypeHintWalker* self, PyObject* arg) {
  auto* rec = reinterpret_cast<CArgInfo*>(arg);
  if (rec->name == Py_None || self->_fCommentHintCount == 0) Py_RETURN_NONE;
  PyObject* last = rec->value != Py_None       ? rec->value
                   : rec->type_expr != Py_None ? rec->type_expr
                                               : rec->name;
  Py_ssize_t t = GetTokenEndIndex(last);
  if (t == -2) return nullptr;
  stmtline::CStmtLine* line = CurrentLine(self, "fTokenCount");
  if (!line) return nullptr;
  if (t >= line->fTokenCount) Py_RETURN_NONE;
  int type = line->vtab->GetTokenType(line, t, nullptr);
  if (type == -2) return nullptr;
  if (type == kTokCommaId) {
    if (++t >= line->fTokenCount) Py_RETURN_NONE;
    type = line->vtab->GetTokenType(line, t, nullptr);
    if (type == -2) return nullptr;
  }
  if (type != kTokComment) Py_RETURN_NONE;
  Ref comment(PySequence_GetItem(line->fToks, t));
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
  if (!DiscardHintTree(self, tree.get())) return nullptr;
  return r.release();
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: hint parsing and hint syntax errors.

PyObject* TypeHintWalker_RaiseHintSyntaxError(CTypeHintWalker* self, Py_ssize_t tok_i,
                                              Py_ssize_t utf8_offset_in_hint) {
  textkit::TextPosInfoArgs pos_args;
  pos_args.n = 3;
  pos_args.lineno = 0;
  pos_args.char_col = -1;
  pos_args.utf8_col = utf8_offset_in_hint;
  Ref pos(reinterpret_cast<PyObject*>(gFunctions.TextPosInfo(&pos_args)));
  Ref context(pos ? PyLong_FromSsize_t(tok_i) : nullptr);
  if (!context) return nullptr;
  Ref line = Ref::borrow(self->base._fLogical);
  return RaiseLineSyntaxError("invalid syntax", line.get(), context.get(), pos.get());
}

PyObject* TypeHintWalker_ParseHint(CTypeHintWalker* self, PyObject* hint, Py_ssize_t tok_i,
                                   int call_general_node_walker) {
  PyObject* split = Lookup(&gGetLogicalsFromText, "pysource.utils", "GetLogicalsFromText");
  if (!split) return nullptr;
  Ref lines(PyObject_CallOneArg(split, hint));
  if (!lines) return nullptr;
  const Py_ssize_t count = PyObject_Length(lines.get());
  if (count < 0) return nullptr;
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
  if (!tree) {
    Ref error;
    const int taken = TakeParseError(&error);
    if (taken <= 0) return nullptr;
    stmtline::CStmtLine* line = AsLine(hint_line.get());
    Py_ssize_t column = 0;
    const Py_ssize_t k = ParseErrorIndex(error.get(), line->fTokenCount - 1, &column);
    if (k == -2) return nullptr;
    if (k >= 0) {
      Ref pos(PySequence_GetItem(line->fPositions, k));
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
    if (!DiscardHintTree(self, tree.get()) || column < 0) return nullptr;
    return HintOps(self)->_RaiseHintSyntaxError(self, tok_i, column);
  }
  if (tree.get() == Py_None || !call_general_node_walker) return tree.release();
  if (!RecordHintNames(self, tree.get())) {
    DiscardHintTree(self, tree.get());
    return nullptr;
  }
  return tree.release();
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: function signature comments.

PyObject* TypeHintWalker_RewriteFuncdefCommentHint(CTypeHintWalker*, PyObject* hint) {
  Ref def_text(PyUnicode_FromFormat("def function %U:", hint));
  Ref utf8(def_text ? PyUnicode_AsUTF8String(def_text.get()) : nullptr);
  Ref toks(utf8 ? PyList_New(0) : nullptr);
  Ref offsets(toks ? PyList_New(0) : nullptr);
  Ref tokenizer(offsets ? PyObject_CallOneArg(
                              reinterpret_cast<PyObject*>(quickget::gShared.tokenizer.type),
                              utf8.get())
                        : nullptr);
  if (!tokenizer) return nullptr;
  auto* tk = reinterpret_cast<quickget::CStringTokenizer*>(tokenizer.get());
  auto emit = [&](PyObject* text, PyObject* offset) {
    return PyList_Append(toks.get(), text) == 0 && PyList_Append(offsets.get(), offset) == 0;
  };
  Py_ssize_t depth = 0;
  int countdown = 3;
  Ref prev = Ref::borrow(Py_None);
  while (!tk->fDone) {
    Ref t(tk->vtab->CurrTokAsStr(tk));
    Ref o(t ? PyLong_FromSsize_t(tk->fStartPos - kDefPrefixLen) : nullptr);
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
        ok = emit(H.param_a, o.get()) && emit(S.colon, o.get()) && emit(t.get(), o.get());
      } else {
        ok = emit(t.get(), o.get());
      }
    } else {
      ok = emit(t.get(), o.get());
    }
    if (!ok) return nullptr;
    prev = t;
    Ref moved(tk->vtab->Next(tk));
    if (!moved) return nullptr;
    --countdown;
  }
  return PyTuple_Pack(2, toks.get(), offsets.get());
}

PyObject* TypeHintWalker_ParseFuncdefCommentHint(CTypeHintWalker* self, PyObject* hint,
                                                 Py_ssize_t tok_i) {
  Ref rewritten(HintOps(self)->_RewriteFuncdefCommentHint(self, hint));
  if (!rewritten) return nullptr;
  PyObject* toks = PyTuple_GET_ITEM(rewritten.get(), 0);
  PyObject* offsets = PyTuple_GET_ITEM(rewritten.get(), 1);
  Ref parser = HeldField(self->_fHintParser, "ParseTokenListToNode");
  if (!parser) return nullptr;
  Ref tree(ParserOps(AsParser(parser))->ParseTokenListToNode(AsParser(parser), toks, 0));
  if (tree) return tree.release();
  Ref error;
  const int taken = TakeParseError(&error);
  if (taken <= 0) return nullptr;
  Py_ssize_t column = 0;
  const Py_ssize_t k = ParseErrorIndex(error.get(), PyList_GET_SIZE(offsets) - 1, &column);
  if (k == -2) return nullptr;
  if (k >= 0 && !extkit::ToSsize(PyList_GET_ITEM(offsets, k), &column)) return nullptr;
  return HintOps(self)->_RaiseHintSyntaxError(self, tok_i, column);
}

// The names of a def line's parameters: those of its argument pairs whose info is ":n",
// in order; a new list, or None when there is no def line or it has no argument pairs.
PyObject* DefParameterNames(PyObject* funcdef_logical) {
  if (funcdef_logical == Py_None) Py_RETURN_NONE;
  PyObject* pairs = AsLine(funcdef_logical)->fArgTypeEquivs;
  if (pairs == Py_None) Py_RETURN_NONE;
  Ref seq(PySequence_Fast(pairs, "fArgTypeEquivs must be a list"));
  Ref names(seq ? PyList_New(0) : nullptr);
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
int SkipsReceiver(PyObject* names, Py_ssize_t type_count) {
  if (names == Py_None || PyList_GET_SIZE(names) != type_count + 1) return 0;
  PyObject* first = PyList_GET_ITEM(names, 0);
  const int is_self = PyObject_RichCompareBool(first, H.self_bytes, Py_EQ);
  if (is_self != 0) return is_self;
  return PyObject_RichCompareBool(first, H.cls_bytes, Py_EQ);
}

// Records one type of a signature: its names through the general node walker, then the
// pair under `name`.
bool RecordSignatureType(CTypeHintWalker* self, PyObject* name, PyObject* type_expr,
                         int is_arg) {
  if (!RecordHintNames(self, type_expr)) return false;
  Ref info(HintOps(self)->_GetHintInfoStr(self, type_expr));
  if (!info) return false;
  return info.get() == Py_None ||
         Succeeded(HintOps(self)->_AddSymInfo(self, name, info.get(), is_arg));
}

bool ProcessSignatureTree(CTypeHintWalker* self, PyObject* root, PyObject* funcdef_logical,
                          int is_arg) {
  if (!IsA(root, gFuncdefStmtType)) return true;
  const auto* ops = VT<CFuncdefStmt_vtab>(root);
  Ref params(ops->GetParameters(AsNode(root)));
  Ref all(params ? GetDefiningArgInfoList(params.get()) : nullptr);
  Ref records(all ? PyList_New(0) : nullptr);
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
  return ret.get() == Py_None || RecordSignatureType(self, H.ret, ret.get(), is_arg);
}

PyObject* TypeHintWalker_ProcessFuncdefComment(CTypeHintWalker* self, PyObject* hint,
                                               Py_ssize_t tok_i, PyObject* funcdef_logical,
                                               int is_arg) {
  Ref root(HintOps(self)->_ParseFuncdefCommentHint(self, hint, tok_i));
  if (!root || root.get() == Py_None) return root.release();
  const bool ok = ProcessSignatureTree(self, root.get(), funcdef_logical, is_arg);
  if (!DiscardHintTree(self, root.get()) || !ok) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the visitors.

PyObject* TypeHintWalker_VisitFuncdefStmt(CTypeHintWalker* self, PyObject* node) {
  if (!IsA(node, gFuncdefStmtType)) {
    extkit::RaiseCannotConvert(node, gFuncdefStmtType.tp_name);
    return nullptr;
  }
  const auto* ops = VT<CFuncdefStmt_vtab>(node);
  Ref params(ops->GetParameters(AsNode(node)));
  Ref records(params ? GetDefiningArgInfoList(params.get()) : nullptr);
  if (!records) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(records.get(), i));
    if (!IsA(item.get(), gArgInfoType)) continue;  // a parenthesized sublist
    auto* rec = reinterpret_cast<CArgInfo*>(item.get());
    Ref r;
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
  Ref info(ret ? HintOps(self)->_GetHintInfoStr(self, ret.get()) : nullptr);
  if (!info) return nullptr;
  if (info.get() != Py_None && !Succeeded(HintOps(self)->_AddSymInfo(self, H.ret, info.get(), 1))) {
    return nullptr;
  }
  Py_ssize_t tok_i;
  Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
  if (!hint) return nullptr;
  if (hint.get() != Py_None) {
    Ref line = Ref::borrow(self->base._fLogical);
    return HintOps(self)->_ProcessFuncdefComment(self, hint.get(), tok_i, line.get(), 1);
  }
  Py_RETURN_NONE;
}

PyObject* TypeHintWalker_VisitForStmt(CTypeHintWalker* self, PyObject* node) {
  if (self->_fCommentHintCount != 0) {
    Ref target(VT<CForStmt_vtab>(node)->GetTarget(AsNode(node)));
    Ref r(target ? HintOps(self)->_ProcessTarget(self, node, target.get()) : nullptr);
    if (!r) return nullptr;
  }
  Py_RETURN_FALSE;
}

// Every item of a with statement in order, with or without a target: the children
// between the keyword and the colon, commas left out.  A new list.
PyObject* AllWithItems(CNode* node) {
  Ref items(PyList_New(0));
  if (!items || node->fChildren == Py_None) return items.release();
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

PyObject* WithItemTarget(PyObject* item) {
  if (!IsA(item, gWithItemType)) Py_RETURN_NONE;
  return VT<CWithItem_vtab>(item)->GetTarget(AsNode(item));
}

// The items of a with statement over several items share one comment, parsed once: a
// tuple hint gives item i its element i, any other hint goes whole to every target.
bool PairWithItemsWithHint(CTypeHintWalker* self, PyObject* items, PyObject* tree) {
  const Py_ssize_t h = IsA(tree, gExpressionType) ? SubExprCount(tree) : 0;
  if (h == -2) return false;
  if (h > 0) {
    if (!RecordHintNames(self, tree)) return false;
    for (Py_ssize_t i = 0; i < (h < PyList_GET_SIZE(items) ? h : PyList_GET_SIZE(items)); ++i) {
      Ref target(WithItemTarget(PyList_GET_ITEM(items, i)));
      Ref element(target ? SubExpr(tree, i) : nullptr);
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
    if (!target || !RecordHintNames(self, tree) ||
        !PairTargetWithHintTree(self, target.get(), tree)) {
      return false;
    }
  }
  return true;
}

PyObject* TypeHintWalker_VisitWithStmt(CTypeHintWalker* self, PyObject* node) {
  if (self->_fCommentHintCount == 0) Py_RETURN_FALSE;
  Ref with_items(VT<CWithStmt_vtab>(node)->GetWithItems(AsNode(node)));
  Ref items(with_items ? AllWithItems(AsNode(node)) : nullptr);
  if (!items) return nullptr;
  // Without a target the comment is not read at all.
  if (PyList_GET_SIZE(with_items.get()) == 0) Py_RETURN_FALSE;
  if (PyList_GET_SIZE(items.get()) > 1) {
    Py_ssize_t tok_i;
    Ref hint(HintOps(self)->_FindEndingTypeComment(self, node, &tok_i));
    if (!hint) return nullptr;
    if (hint.get() == Py_None) Py_RETURN_FALSE;
    Ref tree(HintOps(self)->_ParseHint(self, hint.get(), tok_i, 0));
    if (!tree) return nullptr;
    if (tree.get() == Py_None) Py_RETURN_FALSE;
    const bool ok = PairWithItemsWithHint(self, items.get(), tree.get());
    if (!DiscardHintTree(self, tree.get()) || !ok) return nullptr;
    Py_RETURN_FALSE;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(with_items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(with_items.get(), i);
    Ref target(VT<CWithItem_vtab>(item)->GetTarget(AsNode(item)));
    Ref r(target ? HintOps(self)->_ProcessTarget(self, node, target.get()) : nullptr);
    if (!r) return nullptr;
  }
  Py_RETURN_FALSE;
}

PyObject* TypeHintWalker_VisitExprStmt(CTypeHintWalker* self, PyObject* node) {
  const auto* ops = VT<CExprStmt_vtab>(node);
  Ref annotated(ops->GetAnnotatedAssignNode(AsNode(node)));
  if (!annotated) return nullptr;
  if (annotated.get() != Py_None) {
    Ref target(ops->GetInitialTestExpr(AsNode(node)));
    Ref hint(target ? VT<CAnnotatedAssignNode_vtab>(annotated.get())
                          ->GetTypeHintNode(AsNode(annotated.get()))
                    : nullptr);
    Ref r(hint ? HintOps(self)->_ProcessNameAndHintNodes(self, target.get(), hint.get(), 0)
               : nullptr);
    if (!r) return nullptr;
  }
  if (self->_fCommentHintCount != 0) {
    const Py_ssize_t equals = ops->GetEqualCount(AsNode(node));
    if (equals == -2) return nullptr;
    if (equals != 0) {
      Ref target(ops->GetInitialTestExpr(AsNode(node)));
      Ref r(target ? HintOps(self)->_ProcessTarget(self, node, target.get()) : nullptr);
      if (!r) return nullptr;
    }
  }
  Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the walk.

// The number of comment tokens of the line whose text holds "type:"; -1 with an
// exception set.
int CountTypeComments(stmtline::CStmtLine* line) {
  Ref types(PySequence_Fast(line->fTokTypes, "fTokTypes must be a sequence"));
  if (!types) return -1;
  int count = 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(types.get()); ++i) {
    const long type = PyLong_AsLong(PySequence_Fast_GET_ITEM(types.get(), i));
    if (type == -1 && PyErr_Occurred()) return -1;
    if (type != kTokComment) continue;
    Ref text(PySequence_GetItem(line->fToks, i));
    if (!text) return -1;
    if (!PyUnicode_Check(text.get())) {
      extkit::RaiseExpected("str", text.get());
      return -1;
    }
    const int has = PyUnicode_Contains(text.get(), H.type_colon);
    if (has < 0) return -1;
    count += has;
  }
  return count;
}

// A comment-only line: the signature comment of a def whose body it begins.
bool WalkCommentLine(CTypeHintWalker* self, PyObject* logical, int first_in_def) {
  extkit::SetField(self->base._fLogical, logical);
  Py_ssize_t tok_i;
  Ref comment(HintOps(self)->_FindComment(self, 0, logical, &tok_i));
  bool ok = static_cast<bool>(comment);
  if (ok && comment.get() != Py_None) {
    Ref hint(HintOps(self)->_GetHintFromComment(self, comment.get()));
    ok = static_cast<bool>(hint);
    if (ok && hint.get() != Py_None && first_in_def) {
      ok = Succeeded(HintOps(self)->_ProcessFuncdefComment(self, hint.get(), tok_i, Py_None, 0));
    }
  }
  const bool reset = CleanUp([&] {
    extkit::SetField(self->base._fLogical, Py_None);
    return true;
  });
  return ok && reset;
}

PyObject* TypeHintWalker_Walk(CDispatchWalker* base, PyObject* node, PyObject* logical,
                              int first_in_def) {
  CTypeHintWalker* self = reinterpret_cast<CTypeHintWalker*>(base);
  if (logical == Py_None) {
    RaiseNoAttribute("fTokTypes");
    return nullptr;
  }
  const int count = CountTypeComments(AsLine(logical));
  bool ok = count >= 0;
  if (ok) {
    self->_fCommentHintCount += count;
    if (node != Py_None) {
      ok = Succeeded(DispatchWalker_Walk(base, node, logical, first_in_def));
    } else if (self->_fCommentHintCount != 0) {
      ok = WalkCommentLine(self, logical, first_in_def);
    }
  }
  self->_fCommentHintCount = 0;
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

constexpr CTypeHintWalker_vtab kTypeHintWalkerVtab = {
    {TypeHintWalker_Walk, DispatchWalker_VisitNode},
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

// A visitor of the dictionary: (walker, node), the node of the visitor's class.
template <PyObject* (*Visit)(CTypeHintWalker*, PyObject*), PyTypeObject* NodeType>
PyObject* DictVisitor(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "visitor takes exactly 2 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], &gTypeHintWalkerType)) {
    extkit::RaiseCannotConvert(args[0], gTypeHintWalkerType.tp_name);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[1], NodeType)) {
    extkit::RaiseCannotConvert(args[1], NodeType->tp_name);
    return nullptr;
  }
  return Visit(AsHintWalker(args[0]), args[1]);
}

// Entries in the order of the dictionary; the visitor is fixed here, not looked up in
// the walker's table.
PyMethodDef gHintVisitorDefs[] = {
    {"_VisitFuncdefStmt",
     AsPyCFunction(DictVisitor<TypeHintWalker_VisitFuncdefStmt, &gNodeType>), METH_FASTCALL,
     nullptr},
    {"_VisitExprStmt", AsPyCFunction(DictVisitor<TypeHintWalker_VisitExprStmt, &gExprStmtType>),
     METH_FASTCALL, nullptr},
    {"_VisitForStmt", AsPyCFunction(DictVisitor<TypeHintWalker_VisitForStmt, &gForStmtType>),
     METH_FASTCALL, nullptr},
    {"_VisitWithStmt", AsPyCFunction(DictVisitor<TypeHintWalker_VisitWithStmt, &gWithStmtType>),
     METH_FASTCALL, nullptr},
};

PyObject* NewHintDispatchDict() {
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

PyObject* TypeHintWalker_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = AsHintWalker(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  InitDispatchFields(&self->base, &kTypeHintWalkerVtab);
  self->_fNameConv = Py_NewRef(Py_None);
  self->_fHintConv = Py_NewRef(Py_None);
  self->_fCommentHintCount = 0;
  self->_fHintParser = Py_NewRef(Py_None);
  self->_fGeneralNodeWalker = Py_NewRef(Py_None);
  return AsObject(self);
}

int TypeHintWalker_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"version_triple", "grammar_file", "general_node_walker",
                                       nullptr};
  static const extkit::Params kParams{"CTypeHintWalker", kNames, 3};
  PyObject* a[3];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  CTypeHintWalker* self = AsHintWalker(obj);
  Ref dict(NewHintDispatchDict());
  if (!dict || InitDispatch(&self->base, dict.get()) < 0) return -1;
  PyObject* conv_type = reinterpret_cast<PyObject*>(&gNodeToTextConverterType);
  Ref name_conv(PyObject_CallNoArgs(conv_type));
  if (!name_conv) return -1;
  extkit::SetField(self->_fNameConv, name_conv.get());
  Ref no_args(PyTuple_New(0));
  Ref kw(no_args ? Py_BuildValue("{sOsO}", "include_bracket_text", Py_True,
                                 "include_string_contents", Py_True)
                 : nullptr);
  Ref hint_conv(kw ? PyObject_Call(conv_type, no_args.get(), kw.get()) : nullptr);
  if (!hint_conv) return -1;
  extkit::SetField(self->_fHintConv, hint_conv.get());
  self->_fCommentHintCount = 0;
  if (!extkit::CheckInstanceArg(a[2], &gNodeWalkerType, "general_node_walker", true)) return -1;
  extkit::SetField(self->_fGeneralNodeWalker, a[2]);
  Ref parser(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gPGenParserImplType), a[0],
                                          a[1], nullptr));
  if (!parser) return -1;
  extkit::SetField(self->_fHintParser, parser.get());
  return 0;
}

// Its own fields; those of its dispatch-walker part go through DispatchWalkerGc.
using TypeHintWalkerGc =
    extkit::GcFields<&CTypeHintWalker::_fNameConv, &CTypeHintWalker::_fHintConv,
                     &CTypeHintWalker::_fHintParser, &CTypeHintWalker::_fGeneralNodeWalker>;

int TypeHintWalker_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  if (int r = DispatchWalkerGc::Traverse(obj, visit, arg)) return r;
  return TypeHintWalkerGc::Traverse(obj, visit, arg);
}

int TypeHintWalker_tp_clear(PyObject* obj) {
  DispatchWalker_tp_clear(obj);
  CTypeHintWalker* self = AsHintWalker(obj);
  extkit::SetField(self->_fNameConv, Py_None);
  extkit::SetField(self->_fHintConv, Py_None);
  extkit::SetField(self->_fHintParser, Py_None);
  extkit::SetField(self->_fGeneralNodeWalker, Py_None);
  return 0;
}

void TypeHintWalker_tp_dealloc(PyObject* obj) {
  PyObject_GC_UnTrack(obj);
  TypeHintWalkerGc::Clear(obj);
  DispatchWalkerGc::Clear(obj);
  Py_TYPE(obj)->tp_free(obj);
}

// ---------------------------------------------------------------------------
// CTypeHintWalker: the Python forms.

inline const CTypeHintWalker_vtab* OpsOf(CTypeHintWalker* walker) { return HintOps(walker); }

constexpr const char* kNameAndHintNames[] = {"name_node", "hint_node", "is_arg", nullptr};
constexpr const char* kSymInfoNames[] = {"name", "istr", "is_arg", nullptr};
constexpr const char* kCommentNames[] = {"comment", nullptr};
constexpr const char* kArgNames[] = {"arg", nullptr};
constexpr const char* kHintNames[] = {"hint", nullptr};
constexpr const char* kHintAtNames[] = {"hint", "tok_i", nullptr};
constexpr const char* kFuncdefCommentNames[] = {"hint", "tok_i", "funcdef_logical", "is_arg",
                                                nullptr};
constexpr const char* kParseHintNames[] = {"hint", "tok_i", "call_general_node_walker", nullptr};
constexpr const char* kHintErrorNames[] = {"tok_i", "utf8_offset_in_hint", nullptr};

// The one form the table template does not fit: its token index comes back through a
// pointer and goes out in a tuple.
EXTKIT_FASTCALL(TypeHintWalker_FindEndingTypeComment_Py) {
  static const char* const kNames[] = {"node", nullptr};
  static const extkit::Params kParams{"_FindEndingTypeComment", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckInstanceArg(a[0], &gNodeType, "node", false)) {
    return nullptr;
  }
  CTypeHintWalker* w = AsHintWalker(self);
  Py_ssize_t tok_i;
  Ref hint(HintOps(w)->_FindEndingTypeComment(w, a[0], &tok_i));
  if (!hint) return nullptr;
  return Py_BuildValue("(On)", hint.get(), tok_i);
}

#define TREEPROBE_HINT_FORM(op, names, required, doc, ...) \
  TREEPROBE_FORM(CTypeHintWalker_vtab, op, names, required, doc, __VA_ARGS__)

PyMethodDef gTypeHintWalkerMethods[] = {
    TREEPROBE_HINT_FORM(_ProcessNameAndHintNodes, kNameAndHintNames, 3,
                        "_ProcessNameAndHintNodes(name_node, hint_node, is_arg)\n--\n\n"
                        "Pairs a target tree with a hint tree, element by element.",
                        NodeArg(gExpressionType), NodeArg(gExpressionType), kAnyArg),
    TREEPROBE_HINT_FORM(_AddSymInfo, kSymInfoNames, 3,
                        "_AddSymInfo(name, istr, is_arg)\n--\n\n"
                        "Appends one pair to the line being walked.",
                        kAnyArg, kAnyArg, kAnyArg),
    TREEPROBE_HINT_FORM(_GetHintFromComment, kCommentNames, 1,
                        "_GetHintFromComment(comment)\n--\n\n"
                        "The hint text of a type comment, columns kept; None without one.",
                        InstanceArg(PyUnicode_Type)),
    EXTKIT_METHOD_ENTRY("_FindEndingTypeComment", TypeHintWalker_FindEndingTypeComment_Py,
                        "_FindEndingTypeComment(node)\n--\n\n"
                        "(hint, token index) of the comment on the node's last row."),
    TREEPROBE_HINT_FORM(_ProcessArgSpecificComment, kArgNames, 1,
                        "_ProcessArgSpecificComment(arg)\n--\n\n"
                        "Pairs a parameter with the type comment right after it.",
                        InstanceArg(gArgInfoType)),
    TREEPROBE_HINT_FORM(_RewriteFuncdefCommentHint, kHintNames, 1,
                        "_RewriteFuncdefCommentHint(hint)\n--\n\n"
                        "(token texts, offsets) of a def with the signature's types.",
                        InstanceArg(PyUnicode_Type)),
    TREEPROBE_HINT_FORM(_ParseFuncdefCommentHint, kHintAtNames, 2,
                        "_ParseFuncdefCommentHint(hint, tok_i)\n--\n\n"
                        "The def tree of a signature comment.",
                        InstanceArg(PyUnicode_Type), kIndexArg),
    TREEPROBE_HINT_FORM(_ProcessFuncdefComment, kFuncdefCommentNames, 4,
                        "_ProcessFuncdefComment(hint, tok_i, funcdef_logical, is_arg)\n--\n\n"
                        "Records the parameter and return types of a signature comment.",
                        InstanceArg(PyUnicode_Type), kIndexArg, kLineArg, kAnyArg),
    TREEPROBE_HINT_FORM(_ParseHint, kParseHintNames, 3,
                        "_ParseHint(hint, tok_i, call_general_node_walker)\n--\n\n"
                        "The tree of a hint text, or None.",
                        InstanceArg(PyUnicode_Type), kIndexArg, kAnyArg),
    TREEPROBE_HINT_FORM(_RaiseHintSyntaxError, kHintErrorNames, 2,
                        "_RaiseHintSyntaxError(tok_i, utf8_offset_in_hint)\n--\n\n"
                        "Raises the syntax error of a hint inside a comment token.",
                        kIndexArg, kIndexArg),
    TREEPROBE_METHODS_END};

PyMemberDef gTypeHintWalkerMembers[] = {
    {"_fGeneralNodeWalker", Py_T_OBJECT_EX, offsetof(CTypeHintWalker, _fGeneralNodeWalker),
     Py_READONLY, "The node walker that records the names used inside parsed hints."},
    {nullptr, 0, 0, 0, nullptr}};

int MakeHintWalkNames() {
  struct Literal {
    PyObject** slot;
    const char* text;
  };
  const Literal literals[] = {{&H.type_colon, "type:"}, {&H.hash, "#"},
                              {&H.ignore, "ignore"},    {&H.newline, "\n"},
                              {&H.ellipsis, "..."},     {&H.param_a, "a"},
                              {&H.ret, "return"},       {&H.strip, "strip"},
                              {&H.rstrip, "rstrip"},    {&H.splitlines, "splitlines"}};
  for (const Literal& l : literals) {
    if (!*l.slot && !(*l.slot = PyUnicode_InternFromString(l.text))) return -1;
  }
  if (!H.self_bytes && !(H.self_bytes = PyBytes_FromString("self"))) return -1;
  if (!H.cls_bytes && !(H.cls_bytes = PyBytes_FromString("cls"))) return -1;
  if (!H.visitors) {
    Ref visitors(PyTuple_New(4));
    if (!visitors) return -1;
    for (Py_ssize_t i = 0; i < 4; ++i) {
      PyObject* fn = PyCFunction_NewEx(&gHintVisitorDefs[i], nullptr, nullptr);
      if (!fn) return -1;
      PyTuple_SET_ITEM(visitors.get(), i, fn);
    }
    H.visitors = visitors.release();
  }
  return 0;
}

int PublishTypeHintWalker(PyObject* m) {
  if (MakeHintWalkNames() < 0) return -1;
  PyTypeObject& t = gTypeHintWalkerType;
  t.tp_base = &gDispatchWalkerType;
  t.tp_new = TypeHintWalker_tp_new;
  t.tp_init = TypeHintWalker_tp_init;
  t.tp_traverse = TypeHintWalker_tp_traverse;
  t.tp_clear = TypeHintWalker_tp_clear;
  t.tp_dealloc = TypeHintWalker_tp_dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = gTypeHintWalkerMethods;
  t.tp_members = gTypeHintWalkerMembers;
  t.tp_doc = "CTypeHintWalker(version_triple, grammar_file, general_node_walker)\n--\n\n"
             "Records the type hints of one logical line.";
  return extkit::PublishType(m, &t, &kTypeHintWalkerVtab);
}

// ---------------------------------------------------------------------------
// The analyzer: the parser of logical lines and the two walkers over its trees.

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

TREEPROBE_TYPE(gPGenAnalyzerImplType, "CPGenAnalyzerImpl", sizeof(CPGenAnalyzerImpl),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

CPGenAnalyzerImpl_vtab gPGenAnalyzerImplVtab = {};

inline const CPGenAnalyzerImpl_vtab* AnalyzerOps(CPGenAnalyzerImpl* self) {
  return static_cast<const CPGenAnalyzerImpl_vtab*>(self->base.base.vtab);
}
// The analyzer's parser, or null with an AttributeError naming `op` when the analyzer
// was never constructed.
CPGenParserImpl* LineParserOf(CPGenAnalyzerImpl* self, const char* op = "ParseToNode") {
  if (self->_fLogicalParser == Py_None) {
    RaiseNoAttribute(op);
    return nullptr;
  }
  return reinterpret_cast<CPGenParserImpl*>(self->_fLogicalParser);
}

// Replaces the pending exception E by the ValueError that names the line's tokens,
// raised with E's traceback.
void RaiseCouldNotAnalyze(stmtline::CStmtLine* line) {
  PyObject* exc = PyErr_GetRaisedException();
  Ref inner(exc);
  Ref sep(PyUnicode_FromString(" "));
  Ref joined(sep ? PyUnicode_Join(sep.get(), line->fToks) : nullptr);
  Ref inner_repr(joined ? PyObject_Repr(exc) : nullptr);
  if (!inner_repr) {
    _PyErr_ChainExceptions1(inner.release());
    return;
  }
  Ref msg(PyUnicode_FromFormat(
      "Could not analyze logical -- inner exception is %U\n  logical tokens: %U",
      inner_repr.get(), joined.get()));
  Ref wrapped(msg ? PyObject_CallOneArg(PyExc_ValueError, msg.get()) : nullptr);
  PyObject* raiser =
      wrapped ? Lookup(&L.RaiseWithTraceback, "zirkutils.reflect", "RaiseWithTraceback") : nullptr;
  if (!raiser) {
    _PyErr_ChainExceptions1(inner.release());
    return;
  }
  Ref tb(PyException_GetTraceback(exc));
  PyObject* call_args[] = {wrapped.get(), tb ? tb.get() : Py_None};
  Ref r(extkit::CallWhileHandling(exc, raiser, call_args, 2));
  if (r) {
    // The re-raiser returned: raise the ValueError here, with the same traceback.
    if (tb) PyException_SetTraceback(wrapped.get(), tb.get());
    PyException_SetContext(wrapped.get(), inner.release());
    PyErr_SetRaisedException(wrapped.release());
  }
}

PyObject* Analyzer_InspectEmbeddedExpressions(CPGenAnalyzerImpl* self, PyObject* logical,
                                              PyObject* node, int in_async_def,
                                              int first_in_def);

// The walks of steps 3 to 5: the scope facts, the type hints, then the embedded
// expressions.  0, or -1 with an exception set.
int WalkLine(CPGenAnalyzerImpl* self, PyObject* logical, PyObject* tree, int in_async_def,
             const InspectSingleLogicalArgs* opt) {
  const int embedded = extkit::OptGiven(opt, 0) ? opt->in_embedded_expression : 0;
  const int first_in_def = extkit::OptGiven(opt, 1) ? opt->first_in_def : 0;
  PyObject* node = tree ? tree : Py_None;
  if (self->_fNodeWalker == Py_None || self->_fTypeHintWalker == Py_None) {
    RaiseNoAttribute("Walk");
    return -1;
  }
  // An expression line is inspected again with every inspection of its enclosing line,
  // which takes over all of its pairs: what an earlier inspection left in it goes first.
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  if (embedded && !Ref(line->vtab->ClearDerivedInfo(line))) return -1;
  // The scope facts first: the node walker must be idle again before the type-hint
  // walker sends the trees of parsed hints through it.
  auto* nodes = reinterpret_cast<CNodeWalker*>(self->_fNodeWalker);
  if (!Ref(nodes->vtab->Walk(nodes, node, logical))) return -1;
  auto* hints = reinterpret_cast<CDispatchWalker*>(self->_fTypeHintWalker);
  if (!Ref(hints->vtab->Walk(hints, node, logical, first_in_def))) return -1;
  if (embedded) return 0;
  Ref r(AnalyzerOps(self)->_InspectEmbeddedExpressions(self, logical, tree ? tree : Py_None,
                                                       in_async_def, first_in_def));
  return r ? 0 : -1;
}

PyObject* Analyzer_InspectSingleLogical(CPGenAnalyzerImpl* self, PyObject* logical,
                                        int in_async_def, const InspectSingleLogicalArgs* opt) {
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  const int is_comment = PyObject_RichCompareBool(
      line->fType, stmtline::KindObject(stmtline::Kind::kComment), Py_EQ);
  if (is_comment < 0) return nullptr;
  CPGenParserImpl* parser = LineParserOf(self);
  if (!parser) return nullptr;
  Ref tree;
  if (!is_comment) {
    tree = Ref(ParserOps(parser)->ParseToNode(parser, logical, in_async_def));
    if (!tree) return nullptr;
    if (tree.get() == Py_None) Py_RETURN_TRUE;
  }
  const int walked = WalkLine(self, logical, tree.get(), in_async_def, opt);
  if (walked < 0 && !PyErr_ExceptionMatches(PyExc_SyntaxError) &&
      PyErr_ExceptionMatches(PyExc_Exception)) {
    RaiseCouldNotAnalyze(line);
  }
  if (tree) {
    // The tree goes back to the pools on every way out; a pending error outlives it.
    PyObject* pending = PyErr_GetRaisedException();
    Ref d(ParserOps(parser)->DiscardNode(parser, tree.get()));
    if (pending) {
      if (!d) {
        _PyErr_ChainExceptions1(pending);
      } else {
        PyErr_SetRaisedException(pending);
      }
      return nullptr;
    }
    if (!d) return nullptr;
  }
  if (walked < 0) return nullptr;
  Py_RETURN_TRUE;
}

PyObject* Analyzer_InspectEmbeddedExpressions(CPGenAnalyzerImpl* self, PyObject* logical,
                                              PyObject*, int in_async_def, int first_in_def) {
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  Ref exp_lines(PyObject_CallMethod(logical, "GetExpLogicals", nullptr));
  if (!exp_lines) return nullptr;
  Ref seq(PySequence_Fast(exp_lines.get(), "GetExpLogicals must give a sequence"));
  if (!seq) return nullptr;
  PyObject* commented = stmtline::KindObject(stmtline::Kind::kCommentedTypeHint);
  PyObject* stringified = stmtline::KindObject(stmtline::Kind::kStringifiedTypeHint);
  InspectSingleLogicalArgs opt;
  opt.n = 2;
  opt.in_embedded_expression = 1;
  opt.first_in_def = first_in_def;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* exp_obj = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyObject_TypeCheck(exp_obj, gStmtLineClass.type)) {
      extkit::RaiseCannotConvert(exp_obj, gStmtLineClass.type->tp_name);
      return nullptr;
    }
    auto* exp = reinterpret_cast<stmtline::CStmtLine*>(exp_obj);
    const int skip = PyObject_RichCompareBool(exp->fType, commented, Py_EQ);
    if (skip < 0) return nullptr;
    if (skip) continue;
    Ref r(AnalyzerOps(self)->_InspectSingleLogical(self, exp_obj, in_async_def, &opt));
    if (!r) {
      PyObject* parse_error = ParseErrorType();
      if (!parse_error || !PyErr_ExceptionMatches(parse_error)) return nullptr;
      Ref p(PyErr_GetRaisedException());
      Ref cleared(line->vtab->ClearDerivedInfo(line));
      if (!cleared) return nullptr;
      const int is_hint = PyObject_RichCompareBool(exp->fType, stringified, Py_EQ);
      if (is_hint < 0) return nullptr;
      Ref msg(PyUnicode_FromString(is_hint ? "invalid syntax in stringified type hint"
                                           : "invalid syntax"));
      Ref context(msg ? PyObject_GetAttrString(p.get(), "context") : nullptr);
      Ref rec(context ? CreateSyntaxErrorImpl(msg.get(), exp_obj, context.get(), Py_None)
                      : nullptr);
      if (!rec) return nullptr;
      Ref lineno(PyObject_GetAttrString(rec.get(), "lineno"));
      Ref offset(lineno ? PyObject_GetAttrString(rec.get(), "offset") : nullptr);
      Ref text(offset ? PyObject_GetAttrString(rec.get(), "text") : nullptr);
      Ref shift(text ? PyLong_FromLong(exp->fFirstLine - line->fFirstLine) : nullptr);
      Ref shifted(shift ? PyNumber_Add(lineno.get(), shift.get()) : nullptr);
      if (!shifted) return nullptr;
      Ref err(PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg.get(), "<string>",
                                    shifted.get(), offset.get(), text.get()));
      if (err) PyErr_SetObject(PyExc_SyntaxError, err.get());
      return nullptr;
    }
    if (exp->fTypeEquivs != Py_None) {
      Ref pairs(PySequence_Fast(exp->fTypeEquivs, "fTypeEquivs must be a list"));
      if (!pairs) return nullptr;
      for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(pairs.get()); ++k) {
        Ref pair[2];
        if (!extkit::UnpackExactly(PySequence_Fast_GET_ITEM(pairs.get(), k), 2, pair)) {
          return nullptr;
        }
        Ref added(line->vtab->AppendTypeEquiv(line, pair[0].get(), pair[1].get()));
        if (!added) return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}

EXTKIT_FASTCALL(Analyzer_InspectEmbeddedExpressions_Py) {
  static const char* const kNames[] = {"logical", "node", "in_async_def", "first_in_def",
                                       nullptr};
  static const extkit::Params kParams{"_InspectEmbeddedExpressions", kNames, 4};
  PyObject* a[4];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], gStmtLineClass.type, "logical", false)) {
    return nullptr;
  }
  const int in_async_def = PyObject_IsTrue(a[2]);
  if (in_async_def < 0) return nullptr;
  const int first_in_def = PyObject_IsTrue(a[3]);
  if (first_in_def < 0) return nullptr;
  auto* an = reinterpret_cast<CPGenAnalyzerImpl*>(self);
  return AnalyzerOps(an)->_InspectEmbeddedExpressions(an, a[0], a[1], in_async_def,
                                                      first_in_def);
}

// The record of a line whose analysis ended in `message` at its first token; the line is
// left unmarked so that a later scan analyses it again.
PyObject* FailedLineRecord(stmtline::CStmtLine* line, const char* message) {
  Ref msg(PyUnicode_FromString(message));
  Ref ctx(PyLong_FromLong(0));
  if (!msg || !ctx) return nullptr;
  Ref unmark(line->vtab->SetParsed(line, 0));
  if (!unmark) return nullptr;
  return CreateSyntaxErrorImpl(msg.get(), reinterpret_cast<PyObject*>(line), ctx.get(), Py_None);
}

PyObject* Analyzer_AnalyzeSingleLogical(CPGenAnalyzer* base, PyObject* logical, int in_async_def,
                                        const AnalyzeSingleLogicalArgs* opt) {
  auto* self = reinterpret_cast<CPGenAnalyzerImpl*>(base);
  if (logical == Py_None) {
    RaiseNoAttribute("fParsed");
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  if (line->fParsed) Py_RETURN_NONE;
  Ref mark(line->vtab->SetParsed(line, 1));
  if (!mark) return nullptr;
  InspectSingleLogicalArgs inspect;
  inspect.n = 2;
  inspect.first_in_def = extkit::OptGiven(opt, 0) ? opt->first_in_def : 0;
  Ref cleared(line->vtab->ClearDerivedInfo(line));
  Ref r(cleared ? AnalyzerOps(self)->_InspectSingleLogical(self, logical, in_async_def, &inspect)
                : nullptr);
  if (r) Py_RETURN_NONE;
  Ref exc(PyErr_GetRaisedException());
  Ref again(line->vtab->ClearDerivedInfo(line));
  if (!again) {
    _PyErr_ChainExceptions1(exc.release());
    return nullptr;
  }
  PyObject* parse_error = ParseErrorType();
  if (!parse_error) return nullptr;
  if (PyErr_GivenExceptionMatches(exc.get(), parse_error)) {
    Ref context(PyObject_GetAttrString(exc.get(), "context"));
    Ref msg(context ? PyUnicode_FromString("invalid syntax") : nullptr);
    return msg ? CreateSyntaxErrorImpl(msg.get(), logical, context.get(), Py_None) : nullptr;
  }
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_SyntaxError)) return exc.release();
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_RecursionError)) {
    Ref text(PyUnicode_FromString("RecursionError raised in AnalyzeSingleLogical()"));
    Ref printed(text ? PyObject_CallOneArg(S.builtin_print, text.get()) : nullptr);
    if (!printed) return nullptr;
    return FailedLineRecord(line, "Maximum recursion depth exceeded");
  }
  if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  PyObject* reporter =
      Lookup(&L.ReportCurrentException, "zirkutils.reflect", "ReportCurrentException");
  if (!reporter) return nullptr;
  Ref kw(Py_BuildValue("{sO}", "suppress_gui", Py_True));
  Ref empty(PyTuple_New(0));
  if (!kw || !empty) return nullptr;
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(exc.get());
  Ref reported(PyObject_Call(reporter, empty.get(), kw.get()));
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  if (!reported) return nullptr;
  return FailedLineRecord(line, "Could not analyze logical");
}

PyObject* Analyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = PGenAnalyzer_tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenAnalyzerImpl*>(obj);
  self->base.base.vtab = &gPGenAnalyzerImplVtab;
  self->_fLogicalParser = Py_NewRef(Py_None);
  self->_fNodeWalker = Py_NewRef(Py_None);
  self->_fTypeHintWalker = Py_NewRef(Py_None);
  return obj;
}

int Analyzer_tp_init(PyObject* obj, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"version_triple", "grammar_file", "keyword_seq",
                                       "py3_grammar", "hint_grammar_file", nullptr};
  static const extkit::Params kParams{"CPGenAnalyzerImpl", kNames, 1};
  PyObject* a[5];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  auto* self = reinterpret_cast<CPGenAnalyzerImpl*>(obj);
  Ref parser(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&gPGenParserImplType), a[0], a[1] ? a[1] : gDefaultGrammarFile,
      a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_True, nullptr));
  if (!parser) return -1;
  Py_SETREF(self->_fLogicalParser, parser.release());
  Ref nodes(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gNodeWalkerType), a[0]));
  if (!nodes) return -1;
  Py_SETREF(self->_fNodeWalker, Py_NewRef(nodes.get()));
  Ref hints(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gTypeHintWalkerType), a[0],
                                         a[4] ? a[4] : gDefaultGrammarFile, nodes.get(),
                                         nullptr));
  if (!hints) return -1;
  Py_SETREF(self->_fTypeHintWalker, hints.release());
  return 0;
}

using AnalyzerGc =
    extkit::GcFields<&CPGenAnalyzerImpl::_fLogicalParser, &CPGenAnalyzerImpl::_fNodeWalker,
                     &CPGenAnalyzerImpl::_fTypeHintWalker>;

PyMemberDef gPGenAnalyzerImplMembers[] = {
    {"_fNodeWalker", Py_T_OBJECT_EX, offsetof(CPGenAnalyzerImpl, _fNodeWalker), Py_READONLY,
     nullptr},
    {"_fTypeHintWalker", Py_T_OBJECT_EX, offsetof(CPGenAnalyzerImpl, _fTypeHintWalker),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

EXTKIT_FASTCALL(Analyzer_InspectSingleLogical_Py) {
  static const char* const kNames[] = {"logical", "in_async_def", "in_embedded_expression",
                                       "first_in_def", nullptr};
  static const extkit::Params kParams{"_InspectSingleLogical", kNames, 2};
  PyObject* a[4];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], gStmtLineClass.type, "logical", false)) {
    return nullptr;
  }
  int flags[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (a[i + 1] && (flags[i] = PyObject_IsTrue(a[i + 1])) < 0) return nullptr;
  }
  InspectSingleLogicalArgs opt;
  opt.n = 2;
  opt.in_embedded_expression = flags[1];
  opt.first_in_def = flags[2];
  auto* an = reinterpret_cast<CPGenAnalyzerImpl*>(self);
  return AnalyzerOps(an)->_InspectSingleLogical(an, a[0], flags[0], &opt);
}

EXTKIT_FASTCALL(Analyzer_AnalyzeSingleLogical_Py) {
  static const char* const kNames[] = {"logical", "in_async_def", "first_in_def", nullptr};
  static const extkit::Params kParams{"AnalyzeSingleLogical", kNames, 2};
  PyObject* a[3];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  const int in_async_def = PyObject_IsTrue(a[1]);
  if (in_async_def < 0) return nullptr;
  AnalyzeSingleLogicalArgs opt;
  if (a[2]) {
    opt.n = 1;
    if ((opt.first_in_def = PyObject_IsTrue(a[2])) < 0) return nullptr;
  }
  return Analyzer_AnalyzeSingleLogical(reinterpret_cast<CPGenAnalyzer*>(self), a[0],
                                       in_async_def, &opt);
}

EXTKIT_FASTCALL(Analyzer_ParseToNode_Py) {
  static const char* const kNames[] = {"logical", "in_async_def", nullptr};
  static const extkit::Params kParams{"ParseToNode", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], gStmtLineClass.type, "logical", true)) {
    return nullptr;
  }
  const int in_async_def = PyObject_IsTrue(a[1]);
  if (in_async_def < 0) return nullptr;
  CPGenParserImpl* p = LineParserOf(reinterpret_cast<CPGenAnalyzerImpl*>(self));
  return p ? ParserOps(p)->ParseToNode(p, a[0], in_async_def) : nullptr;
}

EXTKIT_FASTCALL(Analyzer_ParseTokenListToNode_Py) {
  static const char* const kNames[] = {"logical", "in_async_def", nullptr};
  static const extkit::Params kParams{"ParseTokenListToNode", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyList_Type, "logical", true)) {
    return nullptr;
  }
  const int in_async_def = PyObject_IsTrue(a[1]);
  if (in_async_def < 0) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  CPGenParserImpl* p =
      LineParserOf(reinterpret_cast<CPGenAnalyzerImpl*>(self), "ParseTokenListToNode");
  return p ? ParserOps(p)->ParseTokenListToNode(p, a[0], in_async_def) : nullptr;
}

EXTKIT_FASTCALL(Analyzer_GetTypeParameterNodes_Py) {
  static const char* const kNames[] = {"toks", nullptr};
  static const extkit::Params kParams{"GetTypeParameterNodes", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) ||
      !extkit::CheckExactArg(a[0], &PyTuple_Type, "toks", true)) {
    return nullptr;
  }
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  CPGenParserImpl* p =
      LineParserOf(reinterpret_cast<CPGenAnalyzerImpl*>(self), "GetTypeParameterNodes");
  return p ? ParserOps(p)->GetTypeParameterNodes(p, a[0]) : nullptr;
}

PyMethodDef gPGenAnalyzerImplMethods[] = {
    EXTKIT_METHOD_ENTRY("_InspectSingleLogical", Analyzer_InspectSingleLogical_Py,
                        "_InspectSingleLogical(logical, in_async_def, "
                        "in_embedded_expression=False, first_in_def=False)\n--\n\n"
                        "Parses and walks one logical line; True."),
    EXTKIT_METHOD_ENTRY("AnalyzeSingleLogical", Analyzer_AnalyzeSingleLogical_Py,
                        "AnalyzeSingleLogical(logical, in_async_def, first_in_def=False)\n--\n\n"
                        "Analyses one logical line; None, or a SyntaxError describing why it "
                        "failed."),
    EXTKIT_METHOD_ENTRY("_InspectEmbeddedExpressions", Analyzer_InspectEmbeddedExpressions_Py,
                        "_InspectEmbeddedExpressions(logical, node, in_async_def, "
                        "first_in_def)\n--\n\n"
                        "Inspects the expression lines embedded in a logical line."),
    EXTKIT_METHOD_ENTRY("ParseToNode", Analyzer_ParseToNode_Py,
                        "ParseToNode(logical, in_async_def)\n--\n\n"
                        "The syntax tree of a logical line, or None."),
    EXTKIT_METHOD_ENTRY("ParseTokenListToNode", Analyzer_ParseTokenListToNode_Py,
                        "ParseTokenListToNode(logical, in_async_def)\n--\n\n"
                        "The syntax tree of a list of token texts, or None."),
    EXTKIT_METHOD_ENTRY("GetTypeParameterNodes", Analyzer_GetTypeParameterNodes_Py,
                        "GetTypeParameterNodes(toks)\n--\n\n"
                        "The CTypeParameter nodes of a line's type-parameter list."),
    TREEPROBE_METHODS_END};

void FillDerivedAnalyzerTables() {
  CPGenParserImpl_vtab& p = gPGenParserImplVtab;
  static_cast<CPGenAnalyzer_vtab&>(p) = gPGenAnalyzerVtab;
  p.convert = Parser_convert;
  p._BuildClsForStateList = Parser_BuildClsForStateList;
  p.DiscardNode = Parser_DiscardNode;
  p.ParseToNode = Parser_ParseToNode;
  p.ParseToksToNode = Parser_ParseToksToNode;
  p._ParseToksToNodeImpl = Parser_ParseToksToNodeImpl;
  p._FindNextNonSkipIndex = Parser_FindNextNonSkipIndex;
  p._FindNextNonSkipToken = Parser_FindNextNonSkipToken;
  p._FindPrevNonSkipIndex = Parser_FindPrevNonSkipIndex;
  p._FindPrevNonSkipToken = Parser_FindPrevNonSkipToken;
  p._NonNestedFindTokenIndex = Parser_NonNestedFindTokenIndex;
  p._IsAfterVarArgsArgumentDecl = Parser_IsAfterVarArgsArgumentDecl;
  p._IsStarExpressionInIndex = Parser_IsStarExpressionInIndex;
  p._RaiseParseError = Parser_RaiseParseError;
  p.ParseTokenListToNode = Parser_ParseTokenListToNode;
  p._AddTokenList = Parser_AddTokenList;
  p._ShouldSkipSlash = Parser_ShouldSkipSlash;
  p._ParseSpecialCases = Parser_ParseSpecialCases;
  p._RemoveSpecialCasedStarPrefixes = Parser_RemoveSpecialCasedStarPrefixes;
  p._ParseSpecialCaseParenthesizedWith = Parser_ParseSpecialCaseParenthesizedWith;
  p._ParseSpecialCaseExceptStar = Parser_ParseSpecialCaseExceptStar;
  p._ParseSpecialCaseWithTypeParameter = Parser_ParseSpecialCaseWithTypeParameter;
  p._NodesForTypeParameters = Parser_NodesForTypeParameters;
  p._CreateSingleTypeParameterNode = Parser_CreateSingleTypeParameterNode;
  p._ParseSliceOfToksToNode = Parser_ParseSliceOfToksToNode;
  p.GetTypeParameterNodes = Parser_GetTypeParameterNodes;

  CPGenAnalyzerImpl_vtab& a = gPGenAnalyzerImplVtab;
  static_cast<CPGenAnalyzer_vtab&>(a) = gPGenAnalyzerVtab;
  a.AnalyzeSingleLogical = Analyzer_AnalyzeSingleLogical;
  a._InspectSingleLogical = Analyzer_InspectSingleLogical;
  a._InspectEmbeddedExpressions = Analyzer_InspectEmbeddedExpressions;
}

PyMethodDef gPendingFunctions[] = {
    EXTKIT_METHOD_ENTRY("CreateSyntaxError", Py_CreateSyntaxError,
                        "CreateSyntaxError(msg, logical, context, pos_info_in_tok=None)\n--\n\n"
                        "The SyntaxError record of a failure at a token of a logical line."),
    EXTKIT_METHOD_ENTRY("DropSimpleParens", Py_DropSimpleParens,
                        "DropSimpleParens(node)\n--\n\n"
                        "The node inside redundant parentheses around one expression."),
    TREEPROBE_METHODS_END};

// ---------------------------------------------------------------------------
// Loading: names and constants.

int MakeNames() {
#define TREEPROBE_INTERN(n) \
  if (!S.n && !(S.n = PyUnicode_InternFromString(#n))) return -1;
  TREEPROBE_NAMES(TREEPROBE_INTERN)
#undef TREEPROBE_INTERN
  struct Literal {
    PyObject** slot;
    const char* text;
  };
  const Literal literals[] = {
      {&S.empty, ""},     {&S.comma, ","},      {&S.colon, ":"},         {&S.equal, "="},
      {&S.star, "*"},     {&S.doublestar, "**"}, {&S.slash, "/"},         {&S.lpar, "("},
      {&S.rpar, ")"},     {&S.lsqb, "["},        {&S.lbrace, "{"},        {&S.dot, "."},
      {&S.rarrow, "->"},  {&S.colonequal, ":="}, {&S.kw_as, "as"},        {&S.kw_async, "async"},
      {&S.kw_await, "await"}, {&S.kw_from, "from"},   {&S.kw_import, "import"},
      {&S.plus, "+"},        {&S.minus, "-"},         {&S.tilde, "~"},
      {&S.depth_too_great, "depth too great"}};
  for (const Literal& l : literals) {
    if (!*l.slot && !(*l.slot = PyUnicode_InternFromString(l.text))) return -1;
  }
  if (!S.aug_ops) {
    Ref ops(Py_BuildValue("(ssssssssssss)", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=",
                          ">>=", "**=", "//="));
    if (!ops || !(S.aug_ops = PyFrozenSet_New(ops.get()))) return -1;
  }
  return 0;
}

int ReadBuiltins() {
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return -1;
  struct Entry {
    PyObject** slot;
    const char* name;
  };
  const Entry entries[] = {{&gBuiltinId, "id"},
                           {&S.builtin_print, "print"},
                           {&gBuiltinEnumerate, "enumerate"},
                           {&gBuiltinSuper, "super"},
                           {&gBuiltinMax, "max"}};
  for (const Entry& e : entries) {
    Py_XSETREF(*e.slot, PyObject_GetAttrString(builtins.get(), e.name));
    if (!*e.slot) return -1;
  }
  Py_XSETREF(gVersion30, Py_BuildValue("(ii)", 3, 0));
  Py_XSETREF(gVersion37, Py_BuildValue("(ii)", 3, 7));
  return gVersion30 && gVersion37 ? 0 : -1;
}

int PublishExports(PyObject* m) {
  if (extkit::Export(m, kFinishedWithNodeImpl, FinishedWithNodeImpl) < 0) return -1;
  return extkit::Export(m, kIsTupleLiteralNode, IsTupleLiteralNode);
}

// ---------------------------------------------------------------------------
// Loading: the 71 classes, in their fixed order.

int PublishNodeClass(PyObject* m, PyTypeObject& type, PyTypeObject& base, const CNode_vtab* vtab,
                     newfunc tp_new, PyMethodDef* methods, const char* doc,
                     reprfunc repr = nullptr) {
  type.tp_base = &base;
  type.tp_new = tp_new;
  type.tp_init = Node_tp_init;
  type.tp_dealloc = Node_tp_dealloc;
  type.tp_traverse = NodeGc::Traverse;
  type.tp_clear = Node_tp_clear;
  type.tp_methods = methods;
  type.tp_doc = doc;
  if (repr) type.tp_repr = repr;
  return extkit::PublishType(m, &type, vtab);
}

#define TREEPROBE_NODE_CLASS(type, base, vtab, methods, doc) \
  PublishNodeClass(m, type, base, &vtab, Node_tp_new<&vtab>, methods, doc)

int PublishFactory(PyObject* m) {
  PyTypeObject& t = gNodeFactoryType;
  t.tp_new = NodeFactory_tp_new;
  t.tp_init = NodeFactory_tp_init;
  t.tp_traverse = NodeFactoryGc::Traverse;
  t.tp_clear = NodeFactoryGc::Clear;
  t.tp_dealloc = NodeFactoryGc::Dealloc;
  t.tp_members = gNodeFactoryMembers;
  t.tp_doc =
      "CNodeFactory(gram, cls_for_nodetype, keywords, tok_number2name, op_text2number)\n--\n\n"
      "Makes and recycles the nodes of the parser driver.";
  return extkit::PublishType(m, &t, &kNodeFactoryVtab);
}

int PublishMatchCaseParser(PyObject* m) {
  PyTypeObject& t = gMatchCaseStatementParserType;
  t.tp_new = Mc_tp_new;
  t.tp_init = Mc_tp_init;
  t.tp_traverse = McGc::Traverse;
  t.tp_clear = McGc::Clear;
  t.tp_dealloc = McGc::Dealloc;
  t.tp_members = gMatchCaseStatementParserMembers;
  t.tp_methods = gMatchCaseStatementParserMethods;
  t.tp_doc = "CMatchCaseStatementParser(pgen_parser)\n--\n\n"
             "Parses match and case headers and their patterns.";
  return extkit::PublishType(m, &t, &kMatchCaseStatementParserVtab);
}

int PublishParser(PyObject* m) {
  PyTypeObject& t = gPGenParserImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Parser_tp_new;
  t.tp_init = Parser_tp_init;
  t.tp_traverse = ParserGc::Traverse;
  t.tp_clear = ParserGc::Clear;
  t.tp_dealloc = ParserGc::Dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_getset = gPGenParserImplGetSet;
  t.tp_methods = gPGenParserImplMethods;
  t.tp_doc =
      "CPGenParserImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True)\n--\n\nThe logical-line parser.";
  return extkit::PublishType(m, &t, &gPGenParserImplVtab);
}

int PublishAnalyzer(PyObject* m) {
  PyTypeObject& t = gPGenAnalyzerImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Analyzer_tp_new;
  t.tp_init = Analyzer_tp_init;
  t.tp_traverse = AnalyzerGc::Traverse;
  t.tp_clear = AnalyzerGc::Clear;
  t.tp_dealloc = AnalyzerGc::Dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_members = gPGenAnalyzerImplMembers;
  t.tp_methods = gPGenAnalyzerImplMethods;
  t.tp_doc =
      "CPGenAnalyzerImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True, hint_grammar_file=kPy3DefaultGrammar)\n--\n\n"
      "The analyzer of logical lines.";
  return extkit::PublishType(m, &t, &gPGenAnalyzerImplVtab);
}

int PublishClasses(PyObject* m) {
  gNodeClassInfoType.tp_new = ClassInfo_tp_new;
  gNodeClassInfoType.tp_init = ClassInfo_tp_init;
  gNodeClassInfoType.tp_dealloc = ClassInfo_tp_dealloc;
  gNodeClassInfoType.tp_traverse = ClassInfoGc::Traverse;
  gNodeClassInfoType.tp_clear = ClassInfo_tp_clear;
  gNodeClassInfoType.tp_doc =
      "CNodeClassInfo(cls, nodetype, name)\n--\n\n"
      "The record of one grammar state or token: its node class, number and name, and the\n"
      "free list of the nodes made for it.";
  if (extkit::PublishType(m, &gNodeClassInfoType, nullptr) < 0) return -1;

  gNodeType.tp_members = gNodeMembers;
  gNodeType.tp_repr = NodeRepr;
  if (PublishNodeClass(m, gNodeType, PyBaseObject_Type, &kNodeVtab, Node_tp_new<&kNodeVtab>,
                       gNodeMethods,
                       "CNode(cls_info=None)\n--\n\n"
                       "A node of the syntax tree of one logical line.") < 0 ||
      TREEPROBE_NODE_CLASS(gExpressionType, gNodeType, kExpressionVtab, gExpressionMethods,
                           "An expression node, with its sub-expressions.") < 0 ||
      TREEPROBE_NODE_CLASS(gAtomType, gExpressionType, kAtomVtab, gAtomMethods,
                           "A bracketed form, a display or a run of strings.") < 0 ||
      PublishNodeClass(m, gTrailerType, gNodeType, &kTrailerVtab, Node_tp_new<&kTrailerVtab>,
                       gTrailerMethods, "An attribute, call or subscription trailer.",
                       Trailer_tp_repr) < 0 ||
      TREEPROBE_NODE_CLASS(gOperatorExpressionType, gExpressionType, kOperatorExpressionVtab,
                           gOperatorExpressionMethods,
                           "A chain of terms joined by operators of one level, or not T.") < 0 ||
      PublishNodeClass(m, gAtomWithTrailersType, gExpressionType, &kAtomWithTrailersVtab,
                       Node_tp_new<&kAtomWithTrailersVtab>, gAtomWithTrailersMethods,
                       "An atom followed by trailers.", AtomWithTrailers_tp_repr) < 0 ||
      TREEPROBE_NODE_CLASS(gAtomExprType, gAtomWithTrailersType, kAtomExprVtab,
                           gAtomExprMethods, "An optional await, an atom and its trailers.") < 0) {
    return -1;
  }

  // CPGenAnalyzer derives from llparse's NodeConverter, whose table starts its own.
  if (llparse::ImportNodeConverter(gNodeConverterClass) < 0) return -1;
  static_cast<llparse::NodeConverter_vtab&>(gPGenAnalyzerVtab) = *gNodeConverterClass.methods;
  gPGenAnalyzerVtab.AnalyzeSingleLogical = PGenAnalyzer_AnalyzeSingleLogical;
  FillDerivedAnalyzerTables();
  gPGenAnalyzerType.tp_base = gNodeConverterClass.type;
  gPGenAnalyzerType.tp_new = PGenAnalyzer_tp_new;
  gPGenAnalyzerType.tp_init = PGenAnalyzer_tp_init;
  gPGenAnalyzerType.tp_getset = gPGenAnalyzerGetSet;
  gPGenAnalyzerType.tp_methods = gPGenAnalyzerMethods;
  gPGenAnalyzerType.tp_doc =
      "CPGenAnalyzer(py3)\n--\n\nThe analyzer interface: one call per logical line.";
  if (extkit::PublishType(m, &gPGenAnalyzerType, &gPGenAnalyzerVtab) < 0) return -1;

  if (PublishNodeToTextConverter(m) < 0 ||
      PublishFactory(m) < 0) {
    return -1;
  }

  if (TREEPROBE_NODE_CLASS(gStmtType, gNodeType, kNodeVtab, nullptr, "A statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gIfElseExpressionType, gExpressionType, kExpressionVtab, nullptr,
                           "A conditional expression: E if C else E.") < 0 ||
      TREEPROBE_NODE_CLASS(gStarExpressionType, gExpressionType, kStarExpressionVtab,
                           gStarExpressionMethods, "A starred expression: * expr.") < 0) {
    return -1;
  }

  gAsNameType.tp_new = AsName_tp_new;
  gAsNameType.tp_dealloc = AsName_tp_dealloc;
  gAsNameType.tp_doc = "One imported name as written and its alias.";
  if (extkit::PublishType(m, &gAsNameType, nullptr) < 0 ||
      TREEPROBE_NODE_CLASS(gImportNamesStmtType, gNodeType, kNodeVtab, gImportNamesMethods,
                           "An import statement: import a.b as c, d.") < 0 ||
      TREEPROBE_NODE_CLASS(gFromImportStmtType, gNodeType, kNodeVtab, gFromImportMethods,
                           "A from-import statement: from ..pkg import x as y.") < 0) {
    return -1;
  }

  gArgInfoType.tp_new = ArgInfo_tp_new;
  gArgInfoType.tp_init = ArgInfo_tp_init;
  gArgInfoType.tp_dealloc = ArgInfo_tp_dealloc;
  gArgInfoType.tp_traverse = ArgInfoGc::Traverse;
  gArgInfoType.tp_clear = ArgInfo_tp_clear;
  gArgInfoType.tp_getset = gArgInfoGetSet;
  gArgInfoType.tp_doc =
      "Plain data object for a single argument; used both for defining argument lists and\n"
      "for used (call) argument lists.";
  if (extkit::PublishType(m, &gArgInfoType, nullptr) < 0) return -1;

  if (TREEPROBE_NODE_CLASS(gSingleUsedArgumentNodeType, gNodeType, kSingleUsedArgumentVtab,
                           gSingleUsedArgumentMethods,
                           "One call argument of more than one item.") < 0 ||
      TREEPROBE_NODE_CLASS(gFunctionParameterDefType, gNodeType, kFunctionParameterDefVtab,
                           gFunctionParameterDefMethods,
                           "An annotated parameter, or a Python 2 tuple parameter.") < 0 ||
      TREEPROBE_NODE_CLASS(gDefiningArglistNodeType, gNodeType, kNodeVtab, nullptr,
                           "The parameter list of a def or lambda.") < 0 ||
      TREEPROBE_NODE_CLASS(gUsedArglistNodeType, gNodeType, kNodeVtab, nullptr,
                           "The arguments of a call.") < 0 ||
      TREEPROBE_NODE_CLASS(gParametersNodeType, gNodeType, kNodeVtab, nullptr,
                           "The bracketed parameters of a def.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassdefStmtType, gStmtType, kClassdefStmtVtab, gClassdefStmtMethods,
                           "A class header.") < 0 ||
      TREEPROBE_NODE_CLASS(gFuncdefStmtType, gStmtType, kFuncdefStmtVtab, gFuncdefStmtMethods,
                           "A def header.") < 0 ||
      TREEPROBE_NODE_CLASS(gIfStmtType, gStmtType, kTestExpressionStmtVtab,
                           gTestExpressionStmtMethods, "An if, elif or else header.") < 0 ||
      TREEPROBE_NODE_CLASS(gMatchStmtType, gStmtType, kTestExpressionStmtVtab,
                           gTestExpressionStmtMethods, "A match header.") < 0 ||
      TREEPROBE_NODE_CLASS(gCaseStmtType, gStmtType, kCaseStmtVtab, gCaseStmtMethods,
                           "A case clause header.") < 0 ||
      TREEPROBE_NODE_CLASS(gPatternNodeType, gNodeType, kNodeVtab, nullptr,
                           "A case pattern of more than one token.") < 0 ||
      TREEPROBE_NODE_CLASS(gSequencePatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A sequence pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gMappingPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A mapping pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassArgumentPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A keyword argument of a class pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A class pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gDelStmtType, gStmtType, kDelStmtVtab, gDelStmtMethods,
                           "A del statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gSingleDecoratorType, gNodeType, kSingleDecoratorVtab, nullptr,
                           "One decorator line.") < 0 ||
      TREEPROBE_NODE_CLASS(gDottedNameType, gExpressionType, kExpressionVtab, nullptr,
                           "A dotted name: a.b.c.") < 0 ||
      TREEPROBE_NODE_CLASS(gMultipleDecoratorsType, gNodeType, kNodeVtab, nullptr,
                           "Several decorators.") < 0 ||
      TREEPROBE_NODE_CLASS(gLambdaExprType, gExpressionType, kLambdaExprVtab, nullptr,
                           "A lambda expression.") < 0 ||
      TREEPROBE_NODE_CLASS(gGlobalStmtType, gStmtType, kNameListStmtVtab, gNameListStmtMethods,
                           "A global statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gNonlocalStmtType, gStmtType, kNameListStmtVtab,
                           gNameListStmtMethods, "A nonlocal statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gForStmtType, gStmtType, kForStmtVtab, gForStmtMethods,
                           "A for header.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithStmtType, gStmtType, kWithStmtVtab, nullptr,
                           "A with header.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithItemType, gNodeType, kWithItemVtab, nullptr,
                           "A with item with its target: expr as target.") < 0 ||
      TREEPROBE_NODE_CLASS(gPassStmtType, gStmtType, kNodeVtab, nullptr,
                           "A pass statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gExceptClauseType, gNodeType, kExceptClauseVtab, nullptr,
                           "An except clause with its exception type.") < 0 ||
      TREEPROBE_NODE_CLASS(gExprStmtType, gStmtType, kExprStmtVtab, gExprStmtMethods,
                           "An assignment, augmented or annotated assignment.") < 0 ||
      TREEPROBE_NODE_CLASS(gAnnotatedAssignNodeType, gNodeType, kAnnotatedAssignVtab,
                           gAnnotatedAssignMethods,
                           "The annotation part of an annotated assignment.") < 0 ||
      TREEPROBE_NODE_CLASS(gBinaryOpType, gNodeType, kNodeVtab, nullptr,
                           "A binary operation.") < 0 ||
      TREEPROBE_NODE_CLASS(gTestExprType, gExpressionType, kExpressionVtab, nullptr,
                           "A test expression.") < 0 ||
      TREEPROBE_NODE_CLASS(gReturnStmtType, gStmtType, kReturnStmtVtab, gReturnStmtMethods,
                           "A return statement with its value.") < 0 ||
      TREEPROBE_NODE_CLASS(gYieldExprType, gExpressionType, kYieldExprVtab, gYieldExprMethods,
                           "A yield expression with its value.") < 0 ||
      TREEPROBE_NODE_CLASS(gYieldArgType, gNodeType, kYieldArgVtab, gYieldArgMethods,
                           "The argument of yield from.") < 0 ||
      TREEPROBE_NODE_CLASS(gTestListStarExprType, gExpressionType, kTestListStarExprVtab,
                           gTestListStarExprMethods,
                           "A comma-separated expression list, or an element and its "
                           "comprehension clause.") < 0 ||
      TREEPROBE_NODE_CLASS(gNameLiteralType, gExpressionType, kExpressionVtab, nullptr,
                           "A name leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gKeywordLiteralType, gExpressionType, kExpressionVtab, nullptr,
                           "A keyword leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gCompForNodeType, gNodeType, kCompForNodeVtab, gCompForNodeMethods,
                           "One for clause of a comprehension.") < 0 ||
      TREEPROBE_NODE_CLASS(gListmakerNodeType, gNodeType, kListmakerNodeVtab,
                           gListmakerNodeMethods,
                           "The contents of a list display of the 2.7 grammar.") < 0 ||
      TREEPROBE_NODE_CLASS(gPowerType, gAtomWithTrailersType, kPowerVtab, gPowerMethods,
                           "The exponent form; under the 2.7 grammar also the trailers.") < 0 ||
      TREEPROBE_NODE_CLASS(gNumberLiteralType, gExpressionType, kNumberLiteralVtab,
                           gNumberLiteralMethods, "A number leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gStringLiteralType, gExpressionType, kStringLiteralVtab,
                           gStringLiteralMethods, "A string leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gFactorExprType, gExpressionType, kFactorExprVtab, gFactorExprMethods,
                           "A unary +, - or ~ and its operand.") < 0 ||
      TREEPROBE_NODE_CLASS(gNamedExprType, gExpressionType, kNamedExprVtab, gNamedExprMethods,
                           "An assignment expression: name := value.") < 0 ||
      TREEPROBE_NODE_CLASS(gTypeParameterType, gNodeType, kTypeParameterVtab,
                           gTypeParameterMethods, "One type parameter.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithTypeParametersType, gStmtType, kNodeVtab,
                           gWithTypeParametersMethods,
                           "A def or class header with a type-parameter list.") < 0 ||
      TREEPROBE_NODE_CLASS(gTypeAliasStmtType, gStmtType, kTypeAliasStmtVtab,
                           gTypeAliasStmtMethods, "A type alias statement.") < 0) {
    return -1;
  }

  return PublishNodeWalker(m) < 0 || PublishDispatchWalker(m) < 0 ||
                 PublishMatchCaseParser(m) < 0 || PublishParser(m) < 0 ||
                 PublishTypeHintWalker(m) < 0 || PublishAnalyzer(m) < 0
             ? -1
             : 0;
}
#undef TREEPROBE_NODE_CLASS

// ---------------------------------------------------------------------------
// Loading: what other modules publish.

// A builtin or standard-library class, checked to be a type only.
int ImportAnyType(const char* module_name, const char* class_name, PyTypeObject** out) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return -1;
  Ref cls(PyObject_GetAttrString(module.get(), class_name));
  if (!cls) return -1;
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return -1;
  }
  *out = reinterpret_cast<PyTypeObject*>(cls.release());
  return 0;
}

int ImportTypes() {
  ImportedTypes& t = gTypes;
  using symrec::kModuleName;
  if (ImportAnyType("builtins", "type", &t.type) < 0 ||
      ImportAnyType("builtins", "bool", &t.bool_) < 0 ||
      ImportAnyType("builtins", "complex", &t.complex) < 0 ||
      ImportAnyType("array", "array", &t.array) < 0 || llparse::ImportParser(t.parser) < 0 ||
      octetbuf::ImportClasses(t.writer, t.reader) < 0 || textkit::ImportShared() < 0 ||
      quickget::ImportShared() < 0 ||
      t.scanner.Bind(srccodetools::kModuleName, "CNonNestedScanner") < 0 ||
      t.arg_text_info.Bind(srccodetools::kModuleName, "CArgTextInfo") < 0 ||
      destroyable::ImportShared() < 0 ||
      t.single_resolved.Bind(kModuleName, "CSingleResolvedInfo") < 0 ||
      symrec::ImportShared() < 0 || t.fully_scoped.Bind(kModuleName, "CFullyScopedName") < 0 ||
      t.unpacked_class_info.Bind(kModuleName, "CUnpackedClassInfo") < 0 ||
      t.def_info.Bind(kModuleName, "CDefInfo") < 0 ||
      t.kind_filter.Bind(kModuleName, "CKindFilter") < 0 ||
      t.builtin_type_names.Bind(kModuleName, "_CBuiltinTypeNames") < 0 ||
      t.expr_ops.Bind(kModuleName, "_CExprOps") < 0 ||
      t.unpacked_decl_type_param.Bind(kModuleName, "CUnpackedDeclTypeParam") < 0 ||
      t.packed_ops.Bind(kModuleName, "_CPackedOps") < 0 ||
      t.place_memo.Bind(placememo::kModuleName, "CPlaceMemo") < 0) {
    return -1;
  }
  return gStmtLineClass.Bind(stmtline::kModuleName, "CStmtLine");
}

int ImportVariables() {
  using extkit::Import;
  using symrec::kModuleName;
#define TREEPROBE_IMPORT_SYMREC(name) \
  if (Import(kModuleName, symrec::k##name, gSymrec.name) < 0) return -1;
  SYMREC_OBJECT_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  SYMREC_SSIZE_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  SYMREC_KIND_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  TREEPROBE_IMPORT_SYMREC(builtintypenames)
  TREEPROBE_IMPORT_SYMREC(exprops)
  TREEPROBE_IMPORT_SYMREC(packedops)
#undef TREEPROBE_IMPORT_SYMREC
  // scopenameops came with symrec's shared family.
  return stmtline::ImportKinds();
}

// The 25 functions in their table order; those that the shared families bind already
// are imported again here, so that a missing or changed entry fails this module's load.
int ImportFunctions() {
  using extkit::Import;
  ImportedFunctions& f = gFunctions;
  textkit::Utf8Concat5_fn* utf8_concat5;
  textkit::AsStr_fn* as_str;
  textkit::_NonInlineUcs4CharAtUtf8Pos_fn* ucs4_at;
  textkit::IsUtf8LeadByte_fn* is_lead;
  quickget::_FindStringEndNonNested_fn* string_end;
  symrec::ParentAndLeafScopeNames_fn* parent_and_leaf;
  symrec::ParentScopeName_fn* parent;
  symrec::RemoveAllScopeNameSubscripts_fn* remove_subscripts;
  symrec::_NonInlineNextNonNestedUtf8PtrIndex_fn* next_index;
  symrec::FullyScopedNameWithScope_fn* fully_scoped;
  symrec::NormalizedScope_fn* normalized;
  symrec::Scope_fn* scope;
  const char* tk = textkit::kModuleName;
  const char* qg = quickget::kModuleName;
  const char* sr = symrec::kModuleName;
  const char* sl = stmtline::kModuleName;
  if (Import(tk, textkit::kUtf8Concat5, utf8_concat5) < 0 ||
      Import(tk, textkit::kAsStr, as_str) < 0 ||
      Import(tk, textkit::kAsUtf8, f.AsUtf8) < 0 ||
      Import(tk, textkit::kBytesForInteger, f.BytesForInteger) < 0 ||
      Import(tk, textkit::k_NonInlineUcs4CharAtUtf8Pos, ucs4_at) < 0 ||
      Import(tk, textkit::kUtf8Len, f.Utf8Len) < 0 ||
      Import(tk, textkit::kIsUtf8LeadByte, is_lead) < 0 ||
      Import(tk, textkit::kTextPosInfo, f.TextPosInfo) < 0 ||
      Import(qg, quickget::k_FindStringEndNonNested, string_end) < 0 ||
      Import(qg, quickget::kGetTokenType, f.GetTokenType) < 0 ||
      Import(sr, symrec::kBuildLiteralInfo, f.BuildLiteralInfo) < 0 ||
      Import(sr, symrec::kEncodeStringLiteral, f.EncodeStringLiteral) < 0 ||
      Import(sr, symrec::kGetInstanceNameForClass, f.GetInstanceNameForClass) < 0 ||
      Import(sr, symrec::kObjectForStringLiteral, gObjectForStringLiteral) < 0 ||
      Import(sr, symrec::kParentAndLeafScopeNames, parent_and_leaf) < 0 ||
      Import(sr, symrec::kParentScopeName, parent) < 0 ||
      Import(sr, symrec::kRemoveAllScopeNameSubscripts, remove_subscripts) < 0 ||
      Import(sr, symrec::kSplitTrailers, f.SplitTrailers) < 0 ||
      Import(sr, symrec::kBuildArgInfo, f.BuildArgInfo) < 0 ||
      Import(sr, symrec::k_NonInlineNextNonNestedUtf8PtrIndex, next_index) < 0 ||
      Import(sr, symrec::kFullyScopedNameWithScope, fully_scoped) < 0 ||
      Import(sr, symrec::kNormalizedScope, normalized) < 0 ||
      Import(sr, symrec::kScope, scope) < 0 ||
      Import(sl, stmtline::kFindMatchOrCaseType, f.FindMatchOrCaseType) < 0) {
    return -1;
  }
  return Import(sl, stmtline::kNonNestedFindTokenIndex, f.NonNestedFindTokenIndex);
}

int BindInlineForms(PyObject* m) {
  using extkit::AddMethods;
  using extkit::BindInlineFunctions;
  if (BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0 ||
      AddMethods(symrec::gShared.scope.type, symrec::gScopeInlineMethodDefs) < 0 ||
      AddMethods(gTypes.place_memo.type, placememo::gInlineMethodDefs) < 0) {
    return -1;
  }
  return BindInlineFunctions(m, gInlineFunctionDefs, kModuleName);
}

// ---------------------------------------------------------------------------
// Loading: the Python-level imports, the constants and the class attributes.

// `from <package> import <name>`: the package's attribute, else the loaded module of
// the full name.
PyObject* ImportFrom(const char* package, const char* name) {
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj) return nullptr;
  Ref fromlist(PyTuple_Pack(1, name_obj.get()));
  if (!fromlist) return nullptr;
  Ref pkg(PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.get(), 0));
  if (!pkg) return nullptr;
  PyObject* attr;
  if (PyObject_GetOptionalAttr(pkg.get(), name_obj.get(), &attr) < 0) return nullptr;
  if (attr) return attr;
  Ref full(PyUnicode_FromFormat("%s.%s", package, name));
  if (!full) return nullptr;
  PyObject* loaded = PyImport_GetModule(full.get());
  if (loaded || PyErr_Occurred()) return loaded;
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name_obj.get());
  return nullptr;
}

int AddImport(PyObject* m, const char* attr, PyObject* module) {
  Ref owned(module);
  if (!owned) return -1;
  return PyModule_AddObjectRef(m, attr, owned.get());
}

int ImportPythonModules(PyObject* m) {
  for (const char* name : {"keyword", "re", "sys", "token"}) {
    if (AddImport(m, name, PyImport_ImportModule(name)) < 0) return -1;
  }
  Ref os_path(PyImport_ImportModule("os.path"));
  if (!os_path || AddImport(m, "os", PyImport_ImportModule("os")) < 0) return -1;
  if (AddImport(m, "time", PyImport_ImportModule("time")) < 0 ||
      AddImport(m, "typing", PyImport_ImportModule("typing")) < 0 ||
      AddImport(m, "pgen", ImportFrom("external.lib2to3.pgen2", "pgen")) < 0 ||
      AddImport(m, "_quickget", ImportFrom("pysource", "_quickget")) < 0) {
    return -1;
  }
  Py_XSETREF(S.srccodetools, ImportFrom("pysource", "srccodetools"));
  if (!S.srccodetools || PyModule_AddObjectRef(m, "srccodetools", S.srccodetools) < 0) return -1;
  if (AddImport(m, "textkit", ImportFrom("pysource", "textkit")) < 0 ||
      AddImport(m, "config", PyImport_ImportModule("config")) < 0) {
    return -1;
  }
  for (const char* name : {"stmtline", "symrec", "stmtprobe"}) {
    if (AddImport(m, name, ImportFrom("pysource", name)) < 0) return -1;
  }
  if (AddImport(m, "reflect", ImportFrom("zirkutils", "reflect")) < 0) return -1;
  for (const char* name : {"llparse", "utils"}) {
    if (AddImport(m, name, ImportFrom("pysource", name)) < 0) return -1;
  }
  return 0;
}

int AddConstants(PyObject* m) {
  if (PyModule_AddStringConstant(m, "kPy2DefaultGrammar", "Python-Grammar-2.7") < 0 ||
      PyModule_AddStringConstant(m, "kPy3DefaultGrammar", "Python-Grammar-3.8") < 0) {
    return -1;
  }
  symrec::_CBuiltinTypeNames* names = *gSymrec.builtintypenames;
  struct Entry {
    const char* constant;
    PyObject* symrec::_CBuiltinTypeNames::* field;
    const char* field_name;
  };
  using N = symrec::_CBuiltinTypeNames;
  const Entry entries[] = {{"kListInstanceName", &N::kListInstance, "kListInstance"},
                           {"kDictInstanceName", &N::kDictClass, "kDictClass"},
                           {"kSetInstanceName", &N::kSetInstance, "kSetInstance"},
                           {"kTupleInstanceName", &N::kTupleInstance, "kTupleInstance"},
                           {"kStringInstanceName", &N::kStrInstance, "kStrInstance"},
                           {"kUnicodeInstanceName", &N::kUnicodeInstance, "kUnicodeInstance"},
                           {"kBytesInstanceName", &N::kBytesInstance, "kBytesInstance"},
                           {"kIntLiteralName", &N::kIntInstance, "kIntInstance"},
                           {"kFloatLiteralName", &N::kFloatInstance, "kFloatInstance"}};
  for (const Entry& e : entries) {
    if (!names || reinterpret_cast<PyObject*>(names) == Py_None) {
      PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'",
                   e.field_name);
      return -1;
    }
    if (AddImport(m, e.constant, gFunctions.BuildLiteralInfo(names->*e.field, Py_None)) < 0) {
      return -1;
    }
  }
  return 0;
}

// The rule lists of the node classes, each a rule name, ":" and its right-hand side.
struct RuleList {
  PyTypeObject* type;
  std::initializer_list<const char*> rules;
};

int SetRules(PyTypeObject* type, std::initializer_list<const char*> rules) {
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* rule : rules) {
    Ref text(PyUnicode_FromString(rule));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return -1;
  }
  if (PyDict_SetItem(type->tp_dict, S.kSupportedRules, list.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

int SetSupportedRules() {
  const RuleList lists[] = {
      {&gNodeType, {}},
      {&gExpressionType, {}},
      {&gIfElseExpressionType, {"test: or_test ['if' or_test 'else' test] | lambdef"}},
      {&gOperatorExpressionType,
       {"or_test: and_test ('or' and_test)*", "and_test: not_test ('and' not_test)*",
        "not_test: 'not' not_test | comparison", "comparison: expr (comp_op expr)*",
        "expr: xor_expr ('|' xor_expr)*", "xor_expr: and_expr ('^' and_expr)*",
        "and_expr: shift_expr ('&' shift_expr)*",
        "shift_expr: arith_expr (('<<'|'>>') arith_expr)*",
        "arith_expr: term (('+'|'-') term)*", "term: factor (('*'|'/'|'%'|'//') factor)*"}},
      {&gStarExpressionType, {"star_expr: '*' expr"}},
      {&gFunctionParameterDefType, {"fpdef: NAME | '(' fplist ')'", "tfpdef: NAME [':' test]"}},
      {&gDefiningArglistNodeType, {"fplist: fpdef (',' fpdef)* [',']"}},
      {&gIfStmtType,
       {"if_stmt: 'if' test ':' suite ('elif' test ':' suite)* ['else' ':' suite]"}},
      {&gDelStmtType, {"del_stmt: 'del' exprlist"}},
      {&gSingleDecoratorType, {"decorator: '@' dotted_name [ '(' [arglist] ')' ] NEWLINE"}},
      {&gDottedNameType, {"dotted_name: NAME ('.' NAME)*"}},
      {&gMultipleDecoratorsType, {"decorators: decorator+"}},
      {&gExceptClauseType,
       {"except_clause: 'except' [test [('as' | ',') test]]",
        "except_clause: 'except' [test ['as' NAME]]"}},
      {&gAnnotatedAssignNodeType, {"annassign: ':' test ['=' test]"}},
      {&gYieldExprType, {"yield_expr: 'yield' [testlist]", "yield_expr: 'yield' [yield_arg]"}},
      {&gYieldArgType, {"yield_arg: 'from' test | testlist"}},
      {&gTestListStarExprType,
       {"exprlist: expr (',' expr)* [',']", "testlist: test (',' test)* [',']",
        "testlist_star_expr: (test|star_expr) (',' (test|star_expr))* [',']",
        "testlist_comp: test ( comp_for | (',' test)* [','] )",
        "testlist_comp: (namedexpr_test|star_expr) ( comp_for | (',' "
        "(namedexpr_test|star_expr))* [','] )"}},
      {&gListmakerNodeType, {"listmaker: test ( list_for | (',' test)* [','] )"}},
      {&gAtomWithTrailersType, {}},
      {&gAtomExprType, {"atom_expr: [AWAIT] atom trailer*"}},
      {&gPowerType, {"power: atom trailer* ['**' factor]", "power: atom_expr ['**' factor]"}},
      {&gNamedExprType, {"namedexpr_test: test [':=' test]"}}};
  for (const RuleList& l : lists) {
    if (SetRules(l.type, l.rules) < 0) return -1;
  }
  return 0;
}

PyMethodDef gNodeModelFunctions[] = {
    EXTKIT_METHOD_ENTRY("_FindLastNode", Py_FindLastNode,
                        "_FindLastNode(node)\n--\n\n"
                        "The last descendant of node through last children, or node itself."),
    EXTKIT_METHOD_ENTRY("NotCompiledFinishedWithNode", Py_NotCompiledFinishedWithNode,
                        "NotCompiledFinishedWithNode(node)\n--\n\n"
                        "Returns every node of the tree under node to its free list."),
    EXTKIT_METHOD_ENTRY("_ProcessAsNamesList", Py_ProcessAsNamesList,
                        "_ProcessAsNamesList(node)\n--\n\n"
                        "The CAsName records of a list of imported names."),
    EXTKIT_METHOD_ENTRY("_ProcessSingleModuleNameAs", Py_ProcessSingleModuleNameAs,
                        "_ProcessSingleModuleNameAs(node)\n--\n\n"
                        "The CAsName record of one imported name with its alias."),
    EXTKIT_METHOD_ENTRY("_TextForImportName", Py_TextForImportName,
                        "_TextForImportName(node_list)\n--\n\n"
                        "The texts of the leaves under the nodes, joined."),
    EXTKIT_METHOD_ENTRY("_GetMatchingChildToken", Py_GetMatchingChildToken,
                        "_GetMatchingChildToken(node, text)\n--\n\n"
                        "The position of the first child whose text is text, or -1."),
    EXTKIT_METHOD_ENTRY("GetTokenEndIndex", Py_GetTokenEndIndex,
                        "GetTokenEndIndex(node)\n--\n\n"
                        "The index one past the last token of node."),
    EXTKIT_METHOD_ENTRY("GetDefiningArgInfoList", Py_GetDefiningArgInfoList,
                        "GetDefiningArgInfoList(node)\n--\n\n"
                        "The CArgInfo records of a def or lambda's parameters."),
    EXTKIT_METHOD_ENTRY("GetUsedArgInfoList", Py_GetUsedArgInfoList,
                        "GetUsedArgInfoList(node)\n--\n\n"
                        "The CArgInfo records of a call's arguments."),
    EXTKIT_METHOD_ENTRY("IsSetLiteral", Py_IsSetLiteral,
                        "IsSetLiteral(atom_node)\n--\n\n"
                        "Whether the atom is a braced display that is not a dict display."),
    EXTKIT_METHOD_ENTRY("IsGenExpression", Py_IsGenExpression,
                        "IsGenExpression(atom_node)\n--\n\n"
                        "Whether the atom is a parenthesised generator expression."),
    EXTKIT_METHOD_ENTRY("IsTupleLiteralNode", Py_IsTupleLiteralNode,
                        "IsTupleLiteralNode(node)\n--\n\n"
                        "Whether the node is a tuple display, seen through parentheses."),
    {nullptr, nullptr, 0, nullptr}};

// The parser class's table of names to node classes, before the rule names join it.
int SetClsForState() {
  const std::pair<const char*, PyTypeObject*> entries[] = {
      {"NAME", &gNameLiteralType},         {"STRING", &gStringLiteralType},
      {"NUMBER", &gNumberLiteralType},     {"ELLIPSIS", &gExpressionType},
      {"with_stmt", &gWithStmtType},       {"with_item", &gWithItemType},
      {"pass_stmt", &gPassStmtType},       {"expr_stmt", &gExprStmtType},
      {"return_stmt", &gReturnStmtType},   {"power", &gPowerType},
      {"trailer", &gTrailerType},          {"atom", &gAtomType},
      {"funcdef", &gFuncdefStmtType},      {"global_stmt", &gGlobalStmtType},
      {"nonlocal_stmt", &gNonlocalStmtType}, {"lambdef", &gLambdaExprType},
      {"lambdef_nocond", &gLambdaExprType}, {"parameters", &gParametersNodeType},
      {"typedargslist", &gDefiningArglistNodeType}, {"varargslist", &gDefiningArglistNodeType},
      {"arglist", &gUsedArglistNodeType},  {"argument", &gSingleUsedArgumentNodeType},
      {"classdef", &gClassdefStmtType},    {"for_stmt", &gForStmtType},
      {"import_name", &gImportNamesStmtType}, {"import_from", &gFromImportStmtType},
      {"comp_for", &gCompForNodeType},     {"sync_comp_for", &gCompForNodeType},
      {"list_for", &gCompForNodeType},     {"factor", &gFactorExprType}};
  Ref table(PyDict_New());
  if (!table) return -1;
  for (const auto& [name, type] : entries) {
    if (PyDict_SetItemString(table.get(), name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  if (PyDict_SetItemString(gPGenParserImplType.tp_dict, "kClsForState", table.get()) < 0) {
    return -1;
  }
  PyType_Modified(&gPGenParserImplType);
  return 0;
}

int FillClasses(PyObject* m) {
  if (SetSupportedRules() < 0 || PyModule_AddFunctions(m, gNodeModelFunctions) < 0 ||
      SetClsForState() < 0) {
    return -1;
  }
  Py_XSETREF(gDefaultGrammarFile, PyObject_GetAttrString(m, "kPy3DefaultGrammar"));
  if (!gDefaultGrammarFile) return -1;
  return PyModule_AddFunctions(m, gPendingFunctions);
}

int Body(PyObject* m) {
  // This module's own copy of the shared declarations points at its definitions.
  gShared.FinishedWithNodeImpl = FinishedWithNodeImpl;
  gShared.IsTupleLiteralNode = IsTupleLiteralNode;
  gShared.node_class_info.type = &gNodeClassInfoType;
  gShared.node = {&gNodeType, &kNodeVtab};
  gShared.expression = {&gExpressionType, &kExpressionVtab};
  gShared.atom = {&gAtomType, &kAtomVtab};
  gShared.trailer = {&gTrailerType, &kTrailerVtab};
  gShared.operator_expression = {&gOperatorExpressionType, &kOperatorExpressionVtab};
  gShared.atom_with_trailers = {&gAtomWithTrailersType, &kAtomWithTrailersVtab};
  gShared.atom_expr = {&gAtomExprType, &kAtomExprVtab};
  gShared.pgen_analyzer = {&gPGenAnalyzerType, &gPGenAnalyzerVtab};
  gShared.node_to_text_converter = {&gNodeToTextConverterType, &kNodeToTextConverterVtab};

  if (extkit::ReadDebugChecks() < 0 || MakeNames() < 0 || ReadBuiltins() < 0 ||
      PublishExports(m) < 0 || PublishClasses(m) < 0 || ImportTypes() < 0 ||
      ImportVariables() < 0 || ImportFunctions() < 0 || BindInlineForms(m) < 0 ||
      ImportPythonModules(m) < 0 || AddConstants(m) < 0) {
    return -1;
  }
  return FillClasses(m);
}

}  // namespace
}  // namespace treeprobe

EXTKIT_MODULE(treeprobe, "pysource.treeprobe", treeprobe::Body)
