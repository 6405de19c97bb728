// Part of pysource.deducecalls (its main source is deducecalls.cpp).
// The overload groups of a resolved set: its defs bucketed into callables by their
// file's primary location and their scope name without index and subscripts, the keys
// memoized per frozen set while the primary locations stay, and each key's group from
// the overload-group cache.
#include "pysource/overloadgroups.h"

#include <new>
#include <utility>

#include "extkit/classes.h"
#include "extkit/objectset.h"

namespace deducecalls {

using extkit::Ref;

namespace {

// One bucket of defs: its key (the primary location and the name without index and
// subscripts) and its defs in the order met.
struct DefBucket {
  Ref primary;
  Ref name;
  std::vector<IndexedDef> defs;
};

// The group keys of `resolved`: the frozen set they are memoized for and the primary
// location state they were formed in (None and None in a new tuple, which the memo then
// holds itself), then the keys, the defs of each callable in index order: bucketed by
// their file's primary location and their scope name without index and subscripts, in
// the order first met (a lone def needs no key), a set's few buckets searched in order,
// by the name first.  `*asked_primary` tells whether primary locations were read.  Out
// of line: a memo hit sets up none of its frame.
constexpr Py_ssize_t kFirstKey = 2, kMaxGroupKeysMemo = 4096;
[[gnu::noinline]] PyObject* GroupKeysOf(Self* self, PyObject* resolved, bool* asked_primary) {
  *asked_primary = false;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  Ref defs(PyList_New(0));
  if (!defs) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Single* s = CheckedSingle(item.get(), "IsDef");
    if (!s) return nullptr;
    if (symrec::IsDefKind(s->kind) && PyList_Append(defs.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(defs.get());
  if (n == 0) return PyTuple_Pack(kFirstKey, Py_None, Py_None);
  if (n == 1) {
    Ref key(PyTuple_Pack(1, PyList_GET_ITEM(defs.get(), 0)));
    return key ? PyTuple_Pack(kFirstKey + 1, Py_None, Py_None, key.get()) : nullptr;
  }
  placememo::CPlaceMemo* memo = LocCacheOf(self, "GetPrimaryLocation");
  if (!memo) return nullptr;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  *asked_primary = true;
  std::vector<DefBucket> buckets;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* def = PyList_GET_ITEM(defs.get(), i);
    Single* s = AsSingle(def);
    Ref primary(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, s->loc));
    if (!primary) return nullptr;
    Ref name(s->vtab->GetDefinedScopeName(s));
    if (!name) return nullptr;
    Ref parts[3];
    if (!SplitSuffixes(name.get(), parts)) return nullptr;
    const Py_ssize_t index = PyNumber_AsSsize_t(parts[1].get(), PyExc_OverflowError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    DefBucket* into = nullptr;
    for (DefBucket& bucket : buckets) {
      const int same_name = PyObject_RichCompareBool(bucket.name.get(), parts[0].get(), Py_EQ);
      if (same_name < 0) return nullptr;
      if (!same_name) continue;
      const int same_loc = extkit::SameOrEqual(bucket.primary.get(), primary.get());
      if (same_loc < 0) return nullptr;
      if (same_loc) {
        into = &bucket;
        break;
      }
    }
    if (!into) {
      buckets.push_back({std::move(primary), std::move(parts[0]), {}});
      into = &buckets.back();
    }
    into->defs.push_back({index, def});
  }
  Ref keys(PyTuple_New(kFirstKey + static_cast<Py_ssize_t>(buckets.size())));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.get()); ++i) {
    PyObject* key = i < kFirstKey ? Py_NewRef(Py_None) : SortedKey(buckets[i - kFirstKey].defs);
    if (!key) return nullptr;
    PyTuple_SET_ITEM(keys.get(), i, key);
  }
  return keys.release();
}

// The location cache of the built-in class, whose primary locations are known to stay, or null.
placememo::CPlaceMemo* BuiltinLocCache(Self* self) {
  return Py_IS_TYPE(self->_fLocCache, sharedlayouts::gBound.place_memo.type)
             ? reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache)
             : nullptr;
}

// The group keys memo: the keys tuples of frozen sets, found by the address of the set
// in their first slot (which the tuple holds, so the address stays the set's), in an
// open-addressing table.  A look-up reads one slot and the tuple, where a dict read the
// set's hash, an index slot and an entry.
struct GroupKeysMemo {
  PyObject_HEAD
  extkit::ObjectSet keys;
};

PyTypeObject gGroupKeysMemoType = extkit::StaticType(
    "pysource.deducecalls._GroupKeysMemo", sizeof(GroupKeysMemo),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

GroupKeysMemo* AsMemo(PyObject* o) { return reinterpret_cast<GroupKeysMemo*>(o); }

int Memo_traverse(PyObject* self, visitproc visit, void* arg) {
  return AsMemo(self)->keys.Traverse(visit, arg);
}

int Memo_clear(PyObject* self) {
  AsMemo(self)->keys.Clear();
  return 0;
}

void Memo_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  AsMemo(self)->keys.~ObjectSet();
  PyObject_GC_Del(self);
}

