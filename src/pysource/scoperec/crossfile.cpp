// pysource.scoperec: the cross-file index.  The active and needs-scan record keys
// with their indexes by for location and by scanned location, the signal that
// announces marking and unmarking, the dependent-scan registry, and the live records
// per scope with the transient store that trimming parks records in.
#include "extkit/debugchecks.h"
#include "extkit/stubs.h"
#include "extkit/methods.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using symrec::CScope;
using Cross = _CCrossFileData;
using UsageDict = _CKeyedUsageDictByLocScope;

using extkit::Obj;

// Set by PublishCrossFileData before the type is published, so an instance created through the
// published type finds it filled. EmitKeys calls it without a null test.
destroyable::_Emit_fn* gEmit = nullptr;

// Holds strings made once by InternCrossNames so that attribute lookups and signal names need no
// new string per call. Two are values rather than names: `star` is the wildcard tested by
// EffectiveNames, and `dep_name` is an argument for the registry's constructor in CrossInit.
struct CrossNames {
  PyObject *needs_scan_keys_updated, *loc_removed, *connect, *MaybeDiscardPerFile,
      *fScanNames, *_fSerializedStore, *star, *dep_name, *Clear, *IsTransient;
};
CrossNames N;

Cross* AsCross(PyObject* o) { return reinterpret_cast<Cross*>(o); }
// Operations call one another through this table instead of naming the Cross_ functions, so the
// table set in Cross_new decides what runs. A new internal call should go the same way, or it
// would bypass a table with other entries.
const _CCrossFileData_vtab* Vt(Cross* self) {
  return reinterpret_cast<const _CCrossFileData_vtab*>(self->base.vtab);
}

// Accepts subclasses of the key type, unlike UsageField and DepField below, which want the exact
// type because they go on to use its method table.
bool IsKey(PyObject* o) { return PyObject_TypeCheck(o, &gScopeRecKeyType); }
bool IsScope(PyObject* o) { return symrec::gShared.scope.IsInstance(o); }
CScopeRecKey* AsKey(PyObject* o) { return reinterpret_cast<CScopeRecKey*>(o); }

bool NeedKey(PyObject* o) {
  if (IsKey(o)) return true;
  extkit::RaiseExpected("CScopeRecKey", o);
  return false;
}

// A field that must hold a usage dictionary; TypeError after the collector cleared it.
UsageDict* UsageField(PyObject* f) {
  // The exact type is required, so None is refused as well. Cross_new leaves None in this field,
  // so an operation run before __init__ ends in a TypeError here instead of a call through a bad
  // pointer.
  if (Py_IS_TYPE(f, &gKeyedUsageDictType)) return reinterpret_cast<UsageDict*>(f);
  extkit::RaiseExpected("_CKeyedUsageDictByLocScope", f);
  return nullptr;
}
const _CKeyedUsageDictByLocScope_vtab* UVt(UsageDict* d) {
  return reinterpret_cast<const _CKeyedUsageDictByLocScope_vtab*>(d->base.vtab);
}
CScopeDependantCache* DepField(PyObject* f) {
  if (Py_IS_TYPE(f, &gScopeDependantCacheType)) return reinterpret_cast<CScopeDependantCache*>(f);
  extkit::RaiseExpected("CScopeDependantCache", f);
  return nullptr;
}


// result |= other, in one union.
int SetUpdate(PyObject* result, PyObject* other) {
  // set.update() takes any iterable, so a dictionary passed as `other` contributes its keys;
  // Cross_GetScopesWithExistingInfo can therefore hand over a scope dictionary directly.
  Ref r(PyObject_CallMethodOneArg(result, S.update, other));
  return r ? 0 : -1;
}

// The location of a scope or None.
PyObject* LocOfScope(PyObject* scope) {
  // The result is borrowed from the scope, and the cast is unchecked: the argument has to be a
  // CScope or None. A None scope yields None, which then serves as an ordinary location key in the
  // indexes.
  return scope == Py_None ? Py_None : reinterpret_cast<CScope*>(scope)->loc;
}

// Emits "needs-scan-keys-updated" with (self, marked or None, unmarked or None).
int EmitKeys(Cross* self, PyObject* marked, PyObject* unmarked) {
  // The catcher table is held for the whole call because a handler may replace the field. A None
  // table means there is nobody to tell, which counts as success.
  Ref table = Ref::borrow(self->base._CDestroyable__fSignalCatchers);
  if (table.get() == Py_None) return 0;
  Ref args(PyTuple_Pack(3, Obj(self), marked, unmarked));
  if (!args) return -1;
  // A result of -2 is a failure only when an exception is also pending; without one it is an
  // ordinary return value of the emission and is ignored.
  return gEmit(Obj(self), table.get(), N.needs_scan_keys_updated, args.get()) == -2 &&
                 PyErr_Occurred()
             ? -1
             : 0;
}

// ---------------------------------------------------------------------------
// Filing, selecting and counting.

int Cross_AddToByDict(Cross*, PyObject* index, PyObject* scope, PyObject* key) {
  // An index has two levels: location, then scope, then a set of keys. A key whose scope S lies in
  // location L ends up in index[L][S]; a key with a None scope is filed under index[None][None].
  if (!DictField(index)) return -1;
  PyObject* loc = LocOfScope(scope);
  PyObject* inner = nullptr;
  // PyDict_GetItemRef returns an owned reference, so the inner table outlives Python code that
  // removes it from the index during a later lookup. The same holds for the key set below.
  if (PyDict_GetItemRef(index, loc, &inner) < 0) return -1;
  Ref by_scope(inner);
  // A location's or scope's hash is Python code that may file keys meanwhile: a table
  // made here goes in only where none was made since.
  if (!by_scope) {
    Ref fresh(PyDict_New());
    if (!fresh || PyDict_SetDefaultRef(index, loc, fresh.get(), &inner) < 0) return -1;
    by_scope.reset(inner);
  }
  PyObject* keys_obj = nullptr;
  if (PyDict_GetItemRef(by_scope.get(), scope, &keys_obj) < 0) return -1;
  Ref keys(keys_obj);
  // The same precaution one level down: PyDict_SetDefaultRef hands back the set already filed, if
  // a hash made one meanwhile, and the fresh one is dropped unused.
  if (!keys) {
    Ref fresh(PySet_New(nullptr));
    if (!fresh || PyDict_SetDefaultRef(by_scope.get(), scope, fresh.get(), &keys_obj) < 0) {
      return -1;
    }
    keys.reset(keys_obj);
  }
  // Adding a key twice changes nothing, which lets FollowActive file the same key again without
  // testing first.
  return PySet_Add(keys.get(), key);
}

// The reverse of filing, pruning as it goes so that a location without keys has no entry. From {L:
// {S: {k}}}, discarding k empties the set, then S is popped, then L, leaving {}. A level that is
// already gone counts as success, so repeating the call is harmless.
int Cross_DiscardFromByDict(Cross*, PyObject* index, PyObject* scope, PyObject* key) {
  if (!DictField(index)) return -1;
  PyObject* loc = LocOfScope(scope);
  PyObject* inner = nullptr;
  if (PyDict_GetItemRef(index, loc, &inner) < 0) return -1;
  Ref by_scope(inner);
  if (!by_scope) return 0;
  PyObject* keys_obj = nullptr;
  if (PyDict_GetItemRef(by_scope.get(), scope, &keys_obj) < 0) return -1;
  Ref keys(keys_obj);
  if (!keys) return 0;
  if (PySet_Discard(keys.get(), key) < 0) return -1;
  // Other keys still share this scope, so both tables keep their entries. The same test one level
  // up keeps the location while another scope is filed under it.
  if (PySet_GET_SIZE(keys.get()) != 0) return 0;
  // Python code of the hashes may have emptied the tables meanwhile.
  if (PyDict_Pop(by_scope.get(), scope, nullptr) < 0) return -1;
  if (PyDict_GET_SIZE(by_scope.get()) != 0) return 0;
  return PyDict_Pop(index, loc, nullptr) < 0 ? -1 : 0;
}

