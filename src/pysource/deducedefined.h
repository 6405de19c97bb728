// pysource.deducedefined: whether a name is defined in a scope according to its info
// bytes, and where.  Declarations shared with the modules that import it: the
// support's layout, its C-level method table and the two records its callers own.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "pysource/deduceengine.h"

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

using IsDefinedSupportClass = extkit::ImportedClass<CIsDefinedSupport, CIsDefinedSupport_vtab>;

// What an importing module binds from pysource.deducedefined.  One copy per module.
struct Shared {
  IsDefinedSupportClass support;
};
inline Shared gShared;

inline int ImportShared() { return gShared.support.Bind(kModuleName, "CIsDefinedSupport"); }

}  // namespace deducedefined
