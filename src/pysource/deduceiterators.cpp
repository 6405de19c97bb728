// pysource.deduceiterators: the frame of the inference iterators: the sentinels, the
// kind filters, the three bounded free lists, the classes with their fields and
// method tables, and the published factories.  The iterators' walks are not built
// yet: every operation and factory raises NotImplementedError naming itself.
//
// The module registers early, publishes its table and creates its classes before it
// imports anything, so that deducectx and the other inference modules, which import
// it in turn, may load first or second.
#include "pysource/deduceiterators.h"

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"

namespace deduceiterators {

extern PyTypeObject gInfoBytesIterType;
extern PyTypeObject gSingleResolvedIterType;
extern PyTypeObject gScopeRecIterType;

namespace {

using extkit::Ref;

// Module state: the published sentinel, and the C-level values only this module
// sees.
struct ModuleState {
  PyObject* kExhaustedIterValue = nullptr;
  PyObject* _kNotStartedIterValue = nullptr;
  Py_ssize_t _kMaxUnusedIterListLength = 0;
  PyObject* _gUnusedInfoBytesIterList = nullptr;
  PyObject* _gUnusedSingleResolvedIterList = nullptr;
  PyObject* _gUnusedScopeRecIterList = nullptr;
  PyObject* _kClassAndFunctionKindFilter = nullptr;
  PyObject* _kFromImportOnly = nullptr;
};
ModuleState gState;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// ---------------------------------------------------------------------------
// Method tables: every slot a placeholder until the walks are built.

#define DI_STUB(table, cls, member) EXTKIT_STUB_SLOT(table, cls, member)

const CInfoBytesIter_vtab kInfoBytesIterVtab = {
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", Done),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", _Init),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", GetNext),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", GetCurrentLocation),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", GetCurrentScope),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", GetCurrentInfoBytes),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", GetCurrentKind),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", AdvanceToNext),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", _ProcessSingleInfoBytesStart),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", _GetLocFromBytes),
    DI_STUB(CInfoBytesIter_vtab, "CInfoBytesIter", _FindStringLiteralEnd),
};

const CSingleResolvedIter_vtab kSingleResolvedIterVtab = {
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", Done),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _Clear),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _Init),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _InitWithNameLookupResults),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _InitSpecializedClsInfo),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _InitClassMismatchTransform),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _PopNextLookupResultAndGetNext),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", GetNext),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _GetSingleForInfoBytes),
    DI_STUB(CSingleResolvedIter_vtab, "CSingleResolvedIter", _TransformClassMismatch),
};

const CScopeRecIter_vtab kScopeRecIterVtab = {
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", Done),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _Init),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _InitNonBlank),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddInstanceScopesToExtraList),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _InitForClassAttribResolution),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", GetNext),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _IsDefScope),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _GetNextScope),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddNonInstanceScopeBasesToExtraList),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _FetchScope),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddToPendingList),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddExtraToPendingList),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddImportStarInfoToExtraList),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _GetScopeRecForImportStar),
    DI_STUB(CScopeRecIter_vtab, "CScopeRecIter", _AddImplicitPackageInfoToExtraList),
};

// ---------------------------------------------------------------------------
// Fields and the collector.

using InfoBytesAll =
    extkit::GcFields<&CInfoBytesIter::_fCompoundInfoBytes, &CInfoBytesIter::_fDefaultScope,
                     &CInfoBytesIter::_fEngine, &CInfoBytesIter::_fCtx,
                     &CInfoBytesIter::_fPrefixFilter, &CInfoBytesIter::_fCurrentTriple>;
// The byte string holds no references: the collector skips it.
using InfoBytesGc =
    extkit::GcFields<&CInfoBytesIter::_fDefaultScope, &CInfoBytesIter::_fEngine,
                     &CInfoBytesIter::_fCtx, &CInfoBytesIter::_fPrefixFilter,
                     &CInfoBytesIter::_fCurrentTriple>;
using SingleAll = extkit::GcFields<
    &CSingleResolvedIter::_fInfoBytesIter, &CSingleResolvedIter::_fSpecializedClsDetails,
    &CSingleResolvedIter::_fPendingSingleList, &CSingleResolvedIter::_fRemainingLookupResults,
    &CSingleResolvedIter::_fEngine, &CSingleResolvedIter::_fCtx,
    &CSingleResolvedIter::_fPrefixFilter, &CSingleResolvedIter::_fPyiClassForMismatchTransform>;
