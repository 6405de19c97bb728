// pysource.deducecalls: the call support's fields, construction and method table, and
// the data classes of overloads and invocation matching.  Its caches, the unpacked
// def infos, the hint text of a type for a scope and the builtin method decorator
// are built, and so are the overload records and the hint and parameter records
// made from hint text; until call inference is, MakeBoundMethod answers the record
// unchanged, FindMatchingCallables selects every class and def of the records,
// FindOverloadGroups makes each record a group of one overload, the match data
// classes have their fields, tables and text forms but cannot be constructed, and
// the other operations raise NotImplementedError naming themselves.  Every class
// pickles with its fields as the state.
#include "pysource/deducecalls.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/pickledfields.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/recencydict.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/tokstep.h"

namespace deducecalls {

extern PyTypeObject gCallableSupportType;
extern PyTypeObject gOverloadGroupType;
extern PyTypeObject gOverloadType;
extern PyTypeObject gHintInfoType;
extern PyTypeObject gArgDataType;
extern PyTypeObject gMatchDataType;
extern PyTypeObject gPerOverloadType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

struct Bound {
  recencydict::RecencyDictClass recency_dict;
  recencydict::RecencyDictItemClass recency_item;
  recencydict::RecencyDictIterClass recency_iter;
  symrec::SingleResolvedInfoClass single;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr = nullptr;
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  symrec::RemoveAllScopeIndicies_fn* RemoveAllScopeIndicies = nullptr;
  symrec::PrefixWithLocationAndScope_fn* PrefixWithLocationAndScope = nullptr;
  symrec::NonNestedFindBytes_fn* NonNestedFindBytes = nullptr;
  // The text, token and record functions call inference reads besides (the scope
  // factories, AsStr and ParseInvokeArgs come with their modules' shared entries).
  textkit::AsUtf8_fn* AsUtf8 = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::LeafScopeName_fn* LeafScopeName = nullptr;
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  symrec::SplitSubscripts_fn* SplitSubscripts = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  symrec::FullyScopedName_fn* FullyScopedName = nullptr;
  symrec::SingleResolvedInfoWithScope_fn* SingleResolvedInfoWithScope = nullptr;
  PyObject* _kClassOrDefInfoOnly = nullptr;  // class, function, method, unbound method
  PyObject* at_sign = nullptr;               // b"@"
  PyObject* builtin_decorators[2] = {};      // "staticmethod", "classmethod"
  PyObject* slice_name = nullptr;            // "slice"
} gBound;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// ---------------------------------------------------------------------------
// The record classes' C-level constructors: a new object made as its Python
// constructor makes it (the same checks and computed fields), or null with an
// exception set.  Any section may call them; they are defined with the records.
[[maybe_unused]] PyObject* NewOverloadGroup(PyObject* overload_list);
[[maybe_unused]] PyObject* NewOverload(PyObject* def_single, PyObject* def_unpacked,
                                       PyObject* pos_arg_list, PyObject* kw_arg_dict,
                                       int has_varargs_arg, int has_kw_arg,
                                       PyObject* bound_self_arg,
                                       PyObject* typevar_names_in_return_hint);
PyObject* NewHintInfo(PyObject* term, PyObject* resolved, int is_slice, PyObject* typevar_names);
PyObject* NewArgData(PyObject* arg_info, PyObject* hint_info);

// Empties the overload groups, then the unpacked def infos.
int Support_Clear(Self* self) {
  if (deducectx::gShared.cache.IsInstance(self->_fOverloadGroupCache)) {
    auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(self->_fOverloadGroupCache);
    Ref hold = Ref::borrow(self->_fOverloadGroupCache);
    if (reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(cache->base.vtab)->Clear(
            cache) < 0) {
      return -1;
    }
  }
  if (self->_fUnpackedDefInfoCache == Py_None) return 0;
  Ref done(PyObject_CallMethod(self->_fUnpackedDefInfoCache, "Clear", nullptr));
  return done ? 0 : -1;
}

// The unpacked info of a function, method or unbound-method record, parsed once per
// (info bytes, scope) while it stays among the cache's recent entries; None for a
// record of any other kind.
PyObject* Support_GetUnpackedDefInfo(Self* self, PyObject* single) {
  if (single == Py_None) {
    extkit::RaiseNoneAttribute("kind");
    return nullptr;
  }
  if (!gBound.single.IsInstance(single)) {
    extkit::RaiseCannotConvert(single, "pysource.symrec.CSingleResolvedInfo");
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  if (!symrec::IsDefKind(s->kind)) Py_RETURN_NONE;
  if (!gBound.recency_dict.IsInstance(self->_fUnpackedDefInfoCache)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fUnpackedDefInfoCache, "get", "CRecencyDict");
    return nullptr;
  }
  auto* cache = reinterpret_cast<recencydict::CRecencyDict*>(self->_fUnpackedDefInfoCache);
  Ref hold_cache = Ref::borrow(self->_fUnpackedDefInfoCache);
  Ref key(PyTuple_Pack(2, s->ibytes, s->scope));
  if (!key) return nullptr;
  recencydict::GetArgs get;
  get.n = 1;
  get.dflt = Py_None;
  Ref hit(cache->vtab->get(cache, key.get(), &get));
  if (!hit || hit.get() != Py_None) return hit.release();
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->_fLocCache)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, "IsPyiLocation", "CPlaceMemo");
    return nullptr;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  Ref loc = Ref::borrow(s->loc);
  const int pyi = placememo::MethodsOf(memo)->IsPyiLocation(memo, loc.get());
  if (pyi < 0) return nullptr;
  const int builtins = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc.get());
  if (builtins < 0) return nullptr;
  symrec::UnpackDefInfoStrArgs parse;
  parse.n = 3;
  parse.parse_args = 1;
  parse.from_typeshed_pyi = pyi;
  parse.is_builtins = builtins;
  Ref info(Obj(gBound.UnpackDefInfoStr(s->ibytes, &parse)));
  if (!info) return nullptr;
  Ref stored(cache->vtab->Set(cache, key.get(), info.get(), nullptr));
  if (!stored) return nullptr;
  return info.release();
}

// The hint text naming the class or instance type `type_as_scope` as read in
// `def_scope`: the leaf where the class stands in that scope, else prefixed with its
// scope (and location when another file's) in parentheses; a class object is
// written as Type[...] of the typing module.
PyObject* Support_GetTypeHintForScope(Self*, PyObject* type_as_scope, PyObject* def_scope) {
  for (PyObject* arg : {type_as_scope, def_scope}) {
    if (!symrec::gShared.scope.IsInstance(arg)) {
      extkit::RaiseNoneAttributeOrExpected(arg, "name", "CScope");
      return nullptr;
    }
  }
  auto* type = reinterpret_cast<symrec::CScope*>(type_as_scope);
  auto* def = reinterpret_cast<symrec::CScope*>(def_scope);
  const int is_instance = gBound.IsInstanceScope(type->name);
  if (is_instance < 0) return nullptr;
  Ref cls_name(is_instance ? gBound.GetClassForInstanceName(type->name) : Py_NewRef(type->name));
  if (!cls_name) return nullptr;
  cls_name.reset(gBound.RemoveAllScopeIndicies(cls_name.get(), nullptr));
  if (!cls_name) return nullptr;
  Ref split(symrec::gShared.ParentAndLeafScopeNames(cls_name.get()));
  if (!split) return nullptr;
  PyObject* parent = nullptr;
  PyObject* leaf = nullptr;
  if (PyTuple_CheckExact(split.get()) && PyTuple_GET_SIZE(split.get()) == 2) {
    parent = PyTuple_GET_ITEM(split.get(), 0);
    leaf = PyTuple_GET_ITEM(split.get(), 1);
  } else if (!PyArg_ParseTuple(split.get(), "OO", &parent, &leaf)) {
    return nullptr;
  }
  const int same_loc = PyObject_RichCompareBool(type->loc, def->loc, Py_EQ);
  if (same_loc < 0) return nullptr;
  PyObject* prefix_loc = same_loc ? Py_None : type->loc;
  PyObject* prefix_scope = parent;
  if (same_loc) {
    const int same_scope = PyObject_RichCompareBool(parent, def->name, Py_EQ);
    if (same_scope < 0) return nullptr;
    if (same_scope) prefix_scope = nullptr;
  }
  Ref hint(is_instance ? Py_NewRef(leaf)
                       : PyUnicode_FromFormat("%UType[%U]",
                                              *sharedlayouts::gSymrec.kTypingModuleSymbolDotStr,
                                              leaf));
  if (!hint || !prefix_scope) return hint.release();
  Ref utf8(PyUnicode_AsUTF8String(hint.get()));
  if (!utf8) return nullptr;
  Ref prefixed(gBound.PrefixWithLocationAndScope(utf8.get(), prefix_loc, prefix_scope));
  if (!prefixed) return nullptr;
  if (PyBytes_Check(prefixed.get())) {
    // "(" + the text + ")", decoded once.
    const Py_ssize_t n = PyBytes_GET_SIZE(prefixed.get());
    std::string wrapped;
    wrapped.reserve(n + 2);
    wrapped.push_back('(');
    wrapped.append(PyBytes_AS_STRING(prefixed.get()), n);
    wrapped.push_back(')');
    return PyUnicode_DecodeUTF8(wrapped.data(), n + 2, "strict");
  }
  Ref text(PyObject_Str(prefixed.get()));
  if (!text) return nullptr;
  return PyUnicode_FromFormat("(%U)", text.get());
}

