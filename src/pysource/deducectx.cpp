// pysource.deducectx: the inference context, the context-aware cache and the
// resolve result.
//
// A context carries one inference: its deadline, the terms looked for, the scopes,
// imports and scans its result depends on (every addition travels up the chain of
// parents), whether and why the result is incomplete (marks travel up too, unless a
// context is isolated from the reason), and its log and resolution steps.  Finished
// contexts go on an unbounded module-level free list and are initialised again.
//
// The module registers early, publishes its table and creates its classes before it
// imports anything, so that deduceiterators, which imports it in turn, may load
// first or second.
#include "pysource/deducectx.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <utility>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
#include "pysource/deduceiterators.h"
#include "pysource/scoperec.h"

namespace deducectx {
namespace {

using extkit::Ref;
using extkit::SetField;

// ---------------------------------------------------------------------------
// Module state.

struct Variables {
  PyObject* _gUnusedInferContextImpl = nullptr;
  PyObject* kLogIndent = nullptr;
  Py_ssize_t kMaxTriplesToLookFor = 0;
  double kMaxInferenceTime = 0.0;
};
Variables gVars;

struct Strings {
  PyObject* kOutOfTime;
  PyObject* kRecursiveInference;
  PyObject* kCannotScan;
  PyObject* kTooManyTerms;
  PyObject* kMissingImportStar;
  PyObject* kUnresolvedBaseClass;
  PyObject* empty;
  PyObject* GetAnalysisMgr;
  PyObject* fDeduceEngine;
  PyObject* fLog;
  PyObject* kLoggingInferenceTime;
  PyObject* kMaxInternedImports;
  PyObject* kMaxInferenceTime;
  PyObject* print_stack;
  PyObject* Clear;
  PyObject* destroy;
};
Strings S;

struct ModuleState {
  PyObject* module_dict = nullptr;  // borrowed: lives as long as the module
  PyObject* manager = nullptr;      // the environment's manager module
  PyObject* traceback = nullptr;
  PyObject* empty_tuple = nullptr;
  int default_max_terms = 16;  // kMaxTriplesToLookFor when the module code set it
};
ModuleState gState;

// Bound at load.
PyTypeObject* gFullyScopedNameTypeSlot = nullptr;
PyTypeObject* gLoggerTypeSlot = nullptr;
PyTypeObject* gScopeDependantCacheType = nullptr;
PyObject** gEmptyFrozenSet = nullptr;
PyObject** gExhaustedIterValue = nullptr;

}  // namespace

extern PyTypeObject gInferContextType;
extern PyTypeObject gContextAwareCacheType;
extern PyTypeObject gResolveResultType;

namespace {

using extkit::Obj;
CInferContext* Ctx(PyObject* o) { return reinterpret_cast<CInferContext*>(o); }

bool IsCtx(PyObject* o) { return PyObject_TypeCheck(o, &gInferContextType); }

// The parent of a context, or null at the top of its chain (borrowed).
CInferContext* ParentOf(CInferContext* ctx) {
  return ctx->fParentCtx == Py_None ? nullptr : Ctx(ctx->fParentCtx);
}

// print(text) with the interpreter's print.
int PrintLine(PyObject* text) {
  PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");  // borrowed
  if (!print) {
    PyErr_SetString(PyExc_RuntimeError, "lost builtins.print");
    return -1;
  }
  Ref r(PyObject_CallOneArg(print, text));
  return r ? 0 : -1;
}

int PrintText(const char* text) {
  Ref s(PyUnicode_FromString(text));
  if (!s) return -1;
  return PrintLine(s.get());
}

// A set field that operations add to; TypeError on a released context.
PyObject* SetField_(PyObject* field, const char* name) {
  if (PySet_Check(field)) return field;
  PyErr_Format(PyExc_TypeError, "%s is %.200s, not a set (a released context?)", name,
               Py_TYPE(field)->tp_name);
  return nullptr;
}

int ListAppend(PyObject* list, PyObject* item, const char* name) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "%s is %.200s, not a list (a released context?)", name,
                 Py_TYPE(list)->tp_name);
    return -1;
  }
  return PyList_Append(list, item);
}

