// pysource.deducedefined: the is-defined support: its fields, construction, method
// table, per-kind filters and the test itself.  A test folds each entry its filter
// passes into the caller's loop record and decides from the record's flags where the
// name is defined: the scope's own location or a stub's.
#include "pysource/deducedefined.h"

#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceiterators.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/urllocation.h"

namespace deducedefined {

extern PyTypeObject gIsDefinedSupportType;

namespace {

using extkit::RaiseNoneOrCannotConvert;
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

// The modules whose DecodeUrl and CreateFromUrl make a location prefix's location, read
// at each use as the cursor reads them.
PyObject* gSymrecModule = nullptr;
PyObject* gLocationModule = nullptr;
urllocation::CUrlLocations gUrlLocations;
// The location prefix last told apart by UrlCountsAsPrimary, for its location cache.
// Plain pointers, as the module's other state: nothing is released at exit.
struct LastUrl {
  PyObject* url = nullptr;
  PyObject* memo = nullptr;
  PyObject* loc = nullptr;
  int pyi = 0;
} gLastUrl;
// The kind filter of type-hint entries alone, made at module load.
PyObject* gTypeHintOnly = nullptr;
symrec::IsSemiPrivateName_fn* gIsSemiPrivateName = nullptr;
// The special form's name, compared without index or subscripts; made at module load.
PyObject* gClassVarName = nullptr;
symrec::NamesMatchArgs gIgnoringSuffixes;

bool IsSetLike(char kind) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  return kind == *v.kGetKind || kind == *v.kSetKind || kind == *v.kSetTypeHintKind ||
         kind == *v.kTypeParameterKind;
}

// The record's scope (borrowed), or null with the error of reading through what it holds.
symrec::CScope* ScopeOfRecord(PyObject* info) {
  if (!scoperec::gShared.rec.IsInstance(info)) {
    RaiseNoneOrCannotConvert(info, "key", "pysource.scoperec.CScopeRec");
    return nullptr;
  }
  PyObject* key = reinterpret_cast<scoperec::CScopeRec*>(info)->key;
  if (!scoperec::gShared.key.IsInstance(key)) {
    RaiseNoneOrCannotConvert(key, "for_scope", "pysource.scoperec.CScopeRecKey");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    RaiseNoneOrCannotConvert(scope, "loc", "pysource.symrec.CScope");
    return nullptr;
  }
  return reinterpret_cast<symrec::CScope*>(scope);
}

// The location cache (borrowed), or null with the error of asking None for `wanted`.
placememo::CPlaceMemo* LocCache(Self* self, const char* wanted) {
  if (!gLocCache.IsInstance(self->_fLocCache)) {
    RaiseNoneOrCannotConvert(self->_fLocCache, wanted,
                                         "pysource.placememo.CPlaceMemo");
    return nullptr;
  }
  return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
}

// One step: folds the cursor's current entry into the loop record.  The entry's
// location when it sets the name (also a stub's), else None.
PyObject* ProcessCurrentMatch(Self* self, PyObject* matching_iter, PyObject* primary_loc,
                              tIsDefinedLoopData* d) {
  if (!deduceiterators::gShared.info_bytes_iter.IsInstance(matching_iter)) {
    RaiseNoneOrCannotConvert(matching_iter, "GetCurrentKind",
                                         "pysource.deduceiterators.CInfoBytesIter");
    return nullptr;
  }
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(matching_iter);
  const char kind = it->vtab->GetCurrentKind(it);
  if (kind == 0 && PyErr_Occurred()) return nullptr;
  d->last_was_set_in_pyi = 0;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (IsSetLike(kind)) {
    placememo::CPlaceMemo* memo = LocCache(self, "IsPyiLocation");
    if (!memo) return nullptr;
    Ref loc(it->vtab->GetCurrentLocation(it));
    if (!loc) return nullptr;
    // An entry of the builtins module where no builtins are known has no location:
    // not a stub.
    const int pyi =
        loc.get() == Py_None ? 0 : placememo::MethodsOf(memo)->IsPyiLocation(memo, loc.get());
    if (pyi == -2) return nullptr;
    const bool hint = kind == *v.kSetTypeHintKind;
    if (pyi && loc.get() != primary_loc) {
      d->last_was_set_in_pyi = 1;
      (hint ? d->hint_set_seen_in_pyi : d->set_seen_in_pyi) = 1;
      return loc.release();
    }
    if (!pyi && d->pyi_file_only) Py_RETURN_NONE;
    (hint ? d->hint_set_seen : d->set_seen) = 1;
    return loc.release();
  }
  if (kind == *v.kGlobalKind || kind == *v.kNonlocalKind) {
    d->nonlocal_seen = 1;
  } else if (kind == *v.kImportKind || kind == *v.kFromImportKind) {
    d->import_seen = 1;
  } else if (kind == *v.kImportAsNameKind) {
    d->import_as_seen = 1;
  } else if (kind == *v.kArgKind) {
    d->arg_seen = 1;
  }
  Py_RETURN_NONE;
}

// 1 when `name` is one of the two builtins whose stub definition is the one to report,
// 0 when not, -1 with an exception set.
int IsStubOnlyBuiltinName(PyObject* name) {
  if (!PyUnicode_Check(name)) return 0;
  return PyUnicode_EqualToUTF8(name, "function") || PyUnicode_EqualToUTF8(name, "ellipsis");
}

// The decision after the last step: the location the name is defined at, or None.
PyObject* IsDefinedFromCompleteLoopData(Self* self, PyObject* name, PyObject*, PyObject* info,
                                        PyObject* pyi_loc, tIsDefinedLoopData* d, PyObject*) {
  symrec::CScope* scope = ScopeOfRecord(info);
  if (!scope) return nullptr;
  PyObject* primary = scope->loc;
  if (d->set_seen || d->hint_set_seen) return Py_NewRef(primary);
  if (!d->set_seen_in_pyi && !d->hint_set_seen_in_pyi) Py_RETURN_NONE;
  // Set only in a stub from here on.
  if (d->import_seen) return Py_NewRef(d->import_as_seen ? primary : pyi_loc);
  if (d->arg_seen) return Py_NewRef(pyi_loc);
  const int top = symrec::CScope_IsTopLevelModule(scope);
  if (top < 0) return nullptr;
  if (!top) return Py_NewRef(primary);
  const int semi = gIsSemiPrivateName(name, nullptr);
  if (semi == -2) return nullptr;
  if (semi) return Py_NewRef(pyi_loc);
  placememo::CPlaceMemo* memo = LocCache(self, "IsBuiltinLoc");
  if (!memo) return nullptr;
  const int builtin = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, primary);
  if (builtin == -2) return nullptr;
  if (!builtin) return Py_NewRef(primary);
  const int stub_only = IsStubOnlyBuiltinName(name);
  if (stub_only < 0) return nullptr;
  return Py_NewRef(stub_only ? pyi_loc : primary);
}

