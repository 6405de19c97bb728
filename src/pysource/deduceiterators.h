// pysource.deduceiterators: the iterators the inference walks stored facts with:
// the entries of compound info bytes, the resolved records they stand for (also
// over name-lookup results), and the scope fact records seen from a scope in lookup
// order.  Declarations shared with the modules that import them: the class layouts
// with their C-level method tables and the export table.
#pragma once

#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/errors.h"
#include "extkit/ref.h"
#include "pysource/symrec.h"

namespace deduceengine {
struct EntryFields;
}

namespace deduceiterators {

inline constexpr char kModuleName[] = "pysource.deduceiterators";

// The end of the literal at `quote` when it is a plain one-line literal of ASCII text
// without escapes, else -1 (the token search then finds it).
inline Py_ssize_t SimpleLiteralEnd(const char* buf, Py_ssize_t n, Py_ssize_t quote) {
  const char q = buf[quote];
  Py_ssize_t i = quote + 1;
  if (i + 1 < n && buf[i] == q && buf[i + 1] == q) return -1;  // a triple quote
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == static_cast<unsigned char>(q)) return i + 1;
    if (c == '\\' || c == '\n' || c == '\r' || c >= 0x80 || c == 0) return -1;
  }
  return -1;
}

// Scans the body of one entry of compound info bytes from `pos`: the index after it
// (after its ";", or `n`), with `*entry_end` the index of that ";" or -1.  An entry
// ends at a ";" outside brackets, `*depth` carrying the bracket depth in and out;
// `literal_end(quote)` gives the index after the string literal at `quote`, or a
// negative value to stop the scan with that value.  The bytes end with their NUL.
template <class LiteralEnd>
Py_ssize_t ScanEntryBody(const char* buf, Py_ssize_t n, Py_ssize_t pos, Py_ssize_t* depth,
                         Py_ssize_t* entry_end, LiteralEnd literal_end) {
  static constexpr auto kMark = [] {
    struct Marks { bool at[256] = {}; } marks;
    for (unsigned char c : {'(', '[', '{', ')', ']', '}', '"', '\'', ';', '\0'}) marks.at[c] = true;
    return marks;
  }();
  *entry_end = -1;
  while (pos < n) {
    // Most bytes only belong to the body: skipped a table look-up each.
    while (!kMark.at[static_cast<unsigned char>(buf[pos])]) ++pos;
    if (pos >= n) break;
    switch (buf[pos++]) {
      case '(':
      case '[':
      case '{':
        ++*depth;
        break;
      case ')':
      case ']':
      case '}':
        --*depth;
        break;
      case '"':
      case '\'':
        pos = literal_end(pos - 1);
        if (pos < 0) return pos;
        break;
      case ';':
        if (*depth == 0) {
          *entry_end = pos - 1;
          return pos;
        }
        break;
      default:
        break;
    }
  }
  return pos;
}


struct CInfoBytesIter;
struct CSingleResolvedIter;
struct CScopeRecIter;

// Optional-argument records: the count given, then the values in declared order.
struct PrefixFilterArgs : extkit::OptArgs { PyObject* prefix_filter = Py_None; };
struct TransformSinglesArgs : extkit::OptArgs { int transform_singles = 1; };
struct ScopeRecIterArgs : extkit::OptArgs {
  int leaf_only = 0;
  int skip_import_star = 0;
  PyObject* fallback_leaf_loc = Py_None;
  int stub_only = 0;  // classes and instances are visited in stub files alone
};

// Operations without a result return 0, or -1 with an exception set; truth results
// 1 or 0, -2 with an exception set; objects a new reference or null; positions -2
// with an exception set; GetCurrentKind the kind byte, 0 when there is none.

struct CInfoBytesIter_vtab {
  int (*Done)(CInfoBytesIter* self);
  int (*_Init)(CInfoBytesIter* self, PyObject* compound_ibytes, PyObject* default_scope,
               PyObject* engine, PyObject* ctx, PyObject* prefix_filter);
  PyObject* (*GetNext)(CInfoBytesIter* self);
  PyObject* (*GetCurrentLocation)(CInfoBytesIter* self);
  PyObject* (*GetCurrentScope)(CInfoBytesIter* self);
  PyObject* (*GetCurrentInfoBytes)(CInfoBytesIter* self);
  char (*GetCurrentKind)(CInfoBytesIter* self);
  int (*AdvanceToNext)(CInfoBytesIter* self);
  PyObject* (*_ProcessSingleInfoBytesStart)(CInfoBytesIter* self);
  PyObject* (*_GetLocFromBytes)(CInfoBytesIter* self, Py_ssize_t start, Py_ssize_t end);
  Py_ssize_t (*_FindStringLiteralEnd)(CInfoBytesIter* self, Py_ssize_t first_quote_pos);
};

struct CInfoBytesIter {
  PyObject_HEAD
  const CInfoBytesIter_vtab* vtab;
  PyObject* _fCompoundInfoBytes;  // bytes or None
  PyObject* _fDefaultScope;       // CScope or None
  PyObject* _fEngine;             // CDeduceEngine or None
  PyObject* _fCtx;                // CInferContext or None
  PyObject* _fPrefixFilter;       // CKindFilter or None
  Py_ssize_t _fNextPosition;
  PyObject* _fCurrentTriple;  // (location, scope name, body) or a sentinel
  int _fReleased;  // set by Done, cleared when a factory hands the object out
};