// A scan-name filter with "*" in it selects everything.
int EffectiveNames(PyObject* scan_name_set, PyObject** out) {
  *out = scan_name_set;
  // The result in `out` is borrowed from the argument or is None. None means no filter, so {"*",
  // "a"} becomes None and takes the faster whole-set path, while an empty set stays a filter that
  // selects nothing.
  if (scan_name_set == Py_None) return 0;
  const int star = PySet_Contains(scan_name_set, N.star);
  if (star < 0) return -1;
  if (star) *out = Py_None;
  return 0;
}

// Whether `key` passes the scan-name filter.
int NamePasses(PyObject* key, PyObject* names) {
  // Returns 1 or 0, or -1 with an exception set. The key is checked first because scan_name is
  // read through an unchecked cast. `names` has to be a real set here; callers deal with None
  // beforehand.
  if (!NeedKey(key)) return -1;
  return PySet_Contains(names, AsKey(key)->scan_name);
}

// Adds to `result` without clearing it, so one result can collect several scopes. `names` must
// already have gone through EffectiveNames: a "*" still in it would be compared as a literal scan
// name.
int Cross_AddKeysFromSingleScopeKeySet(Cross*, PyObject* result, PyObject* key_set,
                                       PyObject* names) {
  if (names == Py_None) return SetUpdate(result, key_set);
  Ref it(PyObject_GetIter(key_set));
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref key(item);
    const int pass = NamePasses(key.get(), names);
    if (pass < 0 || (pass && PySet_Add(result, key.get()) < 0)) return -1;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception is what
  // tells the two apart. The other iterator loops here end with the same test.
  return PyErr_Occurred() ? -1 : 0;
}

// Without a filter the size is read directly. With one, each test adds its 1 or 0: keys with scan
// names a, b and a under the filter {"a"} give 2. An error gives -1, which no real count can be.
long long Cross_GetSingleScopeKeySetCount(Cross*, PyObject* key_set, PyObject* names) {
  if (names == Py_None) return PySet_Size(key_set);
  long long n = 0;
  Ref it(PyObject_GetIter(key_set));
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref key(item);
    const int pass = NamePasses(key.get(), names);
    if (pass < 0) return -1;
    n += pass;
  }
  return PyErr_Occurred() ? -1 : n;
}

// Whether `loc` is a CResourceLocation of the module's `location`, or -1.
int IsResourceLocation(PyObject* loc) {
  // The module is looked up by name at the time of the call, so its class need not be known when
  // this type is published. The borrowed module is then held because the attribute lookup can run
  // Python code.
  PyObject* location = PyDict_GetItemString(gState.module_dict, "location");  // borrowed
  if (!location) {
    PyErr_SetString(PyExc_ImportError, "pysource.scoperec has no location module");
    return -1;
  }
  Ref keep = Ref::borrow(location);
  Ref cls(PyObject_GetAttrString(location, "CResourceLocation"));
  if (!cls) return -1;
  return PyObject_IsInstance(loc, cls.get());
}

