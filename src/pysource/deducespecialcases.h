// pysource.deducespecialcases: constructs inferred by hand (TypeVar calls, named
// tuples, enumerations, tuple indexing) behind one dispatcher.  Declarations shared
// with the modules that import it: the dispatcher's layout and its C-level method
// table after CDestroyable's.
#pragma once

#include "extkit/classes.h"
#include "zirkbase/destroyable.h"

namespace deducespecialcases {

inline constexpr char kModuleName[] = "pysource.deducespecialcases";

struct CSpecialCasedTypesSupport;
using Self = CSpecialCasedTypesSupport;

// The three trailer operations answer a new 2-tuple (the records the supports made,
// or None; the records still to resolve generically) or null; the others 0, or -1
// with an exception set.
struct CSpecialCasedTypesSupport_vtab {
  destroyable::CDestroyable_vtab base;
  int (*_destroy_impl)(Self*);
  PyObject* (*ResolveGetItem)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  PyObject* (*ResolveGetAttr)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  PyObject* (*ResolveCall)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  int (*AddCompletions)(Self*, PyObject* resolved, PyObject* builder, PyObject* ctx);
};

// The three fields hold None until the constructor fills them.
struct CSpecialCasedTypesSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;                 // CDeduceEngine or None
  PyObject* _fTypingSupport;          // CTypingGenericSupport or None
  PyObject* _fSingleSpecialCasedList;  // list of the single supports, or None
};

using SpecialCasedTypesSupportClass =
    extkit::ImportedClass<CSpecialCasedTypesSupport, CSpecialCasedTypesSupport_vtab>;

// What an importing module binds from pysource.deducespecialcases.  One copy per
// module.
struct Shared {
  SpecialCasedTypesSupportClass support;
};
inline Shared gShared;

inline int ImportShared() {
  return gShared.support.Bind(kModuleName, "CSpecialCasedTypesSupport");
}

}  // namespace deducespecialcases
