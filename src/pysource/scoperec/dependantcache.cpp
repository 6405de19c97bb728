// pysource.scoperec: the scope-dependent cache CScopeDependantCache.
//
// Each stored value carries the frozen set of scopes it was computed from, in one tuple:
// (value, set), or (part, ..., set) for a value stored in parts, which a hit then reads
// without a second tuple of its own.  Equal sets are interned and indexed once, as a
// group: scope -> groups, group -> serials, serial -> key.  A key stored again or
// removed only retires its serial, which stays in its group's list as a stale edge;
// queries skip such serials with one look-up, and the whole index is rebuilt in one
// pass once stale edges outnumber the live ones by kMinStaleEdgesToCompact.  Watching
// caches follow three class-wide signals and purge what depends on the scopes they name.
//
// Key hashes and comparisons, the recency dictionary and logging run Python code in
// the middle of an update, where the tables disagree for a moment.  Every operation
// refuses to start while such an update is under way (RuntimeError), and an update that
// fails there drops every entry, so the cache is always consistent, if emptier.
#include <cstddef>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {
namespace {

using Cache = CScopeDependantCache;

using extkit::Obj;

Cache* AsCache(PyObject* o) { return reinterpret_cast<Cache*>(o); }

recencydict::CRecencyDict* Entries(Cache* self) {
  return reinterpret_cast<recencydict::CRecencyDict*>(self->_fCache);
}

// Names interned when the class is published.
struct CacheNames {
  PyObject *hit, *miss, *inval_logicals, *inval_content, *inval_incomplete,
      *inval_import_clear, *timeout, *managerimpl, *idle_add, *idle_remove, *NoArgCallback,
      *class_connect, *class_disconnect, *CAnalysisFactory, *CPySourceAnalysis, *fLocation,
      *clear, *items, *cb_import, *cb_logicals, *cb_scoperec, *cb_idle_trim,
      *sig_import_resolution, *sig_scope_logicals, *sig_scopes_modified;
};
CacheNames N;

int InternCacheNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.hit, "hit"},
      {&N.miss, "miss"},
      {&N.inval_logicals, "inval-logicals"},
      {&N.inval_content, "inval-content"},
      {&N.inval_incomplete, "inval-incomplete"},
      {&N.inval_import_clear, "inval-import-clear"},
      {&N.timeout, "timeout"},
      {&N.managerimpl, "managerimpl"},
      {&N.idle_add, "idle_add"},
      {&N.idle_remove, "idle_remove"},
      {&N.NoArgCallback, "NoArgCallback"},
      {&N.class_connect, "class_connect"},
      {&N.class_disconnect, "class_disconnect"},
      {&N.CAnalysisFactory, "CAnalysisFactory"},
      {&N.CPySourceAnalysis, "CPySourceAnalysis"},
      {&N.fLocation, "fLocation"},
      {&N.clear, "clear"},
      {&N.items, "items"},
      {&N.cb_import, "_CScopeDependantCache__CB_ImportResolutionChanged"},
      {&N.cb_logicals, "_CScopeDependantCache__CB_ScopeLogicalsModified"},
      {&N.cb_scoperec, "_CScopeDependantCache__CB_ScopeRecModified"},
      {&N.cb_idle_trim, "_CScopeDependantCache__CB_IdleTrim"},
      {&N.sig_import_resolution, "import-resolution-changed"},
      {&N.sig_scope_logicals, "scope-logicals-modified"},
      {&N.sig_scopes_modified, "scopes-modified"},
  };
  return extkit::InternAll(table);
}

// ---------------------------------------------------------------------------
// Small helpers.

bool IsScope(PyObject* o) { return PyObject_TypeCheck(o, symrec::gShared.scope.type); }
PyObject* ScopeLoc(PyObject* scope) { return reinterpret_cast<symrec::CScope*>(scope)->loc; }

PyObject* TimeoutFunction(PyObject* name) {
  Ref timeout(ModuleGlobal(N.timeout));
  if (!timeout) return nullptr;
  return PyObject_GetAttr(timeout.get(), name);
}

// Writes one line to sys.stdout, as print() does (nothing when there is none).
int PrintLine(PyObject* text) {
  Ref out = Ref::borrow(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) return 0;
  if (PyFile_WriteObject(text, out.get(), Py_PRINT_RAW) < 0) return -1;
  return PyFile_WriteString("\n", out.get());
}

// Prints `format` (with %S for the cache name and %U for the key's repr) when the
// key's repr contains fLogIfInKeyRepr.
int LogIfKeyMatches(Cache* self, const char* format, PyObject* key) {
  if (self->fLogIfInKeyRepr == Py_None) return 0;
  Ref filter = Ref::borrow(self->fLogIfInKeyRepr);
  Ref repr(PyObject_Repr(key));
  if (!repr) return -1;
  const int found = PyUnicode_Contains(repr.get(), filter.get());
  if (found <= 0) return found;
  Ref name = Ref::borrow(self->fName);
  Ref line(PyUnicode_FromFormat(format, name.get(), repr.get()));
  if (!line) return -1;
  return PrintLine(line.get());
}

}  // namespace

// The key object the entries hold for `key`, which stays the first of equal keys
// stored: the index records that object, so that its serial maps back to it.
PyObject* HeldKey(Cache* self, PyObject* key) {
  PyObject* items = Entries(self)->_CRecencyDict__fDict;
  PyObject* item = nullptr;
  if (PyDict_Check(items) && PyDict_GetItemRef(items, key, &item) < 0) return nullptr;
  Ref held(item);
  if (!held || !Py_IS_TYPE(held.get(), sharedlayouts::gBound.recency_item.type)) {
    return Py_NewRef(key);
  }
  return Py_NewRef(reinterpret_cast<recencydict::_CRecencyDictItem*>(held.get())->key);
}

namespace {

// HeldKey right after the entries' Set stored `key`, which leaves the key's item first:
// that item holding `key` itself, the key is its own held key, with no look-up.
PyObject* StoredKey(Cache* self, PyObject* key) {
  PyObject* first = Entries(self)->_fFirst;
  if (Py_IS_TYPE(first, sharedlayouts::gBound.recency_item.type) &&
      reinterpret_cast<recencydict::_CRecencyDictItem*>(first)->key == key) {
    return Py_NewRef(key);
  }
  return HeldKey(self, key);
}

// A value of a table that must exist: KeyError when it does not.
PyObject* RequiredItem(PyObject* dict, PyObject* key) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(dict, key, &value) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

// The dependency set of a stored entry, a tuple of the value's parts and the set last:
// (value, set) for a value stored whole.
PyObject* EntryDeps(PyObject* entry) {
  if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 2) {
    extkit::RaiseExpected("tuple of 2 or more items", entry);
    return nullptr;
  }
  return PyTuple_GET_ITEM(entry, PyTuple_GET_SIZE(entry) - 1);
}

