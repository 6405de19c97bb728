// pysource.deduceddetails: creating the details of one scope, by what defines it: a
// type alias's or a def line's pseudo scope, the class named None, a def found with
// the kind hint, a class, or a def found through the scope's facts record.  Class
// details are registered in the details cache before they are filled, so that a
// lookup of the class made while it is filled gets the same object.  Callable
// details are built here with their per-file infos.
#include "extkit/debugchecks.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using Scope = symrec::CScope;
using Ctx = deducectx::CInferContext;

Scope* AsScope(PyObject* o) { return reinterpret_cast<Scope*>(o); }

bool CheckScope(PyObject* o, const char* attr) {
  if (symrec::gShared.scope.IsInstance(o)) return true;
  extkit::RaiseNoneAttributeOrExpected(o, attr, "CScope");
  return false;
}

// The typing support's singles of `kind` that define `scope` in all its files, primary
// first: a list, or null with an exception set.  With `among` or `searched` (no class
// abort then) and the support's own class, whose search no Python method replaces:
// the search reads `among`, the records that its search of the same scope in the same
// context found, or keeps the records its lookup finds in `*searched` (see below).
PyObject* DefiningSingles(Impl* self, PyObject* scope, char kind, PyObject* ctx,
                          bool abort_on_class, PyObject* among = nullptr,
                          PyObject** searched = nullptr) {
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "_FindAllClsOrDefSingles");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(self->_fTypingSupportImpl);
  Ref singles;
  if ((among || searched) && !extkit::MayOverride(self->_fTypingSupportImpl)) {
    singles.reset(
        TypingMethods(typing)->_FindAllClsOrDefSinglesAmong(typing, scope, kind, ctx, among,
                                                            searched));
  } else {
    deducetyping::AbortOnClassArgs opt;
    opt.n = 1;
    opt.abort_on_class = abort_on_class;
    singles.reset(TypingMethods(typing)->_FindAllClsOrDefSingles(typing, scope, kind, ctx, &opt));
  }
  if (!singles) return nullptr;
  if (!PyList_Check(singles.get())) {
    extkit::RaiseExpected("list", singles.get());
    return nullptr;
  }
  return singles.release();
}

// Counts one creation under ("details-create", `what`) when a statistics mapping is
// installed.
int CountHint(const char* what) {
  PyObject* stats = gState.stats;
  if (stats == Py_None) return 0;
  Ref hold = Ref::borrow(stats);
  Ref key(Py_BuildValue("(ss)", "details-create", what));
  if (!key) return -1;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  Ref count(PyObject_CallMethod(stats, "get", "OO", key.get(), zero.get()));
  if (!count) return -1;
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  Ref raised(PyNumber_Add(count.get(), one.get()));
  if (!raised) return -1;
  return PyObject_SetItem(stats, key.get(), raised.get());
}

bool IsDefKind(char kind) {
  const auto& v = sharedlayouts::gSymrec;
  return kind == *v.kFunctionKind || kind == *v.kMethodKind || kind == *v.kUnboundMethodKind;
}

// The details of the type alias whose pseudo scope `scope` is, looked up by the
// alias's name in the enclosing scope.
PyObject* TypeAliasDetails(Impl* self, Scope* scope, PyObject* ctx) {
  symrec::LeafNameArgs leaf_args;
  leaf_args.n = 2;
  leaf_args.include_index = 1;
  leaf_args.include_subscripts = 1;
  Ref leaf(scope->vtab->LeafName(scope, &leaf_args));
  if (!leaf) return nullptr;
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  Ref alias(ops->vtab->ExtractLeafTypeAliasName(ops, leaf.get()));
  if (!alias) return nullptr;
  Ref parent(scope->vtab->Parent(scope));
  if (!parent || !CheckScope(parent.get(), "ExprIn")) return nullptr;
  Ref name(reinterpret_cast<PyObject*>(
      AsScope(parent.get())->vtab->ExprIn(AsScope(parent.get()), alias.get(), nullptr)));
  if (!name) return nullptr;
  return ImplTable(self)->GetTypeAliasDetailsForName(self, name.get(), ctx);
}

