// pysource.regionscan: the secondary scans.  A single-scope secondary scan walks the
// info entries of one scope's primary record, resolves what they need with the
// inference engine and collects the facts it learns about other scopes in derived
// records, one per target scope, which go to the scope facts cache under the derived
// scan name when the walk is complete.  A whole-file secondary scan runs one such
// scan per scope, breadth-first from the module scope, and marks the file's derived
// scan done when every scope was found current.  Both are resumable: a `Scan` call
// stops at its deadline and the next one continues.
//
// Every fact written into a derived record is prefixed with the scanned scope (and
// its location when the target lies in another file), so that the engine evaluates
// it where it was found.
#include <cstddef>
#include <cstring>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/regionscan/internal.h"
#include "pysource/sharedlayouts.h"

namespace regionscan {
namespace {

using Bundle = _CSharedObjectsForSecondaryScanners;
using Single = CSingleScopeSecondaryScanner;
using Whole = CWholeFileSecondaryScanner;
using SingleVtab = CSingleScopeSecondaryScanner_vtab;
using WholeVtab = CWholeFileSecondaryScanner_vtab;

bool IsNone(PyObject* o) { return o == Py_None; }

// Ready-made Python strings for the attribute names, keywords and texts used below, so that a
// lookup or call needs no new string each time. InternNames fills the struct and the rest of the
// code reads it. The fields whose names begin with b_ hold bytes objects, which match the info
// bytes; the other fields hold str.
struct Names {
  PyObject *fDeduceEngine, *_fTurboEngine, *fPrefMgr, *fDerivedScanName,
      *kAnalyzeFunctionCalls, *pysource_prefs, *NewContext, *end_time, *dont_scan,
      *GetScopeRec, *AddScopeRecListForSingleScan, *allow_write, *FinishedWithScans, *Trim,
      *BeginDeferScopesModified, *FlushScopesModified, *ChangeScansDone, *WriteToDatabase,
      *CountScopeRecRecords, *GetDiskModTimeUsed, *WantDerivedInfo, *MergeScopesSeen,
      *MergeResolvedImports, *FinishedBuilding, *fUrl, *slash, *print, *builtins, *too_many,
      *recursive_line, *entering_line, *leaving_line, *not_adding_line, *no_info_line,
      *b_semicolon, *b_empty, *dot, *b_set_prefix, *cannot_scan, *IsDef, *IsClass, *IsBoundMethod,
      *GetDefinedScope, *GetDefinedScopeName, *GetDetailsSet, *GetCallableDetails,
      *GetHintedArgIndexes, *fPrimarySingle, *fDefinedScope, *ExprIn, *ResolveToResult,
      *resolved, *dot_init, *dot_new, *GetPrimaryLocation, *GetBuiltinLoc, *GetTypingLoc,
      *ReduceResolved, *ctx, *GetDetails, *GetOrderedTypeVars, *SingleResolvedIter,
      *GetDetailsForInstance, *IsTypingLoc, *AsExpr, *dot_setitem, *IsAtomExpr,
      *IsSingleNameToken, *UnpackDefInfoStr, *SplitDefSignature, *CreateSingleResolvedForClass,
      *signature, *scope_name, *type_hint, *fDefinedScopeName;
};
Names N;

// Fills Names once, from PrepareSecondaryScannerClasses. A new str field needs both its
// declaration and a row in this table: a field without a row stays null and is then passed to the
// Python API as it is. The bytes fields are made after the table, since the table handles C texts
// that become interned str objects. Returns 0, or -1 with an exception set.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.fDeduceEngine, "fDeduceEngine"},
      {&N._fTurboEngine, "_fTurboEngine"},
      {&N.fPrefMgr, "fPrefMgr"},
      {&N.fDerivedScanName, "fDerivedScanName"},
      {&N.kAnalyzeFunctionCalls, "kAnalyzeFunctionCalls"},
      {&N.pysource_prefs, "pysource.prefs"},
      {&N.NewContext, "NewContext"},
      {&N.end_time, "end_time"},
      {&N.dont_scan, "dont_scan"},
      {&N.GetScopeRec, "GetScopeRec"},
      {&N.AddScopeRecListForSingleScan, "AddScopeRecListForSingleScan"},
      {&N.allow_write, "allow_write"},
      {&N.FinishedWithScans, "FinishedWithScans"},
      {&N.Trim, "Trim"},
      {&N.BeginDeferScopesModified, "BeginDeferScopesModified"},
      {&N.FlushScopesModified, "FlushScopesModified"},
      {&N.ChangeScansDone, "ChangeScansDone"},
      {&N.WriteToDatabase, "WriteToDatabase"},
      {&N.CountScopeRecRecords, "CountScopeRecRecords"},
      {&N.GetDiskModTimeUsed, "GetDiskModTimeUsed"},
      {&N.WantDerivedInfo, "WantDerivedInfo"},
      {&N.MergeScopesSeen, "MergeScopesSeen"},
      {&N.MergeResolvedImports, "MergeResolvedImports"},
      {&N.FinishedBuilding, "FinishedBuilding"},
      {&N.fUrl, "fUrl"},
      {&N.slash, "/"},
      {&N.print, "print"},
      {&N.builtins, "builtins"},
      {&N.too_many, "Too many scans in "},
      {&N.recursive_line, "CSingleScopeSecondaryScanner Scan called recursively"},
      {&N.entering_line, "Entering CSingleScopeSecondaryScanner.Scan call"},
      {&N.leaving_line, "Leaving CSingleScopeSecondaryScanner.Scan call"},
      {&N.not_adding_line, "Not adding more derived info for %r"},
      {&N.no_info_line, "  no existing info"},
      {&N.dot, "."},
      {&N.cannot_scan, "cannot-scan"},
      {&N.IsDef, "IsDef"},
      {&N.IsClass, "IsClass"},
      {&N.IsBoundMethod, "IsBoundMethod"},
      {&N.GetDefinedScope, "GetDefinedScope"},
      {&N.GetDefinedScopeName, "GetDefinedScopeName"},
      {&N.GetDetailsSet, "GetDetailsSet"},
      {&N.GetCallableDetails, "GetCallableDetails"},
      {&N.GetHintedArgIndexes, "GetHintedArgIndexes"},
      {&N.fPrimarySingle, "fPrimarySingle"},
      {&N.fDefinedScope, "fDefinedScope"},
      {&N.ExprIn, "ExprIn"},
      {&N.ResolveToResult, "ResolveToResult"},
      {&N.resolved, "resolved"},
      {&N.dot_init, ".__init__"},
      {&N.dot_new, ".__new__"},
      {&N.GetPrimaryLocation, "GetPrimaryLocation"},
      {&N.GetBuiltinLoc, "GetBuiltinLoc"},
      {&N.GetTypingLoc, "GetTypingLoc"},
      {&N.ReduceResolved, "ReduceResolved"},
      {&N.ctx, "ctx"},
      {&N.GetDetails, "GetDetails"},
      {&N.GetOrderedTypeVars, "GetOrderedTypeVars"},
      {&N.SingleResolvedIter, "SingleResolvedIter"},
      {&N.GetDetailsForInstance, "GetDetailsForInstance"},
      {&N.IsTypingLoc, "IsTypingLoc"},
      {&N.AsExpr, "AsExpr"},
      {&N.dot_setitem, ".__setitem__"},
      {&N.IsAtomExpr, "IsAtomExpr"},
      {&N.IsSingleNameToken, "IsSingleNameToken"},
      {&N.UnpackDefInfoStr, "UnpackDefInfoStr"},
      {&N.SplitDefSignature, "SplitDefSignature"},
      {&N.CreateSingleResolvedForClass, "CreateSingleResolvedForClass"},
      {&N.signature, "signature"},
      {&N.scope_name, "scope_name"},
      {&N.type_hint, "type_hint"},
      {&N.fDefinedScopeName, "fDefinedScopeName"},
  };
  if (extkit::InternAll(table) < 0) return -1;
  N.b_semicolon = PyBytes_FromString(";");
  if (!N.b_semicolon) return -1;
  N.b_empty = PyBytes_FromString("");
  if (!N.b_empty) return -1;
  // Binds looks for this text anywhere outside brackets in a whole joined value, not just at the
  // start of an entry.
  N.b_set_prefix = PyBytes_FromString(":n");
  return N.b_set_prefix ? 0 : -1;
}

// A method of `o` called with `args` and the keyword arguments `kw` (name, value
// pairs); a new reference or null.
PyObject* CallKw(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args,
                 std::initializer_list<std::pair<PyObject*, PyObject*>> kw) {
  Ref method(PyObject_GetAttr(o, name));
  if (!method) return nullptr;
  // The array is filled without a bounds check, so positional and keyword arguments together must
  // stay within eight. The largest calls in this code pass four. The pointers in it are borrowed:
  // the caller's references have to outlive the call.
  PyObject* stack[8];
  size_t n = 0;
  for (PyObject* a : args) stack[n++] = a;
  Ref kwnames;
  if (kw.size()) {
    kwnames.reset(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    if (!kwnames) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [k, v] : kw) {
      // The vectorcall convention wants the keyword values straight after the positional ones, in
      // the order of the names tuple, while the count passed below covers just the positional
      // ones. With one argument and ctx=c, the stack is {arg, c}, the count is 1 and the names are
      // ("ctx",). The tuple takes over the new reference to each name.
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(k));
      stack[n++] = v;
    }
  }
  return PyObject_Vectorcall(method.get(), stack, args.size(), kwnames.get());
}

// The same without keyword arguments.
PyObject* Call(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
  return CallKw(o, name, args, {});
}

// Calls a method for its effect: 0, or -1 with an exception set.
int CallDone(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args) {
  Ref r(Call(o, name, args));
  return r ? 0 : -1;
}

// The analysis manager is fetched through the module global on each call rather than kept here.
// New reference, or null with an exception set.
PyObject* GetAnalysisMgr() {
  Ref manager(ModuleGlobal(S.manager));
  if (!manager) return nullptr;
  return PyObject_CallMethodNoArgs(manager.get(), S.GetAnalysisMgr);
}

// ---------------------------------------------------------------------------
// The bundle of analysis objects.

Bundle* AsBundle(PyObject* o) { return reinterpret_cast<Bundle*>(o); }

using BundleFields =
    extkit::GcFields<&Bundle::fAnalysisMgr, &Bundle::fInfoCache, &Bundle::fDeduceEngine,
                     &Bundle::fTypingSupport, &Bundle::fDetailsStore, &Bundle::fLocCache,
                     &Bundle::fDerivedScanName>;

// The object fields start as None, not null, so that a bundle on which __init__ has not run, or
// has failed halfway, can still be read, cleared and shown to Python. Code that casts a field to a
// C struct must therefore rule out None first.
PyObject* BundleNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  for (auto field : BundleFields::kFields) AsBundle(o)->*field = Py_NewRef(Py_None);
  AsBundle(o)->fScanFunctionCalls = 0;
  return o;
}

// Called by the cycle collector. Replacing the references with None breaks a cycle just as null
// would, but the object can still be reached by finalizers, and its fields stay readable for them.
// BundleDealloc can leave nulls, since nobody looks at the object afterwards.
int BundleClear(PyObject* o) {
  for (auto field : BundleFields::kFields) extkit::SetField(AsBundle(o)->*field, Py_None);
  return 0;
}

void BundleDealloc(PyObject* o) {
  // Untracking comes first: dropping a field can run arbitrary code and start a collection, which
  // must not visit an object that is half torn down.
  PyObject_GC_UnTrack(o);
  for (auto field : BundleFields::kFields) Py_CLEAR(AsBundle(o)->*field);
  Py_TYPE(o)->tp_free(o);
}

// `o`, checked to be None or an instance of `type`: TypeError "Cannot convert ..."
// otherwise.
bool Convertible(PyObject* o, PyTypeObject* type) {
  // None passes, as it would for a typed attribute, so an answer of true does not allow a cast to
  // the C struct. BundleInit makes its own None test before it reads the engine's fields.
  if (IsNone(o) || PyObject_TypeCheck(o, type)) return true;
  extkit::RaiseCannotConvert(o, type->tp_name);
  return false;
}

// Collects what the handlers need from one analysis manager: the facts cache, the inner engine,
// three objects the engine owns, one preference and the derived scan name. Without a manager the
// module's current one is used. Fields are set one after the other, so a failure leaves the
// earlier ones set and the later ones as they were.
int BundleInit(PyObject* o, PyObject* ana_mgr) {
  Bundle* self = AsBundle(o);
  Ref mgr = Ref::borrow(ana_mgr);
  if (IsNone(ana_mgr)) {
    mgr.reset(GetAnalysisMgr());
    if (!mgr) return -1;
  }
  extkit::SetField(self->fAnalysisMgr, mgr.get());
  Ref cache(PyObject_GetAttr(mgr.get(), S.fInfoCache));
  if (!cache || !Convertible(cache.get(), gClasses.info_cache.type)) return -1;
  extkit::SetField(self->fInfoCache, cache.get());
  Ref outer(PyObject_GetAttr(mgr.get(), N.fDeduceEngine));
  if (!outer) return -1;
  // The manager's fDeduceEngine is an outer object; the scanners work with the engine found in its
  // _fTurboEngine attribute, whose C fields are read directly below.
  Ref engine(PyObject_GetAttr(outer.get(), N._fTurboEngine));
  if (!engine || !Convertible(engine.get(), deduceengine::gShared.engine.type)) return -1;
  extkit::SetField(self->fDeduceEngine, engine.get());
  // Convertible has let None through, so it is turned away here, before the cast. The error reads
  // like the one Python gives for the first attribute that would be fetched from it.
  if (IsNone(engine.get())) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'",
                 "_fTypingGenericSupport");
    return -1;
  }
  auto* e = reinterpret_cast<deduceengine::CDeduceEngine*>(engine.get());
  extkit::SetField(self->fTypingSupport, e->_fTypingGenericSupport);
  extkit::SetField(self->fDetailsStore, e->_fDetailsStore);
  extkit::SetField(self->fLocCache, e->_fLocCache);
  Ref pref_mgr(PyObject_GetAttr(mgr.get(), N.fPrefMgr));
  if (!pref_mgr) return -1;
  Ref prefs(PyImport_Import(N.pysource_prefs));
  if (!prefs) return -1;
  Ref key(PyObject_GetAttr(prefs.get(), N.kAnalyzeFunctionCalls));
  if (!key) return -1;
  // The preference is read once and kept as a flag. Changing it later has no effect on scanners
  // that already share this bundle; a whole-file scan thus treats calls the same way in its scopes
  // from start to end.
  Ref value(PyObject_GetItem(pref_mgr.get(), key.get()));
  if (!value) return -1;
  const int truth = PyObject_IsTrue(value.get());
  if (truth < 0) return -1;
  self->fScanFunctionCalls = truth;
  Ref name(PyObject_GetAttr(mgr.get(), N.fDerivedScanName));
  if (!name) return -1;
  extkit::SetField(self->fDerivedScanName, name.get());
  return 0;
}

constexpr auto Bundle_init =
    extkit::Method<BundleInit, "__init__", extkit::AsNone,
                   extkit::Opt<"ana_mgr", extkit::Object, extkit::kNone>>::Init<"__init__">;

PyObject* BundleScanFunctionCalls(PyObject* o, void*) {
  return PyBool_FromLong(AsBundle(o)->fScanFunctionCalls);
}

