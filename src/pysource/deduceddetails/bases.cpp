// pysource.deduceddetails: filling class details and finding their bases.  A new class
// details is registered in the class-details cache before it is filled, so a base that
// leads back to the class meets the partly filled object and the walk ends; it is then
// filled in a fixed order (special-form data, per-file infos, generic flags, immediate
// bases, complete base list).  Immediate bases are gathered stub file first, each base
// text resolved in an isolated sub-context; the complete list walks them depth first
// with one typing-generic base after the others and the builtin `object` last.
//
// The store's steps that other sources build are reached through its table, after
// the checks of their Python forms where a caller's argument may fail them.
#include <vector>

#include "extkit/methods.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using deducectx::CInferContext;
using textkit::Stripped;

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }

// Interned texts, in the order of kTextValues.
enum Text {
  kEquals, kOpenParen, kCloseParen, kComma, kOpenBracket, kObject, kObjectScopeName,
  kProtocol, kLiteral, kEnumModule, kRecursive, kTooManyTerms, kMissingImportStar,
  kEnumPrefix, kIntEnumPrefix, kFlagPrefix, kIntFlagPrefix, kTextCount
};
// The array takes its size from kTextCount, so an entry added to Text without a value here still
// compiles and leaves a null pointer for ImportBasesDependencies to intern. The two lists have to
// change together.
constexpr const char* kTextValues[kTextCount] = {
    "=", "(", ")", ",", "[", "object", "object|0|", "Protocol", "Literal", "enum",
    "recursive-inference", "too-many-terms", "missing-import-star",
    "Enum|", "IntEnum|", "Flag|", "IntFlag|"};
// The functions and texts borrowed from elsewhere by the code below. The members stay null until
// ImportBasesDependencies has run, and the callers use them without a test, so that import has to
// succeed first. The texts are owned references that live as long as the module's state.
struct BasesBound {
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes = nullptr;
  symrec::SplitTrailers_fn* SplitTrailers = nullptr;
  symrec::NonNestedSplit_fn* NonNestedSplit = nullptr;
  symrec::FullyScopedName_fn* FullyScopedName = nullptr;
  symrec::UnpackClassInfo_fn* UnpackClassInfo = nullptr;
  symrec::RemoveAllScopeIndicies_fn* RemoveAllScopeIndicies = nullptr;
  PyObject* texts[kTextCount] = {};
};
BasesBound gBases;

// Gives a borrowed reference; a caller that hands the text on as a result has to take its own.
PyObject* T(Text t) { return gBases.texts[t]; }

// The typing module's container classes whose first base is the builtin of the same
// name, with the subscripts a class without its own gets.
struct ContainerBase {
  const char* cls;
  const char* base;
  const char* default_subscripts;
};
// For the typing class List whose statement names `list`, the first base text becomes `list[T]`;
// for List with the subscripts `[int]` it becomes `list[int]`. ApplyContainerRule does the
// replacement.
constexpr ContainerBase kContainerBases[] = {
    {"Dict", "dict", "[KT,VT]"},
    {"List", "list", "[T]"},
    {"Set", "set", "[T]"},
    {"FrozenSet", "frozenset", "[T_co]"},
};

const _CDetailsStoreImpl_vtab* Table(Impl* self) {
  return reinterpret_cast<const _CDetailsStoreImpl_vtab*>(self->base.base.vtab);
}

// `o` as the layout of the bound class `cls`; TypeError naming `what` otherwise.
template <class T, class Class>
T* Checked(PyObject* o, const Class& cls, const char* what) {
  // The cast is valid only because the instance test has passed; the result is borrowed from `o`,
  // so the caller keeps `o` alive while it uses the pointer.
  if (cls.IsInstance(o)) return reinterpret_cast<T*>(o);
  extkit::RaiseExpected(what, o);
  return nullptr;
}

// Serves both as a cast and as a plain argument check: several methods below call it just to raise
// TypeError early and drop the pointer.
CInferContext* Ctx(PyObject* ctx) {
  return Checked<CInferContext>(ctx, deducectx::gShared.ctx, "CInferContext");
}

bool IsSingle(PyObject* o) { return sharedlayouts::gBound.single_resolved.IsInstance(o); }
// An unchecked cast: IsSingle, or a method that has already made that test on the same object, has
// to come first.
symrec::CSingleResolvedInfo* Single(PyObject* o) {
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

bool IsClassDetails(PyObject* o) { return PyObject_TypeCheck(o, &gClassDetailsType); }
bool IsDetails(PyObject* o) { return PyObject_TypeCheck(o, &gDeducedDetailsType); }
// Unchecked like Single; IsClassDetails has to hold for `o` before fields or the method table are
// read through the result.
CClassDetails* AsClass(PyObject* o) { return reinterpret_cast<CClassDetails*>(o); }
const CClassDetails_vtab* ClassMethods(CClassDetails* d) {
  return reinterpret_cast<const CClassDetails_vtab*>(d->base.vtab);
}

// A text that begins with `prefix`: 1 or 0, -2 with an exception set (a value that is
// no text has no startswith, as for any attribute read).
int StartsWith(PyObject* text, PyObject* prefix) {
  // Only an exact str takes the quick path, since a subclass may define its own startswith. The
  // direction -1 means a match at the front. A failure becomes -2, so callers can test for `< 0`
  // and use the value as a truth otherwise.
  if (PyUnicode_CheckExact(text)) {
    const Py_ssize_t r = PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1);
    return r < 0 ? -2 : static_cast<int>(r);
  }
  Ref r(PyObject_CallMethod(text, "startswith", "O", prefix));
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

// A text that ends with `suffix`: 1 or 0, -2 with an exception set.
int EndsWith(PyObject* text, PyObject* suffix) {
  // The same split as in StartsWith, with direction 1 for a match at the end.
  if (PyUnicode_CheckExact(text)) {
    const Py_ssize_t r = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
    return r < 0 ? -2 : static_cast<int>(r);
  }
  Ref r(PyObject_CallMethod(text, "endswith", "O", suffix));
  if (!r) return -2;
  const int v = PyObject_IsTrue(r.get());
  return v < 0 ? -2 : v;
}

// The number of subscripts in the subscript suffix of `scope_name`, 0 without one.
Py_ssize_t SubscriptCount(PyObject* scope_name) {
  // The suffix is the third part of the split name. For `[K,V]` the start and end options cut the
  // brackets, the split gives `K` and `V`, and the count is 2. A result of -1 means an exception
  // is set.
  Ref parts(gBases.SplitScopeNameFromSuffixes(scope_name));
  if (!parts) return -1;
  Ref suffix(PySequence_GetItem(parts.get(), 2));
  if (!suffix) return -1;
  if (suffix.get() == Py_None) return 0;
  // The split runs on the suffix without its first and last character, so the brackets do not
  // become part of the terms; nested subscripts such as `[K,List[V]]` still count as 2.
  symrec::NonNestedSplitArgs opt;
  opt.n = 2;
  opt.start = 1;
  opt.end = -1;
  Ref terms(gBases.NonNestedSplit(suffix.get(), T(kComma), &opt));
  if (!terms) return -1;
  return PyObject_Length(terms.get());
}

// ---------------------------------------------------------------------------
// Base texts and one base's resolution.

// The stripped bases text of a class's info bytes; AttributeError when the bytes are
// no class entry.
PyObject* BasesTextOf(PyObject* ibytes) {
  // None from the unpacking is turned into the error that reading `bases_text` on None gives in
  // Python, so the field is not read through a None pointer.
  Ref unpacked(Obj(gBases.UnpackClassInfo(ibytes)));
  if (!unpacked) return nullptr;
  if (unpacked.get() == Py_None) {
    extkit::RaiseNoneAttribute("bases_text");
    return nullptr;
  }
  return Stripped(reinterpret_cast<symrec::CUnpackedClassInfo*>(unpacked.get())->bases_text);
}

}  // namespace