// Calls fn(key, entry) for each item of a snapshot of the entries, most recently used
// first, until one returns -1.
template <class Fn>
int ForEachEntry(Cache* self, Fn fn) {
  Ref items(PyObject_CallMethodNoArgs(self->_fCache, N.items));
  if (!items) return -1;
  Ref iter(PyObject_GetIter(items.get()));
  if (!iter) return -1;
  while (Ref pair{PyIter_Next(iter.get())}) {
    Ref kv[2];
    if (!extkit::UnpackExactly(pair.get(), 2, kv) || fn(kv[0].get(), kv[1].get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

Py_ssize_t EntryCount(Cache* self) { return Entries(self)->vtab->length(Entries(self)); }

// A list copy of a set or list, to walk while Python code may change the original.
PyObject* Snapshot(PyObject* collection) { return PySequence_List(collection); }

// Calls fn(scope, hash) for each item of a list or a frozen set, until one returns -1;
// `hash` is the scope's hash as the frozen set holds it, else -1.  A frozen set cannot
// change while it is held, so its table is walked in place, in the order its iterator
// would give (a slot's hash is -1 only when its key was removed).
template <class Fn>
int ForEachScope(PyObject* scopes, Fn fn) {
  if (PyList_CheckExact(scopes)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes); ++i) {
      if (fn(PyList_GET_ITEM(scopes, i), -1) < 0) return -1;
    }
    return 0;
  }
  if (PyFrozenSet_CheckExact(scopes)) {
    Ref keep = Ref::borrow(scopes);
    const PySetObject* set = reinterpret_cast<PySetObject*>(scopes);
    for (Py_ssize_t i = 0; i <= set->mask; ++i) {
      const setentry& slot = set->table[i];
      if (slot.key && slot.hash != -1 && fn(slot.key, slot.hash) < 0) return -1;
    }
    return 0;
  }
  Ref iter(PyObject_GetIter(scopes));
  if (!iter) return -1;
  while (Ref scope{PyIter_Next(iter.get())}) {
    if (fn(scope.get(), -1) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

bool CheckSetArg(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &PySet_Type, name, true);
}

long long FloorDiv4(long long v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

// ---------------------------------------------------------------------------
// Updates under way.

// RuntimeError when `op` is entered while an update of the cache is under way (from a
// key's hash, a signal handler or any other Python code that update runs).
bool Refused(Cache* self, const char* op) {
  if (self->_fUpdating == 0) return false;
  Ref name = Ref::borrow(self->fName);
  PyErr_Format(PyExc_RuntimeError,
               "CScopeDependantCache %R: %s() refused while the cache is being updated",
               name.get(), op);
  return true;
}

void ClearIndex(Cache* self);

// Empties the pool of dependency sets, with the one kept for the next store.
void ClearPool(Cache* self) {
  PyDict_Clear(self->_fInternedScopesSeen);
  extkit::SetField(self->_fLastDepSet, Py_None);
}

// The index, the serial tables and the pool: the dicts a cache makes at once and a
// whole clear empties.
constexpr PyObject* Cache::*kTables[] = {
    &Cache::_fGidListForScope, &Cache::_fSerialListForGid, &Cache::_fDepSetForGid,
    &Cache::_fGidForDepSet, &Cache::_fScopesForLoc, &Cache::_fKeyForSerial,
    &Cache::_fSerialForKey, &Cache::_fInternedScopesSeen};

// Empties `table`; with `keep`, an empty one laid out for as many items as it held
// takes its place, so that a refill to its old size does not grow it step by step again.
// The room is only an economy: without memory for it, the table is left cleared.
void EmptyForRefill(PyObject*& table, bool keep) {
  const Py_ssize_t held = PyDict_GET_SIZE(table);
  PyDict_Clear(table);
  if (!keep || held == 0) return;
  PyObject* roomy = _PyDict_NewPresized(held);
  if (!roomy) {
    PyErr_Clear();
    return;
  }
  Py_SETREF(table, roomy);
}

// Empties the entries and every table, keeping the pending exception: what an update
// that failed half-way leaves is consistent again.
void DropEverything(Cache* self) {
  PyObject* exc = PyErr_GetRaisedException();
  Ref cleared(PyObject_CallMethodNoArgs(self->_fCache, N.clear));
  if (!cleared) PyErr_Clear();
  ClearIndex(self);
  PyDict_Clear(self->_fKeyForSerial);
  PyDict_Clear(self->_fSerialForKey);
  ClearPool(self);
  self->_fLiveEdges = 0;
  self->_fStaleEdges = 0;
  PyErr_SetRaisedException(exc);
}

// A clear or an invalidation that comes while an update is under way cannot change the
// tables then, and refusing it would leave entries that are no longer true: it is noted,
// and everything is dropped once the outermost update ends.  The keys held now, which
// that drop removes, are what it answers as invalidated.
int DeferDrop(Cache* self, PyObject* invalidated_keys) {
  self->_fDropWhenUpdated = 1;
  if (invalidated_keys == nullptr || invalidated_keys == Py_None) return 0;
  Ref keys(PyDict_Keys(self->_fSerialForKey));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (PySet_Add(invalidated_keys, PyList_GET_ITEM(keys.get(), i)) < 0) return -1;
  }
  return 0;
}

// The drop runs as a part of the update, so that what its Python code (a released
// key's finalizer) asks of the cache is refused or noted too.
void EndUpdate(Cache* self) {
  while (self->_fUpdating == 1 && self->_fDropWhenUpdated) {
    self->_fDropWhenUpdated = 0;
    DropEverything(self);
  }
  self->_fUpdating -= 1;
}

// The stretch of an update from its first change to the point where the tables agree
// again.  `Done(r)` passes a result on, dropping everything when it is a failure.
class Updating {
 public:
  explicit Updating(Cache* self) : self_(self) { self_->_fUpdating += 1; }
  ~Updating() { End(); }
  Updating(const Updating&) = delete;
  Updating& operator=(const Updating&) = delete;
  int Done(int r) {
    if (r < 0 && PyErr_Occurred()) DropEverything(self_);
    End();
    return r;
  }

 private:
  void End() {
    if (self_) EndUpdate(self_);
    self_ = nullptr;
  }
  Cache* self_;
};

// ---------------------------------------------------------------------------
// Registering and retiring serials.

int RegisterSerial(Cache* self, PyObject* serial, PyObject* deps) {
  if (!PyAnySet_Check(deps)) {
    extkit::RaiseExpected("frozenset", deps);
    return -1;
  }
  self->_fLiveEdges += 1;
  if (PySet_GET_SIZE(deps) == 0) return 0;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(self->_fGidForDepSet, deps, &found) < 0) return -1;
  Ref gid(found), serials;
  if (gid) {
    serials.reset(RequiredItem(self->_fSerialListForGid, gid.get()));
    if (!serials) return -1;
  } else {
    gid.reset(PyLong_FromLongLong(self->_fNextGid));
    serials.reset(extkit::NewInertList());  // serial numbers only
    if (!gid || !serials) return -1;
    self->_fNextGid += 1;
    if (PyDict_SetItem(self->_fGidForDepSet, deps, gid.get()) < 0 ||
        PyDict_SetItem(self->_fDepSetForGid, gid.get(), deps) < 0 ||
        PyDict_SetItem(self->_fSerialListForGid, gid.get(), serials.get()) < 0) {
      return -1;
    }
    // A frozen set cannot change while the dictionaries below run Python code (a
    // scope's hash); only a mutable one is walked over a snapshot.
    Ref scopes(PyFrozenSet_CheckExact(deps) ? Py_NewRef(deps) : Snapshot(deps));
    if (!scopes) return -1;
    // The scopes of one set mostly share a few locations: the last location's set of
    // scopes is kept for the next new scope of the same location object.
    PyObject* last_loc = nullptr;
    Ref loc_scopes;
    const int walked = ForEachScope(scopes.get(), [&](PyObject* scope, Py_hash_t hash) -> int {
      if (!IsScope(scope)) {
        extkit::RaiseExpected("CScope", scope);
        return -1;
      }
      // The frozen set's hash of the scope spares its look-up the scope's hash call.
      if (hash == -1 && (hash = PyObject_Hash(scope)) == -1) return -1;
      // Found, the list is appended to at once, with no Python code run in between: the
      // table's own reference keeps it.
      PyObject* listed = _PyDict_GetItem_KnownHash(self->_fGidListForScope, scope, hash);
      if (listed) return PyList_Append(listed, gid.get());
      if (PyErr_Occurred()) return -1;
      Ref gids(extkit::NewInertList());  // group ids only
      if (!gids || PyDict_SetItem(self->_fGidListForScope, scope, gids.get()) < 0) return -1;
      PyObject* loc = ScopeLoc(scope);
      if (loc != last_loc || !loc_scopes) {
        PyObject* set = nullptr;
        if (PyDict_GetItemRef(self->_fScopesForLoc, loc, &set) < 0) return -1;
        loc_scopes.reset(set);
        if (!loc_scopes) {
          loc_scopes.reset(PySet_New(nullptr));
          if (!loc_scopes || PyDict_SetItem(self->_fScopesForLoc, loc, loc_scopes.get()) < 0) {
            return -1;
          }
        }
        last_loc = loc;
      }
      if (PySet_Add(loc_scopes.get(), scope) < 0) return -1;
      return PyList_Append(gids.get(), gid.get());
    });
    if (walked < 0) return -1;
    self->_fLiveEdges += PySet_GET_SIZE(deps);
  }
  return PyList_Append(serials.get(), serial);
}

int _RegisterSerialForDepSet(Cache* self, long long serial, PyObject* deps) {
  Ref number(PyLong_FromLongLong(serial));
  if (!number) return -1;
  return RegisterSerial(self, number.get(), deps);
}

int _RetireKeySerial(Cache* self, PyObject* key) {
  PyObject* popped = nullptr;
  const int had = PyDict_Pop(self->_fSerialForKey, key, &popped);
  if (had <= 0) return had;
  Ref serial(popped);
  if (PyDict_Pop(self->_fKeyForSerial, serial.get(), nullptr) < 0) return -1;
  self->_fLiveEdges -= 1;
  self->_fStaleEdges += 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Compaction and the consistency check.

void ClearIndex(Cache* self) {
  for (PyObject* dict : {self->_fGidListForScope, self->_fSerialListForGid, self->_fDepSetForGid,
                         self->_fGidForDepSet, self->_fScopesForLoc}) {
    PyDict_Clear(dict);
  }
}

int _CompactKeysForLocIfStale(Cache* self) {
  if (self->_fStaleEdges <= self->_fLiveEdges + gState.kMinStaleEdgesToCompact) return 0;
  Updating updating(self);
  ClearIndex(self);
  self->_fLiveEdges = 0;
  const int r = ForEachEntry(self, [self](PyObject* key, PyObject* entry) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->_fSerialForKey, key, &found) < 0) return -1;
    Ref serial(found);
    if (!serial) return 0;
    PyObject* deps = EntryDeps(entry);
    if (!deps) return -1;
    return RegisterSerial(self, serial.get(), deps);
  });
  if (r == 0) self->_fStaleEdges = 0;
  return updating.Done(r);
}

// AssertionError with the message made of `format` (%S placeholders) and its
// values, or with none when `format` is null.
int AssertFailed(const char* format = nullptr, PyObject* a = nullptr, PyObject* b = nullptr) {
  if (!format) {
    PyErr_SetNone(PyExc_AssertionError);
    return -1;
  }
  Ref message(PyUnicode_FromFormat(format, a, b));
  if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
  return -1;
}

bool ChecksOn(Cache* self) { return extkit::gDebugChecks && self->_fEnableValidityChecks; }

// 1 when `item` is in `container` (a list, set or the entries), 0 when not, -1.
int In(PyObject* container, PyObject* item) { return PySequence_Contains(container, item); }

int CheckEntry(Cache* self, PyObject* key, PyObject* entry) {
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(self->_fSerialForKey, key, &found) < 0) return -1;
  Ref serial(found);
  if (!serial) return AssertFailed("%S cache -- no serial: %S", self->fName, key);
  if (PyDict_GetItemRef(self->_fKeyForSerial, serial.get(), &found) < 0) return -1;
  Ref mapped(found);
  if (mapped.get() != key) return AssertFailed();
  Ref deps = Ref::borrow(EntryDeps(entry));
  if (!deps) return -1;
  const Py_ssize_t size = PyObject_Size(deps.get());
  if (size < 0) return -1;
  if (size == 0) return 0;
  if (PyDict_GetItemRef(self->_fGidForDepSet, deps.get(), &found) < 0) return -1;
  Ref gid(found);
  if (!gid) return AssertFailed("%S cache -- no group: %S", self->fName, key);
  if (PyDict_GetItemRef(self->_fDepSetForGid, gid.get(), &found) < 0) return -1;
  Ref group_deps(found);
  const int same = group_deps ? PyObject_RichCompareBool(group_deps.get(), deps.get(), Py_EQ) : 0;
  if (same <= 0) return same < 0 ? -1 : AssertFailed();
  if (PyDict_GetItemRef(self->_fSerialListForGid, gid.get(), &found) < 0) return -1;
  Ref serials(found);
  const int listed = serials ? In(serials.get(), serial.get()) : 0;
  if (listed <= 0) return listed < 0 ? -1 : AssertFailed();
  Ref scopes(Snapshot(deps.get()));
  if (!scopes) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
    PyObject* scope = PyList_GET_ITEM(scopes.get(), i);
    if (PyDict_GetItemRef(self->_fGidListForScope, scope, &found) < 0) return -1;
    Ref gids(found);
    if (!gids) return AssertFailed("%S cache -- no gid list: %S", self->fName, scope);
    const int has_gid = In(gids.get(), gid.get());
    if (has_gid <= 0) return has_gid < 0 ? -1 : AssertFailed();
    Ref loc(PyObject_GetAttr(scope, S.loc));
    if (!loc || PyDict_GetItemRef(self->_fScopesForLoc, loc.get(), &found) < 0) return -1;
    Ref loc_scopes(found);
    const int has_scope = loc_scopes ? In(loc_scopes.get(), scope) : 0;
    if (has_scope <= 0) return has_scope < 0 ? -1 : AssertFailed();
  }
  return 0;
}

