// pysource.placememo: the location cache of the analysis engine.  Declarations shared
// with the modules that import it: the class layout with its C-level method table,
// the export table, and the two inline accessors of the builtins module.
#pragma once

#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/methods.h"
#include "zirkbase/destroyable.h"

namespace placememo {

inline constexpr char kModuleName[] = "pysource.placememo";

struct CPlaceMemo;

// C-level method table: CDestroyable's first, then the cache's operations.  Object
// results are new references (None where there is no value) or null with an
// exception set; truth results 1 or 0, -2 with an exception set.
struct CPlaceMemo_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*Clear)(CPlaceMemo* self);
  PyObject* (*_FetchBuiltinLocs)(CPlaceMemo* self);
  int (*IsBuiltinLoc)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetBuiltinLoc)(CPlaceMemo* self);
  PyObject* (*GetBuiltinScope)(CPlaceMemo* self);
  PyObject* (*_FetchTypesLocs)(CPlaceMemo* self);
  int (*IsTypesLoc)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetTypesLoc)(CPlaceMemo* self);
  PyObject* (*GetTypesClassScope)(CPlaceMemo* self, PyObject* name, PyObject* ctx);
  PyObject* (*_FetchTypingLocs)(CPlaceMemo* self);
  int (*IsTypingLoc)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetTypingLoc)(CPlaceMemo* self);
  PyObject* (*GetTypingPyiLoc)(CPlaceMemo* self);
  int (*IsPyiLocation)(CPlaceMemo* self, PyObject* loc);
  int (*IsStdlibModule)(CPlaceMemo* self, PyObject* loc);
  int (*IsSitePackagesModule)(CPlaceMemo* self, PyObject* loc);
  int (*WantDerivedInfo)(CPlaceMemo* self, PyObject* loc);
  Py_ssize_t (*GetPythonMajorVersion)(CPlaceMemo* self);  // -1 with an exception set
  PyObject* (*GetPythonVersionTriple)(CPlaceMemo* self);
  PyObject* (*GetImportNameForLoc)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetPrimaryLocForImportName)(CPlaceMemo* self, PyObject* name);
  PyObject* (*ResolveImportInfoBytesToLoc)(CPlaceMemo* self, PyObject* mod_loc, PyObject* ibytes);
  PyObject* (*ResolveImportNameToLoc)(CPlaceMemo* self, PyObject* mod_loc, PyObject* name_str);
  PyObject* (*GetImplicitImportPairs)(CPlaceMemo* self, PyObject* mod_loc);
  int (*IsInitFile)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetImplicitPackageInfo)(CPlaceMemo* self, PyObject* mod_loc);
  PyObject* (*GetPrimaryLocation)(CPlaceMemo* self, PyObject* loc);
  PyObject* (*GetSecondaryLocations)(CPlaceMemo* self, PyObject* primary_loc);
  int (*ArePrimaryLocsEquivalent)(CPlaceMemo* self, PyObject* loc1, PyObject* loc2);
  PyObject* (*GetKnownPropertyClassScopes)(CPlaceMemo* self);
  PyObject* (*GetBuiltinTypeInstanceSingleResolved)(CPlaceMemo* self, PyObject* name);
  int (*FetchSingleResolveds)(CPlaceMemo* self);
  int (*IsBuiltinScope)(CPlaceMemo* self, PyObject* scope, PyObject* name);
};

// Every field holds an object (None where unknown).
struct CPlaceMemo {
  destroyable::CDestroyable base;
  PyObject* _fAnaMgr;
  PyObject* fAnalysisFactory;
  PyObject* _fBuiltinLoc;
  PyObject* _fBuiltinScope;
  PyObject* _fAllBuiltinLocs;
  PyObject* _fTypesLoc;
  PyObject* _fAllTypesLocs;
  PyObject* _fTypesClassScopeCache;
  PyObject* _fTypingLoc;
  PyObject* _fAllTypingLocs;
  PyObject* _fPyiTypingLocs;
  PyObject* _fIsPyiPlaceMemo;
  PyObject* _fIsStdlibModuleCache;
  PyObject* _fIsSitePackagesModuleCache;
  PyObject* _fImportNameForLoc;
  PyObject* _fPrimaryLocForImportName;
  PyObject* _fImportNamesInPackageCache;
  PyObject* _fImplicitPackageInfoCache;
  PyObject* _fResolvedImportInModuleCache;
  PyObject* _fResolvedImportNameCache;
  PyObject* _fPkgLocForModLoc;
  PyObject* _fPrimaryPlaceMemo;
  PyObject* _fSecondaryLocationsCache;
  PyObject* _fBuiltinTypeInstanceSingleResolvedCache;
  PyObject* fBytesSingleResolved;
  PyObject* fStrSingleResolved;
  PyObject* fUnicodeSingleResolved;
  PyObject* fAllStringSingleResolveds;
  PyObject* fNoneTypedLiteralSingle;
  PyObject* fNoneInstanceSingle;
  PyObject* fNoneClassSingle;
  PyObject* _fPythonVersionTriple;
  PyObject* _fPropertyClassScopes;
};

