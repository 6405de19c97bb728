// pysource.treeprobe: the syntax-tree node model of one logical line (class records,
// nodes, their free lists and the node classes of the grammar's rules), and the module
// frame of the parser driver, the analyzer and the walkers: every class with its
// method table, the export and import tables and the module's constants.
#include "pysource/treeprobe.h"

#include <climits>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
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
  X(AnalyzeSingleLogical) X(GetStringNonRawPrefixChar) X(kSupportedRules)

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

int ClassInfo_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CNodeClassInfo*>(obj);
  Py_VISIT(self->fCls);
  Py_VISIT(self->fFirstFree);
  return 0;
}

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

int Node_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  CNode* self = AsNode(obj);
  Py_VISIT(self->fChildren);
  Py_VISIT(self->fContext);
  Py_VISIT(self->fClsInfo);
  Py_VISIT(self->fNextFree);
  return 0;
}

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

int ArgInfo_tp_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<CArgInfo*>(obj);
  Py_VISIT(self->name);
  Py_VISIT(self->value);
  Py_VISIT(self->type_expr);
  return 0;
}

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

// ---------------------------------------------------------------------------
// Classes whose operations come with the parser driver, the walkers and the
// node-to-text converter.  Their tables are complete in shape; every entry, and every
// Python method, raises NotImplementedError until then.

using PendingOp = PyObject* (*)(PyObject* self);

#define TREEPROBE_PENDING(cls, name) ::extkit::StubOf<cls "." name>(static_cast<PendingOp>(nullptr))
#define TREEPROBE_PENDING_METHOD(cls, name)                                                 \
  {name,                                                                                   \
   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(::extkit::StubOf<cls "." name>( \
       static_cast<PyCFunctionWithKeywords>(nullptr)))),                                    \
   METH_VARARGS | METH_KEYWORDS, nullptr}

// CNodeToTextConverter: construction and settings are here; the renderings are not.
PyObject* NodeToTextConverter_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeToTextConverter*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = nullptr;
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

#define TREEPROBE_CONVERTER_STUB(member) \
  EXTKIT_STUB_SLOT(CNodeToTextConverter_vtab, "CNodeToTextConverter", member)

constexpr CNodeToTextConverter_vtab kNodeToTextConverterVtab = {
    TREEPROBE_CONVERTER_STUB(TextForHintNode),
    TREEPROBE_CONVERTER_STUB(TextForNode),
    TREEPROBE_CONVERTER_STUB(BytesForAtomPlusTrailers),
    TREEPROBE_CONVERTER_STUB(BytesForTrailerList),
    TREEPROBE_CONVERTER_STUB(_BytesForStringLiteral),
    TREEPROBE_CONVERTER_STUB(_SpecialCaseUnstringifySubscripts)};

PyMethodDef gNodeToTextConverterMethods[] = {
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "TextForHintNode"),
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "TextForNode"),
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "BytesForAtomPlusTrailers"),
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "BytesForTrailerList"),
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "_BytesForStringLiteral"),
    TREEPROBE_PENDING_METHOD("CNodeToTextConverter", "_SpecialCaseUnstringifySubscripts"),
    TREEPROBE_METHODS_END};

// The object layout of a class not yet filled in: its table only.
struct PendingObject {
  PyObject_HEAD
  const void* vtab;
};

struct CNodeFactory_vtab {
  PendingOp ConvertSingleNode, NewNode, NewKeywordNode, NewNameNode, CreateOperatorNode,
      DiscardNodes, RecursiveConvert;
};
constexpr CNodeFactory_vtab kNodeFactoryVtab = {
    TREEPROBE_PENDING("CNodeFactory", "ConvertSingleNode"),
    TREEPROBE_PENDING("CNodeFactory", "NewNode"),
    TREEPROBE_PENDING("CNodeFactory", "NewKeywordNode"),
    TREEPROBE_PENDING("CNodeFactory", "NewNameNode"),
    TREEPROBE_PENDING("CNodeFactory", "CreateOperatorNode"),
    TREEPROBE_PENDING("CNodeFactory", "DiscardNodes"),
    TREEPROBE_PENDING("CNodeFactory", "RecursiveConvert")};

