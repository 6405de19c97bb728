// pysource.scoperec: scope facts records and the caches built over them.
// Declarations shared with the modules that import them: the record key and the
// record with their C-level method tables, the public cache classes, the export
// table, and the inline CScopeRec_GetInfoBytes that every importer compiles in.
#pragma once

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "zirkbase/destroyable.h"

namespace scoperec {

inline constexpr char kModuleName[] = "pysource.scoperec";

// Comparison codes of records (IsEquivalent) and of stored serialized records.
inline constexpr int kNoChange = 0;
inline constexpr int kInfoChanged = 1;
inline constexpr int kIncompleteChanged = 2;

struct CScopeRecKey;
struct CScopeRec;
struct CScopeDependantCache;
struct CDerivedRefinementPolicy;
struct CInfoCache;

// ---------------------------------------------------------------------------
// The record key.

// _Init: 0, or -1 with an exception set.
struct CScopeRecKey_vtab {
  int (*_Init)(CScopeRecKey* self, symrec::CScope* for_scope, PyObject* scan_name,
               symrec::CScope* scanned_scope);
};

// Immutable once initialized.  `scan_name` is an interned str (compared by
// identity) or None; `scan_name` and `scanned_scope` are both None for merged facts.
struct CScopeRecKey {
  PyObject_HEAD
  const CScopeRecKey_vtab* vtab;
  PyObject* for_scope;            // CScope (None only before initialization)
  PyObject* scan_name;            // str or None
  PyObject* scanned_scope;        // CScope or None
  Py_ssize_t _cached_hash_value;  // -1 until first needed
};

// ---------------------------------------------------------------------------
// The record.

struct GetInfoBytesArgs : extkit::OptArgs {
  PyObject* dflt = Py_None;  // the argument `default`
  int inst = 0;
};
struct GetSerializedDataArgs : extkit::OptArgs { PyObject* per_file_tokens = Py_None; };

// Object results are new references or null with an exception set; truth results 1
// or 0, -2 with an exception set; IsEquivalent one of the three codes or -2;
// operations without a result 0 or -1.
struct CScopeRec_vtab {
  PyObject* (*GetInfoBytes)(CScopeRec* self, PyObject* name, const GetInfoBytesArgs* opt);
  PyObject* (*GetSerializedData)(CScopeRec* self, const GetSerializedDataArgs* opt);
  PyObject* (*GetDomainSeq)(CScopeRec* self, PyObject* symbol);
  PyObject* (*GetInstDomainSeq)(CScopeRec* self, PyObject* symbol);
  // The class-private type-equivalence merge, under its mangled name.
  int (*_CScopeRec__MergeTypeEquivs)(CScopeRec* self, CScopeRec* to_merge_info,
                                     PyObject* type_equivs, PyObject* to_merge_equivs);
  int (*_IsNameFilteredOut)(CScopeRec* self, PyObject* name);
  int (*IsEquivalent)(CScopeRec* self, PyObject* other);
  int (*IsArgOnlyRecord)(CScopeRec* self);
  int (*Merge)(CScopeRec* self, CScopeRec* to_merge, int inst_only);
  int (*FinishedBuilding)(CScopeRec* self);
};

// Importers read and write the fields directly; the dict fields hold exactly a dict
// or None, and the attribute layer's type rules are theirs to keep.
struct CScopeRec {
  PyObject_HEAD
  const CScopeRec_vtab* vtab;
  PyObject* key;               // CScopeRecKey or None
  PyObject* disk_mtime;        // any object, a float in practice
  PyObject* type_equivs;       // dict name -> info bytes, or None
  PyObject* _domains;          // dict name -> ";"-joined domain entries, or None
  PyObject* inst_type_equivs;  // dict or None
  PyObject* _inst_domains;     // dict or None
  int does_not_exist;
  int incomplete;
  PyObject* specialized_cls_name;  // str or None
  PyObject* scopes_seen;           // set of CScope or None
  int depends_transient;
  PyObject* resolved_imports;  // frozenset or None
  PyObject* _serialized_data;  // bytes or None
  PyObject* _merged_info_list;
  signed char scope_kind;
  PyObject* scope_ibytes;  // bytes or None
  PyObject* merged_keys;   // frozenset of CScopeRecKey or None
  int from_import_star;
  PyObject* import_all_set;  // set of str or None
};

// ---------------------------------------------------------------------------
// The serialized record, the usage dictionary keyed by location and scope, and the
// record store.  Truth results are 1 or 0, -2 with an exception set; counts -1 with
// an exception set; operations without a result 0 or -1; object results new
// references or null.

struct _CSerializedRecord;
struct _CKeyedUsageDictByLocScope;
struct _CSerializedRecordStore;

struct _CSerializedRecord_vtab {
  int (*IsEquivalent)(_CSerializedRecord* self, PyObject* other);  // a code, or -2
  int (*IsTransient)(_CSerializedRecord* self);
  int (*DbgValidate)(_CSerializedRecord* self, int print_errors);
};

// Fixed from creation on but `to_write` (the store's) and `dep_mtimes` (set once
// before storing).  The bytes fields hold bytes or None, the sets frozensets or None.
struct _CSerializedRecord {
  PyObject_HEAD
  const _CSerializedRecord_vtab* vtab;
  PyObject* key;  // CScopeRecKey or None
  PyObject* serialized_data;
  PyObject* class_ibytes;
  PyObject* import_ibytes;
  PyObject* scopes_seen;
  PyObject* dep_mtimes;  // dict or None
  PyObject* resolved_imports;
  int depends_transient;
  int incomplete;
  int to_write;
  double disk_mtime;
};

struct _CKeyedUsageDictByLocScope_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Clear)(_CKeyedUsageDictByLocScope* self);
  PyObject* (*SetValue)(_CKeyedUsageDictByLocScope* self, PyObject* key, PyObject* value);
  PyObject* (*DiscardValueForKey)(_CKeyedUsageDictByLocScope* self, PyObject* key);
  PyObject* (*GetValueForKey)(_CKeyedUsageDictByLocScope* self, PyObject* key,
                              int move_to_first);
  PyObject* (*GetValueDictForScope)(_CKeyedUsageDictByLocScope* self, PyObject* scope);
  Py_ssize_t (*GetValueCount)(_CKeyedUsageDictByLocScope* self, PyObject* scope);
  PyObject* (*PopValueDictForScope)(_CKeyedUsageDictByLocScope* self, PyObject* scope);
  PyObject* (*GetScopesForLoc)(_CKeyedUsageDictByLocScope* self, PyObject* loc,
                               int include_trimmed);
  PyObject* (*GetScopeDictForLoc)(_CKeyedUsageDictByLocScope* self, PyObject* loc);
  int (*RemoveValuesForLoc)(_CKeyedUsageDictByLocScope* self, PyObject* loc);
  Py_ssize_t (*Length)(_CKeyedUsageDictByLocScope* self);
  PyObject* (*PopLastItem)(_CKeyedUsageDictByLocScope* self);
  int (*_IncrementScopeCountInScopesForLoc)(_CKeyedUsageDictByLocScope* self, PyObject* scope);
  int (*_DecrementScopeCountInScopesForLoc)(_CKeyedUsageDictByLocScope* self, PyObject* key);
};

struct _CKeyedUsageDictByLocScope {
  destroyable::CDestroyable base;
  PyObject* _fRecencyDict;   // CRecencyDict: scope -> {key: value}, most recent first
  PyObject* _fScopesForLoc;  // loc -> {scope: number of keys}
};

// The slots in their fixed order; the class-private read-list operation under its
// mangled name.
struct _CSerializedRecordStore_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Clear)(_CSerializedRecordStore* self);
  PyObject* (*PerFileTokensForKey)(_CSerializedRecordStore* self, PyObject* key,
                                   PyObject* disk_mtime);
  PyObject* (*_FileTokensToWriteForLoc)(_CSerializedRecordStore* self, PyObject* loc);
  int (*InvalidatePerFileTokensForLoc)(_CSerializedRecordStore* self, PyObject* loc);
  int (*StoreSerializedRecord)(_CSerializedRecordStore* self, PyObject* record);  // or -2
  int (*RemoveRecordForKey)(_CSerializedRecordStore* self, PyObject* key, int remove_from_db);
  int (*RetireRecordDbState)(_CSerializedRecordStore* self, PyObject* key);
  PyObject* (*LookupSerializedRecord)(_CSerializedRecordStore* self, PyObject* key,
                                      int move_to_first, int include_trimmed);
  int (*RemoveRecordsForLoc)(_CSerializedRecordStore* self, PyObject* loc);
  PyObject* (*GetRecordsForScope)(_CSerializedRecordStore* self, PyObject* scope,
                                  int include_trimmed);
  Py_ssize_t (*GetRecordCountForScope)(_CSerializedRecordStore* self, PyObject* scope,
                                       int include_trimmed);
  PyObject* (*GetRecordsForLoc)(_CSerializedRecordStore* self, PyObject* loc,
                                int include_trimmed);
  Py_ssize_t (*GetToWriteCount)(_CSerializedRecordStore* self, PyObject* loc);
  int (*_DiscardFromToWrite)(_CSerializedRecordStore* self, PyObject* key);
  PyObject* (*GetScopesForLoc)(_CSerializedRecordStore* self, PyObject* loc,
                               int include_trimmed);
  int (*GetDatabaseReadNeeded)(_CSerializedRecordStore* self, PyObject* scope);
  int (*Trim)(_CSerializedRecordStore* self, Py_ssize_t count);
  int (*WriteOneFileToDatabase)(_CSerializedRecordStore* self, PyObject* per_file);
  int (*ReadRecordsFromDb)(_CSerializedRecordStore* self, PyObject* per_file,
                           PyObject* scope_list);
  int (*ReadUnreadRecordsFromDb)(_CSerializedRecordStore* self, PyObject* loc);
  PyObject* (*_GetPerFile)(_CSerializedRecordStore* self, PyObject* loc, int create);
  PyObject* (*_CSerializedRecordStore__GetScopesToReadFromDb)(_CSerializedRecordStore* self,
                                                              PyObject* per_file,
                                                              PyObject* scope);
  int (*_MaybeDiscardLocInIdle)(_CSerializedRecordStore* self, PyObject* loc);
  int (*_IdleToMaybeDiscardLocs)(_CSerializedRecordStore* self);
  int (*_DbgCheckAllScopeNames)(_CSerializedRecordStore* self, PyObject* loc, PyObject* mtime,
                                int check_file);
};

