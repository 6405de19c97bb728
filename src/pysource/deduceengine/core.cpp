// pysource.deduceengine: the engine interface and the simple condition evaluator.
// The interface does no work: each of its sixteen operations checks its arguments
// and raises NotImplementedError until an implementation overrides it.  The
// evaluator's operations are not built yet.
#include <cstring>

#include "extkit/stubs.h"
#include "pysource/_quickget.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/symrec.h"

namespace deduceengine {
namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// What an argument of the Python forms must be; None is always accepted.
enum class Kind { kAny, kFloat, kBool, kCtx, kFullyScoped, kScope, kSingle, kResult, kKindFilter,
                  kBytes, kStr, kList, kSet, kFrozenSet };

struct Param {
  const char* name;
  Kind kind;
};

struct Operation {
  const char* name;
  Param params[6];
  int count;
  int required;
};

// The classes the checks name, bound at load.
PyTypeObject* gCtxType = nullptr;
PyTypeObject* gFullyScopedType = nullptr;
PyTypeObject* gScopeType = nullptr;
PyTypeObject* gSingleType = nullptr;
PyTypeObject* gResultType = nullptr;
PyTypeObject* gKindFilterType = nullptr;

bool CheckParam(const Param& p, PyObject* value) {
  if (!value || value == Py_None) return true;
  PyTypeObject* instance_of = nullptr;
  PyTypeObject* exact = nullptr;
  switch (p.kind) {
    case Kind::kAny:
    case Kind::kBool:
      return true;
    case Kind::kFloat:
      if (PyFloat_Check(value) || PyLong_Check(value)) return true;
      exact = &PyFloat_Type;
      break;
    case Kind::kCtx: instance_of = gCtxType; break;
    case Kind::kFullyScoped: instance_of = gFullyScopedType; break;
    case Kind::kScope: instance_of = gScopeType; break;
    case Kind::kSingle: instance_of = gSingleType; break;
    case Kind::kResult: instance_of = gResultType; break;
    case Kind::kKindFilter: instance_of = gKindFilterType; break;
    case Kind::kBytes: exact = &PyBytes_Type; break;
    case Kind::kStr: exact = &PyUnicode_Type; break;
    case Kind::kList: exact = &PyList_Type; break;
    case Kind::kSet: exact = &PySet_Type; break;
    case Kind::kFrozenSet: exact = &PyFrozenSet_Type; break;
  }
  if (instance_of) return extkit::CheckInstanceArg(value, instance_of, p.name, false);
  return extkit::CheckExactArg(value, exact, p.name, false);
}

constexpr Operation kOperations[] = {
    {"NewContext", {{"end_time", Kind::kFloat}, {"dont_scan", Kind::kBool},
                    {"terms_looked_for", Kind::kAny}}, 3, 0},
    {"ResolveToResult", {{"fully_scoped", Kind::kFullyScoped}, {"ctx", Kind::kCtx}}, 2, 1},
    {"Resolve", {{"fully_scoped", Kind::kFullyScoped}, {"ctx", Kind::kCtx}}, 2, 1},
    {"GetScopeRec", {{"scope", Kind::kScope}, {"ctx", Kind::kCtx}, {"primary_only", Kind::kBool}},
     3, 1},
    {"GetLocForNameInImportNamespace",
     {{"mod_name", Kind::kStr}, {"from_loc", Kind::kAny}, {"ctx", Kind::kCtx}}, 3, 2},
    {"_GetInstanceScopeList",
     {{"leaf_scope", Kind::kAny}, {"fallback_leaf_loc", Kind::kAny}, {"ctx", Kind::kCtx}}, 3, 3},
    {"_SingleResolvedInfo", {{"ibytes", Kind::kBytes}, {"scope", Kind::kScope},
                             {"condition", Kind::kAny}, {"pop_leading", Kind::kBool}}, 4, 2},
    {"_PopPrefixesFromWithinTypeHint", {{"single", Kind::kSingle}, {"ctx", Kind::kAny}}, 2, 2},
    {"ReduceResolved", {{"resolved", Kind::kFrozenSet}, {"keep_any", Kind::kBool},
                        {"keep_hints", Kind::kBool}, {"ctx", Kind::kCtx}}, 4, 1},
    {"_TypeHintForResolved",
     {{"resolved", Kind::kFrozenSet}, {"scope", Kind::kScope}, {"ctx", Kind::kCtx}}, 3, 3},
    {"_ReplaceTypingConstructs",
     {{"resolved", Kind::kFrozenSet}, {"expanding_aliases", Kind::kSet}, {"ctx", Kind::kCtx}}, 3,
     3},
    {"_EnsureTypingReplaced",
     {{"term", Kind::kAny}, {"result", Kind::kResult}, {"ctx", Kind::kCtx}}, 3, 3},
    {"LookupName", {{"fully_scoped", Kind::kFullyScoped}, {"ctx", Kind::kCtx},
                    {"non_none_only", Kind::kBool}, {"check_for_dummy_variable", Kind::kBool},
                    {"pyi_file_only", Kind::kBool}}, 5, 1},
    {"SingleResolvedIter", {{"compound_ibytes", Kind::kBytes}, {"default_scope", Kind::kScope},
                            {"kind_filter", Kind::kKindFilter}, {"ctx", Kind::kCtx}}, 4, 2},
    {"SingleIterFromLookupResults", {{"lookup_results", Kind::kList}, {"kind_filter", Kind::kAny},
                                     {"ctx", Kind::kCtx}, {"defined_only", Kind::kBool}}, 4, 1},
    {"IsNameBuiltin", {{"term", Kind::kFullyScoped}, {"ctx", Kind::kAny}}, 2, 2},
};

// The Python form of operation I on the bare interface.
template <int I>
PyObject* InterfaceOperation(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  const Operation& op = kOperations[I];
  static const char* names[7];
  if (!names[0]) {
    for (int i = 0; i < op.count; ++i) names[i] = op.params[i].name;
  }
  static const extkit::Params kParams{op.name, names, op.required};
  PyObject* a[6] = {};
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  for (int i = 0; i < op.count; ++i) {
    if (!CheckParam(op.params[i], a[i])) return nullptr;
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// The C-level slots of the bare interface: NotImplementedError without a message.
template <class R, class... A>
R Unimplemented(A...) {
  PyErr_SetNone(PyExc_NotImplementedError);
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-2);
  }
}

template <class R, class... A>
constexpr auto UnimplementedOf(R (*)(A...)) -> R (*)(A...) {
  return &Unimplemented<R, A...>;
}

#define DE_UNIMPLEMENTED(member) .member = UnimplementedOf(decltype(CDeduceEngine_vtab::member){})

CDeduceEngine_vtab gEngineVtab = {
    .base = {},
    DE_UNIMPLEMENTED(NewContext),
    DE_UNIMPLEMENTED(ResolveToResult),
    DE_UNIMPLEMENTED(Resolve),
    DE_UNIMPLEMENTED(GetScopeRec),
    DE_UNIMPLEMENTED(GetLocForNameInImportNamespace),
    DE_UNIMPLEMENTED(_GetInstanceScopeList),
    DE_UNIMPLEMENTED(_SingleResolvedInfo),
    DE_UNIMPLEMENTED(_PopPrefixesFromWithinTypeHint),
    DE_UNIMPLEMENTED(ReduceResolved),
    DE_UNIMPLEMENTED(_TypeHintForResolved),
    DE_UNIMPLEMENTED(_ReplaceTypingConstructs),
    DE_UNIMPLEMENTED(_EnsureTypingReplaced),
    DE_UNIMPLEMENTED(LookupName),
    DE_UNIMPLEMENTED(SingleResolvedIter),
    DE_UNIMPLEMENTED(SingleIterFromLookupResults),
    DE_UNIMPLEMENTED(IsNameBuiltin),
};

#define DE_OPERATION(i) EXTKIT_METHOD_ENTRY(kOperations[i].name, InterfaceOperation<i>, nullptr)
PyMethodDef gEngineMethods[] = {
    DE_OPERATION(0),  DE_OPERATION(1),  DE_OPERATION(2),  DE_OPERATION(3),
    DE_OPERATION(4),  DE_OPERATION(5),  DE_OPERATION(6),  DE_OPERATION(7),
    DE_OPERATION(8),  DE_OPERATION(9),  DE_OPERATION(10), DE_OPERATION(11),
    DE_OPERATION(12), DE_OPERATION(13), DE_OPERATION(14), DE_OPERATION(15),
    {nullptr, nullptr, 0, nullptr}};

using EngineFields = destroyable::DerivedFields<
    &gDeduceEngineType, &CDeduceEngine::_fLocCache, &CDeduceEngine::_fSimpleConditionEvaluator,
    &CDeduceEngine::_fTypingGenericSupport, &CDeduceEngine::_fCallableSupport,
    &CDeduceEngine::_fDetailsStore, &CDeduceEngine::fLog>;

PyObject* Engine_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<CDeduceEngine*>(o)->base.vtab = &gEngineVtab.base;
  EngineFields::SetAllNone(o);
  return o;
}

