// pysource.symsearch: whether an entry of the symbol index matches the fragments of
// one symbol search.  The matcher's layout and its C-level method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace symsearch {

inline constexpr char kModuleName[] = "pysource.symsearch";

struct CFragmentMatcher;

// What the first pass reads of one fragment of a planned matcher: its length, its
// units (held by the fragment tuple) and its first two units each repeated 16 times.
struct CPlannedFragment {
  Py_ssize_t length;
  const Py_UCS1* units;
  uint8_t first[16];
  uint8_t second[16];
};

inline constexpr Py_ssize_t kPlannedFragments = 8;

// GetPathForLoc answers a new reference or null; Matches 1 or 0, -2 with an exception
// set.
struct CFragmentMatcher_vtab {
  PyObject* (*GetPathForLoc)(CFragmentMatcher* self, PyObject* loc);
  int (*Matches)(CFragmentMatcher* self, PyObject* entry);
};

// The object fields hold None and the positions 0 until the constructor runs.
struct CFragmentMatcher {
  PyObject_HEAD
  const CFragmentMatcher_vtab* vtab;
  PyObject* fFragments;    // tuple of str
  Py_ssize_t fKeyIndex;     // position of the key text in an entry
  Py_ssize_t fScopedIndex;  // position of the entry's CFullyScopedName
  PyObject* fScopeKeys;    // dict: scope name -> its search text
  PyObject* fLocKeys;      // dict: location -> its path's search text
  // The tuple of fFragments when the initialization found it at most kPlannedFragments
  // compact ASCII str without a NUL unit (compared, never read), else null; then the
  // first pass tests no types and reads the fragments from fPlanned.
  PyObject* fPlannedFor;
  CPlannedFragment fPlanned[kPlannedFragments];
};

}  // namespace symsearch
