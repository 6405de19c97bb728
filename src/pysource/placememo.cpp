// pysource.placememo: the location cache.  Every answer is asked of the analysis
// factory once and kept until the factory signals that import resolution changed;
// a cache without a factory (made while no analysis manager exists, or destroyed)
// answers as if nothing were known.
#include "pysource/placememo.h"

#include <initializer_list>

#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "extkit/methodkinds.h"
#include "extkit/names.h"
#include "extkit/gcfields.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace placememo {
namespace {

using extkit::Ref;

// The reference is owned and is null until Body sets it to None. None makes the next GetLocCache
// ask the manager again; InvalidateLocCache puts it back to None.
PyObject* gLocCache = nullptr;  // the singleton slot: the manager's cache, or None
// Body makes it a bare object(), so an identity test cannot mistake it for a cached value.
PyObject* gNoEntry = nullptr;   // marks a missing entry where None is a cached answer
// Fetched from the module once its functions have been added, because GetLocCache connects this
// Python callable to the "destroy" signal of the cache it finds.
PyObject* gInvalidateFunction = nullptr;  // the module's _InvalidateLocCache

// The names the cache looks up and calls, interned once at load.
constexpr const char* kNameTexts[] = {
    "destroy", "connect", "fLocCache", "GetAnalysisMgr", "check", "fAnalysisFactory",
    "connect_while_alive", "import-resolution-changed", "_CB_ImportResolutionChanged",
    "NoArgCallback", "FindBuiltinsLoc", "fBuiltinModName", "GetAllLocsForName",
    "GetTypingLocations", "fUrl", "UnderInterfaceOrStubsDir", "IsStdlibModule",
    "IsSitePackagesModule", "GetPrimaryLocation", "GetSecondaryLocations", "fPyConfig",
    "version_triple", "GetImportNameForLocation", "GetParentDir", "ListAllModuleNamesInDir",
    "union", "__init__", "scoperec", "CreateImplicitImportsInfo", "SubContext", "fDeduceEngine",
    "ResolveToResult", "resolved", "fIncomplete", "Done", "types", "functools", "property",
    "DynamicClassAttribute", "cached_property", "|", "[", "None|0|", ""};
using S = extkit::NameList<kNameTexts>;

// The entries bound from symrec and textkit at load.
struct Imported {
  // These pointers are null until ImportSymrec has filled them, so code that calls through them
  // must not run before that step of Body succeeds.
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  symrec::FullyScopedName_fn* FullyScopedName = nullptr;
  symrec::SingleResolvedInfo_fn* SingleResolvedInfo = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  symrec::CreateSingleResolvedForClass_fn* CreateSingleResolvedForClass = nullptr;
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo = nullptr;
  // These point at symrec's own variables and are dereferenced at each use, so the value read is
  // the one symrec holds at that moment.
  PyObject** kModuleScopeName = nullptr;
  PyObject** kTypedLiteralPrefix = nullptr;
  PyObject** kClassInstanceSuffix = nullptr;
  symrec::_CPackedOps** packedops = nullptr;
  // Bound to symrec's class so that objects coming back from Python or from the record factories
  // can be checked before they are cast to the C layout.
  symrec::SingleResolvedInfoClass single_resolved;
} gImp;

// Just the name, size and flags are fixed here. Body fills in the base and the slots, since the
// base type is known only after the destroyable module is imported.
PyTypeObject gPlaceMemoType = extkit::StaticType(
    "pysource.placememo.CPlaceMemo", sizeof(CPlaceMemo), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// An unchecked cast: the caller must already know that the object is a CPlaceMemo.
CPlaceMemo* AsMemo(PyObject* o) { return reinterpret_cast<CPlaceMemo*>(o); }

// The cache's own fields, all objects, in declared order.
constexpr int kFieldCount = 33;
// Treats the object pointers from _fAnaMgr on as one array, which Memo_new, traverse, clear and
// dealloc walk. The count is the manager and the factory (2) plus what Clear resets: 8 locations
// and scopes, 14 dictionaries, 3 string records, their set and 5 later values, 33 in all. A new
// field must lie in this run, raise kFieldCount and be reset in Clear, or it leaks or keeps old
// answers.
PyObject** Fields(CPlaceMemo* self) { return &self->_fAnaMgr; }

// None is the mark for "no factory". The test relies on the field not being null, which Memo_new
// ensures by filling it with None before the object is handed out.
bool HasFactory(CPlaceMemo* self) { return self->fAnalysisFactory != Py_None; }

// ---------------------------------------------------------------------------
// Small helpers.

// obj.name(*args): a new reference or null.
PyObject* Call(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  // Room for the object and five arguments. The longest call below, GetAllLocsForName with four
  // arguments, uses five slots; a call with more than five arguments needs a larger array.
  PyObject* stack[6];
  size_t n = 0;
  // The receiver goes first and is counted in n, as PyObject_VectorcallMethod expects.
  stack[n++] = obj;
  for (PyObject* a : args) stack[n++] = a;
  return PyObject_VectorcallMethod(name, stack, n, nullptr);
}

// A call of the cache's factory, which is kept alive for the call's duration.
PyObject* AskFactory(CPlaceMemo* self, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  // The call can run Python code that destroys the cache, which sets the field to None and could
  // otherwise drop the last reference to the factory in mid-call.
  Ref factory = Ref::borrow(self->fAnalysisFactory);
  return Call(factory.get(), name, args);
}

// Returns 1, 0 or -2. A null `o` also gives -2, so the result of a failed call can be passed
// straight in and its exception stays pending.
int Truth(PyObject* o) {
  if (!o) return -2;
  const int t = PyObject_IsTrue(o);
  return t < 0 ? -2 : t;
}

// Looks `key` up in `dict`: 1 with a new reference in *out, 0 when missing, -1 on
// failure.  A location key's hash comes from the module's memo.
int Lookup(PyObject* dict, PyObject* key, Ref* out) {
  // Comparing keys can run Python code, and a Clear in there replaces the dictionary in the field;
  // the reference keeps the one being searched alive.
  Ref d = Ref::borrow(dict);
  // A field that is still None, as before Memo_init has run Clear, ends up here: PyDict_GetItemRef
  // raises SystemError for anything but a dict and gives -1.
  if (!PyDict_Check(d.get())) {
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(d.get(), key, &value);
    out->reset(value);
    return found;
  }
  // Entries are written by Store with their ordinary hash, so LocationHash must agree with
  // hash(key) or a stored entry would not be found. The keys here include names and tuples as well
  // as locations.
  const Py_hash_t hash = symrec::LocationHash(key);
  if (hash == -1) return -1;
  // The result is borrowed and a comparison error is left pending. Hence the extra reference for
  // *out, and the check for an exception when nothing came back, which separates a miss (0) from a
  // failure (-1).
  PyObject* value = _PyDict_GetItem_KnownHash(d.get(), key, hash);
  out->reset(Py_XNewRef(value));
  if (value) return 1;
  return PyErr_Occurred() ? -1 : 0;
}

// Returns 0 or -1 and overwrites an earlier value for the key. The dictionary is held for the same
// reason as in Lookup.
int Store(PyObject* dict, PyObject* key, PyObject* value) {
  Ref d = Ref::borrow(dict);
  return PyDict_SetItem(d.get(), key, value);
}

// The first item of an iterable, or None when it is empty.
PyObject* FirstOf(PyObject* iterable) {
  // One item at most is taken from the iterator. A None result can mean either an empty iterable
  // or a first item that is None itself.
  Ref it(PyObject_GetIter(iterable));
  if (!it) return nullptr;
  PyObject* first = PyIter_Next(it.get());
  if (first) return first;
  // PyIter_Next gives null both at the end and on an error; the pending exception tells the two
  // apart.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The location's URL, which must be a str.
PyObject* UrlOf(PyObject* loc) {
  // The type is checked here because the callers pass the result to PyUnicode functions that need
  // a real str.
  Ref url(PyObject_GetAttr(loc, S::Get<"fUrl">()));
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
  // Direction 1 matches at the end of the range, so "a.pyi" ends with ".pyi" but not with ".py".
  const Py_ssize_t r = PyUnicode_Tailmatch(url, s.get(), 0, PY_SSIZE_T_MAX, 1);
  return r < 0 ? -1 : static_cast<int>(r);
}

// Runs `fn` with the pending exception (if any) put aside and restores it afterwards;
// `fn` must not fail.
template <class F>
void KeepingError(F fn) {
  // Taking the exception out also clears the indicator, so `fn` starts without one. Putting back a
  // null clears the indicator, so nothing that `fn` raised survives.
  PyObject* exc = PyErr_GetRaisedException();
  fn();
  PyErr_SetRaisedException(exc);
}

// Drops `key` from the dictionary if present, keeping any pending exception.
void Forget(PyObject* dict, PyObject* key) {
  // A missing key is no error for PyDict_Pop. An error in the removal itself is cleared, so the
  // caller's own failure is the one reported.
  KeepingError([&] {
    Ref d = Ref::borrow(dict);
    if (PyDict_Pop(d.get(), key, nullptr) < 0) PyErr_Clear();
  });
}

// True means that an AssertionError is now pending and the caller must return null. With debug
// checks off it returns false, and the callers answer None instead.
bool DebugFail(const char* message) {
  if (!extkit::gDebugChecks) return false;
  PyErr_SetString(PyExc_AssertionError, message);
  return true;
}

// ---------------------------------------------------------------------------
// Clearing.

PyObject* Clear(CPlaceMemo* self) {
  // None in these fields means "not fetched", so the next query that needs the group asks the
  // factory again. The manager and the factory are not reset here; DestroyImpl does that before it
  // calls this.
  PyObject* CPlaceMemo::* const kNone[] = {
      &CPlaceMemo::_fBuiltinLoc,  &CPlaceMemo::_fBuiltinScope, &CPlaceMemo::_fAllBuiltinLocs,
      &CPlaceMemo::_fTypingLoc,   &CPlaceMemo::_fAllTypingLocs, &CPlaceMemo::_fPyiTypingLocs,
      &CPlaceMemo::_fTypesLoc,    &CPlaceMemo::_fAllTypesLocs};
  // These are replaced by new dictionaries rather than emptied. Code that holds an old one, such
  // as GetTypesClassScope during a resolution, goes on with its own copy, and its late writes do
  // not reach the new cache.
  PyObject* CPlaceMemo::* const kDicts[] = {
      &CPlaceMemo::_fTypesClassScopeCache,        &CPlaceMemo::_fIsPyiPlaceMemo,
      &CPlaceMemo::_fImportNameForLoc,            &CPlaceMemo::_fPrimaryLocForImportName,
      &CPlaceMemo::_fImportNamesInPackageCache,   &CPlaceMemo::_fImplicitPackageInfoCache,
      &CPlaceMemo::_fResolvedImportInModuleCache, &CPlaceMemo::_fResolvedImportNameCache,
      &CPlaceMemo::_fPkgLocForModLoc,             &CPlaceMemo::_fPrimaryPlaceMemo,
      &CPlaceMemo::_fSecondaryLocationsCache,     &CPlaceMemo::_fIsStdlibModuleCache,
      &CPlaceMemo::_fIsSitePackagesModuleCache,
      &CPlaceMemo::_fBuiltinTypeInstanceSingleResolvedCache};
  // Values built on demand by FetchSingleResolveds, GetPythonVersionTriple and
  // GetKnownPropertyClassScopes, which test for None to see whether they have to be built.
  PyObject* CPlaceMemo::* const kLater[] = {
      &CPlaceMemo::fNoneTypedLiteralSingle, &CPlaceMemo::fNoneInstanceSingle,
      &CPlaceMemo::fNoneClassSingle, &CPlaceMemo::_fPythonVersionTriple,
      &CPlaceMemo::_fPropertyClassScopes};
  for (auto field : kNone) extkit::SetField(self->*field, Py_None);
  for (auto field : kDicts) {
    PyObject* d = PyDict_New();
    // On failure the fields handled so far are reset, while this one and those after it keep their
    // old values. Py_SETREF stores the new dictionary before it releases the old, so code run by
    // that release sees a valid field.
    if (!d) return nullptr;
    Py_SETREF(self->*field, d);
  }
  for (auto field : {&CPlaceMemo::fBytesSingleResolved, &CPlaceMemo::fStrSingleResolved,
                     &CPlaceMemo::fUnicodeSingleResolved}) {
    extkit::SetField(self->*field, Py_None);
  }
  // This field gets an empty set and not None, because FetchSingleResolveds adds to it without a
  // test.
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

// Returns 1, 0 or -2. A group that is still None, because there is no factory or nothing was
// found, contains no location.
int InSet(PyObject* set_field, PyObject* loc) {
  if (set_field == Py_None) return 0;
  Ref set = Ref::borrow(set_field);
  const Py_hash_t hash = symrec::LocationHash(loc);
  if (hash == -1) return -2;
  const int r = extkit::SetContainsKnownHash(set.get(), loc, hash);
  return r < 0 ? -2 : r;
}

// None is returned both after a successful fetch and when there was nothing to fetch, and null on
// an error. Callers therefore read the fields afterwards; while these stay None, each later query
// tries again.
PyObject* FetchBuiltinLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref factory = Ref::borrow(self->fAnalysisFactory);
  Ref loc(Call(factory.get(), S::Get<"FindBuiltinsLoc">()));
  if (!loc) return nullptr;
  // Before the environment has found its standard locations there is nothing yet.
  if (loc.get() == Py_None) Py_RETURN_NONE;
  Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
  if (!scope) return nullptr;
  // The module name is read from the factory instead of being fixed here, and is then used to list
  // the other locations of the same module.
  Ref mod_name(PyObject_GetAttr(factory.get(), S::Get<"fBuiltinModName">()));
  if (!mod_name) return nullptr;
  Ref locs(Call(factory.get(), S::Get<"GetAllLocsForName">(), {mod_name.get(), Py_None, Py_False}));
  if (!locs) return nullptr;
  Ref all(SetOf(locs.get()));
  // The location found first is added by hand, so that IsBuiltinLoc accepts it even if the listing
  // by name does not contain it.
  if (!all || PySet_Add(all.get(), loc.get()) < 0) return nullptr;
  // The group is filled together, so that a failure leaves it unfetched.
  extkit::SetField(self->_fBuiltinLoc, loc.get());
  // From here on no step can fail: the location, its scope and the set are already built, and the
  // fields change together.
  extkit::SetField(self->_fBuiltinScope, scope.get());
  extkit::SetField(self->_fAllBuiltinLocs, all.get());
  Py_RETURN_NONE;
}

// Fetches the group on first use. If the fetch finds nothing, the field is still None and InSet
// answers 0.
int IsBuiltinLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fAllBuiltinLocs == Py_None) {
    Ref r(FetchBuiltinLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fAllBuiltinLocs, loc);
}

// Answers whether the scope lies in a builtins location and, if `name` is not None, also whether
// it matches that name. Returns 1, 0 or -2.
int IsBuiltinScope(CPlaceMemo* self, PyObject* scope_obj, PyObject* name) {
  if (scope_obj == Py_None) return 0;  // no scope lies in the builtins module
  // The Python form accepts an arbitrary object, and the cast below is valid for a CScope alone.
  if (!symrec::gShared.scope.IsInstance(scope_obj)) {
    extkit::RaiseCannotConvert(scope_obj, "CScope");
    return -2;
  }
  Ref hold = Ref::borrow(scope_obj);
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  const int builtin = IsBuiltinLoc(self, scope->loc);
  // Passes on both 0 (not a builtins location) and -2 (failure).
  if (builtin != 1) return builtin;
  if (name == Py_None) return 1;
  // -1 means that the character does not occur outside nesting; a value below -1 is an error.
  const Py_ssize_t bar = gImp.NonNestedFind(name, S::Get<"|">(), nullptr);
  if (bar < -1) return -2;
  const Py_ssize_t bracket = gImp.NonNestedFind(name, S::Get<"[">(), nullptr);
  if (bracket < -1) return -2;
  symrec::NameMatchesArgs args;
  args.n = 2;
  // The name decides how strict the match is. For "str" neither character is found, so index and
  // subscripts are both ignored; for "str|0|" the bar is found, so the index counts and just the
  // subscripts are ignored.
  args.ignore_index = bar == -1;
  args.ignore_subscripts = bracket == -1;
  const int r = scope->vtab->NameMatches(scope, name, &args);
  return r < 0 ? -2 : r;
}

// Fills a group from a sequence of locations: the first, the set of all, and (when
// `pyi_field` is given) the set of those whose URL ends with ".pyi".
PyObject* FillGroup(CPlaceMemo* self, PyObject* seq, PyObject* CPlaceMemo::* first_field,
                    PyObject* CPlaceMemo::* all_field, PyObject* CPlaceMemo::* pyi_field) {
  // Copying into a list lets the answer be walked more than once, even if the factory gave an
  // iterator.
  Ref items(PySequence_List(seq));
  if (!items) return nullptr;
  // An empty answer sets the group to None, the same state as "not fetched", so the next query
  // asks the factory again.
  if (PyList_GET_SIZE(items.get()) == 0) {
    extkit::SetField(self->*first_field, Py_None);
    extkit::SetField(self->*all_field, Py_None);
    if (pyi_field) extkit::SetField(self->*pyi_field, Py_None);
    Py_RETURN_NONE;
  }
  // For URLs "a/typing.pyi" and "b/typing.py", the first is a's location, the full set holds both,
  // and the stub set holds a's alone.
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
  // The fields are set after the last step that can fail, so an error leaves the whole group as it
  // was.
  extkit::SetField(self->*first_field, first.get());
  extkit::SetField(self->*all_field, all.get());
  if (pyi_field) extkit::SetField(self->*pyi_field, pyi.get());
  Py_RETURN_NONE;
}

// Fills the first location, the full set and the stub set in one go. Without a factory it succeeds
// and leaves the fields alone, so they read as unknown.
PyObject* FetchTypingLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S::Get<"GetTypingLocations">()));
  if (!locs) return nullptr;
  return FillGroup(self, locs.get(), &CPlaceMemo::_fTypingLoc, &CPlaceMemo::_fAllTypingLocs,
                   &CPlaceMemo::_fPyiTypingLocs);
}

