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

// The optional sub-term lists of the arbitrary-length tuple tests: None derives them
// from the details' defined scopes.
struct SubTermListsArgs : extkit::OptArgs {
  PyObject* val_sub_list = Py_None;
  PyObject* to_match_sub_list = Py_None;
};

// Clear answers 0, or -1 with an exception set; object results are a new reference or
// null with an exception set.
struct CCallableSupport_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Clear)(Self*);
  PyObject* (*FindMatchingCallables)(Self*, PyObject* callables, PyObject* arg_text,
                                     int arg_mismatches_ok, PyObject* ctx);  // a new set
  PyObject* (*FindOverloadGroups)(Self*, PyObject* resolved, PyObject* ctx);
  PyObject* (*_GetOverloadGroup)(Self*, PyObject* single_seq, PyObject* ctx);  // or None
  Py_ssize_t (*_GetIndexFromDefSingle)(Self*, PyObject* single);  // -2 with an exception set
  int (*_AddPyiDefinedMethods)(Self*, PyObject* def_single, PyObject* all_singles,
                               PyObject* ctx);  // 0, or -1 with an exception set
  PyObject* (*_OverloadForPrimaryDef)(Self*, PyObject* def_single, PyObject* ctx);  // or None
  PyObject* (*_OverloadForPerFileDef)(Self*, PyObject* def_single, PyObject* ctx);
  PyObject* (*_CreateHintInfo)(Self*, PyObject* term, int allow_type_vars, PyObject* ctx);
  PyObject* (*_CreateSingleOverloadArgData)(Self*, PyObject* arg_info, PyObject* def_line_scope,
                                            PyObject* ctx);
  int (*_AnyBuiltinSliceInResolved)(Self*, PyObject* resolved, int find_class,
                                    int find_instance);  // 1, 0, or -2 with an exception
  PyObject* (*_ParseInvokeArgs)(Self*, PyObject* invoke_args, PyObject* match_data,
                                PyObject* ctx);
  PyObject* (*_GetBaseTypeVarSubstitutionDict)(Self*, PyObject* overload, PyObject* ctx);
  PyObject* (*_FindCompatibleTypeVarBinding)(Self*, PyObject* types_of_value,
                                             PyObject* type_var_info, PyObject* binding_dict,
                                             PyObject* ctx);  // CFullyScopedName or None
  int (*IsCompatible)(Self*, PyObject* val_resolved, PyObject* hint_info, PyObject* binding_dict,
                      PyObject* ctx);  // 1, 0, or -2 with an exception
  PyObject* (*_FindMatchingFromOverloadGroup)(Self*, PyObject* overload_group, PyObject* trailer,
                                             int arg_mismatches_ok, PyObject* ctx);  // a list
  PyObject* (*GetMatchForInvocation)(Self*, PyObject* overload, PyObject* all_overload_data,
                                     PyObject* ctx, int arg_mismatches_ok);
  int (*_VisitArgDuringMatch)(Self*, PyObject* per_overload_data, PyObject* match_data,
                              PyObject* overload_arg, PyObject* invoke_arg,
                              PyObject* ctx);  // 0, or -1 with an exception set
  PyObject* (*_FindMatchingTwoPlusOverloads)(Self*, PyObject* overload_group, PyObject* trailer,
                                             int arg_mismatches_ok,
                                             PyObject* ctx);  // (overloads, match data)
  PyObject* (*GetUnpackedDefInfo)(Self*, PyObject* single);
  int (*_ArgListMatchOverload)(Self*, PyObject* overload, PyObject* match_data,
                               int mismatch_type_ok, PyObject* ctx);  // 1, 0, -1; -2 failed
  int (*_MatchSingleArg)(Self*, PyObject* invoke_arg, PyObject* overload, PyObject* overload_arg,
                         PyObject* match_data, PyObject* new_typevar_bindings,
                         PyObject* ctx);  // 1, 0, -1; -2 failed
  // The compatibility tests answer 1 or 0, or -2 with an exception set.
  int (*IsTypesOfCompatible)(Self*, PyObject* types_of_value, PyObject* hint_info,
                             PyObject* binding_dict, PyObject* ctx);
  int (*_IsDetailsCompatible)(Self*, PyObject* value_details, PyObject* hint_info,
                              PyObject* binding_dict, PyObject* ctx);
  PyObject* (*_IsLeafDetailsCompatibleWithSpecialForm)(Self*, PyObject* val_details,
                                                       PyObject* sp_form_details,
                                                       PyObject* hint_info,
                                                       PyObject* typevar_binding_dict,
                                                       PyObject* ctx);  // True, False or None
  int (*_IsLeafDetailsCompatible)(Self*, PyObject* val_details, PyObject* hint_info,
                                  PyObject* typevar_binding_dict, PyObject* ctx);
  int (*_IsArbitraryLengthTuple)(Self*, PyObject* details);
  int (*_IsArbitraryLengthTupleSubTermList)(Self*, PyObject* sub_term_list);
  int (*_IsArbitraryLengthTupleValueCompatible)(Self*, PyObject* val_details,
                                                PyObject* to_match_with, PyObject* binding_dict,
                                                PyObject* ctx, const SubTermListsArgs* opt);
  int (*_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple)(
      Self*, PyObject* val_details, PyObject* to_match_with, PyObject* binding_dict,
      PyObject* ctx, const SubTermListsArgs* opt);
  int (*_IsCompatibleWithArbitraryLengthTuple)(Self*, PyObject* val_details,
                                               PyObject* to_match_with, PyObject* binding_dict,
                                               PyObject* ctx, const SubTermListsArgs* opt);
  int (*_AreNonNoneSubscriptsCompatible)(Self*, PyObject* val_details, PyObject* to_match_with,
                                         PyObject* binding_dict, PyObject* ctx);
  PyObject* (*_FindTypeVars)(Self*, PyObject* hint_term, PyObject* ctx);
  PyObject* (*SpecializeDefSingle)(Self*, PyObject* single, PyObject* leaf_subscripts);
  PyObject* (*SpecializeOverload)(Self*, PyObject* overload, PyObject* typevar_bindings,
                                  PyObject* ctx);
  PyObject* (*_GetTypeHintForScope)(Self*, PyObject* type_as_scope, PyObject* def_scope);
  PyObject* (*_BuildBoundMethodInfoBytes)(Self*, PyObject* unbound_ibytes,
                                          PyObject* leaf_subscripts);
  PyObject* (*GetBuiltinMethodDecorator)(Self*, PyObject* single, PyObject* ctx);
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
  // Not visible from Python: the group keys of resolved frozen sets (the memo of
  // overloadgroups.cpp, or None).
  PyObject* _fGroupKeysMemo;
};