// Whether a set entry placed in the file at `url` counts as one of the scope's own
// location, as the step counts it: 1 when it does (the file is no stub, or is the
// scope's own), 0 when it is another stub's, -1 when that cannot be told here (the
// prefix does not decode, or the stub test raises; the cursor then reports it).
int UrlCountsAsPrimary(Self* self, const char* url, Py_ssize_t n, PyObject* primary) {
  if (!gLocCache.IsInstance(self->_fLocCache)) return -1;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  // Tests of one scope's names meet the same prefix again and again: the last one
  // told apart is kept with its location and stub answer (both fixed once made).
  LastUrl& last = gLastUrl;
  if (last.memo != self->_fLocCache || !last.url || PyBytes_GET_SIZE(last.url) != n ||
      memcmp(PyBytes_AS_STRING(last.url), url, static_cast<size_t>(n)) != 0) {
    Ref loc(gUrlLocations.Get(url, n));
    const int pyi = loc ? placememo::MethodsOf(memo)->IsPyiLocation(memo, loc.get()) : -2;
    Ref key(pyi == -2 ? nullptr : PyBytes_FromStringAndSize(url, n));
    if (!key) {
      PyErr_Clear();
      return -1;
    }
    Py_XSETREF(last.url, key.release());
    Py_XSETREF(last.memo, Py_NewRef(self->_fLocCache));
    Py_XSETREF(last.loc, loc.release());
    last.pyi = pyi;
  }
  return !last.pyi || last.loc == primary ? 1 : 0;
}

