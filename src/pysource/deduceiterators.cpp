// pysource.deduceiterators: the iterators the inference walks stored facts with: the
// entries of compound info bytes (CInfoBytesIter), the resolved records they stand for,
// also over name-lookup results (CSingleResolvedIter), and the scope fact records seen
// from a scope in lookup order with class bases, instance scopes, star-import targets
// and implicit package imports (CScopeRecIter); the sentinels, the kind filters, the
// three bounded free lists and the published factories.
//
// The module registers early, publishes its table and creates its classes before it
// imports anything, so that deducectx and the other inference modules, which import
// it in turn, may load first or second.
#include "pysource/deduceiterators.h"

#include <array>
#include <utility>
#include <unordered_map>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/module.h"
#include "extkit/pairslots.h"
#include "extkit/profiling.h"
#include "extkit/sequence.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/urllocation.h"

namespace deduceiterators {

// Declared ahead of their definitions because the factories and CreateClasses take their
// addresses. They live outside the unnamed namespace, and the definitions that close the namespace
// give them name, size and flags; the slots are filled while the module loads.
extern PyTypeObject gInfoBytesIterType;
extern PyTypeObject gSingleResolvedIterType;
extern PyTypeObject gScopeRecIterType;

namespace {

using extkit::Ref;

// Module state: the published sentinel, and the C-level values only this module
// sees.
struct ModuleState {
  // Marks the end of a walk and is compared by identity, never by value. PublishExports first sets
  // it to None and exports the address of this field; RunBody then stores a fresh plain object
  // here, so a reader that goes through the address sees the replacement.
  PyObject* kExhaustedIterValue = nullptr;
  // What _Init leaves in _fCurrentTriple. It is a plain object and not a tuple, so the accessors
  // of the current entry treat "not started" and "exhausted" alike and answer None or 0.
  PyObject* _kNotStartedIterValue = nullptr;
  // Bounds each of the three free lists. It stays 0, which lets nothing be stored, until RunBody
  // sets it to 100: with 99 iterators stored one more is kept, with 100 the next released one is
  // simply dropped by its last holder.
  Py_ssize_t _kMaxUnusedIterListLength = 0;
  // The free lists own a reference to the iterators in them. Done appends and TakeOrMake pops from
  // the end, so an iterator in a list has been blanked and carries the released flag.
  PyObject* _gUnusedInfoBytesIterList = nullptr;
  PyObject* _gUnusedSingleResolvedIterList = nullptr;
  PyObject* _gUnusedScopeRecIterList = nullptr;
  // Lets class and function entries through. The class-mismatch check walks with it, and that walk
  // relies on an entry that is not a class being a function.
  PyObject* _kClassAndFunctionKindFilter = nullptr;
  // Lets from-import entries through, for the walk over the "*" entry of a module's record that
  // finds star-import targets.
  PyObject* _kFromImportOnly = nullptr;
};
// One instance for the whole process, not one per module object: running the module body again
// replaces the values in place, which is why they are stored there with Py_XSETREF.
ModuleState gState;

// The first table is needed by Single_new before its operations are defined, hence the
// declarations here and the initialisers after the functions they list.
extern const CSingleResolvedIter_vtab kSingleResolvedIterVtab;
extern const CScopeRecIter_vtab kScopeRecIterVtab;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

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
  // The allocation is zero-filled, so flags and positions begin at 0 and object fields begin null.
  // The loop below turns these nulls into None, and the rest of the code tests for None without
  // testing for null.
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<T*>(o);
  self->vtab = static_cast<decltype(self->vtab)>(vtab);
  // A plain assignment is enough here, since the old value is null and there is nothing to
  // release.
  for (auto field : All::kFields) self->*field = Py_NewRef(Py_None);
  return o;
}

// The collector's clear step. It leaves None in the fields instead of null, so an iterator that
// other code still reaches after its cycle was broken finds the same "nothing here" value that its
// methods already test for.
template <class Gc>
int ClearToNone(PyObject* self) {
  for (auto field : Gc::kFields) {
    extkit::SetField(reinterpret_cast<typename Gc::Object*>(self)->*field, Py_None);
  }
  return 0;
}

// Releases the full field list, including the byte strings that the collector's shorter list
// leaves out; clearing with the shorter list would leak them.
template <class All>
void DeallocAll(PyObject* self) {
  // Untracked before a field is released: releasing can run arbitrary code and start a collection,
  // which must not visit an object that is half taken apart.
  PyObject_GC_UnTrack(self);
  All::Clear(self);
  Py_TYPE(self)->tp_free(self);
}
using sharedlayouts::KindFilter;

// ---------------------------------------------------------------------------
// What the walks call in other modules, bound at load.

struct Calls {
  quickget::GetTokenEnd_fn* GetTokenEnd = nullptr;
  symrec::NonNestedFindBytes_fn* NonNestedFindBytes = nullptr;
  symrec::GetSpecializedClassName_fn* GetSpecializedClassName = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::FullyScopedName_fn* FullyScopedName = nullptr;
  textkit::IsSequenceOfStrings_fn* IsSequenceOfStrings = nullptr;
  PyObject* kMissingImportStar = nullptr;  // the context's reason, read at first use
  PyObject* str_kPackageDirScope = nullptr;
  PyObject* str_fUrl = nullptr;
  PyObject* str_init = nullptr;  // "__init__"
  PyObject* star = nullptr;      // "*"
  PyObject* dunder_all = nullptr;
  PyObject* dot_all = nullptr;          // ".__all__"
  PyObject* type_class_name = nullptr;  // "type|0|", the builtin class type's scope name
  // The names of the classes in "types" whose instances attribute lookups fall back on.
  PyObject* module_type = nullptr;
  PyObject* function_type = nullptr;
  PyObject* class_type = nullptr;
  // Also the source of kPackageDirScope, which is read from it each time a marker for an implicit
  // package is made. Holding the module and not the value means a changed attribute is seen at the
  // next use.
  PyObject* symrec_module = nullptr;    // its DecodeUrl is looked up at each use
  PyObject* location_module = nullptr;  // its CreateFromUrl likewise
  urllocation::CUrlLocations url_locations;
  PyObject* space = nullptr;  // b" ", what a condition prefix ends with
  PyObject* empty_str = nullptr;
  // The kind codes of the five entry prefixes and of a plain equivalent.
  char url_kind = 0, scope_kind = 0, cond_kind = 0, builtin_kind = 0, typing_kind = 0;
  // The kind reported for an entry whose first byte is not ':'. Such entries carry no kind byte of
  // their own, so the kind filter is asked about this one.
  char plain_kind = 0;
};
// Filled in two steps at load: ImportDependencies binds the C functions, BindCalls the constants
// and kind codes. The objects are owned for the life of the process; kMissingImportStar alone is
// filled later, by the first star import that needs it.
Calls gCalls;

// These read the binding at each call and do not cache the type, because the bindings are filled
// by ImportDependencies, after this module has published its own classes.
PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* EvaluatorType() { return deduceengine::gShared.evaluator.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* KindFilterType() { return sharedlayouts::gBound.kind_filter.type; }
PyTypeObject* PlaceMemoType() { return sharedlayouts::gBound.place_memo.type; }

// The engine held by an iterator, or null with AttributeError reading `what` of None.
deduceengine::CDeduceEngine* NeedEngine(PyObject* engine, const char* what) {
  // The result is borrowed and its class is not tested again: _Init already checked it when it
  // stored the engine, so None is the one other value possible here.
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute(what);
    return nullptr;
  }
  return reinterpret_cast<deduceengine::CDeduceEngine*>(engine);
}

// The engine's location cache, checked to be a CPlaceMemo.
placememo::CPlaceMemo* LocCacheOf(PyObject* engine) {
  // Borrowed from the engine. A caller that goes on to run code able to replace the engine's cache
  // takes its own reference first.
  deduceengine::CDeduceEngine* e = NeedEngine(engine, "_fLocCache");
  if (!e) return nullptr;
  if (!extkit::CheckInstanceArg(e->_fLocCache, PlaceMemoType(), "_fLocCache", false)) {
    return nullptr;
  }
  return reinterpret_cast<placememo::CPlaceMemo*>(e->_fLocCache);
}

// A new reference to the interned scope of (loc, name).
PyObject* ScopeOf(PyObject* loc, PyObject* name) {
  return Obj(symrec::gShared.Scope(loc, name, nullptr));
}

// For an iterator confined to stubs: the scope of the same name in the stub of the
// scope's module (the scope itself when it is in a stub), or None when there is none.
PyObject* StubScopeOf(PyObject* engine, PyObject* scope) {
  placememo::CPlaceMemo* cache = LocCacheOf(engine);
  if (!cache) return nullptr;
  // Held for the length of the call, so the cache outlives it even if the engine's field is given
  // another object meanwhile.
  Ref hold(Py_NewRef(Obj(cache)));
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  Ref stub(placememo::StubLocationFor(cache, s->loc));
  if (!stub) return nullptr;
  if (stub.get() == Py_None) return stub.release();
  // Hands back the very same scope object when the scope is already in a stub. Callers test the
  // result by identity to learn this and then reuse the record they hold, so building an equal
  // scope here would defeat them.
  if (stub.get() == s->loc) return Py_NewRef(scope);
  return Obj(symrec::gShared.NormalizedScope(stub.get(), s->name, nullptr));
}

// Whether a kind filter (None for none) lets `kind` through.
bool KindPasses(PyObject* filter, char kind) {
  // The cast needs no check: the filters that reach this point were tested to be a CKindFilter or
  // None when the iterator was initialised.
  return filter == Py_None ||
         symrec::CKindFilter_KindMatches(reinterpret_cast<symrec::CKindFilter*>(filter), kind);
}

// An operation or factory as published and as called within the module: its calls
// reported to profilers under its site's name, with its failure value when that is not
// the default of its result type.

// ---------------------------------------------------------------------------
// CInfoBytesIter

EXTKIT_PROFILE_SITE(IB_Init, "CInfoBytesIter._Init")
int IB_Init(CInfoBytesIter* self, PyObject* compound_ibytes, PyObject* default_scope,
            PyObject* engine, PyObject* ctx, PyObject* prefix_filter) {
  using extkit::SetField;
  // Each argument is checked just before it is stored, so a failure leaves the earlier fields
  // changed and the later ones as they were. The factory drops such an iterator. The checks let
  // None through for all five arguments, which Done depends on.
  if (!extkit::CheckExactArg(compound_ibytes, &PyBytes_Type, "compound_ibytes", true)) return -1;
  SetField(self->_fCompoundInfoBytes, compound_ibytes);
  if (!extkit::CheckInstanceArg(default_scope, ScopeType(), "default_scope", true)) return -1;
  SetField(self->_fDefaultScope, default_scope);
  if (!extkit::CheckInstanceArg(engine, EngineType(), "engine", true)) return -1;
  SetField(self->_fEngine, engine);
  if (!extkit::CheckInstanceArg(prefix_filter, KindFilterType(), "prefix_filter", true)) {
    return -1;
  }
  SetField(self->_fPrefixFilter, prefix_filter);
  if (!extkit::CheckInstanceArg(ctx, CtxType(), "ctx", true)) return -1;
  SetField(self->_fCtx, ctx);
  // Offset of the entry to be read next. Starting at 0 satisfies the rule that an entry begins at
  // the first byte or right after a ';'.
  self->_fNextPosition = 0;
  SetField(self->_fCurrentTriple, gState._kNotStartedIterValue);
  return 0;
}

// Blanks the iterator and offers it to the free list. A second call returns at once, so the same
// object cannot be put in the list twice. The caller must not use it afterwards, since the next
// factory call may hand it to someone else.
EXTKIT_PROFILE_SITE(IB_Done, "CInfoBytesIter.Done")
int IB_Done(CInfoBytesIter* self) {
  if (self->_fReleased) return 0;
  // Initialising with None throughout drops the bytes, scope, engine, context and filter, so an
  // iterator waiting in the free list keeps none of them alive.
  if (self->vtab->_Init(self, Py_None, Py_None, Py_None, Py_None, Py_None) < 0) return -1;
  self->_fReleased = 1;
  // The append adds the list's own reference. When the list is full nothing is stored, and the
  // iterator dies with the caller's last reference.
  if (PyList_GET_SIZE(gState._gUnusedInfoBytesIterList) < gState._kMaxUnusedIterListLength) {
    return PyList_Append(gState._gUnusedInfoBytesIterList, Obj(self));
  }
  return 0;
}

// The current triple's item `i`, borrowed; null while the triple is a sentinel.
PyObject* CurrentItem(CInfoBytesIter* self, Py_ssize_t i) {
  // Both sentinels are plain objects, so the tuple test covers "not started" and "exhausted"
  // together. The borrowed item stays valid until the next advance replaces the triple.
  PyObject* t = self->_fCurrentTriple;
  if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 3) return nullptr;
  return PyTuple_GET_ITEM(t, i);
}

// None has two meanings here: there is no current entry, or the entry has neither a default scope
// nor a prefix that gives a location.
EXTKIT_PROFILE_SITE(IB_GetCurrentLocation, "CInfoBytesIter.GetCurrentLocation")
PyObject* IB_GetCurrentLocation(CInfoBytesIter* self) {
  PyObject* loc = CurrentItem(self, 0);
  return Py_NewRef(loc ? loc : Py_None);
}

// The scope is built from the current triple at each call, so it reflects the entry's URL, scope
// and module prefixes and not just the default scope. Location and name come from one triple:
// either both are null or neither is.
EXTKIT_PROFILE_SITE(IB_GetCurrentScope, "CInfoBytesIter.GetCurrentScope")
PyObject* IB_GetCurrentScope(CInfoBytesIter* self) {
  PyObject* loc = CurrentItem(self, 0);
  PyObject* name = CurrentItem(self, 1);
  // An entry without a default scope and without prefixes has no scope name to intern.
  if (!loc || name == Py_None) Py_RETURN_NONE;
  return ScopeOf(loc, name);
}

// The body starts after the entry's prefixes. To read the location, scope or condition those
// prefixes stood for, use the other accessors; the bytes returned here no longer hold them.
EXTKIT_PROFILE_SITE(IB_GetCurrentInfoBytes, "CInfoBytesIter.GetCurrentInfoBytes")
PyObject* IB_GetCurrentInfoBytes(CInfoBytesIter* self) {
  PyObject* body = CurrentItem(self, 2);
  return Py_NewRef(body ? body : Py_None);
}

// Returns 0 when there is no current entry. The table marks this slot as one that cannot fail, so
// callers do not look for an exception after it. Reading the body through a bare pointer is sound
// for an empty body too, as bytes objects end in a NUL.
EXTKIT_PROFILE_SITE(IB_GetCurrentKind, "CInfoBytesIter.GetCurrentKind")
char IB_GetCurrentKind(CInfoBytesIter* self) {
  PyObject* body = CurrentItem(self, 2);
  if (!body || !PyBytes_Check(body)) return 0;
  return symrec::GetInfoBytesKind(PyBytes_AS_STRING(body));
}

