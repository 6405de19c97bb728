// Test-only module that binds pysource.scoperec the way an analysis module does: the
// record classes with their method tables, the shared empty frozenset by address and
// the two exported functions; it also lets a test stand in for the serializer's
// record writer, whose body the codec does not have yet.
#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/factcodec.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"

namespace {

using extkit::Ref;
using scoperec::gShared;

factcodec::FineCursorClass gCursor;
factcodec::PerFileTokensClass gTokens;
factcodec::SerializerClass gSerializer;
decltype(factcodec::CScopeRecSerializer_vtab::WriteScopeRec) gRealWrite = nullptr;
PyObject* gWriteResult = nullptr;  // what the stand-in writer returns; null raises
Py_ssize_t gWriteCalls = 0;

PyObject* FakeWriteScopeRec(factcodec::CScopeRecSerializer*, scoperec::CScopeRec*,
                            factcodec::CPerFileTokens*) {
  ++gWriteCalls;
  if (!gWriteResult) {
    PyErr_SetString(PyExc_RuntimeError, "writer failed");
    return nullptr;
  }
  return Py_NewRef(gWriteResult);
}

factcodec::CScopeRecSerializer_vtab& SerializerTable() {
  return *const_cast<factcodec::CScopeRecSerializer_vtab*>(gSerializer.methods);
}

// fake_writer(result): the serializer's WriteScopeRec returns `result` from now on
// (an exception for an instance of BaseException); fake_writer() restores the real one.
// Returns the number of calls of the stand-in so far.
PyObject* FakeWriter(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    SerializerTable().WriteScopeRec = gRealWrite;
  } else {
    Py_CLEAR(gWriteResult);
    if (!PyExceptionInstance_Check(args[0])) gWriteResult = Py_NewRef(args[0]);
    SerializerTable().WriteScopeRec = FakeWriteScopeRec;
  }
  return PyLong_FromSsize_t(gWriteCalls);
}

PyObject* EmptyFrozenset(PyObject*, PyObject*) { return Py_NewRef(*gShared.kEmptyFrozenset); }

// scope_rec_key(for_scope, scan_name, scanned_scope) through the C export, unchecked
// but for the scope classes.
PyObject* ScopeRecKey(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  for (Py_ssize_t i : {0, 2}) {
    if (!extkit::CheckInstanceArg(args[i], symrec::gShared.scope.type, "scope", true)) {
      return nullptr;
    }
  }
  return gShared.ScopeRecKey(reinterpret_cast<symrec::CScope*>(args[0]), args[1],
                             reinterpret_cast<symrec::CScope*>(args[2]));
}

// merge_seq(primary, other, inst) through the C export; any sequence objects.
PyObject* MergeSeq(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  if (!extkit::CheckExactArg(args[0], gShared.rec.type, "primary", true)) return nullptr;
  return gShared.MergeScopeRecSeq(reinterpret_cast<scoperec::CScopeRec*>(args[0]), args[1],
                                  args[2]);
}

scoperec::CScopeRec* Record(PyObject* o) {
  if (extkit::CheckExactArg(o, gShared.rec.type, "rec", false)) {
    return reinterpret_cast<scoperec::CScopeRec*>(o);
  }
  return nullptr;
}

// info_bytes(rec, name[, default[, inst]]): the inline lookup compiled in here.
PyObject* InfoBytes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 4) return PyErr_Format(PyExc_TypeError, "two to four arguments");
  scoperec::CScopeRec* rec = Record(args[0]);
  if (!rec) return nullptr;
  scoperec::GetInfoBytesArgs opt;
  opt.n = static_cast<int>(nargs - 2);
  if (nargs > 2) opt.dflt = args[2];
  if (nargs > 3) opt.inst = PyObject_IsTrue(args[3]);
  if (opt.inst < 0) return nullptr;
  return scoperec::CScopeRec_GetInfoBytes(rec, args[1], &opt);
}

// is_equivalent(rec, other): the table entry's raw result (-2 with an exception).
PyObject* IsEquivalent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  scoperec::CScopeRec* rec = Record(args[0]);
  if (!rec) return nullptr;
  const int r = rec->vtab->IsEquivalent(rec, args[1]);
  PyObject* exc = PyErr_GetRaisedException();
  Ref code(PyLong_FromLong(r));
  Ref name(exc ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__name__")
               : Py_NewRef(Py_None));
  Py_XDECREF(exc);
  if (!code || !name) return nullptr;
  return PyTuple_Pack(2, code.get(), name.get());
}

// Sets the owner field of a _CCrossFileData, which its constructor only lets a
// CInfoCacheImpl fill, so that a test can own one with a small stand-in cache.
PyObject* SetCrossFileOwner(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  Ref module(PyImport_ImportModule("pysource.scoperec"));
  Ref cls(module ? PyObject_GetAttrString(module.get(), "_CCrossFileData") : nullptr);
  if (!cls) return nullptr;
  if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(cls.get()))) {
    return PyErr_Format(PyExc_TypeError, "a _CCrossFileData is required");
  }
  auto* cross = reinterpret_cast<scoperec::_CCrossFileData*>(args[0]);
  Py_SETREF(cross->_fInfoCache, Py_NewRef(args[1]));
  Py_RETURN_NONE;
}

PyMethodDef gFunctions[] = {
    {"set_cross_file_owner",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetCrossFileOwner)),
     METH_FASTCALL, nullptr},
    {"empty_frozenset", EmptyFrozenset, METH_NOARGS, nullptr},
    {"scope_rec_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ScopeRecKey)),
     METH_FASTCALL, nullptr},
    {"merge_seq", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MergeSeq)),
     METH_FASTCALL, nullptr},
    {"info_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(InfoBytes)),
     METH_FASTCALL, nullptr},
    {"is_equivalent", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IsEquivalent)),
     METH_FASTCALL, nullptr},
    {"fake_writer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FakeWriter)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (symrec::ImportShared() < 0 || scoperec::ImportShared() < 0 ||
      factcodec::ImportClasses(gCursor, gTokens, gSerializer) < 0) {
    return -1;
  }
  if (!gRealWrite) gRealWrite = gSerializer.methods->WriteScopeRec;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_scoperec_probe, "_scoperec_probe", Body)
