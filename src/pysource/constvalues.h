// pysource.constvalues: literal types and a bounded evaluator of the values of
// variables and attributes.  Declarations shared with the modules that import it:
// the literal support's layout and its C-level method table after CDestroyable's.
// Importers call the module function CreateValueFinder by attribute.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace constvalues {

inline constexpr char kModuleName[] = "pysource.constvalues";

struct CLiteralSupport;
using extkit::ReservedSlot;

struct CLiteralSupport_vtab {
  destroyable::CDestroyable_vtab base;
  // The expression text of `node` without what stands inside its brackets and string
  // literals (str), or None when the converter gives none.
  PyObject* (*TextForNodeWithoutNested)(CLiteralSupport* self, PyObject* node);
  // Adds the record of a literal of the builtin class `cls_name` (found from the text
  // `literal` when None) to the set `resolved`: 0, or -1 with an exception set.
  int (*_AddResolvedsForLiteral)(CLiteralSupport* self, PyObject* resolved, PyObject* cls_name,
                                 PyObject* literal, PyObject* scope, PyObject* ctx);
  // The subscript text of a tuple literal's element hints ("[...]", prefixed to be read
  // in the builtins module), or None when the elements give no hint.
  PyObject* (*_GetLiteralTupleSubscripts)(CLiteralSupport*, PyObject* literal, PyObject* scope,
                                          PyObject* ctx);
  // The instance record of the tuple class specialized with those subscripts, or None.
  PyObject* (*_SpecializedTupleSingle)(CLiteralSupport*, PyObject* literal, PyObject* scope,
                                       PyObject* ctx);
  // The hint text (str) of the element of tokens [start_i, end_i).
  PyObject* (*_HintForToks)(CLiteralSupport*, PyObject* tok_list, PyObject* tok_type_list,
                            Py_ssize_t start_i, Py_ssize_t end_i, PyObject* scope, PyObject* ctx);
  // The record of the inferred hint of a dict literal's key and value classes, or None.
  PyObject* (*_InferredHintForDict)(CLiteralSupport*, PyObject* literal, PyObject* scope,
                                    PyObject* ctx);
  // One hint text for a set of hint texts: the any hint, or the sorted union.
  PyObject* (*_HintSetToSingleHint)(CLiteralSupport*, PyObject* hint_set);
  // Adds a typed-literal record of stored facts to `resolved`, typed literals giving
  // way to instances beside other values: 0, or -1 with an exception set.
  int (*_AddResolvedsForLiteralSingle)(CLiteralSupport*, PyObject* resolved, PyObject* single,
                                       PyObject* ctx);
  PyObject* (*_GetInstanceSingleForTypedLiteralSingle)(CLiteralSupport*, PyObject* typed_literal,
                                                      PyObject* ctx);
  int (*_ReplaceTypedLiteralSingles)(CLiteralSupport*, PyObject* resolved, PyObject* ctx);
  // The builtin class name of a literal text (its first token decides, or
  // `initial_tok_type` when not -1), or None.
  PyObject* (*_ClassNameForLiteral)(CLiteralSupport*, PyObject* literal, int initial_tok_type);
};

// The four fields hold None until the constructor fills them.
struct CLiteralSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;             // CDeduceEngine or None
  PyObject* _fLocCache;           // CPlaceMemo or None
  PyObject* _fToTextNoIncludes;   // CNodeToTextConverter or None
  PyObject* _LogF;                // CLogger or None
};

// The value finder interface and its implementation.  Object results are a new
// reference or null with an exception set.
struct CValueFinder;
struct CValueFinderImpl;

struct CValueFinder_vtab {
  destroyable::CDestroyable_vtab base;
  // The one value of the name, or `dflt` when it has none or two or more.
  PyObject* (*FindSingleValue)(CValueFinder* self, PyObject* fully_scoped, PyObject* ctx,
                               PyObject* dflt);
};

struct CValueFinder {
  destroyable::CDestroyable base;
  PyObject* _fToText;  // CNodeToTextConverter or None
  PyObject* _fLogF;
};

