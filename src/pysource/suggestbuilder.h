// pysource.suggestbuilder: the completion builder, which turns the resolved set in
// front of the cursor into the completion dictionary.  Declarations shared with the
// modules that import it: the builder's layout and its C-level method table after
// CDestroyable's.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace suggestbuilder {

inline constexpr char kModuleName[] = "pysource.suggestbuilder";

struct CSuggestBuilder;
using extkit::ReservedSlot;

// The operations with a signature answer 0, or a negative value with an exception
// set.
struct CSuggestBuilder_vtab {
  destroyable::CDestroyable_vtab base;
  ReservedSlot Build;
  ReservedSlot _FindInvocationKeywordArgs;
  int (*_AddAllNamesFromResolved)(CSuggestBuilder* self, PyObject* resolved, Py_ssize_t depth,
                                  PyObject* ctx);
  ReservedSlot GetCompletionsDict;
  int (*_AddToCompletionNames)(CSuggestBuilder* self, PyObject* scope_iter, PyObject* ctx);
  ReservedSlot _AddNamesFromInfoBytesDict;
  ReservedSlot _MaybeAddSingleName;
  ReservedSlot _AddToResolved;
  int (*_AddFullyScopedToDicts)(CSuggestBuilder* self, PyObject* fully_scoped, PyObject* domains,
                                PyObject* resolved, PyObject* reason);
  ReservedSlot _AddToDomainsFromSingleNameResolved;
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

using SuggestBuilderClass = extkit::ImportedClass<CSuggestBuilder, CSuggestBuilder_vtab>;

}  // namespace suggestbuilder