// Visits the single scope key sets of `loc` in `index` that the scope filter selects;
// `visit` returns 0 or -1.
template <class Visit>
int VisitSelected(PyObject* index, PyObject* loc, PyObject* scope_set, Visit visit) {
  // The location's type is tested only while debug checks are on. Otherwise the value is looked up
  // as it is, and a hashable object of another kind that equals no filed location selects nothing.
  if (extkit::gDebugChecks) {
    const int is_loc = IsResourceLocation(loc);
    if (is_loc < 0 || !extkit::DebugCheck(is_loc)) return -1;
  }
  if (!DictField(index)) return -1;
  PyObject* inner = nullptr;
  if (PyDict_GetItemRef(index, loc, &inner) < 0) return -1;
  Ref by_scope(inner);
  if (!by_scope) return 0;
  // The values are copied into a list because a visit can run Python code, such as a key's hash,
  // that edits the table. The list also keeps the key sets alive if the table drops them.
  if (scope_set == Py_None) {
    Ref values(PyDict_Values(by_scope.get()));
    if (!values) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      if (visit(PyList_GET_ITEM(values.get(), i)) < 0) return -1;
    }
    return 0;
  }
  // With a filter the walk goes over the wanted scopes, not the filed ones. A scope without keys
  // at this location is passed over silently, an empty filter selects nothing, and an item that is
  // no CScope raises an error.
  Ref it(PyObject_GetIter(scope_set));
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref scope(item);
    if (!IsScope(scope.get())) {
      extkit::RaiseExpected("CScope", scope.get());
      return -1;
    }
    PyObject* keys_obj = nullptr;
    if (PyDict_GetItemRef(by_scope.get(), scope.get(), &keys_obj) < 0) return -1;
    Ref keys(keys_obj);
    if (keys && visit(keys.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Builds a new set, so the caller can mark or remove keys while walking the result without
// disturbing the index. An unknown location gives an empty set, not None.
PyObject* Cross_GetInfoKeys(Cross* self, PyObject* index, PyObject* loc, PyObject* scope_set,
                            PyObject* scan_name_set) {
  PyObject* names;
  if (EffectiveNames(scan_name_set, &names) < 0) return nullptr;
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  // The index comes from a field that Python code run by the visits could replace, so it is held
  // until they are done.
  Ref keep = Ref::borrow(index);
  if (VisitSelected(index, loc, scope_set, [&](PyObject* keys) {
        return Vt(self)->_AddKeysFromSingleScopeKeySet(self, result.get(), keys, names);
      }) < 0) {
    return nullptr;
  }
  return result.release();
}

// Counts without building the union. A key is filed under a single scope in an index, so adding
// the sizes counts none twice: scopes holding 2 and 3 matching keys give 5, the size of the set
// that _GetInfoKeys would return.
long long Cross_GetInfoKeyCount(Cross* self, PyObject* index, PyObject* loc, PyObject* scope_set,
                                PyObject* scan_name_set) {
  PyObject* names;
  if (EffectiveNames(scan_name_set, &names) < 0) return -1;
  long long total = 0;
  Ref keep = Ref::borrow(index);
  if (VisitSelected(index, loc, scope_set, [&](PyObject* keys) {
        const long long n = Vt(self)->_GetSingleScopeKeySetCount(self, keys, names);
        // The error has to leave through the visitor's -1 and not be added to the total, where it
        // would merely lower the count by one.
        if (n < 0) return -1;
        total += n;
        return 0;
      }) < 0) {
    return -1;
  }
  return total;
}

// This and the three selections after it differ only in the index they pass to _GetInfoKeys:
// active or needs-scan keys, by the location of for_scope or of scanned_scope. Each returns a new
// set.
PyObject* Cross_GetInfoKeysByForLoc(Cross* self, PyObject* loc, PyObject* s, PyObject* n) {
  return Vt(self)->_GetInfoKeys(self, self->_fInfoKeysByForLoc, loc, s, n);
}
PyObject* Cross_GetScannedLocInfoKeys(Cross* self, PyObject* loc, PyObject* s, PyObject* n) {
  return Vt(self)->_GetInfoKeys(self, self->_fInfoKeysByScannedLoc, loc, s, n);
}
PyObject* Cross_GetScannedLocNeedsScanInfoKeys(Cross* self, PyObject* loc, PyObject* s,
                                               PyObject* n) {
  return Vt(self)->_GetInfoKeys(self, self->_fNeedsScanInfoKeyByScannedLoc, loc, s, n);
}
PyObject* Cross_GetForLocNeedsScanInfoKeys(Cross* self, PyObject* loc, PyObject* s,
                                           PyObject* n) {
  return Vt(self)->_GetInfoKeys(self, self->_fNeedsScanInfoKeyByForLoc, loc, s, n);
}

// Unlike the selections above, this returns the inner table itself, not a copy: later filings show
// up in it, and a caller that edits it edits the index. The lookup's reference passes to the
// caller; an unknown location gives None.
PyObject* Cross_GetForLocDict(Cross* self, PyObject* for_loc) {
  PyObject* index = DictField(self->_fInfoKeysByForLoc);
  if (!index) return nullptr;
  PyObject* inner = nullptr;
  if (PyDict_GetItemRef(index, for_loc, &inner) < 0) return nullptr;
  return inner ? inner : Py_NewRef(Py_None);
}

PyObject* Cross_DbgGetInfoKeyCount(Cross* self, PyObject* loc, PyObject* s, PyObject* n) {
  const long long count = Vt(self)->_GetInfoKeyCount(self, self->_fInfoKeysByForLoc, loc, s, n);
  return count < 0 ? nullptr : PyLong_FromLongLong(count);
}

// Returns a copy, so callers can change the result without breaking the agreement between the
// active set and its two indexes.
PyObject* Cross_DbgAllInfoKeys(Cross* self) {
  PyObject* all = SetField(self->_fAllInfoKeys);
  if (!all) return nullptr;
  return PySet_New(all);
}
PyObject* Cross_DbgAllNeedsScanInfoKeys(Cross* self) {
  PyObject* all = SetField(self->_fAllNeedsScanInfoKeys);
  if (!all) return nullptr;
  return PySet_New(all);
}

// The registry is held for the call, since its lookup could run code that replaces the field. Its
// answer is passed on unchanged.
PyObject* Cross_GetDependentScanKeys(Cross* self, PyObject* loc, PyObject* scope_set) {
  CScopeDependantCache* deps = DepField(self->_fDependentScans);
  if (!deps) return nullptr;
  Ref keep = Ref::borrow(Obj(deps));
  return deps->vtab->GetDependentKeys(deps, loc, scope_set);
}

// ---------------------------------------------------------------------------
// Activating, marking and removing keys.

// Files or unfiles `key` in a pair of indexes (for, then scanned).
int FilePair(Cross* self, PyObject* by_for, PyObject* by_scanned, PyObject* key, bool add) {
  // The key is filed by its own for_scope and scanned_scope, and the location is derived from
  // each, so a key may sit under different locations in the two indexes. The indexes and the key
  // are held because hashing a location can run arbitrary code.
  auto op = add ? Vt(self)->_AddToByDict : Vt(self)->_DiscardFromByDict;
  Ref keep_for = Ref::borrow(by_for), keep_scanned = Ref::borrow(by_scanned);
  Ref k = Ref::borrow(key);
  if (op(self, by_for, AsKey(key)->for_scope, key) < 0) return -1;
  return op(self, by_scanned, AsKey(key)->scanned_scope, key);
}

// Files `key` in the by-location tables, or takes it out of them, as the active set
// holds it.  Their edits run Python code (the hashes of locations), which may add or
// remove the key meanwhile: they follow the set until it stays as it was.
int FollowActive(Cross* self, PyObject* all, PyObject* key) {
  // Example: the key is active, so it is filed, but a location's hash removes it from the set
  // meanwhile. The second test then reads 0, the next round unfiles the key, and the loop ends
  // once the set still says 0.
  int active = PySet_Contains(all, key);
  for (;;) {
    if (active < 0 || FilePair(self, self->_fInfoKeysByForLoc, self->_fInfoKeysByScannedLoc,
                               key, active == 1) < 0) {
      return -1;
    }
    const int now = PySet_Contains(all, key);
    if (now == active) return now < 0 ? -1 : 0;
    // An error of the second test arrives here as -1 and leaves through the check at the top of
    // the next round, so no further edit follows it.
    active = now;
  }
}

// The key enters the set before the tables: a nested call for the same key then finds it present
// and returns, and FollowActive has a state to follow. A key already active is left alone, and no
// signal is emitted for activation.
int Cross_AddInfoKey(Cross* self, PyObject* key) {
  if (!NeedKey(key)) return -1;
  PyObject* all = SetField(self->_fAllInfoKeys);
  if (!all) return -1;
  Ref keep = Ref::borrow(all);
  const int present = PySet_Contains(all, key);
  if (present != 0) return present < 0 ? -1 : 0;
  if (PySet_Add(all, key) < 0) return -1;
  return FollowActive(self, all, key);
}

// PySet_Discard returns 0 for a key that was not marked, so unmarking twice is a success and emits
// nothing the second time.
int Cross_RemoveNeedsScanInfoKey(Cross* self, PyObject* key) {
  if (!NeedKey(key)) return -1;
  PyObject* all = SetField(self->_fAllNeedsScanInfoKeys);
  if (!all) return -1;
  Ref keep = Ref::borrow(all);
  const int removed = PySet_Discard(all, key);
  if (removed <= 0) return removed;
  // Both indexes are updated before the signal goes out, so a handler that queries the needs-scan
  // keys no longer finds this one.
  if (FilePair(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc,
               key, false) < 0) {
    return -1;
  }
  Ref unmarked(PySet_New(nullptr));
  if (!unmarked || PySet_Add(unmarked.get(), key) < 0) return -1;
  return EmitKeys(self, Py_None, unmarked.get());
}

// Works in steps: collect the marked keys, discard them all, unfile them, then emit once. With {a,
// b, c} given and only a and c marked, handlers get a single signal with {a, c}.
int Cross_RemoveNeedsScanInfoKeySet(Cross* self, PyObject* key_set) {
  PyObject* all = SetField(self->_fAllNeedsScanInfoKeys);
  if (!all) return -1;
  Ref keep = Ref::borrow(all);
  // Collecting first means that `all` is not changed while key_set is being walked, which matters
  // when the caller passes the needs-scan set itself: Python raises an error if a set changes size
  // during iteration.
  Ref unmark(PySet_New(nullptr));
  if (!unmark) return -1;
  Ref it(PyObject_GetIter(key_set));
  if (!it) return -1;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref key(item);
    if (!NeedKey(key.get())) return -1;
    const int marked = PySet_Contains(all, key.get());
    if (marked < 0 || (marked && PySet_Add(unmark.get(), key.get()) < 0)) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // No marked key among those given means no signal at all, not one with an empty set.
  if (PySet_GET_SIZE(unmark.get()) == 0) return 0;
  // The list fixes what is to be removed, so the loops below can index it while hashes and
  // comparisons run other code. The set itself is kept for the signal.
  Ref keys(PySequence_List(unmark.get()));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (PySet_Discard(all, PyList_GET_ITEM(keys.get(), i)) < 0) return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (FilePair(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc,
                 PyList_GET_ITEM(keys.get(), i), false) < 0) {
      return -1;
    }
  }
  return EmitKeys(self, Py_None, unmark.get());
}

int RemoveFromRegistry(Cross* self, PyObject* key) {
  CScopeDependantCache* deps = DepField(self->_fDependentScans);
  if (!deps) return -1;
  Ref keep = Ref::borrow(Obj(deps));
  return deps->vtab->RemoveFromCache(deps, key);
}

// The handlers of the unmarking inside a removal see the keys still active and may
// mark them again; once the keys are inactive, such marks are taken back (with their
// own emission), since only an active key can be marked.  `keys` is one key or a list.
int UnmarkRemarked(Cross* self, PyObject* keys) {
  // When no handler marked a key again this finds nothing to unmark and emits nothing, so the
  // usual removal produces a single signal.
  if (IsKey(keys)) return Vt(self)->RemoveNeedsScanInfoKey(self, keys);
  return Vt(self)->RemoveNeedsScanInfoKeySet(self, keys);
}

// The record goes first, while the key is still active, as UpdateExistingSourceInfo demands under
// debug checks. Then the key is unmarked, leaves the active set and its tables, and leaves the
// registry. The reference in `old` lasts until the return, so dropping it cannot destroy the
// record while the tables still list the key.
int Cross_RemoveInfoKey(Cross* self, PyObject* key) {
  if (!NeedKey(key)) return -1;
  Ref k = Ref::borrow(key);
  Ref old(Vt(self)->UpdateExistingSourceInfo(self, key, Py_None));
  if (!old || Vt(self)->RemoveNeedsScanInfoKey(self, key) < 0) return -1;
  PyObject* all = SetField(self->_fAllInfoKeys);
  if (!all) return -1;
  Ref keep = Ref::borrow(all);
  // UpdateExistingSourceInfo has already taken the key out of the registry. The removal is
  // repeated because handlers of the unmarking ran in between and could have registered it again.
  if (PySet_Discard(all, key) < 0 || FollowActive(self, all, key) < 0 ||
      RemoveFromRegistry(self, key) < 0) {
    return -1;
  }
  return UnmarkRemarked(self, key);
}

// Here the unmarking comes first, for the whole set at once, so handlers see one signal and not
// one per key. The list is taken after that emission and fixes the keys to work on even if key_set
// changes later.
int Cross_RemoveInfoKeySet(Cross* self, PyObject* key_set) {
  Ref keep_set = Ref::borrow(key_set);
  if (Vt(self)->RemoveNeedsScanInfoKeySet(self, key_set) < 0) return -1;
  Ref keys(PySequence_List(key_set));
  if (!keys) return -1;
  PyObject* all = SetField(self->_fAllInfoKeys);
  if (!all) return -1;
  Ref keep = Ref::borrow(all);
  // Each key leaves every table before the next one's record goes (which can run the
  // owner's code); a key that handlers of the unmarking removed already is skipped.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!NeedKey(key)) return -1;
    const int active = PySet_Contains(all, key);
    if (active <= 0) {
      if (active < 0) return -1;
      continue;
    }
    // `old` is scoped to one round, so its reference is released only after this key has left the
    // set, the tables and the registry.
    Ref old(Vt(self)->UpdateExistingSourceInfo(self, key, Py_None));
    if (!old || PySet_Discard(all, key) < 0 || FollowActive(self, all, key) < 0 ||
        RemoveFromRegistry(self, key) < 0) {
      return -1;
    }
  }
  return UnmarkRemarked(self, keys.get());
}

