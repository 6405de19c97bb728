// pysource.deducetyping: the typing module's constructs in inference.  The typing
// support's fields and method table are in place; its construction and operations
// are not built yet and raise NotImplementedError naming themselves.
#include "pysource/deducetyping.h"

#include "extkit/gcfields.h"
#include "extkit/module.h"
#include "extkit/stubs.h"

namespace deducetyping {

extern PyTypeObject gTypingGenericSupportType;

namespace {

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

#define TG_STUB(member) \
  EXTKIT_STUB_SLOT(CTypingGenericSupport_vtab, "CTypingGenericSupport", member)
CTypingGenericSupport_vtab gVtab = {
    .base = {},
    TG_STUB(IsTypingGenericName),
    TG_STUB(IsTypingPyiDummyVariable),
    TG_STUB(SplitHintNameFromPossibleSubscripts),
    TG_STUB(_AddTypeVarNamesFromTypeExpr),
    TG_STUB(IsTypeVar),
    TG_STUB(_IsSingleTypeVar),
    TG_STUB(GetTypeVarInfo),
    TG_STUB(ResolveUnboundTypeVar),
    TG_STUB(DoesSingleAllowAnything),
    TG_STUB(IsAny),
    TG_STUB(IsSpecializedTupleInstanceSingle),
    TG_STUB(IsSingleResolvedAny),
    TG_STUB(GetSpecialFormName),
    TG_STUB(IsAnything),
    TG_STUB(RemoveRedundantSingles),
    TG_STUB(_FindAllClsOrDefSingles),
    TG_STUB(_AreAllSubscriptsUnboundTypeVars),
    TG_STUB(_PrefixSingleExpr),
    TG_STUB(_PrefixSubscripts),
    TG_STUB(_PrefixSubExprList),
    TG_STUB(ResolveTypingGetItem),
    TG_STUB(_ResolveGetItemForSpecialForm),
    TG_STUB(IsSpecialFormHintSingle),
    TG_STUB(IsSpecialForm),
    TG_STUB(IsSpecialFormReturnsName),
    TG_STUB(IsSpecialFormName),
    TG_STUB(_IsSpecialFormLocName),
    TG_STUB(_ResolveEachSubscript),
    TG_STUB(ExpandSpecialForm),
    TG_STUB(GetSpecialFormInfo),
    TG_STUB(GetSingleForSpecialFormName),
    TG_STUB(_GetTypeVarCanstructorGeneratedHintArgs),
    TG_STUB(_GetNameFromTypeVarConstructorHint),
    TG_STUB(GetResolvedForTypingPrimitiveCall),
    TG_STUB(_FindNextUnionVbar),
    TG_STUB(SplitPossibleVbarUnion),
    TG_STUB(SpecialFormScope),
    TG_STUB(GetTypeOfResolved),
    TG_STUB(_GetLiteralHintForSingle),
    TG_STUB(SubstituteBoundTypeVars),
    TG_STUB(AppendSubTermsToExpr),
};

using Fields = destroyable::DerivedFields<
    &gTypingGenericSupportType, &CTypingGenericSupport::_fLocCache,
    &CTypingGenericSupport::_fEngine, &CTypingGenericSupport::_fAnalysisFactory,
    &CTypingGenericSupport::_fInfoCache, &CTypingGenericSupport::_fBuiltinNames,
    &CTypingGenericSupport::_fSpecialFormNames, &CTypingGenericSupport::_fClassDetailsCache>;

#define TG_MEMBER(name) EXTKIT_READONLY_OBJECT(CTypingGenericSupport, name)
PyGetSetDef gGetSet[] = {
    TG_MEMBER(_fLocCache),        TG_MEMBER(_fEngine),           TG_MEMBER(_fAnalysisFactory),
    TG_MEMBER(_fInfoCache),       TG_MEMBER(_fBuiltinNames),     TG_MEMBER(_fSpecialFormNames),
    TG_MEMBER(_fClassDetailsCache), {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define TG_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CTypingGenericSupport." #name>, nullptr)
PyMethodDef gMethods[] = {
    TG_PY(IsTypingGenericName),
    TG_PY(IsTypingPyiDummyVariable),
    TG_PY(SplitHintNameFromPossibleSubscripts),
    TG_PY(_AddTypeVarNamesFromTypeExpr),
    TG_PY(IsTypeVar),
    TG_PY(_IsSingleTypeVar),
    TG_PY(GetTypeVarInfo),
    TG_PY(ResolveUnboundTypeVar),
    TG_PY(DoesSingleAllowAnything),
    TG_PY(IsAny),
    TG_PY(IsSpecializedTupleInstanceSingle),
    TG_PY(IsSingleResolvedAny),
    TG_PY(GetSpecialFormName),
    TG_PY(IsAnything),
    TG_PY(RemoveRedundantSingles),
    TG_PY(_FindAllClsOrDefSingles),
    TG_PY(_AreAllSubscriptsUnboundTypeVars),
    TG_PY(_PrefixSingleExpr),
    TG_PY(_PrefixSubscripts),
    TG_PY(_PrefixSubExprList),
    TG_PY(ResolveTypingGetItem),
    TG_PY(_ResolveGetItemForSpecialForm),
    TG_PY(IsSpecialFormHintSingle),
    TG_PY(IsSpecialForm),
    TG_PY(IsSpecialFormReturnsName),
    TG_PY(IsSpecialFormName),
    TG_PY(_IsSpecialFormLocName),
    TG_PY(_ResolveEachSubscript),
    TG_PY(ExpandSpecialForm),
    TG_PY(GetSpecialFormInfo),
    TG_PY(GetSingleForSpecialFormName),
    TG_PY(_GetTypeVarCanstructorGeneratedHintArgs),
    TG_PY(_GetNameFromTypeVarConstructorHint),
    TG_PY(GetResolvedForTypingPrimitiveCall),
    TG_PY(_FindNextUnionVbar),
    TG_PY(SplitPossibleVbarUnion),
    TG_PY(SpecialFormScope),
    TG_PY(GetTypeOfResolved),
    TG_PY(_GetLiteralHintForSingle),
    TG_PY(SubstituteBoundTypeVars),
    TG_PY(AppendSubTermsToExpr),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gTypingGenericSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = extkit::NotYetNew;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "What inference knows of the typing module's special forms and type variables.";
  return extkit::PublishType(m, &t, &gVtab);
}

}  // namespace

PyTypeObject gTypingGenericSupportType = extkit::StaticType(
    "pysource.deducetyping.CTypingGenericSupport", sizeof(CTypingGenericSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducetyping

EXTKIT_MODULE(deducetyping, "pysource.deducetyping", deducetyping::Body)