// "staticmethod" or "classmethod" when the def carries that decorator and the name
// is the builtin's where the def stands; None otherwise.
PyObject* Support_GetBuiltinMethodDecorator(Self* self, PyObject* single, PyObject* ctx) {
  if (!gBound.single.IsInstance(single)) {
    extkit::RaiseNoneAttributeOrExpected(single, "IsDef", "CSingleResolvedInfo");
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  if (!symrec::IsDefKind(s->kind)) Py_RETURN_NONE;
  const Py_ssize_t at = gBound.NonNestedFindBytes(s->ibytes, gBound.at_sign, nullptr);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Ref defined(s->vtab->GetDefinedScope(s));
  if (!defined) return nullptr;
  if (!symrec::gShared.scope.IsInstance(defined.get())) {
    extkit::RaiseNoneAttributeOrExpected(defined.get(), "Parent", "CScope");
    return nullptr;
  }
  auto* defined_scope = reinterpret_cast<symrec::CScope*>(defined.get());
  Ref scope(defined_scope->vtab->Parent(defined_scope));
  if (!scope) return nullptr;
  // A def that defines the module scope (a record without a name) stands nowhere: no
  // decorator of it is read as a builtin.
  if (!symrec::gShared.scope.IsInstance(scope.get())) Py_RETURN_NONE;
  Ref info(reinterpret_cast<const CCallableSupport_vtab*>(self->base.vtab)
               ->GetUnpackedDefInfo(self, single));
  if (!info) return nullptr;
  if (info.get() == Py_None) Py_RETURN_NONE;
  if (!sharedlayouts::gBound.def_info.IsInstance(info.get())) {
    extkit::RaiseExpected("CDefInfo", info.get());
    return nullptr;
  }
  PyObject* decorators = reinterpret_cast<symrec::CDefInfo*>(info.get())->decorators;
  if (decorators == Py_None) Py_RETURN_NONE;
  Ref items(PySequence_Fast(decorators, "decorators must be a list or tuple"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    Ref text = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    PyObject* known = nullptr;
    for (PyObject* name : gBound.builtin_decorators) {
      if (PyUnicode_Check(text.get()) && PyUnicode_Compare(text.get(), name) == 0) known = name;
    }
    if (!known) continue;
    auto* sc = reinterpret_cast<symrec::CScope*>(scope.get());
    Ref term(Obj(sc->vtab->ExprIn(sc, known, nullptr)));
    if (!term) return nullptr;
    if (!deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
      extkit::RaiseNoneAttributeOrExpected(self->_fEngine, "IsNameBuiltin", "CDeduceEngine");
      return nullptr;
    }
    auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
    Ref hold = Ref::borrow(self->_fEngine);
    const int builtin = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(
                            engine->base.vtab)->IsNameBuiltin(engine, term.get(), ctx);
    if (builtin < 0) return nullptr;
    if (builtin) return Py_NewRef(known);
  }
  Py_RETURN_NONE;
}

PyObject* Support_MakeBoundMethod(Self*, PyObject* single, PyObject*, PyObject*) {
  return Py_NewRef(single);
}

// Until signatures are matched, every class and def among the records is called:
// each overload is evaluated.
PyObject* Support_FindMatchingCallables(Self*, PyObject* resolved, PyObject*, int, PyObject*) {
  Ref out(PySet_New(nullptr));
  Ref it(out ? PyObject_GetIter(resolved) : nullptr);
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!gBound.single.IsInstance(item.get())) {
      extkit::RaiseCannotConvert(item.get(), "pysource.symrec.CSingleResolvedInfo");
      return nullptr;
    }
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const int is_class = s->vtab->IsClass(s, nullptr);
    if (is_class < 0) return nullptr;
    if ((is_class || symrec::IsDefKind(s->kind)) && PySet_Add(out.get(), item.get()) < 0) {
      return nullptr;
    }
  }
  return PyErr_Occurred() ? nullptr : out.release();
}

// A new data object of `type` with its fields None, made without its constructor.
PyObject* NewDataObject(PyTypeObject* type) {
  Ref no_args(PyTuple_New(0));
  return no_args ? type->tp_new(type, no_args.get(), nullptr) : nullptr;
}

// Until overloads are grouped by name, each record is a group of its own, the record
// its one overload.
PyObject* Support_FindOverloadGroups(Self*, PyObject* callables, PyObject*) {
  Ref groups(PyList_New(0));
  Ref it(groups ? PyObject_GetIter(callables) : nullptr);
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref overload(NewDataObject(&gOverloadType));
    if (!overload) return nullptr;
    extkit::SetField(reinterpret_cast<_COverload*>(overload.get())->def_single, item.get());
    Ref overloads(PyList_New(0));
    if (!overloads || PyList_Append(overloads.get(), overload.get()) < 0) return nullptr;
    Ref group(NewDataObject(&gOverloadGroupType));
    if (!group) return nullptr;
    extkit::SetField(reinterpret_cast<_COverloadGroup*>(group.get())->overload_list,
                     overloads.get());
    if (PyList_Append(groups.get(), group.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : groups.release();
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }
PyTypeObject* StoreType() { return deduceddetails::gShared.store.type; }

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;
using extkit::InstanceOf;
using extkit::Method;
using Clear = Method<Support_Clear, "Clear", AsNone>;
using GetUnpackedDefInfo =
    Method<Support_GetUnpackedDefInfo, "GetUnpackedDefInfo", AsObject<>, Arg<"single">>;
using MakeBoundMethod = Method<Support_MakeBoundMethod, "MakeBoundMethod", AsObject<>,
                               Arg<"single">, Arg<"before_scope">, Arg<"ctx">>;
using FindMatchingCallables =
    Method<Support_FindMatchingCallables, "FindMatchingCallables", AsObject<>, Arg<"resolved">,
           Arg<"invocation">, Arg<"arg_mismatches_ok", extkit::Truth>, Arg<"ctx">>;
using FindOverloadGroups = Method<Support_FindOverloadGroups, "FindOverloadGroups", AsObject<>,
                                  Arg<"callables">, Arg<"ctx">>;
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* SingleType() { return gBound.single.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
using GetTypeHintForScope =
    Method<Support_GetTypeHintForScope, "_GetTypeHintForScope", AsObject<>,
           Arg<"type_as_scope", InstanceOf<ScopeType, true>>,
           Arg<"def_scope", InstanceOf<ScopeType, true>>>;
using GetBuiltinMethodDecorator =
    Method<Support_GetBuiltinMethodDecorator, "GetBuiltinMethodDecorator", AsObject<>,
           Arg<"single", InstanceOf<SingleType, true>>, Arg<"ctx", InstanceOf<CtxType, true>>>;

// ---------------------------------------------------------------------------
// The overload records: constructors with their computed fields, the hint's lazily
// fetched details set, and the hint and parameter records made from hint text.

const CCallableSupport_vtab* Table(Self* self) {
  return reinterpret_cast<const CCallableSupport_vtab*>(self->base.vtab);
}

// The call support's engine and location cache, checked: null with what reading
// `attr` through a missing one raises.  Callers hold a reference across calls that
// can run Python code.
deduceengine::CDeduceEngine* EngineOf(Self* self, const char* attr) {
  if (deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    return reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fEngine, attr, "CDeduceEngine");
  return nullptr;
}

const deduceengine::CDeduceEngine_vtab* EngineTable(deduceengine::CDeduceEngine* engine) {
  return reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
}

// The `resolved` set of what the engine resolves `term` to (a new reference: a
// frozenset, or None).
PyObject* ResolvedByEngine(Self* self, PyObject* term, PyObject* ctx) {
  deduceengine::CDeduceEngine* engine = EngineOf(self, "ResolveToResult");
  if (!engine) return nullptr;
  Ref hold_engine = Ref::borrow(Obj(engine));
  deduceengine::CtxArgs resolve_args;
  resolve_args.n = 1;
  resolve_args.ctx = ctx;
  Ref result(EngineTable(engine)->ResolveToResult(engine, term, &resolve_args));
  if (!result) return nullptr;
  if (!deducectx::gShared.result.IsInstance(result.get())) {
    extkit::RaiseNoneAttributeOrExpected(result.get(), "resolved", "CResolveResult");
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<deducectx::CResolveResult*>(result.get())->resolved);
}

placememo::CPlaceMemo* LocCacheOf(Self* self, const char* attr) {
  if (sharedlayouts::gBound.place_memo.IsInstance(self->_fLocCache)) {
    return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, attr, "CPlaceMemo");
  return nullptr;
}

PyTypeObject* FullyScopedNameType() { return sharedlayouts::gBound.fully_scoped_name.type; }
PyTypeObject* ArgTextInfoType() { return srccodetools::gShared.arg_text_info.type; }
PyTypeObject* DefInfoType() { return sharedlayouts::gBound.def_info.type; }

// What an overload reads of one parameter record: its hint record (null for None),
// and its parameter text.  False with an exception set when the record, or what it
// holds, is of another class (a pickled state can hold any values).
bool ReadHintOf(PyObject* arg_data, const char* attr, _CHintInfo** hint_info) {
  if (!Py_IS_TYPE(arg_data, &gArgDataType)) {
    extkit::RaiseNoneAttributeOrExpected(arg_data, attr, "_CSingleOverloadArgData");
    return false;
  }
  PyObject* hint = reinterpret_cast<_CSingleOverloadArgData*>(arg_data)->hint_info;
  *hint_info = nullptr;
  if (hint == Py_None) return true;
  if (!Py_IS_TYPE(hint, &gHintInfoType)) {
    extkit::RaiseExpected("_CHintInfo", hint);
    return false;
  }
  *hint_info = reinterpret_cast<_CHintInfo*>(hint);
  return true;
}

struct ArgDataView {
  srccodetools::CArgTextInfo* arg_info = nullptr;
  _CHintInfo* hint_info = nullptr;
};

// `attr` names the parameter text's field read first, for the message of a record
// without one.
bool ReadArgData(PyObject* arg_data, const char* attr, ArgDataView* out) {
  if (!ReadHintOf(arg_data, "arg_info", &out->hint_info)) return false;
  PyObject* arg_info = reinterpret_cast<_CSingleOverloadArgData*>(arg_data)->arg_info;
  if (!srccodetools::gShared.arg_text_info.IsInstance(arg_info)) {
    extkit::RaiseNoneAttributeOrExpected(arg_info, attr, "CArgTextInfo");
    return false;
  }
  out->arg_info = reinterpret_cast<srccodetools::CArgTextInfo*>(arg_info);
  return true;
}

// Adds the names (an iterable) to the set `*into`, made first when it is None.
int MergeNames(PyObject*& into, PyObject* names) {
  if (into == Py_None) {
    PyObject* made = PySet_New(nullptr);
    if (!made) return -1;
    Py_SETREF(into, made);
  }
  Ref it(PyObject_GetIter(names));
  if (!it) return -1;
  while (Ref name{PyIter_Next(it.get())}) {
    if (PySet_Add(into, name.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int Group_Init(_COverloadGroup* self, PyObject* overload_list) {
  extkit::SetField(self->overload_list, overload_list);
  return 0;
}

// A list of the values of an overload's keyword dictionary.
PyObject* KeywordParameters(PyObject* kw_arg_dict) {
  if (PyDict_Check(kw_arg_dict)) return PyDict_Values(kw_arg_dict);
  extkit::RaiseNoneAttributeOrExpected(kw_arg_dict, "values", "dict");
  return nullptr;
}

// The debug check of an overload's arguments: no None among the positional
// parameters nor among the keyword parameters' values.
int CheckNoNoneParameters(PyObject* def_single, PyObject* pos_arg_list, PyObject* kw_arg_dict) {
  Ref pos(PySequence_List(pos_arg_list));
  if (!pos) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pos.get()); ++i) {
    if (PyList_GET_ITEM(pos.get(), i) == Py_None) {
      PyErr_Format(PyExc_AssertionError, "def_single=%R pos_arg_list=%R", def_single,
                   pos_arg_list);
      return -1;
    }
  }
  Ref values(KeywordParameters(kw_arg_dict));
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    if (PyList_GET_ITEM(values.get(), i) == Py_None) {
      PyErr_Format(PyExc_AssertionError, "def_single=%R kw_arg_dict=%R", def_single, kw_arg_dict);
      return -1;
    }
  }
  return 0;
}

// Stores the eight arguments and derives the rest: every parameter but the bound
// self and the * and ** ones once in all_arg_list (positional ones, then keyword-only
// ones in dictionary order), the counts over that list and the type-variable names
// of every hint.
int Overload_Init(_COverload* self, PyObject* def_single, PyObject* def_unpacked,
                  PyObject* pos_arg_list, PyObject* kw_arg_dict, int has_varargs_arg,
                  int has_kw_arg, PyObject* bound_self_arg,
                  PyObject* typevar_names_in_return_hint) {
  if (extkit::gDebugChecks && CheckNoNoneParameters(def_single, pos_arg_list, kw_arg_dict) < 0) {
    return -1;
  }
  extkit::SetField(self->def_single, def_single);
  extkit::SetField(self->def_unpacked, def_unpacked);
  extkit::SetField(self->pos_arg_list, pos_arg_list);
  extkit::SetField(self->kw_arg_dict, kw_arg_dict);
  self->has_kw_arg = has_kw_arg;
  self->has_varargs_arg = has_varargs_arg;
  extkit::SetField(self->bound_self_arg, bound_self_arg);
  extkit::SetField(self->typevar_names_in_return_hint, typevar_names_in_return_hint);
  self->type_hint_count = 0;
  extkit::SetField(self->all_arg_typevar_names, Py_None);
  self->any_slice_hint = 0;
  self->min_arg_count = 0;
  self->max_arg_count = 0;

  // The bound self's type variables count; its hint and the parameter itself do not.
  if (bound_self_arg != Py_None) {
    _CHintInfo* bound_hint;
    if (!ReadHintOf(bound_self_arg, "hint_info", &bound_hint)) return -1;
    if (bound_hint && bound_hint->typevar_names != Py_None &&
        MergeNames(self->all_arg_typevar_names, bound_hint->typevar_names) < 0) {
      return -1;
    }
  }

  // Every parameter once: the positional ones, then the keyword-only ones.
  Ref pos(PySequence_List(pos_arg_list));
  if (!pos) return -1;
  Ref all(PyList_New(0));
  if (!all) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pos.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(pos.get(), i);
    if (item != Py_None && PyList_Append(all.get(), item) < 0) return -1;
  }
  Ref kw(KeywordParameters(kw_arg_dict));
  if (!kw) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kw.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(kw.get(), i);
    if (item == Py_None) continue;
    ArgDataView view;
    if (!ReadArgData(item, "kw_only", &view)) return -1;
    if (view.arg_info->kw_only && PyList_Append(all.get(), item) < 0) return -1;
  }
  extkit::SetField(self->all_arg_list, all.get());

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(all.get(), i));
    ArgDataView view;
    if (!ReadArgData(item.get(), "type_hint", &view)) return -1;
    // Merging names may run Python code (a name's hash), which could replace the
    // record's fields.
    Ref hold_arg = Ref::borrow(Obj(view.arg_info));
    Ref hold_hint = Ref::borrow(view.hint_info ? Obj(view.hint_info) : Py_None);
    if (view.arg_info->type_hint != Py_None) ++self->type_hint_count;
    if (view.hint_info) {
      if (view.hint_info->is_slice) self->any_slice_hint = 1;
      if (view.hint_info->typevar_names != Py_None &&
          MergeNames(self->all_arg_typevar_names, view.hint_info->typevar_names) < 0) {
        return -1;
      }
    }
    ++self->max_arg_count;
    if (view.arg_info->value == Py_None) ++self->min_arg_count;
  }
  if (has_kw_arg || has_varargs_arg) self->max_arg_count = PY_SSIZE_T_MAX;
  if (!sharedlayouts::gBound.def_info.IsInstance(def_unpacked)) {
    extkit::RaiseNoneAttributeOrExpected(def_unpacked, "return_hint", "CDefInfo");
    return -1;
  }
  if (reinterpret_cast<symrec::CDefInfo*>(def_unpacked)->return_hint != Py_None) {
    ++self->type_hint_count;
  }
  return 0;
}

