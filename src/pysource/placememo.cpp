// pysource.placememo: the location cache.  Every answer is asked of the analysis
// factory once and kept until the factory signals that import resolution changed;
// a cache without a factory (made while no analysis manager exists, or destroyed)
// answers as if nothing were known.
#include "pysource/placememo.h"

#include <initializer_list>

#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace placememo {
namespace {

using extkit::Ref;

PyObject* gLocCache = nullptr;  // the singleton slot: the manager's cache, or None
PyObject* gNoEntry = nullptr;   // marks a missing entry where None is a cached answer
PyObject* gInvalidateFunction = nullptr;  // the module's _InvalidateLocCache

// Names and constants made once at load.
struct Names {
  PyObject *destroy, *connect, *fLocCache, *GetAnalysisMgr, *check, *fAnalysisFactory,
      *connect_while_alive, *import_resolution_changed, *cb_import_resolution_changed,
      *NoArgCallback, *FindBuiltinsLoc, *fBuiltinModName, *GetAllLocsForName,
      *GetTypingLocations, *fUrl, *UnderInterfaceOrStubsDir, *IsStdlibModule,
      *IsSitePackagesModule, *GetPrimaryLocation, *GetSecondaryLocations, *fPyConfig,
      *version_triple, *GetImportNameForLocation, *GetParentDir, *ListAllModuleNamesInDir,
      *union_, *init, *scoperec, *CreateImplicitImportsInfo, *SubContext, *fDeduceEngine,
      *ResolveToResult, *resolved, *fIncomplete, *Done, *types, *functools, *property,
      *DynamicClassAttribute, *cached_property, *bar, *bracket, *none_scope, *empty;
} S;

// The entries bound from symrec and textkit at load.
struct Imported {
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  symrec::FullyScopedName_fn* FullyScopedName = nullptr;
  symrec::SingleResolvedInfo_fn* SingleResolvedInfo = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  symrec::CreateSingleResolvedForClass_fn* CreateSingleResolvedForClass = nullptr;
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo = nullptr;
  PyObject** kModuleScopeName = nullptr;
  PyObject** kTypedLiteralPrefix = nullptr;
  PyObject** kClassInstanceSuffix = nullptr;
  symrec::_CPackedOps** packedops = nullptr;
  symrec::SingleResolvedInfoClass single_resolved;
} gImp;

PyTypeObject gPlaceMemoType = extkit::StaticType(
    "pysource.placememo.CPlaceMemo", sizeof(CPlaceMemo), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

CPlaceMemo* AsMemo(PyObject* o) { return reinterpret_cast<CPlaceMemo*>(o); }

// The cache's own fields, all objects, in declared order.
constexpr int kFieldCount = 33;
PyObject** Fields(CPlaceMemo* self) { return &self->_fAnaMgr; }

bool HasFactory(CPlaceMemo* self) { return self->fAnalysisFactory != Py_None; }

// ---------------------------------------------------------------------------
// Small helpers.

// obj.name(*args): a new reference or null.
PyObject* Call(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  PyObject* stack[6];
  size_t n = 0;
  stack[n++] = obj;
  for (PyObject* a : args) stack[n++] = a;
  return PyObject_VectorcallMethod(name, stack, n, nullptr);
}

// A call of the cache's factory, which is kept alive for the call's duration.
PyObject* AskFactory(CPlaceMemo* self, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  Ref factory = Ref::borrow(self->fAnalysisFactory);
  return Call(factory.get(), name, args);
}

int Truth(PyObject* o) {
  if (!o) return -2;
  const int t = PyObject_IsTrue(o);
  return t < 0 ? -2 : t;
}

PyObject* BoolResult(int r) {
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// Looks `key` up in `dict`: 1 with a new reference in *out, 0 when missing, -1 on
// failure.
int Lookup(PyObject* dict, PyObject* key, Ref* out) {
  Ref d = Ref::borrow(dict);
  PyObject* value = nullptr;
  const int found = PyDict_GetItemRef(d.get(), key, &value);
  out->reset(value);
  return found;
}

int Store(PyObject* dict, PyObject* key, PyObject* value) {
  Ref d = Ref::borrow(dict);
  return PyDict_SetItem(d.get(), key, value);
}

// The first item of an iterable, or None when it is empty.
PyObject* FirstOf(PyObject* iterable) {
  Ref it(PyObject_GetIter(iterable));
  if (!it) return nullptr;
  PyObject* first = PyIter_Next(it.get());
  if (first) return first;
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The location's URL, which must be a str.
PyObject* UrlOf(PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, S.fUrl));
  if (!url) return nullptr;
  if (!PyUnicode_Check(url.get())) {
    extkit::RaiseExpected("str", url.get());
    return nullptr;
  }
  return url.release();
}

// 1 when the str `url` ends with `suffix`, 0 when not, -1 on failure.
int EndsWith(PyObject* url, const char* suffix) {
  Ref s(PyUnicode_FromString(suffix));
  if (!s) return -1;
  const Py_ssize_t r = PyUnicode_Tailmatch(url, s.get(), 0, PY_SSIZE_T_MAX, 1);
  return r < 0 ? -1 : static_cast<int>(r);
}

// Runs `fn` with the pending exception (if any) put aside and restores it afterwards;
// `fn` must not fail.
template <class F>
void KeepingError(F fn) {
  PyObject* exc = PyErr_GetRaisedException();
  fn();
  PyErr_SetRaisedException(exc);
}

// Drops `key` from the dictionary if present, keeping any pending exception.
void Forget(PyObject* dict, PyObject* key) {
  KeepingError([&] {
    Ref d = Ref::borrow(dict);
    if (PyDict_Pop(d.get(), key, nullptr) < 0) PyErr_Clear();
  });
}

bool DebugFail(const char* message) {
  if (!extkit::gDebugChecks) return false;
  PyErr_SetString(PyExc_AssertionError, message);
  return true;
}

// ---------------------------------------------------------------------------
// Clearing.

PyObject* Clear(CPlaceMemo* self) {
  PyObject* CPlaceMemo::* const kNone[] = {
      &CPlaceMemo::_fBuiltinLoc,  &CPlaceMemo::_fBuiltinScope, &CPlaceMemo::_fAllBuiltinLocs,
      &CPlaceMemo::_fTypingLoc,   &CPlaceMemo::_fAllTypingLocs, &CPlaceMemo::_fPyiTypingLocs,
      &CPlaceMemo::_fTypesLoc,    &CPlaceMemo::_fAllTypesLocs};
  PyObject* CPlaceMemo::* const kDicts[] = {
      &CPlaceMemo::_fTypesClassScopeCache,        &CPlaceMemo::_fIsPyiPlaceMemo,
      &CPlaceMemo::_fImportNameForLoc,            &CPlaceMemo::_fPrimaryLocForImportName,
      &CPlaceMemo::_fImportNamesInPackageCache,   &CPlaceMemo::_fImplicitPackageInfoCache,
      &CPlaceMemo::_fResolvedImportInModuleCache, &CPlaceMemo::_fResolvedImportNameCache,
      &CPlaceMemo::_fPkgLocForModLoc,             &CPlaceMemo::_fPrimaryPlaceMemo,
      &CPlaceMemo::_fSecondaryLocationsCache,     &CPlaceMemo::_fIsStdlibModuleCache,
      &CPlaceMemo::_fIsSitePackagesModuleCache,
      &CPlaceMemo::_fBuiltinTypeInstanceSingleResolvedCache};
  PyObject* CPlaceMemo::* const kLater[] = {
      &CPlaceMemo::fNoneTypedLiteralSingle, &CPlaceMemo::fNoneInstanceSingle,
      &CPlaceMemo::fNoneClassSingle, &CPlaceMemo::_fPythonVersionTriple,
      &CPlaceMemo::_fPropertyClassScopes};
  for (auto field : kNone) extkit::SetField(self->*field, Py_None);
  for (auto field : kDicts) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    Py_SETREF(self->*field, d);
  }
  for (auto field : {&CPlaceMemo::fBytesSingleResolved, &CPlaceMemo::fStrSingleResolved,
                     &CPlaceMemo::fUnicodeSingleResolved}) {
    extkit::SetField(self->*field, Py_None);
  }
  PyObject* strings = PySet_New(nullptr);
  if (!strings) return nullptr;
  Py_SETREF(self->fAllStringSingleResolveds, strings);
  for (auto field : kLater) extkit::SetField(self->*field, Py_None);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Well-known module locations.

// A set of the locations in `iterable`.
PyObject* SetOf(PyObject* iterable) { return PySet_New(iterable); }

int InSet(PyObject* set_field, PyObject* loc) {
  if (set_field == Py_None) return 0;
  Ref set = Ref::borrow(set_field);
  const int r = PySet_Contains(set.get(), loc);
  return r < 0 ? -2 : r;
}

PyObject* FetchBuiltinLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref factory = Ref::borrow(self->fAnalysisFactory);
  Ref loc(Call(factory.get(), S.FindBuiltinsLoc));
  if (!loc) return nullptr;
  // Before the environment has found its standard locations there is nothing yet.
  if (loc.get() == Py_None) Py_RETURN_NONE;
  Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
  if (!scope) return nullptr;
  Ref mod_name(PyObject_GetAttr(factory.get(), S.fBuiltinModName));
  if (!mod_name) return nullptr;
  Ref locs(Call(factory.get(), S.GetAllLocsForName, {mod_name.get(), Py_None, Py_False}));
  Ref all(locs ? SetOf(locs.get()) : nullptr);
  if (!all || PySet_Add(all.get(), loc.get()) < 0) return nullptr;
  // The group is filled together, so that a failure leaves it unfetched.
  extkit::SetField(self->_fBuiltinLoc, loc.get());
  extkit::SetField(self->_fBuiltinScope, scope.get());
  extkit::SetField(self->_fAllBuiltinLocs, all.get());
  Py_RETURN_NONE;
}

int IsBuiltinLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fAllBuiltinLocs == Py_None) {
    Ref r(FetchBuiltinLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fAllBuiltinLocs, loc);
}