// Py_T_OBJECT_EX raises AttributeError for a null field and returns None as an ordinary value.
// Py_READONLY keeps Python code from replacing the object through the attribute. The macro serves
// the three member tables and is undefined after the last.
#define READONLY_OBJECT(type, name) \
  {#name, Py_T_OBJECT_EX, offsetof(type, name), Py_READONLY, nullptr}

// The facts cache and the engine are used from C and have no attribute here; Python code that
// wants them has to go through fAnalysisMgr.
PyMemberDef gBundleMembers[] = {READONLY_OBJECT(Bundle, fAnalysisMgr),
                                READONLY_OBJECT(Bundle, fTypingSupport),
                                READONLY_OBJECT(Bundle, fDetailsStore),
                                READONLY_OBJECT(Bundle, fLocCache),
                                READONLY_OBJECT(Bundle, fDerivedScanName),
                                {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef gBundleGetSets[] = {
    {"fScanFunctionCalls", BundleScanFunctionCalls, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef gBundleMethods[] = {EXTKIT_PICKLING_REFUSED, extkit::kEndMethods};

// The bundle of `o`'s field, or TypeError for a scanner whose fields were cleared.
Bundle* BundleOf(PyObject* field) {
  if (PyObject_TypeCheck(field, &gSharedObjectsType)) return AsBundle(field);
  extkit::RaiseExpected("_CSharedObjectsForSecondaryScanners", field);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The single-scope secondary scanner.

Single* AsSingle(PyObject* o) { return reinterpret_cast<Single*>(o); }
// The cast holds for objects made by SingleNew, which stores the address of gSingleVtab before
// __init__ can run. The handlers call one another through this table, so an entry changed there is
// changed for the internal calls as well.
const SingleVtab* Vt(Single* s) {
  return reinterpret_cast<const SingleVtab*>(s->base.base.base.vtab);
}

using SingleFields =
    extkit::GcFields<&Single::fPrimaryInfo, &Single::fDerivedInfoDict, &Single::_fItemsToScan,
                     &Single::_fInterruptedItem, &Single::_fCalledMemo, &Single::_fSharedObjects>;
using SingleSlots = ScannerSlots<Single, SingleFields, &gSingleScopeSecondaryScannerType>;

scoperec::CScopeRec* RecOf(PyObject* o) {
  if (PyObject_TypeCheck(o, scoperec::gShared.rec.type)) {
    return reinterpret_cast<scoperec::CScopeRec*>(o);
  }
  extkit::RaiseCannotConvert(o, "CScopeRec");
  return nullptr;
}

// The for_scope of a record's key (borrowed), checked.
symrec::CScope* ForScopeOf(PyObject* rec_obj) {
  // Follows record, key and for_scope, testing the type at each step because the fields are plain
  // object pointers. None fails the first test. The result is borrowed from the key, so whoever
  // runs Python code while using it needs a reference of its own, which Held takes.
  scoperec::CScopeRec* rec = RecOf(rec_obj);
  if (!rec) return nullptr;
  if (!PyObject_TypeCheck(rec->key, scoperec::gShared.key.type)) {
    extkit::RaiseCannotConvert(rec->key, "CScopeRecKey");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<scoperec::CScopeRecKey*>(rec->key)->for_scope;
  if (!PyObject_TypeCheck(scope, symrec::gShared.scope.type)) {
    extkit::RaiseCannotConvert(scope, "CScope");
    return nullptr;
  }
  return reinterpret_cast<symrec::CScope*>(scope);
}

// The scanned scope: the for_scope of the primary record's key (borrowed).
symrec::CScope* ScannedScope(Single* self) { return ForScopeOf(self->fPrimaryInfo); }

// The shared objects of a scanner and, for a single-scope one, its scanned scope, held
// for a handler's whole run: the Python code a handler calls can replace the scanner's
// fields.  Each fetch is false with an exception set.
class Held {
 public:
  Bundle* bundle = nullptr;
  symrec::CScope* scanned = nullptr;

  template <class Scanner>
  bool FetchBundle(Scanner* self) {
    bundle = BundleOf(self->_fSharedObjects);
    if (!bundle) return false;
    // This keeps the bundle itself alive, not the objects in its fields: running the bundle's
    // __init__ again would swap those. That is why several handlers take a separate reference to
    // fInfoCache or fLocCache before they use it over many calls.
    keep_bundle_ = Ref::borrow(Obj(bundle));
    return true;
  }
  bool FetchScanned(Single* self) {
    scanned = ScannedScope(self);
    if (!scanned) return false;
    keep_scanned_ = Ref::borrow(Obj(scanned));
    return true;
  }
  bool Fetch(Single* self) { return FetchBundle(self) && FetchScanned(self); }

 private:
  Ref keep_bundle_, keep_scanned_;
};

// Turns each pair whose value joins several entries into one pair per entry, in place and in the
// same order: [("x", b"A;B"), ("y", b"C")] becomes [("x", b"A"), ("x", b"B"), ("y", b"C")]. A
// semicolon inside brackets or a literal does not separate entries, hence the non-nested split.
// After a failure the list may be left partly expanded.
int ExpandInfoPairListImpl(PyObject* item_list) {
  if (IsNone(item_list)) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  // The size is read again on each pass because the insertions below make the list longer. The
  // item is held by a reference of its own, since SetItem drops the list's reference to it while
  // its name is still needed.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item_list);) {
    Ref item = Ref::borrow(PyList_GET_ITEM(item_list, i));
    if (!PyTuple_Check(item.get())) {
      extkit::RaiseExpected("tuple", item.get());
      return -1;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(item.get());
    if (n != 2) {
      if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
      } else {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
      }
      return -1;
    }
    PyObject* name = PyTuple_GET_ITEM(item.get(), 0);
    PyObject* value = PyTuple_GET_ITEM(item.get(), 1);
    if (!IsNone(value) && !PyBytes_Check(value)) {
      extkit::RaiseExpected("bytes", value);
      return -1;
    }
    if (IsNone(value)) {
      ++i;
      continue;
    }
    // One split serves as the test for a separator too: its parts are slices of the
    // value, so a single part as long as the value means there was none.
    Ref parts(gBindings.NonNestedSplit(value, N.b_semicolon, nullptr));
    if (!parts) return -1;
    Ref seq(PySequence_Fast(parts.get(), "'NoneType' object is not iterable"));
    if (!seq) return -1;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    PyObject* first = count == 1 ? PySequence_Fast_GET_ITEM(seq.get(), 0) : nullptr;
    const bool whole = count == 0 || (first && PyBytes_Check(first) &&
                                      PyBytes_GET_SIZE(first) == PyBytes_GET_SIZE(value));
    if (whole) {
      ++i;
      continue;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
      Ref pair(PyTuple_Pack(2, name, PySequence_Fast_GET_ITEM(seq.get(), k)));
      if (!pair) return -1;
      // PyList_SetItem takes over the reference it is given, even when it fails, hence release();
      // PyList_Insert takes its own, hence get(). With three parts at index 4, part 0 replaces the
      // item at 4, parts 1 and 2 go in at 5 and 6, and the walk resumes at 7, so that new pairs
      // are not split again.
      const int r = k == 0 ? PyList_SetItem(item_list, i, pair.release())
                           : PyList_Insert(item_list, i + k, pair.get());
      if (r < 0) return -1;
    }
    i += count > 0 ? count : 1;
  }
  return 0;
}

// Prepares one scope's scan: the target scope comes from the primary record's key, the scan name
// from the bundle, and the work list from the record's facts. ana_mgr counts only when no bundle
// is given, as it serves to build one. The whole-file scanner hands in its own bundle, so that its
// scopes share one set of analysis objects.
int SingleInit(PyObject* o, PyObject* primary_info, PyObject* log, PyObject* shared_objects,
               PyObject* ana_mgr, int scanning_whole_file) {
  Ref bundle = Ref::borrow(shared_objects);
  if (IsNone(shared_objects)) {
    bundle.reset(PyObject_CallOneArg(Obj(&gSharedObjectsType), ana_mgr));
    if (!bundle) return -1;
  }
  // None as primary_info ends here with a TypeError, before anything of the scanner has been set.
  symrec::CScope* scope = ForScopeOf(primary_info);
  if (!scope) return -1;
  scoperec::CScopeRec* rec = RecOf(primary_info);
  Ref base_args(PyTuple_Pack(3, Obj(scope), AsBundle(bundle.get())->fDerivedScanName, log));
  // The base initialiser receives the derived scan name, not the name under which the primary
  // record was made: fScope together with that name is what SaveDerivedInfoDictImpl later reports
  // to the cache.
  if (!base_args || gScannerBaseType.tp_init(o, base_args.get(), nullptr) < 0) return -1;
  Single* self = AsSingle(o);
  extkit::SetField(self->fPrimaryInfo, primary_info);
  extkit::SetField(self->_fSharedObjects, bundle.get());
  self->_fScanningWholeFile = scanning_whole_file;
  Ref derived(PyDict_New());
  if (!derived) return -1;
  Ref memo(PyDict_New());
  if (!memo) return -1;
  extkit::SetField(self->fDerivedInfoDict, derived.get());
  extkit::SetField(self->_fCalledMemo, memo.get());
  self->_fFinalTry = 0;
  extkit::SetField(self->_fInterruptedItem, Py_None);
  self->_fInterruptedNeedsScan = 0;
  self->_fNeedsScanRetries = 0;
  if (!PyDict_Check(rec->type_equivs)) {
    extkit::RaiseExpected("dict", rec->type_equivs);
    return -1;
  }
  // The work list is a copy of the record's type_equivs as it stands now, so later changes to the
  // record do not disturb the walk. The record's inst_type_equivs are not walked.
  // SingleScanEntries takes items from the end, so the facts are handled in the reverse of the
  // dict's order.
  Ref items(PyList_New(0));
  if (!items) return -1;
  PyObject *name, *value;
  for (Py_ssize_t pos = 0; PyDict_Next(rec->type_equivs, &pos, &name, &value);) {
    Ref pair(PyTuple_Pack(2, name, value));
    if (!pair || PyList_Append(items.get(), pair.get()) < 0) return -1;
  }
  extkit::SetField(self->_fItemsToScan, items.get());
  return Vt(self)->ExpandInfoPairList(items.get());
}

using RecArg = extkit::InstanceOf<&scoperec::gShared.rec.type, true>;
using BundleArg = extkit::InstanceOf<&gSharedObjectsType, true>;
constexpr auto Single_init =
    extkit::Method<SingleInit, "__init__", extkit::AsNone, extkit::Arg<"primary_info", RecArg>,
                   extkit::Arg<"log">,
                   extkit::Opt<"shared_objects", BundleArg, extkit::kNone>,
                   extkit::Opt<"ana_mgr", extkit::Object, extkit::kNone>,
                   extkit::Opt<"scanning_whole_file", extkit::Truth, 0>>::Init<"__init__">;

// 1 when a scope of `scopes` (a set or None) lies at a location in `locs` other than
// `skip_loc`, 0 when none does, -1 on failure.
int SeenIn(PyObject* scopes, PyObject* locs, PyObject* skip_loc) {
  if (IsNone(scopes)) return 0;
  Ref it(PyObject_GetIter(scopes));
  if (!it) return -1;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref loc(ScopeLoc(scope.get()));
    if (!loc) return -1;
    const int in = PySequence_Contains(locs, loc.get());
    if (in < 0) return -1;
    if (!in) continue;
    // skip_loc is None by default, and a location compares unequal to None, so nothing is skipped
    // then. A comparison that fails gives -1, which is nonzero too and is returned the same way as
    // a hit.
    const int other = PyObject_RichCompareBool(loc.get(), skip_loc, Py_NE);
    if (other) return other;
  }
  // PyIter_Next gives null both at the end and on an error, so an exception has to be looked for
  // after each such loop; without this test a failed iteration would pass for a complete one. The
  // same check closes the other iterator loops below.
  return PyErr_Occurred() ? -1 : 0;
}

// Calls `visit(value)` for each value of `dict_obj` (exactly a dict), holding it during
// the call: the first nonzero answer (1 found, -1 failure) ends the walk and is
// returned; -1 with RuntimeError when the dict changes size meanwhile.
template <class F>
int WalkDict(PyObject* dict_obj, F&& visit) {
  Ref dict = Ref::borrow(dict_obj);
  if (!PyDict_Check(dict.get())) {
    extkit::RaiseExpected("dict", dict.get());
    return -1;
  }
  const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
  PyObject *key, *value;
  for (Py_ssize_t pos = 0; PyDict_Next(dict.get(), &pos, &key, &value);) {
    Ref keep = Ref::borrow(value);
    const int r = visit(value);
    if (r) return r;
    // PyDict_Next must not go on over a dict whose size has changed, and the visitor may have run
    // Python code. Storing a new value under an existing key keeps the size and is allowed. The
    // test comes after the visitor's own answer, so a walk that ends with this visit is not
    // reported as an error.
    if (PyDict_GET_SIZE(dict.get()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
  }
  return 0;
}

// Tells whether the results gathered so far rest on one of the given locations. Scopes seen are
// kept in two places: in each derived record, and in the callee memo for calls whose methods may
// specialise an object. Both have to be asked, since a memo entry can be used again before any
// record shows its scopes. Truth-valued handlers report failure as -2, while the helpers use -1,
// hence the translation.
int DependsOnLocsImpl(Single* self, PyObject* locs, PyObject* skip_loc) {
  int r = WalkDict(self->fDerivedInfoDict, [&](PyObject* value) {
    scoperec::CScopeRec* rec = RecOf(value);
    return rec ? SeenIn(rec->scopes_seen, locs, skip_loc) : -1;
  });
  if (r) return r < 0 ? -2 : 1;
  r = WalkDict(self->_fCalledMemo, [&](PyObject* value) {
    if (!PyTuple_Check(value)) {
      extkit::RaiseExpected("tuple", value);
      return -1;
    }
    // The third part of a memo tuple is the set of scopes seen, or None when ScanCalledNameImpl
    // had no methods to remember; SeenIn counts None as no dependency. Changing the memo's layout
    // means changing this index.
    return PyTuple_GET_SIZE(value) < 3 ? 0 : SeenIn(PyTuple_GET_ITEM(value, 2), locs, skip_loc);
  });
  return r < 0 ? -2 : r;
}

// Hands the finished records to the cache. A record without facts in either dict is left out, so a
// scan that asked for three records and filled two passes on a list of two. FinishedBuilding is
// called on each kept record before the cache gets it.
int SaveDerivedInfoDictImpl(Single* self) {
  Held h;
  if (!h.FetchBundle(self)) return -1;
  Ref list(PyList_New(0));
  if (!list) return -1;
  const int walked = WalkDict(self->fDerivedInfoDict, [&](PyObject* value) {
    scoperec::CScopeRec* rec = RecOf(value);
    if (!rec) return -1;
    const int facts = IsNone(rec->type_equivs) ? 0 : PyObject_IsTrue(rec->type_equivs);
    if (facts < 0) return -1;
    const int inst = IsNone(rec->inst_type_equivs) ? 0 : PyObject_IsTrue(rec->inst_type_equivs);
    if (inst < 0) return -1;
    if (!facts && !inst) return 0;
    if (CallDone(value, N.FinishedBuilding, {}) < 0) return -1;
    return PyList_Append(list.get(), value);
  });
  if (walked < 0) return -1;
  Ref cache = Ref::borrow(h.bundle->fInfoCache);
  Ref name = Ref::borrow(h.bundle->fDerivedScanName);
  // Adding is skipped for an empty list, but FinishedWithScans and Trim still run: a scan that
  // found nothing has to be reported as done as well. The order is add, then finish, then trim.
  if (PyList_GET_SIZE(list.get()) > 0) {
    Ref r(CallKw(cache.get(), N.AddScopeRecListForSingleScan,
                 {self->base.fScope, name.get(), list.get()}, {{N.allow_write, Py_True}}));
    if (!r) return -1;
  }
  if (CallDone(cache.get(), N.FinishedWithScans, {self->base.fScope, name.get()}) < 0) return -1;
  return CallDone(cache.get(), N.Trim, {});
}

// The name and entry of an item (borrowed from it), checked.
bool ItemParts(PyObject* item, PyObject** name, PyObject** entry) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
    extkit::RaiseExpected("tuple", item);
    return false;
  }
  *name = PyTuple_GET_ITEM(item, 0);
  *entry = PyTuple_GET_ITEM(item, 1);
  if (!PyUnicode_Check(*name)) {
    extkit::RaiseExpected("str", *name);
    return false;
  }
  if (!PyBytes_Check(*entry)) {
    extkit::RaiseExpected("bytes", *entry);
    return false;
  }
  return true;
}

// Whether `name` ends with "]" but not with "[]".
bool SubscriptTarget(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  // "d[k]" passes and "d[]" does not. A lone "]" passes too, as there is no character before it to
  // test; the handler's own checks on the subscript come later.
  if (n < 1 || PyUnicode_READ_CHAR(name, n - 1) != ']') return false;
  return n < 2 || PyUnicode_READ_CHAR(name, n - 2) != '[';
}

// Runs the handler of one entry: 1 when it was interrupted, 0 when not, -1 on failure;
// `ran` is set when an inference handler was called.
int Dispatch(Single* self, Bundle* bundle, PyObject* name, PyObject* entry, PyObject* ctx,
             bool* ran) {
  // One entry can go through more than one handler: an assignment entry named "a.b[0]" has a dot
  // outside its brackets and also ends in a subscript, so it reaches _ScanForSetAttr and then
  // _ScanSubscriptTarget. An interruption in an earlier handler skips the later ones, and the next
  // try starts the entry from the beginning.
  const SingleVtab* vt = Vt(self);
  const char kind = symrec::GetInfoBytesKind(PyBytes_AS_STRING(entry));
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (kind == *v.kGlobalKind) {
    if (vt->_AddInfoForGlobal(self, name, ctx) < 0) return -1;
  } else if (kind == *v.kNonlocalKind) {
    if (vt->_AddInfoForNonlocal(self, name, ctx) < 0) return -1;
  }
  // Calls and subscript targets are looked at only while the bundle's fScanFunctionCalls is set.
  // Attribute assignments and global and nonlocal declarations do not depend on it.
  if (kind == *v.kCalledKind && bundle->fScanFunctionCalls) {
    const int r = vt->_ScanCalledName(self, name, entry, ctx);
    if (r < 0) return -1;
    *ran = true;
    if (r) return 1;
  }
  if (kind == *v.kSetKind) {
    // -1 means both "no dot" and "failed", so the exception state decides. "self.x" has a dot that
    // counts, while the one in "d[a.b]" lies inside brackets and does not.
    const Py_ssize_t dot = gBindings.NonNestedFind(name, N.dot, nullptr);
    if (dot == -1 && PyErr_Occurred()) return -1;
    if (dot >= 0) {
      const int r = vt->_ScanForSetAttr(self, name, entry, ctx);
      if (r < 0) return -1;
      *ran = true;
      if (r) return 1;
    }
  }
  if (bundle->fScanFunctionCalls && SubscriptTarget(name)) {
    const int r = vt->_ScanSubscriptTarget(self, name, entry, ctx);
    if (r < 0) return -1;
    *ran = true;
    return r;
  }
  return 0;
}

// Clears the debug sets of one scan while the statistics are on.
int ClearDebugSets() {
  if (IsNone(gState._gDbgScanStats)) return 0;
  for (PyObject* set : {gState._gDbgSeenArgs, gState._gDbgSeenCalled}) {
    if (PySet_Check(set) && PySet_Clear(set) < 0) return -1;
    if (PyDict_Check(set)) PyDict_Clear(set);
  }
  return 0;
}

// The entries of one Scan call, within the guard of SingleScanImpl.
PyObject* SingleScanEntries(Single* self, double end_time) {
  // The loop behind one Scan call. Progress lives in the scanner's fields: the items left in
  // _fItemsToScan, and the item cut short in _fInterruptedItem. Returning kTimedOut therefore
  // needs no further bookkeeping, and the next call picks up there. An item leaves the list before
  // its handler runs, so an exception loses that item.
  Held h;
  if (!h.FetchBundle(self)) return nullptr;
  Ref deadline(PyFloat_FromDouble(end_time));
  if (!deadline) return nullptr;
  // One context serves the whole call and carries its deadline and the dont_scan setting. Handlers
  // that infer something derive sub-contexts from it instead of making contexts with limits of
  // their own.
  Ref ctx(CallKw(h.bundle->fDeduceEngine, N.NewContext, {},
                 {{N.end_time, deadline.get()}, {N.dont_scan, Py_True}}));
  if (!ctx) return nullptr;
  if (!IsNone(ctx.get()) && !PyObject_TypeCheck(ctx.get(), deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", ctx.get());
    return nullptr;
  }
  int count = 0;
  bool ran = false;
  for (;;) {
    // The field is fetched and checked again on each pass because a handler can run Python code,
    // which can put another object there.
    Ref items = Ref::borrow(self->_fItemsToScan);
    if (!PyList_Check(items.get())) {
      extkit::RaiseExpected("list", items.get());
      return nullptr;
    }
    Ref item;
    if (!IsNone(self->_fInterruptedItem)) {
      item = Ref::borrow(self->_fInterruptedItem);
      extkit::SetField(self->_fInterruptedItem, Py_None);
      // An item that ran out of time gets a final try, in which handlers accept incomplete answers
      // instead of reporting an interruption. One put back because a scope could not be scanned
      // gets an ordinary try again. For example, _fInterruptedNeedsScan 0 gives _fFinalTry 1, and
      // 1 gives 0; the flag is then reset so that it holds for one resumption.
      self->_fFinalTry = !self->_fInterruptedNeedsScan;
      self->_fInterruptedNeedsScan = 0;
    } else if (PyList_GET_SIZE(items.get()) > 0) {
      const Py_ssize_t last = PyList_GET_SIZE(items.get()) - 1;
      item = Ref::borrow(PyList_GET_ITEM(items.get(), last));
      if (PyList_SetSlice(items.get(), last, last + 1, nullptr) < 0) return nullptr;
      self->_fFinalTry = 0;
    } else {
      break;
    }
    PyObject *name, *entry;
    if (!ItemParts(item.get(), &name, &entry)) return nullptr;
    int interrupted = Dispatch(self, h.bundle, name, entry, ctx.get(), &ran);
    if (interrupted < 0) return nullptr;
    if (!interrupted) {
      // Reading the clock after each cheap entry would cost more than it saves, so it is read
      // after an entry that ran an inference handler, or after a run of cheap ones. count rises
      // from 0 to 50 over fifty cheap entries, and the fifty-first makes the test true and starts
      // the count again.
      if (ran || count >= 50) {
        count = 0;
        ran = false;
        interrupted = quickget::OutOfTime(end_time);
        if (interrupted < 0) return nullptr;
      } else {
        ++count;
      }
    }
    if (!interrupted) continue;
    // An entry is put back even when its handler completed and only the clock ran out, so handlers
    // must cope with running twice for one entry. After a final try nothing is put back, which
    // keeps a single slow entry from holding up the scan for good.
    if (!self->_fFinalTry) {
      extkit::SetField(self->_fInterruptedItem, item.get());
      const int out = quickget::OutOfTime(end_time);
      if (out < 0) return nullptr;
      if (!out && !IsNone(ctx.get())) {
        auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx.get());
        const int same = PyObject_RichCompareBool(c->fReasonIncomplete, N.cannot_scan, Py_EQ);
        if (same < 0) return nullptr;
        // Granting an ordinary retry uses up a budget that belongs to the scanner, not to the
        // item: the counter is reset by __init__ and not between items. Once it reaches the limit,
        // an item stopped by "cannot-scan" gets a final try next time. Without the limit a scope
        // that stays unscannable would bring the same item back forever.
        if (same && self->_fNeedsScanRetries < gState.kMaxNeedsScanRetries) {
          ++self->_fNeedsScanRetries;
          self->_fInterruptedNeedsScan = 1;
        }
      }
    }
    return Py_NewRef(gState.kTimedOut);
  }
  // Records are handed over only once the work list is empty, so a scan abandoned earlier leaves
  // nothing in the cache. The state changes after the save has succeeded; a failed save leaves the
  // scanner unfinished.
  if (Vt(self)->_SaveDerivedInfoDict(self) < 0) return nullptr;
  Ref r(Vt(self)->base._SetScanState(&self->base, gState.kFinishedScanning));
  if (!r) return nullptr;
  return Py_NewRef(gState.kFinishedScanning);
}

// Wraps SingleScanEntries with the recursion guard, the debug sets and the two log lines. The
// steps after the flag is set share one exit: a failure in any of them leaves result null with an
// exception pending, and the code after the block still clears the flag.
PyObject* SingleScanImpl(Single* self, double end_time) {
  auto* log = reinterpret_cast<quickget::CLogger*>(self->base._fLog);
  if (!PyObject_TypeCheck(Obj(log), quickget::gShared.logger.type)) {
    extkit::RaiseExpected("CLogger", Obj(log));
    return nullptr;
  }
  Ref keep_log = Ref::borrow(Obj(log));
  // A handler can run Python code that calls Scan on this same scanner. Entering the loop again
  // would work on the same list and interrupted item, so the inner call only logs the fact and
  // answers kTimedOut, as if it had had no time.
  if (self->base._fScanCalled) {
    Ref r(quickget::Log1(log, N.recursive_line));
    return r ? Py_NewRef(gState.kTimedOut) : nullptr;
  }
  self->base._fScanCalled = 1;
  PyObject* result = nullptr;
  if (ClearDebugSets() == 0) {
    Ref entered(quickget::Log3(log, N.entering_line));
    if (entered) result = SingleScanEntries(self, end_time);
  }
  // However the call ends: the flag is cleared and the leaving line written; a failure
  // of the line gives way to the call's own.
  self->base._fScanCalled = 0;
  PyObject *type, *value, *tb;
  // The pending exception, if there is one, is put aside so that the log call starts with a clean
  // error state.
  PyErr_Fetch(&type, &value, &tb);
  Ref left(quickget::Log3(log, N.leaving_line));
  // If the scan had succeeded there is no saved exception: the log's own one stands and the result
  // is given up. If the scan had failed, the log's exception is cleared and the saved one is
  // restored below.
  if (!left) {
    Py_XDECREF(result);
    if (!type) return nullptr;
    PyErr_Clear();
    result = nullptr;
  }
  PyErr_Restore(type, value, tb);
  return result;
}

// ---------------------------------------------------------------------------
// Derived records and their entries.

int AddDerivedForImpl(Single* self, PyObject* loc) {
  // The question goes to the location cache that hangs off the facts cache, not to the bundle's
  // fLocCache, which comes from the engine. Callers ask this about a location before they request
  // a derived record there, and drop the target on 0.
  Held h;
  if (!h.FetchBundle(self)) return -2;
  Ref cache = Ref::borrow(h.bundle->fInfoCache);
  Ref loc_cache(PyObject_GetAttr(cache.get(), S.fLocCache));
  if (!loc_cache) return -2;
  Ref want(Call(loc_cache.get(), N.WantDerivedInfo, {loc}));
  if (!want) return -2;
  const int r = PyObject_IsTrue(want.get());
  return r < 0 ? -2 : r;
}

// Whether the two locations are equal: 1 or 0, -1 on failure.
int SameLoc(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// Finds or creates the derived record for the scope that a term names, and merges into it what the
// current inference depended on. The merge happens on each request, not just the first, because
// each new fact may rest on further scopes and imports. None is an ordinary answer meaning that no
// facts should be added for this target, and callers skip it.
PyObject* DerivedInfoImpl(Single* self, PyObject* term_obj, PyObject* ctx_obj) {
  Held h;
  if (!h.Fetch(self)) return nullptr;
  Ref cache = Ref::borrow(h.bundle->fInfoCache);
  auto* term = reinterpret_cast<symrec::CFullyScopedName*>(term_obj);
  if (!PyObject_TypeCheck(ctx_obj, deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", ctx_obj);
    return nullptr;
  }
  auto* ctx = reinterpret_cast<deducectx::CInferContext*>(ctx_obj);
  if (!PyObject_TypeCheck(term->scope, symrec::gShared.scope.type)) {
    extkit::RaiseCannotConvert(term->scope, "CScope");
    return nullptr;
  }
  auto* term_scope = reinterpret_cast<symrec::CScope*>(term->scope);
  Ref target(Obj(term_scope->vtab->ChildScope(term_scope, term->name, nullptr)));
  if (!target) return nullptr;
  auto* t = reinterpret_cast<symrec::CScope*>(target.get());
  // Records are filed under the unspecialised scope, which is also the one counted in the cache;
  // the comparison of locations uses the target itself.
  Ref unspec(Obj(t->vtab->Unspecialized(t)));
  if (!unspec) return nullptr;
  const int same_file = SameLoc(t->loc, h.scanned->loc);
  if (same_file < 0) return nullptr;
  // States the caller's duty: for a target in another file, _AddDerivedFor must have said yes
  // already. The question is repeated only while debug checks are on, where a no raises
  // AssertionError.
  if (extkit::gDebugChecks && !same_file) {
    const int want = Vt(self)->_AddDerivedFor(self, t->loc);
    if (want < 0) return nullptr;
    if (!want) {
      PyErr_SetNone(PyExc_AssertionError);
      return nullptr;
    }
  }
  Ref count_obj(Call(cache.get(), N.CountScopeRecRecords, {unspec.get()}));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyNumber_AsSsize_t(count_obj.get(), PyExc_OverflowError);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  // A scope about which the cache already holds more than kMaxDerivedMergedKeys records gets no
  // more. A negative count is refused too, and logged with a second line. Neither case is an
  // error, so the answer is None and not null.
  if (count < 0 || count > gState.kMaxDerivedMergedKeys) {
    PyObject* args[] = {N.not_adding_line, target.get()};
    Ref r(PyObject_Vectorcall(self->base._fLog, args, 2, nullptr));
    if (!r) return nullptr;
    if (count < 0) {
      Ref r2(PyObject_CallOneArg(self->base._fLog, N.no_info_line));
      if (!r2) return nullptr;
    }
    Py_RETURN_NONE;
  }
  // Has to come before fScopesSeen and fResolvedImports are read; ScanCalledNameImpl makes the
  // same call before it copies these two fields for its memo.
  if (deducectx::CompleteRecords(ctx) < 0) return nullptr;
  // Works on a copy, so that adding the scanned scope does not alter the context's own set. The
  // scanned scope belongs in it because the facts are taken from its entries: when that scope
  // changes, they may no longer hold.
  Ref seen(PySet_New(IsNone(ctx->fScopesSeen) ? nullptr : ctx->fScopesSeen));
  if (!seen || PySet_Add(seen.get(), Obj(h.scanned)) < 0) return nullptr;
  // The record counts as transient as soon as one scope seen lies in a file whose modification
  // time is at most 1.0. Several scopes often share a file, so examined makes sure each location
  // is asked about once; the first hit ends the search.
  bool transient = false;
  {
    Ref examined(PySet_New(nullptr));
    if (!examined) return nullptr;
    Ref it(PyObject_GetIter(seen.get()));
    if (!it) return nullptr;
    while (Ref scope{PyIter_Next(it.get())}) {
      Ref loc(ScopeLoc(scope.get()));
      if (!loc) return nullptr;
      const int had = PySet_Contains(examined.get(), loc.get());
      if (had < 0) return nullptr;
      if (had) continue;
      if (PySet_Add(examined.get(), loc.get()) < 0) return nullptr;
      Ref mtime(Call(cache.get(), N.GetDiskModTimeUsed, {loc.get()}));
      if (!mtime) return nullptr;
      const double m = PyFloat_AsDouble(mtime.get());
      if (m == -1.0 && PyErr_Occurred()) return nullptr;
      if (m <= 1.0) {
        transient = true;
        break;
      }
    }
    if (PyErr_Occurred()) return nullptr;
  }
  Ref imports(PyFrozenSet_New(IsNone(ctx->fResolvedImports) ? nullptr : ctx->fResolvedImports));
  if (!imports) return nullptr;
  auto merge = [&](PyObject* rec) {
    Ref r(Call(rec, N.MergeScopesSeen, {seen.get(), transient ? Py_True : Py_False}));
    if (!r) return -1;
    return CallDone(rec, N.MergeResolvedImports, {imports.get()});
  };
  PyObject* found = PyDict_GetItemWithError(self->fDerivedInfoDict, unspec.get());
  if (found) {
    Ref rec = Ref::borrow(found);
    if (merge(rec.get()) < 0) return nullptr;
    return rec.release();
  }
  if (PyErr_Occurred()) return nullptr;
  scoperec::CScopeRec* primary = RecOf(self->fPrimaryInfo);
  if (!primary) return nullptr;
  Ref mtime;
  // Within the scanned file the primary record's own time is used, so the derived record carries
  // the same time as the record it was worked out from. For another file the cache is asked.
  if (same_file) {
    mtime = Ref::borrow(primary->disk_mtime);
  } else {
    mtime.reset(Call(cache.get(), N.GetDiskModTimeUsed, {t->loc}));
    if (!mtime) return nullptr;
  }
  // The scanned scope is part of the key, next to the target and the scan name. Facts that two
  // functions contribute about the same class therefore have different keys and do not overwrite
  // each other.
  Ref key(PyObject_CallFunctionObjArgs(Obj(scoperec::gShared.key.type), unspec.get(),
                                       h.bundle->fDerivedScanName, Obj(h.scanned), nullptr));
  if (!key) return nullptr;
  Ref empty(PyBytes_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  // The incomplete flag is inherited: facts drawn from an incomplete primary record are marked
  // incomplete as well.
  Ref rec(PyObject_CallFunctionObjArgs(Obj(scoperec::gShared.rec.type), key.get(), empty.get(),
                                       mtime.get(), primary->incomplete ? Py_True : Py_False,
                                       nullptr));
  if (!rec || merge(rec.get()) < 0) return nullptr;
  // Stored only after the merge has worked, so that a record lacking its dependencies is not found
  // by the next request.
  if (PyDict_SetItem(self->fDerivedInfoDict, unspec.get(), rec.get()) < 0) return nullptr;
  return rec.release();
}

PyObject* PrefixInfoBytesImpl(Single* self, PyObject* ibytes, PyObject* derived_obj) {
  Held h;
  if (!h.FetchScanned(self)) return nullptr;
  symrec::CScope* target = ForScopeOf(derived_obj);
  if (!target) return nullptr;
  const int same_file = SameLoc(target->loc, h.scanned->loc);
  if (same_file < 0) return nullptr;
  // Picks the shortest prefix that still leads back to the scanned scope. With g scanned in file
  // A: a target in file B gets A's location and the name g; a target f in A gets the name alone; g
  // itself gets neither, as its entries already mean the right thing there.
  PyObject* loc = Py_None;
  PyObject* scope_name = h.scanned->name;
  if (same_file) {
    const int same_name = PyObject_RichCompareBool(target->name, h.scanned->name, Py_EQ);
    if (same_name < 0) return nullptr;
    if (same_name) scope_name = Py_None;
  } else {
    loc = h.scanned->loc;
  }
  // Without a semicolon byte there can be only one entry, and the split is saved. If there is one
  // it may still lie inside a literal, which NonNestedSplit decides. The prefix holds for a single
  // entry, so with a prefix P the value A;B has to become PA;PB, not PA;B.
  if (!PyBytes_Check(ibytes) || !memchr(PyBytes_AS_STRING(ibytes), ';', PyBytes_GET_SIZE(ibytes))) {
    return gImp.PrefixWithLocationAndScope(ibytes, loc, scope_name);
  }
  Ref parts(gBindings.NonNestedSplit(ibytes, N.b_semicolon, nullptr));
  if (!parts) return nullptr;
  Ref seq(PySequence_Fast(parts.get(), "'NoneType' object is not iterable"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  Ref prefixed(PyList_New(n));
  if (!prefixed) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = gImp.PrefixWithLocationAndScope(PySequence_Fast_GET_ITEM(seq.get(), i), loc,
                                                  scope_name);
    if (!p) return nullptr;
    PyList_SET_ITEM(prefixed.get(), i, p);
  }
  return PyBytes_Join(N.b_semicolon, prefixed.get());
}

// The one place where most handlers write facts. ibytes must be as seen from the scanned scope:
// the prefix is put on here, and callers do not add it for this purpose. With inst set, the fact
// goes to inst_type_equivs, a dict that is created when first needed; otherwise it goes to
// type_equivs.
int AddDerivedInfoForNameImpl(Single* self, PyObject* derived_obj, int inst, PyObject* name,
                              PyObject* ibytes) {
  if (!extkit::DebugCheck(PyUnicode_Check(name))) return -1;
  scoperec::CScopeRec* derived = RecOf(derived_obj);
  if (!derived) return -1;
  Ref keep = Ref::borrow(derived_obj);
  if (inst && IsNone(derived->inst_type_equivs)) {
    Ref d(PyDict_New());
    if (!d) return -1;
    extkit::SetField(derived->inst_type_equivs, d.get());
  }
  Ref dict = Ref::borrow(inst ? derived->inst_type_equivs : derived->type_equivs);
  if (!PyDict_Check(dict.get())) {
    extkit::RaiseExpected("dict", dict.get());
    return -1;
  }
  Ref prefixed(Vt(self)->_PrefixInfoBytes(self, ibytes, derived_obj));
  if (!prefixed) return -1;
  // An earlier fact for the name is kept and joined with the new one: a parameter that receives an
  // int from one call and a str from another ends up with both. The lookup follows the prefixing,
  // so the borrowed value is not carried across that call.
  PyObject* prior = PyDict_GetItemWithError(dict.get(), name);
  if (!prior) {
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItem(dict.get(), name, prefixed.get());
  }
  Ref joined(gBindings.JoinInfoBytes(prior, prefixed.get()));
  if (!joined) return -1;
  return PyDict_SetItem(dict.get(), name, joined.get());
}

// Builds the triple that AddInfoForUsedArgsImpl consumes: the record, the offset from argument to
// parameter positions, and the argument positions that are hinted. For a bound method the object
// fills parameter 0, so call argument 0 belongs to parameter 1 and the offset is 1. The answer is
// None when the def gets no record.
PyObject* DerivedEntryForDefImpl(Single* self, PyObject* loc, PyObject* def_name,
                                 PyObject* hinted, int bound, PyObject* ctx) {
  Ref term(Obj(gBindings.FullyScopedForScopeName(loc, def_name)));
  if (!term) return nullptr;
  Ref derived(Vt(self)->_CSingleScopeSecondaryScanner__DerivedInfo(self, term.get(), ctx));
  if (!derived || IsNone(derived.get())) return derived.release();
  Ref kept = Ref::borrow(hinted);
  if (bound && !IsNone(hinted)) {
    Ref shifted(PySet_New(nullptr));
    if (!shifted) return nullptr;
    Ref it(PyObject_GetIter(hinted));
    if (!it) return nullptr;
    while (Ref index{PyIter_Next(it.get())}) {
      const Py_ssize_t i = PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
      if (i == -1 && PyErr_Occurred()) return nullptr;
      // The hinted set counts parameters, while the consumer counts call arguments, so a bound
      // method's indexes move down by one. Parameters {0, 2} become {1}: index 0 is the object
      // itself and is dropped, and call argument 1 is the one that lands in parameter 2.
      if (i < 1) continue;
      Ref less(PyLong_FromSsize_t(i - 1));
      if (!less || PySet_Add(shifted.get(), less.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    // An emptied set is turned into None, which the consumers read as "nothing is hinted" without
    // having to look inside.
    if (PySet_GET_SIZE(shifted.get()) == 0) {
      kept = Ref::borrow(Py_None);
    } else {
      kept.reset(PyFrozenSet_New(shifted.get()));
      if (!kept) return nullptr;
    }
  }
  return Py_BuildValue("(OiO)", derived.get(), bound ? 1 : 0, kept.get());
}

// Truth of a predicate method of `single`: 1 or 0, -1 on failure.
int Ask(PyObject* single, PyObject* method) {
  Ref r(PyObject_CallMethodNoArgs(single, method));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The location of `single` (new reference).
PyObject* LocOf(PyObject* single) { return PyObject_GetAttr(single, S.loc); }

// The `resolved` set (or None) of the engine's result for `term` in `ctx`.
PyObject* ResolvedOf(Bundle* bundle, PyObject* term, PyObject* ctx) {
  Ref result(Call(bundle->fDeduceEngine, N.ResolveToResult, {term, ctx}));
  if (!result) return nullptr;
  return PyObject_GetAttr(result.get(), N.resolved);
}

// Appends the derived entry of the def at `loc` named `def_name` to `entries` unless
// it gets none: 0, or -1 with an exception set.
int AppendEntry(Single* self, PyObject* entries, PyObject* loc, PyObject* def_name,
                PyObject* hinted, int bound, PyObject* ctx) {
  Ref entry(Vt(self)->_DerivedEntryForDef(self, loc, def_name, hinted, bound, ctx));
  if (!entry) return -1;
  return IsNone(entry.get()) ? 0 : PyList_Append(entries, entry.get());
}

// The constructor defs of a class's details: their entries go to `entries`, the defs to
// `defs`.  1 when the lookup left the context incomplete outside a final try (the
// whole called result is then dropped), 0 when done, -1 on failure.
int AddConstructorEntries(Single* self, Bundle* bundle, PyObject* details, PyObject* entries,
                          PyObject* defs, PyObject* ctx) {
  // Calling a class runs its __init__ and __new__, so these are looked up as attributes in the
  // scope of the class's instances, by way of the engine, which also finds inherited ones. From
  // the details the path is: primary record, defined scope, its location and name, instance name,
  // instance scope, then one expression per attribute.
  Ref primary(PyObject_GetAttr(details, N.fPrimarySingle));
  if (!primary) return -1;
  Ref cls_scope(PyObject_CallMethodNoArgs(primary.get(), N.GetDefinedScope));
  if (!cls_scope) return -1;
  Ref cls_loc(ScopeLoc(cls_scope.get()));
  if (!cls_loc) return -1;
  Ref cls_name(ScopeName(cls_scope.get()));
  if (!cls_name) return -1;
  Ref inst_name(gImp.GetInstanceNameForClass(cls_name.get()));
  if (!inst_name) return -1;
  Ref inst(Obj(symrec::gShared.Scope(cls_loc.get(), inst_name.get(), nullptr)));
  if (!inst) return -1;
  if (!PyObject_TypeCheck(ctx, deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", ctx);
    return -1;
  }
  auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx);
  for (PyObject* attr : {N.dot_init, N.dot_new}) {
    Ref term(PyObject_CallMethodOneArg(inst.get(), N.ExprIn, attr));
    if (!term) return -1;
    Ref resolved(ResolvedOf(bundle, term.get(), ctx));
    if (!resolved) return -1;
    // Tested after each of the two lookups. The answer 1 makes ProcessCalledResolvedImpl return
    // None, so ScanCalledNameImpl reports an interruption before it writes its memo, and what was
    // collected up to here goes with the lists. In a final try the partial result is used.
    if (c->fIncomplete && !self->_fFinalTry) return 1;
    if (IsNone(resolved.get())) continue;
    Ref it(PyObject_GetIter(resolved.get()));
    if (!it) return -1;
    while (Ref single{PyIter_Next(it.get())}) {
      const int is_def = Ask(single.get(), N.IsDef);
      if (is_def <= 0) {
        if (is_def < 0) return -1;
        continue;
      }
      Ref loc(LocOf(single.get()));
      if (!loc) return -1;
      const int want = Vt(self)->_AddDerivedFor(self, loc.get());
      if (want < 0) return -1;
      if (!want) continue;
      if (PyList_Append(defs, single.get()) < 0) return -1;
      Ref callable(Call(bundle->fDetailsStore, N.GetCallableDetails, {single.get(), ctx}));
      if (!callable) return -1;
      // No callable details means no known hints: None then lets each argument of the call be
      // recorded.
      Ref hinted = Ref::borrow(Py_None);
      if (!IsNone(callable.get())) {
        hinted.reset(PyObject_CallMethodNoArgs(callable.get(), N.GetHintedArgIndexes));
        if (!hinted) return -1;
      }
      const int bound = Ask(single.get(), N.IsBoundMethod);
      if (bound < 0) return -1;
      Ref def_name(PyObject_CallMethodNoArgs(single.get(), N.GetDefinedScopeName));
      if (!def_name) return -1;
      if (AppendEntry(self, entries, loc.get(), def_name.get(), hinted.get(), bound, ctx) < 0) {
        return -1;
      }
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

PyObject* ProcessCalledResolvedImpl(Single* self, PyObject* resolved, int specialize_generics,
                                    PyObject* ctx) {
  // Works in two passes. The first sorts the callee's resolved records into defs and classes and
  // drops other kinds; the second asks for the details of the remaining ones in one go and builds
  // the derived entries. The result is a pair: the entries that receive argument facts, and the
  // methods whose hints use type variables. None means the lookup was interrupted.
  Held h;
  if (!h.FetchBundle(self)) return nullptr;
  Ref entries(PyList_New(0));
  Ref defs(PyList_New(0));
  Ref wanted(PySet_New(nullptr));
  Ref bound_scopes(PySet_New(nullptr));
  if (!entries || !defs || !wanted || !bound_scopes) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    const int is_def = Ask(single.get(), N.IsDef);
    if (is_def < 0) return nullptr;
    if (!is_def) {
      const int is_cls = Ask(single.get(), N.IsClass);
      if (is_cls <= 0) {
        if (is_cls < 0) return nullptr;
        continue;
      }
    }
    Ref loc(LocOf(single.get()));
    if (!loc) return nullptr;
    int want = 1;
    // A def is kept without asking about its file while generics are being specialised, because
    // such a fact goes to the scanned scope, not to the def's file. The second pass asks about the
    // location before it makes an entry there, so nothing is written to an unwanted file.
    if (!is_def || !specialize_generics) {
      want = Vt(self)->_AddDerivedFor(self, loc.get());
      if (want < 0) return nullptr;
    }
    if (!want) continue;
    if (is_def) {
      if (PyList_Append(defs.get(), single.get()) < 0) return nullptr;
      const int bound = Ask(single.get(), N.IsBoundMethod);
      if (bound < 0) return nullptr;
      if (bound) {
        // Whether a def was reached as a bound method is known from the resolved record, but the
        // entries are built from details objects. The defined scope links the two: it is noted
        // here and compared with fDefinedScope in the second pass.
        Ref scope(PyObject_CallMethodNoArgs(single.get(), N.GetDefinedScope));
        if (!scope || PySet_Add(bound_scopes.get(), scope.get()) < 0) return nullptr;
      }
    }
    if (PySet_Add(wanted.get(), single.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(wanted.get()) > 0) {
    Ref details_set(Call(h.bundle->fDetailsStore, N.GetDetailsSet, {wanted.get(), ctx}));
    if (!details_set) return nullptr;
    Ref dit(PyObject_GetIter(details_set.get()));
    if (!dit) return nullptr;
    while (Ref details{PyIter_Next(dit.get())}) {
      if (PyObject_TypeCheck(details.get(), deduceddetails::gShared.callable.type)) {
        Ref primary(PyObject_GetAttr(details.get(), N.fPrimarySingle));
        if (!primary) return nullptr;
        Ref loc(LocOf(primary.get()));
        if (!loc) return nullptr;
        const int want = Vt(self)->_AddDerivedFor(self, loc.get());
        if (want < 0) return nullptr;
        if (!want) continue;
        Ref def_name(PyObject_CallMethodNoArgs(primary.get(), N.GetDefinedScopeName));
        if (!def_name) return nullptr;
        Ref hinted(PyObject_CallMethodNoArgs(details.get(), N.GetHintedArgIndexes));
        if (!hinted) return nullptr;
        Ref scope(PyObject_GetAttr(details.get(), N.fDefinedScope));
        if (!scope) return nullptr;
        const int bound = PySet_Contains(bound_scopes.get(), scope.get());
        if (bound < 0) return nullptr;
        if (AppendEntry(self, entries.get(), loc.get(), def_name.get(), hinted.get(), bound,
                        ctx) < 0) {
          return nullptr;
        }
      } else if (PyObject_TypeCheck(details.get(), deduceddetails::gShared.class_details.type)) {
        const int r = AddConstructorEntries(self, h.bundle, details.get(), entries.get(),
                                            defs.get(), ctx);
        if (r < 0) return nullptr;
        if (r) Py_RETURN_NONE;
      }
    }
    if (PyErr_Occurred()) return nullptr;
  }
  Ref methods;
  // The methods are searched for only when the callee has an object in front, which is what
  // specialize_generics stands for, and when a def was found. Otherwise the second part is an
  // empty list, which the caller tests for truth.
  if (specialize_generics && PyList_GET_SIZE(defs.get()) > 0) {
    methods.reset(Vt(self)->_GetTypevarMethodList(self, defs.get(), ctx));
  } else {
    methods.reset(PyList_New(0));
  }
  if (!methods) return nullptr;
  return PyTuple_Pack(2, entries.get(), methods.get());
}

// ---------------------------------------------------------------------------
// Global and nonlocal declarations.

PyObject* PlainEquiv(PyObject* name) {
  Ref utf8(gBindings.AsUtf8(name, nullptr));
  if (!utf8) return nullptr;
  PyObject* out = Py_NewRef(*sharedlayouts::gSymrec.kPlainEquivSpec);
  // PyBytes_Concat consumes the reference in out and stores the joined object there, or null on
  // failure. The shared prefix therefore needs a reference of its own first, and returning out
  // covers both outcomes.
  PyBytes_Concat(&out, utf8.get());
  return out;
}

// Fetches the scanned scope into `held`: 1 when it is nested in the module, 0 at the
// module's top level, where declarations add nothing; -1 on failure.
int NestedScannedScope(Single* self, Held* held) {
  if (!held->FetchScanned(self)) return -1;
  const int top = symrec::IsTopLevelModuleScope(held->scanned->name);
  return top < 0 ? -1 : !top;
}

int AddInfoForGlobalImpl(Single* self, PyObject* name, PyObject* ctx) {
  // For "global x" in a function f, the module's derived record gets two kinds of facts about x:
  // that it is equivalent to x as seen in f, and each assignment to x that f makes. At the
  // module's top level the declaration changes nothing, and NestedScannedScope ends the work.
  Held h;
  const int nested = NestedScannedScope(self, &h);
  if (nested <= 0) return nested;
  Ref term(Obj(gBindings.FullyScopedForScopeName(h.scanned->loc,
                                                 *sharedlayouts::gSymrec.kModuleScopeName)));
  if (!term) return -1;
  Ref derived(Vt(self)->_CSingleScopeSecondaryScanner__DerivedInfo(self, term.get(), ctx));
  if (!derived) return -1;
  if (IsNone(derived.get())) return 0;
  Ref equiv(PlainEquiv(name));
  if (!equiv) return -1;
  if (Vt(self)->_AddDerivedInfoForName(self, derived.get(), 0, name, equiv.get()) < 0) return -1;
  scoperec::CScopeRec* primary = RecOf(self->fPrimaryInfo);
  if (!primary) return -1;
  Ref ibytes(primary->vtab->GetInfoBytes(primary, name, nullptr));
  if (!ibytes) return -1;
  if (IsNone(ibytes.get())) return 0;
  Ref parts(gBindings.NonNestedSplit(ibytes.get(), N.b_semicolon, nullptr));
  if (!parts) return -1;
  Ref seq(PySequence_Fast(parts.get(), "'NoneType' object is not iterable"));
  if (!seq) return -1;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyBytes_Check(part)) continue;
    const char* p = PyBytes_AS_STRING(part);
    const Py_ssize_t n = PyBytes_GET_SIZE(part);
    bool assignment = false;
    for (PyObject* prefix : {*v.kSetPrefix, *v.kSetTypeHintPrefix}) {
      const Py_ssize_t pn = PyBytes_GET_SIZE(prefix);
      if (n >= pn && memcmp(p, PyBytes_AS_STRING(prefix), pn) == 0) assignment = true;
    }
    // Of the name's entries, those that begin with one of the two assignment prefixes are copied
    // to the module. The others, such as the declaration that led here, say nothing about the
    // module's value.
    if (assignment &&
        Vt(self)->_AddDerivedInfoForName(self, derived.get(), 0, name, part) < 0) {
      return -1;
    }
  }
  return 0;
}

// 1 when the record binds `name` (its info bytes hold an assignment entry outside
// brackets and literals, or an argument entry), 0 when not, -1 on failure.  A
// parameter is a local of its function as much as an assigned name is.
int Binds(PyObject* rec_obj, PyObject* name) {
  if (IsNone(rec_obj)) return 0;
  scoperec::CScopeRec* rec = RecOf(rec_obj);
  if (!rec) return -1;
  Ref keep = Ref::borrow(rec_obj);
  Ref ibytes(rec->vtab->GetInfoBytes(rec, name, nullptr));
  if (!ibytes) return -1;
  if (IsNone(ibytes.get())) return 0;
  for (PyObject* prefix : {N.b_set_prefix, *sharedlayouts::gSymrec.kArgPrefix}) {
    Ref p = Ref::borrow(prefix);
    // The prefix may be a str, while the search runs over bytes, so it is encoded first.
    if (PyUnicode_Check(prefix)) {
      p.reset(PyUnicode_AsUTF8String(prefix));
      if (!p) return -1;
    }
    const Py_ssize_t at = gBindings.NonNestedFindBytes(ibytes.get(), p.get(), nullptr);
    if (at == -1 && PyErr_Occurred()) return -1;
    if (at >= 0) return 1;
  }
  return 0;
}

int AddInfoForNonlocalImpl(Single* self, PyObject* name, PyObject* ctx) {
  // Walks outward from the parent of the scanned scope and gives the equivalence to the first
  // function scope that binds the name. For h inside g inside f, with "nonlocal x" in h and x
  // assigned in f, g is tried first and f receives the fact. Reaching the module level ends the
  // walk without a fact, since nonlocal does not refer to module names.
  Held h;
  const int nested = NestedScannedScope(self, &h);
  if (nested <= 0) return nested;
  if (!h.FetchBundle(self)) return -1;
  Ref cache = Ref::borrow(h.bundle->fInfoCache);
  Ref scope_name(symrec::gShared.ParentScopeName(h.scanned->name));
  for (;;) {
    // Covers both the first parent name and the one computed at the end of each round.
    if (!scope_name) return -1;
    const int at_top = symrec::IsTopLevelModuleScope(scope_name.get());
    if (at_top) return at_top < 0 ? -1 : 0;
    Ref scope(Obj(symrec::gShared.Scope(h.scanned->loc, scope_name.get(), nullptr)));
    if (!scope) return -1;
    Ref rec(Call(cache.get(), N.GetScopeRec, {scope.get()}));
    if (!rec) return -1;
    // Class bodies are passed over: a nonlocal name never refers to a class's name.
    bool is_class = false;
    // A scope without a record in the cache is treated as not binding the name, and the walk goes
    // on outward.
    if (!IsNone(rec.get())) {
      scoperec::CScopeRec* r = RecOf(rec.get());
      if (!r) return -1;
      is_class = r->scope_kind == *sharedlayouts::gSymrec.kClassKind;
    }
    const int binds = is_class ? 0 : Binds(rec.get(), name);
    if (binds < 0) return -1;
    if (binds) {
      Ref term(Obj(gBindings.FullyScopedForScopeName(h.scanned->loc, scope_name.get())));
      if (!term) return -1;
      Ref derived(Vt(self)->_CSingleScopeSecondaryScanner__DerivedInfo(self, term.get(), ctx));
      if (!derived) return -1;
      if (IsNone(derived.get())) return 0;
      Ref equiv(PlainEquiv(name));
      if (!equiv) return -1;
      // Unlike a global declaration, this adds the equivalence alone and does not copy the
      // assignment entries.
      return Vt(self)->_AddDerivedInfoForName(self, derived.get(), 0, name, equiv.get());
    }
    scope_name.reset(symrec::gShared.ParentScopeName(scope_name.get()));
  }
}

// ---------------------------------------------------------------------------
// Calls: the callee is resolved once per callee text, and each usable argument's info
// bytes go to the derived record of every callable reached, under its parameter.

const sharedlayouts::SymrecVariables& V() { return sharedlayouts::gSymrec; }

// A bare cast without a test. It is meant for objects whose type has been checked already or that
// came from SubContext; for anything else NeedCtx is the one to use.
deducectx::CInferContext* AsCtx(PyObject* o) {
  return reinterpret_cast<deducectx::CInferContext*>(o);
}

// `o` as a context, where None does not do: null with TypeError otherwise.
deducectx::CInferContext* NeedCtx(PyObject* o) {
  if (PyObject_TypeCheck(o, deducectx::gShared.ctx.type)) return AsCtx(o);
  extkit::RaiseExpected("CInferContext", o);
  return nullptr;
}

// Counts a debug event with its seen set while the statistics are on: 0 or -1.
int CountEvent(const char* event, PyObject* seen, PyObject* key) {
  if (IsNone(gState._gDbgScanStats)) return 0;
  Ref text(PyUnicode_FromString(event));
  if (!text) return -1;
  Ref r(PyObject_CallMethod(gState.module, "_DbgCountScanEvent", "OOO", text.get(), seen, key));
  return r ? 0 : -1;
}

int CountHit(const char* event) {
  // Does nothing unless the statistics are on, so that callers need no test of their own. Unlike
  // CountEvent it passes no key and no seen set.
  if (IsNone(gState._gDbgScanStats)) return 0;
  Ref r(PyObject_CallMethod(gState.module, "_DbgCountScanHit", "s", event));
  return r ? 0 : -1;
}

// The typed literal of the class `cls` (a C string) with no value text.
PyObject* TypedLiteral(const char* cls) {
  Ref name(PyUnicode_FromString(cls));
  if (!name) return nullptr;
  return gBindings.BuildLiteralInfo(name.get(), Py_None);
}

// The (callee text, argument text) pair of a called entry, checked to be bytes.
PyObject* UnpackCalledEntry(PyObject* called_ibytes) {
  if (!PyBytes_Check(called_ibytes)) {
    extkit::RaiseExpected("bytes", called_ibytes);
    return nullptr;
  }
  symrec::_CPackedOps* ops = *V().packedops;
  PyObject* pair = ops->vtab->UnpackCalled(ops, called_ibytes);
  if (pair && (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)) {
    extkit::RaiseExpected("tuple", pair);
    Py_DECREF(pair);
    return nullptr;
  }
  return pair;
}

// Whether the engine's resolution left `ctx` incomplete for a reason that interrupts
// the item.  The reasons are str; anything else names none of them.
bool InterruptingReason(deducectx::CInferContext* ctx) {
  PyObject* reason = ctx->fReasonIncomplete;
  return PyUnicode_Check(reason) && (PyUnicode_EqualToUTF8(reason, "cannot-scan") ||
                                     PyUnicode_EqualToUTF8(reason, "out-of-time"));
}

PyObject* ResolveInThisScopeImpl(Single* self, PyObject* expr_text, int reduce_resolved,
                                 PyObject* ctx) {
  Held h;
  if (!h.Fetch(self)) return nullptr;
  // Resolves a text as an expression of the scanned scope, and reduces the result set on request.
  // None tells the caller to treat its item as interrupted: it stands for an engine result of
  // None, and for a context left incomplete outside a final try. ScanForSetAttrImpl,
  // ScanSubscriptTargetImpl and AddInfoForSpecializedGenericsImpl answer 1 on it.
  Ref term(PyObject_CallMethodOneArg(Obj(h.scanned), N.ExprIn, expr_text));
  if (!term) return nullptr;
  Ref resolved(ResolvedOf(h.bundle, term.get(), ctx));
  if (!resolved) return nullptr;
  if (reduce_resolved) {
    if (!IsNone(resolved.get()) && !PyFrozenSet_Check(resolved.get())) {
      extkit::RaiseExpected("frozenset", resolved.get());
      return nullptr;
    }
    resolved.reset(CallKw(h.bundle->fDeduceEngine, N.ReduceResolved, {resolved.get()},
                          {{N.ctx, ctx}}));
    if (!resolved) return nullptr;
  }
  // ctx may be None here, in which case there is nothing to test for completeness and the result
  // is returned as it is.
  if (!IsNone(ctx) && AsCtx(ctx)->fIncomplete && !self->_fFinalTry) Py_RETURN_NONE;
  return resolved.release();
}

PyObject* GetInfoBytesForReducedResolvedImpl(Single* self, PyObject* resolved) {
  if (!PyAnySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return nullptr;
  }
  // Writes each resolved record as info bytes that mean the same when read in the scanned scope,
  // and joins them. No usable record gives None, not empty bytes, so callers have a single value
  // to test for "nothing known".
  if (PySet_GET_SIZE(resolved) == 0) Py_RETURN_NONE;
  Held h;
  if (!h.Fetch(self)) return nullptr;
  Ref loc_cache = Ref::borrow(h.bundle->fLocCache);
  Ref builtin_loc, typing_loc;  // fetched when first needed
  Ref entries(PyList_New(0));
  if (!entries) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyObject_TypeCheck(item.get(), sharedlayouts::gBound.single_resolved.type)) {
      extkit::RaiseExpected("CSingleResolvedInfo", item.get());
      return nullptr;
    }
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const symrec::CSingleResolvedInfo_vtab* sv = single->vtab;
    Ref entry;
    // The order of the tests matters. The instance test below is not told to leave literals out,
    // so literals are dealt with first and keep their own bytes, value included.
    int test = sv->IsLiteral(single);
    if (test < 0) return nullptr;
    if (test) {
      entry = Ref::borrow(single->ibytes);
    } else if ((test = sv->IsInstance(single, nullptr)) != 0) {
      if (test < 0) return nullptr;
      Ref cls(sv->GetClassNameOfInstance(single));
      if (!cls) return nullptr;
      Ref loc(Call(loc_cache.get(), N.GetPrimaryLocation, {single->loc}));
      if (!loc) return nullptr;
      // An instance is written as the instance name of its class, evaluated where the class is
      // defined. For a class B nested in A, the leaf B is turned into the instance name and the
      // prefix holds the location and the scope A.
      Ref parts(symrec::gShared.ParentAndLeafScopeNames(cls.get()));
      if (!parts) return nullptr;
      if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
        extkit::RaiseExpected("tuple", parts.get());
        return nullptr;
      }
      Ref inst(gImp.GetInstanceNameForClass(PyTuple_GET_ITEM(parts.get(), 1)));
      if (!inst) return nullptr;
      Ref utf8(gBindings.AsUtf8(inst.get(), nullptr));
      if (!utf8) return nullptr;
      entry.reset(gImp.PrefixWithLocationAndScope(utf8.get(), loc.get(),
                                                  PyTuple_GET_ITEM(parts.get(), 0)));
      if (!entry) return nullptr;
    } else if ((test = sv->IsPlainEquiv(single)) != 0) {
      if (test < 0) return nullptr;
      // An equivalence that is still unresolved adds nothing here. If the set holds nothing else,
      // the answer is None.
      continue;
    } else {
      if (!extkit::DebugCheck(!IsNone(single->loc))) return nullptr;
      const int top = symrec::IsTopLevelModuleScope(single->scope_name);
      if (top < 0) return nullptr;
      PyObject* module_prefix = nullptr;
      // Records at a module's top level may belong to the builtin or the typing module, which have
      // short prefixes of their own. The two locations are fetched at most once per call, and the
      // typing one only after a record turned out not to be a builtin.
      if (top) {
        if (!builtin_loc) {
          builtin_loc.reset(Call(loc_cache.get(), N.GetBuiltinLoc, {}));
          if (!builtin_loc) return nullptr;
        }
        const int builtin = SameLoc(single->loc, builtin_loc.get());
        if (builtin < 0) return nullptr;
        if (builtin) {
          module_prefix = *V().kBuiltinModulePrefix;
        } else {
          if (!typing_loc) {
            typing_loc.reset(Call(loc_cache.get(), N.GetTypingLoc, {}));
            if (!typing_loc) return nullptr;
          }
          const int typing = SameLoc(single->loc, typing_loc.get());
          if (typing < 0) return nullptr;
          if (typing) module_prefix = *V().kTypingModulePrefix;
        }
      }
      if (module_prefix) {
        entry.reset(PyNumber_Add(module_prefix, single->ibytes));
        if (!entry) return nullptr;
      } else {
        // The remaining records get no more prefix than needed: location and scope for another
        // file, the scope alone for another scope of the same file, and nothing for the scanned
        // scope itself.
        const int same_loc = SameLoc(single->loc, h.scanned->loc);
        if (same_loc < 0) return nullptr;
        if (!same_loc) {
          entry.reset(
              gImp.PrefixWithLocationAndScope(single->ibytes, single->loc, single->scope_name));
        } else {
          const int same_name =
              PyObject_RichCompareBool(single->scope_name, h.scanned->name, Py_EQ);
          if (same_name < 0) return nullptr;
          entry = same_name ? Ref::borrow(single->ibytes)
                            : Ref(gImp.PrefixWithLocationAndScope(single->ibytes, Py_None,
                                                                  single->scope_name));
        }
        if (!entry) return nullptr;
      }
    }
    if (!PyBytes_Check(entry.get())) {
      extkit::RaiseExpected("bytes", entry.get());
      return nullptr;
    }
    if (PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(entries.get());
  if (n == 0) Py_RETURN_NONE;
  if (n == 1) return Py_NewRef(PyList_GET_ITEM(entries.get(), 0));
  // Sets have no fixed order, so the entries are sorted: the same records give the same bytes in
  // each run, and two results can be compared or joined without spurious differences.
  if (PyList_Sort(entries.get()) < 0) return nullptr;
  return PyBytes_Join(N.b_semicolon, entries.get());
}

// Whether `c` is a decimal digit or ".".
bool NumberStart(Py_UCS4 c) { return (c >= '0' && c <= '9') || c == '.'; }

// Whether the text is a sign directly followed by a digit or ".".
bool SignedNumberText(PyObject* text) {
  // "-5" and "+.5" pass; "-x", "- 5" and a lone "-" do not.
  if (PyUnicode_GET_LENGTH(text) < 2) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(text, 0);
  return (c == '+' || c == '-') && NumberStart(PyUnicode_READ_CHAR(text, 1));
}

// The typed literal of a display's class: list, tuple, dict or set; None when tokens
// follow the closing bracket.
PyObject* DisplayLiteral(PyObject* utf8, int opener) {
  Ref tok_obj(PyObject_CallOneArg(Obj(quickget::gShared.tokenizer.type), utf8));
  if (!tok_obj) return nullptr;
  auto* tok = reinterpret_cast<quickget::CStringTokenizer*>(tok_obj.get());
  Py_ssize_t count = 0;
  bool has_colon = false;
  while (!tok->fDone) {
    // fPriorNestingCount is the depth before the current token. It is 0 at the opening bracket,
    // where count is still 0, and at least 1 up to the matching closing bracket. A later token at
    // depth 0 means the text goes on, as in "[1].copy", and is then no plain display.
    if (count != 0 && tok->fPriorNestingCount == 0) Py_RETURN_NONE;
    // A colon directly inside the braces marks a dict. The one in "{x[1:2]}" is met at depth 2 and
    // does not count.
    if (tok->fTokenID == tokstep::kTokenId_COLON && tok->fPriorNestingCount == 1) {
      has_colon = true;
    }
    ++count;
    Ref r(tok->vtab->Next(tok));
    if (!r) return nullptr;
  }
  if (opener == tokstep::kTokenId_LSQB) return TypedLiteral("list");
  if (opener == tokstep::kTokenId_LPAR) return TypedLiteral("tuple");
  // Two tokens are just the braces, and "{}" is an empty dict. "{1}" has three tokens and no colon
  // at depth 1, so it is a set, while "{a: 1}" has such a colon and is a dict.
  return TypedLiteral(count == 2 || has_colon ? "dict" : "set");
}

PyObject* GetInfoBytesForResolvedArgTextImpl(Single* self, PyObject* arg_text, PyObject* ctx) {
  // Chooses by the first token of the argument text. Literals and displays get the typed literal
  // of their class without asking the engine; names are passed on for later evaluation or resolved
  // now, depending on a setting. None means that nothing useful is known about the argument.
  Ref utf8(gBindings.AsUtf8(arg_text, nullptr));
  if (!utf8) return nullptr;
  int t = gImp.GetTokenType(utf8.get(), nullptr);
  if (t == -2) return nullptr;
  Py_ssize_t start = 0;
  if ((t == tokstep::kTokenId_PLUS || t == tokstep::kTokenId_MINUS) &&
      SignedNumberText(arg_text)) {
    // The sign is stepped over and the type is read again from offset 1. For "-3.5" that gives a
    // number token that starts at 1 and ends at 4, the length of the text, so the result is a
    // float.
    start = 1;
    quickget::GetTokenTypeArgs from_one;
    from_one.n = 1;
    from_one.start = 1;
    t = gImp.GetTokenType(utf8.get(), &from_one);
    if (t == -2) return nullptr;
  }
  switch (t) {
    case tokstep::kTokenId_NAME: {
      // None, True and False arrive as name tokens, so they have to be picked out before the text
      // is treated as a variable.
      if (PyUnicode_CompareWithASCIIString(arg_text, "None") == 0) return TypedLiteral("None");
      if (PyUnicode_CompareWithASCIIString(arg_text, "True") == 0 ||
          PyUnicode_CompareWithASCIIString(arg_text, "False") == 0) {
        return TypedLiteral("bool");
      }
      if (CountEvent("arg-name", gState._gDbgSeenArgs, arg_text) < 0) return nullptr;
      // With lazy evaluation the name is not resolved here: its text goes into the fact with the
      // scanned scope's location and name in front, and the engine evaluates it when the fact is
      // used. This saves an inference per argument, and the fact follows later changes of the
      // variable.
      if (gState.kLazyCalledArgEvaluation) {
        Held h;
        if (!h.FetchScanned(self)) return nullptr;
        return gImp.PrefixWithLocationAndScope(utf8.get(), h.scanned->loc, h.scanned->name);
      }
      Ref resolved(Vt(self)->_ResolveInThisScope(self, arg_text, 1, ctx));
      if (!resolved) return nullptr;
      if (IsNone(resolved.get()) || !PyAnySet_Check(resolved.get()) ||
          PySet_GET_SIZE(resolved.get()) == 0) {
        Py_RETURN_NONE;
      }
      return Vt(self)->_GetInfoBytesForReducedResolved(self, resolved.get());
    }
    case tokstep::kTokenId_NUMBER: {
      const Py_ssize_t end = gBindings.GetTokenEnd(utf8.get(), start, 0);
      if (end < 0) return nullptr;
      // The number must reach the end of the text. In "-1+x" the token ends at 2 of 4 bytes, so
      // the text is an expression and not a number, and nothing is claimed about it.
      if (end != PyBytes_GET_SIZE(utf8.get())) Py_RETURN_NONE;
      const int is_float = gBindings.IsFloat(arg_text);
      if (is_float < 0) return nullptr;
      return TypedLiteral(is_float ? "float" : "int");
    }
    case tokstep::kTokenId_STRING: {
      const Py_ssize_t n = PyUnicode_GET_LENGTH(arg_text);
      // Skips the prefix letters that do not settle the class, and looks at the first other
      // character. rb'x' skips r and finds b, giving bytes; f'x' reaches the quote and gives str;
      // u'x' is unicode or str depending on the Python major version.
      Py_ssize_t i = 0;
      for (; i < n; ++i) {
        const Py_UCS4 p = PyUnicode_READ_CHAR(arg_text, i);
        if (p != 'r' && p != 'R' && p != 'f' && p != 'F') break;
      }
      const Py_UCS4 c = i < n ? PyUnicode_READ_CHAR(arg_text, i) : 0;
      if (c == 'u' || c == 'U') {
        Held h;
        if (!h.FetchBundle(self)) return nullptr;
        Ref major_obj(Call(h.bundle->fLocCache, S.GetPythonMajorVersion, {}));
        if (!major_obj) return nullptr;
        const long major = PyLong_AsLong(major_obj.get());
        if (major == -1 && PyErr_Occurred()) return nullptr;
        return TypedLiteral(major <= 2 ? "unicode" : "str");
      }
      return TypedLiteral(c == 'b' || c == 'B' ? "bytes" : "str");
    }
    case tokstep::kTokenId_LPAR:
    case tokstep::kTokenId_LSQB:
    case tokstep::kTokenId_LBRACE:
      return DisplayLiteral(utf8.get(), t);
    default:
      Py_RETURN_NONE;
  }
}

// A module function of symrec, looked up in the module object at each call.
PyObject* SymrecFunction(PyObject* name, std::initializer_list<PyObject*> args) {
  Ref fn(PyObject_GetAttr(gState.symrec, name));
  if (!fn) return nullptr;
  return PyObject_Vectorcall(fn.get(), args.begin(), args.size(), nullptr);
}

// Whether an argument text is worth evaluating: an atom expression, or a signed
// number.  1 or 0, -1 on failure.
int EvaluatedArg(PyObject* text) {
  if (SignedNumberText(text)) return 1;
  Ref r(SymrecFunction(N.IsAtomExpr, {text}));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* GetArgInfoBytesListImpl(Single* self, PyObject* called_ibytes, PyObject* ctx,
                                  PyObject* skip_indexes) {
  if (!IsNone(skip_indexes) && !PyFrozenSet_Check(skip_indexes)) {
    extkit::RaiseExpected("frozenset", skip_indexes);
    return nullptr;
  }
  // The result has one slot per argument, None where nothing is known or wanted, because later
  // code uses the index as the argument's position. For the arguments a, x + 1, 2 with index 0
  // skipped, the list is None, None and the int literal: the second is no atom expression and is
  // not evaluated.
  Ref pair(UnpackCalledEntry(called_ibytes));
  if (!pair) return nullptr;
  Ref texts(gBindings.SplitArguments(PyTuple_GET_ITEM(pair.get(), 1), nullptr));
  if (!texts) return nullptr;
  if (!PyList_Check(texts.get())) {
    extkit::RaiseExpected("list", texts.get());
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(texts.get());
  Ref out(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref text = Ref::borrow(PyList_GET_ITEM(texts.get(), i));
    Ref value = Ref::borrow(Py_None);
    int skip = 0;
    if (!IsNone(skip_indexes)) {
      Ref index(PyLong_FromSsize_t(i));
      if (!index) return nullptr;
      skip = PySet_Contains(skip_indexes, index.get());
      if (skip < 0) return nullptr;
    }
    if (!skip && PyUnicode_Check(text.get())) {
      const int evaluated = EvaluatedArg(text.get());
      if (evaluated < 0) return nullptr;
      if (evaluated) {
        if (CountHit("called-arg-resolve") < 0) return nullptr;
        value.reset(Vt(self)->_GetInfoBytesForResolvedArgText(self, text.get(), ctx));
        if (!value) return nullptr;
      }
    }
    PyList_SET_ITEM(out.get(), i, value.release());
  }
  return out.release();
}

// The (derived, offset, hinted) parts of a derived entry (borrowed), checked.
bool DerivedEntryParts(PyObject* entry, PyObject** derived, Py_ssize_t* offset,
                       PyObject** hinted) {
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) {
    extkit::RaiseExpected("tuple", entry);
    return false;
  }
  *derived = PyTuple_GET_ITEM(entry, 0);
  *offset = PyNumber_AsSsize_t(PyTuple_GET_ITEM(entry, 1), PyExc_OverflowError);
  if (*offset == -1 && PyErr_Occurred()) return false;
  *hinted = PyTuple_GET_ITEM(entry, 2);
  return true;
}

// A copy of the sequence `o` as a tuple, which the Python code run while it is walked
// cannot change; null with TypeError `message` when `o` is no sequence.
PyObject* FrozenSequence(PyObject* o, const char* message) {
  Ref fast(PySequence_Fast(o, message));
  return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

int AddInfoForUsedArgsImpl(Single* self, PyObject* derived_list, PyObject* arg_ibytes_list,
                           PyObject*) {
  // Crosses the callables reached with the arguments of the call. The info of argument i goes
  // under the name built for parameter offset + i, so the first argument of a bound method, with
  // offset 1, lands in parameter 1. Arguments without info are passed over, and so are positions
  // in the callable's hinted set.
  Ref entries(FrozenSequence(derived_list, "derived_list must be a sequence"));
  if (!entries) return -1;
  Ref args(FrozenSequence(arg_ibytes_list, "arg_ibytes_list must be a sequence"));
  if (!args) return -1;
  for (Py_ssize_t e = 0; e < PySequence_Fast_GET_SIZE(entries.get()); ++e) {
    PyObject *derived, *hinted;
    Py_ssize_t offset;
    if (!DerivedEntryParts(PySequence_Fast_GET_ITEM(entries.get(), e), &derived, &offset,
                           &hinted)) {
      return -1;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(args.get()); ++i) {
      PyObject* ibytes = PySequence_Fast_GET_ITEM(args.get(), i);
      if (IsNone(ibytes)) continue;
      if (!PyBytes_Check(ibytes)) {
        extkit::RaiseExpected("bytes", ibytes);
        return -1;
      }
      if (!IsNone(hinted)) {
        Ref index(PyLong_FromSsize_t(i));
        if (!index) return -1;
        const int held = PySequence_Contains(hinted, index.get());
        if (held < 0) return -1;
        if (held) continue;
      }
      // The offset comes from a tuple that Python code can supply through the method's Python
      // form, so it can be large enough for the sum below to overflow.
      if (offset > PY_SSIZE_T_MAX - i) {
        PyErr_SetString(PyExc_OverflowError, "argument offset too large");
        return -1;
      }
      Ref arg(gBindings.BuildArgInfo(offset + i, Py_None));
      if (!arg) return -1;
      Ref name(gBindings.AsStr(arg.get(), nullptr));
      if (!name) return -1;
      if (Vt(self)->_AddDerivedInfoForName(self, derived, 0, name.get(), ibytes) < 0) return -1;
    }
  }
  return 0;
}

PyObject* FullyHintedArgIndexesImpl(PyObject* derived_list) {
  // Finds the argument positions that are hinted in all callables reached, and whose evaluation
  // can thus be spared. {0, 1} and {1, 2} give {1}. One callable without hints, or an intersection
  // that becomes empty, gives None at once, as does an empty list of callables.
  Ref entries(PySequence_Fast(derived_list, "derived_list must be a sequence"));
  if (!entries) return nullptr;
  Ref result = Ref::borrow(Py_None);
  for (Py_ssize_t e = 0; e < PySequence_Fast_GET_SIZE(entries.get()); ++e) {
    PyObject *derived, *hinted;
    Py_ssize_t offset;
    if (!DerivedEntryParts(PySequence_Fast_GET_ITEM(entries.get(), e), &derived, &offset,
                           &hinted)) {
      return nullptr;
    }
    if (IsNone(hinted)) Py_RETURN_NONE;
    if (e == 0) {
      result = Ref::borrow(hinted);
    } else {
      result.reset(PyNumber_And(result.get(), hinted));
      if (!result) return nullptr;
    }
    const int size = PyObject_IsTrue(result.get());
    if (size < 0) return nullptr;
    if (!size) Py_RETURN_NONE;
  }
  return result.release();
}

int ScanCalledNameImpl(Single* self, PyObject* name_in, PyObject* called_ibytes,
                       PyObject* parent_ctx_obj) {
  if (!PyObject_TypeCheck(parent_ctx_obj, deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", parent_ctx_obj);
    return -2;
  }
  auto* parent_ctx = AsCtx(parent_ctx_obj);
  Held h;
  if (!h.Fetch(self)) return -2;
  if (!PyBytes_Check(called_ibytes)) {
    extkit::RaiseExpected("bytes", called_ibytes);
    return -2;
  }
  if (!extkit::DebugCheck(symrec::GetInfoBytesKind(PyBytes_AS_STRING(called_ibytes)) ==
                          *V().kCalledKind)) {
    return -2;
  }
  // From here the path is: resolve the callee or take it from the memo, turn it into derived
  // entries and type-variable methods, evaluate the arguments, and hand them to the two
  // _AddInfoFor methods. The answer is 1 for an interrupted entry, 0 when done and -2 on failure.
  Ref pair(UnpackCalledEntry(called_ibytes));
  if (!pair) return -2;
  Ref name = Ref::borrow(name_in);
  PyObject* callee = PyTuple_GET_ITEM(pair.get(), 0);
  if (!PyUnicode_Check(callee)) {
    extkit::RaiseExpected("str", callee);
    return -2;
  }
  // The entry is filed under the start of the callee, and the rest is packed in it. A name "a"
  // with the callee text ".b" stands for a call of "a.b"; an empty text means that the name is the
  // whole callee.
  if (PyUnicode_GET_LENGTH(callee) > 0) {
    name.reset(PyUnicode_Concat(name_in, callee));
    if (!name) return -2;
  }
  Ref fully_scoped(PyObject_CallMethodOneArg(Obj(h.scanned), N.ExprIn, name.get()));
  if (!fully_scoped) return -2;
  Ref ctx_obj(Obj(parent_ctx->vtab->SubContext(parent_ctx, nullptr)));
  if (!ctx_obj) return -2;
  auto* ctx = AsCtx(ctx_obj.get());
  if (ctx->vtab->SetWholeExpr(ctx, fully_scoped.get(), 0) < 0) return -2;
  int specialize = 0;
  if (gState.kSpecializeGenericsFromArgs) {
    // Specialising needs an object in front of the method, so the callee must have a dot outside
    // brackets. "box.put" qualifies and "f" does not.
    const Py_ssize_t dot = gBindings.NonNestedFind(name.get(), N.dot, nullptr);
    if (dot == -1 && PyErr_Occurred()) return -2;
    specialize = dot >= 0;
  }
  if (CountEvent("called-name", gState._gDbgSeenCalled, name.get()) < 0) return -2;
  Ref derived_list, callable_resolved;
  // The memo is keyed by the full callee text. Its four parts are the derived entries, the
  // type-variable methods, and the scopes seen and imports resolved on the way.
  PyObject* memo = PyDict_GetItemWithError(self->_fCalledMemo, name.get());
  if (memo) {
    Ref keep_memo = Ref::borrow(memo);
    if (!PyTuple_Check(memo) || PyTuple_GET_SIZE(memo) != 4) {
      extkit::RaiseExpected("tuple", memo);
      return -2;
    }
    if (CountHit("called-name-memo-hit") < 0) return -2;
    derived_list = Ref::borrow(PyTuple_GET_ITEM(memo, 0));
    callable_resolved = Ref::borrow(PyTuple_GET_ITEM(memo, 1));
    PyObject* scopes = PyTuple_GET_ITEM(memo, 2);
    // A hit skips the resolution, so what it depended on has to be put into this call's context by
    // hand: the specialising step below asks for a derived record, which takes its dependencies
    // from the context. Without methods the two sets are None and not needed, since the records in
    // the derived entries had them merged when they were first fetched.
    if (!IsNone(scopes)) {
      if (ctx->vtab->UpdateScopesSeen(ctx, scopes) < 0 ||
          ctx->vtab->UpdateResolvedImports(ctx, PyTuple_GET_ITEM(memo, 3)) < 0) {
        return -2;
      }
    }
  } else {
    if (PyErr_Occurred()) return -2;
    Ref resolved(ResolvedOf(h.bundle, fully_scoped.get(), ctx_obj.get()));
    if (!resolved) return -2;
    if (ctx->fIncomplete) {
      // Outside a final try, an interrupting reason ends the entry here, before the memo is
      // written, so that a partial answer is not reused for later calls. In a final try the
      // partial answer is taken as it is. Other reasons are cleared and the scan goes on with what
      // was found.
      if (InterruptingReason(ctx)) {
        if (!self->_fFinalTry) return 1;
      } else if (ctx->vtab->ClearIncomplete(ctx) < 0) {
        return -2;
      }
    }
    if (IsNone(resolved.get())) {
      resolved.reset(PyFrozenSet_New(nullptr));
      if (!resolved) return -2;
    }
    Ref processed(Vt(self)->_ProcessCalledResolved(self, resolved.get(), specialize,
                                                   ctx_obj.get()));
    if (!processed) return -2;
    if (IsNone(processed.get())) return 1;
    if (!PyTuple_Check(processed.get()) || PyTuple_GET_SIZE(processed.get()) != 2) {
      extkit::RaiseExpected("tuple", processed.get());
      return -2;
    }
    derived_list = Ref::borrow(PyTuple_GET_ITEM(processed.get(), 0));
    callable_resolved = Ref::borrow(PyTuple_GET_ITEM(processed.get(), 1));
    const int has_methods = PyObject_IsTrue(callable_resolved.get());
    if (has_methods < 0) return -2;
    Ref scopes = Ref::borrow(Py_None), imports = Ref::borrow(Py_None);
    if (has_methods) {
      if (deducectx::CompleteRecords(ctx) < 0) return -2;
      scopes.reset(PyFrozenSet_New(ctx->fScopesSeen));
      if (!scopes) return -2;
      imports.reset(PyFrozenSet_New(ctx->fResolvedImports));
      if (!imports) return -2;
    }
    Ref value(PyTuple_Pack(4, derived_list.get(), callable_resolved.get(), scopes.get(),
                           imports.get()));
    if (!value || PyDict_SetItem(self->_fCalledMemo, name.get(), value.get()) < 0) return -2;
  }
  const int has_derived = PyObject_IsTrue(derived_list.get());
  if (has_derived < 0) return -2;
  const int has_methods = PyObject_IsTrue(callable_resolved.get());
  if (has_methods < 0) return -2;
  // Nothing to add for this callee. The empty answer is in the memo all the same, so further calls
  // of it cost one lookup.
  if (!has_derived && !has_methods) return 0;
  Ref arg_list;
  if (has_derived) {
    Ref skip = Ref::borrow(Py_None);
    // Arguments that are hinted in each callable need no evaluation, but that holds only while
    // there are no methods to specialise: binding type variables needs the hinted arguments most
    // of all. With methods present, skip stays None, and the one list serves both steps.
    if (!has_methods) {
      skip.reset(FullyHintedArgIndexesImpl(derived_list.get()));
      if (!skip) return -2;
      if (!IsNone(skip.get()) && !PyFrozenSet_Check(skip.get())) {
        skip.reset(PyFrozenSet_New(skip.get()));
        if (!skip) return -2;
      }
    }
    arg_list.reset(Vt(self)->_GetArgInfoBytesList(self, called_ibytes, ctx_obj.get(), skip.get()));
    if (!arg_list) return -2;
    const int has_args = PyObject_IsTrue(arg_list.get());
    if (has_args < 0) return -2;
    if (has_args && Vt(self)->_AddInfoForUsedArgs(self, derived_list.get(), arg_list.get(),
                                                  ctx_obj.get()) < 0) {
      return -2;
    }
  }
  if (has_methods) {
    if (!arg_list) {
      arg_list.reset(Vt(self)->_GetArgInfoBytesList(self, called_ibytes, ctx_obj.get(), Py_None));
      if (!arg_list) return -2;
    }
    const int has_args = PyObject_IsTrue(arg_list.get());
    if (has_args < 0) return -2;
    // Only -2 is a failure. An answer of 1, out of time, is not acted on at this point, because
    // the parent context is asked about the time right after.
    if (has_args && Vt(self)->_AddInfoForSpecializedGenerics(
                        self, name.get(), callable_resolved.get(), arg_list.get(),
                        ctx_obj.get()) < -1) {
      return -2;
    }
  }
  // A call handled completely but past the deadline is reported as interrupted, and the entry is
  // run again later. The memo keeps that second run cheap.
  const int out = parent_ctx->vtab->OutOfTime(parent_ctx);
  return out < 0 ? -2 : out;
}

// ---------------------------------------------------------------------------
// Attribute and subscript assignment targets.

// Whether `text` is one plain name: 1 or 0, -1 on failure.
int SingleNameToken(PyObject* text) {
  Ref r(SymrecFunction(N.IsSingleNameToken, {text}));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The single `o`, checked to be a CSingleResolvedInfo; null with TypeError otherwise.
symrec::CSingleResolvedInfo* AsSingleResolved(PyObject* o) {
  if (PyObject_TypeCheck(o, sharedlayouts::gBound.single_resolved.type)) {
    return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
  }
  extkit::RaiseExpected("CSingleResolvedInfo", o);
  return nullptr;
}

// Adds each of `entries` to the derived record of the scope `name` at `loc`, when it
// gets one: 0, or -1 with an exception set.
int AddToScopeAt(Single* self, PyObject* loc, PyObject* name, int inst, PyObject* attr,
                 PyObject* entries, PyObject* ctx) {
  Ref term(Obj(gBindings.FullyScopedForScopeName(loc, name)));
  if (!term) return -1;
  Ref derived(Vt(self)->_CSingleScopeSecondaryScanner__DerivedInfo(self, term.get(), ctx));
  if (!derived) return -1;
  if (IsNone(derived.get())) return 0;
  // The record is fetched once and then receives each entry in turn under the one attribute name.
  // The entries go in without a prefix, which _AddDerivedInfoForName adds.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(entries); ++i) {
    PyObject* entry = PySequence_Fast_GET_ITEM(entries, i);
    if (!PyBytes_Check(entry)) {
      extkit::RaiseExpected("bytes", entry);
      return -1;
    }
    if (Vt(self)->_AddDerivedInfoForName(self, derived.get(), inst, attr, entry) < 0) return -1;
  }
  return 0;
}

int ScanForSetAttrImpl(Single* self, PyObject* name, PyObject*, PyObject* parent_ctx) {
  if (!PyObject_TypeCheck(parent_ctx, deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", parent_ctx);
    return -2;
  }
  if (!extkit::DebugCheck(PyUnicode_FindChar(name, '.', 0, PY_SSIZE_T_MAX, 1) >= 0)) return -2;
  // For "a.b.c = v" the parts are a, b and c: "a.b" is resolved in the scanned scope, and what is
  // assigned is recorded as the attribute c of each instance, class or module found. The record
  // then lets other scopes see an attribute that was set from outside.
  Ref parts(gBindings.NonNestedSplit(name, N.dot, nullptr));
  if (!parts) return -2;
  if (!PyList_Check(parts.get())) {
    extkit::RaiseExpected("list", parts.get());
    return -2;
  }
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  // The check above accepts a dot anywhere in the name. If the dots all lie inside brackets the
  // split gives a single part, and there is no attribute to record.
  if (n < 2) return 0;
  Ref attr = Ref::borrow(PyList_GET_ITEM(parts.get(), n - 1));
  // The last part has to be a plain name. In "a.b[0]" it is "b[0]", which stands for an item and
  // not an attribute; such targets are the business of _ScanSubscriptTarget.
  const int single_name = SingleNameToken(attr.get());
  if (single_name <= 0) return single_name < 0 ? -2 : 0;
  Ref head(PyList_GetSlice(parts.get(), 0, n - 1));
  if (!head) return -2;
  Ref obj_text(PyUnicode_Join(N.dot, head.get()));
  if (!obj_text) return -2;
  auto* parent = AsCtx(parent_ctx);
  Ref ctx(Obj(parent->vtab->SubContext(parent, nullptr)));
  if (!ctx) return -2;
  Ref resolved(Vt(self)->_ResolveInThisScope(self, obj_text.get(), 1, ctx.get()));
  if (!resolved) return -2;
  if (IsNone(resolved.get())) return 1;
  // The targets, each with its kind: 'i' instance, 'c' class, 'm' module.
  std::vector<std::pair<Ref, char>> targets;
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return -2;
  // n tells how many optional arguments are given, so both lines are needed. Literals are left out
  // because an attribute cannot be set on the value of, say, an int or str literal.
  symrec::IsInstanceArgs no_literals;
  no_literals.n = 1;
  no_literals.include_literals = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingleResolved(item.get());
    if (!single) return -2;
    char kind = 0;
    int test = single->vtab->IsInstance(single, &no_literals);
    if (test < 0) return -2;
    if (test) {
      kind = 'i';
    } else if ((test = single->vtab->IsClass(single, nullptr)) != 0) {
      if (test < 0) return -2;
      kind = 'c';
    } else if ((test = single->vtab->IsModule(single)) != 0) {
      if (test < 0) return -2;
      kind = 'm';
    }
    if (!kind) continue;
    const int want = Vt(self)->_AddDerivedFor(self, single->loc);
    if (want < 0) return -2;
    if (want) targets.emplace_back(Ref::borrow(item.get()), kind);
  }
  if (PyErr_Occurred()) return -2;
  if (targets.empty()) return 0;
  scoperec::CScopeRec* primary = RecOf(self->fPrimaryInfo);
  if (!primary) return -2;
  Ref keep_primary = Ref::borrow(self->fPrimaryInfo);
  if (!PyDict_Check(primary->type_equivs)) {
    extkit::RaiseExpected("dict", primary->type_equivs);
    return -2;
  }
  // The facts are taken from the primary record under the full target name, so they comprise all
  // entries recorded for it, not just the one being dispatched.
  PyObject* value = PyDict_GetItemWithError(primary->type_equivs, name);
  if (!value) return PyErr_Occurred() ? -2 : 0;
  if (!PyBytes_Check(value)) {
    extkit::RaiseExpected("bytes", value);
    return -2;
  }
  Ref split(gBindings.NonNestedSplit(value, N.b_semicolon, nullptr));
  if (!split) return -2;
  Ref entries(PySequence_Fast(split.get(), "'NoneType' object is not iterable"));
  if (!entries) return -2;
  // The kind decides where the attribute goes. For an instance it is the instance scope's
  // inst_type_equivs; for a module, the module scope's type_equivs; for a class, the type_equivs
  // of both the class scope and its instance scope.
  for (auto& [target, kind] : targets) {
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(target.get());
    Ref loc = Ref::borrow(single->loc);
    if (kind == 'i') {
      Ref cls(single->vtab->GetClassNameOfInstance(single));
      if (!cls) return -2;
      if (IsNone(cls.get())) continue;
      Ref inst(gImp.GetInstanceNameForClass(cls.get()));
      if (!inst) return -2;
      if (AddToScopeAt(self, loc.get(), inst.get(), 1, attr.get(), entries.get(), ctx.get()) < 0) {
        return -2;
      }
      continue;
    }
    if (kind == 'm') {
      if (AddToScopeAt(self, loc.get(), *V().kModuleScopeName, 0, attr.get(), entries.get(),
                       ctx.get()) < 0) {
        return -2;
      }
      continue;
    }
    Ref defined(single->vtab->GetDefinedScopeName(single));
    if (!defined) return -2;
    if (IsNone(defined.get())) continue;
    if (AddToScopeAt(self, loc.get(), defined.get(), 0, attr.get(), entries.get(), ctx.get()) < 0) {
      return -2;
    }
    // A class attribute is read through the class's instances as well.
    Ref inst(gImp.GetInstanceNameForClass(defined.get()));
    if (!inst) return -2;
    if (AddToScopeAt(self, loc.get(), inst.get(), 0, attr.get(), entries.get(), ctx.get()) < 0) {
      return -2;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Type-variable methods: a call of a generic class's method whose parameters are
// hinted with the class's type variables specialises the object it is called on.

// The parsed parameters of a method record without its first one, in `*params`
// (a list, possibly empty), and its definition in `*def`: 1, or 0 when the record is
// no method or has no parameter text, -1 on failure.
int MethodParams(symrec::CSingleResolvedInfo* single, Ref* def, Ref* params) {
  // Takes the parameter text from the def's packed signature and parses it. For "self, x: T, n:
  // int" the list holds x and n: the first parameter is the object, and the call's arguments do
  // not include it. A def with no parameters gives an empty list, and the slice start of 0 covers
  // that case.
  const int method = single->vtab->IsMethod(single);
  if (method <= 0) return method;
  def->reset(SymrecFunction(N.UnpackDefInfoStr, {single->ibytes}));
  if (!*def) return -1;
  Ref sig(PyObject_GetAttr(def->get(), N.signature));
  if (!sig) return -1;
  Ref split(SymrecFunction(N.SplitDefSignature, {sig.get()}));
  if (!split) return -1;
  Ref first(PySequence_GetItem(split.get(), 0));
  if (!first) return -1;
  if (IsNone(first.get())) return 0;
  Ref parsed(gBindings.ParseDefArgs(first.get(), nullptr));
  if (!parsed) return -1;
  if (IsNone(parsed.get())) return 0;
  const Py_ssize_t n = PySequence_Size(parsed.get());
  if (n < 0) return -1;
  Ref rest(PySequence_GetSlice(parsed.get(), n > 0 ? 1 : 0, n));
  if (!rest) return -1;
  params->reset(PySequence_List(rest.get()));
  return *params ? 1 : -1;
}

// The scope name of the class that defines the method of `def` (new reference).
PyObject* MethodClassName(PyObject* def) {
  Ref name(PyObject_GetAttr(def, N.scope_name));
  if (!name) return nullptr;
  return symrec::gShared.ParentScopeName(name.get());
}

// The ordered type variables of the details of `cls_set` (a set of class records),
// asked with `loc`; an empty list when there are no details.
PyObject* TypeVarsOf(Bundle* bundle, PyObject* cls_set, PyObject* loc, PyObject* ctx) {
  Ref details(Call(bundle->fDetailsStore, N.GetDetails, {cls_set, ctx}));
  if (!details) return nullptr;
  // A class without details is treated like one without type variables, so callers need one test
  // instead of two.
  if (IsNone(details.get())) return PyList_New(0);
  Ref vars(Call(details.get(), N.GetOrderedTypeVars, {loc}));
  if (!vars) return nullptr;
  return PySequence_List(vars.get());
}

int MethodWithTypeVariableImpl(Single* self, PyObject* single_obj, PyObject* ctx) {
  symrec::CSingleResolvedInfo* single = AsSingleResolved(single_obj);
  if (!single) return -2;
  Ref keep = Ref::borrow(single_obj);
  Held h;
  if (!h.FetchBundle(self)) return -2;
  // Tells whether a call of this method can reveal a type argument of its class: some parameter
  // must be hinted with exactly one of the class's type variables. With T as the variable, "x: T"
  // qualifies, while "x: List[T]" does not, since the whole hint is compared.
  Ref def, params;
  const int found = MethodParams(single, &def, &params);
  if (found <= 0) return found < 0 ? -2 : 0;
  Ref hints(PyList_New(0));
  if (!hints) return -2;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); ++i) {
    Ref hint(PyObject_GetAttr(PyList_GET_ITEM(params.get(), i), N.type_hint));
    if (!hint) return -2;
    if (!IsNone(hint.get()) && PyList_Append(hints.get(), hint.get()) < 0) return -2;
  }
  // The cheap part is done first: a method without any hints is rejected before the engine is
  // asked about its class.
  if (PyList_GET_SIZE(hints.get()) == 0) return 0;
  Ref cls_name(MethodClassName(def.get()));
  if (!cls_name) return -2;
  Ref term(Obj(gBindings.FullyScopedForScopeName(single->loc, cls_name.get())));
  if (!term) return -2;
  Ref resolved(ResolvedOf(h.bundle, term.get(), ctx));
  if (!resolved) return -2;
  const int any = IsNone(resolved.get()) ? 0 : PyObject_IsTrue(resolved.get());
  if (any <= 0) return any < 0 ? -2 : 0;
  Ref vars(TypeVarsOf(h.bundle, resolved.get(), single->loc, ctx));
  if (!vars) return -2;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hints.get()); ++i) {
    const int in = PySequence_Contains(vars.get(), PyList_GET_ITEM(hints.get(), i));
    if (in) return in < 0 ? -2 : 1;
  }
  return 0;
}

PyObject* GetTypevarMethodListImpl(Single* self, PyObject* resolved, PyObject* ctx) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    const int r = Vt(self)->_MethodWithTypeVariable(self, single.get(), ctx);
    if (r < 0) return nullptr;
    if (r && PyList_Append(out.get(), single.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// `open` + `text` (bytes) + `close` as new bytes.
PyObject* Wrapped(const char* open, PyObject* text, const char* close) {
  if (!PyBytes_Check(text)) {
    extkit::RaiseExpected("bytes", text);
    return nullptr;
  }
  const Py_ssize_t no = static_cast<Py_ssize_t>(strlen(open));
  const Py_ssize_t nc = static_cast<Py_ssize_t>(strlen(close));
  const Py_ssize_t nt = PyBytes_GET_SIZE(text);
  PyObject* r = PyBytes_FromStringAndSize(nullptr, no + nt + nc);
  if (!r) return nullptr;
  char* p = PyBytes_AS_STRING(r);
  memcpy(p, open, no);
  memcpy(p + no, PyBytes_AS_STRING(text), nt);
  memcpy(p + no + nt, close, nc);
  return r;
}

PyObject* GetHintFromResolvedImpl(Single* self, PyObject* resolved) {
  Held h;
  if (!h.Fetch(self)) return nullptr;
  // Reduces the records of one value to the text of a type hint. The set removes duplicates, so
  // two int literals give one hint and the answer is int. If there is no hint, or more than one as
  // with an int and a str, the answer is the text of typing's Any.
  Ref hints(PySet_New(nullptr));
  if (!hints) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  symrec::IsInstanceArgs no_literals;
  no_literals.n = 1;
  no_literals.include_literals = 0;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingleResolved(item.get());
    if (!single) return nullptr;
    Ref hint;
    int test = single->vtab->IsLiteral(single);
    if (test < 0) return nullptr;
    if (test) {
      Ref cls(single->vtab->GetClassNameOfInstance(single));
      if (!cls) return nullptr;
      hint.reset(gBindings.AsUtf8(cls.get(), nullptr));
    } else if ((test = single->vtab->IsInstance(single, &no_literals)) != 0) {
      if (test < 0) return nullptr;
      Ref cls(single->vtab->GetClassNameOfInstance(single));
      if (!cls) return nullptr;
      Ref parts(symrec::gShared.ParentAndLeafScopeNames(cls.get()));
      if (!parts) return nullptr;
      if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
        extkit::RaiseExpected("tuple", parts.get());
        return nullptr;
      }
      Ref loc(Call(h.bundle->fLocCache, N.GetPrimaryLocation, {single->loc}));
      if (!loc) return nullptr;
      Ref leaf(gBindings.AsUtf8(PyTuple_GET_ITEM(parts.get(), 1), nullptr));
      if (!leaf) return nullptr;
      Ref prefixed(
          gImp.PrefixWithLocationAndScope(leaf.get(), loc.get(), PyTuple_GET_ITEM(parts.get(), 0)));
      if (!prefixed) return nullptr;
      hint.reset(Wrapped("(", prefixed.get(), ")"));
    } else if ((test = single->vtab->IsPlainEquiv(single)) != 0) {
      if (test < 0) return nullptr;
      Ref text(single->vtab->GetPlainEquivBytes(single));
      if (!text) return nullptr;
      // An equivalence is text that holds in the scanned scope, so it gets that scope's full
      // prefix, and type(...) asks for the class of what it evaluates to.
      Ref prefixed(gImp.PrefixWithLocationAndScope(text.get(), h.scanned->loc, h.scanned->name));
      if (!prefixed) return nullptr;
      hint.reset(Wrapped("type(", prefixed.get(), ")"));
    } else {
      continue;
    }
    if (!hint || PySet_Add(hints.get(), hint.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(hints.get()) == 1) return PySet_Pop(hints.get());
  return Py_NewRef(*V().kTypingModuleSymbolDotAny);
}

int OneArgMatchesImpl(Single* self, PyObject* callable_obj, PyObject* arg_def,
                      PyObject* value_resolved, PyObject* ctx) {
  if (!extkit::DebugCheck(!IsNone(value_resolved))) return -2;
  symrec::CSingleResolvedInfo* callable = AsSingleResolved(callable_obj);
  if (!callable) return -2;
  Ref keep = Ref::borrow(callable_obj);
  Held h;
  if (!h.FetchBundle(self)) return -2;
  Ref hint(PyObject_GetAttr(arg_def, N.type_hint));
  if (!hint) return -2;
  Ref parent(symrec::gShared.ParentScopeName(callable->scope_name));
  if (!parent) return -2;
  Ref term(Obj(gBindings.FullyScopedName(callable->loc, parent.get(), hint.get(), nullptr)));
  if (!term) return -2;
  Ref resolved(ResolvedOf(h.bundle, term.get(), ctx));
  if (!resolved) return -2;
  const int any = IsNone(resolved.get()) ? 0 : PyObject_IsTrue(resolved.get());
  // A hint that resolves to nothing cannot rule the method out, so the argument counts as fitting.
  if (any <= 0) return any < 0 ? -2 : 1;
  Ref pairs(PySet_New(nullptr));
  if (!pairs) return -2;
  Ref last_loc = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return -2;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingleResolved(item.get());
    if (!single) return -2;
    last_loc.reset(Call(h.bundle->fLocCache, N.GetPrimaryLocation, {single->loc}));
    if (!last_loc) return -2;
    const int is_cls = single->vtab->IsClass(single, nullptr);
    if (is_cls < 0) return -2;
    if (!is_cls) continue;
    Ref defined(single->vtab->GetDefinedScopeName(single));
    if (!defined) return -2;
    Ref pair(PyTuple_Pack(2, last_loc.get(), defined.get()));
    if (!pair || PySet_Add(pairs.get(), pair.get()) < 0) return -2;
  }
  if (PyErr_Occurred()) return -2;
  bool any_instance = false;
  Ref vit(PyObject_GetIter(value_resolved));
  if (!vit) return -2;
  while (Ref item{PyIter_Next(vit.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingleResolved(item.get());
    if (!single) return -2;
    const int inst = single->vtab->IsInstance(single, nullptr);
    if (inst < 0) return -2;
    if (!inst) continue;
    any_instance = true;
    Ref cls(single->vtab->GetClassNameOfInstance(single));
    if (!cls) return -2;
    Ref pair(PyTuple_Pack(2, last_loc.get(), cls.get()));
    if (!pair) return -2;
    const int in = PySet_Contains(pairs.get(), pair.get());
    if (in) return in < 0 ? -2 : 1;
  }
  if (PyErr_Occurred()) return -2;
  // A value without any instance among its records leaves the question open and counts as fitting,
  // too. The argument is rejected only if instances were seen and none of them fitted.
  return any_instance ? 0 : 1;
}

int ProcessSingleCalledTypevarMethodImpl(Single* self, PyObject* obj_name,
                                         PyObject* obj_cls_details, PyObject* single_obj,
                                         PyObject* arg_ibytes_list, PyObject* ctx_obj) {
  // Works out type arguments from one method call. With class Box(Generic[T]), "def put(self, x:
  // T)" and the call box.put(1), T is bound to int and the scanned scope's derived record gets an
  // inferred hint Box[int] for the name box. The answer is 0 whether or not a fact was added, 1
  // when time has run out and -2 on failure.
  symrec::CSingleResolvedInfo* single = AsSingleResolved(single_obj);
  if (!single) return -2;
  Ref keep = Ref::borrow(single_obj);
  Held h;
  if (!h.Fetch(self)) return -2;
  const int method = single->vtab->IsMethod(single);
  if (method <= 0) return method < 0 ? -2 : 0;
  Ref def(SymrecFunction(N.UnpackDefInfoStr, {single->ibytes}));
  if (!def) return -2;
  Ref cls_name(MethodClassName(def.get()));
  if (!cls_name) return -2;
  Ref cls(SymrecFunction(N.CreateSingleResolvedForClass, {single->loc, cls_name.get()}));
  if (!cls) return -2;
  Ref cls_set(PyFrozenSet_New(nullptr));
  if (!cls_set || PySet_Add(cls_set.get(), cls.get()) < 0) return -2;
  Ref vars(TypeVarsOf(h.bundle, cls_set.get(), single->loc, ctx_obj));
  if (!vars) return -2;
  if (PyList_GET_SIZE(vars.get()) == 0) return 0;
  // The type arguments go on the object's class: a base's arguments fit a subclass
  // only when it declares the same type variables.
  Ref obj_vars(Call(obj_cls_details, N.GetOrderedTypeVars, {single->loc}));
  if (!obj_vars) return -2;
  Ref obj_list(PySequence_List(obj_vars.get()));
  if (!obj_list) return -2;
  const int same_vars = PyObject_RichCompareBool(obj_list.get(), vars.get(), Py_EQ);
  if (same_vars <= 0) return same_vars < 0 ? -2 : 0;
  auto* ctx = NeedCtx(ctx_obj);
  if (!ctx) return -2;
  const int out = ctx->vtab->OutOfTime(ctx);
  if (out) return out < 0 ? -2 : 1;
  Ref unused, params;
  const int found = MethodParams(single, &unused, &params);
  if (found <= 0) return found < 0 ? -2 : 0;
  Ref args(FrozenSequence(arg_ibytes_list, "arg_ibytes_list must be a sequence"));
  if (!args) return -2;
  const Py_ssize_t n = PyList_GET_SIZE(params.get());
  // Arguments are matched to parameters by position, so their numbers must agree. A call that
  // leaves out a defaulted parameter, or a method with none besides the object, yields no fact.
  if (n == 0 || n != PySequence_Fast_GET_SIZE(args.get())) return 0;
  Ref binding(PyDict_New());
  if (!binding) return -2;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* param = PyList_GET_ITEM(params.get(), i);
    PyObject* ibytes = PySequence_Fast_GET_ITEM(args.get(), i);
    Ref hint(PyObject_GetAttr(param, N.type_hint));
    if (!hint) return -2;
    // An argument about which nothing is known, or a parameter without a hint, neither binds a
    // variable nor speaks against the method.
    if (IsNone(ibytes) || IsNone(hint.get())) continue;
    Ref iter(Call(h.bundle->fDeduceEngine, N.SingleResolvedIter, {ibytes, Obj(h.scanned)}));
    if (!iter) return -2;
    Ref value(PySet_New(iter.get()));
    if (!value) return -2;
    const int is_var = PySequence_Contains(vars.get(), hint.get());
    if (is_var < 0) return -2;
    if (is_var) {
      Ref bound(Vt(self)->_GetHintFromResolved(self, value.get()));
      if (!bound || PyDict_SetItem(binding.get(), hint.get(), bound.get()) < 0) return -2;
      continue;
    }
    // Parameters hinted with something other than a type variable serve as a filter. If one of
    // them does not fit its argument, this method is taken not to be the one called, and the
    // bindings found so far are dropped.
    const int fits = Vt(self)->_OneArgMatches(self, single_obj, param, value.get(), ctx_obj);
    if (fits <= 0) return fits < 0 ? -2 : 0;
  }
  if (PyDict_GET_SIZE(binding.get()) == 0) return 0;
  PyObject* any_text = *V().kTypingModuleSymbolDotAny;
  Ref type_args(PyList_New(0));
  if (!type_args) return -2;
  bool all_any = true;
  // The type arguments follow the class's own order of variables, not that of the parameters. A
  // variable without a binding becomes Any: with variables K and V, where K alone is bound to int,
  // the texts are int and Any.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vars.get()); ++i) {
    PyObject* bound = PyDict_GetItemWithError(binding.get(), PyList_GET_ITEM(vars.get(), i));
    if (!bound && PyErr_Occurred()) return -2;
    Ref text = Ref::borrow(bound ? bound : any_text);
    if (!PyBytes_Check(text.get())) {
      text.reset(gBindings.AsUtf8(text.get(), nullptr));
      if (!text) return -2;
    }
    const int same = PyObject_RichCompareBool(text.get(), any_text, Py_EQ);
    if (same < 0) return -2;
    if (!same) all_any = false;
    if (PyList_Append(type_args.get(), text.get()) < 0) return -2;
  }
  // A hint made of nothing but Any would say no more than the bare class, so it is not recorded.
  if (all_any) return 0;
  Ref comma(PyBytes_FromString(","));
  if (!comma) return -2;
  Ref joined(PyBytes_Join(comma.get(), type_args.get()));
  if (!joined) return -2;
  Ref defined(PyObject_GetAttr(obj_cls_details, N.fDefinedScopeName));
  if (!defined) return -2;
  Ref primary(PyObject_GetAttr(obj_cls_details, N.fPrimarySingle));
  if (!primary) return -2;
  Ref primary_loc(LocOf(primary.get()));
  if (!primary_loc) return -2;
  Ref typing(Call(h.bundle->fLocCache, N.IsTypingLoc, {primary_loc.get()}));
  if (!typing) return -2;
  const int in_typing = PyObject_IsTrue(typing.get());
  if (in_typing < 0) return -2;
  Ref name_utf8(gBindings.AsUtf8(defined.get(), nullptr));
  if (!name_utf8) return -2;
  // The fact is put together as inferred-hint prefix, class name and bracketed type arguments. For
  // a class that the typing module defines, its module prefix comes before the name, so that the
  // name is found from the scanned scope.
  Ref head(PyNumber_Add(*V().kInferredTypeHintPrefix,
                        in_typing ? *V().kTypingModuleSymbolDot : N.b_empty));
  if (!head) return -2;
  Ref named(PyNumber_Add(head.get(), name_utf8.get()));
  if (!named) return -2;
  Ref subscript(Wrapped("[", joined.get(), "]"));
  if (!subscript) return -2;
  Ref fact(PyNumber_Add(named.get(), subscript.get()));
  if (!fact) return -2;
  Ref scanned_term(PyObject_CallMethodNoArgs(Obj(h.scanned), N.AsExpr));
  if (!scanned_term) return -2;
  if (!PyObject_TypeCheck(scanned_term.get(), sharedlayouts::gBound.fully_scoped_name.type)) {
    extkit::RaiseExpected("CFullyScopedName", scanned_term.get());
    return -2;
  }
  // The target is the scanned scope itself: the fact is about one of its own variables.
  Ref derived(Vt(self)->_CSingleScopeSecondaryScanner__DerivedInfo(self, scanned_term.get(),
                                                                    ctx_obj));
  if (!derived) return -2;
  if (IsNone(derived.get())) return 0;
  scoperec::CScopeRec* rec = RecOf(derived.get());
  if (!rec) return -2;
  if (!PyDict_Check(rec->type_equivs)) {
    extkit::RaiseExpected("dict", rec->type_equivs);
    return -2;
  }
  // Written straight into the dict, not through _AddDerivedInfoForName. An entry of the scanned
  // scope about itself needs no prefix, and a fact found later for the same name replaces the
  // earlier one instead of being joined to it.
  return PyDict_SetItem(rec->type_equivs, obj_name, fact.get()) < 0 ? -2 : 0;
}

// The trailers of `name` (a list of at least two parts), or None when it has fewer.
PyObject* TrailersOf(PyObject* name) {
  // Splits a text into its base and what follows: "box.put" gives "box" and ".put", "d[0]" gives
  // "d" and "[0]". Joined without a separator the parts give the text back, which
  // AddInfoForSpecializedGenericsImpl uses to get the object's name.
  Ref trailers(gBindings.SplitTrailers(name));
  if (!trailers) return nullptr;
  if (IsNone(trailers.get())) return trailers.release();
  Ref list(PySequence_List(trailers.get()));
  if (!list) return nullptr;
  if (PyList_GET_SIZE(list.get()) < 2) Py_RETURN_NONE;
  return list.release();
}

int AddInfoForSpecializedGenericsImpl(Single* self, PyObject* name, PyObject* callable_resolved,
                                      PyObject* arg_ibytes_list, PyObject* ctx_obj) {
  if (!PyUnicode_Check(name)) {
    extkit::RaiseExpected("str", name);
    return -2;
  }
  Ref trailers(TrailersOf(name));
  if (!trailers) return -2;
  if (IsNone(trailers.get())) return 0;
  const Py_ssize_t n = PyList_GET_SIZE(trailers.get());
  PyObject* last = PyList_GET_ITEM(trailers.get(), n - 1);
  // The callee has to end in an attribute. With "box.put" the last trailer is ".put" and the
  // object is "box"; a callee that ends in a subscript or another trailer is no method call that
  // could be specialised.
  if (!PyUnicode_Check(last) || PyUnicode_GET_LENGTH(last) == 0 ||
      PyUnicode_READ_CHAR(last, 0) != '.') {
    return 0;
  }
  Held h;
  if (!h.Fetch(self)) return -2;
  // The location asked about is that of the scanned scope, since the inferred hint goes to its own
  // derived record.
  const int want = Vt(self)->_AddDerivedFor(self, h.scanned->loc);
  if (want <= 0) return want < 0 ? -2 : 0;
  Ref methods(PySequence_List(callable_resolved));
  if (!methods) return -2;
  if (PyList_GET_SIZE(methods.get()) == 0) return 0;
  auto* ctx = NeedCtx(ctx_obj);
  if (!ctx) return -2;
  const int out = ctx->vtab->OutOfTime(ctx);
  if (out) return out < 0 ? -2 : 1;
  Ref head(PyList_GetSlice(trailers.get(), 0, n - 1));
  if (!head) return -2;
  Ref empty(PyUnicode_FromString(""));
  if (!empty) return -2;
  Ref obj_name(PyUnicode_Join(empty.get(), head.get()));
  if (!obj_name) return -2;
  Ref resolved(Vt(self)->_ResolveInThisScope(self, obj_name.get(), 1, ctx_obj));
  if (!resolved) return -2;
  if (IsNone(resolved.get())) return 1;
  Ref details(Call(h.bundle->fDetailsStore, N.GetDetailsForInstance, {resolved.get(), ctx_obj}));
  if (!details) return -2;
  if (IsNone(details.get())) {
    // Details can be absent because there are none or because time ran out, and the context tells
    // which: the answer 1 brings the entry back later, while 0 drops the matter.
    const int late = ctx->vtab->OutOfTime(ctx);
    return late < 0 ? -2 : late;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()); ++i) {
    const int r = Vt(self)->_ProcessSingleCalledTypevarMethod(
        self, obj_name.get(), details.get(), PyList_GET_ITEM(methods.get(), i), arg_ibytes_list,
        ctx_obj);
    // The first method that fails or runs out of time ends the loop; a method that merely yields
    // no fact answers 0, and the next one is tried.
    if (r) return r < 0 ? -2 : 1;
  }
  return 0;
}

int ScanSubscriptTargetImpl(Single* self, PyObject* name, PyObject* compound_ibytes,
                            PyObject* parent_ctx) {
  if (IsNone(name)) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  // Treats the assignment d[k] = v as the call d.__setitem__(k, v). If the method's parameters are
  // hinted with the class's type variables, the classes of k and v give the type arguments of d,
  // by the same path as for an ordinary method call.
  const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
  if (!extkit::DebugCheck(len > 0 && PyUnicode_READ_CHAR(name, len - 1) == ']')) return -2;
  if (!gState.kSpecializeGenericsFromArgs) return 0;
  if (!PyObject_TypeCheck(parent_ctx, deducectx::gShared.ctx.type)) {
    extkit::RaiseExpected("CInferContext", parent_ctx);
    return -2;
  }
  Ref trailers(TrailersOf(name));
  if (!trailers) return -2;
  if (IsNone(trailers.get())) return 0;
  const Py_ssize_t n = PyList_GET_SIZE(trailers.get());
  PyObject* subscript = PyList_GET_ITEM(trailers.get(), n - 1);
  if (!PyUnicode_Check(subscript)) {
    extkit::RaiseExpected("str", subscript);
    return -2;
  }
  const Py_ssize_t sn = PyUnicode_GET_LENGTH(subscript);
  // The shortest subscript of use is three characters long: the brackets and something in between.
  if (sn < 3 || PyUnicode_READ_CHAR(subscript, 0) != '[' ||
      PyUnicode_READ_CHAR(subscript, sn - 1) != ']') {
    return 0;
  }
  // Only a base with a single trailer is handled. "d[k]" has two parts; "a.b[k]" and "d[i][k]"
  // have three and are left alone.
  if (n > 2) return 0;
  Held h;
  if (!h.Fetch(self)) return -2;
  const int want = Vt(self)->_AddDerivedFor(self, h.scanned->loc);
  if (want <= 0) return want < 0 ? -2 : 0;
  Ref colon(PyUnicode_FromString(":"));
  if (!colon) return -2;
  // Looks for a colon between the brackets only: for "[1:2]" the range is 1 to 4, and the colon is
  // found at 2. A slice assigns several items at once, so its value says nothing about a single
  // one. A colon nested deeper, as in "[x[1:2]]", does not count.
  symrec::NonNestedFindArgs inner;
  inner.n = 2;
  inner.start = 1;
  inner.end = sn - 1;
  const Py_ssize_t slice = gBindings.NonNestedFind(subscript, colon.get(), &inner);
  if (slice == -1 && PyErr_Occurred()) return -2;
  if (slice >= 0) return 0;
  auto* parent = AsCtx(parent_ctx);
  Ref ctx(Obj(parent->vtab->SubContext(parent, nullptr)));
  if (!ctx) return -2;
  Ref base = Ref::borrow(PyList_GET_ITEM(trailers.get(), 0));
  Ref resolved(Vt(self)->_ResolveInThisScope(self, base.get(), 1, ctx.get()));
  if (!resolved) return -2;
  if (IsNone(resolved.get())) return 1;
  Ref details(Call(h.bundle->fDetailsStore, N.GetDetailsForInstance, {resolved.get(), ctx.get()}));
  if (!details) return -2;
  auto* c = AsCtx(ctx.get());
  if (IsNone(details.get())) {
    const int late = c->vtab->OutOfTime(c);
    return late < 0 ? -2 : late;
  }
  Ref setitem_text(PyUnicode_Concat(base.get(), N.dot_setitem));
  if (!setitem_text) return -2;
  // The method's records are needed as defs with their signatures, so the set is taken without the
  // reduction that the object's own value went through.
  Ref setitem(Vt(self)->_ResolveInThisScope(self, setitem_text.get(), 0, ctx.get()));
  if (!setitem) return -2;
  if (IsNone(setitem.get())) return 1;
  Ref singles(PySequence_List(setitem.get()));
  if (!singles) return -2;
  if (PyList_GET_SIZE(singles.get()) == 0) return 0;
  Ref methods(Vt(self)->_GetTypevarMethodList(self, singles.get(), ctx.get()));
  if (!methods) return -2;
  const Py_ssize_t m = PySequence_Size(methods.get());
  if (m < 0) return -2;
  if (m == 0) return 0;
  Ref key_text(PyUnicode_Substring(subscript, 1, sn - 1));
  if (!key_text) return -2;
  Ref key(Vt(self)->_GetInfoBytesForResolvedArgText(self, key_text.get(), ctx.get()));
  if (!key) return -2;
  if (IsNone(key.get())) return 1;
  Ref args(PyList_New(2));
  if (!args) return -2;
  // These two are the arguments of __setitem__ in order, key and value. PyList_SET_ITEM takes over
  // a reference: the key gives up its own, while the borrowed entry needs a new one.
  PyList_SET_ITEM(args.get(), 0, key.release());
  PyList_SET_ITEM(args.get(), 1, Py_NewRef(compound_ibytes));
  for (Py_ssize_t i = 0; i < m; ++i) {
    Ref method(PySequence_GetItem(methods.get(), i));
    if (!method) return -2;
    if (Vt(self)->_ProcessSingleCalledTypevarMethod(self, base.get(), details.get(),
                                                    method.get(), args.get(), ctx.get()) < 0) {
      return -2;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The Python forms.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using CtxArg = extkit::InstanceOf<&deducectx::gShared.ctx.type, true>;
using StrictCtxArg = extkit::InstanceOf<&deducectx::gShared.ctx.type, false>;
using StrArg = extkit::Exact<&PyUnicode_Type, true>;
using BytesArg = extkit::Exact<&PyBytes_Type, true>;
using TermArg = extkit::InstanceOf<&sharedlayouts::gBound.fully_scoped_name.type, false>;

using SingleScan = ScanMethod<Single, SingleScanImpl>;
using DependsOnLocs = Method<DependsOnLocsImpl, "DependsOnLocs", AsBool, Arg<"locs">,
                             Opt<"skip_loc", extkit::Object, extkit::kNone>>;
using ExpandInfoPairList =
    extkit::Function<ExpandInfoPairListImpl, "ExpandInfoPairList", AsNone,
                     Arg<"item_list", extkit::Exact<&PyList_Type, true>>>;
using AddDerivedFor = Method<AddDerivedForImpl, "_AddDerivedFor", AsBool, Arg<"loc">>;
using ProcessCalledResolved =
    Method<ProcessCalledResolvedImpl, "_ProcessCalledResolved", AsObject<>, Arg<"resolved">,
           Arg<"specialize_generics", Truth>, Arg<"ctx", StrictCtxArg>>;
using DerivedEntryForDef =
    Method<DerivedEntryForDefImpl, "_DerivedEntryForDef", AsObject<>, Arg<"loc">,
           Arg<"def_name", StrArg>, Arg<"hinted">, Arg<"bound", Truth>,
           Arg<"ctx", StrictCtxArg>>;
using DerivedInfo = Method<DerivedInfoImpl, "_CSingleScopeSecondaryScanner__DerivedInfo",
                           AsObject<>, Arg<"for_scope_term", TermArg>,
                           Arg<"ctx", StrictCtxArg>>;
using ScanForSetAttr = Method<ScanForSetAttrImpl, "_ScanForSetAttr", AsBool, Arg<"name", StrArg>,
                              Arg<"set_ibytes">, Arg<"parent_ctx", CtxArg>>;
using AddDerivedInfoForName =
    Method<AddDerivedInfoForNameImpl, "_AddDerivedInfoForName", AsNone,
           Arg<"derived", extkit::InstanceOf<&scoperec::gShared.rec.type, false>>,
           Arg<"inst", Truth>, Arg<"name">, Arg<"ibytes", BytesArg>>;
using ResolveInThisScope =
    Method<ResolveInThisScopeImpl, "_ResolveInThisScope", AsObject<>, Arg<"expr_text", StrArg>,
           Arg<"reduce_resolved", Truth>, Arg<"ctx", CtxArg>>;
using ScanSubscriptTarget =
    Method<ScanSubscriptTargetImpl, "_ScanSubscriptTarget", AsBool, Arg<"name", StrArg>,
           Arg<"compound_ibytes">, Arg<"parent_ctx", CtxArg>>;
using MethodWithTypeVariable = Method<MethodWithTypeVariableImpl, "_MethodWithTypeVariable", AsBool,
                                      Arg<"single_method">, Arg<"ctx">>;
using GetInfoBytesForResolvedArgText =
    Method<GetInfoBytesForResolvedArgTextImpl, "_GetInfoBytesForResolvedArgText", AsObject<>, Arg<"arg_text", StrArg>,
           Arg<"ctx", CtxArg>>;
using GetInfoBytesForReducedResolved =
    Method<GetInfoBytesForReducedResolvedImpl, "_GetInfoBytesForReducedResolved", AsObject<>, Arg<"resolved">>;
using GetArgInfoBytesList =
    Method<GetArgInfoBytesListImpl, "_GetArgInfoBytesList", AsObject<>, Arg<"called_ibytes">,
           Arg<"ctx", CtxArg>, Opt<"skip_indexes", extkit::Object, extkit::kNone>>;
using AddInfoForUsedArgs = Method<AddInfoForUsedArgsImpl, "_AddInfoForUsedArgs", AsNone,
                                  Arg<"derived_list">, Arg<"arg_ibytes_list">, Arg<"ctx">>;
using ScanCalledName = Method<ScanCalledNameImpl, "_ScanCalledName", AsBool, Arg<"name", StrArg>,
                              Arg<"called_ibytes">, Arg<"parent_ctx", CtxArg>>;
using GetTypevarMethodList = Method<GetTypevarMethodListImpl, "_GetTypevarMethodList", AsObject<>,
                                    Arg<"resolved">, Arg<"ctx", CtxArg>>;
using AddInfoForSpecializedGenerics =
    Method<AddInfoForSpecializedGenericsImpl, "_AddInfoForSpecializedGenerics", AsBool, Arg<"name">,
           Arg<"callable_resolved">, Arg<"arg_ibytes_list">, Arg<"ctx", CtxArg>>;
using ProcessSingleCalledTypevarMethod =
    Method<ProcessSingleCalledTypevarMethodImpl, "_ProcessSingleCalledTypevarMethod", AsBool, Arg<"obj_name">,
           Arg<"obj_cls_details">, Arg<"single_method">, Arg<"arg_ibytes_list">,
           Arg<"ctx", CtxArg>>;
using OneArgMatches =
    Method<OneArgMatchesImpl, "_OneArgMatches", AsBool, Arg<"callable_single">, Arg<"arg_def">,
           Arg<"value_resolved">, Arg<"ctx", CtxArg>>;
using GetHintFromResolved =
    Method<GetHintFromResolvedImpl, "_GetHintFromResolved", AsObject<>, Arg<"resolved">>;
using PrefixInfoBytes =
    Method<PrefixInfoBytesImpl, "_PrefixInfoBytes", AsObject<>, Arg<"ibytes", BytesArg>,
           Arg<"derived", extkit::InstanceOf<&scoperec::gShared.rec.type, false>>>;
using AddInfoForGlobal = Method<AddInfoForGlobalImpl, "_AddInfoForGlobal", AsNone,
                                Arg<"name", StrArg>, Arg<"ctx", CtxArg>>;
using AddInfoForNonlocal = Method<AddInfoForNonlocalImpl, "_AddInfoForNonlocal", AsNone,
                                  Arg<"name", StrArg>, Arg<"ctx", CtxArg>>;
using SaveDerivedInfoDict =
    Method<SaveDerivedInfoDictImpl, "_SaveDerivedInfoDict", AsNone>;

// The Python side of the handlers; the C code reaches them through gSingleVtab, so a handler added
// here needs its entry there too if other handlers are to call it. ExpandInfoPairList works on its
// argument alone and is the one static method.
PyMethodDef gSingleMethods[] = {
    SingleScan::Def(),
    DependsOnLocs::Def(),
    ExpandInfoPairList::StaticDef(),
    AddDerivedFor::Def(),
    ProcessCalledResolved::Def(),
    DerivedEntryForDef::Def(),
    DerivedInfo::Def(),
    ScanForSetAttr::Def(),
    AddDerivedInfoForName::Def(),
    ResolveInThisScope::Def(),
    ScanSubscriptTarget::Def(),
    MethodWithTypeVariable::Def(),
    GetInfoBytesForResolvedArgText::Def(),
    GetInfoBytesForReducedResolved::Def(),
    GetArgInfoBytesList::Def(),
    AddInfoForUsedArgs::Def(),
    ScanCalledName::Def(),
    GetTypevarMethodList::Def(),
    AddInfoForSpecializedGenerics::Def(),
    ProcessSingleCalledTypevarMethod::Def(),
    OneArgMatches::Def(),
    GetHintFromResolved::Def(),
    PrefixInfoBytes::Def(),
    AddInfoForGlobal::Def(),
    AddInfoForNonlocal::Def(),
    SaveDerivedInfoDict::NoArgsDef(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

PyMemberDef gSingleMembers[] = {READONLY_OBJECT(Single, fDerivedInfoDict),
                                READONLY_OBJECT(Single, _fSharedObjects),
                                {nullptr, 0, 0, 0, nullptr}};

const extkit::CField kScanningWholeFileField{offsetof(Single, _fScanningWholeFile)};

PyGetSetDef gSingleGetSets[] = {
    {"_fScanningWholeFile", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kScanningWholeFileField)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Filled by PrepareSecondaryScannerClasses. Scanners keep a pointer to this object and not a copy,
// so it has to be complete before the first one is created.
SingleVtab gSingleVtab;

PyObject* SingleNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = SingleSlots::New(type, args, kwds);
  if (o) {
    // Set here and not in __init__, because Python code can get hold of an object whose __init__
    // has not run and call a method on it. The plain integer fields get their start values for the
    // same reason.
    AsSingle(o)->base.base.base.vtab = &gSingleVtab.base.base.base;
    AsSingle(o)->_fFinalTry = AsSingle(o)->_fInterruptedNeedsScan = 0;
    AsSingle(o)->_fNeedsScanRetries = 0;
    AsSingle(o)->_fScanningWholeFile = 0;
  }
  return o;
}

// ---------------------------------------------------------------------------
// The whole-file secondary scanner.

Whole* AsWhole(PyObject* o) { return reinterpret_cast<Whole*>(o); }

using WholeFields =
    extkit::GcFields<&Whole::_fActiveRegionScan, &Whole::fToScan, &Whole::fToScanSet,
                     &Whole::fScanCompletedCount, &Whole::_fSharedObjects, &Whole::fDiskMTime>;
using WholeSlots = ScannerSlots<Whole, WholeFields, &gWholeFileSecondaryScannerType>;

// Within this namespace the overload hides the ScopeLoc that takes a scope object, so code further
// down that has such an object writes regionscan::ScopeLoc.
PyObject* ScopeLoc(Whole* s) { return regionscan::ScopeLoc(s->base.fScope); }

int WholeInit(PyObject* o, PyObject* loc, PyObject* scan_name, PyObject* log) {
  Ref scope(Obj(symrec::gShared.WildcardScope(loc)));
  if (!scope) return -1;
  Ref base_args(PyTuple_Pack(3, scope.get(), scan_name, log));
  if (!base_args || gScannerBaseType.tp_init(o, base_args.get(), nullptr) < 0) return -1;
  Whole* self = AsWhole(o);
  extkit::SetField(self->fDiskMTime, Py_None);
  self->fIncompleteCount = 0;
  extkit::SetField(self->_fActiveRegionScan, Py_None);
  PyObject* module_name = *sharedlayouts::gSymrec.kModuleScopeName;
  // The queue starts with the module scope; the others are found as their parents are scanned.
  // fToScan gives the order and fToScanSet holds the same names for a quick membership test, so
  // the two must be changed together, as Enqueue and WholeScanBody do.
  Ref queue(PyList_New(0));
  if (!queue || PyList_Append(queue.get(), module_name) < 0) return -1;
  Ref queued(PySet_New(queue.get()));
  if (!queued) return -1;
  Ref counts(PyDict_New());
  if (!counts) return -1;
  extkit::SetField(self->fToScan, queue.get());
  extkit::SetField(self->fToScanSet, queued.get());
  extkit::SetField(self->fScanCompletedCount, counts.get());
  // One bundle for the whole file, made from the current analysis manager and passed to each
  // single-scope scanner.
  Ref bundle(PyObject_CallNoArgs(Obj(&gSharedObjectsType)));
  if (!bundle) return -1;
  extkit::SetField(self->_fSharedObjects, bundle.get());
  return 0;
}

constexpr auto Whole_init =
    Method<WholeInit, "__init__", AsNone, Arg<"loc">, Arg<"scan_name">, Arg<"log">>::Init<
        "__init__">;

// States are compared by identity: a Scan method has to return this very object to count as
// finished, and not merely an equal one.
bool Over(PyObject* state) { return state == gState.kFinishedScanning; }

// Queues `name` unless it is queued already: 0, or -1 with an exception set.
int Enqueue(Whole* self, PyObject* name) {
  // Looks at what is queued now, not at what has been scanned: a name leaves the set when its scan
  // begins, so that FilterNeedsScanImpl can queue a scope a second time.
  const int had = PySet_Contains(self->fToScanSet, name);
  if (had) return had < 0 ? -1 : 0;
  if (PyList_Append(self->fToScan, name) < 0) return -1;
  return PySet_Add(self->fToScanSet, name);
}

// Queues the scopes the record's facts define, in the record's order.
int QueueChildScopes(Whole* self, PyObject* rec_obj) {
  scoperec::CScopeRec* rec = RecOf(rec_obj);
  if (!rec) return -1;
  Ref keep = Ref::borrow(rec_obj);
  return WalkDict(rec->type_equivs, [&](PyObject* ibytes) {
    if (!PyBytes_Check(ibytes)) {
      extkit::RaiseExpected("bytes", ibytes);
      return -1;
    }
    // A quick test on the joined value lets most names through without a split. If it says yes,
    // the entries are taken one by one, because a name can be defined more than once, for instance
    // by a def in each branch of an if, and each definition has its own scope.
    const int defines = gBindings.InfoDefinesScope(ibytes);
    if (defines <= 0) return defines;
    Ref parts(gBindings.NonNestedSplit(ibytes, N.b_semicolon, nullptr));
    if (!parts) return -1;
    if (IsNone(parts.get())) {
      extkit::RaiseNotIterable(parts.get());
      return -1;
    }
    Ref it(PyObject_GetIter(parts.get()));
    if (!it) return -1;
    while (Ref entry{PyIter_Next(it.get())}) {
      Ref scope_name(gBindings.ScopeNameDefinedByInfo(entry.get()));
      if (!scope_name) return -1;
      if (IsNone(scope_name.get())) continue;
      if (!extkit::DebugCheck(PyUnicode_Check(scope_name.get()))) return -1;
      if (Enqueue(self, scope_name.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
  });
}

PyObject* ScanOneScopeImpl(Whole* self, PyObject* scope_name, double end_time) {
  // Runs one slice of one scope's scan. If no scanner is active, one is made for scope_name;
  // otherwise the active one goes on, and scope_name must be the name of its scope, because the
  // completion count below is kept under that name. WholeScanBody sees to this by reading the name
  // from the active scanner's record.
  Held h;
  if (!h.FetchBundle(self)) return nullptr;
  if (IsNone(self->_fActiveRegionScan)) {
    if (!PyObject_TypeCheck(self->base.fScope, symrec::gShared.scope.type)) {
      extkit::RaiseExpected("CScope", self->base.fScope);
      return nullptr;
    }
    Ref wild_ref = Ref::borrow(self->base.fScope);
    auto* wild = reinterpret_cast<symrec::CScope*>(wild_ref.get());
    Ref scope(Obj(wild->vtab->ReplaceName(wild, scope_name)));
    if (!scope) return nullptr;
    Ref rec(Call(h.bundle->fInfoCache, N.GetScopeRec, {scope.get()}));
    if (!rec) return nullptr;
    // Without a primary record there is nothing to walk. The scope counts as finished so that the
    // rest of the file is still scanned, but the raised count keeps the file from being marked
    // done.
    if (IsNone(rec.get())) {
      ++self->fIncompleteCount;
      return Py_NewRef(gState.kFinishedScanning);
    }
    scoperec::CScopeRec* r = RecOf(rec.get());
    if (!r) return nullptr;
    // The modification time of the first record becomes the reference. A later record with another
    // time was made from a different state of the file, so the derived facts do not belong to one
    // state, and the file must not be marked done.
    if (IsNone(self->fDiskMTime)) {
      extkit::SetField(self->fDiskMTime, r->disk_mtime);
    } else {
      const int differs = PyObject_RichCompareBool(r->disk_mtime, self->fDiskMTime, Py_NE);
      if (differs < 0) return nullptr;
      if (differs) ++self->fIncompleteCount;
    }
    Ref scanner(PyObject_CallFunctionObjArgs(Obj(&gSingleScopeSecondaryScannerType), rec.get(),
                                             self->base._fLog, Obj(h.bundle), Py_None, Py_True,
                                             nullptr));
    if (!scanner) return nullptr;
    extkit::SetField(self->_fActiveRegionScan, scanner.get());
  }
  Ref scanner = Ref::borrow(self->_fActiveRegionScan);
  auto* sc = reinterpret_cast<CScanner*>(scanner.get());
  Ref state(reinterpret_cast<const CScanner_vtab*>(sc->base.vtab)->Scan(sc, end_time));
  if (!state) return nullptr;
  // An unfinished scanner stays in _fActiveRegionScan, and the next call goes on with it.
  if (!Over(state.get())) return state.release();
  if (QueueChildScopes(self, AsSingle(scanner.get())->fPrimaryInfo) < 0) return nullptr;
  PyObject* had = PyDict_GetItemWithError(self->fScanCompletedCount, scope_name);
  if (!had && PyErr_Occurred()) return nullptr;
  const long prior = had ? PyLong_AsLong(had) : 0;
  if (prior == -1 && PyErr_Occurred()) return nullptr;
  Ref next(PyLong_FromLong(prior + 1));
  if (!next || PyDict_SetItem(self->fScanCompletedCount, scope_name, next.get()) < 0) {
    return nullptr;
  }
  // The scanner is finished with: its records were handed to the cache before it reported its
  // state, so it can be destroyed before the reference is dropped.
  Ref destroyed(PyObject_CallMethodNoArgs(scanner.get(), S.destroy));
  if (!destroyed) return nullptr;
  extkit::SetField(self->_fActiveRegionScan, Py_None);
  return state.release();
}

// The scope step, through the method table (a Python override when there is one).
PyObject* ScanOneScopeEntry(Whole* self, PyObject* scope_name, double end_time);

// The scope step; a scope whose step raises counts as incomplete, since the entry its
// scan was processing is lost.
PyObject* StepCountingFailure(Whole* self, PyObject* name, double end_time) {
  PyObject* state = ScanOneScopeEntry(self, name, end_time);
  if (!state) ++self->fIncompleteCount;
  return state;
}

PyObject* WholeScanBody(Whole* self, Bundle* bundle, double end_time) {
  // A scope cut short earlier comes first. It left the queue when its scan started, so it is found
  // through the active scanner alone, and its name is read back from the primary record's key.
  if (!IsNone(self->_fActiveRegionScan)) {
    auto* active = AsSingle(self->_fActiveRegionScan);
    scoperec::CScopeRec* rec = RecOf(active->fPrimaryInfo);
    if (!rec) return nullptr;
    Ref key = Ref::borrow(rec->key);
    Ref scope(PyObject_GetAttr(key.get(), S.for_scope));
    if (!scope) return nullptr;
    Ref name(ScopeName(scope.get()));
    if (!name) return nullptr;
    Ref state(StepCountingFailure(self, name.get(), end_time));
    if (!state || !Over(state.get())) return state.release();
  }
  // The size is read anew each time because a finished scope adds its children at the end. Taking
  // from the front and adding to the back gives the breadth-first order: module, then its
  // functions and classes, then what those define.
  while (PyList_GET_SIZE(self->fToScan) > 0) {
    Ref name = Ref::borrow(PyList_GET_ITEM(self->fToScan, 0));
    if (PySequence_DelItem(self->fToScan, 0) < 0) return nullptr;
    if (PySet_Discard(self->fToScanSet, name.get()) < 0) return nullptr;
    if (!PyUnicode_Check(name.get())) {
      extkit::RaiseExpected("str", name.get());
      return nullptr;
    }
    Ref state(StepCountingFailure(self, name.get(), end_time));
    if (!state || !Over(state.get())) return state.release();
    // Checked between scopes too, as many small ones may each finish well before the deadline. If
    // the last scope uses up the time, the next call finds an empty queue and goes straight to the
    // closing steps.
    const int out = quickget::OutOfTime(end_time);
    if (out) return out < 0 ? nullptr : Py_NewRef(gState.kTimedOut);
  }
  auto* vt = reinterpret_cast<const _CScannerBase_vtab*>(self->base.base.base.vtab);
  Ref r(vt->_SetScanState(&self->base, gState.kFinishedScanning));
  if (!r) return nullptr;
  // The file is marked done only if no scope was counted incomplete and at least one record gave a
  // modification time. The count is reset by __init__ and not between scans, so one incomplete
  // scope withholds the mark from this scanner from then on.
  if (self->fIncompleteCount == 0 && !IsNone(self->fDiskMTime)) {
    Ref loc(ScopeLoc(self));
    if (!loc) return nullptr;
    if (CallDone(bundle->fInfoCache, N.ChangeScansDone,
                 {loc.get(), self->base.fScanName, Py_True, self->fDiskMTime}) < 0) {
      return nullptr;
    }
    Ref seq(PyList_New(1));
    if (!seq) return nullptr;
    PyList_SET_ITEM(seq.get(), 0, loc.release());
    if (CallDone(bundle->fInfoCache, N.WriteToDatabase, {seq.get()}) < 0) return nullptr;
  }
  return Py_NewRef(gState.kFinishedScanning);
}

PyObject* WholeScanImpl(Whole* self, double end_time) {
  Held h;
  if (!h.FetchBundle(self)) return nullptr;
  // The loops below use list and set macros that do no checking of their own, so the three
  // containers are checked once before they start.
  if (!PyList_Check(self->fToScan) || !PyAnySet_Check(self->fToScanSet) ||
      !PyDict_Check(self->fScanCompletedCount)) {
    extkit::RaiseExpected("list", self->fToScan);
    return nullptr;
  }
  Ref cache = Ref::borrow(h.bundle->fInfoCache);
  // From here on the flush below has to run whatever happens, or the cache would go on holding
  // back its notices. That is why the scan's result and exception are put aside first and no
  // return stands in between.
  if (CallDone(cache.get(), N.BeginDeferScopesModified, {}) < 0) return nullptr;
  Ref state(WholeScanBody(self, h.bundle, end_time));
  // The changes of the slice are announced once, however it ended; a failure of the
  // announcement replaces the scan's own.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref flushed(Call(cache.get(), N.FlushScopesModified, {}));
  if (!flushed) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(type, value, tb);
  return state.release();
}

PyObject* FilterNeedsScanImpl(Whole* self, PyObject* needs_scan) {
  // Takes over the requests this scanner can meet itself. needs_scan holds pairs that start with a
  // scope and a scan name; those that name the derived scan for a scope of this file are removed
  // and their scopes queued here, and the rest is returned. The set passed in is not changed: it
  // comes back as it is when nothing matches, otherwise a reduced copy does.
  if (IsNone(needs_scan)) {
    extkit::RaiseNotIterable(needs_scan);
    return nullptr;
  }
  Ref mgr(GetAnalysisMgr());
  if (!mgr) return nullptr;
  Ref derived_name(PyObject_GetAttr(mgr.get(), N.fDerivedScanName));
  if (!derived_name) return nullptr;
  Ref loc(ScopeLoc(self));
  if (!loc) return nullptr;
  Ref matching(PyList_New(0));
  if (!matching) return nullptr;
  Ref it(PyObject_GetIter(needs_scan));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref scope(PySequence_GetItem(item.get(), 0));
    if (!scope) return nullptr;
    Ref scope_loc(regionscan::ScopeLoc(scope.get()));
    if (!scope_loc) return nullptr;
    int m = PyObject_RichCompareBool(scope_loc.get(), loc.get(), Py_EQ);
    if (m < 0) return nullptr;
    if (!m) continue;
    Ref scan_name(PySequence_GetItem(item.get(), 1));
    if (!scan_name) return nullptr;
    m = PyObject_RichCompareBool(scan_name.get(), derived_name.get(), Py_EQ);
    if (m < 0) return nullptr;
    if (m && PyList_Append(matching.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(matching.get()) == 0) return Py_NewRef(needs_scan);
  Ref result(PySet_New(needs_scan));
  if (!result) return nullptr;
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(matching.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(matching.get(), i);
    if (PySet_Discard(result.get(), item) < 0) return nullptr;
    Ref scope(PySequence_GetItem(item, 0));
    if (!scope) return nullptr;
    Ref name(ScopeName(scope.get()));
    if (!name) return nullptr;
    // A scope that is waiting in the queue will be scanned anyway, so its request is dropped
    // without a second entry.
    const int queued = PySet_Contains(self->fToScanSet, name.get());
    if (queued < 0) return nullptr;
    if (!queued && PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
    PyObject* count = PyDict_GetItemWithError(self->fScanCompletedCount, name.get());
    if (!count && PyErr_Occurred()) return nullptr;
    const long n = count ? PyLong_AsLong(count) : 0;
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // Two scopes whose facts depend on each other could ask for one another without end. A scope
    // that has completed 21 scans is therefore not queued again; a line such as "Too many scans in
    // mod.py: f" is printed instead, with the last part of the file's URL. Its request is still
    // taken out of the result.
    if (n > 20) {
      Ref url(PyObject_GetAttr(loc.get(), N.fUrl));
      if (!url) return nullptr;
      Ref parts(PyUnicode_Split(url.get(), N.slash, -1));
      if (!parts) return nullptr;
      Ref last(PySequence_GetItem(parts.get(), PyList_GET_SIZE(parts.get()) - 1));
      if (!last) return nullptr;
      Ref line(PyUnicode_FromFormat("%U%S: %S", N.too_many, last.get(), name.get()));
      if (!line) return nullptr;
      Ref builtins(PyImport_Import(N.builtins));
      if (!builtins) return nullptr;
      Ref printed(Call(builtins.get(), N.print, {line.get()}));
      if (!printed) return nullptr;
      continue;
    }
    if (Enqueue(self, name.get()) < 0) return nullptr;
  }
  return result.release();
}

int WholeDependsOnLocsImpl(Whole* self, PyObject* locs, PyObject* skip_loc) {
  // Only the active scan can hold facts that are not in the cache yet; scopes finished earlier
  // have handed theirs over. Without an active scan the answer is no.
  if (IsNone(self->_fActiveRegionScan)) return 0;
  Ref active = Ref::borrow(self->_fActiveRegionScan);
  if (!PyObject_TypeCheck(active.get(), &gSingleScopeSecondaryScannerType)) {
    extkit::RaiseExpected("CSingleScopeSecondaryScanner", active.get());
    return -2;
  }
  Single* s = AsSingle(active.get());
  return Vt(s)->DependsOnLocs(s, locs, skip_loc);
}

PyObject* WholeDestroyImpl(Whole* self) {
  if (IsNone(self->_fActiveRegionScan)) Py_RETURN_NONE;
  // Holds its own reference, since destroying the scanner can run code that resets the field.
  Ref active = Ref::borrow(self->_fActiveRegionScan);
  return PyObject_CallMethodNoArgs(active.get(), S.destroy);
}

using extkit::Overridable;
using WholeScan = ScanMethod<Whole, WholeScanImpl>;
using WholeDependsOnLocs =
    Overridable<WholeDependsOnLocsImpl, "DependsOnLocs", AsBool, Arg<"locs">,
                Opt<"skip_loc", extkit::Object, extkit::kNone>>;
using ScanOneScope =
    Overridable<ScanOneScopeImpl, "_CWholeFileSecondaryScanner__ScanOneScope", AsObject<>,
                Arg<"scope_name", extkit::Exact<&PyUnicode_Type, false>>,
                Arg<"end_time">>;
using FilterNeedsScan =
    Overridable<FilterNeedsScanImpl, "FilterNeedsScan", AsObject<>,
                Arg<"needs_scan", extkit::Exact<&PySet_Type, true>>>;
using WholeDestroy = Method<WholeDestroyImpl, "_destroy_impl", AsObject<>>;

// Stands here because it needs the ScanOneScope alias, which in turn names ScanOneScopeImpl;
// WholeScanBody reaches it through the declaration further up.
PyObject* ScanOneScopeEntry(Whole* self, PyObject* scope_name, double end_time) {
  return ScanOneScope::Entry(self, scope_name, end_time);
}

PyMethodDef gWholeMethods[] = {
    WholeScan::Def(),
    WholeDependsOnLocs::Def(),
    ScanOneScope::Def(),
    FilterNeedsScan::Def(),
    WholeDestroy::NoArgsDef(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

PyMemberDef gWholeMembers[] = {READONLY_OBJECT(Whole, _fSharedObjects),
                               {nullptr, 0, 0, 0, nullptr}};
#undef READONLY_OBJECT

WholeVtab gWholeVtab;

PyObject* WholeNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = WholeSlots::New(type, args, kwds);
  if (o) {
    // Instances of Python subclasses pass through here as well and get the same table. Their
    // overrides are found by the table's entries, not by a different table.
    AsWhole(o)->base.base.base.vtab = &gWholeVtab.base.base.base;
    AsWhole(o)->fIncompleteCount = 0;
  }
  return o;
}

using FullyHintedArgIndexes =
    extkit::Function<FullyHintedArgIndexesImpl, "_FullyHintedArgIndexes", AsObject<>,
                     Arg<"derived_list">>;

}  // namespace

PyMethodDef gSecondaryFunctions[] = {FullyHintedArgIndexes::Def(), extkit::kEndMethods};

PyTypeObject gSharedObjectsType = extkit::StaticType(
    "pysource.regionscan._CSharedObjectsForSecondaryScanners", sizeof(Bundle),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gSingleScopeSecondaryScannerType =
    extkit::StaticType("pysource.regionscan.CSingleScopeSecondaryScanner", sizeof(Single),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
// Unlike the single-scope scanner, this type has Py_TPFLAGS_BASETYPE, so Python code can subclass
// it and override the methods declared with Overridable.
PyTypeObject gWholeFileSecondaryScannerType =
    extkit::StaticType("pysource.regionscan.CWholeFileSecondaryScanner", sizeof(Whole),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

const CSingleScopeSecondaryScanner_vtab* SingleSecondaryScannerMethods() { return &gSingleVtab; }
const CWholeFileSecondaryScanner_vtab* WholeSecondaryScannerMethods() { return &gWholeVtab; }

// Must run before an object of the three types is created: it makes the shared names, then fills
// the type slots and the two method tables. Returns -1 if the names cannot be made, in which case
// no type or table has been touched.
int PrepareSecondaryScannerClasses() {
  if (InternNames() < 0) return -1;
  PyTypeObject& b = gSharedObjectsType;
  b.tp_new = BundleNew;
  b.tp_init = Bundle_init;
  b.tp_dealloc = BundleDealloc;
  b.tp_traverse = BundleFields::Traverse;
  b.tp_clear = BundleClear;
  b.tp_members = gBundleMembers;
  b.tp_getset = gBundleGetSets;
  b.tp_methods = gBundleMethods;

  SingleVtab& s = gSingleVtab;
  // The base table is copied first and its Scan entry replaced afterwards; the other way round the
  // copy would undo the replacement. gScannerBaseVtab has to be filled by then, since later
  // changes to it do not reach the copy.
  s.base = gScannerBaseVtab;
  s.base.base.Scan = SingleScan::Entry;
  s.DependsOnLocs = DependsOnLocs::Entry;
  // The function itself serves as the entry, because it takes no scanner and has the signature the
  // table wants.
  s.ExpandInfoPairList = ExpandInfoPairListImpl;
  s._AddDerivedFor = AddDerivedFor::Entry;
  s._ProcessCalledResolved = ProcessCalledResolved::Entry;
  s._DerivedEntryForDef = DerivedEntryForDef::Entry;
  s._CSingleScopeSecondaryScanner__DerivedInfo = DerivedInfo::Entry;
  s._ScanForSetAttr = ScanForSetAttr::Entry;
  s._AddDerivedInfoForName = AddDerivedInfoForName::Entry;
  s._ResolveInThisScope = ResolveInThisScope::Entry;
  s._ScanSubscriptTarget = ScanSubscriptTarget::Entry;
  s._MethodWithTypeVariable = MethodWithTypeVariable::Entry;
  s._GetInfoBytesForResolvedArgText = GetInfoBytesForResolvedArgText::Entry;
  s._GetInfoBytesForReducedResolved = GetInfoBytesForReducedResolved::Entry;
  s._GetArgInfoBytesList = GetArgInfoBytesList::Entry;
  s._AddInfoForUsedArgs = AddInfoForUsedArgs::Entry;
  s._ScanCalledName = ScanCalledName::Entry;
  s._GetTypevarMethodList = GetTypevarMethodList::Entry;
  s._AddInfoForSpecializedGenerics = AddInfoForSpecializedGenerics::Entry;
  s._ProcessSingleCalledTypevarMethod = ProcessSingleCalledTypevarMethod::Entry;
  s._OneArgMatches = OneArgMatches::Entry;
  s._GetHintFromResolved = GetHintFromResolved::Entry;
  s._PrefixInfoBytes = PrefixInfoBytes::Entry;
  s._AddInfoForGlobal = AddInfoForGlobal::Entry;
  s._AddInfoForNonlocal = AddInfoForNonlocal::Entry;
  s._SaveDerivedInfoDict = SaveDerivedInfoDict::Entry;
  SetDerivedSlots<SingleSlots>(gSingleScopeSecondaryScannerType, &gScannerBaseType, SingleNew,
                               Single_init, gSingleMethods, gSingleMembers, gSingleGetSets);

  WholeVtab& w = gWholeVtab;
  // The same scheme as for the single-scope table: entries that are not replaced here, such as
  // _SetScanState, stay those of the base.
  w.base = gScannerBaseVtab;
  w.base.base.Scan = WholeScan::Entry;
  w.DependsOnLocs = WholeDependsOnLocs::Entry;
  w._CWholeFileSecondaryScanner__ScanOneScope = ScanOneScope::Entry;
  w.FilterNeedsScan = FilterNeedsScan::Entry;
  SetDerivedSlots<WholeSlots>(gWholeFileSecondaryScannerType, &gScannerBaseType, WholeNew,
                              Whole_init, gWholeMethods, gWholeMembers);
  return 0;
}

}  // namespace regionscan
