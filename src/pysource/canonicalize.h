// pysource.canonicalize: reduces resolved sets to their canonical form.  Declarations
// shared with the modules that import it: the reducer interface and implementation
// with their C-level method tables, and the factory the engine binds.
#pragma once

#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/stubs.h"

// The namespace is not the module's name, which the C library has as a function.
namespace canonical {

inline constexpr char kModuleName[] = "pysource.canonicalize";

struct CResolvedReducer;
struct CResolvedReducerImpl;
using extkit::ReservedSlot;

struct ReduceResolvedArgs : extkit::OptArgs { PyObject* ctx = Py_None; };
struct InitArgs : extkit::OptArgs {
  int keep_hints = 0;
  int keep_any = 0;
};

// ReduceResolved answers a new set or null with an exception set; _Init and Clear 0,
// or -1 with an exception set.
struct CResolvedReducer_vtab {
  PyObject* (*ReduceResolved)(CResolvedReducer* self, PyObject* resolved,
                              const ReduceResolvedArgs* opt);
};

struct CResolvedReducer {
  PyObject_HEAD
  const CResolvedReducer_vtab* vtab;
};

struct CResolvedReducerImpl_vtab {
  CResolvedReducer_vtab base;
  int (*_Init)(CResolvedReducerImpl* self, PyObject* engine, const InitArgs* opt);
  int (*Clear)(CResolvedReducerImpl* self);
  ReservedSlot _IsAlwaysCanonicalKind;
  ReservedSlot _IsTypeHintKind;
  ReservedSlot _AddToReducedSet;
  ReservedSlot _AddSingleToReducedSet;
  ReservedSlot _ReduceGenerics;
  ReservedSlot _ReduceSpecializedList;
  ReservedSlot _AllSubscriptsSubset;
  ReservedSlot _GetUnionChoices;
  ReservedSlot _GetClassNameOfClassOrInstance;
  ReservedSlot _ReduceSpecialFormSingle;
  ReservedSlot _ReduceTypeHintSingleResolved;
  ReservedSlot _ReduceGenericSubscripts;
  ReservedSlot _ConvertSingleResolvedFromHint;
};

// A new reducer has every object field None and both flags false until _Init.
struct CResolvedReducerImpl {
  CResolvedReducer base;
  PyObject* _fEngine;                  // CDeduceEngine or None
  PyObject* _fTypingSupportImpl;       // CTypingGenericSupport or None
  PyObject* _fLocCache;                // CPlaceMemo or None
  int _fKeepHints;
  int _fKeepAny;
  PyObject* _fReducedSet;              // set of CSingleResolvedInfo
  PyObject* _fGenericDict;             // dict of key to set
  PyObject* _fPrimitivesForAddedHints;  // set of CSingleResolvedInfo
  PyObject* _fSubscriptReducer;        // CResolvedReducerImpl or None
};

// The export table.
EXTKIT_FUNCTION(ResolvedReducer, PyObject*, (PyObject*, int, int));

using ResolvedReducerClass = extkit::ImportedClass<CResolvedReducer, CResolvedReducer_vtab>;

}  // namespace canonical
