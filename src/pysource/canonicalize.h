// pysource.canonicalize: reduces resolved sets to their canonical form.  Declarations
// shared with the modules that import it: the reducer interface and implementation
// with their C-level method tables, and the factory the engine binds.
#pragma once

#include "extkit/capi.h"
#include "extkit/classes.h"

// The namespace is not the module's name, which the C library has as a function.
namespace canonical {

inline constexpr char kModuleName[] = "pysource.canonicalize";

struct CResolvedReducer;
struct CResolvedReducerImpl;

struct ReduceResolvedArgs : extkit::OptArgs { PyObject* ctx = Py_None; };
struct InitArgs : extkit::OptArgs {
  int keep_hints = 0;
  int keep_any = 0;
};
struct ReduceSpecialFormArgs : extkit::OptArgs { int ignore_type_var = 0; };

// Object results are new references or null with an exception set; tests 1 or 0, -2
// with an exception set; operations without a result 0, or -1 with an exception set.
// A kind is the one-byte kind code of a record.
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
  int (*_IsAlwaysCanonicalKind)(CResolvedReducerImpl* self, char kind);
  int (*_IsTypeHintKind)(CResolvedReducerImpl* self, char kind);
  int (*_AddToReducedSet)(CResolvedReducerImpl* self, PyObject* resolved, PyObject* ctx);
  int (*_AddSingleToReducedSet)(CResolvedReducerImpl* self, PyObject* single);
  int (*_ReduceGenerics)(CResolvedReducerImpl* self, PyObject* ctx);
  PyObject* (*_ReduceSpecializedList)(CResolvedReducerImpl* self, PyObject* scope,
                                      PyObject* specialized_list, PyObject* ctx);
  int (*_AllSubscriptsSubset)(CResolvedReducerImpl* self, PyObject* union_choices_list,
                              PyObject* other_union_choices_list);
  PyObject* (*_GetUnionChoices)(CResolvedReducerImpl* self, PyObject* scope, PyObject* hint,
                                PyObject* ctx);
  PyObject* (*_GetClassNameOfClassOrInstance)(CResolvedReducerImpl* self, PyObject* single);
  PyObject* (*_ReduceSpecialFormSingle)(CResolvedReducerImpl* self, PyObject* single,
                                        PyObject* ctx, const ReduceSpecialFormArgs* opt);
  PyObject* (*_ReduceTypeHintSingleResolved)(CResolvedReducerImpl* self, PyObject* single,
                                             PyObject* ctx);
  PyObject* (*_ReduceGenericSubscripts)(CResolvedReducerImpl* self, PyObject* subscripts_text,
                                        int is_hint, PyObject* scope, PyObject* ctx);
  PyObject* (*_ConvertSingleResolvedFromHint)(CResolvedReducerImpl* self, PyObject* single);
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
