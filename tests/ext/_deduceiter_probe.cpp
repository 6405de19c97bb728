// Test-only module for pysource.deduceiterators: doubles of the engine and of the
// simple condition evaluator, C subclasses whose operations the iterators call
// forward to Python methods of the same name (a test derives from them in Python and
// defines those methods), setters for the members the iterators read, and calls of the
// iterators' C-level tables and exported factories.
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/deduceiterators.h"
#include "pysource/symrec.h"

namespace {

using deduceengine::CDeduceEngine;
using deduceengine::CSimpleConditionEvaluator;
using deduceiterators::CInfoBytesIter;
using extkit::Ref;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// self.<name>(*args): a new reference or null.
PyObject* CallMethod(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
  Ref method(PyObject_GetAttrString(self, name));
  if (!method) return nullptr;
  PyObject* a[8];
  size_t n = 0;
  for (PyObject* o : args) a[n++] = o ? o : Py_None;
  return PyObject_Vectorcall(method.get(), a, n, nullptr);
}

PyObject* Flag(int v) { return PyBool_FromLong(v); }

// ---------------------------------------------------------------------------
// Engine

deduceengine::CDeduceEngine_vtab gEngineVtab;
PyTypeObject gEngineType;

PyObject* CtxOf(const deduceengine::CtxArgs* opt) {
  return extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
}

PyObject* Engine_GetScopeRec(CDeduceEngine* self, PyObject* scope,
                             const deduceengine::GetScopeRecArgs* opt) {
  PyObject* ctx = extkit::OptGiven(opt, 0) ? opt->ctx : Py_None;
  Ref primary(Flag(extkit::OptGiven(opt, 1) ? opt->primary_only : 0));
  return CallMethod(Obj(self), "GetScopeRec", {scope, ctx, primary.get()});
}

PyObject* Engine_GetLoc(CDeduceEngine* self, PyObject* mod_name, PyObject* from_loc,
                        const deduceengine::CtxArgs* opt) {
  return CallMethod(Obj(self), "GetLocForNameInImportNamespace", {mod_name, from_loc, CtxOf(opt)});
}

PyObject* Engine_InstanceScopeList(CDeduceEngine* self, PyObject* leaf, PyObject* fallback,
                                   PyObject* ctx) {
  return CallMethod(Obj(self), "_GetInstanceScopeList", {leaf, fallback, ctx});
}

PyObject* Engine_SingleResolvedInfo(CDeduceEngine* self, PyObject* ibytes, PyObject* scope,
                                    const deduceengine::SingleResolvedInfoArgs* opt) {
  PyObject* condition = extkit::OptGiven(opt, 0) ? opt->condition : Py_None;
  Ref pop(Flag(extkit::OptGiven(opt, 1) ? opt->pop_leading : 1));
  return CallMethod(Obj(self), "_SingleResolvedInfo", {ibytes, scope, condition, pop.get()});
}

PyObject* Engine_PopPrefixes(CDeduceEngine* self, PyObject* single, PyObject* ctx) {
  return CallMethod(Obj(self), "_PopPrefixesFromWithinTypeHint", {single, ctx});
}

PyObject* Engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceengine::gShared.engine.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<CDeduceEngine*>(o)->base.vtab = &gEngineVtab.base;
  return o;
}

// SetMember(name, value): one of the six members the implementation fills.
PyObject* Engine_SetMember(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "SetMember(name, value)");
    return nullptr;
  }
  auto* e = reinterpret_cast<CDeduceEngine*>(self);
  const char* name = PyUnicode_AsUTF8(args[0]);
  struct Member { const char* name; PyObject* CDeduceEngine::* field; };
  static const Member kMembers[] = {
      {"_fLocCache", &CDeduceEngine::_fLocCache},
      {"_fSimpleConditionEvaluator", &CDeduceEngine::_fSimpleConditionEvaluator},
      {"_fTypingGenericSupport", &CDeduceEngine::_fTypingGenericSupport},
      {"_fCallableSupport", &CDeduceEngine::_fCallableSupport},
      {"_fDetailsStore", &CDeduceEngine::_fDetailsStore},
      {"fLog", &CDeduceEngine::fLog}};
  for (const Member& m : kMembers) {
    if (strcmp(m.name, name) == 0) {
      extkit::SetField(e->*m.field, args[1]);
      Py_RETURN_NONE;
    }
  }
  PyErr_Format(PyExc_AttributeError, "no member %s", name);
  return nullptr;
}

