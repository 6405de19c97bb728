// pysource.deducetyping: the typing module's constructs in inference.  The typing
// support's fields, construction and method table are in place.  Until its
// operations are built, the tests that the iterators and the name lookup ask answer
// "no typing construct" (false, None, the set left as it is); the others raise
// NotImplementedError naming themselves.
#include "pysource/deducetyping.h"

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"

namespace deducetyping {

extern PyTypeObject gTypingGenericSupportType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// "No typing construct": what the unbuilt tests answer.
template <class R, class... A>
R NoConstruct(Self*, A...) {
  if constexpr (std::is_pointer_v<R>) {
    return Py_NewRef(Py_None);
  } else {
    return 0;
  }
}

template <class R, class... A>
constexpr auto NoConstructOf(R (*)(Self*, A...)) -> R (*)(Self*, A...) {
  return &NoConstruct<R, A...>;
}

#define TG_NONE(member) .member = NoConstructOf(decltype(CTypingGenericSupport_vtab::member){})

#define TG_STUB(member) \
  EXTKIT_STUB_SLOT(CTypingGenericSupport_vtab, "CTypingGenericSupport", member)
CTypingGenericSupport_vtab gVtab = {
    .base = {},
    TG_NONE(IsTypingGenericName),
    TG_NONE(IsTypingPyiDummyVariable),
    TG_STUB(SplitHintNameFromPossibleSubscripts),
    TG_STUB(_AddTypeVarNamesFromTypeExpr),
    TG_NONE(IsTypeVar),
    TG_NONE(_IsSingleTypeVar),
    TG_STUB(GetTypeVarInfo),
    TG_STUB(ResolveUnboundTypeVar),
    TG_NONE(DoesSingleAllowAnything),
    TG_NONE(IsAny),
    TG_NONE(IsSpecializedTupleInstanceSingle),
    TG_NONE(IsSingleResolvedAny),
    TG_NONE(GetSpecialFormName),
    TG_NONE(IsAnything),
    TG_NONE(RemoveRedundantSingles),
    TG_STUB(_FindAllClsOrDefSingles),
    TG_STUB(_AreAllSubscriptsUnboundTypeVars),
    TG_STUB(_PrefixSingleExpr),
    TG_STUB(_PrefixSubscripts),
    TG_STUB(_PrefixSubExprList),
    TG_NONE(ResolveTypingGetItem),
    TG_STUB(_ResolveGetItemForSpecialForm),
    TG_NONE(IsSpecialFormHintSingle),
    TG_NONE(IsSpecialForm),
    TG_NONE(IsSpecialFormReturnsName),
    TG_NONE(IsSpecialFormName),
    TG_STUB(_IsSpecialFormLocName),
    TG_STUB(_ResolveEachSubscript),
    TG_NONE(ExpandSpecialForm),
    TG_STUB(GetSpecialFormInfo),
    TG_NONE(GetSingleForSpecialFormName),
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

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

placememo::PlaceMemoClass gLocCache;
PyTypeObject* gInfoCacheType = nullptr;

constexpr const char* kSpecialFormNames[] = {
    "Optional", "Union", "Literal", "Callable", "Tuple", "Type",  "ClassVar",
    "Any",      "TypeVar", "Self", "Protocol", "Generic", "Final", "Annotated"};


int Support_Init(Self* self, PyObject* engine, PyObject* ana_mgr) {
  PyObject* a[] = {engine, ana_mgr};
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  Ref loc_cache(extkit::TypedAttr(a[0], "_fLocCache", gLocCache.type, "CPlaceMemo"));
  if (!loc_cache) return -1;
  extkit::SetField(self->_fLocCache, loc_cache.get());
  if (!extkit::CheckInstanceArg(a[0], deduceengine::gShared.engine.type, "engine", true)) {
    return -1;
  }
  extkit::SetField(self->_fEngine, a[0]);
  Ref factory(PyObject_GetAttrString(a[1], "fAnalysisFactory"));
  if (!factory) return -1;
  extkit::SetField(self->_fAnalysisFactory, factory.get());
  Ref info_cache(extkit::TypedAttr(a[1], "fInfoCache", gInfoCacheType, "CInfoCache"));
  if (!info_cache) return -1;
  extkit::SetField(self->_fInfoCache, info_cache.get());
  Ref builtins(PyFrozenSet_New(nullptr));
  if (!builtins) return -1;
  extkit::SetField(self->_fBuiltinNames, builtins.get());
  Ref names(PySet_New(nullptr));
  if (!names) return -1;
  for (const char* n : kSpecialFormNames) {
    Ref name(PyUnicode_FromString(n));
    if (!name || PySet_Add(names.get(), name.get()) < 0) return -1;
  }
  extkit::SetField(self->_fSpecialFormNames, names.get());
  Ref cache(deducectx::NewContextAwareCache("ClassDetailsCache", 20000));
  if (!cache) return -1;
  extkit::SetField(self->_fClassDetailsCache, cache.get());
  return 0;
}

using SupportInit = extkit::Method<Support_Init, "__init__", extkit::AsNone,
                                   extkit::Arg<"engine">, extkit::Arg<"ana_mgr">>;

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
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CTypingGenericSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "What inference knows of the typing module's special forms and type variables.";
  if (extkit::PublishType(m, &t, &gVtab) < 0 || deduceengine::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || gLocCache.Bind(placememo::kModuleName, "CPlaceMemo") < 0) {
    return -1;
  }
  gInfoCacheType =
      extkit::ImportType(scoperec::kModuleName, "CInfoCache", sizeof(scoperec::CInfoCache));
  return gInfoCacheType ? 0 : -1;
}

}  // namespace

PyTypeObject gTypingGenericSupportType = extkit::StaticType(
    "pysource.deducetyping.CTypingGenericSupport", sizeof(CTypingGenericSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducetyping

EXTKIT_MODULE(deducetyping, "pysource.deducetyping", deducetyping::Body)
