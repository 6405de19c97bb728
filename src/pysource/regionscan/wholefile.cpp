// pysource.regionscan: the whole-file primary scanner.  One file's logical lines are
// walked through a scope body finder; each scope the finder completes is scanned by a
// single-scope primary scanner in the same slice when time allows, and its record goes
// to the scope facts cache, children before their parents so that a class's instance
// record can be built from its finished methods.  At the end the file's checksum and
// modification time are stored, the scan is marked done when no scope is incomplete,
// and the file's records are written to the analysis database.
//
// Once the scan has finished or been abandoned, later changes of the source or of the
// analysis leave it alone: a finished scan stays finished.
#include <cstddef>

#include "extkit/debugchecks.h"
#include "pysource/regionscan/internal.h"

namespace regionscan {
namespace {

// State of one whole-file scan, kept between slices so that the next call to Scan resumes where
// the last stopped. The object fields are read without null tests, so an empty one must hold None.
struct Scanner {
  // Must stay the first member: the same pointer is cast to PyObject*, to the base class and to
  // Scanner*.
  _CScannerBase base;
  PyObject* fPerFileInfo;
  // Set by AbandonScanImpl together with the state, and reset by __init__.
  int fScanAbandoned;
  int fReady;
  // The source of logical lines. None until the first slice has found one, and None again after a
  // source made by the scanner has been destroyed.
  PyObject* _fLogicalCache;
  // 1 only when the scanner made the source itself. Scan then saves its words, frees its lines and
  // destroys it; an analysis's cache is left alone.
  int _fDestroyLogicalCache;
  // The open analysis whose lines are scanned, or None when the lines come from a source of the
  // scanner's own.
  PyObject* _fAnalysis;
  // Created by the first slice that has lines ready, then kept, because it holds the position in
  // the walk as well as the open and completed scopes.
  PyObject* _fBodyFinder;
  // Set once the source has been read to its end, so later slices don't read it again.
  int _fUpdateFromCacheCalled;
  // Names of the scopes that were scanned, abandoned ones included, plus those of the class
  // instance records.
  PyObject* _fAllScopeNames;
  int _fWordsSaved;  // every line walked and the own source's words saved: its lines go
};

Scanner* AsScanner(PyObject* o) { return reinterpret_cast<Scanner*>(o); }
PyObject* Self(Scanner* s) { return reinterpret_cast<PyObject*>(s); }
bool IsNone(PyObject* o) { return o == Py_None; }

using OwnFields =
    extkit::GcFields<&Scanner::fPerFileInfo, &Scanner::_fLogicalCache,
                     &Scanner::_fAnalysis, &Scanner::_fBodyFinder, &Scanner::_fAllScopeNames>;

// Interned names for attributes, methods and modules used in this file. The slots are null until
// InternNames has filled them.
struct Names {
  PyObject *CB_LogicalCacheModified, *AbandonScan, *fCacheMgr, *fEthereal, *etherealized,
      *modified, *CPySourceAnalysis, *CLocalFileLocation, *CStmtLineCache,
      *CFileStmtLineCache, *fScanPlanner, *fIdlePriority, *Update, *fMatchedDiskMTime,
      *GetEOLBlindChecksum, *SaveWordsToDb, *SetEOLBlindChecksum, *ChangeScansDone,
      *WriteToDatabase, *added, *removed, *connect, *timeout, *location, *NoArgCallback,
      *fScopeName, *fLocalScopeName, *SaveToInfoCache, *fInfo, *CreateClassInstInfo,
      *AddScopeRec, *allow_write, *pysource_analysis, *pysource_stmtlinecache,
      *pysource_filestmtlinecache, *CSingleScopePrimaryScanner, *log, *can_write, *scoperec,
      *kAddDiscarded, *end_time, *UpdateInSlices;
};
// Filled while the class is being prepared, before a scanner can be created from Python.
Names N;

// A slot's name can differ from its text: CB_LogicalCacheModified stands for
// "_CB_LogicalCacheModified", and the pysource_ slots hold dotted module names for
// PyImport_Import. A name added to Names needs a row here too, or its slot stays null.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.CB_LogicalCacheModified, "_CB_LogicalCacheModified"},
      {&N.AbandonScan, "AbandonScan"},
      {&N.fCacheMgr, "fCacheMgr"},
      {&N.fEthereal, "fEthereal"},
      {&N.etherealized, "etherealized"},
      {&N.modified, "modified"},
      {&N.CPySourceAnalysis, "CPySourceAnalysis"},
      {&N.CLocalFileLocation, "CLocalFileLocation"},
      {&N.CStmtLineCache, "CStmtLineCache"},
      {&N.CFileStmtLineCache, "CFileStmtLineCache"},
      {&N.fScanPlanner, "fScanPlanner"},
      {&N.fIdlePriority, "fIdlePriority"},
      {&N.Update, "Update"},
      {&N.UpdateInSlices, "UpdateInSlices"},
      {&N.fMatchedDiskMTime, "fMatchedDiskMTime"},
      {&N.GetEOLBlindChecksum, "GetEOLBlindChecksum"},
      {&N.SaveWordsToDb, "SaveWordsToDb"},
      {&N.SetEOLBlindChecksum, "SetEOLBlindChecksum"},
      {&N.ChangeScansDone, "ChangeScansDone"},
      {&N.WriteToDatabase, "WriteToDatabase"},
      {&N.added, "added"},
      {&N.removed, "removed"},
      {&N.connect, "connect"},
      {&N.timeout, "timeout"},
      {&N.location, "location"},
      {&N.NoArgCallback, "NoArgCallback"},
      {&N.fScopeName, "fScopeName"},
      {&N.fLocalScopeName, "fLocalScopeName"},
      {&N.SaveToInfoCache, "SaveToInfoCache"},
      {&N.fInfo, "fInfo"},
      {&N.CreateClassInstInfo, "CreateClassInstInfo"},
      {&N.AddScopeRec, "AddScopeRec"},
      {&N.allow_write, "allow_write"},
      {&N.pysource_analysis, "pysource.analysis"},
      {&N.pysource_stmtlinecache, "pysource.stmtlinecache"},
      {&N.pysource_filestmtlinecache, "pysource.filestmtlinecache"},
      {&N.CSingleScopePrimaryScanner, "CSingleScopePrimaryScanner"},
      {&N.log, "log"},
      {&N.can_write, "can_write"},
      {&N.scoperec, "scoperec"},
      {&N.kAddDiscarded, "kAddDiscarded"},
      {&N.end_time, "end_time"},
  };
  return extkit::InternAll(table);
}