// The keys of a dict as a sorted list.
PyObject* SortedList(PyObject* iterable) {
  Ref list(PySequence_List(iterable));
  return list && PyList_Sort(list.get()) == 0 ? list.release() : nullptr;
}

int CheckTables(Cache* self);

// The check reads the tables over snapshots and runs key hashes as it goes; an update
// from that Python code would make it report a change as a fault, so none may start.
int _AssertValidImpl(Cache* self) {
  if (!ChecksOn(self)) return 0;
  if (Refused(self, "_AssertValidImpl")) return -1;
  self->_fUpdating += 1;
  const int r = CheckTables(self);
  EndUpdate(self);
  return r;
}

int CheckTables(Cache* self) {
  if (ForEachEntry(self, [self](PyObject* key, PyObject* entry) {
        return CheckEntry(self, key, entry);
      }) < 0) {
    return -1;
  }
  // Tests 2 and 3: the group tables agree on the group ids.
  Ref serial_gids(SortedList(self->_fSerialListForGid));
  if (!serial_gids) return -1;
  Ref dep_gids(SortedList(self->_fDepSetForGid));
  if (!dep_gids) return -1;
  Ref pooled_gids(PyDict_Values(self->_fGidForDepSet));
  if (!pooled_gids || PyList_Sort(pooled_gids.get()) < 0) return -1;
  for (PyObject* other : {serial_gids.get(), pooled_gids.get()}) {
    const int same = PyObject_RichCompareBool(other, dep_gids.get(), Py_EQ);
    if (same <= 0) return same < 0 ? -1 : AssertFailed();
  }
  // Test 4: a listed serial with a key has its key in the cache.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  Ref lists(PyDict_Values(self->_fSerialListForGid));
  if (!lists) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists.get()); ++i) {
    Ref serials(Snapshot(PyList_GET_ITEM(lists.get(), i)));
    if (!serials) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(serials.get()); ++j) {
      PyObject* found = nullptr;
      if (PyDict_GetItemRef(self->_fKeyForSerial, PyList_GET_ITEM(serials.get(), j), &found) <
          0) {
        return -1;
      }
      Ref key(found);
      if (!key) continue;
      const int cached = In(self->_fCache, key.get());
      if (cached <= 0) return cached < 0 ? -1 : AssertFailed();
    }
  }
  // Test 5: a scope's listed group that still exists contains the scope.
  Ref scope_items(PyDict_Items(self->_fGidListForScope));
  if (!scope_items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scope_items.get()); ++i) {
    PyObject* scope = PyTuple_GET_ITEM(PyList_GET_ITEM(scope_items.get(), i), 0);
    Ref gids(Snapshot(PyTuple_GET_ITEM(PyList_GET_ITEM(scope_items.get(), i), 1)));
    if (!gids) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(gids.get()); ++j) {
      PyObject* found = nullptr;
      if (PyDict_GetItemRef(self->_fDepSetForGid, PyList_GET_ITEM(gids.get(), j), &found) < 0) {
        return -1;
      }
      Ref deps(found);
      if (!deps) continue;
      const int member = In(deps.get(), scope);
      if (member <= 0) return member < 0 ? -1 : AssertFailed();
    }
  }
  // Tests 6 and 7: the edge counters.
  long long expected = PyDict_GET_SIZE(self->_fSerialForKey);
  pos = 0;
  while (PyDict_Next(self->_fDepSetForGid, &pos, &k, &v)) {
    const Py_ssize_t size = PyObject_Size(v);
    if (size < 0) return -1;
    expected += size;
  }
  if (self->_fLiveEdges != expected || self->_fStaleEdges < 0) return AssertFailed();
  return 0;
}

int _AssertValid(Cache* self) { return ChecksOn(self) ? _AssertValidImpl(self) : 0; }

