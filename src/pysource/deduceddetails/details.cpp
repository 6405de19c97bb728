// pysource.deduceddetails: the details objects and the per-file type-variable info.
// Their fields, method tables and text form are in place; construction and the
// operations but the class match are not built yet and raise NotImplementedError
// naming themselves, but for the Python forms the engine's hints ask: no type
// variable is used or bound and no Self value known.  The store makes class details
// without bases here until class details are built.
#include <cstddef>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------
// The details classes and the per-file info, each made from one description: its
// base, its own object fields (those the collector visits marked), its table and its
// Python methods.  An instance holds every field of its class and of its bases.

struct DetailsClass {
  PyTypeObject* type;
  const DetailsClass* base;
  const void* vtab;
  std::vector<Py_ssize_t> objects;    // offsets of the own object fields
  std::vector<Py_ssize_t> collected;  // those the collector visits
  PyMethodDef* methods;
  PyGetSetDef* getset;
  reprfunc repr;
  const char* doc;
};

PyObject*& FieldAt(PyObject* self, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

_CSingleFileTypeVarInfo_vtab gSingleFileVtab;
CSpecialFormDetails_vtab gSpecialFormVtab;
CDetailsWithSelfVar_vtab gWithSelfVarVtab;
CCallableDetails_vtab gCallableVtab;
CTypeAliasDetails_vtab gTypeAliasVtab;
CDefLineDetails_vtab gDefLineVtab;

void FillTables() {
  EXTKIT_STUB_ASSIGN(gSingleFileVtab, "_CSingleFileTypeVarInfo", GetTypeVarSubstitionDict);
  EXTKIT_STUB_ASSIGN(gSingleFileVtab, "_CSingleFileTypeVarInfo", _BuildTypeVarSubstitionDict);
  EXTKIT_STUB_ASSIGN(gSingleFileVtab, "_CSingleFileTypeVarInfo", GetOrderedTypeVars);
  EXTKIT_STUB_ASSIGN(gSingleFileVtab, "_CSingleFileTypeVarInfo", UsesTypeVar);
  EXTKIT_STUB_ASSIGN(gSingleFileVtab, "_CSingleFileTypeVarInfo", Specialize);
  gSpecialFormVtab.base = kClassDetailsVtab;
  EXTKIT_STUB_ASSIGN(gSpecialFormVtab, "CSpecialFormDetails", _SetConstValuesAndTypes);
  EXTKIT_STUB_ASSIGN(gSpecialFormVtab, "CSpecialFormDetails", ContainsLiteralValue);
  EXTKIT_STUB_ASSIGN(gSpecialFormVtab, "CSpecialFormDetails", ContainsLiteralValueFromTypeOfValue);
  EXTKIT_STUB_ASSIGN(gSpecialFormVtab, "CSpecialFormDetails", GetAllConstValues);
  gWithSelfVarVtab.base = kDetailsVtab;
  EXTKIT_STUB_ASSIGN(gWithSelfVarVtab.base, "CDetailsWithSelfVar", _AddSingleFileDetails);
  EXTKIT_STUB_ASSIGN(gWithSelfVarVtab, "CDetailsWithSelfVar", UsesSelfTypeVar);
  EXTKIT_STUB_ASSIGN(gWithSelfVarVtab, "CDetailsWithSelfVar", GetSelfTypeVarValue);
  EXTKIT_STUB_ASSIGN(gWithSelfVarVtab, "CDetailsWithSelfVar", GetDefaultSelfTypeVarValue);
  EXTKIT_STUB_ASSIGN(gWithSelfVarVtab, "CDetailsWithSelfVar", _SetMethodFlags);
  gCallableVtab.base = gWithSelfVarVtab;
  EXTKIT_STUB_ASSIGN(gCallableVtab, "CCallableDetails", GetHintedArgIndexes);
  EXTKIT_STUB_ASSIGN(gCallableVtab, "CCallableDetails", _ComputeHintedArgIndexes);
  EXTKIT_STUB_ASSIGN(gCallableVtab, "CCallableDetails", _SetHintedArgIndexes);
  gTypeAliasVtab.base = kDetailsVtab;
  EXTKIT_STUB_ASSIGN(gTypeAliasVtab, "CTypeAliasDetails", GetTypeAliasScopeRec);
  gDefLineVtab.base = gWithSelfVarVtab;
  EXTKIT_STUB_ASSIGN(gDefLineVtab, "CDefLineDetails", GetDefLineScopeRec);
}

#define DD_PY(cls, name) EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<cls "." #name>, nullptr)
PyMethodDef gSingleFileMethods[] = {
    DD_PY("_CSingleFileTypeVarInfo", GetTypeVarSubstitionDict),
    DD_PY("_CSingleFileTypeVarInfo", _BuildTypeVarSubstitionDict),
    DD_PY("_CSingleFileTypeVarInfo", GetOrderedTypeVars),
    DD_PY("_CSingleFileTypeVarInfo", UsesTypeVar),
    DD_PY("_CSingleFileTypeVarInfo", Specialize),
    extkit::kEndMethods};
PyMethodDef gDetailsMethods[] = {
    DD_PY("CDeducedDetails", _AddSingleFileDetails),
    DD_PY("CDeducedDetails", _Finalize),
    DD_PY("CDeducedDetails", _NameMatches),
    DD_PY("CDeducedDetails", _GetSingleFileDetails),
    EXTKIT_METHOD_ENTRY("GetTypeVarSubstitionDict", extkit::AnswerFunction<extkit::AnswerEmptyDict>,
                        nullptr),
    DD_PY("CDeducedDetails", GetOrderedTypeVars),
    EXTKIT_METHOD_ENTRY("UsesTypeVar", extkit::AnswerFunction<extkit::AnswerFalse>, nullptr),
    DD_PY("CDeducedDetails", SpecializeSingle),
    DD_PY("CDeducedDetails", Specialize),
    DD_PY("CDeducedDetails", _SpecializeWithGivenSubscripts),
    DD_PY("CDeducedDetails", _SpecializeScopeName),
    extkit::kEndMethods};
PyMethodDef gClassMethods[] = {
    DD_PY("CClassDetails", _SetGenericFlags),
    DD_PY("CClassDetails", _SetImmediateBaseClassList),
    DD_PY("CClassDetails", _SetAllBaseDetailsList),
    FindMatching::Def("This class, or the first of its bases, that spec names by scope."),
    extkit::kEndMethods};
PyMethodDef gSpecialFormMethods[] = {
    DD_PY("CSpecialFormDetails", _SetConstValuesAndTypes),
    DD_PY("CSpecialFormDetails", ContainsLiteralValue),
    DD_PY("CSpecialFormDetails", ContainsLiteralValueFromTypeOfValue),
    DD_PY("CSpecialFormDetails", GetAllConstValues),
    extkit::kEndMethods};
PyMethodDef gWithSelfVarMethods[] = {
    DD_PY("CDetailsWithSelfVar", _AddSingleFileDetails),
    DD_PY("CDetailsWithSelfVar", UsesSelfTypeVar),
    EXTKIT_METHOD_ENTRY("GetSelfTypeVarValue", extkit::AnswerFunction<extkit::AnswerNone>,
                        nullptr),
    DD_PY("CDetailsWithSelfVar", GetDefaultSelfTypeVarValue),
    DD_PY("CDetailsWithSelfVar", _SetMethodFlags),
    extkit::kEndMethods};
PyMethodDef gCallableMethods[] = {
    DD_PY("CCallableDetails", GetHintedArgIndexes),
    DD_PY("CCallableDetails", _ComputeHintedArgIndexes),
    DD_PY("CCallableDetails", _SetHintedArgIndexes),
    extkit::kEndMethods};
PyMethodDef gTypeAliasMethods[] = {DD_PY("CTypeAliasDetails", GetTypeAliasScopeRec),
                                   extkit::kEndMethods};
PyMethodDef gDefLineMethods[] = {DD_PY("CDefLineDetails", GetDefLineScopeRec),
                                 extkit::kEndMethods};

template <class T, Py_ssize_t T::*Field>
PyObject* GetSize(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<T*>(self)->*Field);
}