// The per-file info; TypeError for a scanner that was never constructed or whose
// fields the collector cleared.
_CPerFileInfo* PerFileOf(Scanner* s) {
  // The result is borrowed from the scanner. Callers that go on to run Python code hold a
  // reference of their own, since that code could replace the field.
  PyObject* pf = s->fPerFileInfo;
  if (PyObject_TypeCheck(pf, &gPerFileInfoType)) return reinterpret_cast<_CPerFileInfo*>(pf);
  extkit::RaiseExpected("_CPerFileInfo", pf);
  return nullptr;
}

// Also borrowed. The field is None until ScanImpl creates the finder, so a call before that raises
// instead of reading a wrong object.
_CScopeBodyFinder* FinderOf(Scanner* s) {
  PyObject* f = s->_fBodyFinder;
  if (PyObject_TypeCheck(f, &gBodyFinderType)) return reinterpret_cast<_CScopeBodyFinder*>(f);
  extkit::RaiseExpected("_CScopeBodyFinder", f);
  return nullptr;
}

// An unchecked cast: callers first test the object against gStackItemType.
_CScopeStackItem* ItemOf(PyObject* o) { return reinterpret_cast<_CScopeStackItem*>(o); }

// States are single shared objects, so identity is enough. A timed-out or waiting scan is not over
// and may be continued.
bool Over(PyObject* state) { return state == gState.kFinishedScanning ||
                                    state == gState.kScanAbandoned; }

// The qualified name is needed: inside this namespace, the plain name would find only this
// function, which hides the outer one.
PyObject* ScopeLoc(Scanner* s) { return regionscan::ScopeLoc(s->base.fScope); }

// 1 when the scanned location is a local file, 0 when not, -1 on failure.
int IsLocalFile(Scanner* s) {
  // The class is looked up through the location module when called. An exception from any step,
  // the instance test included, comes out as -1, so callers must test for a negative value before
  // treating the result as a truth value.
  Ref loc(ScopeLoc(s));
  if (!loc) return -1;
  Ref mod(ModuleGlobal(N.location));
  if (!mod) return -1;
  Ref cls(PyObject_GetAttr(mod.get(), N.CLocalFileLocation));
  if (!cls) return -1;
  return PyObject_IsInstance(loc.get(), cls.get());
}

// `callable` wrapped so that it runs without the signal's arguments.
PyObject* NoArg(PyObject* callable) {
  // Used for handlers such as AbandonScan that take no arguments, whatever the signal passes
  // along.
  Ref timeout(ModuleGlobal(N.timeout));
  if (!timeout) return nullptr;
  return PyObject_CallMethodOneArg(timeout.get(), N.NoArgCallback, callable);
}

// Copies the source's modification time and checksum into the per-file info.
int CopySourceTimes(Scanner* self, PyObject* source) {
  // Both values are fetched before either field is written, so a failure leaves the old pair
  // together. The per-file info is looked up only after these Python calls, because they could
  // have changed the field.
  Ref mtime(PyObject_GetAttr(source, N.fMatchedDiskMTime));
  if (!mtime) return -1;
  Ref checksum(PyObject_CallMethodNoArgs(source, N.GetEOLBlindChecksum));
  if (!checksum) return -1;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  extkit::SetField(pf->fMatchedDiskMTime, mtime.get());
  extkit::SetField(pf->fEOLBlindChecksum, checksum.get());
  return 0;
}

// Goes through normal attribute lookup, so a handler connected with the result is the subclass's
// version when there is one.
PyObject* Method(Scanner* s, PyObject* name) { return PyObject_GetAttr(Self(s), name); }

// The entries of the scanner's own operations: each runs a Python override when the
// scanner's class defines one, else the own behaviour.
PyObject* GetLogicalCacheEntry(Scanner* self);
PyObject* PrepareLogicalListEntry(Scanner* self, double end_time);
PyObject* AbandonScanEntry(Scanner* self);
int IsScopeDefForClsNameEntry(Scanner* self, PyObject* scope_def, PyObject* cls_name);
PyObject* GetClsItemOfLeafMethodEntry(Scanner* self, PyObject* method_def);
// For this entry and the next, 0 means done, 1 means that the deadline came first and the work
// must be resumed, and -1 means failure with an exception set.
int ScanSingleStackItemEntry(Scanner* self, PyObject* item, double end_time);
int ScanCompletedScopesEntry(Scanner* self, double end_time);

// -1 can be a failure or the constant's own value, so the caller has to ask PyErr_Occurred as
// well.
long AddDiscarded() {
  Ref mod(ModuleGlobal(N.scoperec));
  if (!mod) return -1;
  Ref v(PyObject_GetAttr(mod.get(), N.kAddDiscarded));
  if (!v) return -1;
  return PyLong_AsLong(v.get());
}

// Calls through the scanner's method table. The cast holds because New installs a table of exactly
// this type.
PyObject* SetScanState(Scanner* s, PyObject* state) {
  auto* vt = reinterpret_cast<const _CScannerBase_vtab*>(s->base.base.base.vtab);
  return vt->_SetScanState(&s->base, state);
}

// ---------------------------------------------------------------------------
// Construction and destruction.

using Slots = ScannerSlots<Scanner, OwnFields, &gWholeFilePrimaryScannerType>;

// Sets up the base with a wildcard scope for the file, creates the per-file info and ties its end
// to the scanner's, then puts the scan fields in their starting state. No line is read here; that
// waits for the first Scan.
int ScannerInit(PyObject* o, PyObject* loc, PyObject* scan_name, PyObject* incomplete,
                PyObject* log) {
  Ref scope(Obj(symrec::gShared.WildcardScope(loc)));
  if (!scope) return -1;
  Ref base_args(PyTuple_Pack(3, scope.get(), scan_name, log));
  // The base is initialised directly rather than through a Python super call, and before connect
  // is called on the object further down.
  if (!base_args || gScannerBaseType.tp_init(o, base_args.get(), nullptr) < 0) return -1;
  Ref set = Ref::borrow(incomplete);
  // A given set is passed on without copying it here; None is replaced by a new empty one.
  if (IsNone(incomplete)) {
    set.reset(PySet_New(nullptr));
    if (!set) return -1;
  }
  Ref info(PyObject_CallFunctionObjArgs(Obj(&gPerFileInfoType), loc, set.get(), nullptr));
  if (!info) return -1;
  Scanner* self = AsScanner(o);
  extkit::SetField(self->fPerFileInfo, info.get());
  // The info's own destroy method is connected to the scanner's destroy signal, so that the info
  // is torn down along with the scanner.
  Ref destroy(PyObject_GetAttr(info.get(), S.destroy));
  if (!destroy) return -1;
  Ref handler(NoArg(destroy.get()));
  if (!handler) return -1;
  Ref r(PyObject_CallMethodObjArgs(o, N.connect, S.destroy, handler.get(), nullptr));
  if (!r) return -1;
  // The last step that can fail comes before the fields are reset; from there on there are only
  // plain assignments.
  Ref names(PySet_New(nullptr));
  if (!names) return -1;
  self->fScanAbandoned = 0;
  self->fReady = 1;
  extkit::SetField(self->_fBodyFinder, Py_None);
  extkit::SetField(self->_fLogicalCache, Py_None);
  self->_fDestroyLogicalCache = 0;
  extkit::SetField(self->_fAnalysis, Py_None);
  self->_fUpdateFromCacheCalled = self->_fWordsSaved = 0;
  extkit::SetField(self->_fAllScopeNames, names.get());
  return 0;
}

