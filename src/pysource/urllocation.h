// The location a location prefix of info bytes names, for the modules that read them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extkit/globalswatch.h"
#include "extkit/ref.h"
#include "pysource/textkit.h"

namespace urllocation {

// Makes a prefix's location: the URL decoder of pysource.symrec applied to the prefix's
// payload, its text handed to the environment's location factory.  The two are either
// bound at load or read off their modules at each use, so that a replaced one is called.
//
// Entries of one record name the same file again and again, and the records a walk
// reads in turn (a stub's classes, their bases in other stubs) a few files between them,
// so the prefixes made are kept with their locations, up to a bound past which the
// table starts again.  They are kept only for the modules' own decoder and factory,
// which give one location object per URL (and this holds it alive): a hit is the object
// the factory would hand back.  A replaced one is called at every use and is no memo.
// A location stays the same object while its file changes, so nothing else is keyed.
// Plain pointers, as the modules' other state: nothing is released at exit.
class CUrlLocations {
 public:
  // `read_at_use`: the functions are read off the modules (held by the caller) at each
  // use.  0, or -1 with an exception set.
  int Bind(PyObject* symrec_module, PyObject* location_module, bool read_at_use) {
    symrec_ = symrec_module;
    location_ = location_module;
    read_at_use_ = read_at_use;
    Py_XSETREF(decode_, PyObject_GetAttrString(symrec_module, "DecodeUrl"));
    if (!decode_) return -1;
    Py_XSETREF(create_, PyObject_GetAttrString(location_module, "CreateFromUrl"));
    if (!create_) return -1;
    if (!read_at_use) return 0;
    if (extkit::GlobalsWatch::Watch(PyModule_GetDict(symrec_module)) < 0) return -1;
    return extkit::GlobalsWatch::Watch(PyModule_GetDict(location_module));
  }

  // The location of the `n` URL bytes at `url` (a prefix's payload); null with an
  // exception set.
  PyObject* Get(const char* url, Py_ssize_t n) {
    using extkit::Ref;
    Ref decode = Ref::borrow(decode_), create = Ref::borrow(create_);
    bool own = !read_at_use_ || own_.Known();
    if (!own) {
      const uint64_t mark = extkit::GlobalsWatch::Now();
      decode = Ref(PyObject_GetAttrString(symrec_, "DecodeUrl"));
      if (!decode) return nullptr;
      create = Ref(PyObject_GetAttrString(location_, "CreateFromUrl"));
      if (!create) return nullptr;
      own = decode.get() == decode_ && create.get() == create_;
      if (own) own_.Note(mark);
    }
    const std::string_view key(url, static_cast<size_t>(n));
    if (own) {
      if (last_ && last_->first == key) return Py_NewRef(last_->second);
      if (made_) {
        const auto found = made_->find(key);
        if (found != made_->end()) {
          last_ = &*found;
          return Py_NewRef(found->second);
        }
      }
    }
    Ref bytes(PyBytes_FromStringAndSize(url, n));
    if (!bytes) return nullptr;
    Ref decoded(PyObject_CallOneArg(decode.get(), bytes.get()));
    if (!decoded) return nullptr;
    Ref text(textkit::gShared.AsStr(decoded.get(), nullptr));
    if (!text) return nullptr;
    PyObject* loc = PyObject_CallOneArg(create.get(), text.get());
    if (loc && own) Keep(key, loc);
    return loc;
  }

 private:
  PyObject* symrec_ = nullptr;
  PyObject* location_ = nullptr;
  PyObject* decode_ = nullptr;  // the modules' own functions, taken at load
  PyObject* create_ = nullptr;
  bool read_at_use_ = false;
  // The table's URL text, hashed as the bytes they are; looked up by a view of them.
  struct UrlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Made = std::unordered_map<std::string, PyObject*, UrlHash, std::equal_to<>>;
  static constexpr size_t kMaxKept = 1024;

  void Keep(std::string_view key, PyObject* loc) {
    if (!made_) made_ = new Made();
    if (made_->size() >= kMaxKept) {
      last_ = nullptr;
      Made dropped;
      dropped.swap(*made_);
      for (auto& entry : dropped) Py_DECREF(entry.second);
    }
    const auto [at, added] = made_->try_emplace(std::string(key), loc);
    if (added) Py_INCREF(loc);
    last_ = &*at;
  }

  extkit::CGlobalsFinding own_;  // the modules still hold their own functions
  Made* made_ = nullptr;
  const Made::value_type* last_ = nullptr;  // the entry of the latest hit or store
};

}  // namespace urllocation