// The class details of None: one class single at the builtins location.
PyObject* NoneClassDetails(Impl* self, Scope* scope, PyObject* ctx) {
  placememo::CPlaceMemo* memo = StoreLocCache(self, "GetBuiltinLoc");
  if (!memo) return nullptr;
  Ref hold = Ref::borrow(self->_fLocCache);
  Ref loc(placememo::GetBuiltinLoc(memo));
  if (!loc) return nullptr;
  symrec::CreateSingleResolvedForClassArgs opt;
  opt.n = 1;
  opt.arg1 = scope->name;
  Ref single(gCreateSingleResolvedForClass(loc.get(), &opt));
  if (!single) return nullptr;
  Ref singles(PyList_New(1));
  if (!singles) return nullptr;
  PyList_SET_ITEM(singles.get(), 0, single.release());
  return ImplTable(self)->_CreateClassDetails(self, reinterpret_cast<PyObject*>(scope),
                                              singles.get(), ctx);
}

// Whether the scopes `a` and `b` have the same location and name: 1 or 0, -2 with an
// exception set.
int SameScope(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  if (!symrec::gShared.scope.IsInstance(a) || !symrec::gShared.scope.IsInstance(b)) return 0;
  const int loc = PyObject_RichCompareBool(AsScope(a)->loc, AsScope(b)->loc, Py_EQ);
  if (loc <= 0) return loc < 0 ? -2 : 0;
  const int name = PyObject_RichCompareBool(AsScope(a)->name, AsScope(b)->name, Py_EQ);
  return name < 0 ? -2 : name;
}

// The callable details of `scope` from the scope's facts record: the defining singles
// of the record's kind.  None without a record; None with `*undefined` set when the
// record's kind has no defining single.  `among`, when not null, holds the records the
// class search of `scope` in `ctx` found: the search of the record's scope reads them
// when it is that scope.
PyObject* RecordCallableDetails(Impl* self, PyObject* scope, PyObject* ctx, bool* undefined,
                                PyObject* among) {
  *undefined = false;
  deduceengine::CDeduceEngine* engine = StoreEngine(self, "GetScopeRec");
  if (!engine) return nullptr;
  Ref hold = Ref::borrow(self->_fEngine);
  deduceengine::GetScopeRecArgs rec_args;
  rec_args.n = 1;
  rec_args.ctx = ctx;
  Ref rec(EngineMethods(engine)->GetScopeRec(engine, scope, &rec_args));
  if (!rec) return nullptr;
  if (rec.get() == Py_None) Py_RETURN_NONE;
  if (!extkit::CheckInstanceArg(rec.get(), scoperec::gShared.rec.type, "scope record", false)) {
    return nullptr;
  }
  auto* r = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
  if (!scoperec::gShared.key.IsInstance(r->key)) {
    extkit::RaiseNoneAttributeOrExpected(r->key, "for_scope", "CScopeRecKey");
    return nullptr;
  }
  Ref for_scope = Ref::borrow(reinterpret_cast<scoperec::CScopeRecKey*>(r->key)->for_scope);
  if (among) {
    const int same = SameScope(for_scope.get(), scope);
    if (same < 0) return nullptr;
    if (!same) among = nullptr;
  }
  Ref singles(DefiningSingles(self, for_scope.get(), static_cast<char>(r->scope_kind), ctx, false,
                              among));
  if (!singles) return nullptr;
  if (PyList_GET_SIZE(singles.get()) == 0) {
    *undefined = true;
    Py_RETURN_NONE;
  }
  return ImplTable(self)->_CreateCallableDetails(self, scope, singles.get(), ctx);
}