using SingleGc = extkit::GcFields<
    &CSingleResolvedIter::_fInfoBytesIter, &CSingleResolvedIter::_fSpecializedClsDetails,
    &CSingleResolvedIter::_fPendingSingleList, &CSingleResolvedIter::_fRemainingLookupResults,
    &CSingleResolvedIter::_fEngine, &CSingleResolvedIter::_fCtx,
    &CSingleResolvedIter::_fPrefixFilter>;
using ScopeRecGc = extkit::GcFields<
    &CScopeRecIter::_fEngine, &CScopeRecIter::_fCtx, &CScopeRecIter::fLeafScope,
    &CScopeRecIter::fFallbackLeafLoc, &CScopeRecIter::_fNextScope,
    &CScopeRecIter::_fInfoForNextScope, &CScopeRecIter::_fPendingNextInfoList,
    &CScopeRecIter::_fRemainingClassScopeList, &CScopeRecIter::_fPairsSeen,
    &CScopeRecIter::fCurrScopeRec>;

// A new instance with its method table and every object field None.
template <class T, class All>
PyObject* NewWithNone(PyTypeObject* type, const void* vtab) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<T*>(o);
  self->vtab = static_cast<decltype(self->vtab)>(vtab);
  for (auto field : All::kFields) self->*field = Py_NewRef(Py_None);
  return o;
}

template <class Gc>
int ClearToNone(PyObject* self) {
  for (auto field : Gc::kFields) {
    extkit::SetField(reinterpret_cast<typename Gc::Object*>(self)->*field, Py_None);
  }
  return 0;
}

template <class All>
void DeallocAll(PyObject* self) {
  PyObject_GC_UnTrack(self);
  All::Clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* InfoBytes_new(PyTypeObject* type, PyObject*, PyObject*) {
  return NewWithNone<CInfoBytesIter, InfoBytesAll>(type, &kInfoBytesIterVtab);
}

PyObject* Single_new(PyTypeObject* type, PyObject*, PyObject*) {
  return NewWithNone<CSingleResolvedIter, SingleAll>(type, &kSingleResolvedIterVtab);
}

PyObject* ScopeRec_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_SetString(PyExc_TypeError, "CScopeRecIter() takes no keyword arguments");
    return nullptr;
  }
  (void)args;
  PyErr_SetString(PyExc_NotImplementedError, "Use _ScopeRecIter() function");
  return nullptr;
}

// The construction of the two constructible iterators runs _Init, whose walk is not
// built yet.
int NotYetInit(PyObject* self, PyObject*, PyObject*) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", Py_TYPE(self)->tp_name);
  return -1;
}

PyObject* SelfIter(PyObject* self) { return Py_NewRef(self); }

// __next__ over GetNext: StopIteration (a null result without an exception) at the
// sentinel.
template <class T>
PyObject* NextOver(PyObject* self) {
  auto* it = reinterpret_cast<T*>(self);
  PyObject* item = it->vtab->GetNext(it);
  if (item == gState.kExhaustedIterValue) {
    Py_DECREF(item);
    return nullptr;
  }
  return item;
}

PyObject* GetNextPosition(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<CInfoBytesIter*>(self)->_fNextPosition);
}

#define DI_OBJ(T, name) EXTKIT_READONLY_OBJECT(T, name)
#define DI_FLAG(T, name) EXTKIT_READONLY_FLAG(T, name)

