// pysource.scanplanner: the coordinator's refinement policy.  It lets a derived scan be
// re-marked for a rescan, or a scope be refreshed for its arguments, only a few times
// per location until the coordinator clears that location's counts.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using Policy = _CDerivedRefinementPolicy;

// Used both on a PyObject* and on the base pointer the vtable functions receive, so the base part
// must sit at the very start of the policy for the cast to give the same object.
Policy* AsPolicy(void* o) { return reinterpret_cast<Policy*>(o); }

// One of the two count dicts (borrowed); a policy the collector cleared holds None
// there and refuses to count.
PyObject* CountDict(PyObject* field) {
  // Policy_new hands out no policy with a null field, so the check may read the type of whatever
  // is there.
  if (PyDict_CheckExact(field)) return field;
  PyErr_SetString(PyExc_RuntimeError, "the refinement policy was cleared");
  return nullptr;
}

// The inner dict of `loc` in `by_loc`, made and stored when absent (borrowed).
PyObject* CountsFor(PyObject* by_loc, PyObject* loc) {
  PyObject* counts = PyDict_GetItemWithError(by_loc, loc);
  // A null result means either absent or failed, and only the pending exception tells them apart.
  // Without this test a failed lookup would go on to store a new dict with an error still set.
  if (counts || PyErr_Occurred()) return counts;
  Ref made(PyDict_New());
  if (!made || PyDict_SetItem(by_loc, loc, made.get()) < 0) return nullptr;
  return made.get();  // the dict holds it
}

// Adds 1 to the entry `name` of the debug statistics, an absent entry counting as 0.
int Tally(PyObject* stats, const char* name) {
  // Reads through "get" and writes through item assignment, so the statistics object need not be
  // an exact dict. With no entry the first call stores 1, the next 2.
  Ref key(PyUnicode_FromString(name));
  if (!key) return -1;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  Ref n(PyObject_CallMethod(stats, "get", "OO", key.get(), zero.get()));
  if (!n) return -1;
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  Ref next(PyNumber_Add(n.get(), one.get()));
  if (!next) return -1;
  return PyObject_SetItem(stats, key.get(), next.get());
}

// The container under `name` of the debug statistics, stored by setdefault with a new
// empty one made by `make` when absent.
PyObject* DefaultEntry(PyObject* stats, const char* name, PyObject* (*make)()) {
  // The new container is built even when the entry exists; setdefault then returns the stored one
  // and this one is dropped. The caller owns the returned reference.
  Ref fresh(make());
  if (!fresh) return nullptr;
  return PyObject_CallMethod(stats, "setdefault", "sO", name, fresh.get());
}
PyObject* NewSet() { return PySet_New(nullptr); }
PyObject* NewDict() { return PyDict_New(); }

// Raises the count of `pair` in `counts` when it is below `cap`: 1 allowed, 0 denied,
// -2 with an exception set.
int CountUnderCap(PyObject* counts, PyObject* pair, Py_ssize_t cap) {
  // With cap 3, successive calls find 0, 1 and 2, store 1, 2 and 3 and return 1; the fourth finds
  // 3 and returns 0 without writing, so a denial never moves the count. A cap of 0 denies the
  // first call.
  PyObject* found = PyDict_GetItemWithError(counts, pair);  // borrowed
  if (!found && PyErr_Occurred()) return -2;
  Py_ssize_t n = 0;
  if (found) {
    n = PyLong_AsSsize_t(found);
    // -1 is also a legal value, so only a pending exception marks a failed conversion, for
    // instance of a non-integer put into the dict from Python.
    if (n == -1 && PyErr_Occurred()) return -2;
  }
  if (n >= cap) return 0;
  Ref next(PyLong_FromSsize_t(n + 1));
  if (!next || PyDict_SetItem(counts, pair, next.get()) < 0) return -2;
  return 1;
}

