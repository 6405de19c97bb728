// pysource.suggestbuilder: the completion builder, which turns the resolved set in
// front of the cursor into the completion dictionary, and the single-scope name
// finder.  Declarations shared with the modules that import them: the two layouts and
// their C-level method tables after CDestroyable's.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace suggestbuilder {

inline constexpr char kModuleName[] = "pysource.suggestbuilder";

struct CSuggestBuilder;
struct CSingleScopeNameFinder;

// Operations without a result answer 0, or -1 with an exception set; objects are a
// new reference or null.  _MaybeAddSingleName answers None when it added the name,
// False when not.
struct CSuggestBuilder_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Build)(CSuggestBuilder* self, PyObject* resolved, PyObject* ctx);
  PyObject* (*_FindInvocationKeywordArgs)(CSuggestBuilder* self, PyObject* reduced,
                                          PyObject* ctx);
  int (*_AddAllNamesFromResolved)(CSuggestBuilder* self, PyObject* resolved, Py_ssize_t depth,
                                  PyObject* ctx);
  PyObject* (*GetCompletionsDict)(CSuggestBuilder* self);
  int (*_AddToCompletionNames)(CSuggestBuilder* self, PyObject* scope_iter, PyObject* ctx);
  int (*_AddNamesFromInfoBytesDict)(CSuggestBuilder* self, PyObject* info_iter, PyObject* info,
                                    int inst_names, int include_private, PyObject* imported,
                                    PyObject* ctx);
  PyObject* (*_MaybeAddSingleName)(CSuggestBuilder* self, PyObject* info_iter, PyObject* info,
                                   PyObject* name, PyObject* compound_ibytes, int is_inst_attrib,
                                   PyObject* non_instance_scope_name, int imported,
                                   int from_base_cls, PyObject* ctx);
  PyObject* (*_AddToResolved)(CSuggestBuilder* self, PyObject* term, PyObject* resolved,
                              PyObject* ctx);
  int (*_AddFullyScopedToDicts)(CSuggestBuilder* self, PyObject* fully_scoped, PyObject* domains,
                                PyObject* resolved, PyObject* reason);
  int (*_AddToDomainsFromSingleNameResolved)(CSuggestBuilder* self, PyObject* domains,
                                             PyObject* resolved);
};

// The object fields hold None and the flags 0 until the constructor runs.
struct CSuggestBuilder {
  destroyable::CDestroyable base;
  PyObject* _fEngine;       // CDeduceEngine
  PyObject* _fVisibleFrom;  // CFullyScopedName or None
  int _fForAttrib;
  int _fLeafOnly;
  int _fInvocationKeywordArgsOnly;
  int _fIncludeBuiltins;
  int _fIncludeUsed;
  int _fIncludePosOnlyArgs;
  PyObject* _fOnlyTheseNames;   // set of str or None
  PyObject* _fFullyScopedDict;  // dict or None
  PyObject* _fResolvedDict;     // dict or None
  PyObject* _fCompletionsDict;  // dict
  PyObject* _fIncompleteDict;   // dict or None
  int _fRewriteScopesIfInstanceScope;
  PyObject* _fIsDefinedSupport;  // CIsDefinedSupport
};

// Find and _MaybeAddSingleName answer 0, or -1 with an exception set;
// _IsFromFutureImportName 1 or 0, -2 with an exception set.
struct CSingleScopeNameFinder_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Find)(CSingleScopeNameFinder* self, PyObject* info, int inst_names, PyObject* ctx);
  int (*_MaybeAddSingleName)(CSingleScopeNameFinder* self, PyObject* info, PyObject* name,
                             PyObject* compound_ibytes, PyObject* scope, PyObject* ctx);
  int (*_IsFromFutureImportName)(CSingleScopeNameFinder* self, PyObject* ibytes);
};

struct CSingleScopeNameFinder {
  destroyable::CDestroyable base;
  PyObject* _fEngine;          // CDeduceEngine or None
  PyObject* fNamesUsed;        // set of str
  PyObject* fDefinedNames;     // set of str
  PyObject* fFromFutureNames;  // set of str
  PyObject* _fNamesForKind;    // list of 256 entries, None or a set of str
  int _fIncludeDotted;
  int _fIncludeSubscripted;
  int _fIncludePrivate;
  PyObject* _fNamesToSkip;       // set of str
  PyObject* _fIsDefinedSupport;  // CIsDefinedSupport
};

using SuggestBuilderClass = extkit::ImportedClass<CSuggestBuilder, CSuggestBuilder_vtab>;

}  // namespace suggestbuilder