int Hint_Init(_CHintInfo* self, PyObject* term, PyObject* resolved, int is_slice,
              PyObject* typevar_names) {
  extkit::SetField(self->term, term);
  extkit::SetField(self->resolved, resolved);
  self->is_slice = is_slice;
  extkit::SetField(self->typevar_names, typevar_names);
  extkit::SetField(self->details_set, Py_None);
  return 0;
}

// A parameter with a hint text carries its hint record (a debug check).
int ArgData_Init(_CSingleOverloadArgData* self, PyObject* arg_info, PyObject* hint_info) {
  if (extkit::gDebugChecks && hint_info == Py_None &&
      srccodetools::gShared.arg_text_info.IsInstance(arg_info)) {
    PyObject* hint_text = reinterpret_cast<srccodetools::CArgTextInfo*>(arg_info)->type_hint;
    const int hinted = PyObject_IsTrue(hint_text);
    if (hinted < 0) return -1;
    if (hinted) {
      PyErr_SetNone(PyExc_AssertionError);
      return -1;
    }
  }
  extkit::SetField(self->arg_info, arg_info);
  extkit::SetField(self->hint_info, hint_info);
  return 0;
}

// The store's details of the hint's resolved set, asked until it answers one.
PyObject* Hint_GetDetailsSet(_CHintInfo* self, PyObject* details_store, PyObject* ctx) {
  if (self->details_set != Py_None) return Py_NewRef(self->details_set);
  if (!deduceddetails::gShared.store.IsInstance(details_store)) {
    extkit::RaiseNoneAttributeOrExpected(details_store, "GetDetailsSet", "CDetailsStore");
    return nullptr;
  }
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(details_store);
  Ref hold = Ref::borrow(details_store);
  Ref resolved = Ref::borrow(self->resolved);
  Ref found(reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab)
                ->GetDetailsSet(store, resolved.get(), ctx));
  if (!found) return nullptr;
  if (found.get() != Py_None) extkit::SetField(self->details_set, found.get());
  return found.release();
}

template <class T, auto Init, class... A>
PyObject* NewRecord(PyTypeObject* type, A... args) {
  Ref o(NewDataObject(type));
  if (!o || Init(reinterpret_cast<T*>(o.get()), args...) < 0) return nullptr;
  return o.release();
}

PyObject* NewOverloadGroup(PyObject* overload_list) {
  return NewRecord<_COverloadGroup, Group_Init>(&gOverloadGroupType, overload_list);
}

PyObject* NewOverload(PyObject* def_single, PyObject* def_unpacked, PyObject* pos_arg_list,
                      PyObject* kw_arg_dict, int has_varargs_arg, int has_kw_arg,
                      PyObject* bound_self_arg, PyObject* typevar_names_in_return_hint) {
  return NewRecord<_COverload, Overload_Init>(&gOverloadType, def_single, def_unpacked,
                                              pos_arg_list, kw_arg_dict, has_varargs_arg,
                                              has_kw_arg, bound_self_arg,
                                              typevar_names_in_return_hint);
}

PyObject* NewHintInfo(PyObject* term, PyObject* resolved, int is_slice, PyObject* typevar_names) {
  return NewRecord<_CHintInfo, Hint_Init>(&gHintInfoType, term, resolved, is_slice,
                                          typevar_names);
}

PyObject* NewArgData(PyObject* arg_info, PyObject* hint_info) {
  return NewRecord<_CSingleOverloadArgData, ArgData_Init>(&gArgDataType, arg_info, hint_info);
}

// The hint expression `term` resolved into a hint record, or None when type
// variables are not allowed and it names some (then it is not resolved).
PyObject* Support_CreateHintInfo(Self* self, PyObject* term, int allow_type_vars, PyObject* ctx) {
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(term)) {
    extkit::RaiseNoneAttributeOrExpected(term, "ReplaceTypeHint", "CFullyScopedName");
    return nullptr;
  }
  auto* t = reinterpret_cast<symrec::CFullyScopedName*>(term);
  Ref hint_term(Obj(t->vtab->ReplaceTypeHint(t, 0)));
  if (!hint_term) return nullptr;
  Ref typevar_names(Table(self)->_FindTypeVars(self, hint_term.get(), ctx));
  if (!typevar_names) return nullptr;
  if (!allow_type_vars && PyList_Check(typevar_names.get()) &&
      PyList_GET_SIZE(typevar_names.get()) > 0) {
    Py_RETURN_NONE;
  }
  Ref resolved(ResolvedByEngine(self, hint_term.get(), ctx));
  if (!resolved) return nullptr;
  // A hint that resolves to nothing at all (None) names no slice.
  int is_slice = 0;
  if (resolved.get() != Py_None) {
    is_slice = Table(self)->_AnyBuiltinSliceInResolved(self, resolved.get(), 1, 0);
    if (is_slice < 0) return nullptr;
  }
  if (!(PyFrozenSet_CheckExact(resolved.get()) || resolved.get() == Py_None)) {
    extkit::RaiseExpected("frozenset", resolved.get());
    return nullptr;
  }
  return NewHintInfo(hint_term.get(), resolved.get(), is_slice, typevar_names.get());
}