inline const CPlaceMemo_vtab* MethodsOf(CPlaceMemo* self) {
  return reinterpret_cast<const CPlaceMemo_vtab*>(self->base.vtab);
}

// The export table.
EXTKIT_FUNCTION(GetLocCache, CPlaceMemo*, ());

using PlaceMemoClass = extkit::ImportedClass<CPlaceMemo, CPlaceMemo_vtab>;

// ---------------------------------------------------------------------------
// The inline accessors: a field read, with one fetch when the field is still None.

inline PyObject* GetBuiltinField(CPlaceMemo* self, PyObject* CPlaceMemo::* field) {
  if (self->*field == Py_None) {
    PyObject* r = MethodsOf(self)->_FetchBuiltinLocs(self);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  return Py_NewRef(self->*field);
}

inline PyObject* GetBuiltinLoc(CPlaceMemo* self) {
  return GetBuiltinField(self, &CPlaceMemo::_fBuiltinLoc);
}

inline PyObject* GetBuiltinScope(CPlaceMemo* self) {
  return GetBuiltinField(self, &CPlaceMemo::_fBuiltinScope);
}

// The primary locations a memo gives stay what they were while its memo of them and
// its factory are the same objects (clearing puts a new memo in place): that pair, or
// null without an error when the memo of them is no dict.
inline PyObject* PrimaryLocationState(CPlaceMemo* self) {
  if (!PyDict_CheckExact(self->_fPrimaryPlaceMemo)) return nullptr;
  return PyTuple_Pack(2, self->_fPrimaryPlaceMemo, self->fAnalysisFactory);
}

inline bool InPrimaryLocationState(CPlaceMemo* self, PyObject* state) {
  return PyTuple_GET_ITEM(state, 0) == self->_fPrimaryPlaceMemo &&
         PyTuple_GET_ITEM(state, 1) == self->fAnalysisFactory;
}

// Whether the memo keeps a primary location for `loc`: None is asked of the factory
// again at the next request.
inline bool KeepsPrimaryLocation(CPlaceMemo* self, PyObject* loc) {
  PyObject* primary = PyDict_GetItemWithError(self->_fPrimaryPlaceMemo, loc);
  if (primary && primary != Py_None) return true;
  PyErr_Clear();
  return false;
}

// The stub file that holds a module's facts for a lookup confined to stubs: `loc`
// itself when it is a stub, else the module's primary location when that is one, else
// the first stub among its secondary locations.  None when the module has no stub.
inline PyObject* StubLocationFor(CPlaceMemo* self, PyObject* loc) {
  const CPlaceMemo_vtab* m = MethodsOf(self);
  int pyi = m->IsPyiLocation(self, loc);
  if (pyi == -2) return nullptr;
  if (pyi) return Py_NewRef(loc);
  PyObject* primary = m->GetPrimaryLocation(self, loc);
  if (!primary) return nullptr;
  pyi = primary == Py_None ? 0 : m->IsPyiLocation(self, primary);
  if (pyi != 0) {
    if (pyi == -2) Py_CLEAR(primary);
    return primary;
  }
  PyObject* secondary = m->GetSecondaryLocations(self, primary);
  Py_DECREF(primary);
  if (!secondary) return nullptr;
  PyObject* items = PySequence_Fast(secondary, "secondary locations must be a list");
  Py_DECREF(secondary);
  if (!items) return nullptr;
  PyObject* found = Py_None;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
    PyObject* each = PySequence_Fast_GET_ITEM(items, i);
    pyi = m->IsPyiLocation(self, each);
    if (pyi == -2) {
      Py_DECREF(items);
      return nullptr;
    }
    if (pyi) {
      found = each;
      break;
    }
  }
  Py_INCREF(found);
  Py_DECREF(items);
  return found;
}

// Python forms of the two accessors, set on the bound CPlaceMemo by every module that
// compiles them in (extkit::AddMethods(type, gInlineMethodDefs)).
inline PyMethodDef gInlineMethodDefs[] = {
    extkit::Method<GetBuiltinLoc, "GetBuiltinLoc", extkit::AsObject<>>::NoArgsDef(
        "The location of the builtins module, or None while none is known."),
    extkit::Method<GetBuiltinScope, "GetBuiltinScope", extkit::AsObject<>>::NoArgsDef(
        "The scope of the builtins module's top level, or None while none is known."),
    extkit::kEndMethods};

}  // namespace placememo