// Finds where the string literal opening at first_quote_pos ends, so that the body scan does not
// take a ';' inside quotes for the end of the entry. Failure is -2, since real results are offsets
// from 0 up.
EXTKIT_PROFILE_SITE(IB_FindStringLiteralEnd, "CInfoBytesIter._FindStringLiteralEnd")
Py_ssize_t IB_FindStringLiteralEnd(CInfoBytesIter* self, Py_ssize_t first_quote_pos) {
  PyObject* bytes = self->_fCompoundInfoBytes;
  if (!PyBytes_Check(bytes)) {
    extkit::RaiseExpected("bytes", bytes);
    return -2;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  if (first_quote_pos >= 0 && first_quote_pos < n) {
    // Tries the quick scan first; a positive result is taken as the answer and the token search is
    // not called at all.
    const Py_ssize_t simple = SimpleLiteralEnd(PyBytes_AS_STRING(bytes), n, first_quote_pos);
    if (simple > 0) return simple;
  }
  // The general search, for the literals the quick scan gives no answer for. A negative result
  // without an exception means no end was found, and the literal is then taken to run to the end
  // of the bytes.
  Py_ssize_t end = gCalls.GetTokenEnd(bytes, first_quote_pos, 0);
  if (end < 0) {
    if (PyErr_Occurred()) return -2;
    end = n;
  }
  // The scan must move on and stay within the bytes, whatever the token search gives.
  if (end <= first_quote_pos) end = first_quote_pos + 1;
  // With 8 bytes and a quote at 7, a search result of 7 is first raised to 8 and then returned as
  // 8, the end of the bytes. Without the two limits the scan could stand still at the quote or
  // read past the buffer.
  return end > n ? n : end;
}

// Turns the encoded URL between two offsets of the compound bytes into a location. The offsets are
// relative to the whole byte string, not to the entry.
EXTKIT_PROFILE_SITE(IB_GetLocFromBytes, "CInfoBytesIter._GetLocFromBytes")
PyObject* IB_GetLocFromBytes(CInfoBytesIter* self, Py_ssize_t start, Py_ssize_t end) {
  PyObject* bytes = self->_fCompoundInfoBytes;
  if (!PyBytes_Check(bytes)) {
    extkit::RaiseExpected("bytes", bytes);
    return nullptr;
  }
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  // An empty range, start equal to end, passes this test. The range is tested here because the
  // operation is also a table slot, and a caller through the table may bring offsets that
  // ReadPrefixes did not work out.
  if (start < 0 || end > n || start > end) {
    PyErr_Format(PyExc_ValueError, "URL range %zd to %zd outside the bytes (%zd)", start, end, n);
    return nullptr;
  }
  return gCalls.url_locations.Get(PyBytes_AS_STRING(bytes) + start, end - start);
}

// The offsets the prefixes of one entry leave, -1 where absent.
struct EntryPrefixes {
  // The start and end pairs are half-open ranges within the compound bytes. A prefix that occurs
  // twice in an entry overwrites its earlier range, so the last one counts.
  Py_ssize_t url_start = -1, url_end = -1;
  Py_ssize_t scope_start = -1, scope_end = -1;
  Py_ssize_t cond_start = -1, cond_end = -1;
  // Offsets of the ':' of a builtin or typing marker. They have no payload; the offsets serve to
  // tell which marker came last and which URL or scope prefixes follow it.
  Py_ssize_t builtin_at = -1, typing_at = -1;
};

// The offset of the space that ends a condition starting at `start`: the first one
// outside brackets and string literals; -1 when there is none, -2 with an exception
// set.  The search reads text up to a NUL byte only, so bytes holding one are searched
// in a copy of the part from `start` up to the next NUL (no stored condition holds one).
Py_ssize_t FindConditionEnd(PyObject* bytes, Py_ssize_t start) {
  // Used for conditions and for scope names with subscripts, both of which can hold spaces that do
  // not end them.
  const char* buf = PyBytes_AS_STRING(bytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  Ref searched = Ref::borrow(bytes);
  Py_ssize_t offset = 0;
  if (start < n && memchr(buf, 0, static_cast<size_t>(n))) {
    const void* nul = memchr(buf + start, 0, static_cast<size_t>(n - start));
    const Py_ssize_t end = nul ? static_cast<const char*>(nul) - buf : n;
    searched.reset(PyBytes_FromStringAndSize(buf + start, end - start));
    if (!searched) return -2;
    // From here on positions in the copy differ from those in the bytes by the start. With start
    // 10 the copy is searched from 0, and a space found at 4 is reported as 14.
    offset = start;
  }
  symrec::NonNestedFindBytesArgs args;
  args.n = 1;
  args.start = start - offset;
  const Py_ssize_t space = gCalls.NonNestedFindBytes(searched.get(), gCalls.space, &args);
  // -2 is a failure by itself; another negative result is one only with an exception set, and
  // otherwise means that no space was found.
  if (space == -2 || (space < 0 && PyErr_Occurred())) return -2;
  return space < 0 ? -1 : space + offset;
}

// Reads the prefixes of the entry at _fNextPosition, leaving the position after the
// last one read whole.  1 with `*kind` the body's kind, 0 when the entry is skipped,
// -1 with an exception set.
int ReadPrefixes(CInfoBytesIter* self, PyObject* bytes, EntryPrefixes* e, char* kind) {
  const char* buf = PyBytes_AS_STRING(bytes);
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  // The position is known to be inside the bytes, because ProcessEntryStart tests it first. That
  // makes the first kind lookup below valid.
  Py_ssize_t p = self->_fNextPosition;
  auto kind_at = [&](Py_ssize_t at) -> char {
    if (buf[at] != ':') return gCalls.plain_kind;
    return at + 1 < n ? buf[at + 1] : 0;
  };
  const Calls& c = gCalls;
  char k = kind_at(p);
  // Prefixes are read until a kind that is none of the five turns up, in whatever order they
  // stand. A URL prefix at 0 with a three-byte payload has ':' at 0, its kind at 1, the payload at
  // 2 to 4 and the space at 5, so the next prefix or the body is looked for at 6.
  for (;;) {
    Py_ssize_t next;
    if (k == c.url_kind || k == c.scope_kind) {
      const Py_ssize_t start = p + 2;
      // Here the bytes end right after the prefix's kind byte. This is reported as an error,
      // unlike a payload without its closing space, which merely makes the entry skipped.
      if (start >= n) {
        PyErr_SetString(PyExc_ValueError, "Invalid start");
        return -1;
      }
      // No encoded URL or scope name holds a ";": a payload without its space ends
      // within its own entry.
      const void* semi = memchr(buf + start, ';', static_cast<size_t>(n - start));
      const Py_ssize_t limit = semi ? static_cast<const char*>(semi) - buf : n;
      const void* sp = memchr(buf + start, ' ', static_cast<size_t>(limit - start));
      // Returning 0 leaves _fNextPosition at this prefix. The caller still scans from there to the
      // end of the entry, so the walk moves on to the next entry and does not stop here.
      if (!sp) return 0;
      Py_ssize_t space = static_cast<const char*>(sp) - buf;
      // A specialised scope name may hold prefixed hint text, spaces included, in its
      // subscripts: its payload ends at the first space outside brackets.
      if (k == c.scope_kind && memchr(buf + start, '[', static_cast<size_t>(space - start))) {
        space = FindConditionEnd(bytes, start);
        if (space == -2) return -1;
        // A closing space found beyond the entry's first ';' belongs to a later entry, so the name
        // is treated as unterminated and the entry is skipped.
        if (space < 0 || space >= limit) return 0;
      }
      if (k == c.url_kind) {
        e->url_start = start;
        e->url_end = space;
      } else {
        e->scope_start = start;
        e->scope_end = space;
      }
      next = space + 1;
    } else if (k == c.cond_kind) {
      // Starts after the ':' and the kind byte. As the condition's end is found outside brackets
      // and quotes, its text may itself hold spaces and string literals.
      const Py_ssize_t space = FindConditionEnd(bytes, p + 2);
      if (space < 0) return space == -2 ? -1 : 0;
      e->cond_start = p + 2;
      e->cond_end = space;
      next = space + 1;
    } else if (k == c.builtin_kind) {
      e->builtin_at = p;
      // This marker has no payload and no closing space; the next prefix or the body follows at a
      // fixed distance from its ':'.
      next = p + *sharedlayouts::gSymrec.kPrefixLen;
    } else if (k == c.typing_kind) {
      e->typing_at = p;
      next = p + *sharedlayouts::gSymrec.kPrefixLen;
    } else {
      break;
    }
    // A prefix with nothing after it has no body to belong to, so the entry is skipped. The
    // position is not moved onto the end of the bytes, where the kind lookup below would read past
    // them.
    if (next < 0 || next >= n) return 0;
    // Stored after each whole prefix and not just once at the end, so that after an early return
    // the position still stands at a prefix or body of this same entry.
    self->_fNextPosition = next;
    p = next;
    k = kind_at(p);
  }
  *kind = k;
  return 1;
}

// The entry's location and scope name from the default scope, the markers and the
// URL and scope prefixes (new references).  0, or -1 with an exception set.
int EntryLocation(CInfoBytesIter* self, PyObject* bytes, const EntryPrefixes& e, Ref* loc,
                  Ref* name) {
  // The starting point that the markers and prefixes then override. Without a default scope both
  // parts start as None, and both stay None for an entry that has no prefixes.
  if (self->_fDefaultScope != Py_None) {
    auto* scope = reinterpret_cast<symrec::CScope*>(self->_fDefaultScope);
    *loc = Ref::borrow(scope->loc);
    *name = Ref::borrow(scope->name);
  } else {
    *loc = Ref::borrow(Py_None);
    *name = Ref::borrow(Py_None);
  }
  Py_ssize_t m = -1;
  if (e.builtin_at >= 0 || e.typing_at >= 0) {
    placememo::CPlaceMemo* cache = LocCacheOf(self->_fEngine);
    if (!cache) return -1;
    // An absent marker is -1, so the larger offset is the later marker: with the builtin marker at
    // 0 and no typing marker, 0 > -1 picks the builtin module. With both present the one standing
    // last decides, and its offset becomes the threshold for the prefixes below.
    if (e.builtin_at > e.typing_at) {
      loc->reset(placememo::GetBuiltinLoc(cache));
      m = e.builtin_at;
    } else {
      loc->reset(placememo::MethodsOf(cache)->GetTypingLoc(cache));
      m = e.typing_at;
    }
    if (!*loc) return -1;
    *name = Ref::borrow(gCalls.empty_str);
  }
  // A URL before the last marker is overridden by it. With the marker at 10 a URL payload at 2 is
  // ignored and one at 14 is used; with no marker the threshold is -1 and an offset from 0 up
  // passes. An empty URL payload is ignored as well, keeping the location found so far.
  if (e.url_start >= 0 && e.url_start < e.url_end && e.url_start > m) {
    loc->reset(self->vtab->_GetLocFromBytes(self, e.url_start, e.url_end));
    if (!*loc) return -1;
  }
  // Unlike an empty URL, an empty scope payload does count: it sets the name to the empty string
  // instead of leaving the default scope's name in place.
  if (e.scope_start >= 0 && e.scope_start <= e.scope_end && e.scope_start > m) {
    if (e.scope_start == e.scope_end) {
      *name = Ref::borrow(gCalls.empty_str);
    } else {
      textkit::AsStrArgs range;
      range.n = 2;
      range.start = e.scope_start;
      range.end = e.scope_end;
      name->reset(textkit::gShared.AsStr(bytes, &range));
      if (!*name) return -1;
    }
  }
  return 0;
}

// Whether the entry's condition holds: 1 or 0, -1 with an exception set.
int ConditionHolds(CInfoBytesIter* self, PyObject* bytes, const EntryPrefixes& e, PyObject* loc,
                   PyObject* name) {
  // An entry without a condition, or with an empty one, is accepted without touching the engine,
  // so the evaluator is needed only by entries that carry a condition.
  if (e.cond_start < 0 || e.cond_start >= e.cond_end) return 1;
  Ref cond(PyBytes_FromStringAndSize(PyBytes_AS_STRING(bytes) + e.cond_start,
                                     e.cond_end - e.cond_start));
  if (!cond) return -1;
  deduceengine::CDeduceEngine* engine = NeedEngine(self->_fEngine, "_fSimpleConditionEvaluator");
  if (!engine) return -1;
  PyObject* ev = engine->_fSimpleConditionEvaluator;
  if (ev == Py_None) {
    extkit::RaiseNoneAttribute("EvaluateSimpleCondition");
    return -1;
  }
  if (!extkit::CheckInstanceArg(ev, EvaluatorType(), "_fSimpleConditionEvaluator", false)) {
    return -1;
  }
  // The condition is judged in the scope the entry itself names, which is why the location and
  // name have to be worked out before this call.
  Ref scope(ScopeOf(loc, name));
  if (!scope) return -1;
  auto* evaluator = reinterpret_cast<deduceengine::CSimpleConditionEvaluator*>(ev);
  // Held while it evaluates, in case the engine's evaluator field changes during the call.
  Ref hold(Py_NewRef(ev));
  const auto* methods =
      reinterpret_cast<const deduceengine::CSimpleConditionEvaluator_vtab*>(evaluator->base.vtab);
  const int r = methods->EvaluateSimpleCondition(evaluator, scope.get(), cond.get(), self->_fCtx);
  // Separates failure from an answer; after this line, a result other than 0 counts as the
  // condition holding.
  if (r == -2 || (r < 0 && PyErr_Occurred())) return -1;
  return r != 0;
}

// Prefixes, kind filter, location and condition of the entry at _fNextPosition: 1
// with the entry's location and scope name, 0 when the entry is skipped, -1 with an
// exception set.
int ProcessEntryStart(CInfoBytesIter* self, Ref* loc, Ref* name) {
  // Holds the bytes for the whole step, because building a location or judging a condition can run
  // Python code that gives the iterator other bytes.
  Ref bytes = Ref::borrow(self->_fCompoundInfoBytes);
  if (!PyBytes_Check(bytes.get())) {
    extkit::RaiseExpected("bytes", bytes.get());
    return -1;
  }
  {
    const Py_ssize_t p = self->_fNextPosition;
    if (p < 0 || p >= PyBytes_GET_SIZE(bytes.get())) return 0;
    // With debug checks on, a position in the middle of an entry is caught here. Calling this step
    // again for an entry whose prefixes were already read breaks the rule, since the position then
    // stands after a space and not a ';'.
    if (!extkit::DebugCheck(p == 0 || PyBytes_AS_STRING(bytes.get())[p - 1] == ';')) return -1;
  }
  EntryPrefixes e;
  char kind = 0;
  int r = ReadPrefixes(self, bytes.get(), &e, &kind);
  // Skipped and failed entries both leave here, with 0 and -1. In either case the position may
  // already have moved past some of the prefixes.
  if (r <= 0) return r;
  // The filter runs first, so that a rejected entry costs no location or condition.
  if (!KindPasses(self->_fPrefixFilter, kind)) return 0;
  if (EntryLocation(self, bytes.get(), e, loc, name) < 0) return -1;
  return ConditionHolds(self, bytes.get(), e, loc->get(), name->get());
}

// The table's form of the step: a (location, name) pair for an accepted entry, None for a skipped
// one. It leaves the position at the body and does not scan to the next entry. AdvanceToNext calls
// ProcessEntryStart directly, so its loop builds no pair.
EXTKIT_PROFILE_SITE(IB_ProcessSingleInfoBytesStart, "CInfoBytesIter._ProcessSingleInfoBytesStart")
PyObject* IB_ProcessSingleInfoBytesStart(CInfoBytesIter* self) {
  Ref loc, name;
  const int r = ProcessEntryStart(self, &loc, &name);
  if (r < 0) return nullptr;
  if (r == 0) Py_RETURN_NONE;
  return PyTuple_Pack(2, loc.get(), name.get());
}

// Moves to the next accepted entry: 1 when there is one, 0 at the end, -2 on failure. For b"ab;cd"
// without a filter the first call takes bytes 0 to 2 and leaves the position at 3, the second
// takes 3 to 5, and the third finds the position at the end and stores the sentinel.
EXTKIT_PROFILE_SITE(IB_AdvanceToNext, "CInfoBytesIter.AdvanceToNext")
int IB_AdvanceToNext(CInfoBytesIter* self) {
  // No bytes means no entries, the state an iterator is in after Done or when it was made without
  // bytes.
  if (self->_fCompoundInfoBytes == Py_None) {
    extkit::SetField(self->_fCurrentTriple, gState.kExhaustedIterValue);
    return 0;
  }
  // Shared by the body scans of this call, so its value passes from a skipped entry to the one
  // after it; a new call starts from 0 again.
  Py_ssize_t depth = 0;
  for (;;) {
    // Held: Python code run by the prefixes may re-initialise the iterator.
    Ref bytes = Ref::borrow(self->_fCompoundInfoBytes);
    if (!PyBytes_Check(bytes.get())) {
      extkit::SetField(self->_fCurrentTriple, gState.kExhaustedIterValue);
      return 0;
    }
    const char* buf = PyBytes_AS_STRING(bytes.get());
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get());
    if (self->_fNextPosition >= n) {
      extkit::SetField(self->_fCurrentTriple, gState.kExhaustedIterValue);
      return 0;
    }
    Ref loc, name;
    // Whether or not the entry is accepted, its body is scanned below, because only that scan
    // finds where the next entry begins.
    const int accepted = ProcessEntryStart(self, &loc, &name);
    if (accepted < 0) return -2;
    // The prefix step can run Python code that restarts this iterator on other bytes. The buffer
    // and length here belong to the held bytes, so the position is brought into their range before
    // it is used as an offset.
    Py_ssize_t pos = self->_fNextPosition;
    if (pos < 0) pos = 0;
    if (pos > n) pos = n;
    const Py_ssize_t body_start = pos;
    Py_ssize_t entry_end = -1;
    // The callback is run at an opening quote. It goes through the table to find the literal's
    // end, and a negative result from the scan is passed on as failure.
    pos = ScanEntryBody(buf, n, pos, &depth, &entry_end, [self](Py_ssize_t quote) {
      self->_fNextPosition = quote + 1;
      return self->vtab->_FindStringLiteralEnd(self, quote);
    });
    if (pos < 0) return -2;
    self->_fNextPosition = pos;
    if (!accepted) continue;
    // The entry's end stays -1 when the scan reached the end of the bytes, so the last entry needs
    // no ';' after it.
    const Py_ssize_t body_end = entry_end < 0 ? n : entry_end;
    PyObject* body = PyBytes_FromStringAndSize(buf + body_start, body_end - body_start);
    if (!body) return -2;
    PyObject* triple = PyTuple_New(3);
    if (!triple) {
      Py_DECREF(body);
      return -2;
    }
    // The tuple takes over the references, hence the releases; after these three lines there is
    // nothing left to free on this path.
    PyTuple_SET_ITEM(triple, 0, loc.release());
    PyTuple_SET_ITEM(triple, 1, name.release());
    PyTuple_SET_ITEM(triple, 2, body);
    // The current triple is replaced only once the new one is complete, so a failure above leaves
    // the previous entry readable.
    Py_SETREF(self->_fCurrentTriple, triple);
    return 1;
  }
}

// Returns the triple (location, scope name, body), or the exhausted sentinel at the end. The
// failure test is against -2, because 0 is the ordinary end of the walk.
EXTKIT_PROFILE_SITE(IB_GetNext, "CInfoBytesIter.GetNext")
PyObject* IB_GetNext(CInfoBytesIter* self) {
  if (self->vtab->AdvanceToNext(self) == -2) return nullptr;
  return Py_NewRef(self->_fCurrentTriple);
}

// The entries are matched to the table's members by position. Two name their own failure value:
// the advance step because 0 and 1 are answers, and the literal search because its results are
// offsets. GetCurrentKind is wrapped as unable to fail.
const CInfoBytesIter_vtab kInfoBytesIterVtab = {
    extkit::Profiled<IB_DoneSite, IB_Done>,
    extkit::Profiled<IB_InitSite, IB_Init>,
    extkit::Profiled<IB_GetNextSite, IB_GetNext>,
    extkit::Profiled<IB_GetCurrentLocationSite, IB_GetCurrentLocation>,
    extkit::Profiled<IB_GetCurrentScopeSite, IB_GetCurrentScope>,
    extkit::Profiled<IB_GetCurrentInfoBytesSite, IB_GetCurrentInfoBytes>,
    extkit::Profiled<IB_GetCurrentKindSite, IB_GetCurrentKind, extkit::CannotFail{}>,
    extkit::Profiled<IB_AdvanceToNextSite, IB_AdvanceToNext, -2>,
    extkit::Profiled<IB_ProcessSingleInfoBytesStartSite, IB_ProcessSingleInfoBytesStart>,
    extkit::Profiled<IB_GetLocFromBytesSite, IB_GetLocFromBytes>,
    extkit::Profiled<IB_FindStringLiteralEndSite, IB_FindStringLiteralEnd, Py_ssize_t{-2}>,
};




// Ignores its arguments: it just makes an instance full of None, and __init__ reads the arguments.
// An instance whose __init__ was not run therefore behaves as an iterator over no bytes.
PyObject* InfoBytes_new(PyTypeObject* type, PyObject*, PyObject*) {
  return NewWithNone<CInfoBytesIter, InfoBytesAll>(type, &kInfoBytesIterVtab);
}

PyObject* Single_new(PyTypeObject* type, PyObject*, PyObject*) {
  return NewWithNone<CSingleResolvedIter, SingleAll>(type, &kSingleResolvedIterVtab);
}

// Made only by the factory: any positional arguments, no keywords.
PyObject* ScopeRec_new(PyTypeObject*, extkit::Items) {
  // Scope-record iterators have no constructor. Their factory sets the table, the None fields and
  // the walk state in one go.
  PyErr_SetString(PyExc_NotImplementedError, "Use _ScopeRecIter() function");
  return nullptr;
}
using ScopeRecNew = extkit::Method<ScopeRec_new, "__new__", extkit::AsObject<>,
                                   extkit::NoKeywords, extkit::Rest<"args">>;

// ---------------------------------------------------------------------------
// The info-bytes factory and the constructor.

// The most recently released iterator of a free list, else a new one (every object
// field None), marked as handed out: a new reference or null.
template <class T, class All>
PyObject* TakeOrMake(PyObject* free_list, PyTypeObject* type, const void* vtab) {
  // A null result without an exception means that the list is empty, and that is the one case in
  // which a new iterator is made.
  PyObject* it = extkit::PopLast(free_list);
  if (!it) {
    if (PyErr_Occurred()) return nullptr;
    it = NewWithNone<T, All>(type, vtab);
    if (!it) return nullptr;
  }
  // Without this reset a recycled iterator would still look released: its next Done would return
  // at once, and it would keep its engine and context and not go back to the free list.
  reinterpret_cast<T*>(it)->_fReleased = 0;
  return it;
}

// An omitted filter and a null one both become None, the value that lets every kind through.
PyObject* PrefixFilterOf(const PrefixFilterArgs* opt) {
  return extkit::OptGiven(opt, 0) && opt->prefix_filter ? opt->prefix_filter : Py_None;
}

// The factory other modules and the two iterators below use. If initialisation fails the
// half-filled iterator is freed with its local reference and does not return to the free list.
EXTKIT_PROFILE_SITE(InfoBytesIterBody, "InfoBytesIter")
PyObject* InfoBytesIterBody(PyObject* compound_ibytes, symrec::CScope* default_scope,
                            PyObject* engine, PyObject* ctx, const PrefixFilterArgs* opt) {
  if (!extkit::DebugCheck(PyBytes_Check(compound_ibytes))) return nullptr;
  PyObject* scope = default_scope ? Obj(default_scope) : Py_None;
  Ref it(TakeOrMake<CInfoBytesIter, InfoBytesAll>(gState._gUnusedInfoBytesIterList,
                                                   &gInfoBytesIterType, &kInfoBytesIterVtab));
  if (!it) return nullptr;
  auto* self = reinterpret_cast<CInfoBytesIter*>(it.get());
  // Goes through the table, so the initialisation is reported to profilers like any other call of
  // it.
  if (self->vtab->_Init(self, compound_ibytes, scope, engine, ctx, PrefixFilterOf(opt)) < 0) {
    return nullptr;
  }
  return it.release();
}
// The form to call inside the module as well as the one published: the bare body would run unseen
// by profilers.
constexpr InfoBytesIter_fn* InfoBytesIterImpl = extkit::Profiled<InfoBytesIterBodySite, InfoBytesIterBody>;

// The factories take a null scope where Python and the iterator fields use None; this converts
// back when one iterator makes another.
symrec::CScope* ScopeArg(PyObject* o) {
  return o == Py_None ? nullptr : reinterpret_cast<symrec::CScope*>(o);
}

// The Python forms of the two info-bytes-like factories: four required arguments and
// the optional prefix filter, the scope checked to be a CScope or None.
using ScopeOrNone = extkit::InstanceOrNull<symrec::CScope, ScopeType>;
using PrefixFilter =
    extkit::Record<PrefixFilterArgs,
                   extkit::Field<"prefix_filter", &PrefixFilterArgs::prefix_filter>>;
template <auto Impl, extkit::FixedName Name>
using IterFactory = extkit::Function<Impl, Name, extkit::AsObject<>, extkit::Arg<"compound_ibytes">,
                                     extkit::Arg<"default_scope", ScopeOrNone>, extkit::Arg<"engine">,
                                     extkit::Arg<"ctx">, PrefixFilter>;

// The constructors: the prefix filter None when not given.
template <class T>
int IterInit(T* it, PyObject* compound_ibytes, PyObject* default_scope, PyObject* engine,
             PyObject* ctx, PyObject* prefix_filter) {
  // __init__ can be run on an instance that was released before. Clearing the flag makes a later
  // Done take effect on it again.
  it->_fReleased = 0;
  if constexpr (std::is_same_v<T, CInfoBytesIter>) {
    return it->vtab->_Init(it, compound_ibytes, default_scope, engine, ctx, prefix_filter);
  } else {
    // The null options leave the transform of the records switched on.
    return it->vtab->_Init(it, compound_ibytes, default_scope, engine, ctx, prefix_filter, nullptr);
  }
}
template <class T, extkit::FixedName ClassName>
constexpr initproc kIterInit =
    extkit::Method<IterInit<T>, "__init__", extkit::AsNone, extkit::Arg<"compound_ibytes">,
                   extkit::Arg<"default_scope", extkit::InstanceOf<ScopeType, true>>,
                   extkit::Arg<"engine">, extkit::Arg<"ctx">,
                   extkit::Opt<"prefix_filter", extkit::Object, extkit::kNone>>::template Init<ClassName>;

// ---------------------------------------------------------------------------
// CSingleResolvedIter

PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* FullyScopedType() { return sharedlayouts::gBound.fully_scoped_name.type; }
PyTypeObject* DetailsType() { return deduceddetails::gShared.details.type; }
PyTypeObject* DetailsStoreType() { return deduceddetails::gShared.store.type; }
PyTypeObject* TypingSupportType() { return deducetyping::gShared.typing_support.type; }

CInfoBytesIter* AsInfoBytesIter(PyObject* o) { return reinterpret_cast<CInfoBytesIter*>(o); }

// The kind of a record: AttributeError for None, TypeError for another class.
bool KindOfSingle(PyObject* single, char* kind) {
  // Sets the kind only when it returns true; the other outcomes have an exception set and leave
  // the caller's variable untouched.
  if (single == Py_None) {
    extkit::RaiseNoneAttribute("kind");
    return false;
  }
  if (!extkit::CheckInstanceArg(single, SingleType(), "single", false)) return false;
  *kind = reinterpret_cast<symrec::CSingleResolvedInfo*>(single)->kind;
  return true;
}

// A member of the engine that must be of `type`: AttributeError reading `op` of None.
PyObject* EngineMember(PyObject* engine, PyObject* deduceengine::CDeduceEngine::* member,
                       const char* member_name, PyTypeObject* type, const char* op) {
  // Two different names are reported: without an engine the error names the member, as for
  // _fDetailsStore, and with the member None it names the operation about to be called, as for
  // GetDetails. The result is borrowed, so callers hold it over their call.
  deduceengine::CDeduceEngine* e = NeedEngine(engine, member_name);
  if (!e) return nullptr;
  PyObject* value = e->*member;
  if (value == Py_None) {
    extkit::RaiseNoneAttribute(op);
    return nullptr;
  }
  if (!extkit::CheckInstanceArg(value, type, member_name, false)) return nullptr;
  return value;
}

// Resets the object fields and switches transforms back on, the default a fresh iterator has. It
// drops the inner iterator without recycling it and does not touch the released flag; Done takes
// care of both.
EXTKIT_PROFILE_SITE(SR_Clear, "CSingleResolvedIter._Clear")
int SR_Clear(CSingleResolvedIter* self) {
  ClearToNone<SingleAll>(Obj(self));
  self->_fTransformSingles = 1;
  return 0;
}

// Recycles the inner iterator, blanks this one and offers it to the free list. If a step fails the
// released flag is still clear, so Done can be called again.
EXTKIT_PROFILE_SITE(SR_Done, "CSingleResolvedIter.Done")
int SR_Done(CSingleResolvedIter* self) {
  if (self->_fReleased) return 0;
  if (self->_fInfoBytesIter != Py_None) {
    // The inner iterator has to be released before _Clear, which would merely drop the reference
    // and lose it for its own free list.
    Ref inner = Ref::borrow(self->_fInfoBytesIter);
    if (AsInfoBytesIter(inner.get())->vtab->Done(AsInfoBytesIter(inner.get())) < 0) return -1;
  }
  if (self->vtab->_Clear(self) < 0) return -1;
  self->_fReleased = 1;
  if (PyList_GET_SIZE(gState._gUnusedSingleResolvedIterList) < gState._kMaxUnusedIterListLength) {
    return PyList_Append(gState._gUnusedSingleResolvedIterList, Obj(self));
  }
  return 0;
}

// The start of both initialisations: engine, context and filter, each checked as it is
// stored, then no pending singles, the transform flag (on unless given) and no class for
// the mismatch transform.
int StartInit(CSingleResolvedIter* self, PyObject* engine, PyObject* ctx,
              PyObject* prefix_filter, const TransformSinglesArgs* opt) {
  using extkit::CheckInstanceArg;
  // Shared by the start over info bytes and the start over lookup results. Neither the inner
  // iterator nor the lookup results are touched here; each initialisation sets its own.
  if (!CheckInstanceArg(engine, EngineType(), "engine", true)) return -1;
  extkit::SetField(self->_fEngine, engine);
  if (!CheckInstanceArg(ctx, CtxType(), "ctx", true)) return -1;
  extkit::SetField(self->_fCtx, ctx);
  if (!CheckInstanceArg(prefix_filter, KindFilterType(), "prefix_filter", true)) return -1;
  extkit::SetField(self->_fPrefixFilter, prefix_filter);
  extkit::SetField(self->_fPendingSingleList, Py_None);
  // Any non-zero option becomes 1. With 0 the records are handed out as the engine makes them,
  // without the class-mismatch and specialisation steps.
  self->_fTransformSingles = extkit::OptGiven(opt, 0) ? opt->transform_singles != 0 : 1;
  extkit::SetField(self->_fPyiClassForMismatchTransform, Py_None);
  return 0;
}

// Starts a walk over one run of compound info bytes. The filter is passed down to the inner
// iterator, so rejected entries are dropped there, before a record is made for them.
EXTKIT_PROFILE_SITE(SR_Init, "CSingleResolvedIter._Init")
int SR_Init(CSingleResolvedIter* self, PyObject* compound_ibytes, PyObject* default_scope,
            PyObject* engine, PyObject* ctx, PyObject* prefix_filter,
            const TransformSinglesArgs* opt) {
  if (StartInit(self, engine, ctx, prefix_filter, opt) < 0) return -1;
  // None bytes leave the iterator without a source: there is no inner iterator and there are no
  // lookup results, so the first GetNext gives the sentinel.
  if (compound_ibytes != Py_None) {
    if (!extkit::CheckInstanceArg(default_scope, ScopeType(), "default_scope", true)) return -1;
    PrefixFilterArgs filter;
    filter.n = 1;
    filter.prefix_filter = prefix_filter;
    PyObject* inner = InfoBytesIterImpl(compound_ibytes, ScopeArg(default_scope), engine, ctx,
                                        &filter);
    if (!inner) return -1;
    // The slot may still hold an inner iterator when __init__ is run again on the same instance;
    // this releases the reference to it.
    Py_SETREF(self->_fInfoBytesIter, inner);
    // Must precede the first record, because the details found here are applied to the records as
    // they are made.
    if (self->vtab->_InitSpecializedClsInfo(self, default_scope, engine, ctx) < 0) return -1;
  } else {
    extkit::SetField(self->_fInfoBytesIter, Py_None);
  }
  extkit::SetField(self->_fRemainingLookupResults, Py_None);
  // Comes last because the check reads what was set above: the inner iterator's bytes and scope,
  // the engine, the context, the filter and the transform flag.
  return self->vtab->_InitClassMismatchTransform(self);
}

// When the scope is named after a specialised class, fetches that class's details so that the
// records read in it can be specialised. For other scopes the field is left None and records pass
// unchanged.
EXTKIT_PROFILE_SITE(SR_InitSpecializedClsInfo, "CSingleResolvedIter._InitSpecializedClsInfo")
int SR_InitSpecializedClsInfo(CSingleResolvedIter* self, PyObject* default_scope,
                              PyObject* engine, PyObject* ctx) {
  if (!extkit::CheckInstanceArg(default_scope, ScopeType(), "default_scope", true) ||
      !extkit::CheckInstanceArg(engine, EngineType(), "engine", true)) {
    return -1;
  }
  // Reset before the early returns: the same iterator goes through several lookup results, and the
  // details of one must not be applied to the records of the next.
  extkit::SetField(self->_fSpecializedClsDetails, Py_None);
  if (default_scope == Py_None || engine == Py_None || ctx == Py_None) return 0;
  auto* scope = reinterpret_cast<symrec::CScope*>(default_scope);
  Ref cls_name(gCalls.GetSpecializedClassName(scope->name));
  if (!cls_name) return -1;
  // The scope's name is not that of a specialised class, so there is nothing to look up.
  if (cls_name.get() == Py_None) return 0;
  Ref cls_scope(ScopeOf(scope->loc, cls_name.get()));
  if (!cls_scope) return -1;
  PyObject* store = EngineMember(engine, &deduceengine::CDeduceEngine::_fDetailsStore,
                                 "_fDetailsStore", DetailsStoreType(), "GetDetails");
  if (!store) return -1;
  Ref hold(Py_NewRef(store));
  auto* s = reinterpret_cast<deduceddetails::CDetailsStore*>(store);
  const auto* methods = reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(s->base.vtab);
  // The store may answer None, which the check below allows and which then simply means no
  // specialisation.
  Ref details(methods->GetDetails(s, cls_scope.get(), ctx));
  if (!details) return -1;
  if (!extkit::CheckInstanceArg(details.get(), DetailsType(), "details", true)) return -1;
  Py_SETREF(self->_fSpecializedClsDetails, details.release());
  return 0;
}

// Replaces the info bytes of a function record by those of the stub's class, when the check at the
// start found a stub declaring as a class what the source declares as a function. Other records
// come back as they are, with a new reference in every case.
EXTKIT_PROFILE_SITE(SR_TransformClassMismatch, "CSingleResolvedIter._TransformClassMismatch")
PyObject* SR_TransformClassMismatch(CSingleResolvedIter* self, PyObject* single) {
  if (single != Py_None && !extkit::CheckInstanceArg(single, SingleType(), "single", false)) {
    return nullptr;
  }
  if (self->_fPyiClassForMismatchTransform == Py_None) return Py_NewRef(single);
  char kind;
  if (!KindOfSingle(single, &kind)) return nullptr;
  if (kind != *sharedlayouts::gSymrec.kFunctionKind) return Py_NewRef(single);
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  Ref pyi = Ref::borrow(self->_fPyiClassForMismatchTransform);
  return Obj(s->vtab->ReplaceInfoBytes(s, pyi.get()));
}

// Whether the record of an entry read by `self` through `engine` is no more than the
// fields it is made of: the engine's own class makes it (no Python method in its place)
// and no transform of the singles applies.
bool RecordIsItsFields(CSingleResolvedIter* self, PyObject* engine) {
  // The exact-type test rules out subclasses of the engine, and the override test rules out
  // instances whose Python methods may take the place of the C ones. With transforms switched off,
  // the two class fields have no effect on the record and need not be None.
  return Py_IS_TYPE(engine, deduceengine::gShared.engine_impl.type) &&
         !extkit::MayOverride(engine) &&
         (!self->_fTransformSingles || (self->_fPyiClassForMismatchTransform == Py_None &&
                                        self->_fSpecializedClsDetails == Py_None));
}

// The record of `ibytes` read in `scope`; with `fields`, where the record would be no
// more than its fields, Py_None with `*fields` set in its place.
PyObject* SingleOrFieldsForInfoBytes(CSingleResolvedIter* self, PyObject* scope, PyObject* ibytes,
                                     deduceengine::EntryFields* fields) {
  if (!extkit::CheckInstanceArg(scope, ScopeType(), "scope", true) ||
      !extkit::CheckExactArg(ibytes, &PyBytes_Type, "ibytes", true)) {
    return nullptr;
  }
  // The engine and context are read from the inner iterator, so without one there is nothing to
  // make a record with; the error names the attribute that would have been read.
  if (self->_fInfoBytesIter == Py_None) {
    extkit::RaiseNoneAttribute("_fEngine");
    return nullptr;
  }
  // Held: the engine's Python code may release the inner iterator.
  Ref inner = Ref::borrow(self->_fInfoBytesIter);
  Ref engine = Ref::borrow(AsInfoBytesIter(inner.get())->_fEngine);
  Ref ctx = Ref::borrow(AsInfoBytesIter(inner.get())->_fCtx);
  deduceengine::CDeduceEngine* e = NeedEngine(engine.get(), "_SingleResolvedInfo");
  if (!e) return nullptr;
  if (fields && RecordIsItsFields(self, engine.get())) {
    // As the interface's _SingleResolvedInfo asks the implementation's.
    deduceengine::SingleResolvedInfoExArgs ex;
    ex.n = 3;
    ex.condition = Py_None;
    ex.pop_leading = 0;
    ex.keep_logical_index = 1;
    auto* impl = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(e);
    // Fills the caller's fields and makes no record object. The None returned below is recognised
    // by NextEntryFields through the entry set here.
    if (deduceengine::ImplMethods(impl)->_EntryFields(impl, ibytes, scope, &ex, fields) < 0) {
      return nullptr;
    }
    return Py_NewRef(Py_None);
  }
  const auto* methods = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab);
  deduceengine::SingleResolvedInfoArgs args;
  args.n = 2;
  args.condition = Py_None;
  args.pop_leading = 0;
  Ref single(methods->_SingleResolvedInfo(e, ibytes, scope, &args));
  // A failed call and a switched-off transform leave together: the first as null, the second as
  // the engine's record unchanged.
  if (!single || !self->_fTransformSingles) return single.release();
  // Before the specialisation step, so that the details are applied to the record that already
  // carries the stub's class.
  if (self->_fPyiClassForMismatchTransform != Py_None) {
    single.reset(self->vtab->_TransformClassMismatch(self, single.get()));
    if (!single) return nullptr;
  }
  if (self->_fSpecializedClsDetails != Py_None) {
    Ref details = Ref::borrow(self->_fSpecializedClsDetails);
    auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details.get());
    single.reset(d->vtab->SpecializeSingle(d, single.get()));
    if (!single) return nullptr;
    char kind;
    if (!KindOfSingle(single.get(), &kind)) return nullptr;
    // Specialising can turn a record into a type hint whose text again begins with prefixes, so
    // the engine is asked to take these off. The kind is therefore read from the specialised
    // record and not from the one before.
    if (kind == *sharedlayouts::gSymrec.kTypeHintKind) {
      single.reset(methods->_PopPrefixesFromWithinTypeHint(e, single.get(), ctx.get()));
    }
  }
  return single.release();
}