constexpr auto Scanner_init =
    extkit::Method<ScannerInit, "__init__", extkit::AsNone, extkit::Arg<"loc">,
                   extkit::Arg<"scan_name">,
                   extkit::Opt<"incomplete_scope_set", extkit::Object, extkit::kNone>,
                   extkit::Opt<"log", extkit::Object, extkit::kNone>>::Init<"__init__">;

// ---------------------------------------------------------------------------
// The logical-line source.

PyObject* GetLogicalCacheImpl(Scanner* self) {
  // Finds where the lines come from. With a cache manager that has a usable open analysis, it is
  // that analysis's line cache; otherwise a new source is made, which the scanner then has to
  // destroy. Returns a new reference. PyImport_Import is used because it gives the leaf module for
  // a dotted name.
  Ref analysis(PyImport_Import(N.pysource_analysis));
  if (!analysis) return nullptr;
  Ref filecache(PyImport_Import(N.pysource_filestmtlinecache));
  if (!filecache) return nullptr;
  Ref bufcache(PyImport_Import(N.pysource_stmtlinecache));
  if (!bufcache) return nullptr;
  Ref manager(ModuleGlobal(S.manager));
  if (!manager) return nullptr;
  Ref mgr(PyObject_CallMethodNoArgs(manager.get(), S.GetAnalysisMgr));
  if (!mgr) return nullptr;
  Ref cache_mgr(PyObject_GetAttr(mgr.get(), N.fCacheMgr));
  if (!cache_mgr) return nullptr;
  Ref loc(ScopeLoc(self));
  if (!loc) return nullptr;
  // Without a cache manager there is no analysis to ask for, and _fAnalysis keeps the None that
  // __init__ gave it.
  if (!IsNone(cache_mgr.get())) {
    Ref ana(PyObject_CallMethodObjArgs(cache_mgr.get(), S.GetAnalysis, loc.get(), Py_False,
                                       nullptr));
    if (!ana) return nullptr;
    Ref cls(PyObject_GetAttr(analysis.get(), N.CPySourceAnalysis));
    if (!cls) return nullptr;
    // The analysis must be a CPySourceAnalysis and not ethereal. For example, a matching object
    // with a true fEthereal gives 1 from the instance test, then 0 from !e, and None is stored;
    // the code below then makes a source of its own.
    int usable = PyObject_IsInstance(ana.get(), cls.get());
    if (usable > 0) {
      Ref ethereal(PyObject_GetAttr(ana.get(), N.fEthereal));
      if (!ethereal) return nullptr;
      const int e = PyObject_IsTrue(ethereal.get());
      if (e < 0) return nullptr;
      usable = !e;
    }
    if (usable < 0) return nullptr;
    extkit::SetField(self->_fAnalysis, usable ? ana.get() : Py_None);
  }
  if (!IsNone(self->_fAnalysis)) {
    // Holds the analysis for the calls below, which could replace the field.
    Ref ana = Ref::borrow(self->_fAnalysis);
    Ref abandon(Method(self, N.AbandonScan));
    if (!abandon) return nullptr;
    Ref handler(NoArg(abandon.get()));
    if (!handler) return nullptr;
    // Bounded by the scanner: a scan of an open file leaves no handler behind.
    Ref r(PyObject_CallMethodObjArgs(ana.get(), S.connect_while_alive, N.etherealized,
                                     handler.get(), Self(self), nullptr));
    if (!r) return nullptr;
    // _fDestroyLogicalCache stays 0 on this path, because the cache belongs to the analysis.
    return PyObject_GetAttr(ana.get(), S.fLogicalCache);
  }
  Ref source;
  // No cache manager counts as local, since the other branch has to pass one to CStmtLineCache.
  // With a manager, the type of the location decides.
  const int local = IsNone(cache_mgr.get()) ? 1 : IsLocalFile(self);
  if (local < 0) return nullptr;
  if (!local) {
    Ref planner(PyObject_GetAttr(mgr.get(), N.fScanPlanner));
    if (!planner) return nullptr;
    Ref prio(PyObject_GetAttr(planner.get(), N.fIdlePriority));
    if (!prio) return nullptr;
    Ref cls(PyObject_GetAttr(bufcache.get(), N.CStmtLineCache));
    if (!cls) return nullptr;
    source.reset(
        PyObject_CallFunctionObjArgs(cls.get(), cache_mgr.get(), loc.get(), prio.get(), nullptr));
  } else {
    Ref cls(PyObject_GetAttr(filecache.get(), N.CFileStmtLineCache));
    if (!cls) return nullptr;
    source.reset(PyObject_CallOneArg(cls.get(), loc.get()));
  }
  if (!source) return nullptr;
  // Set only once the source exists, so a failed construction leaves nothing marked for
  // destruction.
  self->_fDestroyLogicalCache = 1;
  return source.release();
}