#define DD_OBJ(T, name) EXTKIT_READONLY_OBJECT(T, name)
#define DD_FLAG(T, name) EXTKIT_READONLY_FLAG(T, name)
constexpr PyGetSetDef kEndGetSet = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef gSingleFileGetSet[] = {
    DD_OBJ(_CSingleFileTypeVarInfo, fLoc),
    DD_OBJ(_CSingleFileTypeVarInfo, fSubscripts),
    DD_OBJ(_CSingleFileTypeVarInfo, fOrderedTypeVars),
    DD_FLAG(_CSingleFileTypeVarInfo, fHasDeclTypeParams),
    DD_OBJ(_CSingleFileTypeVarInfo, fParentDetails),
    DD_OBJ(_CSingleFileTypeVarInfo, fCachedTypeVarSubstitutionDict),
    kEndGetSet};
PyGetSetDef gDetailsGetSet[] = {
    DD_OBJ(CDeducedDetails, fDefinedScope),
    DD_OBJ(CDeducedDetails, fNoSubscriptsDefinedScope),
    DD_OBJ(CDeducedDetails, fDefinedScopeName),
    DD_OBJ(CDeducedDetails, fNoSubscriptsDefinedScopeName),
    DD_OBJ(CDeducedDetails, fSubscripts),
    DD_OBJ(CDeducedDetails, fPrimarySingle),
    DD_OBJ(CDeducedDetails, fParentDetails),
    DD_FLAG(CDeducedDetails, fFinalized),
    DD_OBJ(CDeducedDetails, _fSingleFileDetailsDict),
    DD_OBJ(CDeducedDetails, _fDetailsStore),
    kEndGetSet};
