// pysource.deducespecialcases: constructs inferred by hand (TypeVar calls, named
// tuples, enumerations, tuple indexing) behind one dispatcher.  Declarations shared
// with the modules that import it: the dispatcher's layout and its C-level method
// table after CDestroyable's.
#pragma once

#include "extkit/classes.h"
#include "extkit/stubs.h"
#include "zirkbase/destroyable.h"

namespace deducespecialcases {

inline constexpr char kModuleName[] = "pysource.deducespecialcases";

struct CSpecialCasedTypesSupport;
using Self = CSpecialCasedTypesSupport;

// The three trailer operations answer a new 2-tuple (the records the supports made,
// or None; the records still to resolve generically) or null; the others 0, or -1
// with an exception set.
struct CSpecialCasedTypesSupport_vtab {
  destroyable::CDestroyable_vtab base;
  int (*_destroy_impl)(Self*);
  PyObject* (*ResolveGetItem)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  PyObject* (*ResolveGetAttr)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  PyObject* (*ResolveCall)(Self*, PyObject* left_resolved, PyObject* trailer, PyObject* ctx);
  int (*AddCompletions)(Self*, PyObject* resolved, PyObject* builder, PyObject* ctx);
};

// The three fields hold None until the constructor fills them.
struct CSpecialCasedTypesSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;                 // CDeduceEngine or None
  PyObject* _fTypingSupport;          // CTypingGenericSupport or None
  PyObject* _fSingleSpecialCasedList;  // list of the single supports, or None
};

// The base of the single supports, one per hand-inferred construct.  Its resolve
// operations answer a new set of records or None (a new reference), or null with an
// exception set, and append each record of `left_resolved` they fully handled to
// `consumed`; AddCompletions answers 0, or -1 with an exception set.
struct _CSingleSpecialCasedSupport;

struct _CSingleSpecialCasedSupport_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*ResolveGetAttr)(_CSingleSpecialCasedSupport*, PyObject* left_resolved,
                              PyObject* trailer, PyObject* ctx, PyObject* consumed);
  PyObject* (*ResolveGetItem)(_CSingleSpecialCasedSupport*, PyObject* left_resolved,
                              PyObject* trailer, PyObject* ctx, PyObject* consumed);
  PyObject* (*ResolveCall)(_CSingleSpecialCasedSupport*, PyObject* left_resolved,
                           PyObject* trailer, PyObject* ctx, PyObject* consumed);
  int (*AddCompletions)(_CSingleSpecialCasedSupport*, PyObject* resolved, PyObject* builder,
                        PyObject* ctx);
};

// The three fields hold None until the constructor fills them.
struct _CSingleSpecialCasedSupport {
  destroyable::CDestroyable base;
  PyObject* _fEngine;         // CDeduceEngine or None
  PyObject* _fTypingSupport;  // CTypingGenericSupport or None
  PyObject* _fLocCache;       // CPlaceMemo or None
};

// The four single supports: the base's table, then their own operations.  None adds
// a field.
// CreateTypeVarSpFormInstance answers a new reference (None when no typing location
// is known) or null; the two disable_ operations 0, or -1 with an exception set.
struct _CTypeVarSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;
  PyObject* (*CreateTypeVarSpFormInstance)(_CSingleSpecialCasedSupport*, PyObject* scoped_name,
                                           PyObject* sub_str_list, PyObject* ctx);
  int (*disable_ResolveGetItem)(_CSingleSpecialCasedSupport*, PyObject* left_resolved,
                                PyObject* trailer, PyObject* ctx);
  int (*disable_ResolveGetAttr)(_CSingleSpecialCasedSupport*, PyObject* left_resolved,
                                PyObject* trailer, PyObject* ctx);
};

