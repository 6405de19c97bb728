// pysource.deduceddetails: Literal forms.  The values a Literal form admits are read
// from its subscripts and never evaluated: the names True, False and None, single
// constants (symrec's constant reader), the values of another Literal form that a
// subscript names, and enumeration members named inside their own class.  The classes
// of those values give the form the one base that base discovery sees.
#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "extkit/names.h"
#include "pysource/_quickget.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/tokstep.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using SP = CSpecialFormDetails;

constexpr const char* kNameTexts[] = {"Literal", "None", "str", "bytes", "bool", "int"};
using N = extkit::NameList<kNameTexts>;

struct Bound {
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::RemoveAllScopeIndicies_fn* RemoveAllScopeIndicies = nullptr;
  PyObject* ObjectForConstantLiteral = nullptr;  // symrec's Python function
} gBound;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

const _CDetailsStoreImpl_vtab* Table(Impl* self) {
  return reinterpret_cast<const _CDetailsStoreImpl_vtab*>(self->base.base.vtab);
}

const CSpecialFormDetails_vtab* FormTable(SP* details) {
  return reinterpret_cast<const CSpecialFormDetails_vtab*>(details->base.base.vtab);
}

// `details` read as special-form details, or null with the error of reading its
// form name through anything else.
SP* SpecialForm(PyObject* details) {
  if (PyObject_TypeCheck(details, &gSpecialFormDetailsType)) return reinterpret_cast<SP*>(details);
  extkit::RaiseNoneAttributeOrExpected(details, "fSpecialFormName", "CSpecialFormDetails");
  return nullptr;
}

// The builtins class name a constant's class is looked up under (borrowed), or null
// for a value without one (a float, a complex number, the ellipsis).  A bool is
// tested before int: it is classed "bool", never "int".
PyObject* ValueClassName(PyObject* value) {
  if (value == Py_None) return N::Get<"None">();
  if (PyUnicode_Check(value)) return N::Get<"str">();
  if (PyBytes_Check(value)) return N::Get<"bytes">();
  if (PyBool_Check(value)) return N::Get<"bool">();
  if (PyLong_Check(value)) return N::Get<"int">();
  return nullptr;
}

// Appends the one constant `term` is, when its text is exactly one constant;
// nothing otherwise (a debug line on standard output while checks are on).
int AddConstant(PyObject* term, PyObject* text, PyObject* out) {
  Ref value(PyObject_CallOneArg(gBound.ObjectForConstantLiteral, text));
  if (value) return PyList_Append(out, value.get());
  if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) return -1;
  PyErr_Clear();
  if (!extkit::gDebugChecks) return 0;
  Ref line(PyUnicode_FromFormat("SyntaxError in GetMatchingLiterals(): %R", term));
  if (!line) return -1;
  Ref printed(PyObject_CallOneArg(gState.builtin_print, line.get()));
  return printed ? 0 : -1;
}

// Appends to `values` (made when the first Literal form is met) the values of each
// Literal form that `single` denotes as a typing special form.
int AddFormValues(Impl* self, PyObject* single, PyObject* ctx, Ref& values) {
  deducetyping::CTypingGenericSupport* typing = StoreTypingSupport(self, "IsSpecialFormReturnsName");
  if (!typing) return -1;
  Ref form(TypingMethods(typing)->IsSpecialFormReturnsName(typing, single, nullptr));
  if (!form) return -1;
  if (form.get() == Py_None) return 0;
  symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
  symrec::NamesMatchArgs loose;
  loose.n = 2;
  loose.ignore_index = 1;
  loose.ignore_subscripts = Py_True;
  const int literal = ops->vtab->NamesMatch(ops, form.get(), N::Get<"Literal">(), &loose);
  if (literal < 0) return -1;
  if (!literal) return 0;
  if (!sharedlayouts::gBound.single_resolved.IsInstance(single)) {
    extkit::RaiseExpected("CSingleResolvedInfo", single);
    return -1;
  }
  PyObject* where = reinterpret_cast<symrec::CSingleResolvedInfo*>(single)->scope;
  if (!symrec::gShared.scope.IsInstance(where)) {
    extkit::RaiseNoneAttributeOrExpected(where, "loc", "CScope");
    return -1;
  }
  Ref form_scope(Obj(symrec::gShared.Scope(reinterpret_cast<symrec::CScope*>(where)->loc,
                                           form.get(), nullptr)));
  if (!form_scope) return -1;
  if (!GetDetailsForScopeForm::Accepts(form_scope.get(), ctx, nullptr)) return -1;
  Ref details(Table(self)->_GetDetailsForScope(self, form_scope.get(), ctx, 0));
  if (!details) return -1;
  if (!PyObject_TypeCheck(details.get(), &gSpecialFormDetailsType)) return 0;
  auto* other = reinterpret_cast<SP*>(details.get());
  if (!IsLiteralName(other->fSpecialFormName)) return 0;
  if (!values) {
    values.reset(PyList_New(0));
    if (!values) return -1;
  }
  Ref all(FormTable(other)->GetAllConstValues(other));
  if (!all) return -1;
  return PyList_Extend(values.get(), all.get());
}