// ---------------------------------------------------------------------------
// Dependent keys.

// Calls step(item) for each item of a list, until one returns -1.  The cache's own
// lists are walked in place, without a copy: the list is held, its length read at every
// step and each item held during its step, so a step whose Python code (a key's hash)
// changes the list cannot make the walk read freed memory.  Anything else is walked over
// a snapshot.
// Items appended during the walk were stored after it began and are not walked, so a
// step that keeps storing cannot keep the walk going.
template <class Step>
int ForEachListItem(PyObject* list, Step step) {
  Ref walked(PyList_CheckExact(list) ? Py_NewRef(list) : Snapshot(list));
  if (!walked) return -1;
  const Py_ssize_t length = PyList_GET_SIZE(walked.get());
  for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(walked.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(walked.get(), i));
    if (step(item.get()) < 0) return -1;
  }
  return 0;
}

int _AddLiveKeysForSerials(Cache* self, PyObject* serial_list, PyObject* dep_keys) {
  return ForEachListItem(serial_list, [&](PyObject* serial) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->_fKeyForSerial, serial, &found) < 0) return -1;
    Ref key(found);
    return key && PySet_Add(dep_keys, key.get()) < 0 ? -1 : 0;
  });
}

int _AddLiveKeysForGidList(Cache* self, PyObject* gid_list, PyObject* dep_keys,
                           PyObject* seen_gids) {
  return ForEachListItem(gid_list, [&](PyObject* gid) {
    const int seen = PySet_Contains(seen_gids, gid);
    if (seen != 0) return seen < 0 ? -1 : 0;
    if (PySet_Add(seen_gids, gid) < 0) return -1;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->_fSerialListForGid, gid, &found) < 0) return -1;
    Ref serials(found);
    return serials ? _AddLiveKeysForSerials(self, serials.get(), dep_keys) : 0;
  });
}

// Collects from the group list of `scope`, if it has one.
int CollectForScope(Cache* self, PyObject* scope, PyObject* dep_keys, PyObject* seen_gids) {
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(self->_fGidListForScope, scope, &found) < 0) return -1;
  Ref gids(found);
  return gids ? _AddLiveKeysForGidList(self, gids.get(), dep_keys, seen_gids) : 0;
}

PyObject* GetDependentKeys(Cache* self, PyObject* loc, PyObject* scope_set) {
  if (Refused(self, "GetDependentKeys") || !CheckSetArg(scope_set, "scope_set")) return nullptr;
  Ref dep_keys(PySet_New(nullptr));
  if (!dep_keys) return nullptr;
  Ref seen_gids(PySet_New(nullptr));
  if (!seen_gids) return nullptr;
  if (scope_set == Py_None) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->_fScopesForLoc, loc, &found) < 0) return nullptr;
    Ref loc_scopes(found);
    if (!loc_scopes) return dep_keys.release();
    Ref scopes(Snapshot(loc_scopes.get()));
    if (!scopes) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
      if (CollectForScope(self, PyList_GET_ITEM(scopes.get(), i), dep_keys.get(),
                          seen_gids.get()) < 0) {
        return nullptr;
      }
    }
    return dep_keys.release();
  }
  Ref scopes(Snapshot(scope_set));
  if (!scopes) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
    PyObject* scope = PyList_GET_ITEM(scopes.get(), i);
    if (!IsScope(scope)) {
      extkit::RaiseExpected("CScope", scope);
      return nullptr;
    }
    if (CollectForScope(self, scope, dep_keys.get(), seen_gids.get()) < 0) return nullptr;
  }
  Ref wildcard(reinterpret_cast<PyObject*>(symrec::gShared.WildcardScope(loc)));
  if (!wildcard || CollectForScope(self, wildcard.get(), dep_keys.get(), seen_gids.get()) < 0) {
    return nullptr;
  }
  return dep_keys.release();
}

// ---------------------------------------------------------------------------
// Invalidation.

int InvalidateGid(Cache* self, PyObject* gid, PyObject* invalidated_keys) {
  PyObject* popped = nullptr;
  const int had = PyDict_Pop(self->_fSerialListForGid, gid, &popped);
  if (had <= 0) return had;
  Ref serials(popped);
  if (PyDict_Pop(self->_fDepSetForGid, gid, &popped) < 0) return -1;
  Ref deps(popped);
  if (!deps) {
    PyErr_SetObject(PyExc_KeyError, gid);
    return -1;
  }
  if (PyDict_Pop(self->_fGidForDepSet, deps.get(), nullptr) < 0) return -1;
  long long stale = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(serials.get()); ++i) {
    Ref serial = Ref::borrow(PyList_GET_ITEM(serials.get(), i));
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(self->_fKeyForSerial, serial.get(), &found) < 0) return -1;
    Ref key(found);
    if (!key) {
      ++stale;
      continue;
    }
    if (LogIfKeyMatches(self, "Deleting key from %S cache: %U", key.get()) < 0) return -1;
    Ref entry(Entries(self)->vtab->pop(Entries(self), key.get(), Py_None));
    if (!entry) return -1;
    if (entry.get() != Py_None) {
      if (_RetireKeySerial(self, key.get()) < 0) return -1;
      ++stale;
    }
    if (invalidated_keys != Py_None && PySet_Add(invalidated_keys, key.get()) < 0) return -1;
  }
  const Py_ssize_t size = PyObject_Size(deps.get());
  if (size < 0) return -1;
  self->_fLiveEdges -= size;
  self->_fStaleEdges += size - stale;
  if (self->_fStaleEdges < 0) self->_fStaleEdges = 0;
  return 0;
}

int _InvalidateGid(Cache* self, long long gid, PyObject* invalidated_keys) {
  Ref number(PyLong_FromLongLong(gid));
  if (!number) return -1;
  return InvalidateGid(self, number.get(), invalidated_keys);
}

// Drops the group list of `scope` and every group on it.
int InvalidateScope(Cache* self, PyObject* scope, PyObject* invalidated_keys) {
  PyObject* popped = nullptr;
  const int had = PyDict_Pop(self->_fGidListForScope, scope, &popped);
  if (had <= 0) return had;
  Ref gids(popped);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gids.get()); ++i) {
    Ref gid = Ref::borrow(PyList_GET_ITEM(gids.get(), i));
    if (InvalidateGid(self, gid.get(), invalidated_keys) < 0) return -1;
  }
  return 0;
}

bool CheckScopeNames(PyObject* scope_names) {
  if (scope_names == Py_None) {
    // What a membership test on None raises.
    return PySequence_Contains(Py_None, *sharedlayouts::gSymrec.kWildcardScope) >= 0;
  }
  return CheckSetArg(scope_names, "scope_names");
}

int InvalidateListed(Cache* self, PyObject* loc, PyObject* scope_names,
                     PyObject* invalidated_keys, bool normalized, int whole_file);

// InvalidateScopes once its arguments are checked.
int InvalidateChecked(Cache* self, PyObject* loc, PyObject* scope_names,
                      PyObject* invalidated_keys, const InvalidateScopesArgs* opt) {
  if (self->_fUpdating) return DeferDrop(self, invalidated_keys);
  // Most files a signal names have no scope in a given cache: one look-up answers them,
  // without reading the names (the look-up still hashes the file, as the full path
  // does).  With the validity checks on, the full path runs them.
  if (!ChecksOn(self)) {
    Updating reading(self);
    const int registered = PyDict_Contains(self->_fScopesForLoc, loc);
    if (registered <= 0) return reading.Done(registered);
  }
  const bool normalized = extkit::OptGiven(opt, 0) && opt->names_normalized;
  PyObject* wildcard = *sharedlayouts::gSymrec.kWildcardScope;
  const int whole_file = PySet_Contains(scope_names, wildcard);
  if (whole_file < 0) return -1;
  Updating updating(self);
  const int r = updating.Done(
      InvalidateListed(self, loc, scope_names, invalidated_keys, normalized, whole_file));
  return r <= 0 ? r : _AssertValid(self);
}

int InvalidateScopes(Cache* self, PyObject* loc, PyObject* scope_names,
                     PyObject* invalidated_keys, const InvalidateScopesArgs* opt) {
  if (!CheckScopeNames(scope_names) || !CheckSetArg(invalidated_keys, "invalidated_keys")) {
    return -1;
  }
  return InvalidateChecked(self, loc, scope_names, invalidated_keys, opt);
}

