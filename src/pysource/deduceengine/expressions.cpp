// pysource.deduceengine: expression resolution.  Whether a name stands for the
// builtin class of that name, and whether a location is the module of a dotted name;
// attribute, subscript and iteration trailers; a first name from its lookup records,
// implicit generic aliases, plain and expression equivalences.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "extkit/classes.h"
#include "extkit/debugchecks.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/deduceengine/internal.h"
#include "extkit/errors.h"
#include "pysource/sharedlayouts.h"
#include "pysource/textkit.h"

namespace deduceengine {

using extkit::Ref;

namespace {

// The names that are builtin without any lookup.
bool IsConstantName(PyObject* name) {
  // The test runs on the name as written, before any scope indices are stripped, which is why
  // "None|0|" has to be listed beside "None".
  return EqualsText(name, "None") || EqualsText(name, "True") || EqualsText(name, "False") ||
         EqualsText(name, "None|0|");
}

// The analysed interpreter's builtin names (borrowed): a frozenset, or None when the
// configuration does not know them.
PyObject* BuiltinNames(Impl* self) {
  // The field's type is checked before the cast. The pointer handed back is borrowed from the
  // typing support object, so it is valid while that object keeps it. Null means an exception is
  // set, whereas None is an ordinary answer that the caller must handle.
  PyObject* typing = self->base._fTypingGenericSupport;
  if (!deducetyping::gShared.typing_support.IsInstance(typing)) {
    extkit::RaiseNoneAttribute("_fBuiltinNames");
    return nullptr;
  }
  return reinterpret_cast<deducetyping::CTypingGenericSupport*>(typing)->_fBuiltinNames;
}

int IsBuiltinLoc(placememo::CPlaceMemo* memo, PyObject* loc) {
  return placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc);
}

// Whether every record of `resolved` is a class named `name` (subscripts aside)
// defined in the builtins module; false for an empty set.
int AllBuiltinClasses(placememo::CPlaceMemo* memo, PyObject* resolved, PyObject* name) {
  const Py_ssize_t n = PyObject_Length(resolved);
  // An empty set answers 0, not 1: a name that resolved to nothing must not count as builtin just
  // because no record spoke against it.
  if (n <= 0) return n < 0 ? -1 : 0;
  // n counts the optional arguments filled in below, here the class name and the subscript flag.
  symrec::IsClassArgs by_name;
  by_name.n = 2;
  by_name.cls_name = name;
  by_name.need_exact_subscripts = 0;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  // PyIter_Next gives null both at the end and on an error, so the loop stops the same way for
  // either, and the PyErr_Occurred test after it tells them apart.
  while (Ref item{PyIter_Next(it.get())}) {
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const int is_class = s->vtab->IsClass(s, &by_name);
    if (is_class < 0) return -1;
    if (!is_class) return 0;
    const int builtin = IsBuiltinLoc(memo, s->loc);
    if (builtin < 0) return -1;
    if (!builtin) return 0;
  }
  return PyErr_Occurred() ? -1 : 1;
}

}  // namespace

// Returns 1, 0, or -2 with an exception set. The cheap answers come first: constant names, then a
// miss in the configured names, then a scope in the builtins or typing module. What is left is
// resolved, and counts as builtin when the resulting records are all builtin classes of that name.
int Impl_IsNameBuiltin(CDeduceEngine* engine, PyObject* term, PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (term == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return -2;
  }
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  if (IsConstantName(fs->name)) return 1;
  PyObject* names = BuiltinNames(self);
  if (!names) return -2;
  // Without the configuration's builtin names every name is decided by resolving.
  if (names != Py_None) {
    Ref bare(gSymrecFunctions.RemoveAllScopeIndicies(fs->name, nullptr));
    if (!bare) return -2;
    const int known = PySet_Contains(names, bare.get());
    if (known < 0) return -2;
    // A miss settles the question without resolving. A hit does not, since a module may define its
    // own name that equals a builtin one, so the checks below still have to run.
    if (!known) return 0;
  }
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
    extkit::RaiseNoneAttribute("IsBuiltinLoc");
    return -2;
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  if (fs->scope == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return -2;
  }
  PyObject* scope_loc = reinterpret_cast<symrec::CScope*>(fs->scope)->loc;
  int inside = IsBuiltinLoc(memo, scope_loc);
  // The typing module is asked about just when the first answer was a plain 0. A negative first
  // answer is therefore kept, and the one test below catches a failure of either call.
  if (inside == 0) inside = placememo::MethodsOf(memo)->IsTypingLoc(memo, scope_loc);
  if (inside < 0) return -2;
  if (inside) return 1;
  Ref plain(reinterpret_cast<PyObject*>(fs->vtab->ReplaceTypeHint(fs, 0)));
  if (!plain) return -2;
  Ref result(CallResolveToResult(self, plain.get(), ctx));
  if (!result) return -2;
  // The set is borrowed from the result, so `result` has to stay alive until AllBuiltinClasses has
  // walked it.
  PyObject* resolved = ResolvedOf(result.get());
  if (!resolved) return -2;
  const int all = AllBuiltinClasses(memo, resolved, fs->name);
  // AllBuiltinClasses reports failure as -1, while this method's error value is -2, hence the
  // translation.
  return all < 0 ? -2 : all;
}

