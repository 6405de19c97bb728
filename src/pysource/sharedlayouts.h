// What the scope facts modules bind from the foundation modules at load: the class
// layouts, each checked against the layout its module's header declares with its
// C-level method table taken where it has one, and the whole variable table of
// symrec.  One copy per module.
#pragma once

#include <initializer_list>

#include "extkit/classes.h"
#include "pysource/_quickget.h"
#include "pysource/octetbuf.h"
#include "pysource/placememo.h"
#include "pysource/recencydict.h"
#include "pysource/srccodetools.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "zirkbase/destroyable.h"

namespace sharedlayouts {

struct Bound {
  octetbuf::WritableOctetBufClass writable_buf;
  octetbuf::EncodedOctetBufReaderClass encoded_reader;
  recencydict::RecencyDictItemClass recency_item;
  recencydict::RecencyDictIterClass recency_iter;
  recencydict::RecencyDictClass recency_dict;
  symrec::SingleResolvedInfoClass single_resolved;
  symrec::FullyScopedNameClass fully_scoped_name;
  extkit::ImportedPlainClass<symrec::CUnpackedClassInfo> unpacked_class_info;
  extkit::ImportedPlainClass<symrec::CDefInfo> def_info;
  extkit::ImportedClass<symrec::CKindFilter, symrec::CKindFilter_vtab> kind_filter;
  extkit::ImportedPlainClass<symrec::_CBuiltinTypeNames> builtin_type_names;
  extkit::ImportedClass<symrec::_CExprOps, symrec::_CExprOps_vtab> expr_ops;
  extkit::ImportedPlainClass<symrec::CUnpackedDeclTypeParam> unpacked_decl_type_param;
  extkit::ImportedClass<symrec::_CPackedOps, symrec::_CPackedOps_vtab> packed_ops;
  placememo::PlaceMemoClass place_memo;
};
inline Bound gBound;

// The storage of each variable symrec exports, under the variable's name.
struct SymrecVariables {
#define SHAREDLAYOUTS_OBJECT(name) PyObject** name = nullptr;
#define SHAREDLAYOUTS_SSIZE(name) Py_ssize_t* name = nullptr;
#define SHAREDLAYOUTS_KIND(name) char* name = nullptr;
  SYMREC_OBJECT_VARIABLES(SHAREDLAYOUTS_OBJECT)
  SYMREC_SSIZE_VARIABLES(SHAREDLAYOUTS_SSIZE)
  SYMREC_KIND_VARIABLES(SHAREDLAYOUTS_KIND)
#undef SHAREDLAYOUTS_OBJECT
#undef SHAREDLAYOUTS_SSIZE
#undef SHAREDLAYOUTS_KIND
  symrec::_CBuiltinTypeNames** builtintypenames = nullptr;
  symrec::_CExprOps** exprops = nullptr;
  symrec::_CPackedOps** packedops = nullptr;
  symrec::_CScopeNameOps** scopenameops = nullptr;
};
inline SymrecVariables gSymrec;

// Binds, module by module: textkit, octetbuf, _quickget, zirkbase.destroyable,
// srccodetools, symrec (with its shared entries), placememo.
inline int ImportFoundation() {
  Bound& b = gBound;
  const char* sm = symrec::kModuleName;
  if (textkit::ImportShared() < 0 ||
      octetbuf::ImportClasses(b.writable_buf, b.encoded_reader) < 0 ||
      quickget::ImportShared() < 0 || destroyable::ImportShared() < 0 ||
      srccodetools::ImportShared() < 0 ||
      b.single_resolved.Bind(sm, "CSingleResolvedInfo") < 0 || symrec::ImportShared() < 0 ||
      b.fully_scoped_name.Bind(sm, "CFullyScopedName") < 0 ||
      b.unpacked_class_info.Bind(sm, "CUnpackedClassInfo") < 0 ||
      b.def_info.Bind(sm, "CDefInfo") < 0 || b.kind_filter.Bind(sm, "CKindFilter") < 0 ||
      b.builtin_type_names.Bind(sm, "_CBuiltinTypeNames") < 0 ||
      b.expr_ops.Bind(sm, "_CExprOps") < 0 ||
      b.unpacked_decl_type_param.Bind(sm, "CUnpackedDeclTypeParam") < 0 ||
      b.packed_ops.Bind(sm, "_CPackedOps") < 0) {
    return -1;
  }
  return b.place_memo.Bind(placememo::kModuleName, "CPlaceMemo");
}

// ImportFoundation, and recencydict after it.
inline int ImportAll() {
  Bound& b = gBound;
  if (ImportFoundation() < 0) return -1;
  return recencydict::ImportClasses(b.recency_dict, b.recency_item, b.recency_iter);
}

// Binds gSymrec, in symrec's published order.
inline int ImportSymrecVariables() {
  const char* sm = symrec::kModuleName;
  SymrecVariables& v = gSymrec;
#define SHAREDLAYOUTS_IMPORT(name) \
  if (extkit::Import(sm, symrec::k##name, v.name) < 0) return -1;
  SYMREC_OBJECT_VARIABLES(SHAREDLAYOUTS_IMPORT)
  SYMREC_SSIZE_VARIABLES(SHAREDLAYOUTS_IMPORT)
  SYMREC_KIND_VARIABLES(SHAREDLAYOUTS_IMPORT)
  SHAREDLAYOUTS_IMPORT(builtintypenames)
  SHAREDLAYOUTS_IMPORT(exprops)
  SHAREDLAYOUTS_IMPORT(packedops)
  SHAREDLAYOUTS_IMPORT(scopenameops)
#undef SHAREDLAYOUTS_IMPORT
  return 0;
}

// A new kind filter of symrec admitting the entries of the given kind prefixes (each
// a bound symrec variable); null with an exception set.
inline PyObject* KindFilter(std::initializer_list<PyObject*> prefixes) {
  extkit::Ref args(PyTuple_New(static_cast<Py_ssize_t>(prefixes.size())));
  if (!args) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* p : prefixes) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(p));
  return PyObject_Call(reinterpret_cast<PyObject*>(gBound.kind_filter.type), args.get(), nullptr);
}

}  // namespace sharedlayouts
