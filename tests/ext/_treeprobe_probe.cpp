// Test-only module over pysource.treeprobe, bound through its shared header as any
// importer binds it: makes and fills nodes the way the node factory does, reads the
// fields that Python cannot see, calls operations through the method tables, and
// imports an export entry under a given signature.
#include <cstring>
#include <string>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/treeprobe.h"

namespace {

using extkit::Ref;
using treeprobe::CNode;
using treeprobe::CNodeClassInfo;
using treeprobe::gShared;

// Checks that the object is a node, subclasses included, and gives the same pointer as a CNode. No
// reference is taken, so the result lives only as long as `o`; on failure `*out` is not written.
bool ToNode(PyObject* o, CNode** out) {
  if (!PyObject_TypeCheck(o, gShared.node.type)) {
    extkit::RaiseCannotConvert(o, gShared.node.type->tp_name);
    return false;
  }
  *out = reinterpret_cast<CNode*>(o);
  return true;
}

bool ToRecord(PyObject* o, CNodeClassInfo** out) {
  if (!PyObject_TypeCheck(o, gShared.node_class_info.type)) {
    extkit::RaiseCannotConvert(o, gShared.node_class_info.type->tp_name);
    return false;
  }
  *out = reinterpret_cast<CNodeClassInfo*>(o);
  return true;
}

// new_node(record, text, context, children): the head of the record's free list, or a
// new node of its class, filled with text, context and children in that order.
EXTKIT_FASTCALL(NewNode) {
  static const char* const kNames[] = {"record", "text", "context", "children", nullptr};
  static const extkit::Params kParams{"new_node", kNames, 4};
  PyObject* a[4];
  CNodeClassInfo* record;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToRecord(a[0], &record)) {
    return nullptr;
  }
  Ref node;
  // None, not null, marks an empty free list, so a null test would not do here.
  if (record->fFirstFree == Py_None) {
    // The class is called from Python's side with the record as its only argument, and the new
    // reference it returns goes to `node`.
    node.reset(PyObject_CallOneArg(record->fCls, a[0]));
    if (!node) return nullptr;
  } else {
    // The node is held before the list head is replaced, as the head may have been its last
    // reference. With a list A, B: `node` is A, the head becomes B, and A's own link is then set
    // to None so that it no longer leads into the list.
    node = Ref::borrow(record->fFirstFree);
    extkit::SetField(record->fFirstFree, reinterpret_cast<CNode*>(node.get())->fNextFree);
    extkit::SetField(reinterpret_cast<CNode*>(node.get())->fNextFree, Py_None);
  }
  CNode* n;
  // fCls may be any callable as far as this code knows, so what it returned is checked before its
  // fields are written.
  if (!ToNode(node.get(), &n)) return nullptr;
  // Both type checks come before the first store, so a refused argument never leaves a node half
  // filled. None is accepted for either; for children a list subclass is refused.
  if (a[1] != Py_None && !PyUnicode_Check(a[1])) {
    extkit::RaiseExpected("str", a[1]);
    return nullptr;
  }
  if (a[3] != Py_None && !PyList_CheckExact(a[3])) {
    extkit::RaiseExpected("list", a[3]);
    return nullptr;
  }
  extkit::SetField(n->fText, a[1]);
  extkit::SetField(n->fContext, a[2]);
  extkit::SetField(n->fChildren, a[3]);
  return node.release();
}

// record_fields(record) -> (fCls, fNodeType, fName, fFirstFree)
PyObject* RecordFields(PyObject*, PyObject* arg) {
  CNodeClassInfo* r;
  if (!ToRecord(arg, &r)) return nullptr;
  // "O" adds a reference to each object, so the tuple stays valid even if the record's fields
  // change later.
  return Py_BuildValue("(OiOO)", r->fCls, r->fNodeType, r->fName, r->fFirstFree);
}