// Turns one class statement into a list of base texts: take the bases text, fall back to the
// scope's first statement when it is empty, cut the outer parentheses, split at top-level commas.
// `(A, B[C, D], metaclass=M)` gives `A`, `B[C, D]` and `metaclass=M`; keyword arguments are still
// in the list, and StoreFindImmediateBaseList drops them.
PyObject* StoreGetBaseNameList(Impl* self, PyObject* leaf_cls, PyObject* ctx,
                               const GetBaseNameListArgs* opt) {
  if (!IsSingle(leaf_cls)) {
    extkit::RaiseExpected("CSingleResolvedInfo", leaf_cls);
    return nullptr;
  }
  auto* single = Single(leaf_cls);
  const int is_class = single->vtab->IsClass(single, nullptr);
  if (is_class < 0) return nullptr;
  // A single that is no class is not an error here; it simply has no bases.
  if (!is_class) return PyList_New(0);
  // An option left out and an explicit None mean the same: the bases text is then unpacked from
  // the single's own bytes.
  PyObject* unpacked = extkit::OptGiven(opt, 0) ? opt->unpacked : Py_None;
  Ref text;
  if (unpacked == Py_None) {
    text.reset(BasesTextOf(single->ibytes));
  } else if (sharedlayouts::gBound.unpacked_class_info.IsInstance(unpacked)) {
    text.reset(Stripped(reinterpret_cast<symrec::CUnpackedClassInfo*>(unpacked)->bases_text));
  } else {
    // Another kind of object is read by attribute. A failure in any of the three branches leaves
    // `text` null, which the test after them catches.
    text.reset(PyObject_GetAttrString(unpacked, "bases_text"));
    if (text) text.reset(Stripped(text.get()));
  }
  if (!text) return nullptr;
  Py_ssize_t size = PyObject_Length(text.get());
  if (size < 0) return nullptr;
  // Only a text of length zero comes here. `()` has length 2, so a class written with empty
  // parentheses does not borrow the bases of another statement; it is emptied further down and
  // gives an empty list.
  if (size == 0) {
    // A statement naming no bases takes those of the first class statement of its
    // scope, primary file first.
    Ref scope(single->vtab->GetDefinedScope(single));
    if (!scope) return nullptr;
    auto* typing = StoreTypingSupport(self, "_FindAllClsOrDefSingles");
    if (!typing) return nullptr;
    Ref singles(TypingMethods(typing)->_FindAllClsOrDefSingles(
        typing, scope.get(), *sharedlayouts::gSymrec.kClassKind, ctx, nullptr));
    if (!singles) return nullptr;
    const Py_ssize_t n = PyObject_Length(singles.get());
    if (n < 0) return nullptr;
    if (n > 0) {
      // The first single may be the very statement being read. Its text is then empty again and
      // the result is an empty list; the fallback is tried once, not repeated.
      Ref first(PySequence_GetItem(singles.get(), 0));
      if (!first) return nullptr;
      if (!IsSingle(first.get())) {
        extkit::RaiseExpected("CSingleResolvedInfo", first.get());
        return nullptr;
      }
      text.reset(BasesTextOf(Single(first.get())->ibytes));
      if (!text) return nullptr;
    }
  }
  const int open = StartsWith(text.get(), T(kOpenParen));
  if (open < 0) return nullptr;
  // The parentheses are cut only as a pair: a text that opens with one but does not end with one
  // goes to the split unchanged.
  if (open) {
    const int closed = EndsWith(text.get(), T(kCloseParen));
    if (closed < 0) return nullptr;
    if (closed) {
      // Measured again, because the fallback above may have replaced the text. For `(A, B)` the
      // length is 6 and the slice from 1 to 5 leaves `A, B`.
      size = PyObject_Length(text.get());
      if (size < 0) return nullptr;
      Ref inner(PySequence_GetSlice(text.get(), 1, size - 1));
      if (!inner) return nullptr;
      text.reset(Stripped(inner.get()));
      if (!text) return nullptr;
    }
  }
  size = PyObject_Length(text.get());
  if (size < 0) return nullptr;
  if (size == 0) return PyList_New(0);
  // Each part is stripped by the split itself, so the later tests on a text's first characters
  // need not skip blanks.
  symrec::NonNestedSplitArgs split_opt;
  split_opt.n = 3;
  split_opt.strip = 1;
  Ref parts(gBases.NonNestedSplit(text.get(), T(kComma), &split_opt));
  if (!parts) return nullptr;
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  Ref it(PyObject_GetIter(parts.get()));
  if (!it) return nullptr;
  while (Ref part{PyIter_Next(it.get())}) {
    const Py_ssize_t len = PyObject_Length(part.get());
    if (len < 0) return nullptr;
    // Empty parts are dropped, so the trailing comma in `(A,)` does not produce a second, empty
    // base.
    if (len > 0 && PyList_Append(names.get(), part.get()) < 0) return nullptr;
  }
  // PyIter_Next gives null both at the end and on a failure; only the pending exception tells the
  // two apart.
  if (PyErr_Occurred()) return nullptr;
  return names.release();
}

namespace {

// Whether an incomplete reason stays in the sub-context of one base: 1 or 0, -2.
int ReasonStaysBehind(PyObject* reason) {
  // The loop stops at the first nonzero comparison, which is either a match (1) or a failed
  // comparison (negative, given as -2).
  for (Text t : {kRecursive, kTooManyTerms, kMissingImportStar}) {
    const int eq = PyObject_RichCompareBool(reason, T(t), Py_EQ);
    if (eq != 0) return eq < 0 ? -2 : 1;
  }
  return 0;
}

}  // namespace

// Resolves one base expression to its details in three steps: resolve, replace typing names, look
// up the details. The work runs in an isolated sub-context, so trouble with one base does not by
// itself mark the caller's context; the reasons that matter are passed on explicitly below. The
// result may be None.
PyObject* StoreFindSingleImmediateBase(Impl* self, PyObject* expr, PyObject* ctx_obj) {
  CInferContext* ctx = Ctx(ctx_obj);
  if (!ctx) return nullptr;
  auto* engine = StoreEngine(self, "ResolveToResult");
  if (!engine) return nullptr;
  deducectx::SubContextArgs sub_opt;
  sub_opt.n = 1;
  sub_opt.isolated = 1;
  CInferContext* sub = ctx->vtab->SubContext(ctx, &sub_opt);
  if (!sub) return nullptr;
  // The sub-context and the engine are held by references of their own, because the calls below
  // can run code that would drop the last other reference.
  Ref hold_sub(Obj(sub));
  Ref hold_engine(Py_NewRef(Obj(engine)));
  // The steps sit in a lambda so that an early exit and a success both leave through ReleasedWith,
  // which is handed the sub-context on either path. A plain return from the middle would bypass
  // it.
  Ref details = [&]() -> Ref {
    deduceengine::CtxArgs args;
    args.n = 1;
    args.ctx = Obj(sub);
    Ref result(EngineMethods(engine)->ResolveToResult(engine, expr, &args));
    if (!result) return Ref();
    // This step gets the caller's context, unlike the resolution before it and the details lookup
    // after it, which get the sub-context.
    Ref expanded(EngineMethods(engine)->_EnsureTypingReplaced(engine, expr, result.get(),
                                                              ctx_obj));
    if (!expanded) return Ref();
    Ref found(Table(self)->GetDetails(self, expanded.get(), Obj(sub)));
    if (!found) return Ref();
    // The details are returned even when the sub-context is incomplete. A reason such as
    // `too-many-terms` stays here; a reason outside the three kept ones marks the caller's
    // context, so its result is known to be provisional.
    if (sub->fIncomplete) {
      const int stays = ReasonStaysBehind(sub->fReasonIncomplete);
      if (stays < 0) return Ref();
      if (!stays && ctx->vtab->MarkAsIncomplete(ctx, sub->fReasonIncomplete, nullptr) < 0) {
        return Ref();
      }
    }
    return found;
  }();
  // On failure `details` is empty and a null pointer is passed on with the exception still set.
  return deducectx::ReleasedWith(sub, details.release());
}

namespace {

// The details of the builtin `object` resolved at the builtins module's top level;
// None when there is no builtins location or it does not resolve.
PyObject* ResolveBuiltinObject(Impl* self, PyObject* ctx) {
  // Goes through the same path as a base written in the source, so the rules for passing on an
  // incomplete reason hold for `object` too. StoreGetBuiltinObjectDetails reaches the class by its
  // scope instead.
  auto* cache = StoreLocCache(self, "GetBuiltinLoc");
  if (!cache) return nullptr;
  Ref builtins(placememo::MethodsOf(cache)->GetBuiltinLoc(cache));
  if (!builtins) return nullptr;
  Ref expr(Obj(gBases.FullyScopedName(builtins.get(), *sharedlayouts::gSymrec.kModuleScopeName,
                                      T(kObject), nullptr)));
  if (!expr) return nullptr;
  return StoreFindSingleImmediateBase(self, expr.get(), ctx);
}

}  // namespace