EXTKIT_PROFILE_SITE(SR_GetSingleForInfoBytes, "CSingleResolvedIter._GetSingleForInfoBytes")
PyObject* SR_GetSingleForInfoBytes(CSingleResolvedIter* self, PyObject* scope, PyObject* ibytes) {
  return SingleOrFieldsForInfoBytes(self, scope, ibytes, nullptr);
}

// Drops the inner iterator after its last entry, recycling it.
int ReleaseInner(CSingleResolvedIter* self) {
  // The field is emptied before Done is called. Once Done has run the inner iterator may be handed
  // out again by the factory, and this iterator must not point at it any more. Call only while
  // there is an inner iterator.
  Ref inner = Ref::borrow(self->_fInfoBytesIter);
  extkit::SetField(self->_fInfoBytesIter, Py_None);
  return AsInfoBytesIter(inner.get())->vtab->Done(AsInfoBytesIter(inner.get()));
}

// The next record; with `fields`, Py_None in place of one that would be no more than
// its fields, with `*fields` set.
PyObject* NextRecord(CSingleResolvedIter* self, deduceengine::EntryFields* fields) {
  // Records come from three sources in turn: singles already queued, the entries of the inner
  // iterator, and the remaining lookup results, each of which may install a new inner iterator.
  if (self->_fPendingSingleList != Py_None) {
    Ref pending = Ref::borrow(self->_fPendingSingleList);
    if (!PyList_Check(pending.get())) {
      extkit::RaiseExpected("list", pending.get());
      return nullptr;
    }
    if (PyList_GET_SIZE(pending.get()) > 0) {
      // Held before the deletion below, which drops the list's reference and could otherwise free
      // the record.
      Ref first = Ref::borrow(PyList_GET_ITEM(pending.get(), 0));
      if (PySequence_DelItem(pending.get(), 0) < 0) return nullptr;
      if (PyList_GET_SIZE(pending.get()) == 0) {
        extkit::SetField(self->_fPendingSingleList, Py_None);
      }
      return first.release();
    }
    extkit::SetField(self->_fPendingSingleList, Py_None);
  }
  PyObject* exhausted = gState.kExhaustedIterValue;
  Ref next = Ref::borrow(exhausted);
  if (self->_fInfoBytesIter != Py_None) {
    Ref inner = Ref::borrow(self->_fInfoBytesIter);
    next.reset(AsInfoBytesIter(inner.get())->vtab->GetNext(AsInfoBytesIter(inner.get())));
    if (!next) return nullptr;
    // At the end of the inner entries the iterator is recycled, but only if it is still the one
    // installed: the call may have run code that replaced it.
    if (next.get() == exhausted && self->_fInfoBytesIter == inner.get() &&
        ReleaseInner(self) < 0) {
      return nullptr;
    }
  }
  // A lookup result can turn out to have no accepted entry and give the sentinel, so the loop
  // tries the next. Every round takes one result off the list, and when none is left the sentinel
  // is the answer.
  while (next.get() == exhausted) {
    if (self->_fRemainingLookupResults == Py_None) return next.release();
    next.reset(self->vtab->_PopNextLookupResultAndGetNext(self));
    if (!next) return nullptr;
    // A special form arrives as a finished record and not as an entry triple. It is returned as it
    // stands, without the transforms.
    if (PyObject_TypeCheck(next.get(), SingleType())) return next.release();
  }
  if (!PyTuple_Check(next.get())) {
    extkit::RaiseExpected("tuple", next.get());
    return nullptr;
  }
  Ref items[3];
  // The triple is (location, scope name, body), in the order AdvanceToNext stores it.
  if (!extkit::UnpackExactly(next.get(), 3, items)) return nullptr;
  Ref scope(ScopeOf(items[0].get(), items[1].get()));
  if (!scope) return nullptr;
  if (fields) return SingleOrFieldsForInfoBytes(self, scope.get(), items[2].get(), fields);
  // Through the table, so the call is reported to profilers; the field-filling path above has no
  // slot of its own and is called directly.
  return self->vtab->_GetSingleForInfoBytes(self, scope.get(), items[2].get());
}

EXTKIT_PROFILE_SITE(SR_GetNext, "CSingleResolvedIter.GetNext")
PyObject* SR_GetNext(CSingleResolvedIter* self) { return NextRecord(self, nullptr); }