// A scan state (new reference).
PyObject* PrepareLogicalListImpl(Scanner* self, double end_time) {
  // Works in steps that a later slice can pick up: find the source, connect to it, read it, then
  // copy its times. Only kReadyToScan lets ScanImpl go on; any other state is returned to its
  // caller.
  if (IsNone(self->_fLogicalCache)) {
    Ref source(GetLogicalCacheEntry(self));
    if (!source) return nullptr;
    // Stored before the time check below, so a slice that runs out there doesn't look for the
    // source again.
    extkit::SetField(self->_fLogicalCache, source.get());
    Ref handler(Method(self, N.CB_LogicalCacheModified));
    if (!handler) return nullptr;
    // Connected before the first read, so a change signalled during that read already reaches the
    // handler. The link lasts no longer than the scanner.
    Ref r(PyObject_CallMethodObjArgs(source.get(), S.connect_while_alive, N.modified,
                                     handler.get(), Self(self), nullptr));
    if (!r) return nullptr;
    if (quickget::OutOfTime(end_time)) return Py_NewRef(gState.kTimedOut);
  }
  // The source has been read, so the current state is the answer. This also serves a scan that
  // waited for data: once the handler has set kReadyToScan, Scan passes here without a second
  // read.
  if (self->_fUpdateFromCacheCalled) return Py_NewRef(self->base.fScanState);
  Ref source = Ref::borrow(self->_fLogicalCache);
  Ref updated;
  // For an open analysis the update is asked of the analysis, not of its line cache.
  if (!IsNone(self->_fAnalysis)) {
    updated.reset(PyObject_CallMethodNoArgs(self->_fAnalysis, S.UpdateFromCache));
  } else {
    // A source that can read in slices is read within the scan's own slices, so no
    // slice waits for a whole file; None means it has more to read.
    PyObject* found = nullptr;
    // A missing UpdateInSlices is no error and leaves found null; -1 means that the lookup itself
    // raised.
    if (PyObject_GetOptionalAttr(source.get(), N.UpdateInSlices, &found) < 0) return nullptr;
    Ref sliced(found);
    if (!sliced) {
      updated.reset(PyObject_CallMethodNoArgs(source.get(), N.Update));
    } else {
      Ref deadline(PyFloat_FromDouble(end_time));
      if (!deadline) return nullptr;
      updated.reset(PyObject_CallOneArg(sliced.get(), deadline.get()));
      // Leaves _fUpdateFromCacheCalled at 0, so the next slice calls UpdateInSlices again to read
      // on. A null result doesn't match None and is caught just below.
      if (updated.get() == Py_None) return Py_NewRef(gState.kTimedOut);
    }
  }
  if (!updated) return nullptr;
  // Set even when the answer turns out false: the read is over either way, and what follows is
  // decided by the state.
  self->_fUpdateFromCacheCalled = 1;
  const int ok = PyObject_IsTrue(updated.get());
  if (ok < 0) return nullptr;
  // A false answer means no usable data now. A local file is abandoned at once; for another
  // location the scanner waits, and the "modified" handler makes it ready later.
  if (!ok) {
    const int local = IsLocalFile(self);
    if (local < 0) return nullptr;
    if (local) {
      Ref r(AbandonScanEntry(self));
      return r ? Py_NewRef(gState.kScanAbandoned) : nullptr;
    }
    Ref r(SetScanState(self, gState.kWaitingForData));
    return r ? Py_NewRef(gState.kWaitingForData) : nullptr;
  }
  // Copied only after a successful read, so that the times belong to the lines about to be
  // scanned.
  if (CopySourceTimes(self, source.get()) < 0) return nullptr;
  // The read is already recorded as done, so the next slice goes straight on through the early
  // return above.
  if (quickget::OutOfTime(end_time)) return Py_NewRef(gState.kTimedOut);
  return Py_NewRef(self->base.fScanState);
}

// 1 when the collection attribute `name` of `delta` is not empty.
int NotEmpty(PyObject* delta, PyObject* name) {
  Ref v(PyObject_GetAttr(delta, name));
  if (!v) return -1;
  return PyObject_IsTrue(v.get());
}

