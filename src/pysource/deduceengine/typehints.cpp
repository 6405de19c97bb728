// pysource.deduceengine: type hints.  The typing constructs of a result replaced by
// the classes and instances they denote (memoized per result), hints resolved to
// what a value of the hinted type is, unions, type-variable bindings, plain records
// read as hints; records written back as hint text, prefixes moved out of hint
// records, the definitions a call of a function or class runs, and classes joined
// by "|" as a typing union.
#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/names.h"
#include "pysource/deduceddetails.h"
#include "pysource/deducetyping.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/sharedlayouts.h"
#include "pysource/treeprobe.h"

namespace deduceengine {

using extkit::Ref;
using deducectx::CInferContext;
using Single = symrec::CSingleResolvedInfo;
using Typing = deducetyping::CTypingGenericSupport;
using TypingTable = deducetyping::CTypingGenericSupport_vtab;

namespace {

// N::Get looks a text up in this list, so a new name must be added here before it can be used.
// BindTypeHintServices interns the list at load.
constexpr const char* kNameTexts[] = {
    "None", "TypeVar", "Any", "Literal", "Generic", "Protocol", "Type", "Self", "Union",
    "Optional", "ClassVar", "Union|0|", "Optional|0|", "GetSpecialFormCanonicalName",
    "UsesTypeVar", "GetTypeVarSubstitionDict", "GetSelfTypeVarValue",
    "GetTypeAliasDetailsForName", "[", "FindOverloadGroups", "overload_list", "def_single",
    ".__init__", ".__new__", "object|", "Final"};
using N = extkit::NameList<kNameTexts>;

struct HintState {
  // This tuple and the next are passed to ClassNameIs in place of a single name, so that one call
  // tests both names.
  PyObject* generic_or_protocol = nullptr;  // ("Generic", "Protocol")
  PyObject* union_or_optional = nullptr;    // ("Union", "Optional")
  // The Union and Optional records whose members are being read as hints on the
  // current path: a union that names itself ends there.
  PyObject* unions_expanding = nullptr;
} gHints;

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }
// This cast and the two after it check nothing. Run CheckSingle, CheckTerm or ScopeField first on
// an object whose class is not yet known, because the code that follows reads fields and method
// tables straight from it.
Single* SingleOf(PyObject* o) { return reinterpret_cast<Single*>(o); }
symrec::CFullyScopedName* TermOf(PyObject* o) {
  return reinterpret_cast<symrec::CFullyScopedName*>(o);
}
symrec::CScope* ScopeOf(PyObject* o) { return reinterpret_cast<symrec::CScope*>(o); }

// False comes with a type error already set, so a caller just returns its own failure value.
bool CheckSingle(PyObject* o) {
  if (sharedlayouts::gBound.single_resolved.IsInstance(o)) return true;
  extkit::RaiseExpected("CSingleResolvedInfo", o);
  return false;
}

bool CheckTerm(PyObject* o) {
  if (sharedlayouts::gBound.fully_scoped_name.IsInstance(o)) return true;
  extkit::RaiseExpected("CFullyScopedName", o);
  return false;
}

// The scope of a record or term, checked: an error naming `op` when it has none.
PyObject* ScopeField(PyObject* scope, const char* op) {
  // On success this returns the same pointer it was given, still borrowed. A caller can use it as
  // a test or assign it.
  if (symrec::gShared.scope.IsInstance(scope)) return scope;
  extkit::RaiseNoneAttributeOrExpected(scope, op, "CScope");
  return nullptr;
}

// A term of `text` in `scope`, flagged as a hint or not.
PyObject* TermIn(PyObject* scope, PyObject* text, bool hint) {
  if (!ScopeField(scope, "ExprIn")) return nullptr;
  symrec::ExprInArgs opt;
  opt.n = 1;
  opt.type_hint = hint ? 1 : 0;
  return Obj(symrec::CScope_ExprIn(ScopeOf(scope), text, &opt));
}

// The hint text of a type-hint record, as str (bytes that are not UTF-8 kept as
// surrogates); None for a record without one.
PyObject* HintText(Single* s) {
  // There are three answers to tell apart: null for a failure, Py_None for a record without hint
  // text, and a str. Callers test them in that order.
  Ref bytes(s->vtab->GetTypeHintBytes(s));
  if (!bytes) return nullptr;
  if (bytes.get() == Py_None) return bytes.release();
  if (!PyBytes_Check(bytes.get())) {
    extkit::RaiseExpected("bytes", bytes.get());
    return nullptr;
  }
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()),
                              "surrogateescape");
}

}  // namespace

// The engine's typing support (one object in two fields) and its table.
Typing* TypingOf(PyObject* field, const char* op) {
  if (deducetyping::gShared.typing_support.IsInstance(field)) {
    return reinterpret_cast<Typing*>(field);
  }
  extkit::RaiseNoneAttributeOrExpected(field, op, "CTypingGenericSupport");
  return nullptr;
}

const TypingTable* TableOf(Typing* t) {
  return reinterpret_cast<const TypingTable*>(t->base.vtab);
}

namespace {

// The details store's GetDetails of `arg`.
PyObject* GetDetails(Impl* self, PyObject* arg, PyObject* ctx) {
  // `arg` may be a scope or a record; callers in this file pass both. The answer can be None,
  // which ResolveKnownTypeVarBinding tests for, while others check for the details class they
  // need.
  PyObject* field = self->base._fDetailsStore;
  if (!deduceddetails::gShared.store.IsInstance(field)) {
    extkit::RaiseNoneAttributeOrExpected(field, "GetDetails", "CDetailsStore");
    return nullptr;
  }
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(field);
  return reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab)
      ->GetDetails(store, arg, ctx);
}

// Adds each record of `records` (any iterable) to the set `out`, but `skip`.
int AddEach(PyObject* out, PyObject* records, PyObject* skip = nullptr) {
  // `records` must not be the set `out` itself, since adding to a set while iterating it raises an
  // error. On a failure the records already added stay in `out`.
  Ref it(PyObject_GetIter(records));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (skip) {
      // The comparison is by equality, not identity, so an equal record built separately is
      // skipped too.
      const int same = PyObject_RichCompareBool(r.get(), skip, Py_EQ);
      if (same < 0) return -1;
      if (same) continue;
    }
    if (PySet_Add(out, r.get()) < 0) return -1;
  }
  // PyIter_Next returns null both at the end and on an error, so the loop alone cannot tell them
  // apart. The pending-exception test does, here and after the other iterator loops.
  return PyErr_Occurred() ? -1 : 0;
}

// The records of `term` resolved in `ctx`, as the shared set of its result.
PyObject* ResolvedSetOf(Impl* self, PyObject* term, PyObject* ctx) {
  Ref result(CallResolveToResult(self, term, ctx));
  if (!result) return nullptr;
  PyObject* resolved = ResolvedOf(result.get());
  // The new reference is taken before `result` is released. The set belongs to the result and is
  // shared, so a caller that wants to change it copies it first, as AliasReplacement does.
  return resolved ? Py_NewRef(resolved) : nullptr;
}

// The record of typing's class `name` (a class record, or its instance), or null
// with no error when the location cache knows no typing module.
PyObject* TypingRecord(Impl* self, const char* name, bool instance) {
  // Null can mean "no typing module" with no error set, so a caller has to ask PyErr_Occurred
  // before treating it as a failure, as AddTypingAny does.
  Ref loc(MemoLoc(self, true));
  if (!loc) return nullptr;
  if (loc.get() == Py_None) return nullptr;
  Ref cls_name(PyUnicode_FromString(name));
  if (!cls_name) return nullptr;
  if (instance) {
    return InstanceRecord(loc.get(), cls_name.get());
  }
  symrec::CreateSingleResolvedForClassArgs named;
  named.n = 1;
  named.arg1 = cls_name.get();
  return gSymrecFunctions.CreateSingleResolvedForClass(loc.get(), &named);
}

// Adds typing's `Any` (class or instance) to `out`; nothing without a typing location.
int AddTypingAny(Impl* self, PyObject* out, bool instance) {
  Ref any(TypingRecord(self, "Any", instance));
  if (!any) return PyErr_Occurred() ? -1 : 0;
  return PySet_Add(out, any.get());
}

// `name` may be one text or a tuple of texts, which matches when one of them does. The answer is
// 1, 0 or -1 with an exception.
int ClassNameIs(Single* s, PyObject* name) { return s->vtab->ClassNameMatches(s, name, nullptr); }

// Whether `s` is the None literal.
int IsNoneLiteral(Single* s) {
  const int lit = s->vtab->IsLiteral(s);
  // One test passes on both "not a literal" (0) and a failure (-1), so the class name is compared
  // just for literals.
  if (lit <= 0) return lit;
  return ClassNameIs(s, N::Get<"None">());
}

// The nested replacement pass of an alias: `replacement` replaced with `key` added to
// the aliases being expanded.
int ReplaceNested(Impl* self, PyObject* replacement, PyObject* expanding, PyObject* key,
                  PyObject* ctx) {
  // PySet_Add accepts a frozenset while it is new and not shared, so the key goes in before the
  // guard is handed on. The caller's own set is left as it was, which lets a neighbouring record
  // expand the same alias.
  Ref guard(PyFrozenSet_New(expanding));
  if (!guard || PySet_Add(guard.get(), key) < 0) return -1;
  // The pass edits `replacement` in place and returns None on success, so its return value is used
  // as a success flag alone.
  Ref r(Methods(self)->base._ReplaceTypingConstructs(&self->base, replacement, guard.get(), ctx));
  return r ? 0 : -1;
}