// The answer without a cursor for bytes whose sets all count as the scope's own
// location: 1 when the name is defined there, 0 when not, -1 when the bytes need the
// cursor (a condition to evaluate, an entry of a builtins or typing prefix, a set in
// another stub, a string literal that is not plain, or a prefix the cursor reports as
// invalid).  Entries are split and their prefixes read as the cursor does: a scope
// prefix only places the entry in another scope, a location prefix in another file,
// whose set counts as the scope's own unless that file is another stub; an entry
// whose prefix is cut short is passed over from that prefix on; a bracket left open
// joins every entry after it.
int ScanEntriesInPlace(Self* self, PyObject* bytes, PyObject* filter,
                       const tIsDefinedFlags* flags, PyObject* primary) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char* buf = PyBytes_AS_STRING(bytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  auto* kinds = filter == Py_None ? nullptr : reinterpret_cast<symrec::CKindFilter*>(filter);
  auto kind_at = [&](Py_ssize_t at) -> char {
    if (buf[at] != ':') return *v.kPlainEquivKind;
    return at + 1 < n ? buf[at + 1] : 0;
  };
  Py_ssize_t pos = 0, depth = 0;
  bool set = false;
  // The last location prefix told apart, so that entries of one file decode it once.
  Py_ssize_t known_url = -1, known_url_len = 0;
  int known_primary = 0;
  while (pos < n) {
    char kind = kind_at(pos);
    bool read = true;  // every prefix read whole
    Py_ssize_t url = -1, url_len = 0;
    for (;;) {
      Py_ssize_t next;
      if (kind == *v.kSpecificScopeKind || kind == *v.kSpecificUrlKind) {
        const Py_ssize_t start = pos + 2;
        if (start >= n) return -1;
        const void* semi = memchr(buf + start, ';', static_cast<size_t>(n - start));
        const Py_ssize_t limit = semi ? static_cast<const char*>(semi) - buf : n;
        const void* sp = memchr(buf + start, ' ', static_cast<size_t>(limit - start));
        if (!sp) {
          read = false;
          break;
        }
        // A specialised scope name may hold spaces inside its subscripts: the cursor
        // finds where it ends.
        next = static_cast<const char*>(sp) - buf + 1;
        if (kind == *v.kSpecificScopeKind &&
            memchr(buf + start, '[', static_cast<size_t>(next - 1 - start))) {
          return -1;
        }
        if (kind == *v.kSpecificUrlKind) {
          url = start;
          url_len = next - 1 - start;
        }
      } else if (kind == *v.kConditionalKind || kind == *v.kBuiltinModuleKind ||
                 kind == *v.kTypingModuleKind) {
        return -1;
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
      // The cursor makes the location of every entry it passes; an empty prefix
      // leaves the scope's own.
      if (url >= 0 && url_len > 0) {
        if (known_url < 0 || known_url_len != url_len ||
            memcmp(buf + known_url, buf + url, static_cast<size_t>(url_len)) != 0) {
          known_primary = UrlCountsAsPrimary(self, buf + url, url_len, primary);
          if (known_primary < 0) return -1;
          known_url = url;
          known_url_len = url_len;
        }
        if (!known_primary && IsSetLike(kind)) return -1;
      }
      if (IsSetLike(kind)) {
        if (!flags->local_only) return 1;
        set = true;
      }
      if (flags->local_only && (kind == *v.kGlobalKind || kind == *v.kNonlocalKind)) return 0;
    }
    Py_ssize_t entry_end;
    pos = deduceiterators::ScanEntryBody(buf, n, pos, &depth, &entry_end, [&](Py_ssize_t quote) {
      return deduceiterators::SimpleLiteralEnd(buf, n, quote);
    });
    if (pos < 0) return -1;
  }
  return set ? 1 : 0;
}

// The whole test: runs the steps over the entries the options' filter passes, leaving
// as soon as the answer is known; the cursor is released on every path.  The name is
// read only when the entries leave the answer to the decision rules.
PyObject* IsDefinedInBytes(Self* self, PyObject* fully_scoped, PyObject* compound_ibytes,
                           PyObject* info, const tIsDefinedFlags* flags, PyObject* ctx) {
  if (compound_ibytes == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  const Py_ssize_t size = PyObject_Size(compound_ibytes);
  if (size < 0) return nullptr;
  if (size == 0) Py_RETURN_NONE;
  symrec::CScope* scope = ScopeOfRecord(info);
  if (!scope) return nullptr;
  PyObject* primary = scope->loc;
  Ref filter(self->vtab->_GetInfoFilter(self, flags, 0));
  if (!filter) return nullptr;
  // Most bytes hold no condition and no entry of another file: read in place, no cursor
  // made.  A stub-only test needs the cursor's stub checks; the cursor's own checks of
  // the engine and context are kept.
  if (!flags->pyi_only && PyBytes_Check(compound_ibytes) &&
      (self->_fEngine == Py_None || deduceengine::gShared.engine.IsInstance(self->_fEngine)) &&
      (ctx == Py_None || deducectx::gShared.ctx.IsInstance(ctx))) {
    const int plain = ScanEntriesInPlace(self, compound_ibytes, filter.get(), flags, primary);
    if (plain >= 0) return Py_NewRef(plain ? primary : Py_None);
  }
  tIsDefinedLoopData d{};
  d.pyi_file_only = flags->pyi_only ? 1 : 0;
  deduceiterators::PrefixFilterArgs opt;
  opt.n = 1;
  opt.prefix_filter = filter.get();
  Ref iter(deduceiterators::gShared.InfoBytesIter(compound_ibytes, scope, self->_fEngine, ctx,
                                                  &opt));
  if (!iter) return nullptr;
  if (iter.get() == Py_None) {
    extkit::RaiseNoneAttribute("AdvanceToNext");
    return nullptr;
  }
  Ref pyi_loc = Ref::borrow(Py_None);
  Ref early;  // set when the answer is known before the last entry
  const int walked = WalkIsDefinedLoop(self, iter.get(), primary, &d, [&](char, PyObject* at) {
    if (!flags->local_only && d.set_seen) {
      early = Ref::borrow(primary);
      return 1;
    }
    if (flags->local_only && d.nonlocal_seen) {
      early = Ref::borrow(Py_None);
      return 1;
    }
    if (at != Py_None && pyi_loc.get() == Py_None && at != primary) pyi_loc = Ref::borrow(at);
    return 0;
  });
  if (walked < 0) return nullptr;
  if (early) return early.release();
  PyObject* name = sharedlayouts::gBound.fully_scoped_name.IsInstance(fully_scoped)
                       ? reinterpret_cast<symrec::CFullyScopedName*>(fully_scoped)->name
                       : nullptr;
  if (!name) {
    RaiseNoneOrCannotConvert(fully_scoped, "name", "pysource.symrec.CFullyScopedName");
    return nullptr;
  }
  return self->vtab->_IsDefinedFromCompleteLoopData(self, name, compound_ibytes, info,
                                                    pyi_loc.get(), &d, ctx);
}

// Whether one resolved type-hint single names the class-variable special form:
// 1 or 0, -1 with an exception set.
int SingleIsClassVarHint(PyObject* typing, PyObject* single_obj, PyObject* ctx) {
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(single_obj);
  Ref hint(single->vtab->GetTypeHintBytes(single));
  if (!hint) return -1;
  if (!PyBytes_Check(hint.get())) return 0;
  if (!memchr(PyBytes_AS_STRING(hint.get()), '[', static_cast<size_t>(PyBytes_GET_SIZE(hint.get())))) {
    return 0;
  }
  if (!symrec::gShared.scope.IsInstance(single->scope)) {
    RaiseNoneOrCannotConvert(single->scope, "ExprIn", "pysource.symrec.CScope");
    return -1;
  }
  Ref term(reinterpret_cast<PyObject*>(
      symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(single->scope), hint.get())));
  if (!term) return -1;
  Ref form(PyObject_CallMethod(typing, "GetSpecialFormCanonicalName", "OO", term.get(), ctx));
  if (!form) return -1;
  if (form.get() == Py_None) return 0;
  symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
  const int match = ops->vtab->NamesMatch(ops, form.get(), gClassVarName, &gIgnoringSuffixes);
  return match < 0 ? -1 : match;
}

// Whether the name's annotation is a subscripted class-variable hint: 1 or 0, -2 with
// an exception set.  The flag and byte tests come before anything is resolved.
int HasClassVarHint(Self* self, PyObject* compound_ibytes, PyObject* default_scope,
                    tIsDefinedLoopData* d, PyObject* ctx) {
  if (!d->hint_set_seen && !d->hint_set_seen_in_pyi) return 0;
  if (compound_ibytes == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -2;
  }
  if (!PyBytes_Check(compound_ibytes)) {
    extkit::RaiseCannotConvert(compound_ibytes, "bytes");
    return -2;
  }
  if (!memchr(PyBytes_AS_STRING(compound_ibytes), '[',
              static_cast<size_t>(PyBytes_GET_SIZE(compound_ibytes)))) {
    return 0;
  }
  if (!deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    RaiseNoneOrCannotConvert(self->_fEngine, "SingleResolvedIter",
                                         "pysource.deduceengine.CDeduceEngine");
    return -2;
  }
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  PyObject* typing = engine->_fTypingGenericSupport;
  if (typing == Py_None) {
    extkit::RaiseNoneAttribute("GetSpecialFormCanonicalName");
    return -2;
  }
  Ref keep_typing = Ref::borrow(typing);  // the engine may be cleared while hints resolve
  deduceengine::SingleResolvedIterArgs opt;
  opt.n = 2;
  opt.kind_filter = gTypeHintOnly;
  opt.ctx = ctx;
  const auto* methods = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
  Ref iter(methods->SingleResolvedIter(engine, compound_ibytes, default_scope, &opt));
  if (!iter) return -2;
  if (!deduceiterators::gShared.single_resolved_iter.IsInstance(iter.get())) {
    RaiseNoneOrCannotConvert(iter.get(), "GetNext",
                                         "pysource.deduceiterators.CSingleResolvedIter");
    return -2;
  }
  bool found = false;
  const int walked = deduceiterators::ForEachSingle(
      iter.get(), sharedlayouts::gBound.single_resolved.type,
      [&](PyObject* single) {
        const int r = SingleIsClassVarHint(keep_typing.get(), single, ctx);
        if (r < 0) return -1;
        found = r != 0;
        return 0;
      },
      &found);
  if (walked < 0) return -2;
  return found ? 1 : 0;
}

const CIsDefinedSupport_vtab kVtab = {
    ._GetInfoFilterIndex = GetInfoFilterIndex,
    ._GetInfoFilter = GetInfoFilter,
    ._BuildInfoFilter = BuildInfoFilter,
    ._IsDefinedInBytes = IsDefinedInBytes,
    ._IsDefinedFromCompleteLoopData = IsDefinedFromCompleteLoopData,
    .ProcessCurrentMatch = ProcessCurrentMatch,
    .HasClassVarHint = HasClassVarHint,
};

using Fields = extkit::GcFields<&Self::_fEngine, &Self::_fLocCache, &Self::_fInfoFilterList>;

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
  const extkit::TypeSlots slots = extkit::Collected<Fields>(
      {.tp_doc = "Whether a name is defined in a scope by its info bytes, and in which file.",
       .tp_getset = gGetSet,
       .tp_init = SupportInit::Init<"CIsDefinedSupport">,
       .tp_new = Fields::NewNoneWithTable<&kVtab>});
  if (extkit::PublishWithSlots(m, &gIsDefinedSupportType, slots, &kVtab) < 0) return -1;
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
  PyTypeObject& t = gIsDefinedSupportType;
  if (PyDict_SetItemString(t.tp_dict, "_kCompletionPrefixes", completion.get()) < 0) return -1;
  PyType_Modified(&t);
  Ref typing(PyImport_ImportModule("typing"));
  if (!typing) return -1;
  Py_XSETREF(gSymrecModule, PyImport_ImportModule(symrec::kModuleName));
  if (!gSymrecModule) return -1;
  Py_XSETREF(gLocationModule, PyImport_ImportModule("zirkbase.location"));
  if (!gLocationModule || gUrlLocations.Bind(gSymrecModule, gLocationModule, true) < 0) {
    return -1;
  }
  if (extkit::Import(symrec::kModuleName, symrec::kIsSemiPrivateName, gIsSemiPrivateName) < 0) {
    return -1;
  }
  if (!gTypeHintOnly) {
    gTypeHintOnly = sharedlayouts::KindFilter({*v.kTypeHintPrefix});
    if (!gTypeHintOnly) return -1;
  }
  if (!gClassVarName) {
    gClassVarName = PyUnicode_InternFromString("ClassVar");
    if (!gClassVarName) return -1;
  }
  gIgnoringSuffixes.n = 2;
  gIgnoringSuffixes.ignore_index = 1;
  gIgnoringSuffixes.ignore_subscripts = Py_True;
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gIsDefinedSupportType =
    extkit::StaticType("pysource.deducedefined.CIsDefinedSupport", sizeof(CIsDefinedSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducedefined

EXTKIT_MODULE(deducedefined, "pysource.deducedefined", deducedefined::Body)