PyMethodDef gEngineMethods[] = {
    {"SetMember", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Engine_SetMember)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Evaluator

deduceengine::CSimpleConditionEvaluator_vtab gEvaluatorVtab;
PyTypeObject gEvaluatorType;

// self.EvaluateSimpleCondition(scope, condition, ctx), its result as an int.
int Evaluator_Evaluate(CSimpleConditionEvaluator* self, PyObject* scope, PyObject* condition,
                       PyObject* ctx) {
  Ref r(CallMethod(Obj(self), "EvaluateSimpleCondition", {scope, condition, ctx}));
  if (!r) return -2;
  const long v = PyLong_AsLong(r.get());
  if (v == -1 && PyErr_Occurred()) return -2;
  return static_cast<int>(v);
}

PyObject* Evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  auto* ev = reinterpret_cast<CSimpleConditionEvaluator*>(o);
  ev->base.vtab = &gEvaluatorVtab.base;
  // Marked destroyed: the interface's own release step is not built.
  ev->base._CDestroyable__fDestroyed = 1;
  ev->_fEngine = Py_NewRef(Py_None);
  ev->_fEvaluationCache = Py_NewRef(Py_None);
  return o;
}

// ---------------------------------------------------------------------------
// Details store, details, typing support, special cases

deduceddetails::CDetailsStore_vtab gStoreVtab;
PyTypeObject gStoreType;
deduceddetails::CDeducedDetails_vtab gDetailsVtab;
PyTypeObject gDetailsType;
deducetyping::CTypingGenericSupport_vtab gTypingVtab;
PyTypeObject gTypingType;

PyObject* Store_GetDetails(deduceddetails::CDetailsStore* self, PyObject* arg, PyObject* ctx) {
  return CallMethod(Obj(self), "GetDetails", {arg, ctx});
}

PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceddetails::gShared.store.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<deduceddetails::CDetailsStore*>(o)->base.vtab = &gStoreVtab.base;
  return o;
}

PyObject* Details_SpecializeSingle(deduceddetails::CDeducedDetails* self, PyObject* single) {
  return CallMethod(Obj(self), "SpecializeSingle", {single});
}

PyObject* Details_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = deduceddetails::gShared.details.type->tp_new(type, args, kwds);
  if (o) reinterpret_cast<deduceddetails::CDeducedDetails*>(o)->vtab = &gDetailsVtab;
  return o;
}

int AcceptInit(PyObject*, PyObject*, PyObject*) { return 0; }