// Appends the values of a term that starts with a name: those of the Literal forms it
// resolves to as a type hint, else the term itself when it is one identifier read
// in an enumeration class (a member named inside its class).
int AddNamedValues(Impl* self, symrec::CFullyScopedName* term, PyObject* ctx, PyObject* out) {
  Ref hint(Obj(term->vtab->ReplaceTypeHint(term, 1)));
  if (!hint) return -1;
  Ref result(ResolveWithEngine(self, hint.get(), ctx));
  if (!result) return -1;
  Ref values;
  if (result.get() != Py_None) {
    deduceengine::CDeduceEngine* engine = StoreEngine(self, "_EnsureTypingReplaced");
    if (!engine) return -1;
    Ref hold(Py_NewRef(self->_fEngine));
    Ref expanded(EngineMethods(engine)->_EnsureTypingReplaced(engine, hint.get(), result.get(), ctx));
    if (!expanded) return -1;
    if (expanded.get() != Py_None) {
      Ref it(PyObject_GetIter(expanded.get()));
      if (!it) return -1;
      while (Ref single{PyIter_Next(it.get())}) {
        if (AddFormValues(self, single.get(), ctx, values) < 0) return -1;
      }
      if (PyErr_Occurred()) return -1;
    }
  }
  if (values) return PyList_Extend(out, values.get());
  const int identifier = PyUnicode_IsIdentifier(term->name);
  if (identifier < 0) return -1;
  if (!identifier) return 0;
  Ref enum_class(Table(self)->GetClassDetailsIfEnumSubClass(self, term->scope, ctx));
  if (!enum_class) return -1;
  return enum_class.get() == Py_None ? 0 : PyList_Append(out, Obj(term));
}

