// pysource.deduceddetails: the details objects and the per-file type-variable info:
// construction, the per-file entries, type-variable substitution, specialization of
// names and singles, class bases and the class match, Literal value sets, the Self
// type variable and hinted indexes of defs, and the pseudo-scope records of type
// aliases and def lines.
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/stubs.h"
#include "pysource/deducecalls.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace deduceddetails {
namespace {

using extkit::Ref;

// Function pointers and two constant objects that ImportDetailsDependencies fills. The code below
// calls through them with no null test, so that import has to succeed before the first details
// object is constructed: even InitDetailsFields splits a scope name through this table.
struct Bound {
  symrec::SplitScopeNameFromSuffixes_fn* SplitScopeNameFromSuffixes = nullptr;
  symrec::SplitSubscripts_fn* SplitSubscripts = nullptr;
  symrec::SplitScopeNames_fn* SplitScopeNames = nullptr;
  symrec::NonNestedFindBytes_fn* NonNestedFindBytes = nullptr;
  symrec::SingleResolvedInfo_fn* SingleResolvedInfo = nullptr;
  symrec::SingleResolvedInfoWithScope_fn* SingleResolvedInfoWithScope = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::UnpackClassInfo_fn* UnpackClassInfo = nullptr;
  // Owned references made by ImportDetailsDependencies. The str "." joins the parts of a scope
  // name again in DirectMatch; the bytes "(" marks where the name ends inside the bytes of a class
  // or def single.
  PyObject* dot = nullptr;
  PyObject* open_paren = nullptr;
} gBound;

using SF = _CSingleFileTypeVarInfo;
using DD = CDeducedDetails;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }
DD* Details(PyObject* o) { return reinterpret_cast<DD*>(o); }
// A function rather than a constant, because the type's address is known only at run time, after
// the shared tables are bound. The argument descriptors take the function itself, as in
// InstanceOf<ScopeType, true>, and so read the address when they check a value.
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }

// Guards the unchecked PyUnicode macros used later, such as PyUnicode_GET_LENGTH, which need a
// real str. A str subclass passes as well. On anything else it leaves a TypeError set, so the
// caller just returns its own failure value.
bool TextOrNone(PyObject* o, const char* name) {
  if (o == Py_None || PyUnicode_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "Expected str or None for %s, got %.200s", name,
               Py_TYPE(o)->tp_name);
  return false;
}

// ---------------------------------------------------------------------------
// The per-file type-variable info.

PyObject* NewSingleFile(PyObject* loc, PyObject* ordered_type_vars, int has_decl_type_params,
                        PyObject* parent_details, PyObject* subscripts);

// The substitutions `subscripts` make for this file's type variables, merged with
// those of the enclosing scopes (the outermost binding winning) unless `leaf_only`.
PyObject* SF_Build(SF* self, PyObject* subscripts, int leaf_only) {
  if (!TextOrNone(subscripts, "subscripts")) return nullptr;
  // A new dictionary is filled on each call. SF_GetTypeVarSubstitionDict decides whether it is
  // kept as the cache, so nothing here may read or write fCachedTypeVarSubstitutionDict.
  Ref result(PyDict_New());
  if (!result) return nullptr;
  PyObject* names = self->fOrderedTypeVars;
  if (!PyList_Check(names)) {
    extkit::RaiseExpected("list", names);
    return nullptr;
  }
  // Below three characters there is no term to bind: "[T]" has three, "[]" has two. The None test
  // comes first because PyUnicode_GET_LENGTH needs a str, and with no type variables to bind the
  // split is skipped altogether.
  if (subscripts != Py_None && PyList_GET_SIZE(names) > 0 &&
      PyUnicode_GET_LENGTH(subscripts) >= 3) {
    Ref terms(gBound.SplitSubscripts(subscripts, nullptr));
    if (!terms) return nullptr;
    if (!PyList_Check(terms.get())) {
      extkit::RaiseExpected("list", terms.get());
      return nullptr;
    }
    // The terms are read where the subscripts were written: the enclosing scope.
    Ref scope;
    // A parent whose __init__ has not run still holds None in fDefinedScope, so the scope is
    // type-checked below before its method table is used. Without a parent the terms are read in
    // the global scope of this file.
    if (self->fParentDetails != Py_None) {
      scope = Ref::borrow(Details(self->fParentDetails)->fDefinedScope);
    } else {
      scope.reset(Obj(symrec::gShared.GlobalScope(self->fLoc)));
      if (!scope) return nullptr;
    }
    if (!PyObject_TypeCheck(scope.get(), ScopeType())) {
      extkit::RaiseNoneAttributeOrExpected(scope.get(), "ExprIn", "CScope");
      return nullptr;
    }
    auto* sc = reinterpret_cast<symrec::CScope*>(scope.get());
    // Names and terms pair up by position and the shorter list ends the loop: names K, V with the
    // terms of "[int]" bind K and leave V out. Sizes are read again on each turn and both items
    // are held, since the comparison below can run Python code that changes a list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names) && i < PyList_GET_SIZE(terms.get()); ++i) {
      Ref name = Ref::borrow(PyList_GET_ITEM(names, i));
      Ref term = Ref::borrow(PyList_GET_ITEM(terms.get(), i));
      // A term that is empty or not a str leaves its variable unbound; the later pairs keep their
      // positions.
      if (!PyUnicode_Check(term.get()) || PyUnicode_GET_LENGTH(term.get()) == 0) continue;
      const int same = PyObject_RichCompareBool(term.get(), name.get(), Py_EQ);
      if (same < 0) return nullptr;
      // A variable given as itself gets no entry, so T with "[T]" yields an empty dictionary
      // rather than one that maps T to T.
      if (same) continue;
      Ref value(Obj(sc->vtab->ExprIn(sc, term.get(), nullptr)));
      if (!value || PyDict_SetItem(result.get(), name.get(), value.get()) < 0) return nullptr;
    }
  }
  // PyDict_Update overwrites, which is what lets the outer binding win: an own T bound to int
  // merged with an outer T bound to str and U bound to bytes ends as T str and U bytes. Reversing
  // the merge would let the inner scope shadow the outer one.
  if (!leaf_only && self->fParentDetails != Py_None) {
    DD* parent = Details(self->fParentDetails);
    // The field is a reference that other code may replace during the call, so the parent is kept
    // alive here until the call returns.
    Ref hold = Ref::borrow(self->fParentDetails);
    LeafOnlyArgs all;
    all.n = 1;
    // The parent answers through its own per-file info, which comes back to SF_Build for the next
    // parent, so the depth equals the nesting of scopes. The guard turns a very deep or circular
    // chain into a RecursionError instead of a stack overflow.
    if (Py_EnterRecursiveCall(" while merging enclosing type-variable substitutions")) {
      return nullptr;
    }
    // The None asks the parent for the bindings of its own subscripts. This info's location goes
    // along, so the parent answers from its entry for the same file if it has one, else from its
    // primary file.
    Ref outer(parent->vtab->GetTypeVarSubstitionDict(parent, self->fLoc, Py_None, &all));
    Py_LeaveRecursiveCall();
    if (!outer) return nullptr;
    if (!PyDict_Check(outer.get())) {
      extkit::RaiseExpected("dict", outer.get());
      return nullptr;
    }
    if (PyDict_Update(result.get(), outer.get()) < 0) return nullptr;
  }
  return result.release();
}

// A null record or one without the argument counts as 0, so the enclosing scopes take part by
// default.
int LeafOnly(const LeafOnlyArgs* opt) { return extkit::OptGiven(opt, 0) ? opt->leaf_only : 0; }

// The dictionary for the info's own subscripts is built once and shared.
PyObject* SF_GetTypeVarSubstitionDict(SF* self, PyObject* subscripts, const LeafOnlyArgs* opt) {
  // Subscripts equal to the info's own are treated like None, so both ways of asking reach the
  // same cached dictionary. Other subscripts get a dictionary of their own, built anew each time.
  if (!TextOrNone(subscripts, "subscripts")) return nullptr;
  if (subscripts != Py_None) {
    const int own = PyObject_RichCompareBool(subscripts, self->fSubscripts, Py_EQ);
    if (own < 0) return nullptr;
    if (!own) return SF_Build(self, subscripts, LeafOnly(opt));
  }
  // The cache holds the dictionary merged with the enclosing scopes, so a leaf-only answer must
  // neither come from it nor be stored in it.
  if (LeafOnly(opt)) return SF_Build(self, self->fSubscripts, 1);
  // Callers receive the cached object itself, not a copy. Whoever wants to change the result has
  // to copy it first, or every later query of this info would see the change.
  if (self->fCachedTypeVarSubstitutionDict != Py_None) {
    return Py_NewRef(self->fCachedTypeVarSubstitutionDict);
  }
  PyObject* built = SF_Build(self, self->fSubscripts, 0);
  // SetField takes a reference of its own, which leaves the one in built for the caller. The
  // merged result then stays until __init__ runs again, so the enclosing details should have their
  // per-file entries before this is first asked.
  if (built) extkit::SetField(self->fCachedTypeVarSubstitutionDict, built);
  return built;
}

// Hands out the list itself, not a copy; the indexes used in SF_Build follow its order.
PyObject* SF_GetOrderedTypeVars(SF* self) { return Py_NewRef(self->fOrderedTypeVars); }
PyObject* SF_OrderedTypeVarsField(PyObject* self, void*) {
  // SF_Init may take the list out of the collector's tracking because it holds just names. Python
  // code that receives it could append a container, so the list passes through TrackHandedOut on
  // its way out.
  return extkit::TrackHandedOut(SF_GetOrderedTypeVars(reinterpret_cast<SF*>(self)));
}

// Answers 1 or 0, and -2 with an exception set. The own names are searched first; the enclosing
// details are asked only when the name is not among them and the caller did not limit the question
// to the leaf.
int SF_UsesTypeVar(SF* self, PyObject* name, const LeafOnlyArgs* opt) {
  if (!TextOrNone(name, "name")) return -2;
  const int own = PySequence_Contains(self->fOrderedTypeVars, name);
  if (own != 0) return own < 0 ? -2 : 1;
  if (LeafOnly(opt) || self->fParentDetails == Py_None) return 0;
  DD* parent = Details(self->fParentDetails);
  Ref hold = Ref::borrow(self->fParentDetails);
  LeafOnlyArgs all;
  all.n = 1;
  if (Py_EnterRecursiveCall(" while looking for an enclosing type variable")) return -2;
  // Asking through the parent's table keeps Python overrides in effect, and passing fLoc keeps the
  // question about the same file. The parent's -2 needs no translation because both methods use
  // the same convention.
  const int outer = parent->vtab->UsesTypeVar(parent, name, self->fLoc, &all);
  Py_LeaveRecursiveCall();
  return outer;
}

// Works from an unspecialized info only, since its names are what the subscripts bind by position.
// From an info with names [T], "[int]" gives a copy whose dictionary binds T to int as read in the
// enclosing scope.
SF* SF_Specialize(SF* self, PyObject* subscripts) {
  if (self->fSubscripts != Py_None) {
    PyErr_Format(PyExc_ValueError,
                 "Cannot specialize single file details for a specialized type: %R", Obj(self));
    return nullptr;
  }
  if (!TextOrNone(subscripts, "subscripts")) return nullptr;
  // The copy shares location and parent but gets its own list of names and an empty cache, so a
  // dictionary already built for this info is not carried over to the new subscripts.
  return reinterpret_cast<SF*>(NewSingleFile(self->fLoc, self->fOrderedTypeVars,
                                             self->fHasDeclTypeParams, self->fParentDetails,
                                             subscripts));
}

using LeafOnlyRecord =
    extkit::Record<LeafOnlyArgs, extkit::Field<"leaf_only", &LeafOnlyArgs::leaf_only, extkit::Truth>>;
using SFGetDict = extkit::Method<SF_GetTypeVarSubstitionDict, "GetTypeVarSubstitionDict",
                                 extkit::AsObject<>, extkit::Arg<"subscripts">, LeafOnlyRecord>;
using SFBuild = extkit::Method<SF_Build, "_BuildTypeVarSubstitionDict", extkit::AsObject<>,
                               extkit::Arg<"subscripts">, extkit::Arg<"leaf_only", extkit::Truth>>;
using SFOrdered = extkit::Method<SF_GetOrderedTypeVars, "GetOrderedTypeVars",
                                 extkit::HandedOut<extkit::AsObject<>>>;
using SFUses = extkit::Method<SF_UsesTypeVar, "UsesTypeVar", extkit::AsBool, extkit::Arg<"name">,
                              LeafOnlyRecord>;
using SFSpecialize =
    extkit::Method<SF_Specialize, "Specialize", extkit::AsObject<SF>, extkit::Arg<"subscripts">>;

// These entries are plain Method wrappers, while those of the details classes are Overridable:
// this type is created without the base-type flag, so no Python subclass can exist to override
// them. Designated initializers have to keep the order of the struct's declaration.
const _CSingleFileTypeVarInfo_vtab kSingleFileVtab = {
    .GetTypeVarSubstitionDict = SFGetDict::Entry,
    ._BuildTypeVarSubstitionDict = SFBuild::Entry,
    .GetOrderedTypeVars = SFOrdered::Entry,
    .UsesTypeVar = SFUses::Entry,
    .Specialize = SFSpecialize::Entry,
};

int SF_Init(SF* self, PyObject* loc, PyObject* ordered_type_vars, int has_decl_type_params,
            PyObject* parent_details, PyObject* subscripts) {
  // Everything that can fail comes before the first field is written, so a failed second __init__
  // leaves the object as it was. PySequence_List accepts any iterable and makes a list that the
  // caller's later changes do not reach.
  if (!TextOrNone(subscripts, "subscripts")) return -1;
  Ref names(PySequence_List(ordered_type_vars));
  if (!names) return -1;
  // The info's own copy, of names: thousands live in a details store.
  extkit::UntrackIfInert(names.get());
  extkit::SetField(self->fLoc, loc);
  extkit::SetField(self->fOrderedTypeVars, names.get());
  self->fHasDeclTypeParams = has_decl_type_params;
  extkit::SetField(self->fParentDetails, parent_details);
  extkit::SetField(self->fSubscripts, subscripts);
  // A second __init__ may bring other names or subscripts, so a dictionary built for the earlier
  // ones must go.
  extkit::SetField(self->fCachedTypeVarSubstitutionDict, Py_None);
  return 0;
}