// set_fields(node, children=..., text=..., context=...): sets the fields given.
EXTKIT_FASTCALL(SetFields) {
  static const char* const kNames[] = {"node", "children", "text", "context", nullptr};
  // Only `node` is required. An argument left out is null in `a`, which is how the code below
  // tells it from an explicit None.
  static const extkit::Params kParams{"set_fields", kNames, 1};
  PyObject* a[4];
  CNode* n;
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !ToNode(a[0], &n)) return nullptr;
  // The null test must come first. None passes the check and is stored, while null leaves the
  // field as it was.
  if (a[1] && a[1] != Py_None && !PyList_CheckExact(a[1])) {
    extkit::RaiseExpected("list", a[1]);
    return nullptr;
  }
  if (a[1]) extkit::SetField(n->fChildren, a[1]);
  if (a[2]) extkit::SetField(n->fText, a[2]);
  if (a[3]) extkit::SetField(n->fContext, a[3]);
  Py_RETURN_NONE;
}

// as_name_fields(record) -> (module_name, as_name)
PyObject* AsNameFields(PyObject*, PyObject* arg) {
  auto* r = reinterpret_cast<treeprobe::CAsName*>(arg);
  // The type is compared by its full name, so a subclass is refused. The cast above reads nothing;
  // the fields are touched only after this test.
  if (strcmp(Py_TYPE(arg)->tp_name, "pysource.treeprobe.CAsName") != 0) {
    extkit::RaiseCannotConvert(arg, "pysource.treeprobe.CAsName");
    return nullptr;
  }
  return Py_BuildValue("(OO)", r->module_name, r->as_name);
}

// Turns a count from a table slot into a Python int. As -2 may also be a real value, it means
// failure only when an exception is pending.
PyObject* SsizeResult(Py_ssize_t r) {
  return r == -2 && PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(r);
}

// table_call(node, name, *args): the operation `name` of the shared tables, called
// through the node's own table as another module calls it.
PyObject* TableCall(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  CNode* n;
  if (nargs < 2 || !ToNode(args[0], &n) || !PyUnicode_Check(args[1])) {
    // ToNode may already have set a more exact error, which this general message must not replace.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "table_call(node, name, *args)");
    return nullptr;
  }
  // Operations that take an index use 0 when none is given; those without an index ignore it.
  Py_ssize_t i = 0;
  if (nargs > 2 && !extkit::ToSsize(args[2], &i)) return nullptr;
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  // These are four typed views of the node's one table, and making them reads no entry. Only the
  // chosen branch does, so the caller must name an operation that the node's class has: GetAtom,
  // for instance, needs a node with the CAtomWithTrailers table.
  const auto* node = treeprobe::MethodsOf<treeprobe::CNode_vtab>(n);
  const auto* expr = treeprobe::MethodsOf<treeprobe::CExpression_vtab>(n);
  const auto* ops = treeprobe::MethodsOf<treeprobe::COperatorExpression_vtab>(n);
  const auto* awt = treeprobe::MethodsOf<treeprobe::CAtomWithTrailers_vtab>(n);
  // A std::string makes the == tests below compare text; on the bare pointers they would compare
  // addresses.
  const std::string op(name);
  if (op == "GetChildCount") return SsizeResult(node->GetChildCount(n));
  if (op == "_GetChildCount") return SsizeResult(node->_GetChildCount(n));
  if (op == "GetChildText") return node->GetChildText(n, i);
  if (op == "_GetChildText") return node->_GetChildText(n, i);
  if (op == "GetChild") return node->GetChild(n, i);
  if (op == "GetStateName") return node->GetStateName(n);
  if (op == "_DoesChildTextMatch") {
    // The slot answers in three ways: negative for an exception, 0 for no match and positive for a
    // match. The negative must be caught first or it would turn into True.
    const int r = node->_DoesChildTextMatch(n, nargs > 2 ? args[2] : Py_None);
    return r < 0 ? nullptr : PyBool_FromLong(r);
  }
  if (op == "GetSubExpr") return expr->GetSubExpr(n, i);
  if (op == "GetSubExprCount") return SsizeResult(expr->GetSubExprCount(n));
  if (op == "GetOperatorStr") return ops->GetOperatorStr(n, i);
  if (op == "GetTermCount") return SsizeResult(ops->GetTermCount(n));
  if (op == "GetTerm") return ops->GetTerm(n, i);
  if (op == "GetAtom") return awt->GetAtom(n);
  if (op == "GetTrailers") return awt->GetTrailers(n);
  PyErr_Format(PyExc_ValueError, "no shared operation %s", name);
  return nullptr;
}

