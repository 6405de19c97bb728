// pysource.regionscan: the scan states, the scanner classes, the scope-body finder
// with its recycled stack items, the primary scans and the secondary scans.  Declarations for modules that
// bind the exported scan states or call the classes' method tables.
#pragma once

#include "extkit/capi.h"
#include "extkit/classes.h"
#include "zirkbase/destroyable.h"

namespace regionscan {

inline constexpr char kModuleName[] = "pysource.regionscan";

// The five scan states, exported by address: the module's own variables, set when
// its body creates the states.
EXTKIT_VARIABLE(kFinishedScanning, PyObject*);
EXTKIT_VARIABLE(kReadyToScan, PyObject*);
EXTKIT_VARIABLE(kScanAbandoned, PyObject*);
EXTKIT_VARIABLE(kTimedOut, PyObject*);
EXTKIT_VARIABLE(kWaitingForData, PyObject*);

struct CScanner;
struct _CScannerBase;
struct _CScopeStackItem;
struct _CScopeBodyFinder;
struct _CPerFileInfo;
struct CRegionBodyCache;
struct CSingleScopePrimaryScanner;
struct _CSharedObjectsForSecondaryScanners;
struct CSingleScopeSecondaryScanner;
struct CWholeFileSecondaryScanner;

// Method tables.  Every entry of a class that Python code may derive from runs a
// Python override when the object's class defines one.  Object results are new
// references or null with an exception set; integer results are -2 with an exception
// set on failure.
struct CScanner_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*Scan)(CScanner* self, double end_time);
};

struct _CScannerBase_vtab {
  CScanner_vtab base;
  PyObject* (*_SetScanState)(_CScannerBase* self, PyObject* state);
};

struct _CScopeStackItem_vtab {
  PyObject* (*Clear)(_CScopeStackItem* self);
};

struct _CScopeBodyFinder_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*_destroy_impl)(_CScopeBodyFinder* self);
  PyObject* (*PopCompletedScopeBody)(_CScopeBodyFinder* self);
  PyObject* (*ProcessNextLogical)(_CScopeBodyFinder* self);
  PyObject* (*ProcessUntilEnd)(_CScopeBodyFinder* self);
  // The current stack item (or None) once the scopes `logical` ends are completed.
  PyObject* (*_MaybeEndNestedScope)(_CScopeBodyFinder* self, PyObject* current,
                                    PyObject* logical);
  PyObject* (*_MaybeStartNestedScope)(_CScopeBodyFinder* self, PyObject* current,
                                      PyObject* logical);
  PyObject* (*_DiscardIgnoredComments)(_CScopeBodyFinder* self);
  int (*_FindLastPendingCommentForIndent)(_CScopeBodyFinder* self, int split_level);
  PyObject* (*_CompleteScope)(_CScopeBodyFinder* self);
  int (*_FindPriorScopeDefIndex)(_CScopeBodyFinder* self, int pos);
  PyObject* (*_NewStackItemForScopeDef)(_CScopeBodyFinder* self, PyObject* parent,
                                        PyObject* logical, int logical_i);
};

struct _CPerFileInfo_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*GetAnalysis)(_CPerFileInfo* self);
  int (*GetActiveEditLineno)(_CPerFileInfo* self);
  PyObject* (*_CB_ActiveEditLinenoChanged)(_CPerFileInfo* self, PyObject* ana, PyObject* lineno);
};

struct GetBodyArgs : extkit::OptArgs {
  int include_comments = 1;
  int create = 1;
};

struct CRegionBodyCache_vtab {
  destroyable::CDestroyable_vtab base;
  // The body list (the cached object itself with comments), or None.
  PyObject* (*GetBody)(CRegionBodyCache* self, PyObject* scope, const GetBodyArgs* opt);
  PyObject* (*SetScopeBodyInCache)(CRegionBodyCache* self, PyObject* scope, PyObject* body);
  PyObject* (*_FindScope)(CRegionBodyCache* self, PyObject* scope);
  PyObject* (*_StripComments)(CRegionBodyCache* self, PyObject* logical_list);
};

