// pysource.deducespecialcases: the dispatcher and its single supports, with their
// fields, construction and method tables, and the named-tuple definition record.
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

// The type objects are declared ahead of their definitions at the end of the source because code
// in between takes their addresses: the field helpers as template arguments, the type checks,
// Support_Init and TableOf. They must stay outside the unnamed namespace, where the definitions
// are.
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

// Reads the base type at call time instead of keeping it in a constant: the pointer is filled in
// by destroyable::ImportShared, the first step of Body, so a call before that step would
// dereference a null type.
PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }
using extkit::Obj;

// Class bindings filled by BindSharedTypes while the module loads. The supports test objects
// against `loc_cache` and `builder` before they cast them to the C layouts, so those casts depend
// on the binding having succeeded.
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

// These accessors are passed as template arguments to the argument checkers further down. A
// function is needed there because the type pointer is not known until Body has bound the module
// that owns it; the checker then asks for it at each call.
PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* TypingType() { return deducetyping::gShared.typing_support.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* BuilderType() { return gBound.builder.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

// ---------------------------------------------------------------------------
// The dispatcher.

// Destroys the single supports in the order they are asked.
int Support_destroy_impl(Self* self) {
  // The field is tested before the list macros are used on it, because those macros do no check of
  // their own. An object whose list is not a real list raises the error Python gives for looping
  // over a non-iterable.
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return -1;
  }
  // The length is read again on each turn and the support is held by its own reference, since
  // `destroy` is a Python-level call that could change the list. The first failure ends the walk,
  // and the supports after it are then not asked.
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
  // These four modules are filled by ImportModules before BindNames runs, which reads the
  // functions and classes below as attributes of them. Swapping the two steps would look
  // attributes up on null.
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
  // Both filters are built last in Body, because they are made from prefix bytes that are only
  // available once the symrec variables are imported. AnnotatedField uses the first to walk type
  // hints; the enum look-up uses the second to find names that are no members.
  PyObject* kTypeHintKindFilter = nullptr;
  PyObject* kDefClassImportKindFilter = nullptr;
} gL;

using SingleTable = _CSingleSpecialCasedSupport_vtab;
using SingleSlot = decltype(&SingleTable::ResolveCall);

// The single support at position i of the dispatcher's list, checked.
Single* SupportAt(PyObject* list, Py_ssize_t i) {
  // Returns a borrowed pointer out of the list. A caller that goes on to run the support takes its
  // own reference first, since the support may run Python code that alters the list.
  PyObject* o = PyList_GET_ITEM(list, i);
  if (!PyObject_TypeCheck(o, &gSingleSupportType)) {
    extkit::RaiseExpected("_CSingleSpecialCasedSupport", o);
    return nullptr;
  }
  return reinterpret_cast<Single*>(o);
}

// The object stores its table under the type of the destroyable base. The cast back is valid
// because TableOf gives each single support a table whose leading part is this layout, so it must
// only be used on objects that SupportAt has checked.
const SingleTable* TableOfSupport(Single* s) {
  return reinterpret_cast<const SingleTable*>(s->base.vtab);
}

// Adds the members of `more` (any iterable) to the set `into`.
int AddAll(PyObject* into, PyObject* more) {
  // PyIter_Next returns null both at the end and on failure, so the error indicator is what tells
  // the two apart after the loop. Members added before a failure stay in `into`; callers drop the
  // whole result in that case.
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
  // The template parameter names a table slot, so the same body serves subscripts, attributes and
  // calls. Every support is given the same full `left_resolved`: what an earlier support consumed
  // is not hidden from a later one, and the removal happens once, after the loop.
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return nullptr;
  }
  Ref consumed(PyList_New(0));
  if (!consumed) return nullptr;
  Ref made;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // The slots are called straight through the C table, past the argument parsing a Python call
    // would get, so the types they cast to are checked here first. The checks sit inside the loop,
    // so with an empty list of supports they are not made.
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
    // A support's Python override may drop the support from the list while it is running; this
    // reference keeps it alive until its answer is in.
    Ref keep = Ref::borrow(Obj(support));
    Ref answer((TableOfSupport(support)->*Slot)(support, left_resolved, trailer, ctx,
                                               consumed.get()));
    if (!answer) return nullptr;
    // None and an empty set mean different things. None says the support has nothing to report and
    // leaves `made` alone, while an empty set creates `made`, so the caller gets an empty union
    // instead of None: the construct was recognized but gives no records.
    if (answer.get() == Py_None) continue;
    if (!made) {
      made.reset(PySet_New(nullptr));
      if (!made) return nullptr;
    }
    if (AddAll(made.get(), answer.get()) < 0) return nullptr;
  }
  PyObject* first = made ? made.get() : Py_None;
  if (PyList_GET_SIZE(consumed.get()) == 0) return PyTuple_Pack(2, first, left_resolved);
  // The records are copied into a mutable set, the consumed ones discarded and the rest frozen
  // again. Discard accepts a record that is already gone, so one consumed twice does no harm: {A,
  // B, C} with consumed [B, B] leaves {A, C}.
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
  // Unlike the resolve operations, this hands one mutable set from support to support. A record
  // that one support removes is not seen by those after it, so the order of the list decides who
  // adds the names for a record that two could handle.
  PyObject* list = self->_fSingleSpecialCasedList;
  if (!PyList_Check(list)) {
    extkit::RaiseNotIterable(list);
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // Only an exact set or None passes; a frozen set or a subclass of set is refused here. The
    // supports take their handled records out of this very object, and the caller sees the smaller
    // set afterwards.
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

// The base part stays empty until Body copies the destroyable methods into it, which must happen
// before the type is published and an instance can be made with this table.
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

// Only allocates the object with its table; the engine, the typing support and the list of single
// supports come from `__init__`.
PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

// Makes the single supports type-variable first; they are asked enum, named tuple,
// tuple, type variable.
int Support_Init(Self* self, PyObject* engine, PyObject* typing_support) {
  // All four supports are built before the list is, and the list is stored only when it is
  // complete, so a failure half way never leaves a partial list in the field.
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
  // The numbers index `types` above: 1 is the enum support, 2 the named-tuple one, 3 the tuple one
  // and 0 the type-variable one. Order of making and order of asking are thus set separately; a
  // support added to `types` must be added here too, or it is made and then dropped.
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
// Zero reports success with no names added and leaves `resolved` as it was, so the next support
// still sees every record.
int Single_AddCompletions(Single*, PyObject*, PyObject*, PyObject*) { return 0; }

using extkit::Arg;
using extkit::Exact;
using extkit::InstanceOf;
using SetOrNone = extkit::AsObject<PyObject, &PySet_Type, true>;
// One declaration makes the three resolve operations, which differ only in name. The `true` flags
// admit None next to the named type, which is why the bodies test `ctx` and `consumed` for None
// before they use them.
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

// The base part is filled in Body. FillSubclassTables then copies this whole table into each
// subclass table, so whatever is missing here at that moment is missing in all four copies.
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
  // The argument list ends at the first null pointer, so each argument must be a real object: a
  // null in the middle would silently cut the call short. Callers check their references before
  // passing them.
  return PyObject_CallFunctionObjArgs(fn, static_cast<PyObject*>(args)..., nullptr);
}

// The scope of the context's whole expression (borrowed), where argument texts are
// read; null with an exception set.
symrec::CScope* WholeScope(PyObject* ctx) {
  // None is answered with the AttributeError Python code would raise on reading the attribute.
  // Anything else is cast without a further test, so the caller must pass a CInferContext or None.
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
  // The result is borrowed from the whole expression. A caller that runs other code before it is
  // done with the scope takes its own reference, as the named-tuple functions below do.
  return reinterpret_cast<symrec::CScope*>(scope);
}

// The text read in the whole expression's scope, as a new fully scoped name.
PyObject* InWholeScope(PyObject* ctx, PyObject* text) {
  // Argument texts of a call or subscript are names as written at the place of the expression, so
  // this is the scope in which they mean what the source says.
  symrec::CScope* scope = WholeScope(ctx);
  if (!scope) return nullptr;
  return Obj(symrec::CScope_ExprIn(scope, text));
}

// Returns the same object under its C type, with no new reference; it lives as long as the
// caller's own hold on `o`. A foreign object raises TypeError-style errors here instead of being
// read with the wrong layout.
symrec::CSingleResolvedInfo* AsSingleInfo(PyObject* o) {
  if (!sharedlayouts::gBound.single_resolved.IsInstance(o)) {
    extkit::RaiseExpected("CSingleResolvedInfo", o);
    return nullptr;
  }
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

// `attr` only serves the message: when the field is None, the error names the attribute the caller
// was about to use, as Python would. The result is borrowed from the support.
deducetyping::CTypingGenericSupport* TypingOf(Single* self, const char* attr) {
  PyObject* ts = self->_fTypingSupport;
  if (!PyObject_TypeCheck(ts, TypingType())) {
    extkit::RaiseNoneAttributeOrExpected(ts, attr, "CTypingGenericSupport");
    return nullptr;
  }
  return reinterpret_cast<deducetyping::CTypingGenericSupport*>(ts);
}

// The table pointer is kept in the object under its base type; the cast gives the typing support's
// own slots back and relies on TypingOf having checked the object.
const deducetyping::CTypingGenericSupport_vtab* TypingTable(
    deducetyping::CTypingGenericSupport* ts) {
  return reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(ts->base.vtab);
}

// Position of `what` in `text` outside brackets and string literals, from `start`;
// -1 when absent, -2 with an exception set.
Py_ssize_t FindOutside(PyObject* text, PyObject* what, Py_ssize_t start = 0) {
  // `n` says how many of the optional arguments are given, here one, the start. As an example,
  // looking for "=" in "a[b=1]=c" passes over the one at 3, which is inside brackets, and answers
  // 6.
  symrec::NonNestedFindArgs from;
  from.n = 1;
  from.start = start;
  return gL.NonNestedFind(text, what, &from);
}

// Whether the bracket and literal scanners can read the str: UTF-8 without NUL
// (source text never holds a NUL or a lone surrogate; a subscript that does selects
// nothing).
bool Readable(PyObject* text) {
  // A str that cannot be encoded raises in the conversion; the error is cleared and reported as
  // false, since callers treat such text as one they cannot interpret and not as a failure. `text`
  // must be a str, and callers test that first where it is not given.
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
  // The bounds count characters, as the positions from FindOutside do, not bytes of the UTF-8
  // form; mixing the two would cut non-ASCII text in the wrong place.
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
  // Sorts the arguments into what a special form takes. For TypeVar('T', int, bound=str) the name
  // is the term 'T' and the texts are "int" and "bound=str", which gives the positional list ['T',
  // int] and the keyword list [("bound", str)], each value a scoped term.
  Ref name;
  if (scoped_name == Py_None) {
    // A call without arguments arrives with no name. Reading the text "None" as an expression puts
    // a term in its place, so the positional list always starts with one and the real arguments
    // never move into the name's position.
    name.reset(InWholeScope(ctx, gL.none_text));
    if (!name) return nullptr;
  } else {
    name = Ref::borrow(scoped_name);
  }
  Ref positional(PyList_New(0));
  if (!positional || PyList_Append(positional.get(), name.get()) < 0) return nullptr;
  // Stays None until the first keyword is met, so the typing support can tell "no keywords" from a
  // list of them; the append helper is called with None or the list so far, and its result takes
  // the place of both.
  Ref keywords = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(sub_str_list));
  if (!it) return nullptr;
  while (Ref text{PyIter_Next(it.get())}) {
    // Only an "=" outside brackets and literals makes a keyword. "default=f(x=1)" is split into
    // "default" and "f(x=1)", while "f(x=1)" alone has its "=" inside the parentheses and remains
    // positional.
    const Py_ssize_t eq = FindOutside(text.get(), gL.equals);
    if (eq == -2) return nullptr;
    if (eq < 0) {
      Ref term(InWholeScope(ctx, text.get()));
      if (!term || PyList_Append(positional.get(), term.get()) < 0) return nullptr;
      continue;
    }
    const Py_ssize_t n = PyUnicode_GetLength(text.get());
    Ref keyword(StrippedSlice(text.get(), 0, eq));
    // Each step runs only when the one before gave an object, so a failure anywhere falls through
    // to one null test on `pair`, with the first exception still set.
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
  // Two optional arguments are given, the positional and the keyword terms. The answer can be None
  // when no instance can be made, and TypeVar_ResolveCall tests for that before it consumes
  // anything.
  sub.n = 2;
  sub.pos_sub_list = positional.get();
  sub.kw_sub_list = keywords.get();
  return TypingTable(ts)->GetSingleForSpecialFormName(ts, gL.type_var, 1, ctx, &sub);
}

// Going through the object's own table lets a Python subclass replace CreateTypeVarSpFormInstance
// and still be called from ResolveCall.
const _CTypeVarSupport_vtab* TypeVarTable(Single* self) {
  return reinterpret_cast<const _CTypeVarSupport_vtab*>(self->base.vtab);
}

// Only a class record named TypeVar at a typing location is the TypeVar call; the
// records are taken only once the instance is made, so that with no typing location
// known the call is left to the general rules.
PyObject* TypeVar_ResolveCall(Single* self, PyObject* left_resolved, PyObject* trailer,
                              PyObject* ctx, PyObject* consumed) {
  // Matching records are gathered here first and moved to `consumed` at the end. Had they been
  // appended to `consumed` at once, a later step that gives None would already have taken them
  // away from the general rules.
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
    // The location cache is looked up only once a class record is met, so a support without a
    // cache raises only for input that needs one; a set of functions or instances passes without
    // it.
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
    // Tested only when there is something to take: a Python caller may pass None for `consumed`,
    // and gets the error of calling `append` on None only if a TypeVar record was found.
    if (consumed == Py_None) {
      extkit::RaiseNoneAttribute("append");
      return nullptr;
    }
    if (PyList_Append(found.get(), item.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // With no TypeVar record in the set the trailer is not even split, so a malformed argument text
  // of some other call has no effect here.
  if (PyList_GET_SIZE(found.get()) == 0) Py_RETURN_NONE;
  Ref texts(gL.SplitArguments(trailer, nullptr));
  if (!texts) return nullptr;
  if (!PyList_Check(texts.get())) {
    extkit::RaiseExpected("list", texts.get());
    return nullptr;
  }
  Ref name = Ref::borrow(Py_None);
  // The first argument is the variable's name and is removed from the texts, so it is not counted
  // again among the constraints. For ('T', int, str) the name is 'T' and the texts left are
  // ["int", "str"]; with no arguments the name stays None.
  if (PyList_GET_SIZE(texts.get()) > 0) {
    name.reset(InWholeScope(ctx, PyList_GET_ITEM(texts.get(), 0)));
    if (!name || PySequence_DelItem(texts.get(), 0) < 0) return nullptr;
  }
  Ref made(TypeVarTable(self)->CreateTypeVarSpFormInstance(self, name.get(), texts.get(), ctx));
  if (!made) return nullptr;
  if (made.get() == Py_None) Py_RETURN_NONE;
  // Reached only with an instance in hand, so the records move into `consumed` together or not at
  // all, short of an append that fails.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
    if (PyList_Append(consumed, PyList_GET_ITEM(found.get(), i)) < 0) return nullptr;
  }
  // The answer has one member however many class records matched, for instance when the same class
  // is known from two typing files.
  Ref out(PySet_New(nullptr));
  if (!out || PySet_Add(out.get(), made.get()) < 0) return nullptr;
  return out.release();
}

// Removes the type variables from the mutable set `left_resolved`.
int TypeVar_Disable(Single* self, PyObject* left_resolved, PyObject*, PyObject* ctx) {
  // The type variables are collected first and removed after the loop, since a Python set must not
  // change its size while it is iterated. `left_resolved` must be mutable when there is something
  // to remove; if nothing is found it is not touched. The trailer has no influence.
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
  // The tuple functions call one another through this table and not directly, so a subclass that
  // overrides one step, such as the index look-up, changes the others that depend on it.
  return reinterpret_cast<const _CSpecializedTupleSupport_vtab*>(self->base.vtab);
}

// Python's rules for an index into `length` elements: an item index in range, or -1;
// a slice bound clamped to 0 .. length.
Py_ssize_t Tuple_NormalizeIndexVal(Single*, Py_ssize_t index, Py_ssize_t length, int for_slice) {
  // With a length of 3, item index -1 becomes 2 and item index 3 gives -1, meaning no such
  // element. As slice bounds, -5 becomes -2 and is raised to 0, and 7 is lowered to 3. The length
  // is added only to negative values, so a very large index cannot overflow.
  if (index < 0) index += length;
  if (for_slice) return index < 0 ? 0 : (index > length ? length : index);
  return index >= 0 && index < length ? index : -1;
}

// A tuple of any length is written as one type followed by "...", so exactly two texts with the
// second equal to "..." count: ["int", "..."] gives 1, ["int"] and ["int", "str"] give 0. Errors
// are -2, which callers catch with their test for a negative result.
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
  // A text without a closing parenthesis cannot be the empty tuple, so ordinary element types such
  // as "int" leave here before the scope is asked for its terms.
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
  // Only blanks are dropped before the comparison, so "( )" also counts as empty, while "(())" or
  // "(x)" does not.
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
  // A record subscripted with [int, str] gives ["int", "str"]. No class scope, no subscripts and
  // the empty tuple all give an empty list instead of an error. Callers rely on always getting a
  // real list, which they read with the unchecked list macros.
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
  // The empty tuple's "()" arrives as one text and would otherwise be taken for one element type.
  // With two or more texts the question does not arise, since each then stands for an element.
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
  // The text is turned into a term of the whole expression's scope, a value finder is made for
  // just this question and destroyed again, and the integers are picked from what it found. An
  // empty list means that no integer is known, and the callers treat that case on their own.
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
    // Destroying the finder runs Python code, which must not start with an exception set, so the
    // error of the look-up is taken out first. If there was one it is put back and wins over any
    // error of `destroy`; a failing `destroy` is reported only when the look-up succeeded.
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
    // Values of other types are passed over without an error. True and False count as 1 and 0
    // here, since bool is a subclass of int, just as they do when Python indexes a tuple.
    if (PyLong_Check(v.get()) && PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// The members of the hint of element text `text` read in the single's scope, added
// to `out`.
int AddElementType(Single* self, PyObject* out, symrec::CSingleResolvedInfo* single,
                   PyObject* text, PyObject* ctx) {
  // The element text comes out of the record's class, so it is read in the record's scope, not in
  // the scope of the expression being analysed, where the same name might mean something else.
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
  // A hint that resolves to None adds nothing and is no failure; the element then simply
  // contributes no types to the union.
  return hint.get() == Py_None ? 0 : AddAll(out, hint.get());
}

// Collects ints of a value list into `out`, each as a machine word.
int IntsOf(PyObject* list, std::vector<Py_ssize_t>& out) {
  // With no exception type given, an integer too large for a machine word is clipped to the
  // nearest limit and not refused, which then counts as out of range or as the slice's end. A
  // result of -1 is also a valid index, so only the error indicator shows a failure.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const Py_ssize_t v = PyNumber_AsSsize_t(PyList_GET_ITEM(list, i), nullptr);
    if (v == -1 && PyErr_Occurred()) return -1;
    out.push_back(v);
  }
  return 0;
}

// Turns a slice into new tuple records. For the elements [int, str, bytes] and the text "1:", the
// parts are "1" and "", the bounds {1} and {3}, the picked texts ["str", "bytes"], and the record
// made is the tuple class subscripted with "[str,bytes]".
PyObject* Tuple_ResolveGetItemSingleSliceArg(Single* self, PyObject* single_obj, PyObject* arg0,
                                             PyObject* ctx) {
  Ref elems(ElementTexts(single_obj));
  if (!elems) return nullptr;
  const int var = TupleTable(self)->_IsVariableLength(self, elems.get());
  if (var < 0) return nullptr;
  // Any slice of a tuple of unknown length has the same type again, so the answer is the record
  // itself and the bounds are not looked at.
  if (var) return PyFrozenSet_New(Ref(PyTuple_Pack(1, single_obj)).get());
  if (!PyUnicode_Check(arg0)) {
    extkit::RaiseExpected("str", arg0);
    return nullptr;
  }
  if (!Readable(arg0)) return Py_NewRef(gL.empty_frozenset);
  // Every text between colons is a part, the one after the last colon too, even empty.
  std::vector<Ref> parts;
  // Trace for "1:2": the first colon is at 1, which gives the part "1" and moves `from` to 2; no
  // colon follows, so the rest, "2", is the second part and the loop ends. Colons inside brackets
  // or literals do not split.
  const Py_ssize_t len = PyUnicode_GetLength(arg0);
  Py_ssize_t from = 0;
  for (;;) {
    const Py_ssize_t at = FindOutside(arg0, gL.colon, from);
    if (at == -2) return nullptr;
    Ref part(StrippedSlice(arg0, from, at < 0 ? len : at));
    if (!part) return nullptr;
    parts.push_back(std::move(part));
    // The loop also stops at the third part: a slice with a step is refused just below, so how
    // many more parts follow does not matter.
    if (at < 0 || parts.size() > 2) break;
    from = at + 1;
  }
  // An empty set and not None, because the caller has already consumed the record. The general
  // rules no longer get it, and the result is that nothing is known about this slice.
  if (parts.size() != 2) return Py_NewRef(gL.empty_frozenset);
  const Py_ssize_t n = PyList_GET_SIZE(elems.get());
  // Two lists of candidates, the starts and the stops, because the value finder can give several
  // values for one expression.
  std::vector<Py_ssize_t> bounds[2];
  for (int k = 0; k < 2; ++k) {
    if (PyUnicode_GetLength(parts[k].get()) == 0) {
      // A bound that is left out takes Python's default: 0 for the start, the number of elements
      // for the stop.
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
  // Every start is paired with every stop, and more than four pairs are given up as too vague: two
  // starts with two stops pass, five starts with one stop do not. If either side has no known
  // value the product is 0, the loops do nothing and the answer is an empty set.
  if (bounds[0].size() * bounds[1].size() > 4) return Py_NewRef(gL.empty_frozenset);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  for (Py_ssize_t start : bounds[0]) {
    for (Py_ssize_t stop : bounds[1]) {
      // `start` is a copy that the inner loop overwrites, so it is normalized again for each
      // further stop. That is harmless because a value within 0 .. n comes out unchanged: with
      // three elements -1 becomes 2, and 2 stays 2.
      start = TupleTable(self)->_NormalizeIndexVal(self, start, n, 1);
      stop = TupleTable(self)->_NormalizeIndexVal(self, stop, n, 1);
      // A slice of everything gives the record back as it is instead of building an equal one. The
      // test comes before the one for an empty range, so a tuple without elements, where both
      // bounds are 0, also gives itself.
      if (start == 0 && stop == n) {
        if (PySet_Add(out.get(), single_obj) < 0) return nullptr;
        continue;
      }
      // An empty range such as 2:1 adds no record, not even one for the empty tuple.
      if (start >= stop) continue;
      Ref picked(PyList_GetSlice(elems.get(), start, stop));
      Ref joined(picked ? PyUnicode_Join(gL.comma, picked.get()) : nullptr);
      Ref subs(joined ? PyUnicode_FromFormat("[%U]", joined.get()) : nullptr);
      if (!subs) return nullptr;
      // The class scope still carries the old subscripts. They are taken off first and the picked
      // ones put on the plain scope, so the new record has only the subscripts of the slice. The
      // instance is then made from that scope's location and name.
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
  // Decides between item and slice, finds the possible index values and joins the hints of the
  // elements they select. For the elements [int, str] and the text "-1" the value is -1,
  // normalized to 1, and the answer is what "str" resolves to.
  if (!PyUnicode_Check(arg0)) {
    extkit::RaiseExpected("str", arg0);
    return nullptr;
  }
  if (!Readable(arg0)) return Py_NewRef(gL.empty_frozenset);
  // Only a colon outside brackets and literals makes a slice: "1:2" goes to the slice function,
  // while "d[1:2]" is an index expression whose colon belongs to an inner subscript.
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
  // Without element texts there is no type to select. The answer is an empty set, so the subscript
  // counts as handled with no known result.
  if (n == 0) return Py_NewRef(gL.empty_frozenset);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  const int var = TupleTable(self)->_IsVariableLength(self, elems.get());
  if (var < 0) return nullptr;
  // In a tuple of one repeated type any index selects that type, so only the first text is used;
  // the second is the "..." marker and must not be resolved as a hint.
  if (var) {
    if (AddElementType(self, out.get(), single, PyList_GET_ITEM(elems.get(), 0), ctx) < 0) {
      return nullptr;
    }
    return PyFrozenSet_New(out.get());
  }
  std::vector<Py_ssize_t> indexes;
  // When no index value is known, each element could be meant, so the answer is the union over all
  // of them: an unknown index into [int, str] gives both types.
  if (PyList_GET_SIZE(vals.get()) == 0) {
    for (Py_ssize_t i = 0; i < n; ++i) indexes.push_back(i);
  } else if (IntsOf(vals.get(), indexes) < 0) {
    return nullptr;
  }
  for (Py_ssize_t index : indexes) {
    const Py_ssize_t at = TupleTable(self)->_NormalizeIndexVal(self, index, n, 0);
    // An index past either end is skipped and not reported. When every known value is out of range
    // the answer is an empty set.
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
  // Starts as None and stays so when no specialized tuple is in the set, which tells the
  // dispatcher that this support had nothing to say.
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
    // The record is taken before the trailer is judged, so a subscript that cannot be read or that
    // has several parts does not fall back to the general rules.
    if (PyList_Append(consumed, item.get()) < 0) return nullptr;
    if (!PyUnicode_Check(trailer) || !Readable(trailer)) continue;
    // The parts between the brackets, each stripped.
    static constexpr symrec::NonNestedSplitArgs kInside{{3}, 1, -1, 1};
    // The options leave out the first and last character, which are the brackets, and strip each
    // part: "[0]" gives one part "0", while "[0, 1]" gives two and is passed over by the count
    // test below.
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
// Named tuples and enumeration members.  A named-tuple type made by a call lives as a
// synthetic class of the typing module whose scope name carries its definition; the
// definition is read back out of that name whenever a record of the class is met.

PyObject* ParseArgsToNodes(PyObject* args_text, int defining);

// What the named-tuple and enumeration supports read at run time.
struct NamedTupleLoaded {
  // The functions here are attributes of the symrec module and are called as Python objects;
  // BindNamedTupleNames fills them once gL.symrec is set.
  PyObject* parent_and_leaf = nullptr;   // symrec.ParentAndLeafScopeNames
  PyObject* prefix_with_loc = nullptr;   // symrec.PrefixWithLocationAndScope
  PyObject* string_literal = nullptr;    // symrec.ObjectForStringLiteral
  PyObject* join_scope_names = nullptr;  // symrec.JoinTwoScopeNames
  PyObject* split_suffixes = nullptr;    // symrec.SplitScopeNameFromSuffixes
  PyObject* split_trailers = nullptr;    // symrec.SplitTrailers
  PyObject* decode_literal = nullptr;    // symrec.DecodeStringLiteral
  PyObject* single_info = nullptr;       // symrec.SingleResolvedInfo
  PyObject* for_class = nullptr;         // symrec.CreateSingleResolvedForClass
  PyObject* instance_name = nullptr;     // symrec.GetInstanceNameForClass
  PyObject* fully_scoped = nullptr;      // symrec.FullyScopedName
  PyObject* logical_index = nullptr;     // symrec.GetLogicalIndexFromInfoBytes
  PyObject* add_to_set = nullptr;        // symrec.AddToPossiblyNoneSet
  // The generic name is also the beginning of each synthetic name, so the two are told apart by
  // different tests: equality for plain NamedTuple, and a prefix test that includes the "[" for a
  // synthetic class.
  PyObject* generic_name = nullptr;      // "NamedTuple|0|"
  PyObject* specialized_start = nullptr;  // "NamedTuple|0|["
  PyObject* class_name = nullptr;        // "NamedTuple"
  PyObject* callee_start = nullptr;      // "namedtuple|"
  PyObject* collections = nullptr;       // "collections"
  PyObject* collections_init = nullptr;  // "collections.__init__"
  PyObject* space = nullptr;             // " "
  PyObject* dot = nullptr;               // "."
  PyObject* dunder = nullptr;            // "__"
  PyObject* empty = nullptr;             // ""
  PyObject* instance_domains = nullptr;  // ("instance",)
  PyObject* empty_tuple = nullptr;
  PyObject* third_item = nullptr;        // operator.itemgetter(2)
} gN;

// Gives the engine's location cache under its C type, borrowed. The field may be None, as
// Single_Init accepts an engine without a cache; the error then names `attr`, the method the
// caller wanted.
placememo::CPlaceMemo* MemoOf(Single* self, const char* attr) {
  PyObject* cache = self->_fLocCache;
  if (!gBound.loc_cache.IsInstance(cache)) {
    extkit::RaiseNoneAttributeOrExpected(cache, attr, "CPlaceMemo");
    return nullptr;
  }
  return reinterpret_cast<placememo::CPlaceMemo*>(cache);
}

// Whether `loc` is a typing-module location: 1 or 0, -2 with an exception set.
int IsTypingLocOf(Single* self, PyObject* loc) {
  // Folds each negative answer into -2, the failure value of the truth functions in this group, so
  // their callers can pass it on unchanged.
  placememo::CPlaceMemo* memo = MemoOf(self, "IsTypingLoc");
  if (!memo) return -2;
  const int r = placememo::MethodsOf(memo)->IsTypingLoc(memo, loc);
  return r < 0 ? -2 : r;
}

// The typing module's top-level scope; null on failure.
PyObject* TypingGlobalScope(Single* self) {
  // Hints inside a synthetic name, and the Literal text of an enum member, are rewritten so that
  // they can be read from this scope, because the records that carry them are placed at the typing
  // module.
  placememo::CPlaceMemo* memo = MemoOf(self, "GetTypingLoc");
  if (!memo) return nullptr;
  Ref loc(placememo::MethodsOf(memo)->GetTypingLoc(memo));
  if (!loc) return nullptr;
  return Obj(symrec::gShared.GlobalScope(loc.get()));
}

// Synthetic named-tuple classes are created at this location. The functions that recognize them
// begin by asking IsTypingLoc about the record's location, so a class placed elsewhere would not
// be recognized again. The reference is the caller's to release.
PyObject* TypingPyiLoc(Single* self) {
  placememo::CPlaceMemo* memo = MemoOf(self, "GetTypingPyiLoc");
  if (!memo) return nullptr;
  return placememo::MethodsOf(memo)->GetTypingPyiLoc(memo);
}

// Whether the analysed Python is 2 or older: 1 or 0, -2 with an exception set.
int AnalysedPython2(Single* self) {
  // The enum operations ask this first and step aside for Python 2, so there enum members are left
  // to the general rules. As -1 may be a plain value, a failure is recognized by the error
  // indicator as well.
  placememo::CPlaceMemo* memo = MemoOf(self, "GetPythonMajorVersion");
  if (!memo) return -2;
  const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
  if (major == -1 && PyErr_Occurred()) return -2;
  return major < 3;
}

// Checks the field each time it is needed and returns it borrowed; `attr` is the name put into the
// error when the engine is None.
PyObject* EngineOf(Single* self, const char* attr) {
  PyObject* engine = self->_fEngine;
  if (!PyObject_TypeCheck(engine, EngineType())) {
    extkit::RaiseNoneAttributeOrExpected(engine, attr, "CDeduceEngine");
    return nullptr;
  }
  return engine;
}

// The engine's details store (borrowed); null on failure.
PyObject* DetailsStoreOf(Single* self, const char* attr) {
  // Only None is ruled out here. A caller that goes through the store's C table checks the type
  // itself first, as NT_GetDefnFromSubclass does; the enum functions call the store by method name
  // and need no such check.
  PyObject* engine = EngineOf(self, "_fDetailsStore");
  if (!engine) return nullptr;
  PyObject* store = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fDetailsStore;
  if (store == Py_None) {
    extkit::RaiseNoneAttribute(attr);
    return nullptr;
  }
  return store;
}

// Python code calling these methods may pass None for the consumed list. That raises only when
// there really is a record to append.
int AppendConsumed(PyObject* consumed, PyObject* single) {
  if (consumed == Py_None) {
    extkit::RaiseNoneAttribute("append");
    return -1;
  }
  return PyList_Append(consumed, single);
}

// Whether the str or bytes `text` starts (at == 0) or ends (at == -1) with one of the
// ASCII characters of `chars`; an empty text does neither.
bool EdgeIn(PyObject* text, int at, const char* chars) {
  // For "(a)" the start is in "([" and the end is in ")]". Bytes and str are both accepted because
  // trailers arrive in either form; None and other types answer false, so callers need no separate
  // test.
  Py_UCS4 c;
  if (PyUnicode_Check(text)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    c = PyUnicode_READ_CHAR(text, at == 0 ? 0 : n - 1);
  } else if (PyBytes_Check(text)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(text);
    if (n == 0) return false;
    c = static_cast<unsigned char>(PyBytes_AS_STRING(text)[at == 0 ? 0 : n - 1]);
  } else {
    return false;
  }
  // NUL is excluded by hand, because strchr also finds the terminating NUL of `chars` and would
  // report it as a match; characters above ASCII are excluded before the value is narrowed for
  // that call.
  return c != 0 && c < 128 && std::strchr(chars, static_cast<int>(c)) != nullptr;
}

// The instance record of the class `name` at `loc`; null on failure.
PyObject* ForInstance(PyObject* loc, PyObject* name) {
  // A record's scope name decides what the instance is an instance of, so passing a synthetic name
  // with its subscripts makes an instance that carries the whole definition with it.
  symrec::CreateSingleResolvedForInstanceArgs a;
  a.n = 1;
  a.arg1 = name;
  return gL.CreateSingleResolvedForInstance(loc, &a);
}

// The text's parts between its first and last character at top-level commas, each
// stripped, as a list; null on failure.
PyObject* InnerParts(PyObject* text) {
  // For "(a, [b, c])" the result is ["a", "[b, c]"]: the comma inside the inner brackets does not
  // split. The outer two characters are left out whatever they are, so callers test them with
  // EdgeIn first. The result is always a new list, safe for the list macros and for changes.
  static constexpr symrec::NonNestedSplitArgs kInside{{3}, 1, -1, 1};
  Ref parts(gL.NonNestedSplit(text, gL.comma, &kInside));
  if (!parts) return nullptr;
  if (parts.get() == Py_None) return PyList_New(0);
  return PySequence_List(parts.get());
}

// Calls obj.method(), keeping an exception already set: -1 when one was set or the
// call fails (its own exception then takes the place of the earlier one).
int CallKeepingError(PyObject* obj, const char* method) {
  // The pending exception has to be taken out before Python code runs. Since -1 also stands for an
  // exception that was there before the call, a loop that ended with an error needs no test of its
  // own when this follows: the error surfaces here.
  PyObject* exc = PyErr_GetRaisedException();
  Ref r(PyObject_CallMethod(obj, method, nullptr));
  if (!r) {
    Py_XDECREF(exc);
    return -1;
  }
  if (exc) {
    PyErr_SetRaisedException(exc);
    return -1;
  }
  return 0;
}

// The named-tuple steps are called through this table, so a Python subclass that overrides one of
// them, for instance `_ResolveField`, changes what the other steps see.
const _CNamedTupleSupport_vtab* NTTable(Single* self) {
  return reinterpret_cast<const _CNamedTupleSupport_vtab*>(self->base.vtab);
}

// As for named tuples, the member look-up is reached through the table; attribute access and
// completion both use it and so agree on what a member is.
const _CEnumSupport_vtab* EnumTable(Single* self) {
  return reinterpret_cast<const _CEnumSupport_vtab*>(self->base.vtab);
}

// Needed where the fields are read straight from the C layout. NT_ResolveField does without it, as
// it reads the fields as attributes and accepts any object that has them.
CNamedTupleDefn* AsDefn(PyObject* o) {
  if (!PyObject_TypeCheck(o, &gNamedTupleDefnType)) {
    extkit::RaiseExpected("CNamedTupleDefn", o);
    return nullptr;
  }
  return reinterpret_cast<CNamedTupleDefn*>(o);
}

// The constructor takes an exact list or None for both lists. The hint list may be shorter than
// the name list; the readers treat the missing tail as fields without a hint.
PyObject* NewDefn(PyObject* scope, PyObject* names, PyObject* hints) {
  return PyObject_CallFunctionObjArgs(Obj(&gNamedTupleDefnType), scope, names, hints, nullptr);
}

// The field list's part of the synthetic name: one "(name,hint)" item per field, the
// hint empty for a field without one.
PyObject* FieldItems(Single* self, CNamedTupleDefn* defn, PyObject* ctx) {
  // The fields x with the hint text int and y without a hint give "('x',int),('y',)". The result
  // is placed between brackets in the synthetic name and is split at its top-level commas when the
  // name is read back.
  PyObject* names = defn->field_name_list;
  PyObject* hints = defn->field_hint_list;
  if (!PyList_Check(names)) {
    extkit::RaiseNotIterable(names);
    return nullptr;
  }
  Ref items(PyList_New(0));
  if (!items) return nullptr;
  // Made on the first field that has a hint and kept for the rest, so a definition without hints,
  // such as one from collections.namedtuple, does not need the typing location here.
  Ref typing_scope;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    // The name is written as a Python literal, with quotes and escapes, because the reader passes
    // it through the string-literal function; a bare name would not come back as the same text.
    Ref name_lit(PyObject_Repr(PyList_GET_ITEM(names, i)));
    if (!name_lit) return nullptr;
    Ref hint = Ref::borrow(PyList_Check(hints) && i < PyList_GET_SIZE(hints)
                               ? PyList_GET_ITEM(hints, i) : Py_None);
    Ref hint_text = Ref::borrow(gN.empty);
    if (hint.get() != Py_None) {
      if (!typing_scope) {
        typing_scope.reset(TypingGlobalScope(self));
        if (!typing_scope) return nullptr;
      }
      // The hint is read where the expression stands and then rewritten for the typing module's
      // scope, where the synthetic class lives. Copied as it is, a name imported only by the
      // user's module would have no meaning there. If no such text exists the field is written
      // without a hint.
      Ref term(InWholeScope(ctx, hint.get()));
      if (!term) return nullptr;
      deducetyping::CTypingGenericSupport* ts = TypingOf(self, "_PrefixSingleExpr");
      if (!ts) return nullptr;
      Ref text(TypingTable(ts)->_PrefixSingleExpr(ts, term.get(), typing_scope.get(), ctx,
                                                  nullptr));
      if (!text) return nullptr;
      if (text.get() != Py_None) {
        hint_text.reset(textkit::gShared.AsStr(text.get(), nullptr));
        if (!hint_text) return nullptr;
      }
    }
    Ref item(PyUnicode_FromFormat("(%U,%U)", name_lit.get(), hint_text.get()));
    if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
  }
  return PyUnicode_Join(gL.comma, items.get());
}

// The synthetic class name.  Its name term is the literal of the scope name's leaf
// behind the location and parent prefix, so that the reader's join of the two gives
// the scope name back.
PyObject* NT_GetSpecializedClassName(Single* self, PyObject* nt_defn, PyObject* ctx) {
  // The result has the shape NamedTuple|0|[(term),[fields]]. Taken without its outer brackets that
  // is two parts, a name and a bracketed field list, the same shape as the arguments of a
  // NamedTuple call, so one parser reads both.
  CNamedTupleDefn* defn = AsDefn(nt_defn);
  if (!defn) return nullptr;
  if (!symrec::gShared.scope.IsInstance(defn->scope)) {
    extkit::RaiseNoneAttributeOrExpected(defn->scope, "name", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(defn->scope);
  Ref parent_leaf(Call(gN.parent_and_leaf, scope->name));
  if (!parent_leaf) return nullptr;
  if (!PyTuple_Check(parent_leaf.get()) || PyTuple_GET_SIZE(parent_leaf.get()) != 2) {
    extkit::RaiseExpected("tuple", parent_leaf.get());
    return nullptr;
  }
  // The leaf is quoted as a literal, again for the reader's string-literal step; the location and
  // the parent scope go in front of it as a prefix, from which the definition's module is
  // recovered.
  Ref leaf_lit(PyObject_Repr(PyTuple_GET_ITEM(parent_leaf.get(), 1)));
  Ref leaf_bytes(leaf_lit ? PyUnicode_AsUTF8String(leaf_lit.get()) : nullptr);
  if (!leaf_bytes) return nullptr;
  Ref prefixed(Call(gN.prefix_with_loc, leaf_bytes.get(), scope->loc,
                    PyTuple_GET_ITEM(parent_leaf.get(), 0)));
  if (!prefixed) return nullptr;
  Ref term(textkit::gShared.AsStr(prefixed.get(), nullptr));
  if (!term) return nullptr;
  Ref fields(FieldItems(self, defn, ctx));
  if (!fields) return nullptr;
  return PyUnicode_FromFormat("NamedTuple|0|[(%S),[%U]]", term.get(), fields.get());
}

// Appends one field's name and hint (None when it has none) read from its text.
int NT_AddFieldFromHintArg(Single*, PyObject* field_arg, PyObject* names, PyObject* hints) {
  // "('x', int)" appends x with the hint "int"; a bare "'x'" appends x with None. Name and hint
  // are appended one after the other so that both lists keep the same length and a position in one
  // is valid in the other. Empty or unreadable text appends nothing.
  if (!PyList_Check(names) || !PyList_Check(hints)) {
    extkit::RaiseNoneAttributeOrExpected(PyList_Check(names) ? hints : names, "append", "list");
    return -1;
  }
  Ref text(textkit::gShared.AsStr(field_arg, nullptr));
  if (!text) return -1;
  if (text.get() == Py_None || PyUnicode_GET_LENGTH(text.get()) == 0) return 0;
  if (!Readable(text.get())) return 0;
  Ref name_text = text;
  Ref hint = Ref::borrow(Py_None);
  // Text that begins with a bracket is a pair. Only its first two parts count, and a pair with a
  // single part has no hint.
  if (EdgeIn(text.get(), 0, "([")) {
    Ref parts(InnerParts(text.get()));
    if (!parts) return -1;
    if (PyList_GET_SIZE(parts.get()) == 0) return 0;
    name_text = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    if (PyList_GET_SIZE(parts.get()) > 1) {
      hint.reset(textkit::gShared.AsStr(PyList_GET_ITEM(parts.get(), 1), nullptr));
      if (!hint) return -1;
    }
  }
  Ref value(Call(gN.string_literal, name_text.get()));
  if (!value) return -1;
  Ref name(textkit::gShared.AsStr(value.get(), nullptr));
  if (!name) return -1;
  if (PyList_Append(names, name.get()) < 0) return -1;
  return PyList_Append(hints, hint.get());
}

// Appends the keyword form's fields: each part "name=hint" after the first.
int AddKeywordFields(PyObject* parts, PyObject* names, PyObject* hints) {
  // For NamedTuple('P', x=int, y=str) the walk starts at 1, past the type's name, and gives the
  // names [x, y] and the hints [int, str]. A part that does not split into exactly two pieces is
  // skipped whole, so a name never goes in without its hint.
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(parts); ++i) {
    Ref pieces(gL.NonNestedSplit(PyList_GET_ITEM(parts, i), gL.equals, nullptr));
    if (!pieces) return -1;
    if (!PyList_Check(pieces.get()) || PyList_GET_SIZE(pieces.get()) != 2) continue;
    for (int k = 0; k < 2; ++k) {
      Ref piece(PyObject_CallMethod(PyList_GET_ITEM(pieces.get(), k), "strip", nullptr));
      Ref str(piece ? textkit::gShared.AsStr(piece.get(), nullptr) : nullptr);
      if (!str || PyList_Append(k == 0 ? names : hints, str.get()) < 0) return -1;
    }
  }
  return 0;
}

// The definition of the arguments of a NamedTuple call, or of a synthetic name's
// subscripts; None when they do not have that shape, or when the type's name is no
// plain str literal.
PyObject* NT_GetDefnFromTypingNamedTupleTrailer(Single* self, PyObject* trailer_in,
                                                PyObject* scope) {
  Ref trailer(textkit::gShared.AsStr(trailer_in, nullptr));
  if (!trailer) return nullptr;
  // Round and square brackets are both accepted at the ends: the first are those of a call, the
  // second those of the subscripts in a synthetic name.
  if (!EdgeIn(trailer.get(), 0, "[(") || !EdgeIn(trailer.get(), -1, ")]") ||
      !Readable(trailer.get())) {
    Py_RETURN_NONE;
  }
  Ref parts(InnerParts(trailer.get()));
  if (!parts) return nullptr;
  if (PyList_GET_SIZE(parts.get()) < 2) Py_RETURN_NONE;
  Ref names(PyList_New(0));
  Ref hints(names ? PyList_New(0) : nullptr);
  if (!hints) return nullptr;
  // The second part tells the two forms apart. An "=" outside brackets means keyword fields;
  // without one the part must itself be a bracketed list, so a field list that is only named by a
  // variable gives None.
  PyObject* second = PyList_GET_ITEM(parts.get(), 1);
  const Py_ssize_t eq = FindOutside(second, gL.equals);
  if (eq == -2) return nullptr;
  if (eq < 0) {
    if (!EdgeIn(second, 0, "[(") || !EdgeIn(second, -1, "])")) Py_RETURN_NONE;
    Ref fields(InnerParts(second));
    if (!fields) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.get()); ++i) {
      // Called by name on the object, because this step has no slot in the C table; an override in
      // a Python subclass is then found by the ordinary attribute look-up.
      Ref done(PyObject_CallMethod(Obj(self), "_AddFieldFromHintArg", "OOO",
                                   PyList_GET_ITEM(fields.get(), i), names.get(), hints.get()));
      if (!done) return nullptr;
    }
  } else if (AddKeywordFields(parts.get(), names.get(), hints.get()) < 0) {
    return nullptr;
  }
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "ExprIn", "CScope");
    return nullptr;
  }
  // The type's name may be a plain literal or, in a synthetic name, a literal behind location and
  // scope prefixes. Taking the prefixes off yields a term whose location and scope are those of
  // the place the tuple was defined, and the definition's scope is made from them.
  Ref term(Obj(symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope),
                                     PyList_GET_ITEM(parts.get(), 0))));
  if (!term) return nullptr;
  PyObject* engine = EngineOf(self, "_UnwrapTermAndPopPrefixes");
  if (!engine) return nullptr;
  Ref d(PyObject_CallMethod(engine, "_UnwrapTermAndPopPrefixes", "O", term.get()));
  if (!d) return nullptr;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(d.get())) {
    extkit::RaiseExpected("CFullyScopedName", d.get());
    return nullptr;
  }
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(d.get());
  Ref type_name(Call(gN.string_literal, fs->name));
  if (!type_name) return nullptr;
  // A name that is computed or held in a variable gives no str, and without it there is no scope
  // name for the definition, so the call is reported as having none.
  if (!PyUnicode_Check(type_name.get())) Py_RETURN_NONE;
  Ref joined(Call(gN.join_scope_names, fs->scope_name, type_name.get()));
  if (!joined) return nullptr;
  Ref defn_scope(Obj(symrec::gShared.Scope(fs->loc, joined.get(), nullptr)));
  if (!defn_scope) return nullptr;
  return NewDefn(defn_scope.get(), names.get(), hints.get());
}

// The trailer after the first part naming NamedTuple in type-hint bytes; None when
// there is none or it is no call.
PyObject* NamedTupleCallOfHint(PyObject* hint_bytes) {
  // Works on a private reference, as the bytes are replaced when they begin with the typing
  // module's symbol prefix; the caller's bytes object is not changed.
  Ref bytes = Ref::borrow(hint_bytes);
  PyObject* dot = *sharedlayouts::gSymrec.kTypingModuleSymbolDot;
  if (PyBytes_Check(bytes.get()) && PyBytes_Check(dot) &&
      PyBytes_GET_SIZE(bytes.get()) >= PyBytes_GET_SIZE(dot) &&
      std::memcmp(PyBytes_AS_STRING(bytes.get()), PyBytes_AS_STRING(dot),
                  static_cast<size_t>(PyBytes_GET_SIZE(dot))) == 0) {
    const Py_ssize_t skip = PyBytes_GET_SIZE(dot);
    bytes.reset(PyBytes_FromStringAndSize(PyBytes_AS_STRING(hint_bytes) + skip,
                                          PyBytes_GET_SIZE(hint_bytes) - skip));
    if (!bytes) return nullptr;
  }
  Ref parts(Call(gN.split_trailers, bytes.get()));
  if (!parts) return nullptr;
  if (parts.get() == Py_None) Py_RETURN_NONE;
  Ref list(PySequence_List(parts.get()));
  if (!list) return nullptr;
  // Stops one short of the end, since a name in last place has no trailer after it. The first part
  // that starts with NamedTuple decides: if what follows is not in parentheses the answer is None,
  // and later parts are not tried.
  for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(list.get()); ++i) {
    Ref part(textkit::gShared.AsStr(PyList_GET_ITEM(list.get(), i), nullptr));
    if (!part) return nullptr;
    if (!PyUnicode_Check(part.get())) continue;
    const Py_ssize_t starts = PyUnicode_Tailmatch(part.get(), gN.class_name, 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) return nullptr;
    if (!starts) continue;
    PyObject* trailer = PyList_GET_ITEM(list.get(), i + 1);
    if (!EdgeIn(trailer, 0, "(") || !EdgeIn(trailer, -1, ")")) Py_RETURN_NONE;
    return Py_NewRef(trailer);
  }
  Py_RETURN_NONE;
}

// The definition a synthetic class, its instance or a NamedTuple call hint carries.
PyObject* NT_GetDefnFromSpecializedClsSingle(Single* self, PyObject* nt_single) {
  // Finds the text that holds the definition, which depends on the record: the call's trailer for
  // a type hint, the subscripts at the end of the class name for a class or an instance. Both are
  // then read by the same function, in the record's scope.
  symrec::CSingleResolvedInfo* single = AsSingleInfo(nt_single);
  if (!single) return nullptr;
  const int hint = single->vtab->IsTypeHint(single);
  if (hint < 0) return nullptr;
  Ref trailer;
  if (hint) {
    Ref bytes(single->vtab->GetTypeHintBytes(single));
    if (!bytes) return nullptr;
    trailer.reset(NamedTupleCallOfHint(bytes.get()));
    if (!trailer) return nullptr;
  } else {
    const int is_class = single->vtab->IsClass(single, nullptr);
    if (is_class < 0) return nullptr;
    const int is_instance = is_class ? 0 : single->vtab->IsInstance(single, nullptr);
    if (is_instance < 0) return nullptr;
    if (!is_class && !is_instance) Py_RETURN_NONE;
    // A class record is named by its own scope name, but an instance has to be asked for the name
    // of its class; both carry the same subscripts.
    Ref cls_name(single->kind == *sharedlayouts::gSymrec.kClassKind
                     ? single->vtab->GetDefinedScopeName(single)
                     : single->vtab->GetClassNameOfInstance(single));
    if (!cls_name) return nullptr;
    Ref split(Call(gN.split_suffixes, cls_name.get()));
    if (!split) return nullptr;
    if (!PyTuple_Check(split.get()) || PyTuple_GET_SIZE(split.get()) != 3) {
      PyErr_SetString(PyExc_ValueError, "expected 3 values to unpack");
      return nullptr;
    }
    // The last of the three pieces is the subscript suffix, None when the name has none. Plain
    // NamedTuple therefore has no definition to give.
    trailer = Ref::borrow(PyTuple_GET_ITEM(split.get(), 2));
  }
  if (trailer.get() == Py_None) Py_RETURN_NONE;
  return NTTable(self)->_GetDefnFromTypingNamedTupleTrailer(self, trailer.get(), single->scope);
}

// The field names of a delimited string: split at commas when it holds one, else at
// single spaces; each piece stripped, the empty ones dropped.
PyObject* NamesOfDelimited(PyObject* text) {
  // "x, y" holds a comma and gives [x, y]. "x  y" is split at each blank into x, an empty piece
  // and y, and the empty one is dropped. "a," gives just [a].
  const int has_comma = PySequence_Contains(text, gL.comma);
  if (has_comma < 0) return nullptr;
  Ref pieces(PyUnicode_Split(text, has_comma ? gL.comma : gN.space, -1));
  if (!pieces) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
    Ref piece(PyObject_CallMethod(PyList_GET_ITEM(pieces.get(), i), "strip", nullptr));
    if (!piece) return nullptr;
    if (PyUnicode_GET_LENGTH(piece.get()) > 0 && PyList_Append(out.get(), piece.get()) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

// The one value the finder gives for `node` into `v`: 1, or 0 where it gives none or
// several, -1 on error.
int OneValueOf(PyObject* finder, PyObject* node, PyObject* scope, PyObject* ctx, Ref& v) {
  // One name may have been assigned several values. With two candidates it is unknown which fields
  // the tuple has, so this counts as finding nothing and no guess is made.
  Ref values(PyObject_CallMethod(finder, "FindValuesFromNode", "OOO", node, scope, ctx));
  if (!values) return -1;
  const Py_ssize_t n = PyObject_Length(values.get());
  if (n < 0) return -1;
  if (n != 1) return 0;
  v.reset(PySequence_GetItem(values.get(), 0));
  return v ? 1 : -1;
}

// The field names of one namedtuple argument value: a delimited string, or a list or
// tuple of str; None for anything else.
PyObject* NT_FindNameListFromNode(Single*, PyObject* node, PyObject* scope, PyObject* finder,
                                  PyObject* ctx) {
  Ref v;
  const int found = OneValueOf(finder, node, scope, ctx, v);
  if (found < 0) return nullptr;
  if (!found) Py_RETURN_NONE;
  if (PyUnicode_Check(v.get()) || PyBytes_Check(v.get())) {
    Ref text(textkit::gShared.AsStr(v.get(), nullptr));
    if (!text) return nullptr;
    return NamesOfDelimited(text.get());
  }
  if (PyList_Check(v.get()) || PyTuple_Check(v.get())) {
    // A single element that is not a str rejects the whole value: leaving it out would shift the
    // positions of the fields after it. The accepted value is copied into a new list, which the
    // definition can keep.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v.get()); ++i) {
      if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(v.get(), i))) Py_RETURN_NONE;
    }
    return PySequence_List(v.get());
  }
  Py_RETURN_NONE;
}