struct CDispatchWalker_vtab {
  PendingOp Walk, _VisitNode;
};
constexpr CDispatchWalker_vtab kDispatchWalkerVtab = {
    TREEPROBE_PENDING("CDispatchWalker", "Walk"),
    TREEPROBE_PENDING("CDispatchWalker", "_VisitNode")};
constexpr CDispatchWalker_vtab kTypeHintWalkerVtab = {
    TREEPROBE_PENDING("CTypeHintWalker", "Walk"),
    TREEPROBE_PENDING("CTypeHintWalker", "_VisitNode")};

struct CNodeWalker_vtab {
  PendingOp Walk;
};
constexpr CNodeWalker_vtab kNodeWalkerVtab = {TREEPROBE_PENDING("CNodeWalker", "Walk")};

struct CMatchCaseStatementParser_vtab {
  PendingOp _NonNestedFindTokenIndex, _RemoveSkipToks, ParseMatchStmt, _ParseMatchStmtImpl,
      ParseCaseStmt, _ParseCaseStmtImpl, _NodeForPattern, _NodeForClassPattern,
      _NodeForDottedNameValue, _NodeForNumberPattern, _TokNode, _NodeForSequencePattern,
      _NodeForMappingPattern, _ParseExceptionAt;
};
#define TREEPROBE_MCSP(name) TREEPROBE_PENDING("CMatchCaseStatementParser", name)
constexpr CMatchCaseStatementParser_vtab kMatchCaseStatementParserVtab = {
    TREEPROBE_MCSP("_NonNestedFindTokenIndex"), TREEPROBE_MCSP("_RemoveSkipToks"),
    TREEPROBE_MCSP("ParseMatchStmt"),           TREEPROBE_MCSP("_ParseMatchStmtImpl"),
    TREEPROBE_MCSP("ParseCaseStmt"),            TREEPROBE_MCSP("_ParseCaseStmtImpl"),
    TREEPROBE_MCSP("_NodeForPattern"),          TREEPROBE_MCSP("_NodeForClassPattern"),
    TREEPROBE_MCSP("_NodeForDottedNameValue"),  TREEPROBE_MCSP("_NodeForNumberPattern"),
    TREEPROBE_MCSP("_TokNode"),                 TREEPROBE_MCSP("_NodeForSequencePattern"),
    TREEPROBE_MCSP("_NodeForMappingPattern"),   TREEPROBE_MCSP("_ParseExceptionAt")};
#undef TREEPROBE_MCSP

#define TREEPROBE_PARSER_OPS(X)                                                         \
  X(_BuildClsForStateList) X(DiscardNode) X(ParseToNode) X(ParseToksToNode)              \
  X(_ParseToksToNodeImpl) X(_FindNextNonSkipIndex) X(_FindNextNonSkipToken)              \
  X(_FindPrevNonSkipIndex) X(_FindPrevNonSkipToken) X(_NonNestedFindTokenIndex)          \
  X(_ParseSpecialCases) X(_IsAfterVarArgsArgumentDecl) X(_IsStarExpressionInIndex)       \
  X(_RemoveSpecialCasedStarPrefixes) X(_ParseSpecialCaseParenthesizedWith)               \
  X(_ParseSpecialCaseExceptStar) X(_ParseSpecialCaseWithTypeParameter)                   \
  X(_NodesForTypeParameters) X(_CreateSingleTypeParameterNode) X(_ParseSliceOfToksToNode) \
  X(_RaiseParseError) X(ParseTokenListToNode) X(_AddTokenList) X(_ShouldSkipSlash)        \
  X(GetTypeParameterNodes)

struct CPGenParserImpl_vtab : CPGenAnalyzer_vtab {
#define TREEPROBE_PARSER_OP_FIELD(name) PendingOp name;
  TREEPROBE_PARSER_OPS(TREEPROBE_PARSER_OP_FIELD)
#undef TREEPROBE_PARSER_OP_FIELD
};

struct CPGenAnalyzerImpl_vtab : CPGenAnalyzer_vtab {
  PendingOp _InspectSingleLogical, _InspectEmbeddedExpressions;
};

