// pysource.deducedefined: the is-defined support: its fields, construction, method
// table and per-kind filters.  Until the test is built, _IsDefinedInBytes answers the
// record's location at the first set, annotated-assignment, type-parameter or get
// entry its filter passes (None at a global or nonlocal declaration), a stub-only test
// counting entries at stub locations alone; the completion lists' steps raise
// NotImplementedError naming themselves.
#include "pysource/deducedefined.h"

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceiterators.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"

namespace deducedefined {

extern PyTypeObject gIsDefinedSupportType;

namespace {

using extkit::Ref;

placememo::PlaceMemoClass gLocCache;

// The number of per-kind filters: one for each combination of the five flags.
constexpr Py_ssize_t kInfoFilterCount = 32;

// The index of the filter for the options: include_names 1, include_type_params 2,
// include_used 4, local_only 8, completion kinds 16.
Py_ssize_t GetInfoFilterIndex(Self*, const tIsDefinedFlags* f, int include_completion_kinds) {
  return (f->include_names ? 1 : 0) | (f->include_type_params ? 2 : 0) |
         (f->include_used ? 4 : 0) | (f->local_only ? 8 : 0) |
         (include_completion_kinds ? 16 : 0);
}

PyObject* GetInfoFilter(Self* self, const tIsDefinedFlags* f, int include_completion_kinds) {
  if (self->_fInfoFilterList == Py_None) {
    extkit::RaiseNotSubscriptable(Py_None);
    return nullptr;
  }
  Ref item(PySequence_GetItem(self->_fInfoFilterList,
                              GetInfoFilterIndex(self, f, include_completion_kinds)));
  if (item && item.get() != Py_None &&
      !sharedlayouts::gBound.kind_filter.IsInstance(item.get())) {
    extkit::RaiseCannotConvert(item.get(), "pysource.symrec.CKindFilter");
    return nullptr;
  }
  return item.release();
}

PyObject* BuildInfoFilter(Self*, const tIsDefinedFlags* f, int include_completion_kinds) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref prefixes(PyList_New(0));
  if (!prefixes) return nullptr;
  auto add = [&](std::initializer_list<PyObject*> items) {
    for (PyObject* p : items) {
      if (PyList_Append(prefixes.get(), p) < 0) return false;
    }
    return true;
  };
  if ((f->include_names && !add({*v.kSetPrefix, *v.kSetTypeHintPrefix, *v.kImportPrefix,
                                 *v.kFromImportPrefix, *v.kImportAsNamePrefix, *v.kArgPrefix})) ||
      (f->include_type_params && !add({*v.kTypeParameterPrefix})) ||
      (f->include_used && !add({*v.kGetPrefix})) ||
      (f->local_only && !add({*v.kGlobalPrefix, *v.kNonlocalPrefix}))) {
    return nullptr;
  }
  if (include_completion_kinds) {
    Ref completion(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&gIsDefinedSupportType),
                                          "_kCompletionPrefixes"));
    if (!completion) return nullptr;
    Ref all(PySequence_Concat(prefixes.get(), completion.get()));
    if (!all) return nullptr;
    prefixes = std::move(all);
  }
  Ref args(PySequence_Tuple(prefixes.get()));
  if (!args) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(sharedlayouts::gBound.kind_filter.type),
                       args.get(), nullptr);
}

