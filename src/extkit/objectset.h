// Sharing equal immutable objects within one piece of work: an open-addressing set of
// objects found by a hash and an equality test of the caller's, and on it a cache that
// makes one str for each distinct ASCII text met, a set of tuples found by their items,
// and a buffer that gathers items in C before they go to one list or tuple.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ref.h"

namespace extkit {

inline constexpr uint64_t kHashStart = 1469598103934665603ull;
inline uint64_t HashStep(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; }

// A hash of bytes, eight at a time: one multiplication per word, not per byte.  Past
// eight bytes, those after the last whole word are read as the word that ends the
// text, overlapping the one before.
inline uint64_t HashBytes(const char* p, Py_ssize_t n) {
  uint64_t h = kHashStart ^ static_cast<uint64_t>(n);
  const char* const end = p + n;
  const bool long_text = n > 8;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  if (long_text && n > 0) {
    memcpy(&w, end - 8, 8);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
  }
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// The n bytes at p, n from 0 to 8, in one word: byte i at bits 8i to 8i + 7.
inline uint64_t PackedBytes(const char* p, Py_ssize_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Loads within the text, overlapping where it is shorter than they are: a byte read
  // twice lands at the same place both times.
  if (n >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<uint64_t>(hi) << (8 * (n - 4));
  }
  if (n > 0) {
    auto byte = [p](Py_ssize_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }
  return 0;
#else
  uint64_t word = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    word |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return word;
#endif
}

// A word at a time; the bytes past the last whole word are read again in an overlapping
// last word (or two overlapping half words below eight bytes).  The first and last
// words come first, so that up to sixteen bytes, most long tokens, need no loop.
inline bool IsAsciiBytes(const char* p, Py_ssize_t n) {
  uint64_t any = 0;
  if (n >= 8) {
    const char* const last = p + n - 8;
    uint64_t w;
    memcpy(&w, p, 8);
    any = w;
    memcpy(&w, last, 8);
    any |= w;
    for (p += 8; p < last; p += 8) {
      memcpy(&w, p, 8);
      any |= w;
    }
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + n - 4, 4);
    any = a | b;
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return (any & 0x8080808080808080ull) == 0;
}

// The str of the ASCII bytes a, then b.
inline PyObject* AsciiStr(const char* a, Py_ssize_t na, const char* b = nullptr,
                          Py_ssize_t nb = 0) {
  if (na + nb == 0) return PyUnicode_FromStringAndSize(nullptr, 0);
  PyObject* str = PyUnicode_New(na + nb, 127);
  if (!str) return nullptr;
  char* data = static_cast<char*>(PyUnicode_DATA(str));
  if (na > 0) memcpy(data, a, na);
  if (nb > 0) memcpy(data + na, b, nb);
  return str;
}

// Each object is held by the set.  It grows as it fills; where memory is short it
// stops taking objects, which only means less sharing.
class ObjectSet {
 public:
  ObjectSet() = default;
  // The objects go in slot order, gathered at the front first and each slot emptied
  // before its object goes; the storage is then spare, its slots holding no object
  // (what their hashes hold is never read, so only the objects move).  Which slots are
  // taken, as random as the hashes, decides no branch.
  ~ObjectSet() {
    size_t held = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      PyObject* const obj = slots_[i].obj;
      slots_[i].obj = nullptr;
      slots_[held].obj = obj;
      held += obj != nullptr;
    }
    for (size_t i = 0; i < held; ++i) {
      PyObject* const obj = slots_[i].obj;
      slots_[i].obj = nullptr;
      Py_DECREF(obj);
    }
    Spares::Give(slots_, capacity_);
  }
  ObjectSet(const ObjectSet&) = delete;
  ObjectSet& operator=(const ObjectSet&) = delete;

  // The object of hash `h` that `equal` accepts (borrowed), or null.
  template <class Equal>
  PyObject* Find(uint64_t h, Equal&& equal) const {
    const Slot* slot = FindSlot(h, equal);
    return slot ? slot->obj : nullptr;
  }

  void Add(uint64_t h, PyObject* obj) {
    if ((used_ + 1) * 2 > capacity_ && !Grow()) return;
    Place(slots_, capacity_, Slot{h, Py_NewRef(obj)});
    ++used_;
  }

  // Adds `obj`, in the place of the object of hash `h` that `equal` accepts if one is held.
  template <class Equal>
  void Put(uint64_t h, Equal&& equal, PyObject* obj) {
    if (Slot* slot = FindSlot(h, equal)) {
      Py_SETREF(slot->obj, Py_NewRef(obj));
    } else {
      Add(h, obj);
    }
  }

  size_t Size() const { return used_; }

  // Drops every object.  The storage is detached first: releasing an object may run
  // code that adds to the set again.
  void Clear() {
    Slot* const slots = std::exchange(slots_, nullptr);
    const size_t capacity = std::exchange(capacity_, 0);
    used_ = 0;
    for (size_t i = 0; i < capacity; ++i) Py_CLEAR(slots[i].obj);
    Spares::Give(slots, capacity);
  }

  // The collector's visit of every object.
  int Traverse(visitproc visit, void* arg) const {
    for (size_t i = 0; i < capacity_; ++i) Py_VISIT(slots_[i].obj);
    return 0;
  }

 private:
  struct Slot {
    uint64_t hash;
    PyObject* obj;
  };

  // Spread, so that keys differing in high bits only fall apart too.
  static size_t Index(uint64_t h, size_t capacity) {
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
  }

  // The slot of the object of hash `h` that `equal` accepts, or null.
  template <class Equal>
  [[gnu::always_inline]] Slot* FindSlot(uint64_t h, Equal& equal) const {
    if (!slots_) return nullptr;
    for (size_t i = Index(h, capacity_);; i = (i + 1) & (capacity_ - 1)) {
      Slot& slot = slots_[i];
      if (!slot.obj) return nullptr;
      if (slot.hash == h && equal(slot.obj)) return &slot;
    }
  }

  // Moves the held slots to the front of the storage, the others cleared; their count.
  // Which slots are taken, as random as the hashes, decides no branch.
  size_t Gather() {
    size_t held = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      const Slot slot = slots_[i];
      slots_[i] = Slot{};
      slots_[held] = slot;
      held += slot.obj != nullptr;
    }
    return held;
  }

  static void Place(Slot* slots, size_t capacity, const Slot& slot) {
    size_t i = Index(slot.hash, capacity);
    while (slots[i].obj) i = (i + 1) & (capacity - 1);
    slots[i] = slot;
  }

  // Four times larger: half as many rehashes on the way to a size, and a lower load
  // (one eighth to one half), so shorter probes.
  bool Grow() {
    const size_t capacity = capacity_ ? capacity_ * 4 : 256;
    Slot* slots = Spares::Take(capacity);
    if (!slots) return false;
    const size_t held = Gather();
    for (size_t i = 0; i < held; ++i) {
      Place(slots, capacity, slots_[i]);
      slots_[i] = Slot{};
    }
    Spares::Give(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  // Emptied slot storage of sets that have grown or ended, for the next sets of the
  // process: a reading of many texts in a row neither allocates nor clears a set's
  // storage again for each text.  What is kept is bounded, so a large text's sets are
  // not held after it: 256 KiB, the storage of a set of 16,384 slots (up to 8,192
  // objects).  A larger set, of a rare long text, is allocated each time, where
  // keeping it would hold its memory for the process's life.
  class Spares {
   public:
    // Storage of `capacity` slots that hold no object, or null where memory is short.
    static Slot* Take(size_t capacity) {
      Pool& pool = Kept();
      for (size_t i = 0; i < pool.count; ++i) {
        if (pool.entries[i].capacity != capacity) continue;
        Slot* slots = pool.entries[i].slots;
        pool.bytes -= capacity * sizeof(Slot);
        pool.entries[i] = pool.entries[--pool.count];
        return slots;
      }
      return static_cast<Slot*>(PyMem_Calloc(capacity, sizeof(Slot)));
    }

    // Takes storage whose slots hold no object (or null) back.
    static void Give(Slot* slots, size_t capacity) {
      if (!slots) return;
      Pool& pool = Kept();
      const size_t bytes = capacity * sizeof(Slot);
      if (pool.count == kEntries || pool.bytes + bytes > kMaxBytes) {
        PyMem_Free(slots);
        return;
      }
      pool.entries[pool.count++] = Entry{slots, capacity};
      pool.bytes += bytes;
    }

   private:
    static constexpr size_t kEntries = 16, kMaxBytes = size_t{1} << 18;
    struct Entry {
      Slot* slots;
      size_t capacity;
    };
    struct Pool {
      Entry entries[kEntries];
      size_t count = 0, bytes = 0;
    };
    static Pool& Kept() {
      static Pool pool;
      return pool;
    }
  };

  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // zero or a power of two
  size_t used_ = 0;
};

// One str for each distinct ASCII text: `make` (a new reference from the bytes, or
// null with an exception) runs on the first meeting of a text, and what it gives is
// the text's str from then on.  Texts of up to seven bytes, most tokens, are found by
// their bytes packed with their length into one word, an exact key that needs no look
// at the str itself; longer ones by a hash and a comparison of the str's data.
class AsciiStrCache {
 public:
  // The exact key of a text of 1 to 7 bytes.
  static uint64_t ShortKey(const char* p, Py_ssize_t n) {
    return static_cast<uint64_t>(n) << 56 | PackedBytes(p, n);
  }

  // Whether the text of a ShortKey is ASCII: each of its bytes stands in the key.
  static bool IsAsciiKey(uint64_t key) { return (key & 0x0080808080808080ull) == 0; }

  template <class Make>
  PyObject* Get(const char* p, Py_ssize_t n, Make&& make) {
    if (n > 7) return GetLong(p, n, make);
    return GetShort(ShortKey(p, n), p, n, make);
  }

  // The text's str (borrowed), or null.
  PyObject* Find(const char* p, Py_ssize_t n) const {
    if (n > 7) return long_.Find(HashBytes(p, n), LongEqual{p, n});
    return short_.Find(ShortKey(p, n), [](PyObject*) { return true; });
  }

  // `str`, an ASCII str of the text that Find does not know, becomes its str.
  void Add(const char* p, Py_ssize_t n, PyObject* str) {
    if (n > 7) {
      long_.Add(HashBytes(p, n), str);
    } else {
      short_.Add(ShortKey(p, n), str);
    }
  }

  // Get for a text of at most 7 bytes whose ShortKey the caller made.
  template <class Make>
  PyObject* GetShort(uint64_t key, const char* p, Py_ssize_t n, Make&& make) {
    PyObject* found = short_.Find(key, [](PyObject*) { return true; });
    if (found) return Py_NewRef(found);
    PyObject* str = make(p, n);
    if (str) short_.Add(key, str);
    return str;
  }

 private:
  template <class Make>
  PyObject* GetLong(const char* p, Py_ssize_t n, Make&& make) {
    const uint64_t h = HashBytes(p, n);
    PyObject* found = long_.Find(h, LongEqual{p, n});
    if (found) return Py_NewRef(found);
    PyObject* str = make(p, n);
    if (str) long_.Add(h, str);
    return str;
  }

  // Whether an ASCII str holds the text's bytes.
  struct LongEqual {
    const char* p;
    Py_ssize_t n;
    bool operator()(PyObject* str) const {
      return PyUnicode_IS_ASCII(str) && PyUnicode_GET_LENGTH(str) == n &&
             memcmp(PyUnicode_DATA(str), p, n) == 0;
    }
  };

  ObjectSet short_;  // by exact key, so any slot of the key is the text's
  ObjectSet long_;   // ASCII str, so their data are their bytes
};

// (a, b) tuples of two ints, one for each pair met: those of small non-negative
// values, most positions, from a table made once for the process, the others from a
// set of the cache's own.
class IntPairCache {
 public:
  static constexpr int32_t kTableFirst = 8, kTableSecond = 128;

  // Makes the table, for a module at load: -1 with an exception.
  static int MakeTable() {
    for (int32_t a = 0; a < kTableFirst; ++a) {
      for (int32_t b = 0; b < kTableSecond; ++b) {
        Py_XSETREF(Table()[a][b], New(a, b));
        if (!Table()[a][b]) return -1;
      }
    }
    return 0;
  }

  // A new reference, or null with an exception.
  PyObject* Get(int32_t a, int32_t b) {
    if (InTable(a, b)) return Py_NewRef(Table()[a][b]);
    // The key is the pair itself, so equal keys are equal pairs.
    const uint64_t key =
        (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    if (PyObject* found = others_.Find(key, [](PyObject*) { return true; })) {
      return Py_NewRef(found);
    }
    PyObject* pair = New(a, b);
    if (pair) others_.Add(key, pair);
    return pair;
  }

  // The table's pair, else a new one: a new reference, or null with an exception.
  static PyObject* Make(int32_t a, int32_t b) {
    return InTable(a, b) ? Py_NewRef(Table()[a][b]) : New(a, b);
  }

  static PyObject* New(int32_t a, int32_t b) {
    Ref first(PyLong_FromLong(a)), second(PyLong_FromLong(b));
    if (!first || !second) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pair, 0, first.release());
    PyTuple_SET_ITEM(pair, 1, second.release());
    // Two ints cannot take part in a cycle: the collector need not walk the pair.
    PyObject_GC_UnTrack(pair);
    return pair;
  }

 private:
  static bool InTable(int32_t a, int32_t b) {
    return a >= 0 && a < kTableFirst && b >= 0 && b < kTableSecond;
  }
  using TableRows = PyObject* [kTableFirst][kTableSecond];
  static TableRows& Table() {
    static TableRows table = {};
    return table;
  }

  ObjectSet others_;
};

// One tuple for each sequence of the same objects: a tuple is found by the identities
// of its items, which shared texts, small integers and shared pairs make the same for
// equal tuples.
class TupleSet {
 public:
  // The set's tuple of the same items as `tuple`, or `tuple` itself, then added (a new
  // reference either way).
  PyObject* Shared(PyObject* tuple) {
    PyObject** items = &PyTuple_GET_ITEM(tuple, 0);
    const uint64_t h = ItemsHash(items, PyTuple_GET_SIZE(tuple));
    if (PyObject* found = Find(items, PyTuple_GET_SIZE(tuple), h)) return Py_NewRef(found);
    set_.Add(h, tuple);
    return Py_NewRef(tuple);
  }

  // The set's tuple of the `n` references `items` (which it takes), or a new tuple of
  // them when the set has none (`*fresh`, not added yet); `*hash` is what Add takes
  // for it.  Null with an exception when memory is short.
  PyObject* TupleOf(PyObject** items, Py_ssize_t n, uint64_t* hash, bool* fresh) {
    *hash = ItemsHash(items, n);
    if (PyObject* found = Find(items, n, *hash)) {
      for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
      *fresh = false;
      return Py_NewRef(found);
    }
    *fresh = true;
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) {
      for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);
    return tuple;
  }

  void Add(uint64_t hash, PyObject* tuple) { set_.Add(hash, tuple); }

 private:
  static uint64_t ItemsHash(PyObject* const* items, Py_ssize_t n) {
    uint64_t h = HashStep(kHashStart, static_cast<uint64_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) h = HashStep(h, reinterpret_cast<uintptr_t>(items[i]));
    return h;
  }

  // The tuple (borrowed) holding the same objects as `items`, or null.
  PyObject* Find(PyObject* const* items, Py_ssize_t n, uint64_t h) const {
    return set_.Find(h, [&](PyObject* other) {
      if (PyTuple_GET_SIZE(other) != n) return false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(other, i) != items[i]) return false;
      }
      return true;
    });
  }