using SFInit = extkit::Method<SF_Init, "__init__", extkit::AsNone, extkit::Arg<"loc">,
                              extkit::Arg<"ordered_type_vars">,
                              extkit::Arg<"has_decl_type_params", extkit::Truth>,
                              extkit::Arg<"parent_details",
                                          extkit::InstanceOf<&gDeducedDetailsType, true>>,
                              extkit::Opt<"subscripts", extkit::Object, Py_None>>;

// ---------------------------------------------------------------------------
// The details base.

// The per-file dictionary of a constructed details.
PyObject* PerFileDict(DD* self) {
  // Returns a borrowed reference. A details object that was allocated but not initialized holds
  // None here, which ends in an exception instead of a dictionary call on the wrong type.
  if (PyDict_Check(self->_fSingleFileDetailsDict)) return self->_fSingleFileDetailsDict;
  extkit::RaiseExpected("dict", self->_fSingleFileDetailsDict);
  return nullptr;
}

// The location of the primary single (borrowed).
PyObject* PrimaryLoc(DD* self) {
  // The location belongs to the single, so a caller that goes on to call other code takes a
  // reference first, as SamePrimary does. A details without a primary single raises here, which
  // makes most queries by location fail for it.
  if (PyObject_TypeCheck(self->fPrimarySingle, SingleType())) {
    return reinterpret_cast<symrec::CSingleResolvedInfo*>(self->fPrimarySingle)->loc;
  }
  extkit::RaiseNoneAttributeOrExpected(self->fPrimarySingle, "loc", "CSingleResolvedInfo");
  return nullptr;
}

int AddSingleFileDetails(DD* self, PyObject* single_file_details) {
  // The argument descriptor lets None through, so it is turned into an AttributeError here before
  // the cast below reads a field from it.
  if (single_file_details == Py_None) {
    extkit::RaiseNoneAttribute("fLoc");
    return -1;
  }
  PyObject* per_file = PerFileDict(self);
  if (!per_file || !extkit::DebugCheck(!self->fFinalized)) return -1;
  PyObject* loc = reinterpret_cast<SF*>(single_file_details)->fLoc;
  // Under debug checks a second entry for the same location is an error. With them off,
  // PyDict_SetItem replaces the earlier entry.
  if (extkit::gDebugChecks) {
    const int present = PyDict_Contains(per_file, loc);
    if (present < 0 || !extkit::DebugCheck(!present)) return -1;
  }
  return PyDict_SetItem(per_file, loc, single_file_details);
}

// Ends the filling phase: the debug checks in AddSingleFileDetails and SetConstValuesAndTypes
// refuse a finalized object, as does a second call here. InitDetailsFields sets the flag back to
// 0.
int Finalize(DD* self) {
  if (!extkit::DebugCheck(!self->fFinalized)) return -1;
  self->fFinalized = 1;
  return 0;
}

// Whether `loc` shares the primary location of the primary single (through the
// store's location cache): 1 or 0, -2 with an exception set.
int SamePrimary(DD* self, PyObject* loc) {
  // The details reach the location cache through their store, so a details made without a store
  // cannot answer and raises. The -2 is kept apart from the answer 0 because callers branch on the
  // value directly.
  if (self->_fDetailsStore == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -2;
  }
  PyObject* memo = reinterpret_cast<_CDetailsStoreImpl*>(self->_fDetailsStore)->_fLocCache;
  if (!sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    extkit::RaiseNoneAttributeOrExpected(memo, "ArePrimaryLocsEquivalent", "CPlaceMemo");
    return -2;
  }
  PyObject* primary = PrimaryLoc(self);
  if (!primary) return -2;
  // The memo and the location are borrowed from fields, so both are held while the call runs.
  Ref hold_memo = Ref::borrow(memo), hold_primary = Ref::borrow(primary);
  auto* m = reinterpret_cast<placememo::CPlaceMemo*>(memo);
  const int same = placememo::MethodsOf(m)->ArePrimaryLocsEquivalent(m, loc, primary);
  return same < 0 ? -2 : same;
}

int NameMatches(DD* self, PyObject* loc, PyObject* cls_name, int no_subscript_match) {
  const int same = SamePrimary(self, loc);
  // Covers two outcomes at once: 0 for a location that belongs elsewhere and -2 for an error are
  // both passed on unchanged.
  if (same != 1) return same;
  // For a details defined as "Foo[int]", the class name "Foo" matches when no_subscript_match is
  // set and fails when it is not, because the second case compares with the full "Foo[int]".
  PyObject* name = no_subscript_match ? self->fNoSubscriptsDefinedScopeName : self->fDefinedScopeName;
  if (name == Py_None || cls_name == Py_None) return name == cls_name;
  if (!PyUnicode_Check(name) || !PyUnicode_Check(cls_name)) return 0;
  // PyUnicode_Compare returns -1 both for "less than" and for an error, so the pending exception
  // has to tell the two apart.
  return PyUnicode_Compare(name, cls_name) == 0 ? 1 : (PyErr_Occurred() ? -2 : 0);
}

PyObject* GetSingleFileDetails(DD* self, PyObject* loc) {
  PyObject* per_file = PerFileDict(self);
  if (!per_file) return nullptr;
  PyObject* found = nullptr;
  // PyDict_GetItemRef returns 1 with a new reference, 0 when the key is missing and -1 on error. A
  // file without an entry of its own falls back to the primary file's entry. When that is missing
  // too, the KeyError names the primary location, not the one asked for.
  const int own = PyDict_GetItemRef(per_file, loc, &found);
  if (own != 0) return own < 0 ? nullptr : found;
  PyObject* primary = PrimaryLoc(self);
  if (!primary) return nullptr;
  const int at_primary = PyDict_GetItemRef(per_file, primary, &found);
  if (at_primary != 0) return at_primary < 0 ? nullptr : found;
  PyErr_SetObject(PyExc_KeyError, primary);
  return nullptr;
}

// The per-file info a type-variable query for `loc` forwards to (through the table,
// so an override answers).
SF* SingleFileFor(DD* self, PyObject* loc) {
  // An override may return None or another object, so the result is checked before its table is
  // used. The reference is new and the caller owns it; on the wrong type it is released here.
  PyObject* info = self->vtab->_GetSingleFileDetails(self, loc);
  if (!info || PyObject_TypeCheck(info, &gSingleFileTypeVarInfoType)) {
    return reinterpret_cast<SF*>(info);
  }
  extkit::RaiseNoneAttributeOrExpected(info, "GetTypeVarSubstitionDict", "_CSingleFileTypeVarInfo");
  Py_DECREF(info);
  return nullptr;
}

// The location picks the per-file info and that info does the work, so the result can be its
// shared cached dictionary and has to be treated as read-only.
PyObject* GetTypeVarSubstitionDict(DD* self, PyObject* loc, PyObject* subscripts,
                                   const LeafOnlyArgs* opt) {
  Ref info(Obj(SingleFileFor(self, loc)));
  if (!info) return nullptr;
  SF* sf = reinterpret_cast<SF*>(info.get());
  return sf->vtab->GetTypeVarSubstitionDict(sf, subscripts, opt);
}

PyObject* GetOrderedTypeVars(DD* self, PyObject* loc) {
  Ref info(Obj(SingleFileFor(self, loc)));
  if (!info) return nullptr;
  // Reads the field directly, as SF_GetOrderedTypeVars would. The caller gets the info's own list.
  return Py_NewRef(reinterpret_cast<SF*>(info.get())->fOrderedTypeVars);
}

// The argument order differs from the other queries: here the name comes before the location.
int UsesTypeVar(DD* self, PyObject* name, PyObject* loc, const LeafOnlyArgs* opt) {
  Ref info(Obj(SingleFileFor(self, loc)));
  if (!info) return -2;
  SF* sf = reinterpret_cast<SF*>(info.get());
  return sf->vtab->UsesTypeVar(sf, name, opt);
}

using AddSingleFile =
    extkit::Overridable<AddSingleFileDetails, "_AddSingleFileDetails", extkit::AsNone,
                        extkit::Arg<"single_file_details",
                                    extkit::InstanceOf<&gSingleFileTypeVarInfoType, true>>>;
using FinalizeDetails = extkit::Overridable<Finalize, "_Finalize", extkit::AsNone>;
using NameMatchesDetails =
    extkit::Overridable<NameMatches, "_NameMatches", extkit::AsBool, extkit::Arg<"loc">,
                        extkit::Arg<"cls_name">, extkit::Arg<"no_subscript_match", extkit::Truth>>;
using GetSingleFile = extkit::Overridable<
    GetSingleFileDetails, "_GetSingleFileDetails",
    extkit::AsObject<PyObject, &gSingleFileTypeVarInfoType, true>, extkit::Arg<"loc">>;
using GetDict = extkit::Overridable<GetTypeVarSubstitionDict, "GetTypeVarSubstitionDict",
                                    extkit::AsObject<PyObject, &PyDict_Type, true>,
                                    extkit::Arg<"loc">, extkit::Arg<"subscripts">, LeafOnlyRecord>;
using GetOrdered =
    extkit::Overridable<GetOrderedTypeVars, "GetOrderedTypeVars",
                        extkit::HandedOut<extkit::AsObject<PyObject, &PyList_Type, true>>,
                        extkit::Arg<"loc">>;
using Uses = extkit::Overridable<UsesTypeVar, "UsesTypeVar", extkit::AsBool, extkit::Arg<"name">,
                                 extkit::Arg<"loc">, LeafOnlyRecord>;

// ---------------------------------------------------------------------------
// Specialization of names and singles.

// The subscripts of the last part of `part`, or None (a new reference).
PyObject* PartSubscripts(PyObject* part) {
  // Item 2 of the split is the subscript part, the same item InitDetailsFields stores in
  // fSubscripts. For "Foo[int]" that is "[int]"; for a plain "Foo" it is None.
  Ref split(gBound.SplitScopeNameFromSuffixes(part));
  return split ? PySequence_GetItem(split.get(), 2) : nullptr;
}

int Equal(PyObject* a, PyObject* b) { return a == b ? 1 : PyObject_RichCompareBool(a, b, Py_EQ); }

// The direct match of `scope_name` inside the defined scope, its part of the
// defined leaf given the details' subscripts; None when it does not match.
PyObject* DirectMatch(DD* self, PyObject* scope_name, PyObject* subscripts) {
  // None stands for "no match" and a null pointer for an error, and SpecializeScopeName relies on
  // the difference to decide whether to go on searching.
  if (!PyUnicode_Check(self->fDefinedScopeName)) Py_RETURN_NONE;
  Ref parts(gBound.SplitScopeNames(scope_name));
  if (!parts) return nullptr;
  Ref own(gBound.SplitScopeNames(self->fDefinedScopeName));
  if (!own) return nullptr;
  if (!PyList_Check(parts.get()) || !PyList_Check(own.get())) {
    extkit::RaiseExpected("list", PyList_Check(own.get()) ? parts.get() : own.get());
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(own.get());
  // A name with fewer parts than the defined scope cannot lie inside it. With the defined scope
  // "Outer.Foo", the name "Outer" ends here.
  if (n == 0 || PyList_GET_SIZE(parts.get()) < n) Py_RETURN_NONE;
  // All parts before the leaf must be equal, subscripts included. The leaf is left out of this
  // loop because it is compared without subscripts below.
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    const int same = Equal(PyList_GET_ITEM(parts.get(), i), PyList_GET_ITEM(own.get(), i));
    if (same <= 0) return same < 0 ? nullptr : Py_NewRef(Py_None);
  }
  Ref leaf = Ref::borrow(PyList_GET_ITEM(own.get(), n - 1));
  symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
  symrec::NamesMatchArgs match;
  match.n = 2;
  // The leaf in the asked name may carry other subscripts, or none, and still match. Its own text
  // is dropped and new_leaf takes its place, so "Foo[T].run" becomes "Foo[int].run" for the
  // subscripts "[int]".
  match.ignore_subscripts = Py_True;
  const int matches = ops->vtab->NamesMatch(ops, leaf.get(), PyList_GET_ITEM(parts.get(), n - 1),
                                            &match);
  if (matches <= 0) return matches < 0 ? nullptr : Py_NewRef(Py_None);
  Ref leaf_subscripts(PartSubscripts(leaf.get()));
  if (!leaf_subscripts) return nullptr;
  // A leaf without subscripts asked for none stays as it is: there is nothing to add.
  const int same = Equal(leaf_subscripts.get(), subscripts);
  if (same < 0) return nullptr;
  Ref new_leaf;
  // Three cases. Equal subscripts keep the leaf; a plain leaf gets the new ones appended; a leaf
  // that already has different ones, such as "Foo[int]" asked for "[str]", is no match, since
  // appending would give "Foo[int][str]".
  if (same) {
    new_leaf = leaf;
  } else if (leaf_subscripts.get() == Py_None && PyUnicode_Check(subscripts)) {
    new_leaf.reset(PyUnicode_Concat(leaf.get(), subscripts));
    if (!new_leaf) return nullptr;
  } else {
    Py_RETURN_NONE;
  }
  // Worked through with the defined scope "Outer.Foo", the name "Outer.Foo.run" and "[int]": n is
  // 2, the slice gives [Outer], the new leaf adds Foo[int], the rest adds run, and the join gives
  // "Outer.Foo[int].run".
  Ref joined(PyList_GetSlice(own.get(), 0, n - 1));
  if (!joined || PyList_Append(joined.get(), new_leaf.get()) < 0) return nullptr;
  Ref rest(PyList_GetSlice(parts.get(), n, PyList_GET_SIZE(parts.get())));
  if (!rest || PyList_Extend(joined.get(), rest.get()) < 0) {
    return nullptr;
  }
  return PyUnicode_Join(gBound.dot, joined.get());
}