int Typing_IsSpecialForm(deducetyping::CTypingGenericSupport* self, PyObject* arg0,
                         const deducetyping::Arg1Args*) {
  Ref r(CallMethod(Obj(self), "IsSpecialForm", {arg0}));
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

PyObject* Typing_GetSingleForSpecialFormName(deducetyping::CTypingGenericSupport* self,
                                             PyObject* name, int instance, PyObject* ctx,
                                             const deducetyping::SubListArgs*) {
  Ref inst(Flag(instance));
  return CallMethod(Obj(self), "GetSingleForSpecialFormName", {name, inst.get(), ctx});
}

PyObject* Typing_IsSpecialFormReturnsName(deducetyping::CTypingGenericSupport* self, PyObject* arg0,
                                          const deducetyping::Arg1Args*) {
  return CallMethod(Obj(self), "IsSpecialFormReturnsName", {arg0});
}

PyObject* Typing_ExpandSpecialForm(deducetyping::CTypingGenericSupport* self, PyObject* single,
                                   PyObject* ctx) {
  return CallMethod(Obj(self), "ExpandSpecialForm", {single, ctx});
}

int Typing_IsTypeVar(deducetyping::CTypingGenericSupport* self, PyObject* arg, PyObject* ctx,
                     const deducetyping::ResolvedArgs*) {
  Ref r(CallMethod(Obj(self), "IsTypeVar", {arg, ctx}));
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

PyObject* Typing_ResolveUnboundTypeVar(deducetyping::CTypingGenericSupport* self, PyObject* term,
                                       PyObject* single, PyObject* ctx) {
  return CallMethod(Obj(self), "ResolveUnboundTypeVar", {term, single, ctx});
}

PyObject* Typing_ResolveEachSubscript(deducetyping::CTypingGenericSupport* self,
                                      PyObject* subscripts, PyObject* scope, int hint,
                                      PyObject* ctx, const deducetyping::MaxCountArgs* opt) {
  Ref as_hint(Flag(hint));
  Ref max_count(extkit::OptGiven(opt, 0) ? PyLong_FromSsize_t(opt->max_count) : Py_NewRef(Py_None));
  if (!max_count) return nullptr;
  return CallMethod(Obj(self), "_ResolveEachSubscript",
                    {subscripts, scope, as_hint.get(), ctx, max_count.get()});
}

PyObject* Typing_ResolveGetItemForSpecialForm(deducetyping::CTypingGenericSupport* self,
                                              PyObject* name, PyObject* trailer, PyObject* scope,
                                              PyObject* ctx) {
  return CallMethod(Obj(self), "_ResolveGetItemForSpecialForm", {name, trailer, scope, ctx});
}

// Whether the Python class of `self` defines `name` in place of `base`'s method (or
// where `base` has none): 1, 0, or -1 with an exception set.
int Overrides(PyObject* self, const char* name, PyTypeObject* base) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(Obj(Py_TYPE(self)), name, &found) <= 0) {
    return PyErr_Occurred() ? -1 : 0;
  }
  Ref mine(found);
  found = nullptr;
  if (PyObject_GetOptionalAttrString(Obj(base), name, &found) < 0) return -1;
  Ref theirs(found);
  return mine.get() != theirs.get();
}

// The Python class's own method `name` when it defines one, else the real support's
// entry `base`: an operation's result, or 0 for one without (-1 with an exception set).
template <class S, class R, class... A>
R OwnOrBase(S* self, PyTypeObject* double_type, const char* name, R (*base)(S*, A...),
            A... args) {
  const int own = Overrides(Obj(self), name, double_type);
  if constexpr (std::is_same_v<R, int>) {
    if (own <= 0) return own < 0 ? -1 : base(self, args...);
    Ref r(CallMethod(Obj(self), name, {args...}));
    return r ? 0 : -1;
  } else {
    if (own <= 0) return own < 0 ? nullptr : base(self, args...);
    return CallMethod(Obj(self), name, {args...});
  }
}

const deducetyping::CTypingGenericSupport_vtab& RealTyping() {
  return *deducetyping::gShared.typing_support.methods;
}

int Typing_AddTypeVarNames(deducetyping::CTypingGenericSupport* self, PyObject* hint,
                           PyObject* parent_scope, PyObject* names, PyObject* seen, PyObject* ctx) {
  return OwnOrBase(self, &gTypingType, "_AddTypeVarNamesFromTypeExpr",
                   RealTyping()._AddTypeVarNamesFromTypeExpr, hint, parent_scope, names, seen, ctx);
}

int Typing_RemoveRedundantSingles(deducetyping::CTypingGenericSupport* self, PyObject* resolved) {
  return OwnOrBase(self, &gTypingType, "RemoveRedundantSingles",
                   RealTyping().RemoveRedundantSingles, resolved);
}