// One parameter of a def: its hint, when it has one, read in the def-line scope with
// type variables allowed.
PyObject* Support_CreateSingleOverloadArgData(Self* self, PyObject* arg_info,
                                              PyObject* def_line_scope, PyObject* ctx) {
  if (!srccodetools::gShared.arg_text_info.IsInstance(arg_info)) {
    extkit::RaiseNoneAttributeOrExpected(arg_info, "type_hint", "CArgTextInfo");
    return nullptr;
  }
  PyObject* hint_text = reinterpret_cast<srccodetools::CArgTextInfo*>(arg_info)->type_hint;
  if (hint_text == Py_None) return NewArgData(arg_info, Py_None);
  if (!symrec::gShared.scope.IsInstance(def_line_scope)) {
    extkit::RaiseNoneAttributeOrExpected(def_line_scope, "ExprIn", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(def_line_scope);
  Ref text = Ref::borrow(hint_text);
  Ref term(Obj(scope->vtab->ExprIn(scope, text.get(), nullptr)));
  if (!term) return nullptr;
  Ref hint_info(Table(self)->_CreateHintInfo(self, term.get(), 1, ctx));
  if (!hint_info) return nullptr;
  return NewArgData(arg_info, hint_info.get());
}

// Whether a record at a builtins location is the class slice (find_class) or an
// instance of it (find_instance).
int Support_AnyBuiltinSliceInResolved(Self* self, PyObject* resolved, int find_class,
                                      int find_instance) {
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -2;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!gBound.single.IsInstance(item.get())) {
      extkit::RaiseNoneAttributeOrExpected(item.get(), "loc", "CSingleResolvedInfo");
      return -2;
    }
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    placememo::CPlaceMemo* memo = LocCacheOf(self, "IsBuiltinLoc");
    if (!memo) return -2;
    Ref hold_memo = Ref::borrow(Obj(memo));
    Ref loc = Ref::borrow(s->loc);
    const int builtin = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc.get());
    if (builtin < 0) return -2;
    if (!builtin) continue;
    if (find_class) {
      symrec::IsClassArgs args;
      args.n = 1;
      args.cls_name = gBound.slice_name;
      const int is_class = s->vtab->IsClass(s, &args);
      if (is_class < 0) return -2;
      if (is_class) return 1;
    }
    if (find_instance) {
      symrec::IsInstanceArgs args;
      args.n = 2;
      args.include_literals = 1;
      args.cls_name = gBound.slice_name;
      const int is_instance = s->vtab->IsInstance(s, &args);
      if (is_instance < 0) return -2;
      if (is_instance) return 1;
    }
  }
  return PyErr_Occurred() ? -2 : 0;
}

using GroupInit = Method<Group_Init, "__init__", AsNone,
                         Arg<"overload_list", extkit::Exact<&PyList_Type, true>>>;
using OverloadInit =
    Method<Overload_Init, "__init__", AsNone, Arg<"def_single", InstanceOf<SingleType, true>>,
           Arg<"def_unpacked", InstanceOf<DefInfoType, true>>,
           Arg<"pos_arg_list", extkit::Exact<&PyList_Type, true>>,
           Arg<"kw_arg_dict", extkit::Exact<&PyDict_Type, true>>,
           Arg<"has_varargs_arg", extkit::Truth>, Arg<"has_kw_arg", extkit::Truth>,
           Arg<"bound_self_arg", InstanceOf<&gArgDataType, true>>,
           Arg<"typevar_names_in_return_hint", extkit::Exact<&PySet_Type, true>>>;
using HintInit =
    Method<Hint_Init, "__init__", AsNone, Arg<"term", InstanceOf<FullyScopedNameType, true>>,
           Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>,
           Arg<"is_slice", extkit::Truth>, Arg<"typevar_names", extkit::Exact<&PyList_Type, true>>>;
using ArgDataInit =
    Method<ArgData_Init, "__init__", AsNone, Arg<"arg_info", InstanceOf<ArgTextInfoType, true>>,
           Arg<"hint_info", InstanceOf<&gHintInfoType, true>>>;
using HintGetDetailsSet =
    Method<Hint_GetDetailsSet, "GetDetailsSet", AsObject<>,
           Arg<"details_store", InstanceOf<StoreType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using CreateHintInfo =
    Method<Support_CreateHintInfo, "_CreateHintInfo", AsObject<>,
           Arg<"term", InstanceOf<FullyScopedNameType, true>>,
           Arg<"allow_type_vars", extkit::Truth>, Arg<"ctx", InstanceOf<CtxType, true>>>;
using CreateSingleOverloadArgData =
    Method<Support_CreateSingleOverloadArgData, "_CreateSingleOverloadArgData", AsObject<>,
           Arg<"arg_info", InstanceOf<ArgTextInfoType, true>>,
           Arg<"def_line_scope", InstanceOf<ScopeType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using AnyBuiltinSliceInResolved =
    Method<Support_AnyBuiltinSliceInResolved, "_AnyBuiltinSliceInResolved", extkit::AsBool,
           Arg<"resolved">, Arg<"find_class", extkit::Truth>,
           Arg<"find_instance", extkit::Truth>>;

// ---------------------------------------------------------------------------
// The match data of an invocation: its arguments parsed once, paired with an
// overload's parameters, each resolved at most once, and the arguments' codes folded
// into their overload's.

using MatchData = _CCallableMatchData;
using PerOverload = _CPerOverloadMatchData;
using srccodetools::CArgTextInfo;

// `o` as an argument record, or null with the error that reading `attr` of it raises.
CArgTextInfo* ArgTextOf(PyObject* o, const char* attr) {
  if (srccodetools::gShared.arg_text_info.IsInstance(o)) return reinterpret_cast<CArgTextInfo*>(o);
  extkit::RaiseNoneAttributeOrExpected(o, attr, "CArgTextInfo");
  return nullptr;
}

// A field that holds a dict, or null with the error that calling its method `attr`
// raises (a pickled state can hold anything).
PyObject* DictIn(PyObject* field, const char* attr) {
  if (PyDict_Check(field)) return field;
  extkit::RaiseNoneAttributeOrExpected(field, attr, "dict");
  return nullptr;
}

CCallableSupport* SupportOf(MatchData* self, const char* attr) {
  if (PyObject_TypeCheck(self->_fCallableSupport, &gCallableSupportType)) {
    return reinterpret_cast<CCallableSupport*>(self->_fCallableSupport);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fCallableSupport, attr, "CCallableSupport");
  return nullptr;
}

int MatchData_Init(MatchData* self, PyObject* callable_support) {
  Ref values(PyDict_New());
  if (!values) return -1;
  Ref resolved(PyDict_New());
  if (!resolved) return -1;
  Ref per_overload(PyDict_New());
  if (!per_overload) return -1;
  extkit::SetField(self->_fCallableSupport, callable_support);
  extkit::SetField(self->invoke_arg_list, Py_None);
  extkit::SetField(self->invoke_kw_dict, Py_None);
  self->invoke_args_unparsable = 0;
  extkit::SetField(self->value_list_for_invoke_arg, values.get());
  extkit::SetField(self->resolved_for_invoke_arg, resolved.get());
  extkit::SetField(self->per_overload_dict, per_overload.get());
  return 0;
}

int PerOverload_Init(PerOverload* self, PyObject* overload) {
  Ref bindings(PyDict_New());
  if (!bindings) return -1;
  extkit::SetField(self->overload, overload);
  self->match_code = kUnknownIfMatches;
  extkit::SetField(self->typevar_binding_dict, bindings.get());
  return 0;
}

// A new match data object of `type` made as its constructor makes it.
template <class T, int (*Init)(T*, PyObject*)>
PyObject* NewMatchObject(PyTypeObject* type, PyObject* arg) {
  Ref o(NewDataObject(type));
  if (!o || Init(reinterpret_cast<T*>(o.get()), arg) < 0) return nullptr;
  return o.release();
}

PyObject* MatchData_GetPerOverloadData(MatchData* self, PyObject* overload, int create) {
  PyObject* dict = DictIn(self->per_overload_dict, "get");
  if (!dict) return nullptr;
  Ref hold = Ref::borrow(dict);
  PyObject* found = nullptr;
  const int r = PyDict_GetItemRef(dict, overload, &found);
  if (r < 0) return nullptr;
  if (r > 0) return found;
  if (!create) Py_RETURN_NONE;
  Ref per(NewMatchObject<PerOverload, PerOverload_Init>(&gPerOverloadType, overload));
  if (!per || PyDict_SetItem(dict, overload, per.get()) < 0) return nullptr;
  return per.release();
}

// The positional arguments' count, or -1 with the error of len() on what stands in
// their place.
Py_ssize_t PositionalCount(PyObject* positional) {
  if (PyList_Check(positional)) return PyList_GET_SIZE(positional);
  if (positional == Py_None) {
    extkit::RaiseNoneHasNoLen();
  } else {
    extkit::RaiseExpected("list", positional);
  }
  return -1;
}

int AppendPair(PyObject* pairs, PyObject* param, PyObject* arg) {
  Ref pair(PyTuple_Pack(2, param, arg));
  return pair ? PyList_Append(pairs, pair.get()) : -1;
}

// Each parameter of `all_arg_list` with the argument it takes: by position unless it
// is keyword-only (and only while positions are left), else by name unless it is
// positional-only; then the arguments no parameter took, the positional ones first.
// Use is told by identity.  A parameter position below 0 takes no positional argument.
PyObject* PerOverload_GetArgPairs(PerOverload* self, PyObject* match_data) {
  if (!Py_IS_TYPE(match_data, &gMatchDataType)) {
    extkit::RaiseNoneAttributeOrExpected(match_data, "invoke_arg_list", "_CCallableMatchData");
    return nullptr;
  }
  if (!Py_IS_TYPE(self->overload, &gOverloadType)) {
    extkit::RaiseNoneAttributeOrExpected(self->overload, "all_arg_list", "_COverload");
    return nullptr;
  }
  auto* md = reinterpret_cast<MatchData*>(match_data);
  Ref params = Ref::borrow(reinterpret_cast<_COverload*>(self->overload)->all_arg_list);
  if (!PyList_Check(params.get())) {
    extkit::RaiseNotIterable(params.get());
    return nullptr;
  }
  Ref positional = Ref::borrow(md->invoke_arg_list);
  Ref keywords = Ref::borrow(md->invoke_kw_dict);
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  std::unordered_set<PyObject*> used;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); ++i) {
    Ref param = Ref::borrow(PyList_GET_ITEM(params.get(), i));
    ArgDataView view;
    if (!ReadArgData(param.get(), "kw_only", &view)) return nullptr;
    CArgTextInfo* info = view.arg_info;
    Ref arg;
    bool by_position = false;
    if (!info->kw_only) {
      const Py_ssize_t n = PositionalCount(positional.get());
      if (n < 0) return nullptr;
      if (info->pos_index >= 0 && info->pos_index < n) {
        arg = Ref::borrow(PyList_GET_ITEM(positional.get(), info->pos_index));
        by_position = true;
      }
    }
    if (!by_position && !info->pos_only) {
      PyObject* dict = DictIn(keywords.get(), "get");
      if (!dict) return nullptr;
      PyObject* found = nullptr;
      if (PyDict_GetItemRef(dict, info->name, &found) < 0) return nullptr;
      arg.reset(found);
    }
    if (arg) used.insert(arg.get());
    if (AppendPair(pairs.get(), param.get(), arg ? arg.get() : Py_None) < 0) return nullptr;
  }
  if (!PyList_Check(positional.get())) {
    extkit::RaiseNotIterable(positional.get());
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positional.get()); ++i) {
    Ref arg = Ref::borrow(PyList_GET_ITEM(positional.get(), i));
    if (!used.insert(arg.get()).second) continue;
    if (AppendPair(pairs.get(), Py_None, arg.get()) < 0) return nullptr;
  }
  PyObject* dict = DictIn(keywords.get(), "values");
  if (!dict) return nullptr;
  Ref values(PyDict_Values(dict));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* arg = PyList_GET_ITEM(values.get(), i);
    if (!used.insert(arg).second) continue;
    if (AppendPair(pairs.get(), Py_None, arg) < 0) return nullptr;
  }
  return pairs.release();
}

// The overload's code after one argument's: kDoesNotMatch always wins, kCouldMatches
// replaces all else, kMatches only kUnknownIfMatches.
int PerOverload_AddArgMatchCode(PerOverload* self, Py_ssize_t match_code, PyObject*, PyObject*) {
  switch (match_code) {
    case kUnknownIfMatches:
      return 0;
    case kMatches:
      if (self->match_code == kUnknownIfMatches) self->match_code = kMatches;
      return 0;
    case kCouldMatches:
      if (self->match_code != kDoesNotMatch) self->match_code = kCouldMatches;
      return 0;
    case kDoesNotMatch:
      self->match_code = kDoesNotMatch;
      return 0;
    default:
      PyErr_Format(PyExc_ValueError, "Unknown match code value: match_code=%zd", match_code);
      return -1;
  }
}

// What the value text of an argument resolves to, read in the scope of the whole
// expression being resolved.
PyObject* ResolveArgValue(MatchData* self, PyObject* value, PyObject* ctx) {
  Ref text(textkit::gShared.AsStr(value, nullptr));
  if (!text) return nullptr;
  if (!deducectx::gShared.ctx.IsInstance(ctx)) {
    extkit::RaiseNoneAttributeOrExpected(ctx, "fWholeExpr", "CInferContext");
    return nullptr;
  }
  Ref whole = Ref::borrow(reinterpret_cast<deducectx::CInferContext*>(ctx)->fWholeExpr);
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(whole.get())) {
    extkit::RaiseNoneAttributeOrExpected(whole.get(), "scope", "CFullyScopedName");
    return nullptr;
  }
  Ref scope = Ref::borrow(reinterpret_cast<symrec::CFullyScopedName*>(whole.get())->scope);
  if (!symrec::gShared.scope.IsInstance(scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(scope.get(), "ExprIn", "CScope");
    return nullptr;
  }
  auto* sc = reinterpret_cast<symrec::CScope*>(scope.get());
  Ref name(Obj(sc->vtab->ExprIn(sc, text.get(), nullptr)));
  if (!name) return nullptr;
  CCallableSupport* support = SupportOf(self, "_fEngine");
  if (!support) return nullptr;
  Ref hold_support = Ref::borrow(Obj(support));
  return ResolvedByEngine(support, name.get(), ctx);
}

// An argument without value text (a slice): one instance of the builtin slice class,
// or the empty set without a builtins module.
PyObject* SliceInstanceSet(MatchData* self) {
  CCallableSupport* support = SupportOf(self, "_fLocCache");
  if (!support) return nullptr;
  placememo::CPlaceMemo* memo = LocCacheOf(support, "GetBuiltinLoc");
  if (!memo) return nullptr;
  Ref hold_memo = Ref::borrow(Obj(memo));
  Ref loc(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
  if (!loc) return nullptr;
  if (loc.get() == Py_None) return Py_NewRef(*sharedlayouts::gSymrec.kEmptyFrozenSet);
  symrec::CreateSingleResolvedForInstanceArgs args;
  args.n = 1;
  args.arg1 = extkit::InternedName<"slice|0|">();
  if (!args.arg1) return nullptr;
  Ref single(gBound.CreateSingleResolvedForInstance(loc.get(), &args));
  if (!single) return nullptr;
  Ref items(PyTuple_Pack(1, single.get()));
  return items ? PyFrozenSet_New(items.get()) : nullptr;
}

// What the argument resolves to, kept per argument record (equal records share it)
// whatever the context, an incomplete answer included.
PyObject* MatchData_ResolveInvokeArg(MatchData* self, PyObject* invoke_arg, PyObject* ctx) {
  CArgTextInfo* arg = ArgTextOf(invoke_arg, "value");
  if (!arg) return nullptr;
  Ref hold_arg = Ref::borrow(invoke_arg);
  PyObject* cache = DictIn(self->resolved_for_invoke_arg, "get");
  if (!cache) return nullptr;
  Ref hold_cache = Ref::borrow(cache);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(cache, invoke_arg, &found) < 0) return nullptr;
  if (found && found != Py_None) return found;
  Py_XDECREF(found);
  Ref value = Ref::borrow(arg->value);
  Ref resolved(value.get() != Py_None ? ResolveArgValue(self, value.get(), ctx)
                                      : SliceInstanceSet(self));
  if (!resolved || PyDict_SetItem(cache, invoke_arg, resolved.get()) < 0) return nullptr;
  return resolved.release();
}

// Slice text makes a slice; value text starting with a name is one when it resolves
// to an instance of the builtin slice class; no other text is resolved.
int MatchData_IsInvokeArgSlice(MatchData* self, PyObject* invoke_arg, PyObject* ctx) {
  CArgTextInfo* arg = ArgTextOf(invoke_arg, "slice_value");
  if (!arg) return -2;
  if (arg->slice_value != Py_None) return 1;
  if (arg->value == Py_None) return 0;
  Ref hold_arg = Ref::borrow(invoke_arg);
  const int token = gBound.GetTokenType(arg->value, nullptr);
  if (token < -1) return -2;
  if (token != tokstep::kTokenId_NAME) return 0;
  Ref resolved(self->vtab->_ResolveInvokeArg(self, invoke_arg, ctx));
  if (!resolved) return -2;
  // A name the engine resolves to nothing at all (None) is no slice.
  if (resolved.get() == Py_None) return 0;
  CCallableSupport* support = SupportOf(self, "_AnyBuiltinSliceInResolved");
  if (!support) return -2;
  Ref hold_support = Ref::borrow(Obj(support));
  return Table(support)->_AnyBuiltinSliceInResolved(support, resolved.get(), 0, 1);
}

// Whether every parameter with a hint that takes an argument agrees with it on being a
// slice.  Leaves the overload's per-overload data behind.
int MatchData_SliceArgsMatch(MatchData* self, PyObject* overload, PyObject* ctx) {
  Ref per(self->vtab->GetPerOverloadData(self, overload, 1));
  if (!per) return -2;
  if (!Py_IS_TYPE(per.get(), &gPerOverloadType)) {
    extkit::RaiseExpected("_CPerOverloadMatchData", per.get());
    return -2;
  }
  auto* p = reinterpret_cast<PerOverload*>(per.get());
  Ref pairs(p->vtab->GetArgPairs(p, Obj(self)));
  if (!pairs) return -2;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    PyObject* param = PyTuple_GET_ITEM(pair, 0);
    PyObject* arg = PyTuple_GET_ITEM(pair, 1);
    if (param == Py_None || arg == Py_None) continue;
    _CHintInfo* hint = nullptr;
    if (!ReadHintOf(param, "hint_info", &hint)) return -2;
    if (!hint) continue;
    const bool hinted_slice = hint->is_slice != 0;
    const int given_slice = self->vtab->_IsInvokeArgSlice(self, arg, ctx);
    if (given_slice < 0) return -2;
    if (hinted_slice != (given_slice != 0)) return 0;
  }
  return 1;
}