// The owner's record store, through the owner's attribute.
_CSerializedRecordStore* OwnerStore(Cross* self, Ref* keep) {
  // The returned pointer is borrowed from `keep`, which the caller has to hold as long as it uses
  // the store. The attribute is fetched anew on each call and its exact type checked before the
  // cast.
  Ref cache = Ref::borrow(self->_fInfoCache);
  keep->reset(PyObject_GetAttr(cache.get(), N._fSerializedStore));
  if (!*keep) return nullptr;
  if (!Py_IS_TYPE(keep->get(), &gSerializedRecordStoreType)) {
    extkit::RaiseExpected("_CSerializedRecordStore", keep->get());
    return nullptr;
  }
  return reinterpret_cast<_CSerializedRecordStore*>(keep->get());
}

// Returns 1 when the key was newly marked, 0 when it is inactive or already marked, and -2 with an
// exception set on failure. Callers test for a negative value, so the three results stay distinct.
int Cross_AddNeedsScanInfoKey(Cross* self, PyObject* key, int emit) {
  if (!NeedKey(key)) return -2;
  PyObject* all = SetField(self->_fAllInfoKeys);
  if (!all) return -2;
  PyObject* marked = SetField(self->_fAllNeedsScanInfoKeys);
  if (!marked) return -2;
  Ref keep_all = Ref::borrow(all), keep_marked = Ref::borrow(marked), k = Ref::borrow(key);
  const int active = PySet_Contains(all, key);
  if (active <= 0) return active < 0 ? -2 : 0;
  const int already = PySet_Contains(marked, key);
  if (already != 0) return already < 0 ? -2 : 0;
  if (PySet_Add(marked, key) < 0 ||
      FilePair(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc, key,
               true) < 0) {
    return -2;
  }
  Ref keep_store;
  _CSerializedRecordStore* store = OwnerStore(self, &keep_store);
  if (!store) return -2;
  auto svt = reinterpret_cast<const _CSerializedRecordStore_vtab*>(store->base.vtab);
  // Reached only for a newly marked key, and before the signal, so handlers run after the store
  // has been told. A key that is already marked does not retire its state a second time.
  if (svt->RetireRecordDbState(store, key) < 0) return -2;
  // With `emit` at 0 the mark goes unannounced and the caller has to decide:
  // AddNeedsScanInfoKeySet sends one signal for its whole set, and InvalidateForScannedLoc sends
  // none.
  if (emit) {
    Ref one(PySet_New(nullptr));
    if (!one || PySet_Add(one.get(), key) < 0 || EmitKeys(self, one.get(), Py_None) < 0) {
      return -2;
    }
  }
  return 1;
}

// Keeps two sets: `marked` for the signal and `report` for the caller. Suppose the first scan name
// is p, key p1 is unmarked and active, and p2 and q1 are already marked: the signal carries {p1},
// while the result is {p1, p2}.
PyObject* Cross_AddNeedsScanInfoKeySet(Cross* self, PyObject* key_set) {
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref scan_names(PyObject_GetAttr(cache.get(), N.fScanNames));
  if (!scan_names) return nullptr;
  // An empty list of scan names raises an IndexError here, before any key has been marked.
  Ref primary(PySequence_GetItem(scan_names.get(), 0));
  if (!primary) return nullptr;
  Ref marked(PySet_New(nullptr));
  if (!marked) return nullptr;
  Ref report(PySet_New(nullptr));
  if (!report) return nullptr;
  Ref it(PyObject_GetIter(key_set));
  if (!it) return nullptr;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref key(item);
    const int now = Vt(self)->AddNeedsScanInfoKey(self, key.get(), 0);
    if (now < 0) return nullptr;
    if (now) {
      if (PySet_Add(marked.get(), key.get()) < 0 || PySet_Add(report.get(), key.get()) < 0) {
        return nullptr;
      }
      continue;
    }
    // Reading scan_name through the cast is fine at this point, because AddNeedsScanInfoKey has
    // already refused anything that is not a key. Inactive keys come this way too, as they also
    // give 0.
    const int is_primary = PyObject_RichCompareBool(AsKey(key.get())->scan_name, primary.get(), Py_EQ);
    if (is_primary < 0 || (is_primary && PySet_Add(report.get(), key.get()) < 0)) return nullptr;
  }
  // The signal goes out even when `marked` is empty, unlike in RemoveNeedsScanInfoKeySet, so
  // handlers must cope with an empty set.
  if (PyErr_Occurred() || EmitKeys(self, marked.get(), Py_None) < 0) return nullptr;
  return report.release();
}

