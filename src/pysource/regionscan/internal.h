// What the sources of pysource.regionscan share: the module's state, the entries bound
// from other modules at load, the interned names, and the classes that the start-up
// creates and the subsystems' sources fill in.
#pragma once

#include "extkit/args.h"
#include "extkit/ref.h"
#include "pysource/_quickget.h"
#include "pysource/regionscan.h"
#include "pysource/scoperec.h"
#include "pysource/stmtline.h"
#include "pysource/symrec.h"
#include "pysource/treeprobe.h"

namespace regionscan {

using extkit::Ref;

// The module's C-level values, read by its compiled code directly.
struct ModuleState {
  PyObject* module = nullptr;  // borrowed: the module object outlives its code
  PyObject* kFinishedScanning = nullptr;
  PyObject* kReadyToScan = nullptr;
  PyObject* kScanAbandoned = nullptr;
  PyObject* kTimedOut = nullptr;
  PyObject* kWaitingForData = nullptr;
  PyObject* _gDbgScanStats = nullptr;
  PyObject* _gDbgSeenCalled = nullptr;
  PyObject* _gDbgSeenArgs = nullptr;
  PyObject* _kNoValue = nullptr;
  PyObject* _kNoValueLogical = nullptr;
  PyObject* _gStackItemFreeList = nullptr;
  PyObject* regionbodycache = nullptr;  // the module, for GetFullNameForScopeDef
  PyObject* IsScopeDef = nullptr;       // the module's own function object
  long kMaxDerivedMergedKeys = 0;
  long kMaxNeedsScanRetries = 0;
  bool kSpecializeGenericsFromArgs = false;
  bool kLazyCalledArgEvaluation = true;
};
inline ModuleState gState;

// The entries of other modules that the module calls, bound at load.
struct Imported {
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::PrefixWithLocationAndScope_fn* PrefixWithLocationAndScope = nullptr;
  stmtline::StmtLineClass stmtline;
};
inline Imported gImp;

// The shared classes the scanners handle, with their layouts checked.
struct SharedClasses {
  scoperec::ScopeDependantCacheClass scope_dependant_cache;
  extkit::ImportedClass<scoperec::CInfoCache, destroyable::CDestroyable_vtab> info_cache;
  llparse::ParserClass parser;
  llparse::NodeConverterClass node_converter;
};
inline SharedClasses gClasses;

// Names interned once at load.
struct Names {
  PyObject *_fName, *emit, *destroy, *scan_state_changed, *state_line, *GetFullNameForScopeDef,
      *fType, *fIndentLevel, *fToks, *key, *for_scope, *name, *dot, *scan_dup, *dup_suffix,
      *Scan, *_SetScanState, *Clear, *PopCompletedScopeBody, *ProcessNextLogical,
      *ProcessUntilEnd, *_MaybeEndNestedScope, *_MaybeStartNestedScope,
      *_DiscardIgnoredComments, *_FindLastPendingCommentForIndent, *_CompleteScope,
      *_FindPriorScopeDefIndex, *_NewStackItemForScopeDef, *_destroy_impl, *__class__,
      *IsScopeDef, *manager, *utils, *GetAnalysisMgr, *GetAnalysisForLoc, *fInfoCache,
      *fLocCache, *IsPyiLocation, *GetPythonMajorVersion, *fLogicalAnalyzer,
      *fPyiLogicalAnalyzer, *fPrimaryScanName, *fRegionBodyCache, *GetAnalysis,
      *GetActiveEditLineno, *_CB_ActiveEditLinenoChanged, *connect_while_alive,
      *active_edit_lineno_changed, *fActiveEditLineno, *kCacheSize, *_fScopeDependantCache,
      *GetBody, *SetScopeBodyInCache, *_FindScope, *_StripComments, *loc, *UpdateFromCache,
      *fLogicalCache, *_fLogicalList, *_GetScopeDefForFullName, *fFirstLine, *_IndexForLineno;
};
inline Names S;

// The classes, in creation order (startup.cpp creates them; scanframework.cpp gives
// CNamedConstant, the scanner bases, the stack item and the finder their slots).
extern PyTypeObject gNamedConstantType;
extern PyTypeObject gScannerType;
extern PyTypeObject gStackItemType;
extern PyTypeObject gBodyCacheType;
extern PyTypeObject gPerFileInfoType;
extern PyTypeObject gScannerBaseType;
extern PyTypeObject gSingleScopePrimaryScannerType;
extern PyTypeObject gBodyFinderType;
extern PyTypeObject gWholeFilePrimaryScannerType;
extern PyTypeObject gSharedObjectsType;
extern PyTypeObject gSingleScopeSecondaryScannerType;
extern PyTypeObject gWholeFileSecondaryScannerType;

extern CScanner_vtab gScannerVtab;
extern _CScannerBase_vtab gScannerBaseVtab;
extern const _CScopeStackItem_vtab kStackItemVtab;
extern _CScopeBodyFinder_vtab gBodyFinderVtab;
extern _CPerFileInfo_vtab gPerFileInfoVtab;
extern CRegionBodyCache_vtab gBodyCacheVtab;

// Fills in the slots of the classes of the scanning framework (before they are
// readied).
void PrepareFrameworkClasses();

// The Python-visible functions of the framework, in the groups the module body
// defines them: the statistics, the two switches, the stack-item pair, IsScopeDef,
// ParentScope, then the closing helpers.
extern PyMethodDef gStatsFunctions[];
extern PyMethodDef gSwitchFunctions[];
extern PyMethodDef gStackItemFunctions[];
extern PyMethodDef gIsScopeDefFunction[];
extern PyMethodDef gParentScopeFunction[];
extern PyMethodDef gHelperFunctions[];

// Follows the changes of the module's globals, so that the finder need not look
// IsScopeDef up in them while it is the module's own.
int WatchModuleGlobals(PyObject* m);

// The C forms of the stack-item pair.
PyObject* NewStackItem();
int DelStackItem(PyObject* item);

}  // namespace regionscan
