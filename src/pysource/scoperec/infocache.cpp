// pysource.scoperec: the scope facts cache.  The interface CInfoCache, whose table
// entries honour Python overrides; the refinement policy; and the implementation
// CInfoCacheImpl: its construction and wiring, change reports (changed dicts,
// deferral, needs-scan emission), clearing and teardown, and the idle machinery that
// moves queued records to the analysis database in time slices.  The record-level
// operations are typed table entries built in their own sources: lookups, per-file
// entries and queries in infocachereads.cpp, storing and invalidation in
// infocachestore.cpp, the reactions to the environment's changes in
// infocachechanges.cpp.
#include <array>
#include <cstring>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/_quickget.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using Object = extkit::Object;
using Entries = AsObject<>;
// A type pointer found at run time cannot be a template argument, but this function can, so
// InstanceOf takes it where the other checks take a fixed address such as &PyDict_Type. It reads
// symrec's shared table, which has to be bound before an argument is checked.
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
using ScopeOrNone = extkit::InstanceOf<ScopeType, true>;
using SetOrNone = extkit::Exact<&PySet_Type, true>;
using DictOrNone = extkit::InstanceOf<&PyDict_Type, true>;
// NoneOk decides whether None passes the check of a per-file argument. A form declared with true
// lets None reach its body, so the body has to deal with it, as Impl_WritePerFileToDatabase does
// through CheckEntry.
template <bool NoneOk>
using PerFile = extkit::InstanceOf<&gPerFileEntryType, NoneOk>;
using Impl = CInfoCacheImpl;
using Policy = CDerivedRefinementPolicy;
using Cross = _CCrossFileData;
using Store = _CSerializedRecordStore;
using Entry = _CPerFileEntry;

using extkit::Obj;
// The cast is unchecked: the caller must already know that the object is a CInfoCacheImpl, as
// InitSteps does for the object its own __init__ received.
Impl* AsImpl(PyObject* o) { return reinterpret_cast<Impl*>(o); }
PyObject* Flag(int v) { return v ? Py_True : Py_False; }  // immortal, borrowed

// Interned strings for attribute names, signal names, keyword names and log texts. The rows of
// InternCacheNames name each slot by its address, so the order of the members here is free, but a
// new member needs a row there or it stays null when it is used.
struct CacheNames {
  PyObject *emit, *connect, *connect_while_alive, *class_connect_while_alive, *destroy, *Clear,
      *Trim, *timeout, *idle_add, *idle_remove, *timeout_add, *timeout_remove, *priority,
      *PRIORITY_LOW_IDLE, *NoArgCallback, *callutils, *log_exceptions, *collections,
      *defaultdict, *analysisdb, *kNoProjectLocation, *fProjectLoc, *DoesResourceExist,
      *DeleteProjectDataForFiles, *fAnalysisDb, *fAnalysisFactory, *fSavableMgr, *fCacheMgr,
      *analysis, *managerimpl, *CPySourceAnalysis, *CAnalysisFactory, *zirkutils, *savable,
      *CSavable, *kWriteToDatabaseTimeSlice, *sys, *stdout, *print, *file, *values,
      *scopes_modified,
      *needs_scan_added, *needs_scan_keys_updated, *scope_logicals_modified,
      *import_resolution_changed, *save_point, *external_files_changed,
      *external_db_contents_changed, *cb_needs_scan_keys, *cb_scopes_changed,
      *cb_import_resolution, *cb_save_point, *cb_external_changes, *cb_external_db,
      *cb_write_slice, *cb_write_timeout, *cb_on_idle, *star, *clear_log, *cache_use,
      *kMaxForAllScopeRead, *kCrossDataScopeTrimCount, *kSerializeRecordScopeTrimCount,
      *kMergedInfoTrimCount, *merged_name, *track_incomplete_changes, *unset, *InfoCache;
};
// The pointers are null until InternCacheNames has run, which PublishInfoCacheClasses does as its
// first step. The references are kept for the life of the process.
CacheNames N;

// ---------------------------------------------------------------------------
// CInfoCache: the interface.

enum Op {
  // The values index three parallel arrays: Operations::Rows, gInfoCacheMethods built from it, and
  // gOpNames. A new operation must take the same place in Rows as here. For example kTrim is 11,
  // gInfoCacheMethods[11] is the row of "Trim", and gOpNames[11] is its interned name.
  kGetDiskMTime,
  kAddScopeRec,
  kAddScopeRecListForSingleScan,
  kGetDiskModTimeUsed,
  kGetScopeRec,
  kGetPrimaryScopeRec,
  kCountScopeRecRecords,
  kSetDerivedRefinementMarkPolicy,
  kWriteToDatabase,
  kScheduleWriteToDatabase,
  kFinishedWithScans,
  kTrim,
  kBeginDeferScopesModified,
  kFlushScopesModified,
  kOpCount
};

// Filled from the ml_name of the method rows, so that the name looked up for an override cannot
// drift from the name the method is published under.
PyObject* gOpNames[kOpCount];

// The cast back is valid because InfoCache_new and Impl_new store the address of the innermost
// first member of a larger table. An object whose vtab still points to the bare destroyable table
// must not get here.
const CInfoCache_vtab* CacheTable(CInfoCache* cache) {
  return reinterpret_cast<const CInfoCache_vtab*>(cache->base.vtab);
}

// The bodies of the implementation's forms: its table entries, the optional
// arguments passed as given or defaulted.
template <auto Member>
inline constexpr auto RunEntry = extkit::TableSlotVia<CacheTable, Member>;

// The Python form has already filled in the default of allow_write, so the option is passed as
// given in either case. The entry returns a new reference or null with an exception, which goes
// back to Python unchanged.
PyObject* Run_AddScopeRec(CInfoCache* cache, PyObject* scope_rec, int allow_write) {
  AllowWriteArgs opt;
  opt.n = 1;
  opt.allow_write = allow_write;
  return CacheTable(cache)->AddScopeRec(cache, scope_rec, &opt);
}

PyObject* Run_AddScopeRecListForSingleScan(CInfoCache* cache, PyObject* scanned_scope,
                                           PyObject* scan_name, PyObject* scope_rec_list,
                                           int allow_write) {
  AllowWriteArgs opt;
  opt.n = 1;
  opt.allow_write = allow_write;
  return CacheTable(cache)->AddScopeRecListForSingleScan(cache, scanned_scope, scan_name,
                                                         scope_rec_list, &opt);
}

PyObject* Run_GetDiskModTimeUsed(CInfoCache* cache, PyObject* loc, int read_if_needed) {
  ReadIfNeededArgs opt;
  opt.n = 1;
  opt.read_if_needed = read_if_needed;
  return CacheTable(cache)->GetDiskModTimeUsed(cache, loc, &opt);
}

PyObject* Run_GetScopeRec(CInfoCache* cache, PyObject* scope, int merge_secondary,
                          PyObject* needs_scan_set) {
  // n counts the leading options that are set, and OptGiven(opt, i) asks for the one at index i.
  // With n at 2 both merge_secondary and needs_scan_set are marked as given, so the entry's own
  // defaults do not come into play.
  GetScopeRecArgs opt;
  opt.n = 2;
  opt.merge_secondary = merge_secondary;
  opt.needs_scan_set = needs_scan_set;
  return CacheTable(cache)->GetScopeRec(cache, scope, &opt);
}

Py_ssize_t Run_CountScopeRecRecords(CInfoCache* cache, PyObject* scope, int merge_secondary) {
  MergeSecondaryArgs opt;
  opt.n = 1;
  opt.merge_secondary = merge_secondary;
  return CacheTable(cache)->CountScopeRecRecords(cache, scope, &opt);
}

// None is passed on as a given value here. That is harmless because the entries treat a None
// loc_seq or max_time exactly like an absent one: write every held entry, without a time limit.
PyObject* Run_WriteToDatabase(CInfoCache* cache, PyObject* loc_seq, PyObject* max_time) {
  WriteToDatabaseArgs opt;
  opt.n = 2;
  opt.loc_seq = loc_seq;
  opt.max_time = max_time;
  return CacheTable(cache)->WriteToDatabase(cache, &opt);
}

// The body of the interface's own forms.
template <class... A>
struct Unimplemented {
  // The arguments arrive as plain objects and are not used. By the time this runs, the form around
  // it has parsed and type-checked them, so a wrong argument gives its own TypeError before
  // NotImplementedError is reached.
  static PyObject* Body(PyObject*, A...) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
};
// Turns each argument descriptor into one PyObject* parameter, whatever the descriptor converts
// to. The three descriptors of GetScopeRec thus give a Body of four parameters, the object itself
// and three arguments.
template <class>
using ObjectParam = PyObject*;

// The operations' Python forms, in the order of Op, declared once for both classes.
// Each argument of a class is checked (None always serves); the interface's own form
// then answers NotImplementedError, the implementation's runs its table entry.  A flag
// is read by its truth only in the implementation's form.  The scope and the set of
// GetScopeRec are checked before its flag is read.
template <bool OfImpl>
struct Operations {
  // The interface's form raises by itself and does not go through the table. The base table
  // entries call Python overrides, so an override that calls super().Trim() gets
  // NotImplementedError here instead of being entered again. Its result is declared as an object
  // even for GetDiskMTime, since Body returns nothing but null.
  template <auto ImplBody, extkit::FixedName Name, class Result, class... Ps>
  using Form = std::conditional_t<
      OfImpl, Method<ImplBody, Name, Result, Ps...>,
      Method<&Unimplemented<ObjectParam<Ps>...>::Body, Name, AsObject<>, Ps...>>;
  // In the interface's form the flag has neither converter nor default, so a flag object whose
  // truth test raises does no harm there. In the implementation's form the default given here
  // applies, and it has to agree with the default in the matching base entry.
  template <extkit::FixedName N, int Default>
  using Flag = std::conditional_t<OfImpl, Opt<N, Truth, Default>, Opt<N>>;
  using RecOrNone = extkit::InstanceOf<&gScopeRecType, true>;
  using ListOrNone = extkit::Exact<&PyList_Type, true>;
  using PolicyOrNone = extkit::InstanceOf<&gDerivedRefinementPolicyType, true>;
  using StrOrNone = extkit::Exact<&PyUnicode_Type, true>;

  // Built twice, with OfImpl false for gInfoCacheMethods and true for gImplMethods. The position
  // of a row is its Op value, so rows may not be reordered on their own.
  static std::array<PyMethodDef, kOpCount> Rows() {
    return {{
        Form<RunEntry<&CInfoCache_vtab::GetDiskMTime>, "GetDiskMTime", extkit::AsFloat,
             Arg<"loc">>::Def(),
        Form<Run_AddScopeRec, "AddScopeRec", Entries, Arg<"scope_rec", RecOrNone>,
             Flag<"allow_write", 0>>::Def(),
        Form<Run_AddScopeRecListForSingleScan, "AddScopeRecListForSingleScan", Entries,
             Arg<"scanned_scope", ScopeOrNone>, Arg<"scan_name">,
             Arg<"scope_rec_list", ListOrNone>, Flag<"allow_write", 0>>::Def(),
        Form<Run_GetDiskModTimeUsed, "GetDiskModTimeUsed", Entries, Arg<"loc">,
             Flag<"read_if_needed", 1>>::Def(),
        Form<Run_GetScopeRec, "GetScopeRec", Entries, extkit::Early<Arg<"scope", ScopeOrNone>>,
             Flag<"merge_secondary", 1>,
             extkit::Early<Opt<"needs_scan_set", SetOrNone, extkit::kNone>>>::Def(),
        Form<RunEntry<&CInfoCache_vtab::GetPrimaryScopeRec>, "GetPrimaryScopeRec", Entries,
             Arg<"scope", ScopeOrNone>>::Def(),
        Form<Run_CountScopeRecRecords, "CountScopeRecRecords", extkit::AsInt<Py_ssize_t>,
             Arg<"scope", ScopeOrNone>, Flag<"merge_secondary", 1>>::Def(),
        Form<RunEntry<&CInfoCache_vtab::SetDerivedRefinementMarkPolicy>,
             "SetDerivedRefinementMarkPolicy", Entries, Arg<"policy", PolicyOrNone>>::Def(),
        Form<Run_WriteToDatabase, "WriteToDatabase", Entries,
             Opt<"loc_seq", Object, extkit::kNone>, Opt<"max_time", Object, extkit::kNone>>::Def(),
        Form<RunEntry<&CInfoCache_vtab::ScheduleWriteToDatabase>, "ScheduleWriteToDatabase",
             Entries>::Def(),
        Form<RunEntry<&CInfoCache_vtab::FinishedWithScans>, "FinishedWithScans", Entries,
             Arg<"scope", ScopeOrNone>, Arg<"scan_name", StrOrNone>>::Def(),
        Form<RunEntry<&CInfoCache_vtab::Trim>, "Trim", Entries>::Def(),
        Form<RunEntry<&CInfoCache_vtab::BeginDeferScopesModified>, "BeginDeferScopesModified",
             Entries>::Def(),
        Form<RunEntry<&CInfoCache_vtab::FlushScopesModified>, "FlushScopesModified",
             Entries>::Def(),
    }};
  }
};

// A method table of `first`, then `rest`, closed by the end row.
template <size_t N, size_t M>
std::array<PyMethodDef, N + M + 1> JoinRows(const std::array<PyMethodDef, N>& first,
                                            const std::array<PyMethodDef, M>& rest = {}) {
  // CPython reads a method table up to the row with a null name, hence the extra last slot. With N
  // at 14 and M at 0 the array has 15 rows and rows[14] is the end row.
  std::array<PyMethodDef, N + M + 1> rows{};
  for (size_t i = 0; i < N; ++i) rows[i] = first[i];
  for (size_t i = 0; i < M; ++i) rows[N + i] = rest[i];
  rows[N + M] = extkit::kEndMethods;
  return rows;
}

// M is written out as 0 because a template parameter cannot be deduced from a default argument.
// The table serves the published methods, the names in gOpNames and the C function that
// CallOverride compares with.
auto gInfoCacheMethods = JoinRows<kOpCount, 0>(Operations<false>::Rows());

