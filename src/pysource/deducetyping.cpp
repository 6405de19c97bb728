// pysource.deducetyping: the typing module's constructs in inference.  The typing
// support's fields, construction and method table are in place: every slot but the
// three table-only ones is also a Python method, and a Python subclass's redefinition
// runs when the slot is called through the table.  With them are the search for
// the records of a class or def in every file that defines it and the classes of the
// values of a resolved set.  Until its other operations are built, the tests that the
// iterators, the name lookup and the details store ask answer "no typing construct"
// (false, None, the set left as it is, a hint substituting nothing, an expression's
// text as written), and the steps the engine's hints call answer "nothing known" (no
// unbound values, no subscripts, no special-form name, subscripts read as written);
// the others raise NotImplementedError naming themselves.  The builtin names follow
// the analysed interpreter's configuration each time import resolution changes.
#include "pysource/deducetyping.h"

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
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

// The table: its base is copied and the forms' entries set when the module loads.
CTypingGenericSupport_vtab gVtab = {};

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

// Destroys the class details cache (none when construction stopped before making
// it); the handler is disconnected by then.
int Support_destroy_impl(Self* self) {
  if (self->_fClassDetailsCache == Py_None) return 0;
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

// ---------------------------------------------------------------------------
// The records of a class or def in every file that defines it, and the classes of
// the values of a resolved set.  Special forms are asked of the special-form slots,
// which answer "none" until those are built.

struct Bound {
  symrec::SplitScopeNameFromSuffixes_fn* split_suffixes = nullptr;
  symrec::FullyScopedForScopeName_fn* fully_scoped_for = nullptr;
  symrec::SpecializeScopeName_fn* specialize_scope_name = nullptr;
  symrec::SpecializeInfoBytes_fn* specialize_info_bytes = nullptr;
  symrec::SingleResolvedInfo_fn* single_resolved = nullptr;
  symrec::CreateSingleResolvedForClass_fn* class_single = nullptr;
  PyObject* class_or_def_only = nullptr;  // kind filter: class, function, method, unbound
  PyObject* lsqb = nullptr;               // "["
};
Bound gBound;

int BindFindServices() {
  Bound& b = gBound;
  const char* sm = symrec::kModuleName;
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      deduceiterators::ImportShared() < 0 ||
      extkit::Import(sm, symrec::kSplitScopeNameFromSuffixes, b.split_suffixes) < 0 ||
      extkit::Import(sm, symrec::kFullyScopedForScopeName, b.fully_scoped_for) < 0 ||
      extkit::Import(sm, symrec::kSpecializeScopeName, b.specialize_scope_name) < 0 ||
      extkit::Import(sm, symrec::kSpecializeInfoBytes, b.specialize_info_bytes) < 0 ||
      extkit::Import(sm, symrec::kSingleResolvedInfo, b.single_resolved) < 0 ||
      extkit::Import(sm, symrec::kCreateSingleResolvedForClass, b.class_single) < 0) {
    return -1;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  b.class_or_def_only = sharedlayouts::KindFilter(
      {*v.kClassPrefix, *v.kFunctionPrefix, *v.kMethodPrefix, *v.kUnboundMethodPrefix});
  b.lsqb = PyUnicode_InternFromString("[");
  return b.class_or_def_only && b.lsqb ? 0 : -1;
}

const deduceengine::CDeduceEngine_vtab* EngineMethods(deduceengine::CDeduceEngine* engine) {
  return reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
}

// The record as a method: the same definition's info bytes under the method prefix.
PyObject* AsMethodRecord(symrec::CSingleResolvedInfo* x) {
  const Py_ssize_t skip = *sharedlayouts::gSymrec.kPrefixLen;
  PyObject* prefix = *sharedlayouts::gSymrec.kMethodPrefix;
  if (PyBytes_GET_SIZE(x->ibytes) < skip) {
    PyErr_SetString(PyExc_ValueError, "info bytes shorter than their prefix");
    return nullptr;
  }
  Ref ibytes(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(prefix) +
                                                    PyBytes_GET_SIZE(x->ibytes) - skip));
  if (!ibytes) return nullptr;
  char* out = PyBytes_AS_STRING(ibytes.get());
  memcpy(out, PyBytes_AS_STRING(prefix), PyBytes_GET_SIZE(prefix));
  memcpy(out + PyBytes_GET_SIZE(prefix), PyBytes_AS_STRING(x->ibytes) + skip,
         PyBytes_GET_SIZE(x->ibytes) - skip);
  return reinterpret_cast<PyObject*>(x->vtab->Replace(x, ibytes.get(), nullptr));
}