int Engine_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CDeduceEngine", args, kwds)) return -1;
  Ref no_args(PyTuple_New(0));
  return no_args ? DestroyableType().tp_init(self, no_args.get(), nullptr) : -1;
}

#define DE_MEMBER(T, name) EXTKIT_READONLY_OBJECT(T, name)
PyGetSetDef gEngineGetSet[] = {
    DE_MEMBER(CDeduceEngine, _fLocCache),
    DE_MEMBER(CDeduceEngine, _fSimpleConditionEvaluator),
    DE_MEMBER(CDeduceEngine, _fTypingGenericSupport),
    DE_MEMBER(CDeduceEngine, _fCallableSupport),
    DE_MEMBER(CDeduceEngine, _fDetailsStore),
    DE_MEMBER(CDeduceEngine, fLog),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The simple condition evaluator: its fields and table; construction and the
// operations are not built yet.

CSimpleConditionEvaluator_vtab gEvaluatorVtab = {
    .base = {},
    EXTKIT_STUB_SLOT(CSimpleConditionEvaluator_vtab, "CSimpleConditionEvaluator", _destroy_impl),
    EXTKIT_STUB_SLOT(CSimpleConditionEvaluator_vtab, "CSimpleConditionEvaluator",
                     EvaluateSimpleCondition),
    EXTKIT_STUB_SLOT(CSimpleConditionEvaluator_vtab, "CSimpleConditionEvaluator",
                     _EvaluateSimpleConditionImpl),
    EXTKIT_STUB_SLOT(CSimpleConditionEvaluator_vtab, "CSimpleConditionEvaluator", _EvalHasattr),
};

using EvaluatorFields =
    destroyable::DerivedFields<&gSimpleConditionEvaluatorType,
                               &CSimpleConditionEvaluator::_fEngine,
                               &CSimpleConditionEvaluator::_fEvaluationCache>;

PyGetSetDef gEvaluatorGetSet[] = {
    DE_MEMBER(CSimpleConditionEvaluator, _fEngine),
    DE_MEMBER(CSimpleConditionEvaluator, _fEvaluationCache),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define DE_EVAL_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CSimpleConditionEvaluator." #name>, nullptr)
PyMethodDef gEvaluatorMethods[] = {
    DE_EVAL_PY(_destroy_impl), DE_EVAL_PY(EvaluateSimpleCondition),
    DE_EVAL_PY(_EvaluateSimpleConditionImpl), DE_EVAL_PY(_EvalHasattr),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int CreateCoreClasses(PyObject* m) {
  gEngineVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& e = gDeduceEngineType;
  e.tp_base = &DestroyableType();
  e.tp_new = Engine_new;
  e.tp_init = Engine_init;
  e.tp_traverse = EngineFields::Traverse;
  e.tp_clear = EngineFields::Clear;
  e.tp_dealloc = EngineFields::Dealloc;
  e.tp_methods = gEngineMethods;
  e.tp_getset = gEngineGetSet;
  e.tp_doc = "The inference engine's interface: every operation raises NotImplementedError\n"
             "until an implementation overrides it.";
  if (extkit::PublishType(m, &e, &gEngineVtab) < 0) return -1;
  gEvaluatorVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& c = gSimpleConditionEvaluatorType;
  c.tp_base = &DestroyableType();
  c.tp_new = extkit::NotYetNew;
  c.tp_traverse = EvaluatorFields::Traverse;
  c.tp_clear = EvaluatorFields::Clear;
  c.tp_dealloc = EvaluatorFields::Dealloc;
  c.tp_methods = gEvaluatorMethods;
  c.tp_getset = gEvaluatorGetSet;
  c.tp_doc = "Evaluates the conditions of conditional info-bytes entries, with a cache.";
  return extkit::PublishType(m, &c, &gEvaluatorVtab);
}

int BindArgumentClasses() {
  gCtxType = deducectx::gShared.ctx.type;
  gResultType = deducectx::gShared.result.type;
  gScopeType = symrec::gShared.scope.type;
  symrec::FullyScopedNameClass fully_scoped;
  symrec::SingleResolvedInfoClass single;
  extkit::ImportedClass<symrec::CKindFilter, symrec::CKindFilter_vtab> kind_filter;
  if (fully_scoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0 ||
      single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      kind_filter.Bind(symrec::kModuleName, "CKindFilter") < 0) {
    return -1;
  }
  gFullyScopedType = fully_scoped.type;
  gSingleType = single.type;
  gKindFilterType = kind_filter.type;
  return 0;
}

PyTypeObject gDeduceEngineType = extkit::StaticType(
    "pysource.deduceengine.CDeduceEngine", sizeof(CDeduceEngine),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gSimpleConditionEvaluatorType = extkit::StaticType(
    "pysource.deduceengine.CSimpleConditionEvaluator", sizeof(CSimpleConditionEvaluator),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceengine
