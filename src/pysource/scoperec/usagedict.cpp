// pysource.scoperec: the usage dictionary, values keyed by record key grouped by
// scope in order of use and indexed by location, announcing each location's first and
// last scope.
#include "pysource/scoperec/recordstore.h"
#include "pysource/sharedlayouts.h"

namespace scoperec::store {

namespace {

// ---------------------------------------------------------------------------
// _CKeyedUsageDictByLocScope

recencydict::CRecencyDict* AsRecency(PyObject* o) {
  // The cast below holds only for an instance of the bound class. The fields start out as None in
  // Usage_new, so an object whose __init__ did not run also ends here with an exception instead of
  // a wild pointer.
  if (sharedlayouts::gBound.recency_dict.IsInstance(o)) {
    return reinterpret_cast<recencydict::CRecencyDict*>(o);
  }
  extkit::RaiseExpected("CRecencyDict", o);
  return nullptr;
}

// rd.get(key, None, move_to_first)
PyObject* RecencyGet(recencydict::CRecencyDict* rd, PyObject* key, bool move_to_first) {
  // n counts the optional arguments that are given, here dflt and move_to_first. With None as the
  // default, a missing key reads as None, which the callers take to mean that the scope holds no
  // values.
  recencydict::GetArgs opt;
  opt.n = 2;
  opt.dflt = Py_None;
  opt.move_to_first = move_to_first;
  return rd->vtab->get(rd, key, &opt);
}

// Emits `signal` of `self` with (self, loc).  Handlers that raise are reported by the
// emission itself; only a failure of the emission machinery is an error here.
int EmitLocSignal(PyObject* self, PyObject* signal, PyObject* loc) {
  // Handlers run arbitrary code during the emission and may change the object's fields, so the
  // table is held by a reference of its own until the call returns.
  Ref table = Ref::borrow(reinterpret_cast<destroyable::CDestroyable*>(self)->
                          _CDestroyable__fSignalCatchers);
  // Without a table there is nothing to call, so the argument tuple is not even built.
  if (table.get() == Py_None) return 0;
  Ref args(PyTuple_Pack(2, self, loc));
  if (!args) return -1;
  // Both conditions must hold for a failure: -2 alone, without a pending exception, still counts
  // as done. The comparison and the && bind tighter than the conditional operator.
  return gEmit(self, table.get(), signal, args.get()) == -2 && PyErr_Occurred() ? -1 : 0;
}

// Stores (value not None) or removes (None) `key` in the value dict of its scope in
// `rd`, leaving the usage order alone; a new scope goes to the least recently used
// end.  Returns the previous value or None.
PyObject* SetInLocScopeKeyedDict(recencydict::CRecencyDict* rd, PyObject* key, PyObject* value) {
  // Hashing and comparing keys can run Python code that drops the owner's reference to the dict,
  // so it is kept alive for the whole call.
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref scope_keep;
  PyObject* scope = ForScopeOf(key, &scope_keep);
  if (!scope) return nullptr;
  // Passing false keeps the scope at its place in the usage order, as storing or removing a value
  // is not counted as a use.
  Ref values(RecencyGet(rd, scope, false));
  if (!values) return nullptr;
  if (values.get() != Py_None && !PyDict_Check(values.get())) {
    extkit::RaiseExpected("dict", values.get());
    return nullptr;
  }
  if (value == Py_None) {
    if (values.get() == Py_None) Py_RETURN_NONE;
    PyObject* previous = nullptr;
    // PyDict_Pop leaves previous null when the key is absent; the next line turns that into None,
    // so removing an unknown key succeeds quietly.
    if (PyDict_Pop(values.get(), key, &previous) < 0) return nullptr;
    Ref prev(previous ? previous : Py_NewRef(Py_None));
    // A scope goes away together with its last value. If {k1: v} is all a scope holds, removing k1
    // pops the scope as well, so an emptied value dict is not left to be counted by Length.
    if (PyDict_GET_SIZE(values.get()) == 0) {
      Ref popped(rd->vtab->pop(rd, scope, Py_None));
      if (!popped) return nullptr;
    }
    return prev.release();
  }
  Ref prev;
  if (values.get() == Py_None) {
    values.reset(PyDict_New());
    if (!values) return nullptr;
    // n = 1 marks `first` as given. False puts the new scope at the end PopLastItem takes from, so
    // a scope that is filled but not read is the first to go.
    recencydict::SetArgs opt;
    opt.n = 1;
    opt.first = false;
    Ref r(rd->vtab->Set(rd, scope, values.get(), &opt));
    if (!r) return nullptr;
    prev = Ref::borrow(Py_None);
  } else {
    // The old value has to be read before PyDict_SetItem replaces it; the caller learns from a
    // None here that the key is new.
    prev.reset(DictGet(values.get(), key));
    if (!prev) return nullptr;
  }
  if (PyDict_SetItem(values.get(), key, value) < 0) return nullptr;
  return prev.release();
}

// The result is borrowed from the field. Methods that go on to call into the dict take their own
// reference to it first.
recencydict::CRecencyDict* Recency(UsageDict* self) { return AsRecency(self->_fRecencyDict); }

// The index maps a location to a dict of scope to count, the count being the number of keys stored
// under that scope. SetValue calls this once for each key that was not there before, so two keys
// of one scope give {scope: 2}.
int Usage_IncrementScopeCount(UsageDict* self, PyObject* scope) {
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  Ref loc_keep;
  if (!by_loc) return -1;
  PyObject* loc = LocOf(scope, &loc_keep);
  if (!loc) return -1;
  Ref keep_by_loc = Ref::borrow(by_loc);
  Ref scopes(DictGet(by_loc, loc));
  if (!scopes) return -1;
  // Remembered now because the dict is inserted just below, after which a new location can no
  // longer be told from a known one.
  const bool is_new = scopes.get() == Py_None;
  if (is_new) {
    scopes.reset(PyDict_New());
    if (!scopes || PyDict_SetItem(by_loc, loc, scopes.get()) < 0) return -1;
  } else if (!DictField(scopes.get())) {
    return -1;
  }
  Ref count(DictGet(scopes.get(), scope));
  if (!count) return -1;
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  // A scope without a count starts at one; otherwise the sum is made with Python integers, so it
  // cannot overflow.
  Ref grown((count.get() == Py_None ? one : Ref(PyNumber_Add(count.get(), one.get()))));
  if (!grown || PyDict_SetItem(scopes.get(), scope, grown.get()) < 0) return -1;
  // The signal goes out last, when the location and its scope are already in the index, so a
  // handler that asks for them finds them.
  return is_new ? EmitLocSignal(Obj(self), N.loc_added, loc) : 0;
}

// Drops `loc` from the location index and emits "loc-removed" when its scope dict
// `scopes` has become empty.
int DropLocIfEmpty(UsageDict* self, PyObject* by_loc, PyObject* loc, PyObject* scopes) {
  // Other scopes still stand under the location, so it stays indexed and nothing is announced.
  if (PyDict_GET_SIZE(scopes) != 0) return 0;
  // The entry is removed before the signal, so a handler already finds the location gone and can
  // add it afresh.
  if (DictDiscard(by_loc, loc) < 0) return -1;
  return EmitLocSignal(Obj(self), N.loc_removed, loc);
}

// The scope dict of `loc` (new reference), None when it has none.
PyObject* ScopesOfLoc(UsageDict* self, PyObject* loc) {
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  if (!by_loc) return nullptr;
  // Looking up `loc` hashes and compares it, which can run Python code, so the index is held
  // meanwhile.
  Ref keep = Ref::borrow(by_loc);
  Ref scopes(DictGet(by_loc, loc));
  if (!scopes || (scopes.get() != Py_None && !DictField(scopes.get()))) return nullptr;
  return scopes.release();
}

// Takes a record key and derives the scope from it, whereas the increment takes the scope itself.
int Usage_DecrementScopeCount(UsageDict* self, PyObject* key) {
  Ref scope_keep, loc_keep;
  PyObject* scope = ForScopeOf(key, &scope_keep);
  if (!scope) return -1;
  PyObject* loc = LocOf(scope, &loc_keep);
  if (!loc) return -1;
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  // A location that is not indexed has nothing to count down, and this is no error.
  if (scopes.get() == Py_None) return 0;
  Ref count(DictGet(scopes.get(), scope));
  if (!count) return -1;
  if (count.get() != Py_None) {
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    Ref less(PyNumber_Subtract(count.get(), one.get()));
    if (!less) return -1;
    // Tests whether the count has reached zero. A count of 2 is stored back as 1; a count of 1
    // becomes 0 and the scope is discarded, which may leave the location without scopes for
    // DropLocIfEmpty to remove.
    const int zero = PyObject_Not(less.get());
    if (zero < 0) return -1;
    if (zero ? DictDiscard(scopes.get(), scope) < 0
             : PyDict_SetItem(scopes.get(), scope, less.get()) < 0) {
      return -1;
    }
  }
  Ref by_loc = Ref::borrow(self->_fScopesForLoc);
  return DropLocIfEmpty(self, by_loc.get(), loc, scopes.get());
}

int Usage_Clear(UsageDict* self) {
  Ref rd = Ref::borrow(self->_fRecencyDict);
  if (!AsRecency(rd.get())) return -1;
  // The values go first and the index after them; a failure here leaves the index as it was.
  Ref r(PyObject_CallMethodNoArgs(rd.get(), N.Clear));
  if (!r) return -1;
  Ref by_loc = Ref::borrow(DictField(self->_fScopesForLoc));
  if (!by_loc) return -1;
  // Empties the outer dict in place. A scope dict handed out earlier by GetScopeDictForLoc keeps
  // its entries but is no longer part of the index.
  PyDict_Clear(by_loc.get());
  return 0;
}

PyObject* Usage_SetValue(UsageDict* self, PyObject* key, PyObject* value) {
  // To SetInLocScopeKeyedDict a None value means removal, so None cannot be stored as a value.
  if (!extkit::DebugCheck(value != Py_None)) return nullptr;
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref prev(SetInLocScopeKeyedDict(rd, key, value));
  if (!prev) return nullptr;
  // None says that the key was not in its scope, so the scope's count grows by one. Replacing an
  // existing value leaves the count alone; otherwise later removals could not bring it back to
  // zero.
  if (prev.get() == Py_None) {
    Ref scope_keep;
    PyObject* scope = ForScopeOf(key, &scope_keep);
    if (!scope || UVt(self)->_IncrementScopeCountInScopesForLoc(self, scope) < 0) return nullptr;
  }
  return prev.release();
}

PyObject* Usage_DiscardValueForKey(UsageDict* self, PyObject* key) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref prev(SetInLocScopeKeyedDict(rd, key, Py_None));
  if (!prev) return nullptr;
  // The count follows only a real removal. The value is already gone when the count drops, so a
  // "loc-removed" handler run from there no longer finds it.
  if (prev.get() != Py_None && UVt(self)->_DecrementScopeCountInScopesForLoc(self, key) < 0) {
    return nullptr;
  }
  return prev.release();
}

PyObject* Usage_GetValueForKey(UsageDict* self, PyObject* key, int move_to_first) {
  recencydict::CRecencyDict* rd = Recency(self);
  Ref scope_keep;
  if (!rd) return nullptr;
  PyObject* scope = ForScopeOf(key, &scope_keep);
  if (!scope) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  // The move concerns the whole scope and is asked for before the key is looked up, so a scope
  // counts as used even when it turns out not to hold the key.
  Ref values(RecencyGet(rd, scope, move_to_first != 0));
  if (!values) return nullptr;
  if (values.get() == Py_None) return values.release();
  if (!DictField(values.get())) return nullptr;
  return DictGet(values.get(), key);
}

PyObject* Usage_GetValueDictForScope(UsageDict* self, PyObject* scope) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  // Reading a scope's dict counts as a use, hence the fixed true.
  return RecencyGet(rd, scope, true);
}