// The invocation's match data (made for this support when none is given) with its
// arguments parsed, at most once: the positional ones in order in invoke_arg_list, the
// keyword ones in invoke_kw_dict, a repeated keyword keeping its later argument.  Text
// the parser refuses marks the match data unparsable, and the parser's error
// propagates only while debug checks are on.
PyObject* Support_ParseInvokeArgs(Self* self, PyObject* invoke_args, PyObject* match_data,
                                  PyObject*) {
  Ref md(match_data == Py_None
             ? NewMatchObject<MatchData, MatchData_Init>(&gMatchDataType, Obj(self))
             : Py_NewRef(match_data));
  if (!md) return nullptr;
  if (!Py_IS_TYPE(md.get(), &gMatchDataType)) {
    extkit::RaiseExpected("_CCallableMatchData", md.get());
    return nullptr;
  }
  auto* m = reinterpret_cast<MatchData*>(md.get());
  if (m->invoke_args_unparsable || m->invoke_arg_list != Py_None) return md.release();
  Ref parsed(srccodetools::gShared.ParseInvokeArgs(invoke_args, nullptr));
  if (!parsed) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    m->invoke_args_unparsable = 1;
    if (extkit::gDebugChecks) return nullptr;
    PyErr_Clear();
    return md.release();
  }
  if (!PyList_CheckExact(parsed.get())) {
    extkit::RaiseExpected("list", parsed.get());
    return nullptr;
  }
  Ref keywords(PyDict_New());
  Ref positional(PyList_New(0));
  if (!keywords || !positional) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(parsed.get(), i);
    CArgTextInfo* arg = ArgTextOf(item, "name");
    if (!arg) return nullptr;
    const int stored = arg->name == Py_None ? PyList_Append(positional.get(), item)
                                            : PyDict_SetItem(keywords.get(), arg->name, item);
    if (stored < 0) return nullptr;
  }
  extkit::SetField(m->invoke_arg_list, positional.get());
  extkit::SetField(m->invoke_kw_dict, keywords.get());
  return md.release();
}

PyTypeObject* SupportType() { return &gCallableSupportType; }
using MatchDataInit = Method<MatchData_Init, "__init__", AsNone,
                             Arg<"callable_support", InstanceOf<SupportType, true>>>;
using PerOverloadInit =
    Method<PerOverload_Init, "__init__", AsNone, Arg<"overload", InstanceOf<&gOverloadType, true>>>;
using ParseInvokeArgs =
    Method<Support_ParseInvokeArgs, "_ParseInvokeArgs", AsObject<>, Arg<"invoke_args">,
           Arg<"match_data", InstanceOf<&gMatchDataType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using GetPerOverloadData =
    Method<MatchData_GetPerOverloadData, "GetPerOverloadData", AsObject<>,
           Arg<"overload", InstanceOf<&gOverloadType, true>>,
           extkit::Opt<"create", extkit::Truth, 1>>;
using SliceArgsMatch =
    Method<MatchData_SliceArgsMatch, "SliceArgsMatch", extkit::AsBool,
           Arg<"overload", InstanceOf<&gOverloadType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using ResolveInvokeArg =
    Method<MatchData_ResolveInvokeArg, "_ResolveInvokeArg", AsObject<>,
           Arg<"invoke_arg", InstanceOf<ArgTextInfoType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using IsInvokeArgSlice =
    Method<MatchData_IsInvokeArgSlice, "_IsInvokeArgSlice", extkit::AsBool,
           Arg<"invoke_arg", InstanceOf<ArgTextInfoType, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using GetArgPairs = Method<PerOverload_GetArgPairs, "GetArgPairs", AsObject<>,
                           Arg<"match_data", InstanceOf<&gMatchDataType, true>>>;
using AddArgMatchCode =
    Method<PerOverload_AddArgMatchCode, "AddArgMatchCode", AsNone,
           Arg<"match_code", extkit::Size>,
           Arg<"overload_arg", InstanceOf<&gArgDataType, true>>,
           Arg<"invoke_arg", InstanceOf<ArgTextInfoType, true>>>;

#define CS_STUB(member) EXTKIT_STUB_SLOT(CCallableSupport_vtab, "CCallableSupport", member)
CCallableSupport_vtab gVtab = {
    .base = {},
    .Clear = Clear::Entry,
    .FindMatchingCallables = FindMatchingCallables::Entry,
    .FindOverloadGroups = FindOverloadGroups::Entry,
    CS_STUB(_GetOverloadGroup),
    CS_STUB(_GetIndexFromDefSingle),
    CS_STUB(_AddPyiDefinedMethods),
    CS_STUB(_OverloadForPrimaryDef),
    CS_STUB(_OverloadForPerFileDef),
    ._CreateHintInfo = CreateHintInfo::Entry,
    ._CreateSingleOverloadArgData = CreateSingleOverloadArgData::Entry,
    ._AnyBuiltinSliceInResolved = AnyBuiltinSliceInResolved::Entry,
    ._ParseInvokeArgs = ParseInvokeArgs::Entry,
    CS_STUB(_GetBaseTypeVarSubstitutionDict),
    CS_STUB(_FindCompatibleTypeVarBinding),
    CS_STUB(IsCompatible),
    CS_STUB(_FindMatchingFromOverloadGroup),
    CS_STUB(GetMatchForInvocation),
    CS_STUB(_VisitArgDuringMatch),
    CS_STUB(_FindMatchingTwoPlusOverloads),
    .GetUnpackedDefInfo = GetUnpackedDefInfo::Entry,
    CS_STUB(_ArgListMatchOverload),
    CS_STUB(_MatchSingleArg),
    CS_STUB(IsTypesOfCompatible),
    CS_STUB(_IsDetailsCompatible),
    CS_STUB(_IsLeafDetailsCompatibleWithSpecialForm),
    CS_STUB(_IsLeafDetailsCompatible),
    CS_STUB(_IsArbitraryLengthTuple),
    CS_STUB(_IsArbitraryLengthTupleSubTermList),
    CS_STUB(_IsArbitraryLengthTupleValueCompatible),
    CS_STUB(_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple),
    CS_STUB(_IsCompatibleWithArbitraryLengthTuple),
    CS_STUB(_AreNonNoneSubscriptsCompatible),
    CS_STUB(_FindTypeVars),
    CS_STUB(SpecializeDefSingle),
    CS_STUB(SpecializeOverload),
    ._GetTypeHintForScope = GetTypeHintForScope::Entry,
    CS_STUB(_BuildBoundMethodInfoBytes),
    .GetBuiltinMethodDecorator = GetBuiltinMethodDecorator::Entry,
    .MakeBoundMethod = MakeBoundMethod::Entry,
};

using Fields = destroyable::DerivedFields<
    &gCallableSupportType, &Self::_fEngine, &Self::_fTypingSupportImpl, &Self::_fDetailsStore,
    &Self::_fLocCache, &Self::_fOverloadGroupCache, &Self::_fUnpackedDefInfoCache>;

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

int Support_Init(Self* self, PyObject* engine, PyObject* typing_support,
                 PyObject* details_store) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupportImpl, typing_support);
  extkit::SetField(self->_fDetailsStore, details_store);
  if (engine == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute '_fLocCache'");
    return -1;
  }
  extkit::SetField(self->_fLocCache,
                   reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache);
  Ref groups(deducectx::NewContextAwareCache("OverloadGroupCache", 20000));
  if (!groups) return -1;
  extkit::SetField(self->_fOverloadGroupCache, groups.get());
  Ref max_length(PyLong_FromLong(10000));
  Ref unpacked(max_length ? PyObject_CallOneArg(
                                reinterpret_cast<PyObject*>(gBound.recency_dict.type),
                                max_length.get())
                          : nullptr);
  if (!unpacked) return -1;
  extkit::SetField(self->_fUnpackedDefInfoCache, unpacked.get());
  return 0;
}

using SupportInit = Method<Support_Init, "__init__", AsNone,
                           Arg<"engine", InstanceOf<EngineType, true>>,
                           Arg<"typing_support", InstanceOf<TypingType, true>>,
                           Arg<"details_store", InstanceOf<StoreType, true>>>;

// Pickled: the six fields.
using SupportPickled =
    extkit::PickledFields<&Self::_fEngine, &Self::_fTypingSupportImpl, &Self::_fDetailsStore,
                          &Self::_fLocCache, &Self::_fOverloadGroupCache,
                          &Self::_fUnpackedDefInfoCache>;

#define CS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CCallableSupport." #name>, nullptr)
PyMethodDef gMethods[] = {
    Clear::Def(),
    FindMatchingCallables::Def(),
    FindOverloadGroups::Def(),
    CS_PY(_GetOverloadGroup),
    CS_PY(_GetIndexFromDefSingle),
    CS_PY(_AddPyiDefinedMethods),
    CS_PY(_OverloadForPrimaryDef),
    CS_PY(_OverloadForPerFileDef),
    CreateHintInfo::Def("The hint record of the hint expression term, or None when it "
                        "names type variables and they are not allowed."),
    CreateSingleOverloadArgData::Def("The record of one def parameter, its hint read in "
                                     "def_line_scope."),
    AnyBuiltinSliceInResolved::Def("Whether resolved holds the builtin class slice "
                                   "(find_class) or an instance of it (find_instance)."),
    ParseInvokeArgs::Def("The invocation's match data (made when None is given) with the "
                         "argument text parsed, at most once."),
    CS_PY(_GetBaseTypeVarSubstitutionDict),
    CS_PY(_FindCompatibleTypeVarBinding),
    CS_PY(IsCompatible),
    CS_PY(_FindMatchingFromOverloadGroup),
    CS_PY(GetMatchForInvocation),
    CS_PY(_VisitArgDuringMatch),
    CS_PY(_FindMatchingTwoPlusOverloads),
    GetUnpackedDefInfo::Def(),
    CS_PY(_ArgListMatchOverload),
    CS_PY(_MatchSingleArg),
    CS_PY(IsTypesOfCompatible),
    CS_PY(_IsDetailsCompatible),
    CS_PY(_IsLeafDetailsCompatibleWithSpecialForm),
    CS_PY(_IsLeafDetailsCompatible),
    CS_PY(_IsArbitraryLengthTuple),
    CS_PY(_IsArbitraryLengthTupleSubTermList),
    CS_PY(_IsArbitraryLengthTupleValueCompatible),
    CS_PY(_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple),
    CS_PY(_IsCompatibleWithArbitraryLengthTuple),
    CS_PY(_AreNonNoneSubscriptsCompatible),
    CS_PY(_FindTypeVars),
    CS_PY(SpecializeDefSingle),
    CS_PY(SpecializeOverload),
    GetTypeHintForScope::Def("The hint text of a class or instance type read in def_scope."),
    CS_PY(_BuildBoundMethodInfoBytes),
    GetBuiltinMethodDecorator::Def("\"staticmethod\", \"classmethod\" or None: the builtin "
                                   "decorator of the def."),
    MakeBoundMethod::Def(),
    SupportPickled::ReduceDef(),
    SupportPickled::SetStateDef(),
    extkit::kEndMethods};