PyObject* Typing_ResolveTypingGetItem(deducetyping::CTypingGenericSupport* self, PyObject* base,
                                      PyObject* part, PyObject* scope, PyObject* ctx) {
  return OwnOrBase(self, &gTypingType, "ResolveTypingGetItem", RealTyping().ResolveTypingGetItem,
                   base, part, scope, ctx);
}

PyObject* Typing_GetLiteralHintForSingle(deducetyping::CTypingGenericSupport* self,
                                         PyObject* single, PyObject* ctx) {
  return OwnOrBase(self, &gTypingType, "_GetLiteralHintForSingle",
                   RealTyping()._GetLiteralHintForSingle, single, ctx);
}

// The truth of the Python class's own method `name` called with `args` when it defines
// one; -1 when it does not (the caller asks the real support), -2 with an exception set.
int OwnTruth(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
  const int own = Overrides(self, name, &gTypingType);
  if (own <= 0) return own < 0 ? -2 : -1;
  Ref r(CallMethod(self, name, args));
  const int v = r ? PyObject_IsTrue(r.get()) : -1;
  return v < 0 ? -2 : v;
}

int Typing_IsSingleResolvedAny(deducetyping::CTypingGenericSupport* self, PyObject* single,
                               int can_resolve, PyObject* ctx) {
  Ref flag(Flag(can_resolve));
  const int own = OwnTruth(Obj(self), "IsSingleResolvedAny", {single, flag.get(), ctx});
  return own != -1 ? own : RealTyping().IsSingleResolvedAny(self, single, can_resolve, ctx);
}

int Typing_DoesSingleAllowAnything(deducetyping::CTypingGenericSupport* self, PyObject* single) {
  const int own = OwnTruth(Obj(self), "DoesSingleAllowAnything", {single});
  return own != -1 ? own : RealTyping().DoesSingleAllowAnything(self, single);
}

// A new double `o` given its table and marked destroyed: its release step has nothing
// of its own to release.
PyObject* WithTable(PyObject* o, const destroyable::CDestroyable_vtab* table) {
  if (!o) return nullptr;
  auto* d = reinterpret_cast<destroyable::CDestroyable*>(o);
  d->vtab = table;
  d->_CDestroyable__fDestroyed = 1;
  return o;
}

PyObject* Typing_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = WithTable(destroyable::gShared.destroyable.type->tp_new(type, args, kwds),
                          &gTypingVtab.base);
  if (!o) return nullptr;
  auto* t = reinterpret_cast<deducetyping::CTypingGenericSupport*>(o);
  for (PyObject** f : {&t->_fLocCache, &t->_fEngine, &t->_fAnalysisFactory, &t->_fInfoCache,
                       &t->_fBuiltinNames, &t->_fSpecialFormNames, &t->_fClassDetailsCache}) {
    *f = Py_NewRef(Py_None);
  }
  return o;
}

// The special cases' dispatcher, whose attribute step a test scripts.
deducespecialcases::CSpecialCasedTypesSupport_vtab gSpecialVtab;
PyTypeObject gSpecialType;

PyObject* Special_ResolveGetAttr(deducespecialcases::CSpecialCasedTypesSupport* self,
                                 PyObject* left_resolved, PyObject* trailer, PyObject* ctx) {
  return CallMethod(Obj(self), "ResolveGetAttr", {left_resolved, trailer, ctx});
}

PyObject* Special_ResolveGetItem(deducespecialcases::CSpecialCasedTypesSupport* self,
                                 PyObject* left_resolved, PyObject* trailer, PyObject* ctx) {
  return OwnOrBase(self, &gSpecialType, "ResolveGetItem",
                   deducespecialcases::gShared.support.methods->ResolveGetItem, left_resolved,
                   trailer, ctx);
}

PyObject* Special_ResolveCall(deducespecialcases::CSpecialCasedTypesSupport* self,
                              PyObject* left_resolved, PyObject* trailer, PyObject* ctx) {
  return OwnOrBase(self, &gSpecialType, "ResolveCall",
                   deducespecialcases::gShared.support.methods->ResolveCall, left_resolved,
                   trailer, ctx);
}