// A mutable copy of what `text` resolves to in `scope` (a hint or not), expanded by a
// nested pass unless `key` is already being expanded (then: nothing).  Null with no
// error for "nothing".
PyObject* AliasReplacement(Impl* self, PyObject* scope, PyObject* text, bool hint,
                           PyObject* expanding, PyObject* key, PyObject* ctx) {
  const int busy = PySet_Contains(expanding, key);
  // A busy key (1) and a failed lookup (-1) both return null; callers tell them apart by
  // PyErr_Occurred. Example: an alias A whose value names A again is expanded once, and the inner
  // A contributes nothing, which ends the recursion.
  if (busy != 0) return nullptr;
  Ref term(TermIn(scope, text, hint));
  if (!term) return nullptr;
  Ref resolved(ResolvedSetOf(self, term.get(), ctx));
  if (!resolved) return nullptr;
  // The nested pass changes the set it is given, and the resolved set is shared with its result,
  // so the pass works on a copy.
  Ref copy(PySet_New(resolved.get()));
  if (!copy) return nullptr;
  if (ReplaceNested(self, copy.get(), expanding, key, ctx) < 0) return nullptr;
  return copy.release();
}

symrec::_CPackedOps* PackedOps() { return *sharedlayouts::gSymrec.packedops; }

// The shared scope-name operations, or null with an error naming `op`.
symrec::_CScopeNameOps* ScopeNameOps(const char* op) {
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  // Start-up lets a null or None value of this variable through, so the check has to be made here,
  // before the method table is used.
  if (!ops || Obj(ops) == Py_None) {
    extkit::RaiseNoneAttribute(op);
    return nullptr;
  }
  return ops;
}

// `scope` must already be checked by the caller. Both alias rules build their key this way, so an
// alias met as a record and again as an instance can be recognised as the same one.
PyObject* UnspecializedOf(PyObject* scope) {
  return Obj(ScopeOf(scope)->vtab->Unspecialized(ScopeOf(scope)));
}

// A generic type alias record: the alias scope under the record's scope, and the
// alias's value text; both left empty for info bytes without an alias name.
int UnpackAlias(Single* s, Ref* alias_scope, Ref* value) {
  // The info bytes unpack into three parts, of which the first is the name and the last the value
  // text. `value` gets its own reference, because the tuple is released on return.
  symrec::_CPackedOps* ops = PackedOps();
  Ref parts(ops->vtab->UnpackTypeAlias(ops, s->ibytes, nullptr));
  if (!parts) return -1;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
    extkit::RaiseExpected("tuple", parts.get());
    return -1;
  }
  PyObject* name = PyTuple_GET_ITEM(parts.get(), 0);
  // Returning 0 with both outputs empty is the "no name" answer. Callers must test `alias_scope`
  // before using either output.
  if (!PyUnicode_Check(name)) return 0;
  if (!ScopeField(s->scope, "ChildTypeAliasScope")) return -1;
  alias_scope->reset(Obj(ScopeOf(s->scope)->vtab->ChildTypeAliasScope(ScopeOf(s->scope), name)));
  if (!*alias_scope) return -1;
  *value = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2));
  return 0;
}

// One replacement rule's answer: whether the record goes, and what takes its place
// (left empty for nothing).  0, or -1 with an exception set.
struct Replacement {
  // With `goes` false and no records the record stays as it is, which is the default. With `goes`
  // true and no records it is dropped without a substitute.
  bool goes = false;
  Ref records;
};

int ReplaceTypeHint(Impl* self, Single* s, PyObject* ctx, Replacement* out) {
  // Set before the text is read, so a hint record without text is dropped from the result and not
  // kept.
  out->goes = true;
  Ref text(HintText(s));
  if (!text) return -1;
  if (text.get() == Py_None) return 0;
  Ref term(TermIn(s->scope, text.get(), true));
  if (!term) return -1;
  CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  // The text is resolved as a hint term in the record's own scope, so names in it mean what they
  // mean where the hint was recorded, and the record is replaced by what a value of that type is.
  out->records.reset(Methods(self)->base.Resolve(&self->base, term.get(), &opt));
  return out->records ? 0 : -1;
}

int ReplaceGenericAlias(Impl* self, Single* s, PyObject* expanding, PyObject* ctx,
                        Replacement* out) {
  out->goes = true;
  Ref alias_scope, value;
  if (UnpackAlias(s, &alias_scope, &value) < 0) return -1;
  // An alias without a name, or with a value that is not text, disappears with nothing in its
  // place.
  if (!alias_scope || !PyUnicode_Check(value.get())) return 0;
  Ref key(UnspecializedOf(alias_scope.get()));
  if (!key) return -1;
  // The value text is resolved as a plain expression (false), because this record stands for the
  // alias itself. ReplaceAliasInstance passes true, since its record stands for a value of the
  // aliased type.
  out->records.reset(
      AliasReplacement(self, alias_scope.get(), value.get(), false, expanding, key.get(), ctx));
  // Null records are a failure just when an exception is set. Otherwise the alias was already
  // being expanded, and the record goes without a substitute.
  return out->records || !PyErr_Occurred() ? 0 : -1;
}

// An instance of a type-alias pseudo scope: 1 when the rule applied (the record stays
// when its details are not an alias's), 0 when the record is no such instance.
int ReplaceAliasInstance(Impl* self, Single* s, PyObject* expanding, PyObject* ctx,
                         Replacement* out) {
  // Literals are excluded from the instance test, so a literal record falls through to the later
  // rules.
  symrec::IsInstanceArgs no_literals;
  no_literals.n = 1;
  no_literals.include_literals = 0;
  const int inst = s->vtab->IsInstance(s, &no_literals);
  if (inst <= 0) return inst < 0 ? -1 : 0;
  symrec::_CScopeNameOps* ops = ScopeNameOps("IsTypeAliasPseudoName");
  if (!ops) return -1;
  const int pseudo = ops->vtab->IsTypeAliasPseudoName(ops, s->scope_name);
  if (pseudo <= 0) return pseudo < 0 ? -1 : 0;
  Ref details(GetDetails(self, s->scope, ctx));
  if (!details) return -1;
  // The rule still counts as applied: returning 1 with `goes` false keeps the record and stops
  // ReplacementFor from trying the remaining rules on it.
  if (!deduceddetails::gShared.type_alias.IsInstance(details.get())) return 1;
  out->goes = true;
  if (!ScopeField(s->scope, "Unspecialized")) return -1;
  Ref key(UnspecializedOf(s->scope));
  if (!key) return -1;
  auto* d = reinterpret_cast<deduceddetails::CTypeAliasDetails*>(details.get());
  if (!PyUnicode_Check(d->fDefinition)) {
    extkit::RaiseExpected("str", d->fDefinition);
    return -1;
  }
  // The definition is read in the scope where the alias was defined, not in the scope of the
  // record, so its names resolve as they did at the definition.
  out->records.reset(AliasReplacement(self, d->base.fDefinedScope, d->fDefinition, true,
                                      expanding, key.get(), ctx));
  return out->records || !PyErr_Occurred() ? 1 : -1;
}

// A parameter is replaced by the hint meaning of what ResolveUnboundTypeVar gives for it. When it
// has no `expr`, or that yields nothing, typing's Any takes its place.
int ReplaceTypeParameter(Impl* self, PyObject* item, PyObject* ctx, Replacement* out) {
  Single* s = SingleOf(item);
  out->goes = true;
  symrec::_CPackedOps* ops = PackedOps();
  Ref param(Obj(ops->vtab->UnpackTypeParameter(ops, s->ibytes)));
  if (!param) return -1;
  if (!sharedlayouts::gBound.unpacked_decl_type_param.IsInstance(param.get())) {
    extkit::RaiseExpected("CUnpackedDeclTypeParam", param.get());
    return -1;
  }
  Ref records(PySet_New(nullptr));
  if (!records) return -1;
  if (reinterpret_cast<symrec::CUnpackedDeclTypeParam*>(param.get())->expr != Py_None) {
    if (!ScopeField(s->scope, "LeafName")) return -1;
    // The parameter's term is its own leaf name inside its own scope, which is the form
    // ResolveUnboundTypeVar is asked with.
    Ref leaf(ScopeOf(s->scope)->vtab->LeafName(ScopeOf(s->scope), nullptr));
    if (!leaf) return -1;
    Ref term(TermIn(s->scope, leaf.get(), false));
    if (!term) return -1;
    Typing* t = TypingOf(self->base._fTypingGenericSupport, "ResolveUnboundTypeVar");
    if (!t) return -1;
    Ref unbound(TableOf(t)->ResolveUnboundTypeVar(t, term.get(), item, ctx));
    if (!unbound) return -1;
    // No hint term is passed (Py_None). A type variable or a Self met among these records then
    // adds nothing, so the lookup does not go on through further bindings.
    if (Methods(self)->_AddResolvedsForNonHintAsHint(self, records.get(), unbound.get(), Py_None,
                                                     ctx) < 0) {
      return -1;
    }
  }
  // Without a typing location the parameter goes with nothing in its place.
  if (PySet_GET_SIZE(records.get()) == 0 && AddTypingAny(self, records.get(), false) < 0) {
    return -1;
  }
  out->records = std::move(records);
  return 0;
}

