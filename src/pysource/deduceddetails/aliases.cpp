// pysource.deduceddetails: type aliases by name.  A name read in a scope that
// resolves to a generic type-alias entry (directly, or through assignments that end
// at one) gets type-alias details: the definition text, the alias's pseudo scope and
// its type variables in order.  Answers are cached by scoped name, none included.
#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deducetyping.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using deducectx::CInferContext;

// Lookup starts in GetTypeAliasDetailsForName, which answers from the cache or opens a sub-context
// and calls _FindTypeAliasDetails. That step resolves the name without its suffixes through the
// engine and hands the first generic alias entry to NewAliasDetails, which builds the pseudo
// scope, collects type variables and definition text, and finalizes the new details. The steps
// call each other through the store's method table instead of directly, so a replaced slot takes
// effect. ImportAliasDependencies must have succeeded before a lookup runs, since gBound holds
// null pointers until then. Functions returning objects give a new reference, or null with an
// exception set.
struct Bound {
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes = nullptr;
  PyObject* incomplete_line = nullptr;  // the log line of an incomplete lookup
} gBound;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// The field is typed as the root class's table, two levels up. The cast works because each table
// starts with its base's table, so the address is the same; it requires that self really is an
// implementation object.
const _CDetailsStoreImpl_vtab* Table(Impl* self) {
  return reinterpret_cast<const _CDetailsStoreImpl_vtab*>(self->base.base.vtab);
}

// Does no type check of its own, so callers test the object against gDeducedDetailsType first.
const CDeducedDetails_vtab* DetailsTable(PyObject* details) {
  return reinterpret_cast<CDeducedDetails*>(details)->vtab;
}

// Checked cast: the result points at the same object and adds no reference, so it is valid only
// while the caller keeps `single` alive. Null means an exception is set.
symrec::CSingleResolvedInfo* SingleOf(PyObject* single) {
  if (sharedlayouts::gBound.single_resolved.IsInstance(single)) {
    return reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  }
  extkit::RaiseNoneAttributeOrExpected(single, "kind", "CSingleResolvedInfo");
  return nullptr;
}

// Same contract as SingleOf: no new reference, and null with an exception set for None or another
// type.
symrec::CFullyScopedName* ScopedNameOf(PyObject* scoped_name) {
  if (sharedlayouts::gBound.fully_scoped_name.IsInstance(scoped_name)) {
    return reinterpret_cast<symrec::CFullyScopedName*>(scoped_name);
  }
  extkit::RaiseNoneAttributeOrExpected(scoped_name, "name", "CFullyScopedName");
  return nullptr;
}

// The (name, declared type parameters or None, definition) of a generic type-alias
// entry's info bytes.
PyObject* UnpackedAlias(symrec::CSingleResolvedInfo* single) {
  symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
  Ref parts(ops->vtab->UnpackTypeAlias(ops, single->ibytes, nullptr));
  if (!parts) return nullptr;
  // Checked once here so that callers can index the parts with PyTuple_GET_ITEM, which does no
  // bounds or type check.
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
    extkit::RaiseExpected("tuple of 3", parts.get());
    return nullptr;
  }
  return parts.release();
}

// Both kinds carry their definition as an expression text, unlike a generic alias entry, whose
// info bytes also hold declared parameters.
bool IsAssignmentKind(char kind) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  return kind == *v.kExpressionEquivKind || kind == *v.kPlainEquivKind;
}

// Releases `sub` on a failure path, keeping the failure's exception.
PyObject* FailReleasing(CInferContext* sub) { return deducectx::ReleasedWith(sub, nullptr); }


