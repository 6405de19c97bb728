// What the sources of pysource.regionscan share: the module's state, the entries bound
// from other modules at load, the interned names, and the classes that the start-up
// creates and the subsystems' sources fill in.
#pragma once

#include <initializer_list>

#include "extkit/args.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/ref.h"
#include "pysource/_quickget.h"
#include "pysource/srccodetools.h"
#include "pysource/textkit.h"
#include "pysource/regionscan.h"
#include "pysource/scoperec.h"
#include "pysource/stmtline.h"
#include "pysource/symrec.h"
#include "pysource/treeprobe.h"

namespace regionscan {

using extkit::Ref;

// The module's C-level values, read by its compiled code directly.
struct ModuleState {
  PyObject* module = nullptr;  // borrowed: the module object outlives its code
  PyObject* kFinishedScanning = nullptr;
  PyObject* kReadyToScan = nullptr;
  PyObject* kScanAbandoned = nullptr;
  PyObject* kTimedOut = nullptr;
  PyObject* kWaitingForData = nullptr;
  PyObject* _gDbgScanStats = nullptr;
  PyObject* _gDbgSeenCalled = nullptr;
  PyObject* _gDbgSeenArgs = nullptr;
  PyObject* _kNoValue = nullptr;
  PyObject* _kNoValueLogical = nullptr;
  PyObject* _gStackItemFreeList = nullptr;
  PyObject* regionbodycache = nullptr;  // the module, for GetFullNameForScopeDef
  PyObject* symrec = nullptr;  // the module, for the builders reached through it
  PyObject* IsScopeDef = nullptr;       // the module's own function object
  long kMaxDerivedMergedKeys = 0;
  long kMaxNeedsScanRetries = 0;
  bool kSpecializeGenericsFromArgs = false;
  bool kLazyCalledArgEvaluation = true;
};
inline ModuleState gState;

// The entries of other modules that the module calls, bound at load.
struct Imported {
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::PrefixWithLocationAndScope_fn* PrefixWithLocationAndScope = nullptr;
  stmtline::StmtLineClass stmtline;
};
inline Imported gImp;

// The entries the scanners call, bound by name and signature so that a module built
// against other headers refuses to load; those the framework calls itself are kept.
struct Bindings {
  textkit::Utf8Concat5_fn* Utf8Concat5;
  textkit::AsStr_fn* AsStr;
  textkit::AsUtf8_fn* AsUtf8;
  textkit::BytesForInteger_fn* BytesForInteger;
  textkit::_NonInlineUcs4CharAtUtf8Pos_fn* _NonInlineUcs4CharAtUtf8Pos;
  textkit::Utf8Len_fn* Utf8Len;
  textkit::IsUtf8LeadByte_fn* IsUtf8LeadByte;
  quickget::GetTokenEnd_fn* GetTokenEnd;
  srccodetools::ParseDefArgs_fn* ParseDefArgs;
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo;
  symrec::JoinInfoBytes_fn* JoinInfoBytes;
  symrec::JoinTwoScopeNames_fn* JoinTwoScopeNames;
  symrec::NonNestedSplit_fn* NonNestedSplit;
  symrec::EncodeStringLiteral_fn* EncodeStringLiteral;
  symrec::LeafScopeName_fn* LeafScopeName;
  symrec::PopLeadingPrefixes_fn* PopLeadingPrefixes;
  symrec::ScopeNameDefinedByInfo_fn* ScopeNameDefinedByInfo;
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes;
  symrec::SplitTrailers_fn* SplitTrailers;
  symrec::CreateSingleResolvedForClass_fn* CreateSingleResolvedForClass;
  symrec::SplitArguments_fn* SplitArguments;
  symrec::BuildArgInfo_fn* BuildArgInfo;
  symrec::BuildDecoratorInfo_fn* BuildDecoratorInfo;
  symrec::JoinTokensInto_fn* JoinTokensInto;
  symrec::NonNestedFind_fn* NonNestedFind;
  symrec::NonNestedFindBytes_fn* NonNestedFindBytes;
  symrec::InfoDefinesScope_fn* InfoDefinesScope;
  symrec::IsFloat_fn* IsFloat;
  symrec::IsInstanceScope_fn* IsInstanceScope;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr;
  symrec::FullyScopedName_fn* FullyScopedName;
  symrec::FullyScopedForScopeName_fn* FullyScopedForScopeName;
};
inline Bindings gBindings;

// The shared classes the scanners handle, with their layouts checked.
struct SharedClasses {
  scoperec::ScopeDependantCacheClass scope_dependant_cache;
  extkit::ImportedClass<scoperec::CInfoCache, destroyable::CDestroyable_vtab> info_cache;
  llparse::ParserClass parser;
  llparse::NodeConverterClass node_converter;
};
inline SharedClasses gClasses;

// Names interned once at load.
struct Names {
  PyObject *_fName, *emit, *destroy, *scan_state_changed, *state_line, *GetFullNameForScopeDef,
      *fType, *fIndentLevel, *fToks, *key, *for_scope, *name, *dot, *scan_dup, *dup_suffix,
      *Clear, *__class__, *IsScopeDef, *manager, *utils, *GetAnalysisMgr, *GetAnalysisForLoc,
      *fInfoCache, *fLocCache, *IsPyiLocation, *GetPythonMajorVersion, *fLogicalAnalyzer,
      *fPyiLogicalAnalyzer, *fPrimaryScanName, *fRegionBodyCache, *GetAnalysis,
      *_CB_ActiveEditLinenoChanged, *connect_while_alive, *active_edit_lineno_changed,
      *fActiveEditLineno, *kCacheSize, *_fScopeDependantCache, *loc, *UpdateFromCache,
      *fLogicalCache, *_fLogicalList, *_GetScopeDefForFullName, *fFirstLine, *_IndexForLineno,
      *get, *add, *incomplete, *sort, *_MethodInfoSortKey;
};
inline Names S;

// The classes, in creation order (startup.cpp creates them; scanframework.cpp gives
// CNamedConstant, the scanner bases, the stack item and the finder their slots).
extern PyTypeObject gNamedConstantType;
extern PyTypeObject gScannerType;
extern PyTypeObject gStackItemType;
extern PyTypeObject gBodyCacheType;
extern PyTypeObject gPerFileInfoType;
extern PyTypeObject gScannerBaseType;
extern PyTypeObject gSingleScopePrimaryScannerType;
extern PyTypeObject gBodyFinderType;
extern PyTypeObject gWholeFilePrimaryScannerType;
extern PyTypeObject gSharedObjectsType;
extern PyTypeObject gSingleScopeSecondaryScannerType;
extern PyTypeObject gWholeFileSecondaryScannerType;

extern CScanner_vtab gScannerVtab;
extern _CScannerBase_vtab gScannerBaseVtab;
extern const _CScopeStackItem_vtab kStackItemVtab;
extern _CScopeBodyFinder_vtab gBodyFinderVtab;
extern _CPerFileInfo_vtab gPerFileInfoVtab;
extern CRegionBodyCache_vtab gBodyCacheVtab;

// Fills in the slots of the classes of the scanning framework (before they are
// readied).
void PrepareFrameworkClasses();
// The same for the single-scope primary scanner (singlescope.cpp), and its table.
int PreparePrimaryScannerClass();
const CSingleScopePrimaryScanner_vtab* PrimaryScannerMethods();
// A single-scope primary scanner of `scope` over the per-file info and the stack item,
// as the class called with them and `log` makes it, their types checked by the caller.
PyObject* NewPrimaryScanner(PyObject* scope, PyObject* ana, PyObject* per_file,
                            PyObject* item, PyObject* log);
// The same for the whole-file primary scanner (wholefile.cpp), and its table.
int PrepareWholeFileScannerClass();
const _CScannerBase_vtab* WholeFileScannerMethods();
// The same for the bundle and the two secondary scanners (secondary.cpp), and their
// tables.
int PrepareSecondaryScannerClasses();
const CSingleScopeSecondaryScanner_vtab* SingleSecondaryScannerMethods();
const CWholeFileSecondaryScanner_vtab* WholeSecondaryScannerMethods();

// The Python-visible functions of the framework, in the groups the module body
// defines them: the statistics, the two switches, the stack-item pair, IsScopeDef,
// ParentScope, then the closing helpers.
extern PyMethodDef gStatsFunctions[];
extern PyMethodDef gSwitchFunctions[];
extern PyMethodDef gStackItemFunctions[];
extern PyMethodDef gIsScopeDefFunction[];
extern PyMethodDef gParentScopeFunction[];
extern PyMethodDef gHelperFunctions[];
// The module functions of the secondary scans (secondary.cpp).
extern PyMethodDef gSecondaryFunctions[];

// Follows the changes of the module's globals, so that the finder need not look
// IsScopeDef up in them while it is the module's own.
int WatchModuleGlobals(PyObject* m);

// The C forms of the stack-item pair.
PyObject* NewStackItem();
int DelStackItem(PyObject* item);

// ---------------------------------------------------------------------------
// Helpers of the scanners' sources (scanframework.cpp).

inline PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

inline bool IsLine(PyObject* o) { return Py_IS_TYPE(o, gImp.stmtline.type); }
inline stmtline::CStmtLine* AsLine(PyObject* o) {
  return reinterpret_cast<stmtline::CStmtLine*>(o);
}
// An object field of a final class whose attribute is the field as it stands (a scope's
// location and name, a line's scope names and equivalence lists), as a new reference:
// read in place from an instance of `type`; anything else, or a field not set, is read
// through the attribute, which answers or raises as before.  A line's equivalence lists
// read so leave the line untracked by the collector, as its attribute would not: they
// are only read here and must not leave the caller.
template <class T>
inline PyObject* FieldOf(PyObject* o, PyTypeObject* type, PyObject* T::*field, PyObject* name) {
  if (Py_IS_TYPE(o, type)) {
    if (PyObject* v = reinterpret_cast<T*>(o)->*field) return Py_NewRef(v);
  }
  return PyObject_GetAttr(o, name);
}
inline PyObject* ScopeLoc(PyObject* scope) {
  return FieldOf(scope, symrec::gShared.scope.type, &symrec::CScope::loc, S.loc);
}
inline PyObject* ScopeName(PyObject* scope) {
  return FieldOf(scope, symrec::gShared.scope.type, &symrec::CScope::name, S.name);
}
inline PyObject* LineField(PyObject* line, PyObject* stmtline::CStmtLine::*field, PyObject* name) {
  return FieldOf(line, gImp.stmtline.type, field, name);
}
// 1 when the line's kind is `kind` (compared as text), 0 when not, -1 on failure.  The
// kinds of CStmtLines are the module's interned constants: two interned texts that are
// not one object differ.  Any other kind is read and compared by KindIsAsText.
int KindIsAsText(PyObject* line, PyObject* kind);
[[gnu::always_inline]] inline int KindIs(PyObject* line, stmtline::Kind kind) {
  PyObject* k = stmtline::KindObject(kind);
  if (IsLine(line)) {
    PyObject* t = AsLine(line)->fType;
    if (t == k) return 1;
    if (PyUnicode_CheckExact(t) && PyUnicode_CHECK_INTERNED(t) && PyUnicode_CHECK_INTERNED(k)) {
      return 0;
    }
  }
  return KindIsAsText(line, k);
}
int IndentOf(PyObject* line, int* out);
int IsComment(PyObject* line);
// IsAsyncDef: 1 or 0, -1 on failure.
int AsyncDefTest(PyObject* line);
// The decorator lines in front of the line at `scope_i`, in source order.
PyObject* DecoratorLogicals(long long scope_i, PyObject* logical_list);
// `name` in the module's globals (new reference); NameError when it is not there.
PyObject* ModuleGlobal(PyObject* name);
// A deadline argument as a float; false with the conversion's error.
inline bool EndTimeArg(PyObject* o, double* out) {
  *out = PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}

// The `Scan` method of a scanner class over its own body `Impl`: the form takes the
// deadline argument, the table entry (over the base's layout, as the table holds it)
// runs a Python override of `Scan` when the scanner's class has one.
// A destroyed scanner refuses to scan: what it scanned with is gone, and a scan from
// scratch would run to its end whatever the deadline.
template <class T, PyObject* (*Impl)(T*, double)>
PyObject* ScanAs(CScanner* scanner, double end_time) {
  if (reinterpret_cast<destroyable::CDestroyable*>(scanner)->_CDestroyable__fDestroyed) {
    PyErr_Format(PyExc_RuntimeError, "Scan() of a destroyed %s", Py_TYPE(scanner)->tp_name);
    return nullptr;
  }
  return Impl(reinterpret_cast<T*>(scanner), end_time);
}

template <class T, PyObject* (*Impl)(T*, double)>
using ScanMethod = extkit::Overridable<ScanAs<T, Impl>, "Scan", extkit::AsObject<>,
                                       extkit::Arg<"end_time">>;

// The slots of a class over CDestroyable whose own object fields `Slots` lists (its
// Dealloc, Traverse and Clear).
template <class Slots>
void SetDerivedSlots(PyTypeObject& t, PyTypeObject* base, newfunc new_fn, initproc init,
                     PyMethodDef* methods, PyMemberDef* members = nullptr,
                     PyGetSetDef* getset = nullptr) {
  t.tp_base = base;
  t.tp_new = new_fn;
  t.tp_init = init;
  t.tp_dealloc = Slots::Dealloc;
  t.tp_traverse = Slots::Traverse;
  t.tp_clear = Slots::Clear;
  t.tp_methods = methods;
  t.tp_members = members;
  t.tp_getset = getset;
}

// The collector's slots of a scanner class `Own` derived from _CScannerBase, whose own
// object fields `Fields` (an extkit::GcFields) hold None from allocation on.
template <class T, class Fields, PyTypeObject* Own>
struct ScannerSlots {
  static T* As(PyObject* o) { return reinterpret_cast<T*>(o); }
  static PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = gScannerBaseType.tp_new(type, args, kwds);
    if (o) for (auto field : Fields::kFields) As(o)->*field = Py_NewRef(Py_None);
    return o;
  }
  static int Traverse(PyObject* o, visitproc visit, void* arg) {
    if (const int r = Fields::Traverse(o, visit, arg)) return r;
    return gScannerBaseType.tp_traverse(o, visit, arg);
  }
  static int Clear(PyObject* o) {
    for (auto field : Fields::kFields) extkit::SetField(As(o)->*field, Py_None);
    return gScannerBaseType.tp_clear(o);
  }
  static void Dealloc(PyObject* o) {
    if (Py_IS_TYPE(o, Own) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
    PyObject_GC_UnTrack(o);
    for (auto field : Fields::kFields) Py_CLEAR(As(o)->*field);
    gScannerBaseType.tp_dealloc(o);
  }
};

// TypeError naming both types, for an object field of the wrong class.
bool CheckInstanceOrNone(PyObject* o, PyTypeObject* type);

}  // namespace regionscan
