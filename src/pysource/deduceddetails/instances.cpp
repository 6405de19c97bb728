// pysource.deduceddetails: the details of the class of a value (an instance scope, an
// instance or literal single, a class single standing for a class value, or a set of
// them), and the key that puts singles of stub files first.
#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using Single = symrec::CSingleResolvedInfo;
using typevar_forms::ScopeType;
using typevar_forms::SingleType;

struct Bound {
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  PyObject* get_is_def = nullptr;  // "GetIsDef"
  PyObject* type_form = nullptr;   // "Type"
} gBound;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// The details of a scope: GetDetails of a scope is the cached lookup of the scope
// without a kind hint.
PyObject* ScopeDetails(Impl* self, PyObject* scope, PyObject* ctx) {
  return reinterpret_cast<const _CDetailsStoreImpl_vtab*>(self->base.base.vtab)
      ->GetDetails(self, scope, ctx);
}

// An instance scope gives its class's details, the top level and a def scope None;
// any other scope is not a value's scope.
PyObject* ForScope(Impl* self, symrec::CScope* scope, PyObject* ctx) {
  const int top = scope->vtab->IsTopLevelModule(scope);
  if (top < 0) return nullptr;
  if (top) Py_RETURN_NONE;
  const int instance = gBound.IsInstanceScope(scope->name);
  if (instance < 0) return nullptr;
  if (instance) {
    Ref cls_name(gBound.GetClassForInstanceName(scope->name));
    if (!cls_name) return nullptr;
    Ref cls(Obj(symrec::gShared.NormalizedScope(scope->loc, cls_name.get(), nullptr)));
    if (!cls) return nullptr;
    return ScopeDetails(self, cls.get(), ctx);
  }
  // Only the precondition check needs to know whether the scope is a def's.
  if (!extkit::gDebugChecks) Py_RETURN_NONE;
  Ref is_def(PyObject_CallMethodObjArgs(self->_fEngine, gBound.get_is_def, Obj(scope), ctx,
                                        nullptr));
  if (!is_def) return nullptr;
  const int yes = PyObject_IsTrue(is_def.get());
  if (yes < 0 || !extkit::DebugCheck(yes)) return nullptr;
  Py_RETURN_NONE;
}