// Adds the type-variable names that `details` and each of its enclosing details bind
// at `loc` to `seen`.
int AddEnclosingTypeVars(PyObject* details, PyObject* loc, PyObject* seen) {
  Ref current(Py_NewRef(details));
  // Walks outward along fParentDetails until None. For a method inside a class, the names of the
  // method go in first, then those of the class; as `seen` is a set, a name bound at both levels
  // is stored once.
  while (current.get() != Py_None) {
    if (!PyObject_TypeCheck(current.get(), &gDeducedDetailsType)) {
      extkit::RaiseExpected("CDeducedDetails", current.get());
      return -1;
    }
    auto* d = reinterpret_cast<CDeducedDetails*>(current.get());
    Ref names(DetailsTable(current.get())->GetOrderedTypeVars(d, loc));
    if (!names) return -1;
    // None means this level has nothing to add for `loc`; the walk still goes on to its parent.
    if (names.get() != Py_None) {
      Ref it(PyObject_GetIter(names.get()));
      if (!it) return -1;
      while (Ref name{PyIter_Next(it.get())}) {
        if (PySet_Add(seen, name.get()) < 0) return -1;
      }
      // PyIter_Next returns null both at the end and on an error, so only the pending exception
      // tells them apart.
      if (PyErr_Occurred()) return -1;
    }
    // The new reference to the parent is taken before reset drops the current details, because `d`
    // points into the object being dropped.
    current.reset(Py_NewRef(d->fParentDetails));
  }
  return 0;
}

// The details of the alias `single` (a generic type-alias entry) that `scoped_name`
// names: its pseudo scope, its type variables, its definition.  The pseudo scope of a
// plain name is a child of the scope the name is read in.  A dotted name
// ("mod.Pair[int]", "C.A") names an alias defined elsewhere, and a pseudo part cannot
// hold a dot: its pseudo scope is a child of the scope that defines the alias, named
// by the last part, so that a lookup of the pseudo scope finds the same alias there.
PyObject* NewAliasDetails(Impl* self, PyObject* scoped_name, symrec::CScope* scope,
                          PyObject* single, PyObject* ctx) {
  // Unchecked cast: FindTypeAliasDetails, the caller, has already put scoped_name through
  // ScopedNameOf and `single` through SingleOf.
  auto* name = reinterpret_cast<symrec::CFullyScopedName*>(scoped_name);
  Ref parts(symrec::gShared.ParentAndLeafScopeNames(name->name));
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    extkit::RaiseExpected("tuple of 2", parts.get());
    return nullptr;
  }
  PyObject* qualifier = PyTuple_GET_ITEM(parts.get(), 0);
  PyObject* alias_name = name->name;
  Ref holder = Ref::borrow(Obj(scope));
  // An empty or non-string qualifier means a plain name, which keeps the whole name and the
  // reading scope. For "mod.Pair[int]" the qualifier is "mod", so the holder becomes the entry's
  // own scope and the alias name becomes "Pair[int]", with the subscripts kept.
  if (PyUnicode_Check(qualifier) && PyUnicode_GET_LENGTH(qualifier) > 0) {
    PyObject* defining = reinterpret_cast<symrec::CSingleResolvedInfo*>(single)->scope;
    if (!symrec::gShared.scope.IsInstance(defining)) {
      extkit::RaiseNoneAttributeOrExpected(defining, "ChildTypeAliasScope", "CScope");
      return nullptr;
    }
    holder = Ref::borrow(defining);
    alias_name = PyTuple_GET_ITEM(parts.get(), 1);
  }
  auto* owner = reinterpret_cast<symrec::CScope*>(holder.get());
  Ref alias_scope(Obj(owner->vtab->ChildTypeAliasScope(owner, alias_name)));
  if (!alias_scope) return nullptr;
  auto* alias = reinterpret_cast<symrec::CScope*>(alias_scope.get());
  // This is the implementation's own GetDetails slot, not the interface's slot of the same name
  // under `base`. The parent may be None, which _GetTypeAliasOrderedTypeVars accepts.
  Ref parent(Table(self)->GetDetails(self, holder.get(), ctx));
  if (!parent) return nullptr;
  Ref type_vars(Table(self)->_GetTypeAliasOrderedTypeVars(self, single, parent.get(), ctx));
  if (!type_vars) return nullptr;
  // The subscripts come from the pseudo scope just made, so they belong to the alias's last part
  // and not to a qualifier.
  Ref subscripts(alias->vtab->LeafSubscripts(alias));
  if (!subscripts) return nullptr;
  // The declared type parameters are read as the alias's order, not as declared ones.
  Ref per_file(PyObject_CallFunctionObjArgs(Obj(&gSingleFileTypeVarInfoType), alias->loc,
                                            type_vars.get(), Py_False, parent.get(),
                                            subscripts.get(), nullptr));
  if (!per_file) return nullptr;
  Ref definition(Table(self)->_GetTypeAliasDefinition(single));
  if (!definition) return nullptr;
  Ref details(PyObject_CallFunctionObjArgs(Obj(&gTypeAliasDetailsType), scoped_name,
                                           alias_scope.get(), single, parent.get(),
                                           definition.get(), Obj(self), nullptr));
  if (!details) return nullptr;
  auto* d = reinterpret_cast<CDeducedDetails*>(details.get());
  // The per-file record must be in place before _Finalize; the short circuit also keeps details
  // whose record could not be added from being finalized.
  if (d->vtab->_AddSingleFileDetails(d, per_file.get()) < 0 || d->vtab->_Finalize(d) < 0) {
    return nullptr;
  }
  return details.release();
}

}  // namespace