// The `value` node of argument record i.
PyObject* ArgValue(PyObject* args, Py_ssize_t i) {
  // Takes the node out of an argument record as ParseArgsToNodes returns them; the caller owns the
  // result.
  Ref arg(PySequence_GetItem(args, i));
  if (!arg) return nullptr;
  return PyObject_GetAttrString(arg.get(), "value");
}

// Steps run with the value finder: the type's name into `type_name` (left null when
// it is not exactly one str or bytes) and the field names.
PyObject* NamesWithFinder(Single* self, PyObject* args, PyObject* scope, PyObject* finder,
                          PyObject* ctx, Ref& type_name) {
  Ref node(ArgValue(args, 0));
  if (!node) return nullptr;
  Ref v;
  const int found = OneValueOf(finder, node.get(), scope, ctx, v);
  if (found < 0) return nullptr;
  // Returning None here leaves `type_name` null. The caller checks the result for None before it
  // uses the type name, so the two always fit together: a list of names comes with a type name.
  if (!found || (!PyUnicode_Check(v.get()) && !PyBytes_Check(v.get()))) Py_RETURN_NONE;
  type_name.reset(textkit::gShared.AsStr(v.get(), nullptr));
  if (!type_name) return nullptr;
  Ref node2(ArgValue(args, 1));
  if (!node2) return nullptr;
  return NTTable(self)->_FindNameListFromNode(self, node2.get(), scope, finder, ctx);
}