// Merges by set semantics, so equal records collapse into one. On a failure it returns -1 at once,
// and the records added before that point stay in `out`.
int AddAll(PyObject* out, PyObject* items) {
  Ref it(PyObject_GetIter(items));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (PySet_Add(out, r.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// `names` is either one dotted name or a container of them. Returns 1, 0, or -2 with an exception
// set.
int Impl_IsStdlibModule(Impl* self, PyObject* loc, PyObject* names) {
  Ref full(PyObject_CallMethod(self->_fAnalysisFactory, "_GetFullModuleName", "O", loc));
  if (!full) return -2;
  // A str needs its own branch because a containment test on a str looks for substrings: "typing"
  // would be found in "typing_extensions". Equality avoids that, and containers get the ordinary
  // membership test.
  const int r = PyUnicode_Check(names)
                    ? PyObject_RichCompareBool(full.get(), names, Py_EQ)
                    : PySequence_Contains(names, full.get());
  return r < 0 ? -2 : r;
}


// ---------------------------------------------------------------------------
// Attribute trailers.

namespace {

using deducectx::CInferContext;

// Whether the object arguments are given (not None); AttributeError naming the field
// read first otherwise.
bool Given(std::initializer_list<std::pair<PyObject*, const char*>> args) {
  // The pairs are checked in the order written, so when several arguments are None the first pair
  // decides which attribute the error names.
  for (const auto& [o, attr] : args) {
    if (o == Py_None) {
      extkit::RaiseNoneAttribute(attr);
      return false;
    }
  }
  return true;
}

bool HasKind(char kind, std::initializer_list<char*> kinds) {
  for (char* k : kinds) {
    if (kind == *k) return true;
  }
  return false;
}

// Adds every record of the result `result` (a new reference) to `out`.  0, or -1.
int AddResolvedOf(PyObject* out, PyObject* result) {
  // Takes over the reference, null included, so a call's return value can be passed straight in: a
  // null becomes -1 with the call's exception still set. The records are borrowed from the result,
  // which `held` keeps alive until they have been added.
  Ref held(result);
  if (!held) return -1;
  PyObject* resolved = ResolvedOf(held.get());
  return resolved ? AddAll(out, resolved) : -1;
}

// The scope name and location in which an attribute of `single` is resolved; the
// scope name None when the record contributes nothing, and `own_scope` set when it
// is resolved as an expression of its own scope instead.  0, or -1.
int AttrPlace(Impl* self, symrec::CSingleResolvedInfo* single, Ref& scope_name, Ref& loc,
              bool& own_scope) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = single->kind;
  own_scope = false;
  // A module's attributes are looked up in the scope the record itself names. The class, function
  // and instance kinds below need a derived scope name, because their record names the place of
  // the definition and not the scope inside it.
  if (kind == *v.kModuleKind) {
    scope_name = Ref::borrow(single->scope_name);
    loc = Ref::borrow(single->loc);
    return 0;
  }
  if (HasKind(kind, {v.kClassKind, v.kFunctionKind, v.kMethodKind, v.kUnboundMethodKind})) {
    scope_name.reset(single->vtab->GetDefinedScopeName(single));
    loc = Ref::borrow(single->loc);
    return scope_name ? 0 : -1;
  }
  if (kind == *v.kInstanceKind) {
    scope_name.reset(single->vtab->GetInstanceName(single));
    loc = Ref::borrow(single->loc);
    return scope_name ? 0 : -1;
  }
  if (kind == *v.kTypedLiteralKind) {
    Ref none_name(PyUnicode_FromString("None"));
    const int is_none = none_name ? single->vtab->ClassNameMatches(single, none_name.get(), nullptr)
                                  : -1;
    if (is_none < 0) return -1;
    // For a None literal the scope name stays null, which Impl_ResolveGetAttr reads as "skip this
    // record". Other literals are looked up as instances at the builtins location, and are skipped
    // in the same way when that location is None.
    if (is_none) return 0;
    loc.reset(MemoLoc(self, false));
    if (!loc) return -1;
    if (loc.get() == Py_None) return 0;
    scope_name.reset(single->vtab->GetInstanceName(single));
    return scope_name ? 0 : -1;
  }
  if (kind == *v.kTypeHintKind || kind == *v.kInferredTypeHintKind) {
    // An expanded set holds no hint records: an internal error while checks are on.
    if (extkit::gDebugChecks) {
      PyErr_SetNone(PyExc_AssertionError);
      return -1;
    }
    return 0;
  }
  // A kind that none of the branches above knows is reported on stdout and not raised. The trailer
  // is then resolved as an expression in the record's own scope, and `own_scope` tells the caller
  // to do so.
  Ref shown(PyUnicode_FromFormat("_ResolveGetAttr(): why? %S", reinterpret_cast<PyObject*>(single)));
  if (!shown || WriteStdoutLine(shown.get()) < 0) return -1;
  own_scope = true;
  return 0;
}

using SpecialTable = deducespecialcases::CSpecialCasedTypesSupport_vtab;

// Asks the special cases' `op` (named `name`) for the trailer `part` of `expanded` and
// adds the records they make to `out`; the records they leave for the general rules
// (the very set `expanded` when they took none).
PyObject* SpecialCasesInto(Impl* self, SpecialCaseStep op, const char* name, PyObject* expanded,
                           PyObject* part, PyObject* ctx, PyObject* out) {
  // The answer is a pair: records made, or None, and records left over. The second is returned
  // with a new reference because the tuple dies here. Its identity matters: Impl_ResolveGetItem
  // compares the pointer with `expanded` to learn whether anything was taken.
  Ref answer(SpecialCasesAnswer(self, op, name, expanded, part, ctx));
  if (!answer) return nullptr;
  PyObject* made = PyTuple_GET_ITEM(answer.get(), 0);
  if (made != Py_None && AddAll(out, made) < 0) return nullptr;
  return Py_NewRef(PyTuple_GET_ITEM(answer.get(), 1));
}
}  // namespace

// `op` is a pointer to a member of the method table, and it is applied to the table of the object
// at hand, so a subclass that replaces the method is honoured. `name` serves the error message.
PyObject* SpecialCasesAnswer(Impl* self, SpecialCaseStep op, const char* name,
                             PyObject* expanded, PyObject* part, PyObject* ctx) {
  PyObject* field = self->_fSpecialCasedTypesSupport;
  if (!deducespecialcases::gShared.support.IsInstance(field)) {
    extkit::RaiseNoneAttributeOrExpected(field, name, "CSpecialCasedTypesSupport");
    return nullptr;
  }
  auto* support = reinterpret_cast<deducespecialcases::CSpecialCasedTypesSupport*>(field);
  const auto* table = reinterpret_cast<const SpecialTable*>(support->base.vtab);
  Ref answer((table->*op)(support, expanded, part, ctx));
  if (!answer) return nullptr;
  // Checking the shape here lets the callers read the two items with the unchecked
  // PyTuple_GET_ITEM.
  if (!PyTuple_Check(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
    extkit::RaiseExpected("tuple", answer.get());
    return nullptr;
  }
  return answer.release();
}

// Resolves one attribute trailer. The base is expanded first, the special cases take the records
// they know, and what remains is turned record by record into a scoped name that is resolved
// afresh. The result is the union of both sources, so one record without the attribute does not
// hide another that has it.
PyObject* Impl_ResolveGetAttr(Impl* self, PyObject* base_result, PyObject* base_term,
                              PyObject* part, PyObject* ctx_arg) {
  if (!PyUnicode_Check(part)) {
    extkit::RaiseExpected("str", part);
    return nullptr;
  }
  // The leading dot is part of the trailer: ".append" goes on, while "append" and a bare "." give
  // the shared empty result and no error.
  if (!StartsWithText(part, ".") || PyUnicode_GET_LENGTH(part) == 1) {
    return Py_NewRef(EmptyResolveResult());
  }
  if (!deducectx::gShared.result.IsInstance(base_result)) {
    extkit::RaiseExpected("CResolveResult", base_result);
    return nullptr;
  }
  CInferContext* ctx = AsContext(ctx_arg);
  if (!ctx) return nullptr;
  Ref expanded(Methods(self)->base._EnsureTypingReplaced(&self->base, base_term, base_result,
                                                         ctx_arg));
  if (!expanded) return nullptr;
  if (LogFormat(ctx, "ResolveGetAttr %r of %r", part, expanded.get()) < 0) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref rest(SpecialCasesInto(self, &SpecialTable::ResolveGetAttr, "ResolveGetAttr",
                            expanded.get(), part, ctx_arg, out.get()));
  if (!rest) return nullptr;
  Ref it(PyObject_GetIter(rest.get()));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    // The records are cast to their C layout just below, so the type is checked first. The special
    // cases supply this collection, and a foreign object in it would otherwise be read as a
    // record.
    if (!sharedlayouts::gBound.single_resolved.IsInstance(item.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", item.get());
      return nullptr;
    }
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    Ref scope_name;
    Ref loc;
    bool own_scope = false;
    if (AttrPlace(self, single, scope_name, loc, own_scope) < 0) return nullptr;
    Ref term;
    if (own_scope) {
      term.reset(ExprIn(single->scope, part));
    } else if (scope_name) {
      // The trailer is passed on with its leading dot, the mark by which
      // Impl_ResolveUsingLookupName recognises an attribute access.
      term.reset(FullyScoped(loc.get(), scope_name.get(), part));
    } else {
      continue;
    }
    if (!term || AddResolvedOf(out.get(), CallResolveToResult(self, term.get(), ctx_arg)) < 0) {
      return nullptr;
    }
  }
  // A failed iteration ends the loop just as exhaustion does. Without this test a partial set
  // would be returned with an exception pending.
  if (PyErr_Occurred()) return nullptr;
  return ResultOf(out.get());
}

// ---------------------------------------------------------------------------
// Subscript and iteration trailers.

namespace {

// Whether `part` is one subscript trailer: in brackets, and one piece when split into
// trailers.  1, 0, or -1.
int IsOneSubscript(PyObject* part) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
  // Brackets at both ends are necessary but not sufficient: "[0][1]" passes this test and is
  // refused further down, because it splits into two pieces.
  if (n < 2 || PyUnicode_READ_CHAR(part, 0) != '[' || PyUnicode_READ_CHAR(part, n - 1) != ']') {
    return 0;
  }
  Ref pieces(gSymrecFunctions.SplitTrailers(part));
  if (!pieces) return -1;
  if (pieces.get() == Py_None) return 0;
  const Py_ssize_t count = PyObject_Length(pieces.get());
  return count < 0 ? -1 : count == 1;
}

// The argument text of the __getitem__ call for a subscript: a slice whenever a colon
// appears anywhere, else the subscript's own terms in parentheses.
PyObject* GetItemArgs(PyObject* part) {
  // "[a, b]" becomes "(a, b)", and "[1:2]" becomes "(slice())" with the bounds dropped. Since
  // nesting is not considered, "[{1: 2}]" gives a slice too. PyUnicode_FindChar returns -1 for not
  // found and -2 for an error.
  const Py_ssize_t colon = PyUnicode_FindChar(part, ':', 0, PyUnicode_GET_LENGTH(part), 1);
  if (colon == -2) return nullptr;
  if (colon >= 0) return PyUnicode_FromString("(slice())");
  const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
  // The end index is kept at 1 or more, so a text of one character yields an empty inner part and
  // "()", not a range that ends before it starts.
  Ref inner(PyUnicode_Substring(part, 1, n > 1 ? n - 1 : 1));
  return inner ? PyUnicode_FromFormat("(%U)", inner.get()) : nullptr;
}

// Whether a result has records.  1, 0, or -1.
int HasRecords(PyObject* result) {
  PyObject* resolved = ResolvedOf(result);
  if (!resolved) return -1;
  const Py_ssize_t n = PyObject_Length(resolved);
  return n < 0 ? -1 : n > 0;
}

// The attribute `name` of a base (the method the protocols call).
PyObject* MemberOf(Impl* self, PyObject* base_result, PyObject* base_term, const char* name,
                   PyObject* ctx) {
  // `name` must carry its leading dot, since _ResolveGetAttr answers anything else with the empty
  // result. The call goes through the method table, so an overriding class sees the protocol
  // lookups as well.
  Ref text(PyUnicode_FromString(name));
  if (!text) return nullptr;
  return Methods(self)->_ResolveGetAttr(self, base_result, base_term, text.get(), ctx);
}

// The result of calling what `callee` holds with the argument text `args`.
PyObject* CallOf(Impl* self, PyObject* callee, const char* args, PyObject* ctx) {
  // `args` is source text with its parentheses, such as "()". None is passed for the term because
  // the callee is itself a resolved result and has no expression of its own here.
  Ref text(PyUnicode_FromString(args));
  if (!text) return nullptr;
  return Methods(self)->_ResolveCall(self, callee, Py_None, text.get(), ctx);
}

}  // namespace

// Resolves one subscript trailer. Typing support is asked first and its answer is final. Otherwise
// the special cases take what they know, and the remaining records go through a lookup of
// __getitem__ and a call of what it finds. The marker "[]" leads to Impl_ResolveIterItem instead.
PyObject* Impl_ResolveGetItem(Impl* self, PyObject* base_result, PyObject* base_term,
                              PyObject* part, PyObject* subscript_scope, PyObject* ctx_arg) {
  if (!PyUnicode_Check(part)) {
    extkit::RaiseExpected("str", part);
    return nullptr;
  }
  if (!deducectx::gShared.result.IsInstance(base_result)) {
    extkit::RaiseExpected("CResolveResult", base_result);
    return nullptr;
  }
  CInferContext* ctx = AsContext(ctx_arg);
  if (!ctx) return nullptr;
  // The rule that `part` is a single trailer is enforced just while debug checks are on. With them
  // off the caller has to guarantee it.
  if (extkit::gDebugChecks) {
    const int one = IsOneSubscript(part);
    if (one < 0) return nullptr;
    if (!one) {
      PyErr_Format(PyExc_AssertionError, "Part is not a single trailer: %R; whole expr: %S",
                   part, ctx->fWholeExpr);
      return nullptr;
    }
  }
  // An empty subscript is not valid Python, so "[]" cannot clash with a real one and is free to
  // mean the item obtained by iterating the base.
  const bool iteration = EqualsText(part, "[]");
  if (!iteration) {
    // Typing constructs and generic classes answer for themselves, from the base as
    // resolved (not expanded).
    deducetyping::CTypingGenericSupport* t =
        TypingOf(self->_fTypingSupportImpl, "ResolveTypingGetItem");
    if (!t) return nullptr;
    Ref typed(TableOf(t)->ResolveTypingGetItem(t, base_result, part, subscript_scope, ctx_arg));
    if (!typed) return nullptr;
    // None means typing support does not claim the base. Any other answer ends the resolution
    // here, even an empty one.
    if (typed.get() != Py_None) return ResultOf(typed.get());
  }
  Ref expanded(Methods(self)->base._EnsureTypingReplaced(&self->base, base_term, base_result,
                                                         ctx_arg));
  if (!expanded) return nullptr;
  if (iteration) return Methods(self)->_ResolveIterItem(self, base_result, base_term, ctx_arg);
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref rest(SpecialCasesInto(self, &SpecialTable::ResolveGetItem, "ResolveGetItem",
                            expanded.get(), part, ctx_arg, out.get()));
  if (!rest) return nullptr;
  Ref base = Ref::borrow(base_result);
  PyObject* term = base_term;
  // When nothing was consumed, the original result and term are passed on unchanged. Otherwise the
  // lookup must see just the leftovers, or the consumed records would be resolved a second time by
  // the general rule. The old term no longer describes that smaller set, so it becomes None.
  if (rest.get() != expanded.get()) {
    // A consumed record: __getitem__ of what is left, which is its own expansion.
    if (!PyFrozenSet_Check(rest.get())) {
      extkit::RaiseExpected("frozenset", rest.get());
      return nullptr;
    }
    base.reset(reinterpret_cast<PyObject*>(
        deducectx::gShared.ResolveResult(rest.get(), rest.get())));
    if (!base) return nullptr;
    term = Py_None;
  }
  Ref getitem(MemberOf(self, base.get(), term, ".__getitem__", ctx_arg));
  if (!getitem) return nullptr;
  const int callable = HasRecords(getitem.get());
  if (callable < 0) return nullptr;
  // Without a __getitem__ the special cases' records are the whole answer, and that may be an
  // empty set.
  if (!callable) return ResultOf(out.get());
  Ref args(GetItemArgs(part));
  if (!args) return nullptr;
  Ref item(Methods(self)->_ResolveCall(self, getitem.get(), Py_None, args.get(), ctx_arg));
  // Ownership of `item` passes to AddResolvedOf. The called method's records join those that the
  // special cases had already put in `out`.
  if (!item || AddResolvedOf(out.get(), item.release()) < 0) return nullptr;
  return ResultOf(out.get());
}

// Follows Python's own iteration order: __iter__ is called, then the next method of what it
// returned. __getitem__ is tried just when no __iter__ was found. Once __iter__ has records the
// choice is final, even if the next method then resolves to nothing.
PyObject* Impl_ResolveIterItem(Impl* self, PyObject* base_result, PyObject* base_term,
                               PyObject* ctx) {
  Ref iter(MemberOf(self, base_result, base_term, ".__iter__", ctx));
  if (!iter) return nullptr;
  const int has_iter = HasRecords(iter.get());
  if (has_iter < 0) return nullptr;
  if (has_iter) {
    Ref iterator(CallOf(self, iter.get(), "()", ctx));
    if (!iterator) return nullptr;
    if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
      extkit::RaiseNoneAttribute("GetPythonMajorVersion");
      return nullptr;
    }
    placememo::CPlaceMemo* memo = LocCache(self);
    const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
    // A negative number alone is not taken as a failure; it counts as one when an exception is
    // pending too.
    if (major < 0 && PyErr_Occurred()) return nullptr;
    // The iterator method is called next in Python 2 and __next__ in Python 3. The term is None
    // because the iterator came from a call and not from a written expression.
    Ref next(MemberOf(self, iterator.get(), Py_None, major == 2 ? ".next" : ".__next__", ctx));
    if (!next) return nullptr;
    return CallOf(self, next.get(), "()", ctx);
  }
  // The sequence protocol: an item at an integer index.
  Ref getitem(MemberOf(self, base_result, base_term, ".__getitem__", ctx));
  if (!getitem) return nullptr;
  const int has_getitem = HasRecords(getitem.get());
  if (has_getitem < 0) return nullptr;
  if (!has_getitem) return Py_NewRef(EmptyResolveResult());
  // The index is nothing but argument text for resolving the call; no item is fetched. It stands
  // for some integer, which is what the sequence protocol passes.
  return CallOf(self, getitem.get(), "(-1)", ctx);
}

// ---------------------------------------------------------------------------
// First names from their lookup records.

namespace {

using Single = symrec::CSingleResolvedInfo;

// What one pass over the lookup records of a name holds.
struct NamePass {
  PyObject* resolved = nullptr;  // the caller's set
  // 1 when the name is reached as an attribute. It is handed to the plain equivalence and def
  // handlers; the former then tries the record as a property first.
  int as_attrib = 0;
  Ref definitions;               // set, once a class or def is met
  Ref implicit_alias;            // a generic alias record, or null
  Ref last_equiv;                // the last plain equivalence's result, or null
  // A None literal leaves this number unchanged, so for a None literal followed by one other
  // record it ends at 1 while `all` ends at 2.
  Py_ssize_t counted = 0;        // records, None literals aside
  // Every record walked, None literals included. The shortcut for a lone plain equivalence depends
  // on this stricter count.
  Py_ssize_t all = 0;
};

// Turns a self record into an instance of the enclosing class. For a scope name "C.method" there
// are two parts and the parent "C" gives the instance. A scope name of one part has no enclosing
// class, so nothing is added and that is no error.
int AddSelfInstance(Single* s, PyObject* resolved) {
  Ref parts(gSymrecFunctions.SplitScopeNames(s->scope_name));
  if (!parts) return -1;
  const Py_ssize_t n = PyObject_Length(parts.get());
  if (n < 0) return -1;
  if (n < 2) return 0;
  Ref parent(gSymrecFunctions.ParentScopeName(s->scope_name));
  if (!parent) return -1;
  Ref made(InstanceRecord(s->loc, parent.get()));
  return made ? PySet_Add(resolved, made.get()) : -1;
}

// The info bytes after the kind prefix (a new reference).
PyObject* AfterPrefix(Single* s) {
  if (!PyBytes_Check(s->ibytes)) {
    extkit::RaiseExpected("bytes", s->ibytes);
    return nullptr;
  }
  // The skip is capped at the actual length, so info bytes shorter than the prefix give empty
  // bytes and not a negative size.
  const Py_ssize_t skip = std::min(*sharedlayouts::gSymrec.kPrefixLen, PyBytes_GET_SIZE(s->ibytes));
  return PyBytes_FromStringAndSize(PyBytes_AS_STRING(s->ibytes) + skip,
                                   PyBytes_GET_SIZE(s->ibytes) - skip);
}

// A builtin class record as a typed-literal instance at the builtins module's scope.
// Records are placed at a location, so without the builtins module nothing is added.
int AddBuiltinClassAsLiteral(Impl* self, Single* s, PyObject* resolved) {
  Ref loc(MemoLoc(self, false));
  if (!loc) return -1;
  if (loc.get() == Py_None) return 0;
  Ref rest(AfterPrefix(s));
  if (!rest) return -1;
  Ref ibytes(PyBytes_FromObject(*sharedlayouts::gSymrec.kTypedLiteralPrefix));
  if (!ibytes) return -1;
  // PyBytes_Concat takes over the reference in `joined` and replaces it, leaving null on failure.
  // The Ref has to let go before the call and a new one takes hold after it, otherwise the old
  // object would be released twice.
  PyObject* joined = ibytes.release();
  PyBytes_Concat(&joined, rest.get());
  Ref info(joined);
  if (!info) return -1;
  Ref made(reinterpret_cast<PyObject*>(gSymrecFunctions.SingleResolvedInfo(
      info.get(), loc.get(), *sharedlayouts::gSymrec.kModuleScopeName, Py_None, nullptr)));
  return made ? PySet_Add(resolved, made.get()) : -1;
}

int AddArgRecord(Impl* self, Single* s, PyObject* resolved, PyObject* ctx) {
  // The info bytes are used whole, prefix included, as the text of an expression in the record's
  // own scope.
  Ref text(textkit::gShared.AsStr(s->ibytes, nullptr));
  if (!text) return -1;
  Ref term(ExprIn(s->scope, text.get()));
  if (!term) return -1;
  return AddResolvedOf(resolved, CallResolveToResult(self, term.get(), ctx));
}

int AddInstanceRecord(Impl* self, Single* s, PyObject* resolved, PyObject* ctx) {
  // Just an instance record made of the bare prefix is handled. Longer info bytes raise
  // NotImplementedError, so that their extra content is not silently dropped.
  if (!PyBytes_Check(s->ibytes) ||
      PyBytes_GET_SIZE(s->ibytes) != *sharedlayouts::gSymrec.kPrefixLen) {
    PyErr_SetString(PyExc_NotImplementedError, "instance info with a payload");
    return -1;
  }
  Ref pair(gSymrecFunctions.ParentAndLeafScopeNames(s->scope_name));
  if (!pair) return -1;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    extkit::RaiseExpected("tuple", pair.get());
    return -1;
  }
  // The leaf of the scope name is the class, and its instance name is placed under the class's
  // parent scope. For "A.B" that is the instance name of "B" within "A".
  Ref inst(gSymrecFunctions.GetInstanceNameForClass(PyTuple_GET_ITEM(pair.get(), 1)));
  if (!inst) return -1;
  Ref name(FullyScoped(s->loc, PyTuple_GET_ITEM(pair.get(), 0), inst.get()));
  if (!name) return -1;
  return Methods(self)->_AddResolvedsForInstanceName(self, resolved, name.get(), ctx);
}

// One record of the main pass; `candidates` lowered for a None literal.
int AddNameRecord(Impl* self, NamePass& pass, Single* s, Py_ssize_t& candidates, PyObject* ctx) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = s->kind;
  PyObject* item = reinterpret_cast<PyObject*>(s);
  PyObject* resolved = pass.resolved;
  if (HasKind(kind, {v.kClassKind, v.kFunctionKind, v.kMethodKind, v.kUnboundMethodKind})) {
    if (!pass.definitions) pass.definitions.reset(PySet_New(nullptr));
    return pass.definitions ? PySet_Add(pass.definitions.get(), item) : -1;
  }
  if (kind == *v.kImportKind || kind == *v.kFromImportKind) {
    Ref name(s->vtab->GetImportName(s));
    CtxArgs opt;
    opt.n = 1;
    opt.ctx = ctx;
    // A null name makes `found` null as well, so a failure of either step leaves through the same
    // -1 below.
    Ref found(name ? Methods(self)->ResolveInImportNamespace(self, s->loc, name.get(),
                                                             kind == *v.kFromImportKind, &opt)
                   : nullptr);
    return found ? AddAll(resolved, found.get()) : -1;
  }
  if (kind == *v.kSelfKind) return AddSelfInstance(s, resolved);
  if (kind == *v.kBuiltinClassKind) return AddBuiltinClassAsLiteral(self, s, resolved);
  if (kind == *v.kTypedLiteralKind) {
    if (AddResolvedsForLiteralSingle(self, resolved, item, ctx) < 0) return -1;
    Ref none_name(PyUnicode_FromString("None"));
    const int is_none = none_name ? s->vtab->ClassNameMatches(s, none_name.get(), nullptr) : -1;
    if (is_none < 0) return -1;
    // Takes back the step the caller had added for this record, so None does not count as a rival.
    // With "x = None" before an alias the count goes 1, then 0, and the alias is again the first
    // candidate.
    if (is_none) --candidates;
    return 0;
  }
  if (kind == *v.kModuleKind || kind == *v.kTypeParameterKind ||
      kind == *v.kGenericTypeAliasKind) {
    return PySet_Add(resolved, item);
  }
  if (kind == *v.kArgKind) return AddArgRecord(self, s, resolved, ctx);
  if (kind == *v.kInstanceKind) return AddInstanceRecord(self, s, resolved, ctx);
  if (kind == *v.kPlainEquivKind) {
    Ref used(Methods(self)->_AddResolvedsForPlainEquiv(self, resolved, item, pass.as_attrib, ctx));
    if (!used) return -1;
    // None from the handler clears the field, so it holds the result of the latest plain
    // equivalence or nothing, not one left from an earlier record.
    pass.last_equiv = used.get() == Py_None ? Ref() : std::move(used);
    return 0;
  }
  if (kind == *v.kExpressionEquivKind) {
    return Methods(self)->_AddResolvedsForExpressionEquiv(self, resolved, item, ctx);
  }
  // Other kinds add nothing, yet the caller still counts them, so they can rule out an implicit
  // alias.
  return 0;
}