PyGetSetDef gClassGetSet[] = {
    DD_FLAG(CClassDetails, fIsTypingGenericName), DD_FLAG(CClassDetails, fIsSubscriptable),
    DD_OBJ(CClassDetails, fImmediateBaseList),    DD_OBJ(CClassDetails, fAllBaseDetailsList),
    DD_FLAG(CClassDetails, fAllBasesResolved),    kEndGetSet};
PyGetSetDef gSpecialFormGetSet[] = {
    DD_OBJ(CSpecialFormDetails, fSpecialFormName),
    DD_OBJ(CSpecialFormDetails, fBoolConstValues),
    DD_OBJ(CSpecialFormDetails, fNonBoolConstValues),
    DD_OBJ(CSpecialFormDetails, fTypeOfDetailsList),
    DD_OBJ(CSpecialFormDetails, fSubscriptDetailList),
    kEndGetSet};
PyGetSetDef gWithSelfVarGetSet[] = {
    DD_FLAG(CDetailsWithSelfVar, fUsesSelfTypeVar),
    {"fMethodFlags", GetSize<CDetailsWithSelfVar, &CDetailsWithSelfVar::fMethodFlags>, nullptr,
     nullptr, nullptr},
    kEndGetSet};
PyGetSetDef gCallableGetSet[] = {DD_OBJ(CCallableDetails, fHintedArgIndexes), kEndGetSet};
PyGetSetDef gTypeAliasGetSet[] = {DD_OBJ(CTypeAliasDetails, fScopedNameDefined),
                                  DD_OBJ(CTypeAliasDetails, fDefinition),
                                  DD_OBJ(CTypeAliasDetails, _fTypeAliasScopeRec), kEndGetSet};
PyGetSetDef gDefLineGetSet[] = {DD_OBJ(CDefLineDetails, _fDefLineScopeRec), kEndGetSet};

// The class name, the defined scope and the subscripts.
PyObject* Details_repr(PyObject* self) {
  auto* d = reinterpret_cast<CDeducedDetails*>(self);
  return PyUnicode_FromFormat("%s(%R, subscripts=%S)", extkit::ShortTypeName(Py_TYPE(self)),
                              d->fDefinedScope, d->fSubscripts);
}

#define OFF(T, f) static_cast<Py_ssize_t>(offsetof(T, f))
using SF = _CSingleFileTypeVarInfo;
using DD = CDeducedDetails;
using SP = CSpecialFormDetails;
using TA = CTypeAliasDetails;

const DetailsClass kSingleFileClass{
    &gSingleFileTypeVarInfoType, nullptr, &gSingleFileVtab,
    {OFF(SF, fLoc), OFF(SF, fSubscripts), OFF(SF, fOrderedTypeVars), OFF(SF, fParentDetails),
     OFF(SF, fCachedTypeVarSubstitutionDict)},
    {OFF(SF, fLoc), OFF(SF, fOrderedTypeVars), OFF(SF, fParentDetails),
     OFF(SF, fCachedTypeVarSubstitutionDict)},
    gSingleFileMethods, gSingleFileGetSet, nullptr,
    "The type variables one defining file binds for a details, and its subscripts."};