// Filled at load, after CPGenAnalyzer's own table.
CPGenParserImpl_vtab gPGenParserImplVtab = {};
CPGenAnalyzerImpl_vtab gPGenAnalyzerImplVtab = {};

void FillDerivedAnalyzerTables() {
  static_cast<CPGenAnalyzer_vtab&>(gPGenParserImplVtab) = gPGenAnalyzerVtab;
  gPGenParserImplVtab.convert = extkit::StubOf<"CPGenParserImpl.convert">(
      static_cast<decltype(llparse::NodeConverter_vtab::convert)>(nullptr));
#define TREEPROBE_PARSER_OP_STUB(name) \
  gPGenParserImplVtab.name = TREEPROBE_PENDING("CPGenParserImpl", #name);
  TREEPROBE_PARSER_OPS(TREEPROBE_PARSER_OP_STUB)
#undef TREEPROBE_PARSER_OP_STUB

  static_cast<CPGenAnalyzer_vtab&>(gPGenAnalyzerImplVtab) = gPGenAnalyzerVtab;
  gPGenAnalyzerImplVtab.AnalyzeSingleLogical =
      extkit::StubOf<"CPGenAnalyzerImpl.AnalyzeSingleLogical">(
          static_cast<decltype(CPGenAnalyzer_vtab::AnalyzeSingleLogical)>(nullptr));
  gPGenAnalyzerImplVtab._InspectSingleLogical =
      TREEPROBE_PENDING("CPGenAnalyzerImpl", "_InspectSingleLogical");
  gPGenAnalyzerImplVtab._InspectEmbeddedExpressions =
      TREEPROBE_PENDING("CPGenAnalyzerImpl", "_InspectEmbeddedExpressions");
}

PyMethodDef gPGenParserImplMethods[] = {
    TREEPROBE_PENDING_METHOD("CPGenParserImpl", "_BuildClsForStateList"),
    TREEPROBE_PENDING_METHOD("CPGenParserImpl", "DiscardNode"),
    TREEPROBE_PENDING_METHOD("CPGenParserImpl", "_ShouldSkipSlash"), TREEPROBE_METHODS_END};

PyMethodDef gPGenAnalyzerImplMethods[] = {
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "_InspectSingleLogical"),
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "AnalyzeSingleLogical"),
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "_InspectEmbeddedExpressions"),
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "ParseToNode"),
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "ParseTokenListToNode"),
    TREEPROBE_PENDING_METHOD("CPGenAnalyzerImpl", "GetTypeParameterNodes"),
    TREEPROBE_METHODS_END};

PyMethodDef gMatchCaseStatementParserMethods[] = {
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_RemoveSkipToks"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_ParseMatchStmtImpl"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_ParseCaseStmtImpl"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_NodeForClassPattern"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_NodeForDottedNameValue"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_NodeForNumberPattern"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_TokNode"),
    TREEPROBE_PENDING_METHOD("CMatchCaseStatementParser", "_ParseExceptionAt"),
    TREEPROBE_METHODS_END};

PyMethodDef gNodeWalkerMethods[] = {TREEPROBE_PENDING_METHOD("CNodeWalker", "Walk"),
                                    TREEPROBE_METHODS_END};
PyMethodDef gTypeHintWalkerMethods[] = {TREEPROBE_PENDING_METHOD("CTypeHintWalker", "Walk"),
                                        TREEPROBE_METHODS_END};

TREEPROBE_TYPE(gNodeFactoryType, "CNodeFactory", sizeof(PendingObject),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gNodeWalkerType, "CNodeWalker", sizeof(PendingObject), Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gDispatchWalkerType, "CDispatchWalker", sizeof(PendingObject),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gMatchCaseStatementParserType, "CMatchCaseStatementParser", sizeof(PendingObject),
               Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gPGenParserImplType, "CPGenParserImpl", sizeof(CPGenAnalyzer), Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gTypeHintWalkerType, "CTypeHintWalker", sizeof(PendingObject), Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gPGenAnalyzerImplType, "CPGenAnalyzerImpl", sizeof(CPGenAnalyzer),
               Py_TPFLAGS_DEFAULT);

// The default grammar of the classes that own a parser, read from kPy3DefaultGrammar
// once at load.
PyObject* gDefaultGrammarFile = nullptr;

