// pysource.canonicalize: reduces a resolved set to its canonical form.  Special forms
// and type hints are replaced by what they denote, typed literals by instances of
// their class, records of a secondary builtins location move to the primary one,
// builtin string instances become the location cache's shared records, and a plain
// generic class is dropped where a specialized form of it is present.  The steps call
// back into the engine that made the reducer and into its typing support.
#include "pysource/canonicalize.h"

#include <algorithm>

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/names.h"
#include "extkit/sequence.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/placememo.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace canonical {

extern PyTypeObject gResolvedReducerType;
extern PyTypeObject gResolvedReducerImplType;
PyObject* ResolvedReducerImplFactory(PyObject* engine, int keep_hints, int keep_any);

namespace {

using extkit::Ref;
using Impl = CResolvedReducerImpl;
using Single = symrec::CSingleResolvedInfo;
using Engine = deduceengine::CDeduceEngine;
using EngineTable = deduceengine::CDeduceEngine_vtab;
using Typing = deducetyping::CTypingGenericSupport;
using TypingTable = deducetyping::CTypingGenericSupport_vtab;
using Memo = placememo::CPlaceMemo;

// The functions of symrec the steps call, by their published names.
#define CANONICAL_SYMREC_FUNCTIONS(X)                                                       \
  X(AppendScopeSuffixes) X(SplitScopeNameFromSuffixes) X(CreateSingleResolvedForClass)     \
  X(CreateSingleResolvedForInstance) X(SingleResolvedInfo) X(Scope) X(NonNestedSplit)      \
  X(UnpackClassInfo) X(ScopeNameMatches)

struct SymrecFunctions {
#define CANONICAL_SYMREC_SLOT(name) symrec::name##_fn* name = nullptr;
  CANONICAL_SYMREC_FUNCTIONS(CANONICAL_SYMREC_SLOT)
#undef CANONICAL_SYMREC_SLOT
} gSym;

// symrec's AppendScopeIndex, which it publishes as a module function only.
PyObject* gAppendScopeIndex = nullptr;

constexpr const char* kNameTexts[] = {"Tuple",   "TypeVar",    "Type",  "Literal",
                                      "NamedTuple", "None",    "str",   "bytes",
                                      "unicode", "basestring", "ResolveHint", ",",
                                      "update",  "difference_update", "_fTypingSupportImpl",
                                      "_fLocCache"};
using N = extkit::NameList<kNameTexts>;

using extkit::Obj;
PyObject* NoneIfNull(PyObject* o) { return o ? o : Py_None; }
Single* SingleOf(PyObject* o) { return reinterpret_cast<Single*>(o); }
const CResolvedReducerImpl_vtab* Table(Impl* self) {
  return reinterpret_cast<const CResolvedReducerImpl_vtab*>(self->base.vtab);
}

PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

// ---------------------------------------------------------------------------
// The services the steps call, each field checked where it is read: an error naming
// the operation for None, or the class expected for anything else.

// The object of a service field as its layout `T` when it is an instance of `cls`.
template <class T, class C>
T* FieldAs(PyObject* field, const C& cls, const char* op, const char* expected) {
  if (cls.IsInstance(field)) return reinterpret_cast<T*>(field);
  extkit::RaiseNoneAttributeOrExpected(field, op, expected);
  return nullptr;
}

Engine* EngineOf(Impl* self, const char* op) {
  return FieldAs<Engine>(self->_fEngine, deduceengine::gShared.engine, op, "CDeduceEngine");
}

const EngineTable* TableOf(Engine* e) { return reinterpret_cast<const EngineTable*>(e->base.vtab); }

Typing* TypingOf(Impl* self, const char* op) {
  return FieldAs<Typing>(self->_fTypingSupportImpl, deducetyping::gShared.typing_support, op,
                         "CTypingGenericSupport");
}

const TypingTable* TableOf(Typing* t) { return reinterpret_cast<const TypingTable*>(t->base.vtab); }

placememo::PlaceMemoClass& MemoClass() { return sharedlayouts::gBound.place_memo; }

Memo* MemoOf(Impl* self, const char* op) {
  return FieldAs<Memo>(self->_fLocCache, MemoClass(), op, "CPlaceMemo");
}

// A collection field, checked to be of the container type it is made with.
PyObject* SetField(PyObject* field, const char* op) {
  if (PySet_Check(field)) return field;
  extkit::RaiseNoneAttributeOrExpected(field, op, "set");
  return nullptr;
}

PyObject* DictField(PyObject* field, const char* op) {
  if (PyDict_Check(field)) return field;
  extkit::RaiseNoneAttributeOrExpected(field, op, "dict");
  return nullptr;
}

bool CheckSingle(PyObject* o) {
  if (PyObject_TypeCheck(o, SingleType())) return true;
  extkit::RaiseExpected("CSingleResolvedInfo", o);
  return false;
}

// A term of `text` in the scope `scope` (a plain term, not a hint).
PyObject* ExprIn(PyObject* scope, PyObject* text) {
  if (!PyObject_TypeCheck(scope, ScopeType())) {
    extkit::RaiseNoneAttributeOrExpected(scope, "ExprIn", "CScope");
    return nullptr;
  }
  return Obj(symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope), text));
}

// The records of `term` resolved by the engine in `ctx` (a new reference).
PyObject* ResolvedOf(Impl* self, PyObject* term, PyObject* ctx) {
  Engine* e = EngineOf(self, "ResolveToResult");
  if (!e) return nullptr;
  deduceengine::CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  Ref result(TableOf(e)->ResolveToResult(e, term, &opt));
  if (!result) return nullptr;
  if (!deducectx::gShared.result.IsInstance(result.get())) {
    extkit::RaiseExpected("CResolveResult", result.get());
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<deducectx::CResolveResult*>(result.get())->resolved);
}

// The three parts of a scope name (base, index, subscripts), borrowed from `whole`, the
// tuple they are the first items of.
struct NameParts {
  struct Part {
    PyObject* item = nullptr;
    PyObject* get() const { return item; }
  };
  Ref whole;
  Part base, index, subscripts;
};

// The parts read from `tuple`, which `out` then holds.
void TakeParts(Ref tuple, NameParts* out) {
  out->base.item = PyTuple_GET_ITEM(tuple.get(), 0);
  out->index.item = PyTuple_GET_ITEM(tuple.get(), 1);
  out->subscripts.item = PyTuple_GET_ITEM(tuple.get(), 2);
  out->whole = std::move(tuple);
}

bool SplitName(PyObject* name, NameParts* out) {
  Ref split(gSym.SplitScopeNameFromSuffixes(name));
  if (!split) return false;
  if (!PyTuple_Check(split.get()) || PyTuple_GET_SIZE(split.get()) != 3) {
    extkit::RaiseExpected("tuple of 3", split.get());
    return false;
  }
  TakeParts(std::move(split), out);
  return true;
}

// The parts of the class names met before, with each one's group name (the name and
// index part joined again without the subscripts): resolved sets name few classes, the
// same ones over and over, and splitting and joining a name each time was most of a
// set's reduction.  Both are functions of the text alone.  A dict from the name to the
// tuple (base, index, subscripts, group name), emptied when it outgrows kNamePartsLimit.
PyObject* gNameParts = nullptr;
constexpr Py_ssize_t kNamePartsLimit = 4096;

// The entries of the table met last, by the address of the name object, in front of
// it: the records of a set mostly carry name objects met before, and a slot compares a
// pointer where the table hashes the text and compares it.  A slot holds its name (so
// that no other object takes the address) and its entry.
struct RecentName {
  PyObject* name;
  PyObject* entry;
};
constexpr uintptr_t kRecentNames = 64;
RecentName gRecentNames[kRecentNames];

RecentName& RecentNameSlot(PyObject* name) {
  const auto p = reinterpret_cast<uintptr_t>(name);
  return gRecentNames[((p >> 4) ^ (p >> 10)) & (kRecentNames - 1)];
}

void Remember(RecentName& slot, PyObject* name, PyObject* entry) {
  Py_XSETREF(slot.entry, Py_NewRef(entry));
  Py_XSETREF(slot.name, Py_NewRef(name));
}

