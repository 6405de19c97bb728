// pysource.deduceddetails: the details objects.  Their fields and method tables are
// in place; construction and the operations but the class match are not built yet
// and raise NotImplementedError naming themselves.  The store makes class details
// without bases here until class details are built.
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

#define DD_STUB(table, member) EXTKIT_STUB_SLOT(table, "CDeducedDetails", member)
const CDeducedDetails_vtab kDetailsVtab = {
    DD_STUB(CDeducedDetails_vtab, _AddSingleFileDetails),
    DD_STUB(CDeducedDetails_vtab, _Finalize),
    DD_STUB(CDeducedDetails_vtab, _NameMatches),
    DD_STUB(CDeducedDetails_vtab, _GetSingleFileDetails),
    DD_STUB(CDeducedDetails_vtab, GetTypeVarSubstitionDict),
    DD_STUB(CDeducedDetails_vtab, GetOrderedTypeVars),
    DD_STUB(CDeducedDetails_vtab, UsesTypeVar),
    DD_STUB(CDeducedDetails_vtab, SpecializeSingle),
    DD_STUB(CDeducedDetails_vtab, Specialize),
    DD_STUB(CDeducedDetails_vtab, _SpecializeWithGivenSubscripts),
    DD_STUB(CDeducedDetails_vtab, _SpecializeScopeName),
};

using extkit::Ref;

// The scope a class details is matched by.
PyObject* KeyScope(PyObject* details, int no_subscript_match) {
  auto* d = reinterpret_cast<CDeducedDetails*>(details);
  return no_subscript_match ? d->fNoSubscriptsDefinedScope : d->fDefinedScope;
}

// The scopes `spec` names: the set itself, or a new set of the one scope.  Every
// member must be a scope.
PyObject* SpecScopes(PyObject* spec) {
  PyTypeObject* scope_type = symrec::gShared.scope.type;
  Ref scopes;
  if (PySet_CheckExact(spec)) {
    scopes = Ref::borrow(spec);
  } else if (PySet_Check(spec) || !PyObject_TypeCheck(spec, scope_type)) {
    extkit::RaiseExpected(PySet_Check(spec) ? "set" : "CScope", spec);
    return nullptr;
  } else {
    scopes.reset(PySet_New(nullptr));
    if (!scopes || PySet_Add(scopes.get(), spec) < 0) return nullptr;
    return scopes.release();
  }
  Ref it(PyObject_GetIter(scopes.get()));
  if (!it) return nullptr;
  while (Ref member{PyIter_Next(it.get())}) {
    if (!extkit::CheckInstanceArg(member.get(), scope_type, "spec member", false)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return scopes.release();
}

// The class itself when `spec` names its scope, else None.  Until bases are found
// there are none to search, and scopes are matched as given, not widened to their
// primary locations.
PyObject* FindMatchingClassDetails(CClassDetails* self, PyObject* spec, int no_subscript_match,
                                   const FindMatchingClassDetailsArgs*) {
  Ref scopes(SpecScopes(spec));
  if (!scopes) return nullptr;
  PyObject* me = reinterpret_cast<PyObject*>(self);
  const int own = PySet_Contains(scopes.get(), KeyScope(me, no_subscript_match));
  if (own < 0) return nullptr;
  if (own) return Py_NewRef(me);
  Py_RETURN_NONE;
}

using FindMatching = extkit::Overridable<
    FindMatchingClassDetails, "FindMatchingClassDetails", extkit::AsObject<>, extkit::Arg<"spec">,
    extkit::Arg<"no_subscript_match", extkit::Truth>,
    extkit::Record<FindMatchingClassDetailsArgs,
                   extkit::Field<"primary_expand_spec",
                                 &FindMatchingClassDetailsArgs::primary_expand_spec,
                                 extkit::Truth>>>;

#define DC_STUB(member) EXTKIT_STUB_SLOT(CClassDetails_vtab, "CClassDetails", member)
const CClassDetails_vtab kClassDetailsVtab = {
    .base = kDetailsVtab,
    DC_STUB(_SetGenericFlags),
    DC_STUB(_SetImmediateBaseClassList),
    DC_STUB(_SetAllBaseDetailsList),
    .FindMatchingClassDetails = FindMatching::Entry,
};

// Every object field; the collector visits all but the three text fields.
using DetailsAll = extkit::GcFields<
    &CDeducedDetails::fDefinedScope, &CDeducedDetails::fNoSubscriptsDefinedScope,
    &CDeducedDetails::fDefinedScopeName, &CDeducedDetails::fNoSubscriptsDefinedScopeName,
    &CDeducedDetails::fSubscripts, &CDeducedDetails::fPrimarySingle,
    &CDeducedDetails::fParentDetails, &CDeducedDetails::_fSingleFileDetailsDict,
    &CDeducedDetails::_fDetailsStore>;
using DetailsGc = extkit::GcFields<
    &CDeducedDetails::fDefinedScope, &CDeducedDetails::fNoSubscriptsDefinedScope,
    &CDeducedDetails::fPrimarySingle, &CDeducedDetails::fParentDetails,
    &CDeducedDetails::_fSingleFileDetailsDict, &CDeducedDetails::_fDetailsStore>;
using ClassGc = extkit::GcFields<&CClassDetails::fImmediateBaseList,
                                 &CClassDetails::fAllBaseDetailsList>;

bool IsClassDetails(PyObject* o) { return PyObject_TypeCheck(o, &gClassDetailsType); }

PyObject* Details_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* d = reinterpret_cast<CDeducedDetails*>(o);
  d->vtab = IsClassDetails(o) ? &kClassDetailsVtab.base : &kDetailsVtab;
  for (auto field : DetailsAll::kFields) d->*field = Py_NewRef(Py_None);
  if (IsClassDetails(o)) {
    for (auto field : ClassGc::kFields) reinterpret_cast<CClassDetails*>(o)->*field = Py_NewRef(Py_None);
  }
  return o;
}

int NotYetInit(PyObject* self, PyObject*, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", Py_TYPE(self)->tp_name);
  return -1;
}

int Details_traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int r = DetailsGc::Traverse(self, visit, arg)) return r;
  return IsClassDetails(self) ? ClassGc::Traverse(self, visit, arg) : 0;
}

