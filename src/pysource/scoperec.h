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
};

// Every object field holds an object from construction on (None where there is none).
struct CScopeDependantCache {
  PyObject_HEAD
  const CScopeDependantCache_vtab* vtab;
  PyObject* fName;    // str or None
  PyObject* _fCache;  // CRecencyDict: key -> (value, dependency set)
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
};

using ScopeDependantCacheClass =
    extkit::ImportedClass<CScopeDependantCache, CScopeDependantCache_vtab>;

struct CDerivedRefinementPolicy {
  PyObject_HEAD
};

// The scope facts cache interface: CDestroyable's table first.
struct CInfoCache {
  destroyable::CDestroyable base;
};

// ---------------------------------------------------------------------------
// The export table.

EXTKIT_VARIABLE(kEmptyFrozenset, PyObject*);
EXTKIT_FUNCTION(ScopeRecKey, PyObject*, (symrec::CScope*, PyObject*, symrec::CScope*));
EXTKIT_FUNCTION(MergeScopeRecSeq, PyObject*, (CScopeRec*, PyObject*, PyObject*));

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
  return Import(kModuleName, kMergeScopeRecSeq, s.MergeScopeRecSeq);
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