// `name` split as SplitName does, known names from the table above; with `group`, the
// group name there too (a name met first without it is split and not kept).
bool SplitGroupedName(PyObject* name, NameParts* out, Ref* group) {
  const bool memo = PyUnicode_CheckExact(name);
  if (memo) {
    RecentName& slot = RecentNameSlot(name);
    Ref known;
    if (slot.name == name) {
      known = Ref(Py_NewRef(slot.entry));
    } else {
      PyObject* found = nullptr;
      if (PyDict_GetItemRef(gNameParts, name, &found) < 0) return false;
      known = Ref(found);
      if (known) Remember(slot, name, known.get());
    }
    if (known) {
      if (group) *group = Ref(Py_NewRef(PyTuple_GET_ITEM(known.get(), 3)));
      TakeParts(std::move(known), out);
      return true;
    }
  }
  if (!SplitName(name, out)) return false;
  if (!group) return true;
  *group = Ref(gSym.AppendScopeSuffixes(out->base.get(), out->index.get(), Py_None));
  if (!*group || !memo) return static_cast<bool>(*group);
  Ref entry(PyTuple_Pack(4, out->base.get(), out->index.get(), out->subscripts.get(),
                         group->get()));
  if (!entry) return false;
  if (PyDict_GET_SIZE(gNameParts) >= kNamePartsLimit) PyDict_Clear(gNameParts);
  return PyDict_SetItem(gNameParts, name, entry.get()) == 0;
}

// Emptied group sets of reducers cleared or freed, for the groups of later ones: most
// groups hold one record, and a set made and freed for each was a good part of a set's
// reduction.  Each is held here alone.
constexpr int kSpareGroupSets = 32;
PyObject* gSpareGroupSets[kSpareGroupSets];
int gSpareGroupSetCount = 0;

PyObject* NewGroupSet() {
  if (gSpareGroupSetCount > 0) return gSpareGroupSets[--gSpareGroupSetCount];
  return PySet_New(nullptr);
}

// Empties a set; one already empty is left as it is (clearing resets its whole table).
int EmptySet(PyObject* set) { return PySet_GET_SIZE(set) == 0 ? 0 : PySet_Clear(set); }

// Empties the dict of groups, keeping those of its sets it alone held.
void ClearGroups(PyObject* groups) {
  if (PyDict_GET_SIZE(groups) == 0) return;
  PyObject* kept[kSpareGroupSets];
  int n = 0;
  Py_ssize_t pos = 0;
  PyObject* group;
  while (n < kSpareGroupSets - gSpareGroupSetCount && PyDict_Next(groups, &pos, nullptr, &group)) {
    if (Py_IS_TYPE(group, &PySet_Type) && Py_REFCNT(group) == 1) kept[n++] = Py_NewRef(group);
  }
  PyDict_Clear(groups);
  // Releasing the members can run code that clears other reducers: room is looked at again.
  for (int i = 0; i < n; ++i) {
    EmptySet(kept[i]);
    if (gSpareGroupSetCount < kSpareGroupSets && Py_REFCNT(kept[i]) == 1) {
      gSpareGroupSets[gSpareGroupSetCount++] = kept[i];
    } else {
      Py_DECREF(kept[i]);
    }
  }
}

// The class and instance records of a reduction wait here before they are filed in the
// dict of groups: most resolved sets name no class twice, and then the pass over the
// groups has nothing to do, so the key tuples, group sets and dict entries are made
// only when a reader asks for the dict (its attribute, a pass over groups that may hold
// two records, a hook of a subclass) or when the room below is full.  Filing them
// then gives the dict it would have had, in the same order.  The room follows the
// published fields in every reducer's memory.
struct PendingGroup {
  PyObject* record;  // strong
  PyObject* name;    // strong: the group name, the class name without its subscripts
  char kind;
  bool specialized;  // whether the class name has subscripts
};

constexpr int kPendingGroups = 8;

struct ImplLayout {
  CResolvedReducerImpl fields;
  int pending_count;
  PendingGroup pending[kPendingGroups];
};

ImplLayout* LayoutOf(Impl* self) { return reinterpret_cast<ImplLayout*>(self); }

// Files one record in the group of its key (kind code, location, group name).
int FileGroup(PyObject* groups, char kind, PyObject* record, PyObject* name) {
  PyObject* loc = SingleOf(record)->loc;
  Ref code(PyLong_FromLong(static_cast<unsigned char>(kind)));
  const Py_hash_t loc_hash = code ? symrec::LocationHash(loc) : -1;
  const Py_hash_t name_hash = loc_hash == -1 ? -1 : PyObject_Hash(name);
  if (name_hash == -1) return -1;
  // The key's hash from its items', so that the dict does not hash the location.
  Ref key(extkit::HashedTriple(code.get(), static_cast<unsigned char>(kind), loc, loc_hash, name,
                               name_hash));
  if (!key) return -1;
  PyObject* group = nullptr;
  if (PyDict_GetItemRef(groups, key.get(), &group) < 0) return -1;
  Ref held(group);
  if (!group) {
    held = Ref(NewGroupSet());
    if (!held || PyDict_SetItem(groups, key.get(), held.get()) < 0) return -1;
  }
  return PySet_Add(held.get(), record);
}

// Takes the waiting records out of the reducer: their count, the entries in `out`.
int TakePending(Impl* self, PendingGroup* out) {
  ImplLayout* layout = LayoutOf(self);
  const int n = layout->pending_count;
  std::copy_n(layout->pending, n, out);
  layout->pending_count = 0;
  return n;
}

void ReleasePending(PendingGroup* entries, int n) {
  for (int i = 0; i < n; ++i) {
    Py_DECREF(entries[i].record);
    Py_DECREF(entries[i].name);
  }
}

// Drops the waiting records unfiled (the dict of groups is emptied or replaced).
void DropPending(Impl* self) {
  PendingGroup taken[kPendingGroups];
  ReleasePending(taken, TakePending(self, taken));
}

// Files the waiting records in the dict of groups, in the order they came.  They are
// taken out first, as comparing keys may run code that reads the dict; on a failure
// the records not yet filed are dropped.
int FilePending(Impl* self) {
  if (LayoutOf(self)->pending_count == 0) return 0;
  PendingGroup taken[kPendingGroups];
  const int n = TakePending(self, taken);
  PyObject* groups = DictField(self->_fGenericDict, "setdefault");
  int r = groups ? 0 : -1;
  for (int i = 0; i < n && r == 0; ++i) {
    r = FileGroup(groups, taken[i].kind, taken[i].record, taken[i].name);
  }
  ReleasePending(taken, n);
  return r;
}

// Files a record in its group, later: it waits with the others while there is room.
int AddToGroup(Impl* self, char kind, PyObject* record, PyObject* name, bool specialized) {
  ImplLayout* layout = LayoutOf(self);
  if (layout->pending_count < kPendingGroups) {
    layout->pending[layout->pending_count++] = {Py_NewRef(record), Py_NewRef(name), kind,
                                                specialized};
    return 0;
  }
  if (FilePending(self) < 0) return -1;
  PyObject* groups = DictField(self->_fGenericDict, "setdefault");
  return groups ? FileGroup(groups, kind, record, name) : -1;
}

// Whether two waiting records, one of them specialized, may share a group: the same
// kind and group name (their locations are left to the dict's look-up, which compares
// them in their own code).  One record twice is no pair.  Without such a pair no group
// of two or more holds a specialized record, and the pass over the groups drops nothing.
bool PendingMayPair(Impl* self) {
  const ImplLayout* layout = LayoutOf(self);
  for (int i = 0; i < layout->pending_count; ++i) {
    const PendingGroup& a = layout->pending[i];
    for (int j = i + 1; j < layout->pending_count; ++j) {
      const PendingGroup& b = layout->pending[j];
      if (a.kind != b.kind || a.record == b.record || !(a.specialized || b.specialized)) continue;
      // A name that is no str is left to the dict's look-up too.
      if (a.name == b.name || !PyUnicode_CheckExact(a.name) || !PyUnicode_CheckExact(b.name) ||
          PyUnicode_Equal(a.name, b.name) == 1) {
        return true;
      }
    }
  }
  return false;
}

int TraversePending(Impl* self, visitproc visit, void* arg) {
  const ImplLayout* layout = LayoutOf(self);
  for (int i = 0; i < layout->pending_count; ++i) {
    Py_VISIT(layout->pending[i].record);
    Py_VISIT(layout->pending[i].name);
  }
  return 0;
}