int Details_clear(PyObject* self) {
  auto* d = reinterpret_cast<CDeducedDetails*>(self);
  for (auto field : DetailsGc::kFields) extkit::SetField(d->*field, Py_None);
  if (IsClassDetails(self)) {
    for (auto field : ClassGc::kFields) {
      extkit::SetField(reinterpret_cast<CClassDetails*>(self)->*field, Py_None);
    }
  }
  return 0;
}

void Details_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  DetailsAll::Clear(self);
  if (IsClassDetails(self)) ClassGc::Clear(self);
  Py_TYPE(self)->tp_free(self);
}

#define DD_MEMBER(name) EXTKIT_READONLY_OBJECT(CDeducedDetails, name)
PyGetSetDef gDetailsGetSet[] = {
    DD_MEMBER(fDefinedScope),
    DD_MEMBER(fNoSubscriptsDefinedScope),
    DD_MEMBER(fDefinedScopeName),
    DD_MEMBER(fNoSubscriptsDefinedScopeName),
    DD_MEMBER(fSubscripts),
    DD_MEMBER(fPrimarySingle),
    DD_MEMBER(fParentDetails),
    EXTKIT_READONLY_FLAG(CDeducedDetails, fFinalized),
    DD_MEMBER(_fSingleFileDetailsDict),
    DD_MEMBER(_fDetailsStore),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef gClassGetSet[] = {
    EXTKIT_READONLY_FLAG(CClassDetails, fIsTypingGenericName),
    EXTKIT_READONLY_FLAG(CClassDetails, fIsSubscriptable),
    EXTKIT_READONLY_OBJECT(CClassDetails, fImmediateBaseList),
    EXTKIT_READONLY_OBJECT(CClassDetails, fAllBaseDetailsList),
    EXTKIT_READONLY_FLAG(CClassDetails, fAllBasesResolved),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define DD_PY(cls, name) EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<cls "." #name>, nullptr)
PyMethodDef gDetailsMethods[] = {
    DD_PY("CDeducedDetails", _AddSingleFileDetails),
    DD_PY("CDeducedDetails", _Finalize),
    DD_PY("CDeducedDetails", _NameMatches),
    DD_PY("CDeducedDetails", _GetSingleFileDetails),
    DD_PY("CDeducedDetails", GetTypeVarSubstitionDict),
    DD_PY("CDeducedDetails", GetOrderedTypeVars),
    DD_PY("CDeducedDetails", UsesTypeVar),
    DD_PY("CDeducedDetails", SpecializeSingle),
    DD_PY("CDeducedDetails", Specialize),
    DD_PY("CDeducedDetails", _SpecializeWithGivenSubscripts),
    DD_PY("CDeducedDetails", _SpecializeScopeName),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef gClassMethods[] = {
    DD_PY("CClassDetails", _SetGenericFlags),
    DD_PY("CClassDetails", _SetImmediateBaseClassList),
    DD_PY("CClassDetails", _SetAllBaseDetailsList),
    FindMatching::Def("This class, or the first of its bases, that spec names by scope."),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyObject* NewBaselessClassDetails(PyObject* scope, PyObject* store) {
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  Ref unspecialized(reinterpret_cast<PyObject*>(s->vtab->Unspecialized(s)));
  if (!unspecialized) return nullptr;
  Ref o(Details_new(&gClassDetailsType, nullptr, nullptr));
  if (!o) return nullptr;
  auto* d = reinterpret_cast<CClassDetails*>(o.get());
  Ref per_file(PyDict_New());
  if (!per_file) return nullptr;
  Ref immediate(PyList_New(0));
  if (!immediate) return nullptr;
  Ref all(PyList_New(0));
  if (!all) return nullptr;
  extkit::SetField(d->base.fDefinedScope, scope);
  extkit::SetField(d->base.fNoSubscriptsDefinedScope, unspecialized.get());
  extkit::SetField(d->base.fDefinedScopeName, s->name);
  extkit::SetField(d->base.fNoSubscriptsDefinedScopeName,
                   reinterpret_cast<symrec::CScope*>(unspecialized.get())->name);
  extkit::SetField(d->base._fSingleFileDetailsDict, per_file.get());
  extkit::SetField(d->base._fDetailsStore, store);
  extkit::SetField(d->fImmediateBaseList, immediate.get());
  extkit::SetField(d->fAllBaseDetailsList, all.get());
  d->fAllBasesResolved = 0;
  return o.release();
}

int CreateDetailsClasses(PyObject* m) {
  for (PyTypeObject* t : {&gDeducedDetailsType, &gClassDetailsType}) {
    t->tp_new = Details_new;
    t->tp_init = NotYetInit;
    t->tp_traverse = Details_traverse;
    t->tp_clear = Details_clear;
    t->tp_dealloc = Details_dealloc;
  }
  gDeducedDetailsType.tp_methods = gDetailsMethods;
  gDeducedDetailsType.tp_getset = gDetailsGetSet;
  gDeducedDetailsType.tp_doc = "What inference knows of the scope a class, callable or alias defines.";
  gClassDetailsType.tp_base = &gDeducedDetailsType;
  gClassDetailsType.tp_methods = gClassMethods;
  gClassDetailsType.tp_getset = gClassGetSet;
  gClassDetailsType.tp_doc = "The details of a class: its generic flags and its bases.";
  if (extkit::PublishType(m, &gDeducedDetailsType, &kDetailsVtab) < 0) return -1;
  return extkit::PublishType(m, &gClassDetailsType, &kClassDetailsVtab);
}

PyTypeObject gDeducedDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CDeducedDetails", sizeof(CDeducedDetails),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gClassDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CClassDetails", sizeof(CClassDetails),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceddetails
