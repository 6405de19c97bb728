// The debug log's records and its writers that need no interpreter.
#include "debug/tserver/dprintf.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/tserver/dbgcommon.h"

XPyObject* gDPrintfFile = nullptr;
int gDPrintfMask = kDefaultDPrintfMask;

namespace {

bool HasTarget(const tSingleDPData& t) {
  const auto& api = global_XPy_C_API_Data;
  bool has_file = t.file_obj != nullptr && t.file_obj != api.Py_None;
  return has_file || t.fileno >= 0;
}

void set_dp_data_ptrs(tDPData* dp) {
  tSingleDPData* target = HasTarget(dp->target) ? &dp->target : nullptr;
  auto domain = [&](int bit) { return (dp->mask & bit) ? target : nullptr; };
  dp->core = domain(kLogCore);
  dp->filenames = domain(kLogFilenames);
  dp->internal_failures = domain(kLogInternalFailures);
  dp->threading = domain(kLogThreading);
  dp->initial_monitoring_callbacks = domain(kLogInitialMonitoringCallbacks);
  dp->second_monitoring_callbacks = domain(kLogSecondMonitoringCallbacks);
}

void write_str_to_native_file(const tSingleDPData* single, const char* text) {
  size_t len = std::strlen(text);
  if (len > UINT_MAX) len = UINT_MAX;
  ssize_t ignored = write(single->fileno, text, len);
  (void)ignored;
}

}  // namespace

void init_dp_data(tDPData* dp, int force) {
  if (dp->initialized && !force) return;
  dp->target.file_obj = nullptr;
  dp->target.fileno = -1;
  dp->target.win32_handle = nullptr;
  dp->target.in_dprint_count = 0;
  dp->mask = kDefaultDPrintfMask;
  set_dp_data_ptrs(dp);
  dp->initialized = 1;
  dp->target.initialized = 1;
}

void set_dp_data_mask(tDPData* dp, int mask) {
  dp->mask = mask;
  set_dp_data_ptrs(dp);
}

int get_dp_data_mask(const tDPData* dp) { return dp->mask; }

void set_dp_data_file_obj(tDPData* dp, XPyObject* file_obj, int fileno, void* win32_handle) {
  XPyObject* old = dp->target.file_obj;
  dp->target.file_obj = nullptr;
  if (old != nullptr) XPy_DoDecRef(old);
  if (file_obj != nullptr) XPy_DoIncRef(file_obj);
  dp->target.file_obj = file_obj;
  dp->target.fileno = fileno;
  dp->target.win32_handle = win32_handle;
  set_dp_data_ptrs(dp);
}

void do_dp_no_py_v(tSingleDPData* single, const char* format, va_list args) {
  if (single == nullptr || single->fileno < 0) return;
  char* text = nullptr;
  if (vasprintf(&text, format, args) < 0 || text == nullptr) {
    write_str_to_native_file(single, "sprintf_to_malloced_str() failed\n");
    return;
  }
  write_str_to_native_file(single, text);
  std::free(text);
}

void do_dp_no_py(tSingleDPData* single, const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_dp_no_py_v(single, format, args);
  va_end(args);
}

namespace {

// The process-wide log's re-entrancy guard.
int gInDPrintf = 0;

XPyObject* FormatMessage(const char* format, va_list args) {
  const auto& api = global_XPy_C_API_Data;
  if (api.major_version == 2) return api.PyString_FromFormatV(format, args);
  if (api.PyUnicode_FromFormatV == nullptr)
    return api.PyUnicode_FromString("DPRINTF error: PyUnicode_FromFormatV is NULL\n");
  return api.PyUnicode_FromFormatV(format, args);
}

XPyObject* MakeText(const char* text) {
  const auto& api = global_XPy_C_API_Data;
  return api.major_version == 2 ? api.PyString_FromString(text) : api.PyUnicode_FromString(text);
}

void do_dprintfv_to_file(int* guard, XPyObject* file, const char* format, va_list args) {
  const auto& api = global_XPy_C_API_Data;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || *guard) return;
  *guard = 1;
  increment_thread_state_tracing(ts);
  XPyObject *type, *value, *tb;
  api.PyErr_Fetch(&type, &value, &tb);
  XPyObject* text = FormatMessage(format, args);
  if (text == nullptr) {
    api.PyErr_Clear();
    text = MakeText("DPRINTF error: exception while formatting string\n");
    if (text == nullptr) {
      api.PyErr_Clear();
      text = MakeText("DPRINTF error: unable to create output string\n");
      if (text == nullptr) api.PyErr_Clear();
    }
  }
  if (text != nullptr) {
    if (api.PyFile_WriteObject(text, file, 1) == -1) api.PyErr_Clear();
    XPyObject* flushed = api.PyObject_CallMethod(file, "flush", nullptr);
    if (flushed == nullptr) api.PyErr_Clear();
    XPy_DoXDecRef(flushed);
    XPy_DoDecRef(text);
  }
  api.PyErr_Restore(type, value, tb);
  decrement_thread_state_tracing(ts);
  *guard = 0;
}

void write_process_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_dprintfv_to_file(&gInDPrintf, gDPrintfFile, format, args);
  va_end(args);
}

}  // namespace

void do_dprintf(int kind, const char* format, ...) {
  if (gDPrintfFile == nullptr || !(kind & gDPrintfMask)) return;
  va_list args;
  va_start(args, format);
  do_dprintfv_to_file(&gInDPrintf, gDPrintfFile, format, args);
  va_end(args);
}

void do_dlogexception() {
  const auto& api = global_XPy_C_API_Data;
  if (gDPrintfFile == nullptr || !api.PyErr_Occurred()) return;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || get_thread_state_tracing(ts) > 1 || gInDPrintf) return;
  if (kLogCore & gDPrintfMask) write_process_log("EXCEPTION IN DEBUG TRACER:\n");
  gInDPrintf = 1;
  increment_thread_state_tracing(ts);
  XPyObject *type, *value, *tb;
  api.PyErr_Fetch(&type, &value, &tb);
  api.PyErr_NormalizeException(&type, &value, &tb);
  XPyObject* old_stderr = api.PySys_GetObject("stderr");
  if (old_stderr != nullptr && old_stderr != api.Py_None) {
    XRef keep = XRef::borrow(old_stderr);
    api.PySys_SetObject("stderr", gDPrintfFile);
    api.PyErr_Display(type, value, tb);
    api.PySys_SetObject("stderr", keep.get());
  }
  api.PyErr_Restore(type, value, tb);
  decrement_thread_state_tracing(ts);
  gInDPrintf = 0;
}

const char* dprint_check_str(const char* s) {
  if (s == nullptr) return "(NULL)";
  if (gDPrintfFile != nullptr) {
    for (const char* c = s; *c; ++c)
      if (static_cast<unsigned char>(*c) & 0x80) return "(non-ascii string)";
  }
  return s;
}

const char* dprint_check_pystr(XPyObject* obj) {
  const auto& api = global_XPy_C_API_Data;
  if (obj == nullptr) return "(NULL PyObject*)";
  const char* text;
  if (api.major_version == 2 && XPy_IsInstanceOf(obj, api.PyString_Type_ptr)) {
    text = api.PyString_AsString(obj);
  } else if (XPy_IsInstanceOf(obj, api.PyUnicode_Type_ptr)) {
    text = api._PyUnicode_AsString(obj);
  } else {
    return "(non-PyString PyObject*)";
  }
  if (text == nullptr) api.PyErr_Clear();
  return dprint_check_str(text);
}