// Whether `o` is the text `name`: a length that differs settles it without a comparison.
bool IsText(PyObject* o, PyObject* name) {
  return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == PyUnicode_GET_LENGTH(name) &&
         PyUnicode_Compare(o, name) == 0;
}

PyObject* InstanceRecord(PyObject* loc_or_scope, PyObject* name) {
  symrec::CreateSingleResolvedForInstanceArgs opt;
  opt.n = name ? 1 : 0;
  opt.arg1 = name ? name : Py_None;
  return gSym.CreateSingleResolvedForInstance(loc_or_scope, &opt);
}

PyObject* ClassRecord(PyObject* loc, PyObject* name) {
  symrec::CreateSingleResolvedForClassArgs opt;
  opt.n = 1;
  opt.arg1 = name;
  return gSym.CreateSingleResolvedForClass(loc, &opt);
}

int ClassNameIs(Single* s, PyObject* name) { return s->vtab->ClassNameMatches(s, name, nullptr); }

// A set result of a step: a set or frozenset as given, None (a support that has no
// answer) as nothing.  Borrowed; null for None.
PyObject* SetOrNothing(PyObject* r) { return r == Py_None ? nullptr : r; }

// The set `set` updated with, or by the removal of, every member of the iterable
// `records`: the set's own update methods.
int AddEach(PyObject* set, PyObject* records) {
  Ref r(PyObject_CallMethodOneArg(set, N::Get<"update">(), records));
  return r ? 0 : -1;
}