const DetailsClass kDetailsClass{
    &gDeducedDetailsType, nullptr, &kDetailsVtab,
    {OFF(DD, fDefinedScope), OFF(DD, fNoSubscriptsDefinedScope), OFF(DD, fDefinedScopeName),
     OFF(DD, fNoSubscriptsDefinedScopeName), OFF(DD, fSubscripts), OFF(DD, fPrimarySingle),
     OFF(DD, fParentDetails), OFF(DD, _fSingleFileDetailsDict), OFF(DD, _fDetailsStore)},
    {OFF(DD, fDefinedScope), OFF(DD, fNoSubscriptsDefinedScope), OFF(DD, fPrimarySingle),
     OFF(DD, fParentDetails), OFF(DD, _fSingleFileDetailsDict), OFF(DD, _fDetailsStore)},
    gDetailsMethods, gDetailsGetSet, Details_repr,
    "What inference knows of the scope a class, callable or alias defines."};
const DetailsClass kClassClass{
    &gClassDetailsType, &kDetailsClass, &kClassDetailsVtab,
    {OFF(CClassDetails, fImmediateBaseList), OFF(CClassDetails, fAllBaseDetailsList)},
    {OFF(CClassDetails, fImmediateBaseList), OFF(CClassDetails, fAllBaseDetailsList)},
    gClassMethods, gClassGetSet, nullptr,
    "The details of a class: its generic flags and its bases."};
const DetailsClass kSpecialFormClass{
    &gSpecialFormDetailsType, &kClassClass, &gSpecialFormVtab,
    {OFF(SP, fSpecialFormName), OFF(SP, fBoolConstValues), OFF(SP, fNonBoolConstValues),
     OFF(SP, fTypeOfDetailsList), OFF(SP, fSubscriptDetailList)},
    {OFF(SP, fBoolConstValues), OFF(SP, fNonBoolConstValues), OFF(SP, fTypeOfDetailsList),
     OFF(SP, fSubscriptDetailList)},
    gSpecialFormMethods, gSpecialFormGetSet, nullptr,
    "The details of a typing special form; a Literal form holds its values."};
const DetailsClass kWithSelfVarClass{
    &gDetailsWithSelfVarType, &kDetailsClass, &gWithSelfVarVtab, {}, {},
    gWithSelfVarMethods, gWithSelfVarGetSet, nullptr,
    "The details of a def or def line: the implicit Self type variable and method kind."};
const DetailsClass kCallableClass{
    &gCallableDetailsType, &kWithSelfVarClass, &gCallableVtab,
    {OFF(CCallableDetails, fHintedArgIndexes)}, {OFF(CCallableDetails, fHintedArgIndexes)},
    gCallableMethods, gCallableGetSet, nullptr,
    "The details of a def, all its defining files merged."};
const DetailsClass kTypeAliasClass{
    &gTypeAliasDetailsType, &kDetailsClass, &gTypeAliasVtab,
    {OFF(TA, fScopedNameDefined), OFF(TA, fDefinition), OFF(TA, _fTypeAliasScopeRec)},
    {OFF(TA, fScopedNameDefined), OFF(TA, _fTypeAliasScopeRec)},
    gTypeAliasMethods, gTypeAliasGetSet, nullptr,
    "The details of a type alias, with the facts record of its pseudo scope."};
const DetailsClass kDefLineClass{
    &gDefLineDetailsType, &kWithSelfVarClass, &gDefLineVtab,
    {OFF(CDefLineDetails, _fDefLineScopeRec)}, {OFF(CDefLineDetails, _fDefLineScopeRec)},
    gDefLineMethods, gDefLineGetSet, nullptr,
    "The details of a def line, with the facts record naming its type parameters."};

const DetailsClass* const kClasses[] = {&kSingleFileClass,   &kDetailsClass,     &kClassClass,
                                        &kSpecialFormClass,  &kWithSelfVarClass, &kCallableClass,
                                        &kTypeAliasClass,    &kDefLineClass};