// Marks the active keys whose scanned scope lies in `loc` and that pass both filters, without
// telling any handler. A failure stops the loop and leaves the earlier keys marked.
int Cross_InvalidateForScannedLoc(Cross* self, PyObject* loc, PyObject* s, PyObject* n) {
  Ref keys(Vt(self)->GetScannedLocInfoKeys(self, loc, s, n));
  if (!keys) return -1;
  Ref list(PySequence_List(keys.get()));
  if (!list) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    if (Vt(self)->AddNeedsScanInfoKey(self, PyList_GET_ITEM(list.get(), i), 0) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Live records per scope and the transient store.

// The two usage dictionaries (usage-ordered first); false with an exception.
bool Stores(Cross* self, UsageDict** live, UsageDict** parked, Ref keep[2]) {
  *live = UsageField(self->_fInfoDictByScope);
  if (!*live) return false;
  *parked = UsageField(self->_fTrimmedTransientInfoDict);
  if (!*parked) return false;
  // `live` and `parked` are borrowed from these two references, so the caller's array has to
  // outlive them. Dictionary operations may run Python code that replaces the fields.
  keep[0] = Ref::borrow(self->_fInfoDictByScope);
  keep[1] = Ref::borrow(self->_fTrimmedTransientInfoDict);
  return true;
}

// Stores `info` for the key, or drops its record when `info` is None, and returns the record it
// replaced or None. The registry is brought into line in the same call, so callers need not update
// it themselves.
PyObject* Cross_UpdateExistingSourceInfo(Cross* self, PyObject* key, PyObject* info) {
  if (!NeedKey(key)) return nullptr;
  if (info != Py_None && !PyObject_TypeCheck(info, &gScopeRecType)) {
    extkit::RaiseExpected("CScopeRec", info);
    return nullptr;
  }
  if (extkit::gDebugChecks) {
    PyObject* all = SetField(self->_fAllInfoKeys);
    if (!all) return nullptr;
    const int active = PySet_Contains(all, key);
    if (active < 0 || !extkit::DebugCheck(active == 1)) return nullptr;
  }
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep)) return nullptr;
  Ref k = Ref::borrow(key), i = Ref::borrow(info);
  Ref old(info != Py_None ? UVt(live)->SetValue(live, key, info)
                          : UVt(live)->DiscardValueForKey(live, key));
  if (!old) return nullptr;
  // Nothing was live, so the record may have been parked by Trim. If so, it is returned as the old
  // one and leaves the parked store, which keeps it from lingering beside a newly stored live
  // record.
  if (old.get() == Py_None) {
    old.reset(UVt(parked)->GetValueForKey(parked, key, 1));
    if (!old) return nullptr;
    if (old.get() != Py_None) {
      Ref dropped(UVt(parked)->DiscardValueForKey(parked, key));
      if (!dropped) return nullptr;
    }
  }
  CScopeDependantCache* deps = DepField(self->_fDependentScans);
  if (!deps) return nullptr;
  Ref keep_deps = Ref::borrow(Obj(deps));
  // The registry follows the new record: one with scopes_seen registers the key with them, while a
  // dropped record, or one whose scopes_seen is None, takes the key out.
  PyObject* seen = info == Py_None ? Py_None : reinterpret_cast<CScopeRec*>(info)->scopes_seen;
  const int r = seen != Py_None ? deps->vtab->AddToCache(deps, key, Py_True, seen)
                                : deps->vtab->RemoveFromCache(deps, key);
  return r < 0 ? nullptr : old.release();
}

// The live store is asked first, so a live record wins over a parked one. A parked record is
// returned from where it is and is not put back among the live ones. None means that neither store
// has it.
PyObject* Cross_LookupExistingSourceInfo(Cross* self, PyObject* key) {
  if (!NeedKey(key)) return nullptr;
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep)) return nullptr;
  Ref found(UVt(live)->GetValueForKey(live, key, 1));
  if (!found || found.get() != Py_None) return found.release();
  return UVt(parked)->GetValueForKey(parked, key, 1);
}

bool NeedScope(PyObject* scope) {
  // None gets the error of an attribute access on None, and other types a TypeError.
  // Cross_GetInfoDictForScope lets None through before it calls this.
  if (scope == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return false;
  }
  if (IsScope(scope)) return true;
  extkit::RaiseExpected("CScope", scope);
  return false;
}

// Covers live records only; parked ones are reached through LookupExistingSourceInfo or
// PopTrimmedTransientInfoDictForScope.
PyObject* Cross_GetInfoDictForScope(Cross* self, PyObject* scope) {
  if (scope == Py_None) return Py_NewRef(Py_None);
  if (!NeedScope(scope)) return nullptr;
  UsageDict* live = UsageField(self->_fInfoDictByScope);
  if (!live) return nullptr;
  Ref keep = Ref::borrow(Obj(live));
  return UVt(live)->GetValueDictForScope(live, scope);
}

// With 3 live and 2 parked records for the scope the answer is 5, or 3 without `include_trimmed`.
// An error from either store gives -1.
long long Cross_GetInfoCountForScope(Cross* self, PyObject* scope, int include_trimmed) {
  if (!NeedScope(scope)) return -1;
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep)) return -1;
  const Py_ssize_t n = UVt(live)->GetValueCount(live, scope);
  if (n < 0 || !include_trimmed) return n;
  const Py_ssize_t m = UVt(parked)->GetValueCount(parked, scope);
  return m < 0 ? -1 : n + m;
}

// Collects into a set, so a scope with both live and parked records appears once. The loop's bound
// leaves out the second store when trimmed records are not wanted.
PyObject* Cross_GetScopesWithExistingInfo(Cross* self, PyObject* loc, int include_trimmed) {
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep)) return nullptr;
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  UsageDict* stores[] = {live, parked};
  for (int i = 0; i < (include_trimmed ? 2 : 1); ++i) {
    Ref scopes(UVt(stores[i])->GetScopeDictForLoc(stores[i], loc));
    if (!scopes) return nullptr;
    if (scopes.get() != Py_None && SetUpdate(result.get(), scopes.get()) < 0) return nullptr;
  }
  return result.release();
}

// Takes the scope's parked records out of the store and hands them to the caller; the active set
// and the indexes are not touched here.
PyObject* Cross_PopTrimmedTransientInfoDictForScope(Cross* self, PyObject* scope) {
  if (!NeedScope(scope)) return nullptr;
  UsageDict* parked = UsageField(self->_fTrimmedTransientInfoDict);
  if (!parked) return nullptr;
  Ref keep = Ref::borrow(Obj(parked));
  return UVt(parked)->PopValueDictForScope(parked, scope);
}

// Calls the owner's MaybeDiscardPerFile(loc).
int OfferLoc(Cross* self, PyObject* loc) {
  // The owner's answer is dropped; only an exception counts. The owner is held because its method
  // may run code that replaces the field.
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref r(PyObject_CallMethodOneArg(cache.get(), N.MaybeDiscardPerFile, loc));
  return r ? 0 : -1;
}

// Declared ahead of its definition because ReportAsEmission builds a function object from it,
// while the definition needs OnLocRemoved, which comes later.
extern PyMethodDef gOnLocRemovedDef;

// Reports the pending exception of a deferred "loc-removed" handling as the signal
// machinery reports a failing handler: logged, and the caller goes on.  -1 when the
// report itself failed.
int ReportAsEmission(Cross* self) {
  // Takes the exception out of the thread state first, since the calls below must not start with
  // one pending. The function object is built only so that its repr can appear in the message.
  Ref exc(PyErr_GetRaisedException());
  Ref handler(PyCFunction_New(&gOnLocRemovedDef, Obj(self)));
  if (!handler) return -1;
  Ref shown(PyObject_Repr(handler.get()));
  if (!shown) return -1;
  Ref message(PyUnicode_FromFormat("Error during emit(): %R", shown.get()));
  if (!message) return -1;
  Ref logging(PyImport_ImportModule("logging"));
  if (!logging) return -1;
  Ref report(PyObject_GetAttrString(logging.get(), "exception"));
  if (!report) return -1;
  PyObject* args[] = {message.get()};
  // logging.exception() logs the exception currently being handled, so the call goes through
  // CallWhileHandling with `exc`; a plain call would have no traceback to log.
  Ref r(extkit::CallWhileHandling(exc.get(), report.get(), args, 1));
  return r ? 0 : -1;
}

// Offers the files whose "loc-removed" waited while a scope was parked; a failing
// offer is reported as its emission would have reported it, and the rest go on.
int OfferDeferred(Cross* self, PyObject* deferred) {
  // The waiting files are copied and the list emptied in place before the first offer. An offer
  // may cause more files to be appended to the same list, and those then wait for the next call
  // instead of being wiped or offered twice.
  Ref locs(PySequence_List(deferred));
  if (!locs || PySequence_DelSlice(deferred, 0, PY_SSIZE_T_MAX) < 0) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); ++i) {
    if (OfferLoc(self, PyList_GET_ITEM(locs.get(), i)) < 0 && ReportAsEmission(self) < 0) {
      return -1;
    }
  }
  return 0;
}