// The data classes of overloads and of matching an invocation.  Object fields hold
// None, numbers 0, until their constructors run.
struct _COverloadGroup {
  PyObject_HEAD
  PyObject* overload_list;  // list of _COverload, or None
};

struct _COverload {
  PyObject_HEAD
  PyObject* def_single;                    // CSingleResolvedInfo or None
  PyObject* def_unpacked;                  // CDefInfo or None
  PyObject* pos_arg_list;                  // list of _CSingleOverloadArgData
  PyObject* kw_arg_dict;                   // dict str -> _CSingleOverloadArgData
  int has_kw_arg;
  int has_varargs_arg;
  PyObject* bound_self_arg;                // _CSingleOverloadArgData or None
  PyObject* typevar_names_in_return_hint;  // set of str, or None
  Py_ssize_t type_hint_count;
  PyObject* all_arg_typevar_names;         // set of str, or None
  int any_slice_hint;
  Py_ssize_t min_arg_count;
  Py_ssize_t max_arg_count;
  PyObject* all_arg_list;                  // list of _CSingleOverloadArgData
  // (def_single, its defined scope) once the scope was read, else None (not pickled).
  PyObject* def_scope_memo;
};

struct _CHintInfo;
struct _CHintInfo_vtab {
  // The details of `resolved`, asked of the store once it answers a set.
  PyObject* (*GetDetailsSet)(_CHintInfo* self, PyObject* details_store, PyObject* ctx);
};

struct _CHintInfo {
  PyObject_HEAD
  const _CHintInfo_vtab* vtab;
  PyObject* term;           // CFullyScopedName or None
  PyObject* resolved;       // frozenset of CSingleResolvedInfo, or None
  int is_slice;
  PyObject* typevar_names;  // list of str, or None
  PyObject* details_set;    // the store's details set, or None
};

struct _CSingleOverloadArgData {
  PyObject_HEAD
  PyObject* arg_info;   // CArgTextInfo or None
  PyObject* hint_info;  // _CHintInfo or None
};