struct _CSerializedRecordStore {
  destroyable::CDestroyable base;
  Py_ssize_t fMaxRecordCount;  // in scopes, not records
  Py_ssize_t fMaxForAllScopeRead;
  PyObject* _fInfoCache;
  PyObject* _fRecordsByForScope;
  PyObject* _fToWriteByLoc;        // loc -> {key: record}, no empty dict
  PyObject* _fPerFileTokensByLoc;  // loc -> CPerFileTokens
  PyObject* _fTrimmedToWriteRecordsForScope;
  PyObject* _fTrimmedTransientRecordsForScope;
  Py_ssize_t _fToWriteRecordCount;  // entries over all dicts of _fToWriteByLoc
  PyObject* _fMaybeDiscardLocs;
  PyObject* _fScheduledIdleToMaybeDiscardLocs;  // idle tag or None
  PyObject* _fPendingDbDeletesByLoc;            // loc -> set of keys
};

// ---------------------------------------------------------------------------
// The cross-file index: active and needs-scan keys with their location indexes, the
// live records per scope, the transient store and the dependent-scan registry.  The
// slots in their fixed order; truth results 1 or 0 (-2 with an exception set),
// counts -1 with an exception set.

struct _CCrossFileData;

struct _CCrossFileData_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Clear)(_CCrossFileData* self);
  int (*AddInfoKey)(_CCrossFileData* self, PyObject* key);
  int (*RemoveInfoKey)(_CCrossFileData* self, PyObject* key);
  int (*RemoveInfoKeySet)(_CCrossFileData* self, PyObject* key_set);
  int (*AddNeedsScanInfoKey)(_CCrossFileData* self, PyObject* key, int emit);
  PyObject* (*AddNeedsScanInfoKeySet)(_CCrossFileData* self, PyObject* key_set);
  int (*RemoveNeedsScanInfoKey)(_CCrossFileData* self, PyObject* key);
  int (*RemoveNeedsScanInfoKeySet)(_CCrossFileData* self, PyObject* key_set);
  int (*InvalidateForScannedLoc)(_CCrossFileData* self, PyObject* loc, PyObject* scope_set,
                                 PyObject* scan_name_set);
  PyObject* (*GetInfoKeysByForLoc)(_CCrossFileData* self, PyObject* loc, PyObject* scope_set,
                                   PyObject* scan_name_set);
  PyObject* (*GetForLocDict)(_CCrossFileData* self, PyObject* for_loc);
  PyObject* (*GetScannedLocInfoKeys)(_CCrossFileData* self, PyObject* loc, PyObject* scope_set,
                                     PyObject* scan_name_set);
  PyObject* (*GetScannedLocNeedsScanInfoKeys)(_CCrossFileData* self, PyObject* loc,
                                              PyObject* scope_set, PyObject* scan_name_set);
  PyObject* (*GetForLocNeedsScanInfoKeys)(_CCrossFileData* self, PyObject* loc,
                                          PyObject* scope_set, PyObject* scan_name_set);
  PyObject* (*_GetInfoKeys)(_CCrossFileData* self, PyObject* index, PyObject* loc,
                            PyObject* scope_set, PyObject* scan_name_set);
  int (*_AddKeysFromSingleScopeKeySet)(_CCrossFileData* self, PyObject* result,
                                       PyObject* key_set, PyObject* scan_name_set);
  long long (*_GetInfoKeyCount)(_CCrossFileData* self, PyObject* index, PyObject* loc,
                                PyObject* scope_set, PyObject* scan_name_set);
  long long (*_GetSingleScopeKeySetCount)(_CCrossFileData* self, PyObject* key_set,
                                          PyObject* scan_name_set);
  int (*_AddToByDict)(_CCrossFileData* self, PyObject* index, PyObject* scope, PyObject* key);
  int (*_DiscardFromByDict)(_CCrossFileData* self, PyObject* index, PyObject* scope,
                            PyObject* key);
  PyObject* (*UpdateExistingSourceInfo)(_CCrossFileData* self, PyObject* key, PyObject* info);
  PyObject* (*GetInfoDictForScope)(_CCrossFileData* self, PyObject* scope);
  long long (*GetInfoCountForScope)(_CCrossFileData* self, PyObject* scope, int include_trimmed);
  PyObject* (*LookupExistingSourceInfo)(_CCrossFileData* self, PyObject* key);
  PyObject* (*GetScopesWithExistingInfo)(_CCrossFileData* self, PyObject* loc,
                                         int include_trimmed);
  PyObject* (*PopTrimmedTransientInfoDictForScope)(_CCrossFileData* self, PyObject* scope);
  PyObject* (*GetDependentScanKeys)(_CCrossFileData* self, PyObject* loc, PyObject* scope_set);
  int (*Trim)(_CCrossFileData* self, long long count);
  PyObject* (*_DbgUpdateExistingSourceInfo)(_CCrossFileData* self, PyObject* key,
                                            PyObject* info);
  PyObject* (*_DbgLookupExistingSourceInfo)(_CCrossFileData* self, PyObject* key);
  PyObject* (*_DbgGetInfoKeyCount)(_CCrossFileData* self, PyObject* loc, PyObject* scope_set,
                                   PyObject* scan_name_set);
  PyObject* (*_DbgAllInfoKeys)(_CCrossFileData* self);
  PyObject* (*_DbgAllNeedsScanInfoKeys)(_CCrossFileData* self);
};