// Starts a walk over (name, key, info bytes) results. It sets neither the inner iterator nor the
// specialisation details, so it expects an iterator that is new or was cleared, as the factory
// provides.
EXTKIT_PROFILE_SITE(SR_InitWithNameLookupResults, "CSingleResolvedIter._InitWithNameLookupResults")
int SR_InitWithNameLookupResults(CSingleResolvedIter* self, PyObject* lookup_results,
                                 PyObject* engine, PyObject* ctx, PyObject* prefix_filter,
                                 const TransformSinglesArgs* opt) {
  if (StartInit(self, engine, ctx, prefix_filter, opt) < 0) return -1;
  Ref defined(PyList_New(0));
  if (!defined) return -1;
  Ref it(PyObject_GetIter(lookup_results));
  if (!it) return -1;
  while (Ref result{PyIter_Next(it.get())}) {
    // Reported as the error that subscripting None gives, since the next step takes the result's
    // first item.
    if (result.get() == Py_None) {
      extkit::RaiseNotSubscriptable(Py_None);
      return -1;
    }
    // A result whose name is None stands for nothing found and is left out of the list that the
    // walk takes apart later. The caller's own sequence is not changed.
    Ref name(PySequence_GetItem(result.get(), 0));
    if (!name) return -1;
    if (name.get() != Py_None && PyList_Append(defined.get(), result.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // An empty list is stored as None, which is the value the walk tests for when it decides that no
  // results remain.
  if (PyList_GET_SIZE(defined.get()) == 0) defined = Ref::borrow(Py_None);
  Py_SETREF(self->_fRemainingLookupResults, defined.release());
  return self->vtab->_InitClassMismatchTransform(self);
}

// The compound info bytes and default scope the class-mismatch check examines
// (borrowed, held by the iterator or its first defined result); false with an
// exception set.
bool MismatchSubject(CSingleResolvedIter* self, PyObject** ibytes, PyObject** scope) {
  *ibytes = Py_None;
  *scope = Py_None;
  // With an inner iterator its own bytes are examined. They are whole, whatever position that
  // iterator has reached.
  if (self->_fInfoBytesIter != Py_None) {
    CInfoBytesIter* inner = AsInfoBytesIter(self->_fInfoBytesIter);
    *ibytes = inner->_fCompoundInfoBytes;
    *scope = inner->_fDefaultScope;
    return true;
  }
  PyObject* remaining = self->_fRemainingLookupResults;
  if (remaining == Py_None || !PyList_Check(remaining)) return true;
  // Only the first result with a name is examined; later ones have no influence on the check.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(remaining); ++i) {
    PyObject* result = PyList_GET_ITEM(remaining, i);
    if (!PyTuple_Check(result)) {
      extkit::RaiseExpected("tuple", result);
      return false;
    }
    // For a two-item result the message reads "need more than 2 values to unpack", the wording of
    // a failed unpacking.
    if (PyTuple_GET_SIZE(result) < 3) {
      PyErr_Format(PyExc_ValueError, "need more than %zd values to unpack",
                   PyTuple_GET_SIZE(result));
      return false;
    }
    PyObject* name = PyTuple_GET_ITEM(result, 0);
    if (name == Py_None) continue;
    if (!extkit::CheckInstanceArg(name, FullyScopedType(), "fully scoped name", false) ||
        !extkit::CheckExactArg(PyTuple_GET_ITEM(result, 2), &PyBytes_Type, "info bytes", true)) {
      return false;
    }
    *ibytes = PyTuple_GET_ITEM(result, 2);
    *scope = reinterpret_cast<symrec::CFullyScopedName*>(name)->scope;
    return true;
  }
  return true;
}

// The walk of the class-mismatch check: class entries in stub files, function entries
// outside them.  0 with `*stub_class` (new reference or null) and `*function_outside`
// set, -1 with an exception set.
int WalkClassAndFunctionEntries(CSingleResolvedIter* self, CInfoBytesIter* inner,
                                Ref* stub_class, bool* function_outside) {
  Ref hold;  // the location cache, taken at the first entry
  placememo::CPlaceMemo* cache = nullptr;
  const char class_kind = *sharedlayouts::gSymrec.kClassKind;
  for (;;) {
    // The iterator was made with the class and function filter, so what arrives here is one or the
    // other.
    const int r = inner->vtab->AdvanceToNext(inner);
    if (r == -2) return -1;
    if (r == 0) return 0;
    if (!cache) {
      cache = LocCacheOf(self->_fEngine);
      if (!cache) return -1;
      hold = Ref::borrow(Obj(cache));
    }
    const char kind = inner->vtab->GetCurrentKind(inner);
    Ref loc(inner->vtab->GetCurrentLocation(inner));
    if (!loc) return -1;
    // Asked for each entry separately, because a URL prefix may place entries of the same bytes in
    // different files.
    const int pyi = placememo::MethodsOf(cache)->IsPyiLocation(cache, loc.get());
    if (pyi == -2 || (pyi < 0 && PyErr_Occurred())) return -1;
    if (kind == class_kind) {
      // With several class entries in stubs the last one is kept.
      if (pyi) stub_class->reset(inner->vtab->GetCurrentInfoBytes(inner));
      if (pyi && !*stub_class) return -1;
    } else if (!pyi) {
      *function_outside = true;
    }
  }
}

// Whether the `n` bytes at `data` hold ".pyi".  Each dot is found by memchr and the
// three bytes after it compared: on info bytes, which hold few dots, far quicker than
// memmem, which reads every byte (the test runs for nearly every lookup's results and
// rarely finds one).
bool HoldsPyi(const char* data, size_t n) {
  // Looks for a dot only where three more bytes follow. For "a.b.pyi", 7 bytes, the first search
  // covers 4 and finds the dot at 1, followed by 'b'. The scan goes on at "b.pyi", 5 bytes,
  // searches 2, and finds the dot that "pyi" follows.
  while (n >= 4) {
    const auto* dot = static_cast<const char*>(memchr(data, '.', n - 3));
    if (!dot) return false;
    if (dot[1] == 'p' && dot[2] == 'y' && dot[3] == 'i') return true;
    n -= static_cast<size_t>(dot + 1 - data);
    data = dot + 1;
  }
  return false;
}

// Finds names that a stub declares as a class while a source file holds a function for them, and
// keeps the stub's class bytes for _TransformClassMismatch. The tests below go from cheap to
// costly, and the walk over the entries is reached only when they all leave the case open.
EXTKIT_PROFILE_SITE(SR_InitClassMismatchTransform, "CSingleResolvedIter._InitClassMismatchTransform")
int SR_InitClassMismatchTransform(CSingleResolvedIter* self) {
  if (!self->_fTransformSingles) return 0;
  PyObject* ibytes_b;
  PyObject* scope_b;
  if (!MismatchSubject(self, &ibytes_b, &scope_b)) return -1;
  if (ibytes_b == Py_None) return 0;
  Ref ibytes = Ref::borrow(ibytes_b);
  Ref scope = Ref::borrow(scope_b);
  PyObject* filter = self->_fPrefixFilter;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // When the filter lets neither functions nor classes through, the records this walk can give are
  // not affected by the replacement.
  if (!KindPasses(filter, *v.kFunctionKind) && !KindPasses(filter, *v.kClassKind)) return 0;
  const char* data = PyBytes_AS_STRING(ibytes.get());
  // A class from a stub is recognised by its location, and without ".pyi" in the bytes no entry
  // carries a prefix pointing at a stub file, so the walk is saved.
  if (!HoldsPyi(data, static_cast<size_t>(PyBytes_GET_SIZE(ibytes.get())))) return 0;
  PrefixFilterArgs only;
  only.n = 1;
  only.prefix_filter = gState._kClassAndFunctionKindFilter;
  Ref inner_obj(InfoBytesIterImpl(ibytes.get(), ScopeArg(scope.get()), self->_fEngine,
                                  self->_fCtx, &only));
  if (!inner_obj) return -1;
  CInfoBytesIter* inner = AsInfoBytesIter(inner_obj.get());
  Ref stub_class;
  bool function_outside = false;
  const int walked = WalkClassAndFunctionEntries(self, inner, &stub_class, &function_outside);
  // The inner iterator is released whether or not the walk failed.
  PyObject* exc = PyErr_GetRaisedException();
  // Run with the exception set aside, because Done must not be called while one is pending. An
  // exception from the walk takes precedence: it is put back and the outcome of Done is ignored.
  const int done = inner->vtab->Done(inner);
  if (exc) {
    PyErr_SetRaisedException(exc);
    return -1;
  }
  if (walked < 0 || done < 0) return -1;
  // Both halves are needed. A class in a stub alone, or a function in a source alone, is no
  // mismatch, and the field keeps the None set at the start.
  if (!stub_class || !function_outside || !PyBytes_Check(stub_class.get())) return 0;
  const char* cls = PyBytes_AS_STRING(stub_class.get());
  // Cuts the class body at its first parenthesis, so that b"abc(d)" is kept as b"abc". A body
  // without one is kept whole.
  const void* paren = memchr(cls, '(', static_cast<size_t>(PyBytes_GET_SIZE(stub_class.get())));
  if (paren) {
    stub_class.reset(PyBytes_FromStringAndSize(cls, static_cast<const char*>(paren) - cls));
    if (!stub_class) return -1;
  }
  Py_SETREF(self->_fPyiClassForMismatchTransform, stub_class.release());
  return 0;
}

// The single of a special-form result, or the sentinel when there is none or the
// filter rejects it.
PyObject* SpecialFormSingle(CSingleResolvedIter* self, PyObject* support, PyObject* name) {
  auto* fsn = reinterpret_cast<symrec::CFullyScopedName*>(name);
  Ref text = Ref::borrow(fsn->name);
  if (PyUnicode_Check(text.get()) && PyUnicode_GET_LENGTH(text.get()) > 0 &&
      PyUnicode_READ_CHAR(text.get(), 0) == '.') {
    // Drops the leading dot of the scoped name: ".Union" is looked up as "Union".
    text.reset(PyUnicode_Substring(text.get(), 1, PyUnicode_GET_LENGTH(text.get())));
    if (!text) return nullptr;
  }
  auto* s = reinterpret_cast<deducetyping::CTypingGenericSupport*>(support);
  const auto* methods =
      reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(s->base.vtab);
  Ref single(methods->GetSingleForSpecialFormName(s, text.get(), 0, self->_fCtx, nullptr));
  if (!single) return nullptr;
  // The sentinel and not None: NextRecord's loop takes it as "nothing from this result" and goes
  // on to the next one.
  if (single.get() == Py_None) return Py_NewRef(gState.kExhaustedIterValue);
  char kind;
  if (!KindOfSingle(single.get(), &kind)) return nullptr;
  // The filter is applied here by hand, since a special form does not pass through an inner
  // iterator that would do it.
  if (!KindPasses(self->_fPrefixFilter, kind)) return Py_NewRef(gState.kExhaustedIterValue);
  return single.release();
}

// Takes one lookup result off the list and gives either a finished record, for a special form, or
// the first entry triple of a newly installed inner iterator, or the sentinel when the result has
// no accepted entry. NextRecord tells these three apart.
EXTKIT_PROFILE_SITE(SR_PopNextLookupResultAndGetNext, "CSingleResolvedIter._PopNextLookupResultAndGetNext")
PyObject* SR_PopNextLookupResultAndGetNext(CSingleResolvedIter* self) {
  PyObject* exhausted = gState.kExhaustedIterValue;
  if (self->_fRemainingLookupResults == Py_None) return Py_NewRef(exhausted);
  Ref remaining = Ref::borrow(self->_fRemainingLookupResults);
  if (!PyList_Check(remaining.get())) {
    extkit::RaiseExpected("list", remaining.get());
    return nullptr;
  }
  if (PyList_GET_SIZE(remaining.get()) == 0) {
    extkit::SetField(self->_fRemainingLookupResults, Py_None);
    return Py_NewRef(exhausted);
  }
  // Taken before the deletion, which would otherwise free the result while its items are still
  // needed.
  Ref result = Ref::borrow(PyList_GET_ITEM(remaining.get(), 0));
  if (PySequence_DelItem(remaining.get(), 0) < 0) return nullptr;
  // The identity test guards against the field having been replaced while the item was deleted;
  // another list there must not be thrown away.
  if (PyList_GET_SIZE(remaining.get()) == 0 && self->_fRemainingLookupResults == remaining.get()) {
    extkit::SetField(self->_fRemainingLookupResults, Py_None);
  }
  if (!PyTuple_Check(result.get())) {
    extkit::RaiseExpected("tuple", result.get());
    return nullptr;
  }
  Ref items[3];
  if (!extkit::UnpackExactly(result.get(), 3, items)) return nullptr;
  PyObject* name = items[0].get();
  if (!extkit::CheckInstanceArg(name, FullyScopedType(), "fully scoped name", true)) {
    return nullptr;
  }
  if (name != Py_None) {
    PyObject* support = EngineMember(self->_fEngine, &deduceengine::CDeduceEngine::_fTypingGenericSupport,
                                     "_fTypingGenericSupport", TypingSupportType(), "IsSpecialForm");
    if (!support) return nullptr;
    Ref hold(Py_NewRef(support));
    auto* s = reinterpret_cast<deducetyping::CTypingGenericSupport*>(support);
    const auto* methods =
        reinterpret_cast<const deducetyping::CTypingGenericSupport_vtab*>(s->base.vtab);
    const int special = methods->IsSpecialForm(s, name, nullptr);
    if (special == -2 || (special < 0 && PyErr_Occurred())) return nullptr;
    // Special forms are answered by the typing support, and their info bytes are not read.
    if (special) return SpecialFormSingle(self, support, name);
  }
  PyObject* name_scope =
      name == Py_None ? Py_None : reinterpret_cast<symrec::CFullyScopedName*>(name)->scope;
  // Covers a None name and a name without a scope alike: both would read the name of None.
  if (name_scope == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return nullptr;
  }
  // The key's scope and its location: the fields themselves for exactly the engine's
  // key and scope types, by attribute for anything else (a subclass may shadow them).
  PyObject* key = items[1].get();
  PyObject* key_scope = Py_IS_TYPE(key, scoperec::gShared.key.type)
                            ? reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope
                            : nullptr;
  Ref for_scope(key_scope ? Py_NewRef(key_scope) : PyObject_GetAttrString(key, "for_scope"));
  if (!for_scope) return nullptr;
  PyObject* scope_loc = Py_IS_TYPE(for_scope.get(), symrec::gShared.scope.type)
                            ? reinterpret_cast<symrec::CScope*>(for_scope.get())->loc
                            : nullptr;
  Ref loc(scope_loc ? Py_NewRef(scope_loc) : PyObject_GetAttrString(for_scope.get(), "loc"));
  if (!loc) return nullptr;
  Ref hold_scope = Ref::borrow(name_scope);
  PyObject* scope_name = reinterpret_cast<symrec::CScope*>(name_scope)->name;
  // Joins the location where the key says the facts were found with the scope name of the
  // looked-up name. This scope is the default for entries without prefixes of their own.
  Ref scope(Obj(symrec::gShared.NormalizedScope(loc.get(), scope_name, nullptr)));
  if (!scope) return nullptr;
  PrefixFilterArgs filter;
  filter.n = 1;
  filter.prefix_filter = self->_fPrefixFilter;
  PyObject* inner_obj = InfoBytesIterImpl(items[2].get(), ScopeArg(scope.get()), self->_fEngine,
                                          self->_fCtx, &filter);
  if (!inner_obj) return nullptr;
  // Installed before its first entry is read, since the conversion of that entry into a record
  // reads the engine and context from the field.
  Py_SETREF(self->_fInfoBytesIter, inner_obj);
  Ref inner = Ref::borrow(inner_obj);
  Ref first(AsInfoBytesIter(inner_obj)->vtab->GetNext(AsInfoBytesIter(inner_obj)));
  if (!first) return nullptr;
  if (first.get() == exhausted) {
    // Nothing came from this result, so the inner iterator is recycled now, provided it is still
    // the one installed.
    if (self->_fInfoBytesIter == inner.get() && ReleaseInner(self) < 0) return nullptr;
    return first.release();
  }
  // Uses the name's own scope and not the joined one, for its class name may be specialised. It
  // has to happen before returning: NextRecord turns the triple into a record right afterwards and
  // applies the details found here.
  if (self->vtab->_InitSpecializedClsInfo(self, hold_scope.get(), self->_fEngine, self->_fCtx) <
      0) {
    return nullptr;
  }
  return first.release();
}

// Matched to the table's members by position. No failure values are named, so each wrapper uses
// the default of its result type.
const CSingleResolvedIter_vtab kSingleResolvedIterVtab = {
    extkit::Profiled<SR_DoneSite, SR_Done>,
    extkit::Profiled<SR_ClearSite, SR_Clear>,
    extkit::Profiled<SR_InitSite, SR_Init>,
    extkit::Profiled<SR_InitWithNameLookupResultsSite, SR_InitWithNameLookupResults>,
    extkit::Profiled<SR_InitSpecializedClsInfoSite, SR_InitSpecializedClsInfo>,
    extkit::Profiled<SR_InitClassMismatchTransformSite, SR_InitClassMismatchTransform>,
    extkit::Profiled<SR_PopNextLookupResultAndGetNextSite, SR_PopNextLookupResultAndGetNext>,
    extkit::Profiled<SR_GetNextSite, SR_GetNext>,
    extkit::Profiled<SR_GetSingleForInfoBytesSite, SR_GetSingleForInfoBytes>,
    extkit::Profiled<SR_TransformClassMismatchSite, SR_TransformClassMismatch>,
};

// ---------------------------------------------------------------------------
// The single-resolved factories, the constructor and the Python forms.

EXTKIT_PROFILE_SITE(ClearedSingleResolvedIterBody, "ClearedSingleResolvedIter")
PyObject* ClearedSingleResolvedIterBody() {
  PyObject* it = TakeOrMake<CSingleResolvedIter, SingleAll>(
      gState._gUnusedSingleResolvedIterList, &gSingleResolvedIterType, &kSingleResolvedIterVtab);
  // A released iterator was cleared by Done; a new one holds None, with the flag to set.
  if (it) reinterpret_cast<CSingleResolvedIter*>(it)->_fTransformSingles = 1;
  return it;
}
constexpr ClearedSingleResolvedIter_fn* ClearedSingleResolvedIterImpl =
    extkit::Profiled<ClearedSingleResolvedIterBodySite, ClearedSingleResolvedIterBody>;

// A cleared iterator from the free list or a new one, started over the given bytes. The null
// options switch the transforms on, and a failed start frees the iterator.
EXTKIT_PROFILE_SITE(SingleResolvedIterBody, "SingleResolvedIter")
PyObject* SingleResolvedIterBody(PyObject* compound_ibytes, symrec::CScope* default_scope,
                                 PyObject* engine, PyObject* ctx, const PrefixFilterArgs* opt) {
  Ref it(ClearedSingleResolvedIterImpl());
  if (!it) return nullptr;
  auto* self = reinterpret_cast<CSingleResolvedIter*>(it.get());
  PyObject* scope = default_scope ? Obj(default_scope) : Py_None;
  if (self->vtab->_Init(self, compound_ibytes, scope, engine, ctx, PrefixFilterOf(opt),
                        nullptr) < 0) {
    return nullptr;
  }
  return it.release();
}
constexpr SingleResolvedIter_fn* SingleResolvedIterImpl = extkit::Profiled<SingleResolvedIterBodySite, SingleResolvedIterBody>;

// Starting from a cleared iterator matters here: the initialisation for lookup results leaves the
// inner iterator and the specialisation details as it finds them.
EXTKIT_PROFILE_SITE(LookupResultsBody, "SingleResolvedIterForLookupResults")
PyObject* LookupResultsBody(PyObject* lookup_results, PyObject* engine, PyObject* ctx,
                            const PrefixFilterArgs* opt) {
  Ref it(ClearedSingleResolvedIterImpl());
  if (!it) return nullptr;
  auto* self = reinterpret_cast<CSingleResolvedIter*>(it.get());
  if (self->vtab->_InitWithNameLookupResults(self, lookup_results, engine, ctx,
                                             PrefixFilterOf(opt), nullptr) < 0) {
    return nullptr;
  }
  return it.release();
}
constexpr SingleResolvedIterForLookupResults_fn* LookupResultsImpl =
    extkit::Profiled<LookupResultsBodySite, LookupResultsBody>;

// The Python forms of the single-resolved iterator's operations, through its table.
using SV = CSingleResolvedIter_vtab;
using TransformSingles =
    extkit::Record<TransformSinglesArgs,
                   extkit::Field<"transform_singles", &TransformSinglesArgs::transform_singles,
                                 extkit::Truth>>;
template <auto Slot, extkit::FixedName Name, class Result, class... Ps>
using SRForm = extkit::Method<extkit::TableSlot<Slot>, Name, Result, Ps...>;

// The Python forms of this class, internal steps included. RunBody adds them to the class after it
// has been published, so they are absent while other modules are still being imported.
PyMethodDef gSingleMethods[] = {
    SRForm<&SV::Done, "Done", extkit::AsNone>::Def(),
    SRForm<&SV::_Clear, "_Clear", extkit::AsNone>::Def(),
    SRForm<&SV::_Init, "_Init", extkit::AsNone, extkit::Arg<"compound_ibytes">,
           extkit::Arg<"default_scope">, extkit::Arg<"engine">, extkit::Arg<"ctx">,
           extkit::Arg<"prefix_filter">, TransformSingles>::Def(),
    SRForm<&SV::_InitWithNameLookupResults, "_InitWithNameLookupResults", extkit::AsNone,
           extkit::Arg<"lookup_results">, extkit::Arg<"engine">, extkit::Arg<"ctx">,
           extkit::Arg<"prefix_filter">, TransformSingles>::Def(),
    SRForm<&SV::_InitSpecializedClsInfo, "_InitSpecializedClsInfo", extkit::AsNone,
           extkit::Arg<"default_scope">, extkit::Arg<"engine">, extkit::Arg<"ctx">>::Def(),
    SRForm<&SV::_InitClassMismatchTransform, "_InitClassMismatchTransform", extkit::AsNone>::Def(),
    SRForm<&SV::_PopNextLookupResultAndGetNext, "_PopNextLookupResultAndGetNext",
           extkit::AsObject<>>::Def(),
    SRForm<&SV::GetNext, "GetNext", extkit::AsObject<>>::Def(),
    SRForm<&SV::_GetSingleForInfoBytes, "_GetSingleForInfoBytes", extkit::AsObject<>,
           extkit::Arg<"scope">, extkit::Arg<"ibytes">>::Def(),
    SRForm<&SV::_TransformClassMismatch, "_TransformClassMismatch", extkit::AsObject<>,
           extkit::Arg<"single">>::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// CScopeRecIter

using scoperec::CScopeRec;
using symrec::CScope;

PyTypeObject* ScopeRecType() { return scoperec::gShared.rec.type; }
CScope* AsScope(PyObject* o) { return reinterpret_cast<CScope*>(o); }

const placememo::CPlaceMemo_vtab* MemoMethods(placememo::CPlaceMemo* cache) {
  return placememo::MethodsOf(cache);
}

// Whether the last part of a location's URL (its fUrl split at "/") starts with
// "__init__": 1 or 0, -1 with an exception set.
int IsInitUrl(PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, gCalls.str_fUrl));
  if (!url) return -1;
  if (!PyUnicode_Check(url.get())) {
    extkit::RaiseExpected("str", url.get());
    return -1;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(url.get());
  // Searches backwards for the last slash. For "a/b/__init__.py" it is at 3 and the comparison
  // starts at 4; without a slash the result is -1 and the comparison starts at 0, taking the whole
  // text as the last part.
  const Py_ssize_t slash = PyUnicode_FindChar(url.get(), '/', 0, n, -1);
  if (slash == -2) return -1;
  return PyUnicode_Tailmatch(url.get(), gCalls.str_init, slash + 1, n, -1) > 0;
}

// The record's key's for_scope (borrowed), or null with an exception set.
PyObject* ForScopeOf(PyObject* rec) {
  if (!extkit::CheckInstanceArg(rec, ScopeRecType(), "scope_rec", false)) return nullptr;
  // The scope handed back is kept alive by this key alone, so a caller that runs further code
  // takes its own reference to it.
  PyObject* key = reinterpret_cast<CScopeRec*>(rec)->key;
  if (key == Py_None) {
    extkit::RaiseNoneAttribute("for_scope");
    return nullptr;
  }
  return reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope;
}

// A record or None from an engine or cache call: TypeError for anything else.
bool CheckRecOrNone(PyObject* rec) {
  return extkit::CheckInstanceArg(rec, ScopeRecType(), "scope record", true);
}

PyObject* EngineGetScopeRec(PyObject* engine_obj, PyObject* scope, PyObject* ctx) {
  deduceengine::CDeduceEngine* e = NeedEngine(engine_obj, "GetScopeRec");
  if (!e) return nullptr;
  deduceengine::GetScopeRecArgs args;
  args.n = 1;
  args.ctx = ctx;
  // Held for the call, because the engine may run code that blanks this iterator and drops its
  // reference.
  Ref hold(Py_NewRef(engine_obj));
  Ref rec(reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab)
              ->GetScopeRec(e, scope, &args));
  // None passes the check and means that the engine has no record for the scope; it is not an
  // error.
  if (!rec || !CheckRecOrNone(rec.get())) return nullptr;
  return rec.release();
}

// The record's info bytes for `name` (a new reference, None when absent).
PyObject* RecInfoBytes(PyObject* rec, PyObject* name) {
  auto* r = reinterpret_cast<CScopeRec*>(rec);
  return r->vtab->GetInfoBytes(r, name, nullptr);
}

// Appends to the pending list, creating it.
int AppendPending(CScopeRecIter* self, PyObject* info) {
  // None is a valid thing to queue. GetNext then gives None as an item, which callers can tell
  // from the end of the walk because the sentinel is a different object.
  if (self->_fPendingNextInfoList == Py_None) {
    PyObject* list = PyList_New(0);
    if (!list) return -1;
    Py_SETREF(self->_fPendingNextInfoList, list);
  }
  return PyList_Append(self->_fPendingNextInfoList, info);
}

// The emptied pairs set of an iterator reset, for the next walk that marks a pair:
// nearly every lookup reaches a module and marks it, which made and freed a set.
PyObject* gSparePairsSet = nullptr;

// Drops the iterator's pairs set, keeping it emptied when nothing else holds it.
void ReleasePairsSeen(CScopeRecIter* self) {
  PyObject* set = self->_fPairsSeen;
  // A set that something else refers to, for instance through the Python attribute, must not be
  // reused; the reference count of 1 shows that the iterator is its sole holder.
  if (!gSparePairsSet && PySet_CheckExact(set) && Py_REFCNT(set) == 1) {
    // Overwritten without a release, because the iterator's reference passes to the local variable
    // and from there to the spare slot.
    self->_fPairsSeen = Py_NewRef(Py_None);
    // Emptying releases the markers, whose release may take or leave a spare.
    PySet_Clear(set);
    // Looked at again after emptying, since freeing the markers may have let other code fill the
    // slot. Storing blindly would lose that set.
    if (!gSparePairsSet) {
      gSparePairsSet = set;
    } else {
      Py_DECREF(set);
    }
    return;
  }
  extkit::SetField(self->_fPairsSeen, Py_None);
}

// Adds `marker` to _fPairsSeen: 1 when it was new, 0 when already there, -1 on error.
int AddPairSeen(CScopeRecIter* self, PyObject* marker) {
  if (self->_fPairsSeen == Py_None) {
    // Taking the spare empties the slot in the same step, so two iterators cannot end up with one
    // set.
    PyObject* set = gSparePairsSet ? std::exchange(gSparePairsSet, nullptr) : PySet_New(nullptr);
    if (!set) return -1;
    Py_SETREF(self->_fPairsSeen, set);
  }
  // One hash and probe: the set grows only when the marker is new.
  PyObject* seen = self->_fPairsSeen;
  Ref hold = Ref::borrow(seen);
  // Comparing sizes tells new from known: a set of 2 that becomes 3 gives 1, one that stays at 2
  // gives 0.
  const Py_ssize_t before = PySet_GET_SIZE(seen);
  if (PySet_Add(seen, marker) < 0) return -1;
  return PySet_GET_SIZE(seen) > before ? 1 : 0;
}

// The walk's progress, which every start and end of a walk clears: the pending scope
// infos and class scopes None, the pairs set emptied for the next walk, no current
// record.  Cannot fail.
void ClearWalkState(CScopeRecIter* self) {
  using extkit::SetField;
  SetField(self->_fInfoForNextScope, Py_None);
  SetField(self->_fPendingNextInfoList, Py_None);
  SetField(self->_fRemainingClassScopeList, Py_None);
  ReleasePairsSeen(self);
  self->_fLexicalDefSeen = 0;
  SetField(self->fCurrScopeRec, Py_None);
  self->fCurrIncludeNames = self->fCurrIncludeTypeParams = 0;
}

// Prepares a walk from `scope`. When the scope has a location, _InitNonBlank goes on to classify
// the leaf and fill the first queues, so the fields set here must be complete before that call.
EXTKIT_PROFILE_SITE(SC_Init, "CScopeRecIter._Init")
int SC_Init(CScopeRecIter* self, PyObject* scope, PyObject* engine, PyObject* ctx,
            int include_builtins, int attrib_resolution, const ScopeRecIterArgs* opt) {
  using extkit::SetField;
  const bool given_leaf_only = extkit::OptGiven(opt, 0);
  const int leaf_only = given_leaf_only ? opt->leaf_only : 0;
  const int skip_import_star = extkit::OptGiven(opt, 1) ? opt->skip_import_star : 0;
  PyObject* fallback = extkit::OptGiven(opt, 2) && opt->fallback_leaf_loc ? opt->fallback_leaf_loc
                                                                          : Py_None;
  const int stub_only = extkit::OptGiven(opt, 3) ? opt->stub_only : 0;
  if (!extkit::CheckInstanceArg(scope, ScopeType(), "scope", true)) return -1;
  SetField(self->fLeafScope, scope);
  SetField(self->fFallbackLeafLoc, fallback);
  self->fLeafIsInstance = self->fLeafIsClass = self->fLeafIsDefLine = 0;
  // An attribute lookup does not fall back on the builtins module, whatever the caller asks for.
  self->_fIncludeBuiltins = include_builtins && !attrib_resolution;
  if (!extkit::CheckInstanceArg(engine, EngineType(), "engine", true)) return -1;
  SetField(self->_fEngine, engine);
  if (!extkit::CheckInstanceArg(ctx, CtxType(), "ctx", true)) return -1;
  SetField(self->_fCtx, ctx);
  // The walk begins at the leaf itself; its parents follow one at a time as GetNext is called.
  SetField(self->_fNextScope, scope);
  // Needed even on a recycled iterator's first use through this path and on a second _Init:
  // records queued or pairs marked by an earlier walk would otherwise hide or add results.
  ClearWalkState(self);
  self->_fAttribResolution = attrib_resolution != 0;
  self->_fLeafOnly = leaf_only != 0;
  self->_fSkipImportStar = skip_import_star != 0;
  self->_fStubOnly = stub_only != 0;
  // A leaf without a location has no file to read facts from, so nothing is classified or queued
  // in advance for it.
  if (scope != Py_None && AsScope(scope)->loc != Py_None) return self->vtab->_InitNonBlank(self);
  return 0;
}

// What _Init over no scope leaves, without its arguments to check: every object field
// None (the pairs set emptied for the next walk), every flag clear.  The end of every
// walk and its release come here.
int SC_Blank(CScopeRecIter* self) {
  using extkit::SetField;
  SetField(self->fLeafScope, Py_None);
  SetField(self->fFallbackLeafLoc, Py_None);
  self->fLeafIsInstance = self->fLeafIsClass = self->fLeafIsDefLine = 0;
  self->_fIncludeBuiltins = 0;
  SetField(self->_fEngine, Py_None);
  SetField(self->_fCtx, Py_None);
  SetField(self->_fNextScope, Py_None);
  ClearWalkState(self);
  self->_fAttribResolution = self->_fLeafOnly = self->_fSkipImportStar = self->_fStubOnly = 0;
  return 0;
}

// The end of a walk blanks the iterator but does not recycle it. Done is still needed for that,
// and repeating the blanking is harmless.
EXTKIT_PROFILE_SITE(SC_Done, "CScopeRecIter.Done")
int SC_Done(CScopeRecIter* self) {
  if (self->_fReleased) return 0;
  if (SC_Blank(self) < 0) return -1;
  self->_fReleased = 1;
  if (PyList_GET_SIZE(gState._gUnusedScopeRecIterList) < gState._kMaxUnusedIterListLength) {
    return PyList_Append(gState._gUnusedScopeRecIterList, Obj(self));
  }
  return 0;
}

// Tells a function scope from a class scope: 1 or 0, with -2 for failure. The caller passes a
// record, not None.
EXTKIT_PROFILE_SITE(SC_IsDefScope, "CScopeRecIter._IsDefScope")
int SC_IsDefScope(CScopeRecIter* self, PyObject* scope_rec) {
  PyObject* for_scope = ForScopeOf(scope_rec);
  if (!for_scope) return -2;
  const signed char kind = reinterpret_cast<CScopeRec*>(scope_rec)->scope_kind;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // The record's own kind settles the question when it is known; 0 means it was not recorded, and
  // the engine is asked instead.
  if (kind != 0) {
    return kind == *v.kFunctionKind || kind == *v.kMethodKind || kind == *v.kUnboundMethodKind;
  }
  if (self->fLeafScope == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return -2;
  }
  // The question is put for the scope of that name in the leaf's location, since the record may
  // have been read through the fallback location.
  Ref moved(Obj(symrec::CScope_ReplaceLoc(AsScope(for_scope), AsScope(self->fLeafScope)->loc)));
  if (!moved) return -2;
  if (self->_fEngine == Py_None) {
    extkit::RaiseNoneAttribute("GetIsDef");
    return -2;
  }
  // The engine implementation answers through its table, whose entry still runs a
  // Python override; any other engine by its method of that name.
  PyTypeObject* impl_type = deduceengine::gShared.engine_impl.type;
  if (impl_type && PyObject_TypeCheck(self->_fEngine, impl_type)) {
    auto* impl = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(self->_fEngine);
    Ref hold(Py_NewRef(self->_fEngine));
    const int is_def =
        reinterpret_cast<const deduceengine::CTurboDeduceEngineImpl_vtab*>(impl->base.base.vtab)
            ->GetIsDef(impl, moved.get(), self->_fCtx);
    // Any negative answer is reported as -2, the one failure value this operation's callers test
    // for.
    return is_def < 0 ? -2 : is_def;
  }
  Ref r(PyObject_CallMethod(self->_fEngine, "GetIsDef", "OO", moved.get(), self->_fCtx));
  if (!r) return -2;
  const int truth = PyObject_IsTrue(r.get());
  return truth < 0 ? -2 : truth;
}

EXTKIT_PROFILE_SITE(SC_AddToPendingList, "CScopeRecIter._AddToPendingList")
int SC_AddToPendingList(CScopeRecIter* self, PyObject* info, int add_extra) {
  // The record is queued before its extras, so the names it defines come up before those reached
  // through its star imports.
  if (!CheckRecOrNone(info) || AppendPending(self, info) < 0) return -1;
  return add_extra ? self->vtab->_AddExtraToPendingList(self, info) : 0;
}

// Reads a scope's record, trying the fallback location when the leaf's has none, and marks modules
// as visited. None is an ordinary result. With add_extra the record's star-import targets and
// implicit package are queued too.
EXTKIT_PROFILE_SITE(SC_FetchScope, "CScopeRecIter._FetchScope")
PyObject* SC_FetchScope(CScopeRecIter* self, PyObject* scope, int add_extra) {
  if (!extkit::CheckInstanceArg(scope, ScopeType(), "scope", false)) return nullptr;
  Ref hold_scope = Ref::borrow(scope);
  CScope* s = AsScope(scope);
  if (s->loc == Py_None) Py_RETURN_NONE;
  Ref info(EngineGetScopeRec(self->_fEngine, scope, self->_fCtx));
  if (!info) return nullptr;
  // The fallback replaces the leaf's location only. A scope somewhere else, such as the builtins
  // module, is not looked up there.
  if (info.get() == Py_None && self->fFallbackLeafLoc != Py_None &&
      self->fLeafScope != Py_None) {
    const int same = PyObject_RichCompareBool(s->loc, AsScope(self->fLeafScope)->loc, Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      Ref fallback(Obj(symrec::gShared.NormalizedScope(self->fFallbackLeafLoc, s->name, nullptr)));
      if (!fallback) return nullptr;
      info.reset(EngineGetScopeRec(self->_fEngine, fallback.get(), self->_fCtx));
      if (!info) return nullptr;
    }
  }
  const int top = symrec::CScope_IsTopLevelModule(s);
  if (top < 0) return nullptr;
  if (info.get() == Py_None) {
    if (top) {
      const int init = IsInitUrl(s->loc);
      if (init < 0) return nullptr;
      // A package whose __init__ file has no record can still hold submodules that were imported,
      // so these are queued although the scope itself gives None.
      if (init && self->vtab->_AddImplicitPackageInfoToExtraList(self, s->loc) < 0) {
        return nullptr;
      }
    }
    Py_RETURN_NONE;
  }
  if (top) {
    // Marks the module as visited under the same marker that star-import targets use. A star
    // import leading back to this module then finds the marker and queues nothing, which also ends
    // cycles.
    Ref marker(Obj(symrec::gShared.WildcardScope(s->loc)));
    if (!marker || AddPairSeen(self, marker.get()) < 0) return nullptr;
  }
  if (add_extra && self->vtab->_AddExtraToPendingList(self, info.get()) < 0) return nullptr;
  return info.release();
}

// The class-leaf, def and def-line classification and the first queues of a leaf with
// a location.
EXTKIT_PROFILE_SITE(SC_InitNonBlank, "CScopeRecIter._InitNonBlank")
int SC_InitNonBlank(CScopeRecIter* self) {
  // Reached from Python on an iterator over no leaf: the leaf's first use fails as it
  // would on None.
  if (self->fLeafScope == Py_None) {
    extkit::RaiseNoneAttribute(self->_fAttribResolution ? "IsInstance" : "name");
    return -1;
  }
  Ref leaf = Ref::borrow(self->fLeafScope);
  CScope* s = AsScope(leaf.get());
  if (self->_fAttribResolution) {
    const int inst = s->vtab->IsInstance(s);
    if (inst == -2 || (inst < 0 && PyErr_Occurred())) return -1;
    if (inst) {
      self->fLeafIsInstance = 1;
      // An attribute of an instance is looked for in the scopes the engine lists for it; there is
      // no lexical walk, so the next scope is cleared right after.
      if (self->vtab->_AddInstanceScopesToExtraList(self, leaf.get(), self->fFallbackLeafLoc) < 0) {
        return -1;
      }
      extkit::SetField(self->_fNextScope, Py_None);
      return 0;
    }
  }
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  const int def_line = ops->vtab->IsDefLinePseudoName(ops, s->name);
  if (def_line == -2 || (def_line < 0 && PyErr_Occurred())) return -1;
  self->fLeafIsDefLine = def_line != 0;
  // Fetched now, with its extras, both to classify the leaf and to save the first GetNext from
  // fetching it again.
  Ref info(self->vtab->_FetchScope(self, self->_fNextScope, 1));
  if (!info) return -1;
  PyObject* pending = self->_fPendingNextInfoList;
  // Nothing is known about the leaf. One None is queued and the walk ends after it, so the caller
  // gets to see that the leaf was looked for and not found.
  if (info.get() == Py_None && (pending == Py_None || PyList_GET_SIZE(pending) == 0)) {
    if (self->vtab->_AddToPendingList(self, Py_None, 0) < 0) return -1;
    extkit::SetField(self->_fNextScope, Py_None);
    return 0;
  }
  // Kept for GetNext, which gives a stored record out before it serves the queue; the leaf thus
  // comes ahead of the extras queued by the fetch.
  extkit::SetField(self->_fInfoForNextScope, info.get());
  const int top = symrec::CScope_IsTopLevelModule(s);
  if (top < 0) return -1;
  // A module needs no class or function test. In an attribute lookup its type's scopes are added
  // later, when the walk asks for the scope after it.
  if (top) return 0;
  if (self->fLeafIsDefLine) {
    self->fLeafIsClass = 0;
  } else {
    if (info.get() == Py_None) {
      extkit::RaiseNoneAttribute("key");
      return -1;
    }
    const int is_def = self->vtab->_IsDefScope(self, info.get());
    if (is_def == -2) return -1;
    // A scope below the module that is not a function is taken to be a class.
    self->fLeafIsClass = !is_def;
  }
  if (self->fLeafIsClass) {
    if (self->_fAttribResolution) {
      // Cleared first because the class path queues the leaf by itself, and the queue is not
      // served while a stored record is waiting.
      extkit::SetField(self->_fInfoForNextScope, Py_None);
      if (self->vtab->_InitForClassAttribResolution(self, info.get()) < 0) return -1;
      extkit::SetField(self->_fNextScope, Py_None);
    }
    return 0;
  }
  // Being inside a function already hides the names of enclosing classes, as Python's scoping
  // does, so the flag is set before the walk goes outwards. A def line does not count as inside.
  if (!self->fLeafIsDefLine) self->_fLexicalDefSeen = 1;
  if (self->_fAttribResolution) {
    // Attributes of a function are those of its type, so the queue is filled with these and the
    // lexical walk is switched off by the two lines below.
    if (self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 1) < 0) return -1;
    extkit::SetField(self->_fNextScope, Py_None);
    extkit::SetField(self->_fInfoForNextScope, Py_None);
  }
  return 0;
}

