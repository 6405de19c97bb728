// What the sources of pysource.scoperec share: the module's state, the entries bound
// from other modules at load, the interned names, and the classes and functions of
// the records that the start-up publishes.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "extkit/args.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/ref.h"
#include "pysource/factcodec.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace scoperec {

using extkit::Ref;

// The module's typed constants and state, read by its compiled code directly.
struct ModuleState {
  PyObject* module_dict = nullptr;  // borrowed from the module object
  PyObject* kEmptyFrozenset = nullptr;
  PyObject* _kNotSpecified = nullptr;
  PyObject* CLocalFileLocation = nullptr;
  PyObject* kDbgCacheStats = nullptr;
  PyObject* kDbgDbScopesRead = nullptr;
  double kFileDoesNotExistMtime = 0.0;
  double kFileModifiedInMemoryMtime = 0.0;
  double kFileWaitingForInspectMtime = 0.0;
  double kFileMtimeNotSpecified = 0.0;
  long kMaxInternedScopesSeen = 0;
  long kMinStaleEdgesToCompact = 0;
  long kAddDiscarded = 0, kAddUnchanged = 0, kAddChanged = 0;
  bool kLogRecordChanges = false;
  Py_ssize_t _kInvalidHashValue = 0;
};
inline ModuleState gState;

// The entries of other modules that the records call, bound at load.
struct Imported {
  textkit::Intern_fn* Intern = nullptr;
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  symrec::JoinInfoBytes_fn* JoinInfoBytes = nullptr;
  symrec::NonNestedSplit_fn* NonNestedSplit = nullptr;
  symrec::EncodeUrl_fn* EncodeUrl = nullptr;
  symrec::PrefixWithLocationAndScope_fn* PrefixWithLocationAndScope = nullptr;
  symrec::PrefixExprWithLocationAndScope_fn* PrefixExprWithLocationAndScope = nullptr;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::RemoveAllScopeIndicies_fn* RemoveAllScopeIndicies = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  placememo::GetLocCache_fn* GetLocCache = nullptr;
  factcodec::FineCursorClass cursor;
  factcodec::PerFileTokensClass per_file_tokens;
  factcodec::SerializerClass serializer;
};
inline Imported gImp;

// Names interned once at load.
struct Names {
  PyObject *IsTopLevelModule, *IsInstance, *for_scope, *scanned_scope, *loc, *name, *fUrl, *key, *type_equivs,
      *inst_type_equivs, *_domains, *_inst_domains, *incomplete, *symrec, *IsIndexedArgName,
      *kPackageDirScope, *manager, *GetAnalysisMgr, *fInfoCache, *fInfoSerializer,
      *kPrintLargeMerges, *kSignals, *get, *items, *update, *union_, *dot, *semicolon, *space,
      *empty_bytes;
};
inline Names S;

// The record classes (records.cpp).
extern PyTypeObject gScopeRecKeyType;
extern PyTypeObject gScopeRecType;
extern const CScopeRecKey_vtab kScopeRecKeyVtab;
extern const CScopeRec_vtab kScopeRecVtab;

// The cache interface class, which GetSerializedData checks (startup.cpp).
extern PyTypeObject gInfoCacheType;

// Readies the two record classes and binds them in `m`, with the module's classes.
int PublishRecordClasses(PyObject* m);
// Attaches the Python methods of CScopeRec.
int AddRecordMethods();

// The C-level entries of the records.
PyObject* ScopeRecKey(symrec::CScope* for_scope, PyObject* scan_name,
                      symrec::CScope* scanned_scope);
PyObject* MergeScopeRecSeq(CScopeRec* primary_info, PyObject* other_info_seq,
                           PyObject* inst_info_seq);
// A record built as the constructor builds one.
CScopeRec* MakeScopeRec(PyObject* key, PyObject* scope_ibytes, PyObject* disk_mtime,
                        PyObject* incomplete, PyObject* does_not_exist);
// Adds `count` to stats[(name, event)]; 0, or -1 with an exception set.
int _DbgRecordCacheEvent(PyObject* stats, PyObject* name, PyObject* event, Py_ssize_t count);

// A module global bound by the body's Python imports, looked up at each use so that a
// replaced module attribute is used (a new reference); NameError when it is missing,
// as the global lookup of Python code raises.
inline PyObject* ModuleGlobal(PyObject* name) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(gState.module_dict, name, &value) < 0) return nullptr;
  if (!value) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}