int ReplaceSpecialForm(Impl* self, PyObject* item, PyObject* ctx, Replacement* out) {
  Single* s = SingleOf(item);
  Typing* t = TypingOf(self->_fTypingSupportImpl, "IsSpecialForm");
  if (!t) return -1;
  const int special = TableOf(t)->IsSpecialForm(t, item, nullptr);
  // Returning 0 with `goes` still false leaves the record alone, so ordinary classes and functions
  // pass through this last rule unchanged.
  if (special <= 0) return special < 0 ? -1 : 0;
  const int type_var = ClassNameIs(s, N::Get<"TypeVar">());
  if (type_var < 0) return -1;
  // A bare TypeVar stays. One with subscripts goes on, is not among the kept names below, and so
  // reaches the expansion.
  if (type_var) {
    const int subscripted = s->vtab->HasSubscripts(s);
    if (subscripted <= 0) return subscripted < 0 ? -1 : 0;
  }
  // Any, Literal, Generic and Protocol stay as they are. The loop works for the tuple as for the
  // single names, because ClassNameIs accepts both.
  for (PyObject* kept : {N::Get<"Any">(), N::Get<"Literal">(), gHints.generic_or_protocol}) {
    const int match = ClassNameIs(s, kept);
    if (match != 0) return match < 0 ? -1 : 0;
  }
  Ref expanded(TableOf(t)->ExpandSpecialForm(t, item, ctx));
  if (!expanded) return -1;
  // None from the expansion means that there is nothing to put in the form's place, so the form
  // itself is kept.
  if (expanded.get() == Py_None) return 0;
  out->goes = true;
  out->records = std::move(expanded);
  return 0;
}

// The rules in their order; the first that applies decides.
int ReplacementFor(Impl* self, PyObject* item, PyObject* expanding, PyObject* ctx,
                   Replacement* out) {
  if (!CheckSingle(item)) return -1;
  Single* s = SingleOf(item);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const int hint = s->vtab->IsTypeHint(s);
  if (hint < 0) return -1;
  if (hint) return ReplaceTypeHint(self, s, ctx, out);
  if (s->kind == *v.kGenericTypeAliasKind) return ReplaceGenericAlias(self, s, expanding, ctx, out);
  // A nonzero answer ends the search even if the record stays, so an instance of an alias scope is
  // not tried as a special form.
  const int alias_instance = ReplaceAliasInstance(self, s, expanding, ctx, out);
  if (alias_instance != 0) return alias_instance < 0 ? -1 : 0;
  if (s->kind == *v.kTypeParameterKind) return ReplaceTypeParameter(self, item, ctx, out);
  return ReplaceSpecialForm(self, item, ctx, out);
}

// A copy of `resolved` replaced in `ctx`: `resolved` itself when nothing changed.
PyObject* ReplacedCopy(Impl* self, PyObject* resolved, PyObject* ctx) {
  // The replacement pass edits its set in place, while `resolved` is shared, so it works on a
  // copy. Example: a set holding just the class int comes back as the same object; one holding a
  // hint record "int" comes back as a new frozenset with the int instance.
  Ref copy(PySet_New(resolved));
  if (!copy) return nullptr;
  // The outermost pass starts with no alias being expanded; ReplaceNested builds the larger sets
  // from here.
  Ref r(Methods(self)->base._ReplaceTypingConstructs(&self->base, copy.get(),
                                                     *sharedlayouts::gSymrec.kEmptyFrozenSet, ctx));
  if (!r) return nullptr;
  const int same = PyObject_RichCompareBool(copy.get(), resolved, Py_EQ);
  if (same < 0) return nullptr;
  return same ? Py_NewRef(resolved) : PyFrozenSet_New(copy.get());
}

}  // namespace

// The rules are run over the whole set first and the changes made afterwards, because changing a
// set while iterating it raises an error. Example: for {A, B}, where A gives {B, C} and B gives
// {D}, the removals are A and B and the additions B, C and D, so the set ends as {B, C, D}.
PyObject* Impl_ReplaceTypingConstructs(CDeduceEngine* engine, PyObject* resolved,
                                       PyObject* expanding_aliases, PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return nullptr;
  }
  // None is accepted for "no alias is being expanded", so callers need not supply an empty set.
  PyObject* expanding =
      expanding_aliases == Py_None ? *sharedlayouts::gSymrec.kEmptyFrozenSet : expanding_aliases;
  if (!PyAnySet_Check(expanding)) {
    extkit::RaiseExpected("frozenset", expanding);
    return nullptr;
  }
  Ref removed, added;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Replacement rep;
    if (ReplacementFor(self, item.get(), expanding, ctx, &rep) < 0) return nullptr;
    if (rep.records) {
      // A rule's records may be some other container than a set, hence the general length call. An
      // empty one creates no `added` set.
      const Py_ssize_t n = PyObject_Length(rep.records.get());
      if (n < 0) return nullptr;
      if (n > 0) {
        // Both collections are created on first use, so a set without typing constructs passes
        // through without allocating either.
        if (!added) added.reset(PySet_New(nullptr));
        if (!added || AddEach(added.get(), rep.records.get()) < 0) return nullptr;
      }
    }
    if (rep.goes) {
      if (!removed) removed.reset(PyList_New(0));
      if (!removed || PyList_Append(removed.get(), item.get()) < 0) return nullptr;
    }
  }
  // A failed iteration stops here, before the first change, so `resolved` is still as the caller
  // gave it.
  if (PyErr_Occurred()) return nullptr;
  // Removals first: a record one rule removes and another record's replacement brings
  // in stays.
  if (removed) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removed.get()); ++i) {
      if (PySet_Discard(resolved, PyList_GET_ITEM(removed.get(), i)) < 0) return nullptr;
    }
  }
  if (added && AddEach(resolved, added.get()) < 0) return nullptr;
  // The answer is the edited `resolved` itself; None just signals success.
  Py_RETURN_NONE;
}

// The replaced set is remembered in the result's `typing_replaced` field. Without a term the set
// is computed and stored directly; with one, the work runs in a sub-context marked with that term,
// and the resolved cache decides whether the result may keep it.
PyObject* Impl_EnsureTypingReplaced(CDeduceEngine* engine, PyObject* term, PyObject* result_obj,
                                    PyObject* ctx_arg) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (!deducectx::gShared.result.IsInstance(result_obj)) {
    extkit::RaiseExpected("CResolveResult", result_obj);
    return nullptr;
  }
  auto* result = reinterpret_cast<deducectx::CResolveResult*>(result_obj);
  // A second call on the same result returns the stored set and uses neither the term nor the
  // context.
  if (result->typing_replaced != Py_None) return Py_NewRef(result->typing_replaced);
  if (term == Py_None) {
    Ref replaced(ReplacedCopy(self, result->resolved, ctx_arg));
    if (!replaced || extkit::UntrackFrozenIfInert(replaced.get()) < 0) return nullptr;
    extkit::SetField(result->typing_replaced, replaced.get());
    extkit::TrackIfLeads(result_obj, replaced.get());
    return replaced.release();
  }
  if (!CheckTerm(term)) return nullptr;
  // This is the caller's context, or a new one when None was passed. Which of the two it is
  // decides below whether this method also has to call Done on it.
  Ref own(ContextOrNew(self, ctx_arg));
  if (!own) return nullptr;
  CInferContext* ctx = AsContext(own.get());
  if (!ctx) return nullptr;
  deducectx::SubContextArgs shared;
  shared.n = 1;
  shared.isolated = 0;
  Ref sub_obj(Obj(ctx->vtab->SubContext(ctx, &shared)));
  if (!sub_obj) return nullptr;
  // A sub-context of a context is one.
  auto* sub = reinterpret_cast<CInferContext*>(sub_obj.get());
  Ref replaced;
  // A value of -2 means that the update was not reached. Every step that fails before it leaves
  // this value, so a single test for a negative number covers them.
  int stored = -2;
  if (sub->vtab->SetWholeExpr(sub, term, 0) == 0) {
    replaced.reset(ReplacedCopy(self, result->resolved, sub_obj.get()));
    if (replaced && extkit::UntrackFrozenIfInert(replaced.get()) < 0) replaced.reset();
    if (replaced) {
      // If the cache field holds another kind of object, AsCache gives null, `stored` stays at -2
      // and the error is reported through the common path.
      deducectx::CContextAwareCache* cache = AsCache(self->_fResolvedCache, "UpdateCachedResult");
      if (cache) stored = CacheMethods(cache)->UpdateCachedResult(cache, term, result_obj, sub);
    }
  }
  // The sub-context is released however the steps ended; their error is the one
  // reported.
  PyObject* raised = stored < 0 ? PyErr_GetRaisedException() : nullptr;
  int released = sub->vtab->Done(sub);
  // The outer context is released just when it was created here. One passed by the caller stays
  // open, as the caller is still using it.
  if (released == 0 && ctx_arg == Py_None) released = ctx->vtab->Done(ctx);
  if (raised) {
    // An error raised by Done would hide the original one, so it is dropped and the original put
    // back. PyErr_SetRaisedException takes over the reference.
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return nullptr;
  }
  if (released < 0) return nullptr;
  // With a 0 from the cache the caller still gets the replaced set, but the result does not
  // remember it, so a later call computes it again.
  if (stored) {
    extkit::SetField(result->typing_replaced, replaced.get());
    extkit::TrackIfLeads(result_obj, replaced.get());
  }
  return replaced.release();
}

// ---------------------------------------------------------------------------
// Hints.

PyObject* Impl_ResolveHint(Impl* self, PyObject* term, PyObject* ctx) {
  if (!CheckTerm(term)) return nullptr;
  Ref hint = Ref::borrow(term);
  // A term that is not flagged as a hint is rebuilt with the same scope and name and the flag set;
  // a flagged one is used as it is. The set returned is the shared one of the result and must be
  // copied before a change.
  if (!TermOf(term)->type_hint) {
    hint.reset(TermIn(TermOf(term)->scope, TermOf(term)->name, true));
    if (!hint) return nullptr;
  }
  return ResolvedSetOf(self, hint.get(), ctx);
}