// Returns a new reference, to None while the typing module has not been found.
PyObject* GetTypingLoc(CPlaceMemo* self) {
  if (self->_fTypingLoc == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return nullptr;
  }
  return Py_NewRef(self->_fTypingLoc);
}

// Tests the first location and not the stub set, since one fetch fills both. If the stub set is
// empty, FirstOf gives None; if it holds several, the order of the set decides which one is
// returned, not the order in which the factory listed them.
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

// Once a group has been found, the stub set is a set even if it is empty, so a typing module
// without stubs does not cause a new fetch on every call.
int IsTypingPyiLoc(CPlaceMemo* self, PyObject* loc) {
  if (self->_fPyiTypingLocs == Py_None) {
    Ref r(FetchTypingLocs(self));
    if (!r) return -2;
  }
  return InSet(self->_fPyiTypingLocs, loc);
}

// Same pattern as the typing group, but without a stub set: the null field pointer makes FillGroup
// skip the URL checks.
PyObject* FetchTypesLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S::Get<"GetAllLocsForName">(), {S::Get<"types">(), Py_None, Py_False}));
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

// The full set is the test for "fetched" here, while GetTypesLoc tests the first location.
// FillGroup sets both together, so either test works.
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
  // Decided by suffix where possible: "x.pyi" gives 1, "x.py" is put to the factory, and another
  // ending such as "x.so" gives 0. Returns 1, 0 or -2.
  Ref cached;
  const int found = Lookup(self->_fIsPyiPlaceMemo, loc, &cached);
  if (found < 0) return -2;
  // Comparing by identity is enough, because the Store below puts in nothing but Py_True or
  // Py_False.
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
      // A null result from a failed call goes through Truth and comes out as -2, so no separate
      // check is needed.
      Ref r(AskFactory(self, S::Get<"UnderInterfaceOrStubsDir">(), {loc}));
      answer = Truth(r.get());
      if (answer < 0) return -2;
    }
  }
  // Reached with a firm answer. The 0 given above for a ".py" file without a factory is not
  // stored, since it is merely a default.
  if (Store(self->_fIsPyiPlaceMemo, loc, answer ? Py_True : Py_False) < 0) return -2;
  return answer;
}