// Two tests in order: the scope name without subscripts must be `object|0|`, then the primary
// single must lie in the builtins. The name alone is not enough, since a module may define its own
// top-level class called object. The answer is 1 or 0, and -2 with an exception set.
int StoreIsBuiltinObjectClass(Impl* self, PyObject* cls_details) {
  if (cls_details == Py_None) return 0;
  // Details are read in place; any other value by its attributes.
  const bool details = IsDetails(cls_details);
  // The cast is made before the type is known, but `d` is read only where `details` is true.
  auto* d = reinterpret_cast<CDeducedDetails*>(cls_details);
  // Both arms give an owned reference: the field is borrowed and gets one added, while the
  // attribute read already returns a new one. Ref then releases either the same way.
  Ref name(details ? Py_NewRef(d->fNoSubscriptsDefinedScopeName)
                   : PyObject_GetAttrString(cls_details, "fNoSubscriptsDefinedScopeName"));
  if (!name) return -2;
  const int eq = PyObject_RichCompareBool(name.get(), T(kObjectScopeName), Py_EQ);
  if (eq <= 0) return eq < 0 ? -2 : 0;
  Ref primary(details ? Py_NewRef(d->fPrimarySingle)
                      : PyObject_GetAttrString(cls_details, "fPrimarySingle"));
  if (!primary) return -2;
  // The same choice as above, for the single this time: the field when the layout is known, the
  // attribute otherwise.
  Ref loc(IsSingle(primary.get()) ? Py_NewRef(Single(primary.get())->loc)
                                  : PyObject_GetAttrString(primary.get(), "loc"));
  if (!loc) return -2;
  auto* cache = StoreLocCache(self, "IsBuiltinLoc");
  if (!cache) return -2;
  const int builtin = placememo::MethodsOf(cache)->IsBuiltinLoc(cache, loc.get());
  return builtin < 0 ? -2 : builtin;
}

namespace {

// ---------------------------------------------------------------------------
// The immediate bases.

// The class's plain name without its part indices ("List|0|" gives "List").
PyObject* WithoutIndices(PyObject* name) {
  return gBases.RemoveAllScopeIndicies(name, nullptr);
}

// The typing module's container classes: the builtin first base gets the class's own
// subscripts, or the default ones.  `names` is the single's list of base texts.
int ApplyContainerRule(PyObject* names, PyObject* plain, PyObject* subscripts) {
  // Changes `names` in place and reads item 0 without a bounds test, so the list must not be
  // empty; the caller checks that. Returns 0 also when nothing applies.
  Ref bare(WithoutIndices(plain));
  if (!bare) return -1;
  PyObject* first = PyList_GET_ITEM(names, 0);
  for (const ContainerBase& c : kContainerBases) {
    // PyUnicode_CompareWithASCIIString gives 0 for equal texts, so a nonzero value means another
    // class and the scan goes on.
    if (!PyUnicode_Check(bare.get()) || PyUnicode_CompareWithASCIIString(bare.get(), c.cls)) {
      continue;
    }
    // The text has to be the bare builtin name. One that already has subscripts, such as
    // `list[T]`, is left as written, and the scan can end because the table's class names are
    // distinct.
    if (!PyUnicode_Check(first) || PyUnicode_CompareWithASCIIString(first, c.base)) return 0;
    Ref with(subscripts != Py_None
                 ? PyUnicode_Concat(first, subscripts)
                 : PyUnicode_FromFormat("%U%s", first, c.default_subscripts));
    if (!with) return -1;
    // PyList_SetItem takes over the new text and releases the old one, so `first` must not be used
    // after this call.
    return PyList_SetItem(names, 0, with.release());
  }
  return 0;
}

// The base text with the subscripts of its last trailer rewritten: dropped when they
// are all the class's own unbound type variables, else each bound one replaced by its
// value.
PyObject* RewriteSubscripts(Impl* self, PyObject* partial, PyObject* loc, PyObject* text,
                            PyObject* plain, PyObject* scope, PyObject* ctx) {
  // Works on the pieces of the text. `Base[T]` splits into `Base` and `[T]`; with T unbound the
  // last piece goes and `Base` remains, with T bound to int the result is `Base[int]`. A text
  // without a subscript trailer comes back as it was.
  Ref parts(gBases.SplitTrailers(text));
  if (!parts) return nullptr;
  if (parts.get() == Py_None || !PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) < 2) {
    return Py_NewRef(text);
  }
  const Py_ssize_t last_i = PyList_GET_SIZE(parts.get()) - 1;
  PyObject* last = PyList_GET_ITEM(parts.get(), last_i);
  const int subscripted = StartsWith(last, T(kOpenBracket));
  if (subscripted < 0) return nullptr;
  // A last trailer of another kind, such as the call in `make(x)`, is not rewritten.
  if (!subscripted) return Py_NewRef(text);
  auto* details = reinterpret_cast<CDeducedDetails*>(partial);
  // The bindings are read from the class that is still being filled. They depend on the per-file
  // infos, which StoreInitializeClassDetails adds before it asks for the bases; with the order
  // reversed there would be nothing to bind from.
  Ref bindings(details->vtab->GetTypeVarSubstitionDict(details, loc, Py_None, nullptr));
  if (!bindings) return nullptr;
  auto* typing = StoreTypingSupport(self, "_AreAllSubscriptsUnboundTypeVars");
  if (!typing) return nullptr;
  // The set names the class whose type variables count as its own, by its scope name without
  // subscripts.
  Ref own(PySet_New(nullptr));
  if (!own || PySet_Add(own.get(), plain) < 0) return nullptr;
  deducetyping::ScopeArgs scope_opt;
  scope_opt.n = 1;
  scope_opt.scope = scope;
  const int unbound = TypingMethods(typing)->_AreAllSubscriptsUnboundTypeVars(
      typing, last, own.get(), bindings.get(), ctx, &scope_opt);
  if (unbound < 0) return nullptr;
  if (unbound) {
    // Assigning null to the slice deletes the trailer, so the join at the end yields the text in
    // front of it.
    if (PyList_SetSlice(parts.get(), last_i, last_i + 1, nullptr) < 0) return nullptr;
  } else {
    symrec::NonNestedSplitArgs split_opt;
    split_opt.n = 3;
    split_opt.start = 1;
    split_opt.end = -1;
    split_opt.strip = 1;
    // With the brackets cut and the terms stripped, `[T, int]` gives `T` and `int`; each is then
    // placed in the scope, substituted, and read back by its name. For T bound to str the new
    // trailer is `[str,int]`, joined without a blank.
    Ref terms(gBases.NonNestedSplit(last, T(kComma), &split_opt));
    if (!terms) return nullptr;
    Ref values(PyList_New(0));
    if (!values) return nullptr;
    Ref it(PyObject_GetIter(terms.get()));
    if (!it) return nullptr;
    auto* in_scope = reinterpret_cast<symrec::CScope*>(scope);
    while (Ref term{PyIter_Next(it.get())}) {
      Ref scoped(Obj(in_scope->vtab->ExprIn(in_scope, term.get(), nullptr)));
      if (!scoped) return nullptr;
      Ref substituted(TypingMethods(typing)->SubstituteBoundTypeVars(typing, scoped.get(),
                                                                     bindings.get(), ctx));
      if (!substituted) return nullptr;
      Ref name(PyObject_GetAttrString(substituted.get(), "name"));
      if (!name || PyList_Append(values.get(), name.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref joined(PyUnicode_Join(T(kComma), values.get()));
    if (!joined) return nullptr;
    Ref trailer(PyUnicode_FromFormat("[%U]", joined.get()));
    // The list takes over the new trailer and releases the old one; `last` points at the released
    // text from here on and must not be read again.
    if (!trailer || PyList_SetItem(parts.get(), last_i, trailer.release()) < 0) return nullptr;
  }
  // The pieces carry their own brackets and dots, so an empty separator restores the text.
  Ref empty(PyUnicode_New(0, 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), parts.get());
}

// The singles of `all_singles` sorted by the stub-first key, as sorting them with
// that key's Python form does: every key is made first, then the keys are sorted (a
// key holds its single, so equal keys keep the singles' own order).
PyObject* StubsFirst(Impl* self, PyObject* all_singles) {
  // The sort works on a copy, so the caller's sequence keeps its order. The slots of this copy
  // first hold singles, then keys, then singles again.
  Ref keys(PySequence_List(all_singles));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* single = PyList_GET_ITEM(keys.get(), i);
    // The table's function is called directly, so the argument test of its Python form is made
    // here first.
    if (!PreferPyiKeyFuncForm::Accepts(single)) return nullptr;
    PyObject* key = Table(self)->_PreferPyiKeyFunc(self, single);
    if (!key) return nullptr;
    // PyList_SET_ITEM does not release what it overwrites, hence the separate release of the
    // single. Storing before releasing keeps an owned object in each slot, so an early return from
    // the loop frees the list correctly.
    PyList_SET_ITEM(keys.get(), i, key);
    Py_DECREF(single);
  }
  // Whole tuples are compared: when the first items are equal, the comparison goes on to the
  // singles in the second place.
  if (PyList_Sort(keys.get()) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    // The key comes from a function that could return something else, so its shape is tested
    // before item 1 is read without a check.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
      extkit::RaiseExpected("tuple of 2", key);
      return nullptr;
    }
    // The new reference to the single is taken before the key is released, because the key may
    // hold the last one.
    PyList_SET_ITEM(keys.get(), i, Py_NewRef(PyTuple_GET_ITEM(key, 1)));
    Py_DECREF(key);
  }
  return keys.release();
}

// Whether `details` stand for the class of an entry's details: an equal primary single,
// or one of the same class with other subscripts (a stub's `dict[_T, int]` and its
// source's `dict` are one base; a class cannot name a base twice).
int HasEqualPrimary(PyObject* entries, PyObject* details) {
  // Expects `details` and the non-None second items of `entries` to have the CDeducedDetails
  // layout; StoreFindImmediateBaseList tests that before an entry is added. Returns 1, 0, or -1
  // with an exception set.
  auto* d = reinterpret_cast<CDeducedDetails*>(details);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
    PyObject* other = PyTuple_GET_ITEM(PyList_GET_ITEM(entries, i), 1);
    // An unresolved entry has no class to compare, so it neither matches nor hides a later base.
    if (other == Py_None) continue;
    auto* o = reinterpret_cast<CDeducedDetails*>(other);
    int eq = PyObject_RichCompareBool(o->fPrimarySingle, d->fPrimarySingle, Py_EQ);
    if (eq != 0) return eq;
    // The second comparison needs a name on both sides and two singles whose location can be read
    // in place. Without them only equal primaries count as a match.
    if (!IsSingle(o->fPrimarySingle) || !IsSingle(d->fPrimarySingle) ||
        o->fNoSubscriptsDefinedScopeName == Py_None ||
        d->fNoSubscriptsDefinedScopeName == Py_None) {
      continue;
    }
    eq = PyObject_RichCompareBool(o->fNoSubscriptsDefinedScopeName,
                                  d->fNoSubscriptsDefinedScopeName, Py_EQ);
    if (eq <= 0) {
      if (eq < 0) return -1;
      continue;
    }
    // Equal names are not enough: two modules may each have a top-level class Node. The location
    // separates them.
    eq = PyObject_RichCompareBool(Single(o->fPrimarySingle)->loc,
                                  Single(d->fPrimarySingle)->loc, Py_EQ);
    if (eq != 0) return eq;
  }
  return 0;
}

}  // namespace

