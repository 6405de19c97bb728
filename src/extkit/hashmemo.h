// Hashes that would run Python code, given without it where that is sound.
//
// A class whose __hash__ is Python code costs an interpreter call at every dict or set
// look-up of its instances.  When the instances of a class never change their hash (a
// location hashes its URL, fixed for its life), a HashMemo keeps each instance's hash
// by identity after its first computation.  Every instance it has met is held, so no
// freed object's address comes back with another hash.
//
// PairHash is the hash the interpreter gives a 2-tuple, from its items' hashes, and
// TupleHashOf that of a tuple from its items (TripleHash of three); HashedPair (and
// HashedTriple, for three items) makes such a tuple with that hash already in the
// tuple's own cache, so a dict look-up by it hashes nothing.  Both are trusted only once a sample tuple has
// been seen to hash the same way, and fall back to the interpreter's hash otherwise.
#pragma once

#include <unordered_map>

#include "ref.h"

namespace extkit {

namespace hashmemo_detail {

#if SIZEOF_PY_HASH_T > 4
inline constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
inline constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
inline constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
inline Py_uhash_t Rotate(Py_uhash_t x) { return (x << 31) | (x >> 33); }
#else
inline constexpr Py_uhash_t kPrime1 = 2654435761UL;
inline constexpr Py_uhash_t kPrime2 = 2246822519UL;
inline constexpr Py_uhash_t kPrime5 = 374761393UL;
inline Py_uhash_t Rotate(Py_uhash_t x) { return (x << 13) | (x >> 19); }
#endif

// The interpreter's tuple hash over the items' hashes.
template <size_t N>
inline Py_hash_t MixLanes(const Py_hash_t (&lanes)[N]) {
  Py_uhash_t acc = kPrime5;
  for (Py_hash_t lane : lanes) {
    acc += static_cast<Py_uhash_t>(lane) * kPrime2;
    acc = Rotate(acc);
    acc *= kPrime1;
  }
  acc += N ^ (kPrime5 ^ 3527539UL);
  return acc == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(acc);
}

inline Py_hash_t MixPair(Py_hash_t a, Py_hash_t b) {
  const Py_hash_t lanes[] = {a, b};
  return MixLanes(lanes);
}

// 1 when MixPair agrees with the interpreter's tuple hash, 0 when not, -1 unknown yet.
inline int gPairHashAgrees = -1;

// 1 when MixPair and MixLanes of a sample pair's and triple's item hashes equal their
// tuple hashes; 0 when not, or when a step fails (its exception is left for the caller
// to clear).
inline int SampleHashesAgree() {
  Ref a(PyUnicode_FromString("pair"));
  if (!a) return 0;
  Ref b(PyLong_FromLong(-7));
  if (!b) return 0;
  Ref c(PyLong_FromLong(99));
  if (!c) return 0;
  Ref sample(PyTuple_Pack(2, a.get(), b.get()));
  if (!sample) return 0;
  Ref triple(PyTuple_Pack(3, a.get(), b.get(), c.get()));
  if (!triple) return 0;
  const Py_hash_t ha = PyObject_Hash(a.get());
  if (ha == -1) return 0;
  const Py_hash_t hb = PyObject_Hash(b.get());
  if (hb == -1) return 0;
  const Py_hash_t hc = PyObject_Hash(c.get());
  if (hc == -1) return 0;
  const Py_hash_t whole = PyObject_Hash(sample.get());
  if (whole == -1) return 0;
  const Py_hash_t whole3 = PyObject_Hash(triple.get());
  if (whole3 == -1) return 0;
  const Py_hash_t lanes3[] = {ha, hb, hc};
  return MixPair(ha, hb) == whole && MixLanes(lanes3) == whole3;
}

inline bool PairHashAgrees() {
  if (gPairHashAgrees >= 0) return gPairHashAgrees == 1;
  PyObject* raised = PyErr_GetRaisedException();
  gPairHashAgrees = SampleHashesAgree();
  PyErr_Clear();
  PyErr_SetRaisedException(raised);
  return gPairHashAgrees == 1;
}

}  // namespace hashmemo_detail

// The hash of the 2-tuple (a, b) given the items' hashes; -1 when it cannot be told
// that way (the caller then hashes a tuple).
inline Py_hash_t PairHash(Py_hash_t a, Py_hash_t b) {
  return hashmemo_detail::PairHashAgrees() ? hashmemo_detail::MixPair(a, b) : -1;
}

// The hash the tuple of `items` would have, without making it: the items hashed and
// mixed as the interpreter does, or a tuple hashed where that mixing is not trusted.
template <size_t N>
inline Py_hash_t TupleHashOf(PyObject* const (&items)[N]) {
  if (!hashmemo_detail::PairHashAgrees()) {
    Ref tuple(PyTuple_New(N));
    if (!tuple) return -1;
    for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
    return PyObject_Hash(tuple.get());
  }
  // An item's hash may run code that drops the others from their holder: each is held
  // until all are hashed.
  Ref held[N];
  for (size_t i = 0; i < N; ++i) held[i] = Ref::borrow(items[i]);
  Py_hash_t lanes[N];
  for (size_t i = 0; i < N; ++i) {
    lanes[i] = PyObject_Hash(held[i].get());
    if (lanes[i] == -1) return -1;
  }
  return hashmemo_detail::MixLanes(lanes);
}

inline Py_hash_t TripleHash(PyObject* a, PyObject* b, PyObject* c) {
  PyObject* const items[] = {a, b, c};
  return TupleHashOf(items);
}

// The tuple (a, b), its hash cached from the items' hashes `ha` and `hb`.
inline PyObject* HashedPair(PyObject* a, Py_hash_t ha, PyObject* b, Py_hash_t hb) {
  PyObject* pair = PyTuple_Pack(2, a, b);
#if PY_VERSION_HEX >= 0x030E0000
  if (pair) {
    const Py_hash_t h = PairHash(ha, hb);
    if (h != -1) reinterpret_cast<PyTupleObject*>(pair)->ob_hash = h;
  }
#else
  (void)ha;
  (void)hb;
#endif
  return pair;
}

// The tuple (a, b, c), its hash cached from the items' hashes.
inline PyObject* HashedTriple(PyObject* a, Py_hash_t ha, PyObject* b, Py_hash_t hb, PyObject* c,
                              Py_hash_t hc) {
  PyObject* triple = PyTuple_Pack(3, a, b, c);
#if PY_VERSION_HEX >= 0x030E0000
  if (triple && hashmemo_detail::PairHashAgrees()) {
    const Py_hash_t lanes[] = {ha, hb, hc};
    reinterpret_cast<PyTupleObject*>(triple)->ob_hash = hashmemo_detail::MixLanes(lanes);
  }
#else
  (void)ha;
  (void)hb;
  (void)hc;
#endif
  return triple;
}

// Whether `set` holds `key`, whose hash `hash` is known: the table of a small set is
// scanned for the hash, and only a match that is not the key itself goes to the
// interpreter's look-up (which hashes again, and tests equality).  The set's own
// look-up and insertion start at the slot the hash selects and stop at an unused one,
// so a key whose first slot is unused is not there, whatever the table's size.  1, 0,
// or -1.
inline int SetContainsKnownHash(PyObject* set, PyObject* key, Py_hash_t hash) {
  if (PyAnySet_CheckExact(set)) {
    auto* so = reinterpret_cast<PySetObject*>(set);
    if (!so->table[static_cast<size_t>(hash) & static_cast<size_t>(so->mask)].key) return 0;
    if (so->table == so->smalltable) {
      bool other = false;
      for (Py_ssize_t i = 0; i <= so->mask; ++i) {
        const setentry& e = so->table[i];
        if (e.key && e.hash == hash) {
          if (e.key == key) return 1;
          other = true;
        }
      }
      if (!other) return 0;
    }
  }
  return PySet_Contains(set, key);
}

// Hashes of the instances of one class, named by module and class, memoized by
// identity.  The class is bound at the first instance of a heap type met once its
// module is imported; objects of other types are hashed as usual.
class HashMemo {
 public:
  constexpr HashMemo(const char* module, const char* cls) : module_(module), cls_name_(cls) {}