// The class scope of a typed literal's value: the builtin class of its name.  The
// literal's own file defines no such class.
PyObject* LiteralClassScope(Impl* self, PyObject* cls_name) {
  placememo::CPlaceMemo* memo = StoreLocCache(self, "GetBuiltinLoc");
  if (!memo) return nullptr;
  Ref hold = Ref::borrow(Obj(memo));
  Ref builtins(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
  if (!builtins || builtins.get() == Py_None) return builtins.release();
  return Obj(symrec::gShared.Scope(builtins.get(), cls_name, nullptr));
}

// An instance or typed literal gives its class's details; a class stands for a class
// value, whose details are those of Type specialized with the class.
PyObject* ForSingle(Impl* self, Single* single, PyObject* ctx) {
  Ref hold = Ref::borrow(Obj(single));
  const int literal = single->vtab->IsLiteral(single);
  if (literal < 0) return nullptr;
  const int instance = literal ? 1 : single->vtab->IsInstance(single, nullptr);
  if (instance < 0) return nullptr;
  if (instance) {
    Ref cls_name(single->vtab->GetClassNameOfInstance(single));
    if (!cls_name) return nullptr;
    Ref cls(literal ? LiteralClassScope(self, cls_name.get())
                    : Obj(symrec::gShared.Scope(single->loc, cls_name.get(), nullptr)));
    if (!cls || cls.get() == Py_None) return cls.release();
    return ScopeDetails(self, cls.get(), ctx);
  }
  const int is_class = single->vtab->IsClass(single, nullptr);
  if (is_class < 0) return nullptr;
  if (!is_class) Py_RETURN_NONE;
  Ref defined(single->vtab->GetDefinedScope(single));
  if (!defined) return nullptr;
  if (!PyObject_TypeCheck(defined.get(), ScopeType())) {
    extkit::RaiseNoneAttributeOrExpected(defined.get(), "AsExpr", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(defined.get());
  Ref expr(Obj(scope->vtab->AsExpr(scope)));
  if (!expr) return nullptr;
  Ref terms(PyList_New(1));
  if (!terms) return nullptr;
  PyList_SET_ITEM(terms.get(), 0, expr.release());
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "SpecialFormScope");
  if (!typing) return nullptr;
  Ref hold_typing = Ref::borrow(Obj(typing));
  Ref type_scope(TypingMethods(typing)->SpecialFormScope(typing, gBound.type_form, terms.get(),
                                                         ctx));
  // No Type form known (no typing module analysed): the class value has no details.
  if (!type_scope || type_scope.get() == Py_None) return type_scope.release();
  return ScopeDetails(self, type_scope.get(), ctx);
}

// The first member, of a thinned copy, whose value has details.
PyObject* ForSet(Impl* self, PyObject* set, PyObject* ctx) {
  if (extkit::gDebugChecks) {
    const int has_none = PySet_Contains(set, Py_None);
    if (has_none < 0 || !extkit::DebugCheck(!has_none)) return nullptr;
  }
  Ref copy(PySet_New(set));
  if (!copy) return nullptr;
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "RemoveRedundantSingles");
  if (!typing) return nullptr;
  Ref hold = Ref::borrow(Obj(typing));
  if (TypingMethods(typing)->RemoveRedundantSingles(typing, copy.get()) < 0) return nullptr;
  Ref it(PyObject_GetIter(copy.get()));
  if (!it) return nullptr;
  while (Ref member{PyIter_Next(it.get())}) {
    if (!PyObject_TypeCheck(member.get(), SingleType())) {
      extkit::RaiseCannotConvert(member.get(), "CSingleResolvedInfo");
      return nullptr;
    }
    Ref details(ForSingle(self, reinterpret_cast<Single*>(member.get()), ctx));
    if (!details || details.get() != Py_None) return details.release();
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* GetDetailsForInstance(Impl* self, PyObject* arg, PyObject* ctx) {
  if (PyObject_TypeCheck(arg, ScopeType())) {
    return ForScope(self, reinterpret_cast<symrec::CScope*>(arg), ctx);
  }
  if (PyObject_TypeCheck(arg, SingleType())) {
    return ForSingle(self, reinterpret_cast<Single*>(arg), ctx);
  }
  if (PyAnySet_Check(arg)) return ForSet(self, arg, ctx);
  Py_RETURN_NONE;
}

PyObject* InterfaceGetDetailsForInstance(CDetailsStore* self, PyObject* arg, PyObject* ctx) {
  return GetDetailsForInstance(reinterpret_cast<Impl*>(self), arg, ctx);
}

// Each member's details as GetDetailsForInstance gives them; a None member adds
// nothing.  Unlike GetDetailsSet, nothing is thinned first.
PyObject* GetDetailsSetForInstances(CDetailsStore* self, PyObject* resolved, PyObject* ctx) {
  Ref found(PySet_New(nullptr));
  if (!found) return nullptr;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref member{PyIter_Next(it.get())}) {
    if (member.get() == Py_None) continue;
    if (!PyObject_TypeCheck(member.get(), SingleType())) {
      extkit::RaiseCannotConvert(member.get(), "CSingleResolvedInfo");
      return nullptr;
    }
    Ref details(ForSingle(reinterpret_cast<Impl*>(self),
                          reinterpret_cast<Single*>(member.get()), ctx));
    if (!details) return nullptr;
    if (details.get() != Py_None && PySet_Add(found.get(), details.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return found.release();
}

PyObject* PreferPyiKeyFunc(Impl* self, PyObject* single) {
  if (!PyObject_TypeCheck(single, SingleType())) {
    extkit::RaiseNoneAttributeOrExpected(single, "scope", "CSingleResolvedInfo");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<Single*>(single)->scope;
  if (!PyObject_TypeCheck(scope, ScopeType())) {
    extkit::RaiseNoneAttributeOrExpected(scope, "loc", "CScope");
    return nullptr;
  }
  placememo::CPlaceMemo* memo = StoreLocCache(self, "IsPyiLocation");
  if (!memo) return nullptr;
  Ref hold = Ref::borrow(Obj(memo));
  Ref hold_single = Ref::borrow(single);
  const int pyi = placememo::MethodsOf(memo)->IsPyiLocation(memo, reinterpret_cast<symrec::CScope*>(scope)->loc);
  if (pyi < 0) return nullptr;
  Ref rank(PyLong_FromLong(pyi ? 0 : 1));
  if (!rank) return nullptr;
  return PyTuple_Pack(2, rank.get(), single);
}

int ImportInstanceDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  Bound& b = gBound;
  if (Import(sm, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      Import(sm, symrec::kGetClassForInstanceName, b.GetClassForInstanceName) < 0) {
    return -1;
  }
  Py_XSETREF(b.get_is_def, PyUnicode_InternFromString("GetIsDef"));
  Py_XSETREF(b.type_form, PyUnicode_InternFromString("Type"));
  return b.get_is_def && b.type_form ? 0 : -1;
}

}  // namespace deduceddetails