PyGetSetDef gInfoBytesGetSet[] = {
    DI_OBJ(CInfoBytesIter, _fCompoundInfoBytes),
    DI_OBJ(CInfoBytesIter, _fDefaultScope),
    DI_OBJ(CInfoBytesIter, _fEngine),
    DI_OBJ(CInfoBytesIter, _fCtx),
    DI_OBJ(CInfoBytesIter, _fPrefixFilter),
    {"_fNextPosition", GetNextPosition, nullptr, nullptr, nullptr},
    DI_OBJ(CInfoBytesIter, _fCurrentTriple),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef gSingleGetSet[] = {
    DI_OBJ(CSingleResolvedIter, _fInfoBytesIter),
    DI_OBJ(CSingleResolvedIter, _fSpecializedClsDetails),
    DI_OBJ(CSingleResolvedIter, _fPendingSingleList),
    DI_OBJ(CSingleResolvedIter, _fRemainingLookupResults),
    DI_OBJ(CSingleResolvedIter, _fEngine),
    DI_OBJ(CSingleResolvedIter, _fCtx),
    DI_OBJ(CSingleResolvedIter, _fPrefixFilter),
    DI_FLAG(CSingleResolvedIter, _fTransformSingles),
    DI_OBJ(CSingleResolvedIter, _fPyiClassForMismatchTransform),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef gScopeRecGetSet[] = {
    DI_OBJ(CScopeRecIter, _fEngine),
    DI_OBJ(CScopeRecIter, _fCtx),
    DI_OBJ(CScopeRecIter, fLeafScope),
    DI_FLAG(CScopeRecIter, fLeafIsInstance),
    DI_FLAG(CScopeRecIter, fLeafIsClass),
    DI_FLAG(CScopeRecIter, fLeafIsDefLine),
    DI_OBJ(CScopeRecIter, fFallbackLeafLoc),
    DI_FLAG(CScopeRecIter, _fIncludeBuiltins),
    DI_OBJ(CScopeRecIter, _fNextScope),
    DI_OBJ(CScopeRecIter, _fInfoForNextScope),
    DI_OBJ(CScopeRecIter, _fPendingNextInfoList),
    DI_FLAG(CScopeRecIter, _fAttribResolution),
    DI_OBJ(CScopeRecIter, _fRemainingClassScopeList),
    DI_FLAG(CScopeRecIter, _fLeafOnly),
    DI_FLAG(CScopeRecIter, _fSkipImportStar),
    DI_FLAG(CScopeRecIter, _fLexicalDefSeen),
    DI_OBJ(CScopeRecIter, _fPairsSeen),
    DI_OBJ(CScopeRecIter, fCurrScopeRec),
    DI_FLAG(CScopeRecIter, fCurrIncludeNames),
    DI_FLAG(CScopeRecIter, fCurrIncludeTypeParams),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The Python forms of the two classes whose operations Python code may call.
#define DI_PY(cls, name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<cls "." #name>, nullptr)

PyMethodDef gSingleMethods[] = {
    DI_PY("CSingleResolvedIter", Done),
    DI_PY("CSingleResolvedIter", _Clear),
    DI_PY("CSingleResolvedIter", _Init),
    DI_PY("CSingleResolvedIter", _InitWithNameLookupResults),
    DI_PY("CSingleResolvedIter", _InitSpecializedClsInfo),
    DI_PY("CSingleResolvedIter", _InitClassMismatchTransform),
    DI_PY("CSingleResolvedIter", _PopNextLookupResultAndGetNext),
    DI_PY("CSingleResolvedIter", GetNext),
    DI_PY("CSingleResolvedIter", _GetSingleForInfoBytes),
    DI_PY("CSingleResolvedIter", _TransformClassMismatch),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef gScopeRecMethods[] = {
    DI_PY("CScopeRecIter", Done),
    DI_PY("CScopeRecIter", _Init),
    DI_PY("CScopeRecIter", _InitNonBlank),
    DI_PY("CScopeRecIter", _AddInstanceScopesToExtraList),
    DI_PY("CScopeRecIter", _InitForClassAttribResolution),
    DI_PY("CScopeRecIter", GetNext),
    DI_PY("CScopeRecIter", _IsDefScope),
    DI_PY("CScopeRecIter", _GetNextScope),
    DI_PY("CScopeRecIter", _AddNonInstanceScopeBasesToExtraList),
    DI_PY("CScopeRecIter", _FetchScope),
    DI_PY("CScopeRecIter", _AddToPendingList),
    DI_PY("CScopeRecIter", _AddExtraToPendingList),
    DI_PY("CScopeRecIter", _AddImportStarInfoToExtraList),
    DI_PY("CScopeRecIter", _GetScopeRecForImportStar),
    DI_PY("CScopeRecIter", _AddImplicitPackageInfoToExtraList),
    {nullptr, nullptr, 0, nullptr}};

#define DI_FACTORY(name) \
  PyMethodDef g##name##Def[] = { \
      EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"deduceiterators." #name>, nullptr), \
      {nullptr, nullptr, 0, nullptr}};
DI_FACTORY(InfoBytesIter)
DI_FACTORY(ClearedSingleResolvedIter)
DI_FACTORY(SingleResolvedIter)
DI_FACTORY(SingleResolvedIterForLookupResults)
DI_FACTORY(ScopeRecIter)

// ---------------------------------------------------------------------------
// The published factories.

constexpr auto kInfoBytesIterFactory =
    extkit::StubOf<"deduceiterators.InfoBytesIter">(static_cast<InfoBytesIter_fn*>(nullptr));
constexpr auto kSingleResolvedIterFactory = extkit::StubOf<"deduceiterators.SingleResolvedIter">(
    static_cast<SingleResolvedIter_fn*>(nullptr));
constexpr auto kClearedFactory = extkit::StubOf<"deduceiterators.ClearedSingleResolvedIter">(
    static_cast<ClearedSingleResolvedIter_fn*>(nullptr));
constexpr auto kLookupResultsFactory =
    extkit::StubOf<"deduceiterators.SingleResolvedIterForLookupResults">(
        static_cast<SingleResolvedIterForLookupResults_fn*>(nullptr));
constexpr auto kScopeRecIterFactory =
    extkit::StubOf<"deduceiterators.ScopeRecIter">(static_cast<ScopeRecIter_fn*>(nullptr));

int PublishExports(PyObject* m) {
  Shared& own = gShared;
  own.info_bytes_iter = {&gInfoBytesIterType, &kInfoBytesIterVtab};
  own.single_resolved_iter = {&gSingleResolvedIterType, &kSingleResolvedIterVtab};
  own.scope_rec_iter = {&gScopeRecIterType, &kScopeRecIterVtab};
  own.kExhaustedIterValue = &gState.kExhaustedIterValue;
  own.SingleResolvedIterForLookupResults = kLookupResultsFactory;
  own.InfoBytesIter = kInfoBytesIterFactory;
  own.SingleResolvedIter = kSingleResolvedIterFactory;
  own.ClearedSingleResolvedIter = kClearedFactory;
  own.ScopeRecIter = kScopeRecIterFactory;
  Py_XSETREF(gState.kExhaustedIterValue, Py_NewRef(Py_None));
  using extkit::Export;
  if (Export(m, kkExhaustedIterValue, &gState.kExhaustedIterValue) < 0 ||
      Export(m, kSingleResolvedIterForLookupResults, kLookupResultsFactory) < 0 ||
      Export(m, kInfoBytesIter, kInfoBytesIterFactory) < 0 ||
      Export(m, kSingleResolvedIter, kSingleResolvedIterFactory) < 0 ||
      Export(m, kClearedSingleResolvedIter, kClearedFactory) < 0) {
    return -1;
  }
  return Export(m, kScopeRecIter, kScopeRecIterFactory);
}

int CreateClasses(PyObject* m) {
  PyTypeObject& ib = gInfoBytesIterType;
  ib.tp_new = InfoBytes_new;
  ib.tp_init = NotYetInit;
  ib.tp_traverse = InfoBytesGc::Traverse;
  ib.tp_clear = ClearToNone<InfoBytesGc>;
  ib.tp_dealloc = DeallocAll<InfoBytesAll>;
  ib.tp_iter = SelfIter;
  ib.tp_iternext = NextOver<CInfoBytesIter>;
  ib.tp_getset = gInfoBytesGetSet;
  ib.tp_doc = "Iterator over the entries of compound info bytes.";
  PyTypeObject& sr = gSingleResolvedIterType;
  sr.tp_new = Single_new;
  sr.tp_init = NotYetInit;
  sr.tp_traverse = SingleGc::Traverse;
  sr.tp_clear = ClearToNone<SingleGc>;
  sr.tp_dealloc = DeallocAll<SingleAll>;
  sr.tp_iter = SelfIter;
  sr.tp_iternext = NextOver<CSingleResolvedIter>;
  sr.tp_getset = gSingleGetSet;
  sr.tp_doc = "Iterator over the resolved records of compound info bytes or lookup results.";
  PyTypeObject& sc = gScopeRecIterType;
  sc.tp_new = ScopeRec_new;
  sc.tp_traverse = ScopeRecGc::Traverse;
  sc.tp_clear = ClearToNone<ScopeRecGc>;
  sc.tp_dealloc = ScopeRecGc::Dealloc;
  sc.tp_iter = SelfIter;
  sc.tp_iternext = NextOver<CScopeRecIter>;
  sc.tp_getset = gScopeRecGetSet;
  sc.tp_doc = "Iterator over the scope fact records seen from a scope, in lookup order.";
  if (extkit::PublishType(m, &ib, &kInfoBytesIterVtab) < 0 ||
      extkit::PublishType(m, &sr, &kSingleResolvedIterVtab) < 0) {
    return -1;
  }
  return extkit::PublishType(m, &sc, &kScopeRecIterVtab);
}

// What the iterators use of other modules.
int ImportDependencies() {
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      scoperec::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0 || deduceddetails::ImportShared() < 0) {
    return -1;
  }
  return deducetyping::ImportShared();
}

constexpr extkit::PythonImport kPythonImports[] = {
    {"typing", "typing", nullptr},
    {"deduceengine", "pysource", "deduceengine"},
    {"deducectx", "pysource", "deducectx"},
    {"deduceddetails", "pysource", "deduceddetails"},
    {"constvalues", "pysource", "constvalues"},
    {"scoperec", "pysource", "scoperec"},
    {"symrec", "pysource", "symrec"},
    {"textkit", "pysource", "textkit"},
    {"_quickget", "pysource", "_quickget"},
    {"location", "zirkbase", "location"},
};

// A new list, a new plain object: each a new reference or null.
PyObject* NewPlainObject() { return PyObject_CallNoArgs(Obj(&PyBaseObject_Type)); }

PyObject* KindFilter(std::initializer_list<PyObject*> prefixes) {
  Ref args(PyTuple_New(static_cast<Py_ssize_t>(prefixes.size())));
  if (!args) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* p : prefixes) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(p));
  return PyObject_Call(Obj(sharedlayouts::gBound.kind_filter.type), args.get(), nullptr);
}