// The result of the Python override of operation `op` on `self`, called with `args`:
// null without an exception when there is none (the base body runs).
PyObject* CallOverride(PyObject* self, int op, std::initializer_list<PyObject*> args) {
  // The interface's own C function goes along with the name so that the inherited form can be told
  // from an override in a Python subclass.
  Ref fn(extkit::FindOverride(self, gOpNames[op], gInfoCacheMethods[op].ml_meth));
  // Two cases end here, no override and a lookup that raised. The caller has to ask PyErr_Occurred
  // to tell them apart, as BaseResult does.
  if (!fn) return nullptr;
  // The object is not among the arguments, because the callable found is already bound to it. The
  // arguments are borrowed from the caller for the length of the call.
  return PyObject_Vectorcall(fn.get(), args.begin(), args.size(), nullptr);
}

// An object-valued base entry: the override's result, else NotImplementedError.
PyObject* BaseResult(CInfoCache* self, int op, std::initializer_list<PyObject*> args) {
  PyObject* r = CallOverride(Obj(self), op, args);
  // An exception raised by the override or by its lookup is left as it is. NotImplementedError is
  // set just when nothing has been raised, that is, when there is no override.
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_NotImplementedError);
  return r;
}

double Base_GetDiskMTime(CInfoCache* self, PyObject* loc) {
  Ref r(BaseResult(self, kGetDiskMTime, {loc}));
  // Failure is -2.0 and not -1.0, so that -1.0 stays usable as an ordinary answer. An override
  // that returns -1 gives -1.0 here, while one that raises gives -2.0 with the exception set.
  if (!r) return -2.0;
  const double t = PyFloat_AsDouble(r.get());
  // PyFloat_AsDouble uses -1.0 both as a value and as its error mark, so the exception state
  // decides. An override returning a string ends as -2.0.
  return t == -1.0 && PyErr_Occurred() ? -2.0 : t;
}

PyObject* Base_AddScopeRec(CInfoCache* self, PyObject* scope_rec, const AllowWriteArgs* opt) {
  const int allow = extkit::OptGiven(opt, 0) ? opt->allow_write : 0;
  return BaseResult(self, kAddScopeRec, {scope_rec, Flag(allow)});
}

PyObject* Base_AddScopeRecListForSingleScan(CInfoCache* self, PyObject* scanned_scope,
                                            PyObject* scan_name, PyObject* scope_rec_list,
                                            const AllowWriteArgs* opt) {
  const int allow = extkit::OptGiven(opt, 0) ? opt->allow_write : 0;
  return BaseResult(self, kAddScopeRecListForSingleScan,
                    {scanned_scope, scan_name, scope_rec_list, Flag(allow)});
}

PyObject* Base_GetDiskModTimeUsed(CInfoCache* self, PyObject* loc, const ReadIfNeededArgs* opt) {
  const int read = extkit::OptGiven(opt, 0) ? opt->read_if_needed : 1;
  return BaseResult(self, kGetDiskModTimeUsed, {loc, Flag(read)});
}

// The defaults used for absent options, merging on and no set, repeat those in the GetScopeRec row
// of Operations. A C caller and a Python caller get the same behaviour as long as both places are
// changed together.
PyObject* Base_GetScopeRec(CInfoCache* self, PyObject* scope, const GetScopeRecArgs* opt) {
  const int merge = extkit::OptGiven(opt, 0) ? opt->merge_secondary : 1;
  PyObject* needs = extkit::OptGiven(opt, 1) ? opt->needs_scan_set : Py_None;
  return BaseResult(self, kGetScopeRec, {scope, Flag(merge), needs});
}

