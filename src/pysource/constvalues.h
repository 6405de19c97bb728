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
  ReservedSlot FindSingleValue;
};

struct CValueFinder {
  destroyable::CDestroyable base;
  PyObject* _fToText;  // CNodeToTextConverter or None
  PyObject* _fLogF;
};

struct CValueFinderImpl_vtab {
  CValueFinder_vtab base;
  PyObject* (*FindValues)(CValueFinderImpl* self, PyObject* fully_scoped, PyObject* ctx);
  PyObject* (*FindValuesFromNode)(CValueFinderImpl* self, PyObject* node, PyObject* scope,
                                  PyObject* ctx);
  ReservedSlot _FindSortedSingles;
  ReservedSlot _FromTerm;
  ReservedSlot _TryGetBuiltin;
  ReservedSlot _FromAugAssignSingle;
  ReservedSlot _FromDiscardCallResultStatementSingle;
  ReservedSlot _AfterSetTrailersSingle;
  ReservedSlot _GetValueTupleListFromAllArgsText;
  ReservedSlot _AfterListMethodCallSingleValues;
  ReservedSlot _GetSeqOfSingleValueArgLists;
  ReservedSlot _EvaluateCall;
  ReservedSlot _DoMethodCall;
  ReservedSlot _AfterMutatingMethodCall;
  ReservedSlot _DeepCopyValuesTuple;
  ReservedSlot _ProcessTypedLiteralSingle;
  ReservedSlot _FromSingleResolved;
  ReservedSlot _FromExprText;
  ReservedSlot _FromNode;
  ReservedSlot _FromAtomNode;
  ReservedSlot _GetArgValueTupleListForSubscriptText;
  ReservedSlot _GetArgValueTupleListForSubscriptTrailer;
  ReservedSlot _DoGetItem;
  ReservedSlot _FromAtomExprNode;
  ReservedSlot _EvaluateSingleTrailer;
  ReservedSlot _FromOperatorExpressionNode;
  ReservedSlot _AddToResultTuple;
  ReservedSlot _ApplyUnaryOperator;
  ReservedSlot _ApplyBinaryOperator;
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