PyObject* Special_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return WithTable(deducespecialcases::gShared.support.type->tp_new(type, args, kwds),
                   &gSpecialVtab.base);
}

// A static double type deriving from `base`, with `tp_new`.
PyTypeObject DoubleType(const char* name, Py_ssize_t size, PyTypeObject* base, newfunc tp_new) {
  PyTypeObject t = extkit::StaticType(name, size,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_base = base;
  t.tp_new = tp_new;
  t.tp_traverse = base->tp_traverse;
  t.tp_clear = base->tp_clear;
  t.tp_dealloc = base->tp_dealloc;
  return t;
}

int MakeMoreDoubles(PyObject* m) {
  gStoreVtab = *deduceddetails::gShared.store.methods;
  gStoreVtab.GetDetails = Store_GetDetails;
  gStoreType = DoubleType("_deduceiter_probe.DetailsStore", sizeof(deduceddetails::CDetailsStore),
                          deduceddetails::gShared.store.type, Store_new);
  gDetailsVtab = *deduceddetails::gShared.details.methods;
  gDetailsVtab.SpecializeSingle = Details_SpecializeSingle;
  gDetailsType = DoubleType("_deduceiter_probe.Details", sizeof(deduceddetails::CDeducedDetails),
                            deduceddetails::gShared.details.type, Details_new);
  gDetailsType.tp_init = AcceptInit;
  gTypingVtab = *deducetyping::gShared.typing_support.methods;
  gTypingVtab.IsSpecialForm = Typing_IsSpecialForm;
  gTypingVtab.GetSingleForSpecialFormName = Typing_GetSingleForSpecialFormName;
  gTypingVtab.IsSpecialFormReturnsName = Typing_IsSpecialFormReturnsName;
  gTypingVtab.ExpandSpecialForm = Typing_ExpandSpecialForm;
  gTypingVtab.IsTypeVar = Typing_IsTypeVar;
  gTypingVtab.ResolveUnboundTypeVar = Typing_ResolveUnboundTypeVar;
  gTypingVtab._ResolveEachSubscript = Typing_ResolveEachSubscript;
  gTypingVtab._ResolveGetItemForSpecialForm = Typing_ResolveGetItemForSpecialForm;
  gTypingVtab._AddTypeVarNamesFromTypeExpr = Typing_AddTypeVarNames;
  gTypingVtab.RemoveRedundantSingles = Typing_RemoveRedundantSingles;
  gTypingVtab.ResolveTypingGetItem = Typing_ResolveTypingGetItem;
  gTypingVtab._GetLiteralHintForSingle = Typing_GetLiteralHintForSingle;
  gTypingVtab.IsSingleResolvedAny = Typing_IsSingleResolvedAny;
  gTypingVtab.DoesSingleAllowAnything = Typing_DoesSingleAllowAnything;
  gTypingType = DoubleType("_deduceiter_probe.TypingSupport",
                           sizeof(deducetyping::CTypingGenericSupport),
                           deducetyping::gShared.typing_support.type, Typing_new);
  gSpecialVtab = *deducespecialcases::gShared.support.methods;
  gSpecialVtab.ResolveGetAttr = Special_ResolveGetAttr;
  gSpecialVtab.ResolveGetItem = Special_ResolveGetItem;
  gSpecialVtab.ResolveCall = Special_ResolveCall;
  gSpecialType = DoubleType("_deduceiter_probe.SpecialCases",
                            sizeof(deducespecialcases::CSpecialCasedTypesSupport),
                            deducespecialcases::gShared.support.type, Special_new);
  gSpecialType.tp_init = AcceptInit;
  for (PyTypeObject* t : {&gStoreType, &gDetailsType, &gTypingType, &gSpecialType}) {
    if (PyType_Ready(t) < 0) return -1;
  }
  if (PyModule_AddObjectRef(m, "DetailsStore", Obj(&gStoreType)) < 0 ||
      PyModule_AddObjectRef(m, "Details", Obj(&gDetailsType)) < 0 ||
      PyModule_AddObjectRef(m, "SpecialCases", Obj(&gSpecialType)) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(m, "TypingSupport", Obj(&gTypingType));
}

int MakeDoubles(PyObject* m) {
  gEngineVtab = *deduceengine::gShared.engine.methods;
  gEngineVtab.GetScopeRec = Engine_GetScopeRec;
  gEngineVtab.GetLocForNameInImportNamespace = Engine_GetLoc;
  gEngineVtab._GetInstanceScopeList = Engine_InstanceScopeList;
  gEngineVtab._SingleResolvedInfo = Engine_SingleResolvedInfo;
  gEngineVtab._PopPrefixesFromWithinTypeHint = Engine_PopPrefixes;
  gEngineType = DoubleType("_deduceiter_probe.Engine", sizeof(CDeduceEngine),
                           deduceengine::gShared.engine.type, Engine_new);
  gEngineType.tp_methods = gEngineMethods;
  gEvaluatorVtab = *deduceengine::gShared.evaluator.methods;
  gEvaluatorVtab.EvaluateSimpleCondition = Evaluator_Evaluate;
  gEvaluatorType = DoubleType("_deduceiter_probe.Evaluator", sizeof(CSimpleConditionEvaluator),
                              deduceengine::gShared.evaluator.type, Evaluator_new);
  if (PyType_Ready(&gEngineType) < 0 || PyType_Ready(&gEvaluatorType) < 0) return -1;
  if (PyModule_AddObjectRef(m, "Engine", Obj(&gEngineType)) < 0) return -1;
  return PyModule_AddObjectRef(m, "Evaluator", Obj(&gEvaluatorType));
}

// ---------------------------------------------------------------------------
// The info-bytes iterator's C-level table.

PyObject* NoneOr(int rc) { return rc < 0 ? nullptr : Py_NewRef(Py_None); }

PyObject* Arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) {
  return i < nargs ? args[i] : Py_None;
}

bool SsizeArg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i, Py_ssize_t* out) {
  *out = PyLong_AsSsize_t(Arg(args, nargs, i));
  return !(*out == -1 && PyErr_Occurred());
}

