// pysource.deducecalls: the call support's fields, construction and method table, and the data
// classes of overloads and invocation matching: its caches, the unpacked def infos, the hint text
// of a type for a scope, the builtin method decorator, specialization and bound methods, the
// overload records, the overload groups of a callable and the overloads of its defs, the hint and
// parameter records made from hint text, the match data of an invocation and the matching of
// invocations against overload groups.  Every class pickles with its fields as the state.
#include "pysource/deducecalls.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/pickledfields.h"
#include "extkit/sequence.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/overloadgroups.h"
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

using extkit::Obj;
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

// Empties the overload groups, then the unpacked def infos (the group keys kept for
// resolved sets first).
const deducectx::CContextAwareCache_vtab* CacheTable(deducectx::CContextAwareCache* cache) {
  return reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(cache->base.vtab);
}

int Support_Clear(Self* self) {
  ClearGroupKeysMemo(self);
  if (deducectx::gShared.cache.IsInstance(self->_fOverloadGroupCache)) {
    auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(self->_fOverloadGroupCache);
    Ref hold = Ref::borrow(self->_fOverloadGroupCache);
    if (CacheTable(cache)->Clear(cache) < 0) return -1;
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
  auto* cache = gBound.recency_dict.Checked(self->_fUnpackedDefInfoCache, "get");
  if (!cache) return nullptr;
  Ref hold_cache = Ref::borrow(self->_fUnpackedDefInfoCache);
  Ref key(PyTuple_Pack(2, s->ibytes, s->scope));
  if (!key) return nullptr;
  recencydict::GetArgs get;
  get.n = 1;
  get.dflt = Py_None;
  Ref hit(cache->vtab->get(cache, key.get(), &get));
  if (!hit || hit.get() != Py_None) return hit.release();
  auto* memo = sharedlayouts::gBound.place_memo.Checked(self->_fLocCache, "IsPyiLocation");
  if (!memo) return nullptr;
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
    if (!symrec::gShared.scope.Checked(arg, "name")) return nullptr;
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

// The scope in which the def stands: the parent of the scope it defines (None for a
// def that defines the module scope).
PyObject* ScopeDefStandsIn(symrec::CSingleResolvedInfo* s) {
  Ref defined(s->vtab->GetDefinedScope(s));
  if (!defined) return nullptr;
  symrec::CScope* defined_scope = symrec::gShared.scope.Checked(defined.get(), "Parent");
  return defined_scope ? defined_scope->vtab->Parent(defined_scope) : nullptr;
}

// "staticmethod" or "classmethod" when the def carries that decorator and the name
// is the builtin's where the def stands; None otherwise.
PyObject* Support_GetBuiltinMethodDecorator(Self* self, PyObject* single, PyObject* ctx) {
  symrec::CSingleResolvedInfo* s = gBound.single.Checked(single, "IsDef");
  if (!s) return nullptr;
  if (!symrec::IsDefKind(s->kind)) Py_RETURN_NONE;
  const Py_ssize_t at = gBound.NonNestedFindBytes(s->ibytes, gBound.at_sign, nullptr);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Ref scope(ScopeDefStandsIn(s));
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
    auto* engine = deduceengine::gShared.engine.Checked(self->_fEngine, "IsNameBuiltin");
    if (!engine) return nullptr;
    Ref hold = Ref::borrow(self->_fEngine);
    const int builtin = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(
                            engine->base.vtab)->IsNameBuiltin(engine, term.get(), ctx);
    if (builtin < 0) return nullptr;
    if (builtin) return Py_NewRef(known);
  }
  Py_RETURN_NONE;
}

// Defined with the matching of invocations below.
PyObject* Support_FindMatchingCallables(Self* self, PyObject* callables, PyObject* arg_text,
                                        int arg_mismatches_ok, PyObject* ctx);

// A new data object of `type` with its fields None, made without its constructor.
PyObject* NewDataObject(PyTypeObject* type) {
  Ref no_args(PyTuple_New(0));
  return no_args ? type->tp_new(type, no_args.get(), nullptr) : nullptr;
}

// ---------------------------------------------------------------------------
// Specialization by type-variable bindings, and bound methods.

// What the specialization and bound-method steps bind at load.
struct SpecializationBound {
  symrec::SplitSubscripts_fn* SplitSubscripts = nullptr;
  PyObject* open_paren = nullptr;      // b"("
  PyObject* open_bracket = nullptr;    // b"["
  PyObject* details_module = nullptr;  // pysource.deduceddetails, its flags read by name
  PyObject* method_flag = nullptr;     // the names of those flags
  PyObject* class_method_flag = nullptr;
  PyObject* static_method_flag = nullptr;
} gSpecial;

int BindSpecialization() {
  gSpecial.open_paren = PyBytes_FromString("(");
  gSpecial.open_bracket = PyBytes_FromString("[");
  gSpecial.details_module = PyImport_ImportModule(deduceddetails::kModuleName);
  gSpecial.method_flag = PyUnicode_InternFromString("kIsMethodFlag");
  gSpecial.class_method_flag = PyUnicode_InternFromString("kIsClassMethodFlag");
  gSpecial.static_method_flag = PyUnicode_InternFromString("kIsStaticMethodFlag");
  if (!gSpecial.open_paren || !gSpecial.open_bracket || !gSpecial.details_module ||
      !gSpecial.method_flag || !gSpecial.class_method_flag || !gSpecial.static_method_flag) {
    return -1;
  }
  return extkit::Import(symrec::kModuleName, symrec::kSplitSubscripts, gSpecial.SplitSubscripts);
}

// The first "(" outside brackets and string literals of a def entry: where its
// signature begins and its leaf subscripts end; the length when there is none; -2 on
// failure.
Py_ssize_t SignatureStart(PyObject* ibytes) {
  const Py_ssize_t open = gBound.NonNestedFindBytes(ibytes, gSpecial.open_paren, nullptr);
  if (open == -1) return PyBytes_GET_SIZE(ibytes);
  return open;
}

// `prefix` + the bytes of `ibytes` [head_start, head_end) (none when the end comes
// first) + `middle` + its bytes [tail, end): the parts of one entry with text put
// between them.  Each part may be empty, its pointer then null.
PyObject* SplicedBytes(PyObject* ibytes, Py_ssize_t head_start, Py_ssize_t head_end,
                       const char* middle, Py_ssize_t middle_len, Py_ssize_t tail,
                       const char* prefix = nullptr, Py_ssize_t prefix_len = 0) {
  const char* p = PyBytes_AS_STRING(ibytes);
  const Py_ssize_t head = head_end > head_start ? head_end - head_start : 0;
  const Py_ssize_t rest = PyBytes_GET_SIZE(ibytes) - tail;
  const struct {
    const char* from;
    Py_ssize_t len;
  } parts[] = {{prefix, prefix_len}, {p + head_start, head}, {middle, middle_len},
               {p + tail, rest}};
  PyObject* out = PyBytes_FromStringAndSize(nullptr, prefix_len + head + middle_len + rest);
  if (!out) return nullptr;
  char* w = PyBytes_AS_STRING(out);
  for (const auto& [from, len] : parts) {
    if (len > 0) memcpy(w, from, len);
    w += len;
  }
  return out;
}

// With the checks on: each term the def already carries must be empty (a variable
// without a value yet) or the one asked for, over the shorter of the two lists.
int CheckExistingSubscripts(PyObject* existing, PyObject* leaf_subscripts) {
  Ref old_terms(gSpecial.SplitSubscripts(existing, nullptr));
  if (!old_terms) return -1;
  Ref new_terms(gSpecial.SplitSubscripts(leaf_subscripts, nullptr));
  if (!new_terms) return -1;
  Ref old_fast(PySequence_Fast(old_terms.get(), "subscript terms must be a list"));
  Ref new_fast(old_fast ? PySequence_Fast(new_terms.get(), "subscript terms must be a list")
                        : nullptr);
  if (!new_fast) return -1;
  const Py_ssize_t n = std::min(PySequence_Fast_GET_SIZE(old_fast.get()),
                                PySequence_Fast_GET_SIZE(new_fast.get()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* was = PySequence_Fast_GET_ITEM(old_fast.get(), i);
    PyObject* now = PySequence_Fast_GET_ITEM(new_fast.get(), i);
    const int filled = PyObject_IsTrue(was);
    if (filled < 0) return -1;
    if (!filled) continue;
    const int same = PyObject_RichCompareBool(was, now, Py_EQ);
    if (same < 0) return -1;
    if (!same) {
      Ref message(PyUnicode_FromFormat("UNIMPLEMENTED existing=%R leaf=%R", was, now));
      if (message) PyErr_SetObject(PyExc_AssertionError, message.get());
      return -1;
    }
  }
  return 0;
}

// The def record with `leaf_subscripts` directly before its signature (replacing the
// subscripts it carries there), or the record itself when none are asked for or it
// carries these already.
PyObject* Support_SpecializeDefSingle(Self*, PyObject* single, PyObject* leaf_subscripts) {
  if (leaf_subscripts == Py_None) return Py_NewRef(single);
  symrec::CSingleResolvedInfo* s = gBound.single.Checked(single, "ibytes");
  if (!s) return nullptr;
  if (!PyUnicode_Check(leaf_subscripts)) {
    extkit::RaiseExpected("str", leaf_subscripts);
    return nullptr;
  }
  Ref ibytes = Ref::borrow(s->ibytes);
  if (!extkit::CheckExpected(PyBytes_Check(ibytes.get()), "bytes", ibytes.get())) return nullptr;
  const Py_ssize_t end = SignatureStart(ibytes.get());
  if (end == -2) return nullptr;
  Py_ssize_t start = end;
  if (end >= 2 && PyBytes_AS_STRING(ibytes.get())[end - 1] == ']') {
    symrec::NonNestedFindBytesArgs last;
    last.n = 3;
    last.start = 0;
    last.end = end;
    last.last = 1;
    start = gBound.NonNestedFindBytes(ibytes.get(), gSpecial.open_bracket, &last);
    if (start == -2) return nullptr;
    if (start == -1) {
      if (!extkit::DebugCheck(false)) return nullptr;
      return Py_NewRef(single);
    }
    textkit::AsStrArgs range;
    range.n = 2;
    range.start = start;
    range.end = end;
    Ref existing(textkit::gShared.AsStr(ibytes.get(), &range));
    if (!existing) return nullptr;
    const int same = PyObject_RichCompareBool(existing.get(), leaf_subscripts, Py_EQ);
    if (same < 0) return nullptr;
    if (same) return Py_NewRef(single);
    if (extkit::gDebugChecks && CheckExistingSubscripts(existing.get(), leaf_subscripts) < 0) {
      return nullptr;
    }
  }
  Py_ssize_t leaf_len;
  const char* leaf = PyUnicode_AsUTF8AndSize(leaf_subscripts, &leaf_len);
  if (!leaf) return nullptr;
  Ref spliced(SplicedBytes(ibytes.get(), 0, start, leaf, leaf_len, end));
  if (!spliced) return nullptr;
  return Obj(s->vtab->ReplaceInfoBytes(s, spliced.get()));
}

// The call support's typing support and details store, or null with the error of
// calling `attr` on them.
deducetyping::CTypingGenericSupport* TypingOf(Self* self, const char* attr) {
  return deducetyping::gShared.typing_support.Checked(self->_fTypingSupportImpl, attr);
}

deduceddetails::CDetailsStore* StoreOf(Self* self, const char* attr) {
  return deduceddetails::gShared.store.Checked(self->_fDetailsStore, attr);
}

const deducetyping::CTypingGenericSupport_vtab* TypingTable(
    deducetyping::CTypingGenericSupport* t) {
  return reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(t->base.vtab);
}

const deduceddetails::CDetailsStore_vtab* StoreTable(deduceddetails::CDetailsStore* s) {
  return reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(s->base.vtab);
}

// The type-variable names the hint uses, in the order met, or None when it uses none.
PyObject* Support_FindTypeVars(Self* self, PyObject* hint_term, PyObject* ctx) {
  symrec::CFullyScopedName* term =
      sharedlayouts::gBound.fully_scoped_name.Checked(hint_term, "name");
  if (!term) return nullptr;
  deducetyping::CTypingGenericSupport* typing =
      TypingOf(self, "_AddTypeVarNamesFromTypeExpr");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  Ref seen(PySet_New(nullptr));
  if (!seen) return nullptr;
  if (TypingTable(typing)->_AddTypeVarNamesFromTypeExpr(typing, term->name, term->scope,
                                                        names.get(), seen.get(), ctx) < 0) {
    return nullptr;
  }
  if (PyList_GET_SIZE(names.get()) == 0) Py_RETURN_NONE;
  return names.release();
}

// The value bound to `name`: the bindings' entry, or for an unbound Self the value the
// details' own subscripts give it (never the defining class's default); None when
// neither has one.  Null with an exception set on failure.
PyObject* BoundValue(PyObject* bindings, PyObject* name, deduceddetails::CDeducedDetails* details) {
  if (!PyDict_Check(bindings)) {
    extkit::RaiseNoneAttributeOrExpected(bindings, "get", "dict");
    return nullptr;
  }
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(bindings, name, &value) < 0) return nullptr;
  if (value && value != Py_None) return value;
  Py_XDECREF(value);
  const int is_self = PyUnicode_Check(name) &&
                      PyUnicode_Compare(name, *sharedlayouts::gSymrec.kSelfTypeVarName) == 0;
  if (!is_self) Py_RETURN_NONE;
  if (!deduceddetails::gShared.with_self_var.IsInstance(Obj(details))) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'GetSelfTypeVarValue'",
                 Py_TYPE(details)->tp_name);
    return nullptr;
  }
  auto* with_self = reinterpret_cast<deduceddetails::CDetailsWithSelfVar*>(details);
  deduceddetails::NondefaultOnlyArgs nondefault;
  nondefault.n = 1;
  nondefault.nondefault_only = 1;
  return reinterpret_cast<const deduceddetails::CDetailsWithSelfVar_vtab*>(details->vtab)
      ->GetSelfTypeVarValue(with_self, &nondefault);
}

// The overload's def record specialized by the values bound to its type variables in
// their declared order, as read from where the def stands: "[int]", "[,int]" (an
// empty term for a variable without a value), the trailing unbound ones left out; the
// record itself when nothing is bound.
PyObject* Support_SpecializeOverload(Self* self, PyObject* overload, PyObject* typevar_bindings,
                                     PyObject* ctx) {
  PyObject* o = extkit::CheckedInstance(&gOverloadType, overload, "def_single");
  if (!o) return nullptr;
  Ref def_single = Ref::borrow(reinterpret_cast<_COverload*>(o)->def_single);
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetCallableDetails");
  if (!store) return nullptr;
  Ref hold_store = Ref::borrow(self->_fDetailsStore);
  Ref found(StoreTable(store)->GetCallableDetails(store, def_single.get(), ctx));
  if (!found) return nullptr;
  if (found.get() == Py_None) return def_single.release();
  if (!deduceddetails::gShared.details.IsInstance(found.get())) {
    extkit::RaiseExpected("CDeducedDetails", found.get());
    return nullptr;
  }
  symrec::CSingleResolvedInfo* s = gBound.single.Checked(def_single.get(), "loc");
  if (!s) return nullptr;
  auto* details = reinterpret_cast<deduceddetails::CDeducedDetails*>(found.get());
  Ref names(details->vtab->GetOrderedTypeVars(details, s->loc));
  if (!names) return nullptr;
  Ref items(PySequence_Fast(names.get(), "ordered type variables must be a list"));
  if (!items) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  if (count == 0) return def_single.release();
  Ref values(PyList_New(0));
  if (!values) return nullptr;
  Py_ssize_t kept = 0;  // the values up to the last one bound
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref value(BoundValue(typevar_bindings, PySequence_Fast_GET_ITEM(items.get(), i), details));
    if (!value || PyList_Append(values.get(), value.get()) < 0) return nullptr;
    if (value.get() != Py_None) kept = i + 1;
  }
  if (kept == 0) return def_single.release();
  Ref target(ScopeDefStandsIn(s));
  if (!target) return nullptr;
  std::string leaf("[");
  for (Py_ssize_t i = 0; i < kept; ++i) {
    if (i) leaf.push_back(',');
    PyObject* value = PyList_GET_ITEM(values.get(), i);
    if (value == Py_None) continue;
    if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(value)) {
      extkit::RaiseExpected("CFullyScopedName", value);
      return nullptr;
    }
    deducetyping::CTypingGenericSupport* typing = TypingOf(self, "_PrefixSingleExpr");
    if (!typing) return nullptr;
    Ref hold_typing = Ref::borrow(self->_fTypingSupportImpl);
    Ref text(TypingTable(typing)->_PrefixSingleExpr(typing, value, target.get(), ctx, nullptr));
    if (!text) return nullptr;
    if (!extkit::CheckExpected(PyUnicode_Check(text.get()), "str", text.get())) return nullptr;
    Py_ssize_t len;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!utf8) return nullptr;
    leaf.append(utf8, len);
  }
  leaf.push_back(']');
  Ref leaf_subscripts(PyUnicode_DecodeUTF8(leaf.data(), static_cast<Py_ssize_t>(leaf.size()),
                                           "strict"));
  if (!leaf_subscripts) return nullptr;
  return Support_SpecializeDefSingle(self, def_single.get(), leaf_subscripts.get());
}

// The bound-method entry of an unbound def entry: the method prefix in place of its
// own, and `leaf_subscripts` (when given) directly before the signature.
PyObject* Support_BuildBoundMethodInfoBytes(Self*, PyObject* unbound_ibytes,
                                            PyObject* leaf_subscripts) {
  if (!PyBytes_Check(unbound_ibytes)) {
    extkit::RaiseNotSubscriptable(unbound_ibytes);
    return nullptr;
  }
  PyObject* method_prefix = *sharedlayouts::gSymrec.kMethodPrefix;
  const Py_ssize_t prefix_len = *sharedlayouts::gSymrec.kPrefixLen;
  const Py_ssize_t n = PyBytes_GET_SIZE(unbound_ibytes);
  const Py_ssize_t after_prefix = std::min(prefix_len, n);
  if (leaf_subscripts == Py_None) {
    return SplicedBytes(unbound_ibytes, after_prefix, n, nullptr, 0, n,
                        PyBytes_AS_STRING(method_prefix), PyBytes_GET_SIZE(method_prefix));
  }
  if (!PyUnicode_Check(leaf_subscripts)) {
    extkit::RaiseExpected("str", leaf_subscripts);
    return nullptr;
  }
  const Py_ssize_t end = SignatureStart(unbound_ibytes);
  if (end == -2) return nullptr;
  if (extkit::gDebugChecks && end - 1 > 0 && PyBytes_AS_STRING(unbound_ibytes)[end - 1] == ']') {
    PyErr_SetString(PyExc_AssertionError, "UNIMPLEMENTED");
    return nullptr;
  }
  Py_ssize_t leaf_len;
  const char* leaf = PyUnicode_AsUTF8AndSize(leaf_subscripts, &leaf_len);
  if (!leaf) return nullptr;
  return SplicedBytes(unbound_ibytes, after_prefix, end, leaf, leaf_len, end,
                      PyBytes_AS_STRING(method_prefix), PyBytes_GET_SIZE(method_prefix));
}