struct CSingleResolvedIter_vtab {
  int (*Done)(CSingleResolvedIter* self);
  int (*_Clear)(CSingleResolvedIter* self);
  int (*_Init)(CSingleResolvedIter* self, PyObject* compound_ibytes, PyObject* default_scope,
               PyObject* engine, PyObject* ctx, PyObject* prefix_filter,
               const TransformSinglesArgs* opt);
  int (*_InitWithNameLookupResults)(CSingleResolvedIter* self, PyObject* lookup_results,
                                    PyObject* engine, PyObject* ctx, PyObject* prefix_filter,
                                    const TransformSinglesArgs* opt);
  int (*_InitSpecializedClsInfo)(CSingleResolvedIter* self, PyObject* default_scope,
                                 PyObject* engine, PyObject* ctx);
  int (*_InitClassMismatchTransform)(CSingleResolvedIter* self);
  PyObject* (*_PopNextLookupResultAndGetNext)(CSingleResolvedIter* self);
  PyObject* (*GetNext)(CSingleResolvedIter* self);
  PyObject* (*_GetSingleForInfoBytes)(CSingleResolvedIter* self, PyObject* scope,
                                      PyObject* ibytes);
  PyObject* (*_TransformClassMismatch)(CSingleResolvedIter* self, PyObject* single);
};

struct CSingleResolvedIter {
  PyObject_HEAD
  const CSingleResolvedIter_vtab* vtab;
  PyObject* _fInfoBytesIter;           // CInfoBytesIter or None
  PyObject* _fSpecializedClsDetails;   // details object or None
  PyObject* _fPendingSingleList;       // list or None
  PyObject* _fRemainingLookupResults;  // list or None
  PyObject* _fEngine;                  // CDeduceEngine or None
  PyObject* _fCtx;                     // CInferContext or None
  PyObject* _fPrefixFilter;            // CKindFilter or None
  int _fTransformSingles;
  PyObject* _fPyiClassForMismatchTransform;  // bytes or None
  int _fReleased;  // set by Done, cleared when a factory hands the object out
};

struct CScopeRecIter_vtab {
  int (*Done)(CScopeRecIter* self);
  int (*_Init)(CScopeRecIter* self, PyObject* scope, PyObject* engine, PyObject* ctx,
               int include_builtins, int attrib_resolution, const ScopeRecIterArgs* opt);
  int (*_InitNonBlank)(CScopeRecIter* self);
  int (*_AddInstanceScopesToExtraList)(CScopeRecIter* self, PyObject* leaf_scope,
                                       PyObject* fallback_leaf_loc);
  int (*_InitForClassAttribResolution)(CScopeRecIter* self, PyObject* maybe_leaf_info);
  PyObject* (*GetNext)(CScopeRecIter* self);
  int (*_IsDefScope)(CScopeRecIter* self, PyObject* scope_rec);
  PyObject* (*_GetNextScope)(CScopeRecIter* self, PyObject* scope);
  int (*_AddNonInstanceScopeBasesToExtraList)(CScopeRecIter* self, int is_def);
  PyObject* (*_FetchScope)(CScopeRecIter* self, PyObject* scope, int add_extra);
  int (*_AddToPendingList)(CScopeRecIter* self, PyObject* info, int add_extra);
  int (*_AddExtraToPendingList)(CScopeRecIter* self, PyObject* info);
  int (*_AddImportStarInfoToExtraList)(CScopeRecIter* self, PyObject* info);
  PyObject* (*_GetScopeRecForImportStar)(CScopeRecIter* self, PyObject* imp_loc, PyObject* info);
  int (*_AddImplicitPackageInfoToExtraList)(CScopeRecIter* self, PyObject* init_loc);
};

struct CScopeRecIter {
  PyObject_HEAD
  const CScopeRecIter_vtab* vtab;
  PyObject* _fEngine;  // CDeduceEngine or None
  PyObject* _fCtx;     // CInferContext or None
  PyObject* fLeafScope;
  int fLeafIsInstance;
  int fLeafIsClass;
  int fLeafIsDefLine;
  PyObject* fFallbackLeafLoc;
  int _fIncludeBuiltins;
  PyObject* _fNextScope;
  PyObject* _fInfoForNextScope;
  PyObject* _fPendingNextInfoList;
  int _fAttribResolution;
  PyObject* _fRemainingClassScopeList;
  int _fLeafOnly;
  int _fSkipImportStar;
  int _fStubOnly;
  int _fLexicalDefSeen;
  PyObject* _fPairsSeen;
  PyObject* fCurrScopeRec;
  int fCurrIncludeNames;
  int fCurrIncludeTypeParams;
  int _fReleased;  // set by Done, cleared when a factory hands the object out
};

// ---------------------------------------------------------------------------
// The export table, in published order.