// Produces the list of (text, details) pairs in two passes: first the texts from the class's
// statements are gathered, then each is rewritten and resolved. Details may be None for a text
// that did not resolve. At the end `object` is supplied where nothing resolved and removed where
// it stands beside other bases.
PyObject* StoreFindImmediateBaseList(Impl* self, PyObject* partial, PyObject* all_singles,
                                     PyObject* ctx) {
  if (!Ctx(ctx)) return nullptr;
  if (!IsClassDetails(partial)) {
    extkit::RaiseExpected("CClassDetails", partial);
    return nullptr;
  }
  if (PyObject_TypeCheck(partial, &gSpecialFormDetailsType)) {
    PyObject* form = reinterpret_cast<CSpecialFormDetails*>(partial)->fSpecialFormName;
    const int literal = PyObject_RichCompareBool(form, T(kLiteral), Py_EQ);
    if (literal < 0) return nullptr;
    // The literal form gets its bases from its own routine and not from base texts; other special
    // forms go on through the ordinary path.
    if (literal) {
      return Table(self)->_FindEffectiveLiteralBaseList(self, partial, ctx);
    }
  }
  PyObject* defined = AsClass(partial)->base.fDefinedScopeName;
  Ref split(gBases.SplitScopeNameFromSuffixes(defined));
  if (!split) return nullptr;
  Ref three(PySequence_Tuple(split.get()));
  if (!three) return nullptr;
  // The split may be a sequence of another type, so it is made a tuple and its length is tested
  // before items 0 and 2 are read unchecked. The message follows Python's own for a failed
  // unpacking.
  if (PyTuple_GET_SIZE(three.get()) != 3) {
    PyErr_Format(PyExc_ValueError, "expected 3 values to unpack, got %zd",
                 PyTuple_GET_SIZE(three.get()));
    return nullptr;
  }
  PyObject* plain = PyTuple_GET_ITEM(three.get(), 0);
  PyObject* subscripts = PyTuple_GET_ITEM(three.get(), 2);
  // Base texts are looked up in the scope that contains the class, not in the class itself, so a
  // class cannot find a base among its own members.
  Ref parent_name(symrec::gShared.ParentScopeName(defined));
  if (!parent_name) return nullptr;
  auto* cache = StoreLocCache(self, "IsTypingLoc");
  if (!cache) return nullptr;

  // The texts to resolve, stub files first.
  Ref ordered(StubsFirst(self, all_singles));
  if (!ordered) return nullptr;
  // The pairs own their references, because the lists they come from end with each turn of the
  // loop and resolving a base later can run other code.
  std::vector<std::pair<Ref, Ref>> to_resolve;  // (location, text)
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered.get()); ++i) {
    PyObject* single = PyList_GET_ITEM(ordered.get(), i);
    Ref names(StoreGetBaseNameList(self, single, ctx, nullptr));
    if (!names) return nullptr;
    Ref kept(PyList_New(0));
    if (!kept) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.get()); ++j) {
      PyObject* text = PyList_GET_ITEM(names.get(), j);
      // A substring test: `metaclass=Meta` contains `=` and is left out, so only positional
      // arguments go on to be resolved.
      const int keyword = PySequence_Contains(text, T(kEquals));
      if (keyword < 0) return nullptr;
      if (!keyword && PyList_Append(kept.get(), text) < 0) return nullptr;
    }
    // The cast needs no test of its own, since StoreGetBaseNameList has already refused anything
    // that is not a single.
    PyObject* loc = Single(single)->loc;
    // After the keyword arguments are dropped the list may be empty, and ApplyContainerRule reads
    // item 0; this test is what permits that call.
    if (PyList_GET_SIZE(kept.get()) > 0) {
      const int typing_loc = placememo::MethodsOf(cache)->IsTypingLoc(cache, loc);
      if (typing_loc < 0) return nullptr;
      if (typing_loc && ApplyContainerRule(kept.get(), plain, subscripts) < 0) return nullptr;
    }
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(kept.get()); ++j) {
      to_resolve.emplace_back(Ref::borrow(loc), Ref::borrow(PyList_GET_ITEM(kept.get(), j)));
    }
  }

  Ref entries(PyList_New(0));
  if (!entries) return nullptr;
  for (auto& [text_loc, text] : to_resolve) {
    // A separate reference, because the protocol case below replaces the location for this base.
    Ref loc = Ref::borrow(text_loc.get());
    // The scope is made from the location where the text stands, before any replacement. The
    // bindings and the final expression below use the possibly replaced one.
    Ref scope(Obj(symrec::gShared.NormalizedScope(loc.get(), parent_name.get(), nullptr)));
    if (!scope) return nullptr;
    // A prefix test, so that `Protocol[T]` is treated like a bare `Protocol`.
    const int protocol = StartsWith(text.get(), T(kProtocol));
    if (protocol < 0) return nullptr;
    if (protocol) {
      Ref pyi(PyObject_CallMethod(Obj(cache), "IsTypingPyiLoc", "O", loc.get()));
      if (!pyi) return nullptr;
      const int is_pyi = PyObject_IsTrue(pyi.get());
      if (is_pyi < 0) return nullptr;
      if (is_pyi) {
        // For such a text in the typing stub, the lookup moves to the location the cache gives for
        // the typing module itself.
        loc.reset(placememo::MethodsOf(cache)->GetTypingLoc(cache));
        if (!loc) return nullptr;
      }
    }
    Ref rewritten(RewriteSubscripts(self, partial, loc.get(), text.get(), plain, scope.get(), ctx));
    if (!rewritten) return nullptr;
    Ref expr(Obj(gBases.FullyScopedName(loc.get(), parent_name.get(), rewritten.get(), nullptr)));
    if (!expr) return nullptr;
    Ref details(StoreFindSingleImmediateBase(self, expr.get(), ctx));
    if (!details) return nullptr;
    // None skips the duplicate test and is kept: the pair still records the text of a base that
    // could not be resolved.
    if (details.get() != Py_None) {
      if (!IsDetails(details.get())) {
        extkit::RaiseExpected("CDeducedDetails", details.get());
        return nullptr;
      }
      const int duplicate = HasEqualPrimary(entries.get(), details.get());
      if (duplicate < 0) return nullptr;
      // The earlier entry wins, and since stub files come first, a stub's base with its subscripts
      // is preferred to the same base from the source.
      if (duplicate) continue;
    }
    // The pair holds the rewritten text, not the one from the statement, so it agrees with the
    // details beside it.
    Ref entry(PyTuple_Pack(2, rewritten.get(), details.get()));
    if (!entry || PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
  }

  // The builtin `object` when no base resolved.
  const Py_ssize_t n = PyList_GET_SIZE(entries.get());
  bool any_resolved = false;
  for (Py_ssize_t i = 0; i < n && !any_resolved; ++i) {
    any_resolved = PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), i), 1) != Py_None;
  }
  // Unresolved entries do not count here. A class whose single base text gave None keeps that pair
  // and gets `object` after it.
  if (!any_resolved) {
    PyObject* primary = AsClass(partial)->base.fPrimarySingle;
    if (IsSingle(primary)) {
      const int builtin = placememo::MethodsOf(cache)->IsBuiltinLoc(cache, Single(primary)->loc);
      if (builtin < 0) return nullptr;
      // The builtin `object` must not receive itself as a base, so for that class the list is
      // returned as it stands. The location is tested as well as the name, because another
      // module's object class does derive from the builtin.
      if (builtin) {
        Ref bare(WithoutIndices(plain));
        if (!bare) return nullptr;
        const int is_object = PyObject_RichCompareBool(bare.get(), T(kObject), Py_EQ);
        if (is_object < 0) return nullptr;
        if (is_object) return entries.release();
      }
    }
    Ref object(ResolveBuiltinObject(self, ctx));
    if (!object) return nullptr;
    // The details may themselves be None if `object` does not resolve; the pair is added all the
    // same.
    Ref entry(PyTuple_Pack(2, T(kObject), object.get()));
    if (!entry || PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
    return entries.release();
  }
  // With a single resolved entry there is nothing to filter: `class A(object)` keeps its `object`.
  if (n < 2) return entries.release();
  // Beside other bases `object` adds nothing, so a class with the bases A and `object` keeps just
  // A. Entries without details are not taken for `object` and stay.
  Ref others(PyList_New(0));
  if (!others) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    const int object = StoreIsBuiltinObjectClass(self, PyTuple_GET_ITEM(entry, 1));
    if (object < 0) return nullptr;
    if (!object && PyList_Append(others.get(), entry) < 0) return nullptr;
  }
  // If the filter removed each entry, the first is kept, so that a class with a resolved base does
  // not end with an empty list.
  if (PyList_GET_SIZE(others.get()) == 0) return PyList_GetSlice(entries.get(), 0, 1);
  return others.release();
}