int IsBuiltinScope(CPlaceMemo* self, PyObject* scope_obj, PyObject* name) {
  if (scope_obj == Py_None) return 0;  // no scope lies in the builtins module
  if (!symrec::gShared.scope.IsInstance(scope_obj)) {
    extkit::RaiseCannotConvert(scope_obj, "CScope");
    return -2;
  }
  Ref hold = Ref::borrow(scope_obj);
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  const int builtin = IsBuiltinLoc(self, scope->loc);
  if (builtin != 1) return builtin;
  if (name == Py_None) return 1;
  const Py_ssize_t bar = gImp.NonNestedFind(name, S.bar, nullptr);
  if (bar < -1) return -2;
  const Py_ssize_t bracket = gImp.NonNestedFind(name, S.bracket, nullptr);
  if (bracket < -1) return -2;
  symrec::NameMatchesArgs args;
  args.n = 2;
  args.ignore_index = bar == -1;
  args.ignore_subscripts = bracket == -1;
  const int r = scope->vtab->NameMatches(scope, name, &args);
  return r < 0 ? -2 : r;
}

// Fills a group from a sequence of locations: the first, the set of all, and (when
// `pyi_field` is given) the set of those whose URL ends with ".pyi".
PyObject* FillGroup(CPlaceMemo* self, PyObject* seq, PyObject* CPlaceMemo::* first_field,
                    PyObject* CPlaceMemo::* all_field, PyObject* CPlaceMemo::* pyi_field) {
  Ref items(PySequence_List(seq));
  if (!items) return nullptr;
  if (PyList_GET_SIZE(items.get()) == 0) {
    extkit::SetField(self->*first_field, Py_None);
    extkit::SetField(self->*all_field, Py_None);
    if (pyi_field) extkit::SetField(self->*pyi_field, Py_None);
    Py_RETURN_NONE;
  }
  Ref first = Ref::borrow(PyList_GET_ITEM(items.get(), 0));
  Ref all(SetOf(items.get()));
  if (!all) return nullptr;
  Ref pyi;
  if (pyi_field) {
    pyi.reset(PySet_New(nullptr));
    if (!pyi) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      Ref loc = Ref::borrow(PyList_GET_ITEM(items.get(), i));
      Ref url(UrlOf(loc.get()));
      if (!url) return nullptr;
      const int stub = EndsWith(url.get(), ".pyi");
      if (stub < 0 || (stub && PySet_Add(pyi.get(), loc.get()) < 0)) return nullptr;
    }
  }
  extkit::SetField(self->*first_field, first.get());
  extkit::SetField(self->*all_field, all.get());
  if (pyi_field) extkit::SetField(self->*pyi_field, pyi.get());
  Py_RETURN_NONE;
}

PyObject* FetchTypingLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S.GetTypingLocations));
  if (!locs) return nullptr;
  return FillGroup(self, locs.get(), &CPlaceMemo::_fTypingLoc, &CPlaceMemo::_fAllTypingLocs,
                   &CPlaceMemo::_fPyiTypingLocs);
}

PyObject* GetTypingLoc(CPlaceMemo* self) {
  if (self->_fTypingLoc == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return nullptr;
  }
  return Py_NewRef(self->_fTypingLoc);
}

PyObject* GetTypingPyiLoc(CPlaceMemo* self) {
  if (self->_fTypingLoc == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return nullptr;
  }
  if (self->_fPyiTypingLocs == Py_None) Py_RETURN_NONE;
  Ref set = Ref::borrow(self->_fPyiTypingLocs);
  return FirstOf(set.get());
}

int IsTypingLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fAllTypingLocs == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fAllTypingLocs, loc);
}

int IsTypingPyiLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fPyiTypingLocs == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fPyiTypingLocs, loc);
}

PyObject* FetchTypesLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S.GetAllLocsForName, {S.types, Py_None, Py_False}));
  if (!locs) return nullptr;
  return FillGroup(self, locs.get(), &CPlaceMemo::_fTypesLoc, &CPlaceMemo::_fAllTypesLocs,
                   nullptr);
}

PyObject* GetTypesLoc(CPlaceMemo* self) {
  if (self->_fTypesLoc == Py_None) {
    Ref r(FetchTypesLocs(self));
    if (!r) return nullptr;
  }
  return Py_NewRef(self->_fTypesLoc);
}

int IsTypesLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fAllTypesLocs == Py_None) {
    Ref r(FetchTypesLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fAllTypesLocs, loc);
}

// ---------------------------------------------------------------------------
// Location classification and the interpreter version.

int IsPyiLocation(CPlaceMemo* self, PyObject* loc) {
  Ref cached;
  const int found = Lookup(self->_fIsPyiPlaceMemo, loc, &cached);
  if (found < 0) return -2;
  if (found) return cached.get() == Py_True;
  Ref url(UrlOf(loc));
  if (!url) return -2;
  int answer = EndsWith(url.get(), ".pyi");
  if (answer < 0) return -2;
  if (!answer) {
    const int py = EndsWith(url.get(), ".py");
    if (py < 0) return -2;
    if (py) {
      // Only the factory knows which ".py" files are treated as stubs.
      if (!HasFactory(self)) return 0;
      Ref r(AskFactory(self, S.UnderInterfaceOrStubsDir, {loc}));
      answer = Truth(r.get());
      if (answer < 0) return -2;
    }
  }
  if (Store(self->_fIsPyiPlaceMemo, loc, answer ? Py_True : Py_False) < 0) return -2;
  return answer;
}