// Tries four answers in order: the name as part of this details' own scope, the base classes, the
// enclosing details, and at last the default. A step that answers None passes the question on; a
// null result is an error and ends the search.
PyObject* SpecializeScopeName(DD* self, PyObject* loc, PyObject* scope_name,
                              const SpecializeScopeNameArgs* opt) {
  PyObject* subscripts = extkit::OptGiven(opt, 0) ? opt->subscripts : Py_None;
  PyObject* dflt = extkit::OptGiven(opt, 1) ? opt->default_ : Py_None;
  if (!TextOrNone(scope_name, "scope_name") || !TextOrNone(subscripts, "subscripts") ||
      !TextOrNone(dflt, "default")) {
    return nullptr;
  }
  if (scope_name == Py_None) {
    PyErr_SetString(PyExc_TypeError, "Expected str for scope_name, got NoneType");
    return nullptr;
  }
  // An empty name has no parts to match, so the default, which may be None, comes back at once.
  if (PyUnicode_GET_LENGTH(scope_name) == 0) return Py_NewRef(dflt);
  // From here on None means that the details have no subscripts either. The value is held because
  // it may be borrowed from a field that later calls could replace.
  if (subscripts == Py_None) subscripts = self->fSubscripts;
  Ref hold_subscripts = Ref::borrow(subscripts);
  const int same_primary = SamePrimary(self, loc);
  if (same_primary < 0) return nullptr;
  if (same_primary) {
    // The name is compared only when its location shares the primary location of this details; an
    // equal name from an unrelated file would otherwise be specialized by mistake.
    Ref direct(DirectMatch(self, scope_name, subscripts));
    if (!direct || direct.get() != Py_None) return direct.release();
  }
  if (PyObject_TypeCheck(Obj(self), &gClassDetailsType)) {
    const int own = Equal(subscripts, self->fSubscripts);
    if (own < 0) return nullptr;
    Ref bases = Ref::borrow(reinterpret_cast<CClassDetails*>(self)->fAllBaseDetailsList);
    // Bases are asked only for the details' own subscripts, because other subscripts are meant for
    // this class and say nothing of its bases.
    if (own && PyList_Check(bases.get())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); ++i) {
        Ref base = Ref::borrow(PyList_GET_ITEM(bases.get(), i));
        if (!PyObject_TypeCheck(base.get(), &gDeducedDetailsType)) continue;
        DD* b = Details(base.get());
        // The null record makes each base use its own subscripts and a None default, so None
        // reliably means that this base has no match. With a base "Bar[int]", the name "Bar.run"
        // becomes "Bar[int].run".
        Ref found(b->vtab->_SpecializeScopeName(b, loc, scope_name, nullptr));
        if (!found || found.get() != Py_None) return found.release();
      }
    }
  }
  if (same_primary && self->fParentDetails != Py_None) {
    DD* parent = Details(self->fParentDetails);
    Ref hold = Ref::borrow(self->fParentDetails);
    // The enclosing details get the same subscripts and the same default. When the default is not
    // None they return it on failure, and that value is then the final answer here as well.
    SpecializeScopeNameArgs same_args;
    same_args.n = 2;
    same_args.subscripts = subscripts;
    same_args.default_ = dflt;
    if (Py_EnterRecursiveCall(" while specializing in an enclosing scope")) return nullptr;
    Ref found(parent->vtab->_SpecializeScopeName(parent, loc, scope_name, &same_args));
    Py_LeaveRecursiveCall();
    if (!found || found.get() != Py_None) return found.release();
  }
  return Py_NewRef(dflt);
}