// ---------------------------------------------------------------------------
// The complete base list.

Py_ssize_t StoreGetLongestSubscripts(PyObject* all_singles) {
  // Takes the maximum over the singles: with two subscripts on one defined scope name and none on
  // another, the result is 2. An empty list gives 0, and -1 means an exception is set.
  Ref it(PyObject_GetIter(all_singles));
  if (!it) return -1;
  Py_ssize_t longest = 0;
  while (Ref single{PyIter_Next(it.get())}) {
    Ref name(PyObject_CallMethod(single.get(), "GetDefinedScopeName", nullptr));
    if (!name) return -1;
    const Py_ssize_t count = SubscriptCount(name.get());
    if (count < 0) return -1;
    if (count > longest) longest = count;
  }
  return PyErr_Occurred() ? -1 : longest;
}

// Of several typing-generic bases, the one whose own scope name carries the most
// subscripts (Generic[K, V] over Protocol[K], either over a bare one); the first met on
// a tie.  That base names every type variable the others name.
PyObject* StoreFindGenericWithAllSubscripts(Impl*, PyObject* typing_generic_list, PyObject*) {
  if (!PyList_Check(typing_generic_list)) {
    extkit::RaiseExpected("list", typing_generic_list);
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(typing_generic_list);
  // An empty list gives None and a single entry is returned without looking at its name; the
  // counting below is for two or more.
  if (n == 0) Py_RETURN_NONE;
  if (n == 1) return Py_NewRef(PyList_GET_ITEM(typing_generic_list, 0));
  PyObject* best = nullptr;
  // Starting below zero lets a base without subscripts, whose count is 0, be chosen, so `best` is
  // set after the first turn.
  Py_ssize_t best_count = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* base = PyList_GET_ITEM(typing_generic_list, i);
    Ref name(PyObject_GetAttrString(base, "fDefinedScopeName"));
    if (!name) return nullptr;
    const Py_ssize_t count = SubscriptCount(name.get());
    if (count < 0) return nullptr;
    // The strict comparison keeps the earlier base on a tie: counts of 1, 2 and 2 select the
    // second.
    if (count > best_count) {
      best = base;
      best_count = count;
    }
  }
  // `best` is borrowed from the list, so the caller gets a new reference.
  return Py_NewRef(best);
}

namespace {

// Compares by identity. Two details objects that are equal but distinct, for example one class
// with different subscripts, are both let through.
bool Contains(const std::vector<PyObject*>& seen, PyObject* o) {
  for (PyObject* s : seen) {
    if (s == o) return true;
  }
  return false;
}

}  // namespace