namespace {

// A subscripted Type: the classes of the first subscript's instances, the None
// literal as it is.
PyObject* TypeOfSubscript(Impl* self, PyObject* subscripts, PyObject* scope, PyObject* ctx) {
  // Example: for Type[int] the first subscript resolves as a hint to an int instance, and the
  // answer is the class int. Further subscripts are not resolved, because the count is limited to
  // 1.
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "_ResolveEachSubscript");
  if (!t) return nullptr;
  deducetyping::MaxCountArgs first;
  first.n = 1;
  first.max_count = 1;
  Ref each(TableOf(t)->_ResolveEachSubscript(t, subscripts, scope, 1, ctx, &first));
  if (!each) return nullptr;
  if (!PyList_Check(each.get())) {
    extkit::RaiseExpected("list", each.get());
    return nullptr;
  }
  // No subscript resolved, so the shared empty result is returned with a reference taken for the
  // caller.
  if (PyList_GET_SIZE(each.get()) == 0) return Py_NewRef(EmptyResolveResult());
  Ref classes(PySet_New(nullptr));
  if (!classes) return nullptr;
  Ref it(PyObject_GetIter(PyList_GET_ITEM(each.get(), 0)));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!CheckSingle(item.get())) return nullptr;
    Single* s = SingleOf(item.get());
    const int none = IsNoneLiteral(s);
    if (none < 0) return nullptr;
    // The None literal is kept before the instance test, which would otherwise turn it into the
    // record of a class.
    if (none) {
      if (PySet_Add(classes.get(), item.get()) < 0) return nullptr;
      continue;
    }
    const int inst = s->vtab->IsInstance(s, nullptr);
    if (inst < 0) return nullptr;
    // Records that are neither instances nor the None literal have no class to give and are left
    // out.
    if (!inst) continue;
    Ref cls_name(s->vtab->GetClassNameOfInstance(s));
    if (!cls_name) return nullptr;
    symrec::CreateSingleResolvedForClassArgs named;
    named.n = 1;
    named.arg1 = cls_name.get();
    // The class record is made at the instance's own location, so a class defined in another
    // module is still found there.
    Ref cls(gSymrecFunctions.CreateSingleResolvedForClass(s->loc, &named));
    if (!cls || PySet_Add(classes.get(), cls.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return ResultOf(classes.get());
}

// The hint meaning of the plain records `plain`, as a new result.
PyObject* HintMeaning(Impl* self, PyObject* plain, PyObject* hint_term, PyObject* ctx) {
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  if (Methods(self)->_AddResolvedsForNonHintAsHint(self, out.get(), plain, hint_term, ctx) < 0) {
    return nullptr;
  }
  return ResultOf(out.get());
}

// The first "[" of `text` outside brackets and strings, -1 for none, -2 on failure.
Py_ssize_t SubscriptStart(PyObject* text) {
  // The plain character scan settles names without a bracket before the bracket-aware search is
  // tried. PyUnicode_FindChar uses the same -1 and -2 as this method, so its answer is passed on.
  const Py_ssize_t has = PyUnicode_FindChar(text, '[', 0, PyUnicode_GET_LENGTH(text), 1);
  if (has < 0) return has;
  const Py_ssize_t at = gSymrecFunctions.NonNestedFind(text, N::Get<"[">(), nullptr);
  // A -2 without an exception is turned into -1, so the caller may treat -2 as a failure without
  // asking again. Example: "List[int]" gives 4.
  return at == -2 && !PyErr_Occurred() ? -1 : at;
}

// A subscripted special form's result, or None to go on with the plain resolution
// (`plain` then holds the form's records when it gave some).
PyObject* SpecialFormHint(Impl* self, PyObject* hint_term, Py_ssize_t at, PyObject* ctx,
                          Ref* plain) {
  symrec::CFullyScopedName* fs = TermOf(hint_term);
  // Example: with "Type[int]" and `at` 4 the base is "Type" and the subscripts are "[int]",
  // brackets included.
  Ref base_text(PyUnicode_Substring(fs->name, 0, at));
  if (!base_text) return nullptr;
  Ref base(TermIn(fs->scope, base_text.get(), false));
  if (!base) return nullptr;
  // The base is asked for as a plain term. None means it is no special form, and the caller then
  // resolves the whole text in the ordinary way.
  Ref form(PyObject_CallMethodObjArgs(self->base._fTypingGenericSupport,
                                      N::Get<"GetSpecialFormCanonicalName">(), base.get(),
                                      ctx, nullptr));
  if (!form) return nullptr;
  if (form.get() == Py_None) Py_RETURN_NONE;
  Ref subscripts(PyUnicode_Substring(fs->name, at, PyUnicode_GET_LENGTH(fs->name)));
  if (!subscripts) return nullptr;
  const int is_type = PyObject_RichCompareBool(form.get(), N::Get<"Type">(), Py_EQ);
  if (is_type < 0) return nullptr;
  // Type is handled apart because its answer is finished: the classes must not be read as hints
  // again, which would turn them back into instances. The other forms give plain records, which
  // the caller passes through HintMeaning.
  if (is_type) return TypeOfSubscript(self, subscripts.get(), fs->scope, ctx);
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "_ResolveGetItemForSpecialForm");
  if (!t) return nullptr;
  plain->reset(TableOf(t)->_ResolveGetItemForSpecialForm(t, form.get(), subscripts.get(),
                                                        fs->scope, ctx));
  if (!*plain) return nullptr;
  // A None is replaced by an empty Ref, since the caller tests `plain` for emptiness to decide
  // whether it must still resolve the text.
  if (plain->get() == Py_None) plain->reset();
  Py_RETURN_NONE;
}

}  // namespace

// Four cases are tried in turn: the text "None", a union, a subscripted special form, and ordinary
// resolution. The last two produce plain records, which are then read as hints; the first two
// return finished results.
PyObject* Impl_ResolveHintImpl(Impl* self, PyObject* hint_term, PyObject* ctx) {
  if (!CheckTerm(hint_term)) return nullptr;
  symrec::CFullyScopedName* fs = TermOf(hint_term);
  if (!PyUnicode_Check(fs->name)) {
    extkit::RaiseExpected("str", fs->name);
    return nullptr;
  }
  if (EqualsText(fs->name, "None")) {
    if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
      extkit::RaiseNoneAttribute("FetchSingleResolveds");
      return nullptr;
    }
    placememo::CPlaceMemo* memo = LocCache(self);
    // The memo's record for None is read after this call has had the chance to fill it. If the
    // field is still None, the hint resolves to the shared empty result.
    if (placememo::MethodsOf(memo)->FetchSingleResolveds(memo) < 0) return nullptr;
    PyObject* none = memo->fNoneInstanceSingle;
    if (none == Py_None) return Py_NewRef(EmptyResolveResult());
    Ref one(PyFrozenSet_New(nullptr));
    if (!one || PySet_Add(one.get(), none) < 0) return nullptr;
    return Obj(deducectx::gShared.ResolveResult(one.get(), Py_None));
  }
  ResolveOptionalArgs optional;
  optional.n = 1;
  // Optional is not treated as a union by default, so this path has to ask for it.
  optional.resolve_optional = 1;
  Ref as_union(Methods(self)->_ResolvePossibleUnionTypeHint(self, hint_term, 1, ctx, &optional));
  if (!as_union) return nullptr;
  // A result other than None is complete: its members have already been resolved as hints.
  if (as_union.get() != Py_None) return as_union.release();
  const Py_ssize_t at = SubscriptStart(fs->name);
  if (at == -2) return nullptr;
  Ref plain;
  if (at >= 0) {
    Ref special(SpecialFormHint(self, hint_term, at, ctx, &plain));
    if (!special) return nullptr;
    if (special.get() != Py_None) return special.release();
  }
  if (!plain) {
    // The hint flag is cleared, because the next step needs what the expression itself resolves
    // to, such as the class for a class name, before reading that as a hint.
    Ref plain_term(Obj(fs->vtab->ReplaceTypeHint(fs, 0)));
    if (!plain_term) return nullptr;
    Ref resolved(ResolvedSetOf(self, plain_term.get(), ctx));
    if (!resolved) return nullptr;
    plain.reset(PySet_New(resolved.get()));
    if (!plain) return nullptr;
  }
  // The original hint term goes along so that Self and type variables can be looked up in its
  // scope.
  return HintMeaning(self, plain.get(), hint_term, ctx);
}