// A location index is {loc: {scope: set of keys}} with no empty set and no empty
// inner dict.  `_fDeferredLocs` is not a Python field: while Trim runs it holds the
// list of files whose "loc-removed" waits until their transient records are parked.
struct _CCrossFileData {
  destroyable::CDestroyable base;
  PyObject* _fInfoCache;  // CInfoCacheImpl or None
  long long _fActiveScopeTrimCount;
  PyObject* _fAllInfoKeys;
  PyObject* _fInfoKeysByScannedLoc;
  PyObject* _fInfoKeysByForLoc;
  PyObject* _fAllNeedsScanInfoKeys;
  PyObject* _fNeedsScanInfoKeyByScannedLoc;
  PyObject* _fNeedsScanInfoKeyByForLoc;
  PyObject* _fInfoDictByScope;  // _CKeyedUsageDictByLocScope
  PyObject* _fDependentScans;   // CScopeDependantCache
  PyObject* _fTrimmedTransientInfoDict;
  PyObject* _fDeferredLocs;  // list while trimming, else null
};

// ---------------------------------------------------------------------------
// The per-file entry: one file's modification time, database scope names, scans done
// and write flags, with the operations over the file's cached data.  The slots in
// their fixed order; truth results 1 or 0 (-2 with an exception set), operations
// without a result 0 or -1, object results new references or null.

struct _CPerFileEntry;

struct _CPerFileEntry_vtab {
  int (*ClearAllInfo)(_CPerFileEntry* self);
  PyObject* (*_GetOtherPerFile)(_CPerFileEntry* self, PyObject* loc, int create);
  int (*DiscardInfoForScannedScopes)(_CPerFileEntry* self, PyObject* scanned_scopes,
                                     int scopes_changed);
  int (*StoreScopeRec)(_CPerFileEntry* self, PyObject* info);  // a code, or -2
  PyObject* (*_BuildDepMtimes)(_CPerFileEntry* self, PyObject* scopes_seen);
  int (*_CheckDepends)(_CPerFileEntry* self, PyObject* dep_mtimes, PyObject* resolved_imports);
  PyObject* (*CreateInfoFromSerializedRecord)(_CPerFileEntry* self, PyObject* record);
  PyObject* (*GetScopesInMemory)(_CPerFileEntry* self);
  PyObject* (*GetScopeNamesNotInMemory)(_CPerFileEntry* self);
  int (*GetScopeCacheStatus)(_CPerFileEntry* self, PyObject* scope);  // 2, 1, 0, -1; or -2
  PyObject* (*GetAllScopeNames)(_CPerFileEntry* self);
  int (*UpdateDiskMtime)(_CPerFileEntry* self, double disk_mtime, PyObject* changed_key_set);
  int (*IsPrimaryScanDone)(_CPerFileEntry* self);
  int (*SetScansDone)(_CPerFileEntry* self, PyObject* scans_done);
};

// The cache writes the fields directly; Python reads them only.  `fScansDone` is a
// str from construction on: the sorted distinct names joined with ",", the form the
// database stores.  The other object fields are None after the collector cleared them.
struct _CPerFileEntry {
  PyObject_HEAD
  const _CPerFileEntry_vtab* vtab;
  PyObject* fInfoCache;  // CInfoCache
  PyObject* loc;         // own location: compared by identity
  double disk_mtime;
  PyObject* all_db_scope_names;  // set or frozenset of str
  PyObject* fProjectLocs;        // tuple or None
  PyObject* serialized_data_dict;
  int clear_db;
  int fDatabaseChanged;
  PyObject* fScansDone;
  int fScansDoneNeedsToBeWritten;
  PyObject* fEOLBlindChecksum;
  PyObject* _fCrossFileData;   // _CCrossFileData
  PyObject* _fSerializedStore;  // _CSerializedRecordStore
};

// ---------------------------------------------------------------------------
// The public cache classes.  Their layouts and tables grow with the caches.

// The scope-dependent cache: values stored with the frozen set of scopes they were
// computed from, purged when one of those scopes changes.  Other modules call it
// through this table, in this order.  Object results are new references or null
// with an exception set; operations without a result 0 or -1.
struct TrimArgs : extkit::OptArgs {
  long long count = -1;  // 0 or less: the cache's trim count
};
struct InvalidateScopesArgs : extkit::OptArgs {
  int names_normalized = 0;
};