// Reacts to a change of the source. Before any time is known, it adopts the source's times;
// afterwards a real change abandons the scan, since scopes already scanned would no longer match
// the lines. A waiting scanner that was not abandoned then becomes ready.
PyObject* CBLogicalCacheModifiedImpl(Scanner* self, PyObject* source, PyObject* delta) {
  if (Over(self->base.fScanState)) Py_RETURN_NONE;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  // The calls below run Python code, so the info is held for as long as its fields are read.
  Ref keep = Ref::borrow(Obj(pf));
  if (IsNone(pf->fMatchedDiskMTime)) {
    if (CopySourceTimes(self, source) < 0) return nullptr;
  } else {
    Ref mtime(PyObject_GetAttr(source, N.fMatchedDiskMTime));
    if (!mtime) return nullptr;
    // The tests run only until one is nonzero. With the same modification time, an empty added and
    // one entry in removed, changed goes 0, 0, 1 and the scan is abandoned; with both empty it
    // stays 0 and the scan goes on. An error gives -1, which skips the remaining tests.
    int changed = PyObject_RichCompareBool(mtime.get(), pf->fMatchedDiskMTime, Py_NE);
    if (changed == 0) changed = NotEmpty(delta, N.added);
    if (changed == 0) changed = NotEmpty(delta, N.removed);
    if (changed < 0) return nullptr;
    if (changed) {
      Ref r(AbandonScanEntry(self));
      return r ? Py_NewRef(Py_None) : nullptr;
    }
  }
  // This state is left only here. ScanImpl returns at once in any state but kReadyToScan, so
  // without this change the scan would not resume.
  if (self->base.fScanState == gState.kWaitingForData) {
    if (CopySourceTimes(self, self->_fLogicalCache) < 0) return nullptr;
    Ref r(SetScanState(self, gState.kReadyToScan));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The completed scopes.

PyObject* AbandonScanImpl(Scanner* self) {
  // The state is changed before the scope set, and the scanner's own scope name then marks the
  // file as incomplete for whoever shares that set.
  self->fScanAbandoned = 1;
  Ref r(SetScanState(self, gState.kScanAbandoned));
  if (!r) return nullptr;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  if (!IsNone(pf->fIncompleteScopeSet)) {
    Ref name(ScopeName(self->base.fScope));
    if (!name || PySet_Add(pf->fIncompleteScopeSet, name.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* GetMatchedDiskMTimeImpl(Scanner* self) {
  _CPerFileInfo* pf = PerFileOf(self);
  return pf ? Py_NewRef(pf->fMatchedDiskMTime) : nullptr;
}

// Tells whether scope_def is the line defining the class named cls_name: it must be a class
// definition whose joined outer and local names equal cls_name. None, another kind of line, or a
// missing or empty local name gives 0.
int IsScopeDefForClsNameImpl(Scanner*, PyObject* scope_def, PyObject* cls_name) {
  if (IsNone(scope_def)) return 0;
  const int is_cls = KindIs(scope_def, stmtline::Kind::kClassDef);
  // Zero and -1 both end the test, so "not a class" and a failure share this return.
  if (is_cls <= 0) return is_cls;
  Ref local(LineField(scope_def, &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
  if (!local) return -1;
  if (IsNone(local.get())) return 0;
  if (!PyUnicode_Check(local.get()) || !PyUnicode_Check(cls_name)) {
    PyErr_SetString(PyExc_TypeError, "scope names must be str");
    return -1;
  }
  // An empty string is a suffix of every name and would pass the test below.
  if (PyUnicode_GET_LENGTH(local.get()) == 0) return 0;
  // A cheap test before the names are joined. A local name "Foo" passes for a class name ending in
  // "BarFoo", so the full comparison at the end still has to decide.
  const Py_ssize_t tail = PyUnicode_Tailmatch(cls_name, local.get(), 0, PY_SSIZE_T_MAX, 1);
  if (tail <= 0) return tail < 0 ? -1 : 0;
  Ref outer(LineField(scope_def, &stmtline::CStmtLine::fScopeName, N.fScopeName));
  if (!outer) return -1;
  Ref joined(gBindings.JoinTwoScopeNames(outer.get(), local.get()));
  if (!joined) return -1;
  return PyObject_RichCompareBool(joined.get(), cls_name, Py_EQ);
}

// Finds the stack item of the class that directly holds method_def, by comparing the method's
// scope name with the class lines the finder knows. Returns None for anything but a function, and
// for a function whose scope name is empty.
PyObject* GetClsItemOfLeafMethodImpl(Scanner* self, PyObject* method_def) {
  if (IsNone(method_def)) Py_RETURN_NONE;
  const int is_fn = KindIs(method_def, stmtline::Kind::kFunctionDef);
  if (is_fn <= 0) return is_fn < 0 ? nullptr : Py_NewRef(Py_None);
  Ref cls_name(LineField(method_def, &stmtline::CStmtLine::fScopeName, N.fScopeName));
  if (!cls_name) return nullptr;
  const int empty = PyObject_Not(cls_name.get());
  if (empty) return empty < 0 ? nullptr : Py_NewRef(Py_None);
  _CScopeBodyFinder* finder = FinderOf(self);
  if (!finder) return nullptr;
  Ref keep = Ref::borrow(Obj(finder));
  // Completed scopes are searched before the open ones. A class may be in either: still open while
  // its methods are scanned, or already completed and queued behind them.
  for (PyObject* list : {finder->fCompletedScopeList, finder->_fScopeStack}) {
    // Iterates over a copy, because the comparison can run a Python override that changes the
    // finder's list.
    Ref items(PySequence_List(list));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      // ItemOf casts without a check, so foreign objects are passed over here.
      if (!PyObject_TypeCheck(item, &gStackItemType)) continue;
      const int m = IsScopeDefForClsNameEntry(self, ItemOf(item)->scope_def, cls_name.get());
      if (m < 0) return nullptr;
      if (m) return Py_NewRef(item);
    }
  }
  Py_RETURN_NONE;
}

// The class item of `item`'s method, or None when it is none or not a stack item.
PyObject* ClassItemOf(Scanner* self, PyObject* scope_def) {
  // An override may return any object. Checking here lets both callers cast the result; a null
  // result passes through with its exception.
  Ref cls(GetClsItemOfLeafMethodEntry(self, scope_def));
  if (!cls || IsNone(cls.get()) || PyObject_TypeCheck(cls.get(), &gStackItemType)) {
    return cls.release();
  }
  extkit::RaiseExpected("_CScopeStackItem", cls.get());
  return nullptr;
}

// Scans one completed scope and files its record. Returns 1 with the scanner kept on the item when
// time runs out, and 0 when the item is finished with, including when its scan was abandoned. A
// method's record is added to its class's item; a class uses the records gathered there for its
// instance record.
int ScanSingleStackItemImpl(Scanner* self, PyObject* item_obj, double end_time) {
  if (!PyObject_TypeCheck(item_obj, &gStackItemType)) {
    extkit::RaiseExpected("_CScopeStackItem", item_obj);
    return -1;
  }
  // Held throughout, because scanning and saving run Python code that could drop the item from the
  // finder.
  Ref keep_item = Ref::borrow(item_obj);
  _CScopeStackItem* item = ItemOf(item_obj);
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  Ref keep_pf = Ref::borrow(Obj(pf));
  if (!extkit::DebugCheck(PyUnicode_Check(item->scope_name))) return -1;
  if (!IsNone(item->scope_def)) {
    // The first body line, or None when the body is empty or not a list. An item without a
    // definition line gets no entry in fSubScopeBody0.
    PyObject* body0 = Py_None;
    if (PyList_Check(item->body) && PyList_GET_SIZE(item->body) > 0) {
      body0 = PyList_GET_ITEM(item->body, 0);
    }
    if (PyDict_SetItem(pf->fSubScopeBody0, item->scope_def, body0) < 0) return -1;
  }
  // Done only the first time. When the scan of a scope needs several slices, later ones find the
  // scanner on the item and carry on with it.
  if (IsNone(item->scanner)) {
    Ref cls(ClassItemOf(self, item->scope_def));
    if (!cls) return -1;
    // Holds the class's definition line for a method and None for other scopes.
    extkit::SetField(item->containing_class_def,
                     IsNone(cls.get()) ? Py_None : ItemOf(cls.get())->scope_def);
    Ref loc(ScopeLoc(self));
    if (!loc) return -1;
    Ref scope(Obj(symrec::gShared.Scope(loc.get(), item->scope_name, nullptr)));
    if (!scope) return -1;
    Ref scanner(
        NewPrimaryScanner(scope.get(), self->_fAnalysis, Obj(pf), item_obj, self->base._fLog));
    if (!scanner) return -1;
    extkit::SetField(item->scanner, scanner.get());
  }
  // A reference of its own, so the scanner survives even if the item's field changes during the
  // scan.
  Ref scanner = Ref::borrow(item->scanner);
  auto* sc = reinterpret_cast<CScanner*>(scanner.get());
  Ref state(reinterpret_cast<const CScanner_vtab*>(sc->base.vtab)->Scan(sc, end_time));
  if (!state) return -1;
  // The item stays at the head of the completed list, and the next slice comes back to it. Waiting
  // for data is not expected here, as the lines have been read before any scope is scanned.
  if (!Over(state.get())) {
    if (!extkit::DebugCheck(state.get() != gState.kWaitingForData)) return -1;
    return 1;
  }
  // Called by name so that a Python override of SaveToInfoCache is honoured. The conversion
  // reports a failure as -2, which is why -1 is not tested here.
  const int result = extkit::AsInt<>::FromOverride(
      PyObject_CallMethodObjArgs(scanner.get(), N.SaveToInfoCache, Py_True, nullptr));
  if (result == -2) return -1;
  const long discarded = AddDiscarded();
  if (discarded == -1 && PyErr_Occurred()) return -1;
  // A discarded record marks its scope as incomplete. One such name is enough to keep ScanImpl
  // from marking the whole file's scan as done.
  if (result == discarded && !IsNone(pf->fIncompleteScopeSet) &&
      PySet_Add(pf->fIncompleteScopeSet, item->scope_name) < 0) {
    return -1;
  }
  if (PySet_Add(self->_fAllScopeNames, item->scope_name) < 0) return -1;
  // An abandoned scope has no record to pass to a class; 0 lets the list move on to the next
  // scope.
  if (state.get() != gState.kFinishedScanning) return 0;
  // Asked again after the scan, as the item is needed now and not just its definition line.
  Ref cls(ClassItemOf(self, item->scope_def));
  if (!cls) return -1;
  Ref rec(PyObject_GetAttr(scanner.get(), N.fInfo));
  if (!rec) return -1;
  if (!IsNone(cls.get())) {
    // This works because children are completed before their parents: by the time the class item
    // itself gets here, child_method_list holds its finished methods.
    return PyList_Append(ItemOf(cls.get())->child_method_list, rec.get()) < 0 ? -1 : 0;
  }
  if (IsNone(item->scope_def)) return 0;
  // A nested class also arrives here, because GetClsItemOfLeafMethod answers None for anything but
  // a function. Other kinds of scope end here with 0.
  const int is_cls = KindIs(item->scope_def, stmtline::Kind::kClassDef);
  if (is_cls <= 0) return is_cls;
  Ref create(ModuleGlobal(N.CreateClassInstInfo));
  if (!create) return -1;
  Ref inst(PyObject_CallFunctionObjArgs(create.get(), rec.get(), item->child_method_list,
                                        pf->fPrimaryScanName, nullptr));
  if (!inst) return -1;
  // None means that there is no instance record to store for this class.
  if (IsNone(inst.get())) return 0;
  Ref add(PyObject_GetAttr(pf->fInfoCache, N.AddScopeRec));
  if (!add) return -1;
  // One positional argument followed by the value of the keyword named in kwnames, so this is
  // AddScopeRec(inst, allow_write=True).
  PyObject* call_args[] = {inst.get(), Py_True};
  Ref kwnames(PyTuple_Pack(1, N.allow_write));
  if (!kwnames) return -1;
  Ref added(PyObject_Vectorcall(add.get(), call_args, 1, kwnames.get()));
  if (!added) return -1;
  // The instance record has a scope name of its own, taken from its key, which joins the class's
  // name in _fAllScopeNames.
  Ref key(PyObject_GetAttr(inst.get(), S.key));
  if (!key) return -1;
  Ref for_scope(PyObject_GetAttr(key.get(), S.for_scope));
  if (!for_scope) return -1;
  Ref name(ScopeName(for_scope.get()));
  if (!name) return -1;
  return PySet_Add(self->_fAllScopeNames, name.get()) == 0 ? 0 : -1;
}

// Empties the finder's completed list from the front. With a method and its class queued, the
// method is scanned and removed first; if time is then up, 1 is returned with the class still
// queued, and the next slice starts there.
int ScanCompletedScopesImpl(Scanner* self, double end_time) {
  _CScopeBodyFinder* finder = FinderOf(self);
  if (!finder) return -1;
  Ref keep = Ref::borrow(Obj(finder));
  Ref list = Ref::borrow(finder->fCompletedScopeList);
  if (!PyList_Check(list.get())) {
    extkit::RaiseExpected("list", list.get());
    return -1;
  }
  while (PyList_GET_SIZE(list.get()) > 0) {
    // Needs its own reference, since the list's reference goes away when the item is removed.
    Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), 0));
    // Both 1 and -1 leave the item in the list. After a 1, its scanner is still attached, so no
    // work is lost.
    const int r = ScanSingleStackItemEntry(self, item.get(), end_time);
    if (r) return r;
    // The item leaves the list only now; a handler run by the scan may have changed it.
    if (PyList_GET_SIZE(list.get()) > 0 && PyList_GET_ITEM(list.get(), 0) == item.get() &&
        PySequence_DelItem(list.get(), 0) < 0) {
      return -1;
    }
    // Comes after the removal, so the finder's list no longer refers to the item when it is taken
    // apart.
    if (DelStackItem(item.get()) < 0) return -1;
    // A scope's last step can be long (a record of many names, a long definition line):
    // the next scope waits for a slice with time left.
    if (PyList_GET_SIZE(list.get()) > 0) {
      const int out = quickget::OutOfTime(end_time);
      if (out) return out;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The scan.

// Lines of a source the scanner made freed between two looks at the deadline: freeing
// a large file's lines at once would hold one slice for a long time.
constexpr Py_ssize_t kLinesFreedPerStep = 4096;

// Saves the words of the scanner's own source, then frees its lines from the last,
// looking at the deadline after each step: 1 when it came first, 0 once none is left,
// -1 on failure.
int ReleaseOwnLines(Scanner* self, double end_time) {
  Ref source = Ref::borrow(self->_fLogicalCache);
  // Words are saved once, before the first line goes. The flag also tells ScanImpl in later slices
  // that the walk is over, so it doesn't step a finder whose lines are disappearing.
  if (!self->_fWordsSaved) {
    Ref saved(PyObject_CallMethodNoArgs(source.get(), N.SaveWordsToDb));
    if (!saved) return -1;
    self->_fWordsSaved = 1;
  }
  Ref lines(PyObject_GetAttr(source.get(), S._fLogicalList));
  if (!lines) return -1;
  if (!PyList_Check(lines.get())) return 0;
  for (Py_ssize_t n; (n = PyList_GET_SIZE(lines.get())) > 0;) {
    // With 10000 lines, from is 5904, then 1808, then 0. The deadline is checked after the first
    // two steps; the last one empties the list and returns 0 however late it is.
    const Py_ssize_t from = n > kLinesFreedPerStep ? n - kLinesFreedPerStep : 0;
    // A null replacement deletes the range. Cutting from the end means that no remaining line has
    // to be moved.
    if (PyList_SetSlice(lines.get(), from, n, nullptr) < 0) return -1;
    if (from > 0 && quickget::OutOfTime(end_time)) return 1;
  }
  return 0;
}

// Runs one slice of the scan and returns a state. kTimedOut is only returned and not stored here,
// so fScanState stays kReadyToScan and the next call resumes. The fields show how far it got:
// source read, finder made, words saved.
PyObject* ScanImpl(Scanner* self, double end_time) {
  if (self->base.fScanState != gState.kReadyToScan) return Py_NewRef(self->base.fScanState);
  Ref prepared(PrepareLogicalListEntry(self, end_time));
  if (!prepared) return nullptr;
  // Covers a slice that ran out while reading, a scan that must wait for data and one that was
  // just abandoned.
  if (prepared.get() != gState.kReadyToScan) return prepared.release();
  // Made only now, because the source's line list has to be filled first.
  if (IsNone(self->_fBodyFinder)) {
    Ref list(PyObject_GetAttr(self->_fLogicalCache, S._fLogicalList));
    if (!list) return nullptr;
    Ref finder(PyObject_CallFunction(Obj(&gBodyFinderType), "OiO", list.get(), -1, Py_False));
    if (!finder) return nullptr;
    extkit::SetField(self->_fBodyFinder, finder.get());
  }
  // Scopes left over from an earlier slice are finished before another line is walked, which keeps
  // the order of children before parents.
  int r = ScanCompletedScopesEntry(self, end_time);
  if (r) return r < 0 ? nullptr : Py_NewRef(gState.kTimedOut);
  // Once the lines are being freed, every line has been walked.
  for (bool done = self->_fWordsSaved != 0; !done;) {
    _CScopeBodyFinder* finder = FinderOf(self);
    if (!finder) return nullptr;
    Ref keep = Ref::borrow(Obj(finder));
    // Steps the finder by one logical line through its method table; None means that no line is
    // left.
    Ref logical(
        reinterpret_cast<const _CScopeBodyFinder_vtab*>(finder->base.vtab)->ProcessNextLogical(
            finder));
    if (!logical) return nullptr;
    // The loop body still runs to its end after the last line, so scopes completed by that final
    // step are scanned too.
    done = IsNone(logical.get());
    // The deadline counts only while lines remain: a slice that starts late still gets
    // past the last one.
    if (!done && quickget::OutOfTime(end_time)) return Py_NewRef(gState.kTimedOut);
    r = ScanCompletedScopesEntry(self, end_time);
    // Completed scopes stay in the finder's list, so the call before this loop picks them up in
    // the next slice.
    if (r) return r < 0 ? nullptr : Py_NewRef(gState.kTimedOut);
  }
  // True only for a source the scanner made and hasn't yet destroyed.
  const bool own_source = self->_fDestroyLogicalCache && !IsNone(self->_fLogicalCache);
  if (own_source) {
    // Can take several slices. The state is still kReadyToScan meanwhile, so each new call passes
    // through the steps above and returns here.
    r = ReleaseOwnLines(self, end_time);
    if (r) return r < 0 ? nullptr : Py_NewRef(gState.kTimedOut);
  }
  // Set before the source is destroyed: the "modified" handler ignores signals once the scan is
  // over, so tearing down the source can't turn a finished scan into an abandoned one.
  Ref finished(SetScanState(self, gState.kFinishedScanning));
  if (!finished) return nullptr;
  // Tested again, because code that reacts to the state change may have run in between.
  if (own_source && !IsNone(self->_fLogicalCache)) {
    Ref source = Ref::borrow(self->_fLogicalCache);
    // The field is cleared first, so nothing reaches the source through the scanner while it is
    // being destroyed; the local reference keeps it alive for the call.
    extkit::SetField(self->_fLogicalCache, Py_None);
    Ref destroyed(PyObject_CallMethodNoArgs(source.get(), S.destroy));
    if (!destroyed) return nullptr;
  }
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  Ref keep_pf = Ref::borrow(Obj(pf));
  Ref cache = Ref::borrow(pf->fInfoCache);
  Ref loc(ScopeLoc(self));
  if (!loc) return nullptr;
  // Stored even when some scopes are incomplete; only the done mark below depends on that.
  Ref stored(PyObject_CallMethodObjArgs(cache.get(), N.SetEOLBlindChecksum, loc.get(),
                                        pf->fEOLBlindChecksum, pf->fMatchedDiskMTime, nullptr));
  if (!stored) return nullptr;
  // No set at all counts as complete. Otherwise a single name in it, such as that of a discarded
  // scope, leaves the scan unmarked.
  const int incomplete = IsNone(pf->fIncompleteScopeSet) ? 0
                                                          : PyObject_IsTrue(pf->fIncompleteScopeSet);
  if (incomplete < 0) return nullptr;
  if (!incomplete) {
    Ref marked(PyObject_CallMethodObjArgs(cache.get(), N.ChangeScansDone, loc.get(),
                                          self->base.fScanName, Py_True, pf->fMatchedDiskMTime,
                                          nullptr));
    if (!marked) return nullptr;
  }
  // WriteToDatabase is given a list of locations, here just this one. SET_ITEM takes over a
  // reference, hence the new one.
  Ref seq(PyList_New(1));
  if (!seq) return nullptr;
  PyList_SET_ITEM(seq.get(), 0, Py_NewRef(loc.get()));
  // The write comes last, after the checksum and the done mark have gone into the cache.
  Ref written(PyObject_CallMethodOneArg(cache.get(), N.WriteToDatabase, seq.get()));
  if (!written) return nullptr;
  // Reads the field again rather than assuming kFinishedScanning, since the calls above could run
  // code that changed it.
  return Py_NewRef(self->base.fScanState);
}

// ---------------------------------------------------------------------------
// The methods: the Python forms and the table entries, declared once; each entry runs
// a Python override when the scanner's class defines one, else the own behaviour.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Overridable;

using PrepareLogicalList = Overridable<PrepareLogicalListImpl,
                                       "_CWholeFilePrimaryScanner__PrepareLogicalList",
                                       AsObject<>, Arg<"end_time">>;
using GetLogicalCache =
    Overridable<GetLogicalCacheImpl, "_CWholeFilePrimaryScanner__GetLogicalCache", AsObject<>>;
using CBLogicalCacheModified =
    extkit::Method<CBLogicalCacheModifiedImpl, "_CB_LogicalCacheModified", AsObject<>,
                   Arg<"stmtline_cache">, Arg<"delta">>;
using AbandonScan = Overridable<AbandonScanImpl, "AbandonScan", AsObject<>>;
using GetMatchedDiskMTime =
    extkit::Method<GetMatchedDiskMTimeImpl, "GetMatchedDiskMTime", AsObject<>>;
using GetClsItemOfLeafMethod =
    Overridable<GetClsItemOfLeafMethodImpl, "_CWholeFilePrimaryScanner__GetClsItemOfLeafMethod",
                AsObject<>, Arg<"method_def">>;
using IsScopeDefForClsName = Overridable<IsScopeDefForClsNameImpl, "_IsScopeDefForClsName",
                                         AsBool, Arg<"scope_def">, Arg<"maybe_cls_name">>;
using ScanCompletedScopes =
    Overridable<ScanCompletedScopesImpl, "_ScanCompletedScopes", AsBool, Arg<"end_time">>;
using ScanSingleStackItem = Overridable<ScanSingleStackItemImpl, "_ScanSingleStackItem", AsBool,
                                        Arg<"item">, Arg<"end_time">>;

// The entries are defined down here because the Overridable types need the Impl functions, which
// in turn call the entries declared above. Own code calls the entry and not the Impl, or a Python
// override would be skipped.
PyObject* GetLogicalCacheEntry(Scanner* self) { return GetLogicalCache::Entry(self); }

PyObject* PrepareLogicalListEntry(Scanner* self, double end_time) {
  return PrepareLogicalList::Entry(self, end_time);
}

PyObject* AbandonScanEntry(Scanner* self) { return AbandonScan::Entry(self); }

int IsScopeDefForClsNameEntry(Scanner* self, PyObject* scope_def, PyObject* cls_name) {
  return IsScopeDefForClsName::Entry(self, scope_def, cls_name);
}

PyObject* GetClsItemOfLeafMethodEntry(Scanner* self, PyObject* method_def) {
  return GetClsItemOfLeafMethod::Entry(self, method_def);
}

int ScanSingleStackItemEntry(Scanner* self, PyObject* item, double end_time) {
  return ScanSingleStackItem::Entry(self, item, end_time);
}

int ScanCompletedScopesEntry(Scanner* self, double end_time) {
  return ScanCompletedScopes::Entry(self, end_time);
}

using OwnScan = ScanMethod<Scanner, ScanImpl>;

// The "modified" handler is reached through the source's signal, so it needs no entry.

PyMethodDef gMethods[] = {
    OwnScan::Def(),
    PrepareLogicalList::Def(),
    GetLogicalCache::NoArgsDef(),
    CBLogicalCacheModified::Def(),
    AbandonScan::NoArgsDef(),
    GetMatchedDiskMTime::NoArgsDef(),
    GetClsItemOfLeafMethod::Def(),
    IsScopeDefForClsName::Def(),
    ScanCompletedScopes::Def(),
    ScanSingleStackItem::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Exposes an object field for reading only, and raises AttributeError if it were null.
#define READONLY_OBJECT(name, field) \
  {name, Py_T_OBJECT_EX, offsetof(Scanner, field), Py_READONLY, nullptr}

// The long names are what Python makes of names with two leading underscores inside a class called
// CWholeFilePrimaryScanner. The same goes for the method names above, so a subclass has to use the
// full form to override them.
PyMemberDef gMembers[] = {
    READONLY_OBJECT("fPerFileInfo", fPerFileInfo),
    READONLY_OBJECT("_fAllScopeNames", _fAllScopeNames),
    READONLY_OBJECT("_fBodyFinder", _fBodyFinder),
    READONLY_OBJECT("_CWholeFilePrimaryScanner__fLogicalCache", _fLogicalCache),
    READONLY_OBJECT("_CWholeFilePrimaryScanner__fAnalysis", _fAnalysis),
    {nullptr, 0, 0, 0, nullptr}};
#undef READONLY_OBJECT

// These offsets need static storage, because the getset table keeps pointers to them for as long
// as the type exists.
const extkit::CField kAbandonedField{offsetof(Scanner, fScanAbandoned)};
const extkit::CField kReadyField{offsetof(Scanner, fReady)};
const extkit::CField kDestroyCacheField{offsetof(Scanner, _fDestroyLogicalCache)};
const extkit::CField kUpdateCalledField{offsetof(Scanner, _fUpdateFromCacheCalled)};

// No setter is given, so Python can read the flag but not change it. The const_cast is there only
// because the closure pointer is a plain void*.
#define FLAG(name, field) \
  {name, extkit::GetFlagField, nullptr, nullptr, const_cast<extkit::CField*>(&field)}

PyGetSetDef gGetSets[] = {
    FLAG("fScanAbandoned", kAbandonedField),
    FLAG("fReady", kReadyField),
    FLAG("_CWholeFilePrimaryScanner__fDestroyLogicalCache", kDestroyCacheField),
    FLAG("_CWholeFilePrimaryScanner__fUpdateFromCacheCalled", kUpdateCalledField),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef FLAG

// Holds no entries until PrepareWholeFileScannerClass fills it, so that must happen before the
// first scanner is created.
_CScannerBase_vtab gVtab;

PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = Slots::New(type, args, kwds);
  // Installs this class's table in the new object, so calls made through the base's table pointer
  // reach the whole-file Scan. A failed allocation is passed on as null.
  if (o) AsScanner(o)->base.base.base.vtab = &gVtab.base.base;
  return o;
}

}  // namespace

// Python subclasses are allowed, which is why the scanner's operations look for overrides. The
// collector flag goes with the object fields listed in OwnFields.
PyTypeObject gWholeFilePrimaryScannerType =
    extkit::StaticType("pysource.regionscan.CWholeFilePrimaryScanner", sizeof(Scanner),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

// The address is fixed, but the contents are valid only after PrepareWholeFileScannerClass;
// CreateClasses prepares first and publishes afterwards.
const _CScannerBase_vtab* WholeFileScannerMethods() { return &gVtab; }

// Interns the names, then builds the method table and the type's slots. It has to run before the
// type is published.
int PrepareWholeFileScannerClass() {
  if (InternNames() < 0) return -1;
  // Starts from a copy of the base table and replaces only Scan, so _SetScanState stays the
  // base's. The base table must be complete by now, because later changes to it would not show up
  // in the copy.
  gVtab = gScannerBaseVtab;
  gVtab.base.Scan = OwnScan::Entry;
  SetDerivedSlots<Slots>(gWholeFilePrimaryScannerType, &gScannerBaseType, New, Scanner_init,
                         gMethods, gMembers, gGetSets);
  return 0;
}

}  // namespace regionscan
