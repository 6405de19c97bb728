// Test-only module that binds pysource.scoperec's CScopeDependantCache the way the
// engine's later modules do (the class with its C-level method table) and calls each
// slot of the table: call(slot_name, cache, *args).
#include <cstring>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/scoperec.h"

namespace {

using extkit::Ref;
using scoperec::CScopeDependantCache;

// Empty until Body binds it at import; Call then uses it both for the instance check and as the
// source of the method table.
scoperec::ScopeDependantCacheClass gCache;

// Turns a slot's int status into a Python result: a negative value becomes nullptr, so the
// exception the slot set propagates; zero or more becomes None.
PyObject* NoneOr(int r) {
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

// PyLong_AsLongLong answers -1 both for the int -1 and on failure, so only PyErr_Occurred tells
// them apart: -1 gives true, while 2**63 gives false with OverflowError pending.
bool ToLongLong(PyObject* o, long long* out) {
  *out = PyLong_AsLongLong(o);
  return !(*out == -1 && PyErr_Occurred());
}

// The optional records as a Python caller gives them: None for "not given".
scoperec::TrimArgs TrimOpt(PyObject* count, bool* ok) {
  scoperec::TrimArgs opt;
  *ok = true;
  // `n` becomes 1 only when a value was given; for None the record goes to the slot with its
  // defaults untouched.
  if (count != Py_None) {
    opt.n = 1;
    *ok = ToLongLong(count, &opt.count);
  }
  return opt;
}

scoperec::InvalidateScopesArgs NormalizedOpt(PyObject* flag, bool* ok) {
  scoperec::InvalidateScopesArgs opt;
  *ok = true;
  if (flag != Py_None) {
    opt.n = 1;
    // PyObject_IsTrue gives 1, 0, or -1 when the object's truth test raises; -1 clears `ok`, and
    // the caller then returns without calling the slot.
    opt.names_normalized = PyObject_IsTrue(flag);
    *ok = opt.names_normalized >= 0;
  }
  return opt;
}

// (dep_keys, seen_gids) filled by one of the two collecting slots.
PyObject* Collected(int r, Ref& keys, Ref& seen) {
  if (r < 0) return nullptr;
  // PyTuple_Pack takes its own references, so the caller's Refs can still release theirs.
  return PyTuple_Pack(2, keys.get(), seen.get());
}

PyObject* Call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyUnicode_Check(args[0]) || !gCache.IsInstance(args[1])) {
    PyErr_SetString(PyExc_TypeError, "call(slot_name, cache, *args)");
    return nullptr;
  }
  const char* slot = PyUnicode_AsUTF8(args[0]);
  if (!slot) return nullptr;
  auto* c = reinterpret_cast<CScopeDependantCache*>(args[1]);
  // The table is that of the class bound in Body, not one read from the instance passed in.
  const scoperec::CScopeDependantCache_vtab* t = gCache.methods;
  PyObject* const* a = args + 2;
  const Py_ssize_t n = nargs - 2;
  // A slot matches on name and argument count together. With nargs 3, n is 1, so "Trim" matches;
  // with nargs 2, n is 0 and "Trim" falls through to the ValueError at the end.
  auto is = [&](const char* name, Py_ssize_t count) {
    return strcmp(slot, name) == 0 && n == count;
  };
  bool ok = true;
  long long number = 0;
  // The name is spelled as Python mangles a private method `__ScheduleIdleTrim` of this class.
  if (is("_CScopeDependantCache__ScheduleIdleTrim", 0)) {
    return NoneOr(t->_CScopeDependantCache__ScheduleIdleTrim(c));
  }
  if (is("_RegisterSerialForDepSet", 2)) {
    return ToLongLong(a[0], &number) ? NoneOr(t->_RegisterSerialForDepSet(c, number, a[1]))
                                     : nullptr;
  }
  if (is("_RetireKeySerial", 1)) return NoneOr(t->_RetireKeySerial(c, a[0]));
  if (is("_CompactKeysForLocIfStale", 0)) return NoneOr(t->_CompactKeysForLocIfStale(c));
  if (is("_InvalidateGid", 2)) {
    return ToLongLong(a[0], &number) ? NoneOr(t->_InvalidateGid(c, number, a[1])) : nullptr;
  }
  if (is("_AddLiveKeysForGidList", 1) || is("_AddLiveKeysForSerials", 1)) {
    Ref keys(PySet_New(nullptr)), seen(PySet_New(nullptr));
    if (!keys || !seen) return nullptr;
    // _AddLiveKeysForSerials takes no seen set, so for that slot the second set of the answer is
    // always empty.
    const int r = strcmp(slot, "_AddLiveKeysForGidList") == 0
                      ? t->_AddLiveKeysForGidList(c, a[0], keys.get(), seen.get())
                      : t->_AddLiveKeysForSerials(c, a[0], keys.get());
    return Collected(r, keys, seen);
  }
  if (is("GetDependentKeys", 2)) return t->GetDependentKeys(c, a[0], a[1]);
  if (is("InvalidateScopes", 4)) {
    const auto opt = NormalizedOpt(a[3], &ok);
    return ok ? NoneOr(t->InvalidateScopes(c, a[0], a[1], a[2], &opt)) : nullptr;
  }
  if (is("InvalidateScopesInChangedDict", 3)) {
    const auto opt = NormalizedOpt(a[2], &ok);
    return ok ? NoneOr(t->InvalidateScopesInChangedDict(c, a[0], a[1], &opt)) : nullptr;
  }
  if (is("Trim", 1)) {
    const auto opt = TrimOpt(a[0], &ok);
    return ok ? NoneOr(t->Trim(c, &opt)) : nullptr;
  }
  if (is("LookupInCache", 1)) return t->LookupInCache(c, a[0]);
  if (is("AddToCache", 3)) return NoneOr(t->AddToCache(c, a[0], a[1], a[2]));
  if (is("AddCopyToCache", 3)) return NoneOr(t->AddCopyToCache(c, a[0], a[1], a[2]));
  if (is("AddPartsToCache", 4)) {
    // (key, parts tuple, scopes_seen, copy_frozen)
    if (!PyTuple_Check(a[1])) {
      PyErr_SetString(PyExc_TypeError, "the parts are a tuple");
      return nullptr;
    }
    const int copy = PyObject_IsTrue(a[3]);
    if (copy < 0) return nullptr;
    // Passes the tuple's own item array without copying; the caller's arguments keep the tuple
    // alive during the call.
    return NoneOr(t->AddPartsToCache(c, a[0], reinterpret_cast<PyTupleObject*>(a[1])->ob_item,
                                     PyTuple_GET_SIZE(a[1]), a[2], copy));
  }
  if (is("LookupEntry", 1)) return t->LookupEntry(c, a[0]);
  if (is("RemoveFromCache", 1)) return NoneOr(t->RemoveFromCache(c, a[0]));
  if (is("_AssertValid", 0)) return NoneOr(t->_AssertValid(c));
  if (is("_AssertValidImpl", 0)) return NoneOr(t->_AssertValidImpl(c));
  PyErr_Format(PyExc_ValueError, "no slot %s taking %zd arguments", slot, n);
  return nullptr;
}

// Call takes three arguments, unlike a PyCFunction, hence the cast through a generic function
// pointer; METH_FASTCALL tells the interpreter the real signature.
PyMethodDef kFunctions[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Call)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  // Must succeed before `call` can be reached, since Call reads gCache unchecked; a failure here
  // fails the import.
  if (gCache.Bind(scoperec::kModuleName, "CScopeDependantCache") < 0) return -1;
  return PyModule_AddFunctions(m, kFunctions);
}

}  // namespace

EXTKIT_MODULE(_depcache_probe, "_depcache_probe", Body)