// Nothing defines `scope`: expected when the context is out of time or may not scan,
// and for a def of a stub file, whose version or platform condition can leave it out
// of every lookup while its scope keeps a record; otherwise a debug check fails.
PyObject* Undefined(Impl* self, PyObject* scope, PyObject* ctx_arg) {
  Ctx* ctx = ContextOf(ctx_arg, "OutOfTime");
  if (!ctx) return nullptr;
  const int out_of_time = ctx->vtab->OutOfTime(ctx);
  if (out_of_time < 0) return nullptr;
  if (!out_of_time && !ctx->fDontScan && extkit::gDebugChecks) {
    const int stub = StoreIsPyiLocation(self, AsScope(scope)->loc);
    if (stub < 0) return nullptr;
    if (!stub) {
      PyErr_Format(PyExc_AssertionError, "Could not create CDeducedDetails: scope=%R", scope);
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// Whether a missing answer is what the context's bounds explain: out of time, or not
// allowed to scan.  1 or 0, -2 with an exception set.
int Bounded(PyObject* ctx_arg) {
  Ctx* ctx = ContextOf(ctx_arg, "OutOfTime");
  if (!ctx) return -2;
  const int out_of_time = ctx->vtab->OutOfTime(ctx);
  if (out_of_time < 0) return -2;
  return out_of_time || ctx->fDontScan;
}

// The details of the scope's parent, None at the module's top level.
PyObject* ParentDetails(Impl* self, Scope* scope, PyObject* ctx) {
  Ref parent(scope->vtab->Parent(scope));
  if (!parent) return nullptr;
  return ImplTable(self)->_GetDetailsForScope(self, parent.get(), ctx, 0);
}

// A new details object of `type` for `scope`, made by this store.
PyObject* NewDetails(Impl* self, PyTypeObject* type, PyObject* scope, PyObject* primary,
                     PyObject* parent) {
  return NewDetailsForStore(type, scope, primary, parent, reinterpret_cast<PyObject*>(self));
}

// The defined scope name of `primary` read in the primary single's own scope: the
// context's whole expression while a class is filled.
PyObject* WholeExprOf(PyObject* primary) {
  if (!sharedlayouts::gBound.single_resolved.IsInstance(primary)) {
    extkit::RaiseNoneAttributeOrExpected(primary, "GetDefinedScopeName", "CSingleResolvedInfo");
    return nullptr;
  }
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(primary);
  Ref name(single->vtab->GetDefinedScopeName(single));
  if (!name || !CheckScope(single->scope, "ExprIn")) return nullptr;
  return reinterpret_cast<PyObject*>(
      AsScope(single->scope)->vtab->ExprIn(AsScope(single->scope), name.get(), nullptr));
}

// Drops the early cache entry of `scope`, keeping the pending exception: a class whose
// filling failed is not handed out.
void DropEarlyEntry(Impl* self, PyObject* scope) {
  PyObject* exc = PyErr_GetRaisedException();
  auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(self->_fClassDetailsCache);
  Ref removed(PyObject_CallMethod(cache->_fScopeDependentCache, "RemoveFromCache", "O", scope));
  if (!removed) PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// The per-file infos of a specialized callable: each info of the unspecialized
// callable specialized with `subscripts`, in its order.
PyObject* SpecializedInfos(CDeducedDetails* unspecialized, PyObject* subscripts) {
  Ref infos(PyList_New(0));
  if (!infos) return nullptr;
  Ref dict = Ref::borrow(unspecialized->_fSingleFileDetailsDict);
  if (!PyDict_Check(dict.get())) {
    extkit::RaiseExpected("dict", dict.get());
    return nullptr;
  }
  Ref values(PyDict_Values(dict.get()));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    Ref info(PyObject_CallMethod(PyList_GET_ITEM(values.get(), i), "Specialize", "O",
                                 subscripts));
    if (!info || PyList_Append(infos.get(), info.get()) < 0) return nullptr;
  }
  return infos.release();
}

// The per-file infos of an unspecialized callable, one per defining single in order.
PyObject* OwnInfos(Impl* self, PyObject* all_singles, PyObject* parent, PyObject* ctx) {
  Ref infos(PyList_New(0));
  if (!infos) return nullptr;
  Ref keep = Ref::borrow(all_singles);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all_singles); ++i) {
    Ref single = Ref::borrow(PyList_GET_ITEM(all_singles, i));
    if (!FindSingleFileTypeVarInfoForm::Accepts(single.get(), parent, ctx)) return nullptr;
    Ref info(ImplTable(self)->_FindSingleFileTypeVarInfo(self, single.get(), parent, ctx));
    if (!info || PyList_Append(infos.get(), info.get()) < 0) return nullptr;
  }
  return infos.release();
}

// Whether the parent details are those of a class (their primary single is one): 1 or
// 0, -2 with an exception set.
int ParentIsClass(PyObject* parent) {
  if (parent == Py_None) return 0;
  if (!PyObject_TypeCheck(parent, &gDeducedDetailsType)) {
    extkit::RaiseExpected("CDeducedDetails", parent);
    return -2;
  }
  PyObject* primary = reinterpret_cast<CDeducedDetails*>(parent)->fPrimarySingle;
  if (!sharedlayouts::gBound.single_resolved.IsInstance(primary)) {
    extkit::RaiseNoneAttributeOrExpected(primary, "IsClass", "CSingleResolvedInfo");
    return -2;
  }
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(primary);
  return single->vtab->IsClass(single, nullptr);
}

// The method flags of a callable found directly in a class, 0 for others; -1 with an
// exception set.
Py_ssize_t MethodFlags(Impl* self, PyObject* all_singles, PyObject* parent, PyObject* ctx) {
  const int in_class = ParentIsClass(parent);
  if (in_class < 0) return -1;
  if (!in_class) return 0;
  const Py_ssize_t flags = ImplTable(self)->_FindMethodFlags(self, all_singles, ctx);
  return flags == -2 && PyErr_Occurred() ? -1 : flags;
}

}  // namespace