// A negative count, the Python default, stands for the configured one. With count 10, 9 live
// scopes are left alone, while 10 or more are cut to 10 * 3 / 4 = 7. A count of 0 gives target 0
// and empties the live store.
int Cross_Trim(Cross* self, long long count) {
  if (count < 0) count = self->_fActiveScopeTrimCount;
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep)) return -1;
  Py_ssize_t length = UVt(live)->Length(live);
  if (length < 0) return -1;
  if (length < count) return 0;
  const long long target = count * 3 / 4;
  // The usage-ordered store's "loc-removed" waits while a popped scope's transient
  // records are parked, so the owner never drops the entry of a file whose records
  // are still held.
  Ref deferred(PyList_New(0));
  if (!deferred) return -1;
  // The field borrows `deferred`, so it must be set back before this function returns; hence the
  // loop leaves by `break` with rc at -1 and never by `return`. Keeping the previous value lets a
  // Trim started from a handler nest inside another.
  PyObject* outer = self->_fDeferredLocs;
  self->_fDeferredLocs = deferred.get();
  int rc = 0;
  while (rc == 0) {
    // Read again in each round, because handlers and record methods run in between and may add or
    // drop scopes.
    length = UVt(live)->Length(live);
    if (length < 0) {
      rc = -1;
      break;
    }
    if (length <= target) break;
    Ref pair(UVt(live)->PopLastItem(live));
    if (!pair || !PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      if (pair) PyErr_SetString(PyExc_TypeError, "PopLastItem() did not return a pair");
      rc = -1;
      break;
    }
    PyObject* records = PyTuple_GET_ITEM(pair.get(), 1);
    if (!PyDict_Check(records)) {
      extkit::RaiseExpected("dict", records);
      rc = -1;
      break;
    }
    // Starts with the keys of all popped records; the next loop takes out those that get parked.
    // From a transient A and an ordinary B, A is parked and its key stays active, while {B} goes
    // to RemoveInfoKeySet.
    Ref keys(PySet_New(nullptr));
    if (!keys) {
      rc = -1;
      break;
    }
    // The list owns the records, so they survive even if code run by IsTransient changes the
    // popped dictionary.
    Ref values(PyDict_Values(records));
    if (!values) {
      rc = -1;
      break;
    }
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(values.get()); ++i) {
      PyObject* record = PyList_GET_ITEM(values.get(), i);
      if (!PyObject_TypeCheck(record, &gScopeRecType)) {
        extkit::RaiseExpected("CScopeRec", record);
        rc = -1;
        break;
      }
      if (PySet_Add(keys.get(), reinterpret_cast<CScopeRec*>(record)->key) < 0) rc = -1;
    }
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(values.get()); ++i) {
      CScopeRec* record = reinterpret_cast<CScopeRec*>(PyList_GET_ITEM(values.get(), i));
      Ref flag(PyObject_CallMethodNoArgs(Obj(record), N.IsTransient));
      if (!flag) {
        rc = -1;
        break;
      }
      const int transient = PyObject_IsTrue(flag.get());
      if (transient < 0) {
        rc = -1;
      } else if (transient) {
        // Parking comes before the key leaves `keys`, so if it fails the record is not treated as
        // parked. `was` holds whatever was parked for the key before.
        Ref was(UVt(parked)->SetValue(parked, record->key, Obj(record)));
        if (!was || PySet_Discard(keys.get(), record->key) < 0) rc = -1;
      }
    }
    // By now the transient records are in the parked store, so the owner can see them when it
    // decides about the file. The remaining keys are removed after the offers.
    if (rc == 0 && OfferDeferred(self, deferred.get()) < 0) rc = -1;
    if (rc == 0 && Vt(self)->RemoveInfoKeySet(self, keys.get()) < 0) rc = -1;
  }
  // Restored before the error path makes its offers, so a "loc-removed" they cause is handled at
  // once, or joins the list of an enclosing Trim.
  self->_fDeferredLocs = outer;
  if (rc < 0) {
    // A file popped before the error is still offered, as it would have been at once.
    PyObject *type, *value, *tb;
    // The original error is set aside because offering calls Python, which must not start with an
    // exception pending. Errors from these offers are cleared so that the caller sees the first
    // one.
    PyErr_Fetch(&type, &value, &tb);
    OfferDeferred(self, deferred.get());
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  return rc;
}

// The handler of both stores' "loc-removed": (store, loc, extra...).
int OnLocRemoved(PyObject* self_obj, PyObject* store, PyObject* loc, extkit::Items) {
  Cross* self = AsCross(self_obj);
  // Only the live store's signal waits, and only during a Trim. The parked store's signal, told
  // apart by the `store` argument, goes straight to the owner.
  if (self->_fDeferredLocs && store == self->_fInfoDictByScope) {
    return PyList_Append(self->_fDeferredLocs, loc);
  }
  return OfferLoc(self, loc);
}

// A static object, because a function made by PyCFunction_New keeps a pointer to its definition.
// CrossInit connects such a function to both stores, and ReportAsEmission names one in its
// message.
PyMethodDef gOnLocRemovedDef =
    extkit::Method<OnLocRemoved, "cb_loc_removed", extkit::AsNone, extkit::PlainCount,
                   extkit::Arg<"store">, extkit::Arg<"loc">, extkit::Rest<"extra">>::FastDef(
        "Offers a file whose last scope left one of the stores to the owner.");

// Empties the containers in place and does not replace them, so references held elsewhere stay
// attached. The owner and the trim count are kept, and "needs-scan-keys-updated" is not emitted
// for the marks that vanish.
int Cross_Clear(Cross* self) {
  PyObject* fields[] = {self->_fAllInfoKeys,           self->_fInfoKeysByScannedLoc,
                        self->_fInfoKeysByForLoc,      self->_fAllNeedsScanInfoKeys,
                        self->_fNeedsScanInfoKeyByScannedLoc, self->_fNeedsScanInfoKeyByForLoc};
  // The fields come in two groups of three, a set followed by two dictionaries, so positions 0 and
  // 3 are the sets. The error text relies on that order, as does the creation in CrossInit.
  for (int i = 0; i < 6; ++i) {
    PyObject* f = fields[i];
    if (PySet_CheckExact(f)) {
      if (PySet_Clear(f) < 0) return -1;
    } else if (PyDict_CheckExact(f)) {
      PyDict_Clear(f);
    } else {
      extkit::RaiseExpected(i % 3 == 0 ? "set" : "dict", f);
      return -1;
    }
  }
  UsageDict *live, *parked;
  Ref keep[2];
  if (!Stores(self, &live, &parked, keep) || UVt(live)->Clear(live) < 0 ||
      UVt(parked)->Clear(parked) < 0) {
    return -1;
  }
  Ref deps = Ref::borrow(self->_fDependentScans);
  Ref r(PyObject_CallMethodNoArgs(deps.get(), N.Clear));
  return r ? 0 : -1;
}

PyObject* Cross_DbgUpdateExistingSourceInfo(Cross* self, PyObject* key, PyObject* info) {
  return Vt(self)->UpdateExistingSourceInfo(self, key, info);
}
PyObject* Cross_DbgLookupExistingSourceInfo(Cross* self, PyObject* key) {
  return Vt(self)->LookupExistingSourceInfo(self, key);
}