// ib_slot(name, it, *args): operation `name` of the iterator through its table.
PyObject* IbSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) ||
      !deduceiterators::gShared.info_bytes_iter.IsInstance(args[1])) {
    PyErr_SetString(PyExc_TypeError, "ib_slot(name, it, *args)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8(args[0]);
  auto* it = reinterpret_cast<CInfoBytesIter*>(args[1]);
  const deduceiterators::CInfoBytesIter_vtab* t = it->vtab;
  auto is = [name](const char* n) { return strcmp(name, n) == 0; };
  if (is("Done")) return NoneOr(t->Done(it));
  if (is("_Init")) {
    return NoneOr(t->_Init(it, Arg(args, nargs, 2), Arg(args, nargs, 3), Arg(args, nargs, 4),
                           Arg(args, nargs, 5), Arg(args, nargs, 6)));
  }
  if (is("GetNext")) return t->GetNext(it);
  if (is("GetCurrentLocation")) return t->GetCurrentLocation(it);
  if (is("GetCurrentScope")) return t->GetCurrentScope(it);
  if (is("GetCurrentInfoBytes")) return t->GetCurrentInfoBytes(it);
  if (is("GetCurrentKind")) {
    const char k = t->GetCurrentKind(it);
    if (k == 0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(static_cast<unsigned char>(k));
  }
  if (is("AdvanceToNext")) {
    const int r = t->AdvanceToNext(it);
    return r == -2 ? nullptr : PyBool_FromLong(r);
  }
  if (is("_ProcessSingleInfoBytesStart")) return t->_ProcessSingleInfoBytesStart(it);
  Py_ssize_t a, b;
  if (is("_GetLocFromBytes")) {
    if (!SsizeArg(args, nargs, 2, &a) || !SsizeArg(args, nargs, 3, &b)) return nullptr;
    return t->_GetLocFromBytes(it, a, b);
  }
  if (is("_FindStringLiteralEnd")) {
    if (!SsizeArg(args, nargs, 2, &a)) return nullptr;
    const Py_ssize_t r = t->_FindStringLiteralEnd(it, a);
    return r == -2 ? nullptr : PyLong_FromSsize_t(r);
  }
  PyErr_Format(PyExc_AttributeError, "no slot %s", name);
  return nullptr;
}

// c_info_bytes_iter(compound_ibytes, default_scope, engine, ctx[, prefix_filter]): the
// exported factory.
PyObject* CInfoBytesIterFactory(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 4 || nargs > 5) {
    PyErr_SetString(PyExc_TypeError, "c_info_bytes_iter takes 4 or 5 arguments");
    return nullptr;
  }
  deduceiterators::PrefixFilterArgs opt;
  if (nargs == 5) {
    opt.n = 1;
    opt.prefix_filter = args[4];
  }
  PyObject* scope = args[1];
  if (scope != Py_None && !symrec::gShared.scope.IsInstance(scope)) {
    PyErr_SetString(PyExc_TypeError, "default_scope must be a CScope or None");
    return nullptr;
  }
  auto* s = scope == Py_None ? nullptr : reinterpret_cast<symrec::CScope*>(scope);
  return deduceiterators::gShared.InfoBytesIter(args[0], s, args[2], args[3], &opt);
}

// set_details(details, primary_single, defined_scope_name[, immediate_bases]): the two
// fields the scope-record iterator reads, and the immediate bases of class details (a
// list of (base name, base details or None)).
PyObject* SetDetails(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4 || !deduceddetails::gShared.details.IsInstance(args[0]) ||
      (nargs == 4 && !deduceddetails::gShared.class_details.IsInstance(args[0]))) {
    PyErr_SetString(PyExc_TypeError,
                    "set_details(details, primary_single, defined_scope_name[, immediate_bases])");
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(args[0]);
  extkit::SetField(d->fPrimarySingle, args[1]);
  extkit::SetField(d->fDefinedScopeName, args[2]);
  if (nargs == 4) {
    extkit::SetField(reinterpret_cast<deduceddetails::CClassDetails*>(args[0])->fImmediateBaseList,
                     args[3]);
  }
  Py_RETURN_NONE;
}

// set_alias_details(details, defined_scope, definition): the two fields a type
// alias's details are expanded by.
PyObject* SetAliasDetails(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !deduceddetails::gShared.type_alias.IsInstance(args[0])) {
    PyErr_SetString(PyExc_TypeError, "set_alias_details(details, defined_scope, definition)");
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CTypeAliasDetails*>(args[0]);
  extkit::SetField(d->base.fDefinedScope, args[1]);
  extkit::SetField(d->fDefinition, args[2]);
  Py_RETURN_NONE;
}

PyObject* Exhausted(PyObject*, PyObject*) {
  return Py_NewRef(*deduceiterators::gShared.kExhaustedIterValue);
}

// is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx): the is-defined
// support's _IsDefinedInBytes through its table; `flags` the five options in order.
PyObject* IsDefined(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6 || !deducedefined::gShared.support.IsInstance(args[0])) {
    PyErr_SetString(PyExc_TypeError,
                    "is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx)");
    return nullptr;
  }
  deduceengine::tIsDefinedFlags flags{};
  if (!PyArg_ParseTuple(args[4], "iiiii", &flags.include_used, &flags.local_only,
                        &flags.pyi_only, &flags.include_names, &flags.include_type_params)) {
    return nullptr;
  }
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(args[0]);
  return support->vtab->_IsDefinedInBytes(support, args[1], args[2], args[3], &flags, args[5]);
}