PyObject* Impl_CreateDetailsForScope(Impl* self, PyObject* scope_arg, PyObject* ctx,
                                     char kind_hint) {
  if (!CheckScope(scope_arg, "name")) return nullptr;
  Scope* scope = AsScope(scope_arg);
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  const int alias = ops->vtab->IsTypeAliasPseudoName(ops, scope->name);
  if (alias < 0) return nullptr;
  if (alias) return TypeAliasDetails(self, scope, ctx);
  const int def_line = ops->vtab->IsDefLinePseudoName(ops, scope->name);
  if (def_line < 0) return nullptr;
  if (def_line) return ImplTable(self)->_CreateDefLineDetails(self, scope_arg, ctx);
  symrec::NameMatchesArgs match_args;
  match_args.n = 2;
  match_args.ignore_index = 1;
  match_args.ignore_subscripts = 0;
  const int is_none = scope->vtab->NameMatches(scope, gNoneName, &match_args);
  if (is_none < 0) return nullptr;
  if (is_none) return NoneClassDetails(self, scope, ctx);
  if (IsDefKind(kind_hint)) {
    const int specialized = scope->vtab->IsSpecialized(scope);
    if (specialized < 0) return nullptr;
    if (!specialized) {
      Ref singles(DefiningSingles(self, scope_arg, kind_hint, ctx, true));
      if (!singles) return nullptr;
      const bool hit = PyList_GET_SIZE(singles.get()) != 0;
      if (CountHint(hit ? "hint-fast" : "hint-fallback") < 0) return nullptr;
      if (hit) return ImplTable(self)->_CreateCallableDetails(self, scope_arg, singles.get(), ctx);
    }
  }
  // The class search keeps the records its lookup found: when there is no class, the
  // def search of the same scope in the same context reads them rather than looking
  // the name up and making its records again.
  PyObject* searched = nullptr;
  Ref classes(DefiningSingles(self, scope_arg, *sharedlayouts::gSymrec.kClassKind, ctx, false,
                              nullptr, &searched));
  Ref found(searched);
  if (!classes) return nullptr;
  if (PyList_GET_SIZE(classes.get()) != 0) {
    return ImplTable(self)->_CreateClassDetails(self, scope_arg, classes.get(), ctx);
  }
  bool undefined = false;
  Ref details(RecordCallableDetails(self, scope_arg, ctx, &undefined, found.get()));
  if (details && undefined) return Undefined(self, scope_arg, ctx);
  return details.release();
}

PyObject* Impl_CreateClassDetails(Impl* self, PyObject* scope_arg, PyObject* all_singles,
                                  PyObject* ctx_arg) {
  if (!CheckScope(scope_arg, "IsTopLevelModule")) return nullptr;
  // The context takes the class's whole expression: none but a context will do.
  if (!deducectx::gShared.ctx.IsInstance(ctx_arg)) {
    extkit::RaiseExpected("CInferContext", ctx_arg);
    return nullptr;
  }
  auto* ctx = reinterpret_cast<Ctx*>(ctx_arg);
  Scope* scope = AsScope(scope_arg);
  const int top = scope->vtab->IsTopLevelModule(scope);
  if (top < 0) return nullptr;
  if (top) Py_RETURN_NONE;
  Ref primary(ImplTable(self)->_FindPrimarySingle(self, scope_arg, all_singles));
  if (!primary) return nullptr;
  Ref parent(ParentDetails(self, scope, ctx_arg));
  if (!parent) return nullptr;
  // A specialization whose generic class has no details while the context is bounded
  // has none either: the filling would find nothing to specialize.
  const int specialized = scope->vtab->IsSpecialized(scope);
  if (specialized < 0) return nullptr;
  if (specialized) {
    const int bounded = Bounded(ctx_arg);
    if (bounded < 0) return nullptr;
    if (bounded) {
      Ref generic(reinterpret_cast<PyObject*>(scope->vtab->Unspecialized(scope)));
      if (!generic) return nullptr;
      Ref generic_details(ImplTable(self)->GetDetails(self, generic.get(), ctx_arg));
      if (!generic_details) return nullptr;
      if (generic_details.get() == Py_None) Py_RETURN_NONE;
    }
  }
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "IsSpecialForm");
  if (!typing) return nullptr;
  Ref hold_typing = Ref::borrow(self->_fTypingSupportImpl);
  const int special = TypingMethods(typing)->IsSpecialForm(typing, scope_arg, nullptr);
  if (special < 0) return nullptr;
  Ref details(NewDetails(self, special ? &gSpecialFormDetailsType : &gClassDetailsType, scope_arg,
                         primary.get(), parent.get()));
  if (!details) return nullptr;
  deducectx::CContextAwareCache* cache = DetailsCacheOf(self, "StoreCachedResult");
  if (!cache) return nullptr;
  Ref hold_cache = Ref::borrow(self->_fClassDetailsCache);
  if (CacheMethods(cache)->StoreCachedResult(cache, scope_arg, details.get(), ctx, nullptr) < 0) {
    return nullptr;
  }
  Ref whole(WholeExprOf(reinterpret_cast<CDeducedDetails*>(details.get())->fPrimarySingle));
  if (!whole) {
    DropEarlyEntry(self, scope_arg);
    return nullptr;
  }
  extkit::SetField(ctx->fWholeExpr, whole.get());
  // Half-filled details are never handed out: the early entry goes when filling raises,
  // and when the class is left unfilled for want of time or scans (then no details).
  const int filled =
      ImplTable(self)->_InitializeClassDetails(self, details.get(), scope_arg, all_singles, ctx_arg);
  if (filled != 0) {
    DropEarlyEntry(self, scope_arg);
    if (filled < 0) return nullptr;
    Py_RETURN_NONE;
  }
  return details.release();
}

