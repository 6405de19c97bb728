// pysource.deducespecialcases: the dispatcher and its single supports, with their
// fields, construction and method tables, and the named-tuple definition record.
// The dispatcher, the base support, the type-variable and tuple supports and the
// argument re-parser are built; the named-tuple and enumeration supports' own
// operations are not yet and raise NotImplementedError naming themselves (their
// table slots keep the base's no-ops, so the engine is unaffected).
#include "pysource/deducespecialcases.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/canonicalize.h"
#include "pysource/constvalues.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/factcodec.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/stmtline.h"
#include "pysource/sharedlayouts.h"
#include "pysource/suggestbuilder.h"
#include "pysource/symrec.h"
#include "pysource/treeprobe.h"

namespace deducespecialcases {

extern PyTypeObject gSpecialCasedTypesSupportType;
extern PyTypeObject gSingleSupportType;
extern PyTypeObject gTypeVarSupportType;
extern PyTypeObject gNamedTupleDefnType;
extern PyTypeObject gNamedTupleSupportType;
extern PyTypeObject gEnumSupportType;
extern PyTypeObject gSpecializedTupleSupportType;

namespace {

using extkit::Ref;
using Single = _CSingleSpecialCasedSupport;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }
using extkit::Obj;

struct Bound {
  placememo::PlaceMemoClass loc_cache;
  suggestbuilder::SuggestBuilderClass builder;
  stmtline::StmtLineClass stmt_line;
  factcodec::FineCursorClass fine_cursor;
  factcodec::PerFileTokensClass per_file_tokens;
  factcodec::SerializerClass serializer;
  canonical::ResolvedReducerClass reducer;
  llparse::NodeConverterClass node_converter;
  llparse::ParserClass parser;
} gBound;

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* BuilderType() { return gBound.builder.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

// ---------------------------------------------------------------------------
// The dispatcher.

// Destroys the single supports in the order they are asked.
int Support_destroy_impl(Self* self) {
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref support = Ref::borrow(PyList_GET_ITEM(list, i));
    Ref r(PyObject_CallMethod(support.get(), "destroy", nullptr));
    if (!r) return -1;
  }
  return 0;
}

// What the module reads at run time: the modules it imports (also its attributes),
// the functions it calls by name and its two kind filters.
struct Loaded {
  PyObject* symrec = nullptr;
  PyObject* treeprobe = nullptr;
  PyObject* constvalues = nullptr;
  PyObject* manager = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  symrec::NonNestedSplit_fn* NonNestedSplit = nullptr;
  symrec::SplitArguments_fn* SplitArguments = nullptr;
  symrec::SplitSubscripts_fn* SplitSubscripts = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  PyObject* update_set = nullptr;     // UpdatePossiblyNoneSet
  PyObject* append_list = nullptr;    // AppendToPossiblyNoneList
  PyObject* value_finder = nullptr;   // constvalues.CreateValueFinder
  PyObject* defining_args = nullptr;  // treeprobe.GetDefiningArgInfoList
  PyObject* used_args = nullptr;      // treeprobe.GetUsedArgInfoList
  PyObject* funcdef_cls = nullptr;    // treeprobe.CFuncdefStmt
  PyObject* atom_expr_cls = nullptr;  // treeprobe.CAtomExpr
  PyObject* empty_frozenset = nullptr;
  PyObject* type_var = nullptr;       // "TypeVar"
  PyObject* none_text = nullptr;      // "None"
  PyObject* ellipsis = nullptr;       // "..."
  PyObject* comma = nullptr;
  PyObject* colon = nullptr;
  PyObject* equals = nullptr;
  PyObject* kTypeHintKindFilter = nullptr;
  PyObject* kDefClassImportKindFilter = nullptr;
} gL;

using SingleTable = _CSingleSpecialCasedSupport_vtab;
using SingleSlot = decltype(&SingleTable::ResolveCall);

// The single support at position i of the dispatcher's list, checked.
Single* SupportAt(PyObject* list, Py_ssize_t i) {
  PyObject* o = PyList_GET_ITEM(list, i);
  if (!PyObject_TypeCheck(o, &gSingleSupportType)) {
    extkit::RaiseExpected("_CSingleSpecialCasedSupport", o);
    return nullptr;
  }
  return reinterpret_cast<Single*>(o);
}

const SingleTable* TableOfSupport(Single* s) {
  return reinterpret_cast<const SingleTable*>(s->base.vtab);
}

// Adds the members of `more` (any iterable) to the set `into`.
int AddAll(PyObject* into, PyObject* more) {
  Ref it(PyObject_GetIter(more));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (PySet_Add(into, item.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Offers the trailer to each single support's `slot`, in list order, with one consumed
// list: (the union of what they made, or None; what is left for the general rules,
// the very `left_resolved` when nothing was consumed).
template <SingleSlot Slot>
PyObject* Support_Resolve(Self* self, PyObject* left_resolved, PyObject* trailer,
                          PyObject* ctx) {
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return nullptr;
  }
  Ref consumed(PyList_New(0));
  if (!consumed) return nullptr;
  Ref made;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (trailer != Py_None && !PyUnicode_Check(trailer)) {
      extkit::RaiseExpected("str", trailer);
      return nullptr;
    }
    if (ctx != Py_None && !PyObject_TypeCheck(ctx, CtxType())) {
      extkit::RaiseExpected("CInferContext", ctx);
      return nullptr;
    }
    Single* support = SupportAt(list, i);
    if (!support) return nullptr;
    Ref keep = Ref::borrow(Obj(support));
    Ref answer((TableOfSupport(support)->*Slot)(support, left_resolved, trailer, ctx,
                                               consumed.get()));
    if (!answer) return nullptr;
    if (answer.get() == Py_None) continue;
    if (!made) {
      made.reset(PySet_New(nullptr));
      if (!made) return nullptr;
    }
    if (AddAll(made.get(), answer.get()) < 0) return nullptr;
  }
  PyObject* first = made ? made.get() : Py_None;
  if (PyList_GET_SIZE(consumed.get()) == 0) return PyTuple_Pack(2, first, left_resolved);
  Ref left(PySet_New(left_resolved));
  if (!left) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(consumed.get()); ++i) {
    if (PySet_Discard(left.get(), PyList_GET_ITEM(consumed.get(), i)) < 0) return nullptr;
  }
  Ref rest(PyFrozenSet_New(left.get()));
  if (!rest) return nullptr;
  return PyTuple_Pack(2, first, rest.get());
}

// Lets each single support, in list order, add its names and take from `resolved`
// the records it named.
int Support_AddCompletions(Self* self, PyObject* resolved, PyObject* builder, PyObject* ctx) {
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (resolved != Py_None && !PySet_CheckExact(resolved)) {
      extkit::RaiseExpected("set", resolved);
      return -1;
    }
    if (builder != Py_None && !PyObject_TypeCheck(builder, BuilderType())) {
      extkit::RaiseExpected("CSuggestBuilder", builder);
      return -1;
    }
    Single* support = SupportAt(list, i);
    if (!support) return -1;
    Ref keep = Ref::borrow(Obj(support));
    if (TableOfSupport(support)->AddCompletions(support, resolved, builder, ctx) < 0) return -1;
  }
  return 0;
}

CSpecialCasedTypesSupport_vtab gVtab = {
    .base = {},
    ._destroy_impl = Support_destroy_impl,
    .ResolveGetItem = Support_Resolve<&SingleTable::ResolveGetItem>,
    .ResolveGetAttr = Support_Resolve<&SingleTable::ResolveGetAttr>,
    .ResolveCall = Support_Resolve<&SingleTable::ResolveCall>,
    .AddCompletions = Support_AddCompletions,
};

