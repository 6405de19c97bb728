// pysource.deduceddetails: the details objects.  Their fields and method tables are
// in place; construction and the operations are not built yet and raise
// NotImplementedError naming themselves.
#include "extkit/gcfields.h"
#include "extkit/stubs.h"
#include "pysource/deduceddetails/internal.h"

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

#define DC_STUB(member) EXTKIT_STUB_SLOT(CClassDetails_vtab, "CClassDetails", member)
const CClassDetails_vtab kClassDetailsVtab = {
    .base = kDetailsVtab,
    DC_STUB(_SetGenericFlags),
    DC_STUB(_SetImmediateBaseClassList),
    DC_STUB(_SetAllBaseDetailsList),
    DC_STUB(FindMatchingClassDetails),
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
    DD_PY("CClassDetails", FindMatchingClassDetails),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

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