// The entry-by-entry answer without an iterator: 1 when an entry decides the name is
// defined, 0 when not, -1 when the bytes need the iterator (a condition to evaluate,
// a string literal that is not plain, or a prefix the iterator reports as invalid).
// Entries are split and their prefixes read as the iterator does: a location, scope or
// module prefix only places the entry, which the answer does not need; an entry whose
// prefix is cut short is passed over from that prefix on; a bracket left open joins
// every entry after it.
int ScanEntriesInPlace(PyObject* bytes, PyObject* filter, const tIsDefinedFlags* flags) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char* buf = PyBytes_AS_STRING(bytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  auto* kinds = filter == Py_None ? nullptr : reinterpret_cast<symrec::CKindFilter*>(filter);
  auto kind_at = [&](Py_ssize_t at) -> char {
    if (buf[at] != ':') return *v.kPlainEquivKind;
    return at + 1 < n ? buf[at + 1] : 0;
  };
  Py_ssize_t pos = 0, depth = 0;
  while (pos < n) {
    char kind = kind_at(pos);
    bool read = true;  // every prefix read whole
    for (;;) {
      Py_ssize_t next;
      if (kind == *v.kSpecificUrlKind || kind == *v.kSpecificScopeKind) {
        const Py_ssize_t start = pos + 2;
        if (start >= n) return -1;
        const void* semi = memchr(buf + start, ';', static_cast<size_t>(n - start));
        const Py_ssize_t limit = semi ? static_cast<const char*>(semi) - buf : n;
        const void* sp = memchr(buf + start, ' ', static_cast<size_t>(limit - start));
        if (!sp) {
          read = false;
          break;
        }
        next = static_cast<const char*>(sp) - buf + 1;
      } else if (kind == *v.kConditionalKind) {
        return -1;
      } else if (kind == *v.kBuiltinModuleKind || kind == *v.kTypingModuleKind) {
        next = pos + *v.kPrefixLen;
      } else {
        break;
      }
      if (next < 0 || next >= n) {
        read = false;
        break;
      }
      pos = next;
      kind = kind_at(pos);
    }
    const bool accepted = read && (!kinds || symrec::CKindFilter_KindMatches(kinds, kind));
    if (accepted) {
      if (kind == *v.kSetKind || kind == *v.kSetTypeHintKind || kind == *v.kTypeParameterKind ||
          kind == *v.kGetKind) {
        return 1;
      }
      if (flags->local_only && (kind == *v.kGlobalKind || kind == *v.kNonlocalKind)) return 0;
    }
    Py_ssize_t entry_end;
    pos = deduceiterators::ScanEntryBody(buf, n, pos, &depth, &entry_end, [&](Py_ssize_t quote) {
      return deduceiterators::SimpleLiteralEnd(buf, n, quote);
    });
    if (pos < 0) return -1;
  }
  return 0;
}

// Not built yet: the location of the record's scope at the first passing entry that
// sets, annotates, declares as a type parameter or reads the name; with `pyi_only` only
// entries at stub locations count.
PyObject* IsDefinedInBytes(Self* self, PyObject*, PyObject* compound_ibytes, PyObject* info,
                           const tIsDefinedFlags* flags, PyObject* ctx) {
  if (!PyBytes_Check(compound_ibytes) || PyBytes_GET_SIZE(compound_ibytes) == 0) Py_RETURN_NONE;
  if (!scoperec::gShared.rec.IsInstance(info)) {
    extkit::RaiseCannotConvert(info, "pysource.scoperec.CScopeRec");
    return nullptr;
  }
  PyObject* key = reinterpret_cast<scoperec::CScopeRec*>(info)->key;
  if (!scoperec::gShared.key.IsInstance(key)) {
    extkit::RaiseCannotConvert(key, "pysource.scoperec.CScopeRecKey");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseCannotConvert(scope, "pysource.symrec.CScope");
    return nullptr;
  }
  Ref filter(GetInfoFilter(self, flags, 0));
  if (!filter) return nullptr;
  // A stub-only test reads each entry's location, which only the iterator gives.
  placememo::CPlaceMemo* memo = nullptr;
  if (flags->pyi_only) {
    if (!gLocCache.IsInstance(self->_fLocCache)) {
      extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, "IsPyiLocation",
                                           "pysource.placememo.CPlaceMemo");
      return nullptr;
    }
    memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  }
  // Most bytes hold no condition: read in place, no iterator made.  The iterator's
  // own checks of the engine and context are kept.
  if (!memo &&
      (self->_fEngine == Py_None || deduceengine::gShared.engine.IsInstance(self->_fEngine)) &&
      (ctx == Py_None || deducectx::gShared.ctx.IsInstance(ctx))) {
    const int plain = ScanEntriesInPlace(compound_ibytes, filter.get(), flags);
    if (plain >= 0) {
      return Py_NewRef(plain ? reinterpret_cast<symrec::CScope*>(scope)->loc : Py_None);
    }
  }
  deduceiterators::PrefixFilterArgs opt;
  opt.n = 1;
  opt.prefix_filter = filter.get();
  Ref iter(deduceiterators::gShared.InfoBytesIter(
      compound_ibytes, reinterpret_cast<symrec::CScope*>(scope), self->_fEngine, ctx, &opt));
  if (!iter) return nullptr;
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter.get());
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref answer = Ref::borrow(Py_None);
  // The cursor is released also when an error leaves the loop.
  auto failed = [it]() -> PyObject* {
    PyObject* raised = PyErr_GetRaisedException();
    it->vtab->Done(it);
    PyErr_SetRaisedException(raised);
    return nullptr;
  };
  for (;;) {
    const int r = it->vtab->AdvanceToNext(it);
    if (r == -2) return failed();
    if (r == 0) break;
    const char kind = it->vtab->GetCurrentKind(it);
    if (kind == *v.kSetKind || kind == *v.kSetTypeHintKind || kind == *v.kTypeParameterKind ||
        kind == *v.kGetKind) {
      if (memo) {
        // A stub-only test passes over what a source file says, also where the source's
        // facts are merged into a stub's record.
        Ref at(it->vtab->GetCurrentLocation(it));
        if (!at) return failed();
        const int pyi =
            at.get() == Py_None ? 0 : placememo::MethodsOf(memo)->IsPyiLocation(memo, at.get());
        if (pyi == -2) return failed();
        if (!pyi) continue;
      }
      answer = Ref::borrow(reinterpret_cast<symrec::CScope*>(scope)->loc);
      break;
    }
    if (flags->local_only && (kind == *v.kGlobalKind || kind == *v.kNonlocalKind)) break;
  }
  if (it->vtab->Done(it) < 0) return nullptr;
  return answer.release();
}