// The factory's truth answer for `loc`, asked once per location.
int AskedOnce(CPlaceMemo* self, PyObject* CPlaceMemo::* field, PyObject* method, PyObject* loc) {
  Ref cached;
  const int found = Lookup(self->*field, loc, &cached);
  if (found < 0) return -2;
  if (found) return cached.get() == Py_True;
  if (!HasFactory(self)) return 0;
  Ref r(AskFactory(self, method, {loc}));
  const int answer = Truth(r.get());
  if (answer < 0) return -2;
  if (Store(self->*field, loc, answer ? Py_True : Py_False) < 0) return -2;
  return answer;
}

int IsStdlibModule(CPlaceMemo* self, PyObject* loc) {
  return AskedOnce(self, &CPlaceMemo::_fIsStdlibModuleCache, S.IsStdlibModule, loc);
}

int IsSitePackagesModule(CPlaceMemo* self, PyObject* loc) {
  return AskedOnce(self, &CPlaceMemo::_fIsSitePackagesModuleCache, S.IsSitePackagesModule, loc);
}

int WantDerivedInfo(CPlaceMemo* self, PyObject* loc) {
  int r = IsPyiLocation(self, loc);
  if (r != 0) return r < 0 ? r : 0;
  if (!HasFactory(self)) return 0;
  for (auto test : {IsBuiltinLoc, IsStdlibModule, IsSitePackagesModule}) {
    r = test(self, loc);
    if (r != 0) return r < 0 ? r : 0;
  }
  return 1;
}

// Whether the last path component of the URL is "__init__" with an extension.
int IsInitFile(CPlaceMemo*, PyObject* loc) {
  Ref url(UrlOf(loc));
  if (!url) return -2;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(url.get());
  const Py_ssize_t dot = PyUnicode_FindChar(url.get(), '.', 0, n, -1);
  const Py_ssize_t slash = PyUnicode_FindChar(url.get(), '/', 0, n, -1);
  if (dot == -2 || slash == -2) return -2;
  if (dot < 0 || slash < 0 || dot != slash + 9) return 0;
  const Py_ssize_t r = PyUnicode_Tailmatch(url.get(), S.init, slash + 1, dot, -1);
  return r < 0 ? -2 : static_cast<int>(r);
}

PyObject* GetPrimaryLocation(CPlaceMemo* self, PyObject* loc) {
  if (!HasFactory(self)) return Py_NewRef(loc);
  Ref cached;
  const int found = Lookup(self->_fPrimaryPlaceMemo, loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  Ref primary(AskFactory(self, S.GetPrimaryLocation, {loc}));
  if (!primary || Store(self->_fPrimaryPlaceMemo, loc, primary.get()) < 0) return nullptr;
  return primary.release();
}

PyObject* GetSecondaryLocations(CPlaceMemo* self, PyObject* primary_loc) {
  Ref cached;
  const int found = Lookup(self->_fSecondaryLocationsCache, primary_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) return PyList_New(0);
  Ref answer(AskFactory(self, S.GetSecondaryLocations, {primary_loc}));
  if (!answer) return nullptr;
  if (!PyList_Check(answer.get())) {
    answer.reset(PySequence_List(answer.get()));
    if (!answer) return nullptr;
  }
  if (Store(self->_fSecondaryLocationsCache, primary_loc, answer.get()) < 0) return nullptr;
  return answer.release();
}

int ArePrimaryLocsEquivalent(CPlaceMemo* self, PyObject* loc1, PyObject* loc2) {
  Ref p1(GetPrimaryLocation(self, loc1));
  if (!p1) return -2;
  Ref p2(GetPrimaryLocation(self, loc2));
  if (!p2) return -2;
  return p1.get() == p2.get();
}

PyObject* GetPythonVersionTriple(CPlaceMemo* self) {
  if (self->_fPythonVersionTriple == Py_None && HasFactory(self)) {
    Ref config(PyObject_GetAttr(self->fAnalysisFactory, S.fPyConfig));
    Ref triple(config ? PyObject_GetAttr(config.get(), S.version_triple) : nullptr);
    if (!triple) return nullptr;
    if (triple.get() != Py_None && !PyTuple_Check(triple.get())) {
      extkit::RaiseExpected("tuple", triple.get());
      return nullptr;
    }
    extkit::SetField(self->_fPythonVersionTriple, triple.get());
  }
  return Py_NewRef(self->_fPythonVersionTriple);
}

Py_ssize_t GetPythonMajorVersion(CPlaceMemo* self) {
  Ref triple(GetPythonVersionTriple(self));
  if (!triple) return -1;
  if (triple.get() == Py_None) return 0;
  if (PyTuple_GET_SIZE(triple.get()) == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return -1;
  }
  PyObject* major = PyTuple_GET_ITEM(triple.get(), 0);
  if (!PyLong_Check(major)) {
    extkit::RaiseExpected("int", major);
    return -1;
  }
  return PyLong_AsSsize_t(major);
}

// ---------------------------------------------------------------------------
// Import-name resolution and implicit package imports.

PyObject* GetImportNameForLoc(CPlaceMemo* self, PyObject* loc) {
  Ref cached;
  const int found = Lookup(self->_fImportNameForLoc, loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) return Py_NewRef(S.empty);
  Ref name(AskFactory(self, S.GetImportNameForLocation, {loc}));
  if (!name || Store(self->_fImportNameForLoc, loc, name.get()) < 0) return nullptr;
  return name.release();
}

PyObject* GetPrimaryLocForImportName(CPlaceMemo* self, PyObject* name) {
  Ref cached;
  const int found = Lookup(self->_fPrimaryLocForImportName, name, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S.GetAllLocsForName, {name, Py_None, Py_False}));
  Ref first(locs ? FirstOf(locs.get()) : nullptr);
  if (!first) return nullptr;
  if (first.get() == Py_None) return first.release();
  if (Store(self->_fPrimaryLocForImportName, name, first.get()) < 0) return nullptr;
  return first.release();
}