#define CS_MEMBER(name) EXTKIT_READONLY_OBJECT(CCallableSupport, name)
PyGetSetDef gGetSet[] = {CS_MEMBER(_fEngine),           CS_MEMBER(_fTypingSupportImpl),
                         CS_MEMBER(_fDetailsStore),     CS_MEMBER(_fLocCache),
                         CS_MEMBER(_fOverloadGroupCache), CS_MEMBER(_fUnpackedDefInfoCache),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The data classes.

using GroupFields = extkit::GcFields<&_COverloadGroup::overload_list>;
using OverloadFields = extkit::GcFields<
    &_COverload::def_single, &_COverload::def_unpacked, &_COverload::pos_arg_list,
    &_COverload::kw_arg_dict, &_COverload::bound_self_arg,
    &_COverload::typevar_names_in_return_hint, &_COverload::all_arg_typevar_names,
    &_COverload::all_arg_list>;
using HintFields = extkit::GcFields<&_CHintInfo::term, &_CHintInfo::resolved,
                                    &_CHintInfo::typevar_names, &_CHintInfo::details_set>;
using ArgDataFields =
    extkit::GcFields<&_CSingleOverloadArgData::arg_info, &_CSingleOverloadArgData::hint_info>;
using MatchFields = extkit::GcFields<
    &_CCallableMatchData::_fCallableSupport, &_CCallableMatchData::invoke_arg_list,
    &_CCallableMatchData::invoke_kw_dict, &_CCallableMatchData::value_list_for_invoke_arg,
    &_CCallableMatchData::resolved_for_invoke_arg, &_CCallableMatchData::per_overload_dict>;
using PerOverloadFields = extkit::GcFields<&_CPerOverloadMatchData::overload,
                                           &_CPerOverloadMatchData::typevar_binding_dict>;

const _CHintInfo_vtab kHintVtab = {.GetDetailsSet = HintGetDetailsSet::Entry};
const _CCallableMatchData_vtab kMatchVtab = {
    .GetPerOverloadData = GetPerOverloadData::Entry,
    .SliceArgsMatch = SliceArgsMatch::Entry,
    ._ResolveInvokeArg = ResolveInvokeArg::Entry,
    ._IsInvokeArgSlice = IsInvokeArgSlice::Entry,
};
const _CPerOverloadMatchData_vtab kPerOverloadVtab = {
    .GetArgPairs = GetArgPairs::Entry,
    .AddArgMatchCode = AddArgMatchCode::Entry,
};

// tp_new of a class with a method table: the fields None and the table in place.
template <class Fields, auto* Vtab>
PyObject* NewWithTable(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = Fields::NewNone(type, args, kwds);
  if (o) reinterpret_cast<typename Fields::Object*>(o)->vtab = Vtab;
  return o;
}

PyObject* Group_repr(PyObject* self) {
  return PyUnicode_FromFormat("_COverloadGroup(%R)",
                              reinterpret_cast<_COverloadGroup*>(self)->overload_list);
}

PyObject* Overload_repr(PyObject* self) {
  return PyUnicode_FromFormat("_COverload(%R)", reinterpret_cast<_COverload*>(self)->def_single);
}

PyObject* Hint_repr(PyObject* self) {
  auto* h = reinterpret_cast<_CHintInfo*>(self);
  return PyUnicode_FromFormat("_CHintInfo(%R, resolved=%R, is_slice=%s, typevar_names=%R, "
                              "details_set=%R)",
                              h->term, h->resolved, h->is_slice ? "True" : "False",
                              h->typevar_names, h->details_set);
}

PyObject* ArgData_repr(PyObject* self) {
  auto* a = reinterpret_cast<_CSingleOverloadArgData*>(self);
  return PyUnicode_FromFormat("_CSingleOverloadArgData(%R, hint_info=%R)", a->arg_info,
                              a->hint_info);
}

template <class T, Py_ssize_t T::*Field>
PyObject* GetSize(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<T*>(self)->*Field);
}

#define DC_OBJ(T, name) EXTKIT_READONLY_OBJECT(T, name)
#define DC_FLAG(T, name) EXTKIT_READONLY_FLAG(T, name)
#define DC_SIZE(T, name) {#name, GetSize<T, &T::name>, nullptr, nullptr, nullptr}
constexpr PyGetSetDef kEndGetSet = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef gGroupGetSet[] = {DC_OBJ(_COverloadGroup, overload_list), kEndGetSet};
PyGetSetDef gOverloadGetSet[] = {
    DC_OBJ(_COverload, def_single),      DC_OBJ(_COverload, def_unpacked),
    DC_OBJ(_COverload, pos_arg_list),    DC_OBJ(_COverload, kw_arg_dict),
    DC_FLAG(_COverload, has_kw_arg),     DC_FLAG(_COverload, has_varargs_arg),
    DC_OBJ(_COverload, bound_self_arg),  DC_OBJ(_COverload, typevar_names_in_return_hint),
    DC_SIZE(_COverload, type_hint_count), DC_OBJ(_COverload, all_arg_typevar_names),
    DC_FLAG(_COverload, any_slice_hint), DC_SIZE(_COverload, min_arg_count),
    DC_SIZE(_COverload, max_arg_count),  DC_OBJ(_COverload, all_arg_list),
    kEndGetSet};
PyGetSetDef gHintGetSet[] = {DC_OBJ(_CHintInfo, term),          DC_OBJ(_CHintInfo, resolved),
                             DC_FLAG(_CHintInfo, is_slice),     DC_OBJ(_CHintInfo, typevar_names),
                             DC_OBJ(_CHintInfo, details_set),   kEndGetSet};
PyGetSetDef gArgDataGetSet[] = {DC_OBJ(_CSingleOverloadArgData, arg_info),
                                DC_OBJ(_CSingleOverloadArgData, hint_info), kEndGetSet};
PyGetSetDef gMatchGetSet[] = {
    DC_OBJ(_CCallableMatchData, _fCallableSupport),
    DC_OBJ(_CCallableMatchData, invoke_arg_list),
    DC_OBJ(_CCallableMatchData, invoke_kw_dict),
    DC_FLAG(_CCallableMatchData, invoke_args_unparsable),
    DC_OBJ(_CCallableMatchData, value_list_for_invoke_arg),
    DC_OBJ(_CCallableMatchData, resolved_for_invoke_arg),
    DC_OBJ(_CCallableMatchData, per_overload_dict),
    kEndGetSet};
PyGetSetDef gPerOverloadGetSet[] = {DC_OBJ(_CPerOverloadMatchData, overload),
                                    DC_SIZE(_CPerOverloadMatchData, match_code),
                                    DC_OBJ(_CPerOverloadMatchData, typevar_binding_dict),
                                    kEndGetSet};

// The pickled state of each data class: its fields in declaration order.
using GroupPickled = extkit::PickledFields<&_COverloadGroup::overload_list>;
using OverloadPickled = extkit::PickledFields<
    &_COverload::def_single, &_COverload::def_unpacked, &_COverload::pos_arg_list,
    &_COverload::kw_arg_dict, &_COverload::has_kw_arg, &_COverload::has_varargs_arg,
    &_COverload::bound_self_arg, &_COverload::typevar_names_in_return_hint,
    &_COverload::type_hint_count, &_COverload::all_arg_typevar_names,
    &_COverload::any_slice_hint, &_COverload::min_arg_count, &_COverload::max_arg_count,
    &_COverload::all_arg_list>;
using HintPickled =
    extkit::PickledFields<&_CHintInfo::term, &_CHintInfo::resolved, &_CHintInfo::is_slice,
                          &_CHintInfo::typevar_names, &_CHintInfo::details_set>;
using ArgDataPickled =
    extkit::PickledFields<&_CSingleOverloadArgData::arg_info, &_CSingleOverloadArgData::hint_info>;
using MatchPickled = extkit::PickledFields<
    &_CCallableMatchData::_fCallableSupport, &_CCallableMatchData::invoke_arg_list,
    &_CCallableMatchData::invoke_kw_dict, &_CCallableMatchData::invoke_args_unparsable,
    &_CCallableMatchData::value_list_for_invoke_arg,
    &_CCallableMatchData::resolved_for_invoke_arg, &_CCallableMatchData::per_overload_dict>;
using PerOverloadPickled =
    extkit::PickledFields<&_CPerOverloadMatchData::overload, &_CPerOverloadMatchData::match_code,
                          &_CPerOverloadMatchData::typevar_binding_dict>;

#define DC_PICKLED(P) P::ReduceDef(), P::SetStateDef()
PyMethodDef gGroupMethods[] = {DC_PICKLED(GroupPickled), extkit::kEndMethods};
PyMethodDef gOverloadMethods[] = {DC_PICKLED(OverloadPickled), extkit::kEndMethods};
PyMethodDef gHintMethods[] = {
    HintGetDetailsSet::Def("The details of resolved, asked of details_store until it answers "
                           "a set."),
    DC_PICKLED(HintPickled), extkit::kEndMethods};
PyMethodDef gArgDataMethods[] = {DC_PICKLED(ArgDataPickled), extkit::kEndMethods};
PyMethodDef gMatchMethods[] = {
    GetPerOverloadData::Def("The per-overload data of overload, made and kept when create is "
                            "true."),
    SliceArgsMatch::Def("Whether each hinted parameter and its argument agree on being a "
                        "slice."),
    ResolveInvokeArg::Def("What invoke_arg resolves to, resolved once per argument record."),
    IsInvokeArgSlice::Def("Whether invoke_arg is a slice."),
    DC_PICKLED(MatchPickled),
    extkit::kEndMethods};