PyMethodDef gPendingFunctions[] = {TREEPROBE_PENDING_METHOD("treeprobe", "CreateSyntaxError"),
                                   TREEPROBE_PENDING_METHOD("treeprobe", "DropSimpleParens"),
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

// The builtins the module's code calls: id, print, enumerate, super and max.
PyObject* gBuiltinId = nullptr;
PyObject* gBuiltinEnumerate = nullptr;
PyObject* gBuiltinSuper = nullptr;
PyObject* gBuiltinMax = nullptr;
// The version bounds (3, 0) and (3, 7).
PyObject* gVersion30 = nullptr;
PyObject* gVersion37 = nullptr;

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
  type.tp_traverse = Node_tp_traverse;
  type.tp_clear = Node_tp_clear;
  type.tp_methods = methods;
  type.tp_doc = doc;
  if (repr) type.tp_repr = repr;
  return extkit::PublishType(m, &type, vtab);
}

#define TREEPROBE_NODE_CLASS(type, base, vtab, methods, doc) \
  PublishNodeClass(m, type, base, &vtab, Node_tp_new<&vtab>, methods, doc)

int PublishPending(PyObject* m, PyTypeObject& type, PyTypeObject* base, const void* vtab,
                   PyMethodDef* methods, const char* doc) {
  type.tp_base = base;
  type.tp_new = extkit::NotYetNew;
  type.tp_methods = methods;
  type.tp_doc = doc;
  return extkit::PublishType(m, &type, vtab);
}

int PublishClasses(PyObject* m) {
  gNodeClassInfoType.tp_new = ClassInfo_tp_new;
  gNodeClassInfoType.tp_init = ClassInfo_tp_init;
  gNodeClassInfoType.tp_dealloc = ClassInfo_tp_dealloc;
  gNodeClassInfoType.tp_traverse = ClassInfo_tp_traverse;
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

  gNodeToTextConverterType.tp_new = NodeToTextConverter_tp_new;
  gNodeToTextConverterType.tp_init = NodeToTextConverter_tp_init;
  gNodeToTextConverterType.tp_getset = gNodeToTextConverterGetSet;
  gNodeToTextConverterType.tp_members = gNodeToTextConverterMembers;
  gNodeToTextConverterType.tp_methods = gNodeToTextConverterMethods;
  gNodeToTextConverterType.tp_doc =
      "CNodeToTextConverter(include_bracket_text=False, include_string_contents=False, "
      "include_arg_text=False)\n--\n\nRenders syntax-tree nodes back into text.";
  if (extkit::PublishType(m, &gNodeToTextConverterType, &kNodeToTextConverterVtab) < 0 ||
      PublishPending(m, gNodeFactoryType, nullptr, &kNodeFactoryVtab, nullptr,
                     "Makes and recycles the nodes of the parser driver.") < 0) {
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
  gArgInfoType.tp_traverse = ArgInfo_tp_traverse;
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

  return PublishPending(m, gNodeWalkerType, nullptr, &kNodeWalkerVtab, gNodeWalkerMethods,
                        "Records the scope facts of one logical line.") < 0 ||
                 PublishPending(m, gDispatchWalkerType, nullptr, &kDispatchWalkerVtab, nullptr,
                                "Walks a tree through a table of visitors per node class.") < 0 ||
                 PublishPending(m, gMatchCaseStatementParserType, nullptr,
                                &kMatchCaseStatementParserVtab, gMatchCaseStatementParserMethods,
                                "Parses match and case headers and their patterns.") < 0 ||
                 PublishPending(m, gPGenParserImplType, &gPGenAnalyzerType, &gPGenParserImplVtab,
                                gPGenParserImplMethods, "The logical-line parser.") < 0 ||
                 PublishPending(m, gTypeHintWalkerType, &gDispatchWalkerType,
                                &kTypeHintWalkerVtab, gTypeHintWalkerMethods,
                                "Records the type hints of one logical line.") < 0 ||
                 PublishPending(m, gPGenAnalyzerImplType, &gPGenAnalyzerType,
                                &gPGenAnalyzerImplVtab, gPGenAnalyzerImplMethods,
                                "The analyzer of logical lines.") < 0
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

// symrec's variables, bound by address.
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
