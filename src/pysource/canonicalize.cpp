// pysource.canonicalize: reduces a resolved set to its canonical form.  Special forms
// and type hints are replaced by what they denote, typed literals by instances of
// their class, records of a secondary builtins location move to the primary one,
// builtin string instances become the location cache's shared records, and a plain
// generic class is dropped where a specialized form of it is present.  The steps call
// back into the engine that made the reducer and into its typing support.
#include "pysource/canonicalize.h"

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/names.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace canonical {

extern PyTypeObject gResolvedReducerType;
extern PyTypeObject gResolvedReducerImplType;
PyObject* ResolvedReducerImplFactory(PyObject* engine, int keep_hints, int keep_any);

namespace {

using extkit::Ref;
using Impl = CResolvedReducerImpl;
using Single = symrec::CSingleResolvedInfo;
using Engine = deduceengine::CDeduceEngine;
using EngineTable = deduceengine::CDeduceEngine_vtab;
using Typing = deducetyping::CTypingGenericSupport;
using TypingTable = deducetyping::CTypingGenericSupport_vtab;
using Memo = placememo::CPlaceMemo;

// The functions of symrec the steps call, by their published names.
#define CANONICAL_SYMREC_FUNCTIONS(X)                                                       \
  X(AppendScopeSuffixes) X(SplitScopeNameFromSuffixes) X(CreateSingleResolvedForClass)     \
  X(CreateSingleResolvedForInstance) X(SingleResolvedInfo) X(Scope) X(NonNestedSplit)      \
  X(UnpackClassInfo) X(ScopeNameMatches)

struct SymrecFunctions {
#define CANONICAL_SYMREC_SLOT(name) symrec::name##_fn* name = nullptr;
  CANONICAL_SYMREC_FUNCTIONS(CANONICAL_SYMREC_SLOT)
#undef CANONICAL_SYMREC_SLOT
} gSym;

constexpr const char* kNameTexts[] = {"Tuple",   "TypeVar",    "Type",  "Literal",
                                      "NamedTuple", "None",    "str",   "bytes",
                                      "unicode", "basestring", "ResolveHint", ","};
using N = extkit::NameList<kNameTexts>;


PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }

// ---------------------------------------------------------------------------
placememo::PlaceMemoClass& MemoClass() { return sharedlayouts::gBound.place_memo; }

// ---------------------------------------------------------------------------
// The interface.

PyObject* Interface_ReduceResolved(CResolvedReducer*, PyObject*, const ReduceResolvedArgs*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Initialisation and clearing.

int Impl_Init(Impl* self, PyObject* engine, const InitArgs* opt) {
  if (!extkit::CheckInstanceArg(engine, deduceengine::gShared.engine.type, "engine", true)) {
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  Ref typing(extkit::TypedAttr(engine, "_fTypingSupportImpl",
                               deducetyping::gShared.typing_support.type,
                               "CTypingGenericSupport"));
  if (!typing) return -1;
  extkit::SetField(self->_fTypingSupportImpl, typing.get());
  Ref loc_cache(extkit::TypedAttr(engine, "_fLocCache", MemoClass().type, "CPlaceMemo"));
  if (!loc_cache) return -1;
  extkit::SetField(self->_fLocCache, loc_cache.get());
  self->_fKeepHints = extkit::OptGiven(opt, 0) ? opt->keep_hints : 0;
  self->_fKeepAny = extkit::OptGiven(opt, 1) ? opt->keep_any : 0;
  Ref reduced(PySet_New(nullptr));
  Ref generic(reduced ? PyDict_New() : nullptr);
  Ref primitives(generic ? PySet_New(nullptr) : nullptr);
  if (!primitives) return -1;
  extkit::SetField(self->_fReducedSet, reduced.get());
  extkit::SetField(self->_fGenericDict, generic.get());
  extkit::SetField(self->_fPrimitivesForAddedHints, primitives.get());
  extkit::SetField(self->_fSubscriptReducer, Py_None);
  return 0;
}

int Impl_Clear(Impl* self) {
  for (PyObject* c : {self->_fReducedSet, self->_fGenericDict, self->_fPrimitivesForAddedHints}) {
    const int r = PySet_Check(c) ? PySet_Clear(c) : PyDict_Check(c) ? (PyDict_Clear(c), 0) : 0;
    if (r < 0) return -1;
  }
  return 0;
}

// Until the driver is built, a reducer answers the set it is given as a frozenset.
PyObject* Impl_ReduceResolved(CResolvedReducer*, PyObject* resolved, const ReduceResolvedArgs*) {
  return PyFrozenSet_New(resolved == Py_None ? nullptr : resolved);
}

// ---------------------------------------------------------------------------
// The Python forms and the method tables.


using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::InstanceOf;
using extkit::Overridable;
using extkit::Record;
using extkit::Truth;
using CtxConv = InstanceOf<CtxType, true>;
using ReduceRecord = Record<ReduceResolvedArgs, Field<"ctx", &ReduceResolvedArgs::ctx, CtxConv>>;
using InterfaceReduceResolved =
    Overridable<Interface_ReduceResolved, "ReduceResolved", AsObject<>,
                Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>, ReduceRecord>;
using ReduceResolved =
    Overridable<Impl_ReduceResolved, "ReduceResolved", AsObject<>,
                Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>, ReduceRecord>;
using Init = Overridable<Impl_Init, "_Init", AsNone, Arg<"engine">,
                         Record<InitArgs, Field<"keep_hints", &InitArgs::keep_hints, Truth>,
                                Field<"keep_any", &InitArgs::keep_any, Truth>>>;
using Clear = Overridable<Impl_Clear, "Clear", AsNone>;

#define RR_STUB(member) \
  EXTKIT_STUB_SLOT(CResolvedReducerImpl_vtab, "CResolvedReducerImpl", member)
#define RR_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CResolvedReducerImpl." #name>, nullptr)
const CResolvedReducer_vtab kInterfaceVtab = {InterfaceReduceResolved::Entry};

const CResolvedReducerImpl_vtab kImplVtab = {
    .base = {ReduceResolved::Entry},
    ._Init = Init::Entry,
    .Clear = Clear::Entry,
    RR_STUB(_IsAlwaysCanonicalKind),
    RR_STUB(_IsTypeHintKind),
    RR_STUB(_AddToReducedSet),
    RR_STUB(_AddSingleToReducedSet),
    RR_STUB(_ReduceGenerics),
    RR_STUB(_ReduceSpecializedList),
    RR_STUB(_AllSubscriptsSubset),
    RR_STUB(_GetUnionChoices),
    RR_STUB(_GetClassNameOfClassOrInstance),
    RR_STUB(_ReduceSpecialFormSingle),
    RR_STUB(_ReduceTypeHintSingleResolved),
    RR_STUB(_ReduceGenericSubscripts),
    RR_STUB(_ConvertSingleResolvedFromHint),
};

using ImplFields = extkit::GcFields<&Impl::_fEngine, &Impl::_fTypingSupportImpl, &Impl::_fLocCache,
                                    &Impl::_fReducedSet, &Impl::_fGenericDict,
                                    &Impl::_fPrimitivesForAddedHints, &Impl::_fSubscriptReducer>;

PyObject* Interface_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) reinterpret_cast<CResolvedReducer*>(o)->vtab = &kInterfaceVtab;
  return o;
}

PyObject* Impl_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<Impl*>(o);
  self->base.vtab = &kImplVtab.base;
  ImplFields::SetNone(self);
  return o;
}