// The current value of one of the details module's method-kind constants, read by
// name at each use.
bool MethodFlag(PyObject* name, Py_ssize_t* out) {
  Ref value(PyObject_GetAttr(gSpecial.details_module, name));
  if (!value) return false;
  *out = PyNumber_AsSsize_t(value.get(), PyExc_OverflowError);
  return !(*out == -1 && PyErr_Occurred());
}

// Whether the class record defines the class of `cls_name` at `loc` (subscripts
// compared, scope indices not): 1 or 0, -2 on failure.  A module's source and stub
// files (one primary location) define one class: a method found through the stub's
// class is bound to its defining class, not specialized by the stub's.
int IsDefiningClass(Self* self, symrec::CSingleResolvedInfo* cls, PyObject* loc,
                    PyObject* cls_name) {
  symrec::DefinedNameMatchesArgs match;
  match.n = 2;
  match.ignore_subscripts = 0;
  match.ignore_indicies = 1;
  const int same_name = cls->vtab->DefinedNameMatches(cls, cls_name, &match);
  if (same_name < 0 || !same_name) return same_name < 0 ? -2 : 0;
  const int same_loc = PyObject_RichCompareBool(loc, cls->loc, Py_EQ);
  if (same_loc != 0) return same_loc < 0 ? -2 : 1;
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->_fLocCache)) return 0;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  Ref hold = Ref::borrow(self->_fLocCache);
  Ref primary(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, loc));
  Ref cls_primary(primary ? placememo::MethodsOf(memo)->GetPrimaryLocation(memo, cls->loc)
                          : nullptr);
  if (!cls_primary) return -2;
  const int same_primary = PyObject_RichCompareBool(primary.get(), cls_primary.get(), Py_EQ);
  return same_primary < 0 ? -2 : same_primary;
}

// The method found through `before_scope` (an instance, or for a class method also a
// class) as a bound method: a copy with the method prefix and, when reached through
// another class than the defining one, that type as its one leaf subscript.  The
// record itself for a function, a static method, a method reached through a class,
// and a def whose details have no Self variable (a class claims its scope).
PyObject* Support_MakeBoundMethod(Self* self, PyObject* single, PyObject* before_scope,
                                  PyObject* ctx) {
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetDetails");
  if (!store) return nullptr;
  Ref hold_store = Ref::borrow(self->_fDetailsStore);
  Ref found(StoreTable(store)->GetDetails(store, single, ctx));
  if (!found) return nullptr;
  if (!deduceddetails::gShared.with_self_var.IsInstance(found.get())) return Py_NewRef(single);
  auto* details = reinterpret_cast<deduceddetails::CDetailsWithSelfVar*>(found.get());
  PyObject* parent = details->base.fParentDetails;
  if (parent == Py_None) return Py_NewRef(single);
  Py_ssize_t method_flag, class_method_flag, static_method_flag;
  if (!MethodFlag(gSpecial.method_flag, &method_flag)) return nullptr;
  if (!(details->fMethodFlags & method_flag)) return Py_NewRef(single);
  if (!MethodFlag(gSpecial.static_method_flag, &static_method_flag)) return nullptr;
  if (details->fMethodFlags & static_method_flag) return Py_NewRef(single);
  deduceddetails::CDeducedDetails* parent_details =
      deduceddetails::gShared.details.Checked(parent, "fPrimarySingle");
  if (!parent_details) return nullptr;
  Ref cls_record = Ref::borrow(parent_details->fPrimarySingle);
  symrec::CSingleResolvedInfo* cls = gBound.single.Checked(cls_record.get(), "loc");
  if (!cls) return nullptr;
  symrec::CScope* b = symrec::gShared.scope.Checked(before_scope, "name");
  if (!b) return nullptr;
  Ref before = Ref::borrow(before_scope);
  const int is_instance = gBound.IsInstanceScope(b->name);
  if (is_instance < 0) return nullptr;
  if (!MethodFlag(gSpecial.class_method_flag, &class_method_flag)) return nullptr;
  int defining;
  if (details->fMethodFlags & class_method_flag) {
    if (is_instance) {
      Ref cls_name(gBound.GetClassForInstanceName(b->name));
      if (!cls_name) return nullptr;
      before.reset(Obj(symrec::gShared.NormalizedScope(b->loc, cls_name.get(), nullptr)));
      if (!before) return nullptr;
      b = reinterpret_cast<symrec::CScope*>(before.get());
    }
    defining = IsDefiningClass(self, cls, b->loc, b->name);
  } else {
    if (!is_instance) return Py_NewRef(single);
    Ref cls_name(gBound.GetClassForInstanceName(b->name));
    if (!cls_name) return nullptr;
    defining = IsDefiningClass(self, cls, b->loc, cls_name.get());
  }
  if (defining == -2) return nullptr;
  symrec::CSingleResolvedInfo* s = gBound.single.Checked(single, "ibytes");
  if (!s) return nullptr;
  Ref leaf_subscripts = Ref::borrow(Py_None);
  if (!defining) {
    Ref hint(Support_GetTypeHintForScope(self, before.get(), s->scope));
    if (!hint) return nullptr;
    leaf_subscripts.reset(PyUnicode_FromFormat("[%U]", hint.get()));
    if (!leaf_subscripts) return nullptr;
  }
  Ref ibytes(Support_BuildBoundMethodInfoBytes(self, s->ibytes, leaf_subscripts.get()));
  if (!ibytes) return nullptr;
  return Obj(s->vtab->ReplaceInfoBytes(s, ibytes.get()));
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
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* SingleType() { return gBound.single.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
using FindMatchingCallables =
    Method<Support_FindMatchingCallables, "FindMatchingCallables", AsObject<>,
           Arg<"callables", extkit::Exact<&PyFrozenSet_Type, true>>,
           Arg<"arg_text", InstanceOf<&PyUnicode_Type, true>>,
           Arg<"arg_mismatches_ok", extkit::Truth>, Arg<"ctx", InstanceOf<CtxType, true>>>;
using GetTypeHintForScope =
    Method<Support_GetTypeHintForScope, "_GetTypeHintForScope", AsObject<>,
           Arg<"type_as_scope", InstanceOf<ScopeType, true>>,
           Arg<"def_scope", InstanceOf<ScopeType, true>>>;
using GetBuiltinMethodDecorator =
    Method<Support_GetBuiltinMethodDecorator, "GetBuiltinMethodDecorator", AsObject<>,
           Arg<"single", InstanceOf<SingleType, true>>, Arg<"ctx", InstanceOf<CtxType, true>>>;
PyTypeObject* FullyScopedType() { return sharedlayouts::gBound.fully_scoped_name.type; }
using extkit::Exact;
using FindTypeVars = Method<Support_FindTypeVars, "_FindTypeVars", AsObject<>,
                            Arg<"hint_term", InstanceOf<FullyScopedType, true>>,
                            Arg<"ctx", InstanceOf<CtxType, true>>>;
using SpecializeDefSingle =
    Method<Support_SpecializeDefSingle, "SpecializeDefSingle", AsObject<>,
           Arg<"single", InstanceOf<SingleType, true>>,
           Arg<"leaf_subscripts", InstanceOf<&PyUnicode_Type, true>>>;
using SpecializeOverload =
    Method<Support_SpecializeOverload, "SpecializeOverload", AsObject<>,
           Arg<"overload", InstanceOf<&gOverloadType, true>>,
           Arg<"typevar_bindings", Exact<&PyDict_Type, true>>,
           Arg<"ctx", InstanceOf<CtxType, true>>>;
using BuildBoundMethodInfoBytes =
    Method<Support_BuildBoundMethodInfoBytes, "_BuildBoundMethodInfoBytes", AsObject<>,
           Arg<"unbound_ibytes", InstanceOf<&PyBytes_Type, true>>,
           Arg<"leaf_subscripts", InstanceOf<&PyUnicode_Type, true>>>;
using MakeBoundMethod =
    Method<Support_MakeBoundMethod, "MakeBoundMethod", AsObject<>,
           Arg<"single", InstanceOf<SingleType, true>>,
           Arg<"before_scope", InstanceOf<ScopeType, true>>, Arg<"ctx", InstanceOf<CtxType, true>>>;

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
  return deduceengine::gShared.engine.Checked(self->_fEngine, attr);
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
  if (!deducectx::gShared.result.Checked(result.get(), "resolved")) return nullptr;
  return Py_NewRef(reinterpret_cast<deducectx::CResolveResult*>(result.get())->resolved);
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
  if (!extkit::CheckExpected(Py_IS_TYPE(hint, &gHintInfoType), "_CHintInfo", hint)) return false;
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
  if (!srccodetools::gShared.arg_text_info.Checked(arg_info, attr)) return false;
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
  return extkit::ForEachMember(names, [into](PyObject* name) { return PySet_Add(into, name); });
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
  for (PyObject* given : {pos_arg_list, kw_arg_dict}) {
    Ref items(given == pos_arg_list ? PySequence_List(given) : KeywordParameters(given));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      if (PyList_GET_ITEM(items.get(), i) != Py_None) continue;
      PyErr_Format(PyExc_AssertionError, given == pos_arg_list ? "def_single=%R pos_arg_list=%R"
                                                               : "def_single=%R kw_arg_dict=%R",
                   def_single, given);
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
  if (!sharedlayouts::gBound.def_info.Checked(def_unpacked, "return_hint")) return -1;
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
  auto* store = deduceddetails::gShared.store.Checked(details_store, "GetDetailsSet");
  if (!store) return nullptr;
  Ref hold = Ref::borrow(details_store);
  Ref resolved = Ref::borrow(self->resolved);
  Ref found(StoreTable(store)->GetDetailsSet(store, resolved.get(), ctx));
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

// The reads of the group the thread builds, and the def line read when its def declares
// no type parameters; the engine reads with them when `scope` is that def line, `ctx` the
// group's and the classes built-in ones (a subclass may watch every resolution).
thread_local deduceengine::DefLineReads* gDefLineReads = nullptr;
thread_local PyObject* gPlainDefLine = nullptr;
deduceengine::CTurboDeduceEngineImpl* ReadingEngine(Self* self, PyObject* scope, PyObject* ctx) {
  return gDefLineReads && gDefLineReads->ctx == ctx && scope == gPlainDefLine &&
                 Py_IS_TYPE(Obj(self), &gCallableSupportType) &&
                 Py_IS_TYPE(self->_fTypingSupportImpl, TypingType()) &&
                 Py_IS_TYPE(self->_fEngine, deduceengine::gShared.engine_impl.type)
             ? reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(self->_fEngine)
             : nullptr;
}

// A hint record like the one kept for an equal hint read in another def line, or None.
PyObject* ReadAgain(deduceengine::CTurboDeduceEngineImpl* engine, PyObject* hint_term) {
  Ref kept(ImplMethods(engine)->_ReadAgainInDefLine(engine, gDefLineReads, hint_term));
  if (!kept || kept.get() == Py_None) return kept.release();
  auto* h = reinterpret_cast<_CHintInfo*>(kept.get());
  Ref names(h->typevar_names == Py_None ? Py_NewRef(Py_None) : PySequence_List(h->typevar_names));
  return names ? NewHintInfo(hint_term, h->resolved, h->is_slice, names.get()) : nullptr;
}

// The hint expression `term` resolved into a hint record, or None when type
// variables are not allowed and it names some (then it is not resolved).
PyObject* Support_CreateHintInfo(Self* self, PyObject* term, int allow_type_vars, PyObject* ctx) {
  auto* t = sharedlayouts::gBound.fully_scoped_name.Checked(term, "ReplaceTypeHint");
  if (!t) return nullptr;
  Ref hint_term(Obj(t->vtab->ReplaceTypeHint(t, 0)));
  if (!hint_term) return nullptr;
  auto* engine = allow_type_vars ? ReadingEngine(self, t->scope, ctx) : nullptr;
  Ref again(engine ? ReadAgain(engine, hint_term.get()) : Py_NewRef(Py_None));
  if (!again || again.get() != Py_None) return again.release();
  // In a group's plain def line the hint is resolved before the search for its type
  // variables (which then meets resolved names), and a bare name only resolved.
  auto* line = reinterpret_cast<symrec::CScope*>(t->scope);
  const bool name = engine && PyUnicode_CheckExact(t->name) && PyUnicode_IsIdentifier(t->name) == 1;
  const int specialized = name ? line->vtab->IsSpecialized(line) : 1;
  if (specialized < 0) return nullptr;
  const bool bare = !specialized;
  Ref typevar_names(engine ? Py_NewRef(Py_None)
                           : Table(self)->_FindTypeVars(self, hint_term.get(), ctx));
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
  if (engine && !bare) typevar_names.reset(Table(self)->_FindTypeVars(self, hint_term.get(), ctx));
  auto* typing = bare && resolved.get() != Py_None ? TypingOf(self, "IsTypeVar") : nullptr;
  Ref hold_typing(typing ? Py_NewRef(self->_fTypingSupportImpl) : nullptr);
  const int tv = typing ? TypingTable(typing)->IsTypeVar(typing, resolved.get(), ctx, nullptr) : 0;
  if (tv > 0) typevar_names.reset(Py_BuildValue("[O]", t->name));
  if (tv == -2 || !typevar_names || (bare && !typing && PyErr_Occurred())) return nullptr;
  Ref hint(NewHintInfo(hint_term.get(), resolved.get(), is_slice, typevar_names.get()));
  if (hint && engine && (engine = ReadingEngine(self, t->scope, ctx)) &&
      ImplMethods(engine)->_KeepDefLineRead(engine, gDefLineReads, hint_term.get(),
                                            resolved.get(), hint.get()) < 0) {
    return nullptr;
  }
  return hint.release();
}

// One parameter of a def: its hint, when it has one, read in the def-line scope with
// type variables allowed.
PyObject* Support_CreateSingleOverloadArgData(Self* self, PyObject* arg_info,
                                              PyObject* def_line_scope, PyObject* ctx) {
  if (!srccodetools::gShared.arg_text_info.Checked(arg_info, "type_hint")) return nullptr;
  PyObject* hint_text = reinterpret_cast<srccodetools::CArgTextInfo*>(arg_info)->type_hint;
  if (hint_text == Py_None) return NewArgData(arg_info, Py_None);
  symrec::CScope* scope = symrec::gShared.scope.Checked(def_line_scope, "ExprIn");
  if (!scope) return nullptr;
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
    if (!gBound.single.Checked(item.get(), "loc")) return -2;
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
  extkit::SetField(self->types_for_invoke_arg, Py_None);
  return 0;
}

int PerOverload_Init(PerOverload* self, PyObject* overload) {
  Ref bindings(PyDict_New());
  if (!bindings) return -1;
  extkit::SetField(self->overload, overload);
  self->match_code = kUnknownIfMatches;
  extkit::SetField(self->typevar_binding_dict, bindings.get());
  extkit::SetField(self->arg_pairs_memo, Py_None);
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

// The arguments taken so far, told by identity: a few, searched in order, until they
// are many enough for a table.
class TakenArgs {
 public:
  // Whether `arg` was not taken before; it is taken from now on.
  bool Take(PyObject* arg) {
    if (!table_.empty()) return table_.insert(arg).second;
    PyObject** end = few_ + count_;
    if (std::find(few_, end, arg) != end) return false;
    if (count_ == kFew) table_.insert(few_, end);
    if (!table_.empty()) return table_.insert(arg).second;
    few_[count_++] = arg;
    return true;
  }

 private:
  static constexpr size_t kFew = 16;
  PyObject* few_[kFew];
  size_t count_ = 0;
  std::unordered_set<PyObject*> table_;
};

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
  TakenArgs used;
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
    if (arg) used.Take(arg.get());
    if (AppendPair(pairs.get(), param.get(), arg ? arg.get() : Py_None) < 0) return nullptr;
  }
  if (!PyList_Check(positional.get())) {
    extkit::RaiseNotIterable(positional.get());
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positional.get()); ++i) {
    Ref arg = Ref::borrow(PyList_GET_ITEM(positional.get(), i));
    if (!used.Take(arg.get())) continue;
    if (AppendPair(pairs.get(), Py_None, arg.get()) < 0) return nullptr;
  }
  PyObject* dict = DictIn(keywords.get(), "values");
  if (!dict) return nullptr;
  Ref values(PyDict_Values(dict));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* arg = PyList_GET_ITEM(values.get(), i);
    if (!used.Take(arg)) continue;
    if (AppendPair(pairs.get(), Py_None, arg) < 0) return nullptr;
  }
  return pairs.release();
}