// set_engine_member(engine, name, value): a member of a real engine, so that a test
// puts its doubles where the engine's own supports were.
PyObject* SetEngineMember(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !deduceengine::gShared.engine.IsInstance(args[0]) ||
      !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "set_engine_member(engine, name, value)");
    return nullptr;
  }
  // The implementation's own members only on an implementation.
  const bool impl = deduceengine::gShared.engine_impl.IsInstance(args[0]);
  auto* b = reinterpret_cast<deduceengine::CDeduceEngine*>(args[0]);
  auto* e = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(args[0]);
  struct Member { const char* name; PyObject** field; };
  PyObject* none = nullptr;
  const Member members[] = {{"_fLocCache", &b->_fLocCache},
                            {"_fTypingGenericSupport", &b->_fTypingGenericSupport},
                            {"_fDetailsStore", &b->_fDetailsStore},
                            {"_fCallableSupport", &b->_fCallableSupport},
                            {"fLog", &b->fLog},
                            {"_fTypingSupportImpl", impl ? &e->_fTypingSupportImpl : &none},
                            {"_fSpecialCasedTypesSupport",
                             impl ? &e->_fSpecialCasedTypesSupport : &none}};
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  for (const Member& m : members) {
    if (strcmp(m.name, name) == 0 && m.field != &none) {
      extkit::SetField(*m.field, args[2]);
      Py_RETURN_NONE;
    }
  }
  PyErr_Format(PyExc_AttributeError, "no member %s", name);
  return nullptr;
}