using Fields = destroyable::DerivedFields<&gSpecialCasedTypesSupportType, &Self::_fEngine,
                                          &Self::_fTypingSupport, &Self::_fSingleSpecialCasedList>;

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

// Makes the single supports type-variable first; they are asked enum, named tuple,
// tuple, type variable.
int Support_Init(Self* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  Ref made[4];
  PyTypeObject* types[] = {&gTypeVarSupportType, &gEnumSupportType, &gNamedTupleSupportType,
                           &gSpecializedTupleSupportType};
  for (int i = 0; i < 4; ++i) {
    made[i].reset(PyObject_CallFunctionObjArgs(Obj(types[i]), engine, typing_support, nullptr));
    if (!made[i]) return -1;
  }
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (int i : {1, 2, 3, 0}) {
    if (PyList_Append(list.get(), made[i].get()) < 0) return -1;
  }
  extkit::SetField(self->_fSingleSpecialCasedList, list.get());
  return 0;
}

using SupportInit =
    extkit::Method<Support_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"typing_support", extkit::InstanceOf<TypingType, true>>>;
using DestroyImpl = extkit::Method<Support_destroy_impl, "_destroy_impl", extkit::AsNone>;

PyMethodDef gMethods[] = {DestroyImpl::Def(), extkit::kEndMethods};

#define SC_MEMBER(name) EXTKIT_READONLY_OBJECT(CSpecialCasedTypesSupport, name)
PyGetSetDef gGetSet[] = {SC_MEMBER(_fEngine), SC_MEMBER(_fTypingSupport),
                         SC_MEMBER(_fSingleSpecialCasedList),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The single supports.  The base handles nothing: its resolve operations answer None
// and AddCompletions does nothing; a Python subclass's override is reached through
// the table, and its answer must be a set or None.

PyObject* Single_Resolve(Single*, PyObject*, PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }
int Single_AddCompletions(Single*, PyObject*, PyObject*, PyObject*) { return 0; }

using extkit::Arg;
using extkit::Exact;
using extkit::InstanceOf;
using SetOrNone = extkit::AsObject<PyObject, &PySet_Type, true>;
template <extkit::FixedName Name>
using Resolve = extkit::Overridable<Single_Resolve, Name, SetOrNone,
                                    Arg<"left_resolved", Exact<&PyFrozenSet_Type, true>>,
                                    Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                                    Arg<"ctx", InstanceOf<CtxType, true>>,
                                    Arg<"consumed", Exact<&PyList_Type, true>>>;
using ResolveGetAttr = Resolve<"ResolveGetAttr">;
using ResolveGetItem = Resolve<"ResolveGetItem">;
using ResolveCall = Resolve<"ResolveCall">;
using AddCompletions = extkit::Overridable<Single_AddCompletions, "AddCompletions",
                                           extkit::AsNone,
                                           Arg<"resolved", Exact<&PySet_Type, true>>,
                                           Arg<"builder", InstanceOf<BuilderType, true>>,
                                           Arg<"ctx">>;

_CSingleSpecialCasedSupport_vtab gSingleVtab = {
    .base = {},
    .ResolveGetAttr = ResolveGetAttr::Entry,
    .ResolveGetItem = ResolveGetItem::Entry,
    .ResolveCall = ResolveCall::Entry,
    .AddCompletions = AddCompletions::Entry,
};

// ---------------------------------------------------------------------------
// Helpers shared by the single supports.

// Calls `fn` with the arguments; a new reference or null.
template <class... A>
PyObject* Call(PyObject* fn, A... args) {
  return PyObject_CallFunctionObjArgs(fn, static_cast<PyObject*>(args)..., nullptr);
}

// The scope of the context's whole expression (borrowed), where argument texts are
// read; null with an exception set.
symrec::CScope* WholeScope(PyObject* ctx) {
  if (ctx == Py_None) {
    extkit::RaiseNoneAttribute("fWholeExpr");
    return nullptr;
  }
  PyObject* whole = reinterpret_cast<deducectx::CInferContext*>(ctx)->fWholeExpr;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(whole)) {
    extkit::RaiseNoneAttributeOrExpected(whole, "scope", "CFullyScopedName");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<symrec::CFullyScopedName*>(whole)->scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "ExprIn", "CScope");
    return nullptr;
  }
  return reinterpret_cast<symrec::CScope*>(scope);
}

// The text read in the whole expression's scope, as a new fully scoped name.
PyObject* InWholeScope(PyObject* ctx, PyObject* text) {
  symrec::CScope* scope = WholeScope(ctx);
  if (!scope) return nullptr;
  return Obj(symrec::CScope_ExprIn(scope, text));
}

symrec::CSingleResolvedInfo* AsSingleInfo(PyObject* o) {
  if (!sharedlayouts::gBound.single_resolved.IsInstance(o)) {
    extkit::RaiseExpected("CSingleResolvedInfo", o);
    return nullptr;
  }
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

deducetyping::CTypingGenericSupport* TypingOf(Single* self, const char* attr) {
  PyObject* ts = self->_fTypingSupport;
  if (!PyObject_TypeCheck(ts, TypingType())) {
    extkit::RaiseNoneAttributeOrExpected(ts, attr, "CTypingGenericSupport");
    return nullptr;
  }
  return reinterpret_cast<deducetyping::CTypingGenericSupport*>(ts);
}

const deducetyping::CTypingGenericSupport_vtab* TypingTable(
    deducetyping::CTypingGenericSupport* ts) {
  return reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(ts->base.vtab);
}

// Position of `what` in `text` outside brackets and string literals, from `start`;
// -1 when absent, -2 with an exception set.
Py_ssize_t FindOutside(PyObject* text, PyObject* what, Py_ssize_t start = 0) {
  symrec::NonNestedFindArgs from;
  from.n = 1;
  from.start = start;
  return gL.NonNestedFind(text, what, &from);
}

// Whether the bracket and literal scanners can read the str: UTF-8 without NUL
// (source text never holds a NUL or a lone surrogate; a subscript that does selects
// nothing).
bool Readable(PyObject* text) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  return std::memchr(utf8, '\0', static_cast<size_t>(n)) == nullptr;
}

// The text's slice [lo, hi) without surrounding white space.
PyObject* StrippedSlice(PyObject* text, Py_ssize_t lo, Py_ssize_t hi) {
  Ref part(PyUnicode_Substring(text, lo, hi));
  if (!part) return nullptr;
  return PyObject_CallMethod(part.get(), "strip", nullptr);
}

// ---------------------------------------------------------------------------
// Calls of TypeVar: the TypeVar class records of the typing modules are taken, and
// one instance of the TypeVar special form, subscripted with the call's arguments,
// is made in their place.