// The pairs of `self` for `match_data`, made once while the argument lists and the
// parameter list they are made from are the same objects (held by the memo, so that
// no other list can take their place): the slice filter and the type matching of one
// invocation pair an overload's parameters once.  The parse makes those lists once and
// nothing in the matching changes them.
PyObject* MemoizedArgPairs(PerOverload* self, PyObject* match_data) {
  if (!Py_IS_TYPE(match_data, &gMatchDataType) || !Py_IS_TYPE(self->overload, &gOverloadType)) {
    return self->vtab->GetArgPairs(self, match_data);
  }
  auto* md = reinterpret_cast<MatchData*>(match_data);
  PyObject* params = reinterpret_cast<_COverload*>(self->overload)->all_arg_list;
  PyObject* memo = self->arg_pairs_memo;
  if (PyTuple_CheckExact(memo) && PyTuple_GET_ITEM(memo, 0) == md->invoke_arg_list &&
      PyTuple_GET_ITEM(memo, 1) == md->invoke_kw_dict && PyTuple_GET_ITEM(memo, 2) == params) {
    return Py_NewRef(PyTuple_GET_ITEM(memo, 3));
  }
  Ref pairs(self->vtab->GetArgPairs(self, match_data));
  if (!pairs) return nullptr;
  Ref entry(PyTuple_Pack(4, md->invoke_arg_list, md->invoke_kw_dict, params, pairs.get()));
  if (!entry) return nullptr;
  extkit::SetField(self->arg_pairs_memo, entry.get());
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
  if (!deducectx::gShared.ctx.Checked(ctx, "fWholeExpr")) return nullptr;
  Ref whole = Ref::borrow(reinterpret_cast<deducectx::CInferContext*>(ctx)->fWholeExpr);
  if (!sharedlayouts::gBound.fully_scoped_name.Checked(whole.get(), "scope")) return nullptr;
  Ref scope = Ref::borrow(reinterpret_cast<symrec::CFullyScopedName*>(whole.get())->scope);
  if (!symrec::gShared.scope.Checked(scope.get(), "ExprIn")) return nullptr;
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
  Ref pairs(MemoizedArgPairs(p, Obj(self)));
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
  if (!extkit::CheckExpected(PyList_CheckExact(parsed.get()), "list", parsed.get())) return nullptr;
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

// Overload groups and the overloads of their defs, defined in their section below (the
// groups of a resolved set in their own source).
PyObject* Support_GetOverloadGroup(Self* self, PyObject* single_seq, PyObject* ctx);
Py_ssize_t Support_GetIndexFromDefSingle(Self* self, PyObject* single);
int Support_AddPyiDefinedMethods(Self* self, PyObject* def_single, PyObject* all_singles,
                                 PyObject* ctx);
PyObject* Support_OverloadForPrimaryDef(Self* self, PyObject* def_single, PyObject* ctx);
PyObject* Support_OverloadForPerFileDef(Self* self, PyObject* def_single, PyObject* ctx);
using extkit::Exact;
using DefArg = Arg<"def_single", InstanceOf<SingleType, true>>;
using CtxArg = Arg<"ctx", InstanceOf<CtxType, true>>;
using FindOverloadGroups =
    Method<Support_FindOverloadGroups, "FindOverloadGroups", AsObject<>,
           Arg<"resolved", Exact<&PyFrozenSet_Type, true>>, CtxArg>;
using GetOverloadGroup = Method<Support_GetOverloadGroup, "_GetOverloadGroup", AsObject<>,
                                Arg<"single_seq", Exact<&PyList_Type, true>>, CtxArg>;
using GetIndexFromDefSingle =
    Method<Support_GetIndexFromDefSingle, "_GetIndexFromDefSingle", extkit::AsInt<Py_ssize_t>,
           Arg<"single", InstanceOf<SingleType, true>>>;
using AddPyiDefinedMethods =
    Method<Support_AddPyiDefinedMethods, "_AddPyiDefinedMethods", AsNone, DefArg,
           Arg<"all_singles", Exact<&PyList_Type, true>>, CtxArg>;
using OverloadForPrimaryDef =
    Method<Support_OverloadForPrimaryDef, "_OverloadForPrimaryDef", AsObject<>, DefArg, CtxArg>;
using OverloadForPerFileDef =
    Method<Support_OverloadForPerFileDef, "_OverloadForPerFileDef", AsObject<>, DefArg, CtxArg>;

// Compatibility of values with hints, defined in their section below.
PyObject* Support_FindCompatibleTypeVarBinding(Self* self, PyObject* types_of_value,
                                               PyObject* type_var_info, PyObject* binding_dict,
                                               PyObject* ctx);
int Support_IsCompatible(Self* self, PyObject* val_resolved, PyObject* hint_info,
                         PyObject* binding_dict, PyObject* ctx);
int Support_IsTypesOfCompatible(Self* self, PyObject* types_of_value, PyObject* hint_info,
                                PyObject* binding_dict, PyObject* ctx);
int Support_IsDetailsCompatible(Self* self, PyObject* value_details, PyObject* hint_info,
                                PyObject* binding_dict, PyObject* ctx);
PyObject* Support_IsLeafDetailsCompatibleWithSpecialForm(Self* self, PyObject* val_details,
                                                         PyObject* sp_form_details,
                                                         PyObject* hint_info,
                                                         PyObject* typevar_binding_dict,
                                                         PyObject* ctx);
int Support_IsLeafDetailsCompatible(Self* self, PyObject* val_details, PyObject* hint_info,
                                    PyObject* typevar_binding_dict, PyObject* ctx);
int Support_IsArbitraryLengthTuple(Self* self, PyObject* details);
int Support_IsArbitraryLengthTupleSubTermList(Self* self, PyObject* sub_term_list);
int Support_IsArbitraryLengthTupleValueCompatible(Self* self, PyObject* val_details,
                                                  PyObject* to_match_with, PyObject* binding_dict,
                                                  PyObject* ctx, const SubTermListsArgs* opt);
int Support_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple(
    Self* self, PyObject* val_details, PyObject* to_match_with, PyObject* binding_dict,
    PyObject* ctx, const SubTermListsArgs* opt);
int Support_IsCompatibleWithArbitraryLengthTuple(Self* self, PyObject* val_details,
                                                 PyObject* to_match_with, PyObject* binding_dict,
                                                 PyObject* ctx, const SubTermListsArgs* opt);
int Support_AreNonNoneSubscriptsCompatible(Self* self, PyObject* val_details,
                                           PyObject* to_match_with, PyObject* binding_dict,
                                           PyObject* ctx);
PyTypeObject* DetailsType() { return deduceddetails::gShared.details.type; }
PyTypeObject* SpecialFormType() { return deduceddetails::gShared.special_form.type; }
using DetailsArg = InstanceOf<DetailsType, true>;
using HintArg = InstanceOf<&gHintInfoType, true>;
using DictArg = Exact<&PyDict_Type, true>;
using ListArg = Exact<&PyList_Type, true>;
using FindCompatibleTypeVarBinding =
    Method<Support_FindCompatibleTypeVarBinding, "_FindCompatibleTypeVarBinding", AsObject<>,
           Arg<"types_of_value", Exact<&PyFrozenSet_Type, true>>, Arg<"type_var_info">,
           Arg<"binding_dict", DictArg>, CtxArg>;
using IsCompatible = Method<Support_IsCompatible, "IsCompatible", extkit::AsBool,
                            Arg<"val_resolved">, Arg<"hint_info", HintArg>,
                            Arg<"binding_dict">, CtxArg>;
using IsTypesOfCompatible =
    Method<Support_IsTypesOfCompatible, "IsTypesOfCompatible", extkit::AsBool,
           Arg<"types_of_value", InstanceOf<&PyFrozenSet_Type, true>>, Arg<"hint_info", HintArg>,
           Arg<"binding_dict">, CtxArg>;
using IsDetailsCompatible =
    Method<Support_IsDetailsCompatible, "_IsDetailsCompatible", extkit::AsBool,
           Arg<"value_details", DetailsArg>, Arg<"hint_info", HintArg>,
           Arg<"binding_dict", DictArg>, CtxArg>;
using IsLeafDetailsCompatibleWithSpecialForm =
    Method<Support_IsLeafDetailsCompatibleWithSpecialForm,
           "_IsLeafDetailsCompatibleWithSpecialForm", AsObject<>, Arg<"val_details", DetailsArg>,
           Arg<"sp_form_details", InstanceOf<SpecialFormType, true>>, Arg<"hint_info", HintArg>,
           Arg<"typevar_binding_dict", DictArg>, CtxArg>;
using IsLeafDetailsCompatible =
    Method<Support_IsLeafDetailsCompatible, "_IsLeafDetailsCompatible", extkit::AsBool,
           Arg<"val_details", DetailsArg>, Arg<"hint_info", HintArg>,
           Arg<"typevar_binding_dict", DictArg>, CtxArg>;
using IsArbitraryLengthTuple = Method<Support_IsArbitraryLengthTuple, "_IsArbitraryLengthTuple",
                                      extkit::AsBool, Arg<"details", DetailsArg>>;
using IsArbitraryLengthTupleSubTermList =
    Method<Support_IsArbitraryLengthTupleSubTermList, "_IsArbitraryLengthTupleSubTermList",
           extkit::AsBool, Arg<"sub_term_list", ListArg>>;
using SubTermLists =
    extkit::Record<SubTermListsArgs,
                   extkit::Field<"val_sub_list", &SubTermListsArgs::val_sub_list, ListArg>,
                   extkit::Field<"to_match_sub_list", &SubTermListsArgs::to_match_sub_list,
                                 ListArg>>;
template <auto Body, extkit::FixedName Name>
using TupleTest = Method<Body, Name, extkit::AsBool, Arg<"val_details", DetailsArg>,
                         Arg<"to_match_with", DetailsArg>, Arg<"binding_dict", DictArg>, CtxArg,
                         SubTermLists>;
using IsArbitraryLengthTupleValueCompatible =
    TupleTest<Support_IsArbitraryLengthTupleValueCompatible,
              "_IsArbitraryLengthTupleValueCompatible">;
using IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple =
    TupleTest<Support_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple,
              "_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple">;
using IsCompatibleWithArbitraryLengthTuple =
    TupleTest<Support_IsCompatibleWithArbitraryLengthTuple,
              "_IsCompatibleWithArbitraryLengthTuple">;
using AreNonNoneSubscriptsCompatible =
    Method<Support_AreNonNoneSubscriptsCompatible, "_AreNonNoneSubscriptsCompatible",
           extkit::AsBool, Arg<"val_details", DetailsArg>, Arg<"to_match_with", DetailsArg>,
           Arg<"binding_dict", DictArg>, CtxArg>;
// Matching invocations, defined in their section below.
PyObject* Support_GetBaseTypeVarSubstitutionDict(Self* self, PyObject* overload, PyObject* ctx);
PyObject* Support_FindMatchingFromOverloadGroup(Self* self, PyObject* overload_group,
                                                PyObject* trailer, int arg_mismatches_ok,
                                                PyObject* ctx);
PyObject* Support_GetMatchForInvocation(Self* self, PyObject* overload,
                                        PyObject* all_overload_data, PyObject* ctx,
                                        int arg_mismatches_ok);
int Support_VisitArgDuringMatch(Self* self, PyObject* per_overload_data, PyObject* match_data,
                                PyObject* overload_arg, PyObject* invoke_arg, PyObject* ctx);
PyObject* Support_FindMatchingTwoPlusOverloads(Self* self, PyObject* overload_group,
                                               PyObject* trailer, int arg_mismatches_ok,
                                               PyObject* ctx);
int Support_ArgListMatchOverload(Self* self, PyObject* overload, PyObject* match_data,
                                 int mismatch_type_ok, PyObject* ctx);
int Support_MatchSingleArg(Self* self, PyObject* invoke_arg, PyObject* overload,
                           PyObject* overload_arg, PyObject* match_data,
                           PyObject* new_typevar_bindings, PyObject* ctx);
using OverloadArg = Arg<"overload", InstanceOf<&gOverloadType, true>>;
using GroupArg = Arg<"overload_group", InstanceOf<&gOverloadGroupType, true>>;
using TrailerArg = Arg<"trailer", InstanceOf<&PyUnicode_Type, true>>;
using MatchDataArg = Arg<"match_data", InstanceOf<&gMatchDataType, true>>;
using InvokeArg = Arg<"invoke_arg", InstanceOf<ArgTextInfoType, true>>;
using GetBaseTypeVarSubstitutionDict =
    Method<Support_GetBaseTypeVarSubstitutionDict, "_GetBaseTypeVarSubstitutionDict",
           AsObject<>, OverloadArg, CtxArg>;
using FindMatchingFromOverloadGroup =
    Method<Support_FindMatchingFromOverloadGroup, "_FindMatchingFromOverloadGroup", AsObject<>,
           GroupArg, TrailerArg, Arg<"arg_mismatches_ok", extkit::Truth>, CtxArg>;
using GetMatchForInvocation =
    Method<Support_GetMatchForInvocation, "GetMatchForInvocation", AsObject<>, OverloadArg,
           Arg<"all_overload_data", InstanceOf<&gMatchDataType, true>>, CtxArg,
           extkit::Opt<"arg_mismatches_ok", extkit::Truth, 1>>;
using VisitArgDuringMatch =
    Method<Support_VisitArgDuringMatch, "_VisitArgDuringMatch", AsNone,
           Arg<"per_overload_data", InstanceOf<&gPerOverloadType, true>>, MatchDataArg,
           Arg<"overload_arg", InstanceOf<&gArgDataType, true>>, InvokeArg, CtxArg>;
using FindMatchingTwoPlusOverloads =
    Method<Support_FindMatchingTwoPlusOverloads, "_FindMatchingTwoPlusOverloads", AsObject<>,
           GroupArg, TrailerArg, Arg<"arg_mismatches_ok", extkit::Truth>, CtxArg>;
using ArgListMatchOverload =
    Method<Support_ArgListMatchOverload, "_ArgListMatchOverload", extkit::AsInt<int>,
           OverloadArg, MatchDataArg, Arg<"mismatch_type_ok", extkit::Truth>, CtxArg>;
using MatchSingleArg =
    Method<Support_MatchSingleArg, "_MatchSingleArg", extkit::AsInt<int>, InvokeArg,
           Arg<"overload">, Arg<"overload_arg">, MatchDataArg, Arg<"new_typevar_bindings">,
           CtxArg>;

#define CS_STUB(member) EXTKIT_STUB_SLOT(CCallableSupport_vtab, "CCallableSupport", member)
CCallableSupport_vtab gVtab = {
    .base = {},
    .Clear = Clear::Entry,
    .FindMatchingCallables = FindMatchingCallables::Entry,
    .FindOverloadGroups = FindOverloadGroups::Entry,
    ._GetOverloadGroup = GetOverloadGroup::Entry,
    ._GetIndexFromDefSingle = GetIndexFromDefSingle::Entry,
    ._AddPyiDefinedMethods = AddPyiDefinedMethods::Entry,
    ._OverloadForPrimaryDef = OverloadForPrimaryDef::Entry,
    ._OverloadForPerFileDef = OverloadForPerFileDef::Entry,
    ._CreateHintInfo = CreateHintInfo::Entry,
    ._CreateSingleOverloadArgData = CreateSingleOverloadArgData::Entry,
    ._AnyBuiltinSliceInResolved = AnyBuiltinSliceInResolved::Entry,
    ._ParseInvokeArgs = ParseInvokeArgs::Entry,
    ._GetBaseTypeVarSubstitutionDict = GetBaseTypeVarSubstitutionDict::Entry,
    ._FindCompatibleTypeVarBinding = FindCompatibleTypeVarBinding::Entry,
    .IsCompatible = IsCompatible::Entry,
    ._FindMatchingFromOverloadGroup = FindMatchingFromOverloadGroup::Entry,
    .GetMatchForInvocation = GetMatchForInvocation::Entry,
    ._VisitArgDuringMatch = VisitArgDuringMatch::Entry,
    ._FindMatchingTwoPlusOverloads = FindMatchingTwoPlusOverloads::Entry,
    .GetUnpackedDefInfo = GetUnpackedDefInfo::Entry,
    ._ArgListMatchOverload = ArgListMatchOverload::Entry,
    ._MatchSingleArg = MatchSingleArg::Entry,
    .IsTypesOfCompatible = IsTypesOfCompatible::Entry,
    ._IsDetailsCompatible = IsDetailsCompatible::Entry,
    ._IsLeafDetailsCompatibleWithSpecialForm = IsLeafDetailsCompatibleWithSpecialForm::Entry,
    ._IsLeafDetailsCompatible = IsLeafDetailsCompatible::Entry,
    ._IsArbitraryLengthTuple = IsArbitraryLengthTuple::Entry,
    ._IsArbitraryLengthTupleSubTermList = IsArbitraryLengthTupleSubTermList::Entry,
    ._IsArbitraryLengthTupleValueCompatible = IsArbitraryLengthTupleValueCompatible::Entry,
    ._IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple = IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple::Entry,
    ._IsCompatibleWithArbitraryLengthTuple = IsCompatibleWithArbitraryLengthTuple::Entry,
    ._AreNonNoneSubscriptsCompatible = AreNonNoneSubscriptsCompatible::Entry,
    ._FindTypeVars = FindTypeVars::Entry,
    .SpecializeDefSingle = SpecializeDefSingle::Entry,
    .SpecializeOverload = SpecializeOverload::Entry,
    ._GetTypeHintForScope = GetTypeHintForScope::Entry,
    ._BuildBoundMethodInfoBytes = BuildBoundMethodInfoBytes::Entry,
    .GetBuiltinMethodDecorator = GetBuiltinMethodDecorator::Entry,
    .MakeBoundMethod = MakeBoundMethod::Entry,
};

using Fields = destroyable::DerivedFields<
    &gCallableSupportType, &Self::_fEngine, &Self::_fTypingSupportImpl, &Self::_fDetailsStore,
    &Self::_fLocCache, &Self::_fOverloadGroupCache, &Self::_fUnpackedDefInfoCache,
    &Self::_fGroupKeysMemo>;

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
    extkit::RaiseNoneAttribute("_fLocCache");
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

PyMethodDef gMethods[] = {
    Clear::Def(),
    FindMatchingCallables::Def("The classes among callables and the def records their "
                               "overload groups match for the invocation arg_text."),
    FindOverloadGroups::Def("The overload groups of the defs of resolved, one per callable."),
    GetOverloadGroup::Def("The overload group of the defs of one callable, or None."),
    GetIndexFromDefSingle::Def("The index of a def's scope name; -1 for any other record."),
    AddPyiDefinedMethods::Def("Appends the stub class hierarchy's definitions of the method."),
    OverloadForPrimaryDef::Def("The overload of a def, chosen among its definitions."),
    OverloadForPerFileDef::Def("The overload of a def as written in its own file."),
    CreateHintInfo::Def("The hint record of the hint expression term, or None when it "
                        "names type variables and they are not allowed."),
    CreateSingleOverloadArgData::Def("The record of one def parameter, its hint read in "
                                     "def_line_scope."),
    AnyBuiltinSliceInResolved::Def("Whether resolved holds the builtin class slice "
                                   "(find_class) or an instance of it (find_instance)."),
    ParseInvokeArgs::Def("The invocation's match data (made when None is given) with the "
                         "argument text parsed, at most once."),
    GetBaseTypeVarSubstitutionDict::Def("The type-variable bindings of overload before any "
                                        "argument: the def's own and its bound self "
                                        "parameter's."),
    FindCompatibleTypeVarBinding::Def("The value the type variable of type_var_info is bound to for "
        "types_of_value to fit it: the existing binding, the first constraint "
        "fitted, or the value's own classes; None when it cannot be bound."),
    IsCompatible::Def("Whether the types of val_resolved fit hint_info, binding type "
        "variables in binding_dict."),
    FindMatchingFromOverloadGroup::Def("The def records of the group that the invocation trailer "
                                       "reaches, specialized by what its arguments bind."),
    GetMatchForInvocation::Def("The per-overload match data of overload for the invocation, "
                               "matched once."),
    VisitArgDuringMatch::Def("Folds the code of one parameter and argument pair into the "
                             "overload's."),
    FindMatchingTwoPlusOverloads::Def("(overloads chosen, match data): the overloads of the "
                                      "group that the invocation reaches."),
    GetUnpackedDefInfo::Def(),
    ArgListMatchOverload::Def("1 when the invocation matches overload, 0 when it could, -1 "
                              "when it cannot."),
    MatchSingleArg::Def("1 when the argument's value fits the parameter's hint, 0 when "
                        "that cannot be told, -1 when it does not."),
    IsTypesOfCompatible::Def("Whether types_of_value fits hint_info, binding type variables in "
        "binding_dict."),
    IsDetailsCompatible::Def("Whether value_details, one of its bases, or the type of one of its "
        "Literal values fits hint_info."),
    IsLeafDetailsCompatibleWithSpecialForm::Def("True when the special form accepts val_details (Any, a shared Literal "
        "value), False when a Literal form does not, None for any other form."),
    IsLeafDetailsCompatible::Def("Whether val_details itself, bases aside, fits one details object of "
        "hint_info."),
    IsArbitraryLengthTuple::Def("Whether details are those of the builtin tuple with subscripts ending "
        "in an ellipsis."),
    IsArbitraryLengthTupleSubTermList::Def("Whether sub_term_list is one term followed by an ellipsis."),
    IsArbitraryLengthTupleValueCompatible::Def("Whether a value tuple[X, ...] fits the tuple to_match_with."),
    IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple::Def("Whether a value tuple[X, ...] fits a tuple[Y, ...]."),
    IsCompatibleWithArbitraryLengthTuple::Def("Whether a fixed-length value tuple fits a tuple[Y, ...]."),
    AreNonNoneSubscriptsCompatible::Def("Whether the subscripts of val_details fit those of to_match_with, term "
        "by term; bindings are kept only when every term fits."),
    FindTypeVars::Def("The type-variable names the hint uses, in order, or None."),
    SpecializeDefSingle::Def("The def record with leaf_subscripts before its signature."),
    SpecializeOverload::Def("The overload's def record specialized by the bound values."),
    GetTypeHintForScope::Def("The hint text of a class or instance type read in def_scope."),
    BuildBoundMethodInfoBytes::Def("The bound-method entry of an unbound def entry."),
    GetBuiltinMethodDecorator::Def("\"staticmethod\", \"classmethod\" or None: the builtin "
                                   "decorator of the def."),
    MakeBoundMethod::Def("The method found through before_scope as a bound method."),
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
    &_COverload::all_arg_list, &_COverload::def_scope_memo>;
using HintFields = extkit::GcFields<&_CHintInfo::term, &_CHintInfo::resolved,
                                    &_CHintInfo::typevar_names, &_CHintInfo::details_set>;
using ArgDataFields =
    extkit::GcFields<&_CSingleOverloadArgData::arg_info, &_CSingleOverloadArgData::hint_info>;
using MatchFields = extkit::GcFields<
    &_CCallableMatchData::_fCallableSupport, &_CCallableMatchData::invoke_arg_list,
    &_CCallableMatchData::invoke_kw_dict, &_CCallableMatchData::value_list_for_invoke_arg,
    &_CCallableMatchData::resolved_for_invoke_arg, &_CCallableMatchData::per_overload_dict,
    &_CCallableMatchData::types_for_invoke_arg>;
using PerOverloadFields = extkit::GcFields<&_CPerOverloadMatchData::overload,
                                           &_CPerOverloadMatchData::typevar_binding_dict,
                                           &_CPerOverloadMatchData::arg_pairs_memo>;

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

#define DC_OBJ(T, name) EXTKIT_READONLY_OBJECT(T, name)
#define DC_FLAG(T, name) EXTKIT_READONLY_FLAG(T, name)
#define DC_SIZE(T, name) EXTKIT_READONLY_SSIZE(T, name)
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

// The module's data classes in their order, the match codes between the two match
// classes.
int PublishDataClasses(PyObject* m) {
  using extkit::Collected;
  using extkit::PublishWithSlots;
  if (PublishWithSlots(
          m, &gOverloadGroupType,
          Collected<GroupFields>(
              {.tp_repr = Group_repr,
               .tp_doc = " A group / list of callables with the same indexless scope name. ",
               .tp_methods = gGroupMethods,
               .tp_getset = gGroupGetSet,
               .tp_init = GroupInit::Init<"_COverloadGroup">}),
          nullptr) < 0 ||
      PublishWithSlots(m, &gOverloadType,
                       Collected<OverloadFields>({.tp_repr = Overload_repr,
                                                  .tp_methods = gOverloadMethods,
                                                  .tp_getset = gOverloadGetSet,
                                                  .tp_init = OverloadInit::Init<"_COverload">}),
                       nullptr) < 0 ||
      PublishWithSlots(m, &gHintInfoType,
                       Collected<HintFields>({.tp_repr = Hint_repr,
                                              .tp_methods = gHintMethods,
                                              .tp_getset = gHintGetSet,
                                              .tp_init = HintInit::Init<"_CHintInfo">,
                                              .tp_new = HintFields::NewNoneWithTable<&kHintVtab>}),
                       &kHintVtab) < 0 ||
      PublishWithSlots(m, &gArgDataType,
                       {.tp_dealloc = ArgDataFields::DeallocUntracked,
                        .tp_repr = ArgData_repr,
                        .tp_methods = gArgDataMethods,
                        .tp_getset = gArgDataGetSet,
                        .tp_init = ArgDataInit::Init<"_CSingleOverloadArgData">,
                        .tp_new = ArgDataFields::NewNone},
                       nullptr) < 0 ||
      PublishWithSlots(
          m, &gMatchDataType,
          Collected<MatchFields>(
              {.tp_doc = " Data object used when finding callable with best match -- it's "
                         "used with\n  all overloads ",
               .tp_methods = gMatchMethods,
               .tp_getset = gMatchGetSet,
               .tp_init = MatchDataInit::Init<"_CCallableMatchData">,
               .tp_new = MatchFields::NewNoneWithTable<&kMatchVtab>}),
          &kMatchVtab) < 0) {
    return -1;
  }
  const std::pair<const char*, Py_ssize_t> codes[] = {{"kUnknownIfMatches", kUnknownIfMatches},
                                                      {"kMatches", kMatches},
                                                      {"kCouldMatches", kCouldMatches},
                                                      {"kDoesNotMatch", kDoesNotMatch}};
  for (const auto& [name, value] : codes) {
    if (PyModule_AddIntConstant(m, name, value) < 0) return -1;
  }
  return PublishWithSlots(
      m, &gPerOverloadType,
      Collected<PerOverloadFields>(
          {.tp_doc = " Data for matching a single overload.  The common data shared across "
                     "all\n  the overload matches lives on the _CCallableMatchData that owns "
                     "this, which\n  is passed in to the methods that need it rather than "
                     "stored -- storing it\n  would form a reference cycle (owner -> "
                     "per_overload_dict -> this -> owner)\n  reclaimable only by the cyclic "
                     "collector. ",
           .tp_methods = gPerOverloadMethods,
           .tp_getset = gPerOverloadGetSet,
           .tp_init = PerOverloadInit::Init<"_CPerOverloadMatchData">,
           .tp_new = PerOverloadFields::NewNoneWithTable<&kPerOverloadVtab>}),
      &kPerOverloadVtab);
}

// ---------------------------------------------------------------------------
// Overload groups of a callable and the overloads of its defs.

using Ctx = deducectx::CInferContext;

}  // namespace

Single* CheckedSingle(PyObject* o, const char* attr) {
  return gBound.single.Checked(o, attr);
}

namespace {

// IsPyiLocation of the location cache: 1 or 0, -2 with an exception set.
int IsPyi(Self* self, PyObject* loc) {
  placememo::CPlaceMemo* memo = LocCacheOf(self, "IsPyiLocation");
  if (!memo) return -2;
  Ref hold = Ref::borrow(self->_fLocCache);
  const int pyi = placememo::MethodsOf(memo)->IsPyiLocation(memo, loc);
  return pyi < 0 ? -2 : pyi;
}

}  // namespace

bool SplitSuffixes(PyObject* name, Ref (&parts)[3]) {
  Ref split(gBound.SplitScopeNameFromSuffixes(name));
  return split && extkit::UnpackExactly(split.get(), 3, parts);
}

namespace {

bool IsMethodKind(char kind) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  return kind == *v.kMethodKind || kind == *v.kUnboundMethodKind;
}

Py_ssize_t Support_GetIndexFromDefSingle(Self*, PyObject* single) {
  Single* s = CheckedSingle(single, "kind");
  if (!s) return -2;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (s->kind != *v.kFunctionKind && !IsMethodKind(s->kind)) return -1;
  Ref name(s->vtab->GetDefinedScopeName(s));
  if (!name) return -2;
  Ref parts[3];
  if (!SplitSuffixes(name.get(), parts)) return -2;
  const Py_ssize_t index = PyNumber_AsSsize_t(parts[1].get(), PyExc_OverflowError);
  return index == -1 && PyErr_Occurred() ? -2 : index;
}

// The group of the defs of `key` (a tuple, in index order), built in the sub-context
// `sub` and stored under `key`; None when no def yields an overload (nothing stored).
PyObject* BuildOverloadGroup(Self* self, PyObject* key, Ctx* sub) {
  Ref overloads(PyList_New(0));
  Ref entries(PyDict_New());
  if (!overloads || !entries) return nullptr;
  deduceengine::DefLineReads reads{Obj(sub), entries.get()};
  const extkit::Restored<deduceengine::DefLineReads*> active(gDefLineReads, &reads);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
    Ref overload(Table(self)->_OverloadForPrimaryDef(self, PyTuple_GET_ITEM(key, i), Obj(sub)));
    if (!overload) return nullptr;
    if (overload.get() != Py_None && PyList_Append(overloads.get(), overload.get()) < 0) {
      return nullptr;
    }
  }
  if (PyList_GET_SIZE(overloads.get()) == 0) Py_RETURN_NONE;
  Ref group(NewOverloadGroup(overloads.get()));
  if (!group) return nullptr;
  deducectx::CContextAwareCache* cache =
      deducectx::gShared.cache.Checked(self->_fOverloadGroupCache, "StoreCachedResult");
  if (!cache) return nullptr;
  Ref hold = Ref::borrow(self->_fOverloadGroupCache);
  const int stored = CacheTable(cache)->StoreCachedResult(cache, key, group.get(), sub, nullptr);
  return stored < 0 ? nullptr : group.release();
}

}  // namespace

