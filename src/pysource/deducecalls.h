// pysource.deducecalls: call and overload inference.  Declarations shared with the
// modules that import it: the call support's layout and its C-level method table
// after CDestroyable's.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace deducecalls {

inline constexpr char kModuleName[] = "pysource.deducecalls";

struct CCallableSupport;
using Self = CCallableSupport;
using extkit::ReservedSlot;

// Clear answers 0, or -1 with an exception set; object results are a new reference or
// null with an exception set.
struct CCallableSupport_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Clear)(Self*);
  ReservedSlot FindMatchingCallables;
  ReservedSlot FindOverloadGroups;
  ReservedSlot _GetOverloadGroup;
  ReservedSlot _GetIndexFromDefSingle;
  ReservedSlot _AddPyiDefinedMethods;
  ReservedSlot _OverloadForPrimaryDef;
  ReservedSlot _OverloadForPerFileDef;
  ReservedSlot _CreateHintInfo;
  ReservedSlot _CreateSingleOverloadArgData;
  ReservedSlot _AnyBuiltinSliceInResolved;
  ReservedSlot _ParseInvokeArgs;
  ReservedSlot _GetBaseTypeVarSubstitutionDict;
  ReservedSlot _FindCompatibleTypeVarBinding;
  ReservedSlot IsCompatible;
  ReservedSlot _FindMatchingFromOverloadGroup;
  ReservedSlot GetMatchForInvocation;
  ReservedSlot _VisitArgDuringMatch;
  ReservedSlot _FindMatchingTwoPlusOverloads;
  PyObject* (*GetUnpackedDefInfo)(Self*, PyObject* single);
  ReservedSlot _ArgListMatchOverload;
  ReservedSlot _MatchSingleArg;
  ReservedSlot IsTypesOfCompatible;
  ReservedSlot _IsDetailsCompatible;
  ReservedSlot _IsLeafDetailsCompatibleWithSpecialForm;
  ReservedSlot _IsLeafDetailsCompatible;
  ReservedSlot _IsArbitraryLengthTuple;
  ReservedSlot _IsArbitraryLengthTupleSubTermList;
  ReservedSlot _IsArbitraryLengthTupleValueCompatible;
  ReservedSlot _IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple;
  ReservedSlot _IsCompatibleWithArbitraryLengthTuple;
  ReservedSlot _AreNonNoneSubscriptsCompatible;
  ReservedSlot _FindTypeVars;
  ReservedSlot SpecializeDefSingle;
  ReservedSlot SpecializeOverload;
  ReservedSlot _GetTypeHintForScope;
  ReservedSlot _BuildBoundMethodInfoBytes;
  ReservedSlot GetBuiltinMethodDecorator;
  PyObject* (*MakeBoundMethod)(Self*, PyObject* single, PyObject* before_scope, PyObject* ctx);
};

// The six fields hold None until the constructor fills them.
struct CCallableSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;                // CDeduceEngine or None
  PyObject* _fTypingSupportImpl;     // CTypingGenericSupport or None
  PyObject* _fDetailsStore;          // CDetailsStore or None
  PyObject* _fLocCache;              // CPlaceMemo or None
  PyObject* _fOverloadGroupCache;    // CContextAwareCache
  PyObject* _fUnpackedDefInfoCache;  // CRecencyDict
};

using CallableSupportClass = extkit::ImportedClass<CCallableSupport, CCallableSupport_vtab>;

// What an importing module binds from pysource.deducecalls.  One copy per module.
struct Shared {
  CallableSupportClass support;
};
inline Shared gShared;

inline int ImportShared() { return gShared.support.Bind(kModuleName, "CCallableSupport"); }

}  // namespace deducecalls