// Casts without a check; callers test the object against SingleType first.
symrec::CSingleResolvedInfo* AsSingle(PyObject* o) {
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

// Works in two steps: first the scope name of the single is specialized, then, for the kinds that
// carry a name in their bytes, that name as well. Going through the table for both lets an
// override of _SpecializeScopeName take part.
PyObject* SpecializeWithGivenSubscripts(DD* self, PyObject* single_obj, PyObject* subscripts) {
  if (!PyObject_TypeCheck(single_obj, SingleType())) {
    extkit::RaiseExpected("CSingleResolvedInfo", single_obj);
    return nullptr;
  }
  if (!TextOrNone(subscripts, "subscripts")) return nullptr;
  Ref single = Ref::borrow(single_obj);
  symrec::CSingleResolvedInfo* s = AsSingle(single.get());
  SpecializeScopeNameArgs args;
  args.n = 2;
  args.subscripts = subscripts;
  // The old scope name is the default, so a name that nothing matches comes back as it was and no
  // new single is made for it.
  args.default_ = s->scope_name;
  Ref hold_name = Ref::borrow(s->scope_name);
  Ref name(self->vtab->_SpecializeScopeName(self, s->loc, s->scope_name, &args));
  if (!name) return nullptr;
  const int unchanged = Equal(name.get(), s->scope_name);
  if (unchanged < 0) return nullptr;
  if (!unchanged) {
    // The single is replaced, not changed, since the caller and others may hold it. From here on s
    // points to the new one and single owns it, so the steps below see the specialized scope name.
    single.reset(Obj(gBound.SingleResolvedInfo(s->ibytes, s->loc, name.get(), s->conditional,
                                               nullptr)));
    if (!single) return nullptr;
    s = AsSingle(single.get());
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = s->kind;
  // In these kinds the bytes are a fixed-length prefix, the name, and then the rest from the first
  // "(" outside any nesting. Only the name in the middle is replaced.
  if (kind == *v.kClassKind || kind == *v.kFunctionKind || kind == *v.kMethodKind ||
      kind == *v.kUnboundMethodKind) {
    PyObject* ibytes = s->ibytes;
    const Py_ssize_t prefix = *v.kPrefixLen;
    const Py_ssize_t size = PyBytes_GET_SIZE(ibytes);
    // Bytes shorter than the prefix hold no name, so the single goes back with at most its scope
    // name changed.
    if (size < prefix) return single.release();
    Py_ssize_t end = gBound.NonNestedFindBytes(ibytes, gBound.open_paren, nullptr);
    // The value -2 together with a pending exception is an error. Any other negative result means
    // there is no parenthesis, and the name then reaches to the end of the bytes.
    if (end == -2 && PyErr_Occurred()) return nullptr;
    if (end < 0) end = size;
    // A parenthesis found inside the prefix would make end - prefix negative, so the end is moved
    // up and the name is then empty.
    if (end < prefix) end = prefix;
    const char* data = PyBytes_AS_STRING(ibytes);
    Ref leaf_name(PyUnicode_DecodeUTF8(data + prefix, end - prefix, "strict"));
    if (!leaf_name) return nullptr;
    SpecializeScopeNameArgs leaf_args;
    leaf_args.n = 2;
    leaf_args.subscripts = subscripts;
    leaf_args.default_ = leaf_name.get();
    // The leaf name is looked up as a scope name at the same location, with itself as the default,
    // so an unmatched name leaves the bytes with the same content.
    Ref special(self->vtab->_SpecializeScopeName(self, s->loc, leaf_name.get(), &leaf_args));
    if (!special) return nullptr;
    if (!PyUnicode_Check(special.get())) {
      extkit::RaiseExpected("str", special.get());
      return nullptr;
    }
    Py_ssize_t special_size = 0;
    // The text points into the str object itself, so special has to stay alive until the copy
    // below is done.
    const char* special_text = PyUnicode_AsUTF8AndSize(special.get(), &special_size);
    if (!special_text) return nullptr;
    // For a top-level class Foo with "[int]", the name and rest "Foo(Base)" become
    // "Foo[int](Base)": special_size is 8 and the rest "(Base)" has 6 bytes, so the new object has
    // prefix + 14 bytes. Filling it in place is allowed because nobody else holds it yet.
    Ref rebuilt(PyBytes_FromStringAndSize(nullptr, prefix + special_size + (size - end)));
    if (!rebuilt) return nullptr;
    char* out = PyBytes_AS_STRING(rebuilt.get());
    memcpy(out, data, static_cast<size_t>(prefix));
    memcpy(out + prefix, special_text, static_cast<size_t>(special_size));
    memcpy(out + prefix + special_size, data + end, static_cast<size_t>(size - end));
    symrec::SingleResolvedInfoWithScopeArgs scope_args;
    scope_args.n = 1;
    // Scope and condition come from s, which by now is the single with the specialized scope name,
    // so both steps show in the result.
    scope_args.conditional = s->conditional;
    return Obj(gBound.SingleResolvedInfoWithScope(rebuilt.get(), s->scope, &scope_args));
  }
  if (kind == *v.kGenericTypeAliasKind) {
    symrec::_CPackedOps* ops = *v.packedops;
    Ref parts(ops->vtab->UnpackTypeAlias(ops, s->ibytes, nullptr));
    if (!parts) return nullptr;
    Ref seq(PySequence_Fast(parts.get(), "the unpacked type alias must be a sequence"));
    if (!seq) return nullptr;
    // The three items are used by position: the name, the declared parameters and one more that is
    // repacked unchanged. The subscripts are added to the name alone.
    if (PySequence_Fast_GET_SIZE(seq.get()) != 3) {
      PyErr_Format(PyExc_ValueError, "expected 3 parts of a type alias, got %zd",
                   PySequence_Fast_GET_SIZE(seq.get()));
      return nullptr;
    }
    PyObject* const* items = PySequence_Fast_ITEMS(seq.get());
    Ref alias_name(PyNumber_Add(items[0], subscripts));
    if (!alias_name) return nullptr;
    // An alias that declares no parameters packs none.
    Ref params = Ref::borrow(items[1]);
    if (params.get() == Py_None) {
      params.reset(PyUnicode_FromString(""));
      if (!params) return nullptr;
    }
    Ref packed(ops->vtab->PackTypeAlias(ops, alias_name.get(), params.get(), items[2]));
    if (!packed) return nullptr;
    return Obj(s->vtab->ReplaceInfoBytes(s, packed.get()));
  }
  // Kinds that are neither classes, defs nor generic aliases, such as instances and type hints,
  // have just their scope name specialized.
  return single.release();
}

PyObject* SpecializeSingle(DD* self, PyObject* single) {
  if (!PyObject_TypeCheck(single, SingleType())) {
    extkit::RaiseExpected("CSingleResolvedInfo", single);
    return nullptr;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = AsSingle(single)->kind;
  // Generic type aliases are not in this list, so an alias single comes back unchanged from here.
  // Specialize reaches them by calling _SpecializeWithGivenSubscripts directly.
  const bool specializable = kind == *v.kClassKind || kind == *v.kInstanceKind ||
                             kind == *v.kFunctionKind || kind == *v.kMethodKind ||
                             kind == *v.kUnboundMethodKind || kind == *v.kTypeHintKind;
  // The same single is returned with a new reference when its kind takes no subscripts or when
  // these details have none to give.
  if (!specializable || self->fSubscripts == Py_None) return Py_NewRef(single);
  // A method may be inherited, and then the subscripts that count are those of the class that
  // defines it, not of this one. The parent of the method's defined scope names that class.
  if (PyObject_TypeCheck(Obj(self), &gClassDetailsType) &&
      (kind == *v.kMethodKind || kind == *v.kUnboundMethodKind)) {
    symrec::CSingleResolvedInfo* s = AsSingle(single);
    Ref defined(s->vtab->GetDefinedScope(s));
    if (!defined) return nullptr;
    if (!PyObject_TypeCheck(defined.get(), ScopeType())) {
      extkit::RaiseNoneAttributeOrExpected(defined.get(), "Parent", "CScope");
      return nullptr;
    }
    auto* scope = reinterpret_cast<symrec::CScope*>(defined.get());
    Ref cls_scope(scope->vtab->Parent(scope));
    if (!cls_scope) return nullptr;
    auto* cls = reinterpret_cast<CClassDetails*>(self);
    const auto* methods = reinterpret_cast<const CClassDetails_vtab*>(self->vtab);
    FindMatchingClassDetailsArgs find;
    // The match ignores subscripts because the method's single names the plain class. This class
    // is tried first, then its bases in order.
    Ref match(methods->FindMatchingClassDetails(cls, cls_scope.get(), 1, &find));
    if (!match) return nullptr;
    // The method belongs to a class outside this hierarchy, so there are no subscripts to apply.
    if (match.get() == Py_None) return Py_NewRef(single);
    if (match.get() != Obj(self)) {
      if (!PyObject_TypeCheck(match.get(), &gDeducedDetailsType)) {
        extkit::RaiseExpected("CClassDetails", match.get());
        return nullptr;
      }
      // For a class whose base is "Bar[int]", a method defined in Bar is passed to the details of
      // "Bar[int]", which specialize it with "[int]" and not with the subscripts of the derived
      // class.
      DD* base = Details(match.get());
      return base->vtab->SpecializeSingle(base, single);
    }
  }
  return self->vtab->_SpecializeWithGivenSubscripts(self, single, self->fSubscripts);
}

PyObject* Specialize(DD* self, PyObject* subscripts, PyObject* ctx) {
  // None here means "cannot be subscripted" and is a regular answer, not an error.
  if (PyObject_TypeCheck(Obj(self), &gClassDetailsType) &&
      !reinterpret_cast<CClassDetails*>(self)->fIsSubscriptable) {
    Py_RETURN_NONE;
  }
  // Subscripts do not stack. Details of "Foo[int]" asked for "[str]" fetch the details of the
  // plain "Foo" from the store and let those build "Foo[str]".
  if (self->fSubscripts != Py_None) {
    if (!PyObject_TypeCheck(self->fDefinedScope, ScopeType()) ||
        self->_fDetailsStore == Py_None) {
      extkit::RaiseNoneAttribute(self->_fDetailsStore == Py_None ? "GetDetails"
                                                                 : "UnspecializedLeaf");
      return nullptr;
    }
    auto* scope = reinterpret_cast<symrec::CScope*>(self->fDefinedScope);
    Ref unspecialized(Obj(scope->vtab->Unspecialized(scope)));
    if (!unspecialized) return nullptr;
    auto* store = reinterpret_cast<CDetailsStore*>(self->_fDetailsStore);
    Ref hold = Ref::borrow(self->_fDetailsStore);
    Ref plain(reinterpret_cast<const CDetailsStore_vtab*>(store->base.vtab)
                  ->GetDetails(store, unspecialized.get(), ctx));
    if (!plain) return nullptr;
    // When the store has no details for the plain scope, control falls through and this object's
    // own primary single is specialized.
    if (plain.get() != Py_None) {
      if (!PyObject_TypeCheck(plain.get(), &gDeducedDetailsType)) {
        extkit::RaiseExpected("CDeducedDetails", plain.get());
        return nullptr;
      }
      DD* p = Details(plain.get());
      // If the store answers with this same object, calling Specialize on it again would recurse
      // without end, so the answer is None.
      if (p == self) Py_RETURN_NONE;
      return p->vtab->Specialize(p, subscripts, ctx);
    }
  }
  if (!TextOrNone(subscripts, "subscripts")) return nullptr;
  if (self->fPrimarySingle == Py_None) {
    extkit::RaiseNoneAttribute("scope_name");
    return nullptr;
  }
  // The field is borrowed and an override may run during the call, so the single is held until the
  // call returns.
  Ref primary = Ref::borrow(self->fPrimarySingle);
  return self->vtab->_SpecializeWithGivenSubscripts(self, primary.get(), subscripts);
}

using SingleResult = extkit::AsObject<PyObject, SingleType, true>;
using SpecializeSingleDetails = extkit::Overridable<SpecializeSingle, "SpecializeSingle",
                                                    SingleResult, extkit::Arg<"single">>;
using SpecializeDetails =
    extkit::Overridable<Specialize, "Specialize", SingleResult, extkit::Arg<"subscripts">,
                        extkit::Arg<"ctx">>;
using SpecializeWithGiven =
    extkit::Overridable<SpecializeWithGivenSubscripts, "_SpecializeWithGivenSubscripts",
                        SingleResult, extkit::Arg<"single">, extkit::Arg<"subscripts">>;
using SpecializeName = extkit::Overridable<
    SpecializeScopeName, "_SpecializeScopeName", extkit::AsObject<PyObject, &PyUnicode_Type, true>,
    extkit::Arg<"loc">, extkit::Arg<"scope_name">,
    extkit::Record<SpecializeScopeNameArgs,
                   extkit::Field<"subscripts", &SpecializeScopeNameArgs::subscripts>,
                   extkit::Field<"default", &SpecializeScopeNameArgs::default_>>>;

// The derived tables start with a copy of this one, so a CDeducedDetails pointer to any derived
// object can use its table through this type. FillTables replaces single slots in those copies,
// not here.
const CDeducedDetails_vtab kDetailsVtab = {
    ._AddSingleFileDetails = AddSingleFile::Entry,
    ._Finalize = FinalizeDetails::Entry,
    ._NameMatches = NameMatchesDetails::Entry,
    ._GetSingleFileDetails = GetSingleFile::Entry,
    .GetTypeVarSubstitionDict = GetDict::Entry,
    .GetOrderedTypeVars = GetOrdered::Entry,
    .UsesTypeVar = Uses::Entry,
    .SpecializeSingle = SpecializeSingleDetails::Entry,
    .Specialize = SpecializeDetails::Entry,
    ._SpecializeWithGivenSubscripts = SpecializeWithGiven::Entry,
    ._SpecializeScopeName = SpecializeName::Entry,
};

// Shared first part of each details constructor. For a scope named "Foo[int]" it stores the full
// name, the plain scope and name of "Foo", and "[int]" as the subscripts; the subscripts come from
// the name itself, not from an argument.
int InitDetailsFields(DD* self, PyObject* defined_scope, PyObject* primary_single,
                      PyObject* parent_details, PyObject* details_store) {
  extkit::SetField(self->fDefinedScope, defined_scope);
  // The argument descriptor admits None, so the check has to be here, before the scope's table is
  // used. The derived constructors run this function first and may then use the scope without
  // testing it again.
  if (defined_scope == Py_None) {
    extkit::RaiseNoneAttribute("Unspecialized");
    return -1;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(defined_scope);
  Ref unspecialized(Obj(scope->vtab->Unspecialized(scope)));
  if (!unspecialized) return -1;
  extkit::SetField(self->fNoSubscriptsDefinedScope, unspecialized.get());
  extkit::SetField(self->fDefinedScopeName, scope->name);
  Ref plain(scope->vtab->UnspecializedName(scope));
  if (!plain) return -1;
  extkit::SetField(self->fNoSubscriptsDefinedScopeName, plain.get());
  Ref parts(gBound.SplitScopeNameFromSuffixes(scope->name));
  if (!parts) return -1;
  Ref subscripts(PySequence_GetItem(parts.get(), 2));
  if (!subscripts || !TextOrNone(subscripts.get(), "subscripts")) return -1;
  extkit::SetField(self->fSubscripts, subscripts.get());
  extkit::SetField(self->fPrimarySingle, primary_single);
  extkit::SetField(self->fParentDetails, parent_details);
  // A second __init__ starts over: the object can be filled again, and it gets a new empty
  // per-file dictionary, so old entries do not mix with new ones.
  self->fFinalized = 0;
  Ref per_file(PyDict_New());
  if (!per_file) return -1;
  extkit::SetField(self->_fSingleFileDetailsDict, per_file.get());
  extkit::SetField(self->_fDetailsStore, details_store);
  return 0;
}

using ScopeArg = extkit::Arg<"defined_scope", extkit::InstanceOf<ScopeType, true>>;
using PrimaryArg = extkit::Arg<"primary_single", extkit::InstanceOf<SingleType, true>>;
using StoreArg = extkit::Arg<"details_store", extkit::InstanceOf<&gDetailsStoreImplType, true>>;
using DetailsInit =
    extkit::Method<InitDetailsFields, "__init__", extkit::AsNone, ScopeArg, PrimaryArg,
                   extkit::Arg<"parent_details", extkit::InstanceOf<&gDeducedDetailsType, true>>,
                   StoreArg>;

// ---------------------------------------------------------------------------
// Class details.

using CD = CClassDetails;

// The scope a class details is matched by.
PyObject* KeyScope(PyObject* details, int no_subscript_match) {
  // Borrowed and cast without a check, so the argument must be a details object. With
  // no_subscript_match a class "Foo[int]" is found by the scope of "Foo", without it by the scope
  // of "Foo[int]".
  auto* d = reinterpret_cast<CDeducedDetails*>(details);
  return no_subscript_match ? d->fNoSubscriptsDefinedScope : d->fDefinedScope;
}

// The location cache of the details' store (borrowed), or null with AttributeError.
placememo::CPlaceMemo* LocCache(DD* self) {
  if (self->_fDetailsStore == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return nullptr;
  }
  PyObject* memo = reinterpret_cast<_CDetailsStoreImpl*>(self->_fDetailsStore)->_fLocCache;
  if (sharedlayouts::gBound.place_memo.IsInstance(memo)) {
    return reinterpret_cast<placememo::CPlaceMemo*>(memo);
  }
  extkit::RaiseNoneAttributeOrExpected(memo, "GetPrimaryLocation", "CPlaceMemo");
  return nullptr;
}

// The scope of the same name at the primary location of `scope`'s, or None when that
// is the scope's own location object.
PyObject* PrimaryScope(placememo::CPlaceMemo* memo, PyObject* scope_obj) {
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  Ref hold = Ref::borrow(scope_obj);
  Ref primary(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, scope->loc));
  if (!primary) return nullptr;
  // None says that there is nothing to add, while a null pointer is an error. The comparison is by
  // identity, so an equal but distinct location object still yields a scope.
  if (primary.get() == scope->loc) Py_RETURN_NONE;
  return Obj(symrec::gShared.NormalizedScope(primary.get(), scope->name, nullptr));
}

// The scopes `spec` names, widened by the primary locations of their files: for a
// set only when `expand`, a copy made at the first widening; for one scope always.
PyObject* SpecScopes(DD* self, PyObject* spec, int expand) {
  PyTypeObject* scope_type = ScopeType();
  // Several scopes have to come as an exact set. A set subclass is refused, and so is a frozenset,
  // which fails the scope test.
  if (!PySet_CheckExact(spec)) {
    if (PySet_Check(spec) || !PyObject_TypeCheck(spec, scope_type)) {
      extkit::RaiseExpected(PySet_Check(spec) ? "set" : "CScope", spec);
      return nullptr;
    }
    // A single scope becomes a new set of one or two members: the scope, and its counterpart at
    // the primary location if there is one. The expand argument plays no part in this branch.
    Ref scopes(PySet_New(nullptr));
    if (!scopes || PySet_Add(scopes.get(), spec) < 0) return nullptr;
    placememo::CPlaceMemo* memo = LocCache(self);
    if (!memo) return nullptr;
    Ref widened(PrimaryScope(memo, spec));
    if (!widened || (widened.get() != Py_None && PySet_Add(scopes.get(), widened.get()) < 0)) {
      return nullptr;
    }
    return scopes.release();
  }
  // The members are copied to a list so that a change to the set during the calls below cannot
  // disturb the loops. All of them are checked before the expand test, so a wrong member is
  // reported in both modes.
  Ref members(PySequence_List(spec));
  if (!members) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    if (!extkit::CheckInstanceArg(PyList_GET_ITEM(members.get(), i), scope_type, "spec member",
                                  false)) {
      return nullptr;
    }
  }
  if (!expand) return Py_NewRef(spec);
  placememo::CPlaceMemo* memo = LocCache(self);
  if (!memo) return nullptr;
  Ref copy;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref widened(PrimaryScope(memo, PyList_GET_ITEM(members.get(), i)));
    if (!widened) return nullptr;
    if (widened.get() == Py_None) continue;
    if (!copy) {
      // The set belongs to the caller, so the first scope to be added goes into a copy. As long as
      // nothing is added, no copy is made.
      copy.reset(PySet_New(spec));
      if (!copy) return nullptr;
    }
    if (PySet_Add(copy.get(), widened.get()) < 0) return nullptr;
  }
  // This may be the caller's own set, so the result is for lookups and must not be changed.
  return copy ? copy.release() : Py_NewRef(spec);
}

// The class itself or the first class of its bases whose key scope `spec` names.
PyObject* FindMatchingClassDetails(CD* self, PyObject* spec, int no_subscript_match,
                                   const FindMatchingClassDetailsArgs* opt) {
  // Widening is on unless the caller gives 0. For a spec that is one scope the setting makes no
  // difference.
  const int expand = extkit::OptGiven(opt, 0) ? opt->primary_expand_spec : 1;
  Ref scopes(SpecScopes(&self->base, spec, expand));
  if (!scopes) return nullptr;
  PyObject* me = Obj(self);
  // The class itself goes before its bases. Take "Foo[str]" with the base "Bar[int]" and the scope
  // of "Bar" as the spec: with no_subscript_match set the base is returned; without it its key is
  // the scope of "Bar[int]" and the answer is None.
  const int own = PySet_Contains(scopes.get(), KeyScope(me, no_subscript_match));
  if (own < 0) return nullptr;
  if (own) return Py_NewRef(me);
  Ref bases = Ref::borrow(self->fAllBaseDetailsList);
  if (!PyList_Check(bases.get())) Py_RETURN_NONE;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); ++i) {
    Ref base = Ref::borrow(PyList_GET_ITEM(bases.get(), i));
    // Bases that are not class details, such as callables, have no part in the match and are
    // passed over.
    if (!PyObject_TypeCheck(base.get(), &gClassDetailsType)) continue;
    const int found = PySet_Contains(scopes.get(), KeyScope(base.get(), no_subscript_match));
    if (found < 0) return nullptr;
    if (found) return base.release();
  }
  Py_RETURN_NONE;
}

// Overwrites both flags, while SetImmediateBaseClassList can raise fIsSubscriptable. So this has
// to run before the bases are set; afterwards it would wipe out what a subscriptable base
// contributed.
int SetGenericFlags(CD* self, int is_typing_generic_name, int is_subscriptable) {
  self->fIsTypingGenericName = is_typing_generic_name;
  self->fIsSubscriptable = is_subscriptable;
  return 0;
}