// Both spellings end in one list of member texts: "int | str" is split at the bars, "Union[int,
// str]" at its subscripts. None means that the text is no union. Example: "Optional[int]" with the
// option set gives the members "int" and "None".
PyObject* Impl_ResolvePossibleUnionTypeHint(Impl* self, PyObject* term, int as_type_hint,
                                            PyObject* ctx, const ResolveOptionalArgs* opt) {
  if (!CheckTerm(term)) return nullptr;
  symrec::CFullyScopedName* fs = TermOf(term);
  if (!PyUnicode_Check(fs->name)) {
    extkit::RaiseExpected("str", fs->name);
    return nullptr;
  }
  const int resolve_optional = extkit::OptGiven(opt, 0) ? opt->resolve_optional : 0;
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "SplitPossibleVbarUnion");
  if (!t) return nullptr;
  Ref members(TableOf(t)->SplitPossibleVbarUnion(t, fs->name, nullptr));
  if (!members) return nullptr;
  if (members.get() == Py_None) {
    // The index is where the subscript begins, so the text before it is the base. "Union[int,
    // str]" gives 5 and the base "Union". A text without a subscript cannot be a union here and
    // gives None.
    const Py_ssize_t at = gSymrecFunctions.FindEndSubscript(fs->name);
    if (at == -2 && PyErr_Occurred()) return nullptr;
    if (at < 0) Py_RETURN_NONE;
    Ref base_text(PyUnicode_Substring(fs->name, 0, at));
    if (!base_text) return nullptr;
    Ref base(TermIn(fs->scope, base_text.get(), false));
    if (!base) return nullptr;
    // The base is resolved and not compared as text, so a form imported under another name is
    // recognised as well.
    Ref base_resolved(ResolvedSetOf(self, base.get(), ctx));
    if (!base_resolved) return nullptr;
    Ref form(TableOf(t)->IsSpecialFormReturnsName(t, base_resolved.get(), nullptr));
    if (!form) return nullptr;
    const int is_union = PyObject_RichCompareBool(form.get(), N::Get<"Union|0|">(), Py_EQ);
    if (is_union < 0) return nullptr;
    int is_optional = 0;
    // Without the option an Optional returns None like a text that is no union, and the caller has
    // to deal with it.
    if (!is_union && resolve_optional) {
      is_optional = PyObject_RichCompareBool(form.get(), N::Get<"Optional|0|">(), Py_EQ);
      if (is_optional < 0) return nullptr;
    }
    if (!is_union && !is_optional) Py_RETURN_NONE;
    symrec::SplitSubscriptsArgs from;
    from.n = 1;
    from.start = at;
    members.reset(gSymrecFunctions.SplitSubscripts(fs->name, &from));
    if (!members) return nullptr;
    if (!PyList_Check(members.get())) {
      extkit::RaiseExpected("list", members.get());
      return nullptr;
    }
    if (is_optional) {
      // Optional[x]: x and None; further terms are ignored.
      if (PyList_GET_SIZE(members.get()) > 1 &&
          PyList_SetSlice(members.get(), 1, PyList_GET_SIZE(members.get()), nullptr) < 0) {
        return nullptr;
      }
      // The text "None" is added as a member and resolved in the loop below like the others.
      if (PyList_Append(members.get(), N::Get<"None">()) < 0) return nullptr;
    }
  }
  if (!PyList_Check(members.get())) {
    extkit::RaiseExpected("list", members.get());
    return nullptr;
  }
  // A form with no members is reported as no union, not as an empty result.
  if (PyList_GET_SIZE(members.get()) == 0) Py_RETURN_NONE;
  Ref all(PySet_New(nullptr));
  if (!all) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref member(TermIn(fs->scope, PyList_GET_ITEM(members.get(), i), false));
    if (!member) return nullptr;
    // `as_type_hint` chooses between instances (members read as hints) and the members' plain
    // records. The records go into one set, so equal ones from different members appear once.
    Ref records(as_type_hint ? Methods(self)->ResolveHint(self, member.get(), ctx)
                             : ResolvedSetOf(self, member.get(), ctx));
    if (!records || AddEach(all.get(), records.get()) < 0) return nullptr;
  }
  return ResultOf(all.get());
}

// ---------------------------------------------------------------------------
// Type-variable bindings.

PyObject* Impl_ResolveKnownTypeVarBinding(Impl* self, PyObject* type_var_term,
                                          int type_hint_context, PyObject* ctx) {
  if (!CheckTerm(type_var_term)) return nullptr;
  Ref term(Methods(self)->_UnwrapTermAndPopPrefixes(self, type_var_term));
  if (!term) return nullptr;
  if (!CheckTerm(term.get())) return nullptr;
  PyObject* scope = ScopeField(TermOf(term.get())->scope, "IsTopLevelModule");
  if (!scope) return nullptr;
  const int top = ScopeOf(scope)->vtab->IsTopLevelModule(ScopeOf(scope));
  if (top < 0) return nullptr;
  // A module's top-level scope has no class whose type arguments could bind the variable.
  if (top) Py_RETURN_NONE;
  const int inst = ScopeOf(scope)->vtab->IsInstance(ScopeOf(scope));
  if (inst < 0) return nullptr;
  if (inst) {
    Ref cls(Obj(ScopeOf(scope)->vtab->ClassForInstance(ScopeOf(scope))));
    if (!cls) return nullptr;
    // An instance scope is exchanged for its class before the details are fetched. `scope`
    // belonged to the old term, so the code below reads the new term's fields through `fs`.
    term.reset(TermIn(cls.get(), TermOf(term.get())->name, false));
    if (!term) return nullptr;
  }
  symrec::CFullyScopedName* fs = TermOf(term.get());
  Ref details(GetDetails(self, fs->scope, ctx));
  if (!details) return nullptr;
  if (details.get() == Py_None) Py_RETURN_NONE;
  Ref uses(PyObject_CallMethodObjArgs(details.get(), N::Get<"UsesTypeVar">(), fs->name, fs->loc,
                                      nullptr));
  if (!uses) return nullptr;
  const int used = PyObject_IsTrue(uses.get());
  if (used < 0) return nullptr;
  if (!used) Py_RETURN_NONE;
  Ref bindings(PyObject_CallMethodObjArgs(details.get(), N::Get<"GetTypeVarSubstitionDict">(),
                                          fs->loc, Py_None, nullptr));
  if (!bindings) return nullptr;
  if (!PyDict_Check(bindings.get())) {
    extkit::RaiseExpected("dict", bindings.get());
    return nullptr;
  }
  PyObject* bound = nullptr;
  if (PyDict_GetItemRef(bindings.get(), fs->name, &bound) < 0) return nullptr;
  Ref value(bound);
  // The details say that the name is used, yet the dictionary has no entry for it: the variable is
  // known but not bound.
  if (!value) return Py_NewRef(*sharedlayouts::gSymrec.kEmptyFrozenSet);
  const int self_bound = PyObject_RichCompareBool(value.get(), term.get(), Py_EQ);
  if (self_bound < 0) return nullptr;
  // A variable bound to itself would resolve back to the same term, so it counts as unbound and
  // the caller goes on to its fallback.
  if (self_bound) return Py_NewRef(*sharedlayouts::gSymrec.kEmptyFrozenSet);
  if (!CheckTerm(value.get())) return nullptr;
  if (type_hint_context) return Methods(self)->ResolveHint(self, value.get(), ctx);
  return ResolvedSetOf(self, value.get(), ctx);
}

// Three sources are tried in order: the known binding, what ResolveUnboundTypeVar gives, and an
// instance of typing's Any. The next is used just when the one before yields no records.
int Impl_AddResolvedsForHintTypeVar(Impl* self, PyObject* result, PyObject* single, PyObject* term,
                                    PyObject* ctx) {
  if (!PySet_Check(result)) {
    extkit::RaiseExpected("set", result);
    return -1;
  }
  Ref bound(Methods(self)->_ResolveKnownTypeVarBinding(self, term, 1, ctx));
  if (!bound) return -1;
  if (bound.get() != Py_None) {
    const Py_ssize_t n = PyObject_Length(bound.get());
    if (n < 0) return -1;
    // The type variable's own record is skipped, so it does not become part of its own meaning.
    // Once the binding has records this is the final answer, even if the skip leaves none to add.
    if (n > 0) return AddEach(result, bound.get(), single);
  }
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "ResolveUnboundTypeVar");
  if (!t) return -1;
  Ref unbound(TableOf(t)->ResolveUnboundTypeVar(t, term, single, ctx));
  if (!unbound) return -1;
  const Py_ssize_t n = PyObject_Length(unbound.get());
  if (n < 0) return -1;
  if (n > 0) {
    // The records are read without a hint term, so a type variable among them adds nothing and is
    // not followed further.
    return Methods(self)->_AddResolvedsForNonHintAsHint(self, result, unbound.get(), Py_None, ctx);
  }
  return AddTypingAny(self, result, true);
}

// ---------------------------------------------------------------------------
// Plain records read as hints.

namespace {

// Adds every record of `records` when it is a set (None adds nothing).
int AddIfSome(PyObject* out, PyObject* records) {
  // A null here is the failed call of the caller, passed on as -1. This lets callers hand over a
  // fresh result without testing it first.
  if (!records) return -1;
  if (records == Py_None) return 0;
  return AddEach(out, records);
}

// A Self form: the hint meaning of the Self value of the hint term's scope.
int AddSelfValue(Impl* self, PyObject* result, PyObject* hint_term, PyObject* ctx) {
  // Met without a hint term (a member of a union, a type variable's value), Self
  // means nothing here.
  if (hint_term == Py_None) return 0;
  Ref details(GetDetails(self, TermOf(hint_term)->scope, ctx));
  if (!details) return -1;
  // A scope whose details carry no Self variable adds nothing, and the Self form still counts as
  // handled.
  if (!deduceddetails::gShared.with_self_var.IsInstance(details.get())) return 0;
  Ref value(PyObject_CallMethodObjArgs(details.get(), N::Get<"GetSelfTypeVarValue">(), nullptr));
  if (!value) return -1;
  if (value.get() == Py_None) return 0;
  Ref records(Methods(self)->ResolveHint(self, value.get(), ctx));
  return AddIfSome(result, records.get());
}

// A Union or Optional form: its members read as hints, unless the same form is
// already being read on this path.
int AddUnionMembers(Impl* self, PyObject* result, PyObject* item, PyObject* ctx) {
  // Example: for a union U of int and U itself, the outer pass adds the int instance, and the
  // inner U is found in the set and returns at once.
  const int busy = PySet_Contains(gHints.unions_expanding, item);
  if (busy != 0) return busy < 0 ? -1 : 0;
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "ExpandSpecialForm");
  if (!t) return -1;
  Ref members(TableOf(t)->ExpandSpecialForm(t, item, ctx));
  if (!members) return -1;
  if (members.get() == Py_None) return 0;
  // The form is entered after its expansion has succeeded, so the early returns above leave no
  // entry behind.
  if (PySet_Add(gHints.unions_expanding, item) < 0) return -1;
  const int added =
      Methods(self)->_AddResolvedsForNonHintAsHint(self, result, members.get(), Py_None, ctx);
  PyObject* raised = added < 0 ? PyErr_GetRaisedException() : nullptr;
  // The entry is removed on failure too. The set outlives the call, so a leftover entry would make
  // later readings of the same form yield nothing. The pending exception is set aside during the
  // removal and put back after it.
  const int removed = PySet_Discard(gHints.unions_expanding, item);
  if (raised) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return -1;
  }
  return removed < 0 ? -1 : 0;
}