PyObject* TypeVar_CreateInstance(Single* self, PyObject* scoped_name, PyObject* sub_str_list,
                                 PyObject* ctx) {
  Ref name;
  if (scoped_name == Py_None) {
    name.reset(InWholeScope(ctx, gL.none_text));
    if (!name) return nullptr;
  } else {
    name = Ref::borrow(scoped_name);
  }
  Ref positional(PyList_New(0));
  if (!positional || PyList_Append(positional.get(), name.get()) < 0) return nullptr;
  Ref keywords = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(sub_str_list));
  if (!it) return nullptr;
  while (Ref text{PyIter_Next(it.get())}) {
    const Py_ssize_t eq = FindOutside(text.get(), gL.equals);
    if (eq == -2) return nullptr;
    if (eq < 0) {
      Ref term(InWholeScope(ctx, text.get()));
      if (!term || PyList_Append(positional.get(), term.get()) < 0) return nullptr;
      continue;
    }
    const Py_ssize_t n = PyUnicode_GetLength(text.get());
    Ref keyword(StrippedSlice(text.get(), 0, eq));
    Ref value(keyword ? StrippedSlice(text.get(), eq + 1, n) : nullptr);
    Ref term(value ? InWholeScope(ctx, value.get()) : nullptr);
    Ref pair(term ? PyTuple_Pack(2, keyword.get(), term.get()) : nullptr);
    if (!pair) return nullptr;
    keywords.reset(Call(gL.append_list, keywords.get(), pair.get()));
    if (!keywords) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  deducetyping::CTypingGenericSupport* ts = TypingOf(self, "GetSingleForSpecialFormName");
  if (!ts) return nullptr;
  deducetyping::SubListArgs sub;
  sub.n = 2;
  sub.pos_sub_list = positional.get();
  sub.kw_sub_list = keywords.get();
  return TypingTable(ts)->GetSingleForSpecialFormName(ts, gL.type_var, 1, ctx, &sub);
}

const _CTypeVarSupport_vtab* TypeVarTable(Single* self) {
  return reinterpret_cast<const _CTypeVarSupport_vtab*>(self->base.vtab);
}

// Only a class record named TypeVar at a typing location is the TypeVar call; the
// records are taken only once the instance is made, so that with no typing location
// known the call is left to the general rules.
PyObject* TypeVar_ResolveCall(Single* self, PyObject* left_resolved, PyObject* trailer,
                              PyObject* ctx, PyObject* consumed) {
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingleInfo(item.get());
    if (!single) return nullptr;
    const int is_class = single->vtab->IsClass(single, nullptr);
    if (is_class < 0) return nullptr;
    if (!is_class) continue;
    PyObject* cache = self->_fLocCache;
    if (!gBound.loc_cache.IsInstance(cache)) {
      extkit::RaiseNoneAttributeOrExpected(cache, "IsTypingLoc", "CPlaceMemo");
      return nullptr;
    }
    auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache);
    const int typing = placememo::MethodsOf(memo)->IsTypingLoc(memo, single->loc);
    if (typing < 0) return nullptr;
    if (!typing) continue;
    const int named = single->vtab->ClassNameMatches(single, gL.type_var, nullptr);
    if (named < 0) return nullptr;
    if (!named) continue;
    if (consumed == Py_None) {
      extkit::RaiseNoneAttribute("append");
      return nullptr;
    }
    if (PyList_Append(found.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(found.get()) == 0) Py_RETURN_NONE;
  Ref texts(gL.SplitArguments(trailer, nullptr));
  if (!texts) return nullptr;
  if (!PyList_Check(texts.get())) {
    extkit::RaiseExpected("list", texts.get());
    return nullptr;
  }
  Ref name = Ref::borrow(Py_None);
  if (PyList_GET_SIZE(texts.get()) > 0) {
    name.reset(InWholeScope(ctx, PyList_GET_ITEM(texts.get(), 0)));
    if (!name || PySequence_DelItem(texts.get(), 0) < 0) return nullptr;
  }
  Ref made(TypeVarTable(self)->CreateTypeVarSpFormInstance(self, name.get(), texts.get(), ctx));
  if (!made) return nullptr;
  if (made.get() == Py_None) Py_RETURN_NONE;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
    if (PyList_Append(consumed, PyList_GET_ITEM(found.get(), i)) < 0) return nullptr;
  }
  Ref out(PySet_New(nullptr));
  if (!out || PySet_Add(out.get(), made.get()) < 0) return nullptr;
  return out.release();
}

// Removes the type variables from the mutable set `left_resolved`.
int TypeVar_Disable(Single* self, PyObject* left_resolved, PyObject*, PyObject* ctx) {
  Ref found = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    deducetyping::CTypingGenericSupport* ts = TypingOf(self, "IsTypeVar");
    if (!ts) return -1;
    const int is_var = TypingTable(ts)->IsTypeVar(ts, item.get(), ctx, nullptr);
    if (is_var < 0) return -1;
    if (!is_var) continue;
    found.reset(Call(gL.append_list, found.get(), item.get()));
    if (!found) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (found.get() == Py_None) return 0;
  Ref r(PyObject_CallMethod(left_resolved, "difference_update", "O", found.get()));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Subscripts of tuples specialized with their element types.

const _CSpecializedTupleSupport_vtab* TupleTable(Single* self) {
  return reinterpret_cast<const _CSpecializedTupleSupport_vtab*>(self->base.vtab);
}

// Python's rules for an index into `length` elements: an item index in range, or -1;
// a slice bound clamped to 0 .. length.
Py_ssize_t Tuple_NormalizeIndexVal(Single*, Py_ssize_t index, Py_ssize_t length, int for_slice) {
  if (index < 0) index += length;
  if (for_slice) return index < 0 ? 0 : (index > length ? length : index);
  return index >= 0 && index < length ? index : -1;
}

int Tuple_IsVariableLength(Single*, PyObject* def_subscripts) {
  if (def_subscripts == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -2;
  }
  if (PyList_GET_SIZE(def_subscripts) != 2) return 0;
  const int eq = PyObject_RichCompareBool(PyList_GET_ITEM(def_subscripts, 1), gL.ellipsis, Py_EQ);
  return eq < 0 ? -2 : eq;
}

// Whether the one subscript text of a tuple class scope is the empty tuple, as in the
// hint of a tuple of no elements: its term, placed in its scope, is "()" (spaces
// aside).  1 or 0, -1 with an exception set.
int IsEmptyTupleTerm(symrec::CScope* scope, PyObject* text) {
  if (!PyUnicode_Check(text) || PyUnicode_FindChar(text, ')', 0, PY_SSIZE_T_MAX, -1) < 0) {
    return 0;
  }
  Ref terms(scope->vtab->LeafSubTermList(scope));
  if (!terms) return -1;
  if (!PyList_Check(terms.get()) || PyList_GET_SIZE(terms.get()) != 1) return 0;
  PyObject* term = PyList_GET_ITEM(terms.get(), 0);
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(term)) return 0;
  PyObject* name = reinterpret_cast<symrec::CFullyScopedName*>(term)->name;
  if (!PyUnicode_Check(name)) return 0;
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &n);
  if (!utf8) return -1;
  std::string bare;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (utf8[i] != ' ') bare.push_back(utf8[i]);
  }
  return bare == "()";
}

// The element texts of the single's tuple class: the subscripts of its class scope's
// last part, one per element; an empty list when it has none, the empty tuple's
// subscript "()" included.
PyObject* ElementTexts(PyObject* single_obj) {
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref cls_scope(single->vtab->GetClassScope(single));
  if (!cls_scope) return nullptr;
  if (!symrec::gShared.scope.IsInstance(cls_scope.get())) return PyList_New(0);
  auto* scope = reinterpret_cast<symrec::CScope*>(cls_scope.get());
  Ref subs(scope->vtab->LeafSubscripts(scope));
  if (!subs) return nullptr;
  if (subs.get() == Py_None) return PyList_New(0);
  Ref texts(gL.SplitSubscripts(subs.get(), nullptr));
  if (!texts) return nullptr;
  if (texts.get() == Py_None) return PyList_New(0);
  if (!PyList_Check(texts.get())) {
    extkit::RaiseExpected("list", texts.get());
    return nullptr;
  }
  if (PyList_GET_SIZE(texts.get()) == 1) {
    const int empty = IsEmptyTupleTerm(scope, PyList_GET_ITEM(texts.get(), 0));
    if (empty < 0) return nullptr;
    if (empty) return PyList_New(0);
  }
  return texts.release();
}