PyObject* Base_GetPrimaryScopeRec(CInfoCache* self, PyObject* scope) {
  PyObject* r = BaseResult(self, kGetPrimaryScopeRec, {scope});
  // C callers take the result for a scope record, so an override that returns another type is
  // stopped here with a conversion error. None is let through. The rejected object is released
  // after its type has been used for the message.
  if (r && r != Py_None && !PyObject_TypeCheck(r, &gScopeRecType)) {
    extkit::RaiseCannotConvert(r, gScopeRecType.tp_name);
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

Py_ssize_t Base_CountScopeRecRecords(CInfoCache* self, PyObject* scope,
                                     const MergeSecondaryArgs* opt) {
  const int merge = extkit::OptGiven(opt, 0) ? opt->merge_secondary : 1;
  Ref r(BaseResult(self, kCountScopeRecRecords, {scope, Flag(merge)}));
  // As with GetDiskMTime, -2 marks failure and -1 remains a value that an override can return.
  if (!r) return -2;
  // PyNumber_Index accepts integers and objects with __index__ but refuses floats, so an override
  // that returns 3.0 raises TypeError instead of being cut to 3.
  Ref index(PyNumber_Index(r.get()));
  if (!index) return -2;
  const Py_ssize_t n = PyLong_AsSsize_t(index.get());
  return n == -1 && PyErr_Occurred() ? -2 : n;
}

PyObject* Base_SetDerivedRefinementMarkPolicy(CInfoCache* self, PyObject* policy) {
  return BaseResult(self, kSetDerivedRefinementMarkPolicy, {policy});
}

PyObject* Base_WriteToDatabase(CInfoCache* self, const WriteToDatabaseArgs* opt) {
  PyObject* loc_seq = extkit::OptGiven(opt, 0) ? opt->loc_seq : Py_None;
  PyObject* max_time = extkit::OptGiven(opt, 1) ? opt->max_time : Py_None;
  return BaseResult(self, kWriteToDatabase, {loc_seq, max_time});
}

PyObject* Base_FinishedWithScans(CInfoCache* self, PyObject* scope, PyObject* scan_name) {
  return BaseResult(self, kFinishedWithScans, {scope, scan_name});
}

// One body for the operations without arguments. The template argument is the Op value, which
// picks both the name and the inherited form to compare with.
template <int I>
PyObject* Base_NoArgs(CInfoCache* self) {
  return BaseResult(self, I, {});
}

// The base entries are reached through this table by plain CInfoCache objects and by Python
// subclasses. It is filled at publishing time, since its first part is copied from a table that
// another module supplies at run time.
CInfoCache_vtab gInfoCacheVtab;

void FillInterfaceTable(CInfoCache_vtab* t) {
  // The destroyable's entries are copied by value, so they must be complete before this runs.
  // Later changes to that module's table would not reach the cache.
  t->base = *destroyable::gShared.destroyable.methods;
  t->GetDiskMTime = Base_GetDiskMTime;
  t->AddScopeRec = Base_AddScopeRec;
  t->AddScopeRecListForSingleScan = Base_AddScopeRecListForSingleScan;
  t->GetDiskModTimeUsed = Base_GetDiskModTimeUsed;
  t->GetScopeRec = Base_GetScopeRec;
  t->GetPrimaryScopeRec = Base_GetPrimaryScopeRec;
  t->CountScopeRecRecords = Base_CountScopeRecRecords;
  t->SetDerivedRefinementMarkPolicy = Base_SetDerivedRefinementMarkPolicy;
  t->WriteToDatabase = Base_WriteToDatabase;
  t->ScheduleWriteToDatabase = Base_NoArgs<kScheduleWriteToDatabase>;
  t->FinishedWithScans = Base_FinishedWithScans;
  t->Trim = Base_NoArgs<kTrim>;
  t->BeginDeferScopesModified = Base_NoArgs<kBeginDeferScopesModified>;
  t->FlushScopesModified = Base_NoArgs<kFlushScopesModified>;
}

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

PyObject* InfoCache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  // The destroyable's tp_new runs first and sets up the shared part. The table is then replaced by
  // the cache's own before the object is handed out, because CacheTable reads the entries behind
  // the destroyable part.
  if (o) reinterpret_cast<CInfoCache*>(o)->base.vtab = &gInfoCacheVtab.base;
  return o;
}

// The signal names are looked up on the object, so that a subclass's list is used.
int InfoCacheInit(CInfoCache* cache) { return store::InitWithSignals(Obj(cache)); }

using InfoCacheInitForm = extkit::Method<InfoCacheInit, "__init__", extkit::AsNone>;

void InfoCache_dealloc(PyObject* o) {
  // The finalizer is run here just for a plain CInfoCache. For a Python subclass CPython's own
  // deallocator has already run it before calling this one. A negative result means that the
  // finalizer brought the object back to life, so its memory must be left alone.
  if (Py_IS_TYPE(o, &gInfoCacheType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  DestroyableType().tp_dealloc(o);
}

// ---------------------------------------------------------------------------
// CDerivedRefinementPolicy.

// The base policy answers no to both questions.
int PolicyRefuses(Policy*, PyObject*) { return 0; }

// The order of the two rows is shared with gPolicyNames and kPolicyVtab: index 0 is AllowMark,
// index 1 is AllowArgRefresh.
PyMethodDef gPolicyMethods[] = {
    extkit::Method<PolicyRefuses, "AllowMark", extkit::AsBool, extkit::Arg<"key">>::Def(
        "AllowMark(key) -> whether a changed derived record may re-mark the dependent derived "
        "scan of key"),
    extkit::Method<PolicyRefuses, "AllowArgRefresh", extkit::AsBool, extkit::Arg<"key">>::Def(
        "AllowArgRefresh(key) -> whether a rescan of the called scope of the self-scan key "
        "may be queued"),
    extkit::kEndMethods};

PyObject* gPolicyNames[2];

// The table entry for question I: 1 for yes, 0 for no, -2 with an exception set. The answer of a
// Python override is read by its truth, so an override returning an empty list refuses and one
// returning a non-empty string allows.
template <int I>
int Policy_Allow(Policy* self, PyObject* key) {
  Ref fn(extkit::FindOverride(Obj(self), gPolicyNames[I], gPolicyMethods[I].ml_meth));
  // Without an override the base answer, no, is given directly and no Python call is made. A
  // lookup that raised is told from this by the exception state.
  if (!fn) return PyErr_Occurred() ? -2 : 0;
  Ref r(PyObject_CallOneArg(fn.get(), key));
  if (!r) return -2;
  const int t = PyObject_IsTrue(r.get());
  return t < 0 ? -2 : t;
}

const CDerivedRefinementPolicy_vtab kPolicyVtab = {Policy_Allow<0>, Policy_Allow<1>};

PyObject* Policy_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  // The entries find overrides through the object's type on each call, so one table serves the
  // base class and its Python subclasses alike.
  if (o) reinterpret_cast<Policy*>(o)->vtab = &kPolicyVtab;
  return o;
}

void Policy_dealloc(PyObject* o) { Py_TYPE(o)->tp_free(o); }

// ---------------------------------------------------------------------------
// CInfoCacheImpl: the companions and main-loop helpers.

const CInfoCacheImpl_vtab* IVt(Impl* self) {
  // The same kind of cast as CacheTable, one level further out: CInfoCacheImpl_vtab begins with
  // the interface's table, which begins with the destroyable's.
  return reinterpret_cast<const CInfoCacheImpl_vtab*>(self->base.base.vtab);
}

// A field holding a dict or a dict subclass (the per-file dict, a pending dict), held
// in `keep` while it is used; unlike the module's DictField, a subclass passes.
PyObject* HoldDictField(PyObject* field, Ref* keep) {
  // The reference in `keep` matters because the calls made with the dict can run Python code, and
  // Impl_Clear replaces _fPerFileDict. The pointer returned is borrowed from `keep` and ends with
  // it. None in the field, as after a flush of the pending dicts, raises here.
  if (!PyDict_Check(field)) {
    extkit::RaiseExpected("dict", field);
    return nullptr;
  }
  *keep = Ref::borrow(field);
  return field;
}

// timeout.<name>(args...), with `priority` as keyword when given.
PyObject* CallMainLoop(PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* priority = nullptr) {
  // The function is fetched from the timeout module on each call, so a replacement of the module's
  // attribute takes effect at once.
  Ref fn(ModuleGlobalAttr(N.timeout, name));
  if (!fn) return nullptr;
  if (!priority) return PyObject_Vectorcall(fn.get(), args.begin(), args.size(), nullptr);
  // Room for three positional arguments and the priority. In the vectorcall layout keyword values
  // follow the positional ones and are not counted in n: idle_add(cb, priority=p) has argv {cb,
  // p}, n = 1 and kwnames ("priority",).
  PyObject* argv[4];
  size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  argv[n] = priority;
  Ref kwnames(PyTuple_Pack(1, N.priority));
  if (!kwnames) return nullptr;
  return PyObject_Vectorcall(fn.get(), argv, n, kwnames.get());
}

// Removes the registration whose tag is in `field` with timeout.<remove>, then clears
// the field.
int RemoveRegistration(PyObject*& field, PyObject* remove) {
  // None means that nothing is registered, so the function can be called at any time and a second
  // call does nothing.
  if (field == Py_None) return 0;
  // The tag gets its own reference because the removal runs Python code that may change the field
  // meanwhile. If the removal raises, the field keeps the tag, so the registration is not
  // forgotten.
  Ref tag(Py_NewRef(field));
  Ref r(CallMainLoop(remove, {tag.get()}));
  if (!r) return -1;
  extkit::SetField(field, Py_None);
  return 0;
}

int Emit(Impl* self, PyObject* signal, std::initializer_list<PyObject*> args) {
  // The object stands twice: argv[0] is the receiver of the method call and argv[2] is the first
  // argument of the signal, so that handlers learn which cache spoke. Five slots leave room for
  // two further arguments, as in emit("scopes-modified", self, info, incomplete).
  PyObject* argv[5] = {Obj(self), signal};
  size_t n = 2;
  argv[n++] = Obj(self);
  for (PyObject* a : args) argv[n++] = a;
  Ref r(PyObject_VectorcallMethod(N.emit, argv, n, nullptr));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Changed dicts and needs-scan sets (the module functions).

// The set under `loc` in `changed`, made (an empty set) when missing or None; a new
// reference.
PyObject* SetForLoc(PyObject* changed, PyObject* loc) {
  PyObject* found = nullptr;
  // A null `found` without an error means that the key is absent; None as a value is treated the
  // same way and replaced by a new set.
  if (PyDict_GetItemRef(changed, loc, &found) < 0) return nullptr;
  if (found && found != Py_None) {
    // This is the set held in the dict itself and not a copy, so what the caller adds appears in
    // `changed` without storing it again.
    if (PySet_Check(found)) return found;
    extkit::RaiseExpected("set", found);
    Py_DECREF(found);
    return nullptr;
  }
  Py_XDECREF(found);
  Ref fresh(PySet_New(nullptr));
  if (!fresh || PyDict_SetItem(changed, loc, fresh.get()) < 0) return nullptr;
  return fresh.release();
}

int AddToChangedDict(PyObject* changed, PyObject* loc, PyObject* scope) {
  if (!PyDict_Check(changed)) {
    extkit::RaiseExpected("dict", changed);
    return -1;
  }
  // The members of a changed dict's sets are scope names and not scope objects, so a scope object
  // passed here is caught by the debug check. The name "*" is what Impl_Clear and the external
  // database handler put under a location.
  if (!extkit::DebugCheck(PyUnicode_Check(scope))) return -1;
  Ref names(SetForLoc(changed, loc));
  if (!names) return -1;
  return PySet_Add(names.get(), scope);
}

int UpdateSet(PyObject* target, PyObject* names) {
  // Goes through the Python method `update`, so `names` may be any iterable and not just a set.
  // None is not iterable, which is why MergeChangedDict tests for it first.
  Ref r(PyObject_CallMethodOneArg(target, S.update, names));
  return r ? 0 : -1;
}

// A value of a changed dict: a set or None.
bool CheckNamesValue(PyObject* v) {
  if (v == Py_None || PySet_Check(v)) return true;
  extkit::RaiseExpected("set", v);
  return false;
}

// Sets that exist in dest grow in place, the rest are copied in. With dest {a: {x}} and src {a:
// {y}, b: None} the result is {a: {x, y}, b: an empty set}. A failure in the middle leaves the
// locations merged so far in dest.
int MergeChangedDict(PyObject* dest, PyObject* src) {
  if (!PyDict_Check(dest) || !PyDict_Check(src)) {
    extkit::RaiseExpected("dict", PyDict_Check(dest) ? src : dest);
    return -1;
  }
  // The items are taken as a list first, because comparing locations and updating sets can run
  // Python code that changes src during the loop.
  Ref items(PyDict_Items(src));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* loc = PyTuple_GET_ITEM(item, 0);
    PyObject* names = PyTuple_GET_ITEM(item, 1);
    if (!CheckNamesValue(names)) return -1;
    PyObject* existing = nullptr;
    if (PyDict_GetItemRef(dest, loc, &existing) < 0) return -1;
    Ref keep(existing);
    if (existing && existing != Py_None) {
      if (!CheckNamesValue(existing)) return -1;
      if (names != Py_None && UpdateSet(existing, names) < 0) return -1;
      continue;
    }
    // A copy, so that later merges into dest do not grow the set of the dict's sender. The pending
    // dicts of a deferral depend on this, as they outlive the call that reported the change.
    Ref copy(PySet_New(names == Py_None ? nullptr : names));
    if (!copy || PyDict_SetItem(dest, loc, copy.get()) < 0) return -1;
  }
  return 0;
}

bool CheckSetArg(PyObject* o) {
  if (PySet_Check(o)) return true;
  extkit::RaiseExpected("set", o);
  return false;
}

// A set argument of the module functions: TypeError "Expected set, got ..." otherwise.
struct AnySet {
  using CType = PyObject*;
  // Runs while the arguments are converted, so a wrong type is refused before the function's body
  // has changed either set. The pointer handed out is borrowed.
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    return CheckSetArg(o);
  }
};

int AddToNeedsScan(PyObject* needs_scan_set, PyObject* scope, PyObject* scan_name,
                   PyObject* all_scopes_seen) {
  // An element of a needs-scan set is the tuple (scope, scan_name), compared by value, so asking
  // twice for the same scan leaves one element. The scope is also entered in all_scopes_seen,
  // whatever the scan name.
  Ref pair(PyTuple_Pack(2, scope, scan_name));
  return pair && PySet_Add(needs_scan_set, pair.get()) == 0 &&
                 PySet_Add(all_scopes_seen, scope) == 0
             ? 0
             : -1;
}

// ---------------------------------------------------------------------------
// Change reports of the cache.

PyObject* Impl_AddPrimaryFileToChangedDict(Impl* self, PyObject* changed) {
  // For each changed location that is a secondary file, its names are reported under its primary
  // files too. With reverse {s: {p}} and changed {s: {f}}, changed ends as {s: {f}, p: {f}}. The
  // caller's dict is modified in place.
  if (!PyDict_Check(changed)) {
    extkit::RaiseExpected("dict", changed);
    return nullptr;
  }
  Ref keep_changed = Ref::borrow(changed);
  Ref reverse = Ref::borrow(self->_fReverseSecondaryFiles);
  if (!PyDict_Check(reverse.get())) {
    extkit::RaiseExpected("dict", reverse.get());
    return nullptr;
  }
  // Without secondary files (a whole-file scan's case) no location has primaries: the
  // items need no copy.
  if (PyDict_GET_SIZE(reverse.get()) == 0) Py_RETURN_NONE;
  // The loop inserts into `changed`, so it walks a snapshot of the items. As a result a primary
  // added here is not itself looked up for primaries: the step goes one level and no further.
  Ref items(PyDict_Items(changed));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* loc = PyTuple_GET_ITEM(item, 0);
    PyObject* names = PyTuple_GET_ITEM(item, 1);
    PyObject* found = nullptr;  // looked up without the dict's default
    if (PyDict_GetItemRef(reverse.get(), loc, &found) < 0) return nullptr;
    if (!found) continue;
    Ref primaries(found);
    Ref it(PyObject_GetIter(primaries.get()));
    if (!it) return nullptr;
    while (Ref primary{PyIter_Next(it.get())}) {
      PyObject* existing = nullptr;
      if (PyDict_GetItemRef(changed, primary.get(), &existing) < 0) return nullptr;
      Ref keep(existing);
      // A primary that has names of its own keeps them and gets the secondary's names added. None
      // counts as no names and is replaced.
      if (existing && existing != Py_None) {
        if (!CheckNamesValue(existing) || UpdateSet(existing, names) < 0) return nullptr;
      } else if (PyDict_SetItem(changed, primary.get(), names) < 0) {
        return nullptr;
      }
    }
    // PyIter_Next returns null both at the end and on an error, so the exception state has to be
    // asked after each such loop. Without this a failed iteration would pass as a complete one.
    if (PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Impl_EmitScopesModified(Impl* self, PyObject* info, PyObject* incomplete) {
  // Signal handlers run Python code that may drop the last outside reference to the cache, so it
  // is held until the call is over.
  Ref keep_self = Ref::borrow(Obj(self));
  Ref incomplete_dict(incomplete == Py_None ? PyDict_New() : Py_NewRef(incomplete));
  if (!incomplete_dict) return nullptr;
  // While a deferral is open, the report is merged into the two pending dicts and no signal is
  // sent. The primary files are not added yet: that happens once, when the closing flush comes
  // back through this function with the depth at 0.
  if (self->_fDeferScopesModifiedDepth > 0) {
    Ref pending_info, pending_incomplete;
    if (!HoldDictField(self->_fPendingInfoChanged, &pending_info) ||
        !HoldDictField(self->_fPendingIncompleteChanged, &pending_incomplete) ||
        MergeChangedDict(pending_info.get(), info) < 0 ||
        MergeChangedDict(pending_incomplete.get(), incomplete_dict.get()) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  const auto* vt = IVt(self);
  // Both dicts are extended in place before the signal, so the handlers, and the caller after the
  // return, see the primary files as well. The optional second dict is replaced by a new empty one
  // when it is None, so handlers get a dict in both places.
  Ref r1(vt->_AddPrimaryFileToChangedDict(self, info));
  if (!r1) return nullptr;
  Ref r2(vt->_AddPrimaryFileToChangedDict(self, incomplete_dict.get()));
  if (!r2 || Emit(self, N.scopes_modified, {info, incomplete_dict.get()}) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_BeginDeferScopesModified(CInfoCache* cache) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  // Just the outermost call makes the pending dicts; a nested one must not throw away what has
  // been collected. Both dicts are created before either field is changed, so a failed allocation
  // leaves no deferral half open.
  if (self->_fDeferScopesModifiedDepth == 0) {
    Ref info(PyDict_New());
    if (!info) return nullptr;
    Ref incomplete(PyDict_New());
    if (!incomplete) return nullptr;
    extkit::SetField(self->_fPendingInfoChanged, info.get());
    extkit::SetField(self->_fPendingIncompleteChanged, incomplete.get());
  }
  // Each call needs one FlushScopesModified, also on the caller's error paths, or reports stay
  // held back.
  ++self->_fDeferScopesModifiedDepth;
  Py_RETURN_NONE;
}

PyObject* Impl_FlushScopesModified(CInfoCache* cache) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  // A flush without an open deferral does nothing. For Begin, Begin, Flush, Flush the depth goes
  // 1, 2, 1, 0, and the collected report goes out at the second flush.
  if (self->_fDeferScopesModifiedDepth == 0) Py_RETURN_NONE;
  if (--self->_fDeferScopesModifiedDepth > 0) Py_RETURN_NONE;
  // The collected dicts are taken over and the fields reset before anything is emitted. A handler
  // that opens a deferral of its own then starts with new dicts and does not touch the ones being
  // reported.
  Ref info(Py_NewRef(self->_fPendingInfoChanged));
  Ref incomplete(Py_NewRef(self->_fPendingIncompleteChanged));
  extkit::SetField(self->_fPendingInfoChanged, Py_None);
  extkit::SetField(self->_fPendingIncompleteChanged, Py_None);
  Ref keep_info, keep_incomplete;
  if (!HoldDictField(info.get(), &keep_info) ||
      !HoldDictField(incomplete.get(), &keep_incomplete)) {
    return nullptr;
  }
  // A deferral in which nothing changed ends without a signal.
  if (PyDict_GET_SIZE(info.get()) == 0 && PyDict_GET_SIZE(incomplete.get()) == 0) {
    Py_RETURN_NONE;
  }
  return IVt(self)->_EmitScopesModified(self, info.get(), incomplete.get());
}

// Builds one set of (scope, scan name) pairs. Say file a is scanned whole, the whole-file names
// are n1 and n2, and the keys are n1 for a scope in a and n1 for scope s in file b. The set is
// then a's wildcard scope with n1 and with n2, and (s, n1).
PyObject* Impl_EmitNeedsScanAdded(Impl* self, PyObject* scan_key_set, PyObject* whole_files_set,
                                  PyObject* priority) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref needs(PySet_New(nullptr));
  if (!needs) return nullptr;
  // Held for the whole walk, because SetScanNames replaces the list in the field and the loops
  // below run Python code.
  Ref names(Py_NewRef(self->fWholeFileScanNames));
  if (!names) return nullptr;
  Ref files(PyObject_GetIter(whole_files_set));
  if (!files) return nullptr;
  while (Ref loc{PyIter_Next(files.get())}) {
    Ref wildcard(Obj(symrec::gShared.WildcardScope(loc.get())));
    if (!wildcard) return nullptr;
    Ref each(PyObject_GetIter(names.get()));
    if (!each) return nullptr;
    while (Ref name{PyIter_Next(each.get())}) {
      Ref pair(PyTuple_Pack(2, wildcard.get(), name.get()));
      if (!pair || PySet_Add(needs.get(), pair.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref keys(PyObject_GetIter(scan_key_set));
  if (!keys) return nullptr;
  while (Ref key{PyIter_Next(keys.get())}) {
    // The fields are read straight from the C struct below, so an object of another type has to be
    // refused first.
    if (!PyObject_TypeCheck(key.get(), &gScopeRecKeyType)) {
      extkit::RaiseCannotConvert(key.get(), "CScopeRecKey");
      return nullptr;
    }
    auto* k = reinterpret_cast<CScopeRecKey*>(key.get());
    Ref scanned = Ref::borrow(k->scanned_scope);
    Ref scan_name = Ref::borrow(k->scan_name);
    Ref loc(PyObject_GetAttr(scanned.get(), S.loc));
    if (!loc) return nullptr;
    const int whole = PySequence_Contains(whole_files_set, loc.get());
    if (whole < 0) return nullptr;
    // A file scanned as a whole covers its scopes, so a key inside such a file would ask for the
    // same work twice.
    if (whole) continue;
    Ref pair(PyTuple_Pack(2, scanned.get(), scan_name.get()));
    if (!pair || PySet_Add(needs.get(), pair.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // Listeners are not called for an empty set. The priority is passed through untouched and is
  // None when the caller gave none.
  if (PySet_GET_SIZE(needs.get()) > 0 &&
      Emit(self, N.needs_scan_added, {needs.get(), priority}) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// disable_AddDependentsToChangedDict(changed, dep_key_dict).
PyObject* AddDependentsToChangedDict(Impl* self, PyObject* changed, PyObject* dep_key_dict) {
  // Adds the dependents' scope names to `changed` and then does the primary-file step. With None
  // for dep_key_dict just the second step is done.
  if (dep_key_dict != Py_None) {
    Ref items(PyObject_CallMethodNoArgs(dep_key_dict, S.items));
    if (!items) return nullptr;
    Ref it(PyObject_GetIter(items.get()));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
      Ref pair[2];
      if (!extkit::UnpackExactly(item.get(), 2, pair)) return nullptr;
      PyObject* loc = pair[0].get();
      // The mapping is used through its `get` and item assignment, not the dict API. Its type is
      // checked only at the end, when _AddPrimaryFileToChangedDict insists on a dict.
      Ref found(PyObject_CallMethodObjArgs(changed, S.get, loc, nullptr));
      if (!found || !CheckNamesValue(found.get())) return nullptr;
      if (found.get() == Py_None) {
        found.reset(PySet_New(nullptr));
        if (!found || PyObject_SetItem(changed, loc, found.get()) < 0) return nullptr;
      }
      Ref keys(PyObject_GetIter(pair[1].get()));
      if (!keys) return nullptr;
      while (Ref key{PyIter_Next(keys.get())}) {
        if (!PyTuple_Check(key.get())) {
          extkit::RaiseExpected("tuple", key.get());
          return nullptr;
        }
        // The third element of each key tuple is the scope name that goes into the set. Tuple
        // access by macro has no bounds check, so a shorter tuple must be turned away here, with
        // the error Python indexing would give.
        if (PyTuple_GET_SIZE(key.get()) < 3) {
          PyErr_SetString(PyExc_IndexError, "tuple index out of range");
          return nullptr;
        }
        if (PySet_Add(found.get(), PyTuple_GET_ITEM(key.get(), 2)) < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return IVt(self)->_AddPrimaryFileToChangedDict(self, changed);
}

// ---------------------------------------------------------------------------
// Writing to the database and the idle machinery.

bool CheckEntry(PyObject* per_file) {
  // Guards the casts to Entry in the callers. None can get this far because the Python form of
  // _WritePerFileToDatabase accepts it, and it takes the failing path here.
  if (PyObject_TypeCheck(per_file, &gPerFileEntryType)) return true;
  extkit::RaiseNoneOrCannotConvert(per_file, "disk_mtime", "_CPerFileEntry");
  return false;
}

// The database is fetched from the analysis manager on each use instead of being kept in a field,
// so the cache follows if the manager's attribute changes.
PyObject* AnalysisDb(Impl* self) { return PyObject_GetAttr(self->_fAnaMgr, N.fAnalysisDb); }

int Impl_IsProjectGone(Impl*, PyObject* db, PyObject* project_loc) {
  // Returns 1 for gone, 0 for present, -2 on error. Take a database that belongs to project P: the
  // no-project marker gives 1, P itself gives 0, and another local project gives 1 when its
  // resource does not exist. If the database has no project, the marker gives 0.
  Ref marker(ModuleGlobalAttr(N.analysisdb, N.kNoProjectLocation));
  if (!marker) return -2;
  Ref db_project(PyObject_GetAttr(db, N.fProjectLoc));
  if (!db_project) return -2;
  if (project_loc == marker.get()) return db_project.get() != Py_None;
  // A project location that is not a local file is not asked for its existence and counts as
  // present, so its data is kept.
  const int local = PyObject_IsInstance(project_loc, gState.CLocalFileLocation);
  if (local <= 0) return local < 0 ? -2 : 0;
  // The database's own project is recognised by identity and needs no existence test.
  if (db_project.get() != Py_None && db_project.get() == project_loc) return 0;
  Ref exists(PyObject_CallMethodNoArgs(project_loc, N.DoesResourceExist));
  if (!exists) return -2;
  const int t = PyObject_IsTrue(exists.get());
  return t < 0 ? -2 : !t;
}

PyObject* Impl_NoteDeadProjectData(Impl* self, PyObject* per_file) {
  if (!CheckEntry(per_file)) return nullptr;
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_entry = Ref::borrow(per_file);
  Ref projects = Ref::borrow(reinterpret_cast<Entry*>(per_file)->fProjectLocs);
  if (projects.get() == Py_None) Py_RETURN_NONE;
  const Py_ssize_t n = PyObject_Length(projects.get());
  if (n <= 0) return n < 0 ? nullptr : Py_NewRef(Py_None);
  Ref db(AnalysisDb(self));
  if (!db) return nullptr;
  Ref it(PyObject_GetIter(projects.get()));
  if (!it) return nullptr;
  Ref live = Ref::borrow(self->_CInfoCacheImpl__fLiveProjectLocs);
  Ref dead = Ref::borrow(self->_CInfoCacheImpl__fDeadProjectLocs);
  Ref with_dead = Ref::borrow(self->_CInfoCacheImpl__fLocsWithDeadProjectData);
  // The three sets are filled together: live projects, gone projects, and the locations with data
  // of a gone project. They are checked before the loop so that a wrong field cannot leave just
  // some of them updated.
  if (!CheckSetArg(live.get()) || !CheckSetArg(dead.get()) || !CheckSetArg(with_dead.get())) {
    return nullptr;
  }
  while (Ref project{PyIter_Next(it.get())}) {
    // A project found present joins the live set and is not tested again until that set is
    // cleared, which saves an existence test per file. A gone project is tested again for each
    // entry, since that entry's location has to be recorded too.
    const int known = PySet_Contains(live.get(), project.get());
    if (known < 0) return nullptr;
    if (known) continue;
    const int gone = IVt(self)->_CInfoCacheImpl__IsProjectGone(self, db.get(), project.get());
    if (gone < 0) return nullptr;
    if (gone) {
      Ref loc = Ref::borrow(reinterpret_cast<Entry*>(per_file)->loc);
      if (PySet_Add(dead.get(), project.get()) < 0 || PySet_Add(with_dead.get(), loc.get()) < 0) {
        return nullptr;
      }
    } else if (PySet_Add(live.get(), project.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_PurgeDeadProjectData(Impl* self) {
  Ref dead = Ref::borrow(self->_CInfoCacheImpl__fDeadProjectLocs);
  Ref with_dead = Ref::borrow(self->_CInfoCacheImpl__fLocsWithDeadProjectData);
  if (!CheckSetArg(dead.get()) || !CheckSetArg(with_dead.get())) return nullptr;
  // With no gone project there is nothing to delete and the database is not even fetched.
  if (PySet_GET_SIZE(dead.get()) == 0) Py_RETURN_NONE;
  Ref db(AnalysisDb(self));
  if (!db) return nullptr;
  // The database call gets lists of its own, so changes to the two sets during the call do not
  // reach it.
  Ref files(PySequence_List(with_dead.get()));
  if (!files) return nullptr;
  Ref projects(PySequence_List(dead.get()));
  if (!projects) return nullptr;
  Ref r(PyObject_CallMethodObjArgs(db.get(), N.DeleteProjectDataForFiles, files.get(),
                                   projects.get(), nullptr));
  // The sets are emptied after the deletion has succeeded. If it raises, they stay filled and the
  // next complete write pass tries again.
  if (!r || PySet_Clear(with_dead.get()) < 0 || PySet_Clear(dead.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_WritePerFileToDatabase(Impl* self, PyObject* per_file) {
  if (!CheckEntry(per_file)) return nullptr;
  Ref keep_entry = Ref::borrow(per_file);
  // Entries with a disk_mtime of 1.0 or less are not written, and this is no error. Written as a
  // negated comparison, the test leaves out NaN as well.
  if (!(reinterpret_cast<Entry*>(per_file)->disk_mtime > 1.0)) Py_RETURN_NONE;
  // The entry's projects are noted before the store writes it, so that the purge at the end of the
  // pass knows about this file. An error in noting stops the write.
  Ref noted(IVt(self)->_CInfoCacheImpl__NoteDeadProjectData(self, per_file));
  if (!noted) return nullptr;
  Ref keep_store;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  return extkit::AsNone::ToPython(SVt(store)->WriteOneFileToDatabase(store, per_file));
}

// The entry of `loc` in the per-file dict, or None; a new reference.
PyObject* LookupEntry(Impl* self, PyObject* loc) {
  Ref dict;
  if (!HoldDictField(self->_fPerFileDict, &dict)) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(dict.get(), loc, &found) < 0) return nullptr;
  // The result is never null without an exception: null means the lookup failed, None means that
  // no entry is held. The type of a found value is not checked here; HeldEntry does that.
  return found ? found : Py_NewRef(Py_None);
}

PyObject* Impl_CancelWriteToDatabaseTimeout(Impl* self) {
  return extkit::AsNone::ToPython(
      RemoveRegistration(self->_fTimeoutForWriteToDatabase, N.timeout_remove));
}

PyObject* Impl_WriteToDatabase(CInfoCache* cache, const WriteToDatabaseArgs* opt) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  PyObject* loc_seq = extkit::OptGiven(opt, 0) ? opt->loc_seq : Py_None;
  PyObject* max_time = extkit::OptGiven(opt, 1) ? opt->max_time : Py_None;
  const auto* vt = IVt(self);
  // This pass does the work the pending timeout was meant to start, so the timeout is withdrawn
  // first. The idle tag is left alone, as the slice callback looks after it.
  Ref cancelled(vt->_CancelWriteToDatabaseTimeout(self));
  if (!cancelled) return nullptr;
  // With no locations the entries held when the pass starts are written, each while
  // the cache still holds it: a save runs Python code, which can add or drop entries.
  Ref it;
  if (loc_seq == Py_None) {
    Ref dict;
    if (!HoldDictField(self->_fPerFileDict, &dict)) return nullptr;
    Ref values(PyDict_Values(dict.get()));
    if (!values) return nullptr;
    it.reset(PyObject_GetIter(values.get()));
  } else {
    it.reset(PyObject_GetIter(loc_seq));
  }
  if (!it) return nullptr;
  // -1.0 stands for no time limit and is replaced by a point in time when max_time is given. The
  // budget is thus a length counted from the start of this call.
  double end_time = -1.0;
  if (max_time != Py_None) {
    const double budget = PyFloat_AsDouble(max_time);
    if (budget == -1.0 && PyErr_Occurred()) return nullptr;
    const double now = quickget::GetNowTime();
    if (now == -1.0 && PyErr_Occurred()) return nullptr;
    end_time = now + budget;
  }
  while (Ref item{PyIter_Next(it.get())}) {
    Ref entry;
    if (loc_seq == Py_None) {
      if (!CheckEntry(item.get())) return nullptr;
      Ref now(LookupEntry(self, reinterpret_cast<Entry*>(item.get())->loc));
      if (!now) return nullptr;
      // Compared by identity: an entry that has been dropped, or replaced by a new one for the
      // same location, is passed over, so stale data is not written.
      if (now.get() != item.get()) continue;
      entry.reset(item.release());
    } else {
      entry.reset(LookupEntry(self, item.get()));
      if (!entry) return nullptr;
      // A location from loc_seq for which no entry is held is skipped without an error.
      if (entry.get() == Py_None) continue;
    }
    Ref written(vt->_WritePerFileToDatabase(self, entry.get()));
    if (!written) return nullptr;
    // The time is looked at after a write and not before it, so even a tiny budget gets one entry
    // through the write step. True says that the time ran out; it can be returned even when the
    // entry just written was the last one.
    if (end_time != -1.0) {
      const int out = quickget::OutOfTime(end_time);
      if (out < 0) return nullptr;
      if (out) Py_RETURN_TRUE;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  // Reached by a pass that got through all its entries, not by one cut short by the time limit. A
  // sliced pass therefore deletes dead project data in its last slice.
  Ref purged(vt->_CInfoCacheImpl__PurgeDeadProjectData(self));
  if (!purged) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* BoundMethod(Impl* self, PyObject* name) { return PyObject_GetAttr(Obj(self), name); }

PyObject* Impl_ScheduleWriteToDatabase(CInfoCache* cache) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  // A tag in the field means that a slice callback is registered, so repeated requests share one
  // registration. CB_WriteToDatabaseSlice resets the field when the work is done or has failed.
  if (self->_fWriteToDatabaseIdleTag != Py_None) Py_RETURN_NONE;
  Ref cb(BoundMethod(self, N.cb_write_slice));
  if (!cb) return nullptr;
  Ref priority(PyLong_FromLong(self->_fWriteToDatabaseIdlePriority));
  if (!priority) return nullptr;
  Ref tag(CallMainLoop(N.idle_add, {cb.get()}, priority.get()));
  if (!tag) return nullptr;
  // Stored after idle_add has succeeded. If the registration raises, the field stays None and a
  // later request can try again.
  extkit::SetField(self->_fWriteToDatabaseIdleTag, tag.get());
  Py_RETURN_NONE;
}

PyObject* Impl_ScheduleWriteToDatabaseTimeout(Impl* self) {
  // One timeout at a time: requests made while it is pending do not push it back. The value 500
  // goes to timeout_add as the delay, and the callback then hands over to the idle slices.
  if (self->_fTimeoutForWriteToDatabase != Py_None) Py_RETURN_NONE;
  Ref cb(BoundMethod(self, N.cb_write_timeout));
  if (!cb) return nullptr;
  Ref ms(PyLong_FromLong(500));
  if (!ms) return nullptr;
  Ref tag(CallMainLoop(N.timeout_add, {ms.get(), cb.get()}));
  if (!tag) return nullptr;
  extkit::SetField(self->_fTimeoutForWriteToDatabase, tag.get());
  Py_RETURN_NONE;
}

// The record store's number of records waiting to be written over all files.
Py_ssize_t ToWriteCount(Impl* self) {
  Ref keep_store;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return -1;
  return SVt(store)->GetToWriteCount(store, Py_None);
}

PyObject* Impl_CB_WriteToDatabaseTimeout(Impl* self) {
  // The timeout has fired, so its tag is dropped before anything can fail. Otherwise an error in
  // the count would leave a dead tag in the field and block every later timeout.
  extkit::SetField(self->_fTimeoutForWriteToDatabase, Py_None);
  const Py_ssize_t n = ToWriteCount(self);
  if (n < 0) return nullptr;
  // A write pass may have emptied the store since the timeout was set, in which case no idle work
  // is started.
  if (n == 0) Py_RETURN_NONE;
  return IVt(self)->base.ScheduleWriteToDatabase(&self->base);
}

PyObject* Impl_Trim(CInfoCache* cache) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref merged = Ref::borrow(self->_fMergedInfoCache);
  // The exact type is required because the function pointer is read straight from the struct's
  // table. After this the merged records, the record store and the cross-file data are trimmed in
  // turn, and a failure stops the remaining steps.
  if (!Py_IS_TYPE(merged.get(), &gScopeDependantCacheType)) {
    extkit::RaiseExpected("CScopeDependantCache", merged.get());
    return nullptr;
  }
  auto* dep = reinterpret_cast<CScopeDependantCache*>(merged.get());
  if (dep->vtab->Trim(dep, nullptr) < 0) return nullptr;
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  if (!store || SVt(store)->Trim(store, -1) < 0) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross || CVt(cross)->Trim(cross, -1) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_DoIdle(Impl* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  const auto* vt = IVt(self);
  Py_ssize_t n = ToWriteCount(self);
  if (n < 0) return nullptr;
  Ref r;
  // The number of waiting records picks the route: 51 or more start the idle slices at once, 1 to
  // 50 wait for the timeout, and 0 schedules nothing. The trim that follows happens in all three
  // cases.
  if (n > 50) {
    r.reset(vt->base.ScheduleWriteToDatabase(&self->base));
  } else {
    n = ToWriteCount(self);
    if (n < 0) return nullptr;
    r.reset(n != 0 ? vt->_ScheduleWriteToDatabaseTimeout(self) : Py_NewRef(Py_None));
  }
  if (!r) return nullptr;
  return vt->base.Trim(&self->base);
}

PyObject* Impl_ScheduleIdle(Impl* self) {
  // At most one housekeeping callback is registered. CB_OnIdle resets the tag before it does its
  // work, so a new one can be asked for from then on.
  if (self->_CInfoCacheImpl__fIdleCallbackTag != Py_None) Py_RETURN_NONE;
  Ref cb(BoundMethod(self, N.cb_on_idle));
  if (!cb) return nullptr;
  Ref priority(ModuleGlobalAttr(N.timeout, N.PRIORITY_LOW_IDLE));
  if (!priority) return nullptr;
  Ref tag(CallMainLoop(N.idle_add, {cb.get()}, priority.get()));
  if (!tag) return nullptr;
  extkit::SetField(self->_CInfoCacheImpl__fIdleCallbackTag, tag.get());
  Py_RETURN_NONE;
}

int IsDestroyed(Impl* self) { return self->base.base._CDestroyable__fDestroyed ? 1 : 0; }

PyObject* Impl_CB_ExternalDatabaseChanged(Impl* self, PyObject*, PyObject* changed_loc_set) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  Ref it(PyObject_GetIter(changed_loc_set));
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    Ref keep_store;
    Store* store = StoreOf(self, &keep_store);
    // The store's tokens for the location are invalidated first, whether or not the cache holds an
    // entry for it, since the store is asked by location.
    if (!store || SVt(store)->InvalidatePerFileTokensForLoc(store, loc.get()) < 0) return nullptr;
    Ref entry(HeldEntry(self, loc.get()));
    if (!entry) return nullptr;
    if (entry.get() != Py_None) {
      auto* e = reinterpret_cast<Entry*>(entry.get());
      // An entry without a database time is left as it is. For the others the flag is set before
      // the information is cleared, so it is already in place if ClearAllInfo raises.
      if (HasDatabaseTime(e->disk_mtime)) {
        e->fDatabaseChanged = 1;
        if (e->vtab->ClearAllInfo(e) < 0) return nullptr;
      }
    }
    // Each location gets a set of its own, because the sets of a changed dict are grown in place
    // further on. "*" stands in place of single scope names.
    Ref names(PySet_New(nullptr));
    if (!names || PySet_Add(names.get(), N.star) < 0 ||
        PyDict_SetItem(changed.get(), loc.get(), names.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyDict_GET_SIZE(changed.get()) == 0) Py_RETURN_NONE;
  return IVt(self)->_EmitScopesModified(self, changed.get(), Py_None);
}

PyObject* Impl_PrintCacheUse(Impl* self, PyObject* output) {
  Ref out(output == Py_None ? ModuleGlobalAttr(N.sys, N.stdout) : Py_NewRef(output));
  if (!out) return nullptr;
  Ref merged = Ref::borrow(self->_fMergedInfoCache);
  // The size stays 0 when the field does not hold a cache of the expected type, for instance None,
  // so the line can be printed at any time.
  Py_ssize_t size = 0;
  if (Py_IS_TYPE(merged.get(), &gScopeDependantCacheType)) {
    size = PyObject_Length(reinterpret_cast<CScopeDependantCache*>(merged.get())->_fCache);
    if (size < 0) return nullptr;
  }
  Ref line(PyUnicode_FromFormat("%U%zd", N.cache_use, size));
  if (!line) return nullptr;
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  Ref print(PyObject_GetAttr(builtins.get(), N.print));
  if (!print) return nullptr;
  // Laid out for print(line, file=out): one positional argument is counted, and the stream follows
  // as the value of the single keyword.
  PyObject* argv[] = {line.get(), out.get()};
  Ref kwnames(PyTuple_Pack(1, N.file));
  if (!kwnames) return nullptr;
  return PyObject_Vectorcall(print.get(), argv, 1, kwnames.get());
}

// ---------------------------------------------------------------------------
// Scan names, clearing and teardown.

PyObject* Impl_Clear(Impl* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (CacheLog(self, N.clear_log) < 0) return nullptr;
  Ref dict;
  if (!HoldDictField(self->_fPerFileDict, &dict)) return nullptr;
  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  // Every held location is reported as changed with "*", since all of its scopes are about to go.
  // The keys are copied to a list before anything else can change the dict.
  Ref locs(PyDict_Keys(dict.get()));
  if (!locs) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); ++i) {
    Ref names(PySet_New(nullptr));
    if (!names || PySet_Add(names.get(), N.star) < 0 ||
        PyDict_SetItem(changed.get(), PyList_GET_ITEM(locs.get(), i), names.get()) < 0) {
      return nullptr;
    }
  }
  const auto* vt = IVt(self);
  // The report goes out while the old entries are still in place. If a handler raises, nothing has
  // been cleared. Inside a deferral the report is just merged into the pending dicts, and the
  // clearing goes on.
  Ref emitted(vt->_EmitScopesModified(self, changed.get(), Py_None));
  if (!emitted) return nullptr;
  Ref fresh(PyDict_New());
  if (!fresh) return nullptr;
  // A new dict replaces the old one instead of the old one being emptied, so code that holds the
  // former dict through HoldDictField keeps a consistent view of it.
  extkit::SetField(self->_fPerFileDict, fresh.get());
  for (PyObject* set : {self->_CInfoCacheImpl__fLiveProjectLocs,
                        self->_CInfoCacheImpl__fDeadProjectLocs,
                        self->_CInfoCacheImpl__fLocsWithDeadProjectData}) {
    // These sets are emptied in place. Without this, a project once found present would still
    // count as such after the clear.
    if (!CheckSetArg(set) || PySet_Clear(set) < 0) return nullptr;
  }
  Ref merged(PyObject_CallMethodNoArgs(self->_fMergedInfoCache, N.Clear));
  if (!merged) return nullptr;
  Ref keep_cross, keep_store;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross || CVt(cross)->Clear(cross) < 0) return nullptr;
  Store* store = StoreOf(self, &keep_store);
  if (!store || SVt(store)->Clear(store) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Impl_SetScanNames(Impl* self, PyObject* scan_names, PyObject* whole_file_scan_names) {
  // Copied into a list of the cache's own, so later changes to the caller's sequence have no
  // effect. The order counts: CachePrimaryScanName takes the first item as the primary scan.
  Ref names(PySequence_List(scan_names));
  if (!names) return nullptr;
  if (PyList_GET_SIZE(names.get()) < 2) {
    PyErr_SetString(PyExc_ValueError, "scan names sequence must have 2+ item");
    return nullptr;
  }
  Ref whole;
  if (whole_file_scan_names == Py_None) {
    whole.reset(Py_NewRef(names.get()));
  } else {
    whole.reset(PySequence_List(whole_file_scan_names));
    if (!whole) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(whole.get()); ++i) {
      // Each whole-file name must also be a scan name. For names a and b, the list [b] passes and
      // [c] raises ValueError. Nothing has been stored yet at that point, so a refused call
      // changes nothing.
      const int in = PySequence_Contains(names.get(), PyList_GET_ITEM(whole.get(), i));
      if (in < 0) return nullptr;
      if (!in) {
        PyErr_SetString(PyExc_ValueError, "whole_file_scan_names must be a subset of scan_names");
        return nullptr;
      }
    }
  }
  Ref old_names = Ref::borrow(self->fScanNames);
  Ref old_whole = Ref::borrow(self->fWholeFileScanNames);
  // Lists compare item by item in order, so [a, b] and [b, a] count as different. The starting
  // value is a list of one name, and fewer than two names are refused above, so the first
  // successful call always counts as a change.
  const int same = PyObject_RichCompareBool(names.get(), old_names.get(), Py_EQ);
  const int same_whole =
      same > 0 ? PyObject_RichCompareBool(whole.get(), old_whole.get(), Py_EQ) : same;
  if (same_whole < 0) return nullptr;
  if (same_whole) Py_RETURN_NONE;
  extkit::SetField(self->fScanNames, names.get());
  extkit::SetField(self->fWholeFileScanNames, whole.get());
  // The new names are in place before the clear, so handlers that run during it already see them.
  return IVt(self)->Clear(self);
}

// The teardown: one unlimited write pass, the registrations withdrawn, then the
// companions destroyed.  The merged-record cache is destroyed last: until then its
// class-wide handlers keep it, and its records, alive.  A cache whose construction
// failed early has None in the fields it did not reach; those steps are skipped.  A
// write pass that fails (a database gone read-only or damaged, whose first failure the
// operation that met it has raised already) leaves the rest of the teardown to run: it
// is told in one line, the records it could not write being lost with the cache.
PyObject* Impl_destroy_impl(Impl* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  const auto* vt = IVt(self);
  // Fails for a cache whose construction stopped before _fPerFileDict was made, where the field
  // holds None. The write pass would raise there.
  if (PyDict_Check(self->_fPerFileDict)) {
    Ref written(vt->base.WriteToDatabase(&self->base, nullptr));
    if (!written) {
      // KeyboardInterrupt and SystemExit are not subclasses of Exception and go on to the caller,
      // which ends the teardown early. Other failures are turned into the log line below.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
      Ref exc(PyErr_GetRaisedException());
      Ref text(PyObject_Str(exc.get()));
      if (!text) return nullptr;
      Ref msg(PyUnicode_FromString("Records left unwritten at the cache's end: %s"));
      if (!msg) return nullptr;
      Ref args(PyTuple_Pack(1, text.get()));
      if (!args || CriticalLog(msg.get(), args.get()) < 0) return nullptr;
    }
  }
  // Both idle callbacks are withdrawn after the write, which runs Python code and could have
  // scheduled one. A callback left behind would be a bound method of a destroyed cache.
  if (RemoveRegistration(self->_CInfoCacheImpl__fIdleCallbackTag, N.idle_remove) < 0 ||
      RemoveRegistration(self->_fWriteToDatabaseIdleTag, N.idle_remove) < 0) {
    return nullptr;
  }
  // The write pass has cancelled the timeout already if it ran, but it is skipped for a half-built
  // cache, and code run during it may have set a new one.
  Ref cancelled(vt->_CancelWriteToDatabaseTimeout(self));
  if (!cancelled) return nullptr;
  for (PyObject* companion : {self->_fCrossFileData, self->_fSerializedStore,
                              self->_fMergedInfoCache}) {
    if (companion == Py_None) continue;
    // Held across the call, because destroying a companion runs code that may change the cache's
    // field.
    Ref keep = Ref::borrow(companion);
    Ref r(PyObject_CallMethodNoArgs(companion, N.destroy));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Impl_SetDerivedRefinementMarkPolicy(CInfoCache* cache, PyObject* policy) {
  // The Python form checks the type as well, but C callers come in through the table without that
  // check. None is accepted and leaves the cache without a policy object.
  if (policy != Py_None && !PyObject_TypeCheck(policy, &gDerivedRefinementPolicyType)) {
    extkit::RaiseCannotConvert(policy, "CDerivedRefinementPolicy");
    return nullptr;
  }
  extkit::SetField(reinterpret_cast<Impl*>(cache)->_fDerivedRefinementMarkPolicy, policy);
  Py_RETURN_NONE;
}

// A primary key is one whose scanned scope equals the scope it is for and whose scan name is the
// first of the scan names. The answer is 1 or 0, or -2 with an exception.
int Impl_IsPrimaryKey(Impl* self, PyObject* key) {
  if (!PyObject_TypeCheck(key, &gScopeRecKeyType)) {
    extkit::RaiseCannotConvert(key, "CScopeRecKey");
    return -2;
  }
  auto* k = reinterpret_cast<CScopeRecKey*>(key);
  Ref keep = Ref::borrow(key);
  // The comparisons run Python code, hence the reference held on the key. The scan name is
  // compared only when the scopes are equal.
  const int same_scope = PyObject_RichCompareBool(k->scanned_scope, k->for_scope, Py_EQ);
  if (same_scope <= 0) return same_scope < 0 ? -2 : 0;
  Ref primary(CachePrimaryScanName(self));
  if (!primary) return -2;
  const int same_scan = PyObject_RichCompareBool(k->scan_name, primary.get(), Py_EQ);
  return same_scan < 0 ? -2 : same_scan;
}

PyObject* Impl_DbgGetPerFileDict(Impl* self) { return Py_NewRef(self->_fPerFileDict); }
PyObject* Impl_DbgGetCrossFileData(Impl* self) { return Py_NewRef(self->_fCrossFileData); }

// ---------------------------------------------------------------------------
// The table: the entries built here, typed stubs for the rest.


CInfoCacheImpl_vtab gImplVtab = {
    .base =
        {
            .base = {},
            .GetDiskMTime = Impl_GetDiskMTime,
            .AddScopeRec = Impl_AddScopeRec,
            .AddScopeRecListForSingleScan = Impl_AddScopeRecListForSingleScan,
            .GetDiskModTimeUsed = Impl_GetDiskModTimeUsed,
            .GetScopeRec = Impl_GetScopeRec,
            .GetPrimaryScopeRec = Impl_GetPrimaryScopeRec,
            .CountScopeRecRecords = Impl_CountScopeRecRecords,
            .SetDerivedRefinementMarkPolicy = Impl_SetDerivedRefinementMarkPolicy,
            .WriteToDatabase = Impl_WriteToDatabase,
            .ScheduleWriteToDatabase = Impl_ScheduleWriteToDatabase,
            .FinishedWithScans = Impl_FinishedWithScans,
            .Trim = Impl_Trim,
            .BeginDeferScopesModified = Impl_BeginDeferScopesModified,
            .FlushScopesModified = Impl_FlushScopesModified,
        },
    ._destroy_impl = Impl_destroy_impl,
    ._CInfoCacheImpl__CB_ImportResolutionChanged = Impl_CB_ImportResolutionChanged,
    ._CInfoCacheImpl__CB_ScopesChanged = Impl_CB_ScopesChanged,
    ._CInfoCacheImpl__CB_SavableSavePoint = Impl_CB_SavableSavePoint,
    ._CInfoCacheImpl__CB_ExternalChanges = Impl_CB_ExternalChanges,
    ._CInfoCacheImpl__CB_NeedsScanKeysUpdated = Impl_CB_NeedsScanKeysUpdated,
    ._DbgGetPerFileDict = Impl_DbgGetPerFileDict,
    ._DbgGetCrossFileData = Impl_DbgGetCrossFileData,
    .MaybeDiscardPerFile = Impl_MaybeDiscardPerFile,
    ._CInfoCacheImpl__IsProjectGone = Impl_IsProjectGone,
    ._CInfoCacheImpl__NoteDeadProjectData = Impl_NoteDeadProjectData,
    ._CInfoCacheImpl__PurgeDeadProjectData = Impl_PurgeDeadProjectData,
    ._GetPerFile = Impl_GetPerFile,
    .SetScanNames = Impl_SetScanNames,
    ._GetInfoListToMerge = Impl_GetInfoListToMerge,
    ._GetInfoDictForScope = Impl_GetInfoDictForScope,
    ._CountInfoRecordsForLoc = Impl_CountInfoRecordsForLoc,
    ._IsPrimaryKey = Impl_IsPrimaryKey,
    .GetMultipleScopeRecs = Impl_GetMultipleScopeRecs,
    .GetAllScopeNames = Impl_GetAllScopeNames,
    ._GetSecondaryFiles = Impl_GetSecondaryFiles,
    ._AddPrimaryFileToChangedDict = Impl_AddPrimaryFileToChangedDict,
    ._EmitScopesModified = Impl_EmitScopesModified,
    ._AddDepKeysToNeedsScan = Impl_AddDepKeysToNeedsScan,
    ._EmitNeedsScanAdded = Impl_EmitNeedsScanAdded,
    ._MaybeInvalidateDependantScans = Impl_MaybeInvalidateDependantScans,
    ._MethodStoreSkipsInstanceDeps = Impl_MethodStoreSkipsInstanceDeps,
    ._ScheduleArgRefreshScan = Impl_ScheduleArgRefreshScan,
    ._WritePerFileToDatabase = Impl_WritePerFileToDatabase,
    .GetScansDoneForMultipleFiles = Impl_GetScansDoneForMultipleFiles,
    .SetEOLBlindChecksum = Impl_SetEOLBlindChecksum,
    .ChangeScansDone = Impl_ChangeScansDone,
    .GetAllImports = Impl_GetAllImports,
    ._CInfoCacheImpl__GetAllInMemoryImports = Impl_GetAllInMemoryImports,
    .GetAllClasses = Impl_GetAllClasses,
    ._CInfoCacheImpl__GetAllInMemoryClasses = Impl_GetAllInMemoryClasses,
    .Clear = Impl_Clear,
    .ClearFiles = Impl_ClearFiles,
    ._PrintCacheUse = Impl_PrintCacheUse,
    ._CInfoCacheImpl__DiscardScopeRec = Impl_DiscardScopeRec,
    ._AddInstanceScopesToDiscard = Impl_AddInstanceScopesToDiscard,
    ._ScheduleIdle = Impl_ScheduleIdle,
    ._DoIdle = Impl_DoIdle,
    ._ScheduleWriteToDatabaseTimeout = Impl_ScheduleWriteToDatabaseTimeout,
    ._CancelWriteToDatabaseTimeout = Impl_CancelWriteToDatabaseTimeout,
    ._CB_WriteToDatabaseTimeout = Impl_CB_WriteToDatabaseTimeout,
    ._CB_ExternalDatabaseChanged = Impl_CB_ExternalDatabaseChanged,
};

using ImplSlots = destroyable::DerivedFields<
    &gInfoCacheImplType, &Impl::fScanNames, &Impl::fWholeFileScanNames, &Impl::fLocCache,
    &Impl::_fAnaMgr, &Impl::fSavableMgr, &Impl::fCacheMgr, &Impl::_fPerFileDict,
    &Impl::_fCrossFileData, &Impl::_fSerializedStore, &Impl::_CInfoCacheImpl__fLiveProjectLocs,
    &Impl::_CInfoCacheImpl__fDeadProjectLocs, &Impl::_CInfoCacheImpl__fLocsWithDeadProjectData,
    &Impl::_fMergedInfoCache, &Impl::_CInfoCacheImpl__fSecondaryFiles,
    &Impl::_fReverseSecondaryFiles, &Impl::_CInfoCacheImpl__fIdleCallbackTag,
    &Impl::_fTimeoutForWriteToDatabase, &Impl::_fWriteToDatabaseIdleTag, &Impl::fInfoSerializer,
    &Impl::fLog, &Impl::_fDerivedRefinementMarkPolicy, &Impl::_fPendingInfoChanged,
    &Impl::_fPendingIncompleteChanged>;

PyObject* Impl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // The New of the field list is given the implementation's table, so the entries reached through
  // CacheTable and IVt are the Impl_ functions directly. The type does not allow subclasses, and
  // these entries look for no Python overrides.
  return ImplSlots::New(type, args, kwds, &gImplVtab.base.base);
}

// ---------------------------------------------------------------------------
// Construction.

// cls(args...) with keyword arguments given as (name, value) pairs.
PyObject* Make(PyObject* cls, std::initializer_list<PyObject*> args,
               std::initializer_list<std::pair<PyObject*, PyObject*>> kw = {}) {
  // Holds the positional arguments followed by the keyword values, eight at most in total.
  PyObject* argv[8];
  size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  Ref kwnames;
  if (kw.size()) {
    kwnames.reset(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    if (!kwnames) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [name, value] : kw) {
      // The tuple takes over a reference, so the borrowed name gets a new one first. The index has
      // moved on by the time the value is placed, hence the minus one: for the merged cache n is 2
      // and i becomes 1, so Py_True lands in argv[2].
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(name));
      argv[n + static_cast<size_t>(i) - 1] = value;
    }
  }
  // Just the positional arguments are counted. Without keywords kwnames is null, which vectorcall
  // reads as none.
  return PyObject_Vectorcall(cls, argv, args.size(), kwnames.get());
}

PyObject* ClassConstant(PyObject* self, PyObject* name) { return PyObject_GetAttr(self, name); }

// handler_source.<method>(signal, self.<handler>[, self]) for a while-alive connection.
int ConnectWhileAlive(Impl* self, PyObject* source, PyObject* method, PyObject* signal,
                      PyObject* handler) {
  Ref r(PyObject_CallMethodObjArgs(source, method, signal, handler, Obj(self), nullptr));
  return r ? 0 : -1;
}

// Has to remain the last construction step. From the first connection on a signal can call a
// handler, and the handlers rely on the store, the entries and the other fields being in place.
int MakeConnections(Impl* self) {
  Ref analysis(PyImport_ImportModule("pysource.analysis"));
  if (!analysis) return -1;
  Ref managerimpl(PyImport_ImportModule("pysource.managerimpl"));
  if (!managerimpl) return -1;
  Ref ana_cls(PyObject_GetAttr(analysis.get(), N.CPySourceAnalysis));
  if (!ana_cls) return -1;
  Ref scopes_changed(BoundMethod(self, N.cb_scopes_changed));
  if (!scopes_changed || ConnectWhileAlive(self, ana_cls.get(), N.class_connect_while_alive,
                                           N.scope_logicals_modified, scopes_changed.get()) < 0) {
    return -1;
  }
  Ref factory_cls(PyObject_GetAttr(managerimpl.get(), N.CAnalysisFactory));
  if (!factory_cls) return -1;
  Ref import_changed(BoundMethod(self, N.cb_import_resolution));
  if (!import_changed) return -1;
  // The import-resolution handler takes no arguments, while a signal brings some. The wrapper from
  // the timeout module stands between them; the other handlers are connected directly.
  Ref no_arg(ModuleGlobalAttr(N.timeout, N.NoArgCallback));
  if (!no_arg) return -1;
  Ref wrapped(PyObject_CallOneArg(no_arg.get(), import_changed.get()));
  if (!wrapped || ConnectWhileAlive(self, factory_cls.get(), N.class_connect_while_alive,
                                    N.import_resolution_changed, wrapped.get()) < 0) {
    return -1;
  }
  Ref savable_mod(ModuleGlobalAttr(N.zirkutils, N.savable));
  if (!savable_mod) return -1;
  Ref savable_cls(PyObject_GetAttr(savable_mod.get(), N.CSavable));
  if (!savable_cls) return -1;
  Ref save_point(BoundMethod(self, N.cb_save_point));
  if (!save_point || ConnectWhileAlive(self, savable_cls.get(), N.class_connect_while_alive,
                                       N.save_point, save_point.get()) < 0) {
    return -1;
  }
  Ref external(BoundMethod(self, N.cb_external_changes));
  Ref savable_mgr = Ref::borrow(self->fSavableMgr);
  if (!external || ConnectWhileAlive(self, savable_mgr.get(), N.connect_while_alive,
                                     N.external_files_changed, external.get()) < 0) {
    return -1;
  }
  // Connected to the database object that the manager has now, and to that object alone.
  Ref db(AnalysisDb(self));
  if (!db) return -1;
  Ref db_changed(BoundMethod(self, N.cb_external_db));
  if (!db_changed) return -1;
  return ConnectWhileAlive(self, db.get(), N.connect_while_alive, N.external_db_contents_changed,
                           db_changed.get());
}

// The construction steps after the interface's initialization.
int InitSteps(PyObject* o, PyObject** a) {
  Impl* self = AsImpl(o);
  int priority;
  // The array `a` holds the constructor's arguments in order: the analysis manager, the location
  // cache and the write priority. The priority must fit a C int, since it is kept as one and
  // turned back into a Python int for idle_add.
  if (!extkit::ToSignedAs<int>(a[2], "int", &priority)) return -1;
  self->_fWriteToDatabaseIdlePriority = priority;
  extkit::SetField(self->_fDerivedRefinementMarkPolicy, Py_None);
  self->_fDeferScopesModifiedDepth = 0;
  extkit::SetField(self->_fPendingInfoChanged, Py_None);
  extkit::SetField(self->_fPendingIncompleteChanged, Py_None);
  PyTypeObject* memo = sharedlayouts::gBound.place_memo.type;
  // The location cache may be None. Another object must be of the shared memo type, or
  // construction fails before any companion exists.
  if (a[1] != Py_None && !PyObject_TypeCheck(a[1], memo)) {
    extkit::RaiseCannotConvert(a[1], memo->tp_name);
    return -1;
  }
  extkit::SetField(self->fLocCache, a[1]);
  Ref read_max(ClassConstant(o, N.kMaxForAllScopeRead));
  if (!read_max || !extkit::ToSignedAs<long long>(read_max.get(), "long long",
                                                  &self->_fMaxForAllScopeRead)) {
    return -1;
  }
  Ref cross_count(ClassConstant(o, N.kCrossDataScopeTrimCount));
  if (!cross_count) return -1;
  // The cross-file data receives the cache itself as its first argument, before the manager, the
  // scan names and the per-file dict are set. Its constructor therefore cannot count on those
  // fields.
  Ref cross(Make(Obj(&gCrossFileDataType), {o, cross_count.get()}));
  if (!cross) return -1;
  extkit::SetField(self->_fCrossFileData, cross.get());
  Ref keys_updated(BoundMethod(self, N.cb_needs_scan_keys));
  if (!keys_updated) return -1;
  Ref connected(PyObject_CallMethodObjArgs(cross.get(), N.connect, N.needs_scan_keys_updated,
                                           keys_updated.get(), nullptr));
  if (!connected) return -1;
  Ref store_count(ClassConstant(o, N.kSerializeRecordScopeTrimCount));
  if (!store_count) return -1;
  // The store gets the same read limit that was stored in _fMaxForAllScopeRead above, so the two
  // agree for the life of the cache.
  Ref store(Make(Obj(&gSerializedRecordStoreType), {o, store_count.get(), read_max.get()}));
  if (!store) return -1;
  extkit::SetField(self->_fSerializedStore, store.get());
  extkit::SetField(self->_fAnaMgr, a[0]);
  Ref factory(PyObject_GetAttr(a[0], N.fAnalysisFactory));
  if (!factory) return -1;
  Ref savable_mgr(PyObject_GetAttr(factory.get(), N.fSavableMgr));
  if (!savable_mgr) return -1;
  extkit::SetField(self->fSavableMgr, savable_mgr.get());
  Ref cache_mgr(PyObject_GetAttr(a[0], N.fCacheMgr));
  if (!cache_mgr) return -1;
  extkit::SetField(self->fCacheMgr, cache_mgr.get());
  // A placeholder name keeps the list non-empty, so CachePrimaryScanName has an item 0 to return
  // even before SetScanNames is called.
  Ref scan_names(Py_BuildValue("[O]", N.unset));
  if (!scan_names) return -1;
  Ref whole_names(Py_BuildValue("[O]", N.unset));
  if (!whole_names) return -1;
  extkit::SetField(self->fScanNames, scan_names.get());
  extkit::SetField(self->fWholeFileScanNames, whole_names.get());
  // Each row pairs a field with the function that makes its starting value. PyDict_New takes no
  // argument, so a lambda adapts it; PySet_New fits as it is and makes an empty set from null.
  const struct {
    PyObject** field;
    PyObject* (*make)(PyObject*);
  } kFresh[] = {
      {&self->_fPerFileDict, [](PyObject*) { return PyDict_New(); }},
      {&self->_CInfoCacheImpl__fLiveProjectLocs, PySet_New},
      {&self->_CInfoCacheImpl__fDeadProjectLocs, PySet_New},
      {&self->_CInfoCacheImpl__fLocsWithDeadProjectData, PySet_New},
      {&self->_CInfoCacheImpl__fSecondaryFiles, [](PyObject*) { return PyDict_New(); }},
  };
  for (const auto& fresh : kFresh) {
    Ref value(fresh.make(nullptr));
    if (!value) return -1;
    extkit::SetField(*fresh.field, value.get());
  }
  Ref defaultdict(ModuleGlobalAttr(N.collections, N.defaultdict));
  if (!defaultdict) return -1;
  // A defaultdict of sets: a subscript with an unknown location creates an empty set for it.
  // Impl_AddPrimaryFileToChangedDict avoids the subscript, so that mere questions do not fill the
  // dict and defeat its test for an empty one.
  Ref reverse(PyObject_CallOneArg(defaultdict.get(), Obj(&PySet_Type)));
  if (!reverse) return -1;
  extkit::SetField(self->_fReverseSecondaryFiles, reverse.get());
  Ref merged_count(ClassConstant(o, N.kMergedInfoTrimCount));
  if (!merged_count) return -1;
  Ref merged(Make(Obj(&gScopeDependantCacheType), {N.merged_name, merged_count.get()},
                  {{N.track_incomplete_changes, Py_True}}));
  if (!merged) return -1;
  extkit::SetField(self->_fMergedInfoCache, merged.get());
  // None in a tag field is what the scheduling functions read as "nothing registered"; any other
  // value would stop them from registering a callback.
  for (PyObject** tag : {&self->_CInfoCacheImpl__fIdleCallbackTag,
                         &self->_fTimeoutForWriteToDatabase, &self->_fWriteToDatabaseIdleTag}) {
    extkit::SetField(*tag, Py_None);
  }
  Ref serializer(PyObject_CallNoArgs(Obj(gImp.serializer.type)));
  if (!serializer) return -1;
  extkit::SetField(self->fInfoSerializer, serializer.get());
  Ref log(PyObject_CallOneArg(Obj(quickget::gShared.logger.type), N.InfoCache));
  if (!log) return -1;
  extkit::SetField(self->fLog, log.get());
  return MakeConnections(self);
}

// A construction that fails part-way destroys the half-built cache: its connections
// made so far would otherwise hold it, and its companions, for ever.
int ImplInit(Impl* self, PyObject* ana_mgr, PyObject* loc_cache, PyObject* write_idle_priority) {
  PyObject* o = Obj(self);
  // If this first step fails, nothing of the implementation has been set up, so there is nothing
  // to destroy and the exception goes straight out.
  if (InfoCacheInit(&self->base) < 0) return -1;
  PyObject* a[] = {ana_mgr, loc_cache, write_idle_priority};
  if (InitSteps(o, a) == 0) return 0;
  // The original exception is set aside because destroy runs Python code and must start without
  // one pending. It is put back afterwards, so the caller sees why construction failed; an error
  // in destroy itself is reported as unraisable.
  PyObject* exc = PyErr_GetRaisedException();
  Ref destroyed(PyObject_CallMethodNoArgs(o, N.destroy));
  if (!destroyed) PyErr_WriteUnraisable(o);
  PyErr_SetRaisedException(exc);
  return -1;
}

using ImplInitForm = extkit::Method<ImplInit, "__init__", extkit::AsNone, extkit::Arg<"ana_mgr">,
                                    extkit::Arg<"loc_cache">, extkit::Arg<"write_idle_priority">>;

// ---------------------------------------------------------------------------
// The Python forms of the implementation's own operations.


// The idle write slice: True while entries may remain unwritten.
PyObject* CB_WriteToDatabaseSlice(Impl* cache) {
  const int destroyed = IsDestroyed(cache);
  // With debug checks in force, a call on a destroyed cache raises. Without them the next line
  // returns False, and nothing is written.
  if (!extkit::DebugCheck(!destroyed)) return nullptr;
  if (destroyed) Py_RETURN_FALSE;
  WriteToDatabaseArgs opt;
  opt.n = 2;
  Ref slice(ModuleGlobal(N.kWriteToDatabaseTimeSlice));
  if (!slice) return nullptr;
  opt.max_time = slice.get();
  Ref more(IVt(cache)->base.WriteToDatabase(&cache->base, &opt));
  // Three outcomes: 1 when the time ran out and the callback is to stay registered, 0 when the
  // pass is complete, -1 when the write or the truth test raised.
  const int t = more ? PyObject_IsTrue(more.get()) : -1;
  if (t > 0) Py_RETURN_TRUE;
  // The main loop drops a slice that raises as well as one that ends: without the tag
  // the next write is scheduled again.
  extkit::SetField(cache->_fWriteToDatabaseIdleTag, Py_None);
  if (t < 0) return nullptr;
  Py_RETURN_FALSE;
}

// The housekeeping callback; the class holds it wrapped in log_exceptions(False).
PyObject* CB_OnIdle(Impl* cache) {
  const int destroyed = IsDestroyed(cache);
  if (!extkit::DebugCheck(!destroyed)) return nullptr;
  if (destroyed) Py_RETURN_NONE;
  // The callback runs once for each registration, so its tag is dropped first. Later requests can
  // then register a new one even if the housekeeping raises.
  extkit::SetField(cache->_CInfoCacheImpl__fIdleCallbackTag, Py_None);
  Ref r(IVt(cache)->_DoIdle(cache));
  return r ? Py_NewRef(Py_None) : nullptr;
}

// The implementation's own operations, after the interface's.
const PyMethodDef kImplOwnMethods[] = {
    Method<Impl_destroy_impl, "_destroy_impl", Entries>::Def(),
    Method<Impl_CB_ImportResolutionChanged, "_CInfoCacheImpl__CB_ImportResolutionChanged",
           Entries>::Def(),
    Method<Impl_CB_ScopesChanged, "_CInfoCacheImpl__CB_ScopesChanged", Entries, Arg<"ana">,
           Arg<"scopes">>::Def(),
    Method<Impl_CB_SavableSavePoint, "_CInfoCacheImpl__CB_SavableSavePoint", Entries,
           Arg<"savable">, Arg<"not_modified">>::Def(),
    Method<Impl_CB_ExternalChanges, "_CInfoCacheImpl__CB_ExternalChanges", Entries,
           Arg<"s_mgr">, Arg<"locs_changed">>::Def(),
    Method<Impl_CB_NeedsScanKeysUpdated, "_CInfoCacheImpl__CB_NeedsScanKeysUpdated", Entries,
           Arg<"cross_data">, Arg<"added_set">, Arg<"removed_set">>::Def(),
    Method<Impl_DbgGetPerFileDict, "_DbgGetPerFileDict", Entries>::Def(),
    Method<Impl_DbgGetCrossFileData, "_DbgGetCrossFileData", Entries>::Def(),
    Method<Impl_MaybeDiscardPerFile, "MaybeDiscardPerFile", Entries, Arg<"loc">>::Def(),
    Method<Impl_IsProjectGone, "_CInfoCacheImpl__IsProjectGone", AsBool, Arg<"db">,
           Arg<"project_loc">>::Def(),
    Method<Impl_PurgeDeadProjectData, "_CInfoCacheImpl__PurgeDeadProjectData", Entries>::Def(),
    Method<Impl_GetPerFile, "_GetPerFile", Entries, Arg<"loc">, Arg<"create", Truth>>::Def(),
    Method<Impl_SetScanNames, "SetScanNames", Entries, Arg<"scan_names">,
           Opt<"whole_file_scan_names", Object, extkit::kNone>>::Def(
        "SetScanNames(scan_names, whole_file_scan_names=None): the scan names in use (the "
        "first is the primary scan); a change clears the cache."),
    Method<InfoListToMergeForm, "_GetInfoListToMerge", Entries, Arg<"scope", ScopeOrNone>,
           Arg<"all_scopes_seen", SetOrNone>, Arg<"needs_scan_set", SetOrNone>>::Def(),
    Method<InfoDictForScopeForm, "_GetInfoDictForScope", Entries, Arg<"scope", ScopeOrNone>,
           Arg<"needs_scan_set", SetOrNone>, Arg<"all_scopes_seen", SetOrNone>>::Def(),
    Method<CountInfoRecordsForLocForm, "_CountInfoRecordsForLoc", extkit::AsInt<Py_ssize_t>,
           Arg<"loc">, Arg<"scope">, Arg<"merge_secondary", Truth>>::Def(),
    Method<Impl_IsPrimaryKey, "_IsPrimaryKey", AsBool,
           Arg<"key", extkit::InstanceOf<&gScopeRecKeyType>>>::Def(),
    Method<Impl_GetMultipleScopeRecs, "GetMultipleScopeRecs", Entries, Arg<"loc">,
           Arg<"scope_seq">, Opt<"merge_secondary", Truth, 1>>::Def(),
    Method<Impl_GetAllScopeNames, "GetAllScopeNames", Entries, Arg<"loc">,
           Opt<"include_inst_scopes", Truth, 0>, Opt<"include_secondary_files", Truth, 0>>::Def(),
    Method<Impl_GetSecondaryFiles, "_GetSecondaryFiles", Entries, Arg<"loc">>::Def(),
    Method<Impl_AddPrimaryFileToChangedDict, "_AddPrimaryFileToChangedDict", Entries,
           Arg<"changed", DictOrNone>>::Def(),
    Method<Impl_EmitScopesModified, "_EmitScopesModified", Entries,
           Arg<"info_changed_dict", DictOrNone>,
           Opt<"incomplete_changed_dict", DictOrNone, extkit::kNone>>::Def(),
    Method<Impl_AddDepKeysToNeedsScan, "_AddDepKeysToNeedsScan", Entries, Arg<"dep_keys">,
           Opt<"needs_scan", Object, extkit::kNone>, Opt<"priority", Object, extkit::kNone>,
           Opt<"emit_needs_scan_added", Truth, 1>>::Def(),
    Method<Impl_EmitNeedsScanAdded, "_EmitNeedsScanAdded", Entries, Arg<"scan_key_set">,
           Arg<"whole_files_set">, Opt<"priority", Object, extkit::kNone>>::Def(),
    Method<Impl_MaybeInvalidateDependantScans, "_MaybeInvalidateDependantScans", Entries,
           Arg<"added_info">, Arg<"dep_keys">, Arg<"needs_scan">>::Def(),
    Method<Impl_MethodStoreSkipsInstanceDeps, "_MethodStoreSkipsInstanceDeps", AsBool,
           Arg<"added_info">>::Def(),
    Method<Impl_ScheduleArgRefreshScan, "_ScheduleArgRefreshScan", Entries, Arg<"added_info">,
           Arg<"needs_scan">>::Def(),
    Method<Impl_WritePerFileToDatabase, "_WritePerFileToDatabase", Entries,
           Arg<"per_file", PerFile<true>>>::Def(),
    Method<Impl_GetScansDoneForMultipleFiles, "GetScansDoneForMultipleFiles", Entries,
           Arg<"loc_mtime_dict">>::Def(),
    Method<Impl_SetEOLBlindChecksum, "SetEOLBlindChecksum", Entries, Arg<"loc">, Arg<"checksum">,
           Arg<"mtime">>::Def(),
    Method<Impl_ChangeScansDone, "ChangeScansDone", Entries, Arg<"loc">, Arg<"scan_name">,
           Arg<"done", Truth>, Opt<"mtime", Object, extkit::kNone>>::Def(),
    Method<Impl_GetAllImports, "GetAllImports", Entries, Arg<"loc_seq">>::Def(),
    Method<Impl_GetAllInMemoryImports, "_CInfoCacheImpl__GetAllInMemoryImports", Entries,
           Arg<"per_file", PerFile<true>>>::Def(),
    Method<Impl_GetAllClasses, "GetAllClasses", Entries, Arg<"loc_seq">>::Def(),
    Method<Impl_GetAllInMemoryClasses, "_CInfoCacheImpl__GetAllInMemoryClasses", Entries,
           Arg<"per_file", PerFile<false>>>::Def(),
    Method<Impl_Clear, "Clear", Entries>::Def("Clear in memory data; does not save any data"),
    Method<Impl_ClearFiles, "ClearFiles", Entries, Arg<"loc_seq">, Arg<"clear_db", Truth>>::Def(
        "ClearFiles(loc_seq, clear_db): drops what is held in memory for the files; with "
        "clear_db their database rows too."),
    Method<Impl_PrintCacheUse, "_PrintCacheUse", Entries, Opt<"output", Object, extkit::kNone>>::Def(),
    Method<Impl_DiscardScopeRec, "_CInfoCacheImpl__DiscardScopeRec", Entries, Arg<"per_file">,
           Arg<"scope_name_seq">, Arg<"scopes_changed", Truth>,
           Arg<"remove_if_empty", Truth>>::Def(),
    Method<Impl_AddInstanceScopesToDiscard, "_AddInstanceScopesToDiscard", Entries,
           Arg<"scope_name_list">>::Def(),
    Method<Impl_ScheduleIdle, "_ScheduleIdle", Entries>::Def(),
    Method<Impl_DoIdle, "_DoIdle", Entries>::Def(),
    Method<Impl_ScheduleWriteToDatabaseTimeout, "_ScheduleWriteToDatabaseTimeout",
           Entries>::Def(),
    Method<Impl_CancelWriteToDatabaseTimeout, "_CancelWriteToDatabaseTimeout", Entries>::Def(),
    Method<Impl_CB_WriteToDatabaseTimeout, "_CB_WriteToDatabaseTimeout", Entries>::Def(),
    Method<Impl_CB_ExternalDatabaseChanged, "_CB_ExternalDatabaseChanged", Entries, Arg<"db">,
           Arg<"changed_loc_set">>::Def(),
    Method<CB_WriteToDatabaseSlice, "_CB_WriteToDatabaseSlice", Entries>::Def(),
    Method<CB_OnIdle, "_CB_OnIdle", Entries>::Def(),
    Method<AddDependentsToChangedDict, "disable_AddDependentsToChangedDict", Entries,
           Arg<"changed">, Arg<"dep_key_dict">>::Def(),
    EXTKIT_PICKLING_REFUSED,
};

// The interface's operations appear again in the implementation's own table with bodies that run
// the table entries, and so hide the inherited forms that raise NotImplementedError.
auto gImplMethods = JoinRows(Operations<true>::Rows(), std::to_array(kImplOwnMethods));

// Py_T_OBJECT_EX raises AttributeError for a null field instead of returning None, and Py_READONLY
// keeps Python code from replacing the field behind the C code, which relies on its type in many
// places.
#define SCOPEREC_FIELD(name) {#name, Py_T_OBJECT_EX, offsetof(Impl, name), Py_READONLY, nullptr}
PyMemberDef gImplMembers[] = {
    SCOPEREC_FIELD(fScanNames),
    SCOPEREC_FIELD(fWholeFileScanNames),
    SCOPEREC_FIELD(fLocCache),
    {"_fMaxForAllScopeRead", Py_T_LONGLONG, offsetof(Impl, _fMaxForAllScopeRead), Py_READONLY,
     nullptr},
    SCOPEREC_FIELD(_fAnaMgr),
    SCOPEREC_FIELD(fSavableMgr),
    SCOPEREC_FIELD(fCacheMgr),
    SCOPEREC_FIELD(_fPerFileDict),
    SCOPEREC_FIELD(_fCrossFileData),
    SCOPEREC_FIELD(_fSerializedStore),
    SCOPEREC_FIELD(_CInfoCacheImpl__fLiveProjectLocs),
    SCOPEREC_FIELD(_CInfoCacheImpl__fDeadProjectLocs),
    SCOPEREC_FIELD(_CInfoCacheImpl__fLocsWithDeadProjectData),
    SCOPEREC_FIELD(_fMergedInfoCache),
    SCOPEREC_FIELD(_CInfoCacheImpl__fSecondaryFiles),
    SCOPEREC_FIELD(_fReverseSecondaryFiles),
    SCOPEREC_FIELD(_CInfoCacheImpl__fIdleCallbackTag),
    SCOPEREC_FIELD(_fTimeoutForWriteToDatabase),
    SCOPEREC_FIELD(_fWriteToDatabaseIdleTag),
    {"_fWriteToDatabaseIdlePriority", Py_T_INT, offsetof(Impl, _fWriteToDatabaseIdlePriority),
     Py_READONLY, nullptr},
    SCOPEREC_FIELD(fInfoSerializer),
    SCOPEREC_FIELD(fLog),
    SCOPEREC_FIELD(_fDerivedRefinementMarkPolicy),
    {"_fDeferScopesModifiedDepth", Py_T_INT, offsetof(Impl, _fDeferScopesModifiedDepth),
     Py_READONLY, nullptr},
    SCOPEREC_FIELD(_fPendingInfoChanged),
    SCOPEREC_FIELD(_fPendingIncompleteChanged),
    {nullptr, 0, 0, 0, nullptr}};
#undef SCOPEREC_FIELD

int InternCacheNames() {
  // Each row ties a slot of N to its text. Signal names are spelled with hyphens and the callbacks
  // by their mangled method names, so a changed method name in kImplOwnMethods needs the same
  // change here.
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.emit, "emit"},
      {&N.connect, "connect"},
      {&N.connect_while_alive, "connect_while_alive"},
      {&N.class_connect_while_alive, "class_connect_while_alive"},
      {&N.destroy, "destroy"},
      {&N.Clear, "Clear"},
      {&N.Trim, "Trim"},
      {&N.timeout, "timeout"},
      {&N.idle_add, "idle_add"},
      {&N.idle_remove, "idle_remove"},
      {&N.timeout_add, "timeout_add"},
      {&N.timeout_remove, "timeout_remove"},
      {&N.priority, "priority"},
      {&N.PRIORITY_LOW_IDLE, "PRIORITY_LOW_IDLE"},
      {&N.NoArgCallback, "NoArgCallback"},
      {&N.callutils, "callutils"},
      {&N.log_exceptions, "log_exceptions"},
      {&N.collections, "collections"},
      {&N.defaultdict, "defaultdict"},
      {&N.analysisdb, "analysisdb"},
      {&N.kNoProjectLocation, "kNoProjectLocation"},
      {&N.fProjectLoc, "fProjectLoc"},
      {&N.DoesResourceExist, "DoesResourceExist"},
      {&N.DeleteProjectDataForFiles, "DeleteProjectDataForFiles"},
      {&N.fAnalysisDb, "fAnalysisDb"},
      {&N.fAnalysisFactory, "fAnalysisFactory"},
      {&N.fSavableMgr, "fSavableMgr"},
      {&N.fCacheMgr, "fCacheMgr"},
      {&N.analysis, "analysis"},
      {&N.managerimpl, "managerimpl"},
      {&N.CPySourceAnalysis, "CPySourceAnalysis"},
      {&N.CAnalysisFactory, "CAnalysisFactory"},
      {&N.zirkutils, "zirkutils"},
      {&N.savable, "savable"},
      {&N.CSavable, "CSavable"},
      {&N.kWriteToDatabaseTimeSlice, "kWriteToDatabaseTimeSlice"},
      {&N.sys, "sys"},
      {&N.stdout, "stdout"},
      {&N.print, "print"},
      {&N.file, "file"},
      {&N.values, "values"},
      {&N.scopes_modified, "scopes-modified"},
      {&N.needs_scan_added, "needs-scan-added"},
      {&N.needs_scan_keys_updated, "needs-scan-keys-updated"},
      {&N.scope_logicals_modified, "scope-logicals-modified"},
      {&N.import_resolution_changed, "import-resolution-changed"},
      {&N.save_point, "save-point"},
      {&N.external_files_changed, "external-files-changed"},
      {&N.external_db_contents_changed, "external-db-contents-changed"},
      {&N.cb_needs_scan_keys, "_CInfoCacheImpl__CB_NeedsScanKeysUpdated"},
      {&N.cb_scopes_changed, "_CInfoCacheImpl__CB_ScopesChanged"},
      {&N.cb_import_resolution, "_CInfoCacheImpl__CB_ImportResolutionChanged"},
      {&N.cb_save_point, "_CInfoCacheImpl__CB_SavableSavePoint"},
      {&N.cb_external_changes, "_CInfoCacheImpl__CB_ExternalChanges"},
      {&N.cb_external_db, "_CB_ExternalDatabaseChanged"},
      {&N.cb_write_slice, "_CB_WriteToDatabaseSlice"},
      {&N.cb_write_timeout, "_CB_WriteToDatabaseTimeout"},
      {&N.cb_on_idle, "_CB_OnIdle"},
      {&N.star, "*"},
      {&N.clear_log, "CInfoCache.Clear() called"},
      {&N.cache_use, " _fMergedInfoCache size: "},
      {&N.kMaxForAllScopeRead, "kMaxForAllScopeRead"},
      {&N.kCrossDataScopeTrimCount, "kCrossDataScopeTrimCount"},
      {&N.kSerializeRecordScopeTrimCount, "kSerializeRecordScopeTrimCount"},
      {&N.kMergedInfoTrimCount, "kMergedInfoTrimCount"},
      {&N.merged_name, "_fMergedInfoCache"},
      {&N.track_incomplete_changes, "track_incomplete_changes"},
      {&N.unset, ":unset"},
      {&N.InfoCache, "InfoCache"},
  };
  if (extkit::InternAll(table) < 0) return -1;
  for (int i = 0; i < kOpCount; ++i) {
    // The old value is released when the slot is refilled, so running this a second time leaks
    // nothing.
    Py_XSETREF(gOpNames[i], PyUnicode_InternFromString(gInfoCacheMethods[i].ml_name));
    if (!gOpNames[i]) return -1;
  }
  for (int i = 0; i < 2; ++i) {
    Py_XSETREF(gPolicyNames[i], PyUnicode_InternFromString(gPolicyMethods[i].ml_name));
    if (!gPolicyNames[i]) return -1;
  }
  return 0;
}

}  // namespace

PyObject* CachePrimaryScanName(Impl* self) {
  // Returns a new reference, or null with an exception. The list is held during the access because
  // SetScanNames can put another one in the field.
  Ref names = Ref::borrow(self->fScanNames);
  return PySequence_GetItem(names.get(), 0);
}

bool CacheLogOn(Impl* self) {
  // The exact type is needed for the cast that follows. A logger without an output file counts as
  // off.
  return Py_IS_TYPE(self->fLog, quickget::gShared.logger.type) &&
         reinterpret_cast<quickget::CLogger*>(self->fLog)->fOutputFile != Py_None;
}

int CacheLog(Impl* self, PyObject* fmt, std::initializer_list<PyObject*> items) {
  // When logging is off the call ends here, before a tuple is built, so callers need not test for
  // themselves.
  if (!CacheLogOn(self)) return 0;
  Ref logger = Ref::borrow(self->fLog);
  Ref args(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!args) return -1;
  Py_ssize_t i = 0;
  // The tuple owns its items, so each borrowed item gets a reference of its own.
  for (PyObject* item : items) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(item));
  quickget::LogArgs opt;
  opt.n = 1;
  opt.args = args.get();
  Ref r(quickget::Log1(reinterpret_cast<quickget::CLogger*>(logger.get()), fmt, &opt));
  return r ? 0 : -1;
}

int CacheLog(Impl* self, const char* fmt, std::initializer_list<PyObject*> items) {
  // Tested here as well as in the other overload, so that no Python string is made for a message
  // nobody will see.
  if (!CacheLogOn(self)) return 0;
  Ref text(PyUnicode_FromString(fmt));
  if (!text) return -1;
  return CacheLog(self, text.get(), items);
}

PyObject* HeldEntry(Impl* self, PyObject* loc) {
  PyObject* found = LookupEntry(self, loc);
  // Callers cast the result to Entry, so a value of another type is turned into an error here.
  // None passes through and means that no entry is held.
  if (found && found != Py_None && !PyObject_TypeCheck(found, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(found, "_CPerFileEntry");
    Py_CLEAR(found);
  }
  return found;
}

PyMethodDef gCacheFunctions[] = {
    extkit::Function<AddToChangedDict, "_AddToChangedDict", extkit::AsNone,
                     extkit::Arg<"changed_dict">, extkit::Arg<"loc">, extkit::Arg<"scope">>::Def(
        "_AddToChangedDict(changed_dict, loc, scope): adds the scope name under loc."),
    extkit::Function<MergeChangedDict, "_MergeChangedDict", extkit::AsNone, extkit::Arg<"dest">,
                     extkit::Arg<"src">>::Def(
        "_MergeChangedDict(dest, src): merges copies of src's sets into dest."),
    extkit::Function<AddToNeedsScan, "_AddToNeedsScan", extkit::AsNone,
                     extkit::Arg<"needs_scan_set", AnySet>, extkit::Arg<"scope">,
                     extkit::Arg<"scan_name">, extkit::Arg<"all_scopes_seen", AnySet>>::Def(
        "_AddToNeedsScan(needs_scan_set, scope, scan_name, all_scopes_seen)"),
    extkit::Function<CriticalLogForm, "CriticalLog", extkit::AsNone, extkit::Arg<"msg">,
                     extkit::Rest<"args">>::Def(),
    extkit::kEndMethods};

int PublishInfoCacheClasses(PyObject* m) {
  // The names come first: the override lookups and the wiring use them, and a missing one would be
  // a null pointer passed to the Python API.
  if (InternCacheNames() < 0 || InternReadNames() < 0 || InternChangeNames() < 0) return -1;
  PyTypeObject& policy = gDerivedRefinementPolicyType;
  policy.tp_new = Policy_new;
  policy.tp_dealloc = Policy_dealloc;
  policy.tp_methods = gPolicyMethods;
  policy.tp_doc =
      "The policy the scope facts cache asks before it re-marks derived scans; the "
      "base class answers no to both questions.";
  if (extkit::PublishType(m, &policy, &kPolicyVtab) < 0) return -1;

  // The table has to be complete before the type is published, since its address is handed out
  // with the type.
  FillInterfaceTable(&gInfoCacheVtab);
  PyTypeObject& cache = gInfoCacheType;
  cache.tp_base = &DestroyableType();
  cache.tp_new = InfoCache_new;
  cache.tp_init = InfoCacheInitForm::Init<"CInfoCache">;
  cache.tp_dealloc = InfoCache_dealloc;
  // CPython passes these two slots down to a subtype only if it does not set the garbage
  // collection flag itself. This type sets it, so they must be filled in by hand.
  cache.tp_traverse = DestroyableType().tp_traverse;
  cache.tp_clear = DestroyableType().tp_clear;
  cache.tp_doc =
      "The scope facts cache interface: the operations by which scope facts records\n"
      "are stored, looked up, counted, written and dropped.";
  return extkit::PublishType(m, &cache, &gInfoCacheVtab);
}

int PublishInfoCacheImpl(PyObject* m) {
  // The one part of the table that its static initializer leaves empty, because the destroyable's
  // entries are known at run time only. It must be filled before the first cache is created.
  gImplVtab.base.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& impl = gInfoCacheImplType;
  // The base type is prepared in PublishInfoCacheClasses, which also interns the names, so that
  // function has to run before this one.
  impl.tp_base = &gInfoCacheType;
  impl.tp_new = Impl_new;
  impl.tp_init = ImplInitForm::Init<"__init__">;
  impl.tp_dealloc = ImplSlots::Dealloc;
  impl.tp_traverse = ImplSlots::Traverse;
  impl.tp_clear = ImplSlots::Clear;
  impl.tp_methods = gImplMethods.data();
  impl.tp_members = gImplMembers;
  impl.tp_doc =
      "CInfoCacheImpl(ana_mgr, loc_cache, write_idle_priority)\n--\n\n"
      "The scope facts cache: per-file entries, the cross-file index, the record store "
      "and the merged records, written to the analysis database in idle time.";
  return extkit::PublishType(m, &impl, &gImplVtab);
}

// The body's part: the interface's Python methods and signals, and the housekeeping
// callback wrapped in the environment's exception logger.
int AddInfoCacheBody(PyObject*) {
  // The interface's methods are added here and not through tp_methods, so the class has no
  // operations until this step has run.
  if (extkit::AddMethods(&gInfoCacheType, gInfoCacheMethods.data()) < 0) return -1;
  Ref callutils(ModuleGlobal(N.callutils));
  if (!callutils) return -1;
  Ref decorator(PyObject_CallMethodOneArg(callutils.get(), N.log_exceptions, Py_False));
  if (!decorator) return -1;
  // The method is found in the type's own dict, which is filled when the type is published. This
  // step therefore has to follow PublishInfoCacheImpl.
  PyObject* descr = PyDict_GetItemWithError(gInfoCacheImplType.tp_dict, N.cb_on_idle);  // borrowed
  if (!descr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "_CB_OnIdle");
    return -1;
  }
  Ref wrapped(PyObject_CallOneArg(decorator.get(), descr));
  // _ScheduleIdle fetches the callback as an attribute of the object, so it picks up the wrapped
  // version from here on. The C function underneath stays the same.
  if (!wrapped || PyDict_SetItem(gInfoCacheImplType.tp_dict, N.cb_on_idle, wrapped.get()) < 0) {
    return -1;
  }
  // The dict was changed directly, behind the type's back. Without this call CPython's attribute
  // cache could go on returning the unwrapped method.
  PyType_Modified(&gInfoCacheImplType);
  return 0;
}

PyTypeObject gDerivedRefinementPolicyType = extkit::StaticType(
    "pysource.scoperec.CDerivedRefinementPolicy", sizeof(CDerivedRefinementPolicy),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
// Open to Python subclasses, which is what the override lookup in the base entries serves. The
// garbage collection flag goes with the traverse and clear slots set at publishing.
PyTypeObject gInfoCacheType = extkit::StaticType(
    "pysource.scoperec.CInfoCache", sizeof(CInfoCache),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
// No base-type flag, so Python code cannot subclass it. The Impl_ entries depend on this, as they
// would not notice an overridden method.
PyTypeObject gInfoCacheImplType = extkit::StaticType(
    "pysource.scoperec.CInfoCacheImpl", sizeof(CInfoCacheImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