// A ClassVar or Final form: its one subscript as a hint.
int AddClassVarSubscript(Impl* self, PyObject* result, Single* s, PyObject* form, PyObject* ctx) {
  Ref parts(gSymrecFunctions.SplitScopeNameFromSuffixes(form));
  if (!parts) return -1;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) < 3) {
    extkit::RaiseExpected("tuple", parts.get());
    return -1;
  }
  PyObject* subscripts = PyTuple_GET_ITEM(parts.get(), 2);
  // A bare form has None as its third part and adds nothing, but AddSpecialForm still reports it
  // as decided.
  if (subscripts == Py_None) return 0;
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "_ResolveEachSubscript");
  if (!t) return -1;
  deducetyping::MaxCountArgs first;
  first.n = 1;
  first.max_count = 1;
  Ref each(TableOf(t)->_ResolveEachSubscript(t, subscripts, s->scope, 1, ctx, &first));
  if (!each) return -1;
  if (!PyList_Check(each.get())) {
    extkit::RaiseExpected("list", each.get());
    return -1;
  }
  if (PyList_GET_SIZE(each.get()) != 1) return 0;
  // The subscript was resolved as a hint already (the 1 in the call above), so its records are
  // added as they are.
  return AddEach(result, PyList_GET_ITEM(each.get(), 0));
}

// A special form's hint meaning: 1 when the form decided, 0 to go on as for any
// other record.
int AddSpecialForm(Impl* self, PyObject* result, PyObject* item, PyObject* form,
                   PyObject* hint_term, PyObject* ctx) {
  Single* s = SingleOf(item);
  int match = ClassNameIs(s, N::Get<"Type">());
  if (match < 0) return -1;
  if (match) {
    Typing* t = TypingOf(self->_fTypingSupportImpl, "ExpandSpecialForm");
    if (!t) return -1;
    // The expanded records go straight into the result. Sent through the plain path, a class among
    // them would become an instance, although Type[x] means the class.
    Ref classes(TableOf(t)->ExpandSpecialForm(t, item, ctx));
    return AddIfSome(result, classes.get()) < 0 ? -1 : 1;
  }
  match = ClassNameIs(s, N::Get<"Self">());
  if (match < 0) return -1;
  if (match) return AddSelfValue(self, result, hint_term, ctx) < 0 ? -1 : 1;
  match = ClassNameIs(s, gHints.union_or_optional);
  if (match < 0) return -1;
  if (match) return AddUnionMembers(self, result, item, ctx) < 0 ? -1 : 1;
  match = ClassNameIs(s, N::Get<"ClassVar">());
  if (match < 0) return -1;
  // Final qualifies like ClassVar: Final[x] means x, and a bare Final names no type
  // (the assigned value gives it).
  if (!match) match = ClassNameIs(s, N::Get<"Final">());
  if (match < 0) return -1;
  if (match) return AddClassVarSubscript(self, result, s, form, ctx) < 0 ? -1 : 1;
  // Other forms fall back to the treatment of ordinary records, where a class record becomes an
  // instance.
  return 0;
}

// The hint meaning of one record that is no special form (or one no form test took).
int AddPlainAsHint(Impl* self, PyObject* result, PyObject* item, PyObject* hint_term,
                   PyObject* ctx) {
  // A class gives its instance, the None literal itself, a type variable its binding, and a
  // generic alias an instance of its alias scope. Records of other kinds, such as functions and
  // modules, say nothing as a hint and add nothing.
  Single* s = SingleOf(item);
  const int cls = s->vtab->IsClass(s, nullptr);
  if (cls < 0) return -1;
  if (cls) {
    Ref defined(s->vtab->GetDefinedScopeName(s));
    if (!defined) return -1;
    Ref inst(InstanceRecord(s->loc, defined.get()));
    return inst ? PySet_Add(result, inst.get()) : -1;
  }
  const int none = IsNoneLiteral(s);
  if (none < 0) return -1;
  // The None literal is its own hint meaning: the annotation None stands for the value None.
  if (none) return PySet_Add(result, item);
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "IsTypeVar");
  if (!t) return -1;
  const int type_var = TableOf(t)->IsTypeVar(t, item, ctx, nullptr);
  if (type_var < 0) return -1;
  if (type_var) {
    // Met without a hint term, a type variable has no binding to follow: nothing.
    if (hint_term == Py_None) return 0;
    return Methods(self)->_AddResolvedsForHintTypeVar(self, result, item, hint_term, ctx);
  }
  if (s->kind != *sharedlayouts::gSymrec.kGenericTypeAliasKind) return 0;
  Ref alias_scope, value;
  if (UnpackAlias(s, &alias_scope, &value) < 0) return -1;
  if (!alias_scope) return 0;
  // The alias is not expanded here. An instance of its alias scope is added in its place, the form
  // that ReplaceAliasInstance handles in the replacement pass.
  Ref inst(gSymrecFunctions.CreateSingleResolvedForInstance(alias_scope.get(), nullptr));
  return inst ? PySet_Add(result, inst.get()) : -1;
}

}  // namespace