// The single-scope primary scanner's own entries, in slot order after the scanner
// base's; a class-private method's slot carries the name Python sees.  Entries answering whether time ran out, and the tests, give 1 or 0 and -1
// with an exception set.  The static methods take no scanner and run no override.
using PrimaryScanner = CSingleScopePrimaryScanner;
struct GetHintsFromFunctionDefArgs : extkit::OptArgs {
  int is_method = 0;
};
struct CSingleScopePrimaryScanner_vtab {
  _CScannerBase_vtab base;
  int (*_CSingleScopePrimaryScanner__GetAnalysis)(PrimaryScanner* self, double end_time);
  PyObject* (*_CB_LogicalCacheModified)(PrimaryScanner* self, PyObject* logical_cache,
                                        PyObject* delta);
  int (*_CSingleScopePrimaryScanner__GetScopeDef)(PrimaryScanner* self, double end_time);
  PyObject* (*_FindDecoratorLogicals)(PrimaryScanner* self);
  int (*_GetBody)(PrimaryScanner* self, double end_time);
  PyObject* (*_GetBodyOfNamedScope)(PrimaryScanner* self, PyObject* scope);
  int (*_CSingleScopePrimaryScanner__ScanDefiningScopeDef)(PrimaryScanner* self, double end_time);
  PyObject* (*_CSingleScopePrimaryScanner__ProcessSingleInfoStr)(PrimaryScanner* self, PyObject* name, PyObject* ibytes,
                                      PyObject* logical_i_bytes);
  PyObject* (*_GetInstAttribName)(PrimaryScanner* self, PyObject* name);
  PyObject* (*_CSingleScopePrimaryScanner__AddPerName)(PrimaryScanner* self, PyObject* by_name_dict, PyObject* name,
                            PyObject* single_equiv);
  PyObject* (*_CSingleScopePrimaryScanner__FinalizeNameDict)(PrimaryScanner* self, PyObject* by_name_dict,
                                  PyObject* defined_by_name, PyObject* used_by_name,
                                  PyObject* type_hint_set_dict);
  PyObject* (*_TryAnalyzeSingleLogical)(PrimaryScanner* self, PyObject* logical);
  int (*_CSingleScopePrimaryScanner__ScanBodyLogicals)(PrimaryScanner* self, double end_time);
  PyObject* (*_UpdateSimpleConditional)(PrimaryScanner* self, PyObject* logical);
  int (*_IsSimpleConditionParsable)(PrimaryScanner* self, PyObject* tok_list);
  int (*_IsSimpleCondition)(PrimaryScanner* self, PyObject* tok_list);
  PyObject* (*_ScanSingleScopeDefInBody)(PrimaryScanner* self, PyObject* logical,
                                         Py_ssize_t logical_i);
  PyObject* (*_GetFirstLogicalFromBodyOfLogical)(PrimaryScanner* self, PyObject* logical);
  PyObject* (*_GetInfoBytesForScopeDef)(PrimaryScanner* self, PyObject* logical,
                                        PyObject* full_name, int in_cls,
                                        PyObject* decorator_logicals, PyObject* body0);
  PyObject* (*_GetFunctionDefArgsDeclWithHints)(PyObject* tok_seq, Py_ssize_t lpar_i,
                                                Py_ssize_t rpar_i, PyObject* hint_dict);
  PyObject* (*_GetHintsFromFunctionDef)(PyObject* logical, PyObject* body0,
                                        const GetHintsFromFunctionDefArgs* opt);
  PyObject* (*_GetScopeDefInfoBytes)(PrimaryScanner* self);
  PyObject* (*_RewriteCommentInfo)(PrimaryScanner* self, PyObject* logical, PyObject* name,
                                   PyObject* istr);
  PyObject* (*_RewriteCommentInfoForMethod)(PyObject* logical, PyObject* name, PyObject* istr);
  PyObject* (*_AddStandardModuleNames)(PrimaryScanner* self);
  PyObject* (*_AddToFirstDict)(PrimaryScanner* self, PyObject* name, PyObject* first_dict);
  PyObject* (*_FindDecoratorDottedName)(PyObject* logical);
  PyObject* (*SaveToInfoCache)(PrimaryScanner* self, int can_write);
};