// The integer values the value finder finds for the text in the whole expression's
// scope, in its order.
PyObject* Tuple_FindIntVals(Single* self, PyObject* s, PyObject* ctx) {
  Ref text(textkit::gShared.AsStr(s, nullptr));
  if (!text) return nullptr;
  symrec::CScope* scope = WholeScope(ctx);
  if (!scope) return nullptr;
  symrec::FullyScopedNameWithScopeArgs none;
  Ref term(Obj(symrec::gShared.FullyScopedNameWithScope(scope, text.get(), &none)));
  if (!term) return nullptr;
  Ref finder(Call(gL.value_finder, self->_fEngine));
  if (!finder) return nullptr;
  Ref values(PyObject_CallMethod(finder.get(), "FindValues", "OO", term.get(), ctx));
  {
    PyObject* exc = PyErr_GetRaisedException();
    Ref done(PyObject_CallMethod(finder.get(), "destroy", nullptr));
    if (exc) {
      PyErr_SetRaisedException(exc);
      return nullptr;
    }
    if (!done) return nullptr;
  }
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(values.get()));
  if (!it) return nullptr;
  while (Ref v{PyIter_Next(it.get())}) {
    if (PyLong_Check(v.get()) && PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// The members of the hint of element text `text` read in the single's scope, added
// to `out`.
int AddElementType(Single* self, PyObject* out, symrec::CSingleResolvedInfo* single,
                   PyObject* text, PyObject* ctx) {
  if (!symrec::gShared.scope.IsInstance(single->scope)) {
    extkit::RaiseExpected("CScope", single->scope);
    return -1;
  }
  symrec::FullyScopedNameWithScopeArgs none;
  Ref term(Obj(symrec::gShared.FullyScopedNameWithScope(
      reinterpret_cast<symrec::CScope*>(single->scope), text, &none)));
  if (!term) return -1;
  PyObject* engine = self->_fEngine;
  if (!PyObject_TypeCheck(engine, EngineType())) {
    extkit::RaiseNoneAttributeOrExpected(engine, "ResolveHint", "CDeduceEngine");
    return -1;
  }
  Ref hint(PyObject_CallMethod(engine, "ResolveHint", "OO", term.get(), ctx));
  if (!hint) return -1;
  return hint.get() == Py_None ? 0 : AddAll(out, hint.get());
}

// Collects ints of a value list into `out`, each as a machine word.
int IntsOf(PyObject* list, std::vector<Py_ssize_t>& out) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const Py_ssize_t v = PyNumber_AsSsize_t(PyList_GET_ITEM(list, i), nullptr);
    if (v == -1 && PyErr_Occurred()) return -1;
    out.push_back(v);
  }
  return 0;
}

PyObject* Tuple_ResolveGetItemSingleSliceArg(Single* self, PyObject* single_obj, PyObject* arg0,
                                             PyObject* ctx) {
  Ref elems(ElementTexts(single_obj));
  if (!elems) return nullptr;
  const int var = TupleTable(self)->_IsVariableLength(self, elems.get());
  if (var < 0) return nullptr;
  if (var) return PyFrozenSet_New(Ref(PyTuple_Pack(1, single_obj)).get());
  if (!PyUnicode_Check(arg0)) {
    extkit::RaiseExpected("str", arg0);
    return nullptr;
  }
  if (!Readable(arg0)) return Py_NewRef(gL.empty_frozenset);
  // Every text between colons is a part, the one after the last colon too, even empty.
  std::vector<Ref> parts;
  const Py_ssize_t len = PyUnicode_GetLength(arg0);
  Py_ssize_t from = 0;
  for (;;) {
    const Py_ssize_t at = FindOutside(arg0, gL.colon, from);
    if (at == -2) return nullptr;
    Ref part(StrippedSlice(arg0, from, at < 0 ? len : at));
    if (!part) return nullptr;
    parts.push_back(std::move(part));
    if (at < 0 || parts.size() > 2) break;
    from = at + 1;
  }
  if (parts.size() != 2) return Py_NewRef(gL.empty_frozenset);
  const Py_ssize_t n = PyList_GET_SIZE(elems.get());
  std::vector<Py_ssize_t> bounds[2];
  for (int k = 0; k < 2; ++k) {
    if (PyUnicode_GetLength(parts[k].get()) == 0) {
      bounds[k].push_back(k == 0 ? 0 : n);
      continue;
    }
    Ref vals(TupleTable(self)->_FindIntVals(self, parts[k].get(), ctx));
    if (!vals) return nullptr;
    if (!PyList_Check(vals.get())) {
      extkit::RaiseExpected("list", vals.get());
      return nullptr;
    }
    if (IntsOf(vals.get(), bounds[k]) < 0) return nullptr;
  }
  if (bounds[0].size() * bounds[1].size() > 4) return Py_NewRef(gL.empty_frozenset);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  for (Py_ssize_t start : bounds[0]) {
    for (Py_ssize_t stop : bounds[1]) {
      start = TupleTable(self)->_NormalizeIndexVal(self, start, n, 1);
      stop = TupleTable(self)->_NormalizeIndexVal(self, stop, n, 1);
      if (start == 0 && stop == n) {
        if (PySet_Add(out.get(), single_obj) < 0) return nullptr;
        continue;
      }
      if (start >= stop) continue;
      Ref picked(PyList_GetSlice(elems.get(), start, stop));
      Ref joined(picked ? PyUnicode_Join(gL.comma, picked.get()) : nullptr);
      Ref subs(joined ? PyUnicode_FromFormat("[%U]", joined.get()) : nullptr);
      if (!subs) return nullptr;
      Ref cls_scope(single->vtab->GetClassScope(single));
      if (!cls_scope) return nullptr;
      if (!symrec::gShared.scope.IsInstance(cls_scope.get())) {
        extkit::RaiseNoneAttributeOrExpected(cls_scope.get(), "Unspecialized", "CScope");
        return nullptr;
      }
      auto* cs = reinterpret_cast<symrec::CScope*>(cls_scope.get());
      Ref plain(Obj(cs->vtab->Unspecialized(cs)));
      if (!plain) return nullptr;
      auto* ps = reinterpret_cast<symrec::CScope*>(plain.get());
      Ref special(Obj(ps->vtab->SpecializedScope(ps, subs.get())));
      if (!special) return nullptr;
      auto* ss = reinterpret_cast<symrec::CScope*>(special.get());
      symrec::CreateSingleResolvedForInstanceArgs name;
      name.n = 1;
      name.arg1 = ss->name;
      Ref inst(gL.CreateSingleResolvedForInstance(ss->loc, &name));
      if (!inst || PySet_Add(out.get(), inst.get()) < 0) return nullptr;
    }
  }
  return PyFrozenSet_New(out.get());
}