PyObject* FindAllClsOrDefSingles(Self* self, PyObject* scope_obj, char kind, PyObject* ctx,
                                 const AbortOnClassArgs* opt) {
  const bool abort_on_class = extkit::OptGiven(opt, 0) && opt->abort_on_class;
  if (!symrec::gShared.scope.IsInstance(scope_obj)) {
    extkit::RaiseNoneAttributeOrExpected(scope_obj, "loc", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  Ref hold = Ref::borrow(scope_obj);
  PyObject* loc = scope->loc;
  PyObject* name = scope->name;
  // Special forms count as classes.
  const int special = Ops(self)->IsSpecialFormName(self, scope_obj);
  if (special == -2) return nullptr;
  if (special) {
    if (abort_on_class) return PyList_New(0);
    Ref single(Ops(self)->GetSingleForSpecialFormName(self, name, 0, ctx, nullptr));
    if (!single) return nullptr;
    Ref one(PyList_New(1));
    if (one) PyList_SET_ITEM(one.get(), 0, single.release());
    return one.release();
  }
  // A specialized name is matched without its subscripts; each record found is
  // specialized again with the name, and its scope with the specialized parent.
  const int specialized = PySequence_Contains(name, gBound.lsqb);
  if (specialized < 0) return nullptr;
  Ref match = Ref::borrow(name);
  Ref parent = Ref::borrow(Py_None);
  if (specialized) {
    match.reset(symrec::gShared.RemoveAllScopeNameSubscripts(name));
    if (!match) return nullptr;
    parent.reset(symrec::gShared.ParentScopeName(name));
    if (!parent) return nullptr;
    if (parent.get() != Py_None) {
      const int parent_specialized = PySequence_Contains(parent.get(), gBound.lsqb);
      if (parent_specialized < 0) return nullptr;
      if (!parent_specialized) parent = Ref::borrow(Py_None);
    }
  }
  Ref split(gBound.split_suffixes(match.get()));
  if (!split) return nullptr;
  Ref parts[3];
  if (!extkit::UnpackExactly(split.get(), 3, parts)) return nullptr;
  Ref term(reinterpret_cast<PyObject*>(gBound.fully_scoped_for(loc, parts[0].get())));
  if (!term) return nullptr;
  if (!gLocCache.IsInstance(self->_fLocCache)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, "GetPrimaryLocation", "CPlaceMemo");
    return nullptr;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  Ref primary_loc(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, loc));
  if (!primary_loc) return nullptr;
  if (!deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fEngine, "LookupName", "CDeduceEngine");
    return nullptr;
  }
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  Ref hold_engine = Ref::borrow(self->_fEngine);
  deduceengine::LookupNameArgs lookup_opt;
  lookup_opt.n = 1;
  lookup_opt.ctx = ctx;
  Ref results(EngineMethods(engine)->LookupName(engine, term.get(), &lookup_opt));
  if (!results) return nullptr;
  deduceengine::SingleIterFromLookupResultsArgs iter_opt;
  iter_opt.n = 2;
  iter_opt.kind_filter = gBound.class_or_def_only;
  iter_opt.ctx = ctx;
  Ref iter(EngineMethods(engine)->SingleIterFromLookupResults(engine, results.get(), &iter_opt));
  if (!iter) return nullptr;

  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char class_kind = *v.kClassKind;
  const char method_kind = *v.kMethodKind;
  const char unbound_kind = *v.kUnboundMethodKind;
  const bool respecialize = specialized && (kind == *v.kFunctionKind || kind == method_kind ||
                                            kind == unbound_kind || kind == class_kind);
  symrec::DefinedNameMatchesArgs exact;  // neither subscripts nor indices ignored
  Ref primary, at_loc;
  Ref others(PyList_New(0));
  if (!others) return nullptr;
  bool aborted = false;
  auto visit = [&](PyObject* found) -> int {
    auto* x = reinterpret_cast<symrec::CSingleResolvedInfo*>(found);
    Ref record = Ref::borrow(found);
    if (abort_on_class && x->kind == class_kind) {
      const int same = x->vtab->DefinedNameMatches(x, match.get(), &exact);
      if (same == -2) return -1;
      if (same) {
        aborted = true;
        return 0;
      }
    }
    if (kind == method_kind && x->kind == unbound_kind) {
      record.reset(AsMethodRecord(x));
      if (!record) return -1;
      x = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get());
    }
    if (x->kind != kind) return 0;
    const int matches = x->vtab->DefinedNameMatches(x, match.get(), &exact);
    if (matches == -2) return -1;
    if (!matches) return 0;
    if (respecialize) {
      Ref ibytes(gBound.specialize_info_bytes(x->ibytes, name));
      if (!ibytes) return -1;
      Ref scope_name = Ref::borrow(x->scope_name);
      if (parent.get() != Py_None) {
        scope_name.reset(gBound.specialize_scope_name(x->scope_name, parent.get()));
        if (!scope_name) return -1;
      }
      record.reset(reinterpret_cast<PyObject*>(gBound.single_resolved(
          ibytes.get(), x->loc, scope_name.get(), x->conditional, nullptr)));
      if (!record) return -1;
      x = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get());
    }
    const int is_primary = PyObject_RichCompareBool(x->loc, primary_loc.get(), Py_EQ);
    if (is_primary < 0) return -1;
    if (is_primary && !primary) {
      primary = std::move(record);
      return 0;
    }
    const int is_loc = PyObject_RichCompareBool(x->loc, loc, Py_EQ);
    if (is_loc < 0) return -1;
    if (is_loc && !at_loc) {
      at_loc = std::move(record);
      return 0;
    }
    return PyList_Append(others.get(), record.get());
  };
  if (deduceiterators::ForEachSingle(iter.get(), gSingle.type, visit, &aborted) < 0) {
    return nullptr;
  }
  if (aborted || (!primary && !at_loc)) return PyList_New(0);
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  for (PyObject* first : {primary.get(), at_loc.get()}) {
    if (first && PyList_Append(found.get(), first) < 0) return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(others.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyList_Append(found.get(), PyList_GET_ITEM(others.get(), i)) < 0) return nullptr;
  }
  return found.release();
}