// The number of values of one scope's value dict in `rd` (0 without one).
Py_ssize_t ValueCountOf(recencydict::CRecencyDict* rd, PyObject* scope) {
  // Counting must not disturb the usage order, so the scope is not moved.
  Ref values(RecencyGet(rd, scope, false));
  if (!values) return -1;
  if (values.get() == Py_None) return 0;
  return PyObject_Length(values.get());
}

Py_ssize_t Usage_GetValueCount(UsageDict* self, PyObject* scope) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return -1;
  Ref keep_rd = Ref::borrow(Obj(rd));
  // The casts below read the fields of a scope directly, so the type is checked here for callers
  // that come through the method table.
  if (!IsScope(scope)) {
    extkit::RaiseExpected("CScope", scope);
    return -1;
  }
  PyObject* wildcard = *sharedlayouts::gSymrec.kWildcardScope;
  // A scope with the wildcard name stands for its whole location: the answer is then the sum over
  // the location's scopes. With 2 values under one scope and 3 under another, the wildcard gives
  // 5.
  const int is_wildcard =
      PyObject_RichCompareBool(reinterpret_cast<CScope*>(scope)->name, wildcard, Py_EQ);
  if (is_wildcard < 0) return -1;
  if (!is_wildcard) return ValueCountOf(rd, scope);
  Ref scopes(ScopesOfLoc(self, reinterpret_cast<CScope*>(scope)->loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  // A list of the keys is taken because comparing names and counting can run code that changes the
  // scope dict during the loop.
  Ref members(PyDict_Keys(scopes.get()));
  if (!members) return -1;
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    PyObject* member = PyList_GET_ITEM(members.get(), i);
    if (!IsScope(member)) {
      extkit::RaiseExpected("CScope", member);
      return -1;
    }
    const int skip =
        PyObject_RichCompareBool(reinterpret_cast<CScope*>(member)->name, wildcard, Py_EQ);
    if (skip < 0) return -1;
    // The wildcard scope's own values, if it has some, are left out of the sum.
    if (skip) continue;
    const Py_ssize_t n = ValueCountOf(rd, member);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

// Removes `scope` from the location index; "loc-removed" when it was the location's
// last.
int UnindexScope(UsageDict* self, PyObject* scope) {
  // Drops the scope whatever its count is, for callers that remove all of its values at once;
  // single keys go through the decrement instead.
  Ref loc_keep;
  PyObject* loc = LocOf(scope, &loc_keep);
  if (!loc) return -1;
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  if (DictDiscard(scopes.get(), scope) < 0) return -1;
  Ref by_loc = Ref::borrow(self->_fScopesForLoc);
  return DropLocIfEmpty(self, by_loc.get(), loc, scopes.get());
}

PyObject* Usage_PopValueDictForScope(UsageDict* self, PyObject* scope) {
  // The index is updated while the values are still stored, so a "loc-removed" handler can read
  // them one last time.
  if (UnindexScope(self, scope) < 0) return nullptr;
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref popped(rd->vtab->pop(rd, scope, Py_None));
  // The "loc-removed" above runs while the values are still held, so a handler may have
  // stored under the scope again; those values left with the dict, and the scope leaves
  // the index once more (nothing when it was not stored again).
  if (!popped || UnindexScope(self, scope) < 0) return nullptr;
  return popped.release();
}

PyObject* Usage_GetScopesForLoc(UsageDict* self, PyObject* loc, int) {
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return nullptr;
  // Iterating a dict yields its keys, so this copies the scopes into a set the caller may change
  // freely; null makes an empty set.
  return PySet_New(scopes.get() == Py_None ? nullptr : scopes.get());
}

PyObject* Usage_GetScopeDictForLoc(UsageDict* self, PyObject* loc) {
  return ScopesOfLoc(self, loc);
}

int Usage_RemoveValuesForLoc(UsageDict* self, PyObject* loc) {
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  // The scopes are copied to a list first, which also keeps them alive while they are popped one
  // by one.
  Ref members(scopes.get() == Py_None ? PyList_New(0) : PyDict_Keys(scopes.get()));
  if (!members) return -1;
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return -1;
  Ref keep_rd = Ref::borrow(Obj(rd));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref popped(rd->vtab->pop(rd, PyList_GET_ITEM(members.get(), i), Py_None));
    if (!popped) return -1;
  }
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  if (!by_loc) return -1;
  Ref keep_by_loc = Ref::borrow(by_loc);
  // DictDiscard answers 0 when the location was not indexed, and then no signal is sent. Otherwise
  // one signal covers the location, sent after the values of all its scopes are gone.
  const int removed = DictDiscard(by_loc, loc);
  if (removed <= 0) return removed;
  return EmitLocSignal(Obj(self), N.loc_removed, loc);
}

Py_ssize_t Usage_Length(UsageDict* self) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return -1;
  const Py_ssize_t n = rd->vtab->length(rd);
  return n < 0 ? -1 : n;
}