PyObject* Tuple_ResolveGetItemSingleArg(Single* self, PyObject* single_obj, PyObject* arg0,
                                        PyObject* ctx) {
  if (!PyUnicode_Check(arg0)) {
    extkit::RaiseExpected("str", arg0);
    return nullptr;
  }
  if (!Readable(arg0)) return Py_NewRef(gL.empty_frozenset);
  const Py_ssize_t colon = FindOutside(arg0, gL.colon);
  if (colon == -2) return nullptr;
  if (colon >= 0) {
    return TupleTable(self)->_ResolveGetItemSingleSliceArg(self, single_obj, arg0, ctx);
  }
  Ref vals(TupleTable(self)->_FindIntVals(self, arg0, ctx));
  if (!vals) return nullptr;
  if (!PyList_Check(vals.get())) {
    extkit::RaiseExpected("list", vals.get());
    return nullptr;
  }
  Ref elems(ElementTexts(single_obj));
  if (!elems) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(elems.get());
  if (n == 0) return Py_NewRef(gL.empty_frozenset);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  const int var = TupleTable(self)->_IsVariableLength(self, elems.get());
  if (var < 0) return nullptr;
  if (var) {
    if (AddElementType(self, out.get(), single, PyList_GET_ITEM(elems.get(), 0), ctx) < 0) {
      return nullptr;
    }
    return PyFrozenSet_New(out.get());
  }
  std::vector<Py_ssize_t> indexes;
  if (PyList_GET_SIZE(vals.get()) == 0) {
    for (Py_ssize_t i = 0; i < n; ++i) indexes.push_back(i);
  } else if (IntsOf(vals.get(), indexes) < 0) {
    return nullptr;
  }
  for (Py_ssize_t index : indexes) {
    const Py_ssize_t at = TupleTable(self)->_NormalizeIndexVal(self, index, n, 0);
    if (at < 0) continue;
    if (AddElementType(self, out.get(), single, PyList_GET_ITEM(elems.get(), at), ctx) < 0) {
      return nullptr;
    }
  }
  return PyFrozenSet_New(out.get());
}

// Each specialized tuple instance is taken; a subscript of one part gives the types
// it selects, one of several parts nothing.
PyObject* Tuple_ResolveGetItem(Single* self, PyObject* left_resolved, PyObject* trailer,
                               PyObject* ctx, PyObject* consumed) {
  Ref result = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    deducetyping::CTypingGenericSupport* ts = TypingOf(self, "IsSpecializedTupleInstanceSingle");
    if (!ts) return nullptr;
    const int is_tuple = TypingTable(ts)->IsSpecializedTupleInstanceSingle(ts, item.get());
    if (is_tuple < 0) return nullptr;
    if (!is_tuple) continue;
    if (consumed == Py_None) {
      extkit::RaiseNoneAttribute("append");
      return nullptr;
    }
    if (PyList_Append(consumed, item.get()) < 0) return nullptr;
    if (!PyUnicode_Check(trailer) || !Readable(trailer)) continue;
    // The parts between the brackets, each stripped.
    static constexpr symrec::NonNestedSplitArgs kInside{{3}, 1, -1, 1};
    Ref parts(gL.NonNestedSplit(trailer, gL.comma, &kInside));
    if (!parts) return nullptr;
    const Py_ssize_t count = PyObject_Length(parts.get());
    if (count < 0) return nullptr;
    if (count != 1) continue;
    Ref arg0(PySequence_GetItem(parts.get(), 0));
    if (!arg0) return nullptr;
    Ref made(TupleTable(self)->_ResolveGetItemSingleArg(self, item.get(), arg0.get(), ctx));
    if (!made) return nullptr;
    result.reset(Call(gL.update_set, result.get(), made.get()));
    if (!result) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// The subclasses' tables start as copies of the base's, filled in at load.  The
// named-tuple and enumeration supports keep the base's operations, which handle
// nothing, until their own are built.
_CTypeVarSupport_vtab gTypeVarVtab;
_CNamedTupleSupport_vtab gNamedTupleVtab;
_CEnumSupport_vtab gEnumVtab;
_CSpecializedTupleSupport_vtab gTupleVtab;

PyTypeObject* SingleInfoType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* FullyScopedType() { return sharedlayouts::gBound.fully_scoped_name.type; }

using TypeVarResolveCall =
    extkit::Overridable<TypeVar_ResolveCall, "ResolveCall", SetOrNone,
                        Arg<"left_resolved", Exact<&PyFrozenSet_Type, true>>,
                        Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                        Arg<"ctx", InstanceOf<CtxType, true>>,
                        Arg<"consumed", Exact<&PyList_Type, true>>>;
using TypeVarCreate =
    extkit::Overridable<TypeVar_CreateInstance, "CreateTypeVarSpFormInstance", extkit::AsObject<>,
                        Arg<"scoped_name", InstanceOf<FullyScopedType, true>>,
                        Arg<"sub_str_list", Exact<&PyList_Type, true>>,
                        Arg<"ctx", InstanceOf<CtxType, true>>>;
template <extkit::FixedName Name>
using TypeVarDisable = extkit::Overridable<TypeVar_Disable, Name, extkit::AsNone,
                                           Arg<"left_resolved">,
                                           Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                                           Arg<"ctx", InstanceOf<CtxType, true>>>;
using DisableGetItem = TypeVarDisable<"disable_ResolveGetItem">;
using DisableGetAttr = TypeVarDisable<"disable_ResolveGetAttr">;

using TupleResolveGetItem =
    extkit::Overridable<Tuple_ResolveGetItem, "ResolveGetItem", SetOrNone,
                        Arg<"left_resolved", Exact<&PyFrozenSet_Type, true>>,
                        Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                        Arg<"ctx", InstanceOf<CtxType, true>>,
                        Arg<"consumed", Exact<&PyList_Type, true>>>;
using FrozenOrNone = extkit::AsObject<PyObject, &PyFrozenSet_Type, true>;
template <auto Body, extkit::FixedName Name>
using TupleSingleArg = extkit::Overridable<Body, Name, FrozenOrNone,
                                           Arg<"single", InstanceOf<SingleInfoType, true>>,
                                           Arg<"arg0", Exact<&PyUnicode_Type, true>>,
                                           Arg<"ctx", InstanceOf<CtxType, true>>>;
using TupleItemArg = TupleSingleArg<Tuple_ResolveGetItemSingleArg, "_ResolveGetItemSingleArg">;
using TupleSliceArg =
    TupleSingleArg<Tuple_ResolveGetItemSingleSliceArg, "_ResolveGetItemSingleSliceArg">;
using TupleFindIntVals =
    extkit::Overridable<Tuple_FindIntVals, "_FindIntVals", extkit::AsObject<PyObject, &PyList_Type>,
                        Arg<"s">, Arg<"ctx", InstanceOf<CtxType, true>>>;
using TupleIsVariableLength =
    extkit::Overridable<Tuple_IsVariableLength, "_IsVariableLength", extkit::AsBool,
                        Arg<"def_subscripts", Exact<&PyList_Type, true>>>;
using TupleNormalize =
    extkit::Overridable<Tuple_NormalizeIndexVal, "_NormalizeIndexVal",
                        extkit::AsInt<Py_ssize_t>, Arg<"index", extkit::Size>,
                        Arg<"length", extkit::Size>, Arg<"for_slice", extkit::Truth>>;

void FillSubclassTables() {
  gTypeVarVtab.base = gSingleVtab;
  gTypeVarVtab.base.ResolveCall = TypeVarResolveCall::Entry;
  gTypeVarVtab.CreateTypeVarSpFormInstance = TypeVarCreate::Entry;
  gTypeVarVtab.disable_ResolveGetItem = DisableGetItem::Entry;
  gTypeVarVtab.disable_ResolveGetAttr = DisableGetAttr::Entry;

  // Their Python forms are not built yet, so the table holds the base's bodies, not
  // entries that would find those forms as overrides.
  for (auto* base : {&gNamedTupleVtab.base, &gEnumVtab.base}) {
    *base = gSingleVtab;
    base->ResolveGetAttr = Single_Resolve;
    base->ResolveGetItem = Single_Resolve;
    base->ResolveCall = Single_Resolve;
    base->AddCompletions = Single_AddCompletions;
  }
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _ResolveField);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromSubclass);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetSpecializedClassName);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _ResolveCollectionsFunctionCall);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromCollectionsFunctionCall);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _FindNameListFromNode);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromTypingNamedTupleTrailer);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _GetDefnFromSpecializedClsSingle);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _IsTypingNamedTupleInstance);
  EXTKIT_STUB_ASSIGN(gNamedTupleVtab, "_CNamedTupleSupport", _IsTypingNamedTuple);
  EXTKIT_STUB_ASSIGN(gEnumVtab, "_CEnumSupport", _GetFullyScopedForEnumValue);

  gTupleVtab.base = gSingleVtab;
  gTupleVtab.base.ResolveGetItem = TupleResolveGetItem::Entry;
  gTupleVtab._ResolveGetItemSingleArg = TupleItemArg::Entry;
  gTupleVtab._FindIntVals = TupleFindIntVals::Entry;
  gTupleVtab._IsVariableLength = TupleIsVariableLength::Entry;
  gTupleVtab._NormalizeIndexVal = TupleNormalize::Entry;
  gTupleVtab._ResolveGetItemSingleSliceArg = TupleSliceArg::Entry;
}