// 1 once the listed scopes are invalidated, 0 for the whole of a file that has no
// scope registered (nothing changed), -1.

int InvalidateListed(Cache* self, PyObject* loc, PyObject* scope_names,
                     PyObject* invalidated_keys, bool normalized, int whole_file) {
  if (whole_file) {
    PyObject* popped = nullptr;
    const int had = PyDict_Pop(self->_fScopesForLoc, loc, &popped);
    if (had <= 0) return had;
    Ref loc_scopes(popped);
    Ref scopes(Snapshot(loc_scopes.get()));
    if (!scopes) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
      if (InvalidateScope(self, PyList_GET_ITEM(scopes.get(), i), invalidated_keys) < 0) {
        return -1;
      }
    }
  } else {
    // A file with no scope registered has nothing to drop: its names are not made into
    // scopes, which every watching cache would do for each record stored.
    const int registered = PyDict_Contains(self->_fScopesForLoc, loc);
    if (registered <= 0) return registered < 0 ? -1 : 1;
    Ref names(Snapshot(scope_names));
    if (!names) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      PyObject* name = PyList_GET_ITEM(names.get(), i);
      Ref scope(reinterpret_cast<PyObject*>(normalized
                                                ? symrec::gShared.NormalizedScope(loc, name, nullptr)
                                                : symrec::gShared.Scope(loc, name, nullptr)));
      if (!scope || InvalidateScope(self, scope.get(), invalidated_keys) < 0) return -1;
    }
  }
  return 1;
}

