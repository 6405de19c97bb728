// What a module found in module globals, known to hold until those globals change.
//
// A module that calls a function of some module's globals looks it up at each call, so
// that a replaced function (a test's patch) is called instead.  Where the function is
// still the module's own the caller may do its work in place; a dict watcher counts
// every change of the dicts given to Watch, and a finding noted at the present count
// holds until the next change.  Without a free watcher slot, or in another interpreter
// than the one that watches, nothing is ever known and every use looks up again.  The
// state is each extension module's own (symbols are hidden).
#pragma once

#include <Python.h>

#include <cstdint>

namespace extkit {

class GlobalsWatch {
 public:
  // Adds `dict` to those watched: 0, or -1 with an exception set.
  static int Watch(PyObject* dict) {
    if (watcher_ < 0) {
      if (PyInterpreterState_Get() != PyInterpreterState_Main()) return 0;
      watcher_ = PyDict_AddWatcher(Changed);
      if (watcher_ < 0) {
        PyErr_Clear();  // every slot is taken: look-ups are made at each use
        return 0;
      }
    }
    ++changes_;
    return PyDict_Watch(watcher_, dict);
  }

  // A mark of the watched dicts' present contents; 0 when nothing can be known.
  static uint64_t Now() {
    return watcher_ >= 0 && PyInterpreterState_Get() == PyInterpreterState_Main() ? changes_ : 0;
  }

 private:
  static int Changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++changes_;
    return 0;
  }

  static inline int watcher_ = -1;
  static inline uint64_t changes_ = 1;
};

// A finding about watched globals, known from the look-up that made it until the next
// change: Note is given the mark taken before that look-up, which may run code.
class CGlobalsFinding {
 public:
  bool Known() const { return mark_ != 0 && mark_ == GlobalsWatch::Now(); }
  void Note(uint64_t mark_before) { mark_ = mark_before; }

 private:
  uint64_t mark_ = 0;
};

}  // namespace extkit