// The factory's truth answer for `loc`, asked once per location.
int AskedOnce(CPlaceMemo* self, PyObject* CPlaceMemo::* field, PyObject* method, PyObject* loc) {
  // `field` names the cache dictionary and `method` the factory's question, so one routine serves
  // both the stdlib and the site-packages test.
  Ref cached;
  const int found = Lookup(self->*field, loc, &cached);
  if (found < 0) return -2;
  if (found) return cached.get() == Py_True;
  // The default without a factory is not stored, so it does not pass for an answer the factory
  // gave.
  if (!HasFactory(self)) return 0;
  Ref r(AskFactory(self, method, {loc}));
  const int answer = Truth(r.get());
  if (answer < 0) return -2;
  if (Store(self->*field, loc, answer ? Py_True : Py_False) < 0) return -2;
  return answer;
}

int IsStdlibModule(CPlaceMemo* self, PyObject* loc) {
  return AskedOnce(self, &CPlaceMemo::_fIsStdlibModuleCache, S::Get<"IsStdlibModule">(), loc);
}

int IsSitePackagesModule(CPlaceMemo* self, PyObject* loc) {
  return AskedOnce(self, &CPlaceMemo::_fIsSitePackagesModuleCache,
                   S::Get<"IsSitePackagesModule">(), loc);
}

// Answers 1 for a location that is none of these: a stub, a builtins location, a stdlib module or
// a site-packages module. Returns 0 otherwise and -2 on failure.
int WantDerivedInfo(CPlaceMemo* self, PyObject* loc) {
  int r = IsPyiLocation(self, loc);
  if (r != 0) return r < 0 ? r : 0;
  // Without a factory the three tests below would all answer 0 and the result would come out as 1;
  // this line makes it 0.
  if (!HasFactory(self)) return 0;
  // The first test that says yes ends the loop with 0, so the later questions are not put to the
  // factory.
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
  // Direction -1 searches from the end, giving the last dot and the last slash. -1 means not found
  // and -2 an error.
  const Py_ssize_t dot = PyUnicode_FindChar(url.get(), '.', 0, n, -1);
  const Py_ssize_t slash = PyUnicode_FindChar(url.get(), '/', 0, n, -1);
  if (dot == -2 || slash == -2) return -2;
  // "__init__" has eight characters, so the last dot must come nine places after the last slash.
  // In "/p/__init__.py" the slash is at 2 and the dot at 11, which fits. A name with a second dot
  // in its extension does not pass.
  if (dot < 0 || slash < 0 || dot != slash + 9) return 0;
  // Direction -1 compares at the start of the range. The range between slash and dot is exactly
  // eight characters long, so a prefix match is a full match.
  const Py_ssize_t r = PyUnicode_Tailmatch(url.get(), S::Get<"__init__">(), slash + 1, dot, -1);
  return r < 0 ? -2 : static_cast<int>(r);
}

