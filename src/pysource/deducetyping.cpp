// pysource.deducetyping: the typing module's constructs in inference.  The typing
// support's fields, construction and method table are in place.  Until its
// operations are built, the tests that the iterators and the name lookup ask answer
// "no typing construct" (false, None, the set left as it is), and the steps the
// engine's hints call answer "nothing known" (no unbound values, no subscripts, no
// special-form name, subscripts read as written); the others raise NotImplementedError naming themselves.  The builtin names follow the analysed
// interpreter's configuration each time import resolution changes.
#include "pysource/deducetyping.h"

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deducetyping {

extern PyTypeObject gTypingGenericSupportType;
extern PyTypeObject gTypeVarInfoType;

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

// The placeholders of the type-variable and subscript steps the engine's hints and
// aliases call: an unbound type variable allows nothing known, no subscript resolves,
// and a type expression names no type variable.
PyObject* NoUnboundValues(Self*, PyObject*, PyObject*, PyObject*) { return PySet_New(nullptr); }
PyObject* NoSubscripts(Self*, PyObject*, PyObject*, int, PyObject*, const MaxCountArgs*) {
  return PyList_New(0);
}

// Until subscripts are rewritten for the scope they are read in, each subscript text is
// taken to read the same there: the text is the answer.
PyObject* SubscriptsAsWritten(Self*, PyObject* trailer, PyObject*, PyObject*,
                              const PrefixSubscriptsArgs*) {
  return Py_NewRef(trailer);
}

using PrefixSubscriptsForm = extkit::Method<
    SubscriptsAsWritten, "_PrefixSubscripts", extkit::AsObject<>, extkit::Arg<"trailer">,
    extkit::Arg<"to_scope">, extkit::Arg<"ctx">,
    extkit::Record<PrefixSubscriptsArgs,
                   extkit::Field<"from_scope", &PrefixSubscriptsArgs::from_scope>,
                   extkit::Field<"in_literal", &PrefixSubscriptsArgs::in_literal, extkit::Truth>>>;

#define TG_NONE(member) .member = NoConstructOf(decltype(CTypingGenericSupport_vtab::member){})

#define TG_STUB(member) \
  EXTKIT_STUB_SLOT(CTypingGenericSupport_vtab, "CTypingGenericSupport", member)
CTypingGenericSupport_vtab gVtab = {
    .base = {},
    TG_NONE(IsTypingGenericName),
    TG_NONE(IsTypingPyiDummyVariable),
    TG_STUB(SplitHintNameFromPossibleSubscripts),
    TG_NONE(_AddTypeVarNamesFromTypeExpr),
    TG_NONE(IsTypeVar),
    TG_NONE(_IsSingleTypeVar),
    TG_STUB(GetTypeVarInfo),
    .ResolveUnboundTypeVar = NoUnboundValues,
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
    ._PrefixSubscripts = PrefixSubscriptsForm::Entry,
    TG_STUB(_PrefixSubExprList),
    TG_NONE(ResolveTypingGetItem),
    TG_STUB(_ResolveGetItemForSpecialForm),
    TG_NONE(IsSpecialFormHintSingle),
    TG_NONE(IsSpecialForm),
    TG_NONE(IsSpecialFormReturnsName),
    TG_NONE(IsSpecialFormName),
    TG_STUB(_IsSpecialFormLocName),
    ._ResolveEachSubscript = NoSubscripts,
    TG_NONE(ExpandSpecialForm),
    TG_STUB(GetSpecialFormInfo),
    TG_NONE(GetSingleForSpecialFormName),
    TG_STUB(_GetTypeVarCanstructorGeneratedHintArgs),
    TG_STUB(_GetNameFromTypeVarConstructorHint),
    TG_NONE(GetResolvedForTypingPrimitiveCall),
    ._FindNextUnionVbar = nullptr,      // set with the Python forms below
    .SplitPossibleVbarUnion = nullptr,
    TG_STUB(SpecialFormScope),
    TG_STUB(GetTypeOfResolved),
    TG_NONE(_GetLiteralHintForSingle),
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
PyObject* gManagerModule = nullptr;  // the environment's manager module

// The handler of the factory's "import-resolution-changed": takes the builtin names of
// the current manager's interpreter configuration.  The signal's arguments are
// ignored.
int OnImportResolutionChanged(Self* self, extkit::Items) {
  Ref mgr(PyObject_CallMethod(gManagerModule, "GetAnalysisMgr", nullptr));
  if (!mgr) return -1;
  Ref config(PyObject_GetAttrString(mgr.get(), "fPyConfig"));
  if (!config) return -1;
  Ref names(PyObject_GetAttrString(config.get(), "builtins_set"));
  if (!names) return -1;
  if (names.get() != Py_None && !PyFrozenSet_CheckExact(names.get())) {
    extkit::RaiseExpected("frozenset", names.get());
    return -1;
  }
  extkit::SetField(self->_fBuiltinNames, names.get());
  return 0;
}

PyMethodDef gHandlerDef =
    extkit::Method<OnImportResolutionChanged, "on_import_resolution_changed", extkit::AsNone,
                   extkit::Rest<"args">>::Def();

// Destroys the class details cache; the handler is disconnected by then.
int Support_destroy_impl(Self* self) {
  Ref r(PyObject_CallMethod(self->_fClassDetailsCache, "destroy", nullptr));
  return r ? 0 : -1;
}

using SupportDestroyImpl = extkit::Method<Support_destroy_impl, "_destroy_impl", extkit::AsNone>;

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
  PyObject* me = reinterpret_cast<PyObject*>(self);
  Ref handler(PyCFunction_New(&gHandlerDef, me));
  if (!handler) return -1;
  Ref record(PyObject_CallMethod(self->_fAnalysisFactory, "connect_while_alive", "sOO",
                                 "import-resolution-changed", handler.get(), me));
  return record ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Union splitting: hint texts use "|" both for unions and for the index suffixes of
// scope names ("name|3|"), so a bar splits only outside brackets and strings and when
// it does not open such a suffix.

symrec::NonNestedFind_fn* gNonNestedFind = nullptr;
symrec::FindEndOfPossibleIndexSuffix_fn* gFindEndOfIndexSuffix = nullptr;
PyObject* gBarStr = nullptr;

const CTypingGenericSupport_vtab* Ops(Self* self) {
  return reinterpret_cast<const CTypingGenericSupport_vtab*>(self->base.vtab);
}

Py_ssize_t FindNextUnionVbar(Self*, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  while (start < end) {
    symrec::NonNestedFindArgs where;
    where.n = 2;
    where.start = start;
    where.end = end;
    const Py_ssize_t bar = gNonNestedFind(text, gBarStr, &where);
    if (bar < 0) return bar;
    const Py_ssize_t after = gFindEndOfIndexSuffix(text, bar, end);
    if (after == -2) return -2;
    if (after < 0) return bar;
    start = after;  // past the suffix's closing bar
  }
  return -1;
}

PyObject* SplitPossibleVbarUnion(Self* self, PyObject* text, const SplitVbarArgs* opt) {
  static const SplitVbarArgs kDefaults;
  const SplitVbarArgs& a = opt ? *opt : kDefaults;
  const Py_ssize_t length = PyObject_Length(text);
  if (length < 0) return nullptr;
  Py_ssize_t start = textkit::AdjustPosArg(a.start, length);
  const Py_ssize_t end = textkit::AdjustPosArg(a.end, length);
  Ref parts = Ref::borrow(Py_None);
  while (start < end) {
    Py_ssize_t bar = Ops(self)->_FindNextUnionVbar(self, text, start, end);
    if (bar == -2) return nullptr;
    if (bar == -1) {
      if (parts.get() == Py_None) break;
      bar = end;
    }
    Ref part(PyUnicode_Substring(text, start, bar));
    if (part && a.strip) part.reset(PyObject_CallMethod(part.get(), "strip", nullptr));
    if (!part) return nullptr;
    if (PyUnicode_GET_LENGTH(part.get()) > 0) {
      if (parts.get() == Py_None) {
        parts.reset(PyList_New(0));
        if (!parts) return nullptr;
      }
      if (PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    start = bar + 1;
  }
  return parts.release();
}

using StrOrNoneArg = extkit::Exact<&PyUnicode_Type, true>;
using FindNextUnionVbarForm =
    extkit::Overridable<FindNextUnionVbar, "_FindNextUnionVbar", extkit::AsInt<Py_ssize_t>,
                        extkit::Arg<"text", StrOrNoneArg>, extkit::Arg<"start", extkit::Size>,
                        extkit::Arg<"end", extkit::Size>>;
using SplitPossibleVbarUnionForm = extkit::Overridable<
    SplitPossibleVbarUnion, "SplitPossibleVbarUnion", extkit::AsObject<>,
    extkit::Arg<"text", StrOrNoneArg>,
    extkit::Record<SplitVbarArgs, extkit::Field<"start", &SplitVbarArgs::start, extkit::Size>,
                   extkit::Field<"end", &SplitVbarArgs::end, extkit::Size>,
                   extkit::Field<"strip", &SplitVbarArgs::strip, extkit::Truth>>>;

// ---------------------------------------------------------------------------
// The type-variable record.

extkit::ImportedPlainClass<symrec::CFullyScopedName> gFullyScoped;
extkit::ImportedPlainClass<symrec::CSingleResolvedInfo> gSingle;
PyTypeObject* FullyScopedType() { return gFullyScoped.type; }
PyTypeObject* SingleType() { return gSingle.type; }

using InfoAll = extkit::GcFields<&CTypeVarInfo::term, &CTypeVarInfo::single,
                                 &CTypeVarInfo::upper_bound, &CTypeVarInfo::constraint_list,
                                 &CTypeVarInfo::variance, &CTypeVarInfo::default_>;
// The strings hold no references back: only these take part in cycle collection.
using InfoGc = extkit::GcFields<&CTypeVarInfo::term, &CTypeVarInfo::single,
                                &CTypeVarInfo::constraint_list>;

PyObject* Info_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) InfoAll::SetNone(reinterpret_cast<CTypeVarInfo*>(o));
  return o;
}

int Info_Init(CTypeVarInfo* self, PyObject* term, PyObject* single, PyObject* upper_bound,
              PyObject* constraint_list, PyObject* variance, PyObject* dflt) {
  Ref constraints = Ref::borrow(Py_None);
  if (constraint_list != Py_None) {
    constraints.reset(PySequence_List(constraint_list));
    if (!constraints) return -1;
  }
  extkit::SetField(self->term, term);
  extkit::SetField(self->single, single);
  extkit::SetField(self->upper_bound, upper_bound);
  extkit::SetField(self->constraint_list, constraints.get());
  extkit::SetField(self->variance, variance);
  extkit::SetField(self->default_, dflt);
  return 0;
}

using StrOrNone = extkit::Exact<&PyUnicode_Type, true>;
using InfoInit = extkit::Method<
    Info_Init, "__init__", extkit::AsNone,
    extkit::Arg<"term", extkit::InstanceOf<FullyScopedType, true>>,
    extkit::Arg<"single", extkit::InstanceOf<SingleType, true>>,
    extkit::Arg<"upper_bound", StrOrNone>,
    extkit::Arg<"constraint_list", extkit::Exact<&PyList_Type, true>>,
    extkit::Arg<"variance", StrOrNone>, extkit::Arg<"default", StrOrNone>>;

// CTypeVarInfo(term, single[, default=...]).
PyObject* Info_repr(PyObject* o) {
  auto* self = reinterpret_cast<CTypeVarInfo*>(o);
  const char* name = extkit::ShortTypeName(Py_TYPE(o));
  if (self->default_ == Py_None) {
    return PyUnicode_FromFormat("%s(%R, %R)", name, self->term, self->single);
  }
  return PyUnicode_FromFormat("%s(%R, %R, default=%R)", name, self->term, self->single,
                              self->default_);
}

void Info_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  InfoAll::Clear(o);
  Py_TYPE(o)->tp_free(o);
}

#define TV_MEMBER(name) EXTKIT_READONLY_OBJECT(CTypeVarInfo, name)
PyGetSetDef gInfoGetSet[] = {
    TV_MEMBER(term), TV_MEMBER(single), TV_MEMBER(upper_bound), TV_MEMBER(constraint_list),
    TV_MEMBER(variance),
    {"default", ::extkit::GetMemberObject<CTypeVarInfo, &CTypeVarInfo::default_>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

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
    EXTKIT_METHOD_ENTRY("_AddTypeVarNamesFromTypeExpr", extkit::AnswerFunction<extkit::AnswerNone>,
                        nullptr),
    TG_PY(IsTypeVar),
    TG_PY(_IsSingleTypeVar),
    TG_PY(GetTypeVarInfo),
    EXTKIT_METHOD_ENTRY("ResolveUnboundTypeVar", extkit::AnswerFunction<extkit::AnswerEmptySet>,
                        nullptr),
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
    PrefixSubscriptsForm::Def(),
    TG_PY(_PrefixSubExprList),
    TG_PY(ResolveTypingGetItem),
    TG_PY(_ResolveGetItemForSpecialForm),
    TG_PY(IsSpecialFormHintSingle),
    TG_PY(IsSpecialForm),
    TG_PY(IsSpecialFormReturnsName),
    TG_PY(IsSpecialFormName),
    TG_PY(_IsSpecialFormLocName),
    EXTKIT_METHOD_ENTRY("_ResolveEachSubscript", extkit::AnswerFunction<extkit::AnswerEmptyList>,
                        nullptr),
    TG_PY(ExpandSpecialForm),
    TG_PY(GetSpecialFormInfo),
    TG_PY(GetSingleForSpecialFormName),
    TG_PY(_GetTypeVarCanstructorGeneratedHintArgs),
    TG_PY(_GetNameFromTypeVarConstructorHint),
    EXTKIT_METHOD_ENTRY("GetResolvedForTypingPrimitiveCall",
                        extkit::AnswerFunction<extkit::AnswerNone>, nullptr),
    FindNextUnionVbarForm::Def(),
    SplitPossibleVbarUnionForm::Def(),
    TG_PY(SpecialFormScope),
    TG_PY(GetTypeOfResolved),
    TG_PY(_GetLiteralHintForSingle),
    TG_PY(SubstituteBoundTypeVars),
    TG_PY(AppendSubTermsToExpr),
    EXTKIT_METHOD_ENTRY("GetSpecialFormCanonicalName", extkit::AnswerFunction<extkit::AnswerNone>,
                        nullptr),
    SupportDestroyImpl::Def(),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  PyTypeObject& info = gTypeVarInfoType;
  info.tp_new = Info_new;
  info.tp_init = InfoInit::Init<"CTypeVarInfo">;
  info.tp_traverse = InfoGc::Traverse;
  info.tp_clear = InfoGc::Clear;
  info.tp_dealloc = Info_dealloc;
  info.tp_repr = Info_repr;
  info.tp_getset = gInfoGetSet;
  info.tp_doc = "The declaration of a type variable: its bound, constraints and default.";
  if (extkit::PublishType(m, &info, nullptr) < 0) return -1;
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  gVtab._FindNextUnionVbar = FindNextUnionVbarForm::Entry;
  gVtab.SplitPossibleVbarUnion = SplitPossibleVbarUnionForm::Entry;
  gBarStr = PyUnicode_InternFromString("|");
  if (!gBarStr ||
      extkit::Import(symrec::kModuleName, symrec::kNonNestedFind, gNonNestedFind) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kFindEndOfPossibleIndexSuffix,
                     gFindEndOfIndexSuffix) < 0) {
    return -1;
  }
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
  if (!gInfoCacheType ||
      gFullyScoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0 ||
      gSingle.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0) {
    return -1;
  }
  Py_XSETREF(gManagerModule, PyImport_ImportModule("pysource.manager"));
  return gManagerModule ? 0 : -1;
}

}  // namespace

PyTypeObject gTypeVarInfoType = extkit::StaticType(
    "pysource.deducetyping.CTypeVarInfo", sizeof(CTypeVarInfo),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gTypingGenericSupportType = extkit::StaticType(
    "pysource.deducetyping.CTypingGenericSupport", sizeof(CTypingGenericSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducetyping

EXTKIT_MODULE(deducetyping, "pysource.deducetyping", deducetyping::Body)
