// The location a location prefix of info bytes names, for the modules that read them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "extkit/globalswatch.h"
#include "extkit/ref.h"
#include "pysource/textkit.h"

namespace urllocation {

// Makes a prefix's location: the URL decoder of pysource.symrec applied to the prefix's
// payload, its text handed to the environment's location factory.  The two are either
// bound at load or read off their modules at each use, so that a replaced one is called.
//
// Entries of one record name the same file again and again, so the last prefix made
// is kept with its location.  It is kept only for the modules' own decoder and factory,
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
    if (own && last_url_ && PyBytes_GET_SIZE(last_url_) == n &&
        memcmp(PyBytes_AS_STRING(last_url_), url, static_cast<size_t>(n)) == 0) {
      return Py_NewRef(last_loc_);
    }
    Ref bytes(PyBytes_FromStringAndSize(url, n));
    if (!bytes) return nullptr;
    Ref decoded(PyObject_CallOneArg(decode.get(), bytes.get()));
    if (!decoded) return nullptr;
    Ref text(textkit::gShared.AsStr(decoded.get(), nullptr));
    if (!text) return nullptr;
    PyObject* loc = PyObject_CallOneArg(create.get(), text.get());
    if (loc && own) {
      Py_XSETREF(last_url_, bytes.release());
      Py_XSETREF(last_loc_, Py_NewRef(loc));
    }
    return loc;
  }

 private:
  PyObject* symrec_ = nullptr;
  PyObject* location_ = nullptr;
  PyObject* decode_ = nullptr;  // the modules' own functions, taken at load
  PyObject* create_ = nullptr;
  bool read_at_use_ = false;
  extkit::CGlobalsFinding own_;  // the modules still hold their own functions
  PyObject* last_url_ = nullptr;
  PyObject* last_loc_ = nullptr;
};

}  // namespace urllocation