// analyze(analyzer, logical, in_async_def, first_in_def): through CPGenAnalyzer's table.
PyObject* Analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 || !PyObject_TypeCheck(args[0], gShared.pgen_analyzer.type)) {
    PyErr_SetString(PyExc_TypeError, "analyze(analyzer, logical, in_async_def, first_in_def)");
    return nullptr;
  }
  auto* analyzer = reinterpret_cast<treeprobe::CPGenAnalyzer*>(args[0]);
  treeprobe::AnalyzeSingleLogicalArgs opt;
  opt.n = 1;
  opt.first_in_def = PyObject_IsTrue(args[3]);
  const int in_async_def = PyObject_IsTrue(args[2]);
  // A truth test that raises gives -1, which must not reach the analyzer as a flag.
  if (opt.first_in_def < 0 || in_async_def < 0) return nullptr;
  return treeprobe::MethodsOf(analyzer)->AnalyzeSingleLogical(analyzer, args[1], in_async_def,
                                                               &opt);
}

// The compiled-in recycling and child text of the shared header.
PyObject* FinishedWithNode(PyObject*, PyObject* arg) {
  CNode* n;
  // The inline function's result is passed on as it is, so its null is also the null returned to
  // Python.
  return ToNode(arg, &n) ? treeprobe::FinishedWithNode(n) : nullptr;
}

PyObject* IsTupleLiteralNode(PyObject*, PyObject* arg) {
  CNode* n;
  if (!ToNode(arg, &n)) return nullptr;
  // This goes through a function pointer in gShared, which is usable only because Body has run
  // ImportShared.
  const int r = gShared.IsTupleLiteralNode(n);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

// import_entry(name, signature): imports treeprobe's entry under that signature text.
PyObject* ImportEntry(PyObject*, PyObject* args) {
  const char* name;
  const char* signature;
  if (!PyArg_ParseTuple(args, "ss", &name, &signature)) return nullptr;
  using Fn = PyObject*(CNode*, Py_ssize_t);
  // The entry pairs the caller's texts with one fixed C type. That is harmless even if they
  // disagree, because the imported pointer is never called: only the success or failure of the
  // import matters.
  const extkit::FunctionEntry<Fn> entry{name, signature};
  Fn* fn = nullptr;
  if (extkit::Import(treeprobe::kModuleName, entry, fn) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The METH_FASTCALL functions have another signature than PyCFunction. The step through void (*)()
// keeps compilers from warning about the mismatch, and the flag tells the interpreter how to call
// them.
PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("new_node", NewNode, nullptr),
    {"record_fields", RecordFields, METH_O, nullptr},
    EXTKIT_METHOD_ENTRY("set_fields", SetFields, nullptr),
    {"as_name_fields", AsNameFields, METH_O, nullptr},
    {"table_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TableCall)),
     METH_FASTCALL, nullptr},
    {"analyze", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Analyze)),
     METH_FASTCALL, nullptr},
    {"finished_with_node", FinishedWithNode, METH_O, nullptr},
    {"is_tuple_literal_node", IsTupleLiteralNode, METH_O, nullptr},
    {"import_entry", ImportEntry, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  // Everything else here reads gShared, so it must be filled before any function can be called; a
  // failure stops the import.
  if (treeprobe::ImportShared() < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_treeprobe_probe, "_treeprobe_probe", Body)