PyObject* Impl_CreateCallableDetails(Impl* self, PyObject* scope_arg, PyObject* all_singles,
                                     PyObject* ctx) {
  if (!CheckScope(scope_arg, "Parent")) return nullptr;
  Scope* scope = AsScope(scope_arg);
  Ref primary(ImplTable(self)->_FindPrimarySingle(self, scope_arg, all_singles));
  if (!primary) return nullptr;
  Ref parent(ParentDetails(self, scope, ctx));
  if (!parent) return nullptr;
  Ref made(NewDetails(self, &gCallableDetailsType, scope_arg, primary.get(), parent.get()));
  if (!made) return nullptr;
  auto* details = reinterpret_cast<CCallableDetails*>(made.get());
  const auto* methods = reinterpret_cast<const CCallableDetails_vtab*>(details->base.base.vtab);
  const int leaf_specialized = scope->vtab->IsLeafSpecialized(scope);
  if (leaf_specialized < 0) return nullptr;
  Ref infos;
  Py_ssize_t flags = 0;
  if (leaf_specialized) {
    Ref generic(PyObject_CallMethod(scope_arg, "UnspecializedLeaf", nullptr));
    if (!generic) return nullptr;
    Ref found(ImplTable(self)->base.GetCallableDetails(reinterpret_cast<CDetailsStore*>(self),
                                                       generic.get(), ctx));
    if (!found) return nullptr;
    if (found.get() == Py_None) {
      const int bounded = Bounded(ctx);
      if (bounded < 0) return nullptr;
      if (bounded) Py_RETURN_NONE;
      if (!extkit::DebugCheck(false)) return nullptr;
      PyErr_Format(PyExc_ValueError,
                   "Unable to get callable details for unspecialized_scope=%R", generic.get());
      return nullptr;
    }
    auto* unspecialized = reinterpret_cast<CCallableDetails*>(found.get());
    Ref subscripts(scope->vtab->LeafSubscripts(scope));
    if (!subscripts) return nullptr;
    infos = Ref(SpecializedInfos(&unspecialized->base.base, subscripts.get()));
    if (!infos) return nullptr;
    flags = unspecialized->base.fMethodFlags;
    Ref hinted = Ref::borrow(unspecialized->fHintedArgIndexes);
    if (methods->_SetHintedArgIndexes(details, hinted.get()) < 0) return nullptr;
  } else {
    if (!PyList_Check(all_singles)) {
      extkit::RaiseExpected("list", all_singles);
      return nullptr;
    }
    infos = Ref(OwnInfos(self, all_singles, details->base.base.fParentDetails, ctx));
    if (!infos) return nullptr;
    flags = MethodFlags(self, all_singles, parent.get(), ctx);
    if (flags == -1 && PyErr_Occurred()) return nullptr;
    if (methods->_ComputeHintedArgIndexes(details, all_singles) < 0) return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.get()); ++i) {
    if (methods->base.base._AddSingleFileDetails(&details->base.base,
                                                 PyList_GET_ITEM(infos.get(), i)) < 0) {
      return nullptr;
    }
  }
  if (methods->base._SetMethodFlags(&details->base, flags) < 0) return nullptr;
  return made.release();
}

}  // namespace deduceddetails