namespace {

// The group of `key` built in a sub-context of `ctx` and stored: a miss of the cache,
// kept out of the look-up's way.
[[gnu::noinline]] PyObject* GroupBuiltForKey(Self* self, PyObject* key, PyObject* ctx) {
  Ctx* parent = deducectx::gShared.ctx.Checked(ctx, "SubContext");
  if (!parent) return nullptr;
  Ref hold_ctx = Ref::borrow(ctx);
  deducectx::SubContextArgs not_isolated;
  Ctx* sub = parent->vtab->SubContext(parent, &not_isolated);
  if (!sub) return nullptr;
  Ref hold_sub(Obj(sub));
  return deducectx::ReleasedWith(sub, BuildOverloadGroup(self, key, sub));
}

}  // namespace

PyObject* GroupForKey(Self* self, PyObject* key, PyObject* ctx) {
  deducectx::CContextAwareCache* cache =
      deducectx::gShared.cache.Checked(self->_fOverloadGroupCache, "FindCachedResult");
  if (!cache) return nullptr;
  Ref hold_cache = Ref::borrow(self->_fOverloadGroupCache);
  Ctx* parent = deducectx::gShared.ctx.IsInstance(ctx) ? reinterpret_cast<Ctx*>(ctx) : nullptr;
  Ref found(CacheTable(cache)->FindCachedResult(cache, key, parent, nullptr));
  if (!found || found.get() != Py_None) return found.release();
  return GroupBuiltForKey(self, key, ctx);
}

PyObject* SortedKey(std::vector<IndexedDef>& defs) {
  std::stable_sort(defs.begin(), defs.end(),
                   [](const IndexedDef& a, const IndexedDef& b) { return a.index < b.index; });
  Ref key(PyTuple_New(static_cast<Py_ssize_t>(defs.size())));
  if (!key) return nullptr;
  for (size_t i = 0; i < defs.size(); ++i) {
    PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(i), Py_NewRef(defs[i].def));
  }
  return key.release();
}