// Construction hands every argument to _Init as looked up on the new object, so that
// a subclass's _Init takes part.
int Impl_init(PyObject* self, PyObject* args, PyObject* kwds) {
  Ref init(PyObject_GetAttrString(self, "_Init"));
  Ref r(init ? PyObject_Call(init.get(), args, kwds) : nullptr);
  return r ? 0 : -1;
}

PyMethodDef gInterfaceMethods[] = {InterfaceReduceResolved::Def(), extkit::kEndMethods};

PyMethodDef gImplMethods[] = {ReduceResolved::Def(),
                              Init::Def(),
                              Clear::Def(),
                              RR_PY(_IsAlwaysCanonicalKind),
                              RR_PY(_IsTypeHintKind),
                              RR_PY(_AddToReducedSet),
                              RR_PY(_AddSingleToReducedSet),
                              RR_PY(_ReduceGenerics),
                              RR_PY(_ReduceSpecializedList),
                              RR_PY(_AllSubscriptsSubset),
                              RR_PY(_GetUnionChoices),
                              RR_PY(_GetClassNameOfClassOrInstance),
                              RR_PY(_ReduceSpecialFormSingle),
                              RR_PY(_ReduceTypeHintSingleResolved),
                              RR_PY(_ReduceGenericSubscripts),
                              RR_PY(_ConvertSingleResolvedFromHint),
                              extkit::kEndMethods};