// The base part stays empty here and is copied from the base class in PublishCrossFileData, since
// that table belongs to another module and is reached only at run time.
_CCrossFileData_vtab gCrossVtab = {
    .base = {},
    .Clear = Cross_Clear,
    .AddInfoKey = Cross_AddInfoKey,
    .RemoveInfoKey = Cross_RemoveInfoKey,
    .RemoveInfoKeySet = Cross_RemoveInfoKeySet,
    .AddNeedsScanInfoKey = Cross_AddNeedsScanInfoKey,
    .AddNeedsScanInfoKeySet = Cross_AddNeedsScanInfoKeySet,
    .RemoveNeedsScanInfoKey = Cross_RemoveNeedsScanInfoKey,
    .RemoveNeedsScanInfoKeySet = Cross_RemoveNeedsScanInfoKeySet,
    .InvalidateForScannedLoc = Cross_InvalidateForScannedLoc,
    .GetInfoKeysByForLoc = Cross_GetInfoKeysByForLoc,
    .GetForLocDict = Cross_GetForLocDict,
    .GetScannedLocInfoKeys = Cross_GetScannedLocInfoKeys,
    .GetScannedLocNeedsScanInfoKeys = Cross_GetScannedLocNeedsScanInfoKeys,
    .GetForLocNeedsScanInfoKeys = Cross_GetForLocNeedsScanInfoKeys,
    ._GetInfoKeys = Cross_GetInfoKeys,
    ._AddKeysFromSingleScopeKeySet = Cross_AddKeysFromSingleScopeKeySet,
    ._GetInfoKeyCount = Cross_GetInfoKeyCount,
    ._GetSingleScopeKeySetCount = Cross_GetSingleScopeKeySetCount,
    ._AddToByDict = Cross_AddToByDict,
    ._DiscardFromByDict = Cross_DiscardFromByDict,
    .UpdateExistingSourceInfo = Cross_UpdateExistingSourceInfo,
    .GetInfoDictForScope = Cross_GetInfoDictForScope,
    .GetInfoCountForScope = Cross_GetInfoCountForScope,
    .LookupExistingSourceInfo = Cross_LookupExistingSourceInfo,
    .GetScopesWithExistingInfo = Cross_GetScopesWithExistingInfo,
    .PopTrimmedTransientInfoDictForScope = Cross_PopTrimmedTransientInfoDictForScope,
    .GetDependentScanKeys = Cross_GetDependentScanKeys,
    .Trim = Cross_Trim,
    ._DbgUpdateExistingSourceInfo = Cross_DbgUpdateExistingSourceInfo,
    ._DbgLookupExistingSourceInfo = Cross_DbgLookupExistingSourceInfo,
    ._DbgGetInfoKeyCount = Cross_DbgGetInfoKeyCount,
    ._DbgAllInfoKeys = Cross_DbgAllInfoKeys,
    ._DbgAllNeedsScanInfoKeys = Cross_DbgAllNeedsScanInfoKeys,
};

using CrossSlots = destroyable::DerivedFields<
    &gCrossFileDataType, &Cross::_fInfoCache, &Cross::_fAllInfoKeys,
    &Cross::_fInfoKeysByScannedLoc, &Cross::_fInfoKeysByForLoc, &Cross::_fAllNeedsScanInfoKeys,
    &Cross::_fNeedsScanInfoKeyByScannedLoc, &Cross::_fNeedsScanInfoKeyByForLoc,
    &Cross::_fInfoDictByScope, &Cross::_fDependentScans, &Cross::_fTrimmedTransientInfoDict>;

// Puts the object in a state that can be traversed and destroyed before __init__ has run: the
// object fields hold None, which the typed field checks refuse with an error. _fDeferredLocs is a
// borrowed pointer and so is not among the fields that CrossSlots manages.
PyObject* Cross_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsCross(o)->base.vtab = &gCrossVtab.base;
  CrossSlots::SetAllNone(o);
  AsCross(o)->_fActiveScopeTrimCount = 0;
  AsCross(o)->_fDeferredLocs = nullptr;
  return o;
}

// A new usage dictionary whose "loc-removed" runs `handler`.
PyObject* ConnectedStore(PyObject* handler) {
  // Connects before returning, so the store cannot lose a location unnoticed. If connecting fails,
  // the new store is released and the field it was meant for is left unchanged.
  Ref store(PyObject_CallNoArgs(Obj(&gKeyedUsageDictType)));
  if (!store) return nullptr;
  Ref connected(
      PyObject_CallMethodObjArgs(store.get(), N.connect, N.loc_removed, handler, nullptr));
  if (!connected) return nullptr;
  return store.release();
}

// The base class is initialized before the arguments are checked.
int CrossInit(Cross* self, PyObject* info_cache, PyObject* trim_arg) {
  PyObject* o = Obj(self);
  // The base class takes one argument, a tuple of signal names, hence a tuple inside the argument
  // tuple.
  Ref signals(PyTuple_Pack(1, N.needs_scan_keys_updated));
  if (!signals) return -1;
  Ref base_args(PyTuple_Pack(1, signals.get()));
  if (!base_args) return -1;
  if (destroyable::gShared.destroyable.type->tp_init(o, base_args.get(), nullptr) < 0) return -1;
  if (!extkit::CheckInstanceArg(info_cache, &gInfoCacheImplType, "info_cache", true)) return -1;
  Py_ssize_t trim_count;
  // Both arguments are checked before any field is set, so a bad trim count leaves the owner field
  // as it was.
  if (!extkit::ToSsize(trim_arg, &trim_count)) return -1;
  extkit::SetField(self->_fInfoCache, info_cache);
  self->_fActiveScopeTrimCount = trim_count;
  // The same order as in Cross_Clear: where i % 3 is 0 a set is made, otherwise a dictionary. A
  // field added to one list needs its place in the other.
  PyObject** fields[] = {&self->_fAllInfoKeys,           &self->_fInfoKeysByScannedLoc,
                         &self->_fInfoKeysByForLoc,      &self->_fAllNeedsScanInfoKeys,
                         &self->_fNeedsScanInfoKeyByScannedLoc,
                         &self->_fNeedsScanInfoKeyByForLoc};
  for (int i = 0; i < 6; ++i) {
    Ref c(i % 3 == 0 ? PySet_New(nullptr) : PyDict_New());
    if (!c) return -1;
    extkit::SetField(*fields[i], c.get());
  }
  // One function object serves both stores. It holds a reference to this object, which in turn
  // holds the stores, so the type has to support garbage collection.
  Ref handler(PyCFunction_New(&gOnLocRemovedDef, o));
  if (!handler) return -1;
  Ref live(ConnectedStore(handler.get()));
  if (!live) return -1;
  extkit::SetField(self->_fInfoDictByScope, live.get());
  Ref parked(ConnectedStore(handler.get()));
  if (!parked) return -1;
  extkit::SetField(self->_fTrimmedTransientInfoDict, parked.get());
  Ref deps(PyObject_CallFunction(Obj(&gScopeDependantCacheType), "OiO", N.dep_name, -1,
                                 Py_False));
  if (!deps) return -1;
  extkit::SetField(self->_fDependentScans, deps.get());
  return 0;
}

using CrossInitForm = extkit::Method<CrossInit, "__init__", extkit::AsNone, extkit::Arg<"info_cache">,
                                     extkit::Arg<"active_scope_trim_count">>;

// ---------------------------------------------------------------------------
// The Python forms: the argument checks, then the table's operation.

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
// A filter argument: the built-in set itself or None.
using Filter = extkit::Exact<&PySet_Type, true>;
using Key = extkit::InstanceOf<&gScopeRecKeyType>;
using Scope = extkit::InstanceOf<&symrec::gShared.scope.type, true>;

// Trim's count: an int, not any index-like value.
struct TrimCount {
  using CType = long long;
  // PyLong_Check also admits bool, a subclass of int, but refuses objects that merely offer
  // __index__. The check comes first, so those get a TypeError naming int.
  static bool FromPython(PyObject* o, const char* name, long long* out) {
    if (PyLong_Check(o)) return extkit::Integer<long long>::FromPython(o, name, out);
    extkit::RaiseExpected("int", o);
    return false;
  }
};

// A selecting operation over one file: the filters None by default.
template <auto Body, extkit::FixedName Name>
using Query = Method<Body, Name, AsObject<>, Arg<"loc">, Opt<"scope_set", Filter, extkit::kNone>,
                     Opt<"scan_name_set", Filter, extkit::kNone>>;

