// pysource.placememo: the location cache.  This build holds the class with its full
// layout and method table, the cache that knows nothing (made while no analysis
// manager exists, and what a destroyed cache becomes), Clear, the builtins accessors
// and the singleton access; the operations that ask the analysis factory raise
// NotImplementedError until their bodies land.
#include "pysource/placememo.h"

#include "extkit/args.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/symrec.h"

namespace placememo {
namespace {

using extkit::Ref;

PyObject* gLocCache = nullptr;  // the singleton slot: the manager's cache, or None
PyObject* gNoEntry = nullptr;   // marks a missing entry where None is a cached answer
PyObject* gDestroyName = nullptr;
PyObject* gConnectName = nullptr;
PyObject* gLocCacheName = nullptr;
PyObject* gGetAnalysisMgrName = nullptr;
PyObject* gCheckName = nullptr;
PyObject* gFactoryName = nullptr;
symrec::SingleResolvedInfoClass gSingleResolved;

PyTypeObject gPlaceMemoType = extkit::StaticType(
    "pysource.placememo.CPlaceMemo", sizeof(CPlaceMemo), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

CPlaceMemo* AsMemo(PyObject* o) { return reinterpret_cast<CPlaceMemo*>(o); }

// The cache's own fields, all objects, in declared order.
constexpr int kFieldCount = 33;
PyObject** Fields(CPlaceMemo* self) { return &self->_fAnaMgr; }

bool HasFactory(CPlaceMemo* self) { return self->fAnalysisFactory != Py_None; }

void RaiseNeedsFactory(const char* what) {
  PyErr_Format(PyExc_NotImplementedError,
               "CPlaceMemo.%s over an analysis factory is not implemented yet", what);
}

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

PyObject* FetchBuiltinLocs(CPlaceMemo* self) {
  if (!HasFactory(self)) Py_RETURN_NONE;
  RaiseNeedsFactory("_FetchBuiltinLocs");
  return nullptr;
}

#define PLACEMEMO_STUB(member) EXTKIT_STUB_SLOT(CPlaceMemo_vtab, "CPlaceMemo", member)
CPlaceMemo_vtab gVtab = {
    .base = {},
    .Clear = Clear,
    ._FetchBuiltinLocs = FetchBuiltinLocs,
    PLACEMEMO_STUB(IsBuiltinLoc),
    .GetBuiltinLoc = GetBuiltinLoc,
    .GetBuiltinScope = GetBuiltinScope,
    PLACEMEMO_STUB(_FetchTypesLocs),
    PLACEMEMO_STUB(IsTypesLoc),
    PLACEMEMO_STUB(GetTypesLoc),
    PLACEMEMO_STUB(GetTypesClassScope),
    PLACEMEMO_STUB(_FetchTypingLocs),
    PLACEMEMO_STUB(IsTypingLoc),
    PLACEMEMO_STUB(GetTypingLoc),
    PLACEMEMO_STUB(GetTypingPyiLoc),
    PLACEMEMO_STUB(IsPyiLocation),
    PLACEMEMO_STUB(IsStdlibModule),
    PLACEMEMO_STUB(IsSitePackagesModule),
    PLACEMEMO_STUB(WantDerivedInfo),
    PLACEMEMO_STUB(GetPythonMajorVersion),
    PLACEMEMO_STUB(GetPythonVersionTriple),
    PLACEMEMO_STUB(GetImportNameForLoc),
    PLACEMEMO_STUB(GetPrimaryLocForImportName),
    PLACEMEMO_STUB(ResolveImportInfoBytesToLoc),
    PLACEMEMO_STUB(ResolveImportNameToLoc),
    PLACEMEMO_STUB(GetImplicitImportPairs),
    PLACEMEMO_STUB(IsInitFile),
    PLACEMEMO_STUB(GetImplicitPackageInfo),
    PLACEMEMO_STUB(GetPrimaryLocation),
    PLACEMEMO_STUB(GetSecondaryLocations),
    PLACEMEMO_STUB(ArePrimaryLocsEquivalent),
    PLACEMEMO_STUB(GetKnownPropertyClassScopes),
    PLACEMEMO_STUB(GetBuiltinTypeInstanceSingleResolved),
    PLACEMEMO_STUB(FetchSingleResolveds),
    PLACEMEMO_STUB(IsBuiltinScope),
};
#undef PLACEMEMO_STUB

PyObject* Memo_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CPlaceMemo* self = AsMemo(o);
  self->base.vtab = &gVtab.base;
  PyObject** fields = Fields(self);
  for (int i = 0; i < kFieldCount; ++i) fields[i] = Py_NewRef(Py_None);
  return o;
}

int Memo_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"ana_mgr", nullptr};
  static const extkit::Params kParams{"CPlaceMemo", kNames, 1};
  PyObject* a[1];
  if (!extkit::ParseInitArgs(kParams, args, kwds, a)) return -1;
  Ref no_signals(PyTuple_New(0));
  Ref base_args(no_signals ? PyTuple_Pack(1, no_signals.get()) : nullptr);
  if (!base_args ||
      destroyable::gShared.destroyable.type->tp_init(o, base_args.get(), nullptr) < 0) {
    return -1;
  }
  CPlaceMemo* self = AsMemo(o);
  extkit::SetField(self->_fAnaMgr, a[0]);
  if (a[0] != Py_None) {
    RaiseNeedsFactory("__init__");
    return -1;
  }
  extkit::SetField(self->fAnalysisFactory, Py_None);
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

PyMethodDef gMemoMethods[] = {
    {"Clear", PyClear, METH_NOARGS, "Forgets every answer; the manager and factory stay."},
    {"_destroy_impl", PyDestroyImpl, METH_NOARGS, nullptr},
    {"_NonInlineGetBuiltinLoc", PyNonInlineGetBuiltinLoc, METH_NOARGS, nullptr},
    {"_NonInlineGetBuiltinScope", PyNonInlineGetBuiltinScope, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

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

PyObject* gInvalidateFunction = nullptr;  // the module's _InvalidateLocCache

CPlaceMemo* GetLocCache() {
  if (gLocCache == Py_None) {
    Ref manager_module(PyImport_ImportModule("pysource.manager"));
    Ref get(manager_module ? PyObject_GetAttr(manager_module.get(), gGetAnalysisMgrName) : nullptr);
    Ref no_args(get ? PyTuple_New(0) : nullptr);
    Ref kwargs(no_args ? Py_BuildValue("{OO}", gCheckName, Py_False) : nullptr);
    Ref manager(kwargs ? PyObject_Call(get.get(), no_args.get(), kwargs.get()) : nullptr);
    if (!manager) return nullptr;
    if (manager.get() != Py_None) {
      Ref cache(PyObject_GetAttr(manager.get(), gLocCacheName));
      if (!cache) return nullptr;
      if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), &gPlaceMemoType)) {
        extkit::RaiseCannotConvert(cache.get(), "CPlaceMemo");
        return nullptr;
      }
      if (cache.get() != Py_None) {
        Ref connected(PyObject_CallMethodObjArgs(cache.get(), gConnectName, gDestroyName,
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

int InternName(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyUnicode_InternFromString(text));
  return slot ? 0 : -1;
}

// The class is published before symrec is imported, so that either module may be
// loaded first: symrec binds CPlaceMemo and GetLocCache while it loads.
int Body(PyObject* m) {
  if (InternName(gDestroyName, "destroy") < 0 || InternName(gConnectName, "connect") < 0 ||
      InternName(gLocCacheName, "fLocCache") < 0 ||
      InternName(gGetAnalysisMgrName, "GetAnalysisMgr") < 0 ||
      InternName(gCheckName, "check") < 0 || InternName(gFactoryName, "fAnalysisFactory") < 0) {
    return -1;
  }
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

  if (symrec::ImportShared() < 0 ||
      gSingleResolved.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0) {
    return -1;
  }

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