// The truth of a module flag read at each use: 1 or 0 (a missing flag is false), -1 with
// an exception set.
inline int ModuleFlag(PyObject* name) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(gState.module_dict, name, &value) <= 0) return PyErr_Occurred() ? -1 : 0;
  Ref keep(value);
  return PyObject_IsTrue(value);
}
// module.attr of one of the module's Python imports (a new reference).
inline PyObject* ModuleGlobalAttr(PyObject* module_name, PyObject* attr) {
  Ref module(ModuleGlobal(module_name));
  if (!module) return nullptr;
  return PyObject_GetAttr(module.get(), attr);
}

// A field that must hold exactly a dict (a set); TypeError after the collector
// cleared it.
inline PyObject* DictField(PyObject* field) {
  if (PyDict_CheckExact(field)) return field;
  extkit::RaiseExpected("dict", field);
  return nullptr;
}
inline PyObject* SetField(PyObject* field) {
  if (PySet_CheckExact(field)) return field;
  extkit::RaiseExpected("set", field);
  return nullptr;
}

// The key object a scope-dependent cache holds for a key equal to `key` (`key` itself
// when it holds none): a new reference, or null with an exception set.
PyObject* HeldKey(CScopeDependantCache* self, PyObject* key);

// Records one cache event while statistics are on, as every recording site does.
inline int RecordCacheEvent(PyObject* name, PyObject* event, Py_ssize_t count) {
  PyObject* stats = gState.kDbgCacheStats;
  if (stats == Py_None) return 0;
  if (!PyDict_CheckExact(stats)) {
    extkit::RaiseExpected("dict", stats);
    return -1;
  }
  Ref keep = Ref::borrow(stats);
  return _DbgRecordCacheEvent(stats, name, event, count);
}

// The cache's codec, `fInfoSerializer`, borrowed through `*keep`: TypeError unless it
// is a CScopeRecSerializer (AttributeError for None with `none_is_missing`).
inline factcodec::CScopeRecSerializer* CacheSerializer(PyObject* cache, Ref* keep,
                                                       bool none_is_missing = false) {
  keep->reset(PyObject_GetAttr(cache, S.fInfoSerializer));
  if (!*keep) return nullptr;
  if (gImp.serializer.IsInstance(keep->get())) {
    return reinterpret_cast<factcodec::CScopeRecSerializer*>(keep->get());
  }
  if (none_is_missing && keep->get() == Py_None) {
    extkit::RaiseNoneAttribute("SerializedRecordForInfo");
  } else {
    extkit::RaiseCannotConvert(keep->get(), "CScopeRecSerializer");
  }
  return nullptr;
}

// The serialized records, the usage dictionary and the record store (recordstore.cpp).
extern PyTypeObject gSerializedRecordType;
extern PyTypeObject gKeyedUsageDictType;
extern PyTypeObject gSerializedRecordStoreType;
// Readies the three classes and binds them in `m`, in that order, with the module's
// classes (once zirkbase.destroyable is bound).
int PublishRecordStoreClasses(PyObject* m);
// _SerializedRecord and _SetInLocScopeKeyedDict.
extern PyMethodDef gSerializedRecordFunction[];
extern PyMethodDef gKeyedDictFunction[];

// The Python-visible module functions, in the groups the module body defines them:
// the statistics pair and CreateImplicitImportsInfo, then ScopeRecKey, then
// MergeScopeRecSeq.
extern PyMethodDef gDebugAndImplicitFunctions[];
extern PyMethodDef gScopeRecKeyFunction[];
extern PyMethodDef gMergeFunction[];

// The cross-file index (crossfile.cpp): readies its class and binds it in `m` (after
// the record store's classes).  Its owner must be a CInfoCacheImpl.
extern PyTypeObject gCrossFileDataType;
extern PyTypeObject gInfoCacheImplType;
int PublishCrossFileData(PyObject* m);

// The facts cache (infocache.cpp): the policy and interface classes are readied and
// bound with the module's classes once zirkbase.destroyable is bound, the implementation
// after the per-file entry; AddInfoCacheBody runs in the module body, after the
// Python imports.  gCacheFunctions are the module functions of the change reports.
extern PyTypeObject gDerivedRefinementPolicyType;
int PublishInfoCacheClasses(PyObject* m);
int PublishInfoCacheImpl(PyObject* m);
int AddInfoCacheBody(PyObject* m);
extern PyMethodDef gCacheFunctions[];