// Counts are filed under the location of the scanned scope and keyed by (scanned_scope,
// scan_name), while for_scope only picks the cap. Keys that differ just in for_scope therefore
// share one count: were the instance cap 2 and the other 5, a pair at 2 would be denied to an
// instance scope yet still allowed to another.
int AllowMark(scoperec::CDerivedRefinementPolicy* base, PyObject* key) {
  Policy* self = AsPolicy(base);
  Ref scanned(PyObject_GetAttr(key, S.scanned_scope));
  if (!scanned) return -2;
  Ref loc(LocOf(scanned.get()));
  if (!loc) return -2;
  PyObject* by_loc = CountDict(self->_fCountsForLoc);
  if (!by_loc) return -2;
  // This stores an empty inner dict for a new location even if a later step fails or the answer is
  // a denial.
  PyObject* counts = CountsFor(by_loc, loc.get());
  if (!counts) return -2;
  Ref for_scope(PyObject_GetAttr(key, S.for_scope));
  if (!for_scope) return -2;
  Ref for_name(NameOf(for_scope.get()));
  if (!for_name) return -2;
  const int instance = gBindings.IsInstanceScope(for_name.get());
  if (instance < 0) return -2;
  const Py_ssize_t cap =
      instance ? gState.kMaxInstanceDerivedRefinementRescans : gState.kMaxDerivedRefinementRescans;
  Ref scan_name(PyObject_GetAttr(key, S.scan_name));
  if (!scan_name) return -2;
  Ref pair(PyTuple_Pack(2, scanned.get(), scan_name.get()));
  if (!pair) return -2;
  // The count is raised before any statistics are written, so a failure further down returns -2
  // with the attempt already spent.
  const int allowed = CountUnderCap(counts, pair.get(), cap);
  if (allowed < 0) return -2;
  PyObject* stats = gState.kDbgRefineStats;
  // None switches the statistics off; the answer is the same either way.
  if (stats == Py_None) return allowed;
  Ref hold = Ref::borrow(stats);  // a hook may replace the setting while this runs
  if (allowed) return Tally(stats, instance ? "allow-instance" : "allow-other") < 0 ? -2 : 1;
  if (Tally(stats, instance ? "deny-instance" : "deny-other") < 0) return -2;
  Ref pairs(DefaultEntry(stats, instance ? "deny-pairs-instance" : "deny-pairs-other", NewSet));
  if (!pairs) return -2;
  // The set keeps a denied pair once however often it is denied, while the tally above grows each
  // time.
  Ref added(PyObject_CallMethodOneArg(pairs.get(), S.add, pair.get()));
  if (!added) return -2;
  if (instance) {
    Ref scopes(DefaultEntry(stats, "deny-inst-scopes", NewDict));
    if (!scopes) return -2;
    Ref zero(PyLong_FromLong(0));
    if (!zero) return -2;
    // Counts denials per for_scope name, an absent name starting from 0.
    Ref n(PyObject_CallMethod(scopes.get(), "get", "OO", for_name.get(), zero.get()));
    if (!n) return -2;
    Ref one(PyLong_FromLong(1));
    if (!one) return -2;
    Ref next(PyNumber_Add(n.get(), one.get()));
    if (!next || PyObject_SetItem(scopes.get(), for_name.get(), next.get()) < 0) return -2;
  }
  return 0;
}

// Unlike AllowMark, location and pair both come from for_scope and there is a single cap. The
// counts live in their own dict, so refreshes do not use up re-marks.
int AllowArgRefresh(scoperec::CDerivedRefinementPolicy* base, PyObject* key) {
  Policy* self = AsPolicy(base);
  Ref for_scope(PyObject_GetAttr(key, S.for_scope));
  if (!for_scope) return -2;
  Ref loc(LocOf(for_scope.get()));
  if (!loc) return -2;
  PyObject* by_loc = CountDict(self->_fArgRefreshCountsForLoc);
  if (!by_loc) return -2;
  PyObject* counts = CountsFor(by_loc, loc.get());
  if (!counts) return -2;
  Ref scan_name(PyObject_GetAttr(key, S.scan_name));
  if (!scan_name) return -2;
  Ref pair(PyTuple_Pack(2, for_scope.get(), scan_name.get()));
  if (!pair) return -2;
  const int allowed = CountUnderCap(counts, pair.get(), gState.kMaxArgRefreshRescans);
  if (allowed < 0) return -2;
  PyObject* stats = gState.kDbgRefineStats;
  if (stats == Py_None) return allowed;
  Ref hold = Ref::borrow(stats);
  if (allowed) return Tally(stats, "allow-argrefresh") < 0 ? -2 : 1;
  if (Tally(stats, "deny-argrefresh") < 0) return -2;
  Ref pairs(DefaultEntry(stats, "deny-argrefresh-pairs", NewSet));
  if (!pairs) return -2;
  Ref added(PyObject_CallMethodOneArg(pairs.get(), S.add, pair.get()));
  return added ? 0 : -2;
}

// Removes `loc` from `by_loc`; an absent location is no error.
int Discard(PyObject* field, PyObject* loc) {
  PyObject* by_loc = CountDict(field);
  if (!by_loc) return -1;
  // Deleting an absent key raises KeyError, which is cleared below; another error, such as a
  // TypeError for an unhashable location, stays set for the caller.
  const int r = PyDict_DelItem(by_loc, loc);
  if (r == 0) return 0;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
  PyErr_Clear();
  return 0;
}