using SingleFields = destroyable::DerivedFields<&gSingleSupportType, &Single::_fEngine,
                                                &Single::_fTypingSupport, &Single::_fLocCache>;

// Each class's instances start with its own table.
const destroyable::CDestroyable_vtab* TableOf(PyTypeObject* type) {
  if (PyType_IsSubtype(type, &gTypeVarSupportType)) return &gTypeVarVtab.base.base;
  if (PyType_IsSubtype(type, &gNamedTupleSupportType)) return &gNamedTupleVtab.base.base;
  if (PyType_IsSubtype(type, &gEnumSupportType)) return &gEnumVtab.base.base;
  if (PyType_IsSubtype(type, &gSpecializedTupleSupportType)) return &gTupleVtab.base.base;
  return &gSingleVtab.base;
}

PyObject* Single_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return SingleFields::New(type, args, kwds, TableOf(type));
}

// The location cache is the engine's, so an engine is required.
int Single_Init(Single* self, PyObject* engine, PyObject* typing_support) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -1;
  }
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  if (loc_cache != Py_None && !gBound.loc_cache.IsInstance(loc_cache)) {
    extkit::RaiseExpected("CPlaceMemo", loc_cache);
    return -1;
  }
  extkit::SetField(self->_fLocCache, loc_cache);
  return 0;
}

using SingleInit =
    extkit::Method<Single_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"typing_support", extkit::InstanceOf<TypingType, true>>>;

PyMethodDef gSingleMethods[] = {
    ResolveGetAttr::Def("Records for an attribute trailer on what it handles, or None."),
    ResolveGetItem::Def("Records for a subscript trailer on what it handles, or None."),
    ResolveCall::Def("Records for a call trailer on what it handles, or None."),
    AddCompletions::Def("Adds completion names for what it handles."),
    extkit::kEndMethods};

#define SS_PY(cls, name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<cls "." #name>, nullptr)
PyMethodDef gTypeVarMethods[] = {
    TypeVarResolveCall::Def("Takes the TypeVar classes of a call and makes one TypeVar instance."),
    TypeVarCreate::Def("The TypeVar special-form instance of a name and argument texts, or None."),
    DisableGetItem::Def("Removes the type variables from a mutable set."),
    DisableGetAttr::Def("Removes the type variables from a mutable set."),
    extkit::kEndMethods};
PyMethodDef gNamedTupleMethods[] = {
    SS_PY("_CNamedTupleSupport", _ResolveField),
    SS_PY("_CNamedTupleSupport", _GetDefnFromSubclass),
    SS_PY("_CNamedTupleSupport", _GetSpecializedClassName),
    SS_PY("_CNamedTupleSupport", _ResolveCollectionsFunctionCall),
    SS_PY("_CNamedTupleSupport", _GetDefnFromCollectionsFunctionCall),
    SS_PY("_CNamedTupleSupport", _FindNameListFromNode),
    SS_PY("_CNamedTupleSupport", _GetDefnFromTypingNamedTupleTrailer),
    SS_PY("_CNamedTupleSupport", _GetDefnFromSpecializedClsSingle),
    SS_PY("_CNamedTupleSupport", _AddFieldFromHintArg),
    SS_PY("_CNamedTupleSupport", AddCompletions),
    SS_PY("_CNamedTupleSupport", _IsTypingNamedTupleInstance),
    SS_PY("_CNamedTupleSupport", _IsTypingNamedTuple),
    SS_PY("_CNamedTupleSupport", ResolveGetAttr),
    SS_PY("_CNamedTupleSupport", ResolveGetItem),
    SS_PY("_CNamedTupleSupport", ResolveCall),
    extkit::kEndMethods};
PyMethodDef gEnumMethods[] = {SS_PY("_CEnumSupport", ResolveGetAttr),
                              SS_PY("_CEnumSupport", _GetFullyScopedForEnumValue),
                              SS_PY("_CEnumSupport", AddCompletions), extkit::kEndMethods};
PyMethodDef gTupleMethods[] = {
    TupleResolveGetItem::Def("Element types for a subscript of specialized tuples, or None."),
    TupleItemArg::Def("The element types one index or slice text selects."),
    TupleFindIntVals::Def("The integer values the value finder finds for an index text."),
    TupleIsVariableLength::Def("Whether element texts are one type and \"...\"."),
    TupleNormalize::Def("An index normalized as Python does for items or slice bounds."),
    TupleSliceArg::Def("The tuple types a slice text selects."),
    extkit::kEndMethods};