int RunBody(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  ModuleState& st = gState;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  st._kMaxUnusedIterListLength = 100;
  Py_XSETREF(st._gUnusedInfoBytesIterList, PyList_New(0));
  Py_XSETREF(st.kExhaustedIterValue, NewPlainObject());
  Py_XSETREF(st._kNotStartedIterValue, NewPlainObject());
  if (!st._gUnusedInfoBytesIterList || !st.kExhaustedIterValue || !st._kNotStartedIterValue ||
      PyModule_AddFunctions(m, gInfoBytesIterDef) < 0) {
    return -1;
  }
  Py_XSETREF(st._kClassAndFunctionKindFilter, KindFilter({*v.kClassPrefix, *v.kFunctionPrefix}));
  if (!st._kClassAndFunctionKindFilter ||
      PyModule_AddObjectRef(m, "_kClassAndFunctionKindFilter", st._kClassAndFunctionKindFilter) <
          0 ||
      extkit::AddMethods(&gSingleResolvedIterType, gSingleMethods) < 0) {
    return -1;
  }
  Py_XSETREF(st._gUnusedSingleResolvedIterList, PyList_New(0));
  if (!st._gUnusedSingleResolvedIterList || PyModule_AddFunctions(m, gClearedSingleResolvedIterDef) < 0 ||
      PyModule_AddFunctions(m, gSingleResolvedIterDef) < 0 ||
      PyModule_AddFunctions(m, gSingleResolvedIterForLookupResultsDef) < 0) {
    return -1;
  }
  Py_XSETREF(st._kFromImportOnly, KindFilter({*v.kFromImportPrefix}));
  if (!st._kFromImportOnly || extkit::AddMethods(&gScopeRecIterType, gScopeRecMethods) < 0) {
    return -1;
  }
  Py_XSETREF(st._gUnusedScopeRecIterList, PyList_New(0));
  if (!st._gUnusedScopeRecIterList) return -1;
  return PyModule_AddFunctions(m, gScopeRecIterDef);
}

int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 || CreateClasses(m) < 0 ||
      ImportDependencies() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

PyTypeObject gInfoBytesIterType =
    extkit::StaticType("pysource.deduceiterators.CInfoBytesIter", sizeof(CInfoBytesIter),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gSingleResolvedIterType = extkit::StaticType(
    "pysource.deduceiterators.CSingleResolvedIter", sizeof(CSingleResolvedIter),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gScopeRecIterType =
    extkit::StaticType("pysource.deduceiterators.CScopeRecIter", sizeof(CScopeRecIter),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceiterators

EXTKIT_MODULE(deduceiterators, "pysource.deduceiterators", deduceiterators::Body)