// The definition of a namedtuple call's arguments, evaluated by a value finder which
// is destroyed on every path.
PyObject* NT_GetDefnFromCollectionsFunctionCall(Single* self, PyObject* trailer_in,
                                                PyObject* ctx) {
  // For the trailer "('P', 'x y')" the text inside the parentheses is parsed to argument records,
  // the first is evaluated to the name P, the second to the fields [x, y]. No hints exist in this
  // form, so the definition gets an empty hint list.
  Ref trailer(textkit::gShared.AsStr(trailer_in, nullptr));
  if (!trailer) return nullptr;
  if (!PyUnicode_Check(trailer.get())) {
    extkit::RaiseExpected("str", trailer.get());
    return nullptr;
  }
  if (!Readable(trailer.get())) Py_RETURN_NONE;
  const Py_ssize_t len = PyUnicode_GET_LENGTH(trailer.get());
  // Cuts off one character at each end without reading outside short texts: an empty trailer or
  // one of a single character gives an empty inner text.
  Ref inner(PyUnicode_Substring(trailer.get(), len > 0 ? 1 : 0, len > 1 ? len - 1 : len));
  if (!inner) return nullptr;
  Ref text(Call(gN.decode_literal, inner.get()));
  if (!text) return nullptr;
  Ref args(ParseArgsToNodes(text.get(), 0));
  if (!args) return nullptr;
  if (args.get() == Py_None) Py_RETURN_NONE;
  const Py_ssize_t nargs = PyObject_Length(args.get());
  if (nargs < 0) return nullptr;
  // A type name and the fields are both needed. Records beyond the second, such as other options
  // of the call, are not looked at.
  if (nargs < 2) Py_RETURN_NONE;
  symrec::CScope* scope = WholeScope(ctx);
  if (!scope) return nullptr;
  // The scope is borrowed from the context, and the value finder runs other code before the scope
  // is used again below, so it is held here.
  Ref keep_scope = Ref::borrow(Obj(scope));
  PyObject* engine = EngineOf(self, "CreateValueFinder");
  if (!engine) return nullptr;
  Ref finder(PyObject_CallMethod(gL.constvalues, "CreateValueFinder", "O", engine));
  if (!finder) return nullptr;
  Ref type_name;
  Ref names(NamesWithFinder(self, args.get(), Obj(scope), finder.get(), ctx, type_name));
  // Runs before the result is examined, so the finder is destroyed also when evaluating failed. In
  // that case the pending exception makes this return -1, and past this line `names` is never
  // null.
  if (CallKeepingError(finder.get(), "destroy") < 0) return nullptr;
  if (names.get() == Py_None) Py_RETURN_NONE;
  if (!PyList_Check(names.get())) {
    extkit::RaiseExpected("list", names.get());
    return nullptr;
  }
  // The definition is placed in the module of the expression under the type name that was passed
  // as a string, whatever variable the class is assigned to.
  Ref defn_scope(Obj(symrec::gShared.Scope(scope->loc, type_name.get(), nullptr)));
  Ref hints(defn_scope ? PyList_New(0) : nullptr);
  if (!hints) return nullptr;
  return NewDefn(defn_scope.get(), names.get(), hints.get());
}