// Adds to `result` and keeps what is there, so several calls can collect into one set.
// `non_hint_resolved` must be a different object, because it is iterated while `result` grows.
// `hint_term` may be None, in which case Self and type variables add nothing.
int Impl_AddResolvedsForNonHintAsHint(Impl* self, PyObject* result, PyObject* non_hint_resolved,
                                      PyObject* hint_term, PyObject* ctx) {
  if (!PySet_Check(result)) {
    extkit::RaiseExpected("set", result);
    return -1;
  }
  if (hint_term != Py_None && !CheckTerm(hint_term)) return -1;
  Ref it(PyObject_GetIter(non_hint_resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!CheckSingle(item.get())) return -1;
    Typing* t = TypingOf(self->base._fTypingGenericSupport, "IsSpecialFormReturnsName");
    if (!t) return -1;
    Ref form(TableOf(t)->IsSpecialFormReturnsName(t, item.get(), nullptr));
    if (!form) return -1;
    if (form.get() != Py_None) {
      const int decided = AddSpecialForm(self, result, item.get(), form.get(), hint_term, ctx);
      if (decided < 0) return -1;
      // A decided form must not reach the plain path as well, or a form recorded as a class would
      // add an instance of itself beside its meaning.
      if (decided) continue;
    }
    if (AddPlainAsHint(self, result, item.get(), hint_term, ctx) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int Impl_AddResolvedsForTypeHint(Impl* self, PyObject* resolved, PyObject* single, PyObject* ctx) {
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return -1;
  }
  if (!CheckSingle(single)) return -1;
  Single* s = SingleOf(single);
  // Callers pass type-hint records only; with the checks off a record without hint
  // text adds nothing.
  const int hint = s->vtab->IsTypeHint(s);
  if (hint < 0 || !extkit::DebugCheck(hint == 1)) return -1;
  Ref text(HintText(s));
  if (!text) return -1;
  if (text.get() == Py_None) return 0;
  // The term is made without the hint flag; ResolveHint rebuilds it with the flag before
  // resolving.
  Ref term(TermIn(s->scope, text.get(), false));
  if (!term) return -1;
  Ref records(Methods(self)->ResolveHint(self, term.get(), ctx));
  return records ? AddEach(resolved, records.get()) : -1;
}

// Class details are returned when the term resolves to exactly one record and that is a class but
// no special form. In the other cases, including no record or several, the name is tried as a type
// alias.
PyObject* Impl_GetDetailsForSubscriptableHintTerm(Impl* self, PyObject* term, PyObject* ctx) {
  if (!CheckTerm(term)) return nullptr;
  PyObject* name = TermOf(term)->name;
  // Callers pass a term with a name; with the checks off an empty one is resolved as
  // it is.
  if (!extkit::DebugCheck(PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0)) return nullptr;
  Ref resolved(ResolvedSetOf(self, term, ctx));
  if (!resolved) return nullptr;
  const Py_ssize_t n = PyObject_Length(resolved.get());
  if (n < 0) return nullptr;
  if (n == 1) {
    Ref it(PyObject_GetIter(resolved.get()));
    if (!it) return nullptr;
    Ref only(PyIter_Next(it.get()));
    if (!only) return nullptr;
    if (!CheckSingle(only.get())) return nullptr;
    const int cls = SingleOf(only.get())->vtab->IsClass(SingleOf(only.get()), nullptr);
    if (cls < 0) return nullptr;
    if (cls) {
      Typing* t = TypingOf(self->_fTypingSupportImpl, "IsSpecialForm");
      if (!t) return nullptr;
      const int special = TableOf(t)->IsSpecialForm(t, only.get(), nullptr);
      if (special < 0) return nullptr;
      // A special form such as List is a class record too, but its details are not those of the
      // term, so it goes on to the alias lookup.
      if (!special) return GetDetails(self, only.get(), ctx);
    }
  }
  return PyObject_CallMethodObjArgs(self->base._fDetailsStore,
                                    N::Get<"GetTypeAliasDetailsForName">(), term, ctx, nullptr);
}

// ---------------------------------------------------------------------------
// Hint text for records, prefixes inside hint records, and what a call runs.

namespace {

// The UTF-8 bytes of a text.
PyObject* Utf8Of(PyObject* text) {
  if (PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);
  extkit::RaiseExpected("str", text);
  return nullptr;
}

// `a` + `b` + `c` as bytes (each bytes, `c` possibly null).
PyObject* Joined(PyObject* a, PyObject* b, PyObject* c = nullptr) {
  Ref out(PyBytes_FromObject(a));
  if (!out) return nullptr;
  for (PyObject* piece : {b, c}) {
    if (!piece) continue;
    // PyBytes_Concat takes over the reference it is given and sets the pointer to null on failure.
    // The Ref therefore lets go before the call and takes the pointer back after it.
    PyObject* grown = out.release();
    PyBytes_Concat(&grown, piece);
    out.reset(grown);
    if (!out) return nullptr;
  }
  return out.release();
}

// "(" + the leaf with the location and scope prefixes + ")".
PyObject* PrefixedLeaf(PyObject* leaf, PyObject* loc, PyObject* parent) {
  // The parentheses keep the prefixes and the leaf together as one unit inside a longer hint.
  // PopPrefixesFromWithinTypeHint peels them off again.
  Ref prefixed(gSymrecFunctions.PrefixWithLocationAndScope(leaf, loc, parent));
  if (!prefixed) return nullptr;
  Ref open(PyBytes_FromString("(")), close(PyBytes_FromString(")"));
  if (!open || !close) return nullptr;
  return Joined(open.get(), prefixed.get(), close.get());
}

// The hint of an instance record read in `scope`: its class's leaf, bare when that
// name denotes the class there, else with the prefixes that place it.
PyObject* InstanceHint(Impl* self, Single* s, symrec::CScope* scope, PyObject* ctx) {
  Ref cls_name(s->vtab->GetClassNameOfInstance(s));
  if (!cls_name) return nullptr;
  Ref pair(gSymrecFunctions.ParentAndLeafScopeNames(cls_name.get()));
  if (!pair) return nullptr;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    extkit::RaiseExpected("tuple", pair.get());
    return nullptr;
  }
  PyObject* parent = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* leaf = PyTuple_GET_ITEM(pair.get(), 1);
  Ref leaf_bytes(Utf8Of(leaf));
  if (!leaf_bytes) return nullptr;
  const int same_loc = PyObject_RichCompareBool(s->loc, scope->loc, Py_EQ);
  if (same_loc < 0) return nullptr;
  // Same file: in the same parent scope the bare leaf is enough; in another scope just the scope
  // prefix is needed, so the location is passed as None.
  if (same_loc) {
    const int same_scope = PyObject_RichCompareBool(parent, scope->name, Py_EQ);
    if (same_scope < 0) return nullptr;
    if (same_scope) return leaf_bytes.release();
    return PrefixedLeaf(leaf_bytes.get(), Py_None, parent);
  }
  const int none = gSymrecFunctions.ScopeNameMatches(leaf, N::Get<"None">());
  if (none == -2) return nullptr;
  if (none) return leaf_bytes.release();
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
    extkit::RaiseNoneAttribute("IsBuiltinLoc");
    return nullptr;
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  const int builtin_loc = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, s->loc);
  if (builtin_loc < 0) return nullptr;
  // An empty parent means a top-level builtin. It may be written bare just when the name still
  // means the builtin in the reading scope. Example: "str" stays bare unless that scope defines
  // its own str, in which case the prefixed form is used.
  if (builtin_loc && PyUnicode_Check(parent) && PyUnicode_GET_LENGTH(parent) == 0) {
    Ref term(TermIn(Obj(scope), leaf, false));
    if (!term) return nullptr;
    const int builtin = Methods(self)->base.IsNameBuiltin(&self->base, term.get(), ctx);
    if (builtin == -2) return nullptr;
    if (builtin) return leaf_bytes.release();
  }
  return PrefixedLeaf(leaf_bytes.get(), s->loc, parent);
}

// The hint of one record, or None for a record that has none (a class, a def, a
// module).
PyObject* RecordHint(Impl* self, PyObject* item, symrec::CScope* scope, PyObject* ctx) {
  if (!CheckSingle(item)) return nullptr;
  Typing* t = TypingOf(self->base._fTypingGenericSupport, "_GetLiteralHintForSingle");
  if (!t) return nullptr;
  Ref literal(TableOf(t)->_GetLiteralHintForSingle(t, item, ctx));
  if (!literal) return nullptr;
  // Literals are tried before the instance test, because a literal can count as an instance and
  // would then lose its value in the hint.
  if (literal.get() != Py_None) {
    Ref text(Utf8Of(literal.get()));
    return text ? Joined(*sharedlayouts::gSymrec.kTypingModuleSymbolDot, text.get()) : nullptr;
  }
  Single* s = SingleOf(item);
  const int inst = s->vtab->IsInstance(s, nullptr);
  if (inst < 0) return nullptr;
  if (!inst) Py_RETURN_NONE;
  return InstanceHint(self, s, scope, ctx);
}

// "()." + "Any", as new bytes.
PyObject* AnyHint() { return PyBytes_FromObject(*sharedlayouts::gSymrec.kTypingModuleSymbolDotAny); }

}  // namespace