// `a == b` as Python evaluates it (no identity shortcut): 1 or 0, -1 with an
// exception.
int Equals(PyObject* a, PyObject* b) {
  Ref r(PyObject_RichCompare(a, b, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// ---------------------------------------------------------------------------
// Fields: allocation, reset and the collector.

using CtxGc = extkit::GcFields<
    &CInferContext::fScopesSeen, &CInferContext::fResolvedImports,
    &CInferContext::fTermsLookedFor, &CInferContext::fParentCtx, &CInferContext::fScopeStack,
    &CInferContext::fWholeExpr, &CInferContext::fReasonIncomplete, &CInferContext::fNeedsScan,
    &CInferContext::fLog, &CInferContext::fLoggingPrefix, &CInferContext::_fCurrentSubTerm,
    &CInferContext::_fCurrentSubTermStepList, &CInferContext::_fResolutionStepList,
    &CInferContext::_fIsolatedFromReasons, &CInferContext::_fMergedScopesSeen,
    &CInferContext::_fMergedResolvedImports, &CInferContext::_fPendingScopesSeen,
    &CInferContext::_fPendingResolvedImports>;

extern const CInferContext_vtab kCtxVtab;

// Empty sets and lists of released contexts, for the next contexts' fields: nearly
// every lookup makes a context and drops it, and its sets (the three records, and the
// merge sets of a context that replays several cache hits) and its two lists cost
// more to make and free than to keep.  An object is kept only when the context held
// it alone, with no weak reference to it.
template <int Max>
struct SparePool {
  PyObject* items[Max] = {};
  int count = 0;
  bool Full() const { return count >= Max; }
  // A kept object, or null when none is kept.
  PyObject* Take() { return count > 0 ? items[--count] : nullptr; }
  void Put(PyObject* o) { items[count++] = o; }
};
SparePool<32> gSpareSets;
SparePool<16> gSpareLists;

// An empty set: a kept one, else a new one.
PyObject* TakeEmptySet() {
  PyObject* kept = gSpareSets.Take();
  return kept ? kept : PySet_New(nullptr);
}

// An empty list: a kept one, else a new one.
PyObject* TakeEmptyList() {
  PyObject* kept = gSpareLists.Take();
  return kept ? kept : PyList_New(0);
}

// A set that never held an element since it was made or emptied (no deleted slots,
// its own small table) needs no emptying.
bool IsPristine(PyObject* set) {
  const auto* s = reinterpret_cast<PySetObject*>(set);
  return s->fill == 0 && s->table == s->smalltable;
}

// Empties a set taken from a field and keeps it.  Emptying releases the elements, whose
// release may run code that takes a spare or fills the pool.
[[gnu::noinline]] void SpareEmptied(PyObject* set) {
  PySet_Clear(set);
  if (!gSpareSets.Full()) {
    gSpareSets.Put(set);
  } else {
    Py_DECREF(set);
  }
}

// None left in a field whose reference was taken away: None is immortal, so the field
// takes no reference to it (as Py_RETURN_NONE returns it).
[[gnu::always_inline]] inline void LeaveNone(PyObject*& field) { field = Py_None; }

// Sets an object field to None; one that is None already is left as it is (a released
// or new context's fields all are).  The old value goes after the field is None.
[[gnu::always_inline]] inline void ClearField(PyObject*& field) {
  if (field == Py_None) return;
  PyObject* old = field;
  LeaveNone(field);
  Py_DECREF(old);
}

// Leaves None in `field`, keeping the set it held when no one else holds it, nor a
// weak reference.  Most sets a context releases never held an element.
[[gnu::always_inline]] inline void SpareSet(PyObject*& field) {
  PyObject* set = field;
  if (!PySet_CheckExact(set) || gSpareSets.Full() || Py_REFCNT(set) != 1 ||
      reinterpret_cast<PySetObject*>(set)->weakreflist) {
    ClearField(field);
    return;
  }
  LeaveNone(field);
  if (IsPristine(set)) {
    gSpareSets.Put(set);
  } else {
    SpareEmptied(set);
  }
}

// Leaves None in `field`, keeping the list it held when it is empty and no one else
// holds it; a list takes no weak references.
[[gnu::always_inline]] inline void SpareList(PyObject*& field) {
  PyObject* list = field;
  if (!PyList_CheckExact(list) || gSpareLists.Full() || Py_REFCNT(list) != 1 ||
      PyList_GET_SIZE(list) != 0) {
    ClearField(field);
    return;
  }
  LeaveNone(field);
  gSpareLists.Put(list);
}

using CtxField = PyObject* CInferContext::*;
constexpr CtxField kSparedSets[] = {&CInferContext::fScopesSeen, &CInferContext::fResolvedImports,
                                    &CInferContext::fTermsLookedFor,
                                    &CInferContext::_fMergedScopesSeen,
                                    &CInferContext::_fMergedResolvedImports};
constexpr CtxField kSparedLists[] = {&CInferContext::fScopeStack,
                                     &CInferContext::_fResolutionStepList};

// The object fields SpareFields does not release, in the collector's order.
constexpr auto kUnsparedFields = [] {
  constexpr size_t kSpared = std::size(kSparedSets) + std::size(kSparedLists);
  std::array<CtxField, CtxGc::kCount - kSpared> out{};
  size_t n = 0;
  for (CtxField field : CtxGc::kFields) {
    bool spared = false;
    for (CtxField s : kSparedSets) spared = spared || s == field;
    for (CtxField s : kSparedLists) spared = spared || s == field;
    if (!spared) out[n++] = field;
  }
  return out;
}();

// Leaves None in the set and list fields, the objects they held kept when they can be.
void SpareFields(CInferContext* self) {
#pragma GCC unroll 8
  for (CtxField field : kSparedSets) SpareSet(self->*field);
#pragma GCC unroll 8
  for (CtxField field : kSparedLists) SpareList(self->*field);
}

// SetField for the fields that initialisation fills: their old value is nearly always
// None, which needs no release.
[[gnu::always_inline]] inline void PutField(PyObject*& field, PyObject* value) {
  PyObject* old = field;
  field = Py_NewRef(value);
  if (old != Py_None) Py_DECREF(old);
}

// PutField handing the field the new reference `value` (not null), taken on the line
// it was made: no Ref is left to release on the way out, whose release of nothing
// initialisation would otherwise call out of line for each field.
[[gnu::always_inline]] inline void StealIntoField(PyObject*& field, PyObject* value) {
  PyObject* old = std::exchange(field, value);
  if (old != Py_None) Py_DECREF(old);
}

// Puts an empty set (kept, else new) in `field`: 0, or -1 with an exception.
[[gnu::always_inline]] inline int PutEmptySet(PyObject*& field) {
  PyObject* set = TakeEmptySet();
  if (!set) return -1;
  StealIntoField(field, set);
  return 0;
}

// PutEmptySet for a list.
[[gnu::always_inline]] inline int PutEmptyList(PyObject*& field) {
  PyObject* list = TakeEmptyList();
  if (!list) return -1;
  StealIntoField(field, list);
  return 0;
}

// Every object field None, every number and flag 0.  The loop is unrolled: each field
// is then a test of a fixed offset, most of them None already.
void ResetFields(CInferContext* self) {
  SpareFields(self);
#pragma GCC unroll 32
  for (CtxField field : kUnsparedFields) ClearField(self->*field);
  self->fIncomplete = 0;
  self->end_time = 0.0;
  self->fMaxTermsToLookFor = 0;
  self->abandoned = 0;
  self->fIgnoreCache = 0;
  self->fDontScan = 0;
  self->fLoggingEnabled = 0;
  self->_fStartTime = 0.0;
  self->_fIsolatedCount = 0;
}

// The memory of dropped contexts of the class itself, for the next new ones: a context
// made from Python is mostly dropped without its Done, and the collector's allocation
// and release of its memory cost a fifth of its life.  A kept block's fields are reset
// (None, numbers 0, the method table kept) and it is untracked; as the interpreter's
// own free lists do, its object header is made anew when it is taken.
SparePool<16> gSpareContexts;

void CtxDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (Py_IS_TYPE(self, &gInferContextType) && !gSpareContexts.Full()) {
    ResetFields(Ctx(self));
    // Releasing the old values may have run code that filled the pool.
    if (!gSpareContexts.Full()) {
      gSpareContexts.Put(self);
      return;
    }
  }
  SpareFields(Ctx(self));
  // Untracked already: the generic release untracks again, which is harmless.
  CtxGc::Dealloc(self);
}

CInferContext* AllocCtx(PyTypeObject* type) {
  if (type == &gInferContextType) {
    if (PyObject* kept = gSpareContexts.Take()) {
      PyObject_Init(kept, type);
      PyObject_GC_Track(kept);
      return Ctx(kept);
    }
  }
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CInferContext* self = Ctx(o);
  self->vtab = &kCtxVtab;
  for (auto field : CtxGc::kFields) self->*field = Py_NewRef(Py_None);
  return self;
}

PyObject* Ctx_new(PyTypeObject* type, PyObject*, PyObject*) { return Obj(AllocCtx(type)); }

int Ctx_clear(PyObject* self) {
  for (auto field : CtxGc::kFields) SetField(Ctx(self)->*field, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// Initialisation, sub-contexts, release.

// The logger of the environment's inference engine, or None while there is no
// analysis manager or it holds no engine.  A new reference, or null.
PyObject* DefaultLogger() {
  Ref get(PyObject_GetAttr(gState.manager, S.GetAnalysisMgr));
  if (!get) return nullptr;
  Ref mgr(PyObject_CallNoArgs(get.get()));
  if (!mgr) return nullptr;
  if (mgr.get() == Py_None) return Py_NewRef(Py_None);
  Ref engine(PyObject_GetAttr(mgr.get(), S.fDeduceEngine));
  if (!engine) return nullptr;
  if (engine.get() == Py_None) return Py_NewRef(Py_None);
  return PyObject_GetAttr(engine.get(), S.fLog);
}

int CheckLogger(PyObject* logger) {
  if (logger == Py_None || PyObject_TypeCheck(logger, gLoggerTypeSlot)) return 0;
  extkit::RaiseExpected("CLogger", logger);
  return -1;
}

int CheckFullyScoped(PyObject* o, const char* name) {
  if (o == Py_None) return 0;
  return extkit::CheckInstanceArg(o, gFullyScopedNameTypeSlot, name, true) ? 0 : -1;
}

// Empty sets of the scopes seen and the resolved imports, stored only when both are
// made: 0, or -1 with an exception.
int NewSeenSets(CInferContext* self) {
  PyObject* scopes = TakeEmptySet();
  if (!scopes) return -1;
  PyObject* imports = TakeEmptySet();
  if (!imports) {
    Ref dropped(scopes);
    return -1;
  }
  // The fields take the new sets over; each old value goes as it is replaced.
  StealIntoField(self->fScopesSeen, scopes);
  StealIntoField(self->fResolvedImports, imports);
  return 0;
}

// The environment's default logger into the logger field: 0, or -1 with an exception.
[[gnu::noinline]] int PutDefaultLogger(CInferContext* self) {
  Ref logger(DefaultLogger());
  if (!logger || CheckLogger(logger.get()) < 0) return -1;
  PutField(self->fLog, logger.get());
  return 0;
}

// The set of the terms looked for, those of `terms` and the whole expression (unless
// None), into its field: 0, or -1 with an exception.
[[gnu::noinline]] int PutTermSet(CInferContext* self, PyObject* terms, PyObject* whole_expr) {
  Ref term_set(PyTuple_CheckExact(terms) && PyTuple_GET_SIZE(terms) == 0 ? TakeEmptySet()
                                                                          : PySet_New(terms));
  if (!term_set) return -1;
  if (whole_expr != Py_None && PySet_Add(term_set.get(), whole_expr) < 0) return -1;
  StealIntoField(self->fTermsLookedFor, term_set.release());
  return 0;
}

int Ctx_Init(CInferContext* self, const InitArgs* opt);

// Ctx_Init for a call that leaves options out (one from Python): the others take their
// defaults.  C callers give them all.
[[gnu::noinline]] int InitWithDefaults(CInferContext* self, const InitArgs* opt) {
  using extkit::OptGiven;
  InitArgs filled;
  filled.n = kInitOptions;
  if (OptGiven(opt, 0)) filled.end_time = opt->end_time;
  if (OptGiven(opt, 1)) filled.fTermsLookedFor = opt->fTermsLookedFor;
  if (OptGiven(opt, 2)) filled.parent_ctx = opt->parent_ctx;
  if (OptGiven(opt, 3)) filled.logger = opt->logger;
  if (OptGiven(opt, 4)) filled.ignore_cache = opt->ignore_cache;
  if (OptGiven(opt, 5)) filled.dont_scan = opt->dont_scan;
  filled.max_terms_to_look_for =
      OptGiven(opt, 6) ? opt->max_terms_to_look_for : gState.default_max_terms;
  if (OptGiven(opt, 7)) filled.isolated = opt->isolated;
  if (OptGiven(opt, 8)) filled.whole_expr = opt->whole_expr;
  return Ctx_Init(self, &filled);
}

int Ctx_Init(CInferContext* self, const InitArgs* opt) {
  if (!opt || opt->n < kInitOptions) return InitWithDefaults(self, opt);
  double end_time = opt->end_time;
  PyObject* terms = opt->fTermsLookedFor ? opt->fTermsLookedFor : gState.empty_tuple;
  PyObject* parent_ctx = opt->parent_ctx;
  PyObject* logger_arg = opt->logger;
  const int ignore_cache = opt->ignore_cache;
  const int dont_scan = opt->dont_scan;
  const int max_terms = opt->max_terms_to_look_for;
  const int isolated = opt->isolated;
  PyObject* whole_expr = opt->whole_expr;
  if (parent_ctx != Py_None && !IsCtx(parent_ctx)) {
    extkit::CheckInstanceArg(parent_ctx, &gInferContextType, "parent_ctx", true);
    return -1;
  }
  if (CheckLogger(logger_arg) < 0 || CheckFullyScoped(whole_expr, "whole_expr") < 0) return -1;

  self->_fIsolatedCount = isolated ? 1 : 0;
  ClearField(self->_fIsolatedFromReasons);
  const double now = quickget::GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  self->_fStartTime = now;
  if (logger_arg == Py_None) {
    if (PutDefaultLogger(self) < 0) return -1;
  } else {
    PutField(self->fLog, logger_arg);
  }
  PyObject* logger = self->fLog;
  self->fLoggingEnabled =
      logger != Py_None && reinterpret_cast<quickget::CLogger*>(logger)->fOutputFile != Py_None;
  PutField(self->fLoggingPrefix, S.empty);
  if (end_time < 0.0) {
    end_time = self->_fStartTime + gVars.kMaxInferenceTime;
    if (self->fLoggingEnabled) {
      Ref attr(PyObject_GetItem(gState.module_dict, S.kLoggingInferenceTime));
      if (!attr) return -1;
      const double logging_time = PyFloat_AsDouble(attr.get());
      if (logging_time == -1.0 && PyErr_Occurred()) return -1;
      if (logging_time > gVars.kMaxInferenceTime) end_time = self->_fStartTime + logging_time;
    }
  }
  self->end_time = end_time;
  ClearField(self->_fPendingScopesSeen);
  ClearField(self->_fPendingResolvedImports);
  if (NewSeenSets(self) < 0) return -1;
  ClearField(self->_fMergedScopesSeen);
  ClearField(self->_fMergedResolvedImports);
  if (PyTuple_CheckExact(terms) && PyTuple_GET_SIZE(terms) == 0 && whole_expr == Py_None) {
    if (PutEmptySet(self->fTermsLookedFor) < 0) return -1;
  } else if (PutTermSet(self, terms, whole_expr) < 0) {
    return -1;
  }
  self->fMaxTermsToLookFor = max_terms;
  self->abandoned = 0;
  PutField(self->fParentCtx, parent_ctx);
  if (PutEmptyList(self->fScopeStack) < 0) return -1;
  PutField(self->fWholeExpr, whole_expr);
  self->fIncomplete = 0;
  ClearField(self->fReasonIncomplete);
  self->fIgnoreCache = ignore_cache;
  self->fDontScan = dont_scan;
  ClearField(self->fNeedsScan);
  ClearField(self->_fCurrentSubTerm);
  ClearField(self->_fCurrentSubTermStepList);
  return PutEmptyList(self->_fResolutionStepList);
}

int Ctx_Done(CInferContext* self) {
  ResetFields(self);
  // Put in place while the list has room, as TakeLastUnused takes it out.
  PyObject* unused = gVars._gUnusedInferContextImpl;
  if (PyList_CheckExact(unused)) {
    auto* list = reinterpret_cast<PyListObject*>(unused);
    const Py_ssize_t n = PyList_GET_SIZE(unused);
    if (n < list->allocated) {
      list->ob_item[n] = Py_NewRef(Obj(self));
      Py_SET_SIZE(list, n + 1);
      return 0;
    }
  }
  return PyList_Append(unused, Obj(self));
}

// The most recently released context, else a new one (a new reference).
CInferContext* TakeCtx() {
  PyObject* list = gVars._gUnusedInferContextImpl;
  if (PyList_GET_SIZE(list) == 0) return AllocCtx(&gInferContextType);
  return Ctx(TakeLastUnused(list, &gInferContextType));
}

int IncreaseLogIndent(CInferContext* self);

CInferContext* Ctx_SubContext(CInferContext* self, const SubContextArgs* opt) {
  const int isolated = extkit::OptGiven(opt, 0) ? opt->isolated : 0;
  PyObject* terms = isolated ? gState.empty_tuple : self->fTermsLookedFor;
  if (terms == Py_None) {
    // A released context: refused before the free list is touched.
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref keep_terms = Ref::borrow(terms);
  Ref child(Obj(TakeCtx()));
  if (!child) return nullptr;
  InitArgs args;
  args.n = kInitOptions;
  args.end_time = self->end_time;
  args.fTermsLookedFor = terms;
  args.parent_ctx = Obj(self);
  args.logger = self->fLog;
  args.ignore_cache = self->fIgnoreCache;
  args.dont_scan = self->fDontScan;
  args.max_terms_to_look_for = self->fMaxTermsToLookFor;
  args.isolated = isolated;
  args.whole_expr = Py_None;
  if (Ctx_Init(Ctx(child.get()), &args) < 0) return nullptr;
  if (self->fLoggingEnabled) {
    SetField(Ctx(child.get())->fLoggingPrefix, self->fLoggingPrefix);
    if (IncreaseLogIndent(Ctx(child.get())) < 0) return nullptr;
  }
  return Ctx(child.release());
}

int Ctx_SetWholeExpr(CInferContext* self, PyObject* whole_expr, int add_to_terms_looked_for) {
  if (!extkit::DebugCheck(whole_expr != Py_None) ||
      !extkit::DebugCheck(self->fWholeExpr == Py_None) ||
      CheckFullyScoped(whole_expr, "whole_expr") < 0) {
    return -1;
  }
  SetField(self->fWholeExpr, whole_expr);
  if (!add_to_terms_looked_for) return 0;
  if (self->fTermsLookedFor == Py_None) {
    extkit::RaiseNoneAttribute("add");
    return -1;
  }
  if (!SetField_(self->fTermsLookedFor, "fTermsLookedFor")) return -1;
  return PySet_Add(self->fTermsLookedFor, whole_expr);
}

// ---------------------------------------------------------------------------
// Time, walks and the ctx stack.

Py_ssize_t Ctx_PrintCtxStack(CInferContext* self) {
  Py_ssize_t depth = 0;
  if (CInferContext* parent = ParentOf(self)) {
    Ref keep = Ref::borrow(Obj(parent));
    depth = Ctx_PrintCtxStack(parent);
    if (depth < 0) return -1;
    ++depth;
  }
  Ref fmt(PyUnicode_FromString("  {}: start time = {:0.3f}; whole expr: {!r}"));
  if (!fmt) return -1;
  Ref line(PyObject_CallMethod(fmt.get(), "format", "ndO", depth, self->_fStartTime,
                               self->fWholeExpr));
  if (!line || PrintLine(line.get()) < 0) return -1;
  return depth;
}

int Ctx_MarkAsIncomplete(CInferContext* self, PyObject* reason, const MarkAsIncompleteArgs* opt) {
  const int stop_at_isolated = extkit::OptGiven(opt, 0) ? opt->stop_at_isolated : 1;
  if (stop_at_isolated && self->fIncomplete) return 0;
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    if (!c->fIncomplete) {
      c->fIncomplete = 1;
      SetField(c->fReasonIncomplete, reason);
    }
    if (stop_at_isolated) {
      const int isolated = CInferContext__Isolated(c, reason);
      if (isolated < 0) return -1;
      if (isolated) break;
    }
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  return 0;
}

int Ctx_Abandon(CInferContext* self) {
  MarkAsIncompleteArgs all;
  all.n = 1;
  all.stop_at_isolated = 0;
  if (Ctx_MarkAsIncomplete(self, S.kOutOfTime, &all) < 0) return -1;
  for (CInferContext* c = self; c; c = ParentOf(c)) c->abandoned = 1;
  return 0;
}

int Ctx_OutOfTime(CInferContext* self) {
  if (self->abandoned) return 1;
  const double now = quickget::GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return -2;
  if (now > self->end_time) {
    if (self->fLoggingEnabled) {
      char text[160];
      snprintf(text, sizeof text,
               "Abandoning inference, out of time: end time = %0.3f; now = %0.3f",
               self->end_time, now);
      Ref line(PyUnicode_FromString(text));
      if (!line) return -2;
      Ref logged(PyObject_CallOneArg(self->fLog, line.get()));
      if (!logged || PrintText("  stack is:") < 0) return -2;
      Ref print_stack(PyObject_GetAttr(gState.traceback, S.print_stack));
      if (!print_stack) return -2;
      Ref printed(PyObject_CallNoArgs(print_stack.get()));
      if (!printed) return -2;
    }
    if (Ctx_Abandon(self) < 0) return -2;
  }
  return self->abandoned;
}

PyObject* Ctx_FindTopExpr(CInferContext* self, int isolated_only) {
  PyObject* top = Py_None;
  for (CInferContext* c = self; c; c = ParentOf(c)) {
    if (c->fWholeExpr != Py_None) top = c->fWholeExpr;
    if (isolated_only && c->_fIsolatedCount != 0) break;
  }
  return Py_NewRef(top);
}

int Ctx_DbgDisableTimeChecks(CInferContext* self) {
  for (CInferContext* c = self; c; c = ParentOf(c)) {
    c->end_time = static_cast<double>(PY_SSIZE_T_MAX);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Incomplete reasons and isolation.

// Whether the whole expression of `c` equals `term`: a ctx without one never does.
int WholeExprEquals(CInferContext* c, PyObject* term) {
  if (c->fWholeExpr == Py_None) return 0;
  Ref whole = Ref::borrow(c->fWholeExpr);
  return Equals(whole.get(), term);
}

int Ctx_MarkIncompleteForRecursiveInference(CInferContext* self, PyObject* term) {
  PyObject* reason = S.kRecursiveInference;
  int found = 0;
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    found = WholeExprEquals(c, term);
    if (found < 0) return -1;
    if (!found) {
      c->fIncomplete = 1;
      SetField(c->fReasonIncomplete, reason);
    }
    const int isolated = CInferContext__Isolated(c, reason);
    if (isolated < 0) return -1;
    if (isolated || found) break;
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  if (found) return 0;
  if (PrintText("Unable to find whole expression") < 0) return -1;
  return Ctx_PrintCtxStack(self) < 0 ? -1 : 0;
}

int Ctx_MarkIncompleteForTooManyTerms(CInferContext* self) {
  Ref top(Ctx_FindTopExpr(self, 1));
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    Ref whole = Ref::borrow(c->fWholeExpr);
    const int found = Equals(whole.get(), top.get());
    if (found < 0) return -1;
    if (found) return 0;
    c->fIncomplete = 1;
    SetField(c->fReasonIncomplete, S.kTooManyTerms);
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  if (!extkit::gDebugChecks) return 0;
  if (PrintText("Unable to find top of ctx stack") < 0) return -1;
  return Ctx_PrintCtxStack(self) < 0 ? -1 : 0;
}

int Ctx_MarkIncompleteForUnresolvedBaseClass(CInferContext* self) {
  return Ctx_MarkAsIncomplete(self, S.kUnresolvedBaseClass, nullptr);
}

int Ctx_ClearIncomplete(CInferContext* self) {
  Ref reason = Ref::borrow(self->fReasonIncomplete);
  if (extkit::gDebugChecks) {
    const int out_of_time = PyObject_RichCompareBool(reason.get(), S.kOutOfTime, Py_EQ);
    if (out_of_time < 0 || !extkit::DebugCheck(!out_of_time)) return -1;
  }
  if (reason.get() == Py_None) return 0;
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    c->fIncomplete = 0;
    SetField(c->fReasonIncomplete, Py_None);
    const int isolated = CInferContext__Isolated(c, reason.get());
    if (isolated < 0) return -1;
    if (isolated) break;
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  return 0;
}

// An emptied reasons dict that only the module held, kept for the next isolation:
// nearly every lookup isolates once and ends, which made and freed a dict each time.
PyObject* gSpareReasons = nullptr;

int Ctx_StartIsolating(CInferContext* self, PyObject* reason) {
  self->_fIsolatedCount += 1;
  if (self->_fIsolatedFromReasons == Py_None) {
    Ref dict(gSpareReasons ? std::exchange(gSpareReasons, nullptr) : PyDict_New());
    if (!dict) return -1;
    // The first reason of a new dict counts one.
    Ref one(PyLong_FromLong(1));
    if (!one || PyDict_SetItem(dict.get(), reason, one.get()) < 0) return -1;
    SetField(self->_fIsolatedFromReasons, dict.get());
    return 0;
  }
  Ref dict = Ref::borrow(self->_fIsolatedFromReasons);
  PyObject* count = nullptr;
  if (PyDict_GetItemRef(dict.get(), reason, &count) < 0) return -1;
  Ref old(count);
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  Ref updated = old ? Ref(PyNumber_Add(old.get(), one.get())) : one;
  if (!updated) return -1;
  return PyDict_SetItem(dict.get(), reason, updated.get());
}

// Whether the reasons dict `dict` holds `reason` alone (the very object), counted by
// `one`, the interpreter's one small int that every start stores.
bool HoldsOnlyOnce(PyObject* dict, PyObject* reason, PyObject* one) {
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != 1) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  return PyDict_Next(dict, &pos, &key, &value) && key == reason && value == one;
}

// Decrements the count of `reason` in the reasons dict `dict`, the reason dropped at
// zero: 1 when it was counted, 0 when it was not, -1 with an exception.
int CountDown(PyObject* dict, PyObject* reason, PyObject* one) {
  // Nearly every isolation is the only one of its reason: the dict is emptied without
  // looking the reason up twice, and with no deleted slot left in it for the next
  // isolation's insertion.
  if (HoldsOnlyOnce(dict, reason, one)) {
    PyDict_Clear(dict);
    return 1;
  }
  PyObject* count = nullptr;
  if (PyDict_GetItemRef(dict, reason, &count) < 0) return -1;
  if (!count) return 0;
  Ref old(count);
  // A count of exactly one ends at zero without arithmetic.
  Ref left = old.get() == one ? Ref() : Ref(PyNumber_Subtract(old.get(), one));
  if (!left && old.get() != one) return -1;
  const int zero = left ? PyObject_Not(left.get()) : 1;
  if (zero < 0) return -1;
  if (zero ? PyDict_DelItem(dict, reason) < 0 : PyDict_SetItem(dict, reason, left.get()) < 0) {
    return -1;
  }
  return 1;
}

int Ctx_EndIsolating(CInferContext* self, PyObject* reason, const EndIsolatingArgs* opt) {
  const int propagate = extkit::OptGiven(opt, 0) ? opt->propagate_incomplete_up : 1;
  self->_fIsolatedCount -= 1;
  if (self->_fIsolatedFromReasons != Py_None) {
    Ref dict = Ref::borrow(self->_fIsolatedFromReasons);
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    const int counted = CountDown(dict.get(), reason, one.get());
    if (counted < 0) return -1;
    if (counted) {
      if (PyDict_GET_SIZE(dict.get()) == 0) {
        SetField(self->_fIsolatedFromReasons, Py_None);
        // Held by `dict` alone now: kept empty for the next isolation.
        if (!gSpareReasons && Py_REFCNT(dict.get()) == 1 && PyDict_CheckExact(dict.get())) {
          gSpareReasons = dict.release();
        }
      }
    }
  }
  if (self->_fIsolatedCount == 0 && propagate && self->fIncomplete) {
    if (CInferContext* parent = ParentOf(self)) {
      Ref keep = Ref::borrow(Obj(parent));
      Ref why = Ref::borrow(self->fReasonIncomplete);
      return Ctx_MarkAsIncomplete(parent, why.get(), nullptr);
    }
  }
  return 0;
}

int Ctx_IsolatedIgnoringTermLookedFor(CInferContext* self, PyObject* term) {
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    Ref terms = Ref::borrow(c->fTermsLookedFor);
    const int found = PySequence_Contains(terms.get(), term);
    if (found < 0) return -2;
    if (found) return 1;
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  return 0;
}

int Ctx_Isolated(CInferContext* self, PyObject* reason) {
  return CInferContext__Isolated(self, reason);
}

// ---------------------------------------------------------------------------
// Dependency records.

using SetMember = PyObject* CInferContext::*;

// A dependency record: its set, the frozen set pending for it, the frozen sets merged
// into it, and its name in messages.
struct RecordMembers {
  SetMember set;
  SetMember pending;
  SetMember merged;
  const char* name;
};
constexpr RecordMembers kScopesSeen{&CInferContext::fScopesSeen,
                                    &CInferContext::_fPendingScopesSeen,
                                    &CInferContext::_fMergedScopesSeen, "fScopesSeen"};
constexpr RecordMembers kResolvedImports{
    &CInferContext::fResolvedImports, &CInferContext::_fPendingResolvedImports,
    &CInferContext::_fMergedResolvedImports, "fResolvedImports"};

// The record of `c`, complete and checked to be a set (borrowed), or null with an
// exception.
PyObject* CompleteRecord(CInferContext* c, const RecordMembers& record) {
  if (MergePending(c->*record.set, c->*record.pending) < 0) return nullptr;
  return SetField_(c->*record.set, record.name);
}

// Adds `element` to the record of self and its ancestors, up to the first whose set
// already held it.
int AddUpChain(CInferContext* self, const RecordMembers& record, PyObject* element) {
  Ref ctx = Ref::borrow(Obj(self));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    Ref set = Ref::borrow(CompleteRecord(c, record));
    if (!set) return -1;
    const Py_ssize_t before = PySet_GET_SIZE(set.get());
    if (PySet_Add(set.get(), element) < 0) return -1;
    if (PySet_GET_SIZE(set.get()) == before) break;
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  return 0;
}

// Merges every element of `items` (a set or frozenset) into the record of `first` (or
// none) and its ancestors, up to the first whose set did not grow.
int MergeUpChain(CInferContext* first, const RecordMembers& record, PyObject* items) {
  Ref ctx = Ref::borrow(Obj(first));
  while (ctx) {
    CInferContext* c = Ctx(ctx.get());
    Ref set = Ref::borrow(CompleteRecord(c, record));
    if (!set) return -1;
    const Py_ssize_t before = PySet_GET_SIZE(set.get());
    // set |= items reuses the hashes the other set holds.
    Ref merged(PyNumber_InPlaceOr(set.get(), items));
    if (!merged) return -1;
    if (PySet_GET_SIZE(set.get()) == before) break;
    ctx = Ref::borrow(Obj(ParentOf(c)));
  }
  return 0;
}

int CheckAnySet(PyObject* o, const char* name) {
  if (PyAnySet_Check(o)) return 0;
  PyErr_Format(PyExc_TypeError, "%s must be a set or frozenset, not %.200s", name,
               Py_TYPE(o)->tp_name);
  return -1;
}

// Whether the frozen set `items` can wait as the record's pending set: the record is
// an empty set no one else holds, so no one can see it before it is merged (and it
// grows, which takes the merge on to the parent as at once).
bool CanPend(CInferContext* self, const RecordMembers& record) {
  PyObject* set = self->*record.set;
  return self->*record.pending == Py_None && PySet_CheckExact(set) &&
         PySet_GET_SIZE(set) == 0 && Py_REFCNT(set) == 1;
}

// The frozen set parked for `record` of `c` (borrowed) while the record has never held
// an element, else null.  A frozen copy of it is then laid out as one of the record
// merged from it: both fill an empty small table from the same set.
PyObject* ParkedSet(CInferContext* c, const RecordMembers& record) {
  PyObject* set = c->*record.set;
  return c->*record.pending != Py_None && PySet_CheckExact(set) && IsPristine(set)
             ? c->*record.pending
             : nullptr;
}

// Makes a merge field that holds its one frozen set itself hold the set of it: 0, or
// -1 with an exception.
int MergedAsSet(PyObject*& field) {
  if (!PyFrozenSet_CheckExact(field)) return 0;
  Ref set(TakeEmptySet());
  if (!set || PySet_Add(set.get(), field) < 0) return -1;
  SetField(field, set.get());
  return 0;
}

// Notes the frozen set `items` as merged into the record: 1 when it was merged before
// (by equality), 0 when noted now, -1 with an exception.  Most contexts merge one
// frozen set, a cache hit's, or the same one again: the merge field holds that one
// itself, and a set of them only from the second.
int NoteMerged(CInferContext* self, PyObject* items, const RecordMembers& record) {
  PyObject*& field = self->*record.merged;
  if (field == Py_None) {
    PutField(field, items);
    return 0;
  }
  if (field == items) return 1;
  if (MergedAsSet(field) < 0) return -1;
  Ref set = Ref::borrow(field);
  if (!PySet_Check(set.get())) {
    PyErr_SetString(PyExc_TypeError, "merge set is not a set");
    return -1;
  }
  const int seen = PySet_Contains(set.get(), items);
  if (seen != 0) return seen;
  return PySet_Add(set.get(), items);
}

// The merge of UpdateScopesSeen and UpdateResolvedImports: a frozen set already
// merged into this context (by equality) is skipped at once.  Inlined where a cache hit
// replays its records: the record's members are then fixed offsets.
[[gnu::always_inline]] inline int UpdateRecord(CInferContext* self, PyObject* items,
                                               const RecordMembers& record,
                                               const char* arg_name) {
  if (CheckAnySet(items, arg_name) < 0) return -1;
  if (PyFrozenSet_CheckExact(items)) {
    if (PySet_GET_SIZE(items) == 0) return 0;
    // The first frozen set merged is noted here, without the call.
    PyObject*& merged = self->*record.merged;
    if (merged == Py_None) {
      PutField(merged, items);
    } else if (const int seen = NoteMerged(self, items, record); seen != 0) {
      return seen < 0 ? -1 : 0;
    }
    if (CanPend(self, record)) {
      PutField(self->*record.pending, items);
      CInferContext* parent = ParentOf(self);
      return parent ? MergeUpChain(parent, record, items) : 0;
    }
  }
  return MergeUpChain(self, record, items);
}

int Ctx_AddScopeToScopesSeen(CInferContext* self, symrec::CScope* scope) {
  Ref unspecialized(Obj(scope->vtab->Unspecialized(scope)));
  if (!unspecialized) return -1;
  return AddUpChain(self, kScopesSeen, unspecialized.get());
}

int Ctx_UpdateScopesSeen(CInferContext* self, PyObject* scopes_seen) {
  return UpdateRecord(self, scopes_seen, kScopesSeen, "scopes_seen");
}

int Ctx_AddResolvedImport(CInferContext* self, PyObject* from_loc, PyObject* name,
                          PyObject* target_loc) {
  Ref triple(PyTuple_Pack(3, from_loc, name, target_loc));
  if (!triple) return -1;
  return AddUpChain(self, kResolvedImports, triple.get());
}

int Ctx_UpdateResolvedImports(CInferContext* self, PyObject* resolved_imports) {
  return UpdateRecord(self, resolved_imports, kResolvedImports, "resolved_imports");
}

int Ctx_AddToNeedsScan(CInferContext* self, PyObject* to_add_set) {
  if (!PySet_CheckExact(to_add_set)) {
    extkit::RaiseExpected("set", to_add_set);
    return -1;
  }
  for (Ref ctx = Ref::borrow(Obj(self)); ctx; ctx = Ref::borrow(Obj(ParentOf(Ctx(ctx.get()))))) {
    CInferContext* c = Ctx(ctx.get());
    if (c->fNeedsScan == Py_None) {
      Ref set(PySet_New(nullptr));
      if (!set) return -1;
      SetField(c->fNeedsScan, set.get());
    }
    Ref set = Ref::borrow(c->fNeedsScan);
    if (!SetField_(set.get(), "fNeedsScan")) return -1;
    Ref it(PyObject_GetIter(to_add_set));
    if (!it) return -1;
    while (PyObject* pair = PyIter_Next(it.get())) {
      const int r = PySet_Add(set.get(), pair);
      Py_DECREF(pair);
      if (r < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  Ref scopes(PySet_New(nullptr));
  if (!scopes) return -1;
  Ref it(PyObject_GetIter(to_add_set));
  if (!it) return -1;
  while (PyObject* pair = PyIter_Next(it.get())) {
    Ref owned(pair);
    Ref scope(PySequence_GetItem(pair, 0));
    if (!scope || PySet_Add(scopes.get(), scope.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  return Ctx_UpdateScopesSeen(self, scopes.get());
}

// ---------------------------------------------------------------------------
// Log and resolution steps.

int IncreaseLogIndent(CInferContext* self) {
  Ref prefix(PyNumber_Add(self->fLoggingPrefix, gVars.kLogIndent));
  if (!prefix) return -1;
  SetField(self->fLoggingPrefix, prefix.get());
  return 0;
}

int Ctx_DecreaseLogIndent(CInferContext* self) {
  const Py_ssize_t n = PyObject_Length(self->fLoggingPrefix);
  const Py_ssize_t step = PyObject_Length(gVars.kLogIndent);
  if (n < 0 || step < 0) return -1;
  const Py_ssize_t keep = n > step ? n - step : 0;
  // An exact str is cut without a slice object; an empty one stays as it is.
  const bool exact = PyUnicode_CheckExact(self->fLoggingPrefix);
  if (exact && keep == n) return 0;
  Ref prefix(exact ? PyUnicode_Substring(self->fLoggingPrefix, 0, keep)
                   : PySequence_GetSlice(self->fLoggingPrefix, 0, keep));
  if (!prefix) return -1;
  SetField(self->fLoggingPrefix, prefix.get());
  return 0;
}

int Ctx_Log(CInferContext* self, PyObject* text, const LogArgs* opt) {
  if (!self->fLoggingEnabled) return 0;
  PyObject* args = extkit::OptGiven(opt, 0) && opt->args ? opt->args : gState.empty_tuple;
  Ref tuple = PyTuple_Check(args) ? Ref::borrow(args) : Ref(PySequence_Tuple(args));
  if (!tuple) return -1;
  Ref line(PyNumber_Add(self->fLoggingPrefix, text));
  if (!line) return -1;
  Ref head(PyTuple_Pack(1, line.get()));
  if (!head) return -1;
  Ref call_args(PySequence_Concat(head.get(), tuple.get()));
  if (!call_args) return -1;
  Ref logger = Ref::borrow(self->fLog);
  Ref r(PyObject_Call(logger.get(), call_args.get(), nullptr));
  return r ? 0 : -1;
}

int LogOne(CInferContext* self, const char* text, PyObject* arg) {
  if (!self->fLoggingEnabled) return 0;
  Ref t(PyUnicode_FromString(text));
  if (!t) return -1;
  Ref args(PyTuple_Pack(1, arg));
  if (!args) return -1;
  LogArgs opt;
  opt.n = 1;
  opt.args = args.get();
  return Ctx_Log(self, t.get(), &opt);
}

// Whether `step` is (term, resolved, ...) by equality: 1 or 0, -1 with an exception.
int StepRepeats(PyObject* step, PyObject* term, PyObject* resolved) {
  Ref first(PySequence_GetItem(step, 0));
  if (!first) return -1;
  const int same_term = Equals(first.get(), term);
  if (same_term <= 0) return same_term;
  Ref second(PySequence_GetItem(step, 1));
  if (!second) return -1;
  return Equals(second.get(), resolved);
}

int Ctx_AddResolutionStep(CInferContext* self, PyObject* fully_scoped, PyObject* resolved,
                          const AddResolutionStepArgs* opt) {
  PyObject* sub_steps =
      extkit::OptGiven(opt, 0) && opt->sub_steps ? opt->sub_steps : gState.empty_tuple;
  Ref step(PyTuple_Pack(3, fully_scoped, resolved, sub_steps));
  if (!step) return -1;
  if (self->_fCurrentSubTermStepList != Py_None) {
    return ListAppend(self->_fCurrentSubTermStepList, step.get(), "_fCurrentSubTermStepList");
  }
  Ref steps = Ref::borrow(self->_fResolutionStepList);
  if (!PyList_Check(steps.get())) return ListAppend(steps.get(), step.get(), "_fResolutionStepList");
  int flatten = 0;
  if (PyList_GET_SIZE(steps.get()) == 0) {
    int own_term = self->fWholeExpr == Py_None;
    if (!own_term) {
      Ref whole = Ref::borrow(self->fWholeExpr);
      own_term = Equals(fully_scoped, whole.get());
      if (own_term < 0) return -1;
    }
    if (own_term) {
      const Py_ssize_t n = PyObject_Length(sub_steps);
      if (n < 0) return -1;
      if (n == 1) {
        Ref inner(PySequence_GetItem(sub_steps, 0));
        if (!inner) return -1;
        flatten = StepRepeats(inner.get(), fully_scoped, resolved);
        if (flatten < 0) return -1;
        if (flatten) return PyList_Append(steps.get(), inner.get());
      }
    }
  }
  return PyList_Append(steps.get(), step.get());
}

int Ctx_BeginSubStep(CInferContext* self, PyObject* fully_scoped_part) {
  if (!extkit::DebugCheck(self->_fCurrentSubTerm == Py_None &&
                          self->_fCurrentSubTermStepList == Py_None) ||
      LogOne(self, "Begin sub step: %r", fully_scoped_part) < 0) {
    return -1;
  }
  Ref list(PyList_New(0));
  if (!list) return -1;
  SetField(self->_fCurrentSubTermStepList, list.get());
  if (fully_scoped_part != Py_None && !PyObject_TypeCheck(fully_scoped_part, gFullyScopedNameTypeSlot)) {
    extkit::RaiseCannotConvert(fully_scoped_part, "CFullyScopedName");
    return -1;
  }
  SetField(self->_fCurrentSubTerm, fully_scoped_part);
  return IncreaseLogIndent(self);
}

int Ctx_EndSubStep(CInferContext* self, PyObject* resolved) {
  Ref term = Ref::borrow(self->_fCurrentSubTerm);
  Ref list = Ref::borrow(self->_fCurrentSubTermStepList);
  SetField(self->_fCurrentSubTermStepList, Py_None);
  SetField(self->_fCurrentSubTerm, Py_None);
  if (list.get() == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  const Py_ssize_t n = PyObject_Length(list.get());
  if (n < 0) return -1;
  int flatten = 0;
  Ref only;
  if (n == 1) {
    only.reset(PySequence_GetItem(list.get(), 0));
    if (!only) return -1;
    flatten = StepRepeats(only.get(), term.get(), resolved);
    if (flatten < 0) return -1;
  }
  Ref step(flatten ? only : Ref(PyTuple_Pack(3, term.get(), resolved, list.get())));
  if (!step ||
      ListAppend(self->_fResolutionStepList, step.get(), "_fResolutionStepList") < 0 ||
      Ctx_DecreaseLogIndent(self) < 0) {
    return -1;
  }
  return LogOne(self, "End sub step: %r", resolved);
}

PyObject* Ctx_GetResolutionStepList(CInferContext* self) {
  if (self->_fCurrentSubTermStepList != Py_None) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return Py_NewRef(self->_fResolutionStepList);
}

PyObject* LastOf(PyObject* list) {
  if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) return nullptr;
  return PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1);
}

PyObject* Ctx_GetLastResolutionStep(CInferContext* self) {
  PyObject* last = LastOf(self->_fCurrentSubTermStepList);
  if (!last) last = LastOf(self->_fResolutionStepList);
  return Py_NewRef(last ? last : Py_None);
}

PyObject* Ctx_GetCurrentPartStepList(CInferContext* self) {
  return Py_NewRef(self->_fCurrentSubTermStepList);
}

// ---------------------------------------------------------------------------
// The context's methods: the Python forms, the table and the entries, declared once.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::Method;
using extkit::Record;
using extkit::Truth;
using CtxResult = AsObject<CInferContext, &gInferContextType>;

using Init = Method<
    Ctx_Init, "_Init", AsNone,
    Record<InitArgs, Field<"end_time", &InitArgs::end_time>,
           Field<"fTermsLookedFor", &InitArgs::fTermsLookedFor>,
           Field<"parent_ctx", &InitArgs::parent_ctx>, Field<"logger", &InitArgs::logger>,
           Field<"ignore_cache", &InitArgs::ignore_cache, Truth>,
           Field<"dont_scan", &InitArgs::dont_scan, Truth>,
           Field<"max_terms_to_look_for", &InitArgs::max_terms_to_look_for, extkit::Int>,
           Field<"isolated", &InitArgs::isolated, Truth>,
           Field<"whole_expr", &InitArgs::whole_expr>>>;
using Done = Method<Ctx_Done, "Done", AsNone>;
using SubContext = Method<Ctx_SubContext, "SubContext", CtxResult,
                          Record<SubContextArgs, Field<"isolated", &SubContextArgs::isolated, Truth>>>;
using SetWholeExpr = Method<Ctx_SetWholeExpr, "SetWholeExpr", AsNone, Arg<"whole_expr">,
                            Arg<"add_to_terms_looked_for", Truth>>;
using IsolatedIgnoringTermLookedFor =
    Method<Ctx_IsolatedIgnoringTermLookedFor, "IsolatedIgnoringTermLookedFor", AsBool, Arg<"term">>;
using Isolated = Method<Ctx_Isolated, "_CInferContext__Isolated", AsBool, Arg<"reason">>;
using MarkIncompleteForRecursiveInference =
    Method<Ctx_MarkIncompleteForRecursiveInference, "MarkIncompleteForRecursiveInference", AsNone,
           Arg<"term">>;
using MarkIncompleteForTooManyTerms =
    Method<Ctx_MarkIncompleteForTooManyTerms, "MarkIncompleteForTooManyTerms", AsNone>;
using MarkIncompleteForUnresolvedBaseClass =
    Method<Ctx_MarkIncompleteForUnresolvedBaseClass, "MarkIncompleteForUnresolvedBaseClass",
           AsNone>;
using ClearIncomplete = Method<Ctx_ClearIncomplete, "ClearIncomplete", AsNone>;
using StartIsolating = Method<Ctx_StartIsolating, "StartIsolating", AsNone, Arg<"reason">>;
using EndIsolating = Method<
    Ctx_EndIsolating, "EndIsolating", AsNone, Arg<"reason">,
    Record<EndIsolatingArgs,
           Field<"propagate_incomplete_up", &EndIsolatingArgs::propagate_incomplete_up, Truth>>>;
using FindTopExpr =
    Method<Ctx_FindTopExpr, "_FindTopExpr", AsObject<>, Arg<"isolated_only", Truth>>;
using OutOfTime = Method<Ctx_OutOfTime, "OutOfTime", AsBool>;
using PrintCtxStack = Method<Ctx_PrintCtxStack, "_PrintCtxStack", extkit::AsCount<>>;
using Abandon = Method<Ctx_Abandon, "_Abandon", AsNone>;
using MarkAsIncomplete = Method<
    Ctx_MarkAsIncomplete, "MarkAsIncomplete", AsNone, Arg<"reason">,
    Record<MarkAsIncompleteArgs,
           Field<"stop_at_isolated", &MarkAsIncompleteArgs::stop_at_isolated, Truth>>>;
using AddScopeToScopesSeen =
    Method<Ctx_AddScopeToScopesSeen, "AddScopeToScopesSeen", AsNone,
           Arg<"scope", extkit::Instance<symrec::CScope, &symrec::gShared.scope.type>>>;
using UpdateScopesSeen = Method<Ctx_UpdateScopesSeen, "UpdateScopesSeen", AsNone,
                                Arg<"scopes_seen">>;
using AddResolvedImport = Method<Ctx_AddResolvedImport, "AddResolvedImport", AsNone,
                                 Arg<"from_loc">, Arg<"name">, Arg<"target_loc">>;
using UpdateResolvedImports = Method<Ctx_UpdateResolvedImports, "UpdateResolvedImports",
                                     AsNone, Arg<"resolved_imports">>;
using AddToNeedsScan = Method<Ctx_AddToNeedsScan, "AddToNeedsScan", AsNone, Arg<"to_add_set">>;
using AddResolutionStep =
    Method<Ctx_AddResolutionStep, "AddResolutionStep", AsNone, Arg<"fully_scoped">,
           Arg<"resolved">,
           Record<AddResolutionStepArgs, Field<"sub_steps", &AddResolutionStepArgs::sub_steps>>>;
using IncreaseLogIndentM = Method<IncreaseLogIndent, "IncreaseLogIndent", AsNone>;
using DecreaseLogIndent = Method<Ctx_DecreaseLogIndent, "DecreaseLogIndent", AsNone>;
using BeginSubStep = Method<Ctx_BeginSubStep, "BeginSubStep", AsNone, Arg<"fully_scoped_part">>;
using EndSubStep = Method<Ctx_EndSubStep, "EndSubStep", AsNone, Arg<"resolved">>;
using Log = Method<Ctx_Log, "Log", AsNone, Arg<"text">,
                   Record<LogArgs, Field<"args", &LogArgs::args>>>;
using GetResolutionStepList =
    Method<Ctx_GetResolutionStepList, "GetResolutionStepList", AsObject<>>;
using GetLastResolutionStep =
    Method<Ctx_GetLastResolutionStep, "GetLastResolutionStep", AsObject<>>;
using GetCurrentPartStepList =
    Method<Ctx_GetCurrentPartStepList, "GetCurrentPartStepList", AsObject<>>;
using DbgDisableTimeChecks = Method<Ctx_DbgDisableTimeChecks, "_DbgDisableTimeChecks", AsNone>;

const CInferContext_vtab kCtxVtab = {
    Init::Entry,
    Done::Entry,
    SubContext::Entry,
    SetWholeExpr::Entry,
    IsolatedIgnoringTermLookedFor::Entry,
    Isolated::Entry,
    MarkIncompleteForRecursiveInference::Entry,
    MarkIncompleteForTooManyTerms::Entry,
    MarkIncompleteForUnresolvedBaseClass::Entry,
    ClearIncomplete::Entry,
    StartIsolating::Entry,
    EndIsolating::Entry,
    FindTopExpr::Entry,
    OutOfTime::Entry,
    PrintCtxStack::Entry,
    Abandon::Entry,
    MarkAsIncomplete::Entry,
    AddScopeToScopesSeen::Entry,
    UpdateScopesSeen::Entry,
    AddResolvedImport::Entry,
    UpdateResolvedImports::Entry,
    AddToNeedsScan::Entry,
    AddResolutionStep::Entry,
    IncreaseLogIndentM::Entry,
    DecreaseLogIndent::Entry,
    BeginSubStep::Entry,
    EndSubStep::Entry,
    Log::Entry,
    GetResolutionStepList::Entry,
    GetLastResolutionStep::Entry,
    GetCurrentPartStepList::Entry,
    DbgDisableTimeChecks::Entry,
};

PyMethodDef gCtxMethods[] = {
    Init::Def(),
    Done::Def(),
    SubContext::Def(),
    SetWholeExpr::Def(),
    IsolatedIgnoringTermLookedFor::Def(),
    Isolated::Def(),
    MarkIncompleteForRecursiveInference::Def(),
    MarkIncompleteForTooManyTerms::Def(),
    MarkIncompleteForUnresolvedBaseClass::Def(),
    ClearIncomplete::Def(),
    StartIsolating::Def(),
    EndIsolating::Def(),
    FindTopExpr::Def(),
    OutOfTime::Def(),
    PrintCtxStack::Def(),
    Abandon::Def(),
    MarkAsIncomplete::Def(),
    AddScopeToScopesSeen::Def(),
    UpdateScopesSeen::Def(),
    AddResolvedImport::Def(),
    UpdateResolvedImports::Def(),
    AddToNeedsScan::Def(),
    AddResolutionStep::Def(),
    IncreaseLogIndentM::Def(),
    DecreaseLogIndent::Def(),
    BeginSubStep::Def(),
    EndSubStep::Def(),
    Log::Def(),
    GetResolutionStepList::Def(),
    GetLastResolutionStep::Def(),
    GetCurrentPartStepList::Def(),
    DbgDisableTimeChecks::Def(),
    extkit::kEndMethods};

// The attributes: typed fields, checked on assignment.
#define DEDUCECTX_OFF(name) offsetof(CInferContext, name)
const extkit::CField kFIncomplete{DEDUCECTX_OFF(fIncomplete)};
const extkit::CField kEndTime{DEDUCECTX_OFF(end_time)};
const extkit::CField kFMaxTerms{DEDUCECTX_OFF(fMaxTermsToLookFor)};
const extkit::CField kAbandoned{DEDUCECTX_OFF(abandoned)};
const extkit::CField kFIgnoreCache{DEDUCECTX_OFF(fIgnoreCache)};
const extkit::CField kFDontScan{DEDUCECTX_OFF(fDontScan)};
const extkit::CField kFLoggingEnabled{DEDUCECTX_OFF(fLoggingEnabled)};
const extkit::CField kStartTime{DEDUCECTX_OFF(_fStartTime)};
const extkit::CField kIsolatedCount{DEDUCECTX_OFF(_fIsolatedCount)};

PyTypeObject* const gCtxTypePtr = &gInferContextType;

#define DEDUCECTX_EXACT(name, type, tname) \
  const extkit::ObjectField kField_##name{DEDUCECTX_OFF(name), type, tname};
#define DEDUCECTX_INSTANCE(name, ptr, tname) \
  const extkit::ObjectField kField_##name{DEDUCECTX_OFF(name), nullptr, tname, ptr};
DEDUCECTX_EXACT(fTermsLookedFor, &PySet_Type, "set")
DEDUCECTX_EXACT(fNeedsScan, &PySet_Type, "set")
DEDUCECTX_EXACT(_fMergedScopesSeen, &PySet_Type, "set")
DEDUCECTX_EXACT(_fMergedResolvedImports, &PySet_Type, "set")
DEDUCECTX_EXACT(fScopeStack, &PyList_Type, "list")
DEDUCECTX_EXACT(_fCurrentSubTermStepList, &PyList_Type, "list")
DEDUCECTX_EXACT(_fResolutionStepList, &PyList_Type, "list")
DEDUCECTX_EXACT(_fIsolatedFromReasons, &PyDict_Type, "dict")
DEDUCECTX_EXACT(fReasonIncomplete, nullptr, nullptr)
DEDUCECTX_EXACT(fLoggingPrefix, nullptr, nullptr)
DEDUCECTX_INSTANCE(fParentCtx, &gCtxTypePtr, "CInferContext")
DEDUCECTX_INSTANCE(fWholeExpr, &gFullyScopedNameTypeSlot, "CFullyScopedName")
DEDUCECTX_INSTANCE(_fCurrentSubTerm, &gFullyScopedNameTypeSlot, "CFullyScopedName")
DEDUCECTX_INSTANCE(fLog, &gLoggerTypeSlot, "CLogger")

#define DEDUCECTX_OBJ_DEF(name) extkit::ObjectFieldDef(#name, &kField_##name, nullptr)

// The two records as attributes: read complete, and assigned with their pending set
// dropped, the value assigned being all the record holds.
struct RecordField {
  extkit::ObjectField field;  // first: the generic getter and setter read it
  const RecordMembers* record;
};
const RecordField kRecordScopesSeen{{DEDUCECTX_OFF(fScopesSeen), &PySet_Type, "set"},
                                    &kScopesSeen};
const RecordField kRecordResolvedImports{
    {DEDUCECTX_OFF(fResolvedImports), &PySet_Type, "set"}, &kResolvedImports};

PyObject* GetRecord(PyObject* self, void* closure) {
  const RecordMembers& record = *static_cast<const RecordField*>(closure)->record;
  if (MergePending(Ctx(self)->*record.set, Ctx(self)->*record.pending) < 0) return nullptr;
  return extkit::GetObjectField(self, closure);
}

int SetRecord(PyObject* self, PyObject* value, void* closure) {
  PyObject*& pending = Ctx(self)->*static_cast<const RecordField*>(closure)->record->pending;
  Ref dropped(std::exchange(pending, Py_NewRef(Py_None)));
  if (extkit::SetObjectField(self, value, closure) < 0) {
    Ref(std::exchange(pending, dropped.release()));
    return -1;
  }
  return 0;
}

PyGetSetDef RecordDef(const char* name, const RecordField* field) {
  return {name, GetRecord, SetRecord, nullptr, const_cast<RecordField*>(field)};
}

// The merge fields as attributes: a field holding its one frozen set itself reads as
// the set of it, which stays in the field from then on.
PyObject* GetMergeField(PyObject* self, void* closure) {
  if (MergedAsSet(extkit::ObjectFieldAt(self, closure)) < 0) return nullptr;
  return extkit::GetObjectField(self, closure);
}

PyGetSetDef MergeFieldDef(const char* name, const extkit::ObjectField* field) {
  return {name, GetMergeField, extkit::SetObjectField, nullptr,
          const_cast<extkit::ObjectField*>(field)};
}
PyGetSetDef gCtxGetSet[] = {
    extkit::FlagFieldDef("fIncomplete", &kFIncomplete, nullptr),
    extkit::DoubleFieldDef("end_time", &kEndTime, nullptr),
    RecordDef("fScopesSeen", &kRecordScopesSeen),
    RecordDef("fResolvedImports", &kRecordResolvedImports),
    DEDUCECTX_OBJ_DEF(fTermsLookedFor),
    extkit::IntFieldDef("fMaxTermsToLookFor", &kFMaxTerms, nullptr),
    extkit::FlagFieldDef("abandoned", &kAbandoned, nullptr),
    DEDUCECTX_OBJ_DEF(fParentCtx),
    DEDUCECTX_OBJ_DEF(fScopeStack),
    DEDUCECTX_OBJ_DEF(fWholeExpr),
    DEDUCECTX_OBJ_DEF(fReasonIncomplete),
    extkit::FlagFieldDef("fIgnoreCache", &kFIgnoreCache, nullptr),
    extkit::FlagFieldDef("fDontScan", &kFDontScan, nullptr),
    DEDUCECTX_OBJ_DEF(fNeedsScan),
    DEDUCECTX_OBJ_DEF(fLog),
    extkit::FlagFieldDef("fLoggingEnabled", &kFLoggingEnabled, nullptr),
    DEDUCECTX_OBJ_DEF(fLoggingPrefix),
    DEDUCECTX_OBJ_DEF(_fCurrentSubTerm),
    DEDUCECTX_OBJ_DEF(_fCurrentSubTermStepList),
    DEDUCECTX_OBJ_DEF(_fResolutionStepList),
    extkit::DoubleFieldDef("_fStartTime", &kStartTime, nullptr),
    extkit::SsizeFieldDef("_fIsolatedCount", &kIsolatedCount, nullptr),
    DEDUCECTX_OBJ_DEF(_fIsolatedFromReasons),
    MergeFieldDef("_fMergedScopesSeen", &kField__fMergedScopesSeen),
    MergeFieldDef("_fMergedResolvedImports", &kField__fMergedResolvedImports),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// ---------------------------------------------------------------------------
// The resolve result.

namespace {

using ResultGc = extkit::GcFields<&CResolveResult::resolved, &CResolveResult::typing_replaced>;

// The sets of singles a result holds lead nowhere, and so does the result then: the
// collector is spared them, for the engine's caches keep many thousands of results.  A
// field given a value that leads somewhere puts the result back in the collector.
int Result_InitFields(CResolveResult* self, PyObject* resolved, PyObject* typing_replaced) {
  SetField(self->resolved, resolved);
  SetField(self->typing_replaced, typing_replaced);
  if (extkit::UntrackFrozenIfInert(resolved) < 0 ||
      extkit::UntrackFrozenIfInert(typing_replaced) < 0) {
    return -1;
  }
  PyObject* self_obj = Obj(self);
  if (extkit::LeadsNowhere(resolved) && extkit::LeadsNowhere(typing_replaced)) {
    PyObject_GC_UnTrack(self_obj);
  } else if (!PyObject_GC_IsTracked(self_obj)) {
    PyObject_GC_Track(self_obj);
  }
  return 0;
}

extern const CResolveResult_vtab kResultVtab;

CResolveResult* AllocResult() {
  PyObject* o = gResolveResultType.tp_alloc(&gResolveResultType, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CResolveResult*>(o);
  self->vtab = &kResultVtab;
  self->resolved = Py_NewRef(Py_None);
  self->typing_replaced = Py_NewRef(Py_None);
  return self;
}

PyObject* Result_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (type != &gResolveResultType) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* self = reinterpret_cast<CResolveResult*>(o);
    self->vtab = &kResultVtab;
    self->resolved = Py_NewRef(Py_None);
    self->typing_replaced = Py_NewRef(Py_None);
    return o;
  }
  if (!extkit::CheckNoArgs("CResolveResult", args, kwds)) return nullptr;
  return Obj(AllocResult());
}

int Result_clear(PyObject* self) {
  auto* r = reinterpret_cast<CResolveResult*>(self);
  SetField(r->resolved, Py_None);
  SetField(r->typing_replaced, Py_None);
  return 0;
}

}  // namespace

// The exported factory: the two values unchecked.
CResolveResult* ResolveResultImpl(PyObject* resolved, PyObject* typing_replaced) {
  CResolveResult* self = AllocResult();
  if (self && Result_InitFields(self, resolved, typing_replaced) < 0) Py_CLEAR(self);
  return self;
}

namespace {

using InitFields = extkit::Method<Result_InitFields, "_InitFields", extkit::AsNone,
                                  extkit::Arg<"resolved">, extkit::Arg<"typing_replaced">>;
using FrozenSetOrNone = extkit::Exact<&PyFrozenSet_Type, true>;
using ResolveResultFunction =
    extkit::Function<ResolveResultImpl, "ResolveResult",
                     extkit::AsObject<CResolveResult, &gResolveResultType>,
                     extkit::Arg<"resolved", FrozenSetOrNone>,
                     extkit::Arg<"typing_replaced", FrozenSetOrNone>>;

const CResolveResult_vtab kResultVtab = {InitFields::Entry};

PyMethodDef gResultMethods[] = {InitFields::Def(), extkit::kEndMethods};

const extkit::ObjectField kTypingReplaced{offsetof(CResolveResult, typing_replaced),
                                          &PyFrozenSet_Type, "frozenset"};

PyGetSetDef gResultGetSet[] = {
    EXTKIT_READONLY_OBJECT(CResolveResult, resolved),
    extkit::ObjectFieldDef("typing_replaced", &kTypingReplaced, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The context-aware cache.

CContextAwareCache* Cache(PyObject* o) { return reinterpret_cast<CContextAwareCache*>(o); }

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// The wrapped cache, called through its method table; TypeError for an object made
// without the constructor or cleared by the collector.
scoperec::CScopeDependantCache* Wrapped(CContextAwareCache* self) {
  PyObject* w = self->_fScopeDependentCache;
  if (PyObject_TypeCheck(w, gScopeDependantCacheType)) {
    return reinterpret_cast<scoperec::CScopeDependantCache*>(w);
  }
  extkit::RaiseExpected("CScopeDependantCache", w);
  return nullptr;
}

// A stored value's parts: the result, the reason it is incomplete (None) and the
// interned imports it resolved.  The wrapped cache holds them in one tuple with the
// dependency set last.
enum { kResultPart, kReasonPart, kImportsPart, kValueParts, kDepsPart = kValueParts };

// The wrapped cache's entry for `key` as it is held, (result, reason, imports,
// dependency set), or None; a new reference.
PyObject* Lookup(CContextAwareCache* self, PyObject* key) {
  scoperec::CScopeDependantCache* w = Wrapped(self);
  if (!w) return nullptr;
  Ref keep = Ref::borrow(Obj(w));
  return w->vtab->LookupEntry(w, key);
}

// Stores the value of `result`, `reason` and `imports` for `key` with its dependency
// set `scopes`; `parked`: `scopes` is a context's parked frozen set, stored as the copy
// of the record merged from it would be.
int AddEntry(CContextAwareCache* self, PyObject* key, PyObject* result, PyObject* reason,
             PyObject* imports, PyObject* scopes, bool parked = false) {
  scoperec::CScopeDependantCache* w = Wrapped(self);
  if (!w) return -1;
  Ref keep = Ref::borrow(Obj(w));
  PyObject* const parts[kValueParts] = {result, reason, imports};
  return w->vtab->AddPartsToCache(w, key, parts, kValueParts, scopes, parked);
}

int RemoveEntry(CContextAwareCache* self, PyObject* key) {
  scoperec::CScopeDependantCache* w = Wrapped(self);
  if (!w) return -1;
  Ref keep = Ref::borrow(Obj(w));
  return w->vtab->RemoveFromCache(w, key);
}

int Cache_destroy_impl(CContextAwareCache* self) {
  Ref wrapped = Ref::borrow(self->_fScopeDependentCache);
  if (wrapped.get() == Py_None) return 0;
  Ref r(PyObject_CallMethodNoArgs(wrapped.get(), S.destroy));
  return r ? 0 : -1;
}

int Cache_Clear(CContextAwareCache* self) {
  Ref wrapped = Ref::borrow(self->_fScopeDependentCache);
  Ref r(PyObject_CallMethodNoArgs(wrapped.get(), S.Clear));
  if (!r) return -1;
  if (PyDict_Check(self->_fInternedImports)) PyDict_Clear(self->_fInternedImports);
  return 0;
}

// Cache_InternImports; `copy_frozen`: a frozen set not interned yet is interned as a
// copy, not as itself.
PyObject* InternImports(CContextAwareCache* self, PyObject* imports, bool copy_frozen) {
  const Py_ssize_t n = PyObject_Length(imports);
  if (n < 0) return nullptr;
  if (n == 0) return Py_NewRef(*gEmptyFrozenSet);
  Ref table = Ref::borrow(self->_fInternedImports);
  if (!PyDict_Check(table.get())) {
    extkit::RaiseExpected("dict", table.get());
    return nullptr;
  }
  Ref limit_obj(PyObject_GetItem(gState.module_dict, S.kMaxInternedImports));
  if (!limit_obj) return nullptr;
  const Py_ssize_t limit = PyNumber_AsSsize_t(limit_obj.get(), PyExc_OverflowError);
  if (limit == -1 && PyErr_Occurred()) return nullptr;
  if (PyDict_GET_SIZE(table.get()) > limit) PyDict_Clear(table.get());
  const bool frozen_given = PyFrozenSet_CheckExact(imports);
  PyObject* interned = nullptr;
  if (frozen_given && copy_frozen) {
    if (PyDict_GetItemRef(table.get(), imports, &interned) != 0) return interned;
  }
  Ref frozen = frozen_given && !copy_frozen ? Ref::borrow(imports) : Ref(PyFrozenSet_New(imports));
  if (!frozen) return nullptr;
  if (PyDict_SetDefaultRef(table.get(), frozen.get(), frozen.get(), &interned) < 0) return nullptr;
  return interned;
}

PyObject* Cache_InternImports(CContextAwareCache* self, PyObject* imports) {
  return InternImports(self, imports, false);
}

int Cache_DontStoreIncomplete(CContextAwareCache*, CInferContext* sub_ctx) {
  if (!sub_ctx->fIncomplete) return 0;
  Ref reason = Ref::borrow(sub_ctx->fReasonIncomplete);
  const int out_of_time = PyObject_RichCompareBool(reason.get(), S.kOutOfTime, Py_EQ);
  if (out_of_time < 0) return -2;
  if (out_of_time) {
    const double now = quickget::GetNowTime();
    if (now == -1.0 && PyErr_Occurred()) return -2;
    return gVars.kMaxInferenceTime / 2.0 > now - sub_ctx->_fStartTime;
  }
  for (PyObject* refused : {S.kRecursiveInference, S.kCannotScan}) {
    const int same = PyObject_RichCompareBool(reason.get(), refused, Py_EQ);
    if (same != 0) return same < 0 ? -2 : 1;
  }
  return 0;
}

// The `n` items of `o` (borrowed) into `items`: an exact tuple's own, which it keeps
// while it is held, else unpacked into `held`.  False with an exception.
[[gnu::always_inline]] inline bool ItemsOf(PyObject* o, Py_ssize_t n, Ref* held,
                                           PyObject** items) {
  if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == n) {
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = PyTuple_GET_ITEM(o, i);
    return true;
  }
  if (!extkit::UnpackExactly(o, n, held)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = held[i].get();
  return true;
}

// A found entry's parts (borrowed from what holds them) replayed into `parent_ctx`, or
// none: its result, a new reference.
PyObject* ReplayParts(PyObject* const* parts, CInferContext* parent_ctx) {
  if (parent_ctx) {
    Ref keep = Ref::borrow(Obj(parent_ctx));
    if (UpdateRecord(parent_ctx, parts[kDepsPart], kScopesSeen, "scopes_seen") < 0 ||
        UpdateRecord(parent_ctx, parts[kImportsPart], kResolvedImports, "resolved_imports") <
            0) {
      return nullptr;
    }
    PyObject* reason = parts[kReasonPart];
    if (reason != Py_None && parent_ctx->fReasonIncomplete == Py_None &&
        Ctx_MarkAsIncomplete(parent_ctx, reason, nullptr) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(parts[kResultPart]);
}

PyObject* Cache_FindCachedResult(CContextAwareCache* self, PyObject* key,
                                 CInferContext* parent_ctx, const FindCachedResultArgs* opt) {
  PyObject* dflt = extkit::OptGiven(opt, 0) ? opt->dflt : Py_None;
  Ref entry(Lookup(self, key));
  if (!entry) return nullptr;
  if (entry.get() == Py_None) return Py_NewRef(dflt);
  // The entry holds its parts: a cache hit replays them borrowed.
  if (PyTuple_CheckExact(entry.get()) && PyTuple_GET_SIZE(entry.get()) == kValueParts + 1) {
    return ReplayParts(&PyTuple_GET_ITEM(entry.get(), 0), parent_ctx);
  }
  Ref held[kValueParts + 1];
  PyObject* parts[kValueParts + 1];
  if (!ItemsOf(entry.get(), kValueParts + 1, held, parts)) return nullptr;
  return ReplayParts(parts, parent_ctx);
}

int Cache_StoreCachedResult(CContextAwareCache* self, PyObject* key, PyObject* result,
                            CInferContext* sub_ctx, const StoreCachedResultArgs* opt) {
  const int ignore_scopes = extkit::OptGiven(opt, 0) ? opt->ignore_scopes_seen : 0;
  const int refuse = Cache_DontStoreIncomplete(self, sub_ctx);
  if (refuse < 0) return -1;
  if (refuse) {
    return RemoveEntry(self, key);
  }
  PyObject* scopes = *gEmptyFrozenSet;
  Ref imports = Ref::borrow(scopes);
  bool scopes_parked = false;
  if (!ignore_scopes) {
    // A record still only a parked frozen set is stored from that set, which the
    // interning table or the pool most likely holds: the context stays unmerged.
    PyObject* parked = ParkedSet(sub_ctx, kResolvedImports);
    PyObject* resolved = parked ? parked : ResolvedImports(sub_ctx);
    imports.reset(resolved ? InternImports(self, resolved, parked != nullptr) : nullptr);
    if (!imports) return -1;
    scopes = ParkedSet(sub_ctx, kScopesSeen);
    scopes_parked = scopes != nullptr;
    if (!scopes_parked) scopes = ScopesSeen(sub_ctx);
    if (!scopes) return -1;
  }
  Ref keep_scopes = Ref::borrow(scopes);
  Ref reason = Ref::borrow(sub_ctx->fReasonIncomplete);
  return AddEntry(self, key, result, reason.get(), imports.get(), scopes, scopes_parked);
}

// A new set of `a` and the elements of `b` (both sets or frozen sets).
PyObject* UnionOf(PyObject* a, PyObject* b) {
  Ref u(PySet_New(a));
  if (!u) return nullptr;
  Ref merged(PyNumber_InPlaceOr(u.get(), b));
  return merged ? u.release() : nullptr;
}

int Cache_UpdateCachedResult(CContextAwareCache* self, PyObject* key, PyObject* result,
                             CInferContext* sub_ctx) {
  const int refuse = Cache_DontStoreIncomplete(self, sub_ctx);
  if (refuse != 0) return refuse < 0 ? -2 : 0;
  Ref entry(Lookup(self, key));
  if (!entry) return -2;
  if (entry.get() == Py_None) return 0;
  Ref held[kValueParts + 1];
  PyObject* parts[kValueParts + 1];
  if (!ItemsOf(entry.get(), kValueParts + 1, held, parts)) return -2;
  if (parts[kResultPart] != result) return 0;
  Ref reason = Ref::borrow(parts[kReasonPart] != Py_None ? parts[kReasonPart]
                                                         : sub_ctx->fReasonIncomplete);
  PyObject* seen = ScopesSeen(sub_ctx);
  if (!seen) return -2;
  Ref scopes(UnionOf(parts[kDepsPart], seen));
  if (!scopes) return -2;
  PyObject* resolved = ResolvedImports(sub_ctx);
  if (!resolved) return -2;
  Ref merged(UnionOf(parts[kImportsPart], resolved));
  if (!merged) return -2;
  Ref imports(Cache_InternImports(self, merged.get()));
  if (!imports) return -2;
  if (AddEntry(self, key, result, reason.get(), imports.get(), scopes.get()) < 0) return -2;
  return 1;
}

}  // namespace

namespace {

CContextAwareCache_vtab gCacheVtab;  // the base's table is copied in at load

using CacheFields =
    destroyable::DerivedFields<&gContextAwareCacheType, &CContextAwareCache::_fScopeDependentCache,
                               &CContextAwareCache::_fInternedImports>;

PyObject* Cache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (!o) return nullptr;
  Cache(o)->base.vtab = &gCacheVtab.base;
  CacheFields::SetAllNone(o);
  return o;
}

int Cache_Init(PyObject* self, PyObject* name, PyObject* size) {
  if (DestroyableType().tp_init(self, gState.empty_tuple, nullptr) < 0) return -1;
  Ref wrapped(PyObject_CallFunctionObjArgs(Obj(gScopeDependantCacheType), name, size, nullptr));
  if (!wrapped) return -1;
  Ref table(PyDict_New());
  if (!table) return -1;
  SetField(Cache(self)->_fScopeDependentCache, wrapped.get());
  SetField(Cache(self)->_fInternedImports, table.get());
  return 0;
}

using extkit::Arg;
using extkit::AsNone;
using extkit::Field;
using extkit::Method;
using extkit::Record;
using CtxArg = extkit::Instance<CInferContext, &gInferContextType>;

using CacheInit = Method<Cache_Init, "__init__", AsNone, Arg<"name">, Arg<"size">>;
using CacheDestroyImpl = Method<Cache_destroy_impl, "_destroy_impl", AsNone>;
using CacheClear = Method<Cache_Clear, "Clear", AsNone>;
using FindCachedResult = Method<
    Cache_FindCachedResult, "FindCachedResult", extkit::AsObject<>, Arg<"key">,
    Arg<"parent_ctx", extkit::InstanceOrNull<CInferContext, &gInferContextType>>,
    Record<FindCachedResultArgs, Field<"default", &FindCachedResultArgs::dflt>>>;
using StoreCachedResult = Method<
    Cache_StoreCachedResult, "StoreCachedResult", AsNone, Arg<"key">, Arg<"result">,
    Arg<"sub_ctx", CtxArg>,
    Record<StoreCachedResultArgs,
           Field<"ignore_scopes_seen", &StoreCachedResultArgs::ignore_scopes_seen, extkit::Truth>>>;
using UpdateCachedResult = Method<Cache_UpdateCachedResult, "UpdateCachedResult", extkit::AsBool,
                                  Arg<"key">, Arg<"result">, Arg<"sub_ctx", CtxArg>>;

PyMethodDef gCacheMethods[] = {CacheDestroyImpl::Def(), CacheClear::Def(),
                               FindCachedResult::Def(), StoreCachedResult::Def(),
                               UpdateCachedResult::Def(), extkit::kEndMethods};

PyGetSetDef gCacheGetSet[] = {
    EXTKIT_READONLY_OBJECT(CContextAwareCache, _fScopeDependentCache),
    EXTKIT_READONLY_OBJECT(CContextAwareCache, _fInternedImports),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Module functions.

int ModuleDbgDisableTimeChecks() {
  gVars.kMaxInferenceTime = 86400.0;
  Ref value(PyFloat_FromDouble(gVars.kMaxInferenceTime));
  if (!value) return -1;
  return PyDict_SetItem(gState.module_dict, S.kMaxInferenceTime, value.get());
}

PyMethodDef gDbgFunction[] = {
    extkit::Function<ModuleDbgDisableTimeChecks, "_DbgDisableTimeChecks", AsNone>::Def(
        "Debug function to raise the max time for inference to a day"),
    extkit::kEndMethods};

PyMethodDef gResolveResultFunction[] = {
    ResolveResultFunction::Def("ResolveResult(resolved, typing_replaced)\n--\n\n"
                               "A new CResolveResult holding the two frozen sets (or None)."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Loading.

int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S.kOutOfTime, "out-of-time"},
      {&S.kRecursiveInference, "recursive-inference"},
      {&S.kCannotScan, "cannot-scan"},
      {&S.kTooManyTerms, "too-many-terms"},
      {&S.kMissingImportStar, "missing-import-star"},
      {&S.kUnresolvedBaseClass, "unresolved-base-class"},
      {&S.empty, ""},
      {&S.GetAnalysisMgr, "GetAnalysisMgr"},
      {&S.fDeduceEngine, "fDeduceEngine"},
      {&S.fLog, "fLog"},
      {&S.kLoggingInferenceTime, "kLoggingInferenceTime"},
      {&S.kMaxInternedImports, "kMaxInternedImports"},
      {&S.kMaxInferenceTime, "kMaxInferenceTime"},
      {&S.print_stack, "print_stack"},
      {&S.Clear, "Clear"},
      {&S.destroy, "destroy"},
  };
  if (extkit::InternAll(table) < 0) return -1;
  Py_XSETREF(gState.empty_tuple, PyTuple_New(0));
  return gState.empty_tuple ? 0 : -1;
}

// The exported table, with the two objects None and the two numbers 0 until the
// module code sets them.
int PublishExports(PyObject* m) {
  Shared& own = gShared;
  own.ctx.type = &gInferContextType;
  own.ctx.methods = &kCtxVtab;
  own.cache.type = &gContextAwareCacheType;
  own.cache.methods = &gCacheVtab;
  own.result.type = &gResolveResultType;
  own.result.methods = &kResultVtab;
  own._gUnusedInferContextImpl = &gVars._gUnusedInferContextImpl;
  own.kLogIndent = &gVars.kLogIndent;
  own.kMaxTriplesToLookFor = &gVars.kMaxTriplesToLookFor;
  own.kMaxInferenceTime = &gVars.kMaxInferenceTime;
  own.ResolveResult = ResolveResultImpl;
  Py_XSETREF(gVars._gUnusedInferContextImpl, Py_NewRef(Py_None));
  Py_XSETREF(gVars.kLogIndent, Py_NewRef(Py_None));
  gVars.kMaxTriplesToLookFor = 0;
  gVars.kMaxInferenceTime = 0.0;
  using extkit::Export;
  if (Export(m, k_gUnusedInferContextImpl, &gVars._gUnusedInferContextImpl) < 0 ||
      Export(m, kkLogIndent, &gVars.kLogIndent) < 0 ||
      Export(m, kkMaxTriplesToLookFor, &gVars.kMaxTriplesToLookFor) < 0 ||
      Export(m, kkMaxInferenceTime, &gVars.kMaxInferenceTime) < 0) {
    return -1;
  }
  return Export(m, kResolveResult, &ResolveResultImpl);
}

// The classes, in order; CContextAwareCache after its base is loaded.
int CreateClasses(PyObject* m) {
  PyTypeObject& ctx = gInferContextType;
  ctx.tp_new = Ctx_new;
  ctx.tp_init = Init::Init<"CInferContext">;
  ctx.tp_traverse = CtxGc::Traverse;
  ctx.tp_clear = Ctx_clear;
  ctx.tp_dealloc = CtxDealloc;
  ctx.tp_methods = gCtxMethods;
  ctx.tp_getset = gCtxGetSet;
  ctx.tp_doc =
      "The context of one inference: its deadline, the terms looked for, what its\n"
      "result depends on, whether and why it is incomplete, and its log.";
  if (extkit::PublishType(m, &ctx, &kCtxVtab) < 0 || destroyable::ImportShared() < 0) return -1;

  const destroyable::CDestroyable_vtab& base = *destroyable::gShared.destroyable.methods;
  gCacheVtab = CContextAwareCache_vtab{base,
                                       CacheDestroyImpl::Entry,
                                       CacheClear::Entry,
                                       Cache_InternImports,
                                       FindCachedResult::Entry,
                                       Cache_DontStoreIncomplete,
                                       StoreCachedResult::Entry,
                                       UpdateCachedResult::Entry};
  PyTypeObject& cache = gContextAwareCacheType;
  cache.tp_base = &DestroyableType();
  cache.tp_new = Cache_new;
  cache.tp_init = CacheInit::Init<"CContextAwareCache">;
  cache.tp_traverse = CacheFields::Traverse;
  cache.tp_clear = CacheFields::Clear;
  cache.tp_dealloc = CacheFields::Dealloc;
  cache.tp_methods = gCacheMethods;
  cache.tp_getset = gCacheGetSet;
  cache.tp_doc =
      "A cache of values computed under an inference context, stored with the\n"
      "context's dependencies and incomplete reason and replayed into every reader.";
  if (extkit::PublishType(m, &cache, &gCacheVtab) < 0) return -1;

  PyTypeObject& result = gResolveResultType;
  result.tp_new = Result_new;
  result.tp_traverse = ResultGc::Traverse;
  result.tp_clear = Result_clear;
  result.tp_dealloc = ResultGc::Dealloc;
  result.tp_methods = gResultMethods;
  result.tp_getset = gResultGetSet;
  result.tp_doc = "What resolving a term gives: the resolved set and its typing expansion.";
  return extkit::PublishType(m, &result, &kResultVtab);
}

// What is bound of other modules.
int ImportDependencies() {
  if (quickget::ImportShared() < 0 || symrec::ImportShared() < 0) return -1;
  gLoggerTypeSlot = quickget::gShared.logger.type;
  symrec::FullyScopedNameClass fully_scoped;
  symrec::SingleResolvedInfoClass single;
  if (fully_scoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0 ||
      single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kkEmptyFrozenSet, gEmptyFrozenSet) < 0) {
    return -1;
  }
  gFullyScopedNameTypeSlot = fully_scoped.type;
  gScopeDependantCacheType = extkit::ImportType(scoperec::kModuleName, "CScopeDependantCache",
                                                sizeof(scoperec::CScopeDependantCache));
  if (!gScopeDependantCacheType) return -1;
  return extkit::Import(deduceiterators::kModuleName, deduceiterators::kkExhaustedIterValue,
                        gExhaustedIterValue);
}

constexpr extkit::PythonImport kPythonImports[] = {
    {"manager", "pysource", "manager"},       {"scoperec", "pysource", "scoperec"},
    {"symrec", "pysource", "symrec"},         {"_quickget", "pysource", "_quickget"},
    {"destroyable", "zirkbase", "destroyable"}, {"sys", "sys", nullptr},
};

int SetAttr(PyObject* m, const char* name, PyObject* value) {
  Ref owned(value);
  if (!owned) return -1;
  return PyModule_AddObjectRef(m, name, owned.get());
}

// The environment's debugger hook on sys, when it says the debugger is active,
// lengthens the budget.
int ApplyDebuggerRule(PyObject* sys) {
  PyObject* hook = nullptr;
  if (PyObject_GetOptionalAttrString(sys, "_zirk_debugger", &hook) < 0) return -1;
  if (!hook) return 0;
  Ref owned(hook);
  Ref active(PyObject_CallMethod(hook, "DebugActive", nullptr));
  if (!active) return -1;
  const int on = PyObject_IsTrue(active.get());
  if (on < 0) return -1;
  if (on) gVars.kMaxInferenceTime = 2.5;
  return 0;
}

int SetReasons() {
  const struct {
    const char* name;
    PyObject* value;
  } reasons[] = {
      {"kOutOfTime", S.kOutOfTime},
      {"kRecursiveInference", S.kRecursiveInference},
      {"kCannotScan", S.kCannotScan},
      {"kTooManyTerms", S.kTooManyTerms},
      {"kMissingImportStar", S.kMissingImportStar},
      {"kUnresolvedBaseClass", S.kUnresolvedBaseClass},
  };
  for (const auto& r : reasons) {
    if (PyDict_SetItemString(gInferContextType.tp_dict, r.name, r.value) < 0) return -1;
  }
  PyType_Modified(&gInferContextType);
  return 0;
}

// The module code.
int RunBody(PyObject* m) {
  PyObject* bound[std::size(kPythonImports)] = {};
  const int rc = extkit::ImportPythonModules(m, kPythonImports, bound);
  Py_XSETREF(gState.manager, bound[0]);
  Ref sys(bound[5]);
  for (int i = 1; i < 5; ++i) Py_XDECREF(bound[i]);
  if (rc < 0) return -1;
  Py_XSETREF(gState.traceback, PyImport_ImportModule("traceback"));
  if (!gState.traceback) return -1;
  gVars.kMaxInferenceTime = 0.5;
  gVars.kMaxTriplesToLookFor = 16;
  gState.default_max_terms = 16;
  Py_XSETREF(gVars.kLogIndent, PyUnicode_FromString("  "));
  if (!gVars.kLogIndent || SetAttr(m, "kMaxInternedImports", PyLong_FromLong(4096)) < 0 ||
      SetAttr(m, "kLoggingInferenceTime", PyFloat_FromDouble(3.0)) < 0 ||
      ApplyDebuggerRule(sys.get()) < 0 ||
      SetAttr(m, "kMaxInferenceTime", PyFloat_FromDouble(gVars.kMaxInferenceTime)) < 0 ||
      PyModule_AddFunctions(m, gDbgFunction) < 0) {
    return -1;
  }
  Py_XSETREF(gVars._gUnusedInferContextImpl, PyList_New(0));
  if (!gVars._gUnusedInferContextImpl || SetReasons() < 0) return -1;
  return PyModule_AddFunctions(m, gResolveResultFunction);
}

int Body(PyObject* m) {
  gState.module_dict = PyModule_GetDict(m);
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 ||
      CreateClasses(m) < 0 || ImportDependencies() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

PyTypeObject gInferContextType = extkit::StaticType(
    "pysource.deducectx.CInferContext", sizeof(CInferContext),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gContextAwareCacheType = extkit::StaticType(
    "pysource.deducectx.CContextAwareCache", sizeof(CContextAwareCache),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gResolveResultType = extkit::StaticType(
    "pysource.deducectx.CResolveResult", sizeof(CResolveResult),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace deducectx

EXTKIT_MODULE(deducectx, "pysource.deducectx", deducectx::Body)
