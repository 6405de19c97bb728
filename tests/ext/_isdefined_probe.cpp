// Test-only module for pysource.deducedefined: calls of the is-defined support's
// C-level table with the options and loop records made on the stack, as the engine
// and the completion lists make them.  Options are given as a 5-tuple in the record's
// order, a loop record as a 10-tuple; a step or a decision hands its record back.
#include "extkit/ref.h"
#include "extkit/module.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceengine.h"

namespace {

using deducedefined::CIsDefinedSupport;
using deducedefined::tIsDefinedLoopData;
using deduceengine::tIsDefinedFlags;
using extkit::Ref;

static_assert(sizeof(tIsDefinedFlags) == 5 * sizeof(int));
static_assert(sizeof(tIsDefinedLoopData) == 10 * sizeof(int));

// The support in the first of exactly `want` arguments, else null with the usage raised.
CIsDefinedSupport* Support(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t want,
                           const char* usage) {
  if (nargs != want || !deducedefined::gShared.support.IsInstance(args[0])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  return reinterpret_cast<CIsDefinedSupport*>(args[0]);
}

bool ReadFlags(PyObject* t, tIsDefinedFlags* f) {
  return PyArg_ParseTuple(t, "iiiii", &f->include_used, &f->local_only, &f->pyi_only,
                          &f->include_names, &f->include_type_params);
}

bool ReadLoop(PyObject* t, tIsDefinedLoopData* d) {
  return PyArg_ParseTuple(t, "iiiiiiiiii", &d->set_seen, &d->set_seen_in_pyi, &d->hint_set_seen,
                          &d->hint_set_seen_in_pyi, &d->nonlocal_seen, &d->import_seen,
                          &d->import_as_seen, &d->last_was_set_in_pyi, &d->pyi_file_only,
                          &d->arg_seen);
}

PyObject* LoopTuple(const tIsDefinedLoopData& d) {
  return Py_BuildValue("(iiiiiiiiii)", d.set_seen, d.set_seen_in_pyi, d.hint_set_seen,
                       d.hint_set_seen_in_pyi, d.nonlocal_seen, d.import_seen, d.import_as_seen,
                       d.last_was_set_in_pyi, d.pyi_file_only, d.arg_seen);
}

// filter_slot(name, support, flags, include_completion_kinds): slot 0, 1 or 2.
PyObject* FilterSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "filter_slot(name, support, flags, include_completion_kinds)";
  if (nargs != 4 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  CIsDefinedSupport* s = Support(args + 1, nargs - 1, 3, usage);
  tIsDefinedFlags f{};
  if (!s || !ReadFlags(args[2], &f)) return nullptr;
  const int completion = PyObject_IsTrue(args[3]);
  if (completion < 0) return nullptr;
  if (PyUnicode_EqualToUTF8(args[0], "_GetInfoFilterIndex")) {
    const Py_ssize_t i = s->vtab->_GetInfoFilterIndex(s, &f, completion);
    return i == -2 ? nullptr : PyLong_FromSsize_t(i);
  }
  if (PyUnicode_EqualToUTF8(args[0], "_GetInfoFilter")) {
    return s->vtab->_GetInfoFilter(s, &f, completion);
  }
  if (PyUnicode_EqualToUTF8(args[0], "_BuildInfoFilter")) {
    return s->vtab->_BuildInfoFilter(s, &f, completion);
  }
  PyErr_SetString(PyExc_ValueError, usage);
  return nullptr;
}

// is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx)
PyObject* IsDefined(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "is_defined(support, fully_scoped, compound_ibytes, info, flags, ctx)";
  CIsDefinedSupport* s = Support(args, nargs, 6, usage);
  tIsDefinedFlags f{};
  if (!s || !ReadFlags(args[4], &f)) return nullptr;
  return s->vtab->_IsDefinedInBytes(s, args[1], args[2], args[3], &f, args[5]);
}

// is_defined_each(support, triples, flags, ctx): how many of the (fully_scoped,
// compound_ibytes, info) triples are defined, one options record for all.
PyObject* IsDefinedEach(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "is_defined_each(support, triples, flags, ctx)";
  CIsDefinedSupport* s = Support(args, nargs, 4, usage);
  tIsDefinedFlags f{};
  if (!s || !ReadFlags(args[2], &f)) return nullptr;
  if (!PyList_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  Py_ssize_t defined = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[1]); ++i) {
    PyObject* t = PyList_GET_ITEM(args[1], i);
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3) {
      PyErr_SetString(PyExc_TypeError, usage);
      return nullptr;
    }
    Ref at(s->vtab->_IsDefinedInBytes(s, PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1),
                                      PyTuple_GET_ITEM(t, 2), &f, args[3]));
    if (!at) return nullptr;
    defined += at.get() != Py_None;
  }
  return PyLong_FromSsize_t(defined);
}

// process(support, matching_iter, primary_loc, loop): (step location, loop after it).
PyObject* Process(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "process(support, matching_iter, primary_loc, loop)";
  CIsDefinedSupport* s = Support(args, nargs, 4, usage);
  tIsDefinedLoopData d{};
  if (!s || !ReadLoop(args[3], &d)) return nullptr;
  Ref at(s->vtab->ProcessCurrentMatch(s, args[1], args[2], &d));
  if (!at) return nullptr;
  Ref loop(LoopTuple(d));
  if (!loop) return nullptr;
  return PyTuple_Pack(2, at.get(), loop.get());
}

// decide(support, name, compound_ibytes, info, pyi_loc, loop, ctx)
PyObject* Decide(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "decide(support, name, compound_ibytes, info, pyi_loc, loop, ctx)";
  CIsDefinedSupport* s = Support(args, nargs, 7, usage);
  tIsDefinedLoopData d{};
  if (!s || !ReadLoop(args[5], &d)) return nullptr;
  return s->vtab->_IsDefinedFromCompleteLoopData(s, args[1], args[2], args[3], args[4], &d,
                                                 args[6]);
}

// has_classvar_hint(support, compound_ibytes, default_scope, loop, ctx)
PyObject* HasClassVarHint(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "has_classvar_hint(support, compound_ibytes, default_scope, loop, ctx)";
  CIsDefinedSupport* s = Support(args, nargs, 5, usage);
  tIsDefinedLoopData d{};
  if (!s || !ReadLoop(args[3], &d)) return nullptr;
  const int r = s->vtab->HasClassVarHint(s, args[1], args[2], &d, args[4]);
  return r == -2 ? nullptr : PyBool_FromLong(r);
}

// set_filter_list(support, value): what the support's filter field holds, so that a
// test puts a broken list there.
PyObject* SetFilterList(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const char* usage = "set_filter_list(support, value)";
  CIsDefinedSupport* s = Support(args, nargs, 2, usage);
  if (!s) return nullptr;
  extkit::SetField(s->_fInfoFilterList, args[1]);
  Py_RETURN_NONE;
}

#define PROBE_FASTCALL(name, fn) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL, nullptr}

PyMethodDef gFunctions[] = {
    PROBE_FASTCALL("filter_slot", FilterSlot),
    PROBE_FASTCALL("is_defined", IsDefined),
    PROBE_FASTCALL("is_defined_each", IsDefinedEach),
    PROBE_FASTCALL("process", Process),
    PROBE_FASTCALL("decide", Decide),
    PROBE_FASTCALL("has_classvar_hint", HasClassVarHint),
    PROBE_FASTCALL("set_filter_list", SetFilterList),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (deducedefined::ImportShared() < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_isdefined_probe, "_isdefined_probe", Body)