// Builds the flat list from the immediate pairs, which must already be set on `leaf`, and from
// each base's own complete list. For D with bases B and C, whose lists are both A then `object`,
// the walk meets B, A, `object`, C and the result is B, A, C, `object`. This is depth first, not
// Python's method resolution order, which would place C before A.
PyObject* StoreFindAllBasesFromDetails(Impl* self, PyObject* leaf, PyObject* all_singles,
                                       PyObject* ctx) {
  if (!Ctx(ctx)) return nullptr;
  if (!IsClassDetails(leaf)) {
    extkit::RaiseExpected("CClassDetails", leaf);
    return nullptr;
  }
  // Starting with the class itself keeps it out of its own list when a base leads back to it.
  std::vector<PyObject*> seen{leaf};  // kept alive by `result`, `generic` and the bases
  Ref result(PyList_New(0));
  Ref generic(PyList_New(0));
  if (!result || !generic) return nullptr;
  Ref immediate = Ref::borrow(AsClass(leaf)->fImmediateBaseList);
  Ref it(PyObject_GetIter(immediate.get()));
  if (!it) return nullptr;
  // Each candidate once, typing-generic ones apart; no Python code runs while a
  // base's own list is read in place.
  auto take = [&](PyObject* c) -> int {
    if (c == Py_None || Contains(seen, c)) return 0;
    seen.push_back(c);
    const bool typing_generic = IsClassDetails(c) && AsClass(c)->fIsTypingGenericName;
    return PyList_Append(typing_generic ? generic.get() : result.get(), c);
  };
  while (Ref entry{PyIter_Next(it.get())}) {
    // An exact tuple is moved and used directly; another sequence is converted, as unpacking in
    // Python would accept it. `entry` is empty after the move, so only `pair` may be used below.
    Ref pair = PyTuple_CheckExact(entry.get()) ? std::move(entry)
                                               : Ref(PySequence_Tuple(entry.get()));
    if (!pair) return nullptr;
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                   PyTuple_GET_SIZE(pair.get()));
      return nullptr;
    }
    PyObject* base = PyTuple_GET_ITEM(pair.get(), 1);
    if (base == Py_None) continue;
    // The base itself goes in before its own bases, which gives the depth-first order. A second
    // path to the same object adds nothing, because `take` looks it up first.
    if (take(base) < 0) return nullptr;
    // Details that are not class details have no base list to walk; they are listed themselves and
    // end their branch.
    if (!IsClassDetails(base)) continue;
    // Only one level is read, since the base's list already contains its ancestors. If that base
    // is still being filled, it contributes what its list holds at this moment.
    Ref more = Ref::borrow(AsClass(base)->fAllBaseDetailsList);
    if (!PyList_CheckExact(more.get())) {
      more.reset(PySequence_List(more.get()));
      if (!more) return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(more.get()); ++i) {
      if (take(PyList_GET_ITEM(more.get(), i)) < 0) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  // Generic bases were set aside during the walk, whether immediate or inherited, so that one
  // chosen base follows the ordinary ones and still precedes `object`.
  if (PyList_GET_SIZE(generic.get()) > 0) {
    Ref chosen(StoreFindGenericWithAllSubscripts(self, generic.get(), all_singles));
    if (!chosen || PyList_Append(result.get(), chosen.get()) < 0) return nullptr;
  }
  const int leaf_object = StoreIsBuiltinObjectClass(self, leaf);
  if (leaf_object < 0) return nullptr;
  // For `object` itself the steps below are skipped, as they would add `object` to its own bases.
  if (leaf_object) return result.release();
  // `object` moves to the end, once.
  Ref removed;
  // The last position is not visited, as an `object` there is already in place. The size is read
  // again on each turn because deletions shorten the list, and the index stays put after one. For
  // B, `object`, C the middle entry goes and is added back after C.
  for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(result.get());) {
    PyObject* c = PyList_GET_ITEM(result.get(), i);
    const int object = StoreIsBuiltinObjectClass(self, c);
    if (object < 0) return nullptr;
    if (!object) {
      ++i;
      continue;
    }
    // The reference is taken before the slice is deleted, since the list may hold the last one.
    removed = Ref::borrow(c);
    if (PyList_SetSlice(result.get(), i, i + 1, nullptr) < 0) return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(result.get());
  if (n > 0) {
    const int last_object = StoreIsBuiltinObjectClass(self, PyList_GET_ITEM(result.get(), n - 1));
    if (last_object < 0) return nullptr;
    // An `object` already at the end is enough; one removed from further up is then not added
    // again.
    if (last_object) return result.release();
  }
  // The walk met no `object`, as when no immediate base resolved to a class that lists it, so it
  // is resolved now. If that gives None, the list ends without it.
  if (!removed) {
    removed.reset(ResolveBuiltinObject(self, ctx));
    if (!removed) return nullptr;
  }
  if (removed.get() != Py_None && PyList_Append(result.get(), removed.get()) < 0) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// The common base of several classes.

PyObject* StoreGetBuiltinObjectDetails(Impl* self, PyObject* ctx) {
  // Finds the class by its scope name at the builtins location instead of resolving an expression,
  // so no sub-context is involved.
  if (!Ctx(ctx)) return nullptr;
  auto* cache = StoreLocCache(self, "GetBuiltinLoc");
  if (!cache) return nullptr;
  Ref builtins(placememo::MethodsOf(cache)->GetBuiltinLoc(cache));
  if (!builtins) return nullptr;
  // Without a builtins location there is no scope to ask for, and the answer is None, not an
  // error.
  if (builtins.get() == Py_None) Py_RETURN_NONE;
  Ref scope(Obj(symrec::gShared.Scope(builtins.get(), T(kObjectScopeName), nullptr)));
  if (!scope) return nullptr;
  Ref details(Table(self)->_GetDetailsForScope(self, scope.get(), ctx, 0));
  if (!details) return nullptr;
  // None is passed on as a valid answer; details of another kind raise TypeError, so callers can
  // rely on class details or None.
  if (details.get() != Py_None && !IsClassDetails(details.get())) {
    extkit::RaiseExpected("CClassDetails", details.get());
    return nullptr;
  }
  return details.release();
}

namespace {

// Whether every member of `members` but `candidate` is among its complete bases.
int AllAreBasesOf(PyObject* candidate, const std::vector<PyObject*>& members) {
  // The caller has already taken the candidate out of `members`, so the loop has no exception for
  // it. Members are matched by identity, and the result is -1 with an exception set when the base
  // list is not a list.
  PyObject* bases = AsClass(candidate)->fAllBaseDetailsList;
  if (!PyList_Check(bases)) {
    extkit::RaiseExpected("list", bases);
    return -1;
  }
  for (PyObject* m : members) {
    bool found = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases) && !found; ++i) {
      found = PyList_GET_ITEM(bases, i) == m;
    }
    if (!found) return 0;
  }
  return 1;
}

}  // namespace

// Intersects the classes' base lists, each with the class itself in front, and picks from what is
// left. For B and C that both derive from A, the lists B, A, `object` and C, A, `object` leave A
// and `object`; A has `object` among its bases, so A is the answer.
PyObject* StoreGetCommonBaseDetails(Impl* self, PyObject* details_list, PyObject* ctx) {
  if (!Ctx(ctx)) return nullptr;
  if (!PyList_CheckExact(details_list)) {
    extkit::RaiseExpected("list", details_list);
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(details_list);
  // No class at all gives `object`. A single one is its own answer, and None is accepted there.
  if (n == 0) return StoreGetBuiltinObjectDetails(self, ctx);
  if (n == 1) {
    PyObject* only = PyList_GET_ITEM(details_list, 0);
    if (only != Py_None && !IsClassDetails(only)) {
      extkit::RaiseExpected("CClassDetails", only);
      return nullptr;
    }
    return Py_NewRef(only);
  }
  // Candidates in the order of the first class's own list, kept by that list.
  Ref holder(PyList_New(0));
  if (!holder) return nullptr;
  // The pointers are borrowed. They stay valid because `holder` keeps the first class's copied
  // list; later lists can only remove candidates, so those lists need not be kept.
  std::vector<PyObject*> candidates;
  bool started = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = PyList_GET_ITEM(details_list, i);
    // An entry that is not class details is passed over and does not narrow the result.
    if (!IsClassDetails(d)) continue;
    Ref own(PySequence_List(AsClass(d)->fAllBaseDetailsList));
    // A class counts as its own base, so for B and its base A the answer is A.
    if (!own || PyList_Insert(own.get(), 0, d) < 0) return nullptr;
    if (!started) {
      started = true;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(own.get()); ++j) {
        PyObject* c = PyList_GET_ITEM(own.get(), j);
        // Repeats are dropped here, so removing a candidate from the front later removes it for
        // good.
        if (!Contains(candidates, c)) candidates.push_back(c);
      }
      if (PyList_Append(holder.get(), own.get()) < 0) return nullptr;
      continue;
    }
    std::vector<PyObject*> kept;
    for (PyObject* c : candidates) {
      bool in = false;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(own.get()) && !in; ++j) {
        in = PyList_GET_ITEM(own.get(), j) == c;
      }
      if (in) kept.push_back(c);
    }
    candidates.swap(kept);
  }
  // Reached when two or more entries were given and none of them is class details; there is then
  // no list to choose from.
  if (!started) {
    PyErr_SetString(PyExc_TypeError, "_GetCommonBaseDetails() needs class details");
    return nullptr;
  }
  if (candidates.empty()) return StoreGetBuiltinObjectDetails(self, ctx);
  // Takes candidates from the front and returns the first that has the remaining ones among its
  // bases. One that fails is discarded, since a later candidate is not below it. The loop ends
  // with one left, which is returned without a test.
  while (candidates.size() > 1) {
    PyObject* candidate = candidates.front();
    candidates.erase(candidates.begin());
    if (!IsClassDetails(candidate)) continue;
    const int all = AllAreBasesOf(candidate, candidates);
    if (all < 0) return nullptr;
    if (all) return Py_NewRef(candidate);
  }
  return Py_NewRef(candidates.front());
}