PyObject* Usage_PopLastItem(UsageDict* self) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref pair(rd->vtab->PopLastItem(rd));
  if (!pair) return nullptr;
  // An empty dictionary gives something other than a pair, which is reported as TypeError here
  // before the tuple is read.
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "PopLastItem() of an empty dictionary");
    return nullptr;
  }
  // The values have already left the usage dict, so a handler of the signal sent from here no
  // longer finds them; the pair returned still holds them.
  if (UnindexScope(self, PyTuple_GET_ITEM(pair.get(), 0)) < 0) return nullptr;
  return pair.release();
}

// Not const, because the base part stays empty until ReadyUsageDict copies the base class's
// methods into it.
_CKeyedUsageDictByLocScope_vtab gUsageVtab = {
    .base = {},
    .Clear = Usage_Clear,
    .SetValue = Usage_SetValue,
    .DiscardValueForKey = Usage_DiscardValueForKey,
    .GetValueForKey = Usage_GetValueForKey,
    .GetValueDictForScope = Usage_GetValueDictForScope,
    .GetValueCount = Usage_GetValueCount,
    .PopValueDictForScope = Usage_PopValueDictForScope,
    .GetScopesForLoc = Usage_GetScopesForLoc,
    .GetScopeDictForLoc = Usage_GetScopeDictForLoc,
    .RemoveValuesForLoc = Usage_RemoveValuesForLoc,
    .Length = Usage_Length,
    .PopLastItem = Usage_PopLastItem,
    ._IncrementScopeCountInScopesForLoc = Usage_IncrementScopeCount,
    ._DecrementScopeCountInScopesForLoc = Usage_DecrementScopeCount,
};