// Without a factory a location is its own primary location, and that default is not stored.
PyObject* GetPrimaryLocation(CPlaceMemo* self, PyObject* loc) {
  if (!HasFactory(self)) return Py_NewRef(loc);
  Ref cached;
  const int found = Lookup(self->_fPrimaryPlaceMemo, loc, &cached);
  if (found < 0) return nullptr;
  // A stored None does not count as an answer here: the factory is asked again on the next
  // request.
  if (found && cached.get() != Py_None) return cached.release();
  Ref primary(AskFactory(self, S::Get<"GetPrimaryLocation">(), {loc}));
  if (!primary || Store(self->_fPrimaryPlaceMemo, loc, primary.get()) < 0) return nullptr;
  return primary.release();
}

// The list returned is the one kept in the cache, so callers must not change it;
// GetImplicitImportPairs copies it into a list of its own.
PyObject* GetSecondaryLocations(CPlaceMemo* self, PyObject* primary_loc) {
  Ref cached;
  const int found = Lookup(self->_fSecondaryLocationsCache, primary_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  // A fresh list that is not stored, so the caller owns it alone.
  if (!HasFactory(self)) return PyList_New(0);
  Ref answer(AskFactory(self, S::Get<"GetSecondaryLocations">(), {primary_loc}));
  if (!answer) return nullptr;
  // Turned into a list before it is stored, so that later requests get a list whatever kind of
  // sequence the factory returned.
  if (!PyList_Check(answer.get())) {
    answer.reset(PySequence_List(answer.get()));
    if (!answer) return nullptr;
  }
  if (Store(self->_fSecondaryLocationsCache, primary_loc, answer.get()) < 0) return nullptr;
  return answer.release();
}

// Compares by identity, not equality: the factory must hand out the same object for locations that
// share a primary. Without a factory the answer is 1 only if both arguments are the same object.
int ArePrimaryLocsEquivalent(CPlaceMemo* self, PyObject* loc1, PyObject* loc2) {
  Ref p1(GetPrimaryLocation(self, loc1));
  if (!p1) return -2;
  Ref p2(GetPrimaryLocation(self, loc2));
  if (!p2) return -2;
  return p1.get() == p2.get();
}

PyObject* GetPythonVersionTriple(CPlaceMemo* self) {
  // A None read from the configuration is not a final answer: the field still reads as None, so
  // the next call looks again.
  if (self->_fPythonVersionTriple == Py_None && HasFactory(self)) {
    Ref config(PyObject_GetAttr(self->fAnalysisFactory, S::Get<"fPyConfig">()));
    if (!config) return nullptr;
    Ref triple(PyObject_GetAttr(config.get(), S::Get<"version_triple">()));
    if (!triple) return nullptr;
    // GetPythonMajorVersion reads the result with unchecked tuple macros, so the type has to be
    // ensured before the value is stored.
    if (triple.get() != Py_None && !PyTuple_Check(triple.get())) {
      extkit::RaiseExpected("tuple", triple.get());
      return nullptr;
    }
    extkit::SetField(self->_fPythonVersionTriple, triple.get());
  }
  return Py_NewRef(self->_fPythonVersionTriple);
}

// Fails with -1, unlike the -2 of the truth methods, and the method table declares that value. A
// version of (3, 12, 1) gives 3, and an unknown version gives 0.
Py_ssize_t GetPythonMajorVersion(CPlaceMemo* self) {
  Ref triple(GetPythonVersionTriple(self));
  if (!triple) return -1;
  if (triple.get() == Py_None) return 0;
  // An empty tuple raises the same error that indexing it would raise in Python; without this test
  // the read below would go past its end.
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
  // Without a factory the answer is an empty string rather than None, so callers get a str in that
  // case too.
  Ref cached;
  const int found = Lookup(self->_fImportNameForLoc, loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) return Py_NewRef(S::Get<"">());
  Ref name(AskFactory(self, S::Get<"GetImportNameForLocation">(), {loc}));
  if (!name || Store(self->_fImportNameForLoc, loc, name.get()) < 0) return nullptr;
  return name.release();
}

PyObject* GetPrimaryLocForImportName(CPlaceMemo* self, PyObject* name) {
  Ref cached;
  const int found = Lookup(self->_fPrimaryLocForImportName, name, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) Py_RETURN_NONE;
  Ref locs(AskFactory(self, S::Get<"GetAllLocsForName">(), {name, Py_None, Py_False}));
  if (!locs) return nullptr;
  Ref first(FirstOf(locs.get()));
  if (!first) return nullptr;
  // A name without a location is not stored, so it is looked up again next time and can be found
  // later without a Clear.
  if (first.get() == Py_None) return first.release();
  if (Store(self->_fPrimaryLocForImportName, name, first.get()) < 0) return nullptr;
  return first.release();
}

// Finds the location that an import of `name_str` reaches from the module at `mod_loc`. None as
// `mod_loc` means that there is no module to start from.
PyObject* ResolveImportNameToLoc(CPlaceMemo* self, PyObject* mod_loc, PyObject* name_str) {
  if (name_str == Py_None) Py_RETURN_NONE;
  // The module is part of the key because the same name, a relative one above all, can lead to
  // different places from different modules.
  Ref key(PyTuple_Pack(2, mod_loc, name_str));
  if (!key) return nullptr;
  Ref cached;
  const int found = Lookup(self->_fResolvedImportNameCache, key.get(), &cached);
  if (found < 0) return nullptr;
  // A stored None is returned as it is, so an import that could not be resolved is remembered
  // until the next Clear. GetPrimaryLocForImportName does the opposite.
  if (found) return cached.release();
  if (!HasFactory(self)) {
    if (DebugFail("ResolveImportNameToLoc called before fAnalysisFactory was set")) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  // These defaults hold for a request without a module: no directory, and not from a stub.
  Ref dir = Ref::borrow(Py_None);
  int stub = 0;
  if (mod_loc != Py_None) {
    // A miss resets `dir` to null, and the branch below fills it. A directory that is None counts
    // as known and is not computed again.
    const int known = Lookup(self->_fPkgLocForModLoc, mod_loc, &dir);
    if (known < 0) return nullptr;
    if (!known) {
      dir.reset(Call(mod_loc, S::Get<"GetParentDir">(), {Py_True}));
      if (!dir || Store(self->_fPkgLocForModLoc, mod_loc, dir.get()) < 0) return nullptr;
    }
    // Whether the importing module is a stub is passed to the factory with the name, so it can
    // affect which locations come back and in what order.
    stub = IsPyiLocation(self, mod_loc);
    if (stub < 0) return nullptr;
  }
  // Leading dots are passed on: the factory resolves them against the directory.
  Ref locs(AskFactory(self, S::Get<"GetAllLocsForName">(),
                      {name_str, dir.get(), Py_False, stub ? Py_True : Py_False}));
  if (!locs) return nullptr;
  Ref result(FirstOf(locs.get()));
  // FirstOf turns an empty answer into None, which is stored like a location.
  if (!result || Store(self->_fResolvedImportNameCache, key.get(), result.get()) < 0) {
    return nullptr;
  }
  return result.release();
}

// Resolves an import given as packed info bytes. Its cache is keyed by the bytes, in front of the
// one in ResolveImportNameToLoc that is keyed by the unpacked name, so a hit here saves the
// unpacking as well.
PyObject* ResolveImportInfoBytesToLoc(CPlaceMemo* self, PyObject* mod_loc, PyObject* ibytes) {
  if (ibytes == Py_None) Py_RETURN_NONE;
  if (!PyBytes_Check(ibytes)) {
    extkit::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  symrec::_CPackedOps* ops = *gImp.packedops;
  // The suffix is removed before the key is formed, so infos that differ in nothing else share one
  // entry.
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
  // Bytes that do not unpack to a name resolve to None. That result is stored too, so they are
  // unpacked once until the next Clear.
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
  // Returns 0 or -1. On a failure, pairs appended so far stay in the list, which the caller then
  // throws away.
  Ref dir(Call(candidate, S::Get<"GetParentDir">(), {Py_True}));
  if (!dir) return -1;
  // A candidate without a parent directory adds nothing and is no error.
  if (dir.get() == Py_None) return 0;
  Ref listed(AskFactory(self, S::Get<"ListAllModuleNamesInDir">(), {dir.get()}));
  if (!listed) return -1;
  Ref parts[2];
  // The listing must consist of exactly two collections. They are merged by the first one's union
  // method, so a name that appears in both yields a single pair.
  if (!extkit::UnpackExactly(listed.get(), 2, parts)) return -1;
  Ref names(Call(parts[0].get(), S::Get<"union">(), {parts[1].get()}));
  if (!names) return -1;
  Ref it(PyObject_GetIter(names.get()));
  if (!it) return -1;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref name(raw);
    // The init file is the candidate itself, not a submodule of the package, so its name is left
    // out.
    const int is_init = PyObject_RichCompareBool(name.get(), S::Get<"__init__">(), Py_EQ);
    if (is_init < 0) return -1;
    if (is_init) continue;
    Ref pair(PyTuple_Pack(2, candidate, name.get()));
    if (!pair || PyList_Append(pairs, pair.get()) < 0) return -1;
  }
  // The loop ends on exhaustion and on an error alike, so the pending exception has to be checked.
  return PyErr_Occurred() ? -1 : 0;
}

// Gives the (init file, submodule name) pairs of a package, looking at `mod_loc` and at its
// secondary locations. With "p/__init__.pyi" and the secondary "p/__init__.py", a submodule listed
// for both directories appears twice, once with each file.
PyObject* GetImplicitImportPairs(CPlaceMemo* self, PyObject* mod_loc) {
  Ref cached;
  const int found = Lookup(self->_fImportNamesInPackageCache, mod_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  if (!HasFactory(self)) return PyList_New(0);
  Ref secondary(GetSecondaryLocations(self, mod_loc));
  if (!secondary) return nullptr;
  // A new list is started with `mod_loc` in front, because extending the list from
  // GetSecondaryLocations would change the cached one.
  Ref candidates(PyList_New(0));
  if (!candidates || PyList_Append(candidates.get(), mod_loc) < 0) return nullptr;
  // For a list this extends `candidates` itself and returns it, which is why the loop below goes
  // on using `candidates`.
  Ref extended(PySequence_InPlaceConcat(candidates.get(), secondary.get()));
  if (!extended) return nullptr;
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
    Ref candidate = Ref::borrow(PyList_GET_ITEM(candidates.get(), i));
    // Locations that are not init files contribute nothing. An ordinary module thus ends up with
    // an empty list, which is stored and spares the factory on later requests.
    const int init = IsInitFile(self, candidate.get());
    if (init < 0) return nullptr;
    if (init && AddPackagePairs(self, candidate.get(), pairs.get()) < 0) return nullptr;
  }
  if (Store(self->_fImportNamesInPackageCache, mod_loc, pairs.get()) < 0) return nullptr;
  return pairs.release();
}

// The pairs are fetched before this method's own cache is consulted, so a module without
// submodules is answered with None at once and has no entry here.
PyObject* GetImplicitPackageInfo(CPlaceMemo* self, PyObject* mod_loc) {
  Ref pairs(GetImplicitImportPairs(self, mod_loc));
  if (!pairs) return nullptr;
  // Fails with -1 if the stored pairs have no length, and the exception is passed on.
  const Py_ssize_t n = PyObject_Length(pairs.get());
  if (n < 0) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  Ref cached;
  const int found = Lookup(self->_fImplicitPackageInfoCache, mod_loc, &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  // The scope facts module is reached only now, through the package.
  Ref package(PyImport_ImportModule("pysource"));
  if (!package) return nullptr;
  Ref scoperec(PyObject_GetAttr(package.get(), S::Get<"scoperec">()));
  if (!scoperec) return nullptr;
  Ref info(Call(scoperec.get(), S::Get<"CreateImplicitImportsInfo">(), {mod_loc, pairs.get()}));
  // The record is built from the pairs of this moment. Clear replaces both dictionaries in one go,
  // which keeps a record in step with its pairs.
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
  // PyBytes_Concat consumes the reference in `joined` and puts a new object or null there, so it
  // needs an owned reference to the prefix. Called with null already there it does nothing, so the
  // caller's single null check covers both steps.
  PyObject* joined = info.release();
  PyBytes_Concat(&joined, name.get());
  PyBytes_Concat(&joined, *gImp.kClassInstanceSuffix);
  return joined;
}

// A record of None's class from one of symrec's record factories, which must give a
// CSingleResolvedInfo or None.
PyObject* NoneClassRecord(PyObject* builtin_loc, bool instance) {
  // The two factories take different argument structures, so the calls are written out separately.
  // In both, n is the number of optional arguments filled in.
  PyObject* r;
  if (instance) {
    symrec::CreateSingleResolvedForInstanceArgs args;
    args.n = 1;
    args.arg1 = S::Get<"None|0|">();
    r = gImp.CreateSingleResolvedForInstance(builtin_loc, &args);
  } else {
    symrec::CreateSingleResolvedForClassArgs args;
    args.n = 1;
    args.arg1 = S::Get<"None|0|">();
    r = gImp.CreateSingleResolvedForClass(builtin_loc, &args);
  }
  // The factories return a plain object, and the record fields should hold either a record or
  // None. An object of another class is released here, since this function owns the reference.
  if (r && r != Py_None && !gImp.single_resolved.IsInstance(r)) {
    extkit::RaiseCannotConvert(r, "CSingleResolvedInfo");
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// Returns 1 when the records were built or already there, 0 when the locations are not known yet,
// and -2 on failure. Each field is built only while it is None, so a call after a partial failure
// goes on with what is left.
int FetchSingleResolveds(CPlaceMemo* self) {
  if (!HasFactory(self)) return 0;
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return -2;
  Ref typing_loc(GetTypingLoc(self));
  if (!typing_loc) return -2;
  // The typing location is merely a condition for building; the records themselves are all placed
  // at the builtins location.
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
    if (!info) return -2;
    Ref rec(TypedLiteralRecord(builtin_loc.get(), info.get()));
    if (!rec) return -2;
    Ref all = Ref::borrow(self->fAllStringSingleResolveds);
    // Added to the set before the field is filled. If the add fails, the field is still None and
    // the next call retries, so a filled field means that its record is in the set.
    if (PySet_Add(all.get(), rec.get()) < 0) return -2;
    extkit::SetField(self->*s.field, rec.get());
  }
  if (self->fNoneTypedLiteralSingle == Py_None) {
    Ref info(TypedLiteralInfo("None|0|"));
    if (!info) return -2;
    Ref rec(TypedLiteralRecord(builtin_loc.get(), info.get()));
    if (!rec) return -2;
    extkit::SetField(self->fNoneTypedLiteralSingle, rec.get());
  }
  // NoneClassRecord may give None. The field then stays None, and the next call asks for the
  // record again.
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

// Gives the record for an instance of the builtin type `name`, or None while the builtins location
// is unknown. That None is not stored.
PyObject* GetBuiltinTypeInstanceSingleResolved(CPlaceMemo* self, PyObject* name) {
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return nullptr;
  if (builtin_loc.get() == Py_None) Py_RETURN_NONE;
  Ref text(textkit::gShared.AsStr(name, nullptr));
  if (!text) return nullptr;
  // The cache is keyed by the text after EnsureScopeNameIndicies, so spellings that it maps to the
  // same text share one record.
  Ref key(gImp.EnsureScopeNameIndicies(text.get()));
  if (!key) return nullptr;
  Ref cached;
  const int found = Lookup(self->_fBuiltinTypeInstanceSingleResolvedCache, key.get(), &cached);
  if (found < 0) return nullptr;
  if (found && cached.get() != Py_None) return cached.release();
  Ref info(gImp.BuildLiteralInfo(key.get(), Py_None));
  if (!info) return nullptr;
  Ref rec(TypedLiteralRecord(builtin_loc.get(), info.get()));
  if (!rec || Store(self->_fBuiltinTypeInstanceSingleResolvedCache, key.get(), rec.get()) < 0) {
    return nullptr;
  }
  return rec.release();
}

// The class scope defined by the first class record among `result.resolved`, or None.
PyObject* FirstClassScope(PyObject* result) {
  // "First" means first in iteration order; records that are not classes are passed over.
  Ref resolved(PyObject_GetAttr(result, S::Get<"resolved">()));
  if (!resolved) return nullptr;
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref rec(raw);
    // Checked before the cast, since the method table is then called through the C layout.
    if (!gImp.single_resolved.IsInstance(rec.get())) {
      extkit::RaiseCannotConvert(rec.get(), "CSingleResolvedInfo");
      return nullptr;
    }
    auto* info = reinterpret_cast<symrec::CSingleResolvedInfo*>(rec.get());
    const int is_class = info->vtab->IsClass(info, nullptr);
    if (is_class < 0) return nullptr;
    if (is_class) return info->vtab->GetDefinedScope(info);
  }
  // Separates an iteration that failed from one that found no class.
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
  // Once this has succeeded, each way out must pass the Done call below; the steps that can fail
  // are therefore gathered in a lambda, whose early returns do not leave the function.
  Ref sub(Call(ctx, S::Get<"SubContext">(), {Py_True}));
  if (!sub) return nullptr;
  // Resolving runs Python code that can destroy the cache and set its manager field to None, so
  // the manager is held here.
  Ref manager = Ref::borrow(self->_fAnaMgr);
  // The sub-context is released whatever step fails.
  auto resolve = [&]() -> PyObject* {
    Ref engine(PyObject_GetAttr(manager.get(), S::Get<"fDeduceEngine">()));
    if (!engine) return nullptr;
    Ref result(Call(engine.get(), S::Get<"ResolveToResult">(), {full.get(), sub.get()}));
    if (!result) return nullptr;
    return FirstClassScope(result.get());
  };
  Ref answer(resolve());
  if (answer) {
    Ref flag(PyObject_GetAttr(sub.get(), S::Get<"fIncomplete">()));
    *incomplete = Truth(flag.get());
    // If the flag cannot be read, it is unknown whether the answer is complete, so the answer is
    // dropped and the call fails.
    if (*incomplete < 0) answer.reset();
  }
  // Done is a Python call and must not start with an exception pending, so an earlier failure is
  // set aside first.
  PyObject* failure = PyErr_GetRaisedException();
  Ref done(Call(sub.get(), S::Get<"Done">()));
  if (!done) {
    if (failure) {
      PyObject* exc = PyErr_GetRaisedException();
      // If both the resolution and Done failed, the error of Done is raised with the earlier one
      // as its context. PyException_SetContext takes over the reference to `failure`.
      PyException_SetContext(exc, failure);
      PyErr_SetRaisedException(exc);
    }
    return nullptr;
  }
  // Done succeeded, so the failure from the resolution is raised again as it was.
  if (failure) {
    PyErr_SetRaisedException(failure);
    return nullptr;
  }
  return answer.release();
}

// Gives the scope of the class `name` of the types module, or None. A None in the cache is either
// a stored answer or the placeholder of a resolution in progress, and is returned in both cases.
PyObject* GetTypesClassScope(CPlaceMemo* self, PyObject* name, PyObject* ctx) {
  Ref cached;
  const int found = Lookup(self->_fTypesClassScopeCache, name, &cached);
  if (found < 0) return nullptr;
  if (found) return cached.release();
  // A request for the same name made while it is resolved answers None.
  Ref guard_dict = Ref::borrow(self->_fTypesClassScopeCache);
  // The dictionary is held for the whole resolution, so the placeholder is later replaced or
  // removed in the very dictionary it was put into, even if a Clear has swapped the field
  // meanwhile.
  if (PyDict_SetItem(guard_dict.get(), name, Py_None) < 0) return nullptr;
  // On failure both `types_loc` and `answer` are null and control reaches the error branch below,
  // which removes the placeholder. An early return here would leave it behind, and the name would
  // read as None from then on.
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
  // An incomplete answer is handed to this caller but not kept, so a later request gets the chance
  // of a full one.
  if (incomplete) {
    Forget(guard_dict.get(), name);
  } else if (PyDict_SetItem(guard_dict.get(), name, answer.get()) < 0) {
    return nullptr;
  }
  return answer.release();
}

// The set returned is the stored one itself, so a caller that changed it would change the later
// answers as well.
PyObject* GetKnownPropertyClassScopes(CPlaceMemo* self) {
  if (self->_fPropertyClassScopes != Py_None) return Py_NewRef(self->_fPropertyClassScopes);
  Ref builtin_loc(GetBuiltinLoc(self));
  if (!builtin_loc) return nullptr;
  // A new empty set that is not stored, so the scopes are collected once the builtins location is
  // known.
  if (builtin_loc.get() == Py_None) return PySet_New(nullptr);
  Ref scopes(PySet_New(nullptr));
  if (!scopes) return nullptr;
  Ref property(reinterpret_cast<PyObject*>(
      symrec::gShared.Scope(builtin_loc.get(), S::Get<"property">(), nullptr)));
  if (!property || PySet_Add(scopes.get(), property.get()) < 0) return nullptr;
  const struct {
    PyObject* module;
    PyObject* cls;
  } others[] = {{S::Get<"types">(), S::Get<"DynamicClassAttribute">()},
                {S::Get<"functools">(), S::Get<"cached_property">()}};
  for (const auto& o : others) {
    Ref loc(GetPrimaryLocForImportName(self, o.module));
    if (!loc) return nullptr;
    // A module that cannot be found is left out without an error, and the set is then stored
    // without its class until the next Clear.
    if (loc.get() == Py_None) continue;
    Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.Scope(loc.get(), o.cls, nullptr)));
    if (!scope || PySet_Add(scopes.get(), scope.get()) < 0) return nullptr;
  }
  // Stored after the last scope has been added, so a failure on the way leaves the field at None
  // and no partial set is seen.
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

// The base's tp_new allocates the object; this one then installs the method table and the field
// values.
PyObject* Memo_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CPlaceMemo* self = AsMemo(o);
  // Replaces the table pointer with this class's table. The table begins with a copy of the base's
  // entries, made in Body, so calls through the base layout still work.
  self->base.vtab = &gVtab.base;
  PyObject** fields = Fields(self);
  // The other methods expect objects and not null here. None also makes HasFactory false for an
  // object whose __init__ has not run.
  for (int i = 0; i < kFieldCount; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

// Connects the cache's handler to the factory's "import-resolution-changed" signal
// for as long as the cache lives; the wrapper drops the signal's arguments.
int ConnectToFactory(PyObject* o, PyObject* factory) {
  Ref timeout(PyImport_ImportModule("zirkbase.timeout"));
  if (!timeout) return -1;
  Ref handler(PyObject_GetAttr(o, S::Get<"_CB_ImportResolutionChanged">()));
  if (!handler) return -1;
  Ref wrapped(Call(timeout.get(), S::Get<"NoArgCallback">(), {handler.get()}));
  if (!wrapped) return -1;
  // `o` is passed as the object whose lifetime bounds the connection. The returned record is
  // checked for failure and then released.
  Ref record(Call(factory, S::Get<"connect_while_alive">(),
                  {S::Get<"import-resolution-changed">(), wrapped.get(), o}));
  return record ? 0 : -1;
}

// The order matters: the base is set up first, then the manager and the factory, then the signal,
// and Clear comes last.
int Memo_init(CPlaceMemo* self, PyObject* ana_mgr) {
  PyObject* o = reinterpret_cast<PyObject*>(self);
  Ref no_signals(PyTuple_New(0));
  if (!no_signals) return -1;
  // The base's __init__ is given one positional argument, an empty tuple.
  Ref base_args(PyTuple_Pack(1, no_signals.get()));
  if (!base_args ||
      destroyable::gShared.destroyable.type->tp_init(o, base_args.get(), nullptr) < 0) {
    return -1;
  }
  extkit::SetField(self->_fAnaMgr, ana_mgr);
  Ref factory = Ref::borrow(Py_None);
  if (ana_mgr != Py_None) {
    factory.reset(PyObject_GetAttr(ana_mgr, S::Get<"fAnalysisFactory">()));
    if (!factory) return -1;
  }
  extkit::SetField(self->fAnalysisFactory, factory.get());
  // A manager without a factory gives a cache that knows nothing, like the dummy.
  if (factory.get() != Py_None && ConnectToFactory(o, factory.get()) < 0) return -1;
  // Turns the dictionary fields from None into dictionaries. Before this has run, Lookup raises
  // for them.
  Ref cleared(Clear(self));
  return cleared ? 0 : -1;
}

// Reports the cache's own fields and then leaves the rest to the base, so reference cycles through
// the manager or the handler can be found.
int Memo_traverse(PyObject* o, visitproc visit, void* arg) {
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) Py_VISIT(fields[i]);
  return destroyable::gShared.destroyable.type->tp_traverse(o, visit, arg);
}

// Fields become None and not null, so code that still reaches the object during collection finds
// valid objects and a cache without a factory.
int Memo_clear(PyObject* o) {
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) extkit::SetField(fields[i], Py_None);
  return destroyable::gShared.destroyable.type->tp_clear(o);
}

void Memo_dealloc(PyObject* o) {
  // Done here just for the exact class, since the deallocator of a Python subclass has already run
  // the finalizer. A negative result means that the finalizer revived the object, and it must then
  // be left alone.
  if (Py_IS_TYPE(o, &gPlaceMemoType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  // The object leaves the collector before its fields go, so a collection triggered by releasing
  // them does not visit it half torn down.
  PyObject_GC_UnTrack(o);
  PyObject** fields = Fields(AsMemo(o));
  for (int i = 0; i < kFieldCount; ++i) Py_CLEAR(fields[i]);
  // Comes last because it frees the memory in which the fields lie.
  destroyable::gShared.destroyable.type->tp_dealloc(o);
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject* DestroyImpl(CPlaceMemo* self) {
  // Manager and factory go first, so code that runs while Clear releases the old answers cannot
  // fill the cache from them again. Clear then leaves empty dictionaries, and the object still
  // answers with the defaults for a missing factory.
  extkit::SetField(self->_fAnaMgr, Py_None);
  extkit::SetField(self->fAnalysisFactory, Py_None);
  return Clear(self);
}

using extkit::Arg;
using extkit::AsBool;
using extkit::Method;
using AsAny = extkit::AsObject<>;

// Clear appears here twice: the signal handler _CB_ImportResolutionChanged is the same function,
// so a change of import resolution forgets all the answers. Functions wrapped with AsBool report
// failure as -2; GetPythonMajorVersion names its own failure value, -1.
PyMethodDef gMemoMethods[] = {
    Method<Clear, "Clear", AsAny>::NoArgsDef("Forgets every answer; the manager and factory stay."),
    Method<DestroyImpl, "_destroy_impl", AsAny>::NoArgsDef(),
    Method<Clear, "_CB_ImportResolutionChanged", AsAny>::NoArgsDef(),
    Method<GetBuiltinLoc, "_NonInlineGetBuiltinLoc", AsAny>::NoArgsDef(),
    Method<GetBuiltinScope, "_NonInlineGetBuiltinScope", AsAny>::NoArgsDef(),
    Method<FetchBuiltinLocs, "_FetchBuiltinLocs", AsAny>::NoArgsDef(),
    Method<FetchTypingLocs, "_FetchTypingLocs", AsAny>::NoArgsDef(),
    Method<FetchTypesLocs, "_FetchTypesLocs", AsAny>::NoArgsDef(),
    Method<GetTypingLoc, "GetTypingLoc", AsAny>::NoArgsDef(
        "The first location of the typing module, or None."),
    Method<GetTypingPyiLoc, "GetTypingPyiLoc", AsAny>::NoArgsDef(
        "A stub location of the typing module, or None."),
    Method<GetTypesLoc, "GetTypesLoc", AsAny>::NoArgsDef(
        "The first location of the types module, or None."),
    Method<GetPythonMajorVersion, "GetPythonMajorVersion",
           extkit::AsIntFailingAt<Py_ssize_t, -1>>::NoArgsDef(
        "The analysed interpreter's major version, 0 while unknown."),
    Method<GetPythonVersionTriple, "GetPythonVersionTriple", AsAny>::NoArgsDef(
        "The analysed interpreter's version tuple, or None."),
    Method<FetchSingleResolveds, "FetchSingleResolveds", AsBool>::NoArgsDef(
        "Builds the string and None records; whether they could be built."),
    Method<GetKnownPropertyClassScopes, "GetKnownPropertyClassScopes", AsAny>::NoArgsDef(
        "The scopes of the classes that behave like property."),
    Method<IsBuiltinLoc, "IsBuiltinLoc", AsBool, Arg<"loc">>::Def(),
    Method<IsTypingLoc, "IsTypingLoc", AsBool, Arg<"loc">>::Def(),
    Method<IsTypingPyiLoc, "IsTypingPyiLoc", AsBool, Arg<"loc">>::Def(),
    Method<IsTypesLoc, "IsTypesLoc", AsBool, Arg<"loc">>::Def(),
    Method<IsPyiLocation, "IsPyiLocation", AsBool, Arg<"loc">>::Def(),
    Method<IsStdlibModule, "IsStdlibModule", AsBool, Arg<"loc">>::Def(),
    Method<IsSitePackagesModule, "IsSitePackagesModule", AsBool, Arg<"loc">>::Def(),
    Method<WantDerivedInfo, "WantDerivedInfo", AsBool, Arg<"loc">>::Def(),
    Method<IsInitFile, "IsInitFile", AsBool, Arg<"loc">>::Def(),
    Method<GetPrimaryLocation, "GetPrimaryLocation", AsAny, Arg<"loc">>::Def(),
    Method<GetImportNameForLoc, "GetImportNameForLoc", AsAny, Arg<"loc">>::Def(),
    Method<GetSecondaryLocations, "GetSecondaryLocations", AsAny, Arg<"primary_loc">>::Def(),
    Method<GetPrimaryLocForImportName, "GetPrimaryLocForImportName", AsAny, Arg<"name">>::Def(),
    Method<GetBuiltinTypeInstanceSingleResolved, "GetBuiltinTypeInstanceSingleResolved", AsAny,
           Arg<"name">>::Def(),
    Method<GetImplicitImportPairs, "GetImplicitImportPairs", AsAny, Arg<"mod_loc">>::Def(),
    Method<GetImplicitPackageInfo, "GetImplicitPackageInfo", AsAny, Arg<"mod_loc">>::Def(),
    Method<ArePrimaryLocsEquivalent, "ArePrimaryLocsEquivalent", AsBool, Arg<"loc1">,
           Arg<"loc2">>::Def(),
    Method<GetTypesClassScope, "GetTypesClassScope", AsAny, Arg<"name">, Arg<"ctx">>::Def(),
    Method<ResolveImportInfoBytesToLoc, "ResolveImportInfoBytesToLoc", AsAny, Arg<"mod_loc">,
           Arg<"ibytes">>::Def(),
    Method<ResolveImportNameToLoc, "ResolveImportNameToLoc", AsAny, Arg<"mod_loc">,
           Arg<"name_str">>::Def(),
    Method<IsBuiltinScope, "IsBuiltinScope", AsBool, Arg<"scope">, Arg<"name">>::Def(),
    extkit::kEndMethods};

// Read-only concerns the attribute: Python code cannot rebind it, but it gets the live dictionary
// or set and not a copy. After a Clear, the attribute gives a different object.
PyMemberDef gMemoMembers[] = {
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fTypesClassScopeCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fImportNameForLoc),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fPrimaryLocForImportName),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fImportNamesInPackageCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fImplicitPackageInfoCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fResolvedImportInModuleCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fResolvedImportNameCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fPkgLocForModLoc),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fPrimaryPlaceMemo),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fSecondaryLocationsCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fBuiltinTypeInstanceSingleResolvedCache),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fBytesSingleResolved),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fStrSingleResolved),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fUnicodeSingleResolved),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fAllStringSingleResolveds),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fNoneTypedLiteralSingle),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fNoneInstanceSingle),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, fNoneClassSingle),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fPythonVersionTriple),
    EXTKIT_READONLY_MEMBER(CPlaceMemo, _fPropertyClassScopes),
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// The singleton.