namespace {

// With one def nothing is sorted.
PyObject* Support_GetOverloadGroup(Self* self, PyObject* single_seq, PyObject* ctx) {
  if (single_seq == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref seq(PySequence_Fast(single_seq, "single_seq must be a list of records"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  Ref key;
  if (n == 1) {
    key.reset(PyTuple_Pack(1, PySequence_Fast_GET_ITEM(seq.get(), 0)));
  } else {
    std::vector<IndexedDef> defs;
    defs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* def = PySequence_Fast_GET_ITEM(seq.get(), i);
      const Py_ssize_t index = Table(self)->_GetIndexFromDefSingle(self, def);
      if (index == -2 && PyErr_Occurred()) return nullptr;
      defs.push_back({index, def});
    }
    key.reset(SortedKey(defs));
  }
  return key ? GroupForKey(self, key.get(), ctx) : nullptr;
}

// The set of the type variables of the return hint read in `def_line_scope`, or None
// when it names none.
PyObject* ReturnHintTypeVars(Self* self, PyObject* return_hint, PyObject* def_line_scope,
                             PyObject* ctx) {
  auto* scope = reinterpret_cast<symrec::CScope*>(def_line_scope);
  Ref term(Obj(scope->vtab->ExprIn(scope, return_hint, nullptr)));
  if (!term) return nullptr;
  Ref names(Table(self)->_FindTypeVars(self, term.get(), ctx));
  if (!names || names.get() == Py_None) return names.release();
  Ref set(PySet_New(names.get()));
  if (!set || PySet_GET_SIZE(set.get()) != 0) return set.release();
  Py_RETURN_NONE;
}

// Puts `record` at `index` of `list`, padding it with None up to there.
int PutAtPosition(PyObject* list, Py_ssize_t index, PyObject* record) {
  if (index < 0) {
    PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
    return -1;
  }
  while (PyList_GET_SIZE(list) <= index) {
    if (PyList_Append(list, Py_None) < 0) return -1;
  }
  return PyList_SetItem(list, index, Py_NewRef(record));
}

PyObject* Support_OverloadForPerFileDef(Self* self, PyObject* def_single, PyObject* ctx) {
  Single* s = CheckedSingle(def_single, "scope");
  if (!s) return nullptr;
  Ref hold_def = Ref::borrow(def_single);
  if (!symrec::IsDefKind(s->kind)) {
    PyErr_Format(PyExc_TypeError, "Expected a function, method or unbound-method record, got %R",
                 def_single);
    return nullptr;
  }
  symrec::CScope* scope = symrec::gShared.scope.Checked(s->scope, "ChildScope");
  if (!scope) return nullptr;
  Ref name(s->vtab->GetDefinedScopeName(s));
  if (!name) return nullptr;
  Ref leaf(gBound.LeafScopeName(name.get()));
  if (!leaf) return nullptr;
  Ref hold_scope = Ref::borrow(s->scope);
  Ref def_line(Obj(scope->vtab->ChildDefLineScope(scope, leaf.get())));
  if (!def_line) return nullptr;
  Ref unpacked(Table(self)->GetUnpackedDefInfo(self, def_single));
  if (!unpacked) return nullptr;
  if (!sharedlayouts::gBound.def_info.Checked(unpacked.get(), "arg_info_list")) return nullptr;
  auto* info = reinterpret_cast<symrec::CDefInfo*>(unpacked.get());
  const extkit::Restored<PyObject*> plain_def_line(
      gPlainDefLine, info->decl_type_params == Py_None ? def_line.get() : nullptr);
  Ref params(PySequence_Fast(info->arg_info_list, "arg_info_list must be a list"));
  if (!params) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(params.get());
  Ref pos_args(PyList_New(0));
  Ref kw_args(PyDict_New());
  if (!pos_args || !kw_args) return nullptr;
  bool has_varargs = false;
  bool has_kw = false;
  Ref bound_self = Ref::borrow(Py_None);
  Py_ssize_t first = 0;
  Py_ssize_t shift = 0;
  if (s->kind == *sharedlayouts::gSymrec.kMethodKind && n > 0) {
    bound_self.reset(Table(self)->_CreateSingleOverloadArgData(
        self, PySequence_Fast_GET_ITEM(params.get(), 0), def_line.get(), ctx));
    if (!bound_self) return nullptr;
    first = 1;
    shift = 1;
  }
  // The size is read at each step: making a record runs code that could change the list.
  for (Py_ssize_t i = first; i < PySequence_Fast_GET_SIZE(params.get()); ++i) {
    Ref param = Ref::borrow(PySequence_Fast_GET_ITEM(params.get(), i));
    srccodetools::CArgTextInfo* a =
        srccodetools::gShared.arg_text_info.Checked(param.get(), "name");
    if (!a) return nullptr;
    if (shift) {
      param.reset(Obj(a->vtab->_replace_pos_index(a, a->pos_index - shift)));
      if (!param) return nullptr;
      a = reinterpret_cast<srccodetools::CArgTextInfo*>(param.get());
    }
    if (a->name == Py_None) continue;
    if (a->prefix != Py_None) {
      // "*" and "**" parameters get no record.
      if (PyUnicode_Check(a->prefix)) {
        has_varargs = has_varargs || PyUnicode_CompareWithASCIIString(a->prefix, "*") == 0;
        has_kw = has_kw || PyUnicode_CompareWithASCIIString(a->prefix, "**") == 0;
      }
      continue;
    }
    Ref record(Table(self)->_CreateSingleOverloadArgData(self, param.get(), def_line.get(), ctx));
    if (!record) return nullptr;
    if (!a->kw_only && PutAtPosition(pos_args.get(), a->pos_index, record.get()) < 0) {
      return nullptr;
    }
    if (!a->pos_only && PyDict_SetItem(kw_args.get(), a->name, record.get()) < 0) return nullptr;
  }
  Ref typevars = Ref::borrow(Py_None);
  if (info->return_hint != Py_None) {
    typevars.reset(ReturnHintTypeVars(self, info->return_hint, def_line.get(), ctx));
    if (!typevars) return nullptr;
  }
  return NewOverload(def_single, unpacked.get(), pos_args.get(), kw_args.get(), has_varargs,
                     has_kw, bound_self.get(), typevars.get());
}

// The primary file's definition wins unless it has no hint at all: then the first hinted
// one, in the typing support's order of files, the stub class hierarchy's definitions last.
PyObject* Support_OverloadForPrimaryDef(Self* self, PyObject* def_single, PyObject* ctx) {
  Single* s = CheckedSingle(def_single, "GetDefinedScope");
  if (!s) return nullptr;
  Ref hold_def = Ref::borrow(def_single);
  Ref scope(s->vtab->GetDefinedScope(s));
  if (!scope) return nullptr;
  deducetyping::CTypingGenericSupport* typing = TypingOf(self, "_FindAllClsOrDefSingles");
  if (!typing) return nullptr;
  Ref hold_typing = Ref::borrow(self->_fTypingSupportImpl);
  Ref all(TypingTable(typing)->_FindAllClsOrDefSingles(typing, scope.get(), s->kind, ctx, nullptr));
  if (!all) return nullptr;
  if (!extkit::CheckExpected(PyList_Check(all.get()), "list", all.get())) return nullptr;
  if (PyList_GET_SIZE(all.get()) == 0) Py_RETURN_NONE;
  if (IsMethodKind(s->kind)) {
    const int pyi = IsPyi(self, s->loc);
    if (pyi < 0) return nullptr;
    if (!pyi && Table(self)->_AddPyiDefinedMethods(self, def_single, all.get(), ctx) < 0) {
      return nullptr;
    }
  }
  Ref first;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
    Ref record = Ref::borrow(PyList_GET_ITEM(all.get(), i));
    // A record of another kind has no parameter list to make an overload of.
    if (!gBound.single.IsInstance(record.get()) ||
        !symrec::IsDefKind(AsSingle(record.get())->kind)) {
      continue;
    }
    Ref overload(Table(self)->_OverloadForPerFileDef(self, record.get(), ctx));
    if (!overload) return nullptr;
    if (!PyObject_TypeCheck(overload.get(), &gOverloadType)) {
      extkit::RaiseExpected("_COverload", overload.get());
      return nullptr;
    }
    if (reinterpret_cast<_COverload*>(overload.get())->type_hint_count != 0) {
      return overload.release();
    }
    if (!first) first = std::move(overload);
  }
  return first ? first.release() : Py_NewRef(Py_None);
}

// Appends `record` to `all_singles` unless an equal record is in it: 0, or -1.
int AppendNew(PyObject* all_singles, PyObject* record) {
  if (!PyList_Check(all_singles)) {
    PyErr_Format(PyExc_TypeError, "argument of type '%.200s' is not a container or iterable",
                 Py_TYPE(all_singles)->tp_name);
    return -1;
  }
  const int known = PySequence_Contains(all_singles, record);
  if (known != 0) return known < 0 ? -1 : 0;
  return PyList_Append(all_singles, record);
}

// The record of the method `s` for which the stub's record `found` stands: the bound
// form of an unbound stub method when `s` is bound.
PyObject* BoundAsDef(Single* s, Single* found) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (s->kind != *v.kMethodKind || found->kind != *v.kUnboundMethodKind) {
    return Py_NewRef(Obj(found));
  }
  if (!PyBytes_Check(found->ibytes) || !PyBytes_Check(*v.kMethodPrefix)) {
    extkit::RaiseExpected("bytes", found->ibytes);
    return nullptr;
  }
  const Py_ssize_t len = PyBytes_GET_SIZE(found->ibytes);
  const Py_ssize_t from = std::min(std::max<Py_ssize_t>(*v.kPrefixLen, 0), len);
  const Py_ssize_t prefix_len = PyBytes_GET_SIZE(*v.kMethodPrefix);
  Ref ibytes(PyBytes_FromStringAndSize(nullptr, prefix_len + len - from));
  if (!ibytes) return nullptr;
  char* out = PyBytes_AS_STRING(ibytes.get());
  std::memcpy(out, PyBytes_AS_STRING(*v.kMethodPrefix), static_cast<size_t>(prefix_len));
  std::memcpy(out + prefix_len, PyBytes_AS_STRING(found->ibytes) + from,
              static_cast<size_t>(len - from));
  symrec::SingleResolvedInfoWithScopeArgs opt;
  opt.n = 1;
  opt.conditional = found->conditional;
  return Obj(gBound.SingleResolvedInfoWithScope(ibytes.get(), found->scope, &opt));
}

// `record` specialized by the details of the class `parent_name` at the def's
// location; unchanged when the store has no details for that class.
PyObject* SpecializedByClass(Self* self, Single* s, PyObject* parent_name, PyObject* record,
                             PyObject* ctx) {
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetDetails");
  if (!store) return nullptr;
  Ref hold = Ref::borrow(self->_fDetailsStore);
  Ref scope(Obj(symrec::gShared.Scope(s->loc, parent_name, nullptr)));
  if (!scope) return nullptr;
  Ref details(StoreTable(store)->GetDetails(store, scope.get(), ctx));
  if (!details) return nullptr;
  if (details.get() == Py_None) return Py_NewRef(record);
  if (!deduceddetails::gShared.details.IsInstance(details.get())) {
    extkit::RaiseExpected("CDeducedDetails", details.get());
    return nullptr;
  }
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details.get());
  return d->vtab->SpecializeSingle(d, record);
}

// The stub locations among the secondary locations of `loc`, in their order.
PyObject* StubLocations(Self* self, PyObject* loc) {
  placememo::CPlaceMemo* memo = LocCacheOf(self, "GetSecondaryLocations");
  if (!memo) return nullptr;
  Ref hold = Ref::borrow(self->_fLocCache);
  Ref secondary(placememo::MethodsOf(memo)->GetSecondaryLocations(memo, loc));
  if (!secondary) return nullptr;
  Ref items(PySequence_Fast(secondary.get(), "secondary locations must be a list"));
  if (!items) return nullptr;
  Ref stubs(PyList_New(0));
  if (!stubs) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* each = PySequence_Fast_GET_ITEM(items.get(), i);
    const int pyi = IsPyi(self, each);
    if (pyi < 0 || (pyi && PyList_Append(stubs.get(), each) < 0)) return nullptr;
  }
  return stubs.release();
}