EXTKIT_VARIABLE(kExhaustedIterValue, PyObject*);
EXTKIT_FUNCTION(SingleResolvedIterForLookupResults, PyObject*,
                (PyObject*, PyObject*, PyObject*, const PrefixFilterArgs*));
EXTKIT_FUNCTION(InfoBytesIter, PyObject*,
                (PyObject*, symrec::CScope*, PyObject*, PyObject*, const PrefixFilterArgs*));
EXTKIT_FUNCTION(SingleResolvedIter, PyObject*,
                (PyObject*, symrec::CScope*, PyObject*, PyObject*, const PrefixFilterArgs*));
EXTKIT_FUNCTION(ClearedSingleResolvedIter, PyObject*, ());
EXTKIT_FUNCTION(ScopeRecIter, PyObject*,
                (symrec::CScope*, PyObject*, PyObject*, int, int, const ScopeRecIterArgs*));
// The next record of a single-resolved iterator (the type's own, as the engine's
// factories make them), or, where that record would be no more than the fields it is
// made of (the engine's own class making it, no transform of singles), those fields:
// 1 with `*fields` set, 0 with `*item` the record or the exhausted value (a new
// reference), -1 with an exception set.
EXTKIT_FUNCTION(NextEntryFields, int, (PyObject*, deduceengine::EntryFields*, PyObject**));

using InfoBytesIterClass = extkit::ImportedClass<CInfoBytesIter, CInfoBytesIter_vtab>;
using SingleResolvedIterClass = extkit::ImportedClass<CSingleResolvedIter, CSingleResolvedIter_vtab>;
using ScopeRecIterClass = extkit::ImportedClass<CScopeRecIter, CScopeRecIter_vtab>;

// What an importing module binds from pysource.deduceiterators.  One copy per
// module.  `kExhaustedIterValue` is the variable's storage: None while the module is
// still starting.
struct Shared {
  InfoBytesIterClass info_bytes_iter;
  SingleResolvedIterClass single_resolved_iter;
  ScopeRecIterClass scope_rec_iter;
  PyObject** kExhaustedIterValue = nullptr;
  SingleResolvedIterForLookupResults_fn* SingleResolvedIterForLookupResults = nullptr;
  InfoBytesIter_fn* InfoBytesIter = nullptr;
  SingleResolvedIter_fn* SingleResolvedIter = nullptr;
  ClearedSingleResolvedIter_fn* ClearedSingleResolvedIter = nullptr;
  ScopeRecIter_fn* ScopeRecIter = nullptr;
  NextEntryFields_fn* NextEntryFields = nullptr;
};
inline Shared gShared;

// Binds gShared in an importing module: the types, the variable, the functions.
inline int ImportShared() {
  using extkit::Import;
  Shared& s = gShared;
  const char* m = kModuleName;
  if (s.info_bytes_iter.Bind(m, "CInfoBytesIter") < 0 ||
      s.single_resolved_iter.Bind(m, "CSingleResolvedIter") < 0 ||
      s.scope_rec_iter.Bind(m, "CScopeRecIter") < 0 ||
      Import(m, kkExhaustedIterValue, s.kExhaustedIterValue) < 0 ||
      Import(m, kSingleResolvedIterForLookupResults, s.SingleResolvedIterForLookupResults) < 0 ||
      Import(m, kInfoBytesIter, s.InfoBytesIter) < 0 ||
      Import(m, kSingleResolvedIter, s.SingleResolvedIter) < 0 ||
      Import(m, kClearedSingleResolvedIter, s.ClearedSingleResolvedIter) < 0) {
    return -1;
  }
  if (Import(m, kScopeRecIter, s.ScopeRecIter) < 0) return -1;
  return Import(m, kNextEntryFields, s.NextEntryFields);
}

// Calls `visit(record)` (0, or -1 with an exception) on each record the single-resolved
// iterator `iter_obj` gives, each checked to be a `single_type` (another raises
// TypeError); the iterator is handed back however the walk ends and the walk's own
// failure is the one reported.  With `stop`, the walk ends once a visit has set it.
// 0, or -1 with an exception.
template <class Visit>
int ForEachSingle(PyObject* iter_obj, PyTypeObject* single_type, Visit&& visit,
                  const bool* stop = nullptr) {
  auto* iter = reinterpret_cast<CSingleResolvedIter*>(iter_obj);
  PyObject* exhausted = *gShared.kExhaustedIterValue;
  int failed = 0;
  for (;;) {
    extkit::Ref item(iter->vtab->GetNext(iter));
    if (!item) {
      failed = -1;
      break;
    }
    if (item.get() == exhausted) break;
    if (!PyObject_TypeCheck(item.get(), single_type)) {
      extkit::RaiseExpected("CSingleResolvedInfo", item.get());
      failed = -1;
      break;
    }
    if (visit(item.get()) < 0) {
      failed = -1;
      break;
    }
    if (stop && *stop) break;
  }
  PyObject* raised = failed ? PyErr_GetRaisedException() : nullptr;
  const int done = iter->vtab->Done(iter);
  if (raised) {
    if (done < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return -1;
  }
  return done;
}

}  // namespace deduceiterators