// The single-scope secondary scanner's own entries, in slot order after the scanner
// base's.  Truth results are 1 or 0, -2 with an exception set; entries without a
// result 0 or -1.  ExpandInfoPairList takes no scanner.  The class cannot be derived
// from, so no entry runs an override.
using SecondaryScanner = CSingleScopeSecondaryScanner;
struct CSingleScopeSecondaryScanner_vtab {
  _CScannerBase_vtab base;
  int (*DependsOnLocs)(SecondaryScanner* self, PyObject* locs, PyObject* skip_loc);
  int (*ExpandInfoPairList)(PyObject* item_list);
  int (*_AddDerivedFor)(SecondaryScanner* self, PyObject* loc);
  PyObject* (*_ProcessCalledResolved)(SecondaryScanner* self, PyObject* resolved,
                                      int specialize_generics, PyObject* ctx);
  PyObject* (*_DerivedEntryForDef)(SecondaryScanner* self, PyObject* loc, PyObject* def_name,
                                   PyObject* hinted, int bound, PyObject* ctx);
  PyObject* (*_CSingleScopeSecondaryScanner__DerivedInfo)(SecondaryScanner* self,
                                                          PyObject* for_scope_term,
                                                          PyObject* ctx);
  int (*_ScanForSetAttr)(SecondaryScanner* self, PyObject* name, PyObject* set_ibytes,
                         PyObject* parent_ctx);
  int (*_AddDerivedInfoForName)(SecondaryScanner* self, PyObject* derived, int inst,
                                PyObject* name, PyObject* ibytes);
  PyObject* (*_ResolveInThisScope)(SecondaryScanner* self, PyObject* expr_text,
                                   int reduce_resolved, PyObject* ctx);
  int (*_ScanSubscriptTarget)(SecondaryScanner* self, PyObject* name,
                              PyObject* compound_ibytes, PyObject* parent_ctx);
  int (*_MethodWithTypeVariable)(SecondaryScanner* self, PyObject* single_method,
                                 PyObject* ctx);
  PyObject* (*_GetInfoBytesForResolvedArgText)(SecondaryScanner* self, PyObject* arg_text,
                                               PyObject* ctx);
  PyObject* (*_GetInfoBytesForReducedResolved)(SecondaryScanner* self, PyObject* resolved);
  PyObject* (*_GetArgInfoBytesList)(SecondaryScanner* self, PyObject* called_ibytes,
                                    PyObject* ctx, PyObject* skip_indexes);
  int (*_AddInfoForUsedArgs)(SecondaryScanner* self, PyObject* derived_list,
                             PyObject* arg_ibytes_list, PyObject* ctx);
  int (*_ScanCalledName)(SecondaryScanner* self, PyObject* name, PyObject* called_ibytes,
                         PyObject* parent_ctx);
  PyObject* (*_GetTypevarMethodList)(SecondaryScanner* self, PyObject* resolved,
                                     PyObject* ctx);
  int (*_AddInfoForSpecializedGenerics)(SecondaryScanner* self, PyObject* name,
                                        PyObject* callable_resolved,
                                        PyObject* arg_ibytes_list, PyObject* ctx);
  int (*_ProcessSingleCalledTypevarMethod)(SecondaryScanner* self, PyObject* obj_name,
                                           PyObject* obj_cls_details,
                                           PyObject* single_method,
                                           PyObject* arg_ibytes_list, PyObject* ctx);
  int (*_OneArgMatches)(SecondaryScanner* self, PyObject* callable_single, PyObject* arg_def,
                        PyObject* value_resolved, PyObject* ctx);
  PyObject* (*_GetHintFromResolved)(SecondaryScanner* self, PyObject* resolved);
  PyObject* (*_PrefixInfoBytes)(SecondaryScanner* self, PyObject* ibytes, PyObject* derived);
  int (*_AddInfoForGlobal)(SecondaryScanner* self, PyObject* name, PyObject* ctx);
  int (*_AddInfoForNonlocal)(SecondaryScanner* self, PyObject* name, PyObject* ctx);
  int (*_SaveDerivedInfoDict)(SecondaryScanner* self);
};

// The whole-file secondary scanner's own entries; each runs a Python override when the
// scanner's class defines one.
struct CWholeFileSecondaryScanner_vtab {
  _CScannerBase_vtab base;
  int (*DependsOnLocs)(CWholeFileSecondaryScanner* self, PyObject* locs, PyObject* skip_loc);
  PyObject* (*_CWholeFileSecondaryScanner__ScanOneScope)(CWholeFileSecondaryScanner* self,
                                                         PyObject* scope_name,
                                                         double end_time);
  PyObject* (*FilterNeedsScan)(CWholeFileSecondaryScanner* self, PyObject* needs_scan);
};

struct CScanner {
  destroyable::CDestroyable base;
};

// Every object field holds an object (None where there is none) from tp_new on.
struct _CScannerBase {
  CScanner base;
  PyObject* fScanState;
  int _fScanCalled;
  PyObject* _fLog;
  PyObject* fScope;
  PyObject* fScanName;
};