PyObject* GetTypeAliasDetailsForName(Impl* self, PyObject* scoped_name, PyObject* ctx_obj) {
  symrec::CFullyScopedName* name = ScopedNameOf(scoped_name);
  if (!name) return nullptr;
  // With debug checks on, an empty name is refused here, before it can become a cache key. A name
  // that is not a string passes this test.
  if (extkit::gDebugChecks &&
      !extkit::DebugCheck(!PyUnicode_Check(name->name) || PyUnicode_GET_LENGTH(name->name) > 0)) {
    return nullptr;
  }
  CInferContext* ctx = ContextOf(ctx_obj, "fIgnoreCache");
  if (!ctx) return nullptr;
  PyObject* cache_obj = self->_fTypeAliasDetailsCache;
  if (!deducectx::gShared.cache.IsInstance(cache_obj)) {
    extkit::RaiseNoneAttributeOrExpected(cache_obj, "FindCachedResult", "CContextAwareCache");
    return nullptr;
  }
  auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(cache_obj);
  // Holds the cache for the whole call, since the resolving in between runs other code while
  // `cache` is still needed for the final store.
  Ref cache_ref = Ref::borrow(cache_obj);
  // fIgnoreCache skips only the read. The fresh result is still stored below.
  if (!ctx->fIgnoreCache) {
    deducectx::FindCachedResultArgs unset;
    unset.n = 1;
    // None is a valid cached answer, so a miss needs its own marker. A stored None differs from
    // gState.unset and is returned as a hit; only the marker itself leads on to resolving.
    unset.dflt = gState.unset;
    Ref hit(CacheMethods(cache)->FindCachedResult(cache, scoped_name, ctx, &unset));
    // Covers two cases at once: a failed lookup releases null with its exception set, and a hit
    // releases the cached object.
    if (!hit || hit.get() != gState.unset) return hit.release();
  }
  CInferContext* sub = ctx->vtab->SubContext(ctx, nullptr);
  if (!sub) return nullptr;
  Ref sub_ref(Obj(sub));
  // From here until Done, each failure path has to go through FailReleasing, or the sub-context
  // would stay open.
  if (sub->vtab->SetWholeExpr(sub, scoped_name, 0) < 0) return FailReleasing(sub);
  Ref found(Table(self)->_FindTypeAliasDetails(self, scoped_name, Obj(sub)));
  if (!found) return FailReleasing(sub);
  // An incomplete result is logged but not dropped: it goes on to the cache together with `sub`,
  // and is returned to the caller.
  if (sub->fIncomplete) {
    Ref args(PyTuple_Pack(1, scoped_name));
    if (!args) return FailReleasing(sub);
    deducectx::LogArgs log;
    log.n = 1;
    log.args = args.get();
    if (sub->vtab->Log(sub, gBound.incomplete_line, &log) < 0) return FailReleasing(sub);
  }
  if (CacheMethods(cache)->StoreCachedResult(cache, scoped_name, found.get(), sub, nullptr) < 0) {
    return FailReleasing(sub);
  }
  // Done closes the sub-context itself, so its failure returns null directly, without
  // FailReleasing.
  if (sub->vtab->Done(sub) < 0) return nullptr;
  return found.release();
}