// The position of the field a trailer names: ".name" or "[index]"; -1 for none, -2
// with an exception set.
Py_ssize_t FieldPosition(PyObject* names, PyObject* trailer) {
  // With the fields [x, y], ".y" gives 1 and "[0]" gives 0. ".z", "[5]", "[-1]" and "[i]" all give
  // -1, since only a non-negative decimal index within range selects a field.
  if (!PyUnicode_Check(trailer)) {
    extkit::RaiseExpected("str", trailer);
    return -2;
  }
  const Py_ssize_t len = PyUnicode_GET_LENGTH(trailer);
  if (len == 0) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return -2;
  }
  const Py_UCS4 first = PyUnicode_READ_CHAR(trailer, 0);
  if (first == '.') {
    Ref name(PyUnicode_Substring(trailer, 1, len));
    if (!name) return -2;
    // A missing name is reported by the search as ValueError, which here just means no such field.
    // Any other exception comes from comparing or iterating and is passed on.
    const Py_ssize_t at = PySequence_Index(names, name.get());
    if (at < 0) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -2;
      PyErr_Clear();
      return -1;
    }
    return at;
  }
  if (first != '[' || PyUnicode_READ_CHAR(trailer, len - 1) != ']') return -1;
  Ref inner(PyUnicode_Substring(trailer, 1, len - 1));
  if (!inner) return -2;
  Ref value(PyLong_FromUnicodeObject(inner.get(), 10));
  if (!value) {
    // A subscript that is no integer literal raises and is treated as naming no field. Exceptions
    // outside the Exception class, such as an interrupt from the keyboard, are not swallowed.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -2;
    PyErr_Clear();
    return -1;
  }
  const Py_ssize_t at = PyLong_AsSsize_t(value.get());
  // An index too large for a machine word cannot be in range, so the overflow error is cleared and
  // the answer is that no field is named.
  if (at == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  const Py_ssize_t count = PyObject_Length(names);
  if (count < 0) return -2;
  return at >= 0 && at < count ? at : -1;
}

