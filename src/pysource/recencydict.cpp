// pysource.recencydict: the usage-ordered dictionary, its list items and its iterator.
//
// Items are not tracked by the cyclic collector, and Python may relink them by hand
// through their writable `next` and `prev`.  So nothing here relies on the list being
// well formed for memory safety: every link read is an item or None (the setters see
// to that), every walk ends on any shape of links, and the dictionary breaks the
// links of its items itself whenever it lets go of them.
#include "pysource/recencydict.h"

#include <climits>
#include <cstddef>

#include "extkit/args.h"
#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"

namespace {

using extkit::Ref;
using recencydict::CRecencyDict;
using recencydict::CRecencyDict_vtab;
using recencydict::GetArgs;
using recencydict::kItemIterKind;
using recencydict::kKeyIterKind;
using recencydict::kValueIterKind;
using recencydict::SetArgs;
using Item = recencydict::_CRecencyDictItem;
using Iter = recencydict::_CRecencyDictIter;
using Iter_vtab = recencydict::_CRecencyDictIter_vtab;

constexpr int kFreeListSize = 200;
constexpr char kItemName[] = "_CRecencyDictItem";
constexpr char kClearedByCollector[] = "CRecencyDict has been cleared by the garbage collector";

PyTypeObject gItemType = extkit::StaticType("pysource.recencydict._CRecencyDictItem",
                                            sizeof(Item), Py_TPFLAGS_DEFAULT);
PyTypeObject gDictType = extkit::StaticType("pysource.recencydict.CRecencyDict",
                                            sizeof(CRecencyDict),
                                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gIterType = extkit::StaticType("pysource.recencydict._CRecencyDictIter",
                                            sizeof(Iter), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

PyObject* gFirstName = nullptr;  // "_fFirst", interned
PyObject* gLastName = nullptr;   // "_fLast", interned

inline bool IsItem(PyObject* o) { return Py_IS_TYPE(o, &gItemType); }
inline Item* AsItem(PyObject* link) { return reinterpret_cast<Item*>(link); }
inline PyObject* AsObject(void* o) { return static_cast<PyObject*>(o); }

// Stores a new reference to `value` in `field` and hands back the old value.  Callers
// keep it until their link updates are complete: releasing it can run Python code.
[[nodiscard]] inline Ref Replace(PyObject*& field, PyObject* value) {
  Ref old = Ref::steal(field);
  field = Py_NewRef(value);
  return old;
}

// ---------------------------------------------------------------------------
// _CRecencyDictItem

Item* gFreeItems[kFreeListSize];
int gFreeItemCount = 0;

Item* NewItem(PyObject* key, PyObject* val) {
  Item* item;
  if (gFreeItemCount > 0) {
    item = gFreeItems[--gFreeItemCount];
    PyObject_Init(AsObject(item), &gItemType);
  } else {
    item = PyObject_New(Item, &gItemType);
    if (!item) return nullptr;
  }
  item->key = Py_NewRef(key);
  item->val = Py_NewRef(val);
  item->next = Py_NewRef(Py_None);
  item->prev = Py_NewRef(Py_None);
  return item;
}

void ReleaseItem(Item* item) {
  PyObject* key = item->key;
  PyObject* val = item->val;
  PyObject* next = item->next;
  PyObject* prev = item->prev;
  if (gFreeItemCount < kFreeListSize) {
    gFreeItems[gFreeItemCount++] = item;
  } else {
    PyObject_Free(item);
  }
  Py_XDECREF(key);
  Py_DECREF(val);
  Py_DECREF(next);
  Py_DECREF(prev);
}

// Removed items keep their links, so a chain of them can be as long as the dictionary
// once was.  To keep deallocation from recursing along it, an item freed while another
// is being released waits on this stack (linked through its `key` field, whose
// reference is dropped at once) for the outermost deallocation to finish it.
bool gReleasingItems = false;
Item* gPendingItems = nullptr;

void ItemDealloc(PyObject* o) {
  Item* item = AsItem(o);
  if (gReleasingItems) {
    PyObject* key = item->key;
    item->key = AsObject(gPendingItems);
    gPendingItems = item;
    Py_DECREF(key);
    return;
  }
  gReleasingItems = true;
  ReleaseItem(item);
  while (gPendingItems) {
    Item* pending = gPendingItems;
    gPendingItems = AsItem(pending->key);
    pending->key = nullptr;
    ReleaseItem(pending);
  }
  gReleasingItems = false;
}

// The constructor, called through the class's vectorcall or its tp_new.
PyObject* MakeItem(PyTypeObject*, PyObject* key, PyObject* val) {
  return AsObject(NewItem(key, val));
}
using ItemConstructor = extkit::Method<MakeItem, kItemName, extkit::AsObject<>,
                                       extkit::Arg<"key">, extkit::Arg<"val">>;

const extkit::ObjectField kKeyField{offsetof(Item, key)};
const extkit::ObjectField kValField{offsetof(Item, val)};
const extkit::ObjectField kNextField{offsetof(Item, next), &gItemType, kItemName};
const extkit::ObjectField kPrevField{offsetof(Item, prev), &gItemType, kItemName};

PyGetSetDef gItemFields[] = {
    extkit::ObjectFieldDef("key", &kKeyField, nullptr),
    extkit::ObjectFieldDef("val", &kValField, nullptr),
    extkit::ObjectFieldDef("next", &kNextField, nullptr),
    extkit::ObjectFieldDef("prev", &kPrevField, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Sets `next` and `prev` of every item reachable from `start` along `next` (along
// `prev` when `backward`) to None.  Each visited item loses its links before the walk
// moves on, so the walk ends whatever the links were.
void BreakChain(PyObject* start, bool backward) {
  Ref item = Ref::borrow(start);
  while (item.get() != Py_None) {
    Item* it = AsItem(item.get());
    Ref next = Replace(it->next, Py_None);
    Ref prev = Replace(it->prev, Py_None);
    item = backward ? std::move(prev) : std::move(next);
  }
}

// The yield of one iteration step over `item`.
PyObject* StepResult(Item* item, int kind) {
  switch (kind) {
    case kValueIterKind:
      return Py_NewRef(item->val);
    case kKeyIterKind:
      return Py_NewRef(item->key);
    default:
      if (!extkit::DebugCheck(kind == kItemIterKind)) return nullptr;
      return PyTuple_Pack(2, item->key, item->val);
  }
}

// ---------------------------------------------------------------------------
// CRecencyDict: the list operations

// The private dict; only this module stores into it, but the collector hands it to
// Python (gc.get_referents), so what comes out of it is checked to be an item.
PyObject* Entries(CRecencyDict* self) {
  PyObject* entries = self->_CRecencyDict__fDict;
  if (entries != Py_None) [[likely]] return entries;
  PyErr_SetString(PyExc_RuntimeError, kClearedByCollector);
  return nullptr;
}

bool CheckStored(PyObject* o) {
  if (IsItem(o)) [[likely]] return true;
  extkit::RaiseExpected(kItemName, o);
  return false;
}

bool DbgValidate(CRecencyDict*) { return true; }

bool CheckConsistency(CRecencyDict* self) { return extkit::DebugCheck(DbgValidate(self)); }

int Unlink(CRecencyDict* self, Item* item) {
  if (!CheckConsistency(self)) return -1;
  Ref next = Ref::borrow(item->next);
  Ref prev = Ref::borrow(item->prev);
  Ref old_back =
      Replace(next.get() == Py_None ? self->_fLast : AsItem(next.get())->prev, prev.get());
  Ref old_front =
      Replace(prev.get() == Py_None ? self->_fFirst : AsItem(prev.get())->next, next.get());
  return CheckConsistency(self) ? 0 : -1;
}

// The check of a move's `is_new`: an unlinked item whose key is not stored.
bool CheckUnstored(CRecencyDict* self, Item* item) {
  if (!extkit::gDebugChecks) return true;
  if (!extkit::DebugCheck(item->next == Py_None && item->prev == Py_None)) return false;
  PyObject* entries = Entries(self);
  if (!entries) return false;
  Ref key = Ref::borrow(item->key);
  const int stored = PyDict_Contains(entries, key.get());
  return stored >= 0 && extkit::DebugCheck(stored == 0);
}

// The first steps of both moves: a new item is stored under its key; a stored one is
// unlinked unless it already stands at `end`.  1 when nothing is left to do.  The
// caller holds a reference to the item: storing runs the key's __hash__ and __eq__.
int BeginMove(CRecencyDict* self, Item* item, bool is_new, PyObject* end) {
  if (is_new) {
    if (!CheckUnstored(self, item)) return -1;
    PyObject* entries = Entries(self);
    if (!entries) return -1;
    Ref key = Ref::borrow(item->key);
    return PyDict_SetItem(entries, key.get(), AsObject(item));
  }
  if (AsObject(item) == end) return 1;
  return Unlink(self, item);
}

// Moves a stored item that is not first to the front of a list well formed around it
// (its neighbours and the first item link back as they should) by relinking alone:
// every object then keeps as many links to it as before, so no count changes and
// nothing is released.  False, with nothing changed, when the links around it are
// not so, for the general move to do.
bool RelinkToFirst(CRecencyDict* self, Item* item) {
  PyObject* obj = AsObject(item);
  PyObject* prev = item->prev;
  PyObject* next = item->next;
  PyObject* first = self->_fFirst;
  if (prev == Py_None || prev == obj || next == obj || prev == next || first == obj ||
      first == Py_None || AsItem(prev)->next != obj || AsItem(first)->prev != Py_None) {
    return false;
  }
  PyObject*& back = next == Py_None ? self->_fLast : AsItem(next)->prev;
  if (back != obj) return false;
  AsItem(prev)->next = next;
  back = prev;
  item->prev = Py_None;
  item->next = first;
  AsItem(first)->prev = obj;
  self->_fFirst = obj;
  return true;
}

// Links an item that is stored but in no list at the front (LinkFirst) or the back
// (LinkLast).
int LinkFirst(CRecencyDict* self, Item* item) {
  PyObject* obj = AsObject(item);
  Ref first = Ref::borrow(self->_fFirst);
  Ref old_prev = Replace(item->prev, Py_None);
  Ref old_next = Replace(item->next, first.get());
  Ref old_end;
  if (first.get() != Py_None) {
    old_end = Replace(AsItem(first.get())->prev, obj);
    if (!extkit::DebugCheck(self->_fLast != Py_None)) return -1;
  } else {
    if (!extkit::DebugCheck(self->_fLast == Py_None)) return -1;
    old_end = Replace(self->_fLast, obj);
  }
  Ref old_first = Replace(self->_fFirst, obj);
  return 0;
}

int LinkLast(CRecencyDict* self, Item* item) {
  PyObject* obj = AsObject(item);
  Ref last = Ref::borrow(self->_fLast);
  Ref old_end;
  if (last.get() != Py_None) old_end = Replace(AsItem(last.get())->next, obj);
  Ref old_prev = Replace(item->prev, last.get());
  Ref old_next = Replace(item->next, Py_None);
  Ref old_last = Replace(self->_fLast, obj);
  Ref old_first;
  if (self->_fFirst == Py_None) old_first = Replace(self->_fFirst, obj);
  return 0;
}

int MoveToFirst(CRecencyDict* self, Item* item, bool is_new) {
  // Each lookup of a facts cache moves its entry to the front.
  if (!is_new && RelinkToFirst(self, item)) return 0;
  const int begun = BeginMove(self, item, is_new, self->_fFirst);
  if (begun != 0) return begun < 0 ? -1 : 0;
  return LinkFirst(self, item);
}

int MoveToLast(CRecencyDict* self, Item* item, bool is_new) {
  const int begun = BeginMove(self, item, is_new, self->_fLast);
  if (begun != 0) return begun < 0 ? -1 : 0;
  return LinkLast(self, item);
}

// Removes the entry for `key` and unlinks its item: 1 with the item in `removed`, 0
// when the key is absent.
int RemoveEntry(CRecencyDict* self, PyObject* key, Ref* removed) {
  PyObject* entries = Entries(self);
  if (!entries) return -1;
  PyObject* found;
  const int present = PyDict_Pop(entries, key, &found);
  if (present <= 0) return present;
  *removed = Ref(found);
  if (!CheckStored(found) || Unlink(self, AsItem(found)) < 0) return -1;
  return 1;
}

int TrimTo(CRecencyDict* self, Py_ssize_t count) {
  if (count < 0) {
    PyErr_Format(PyExc_ValueError, "Count cannot be negative: count=%zd", count);
    return -1;
  }
  if (!CheckConsistency(self)) return -1;
  for (;;) {
    PyObject* entries = Entries(self);
    if (!entries) return -1;
    if (PyDict_GET_SIZE(entries) <= count || self->_fLast == Py_None) return 0;
    // On a list relinked by hand the key may be missing (KeyError), which also ends
    // a walk that would otherwise stay on the same item.
    Ref last = Ref::borrow(self->_fLast);
    Ref key = Ref::borrow(AsItem(last.get())->key);
    if (PyDict_DelItem(entries, key.get()) < 0 || Unlink(self, AsItem(last.get())) < 0) {
      return -1;
    }
  }
}

// Breaks the links of every item the dictionary holds: along the list from both ends
// (which also reaches items linked in by hand), then of every stored item, for a list
// cut short by hand.  On a well-formed list only the first walk does anything.
void BreakLinks(CRecencyDict* self) {
  if (self->_fFirst) BreakChain(self->_fFirst, false);
  if (self->_fLast) BreakChain(self->_fLast, true);
  PyObject* entries = self->_CRecencyDict__fDict;
  if (!entries || entries == Py_None) return;
  Py_ssize_t pos = 0;
  PyObject* value;
  while (PyDict_Next(entries, &pos, nullptr, &value)) {
    if (IsItem(value) && (AsItem(value)->next != Py_None || AsItem(value)->prev != Py_None)) {
      BreakChain(value, false);
    }
  }
}

// ---------------------------------------------------------------------------
// CRecencyDict: the operations

PyObject* GetImpl(CRecencyDict* self, PyObject* key, PyObject* dflt, bool move_to_first) {
  PyObject* entries = Entries(self);
  if (!entries) return nullptr;
  // Borrowed: the dictionary holds the item through the tests and the relinking, which
  // run no code; only the general move, which can release objects, holds it itself.
  PyObject* found = PyDict_GetItemWithError(entries, key);
  if (!found) return PyErr_Occurred() ? nullptr : Py_NewRef(dflt);
  if (!CheckStored(found) || !extkit::DebugCheck(self->_fFirst != Py_None)) return nullptr;
  // Relinked here, the move of a well-formed list costs no call.
  if (move_to_first && found != self->_fFirst && !RelinkToFirst(self, AsItem(found))) {
    Ref item = Ref::borrow(found);
    if (MoveToFirst(self, AsItem(found), false) < 0) return nullptr;
    return Py_NewRef(AsItem(found)->val);
  }
  return Py_NewRef(AsItem(found)->val);
}

PyObject* Get(CRecencyDict* self, PyObject* key, const GetArgs* opt) {
  PyObject* dflt = extkit::OptGiven(opt, 0) && opt->dflt ? opt->dflt : Py_None;
  return GetImpl(self, key, dflt, extkit::OptGiven(opt, 1) ? opt->move_to_first : true);
}

// A stored item takes `value` and, with `first`, moves to the front.
int Update(CRecencyDict* self, Item* item, PyObject* value, bool first) {
  Ref old_val = Replace(item->val, value);
  return first ? MoveToFirst(self, item, false) : 0;
}

// Without a bound no entry is dropped before a new key goes in, so the key is looked
// up and stored in one probe: a new item is offered, and it stays only when the key
// was absent.
int SetUnbounded(CRecencyDict* self, PyObject* entries, PyObject* key, PyObject* value,
                 bool first) {
  Ref offered(AsObject(NewItem(key, value)));
  if (!offered) return -1;
  PyObject* found;
  if (PyDict_SetDefaultRef(entries, key, offered.get(), &found) < 0) return -1;
  Ref item(found);
  if (found == offered.get()) {
    return first ? LinkFirst(self, AsItem(found)) : LinkLast(self, AsItem(found));
  }
  offered.reset();
  if (!CheckStored(found)) return -1;
  return Update(self, AsItem(found), value, first);
}

int SetImpl(CRecencyDict* self, PyObject* key, PyObject* value, bool first) {
  PyObject* entries = Entries(self);
  if (!entries) return -1;
  if (self->_fMaxLength <= 0) return SetUnbounded(self, entries, key, value, first);
  PyObject* found;
  const int present = PyDict_GetItemRef(entries, key, &found);
  if (present < 0) return -1;
  Ref item(found);
  if (present) {
    if (!CheckStored(found)) return -1;
    return Update(self, AsItem(found), value, first);
  }
  item = Ref(AsObject(NewItem(key, value)));
  if (!item) return -1;
  // Trimming first keeps the new item out of the dropped ones.
  if (self->_fMaxLength > 0 && TrimTo(self, self->_fMaxLength - 1) < 0) return -1;
  Item* it = AsItem(item.get());
  return first ? MoveToFirst(self, it, true) : MoveToLast(self, it, true);
}

PyObject* Set(CRecencyDict* self, PyObject* key, PyObject* value, const SetArgs* opt) {
  if (SetImpl(self, key, value, extkit::OptGiven(opt, 0) ? opt->first : true) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Pop(CRecencyDict* self, PyObject* key, PyObject* dflt) {
  Ref item;
  const int removed = RemoveEntry(self, key, &item);
  if (removed < 0) return nullptr;
  return Py_NewRef(removed ? AsItem(item.get())->val : dflt);
}

PyObject* Trim(CRecencyDict* self, Py_ssize_t count) {
  if (TrimTo(self, count) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* PopLastItem(CRecencyDict* self) {
  if (!CheckConsistency(self)) return nullptr;
  if (self->_fLast == Py_None) Py_RETURN_NONE;
  PyObject* entries = Entries(self);
  if (!entries) return nullptr;
  Ref last = Ref::borrow(self->_fLast);
  Item* item = AsItem(last.get());
  Ref key = Ref::borrow(item->key);
  if (PyDict_DelItem(entries, key.get()) < 0 || Unlink(self, item) < 0) return nullptr;
  return PyTuple_Pack(2, item->key, item->val);
}

Py_ssize_t Length(CRecencyDict* self) {
  PyObject* entries = Entries(self);
  return entries ? PyDict_GET_SIZE(entries) : -2;
}

bool DeleteKey(CRecencyDict* self, PyObject* key) {
  if (!CheckConsistency(self)) return false;
  Ref item;
  return RemoveEntry(self, key, &item) >= 0;
}

int DifferenceUpdate(CRecencyDict* self, PyObject* key_seq) {
  if (!CheckConsistency(self)) return -1;
  Ref keys(PyObject_GetIter(key_seq));
  if (!keys) return -1;
  while (PyObject* next = PyIter_Next(keys.get())) {
    Ref key(next);
    Ref item;
    if (RemoveEntry(self, key.get(), &item) < 0) return -1;
  }
  return !PyErr_Occurred() && CheckConsistency(self) ? 0 : -1;
}

int ClearEntries(CRecencyDict* self) {
  BreakLinks(self);
  // The ends are reset before the entries go, so that code run by releasing them
  // finds an empty, well-formed dictionary.
  Ref first = Replace(self->_fFirst, Py_None);
  Ref last = Replace(self->_fLast, Py_None);
  if (self->_CRecencyDict__fDict != Py_None) PyDict_Clear(self->_CRecencyDict__fDict);
  return 0;
}

// The entries from front to back as a new list of keys or of (key, value) pairs, as
// running an iterator to its end would give them.
PyObject* ListOf(CRecencyDict* self, int kind) {
  PyObject* entries = Entries(self);
  if (!entries) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  Ref item = Ref::borrow(self->_fFirst);
  while (item.get() != Py_None) {
    // A well-formed list is never longer than the dict; a longer one was relinked by
    // hand, possibly into a loop.
    if (PyList_GET_SIZE(list.get()) >= PyDict_GET_SIZE(entries)) {
      PyErr_SetString(PyExc_RuntimeError, "CRecencyDict item list is longer than its entries");
      return nullptr;
    }
    Item* it = AsItem(item.get());
    Ref next = Ref::borrow(it->next);
    Ref element(StepResult(it, kind));
    if (!element || PyList_Append(list.get(), element.get()) < 0) return nullptr;
    item = std::move(next);
  }
  return list.release();
}

const CRecencyDict_vtab kDictMethods = {
    Get,         Set,    Pop, Trim, Unlink, MoveToFirst, MoveToLast,
    PopLastItem, Length, DbgValidate,
};

PyObject* NewDict(Py_ssize_t max_length) {
  auto* self = PyObject_GC_New(CRecencyDict, &gDictType);
  if (!self) return nullptr;
  self->vtab = &kDictMethods;
  self->_CRecencyDict__fDict = PyDict_New();
  self->_fFirst = Py_NewRef(Py_None);
  self->_fLast = Py_NewRef(Py_None);
  self->_fMaxLength = max_length;
  Ref owned(AsObject(self));
  if (!self->_CRecencyDict__fDict) return nullptr;
  PyObject_GC_Track(self);
  return owned.release();
}

void DictDealloc(PyObject* o) {
  auto* self = reinterpret_cast<CRecencyDict*>(o);
  PyObject_GC_UnTrack(o);
  BreakLinks(self);
  Py_CLEAR(self->_CRecencyDict__fDict);
  Py_CLEAR(self->_fFirst);
  Py_CLEAR(self->_fLast);
  Py_TYPE(o)->tp_free(o);
}

using DictGc = extkit::GcFields<&CRecencyDict::_CRecencyDict__fDict, &CRecencyDict::_fFirst,
                                &CRecencyDict::_fLast>;

// The collector's clearing also breaks the item links: the items are invisible to it,
// and a list dropped with its links intact would keep itself alive.
int DictClear(PyObject* o) {
  auto* self = reinterpret_cast<CRecencyDict*>(o);
  BreakLinks(self);
  Ref entries = Replace(self->_CRecencyDict__fDict, Py_None);
  Ref first = Replace(self->_fFirst, Py_None);
  Ref last = Replace(self->_fLast, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// _CRecencyDictIter

Iter* gFreeIters[kFreeListSize];
int gFreeIterCount = 0;

// The step without the StopIteration: null and no exception at the end.  The iterator
// moves on before it yields, following the links as they stand now.
PyObject* Step(PyObject* o) {
  auto* self = reinterpret_cast<Iter*>(o);
  if (self->_fNext == Py_None) return nullptr;
  Ref item = Ref::steal(self->_fNext);
  Item* it = AsItem(item.get());
  self->_fNext = Py_NewRef(self->_fReverse ? it->prev : it->next);
  return StepResult(it, self->_fKind);
}

PyObject* NextImpl(Iter* self) {
  PyObject* result = Step(AsObject(self));
  if (!result && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return result;
}

const Iter_vtab kIterMethods = {NextImpl};

PyObject* NewIter(PyObject* odict, bool reverse, int kind) {
  Ref start;
  if (Py_IS_TYPE(odict, &gDictType)) {
    auto* d = reinterpret_cast<CRecencyDict*>(odict);
    start = Ref::borrow(reverse ? d->_fLast : d->_fFirst);
  } else {
    start = Ref(PyObject_GetAttr(odict, reverse ? gLastName : gFirstName));
    if (!start) return nullptr;
    if (start.get() != Py_None && !IsItem(start.get())) {
      extkit::RaiseExpected(kItemName, start.get());
      return nullptr;
    }
  }
  Iter* self;
  if (gFreeIterCount > 0) {
    self = gFreeIters[--gFreeIterCount];
    PyObject_Init(AsObject(self), &gIterType);
  } else {
    self = PyObject_GC_New(Iter, &gIterType);
    if (!self) return nullptr;
  }
  self->vtab = &kIterMethods;
  self->_fODict = Py_NewRef(odict);
  self->_fNext = start.release();
  self->_fKind = kind;
  self->_fReverse = reverse;
  PyObject_GC_Track(self);
  return AsObject(self);
}

void IterDealloc(PyObject* o) {
  auto* self = reinterpret_cast<Iter*>(o);
  PyObject_GC_UnTrack(o);
  PyObject* odict = self->_fODict;
  PyObject* next = self->_fNext;
  if (gFreeIterCount < kFreeListSize) {
    gFreeIters[gFreeIterCount++] = self;
  } else {
    PyObject_GC_Del(o);
  }
  Py_XDECREF(odict);
  Py_XDECREF(next);
}

using IterGc = extkit::GcFields<&Iter::_fODict, &Iter::_fNext>;

int IterClear(PyObject* o) {
  auto* self = reinterpret_cast<Iter*>(o);
  Ref odict = Replace(self->_fODict, Py_None);
  Ref next = Replace(self->_fNext, Py_None);
  return 0;
}

PyObject* MakeIter(PyTypeObject*, PyObject* odict, int reverse, int kind) {
  return NewIter(odict, reverse != 0, kind);
}
using IterConstructor =
    extkit::Method<MakeIter, "_CRecencyDictIter", extkit::AsObject<>, extkit::Arg<"odict">,
                   extkit::Arg<"reverse", extkit::Truth>,
                   extkit::Arg<"kind", extkit::SignedIn<int, "C int">>>;

// ---------------------------------------------------------------------------
// Python forms

namespace py {

CRecencyDict* Dict(PyObject* self) { return reinterpret_cast<CRecencyDict*>(self); }

PyObject* MakeDict(PyTypeObject*, Py_ssize_t max_length) { return NewDict(max_length); }
using DictConstructor = extkit::Method<MakeDict, "CRecencyDict", extkit::AsObject<>,
                                       extkit::Opt<"max_length", extkit::Size, -1>>;

PyObject* KeyIter(CRecencyDict* self) { return NewIter(AsObject(self), false, kKeyIterKind); }
PyObject* ReversedKeyIter(CRecencyDict* self) {
  return NewIter(AsObject(self), true, kKeyIterKind);
}
PyObject* ItemIter(CRecencyDict* self) {
  return NewIter(AsObject(self), false, kItemIterKind);
}
PyObject* Keys(CRecencyDict* self) { return ListOf(self, kKeyIterKind); }
PyObject* Items(CRecencyDict* self) { return ListOf(self, kItemIterKind); }

using extkit::Arg;
using extkit::AsNone;
using extkit::Method;
using extkit::Opt;
using AsAny = extkit::AsObject<>;

PyMethodDef gDictMethods[] = {
    Method<GetImpl, "get", AsAny, Arg<"key">, Opt<"default", extkit::Object, extkit::kNone>,
           Opt<"move_to_first", extkit::Bool, true>>::Def(),
    Method<SetImpl, "Set", AsNone, Arg<"key">, Arg<"value">,
           Opt<"first", extkit::Bool, true>>::Def(),
    Method<::Pop, "pop", AsAny, Arg<"key">, Arg<"default">>::Def(),
    Method<TrimTo, "Trim", AsNone, Arg<"count">>::Def(),
    Method<::PopLastItem, "PopLastItem", AsAny>::Def(),
    Method<Length, "length", extkit::AsCount<>>::Def(),
    Method<::DifferenceUpdate, "_DifferenceUpdate", AsNone, Arg<"key_seq">>::Def(),
    Method<ClearEntries, "Clear", AsNone>::Def(),
    Method<ClearEntries, "clear", AsNone>::Def(),
    Method<KeyIter, "iterkeys", AsAny>::Def(),
    Method<ItemIter, "iteritems", AsAny>::Def(),
    Method<Keys, "keys", AsAny>::Def(),
    Method<Items, "items", AsAny>::Def(),
    Method<ReversedKeyIter, "__reversed__", AsAny>::Def(),
    extkit::kEndMethods};

PyMemberDef gDictMembers[] = {
    {"_fFirst", Py_T_OBJECT_EX, offsetof(CRecencyDict, _fFirst), Py_READONLY, nullptr},
    {"_fLast", Py_T_OBJECT_EX, offsetof(CRecencyDict, _fLast), Py_READONLY, nullptr},
    {"_fMaxLength", Py_T_PYSSIZET, offsetof(CRecencyDict, _fMaxLength), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

Py_ssize_t MappingLength(PyObject* self) {
  const Py_ssize_t n = Length(Dict(self));
  return n < 0 ? -1 : n;
}

int AssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
  if (!value) return DeleteKey(Dict(self), key) ? 0 : -1;
  return SetImpl(Dict(self), key, value, true);
}

int Contains(PyObject* self, PyObject* key) {
  PyObject* entries = Entries(Dict(self));
  return entries ? PyDict_Contains(entries, key) : -1;
}

PyObject* DictIter(PyObject* self) { return KeyIter(Dict(self)); }

PyMappingMethods gDictMapping = {MappingLength, nullptr, AssignSubscript};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PySequenceMethods gDictSequence = {.sq_contains = Contains};
#pragma GCC diagnostic pop

// The dictionary's whole length, not what is left to visit.
Py_ssize_t LengthHint(Iter* self) { return PyObject_Length(self->_fODict); }

PyMethodDef gIterMethods[] = {Method<NextImpl, "next", AsAny>::Def(),
                              Method<NextImpl, "_nextimpl", AsAny>::Def(),
                              Method<LengthHint, "__length_hint__", extkit::AsCount<>>::Def(),
                              extkit::kEndMethods};

}  // namespace py

// ---------------------------------------------------------------------------
// Loading

int Body(PyObject* module) {
  if (extkit::ReadDebugChecks() < 0) return -1;
  Py_XSETREF(gFirstName, PyUnicode_InternFromString("_fFirst"));
  Py_XSETREF(gLastName, PyUnicode_InternFromString("_fLast"));
  if (!gFirstName || !gLastName) return -1;

  gItemType.tp_new = ItemConstructor::New<kItemName>;
  gItemType.tp_vectorcall = ItemConstructor::Vectorcall<kItemName>;
  gItemType.tp_dealloc = ItemDealloc;
  gItemType.tp_getset = gItemFields;
  if (extkit::PublishType(module, &gItemType, nullptr) < 0) return -1;

  gDictType.tp_new = py::DictConstructor::New<"CRecencyDict">;
  gDictType.tp_vectorcall = py::DictConstructor::Vectorcall<"CRecencyDict">;
  gDictType.tp_dealloc = DictDealloc;
  gDictType.tp_traverse = DictGc::Traverse;
  gDictType.tp_clear = DictClear;
  gDictType.tp_iter = py::DictIter;
  gDictType.tp_as_mapping = &py::gDictMapping;
  gDictType.tp_as_sequence = &py::gDictSequence;
  gDictType.tp_methods = py::gDictMethods;
  gDictType.tp_members = py::gDictMembers;
  if (extkit::PublishType(module, &gDictType, &kDictMethods) < 0) return -1;

  gIterType.tp_new = IterConstructor::New<"_CRecencyDictIter">;
  gIterType.tp_vectorcall = IterConstructor::Vectorcall<"_CRecencyDictIter">;
  gIterType.tp_dealloc = IterDealloc;
  gIterType.tp_traverse = IterGc::Traverse;
  gIterType.tp_clear = IterClear;
  gIterType.tp_iter = PyObject_SelfIter;
  gIterType.tp_iternext = Step;
  gIterType.tp_methods = py::gIterMethods;
  if (extkit::PublishType(module, &gIterType, &kIterMethods) < 0) return -1;
  if (extkit::SetClassInt(&gIterType, "kKeyIterKind", kKeyIterKind) < 0 ||
      extkit::SetClassInt(&gIterType, "kValueIterKind", kValueIterKind) < 0 ||
      extkit::SetClassInt(&gIterType, "kItemIterKind", kItemIterKind) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

EXTKIT_MODULE(recencydict, "pysource.recencydict", Body)
