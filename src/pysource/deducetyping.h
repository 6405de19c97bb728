// pysource.deducetyping: the typing module's constructs in inference.  Declarations
// shared with the modules that import it: the typing support's layout and its
// C-level method table after CDestroyable's.
#pragma once

#include "extkit/args.h"
#include "extkit/classes.h"
#include "zirkbase/destroyable.h"

namespace deducetyping {

inline constexpr char kModuleName[] = "pysource.deducetyping";

struct CTypingGenericSupport;
using Self = CTypingGenericSupport;

// Optional-argument records: the count given, then the values in declared order.
struct ResolvedArgs : extkit::OptArgs { PyObject* resolved = Py_None; };
struct AbortOnClassArgs : extkit::OptArgs { int abort_on_class = 0; };
struct ScopeArgs : extkit::OptArgs { PyObject* scope = Py_None; };
struct InLiteralArgs : extkit::OptArgs { int in_literal = 0; };
struct PrefixSubscriptsArgs : extkit::OptArgs {
  PyObject* from_scope = Py_None;
  int in_literal = 0;
};
struct Arg1Args : extkit::OptArgs { PyObject* arg1 = Py_None; };
struct MaxCountArgs : extkit::OptArgs { Py_ssize_t max_count = PY_SSIZE_T_MAX; };
struct SubListArgs : extkit::OptArgs {
  PyObject* pos_sub_list = Py_None;
  PyObject* kw_sub_list = Py_None;
};
struct SplitVbarArgs : extkit::OptArgs {
  Py_ssize_t start = 0;
  Py_ssize_t end = PY_SSIZE_T_MAX;
  int strip = 1;
};
struct TypeSemanticsArgs : extkit::OptArgs { int typing_type_semantics = 1; };

// Truth results 1 or 0, -2 with an exception set; positions -2 with an exception
// set; objects a new reference or null; operations without a result 0 or -1.
struct CTypingGenericSupport_vtab {
  destroyable::CDestroyable_vtab base;
  int (*IsTypingGenericName)(Self*, PyObject* cls_single);
  int (*IsTypingPyiDummyVariable)(Self*, PyObject* resolved_name, PyObject* compound_ibytes,
                                  PyObject* ctx);
  PyObject* (*SplitHintNameFromPossibleSubscripts)(Self*, PyObject* hint);
  int (*_AddTypeVarNamesFromTypeExpr)(Self*, PyObject* hint, PyObject* parent_scope,
                                      PyObject* ordered_names, PyObject* seen_names, PyObject* ctx);
  int (*IsTypeVar)(Self*, PyObject* arg, PyObject* ctx, const ResolvedArgs* opt);
  int (*_IsSingleTypeVar)(Self*, PyObject* single);
  PyObject* (*GetTypeVarInfo)(Self*, PyObject* type_var_term, PyObject* resolved, PyObject* ctx);
  PyObject* (*ResolveUnboundTypeVar)(Self*, PyObject* type_var_term, PyObject* single,
                                     PyObject* ctx);
  int (*DoesSingleAllowAnything)(Self*, PyObject* single);
  int (*IsAny)(Self*, PyObject* term, PyObject* ctx);
  int (*IsSpecializedTupleInstanceSingle)(Self*, PyObject* single);
  int (*IsSingleResolvedAny)(Self*, PyObject* single_r, int can_resolve, PyObject* ctx);
  PyObject* (*GetSpecialFormName)(Self*, PyObject* single_r, int can_resolve, PyObject* ctx);
  int (*IsAnything)(Self*, PyObject* term, PyObject* ctx);
  int (*RemoveRedundantSingles)(Self*, PyObject* resolved);
  PyObject* (*_FindAllClsOrDefSingles)(Self*, PyObject* scope, char kind, PyObject* ctx,
                                       const AbortOnClassArgs* opt);
  int (*_AreAllSubscriptsUnboundTypeVars)(Self*, PyObject* get_item_trailer,
                                          PyObject* non_typevars, PyObject* bound_typevars,
                                          PyObject* ctx, const ScopeArgs* opt);
  PyObject* (*_PrefixSingleExpr)(Self*, PyObject* scoped_expr, PyObject* to_scope, PyObject* ctx,
                                 const InLiteralArgs* opt);
  PyObject* (*_PrefixSubscripts)(Self*, PyObject* trailer, PyObject* to_scope, PyObject* ctx,
                                 const PrefixSubscriptsArgs* opt);
  PyObject* (*_PrefixSubExprList)(Self*, PyObject* sub_term_list, PyObject* to_scope,
                                  PyObject* ctx, const InLiteralArgs* opt);
  PyObject* (*ResolveTypingGetItem)(Self*, PyObject* base_resolved, PyObject* part,
                                    PyObject* subscript_scope, PyObject* ctx);
  PyObject* (*_ResolveGetItemForSpecialForm)(Self*, PyObject* special_form_name,
                                             PyObject* getitem_trailer, PyObject* scope,
                                             PyObject* ctx);
  int (*IsSpecialFormHintSingle)(Self*, PyObject* single);
  int (*IsSpecialForm)(Self*, PyObject* arg0, const Arg1Args* opt);
  PyObject* (*IsSpecialFormReturnsName)(Self*, PyObject* arg0, const Arg1Args* opt);
  int (*IsSpecialFormName)(Self*, PyObject* arg);
  int (*_IsSpecialFormLocName)(Self*, PyObject* loc, PyObject* name);
  PyObject* (*_ResolveEachSubscript)(Self*, PyObject* subscripts, PyObject* scope, int hint,
                                     PyObject* ctx, const MaxCountArgs* opt);
  PyObject* (*ExpandSpecialForm)(Self*, PyObject* single, PyObject* ctx);
  PyObject* (*GetSpecialFormInfo)(Self*, PyObject* scope);
  PyObject* (*GetSingleForSpecialFormName)(Self*, PyObject* name, int instance, PyObject* ctx,
                                           const SubListArgs* opt);
  PyObject* (*_GetTypeVarCanstructorGeneratedHintArgs)(Self*, PyObject* single_r);
  PyObject* (*_GetNameFromTypeVarConstructorHint)(Self*, PyObject* single_r);
  PyObject* (*GetResolvedForTypingPrimitiveCall)(Self*, PyObject* call_info, PyObject* trailer,
                                                 PyObject* loc, PyObject* scope, PyObject* ctx);
  Py_ssize_t (*_FindNextUnionVbar)(Self*, PyObject* text, Py_ssize_t start, Py_ssize_t end);
  PyObject* (*SplitPossibleVbarUnion)(Self*, PyObject* text, const SplitVbarArgs* opt);
  PyObject* (*SpecialFormScope)(Self*, PyObject* sp_form_name, PyObject* subscript_terms,
                                PyObject* ctx);
  PyObject* (*GetTypeOfResolved)(Self*, PyObject* val_resolved, PyObject* ctx,
                                 const TypeSemanticsArgs* opt);
  PyObject* (*_GetLiteralHintForSingle)(Self*, PyObject* single, PyObject* ctx);
  PyObject* (*SubstituteBoundTypeVars)(Self*, PyObject* scoped_hint_expr,
                                       PyObject* typevar_binding_dict, PyObject* ctx);
  PyObject* (*AppendSubTermsToExpr)(Self*, PyObject* scoped_expr, PyObject* sub_term_list,
                                    PyObject* ctx);
  // _FindAllClsOrDefSingles without the class abort, over `among` (the records that a
  // search of the same scope in the same context found) or, when null, over a new
  // lookup's, whose records `searched` takes when given; no Python form.
  PyObject* (*_FindAllClsOrDefSinglesAmong)(Self*, PyObject* scope, char kind, PyObject* ctx,
                                            PyObject* among, PyObject** searched);
};

// The declaration of one type variable; read-only after construction.
struct CTypeVarInfo {
  PyObject_HEAD
  PyObject* term;             // CFullyScopedName or None
  PyObject* single;           // CSingleResolvedInfo or None
  PyObject* upper_bound;      // str or None
  PyObject* constraint_list;  // list of str or None
  PyObject* variance;         // str or None
  PyObject* default_;         // str or None; "default" in Python
};

// The seven fields hold None from allocation until the constructor sets them.
struct CTypingGenericSupport {
  destroyable::CDestroyable base;
  PyObject* _fLocCache;           // CPlaceMemo or None
  PyObject* _fEngine;             // CDeduceEngine or None
  PyObject* _fAnalysisFactory;    // the environment's analysis factory
  PyObject* _fInfoCache;          // CInfoCache or None
  PyObject* _fBuiltinNames;       // frozenset of str or None
  PyObject* _fSpecialFormNames;   // set of str
  PyObject* _fClassDetailsCache;  // CContextAwareCache
};

using TypingGenericSupportClass =
    extkit::ImportedClass<CTypingGenericSupport, CTypingGenericSupport_vtab>;

// What an importing module binds from pysource.deducetyping.  One copy per module.
struct Shared {
  TypingGenericSupportClass typing_support;
};
inline Shared gShared;

inline int ImportShared() {
  return gShared.typing_support.Bind(kModuleName, "CTypingGenericSupport");
}

}  // namespace deducetyping
