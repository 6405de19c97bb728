// Test-only module that binds pysource.regionscan the way an importing module does:
// the five scan states by address and the classes with their method tables.  It
// reads the fields that Python cannot see and calls the tables' entries natively.
#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/regionscan.h"

namespace {

using extkit::Ref;

regionscan::States gStates;
regionscan::ScannerBaseClass gScannerBase;
regionscan::ScopeStackItemClass gItem;
regionscan::ScopeBodyFinderClass gFinder;
regionscan::PerFileInfoClass gPerFile;
regionscan::RegionBodyCacheClass gBodyCache;
regionscan::SingleScopePrimaryScannerClass gPrimary;
regionscan::SingleScopeSecondaryScannerClass gSecondary;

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

regionscan::_CPerFileInfo* PerFile(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, gPerFile.type, "info", false)) return nullptr;
  return reinterpret_cast<regionscan::_CPerFileInfo*>(o);
}

// perfile_fields(info): every field of a per-file info, by name.
PyObject* PerFileFields(PyObject*, PyObject* o) {
  auto* p = PerFile(o);
  if (!p) return nullptr;
  return Py_BuildValue(
      "{sOsOsOsOsOsOsOsOsNsNsisOsOsOsNsN}", "fLocation", p->fLocation, "fInfoCache",
      p->fInfoCache, "fAstAnalyzer", p->fAstAnalyzer, "fPGenAnalyzer", p->fPGenAnalyzer,
      "fPrimaryScanName", p->fPrimaryScanName, "fRegionBodyCache", p->fRegionBodyCache,
      "fSubScopeBody0", p->fSubScopeBody0, "_fAnalysis", p->_fAnalysis,
      "_fAttemptedToGetAnalysis", PyBool_FromLong(p->_fAttemptedToGetAnalysis),
      "_fConnectedToActiveLinenoSignal", PyBool_FromLong(p->_fConnectedToActiveLinenoSignal),
      "_fActiveEditLineno", p->_fActiveEditLineno, "fMatchedDiskMTime", p->fMatchedDiskMTime,
      "fEOLBlindChecksum", p->fEOLBlindChecksum, "fIncompleteScopeSet", p->fIncompleteScopeSet,
      "fPyiFile", PyBool_FromLong(p->fPyiFile), "fPy3Grammar", PyBool_FromLong(p->fPy3Grammar));
}

// get_analysis(info), active_edit_lineno(info), lineno_changed(info, ana, lineno):
// through the method table.
PyObject* GetAnalysis(PyObject*, PyObject* o) {
  auto* p = PerFile(o);
  return p ? gPerFile.methods->GetAnalysis(p) : nullptr;
}

PyObject* ActiveEditLineno(PyObject*, PyObject* o) {
  auto* p = PerFile(o);
  if (!p) return nullptr;
  const int v = gPerFile.methods->GetActiveEditLineno(p);
  if (v == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

PyObject* LinenoChanged(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  auto* p = PerFile(args[0]);
  return p ? gPerFile.methods->_CB_ActiveEditLinenoChanged(p, args[1], args[2]) : nullptr;
}

regionscan::CRegionBodyCache* BodyCache(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, gBodyCache.type, "cache", false)) return nullptr;
  return reinterpret_cast<regionscan::CRegionBodyCache*>(o);
}

// get_body(cache, scope[, include_comments, create]), set_body(cache, scope, body),
// find_scope(cache, scope), strip_comments(cache, lines): through the method table.
PyObject* GetBody(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 && nargs != 4) return PyErr_Format(PyExc_TypeError, "two or four arguments");
  auto* c = BodyCache(args[0]);
  if (!c) return nullptr;
  regionscan::GetBodyArgs opt;
  if (nargs == 4) {
    opt.n = 2;
    opt.include_comments = PyObject_IsTrue(args[2]);
    opt.create = PyObject_IsTrue(args[3]);
  }
  return gBodyCache.methods->GetBody(c, args[1], nargs == 4 ? &opt : nullptr);
}

PyObject* SetBody(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  auto* c = BodyCache(args[0]);
  return c ? gBodyCache.methods->SetScopeBodyInCache(c, args[1], args[2]) : nullptr;
}

PyObject* FindScope(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  auto* c = BodyCache(args[0]);
  return c ? gBodyCache.methods->_FindScope(c, args[1]) : nullptr;
}

PyObject* StripComments(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  auto* c = BodyCache(args[0]);
  return c ? gBodyCache.methods->_StripComments(c, args[1]) : nullptr;
}