// The description of `type`, a class of this module or a Python subclass of one.
const DetailsClass* DescriptionOf(PyTypeObject* type) {
  for (PyTypeObject* t = type; t; t = t->tp_base) {
    for (const DetailsClass* c : kClasses) {
      if (c->type == t) return c;
    }
  }
  return nullptr;
}

PyObject* Details_new(PyTypeObject* type, PyObject*, PyObject*) {
  const DetailsClass* c = DescriptionOf(type);
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  // Every layout here keeps its table right after the object header.
  *reinterpret_cast<const void**>(reinterpret_cast<char*>(o) + sizeof(PyObject)) = c->vtab;
  for (; c; c = c->base) {
    for (Py_ssize_t off : c->objects) FieldAt(o, off) = Py_NewRef(Py_None);
  }
  return o;
}

int Details_traverse(PyObject* self, visitproc visit, void* arg) {
  for (const DetailsClass* c = DescriptionOf(Py_TYPE(self)); c; c = c->base) {
    for (Py_ssize_t off : c->collected) Py_VISIT(FieldAt(self, off));
  }
  return 0;
}

int Details_clear(PyObject* self) {
  for (const DetailsClass* c = DescriptionOf(Py_TYPE(self)); c; c = c->base) {
    for (Py_ssize_t off : c->collected) extkit::SetField(FieldAt(self, off), Py_None);
  }
  return 0;
}

void Details_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  for (const DetailsClass* c = DescriptionOf(Py_TYPE(self)); c; c = c->base) {
    for (Py_ssize_t off : c->objects) Py_CLEAR(FieldAt(self, off));
  }
  Py_TYPE(self)->tp_free(self);
}

int PublishClass(PyObject* m, const DetailsClass& c) {
  PyTypeObject& t = *c.type;
  if (c.base) t.tp_base = c.base->type;
  t.tp_new = Details_new;
  t.tp_init = extkit::NotYetInit;
  t.tp_traverse = Details_traverse;
  t.tp_clear = Details_clear;
  t.tp_dealloc = Details_dealloc;
  t.tp_repr = c.repr;
  t.tp_methods = c.methods;
  t.tp_getset = c.getset;
  t.tp_doc = c.doc;
  return extkit::PublishType(m, &t, c.vtab);
}

}  // namespace

PyObject* NewBaselessClassDetails(PyObject* scope, PyObject* store, PyObject* primary) {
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
  extkit::SetField(d->base.fPrimarySingle, primary);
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

int CreateSingleFileClass(PyObject* m) {
  FillTables();
  return PublishClass(m, kSingleFileClass);
}

int CreateBaseDetailsClass(PyObject* m) { return PublishClass(m, kDetailsClass); }

int CreateDerivedDetailsClasses(PyObject* m) {
  for (const DetailsClass* c : {&kClassClass, &kSpecialFormClass, &kWithSelfVarClass,
                                &kCallableClass, &kTypeAliasClass, &kDefLineClass}) {
    if (PublishClass(m, *c) < 0) return -1;
  }
  return 0;
}

constexpr unsigned long kDetailsFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
PyTypeObject gSingleFileTypeVarInfoType =
    extkit::StaticType("pysource.deduceddetails._CSingleFileTypeVarInfo",
                       sizeof(_CSingleFileTypeVarInfo), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gDeducedDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CDeducedDetails", sizeof(CDeducedDetails), kDetailsFlags);
PyTypeObject gClassDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CClassDetails", sizeof(CClassDetails), kDetailsFlags);
PyTypeObject gSpecialFormDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CSpecialFormDetails", sizeof(CSpecialFormDetails), kDetailsFlags);
PyTypeObject gDetailsWithSelfVarType = extkit::StaticType(
    "pysource.deduceddetails.CDetailsWithSelfVar", sizeof(CDetailsWithSelfVar), kDetailsFlags);
PyTypeObject gCallableDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CCallableDetails", sizeof(CCallableDetails), kDetailsFlags);
PyTypeObject gTypeAliasDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CTypeAliasDetails", sizeof(CTypeAliasDetails), kDetailsFlags);
PyTypeObject gDefLineDetailsType = extkit::StaticType(
    "pysource.deduceddetails.CDefLineDetails", sizeof(CDefLineDetails), kDetailsFlags);

}  // namespace deduceddetails