// The per-file entry (perfile.cpp): readies its class and binds it in `m` (after
// the cross-file index).
extern PyTypeObject gPerFileEntryType;
int PublishPerFileEntry(PyObject* m);

// The scope-dependent cache (dependantcache.cpp): readies its class and binds it in
// `m`; its Python methods look up the module's Python imports at
// call time.  CriticalLog prints `msg % args` as one line on standard output (0, or
// -1 with an exception set); CriticalLogForm is the body of its Python form,
// CriticalLog(msg, *args).
extern PyTypeObject gScopeDependantCacheType;
int PublishScopeDependantCache(PyObject* m);
int CriticalLog(PyObject* msg, PyObject* args);
int CriticalLogForm(PyObject* msg, extkit::Items args);

// The facts cache's per-file side (infocachereads.cpp): table entries and the names
// they use (interned in the module body).
double Impl_GetDiskMTime(CInfoCache* cache, PyObject* loc);
PyObject* Impl_GetDiskModTimeUsed(CInfoCache* cache, PyObject* loc, const ReadIfNeededArgs* opt);
PyObject* Impl_GetPerFile(CInfoCacheImpl* self, PyObject* loc, int create);
PyObject* Impl_GetSecondaryFiles(CInfoCacheImpl* self, PyObject* loc);
PyObject* Impl_MaybeDiscardPerFile(CInfoCacheImpl* self, PyObject* loc);
PyObject* Impl_ChangeScansDone(CInfoCacheImpl* self, PyObject* loc, PyObject* scan_name, int done,
                               PyObject* mtime);
PyObject* Impl_SetEOLBlindChecksum(CInfoCacheImpl* self, PyObject* loc, PyObject* checksum,
                                   PyObject* mtime);
PyObject* Impl_GetScansDoneForMultipleFiles(CInfoCacheImpl* self, PyObject* loc_mtime_dict);
int InternReadNames();

// The records of one scope (infocachereads.cpp): table entries.
PyObject* Impl_GetInfoDictForScope(CInfoCacheImpl* self, PyObject* scope,
                                   PyObject* needs_scan_set, PyObject* all_scopes_seen);
PyObject* Impl_GetInfoListToMerge(CInfoCacheImpl* self, PyObject* scope,
                                  PyObject* all_scopes_seen, PyObject* needs_scan_set);
Py_ssize_t Impl_CountInfoRecordsForLoc(CInfoCacheImpl* self, PyObject* loc, PyObject* scope,
                                       int merge_secondary);
Py_ssize_t Impl_CountScopeRecRecords(CInfoCache* cache, PyObject* scope,
                                     const MergeSecondaryArgs* opt);
PyObject* Impl_GetPrimaryScopeRec(CInfoCache* cache, PyObject* scope);
PyObject* Impl_GetScopeRec(CInfoCache* cache, PyObject* scope, const GetScopeRecArgs* opt);
// The bodies of their Python forms: None for a set is a new one the caller never sees;
// the count's scope is checked after its flag is read.
PyObject* InfoListToMergeForm(CInfoCacheImpl* self, PyObject* scope, PyObject* all_scopes_seen,
                              PyObject* needs_scan_set);
PyObject* InfoDictForScopeForm(CInfoCacheImpl* self, PyObject* scope, PyObject* needs_scan_set,
                               PyObject* all_scopes_seen);
Py_ssize_t CountInfoRecordsForLocForm(CInfoCacheImpl* self, PyObject* loc, PyObject* scope,
                                      int merge);

// The queries over several scopes and files (infocachereads.cpp): table entries.
PyObject* Impl_GetMultipleScopeRecs(CInfoCacheImpl* self, PyObject* loc, PyObject* scope_seq,
                                    int merge_secondary);
PyObject* Impl_GetAllScopeNames(CInfoCacheImpl* self, PyObject* loc, int include_inst_scopes,
                                int include_secondary_files);
PyObject* Impl_GetAllImports(CInfoCacheImpl* self, PyObject* loc_seq);
PyObject* Impl_GetAllInMemoryImports(CInfoCacheImpl* self, PyObject* per_file);
PyObject* Impl_GetAllClasses(CInfoCacheImpl* self, PyObject* loc_seq);
PyObject* Impl_GetAllInMemoryClasses(CInfoCacheImpl* self, PyObject* per_file);