PyMethodDef gPerOverloadMethods[] = {
    GetArgPairs::Def("(parameter data, argument) pairs: each parameter with the argument of "
                     "match_data it takes, then the arguments no parameter took."),
    AddArgMatchCode::Def("Folds one argument's match code into the overload's."),
    DC_PICKLED(PerOverloadPickled), extkit::kEndMethods};

// One data class: its slots, from its field list, and its published table.
struct DataClass {
  PyTypeObject* type;
  newfunc tp_new;
  initproc init;
  traverseproc traverse;
  inquiry clear;
  destructor dealloc;
  reprfunc repr;
  PyGetSetDef* getset;
  PyMethodDef* methods;
  const void* vtab;
  const char* doc;
};

template <class F>
constexpr DataClass Collected(PyTypeObject* type, newfunc tp_new, initproc init, reprfunc repr,
                              PyGetSetDef* getset, PyMethodDef* methods, const void* vtab,
                              const char* doc) {
  return {type,   tp_new,  init, F::Traverse, F::ClearToNone, F::Dealloc, repr,
          getset, methods, vtab, doc};
}

int PublishDataClass(PyObject* m, const DataClass& c) {
  PyTypeObject& t = *c.type;
  t.tp_new = c.tp_new;
  t.tp_init = c.init;
  t.tp_traverse = c.traverse;
  t.tp_clear = c.clear;
  t.tp_dealloc = c.dealloc;
  t.tp_repr = c.repr;
  t.tp_getset = c.getset;
  t.tp_methods = c.methods;
  t.tp_doc = c.doc;
  return extkit::PublishType(m, &t, c.vtab);
}

// The module's data classes in their order, the match codes between the two match
// classes.
int PublishDataClasses(PyObject* m) {
  const DataClass before_codes[] = {
      Collected<GroupFields>(&gOverloadGroupType, GroupFields::NewNone,
                             GroupInit::Init<"_COverloadGroup">, Group_repr, gGroupGetSet,
                             gGroupMethods, nullptr,
                             " A group / list of callables with the same indexless scope name. "),
      Collected<OverloadFields>(&gOverloadType, OverloadFields::NewNone,
                                OverloadInit::Init<"_COverload">, Overload_repr,
                                gOverloadGetSet, gOverloadMethods, nullptr, nullptr),
      Collected<HintFields>(&gHintInfoType, NewWithTable<HintFields, &kHintVtab>,
                            HintInit::Init<"_CHintInfo">, Hint_repr, gHintGetSet, gHintMethods,
                            &kHintVtab, nullptr),
      {&gArgDataType, ArgDataFields::NewNone, ArgDataInit::Init<"_CSingleOverloadArgData">,
       nullptr, nullptr, ArgDataFields::DeallocUntracked, ArgData_repr, gArgDataGetSet,
       gArgDataMethods, nullptr, nullptr},
      Collected<MatchFields>(&gMatchDataType, NewWithTable<MatchFields, &kMatchVtab>,
                             MatchDataInit::Init<"_CCallableMatchData">, nullptr, gMatchGetSet,
                             gMatchMethods,
                             &kMatchVtab,
                             " Data object used when finding callable with best match -- it's "
                             "used with\n  all overloads "),
  };
  for (const DataClass& c : before_codes) {
    if (PublishDataClass(m, c) < 0) return -1;
  }
  const std::pair<const char*, Py_ssize_t> codes[] = {{"kUnknownIfMatches", kUnknownIfMatches},
                                                      {"kMatches", kMatches},
                                                      {"kCouldMatches", kCouldMatches},
                                                      {"kDoesNotMatch", kDoesNotMatch}};
  for (const auto& [name, value] : codes) {
    if (PyModule_AddIntConstant(m, name, value) < 0) return -1;
  }
  return PublishDataClass(
      m, Collected<PerOverloadFields>(
             &gPerOverloadType, NewWithTable<PerOverloadFields, &kPerOverloadVtab>,
             PerOverloadInit::Init<"_CPerOverloadMatchData">, nullptr, gPerOverloadGetSet,
             gPerOverloadMethods,
             &kPerOverloadVtab,
             " Data for matching a single overload.  The common data shared across all\n"
             "  the overload matches lives on the _CCallableMatchData that owns this, which\n"
             "  is passed in to the methods that need it rather than stored -- storing it\n"
             "  would form a reference cycle (owner -> per_overload_dict -> this -> owner)\n"
             "  reclaimable only by the cyclic collector. "));
}

constexpr extkit::PythonImport kPythonImports[] = {
    {"typing", "typing", nullptr},
    {"sys", "sys", nullptr},
    {"srccodetools", "pysource", "srccodetools"},
    {"recencydict", "pysource", "recencydict"},
    {"destroyable", "zirkbase", "destroyable"},
    {"_quickget", "pysource", "_quickget"},
    {"canonicalize", "pysource", "canonicalize"},
    {"deducedefined", "pysource", "deducedefined"},
    {"deducetyping", "pysource", "deducetyping"},
    {"deduceiterators", "pysource", "deduceiterators"},
    {"deduceengine", "pysource", "deduceengine"},
    {"deducectx", "pysource", "deducectx"},
    {"deducespecialcases", "pysource", "deducespecialcases"},
    {"deduceddetails", "pysource", "deduceddetails"},
    {"constvalues", "pysource", "constvalues"},
    {"placememo", "pysource", "placememo"},
    {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"},
    {"treeprobe", "pysource", "treeprobe"},
    {"scoperec", "pysource", "scoperec"},
};

// The module code: its imports and the kind filter of class and def entries.
int RunBody(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Py_XSETREF(gBound._kClassOrDefInfoOnly,
             sharedlayouts::KindFilter({*v.kClassPrefix, *v.kFunctionPrefix, *v.kMethodPrefix,
                                        *v.kUnboundMethodPrefix}));
  return gBound._kClassOrDefInfoOnly ? 0 : -1;
}

// The iterators' module, then the entries of Bound's second group, in its order.
int BindCallInferenceEntries(Bound& b) {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  if (deduceiterators::ImportShared() < 0 ||
      Import(textkit::kModuleName, textkit::kAsUtf8, b.AsUtf8) < 0 ||
      Import(quickget::kModuleName, quickget::kGetTokenType, b.GetTokenType) < 0 ||
      Import(sm, symrec::kLeafScopeName, b.LeafScopeName) < 0 ||
      Import(sm, symrec::kSplitScopeNameFromSuffixes, b.SplitScopeNameFromSuffixes) < 0 ||
      Import(sm, symrec::kCreateSingleResolvedForInstance, b.CreateSingleResolvedForInstance) < 0 ||
      Import(sm, symrec::kSplitSubscripts, b.SplitSubscripts) < 0 ||
      Import(sm, symrec::kNonNestedFind, b.NonNestedFind) < 0 ||
      Import(sm, symrec::kFullyScopedName, b.FullyScopedName) < 0) {
    return -1;
  }
  return Import(sm, symrec::kSingleResolvedInfoWithScope, b.SingleResolvedInfoWithScope);
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0 || PublishDataClasses(m) < 0 ||
      destroyable::ImportShared() < 0) {
    return -1;
  }
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gCallableSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CCallableSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = " Support for specializing and calling callables (functions, methods,\n"
             "  classes (w/ __new__ / __init__), eventually / maybe lambdas, instances\n"
             "  w/ __call__ slots ";
  if (extkit::PublishType(m, &t, &gVtab) < 0) return -1;
  Bound& b = gBound;
  if (deduceengine::ImportShared() < 0 || deducetyping::ImportShared() < 0 ||
      deduceddetails::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      recencydict::ImportClasses(b.recency_dict, b.recency_item, b.recency_iter) < 0 ||
      b.single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kGetClassForInstanceName,
                     b.GetClassForInstanceName) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kRemoveAllScopeIndicies,
                     b.RemoveAllScopeIndicies) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kPrefixWithLocationAndScope,
                     b.PrefixWithLocationAndScope) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kNonNestedFindBytes, b.NonNestedFindBytes) < 0 ||
      BindCallInferenceEntries(b) < 0) {
    return -1;
  }
  Py_XSETREF(b.at_sign, PyBytes_FromString("@"));
  Py_XSETREF(b.builtin_decorators[0], PyUnicode_InternFromString("staticmethod"));
  Py_XSETREF(b.builtin_decorators[1], PyUnicode_InternFromString("classmethod"));
  Py_XSETREF(b.slice_name, PyUnicode_InternFromString("slice"));
  if (!b.at_sign || !b.builtin_decorators[0] || !b.builtin_decorators[1] || !b.slice_name) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

constexpr unsigned long kCollected = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
PyTypeObject gOverloadGroupType = extkit::StaticType(
    "pysource.deducecalls._COverloadGroup", sizeof(_COverloadGroup), kCollected);
PyTypeObject gOverloadType =
    extkit::StaticType("pysource.deducecalls._COverload", sizeof(_COverload), kCollected);
PyTypeObject gHintInfoType =
    extkit::StaticType("pysource.deducecalls._CHintInfo", sizeof(_CHintInfo), kCollected);
PyTypeObject gArgDataType = extkit::StaticType("pysource.deducecalls._CSingleOverloadArgData",
                                               sizeof(_CSingleOverloadArgData),
                                               Py_TPFLAGS_DEFAULT);
PyTypeObject gMatchDataType = extkit::StaticType(
    "pysource.deducecalls._CCallableMatchData", sizeof(_CCallableMatchData), kCollected);
PyTypeObject gPerOverloadType = extkit::StaticType(
    "pysource.deducecalls._CPerOverloadMatchData", sizeof(_CPerOverloadMatchData), kCollected);
PyTypeObject gCallableSupportType =
    extkit::StaticType("pysource.deducecalls.CCallableSupport", sizeof(CCallableSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducecalls

EXTKIT_MODULE(deducecalls, "pysource.deducecalls", deducecalls::Body)
