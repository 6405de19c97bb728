// A guard for a walk that follows links from object to object (a last child, a next
// node) in structures a caller can build by hand, where a link may lead back to an
// object already passed.  It keeps one marked object, compared with each new step
// and moved forward at every power of two of steps, so a cycle is found within a few
// times its length plus its distance from the start, while a chain of any length
// without a cycle is walked to its end as before.
#pragma once

#include "ref.h"

namespace extkit {

class LinkWalk {
 public:
  explicit LinkWalk(PyObject* start) : mark_(Ref::borrow(start)) {}

  // Records the step to `next`: false with RecursionError set, naming `func`, when
  // `next` closes a cycle.
  bool Step(PyObject* next, const char* func) {
    if (next == mark_.get()) {
      PyErr_Format(PyExc_RecursionError, "%s(): the links of the structure form a cycle", func);
      return false;
    }
    if (++steps_ == span_) {
      mark_ = Ref::borrow(next);
      steps_ = 0;
      if (span_ < (PY_SSIZE_T_MAX >> 1)) span_ *= 2;
    }
    return true;
  }

 private:
  Ref mark_;
  Py_ssize_t steps_ = 0;
  Py_ssize_t span_ = 1;
};

}  // namespace extkit