// The method's attribute is looked up through its class and the class's bases in each
// stub file; the methods found there are added, in the order found.
int Support_AddPyiDefinedMethods(Self* self, PyObject* def_single, PyObject* all_singles,
                                 PyObject* ctx) {
  Single* s = CheckedSingle(def_single, "loc");
  if (!s) return -1;
  Ref hold_def = Ref::borrow(def_single);
  Ref stubs(StubLocations(self, s->loc));
  if (!stubs) return -1;
  if (PyList_GET_SIZE(stubs.get()) == 0) return 0;
  Ref name(s->vtab->GetDefinedScopeName(s));
  if (!name) return -1;
  Ref split(symrec::gShared.ParentAndLeafScopeNames(name.get()));
  if (!split) return -1;
  Ref parent_leaf[2];
  if (!extkit::UnpackExactly(split.get(), 2, parent_leaf)) return -1;
  PyObject* parent = parent_leaf[0].get();
  Ref leaf_parts[3];
  if (!SplitSuffixes(parent_leaf[1].get(), leaf_parts)) return -1;
  Ref attr(PyUnicode_FromFormat(".%S", leaf_parts[0].get()));
  if (!attr) return -1;
  deduceengine::CDeduceEngine* engine = EngineOf(self, "LookupName");
  if (!engine) return -1;
  Ref hold_engine = Ref::borrow(self->_fEngine);
  int parent_subscripted = -1;  // read when the first stub method is met
  auto visit = [&](PyObject* found_obj) -> int {
    Single* found = AsSingle(found_obj);
    if (!IsMethodKind(found->kind)) return 0;
    Ref record(BoundAsDef(s, found));
    if (!record) return -1;
    if (!gBound.single.IsInstance(record.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", record.get());
      return -1;
    }
    const int pyi = IsPyi(self, AsSingle(record.get())->loc);
    if (pyi <= 0) return pyi < 0 ? -1 : 0;
    if (parent_subscripted < 0) {
      Ref parts[3];
      if (!SplitSuffixes(parent, parts)) return -1;
      parent_subscripted = parts[2].get() != Py_None;
    }
    if (parent_subscripted) {
      record.reset(SpecializedByClass(self, s, parent, record.get(), ctx));
      if (!record) return -1;
    }
    return AppendNew(all_singles, record.get());
  };
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stubs.get()); ++i) {
    Ref stub = Ref::borrow(PyList_GET_ITEM(stubs.get(), i));
    Ref term(Obj(gBound.FullyScopedName(stub.get(), parent, attr.get(), nullptr)));
    if (!term) return -1;
    deduceengine::LookupNameArgs lookup;
    lookup.n = 4;
    lookup.ctx = ctx;
    lookup.non_none_only = 0;
    lookup.check_for_dummy_variable = 1;
    lookup.pyi_file_only = 1;
    Ref results(EngineTable(engine)->LookupName(engine, term.get(), &lookup));
    if (!results) return -1;
    deduceengine::SingleIterFromLookupResultsArgs walk;
    walk.n = 2;
    walk.kind_filter = gBound._kClassOrDefInfoOnly;
    walk.ctx = ctx;
    Ref iter(EngineTable(engine)->SingleIterFromLookupResults(engine, results.get(), &walk));
    if (!iter) return -1;
    if (!deduceiterators::gShared.single_resolved_iter.IsInstance(iter.get())) {
      extkit::RaiseExpected("CSingleResolvedIter", iter.get());
      return -1;
    }
    if (deduceiterators::ForEachSingle(iter.get(), gBound.single.type, visit) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Compatibility of values with hints: type-variable binding, details against a hint's
// details (identity, bases, Any and Literal forms) and subscripts term by term.

// The context's deadline test: 1 or 0, -1 with the error of asking it of another
// object.
int OutOfTimeOf(PyObject* ctx) {
  if (!deducectx::gShared.ctx.Checked(ctx, "OutOfTime")) return -1;
  auto* c = reinterpret_cast<Ctx*>(ctx);
  const int late = c->vtab->OutOfTime(c);
  return late < 0 ? -1 : late != 0;
}

// `o` as a hint record, or null with the error of reading `attr` through it.
_CHintInfo* HintOf(PyObject* o, const char* attr) {
  if (PyObject_TypeCheck(o, &gHintInfoType)) return reinterpret_cast<_CHintInfo*>(o);
  extkit::RaiseNoneAttributeOrExpected(o, attr, "_CHintInfo");
  return nullptr;
}

// Whether `d` is of the class details' own class, the usual kind, told without a walk
// of its class's bases.
bool IsPlainClassDetails(PyObject* d) {
  return Py_IS_TYPE(d, deduceddetails::gShared.class_details.type);
}

deduceddetails::CDeducedDetails* AsDetails(PyObject* d) {
  return reinterpret_cast<deduceddetails::CDeducedDetails*>(d);
}

// A field of a details object: its layout's for the details classes, else the
// attribute of that name (a hint's details set may hold any objects).  New reference.
PyObject* DetailsField(PyObject* d, PyObject* deduceddetails::CDeducedDetails::*field,
                       const char* name) {
  if (IsPlainClassDetails(d) || deduceddetails::gShared.details.IsInstance(d)) {
    return Py_NewRef(reinterpret_cast<deduceddetails::CDeducedDetails*>(d)->*field);
  }
  return PyObject_GetAttrString(d, name);
}

// `binding_dict` when it is a dict, else null with the TypeError of bindings of any
// other type (None included).
PyObject* BindingsOf(PyObject* binding_dict) {
  if (PyDict_Check(binding_dict)) return binding_dict;
  extkit::RaiseExpected("dict", binding_dict);
  return nullptr;
}

// The working copy of the caller's bindings, and the commit rule: the caller's dict
// takes the copy's items when every term passed and the copy holds something new.
PyObject* WorkingCopy(PyObject* binding_dict) {
  PyObject* bindings = BindingsOf(binding_dict);
  return bindings ? PyDict_Copy(bindings) : nullptr;
}

int CommitBindings(PyObject* binding_dict, PyObject* copy) {
  if (PyDict_GET_SIZE(copy) == 0) return 1;
  const int same = PyObject_RichCompareBool(copy, binding_dict, Py_EQ);
  if (same < 0) return -2;
  if (same) return 1;
  PyDict_Clear(binding_dict);
  return PyDict_Update(binding_dict, copy) < 0 ? -2 : 1;
}

int IsTextOf(PyObject* text, const char* ascii) {
  return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// The expression `text` read in `scope` (a CScope), or null with an exception set.
PyObject* ExprInScope(PyObject* scope, PyObject* text) {
  symrec::CScope* sc = symrec::gShared.scope.Checked(scope, "ExprIn");
  if (!sc) return nullptr;
  Ref hold = Ref::borrow(scope);
  return Obj(sc->vtab->ExprIn(sc, text, nullptr));
}

// The text of `expr` written for `to_scope` by the typing support.
PyObject* PrefixedText(Self* self, PyObject* expr, PyObject* to_scope, PyObject* ctx) {
  deducetyping::CTypingGenericSupport* typing = TypingOf(self, "_PrefixSingleExpr");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  return TypingTable(typing)->_PrefixSingleExpr(typing, expr, to_scope, ctx, nullptr);
}

// A hint record of `term` with type variables refused (None when it names some).
PyObject* HintWithoutTypeVars(Self* self, PyObject* term, PyObject* ctx) {
  return Table(self)->_CreateHintInfo(self, term, 0, ctx);
}

// The text `text` (a constraint or bound of the declaration) read in `decl_scope` as a
// hint record without type variables; None when it names some.
PyObject* DeclaredHint(Self* self, PyObject* decl_scope, PyObject* text, PyObject* ctx) {
  Ref term(ExprInScope(decl_scope, text));
  return term ? HintWithoutTypeVars(self, term.get(), ctx) : nullptr;
}

// Tests the types against a hint record made just before: 1 or 0 (also when the
// context is out of time or no record could be made), -2 on failure.
int FitsMadeHint(Self* self, PyObject* types_of_value, PyObject* hint, PyObject* binding_dict,
                 PyObject* ctx) {
  const int late = OutOfTimeOf(ctx);
  if (late != 0) return late < 0 ? -2 : 0;
  if (hint == Py_None) return 0;
  return Table(self)->IsTypesOfCompatible(self, types_of_value, hint, binding_dict, ctx);
}

// The class of the class record `s`, without its scope indices and written for the hint
// scope, appended to `parts` unless already there.  0, -1 on failure.
int AppendClassPart(Self* self, Single* s, PyObject* hint_scope, PyObject* ctx, PyObject* parts) {
  Ref expr(s->vtab->GetClassAsScopedExpr(s));
  if (!expr) return -1;
  if (expr.get() == Py_None) return 0;
  symrec::CFullyScopedName* e = sharedlayouts::gBound.fully_scoped_name.Checked(expr.get(),
                                                                               "name");
  if (!e) return -1;
  Ref plain(gBound.RemoveAllScopeIndicies(e->name, nullptr));
  if (!plain) return -1;
  const int same = PyObject_RichCompareBool(plain.get(), e->name, Py_EQ);
  if (same < 0) return -1;
  if (!same) {
    expr.reset(Obj(e->vtab->ReplaceName(e, plain.get())));
    if (!expr) return -1;
  }
  Ref text(PrefixedText(self, expr.get(), hint_scope, ctx));
  if (!text) return -1;
  const int known = PySequence_Contains(parts, text.get());
  if (known != 0) return known < 0 ? -1 : 0;
  return PyList_Append(parts, text.get());
}

// The details of typing's Literal form when the class record `s` is one (a Literal type,
// such as a tuple display's element), else None; null on failure.
PyObject* LiteralFormOf(Self* self, Single* s, PyObject* ctx) {
  Ref expr(s->vtab->GetClassAsScopedExpr(s));
  if (!expr) return nullptr;
  if (expr.get() == Py_None) Py_RETURN_NONE;
  symrec::CFullyScopedName* e = sharedlayouts::gBound.fully_scoped_name.Checked(expr.get(),
                                                                               "name");
  PyObject* prefix = extkit::InternedName<"Literal|">();
  if (!e || !prefix) return nullptr;
  const Py_ssize_t named = PyUnicode_Tailmatch(e->name, prefix, 0, PY_SSIZE_T_MAX, -1);
  if (named <= 0) return named < 0 ? nullptr : Py_NewRef(Py_None);
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetDetails");
  if (!store) return nullptr;
  Ref hold_store = Ref::borrow(self->_fDetailsStore);
  Ref found(StoreTable(store)->GetDetails(store, reinterpret_cast<PyObject*>(s), ctx));
  if (!found) return nullptr;
  if (!deduceddetails::gShared.special_form.IsInstance(found.get())) Py_RETURN_NONE;
  auto* form = reinterpret_cast<deduceddetails::CSpecialFormDetails*>(found.get());
  const bool literal = IsTextOf(form->fSpecialFormName, "Literal") &&
                       form->fTypeOfDetailsList != Py_None;
  return literal ? found.release() : Py_NewRef(Py_None);
}

// The union of the classes among the types, each without its scope indices and written
// for the hint scope; None when there is no class.  A Literal type gives the classes of
// its values, as a literal argument binds its own class, not its value.
PyObject* BindingToOwnClasses(Self* self, PyObject* types_of_value, PyObject* hint_scope,
                              PyObject* ctx) {
  Ref it(PyObject_GetIter(types_of_value));
  if (!it) return nullptr;
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Single* s = CheckedSingle(item.get(), "IsClass");
    if (!s) return nullptr;
    const int is_class = s->vtab->IsClass(s, nullptr);
    if (is_class < 0) return nullptr;
    if (!is_class) continue;
    Ref form(LiteralFormOf(self, s, ctx));
    if (!form) return nullptr;
    if (form.get() == Py_None) {
      if (AppendClassPart(self, s, hint_scope, ctx, parts.get()) < 0) return nullptr;
      continue;
    }
    Ref types(PySequence_Fast(
        reinterpret_cast<deduceddetails::CSpecialFormDetails*>(form.get())->fTypeOfDetailsList,
        "fTypeOfDetailsList must be a list"));
    if (!types) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(types.get()); ++i) {
      deduceddetails::CDeducedDetails* d = deduceddetails::gShared.details.Checked(
          PySequence_Fast_GET_ITEM(types.get(), i), "fPrimarySingle");
      if (!d) return nullptr;
      Ref primary = Ref::borrow(d->fPrimarySingle);
      if (primary.get() == Py_None) continue;
      Single* p = CheckedSingle(primary.get(), "GetClassAsScopedExpr");
      if (!p || AppendClassPart(self, p, hint_scope, ctx, parts.get()) < 0) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(parts.get()) == 0) Py_RETURN_NONE;
  Ref bar(PyUnicode_FromString("|"));
  Ref joined(bar ? PyUnicode_Join(bar.get(), parts.get()) : nullptr);
  return joined ? ExprInScope(hint_scope, joined.get()) : nullptr;
}

// The first constraint the types fit, written for the hint scope; None when they fit
// none (the remaining constraints are not tried past one that names a type variable).
PyObject* BindingToConstraint(Self* self, PyObject* types_of_value, PyObject* constraints,
                              PyObject* decl_scope, PyObject* hint_scope, PyObject* binding_dict,
                              PyObject* ctx) {
  Ref items(PySequence_Fast(constraints, "constraint_list must be a list or tuple"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    Ref text = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    Ref term(ExprInScope(decl_scope, text.get()));
    if (!term) return nullptr;
    Ref hint(HintWithoutTypeVars(self, term.get(), ctx));
    if (!hint) return nullptr;
    const int late = OutOfTimeOf(ctx);
    if (late != 0) return late < 0 ? nullptr : Py_NewRef(Py_None);
    if (hint.get() == Py_None) Py_RETURN_NONE;
    const int fits = Table(self)->IsTypesOfCompatible(self, types_of_value, hint.get(),
                                                      binding_dict, ctx);
    if (fits < 0) return nullptr;
    if (!fits) continue;
    Ref prefixed(PrefixedText(self, term.get(), hint_scope, ctx));
    return prefixed ? ExprInScope(hint_scope, prefixed.get()) : nullptr;
  }
  Py_RETURN_NONE;
}

// An existing binding is kept when the value fits it and never widened; then the
// constraints, in order; then the bound, which only admits the value's own classes.
PyObject* Support_FindCompatibleTypeVarBinding(Self* self, PyObject* types_of_value,
                                               PyObject* type_var_info, PyObject* binding_dict,
                                               PyObject* ctx) {
  Ref term(PyObject_GetAttrString(type_var_info, "term"));
  if (!term) return nullptr;
  symrec::CFullyScopedName* t = sharedlayouts::gBound.fully_scoped_name.Checked(term.get(),
                                                                               "name");
  if (!t) return nullptr;
  Ref hint_scope = Ref::borrow(t->scope);
  PyObject* bindings = BindingsOf(binding_dict);
  if (!bindings) return nullptr;
  Ref hold_bindings = Ref::borrow(bindings);
  PyObject* existing = nullptr;
  if (PyDict_GetItemRef(bindings, t->name, &existing) < 0) return nullptr;
  Ref bound(existing);
  if (bound && bound.get() != Py_None) {
    Ref hint(HintWithoutTypeVars(self, bound.get(), ctx));
    if (!hint) return nullptr;
    const int fits = FitsMadeHint(self, types_of_value, hint.get(), binding_dict, ctx);
    if (fits < 0) return nullptr;
    return fits ? bound.release() : Py_NewRef(Py_None);
  }
  Ref single(PyObject_GetAttrString(type_var_info, "single"));
  Ref constraints(single ? PyObject_GetAttrString(type_var_info, "constraint_list") : nullptr);
  Ref upper(constraints ? PyObject_GetAttrString(type_var_info, "upper_bound") : nullptr);
  if (!upper) return nullptr;
  if (constraints.get() != Py_None || upper.get() != Py_None) {
    Single* decl = CheckedSingle(single.get(), "scope");
    if (!decl) return nullptr;
    Ref decl_scope = Ref::borrow(decl->scope);
    if (constraints.get() != Py_None) {
      return BindingToConstraint(self, types_of_value, constraints.get(), decl_scope.get(),
                                 hint_scope.get(), binding_dict, ctx);
    }
    Ref hint(DeclaredHint(self, decl_scope.get(), upper.get(), ctx));
    if (!hint) return nullptr;
    if (hint.get() == Py_None) Py_RETURN_NONE;
    const int fits = FitsMadeHint(self, types_of_value, hint.get(), binding_dict, ctx);
    if (fits <= 0) return fits < 0 ? nullptr : Py_NewRef(Py_None);
  }
  return BindingToOwnClasses(self, types_of_value, hint_scope.get(), ctx);
}

int Support_IsCompatible(Self* self, PyObject* val_resolved, PyObject* hint_info,
                         PyObject* binding_dict, PyObject* ctx) {
  deducetyping::CTypingGenericSupport* typing = TypingOf(self, "GetTypeOfResolved");
  if (!typing) return -2;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  Ref types(TypingTable(typing)->GetTypeOfResolved(typing, val_resolved, ctx, nullptr));
  if (!types) return -2;
  return Table(self)->IsTypesOfCompatible(self, types.get(), hint_info, binding_dict, ctx);
}

// The details of the value's types from the store, or from `memo` (an argument's entry
// of the match data, [types] or [types, details]), which keeps them once fetched.
PyObject* DetailsOfTypes(Self* self, PyObject* types_of_value, PyObject* memo, PyObject* ctx) {
  if (memo && PyList_GET_SIZE(memo) == 2) return Py_NewRef(PyList_GET_ITEM(memo, 1));
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetDetailsSet");
  if (!store) return nullptr;
  Ref hold_store = Ref::borrow(self->_fDetailsStore);
  Ref details(StoreTable(store)->GetDetailsSet(store, types_of_value, ctx));
  if (!details || (memo && PyList_Append(memo, details.get()) < 0)) return nullptr;
  return details.release();
}

// A type-variable hint binds before any deadline is read; any other hint is compared
// with the value's details until one fits, none once the context is out of time.
// `memo`, when given, holds the details of an argument's types across its overloads.
int TypesFitHint(Self* self, PyObject* types_of_value, PyObject* hint_info,
                 PyObject* binding_dict, PyObject* ctx, PyObject* memo) {
  _CHintInfo* hint = HintOf(hint_info, "term");
  if (!hint) return -2;
  Ref hold_hint = Ref::borrow(hint_info);
  Ref term = Ref::borrow(hint->term);
  Ref resolved = Ref::borrow(hint->resolved);
  deducetyping::CTypingGenericSupport* typing = TypingOf(self, "GetTypeVarInfo");
  if (!typing) return -2;
  Ref hold_typing = Ref::borrow(self->_fTypingSupportImpl);
  Ref info(TypingTable(typing)->GetTypeVarInfo(typing, term.get(), resolved.get(), ctx));
  if (!info) return -2;
  if (info.get() != Py_None) {
    Ref binding(Table(self)->_FindCompatibleTypeVarBinding(self, types_of_value, info.get(),
                                                           binding_dict, ctx));
    if (!binding) return -2;
    if (binding.get() == Py_None) return 0;
    symrec::CFullyScopedName* t = sharedlayouts::gBound.fully_scoped_name.Checked(term.get(),
                                                                                 "name");
    if (!t) return -2;
    PyObject* bindings = BindingsOf(binding_dict);
    if (!bindings) return -2;
    return PyDict_SetItem(bindings, t->name, binding.get()) < 0 ? -2 : 1;
  }
  Ref details(DetailsOfTypes(self, types_of_value, memo, ctx));
  if (!details) return -2;
  const int late = OutOfTimeOf(ctx);
  if (late != 0) return late < 0 ? -2 : 0;
  if (details.get() == Py_None) return 0;
  extkit::Members members(details.get());
  if (!members.Ok()) return -2;
  while (Ref each = members.Next()) {
    const int fits = Table(self)->_IsDetailsCompatible(self, each.get(), hint_info, binding_dict,
                                                       ctx);
    if (fits != 0) return fits < 0 ? -2 : 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

int Support_IsTypesOfCompatible(Self* self, PyObject* types_of_value, PyObject* hint_info,
                                PyObject* binding_dict, PyObject* ctx) {
  return TypesFitHint(self, types_of_value, hint_info, binding_dict, ctx, nullptr);
}

// The value against each details object of `set`, the hint's details set, bases not
// considered: a special form's answer, or the same class without subscripts, when
// either side has none or their subscripts fit.
int LeafFitsDetailsSet(Self* self, PyObject* val_details, PyObject* set, PyObject* hint_info,
                       PyObject* typevar_binding_dict, PyObject* ctx) {
  extkit::Members members(set);
  if (!members.Ok()) return -2;
  Ref value_scope;  // read at the first comparison
  using DD = deduceddetails::CDeducedDetails;
  // While each member met was a plain class details of a scope plainly unequal to the
  // value's (no code run), the set cannot have changed: the walk ends at its last member.
  bool quiet = IsPlainClassDetails(val_details);
  while (Ref d = members.Next(quiet)) {
    if (quiet && IsPlainClassDetails(d.get()) &&
        symrec::PlainlyUnequalScopes(AsDetails(val_details)->fNoSubscriptsDefinedScope,
                                     AsDetails(d.get())->fNoSubscriptsDefinedScope)) {
      continue;
    }
    quiet = false;
    if (!IsPlainClassDetails(d.get()) &&
        deduceddetails::gShared.special_form.IsInstance(d.get())) {
      Ref answer(Table(self)->_IsLeafDetailsCompatibleWithSpecialForm(
          self, val_details, d.get(), hint_info, typevar_binding_dict, ctx));
      if (!answer) return -2;
      if (answer.get() == Py_True) return 1;
    }
    if (!value_scope) {
      value_scope.reset(
          DetailsField(val_details, &DD::fNoSubscriptsDefinedScope, "fNoSubscriptsDefinedScope"));
      if (!value_scope) return -2;
    }
    Ref hint_scope(DetailsField(d.get(), &DD::fNoSubscriptsDefinedScope,
                                "fNoSubscriptsDefinedScope"));
    if (!hint_scope) return -2;
    const int same = symrec::ScopesEqual(value_scope.get(), hint_scope.get());
    if (same < 0) return -2;
    if (!same) continue;
    Ref hint_subscripts(DetailsField(d.get(), &DD::fSubscripts, "fSubscripts"));
    Ref value_subscripts(hint_subscripts
                             ? DetailsField(val_details, &DD::fSubscripts, "fSubscripts")
                             : nullptr);
    if (!value_subscripts) return -2;
    if (hint_subscripts.get() == Py_None || value_subscripts.get() == Py_None) return 1;
    const int fits = Table(self)->_AreNonNoneSubscriptsCompatible(self, val_details, d.get(),
                                                                  typevar_binding_dict, ctx);
    if (fits != 0) return fits < 0 ? -2 : 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

int Support_IsLeafDetailsCompatible(Self* self, PyObject* val_details, PyObject* hint_info,
                                    PyObject* typevar_binding_dict, PyObject* ctx) {
  if (typevar_binding_dict != Py_None && !BindingsOf(typevar_binding_dict)) return -2;
  _CHintInfo* hint = HintOf(hint_info, "GetDetailsSet");
  if (!hint) return -2;
  Ref hold_hint = Ref::borrow(hint_info);
  Ref hold_value = Ref::borrow(val_details);
  Ref store = Ref::borrow(self->_fDetailsStore);
  Ref set(hint->vtab->GetDetailsSet(hint, store.get(), ctx));
  if (!set) return -2;
  if (set.get() == Py_None) return 0;
  return LeafFitsDetailsSet(self, val_details, set.get(), hint_info, typevar_binding_dict, ctx);
}

// The whole test: the value itself, then for a Literal form the type of each of its
// values (bases included), then each of all its bases as a leaf, the deadline read
// after each base that did not fit.
int Support_IsDetailsCompatible(Self* self, PyObject* value_details, PyObject* hint_info,
                                PyObject* binding_dict, PyObject* ctx) {
  const int leaf = Table(self)->_IsLeafDetailsCompatible(self, value_details, hint_info,
                                                         binding_dict, ctx);
  if (leaf != 0) return leaf < 0 ? -2 : 1;
  Ref hold = Ref::borrow(value_details);
  if (deduceddetails::gShared.special_form.IsInstance(value_details)) {
    auto* form = reinterpret_cast<deduceddetails::CSpecialFormDetails*>(value_details);
    Ref types = Ref::borrow(form->fTypeOfDetailsList);
    if (IsTextOf(form->fSpecialFormName, "Literal") && types.get() != Py_None) {
      Ref items(PySequence_Fast(types.get(), "fTypeOfDetailsList must be a list"));
      if (!items) return -2;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Ref entry = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
        const int fits =
            Table(self)->_IsDetailsCompatible(self, entry.get(), hint_info, binding_dict, ctx);
        if (fits != 0) return fits < 0 ? -2 : 1;
      }
    }
  }
  if (!deduceddetails::gShared.class_details.IsInstance(value_details)) return 0;
  Ref bases = Ref::borrow(
      reinterpret_cast<deduceddetails::CClassDetails*>(value_details)->fAllBaseDetailsList);
  Ref items(PySequence_Fast(bases.get(), "fAllBaseDetailsList must be a list"));
  if (!items) return -2;
  // The hint keeps its details set once the store gave one: each base is then compared
  // with it as the leaf test would, without asking the hint again.
  auto* hint = reinterpret_cast<_CHintInfo*>(hint_info);
  Ref set = Ref::borrow(hint->details_set != Py_None ? hint->details_set : nullptr);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    Ref base = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    const int fits =
        set ? LeafFitsDetailsSet(self, base.get(), set.get(), hint_info, binding_dict, ctx)
            : Table(self)->_IsLeafDetailsCompatible(self, base.get(), hint_info, binding_dict,
                                                    ctx);
    if (fits != 0) return fits < 0 ? -2 : 1;
    const int late = OutOfTimeOf(ctx);
    if (late != 0) return late < 0 ? -2 : 0;
  }
  return 0;
}

// Any accepts every value, a Literal form the Literal values sharing one of its values;
// other forms give no answer.
PyObject* Support_IsLeafDetailsCompatibleWithSpecialForm(Self*, PyObject* val_details,
                                                         PyObject* sp_form_details, PyObject*,
                                                         PyObject*, PyObject*) {
  deduceddetails::CSpecialFormDetails* form =
      deduceddetails::gShared.special_form.Checked(sp_form_details, "fSpecialFormName");
  if (!form) return nullptr;
  if (IsTextOf(form->fSpecialFormName, "Any")) Py_RETURN_TRUE;
  if (!IsTextOf(form->fSpecialFormName, "Literal")) Py_RETURN_NONE;
  Ref hold = Ref::borrow(sp_form_details);
  const int shared = reinterpret_cast<const deduceddetails::CSpecialFormDetails_vtab*>(
                         form->base.base.vtab)
                         ->ContainsLiteralValueFromTypeOfValue(form, val_details);
  if (shared < 0) return nullptr;
  return PyBool_FromLong(shared);
}

// The sub-term list of a details object's defined scope (None without subscripts).
PyObject* SubTermsOf(PyObject* details) {
  using DD = deduceddetails::CDeducedDetails;
  Ref scope(DetailsField(details, &DD::fDefinedScope, "fDefinedScope"));
  if (!scope) return nullptr;
  symrec::CScope* sc = symrec::gShared.scope.Checked(scope.get(), "LeafSubTermList");
  return sc ? sc->vtab->LeafSubTermList(sc) : nullptr;
}

// The list `given`, or when it is None the sub-term list of `details`.
PyObject* SubTermsGiven(PyObject* given, PyObject* details) {
  return given != Py_None ? Py_NewRef(given) : SubTermsOf(details);
}

// The terms of a sub-term list, or null with the error of taking the length of
// anything else.
PyObject* TermsOf(PyObject* sub_terms) {
  if (PyList_Check(sub_terms)) return sub_terms;
  if (sub_terms == Py_None) {
    extkit::RaiseNoneHasNoLen();
  } else {
    extkit::RaiseExpected("list", sub_terms);
  }
  return nullptr;
}

// 1 when the term's name is "...", 0 when not, -2 on failure.
int IsEllipsisTerm(PyObject* term) {
  if (sharedlayouts::gBound.fully_scoped_name.IsInstance(term)) {
    return IsTextOf(reinterpret_cast<symrec::CFullyScopedName*>(term)->name, "...");
  }
  Ref name(PyObject_GetAttrString(term, "name"));
  return name ? IsTextOf(name.get(), "...") : -2;
}

int Support_IsArbitraryLengthTupleSubTermList(Self*, PyObject* sub_term_list) {
  PyObject* terms = TermsOf(sub_term_list);
  if (!terms) return -2;
  if (PyList_GET_SIZE(terms) != 2) return 0;
  Ref second = Ref::borrow(PyList_GET_ITEM(terms, 1));
  return IsEllipsisTerm(second.get());
}

// Whether `scope` is the builtins module's class tuple, whatever its subscripts.
int IsBuiltinTupleScope(Self* self, PyObject* scope) {
  placememo::CPlaceMemo* memo = LocCacheOf(self, "IsBuiltinScope");
  if (!memo) return -2;
  Ref hold = Ref::borrow(self->_fLocCache);
  PyObject* tuple_name = extkit::InternedName<"tuple">();
  if (!tuple_name) return -2;
  const int builtin = placememo::MethodsOf(memo)->IsBuiltinScope(memo, scope, tuple_name);
  return builtin < 0 ? -2 : builtin;
}

int Support_IsArbitraryLengthTuple(Self* self, PyObject* details) {
  using DD = deduceddetails::CDeducedDetails;
  Ref scope(DetailsField(details, &DD::fDefinedScope, "fDefinedScope"));
  if (!scope) return -2;
  const int is_tuple = IsBuiltinTupleScope(self, scope.get());
  if (is_tuple <= 0) return is_tuple;
  Ref subscripts(DetailsField(details, &DD::fSubscripts, "fSubscripts"));
  if (!subscripts) return -2;
  if (!PyUnicode_Check(subscripts.get())) return 0;
  Ref tail(PyUnicode_FromString("...]"));
  if (!tail) return -2;
  const Py_ssize_t ends = PyUnicode_Tailmatch(subscripts.get(), tail.get(), 0, PY_SSIZE_T_MAX, 1);
  return ends < 0 ? -2 : ends > 0;
}

// One term pair: the value term resolved (its types; nothing when it resolves to
// nothing) against the hint of the parameter term, type variables allowed.
PyObject* ResolvedTerm(Self* self, PyObject* term, PyObject* ctx) {
  Ref resolved(ResolvedByEngine(self, term, ctx));
  if (!resolved || resolved.get() != Py_None) return resolved.release();
  return Py_NewRef(*sharedlayouts::gSymrec.kEmptyFrozenSet);
}

PyObject* TermHint(Self* self, PyObject* term, PyObject* ctx) {
  return Table(self)->_CreateHintInfo(self, term, 1, ctx);
}

// 1 when both lists are arbitrary-length lists, 0 (a debug check failing first) when
// either is not, -2 on failure.
int BothArbitraryLength(Self* self, PyObject* val_terms, PyObject* hint_terms) {
  for (PyObject* terms : {val_terms, hint_terms}) {
    const int ok = Support_IsArbitraryLengthTupleSubTermList(self, terms);
    if (ok < 0) return -2;
    if (!ok) return extkit::DebugCheck(false) ? 0 : -2;
  }
  return 1;
}

int Support_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple(
    Self* self, PyObject* val_details, PyObject* to_match_with, PyObject* binding_dict,
    PyObject* ctx, const SubTermListsArgs* opt) {
  SubTermListsArgs lists;
  if (opt) lists = *opt;
  Ref val_terms(SubTermsGiven(extkit::OptGiven(opt, 0) ? lists.val_sub_list : Py_None,
                              val_details));
  if (!val_terms) return -2;
  Ref hint_terms(SubTermsGiven(extkit::OptGiven(opt, 1) ? lists.to_match_sub_list : Py_None,
                               to_match_with));
  if (!hint_terms) return -2;
  const int both = BothArbitraryLength(self, val_terms.get(), hint_terms.get());
  if (both <= 0) return both;
  Ref x = Ref::borrow(PyList_GET_ITEM(val_terms.get(), 0));
  Ref y = Ref::borrow(PyList_GET_ITEM(hint_terms.get(), 0));
  const int same = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
  if (same != 0) return same < 0 ? -2 : 1;
  Ref hint(TermHint(self, y.get(), ctx));
  if (!hint) return -2;
  Ref resolved(ResolvedTerm(self, x.get(), ctx));
  if (!resolved) return -2;
  return Table(self)->IsTypesOfCompatible(self, resolved.get(), hint.get(), binding_dict, ctx);
}

// The arbitrary-length rules with one side tuple[E, ...] (the value's when
// `value_arbitrary`, else the parameter's) and the other of fixed length: E against each
// term of the other side that is not E itself, on a working copy of the bindings; E is
// resolved once as the value's element, or its hint made once as the parameter's.  Both
// sides arbitrary-length go to the test of two such tuples.  A list not given is
// derived from its details (the parameter's too, which its only caller always gives).
int OneSideArbitraryLength(Self* self, PyObject* val_details, PyObject* to_match_with,
                           PyObject* binding_dict, PyObject* ctx, const SubTermListsArgs* opt,
                           bool value_arbitrary) {
  SubTermListsArgs lists;
  if (opt) lists = *opt;
  Ref terms[2];  // the value's, the parameter's
  PyObject* given[2] = {extkit::OptGiven(opt, 0) ? lists.val_sub_list : Py_None,
                        extkit::OptGiven(opt, 1) ? lists.to_match_sub_list : Py_None};
  PyObject* details[2] = {val_details, to_match_with};
  const int arbitrary_side = value_arbitrary ? 0 : 1;
  for (int side : {arbitrary_side, 1 - arbitrary_side}) {
    terms[side].reset(SubTermsGiven(given[side], details[side]));
    if (!terms[side]) return -2;
    const int arbitrary = Support_IsArbitraryLengthTupleSubTermList(self, terms[side].get());
    if (arbitrary < 0) return -2;
    if (side == arbitrary_side && !arbitrary) return extkit::DebugCheck(false) ? 0 : -2;
    if (side != arbitrary_side && arbitrary) {
      SubTermListsArgs both;
      both.n = 2;
      both.val_sub_list = terms[0].get();
      both.to_match_sub_list = terms[1].get();
      return Table(self)->_IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple(
          self, val_details, to_match_with, binding_dict, ctx, &both);
    }
  }
  Ref element = Ref::borrow(PyList_GET_ITEM(terms[arbitrary_side].get(), 0));
  PyObject* others = terms[1 - arbitrary_side].get();
  Ref copy(WorkingCopy(binding_dict));
  if (!copy) return -2;
  Ref element_side;  // the element resolved, or its hint: made at the first term needing it
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others); ++i) {
    Ref term = Ref::borrow(PyList_GET_ITEM(others, i));
    const int same = PyObject_RichCompareBool(term.get(), element.get(), Py_EQ);
    if (same < 0) return -2;
    if (same) continue;
    if (!element_side) {
      element_side.reset(value_arbitrary ? ResolvedTerm(self, element.get(), ctx)
                                         : TermHint(self, element.get(), ctx));
      if (!element_side) return -2;
    }
    Ref term_side(value_arbitrary ? TermHint(self, term.get(), ctx)
                                  : ResolvedTerm(self, term.get(), ctx));
    if (!term_side) return -2;
    PyObject* resolved = value_arbitrary ? element_side.get() : term_side.get();
    PyObject* hint = value_arbitrary ? term_side.get() : element_side.get();
    const int fits = Table(self)->IsTypesOfCompatible(self, resolved, hint, copy.get(), ctx);
    if (fits <= 0) return fits < 0 ? -2 : 0;
  }
  return CommitBindings(binding_dict, copy.get());
}

// The value tuple[X, ...] against a tuple parameter.
int Support_IsArbitraryLengthTupleValueCompatible(Self* self, PyObject* val_details,
                                                  PyObject* to_match_with, PyObject* binding_dict,
                                                  PyObject* ctx, const SubTermListsArgs* opt) {
  return OneSideArbitraryLength(self, val_details, to_match_with, binding_dict, ctx, opt, true);
}

// A fixed-length value tuple against the parameter tuple[Y, ...].
int Support_IsCompatibleWithArbitraryLengthTuple(Self* self, PyObject* val_details,
                                                 PyObject* to_match_with, PyObject* binding_dict,
                                                 PyObject* ctx, const SubTermListsArgs* opt) {
  return OneSideArbitraryLength(self, val_details, to_match_with, binding_dict, ctx, opt, false);
}

// Equal texts fit at once; a parameter of the builtin tuple takes the arbitrary-length
// rules; otherwise term by term, as many on each side, on a working copy of the
// bindings.
int Support_AreNonNoneSubscriptsCompatible(Self* self, PyObject* val_details,
                                           PyObject* to_match_with, PyObject* binding_dict,
                                           PyObject* ctx) {
  using DD = deduceddetails::CDeducedDetails;
  Ref val_subscripts(DetailsField(val_details, &DD::fSubscripts, "fSubscripts"));
  if (!val_subscripts) return -2;
  Ref hint_subscripts(DetailsField(to_match_with, &DD::fSubscripts, "fSubscripts"));
  if (!hint_subscripts) return -2;
  if (val_subscripts.get() == Py_None || hint_subscripts.get() == Py_None) {
    PyErr_Format(PyExc_ValueError,
                 "Both subcripts must be non-None: val_details.fSubscripts=%R, "
                 "to_match_with.fSubscripts=%R",
                 val_subscripts.get(), hint_subscripts.get());
    return -2;
  }
  const int equal = PyObject_RichCompareBool(val_subscripts.get(), hint_subscripts.get(), Py_EQ);
  if (equal != 0) return equal < 0 ? -2 : 1;
  Ref hint_terms(SubTermsOf(to_match_with));
  if (!hint_terms) return -2;
  Ref val_terms(SubTermsOf(val_details));
  if (!val_terms) return -2;
  Ref hint_scope(DetailsField(to_match_with, &DD::fDefinedScope, "fDefinedScope"));
  if (!hint_scope) return -2;
  const int is_tuple = IsBuiltinTupleScope(self, hint_scope.get());
  if (is_tuple < 0) return -2;
  if (is_tuple) {
    SubTermListsArgs both;
    both.n = 2;
    both.val_sub_list = val_terms.get();
    both.to_match_sub_list = hint_terms.get();
    const int val_arbitrary = Support_IsArbitraryLengthTupleSubTermList(self, val_terms.get());
    if (val_arbitrary < 0) return -2;
    if (val_arbitrary) {
      return Table(self)->_IsArbitraryLengthTupleValueCompatible(self, val_details, to_match_with,
                                                                  binding_dict, ctx, &both);
    }
    const int hint_arbitrary = Support_IsArbitraryLengthTupleSubTermList(self, hint_terms.get());
    if (hint_arbitrary < 0) return -2;
    if (hint_arbitrary) {
      return Table(self)->_IsCompatibleWithArbitraryLengthTuple(self, val_details, to_match_with,
                                                                 binding_dict, ctx, &both);
    }
  }
  PyObject* hints = TermsOf(hint_terms.get());
  PyObject* values = hints ? TermsOf(val_terms.get()) : nullptr;
  if (!values) return -2;
  if (PyList_GET_SIZE(hints) != PyList_GET_SIZE(values)) return 0;
  Ref copy(WorkingCopy(binding_dict));
  if (!copy) return -2;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hints) && i < PyList_GET_SIZE(values); ++i) {
    Ref hint_term = Ref::borrow(PyList_GET_ITEM(hints, i));
    Ref val_term = Ref::borrow(PyList_GET_ITEM(values, i));
    const int same = PyObject_RichCompareBool(hint_term.get(), val_term.get(), Py_EQ);
    if (same < 0) return -2;
    if (same) continue;
    Ref hint(TermHint(self, hint_term.get(), ctx));
    if (!hint) return -2;
    Ref resolved(ResolvedTerm(self, val_term.get(), ctx));
    if (!resolved) return -2;
    const int fits = Table(self)->IsTypesOfCompatible(self, resolved.get(), hint.get(),
                                                      copy.get(), ctx);
    if (fits <= 0) return fits < 0 ? -2 : 0;
  }
  return CommitBindings(binding_dict, copy.get());
}

// Matching an invocation against overload groups: the count and slice filters, each
// argument tested against its parameter, the loose and strict choices, and the chosen
// defs specialized by what the arguments bind.

// `o` as one of the module's data objects of `type`, or null with the error of reading
// `attr` through it.
template <class T>
T* DataOf(PyObject* o, PyTypeObject* type, const char* attr, const char* type_name) {
  if (Py_IS_TYPE(o, type)) return reinterpret_cast<T*>(o);
  extkit::RaiseNoneAttributeOrExpected(o, attr, type_name);
  return nullptr;
}

_COverload* OverloadOf(PyObject* o, const char* attr) {
  return DataOf<_COverload>(o, &gOverloadType, attr, "_COverload");
}

MatchData* MatchDataOf(PyObject* o, const char* attr) {
  return DataOf<MatchData>(o, &gMatchDataType, attr, "_CCallableMatchData");
}

PerOverload* PerOverloadOf(PyObject* o, const char* attr) {
  return DataOf<PerOverload>(o, &gPerOverloadType, attr, "_CPerOverloadMatchData");
}

// The value the typing support's IsCompatible gives: 1 or 0, -2 with an exception set.
int ValueFitsHint(Self* self, PyObject* val_resolved, PyObject* hint_info, PyObject* bindings,
                  PyObject* ctx) {
  return Table(self)->IsCompatible(self, val_resolved, hint_info, bindings, ctx);
}

// GetDetails of the overload's def.  The built-in store finds the details of a def
// under its defined scope; the overload keeps that scope with the def it was read
// from, so that each invocation neither decodes the def's name from its bytes nor
// looks the scope up again.
PyObject* DetailsOfOverloadDef(deduceddetails::CDetailsStore* store, _COverload* o,
                               PyObject* ctx) {
  PyObject* def = o->def_single;
  if (!Py_IS_TYPE(Obj(store), deduceddetails::gShared.store_impl.type) ||
      !gBound.single.IsInstance(def) || !symrec::IsDefKind(AsSingle(def)->kind)) {
    return StoreTable(store)->GetDetails(store, def, ctx);
  }
  Ref hold_def = Ref::borrow(def);
  PyObject* memo = o->def_scope_memo;
  Ref scope;
  if (PyTuple_CheckExact(memo) && PyTuple_GET_ITEM(memo, 0) == def) {
    scope = Ref::borrow(PyTuple_GET_ITEM(memo, 1));
  } else {
    Single* s = AsSingle(def);
    scope.reset(s->vtab->GetDefinedScope(s));
    if (!scope) return nullptr;
    Ref entry(PyTuple_Pack(2, def, scope.get()));
    if (!entry) return nullptr;
    extkit::SetField(o->def_scope_memo, entry.get());
  }
  if (scope.get() == Py_None) Py_RETURN_NONE;
  auto* impl = reinterpret_cast<deduceddetails::_CDetailsStoreImpl*>(store);
  return reinterpret_cast<const deduceddetails::_CDetailsStoreImpl_vtab*>(store->base.vtab)
      ->_GetDetailsForScope(impl, scope.get(), ctx, AsSingle(def)->kind);
}

// The def's own type-variable substitutions for its file, and the binding of the type
// variables in its bound self parameter's hint.  The self binding goes into a copy:
// the details' dictionary is their cached one, and a binding written there would hold
// for every later reader of the def.
PyObject* Support_GetBaseTypeVarSubstitutionDict(Self* self, PyObject* overload, PyObject* ctx) {
  _COverload* o = OverloadOf(overload, "def_single");
  if (!o) return nullptr;
  Ref hold_overload = Ref::borrow(overload);
  deduceddetails::CDetailsStore* store = StoreOf(self, "GetDetails");
  if (!store) return nullptr;
  Ref hold_store = Ref::borrow(self->_fDetailsStore);
  Ref found(DetailsOfOverloadDef(store, o, ctx));
  if (!found) return nullptr;
  if (!deduceddetails::gShared.with_self_var.IsInstance(found.get())) return PyDict_New();
  Single* def = gBound.single.Checked(o->def_single, "loc");
  if (!def) return nullptr;
  auto* details = reinterpret_cast<deduceddetails::CDeducedDetails*>(found.get());
  Ref base(details->vtab->GetTypeVarSubstitionDict(details, def->loc, Py_None, nullptr));
  if (!base) return nullptr;
  if (o->bound_self_arg == Py_None) return base.release();
  Ref self_arg = Ref::borrow(o->bound_self_arg);
  ArgDataView view;
  if (!ReadArgData(self_arg.get(), "type_hint", &view)) return nullptr;
  _CHintInfo* hint = view.hint_info;
  if (!hint || hint->typevar_names == Py_None) return base.release();
  Ref hold_hint = Ref::borrow(Obj(hint));
  auto* with_self = reinterpret_cast<deduceddetails::CDetailsWithSelfVar*>(found.get());
  deduceddetails::NondefaultOnlyArgs defaults;
  Ref value(reinterpret_cast<const deduceddetails::CDetailsWithSelfVar_vtab*>(details->vtab)
                ->GetSelfTypeVarValue(with_self, &defaults));
  if (!value) return nullptr;
  if (value.get() == Py_None) return base.release();
  if (!extkit::CheckExpected(PyDict_Check(base.get()), "dict", base.get())) return nullptr;
  Ref bindings(PyDict_Copy(base.get()));
  if (!bindings) return nullptr;
  Ref names = Ref::borrow(hint->typevar_names);
  const Py_ssize_t count = PyObject_Length(names.get());
  if (count < 0) return nullptr;
  if (count == 1) {
    Ref name(PySequence_GetItem(names.get(), 0));
    if (!name) return nullptr;
    const int bare = PyUnicode_Check(view.arg_info->type_hint) && PyUnicode_Check(name.get()) &&
                     PyUnicode_Compare(view.arg_info->type_hint, name.get()) == 0;
    if (bare) {
      if (PyDict_SetItem(bindings.get(), name.get(), value.get()) < 0) return nullptr;
      return bindings.release();
    }
  }
  symrec::CFullyScopedName* term =
      sharedlayouts::gBound.fully_scoped_name.Checked(value.get(), "ReplaceTypeHint");
  if (!term) return nullptr;
  Ref as_hint(Obj(term->vtab->ReplaceTypeHint(term, 1)));
  if (!as_hint) return nullptr;
  Ref resolved(ResolvedByEngine(self, as_hint.get(), ctx));
  if (!resolved) return nullptr;
  if (ValueFitsHint(self, resolved.get(), Obj(hint), bindings.get(), ctx) < 0) return nullptr;
  return bindings.release();
}

// The code one argument adds to its overload, by `code`.
int AddCode(PerOverload* per, Py_ssize_t code, PyObject* overload_arg, PyObject* invoke_arg) {
  return per->vtab->AddArgMatchCode(per, code, overload_arg, invoke_arg);
}

// Whether an overload's * or ** parameter can take an argument no named parameter
// took: a positional one for *, a keyword (or **-unpacked) one for **.  Those
// parameters carry no record to test the argument against.
int StarParameterTakes(PerOverload* per, PyObject* invoke_arg) {
  if (invoke_arg == Py_None) return 0;
  _COverload* o = OverloadOf(per->overload, "has_varargs_arg");
  if (!o) return -1;
  CArgTextInfo* arg = ArgTextOf(invoke_arg, "name");
  if (!arg) return -1;
  const bool unpacked_mapping =
      PyUnicode_Check(arg->prefix) && PyUnicode_CompareWithASCIIString(arg->prefix, "**") == 0;
  const bool keyword = arg->name != Py_None || unpacked_mapping;
  return keyword ? o->has_kw_arg != 0 : o->has_varargs_arg != 0;
}

int Support_VisitArgDuringMatch(Self* self, PyObject* per_overload_data, PyObject* match_data,
                                PyObject* overload_arg, PyObject* invoke_arg, PyObject* ctx) {
  PerOverload* per = PerOverloadOf(per_overload_data, "AddArgMatchCode");
  if (!per) return -1;
  Ref hold_per = Ref::borrow(per_overload_data);
  if (overload_arg == Py_None) {
    const int taken = StarParameterTakes(per, invoke_arg);
    if (taken < 0) return -1;
    return AddCode(per, taken ? kCouldMatches : kDoesNotMatch, overload_arg, invoke_arg);
  }
  ArgDataView view;
  if (!ReadArgData(overload_arg, "value", &view)) return -1;
  if (invoke_arg == Py_None) {
    const Py_ssize_t code = view.arg_info->value != Py_None ? kMatches : kDoesNotMatch;
    return AddCode(per, code, overload_arg, invoke_arg);
  }
  if (!view.hint_info || view.hint_info->resolved == Py_None) {
    return AddCode(per, kCouldMatches, overload_arg, invoke_arg);
  }
  Ref bindings = Ref::borrow(per->typevar_binding_dict);
  const int fits = Table(self)->_MatchSingleArg(self, invoke_arg, per->overload, overload_arg,
                                                match_data, bindings.get(), ctx);
  if (fits == -2) return -1;
  if (fits > 0) return 0;
  return AddCode(per, fits < 0 ? kDoesNotMatch : kCouldMatches, overload_arg, invoke_arg);
}

// An unparsable invocation tells nothing of its arguments: each overload could match.
PyObject* Support_GetMatchForInvocation(Self* self, PyObject* overload,
                                        PyObject* all_overload_data, PyObject* ctx, int) {
  MatchData* md = MatchDataOf(all_overload_data, "GetPerOverloadData");
  if (!md) return nullptr;
  Ref hold_md = Ref::borrow(all_overload_data);
  Ref found(md->vtab->GetPerOverloadData(md, overload, 1));
  if (!found) return nullptr;
  PerOverload* per = PerOverloadOf(found.get(), "match_code");
  if (!per) return nullptr;
  if (per->match_code != kUnknownIfMatches) return found.release();
  Ref base(Table(self)->_GetBaseTypeVarSubstitutionDict(self, overload, ctx));
  if (!base) return nullptr;
  PyObject* bindings = DictIn(per->typevar_binding_dict, "update");
  if (!bindings) return nullptr;
  if (PyDict_Update(bindings, base.get()) < 0) return nullptr;
  if (md->invoke_args_unparsable) {
    if (AddCode(per, kCouldMatches, Py_None, Py_None) < 0) return nullptr;
  } else {
    Ref pairs(MemoizedArgPairs(per, all_overload_data));
    if (!pairs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      Ref pair = Ref::borrow(PyList_GET_ITEM(pairs.get(), i));
      if (Table(self)->_VisitArgDuringMatch(self, found.get(), all_overload_data,
                                            PyTuple_GET_ITEM(pair.get(), 0),
                                            PyTuple_GET_ITEM(pair.get(), 1), ctx) < 0) {
        return nullptr;
      }
    }
  }
  if (per->match_code == kUnknownIfMatches) per->match_code = kMatches;
  return found.release();
}

int Support_ArgListMatchOverload(Self* self, PyObject* overload, PyObject* match_data, int,
                                 PyObject* ctx) {
  Ref found(Table(self)->GetMatchForInvocation(self, overload, match_data, ctx, 1));
  if (!found) return -2;
  PerOverload* per = PerOverloadOf(found.get(), "match_code");
  if (!per) return -2;
  switch (per->match_code) {
    case kMatches:
      return 1;
    case kCouldMatches:
      return 0;
    default:
      return -1;
  }
}

// The argument's entry of the match data's types: [the types of its value `value`],
// made at its first hinted parameter, [types, details] once a hint needed the details.
// Every overload of the invocation tests the same value, so they are derived once.
PyObject* ArgTypesMemo(Self* self, MatchData* md, PyObject* invoke_arg, PyObject* value,
                       PyObject* ctx) {
  if (md->types_for_invoke_arg == Py_None) {
    Ref fresh(PyDict_New());
    if (!fresh) return nullptr;
    extkit::SetField(md->types_for_invoke_arg, fresh.get());
  }
  PyObject* cache = DictIn(md->types_for_invoke_arg, "get");
  if (!cache) return nullptr;
  Ref hold_cache = Ref::borrow(cache);
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(cache, invoke_arg, &found) < 0) return nullptr;
  if (found) return found;
  deducetyping::CTypingGenericSupport* typing = TypingOf(self, "GetTypeOfResolved");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  Ref types(TypingTable(typing)->GetTypeOfResolved(typing, value, ctx, nullptr));
  if (!types) return nullptr;
  Ref memo(PyList_New(1));
  if (!memo) return nullptr;
  PyList_SET_ITEM(memo.get(), 0, types.release());
  if (PyDict_SetItem(cache, invoke_arg, memo.get()) < 0) return nullptr;
  return memo.release();
}