CPlaceMemo* GetLocCache() {
  // The manager is asked only while the slot holds None; after that the cache is returned straight
  // from the slot.
  if (gLocCache == Py_None) {
    // Imported at the time of the call and not while this module loads, so loading it does not
    // depend on the manager module.
    Ref manager_module(PyImport_ImportModule("pysource.manager"));
    if (!manager_module) return nullptr;
    Ref get(PyObject_GetAttr(manager_module.get(), S::Get<"GetAnalysisMgr">()));
    if (!get) return nullptr;
    Ref no_args(PyTuple_New(0));
    if (!no_args) return nullptr;
    // Passes check=False, and the code below accepts None as the answer for "no manager".
    Ref kwargs(Py_BuildValue("{OO}", S::Get<"check">(), Py_False));
    if (!kwargs) return nullptr;
    Ref manager(PyObject_Call(get.get(), no_args.get(), kwargs.get()));
    if (!manager) return nullptr;
    if (manager.get() != Py_None) {
      Ref cache(PyObject_GetAttr(manager.get(), S::Get<"fLocCache">()));
      if (!cache) return nullptr;
      // Subclasses are accepted. The check comes before the object enters the slot, because later
      // calls cast it without looking.
      if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), &gPlaceMemoType)) {
        extkit::RaiseCannotConvert(cache.get(), "CPlaceMemo");
        return nullptr;
      }
      if (cache.get() != Py_None) {
        // Connected before the slot is filled: if this fails, the slot stays None, and a cache
        // whose destruction would go unnoticed is not kept.
        Ref connected(PyObject_CallMethodObjArgs(cache.get(), S::Get<"connect">(),
                                                 S::Get<"destroy">(), gInvalidateFunction,
                                                 nullptr));
        if (!connected) return nullptr;
      }
      // A manager without a cache puts None in the slot again, which leads to the fallback below
      // and to a new try on the next call.
      Py_SETREF(gLocCache, cache.release());
    }
  }
  if (gLocCache == Py_None) {
    return AsMemo(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gPlaceMemoType), Py_None));
  }
  return AsMemo(Py_NewRef(gLocCache));
}