#define SS_MEMBER(name) EXTKIT_READONLY_OBJECT(_CSingleSpecialCasedSupport, name)
PyGetSetDef gSingleGetSet[] = {SS_MEMBER(_fEngine), SS_MEMBER(_fTypingSupport),
                               SS_MEMBER(_fLocCache),
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The named-tuple definition.

using DefnFields = extkit::GcFields<&CNamedTupleDefn::scope, &CNamedTupleDefn::field_name_list,
                                    &CNamedTupleDefn::field_hint_list>;

int Defn_Init(CNamedTupleDefn* self, PyObject* scope, PyObject* field_name_list,
              PyObject* field_hint_list) {
  extkit::SetField(self->scope, scope);
  extkit::SetField(self->field_name_list, field_name_list);
  extkit::SetField(self->field_hint_list, field_hint_list);
  return 0;
}

using DefnInit =
    extkit::Method<Defn_Init, "__init__", extkit::AsNone,
                   Arg<"scope", InstanceOf<ScopeType, true>>,
                   Arg<"field_name_list", Exact<&PyList_Type, true>>,
                   Arg<"field_hint_list", Exact<&PyList_Type, true>>>;

#define ND_MEMBER(name) EXTKIT_READONLY_OBJECT(CNamedTupleDefn, name)
PyGetSetDef gDefnGetSet[] = {ND_MEMBER(scope), ND_MEMBER(field_name_list),
                             ND_MEMBER(field_hint_list),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Prints the three lines saying why argument text did not parse.
int PrintParseFailure(PyObject* text, PyObject* exc, int defining, PyObject* toks) {
  Ref lines(PyUnicode_FromFormat("Failed to parse arguments: %R\n  exc = %R\n"
                                 "  defining = %s, token_list = %R\n",
                                 text, exc, defining ? "True" : "False", toks));
  if (!lines) return -1;
  return PyFile_WriteObject(lines.get(), PySys_GetObject("stdout"), Py_PRINT_RAW);
}

// Joins a name, "|", a number and "|" into one token, so that a scope name with an
// index suffix stays one name.
int JoinIndexedNames(PyObject* toks) {
  for (Py_ssize_t i = 0; i + 4 <= PyList_GET_SIZE(toks); ++i) {
    PyObject* t[4];
    for (int k = 0; k < 4; ++k) t[k] = PyList_GET_ITEM(toks, i + k);
    if (!PyUnicode_Check(t[1]) || !PyUnicode_Check(t[3]) ||
        PyUnicode_CompareWithASCIIString(t[1], "|") != 0 ||
        PyUnicode_CompareWithASCIIString(t[3], "|") != 0) {
      continue;
    }
    const int first = gL.GetTokenType(t[0], nullptr);
    if (first == -2) return -1;
    if (first != tokstep::kTokenId_NAME) continue;
    const int third = gL.GetTokenType(t[2], nullptr);
    if (third == -2) return -1;
    if (third != tokstep::kTokenId_NUMBER) continue;
    Ref joined(PyUnicode_FromFormat("%U|%U|", t[0], t[2]));
    if (!joined || PyList_SetSlice(toks, i, i + 4, nullptr) < 0 ||
        PyList_Insert(toks, i, joined.get()) < 0) {
      return -1;
    }
  }
  return 0;
}

// The argument records of call arguments, or of a definition's parameters, parsed
// from their text; None when the text does not parse.
PyObject* ParseArgsToNodes(PyObject* args_text, int defining) {
  Ref str(textkit::gShared.AsStr(args_text, nullptr));
  if (!str) return nullptr;
  if (str.get() == Py_None) {
    extkit::RaiseNoneAttribute("strip");
    return nullptr;
  }
  Ref text(PyObject_CallMethod(str.get(), "strip", nullptr));
  if (!text) return nullptr;
  if (PyUnicode_GetLength(text.get()) == 0) return PyList_New(0);
  Ref line(defining ? PyUnicode_FromFormat("def foo(%U):", text.get())
                    : PyUnicode_FromFormat("foo(%U)", text.get()));
  if (!line) return nullptr;
  Ref toks(gL.Tokenize(line.get(), nullptr));
  if (!toks) {
    // A text the tokenizer cannot read (a lone surrogate) does not parse either.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc(PyErr_GetRaisedException());
    if (PrintParseFailure(text.get(), exc.get(), defining, Py_None) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  if (!PyList_Check(toks.get())) {
    extkit::RaiseExpected("list", toks.get());
    return nullptr;
  }
  if (JoinIndexedNames(toks.get()) < 0) return nullptr;
  Ref mgr(PyObject_CallMethod(gL.manager, "GetAnalysisMgr", nullptr));
  if (!mgr) return nullptr;
  Ref analyzer(PyObject_GetAttrString(mgr.get(), "fPyiLogicalAnalyzer"));
  if (!analyzer) return nullptr;
  Ref node(PyObject_CallMethod(analyzer.get(), "ParseTokenListToNode", "OO", toks.get(),
                               Py_False));
  if (!node) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc(PyErr_GetRaisedException());
    if (PrintParseFailure(text.get(), exc.get(), defining, toks.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  if (defining) {
    const int is_def = PyObject_IsInstance(node.get(), gL.funcdef_cls);
    if (is_def < 0) return nullptr;
    if (!is_def) Py_RETURN_NONE;
    Ref params(PyObject_CallMethod(node.get(), "GetParameters", nullptr));
    if (!params) return nullptr;
    if (params.get() == Py_None) Py_RETURN_NONE;
    return Call(gL.defining_args, params.get());
  }
  const int is_atom = PyObject_IsInstance(node.get(), gL.atom_expr_cls);
  if (is_atom < 0) return nullptr;
  if (!is_atom) Py_RETURN_NONE;
  Ref trailers(PyObject_CallMethod(node.get(), "GetTrailers", nullptr));
  if (!trailers) return nullptr;
  const Py_ssize_t count = PyObject_Length(trailers.get());
  if (count < 0) return nullptr;
  if (count != 1) Py_RETURN_NONE;
  Ref trailer(PySequence_GetItem(trailers.get(), 0));
  if (!trailer) return nullptr;
  bool empty_call = true;
  for (int k = 0; k < 2 && empty_call; ++k) {
    Ref ctext(PyObject_CallMethod(trailer.get(), "GetChildText", "i", k));
    if (!ctext) return nullptr;
    empty_call = PyUnicode_Check(ctext.get()) &&
                 PyUnicode_CompareWithASCIIString(ctext.get(), k == 0 ? "(" : ")") == 0;
  }
  if (empty_call) return PyList_New(0);
  Ref nested(PyObject_CallMethod(trailer.get(), "GetNestedNode", nullptr));
  if (!nested) return nullptr;
  if (nested.get() == Py_None) Py_RETURN_NONE;
  return Call(gL.used_args, nested.get());
}

using ParseArgs = extkit::Function<ParseArgsToNodes, "_ParseArgsToNodes", extkit::AsObject<>,
                                   Arg<"args_text">, extkit::Opt<"defining", extkit::Truth, 0>>;

PyMethodDef gModuleFunctions[] = {
    ParseArgs::Def(" Parse args from text and return list of treeprobe nodes.  None is\n"
                   "  returned if syntax is invalid.  The text should _not_ include ( )\n"
                   "  around arguments "),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------

int PublishSingle(PyObject* m, PyTypeObject& t, PyTypeObject* base, PyMethodDef* methods,
                  const void* vtab, const char* doc) {
  t.tp_base = base;
  t.tp_new = Single_new;
  t.tp_init = SingleInit::Init<"_CSingleSpecialCasedSupport">;
  t.tp_traverse = SingleFields::Traverse;
  t.tp_clear = SingleFields::Clear;
  t.tp_dealloc = SingleFields::Dealloc;
  t.tp_methods = methods;
  t.tp_doc = doc;
  return extkit::PublishType(m, &t, vtab);
}

// The shared types of the modules this one is built against, module by module; a
// module that lacks one fails the load here rather than at its first use.
int BindSharedTypes() {
  Bound& b = gBound;
  if (sharedlayouts::ImportAll() < 0 || b.stmt_line.Bind(stmtline::kModuleName, "CStmtLine") < 0 ||
      factcodec::ImportClasses(b.fine_cursor, b.per_file_tokens, b.serializer) < 0 ||
      scoperec::ImportShared() < 0 || deduceddetails::ImportShared() < 0 ||
      treeprobe::ImportShared() < 0 || constvalues::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 || deducecalls::ImportShared() < 0 ||
      b.reducer.Bind(canonical::kModuleName, "CResolvedReducer") < 0 ||
      deduceengine::ImportShared() < 0 || deduceiterators::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || deducedefined::ImportShared() < 0 ||
      b.loc_cache.Bind(placememo::kModuleName, "CPlaceMemo") < 0 ||
      b.builder.Bind(suggestbuilder::kModuleName, "CSuggestBuilder") < 0 ||
      llparse::ImportNodeConverter(b.node_converter) < 0) {
    return -1;
  }
  return llparse::ImportParser(b.parser);
}

// The shared functions the supports and the argument re-parser call.
int BindSharedFunctions() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  if (Import(sm, symrec::kNonNestedFind, gL.NonNestedFind) < 0 ||
      Import(sm, symrec::kNonNestedSplit, gL.NonNestedSplit) < 0 ||
      Import(sm, symrec::kSplitArguments, gL.SplitArguments) < 0 ||
      Import(sm, symrec::kSplitSubscripts, gL.SplitSubscripts) < 0 ||
      Import(sm, symrec::kCreateSingleResolvedForInstance,
             gL.CreateSingleResolvedForInstance) < 0 ||
      Import(quickget::kModuleName, quickget::kTokenize, gL.Tokenize) < 0) {
    return -1;
  }
  return Import(quickget::kModuleName, quickget::kGetTokenType, gL.GetTokenType);
}

// The Python forms of the inline functions of the shared headers.
int BindInlineForms(PyObject* m) {
  using extkit::BindInlineFunctions;
  if (BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0) {
    return -1;
  }
  return BindInlineFunctions(m, treeprobe::gInlineFunctionDefs, treeprobe::kModuleName);
}

// The modules read at run time, also published under their names.
int ImportModules(PyObject* m) {
  static const char* const kImports[][2] = {
      {"typing", "typing"}, {"operator", "operator"},
      {"pysource.suggestbuilder", "suggestbuilder"}, {"pysource.deducectx", "deducectx"},
      {"pysource.deduceengine", "deduceengine"}, {"pysource.deduceiterators", "deduceiterators"},
      {"pysource.deduceddetails", "deduceddetails"}, {"pysource.deducetyping", "deducetyping"},
      {"pysource.constvalues", "constvalues"}, {"pysource.treeprobe", "treeprobe"},
      {"pysource.scoperec", "scoperec"}, {"pysource.textkit", "textkit"},
      {"pysource.symrec", "symrec"}, {"pysource._quickget", "_quickget"},
      {"pysource.manager", "manager"}, {"zirkbase.destroyable", "destroyable"}};
  for (const auto& [dotted, name] : kImports) {
    Ref mod(PyImport_ImportModule(dotted));
    if (!mod || PyModule_AddObjectRef(m, name, mod.get()) < 0) return -1;
  }
  const std::pair<const char*, PyObject**> kept[] = {
      {"symrec", &gL.symrec}, {"treeprobe", &gL.treeprobe},
      {"constvalues", &gL.constvalues}, {"manager", &gL.manager}};
  for (auto [name, slot] : kept) {
    Py_XSETREF(*slot, PyObject_GetAttrString(m, name));
    if (!*slot) return -1;
  }
  return 0;
}

// The module functions reached as attributes of their modules, the classes tested by
// name, the shared empty frozen set and the texts compared.
int BindNames() {
  const std::pair<PyObject*, std::pair<const char*, PyObject**>> attrs[] = {
      {gL.symrec, {"UpdatePossiblyNoneSet", &gL.update_set}},
      {gL.symrec, {"AppendToPossiblyNoneList", &gL.append_list}},
      {gL.constvalues, {"CreateValueFinder", &gL.value_finder}},
      {gL.treeprobe, {"GetDefiningArgInfoList", &gL.defining_args}},
      {gL.treeprobe, {"GetUsedArgInfoList", &gL.used_args}},
      {gL.treeprobe, {"CFuncdefStmt", &gL.funcdef_cls}},
      {gL.treeprobe, {"CAtomExpr", &gL.atom_expr_cls}}};
  for (const auto& [mod, named] : attrs) {
    Py_XSETREF(*named.second, PyObject_GetAttrString(mod, named.first));
    if (!*named.second) return -1;
  }
  Py_XSETREF(gL.empty_frozenset, Py_NewRef(*sharedlayouts::gSymrec.kEmptyFrozenSet));
  for (auto [text, slot] : {std::pair{"TypeVar", &gL.type_var}, {"None", &gL.none_text},
                            {"...", &gL.ellipsis}, {",", &gL.comma}, {":", &gL.colon},
                            {"=", &gL.equals}}) {
    Py_XSETREF(*slot, PyUnicode_InternFromString(text));
    if (!*slot) return -1;
  }
  return 0;
}

// The classes are made and published before anything but the destroyable base is
// imported, so that the inference modules, which import one another, may load in any
// order.
int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gSpecialCasedTypesSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CSpecialCasedTypesSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "Dispatches trailers of hand-inferred constructs to their single supports.";
  if (extkit::PublishType(m, &t, &gVtab) < 0) return -1;
  gSingleVtab.base = *destroyable::gShared.destroyable.methods;
  FillSubclassTables();
  gSingleSupportType.tp_getset = gSingleGetSet;
  if (PublishSingle(m, gSingleSupportType, &DestroyableType(), gSingleMethods, &gSingleVtab,
                    "The base of the single supports: it handles nothing.") < 0 ||
      PublishSingle(m, gTypeVarSupportType, &gSingleSupportType, gTypeVarMethods, &gTypeVarVtab,
                    "Calls of TypeVar.") < 0) {
    return -1;
  }
  PyTypeObject& d = gNamedTupleDefnType;
  d.tp_new = DefnFields::NewNone;
  d.tp_init = DefnInit::Init<"CNamedTupleDefn">;
  d.tp_traverse = DefnFields::Traverse;
  d.tp_clear = DefnFields::ClearToNone;
  d.tp_dealloc = DefnFields::Dealloc;
  d.tp_getset = gDefnGetSet;
  d.tp_doc = " Class to hold info about a NamedTuple.  Meant to be a fairly\n  plain data class ";
  if (extkit::PublishType(m, &d, nullptr) < 0 ||
      PublishSingle(m, gNamedTupleSupportType, &gSingleSupportType, gNamedTupleMethods,
                    &gNamedTupleVtab, "Named tuples: their fields, items and constructors.") < 0 ||
      PublishSingle(m, gEnumSupportType, &gSingleSupportType, gEnumMethods, &gEnumVtab,
                    "Members of enumeration classes.") < 0 ||
      PublishSingle(m, gSpecializedTupleSupportType, &gSingleSupportType, gTupleMethods,
                    &gTupleVtab, "Items and slices of fixed-length tuples.") < 0) {
    return -1;
  }
  // Types, then variables, then functions; then the Python forms and the imports.
  if (BindSharedTypes() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      stmtline::ImportKinds() < 0 || BindSharedFunctions() < 0 || BindInlineForms(m) < 0 ||
      ImportModules(m) < 0 || BindNames() < 0) {
    return -1;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  gL.kTypeHintKindFilter = sharedlayouts::KindFilter({*v.kTypeHintPrefix, *v.kSetTypeHintPrefix});
  if (!gL.kTypeHintKindFilter) return -1;
  gL.kDefClassImportKindFilter =
      sharedlayouts::KindFilter({*v.kFunctionPrefix, *v.kMethodPrefix, *v.kUnboundMethodPrefix,
                                 *v.kClassPrefix, *v.kImportPrefix, *v.kFromImportPrefix});
  if (!gL.kDefClassImportKindFilter) return -1;
  return PyModule_AddFunctions(m, gModuleFunctions);
}

}  // namespace

constexpr unsigned long kSupportFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
PyTypeObject gSpecialCasedTypesSupportType = extkit::StaticType(
    "pysource.deducespecialcases.CSpecialCasedTypesSupport", sizeof(CSpecialCasedTypesSupport),
    kSupportFlags);
PyTypeObject gSingleSupportType = extkit::StaticType(
    "pysource.deducespecialcases._CSingleSpecialCasedSupport",
    sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gTypeVarSupportType =
    extkit::StaticType("pysource.deducespecialcases._CTypeVarSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gNamedTupleDefnType = extkit::StaticType(
    "pysource.deducespecialcases.CNamedTupleDefn", sizeof(CNamedTupleDefn), kSupportFlags);
PyTypeObject gNamedTupleSupportType =
    extkit::StaticType("pysource.deducespecialcases._CNamedTupleSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gEnumSupportType =
    extkit::StaticType("pysource.deducespecialcases._CEnumSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gSpecializedTupleSupportType =
    extkit::StaticType("pysource.deducespecialcases._CSpecializedTupleSupport",
                       sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);

}  // namespace deducespecialcases

EXTKIT_MODULE(deducespecialcases, "pysource.deducespecialcases", deducespecialcases::Body)
