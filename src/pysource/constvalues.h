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
  ReservedSlot TextForNodeWithoutNested;
  ReservedSlot _AddResolvedsForLiteral;
  ReservedSlot _GetLiteralTupleSubscripts;
  ReservedSlot _SpecializedTupleSingle;
  ReservedSlot _HintForToks;
  ReservedSlot _InferredHintForDict;
  ReservedSlot _HintSetToSingleHint;
  ReservedSlot _AddResolvedsForLiteralSingle;
  ReservedSlot _GetInstanceSingleForTypedLiteralSingle;
  ReservedSlot _ReplaceTypedLiteralSingles;
  ReservedSlot _ClassNameForLiteral;
};

// The four fields hold None until the constructor fills them.
struct CLiteralSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;             // CDeduceEngine or None
  PyObject* _fLocCache;           // CPlaceMemo or None
  PyObject* _fToTextNoIncludes;   // CNodeToTextConverter or None
  PyObject* _LogF;                // CLogger or None
};

using LiteralSupportClass = extkit::ImportedClass<CLiteralSupport, CLiteralSupport_vtab>;

// What an importing module binds from pysource.constvalues.  One copy per module.
struct Shared {
  LiteralSupportClass literal_support;
};
inline Shared gShared;

inline int ImportShared() {
  return gShared.literal_support.Bind(kModuleName, "CLiteralSupport");
}

}  // namespace constvalues