regionscan::CSingleScopePrimaryScanner* Primary(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, gPrimary.type, "scanner", false)) return nullptr;
  return reinterpret_cast<regionscan::CSingleScopePrimaryScanner*>(o);
}

// primary_fields(scanner): every field of a single-scope primary scanner, by the name
// Python would give it.
PyObject* PrimaryFields(PyObject*, PyObject* o) {
  auto* s = Primary(o);
  if (!s) return nullptr;
  return Py_BuildValue(
      "{sOsOsNsOsOsOsOsOsOsNsLsNsOsnsOsOsOsNsNsOsOsOsOsOsOsNsN}", "fScopeDef", s->fScopeDef,
      "fContainingClassDef", s->fContainingClassDef, "fFileDoesntExist",
      PyBool_FromLong(s->fFileDoesntExist), "fInfo", s->fInfo, "_fInSimpleConditional",
      s->_fInSimpleConditional, "fPerFileInfo", s->fPerFileInfo, "__fAnalysis", s->_fAnalysis,
      "fBody", s->fBody, "fDecoratorLogicals", s->fDecoratorLogicals, "fIsAsyncDef",
      PyBool_FromLong(s->fIsAsyncDef), "__fNotParsedCount", s->_fNotParsedCount,
      "fEntireScopeScanned", PyBool_FromLong(s->fEntireScopeScanned), "__fSelfDotName",
      s->_fSelfDotName, "__fLogicalIndex", s->_fLogicalIndex, "__fTypeEquivs", s->_fTypeEquivs,
      "__fInstTypeEquivs", s->_fInstTypeEquivs, "__fDomains", s->_fDomains,
      "__fBodyLogicalsScanned", PyBool_FromLong(s->_fBodyLogicalsScanned),
      "__fScopeDefScanned", PyBool_FromLong(s->_fScopeDefScanned), "__fFirstNameSet",
      s->_fFirstNameSet, "__fFirstNameGet", s->_fFirstNameGet, "__fFirstAttribSet",
      s->_fFirstAttribSet, "__fFirstTypeHintSet", s->_fFirstTypeHintSet,
      "__fInstFirstTypeHintSet", s->_fInstFirstTypeHintSet, "_fStackItem", s->_fStackItem,
      "_fNotFound", PyBool_FromLong(s->_fNotFound), "_fBodyNotCurrent",
      PyBool_FromLong(s->_fBodyNotCurrent));
}

// primary_set(scanner, name, value): sets one of the fields a test prepares.
PyObject* PrimarySet(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  auto* s = Primary(args[0]);
  if (!s) return nullptr;
  const struct {
    const char* name;
    PyObject* regionscan::CSingleScopePrimaryScanner::* field;
  } fields[] = {{"__fSelfDotName", &regionscan::CSingleScopePrimaryScanner::_fSelfDotName},
                {"_fInSimpleConditional",
                 &regionscan::CSingleScopePrimaryScanner::_fInSimpleConditional},
                {"fBody", &regionscan::CSingleScopePrimaryScanner::fBody},
                {"fScopeDef", &regionscan::CSingleScopePrimaryScanner::fScopeDef},
                {"fContainingClassDef",
                 &regionscan::CSingleScopePrimaryScanner::fContainingClassDef},
                {"fDecoratorLogicals", &regionscan::CSingleScopePrimaryScanner::fDecoratorLogicals}};
  for (const auto& f : fields) {
    if (PyUnicode_EqualToUTF8(args[1], f.name)) {
      extkit::SetField(s->*f.field, args[2]);
      Py_RETURN_NONE;
    }
  }
  if (PyUnicode_EqualToUTF8(args[1], "__fLogicalIndex")) {
    const Py_ssize_t i = PyLong_AsSsize_t(args[2]);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    s->_fLogicalIndex = i;
    Py_RETURN_NONE;
  }
  return PyErr_Format(PyExc_KeyError, "%S", args[1]);
}

// primary_scan(scanner, end_time) and primary_add_per_name(scanner, dict, name, value):
// through the scanner's method table.
PyObject* PrimaryScan(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  auto* s = Primary(args[0]);
  const double t = s ? PyFloat_AsDouble(args[1]) : -1.0;
  if (!s || (t == -1.0 && PyErr_Occurred())) return nullptr;
  return gPrimary.methods->base.base.Scan(&s->base.base, t);
}

PyObject* PrimaryAddPerName(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) return PyErr_Format(PyExc_TypeError, "four arguments");
  auto* s = Primary(args[0]);
  return s ? gPrimary.methods->_CSingleScopePrimaryScanner__AddPerName(s, args[1], args[2],
                                                                       args[3])
           : nullptr;
}