int InvalidateScopesInChangedDict(Cache* self, PyObject* changed_dict, PyObject* invalidated_keys,
                                  const InvalidateScopesArgs* opt) {
  if (changed_dict == Py_None) {
    extkit::RaiseNoneAttribute("items");
    return -1;
  }
  if (!extkit::CheckExactArg(changed_dict, &PyDict_Type, "changed_dict", true) ||
      !CheckSetArg(invalidated_keys, "invalidated_keys")) {
    return -1;
  }
  if (self->_fUpdating) return DeferDrop(self, invalidated_keys);
  Ref dict = Ref::borrow(changed_dict);
  const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (;;) {
    if (PyDict_GET_SIZE(dict.get()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
    if (!PyDict_Next(dict.get(), &pos, &k, &v)) return 0;
    Ref loc = Ref::borrow(k), names = Ref::borrow(v);
    if (!CheckScopeNames(names.get())) return -1;
    // A cache that holds no scope has nothing of any file to drop.  The file, a key of
    // the dict, was hashed when it was put there; with the validity checks on, each
    // entry takes the full path, which runs them.
    if (!ChecksOn(self) && PyDict_GET_SIZE(self->_fScopesForLoc) == 0) continue;
    if (InvalidateChecked(self, loc.get(), names.get(), invalidated_keys, opt) < 0) return -1;
  }
}

// ---------------------------------------------------------------------------
// Trimming.

int _ScheduleIdleTrim(Cache* self) {
  const long long trim_count = self->_fTrimCount;
  if (trim_count <= 0) return 0;
  const Py_ssize_t count = EntryCount(self);
  if (count < 0) return -1;
  if (count >= 2 * trim_count) {
    Ref name = Ref::borrow(self->fName);
    Ref message(PyUnicode_FromFormat("CScopeDependantCache(%S has > 2 * trim count items",
                                     name.get()));
    if (!message) return -1;
    Ref no_args(PyTuple_New(0));
    if (!no_args || CriticalLog(message.get(), no_args.get()) < 0) return -1;
  }
  if (self->_CScopeDependantCache__fIdleTrimTag != Py_None || count <= trim_count) return 0;
  Ref idle_add(TimeoutFunction(N.idle_add));
  if (!idle_add) return -1;
  Ref callback(PyObject_GetAttr(Obj(self), N.cb_idle_trim));
  if (!callback) return -1;
  Ref tag(PyObject_CallOneArg(idle_add.get(), callback.get()));
  if (!tag) return -1;
  extkit::SetField(self->_CScopeDependantCache__fIdleTrimTag, tag.get());
  return 0;
}

int Trim(Cache* self, const TrimArgs* opt) {
  if (Refused(self, "Trim")) return -1;
  long long count = extkit::OptGiven(opt, 0) ? opt->count : -1;
  if (count <= 0) count = self->_fTrimCount;
  recencydict::CRecencyDict* entries = Entries(self);
  Py_ssize_t length = EntryCount(self);
  if (length < 0) return -1;
  if (length < count) return 0;
  ClearPool(self);
  const long long target = FloorDiv4(3 * count);
  while (length > target) {
    Updating updating(self);
    Ref pair(entries->vtab->PopLastItem(entries));
    if (!pair) return updating.Done(-1);
    if (pair.get() == Py_None) break;
    Ref kv[2];
    if (!extkit::UnpackExactly(pair.get(), 2, kv) || _RetireKeySerial(self, kv[0].get()) < 0) {
      return updating.Done(-1);
    }
    updating.Done(0);
    length = EntryCount(self);
    if (length < 0) return -1;
  }
  return _CompactKeysForLocIfStale(self);
}

// ---------------------------------------------------------------------------
// Storing, lookup and removal.

// The entry and a new serial for it.  Whether the key was stored is asked again here:
// Python code since the caller looked may have stored or removed it.
int StoreEntry(Cache* self, PyObject* key, PyObject* entry, PyObject* deps) {
  recencydict::CRecencyDict* entries = Entries(self);
  Ref stored(entries->vtab->Set(entries, key, entry, nullptr));
  if (!stored) return -1;
  Ref held(StoredKey(self, key));
  if (!held) return -1;
  Ref serial(PyLong_FromLongLong(self->_fNextSerial));
  if (!serial) return -1;
  self->_fNextSerial += 1;
  // A key without a serial takes the new one in the probe that finds it has none; one
  // stored again retires its serial, and the new one goes last as for a new key.
  PyObject* serials = self->_fSerialForKey;
  const Py_ssize_t before = PyDict_Check(serials) ? PyDict_GET_SIZE(serials) : -1;
  PyObject* kept = nullptr;
  if (PyDict_SetDefaultRef(serials, held.get(), serial.get(), &kept) < 0) return -1;
  Py_DECREF(kept);
  if (PyDict_GET_SIZE(serials) == before &&
      (_RetireKeySerial(self, key) < 0 ||
       PyDict_SetItem(self->_fSerialForKey, held.get(), serial.get()) < 0)) {
    return -1;
  }
  if (PyDict_SetItem(self->_fKeyForSerial, serial.get(), held.get()) < 0 ||
      RegisterSerial(self, serial.get(), deps) < 0) {
    return -1;
  }
  return _CompactKeysForLocIfStale(self);
}

// A new frozen set of the items of the frozen set `frozen`.  Equal sets hash alike: the
// copy takes the hash `frozen` holds (computed by the pool's look-up), where the pool
// and the index would otherwise hash its items once more.
PyObject* FrozenCopy(PyObject* frozen) {
  PyObject* copy = PyFrozenSet_New(frozen);
  if (copy) {
    reinterpret_cast<PySetObject*>(copy)->hash = reinterpret_cast<PySetObject*>(frozen)->hash;
  }
  return copy;
}

// 1 with the pool's set for `scopes_seen` in `*pooled` (a new reference) when that set
// equals the last store's pooled set, 0 when it does not (or is a frozen set already,
// which needs no copy), -1.  Contexts that make the same look-ups often store equal
// sets one after the other: the pool is then asked for the set it holds, without a
// frozen copy of `scopes_seen` to hash and compare.  The look-up is the pool's own, so
// what it finds is what a copy would find.
int PooledAsLast(Cache* self, PyObject* scopes_seen, PyObject** pooled) {
  PyObject* last = self->_fLastDepSet;
  if (!PySet_CheckExact(scopes_seen) || !PyFrozenSet_CheckExact(last) ||
      PySet_GET_SIZE(last) != PySet_GET_SIZE(scopes_seen)) {
    return 0;
  }
  Ref keep = Ref::borrow(last);
  const int same = PyObject_RichCompareBool(scopes_seen, last, Py_EQ);
  if (same <= 0) return same;
  return PyDict_GetItemRef(self->_fInternedScopesSeen, last, pooled);
}

// AddToCache, AddCopyToCache and AddPartsToCache: the entry is one tuple of the `n`
// parts of the value and its dependency set.  `copy_frozen`, a frozen set the pool does
// not hold is stored as a copy (laid out anew for its size), else as itself.
int StoreWithDeps(Cache* self, PyObject* key, PyObject* const* parts, Py_ssize_t n,
                  PyObject* scopes_seen, bool copy_frozen) {
  if (n < 1) {
    PyErr_SetString(PyExc_SystemError, "a cached value has at least one part");
    return -1;
  }
  if (Refused(self, "AddToCache") || _AssertValid(self) < 0) return -1;
  PyObject* pool = self->_fInternedScopesSeen;
  PyObject* pooled = nullptr;
  const int last = PooledAsLast(self, scopes_seen, &pooled);
  if (last < 0) return -1;
  // Found as the last set, `deps` holds the pool's set as a copy would: `pooled` still
  // holds the reference that the pooled case below hands on.
  Ref deps(last                                ? Py_NewRef(pooled)
           : PyFrozenSet_CheckExact(scopes_seen) ? Py_NewRef(scopes_seen)
                                                 : PyFrozenSet_New(scopes_seen));
  if (!deps) return -1;
  // A pooled set holds scopes only; any other is checked before anything changes.
  if (!last && PyDict_GetItemRef(pool, deps.get(), &pooled) < 0) return -1;
  const bool was_pooled = pooled != nullptr;
  if (!was_pooled && copy_frozen && deps.get() == scopes_seen) {
    deps.reset(FrozenCopy(scopes_seen));
    if (!deps) return -1;
  }
  if (was_pooled) {
    deps.reset(pooled);
  } else {
    if (ForEachScope(deps.get(), [](PyObject* scope, Py_hash_t) -> int {
          if (IsScope(scope)) return 0;
          extkit::RaiseExpected("CScope", scope);
          return -1;
        }) < 0) {
      return -1;
    }
    // A frozen set of scopes leads nowhere (scopes refer to no object the collector
    // follows): thousands are pooled, and no collection need walk them.
    if (!PyType_IS_GC(symrec::gShared.scope.type)) PyObject_GC_UnTrack(deps.get());
  }
  const bool full = PyDict_GET_SIZE(pool) > gState.kMaxInternedScopesSeen;
  if (full) PyDict_Clear(pool);
  // A pooled set found in a pool that stays is already where the default would go.
  if (full || !was_pooled) {
    if (PyDict_SetDefaultRef(pool, deps.get(), deps.get(), &pooled) < 0) return -1;
    deps.reset(pooled);
  }
  extkit::SetField(self->_fLastDepSet, deps.get());
  Ref entry(PyTuple_New(n + 1));
  if (!entry) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(entry.get(), i, Py_NewRef(parts[i]));
  PyTuple_SET_ITEM(entry.get(), n, Py_NewRef(deps.get()));
  extkit::UntrackIfInert(entry.get());
  recencydict::CRecencyDict* entries = Entries(self);
  recencydict::GetArgs get_args;
  get_args.n = 1;
  get_args.dflt = Py_None;
  Ref old(entries->vtab->get(entries, key, &get_args));
  if (!old) return -1;
  const bool replacing = old.get() != Py_None;
  if (replacing) {
    const int same = PyObject_RichCompareBool(old.get(), entry.get(), Py_EQ);
    if (same < 0) return -1;
    if (same) return 0;
  }
  if (LogIfKeyMatches(self, "Setting key in %S cache: %U", key) < 0) return -1;
  self->fModified = 1;
  if (Refused(self, "AddToCache")) return -1;
  Updating updating(self);
  if (updating.Done(StoreEntry(self, key, entry.get(), deps.get())) < 0) return -1;
  if (!replacing && self->_fTrimCount > 0) {
    const Py_ssize_t count = EntryCount(self);
    if (count < 0) return -1;
    if (count > self->_fTrimCount && _ScheduleIdleTrim(self) < 0) return -1;
  }
  return _AssertValid(self);
}

int AddToCache(Cache* self, PyObject* key, PyObject* value, PyObject* scopes_seen) {
  return StoreWithDeps(self, key, &value, 1, scopes_seen, false);
}

int AddCopyToCache(Cache* self, PyObject* key, PyObject* value, PyObject* scopes_seen) {
  return StoreWithDeps(self, key, &value, 1, scopes_seen, true);
}

int AddPartsToCache(Cache* self, PyObject* key, PyObject* const* parts, Py_ssize_t n,
                    PyObject* scopes_seen, int copy_frozen) {
  return StoreWithDeps(self, key, parts, n, scopes_seen, copy_frozen != 0);
}

PyObject* LookupEntry(Cache* self, PyObject* key) {
  if (Refused(self, "LookupInCache")) return nullptr;
  recencydict::CRecencyDict* entries = Entries(self);
  recencydict::GetArgs get_args;
  get_args.n = 1;
  get_args.dflt = Py_None;
  Ref entry(entries->vtab->get(entries, key, &get_args));
  if (!entry) return nullptr;
  const bool hit = entry.get() != Py_None;
  if (RecordCacheEvent(self->fName, hit ? N.hit : N.miss, 1) < 0) return nullptr;
  return entry.release();
}

// An entry of a value stored in parts answers as the pair a value stored whole would;
// any other (a pair, or what Python code put in the entries) as it is held.
PyObject* LookupInCache(Cache* self, PyObject* key) {
  Ref entry(LookupEntry(self, key));
  if (!entry) return nullptr;
  if (entry.get() != Py_None) {
    if (!PyTuple_CheckExact(entry.get()) || PyTuple_GET_SIZE(entry.get()) <= 2) {
      return entry.release();
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(entry.get()) - 1;
    Ref value(PyTuple_GetSlice(entry.get(), 0, n));
    if (!value) return nullptr;
    extkit::UntrackIfInert(value.get());
    Ref pair(PyTuple_Pack(2, value.get(), PyTuple_GET_ITEM(entry.get(), n)));
    if (pair) extkit::UntrackIfInert(pair.get());
    return pair.release();
  }
  // Every miss answers one shared pair, which no caller changes.
  static PyObject* miss = nullptr;
  if (!miss || PyTuple_GET_ITEM(miss, 1) != gState.kEmptyFrozenset) {
    PyObject* pair = PyTuple_Pack(2, Py_None, gState.kEmptyFrozenset);
    if (!pair) return nullptr;
    Py_XSETREF(miss, pair);
  }
  return Py_NewRef(miss);
}

int RemoveFromCache(Cache* self, PyObject* key) {
  if (Refused(self, "RemoveFromCache") || _AssertValid(self) < 0) return -1;
  Updating updating(self);
  Ref entry(Entries(self)->vtab->pop(Entries(self), key, Py_None));
  if (!entry) return updating.Done(-1);
  if (entry.get() == Py_None) return 0;
  if (updating.Done(_RetireKeySerial(self, key)) < 0) return -1;
  return _AssertValid(self);
}

int ClearCache(Cache* self) {
  if (self->_fUpdating) return DeferDrop(self, nullptr);
  if (self->fLogIfInKeyRepr != Py_None &&
      ForEachEntry(self, [self](PyObject* key, PyObject*) {
        return LogIfKeyMatches(self, "Clearing %S cache that contains %U", key);
      }) < 0) {
    return -1;
  }
  {
    Updating updating(self);
    // A cache cleared whole is most often refilled to about what it held: its tables
    // keep their room unless it held more than its bound.
    const Py_ssize_t held = EntryCount(self);
    if (held < 0) return updating.Done(-1);
    const bool keep = held <= 2LL * self->_fTrimCount;
    Ref cleared(PyObject_CallMethodNoArgs(self->_fCache, N.clear));
    if (!cleared) return updating.Done(-1);
    for (PyObject* Cache::*table : kTables) EmptyForRefill(self->*table, keep);
    extkit::SetField(self->_fLastDepSet, Py_None);
    self->_fLiveEdges = 0;
    self->_fStaleEdges = 0;
  }
  if (self->_CScopeDependantCache__fIdleTrimTag != Py_None) {
    Ref tag = Ref::borrow(self->_CScopeDependantCache__fIdleTrimTag);
    Ref idle_remove(TimeoutFunction(N.idle_remove));
    if (!idle_remove) return -1;
    Ref removed(PyObject_CallOneArg(idle_remove.get(), tag.get()));
    if (!removed) return -1;
    extkit::SetField(self->_CScopeDependantCache__fIdleTrimTag, Py_None);
  }
  return 0;
}

int Destroy(Cache* self) {
  Ref connections(Snapshot(self->_CScopeDependantCache__fClassConnList));
  if (!connections) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connections.get()); ++i) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PyList_GET_ITEM(connections.get(), i), 2, pair)) return -1;
    Ref disconnect(PyObject_GetAttr(pair[0].get(), N.class_disconnect));
    if (!disconnect) return -1;
    Ref done(PyObject_CallOneArg(disconnect.get(), pair[1].get()));
    if (!done) return -1;
  }
  return ClearCache(self);
}