// Hints are collected as bytes in a set, so equal ones merge. None gives the Any text, one is
// returned as it stands, and several are joined. Example: an int and a str instance give the
// typing prefix followed by "Union[int, str]".
PyObject* Impl_TypeHintForResolved(CDeduceEngine* engine, PyObject* resolved, PyObject* scope,
                                   PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (!ScopeField(scope, "loc")) return nullptr;
  Ref hints(PySet_New(nullptr));
  if (!hints) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref hint(RecordHint(self, item.get(), ScopeOf(scope), ctx));
    if (!hint) return nullptr;
    // A record without a hint is passed over and does not widen the answer: a function beside an
    // int instance still gives "int".
    if (hint.get() != Py_None && PySet_Add(hints.get(), hint.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  const Py_ssize_t n = PySet_GET_SIZE(hints.get());
  if (n == 0) return AnyHint();
  Ref sorted(PySequence_List(hints.get()));
  // A set has no fixed order, so the hints are sorted to make the same records give the same text
  // each time.
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  if (n == 1) return Py_NewRef(PyList_GET_ITEM(sorted.get(), 0));
  Ref sep(PyBytes_FromString(", "));
  if (!sep) return nullptr;
  Ref members(PyBytes_Join(sep.get(), sorted.get()));
  if (!members) return nullptr;
  Ref open(PyBytes_FromString("Union[")), close(PyBytes_FromString("]"));
  if (!open || !close) return nullptr;
  Ref tail(Joined(open.get(), members.get(), close.get()));
  return tail ? Joined(*sharedlayouts::gSymrec.kTypingModuleSymbolDot, tail.get()) : nullptr;
}

// A hint record whose text is a parenthesised prefixed name is rebuilt so that the prefixes are
// taken into the record's scope and the text keeps just the rest. Records of other kinds, and
// hints that do not begin with a prefix, are returned unchanged.
PyObject* Impl_PopPrefixesFromWithinTypeHint(CDeduceEngine* engine, PyObject* single,
                                             PyObject*) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (!CheckSingle(single)) return nullptr;
  Single* s = SingleOf(single);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (s->kind != *v.kTypeHintKind && s->kind != *v.kInferredTypeHintKind) {
    return Py_NewRef(single);
  }
  if (!PyBytes_Check(s->ibytes)) {
    extkit::RaiseExpected("bytes", s->ibytes);
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(s->ibytes);
  // `start` and `end` bound the part still under inspection: past the kind prefix at the left,
  // before the closing parentheses already peeled at the right.
  Py_ssize_t start = *v.kPrefixLen;
  Py_ssize_t end = PyBytes_GET_SIZE(s->ibytes);
  Ref close(PyBytes_FromString(")"));
  if (!close) return nullptr;
  // Peel parentheses that enclose the whole rest, down to a leading prefix.
  for (;;) {
    // A hint without text after its kind has no prefix to move.
    if (start >= end) return Py_NewRef(single);
    if (p[start] == ':') break;
    if (p[start] != '(') return Py_NewRef(single);
    ++start;
    symrec::NonNestedFindBytesArgs range;
    range.n = 2;
    range.start = start;
    range.end = end;
    const Py_ssize_t at = gSymrecFunctions.NonNestedFindBytes(s->ibytes, close.get(), &range);
    if (at == -2) return nullptr;
    // The matching parenthesis must be the last character. In a text like "(a)[b]" the first group
    // ends early, so the parentheses do not enclose the whole and the record is returned as it is.
    if (at != end - 1) return Py_NewRef(single);
    end = at;
  }
  Ref inner_bytes(PyBytes_FromStringAndSize(p + start, end - start));
  if (!inner_bytes) return nullptr;
  SingleResolvedInfoExArgs popped;
  popped.n = 1;
  popped.condition = s->conditional;
  // Building a record from the inner text moves its leading prefixes into the scope and leaves the
  // bare rest in `ibytes`; the two are recombined below. The condition is carried along so that it
  // is not lost.
  Ref inner(Methods(self)->_SingleResolvedInfo(self, inner_bytes.get(), s->scope, &popped));
  if (!inner) return nullptr;
  if (!CheckSingle(inner.get())) return nullptr;
  Single* in = SingleOf(inner.get());
  Ref hint(Joined(*v.kTypeHintPrefix, in->ibytes));
  if (!hint) return nullptr;
  SingleResolvedInfoExArgs kept;
  kept.n = 2;
  kept.condition = in->conditional;
  // The new bytes start with the type-hint prefix, which must stay in place, so the popping of
  // leading prefixes is switched off for this second record.
  kept.pop_leading = 0;
  return Methods(self)->_SingleResolvedInfo(self, hint.get(), in->scope, &kept);
}

namespace {

// Maps the def of each overload of `def_record` to `reached_through`, in group and
// overload order.
int AddOverloads(Impl* self, PyObject* out, PyObject* def_record, PyObject* reached_through,
                 PyObject* ctx) {
  // FindOverloadGroups takes a collection of records, so the single def is wrapped in a set of
  // one.
  Ref one(PyFrozenSet_New(nullptr));
  if (!one || PySet_Add(one.get(), def_record) < 0) return -1;
  Ref groups(PyObject_CallMethodObjArgs(self->base._fCallableSupport,
                                        N::Get<"FindOverloadGroups">(), one.get(), ctx, nullptr));
  if (!groups) return -1;
  Ref group_it(PyObject_GetIter(groups.get()));
  if (!group_it) return -1;
  while (Ref group{PyIter_Next(group_it.get())}) {
    Ref overloads(PyObject_GetAttr(group.get(), N::Get<"overload_list">()));
    if (!overloads) return -1;
    Ref it(PyObject_GetIter(overloads.get()));
    if (!it) return -1;
    while (Ref overload{PyIter_Next(it.get())}) {
      Ref def(PyObject_GetAttr(overload.get(), N::Get<"def_single">()));
      // A def that is already in the dictionary keeps its position and gets the new value.
      if (!def || PyDict_SetItem(out, def.get(), reached_through) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Whether a constructor record is object's own, which a class call reaches last.
int IsObjectConstructor(placememo::CPlaceMemo* memo, Single* s) {
  const int builtin = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, s->loc);
  if (builtin <= 0) return builtin;
  if (!PyUnicode_Check(s->scope_name)) return 0;
  // Direction -1 asks for a match at the start, so the scope name has to begin with "object|".
  // Together with the builtin test above, this keeps a user's own class of that name from being
  // taken for the builtin one.
  const Py_ssize_t at = PyUnicode_Tailmatch(s->scope_name, N::Get<"object|">(), 0,
                                            PY_SSIZE_T_MAX, -1);
  return at < 0 ? -1 : static_cast<int>(at);
}

// The constructors a call of the class record `cls` runs, ".__init__" first.
int AddConstructors(Impl* self, PyObject* out, Single* cls, bool include_base_object,
                    PyObject* ctx) {
  Ref defined(cls->vtab->GetDefinedScopeName(cls));
  if (!defined) return -1;
  // The constructors are looked up on the name of an instance of the class, with the method name
  // as a trailer.
  Ref inst(gSymrecFunctions.GetInstanceNameForClass(defined.get()));
  if (!inst) return -1;
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
    extkit::RaiseNoneAttribute("IsBuiltinLoc");
    return -1;
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  for (PyObject* name : {N::Get<".__init__">(), N::Get<".__new__">()}) {
    Ref term(FullyScoped(cls->loc, inst.get(), name));
    if (!term) return -1;
    Ref found(ResolvedSetOf(self, term.get(), ctx));
    if (!found) return -1;
    Ref it(PyObject_GetIter(found.get()));
    if (!it) return -1;
    while (Ref item{PyIter_Next(it.get())}) {
      if (!CheckSingle(item.get())) return -1;
      Single* s = SingleOf(item.get());
      const int is_def = s->vtab->IsDef(s);
      if (is_def < 0) return -1;
      // A constructor name that resolves to something other than a def has no body to report and
      // is skipped.
      if (!is_def) continue;
      if (!include_base_object) {
        const int base_object = IsObjectConstructor(memo, s);
        if (base_object < 0) return -1;
        // Without the option, a class that reaches just object's constructors adds no entry.
        if (base_object) continue;
      }
      if (AddOverloads(self, out, item.get(), Obj(cls), ctx) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

}  // namespace

// Returns a dictionary from each def that runs to the record it was reached through. Example: a
// function f without further overloads gives {f: f}, and a class C gives its ".__init__" and
// ".__new__" defs, both mapped to C.
PyObject* Impl_GetDefsInvokedWhenCalled(Impl* self, PyObject* obj_resolved,
                                        const DefsInvokedArgs* opt) {
  const bool include_base_object = extkit::OptGiven(opt, 0) && opt->include_base_object;
  Ref ctx(ContextOrNew(self, extkit::OptGiven(opt, 1) ? opt->ctx : Py_None));
  if (!ctx) return nullptr;
  Ref out(PyDict_New());
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(obj_resolved));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!CheckSingle(item.get())) return nullptr;
    Single* s = SingleOf(item.get());
    const int is_def = s->vtab->IsDef(s);
    if (is_def < 0) return nullptr;
    if (is_def) {
      if (AddOverloads(self, out.get(), item.get(), item.get(), ctx.get()) < 0) return nullptr;
      continue;
    }
    const int is_class = s->vtab->IsClass(s, nullptr);
    if (is_class < 0) return nullptr;
    // Calling an instance (its __call__) and a metaclass are not followed.
    if (is_class && AddConstructors(self, out.get(), s, include_base_object, ctx.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// Interning comes first, because the two tuples are packed from the interned names. A failed
// allocation leaves a null field, which the last line reports for the three together.
int BindTypeHintServices() {
  HintState& h = gHints;
  if (N::Intern() < 0) return -1;
  Py_XSETREF(h.generic_or_protocol, PyTuple_Pack(2, N::Get<"Generic">(), N::Get<"Protocol">()));
  Py_XSETREF(h.union_or_optional, PyTuple_Pack(2, N::Get<"Union">(), N::Get<"Optional">()));
  Py_XSETREF(h.unions_expanding, PySet_New(nullptr));
  return h.generic_or_protocol && h.union_or_optional && h.unions_expanding ? 0 : -1;
}

}  // namespace deduceengine

// ---------------------------------------------------------------------------
// Class unions written with "|".

namespace deduceengine {

namespace {

// Whether any record of `result` is a class: 1, 0 or -1.
int HoldsClass(PyObject* result) {
  PyObject* records = ResolvedOf(result);
  if (!records) return -1;
  Ref it(PyObject_GetIter(records));
  if (!it) return -1;
  const char class_kind = *sharedlayouts::gSymrec.kClassKind;
  while (Ref r{PyIter_Next(it.get())}) {
    if (!CheckSingle(r.get())) return -1;
    // The first class settles the question, and the remaining records are not looked at.
    if (SingleOf(r.get())->kind == class_kind) return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// Turns an expression such as int | str into one class record of typing named "Union" with the
// operands as its subscripts. None means that the expression is not such a union, and the caller
// is left to treat it as an ordinary operator.
PyObject* Impl_FindResolvedForOrTypingUnionExpr(Impl* self, PyObject* op_node, PyObject* scope,
                                                PyObject* ctx) {
  if (!treeprobe::gShared.operator_expression.IsInstance(op_node)) {
    extkit::RaiseNoneAttributeOrExpected(op_node, "GetTermCount", "COperatorExpression");
    return nullptr;
  }
  auto* node = reinterpret_cast<treeprobe::CNode*>(op_node);
  const auto* ops = treeprobe::MethodsOf<treeprobe::COperatorExpression_vtab>(node);
  const Py_ssize_t terms = ops->GetTermCount(node);
  if (terms == -2) return nullptr;
  if (terms < 2) Py_RETURN_NONE;
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  bool found_class = false;
  for (Py_ssize_t i = 0; i < terms; ++i) {
    Ref op(ops->GetOperatorStr(node, i));
    if (!op) return nullptr;
    // The first term can have no operator in front, which shows as None. An operator other than
    // "|" ends the attempt for the whole expression.
    if (op.get() != Py_None && !EqualsText(op.get(), "|")) Py_RETURN_NONE;
    Ref term(ops->GetTerm(node, i));
    if (!term) return nullptr;
    Ref text(OperandText(self, term.get()));
    if (!text) return nullptr;
    if (text.get() == Py_None) continue;
    // Operands are resolved until the first class is found, and the later ones just contribute
    // their text. Example: in x | int | str, x and int are resolved and str is not.
    if (!found_class) {
      Ref expr(ExprIn(scope, text.get()));
      if (!expr) return nullptr;
      Ref result(CallResolveToResult(self, expr.get(), ctx));
      if (!result) return nullptr;
      const int cls = HoldsClass(result.get());
      if (cls < 0) return nullptr;
      found_class = cls == 1;
    }
    if (PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  // Without a class among the operands, as in a | b on two integers, the bars are an ordinary
  // operator.
  if (!found_class) Py_RETURN_NONE;
  Ref loc(MemoLoc(self, true));
  if (!loc) return nullptr;
  // Without the typing module there is no union record to make: "|" stays an operator.
  if (loc.get() == Py_None) Py_RETURN_NONE;
  Ref comma(PyUnicode_FromString(","));
  if (!comma) return nullptr;
  Ref joined(PyUnicode_Join(comma.get(), texts.get()));
  if (!joined) return nullptr;
  // Example: the operand texts "int" and "str" become "[int,str]", the bracketed form that
  // _PrefixSubscripts is given below.
  Ref subscripts(PyUnicode_FromFormat("[%U]", joined.get()));
  if (!subscripts) return nullptr;
  Typing* t = TypingOf(self->_fTypingSupportImpl, "_PrefixSubscripts");
  if (!t) return nullptr;
  Ref top(reinterpret_cast<PyObject*>(gSymrecFunctions.GlobalScope(loc.get())));
  if (!top) return nullptr;
  Ref prefixed(TableOf(t)->_PrefixSubscripts(t, subscripts.get(), top.get(), ctx, nullptr));
  if (!prefixed) return nullptr;
  Ref name(PyUnicode_FromFormat("Union%S", prefixed.get()));
  if (!name) return nullptr;
  symrec::CreateSingleResolvedForClassArgs named;
  named.n = 1;
  named.arg1 = name.get();
  Ref record(gSymrecFunctions.CreateSingleResolvedForClass(loc.get(), &named));
  if (!record) return nullptr;
  Ref records(PySet_New(nullptr));
  if (!records || PySet_Add(records.get(), record.get()) < 0) return nullptr;
  return ResultOf(records.get());
}

}  // namespace deduceengine