// Appends the values one subscript term contributes.
int AddTermValues(Impl* self, PyObject* term_obj, PyObject* ctx, PyObject* out) {
  if (term_obj == Py_None) return 0;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(term_obj)) {
    extkit::RaiseExpected("CFullyScopedName", term_obj);
    return -1;
  }
  auto* term = reinterpret_cast<symrec::CFullyScopedName*>(term_obj);
  Ref hold = Ref::borrow(term_obj);
  PyObject* text = term->name;
  if (!PyUnicode_Check(text)) {
    extkit::RaiseExpected("str", text);
    return -1;
  }
  if (PyUnicode_GET_LENGTH(text) == 0) return 0;
  PyObject* fixed = PyDict_GetItemWithError(gState.unassignable_literals, text);
  if (fixed) return PyList_Append(out, fixed);
  if (PyErr_Occurred()) return -1;
  const int token = gBound.GetTokenType(text, nullptr);
  if (token < -1) return -1;
  if (token == tokstep::kTokenId_NAME) return AddNamedValues(self, term, ctx, out);
  return AddConstant(term_obj, text, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the store's Literal and alias operations read through it.

PyObject* ResolveWithEngine(Impl* self, PyObject* scoped_name, PyObject* ctx) {
  deduceengine::CDeduceEngine* engine = StoreEngine(self, "ResolveToResult");
  if (!engine) return nullptr;
  Ref hold(Py_NewRef(self->_fEngine));
  deduceengine::CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  Ref result(EngineMethods(engine)->ResolveToResult(engine, scoped_name, &opt));
  if (!result) return nullptr;
  if (result.get() != Py_None && !deducectx::gShared.result.IsInstance(result.get())) {
    extkit::RaiseExpected("CResolveResult", result.get());
    return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------------------
// The operations.

int InitializeSpecialFormDetails(Impl* self, PyObject* details, PyObject* ctx) {
  SP* form = SpecialForm(details);
  if (!form) return -1;
  if (!IsLiteralName(form->fSpecialFormName)) return 0;
  return Table(self)->_InitializeLiteralDetails(self, details, ctx);
}

int InitializeLiteralDetails(Impl* self, PyObject* details, PyObject* ctx) {
  SP* form = SpecialForm(details);
  if (!form) return -1;
  if (!IsLiteralName(form->fSpecialFormName)) return 0;
  placememo::CPlaceMemo* memo = StoreLocCache(self, "GetBuiltinLoc");
  if (!memo) return -1;
  Ref builtins_loc(placememo::GetBuiltinLoc(memo));
  if (!builtins_loc) return -1;
  // Without a builtins module no value has a class: the form is left unfilled.
  if (builtins_loc.get() == Py_None) return 0;
  auto* builtins = symrec::gShared.GlobalScope(builtins_loc.get());
  if (!builtins) return -1;
  Ref builtins_ref(Obj(builtins));
  Ref defined(Py_NewRef(form->base.base.fDefinedScope));
  Ref values(Table(self)->_GetLiteralValueListFromSpecialForm(self, defined.get(), ctx));
  if (!values) return -1;
  // Class scope to class details, in the order the classes are first met; a class
  // whose look-up gave none is looked up again for a later value.
  Ref classes(PyDict_New());
  if (!classes) return -1;
  const auto* store = reinterpret_cast<const CDetailsStore_vtab*>(self->base.base.vtab);
  Ref it(PyObject_GetIter(values.get()));
  if (!it) return -1;
  while (Ref value{PyIter_Next(it.get())}) {
    Ref class_scope;
    if (sharedlayouts::gBound.fully_scoped_name.IsInstance(value.get())) {
      class_scope.reset(Py_NewRef(reinterpret_cast<symrec::CFullyScopedName*>(value.get())->scope));
    } else if (PyObject* name = ValueClassName(value.get())) {
      class_scope.reset(Obj(builtins->vtab->ChildScope(builtins, name, nullptr)));
      if (!class_scope) return -1;
    } else {
      continue;
    }
    if (class_scope.get() == Py_None) continue;
    const int known = PyDict_Contains(classes.get(), class_scope.get());
    if (known < 0) return -1;
    if (known) continue;
    Ref class_details(store->GetClassDetails(&self->base, class_scope.get(), ctx));
    if (!class_details) return -1;
    if (class_details.get() != Py_None &&
        PyDict_SetItem(classes.get(), class_scope.get(), class_details.get()) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  Ref class_list(PyDict_Values(classes.get()));
  if (!class_list) return -1;
  return FormTable(form)->_SetConstValuesAndTypes(form, values.get(), class_list.get());
}

PyObject* GetLiteralValueListFromSpecialForm(Impl* self, PyObject* scope_obj, PyObject* ctx) {
  if (!symrec::gShared.scope.IsInstance(scope_obj)) {
    extkit::RaiseNoneAttributeOrExpected(scope_obj, "LeafSubscripts", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  Ref values(PyList_New(0));
  if (!values) return nullptr;
  Ref subscripts(scope->vtab->LeafSubscripts(scope));
  if (!subscripts) return nullptr;
  if (subscripts.get() == Py_None) return values.release();
  Ref parent(scope->vtab->Parent(scope));
  if (!parent) return nullptr;
  symrec::_CExprOps* ops = *sharedlayouts::gSymrec.exprops;
  Ref terms(ops->vtab->SplitSubscriptsIntoTerms(ops, subscripts.get(), parent.get(), nullptr));
  if (!terms) return nullptr;
  Ref it(PyObject_GetIter(terms.get()));
  if (!it) return nullptr;
  while (Ref term{PyIter_Next(it.get())}) {
    if (AddTermValues(self, term.get(), ctx, values.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return values.release();
}

PyObject* FindEffectiveLiteralBaseList(Impl* self, PyObject* details, PyObject* ctx) {
  SP* form = SpecialForm(details);
  if (!form) return nullptr;
  if (!IsLiteralName(form->fSpecialFormName)) return PyList_New(0);
  // A form filled without a builtins module has no class list: no value has a
  // class, as for an empty one.
  Ref classes(form->fTypeOfDetailsList == Py_None ? PyList_New(0)
                                                  : Py_NewRef(form->fTypeOfDetailsList));
  if (!classes) return nullptr;
  if (!GetCommonBaseDetailsForm::Accepts(classes.get(), ctx)) return nullptr;
  Ref common(Table(self)->_GetCommonBaseDetails(self, classes.get(), ctx));
  if (!common) return nullptr;
  if (common.get() == Py_None) return PyList_New(0);
  if (!PyObject_TypeCheck(common.get(), &gClassDetailsType)) {
    extkit::RaiseExpected("CClassDetails", common.get());
    return nullptr;
  }
  auto* base = reinterpret_cast<CDeducedDetails*>(common.get());
  Ref name(gBound.RemoveAllScopeIndicies(base->fDefinedScopeName, nullptr));
  if (!name) return nullptr;
  return Py_BuildValue("[(OO)]", name.get(), common.get());
}

namespace {

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

using FormArg = extkit::Arg<"details", extkit::InstanceOf<&gSpecialFormDetailsType, true>>;
using InitSpecialForm =
    extkit::Method<InitializeSpecialFormDetails, "_InitializeSpecialFormDetails", extkit::AsNone,
                   FormArg, extkit::Arg<"ctx">>;
using InitLiteral = extkit::Method<InitializeLiteralDetails, "_InitializeLiteralDetails",
                                   extkit::AsNone, FormArg, extkit::Arg<"ctx">>;
using ValueList =
    extkit::Method<GetLiteralValueListFromSpecialForm, "_GetLiteralValueListFromSpecialForm",
                   extkit::AsObject<>, extkit::Arg<"scope", extkit::InstanceOf<ScopeType, true>>,
                   extkit::Arg<"ctx">>;
using EffectiveBase = extkit::Method<FindEffectiveLiteralBaseList, "_FindEffectiveLiteralBaseList",
                                     extkit::AsObject<>, FormArg, extkit::Arg<"ctx">>;

}  // namespace

PyMethodDef InitializeSpecialFormDetailsDef() {
  return InitSpecialForm::Def("Fills what a special form needs before its bases: a Literal "
                              "form's values and their classes.");
}
PyMethodDef InitializeLiteralDetailsDef() {
  return InitLiteral::Def("Sets a Literal form's values and the classes of those values.");
}
PyMethodDef GetLiteralValueListFromSpecialFormDef() {
  return ValueList::Def("The values the subscripts of a Literal form's scope admit, in order.");
}
PyMethodDef FindEffectiveLiteralBaseListDef() {
  return EffectiveBase::Def("The one base of a Literal form, [(name, class details)], or [].");
}

int ImportLiteralDependencies() {
  if (N::Intern() < 0 ||
      extkit::Import(quickget::kModuleName, quickget::kGetTokenType, gBound.GetTokenType) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kRemoveAllScopeIndicies,
                     gBound.RemoveAllScopeIndicies) < 0) {
    return -1;
  }
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module) return -1;
  Py_XSETREF(gBound.ObjectForConstantLiteral,
             PyObject_GetAttrString(symrec_module.get(), "ObjectForConstantLiteral"));
  return gBound.ObjectForConstantLiteral ? 0 : -1;
}

}  // namespace deduceddetails