// The layout of the method table is fixed for the modules that call through it.
static_assert(offsetof(CScopeDependantCache_vtab, _RegisterSerialForDepSet) ==
              1 * sizeof(void*));
static_assert(offsetof(CScopeDependantCache_vtab, GetDependentKeys) == 7 * sizeof(void*));
static_assert(offsetof(CScopeDependantCache_vtab, LookupInCache) == 11 * sizeof(void*));
static_assert(offsetof(CScopeDependantCache_vtab, _AssertValidImpl) == 15 * sizeof(void*));
static_assert(offsetof(CScopeDependantCache_vtab, AddCopyToCache) == 16 * sizeof(void*));
static_assert(offsetof(CScopeDependantCache_vtab, LookupEntry) == 18 * sizeof(void*));
static_assert(sizeof(CScopeDependantCache_vtab) == 19 * sizeof(void*));

const CScopeDependantCache_vtab kCacheVtab = {
    _ScheduleIdleTrim,
    _RegisterSerialForDepSet,
    _RetireKeySerial,
    _CompactKeysForLocIfStale,
    _InvalidateGid,
    _AddLiveKeysForGidList,
    _AddLiveKeysForSerials,
    GetDependentKeys,
    InvalidateScopes,
    InvalidateScopesInChangedDict,
    Trim,
    LookupInCache,
    AddToCache,
    RemoveFromCache,
    _AssertValid,
    _AssertValidImpl,
    AddCopyToCache,
    AddPartsToCache,
    LookupEntry,
};

// ---------------------------------------------------------------------------
// Construction and the collector.

using CacheGc = extkit::GcFields<
    &Cache::fName, &Cache::_fCache, &Cache::_CScopeDependantCache__fIdleTrimTag,
    &Cache::_fGidListForScope, &Cache::_fSerialListForGid, &Cache::_fDepSetForGid,
    &Cache::_fGidForDepSet, &Cache::_fScopesForLoc, &Cache::_fKeyForSerial,
    &Cache::_fSerialForKey, &Cache::_fInternedScopesSeen,
    &Cache::_CScopeDependantCache__fClassConnList, &Cache::fLogIfInKeyRepr,
    &Cache::_fLastDepSet>;

// A fresh empty table in `field`.
int NewTable(PyObject*& field, PyObject* table) {
  if (!table) return -1;
  Py_SETREF(field, table);
  return 0;
}

// The entries, the index, the pool and the connection list, all empty.
int MakeTables(Cache* self) {
  if (NewTable(self->_fCache,
               PyObject_CallNoArgs(
                   reinterpret_cast<PyObject*>(sharedlayouts::gBound.recency_dict.type))) < 0) {
    return -1;
  }
  for (PyObject* Cache::*table : kTables) {
    if (NewTable(self->*table, PyDict_New()) < 0) return -1;
  }
  extkit::SetField(self->_fLastDepSet, Py_None);
  return NewTable(self->_CScopeDependantCache__fClassConnList, PyList_New(0));
}

// Every table exists from here on, so an instance whose __init__ never ran is an
// empty cache that watches nothing.
PyObject* Cache_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref o(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  Cache* self = AsCache(o.get());
  self->vtab = &kCacheVtab;
  for (auto field : CacheGc::kFields) self->*field = Py_NewRef(Py_None);
  return MakeTables(self) < 0 ? nullptr : o.release();
}

// Connects `handler` class-wide to `signal` of `cls` and remembers the connection.
int ConnectClassWide(Cache* self, PyObject* cls, PyObject* signal, PyObject* handler) {
  if (!handler) return -1;
  Ref connect(PyObject_GetAttr(cls, N.class_connect));
  if (!connect) return -1;
  PyObject* call_args[] = {signal, handler};
  Ref record(PyObject_Vectorcall(connect.get(), call_args, 2, nullptr));
  if (!record) return -1;
  Ref pair(PyTuple_Pack(2, cls, record.get()));
  if (!pair) return -1;
  return PyList_Append(self->_CScopeDependantCache__fClassConnList, pair.get());
}

int Connect(Cache* self) {
  Ref managerimpl(ModuleGlobal(N.managerimpl));
  if (!managerimpl) return -1;
  Ref factory(PyObject_GetAttr(managerimpl.get(), N.CAnalysisFactory));
  if (!factory) return -1;
  Ref no_arg(TimeoutFunction(N.NoArgCallback));
  if (!no_arg) return -1;
  Ref bound(PyObject_GetAttr(Obj(self), N.cb_import));
  if (!bound) return -1;
  Ref wrapped(PyObject_CallOneArg(no_arg.get(), bound.get()));
  if (!wrapped ||
      ConnectClassWide(self, factory.get(), N.sig_import_resolution, wrapped.get()) < 0) {
    return -1;
  }
  Ref analysis(extkit::ImportFrom("pysource", "analysis"));
  if (!analysis) return -1;
  Ref per_file(PyObject_GetAttr(analysis.get(), N.CPySourceAnalysis));
  if (!per_file ||
      ConnectClassWide(self, per_file.get(), N.sig_scope_logicals,
                       Ref(PyObject_GetAttr(Obj(self), N.cb_logicals)).get()) < 0) {
    return -1;
  }
  return ConnectClassWide(self, reinterpret_cast<PyObject*>(&gInfoCacheType),
                          N.sig_scopes_modified,
                          Ref(PyObject_GetAttr(Obj(self), N.cb_scoperec)).get());
}

int CacheInit(Cache* self, PyObject* name, int cache_size, int watch, int track) {
  if (MakeTables(self) < 0) return -1;
  extkit::SetField(self->fName, name);
  self->fModified = 0;
  self->_fEnableValidityChecks = 0;
  extkit::SetField(self->_CScopeDependantCache__fIdleTrimTag, Py_None);
  self->_fTrackIncompleteChanges = track;
  self->_fTrimCount = cache_size;
  extkit::SetField(self->fLogIfInKeyRepr, Py_None);
  self->_fNextSerial = self->_fNextGid = self->_fLiveEdges = self->_fStaleEdges = 0;
  Ref analysis(extkit::ImportFrom("pysource", "analysis"));
  if (!analysis) return -1;
  Ref manager(extkit::ImportFrom("pysource", "manager"));
  if (!manager) return -1;
  return watch ? Connect(self) : 0;
}

using Init = extkit::Method<CacheInit, "__init__", extkit::AsNone,
                            extkit::Arg<"name", extkit::Exact<&PyUnicode_Type, true>>,
                            extkit::Arg<"cache_size", extkit::Int>,
                            extkit::Opt<"watch_for_changes", extkit::Truth, 1>,
                            extkit::Opt<"track_incomplete_changes", extkit::Truth, 0>>;

