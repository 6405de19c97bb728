// pysource.symsearch: whether an entry of the symbol index matches the fragments of
// one symbol search.  The matcher's layout and its C-level method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace symsearch {

inline constexpr char kModuleName[] = "pysource.symsearch";

struct CFragmentMatcher;

// What the first pass over a short key reads of one fragment of 1 to kShortKey units
// of a planned matcher: its first two units each repeated 16 times (a fragment of one
// unit has no second), its length, its units (held by the fragment tuple) and its bit
// in the mask of the fragments a key holds.
struct CPlannedFragment {
  uint8_t first[16];
  uint8_t second[16];
  Py_ssize_t length;
  const Py_UCS1* units;
  uint64_t bit;
};

inline constexpr Py_ssize_t kPlannedFragments = 8;
// Keys of up to this many units are searched by the planned fragments in two loads
// of 16 units each.
inline constexpr Py_ssize_t kShortKey = 32;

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
  // first pass over a compact ASCII key of at most kShortKey units reads the fragments
  // of 1 to kShortKey units from fPlanned, and counts the empty ones found and longer
  // ones not.
  PyObject* fPlannedFor;
  Py_ssize_t fPlannedCount;
  uint64_t fEmptyFragments;  // the mask of the empty fragments
  uint64_t fAllFragments;    // the mask of all fragments
  CPlannedFragment fPlanned[kPlannedFragments];
};

}  // namespace symsearch