struct _CScopeStackItem {
  PyObject_HEAD
  const _CScopeStackItem_vtab* vtab;
  PyObject* scope_name;          // str or None
  PyObject* scope_def;           // CStmtLine or None
  PyObject* decorator_logicals;  // list
  PyObject* body;                // list
  PyObject* scanner;             // single-scope primary scanner or None
  PyObject* child_method_list;   // list
  int is_async_def;
  int not_parsed_count;
  PyObject* containing_class_def;  // CStmtLine or None
  int scope_index;
};

struct _CScopeBodyFinder {
  destroyable::CDestroyable base;
  PyObject* fCompletedScopeList;  // list of _CScopeStackItem
  PyObject* _fLogicalList;        // list of CStmtLine, or None
  int _fScanPos;
  PyObject* _fScopeStack;  // list of _CScopeStackItem, outermost first
  int _fIgnoreSubScopes;
  int _fIgnoredIndent;
  PyObject* _fPendingCommentLogicals;  // list of CStmtLine
};

// The facts of one file shared by the scope scans of a whole-file scan (or made for
// one scope scan).  Every object field holds an object (None where there is none).
struct _CPerFileInfo {
  destroyable::CDestroyable base;
  PyObject* fLocation;
  PyObject* fInfoCache;        // CInfoCache or None
  PyObject* fAstAnalyzer;      // an analyzer that is not a CPGenAnalyzer, or None
  PyObject* fPGenAnalyzer;     // CPGenAnalyzer or None
  PyObject* fPrimaryScanName;
  PyObject* fRegionBodyCache;  // this module's CRegionBodyCache or None
  PyObject* fSubScopeBody0;    // dict: defining CStmtLine -> first body line or None
  // dict: defining CStmtLine -> (full name, decorator lines, first body line, in a
  // class, info bytes) of a scope scanned before the body that holds its definition
  PyObject* fScopeDefInfo;
  PyObject* _fAnalysis;
  int _fAttemptedToGetAnalysis;
  int _fConnectedToActiveLinenoSignal;
  int _fActiveEditLineno;
  PyObject* fMatchedDiskMTime;
  PyObject* fEOLBlindChecksum;
  PyObject* fIncompleteScopeSet;  // set or None
  int fPyiFile;
  int fPy3Grammar;
};

// The scanners' scope bodies by CScope, each dropped when its scope changes.
struct CRegionBodyCache {
  destroyable::CDestroyable base;
  PyObject* _fScopeDependantCache;  // CScopeDependantCache
};

// One scope's primary scan.  The class-private fields (two leading underscores in
// Python's view) carry one here.  Every object field holds an object from tp_new on.
struct CSingleScopePrimaryScanner {
  _CScannerBase base;
  PyObject* fScopeDef;             // CStmtLine, None, or the not-looked-up sentinel
  PyObject* fContainingClassDef;   // likewise
  int fFileDoesntExist;
  PyObject* fInfo;                 // CScopeRec or None
  PyObject* _fInSimpleConditional;  // None or (condition bytes, indent, ())
  PyObject* fPerFileInfo;          // _CPerFileInfo
  PyObject* _fAnalysis;            // analysis object, None, or _kNoValue
  PyObject* fBody;                 // list or None
  PyObject* fDecoratorLogicals;    // list or None
  int fIsAsyncDef;
  long long _fNotParsedCount;
  int fEntireScopeScanned;
  PyObject* _fSelfDotName;  // str or None
  Py_ssize_t _fLogicalIndex;
  // The bytes of _fLogicalIndexBytesAt, made once for all the names of one line.
  PyObject* _fLogicalIndexBytes;  // bytes or None
  Py_ssize_t _fLogicalIndexBytesAt;
  PyObject* _fTypeEquivs;  // dicts, or None once handed to the record
  PyObject* _fInstTypeEquivs;
  PyObject* _fDomains;
  int _fBodyLogicalsScanned;
  int _fScopeDefScanned;
  PyObject* _fFirstNameSet;
  PyObject* _fFirstNameGet;
  PyObject* _fFirstAttribSet;
  PyObject* _fFirstTypeHintSet;
  PyObject* _fInstFirstTypeHintSet;
  PyObject* _fStackItem;  // _CScopeStackItem or None
  int _fNotFound;
  int _fBodyNotCurrent;  // the body's lines could not be brought up to date
  // The record's name dicts are finalized a bounded number of names at a time.
  int _fStandardNamesAdded;
  int _fFinalizeStep;           // the name dict under way: 0-2, 3 once all are done
  int _fFinalizePhase;          // 0 its own names, 1-3 the positions left over
  Py_ssize_t _fFinalizeIndex;   // next pair of _fFinalizeItems
  PyObject* _fFinalizeItems;    // the pairs of the phase under way, or None
  // A long definition line's info bytes are built a bounded number of tokens at a time.
  PyObject* _fDefInfoBuild;     // the build under way (a capsule), or None
};