  ObjectSet set_;
};

// Items gathered in C and handed to a list of exactly their number at the end: no
// growth steps on the way.  While it holds none, its storage also serves as room for
// references that the caller places and takes again itself.
class ItemBuffer {
 public:
  ItemBuffer() = default;
  ~ItemBuffer() {
    for (Py_ssize_t i = 0; i < n_; ++i) Py_DECREF(items_[i]);
    PyMem_Free(items_);
  }
  ItemBuffer(const ItemBuffer&) = delete;
  ItemBuffer& operator=(const ItemBuffer&) = delete;

  // Takes the reference `obj`, which is not null; false with MemoryError.
  bool Push(PyObject* obj) {
    if (n_ == capacity_ && !Grow()) {
      Py_DECREF(obj);
      return false;
    }
    items_[n_++] = obj;
    return true;
  }

  // Room for `n` items; false with MemoryError.
  bool Reserve(Py_ssize_t n) { return n <= capacity_ || Grow(n); }

  // The storage, room for `n` references, of a buffer that holds none; null with
  // MemoryError.
  PyObject** Room(Py_ssize_t n) { return Reserve(n) ? items_ : nullptr; }

  // A list of the items, which leaves the buffer empty.  Where a list keeps its items in
  // storage of the interpreter's general allocator, as the buffer does, the list takes
  // the buffer's storage, trimmed to the items, so that nothing is cleared or copied;
  // the buffer then has none.
  PyObject* ToList() {
#if defined(Py_GIL_DISABLED)
    PyObject* list = PyList_New(n_);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n_; ++i) PyList_SET_ITEM(list, i, items_[i]);
#else
    PyObject* list = PyList_New(0);
    if (!list || n_ == 0) return list;
    if (auto* items = static_cast<PyObject**>(
            PyMem_Realloc(items_, static_cast<size_t>(n_) * sizeof(PyObject*)))) {
      items_ = items;
      capacity_ = n_;
    }
    auto* taker = reinterpret_cast<PyListObject*>(list);
    taker->ob_item = items_;
    taker->allocated = capacity_;
    Py_SET_SIZE(taker, n_);
    items_ = nullptr;
    capacity_ = 0;
#endif
    n_ = 0;
    return list;
  }

 private:
  bool Grow(Py_ssize_t at_least = 0) {
    const Py_ssize_t capacity = std::max(capacity_ ? capacity_ * 2 : 1024, at_least);
    auto* items = static_cast<PyObject**>(
        PyMem_Realloc(items_, static_cast<size_t>(capacity) * sizeof(PyObject*)));
    if (!items) {
      PyErr_NoMemory();
      return false;
    }
    items_ = items;
    capacity_ = capacity;
    return true;
  }

  PyObject** items_ = nullptr;
  Py_ssize_t n_ = 0, capacity_ = 0;
};

}  // namespace extkit