#define RR_MEMBER(name) EXTKIT_READONLY_OBJECT(CResolvedReducerImpl, name)
PyGetSetDef gImplGetSet[] = {
    RR_MEMBER(_fEngine),
    RR_MEMBER(_fTypingSupportImpl),
    RR_MEMBER(_fLocCache),
    EXTKIT_READONLY_FLAG(CResolvedReducerImpl, _fKeepHints),
    EXTKIT_READONLY_FLAG(CResolvedReducerImpl, _fKeepAny),
    RR_MEMBER(_fReducedSet),
    RR_MEMBER(_fGenericDict),
    RR_MEMBER(_fPrimitivesForAddedHints),
    RR_MEMBER(_fSubscriptReducer),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

using ResolvedReducer =
    extkit::Function<ResolvedReducerImplFactory, "ResolvedReducer", AsObject<>, Arg<"engine">,
                     Arg<"keep_hints", Truth>, Arg<"keep_any", Truth>>;

PyMethodDef gFunctions[] = {
    ResolvedReducer::Def("A new reducer of the engine's resolved sets."), extkit::kEndMethods};

int BindServices() {
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      deducectx::ImportShared() < 0 || deduceengine::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 || N::Intern() < 0 || extkit::ReadDebugChecks() < 0) {
    return -1;
  }
#define CANONICAL_IMPORT(name) \
  if (extkit::Import(symrec::kModuleName, symrec::k##name, gSym.name) < 0) return -1;
  CANONICAL_SYMREC_FUNCTIONS(CANONICAL_IMPORT)
#undef CANONICAL_IMPORT
  return 0;
}

int Body(PyObject* m) {
  PyTypeObject& i = gResolvedReducerType;
  i.tp_new = Interface_new;
  i.tp_methods = gInterfaceMethods;
  i.tp_doc = "The reducer interface: ReduceResolved raises NotImplementedError.";
  PyTypeObject& t = gResolvedReducerImplType;
  t.tp_base = &gResolvedReducerType;
  t.tp_new = Impl_new;
  t.tp_init = Impl_init;
  t.tp_traverse = ImplFields::Traverse;
  t.tp_clear = ImplFields::ClearToNone;
  t.tp_dealloc = ImplFields::Dealloc;
  t.tp_methods = gImplMethods;
  t.tp_getset = gImplGetSet;
  t.tp_doc = "Reduces a resolved set to its canonical form.";
  if (extkit::Export(m, kResolvedReducer, &ResolvedReducerImplFactory) < 0 ||
      extkit::PublishType(m, &i, &kInterfaceVtab) < 0 ||
      extkit::PublishType(m, &t, &kImplVtab) < 0 || PyModule_AddFunctions(m, gFunctions) < 0) {
    return -1;
  }
  return BindServices();
}

}  // namespace

// The factory: a new reducer of the engine with the two flags, passed by keyword.
PyObject* ResolvedReducerImplFactory(PyObject* engine, int keep_hints, int keep_any) {
  PyObject* call_args[] = {engine, keep_hints ? Py_True : Py_False, keep_any ? Py_True : Py_False};
  Ref names(Py_BuildValue("(ss)", "keep_hints", "keep_any"));
  if (!names) return nullptr;
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&gResolvedReducerImplType), call_args, 1,
                             names.get());
}

PyTypeObject gResolvedReducerType =
    extkit::StaticType("pysource.canonicalize.CResolvedReducer", sizeof(CResolvedReducer),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
PyTypeObject gResolvedReducerImplType = extkit::StaticType(
    "pysource.canonicalize.CResolvedReducerImpl", sizeof(CResolvedReducerImpl),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace canonical

EXTKIT_MODULE(canonicalize, "pysource.canonicalize", canonical::Body)