  Py_hash_t Hash(PyObject* o) {
    Recent& recent = recent_[RecentSlot(o)];
    if (recent.object == o) return recent.hash;
    if (!(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE) || !Bound() ||
        !PyObject_TypeCheck(o, cls_)) {
      return PyObject_Hash(o);
    }
    if (!memo_) memo_ = new std::unordered_map<PyObject*, Py_hash_t>();
    auto known = memo_->find(o);
    if (known != memo_->end()) {
      recent = {o, known->second};
      return known->second;
    }
    const Py_hash_t h = PyObject_Hash(o);
    if (h != -1) {
      memo_->emplace(Py_NewRef(o), h);
      recent = {o, h};
    }
    return h;
  }

 private:
  bool Bound() {
    if (cls_ || failed_) return cls_ != nullptr;
    PyObject* raised = PyErr_GetRaisedException();
    Ref module, name(PyUnicode_FromString(module_));
    if (name) module.reset(PyImport_GetModule(name.get()));
    if (module) {
      Ref cls(PyObject_GetAttrString(module.get(), cls_name_));
      if (cls && PyType_Check(cls.get())) {
        cls_ = reinterpret_cast<PyTypeObject*>(cls.release());
      } else {
        failed_ = true;
      }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return cls_ != nullptr;
  }

  // The instances met last, by address, in front of the table: a program meets few
  // of them at a time, and a slot compares one pointer where the table hashes it and
  // walks a bucket.  Every object named here is held by the table.
  struct Recent {
    PyObject* object = nullptr;
    Py_hash_t hash = 0;
  };
  static constexpr size_t kRecentSlots = 64;
  static size_t RecentSlot(PyObject* o) {
    const auto p = reinterpret_cast<uintptr_t>(o);
    return ((p >> 4) ^ (p >> 10)) & (kRecentSlots - 1);
  }

  const char* module_;
  const char* cls_name_;
  PyTypeObject* cls_ = nullptr;  // held for the process
  bool failed_ = false;
  // Held instances and their hashes; made at first use, never freed.
  std::unordered_map<PyObject*, Py_hash_t>* memo_ = nullptr;
  Recent recent_[kRecentSlots] = {};
};

}  // namespace extkit