// The write path of the facts cache (infocachestore.cpp): its table entries.
PyObject* Impl_AddScopeRec(CInfoCache* self, PyObject* scope_rec, const AllowWriteArgs* opt);
PyObject* Impl_AddScopeRecListForSingleScan(CInfoCache* self, PyObject* scanned_scope,
                                            PyObject* scan_name, PyObject* scope_rec_list,
                                            const AllowWriteArgs* opt);
PyObject* Impl_FinishedWithScans(CInfoCache* self, PyObject* scope, PyObject* scan_name);

// Dependent-scan invalidation (infocachestore.cpp): table entries.
PyObject* Impl_CB_NeedsScanKeysUpdated(CInfoCacheImpl* self, PyObject* cross_data,
                                       PyObject* added_set, PyObject* removed_set);
PyObject* Impl_AddDepKeysToNeedsScan(CInfoCacheImpl* self, PyObject* dep_keys,
                                     PyObject* needs_scan, PyObject* priority, int emit);
PyObject* Impl_MaybeInvalidateDependantScans(CInfoCacheImpl* self, PyObject* added_info,
                                             PyObject* dep_keys, PyObject* needs_scan);
int Impl_MethodStoreSkipsInstanceDeps(CInfoCacheImpl* self, PyObject* added_info);
PyObject* Impl_ScheduleArgRefreshScan(CInfoCacheImpl* self, PyObject* added_info,
                                      PyObject* needs_scan);

// The reactions to the environment's changes, ClearFiles and discarding
// (infocachechanges.cpp): table entries and the names they use (interned with the
// cache's).
PyObject* Impl_CB_ImportResolutionChanged(CInfoCacheImpl* self);
PyObject* Impl_CB_ScopesChanged(CInfoCacheImpl* self, PyObject* ana, PyObject* scopes);
PyObject* Impl_CB_SavableSavePoint(CInfoCacheImpl* self, PyObject* savable,
                                   PyObject* not_modified);
PyObject* Impl_CB_ExternalChanges(CInfoCacheImpl* self, PyObject* s_mgr, PyObject* locs_changed);
PyObject* Impl_ClearFiles(CInfoCacheImpl* self, PyObject* loc_seq, int clear_db);
PyObject* Impl_DiscardScopeRec(CInfoCacheImpl* self, PyObject* per_file, PyObject* scope_name_seq,
                               int scopes_changed, int remove_if_empty);
PyObject* Impl_AddInstanceScopesToDiscard(CInfoCacheImpl* self, PyObject* scope_name_list);
int InternChangeNames();

// The implementation's table; and the per-file entry of `loc` through its
// _GetPerFile (None without one when not creating; TypeError for anything but an
// entry), a new reference (infocachestore.cpp).
inline const CInfoCacheImpl_vtab* ImplVt(CInfoCacheImpl* self) {
  return reinterpret_cast<const CInfoCacheImpl_vtab*>(self->base.base.vtab);
}
PyObject* CachePerFile(CInfoCacheImpl* self, PyObject* loc, bool create);

// The Python forms' receiver, and the truth of an optional argument (`dflt` when not
// given).
inline CInfoCacheImpl* ImplSelf(PyObject* o) { return reinterpret_cast<CInfoCacheImpl*>(o); }
inline int Truth(PyObject* o, int dflt) { return o ? PyObject_IsTrue(o) : dflt; }

// The first of the cache's scan names, the primary scan's (a new reference;
// infocache.cpp).
PyObject* CachePrimaryScanName(CInfoCacheImpl* self);

// Whether the cache's logger writes somewhere (the house logger with an output file);
// and a line through it, `fmt % (items...)`, built only then: 0, or -1 with an
// exception set (infocache.cpp).
bool CacheLogOn(CInfoCacheImpl* self);
int CacheLog(CInfoCacheImpl* self, PyObject* fmt, std::initializer_list<PyObject*> items = {});
int CacheLog(CInfoCacheImpl* self, const char* fmt, std::initializer_list<PyObject*> items = {});

// The entry of `loc` held in the per-file dict, or None, without making or reading one
// (TypeError for anything but an entry); a new reference (infocache.cpp).
PyObject* HeldEntry(CInfoCacheImpl* self, PyObject* loc);