int Support_MatchSingleArg(Self* self, PyObject* invoke_arg, PyObject*, PyObject* overload_arg,
                           PyObject* match_data, PyObject* new_typevar_bindings, PyObject* ctx) {
  _CHintInfo* hint = nullptr;
  if (!ReadHintOf(overload_arg, "hint_info", &hint)) return -2;
  if (!hint) return 0;
  Ref hold_hint = Ref::borrow(Obj(hint));
  const Py_ssize_t hinted = PyObject_Length(hint->resolved);
  if (hinted < 0) return -2;
  if (hinted == 0 && hint->typevar_names == Py_None) return 0;
  MatchData* md = MatchDataOf(match_data, "_ResolveInvokeArg");
  if (!md) return -2;
  Ref hold_md = Ref::borrow(match_data);
  Ref value(md->vtab->_ResolveInvokeArg(md, invoke_arg, ctx));
  if (!value) return -2;
  // A name the engine resolves to nothing at all (None) is a value of nothing.
  const Py_ssize_t size = value.get() == Py_None ? 0 : PyObject_Length(value.get());
  if (size < 0) return -2;
  if (size == 0) return hint->is_slice ? -1 : 0;
  // What IsCompatible answers, the value's types and their details kept for the
  // invocation's other overloads.
  Ref memo(ArgTypesMemo(self, md, invoke_arg, value.get(), ctx));
  if (!memo) return -2;
  const int fits = TypesFitHint(self, PyList_GET_ITEM(memo.get(), 0), Obj(hint),
                                new_typevar_bindings, ctx, memo.get());
  if (fits < 0) return -2;
  return fits ? 1 : -1;
}