// The classes of the literal and instance records of a resolved set; other records add
// nothing until the typing forms are built.
PyObject* GetTypeOfResolved(Self*, PyObject* val_resolved, PyObject*, const TypeSemanticsArgs*) {
  Ref types(PySet_New(nullptr));
  if (!types) return nullptr;
  auto add_type_of = [&](PyObject* item) -> int {
    if (!gSingle.IsInstance(item)) {
      extkit::RaiseExpected("CSingleResolvedInfo", item);
      return -1;
    }
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
    int typed = single->vtab->IsLiteral(single);
    if (typed == -2) return -1;
    if (!typed) {
      typed = single->vtab->IsInstance(single, nullptr);
      if (typed == -2) return -1;
    }
    if (!typed) return 0;
    Ref cls_scope(single->vtab->GetClassScope(single));
    if (!cls_scope) return -1;
    if (cls_scope.get() == Py_None) {
      extkit::RaiseNoneAttribute("loc");
      return -1;
    }
    Ref cls(gBound.class_single(cls_scope.get(), nullptr));
    if (!cls) return -1;
    return cls.get() == Py_None ? 0 : PySet_Add(types.get(), cls.get());
  };
  if (PyList_CheckExact(val_resolved) || PyTuple_CheckExact(val_resolved)) {
    Ref hold = Ref::borrow(val_resolved);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(val_resolved); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(val_resolved, i));
      if (add_type_of(item.get()) < 0) return nullptr;
    }
  } else {
    Ref it(PyObject_GetIter(val_resolved));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
      if (add_type_of(item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyFrozenSet_New(types.get());
}

// Until type variables and special forms are built: a hint substitutes nothing, and a
// single expression reads the same in any scope.
PyObject* NothingSubstituted(Self*, PyObject* scoped_hint_expr, PyObject*, PyObject*) {
  return Py_NewRef(scoped_hint_expr);
}

PyObject* ExprTextAsWritten(Self*, PyObject* scoped_expr, PyObject*, PyObject*,
                            const InLiteralArgs*) {
  if (!gFullyScoped.IsInstance(scoped_expr)) {
    extkit::RaiseExpected("CFullyScopedName", scoped_expr);
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<symrec::CFullyScopedName*>(scoped_expr)->name);
}

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }

// ---------------------------------------------------------------------------
// The operation table's Python forms: each slot but IsSpecialFormName,
// _IsSpecialFormLocName and GetSpecialFormInfo is a Python method of its name, and a
// table call on an instance of a Python subclass runs the subclass's redefinition.
// Arguments named with a class, str, list, set, frozenset or dict also take None.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::FixedName;
using extkit::Overridable;
using extkit::Record;
using extkit::Truth;

template <FixedName N>
using SingleP = Arg<N, extkit::InstanceOf<SingleType, true>>;
template <FixedName N>
using TermP = Arg<N, extkit::InstanceOf<FullyScopedType, true>>;
template <FixedName N>
using ScopeP = Arg<N, extkit::InstanceOf<ScopeType, true>>;
template <FixedName N>
using CtxP = Arg<N, extkit::InstanceOf<CtxType, true>>;
template <FixedName N>
using StrP = Arg<N, StrOrNone>;
template <FixedName N>
using ListP = Arg<N, extkit::Exact<&PyList_Type, true>>;
template <FixedName N>
using SetP = Arg<N, extkit::Exact<&PySet_Type, true>>;
template <FixedName N>
using FlagP = Arg<N, Truth>;
using InLiteralRec =
    Record<InLiteralArgs, Field<"in_literal", &InLiteralArgs::in_literal, Truth>>;
using Arg1Rec = Record<Arg1Args, Field<"arg1", &Arg1Args::arg1>>;

// The body a slot has until its operation is built: "no typing construct", or
// NotImplementedError naming the slot.
#define TG_NONE_BODY(member) NoConstructOf(decltype(CTypingGenericSupport_vtab::member){})
#define TG_STUB_BODY(member) \
  extkit::StubOf<"CTypingGenericSupport." #member>(decltype(CTypingGenericSupport_vtab::member){})

using IsTypingGenericNameForm = Overridable<TG_NONE_BODY(IsTypingGenericName),
                                            "IsTypingGenericName", AsBool, SingleP<"cls_single">>;
using IsTypingPyiDummyVariableForm =
    Overridable<TG_NONE_BODY(IsTypingPyiDummyVariable), "IsTypingPyiDummyVariable", AsBool,
                TermP<"resolved_name">, Arg<"compound_ibytes">, Arg<"ctx">>;
using SplitHintNameFromPossibleSubscriptsForm =
    Overridable<TG_STUB_BODY(SplitHintNameFromPossibleSubscripts),
                "SplitHintNameFromPossibleSubscripts", AsObject<>, StrP<"hint">>;
using AddTypeVarNamesFromTypeExprForm =
    Overridable<TG_NONE_BODY(_AddTypeVarNamesFromTypeExpr), "_AddTypeVarNamesFromTypeExpr",
                AsNone, StrP<"hint">, ScopeP<"parent_scope">, ListP<"ordered_names">,
                SetP<"seen_names">, Arg<"ctx">>;
using IsTypeVarForm =
    Overridable<TG_NONE_BODY(IsTypeVar), "IsTypeVar", AsBool, Arg<"arg">, CtxP<"ctx">,
                Record<ResolvedArgs, Field<"resolved", &ResolvedArgs::resolved>>>;
using IsSingleTypeVarForm =
    Overridable<TG_NONE_BODY(_IsSingleTypeVar), "_IsSingleTypeVar", AsBool, SingleP<"single">>;
using GetTypeVarInfoForm =
    Overridable<TG_NONE_BODY(GetTypeVarInfo), "GetTypeVarInfo", AsObject<>,
                TermP<"type_var_term">, Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>,
                CtxP<"ctx">>;
using ResolveUnboundTypeVarForm =
    Overridable<NoUnboundValues, "ResolveUnboundTypeVar", AsObject<>, TermP<"type_var_term">,
                SingleP<"single">, CtxP<"ctx">>;
using DoesSingleAllowAnythingForm =
    Overridable<TG_NONE_BODY(DoesSingleAllowAnything), "DoesSingleAllowAnything", AsBool,
                SingleP<"single">>;
using IsAnyForm = Overridable<TG_NONE_BODY(IsAny), "IsAny", AsBool, Arg<"term">, Arg<"ctx">>;
using IsSpecializedTupleInstanceSingleForm =
    Overridable<TG_NONE_BODY(IsSpecializedTupleInstanceSingle),
                "IsSpecializedTupleInstanceSingle", AsBool, SingleP<"single">>;
using IsSingleResolvedAnyForm =
    Overridable<TG_NONE_BODY(IsSingleResolvedAny), "IsSingleResolvedAny", AsBool,
                SingleP<"single_r">, FlagP<"can_resolve">, Arg<"ctx">>;
using GetSpecialFormNameForm =
    Overridable<TG_NONE_BODY(GetSpecialFormName), "GetSpecialFormName", AsObject<>,
                SingleP<"single_r">, FlagP<"can_resolve">, Arg<"ctx">>;
using IsAnythingForm =
    Overridable<TG_NONE_BODY(IsAnything), "IsAnything", AsBool, Arg<"term">, Arg<"ctx">>;
using RemoveRedundantSinglesForm =
    Overridable<TG_NONE_BODY(RemoveRedundantSingles), "RemoveRedundantSingles", AsNone,
                SetP<"resolved">>;
using FindAllClsOrDefSinglesForm = Overridable<
    FindAllClsOrDefSingles, "_FindAllClsOrDefSingles", AsObject<>, ScopeP<"scope">,
    Arg<"kind", extkit::SignedIn<char, "char">>, Arg<"ctx">,
    Record<AbortOnClassArgs, Field<"abort_on_class", &AbortOnClassArgs::abort_on_class, Truth>>>;
using AreAllSubscriptsUnboundTypeVarsForm = Overridable<
    TG_NONE_BODY(_AreAllSubscriptsUnboundTypeVars), "_AreAllSubscriptsUnboundTypeVars", AsBool,
    StrP<"get_item_trailer">, Arg<"non_typevars">, Arg<"bound_typevars">, Arg<"ctx">,
    Record<ScopeArgs, Field<"scope", &ScopeArgs::scope, extkit::InstanceOf<ScopeType, true>>>>;
using PrefixSingleExprForm =
    Overridable<ExprTextAsWritten, "_PrefixSingleExpr", AsObject<>, TermP<"scoped_expr">,
                ScopeP<"to_scope">, CtxP<"ctx">, InLiteralRec>;
using PrefixSubscriptsForm = Overridable<
    SubscriptsAsWritten, "_PrefixSubscripts", AsObject<>, StrP<"trailer">, ScopeP<"to_scope">,
    CtxP<"ctx">,
    Record<PrefixSubscriptsArgs,
           Field<"from_scope", &PrefixSubscriptsArgs::from_scope,
                 extkit::InstanceOf<ScopeType, true>>,
           Field<"in_literal", &PrefixSubscriptsArgs::in_literal, Truth>>>;
using PrefixSubExprListForm =
    Overridable<TG_STUB_BODY(_PrefixSubExprList), "_PrefixSubExprList", AsObject<>,
                ListP<"sub_term_list">, ScopeP<"to_scope">, CtxP<"ctx">, InLiteralRec>;
using ResolveTypingGetItemForm =
    Overridable<TG_NONE_BODY(ResolveTypingGetItem), "ResolveTypingGetItem", AsObject<>,
                Arg<"base_resolved">, StrP<"part">, ScopeP<"subscript_scope">, CtxP<"ctx">>;
using ResolveGetItemForSpecialFormForm =
    Overridable<TG_STUB_BODY(_ResolveGetItemForSpecialForm), "_ResolveGetItemForSpecialForm",
                AsObject<>, StrP<"special_form_name">, StrP<"getitem_trailer">,
                ScopeP<"scope">, Arg<"ctx">>;
using IsSpecialFormHintSingleForm =
    Overridable<TG_NONE_BODY(IsSpecialFormHintSingle), "IsSpecialFormHintSingle", AsBool,
                SingleP<"single">>;
using IsSpecialFormForm =
    Overridable<TG_NONE_BODY(IsSpecialForm), "IsSpecialForm", AsBool, Arg<"arg0">, Arg1Rec>;
using IsSpecialFormReturnsNameForm =
    Overridable<TG_NONE_BODY(IsSpecialFormReturnsName), "IsSpecialFormReturnsName",
                AsObject<>, Arg<"arg0">, Arg1Rec>;
using ResolveEachSubscriptForm = Overridable<
    NoSubscripts, "_ResolveEachSubscript", AsObject<>, StrP<"subscripts">, ScopeP<"scope">,
    FlagP<"hint">, Arg<"ctx">,
    Record<MaxCountArgs, Field<"max_count", &MaxCountArgs::max_count, extkit::Size>>>;
using ExpandSpecialFormForm =
    Overridable<TG_NONE_BODY(ExpandSpecialForm), "ExpandSpecialForm", AsObject<>,
                SingleP<"single">, Arg<"ctx">>;
using GetSingleForSpecialFormNameForm = Overridable<
    TG_NONE_BODY(GetSingleForSpecialFormName), "GetSingleForSpecialFormName", AsObject<>,
    StrP<"name">, FlagP<"instance">, Arg<"ctx">,
    Record<SubListArgs,
           Field<"pos_sub_list", &SubListArgs::pos_sub_list, extkit::Exact<&PyList_Type, true>>,
           Field<"kw_sub_list", &SubListArgs::kw_sub_list, extkit::Exact<&PyList_Type, true>>>>;
using GetTypeVarCanstructorGeneratedHintArgsForm =
    Overridable<TG_STUB_BODY(_GetTypeVarCanstructorGeneratedHintArgs),
                "_GetTypeVarCanstructorGeneratedHintArgs", AsObject<>, SingleP<"single_r">>;
using GetNameFromTypeVarConstructorHintForm =
    Overridable<TG_STUB_BODY(_GetNameFromTypeVarConstructorHint),
                "_GetNameFromTypeVarConstructorHint", AsObject<>, SingleP<"single_r">>;
using GetResolvedForTypingPrimitiveCallForm =
    Overridable<TG_NONE_BODY(GetResolvedForTypingPrimitiveCall),
                "GetResolvedForTypingPrimitiveCall", AsObject<>, SingleP<"call_info">,
                StrP<"trailer">, Arg<"loc">, Arg<"scope">, Arg<"ctx">>;
using SpecialFormScopeForm =
    Overridable<TG_NONE_BODY(SpecialFormScope), "SpecialFormScope", AsObject<>,
                Arg<"sp_form_name">, ListP<"subscript_terms">, Arg<"ctx">>;
using GetTypeOfResolvedForm = Overridable<
    GetTypeOfResolved, "GetTypeOfResolved", AsObject<>, Arg<"val_resolved">, Arg<"ctx">,
    Record<TypeSemanticsArgs, Field<"typing_type_semantics",
                                    &TypeSemanticsArgs::typing_type_semantics, Truth>>>;
using GetLiteralHintForSingleForm =
    Overridable<TG_NONE_BODY(_GetLiteralHintForSingle), "_GetLiteralHintForSingle",
                AsObject<>, SingleP<"single">, Arg<"ctx">>;
using SubstituteBoundTypeVarsForm =
    Overridable<NothingSubstituted, "SubstituteBoundTypeVars", AsObject<>,
                TermP<"scoped_hint_expr">,
                Arg<"typevar_binding_dict", extkit::Exact<&PyDict_Type, true>>, Arg<"ctx">>;
using AppendSubTermsToExprForm =
    Overridable<TG_STUB_BODY(AppendSubTermsToExpr), "AppendSubTermsToExpr", AsObject<>,
                TermP<"scoped_expr">, ListP<"sub_term_list">, Arg<"ctx">>;

// The Python-only methods: found by name, outside the table.
PyObject* NoCanonicalName(Self*, PyObject*, PyObject*) { return Py_NewRef(Py_None); }
using GetSpecialFormCanonicalNameForm =
    extkit::Method<NoCanonicalName, "GetSpecialFormCanonicalName", AsObject<>, TermP<"term">,
                   CtxP<"ctx">>;
PyObject* MatchingLiteralsNotBuilt(Self*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError,
                  "CTypingGenericSupport.GetMatchingLiterals is not implemented yet");
  return nullptr;
}
using GetMatchingLiteralsForm =
    extkit::Method<MatchingLiteralsNotBuilt, "GetMatchingLiterals", AsObject<>,
                   Arg<"hint_term">, Arg<"ctx">>;