int DiscardEach(PyObject* set, PyObject* records) {
  Ref r(PyObject_CallMethodOneArg(set, N::Get<"difference_update">(), records));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The records whose special-form or hint reduction is under way on the current path,
// per reducer: one met again there adds nothing, so that forms naming each other end.
struct PathEntry {
  Impl* reducer;
  PyObject* record;
  PathEntry* outer;
};
thread_local PathEntry* gPath = nullptr;

int OnPath(Impl* self, PyObject* record) {
  for (PathEntry* p = gPath; p; p = p->outer) {
    if (p->reducer != self) continue;
    const int same = PyObject_RichCompareBool(p->record, record, Py_EQ);
    if (same != 0) return same;
  }
  return 0;
}

class PathGuard {
 public:
  PathGuard(Impl* self, PyObject* record) : entry_{self, record, gPath} { gPath = &entry_; }
  ~PathGuard() { gPath = entry_.outer; }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  PathEntry entry_;
};

// ---------------------------------------------------------------------------
// The interface.

PyObject* Interface_ReduceResolved(CResolvedReducer*, PyObject*, const ReduceResolvedArgs*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Initialisation and clearing.

// The attribute `name` of `obj`, which must be an instance of `type` or None.  An
// engine of the implementation's class exactly answers with its field `own` (its
// attributes are the fields' read-only descriptors); null `own` asks the attribute.
PyObject* TypedAttr(PyObject* obj, PyObject* name, PyObject* own, PyTypeObject* type,
                    const char* type_name) {
  Ref v(own ? Py_NewRef(own) : PyObject_GetAttr(obj, name));
  if (v && v.get() != Py_None && !PyObject_TypeCheck(v.get(), type)) {
    extkit::RaiseExpected(type_name, v.get());
    return nullptr;
  }
  return v.release();
}

// The steps of _Init before the collections: the engine and the services it is read
// for, then the flags.
int InitServices(Impl* self, PyObject* engine, const InitArgs* opt) {
  deduceengine::CTurboDeduceEngineImpl* own = nullptr;
  if (Py_IS_TYPE(engine, deduceengine::gShared.engine_impl.type)) {
    own = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(engine);
  } else if (!extkit::CheckInstanceArg(engine, deduceengine::gShared.engine.type, "engine",
                                       true)) {
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  Ref typing(TypedAttr(engine, N::Get<"_fTypingSupportImpl">(),
                       own ? NoneIfNull(own->_fTypingSupportImpl) : nullptr,
                       deducetyping::gShared.typing_support.type, "CTypingGenericSupport"));
  if (!typing) return -1;
  extkit::SetField(self->_fTypingSupportImpl, typing.get());
  Ref loc_cache(TypedAttr(engine, N::Get<"_fLocCache">(),
                          own ? NoneIfNull(own->base._fLocCache) : nullptr, MemoClass().type,
                          "CPlaceMemo"));
  if (!loc_cache) return -1;
  extkit::SetField(self->_fLocCache, loc_cache.get());
  self->_fKeepHints = extkit::OptGiven(opt, 0) ? opt->keep_hints : 0;
  self->_fKeepAny = extkit::OptGiven(opt, 1) ? opt->keep_any : 0;
  return 0;
}

int Impl_Init(Impl* self, PyObject* engine, const InitArgs* opt) {
  if (InitServices(self, engine, opt) < 0) return -1;
  Ref reduced(PySet_New(nullptr));
  if (!reduced) return -1;
  Ref generic(PyDict_New());
  if (!generic) return -1;
  Ref primitives(PySet_New(nullptr));
  if (!primitives) return -1;
  extkit::SetField(self->_fReducedSet, reduced.get());
  DropPending(self);
  extkit::SetField(self->_fGenericDict, generic.get());
  extkit::SetField(self->_fPrimitivesForAddedHints, primitives.get());
  extkit::SetField(self->_fSubscriptReducer, Py_None);
  return 0;
}

int Impl_Clear(Impl* self) {
  for (PyObject* c : {self->_fReducedSet, self->_fGenericDict, self->_fPrimitivesForAddedHints}) {
    if (c == self->_fGenericDict) DropPending(self);
    const int r = PySet_Check(c) ? EmptySet(c) : PyDict_Check(c) ? (ClearGroups(c), 0) : 0;
    if (r < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The driver.

int Impl_IsAlwaysCanonicalKind(Impl*, char kind) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  for (const char* k : {v.kFunctionKind, v.kMethodKind, v.kUnboundMethodKind, v.kClassKind,
                        v.kInstanceKind, v.kModuleKind, v.kDefLineScopeKind}) {
    if (kind == *k) return 1;
  }
  return 0;
}

int Impl_IsTypeHintKind(Impl*, char kind) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  return kind == *v.kTypeHintKind || kind == *v.kInferredTypeHintKind;
}

PyObject* Impl_GetClassNameOfClassOrInstance(Impl*, PyObject* single) {
  Single* s = SingleOf(single);
  const int is_class = s->vtab->IsClass(s, nullptr);
  if (is_class < 0) return nullptr;
  if (is_class) return s->vtab->GetDefinedScopeName(s);
  const int is_instance = s->vtab->IsInstance(s, nullptr);
  if (is_instance < 0) return nullptr;
  if (is_instance) return s->vtab->GetClassNameOfInstance(s);
  Py_RETURN_NONE;
}

// The class name of a record split into its parts, by the reducer's own lookup; with
// `group`, its group name there too.
bool SplitClassName(Impl* self, PyObject* single, NameParts* out, Ref* group = nullptr) {
  Ref name(Table(self)->_GetClassNameOfClassOrInstance(self, single));
  return name && SplitGroupedName(name.get(), out, group);
}

// Adds the shared string records that stand for a builtin instance named `base`:
// 1 when the name is one of the string types, 0 when not, -1 with an exception set.
int AddSharedStrings(Impl* self, Memo* memo, PyObject* base) {
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (IsText(base, N::Get<"str">())) {
    first = memo->fStrSingleResolved;
  } else if (IsText(base, N::Get<"unicode">())) {
    first = memo->fUnicodeSingleResolved;
  } else {
    const bool is_bytes = IsText(base, N::Get<"bytes">());
    if (!is_bytes && !IsText(base, N::Get<"basestring">())) return 0;
    const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
    if (major < 0) return -1;
    PyObject* other = major == 2 ? memo->fUnicodeSingleResolved : memo->fBytesSingleResolved;
    if (is_bytes) {
      first = major == 2 ? memo->fStrSingleResolved : memo->fBytesSingleResolved;
    } else {
      first = memo->fStrSingleResolved;
      second = other;
    }
  }
  if (PySet_Add(self->_fReducedSet, first) < 0) return -1;
  return second && PySet_Add(self->_fReducedSet, second) < 0 ? -1 : 1;
}

int Impl_AddSingleToReducedSet(Impl* self, PyObject* single) {
  if (!CheckSingle(single)) return -1;
  PyObject* reduced = SetField(self->_fReducedSet, "add");
  if (!reduced) return -1;
  if (!DictField(self->_fGenericDict, "setdefault")) return -1;
  Memo* memo = MemoOf(self, "IsBuiltinLoc");
  if (!memo) return -1;
  const placememo::CPlaceMemo_vtab* mt = placememo::MethodsOf(memo);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref record(Py_NewRef(single));
  Single* s = SingleOf(single);
  const char kind = s->kind;
  const bool class_or_instance = kind == *v.kClassKind || kind == *v.kInstanceKind;
  int builtin = 0;  // whether the record's location is a builtins one
  if (class_or_instance || kind == *v.kModuleKind) {
    builtin = mt->IsBuiltinLoc(memo, s->loc);
    if (builtin < 0) return -1;
    if (builtin) {
      Ref primary(placememo::GetBuiltinLoc(memo));
      if (!primary) return -1;
      // Locations compare in Python code: the same object needs no comparison.
      const int differs =
          s->loc == primary.get() ? 0 : PyObject_RichCompareBool(s->loc, primary.get(), Py_NE);
      if (differs < 0) return -1;
      if (differs) {
        Ref moved(Obj(gSym.SingleResolvedInfo(s->ibytes, primary.get(), s->scope_name,
                                              s->conditional, nullptr)));
        if (!moved) return -1;
        if (moved.get() == Py_None) return 0;
        if (!CheckSingle(moved.get())) return -1;
        record = std::move(moved);
        s = SingleOf(record.get());
      }
    }
  }
  NameParts parts;
  Ref name;
  if (class_or_instance && !SplitClassName(self, record.get(), &parts, &name)) return -1;
  // A record moved above is at the primary builtins location: still in builtins.  The
  // shared records are asked for only where they may stand in.
  if (kind == *v.kInstanceKind && builtin) {
    const int fetched = mt->FetchSingleResolveds(memo);
    if (fetched < 0) return -1;
    const int shared = fetched ? AddSharedStrings(self, memo, parts.base.get()) : 0;
    if (shared != 0) return shared < 0 ? -1 : 0;
  }
  if (class_or_instance &&
      AddToGroup(self, kind, record.get(), name.get(), parts.subscripts.get() != Py_None) < 0) {
    return -1;
  }
  return PySet_Add(reduced, record.get());
}

// The log line of a record of a kind the reducer does not expect.
int LogUnexpected(Impl* self, PyObject* single) {
  Engine* e = EngineOf(self, "fLog");
  if (!e) return -1;
  if (e->fLog == Py_None) return 0;
  Ref line(PyUnicode_FromFormat("Unexpected single in ReduceResolved(): %R", single));
  if (!line) return -1;
  Ref r(PyObject_CallOneArg(e->fLog, line.get()));
  return r ? 0 : -1;
}

// Rules 1 and 3 hand back what a record reduced to: the whole set is added again.
int AddReduced(Impl* self, PyObject* reduced, PyObject* ctx) {
  const Py_ssize_t n = PyObject_Length(reduced);
  if (n < 0) return -1;
  return n == 0 ? 0 : Table(self)->_AddToReducedSet(self, reduced, ctx);
}

// Out of line, as AddTypeHint: the path they keep is thread-local, and the driver's
// common case need not reach it.
[[gnu::noinline]] int AddSpecialForm(Impl* self, PyObject* record, PyObject* ctx) {
  const int busy = OnPath(self, record);
  if (busy != 0) return busy < 0 ? -1 : 0;
  PathGuard guard(self, record);
  ReduceSpecialFormArgs opt;
  opt.n = 1;
  opt.ignore_type_var = 1;
  Ref reduced(Table(self)->_ReduceSpecialFormSingle(self, record, ctx, &opt));
  if (!reduced) return -1;
  PyObject* set = SetOrNothing(reduced.get());
  if (!set) return 0;
  const Py_ssize_t n = PyObject_Length(set);
  if (n < 0) return -1;
  if (n == 1) {
    const int itself = PySequence_Contains(set, record);
    if (itself < 0) return -1;
    if (itself) return Table(self)->_AddSingleToReducedSet(self, record);
  }
  return AddReduced(self, set, ctx);
}

[[gnu::noinline]] int AddTypeHint(Impl* self, PyObject* record, PyObject* ctx) {
  const int busy = OnPath(self, record);
  if (busy != 0) return busy < 0 ? -1 : 0;
  PathGuard guard(self, record);
  Ref reduced(Table(self)->_ReduceTypeHintSingleResolved(self, record, ctx));
  if (!reduced) return -1;
  if (!self->_fKeepHints) return AddReduced(self, reduced.get(), ctx);
  if (Table(self)->_AddSingleToReducedSet(self, record) < 0) return -1;
  PyObject* primitives = SetField(self->_fPrimitivesForAddedHints, "add");
  return primitives ? AddEach(primitives, reduced.get()) : -1;
}

int AddTypedLiteral(Impl* self, PyObject* record) {
  Single* s = SingleOf(record);
  Ref cls_scope(s->vtab->GetClassScope(s));
  if (!cls_scope) return -1;
  if (cls_scope.get() == Py_None) return Table(self)->_AddSingleToReducedSet(self, record);
  Ref instance(InstanceRecord(cls_scope.get(), nullptr));
  if (!instance) return -1;
  return Table(self)->_AddSingleToReducedSet(self, instance.get());
}

// One record of a resolved set, dispatched by the rules in their order.
int AddRecord(Impl* self, PyObject* record, PyObject* ctx) {
  if (!CheckSingle(record)) return -1;
  Typing* typing = TypingOf(self, "IsSpecialForm");
  if (!typing) return -1;
  const int special = TableOf(typing)->IsSpecialForm(typing, record, nullptr);
  if (special < 0) return -1;
  if (special) return AddSpecialForm(self, record, ctx);
  const CResolvedReducerImpl_vtab* t = Table(self);
  const char kind = SingleOf(record)->kind;
  if (const int canonical = t->_IsAlwaysCanonicalKind(self, kind); canonical != 0) {
    return canonical < 0 ? -1 : t->_AddSingleToReducedSet(self, record);
  }
  if (const int hint = t->_IsTypeHintKind(self, kind); hint != 0) {
    return hint < 0 ? -1 : AddTypeHint(self, record, ctx);
  }
  if (kind == *sharedlayouts::gSymrec.kTypedLiteralKind) return AddTypedLiteral(self, record);
  return LogUnexpected(self, record);
}

int Impl_AddToReducedSet(Impl* self, PyObject* resolved, PyObject* ctx) {
  if (resolved == Py_None) return 0;
  return extkit::ForEachMember(
      resolved, [self, ctx](PyObject* record) { return AddRecord(self, record, ctx); });
}

PyObject* Impl_ReduceResolved(CResolvedReducer* base, PyObject* resolved,
                              const ReduceResolvedArgs* opt) {
  auto* self = reinterpret_cast<Impl*>(base);
  Ref ctx(Py_NewRef(extkit::OptGiven(opt, 0) ? opt->ctx : Py_None));
  if (ctx.get() == Py_None) {
    Engine* e = EngineOf(self, "NewContext");
    if (!e) return nullptr;
    ctx = Ref(TableOf(e)->NewContext(e, nullptr));
    if (!ctx) return nullptr;
  }
  if (Table(self)->_AddToReducedSet(self, resolved, ctx.get()) < 0 ||
      Table(self)->_ReduceGenerics(self, ctx.get()) < 0) {
    return nullptr;
  }
  PyObject* reduced = SetField(self->_fReducedSet, "difference");
  if (!reduced) return nullptr;
  PyObject* primitives = SetField(self->_fPrimitivesForAddedHints, "difference");
  if (!primitives) return nullptr;
  Ref result(PySet_New(reduced));
  if (!result) return nullptr;
  if (PySet_GET_SIZE(primitives) > 0 && DiscardEach(result.get(), primitives) < 0) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// Generic class groups.

PyObject* Impl_ReduceSpecializedList(Impl*, PyObject*, PyObject*, PyObject*) {
  return PyTuple_New(0);
}

int Impl_AllSubscriptsSubset(Impl*, PyObject* choices, PyObject* other_choices) {
  const Py_ssize_t n = PyObject_Length(choices);
  const Py_ssize_t m = n < 0 ? -1 : PyObject_Length(other_choices);
  if (m < 0) return -2;
  if (n != m) return 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref a(PySequence_GetItem(choices, i));
    if (!a) return -2;
    Ref b(PySequence_GetItem(other_choices, i));
    if (!b) return -2;
    const int subset = PyObject_RichCompareBool(a.get(), b.get(), Py_LE);
    if (subset < 0) return -2;
    if (subset) return 0;
  }
  return 1;
}

int ReduceGroup(Impl* self, PyObject* key, PyObject* group, PyObject* ctx) {
  const Py_ssize_t size = PyObject_Length(group);
  if (size < 0) return -1;
  if (size < 2) return 0;
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 3) {
    extkit::RaiseExpected("tuple of 3", key);
    return -1;
  }
  Ref specialized(PyList_New(0));
  if (!specialized) return -1;
  Ref plain(PyList_New(0));
  if (!plain) return -1;
  Ref it(PyObject_GetIter(group));
  if (!it) return -1;
  while (Ref single{PyIter_Next(it.get())}) {
    NameParts parts;
    if (!SplitClassName(self, single.get(), &parts)) return -1;
    if (parts.subscripts.get() == Py_None) {
      if (PyList_Append(plain.get(), single.get()) < 0) return -1;
    } else {
      Ref pair(PyTuple_Pack(2, single.get(), parts.subscripts.get()));
      if (!pair || PyList_Append(specialized.get(), pair.get()) < 0) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(specialized.get());
  if (n >= 2) {
    Ref scope(Obj(gSym.Scope(PyTuple_GET_ITEM(key, 1), PyTuple_GET_ITEM(key, 2), nullptr)));
    if (!scope) return -1;
    Ref drop(Table(self)->_ReduceSpecializedList(self, scope.get(), specialized.get(), ctx));
    if (!drop || DiscardEach(self->_fReducedSet, drop.get()) < 0) return -1;
  }
  return n >= 1 ? DiscardEach(self->_fReducedSet, plain.get()) : 0;
}

int Impl_ReduceGenerics(Impl* self, PyObject* ctx) {
  PyObject* groups = DictField(self->_fGenericDict, "items");
  if (!groups || !SetField(self->_fReducedSet, "difference_update")) return -1;
  // Records still waiting, and no pair that the pass would look at: nothing to file or walk.
  if (PyDict_GET_SIZE(groups) == 0 && !PendingMayPair(self)) return 0;
  if (FilePending(self) < 0) return -1;
  // Most sets have no class twice; then there is nothing to walk.
  bool any_pair = false;
  Py_ssize_t pos = 0;
  PyObject* group;
  while (!any_pair && PyDict_Next(groups, &pos, nullptr, &group)) {
    any_pair = !PyAnySet_Check(group) || PySet_GET_SIZE(group) >= 2;
  }
  if (!any_pair) return 0;
  // A snapshot: the hook may be Python code.
  Ref items(PyDict_Items(groups));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (ReduceGroup(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), ctx) < 0) {
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Special forms and union choices.

PyObject* OneRecordSet(PyObject* single) {
  Ref set(PySet_New(nullptr));
  if (!set || PySet_Add(set.get(), single) < 0) return nullptr;
  return set.release();
}

// The records the subscripts after a type variable's name stand for.
PyObject* TypeVarValues(Impl* self, Single* s, PyObject* ctx) {
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref subscripts(s->vtab->GetFullyScopedSubscripts(s));
  if (!subscripts) return nullptr;
  if (subscripts.get() == Py_None) return out.release();
  Ref seq(PySequence_Fast(subscripts.get(), "subscripts must be a sequence"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 1; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref resolved(ResolvedOf(self, PySequence_Fast_GET_ITEM(seq.get(), i), ctx));
    if (!resolved || AddEach(out.get(), resolved.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* Impl_ReduceSpecialFormSingle(Impl* self, PyObject* single, PyObject* ctx,
                                       const ReduceSpecialFormArgs* opt) {
  const bool ignore_type_var = extkit::OptGiven(opt, 0) && opt->ignore_type_var;
  Typing* typing = TypingOf(self, "IsSingleResolvedAny");
  if (!typing) return nullptr;
  const TypingTable* tt = TableOf(typing);
  const int any = tt->IsSingleResolvedAny(typing, single, 0, ctx);
  if (any < 0) return nullptr;
  if (any) return self->_fKeepAny ? OneRecordSet(single) : PySet_New(nullptr);
  Single* s = SingleOf(single);
  Ref cls_scope(s->vtab->GetClassScope(s));
  if (!cls_scope) return nullptr;
  if (cls_scope.get() == Py_None) return PySet_New(nullptr);
  if (!PyObject_TypeCheck(cls_scope.get(), ScopeType())) {
    extkit::RaiseExpected("CScope", cls_scope.get());
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(cls_scope.get());
  NameParts parts;
  if (!SplitName(scope->name, &parts)) return nullptr;
  PyObject* base = parts.base.get();
  if (parts.subscripts.get() == Py_None || IsText(base, N::Get<"Tuple">()) ||
      IsText(base, N::Get<"Literal">())) {
    return OneRecordSet(single);
  }
  if (IsText(base, N::Get<"TypeVar">())) {
    return ignore_type_var ? PySet_New(nullptr) : TypeVarValues(self, s, ctx);
  }
  if (IsText(base, N::Get<"Type">())) return tt->ExpandSpecialForm(typing, single, ctx);
  Ref indexed(PyObject_CallFunctionObjArgs(gAppendScopeIndex, base, parts.index.get(), nullptr));
  if (!indexed) return nullptr;
  Ref parent(scope->vtab->Parent(scope));
  if (!parent) return nullptr;
  if (parent.get() == Py_None) return PySet_New(nullptr);
  return tt->_ResolveGetItemForSpecialForm(typing, indexed.get(), parts.subscripts.get(),
                                           parent.get(), ctx);
}

PyObject* Impl_GetUnionChoices(Impl* self, PyObject* scope, PyObject* hint, PyObject* ctx) {
  const int none = gSym.ScopeNameMatches(hint, N::Get<"None">());
  if (none < 0) return nullptr;
  if (none) {
    Memo* memo = MemoOf(self, "fNoneClassSingle");
    if (!memo) return nullptr;
    Ref one(PyTuple_Pack(1, memo->fNoneClassSingle));
    return one ? PyFrozenSet_New(one.get()) : nullptr;
  }
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  Ref parent(s->vtab->Parent(s));
  if (!parent) return nullptr;
  Ref term(ExprIn(parent.get(), hint));
  if (!term) return nullptr;
  return ResolvedOf(self, term.get(), ctx);
}

// ---------------------------------------------------------------------------
// Type-hint singles.

// `name` of a class whose subscripts are reduced as hints read in `scope`.
PyObject* WithReducedSubscripts(Impl* self, const NameParts& parts, PyObject* scope,
                                PyObject* ctx) {
  Ref reduced(Table(self)->_ReduceGenericSubscripts(self, parts.subscripts.get(), 1, scope, ctx));
  if (!reduced) return nullptr;
  return gSym.AppendScopeSuffixes(parts.base.get(), parts.index.get(), reduced.get());
}

// Adds the class records of what a special form `s` reduces to: classes for Type[...],
// instances for the other forms.
int AddSpecialFormHint(Impl* self, PyObject* out, Single* s, PyObject* ctx) {
  Ref reduced(Table(self)->_ReduceSpecialFormSingle(self, Obj(s), ctx, nullptr));
  if (!reduced) return -1;
  PyObject* set = SetOrNothing(reduced.get());
  if (!set) return 0;
  const int as_class = ClassNameIs(s, N::Get<"Type">());
  if (as_class < 0) return -1;
  Ref it(PyObject_GetIter(set));
  if (!it) return -1;
  while (Ref x{PyIter_Next(it.get())}) {
    if (!CheckSingle(x.get())) return -1;
    Single* xs = SingleOf(x.get());
    const int is_class = xs->vtab->IsClass(xs, nullptr);
    if (is_class < 0) return -1;
    if (!is_class) continue;
    Ref name(xs->vtab->GetDefinedScopeName(xs));
    NameParts parts;
    if (!name || !SplitName(name.get(), &parts)) return -1;
    if (parts.subscripts.get() != Py_None) {
      name = Ref(WithReducedSubscripts(self, parts, s->scope, ctx));
      if (!name) return -1;
    }
    Ref made(as_class ? ClassRecord(xs->loc, name.get()) : InstanceRecord(xs->loc, name.get()));
    if (!made || PySet_Add(out, made.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Adds the instance a class named in a hint stands for.
int AddClassHint(Impl* self, PyObject* out, Single* s, PyObject* ctx) {
  Ref info(Obj(gSym.UnpackClassInfo(s->ibytes)));
  if (!info) return -1;
  if (!sharedlayouts::gBound.unpacked_class_info.IsInstance(info.get())) {
    extkit::RaiseExpected("CUnpackedClassInfo", info.get());
    return -1;
  }
  NameParts parts;
  if (!SplitName(reinterpret_cast<symrec::CUnpackedClassInfo*>(info.get())->scope_name, &parts)) {
    return -1;
  }
  Memo* memo = MemoOf(self, "IsTypingLoc");
  if (!memo) return -1;
  const int typing_loc = placememo::MethodsOf(memo)->IsTypingLoc(memo, s->loc);
  if (typing_loc < 0) return -1;
  Ref name;
  if (typing_loc && IsText(parts.base.get(), N::Get<"NamedTuple">())) {
    name = Ref(s->vtab->GetDefinedScopeName(s));
  } else {
    name = Ref(WithReducedSubscripts(self, parts, s->scope, ctx));
  }
  if (!name) return -1;
  Ref made(InstanceRecord(s->loc, name.get()));
  return made ? PySet_Add(out, made.get()) : -1;
}

PyObject* Impl_ReduceTypeHintSingleResolved(Impl* self, PyObject* single, PyObject* ctx) {
  Single* s = SingleOf(single);
  const int is_hint = s->vtab->IsTypeHint(s);
  if (is_hint < 0) return nullptr;
  if (!is_hint) {
    if (!extkit::gDebugChecks) return PySet_New(nullptr);
    Ref text(PyUnicode_FromFormat("Invalid single resolved: %R", single));
    if (text) PyErr_SetObject(PyExc_AssertionError, text.get());
    return nullptr;
  }
  Ref bytes(s->vtab->GetTypeHintBytes(s));
  if (!bytes) return nullptr;
  Ref text(textkit::gShared.AsStr(bytes.get(), nullptr));
  if (!text) return nullptr;
  Ref term(ExprIn(s->scope, text.get()));
  if (!term) return nullptr;
  Ref resolved(ResolvedOf(self, term.get(), ctx));
  if (!resolved) return nullptr;
  Typing* typing = TypingOf(self, "IsSingleResolvedAny");
  if (!typing) return nullptr;
  const TypingTable* tt = TableOf(typing);
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return nullptr;
  while (Ref x{PyIter_Next(it.get())}) {
    if (!CheckSingle(x.get())) return nullptr;
    Single* xs = SingleOf(x.get());
    const int any = tt->IsSingleResolvedAny(typing, x.get(), 0, ctx);
    if (any < 0) return nullptr;
    if (any) {
      if (self->_fKeepAny && PySet_Add(out.get(), x.get()) < 0) return nullptr;
      continue;
    }
    const int special = tt->IsSpecialForm(typing, x.get(), nullptr);
    if (special < 0) return nullptr;
    if (special) {
      const int tuple = ClassNameIs(xs, N::Get<"Tuple">());
      if (tuple < 0) return nullptr;
      if (!tuple) {
        if (AddSpecialFormHint(self, out.get(), xs, ctx) < 0) return nullptr;
        continue;
      }
    }
    const int is_class = xs->vtab->IsClass(xs, nullptr);
    if (is_class < 0) return nullptr;
    if (is_class && AddClassHint(self, out.get(), xs, ctx) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// ---------------------------------------------------------------------------
// Hint subscript reduction.

PyObject* Impl_ConvertSingleResolvedFromHint(Impl*, PyObject* single) {
  Single* s = SingleOf(single);
  const int is_class = s->vtab->IsClass(s, nullptr);
  if (is_class < 0) return nullptr;
  if (!is_class) return Py_NewRef(single);
  // The defined scope name already holds the class's parents: joining the record's
  // own scope name in front would name a nested class twice over.
  Ref name(s->vtab->GetDefinedScopeName(s));
  return name ? InstanceRecord(s->loc, name.get()) : nullptr;
}

// The nested reducer, made on first use and cleared before every later one.
PyObject* NestedReducer(Impl* self) {
  if (self->_fSubscriptReducer == Py_None) {
    Ref made(Obj(ResolvedReducerImplFactory(self->_fEngine, 0, 0)));
    if (!made) return nullptr;
    extkit::SetField(self->_fSubscriptReducer, made.get());
    return self->_fSubscriptReducer;
  }
  if (!PyObject_TypeCheck(self->_fSubscriptReducer, &gResolvedReducerImplType)) {
    extkit::RaiseExpected("CResolvedReducerImpl", self->_fSubscriptReducer);
    return nullptr;
  }
  auto* nested = reinterpret_cast<Impl*>(self->_fSubscriptReducer);
  return Table(nested)->Clear(nested) < 0 ? nullptr : self->_fSubscriptReducer;
}

// What one subscript text stands for, reduced: a new set.
PyObject* ReduceOneSubscript(Impl* self, PyObject* part, int is_hint, PyObject* scope,
                             PyObject* ctx) {
  Ref term(ExprIn(scope, part));
  if (!term) return nullptr;
  Ref resolved;
  if (is_hint) {
    Engine* e = EngineOf(self, "ResolveHint");
    if (!e) return nullptr;
    resolved = Ref(PyObject_CallMethodObjArgs(Obj(e), N::Get<"ResolveHint">(), term.get(), ctx,
                                              nullptr));
  } else {
    resolved = Ref(ResolvedOf(self, term.get(), ctx));
  }
  if (!resolved) return nullptr;
  Typing* typing = TypingOf(self, "DoesSingleAllowAnything");
  if (!typing) return nullptr;
  Ref kept(PySet_New(nullptr));
  if (!kept) return nullptr;
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return nullptr;
  while (Ref x{PyIter_Next(it.get())}) {
    if (!CheckSingle(x.get())) return nullptr;
    const int anything = TableOf(typing)->DoesSingleAllowAnything(typing, x.get());
    if (anything < 0) return nullptr;
    if (anything) continue;
    Ref converted(Table(self)->_ConvertSingleResolvedFromHint(self, x.get()));
    if (!converted || PySet_Add(kept.get(), converted.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(kept.get()) == 0) return kept.release();
  PyObject* nested = NestedReducer(self);
  if (!nested) return nullptr;
  Ref frozen(PyFrozenSet_New(kept.get()));
  if (!frozen) return nullptr;
  auto* r = reinterpret_cast<CResolvedReducer*>(nested);
  ReduceResolvedArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  return r->vtab->ReduceResolved(r, frozen.get(), &opt);
}

// The engine's hint text for a reduced set, as UTF-8 bytes.
PyObject* HintBytes(Impl* self, PyObject* reduced, PyObject* scope, PyObject* ctx) {
  Engine* e = EngineOf(self, "_TypeHintForResolved");
  if (!e) return nullptr;
  Ref frozen(PyFrozenSet_New(reduced));
  if (!frozen) return nullptr;
  Ref text(TableOf(e)->_TypeHintForResolved(e, frozen.get(), scope, ctx));
  if (!text) return nullptr;
  if (PyBytes_Check(text.get())) return text.release();
  if (PyUnicode_Check(text.get())) return PyUnicode_AsUTF8String(text.get());
  extkit::RaiseExpected("bytes", text.get());
  return nullptr;
}

PyObject* Impl_ReduceGenericSubscripts(Impl* self, PyObject* subscripts, int is_hint,
                                       PyObject* scope, PyObject* ctx) {
  if (subscripts == Py_None) Py_RETURN_NONE;
  if (!PyUnicode_Check(subscripts)) {
    extkit::RaiseExpected("str", subscripts);
    return nullptr;
  }
  const Py_ssize_t len = PyUnicode_GET_LENGTH(subscripts);
  if (len < 2 || PyUnicode_READ_CHAR(subscripts, 0) != '[' ||
      PyUnicode_READ_CHAR(subscripts, len - 1) != ']') {
    return Py_NewRef(subscripts);
  }
  symrec::NonNestedSplitArgs split;
  split.n = 3;
  split.start = 1;
  split.end = len - 1;
  split.strip = 1;
  Ref parts(gSym.NonNestedSplit(subscripts, N::Get<",">(), &split));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get())) {
    extkit::RaiseExpected("list", parts.get());
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n == 0) return Py_NewRef(subscripts);
  Ref sets(PyList_New(n));
  if (!sets) return nullptr;
  bool all_empty = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* reduced =
        ReduceOneSubscript(self, PyList_GET_ITEM(parts.get(), i), is_hint, scope, ctx);
    if (!reduced) return nullptr;
    PyList_SET_ITEM(sets.get(), i, reduced);
    const Py_ssize_t size = PyObject_Length(reduced);
    if (size < 0) return nullptr;
    all_empty = all_empty && size == 0;
  }
  if (all_empty) Py_RETURN_NONE;
  Ref texts(PyList_New(n));
  if (!texts) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* text = HintBytes(self, PyList_GET_ITEM(sets.get(), i), scope, ctx);
    if (!text) return nullptr;
    PyList_SET_ITEM(texts.get(), i, text);
  }
  Ref comma(PyBytes_FromStringAndSize(",", 1));
  if (!comma) return nullptr;
  Ref joined(PyBytes_Join(comma.get(), texts.get()));
  if (!joined) return nullptr;
  return PyBytes_FromFormat("[%s]", PyBytes_AS_STRING(joined.get()));
}

// ---------------------------------------------------------------------------
// The Python forms and the method tables.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::InstanceOf;
using extkit::Overridable;
using extkit::Record;
using extkit::Truth;
using CtxConv = InstanceOf<CtxType, true>;
using SingleConv = InstanceOf<SingleType>;
using ScopeConv = InstanceOf<ScopeType>;
using ReduceRecord = Record<ReduceResolvedArgs, Field<"ctx", &ReduceResolvedArgs::ctx, CtxConv>>;
using InterfaceReduceResolved =
    Overridable<Interface_ReduceResolved, "ReduceResolved", AsObject<>,
                Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>, ReduceRecord>;
using ReduceResolved =
    Overridable<Impl_ReduceResolved, "ReduceResolved", AsObject<>,
                Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>, ReduceRecord>;
using Init = Overridable<Impl_Init, "_Init", AsNone, Arg<"engine">,
                         Record<InitArgs, Field<"keep_hints", &InitArgs::keep_hints, Truth>,
                                Field<"keep_any", &InitArgs::keep_any, Truth>>>;
using Clear = Overridable<Impl_Clear, "Clear", AsNone>;
using IsAlwaysCanonicalKind = Overridable<Impl_IsAlwaysCanonicalKind, "_IsAlwaysCanonicalKind",
                                          AsBool, Arg<"kind", extkit::CharCode>>;
using IsTypeHintKind =
    Overridable<Impl_IsTypeHintKind, "_IsTypeHintKind", AsBool, Arg<"kind", extkit::CharCode>>;
using AddToReducedSet = Overridable<Impl_AddToReducedSet, "_AddToReducedSet", AsNone,
                                    Arg<"resolved">, Arg<"ctx", CtxConv>>;
using AddSingleToReducedSet = Overridable<Impl_AddSingleToReducedSet, "_AddSingleToReducedSet",
                                          AsNone, Arg<"single", SingleConv>>;
using ReduceGenerics =
    Overridable<Impl_ReduceGenerics, "_ReduceGenerics", AsNone, Arg<"ctx", CtxConv>>;
using ReduceSpecializedList =
    Overridable<Impl_ReduceSpecializedList, "_ReduceSpecializedList", AsObject<>, Arg<"scope">,
                Arg<"specialized_list">, Arg<"ctx">>;
using AllSubscriptsSubset =
    Overridable<Impl_AllSubscriptsSubset, "_AllSubscriptsSubset", AsBool,
                Arg<"union_choices_list">, Arg<"other_union_choices_list">>;
using GetUnionChoices =
    Overridable<Impl_GetUnionChoices, "_GetUnionChoices", AsObject<>, Arg<"scope", ScopeConv>,
                Arg<"hint", extkit::Exact<&PyUnicode_Type>>, Arg<"ctx", CtxConv>>;
using GetClassNameOfClassOrInstance =
    Overridable<Impl_GetClassNameOfClassOrInstance, "_GetClassNameOfClassOrInstance", AsObject<>,
                Arg<"single", SingleConv>>;
using ReduceSpecialFormSingle = Overridable<
    Impl_ReduceSpecialFormSingle, "_ReduceSpecialFormSingle", AsObject<>,
    Arg<"single", SingleConv>, Arg<"ctx", CtxConv>,
    Record<ReduceSpecialFormArgs,
           Field<"ignore_type_var", &ReduceSpecialFormArgs::ignore_type_var, Truth>>>;
using ReduceTypeHintSingleResolved =
    Overridable<Impl_ReduceTypeHintSingleResolved, "_ReduceTypeHintSingleResolved", AsObject<>,
                Arg<"single", SingleConv>, Arg<"ctx", CtxConv>>;
using ReduceGenericSubscripts =
    Overridable<Impl_ReduceGenericSubscripts, "_ReduceGenericSubscripts", AsObject<>,
                Arg<"subscripts_text", extkit::Exact<&PyUnicode_Type, true>>,
                Arg<"is_hint", Truth>, Arg<"scope", ScopeConv>, Arg<"ctx", CtxConv>>;
using ConvertSingleResolvedFromHint =
    Overridable<Impl_ConvertSingleResolvedFromHint, "_ConvertSingleResolvedFromHint", AsObject<>,
                Arg<"single", SingleConv>>;

const CResolvedReducer_vtab kInterfaceVtab = {InterfaceReduceResolved::Entry};

const CResolvedReducerImpl_vtab kImplVtab = {
    .base = {ReduceResolved::Entry},
    ._Init = Init::Entry,
    .Clear = Clear::Entry,
    ._IsAlwaysCanonicalKind = IsAlwaysCanonicalKind::Entry,
    ._IsTypeHintKind = IsTypeHintKind::Entry,
    ._AddToReducedSet = AddToReducedSet::Entry,
    ._AddSingleToReducedSet = AddSingleToReducedSet::Entry,
    ._ReduceGenerics = ReduceGenerics::Entry,
    ._ReduceSpecializedList = ReduceSpecializedList::Entry,
    ._AllSubscriptsSubset = AllSubscriptsSubset::Entry,
    ._GetUnionChoices = GetUnionChoices::Entry,
    ._GetClassNameOfClassOrInstance = GetClassNameOfClassOrInstance::Entry,
    ._ReduceSpecialFormSingle = ReduceSpecialFormSingle::Entry,
    ._ReduceTypeHintSingleResolved = ReduceTypeHintSingleResolved::Entry,
    ._ReduceGenericSubscripts = ReduceGenericSubscripts::Entry,
    ._ConvertSingleResolvedFromHint = ConvertSingleResolvedFromHint::Entry,
};

using ImplFields = extkit::GcFields<&Impl::_fEngine, &Impl::_fTypingSupportImpl, &Impl::_fLocCache,
                                    &Impl::_fReducedSet, &Impl::_fGenericDict,
                                    &Impl::_fPrimitivesForAddedHints, &Impl::_fSubscriptReducer>;

// Spare reducers.  The engine makes a reducer for every set it reduces, and most live
// for that one call: a freed reducer of this class keeps its memory and its three
// collections, emptied, for the next one the factory makes.  A spare is outside the
// collector and holds nothing but the empty collections (None in its other fields).
constexpr int kSpareReducers = 4;
Impl* gSpares[kSpareReducers];
int gSpareCount = 0;

bool HeldOnlyHere(PyObject* o, PyTypeObject* type) {
  return o && Py_IS_TYPE(o, type) && Py_REFCNT(o) == 1;
}

void Impl_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  auto* self = reinterpret_cast<Impl*>(o);
  DropPending(self);
  for (PyObject** f : {&self->_fEngine, &self->_fTypingSupportImpl, &self->_fLocCache,
                       &self->_fSubscriptReducer}) {
    Py_CLEAR(*f);
  }
  if (Py_IS_TYPE(o, &gResolvedReducerImplType) && gSpareCount < kSpareReducers &&
      HeldOnlyHere(self->_fReducedSet, &PySet_Type) &&
      HeldOnlyHere(self->_fGenericDict, &PyDict_Type) &&
      HeldOnlyHere(self->_fPrimitivesForAddedHints, &PySet_Type)) {
    EmptySet(self->_fReducedSet);
    ClearGroups(self->_fGenericDict);
    EmptySet(self->_fPrimitivesForAddedHints);
    // Releasing the members may have freed other reducers into the spares.
    if (gSpareCount < kSpareReducers) {
      for (PyObject** f : {&self->_fEngine, &self->_fTypingSupportImpl, &self->_fLocCache,
                           &self->_fSubscriptReducer}) {
        *f = Py_None;
      }
      gSpares[gSpareCount++] = self;
      return;
    }
  }
  Py_CLEAR(self->_fReducedSet);
  Py_CLEAR(self->_fGenericDict);
  Py_CLEAR(self->_fPrimitivesForAddedHints);
  Py_TYPE(o)->tp_free(o);
}

// A spare reducer as a new object (every field None but the empty collections), or
// null when there is none.
Impl* TakeSpare() {
  if (gSpareCount == 0) return nullptr;
  Impl* self = gSpares[--gSpareCount];
  PyObject_Init(Obj(self), &gResolvedReducerImplType);
  PyObject_GC_Track(self);
  return self;
}

int Impl_traverse(PyObject* o, visitproc visit, void* arg) {
  const int r = ImplFields::Traverse(o, visit, arg);
  return r ? r : TraversePending(reinterpret_cast<Impl*>(o), visit, arg);
}

int Impl_clear(PyObject* o) {
  DropPending(reinterpret_cast<Impl*>(o));
  return ImplFields::ClearToNone(o);
}

// The dict of groups as read from Python code: the records waiting are filed first.
PyObject* GetGenericDict(PyObject* o, void*) {
  auto* self = reinterpret_cast<Impl*>(o);
  return FilePending(self) < 0 ? nullptr : Py_NewRef(self->_fGenericDict);
}

PyObject* Interface_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) reinterpret_cast<CResolvedReducer*>(o)->vtab = &kInterfaceVtab;
  return o;
}

PyObject* Impl_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<Impl*>(o);
  self->base.vtab = &kImplVtab.base;
  ImplFields::SetNone(self);
  return o;
}

// Construction hands every argument to _Init as looked up on the new object, so that
// a subclass's _Init takes part.
int Impl_init(PyObject* self, PyObject* args, PyObject* kwds) {
  Ref init(PyObject_GetAttrString(self, "_Init"));
  if (!init) return -1;
  Ref r(PyObject_Call(init.get(), args, kwds));
  return r ? 0 : -1;
}

PyMethodDef gInterfaceMethods[] = {InterfaceReduceResolved::Def(), extkit::kEndMethods};

PyMethodDef gImplMethods[] = {ReduceResolved::Def(),
                              Init::Def(),
                              Clear::Def(),
                              IsAlwaysCanonicalKind::Def(),
                              IsTypeHintKind::Def(),
                              AddToReducedSet::Def(),
                              AddSingleToReducedSet::Def(),
                              ReduceGenerics::Def(),
                              ReduceSpecializedList::Def(),
                              AllSubscriptsSubset::Def(),
                              GetUnionChoices::Def(),
                              GetClassNameOfClassOrInstance::Def(),
                              ReduceSpecialFormSingle::Def(),
                              ReduceTypeHintSingleResolved::Def(),
                              ReduceGenericSubscripts::Def(),
                              ConvertSingleResolvedFromHint::Def(),
                              extkit::kEndMethods};

#define RR_MEMBER(name) EXTKIT_READONLY_OBJECT(CResolvedReducerImpl, name)
PyGetSetDef gImplGetSet[] = {
    RR_MEMBER(_fEngine),
    RR_MEMBER(_fTypingSupportImpl),
    RR_MEMBER(_fLocCache),
    EXTKIT_READONLY_FLAG(CResolvedReducerImpl, _fKeepHints),
    EXTKIT_READONLY_FLAG(CResolvedReducerImpl, _fKeepAny),
    RR_MEMBER(_fReducedSet),
    {"_fGenericDict", GetGenericDict, nullptr, nullptr, nullptr},
    RR_MEMBER(_fPrimitivesForAddedHints),
    RR_MEMBER(_fSubscriptReducer),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

using ResolvedReducer =
    extkit::Function<ResolvedReducerImplFactory, "ResolvedReducer", AsObject<>, Arg<"engine">,
                     Arg<"keep_hints", Truth>, Arg<"keep_any", Truth>>;

PyMethodDef gFunctions[] = {
    ResolvedReducer::Def("A new reducer of the engine's resolved sets."), extkit::kEndMethods};

int BindServices() {
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      deducectx::ImportShared() < 0 || deduceengine::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 || N::Intern() < 0 || extkit::ReadDebugChecks() < 0) {
    return -1;
  }
  if (!gNameParts && !(gNameParts = PyDict_New())) return -1;
#define CANONICAL_IMPORT(name) \
  if (extkit::Import(symrec::kModuleName, symrec::k##name, gSym.name) < 0) return -1;
  CANONICAL_SYMREC_FUNCTIONS(CANONICAL_IMPORT)
#undef CANONICAL_IMPORT
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module) return -1;
  gAppendScopeIndex = PyObject_GetAttrString(symrec_module.get(), "AppendScopeIndex");
  return gAppendScopeIndex ? 0 : -1;
}

int Body(PyObject* m) {
  PyTypeObject& i = gResolvedReducerType;
  i.tp_new = Interface_new;
  i.tp_methods = gInterfaceMethods;
  i.tp_doc = "The reducer interface: ReduceResolved raises NotImplementedError.";
  PyTypeObject& t = gResolvedReducerImplType;
  t.tp_base = &gResolvedReducerType;
  t.tp_new = Impl_new;
  t.tp_init = Impl_init;
  t.tp_traverse = Impl_traverse;
  t.tp_clear = Impl_clear;
  t.tp_dealloc = Impl_dealloc;
  t.tp_methods = gImplMethods;
  t.tp_getset = gImplGetSet;
  t.tp_doc = "Reduces a resolved set to its canonical form.";
  if (extkit::Export(m, kResolvedReducer, &ResolvedReducerImplFactory) < 0 ||
      extkit::PublishType(m, &i, &kInterfaceVtab) < 0 ||
      extkit::PublishType(m, &t, &kImplVtab) < 0 || PyModule_AddFunctions(m, gFunctions) < 0) {
    return -1;
  }
  return BindServices();
}

}  // namespace

// The factory: a new reducer of the engine with the two flags, passed by keyword.
// The new object is of this class exactly, so the _Init it looks up is the class's own.
// A spare reducer takes the place of a new one: its collections are already empty.
PyObject* ResolvedReducerImplFactory(PyObject* engine, int keep_hints, int keep_any) {
  InitArgs opt;
  opt.n = 2;
  opt.keep_hints = keep_hints != 0;
  opt.keep_any = keep_any != 0;
  if (Impl* spare = TakeSpare()) {
    Ref made(Obj(spare));
    return InitServices(spare, engine, &opt) < 0 ? nullptr : made.release();
  }
  Ref made(Impl_new(&gResolvedReducerImplType, nullptr, nullptr));
  if (!made) return nullptr;
  return Impl_Init(reinterpret_cast<Impl*>(made.get()), engine, &opt) < 0 ? nullptr
                                                                         : made.release();
}

PyTypeObject gResolvedReducerType =
    extkit::StaticType("pysource.canonicalize.CResolvedReducer", sizeof(CResolvedReducer),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
PyTypeObject gResolvedReducerImplType = extkit::StaticType(
    "pysource.canonicalize.CResolvedReducerImpl", sizeof(ImplLayout),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace canonical

EXTKIT_MODULE(canonicalize, "pysource.canonicalize", canonical::Body)
