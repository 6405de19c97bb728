// Test-only module that binds pysource.regionscan the way an importing module does:
// the five scan states by address and the classes with their method tables.  It
// reads the fields that Python cannot see and calls the tables' entries natively.
#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/regionscan.h"

namespace {

using extkit::Ref;

regionscan::States gStates;
regionscan::ScannerBaseClass gScannerBase;
regionscan::ScopeStackItemClass gItem;
regionscan::ScopeBodyFinderClass gFinder;

// states(): the exported states, in the order of the export table's declarations.
PyObject* States(PyObject*, PyObject*) {
  return PyTuple_Pack(5, *gStates.kFinishedScanning, *gStates.kReadyToScan,
                      *gStates.kScanAbandoned, *gStates.kTimedOut, *gStates.kWaitingForData);
}

// item_fields(item): every field of a stack item, by name.
PyObject* ItemFields(PyObject*, PyObject* o) {
  if (!extkit::CheckExactArg(o, gItem.type, "item", false)) return nullptr;
  auto* it = reinterpret_cast<regionscan::_CScopeStackItem*>(o);
  return Py_BuildValue("{sOsOsOsOsOsOsNsisOsi}", "scope_name", it->scope_name, "scope_def",
                       it->scope_def, "decorator_logicals", it->decorator_logicals, "body",
                       it->body, "scanner", it->scanner, "child_method_list",
                       it->child_method_list, "is_async_def", PyBool_FromLong(it->is_async_def),
                       "not_parsed_count", it->not_parsed_count, "containing_class_def",
                       it->containing_class_def, "scope_index", it->scope_index);
}

regionscan::_CScopeBodyFinder* Finder(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, gFinder.type, "finder", false)) return nullptr;
  return reinterpret_cast<regionscan::_CScopeBodyFinder*>(o);
}

// finder_fields(finder): the finder's fields, by name.
PyObject* FinderFields(PyObject*, PyObject* o) {
  auto* f = Finder(o);
  if (!f) return nullptr;
  return Py_BuildValue("{sOsOsisOsNsisO}", "fCompletedScopeList", f->fCompletedScopeList,
                       "_fLogicalList", f->_fLogicalList, "_fScanPos", f->_fScanPos,
                       "_fScopeStack", f->_fScopeStack, "_fIgnoreSubScopes",
                       PyBool_FromLong(f->_fIgnoreSubScopes), "_fIgnoredIndent",
                       f->_fIgnoredIndent, "_fPendingCommentLogicals",
                       f->_fPendingCommentLogicals);
}

// process_next(finder), process_until_end(finder): through the method table.
PyObject* ProcessNext(PyObject*, PyObject* o) {
  auto* f = Finder(o);
  return f ? gFinder.methods->ProcessNextLogical(f) : nullptr;
}

PyObject* ProcessUntilEnd(PyObject*, PyObject* o) {
  auto* f = Finder(o);
  return f ? gFinder.methods->ProcessUntilEnd(f) : nullptr;
}

regionscan::_CScannerBase* Scanner(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, gScannerBase.type, "scanner", false)) return nullptr;
  return reinterpret_cast<regionscan::_CScannerBase*>(o);
}

// scan(scanner, end_time), set_scan_state(scanner, state): through the method table.
PyObject* Scan(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  auto* s = Scanner(args[0]);
  const double t = s ? PyFloat_AsDouble(args[1]) : -1.0;
  if (!s || (t == -1.0 && PyErr_Occurred())) return nullptr;
  return gScannerBase.methods->base.Scan(&s->base, t);
}

PyObject* SetScanState(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  auto* s = Scanner(args[0]);
  return s ? gScannerBase.methods->_SetScanState(s, args[1]) : nullptr;
}

PyMethodDef gFunctions[] = {
    {"states", States, METH_NOARGS, nullptr},
    {"item_fields", ItemFields, METH_O, nullptr},
    {"finder_fields", FinderFields, METH_O, nullptr},
    {"process_next", ProcessNext, METH_O, nullptr},
    {"process_until_end", ProcessUntilEnd, METH_O, nullptr},
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Scan)), METH_FASTCALL,
     nullptr},
    {"set_scan_state",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetScanState)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  const char* rs = regionscan::kModuleName;
  if (regionscan::ImportStates(gStates) < 0 || gScannerBase.Bind(rs, "_CScannerBase") < 0 ||
      gItem.Bind(rs, "_CScopeStackItem") < 0 || gFinder.Bind(rs, "_CScopeBodyFinder") < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_regionscan_probe, "_regionscan_probe", Body)