// Fills the table with the forms' entries (an entry runs a subclass's redefinition)
// and the table-only operations' bodies.
void InstallForms(CTypingGenericSupport_vtab& t) {
  t.IsTypingGenericName = IsTypingGenericNameForm::Entry;
  t.IsTypingPyiDummyVariable = IsTypingPyiDummyVariableForm::Entry;
  t.SplitHintNameFromPossibleSubscripts = SplitHintNameFromPossibleSubscriptsForm::Entry;
  t._AddTypeVarNamesFromTypeExpr = AddTypeVarNamesFromTypeExprForm::Entry;
  t.IsTypeVar = IsTypeVarForm::Entry;
  t._IsSingleTypeVar = IsSingleTypeVarForm::Entry;
  t.GetTypeVarInfo = GetTypeVarInfoForm::Entry;
  t.ResolveUnboundTypeVar = ResolveUnboundTypeVarForm::Entry;
  t.DoesSingleAllowAnything = DoesSingleAllowAnythingForm::Entry;
  t.IsAny = IsAnyForm::Entry;
  t.IsSpecializedTupleInstanceSingle = IsSpecializedTupleInstanceSingleForm::Entry;
  t.IsSingleResolvedAny = IsSingleResolvedAnyForm::Entry;
  t.GetSpecialFormName = GetSpecialFormNameForm::Entry;
  t.IsAnything = IsAnythingForm::Entry;
  t.RemoveRedundantSingles = RemoveRedundantSinglesForm::Entry;
  t._FindAllClsOrDefSingles = FindAllClsOrDefSinglesForm::Entry;
  t._AreAllSubscriptsUnboundTypeVars = AreAllSubscriptsUnboundTypeVarsForm::Entry;
  t._PrefixSingleExpr = PrefixSingleExprForm::Entry;
  t._PrefixSubscripts = PrefixSubscriptsForm::Entry;
  t._PrefixSubExprList = PrefixSubExprListForm::Entry;
  t.ResolveTypingGetItem = ResolveTypingGetItemForm::Entry;
  t._ResolveGetItemForSpecialForm = ResolveGetItemForSpecialFormForm::Entry;
  t.IsSpecialFormHintSingle = IsSpecialFormHintSingleForm::Entry;
  t.IsSpecialForm = IsSpecialFormForm::Entry;
  t.IsSpecialFormReturnsName = IsSpecialFormReturnsNameForm::Entry;
  t.IsSpecialFormName = TG_NONE_BODY(IsSpecialFormName);
  t._IsSpecialFormLocName = TG_STUB_BODY(_IsSpecialFormLocName);
  t._ResolveEachSubscript = ResolveEachSubscriptForm::Entry;
  t.ExpandSpecialForm = ExpandSpecialFormForm::Entry;
  t.GetSpecialFormInfo = TG_STUB_BODY(GetSpecialFormInfo);
  t.GetSingleForSpecialFormName = GetSingleForSpecialFormNameForm::Entry;
  t._GetTypeVarCanstructorGeneratedHintArgs = GetTypeVarCanstructorGeneratedHintArgsForm::Entry;
  t._GetNameFromTypeVarConstructorHint = GetNameFromTypeVarConstructorHintForm::Entry;
  t.GetResolvedForTypingPrimitiveCall = GetResolvedForTypingPrimitiveCallForm::Entry;
  t._FindNextUnionVbar = FindNextUnionVbarForm::Entry;
  t.SplitPossibleVbarUnion = SplitPossibleVbarUnionForm::Entry;
  t.SpecialFormScope = SpecialFormScopeForm::Entry;
  t.GetTypeOfResolved = GetTypeOfResolvedForm::Entry;
  t._GetLiteralHintForSingle = GetLiteralHintForSingleForm::Entry;
  t.SubstituteBoundTypeVars = SubstituteBoundTypeVarsForm::Entry;
  t.AppendSubTermsToExpr = AppendSubTermsToExprForm::Entry;
}