// Objects are new references (None for no answer) or null; the two tests 1 or 0, -2
// with an exception set.
struct _CNamedTupleSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;
  PyObject* (*_ResolveField)(_CSingleSpecialCasedSupport*, PyObject* nt_defn, PyObject* trailer,
                             PyObject* ctx);
  PyObject* (*_GetDefnFromSubclass)(_CSingleSpecialCasedSupport*, PyObject* single,
                                    PyObject* ctx);
  PyObject* (*_GetSpecializedClassName)(_CSingleSpecialCasedSupport*, PyObject* nt_defn,
                                        PyObject* ctx);
  PyObject* (*_ResolveCollectionsFunctionCall)(_CSingleSpecialCasedSupport*, PyObject* call_info,
                                               PyObject* trailer, PyObject* ctx);
  PyObject* (*_GetDefnFromCollectionsFunctionCall)(_CSingleSpecialCasedSupport*,
                                                   PyObject* trailer, PyObject* ctx);
  PyObject* (*_FindNameListFromNode)(_CSingleSpecialCasedSupport*, PyObject* node,
                                     PyObject* scope, PyObject* finder, PyObject* ctx);
  PyObject* (*_GetDefnFromTypingNamedTupleTrailer)(_CSingleSpecialCasedSupport*,
                                                   PyObject* trailer, PyObject* scope);
  PyObject* (*_GetDefnFromSpecializedClsSingle)(_CSingleSpecialCasedSupport*,
                                                PyObject* nt_single);
  int (*_IsTypingNamedTupleInstance)(_CSingleSpecialCasedSupport*, PyObject* single);
  int (*_IsTypingNamedTuple)(_CSingleSpecialCasedSupport*, PyObject* single, int generic_ok,
                             int specialized_ok);
};

// The member's fully scoped name, None when the name is no member; null on failure.
struct _CEnumSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;
  PyObject* (*_GetFullyScopedForEnumValue)(_CSingleSpecialCasedSupport*, PyObject* cls_details,
                                           PyObject* name, PyObject* ctx);
};

// Objects are new references or null; _IsVariableLength 1 or 0, -2 with an exception
// set; _NormalizeIndexVal cannot fail.
struct _CSpecializedTupleSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;
  PyObject* (*_ResolveGetItemSingleArg)(_CSingleSpecialCasedSupport*, PyObject* single,
                                        PyObject* arg0, PyObject* ctx);
  PyObject* (*_FindIntVals)(_CSingleSpecialCasedSupport*, PyObject* s, PyObject* ctx);
  int (*_IsVariableLength)(_CSingleSpecialCasedSupport*, PyObject* def_subscripts);
  Py_ssize_t (*_NormalizeIndexVal)(_CSingleSpecialCasedSupport*, Py_ssize_t index,
                                   Py_ssize_t length, int for_slice);
  PyObject* (*_ResolveGetItemSingleSliceArg)(_CSingleSpecialCasedSupport*, PyObject* single,
                                             PyObject* arg0, PyObject* ctx);
};

// One named-tuple definition; plain data without a method table.
struct CNamedTupleDefn {
  PyObject_HEAD
  PyObject* scope;            // CScope or None
  PyObject* field_name_list;  // list of str, or None
  PyObject* field_hint_list;  // list, or None
};

using SpecialCasedTypesSupportClass =
    extkit::ImportedClass<CSpecialCasedTypesSupport, CSpecialCasedTypesSupport_vtab>;
using SingleSupportClass =
    extkit::ImportedClass<_CSingleSpecialCasedSupport, _CSingleSpecialCasedSupport_vtab>;

// What an importing module binds from pysource.deducespecialcases, every class of it.
// One copy per module.
struct Shared {
  SpecialCasedTypesSupportClass support;
  SingleSupportClass single;
  extkit::ImportedClass<_CSingleSpecialCasedSupport, _CTypeVarSupport_vtab> type_var;
  extkit::ImportedPlainClass<CNamedTupleDefn> named_tuple_defn;
  extkit::ImportedClass<_CSingleSpecialCasedSupport, _CNamedTupleSupport_vtab> named_tuple;
  extkit::ImportedClass<_CSingleSpecialCasedSupport, _CEnumSupport_vtab> enum_support;
  extkit::ImportedClass<_CSingleSpecialCasedSupport, _CSpecializedTupleSupport_vtab> tuple;
};
inline Shared gShared;

inline int ImportShared() {
  Shared& s = gShared;
  if (s.support.Bind(kModuleName, "CSpecialCasedTypesSupport") < 0 ||
      s.single.Bind(kModuleName, "_CSingleSpecialCasedSupport") < 0 ||
      s.type_var.Bind(kModuleName, "_CTypeVarSupport") < 0 ||
      s.named_tuple_defn.Bind(kModuleName, "CNamedTupleDefn") < 0 ||
      s.named_tuple.Bind(kModuleName, "_CNamedTupleSupport") < 0 ||
      s.enum_support.Bind(kModuleName, "_CEnumSupport") < 0) {
    return -1;
  }
  return s.tuple.Bind(kModuleName, "_CSpecializedTupleSupport");
}

}  // namespace deducespecialcases