// ---------------------------------------------------------------------------
// Filling a class details.

int StoreInitializeClassDetails(Impl* self, PyObject* details_obj, PyObject* scope_obj,
                                PyObject* all_singles, PyObject* ctx) {
  // Returns 1 when the class was left unfilled and -1 with an exception set. The order of the
  // steps matters, because the object is already reachable through the cache and each step reads
  // fields that an earlier one has set.
  if (!Ctx(ctx)) return -1;
  if (!IsClassDetails(details_obj)) {
    extkit::RaiseExpected("CClassDetails", details_obj);
    return -1;
  }
  auto* details = AsClass(details_obj);
  const auto* methods = ClassMethods(details);
  PyObject* primary = details->base.fPrimarySingle;
  // The check that the primary single is a class runs only with debug checks on; otherwise the
  // caller is relied on for it.
  if (extkit::gDebugChecks) {
    const int is_class =
        IsSingle(primary) ? Single(primary)->vtab->IsClass(Single(primary), nullptr) : 0;
    if (is_class < 0) return -1;
    if (!is_class) {
      PyErr_SetNone(PyExc_AssertionError);
      return -1;
    }
  }
  // This has to come before the search for immediate bases, which reads the special form's name to
  // recognise the literal case.
  if (PyObject_TypeCheck(details_obj, &gSpecialFormDetailsType)) {
    if (Table(self)->_InitializeSpecialFormDetails(self, details_obj, ctx) < 0) return -1;
  }
  // The two names differ exactly when the class carries subscripts. Such a class takes its infos
  // and flags from its unspecialized class; otherwise they are found from the singles.
  const int specialized = PyObject_RichCompareBool(details->base.fNoSubscriptsDefinedScopeName,
                                                   details->base.fDefinedScopeName, Py_NE);
  if (specialized < 0) return -1;
  Ref infos(PyList_New(0));
  if (!infos) return -1;
  int typing_generic = 0;
  int subscriptable = 0;
  if (specialized) {
    // The scope is tested only here, as the other branch does not use it.
    auto* scope = Checked<symrec::CScope>(scope_obj, symrec::gShared.scope, "CScope");
    if (!scope) return -1;
    Ref unspecialized_scope(Obj(scope->vtab->Unspecialized(scope)));
    if (!unspecialized_scope) return -1;
    Ref unspecialized(Table(self)->GetDetails(self, unspecialized_scope.get(), ctx));
    if (!unspecialized) return -1;
    if (unspecialized.get() == Py_None) {
      // Without time or scans left the unspecialized class may just not be known yet:
      // the class is left unfilled and its creation gives none.
      CInferContext* c = Ctx(ctx);
      const int late = c->vtab->OutOfTime(c);
      if (late < 0) return -1;
      if (late || c->fDontScan) return 1;
      extkit::RaiseNoneAttribute("_fSingleFileDetailsDict");
      return -1;
    }
    if (!IsClassDetails(unspecialized.get())) {
      extkit::RaiseExpected("CClassDetails", unspecialized.get());
      return -1;
    }
    Ref subscripts(scope->vtab->LeafSubscripts(scope));
    if (!subscripts) return -1;
    auto* from = AsClass(unspecialized.get());
    // PyDict_Values makes a separate list, so code run by Specialize can change the dictionary
    // without disturbing the loop.
    Ref values(PyDict_Values(from->base._fSingleFileDetailsDict));
    if (!values) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      Ref info(PyObject_CallMethod(PyList_GET_ITEM(values.get(), i), "Specialize", "O",
                                   subscripts.get()));
      if (!info || PyList_Append(infos.get(), info.get()) < 0) return -1;
    }
    // Subscripts do not change whether the class is a typing-generic name or can be subscripted,
    // so both flags are copied.
    typing_generic = from->fIsTypingGenericName;
    subscriptable = from->fIsSubscriptable;
  } else {
    Ref it(PyObject_GetIter(all_singles));
    if (!it) return -1;
    bool declares = false;
    while (Ref single{PyIter_Next(it.get())}) {
      PyObject* parent = details->base.fParentDetails;
      // The table's function is called without its Python form's checks, so the arguments are
      // tested here first.
      if (!FindSingleFileTypeVarInfoForm::Accepts(single.get(), parent, ctx)) return -1;
      Ref info(Table(self)->_FindSingleFileTypeVarInfo(self, single.get(), parent, ctx));
      if (!info) return -1;
      int has;
      // Only the exact type is read in place; a subclass or another object is asked by attribute,
      // where it may define its own value.
      if (Py_IS_TYPE(info.get(), &gSingleFileTypeVarInfoType)) {
        has = reinterpret_cast<_CSingleFileTypeVarInfo*>(info.get())->fHasDeclTypeParams != 0;
      } else {
        Ref decl(PyObject_GetAttrString(info.get(), "fHasDeclTypeParams"));
        if (!decl) return -1;
        has = PyObject_IsTrue(decl.get());
        if (has < 0) return -1;
      }
      // One statement with declared type parameters is enough for the whole class, whichever file
      // it stands in.
      declares = declares || has;
      if (PyList_Append(infos.get(), info.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    auto* typing = StoreTypingSupport(self, "IsTypingGenericName");
    if (!typing) return -1;
    typing_generic = TypingMethods(typing)->IsTypingGenericName(typing, primary);
    if (typing_generic < 0) return -1;
    // A class is subscriptable at this point if it is a typing-generic name or declares type
    // parameters; bases such as Generic[T] are looked at afterwards.
    subscriptable = typing_generic || declares;
  }
  // The infos are attached only when all of them exist, so a failure while making one leaves none
  // on the class. They must be in place before the base search, which reads the type variable
  // bindings.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.get()); ++i) {
    if (methods->base._AddSingleFileDetails(&details->base, PyList_GET_ITEM(infos.get(), i)) < 0) {
      return -1;
    }
  }
  // The flags first: the immediate bases may only raise subscriptability.
  if (methods->_SetGenericFlags(details, typing_generic, subscriptable) < 0) return -1;
  Ref immediate(StoreFindImmediateBaseList(self, details_obj, all_singles, ctx));
  // The immediate list is stored before the complete one is computed, because
  // StoreFindAllBasesFromDetails reads it from the class and not from an argument.
  if (!immediate || methods->_SetImmediateBaseClassList(details, immediate.get()) < 0) return -1;
  Ref all(StoreFindAllBasesFromDetails(self, details_obj, all_singles, ctx));
  if (!all) return -1;
  return methods->_SetAllBaseDetailsList(details, all.get());
}

// ---------------------------------------------------------------------------
// The enumeration test.

int StoreIsEnumSubClass(Impl* self, PyObject* cls_details) {
  // Looks only at the class's bases, not at the class itself, so it depends on the complete base
  // list being set. The answer is 1 or 0, and -2 with an exception set.
  if (!IsClassDetails(cls_details)) {
    extkit::RaiseExpected("CClassDetails", cls_details);
    return -2;
  }
  Ref bases = Ref::borrow(AsClass(cls_details)->fAllBaseDetailsList);
  Ref it(PyObject_GetIter(bases.get()));
  if (!it) return -2;
  while (Ref base{PyIter_Next(it.get())}) {
    if (base.get() == Py_None) continue;
    if (!IsDetails(base.get())) {
      extkit::RaiseExpected("CDeducedDetails", base.get());
      return -2;
    }
    auto* d = reinterpret_cast<CDeducedDetails*>(base.get());
    int prefixed = 0;
    // The bar after the name belongs to the prefix: `Enum|` matches `Enum|0|` but not
    // `EnumMeta|0|`. A failed test is nonzero too and leaves the loop, to be caught right after
    // it.
    for (Text t : {kEnumPrefix, kIntEnumPrefix, kFlagPrefix, kIntFlagPrefix}) {
      prefixed = StartsWith(d->fDefinedScopeName, T(t));
      if (prefixed != 0) break;
    }
    if (prefixed < 0) return -2;
    if (!prefixed) continue;
    Ref loc(PyObject_GetAttrString(d->fPrimarySingle, "loc"));
    if (!loc) return -2;
    auto* cache = StoreLocCache(self, "GetImportNameForLoc");
    if (!cache) return -2;
    Ref name(placememo::MethodsOf(cache)->GetImportNameForLoc(cache, loc.get()));
    if (!name) return -2;
    // The name alone does not decide: a project may have its own class Enum. If the base's module
    // is not `enum`, the loop goes on, since a later base may still match.
    const int is_enum = PyObject_RichCompareBool(name.get(), T(kEnumModule), Py_EQ);
    if (is_enum != 0) return is_enum < 0 ? -2 : 1;
  }
  // The loop also ends when the iterator fails, so the pending exception is tested before the
  // answer 0 is given.
  return PyErr_Occurred() ? -2 : 0;
}

PyObject* StoreGetClassDetailsIfEnumSubClass(Impl* self, PyObject* arg, PyObject* ctx) {
  auto* cache = StoreLocCache(self, "GetPythonMajorVersion");
  if (!cache) return nullptr;
  const Py_ssize_t major = placememo::MethodsOf(cache)->GetPythonMajorVersion(cache);
  // The value -1 counts as a failure only together with a pending exception.
  if (major == -1 && PyErr_Occurred()) return nullptr;
  // Python 2 has no `enum` module in its standard library, so the details are not looked up at
  // all.
  if (major <= 2) Py_RETURN_NONE;
  auto* store = &self->base;
  Ref details(reinterpret_cast<const CDetailsStore_vtab*>(store->base.vtab)
                  ->GetClassDetails(store, arg, ctx));
  // Covers both outcomes at once: a null pointer goes back with its exception, and None goes back
  // as None.
  if (!details || details.get() == Py_None) return details.release();
  const int is_enum = StoreIsEnumSubClass(self, details.get());
  if (is_enum < 0) return nullptr;
  if (!is_enum) Py_RETURN_NONE;
  return details.release();
}

namespace {

// ---------------------------------------------------------------------------
// The Python forms.

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
// These are functions because the types are bound at run time and cannot be template arguments
// themselves; the argument checks call them when needed. A type whose object has a fixed address,
// such as gClassDetailsType, is named directly.
PyTypeObject* ContextType() { return deducectx::gShared.ctx.type; }
PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* UnpackedType() { return sharedlayouts::gBound.unpacked_class_info.type; }

using ClassDetailsArg = extkit::InstanceOf<&gClassDetailsType, true>;
using ListArg = extkit::Exact<&PyList_Type, true>;
using ContextArg = extkit::InstanceOf<ContextType, true>;

using PyIsEnumSubClass = extkit::Method<StoreIsEnumSubClass, "_IsEnumSubClass", extkit::AsBool,
                                        extkit::Arg<"cls_details", ClassDetailsArg>>;
using PyGetClassDetailsIfEnumSubClass =
    extkit::Method<StoreGetClassDetailsIfEnumSubClass, "GetClassDetailsIfEnumSubClass",
                   extkit::AsObject<>, extkit::Arg<"arg">, extkit::Arg<"ctx">>;
using PyInitializeClassDetails =
    extkit::Method<StoreInitializeClassDetails, "_InitializeClassDetails", extkit::AsNone,
                   extkit::Arg<"details", ClassDetailsArg>,
                   extkit::Arg<"scope", extkit::InstanceOf<ScopeType, true>>,
                   extkit::Arg<"all_singles", ListArg>, extkit::Arg<"ctx">>;
using PyGetBaseNameList = extkit::Method<
    StoreGetBaseNameList, "_GetBaseNameList", extkit::AsObject<>,
    extkit::Arg<"leaf_cls", extkit::InstanceOf<SingleType, true>>, extkit::Arg<"ctx">,
    extkit::Record<GetBaseNameListArgs,
                   extkit::Field<"unpacked", &GetBaseNameListArgs::unpacked,
                                 extkit::InstanceOf<UnpackedType, true>>>>;
using PyFindImmediateBaseList =
    extkit::Method<StoreFindImmediateBaseList, "_FindImmediateBaseList", extkit::AsObject<>,
                   extkit::Arg<"partial_details", ClassDetailsArg>, extkit::Arg<"all_singles">,
                   extkit::Arg<"ctx", ContextArg>>;
using PyGetLongestSubscripts =
    extkit::Function<StoreGetLongestSubscripts, "_GetLongestSubscripts", extkit::AsCount<>,
                     extkit::Arg<"all_singles", ListArg>>;
using PyFindGenericWithAllSubscripts =
    extkit::Method<StoreFindGenericWithAllSubscripts, "_FindGenericWithAllSubscripts",
                   extkit::AsObject<>, extkit::Arg<"typing_generic_list", ListArg>,
                   extkit::Arg<"all_singles", ListArg>>;
using PyFindAllBasesFromDetails =
    extkit::Method<StoreFindAllBasesFromDetails, "_FindAllBasesFromDetails", extkit::AsObject<>,
                   extkit::Arg<"leaf_details", ClassDetailsArg>, extkit::Arg<"all_singles">,
                   extkit::Arg<"ctx">>;
using PyGetBuiltinObjectDetails =
    extkit::Method<StoreGetBuiltinObjectDetails, "_GetBuiltinObjectDetails", extkit::AsObject<>,
                   extkit::Arg<"ctx">>;
using PyIsBuiltinObjectClass = extkit::Method<StoreIsBuiltinObjectClass, "_IsBuiltinObjectClass",
                                              extkit::AsBool, extkit::Arg<"cls_details">>;

}  // namespace

// The table is built on the first call and the same object is returned afterwards, so the
// reference stays valid. The entries are matched to the members of BasesMethodDefs by position, so
// both orders have to change together.
const BasesMethodDefs& BasesMethods() {
  static const BasesMethodDefs defs = {
      PyIsEnumSubClass::Def("True when one of the class's bases is an enumeration class of "
                            "the enum module."),
      PyGetClassDetailsIfEnumSubClass::Def("The class details of arg when it derives from an "
                                           "enumeration class, else None."),
      PyInitializeClassDetails::Def("Fills new class details: special-form data, per-file "
                                    "infos, generic flags, immediate and complete bases."),
      PyGetBaseNameList::Def("The base texts of one class statement."),
      PyFindImmediateBaseList::Def("The (text, details) pairs of the class's immediate bases, "
                                   "stub files first."),
      PyGetLongestSubscripts::StaticDef("The largest subscript count among the singles' "
                                        "defined scope names."),
      PyFindGenericWithAllSubscripts::Def("The typing-generic base the complete list keeps."),
      PyFindAllBasesFromDetails::Def("The details of every base, depth first, object last."),
      GetCommonBaseDetailsForm::Def("The most derived class common to every class given."),
      PyGetBuiltinObjectDetails::Def("The class details of the builtin object, or None."),
      PyIsBuiltinObjectClass::Def("True for the details of the builtin object class."),
  };
  return defs;
}

// Fills gBases and has to succeed before anything here is called. Returns -1 with an exception set
// at the first import or text that fails.
int ImportBasesDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  BasesBound& b = gBases;
  if (Import(sm, symrec::kSplitScopeNameFromSuffixes, b.SplitScopeNameFromSuffixes) < 0 ||
      Import(sm, symrec::kSplitTrailers, b.SplitTrailers) < 0 ||
      Import(sm, symrec::kNonNestedSplit, b.NonNestedSplit) < 0 ||
      Import(sm, symrec::kFullyScopedName, b.FullyScopedName) < 0 ||
      Import(sm, symrec::kUnpackClassInfo, b.UnpackClassInfo) < 0 ||
      Import(sm, symrec::kRemoveAllScopeIndicies, b.RemoveAllScopeIndicies) < 0) {
    return -1;
  }
  for (int t = 0; t < kTextCount; ++t) {
    // A text already made is kept, so calling this again after a failure completes the rest
    // without leaking references.
    if (!b.texts[t] && !(b.texts[t] = PyUnicode_InternFromString(kTextValues[t]))) return -1;
  }
  return 0;
}

}  // namespace deduceddetails