using SupportInit = extkit::Method<Support_Init, "__init__", extkit::AsNone,
                                   extkit::Arg<"engine">, extkit::Arg<"ana_mgr">>;

#define TG_MEMBER(name) EXTKIT_READONLY_OBJECT(CTypingGenericSupport, name)
PyGetSetDef gGetSet[] = {
    TG_MEMBER(_fLocCache),        TG_MEMBER(_fEngine),           TG_MEMBER(_fAnalysisFactory),
    TG_MEMBER(_fInfoCache),       TG_MEMBER(_fBuiltinNames),     TG_MEMBER(_fSpecialFormNames),
    TG_MEMBER(_fClassDetailsCache), {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In slot order, then the Python-only methods.
PyMethodDef gMethods[] = {
    IsTypingGenericNameForm::Def(),
    IsTypingPyiDummyVariableForm::Def(),
    SplitHintNameFromPossibleSubscriptsForm::Def(),
    AddTypeVarNamesFromTypeExprForm::Def(),
    IsTypeVarForm::Def(),
    IsSingleTypeVarForm::Def(),
    GetTypeVarInfoForm::Def(),
    ResolveUnboundTypeVarForm::Def(),
    DoesSingleAllowAnythingForm::Def(),
    IsAnyForm::Def(),
    IsSpecializedTupleInstanceSingleForm::Def(),
    IsSingleResolvedAnyForm::Def(),
    GetSpecialFormNameForm::Def(),
    IsAnythingForm::Def(),
    RemoveRedundantSinglesForm::Def(),
    FindAllClsOrDefSinglesForm::Def(),
    AreAllSubscriptsUnboundTypeVarsForm::Def(),
    PrefixSingleExprForm::Def(),
    PrefixSubscriptsForm::Def(),
    PrefixSubExprListForm::Def(),
    ResolveTypingGetItemForm::Def(),
    ResolveGetItemForSpecialFormForm::Def(),
    IsSpecialFormHintSingleForm::Def(),
    IsSpecialFormForm::Def(),
    IsSpecialFormReturnsNameForm::Def(),
    ResolveEachSubscriptForm::Def(),
    ExpandSpecialFormForm::Def(),
    GetSingleForSpecialFormNameForm::Def(),
    GetTypeVarCanstructorGeneratedHintArgsForm::Def(),
    GetNameFromTypeVarConstructorHintForm::Def(),
    GetResolvedForTypingPrimitiveCallForm::Def(),
    FindNextUnionVbarForm::Def(),
    SplitPossibleVbarUnionForm::Def(),
    SpecialFormScopeForm::Def(),
    GetTypeOfResolvedForm::Def(),
    GetLiteralHintForSingleForm::Def(),
    SubstituteBoundTypeVarsForm::Def(),
    AppendSubTermsToExprForm::Def(),
    GetSpecialFormCanonicalNameForm::Def(),
    GetMatchingLiteralsForm::Def(),
    SupportDestroyImpl::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The module body: its Python-level imports, the private constants, the defaults read
// from sys and the empty __test__ table.

constexpr extkit::PythonImport kPythonImports[] = {
    {"collections", "collections", nullptr},
    {"sys", "sys", nullptr},
    {"typing", "typing", nullptr},
    {"manager", "pysource", "manager"},
    {"srccodetools", "pysource", "srccodetools"},
    {"stmtline", "pysource", "stmtline"},
    {"destroyable", "zirkbase", "destroyable"},
    {"location", "zirkbase", "location"},
    {"util", "zirkbase", "util"},
    {"_quickget", "pysource", "_quickget"},
    {"canonicalize", "pysource", "canonicalize"},
    {"deducedefined", "pysource", "deducedefined"},
    {"deducecalls", "pysource", "deducecalls"},
    {"deduceiterators", "pysource", "deduceiterators"},
    {"deducectx", "pysource", "deducectx"},
    {"deduceengine", "pysource", "deduceengine"},
    {"deducespecialcases", "pysource", "deducespecialcases"},
    {"deduceddetails", "pysource", "deduceddetails"},
    {"constvalues", "pysource", "constvalues"},
    {"placememo", "pysource", "placememo"},
    {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"},
    {"scoperec", "pysource", "scoperec"},
    {"scopenameops", "pysource.symrec", "scopenameops"},
};

// Private to the module: not attributes of it.
bool gIncludeNoneAndAny = false;       // the None single and Any join an expansion
PyObject* gNeverPrefixNames = nullptr;  // texts the prefixing leaves as they are
Py_ssize_t gSysMaxsize = PY_SSIZE_T_MAX;

int RunBody(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  gIncludeNoneAndAny = true;
  // The kind filter of class and def entries is made with the search's services.
  Py_XSETREF(gNeverPrefixNames, PySet_New(nullptr));
  if (!gNeverPrefixNames) return -1;
  for (const char* text : {"None", "None|0|", "True", "False", "", "..."}) {
    Ref item(PyUnicode_InternFromString(text));
    if (!item || PySet_Add(gNeverPrefixNames, item.get()) < 0) return -1;
  }
  if (extkit::ReadSysMaxsize(&gSysMaxsize) < 0) return -1;
  Ref tests(PyDict_New());
  return tests ? PyModule_AddObjectRef(m, "__test__", tests.get()) : -1;
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0) return -1;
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
  InstallForms(gVtab);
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
      gSingle.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 || BindFindServices() < 0) {
    return -1;
  }
  Py_XSETREF(gManagerModule, PyImport_ImportModule("pysource.manager"));
  if (!gManagerModule) return -1;
  return RunBody(m);
}

}  // namespace

PyTypeObject gTypeVarInfoType = extkit::StaticType(
    "pysource.deducetyping.CTypeVarInfo", sizeof(CTypeVarInfo),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gTypingGenericSupportType = extkit::StaticType(
    "pysource.deducetyping.CTypingGenericSupport", sizeof(CTypingGenericSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace deducetyping

EXTKIT_MODULE(deducetyping, "pysource.deducetyping", deducetyping::Body)