// Stores the list; an unresolved base, or a class base with unresolved bases, makes
// the class not fully resolved, a subscriptable class base makes it subscriptable.
int SetImmediateBaseClassList(CD* self, PyObject* immediate_base_list) {
  // The debug check is narrower than the loop below: it admits None, class details and callable
  // details as the second item of a pair, where the loop accepts any details object.
  if (extkit::gDebugChecks && PyList_Check(immediate_base_list)) {
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(immediate_base_list); ++i) {
      PyObject* entry = PyList_GET_ITEM(immediate_base_list, i);
      Ref item(PySequence_Check(entry) && PySequence_Size(entry) == 2
                   ? PySequence_GetItem(entry, 1)
                   : nullptr);
      // Errors from reading a malformed entry are dropped on purpose, because the entry is then
      // reported by the one AssertionError below that shows the whole list.
      PyErr_Clear();
      PyObject* base = item.get();
      ok = base && (base == Py_None || PyObject_TypeCheck(base, &gClassDetailsType) ||
                    PyObject_TypeCheck(base, &gCallableDetailsType));
    }
    if (!ok) {
      PyErr_Format(PyExc_AssertionError, "self=%R immediate_base_list=%R", Obj(self),
                   immediate_base_list);
      return -1;
    }
  }
  Ref items(PyObject_GetIter(immediate_base_list));
  if (!items) return -1;
  extkit::SetField(self->fImmediateBaseList, immediate_base_list);
  // PyIter_Next returns null both at the end and on an error, which is why the final return looks
  // at the pending exception.
  while (Ref entry{PyIter_Next(items.get())}) {
    Ref pair(PySequence_Tuple(entry.get()));
    if (!pair) return -1;
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                   PyTuple_GET_SIZE(pair.get()));
      return -1;
    }
    PyObject* base = PyTuple_GET_ITEM(pair.get(), 1);
    // The loop can only clear fAllBasesResolved and only set fIsSubscriptable; InitClassFields
    // gives the starting values 1 and 0. The flags of each base are read here once, so a base has
    // to have its own bases set before it is listed in a derived class.
    if (base == Py_None) {
      self->fAllBasesResolved = 0;
    } else if (PyObject_TypeCheck(base, &gClassDetailsType)) {
      const CD* b = reinterpret_cast<const CD*>(base);
      if (!b->fAllBasesResolved) self->fAllBasesResolved = 0;
      if (b->fIsSubscriptable) self->fIsSubscriptable = 1;
    } else if (!PyObject_TypeCheck(base, &gDeducedDetailsType)) {
      extkit::RaiseExpected("CDeducedDetails", base);
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

int SetAllBaseDetailsList(CD* self, PyObject* all_base_details_list) {
  // The order of the list matters: FindMatchingClassDetails and SpecializeScopeName take the first
  // base that fits. None is accepted, and both of them treat it as having no bases.
  extkit::SetField(self->fAllBaseDetailsList, all_base_details_list);
  return 0;
}

using FindMatching = extkit::Overridable<
    FindMatchingClassDetails, "FindMatchingClassDetails",
    extkit::AsObject<PyObject, &gClassDetailsType, true>, extkit::Arg<"spec">,
    extkit::Arg<"no_subscript_match", extkit::Truth>,
    extkit::Record<FindMatchingClassDetailsArgs,
                   extkit::Field<"primary_expand_spec",
                                 &FindMatchingClassDetailsArgs::primary_expand_spec,
                                 extkit::Truth>>>;
using SetGeneric = extkit::Overridable<SetGenericFlags, "_SetGenericFlags", extkit::AsNone,
                                       extkit::Arg<"is_typing_generic_name", extkit::Truth>,
                                       extkit::Arg<"is_subscriptable", extkit::Truth>>;
using SetImmediate =
    extkit::Overridable<SetImmediateBaseClassList, "_SetImmediateBaseClassList", extkit::AsNone,
                        extkit::Arg<"immediate_base_list", extkit::InstanceOf<&PyList_Type>>>;
using SetAllBases =
    extkit::Overridable<SetAllBaseDetailsList, "_SetAllBaseDetailsList", extkit::AsNone,
                        extkit::Arg<"all_base_details_list", extkit::InstanceOf<&PyList_Type, true>>>;

const CClassDetails_vtab kClassDetailsVtab = {
    .base = kDetailsVtab,
    ._SetGenericFlags = SetGeneric::Entry,
    ._SetImmediateBaseClassList = SetImmediate::Entry,
    ._SetAllBaseDetailsList = SetAllBases::Entry,
    .FindMatchingClassDetails = FindMatching::Entry,
};

// The class fields after construction: no flags, no bases, all of them resolved.
int InitClassFields(CD* self) {
  // Both lists exist before any field changes, so a failed allocation leaves the class part
  // untouched.
  Ref immediate(PyList_New(0));
  if (!immediate) return -1;
  Ref all(PyList_New(0));
  if (!all) return -1;
  self->fIsTypingGenericName = 0;
  self->fIsSubscriptable = 0;
  extkit::SetField(self->fImmediateBaseList, immediate.get());
  extkit::SetField(self->fAllBaseDetailsList, all.get());
  self->fAllBasesResolved = 1;
  return 0;
}

int InitClass(CD* self, PyObject* defined_scope, PyObject* primary_single,
              PyObject* parent_details, PyObject* details_store) {
  if (InitDetailsFields(&self->base, defined_scope, primary_single, parent_details,
                        details_store) < 0) {
    return -1;
  }
  return InitClassFields(self);
}

using ClassInit = extkit::Method<InitClass, "__init__", extkit::AsNone, ScopeArg, PrimaryArg,
                                 extkit::Arg<"parent_details">, StoreArg>;

// ---------------------------------------------------------------------------
// Special forms.  A Literal form keeps its bool values apart from the others: True
// equals 1 and False 0, with equal hashes, so one set would merge them.

using SP = CSpecialFormDetails;

PyObject* FrozenOrNone(PyObject* list) {
  // No values are stored as None rather than as an empty set. The readers therefore test
  // PyAnySet_Check first and take a failed test as "no value of this sort".
  return PyList_GET_SIZE(list) ? PyFrozenSet_New(list) : Py_NewRef(Py_None);
}

int SetConstValuesAndTypes(SP* self, PyObject* value_list, PyObject* typeof_details_list) {
  if (extkit::gDebugChecks) {
    if (!extkit::DebugCheck(!self->base.base.fFinalized && IsLiteralName(self->fSpecialFormName))) {
      return -1;
    }
  }
  Ref items(PyObject_GetIter(value_list));
  if (!items) return -1;
  Ref bools(PyList_New(0));
  if (!bools) return -1;
  Ref others(PyList_New(0));
  if (!others) return -1;
  while (Ref value{PyIter_Next(items.get())}) {
    // For the values True, 1 and "a" this gives the bool set {True} and the other set {1, "a"}. In
    // one set, 1 would have been lost behind True.
    if (PyList_Append(PyBool_Check(value.get()) ? bools.get() : others.get(), value.get()) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  // Building a set hashes the values, so an unhashable one raises here. The fields are written
  // after both sets exist and so change together or not at all.
  Ref bool_set(FrozenOrNone(bools.get()));
  if (!bool_set) return -1;
  Ref other_set(FrozenOrNone(others.get()));
  if (!other_set) return -1;
  extkit::SetField(self->fBoolConstValues, bool_set.get());
  extkit::SetField(self->fNonBoolConstValues, other_set.get());
  extkit::SetField(self->fTypeOfDetailsList, typeof_details_list);
  return 0;
}

int ContainsLiteralValue(SP* self, PyObject* value) {
  // The type of the value picks the set: with True among the values, asking for 1 searches the
  // other set and does not find it there.
  PyObject* values = PyBool_Check(value) ? self->fBoolConstValues : self->fNonBoolConstValues;
  if (!PyAnySet_Check(values)) return 0;
  const int found = PySet_Contains(values, value);
  return found < 0 ? -2 : found;
}

// Whether two value sets (each a set or None) share a member.
int Overlap(PyObject* a, PyObject* b) {
  if (!PyAnySet_Check(a) || !PyAnySet_Check(b)) return 0;
  // The operator gives a new set of the common members, of which only the size is used. The result
  // is 1 or 0, or -2 with an exception set.
  Ref common(PyNumber_And(a, b));
  if (!common) return -2;
  return PySet_GET_SIZE(common.get()) > 0;
}

int ContainsLiteralValueFromTypeOfValue(SP* self, PyObject* typeof_value) {
  if (!PyObject_TypeCheck(typeof_value, &gSpecialFormDetailsType)) return 0;
  auto* other = reinterpret_cast<SP*>(typeof_value);
  if (!IsLiteralName(other->fSpecialFormName)) return 0;
  Ref hold = Ref::borrow(typeof_value);
  const int bools = Overlap(self->fBoolConstValues, other->fBoolConstValues);
  // Any non-zero result ends the question, both 1 for a shared bool and -2 for an error. Bools
  // meet only bools, so a form with True and a form with 1 have nothing in common.
  if (bools != 0) return bools;
  return Overlap(self->fNonBoolConstValues, other->fNonBoolConstValues);
}

PyObject* GetAllConstValues(SP* self) {
  Ref all(PyList_New(0));
  if (!all) return nullptr;
  // Bool values come first; within each group the order is that of the set and not that of the
  // source. The list is new, so the caller may change it.
  for (PyObject* values : {self->fBoolConstValues, self->fNonBoolConstValues}) {
    if (PyAnySet_Check(values) && PyList_Extend(all.get(), values) < 0) return nullptr;
  }
  return all.release();
}

using SetConstValues =
    extkit::Overridable<SetConstValuesAndTypes, "_SetConstValuesAndTypes", extkit::AsNone,
                        extkit::Arg<"value_list", extkit::InstanceOf<&PyList_Type, true>>,
                        extkit::Arg<"typeof_details_list", extkit::InstanceOf<&PyList_Type, true>>>;
using ContainsValue = extkit::Overridable<ContainsLiteralValue, "ContainsLiteralValue",
                                          extkit::AsBool, extkit::Arg<"value">>;
using ContainsFromTypeOf =
    extkit::Overridable<ContainsLiteralValueFromTypeOfValue, "ContainsLiteralValueFromTypeOfValue",
                        extkit::AsBool, extkit::Arg<"typeof_value">>;
using AllConstValues =
    extkit::Overridable<GetAllConstValues, "GetAllConstValues",
                        extkit::AsObject<PyObject, &PyList_Type, true>>;

int InitSpecialForm(SP* self, PyObject* defined_scope, PyObject* primary_single,
                    PyObject* parent_details, PyObject* details_store) {
  if (InitClass(&self->base, defined_scope, primary_single, parent_details, details_store) < 0) {
    return -1;
  }
  // The cast needs no check: InitClass has already failed if the scope was None. The leaf name
  // kept here is what IsLiteralName later tests to recognise a Literal form.
  auto* scope = reinterpret_cast<symrec::CScope*>(defined_scope);
  symrec::LeafNameArgs bare;
  bare.n = 2;
  Ref name(scope->vtab->LeafName(scope, &bare));
  if (!name) return -1;
  extkit::SetField(self->fSpecialFormName, name.get());
  // Resets these fields to None, so values from an earlier __init__ do not survive.
  for (PyObject** field : {&self->fBoolConstValues, &self->fNonBoolConstValues,
                           &self->fTypeOfDetailsList, &self->fSubscriptDetailList}) {
    extkit::SetField(*field, Py_None);
  }
  return 0;
}

using SpecialFormInit = extkit::Method<InitSpecialForm, "__init__", extkit::AsNone, ScopeArg,
                                       PrimaryArg, extkit::Arg<"parent_details">, StoreArg>;

// ---------------------------------------------------------------------------
// Details of defs: the implicit Self type variable, the method kind, hinted indexes.

using WS = CDetailsWithSelfVar;
using CA = CCallableDetails;

WS* WithSelf(PyObject* o) { return reinterpret_cast<WS*>(o); }
const CDetailsWithSelfVar_vtab* WithSelfMethods(WS* self) {
  // The cast is valid only for the classes derived from CDetailsWithSelfVar, whose tables all
  // begin with a CDetailsWithSelfVar_vtab; FillTables sets them up that way.
  return reinterpret_cast<const CDetailsWithSelfVar_vtab*>(self->base.vtab);
}

// The Self type variable is recognised in first position only.
int WS_AddSingleFileDetails(DD* self, PyObject* single_file_details) {
  WS* ws = WithSelf(Obj(self));
  PyObject* names = reinterpret_cast<SF*>(single_file_details)->fOrderedTypeVars;
  // One defining file with the Self variable in first place is enough, and the flag is not cleared
  // by later files that lack it. The cast above needs no None test because this method's argument
  // descriptor, unlike the base one, does not admit None.
  if (!ws->fUsesSelfTypeVar && PyList_Check(names) && PyList_GET_SIZE(names) > 0) {
    const int self_var = PyObject_RichCompareBool(PyList_GET_ITEM(names, 0),
                                                  *sharedlayouts::gSymrec.kSelfTypeVarName, Py_EQ);
    if (self_var < 0) return -1;
    if (self_var) ws->fUsesSelfTypeVar = 1;
  }
  return AddSingleFileDetails(self, single_file_details);
}

int WS_UsesSelfTypeVar(WS* self) { return self->fUsesSelfTypeVar; }

// The call support of the engine that made the details' store (borrowed).
deducecalls::CCallableSupport* CallSupportOf(DD* self) {
  if (self->_fDetailsStore == Py_None) {
    extkit::RaiseNoneAttribute("_fEngine");
    return nullptr;
  }
  return StoreCallSupport(reinterpret_cast<_CDetailsStoreImpl*>(self->_fDetailsStore),
                          "GetUnpackedDefInfo");
}

const deducecalls::CCallableSupport_vtab* SupportMethods(deducecalls::CCallableSupport* s) {
  return reinterpret_cast<const deducecalls::CCallableSupport_vtab*>(s->base.vtab);
}

// `held` (a new reference) when it is the scope of `name` at `loc`, as the scope
// factory would answer it: the same interned scope, not looked up again; else null
// (with an exception set when a comparison failed).
Ref HeldScopeOf(PyObject* held, PyObject* loc, PyObject* name) {
  // A name and location equal to those asked for is enough to reuse the held scope, because scopes
  // are interned. After an empty result the caller has to check for a pending exception before
  // falling back to the factory.
  if (!symrec::gShared.scope.IsInstance(held)) return Ref();
  auto* h = reinterpret_cast<symrec::CScope*>(held);
  int same = PyObject_RichCompareBool(h->name, name, Py_EQ);
  if (same > 0) same = PyObject_RichCompareBool(h->loc, loc, Py_EQ);
  return same > 0 ? Ref::borrow(held) : Ref();
}

// An instance of the enclosing class, or the class itself for a class method, as
// a hint read in the class.
PyObject* WS_GetDefaultSelfTypeVarValue(WS* self) {
  // Asked through the table, so an override of UsesSelfTypeVar decides. Without a Self variable,
  // or without an enclosing details object, the default is None and not an error.
  const int uses = WithSelfMethods(self)->UsesSelfTypeVar(self);
  if (uses <= 0) return uses < 0 ? nullptr : Py_NewRef(Py_None);
  PyObject* parent = self->base.fParentDetails;
  if (!PyObject_TypeCheck(parent, &gDeducedDetailsType)) Py_RETURN_NONE;
  PyObject* primary = Details(parent)->fPrimarySingle;
  if (!PyObject_TypeCheck(primary, SingleType())) {
    extkit::RaiseNoneAttributeOrExpected(primary, "GetDefinedScopeName", "CSingleResolvedInfo");
    return nullptr;
  }
  Ref hold_parent = Ref::borrow(parent), hold_primary = Ref::borrow(primary);
  symrec::CSingleResolvedInfo* s = AsSingle(primary);
  Ref name(s->vtab->GetDefinedScopeName(s));
  if (!name) return nullptr;
  // The plain scope held by the parent usually saves the factory lookup. An empty result has two
  // meanings, hence the test for an exception before the scope is made.
  Ref cls_scope = HeldScopeOf(Details(parent)->fNoSubscriptsDefinedScope, s->loc, name.get());
  if (!cls_scope && PyErr_Occurred()) return nullptr;
  if (!cls_scope) cls_scope.reset(Obj(symrec::gShared.Scope(s->loc, name.get(), nullptr)));
  if (!cls_scope) return nullptr;
  auto* cls = reinterpret_cast<symrec::CScope*>(cls_scope.get());
  Ref target;
  // In a class method Self stands for the class, so the hint is made from the class scope.
  // Otherwise it is made from the scope of an instance.
  if (self->fMethodFlags & kIsClassMethodFlag) {
    target = cls_scope;
  } else {
    // The class scope's name is normalized, so is the instance name made of it.
    target.reset(Obj(cls->vtab->InstanceForClass(cls)));
    if (!target) return nullptr;
  }
  deducecalls::CCallableSupport* support = CallSupportOf(&self->base);
  if (!support) return nullptr;
  Ref hold_support = Ref::borrow(Obj(support));
  // The support object turns the target into hint text as written in the class scope, and ExprIn
  // then reads that text in the same scope. Using two different scopes for the two steps could
  // resolve the names differently.
  Ref hint(SupportMethods(support)->_GetTypeHintForScope(support, target.get(), cls_scope.get()));
  if (!hint) return nullptr;
  return Obj(cls->vtab->ExprIn(cls, hint.get(), nullptr));
}

PyObject* WS_GetSelfTypeVarValue(WS* self, const NondefaultOnlyArgs* opt) {
  // Three answers in order: None when the def has no Self variable, then what the substitutions of
  // the primary file bind to it, and then the default unless the caller asked for bound values
  // only.
  if (!self->fUsesSelfTypeVar) Py_RETURN_NONE;
  PyObject* loc = PrimaryLoc(&self->base);
  if (!loc) return nullptr;
  Ref hold = Ref::borrow(loc);
  // None selects the details' own subscripts and the null record includes the enclosing scopes, so
  // a binding made by an outer scope counts too.
  Ref bindings(self->base.vtab->GetTypeVarSubstitionDict(&self->base, loc, Py_None, nullptr));
  if (!bindings) return nullptr;
  if (!PyDict_Check(bindings.get())) {
    extkit::RaiseExpected("dict", bindings.get());
    return nullptr;
  }
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(bindings.get(), *sharedlayouts::gSymrec.kSelfTypeVarName, &value) < 0) {
    return nullptr;
  }
  // A missing key leaves value null and becomes None here, so a missing binding and one bound to
  // None take the same path below.
  Ref bound(value ? value : Py_NewRef(Py_None));
  if (bound.get() != Py_None &&
      !sharedlayouts::gBound.fully_scoped_name.IsInstance(bound.get())) {
    extkit::RaiseExpected("CFullyScopedName", bound.get());
    return nullptr;
  }
  if (bound.get() != Py_None) return bound.release();
  if (extkit::OptGiven(opt, 0) && opt->nondefault_only) Py_RETURN_NONE;
  return WithSelfMethods(self)->GetDefaultSelfTypeVarValue(self);
}

int WS_SetMethodFlags(WS* self, Py_ssize_t flags) {
  // Replaces the whole flag word, so all flags have to be passed together.
  // GetDefaultSelfTypeVarValue reads kIsClassMethodFlag from it.
  self->fMethodFlags = flags;
  return 0;
}

PyObject* CA_GetHintedArgIndexes(CA* self) { return Py_NewRef(self->fHintedArgIndexes); }

// The def-side positional indexes hinted in any defining file; starred parameters
// never count.
int CA_ComputeHintedArgIndexes(CA* self, PyObject* all_singles) {
  Ref items(PyObject_GetIter(all_singles));
  if (!items) return -1;
  Ref found;
  deducecalls::CCallableSupport* support = nullptr;
  while (Ref single{PyIter_Next(items.get())}) {
    // The support is looked up at the first single, so an empty list succeeds even for details
    // without a store. It is then reused for the rest of the loop.
    if (!support) {
      support = CallSupportOf(&self->base.base);
      if (!support) return -1;
    }
    Ref hold = Ref::borrow(Obj(support));
    Ref info(SupportMethods(support)->GetUnpackedDefInfo(support, single.get()));
    if (!info) return -1;
    // Singles without def information, and defs without an argument list, add nothing and do not
    // stop the loop.
    if (info.get() == Py_None) continue;
    if (!sharedlayouts::gBound.def_info.IsInstance(info.get())) {
      extkit::RaiseExpected("CDefInfo", info.get());
      return -1;
    }
    PyObject* args = reinterpret_cast<symrec::CDefInfo*>(info.get())->arg_info_list;
    if (args == Py_None) continue;
    Ref arg_items(PySequence_Fast(args, "arg_info_list must be a sequence"));
    if (!arg_items) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(arg_items.get()); ++i) {
      PyObject* arg = PySequence_Fast_GET_ITEM(arg_items.get(), i);
      if (!srccodetools::gShared.arg_text_info.IsInstance(arg)) {
        extkit::RaiseExpected("CArgTextInfo", arg);
        return -1;
      }
      auto* a = reinterpret_cast<srccodetools::CArgTextInfo*>(arg);
      // An argument counts if it has a hint, has no star prefix and has a positional index. If one
      // file hints the argument at index 1 and another the one at index 0, the result is {0, 1}; a
      // hinted "*args" adds nothing.
      if (a->type_hint == Py_None || a->prefix != Py_None || a->pos_index < 0) continue;
      if (!found) {
        found.reset(PySet_New(nullptr));
        if (!found) return -1;
      }
      Ref index(PyLong_FromSsize_t(a->pos_index));
      if (!index || PySet_Add(found.get(), index.get()) < 0) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  // Without any hinted argument the field is left as it was, which is None after construction. So
  // None, and not an empty set, means "nothing hinted".
  if (!found) return 0;
  Ref frozen(PyFrozenSet_New(found.get()));
  if (!frozen) return -1;
  PyObject_GC_UnTrack(frozen.get());  // of numbers only: the collector need not walk it
  extkit::SetField(self->fHintedArgIndexes, frozen.get());
  return 0;
}

int CA_SetHintedArgIndexes(CA* self, PyObject* hinted) {
  // Stores a ready result in place of computing it. The argument descriptor admits a frozenset or
  // None, the same two forms that the computation leaves.
  extkit::SetField(self->fHintedArgIndexes, hinted);
  return 0;
}

PyTypeObject* FullyScopedNameType() { return sharedlayouts::gBound.fully_scoped_name.type; }
using NameResult = extkit::AsObject<PyObject, FullyScopedNameType, true>;
using WSAdd = extkit::Overridable<
    WS_AddSingleFileDetails, "_AddSingleFileDetails", extkit::AsNone,
    extkit::Arg<"single_file_details", extkit::InstanceOf<&gSingleFileTypeVarInfoType>>>;
using WSUses = extkit::Overridable<WS_UsesSelfTypeVar, "UsesSelfTypeVar", extkit::AsBool>;
using WSValue = extkit::Overridable<
    WS_GetSelfTypeVarValue, "GetSelfTypeVarValue", NameResult,
    extkit::Record<NondefaultOnlyArgs, extkit::Field<"nondefault_only",
                                                     &NondefaultOnlyArgs::nondefault_only,
                                                     extkit::Truth>>>;
using WSDefault =
    extkit::Overridable<WS_GetDefaultSelfTypeVarValue, "GetDefaultSelfTypeVarValue", NameResult>;
using WSFlags = extkit::Overridable<WS_SetMethodFlags, "_SetMethodFlags", extkit::AsNone,
                                    extkit::Arg<"flags", extkit::Size>>;
using CAGet = extkit::Overridable<CA_GetHintedArgIndexes, "GetHintedArgIndexes",
                                  extkit::AsObject<PyObject, &PyFrozenSet_Type, true>>;
using CACompute =
    extkit::Overridable<CA_ComputeHintedArgIndexes, "_ComputeHintedArgIndexes", extkit::AsNone,
                        extkit::Arg<"all_singles", extkit::InstanceOf<&PyList_Type, true>>>;
using CASet =
    extkit::Overridable<CA_SetHintedArgIndexes, "_SetHintedArgIndexes", extkit::AsNone,
                        extkit::Arg<"hinted", extkit::InstanceOf<&PyFrozenSet_Type, true>>>;

int InitWithSelf(WS* self, PyObject* defined_scope, PyObject* primary_single,
                 PyObject* parent_details, PyObject* details_store) {
  if (InitDetailsFields(&self->base, defined_scope, primary_single, parent_details,
                        details_store) < 0) {
    return -1;
  }
  // The flag starts at 0 and rises when a per-file entry with a Self variable is added, so those
  // entries have to come after construction.
  self->fUsesSelfTypeVar = 0;
  self->fMethodFlags = 0;
  return 0;
}

int InitCallable(CA* self, PyObject* defined_scope, PyObject* primary_single,
                 PyObject* parent_details, PyObject* details_store) {
  if (InitWithSelf(&self->base, defined_scope, primary_single, parent_details, details_store) <
      0) {
    return -1;
  }
  extkit::SetField(self->fHintedArgIndexes, Py_None);
  return 0;
}

using DetailsParentArg =
    extkit::Arg<"parent_details", extkit::InstanceOf<&gDeducedDetailsType, true>>;
using WithSelfInit = extkit::Method<InitWithSelf, "__init__", extkit::AsNone, ScopeArg,
                                    PrimaryArg, DetailsParentArg, StoreArg>;
using CallableInit = extkit::Method<InitCallable, "__init__", extkit::AsNone, ScopeArg,
                                    PrimaryArg, DetailsParentArg, StoreArg>;

// ---------------------------------------------------------------------------
// Pseudo-scope records: the facts of a type alias's or a def line's scope, naming the
// declared type parameters, built once from the enclosing scope's record.

using TA = CTypeAliasDetails;
using DL = CDefLineDetails;

// The enclosing scope's record through the store's engine; None when it has none.
PyObject* EnclosingRec(DD* self, PyObject* ctx) {
  // This check also serves BuildPseudoScopeRec, which casts fDefinedScope without testing it
  // again. Both record builders therefore call this function first.
  if (!PyObject_TypeCheck(self->fDefinedScope, ScopeType())) {
    extkit::RaiseNoneAttributeOrExpected(self->fDefinedScope, "Parent", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(self->fDefinedScope);
  Ref parent(scope->vtab->Parent(scope));
  // A scope without a parent has no enclosing record. None is a regular answer here and in the two
  // builders, while null means that an exception is set.
  if (!parent || parent.get() == Py_None) return parent.release();
  if (self->_fDetailsStore == Py_None) {
    extkit::RaiseNoneAttribute("_fEngine");
    return nullptr;
  }
  PyObject* engine = reinterpret_cast<_CDetailsStoreImpl*>(self->_fDetailsStore)->_fEngine;
  if (!deduceengine::gShared.engine.IsInstance(engine)) {
    extkit::RaiseNoneAttributeOrExpected(engine, "GetScopeRec", "CDeduceEngine");
    return nullptr;
  }
  auto* e = reinterpret_cast<deduceengine::CDeduceEngine*>(engine);
  Ref hold = Ref::borrow(engine);
  // The caller's context goes to the engine as its optional argument; the record itself is looked
  // up for the parent scope, not for the details' own.
  deduceengine::GetScopeRecArgs args;
  args.n = 1;
  args.ctx = ctx;
  Ref rec(reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab)
              ->GetScopeRec(e, parent.get(), &args));
  // An absent record is passed on as None, so the caller can ask again later. Anything else must
  // be a CScopeRec, because its fields are read without a further check.
  if (!rec || rec.get() == Py_None) return rec.release();
  if (!scoperec::gShared.rec.IsInstance(rec.get())) {
    extkit::RaiseExpected("CScopeRec", rec.get());
    return nullptr;
  }
  return rec.release();
}

// The record of the details' scope from the enclosing record, the declared type
// parameters (a list or None) stored as plain entries.
PyObject* BuildPseudoScopeRec(DD* self, PyObject* enclosing, PyObject* params) {
  // Relies on its callers for three things: the defined scope and the enclosing record were
  // checked by EnclosingRec, and the primary single was checked and is held by the caller, so its
  // bytes may be used as a borrowed reference.
  Ref manager(PyImport_ImportModule("pysource.manager"));
  if (!manager) return nullptr;
  Ref mgr(PyObject_CallMethod(manager.get(), "GetAnalysisMgr", nullptr));
  if (!mgr) return nullptr;
  Ref scan_name(PyObject_GetAttrString(mgr.get(), "fPrimaryScanName"));
  if (!scan_name) return nullptr;
  auto* scope = reinterpret_cast<symrec::CScope*>(self->fDefinedScope);
  // The key is made from the scope without subscripts, so "Foo" and "Foo[int]" get the same key.
  // The difference is kept in specialized_cls_name, set further down.
  Ref plain(Obj(scope->vtab->Unspecialized(scope)));
  if (!plain) return nullptr;
  auto* plain_scope = reinterpret_cast<symrec::CScope*>(plain.get());
  Ref key(scoperec::gShared.ScopeRecKey(plain_scope, scan_name.get(), plain_scope));
  if (!key) return nullptr;
  auto* from = reinterpret_cast<scoperec::CScopeRec*>(enclosing);
  PyObject* ibytes = AsSingle(self->fPrimarySingle)->ibytes;
  // The new record takes its time stamp and its incomplete mark from the enclosing record, so a
  // record built from partial facts is itself marked as partial.
  Ref rec(Obj(scoperec::gShared.MakeScopeRec(key.get(), ibytes, from->disk_mtime,
                                             from->incomplete ? Py_True : Py_False,
                                             Py_False)));
  if (!rec) return nullptr;
  if (params != Py_None) {
    Ref items(PySequence_Fast(params, "the declared type parameters must be a sequence"));
    if (!items) return nullptr;
    symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* p = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!sharedlayouts::gBound.unpacked_decl_type_param.IsInstance(p)) {
        extkit::RaiseExpected("CUnpackedDeclTypeParam", p);
        return nullptr;
      }
      auto* param = reinterpret_cast<symrec::CUnpackedDeclTypeParam*>(p);
      // Each parameter is packed into bytes and stored under its own name, so a lookup of that
      // name in the pseudo scope finds it. A repeated name goes through the same call again.
      Ref packed(ops->vtab->PackTypeParameter(ops, param->prefix, param->expr, param->default_));
      if (!packed) return nullptr;
      Ref done(PyObject_CallMethod(rec.get(), "_SetInfoBytes", "OO", param->name, packed.get()));
      if (!done) return nullptr;
    }
  }
  const int specialized = scope->vtab->IsSpecialized(scope);
  if (specialized < 0) return nullptr;
  auto* r = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
  if (specialized) extkit::SetField(r->specialized_cls_name, scope->name);
  // Closes the record, so the parameters and the specialized name have to be stored before this
  // call.
  if (r->vtab->FinishedBuilding(r) < 0) return nullptr;
  return rec.release();
}

PyObject* GetTypeAliasScopeRec(TA* self, PyObject* ctx) {
  // Once built, the record is returned for the life of the object, whatever context later callers
  // pass.
  if (self->_fTypeAliasScopeRec != Py_None) return Py_NewRef(self->_fTypeAliasScopeRec);
  Ref enclosing(EnclosingRec(&self->base, ctx));
  // None is not stored, so the next call tries again and succeeds when the enclosing scope has its
  // facts.
  if (!enclosing || enclosing.get() == Py_None) return enclosing.release();
  if (!PyObject_TypeCheck(self->base.fPrimarySingle, SingleType())) {
    extkit::RaiseNoneAttributeOrExpected(self->base.fPrimarySingle, "ibytes",
                                         "CSingleResolvedInfo");
    return nullptr;
  }
  symrec::CSingleResolvedInfo* single = AsSingle(self->base.fPrimarySingle);
  Ref hold = Ref::borrow(self->base.fPrimarySingle);
  Ref params = Ref::borrow(Py_None);
  // Only a generic alias packs declared parameters, as item 1 of its unpacked parts. Any other
  // kind keeps None and gets a record without parameter entries.
  if (single->kind == *sharedlayouts::gSymrec.kGenericTypeAliasKind) {
    symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
    Ref parts(ops->vtab->UnpackTypeAlias(ops, single->ibytes, nullptr));
    if (!parts) return nullptr;
    params.reset(PySequence_GetItem(parts.get(), 1));
    if (!params) return nullptr;
  }
  Ref rec(BuildPseudoScopeRec(&self->base, enclosing.get(), params.get()));
  // Written only on success. A failed build leaves the field at None, and the exception goes to
  // the caller.
  if (rec) extkit::SetField(self->_fTypeAliasScopeRec, rec.get());
  return rec.release();
}

PyObject* GetDefLineScopeRec(DL* self, PyObject* ctx) {
  // Same rule as for aliases: a built record is reused, while None from the enclosing scope and
  // errors are not remembered.
  if (self->_fDefLineScopeRec != Py_None) return Py_NewRef(self->_fDefLineScopeRec);
  DD* base = &self->base.base;
  Ref enclosing(EnclosingRec(base, ctx));
  if (!enclosing || enclosing.get() == Py_None) return enclosing.release();
  if (!PyObject_TypeCheck(base->fPrimarySingle, SingleType())) {
    extkit::RaiseNoneAttributeOrExpected(base->fPrimarySingle, "IsClass", "CSingleResolvedInfo");
    return nullptr;
  }
  symrec::CSingleResolvedInfo* single = AsSingle(base->fPrimarySingle);
  Ref hold = Ref::borrow(base->fPrimarySingle);
  Ref info;
  // A class line is unpacked from its bytes directly, while a def goes through the engine's call
  // support, which works on the whole single. Other kinds have no information, and that is valid
  // for them.
  if (single->kind == *sharedlayouts::gSymrec.kClassKind) {
    info.reset(Obj(gBound.UnpackClassInfo(single->ibytes)));
  } else if (symrec::IsDefKind(single->kind)) {
    deducecalls::CCallableSupport* support = CallSupportOf(base);
    if (!support) return nullptr;
    Ref hold_support = Ref::borrow(Obj(support));
    info.reset(SupportMethods(support)->GetUnpackedDefInfo(support, Obj(single)));
  } else {
    info = Ref::borrow(Py_None);
  }
  if (!info) return nullptr;
  Ref params = Ref::borrow(Py_None);
  // For a class or def, missing information is an error and raises. For the other kinds it means
  // that there are no parameters, and the record is built without them.
  if (info.get() != Py_None || single->kind == *sharedlayouts::gSymrec.kClassKind ||
      symrec::IsDefKind(single->kind)) {
    if (info.get() == Py_None) {
      extkit::RaiseNoneAttribute("decl_type_params");
      return nullptr;
    }
    // Read by attribute name because class and def information are different types that share this
    // attribute.
    params.reset(PyObject_GetAttrString(info.get(), "decl_type_params"));
    if (!params) return nullptr;
  }
  Ref rec(BuildPseudoScopeRec(base, enclosing.get(), params.get()));
  if (rec) extkit::SetField(self->_fDefLineScopeRec, rec.get());
  return rec.release();
}

PyTypeObject* ScopeRecType() { return scoperec::gShared.rec.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
using RecResult = extkit::AsObject<PyObject, ScopeRecType, true>;
using AliasRec = extkit::Overridable<GetTypeAliasScopeRec, "GetTypeAliasScopeRec", RecResult,
                                     extkit::Arg<"ctx", extkit::InstanceOf<CtxType, true>>>;
using DefLineRec = extkit::Overridable<GetDefLineScopeRec, "GetDefLineScopeRec", RecResult,
                                       extkit::Arg<"ctx", extkit::InstanceOf<CtxType, true>>>;

int InitTypeAlias(TA* self, PyObject* scoped_name_defined, PyObject* defined_scope,
                  PyObject* single, PyObject* parent_details, PyObject* definition,
                  PyObject* details_store) {
  // The single becomes fPrimarySingle, which GetTypeAliasScopeRec later unpacks for the declared
  // parameters. The base part runs first, since it rejects a missing scope.
  if (InitDetailsFields(&self->base, defined_scope, single, parent_details, details_store) < 0) {
    return -1;
  }
  extkit::SetField(self->fScopedNameDefined, scoped_name_defined);
  extkit::SetField(self->fDefinition, definition);
  extkit::SetField(self->_fTypeAliasScopeRec, Py_None);
  return 0;
}

int InitDefLine(DL* self, PyObject* defined_scope, PyObject* primary_single,
                PyObject* parent_details, PyObject* details_store) {
  if (InitWithSelf(&self->base, defined_scope, primary_single, parent_details, details_store) <
      0) {
    return -1;
  }
  extkit::SetField(self->_fDefLineScopeRec, Py_None);
  return 0;
}

using TypeAliasInit = extkit::Method<
    InitTypeAlias, "__init__", extkit::AsNone,
    extkit::Arg<"scoped_name_defined", extkit::InstanceOf<FullyScopedNameType, true>>, ScopeArg,
    extkit::Arg<"single", extkit::InstanceOf<SingleType, true>>, DetailsParentArg,
    extkit::Arg<"definition", extkit::InstanceOf<&PyUnicode_Type, true>>, StoreArg>;
using DefLineInit = extkit::Method<InitDefLine, "__init__", extkit::AsNone, ScopeArg, PrimaryArg,
                                   DetailsParentArg, StoreArg>;

// ---------------------------------------------------------------------------
// The details classes and the per-file info, each made from one description: its
// base, its own object fields (those the collector visits marked), its table and its
// Python methods.  An instance holds every field of its class and of its bases.

struct DetailsClass {
  PyTypeObject* type;
  // Each description lists its own fields only. The functions that create, visit, clear and free
  // an object follow this link up to null, and so reach every inherited field.
  const DetailsClass* base;
  const void* vtab;
  // Each owned object field has to be listed here. One left out would stay null instead of None
  // after creation, and its reference would not be released at the end.
  std::vector<Py_ssize_t> objects;    // offsets of the own object fields
  // A subset of the list above. Fields meant for str are left out, since a str cannot be part of a
  // reference cycle.
  std::vector<Py_ssize_t> collected;  // those the collector visits
  PyMethodDef* methods;
  PyGetSetDef* getset;
  reprfunc repr;
  const char* doc;
  initproc init = extkit::NotYetInit;
};

PyObject*& FieldAt(PyObject* self, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

// These tables are empty until FillTables runs. The class descriptions refer to them by address,
// so they can be set up before the contents exist.
CSpecialFormDetails_vtab gSpecialFormVtab;
CDetailsWithSelfVar_vtab gWithSelfVarVtab;
CCallableDetails_vtab gCallableVtab;
CTypeAliasDetails_vtab gTypeAliasVtab;
CDefLineDetails_vtab gDefLineVtab;

void FillTables() {
  gSpecialFormVtab.base = kClassDetailsVtab;
  gSpecialFormVtab._SetConstValuesAndTypes = SetConstValues::Entry;
  gSpecialFormVtab.ContainsLiteralValue = ContainsValue::Entry;
  gSpecialFormVtab.ContainsLiteralValueFromTypeOfValue = ContainsFromTypeOf::Entry;
  gSpecialFormVtab.GetAllConstValues = AllConstValues::Entry;
  // The order matters because tables are copied by value: gWithSelfVarVtab must be complete, with
  // its own _AddSingleFileDetails, before it is copied into the callable and def-line tables. A
  // slot changed afterwards would not reach the copies.
  gWithSelfVarVtab.base = kDetailsVtab;
  gWithSelfVarVtab.base._AddSingleFileDetails = WSAdd::Entry;
  gWithSelfVarVtab.UsesSelfTypeVar = WSUses::Entry;
  gWithSelfVarVtab.GetSelfTypeVarValue = WSValue::Entry;
  gWithSelfVarVtab.GetDefaultSelfTypeVarValue = WSDefault::Entry;
  gWithSelfVarVtab._SetMethodFlags = WSFlags::Entry;
  gCallableVtab.base = gWithSelfVarVtab;
  gCallableVtab.GetHintedArgIndexes = CAGet::Entry;
  gCallableVtab._ComputeHintedArgIndexes = CACompute::Entry;
  gCallableVtab._SetHintedArgIndexes = CASet::Entry;
  gTypeAliasVtab.base = kDetailsVtab;
  gTypeAliasVtab.GetTypeAliasScopeRec = AliasRec::Entry;
  gDefLineVtab.base = gWithSelfVarVtab;
  gDefLineVtab.GetDefLineScopeRec = DefLineRec::Entry;
}

PyMethodDef gSingleFileMethods[] = {
    SFGetDict::Def("The substitutions of the type variables for subscripts (None: its own)."),
    SFBuild::Def("A new substitution dictionary for subscripts."),
    SFOrdered::Def("The type-variable names in binding order."),
    SFUses::Def("Whether the scope, or one enclosing it unless leaf_only, binds name."),
    SFSpecialize::Def("A copy of this unspecialized info with the subscripts."),
    extkit::kEndMethods};
PyMethodDef gDetailsMethods[] = {
    AddSingleFile::Def("Adds the per-file info of one defining file."),
    FinalizeDetails::Def("Marks the details filled."),
    NameMatchesDetails::Def("Whether loc shares the primary location and cls_name is the scope name."),
    GetSingleFile::Def("The per-file info of loc, else that of the primary location."),
    GetDict::Def("The type-variable substitutions of the per-file info of loc."),
    GetOrdered::Def("The type-variable names of the per-file info of loc, in order."),
    Uses::Def("Whether the per-file info of loc binds name."),
    SpecializeSingleDetails::Def("The single specialized by the details' own subscripts."),
    SpecializeDetails::Def("The primary single specialized by subscripts, or None."),
    SpecializeWithGiven::Def("The single specialized by the given subscripts."),
    SpecializeName::Def("The scope name specialized by subscripts (None: the details' own)."),
    extkit::kEndMethods};
PyMethodDef gClassMethods[] = {
    SetGeneric::Def("Sets the typing-generic and subscriptable flags."),
    SetImmediate::Def("Sets the (name, details) list of the immediate bases."),
    SetAllBases::Def("Sets the details list of all the bases."),
    FindMatching::Def("This class, or the first of its bases, that spec names by scope."),
    extkit::kEndMethods};
PyMethodDef gSpecialFormMethods[] = {
    SetConstValues::Def("Sets a Literal form's values and the details of their classes."),
    ContainsValue::Def("Whether value is one of the form's values (bools apart)."),
    ContainsFromTypeOf::Def("Whether typeof_value is a Literal form sharing a value."),
    AllConstValues::Def("A new list of the form's values, the bool ones first."),
    extkit::kEndMethods};
PyMethodDef gWithSelfVarMethods[] = {
    WSAdd::Def("Adds the per-file info of one defining file, noting a Self type variable."),
    WSUses::Def("Whether the scope has the implicit Self type variable."),
    WSValue::Def("What binds Self in the primary file, else its default (unless "
                 "nondefault_only)."),
    WSDefault::Def("An instance of the enclosing class (the class for a class method)."),
    WSFlags::Def("Sets the method-kind flags."),
    extkit::kEndMethods};
PyMethodDef gCallableMethods[] = {
    CAGet::Def("The positional indexes hinted in any defining file, or None."),
    CACompute::Def("Computes the hinted positional indexes over the def's singles."),
    CASet::Def("Sets the hinted positional indexes."),
    extkit::kEndMethods};
PyMethodDef gTypeAliasMethods[] = {
    AliasRec::Def("The facts record of the alias's pseudo scope, built once; None before the "
                  "enclosing scope's facts."),
    extkit::kEndMethods};
PyMethodDef gDefLineMethods[] = {
    DefLineRec::Def("The facts record of the def line naming its type parameters, built once; "
                    "None before the enclosing scope's facts."),
    extkit::kEndMethods};

template <class T, Py_ssize_t T::*Field>
PyObject* GetSize(PyObject* self, void*) {
  // Serves Py_ssize_t members, which the object and flag macros do not cover; fMethodFlags uses
  // it.
  return PyLong_FromSsize_t(reinterpret_cast<T*>(self)->*Field);
}

#define DD_OBJ(T, name) EXTKIT_READONLY_OBJECT(T, name)
#define DD_FLAG(T, name) EXTKIT_READONLY_FLAG(T, name)
constexpr PyGetSetDef kEndGetSet = {nullptr, nullptr, nullptr, nullptr, nullptr};

// The fields are read-only from Python. fOrderedTypeVars has its own getter because the list must
// pass through TrackHandedOut before Python code can hold it.
PyGetSetDef gSingleFileGetSet[] = {
    DD_OBJ(_CSingleFileTypeVarInfo, fLoc),
    DD_OBJ(_CSingleFileTypeVarInfo, fSubscripts),
    {"fOrderedTypeVars", SF_OrderedTypeVarsField, nullptr, nullptr, nullptr},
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
  // Works before __init__ too, because the fields then hold None. Details of a class with the
  // subscripts "[int]" print as CClassDetails(..., subscripts=[int]).
  auto* d = reinterpret_cast<CDeducedDetails*>(self);
  return PyUnicode_FromFormat("%s(%R, subscripts=%S)", extkit::ShortTypeName(Py_TYPE(self)),
                              d->fDefinedScope, d->fSubscripts);
}

#define OFF(T, f) static_cast<Py_ssize_t>(offsetof(T, f))

// fSubscripts is in the first list and not in the second: it holds a str or None, so it is owned
// and released but not visited by the collector.
const DetailsClass kSingleFileClass{
    &gSingleFileTypeVarInfoType, nullptr, &kSingleFileVtab,
    {OFF(SF, fLoc), OFF(SF, fSubscripts), OFF(SF, fOrderedTypeVars), OFF(SF, fParentDetails),
     OFF(SF, fCachedTypeVarSubstitutionDict)},
    {OFF(SF, fLoc), OFF(SF, fOrderedTypeVars), OFF(SF, fParentDetails),
     OFF(SF, fCachedTypeVarSubstitutionDict)},
    gSingleFileMethods, gSingleFileGetSet, nullptr,
    "The type variables one defining file binds for a details, and its subscripts.",
    SFInit::Init<"_CSingleFileTypeVarInfo">};
const DetailsClass kDetailsClass{
    &gDeducedDetailsType, nullptr, &kDetailsVtab,
    {OFF(DD, fDefinedScope), OFF(DD, fNoSubscriptsDefinedScope), OFF(DD, fDefinedScopeName),
     OFF(DD, fNoSubscriptsDefinedScopeName), OFF(DD, fSubscripts), OFF(DD, fPrimarySingle),
     OFF(DD, fParentDetails), OFF(DD, _fSingleFileDetailsDict), OFF(DD, _fDetailsStore)},
    {OFF(DD, fDefinedScope), OFF(DD, fNoSubscriptsDefinedScope), OFF(DD, fPrimarySingle),
     OFF(DD, fParentDetails), OFF(DD, _fSingleFileDetailsDict), OFF(DD, _fDetailsStore)},
    gDetailsMethods, gDetailsGetSet, Details_repr,
    "What inference knows of the scope a class, callable or alias defines.",
    DetailsInit::Init<"CDeducedDetails">};
const DetailsClass kClassClass{
    &gClassDetailsType, &kDetailsClass, &kClassDetailsVtab,
    {OFF(CClassDetails, fImmediateBaseList), OFF(CClassDetails, fAllBaseDetailsList)},
    {OFF(CClassDetails, fImmediateBaseList), OFF(CClassDetails, fAllBaseDetailsList)},
    gClassMethods, gClassGetSet, nullptr,
    "The details of a class: its generic flags and its bases.",
    ClassInit::Init<"CClassDetails">};
const DetailsClass kSpecialFormClass{
    &gSpecialFormDetailsType, &kClassClass, &gSpecialFormVtab,
    {OFF(SP, fSpecialFormName), OFF(SP, fBoolConstValues), OFF(SP, fNonBoolConstValues),
     OFF(SP, fTypeOfDetailsList), OFF(SP, fSubscriptDetailList)},
    {OFF(SP, fBoolConstValues), OFF(SP, fNonBoolConstValues), OFF(SP, fTypeOfDetailsList),
     OFF(SP, fSubscriptDetailList)},
    gSpecialFormMethods, gSpecialFormGetSet, nullptr,
    "The details of a typing special form; a Literal form holds its values.",
    SpecialFormInit::Init<"CSpecialFormDetails">};
// Both lists are empty because the fields this class adds are plain numbers; its object fields all
// come from the base.
const DetailsClass kWithSelfVarClass{
    &gDetailsWithSelfVarType, &kDetailsClass, &gWithSelfVarVtab, {}, {},
    gWithSelfVarMethods, gWithSelfVarGetSet, nullptr,
    "The details of a def or def line: the implicit Self type variable and method kind.",
    WithSelfInit::Init<"CDetailsWithSelfVar">};
const DetailsClass kCallableClass{
    &gCallableDetailsType, &kWithSelfVarClass, &gCallableVtab,
    {OFF(CCallableDetails, fHintedArgIndexes)}, {OFF(CCallableDetails, fHintedArgIndexes)},
    gCallableMethods, gCallableGetSet, nullptr,
    "The details of a def, all its defining files merged.",
    CallableInit::Init<"CCallableDetails">};
// fDefinition holds a str or None, so it is owned but not visited.
const DetailsClass kTypeAliasClass{
    &gTypeAliasDetailsType, &kDetailsClass, &gTypeAliasVtab,
    {OFF(TA, fScopedNameDefined), OFF(TA, fDefinition), OFF(TA, _fTypeAliasScopeRec)},
    {OFF(TA, fScopedNameDefined), OFF(TA, _fTypeAliasScopeRec)},
    gTypeAliasMethods, gTypeAliasGetSet, nullptr,
    "The details of a type alias, with the facts record of its pseudo scope.",
    TypeAliasInit::Init<"CTypeAliasDetails">};
const DetailsClass kDefLineClass{
    &gDefLineDetailsType, &kWithSelfVarClass, &gDefLineVtab,
    {OFF(CDefLineDetails, _fDefLineScopeRec)}, {OFF(CDefLineDetails, _fDefLineScopeRec)},
    gDefLineMethods, gDefLineGetSet, nullptr,
    "The details of a def line, with the facts record naming its type parameters.",
    DefLineInit::Init<"CDefLineDetails">};

// Each class must be listed here. If one were missing, DescriptionOf would go on to its base, and
// new objects would get the base's table and leave their own object fields null.
const DetailsClass* const kClasses[] = {&kSingleFileClass,   &kDetailsClass,     &kClassClass,
                                        &kSpecialFormClass,  &kWithSelfVarClass, &kCallableClass,
                                        &kTypeAliasClass,    &kDefLineClass};

// The description of `type`, a class of this module or a Python subclass of one.
const DetailsClass* DescriptionOf(PyTypeObject* type) {
  // Starts at the type itself and goes up, so the nearest description wins. A Python subclass of
  // CClassDetails is not in the list and resolves to the one for CClassDetails.
  for (PyTypeObject* t = type; t; t = t->tp_base) {
    for (const DetailsClass* c : kClasses) {
      if (c->type == t) return c;
    }
  }
  return nullptr;
}

PyObject* Details_new(PyTypeObject* type, PyObject*, PyObject*) {
  const DetailsClass* c = DescriptionOf(type);
  // The allocation is zeroed, so flags and counters start at 0 without further work.
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  // Every layout here keeps its table right after the object header.
  *reinterpret_cast<const void**>(reinterpret_cast<char*>(o) + sizeof(PyObject)) = c->vtab;
  // Object fields are None from the start, not null. A method called on an object whose __init__
  // was skipped or failed therefore meets None and raises, instead of following a null pointer.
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
    // Fields are set to None rather than null, so code that still reaches the object while a cycle
    // is being broken finds a valid value. Replacing the references is enough to break the cycle.
    for (Py_ssize_t off : c->collected) extkit::SetField(FieldAt(self, off), Py_None);
  }
  return 0;
}

void Details_dealloc(PyObject* self) {
  // Untracking comes first, so a collection started while references are dropped does not visit a
  // half-released object.
  PyObject_GC_UnTrack(self);
  for (const DetailsClass* c = DescriptionOf(Py_TYPE(self)); c; c = c->base) {
    // Goes through the full list of fields, not just the collected ones; otherwise the str fields
    // would leak.
    for (Py_ssize_t off : c->objects) Py_CLEAR(FieldAt(self, off));
  }
  Py_TYPE(self)->tp_free(self);
}

int PublishClass(PyObject* m, const DetailsClass& c) {
  PyTypeObject& t = *c.type;
  // The base has to be set before the type is published, so that slots left null here, such as the
  // repr of the derived classes, are inherited from it. The base class must therefore be published
  // earlier.
  if (c.base) t.tp_base = c.base->type;
  t.tp_new = Details_new;
  t.tp_init = c.init;
  t.tp_traverse = Details_traverse;
  t.tp_clear = Details_clear;
  t.tp_dealloc = Details_dealloc;
  t.tp_repr = c.repr;
  t.tp_methods = c.methods;
  t.tp_getset = c.getset;
  t.tp_doc = c.doc;
  return extkit::PublishType(m, &t, c.vtab);
}

PyObject* NewSingleFile(PyObject* loc, PyObject* ordered_type_vars, int has_decl_type_params,
                        PyObject* parent_details, PyObject* subscripts) {
  // Skips the descriptor checks of the Python constructor. SF_Specialize passes fields of an
  // existing info and subscripts it has just checked, so these need no second look.
  Ref o(Details_new(&gSingleFileTypeVarInfoType, nullptr, nullptr));
  if (!o || SF_Init(reinterpret_cast<SF*>(o.get()), loc, ordered_type_vars, has_decl_type_params,
                    parent_details, subscripts) < 0) {
    return nullptr;
  }
  return o.release();
}

// A new object of `type` built as calling the class with the four arguments builds
// it: its allocation, then its constructor's checks and body.
template <class Form, auto Body, class T>
PyObject* Construct(PyTypeObject* type, PyObject* scope, PyObject* primary, PyObject* parent,
                    PyObject* store) {
  // Takes the class's constructor description, its C++ body and its struct type. Accepts runs the
  // same argument checks as a call from Python and sets the same errors, but no argument tuple is
  // built.
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  Ref made(type->tp_new(type, no_args.get(), nullptr));
  if (!made || !Form::Accepts(scope, primary, parent, store) ||
      Body(reinterpret_cast<T*>(made.get()), scope, primary, parent, store) < 0) {
    return nullptr;
  }
  return made.release();
}

}  // namespace

PyObject* NewSingleFileInfo(PyObject* loc, PyObject* ordered_type_vars, int has_decl_type_params,
                            PyObject* parent_details) {
  PyTypeObject* type = &gSingleFileTypeVarInfoType;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  Ref made(type->tp_new(type, no_args.get(), nullptr));
  // Accepts looks at Python objects, so the flag is turned into a bool for the check, while
  // SF_Init takes the plain integer. The null in the check stands for the omitted subscripts,
  // which the body receives as None.
  PyObject* declares = has_decl_type_params ? Py_True : Py_False;
  if (!made || !SFInit::Accepts(loc, ordered_type_vars, declares, parent_details, nullptr) ||
      SF_Init(reinterpret_cast<SF*>(made.get()), loc, ordered_type_vars, has_decl_type_params,
              parent_details, Py_None) < 0) {
    return nullptr;
  }
  return made.release();
}

PyObject* NewDetailsForStore(PyTypeObject* type, PyObject* scope, PyObject* primary,
                             PyObject* parent, PyObject* store) {
  // The comparisons are by exact type, so a Python subclass takes the general call at the end,
  // where its own __init__ runs. That call passes four arguments, so a class that needs more, such
  // as CTypeAliasDetails, cannot be made here.
  if (type == &gClassDetailsType) {
    return Construct<ClassInit, InitClass, CD>(type, scope, primary, parent, store);
  }
  if (type == &gSpecialFormDetailsType) {
    return Construct<SpecialFormInit, InitSpecialForm, SP>(type, scope, primary, parent, store);
  }
  if (type == &gCallableDetailsType) {
    return Construct<CallableInit, InitCallable, CA>(type, scope, primary, parent, store);
  }
  Ref args(PyTuple_Pack(4, scope, primary, parent, store));
  if (!args) return nullptr;
  return PyObject_Call(Obj(type), args.get(), nullptr);
}

int ImportDetailsDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  Bound& b = gBound;
  // The chain stops at the first import that fails, with its exception set. Some pointers may then
  // still be null, so after a failure nothing else here may be used.
  if (Import(sm, symrec::kSplitScopeNameFromSuffixes, b.SplitScopeNameFromSuffixes) < 0 ||
      Import(sm, symrec::kSplitSubscripts, b.SplitSubscripts) < 0 ||
      Import(sm, symrec::kSplitScopeNames, b.SplitScopeNames) < 0 ||
      Import(sm, symrec::kNonNestedFindBytes, b.NonNestedFindBytes) < 0 ||
      Import(sm, symrec::kSingleResolvedInfo, b.SingleResolvedInfo) < 0 ||
      Import(sm, symrec::kSingleResolvedInfoWithScope, b.SingleResolvedInfoWithScope) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, b.GetInstanceNameForClass) < 0 ||
      Import(sm, symrec::kUnpackClassInfo, b.UnpackClassInfo) < 0 ||
      deducecalls::ImportShared() < 0 || srccodetools::ImportShared() < 0) {
    return -1;
  }
  // Py_XSETREF releases the previous value, so a repeated import does not leak the two constants.
  Py_XSETREF(b.dot, PyUnicode_InternFromString("."));
  Py_XSETREF(b.open_paren, PyBytes_FromString("("));
  return b.dot && b.open_paren ? 0 : -1;
}

int CreateSingleFileClass(PyObject* m) {
  // The tables must be filled before any class that uses them is published, so this function has
  // to run before the other two Create functions.
  FillTables();
  return PublishClass(m, kSingleFileClass);
}

int CreateBaseDetailsClass(PyObject* m) { return PublishClass(m, kDetailsClass); }

int CreateDerivedDetailsClasses(PyObject* m) {
  // Bases come before the classes derived from them: CClassDetails before the special forms,
  // CDetailsWithSelfVar before callables and def lines. CreateBaseDetailsClass has to have run
  // already, as all of these go back to CDeducedDetails.
  for (const DetailsClass* c : {&kClassClass, &kSpecialFormClass, &kWithSelfVarClass,
                                &kCallableClass, &kTypeAliasClass, &kDefLineClass}) {
    if (PublishClass(m, *c) < 0) return -1;
  }
  return 0;
}

// The details classes can be subclassed from Python, so their table entries look for overrides.
// The per-file info below has its own flags without the base-type bit.
constexpr unsigned long kDetailsFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
// The type objects start with a name, a size and flags; PublishClass adds base, slots and methods.
// Until then they serve as addresses for the descriptions and argument checks above.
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