// Works in the context it is given and does not touch the alias cache, so a repeated call resolves
// again and builds new details.
PyObject* FindTypeAliasDetails(Impl* self, PyObject* scoped_name, PyObject* ctx) {
  symrec::CFullyScopedName* name = ScopedNameOf(scoped_name);
  if (!name) return nullptr;
  // `name` and `scope` point into scoped_name, so it is held while the engine runs.
  Ref hold = Ref::borrow(scoped_name);
  if (!symrec::gShared.scope.IsInstance(name->scope)) {
    extkit::RaiseNoneAttributeOrExpected(name->scope, "ExprIn", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(name->scope);
  // Only the part before the suffixes is resolved: for "Pair[int]" the engine is asked about
  // "Pair". The full scoped_name still goes to NewAliasDetails, which is where the subscripts come
  // back in.
  Ref parts(gBound.SplitScopeNameFromSuffixes(name->name));
  if (!parts) return nullptr;
  Ref plain(PySequence_GetItem(parts.get(), 0));
  if (!plain) return nullptr;
  Ref expr(Obj(scope->vtab->ExprIn(scope, plain.get(), nullptr)));
  if (!expr) return nullptr;
  Ref result(ResolveWithEngine(self, expr.get(), ctx));
  if (!result) return nullptr;
  if (result.get() == Py_None) Py_RETURN_NONE;
  // Belongs to `result`, which stays alive until the function returns.
  PyObject* resolved = reinterpret_cast<deducectx::CResolveResult*>(result.get())->resolved;
  if (resolved == Py_None) Py_RETURN_NONE;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* s = SingleOf(single.get());
    if (!s) return nullptr;
    // Entries of other kinds are passed over, and the first generic alias ends the search; later
    // ones are not looked at. If none is found the answer is None, not an error.
    if (s->kind != *sharedlayouts::gSymrec.kGenericTypeAliasKind) continue;
    return NewAliasDetails(self, scoped_name, scope, single.get(), ctx);
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Takes no store, because the text depends on the record alone.
PyObject* GetTypeAliasDefinition(PyObject* single_obj) {
  symrec::CSingleResolvedInfo* single = SingleOf(single_obj);
  if (!single) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  symrec::_CPackedOps* ops = *v.packedops;
  if (single->kind == *v.kGenericTypeAliasKind) {
    Ref parts(UnpackedAlias(single));
    if (!parts) return nullptr;
    // The tuple owns the text and is released on return, so the caller needs a reference of its
    // own.
    return Py_NewRef(PyTuple_GET_ITEM(parts.get(), 2));
  }
  if (single->kind == *v.kExpressionEquivKind) {
    return ops->vtab->UnpackExpression(ops, single->ibytes);
  }
  if (single->kind == *v.kPlainEquivKind) return ops->vtab->UnpackPlainEquiv(ops, single->ibytes);
  // Other kinds are not expected here. Where DebugCheck lets the call continue, the definition is
  // an empty string.
  if (!extkit::DebugCheck(false)) return nullptr;
  return PyUnicode_FromStringAndSize(nullptr, 0);
}

// Takes one of two routes. A generic alias entry lists its declared parameters, so K and V give
// ["K", "V"]; an assignment declares none, so its definition text is searched for type variables
// instead.
PyObject* GetTypeAliasOrderedTypeVars(Impl* self, PyObject* single_obj, PyObject* parent_details,
                                      PyObject* ctx) {
  symrec::CSingleResolvedInfo* single = SingleOf(single_obj);
  if (!single) return nullptr;
  Ref hold = Ref::borrow(single_obj);
  if (single->kind == *sharedlayouts::gSymrec.kGenericTypeAliasKind) {
    Ref parts(UnpackedAlias(single));
    if (!parts) return nullptr;
    Ref names(PyList_New(0));
    if (!names) return nullptr;
    PyObject* params = PyTuple_GET_ITEM(parts.get(), 1);
    // An alias without declared parameters has an empty list, not None, and its definition text is
    // not searched.
    if (params == Py_None) return names.release();
    Ref it(PyObject_GetIter(params));
    if (!it) return nullptr;
    while (Ref param{PyIter_Next(it.get())}) {
      if (!sharedlayouts::gBound.unpacked_decl_type_param.IsInstance(param.get())) {
        extkit::RaiseExpected("CUnpackedDeclTypeParam", param.get());
        return nullptr;
      }
      auto* p = reinterpret_cast<symrec::CUnpackedDeclTypeParam*>(param.get());
      if (PyList_Append(names.get(), p->name) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return names.release();
  }
  if (!IsAssignmentKind(single->kind)) {
    if (!extkit::DebugCheck(false)) return nullptr;
    return PyList_New(0);
  }
  Ref definition(Table(self)->_GetTypeAliasDefinition(single_obj));
  if (!definition) return nullptr;
  // Type variables that enclosing classes and functions bind are not the alias's.
  Ref seen(PySet_New(nullptr));
  if (!seen) return nullptr;
  Ref scope;
  // The scope is where names in the definition text are looked up: the global scope of the
  // record's file when there is no parent, otherwise the scope the parent defines.
  if (parent_details == Py_None) {
    scope.reset(Obj(symrec::gShared.GlobalScope(single->loc)));
    if (!scope) return nullptr;
  } else {
    if (!PyObject_TypeCheck(parent_details, &gDeducedDetailsType)) {
      extkit::RaiseExpected("CDeducedDetails", parent_details);
      return nullptr;
    }
    scope.reset(Py_NewRef(reinterpret_cast<CDeducedDetails*>(parent_details)->fDefinedScope));
    // Example: inside a class that binds T, the definition "Dict[T, U]" is searched with `seen`
    // already holding T, which leaves U as the alias's own variable.
    if (AddEnclosingTypeVars(parent_details, single->loc, seen.get()) < 0) return nullptr;
  }
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "_AddTypeVarNamesFromTypeExpr");
  if (!typing) return nullptr;
  Ref typing_ref = Ref::borrow(Obj(typing));
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  const auto* methods =
      reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(typing->base.vtab);
  // Results come back through `names`, a list so that the order is kept; the return value only
  // reports failure.
  if (methods->_AddTypeVarNamesFromTypeExpr(typing, definition.get(), scope.get(), names.get(),
                                            seen.get(), ctx) < 0) {
    return nullptr;
  }
  return names.release();
}

namespace {

// A function rather than the pointer itself, because the type is bound at import time while a
// template argument must be known when compiling.
PyTypeObject* ScopedNameType() { return sharedlayouts::gBound.fully_scoped_name.type; }

using ForName = extkit::Method<GetTypeAliasDetailsForName, "GetTypeAliasDetailsForName",
                               extkit::AsObject<>, extkit::Arg<"scoped_name">, extkit::Arg<"ctx">>;
using Find = extkit::Method<
    FindTypeAliasDetails, "_FindTypeAliasDetails", extkit::AsObject<>,
    extkit::Arg<"scoped_name", extkit::InstanceOf<ScopedNameType, true>>, extkit::Arg<"ctx">>;
using Definition = extkit::Function<GetTypeAliasDefinition, "_GetTypeAliasDefinition",
                                    extkit::AsObject<>, extkit::Arg<"single">>;
using OrderedTypeVars =
    extkit::Method<GetTypeAliasOrderedTypeVars, "_GetTypeAliasOrderedTypeVars", extkit::AsObject<>,
                   extkit::Arg<"single">, extkit::Arg<"parent_details">, extkit::Arg<"ctx">>;

}  // namespace

PyMethodDef GetTypeAliasDetailsForNameDef() {
  return ForName::Def("The type-alias details of the name read in its scope, or None; cached.");
}
PyMethodDef FindTypeAliasDetailsDef() {
  return Find::Def("The type-alias details of the name, resolved now, or None.");
}
// Registered as a static method, matching its table slot, which takes only the record.
PyMethodDef GetTypeAliasDefinitionDef() {
  return Definition::StaticDef("The definition text of an alias or assignment record.");
}
PyMethodDef GetTypeAliasOrderedTypeVarsDef() {
  return OrderedTypeVars::Def("The type-variable names of an alias record, in order.");
}

// Returns 0, or -1 with an exception set. FindTypeAliasDetails calls the imported function pointer
// without testing it for null.
int ImportAliasDependencies() {
  if (extkit::Import(symrec::kModuleName, symrec::kSplitScopeNameFromSuffixes,
                     gBound.SplitScopeNameFromSuffixes) < 0) {
    return -1;
  }
  // Py_XSETREF releases a string left by an earlier run, so running the import again does not leak
  // it. If interning fails the field becomes null, which the return below reports.
  Py_XSETREF(gBound.incomplete_line,
             PyUnicode_InternFromString("Incomplete in GetTypeAliasDetailsForName: %r"));
  return gBound.incomplete_line ? 0 : -1;
}

}  // namespace deduceddetails