// A new list of the group's overloads, or null with the error of reading them.
PyObject* OverloadListOf(PyObject* overload_group) {
  auto* group =
      DataOf<_COverloadGroup>(overload_group, &gOverloadGroupType, "overload_list",
                              "_COverloadGroup");
  if (!group) return nullptr;
  if (!PyList_Check(group->overload_list)) {
    extkit::RaiseNotIterable(group->overload_list);
    return nullptr;
  }
  return PyList_GetSlice(group->overload_list, 0, PY_SSIZE_T_MAX);
}

// The invocation's argument count: positional and keyword ones.
Py_ssize_t InvocationArgCount(MatchData* md) {
  const Py_ssize_t positional = PositionalCount(md->invoke_arg_list);
  if (positional < 0) return -1;
  PyObject* keywords = DictIn(md->invoke_kw_dict, "__len__");
  return keywords ? positional + PyDict_GET_SIZE(keywords) : -1;
}

PyObject* ChosenWithMatchData(PyObject* chosen, PyObject* md) {
  return PyTuple_Pack(2, chosen, md);
}

// Count, then (loose rules, two or more left) slices; a lone survivor is chosen
// without matching types.  Then the matches, else (loose rules) the possible
// matches, else the whole group.
PyObject* Support_FindMatchingTwoPlusOverloads(Self* self, PyObject* overload_group,
                                               PyObject* trailer, int arg_mismatches_ok,
                                               PyObject* ctx) {
  Ref all(OverloadListOf(overload_group));
  if (!all) return nullptr;
  Ref md_obj(Table(self)->_ParseInvokeArgs(self, trailer, Py_None, ctx));
  if (!md_obj) return nullptr;
  MatchData* md = MatchDataOf(md_obj.get(), "invoke_arg_list");
  if (!md) return nullptr;
  if (md->invoke_args_unparsable) {
    Ref none(arg_mismatches_ok ? Ref::borrow(all.get()) : Ref(PyList_New(0)));
    return none ? ChosenWithMatchData(none.get(), md_obj.get()) : nullptr;
  }
  const Py_ssize_t n = InvocationArgCount(md);
  if (n < 0) return nullptr;
  Ref candidates(PyList_New(0));
  if (!candidates) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(all.get(), i);
    _COverload* o = OverloadOf(item, "min_arg_count");
    if (!o) return nullptr;
    if (o->min_arg_count <= n && n <= o->max_arg_count &&
        PyList_Append(candidates.get(), item) < 0) {
      return nullptr;
    }
  }
  if (arg_mismatches_ok) {
    if (PyList_GET_SIZE(candidates.get()) > 1) {
      Ref sliced(PyList_New(0));
      if (!sliced) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(candidates.get(), i));
        const int agree = md->vtab->SliceArgsMatch(md, item.get(), ctx);
        if (agree < 0) return nullptr;
        if (agree && PyList_Append(sliced.get(), item.get()) < 0) return nullptr;
      }
      candidates = std::move(sliced);
    }
    if (PyList_GET_SIZE(candidates.get()) == 1) {
      return ChosenWithMatchData(candidates.get(), md_obj.get());
    }
    if (PyList_GET_SIZE(candidates.get()) == 0) {
      return ChosenWithMatchData(all.get(), md_obj.get());
    }
  }
  Ref matches(PyList_New(0));
  Ref possible(matches ? PyList_New(0) : nullptr);
  if (!possible) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(candidates.get(), i));
    const int verdict =
        Table(self)->_ArgListMatchOverload(self, item.get(), md_obj.get(), arg_mismatches_ok, ctx);
    if (verdict == -2) return nullptr;
    PyObject* into = verdict > 0 ? matches.get() : verdict == 0 ? possible.get() : nullptr;
    if (into && PyList_Append(into, item.get()) < 0) return nullptr;
  }
  PyObject* chosen = matches.get();
  if (arg_mismatches_ok && PyList_GET_SIZE(chosen) == 0) {
    chosen = PyList_GET_SIZE(possible.get()) ? possible.get() : all.get();
  }
  return ChosenWithMatchData(chosen, md_obj.get());
}

// Whether some name of `names` (an iterable) is (`want` 1) or is not (`want` 0) in
// `container`: 1 or 0, -1 with an exception set.
int AnyNameIn(PyObject* names, PyObject* container, int want) {
  Ref it(PyObject_GetIter(names));
  if (!it) return -1;
  while (Ref name{PyIter_Next(it.get())}) {
    const int in = PySequence_Contains(container, name.get());
    if (in < 0) return -1;
    if (in == want) return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The def record one chosen overload contributes (a new reference), None for none:
// unchanged when no parameter can bind a type variable that counts, else specialized
// by the bindings the invocation makes; under the strict rules an overload whose
// parameter type variables are not all bound contributes nothing.
PyObject* ChosenEntry(Self* self, PyObject* overload, PyObject* trailer, int loose,
                      Ref& match_data, PyObject* ctx) {
  _COverload* o = OverloadOf(overload, "def_single");
  if (!o) return nullptr;
  Ref hold = Ref::borrow(overload);
  Ref relevant = Ref::borrow(loose ? o->typevar_names_in_return_hint : o->all_arg_typevar_names);
  if (relevant.get() == Py_None) return Py_NewRef(o->def_single);
  if (loose) {
    if (o->all_arg_typevar_names == Py_None) return Py_NewRef(o->def_single);
    const int shared = AnyNameIn(relevant.get(), o->all_arg_typevar_names, 1);
    if (shared < 0) return nullptr;
    if (!shared) return Py_NewRef(o->def_single);
  }
  Ref md(Table(self)->_ParseInvokeArgs(self, trailer, match_data ? match_data.get() : Py_None,
                                       ctx));
  if (!md) return nullptr;
  match_data.reset(Py_NewRef(md.get()));
  Ref found(Table(self)->GetMatchForInvocation(self, overload, md.get(), ctx, loose));
  if (!found) return nullptr;
  PerOverload* per = PerOverloadOf(found.get(), "typevar_binding_dict");
  if (!per) return nullptr;
  Ref bindings = Ref::borrow(per->typevar_binding_dict);
  if (!loose) {
    const int unbound = AnyNameIn(relevant.get(), bindings.get(), 0);
    if (unbound < 0) return nullptr;
    if (unbound) Py_RETURN_NONE;
  }
  return Table(self)->SpecializeOverload(self, overload, bindings.get(), ctx);
}

// The loose rules take a lone overload without matching it.
PyObject* Support_FindMatchingFromOverloadGroup(Self* self, PyObject* overload_group,
                                                PyObject* trailer, int arg_mismatches_ok,
                                                PyObject* ctx) {
  Ref chosen(OverloadListOf(overload_group));
  if (!chosen) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(chosen.get());
  if (n == 0) return out.release();
  Ref match_data;
  if (!arg_mismatches_ok || n > 1) {
    Ref pair(Table(self)->_FindMatchingTwoPlusOverloads(self, overload_group, trailer,
                                                        arg_mismatches_ok, ctx));
    if (!pair) return nullptr;
    Ref parts[2];
    if (!extkit::UnpackExactly(pair.get(), 2, parts)) return nullptr;
    if (!PyList_Check(parts[0].get())) {
      extkit::RaiseExpected("list", parts[0].get());
      return nullptr;
    }
    chosen = std::move(parts[0]);
    match_data = std::move(parts[1]);
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chosen.get()); ++i) {
    Ref overload = Ref::borrow(PyList_GET_ITEM(chosen.get(), i));
    Ref entry(ChosenEntry(self, overload.get(), trailer, arg_mismatches_ok, match_data, ctx));
    if (!entry) return nullptr;
    if (entry.get() != Py_None && PyList_Append(out.get(), entry.get()) < 0) return nullptr;
  }
  return out.release();
}

// The classes among the callables unchanged, then what each overload group of their
// defs matches.
PyObject* Support_FindMatchingCallables(Self* self, PyObject* callables, PyObject* arg_text,
                                        int arg_mismatches_ok, PyObject* ctx) {
  Ref out(PySet_New(nullptr));
  auto add_class = [&out](PyObject* item) {
    Single* s = gBound.single.Checked(item, "IsClass");
    const int is_class = s ? s->vtab->IsClass(s, nullptr) : -1;
    return is_class <= 0 ? is_class : PySet_Add(out.get(), item);
  };
  if (!out || extkit::ForEachMember(callables, add_class) < 0) return nullptr;
  Ref groups(Table(self)->FindOverloadGroups(self, callables, ctx));
  if (!groups) return nullptr;
  Ref items(PySequence_Fast(groups.get(), "overload groups must be a list"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    Ref group = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    Ref found(Table(self)->_FindMatchingFromOverloadGroup(self, group.get(), arg_text,
                                                          arg_mismatches_ok, ctx));
    if (!found) return nullptr;
    auto add = [&out](PyObject* record) { return PySet_Add(out.get(), record); };
    if (extkit::ForEachMember(found.get(), add) < 0) return nullptr;
  }
  return out.release();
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
  if (extkit::ReadDebugChecks() < 0 || PublishDataClasses(m) < 0 || ReadyGroupKeysMemo() < 0 ||
      destroyable::ImportShared() < 0) {
    return -1;
  }
  gVtab.base = *destroyable::gShared.destroyable.methods;
  gCallableSupportType.tp_base = &DestroyableType();
  const extkit::TypeSlots slots = {
      .tp_dealloc = Fields::Dealloc,
      .tp_doc = " Support for specializing and calling callables (functions, methods,\n"
                "  classes (w/ __new__ / __init__), eventually / maybe lambdas, instances\n"
                "  w/ __call__ slots ",
      .tp_traverse = Fields::Traverse,
      .tp_clear = Fields::Clear,
      .tp_methods = gMethods,
      .tp_getset = gGetSet,
      .tp_init = SupportInit::Init<"CCallableSupport">,
      .tp_new = Support_new};
  if (extkit::PublishWithSlots(m, &gCallableSupportType, slots, &gVtab) < 0) return -1;
  Bound& b = gBound;
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  if (deduceengine::ImportShared() < 0 || deducetyping::ImportShared() < 0 ||
      deduceddetails::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      recencydict::ImportClasses(b.recency_dict, b.recency_item, b.recency_iter) < 0 ||
      b.single.Bind(sm, "CSingleResolvedInfo") < 0 || sharedlayouts::ImportFoundation() < 0 ||
      sharedlayouts::ImportSymrecVariables() < 0 ||
      Import(sm, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0 ||
      Import(sm, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      Import(sm, symrec::kGetClassForInstanceName, b.GetClassForInstanceName) < 0 ||
      Import(sm, symrec::kRemoveAllScopeIndicies, b.RemoveAllScopeIndicies) < 0 ||
      Import(sm, symrec::kPrefixWithLocationAndScope, b.PrefixWithLocationAndScope) < 0 ||
      Import(sm, symrec::kNonNestedFindBytes, b.NonNestedFindBytes) < 0 ||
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
  if (BindSpecialization() < 0) return -1;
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