// The analysis objects every secondary scanner of one whole-file scan reads; made once
// and never changed.  Object fields hold None until construction sets them.
struct _CSharedObjectsForSecondaryScanners {
  PyObject_HEAD
  PyObject* fAnalysisMgr;
  PyObject* fInfoCache;     // CInfoCache or None
  PyObject* fDeduceEngine;  // CDeduceEngine or None
  PyObject* fTypingSupport;
  PyObject* fDetailsStore;
  PyObject* fLocCache;
  int fScanFunctionCalls;
  PyObject* fDerivedScanName;
};

// One scope's secondary scan.  Every object field holds an object from tp_new on.
struct CSingleScopeSecondaryScanner {
  _CScannerBase base;
  PyObject* fPrimaryInfo;       // CScopeRec or None
  PyObject* fDerivedInfoDict;   // dict: unspecialized CScope -> derived CScopeRec
  PyObject* _fItemsToScan;      // list of (name, entry bytes)
  PyObject* _fInterruptedItem;  // (name, entry bytes) or None
  PyObject* _fCalledMemo;       // dict
  int _fFinalTry;
  int _fInterruptedNeedsScan;
  Py_ssize_t _fNeedsScanRetries;
  PyObject* _fSharedObjects;  // _CSharedObjectsForSecondaryScanners or None
  int _fScanningWholeFile;
};

// One file's secondary scan, scope by scope breadth-first from the module scope.
struct CWholeFileSecondaryScanner {
  _CScannerBase base;
  PyObject* _fActiveRegionScan;   // CSingleScopeSecondaryScanner or None
  PyObject* fToScan;              // list of scope names
  PyObject* fToScanSet;           // set, the same names
  PyObject* fScanCompletedCount;  // dict: scope name -> completed scans
  PyObject* _fSharedObjects;
  PyObject* fDiskMTime;
  Py_ssize_t fIncompleteCount;
};

using ScannerClass = extkit::ImportedClass<CScanner, CScanner_vtab>;
using ScannerBaseClass = extkit::ImportedClass<_CScannerBase, _CScannerBase_vtab>;
using ScopeStackItemClass = extkit::ImportedClass<_CScopeStackItem, _CScopeStackItem_vtab>;
using ScopeBodyFinderClass = extkit::ImportedClass<_CScopeBodyFinder, _CScopeBodyFinder_vtab>;
using PerFileInfoClass = extkit::ImportedClass<_CPerFileInfo, _CPerFileInfo_vtab>;
using RegionBodyCacheClass = extkit::ImportedClass<CRegionBodyCache, CRegionBodyCache_vtab>;
using SingleScopePrimaryScannerClass =
    extkit::ImportedClass<CSingleScopePrimaryScanner, CSingleScopePrimaryScanner_vtab>;
using SingleScopeSecondaryScannerClass =
    extkit::ImportedClass<CSingleScopeSecondaryScanner, CSingleScopeSecondaryScanner_vtab>;
using WholeFileSecondaryScannerClass =
    extkit::ImportedClass<CWholeFileSecondaryScanner, CWholeFileSecondaryScanner_vtab>;

// What an importing module binds: the five states by address.
struct States {
  PyObject** kFinishedScanning = nullptr;
  PyObject** kReadyToScan = nullptr;
  PyObject** kScanAbandoned = nullptr;
  PyObject** kTimedOut = nullptr;
  PyObject** kWaitingForData = nullptr;
};

inline int ImportStates(States& s) {
  using extkit::Import;
  if (Import(kModuleName, kkFinishedScanning, s.kFinishedScanning) < 0 ||
      Import(kModuleName, kkReadyToScan, s.kReadyToScan) < 0 ||
      Import(kModuleName, kkScanAbandoned, s.kScanAbandoned) < 0 ||
      Import(kModuleName, kkTimedOut, s.kTimedOut) < 0) {
    return -1;
  }
  return Import(kModuleName, kkWaitingForData, s.kWaitingForData);
}

}  // namespace regionscan