// Adds the definitions met, redundant ones removed first when there are several.
int AddDefinitions(Impl* self, NamePass& pass, PyObject* term, PyObject* ctx) {
  PyObject* defs = pass.definitions.get();
  // A single definition cannot be redundant, so the call is spared. RemoveRedundantSingles works
  // on the set in place, and it must run before the iterator is made because a set may not change
  // size while it is iterated.
  if (PySet_GET_SIZE(defs) >= 2) {
    deducetyping::CTypingGenericSupport* t =
        TypingOf(self->_fTypingSupportImpl, "RemoveRedundantSingles");
    if (!t || TableOf(t)->RemoveRedundantSingles(t, defs) < 0) return -1;
  }
  Ref it(PyObject_GetIter(defs));
  if (!it) return -1;
  PyObject* before = reinterpret_cast<symrec::CFullyScopedName*>(term)->scope;
  while (Ref item{PyIter_Next(it.get())}) {
    auto* s = reinterpret_cast<Single*>(item.get());
    // With null arguments the question is just whether the record is a class, whatever its name.
    // That picks the handler, and the non-class one also gets the attribute flag and the scope of
    // the name being resolved.
    const int is_class = s->vtab->IsClass(s, nullptr);
    if (is_class < 0) return -1;
    const int added =
        is_class ? Methods(self)->_AddResolvedsForClassInfoBytes(self, pass.resolved, item.get(), ctx)
                 : Methods(self)->_AddResolvedsForDefInfoBytes(self, pass.resolved, item.get(),
                                                               pass.as_attrib, before, ctx);
    if (added < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Whether ':' followed by `kind` occurs in the `n` bytes at `p`.  Info bytes hold few
// ':', so stepping from one to the next beats a general substring search.
bool HoldsKindMarker(const char* p, Py_ssize_t n, char kind) {
  const char* end = p + n;
  while (p < end) {
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (!colon || colon + 1 >= end) return false;
    if (colon[1] == kind) return true;
    // The step is one byte past the colon, not two, so a colon directly after another is still
    // examined. In "::k" the first colon is followed by ':' and the second by 'k', which matches.
    // A colon as the last byte has no kind after it and ends the search.
    p = colon + 1;
  }
  return false;
}

// Whether the walk of `found` (a list of lookup results) for declared hints may find
// one.  The walk yields the records of the entries of the hint kind, each entry's kind
// being the byte after its ':', and the special-form record of a special-form name, a
// class record, which the hint filter drops.  So with the engine's own iterator and
// typing support (neither has a subclass that could answer otherwise), no hint is found
// when no result's info bytes hold ':' followed by the hint kind; anything unusual in a
// result is left to the walk, which reports it.
bool MayHoldDeclaredHint(Impl* self, PyObject* found) {
  PyObject* typing = self->base._fTypingGenericSupport;
  // A true answer costs no more than a walk, while a false one skips it, so every doubtful case
  // answers true. A subclass may find hints in its own way, so its presence alone is enough.
  if (extkit::MayOverride(reinterpret_cast<PyObject*>(self)) ||
      !deducetyping::gShared.typing_support.IsInstance(typing) || extkit::MayOverride(typing)) {
    return true;
  }
  const char hint_kind = static_cast<char>(*sharedlayouts::gSymrec.kTypeHintKind);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
    PyObject* result = PyList_GET_ITEM(found, i);
    if (!PyTuple_CheckExact(result) || PyTuple_GET_SIZE(result) != 3) return true;
    PyObject* ibytes = PyTuple_GET_ITEM(result, 2);
    // This is tested before the type of the info bytes, so a result whose first item is None is
    // passed over whatever its third item holds.
    if (PyTuple_GET_ITEM(result, 0) == Py_None) continue;
    if (!PyBytes_CheckExact(ibytes)) return true;
    if (HoldsKindMarker(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes), hint_kind)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Looks the name up once and walks the found list up to twice. Declared hints come first and
// decide alone if they yield records. The second walk sorts the other records, after which the
// precedence is: an implicit generic alias, a lone plain equivalence, then the collected records
// together with the definitions.
PyObject* Impl_ResolveUsingLookupName(Impl* self, PyObject* term, PyObject* ctx) {
  if (!Given({{term, "name"}})) return nullptr;
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  NamePass pass;
  if (StartsWithText(fs->name, ".")) {
    pass.as_attrib = 1;
  } else {
    // A name without a leading dot still counts as an attribute when its scope is an instance
    // scope. The call's -1 for failure is stored first and tested before the flag is used.
    pass.as_attrib = gSymrecFunctions.IsInstanceScope(fs->scope_name);
    if (pass.as_attrib < 0) return nullptr;
  }
  LookupNameArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  Ref found(Methods(self)->base.LookupName(&self->base, term, &opt));
  if (!found) return nullptr;
  if (!PyList_Check(found.get())) {
    extkit::RaiseExpected("list", found.get());
    return nullptr;
  }
  Ref resolved(PySet_New(nullptr));
  if (!resolved) return nullptr;
  pass.resolved = resolved.get();
  // A declared type hint anywhere decides the result alone.
  if (MayHoldDeclaredHint(self, found.get()) &&
      ForEachLookedUpRecord(self, found.get(), TypeHintOnlyFilter(), ctx, [&](PyObject* item) {
        return Methods(self)->_AddResolvedsForTypeHint(self, resolved.get(), item, ctx);
      }) < 0) {
    return nullptr;
  }
  // The test is on what the hints produced, not on whether one was met: hints that resolve to
  // nothing let the ordinary rules run.
  if (PySet_GET_SIZE(resolved.get()) > 0) return ResultOf(resolved.get());
  const int walked = ForEachLookedUpRecord(
      self, found.get(), ResolveInfoBytesFilter(), ctx, [&](PyObject* item) -> int {
        auto* s = reinterpret_cast<Single*>(item);
        ++pass.all;
        // The count including this record, which AddNameRecord lowers again for a None literal. An
        // alias is tried while the count is 1 and dropped when it passes 1. After an alias, a None
        // literal goes 2 and back to 1, so the alias survives; another kind stays at 2 and removes
        // it.
        Py_ssize_t candidates = pass.counted + 1;
        if (AddNameRecord(self, pass, s, candidates, ctx) < 0) return -1;
        if (!pass.implicit_alias && candidates == 1) {
          Ref alias(Methods(self)->_ResolveImplicitTypeAlias(self, item, ctx));
          if (!alias) return -1;
          if (alias.get() != Py_None) pass.implicit_alias = std::move(alias);
        } else if (pass.implicit_alias && candidates > 1) {
          pass.implicit_alias.reset();
        }
        pass.counted = candidates;
        return 0;
      });
  if (walked < 0) return nullptr;
  if (pass.implicit_alias) {
    // The alias replaces what the walk has collected. AddNameRecord had already resolved the same
    // equivalence in the ordinary way, and returning those records too would lose the alias's own
    // parameters among them.
    Ref only(PySet_New(nullptr));
    if (!only || PySet_Add(only.get(), pass.implicit_alias.get()) < 0) return nullptr;
    return ResultOf(only.get());
  }
  // The equivalence must be the one record of any kind, so even a None literal beside it prevents
  // this path. Its own set of records is then put in a new result, with None in place of an
  // expansion.
  if (pass.all == 1 && pass.last_equiv) {
    PyObject* equiv_resolved = ResolvedOf(pass.last_equiv.get());
    if (!equiv_resolved) return nullptr;
    return reinterpret_cast<PyObject*>(deducectx::gShared.ResolveResult(equiv_resolved, Py_None));
  }
  if (pass.definitions && AddDefinitions(self, pass, term, ctx) < 0) return nullptr;
  if (PySet_GET_SIZE(resolved.get()) == 0) return Py_NewRef(EmptyResolveResult());
  return ResultOf(resolved.get());
}

// ---------------------------------------------------------------------------
// Implicit generic aliases and plain equivalences.

namespace {

// Whether one "|" part of an alias value is a type expression: an identifier with
// attribute and subscript trailers only, no call and no slice.  1, 0, or -1.
int IsTypeExprPart(PyObject* part) {
  // "Dict[str, T]" splits into an identifier and one subscript and passes. "f(x)" fails on its
  // call trailer, and a value that starts with a bracket or a number fails because its first piece
  // is not an identifier.
  Ref pieces(gSymrecFunctions.SplitTrailers(part));
  if (!pieces) return -1;
  if (pieces.get() == Py_None) return 0;
  Ref seq(PySequence_Fast(pieces.get(), "trailers"));
  if (!seq) return -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n == 0) return 0;
  PyObject* base = PySequence_Fast_GET_ITEM(seq.get(), 0);
  if (!PyUnicode_Check(base) || !PyUnicode_IsIdentifier(base)) return 0;
  Ref colon(PyUnicode_FromString(":"));
  if (!colon) return -1;
  for (Py_ssize_t i = 1; i < n; ++i) {
    PyObject* trailer = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(trailer)) return 0;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(trailer);
    if (len == 0) return 0;
    const Py_UCS4 first = PyUnicode_READ_CHAR(trailer, 0);
    if (first == '(') return 0;
    if (first == '[') {
      Ref inner(PyUnicode_Substring(trailer, 1, len > 1 ? len - 1 : 1));
      if (!inner) return -1;
      // The search skips nested brackets: "x[1:2]" is refused as a slice, while the colon in
      // "x[{1: 2}]" is nested and does no harm. A result of -1 means not found, and lower values
      // signal an error.
      const Py_ssize_t at = gSymrecFunctions.NonNestedFind(inner.get(), colon.get(), nullptr);
      if (at == -2 || (at < -1 && PyErr_Occurred())) return -1;
      if (at >= 0) return 0;
    }
  }
  return 1;
}

}  // namespace

// Recognises an assignment such as "Pair = Tuple[T, T]" as a generic alias and builds a type alias
// record for it. Returns that record, None when the assignment is not such an alias, or null with
// an exception set.
PyObject* Impl_ResolveImplicitTypeAlias(Impl* self, PyObject* single, PyObject* ctx_arg) {
  if (!Given({{single, "kind"}})) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  auto* s = reinterpret_cast<Single*>(single);
  symrec::_CPackedOps* ops = *v.packedops;
  Ref value;
  if (s->kind == *v.kExpressionEquivKind) {
    value.reset(ops->vtab->UnpackExpression(ops, s->ibytes));
  } else if (s->kind == *v.kPlainEquivKind) {
    value.reset(ops->vtab->UnpackPlainEquiv(ops, s->ibytes));
  } else {
    Py_RETURN_NONE;
  }
  if (!value) return nullptr;
  if (value.get() == Py_None) Py_RETURN_NONE;
  CInferContext* ctx = AsContext(ctx_arg);
  if (!ctx) return nullptr;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(ctx->fWholeExpr)) Py_RETURN_NONE;
  PyObject* whole = reinterpret_cast<symrec::CFullyScopedName*>(ctx->fWholeExpr)->name;
  // The whole expression under inference must be a bare name. "Pair" passes, "Pair[int]" does not.
  // The same name becomes the alias's name in the packed record below, so it has to be an
  // identifier there as well.
  if (!PyUnicode_Check(whole) || !PyUnicode_IsIdentifier(whole)) Py_RETURN_NONE;
  Ref text(PyUnicode_Check(value.get()) ? Ref::borrow(value.get())
                                        : Ref(textkit::gShared.AsStr(value.get(), nullptr)));
  if (!text) return nullptr;
  Ref bar(PyUnicode_FromString("|"));
  if (!bar) return nullptr;
  symrec::NonNestedSplitArgs split_opt;
  // The split ignores a "|" inside brackets, so "Dict[str, A | B]" stays one part.
  Ref parts(gSymrecFunctions.NonNestedSplit(text.get(), bar.get(), &split_opt));
  if (!parts) return nullptr;
  Ref seq(PySequence_Fast(parts.get(), "parts"));
  if (!seq) return nullptr;
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  Ref seen(PySet_New(nullptr));
  if (!seen) return nullptr;
  // One part that is not a type expression rejects the value as a whole. The name list and the
  // `seen` set are shared by the parts, so the type variables of a union end up in one parameter
  // list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    const int ok = IsTypeExprPart(part);
    if (ok < 0) return nullptr;
    if (!ok) Py_RETURN_NONE;
    deducetyping::CTypingGenericSupport* typing =
        TypingOf(self->base._fTypingGenericSupport, "_AddTypeVarNamesFromTypeExpr");
    if (!typing || TableOf(typing)->_AddTypeVarNamesFromTypeExpr(typing, part, s->scope,
                                                                 names.get(), seen.get(),
                                                                 ctx_arg) < 0) {
      return nullptr;
    }
  }
  // Without type variables the value is not generic, and the caller keeps what the ordinary rules
  // found.
  if (PyList_GET_SIZE(names.get()) == 0) Py_RETURN_NONE;
  Ref comma(PyUnicode_FromString(","));
  if (!comma) return nullptr;
  Ref joined(PyUnicode_Join(comma.get(), names.get()));
  if (!joined) return nullptr;
  // The names K and V give the parameter text "[K,V]".
  Ref params(PyUnicode_FromFormat("[%U]", joined.get()));
  if (!params) return nullptr;
  Ref packed(ops->vtab->PackTypeAlias(ops, whole, params.get(), text.get()));
  if (!packed) return nullptr;
  // The new record sits at the location and name of the scope that held the assignment.
  auto* scope = reinterpret_cast<symrec::CScope*>(s->scope);
  return reinterpret_cast<PyObject*>(
      gSymrecFunctions.SingleResolvedInfo(packed.get(), scope->loc, scope->name, Py_None, nullptr));
}

