// Sharing equal immutable objects within one piece of work: an open-addressing set of
// objects found by a hash and an equality test of the caller's, and on it a cache that
// makes one str for each distinct ASCII text met.
#pragma once

#include <cstdint>
#include <cstring>

#include "ref.h"

namespace extkit {

inline constexpr uint64_t kHashStart = 1469598103934665603ull;
inline uint64_t HashStep(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; }

// A hash of bytes, eight at a time: one multiplication per word, not per byte.
inline uint64_t HashBytes(const char* p, Py_ssize_t n) {
  uint64_t h = kHashStart ^ static_cast<uint64_t>(n);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

inline bool IsAsciiBytes(const char* p, Py_ssize_t n) {
  uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {  // a word at a time
    uint64_t w;
    memcpy(&w, p, 8);
    any |= w;
  }
  for (Py_ssize_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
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
  ~ObjectSet() {
    for (size_t i = 0; i < capacity_; ++i) Py_XDECREF(slots_[i].obj);
    PyMem_Free(slots_);
  }
  ObjectSet(const ObjectSet&) = delete;
  ObjectSet& operator=(const ObjectSet&) = delete;

  // The object of hash `h` that `equal` accepts (borrowed), or null.
  template <class Equal>
  PyObject* Find(uint64_t h, Equal&& equal) const {
    if (!slots_) return nullptr;
    for (size_t i = Index(h, capacity_);; i = (i + 1) & (capacity_ - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.obj) return nullptr;
      if (slot.hash == h && equal(slot.obj)) return slot.obj;
    }
  }

  void Add(uint64_t h, PyObject* obj) {
    if ((used_ + 1) * 2 > capacity_ && !Grow()) return;
    Place(slots_, capacity_, Slot{h, Py_NewRef(obj)});
    ++used_;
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

  static void Place(Slot* slots, size_t capacity, const Slot& slot) {
    size_t i = Index(slot.hash, capacity);
    while (slots[i].obj) i = (i + 1) & (capacity - 1);
    slots[i] = slot;
  }

  bool Grow() {
    const size_t capacity = capacity_ ? capacity_ * 2 : 256;
    auto* slots = static_cast<Slot*>(PyMem_Calloc(capacity, sizeof(Slot)));
    if (!slots) return false;
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].obj) Place(slots, capacity, slots_[i]);
    }
    PyMem_Free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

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
    uint64_t key = static_cast<uint64_t>(n) << 56;
    for (Py_ssize_t i = 0; i < n; ++i) {
      key |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return key;
  }

  template <class Make>
  PyObject* Get(const char* p, Py_ssize_t n, Make&& make) {
    if (n > 7) return GetLong(p, n, make);
    return GetShort(ShortKey(p, n), p, n, make);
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
    PyObject* found = long_.Find(h, [&](PyObject* str) {
      return PyUnicode_IS_ASCII(str) && PyUnicode_GET_LENGTH(str) == n &&
             memcmp(PyUnicode_DATA(str), p, n) == 0;
    });
    if (found) return Py_NewRef(found);
    PyObject* str = make(p, n);
    if (str) long_.Add(h, str);
    return str;
  }

  ObjectSet short_;  // by exact key, so any slot of the key is the text's
  ObjectSet long_;   // ASCII str, so their data are their bytes
};

}  // namespace extkit