// These entries check arguments for Python callers. Calls through the method table skip them,
// which is why the operations check keys and scopes again themselves. A filter must be a plain set
// or None, so a frozenset or a list is refused.
PyMethodDef gCrossMethods[] = {
    Method<Cross_Clear, "Clear", AsNone>::Def(
        "Empties the key index, both stores and the registry; emits nothing."),
    Method<Cross_AddInfoKey, "AddInfoKey", AsNone, Arg<"key", Key>>::Def(),
    Method<Cross_RemoveInfoKey, "RemoveInfoKey", AsNone, Arg<"key", Key>>::Def(),
    Method<Cross_RemoveInfoKeySet, "RemoveInfoKeySet", AsNone, Arg<"key_set">>::Def(),
    Method<Cross_AddNeedsScanInfoKey, "AddNeedsScanInfoKey", extkit::AsBool, Arg<"key", Key>,
           Opt<"emit", Truth, 0>>::Def(
        "AddNeedsScanInfoKey(key, emit=False) -> whether it was newly marked"),
    Method<Cross_AddNeedsScanInfoKeySet, "AddNeedsScanInfoKeySet", AsObject<>,
           Arg<"key_set">>::Def("AddNeedsScanInfoKeySet(key_set) -> the keys to report for rescan"),
    Method<Cross_RemoveNeedsScanInfoKey, "RemoveNeedsScanInfoKey", AsNone, Arg<"key", Key>>::Def(),
    Method<Cross_RemoveNeedsScanInfoKeySet, "RemoveNeedsScanInfoKeySet", AsNone,
           Arg<"key_set">>::Def(),
    Method<Cross_InvalidateForScannedLoc, "InvalidateForScannedLoc", AsNone, Arg<"loc">,
           Opt<"scope_set", Filter, extkit::kNone>,
           Opt<"scan_name_set", Filter, extkit::kNone>>::Def(),
    Query<Cross_GetInfoKeysByForLoc, "GetInfoKeysByForLoc">::Def(),
    Method<Cross_GetForLocDict, "GetForLocDict", AsObject<>, Arg<"for_loc">>::Def(),
    Query<Cross_GetScannedLocInfoKeys, "GetScannedLocInfoKeys">::Def(),
    Query<Cross_GetScannedLocNeedsScanInfoKeys, "GetScannedLocNeedsScanInfoKeys">::Def(),
    Query<Cross_GetForLocNeedsScanInfoKeys, "GetForLocNeedsScanInfoKeys">::Def(),
    Method<Cross_GetInfoDictForScope, "GetInfoDictForScope", AsObject<>,
           Arg<"scope", Scope>>::Def(),
    Method<Cross_GetInfoCountForScope, "GetInfoCountForScope", extkit::AsCount<long long>,
           Arg<"scope", Scope>, Opt<"include_trimmed", Truth, 1>>::Def(),
    Method<Cross_GetScopesWithExistingInfo, "GetScopesWithExistingInfo", AsObject<>, Arg<"loc">,
           Opt<"include_trimmed", Truth, 1>>::Def(),
    Method<Cross_PopTrimmedTransientInfoDictForScope, "PopTrimmedTransientInfoDictForScope",
           AsObject<>, Arg<"scope", Scope>>::Def(),
    Method<Cross_GetDependentScanKeys, "GetDependentScanKeys", AsObject<>, Arg<"loc">,
           Arg<"scope_set", Filter>>::Def(),
    Method<Cross_Trim, "Trim", AsNone, Opt<"count", TrimCount, -1>>::Def(
        "Trim(count=-1): at count scopes or more, down to three quarters."),
    Method<Cross_DbgUpdateExistingSourceInfo, "_DbgUpdateExistingSourceInfo", AsObject<>,
           Arg<"key">, Arg<"info">>::Def(),
    Method<Cross_DbgLookupExistingSourceInfo, "_DbgLookupExistingSourceInfo", AsObject<>,
           Arg<"key">>::Def(),
    Query<Cross_DbgGetInfoKeyCount, "_DbgGetInfoKeyCount">::Def(),
    Method<Cross_DbgAllInfoKeys, "_DbgAllInfoKeys", AsObject<>>::Def(),
    Method<Cross_DbgAllNeedsScanInfoKeys, "_DbgAllNeedsScanInfoKeys", AsObject<>>::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Python code can read these fields but not assign them, which keeps the set and its indexes from
// being swapped separately. The containers are still the live ones, so changing their contents
// from outside would break that agreement.
#define SCOPEREC_FIELD(name) \
  {#name, Py_T_OBJECT_EX, offsetof(Cross, name), Py_READONLY, nullptr}
PyMemberDef gCrossMembers[] = {
    SCOPEREC_FIELD(_fInfoCache),
    {"_fActiveScopeTrimCount", Py_T_LONGLONG, offsetof(Cross, _fActiveScopeTrimCount),
     Py_READONLY, nullptr},
    SCOPEREC_FIELD(_fAllInfoKeys),
    SCOPEREC_FIELD(_fInfoKeysByScannedLoc),
    SCOPEREC_FIELD(_fInfoKeysByForLoc),
    SCOPEREC_FIELD(_fAllNeedsScanInfoKeys),
    SCOPEREC_FIELD(_fNeedsScanInfoKeyByScannedLoc),
    SCOPEREC_FIELD(_fNeedsScanInfoKeyByForLoc),
    SCOPEREC_FIELD(_fInfoDictByScope),
    SCOPEREC_FIELD(_fDependentScans),
    SCOPEREC_FIELD(_fTrimmedTransientInfoDict),
    {nullptr, 0, 0, 0, nullptr}};
#undef SCOPEREC_FIELD

// Each entry pairs a slot of N with its text, so a name added to CrossNames needs a row here too;
// without one its slot stays null and the first lookup through it would fail.
int InternCrossNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.needs_scan_keys_updated, "needs-scan-keys-updated"},
      {&N.loc_removed, "loc-removed"},
      {&N.connect, "connect"},
      {&N.MaybeDiscardPerFile, "MaybeDiscardPerFile"},
      {&N.fScanNames, "fScanNames"},
      {&N._fSerializedStore, "_fSerializedStore"},
      {&N.star, "*"},
      {&N.dep_name, "_CCrossFileData._fDependentScans"},
      {&N.Clear, "Clear"},
      {&N.IsTransient, "IsTransient"},
  };
  return extkit::InternAll(table);
}

}  // namespace

int PublishCrossFileData(PyObject* m) {
  // Comes before the type is published: an instance made earlier would find null names and a null
  // gEmit. A failure here leaves the type unpublished.
  if (InternCrossNames() < 0 ||
      extkit::Import(destroyable::kModuleName, destroyable::k_Emit, gEmit) < 0) {
    return -1;
  }
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // Copies the inherited methods into this type's table, so a call through the base part of the
  // table works on these objects. It has to precede PublishType, which is given the table.
  gCrossVtab.base = *base.methods;
  PyTypeObject& t = gCrossFileDataType;
  t.tp_base = base.type;
  t.tp_new = Cross_new;
  t.tp_init = CrossInitForm::Init<"_CCrossFileData">;
  t.tp_dealloc = CrossSlots::Dealloc;
  t.tp_traverse = CrossSlots::Traverse;
  t.tp_clear = CrossSlots::Clear;
  t.tp_methods = gCrossMethods;
  t.tp_members = gCrossMembers;
  t.tp_doc =
      "_CCrossFileData(info_cache, active_scope_trim_count)\n--\n\n"
      "The keys of the records in active use across files, those that need a rescan, "
      "the scans that depend on a scope, and the live records per scope.";
  return extkit::PublishType(m, &t, &gCrossVtab);
}

// Only the name, size and flags are fixed here; base, constructor, garbage collection slots and
// methods are filled in by PublishCrossFileData, because the base type is known only at run time.
PyTypeObject gCrossFileDataType =
    extkit::StaticType("pysource.scoperec._CCrossFileData", sizeof(_CCrossFileData),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