// Adds what the equivalence stands for to `resolved`. It also returns the result used, so that
// Impl_ResolveUsingLookupName can reuse it when this was the sole record. None means there is no
// such result: a property, empty bytes or an instance name was handled. Null is an error.
PyObject* Impl_AddResolvedsForPlainEquiv(Impl* self, PyObject* resolved, PyObject* single,
                                         int as_attrib, PyObject* ctx) {
  if (!Given({{resolved, "add"}, {single, "ibytes"}})) return nullptr;
  if (as_attrib) {
    // This has to come before the ordinary reading: an attribute that is a property stands for the
    // property's value, and once that is added the equivalence itself must not be followed.
    const int property = Methods(self)->_AddResolvedsForProperty(self, resolved, single, ctx);
    if (property < 0) return nullptr;
    if (property) Py_RETURN_NONE;
  }
  auto* s = reinterpret_cast<Single*>(single);
  Ref bytes(s->vtab->GetPlainEquivBytes(s));
  if (!bytes) return nullptr;
  const Py_ssize_t n = PyObject_Length(bytes.get());
  if (n < 0) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  Ref text(textkit::gShared.AsStr(bytes.get(), nullptr));
  if (!text) return nullptr;
  Ref name(ExprIn(s->scope, text.get()));
  if (!name) return nullptr;
  // The test is on the name's text and not on its scope. An instance name goes to its own handler,
  // which adds to the set directly and leaves no result to return.
  const int inst = gSymrecFunctions.IsInstanceScope(
      reinterpret_cast<symrec::CFullyScopedName*>(name.get())->name);
  if (inst < 0) return nullptr;
  if (inst) {
    if (Methods(self)->_AddResolvedsForInstanceName(self, resolved, name.get(), ctx) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  Ref result(CallResolveToResult(self, name.get(), ctx));
  if (!result) return nullptr;
  PyObject* records = ResolvedOf(result.get());
  if (!records || AddAll(resolved, records) < 0) return nullptr;
  return result.release();
}

// Parses the stored expression text and resolves it in the record's scope. Text that parses to
// None adds nothing and counts as success.
int Impl_AddResolvedsForExpressionEquiv(Impl* self, PyObject* resolved, PyObject* single,
                                        PyObject* ctx) {
  if (!Given({{resolved, "add"}, {single, "ibytes"}})) return -1;
  auto* s = reinterpret_cast<Single*>(single);
  Ref text(AfterPrefix(s));
  if (!text) return -1;
  const char* p = PyBytes_AS_STRING(text.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(text.get());
  PyObject* marker = *sharedlayouts::gSymrec.kIterationSubscript;
  if (!PyBytes_Check(marker)) {
    extkit::RaiseExpected("bytes", marker);
    return -1;
  }
  const Py_ssize_t m = PyBytes_GET_SIZE(marker);
  // "(expression)[]": the item of iterating the parenthesised expression.
  const bool iteration = n > m + 2 && p[0] == '(' && p[n - m - 1] == ')' &&
                         memcmp(p + n - m, PyBytes_AS_STRING(marker), m) == 0;
  // Just the marker is cut off. The parentheses stay, so "(xs)[]" is parsed as "(xs)".
  Ref source(iteration ? PyBytes_FromStringAndSize(p, n - m) : Py_NewRef(text.get()));
  if (!source) return -1;
  Ref node(ParseTextToNodeImpl(source.get()));
  if (!node) return -1;
  if (node.get() == Py_None) return 0;
  Ref value(Methods(self)->_ResolveNode(self, node.get(), s->scope, ctx));
  if (!value) return -1;
  if (iteration) {
    // The argument is read before reset replaces it, so the iterable's result is still alive
    // during the call. Its term is None because what is iterated is the parsed expression's value,
    // not a scoped name.
    value.reset(Methods(self)->_ResolveIterItem(self, value.get(), Py_None, ctx));
    if (!value) return -1;
  }
  return AddResolvedOf(resolved, value.release());
}

}  // namespace deduceengine