// The inferred hint record of one field, in the definition's scope; None for a field
// not named, without a hint (a hint list shorter than the names has none for the
// fields past its end) or hinted None.
PyObject* NT_ResolveField(Single*, PyObject* nt_defn, PyObject* trailer, PyObject*) {
  // The fields are read as attributes and not from the C layout, because the definition argument
  // is not type-checked: an override of one of the definition functions may supply its own kind of
  // object.
  Ref names(PyObject_GetAttrString(nt_defn, "field_name_list"));
  if (!names) return nullptr;
  const Py_ssize_t at = FieldPosition(names.get(), trailer);
  if (at == -2) return nullptr;
  if (at < 0) Py_RETURN_NONE;
  Ref name(PySequence_GetItem(names.get(), at));
  if (!name) return nullptr;
  if (name.get() == Py_None) Py_RETURN_NONE;
  Ref hints(PyObject_GetAttrString(nt_defn, "field_hint_list"));
  if (!hints) return nullptr;
  if (hints.get() == Py_None) Py_RETURN_NONE;
  const Py_ssize_t nhints = PyObject_Length(hints.get());
  if (nhints < 0) return nullptr;
  if (at >= nhints) Py_RETURN_NONE;
  Ref hint(PySequence_GetItem(hints.get(), at));
  if (!hint) return nullptr;
  if (hint.get() == Py_None) Py_RETURN_NONE;
  if (!PyUnicode_Check(hint.get()) && !PyBytes_Check(hint.get())) {
    extkit::RaiseExpected("str", hint.get());
    return nullptr;
  }
  Ref hint_bytes(PyUnicode_Check(hint.get()) ? PyUnicode_AsUTF8String(hint.get())
                                             : Py_NewRef(hint.get()));
  if (!hint_bytes) return nullptr;
  if (PyBytes_GET_SIZE(hint_bytes.get()) == 4 &&
      std::memcmp(PyBytes_AS_STRING(hint_bytes.get()), "None", 4) == 0) {
    Py_RETURN_NONE;
  }
  // The record's info bytes are the inferred-hint prefix followed by the hint text. PyBytes_Concat
  // takes over the reference it is given and leaves null on failure, which is why the reference is
  // released before the call and the new pointer put back after it.
  Ref ibytes(PyBytes_FromObject(*sharedlayouts::gSymrec.kInferredTypeHintPrefix));
  if (!ibytes) return nullptr;
  PyObject* joined = ibytes.release();
  PyBytes_Concat(&joined, hint_bytes.get());
  ibytes.reset(joined);
  if (!ibytes) return nullptr;
  Ref scope(PyObject_GetAttrString(nt_defn, "scope"));
  if (!scope) return nullptr;
  if (!symrec::gShared.scope.IsInstance(scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(scope.get(), "loc", "CScope");
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CScope*>(scope.get());
  // The record gets the location and scope name of the definition, so the names in the hint are
  // looked up where the named tuple was defined and not where the field is used.
  Ref record(Call(gN.single_info, ibytes.get(), s->loc, s->name, Py_None));
  if (!record) return nullptr;
  Ref one(PyTuple_Pack(1, record.get()));
  if (!one) return nullptr;
  return PyFrozenSet_New(one.get());
}

// Tests location, kind and class name in turn and stops at the first that fails. The class name
// test also matches a synthetic class's instance, since its definition sits in the subscripts
// after the name.
int NT_IsTypingNamedTupleInstance(Single* self, PyObject* single_obj) {
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return -2;
  const int typing = IsTypingLocOf(self, single->loc);
  if (typing <= 0) return typing;
  const int instance = single->vtab->IsInstance(single, nullptr);
  if (instance <= 0) return instance < 0 ? -2 : 0;
  const int named = single->vtab->ClassNameMatches(single, gN.class_name, nullptr);
  return named < 0 ? -2 : named;
}

// Whether the single is the typing module's NamedTuple (generic_ok) or a synthetic
// named-tuple class (specialized_ok); a function counts, as a stub may define it so.
int NT_IsTypingNamedTuple(Single* self, PyObject* single_obj, int generic_ok,
                          int specialized_ok) {
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return -2;
  const int typing = IsTypingLocOf(self, single->loc);
  if (typing <= 0) return typing;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (single->kind != *v.kClassKind && single->kind != *v.kFunctionKind) return 0;
  Ref name(single->vtab->GetDefinedScopeName(single));
  if (!name) return -2;
  if (!PyUnicode_Check(name.get())) return 0;
  // The two flags select what counts. A call asks with both set, as it handles NamedTuple itself
  // and the classes made from it; completion asks with only the second, so plain NamedTuple is
  // left for other rules there.
  if (generic_ok) {
    const int eq = PyUnicode_Compare(name.get(), gN.generic_name);
    // PyUnicode_Compare answers -1 both for "less" and for an error, so the error indicator has to
    // be looked at before the result is used.
    if (eq == -1 && PyErr_Occurred()) return -2;
    if (eq == 0) return 1;
  }
  if (!specialized_ok) return 0;
  const Py_ssize_t starts =
      PyUnicode_Tailmatch(name.get(), gN.specialized_start, 0, PY_SSIZE_T_MAX, -1);
  return starts < 0 ? -2 : static_cast<int>(starts);
}

// The definition of a record of a synthetic class, or of an instance of a class
// derived from NamedTuple; None for the others.
PyObject* DefnOfRecord(Single* self, PyObject* item, PyObject* ctx) {
  // The synthetic case is tried first, because its definition is in the name and needs no details
  // of the class. Class records end with None in both branches: fields are read on instances, not
  // on the class.
  const int is_nt = NTTable(self)->_IsTypingNamedTupleInstance(self, item);
  if (is_nt < 0) return nullptr;
  if (is_nt) return NTTable(self)->_GetDefnFromSpecializedClsSingle(self, item);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(item);
  if (!single) return nullptr;
  const int instance = single->vtab->IsInstance(single, nullptr);
  if (instance < 0) return nullptr;
  if (!instance) Py_RETURN_NONE;
  return NTTable(self)->_GetDefnFromSubclass(self, item, ctx);
}

// Fields of named tuples by attribute or index: each record with a definition is
// taken, whether or not the trailer names one of its fields.
PyObject* NT_ResolveFieldOf(Single* self, PyObject* left_resolved, PyObject* trailer,
                                  PyObject* ctx, PyObject* consumed) {
  // Serves both ".name" and "[index]", since FieldPosition tells them apart by the first character
  // of the trailer. The result stays None when no named tuple is present or no field has a usable
  // hint.
  Ref result = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref defn(DefnOfRecord(self, item.get(), ctx));
    if (!defn) return nullptr;
    if (defn.get() == Py_None) continue;
    if (AppendConsumed(consumed, item.get()) < 0) return nullptr;
    Ref field(NTTable(self)->_ResolveField(self, defn.get(), trailer, ctx));
    if (!field) return nullptr;
    if (field.get() == Py_None) continue;
    result.reset(Call(gL.update_set, result.get(), field.get()));
    if (!result) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

PyObject* NT_ResolveCollectionsFunctionCall(Single* self, PyObject* call_info,
                                            PyObject* trailer, PyObject* ctx) {
  // Confirms the callee before anything is parsed: a name that starts with "namedtuple|", at the
  // top level of a standard library module, whose import name is collections. A function of the
  // same name in user code fails one of these tests and gives None.
  symrec::CSingleResolvedInfo* single = AsSingleInfo(call_info);
  if (!single) return nullptr;
  Ref defined(single->vtab->GetDefinedScopeName(single));
  if (!defined) return nullptr;
  if (!PyUnicode_Check(defined.get())) Py_RETURN_NONE;
  const Py_ssize_t starts =
      PyUnicode_Tailmatch(defined.get(), gN.callee_start, 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) return nullptr;
  if (!starts) Py_RETURN_NONE;
  const int top = symrec::IsTopLevelModuleScope(single->scope_name);
  if (top < 0) return nullptr;
  if (!top) Py_RETURN_NONE;
  placememo::CPlaceMemo* memo = MemoOf(self, "IsStdlibModule");
  if (!memo) return nullptr;
  const int stdlib = placememo::MethodsOf(memo)->IsStdlibModule(memo, single->loc);
  if (stdlib < 0) return nullptr;
  if (!stdlib) Py_RETURN_NONE;
  Ref import_name(placememo::MethodsOf(memo)->GetImportNameForLoc(memo, single->loc));
  if (!import_name) return nullptr;
  int named = 0;
  for (PyObject* want : {gN.collections, gN.collections_init}) {
    const int eq = PyObject_RichCompareBool(import_name.get(), want, Py_EQ);
    if (eq < 0) return nullptr;
    named |= eq;
  }
  if (!named) Py_RETURN_NONE;
  // From here on the callee is known to be namedtuple, so an unreadable call gives an empty set
  // and no longer None. The caller takes the record in the first case and leaves it to the general
  // rules in the second.
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref defn(NTTable(self)->_GetDefnFromCollectionsFunctionCall(self, trailer, ctx));
  if (!defn) return nullptr;
  if (defn.get() == Py_None) return out.release();
  Ref name(NTTable(self)->_GetSpecializedClassName(self, defn.get(), ctx));
  if (!name) return nullptr;
  if (name.get() == Py_None) return out.release();
  // The class is placed at the typing module whatever function made it, so results of namedtuple
  // and NamedTuple are the same kind of record and all later steps treat them alike.
  Ref loc(TypingPyiLoc(self));
  if (!loc) return nullptr;
  Ref cls(Call(gN.for_class, loc.get(), name.get()));
  if (!cls || PySet_Add(out.get(), cls.get()) < 0) return nullptr;
  return out.release();
}

// Whether the single is a function record whose info bytes name namedtuple.
bool NamesNamedTupleFunction(symrec::CSingleResolvedInfo* single) {
  // A cheap test on the raw bytes that spares most records the location and module questions. It
  // says nothing about where the function is defined; NT_ResolveCollectionsFunctionCall settles
  // that.
  if (single->kind != *sharedlayouts::gSymrec.kFunctionKind || !PyBytes_Check(single->ibytes)) {
    return false;
  }
  // The info bytes start with a kind prefix of fixed length, after which the name follows. The
  // length of `kStart` is taken without its terminating NUL, and the size test keeps the
  // comparison inside the bytes object.
  const Py_ssize_t skip = *sharedlayouts::gSymrec.kPrefixLen;
  static constexpr char kStart[] = "namedtuple|";
  const Py_ssize_t n = static_cast<Py_ssize_t>(sizeof kStart - 1);
  return PyBytes_GET_SIZE(single->ibytes) >= skip + n &&
         std::memcmp(PyBytes_AS_STRING(single->ibytes) + skip, kStart,
                     static_cast<size_t>(n)) == 0;
}

// The class of a NamedTuple call's arguments, added to `result`; nothing when they
// give no definition.
int AddTypingCallClass(Single* self, Ref& result, PyObject* trailer, PyObject* ctx) {
  // Reads the arguments to a definition, writes that as a synthetic name and makes a class record
  // of it. The scope is held because it is borrowed from the context and several calls follow.
  symrec::CScope* scope = WholeScope(ctx);
  if (!scope) return -1;
  Ref keep = Ref::borrow(Obj(scope));
  Ref defn(NTTable(self)->_GetDefnFromTypingNamedTupleTrailer(self, trailer, Obj(scope)));
  if (!defn) return -1;
  if (defn.get() == Py_None) return 0;
  Ref name(NTTable(self)->_GetSpecializedClassName(self, defn.get(), ctx));
  if (!name) return -1;
  Ref loc(TypingPyiLoc(self));
  if (!loc) return -1;
  Ref cls(Call(gN.for_class, loc.get(), name.get()));
  if (!cls) return -1;
  result.reset(Call(gN.add_to_set, result.get(), cls.get()));
  return result ? 0 : -1;
}

// Calls making named-tuple classes (NamedTuple, namedtuple) or instances (a
// synthetic class).  However many generic NamedTuple records the set holds, the call
// makes one class.
PyObject* NT_ResolveCall(Single* self, PyObject* left_resolved, PyObject* trailer,
                         PyObject* ctx, PyObject* consumed) {
  // Sorts the records into three cases: plain NamedTuple, which makes a class; a synthetic class,
  // whose call makes an instance; and a function named namedtuple, which is checked and makes a
  // class. Records of other kinds are left alone.
  Ref result = Ref::borrow(Py_None);
  bool generic_called = false;
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    const int is_nt = NTTable(self)->_IsTypingNamedTuple(self, item.get(), 1, 1);
    if (is_nt < 0) return nullptr;
    symrec::CSingleResolvedInfo* single = AsSingleInfo(item.get());
    if (!single) return nullptr;
    if (is_nt) {
      if (AppendConsumed(consumed, item.get()) < 0) return nullptr;
      Ref name(single->vtab->GetDefinedScopeName(single));
      if (!name) return nullptr;
      const int generic = PyObject_RichCompareBool(name.get(), gN.generic_name, Py_EQ);
      if (generic < 0) return nullptr;
      // Only noted here and acted on after the loop. The class depends on the trailer alone, so
      // handling each such record as it comes would parse the same arguments again for nothing.
      if (generic) {
        generic_called = true;
        continue;
      }
      const int is_class = single->vtab->IsClass(single, nullptr);
      if (is_class < 0) return nullptr;
      if (!is_class) continue;
      // The instance is made from the class's full name, subscripts included. That is how the
      // field definition gets from the class to its instances, to be read back by
      // NT_ResolveFieldOf.
      Ref inst(ForInstance(single->loc, name.get()));
      if (!inst) return nullptr;
      result.reset(Call(gN.add_to_set, result.get(), inst.get()));
      if (!result) return nullptr;
      continue;
    }
    if (!NamesNamedTupleFunction(single)) continue;
    Ref made(NTTable(self)->_ResolveCollectionsFunctionCall(self, item.get(), trailer, ctx));
    if (!made) return nullptr;
    if (made.get() == Py_None) continue;
    if (AppendConsumed(consumed, item.get()) < 0) return nullptr;
    // The set is created even when `made` is empty, so a recognized call that could not be read is
    // reported as an empty set and not as None.
    if (result.get() == Py_None) {
      result.reset(PySet_New(nullptr));
      if (!result) return nullptr;
    }
    if (AddAll(result.get(), made.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // Comes after the error test, because at that point the null that ended the loop could still
  // have been a failure of the iterator, and no further call may run with an exception set.
  if (generic_called && AddTypingCallClass(self, result, trailer, ctx) < 0) return nullptr;
  return result.release();
}

// Whether some base of the class details is the typing module's NamedTuple: 1 or 0,
// -2 with an exception set.
int DerivesFromNamedTuple(Single* self, deduceddetails::CClassDetails* details) {
  // Looks through the details of all bases for one placed at a typing location under the name of
  // NamedTuple. The name is compared without its subscripts, and bases that are None or have no
  // resolved record are passed over.
  PyObject* bases = details->fAllBaseDetailsList;
  if (bases == Py_None) return 0;
  Ref it(PyObject_GetIter(bases));
  if (!it) return -2;
  while (Ref base{PyIter_Next(it.get())}) {
    if (base.get() == Py_None) continue;
    if (!deduceddetails::gShared.details.IsInstance(base.get())) {
      extkit::RaiseExpected("CDeducedDetails", base.get());
      return -2;
    }
    auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(base.get());
    Ref primary = Ref::borrow(d->fPrimarySingle);
    if (!sharedlayouts::gBound.single_resolved.IsInstance(primary.get())) continue;
    const int typing = IsTypingLocOf(
        self, reinterpret_cast<symrec::CSingleResolvedInfo*>(primary.get())->loc);
    if (typing < 0) return -2;
    if (!typing) continue;
    Ref name = Ref::borrow(d->fNoSubscriptsDefinedScopeName);
    const int eq = PyObject_RichCompareBool(name.get(), gN.generic_name, Py_EQ);
    if (eq < 0) return -2;
    if (eq) return 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

// The (name, hint, logical index) of one stored name: its last type hint and the
// logical index of its last annotated assignment; None when either is missing.
PyObject* AnnotatedField(PyObject* engine, PyObject* name, PyObject* ibytes, PyObject* for_scope,
                         PyObject* ctx) {
  // One walk over the stored facts of the name collects both pieces, and a later fact replaces an
  // earlier one. A name with a hint but no recorded annotated assignment, or the other way round,
  // gives None and so is no field.
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref iter(PyObject_CallMethod(engine, "SingleResolvedIter", "OOOO", ibytes, for_scope,
                               gL.kTypeHintKindFilter, ctx));
  if (!iter) return nullptr;
  Ref hint, index;
  while (Ref item{PyIter_Next(iter.get())}) {
    if (!sharedlayouts::gBound.single_resolved.IsInstance(item.get())) continue;
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    if (single->kind == *v.kTypeHintKind) {
      hint.reset(single->vtab->GetTypeHintBytes(single));
      // On failure the loop is left with the exception set, not returned from, so that the
      // iterator is still handed back. The call after the loop then reports the error, including
      // one raised by the iterator itself.
      if (!hint) break;
    } else if (single->kind == *v.kSetTypeHintKind) {
      index.reset(Call(gN.logical_index, single->ibytes));
      if (!index) break;
    }
  }
  if (CallKeepingError(iter.get(), "Done") < 0) return nullptr;
  if (!hint || !index) Py_RETURN_NONE;
  Ref str(textkit::gShared.AsStr(name, nullptr));
  if (!str) return nullptr;
  return PyTuple_Pack(3, str.get(), hint.get(), index.get());
}

// The definition of a class derived from the typing module's NamedTuple, or of an
// instance of one: its annotated names in the order of their lines.
PyObject* NT_GetDefnFromSubclass(Single* self, PyObject* single_obj, PyObject* ctx) {
  // Goes from the record to its class scope, checks the bases through the details store, then
  // reads the annotated names from the scope's fact record. Only names annotated in this class's
  // own scope are collected.
  symrec::CSingleResolvedInfo* single = AsSingleInfo(single_obj);
  if (!single) return nullptr;
  Ref cls_scope(single->vtab->GetClassScope(single));
  if (!cls_scope) return nullptr;
  if (cls_scope.get() == Py_None) Py_RETURN_NONE;
  PyObject* store = DetailsStoreOf(self, "GetClassDetails");
  if (!store) return nullptr;
  if (!deduceddetails::gShared.store.IsInstance(store)) {
    extkit::RaiseExpected("CDetailsStore", store);
    return nullptr;
  }
  auto* typed_store = reinterpret_cast<deduceddetails::CDetailsStore*>(store);
  // The store is borrowed from the engine, and computing the details can run much other code, so a
  // reference is held for the length of the call.
  Ref hold_store = Ref::borrow(store);
  Ref details(reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(typed_store->base.vtab)
                  ->GetClassDetails(typed_store, cls_scope.get(), ctx));
  if (!details) return nullptr;
  if (details.get() == Py_None) Py_RETURN_NONE;
  if (!deduceddetails::gShared.class_details.IsInstance(details.get())) {
    extkit::RaiseExpected("CClassDetails", details.get());
    return nullptr;
  }
  const int derives =
      DerivesFromNamedTuple(self, reinterpret_cast<deduceddetails::CClassDetails*>(details.get()));
  if (derives < 0) return nullptr;
  if (!derives) Py_RETURN_NONE;
  PyObject* engine = EngineOf(self, "GetScopeRec");
  if (!engine) return nullptr;
  Ref rec(PyObject_CallMethod(engine, "GetScopeRec", "OO", cls_scope.get(), ctx));
  if (!rec) return nullptr;
  if (rec.get() == Py_None) Py_RETURN_NONE;
  Ref equivs(PyObject_GetAttrString(rec.get(), "type_equivs"));
  if (!equivs) return nullptr;
  Ref key(PyObject_GetAttrString(rec.get(), "key"));
  Ref for_scope(key ? PyObject_GetAttrString(key.get(), "for_scope") : nullptr);
  if (!for_scope) return nullptr;
  Ref triples(PyList_New(0));
  if (!triples) return nullptr;
  // A class with no stored names is still a named tuple: it gets a definition with empty lists,
  // not None.
  if (equivs.get() != Py_None) {
    if (!PyDict_Check(equivs.get())) {
      extkit::RaiseExpected("dict", equivs.get());
      return nullptr;
    }
    // The pairs are copied to a list first, as the inference run for each name could change the
    // dict, and iterating a dict that changes its size fails.
    Ref items(PyDict_Items(equivs.get()));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      Ref triple(AnnotatedField(engine, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1),
                                for_scope.get(), ctx));
      if (!triple) return nullptr;
      if (triple.get() != Py_None && PyList_Append(triples.get(), triple.get()) < 0) {
        return nullptr;
      }
    }
  }
  // Sorts by the third item, the logical index, alone. Sorting the triples as they are would
  // compare the names first and give alphabetical order: y at index 3 and x at index 7 must come
  // out as y, x for "[0]" to select the right field.
  Ref sort_args(PyTuple_New(0));
  Ref kwargs(sort_args ? Py_BuildValue("{sO}", "key", gN.third_item) : nullptr);
  Ref sort(kwargs ? PyObject_GetAttrString(triples.get(), "sort") : nullptr);
  Ref sorted(sort ? PyObject_Call(sort.get(), sort_args.get(), kwargs.get()) : nullptr);
  if (!sorted) return nullptr;
  Ref names(PyList_New(0));
  Ref hints(names ? PyList_New(0) : nullptr);
  if (!hints) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(triples.get()); ++i) {
    PyObject* t = PyList_GET_ITEM(triples.get(), i);
    if (PyList_Append(names.get(), PyTuple_GET_ITEM(t, 0)) < 0 ||
        PyList_Append(hints.get(), PyTuple_GET_ITEM(t, 1)) < 0) {
      return nullptr;
    }
  }
  // The definition's scope is the class itself, so its hints are later resolved with the names
  // visible there.
  return NewDefn(cls_scope.get(), names.get(), hints.get());
}

// Whether the first single of `iter` exists; the iterator is handed back with Done
// on every path.  1 or 0, -2 with an exception set.
int AnyAndDone(PyObject* iter) {
  // The null of PyIter_Next can be the end or an error. An error stays set, and CallKeepingError
  // turns it into -1, so null past that line can only mean there was nothing.
  Ref first(PyIter_Next(iter));
  if (CallKeepingError(iter, "Done") < 0) return -2;
  return first ? 1 : 0;
}

// The fully scoped name under which an enumeration class, or one of its enumeration
// bases, assigns the member `name`; None for a name it defines by def, class or
// import, or does not define.
PyObject* Enum_GetFullyScopedForEnumValue(Single* self, PyObject* cls_details, PyObject* name_in,
                                          PyObject* ctx) {
  // Looks the name up through the class, rejects names that a def, class or import provides, then
  // accepts the first result found in the class itself or in a base that is an enumeration.
  const int py2 = AnalysedPython2(self);
  if (py2 < 0) return nullptr;
  if (py2) Py_RETURN_NONE;
  Ref name(textkit::gShared.AsStr(name_in, nullptr));
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name_in);
    return nullptr;
  }
  // Attribute trailers arrive as ".RED" and completion names as "RED"; both are brought to the
  // dotted form, which is put behind the class's scope name to form the name to look up.
  const Py_ssize_t dotted = PyUnicode_Tailmatch(name.get(), gN.dot, 0, PY_SSIZE_T_MAX, -1);
  if (dotted < 0) return nullptr;
  if (!dotted) {
    name.reset(PyUnicode_Concat(gN.dot, name.get()));
    if (!name) return nullptr;
  }
  Ref primary(PyObject_GetAttrString(cls_details, "fPrimarySingle"));
  Ref defined(primary ? PyObject_GetAttrString(cls_details, "fDefinedScopeName") : nullptr);
  if (!defined) return nullptr;
  symrec::CSingleResolvedInfo* primary_single = AsSingleInfo(primary.get());
  if (!primary_single) return nullptr;
  Ref term(Call(gN.fully_scoped, primary_single->loc, defined.get(), name.get()));
  if (!term) return nullptr;
  PyObject* engine = EngineOf(self, "LookupName");
  if (!engine) return nullptr;
  auto* e = reinterpret_cast<deduceengine::CDeduceEngine*>(engine);
  const auto* table = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab);
  deduceengine::LookupNameArgs lookup;
  lookup.n = 2;
  lookup.ctx = ctx;
  lookup.non_none_only = 1;
  Ref results(table->LookupName(e, term.get(), &lookup));
  if (!results) return nullptr;
  // A second look at the same results through a filter for functions, methods, classes and
  // imports. A single hit means the name is a method or a nested definition, not a member.
  deduceengine::SingleIterFromLookupResultsArgs filter;
  filter.n = 2;
  filter.kind_filter = gL.kDefClassImportKindFilter;
  filter.ctx = ctx;
  Ref iter(table->SingleIterFromLookupResults(e, results.get(), &filter));
  if (!iter) return nullptr;
  const int defined_so = AnyAndDone(iter.get());
  if (defined_so < 0) return nullptr;
  if (defined_so) Py_RETURN_NONE;
  Ref it(PyObject_GetIter(results.get()));
  if (!it) return nullptr;
  // Fetched once, and only when a result comes from another scope than the class itself, so a
  // member assigned directly in the class does not need the store.
  PyObject* store = nullptr;
  while (Ref result{PyIter_Next(it.get())}) {
    Ref found(PySequence_GetItem(result.get(), 0));
    if (!found) return nullptr;
    if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(found.get())) {
      extkit::RaiseExpected("CFullyScopedName", found.get());
      return nullptr;
    }
    auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(found.get());
    // Location and scope name must both agree. Two modules can hold classes of the same name, so
    // the scope name alone would accept a member of the wrong class.
    const int same_loc = PyObject_RichCompareBool(fs->loc, primary_single->loc, Py_EQ);
    if (same_loc < 0) return nullptr;
    const int same_name = same_loc ? PyObject_RichCompareBool(fs->scope_name, defined.get(),
                                                              Py_EQ) : 0;
    if (same_name < 0) return nullptr;
    if (same_name) return found.release();
    if (!symrec::gShared.scope.IsInstance(fs->scope)) continue;
    // For a result from elsewhere, the scope where it was found is turned into an expression and
    // resolved to records, which the store can then judge: only an enumeration base makes the name
    // a member. Other results are skipped and the next is tried.
    auto* scope = reinterpret_cast<symrec::CScope*>(fs->scope);
    Ref expr(Obj(scope->vtab->AsExpr(scope)));
    if (!expr) return nullptr;
    deduceengine::CtxArgs with_ctx;
    with_ctx.n = 1;
    with_ctx.ctx = ctx;
    Ref resolved_result(table->ResolveToResult(e, expr.get(), &with_ctx));
    if (!resolved_result) return nullptr;
    Ref resolved(PyObject_GetAttrString(resolved_result.get(), "resolved"));
    if (!resolved) return nullptr;
    if (!store) {
      store = DetailsStoreOf(self, "GetClassDetailsIfEnumSubClass");
      if (!store) return nullptr;
    }
    Ref base(PyObject_CallMethod(store, "GetClassDetailsIfEnumSubClass", "OO", resolved.get(),
                                 ctx));
    if (!base) return nullptr;
    if (base.get() != Py_None) return found.release();
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The details of a class single that derives from an enumeration base, None for the
// others (instances included).
PyObject* EnumDetailsOf(Single* self, PyObject* item, PyObject* ctx) {
  // Compares the kind directly, so only real class records pass. A member, which is an instance,
  // gets None, and access to its attributes stays with the general rules.
  symrec::CSingleResolvedInfo* single = AsSingleInfo(item);
  if (!single) return nullptr;
  if (single->kind != *sharedlayouts::gSymrec.kClassKind) Py_RETURN_NONE;
  PyObject* store = DetailsStoreOf(self, "GetClassDetailsIfEnumSubClass");
  if (!store) return nullptr;
  return PyObject_CallMethod(store, "GetClassDetailsIfEnumSubClass", "OO", item, ctx);
}

// Members of enumeration classes read on the class: each an instance of the Literal
// of the member's text at the typing module.  A member whose text cannot be written
// there is left to the general rules.
PyObject* Enum_ResolveGetAttr(Single* self, PyObject* left_resolved, PyObject* trailer,
                              PyObject* ctx, PyObject* consumed) {
  // For each enum class in the set, finds the member, writes it as text valid at the typing module
  // and makes a Literal instance of it. A set without enum classes, or a name that is no member,
  // gives None.
  const int py2 = AnalysedPython2(self);
  if (py2 < 0) return nullptr;
  if (py2) Py_RETURN_NONE;
  Ref result = Ref::borrow(Py_None);
  Ref typing_scope;
  Ref it(PyObject_GetIter(left_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref details(EnumDetailsOf(self, item.get(), ctx));
    if (!details) return nullptr;
    if (details.get() == Py_None) continue;
    Ref member(EnumTable(self)->_GetFullyScopedForEnumValue(self, details.get(), trailer, ctx));
    if (!member) return nullptr;
    if (member.get() == Py_None) continue;
    // Made at most once per call and only when a member is found; the location of this scope is
    // also where the Literal instances are placed.
    if (!typing_scope) {
      typing_scope.reset(TypingGlobalScope(self));
      if (!typing_scope) return nullptr;
    }
    deducetyping::CTypingGenericSupport* ts = TypingOf(self, "_PrefixSingleExpr");
    if (!ts) return nullptr;
    deducetyping::InLiteralArgs in_literal;
    // Tells the rewriting step that the expression stands inside Literal[...], where a member is
    // meant as a value and not as a type.
    in_literal.n = 1;
    in_literal.in_literal = 1;
    Ref text(TypingTable(ts)->_PrefixSingleExpr(ts, member.get(), typing_scope.get(), ctx,
                                                &in_literal));
    if (!text) return nullptr;
    if (text.get() == Py_None) continue;
    if (AppendConsumed(consumed, item.get()) < 0) return nullptr;
    // The whole Literal form, member text included, becomes the class name of the instance, so the
    // record says which member it is and not just which enum it belongs to.
    Ref hint(PyUnicode_FromFormat("Literal[%S]", text.get()));
    if (!hint) return nullptr;
    Ref inst(ForInstance(reinterpret_cast<symrec::CScope*>(typing_scope.get())->loc, hint.get()));
    if (!inst) return nullptr;
    result.reset(Call(gN.add_to_set, result.get(), inst.get()));
    if (!result) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// Completion names of named tuples and enumeration members.

suggestbuilder::CSuggestBuilder* BuilderOf(PyObject* builder, const char* attr) {
  // Called only where the builder is really needed, so that a missing builder raises the error for
  // `attr` at that point and not for input with nothing to complete.
  if (!PyObject_TypeCheck(builder, BuilderType())) {
    extkit::RaiseNoneAttributeOrExpected(builder, attr, "CSuggestBuilder");
    return nullptr;
  }
  return reinterpret_cast<suggestbuilder::CSuggestBuilder*>(builder);
}

const suggestbuilder::CSuggestBuilder_vtab* BuilderTable(suggestbuilder::CSuggestBuilder* b) {
  return reinterpret_cast<const suggestbuilder::CSuggestBuilder_vtab*>(b->base.vtab);
}

// Takes the handled singles out of the builder's set, so that neither the later
// supports nor the builder add names for them.
int RemoveHandled(PyObject* resolved, PyObject* handled) {
  // Done after the caller's loop over `resolved` has ended, as the set must not shrink while it is
  // iterated. None means nothing was handled, and the set is then not touched.
  if (handled == Py_None) return 0;
  Ref r(PyObject_CallMethod(resolved, "difference_update", "O", handled));
  return r ? 0 : -1;
}

// The definition a completion on the single lists: of a synthetic class or its
// instance, or, for an attribute builder, of a class derived from NamedTuple.
PyObject* CompletionDefn(Single* self, PyObject* item, suggestbuilder::CSuggestBuilder* b,
                         PyObject* ctx) {
  // The second question is asked only when the first said no, and a failure of either ends up in
  // the one test for a negative value. For the question about classes, plain NamedTuple is
  // excluded by the flags 0 and 1.
  int synthetic = NTTable(self)->_IsTypingNamedTupleInstance(self, item);
  if (synthetic == 0) synthetic = NTTable(self)->_IsTypingNamedTuple(self, item, 0, 1);
  if (synthetic < 0) return nullptr;
  if (synthetic) return NTTable(self)->_GetDefnFromSpecializedClsSingle(self, item);
  symrec::CSingleResolvedInfo* single = AsSingleInfo(item);
  if (!single) return nullptr;
  const int is_class = single->vtab->IsClass(single, nullptr);
  if (is_class < 0) return nullptr;
  // Past the synthetic cases only classes go on. An instance of a derived class is not handled
  // here and stays in the set for the builder.
  if (!is_class) Py_RETURN_NONE;
  if (!b) {
    extkit::RaiseNoneAttribute("_fForAttrib");
    return nullptr;
  }
  if (!b->_fForAttrib) Py_RETURN_NONE;
  return NTTable(self)->_GetDefnFromSubclass(self, item, ctx);
}

// An instance's field names, with no domain.
int AddFieldNames(suggestbuilder::CSuggestBuilder* b, PyObject* defn_obj) {
  // Each field is offered under the instance name of the definition's scope, since fields belong
  // to the instances. The empty tuple passed as the domains leaves the kind of name open.
  CNamedTupleDefn* defn = AsDefn(defn_obj);
  if (!defn) return -1;
  if (!symrec::gShared.scope.IsInstance(defn->scope)) {
    extkit::RaiseNoneAttributeOrExpected(defn->scope, "name", "CScope");
    return -1;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(defn->scope);
  Ref inst_name(Call(gN.instance_name, scope->name));
  if (!inst_name) return -1;
  Ref it(PyObject_GetIter(defn->field_name_list));
  if (!it) return -1;
  while (Ref name{PyIter_Next(it.get())}) {
    Ref fs(Call(gN.fully_scoped, scope->loc, inst_name.get(), name.get()));
    if (!fs) return -1;
    if (BuilderTable(b)->_AddFullyScopedToDicts(b, fs.get(), gN.empty_tuple, Py_None,
                                                Py_None) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Field names of named-tuple instances, and for classes and instances alike the
// names of a NamedTuple instance one level up.
int NT_AddCompletions(Single* self, PyObject* resolved, PyObject* builder, PyObject* ctx) {
  // A builder of the wrong type is remembered as null and does not raise yet: records that have no
  // definition never use it. Once a definition is found, BuilderOf checks it again and raises.
  suggestbuilder::CSuggestBuilder* b =
      PyObject_TypeCheck(builder, BuilderType())
          ? reinterpret_cast<suggestbuilder::CSuggestBuilder*>(builder) : nullptr;
  Ref handled = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref defn(CompletionDefn(self, item.get(), b, ctx));
    if (!defn) return -1;
    if (defn.get() == Py_None) continue;
    handled.reset(Call(gL.append_list, handled.get(), item.get()));
    if (!handled) return -1;
    b = BuilderOf(builder, "_AddFullyScopedToDicts");
    if (!b) return -1;
    symrec::CSingleResolvedInfo* single = AsSingleInfo(item.get());
    if (!single) return -1;
    const int instance = single->vtab->IsInstance(single, nullptr);
    if (instance < 0) return -1;
    // Only instances offer the fields by name; a class record goes on to the common NamedTuple
    // names alone.
    if (instance && AddFieldNames(b, defn.get()) < 0) return -1;
    Ref loc(TypingPyiLoc(self));
    if (!loc) return -1;
    // A plain NamedTuple instance is built as a stand-alone set of one and handed to the builder,
    // which adds its methods and attributes; the 1 places them one level up, behind the fields.
    Ref nt(ForInstance(loc.get(), gN.generic_name));
    Ref one(nt ? PySet_New(nullptr) : nullptr);
    if (!one || PySet_Add(one.get(), nt.get()) < 0) return -1;
    if (BuilderTable(b)->_AddAllNamesFromResolved(b, one.get(), 1, ctx) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  return RemoveHandled(resolved, handled.get());
}

// The names of the class's scope records, added through the builder; the iterator is
// handed back on every path.
int AddScopeNames(suggestbuilder::CSuggestBuilder* b, PyObject* single, PyObject* ctx) {
  // The builder decides which scopes to walk, and None means it has none to offer. From here until
  // Done the iterator is checked out, which is why each later exit passes through
  // CallKeepingError.
  Ref iter(PyObject_CallMethod(Obj(b), "_GetScopeIter", "OO", single, ctx));
  if (!iter) return -1;
  if (iter.get() == Py_None) return 0;
  if (ctx != Py_None && !PyObject_TypeCheck(ctx, CtxType())) {
    extkit::RaiseExpected("CInferContext", ctx);
    // The result is not needed here: the exception just raised is either restored or replaced by
    // one from Done, and the function fails both ways.
    CallKeepingError(iter.get(), "Done");
    return -1;
  }
  if (BuilderTable(b)->_AddToCompletionNames(b, iter.get(), ctx) < 0) {
    CallKeepingError(iter.get(), "Done");
    return -1;
  }
  return CallKeepingError(iter.get(), "Done");
}

// Marks the members among the names completed so far as instances of the scope
// where each is assigned.
int MarkMembers(Single* self, suggestbuilder::CSuggestBuilder* b, PyObject* details,
                PyObject* ctx) {
  PyObject* completions = b->_fCompletionsDict;
  if (!PyDict_Check(completions)) {
    extkit::RaiseExpected("dict", completions);
    return -1;
  }
  // Works on a copy of the keys, because the loop stores into the same dict. The names include
  // those added for earlier records, and each is asked anew against this class.
  Ref names(PyDict_Keys(completions));
  if (!names) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    if (PyUnicode_Check(name)) {
      const Py_ssize_t dunder = PyUnicode_Tailmatch(name, gN.dunder, 0, PY_SSIZE_T_MAX, -1);
      if (dunder < 0) return -1;
      // Names that begin with two underscores, such as "__class__", are not looked up and keep the
      // domains the builder gave them.
      if (dunder) continue;
    }
    Ref member(EnumTable(self)->_GetFullyScopedForEnumValue(self, details, name, ctx));
    if (!member) return -1;
    if (member.get() == Py_None) continue;
    if (PyObject_SetItem(b->_fCompletionsDict, name, gN.instance_domains) < 0) return -1;
    // Records are kept only when the builder collects them; without that dict just the domains are
    // set.
    if (b->_fResolvedDict == Py_None) continue;
    if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(member.get())) {
      extkit::RaiseExpected("CFullyScopedName", member.get());
      return -1;
    }
    auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(member.get());
    // The instance is made for the scope in which the member was found, which for an inherited
    // member is the base enumeration and not the class being completed.
    Ref inst(ForInstance(fs->loc, fs->scope_name));
    Ref one(inst ? PySet_New(nullptr) : nullptr);
    if (!one || PySet_Add(one.get(), inst.get()) < 0 ||
        PyObject_SetItem(b->_fResolvedDict, name, one.get()) < 0) {
      return -1;
    }
  }
  return 0;
}

// Completion names of enumeration classes: the members are marked as instances.
int Enum_AddCompletions(Single* self, PyObject* resolved, PyObject* builder, PyObject* ctx) {
  // Each enum class is first given its ordinary scope names, then the members among them are
  // marked; the class is removed from the set at the end, so the builder does not add its names a
  // second time.
  const int py2 = AnalysedPython2(self);
  if (py2 < 0) return -1;
  if (py2) return 0;
  Ref handled = Ref::borrow(Py_None);
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref details(EnumDetailsOf(self, item.get(), ctx));
    if (!details) return -1;
    if (details.get() == Py_None) continue;
    handled.reset(Call(gL.append_list, handled.get(), item.get()));
    if (!handled) return -1;
    suggestbuilder::CSuggestBuilder* b = BuilderOf(builder, "_GetScopeIter");
    if (!b) return -1;
    Ref keep = Ref::borrow(builder);
    // The order matters: MarkMembers only goes through names already in the builder's dict, so run
    // first it would miss the members of this class.
    if (AddScopeNames(b, item.get(), ctx) < 0 || MarkMembers(self, b, details.get(), ctx) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  return RemoveHandled(resolved, handled.get());
}

// ---------------------------------------------------------------------------
// The subclasses' tables start as copies of the base's, filled in at load.
_CTypeVarSupport_vtab gTypeVarVtab;
// These tables are all null until FillSubclassTables runs. No instance of the classes may exist
// before that, which Body ensures by filling them ahead of publishing the types.
_CNamedTupleSupport_vtab gNamedTupleVtab;
_CEnumSupport_vtab gEnumVtab;
_CSpecializedTupleSupport_vtab gTupleVtab;

// Accessor functions once more, as the bound types are null until the module has loaded and the
// argument checkers must read them at call time.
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
// Both names share one body, because removing the type variables does not depend on the kind of
// trailer.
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
// Item and slice functions have the same signature and answer with a frozen set or None, so one
// template declares both; the record must be a CSingleResolvedInfo or None when called from
// Python.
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

// The common signature of the subclass resolve operations. It has to agree with the base's,
// because these entries are put into the same slots of the table and are called through the base
// layout by the dispatcher.
template <auto Body, extkit::FixedName Name>
using SupportResolve = extkit::Overridable<Body, Name, SetOrNone,
                                           Arg<"left_resolved", Exact<&PyFrozenSet_Type, true>>,
                                           Arg<"trailer", Exact<&PyUnicode_Type, true>>,
                                           Arg<"ctx", InstanceOf<CtxType, true>>,
                                           Arg<"consumed", Exact<&PyList_Type, true>>>;
PyTypeObject* DetailsType() { return deduceddetails::gShared.details.type; }
using NTGetAttr = SupportResolve<NT_ResolveFieldOf, "ResolveGetAttr">;
using NTGetItem = SupportResolve<NT_ResolveFieldOf, "ResolveGetItem">;
using NTCall = SupportResolve<NT_ResolveCall, "ResolveCall">;
using NTField = extkit::Overridable<NT_ResolveField, "_ResolveField", extkit::AsObject<>,
                                    Arg<"nt_defn">, Arg<"trailer">, Arg<"ctx">>;
using NTSubclass = extkit::Overridable<NT_GetDefnFromSubclass, "_GetDefnFromSubclass",
                                       extkit::AsObject<>,
                                       Arg<"single", InstanceOf<SingleInfoType, true>>,
                                       Arg<"ctx", InstanceOf<CtxType, true>>>;
using NTClassName = extkit::Overridable<NT_GetSpecializedClassName, "_GetSpecializedClassName",
                                        extkit::AsObject<>, Arg<"nt_defn">,
                                        Arg<"ctx", InstanceOf<CtxType, true>>>;
using NTCollectionsCall =
    extkit::Overridable<NT_ResolveCollectionsFunctionCall, "_ResolveCollectionsFunctionCall",
                        extkit::AsObject<>, Arg<"call_info", InstanceOf<SingleInfoType>>,
                        Arg<"trailer">, Arg<"ctx", InstanceOf<CtxType, true>>>;
using NTCollectionsDefn =
    extkit::Overridable<NT_GetDefnFromCollectionsFunctionCall,
                        "_GetDefnFromCollectionsFunctionCall", extkit::AsObject<>,
                        Arg<"trailer">, Arg<"ctx">>;
using NTNameList = extkit::Overridable<NT_FindNameListFromNode, "_FindNameListFromNode",
                                       extkit::AsObject<>, Arg<"node">,
                                       Arg<"scope", InstanceOf<ScopeType, true>>, Arg<"finder">,
                                       Arg<"ctx">>;
using NTTrailerDefn =
    extkit::Overridable<NT_GetDefnFromTypingNamedTupleTrailer,
                        "_GetDefnFromTypingNamedTupleTrailer", extkit::AsObject<>, Arg<"trailer">,
                        Arg<"scope">>;
using NTSingleDefn =
    extkit::Overridable<NT_GetDefnFromSpecializedClsSingle, "_GetDefnFromSpecializedClsSingle",
                        extkit::AsObject<>, Arg<"nt_single">>;
using NTAddField = extkit::Method<NT_AddFieldFromHintArg, "_AddFieldFromHintArg", extkit::AsNone,
                                  Arg<"field_arg">, Arg<"field_name_list">,
                                  Arg<"field_hint_list">>;
using NTIsInstance = extkit::Overridable<NT_IsTypingNamedTupleInstance,
                                         "_IsTypingNamedTupleInstance", extkit::AsBool,
                                         Arg<"single">>;
using NTIsNamedTuple = extkit::Overridable<NT_IsTypingNamedTuple, "_IsTypingNamedTuple",
                                           extkit::AsBool, Arg<"single">,
                                           Arg<"generic_ok", extkit::Truth>,
                                           Arg<"specialized_ok", extkit::Truth>>;
using EnumGetAttr = SupportResolve<Enum_ResolveGetAttr, "ResolveGetAttr">;
// Declares the subclass versions of AddCompletions with the base's signature; `resolved` has to be
// an exact set, since the bodies remove records from it.
template <auto Body>
using SupportCompletions = extkit::Overridable<Body, "AddCompletions", extkit::AsNone,
                                               Arg<"resolved", Exact<&PySet_Type, true>>,
                                               Arg<"builder", InstanceOf<BuilderType, true>>,
                                               Arg<"ctx">>;
using NTCompletions = SupportCompletions<NT_AddCompletions>;
using EnumCompletions = SupportCompletions<Enum_AddCompletions>;
using EnumMember = extkit::Overridable<Enum_GetFullyScopedForEnumValue,
                                       "_GetFullyScopedForEnumValue", extkit::AsObject<>,
                                       Arg<"cls_details", InstanceOf<DetailsType, true>>,
                                       Arg<"name">, Arg<"ctx">>;

// Each block starts with the copy of the base table and only then overrides single slots; the
// other way round, the copy would wipe the overrides. Slots that are not named keep the base
// behaviour, which is to answer None or add nothing.
void FillSubclassTables() {
  gTypeVarVtab.base = gSingleVtab;
  gTypeVarVtab.base.ResolveCall = TypeVarResolveCall::Entry;
  gTypeVarVtab.CreateTypeVarSpFormInstance = TypeVarCreate::Entry;
  gTypeVarVtab.disable_ResolveGetItem = DisableGetItem::Entry;
  gTypeVarVtab.disable_ResolveGetAttr = DisableGetAttr::Entry;

  gNamedTupleVtab.base = gSingleVtab;
  gNamedTupleVtab.base.ResolveGetAttr = NTGetAttr::Entry;
  gNamedTupleVtab.base.ResolveGetItem = NTGetItem::Entry;
  gNamedTupleVtab.base.ResolveCall = NTCall::Entry;
  gNamedTupleVtab.base.AddCompletions = NTCompletions::Entry;
  gNamedTupleVtab._ResolveField = NTField::Entry;
  gNamedTupleVtab._GetDefnFromSubclass = NTSubclass::Entry;
  gNamedTupleVtab._GetSpecializedClassName = NTClassName::Entry;
  gNamedTupleVtab._ResolveCollectionsFunctionCall = NTCollectionsCall::Entry;
  gNamedTupleVtab._GetDefnFromCollectionsFunctionCall = NTCollectionsDefn::Entry;
  gNamedTupleVtab._FindNameListFromNode = NTNameList::Entry;
  gNamedTupleVtab._GetDefnFromTypingNamedTupleTrailer = NTTrailerDefn::Entry;
  gNamedTupleVtab._GetDefnFromSpecializedClsSingle = NTSingleDefn::Entry;
  gNamedTupleVtab._IsTypingNamedTupleInstance = NTIsInstance::Entry;
  gNamedTupleVtab._IsTypingNamedTuple = NTIsNamedTuple::Entry;

  gEnumVtab.base = gSingleVtab;
  gEnumVtab.base.ResolveGetAttr = EnumGetAttr::Entry;
  gEnumVtab.base.ResolveGetItem = Single_Resolve;
  gEnumVtab.base.ResolveCall = Single_Resolve;
  gEnumVtab.base.AddCompletions = EnumCompletions::Entry;
  gEnumVtab._GetFullyScopedForEnumValue = EnumMember::Entry;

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
  // Uses the subtype test so that a Python subclass gets the table of the support it derives from.
  // The four supports are siblings, so the order of the tests does not matter as long as the
  // base's table comes last. The innermost base is a table's first member, which makes the casts
  // back to the full table valid.
  if (PyType_IsSubtype(type, &gTypeVarSupportType)) return &gTypeVarVtab.base.base;
  if (PyType_IsSubtype(type, &gNamedTupleSupportType)) return &gNamedTupleVtab.base.base;
  if (PyType_IsSubtype(type, &gEnumSupportType)) return &gEnumVtab.base.base;
  if (PyType_IsSubtype(type, &gSpecializedTupleSupportType)) return &gTupleVtab.base.base;
  return &gSingleVtab.base;
}

// The table is chosen from the type being created, so all five classes share this one constructor.
PyObject* Single_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return SingleFields::New(type, args, kwds, TableOf(type));
}

// The location cache is the engine's, so an engine is required.
int Single_Init(Single* self, PyObject* engine, PyObject* typing_support) {
  // The two arguments are stored before the engine is examined, so after a failed call the fields
  // may already hold them. The engine's None is reported as the error of reading its cache.
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fTypingSupport, typing_support);
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -1;
  }
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  // A missing cache is accepted here and stored as None; the functions that need it raise on first
  // use. An object of another type is refused now, because later code casts it to the C layout.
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

PyMethodDef gTypeVarMethods[] = {
    TypeVarResolveCall::Def("Takes the TypeVar classes of a call and makes one TypeVar instance."),
    TypeVarCreate::Def("The TypeVar special-form instance of a name and argument texts, or None."),
    DisableGetItem::Def("Removes the type variables from a mutable set."),
    DisableGetAttr::Def("Removes the type variables from a mutable set."),
    extkit::kEndMethods};
// Lists only what this class adds or overrides; other operations are inherited from the base type
// through tp_base. An overridable method needs both its entry here, for Python callers, and its
// slot in the table, for C callers.
PyMethodDef gNamedTupleMethods[] = {
    NTField::Def(" Return frozenset of CSingleResolvedInfo instances for a field which\n"
                 "    can be specified via .name or [<index>] "),
    NTSubclass::Def("The definition of a class derived from NamedTuple, or of its instance."),
    NTClassName::Def(" Return the specialized NamedTuple class name for a named tuple with\n"
                     "    given name and fields "),
    NTCollectionsCall::Def(
        " Returns resolved set for a collections.namedtuple( ... ) call with given\n"
        "    trailer.  Returns None if call_info is not collections.namedtuple "),
    NTCollectionsDefn::Def("The definition of a namedtuple call's argument text, or None."),
    NTNameList::Def(" Return the list of names specified in an argument to\n"
                    "    collections.namedtuple( ... ) which can be a list, tuple, or a\n"
                    "    single delimited string "),
    NTTrailerDefn::Def("The definition of NamedTuple arguments or subscripts, or None."),
    NTSingleDefn::Def("The definition a synthetic named-tuple record carries, or None."),
    NTAddField::Def("Appends one field's name and hint read from its text."),
    NTCompletions::Def("Adds the field names of named tuples and a NamedTuple's names."),
    NTIsInstance::Def("Whether the record is an instance of the typing module's NamedTuple."),
    NTIsNamedTuple::Def("Whether the record is NamedTuple or a synthetic named-tuple class."),
    NTGetAttr::Def("Field types for an attribute trailer on named tuples, or None."),
    NTGetItem::Def(" Resolve [ ] -- called from _CSpecialCasedTypesSupport's ResolveGetItem.\n"
                   "    left_resolved is read-only; fully handled singles go into consumed "),
    NTCall::Def("Named-tuple classes and instances a call makes, or None."),
    extkit::kEndMethods};
PyMethodDef gEnumMethods[] = {
    EnumGetAttr::Def("Literal members for an attribute trailer on enumeration classes, or None."),
    EnumMember::Def("The fully scoped name of an enumeration member, or None."),
    EnumCompletions::Def("Marks the members of enumeration classes as instances."),
    extkit::kEndMethods};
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

// Stores the lists it is given and does not compare their lengths; the code that reads fields
// allows for a hint list that is shorter.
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
  // `toks` is None when the tokenizer itself failed and the token list when the parser did. The
  // message goes to Python's stdout object, and a failure to write it is passed on as an error of
  // the parse.
  Ref lines(PyUnicode_FromFormat("Failed to parse arguments: %R\n  exc = %R\n"
                                 "  defining = %s, token_list = %R\n",
                                 text, exc, defining ? "True" : "False", toks));
  if (!lines) return -1;
  return PyFile_WriteObject(lines.get(), PySys_GetObject("stdout"), Py_PRINT_RAW);
}

// Joins a name, "|", a number and "|" into one token, so that a scope name with an
// index suffix stays one name.
int JoinIndexedNames(PyObject* toks) {
  // The tokens ["P", "|", "0", "|", ")"] become ["P|0|", ")"]. Without this the parser would see
  // two "|" operators, the second with no right operand. The bound is read anew each turn, because
  // each joining shortens the list by three.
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
    // The joined text is built before the slice is removed: `t` holds borrowed tokens, which may
    // be freed as soon as the list lets go of them.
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
  // The text is wrapped into a small statement, parsed with the stub analyzer of the analysis
  // manager and unwrapped again: "x, y=1" becomes "foo(x, y=1)", whose trailer holds the
  // arguments, or "def foo(x, y=1):", whose parameters are read.
  Ref str(textkit::gShared.AsStr(args_text, nullptr));
  if (!str) return nullptr;
  if (str.get() == Py_None) {
    extkit::RaiseNoneAttribute("strip");
    return nullptr;
  }
  Ref text(PyObject_CallMethod(str.get(), "strip", nullptr));
  if (!text) return nullptr;
  // No arguments is a valid result, an empty list, and differs from None, which says the text
  // could not be parsed.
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
    // A parse error is an expected outcome for arbitrary text, so it is printed and answered with
    // None. What is not an Exception, such as a keyboard interrupt, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc(PyErr_GetRaisedException());
    if (PrintParseFailure(text.get(), exc.get(), defining, toks.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  if (defining) {
    // The wrapped text can parse to something other than a function definition; such a node has no
    // parameters to read and gives None.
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
  // Exactly one trailer is expected, the wrapped parentheses. The text "a)(b" would turn into
  // "foo(a)(b)", which parses well but has two trailers, so it is refused here as not being one
  // argument list.
  if (count != 1) Py_RETURN_NONE;
  Ref trailer(PySequence_GetItem(trailers.get(), 0));
  if (!trailer) return nullptr;
  // Looks at the first two children of the trailer: "(" directly followed by ")" is a call without
  // arguments, and has no nested node to read them from. The loop stops at the first child that
  // differs.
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
  // The five support classes share construction, garbage collection and release, since they have
  // the same fields. `vtab` must be the table that TableOf chooses for the type, or other modules
  // would bind a different table from the one the instances use.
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
  // Functions called through C pointers, checked against the signature when they are imported; the
  // first failure stops the chain with its exception set.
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
  // Each pair is the dotted name to import and the attribute name under which the module is
  // published on this one.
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
  // The four modules used from C are read back from the attributes just set. The old value is
  // released when the slot is filled again, so running this twice leaks nothing; a failed look-up
  // leaves null, which the next line catches.
  for (auto [name, slot] : kept) {
    Py_XSETREF(*slot, PyObject_GetAttrString(m, name));
    if (!*slot) return -1;
  }
  return 0;
}

// The module functions reached as attributes of their modules, the classes tested by
// name, the shared empty frozen set and the texts compared.
int BindNames() {
  // The array copies the module pointers when it is built, so ImportModules must have filled them
  // by now.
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
  // Made once and kept for the life of the module, so the searches and comparisons that use these
  // texts allocate none.
  for (auto [text, slot] : {std::pair{"TypeVar", &gL.type_var}, {"None", &gL.none_text},
                            {"...", &gL.ellipsis}, {",", &gL.comma}, {":", &gL.colon},
                            {"=", &gL.equals}}) {
    Py_XSETREF(*slot, PyUnicode_InternFromString(text));
    if (!*slot) return -1;
  }
  return 0;
}

// The named-tuple and enumeration supports' functions and texts.
int BindNamedTupleNames() {
  if (deduceddetails::ImportShared() < 0) return -1;
  const std::pair<const char*, PyObject**> functions[] = {
      {"ParentAndLeafScopeNames", &gN.parent_and_leaf},
      {"PrefixWithLocationAndScope", &gN.prefix_with_loc},
      {"ObjectForStringLiteral", &gN.string_literal},
      {"JoinTwoScopeNames", &gN.join_scope_names},
      {"SplitScopeNameFromSuffixes", &gN.split_suffixes},
      {"SplitTrailers", &gN.split_trailers},
      {"DecodeStringLiteral", &gN.decode_literal},
      {"SingleResolvedInfo", &gN.single_info},
      {"CreateSingleResolvedForClass", &gN.for_class},
      {"GetInstanceNameForClass", &gN.instance_name},
      {"FullyScopedName", &gN.fully_scoped},
      {"GetLogicalIndexFromInfoBytes", &gN.logical_index},
      {"AddToPossiblyNoneSet", &gN.add_to_set}};
  // Reads from gL.symrec, which ties this function to a place after ImportModules in Body.
  for (auto [name, slot] : functions) {
    Py_XSETREF(*slot, PyObject_GetAttrString(gL.symrec, name));
    if (!*slot) return -1;
  }
  const std::pair<PyObject**, const char*> texts[] = {
      {&gN.generic_name, "NamedTuple|0|"}, {&gN.specialized_start, "NamedTuple|0|["},
      {&gN.class_name, "NamedTuple"}, {&gN.callee_start, "namedtuple|"},
      {&gN.collections, "collections"}, {&gN.collections_init, "collections.__init__"},
      {&gN.space, " "}, {&gN.dot, "."}, {&gN.dunder, "__"}, {&gN.empty, ""}};
  if (extkit::InternAll(texts) < 0) return -1;
  Py_XSETREF(gN.instance_domains, Py_BuildValue("(s)", "instance"));
  Py_XSETREF(gN.empty_tuple, PyTuple_New(0));
  Ref op(PyImport_ImportModule("operator"));
  // When the import failed there is nothing to call, the slot is set to null and the exception
  // stays pending for the test below. The getter takes item 2, the logical index, and is the sort
  // key in NT_GetDefnFromSubclass.
  Py_XSETREF(gN.third_item, op ? PyObject_CallMethod(op.get(), "itemgetter", "i", 2) : nullptr);
  return gN.instance_domains && gN.empty_tuple && gN.third_item ? 0 : -1;
}

// The classes are made and published before anything but the destroyable base is
// imported, so that the inference modules, which import one another, may load in any
// order.
int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  // The shared destroyable slots are copied in before the type is published, so the first instance
  // already finds a complete table.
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
  // Must follow the line above it, which completes the base table that is copied here, and come
  // before the subclasses are published with their tables.
  FillSubclassTables();
  // Set on the base only; the subclasses inherit the read-only fields.
  gSingleSupportType.tp_getset = gSingleGetSet;
  if (PublishSingle(m, gSingleSupportType, &DestroyableType(), gSingleMethods, &gSingleVtab,
                    "The base of the single supports: it handles nothing.") < 0 ||
      PublishSingle(m, gTypeVarSupportType, &gSingleSupportType, gTypeVarMethods, &gTypeVarVtab,
                    "Calls of TypeVar.") < 0) {
    return -1;
  }
  // A plain data class: it has no method table, its fields start as None, and clearing for the
  // garbage collector puts None back, so code that still reaches a cleared object reads None and
  // not a null pointer.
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
      ImportModules(m) < 0 || BindNames() < 0 || BindNamedTupleNames() < 0) {
    return -1;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // Covers both the hint itself and the annotated assignment, because AnnotatedField needs the
  // hint from one and the logical index from the other.
  gL.kTypeHintKindFilter = sharedlayouts::KindFilter({*v.kTypeHintPrefix, *v.kSetTypeHintPrefix});
  if (!gL.kTypeHintKindFilter) return -1;
  // The kinds that bind a name in a class without making it an enum member: functions, methods,
  // classes and the two forms of import.
  gL.kDefClassImportKindFilter =
      sharedlayouts::KindFilter({*v.kFunctionPrefix, *v.kMethodPrefix, *v.kUnboundMethodPrefix,
                                 *v.kClassPrefix, *v.kImportPrefix, *v.kFromImportPrefix});
  if (!gL.kDefClassImportKindFilter) return -1;
  // Added last, so the parse function cannot be found on the module before the functions and
  // classes it uses are bound.
  return PyModule_AddFunctions(m, gModuleFunctions);
}

}  // namespace

// The objects take part in garbage collection because they hold the engine and the typing support,
// through which reference cycles can arise. The dispatcher uses these flags alone and so cannot be
// subclassed from Python, unlike the single supports below.
constexpr unsigned long kSupportFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
PyTypeObject gSpecialCasedTypesSupportType = extkit::StaticType(
    "pysource.deducespecialcases.CSpecialCasedTypesSupport", sizeof(CSpecialCasedTypesSupport),
    kSupportFlags);
PyTypeObject gSingleSupportType = extkit::StaticType(
    "pysource.deducespecialcases._CSingleSpecialCasedSupport",
    sizeof(_CSingleSpecialCasedSupport), kSupportFlags | Py_TPFLAGS_BASETYPE);
// The size is that of the base's layout, as the four subclasses add no fields; they differ by
// table and methods only. A subclass that gets a field of its own needs its own struct and size
// here.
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