// The next scope after `scope` in the lexical walk and its record, None for either
// not known, into `next` and `rec`: 0, or -1 with an exception set.
int NextScope(CScopeRecIter* self, PyObject* scope, Ref* next, Ref* rec) {
  auto give = [next, rec](PyObject* scope_or_none, PyObject* rec_or_none) {
    *next = Ref::borrow(scope_or_none);
    *rec = Ref::borrow(rec_or_none);
    return 0;
  };
  if (!extkit::CheckInstanceArg(scope, ScopeType(), "scope", false)) return -1;
  Ref hold = Ref::borrow(scope);
  placememo::CPlaceMemo* cache = LocCacheOf(self->_fEngine);
  if (!cache) return -1;
  Ref hold_cache = Ref::borrow(Obj(cache));
  Ref builtin_scope(placememo::GetBuiltinScope(cache));
  if (!builtin_scope) return -1;
  // The builtins module is the outermost scope, so the walk ends there.
  const int is_builtins = PyObject_RichCompareBool(scope, builtin_scope.get(), Py_EQ);
  if (is_builtins < 0) return -1;
  if (is_builtins) return give(Py_None, Py_None);
  CScope* leaf = AsScope(self->fLeafScope);
  const int top = symrec::CScope_IsTopLevelModule(AsScope(scope));
  if (top < 0) return -1;
  // Looks outwards for names. For a method in a class in a module this gives the class, then the
  // module and then, if asked for, the builtins. Attribute lookups do not climb.
  if (!self->_fAttribResolution && !top) {
    Ref cur = Ref::borrow(scope);
    for (;;) {
      const int cur_top = symrec::CScope_IsTopLevelModule(AsScope(cur.get()));
      if (cur_top < 0) return -1;
      Ref parent;
      if (!cur_top) {
        parent.reset(AsScope(cur.get())->vtab->Parent(AsScope(cur.get())));
        if (!parent) return -1;
      }
      // Starts at 1 so that a scope without a parent is treated like one whose parent is the
      // module.
      int parent_top = 1;
      if (parent && parent.get() != Py_None) {
        parent_top = symrec::CScope_IsTopLevelModule(AsScope(parent.get()));
        if (parent_top < 0) return -1;
      }
      if (cur_top || parent_top) {
        // The module is taken from the leaf and not from the climb. Its record is left as None,
        // which makes GetNext fetch it together with its extras.
        Ref module(Obj(leaf->vtab->ModuleScope(leaf)));
        if (!module) return -1;
        return give(module.get(), Py_None);
      }
      Ref found(EngineGetScopeRec(self->_fEngine, parent.get(), self->_fCtx));
      if (!found) return -1;
      if (found.get() == Py_None) {
        // A parent the engine has no record for is passed over, and the climb goes on from it
        // without giving anything to the caller.
        cur = parent;
        continue;
      }
      const int is_def = self->vtab->_IsDefScope(self, found.get());
      if (is_def == -2) return -1;
      // Once a function has been passed, classes further out no longer show their names to the
      // leaf. GetNext reads this flag when it works out the include flags.
      if (is_def) self->_fLexicalDefSeen = 1;
      return give(parent.get(), found.get());
    }
  }
  // Reached after the module scope. When the leaf is itself in the builtins module, that module
  // has been visited already and is not added a second time.
  if (self->_fIncludeBuiltins) {
    const int builtin_leaf = MemoMethods(cache)->IsBuiltinLoc(cache, leaf->loc);
    if (builtin_leaf == -2 || (builtin_leaf < 0 && PyErr_Occurred())) return -1;
    if (!builtin_leaf) return give(builtin_scope.get(), Py_None);
  }
  if (self->_fAttribResolution) {
    const int inst = leaf->vtab->IsInstance(leaf);
    if (inst == -2 || (inst < 0 && PyErr_Occurred())) return -1;
    // The walk has run out of scopes, but the queue filled here is still served by later calls.
    // Instances are left out because the engine's list already covers them.
    if (!inst && self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 0) < 0) return -1;
  }
  return give(Py_None, Py_None);
}