PyObject* NewMemo() {
  GroupKeysMemo* memo = PyObject_GC_New(GroupKeysMemo, &gGroupKeysMemoType);
  if (!memo) return nullptr;
  new (&memo->keys) extkit::ObjectSet();
  PyObject_GC_Track(memo);
  return reinterpret_cast<PyObject*>(memo);
}

GroupKeysMemo* MemoOf(Self* self) {
  return Py_IS_TYPE(self->_fGroupKeysMemo, &gGroupKeysMemoType) ? AsMemo(self->_fGroupKeysMemo)
                                                                 : nullptr;
}

uint64_t AddressHash(PyObject* o) { return reinterpret_cast<uintptr_t>(o); }

// The test of a memo's keys tuple for being the one of `resolved`.
auto KeysOfSet(PyObject* resolved) {
  return [resolved](PyObject* keys) { return PyTuple_GET_ITEM(keys, 0) == resolved; };
}

// The group keys of `resolved`, those of a frozen set kept with the very set object
// (whose order is fixed; an equal set of other objects may iterate in another order)
// while the primary locations they were formed from stay as given.
PyObject* MemoizedGroupKeys(Self* self, PyObject* resolved) {
  const bool frozen = PyFrozenSet_CheckExact(resolved);
  if (frozen) {
    if (const GroupKeysMemo* memo = MemoOf(self)) {
      if (PyObject* kept = memo->keys.Find(AddressHash(resolved), KeysOfSet(resolved))) {
        PyObject* state = PyTuple_GET_ITEM(kept, 1);
        placememo::CPlaceMemo* locs = BuiltinLocCache(self);
        if (state == Py_None || (locs && placememo::InPrimaryLocationState(locs, state))) {
          return Py_NewRef(kept);
        }
      }
    }
  }
  bool asked_primary = false;
  Ref keys(GroupKeysOf(self, resolved, &asked_primary));
  if (!keys || !frozen) return keys.release();
  if (asked_primary) {
    placememo::CPlaceMemo* locs = BuiltinLocCache(self);
    PyObject* state = locs ? placememo::PrimaryLocationState(locs) : nullptr;
    if (!state) return PyErr_Occurred() ? nullptr : keys.release();
    Py_SETREF(PyTuple_GET_ITEM(keys.get(), 1), state);
    for (Py_ssize_t i = kFirstKey; i < PyTuple_GET_SIZE(keys.get()); ++i) {
      PyObject* key = PyTuple_GET_ITEM(keys.get(), i);
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(key); ++j) {
        if (!placememo::KeepsPrimaryLocation(locs, AsSingle(PyTuple_GET_ITEM(key, j))->loc)) {
          return keys.release();
        }
      }
    }
  }
  if (!MemoOf(self)) {
    Ref fresh(NewMemo());
    if (!fresh) return nullptr;
    extkit::SetField(self->_fGroupKeysMemo, fresh.get());
  }
  Ref hold_memo = Ref::borrow(self->_fGroupKeysMemo);
  GroupKeysMemo* memo = AsMemo(hold_memo.get());
  if (memo->keys.Size() >= static_cast<size_t>(kMaxGroupKeysMemo)) memo->keys.Clear();
  Py_SETREF(PyTuple_GET_ITEM(keys.get(), 0), Py_NewRef(resolved));
  memo->keys.Put(AddressHash(resolved), KeysOfSet(resolved), keys.get());
  return keys.release();
}

}  // namespace

int ReadyGroupKeysMemo() {
  gGroupKeysMemoType.tp_dealloc = Memo_dealloc;
  gGroupKeysMemoType.tp_traverse = Memo_traverse;
  gGroupKeysMemoType.tp_clear = Memo_clear;
  return PyType_Ready(&gGroupKeysMemoType);
}

void ClearGroupKeysMemo(Self* self) {
  if (GroupKeysMemo* memo = MemoOf(self)) memo->keys.Clear();
}

PyObject* Support_FindOverloadGroups(Self* self, PyObject* resolved, PyObject* ctx) {
  Ref keys(MemoizedGroupKeys(self, resolved));
  if (!keys) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(keys.get()) - kFirstKey;
  Ref groups(PyList_New(n));  // cut only when a key yields no group
  if (!groups) return nullptr;
  Py_ssize_t filled = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref group(GroupForKey(self, PyTuple_GET_ITEM(keys.get(), kFirstKey + i), ctx));
    if (!group) return nullptr;
    if (group.get() != Py_None) PyList_SET_ITEM(groups.get(), filled++, group.release());
  }
  if (filled < n && PyList_SetSlice(groups.get(), filled, n, nullptr) < 0) return nullptr;
  return groups.release();
}

}  // namespace deducecalls