struct CScopeDependantCache_vtab {
  int (*_CScopeDependantCache__ScheduleIdleTrim)(CScopeDependantCache* self);
  int (*_RegisterSerialForDepSet)(CScopeDependantCache* self, long long serial,
                                  PyObject* dep_set);
  int (*_RetireKeySerial)(CScopeDependantCache* self, PyObject* key);
  int (*_CompactKeysForLocIfStale)(CScopeDependantCache* self);
  int (*_InvalidateGid)(CScopeDependantCache* self, long long gid, PyObject* invalidated_keys);
  int (*_AddLiveKeysForGidList)(CScopeDependantCache* self, PyObject* gid_list,
                                PyObject* dep_keys, PyObject* seen_gids);
  int (*_AddLiveKeysForSerials)(CScopeDependantCache* self, PyObject* serial_list,
                                PyObject* dep_keys);
  PyObject* (*GetDependentKeys)(CScopeDependantCache* self, PyObject* loc, PyObject* scope_set);
  int (*InvalidateScopes)(CScopeDependantCache* self, PyObject* loc, PyObject* scope_names,
                          PyObject* invalidated_keys, const InvalidateScopesArgs* opt);
  int (*InvalidateScopesInChangedDict)(CScopeDependantCache* self, PyObject* changed_dict,
                                       PyObject* invalidated_keys,
                                       const InvalidateScopesArgs* opt);
  int (*Trim)(CScopeDependantCache* self, const TrimArgs* opt);
  PyObject* (*LookupInCache)(CScopeDependantCache* self, PyObject* key);
  int (*AddToCache)(CScopeDependantCache* self, PyObject* key, PyObject* value,
                    PyObject* scopes_seen);
  int (*RemoveFromCache)(CScopeDependantCache* self, PyObject* key);
  int (*_AssertValid)(CScopeDependantCache* self);
  int (*_AssertValidImpl)(CScopeDependantCache* self);
  // AddToCache for a frozen set held elsewhere: the pool's equal set is stored, else a
  // copy, never the set itself (whose layout and collector tracking are its holder's).
  int (*AddCopyToCache)(CScopeDependantCache* self, PyObject* key, PyObject* value,
                        PyObject* scopes_seen);
  // AddToCache (AddCopyToCache with `copy_frozen`) of the value made of the `n` parts:
  // its entry is the one tuple (part, ..., dependency set), which a hit reads alone.
  // LookupInCache answers it as the (parts tuple, dependency set) pair.
  int (*AddPartsToCache)(CScopeDependantCache* self, PyObject* key, PyObject* const* parts,
                         Py_ssize_t n, PyObject* scopes_seen, int copy_frozen);
  // The entry held for `key` as it is stored, (value, dependency set) or the parts and
  // the set, or None on a miss; counted as LookupInCache is.
  PyObject* (*LookupEntry)(CScopeDependantCache* self, PyObject* key);
};

// Every object field holds an object from construction on (None where there is none).
struct CScopeDependantCache {
  PyObject_HEAD
  const CScopeDependantCache_vtab* vtab;
  PyObject* fName;    // str or None
  PyObject* _fCache;  // CRecencyDict: key -> (value or its parts, dependency set)
  int fModified;
  int _fTrackIncompleteChanges;
  PyObject* _CScopeDependantCache__fIdleTrimTag;
  int _fTrimCount;
  PyObject* _fGidListForScope;   // CScope -> list of group ids
  PyObject* _fSerialListForGid;  // group id -> list of serials
  PyObject* _fDepSetForGid;      // group id -> dependency set
  PyObject* _fGidForDepSet;      // dependency set -> group id
  PyObject* _fScopesForLoc;      // location -> set of CScope
  PyObject* _fKeyForSerial;      // live serial -> key
  PyObject* _fSerialForKey;      // key -> serial
  long long _fNextSerial;
  long long _fNextGid;
  long long _fLiveEdges;
  long long _fStaleEdges;
  PyObject* _fInternedScopesSeen;  // dependency set -> the same set
  PyObject* _CScopeDependantCache__fClassConnList;  // list of (class, handler record)
  PyObject* fLogIfInKeyRepr;  // str or None
  int _fEnableValidityChecks;
  int _fUpdating;  // depth of updates whose tables may disagree until they finish
  int _fDropWhenUpdated;  // a clear or invalidation came during an update: drop all after it
  PyObject* _fLastDepSet;  // the pooled set of the last store, tried first by the next (None)
};

using ScopeDependantCacheClass =
    extkit::ImportedClass<CScopeDependantCache, CScopeDependantCache_vtab>;

// The refinement policy the facts cache asks before it re-marks derived scans.  Both
// answer 1 or 0, -2 with an exception set; the base class answers 0.
struct CDerivedRefinementPolicy_vtab {
  int (*AllowMark)(CDerivedRefinementPolicy* self, PyObject* key);
  int (*AllowArgRefresh)(CDerivedRefinementPolicy* self, PyObject* key);
};

struct CDerivedRefinementPolicy {
  PyObject_HEAD
  const CDerivedRefinementPolicy_vtab* vtab;
};