// Whether `cache` (the facts cache or an owner standing in for it) still holds `entry`
// as the entry of `loc`, after calls that can run Python code, which can drop or
// replace entries: 1 when it does, 0 with RuntimeError set saying the entry changed
// while `doing`, -1 with another exception set (perfile.cpp).
int EntryStillHeld(PyObject* cache, PyObject* loc, PyObject* entry, const char* doing);

// Makes `key` active in `cross`: 1 when it is active after, 0 when Python code that the
// filing ran (a location's hash) removed it again, that later removal standing; -1 with
// an exception set (perfile.cpp).
int ActivateKey(_CCrossFileData* cross, PyObject* key);

// Whether an entry at disk time `mtime` takes its facts from the database: a time of a
// file on disk (above 1.0) or the unknown time 0.0.
inline bool HasDatabaseTime(double mtime) { return mtime > 1.0 || mtime == 0.0; }

// Who holds the object a table entry runs on.  The entries of the usage dictionaries,
// the record store, the cross-file index and the per-file entries are called from
// Python, which holds the object for the call, or from this module, whose callers take
// their own reference first (the `keep` of the readers below, of Stores and Dicts): they
// hold none of their own.  The facts cache's entries and the records' are also called
// by other modules through a field those borrow (the engine's `_fInfoCache`, a record
// the codec is given), while the entry runs Python code (a database read, a signal's
// handlers, a key's hash) that may clear that field and drop the last reference: they
// hold their object themselves (`keep_self`).
//
// The facts cache's companions (the record store and the cross-file index), read from
// its fields: a field the collector may have set to None raises; `keep` holds the
// object across calls that can run Python code.
template <class T>
inline T* Companion(PyObject* field, PyTypeObject* type, const char* name, Ref* keep) {
  if (!Py_IS_TYPE(field, type)) {
    extkit::RaiseExpected(name, field);
    return nullptr;
  }
  *keep = Ref::borrow(field);
  return reinterpret_cast<T*>(field);
}
inline _CSerializedRecordStore* StoreOf(CInfoCacheImpl* self, Ref* keep) {
  return Companion<_CSerializedRecordStore>(self->_fSerializedStore, &gSerializedRecordStoreType,
                                            "_CSerializedRecordStore", keep);
}
inline const _CSerializedRecordStore_vtab* SVt(_CSerializedRecordStore* s) {
  return reinterpret_cast<const _CSerializedRecordStore_vtab*>(s->base.vtab);
}
inline _CCrossFileData* CrossOf(CInfoCacheImpl* self, Ref* keep) {
  return Companion<_CCrossFileData>(self->_fCrossFileData, &gCrossFileDataType, "_CCrossFileData",
                                    keep);
}
inline const _CCrossFileData_vtab* CVt(_CCrossFileData* c) {
  return reinterpret_cast<const _CCrossFileData_vtab*>(c->base.vtab);
}

// Work under way on an object of an owner, innermost last, for the work that runs
// Python code which may begin the same work again: one list per owner type, each mark
// held while the work runs.  Objects are compared by equality.
template <class Owner>
class UnderWay {
 public:
  UnderWay(Owner* owner, PyObject* what) { gMarks.emplace_back(owner, what); }
  ~UnderWay() { gMarks.pop_back(); }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

  // 1 when the work on `what` of `owner` is under way, 0 when not, -1 on error.
  static int Held(Owner* owner, PyObject* what) {
    // The comparison may run Python code that marks more work: indices, not iterators.
    for (size_t i = 0; i < gMarks.size(); ++i) {
      if (gMarks[i].first != owner) continue;
      const int same = PyObject_RichCompareBool(gMarks[i].second, what, Py_EQ);
      if (same != 0) return same;
    }
    return 0;
  }

 private:
  inline static std::vector<std::pair<Owner*, PyObject*>> gMarks;
};

// CDestroyable's initialization with the class's kSignals, looked up on the object so
// that a subclass's list is used (usagedict.cpp): the facts cache, the usage dictionary
// and the record store initialize their base by it.
namespace store {
int InitWithSignals(PyObject* self);

// Takes `record` back out of the store after its storing turned out void (its file's
// entry dropped while Python code ran): from the records and the write queue where it
// still stands, leaving any record that replaced it.  0, or -1 with an exception set.
int WithdrawRecord(_CSerializedRecordStore* self, PyObject* record);
}  // namespace store

}  // namespace scoperec