// Every entry answers a new reference or null with an exception set.  A value tuple
// holds values of the allowed exact types only, each within the size cap; the
// existing_results of _AddToResultTuple may be null for the empty tuple.
struct CValueFinderImpl_vtab {
  CValueFinder_vtab base;
  PyObject* (*FindValues)(CValueFinderImpl* self, PyObject* fully_scoped, PyObject* ctx);
  PyObject* (*FindValuesFromNode)(CValueFinderImpl* self, PyObject* node, PyObject* scope,
                                  PyObject* ctx);
  PyObject* (*_FindSortedSingles)(CValueFinderImpl* self, PyObject* term, PyObject* ctx);
  PyObject* (*_FromTerm)(CValueFinderImpl* self, PyObject* term, PyObject* ctx);
  PyObject* (*_TryGetBuiltin)(CValueFinderImpl* self, PyObject* term, PyObject* single_list,
                              PyObject* ctx);
  PyObject* (*_FromAugAssignSingle)(CValueFinderImpl* self, PyObject* term, PyObject* single_r,
                                    PyObject* ctx);
  PyObject* (*_FromDiscardCallResultStatementSingle)(CValueFinderImpl* self, PyObject* term,
                                                     PyObject* single, PyObject* ctx);
  PyObject* (*_AfterSetTrailersSingle)(CValueFinderImpl* self, PyObject* term, PyObject* single,
                                       PyObject* ctx);
  PyObject* (*_GetValueTupleListFromAllArgsText)(CValueFinderImpl* self, PyObject* all_args_text,
                                                 PyObject* scope, PyObject* ctx);
  PyObject* (*_AfterListMethodCallSingleValues)(CValueFinderImpl* self, PyObject* existing_list,
                                                PyObject* method_name, PyObject* single_arg_list);
  PyObject* (*_GetSeqOfSingleValueArgLists)(CValueFinderImpl* self, PyObject* value_tuple_list);
  PyObject* (*_EvaluateCall)(CValueFinderImpl* self, PyObject* obj_value_tuple,
                             PyObject* arg_value_tuple_list, PyObject* scope, PyObject* ctx);
  PyObject* (*_DoMethodCall)(CValueFinderImpl* self, PyObject* obj_value_tuple,
                             PyObject* method_name, PyObject* arg_value_tuple_list, PyObject* scope,
                             PyObject* ctx);
  PyObject* (*_AfterMutatingMethodCall)(CValueFinderImpl* self, PyObject* obj_value_tuple,
                                        PyObject* method_name, PyObject* all_args_text,
                                        PyObject* scope, PyObject* ctx);
  PyObject* (*_DeepCopyValuesTuple)(CValueFinderImpl* self, PyObject* obj_value_tuple);
  PyObject* (*_ProcessTypedLiteralSingle)(CValueFinderImpl* self, PyObject* term,
                                          PyObject* single_r, PyObject* ctx);
  PyObject* (*_FromSingleResolved)(CValueFinderImpl* self, PyObject* single_r, PyObject* ctx);
  PyObject* (*_FromExprText)(CValueFinderImpl* self, PyObject* expr_text, PyObject* scope,
                             PyObject* ctx);
  PyObject* (*_FromNode)(CValueFinderImpl* self, PyObject* node, PyObject* scope, PyObject* ctx);
  PyObject* (*_FromAtomNode)(CValueFinderImpl* self, PyObject* node, PyObject* scope,
                             PyObject* ctx);
  PyObject* (*_GetArgValueTupleListForSubscriptText)(CValueFinderImpl* self, PyObject* trailer_text,
                                                     PyObject* scope, PyObject* ctx);
  PyObject* (*_GetArgValueTupleListForSubscriptTrailer)(CValueFinderImpl* self, PyObject* trailer,
                                                        PyObject* scope, PyObject* ctx);
  PyObject* (*_DoGetItem)(CValueFinderImpl* self, PyObject* obj_value_tuple, PyObject* trailer,
                          PyObject* scope, PyObject* ctx);
  PyObject* (*_FromAtomExprNode)(CValueFinderImpl* self, PyObject* atom_expr, PyObject* scope,
                                 PyObject* ctx);
  PyObject* (*_EvaluateSingleTrailer)(CValueFinderImpl* self, PyObject* value_tuple,
                                      PyObject* trailer, PyObject* scope, PyObject* ctx);
  PyObject* (*_FromOperatorExpressionNode)(CValueFinderImpl* self, PyObject* node, PyObject* scope,
                                           PyObject* ctx);
  PyObject* (*_AddToResultTuple)(CValueFinderImpl* self, PyObject* value,
                                 PyObject* existing_results);
  PyObject* (*_ApplyUnaryOperator)(CValueFinderImpl* self, PyObject* op_str, PyObject* value);
  PyObject* (*_ApplyBinaryOperator)(CValueFinderImpl* self, PyObject* first_value, PyObject* op,
                                    PyObject* second_value);
};

// The object fields hold None, the number and flags 0, until the constructor runs.
struct CValueFinderImpl {
  CValueFinder base;
  PyObject* _fEngine;  // CDeduceEngine
  Py_ssize_t kMaxValueCount;
  PyObject* _kNoValue;
  int _fLiteralsOnly;
  int _fSingleValueOnly;
  PyObject* _fAlreadyFound;  // dict of CFullyScopedName to value tuple
  int _fIgnoreSecondaryFiles;
  PyObject* _LogF;
};

using LiteralSupportClass = extkit::ImportedClass<CLiteralSupport, CLiteralSupport_vtab>;

// What an importing module binds from pysource.constvalues.  One copy per module.
using ValueFinderClass = extkit::ImportedClass<CValueFinder, CValueFinder_vtab>;
using ValueFinderImplClass = extkit::ImportedClass<CValueFinderImpl, CValueFinderImpl_vtab>;

struct Shared {
  LiteralSupportClass literal_support;
  ValueFinderClass finder;
  ValueFinderImplClass finder_impl;
};
inline Shared gShared;

inline int ImportShared() {
  if (gShared.literal_support.Bind(kModuleName, "CLiteralSupport") < 0 ||
      gShared.finder.Bind(kModuleName, "CValueFinder") < 0) {
    return -1;
  }
  return gShared.finder_impl.Bind(kModuleName, "CValueFinderImpl");
}

}  // namespace constvalues