// (next scope, its record or None) after `scope` in the lexical walk.
EXTKIT_PROFILE_SITE(SC_GetNextScope, "CScopeRecIter._GetNextScope")
PyObject* SC_GetNextScope(CScopeRecIter* self, PyObject* scope) {
  Ref next, rec;
  if (NextScope(self, scope, &next, &rec) < 0) return nullptr;
  return PyTuple_Pack(2, next.get(), rec.get());
}

// Sets the current entry and its include flags; returns a new reference to it.
PyObject* SetCurrent(CScopeRecIter* self, PyObject* info, int names, int type_params) {
  extkit::SetField(self->fCurrScopeRec, info);
  self->fCurrIncludeNames = names;
  self->fCurrIncludeTypeParams = type_params;
  return Py_NewRef(info);
}

// The first element of a list, removed (a new reference).
PyObject* PopFront(PyObject* list) {
  // The list must not be empty, as the item is read without a bounds test; the callers check the
  // size first.
  Ref first = Ref::borrow(PyList_GET_ITEM(list, 0));
  if (PySequence_DelItem(list, 0) < 0) return nullptr;
  return first.release();
}

// Gives the next record, None for a scope that was looked for and has no record, or the sentinel.
// Sources are tried in order: the queue, the remaining classes, the next lexical scope. The
// current record and its two include flags describe the item just returned.
EXTKIT_PROFILE_SITE(SC_GetNext, "CScopeRecIter.GetNext")
PyObject* SC_GetNext(CScopeRecIter* self) {
  PyObject* pending = self->_fPendingNextInfoList;
  // A record stored for the next scope goes first: its extras were queued when it was found, and
  // serving the queue now would give them before the record they belong to.
  if (self->_fInfoForNextScope == Py_None && PyList_Check(pending) &&
      PyList_GET_SIZE(pending) > 0) {
    Ref info(PopFront(pending));
    if (!info) return nullptr;
    return SetCurrent(self, info.get(), 1, 0);
  }
  PyObject* classes = self->_fRemainingClassScopeList;
  if (PyList_Check(classes) && PyList_GET_SIZE(classes) > 0) {
    Ref hold = Ref::borrow(classes);
    Ref scope(PopFront(classes));
    if (!scope) return nullptr;
    // The last class has just been taken, so the scopes of its type are queued behind it. They
    // come up from the next call on, after this class has been returned.
    if (PyList_GET_SIZE(classes) == 0 &&
        self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 0) < 0) {
      return nullptr;
    }
    // Without extras: a class body's star imports and packages play no part in an attribute lookup
    // through the bases.
    Ref info(self->vtab->_FetchScope(self, scope.get(), 0));
    if (!info) return nullptr;
    return SetCurrent(self, info.get(), 1, 0);
  }
  if (self->_fNextScope != Py_None) {
    Ref info;
    if (self->_fInfoForNextScope != Py_None) {
      // Moved out of the field, so that a later step cannot give the same record again and the
      // queue is no longer blocked.
      info = Ref::borrow(self->_fInfoForNextScope);
      extkit::SetField(self->_fInfoForNextScope, Py_None);
    } else {
      info.reset(self->vtab->_FetchScope(self, self->_fNextScope, 1));
      if (!info) return nullptr;
    }
    // A missing record keeps both flags 0: there is neither a name nor a type parameter to take
    // from it.
    int names = 0, type_params = 0;
    if (info.get() != Py_None) {
      PyObject* for_scope = ForScopeOf(info.get());
      if (!for_scope) return nullptr;
      const int top = symrec::CScope_IsTopLevelModule(AsScope(for_scope));
      if (top < 0) return nullptr;
      if (top) {
        names = 1;
      } else {
        type_params = 1;
        const int is_def = self->vtab->_IsDefScope(self, info.get());
        if (is_def == -2) return nullptr;
        // Class names count only while no function lies between the class and the leaf. For a
        // class around a method this gives 0 with type parameters still 1: the method sees the
        // class's type parameters but not its plain names.
        names = is_def || !self->_fLexicalDefSeen;
      }
    }
    extkit::SetField(self->fCurrScopeRec, info.get());
    self->fCurrIncludeNames = names;
    self->fCurrIncludeTypeParams = type_params;
    // The leaf has been given, and clearing the next scope ends the walk. Entries already queued
    // for the leaf are still served.
    if (self->_fLeafOnly) {
      extkit::SetField(self->_fNextScope, Py_None);
    } else {
      // The walk's own step, reported as the table's: no pair is made to be unpacked.
      Ref next, next_rec;
      if (extkit::Profiled<SC_GetNextScopeSite, NextScope>(self, self->_fNextScope, &next,
                                                           &next_rec) < 0) {
        return nullptr;
      }
      // May be None, which ends the lexical part. The step may have queued type scopes just
      // before, and these come next.
      extkit::SetField(self->_fNextScope, next.get());
      extkit::SetField(self->_fInfoForNextScope, next_rec.get());
      // NextScope reads parents' records directly and not through _FetchScope, so their star
      // imports and implicit packages have to be queued here.
      if (self->_fInfoForNextScope != Py_None &&
          self->vtab->_AddExtraToPendingList(self, self->_fInfoForNextScope) < 0) {
        return nullptr;
      }
    }
    return info.release();
  }
  // Blanked at the end, dropping the engine and context even if the caller keeps the iterator.
  // Further calls find no source and give the sentinel again.
  if (SC_Blank(self) < 0) return nullptr;
  return Py_NewRef(gState.kExhaustedIterValue);
}

// Queues the records of the scopes that hold an instance's attributes, in the order the engine
// lists them.
EXTKIT_PROFILE_SITE(SC_AddInstanceScopesToExtraList, "CScopeRecIter._AddInstanceScopesToExtraList")
int SC_AddInstanceScopesToExtraList(CScopeRecIter* self, PyObject* leaf_scope,
                                    PyObject* fallback_leaf_loc) {
  deduceengine::CDeduceEngine* e = NeedEngine(self->_fEngine, "_GetInstanceScopeList");
  if (!e) return -1;
  Ref hold(Py_NewRef(self->_fEngine));
  Ref list(reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab)
               ->_GetInstanceScopeList(e, leaf_scope, fallback_leaf_loc, self->_fCtx));
  if (!list) return -1;
  if (list.get() == Py_None) return 0;
  Ref fast(PySequence_Fast(list.get(), "the instance scope list must be a list"));
  if (!fast) return -1;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // The first record is the leaf's own; the rest come from further classes, which a leaf-only walk
  // leaves out.
  if (self->_fLeafOnly && n > 1) n = 1;
  // The quick path applies to an empty queue and records that need no change to a stub. Otherwise
  // the records are gone through one by one below.
  if (n > 0 && !self->_fStubOnly && self->_fPendingNextInfoList == Py_None &&
      PyList_Check(fast.get())) {
    // The records queued as they stand, in one copy: the list's records, checked.
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!CheckRecOrNone(PyList_GET_ITEM(fast.get(), i))) return -1;
    }
    // A copy and not the engine's list itself, because GetNext removes items from the queue and
    // would empty a list that the engine may still use.
    PyObject* pending = PyList_GetSlice(fast.get(), 0, n);
    if (!pending) return -1;
    Py_SETREF(self->_fPendingNextInfoList, pending);
    return 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* rec = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!CheckRecOrNone(rec)) return -1;
    if (!self->_fStubOnly || rec == Py_None) {
      if (AppendPending(self, rec) < 0) return -1;
      continue;
    }
    // The list is built from the classes' primary definitions; a stub-only walk reads
    // each instance scope in its module's stub instead, and skips a class without one.
    PyObject* for_scope = ForScopeOf(rec);
    if (!for_scope) return -1;
    Ref stub(StubScopeOf(self->_fEngine, for_scope));
    if (!stub) return -1;
    if (stub.get() == Py_None) continue;
    // When the scope is already in a stub the record at hand is the right one, and the engine is
    // not asked again.
    Ref stub_rec = stub.get() == for_scope
                       ? Ref::borrow(rec)
                       : Ref(EngineGetScopeRec(self->_fEngine, stub.get(), self->_fCtx));
    if (!stub_rec) return -1;
    // A stub that has no record for the scope is passed over, so a stub-only walk does not get a
    // None for it.
    if (stub_rec.get() != Py_None && AppendPending(self, stub_rec.get()) < 0) return -1;
  }
  return 0;
}

// The scope (location of the details' primary single, its defined scope name).
PyObject* PrimaryScopeOf(PyObject* details) {
  // Builds the scope of a class from where its primary definition stands, so a class reached
  // through details is read from that file.
  if (!extkit::CheckInstanceArg(details, DetailsType(), "details", false)) return nullptr;
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details);
  if (!extkit::CheckInstanceArg(d->fPrimarySingle, SingleType(), "fPrimarySingle", false)) {
    return nullptr;
  }
  PyObject* loc = reinterpret_cast<symrec::CSingleResolvedInfo*>(d->fPrimarySingle)->loc;
  return Obj(symrec::gShared.NormalizedScope(loc, d->fDefinedScopeName, nullptr));
}

// Prepares an attribute lookup on a class: the leaf's record, or its primary definition in its
// place, then the base classes. Bases are kept as scopes and fetched one by one in GetNext, so a
// lookup that ends early does not read them all.
EXTKIT_PROFILE_SITE(SC_InitForClassAttribResolution, "CScopeRecIter._InitForClassAttribResolution")
int SC_InitForClassAttribResolution(CScopeRecIter* self, PyObject* maybe_leaf_info) {
  PyObject* list = PyList_New(0);
  if (!list) return -1;
  Py_SETREF(self->_fRemainingClassScopeList, list);
  PyObject* for_scope_b = ForScopeOf(maybe_leaf_info);
  if (!for_scope_b) return -1;
  Ref for_scope = Ref::borrow(for_scope_b);
  Ref rec = Ref::borrow(maybe_leaf_info);
  // The specialised name, when the record has one, is used for the details, so that the bases are
  // those of the specialised class.
  PyObject* spec = reinterpret_cast<CScopeRec*>(maybe_leaf_info)->specialized_cls_name;
  Ref cls_name = Ref::borrow(spec != Py_None ? spec : AsScope(for_scope.get())->name);
  Ref cls_scope(ScopeOf(AsScope(for_scope.get())->loc, cls_name.get()));
  if (!cls_scope) return -1;
  PyObject* store = EngineMember(self->_fEngine, &deduceengine::CDeduceEngine::_fDetailsStore,
                                 "_fDetailsStore", DetailsStoreType(), "GetDetails");
  if (!store) return -1;
  Ref hold(Py_NewRef(store));
  auto* st = reinterpret_cast<deduceddetails::CDetailsStore*>(store);
  Ref details(reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(st->base.vtab)
                  ->GetDetails(st, cls_scope.get(), self->_fCtx));
  if (!details) return -1;
  // Without details neither the leaf nor a base is queued.
  if (details.get() == Py_None) return 0;
  if (!extkit::CheckInstanceArg(details.get(), DetailsType(), "details", false)) return -1;
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details.get());
  if (!extkit::CheckInstanceArg(d->fPrimarySingle, SingleType(), "fPrimarySingle", false)) {
    return -1;
  }
  PyObject* primary_loc = reinterpret_cast<symrec::CSingleResolvedInfo*>(d->fPrimarySingle)->loc;
  // The leaf counts as the primary definition only if both the location and the scope name agree.
  int primary = PyObject_RichCompareBool(AsScope(for_scope.get())->loc, primary_loc, Py_EQ);
  if (primary > 0) {
    primary = PyObject_RichCompareBool(AsScope(for_scope.get())->name, d->fDefinedScopeName, Py_EQ);
  }
  if (primary < 0) return -1;
  // A stub-only walk starts at a leaf in a stub even when the primary definition is in
  // the source file, and visits every class in its module's stub (one without a stub
  // is passed over).
  Ref classes = Ref::borrow(self->_fRemainingClassScopeList);
  auto add_class = [&](PyObject* details_obj) -> int {
    Ref scope(PrimaryScopeOf(details_obj));
    if (scope && self->_fStubOnly) scope.reset(StubScopeOf(self->_fEngine, scope.get()));
    if (!scope) return -1;
    // A class without a stub comes back as None in a stub-only walk and is left out without an
    // error.
    return scope.get() == Py_None ? 0 : PyList_Append(classes.get(), scope.get());
  };
  if (!primary && self->_fStubOnly) {
    Ref stub(StubScopeOf(self->_fEngine, for_scope.get()));
    if (!stub) return -1;
    // By identity: StubScopeOf returns the same scope object when the leaf is already in a stub,
    // and that leaf is then taken as the start.
    primary = stub.get() == for_scope.get();
  }
  if (primary) {
    // The leaf's own record is at hand, so it is queued with its extras and not fetched again.
    // Otherwise the primary definition's scope goes to the front of the class list.
    if (self->vtab->_AddToPendingList(self, rec.get(), 1) < 0) return -1;
  } else if (add_class(details.get()) < 0) {
    return -1;
  }
  if (self->_fLeafOnly) return 0;
  // The list's order is kept, and with it the order in which bases are searched. None means that
  // no bases are known.
  Ref bases(PyObject_GetAttrString(details.get(), "fAllBaseDetailsList"));
  if (!bases) return -1;
  if (bases.get() == Py_None) return 0;
  Ref it(PyObject_GetIter(bases.get()));
  if (!it) return -1;
  while (Ref base{PyIter_Next(it.get())}) {
    if (add_class(base.get()) < 0) return -1;
  }
  // The loop ends alike at the end of the list and on an error in the iteration, so the two are
  // told apart here.
  return PyErr_Occurred() ? -1 : 0;
}

// The instance scopes of classes, kept by the identity of the class's location and
// scope name: the type bases of attribute lookups are the same few classes at every
// lookup, whose instance name and scope were made and freed each time.
extkit::PairSlots<64> gInstanceScopes;

// The instance scopes of the class `name` of a location (its scope name given).
int AddInstancesOfClass(CScopeRecIter* self, PyObject* loc, PyObject* cls_scope_name) {
  // Found by the identity of the two objects, without comparing them. A miss just means that the
  // scope is built again and kept for the next lookup.
  Ref inst = Ref::borrow(gInstanceScopes.Find(loc, cls_scope_name));
  if (!inst) {
    Ref inst_name(gCalls.GetInstanceNameForClass(cls_scope_name));
    if (!inst_name) return -1;
    inst.reset(ScopeOf(loc, inst_name.get()));
    if (!inst) return -1;
    gInstanceScopes.Keep(loc, cls_scope_name, inst.get());
  }
  return self->vtab->_AddInstanceScopesToExtraList(self, inst.get(), Py_None);
}

// Queues what an object offers through its own type. A module gets the instance scopes of
// ModuleType, a function those of FunctionType, a class those of the builtin type and, for Python
// 2, of ClassType as well.
EXTKIT_PROFILE_SITE(SC_AddNonInstanceScopeBasesToExtraList, "CScopeRecIter._AddNonInstanceScopeBasesToExtraList")
int SC_AddNonInstanceScopeBasesToExtraList(CScopeRecIter* self, int is_def) {
  if (self->_fLeafOnly) return 0;
  placememo::CPlaceMemo* cache = LocCacheOf(self->_fEngine);
  if (!cache) return -1;
  Ref hold(Py_NewRef(Obj(cache)));
  PyObject* types_class = nullptr;
  bool with_type = false;
  // An iterator without a leaf is treated like one over a module.
  const int top = self->fLeafScope == Py_None
                      ? 1
                      : symrec::CScope_IsTopLevelModule(AsScope(self->fLeafScope));
  if (top < 0) return -1;
  if (top) {
    types_class = gCalls.module_type;
  } else if (is_def) {
    types_class = gCalls.function_type;
  } else {
    const Py_ssize_t major = MemoMethods(cache)->GetPythonMajorVersion(cache);
    if (major == -1 && PyErr_Occurred()) return -1;
    // Old-style classes exist up to Python 2. With major version 2 both ClassType and the builtin
    // type are queued, with 3 just the builtin type.
    if (major <= 2) types_class = gCalls.class_type;
    with_type = true;
  }
  if (types_class) {
    Ref scope(MemoMethods(cache)->GetTypesClassScope(cache, types_class, self->_fCtx));
    if (!scope) return -1;
    // A missing types class is passed over, and the builtin type may still be queued below.
    if (scope.get() != Py_None) {
      if (!extkit::CheckInstanceArg(scope.get(), ScopeType(), "types class scope", false) ||
          AddInstancesOfClass(self, AsScope(scope.get())->loc, AsScope(scope.get())->name) < 0) {
        return -1;
      }
    }
  }
  if (with_type) {
    Ref loc(placememo::GetBuiltinLoc(cache));
    if (!loc) return -1;
    // The builtins module may have no known location; nothing is queued then.
    if (loc.get() != Py_None && AddInstancesOfClass(self, loc.get(), gCalls.type_class_name) < 0) {
      return -1;
    }
  }
  return 0;
}

// Queues what a record brings along: first the targets of its star imports, then, for a module,
// the submodules imported into its package. This order is the order in which lookups see them.
EXTKIT_PROFILE_SITE(SC_AddExtraToPendingList, "CScopeRecIter._AddExtraToPendingList")
int SC_AddExtraToPendingList(CScopeRecIter* self, PyObject* info) {
  PyObject* for_scope_b = ForScopeOf(info);
  if (!for_scope_b) return -1;
  Ref for_scope = Ref::borrow(for_scope_b);
  Ref hold = Ref::borrow(info);
  if (!self->_fSkipImportStar) {
    // A star import is stored among the record's facts under the name "*", so its absence is a
    // cheap way out.
    Ref star(RecInfoBytes(info, gCalls.star));
    if (!star) return -1;
    if (star.get() != Py_None && self->vtab->_AddImportStarInfoToExtraList(self, info) < 0) {
      return -1;
    }
  }
  const int top = symrec::CScope_IsTopLevelModule(AsScope(for_scope.get()));
  if (top < 0) return -1;
  return top ? self->vtab->_AddImplicitPackageInfoToExtraList(self, AsScope(for_scope.get())->loc)
             : 0;
}

