// pysource.regionbodycache: the scope body cache over one file's logical lines and
// the change finder that keeps the scope names of those lines current.  Declarations
// for modules that read the two classes' layouts or call their method tables.
#pragma once

#include "extkit/capi.h"
#include "extkit/classes.h"
#include "pysource/stmtline.h"
#include "zirkbase/destroyable.h"

namespace regionbodycache {

inline constexpr char kModuleName[] = "pysource.regionbodycache";

struct CRegionBodyCache;
struct CChangeFinder;

// C-level method tables: CDestroyable's three first.  Object results are new
// references or null with an exception set; index results are -1 with an exception
// set on failure; truth results 1 or 0, -1 with an exception set.
struct CRegionBodyCache_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*GetBodyOfScope)(CRegionBodyCache* self, PyObject* scope_name, int include_comments);
  PyObject* (*Clear)(CRegionBodyCache* self, PyObject* scope_names);
  PyObject* (*GetScopeDef)(CRegionBodyCache* self, PyObject* scope_name);
  PyObject* (*_FindScopeDef)(CRegionBodyCache* self, PyObject* scope_name);
  PyObject* (*_FindBodyOfScopeDef)(CRegionBodyCache* self, PyObject* scope_def,
                                   int include_comments);
};

struct CChangeFinder_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*_Clear)(CChangeFinder* self);
  PyObject* (*_PrepareForFind)(CChangeFinder* self);
  PyObject* (*FindChanges)(CChangeFinder* self, PyObject* added_list, PyObject* removed_list);
  PyObject* (*_FindChangesEntireListAdded)(CChangeFinder* self);
  PyObject* (*_GetLeafScopeWithIndex)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                      Py_ssize_t scope_index);
  PyObject* (*_ProcessRemovedLogicals)(CChangeFinder* self, PyObject* removed_list);
  PyObject* (*_ProcessAddedLogicals)(CChangeFinder* self, PyObject* added_list,
                                     PyObject* indicies_to_check);
  PyObject* (*_ProcessNonDedentedComment)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                          Py_ssize_t logical_i);
  Py_ssize_t (*_ProcessDedentedComments)(CChangeFinder* self, Py_ssize_t first_comment_i);
  PyObject* (*_LogicalInScopeChanged)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                      PyObject* scope_name, PyObject* old_containing_scope,
                                      PyObject* old_scope_name);
  PyObject* (*_ScanForwardForChangedScopes)(CChangeFinder* self, Py_ssize_t first_i);
  int (*_SetLogicalScopeNames)(CChangeFinder* self, stmtline::CStmtLine* logical, Py_ssize_t i,
                               PyObject* scope_name_pair);
  PyObject* (*_UpdateLogicalScopeName)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                       Py_ssize_t i, PyObject* scope_name);
  PyObject* (*_UpdateContainingScope)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                      Py_ssize_t i, PyObject* scope_name);
  PyObject* (*_UpdateScopesSeen)(CChangeFinder* self, Py_ssize_t end_i);
  PyObject* (*_PropagateScopeIndexChangeForward)(CChangeFinder* self, PyObject* old_scope_name,
                                                 PyObject* new_scope_name, Py_ssize_t start_i,
                                                 Py_ssize_t end_i);
  Py_ssize_t (*_FindScopeIndexForLogical)(CChangeFinder* self, stmtline::CStmtLine* logical,
                                          Py_ssize_t i);
  Py_ssize_t (*_UpdateScopesSeenWithStartScopeLogical)(CChangeFinder* self,
                                                       stmtline::CStmtLine* logical,
                                                       PyObject* containing_scope,
                                                       int no_index_in_existing_name);
  // The name (str), None when it cannot be told yet, or null with an exception set.
  PyObject* (*_FindScopeNameContainingLogical)(CChangeFinder* self, Py_ssize_t i);
  int (*_DbgAssertScopeNamesCorrect)(CChangeFinder* self);
};

// Every object field holds an object (None where there is none).
struct CRegionBodyCache {
  destroyable::CDestroyable base;
  PyObject* _fLogicalList;
  PyObject* _fRegionBodyCache;
  PyObject* _fScopeBodyWithCommentsCache;
  PyObject* _fScopeDefCache;
};

struct CChangeFinder {
  destroyable::CDestroyable base;
  PyObject* _fLogicalList;
  PyObject* _fCurrentClassChanges;
  PyObject* _fCurrentFunctionChanges;
  PyObject* _fCurrentContentsChanges;
  PyObject* _fScopesSeen;
  Py_ssize_t _fEndIndexForScopesSeen;
  Py_ssize_t _fNextChangeIndex;
  Py_ssize_t _fLastProcessedIndex;
  Py_ssize_t _fLastAddedScopeIndentLevel;
};

using RegionBodyCacheClass = extkit::ImportedClass<CRegionBodyCache, CRegionBodyCache_vtab>;
using ChangeFinderClass = extkit::ImportedClass<CChangeFinder, CChangeFinder_vtab>;

}  // namespace regionbodycache