struct _CCallableMatchData;
// The truth answers are 1 or 0, or -2 with an exception set.
struct _CCallableMatchData_vtab {
  PyObject* (*GetPerOverloadData)(_CCallableMatchData*, PyObject* overload, int create);
  int (*SliceArgsMatch)(_CCallableMatchData*, PyObject* overload, PyObject* ctx);
  PyObject* (*_ResolveInvokeArg)(_CCallableMatchData*, PyObject* invoke_arg, PyObject* ctx);
  int (*_IsInvokeArgSlice)(_CCallableMatchData*, PyObject* invoke_arg, PyObject* ctx);
};

struct _CCallableMatchData {
  PyObject_HEAD
  const _CCallableMatchData_vtab* vtab;
  PyObject* _fCallableSupport;         // CCallableSupport or None
  PyObject* invoke_arg_list;           // list of CArgTextInfo, or None
  PyObject* invoke_kw_dict;            // dict str -> CArgTextInfo, or None
  int invoke_args_unparsable;
  PyObject* value_list_for_invoke_arg;  // dict
  PyObject* resolved_for_invoke_arg;    // dict CArgTextInfo -> frozenset
  PyObject* per_overload_dict;          // dict _COverload -> _CPerOverloadMatchData
  // dict CArgTextInfo -> [types of its value] or [types, their details]: what the
  // single-argument test derives from a value, once per invocation (not pickled).
  PyObject* types_for_invoke_arg;
};

// The match codes, in order of severity: an overload's code is the most severe its
// arguments reported.
inline constexpr Py_ssize_t kUnknownIfMatches = 0;
inline constexpr Py_ssize_t kMatches = 1;
inline constexpr Py_ssize_t kCouldMatches = 2;
inline constexpr Py_ssize_t kDoesNotMatch = 3;

struct _CPerOverloadMatchData;
// AddArgMatchCode answers 0, or -1 with an exception set.
struct _CPerOverloadMatchData_vtab {
  PyObject* (*GetArgPairs)(_CPerOverloadMatchData*, PyObject* match_data);
  int (*AddArgMatchCode)(_CPerOverloadMatchData*, Py_ssize_t match_code, PyObject* overload_arg,
                         PyObject* invoke_arg);
};

struct _CPerOverloadMatchData {
  PyObject_HEAD
  const _CPerOverloadMatchData_vtab* vtab;
  PyObject* overload;  // _COverload or None
  Py_ssize_t match_code;
  PyObject* typevar_binding_dict;  // dict str -> CFullyScopedName
  // The parameter and argument pairs the matching made for one match data, with what
  // they were made from: (match data, positional list, keyword dict, parameter list,
  // pairs), or None (not pickled).
  PyObject* arg_pairs_memo;
};

using CallableSupportClass = extkit::ImportedClass<CCallableSupport, CCallableSupport_vtab>;

// What an importing module binds from pysource.deducecalls, every class of it: a
// module whose layouts or tables are out of date fails its load.  One copy per
// module.
struct Shared {
  extkit::ImportedPlainClass<_COverloadGroup> overload_group;
  extkit::ImportedPlainClass<_COverload> overload;
  extkit::ImportedClass<_CHintInfo, _CHintInfo_vtab> hint_info;
  extkit::ImportedPlainClass<_CSingleOverloadArgData> arg_data;
  extkit::ImportedClass<_CCallableMatchData, _CCallableMatchData_vtab> match_data;
  extkit::ImportedClass<_CPerOverloadMatchData, _CPerOverloadMatchData_vtab> per_overload;
  CallableSupportClass support;
};
inline Shared gShared;

inline int ImportShared() {
  Shared& s = gShared;
  if (s.overload_group.Bind(kModuleName, "_COverloadGroup") < 0 ||
      s.overload.Bind(kModuleName, "_COverload") < 0 ||
      s.hint_info.Bind(kModuleName, "_CHintInfo") < 0 ||
      s.arg_data.Bind(kModuleName, "_CSingleOverloadArgData") < 0 ||
      s.match_data.Bind(kModuleName, "_CCallableMatchData") < 0 ||
      s.per_overload.Bind(kModuleName, "_CPerOverloadMatchData") < 0) {
    return -1;
  }
  return s.support.Bind(kModuleName, "CCallableSupport");
}

}  // namespace deducecalls