// One from-import entry of a star import: queues its target.  0, or -1.
int AddStarTarget(CScopeRecIter* self, PyObject* info, PyObject* entry) {
  symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
  // The entry unpacks to a pair whose first part is the module's name. The second part is not
  // used, because a star import names no single thing.
  Ref pair(ops->vtab->UnpackFromImport(ops, entry));
  if (!pair) return -1;
  Ref parts[2];
  if (!extkit::UnpackExactly(pair.get(), 2, parts)) return -1;
  PyObject* mod_name = parts[0].get();
  if (mod_name == Py_None) return 0;
  PyObject* from_loc = AsScope(ForScopeOf(info))->loc;
  // Held because the engine call below may replace or drop the importing record, to which this
  // location belongs.
  Ref hold_from = Ref::borrow(from_loc);
  deduceengine::CDeduceEngine* e = NeedEngine(self->_fEngine, "GetLocForNameInImportNamespace");
  if (!e) return -1;
  deduceengine::CtxArgs ctx_args;
  ctx_args.n = 1;
  ctx_args.ctx = self->_fCtx;
  Ref target(reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(e->base.vtab)
                 ->GetLocForNameInImportNamespace(e, mod_name, from_loc, &ctx_args));
  if (!target) return -1;
  if (target.get() == Py_None) {
    // The standard library star-imports from the module of the running platform, nt on Windows or
    // posix elsewhere, so one of them is bound to be missing. That is no gap in the analysis, and
    // nothing is marked or queued for it.
    if (PyUnicode_Check(mod_name) && (PyUnicode_EqualToUTF8(mod_name, "nt") ||
                                      PyUnicode_EqualToUTF8(mod_name, "posix"))) {
      placememo::CPlaceMemo* cache = LocCacheOf(self->_fEngine);
      if (!cache) return -1;
      const int stdlib = MemoMethods(cache)->IsStdlibModule(cache, from_loc);
      if (stdlib == -2 || (stdlib < 0 && PyErr_Occurred())) return -1;
      if (stdlib) return 0;
    }
    if (self->_fCtx != Py_None) {
      // The context class's constants exist only once its module has loaded.
      if (!gCalls.kMissingImportStar) {
        gCalls.kMissingImportStar = PyObject_GetAttrString(Obj(CtxType()), "kMissingImportStar");
        if (!gCalls.kMissingImportStar) return -1;
      }
      auto* ctx = reinterpret_cast<deducectx::CInferContext*>(self->_fCtx);
      // The star import could have brought in any name, so results worked out from here on are
      // recorded as incomplete.
      if (ctx->vtab->MarkAsIncomplete(ctx, gCalls.kMissingImportStar, nullptr) < 0) return -1;
    } else {
      extkit::RaiseNoneAttribute("MarkAsIncomplete");
      return -1;
    }
    // The None in the queue shows the walker that something stood at this place in the order and
    // could not be found.
    return AppendPending(self, Py_None);
  }
  // The same marker _FetchScope sets for modules. If a star-imports b and b star-imports a,
  // fetching a marks it, following the import marks b, and b's import finds a marked and stops.
  Ref marker(Obj(symrec::gShared.WildcardScope(target.get())));
  if (!marker) return -1;
  const int added = AddPairSeen(self, marker.get());
  // 0 means the target was queued before, which is success with nothing to do; a negative value is
  // passed on as the failure.
  if (added <= 0) return added;
  // Not the target's plain record but a copy restricted to the names that its __all__ and the
  // importing chain let through.
  Ref copy(self->vtab->_GetScopeRecForImportStar(self, target.get(), info));
  if (!copy || !CheckRecOrNone(copy.get()) || AppendPending(self, copy.get()) < 0) return -1;
  // Follows the target's own star imports at once, so they are queued right after the target and
  // before the next star import of the importing module. The copy is passed on, and with it the
  // names that restrict the chain.
  if (copy.get() != Py_None && !self->_fSkipImportStar) {
    Ref star(RecInfoBytes(copy.get(), gCalls.star));
    if (!star) return -1;
    if (star.get() != Py_None &&
        self->vtab->_AddImportStarInfoToExtraList(self, copy.get()) < 0) {
      return -1;
    }
  }
  return self->vtab->_AddImplicitPackageInfoToExtraList(self, target.get());
}

// Walks the "*" entry of a record and queues the target of each from-import in it. AddStarTarget
// calls back here for targets that star-import in turn; the visited markers keep this from running
// in circles.
EXTKIT_PROFILE_SITE(SC_AddImportStarInfoToExtraList, "CScopeRecIter._AddImportStarInfoToExtraList")
int SC_AddImportStarInfoToExtraList(CScopeRecIter* self, PyObject* info) {
  PyObject* for_scope_b = ForScopeOf(info);
  if (!for_scope_b) return -1;
  Ref for_scope = Ref::borrow(for_scope_b);
  Ref hold = Ref::borrow(info);
  Ref star(RecInfoBytes(info, gCalls.star));
  if (!star) return -1;
  if (star.get() == Py_None) return 0;
  if (self->_fPendingNextInfoList == Py_None) {
    PyObject* list = PyList_New(0);
    if (!list) return -1;
    Py_SETREF(self->_fPendingNextInfoList, list);
  }
  // Entries are read with the module as their default scope, since a star import is resolved
  // against the module it stands in.
  Ref module(Obj(AsScope(for_scope.get())->vtab->ModuleScope(AsScope(for_scope.get()))));
  if (!module) return -1;
  PrefixFilterArgs only;
  only.n = 1;
  only.prefix_filter = gState._kFromImportOnly;
  Ref inner_obj(InfoBytesIterImpl(star.get(), AsScope(module.get()), self->_fEngine, self->_fCtx,
                                  &only));
  if (!inner_obj) return -1;
  CInfoBytesIter* inner = AsInfoBytesIter(inner_obj.get());
  int rc = 0;
  for (;;) {
    const int r = inner->vtab->AdvanceToNext(inner);
    // Both the end and a failure stop the loop; after it the inner iterator is released in either
    // case.
    if (r != 1) {
      rc = r == -2 ? -1 : 0;
      break;
    }
    Ref entry(inner->vtab->GetCurrentInfoBytes(inner));
    if (!entry || AddStarTarget(self, info, entry.get()) < 0) {
      rc = -1;
      break;
    }
  }
  PyObject* exc = PyErr_GetRaisedException();
  // Called with the pending exception set aside and put back afterwards, so that recycling neither
  // disturbs it nor hides it.
  const int done = inner->vtab->Done(inner);
  if (exc) {
    PyErr_SetRaisedException(exc);
    return -1;
  }
  return rc < 0 || done < 0 ? -1 : 0;
}

// The values of the target's __all__, from the engine's cache or the value finder.
PyObject* AllValues(CScopeRecIter* self, PyObject* imp_loc) {
  // The name of the target's __all__ at module level. It serves as the key in the engine's cache
  // and as the expression to be evaluated.
  Ref key(Obj(gCalls.FullyScopedName(imp_loc, gCalls.empty_str, gCalls.dot_all, nullptr)));
  if (!key) return nullptr;
  if (self->_fEngine == Py_None) {
    extkit::RaiseNoneAttribute("_fImportStarAllCache");
    return nullptr;
  }
  Ref cache(PyObject_GetAttrString(self->_fEngine, "_fImportStarAllCache"));
  if (!cache) return nullptr;
  Ref values(PyObject_CallMethod(cache.get(), "FindCachedResult", "OO", key.get(), self->_fCtx));
  if (!values) return nullptr;
  if (values.get() == Py_None) {
    if (self->_fCtx == Py_None) {
      extkit::RaiseNoneAttribute("SubContext");
      return nullptr;
    }
    auto* ctx = reinterpret_cast<deducectx::CInferContext*>(self->_fCtx);
    // Evaluated in a context of its own and not in the walk's. The values are stored in the cache
    // together with that context.
    Ref sub(Obj(ctx->vtab->SubContext(ctx, nullptr)));
    if (!sub) return nullptr;
    auto* subctx = reinterpret_cast<deducectx::CInferContext*>(sub.get());
    if (subctx->vtab->SetWholeExpr(subctx, key.get(), 1) < 0) return nullptr;
    // Imported at the point of use, when all modules have had the chance to load.
    Ref constvalues(PyImport_ImportModule("pysource.constvalues"));
    if (!constvalues) return nullptr;
    Ref make(PyObject_GetAttrString(constvalues.get(), "CreateValueFinder"));
    if (!make) return nullptr;
    Ref finder(PyObject_CallOneArg(make.get(), self->_fEngine));
    if (!finder) return nullptr;
    values.reset(PyObject_CallMethod(finder.get(), "FindValues", "OO", key.get(), sub.get()));
    Ref destroyed(PyObject_CallMethod(finder.get(), "destroy", nullptr));
    if (!values || !destroyed) return nullptr;
    Ref stored(PyObject_CallMethod(cache.get(), "StoreCachedResult", "OOO", key.get(),
                                   values.get(), sub.get()));
    if (!stored || subctx->vtab->Done(subctx) < 0) return nullptr;
  }
  // A None is allowed and means that the values are not known; the caller then adds no
  // restriction.
  if (values.get() != Py_None && !PyTuple_Check(values.get())) {
    extkit::RaiseExpected("tuple", values.get());
    return nullptr;
  }
  return values.release();
}

// Star-import copies kept by target record.  A copy stands while the target holds the
// same field objects with the same sizes (the facts cache replaces a record rather than
// changing it; the sizes guard its dictionaries) and the names restricting it are
// equal.  Each key and field object is held, so no freed address comes back as a
// match.  The table is emptied when it reaches its bound.
struct StarCopy {
  PyObject* fields = nullptr;  // tuple of the target's fields as seen at the copy
  PyObject* names = nullptr;   // the restricting names (a frozenset) or None
  PyObject* copy = nullptr;
  // Sizes of the four dictionaries in the order FieldsOf writes them, -1 for a field that is not a
  // dictionary.
  Py_ssize_t sizes[4] = {};
  // Bit 1 is set for an incomplete record and bit 2 for one that does not exist.
  int flags = 0;
};
// Made at the first copy kept. The map owns a reference to its keys and to the three objects of
// each entry, and these are counted by hand.
std::unordered_map<PyObject*, StarCopy>* gStarCopies = nullptr;
// On reaching this number the whole table is dropped at the next copy, so no order of use has to
// be kept.
constexpr size_t kMaxStarCopies = 1024;

// Keeps "no dictionary" apart from an empty one: None gives -1 and {} gives 0, so a field going
// from one to the other is seen as a change.
Py_ssize_t SizeOrMinus(PyObject* d) { return PyDict_Check(d) ? PyDict_GET_SIZE(d) : -1; }

// Takes the state of a record for comparison, as borrowed pointers. KeepStarCopy stores this order
// in its tuple and KeptStarCopy compares by position, so both depend on it staying the same.
void FieldsOf(CScopeRec* r, PyObject* out[9], Py_ssize_t sizes[4], int* flags) {
  PyObject* f[9] = {r->key, r->disk_mtime, r->type_equivs, r->_domains, r->inst_type_equivs,
                    r->_inst_domains, r->scope_ibytes, r->merged_keys, r->specialized_cls_name};
  for (int i = 0; i < 9; ++i) out[i] = f[i];
  sizes[0] = SizeOrMinus(r->type_equivs);
  sizes[1] = SizeOrMinus(r->_domains);
  sizes[2] = SizeOrMinus(r->inst_type_equivs);
  sizes[3] = SizeOrMinus(r->_inst_domains);
  *flags = (r->incomplete ? 1 : 0) | (r->does_not_exist ? 2 : 0);
}

// Releases the entry's three objects but not the map's key, which the caller releases when the
// entry itself goes.
void DropStarCopy(StarCopy& e) {
  Py_XDECREF(e.fields);
  Py_XDECREF(e.names);
  Py_XDECREF(e.copy);
}

// The kept copy (a new reference), or null: none matches, or an exception is set.
PyObject* KeptStarCopy(PyObject* target, PyObject* names) {
  if (!gStarCopies) return nullptr;
  auto found = gStarCopies->find(target);
  if (found == gStarCopies->end()) return nullptr;
  const StarCopy& e = found->second;
  PyObject* now[9];
  Py_ssize_t sizes[4];
  int flags;
  FieldsOf(reinterpret_cast<CScopeRec*>(target), now, sizes, &flags);
  // Flags, field identities and sizes are compared first, as they cost no Python calls; the name
  // sets are compared last.
  if (flags != e.flags) return nullptr;
  for (int i = 0; i < 9; ++i) {
    // By identity: an equal but different object means that the record was given a new field, and
    // the copy is not reused.
    if (PyTuple_GET_ITEM(e.fields, i) != now[i]) return nullptr;
  }
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] != e.sizes[i]) return nullptr;
  }
  if ((names == Py_None) != (e.names == Py_None)) return nullptr;
  if (names != Py_None) {
    const int same = PyObject_RichCompareBool(names, e.names, Py_EQ);
    // Also covers a comparison that failed. The exception stays set, and the caller looks for it
    // when it receives null.
    if (same <= 0) return nullptr;
  }
  return Py_NewRef(e.copy);
}

int KeepStarCopy(PyObject* target, PyObject* names, PyObject* copy) {
  if (!gStarCopies) gStarCopies = new std::unordered_map<PyObject*, StarCopy>();
  // With 1024 entries present all are released before the new one goes in, so the table does not
  // grow past that number.
  if (gStarCopies->size() >= kMaxStarCopies) {
    for (auto& [key, e] : *gStarCopies) {
      DropStarCopy(e);
      Py_DECREF(key);
    }
    gStarCopies->clear();
  }
  StarCopy e;
  PyObject* now[9];
  FieldsOf(reinterpret_cast<CScopeRec*>(target), now, e.sizes, &e.flags);
  e.fields = PyTuple_New(9);
  if (!e.fields) return -1;
  for (int i = 0; i < 9; ++i) PyTuple_SET_ITEM(e.fields, i, Py_NewRef(now[i]));
  // A frozen copy, so that later changes to the caller's set cannot alter what the entry was made
  // for. A set and a frozenset with the same members compare equal, so the lookup still matches.
  e.names = names == Py_None ? Py_NewRef(Py_None) : PyFrozenSet_New(names);
  if (!e.names) {
    Py_DECREF(e.fields);
    return -1;
  }
  e.copy = Py_NewRef(copy);
  // An entry already there for the target is stale, since the lookup did not match it; its objects
  // are released and replaced. The target's own reference is taken only for a new key, as an
  // existing key already holds one.
  auto [at, added] = gStarCopies->try_emplace(target, e);
  if (added) {
    Py_INCREF(target);
  } else {
    DropStarCopy(at->second);
    at->second = e;
  }
  return 0;
}

// Gives the target module's record as a star import sees it, or None when the module has no
// record. The copy carries the set of names it is restricted to, and further star imports inherit
// it from there.
EXTKIT_PROFILE_SITE(SC_GetScopeRecForImportStar, "CScopeRecIter._GetScopeRecForImportStar")
PyObject* SC_GetScopeRecForImportStar(CScopeRecIter* self, PyObject* imp_loc, PyObject* info) {
  if (!extkit::CheckInstanceArg(info, ScopeRecType(), "info", false)) return nullptr;
  Ref global(Obj(symrec::gShared.GlobalScope(imp_loc)));
  if (!global) return nullptr;
  Ref target(EngineGetScopeRec(self->_fEngine, global.get(), self->_fCtx));
  if (!target || target.get() == Py_None) return target.release();
  Ref all(RecInfoBytes(target.get(), gCalls.dunder_all));
  if (!all) return nullptr;
  Ref values;
  // The values of __all__ are worked out only for a module that defines it, for that can mean
  // evaluating an expression.
  if (all.get() != Py_None) {
    values.reset(AllValues(self, imp_loc));
    if (!values) return nullptr;
  }
  // The names allowed by the imports before this one in the chain. They are copied into a new set,
  // so that narrowing it below does not change the importing record.
  PyObject* inherited = reinterpret_cast<CScopeRec*>(info)->import_all_set;
  Ref names = Ref::borrow(Py_None);
  if (inherited != Py_None) {
    names.reset(PySet_New(inherited));
    if (!names) return nullptr;
  }
  if (values && values.get() != Py_None && PyTuple_GET_SIZE(values.get()) > 0) {
    // Only the first of the possible values is used. If it is not a sequence of strings, the names
    // stay as inherited.
    PyObject* first = PyTuple_GET_ITEM(values.get(), 0);
    int strings = gCalls.IsSequenceOfStrings(first);
    if (strings < 0) {
      // A first value that cannot be iterated adds no restriction.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
      strings = 0;
    }
    if (strings) {
      if (names.get() == Py_None) {
        names.reset(PySet_New(first));
        if (!names) return nullptr;
      } else {
        // A name has to pass each step of the chain: with x and y inherited and y and z in this
        // __all__, only y is left.
        Ref kept(PyObject_CallMethod(names.get(), "intersection_update", "O", first));
        if (!kept) return nullptr;
      }
    }
  }
  // The engine's own record class copies the same way each time: a copy made for the
  // same target and names is handed out again while the target's fields are unchanged.
  const bool own_class = Py_TYPE(target.get()) == ScopeRecType();
  if (own_class) {
    PyObject* kept = KeptStarCopy(target.get(), names.get());
    // Returns the kept copy on a hit and null with the exception on a failed comparison; on a
    // plain miss the copy is made below.
    if (kept || PyErr_Occurred()) return kept;
  }
  Ref copy_method(PyObject_GetAttrString(target.get(), "Copy"));
  if (!copy_method) return nullptr;
  // The copy keeps the target's key, so its for_scope still names the module the facts come from,
  // and it is marked as reached by a star import.
  Ref kwargs(Py_BuildValue("{sOsOsOsO}", "inst_only", Py_False, "keep_key", Py_True,
                           "from_import_star", Py_True, "import_all_set", names.get()));
  Ref no_args(PyTuple_New(0));
  if (!kwargs || !no_args) return nullptr;
  Ref copy(PyObject_Call(copy_method.get(), no_args.get(), kwargs.get()));
  if (!copy || !CheckRecOrNone(copy.get())) return nullptr;
  if (own_class && KeepStarCopy(target.get(), names.get(), copy.get()) < 0) return nullptr;
  return copy.release();
}

// Queues the submodules that are visible in a package because something imported them, at most
// once per __init__ location in a walk.
EXTKIT_PROFILE_SITE(SC_AddImplicitPackageInfoToExtraList, "CScopeRecIter._AddImplicitPackageInfoToExtraList")
int SC_AddImplicitPackageInfoToExtraList(CScopeRecIter* self, PyObject* init_loc) {
  placememo::CPlaceMemo* cache = LocCacheOf(self->_fEngine);
  if (!cache) return -1;
  Ref hold(Py_NewRef(Obj(cache)));
  Ref pairs(MemoMethods(cache)->GetImplicitImportPairs(cache, init_loc));
  if (!pairs) return -1;
  const int any = PyObject_IsTrue(pairs.get());
  // No implicit imports gives 0 and a failed test -1, and both are already what this operation
  // returns.
  if (any <= 0) return any;
  Ref dir_name(PyObject_GetAttr(gCalls.symrec_module, gCalls.str_kPackageDirScope));
  if (!dir_name) return -1;
  // A different marker from the one for visited modules, made with the package directory's scope
  // name. A package whose module was visited can therefore still have its implicit imports added,
  // but not twice.
  Ref marker(ScopeOf(init_loc, dir_name.get()));
  if (!marker) return -1;
  const int added = AddPairSeen(self, marker.get());
  if (added <= 0) return added;
  Ref rec(MemoMethods(cache)->GetImplicitPackageInfo(cache, init_loc));
  if (!rec) return -1;
  // There were pairs, so a record is expected. With debug checks on its absence raises an error
  // naming the location; otherwise nothing is queued.
  if (rec.get() == Py_None) {
    if (extkit::gDebugChecks) {
      PyErr_SetObject(PyExc_AssertionError, init_loc);
      return -1;
    }
    return 0;
  }
  if (!CheckRecOrNone(rec.get())) return -1;
  return AppendPending(self, rec.get());
}

// Matched to the table's members by position. The function test names -2 as its failure value,
// since 0 and 1 are its answers.
const CScopeRecIter_vtab kScopeRecIterVtab = {
    extkit::Profiled<SC_DoneSite, SC_Done>,
    extkit::Profiled<SC_InitSite, SC_Init>,
    extkit::Profiled<SC_InitNonBlankSite, SC_InitNonBlank>,
    extkit::Profiled<SC_AddInstanceScopesToExtraListSite, SC_AddInstanceScopesToExtraList>,
    extkit::Profiled<SC_InitForClassAttribResolutionSite, SC_InitForClassAttribResolution>,
    extkit::Profiled<SC_GetNextSite, SC_GetNext>,
    extkit::Profiled<SC_IsDefScopeSite, SC_IsDefScope, -2>,
    extkit::Profiled<SC_GetNextScopeSite, SC_GetNextScope>,
    extkit::Profiled<SC_AddNonInstanceScopeBasesToExtraListSite, SC_AddNonInstanceScopeBasesToExtraList>,
    extkit::Profiled<SC_FetchScopeSite, SC_FetchScope>,
    extkit::Profiled<SC_AddToPendingListSite, SC_AddToPendingList>,
    extkit::Profiled<SC_AddExtraToPendingListSite, SC_AddExtraToPendingList>,
    extkit::Profiled<SC_AddImportStarInfoToExtraListSite, SC_AddImportStarInfoToExtraList>,
    extkit::Profiled<SC_GetScopeRecForImportStarSite, SC_GetScopeRecForImportStar>,
    extkit::Profiled<SC_AddImplicitPackageInfoToExtraListSite, SC_AddImplicitPackageInfoToExtraList>,
};

// ---------------------------------------------------------------------------
// The scope-record factory and the Python forms.

