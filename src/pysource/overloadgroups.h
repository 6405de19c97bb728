// Part of pysource.deducecalls (its main source is deducecalls.cpp).
// The overload groups of a resolved set, one per callable its defs make up, and what
// they share with the main source: the records' access, the sorted group keys and the
// cached group of a key.
#pragma once

#include <Python.h>

#include <vector>

#include "extkit/ref.h"
#include "pysource/deducecalls.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace deducecalls {

using Single = symrec::CSingleResolvedInfo;

inline Single* AsSingle(PyObject* o) { return reinterpret_cast<Single*>(o); }

// `o` as a resolved record, or null with the error of reading `attr` through it.
Single* CheckedSingle(PyObject* o, const char* attr);

// The call support's location cache, or null with what reading `attr` through a missing
// one raises.  Callers hold a reference across calls that can run Python code.
inline placememo::CPlaceMemo* LocCacheOf(Self* self, const char* attr) {
  return sharedlayouts::gBound.place_memo.Checked(self->_fLocCache, attr);
}

// The three parts of SplitScopeNameFromSuffixes of `name`: the name without its
// trailing index and subscripts, the index, the subscripts text or None.
bool SplitSuffixes(PyObject* name, extkit::Ref (&parts)[3]);

struct IndexedDef {
  Py_ssize_t index;
  PyObject* def;  // borrowed from the caller's list
};

// The tuple of the defs sorted by index, stably: defs of equal index keep their order.
PyObject* SortedKey(std::vector<IndexedDef>& defs);

// The group stored under `key` (one callable's defs in index order), its dependencies
// replayed into `ctx`; on a miss built in a sub-context of `ctx` and stored.
PyObject* GroupForKey(Self* self, PyObject* key, PyObject* ctx);

// Readies the class of the group keys memo, at load: 0, or -1 with an exception.
int ReadyGroupKeysMemo();

// Drops the group keys memoized for resolved sets.
void ClearGroupKeysMemo(Self* self);

// The groups of the defs of the frozen set `resolved`, one per callable: a new list.
PyObject* Support_FindOverloadGroups(Self* self, PyObject* resolved, PyObject* ctx);

}  // namespace deducecalls