#define ID_STUB(member) EXTKIT_STUB_SLOT(CIsDefinedSupport_vtab, "CIsDefinedSupport", member)
const CIsDefinedSupport_vtab kVtab = {
    ._GetInfoFilterIndex = GetInfoFilterIndex,
    ._GetInfoFilter = GetInfoFilter,
    ._BuildInfoFilter = BuildInfoFilter,
    ._IsDefinedInBytes = IsDefinedInBytes,
    ID_STUB(_IsDefinedFromCompleteLoopData),
    ID_STUB(ProcessCurrentMatch),
    ID_STUB(HasClassVarHint),
};

using Fields = extkit::GcFields<&Self::_fEngine, &Self::_fLocCache, &Self::_fInfoFilterList>;


PyObject* Support_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<Self*>(o);
  self->vtab = &kVtab;
  Fields::SetNone(self);
  return o;
}

int Support_Init(Self* self, PyObject* engine, PyObject* loc_cache) {
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fLocCache, loc_cache);
  Ref filters(PyList_New(kInfoFilterCount));
  if (!filters) return -1;
  for (Py_ssize_t i = 0; i < kInfoFilterCount; ++i) {
    PyList_SET_ITEM(filters.get(), i, Py_NewRef(Py_None));
  }
  extkit::SetField(self->_fInfoFilterList, filters.get());
  for (int index = 0; index < kInfoFilterCount; ++index) {
    const tIsDefinedFlags flags{(index & 4) != 0, (index & 8) != 0, 0, (index & 1) != 0,
                                (index & 2) != 0};
    PyObject* filter = BuildInfoFilter(self, &flags, (index & 16) != 0);
    if (!filter) return -1;
    PyList_SetItem(filters.get(), index, filter);
  }
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* LocCacheType() { return gLocCache.type; }

using SupportInit =
    extkit::Method<Support_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"engine", extkit::InstanceOf<EngineType, true>>,
                   extkit::Arg<"loc_cache", extkit::InstanceOf<LocCacheType, true>>>;

#define ID_MEMBER(name) EXTKIT_READONLY_OBJECT(CIsDefinedSupport, name)
PyGetSetDef gGetSet[] = {ID_MEMBER(_fEngine), ID_MEMBER(_fLocCache), ID_MEMBER(_fInfoFilterList),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

int Body(PyObject* m) {
  PyTypeObject& t = gIsDefinedSupportType;
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CIsDefinedSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::ClearToNone;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_getset = gGetSet;
  t.tp_doc = "Whether a name is defined in a scope by its info bytes, and in which file.";
  if (extkit::PublishType(m, &t, &kVtab) < 0) return -1;
  if (deduceengine::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      sharedlayouts::ImportFoundation() < 0 ||
      sharedlayouts::ImportSymrecVariables() < 0 || scoperec::ImportShared() < 0 ||
      deduceiterators::ImportShared() < 0) {
    return -1;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref completion(PyList_New(0));
  if (!completion) return -1;
  for (PyObject* p : {*v.kFunctionPrefix, *v.kUnboundMethodPrefix, *v.kMethodPrefix,
                      *v.kClassPrefix, *v.kTypedLiteralPrefix, *v.kPlainEquivSpec,
                      *v.kTypeHintPrefix}) {
    if (PyList_Append(completion.get(), p) < 0) return -1;
  }
  if (PyDict_SetItemString(t.tp_dict, "_kCompletionPrefixes", completion.get()) < 0) return -1;
  PyType_Modified(&t);
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gIsDefinedSupportType =
    extkit::StaticType("pysource.deducedefined.CIsDefinedSupport", sizeof(CIsDefinedSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducedefined

EXTKIT_MODULE(deducedefined, "pysource.deducedefined", deducedefined::Body)