using UsageSlots = destroyable::DerivedFields<&gKeyedUsageDictType,
                                              &UsageDict::_fRecencyDict,
                                              &UsageDict::_fScopesForLoc>;

PyObject* Usage_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  // Replaces the method table left by the base class's tp_new, so that C calls on the new object
  // reach the functions of this class.
  AsUsage(o)->base.vtab = &gUsageVtab.base;
  // With None in both fields the object can be traversed or freed even when __init__ fails or is
  // never called.
  UsageSlots::SetAllNone(o);
  return o;
}

int UsageInit(UsageDict* self) {
  PyObject* o = Obj(self);
  if (InitWithSignals(o) < 0) return -1;
  // Both containers are made before either field is set, so a failed allocation leaves the fields
  // as they were. Calling __init__ again replaces them with empty ones.
  Ref rd(PyObject_CallNoArgs(Obj(sharedlayouts::gBound.recency_dict.type)));
  if (!rd) return -1;
  Ref by_loc(PyDict_New());
  if (!by_loc) return -1;
  extkit::SetField(self->_fRecencyDict, rd.get());
  extkit::SetField(self->_fScopesForLoc, by_loc.get());
  return 0;
}

// The Python forms: the argument checks, then the table's operation.

using Key = extkit::InstanceOf<&gScopeRecKeyType>;
using Scope = extkit::InstanceOf<&symrec::gShared.scope.type>;

