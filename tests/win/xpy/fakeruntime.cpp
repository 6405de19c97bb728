// Test stand-ins for a Python runtime library among a process's modules.  Built under
// the file names the tracer's scan looks for; ZK_FAKE_INIT names the one
// module-creation entry exported (none when undefined).  With ZK_FAKE_BINDING every
// name of the tracer's binding is exported as well: the functions are stubs answering
// zero, the data items point at dummy objects, and the version look-ups answer a
// version_info of (3, 14, 0) with an api_version.  ZK_FAKE_NO_MBCS leaves the MBCS
// codec out, as a Cygwin runtime does.
#include <windows.h>

#include "debug/tserver/xpy_c_api.h"

#define ZK_EXPORT extern "C" __declspec(dllexport)

namespace {

// What every dummy object is: a header, and the number a boxed integer stands for.
struct FakeObject {
  XPy_ssize_t refcnt;
  void* type;
  XPy_ssize_t value;
};

}  // namespace

#ifdef ZK_FAKE_INIT
ZK_EXPORT void* ZK_FAKE_INIT() { return nullptr; }
#endif

#ifdef ZK_FAKE_BINDING

// The answering entries are written out below; their stubs get other names.
#define PySys_GetObject unused_PySys_GetObject
#define PyObject_GetItem unused_PyObject_GetItem
#define PyLong_AsSsize_t unused_PyLong_AsSsize_t
#define PyLong_FromSsize_t unused_PyLong_FromSsize_t
#define ZK_STUB(result, name, params) \
  ZK_EXPORT void* name() { return nullptr; }
XPY_API_FUNCTIONS(ZK_STUB, ZK_STUB)
#undef ZK_STUB
#undef PySys_GetObject
#undef PyObject_GetItem
#undef PyLong_AsSsize_t
#undef PyLong_FromSsize_t

namespace {
FakeObject gDummy = {1, nullptr, 0};
}  // namespace

extern "C" {
#define ZK_DATA __declspec(dllexport)
#define ZK_EXCEPTION(name) ZK_DATA void* name = &gDummy;
XPY_API_EXCEPTIONS(ZK_EXCEPTION)
#undef ZK_EXCEPTION
#define ZK_TYPE(name) ZK_DATA FakeObject name = {1, nullptr, 0};
XPY_API_TYPES(ZK_TYPE)
#undef ZK_TYPE
ZK_DATA FakeObject _Py_NoneStruct = {1, nullptr, 0};
ZK_DATA FakeObject _Py_TrueStruct = {1, nullptr, 1};
ZK_DATA FakeObject _Py_FalseStruct = {1, nullptr, 0};
ZK_DATA const char* Py_FileSystemDefaultEncoding = "utf-8";
}
// The Unicode entries under their plain names.
ZK_EXPORT void* PyUnicode_AsUTF8() { return nullptr; }
#ifndef ZK_FAKE_NO_MBCS
ZK_EXPORT void* PyUnicode_AsMBCSString() { return nullptr; }
ZK_EXPORT void* PyUnicode_DecodeMBCS() { return nullptr; }
#endif

namespace {
FakeObject gVersionInfo = {1, nullptr, -1};
FakeObject gApiVersion = {1, nullptr, 1013};
FakeObject gNumbers[3] = {{1, nullptr, 0}, {1, nullptr, 1}, {1, nullptr, 2}};
FakeObject gVersionItems[3] = {{1, nullptr, 3}, {1, nullptr, 14}, {1, nullptr, 0}};
}  // namespace

ZK_EXPORT XPyObject* PySys_GetObject(const char* name) {
  if (lstrcmpA(name, "version_info") == 0) return reinterpret_cast<XPyObject*>(&gVersionInfo);
  if (lstrcmpA(name, "api_version") == 0) return reinterpret_cast<XPyObject*>(&gApiVersion);
  return nullptr;
}
ZK_EXPORT XPyObject* PyLong_FromSsize_t(XPy_ssize_t value) {
  return value >= 0 && value < 3 ? reinterpret_cast<XPyObject*>(&gNumbers[value]) : nullptr;
}
ZK_EXPORT XPyObject* PyObject_GetItem(XPyObject* seq, XPyObject* key) {
  auto* index = reinterpret_cast<FakeObject*>(key);
  if (seq != reinterpret_cast<XPyObject*>(&gVersionInfo) || index->value < 0 ||
      index->value >= 3)
    return nullptr;
  return reinterpret_cast<XPyObject*>(&gVersionItems[index->value]);
}
ZK_EXPORT XPy_ssize_t PyLong_AsSsize_t(XPyObject* obj) {
  return reinterpret_cast<FakeObject*>(obj)->value;
}

#endif