// secondary_fields(scanner): the single-scope secondary scanner's fields that Python
// cannot see, by name.
PyObject* SecondaryFields(PyObject*, PyObject* o) {
  if (!extkit::CheckExactArg(o, gSecondary.type, "scanner", false)) return nullptr;
  auto* s = reinterpret_cast<regionscan::CSingleScopeSecondaryScanner*>(o);
  return Py_BuildValue("{sOsOsOsOsNsNsn}", "primary_info", s->fPrimaryInfo, "items_to_scan",
                       s->_fItemsToScan, "interrupted_item",
                       s->_fInterruptedItem, "called_memo", s->_fCalledMemo, "final_try",
                       PyBool_FromLong(s->_fFinalTry), "interrupted_needs_scan",
                       PyBool_FromLong(s->_fInterruptedNeedsScan), "needs_scan_retries",
                       s->_fNeedsScanRetries);
}

// The called-name entry of the secondary scanners' table, while a test replaces it:
// the test's callable gets (scanner, name, entry, ctx) and answers (interrupted, the
// reason to leave in the context or None).
PyObject* gCalledHandler = nullptr;
int (*gOwnCalledName)(regionscan::SecondaryScanner*, PyObject*, PyObject*, PyObject*) = nullptr;

int CalledByTest(regionscan::SecondaryScanner* s, PyObject* name, PyObject* entry,
                 PyObject* ctx) {
  Ref answer(PyObject_CallFunctionObjArgs(gCalledHandler, reinterpret_cast<PyObject*>(s), name,
                                          entry, ctx, nullptr));
  if (!answer) return -2;
  if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "the handler answers (interrupted, reason)");
    return -2;
  }
  PyObject* reason = PyTuple_GET_ITEM(answer.get(), 1);
  if (reason != Py_None) {
    auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx);
    Py_SETREF(c->fReasonIncomplete, Py_NewRef(reason));
  }
  const int r = PyObject_IsTrue(PyTuple_GET_ITEM(answer.get(), 0));
  return r < 0 ? -2 : r;
}

// set_called_handler(callable or None): replaces the called-name entry, or puts the
// scanner's own back.
PyObject* SetCalledHandler(PyObject*, PyObject* handler) {
  auto* vt = const_cast<regionscan::CSingleScopeSecondaryScanner_vtab*>(gSecondary.methods);
  if (!gOwnCalledName) gOwnCalledName = vt->_ScanCalledName;
  if (handler == Py_None) {
    vt->_ScanCalledName = gOwnCalledName;
    Py_CLEAR(gCalledHandler);
  } else {
    Py_XSETREF(gCalledHandler, Py_NewRef(handler));
    vt->_ScanCalledName = CalledByTest;
  }
  Py_RETURN_NONE;
}

template <class F>
PyCFunction Fast(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef gFunctions[] = {
    {"perfile_fields", PerFileFields, METH_O, nullptr},
    {"primary_fields", PrimaryFields, METH_O, nullptr},
    {"primary_set", Fast(PrimarySet), METH_FASTCALL, nullptr},
    {"primary_scan", Fast(PrimaryScan), METH_FASTCALL, nullptr},
    {"primary_add_per_name", Fast(PrimaryAddPerName), METH_FASTCALL, nullptr},
    {"get_analysis", GetAnalysis, METH_O, nullptr},
    {"active_edit_lineno", ActiveEditLineno, METH_O, nullptr},
    {"lineno_changed", Fast(LinenoChanged), METH_FASTCALL, nullptr},
    {"get_body", Fast(GetBody), METH_FASTCALL, nullptr},
    {"set_body", Fast(SetBody), METH_FASTCALL, nullptr},
    {"find_scope", Fast(FindScope), METH_FASTCALL, nullptr},
    {"strip_comments", Fast(StripComments), METH_FASTCALL, nullptr},
    {"states", States, METH_NOARGS, nullptr},
    {"secondary_fields", SecondaryFields, METH_O, nullptr},
    {"set_called_handler", SetCalledHandler, METH_O, nullptr},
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
      gItem.Bind(rs, "_CScopeStackItem") < 0 || gFinder.Bind(rs, "_CScopeBodyFinder") < 0 ||
      gPerFile.Bind(rs, "_CPerFileInfo") < 0 || gBodyCache.Bind(rs, "CRegionBodyCache") < 0 ||
      gPrimary.Bind(rs, "CSingleScopePrimaryScanner") < 0 ||
      gSecondary.Bind(rs, "CSingleScopeSecondaryScanner") < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_regionscan_probe, "_regionscan_probe", Body)