// store_slot(store, name, arg, ctx): the store interface's operation of that name,
// called through the store's method table as the engine's modules call it.
PyObject* StoreSlot(PyObject*, PyObject* const* args, Py_ssize_t n) {
  if (n != 4 || !PyObject_TypeCheck(args[0], deduceddetails::gShared.store.type)) {
    PyErr_SetString(PyExc_TypeError, "store_slot(store, name, arg, ctx)");
    return nullptr;
  }
  using Table = deduceddetails::CDetailsStore_vtab;
  using Slot = PyObject* (*Table::*)(deduceddetails::CDetailsStore*, PyObject*, PyObject*);
  struct Named { const char* name; Slot slot; };
  const Named slots[] = {{"GetDetails", &Table::GetDetails},
                         {"GetClassDetails", &Table::GetClassDetails},
                         {"GetCallableDetails", &Table::GetCallableDetails},
                         {"GetTypeAliasDetails", &Table::GetTypeAliasDetails},
                         {"GetDefLineDetails", &Table::GetDefLineDetails},
                         {"GetDetailsSet", &Table::GetDetailsSet},
                         {"GetDetailsForInstance", &Table::GetDetailsForInstance},
                         {"GetDetailsSetForInstances", &Table::GetDetailsSetForInstances}};
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(args[0]);
  const auto* table = reinterpret_cast<const Table*>(store->base.vtab);
  for (const Named& s : slots) {
    if (strcmp(s.name, name) == 0) return (table->*s.slot)(store, args[2], args[3]);
  }
  PyErr_Format(PyExc_AttributeError, "no slot %s", name);
  return nullptr;
}

#define PROBE_FASTCALL(name, fn) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL, nullptr}

PyMethodDef gFunctions[] = {
    PROBE_FASTCALL("ib_slot", IbSlot),
    PROBE_FASTCALL("c_info_bytes_iter", CInfoBytesIterFactory),
    {"c_exhausted", Exhausted, METH_NOARGS, nullptr},
    PROBE_FASTCALL("set_details", SetDetails),
    PROBE_FASTCALL("set_alias_details", SetAliasDetails),
    PROBE_FASTCALL("is_defined", IsDefined),
    PROBE_FASTCALL("set_engine_member", SetEngineMember),
    PROBE_FASTCALL("store_slot", StoreSlot),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0 || symrec::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || deduceengine::ImportShared() < 0 ||
      deduceiterators::ImportShared() < 0 || deduceddetails::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 || deducedefined::ImportShared() < 0 ||
      deducespecialcases::ImportShared() < 0 ||
      MakeDoubles(m) < 0 || MakeMoreDoubles(m) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_deduceiter_probe, "_deduceiter_probe", Body)