// The same location may hold re-mark counts as a scanned scope and refresh counts as a for_scope,
// so both dicts are visited. If the first step fails, the second dict is left as it was.
int ClearForLoc(Policy* self, PyObject* loc) {
  if (Discard(self->_fCountsForLoc, loc) < 0) return -1;
  return Discard(self->_fArgRefreshCountsForLoc, loc);
}

// Empties the dicts in place rather than replacing them, so references obtained through the
// read-only members keep showing the live counts.
int Clear(Policy* self) {
  for (PyObject* field : {self->_fCountsForLoc, self->_fArgRefreshCountsForLoc}) {
    PyObject* by_loc = CountDict(field);
    if (!by_loc) return -1;
    PyDict_Clear(by_loc);
  }
  return 0;
}

// The Python forms reach the two questions through the base's layout.
int AllowMarkForm(Policy* self, PyObject* key) { return AllowMark(&self->base, key); }
int AllowArgRefreshForm(Policy* self, PyObject* key) { return AllowArgRefresh(&self->base, key); }

const _CDerivedRefinementPolicy_vtab kPolicyVtab = {{AllowMark, AllowArgRefresh}, ClearForLoc,
                                                   Clear};

using PolicyFields = extkit::GcFields<&Policy::_fCountsForLoc, &Policy::_fArgRefreshCountsForLoc>;

// The dicts are made here and not in __init__, so calling __init__ again on a policy keeps its
// counts.
PyObject* Policy_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Policy* self = AsPolicy(o);
  self->base.vtab = &kPolicyVtab.base;
  self->_fCountsForLoc = PyDict_New();
  self->_fArgRefreshCountsForLoc = PyDict_New();
  if (!self->_fCountsForLoc || !self->_fArgRefreshCountsForLoc) {
    // Dropping the only reference runs the deallocator, which releases whichever dict was made.
    Py_DECREF(o);
    return nullptr;
  }
  (void)args;
  (void)kwds;
  return o;
}

int PolicyInit(Policy*) { return 0; }

using PolicyInitForm = extkit::Method<PolicyInit, "__init__", extkit::AsNone>;

PyMethodDef gPolicyMethods[] = {
    extkit::Method<AllowMarkForm, "AllowMark", extkit::AsBool, extkit::Arg<"key">>::Def(
        "AllowMark(key) -> whether the derived scan of key may be re-marked once more"),
    extkit::Method<AllowArgRefreshForm, "AllowArgRefresh", extkit::AsBool,
                   extkit::Arg<"key">>::Def(
        "AllowArgRefresh(key) -> whether the scope of key may be refreshed once more"),
    extkit::Method<ClearForLoc, "ClearForLoc", extkit::AsNone, extkit::Arg<"loc">>::Def(
        "ClearForLoc(loc): forgets the counts of the location"),
    extkit::Method<Clear, "Clear", extkit::AsNone>::Def("Forgets every count."),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Read-only covers the attribute, not the dict behind it: Python code can still change its
// entries.
PyMemberDef gPolicyMembers[] = {
    EXTKIT_READONLY_MEMBER(Policy, _fCountsForLoc),
    EXTKIT_READONLY_MEMBER(Policy, _fArgRefreshCountsForLoc),
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// Fills the slots of the static type below, which has to happen before PyType_Ready, since that
// step inherits from tp_base and builds the method and member descriptors.
void PreparePolicyClass(PyTypeObject* base) {
  PyTypeObject& t = gDerivedRefinementPolicyType;
  t.tp_base = base;
  t.tp_new = Policy_new;
  t.tp_init = PolicyInitForm::Init<"_CDerivedRefinementPolicy">;
  t.tp_dealloc = PolicyFields::Dealloc;
  t.tp_traverse = PolicyFields::Traverse;
  t.tp_clear = PolicyFields::ClearToNone;
  // Must pair with the Py_TPFLAGS_HAVE_GC flag of the type: its instances carry a collector header
  // that a plain object free would not account for.
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = gPolicyMethods;
  t.tp_members = gPolicyMembers;
  t.tp_doc =
      "_CDerivedRefinementPolicy(): allows a derived scan a bounded number of re-marks, and "
      "a scope a bounded number of argument refreshes, per location until cleared.";
}

const void* PolicyMethods() { return &kPolicyVtab; }

PyTypeObject gDerivedRefinementPolicyType = extkit::StaticType(
    "pysource.scanplanner._CDerivedRefinementPolicy", sizeof(_CDerivedRefinementPolicy),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scanplanner