// The comparison by identity matters: the destroy signal of an earlier cache must not remove the
// cache that took its place.
int InvalidateLocCache(PyObject* obj) {
  if (obj == gLocCache) Py_SETREF(gLocCache, Py_NewRef(Py_None));
  return 0;
}

PyMethodDef gFunctions[] = {
    extkit::Function<GetLocCache, "GetLocCache",
                     extkit::AsObject<CPlaceMemo, &gPlaceMemoType>>::NoArgsDef(
        "The analysis manager's location cache, or a new cache that knows nothing while no\n"
        "manager exists."),
    extkit::Function<InvalidateLocCache, "_InvalidateLocCache", extkit::AsNone,
                     Arg<"obj">>::Def(),
    extkit::kEndMethods};

// The entries of symrec that the cache calls.
int ImportSymrec() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  // The chain stops at the first failure and leaves that exception pending; the entries after it
  // stay null.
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
  // The names come first, because S::Get is used by nearly all the code that follows, including
  // the methods that symrec can reach while it loads.
  if (S::Intern() < 0 || extkit::ReadDebugChecks() < 0) return -1;
  // The slot must hold None before GetLocCache is exported below, since that function compares it
  // with None and takes null for a cache.
  Py_XSETREF(gLocCache, Py_NewRef(Py_None));
  if (destroyable::ImportShared() < 0) return -1;
  // Copies the base's method entries into this class's table. This must come before PublishType,
  // which hands the table out.
  gVtab.base = *destroyable::gShared.destroyable.methods;
  gPlaceMemoType.tp_base = destroyable::gShared.destroyable.type;
  gPlaceMemoType.tp_new = Memo_new;
  gPlaceMemoType.tp_init =
      Method<Memo_init, "__init__", extkit::AsNone, Arg<"ana_mgr">>::Init<"CPlaceMemo">;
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

  // Must come before the next step, which reads _InvalidateLocCache back from the module.
  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  gInvalidateFunction = PyObject_GetAttrString(m, "_InvalidateLocCache");
  if (!gInvalidateFunction) return -1;
  // Py_XSETREF copes with the null of a first load. If the call fails, null ends up in the
  // variable, and the test below reports it.
  Py_XSETREF(gNoEntry, PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!gNoEntry) return -1;
  return PyModule_AddObjectRef(m, "kNoEntry", gNoEntry);
}

}  // namespace
}  // namespace placememo

EXTKIT_MODULE(placememo, "pysource.placememo", placememo::Body)
