// Test-only module that reaches the codec's C-level entries without a Python form:
// the read cursor's operations and the serializer's string writers, through the
// published method tables as scoperec calls them.
#include <string_view>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/factcodec.h"

namespace {

using extkit::Ref;

factcodec::FineCursorClass gCursor;
factcodec::PerFileTokensClass gTokens;
factcodec::SerializerClass gSerializer;

factcodec::_CFineCursor* Cursor(PyObject* o) {
  if (!extkit::CheckExactArg(o, gCursor.type, "cursor", false)) return nullptr;
  return reinterpret_cast<factcodec::_CFineCursor*>(o);
}

factcodec::CScopeRecSerializer* Serializer(PyObject* o) {
  if (!extkit::CheckExactArg(o, gSerializer.type, "serializer", false)) return nullptr;
  return reinterpret_cast<factcodec::CScopeRecSerializer*>(o);
}

// cursor_read(cursor, data, toks, ops): Init, then one read per letter of `ops`
// ("v" ReadVarint, "b" ReadTokenBytes, "t" ReadTokenized); the list of results.
PyObject* CursorRead(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) return PyErr_Format(PyExc_TypeError, "four arguments");
  factcodec::_CFineCursor* c = Cursor(args[0]);
  if (!c) return nullptr;
  Ref init(c->vtab->Init(c, args[1], args[2]));
  if (!init) return nullptr;
  Py_ssize_t n;
  const char* ops = PyUnicode_AsUTF8AndSize(args[3], &n);
  if (!ops) return nullptr;
  Ref results(PyList_New(0));
  if (!results) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref r;
    if (ops[i] == 'v') {
      const int64_t v = c->vtab->ReadVarint(c);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      r.reset(PyLong_FromUnsignedLongLong(static_cast<uint64_t>(v)));
    } else if (ops[i] == 'b') {
      r.reset(c->vtab->ReadTokenBytes(c));
    } else {
      r.reset(c->vtab->ReadTokenized(c));
    }
    if (!r || PyList_Append(results.get(), r.get()) < 0) return nullptr;
  }
  return results.release();
}

// cursor_pos(cursor): the read position.
PyObject* CursorPos(PyObject*, PyObject* arg) {
  factcodec::_CFineCursor* c = Cursor(arg);
  return c ? PyLong_FromLongLong(c->_fPos) : nullptr;
}

// write(serializer, entry, *args): runs one string writer ("WriteStr",
// "GetTokenIndex", "_WriteStr", "_WriteStrDict" or "_ResetWriteState").
PyObject* Write(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) return PyErr_Format(PyExc_TypeError, "two or more arguments");
  factcodec::CScopeRecSerializer* s = Serializer(args[0]);
  if (!s) return nullptr;
  const char* entry = PyUnicode_AsUTF8(args[1]);
  if (!entry) return nullptr;
  const std::string_view e(entry);
  auto arg = [&](Py_ssize_t i) { return i + 2 < nargs ? args[i + 2] : Py_None; };
  if (e == "WriteStr") return s->vtab->WriteStr(s, arg(0));
  if (e == "GetTokenIndex") {
    const int64_t id = s->vtab->GetTokenIndex(s, arg(0));
    return id < 0 ? nullptr : PyLong_FromLongLong(id);
  }
  if (e == "_WriteStr") return s->vtab->_WriteStr(s, arg(0), arg(1));
  if (e == "_WriteStrDict") return s->vtab->_WriteStrDict(s, arg(0), arg(1));
  if (e == "_ResetWriteState") return s->vtab->_ResetWriteState(s);
  return PyErr_Format(PyExc_ValueError, "no entry %s", entry);
}

PyMethodDef gFunctions[] = {
    {"cursor_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CursorRead)),
     METH_FASTCALL, nullptr},
    {"cursor_pos", CursorPos, METH_O, nullptr},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Write)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (factcodec::ImportClasses(gCursor, gTokens, gSerializer) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_factcodec_probe, "_factcodec_probe", Body)