// The optional arguments of the interface's operations, in declared order.
struct AllowWriteArgs : extkit::OptArgs {
  int allow_write = 0;
};
struct ReadIfNeededArgs : extkit::OptArgs {
  int read_if_needed = 1;
};
struct GetScopeRecArgs : extkit::OptArgs {
  int merge_secondary = 1;
  PyObject* needs_scan_set = Py_None;
};
struct MergeSecondaryArgs : extkit::OptArgs {
  int merge_secondary = 1;
};
struct WriteToDatabaseArgs : extkit::OptArgs {
  PyObject* loc_seq = Py_None;
  PyObject* max_time = Py_None;
};

// The scope facts cache interface, after CDestroyable's three entries and in this
// order.  Object results are new references or null with an exception set;
// GetDiskMTime answers -2.0 on failure, CountScopeRecRecords -2.  On an object of a
// Python class each entry first calls the Python override of its name, if any.
struct CInfoCache_vtab {
  destroyable::CDestroyable_vtab base;
  double (*GetDiskMTime)(CInfoCache* self, PyObject* loc);
  PyObject* (*AddScopeRec)(CInfoCache* self, PyObject* scope_rec, const AllowWriteArgs* opt);
  PyObject* (*AddScopeRecListForSingleScan)(CInfoCache* self, PyObject* scanned_scope,
                                            PyObject* scan_name, PyObject* scope_rec_list,
                                            const AllowWriteArgs* opt);
  PyObject* (*GetDiskModTimeUsed)(CInfoCache* self, PyObject* loc, const ReadIfNeededArgs* opt);
  PyObject* (*GetScopeRec)(CInfoCache* self, PyObject* scope, const GetScopeRecArgs* opt);
  PyObject* (*GetPrimaryScopeRec)(CInfoCache* self, PyObject* scope);
  Py_ssize_t (*CountScopeRecRecords)(CInfoCache* self, PyObject* scope,
                                     const MergeSecondaryArgs* opt);
  PyObject* (*SetDerivedRefinementMarkPolicy)(CInfoCache* self, PyObject* policy);
  PyObject* (*WriteToDatabase)(CInfoCache* self, const WriteToDatabaseArgs* opt);
  PyObject* (*ScheduleWriteToDatabase)(CInfoCache* self);
  PyObject* (*FinishedWithScans)(CInfoCache* self, PyObject* scope, PyObject* scan_name);
  PyObject* (*Trim)(CInfoCache* self);
  PyObject* (*BeginDeferScopesModified)(CInfoCache* self);
  PyObject* (*FlushScopesModified)(CInfoCache* self);
};

struct CInfoCache {
  destroyable::CDestroyable base;
};