PyObject* ResolveImportNameToLoc(CPlaceMemo* self, PyObject* mod_loc, PyObject* name_str) {
  if (name_str == Py_None) Py_RETURN_NONE;
  Ref key(PyTuple_Pack(2, mod_loc, name_str));
  if (!key) return nullptr;
  Ref cached;
  const int found = Lookup(self->_fResolvedImportNameCache, key.get(), &cached);
  if (found < 0) return nullptr;
  if (found) return cached.release();
  if (!HasFactory(self)) {
    if (DebugFail("ResolveImportNameToLoc called before fAnalysisFactory was set")) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  Ref dir = Ref::borrow(Py_None);
  int stub = 0;
  if (mod_loc != Py_None) {
    const int known = Lookup(self->_fPkgLocForModLoc, mod_loc, &dir);
    if (known < 0) return nullptr;
    if (!known) {
      dir.reset(Call(mod_loc, S.GetParentDir, {Py_True}));
      if (!dir || Store(self->_fPkgLocForModLoc, mod_loc, dir.get()) < 0) return nullptr;
    }
    stub = IsPyiLocation(self, mod_loc);
    if (stub < 0) return nullptr;
  }
  // Leading dots are passed on: the factory resolves them against the directory.
  Ref locs(AskFactory(self, S.GetAllLocsForName,
                      {name_str, dir.get(), Py_False, stub ? Py_True : Py_False}));
  Ref result(locs ? FirstOf(locs.get()) : nullptr);
  if (!result || Store(self->_fResolvedImportNameCache, key.get(), result.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

PyObject* ResolveImportInfoBytesToLoc(CPlaceMemo* self, PyObject* mod_loc, PyObject* ibytes) {
  if (ibytes == Py_None) Py_RETURN_NONE;
  if (!PyBytes_Check(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  symrec::_CPackedOps* ops = *gImp.packedops;
  Ref stripped(ops->vtab->StripLogicalIndexSuffix(ops, ibytes));
  if (!stripped) return nullptr;
  Ref key(PyTuple_Pack(2, mod_loc, stripped.get()));
  if (!key) return nullptr;
  Ref cached;
  const int found = Lookup(self->_fResolvedImportInModuleCache, key.get(), &cached);
  if (found < 0) return nullptr;
  if (found) return cached.release();
  if (!HasFactory(self)) {
    if (DebugFail("ResolveImportInfoBytesToLoc called before fAnalysisFactory was set")) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  Ref name(ops->vtab->UnpackFullImportName(ops, stripped.get()));
  if (!name) return nullptr;
  Ref result(name.get() == Py_None ? Ref::borrow(Py_None)
                                   : Ref(ResolveImportNameToLoc(self, mod_loc, name.get())));
  if (!result || Store(self->_fResolvedImportInModuleCache, key.get(), result.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

// Appends (candidate, name) to `pairs` for every module name listed in the directory
// of the init file `candidate`, "__init__" excepted.
int AddPackagePairs(CPlaceMemo* self, PyObject* candidate, PyObject* pairs) {
  Ref dir(Call(candidate, S.GetParentDir, {Py_True}));
  if (!dir) return -1;
  if (dir.get() == Py_None) return 0;
  Ref listed(AskFactory(self, S.ListAllModuleNamesInDir, {dir.get()}));
  if (!listed) return -1;
  Ref parts[2];
  if (!extkit::UnpackExactly(listed.get(), 2, parts)) return -1;
  Ref names(Call(parts[0].get(), S.union_, {parts[1].get()}));
  Ref it(names ? PyObject_GetIter(names.get()) : nullptr);
  if (!it) return -1;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref name(raw);
    const int is_init = PyObject_RichCompareBool(name.get(), S.init, Py_EQ);
    if (is_init < 0) return -1;
    if (is_init) continue;
    Ref pair(PyTuple_Pack(2, candidate, name.get()));
    if (!pair || PyList_Append(pairs, pair.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* GetImplicitImportPairs(CPlaceMemo* self, PyObject* mod_loc) {
  Ref cached;
  const int found = Lookup(self->_fImportNamesInPackageCache, mod_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) return PyList_New(0);
  Ref secondary(GetSecondaryLocations(self, mod_loc));
  if (!secondary) return nullptr;
  Ref candidates(PyList_New(0));
  if (!candidates || PyList_Append(candidates.get(), mod_loc) < 0) return nullptr;
  Ref extended(PySequence_InPlaceConcat(candidates.get(), secondary.get()));
  if (!extended) return nullptr;
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
    Ref candidate = Ref::borrow(PyList_GET_ITEM(candidates.get(), i));
    const int init = IsInitFile(self, candidate.get());
    if (init < 0) return nullptr;
    if (init && AddPackagePairs(self, candidate.get(), pairs.get()) < 0) return nullptr;
  }
  if (Store(self->_fImportNamesInPackageCache, mod_loc, pairs.get()) < 0) return nullptr;
  return pairs.release();
}

PyObject* GetImplicitPackageInfo(CPlaceMemo* self, PyObject* mod_loc) {
  Ref pairs(GetImplicitImportPairs(self, mod_loc));
  if (!pairs) return nullptr;
  const Py_ssize_t n = PyObject_Length(pairs.get());
  if (n < 0) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  Ref cached;
  const int found = Lookup(self->_fImplicitPackageInfoCache, mod_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  // The scope facts module is reached only now, through the package.
  Ref package(PyImport_ImportModule("pysource"));
  Ref scoperec(package ? PyObject_GetAttr(package.get(), S.scoperec) : nullptr);
  Ref info(scoperec ? Call(scoperec.get(), S.CreateImplicitImportsInfo, {mod_loc, pairs.get()})
                    : nullptr);
  if (!info || Store(self->_fImplicitPackageInfoCache, mod_loc, info.get()) < 0) return nullptr;
  return info.release();
}

// ---------------------------------------------------------------------------
// Prebuilt resolved values and well-known class scopes.

// The typed-literal record for the info bytes `info`, at the builtins location.
PyObject* TypedLiteralRecord(PyObject* builtin_loc, PyObject* info) {
  return reinterpret_cast<PyObject*>(
      gImp.SingleResolvedInfo(info, builtin_loc, *gImp.kModuleScopeName, Py_None, nullptr));
}

// The typed-literal info bytes of an instance of the builtin class `cls` ("str|0|").
PyObject* TypedLiteralInfo(const char* cls) {
  Ref name(PyBytes_FromString(cls));
  if (!name) return nullptr;
  Ref info = Ref::borrow(*gImp.kTypedLiteralPrefix);
  PyObject* joined = info.release();
  PyBytes_Concat(&joined, name.get());
  PyBytes_Concat(&joined, *gImp.kClassInstanceSuffix);
  return joined;
}

// A record of None's class from one of symrec's record factories, which must give a
// CSingleResolvedInfo or None.
PyObject* NoneClassRecord(PyObject* builtin_loc, bool instance) {
  PyObject* r;
  if (instance) {
    symrec::CreateSingleResolvedForInstanceArgs args;
    args.n = 1;
    args.arg1 = S.none_scope;
    r = gImp.CreateSingleResolvedForInstance(builtin_loc, &args);
  } else {
    symrec::CreateSingleResolvedForClassArgs args;
    args.n = 1;
    args.arg1 = S.none_scope;
    r = gImp.CreateSingleResolvedForClass(builtin_loc, &args);
  }
  if (r && r != Py_None && !gImp.single_resolved.IsInstance(r)) {
    extkit::RaiseCannotConvert(r, "CSingleResolvedInfo");
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

int FetchSingleResolveds(CPlaceMemo* self) {
  if (!HasFactory(self)) return 0;
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return -2;
  Ref typing_loc(GetTypingLoc(self));
  if (!typing_loc) return -2;
  if (builtin_loc.get() == Py_None || typing_loc.get() == Py_None) return 0;
  const struct {
    PyObject* CPlaceMemo::* field;
    const char* cls;
  } strings[] = {{&CPlaceMemo::fBytesSingleResolved, "bytes|0|"},
                 {&CPlaceMemo::fStrSingleResolved, "str|0|"},
                 {&CPlaceMemo::fUnicodeSingleResolved, "unicode|0|"}};
  for (const auto& s : strings) {
    if (self->*s.field != Py_None) continue;
    Ref info(TypedLiteralInfo(s.cls));
    Ref rec(info ? TypedLiteralRecord(builtin_loc.get(), info.get()) : nullptr);
    if (!rec) return -2;
    Ref all = Ref::borrow(self->fAllStringSingleResolveds);
    if (PySet_Add(all.get(), rec.get()) < 0) return -2;
    extkit::SetField(self->*s.field, rec.get());
  }
  if (self->fNoneTypedLiteralSingle == Py_None) {
    Ref info(TypedLiteralInfo("None|0|"));
    Ref rec(info ? TypedLiteralRecord(builtin_loc.get(), info.get()) : nullptr);
    if (!rec) return -2;
    extkit::SetField(self->fNoneTypedLiteralSingle, rec.get());
  }
  if (self->fNoneInstanceSingle == Py_None) {
    Ref rec(NoneClassRecord(builtin_loc.get(), true));
    if (!rec) return -2;
    extkit::SetField(self->fNoneInstanceSingle, rec.get());
  }
  if (self->fNoneClassSingle == Py_None) {
    Ref rec(NoneClassRecord(builtin_loc.get(), false));
    if (!rec) return -2;
    extkit::SetField(self->fNoneClassSingle, rec.get());
  }
  return 1;
}

PyObject* GetBuiltinTypeInstanceSingleResolved(CPlaceMemo* self, PyObject* name) {
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return nullptr;
  if (builtin_loc.get() == Py_None) Py_RETURN_NONE;
  Ref text(textkit::gShared.AsStr(name, nullptr));
  Ref key(text ? gImp.EnsureScopeNameIndicies(text.get()) : nullptr);
  if (!key) return nullptr;
  Ref cached;
  const int found = Lookup(self->_fBuiltinTypeInstanceSingleResolvedCache, key.get(), &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  Ref info(gImp.BuildLiteralInfo(key.get(), Py_None));
  Ref rec(info ? TypedLiteralRecord(builtin_loc.get(), info.get()) : nullptr);
  if (!rec || Store(self->_fBuiltinTypeInstanceSingleResolvedCache, key.get(), rec.get()) < 0) {
    return nullptr;
  }
  return rec.release();
}

// The class scope defined by the first class record among `result.resolved`, or None.
PyObject* FirstClassScope(PyObject* result) {
  Ref resolved(PyObject_GetAttr(result, S.resolved));
  Ref it(resolved ? PyObject_GetIter(resolved.get()) : nullptr);
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref rec(raw);
    if (!gImp.single_resolved.IsInstance(rec.get())) {
      extkit::RaiseCannotConvert(rec.get(), "CSingleResolvedInfo");
      return nullptr;
    }
    auto* info = reinterpret_cast<symrec::CSingleResolvedInfo*>(rec.get());
    const int is_class = info->vtab->IsClass(info, nullptr);
    if (is_class < 0) return nullptr;
    if (is_class) return info->vtab->GetDefinedScope(info);
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Resolves `name` at the top level of the types module in an isolated sub-context of
// `ctx`, which is released in every case.  *incomplete tells whether the answer was
// cut short.
PyObject* ResolveTypesClass(CPlaceMemo* self, PyObject* types_loc, PyObject* name, PyObject* ctx,
                            int* incomplete) {
  Ref full(reinterpret_cast<PyObject*>(
      gImp.FullyScopedName(types_loc, *gImp.kModuleScopeName, name, nullptr)));
  if (!full) return nullptr;
  Ref sub(Call(ctx, S.SubContext, {Py_True}));
  if (!sub) return nullptr;
  Ref manager = Ref::borrow(self->_fAnaMgr);
  Ref engine(PyObject_GetAttr(manager.get(), S.fDeduceEngine));
  Ref result(engine ? Call(engine.get(), S.ResolveToResult, {full.get(), sub.get()}) : nullptr);
  Ref answer(result ? FirstClassScope(result.get()) : nullptr);
  if (answer) {
    Ref flag(PyObject_GetAttr(sub.get(), S.fIncomplete));
    *incomplete = Truth(flag.get());
    if (*incomplete < 0) answer.reset();
  }
  PyObject* failure = PyErr_GetRaisedException();
  Ref done(Call(sub.get(), S.Done));
  if (!done) {
    if (failure) {
      PyObject* exc = PyErr_GetRaisedException();
      PyException_SetContext(exc, failure);
      PyErr_SetRaisedException(exc);
    }
    return nullptr;
  }
  if (failure) {
    PyErr_SetRaisedException(failure);
    return nullptr;
  }
  return answer.release();
}

PyObject* GetTypesClassScope(CPlaceMemo* self, PyObject* name, PyObject* ctx) {
  Ref cached;
  const int found = Lookup(self->_fTypesClassScopeCache, name, &cached);
  if (found < 0) return nullptr;
  if (found) return cached.release();
  // A request for the same name made while it is resolved answers None.
  Ref guard_dict = Ref::borrow(self->_fTypesClassScopeCache);
  if (PyDict_SetItem(guard_dict.get(), name, Py_None) < 0) return nullptr;
  Ref types_loc(GetTypesLoc(self));
  Ref answer;
  int incomplete = 0;
  if (types_loc) {
    answer = types_loc.get() == Py_None
                 ? Ref::borrow(Py_None)
                 : Ref(ResolveTypesClass(self, types_loc.get(), name, ctx, &incomplete));
  }
  if (!answer) {
    // A failed resolution is not remembered: the next request resolves again.
    Forget(guard_dict.get(), name);
    return nullptr;
  }
  if (incomplete) {
    Forget(guard_dict.get(), name);
  } else if (PyDict_SetItem(guard_dict.get(), name, answer.get()) < 0) {
    return nullptr;
  }
  return answer.release();
}

PyObject* GetKnownPropertyClassScopes(CPlaceMemo* self) {
  if (self->_fPropertyClassScopes != Py_None) return Py_NewRef(self->_fPropertyClassScopes);
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return nullptr;
  if (builtin_loc.get() == Py_None) return PySet_New(nullptr);
  Ref scopes(PySet_New(nullptr));
  if (!scopes) return nullptr;
  Ref property(reinterpret_cast<PyObject*>(
      symrec::gShared.Scope(builtin_loc.get(), S.property, nullptr)));
  if (!property || PySet_Add(scopes.get(), property.get()) < 0) return nullptr;
  const struct {
    PyObject* module;
    PyObject* cls;
  } others[] = {{S.types, S.DynamicClassAttribute}, {S.functools, S.cached_property}};
  for (const auto& o : others) {
    Ref loc(GetPrimaryLocForImportName(self, o.module));
    if (!loc) return nullptr;
    if (loc.get() == Py_None) continue;
    Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.Scope(loc.get(), o.cls, nullptr)));
    if (!scope || PySet_Add(scopes.get(), scope.get()) < 0) return nullptr;
  }
  extkit::SetField(self->_fPropertyClassScopes, scopes.get());
  return scopes.release();
}

// ---------------------------------------------------------------------------
// The object.

CPlaceMemo_vtab gVtab = {
    .base = {},
    .Clear = Clear,
    ._FetchBuiltinLocs = FetchBuiltinLocs,
    .IsBuiltinLoc = IsBuiltinLoc,
    .GetBuiltinLoc = GetBuiltinLoc,
    .GetBuiltinScope = GetBuiltinScope,
    ._FetchTypesLocs = FetchTypesLocs,
    .IsTypesLoc = IsTypesLoc,
    .GetTypesLoc = GetTypesLoc,
    .GetTypesClassScope = GetTypesClassScope,
    ._FetchTypingLocs = FetchTypingLocs,
    .IsTypingLoc = IsTypingLoc,
    .GetTypingLoc = GetTypingLoc,
    .GetTypingPyiLoc = GetTypingPyiLoc,
    .IsPyiLocation = IsPyiLocation,
    .IsStdlibModule = IsStdlibModule,
    .IsSitePackagesModule = IsSitePackagesModule,
    .WantDerivedInfo = WantDerivedInfo,
    .GetPythonMajorVersion = GetPythonMajorVersion,
    .GetPythonVersionTriple = GetPythonVersionTriple,
    .GetImportNameForLoc = GetImportNameForLoc,
    .GetPrimaryLocForImportName = GetPrimaryLocForImportName,
    .ResolveImportInfoBytesToLoc = ResolveImportInfoBytesToLoc,
    .ResolveImportNameToLoc = ResolveImportNameToLoc,
    .GetImplicitImportPairs = GetImplicitImportPairs,
    .IsInitFile = IsInitFile,
    .GetImplicitPackageInfo = GetImplicitPackageInfo,
    .GetPrimaryLocation = GetPrimaryLocation,
    .GetSecondaryLocations = GetSecondaryLocations,
    .ArePrimaryLocsEquivalent = ArePrimaryLocsEquivalent,
    .GetKnownPropertyClassScopes = GetKnownPropertyClassScopes,
    .GetBuiltinTypeInstanceSingleResolved = GetBuiltinTypeInstanceSingleResolved,
    .FetchSingleResolveds = FetchSingleResolveds,
    .IsBuiltinScope = IsBuiltinScope,
};

PyObject* Memo_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CPlaceMemo* self = AsMemo(o);
  self->base.vtab = &gVtab.base;
  PyObject** fields = Fields(self);
  for (int i = 0; i < kFieldCount; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

// Connects the cache's handler to the factory's "import-resolution-changed" signal
// for as long as the cache lives; the wrapper drops the signal's arguments.
int ConnectToFactory(PyObject* o, PyObject* factory) {
  Ref timeout(PyImport_ImportModule("zirkbase.timeout"));
  Ref handler(timeout ? PyObject_GetAttr(o, S.cb_import_resolution_changed) : nullptr);
  Ref wrapped(handler ? Call(timeout.get(), S.NoArgCallback, {handler.get()}) : nullptr);
  Ref record(wrapped ? Call(factory, S.connect_while_alive,
                            {S.import_resolution_changed, wrapped.get(), o})
                     : nullptr);
  return record ? 0 : -1;
}

int Memo_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"ana_mgr", nullptr};
  static const extkit::Params kParams{"CPlaceMemo", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a)) return -1;
  Ref no_signals(PyTuple_New(0));
  Ref base_args(no_signals ? PyTuple_Pack(1, no_signals.get()) : nullptr);
  if (!base_args ||
      destroyable::gShared.destroyable.type->tp_init(o, base_args.get(), nullptr) < 0) {
    return -1;
  }
  CPlaceMemo* self = AsMemo(o);
  extkit::SetField(self->_fAnaMgr, a[0]);
  Ref factory = Ref::borrow(Py_None);
  if (a[0] != Py_None) {
    factory.reset(PyObject_GetAttr(a[0], S.fAnalysisFactory));
    if (!factory) return -1;
  }
  extkit::SetField(self->fAnalysisFactory, factory.get());
  // A manager without a factory gives a cache that knows nothing, like the dummy.
  if (factory.get() != Py_None && ConnectToFactory(o, factory.get()) < 0) return -1;
  Ref cleared(Clear(self));
  return cleared ? 0 : -1;
}

int Memo_traverse(PyObject* o, visitproc visit, void* arg) {
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) Py_VISIT(fields[i]);
  return destroyable::gShared.destroyable.type->tp_traverse(o, visit, arg);
}

int Memo_clear(PyObject* o) {
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) extkit::SetField(fields[i], Py_None);
  return destroyable::gShared.destroyable.type->tp_clear(o);
}

void Memo_dealloc(PyObject* o) {
  if (Py_IS_TYPE(o, &gPlaceMemoType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  PyObject_GC_UnTrack(o);
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) Py_CLEAR(fields[i]);
  destroyable::gShared.destroyable.type->tp_dealloc(o);
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject* PyClear(PyObject* self, PyObject*) { return Clear(AsMemo(self)); }

PyObject* PyDestroyImpl(PyObject* self, PyObject*) {
  CPlaceMemo* memo = AsMemo(self);
  extkit::SetField(memo->_fAnaMgr, Py_None);
  extkit::SetField(memo->fAnalysisFactory, Py_None);
  return Clear(memo);
}

PyObject* PyNonInlineGetBuiltinLoc(PyObject* self, PyObject*) {
  return GetBuiltinLoc(AsMemo(self));
}

PyObject* PyNonInlineGetBuiltinScope(PyObject* self, PyObject*) {
  return GetBuiltinScope(AsMemo(self));
}

PyObject* PyGetPythonMajorVersion(PyObject* self, PyObject*) {
  const Py_ssize_t major = GetPythonMajorVersion(AsMemo(self));
  if (major == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(major);
}

PyObject* PyFetchSingleResolveds(PyObject* self, PyObject*) {
  return BoolResult(FetchSingleResolveds(AsMemo(self)));
}

// The forms without arguments whose operation gives an object.
#define PLACEMEMO_NOARGS(py_name, impl) \
  PyObject* Py##py_name(PyObject* self, PyObject*) { return impl(AsMemo(self)); }
PLACEMEMO_NOARGS(FetchBuiltinLocs, FetchBuiltinLocs)
PLACEMEMO_NOARGS(FetchTypingLocs, FetchTypingLocs)
PLACEMEMO_NOARGS(FetchTypesLocs, FetchTypesLocs)
PLACEMEMO_NOARGS(GetTypingLoc, GetTypingLoc)
PLACEMEMO_NOARGS(GetTypingPyiLoc, GetTypingPyiLoc)
PLACEMEMO_NOARGS(GetTypesLoc, GetTypesLoc)
PLACEMEMO_NOARGS(GetPythonVersionTriple, GetPythonVersionTriple)
PLACEMEMO_NOARGS(GetKnownPropertyClassScopes, GetKnownPropertyClassScopes)
PLACEMEMO_NOARGS(CBImportResolutionChanged, Clear)
#undef PLACEMEMO_NOARGS

PyObject* AsResult(PyObject* r) { return r; }
PyObject* AsResult(int r) { return BoolResult(r); }

// The forms with one argument.
#define PLACEMEMO_ONEARG(py_name, impl, arg)                                \
  EXTKIT_FASTCALL(Py##py_name) {                                            \
    static const char* const kNames[] = {arg, nullptr};                     \
    static const extkit::Params kParams{#py_name, kNames, 1};               \
    PyObject* a[1];                                                         \
    if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr; \
    return AsResult(impl(AsMemo(self), a[0]));                              \
  }
PLACEMEMO_ONEARG(IsBuiltinLoc, IsBuiltinLoc, "loc")
PLACEMEMO_ONEARG(IsTypingLoc, IsTypingLoc, "loc")
PLACEMEMO_ONEARG(IsTypingPyiLoc, IsTypingPyiLoc, "loc")
PLACEMEMO_ONEARG(IsTypesLoc, IsTypesLoc, "loc")
PLACEMEMO_ONEARG(IsPyiLocation, IsPyiLocation, "loc")
PLACEMEMO_ONEARG(IsStdlibModule, IsStdlibModule, "loc")
PLACEMEMO_ONEARG(IsSitePackagesModule, IsSitePackagesModule, "loc")
PLACEMEMO_ONEARG(WantDerivedInfo, WantDerivedInfo, "loc")
PLACEMEMO_ONEARG(IsInitFile, IsInitFile, "loc")
PLACEMEMO_ONEARG(GetPrimaryLocation, GetPrimaryLocation, "loc")
PLACEMEMO_ONEARG(GetImportNameForLoc, GetImportNameForLoc, "loc")
PLACEMEMO_ONEARG(GetSecondaryLocations, GetSecondaryLocations, "primary_loc")
PLACEMEMO_ONEARG(GetPrimaryLocForImportName, GetPrimaryLocForImportName, "name")
PLACEMEMO_ONEARG(GetBuiltinTypeInstanceSingleResolved, GetBuiltinTypeInstanceSingleResolved,
                 "name")
PLACEMEMO_ONEARG(GetImplicitImportPairs, GetImplicitImportPairs, "mod_loc")
PLACEMEMO_ONEARG(GetImplicitPackageInfo, GetImplicitPackageInfo, "mod_loc")
#undef PLACEMEMO_ONEARG

// The forms with two arguments.
#define PLACEMEMO_TWOARGS(py_name, impl, arg1, arg2)                        \
  EXTKIT_FASTCALL(Py##py_name) {                                            \
    static const char* const kNames[] = {arg1, arg2, nullptr};              \
    static const extkit::Params kParams{#py_name, kNames, 2};               \
    PyObject* a[2];                                                         \
    if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr; \
    return AsResult(impl(AsMemo(self), a[0], a[1]));                        \
  }
PLACEMEMO_TWOARGS(ArePrimaryLocsEquivalent, ArePrimaryLocsEquivalent, "loc1", "loc2")
PLACEMEMO_TWOARGS(GetTypesClassScope, GetTypesClassScope, "name", "ctx")
PLACEMEMO_TWOARGS(ResolveImportInfoBytesToLoc, ResolveImportInfoBytesToLoc, "mod_loc", "ibytes")
PLACEMEMO_TWOARGS(ResolveImportNameToLoc, ResolveImportNameToLoc, "mod_loc", "name_str")
PLACEMEMO_TWOARGS(IsBuiltinScope, IsBuiltinScope, "scope", "name")
#undef PLACEMEMO_TWOARGS

#define PLACEMEMO_NOARGS_ENTRY(name, fn, doc) {name, fn, METH_NOARGS, doc}
PyMethodDef gMemoMethods[] = {
    PLACEMEMO_NOARGS_ENTRY("Clear", PyClear, "Forgets every answer; the manager and factory stay."),
    PLACEMEMO_NOARGS_ENTRY("_destroy_impl", PyDestroyImpl, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_CB_ImportResolutionChanged", PyCBImportResolutionChanged, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_NonInlineGetBuiltinLoc", PyNonInlineGetBuiltinLoc, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_NonInlineGetBuiltinScope", PyNonInlineGetBuiltinScope, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_FetchBuiltinLocs", PyFetchBuiltinLocs, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_FetchTypingLocs", PyFetchTypingLocs, nullptr),
    PLACEMEMO_NOARGS_ENTRY("_FetchTypesLocs", PyFetchTypesLocs, nullptr),
    PLACEMEMO_NOARGS_ENTRY("GetTypingLoc", PyGetTypingLoc,
                           "The first location of the typing module, or None."),
    PLACEMEMO_NOARGS_ENTRY("GetTypingPyiLoc", PyGetTypingPyiLoc,
                           "A stub location of the typing module, or None."),
    PLACEMEMO_NOARGS_ENTRY("GetTypesLoc", PyGetTypesLoc,
                           "The first location of the types module, or None."),
    PLACEMEMO_NOARGS_ENTRY("GetPythonMajorVersion", PyGetPythonMajorVersion,
                           "The analysed interpreter's major version, 0 while unknown."),
    PLACEMEMO_NOARGS_ENTRY("GetPythonVersionTriple", PyGetPythonVersionTriple,
                           "The analysed interpreter's version tuple, or None."),
    PLACEMEMO_NOARGS_ENTRY("FetchSingleResolveds", PyFetchSingleResolveds,
                           "Builds the string and None records; whether they could be built."),
    PLACEMEMO_NOARGS_ENTRY("GetKnownPropertyClassScopes", PyGetKnownPropertyClassScopes,
                           "The scopes of the classes that behave like property."),
    EXTKIT_METHOD_ENTRY("IsBuiltinLoc", PyIsBuiltinLoc, nullptr),
    EXTKIT_METHOD_ENTRY("IsTypingLoc", PyIsTypingLoc, nullptr),
    EXTKIT_METHOD_ENTRY("IsTypingPyiLoc", PyIsTypingPyiLoc, nullptr),
    EXTKIT_METHOD_ENTRY("IsTypesLoc", PyIsTypesLoc, nullptr),
    EXTKIT_METHOD_ENTRY("IsPyiLocation", PyIsPyiLocation, nullptr),
    EXTKIT_METHOD_ENTRY("IsStdlibModule", PyIsStdlibModule, nullptr),
    EXTKIT_METHOD_ENTRY("IsSitePackagesModule", PyIsSitePackagesModule, nullptr),
    EXTKIT_METHOD_ENTRY("WantDerivedInfo", PyWantDerivedInfo, nullptr),
    EXTKIT_METHOD_ENTRY("IsInitFile", PyIsInitFile, nullptr),
    EXTKIT_METHOD_ENTRY("GetPrimaryLocation", PyGetPrimaryLocation, nullptr),
    EXTKIT_METHOD_ENTRY("GetImportNameForLoc", PyGetImportNameForLoc, nullptr),
    EXTKIT_METHOD_ENTRY("GetSecondaryLocations", PyGetSecondaryLocations, nullptr),
    EXTKIT_METHOD_ENTRY("GetPrimaryLocForImportName", PyGetPrimaryLocForImportName, nullptr),
    EXTKIT_METHOD_ENTRY("GetBuiltinTypeInstanceSingleResolved",
                        PyGetBuiltinTypeInstanceSingleResolved, nullptr),
    EXTKIT_METHOD_ENTRY("GetImplicitImportPairs", PyGetImplicitImportPairs, nullptr),
    EXTKIT_METHOD_ENTRY("GetImplicitPackageInfo", PyGetImplicitPackageInfo, nullptr),
    EXTKIT_METHOD_ENTRY("ArePrimaryLocsEquivalent", PyArePrimaryLocsEquivalent, nullptr),
    EXTKIT_METHOD_ENTRY("GetTypesClassScope", PyGetTypesClassScope, nullptr),
    EXTKIT_METHOD_ENTRY("ResolveImportInfoBytesToLoc", PyResolveImportInfoBytesToLoc, nullptr),
    EXTKIT_METHOD_ENTRY("ResolveImportNameToLoc", PyResolveImportNameToLoc, nullptr),
    EXTKIT_METHOD_ENTRY("IsBuiltinScope", PyIsBuiltinScope, nullptr),
    {nullptr, nullptr, 0, nullptr}};
#undef PLACEMEMO_NOARGS_ENTRY

#define PLACEMEMO_MEMBER(field) \
  {#field, Py_T_OBJECT_EX, offsetof(CPlaceMemo, field), Py_READONLY, nullptr}
PyMemberDef gMemoMembers[] = {
    PLACEMEMO_MEMBER(_fTypesClassScopeCache),
    PLACEMEMO_MEMBER(_fImportNameForLoc),
    PLACEMEMO_MEMBER(_fPrimaryLocForImportName),
    PLACEMEMO_MEMBER(_fImportNamesInPackageCache),
    PLACEMEMO_MEMBER(_fImplicitPackageInfoCache),
    PLACEMEMO_MEMBER(_fResolvedImportInModuleCache),
    PLACEMEMO_MEMBER(_fResolvedImportNameCache),
    PLACEMEMO_MEMBER(_fPkgLocForModLoc),
    PLACEMEMO_MEMBER(_fPrimaryPlaceMemo),
    PLACEMEMO_MEMBER(_fSecondaryLocationsCache),
    PLACEMEMO_MEMBER(_fBuiltinTypeInstanceSingleResolvedCache),
    PLACEMEMO_MEMBER(fBytesSingleResolved),
    PLACEMEMO_MEMBER(fStrSingleResolved),
    PLACEMEMO_MEMBER(fUnicodeSingleResolved),
    PLACEMEMO_MEMBER(fAllStringSingleResolveds),
    PLACEMEMO_MEMBER(fNoneTypedLiteralSingle),
    PLACEMEMO_MEMBER(fNoneInstanceSingle),
    PLACEMEMO_MEMBER(fNoneClassSingle),
    PLACEMEMO_MEMBER(_fPythonVersionTriple),
    PLACEMEMO_MEMBER(_fPropertyClassScopes),
    {nullptr, 0, 0, 0, nullptr}};
#undef PLACEMEMO_MEMBER

// ---------------------------------------------------------------------------
// The singleton.

CPlaceMemo* GetLocCache() {
  if (gLocCache == Py_None) {
    Ref manager_module(PyImport_ImportModule("pysource.manager"));
    Ref get(manager_module ? PyObject_GetAttr(manager_module.get(), S.GetAnalysisMgr) : nullptr);
    Ref no_args(get ? PyTuple_New(0) : nullptr);
    Ref kwargs(no_args ? Py_BuildValue("{OO}", S.check, Py_False) : nullptr);
    Ref manager(kwargs ? PyObject_Call(get.get(), no_args.get(), kwargs.get()) : nullptr);
    if (!manager) return nullptr;
    if (manager.get() != Py_None) {
      Ref cache(PyObject_GetAttr(manager.get(), S.fLocCache));
      if (!cache) return nullptr;
      if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), &gPlaceMemoType)) {
        extkit::RaiseCannotConvert(cache.get(), "CPlaceMemo");
        return nullptr;
      }
      if (cache.get() != Py_None) {
        Ref connected(PyObject_CallMethodObjArgs(cache.get(), S.connect, S.destroy,
                                                 gInvalidateFunction, nullptr));
        if (!connected) return nullptr;
      }
      Py_SETREF(gLocCache, cache.release());
    }
  }
  if (gLocCache == Py_None) {
    return AsMemo(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gPlaceMemoType), Py_None));
  }
  return AsMemo(Py_NewRef(gLocCache));
}

PyObject* PyGetLocCache(PyObject*, PyObject*) { return reinterpret_cast<PyObject*>(GetLocCache()); }

EXTKIT_FASTCALL(PyInvalidateLocCache) {
  static const char* const kNames[] = {"obj", nullptr};
  static const extkit::Params kParams{"_InvalidateLocCache", kNames, 1};
  PyObject* a[1];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  if (a[0] == gLocCache) Py_SETREF(gLocCache, Py_NewRef(Py_None));
  Py_RETURN_NONE;
}

PyMethodDef gFunctions[] = {
    {"GetLocCache", PyGetLocCache, METH_NOARGS,
     "The analysis manager's location cache, or a new cache that knows nothing while no\n"
     "manager exists."},
    EXTKIT_METHOD_ENTRY("_InvalidateLocCache", PyInvalidateLocCache, nullptr),
    {nullptr, nullptr, 0, nullptr}};

int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S.destroy, "destroy"},
      {&S.connect, "connect"},
      {&S.fLocCache, "fLocCache"},
      {&S.GetAnalysisMgr, "GetAnalysisMgr"},
      {&S.check, "check"},
      {&S.fAnalysisFactory, "fAnalysisFactory"},
      {&S.connect_while_alive, "connect_while_alive"},
      {&S.import_resolution_changed, "import-resolution-changed"},
      {&S.cb_import_resolution_changed, "_CB_ImportResolutionChanged"},
      {&S.NoArgCallback, "NoArgCallback"},
      {&S.FindBuiltinsLoc, "FindBuiltinsLoc"},
      {&S.fBuiltinModName, "fBuiltinModName"},
      {&S.GetAllLocsForName, "GetAllLocsForName"},
      {&S.GetTypingLocations, "GetTypingLocations"},
      {&S.fUrl, "fUrl"},
      {&S.UnderInterfaceOrStubsDir, "UnderInterfaceOrStubsDir"},
      {&S.IsStdlibModule, "IsStdlibModule"},
      {&S.IsSitePackagesModule, "IsSitePackagesModule"},
      {&S.GetPrimaryLocation, "GetPrimaryLocation"},
      {&S.GetSecondaryLocations, "GetSecondaryLocations"},
      {&S.fPyConfig, "fPyConfig"},
      {&S.version_triple, "version_triple"},
      {&S.GetImportNameForLocation, "GetImportNameForLocation"},
      {&S.GetParentDir, "GetParentDir"},
      {&S.ListAllModuleNamesInDir, "ListAllModuleNamesInDir"},
      {&S.union_, "union"},
      {&S.init, "__init__"},
      {&S.scoperec, "scoperec"},
      {&S.CreateImplicitImportsInfo, "CreateImplicitImportsInfo"},
      {&S.SubContext, "SubContext"},
      {&S.fDeduceEngine, "fDeduceEngine"},
      {&S.ResolveToResult, "ResolveToResult"},
      {&S.resolved, "resolved"},
      {&S.fIncomplete, "fIncomplete"},
      {&S.Done, "Done"},
      {&S.types, "types"},
      {&S.functools, "functools"},
      {&S.property, "property"},
      {&S.DynamicClassAttribute, "DynamicClassAttribute"},
      {&S.cached_property, "cached_property"},
      {&S.bar, "|"},
      {&S.bracket, "["},
      {&S.none_scope, "None|0|"},
      {&S.empty, ""},
  };
  return extkit::InternAll(table);
}

// The entries of symrec that the cache calls.
int ImportSymrec() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  if (symrec::ImportShared() < 0 ||
      gImp.single_resolved.Bind(sm, "CSingleResolvedInfo") < 0 ||
      Import(sm, symrec::kEnsureScopeNameIndicies, gImp.EnsureScopeNameIndicies) < 0 ||
      Import(sm, symrec::kNonNestedFind, gImp.NonNestedFind) < 0 ||
      Import(sm, symrec::kFullyScopedName, gImp.FullyScopedName) < 0 ||
      Import(sm, symrec::kSingleResolvedInfo, gImp.SingleResolvedInfo) < 0 ||
      Import(sm, symrec::kCreateSingleResolvedForInstance,
             gImp.CreateSingleResolvedForInstance) < 0 ||
      Import(sm, symrec::kCreateSingleResolvedForClass, gImp.CreateSingleResolvedForClass) < 0 ||
      Import(sm, symrec::kBuildLiteralInfo, gImp.BuildLiteralInfo) < 0 ||
      Import(sm, symrec::kkModuleScopeName, gImp.kModuleScopeName) < 0 ||
      Import(sm, symrec::kkTypedLiteralPrefix, gImp.kTypedLiteralPrefix) < 0 ||
      Import(sm, symrec::kkClassInstanceSuffix, gImp.kClassInstanceSuffix) < 0) {
    return -1;
  }
  return Import(sm, symrec::kpackedops, gImp.packedops);
}

// The class is published before symrec is imported, so that either module may be
// loaded first: symrec binds CPlaceMemo and GetLocCache while it loads.
int Body(PyObject* m) {
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0) return -1;
  Py_XSETREF(gLocCache, Py_NewRef(Py_None));
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  gPlaceMemoType.tp_base = destroyable::gShared.destroyable.type;
  gPlaceMemoType.tp_new = Memo_new;
  gPlaceMemoType.tp_init = Memo_init;
  gPlaceMemoType.tp_dealloc = Memo_dealloc;
  gPlaceMemoType.tp_traverse = Memo_traverse;
  gPlaceMemoType.tp_clear = Memo_clear;
  gPlaceMemoType.tp_methods = gMemoMethods;
  gPlaceMemoType.tp_members = gMemoMembers;
  gPlaceMemoType.tp_doc = "The location cache of the analysis engine.";
  if (extkit::Export(m, kGetLocCache, &GetLocCache) < 0 ||
      extkit::PublishType(m, &gPlaceMemoType, &gVtab) < 0 ||
      extkit::AddMethods(&gPlaceMemoType, gInlineMethodDefs) < 0) {
    return -1;
  }

  if (ImportSymrec() < 0) return -1;

  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  gInvalidateFunction = PyObject_GetAttrString(m, "_InvalidateLocCache");
  if (!gInvalidateFunction) return -1;
  Py_XSETREF(gNoEntry, PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!gNoEntry) return -1;
  return PyModule_AddObjectRef(m, "kNoEntry", gNoEntry);
}

}  // namespace
}  // namespace placememo

EXTKIT_MODULE(placememo, "pysource.placememo", placememo::Body)