// Emptying the tables in place breaks every cycle through them and keeps each field
// the object its operations expect.
int Cache_clear(PyObject* o) {
  Cache* self = AsCache(o);
  if (PyObject_TypeCheck(self->_fCache, sharedlayouts::gBound.recency_dict.type)) {
    Ref cleared(PyObject_CallMethodNoArgs(self->_fCache, N.clear));
    if (!cleared) PyErr_Clear();
  }
  for (PyObject* Cache::*table : kTables) {
    if (PyDict_Check(self->*table)) PyDict_Clear(self->*table);
  }
  PyObject* connections = self->_CScopeDependantCache__fClassConnList;
  if (PyList_Check(connections) && PyList_SetSlice(connections, 0, PY_SSIZE_T_MAX, nullptr) < 0) {
    PyErr_Clear();
  }
  extkit::SetField(self->_CScopeDependantCache__fIdleTrimTag, Py_None);
  extkit::SetField(self->_fLastDepSet, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// The Python methods.

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::Method;
using extkit::Record;
using SetOrNone = extkit::Exact<&PySet_Type, true>;

int IdleTrim(Cache* self) {
  extkit::SetField(self->_CScopeDependantCache__fIdleTrimTag, Py_None);
  return Trim(self, nullptr);
}

int ImportResolutionChanged(Cache* self) {
  const Py_ssize_t count = EntryCount(self);
  if (count < 0 || RecordCacheEvent(self->fName, N.inval_import_clear, count) < 0) return -1;
  return ClearCache(self);
}

// Runs one invalidation, collecting the removed keys and recording their number under
// `event` while the debug statistics are on.
template <class Invalidate>
int InvalidateCounted(Cache* self, PyObject* event, Invalidate invalidate) {
  if (gState.kDbgCacheStats == Py_None) return invalidate(Py_None);
  Ref keys(PySet_New(nullptr));
  if (!keys || invalidate(keys.get()) < 0) return -1;
  return RecordCacheEvent(self->fName, event, PySet_GET_SIZE(keys.get()));
}

int ScopeLogicalsModified(Cache* cache, PyObject* ana, PyObject* names) {
  Ref loc(PyObject_GetAttr(ana, N.fLocation));
  if (!loc) return -1;
  return InvalidateCounted(cache, N.inval_logicals, [&](PyObject* keys) {
    return InvalidateScopes(cache, loc.get(), names, keys, nullptr);
  });
}

int ScopeRecModified(Cache* cache, PyObject*, PyObject* changed, PyObject* incomplete_changed) {
  InvalidateScopesArgs normalized;
  normalized.n = 1;
  normalized.names_normalized = 1;
  auto over = [&](PyObject* dict) {
    return [&, dict](PyObject* keys) {
      return InvalidateScopesInChangedDict(cache, dict, keys, &normalized);
    };
  };
  if (InvalidateCounted(cache, N.inval_content, over(changed)) < 0) return -1;
  if (!cache->_fTrackIncompleteChanges) return 0;
  return InvalidateCounted(cache, N.inval_incomplete, over(incomplete_changed));
}

using Normalized = Record<InvalidateScopesArgs,
                          Field<"names_normalized", &InvalidateScopesArgs::names_normalized,
                                extkit::Truth>>;

PyMethodDef gCacheMethods[] = {
    Method<Destroy, "destroy", AsNone>::Def(" Remove idle call on destroy "),
    Method<ClearCache, "Clear", AsNone>::Def(" Clear all values from cache. "),
    Method<Trim, "Trim", AsNone, Record<TrimArgs, Field<"count", &TrimArgs::count>>>::Def(),
    Method<LookupInCache, "LookupInCache", AsObject<>, Arg<"key">>::Def(),
    Method<AddToCache, "AddToCache", AsNone, Arg<"key">, Arg<"value">,
           Arg<"scopes_seen">>::Def(),
    Method<RemoveFromCache, "RemoveFromCache", AsNone, Arg<"key">>::Def(),
    Method<GetDependentKeys, "GetDependentKeys", AsObject<>, Arg<"loc">,
           Arg<"scope_set">>::Def(),
    Method<InvalidateScopes, "InvalidateScopes", AsNone, Arg<"loc">,
           Arg<"scope_names", SetOrNone>, Arg<"invalidated_keys", SetOrNone>,
           Normalized>::Def(),
    Method<InvalidateScopesInChangedDict, "InvalidateScopesInChangedDict", AsNone,
           Arg<"changed_dict", extkit::Exact<&PyDict_Type, true>>,
           Arg<"invalidated_keys", SetOrNone>, Normalized>::Def(),
    Method<ImportResolutionChanged, "_CScopeDependantCache__CB_ImportResolutionChanged",
           AsNone>::Def(),
    Method<ScopeRecModified, "_CScopeDependantCache__CB_ScopeRecModified", AsNone,
           Arg<"info_cache">, Arg<"changed">, Arg<"incomplete_changed">>::Def(),
    Method<ScopeLogicalsModified, "_CScopeDependantCache__CB_ScopeLogicalsModified", AsNone,
           Arg<"ana">, Arg<"scope_names">>::Def(),
    Method<IdleTrim, "_CScopeDependantCache__CB_IdleTrim", AsNone>::Def(),
    extkit::kEndMethods};

#define CACHE_MEMBER(name, type) {#name, type, offsetof(Cache, name), Py_READONLY, nullptr}
PyMemberDef gCacheMembers[] = {
    CACHE_MEMBER(fName, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fCache, Py_T_OBJECT_EX),
    CACHE_MEMBER(_CScopeDependantCache__fIdleTrimTag, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fGidListForScope, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fSerialListForGid, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fDepSetForGid, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fGidForDepSet, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fScopesForLoc, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fKeyForSerial, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fSerialForKey, Py_T_OBJECT_EX),
    CACHE_MEMBER(_fNextSerial, Py_T_LONGLONG),
    CACHE_MEMBER(_fNextGid, Py_T_LONGLONG),
    CACHE_MEMBER(_fLiveEdges, Py_T_LONGLONG),
    CACHE_MEMBER(_fStaleEdges, Py_T_LONGLONG),
    CACHE_MEMBER(_fInternedScopesSeen, Py_T_OBJECT_EX),
    CACHE_MEMBER(_CScopeDependantCache__fClassConnList, Py_T_OBJECT_EX),
    {nullptr, 0, 0, 0, nullptr}};
#undef CACHE_MEMBER

PyObject* GetReadOnlyFlag(PyObject* self, void* closure) {
  return extkit::GetFlagField(self, closure);
}

const extkit::CField kModifiedField{offsetof(Cache, fModified)};
const extkit::CField kTrackField{offsetof(Cache, _fTrackIncompleteChanges)};
const extkit::CField kTrimCountField{offsetof(Cache, _fTrimCount)};
const extkit::CField kValidityField{offsetof(Cache, _fEnableValidityChecks)};
const extkit::ObjectField kLogFilterField{offsetof(Cache, fLogIfInKeyRepr), &PyUnicode_Type,
                                          "str"};

void* Closure(const void* p) { return const_cast<void*>(p); }

PyGetSetDef gCacheGetSets[] = {
    {"fModified", GetReadOnlyFlag, nullptr, nullptr, Closure(&kModifiedField)},
    {"_fTrackIncompleteChanges", GetReadOnlyFlag, nullptr, nullptr, Closure(&kTrackField)},
    {"_fTrimCount", extkit::GetIntField, nullptr, nullptr, Closure(&kTrimCountField)},
    extkit::ObjectFieldDef("fLogIfInKeyRepr", &kLogFilterField, nullptr),
    extkit::FlagFieldDef("_fEnableValidityChecks", &kValidityField, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject gScopeDependantCacheType =
    extkit::StaticType("pysource.scoperec.CScopeDependantCache", sizeof(CScopeDependantCache),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

int PublishScopeDependantCache(PyObject* m) {
  if (InternCacheNames() < 0) return -1;
  PyTypeObject& t = gScopeDependantCacheType;
  t.tp_new = Cache_new;
  t.tp_init = Init::Init<"__init__">;
  t.tp_dealloc = CacheGc::Dealloc;
  t.tp_traverse = CacheGc::Traverse;
  t.tp_clear = Cache_clear;
  t.tp_methods = gCacheMethods;
  t.tp_members = gCacheMembers;
  t.tp_getset = gCacheGetSets;
  t.tp_doc =
      "A cache of values that depend on scopes: each value is stored with the set of\n"
      "scopes it was computed from and is purged when any of them changes.";
  return extkit::PublishType(m, &t, &kCacheVtab);
}

int CriticalLog(PyObject* msg, PyObject* args) {
  Ref text(PyNumber_Remainder(msg, args));
  if (!text) return -1;
  if (!PyUnicode_Check(text.get())) {
    Ref as_str(PyObject_Str(text.get()));
    if (!as_str) return -1;
    text = as_str;
  }
  return PrintLine(text.get());
}

int CriticalLogForm(PyObject* msg, extkit::Items args) {
  Ref tuple(extkit::ItemsTuple(args));
  if (!tuple) return -1;
  return CriticalLog(msg, tuple.get());
}

}  // namespace scoperec