// The implementation: the interface's table, then its own entries in this order.
// Truth results are 1 or 0, -2 with an exception set; object results new references
// or null.  Class-private entries carry their mangled names.
struct CInfoCacheImpl;
struct CInfoCacheImpl_vtab {
  CInfoCache_vtab base;
  PyObject* (*_destroy_impl)(CInfoCacheImpl* self);
  PyObject* (*_CInfoCacheImpl__CB_ImportResolutionChanged)(CInfoCacheImpl* self);
  PyObject* (*_CInfoCacheImpl__CB_ScopesChanged)(CInfoCacheImpl* self, PyObject* ana,
                                                 PyObject* scopes);
  PyObject* (*_CInfoCacheImpl__CB_SavableSavePoint)(CInfoCacheImpl* self, PyObject* savable,
                                                    PyObject* not_modified);
  PyObject* (*_CInfoCacheImpl__CB_ExternalChanges)(CInfoCacheImpl* self, PyObject* s_mgr,
                                                   PyObject* locs_changed);
  PyObject* (*_CInfoCacheImpl__CB_NeedsScanKeysUpdated)(CInfoCacheImpl* self,
                                                        PyObject* cross_data,
                                                        PyObject* added_set,
                                                        PyObject* removed_set);
  PyObject* (*_DbgGetPerFileDict)(CInfoCacheImpl* self);
  PyObject* (*_DbgGetCrossFileData)(CInfoCacheImpl* self);
  PyObject* (*MaybeDiscardPerFile)(CInfoCacheImpl* self, PyObject* loc);
  int (*_CInfoCacheImpl__IsProjectGone)(CInfoCacheImpl* self, PyObject* db, PyObject* project_loc);
  PyObject* (*_CInfoCacheImpl__NoteDeadProjectData)(CInfoCacheImpl* self, PyObject* per_file);
  PyObject* (*_CInfoCacheImpl__PurgeDeadProjectData)(CInfoCacheImpl* self);
  PyObject* (*_GetPerFile)(CInfoCacheImpl* self, PyObject* loc, int create);
  PyObject* (*SetScanNames)(CInfoCacheImpl* self, PyObject* scan_names,
                            PyObject* whole_file_scan_names);
  PyObject* (*_GetInfoListToMerge)(CInfoCacheImpl* self, PyObject* scope,
                                   PyObject* all_scopes_seen, PyObject* needs_scan_set);
  PyObject* (*_GetInfoDictForScope)(CInfoCacheImpl* self, PyObject* scope,
                                    PyObject* needs_scan_set, PyObject* all_scopes_seen);
  Py_ssize_t (*_CountInfoRecordsForLoc)(CInfoCacheImpl* self, PyObject* loc, PyObject* scope,
                                        int merge_secondary);
  int (*_IsPrimaryKey)(CInfoCacheImpl* self, PyObject* key);
  PyObject* (*GetMultipleScopeRecs)(CInfoCacheImpl* self, PyObject* loc, PyObject* scope_seq,
                                    int merge_secondary);
  PyObject* (*GetAllScopeNames)(CInfoCacheImpl* self, PyObject* loc, int include_inst_scopes,
                                int include_secondary_files);
  PyObject* (*_GetSecondaryFiles)(CInfoCacheImpl* self, PyObject* primary_loc);
  PyObject* (*_AddPrimaryFileToChangedDict)(CInfoCacheImpl* self, PyObject* changed);
  PyObject* (*_EmitScopesModified)(CInfoCacheImpl* self, PyObject* info_changed_dict,
                                   PyObject* incomplete_changed_dict);
  PyObject* (*_AddDepKeysToNeedsScan)(CInfoCacheImpl* self, PyObject* dep_keys,
                                      PyObject* needs_scan, PyObject* priority,
                                      int emit_needs_scan_added);
  PyObject* (*_EmitNeedsScanAdded)(CInfoCacheImpl* self, PyObject* scan_key_set,
                                   PyObject* whole_files_set, PyObject* priority);
  PyObject* (*_MaybeInvalidateDependantScans)(CInfoCacheImpl* self, PyObject* added_info,
                                              PyObject* dep_keys, PyObject* needs_scan);
  int (*_MethodStoreSkipsInstanceDeps)(CInfoCacheImpl* self, PyObject* added_info);
  PyObject* (*_ScheduleArgRefreshScan)(CInfoCacheImpl* self, PyObject* added_info,
                                       PyObject* needs_scan);
  PyObject* (*_WritePerFileToDatabase)(CInfoCacheImpl* self, PyObject* per_file);
  PyObject* (*GetScansDoneForMultipleFiles)(CInfoCacheImpl* self, PyObject* loc_seq);
  PyObject* (*SetEOLBlindChecksum)(CInfoCacheImpl* self, PyObject* loc, PyObject* checksum,
                                   PyObject* mtime);
  PyObject* (*ChangeScansDone)(CInfoCacheImpl* self, PyObject* loc, PyObject* scan_name,
                               int done, PyObject* mtime);
  PyObject* (*GetAllImports)(CInfoCacheImpl* self, PyObject* loc_seq);
  PyObject* (*_CInfoCacheImpl__GetAllInMemoryImports)(CInfoCacheImpl* self, PyObject* per_file);
  PyObject* (*GetAllClasses)(CInfoCacheImpl* self, PyObject* loc_seq);
  PyObject* (*_CInfoCacheImpl__GetAllInMemoryClasses)(CInfoCacheImpl* self, PyObject* per_file);
  PyObject* (*Clear)(CInfoCacheImpl* self);
  PyObject* (*ClearFiles)(CInfoCacheImpl* self, PyObject* loc_seq, int clear_db);
  PyObject* (*_PrintCacheUse)(CInfoCacheImpl* self, PyObject* output);
  PyObject* (*_CInfoCacheImpl__DiscardScopeRec)(CInfoCacheImpl* self, PyObject* per_file,
                                                PyObject* scope_name_seq, int scopes_changed,
                                                int remove_if_empty);
  PyObject* (*_AddInstanceScopesToDiscard)(CInfoCacheImpl* self, PyObject* scope_name_list);
  PyObject* (*_ScheduleIdle)(CInfoCacheImpl* self);
  PyObject* (*_DoIdle)(CInfoCacheImpl* self);
  PyObject* (*_ScheduleWriteToDatabaseTimeout)(CInfoCacheImpl* self);
  PyObject* (*_CancelWriteToDatabaseTimeout)(CInfoCacheImpl* self);
  PyObject* (*_CB_WriteToDatabaseTimeout)(CInfoCacheImpl* self);
  PyObject* (*_CB_ExternalDatabaseChanged)(CInfoCacheImpl* self, PyObject* db,
                                           PyObject* changed_loc_set);
};