EXTKIT_PROFILE_SITE(ScopeRecIterBody, "ScopeRecIter")
PyObject* ScopeRecIterBody(symrec::CScope* scope, PyObject* engine, PyObject* ctx,
                           int include_builtins, int attrib_resolution,
                           const ScopeRecIterArgs* opt) {
  // One field list serves for the None fill, the collector and the release here, as this iterator
  // has no byte string to leave out.
  Ref it(TakeOrMake<CScopeRecIter, ScopeRecGc>(gState._gUnusedScopeRecIterList,
                                                &gScopeRecIterType, &kScopeRecIterVtab));
  if (!it) return nullptr;
  auto* self = reinterpret_cast<CScopeRecIter*>(it.get());
  // A null scope becomes None and gives a walk with nothing in it. If the initialisation fails,
  // the iterator is freed and does not return to the free list.
  if (self->vtab->_Init(self, scope ? Obj(scope) : Py_None, engine, ctx, include_builtins,
                        attrib_resolution, opt) < 0) {
    return nullptr;
  }
  return it.release();
}
constexpr ScopeRecIter_fn* ScopeRecIterImpl = extkit::Profiled<ScopeRecIterBodySite, ScopeRecIterBody>;

// The nine arguments of the factory and of _Init.
using ScopeRecOptions = extkit::Record<
    ScopeRecIterArgs, extkit::Field<"leaf_only", &ScopeRecIterArgs::leaf_only, extkit::Truth>,
    extkit::Field<"skip_import_star", &ScopeRecIterArgs::skip_import_star, extkit::Truth>,
    extkit::Field<"fallback_leaf_loc", &ScopeRecIterArgs::fallback_leaf_loc>,
    extkit::Field<"stub_only", &ScopeRecIterArgs::stub_only, extkit::Truth>>;

// The Python forms of the scope-record iterator's operations, through its table.
using CV = CScopeRecIter_vtab;
template <auto Slot, extkit::FixedName Name, class Result, class... Ps>
using SCForm = extkit::Method<extkit::TableSlot<Slot>, Name, Result, Ps...>;
using extkit::Arg;

// Added to the class by RunBody once the other modules have loaded. The operations named with an
// underscore are steps of the walk and expect an iterator that _Init has prepared.
PyMethodDef gScopeRecMethods[] = {
    SCForm<&CV::Done, "Done", extkit::AsNone>::Def(),
    SCForm<&CV::_Init, "_Init", extkit::AsNone,
           Arg<"scope", extkit::InstanceOf<ScopeType, true>>, Arg<"engine">, Arg<"ctx">,
           Arg<"include_builtins", extkit::Truth>, Arg<"attrib_resolution", extkit::Truth>,
           ScopeRecOptions>::Def(),
    SCForm<&CV::_InitNonBlank, "_InitNonBlank", extkit::AsNone>::Def(),
    SCForm<&CV::_AddInstanceScopesToExtraList, "_AddInstanceScopesToExtraList", extkit::AsNone,
           Arg<"leaf_scope">, Arg<"fallback_leaf_loc">>::Def(),
    SCForm<&CV::_InitForClassAttribResolution, "_InitForClassAttribResolution", extkit::AsNone,
           Arg<"maybe_leaf_info">>::Def(),
    SCForm<&CV::GetNext, "GetNext", extkit::AsObject<>>::Def(),
    SCForm<&CV::_IsDefScope, "_IsDefScope", extkit::AsBool, Arg<"scope_rec">>::Def(),
    SCForm<&CV::_GetNextScope, "_GetNextScope", extkit::AsObject<>, Arg<"scope">>::Def(),
    SCForm<&CV::_AddNonInstanceScopeBasesToExtraList, "_AddNonInstanceScopeBasesToExtraList",
           extkit::AsNone, Arg<"is_def", extkit::Truth>>::Def(),
    SCForm<&CV::_FetchScope, "_FetchScope", extkit::AsObject<>, Arg<"scope">,
           Arg<"add_extra", extkit::Truth>>::Def(),
    SCForm<&CV::_AddToPendingList, "_AddToPendingList", extkit::AsNone, Arg<"info">,
           Arg<"add_extra", extkit::Truth>>::Def(),
    SCForm<&CV::_AddExtraToPendingList, "_AddExtraToPendingList", extkit::AsNone,
           Arg<"info">>::Def(),
    SCForm<&CV::_AddImportStarInfoToExtraList, "_AddImportStarInfoToExtraList", extkit::AsNone,
           Arg<"info">>::Def(),
    SCForm<&CV::_GetScopeRecForImportStar, "_GetScopeRecForImportStar", extkit::AsObject<>,
           Arg<"imp_loc">, Arg<"info">>::Def(),
    SCForm<&CV::_AddImplicitPackageInfoToExtraList, "_AddImplicitPackageInfoToExtraList",
           extkit::AsNone, Arg<"init_loc">>::Def(),
    extkit::kEndMethods};

PyObject* SelfIter(PyObject* self) { return Py_NewRef(self); }

// __next__ over GetNext: StopIteration (a null result without an exception) at the
// sentinel.
template <class T>
PyObject* NextOver(PyObject* self) {
  auto* it = reinterpret_cast<T*>(self);
  // A failure gives null, which is not the sentinel, and so reaches the return with its exception
  // set; Python then raises it and does not end the loop quietly.
  PyObject* item = it->vtab->GetNext(it);
  if (item == gState.kExhaustedIterValue) {
    Py_DECREF(item);
    return nullptr;
  }
  return item;
}

// Made into a Python integer at each read. There is no setter, so Python code can watch the
// position but not move it.
PyObject* GetNextPosition(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<CInfoBytesIter*>(self)->_fNextPosition);
}


// Read-only views of the iterator's state. The released flag is not among them in this table or
// the next two, so Python code cannot see whether an iterator has gone back to its free list.
PyGetSetDef gInfoBytesGetSet[] = {
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fCompoundInfoBytes),
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fDefaultScope),
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fEngine),
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fCtx),
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fPrefixFilter),
    {"_fNextPosition", GetNextPosition, nullptr, nullptr, nullptr},
    EXTKIT_READONLY_OBJECT(CInfoBytesIter, _fCurrentTriple),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef gSingleGetSet[] = {
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fInfoBytesIter),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fSpecializedClsDetails),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fPendingSingleList),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fRemainingLookupResults),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fEngine),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fCtx),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fPrefixFilter),
    EXTKIT_READONLY_FLAG(CSingleResolvedIter, _fTransformSingles),
    EXTKIT_READONLY_OBJECT(CSingleResolvedIter, _fPyiClassForMismatchTransform),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef gScopeRecGetSet[] = {
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fEngine),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fCtx),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, fLeafScope),
    EXTKIT_READONLY_FLAG(CScopeRecIter, fLeafIsInstance),
    EXTKIT_READONLY_FLAG(CScopeRecIter, fLeafIsClass),
    EXTKIT_READONLY_FLAG(CScopeRecIter, fLeafIsDefLine),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, fFallbackLeafLoc),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fIncludeBuiltins),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fNextScope),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fInfoForNextScope),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fPendingNextInfoList),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fAttribResolution),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fRemainingClassScopeList),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fLeafOnly),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fSkipImportStar),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fStubOnly),
    EXTKIT_READONLY_FLAG(CScopeRecIter, _fLexicalDefSeen),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, _fPairsSeen),
    EXTKIT_READONLY_OBJECT(CScopeRecIter, fCurrScopeRec),
    EXTKIT_READONLY_FLAG(CScopeRecIter, fCurrIncludeNames),
    EXTKIT_READONLY_FLAG(CScopeRecIter, fCurrIncludeTypeParams),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The module functions, one table each for the load step that adds it.
PyMethodDef gInfoBytesIterDef[] = {
    IterFactory<InfoBytesIterImpl, "InfoBytesIter">::Def(
        "InfoBytesIter(compound_ibytes, default_scope, engine, ctx, prefix_filter=None)\n--\n\n"
        "An iterator over the entries of compound info bytes."),
    extkit::kEndMethods};
PyMethodDef gClearedSingleResolvedIterDef[] = {
    extkit::Function<ClearedSingleResolvedIterImpl, "ClearedSingleResolvedIter",
                     extkit::AsObject<>>::Def(
        "ClearedSingleResolvedIter()\n--\n\n"
        "A cleared single-resolved iterator, from the free list or new."),
    extkit::kEndMethods};
PyMethodDef gSingleResolvedIterDef[] = {
    IterFactory<SingleResolvedIterImpl, "SingleResolvedIter">::Def(
        "SingleResolvedIter(compound_ibytes, default_scope, engine, ctx, prefix_filter=None)"
        "\n--\n\n"
        "An iterator over the resolved records of compound info bytes."),
    extkit::kEndMethods};
PyMethodDef gScopeRecIterDef[] = {
    extkit::Function<ScopeRecIterImpl, "ScopeRecIter", extkit::AsObject<>,
                     Arg<"scope", ScopeOrNone>, Arg<"engine">, Arg<"ctx">,
                     Arg<"include_builtins", extkit::Truth>,
                     Arg<"attrib_resolution", extkit::Truth>, ScopeRecOptions>::Def(
        "ScopeRecIter(scope, engine, ctx, include_builtins, attrib_resolution, leaf_only=False, "
        "skip_import_star=False, fallback_leaf_loc=None, stub_only=False)\n--\n\n"
        "An iterator over the scope fact records seen from a scope, in lookup order."),
    extkit::kEndMethods};
PyMethodDef gSingleResolvedIterForLookupResultsDef[] = {
    extkit::Function<LookupResultsImpl, "SingleResolvedIterForLookupResults", extkit::AsObject<>,
                     Arg<"lookup_results">, Arg<"engine">, Arg<"ctx">, PrefixFilter>::Def(
        "SingleResolvedIterForLookupResults(lookup_results, engine, ctx, prefix_filter=None)"
        "\n--\n\n"
        "An iterator over the resolved records of name-lookup results."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The published factories.

constexpr InfoBytesIter_fn* kInfoBytesIterFactory = InfoBytesIterImpl;
constexpr SingleResolvedIter_fn* kSingleResolvedIterFactory = SingleResolvedIterImpl;
constexpr ClearedSingleResolvedIter_fn* kClearedFactory = ClearedSingleResolvedIterImpl;
constexpr SingleResolvedIterForLookupResults_fn* kLookupResultsFactory = LookupResultsImpl;
constexpr ScopeRecIter_fn* kScopeRecIterFactory = ScopeRecIterImpl;

// The next record of a walk for C callers that can do without the record object. It returns 1 with
// the fields filled and no item, 0 with an item, which may be the sentinel, and -1 on failure.
EXTKIT_PROFILE_SITE(NextEntryFieldsBody, "NextEntryFields")
int NextEntryFieldsBody(PyObject* iter, deduceengine::EntryFields* fields, PyObject** item) {
  if (!extkit::CheckInstanceArg(iter, &gSingleResolvedIterType, "iter", false)) return -1;
  // Emptied first, because a set entry is what tells "the fields are filled" from an item that is
  // None; one left from an earlier call would be misread.
  fields->entry.reset();
  *item = NextRecord(reinterpret_cast<CSingleResolvedIter*>(iter), fields);
  if (!*item) return -1;
  // None stands for the fields only where they were set; a record path's None is an item.
  if (*item != Py_None || !fields->entry) return 0;
  Py_DECREF(*item);
  *item = nullptr;
  return 1;
}
constexpr NextEntryFields_fn* kNextEntryFieldsImpl =
    extkit::Profiled<NextEntryFieldsBodySite, NextEntryFieldsBody, -1>;

// Runs before this module imports anything, so that a module importing this one in the middle of
// the load finds the tables and factories. What the factories need at run time is bound only
// later.
int PublishExports(PyObject* m) {
  Shared& own = gShared;
  own.info_bytes_iter = {&gInfoBytesIterType, &kInfoBytesIterVtab};
  own.single_resolved_iter = {&gSingleResolvedIterType, &kSingleResolvedIterVtab};
  own.scope_rec_iter = {&gScopeRecIterType, &kScopeRecIterVtab};
  // The address and not the value, since RunBody still replaces the object after this point.
  own.kExhaustedIterValue = &gState.kExhaustedIterValue;
  own.SingleResolvedIterForLookupResults = kLookupResultsFactory;
  own.InfoBytesIter = kInfoBytesIterFactory;
  own.SingleResolvedIter = kSingleResolvedIterFactory;
  own.ClearedSingleResolvedIter = kClearedFactory;
  own.ScopeRecIter = kScopeRecIterFactory;
  own.NextEntryFields = kNextEntryFieldsImpl;
  // Set to None for now so that a reader during the load finds a real object and not null.
  Py_XSETREF(gState.kExhaustedIterValue, Py_NewRef(Py_None));
  using extkit::Export;
  if (Export(m, kkExhaustedIterValue, &gState.kExhaustedIterValue) < 0 ||
      Export(m, kSingleResolvedIterForLookupResults, kLookupResultsFactory) < 0 ||
      Export(m, kInfoBytesIter, kInfoBytesIterFactory) < 0 ||
      Export(m, kSingleResolvedIter, kSingleResolvedIterFactory) < 0 ||
      Export(m, kClearedSingleResolvedIter, kClearedFactory) < 0 ||
      Export(m, kScopeRecIter, kScopeRecIterFactory) < 0) {
    return -1;
  }
  return Export(m, kNextEntryFields, kNextEntryFieldsImpl);
}

// Fills in the slots of the static types and publishes them with their tables. This has to be done
// before they are used as types by other modules, and so also before the imports.
int CreateClasses(PyObject* m) {
  PyTypeObject& ib = gInfoBytesIterType;
  ib.tp_new = InfoBytes_new;
  ib.tp_init = kIterInit<CInfoBytesIter, "CInfoBytesIter">;
  // The collector visits the shorter list and the release further down uses the full one. Were
  // they swapped, the byte strings would leak.
  ib.tp_traverse = InfoBytesGc::Traverse;
  ib.tp_clear = ClearToNone<InfoBytesGc>;
  ib.tp_dealloc = DeallocAll<InfoBytesAll>;
  ib.tp_iter = SelfIter;
  ib.tp_iternext = NextOver<CInfoBytesIter>;
  ib.tp_getset = gInfoBytesGetSet;
  ib.tp_doc = "Iterator over the entries of compound info bytes.";
  PyTypeObject& sr = gSingleResolvedIterType;
  sr.tp_new = Single_new;
  sr.tp_init = kIterInit<CSingleResolvedIter, "CSingleResolvedIter">;
  sr.tp_traverse = SingleGc::Traverse;
  sr.tp_clear = ClearToNone<SingleGc>;
  sr.tp_dealloc = DeallocAll<SingleAll>;
  sr.tp_iter = SelfIter;
  sr.tp_iternext = NextOver<CSingleResolvedIter>;
  sr.tp_getset = gSingleGetSet;
  sr.tp_doc = "Iterator over the resolved records of compound info bytes or lookup results.";
  PyTypeObject& sc = gScopeRecIterType;
  // No tp_init is set for this class, as its __new__ refuses to make an instance.
  sc.tp_new = ScopeRecNew::New<"CScopeRecIter">;
  sc.tp_traverse = ScopeRecGc::Traverse;
  sc.tp_clear = ClearToNone<ScopeRecGc>;
  // The collector's field list is complete for this class, so its own release function does.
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
  // Binds the C side of the modules used, after this module's exports are in place: some of them
  // import this module in turn and may do so while this runs.
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      scoperec::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0 || deduceddetails::ImportShared() < 0) {
    return -1;
  }
  if (deducetyping::ImportShared() < 0 ||
      extkit::Import(quickget::kModuleName, quickget::kGetTokenEnd, gCalls.GetTokenEnd) < 0) {
    return -1;
  }
  if (extkit::Import(symrec::kModuleName, symrec::kNonNestedFindBytes,
                     gCalls.NonNestedFindBytes) < 0) {
    return -1;
  }
  using extkit::Import;
  if (Import(symrec::kModuleName, symrec::kGetSpecializedClassName,
             gCalls.GetSpecializedClassName) < 0 ||
      Import(symrec::kModuleName, symrec::kGetInstanceNameForClass,
             gCalls.GetInstanceNameForClass) < 0 ||
      Import(symrec::kModuleName, symrec::kFullyScopedName, gCalls.FullyScopedName) < 0) {
    return -1;
  }
  return Import(textkit::kModuleName, textkit::kIsSequenceOfStrings, gCalls.IsSequenceOfStrings);
}

// The constants of the walks: the names looked up at each use, the kind codes.
int BindCalls(PyObject* m) {
  // Runs after both kinds of import: the kind codes are read through the bound variables of
  // symrec, and two of the modules are read back as attributes of this one.
  Calls& c = gCalls;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // The kind codes are copied into plain characters once, so that the prefix loop compares bytes
  // without following a pointer each time.
  c.url_kind = *v.kSpecificUrlKind;
  c.scope_kind = *v.kSpecificScopeKind;
  c.cond_kind = *v.kConditionalKind;
  c.builtin_kind = *v.kBuiltinModuleKind;
  c.typing_kind = *v.kTypingModuleKind;
  c.plain_kind = *v.kPlainEquivKind;
  // Releases an earlier value first, so running the module body again does not leak. The null
  // results are all tested together below.
  Py_XSETREF(c.symrec_module, PyObject_GetAttrString(m, "symrec"));
  Py_XSETREF(c.location_module, PyObject_GetAttrString(m, "location"));
  Py_XSETREF(c.space, PyBytes_FromStringAndSize(" ", 1));
  Py_XSETREF(c.empty_str, PyUnicode_FromStringAndSize("", 0));
  if (!c.symrec_module || !c.location_module ||
      c.url_locations.Bind(c.symrec_module, c.location_module, true) < 0 || !c.space ||
      !c.empty_str) {
    return -1;
  }
  // Pairs a field with its text, so the whole set can be interned in one call. Interned names make
  // the attribute and dictionary lookups that use them quicker.
  struct Text { PyObject** field; const char* text; };
  const Text texts[] = {{&c.str_kPackageDirScope, "kPackageDirScope"}, {&c.str_fUrl, "fUrl"},
                        {&c.str_init, "__init__"}, {&c.star, "*"}, {&c.dunder_all, "__all__"},
                        {&c.dot_all, ".__all__"}, {&c.type_class_name, "type|0|"},
                        {&c.module_type, "ModuleType"}, {&c.function_type, "FunctionType"},
                        {&c.class_type, "ClassType"}};
  return extkit::InternAll(texts);
}

// The Python modules made available as attributes of this one. BindCalls depends on symrec and
// location being there.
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


int RunBody(PyObject* m) {
  // The modules must be imported before the constants are bound, since the binding reads two of
  // them from the module object.
  if (extkit::ImportPythonModules(m, kPythonImports) < 0 || BindCalls(m) < 0) return -1;
  ModuleState& st = gState;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  st._kMaxUnusedIterListLength = 100;
  Py_XSETREF(st._gUnusedInfoBytesIterList, PyList_New(0));
  // Takes the place of the None that was published earlier. From here on the end of a walk can be
  // told from an item that is None.
  Py_XSETREF(st.kExhaustedIterValue, NewPlainObject());
  Py_XSETREF(st._kNotStartedIterValue, NewPlainObject());
  if (!st._gUnusedInfoBytesIterList || !st.kExhaustedIterValue || !st._kNotStartedIterValue ||
      PyModule_AddFunctions(m, gInfoBytesIterDef) < 0) {
    return -1;
  }
  // Built at this point and not in a static initialiser because the prefixes come from symrec,
  // which has to be loaded first.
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
  // Kept on the C side and not added to the module, unlike the class and function filter.
  Py_XSETREF(st._kFromImportOnly, KindFilter({*v.kFromImportPrefix}));
  if (!st._kFromImportOnly || extkit::AddMethods(&gScopeRecIterType, gScopeRecMethods) < 0) {
    return -1;
  }
  Py_XSETREF(st._gUnusedScopeRecIterList, PyList_New(0));
  if (!st._gUnusedScopeRecIterList) return -1;
  // The last step: with this the factory for scope walks becomes visible to Python, when its free
  // list, filter and methods are all in place.
  return PyModule_AddFunctions(m, gScopeRecIterDef);
}

int Body(PyObject* m) {
  // The order is what lets modules that import one another load: exports and classes come first,
  // then the imports, which may lead back here. The debug switch and profile codes precede them
  // all, as the published functions use them when called.
  if (extkit::ReadDebugChecks() < 0 || extkit::MakeProfileCodes(m, "deduceiterators") < 0 ||
      PublishExports(m) < 0 || CreateClasses(m) < 0 || ImportDependencies() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

// Name, size and flags are fixed here; CreateClasses sets the slots. The flag for garbage
// collection goes together with the traverse and clear slots set there, without which the type
// could not be readied.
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
