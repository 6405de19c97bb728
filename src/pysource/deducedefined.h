// pysource.deducedefined: whether a name is defined in a scope according to its info
// bytes, and where.  Declarations shared with the modules that import it: the
// support's layout, its C-level method table and the two records its callers own.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"

namespace deducedefined {

inline constexpr char kModuleName[] = "pysource.deducedefined";

struct CIsDefinedSupport;
using Self = CIsDefinedSupport;
using deduceengine::tIsDefinedFlags;

// The loop state of one test, owned by the caller and zeroed by it; each int is a flag.
struct tIsDefinedLoopData {
  int set_seen;
  int set_seen_in_pyi;
  int hint_set_seen;
  int hint_set_seen_in_pyi;
  int nonlocal_seen;
  int import_seen;
  int import_as_seen;
  int last_was_set_in_pyi;
  int pyi_file_only;
  int arg_seen;
};

// Object results are a new reference or null with an exception set; the filter index
// is -2 with an exception set; HasClassVarHint 1 or 0, -2 with an exception set.
struct CIsDefinedSupport_vtab {
  Py_ssize_t (*_GetInfoFilterIndex)(Self*, const tIsDefinedFlags* flags_ptr,
                                    int include_completion_kinds);
  PyObject* (*_GetInfoFilter)(Self*, const tIsDefinedFlags* flags_ptr,
                              int include_completion_kinds);
  PyObject* (*_BuildInfoFilter)(Self*, const tIsDefinedFlags* flags_ptr,
                                int include_completion_kinds);
  PyObject* (*_IsDefinedInBytes)(Self*, PyObject* fully_scoped, PyObject* compound_ibytes,
                                 PyObject* info, const tIsDefinedFlags* flags, PyObject* ctx);
  PyObject* (*_IsDefinedFromCompleteLoopData)(Self*, PyObject* name, PyObject* compound_ibytes,
                                              PyObject* info, PyObject* pyi_loc,
                                              tIsDefinedLoopData* loop_data, PyObject* ctx);
  PyObject* (*ProcessCurrentMatch)(Self*, PyObject* matching_iter, PyObject* primary_loc,
                                   tIsDefinedLoopData* loop_data);
  int (*HasClassVarHint)(Self*, PyObject* compound_ibytes, PyObject* default_scope,
                         tIsDefinedLoopData* loop_data, PyObject* ctx);
};

// The three fields hold None until the constructor fills them.
struct CIsDefinedSupport {
  PyObject_HEAD
  const CIsDefinedSupport_vtab* vtab;
  PyObject* _fEngine;          // CDeduceEngine or None
  PyObject* _fLocCache;        // CPlaceMemo or None
  PyObject* _fInfoFilterList;  // list of 32 CKindFilter
};

// Drives the support's loop over the entries of `iter`, a CInfoBytesIter: each entry
// whose kind `shown(kind)` accepts is folded into `d` by ProcessCurrentMatch, then
// `on_entry(kind, loc)` sees its kind and the location the step answered (borrowed:
// None for an entry that sets nothing or was not shown) and answers 0 to go on, 1 to
// stop, -1 with an exception set.  The iterator is handed back through Done on every
// path.  0, or -1 with an exception set.
template <class Shown, class OnEntry>
int WalkIsDefinedLoopShowing(CIsDefinedSupport* support, PyObject* iter, PyObject* primary_loc,
                             tIsDefinedLoopData* d, Shown shown, OnEntry on_entry) {
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter);
  int status = 0;
  for (;;) {
    const int more = it->vtab->AdvanceToNext(it);
    if (more < 0) {
      status = -1;
      break;
    }
    if (!more) break;
    const char kind = it->vtab->GetCurrentKind(it);
    if (kind == 0 && PyErr_Occurred()) {
      status = -1;
      break;
    }
    extkit::Ref loc = shown(kind)
                          ? extkit::Ref(support->vtab->ProcessCurrentMatch(support, iter,
                                                                          primary_loc, d))
                          : extkit::Ref::borrow(Py_None);
    const int r = loc ? on_entry(kind, loc.get()) : -1;
    if (r != 0) {
      status = r < 0 ? -1 : 0;
      break;
    }
  }
  if (status < 0) {
    PyObject* raised = PyErr_GetRaisedException();
    it->vtab->Done(it);
    PyErr_SetRaisedException(raised);
    return -1;
  }
  return it->vtab->Done(it) < 0 ? -1 : 0;
}

// The loop with every entry shown to the support.
template <class OnEntry>
int WalkIsDefinedLoop(CIsDefinedSupport* support, PyObject* iter, PyObject* primary_loc,
                      tIsDefinedLoopData* d, OnEntry on_entry) {
  return WalkIsDefinedLoopShowing(
      support, iter, primary_loc, d, [](char) { return true; }, on_entry);
}

using IsDefinedSupportClass = extkit::ImportedClass<CIsDefinedSupport, CIsDefinedSupport_vtab>;

// What an importing module binds from pysource.deducedefined.  One copy per module.
struct Shared {
  IsDefinedSupportClass support;
};
inline Shared gShared;

inline int ImportShared() { return gShared.support.Bind(kModuleName, "CIsDefinedSupport"); }

}  // namespace deducedefined