// Every object field holds an object from construction on (None where there is none);
// the class cannot be derived from, so the fields sit at these offsets in every
// instance.
struct CInfoCacheImpl {
  CInfoCache base;
  PyObject* fScanNames;           // list of str
  PyObject* fWholeFileScanNames;  // list of str, a subset of fScanNames
  PyObject* fLocCache;            // CPlaceMemo or None
  long long _fMaxForAllScopeRead;
  PyObject* _fAnaMgr;
  PyObject* fSavableMgr;
  PyObject* fCacheMgr;
  PyObject* _fPerFileDict;    // loc -> _CPerFileEntry
  PyObject* _fCrossFileData;  // _CCrossFileData
  PyObject* _fSerializedStore;  // _CSerializedRecordStore
  PyObject* _CInfoCacheImpl__fLiveProjectLocs;
  PyObject* _CInfoCacheImpl__fDeadProjectLocs;
  PyObject* _CInfoCacheImpl__fLocsWithDeadProjectData;
  PyObject* _fMergedInfoCache;  // CScopeDependantCache
  PyObject* _CInfoCacheImpl__fSecondaryFiles;  // primary loc -> tuple of locs
  PyObject* _fReverseSecondaryFiles;           // defaultdict(set)
  PyObject* _CInfoCacheImpl__fIdleCallbackTag;
  PyObject* _fTimeoutForWriteToDatabase;
  PyObject* _fWriteToDatabaseIdleTag;
  int _fWriteToDatabaseIdlePriority;
  PyObject* fInfoSerializer;  // CScopeRecSerializer
  PyObject* fLog;             // CLogger
  PyObject* _fDerivedRefinementMarkPolicy;  // CDerivedRefinementPolicy or None
  int _fDeferScopesModifiedDepth;
  PyObject* _fPendingInfoChanged;        // dict while deferring, else None
  PyObject* _fPendingIncompleteChanged;  // dict while deferring, else None
};

// ---------------------------------------------------------------------------
// The export table.

EXTKIT_VARIABLE(kEmptyFrozenset, PyObject*);
EXTKIT_FUNCTION(ScopeRecKey, PyObject*, (symrec::CScope*, PyObject*, symrec::CScope*));
EXTKIT_FUNCTION(MergeScopeRecSeq, PyObject*, (CScopeRec*, PyObject*, PyObject*));
// A record built as CScopeRec(key, scope_ibytes, disk_mtime, incomplete,
// does_not_exist) builds one.
EXTKIT_FUNCTION(MakeScopeRec, CScopeRec*, (PyObject*, PyObject*, PyObject*, PyObject*, PyObject*));

using ScopeRecKeyClass = extkit::ImportedClass<CScopeRecKey, CScopeRecKey_vtab>;
using ScopeRecClass = extkit::ImportedClass<CScopeRec, CScopeRec_vtab>;

// What an importing module binds from pysource.scoperec (scoperec itself points
// these at its own definitions).  One copy per module.  `kEmptyFrozenset` is the
// variable's storage: while scoperec is still starting it holds None.
struct Shared {
  ScopeRecKeyClass key;
  ScopeRecClass rec;
  PyObject** kEmptyFrozenset = nullptr;
  ScopeRecKey_fn* ScopeRecKey = nullptr;
  MergeScopeRecSeq_fn* MergeScopeRecSeq = nullptr;
  MakeScopeRec_fn* MakeScopeRec = nullptr;
};
inline Shared gShared;

// Binds gShared in an importing module (and textkit's shared entries, which the
// inline record lookup uses): the two classes, the variable, then the functions.
inline int ImportShared() {
  using extkit::Import;
  Shared& s = gShared;
  if (textkit::ImportShared() < 0 || s.key.Bind(kModuleName, "CScopeRecKey") < 0 ||
      s.rec.Bind(kModuleName, "CScopeRec") < 0 ||
      Import(kModuleName, kkEmptyFrozenset, s.kEmptyFrozenset) < 0 ||
      Import(kModuleName, kScopeRecKey, s.ScopeRecKey) < 0) {
    return -1;
  }
  if (Import(kModuleName, kMergeScopeRecSeq, s.MergeScopeRecSeq) < 0) return -1;
  return Import(kModuleName, kMakeScopeRec, s.MakeScopeRec);
}

// ---------------------------------------------------------------------------
// The inline record lookup, compiled into every module that includes this header;
// the method table holds scoperec's own copy.

// The info bytes of `name` (str, or bytes taken as UTF-8) in `type_equivs`, or in
// `inst_type_equivs` with `inst`; `default` when there is none.  The result must be
// bytes or None.
inline PyObject* CScopeRec_GetInfoBytes(CScopeRec* self, PyObject* name,
                                        const GetInfoBytesArgs* opt = nullptr) {
  PyObject* dflt = extkit::OptGiven(opt, 0) ? opt->dflt : Py_None;
  const int inst = extkit::OptGiven(opt, 1) ? opt->inst : 0;
  extkit::Ref key(textkit::gShared.AsStr(name, nullptr));
  if (!key) return nullptr;
  extkit::Ref value;
  if (inst && self->inst_type_equivs == Py_None) {
    value = extkit::Ref::borrow(dflt);
  } else {
    extkit::Ref dict = extkit::Ref::borrow(inst ? self->inst_type_equivs : self->type_equivs);
    if (PyDict_Check(dict.get())) {
      PyObject* found = nullptr;
      if (PyDict_GetItemRef(dict.get(), key.get(), &found) < 0) return nullptr;
      value.reset(found ? found : Py_NewRef(dflt));
    } else {
      // None, or a value a C writer stored: what dict.get would answer.
      value.reset(PyObject_CallMethod(dict.get(), "get", "OO", key.get(), dflt));
      if (!value) return nullptr;
    }
  }
  if (value.get() != Py_None && !PyBytes_CheckExact(value.get())) {
    extkit::RaiseExpected("bytes", value.get());
    return nullptr;
  }
  return value.release();
}

}  // namespace scoperec