using UsageInitForm = Method<UsageInit, "__init__", AsNone>;

// The defaults given by Opt serve Python callers only; C callers go through the method table and
// pass each argument themselves.
PyMethodDef gUsageMethods[] = {
    Method<Usage_Clear, "Clear", AsNone>::Def("Removes everything, without a signal."),
    Method<Usage_SetValue, "SetValue", AsObject<>, Arg<"key", Key>, Arg<"value">>::Def(
        "SetValue(key, value) -> the key's previous value or None"),
    Method<Usage_DiscardValueForKey, "DiscardValueForKey", AsObject<>, Arg<"key", Key>>::Def(
        "DiscardValueForKey(key) -> the removed value or None"),
    Method<Usage_GetValueForKey, "GetValueForKey", AsObject<>, Arg<"key", Key>,
           Opt<"move_to_first", Flag, 1>>::Def(
        "GetValueForKey(key, move_to_first=True) -> the value or None"),
    Method<Usage_GetValueDictForScope, "GetValueDictForScope", AsObject<>,
           Arg<"scope", Scope>>::Def(
        "GetValueDictForScope(scope) -> the scope's live value dict or None"),
    Method<Usage_GetValueCount, "GetValueCount", AsCount<>, Arg<"scope", Scope>>::Def(
        "GetValueCount(scope) -> the number of values of the scope ('*': of "
        "the file)"),
    Method<Usage_PopValueDictForScope, "PopValueDictForScope", AsObject<>,
           Arg<"scope", Scope>>::Def(
        "PopValueDictForScope(scope) -> the removed value dict or None"),
    Method<Usage_GetScopesForLoc, "GetScopesForLoc", AsObject<>, Arg<"loc">,
           Opt<"include_trimmed", Flag, 0>>::Def(
        "GetScopesForLoc(loc, include_trimmed=False) -> a new set of scopes"),
    Method<Usage_GetScopeDictForLoc, "GetScopeDictForLoc", AsObject<>, Arg<"loc">>::Def(
        "GetScopeDictForLoc(loc) -> the live scope dict or None"),
    Method<Usage_RemoveValuesForLoc, "RemoveValuesForLoc", AsNone, Arg<"loc">>::Def(
        "RemoveValuesForLoc(loc): drops every scope of the location."),
    Method<Usage_Length, "Length", AsCount<>>::Def("The number of scopes held."),
    Method<Usage_PopLastItem, "PopLastItem", AsObject<>>::Def(
        "Removes the least recently used scope: (scope, value dict)."),
    Method<Usage_IncrementScopeCount, "_IncrementScopeCountInScopesForLoc", AsNone,
           Arg<"scope", Scope>>::Def(),
    Method<Usage_DecrementScopeCount, "_DecrementScopeCountInScopesForLoc", AsNone,
           Arg<"key", Key>>::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

PyMemberDef gUsageMembers[] = {
    SCOPEREC_FIELD(UsageDict, _fRecencyDict),
    SCOPEREC_FIELD(UsageDict, _fScopesForLoc),
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// CDestroyable's initialization with the class's kSignals, looked up on the object.
int InitWithSignals(PyObject* self) {
  Ref signals(PyObject_GetAttr(self, S.kSignals));
  if (!signals) return -1;
  Ref base_args(PyTuple_Pack(1, signals.get()));
  if (!base_args) return -1;
  return destroyable::gShared.destroyable.type->tp_init(self, base_args.get(), nullptr);
}

PyObject* NewUsageDict() {
  return PyObject_CallNoArgs(Obj(&gKeyedUsageDictType));
}

int ReadyUsageDict(PyObject* m) {
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // Needs the destroyable classes to be bound already, and must come before the type is published
  // with this table.
  gUsageVtab.base = *base.methods;
  PyTypeObject& usage = gKeyedUsageDictType;
  usage.tp_base = base.type;
  usage.tp_new = Usage_new;
  usage.tp_init = UsageInitForm::Init<"_CKeyedUsageDictByLocScope">;
  usage.tp_dealloc = UsageSlots::Dealloc;
  usage.tp_traverse = UsageSlots::Traverse;
  usage.tp_clear = UsageSlots::Clear;
  usage.tp_methods = gUsageMethods;
  usage.tp_members = gUsageMembers;
  usage.tp_doc =
      "Values keyed by record key, grouped by scope in order of use and indexed by "
      "location.";
  return extkit::PublishType(m, &usage, &gUsageVtab);
}

}  // namespace scoperec::store

namespace scoperec {

PyObject* SetInLocScopeKeyedDictForm(PyObject* loc_scope_dict, PyObject* key, PyObject* value) {
  // Works on a bare recency dict without the location index, so no counts change and no signals
  // are sent.
  recencydict::CRecencyDict* rd = store::AsRecency(loc_scope_dict);
  if (!rd) return nullptr;
  return store::SetInLocScopeKeyedDict(rd, key, value);
}

PyMethodDef gKeyedDictFunction[] = {
    extkit::Function<SetInLocScopeKeyedDictForm, "_SetInLocScopeKeyedDict", extkit::AsObject<>,
                     extkit::Arg<"loc_scope_dict">, extkit::Arg<"key">,
                     extkit::Arg<"value">>::Def(
        "_SetInLocScopeKeyedDict(loc_scope_dict, key, value) -> the previous "
        "value or None; a value of None removes the key"),
    extkit::kEndMethods};

// Takes part in garbage collection because its dicts can hold objects that refer back to it. The
// slots are filled by ReadyUsageDict.
PyTypeObject gKeyedUsageDictType =
    extkit::StaticType("pysource.scoperec._CKeyedUsageDictByLocScope",
                       sizeof(_CKeyedUsageDictByLocScope), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
