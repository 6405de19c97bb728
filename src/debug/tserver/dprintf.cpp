// The debug log: its records, the process-wide log, the message and exception writers
// and the native writers that need no interpreter.
#include "debug/tserver/dprintf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/tserver/dbgcommon.h"

XPyObject* gDPrintfFile = nullptr;
int gDPrintfMask = kDefaultDPrintfMask;
#ifdef _WIN32
void* gDPrintfNativeFileno = nullptr;
#else
int gDPrintfNativeFileno = -1;
#endif
tDPData gUnsafeGlobalDPData = {0, kDefaultDPrintfMask, {}, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

XPy_C_API_Data& api = global_XPy_C_API_Data;

bool IsFile(XPyObject* file) { return file != nullptr && file != api.Py_None; }

tSingleDPData* ProcessTarget() { return &gUnsafeGlobalDPData.shared_single_dp_data; }

void write_str_to_native_file(const tSingleDPData* single, const char* text) {
  size_t len = std::strlen(text);
  if (len > UINT_MAX) len = UINT_MAX;
#ifdef _WIN32
  DWORD written;
  WriteFile(single->win32_handle, text, static_cast<DWORD>(len), &written, nullptr);
#else
  ssize_t ignored = write(single->fileno, text, len);
  (void)ignored;
#endif
}

// The platform's formatting into a heap string; null when it fails.
char* sprintf_to_malloced_str(const char* format, va_list args) {
#ifdef _WIN32
  // A bounded first try, then once more at the message's length, never past 64000.
  constexpr int kFirst = 4096, kMost = 64000;
  char* text = static_cast<char*>(std::malloc(kFirst + 1));
  if (text == nullptr) return nullptr;
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(text, kFirst, format, args);
  if (n >= kFirst) {
    int size = n + 1 < kMost ? n + 1 : kMost;
    char* bigger = static_cast<char*>(std::realloc(text, size));
    if (bigger != nullptr) {
      text = bigger;
      std::vsnprintf(text, size, format, again);
    }
  }
  va_end(again);
  if (n < 0) {
    std::free(text);
    return nullptr;
  }
  return text;
#else
  char* text = nullptr;
  if (vasprintf(&text, format, args) < 0) return nullptr;
  return text;
#endif
}

char* NewTextBuffer() {
  char* buffer = static_cast<char*>(std::malloc(kDPTextSize));
  if (buffer != nullptr) buffer[0] = '\0';
  return buffer;
}

XPyObject* FormatMessage(const char* format, va_list args) {
  if (api.major_version == 2) return api.PyString_FromFormatV(format, args);
  if (api.PyUnicode_FromFormatV == nullptr)
    return api.PyUnicode_FromString("DPRINTF error: PyUnicode_FromFormatV is NULL\n");
  return api.PyUnicode_FromFormatV(format, args);
}

XPyObject* MakeText(const char* text) {
  return api.major_version == 2 ? api.PyString_FromString(text) : api.PyUnicode_FromString(text);
}

void do_dlogexception_to_file(int* guard, XPyObject* file);

// Writes one formatted message to `file` under `guard`, with tracing suppressed and the
// caller's pending exception saved and restored.
void do_dprintfv_to_file(int* guard, XPyObject* file, const char* format, va_list args) {
  if (!IsFile(file)) return;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || *guard) return;
  *guard = 1;
  increment_thread_state_tracing(ts);
  {
    SavedException saved;
    XPyObject* text = FormatMessage(format, args);
    if (text == nullptr) {
      // The guard is still ours: the exception log of the process-wide log takes its own.
      *guard = 0;
      do_dlogexception_to_file(&ProcessTarget()->in_dprint_count, gDPrintfFile);
      *guard = 1;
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
  }
  decrement_thread_state_tracing(ts);
  *guard = 0;
}

void do_dlogexception_to_file(int* guard, XPyObject* file) {
  if (!IsFile(file) || api.PyErr_Occurred() == nullptr) return;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || get_thread_state_tracing(ts) > 1 || *guard) return;
  if (gDPrintfFile != nullptr) do_dprintf(kLogCore, "EXCEPTION IN DEBUG TRACER:\n");
  *guard = 1;
  increment_thread_state_tracing(ts);
  XPyObject *type, *value, *tb;
  api.PyErr_Fetch(&type, &value, &tb);
  api.PyErr_NormalizeException(&type, &value, &tb);
  XPyObject* old_stderr = api.PySys_GetObject("stderr");
  if (old_stderr != nullptr && old_stderr != api.Py_None) {
    XRef keep = XRef::borrow(old_stderr);
    if (api.PySys_SetObject("stderr", file) == 0) {
      api.PyErr_Display(type, value, tb);
      api.PySys_SetObject("stderr", keep.get());
    }
    // Nothing of the display may outlive it: the caller's exception goes back alone.
    if (api.PyErr_Occurred()) api.PyErr_Clear();
  }
  api.PyErr_Restore(type, value, tb);
  decrement_thread_state_tracing(ts);
  *guard = 0;
}

// The repr of `obj` into `buffer` (kDPTextSize bytes); `guard` is only tested.
void fill_str_with_repr(char* buffer, const int* guard, XPyObject* obj) {
  constexpr size_t kMost = kDPTextSize - 1;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr) {
    std::snprintf(buffer, kDPTextSize, "%s", "fill_str_with_repr() failed: tstate is NULL");
    return;
  }
  if (*guard) {
    std::snprintf(buffer, kDPTextSize, "%s", "fill_str_with_repr() failed: in_dprint_count is not 0");
    return;
  }
  increment_thread_state_tracing(ts);
  {
    SavedException saved;
    XRef repr(api.PyObject_Repr(obj));
    if (repr) {
      const char* text = dprint_check_pystr(repr.get());
      size_t n = std::strlen(text);
      if (n > kMost) n = kMost;
      std::memcpy(buffer, text, n);
      buffer[n] = '\0';
    } else {
      std::snprintf(buffer, kDPTextSize, "%s", "exception getting repr in fill_str_with_repr()");
      api.PyErr_Clear();
    }
  }
  decrement_thread_state_tracing(ts);
}

}  // namespace

int valid_single_dp_py_file(const tSingleDPData* single) {
  return single != nullptr && single->initialized && IsFile(single->file_obj);
}

int valid_single_dp_native_file(const tSingleDPData* single) {
#ifdef _WIN32
  return single != nullptr && single->initialized && single->win32_handle != nullptr;
#else
  return single != nullptr && single->initialized && single->fileno != -1;
#endif
}

int valid_dp_py_file(const tDPData* dp) {
  return dp->initialized && valid_single_dp_py_file(&dp->shared_single_dp_data);
}

int valid_dp_native_file(const tDPData* dp) {
  return dp->initialized && valid_single_dp_native_file(&dp->shared_single_dp_data);
}

void set_dp_data_ptrs(tDPData* dp) {
  const tSingleDPData* shared = &dp->shared_single_dp_data;
  bool valid = shared->initialized &&
               (IsFile(shared->file_obj) || valid_single_dp_native_file(shared));
  tSingleDPData* target = valid ? &dp->shared_single_dp_data : nullptr;
  auto domain = [&](int bit) { return (dp->mask & bit) ? target : nullptr; };
  dp->core = domain(kLogCore);
  dp->filenames = domain(kLogFilenames);
  dp->internal_failures = domain(kLogInternalFailures);
  dp->threading = domain(kLogThreading);
  dp->initial_monitoring_callbacks = domain(kLogInitialMonitoringCallbacks);
  dp->second_monitoring_callbacks = domain(kLogSecondMonitoringCallbacks);
}

tDPData* create_dp_data() {
  auto* dp = static_cast<tDPData*>(std::calloc(1, sizeof(tDPData)));
  if (dp != nullptr) init_dp_data(dp, 1);
  return dp;
}

void init_dp_data(tDPData* dp, int force) {
  if (dp->initialized) {
    if (!force) return;
    // Forced again over a record in use: what it holds is let go first.
    clear_dp_data(dp);
  }
  tSingleDPData& target = dp->shared_single_dp_data;
  target.file_obj = nullptr;
  target.fileno = -1;
  target.win32_handle = nullptr;
  target.in_dprint_count = 0;
  dp->mask = kDefaultDPrintfMask;
  set_dp_data_ptrs(dp);
  dp->repr_str1 = NewTextBuffer();
  dp->repr_str2 = NewTextBuffer();
  dp->initialized = 1;
  target.initialized = 1;
  set_dp_data_ptrs(dp);
}

void set_dp_data_mask(tDPData* dp, int mask) {
  dp->mask = mask;
  set_dp_data_ptrs(dp);
}

int get_dp_data_mask(const tDPData* dp) { return dp->mask; }

void set_dp_data_file_obj(tDPData* dp, XPyObject* file_obj, int fileno, void* win32_handle) {
  tSingleDPData& target = dp->shared_single_dp_data;
  XPyObject* old = target.file_obj;
  target.file_obj = nullptr;
  XPy_DoXDecRef(old);
  if (file_obj != nullptr) XPy_DoIncRef(file_obj);
  target.file_obj = file_obj;
  target.fileno = fileno;
  target.win32_handle = win32_handle;
  set_dp_data_ptrs(dp);
}

void clear_dp_data(tDPData* dp) {
  tSingleDPData& target = dp->shared_single_dp_data;
  XPyObject* old = target.file_obj;
  target.file_obj = nullptr;
  XPy_DoXDecRef(old);
  target.fileno = -1;
  target.win32_handle = nullptr;
  set_dp_data_ptrs(dp);
  std::free(dp->repr_str1);
  std::free(dp->repr_str2);
  dp->repr_str1 = nullptr;
  dp->repr_str2 = nullptr;
}

void free_dp_data(tDPData* dp) {
  if (dp == nullptr) return;
  clear_dp_data(dp);
  std::free(dp);
}

void do_dp_v(tSingleDPData* single, const char* format, va_list args) {
  if (single == nullptr) return;
  do_dprintfv_to_file(&single->in_dprint_count, single->file_obj, format, args);
}

void do_dp(tSingleDPData* single, const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_dp_v(single, format, args);
  va_end(args);
}

void do_dp_logexception(tSingleDPData* single) {
  if (single == nullptr) return;
  do_dlogexception_to_file(&single->in_dprint_count, single->file_obj);
}

void do_dp_no_py_v(tSingleDPData* single, const char* format, va_list args) {
  if (!valid_single_dp_native_file(single)) return;
  char* text = sprintf_to_malloced_str(format, args);
  if (text == nullptr) {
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

const char* get_dprintf_repr_str1(tDPData* dp, XPyObject* obj) {
  if (dp == nullptr) {
    dp = &gUnsafeGlobalDPData;
    init_dp_data(dp, 0);
  }
  if (dp->repr_str1 == nullptr) return "get_dprintf_repr_str1() failure: _repr_str1 is NULL";
  fill_str_with_repr(dp->repr_str1, &dp->shared_single_dp_data.in_dprint_count, obj);
  return dp->repr_str1;
}

const char* get_dprintf_repr_str2(tDPData* dp, XPyObject* obj) {
  if (dp->repr_str2 == nullptr) return "<error generating repr: no buffer available>";
  fill_str_with_repr(dp->repr_str2, &dp->shared_single_dp_data.in_dprint_count, obj);
  return dp->repr_str2;
}

// ---------------------------------------------------------------------------
// The process-wide log.

void set_dprintf_file(XPyObject* file, int fileno, void* win32_handle) {
  XPyObject* old = gDPrintfFile;
  gDPrintfFile = nullptr;
  XPy_DoXDecRef(old);
#ifdef _WIN32
  gDPrintfNativeFileno = nullptr;
#else
  gDPrintfNativeFileno = -1;
#endif
  if (IsFile(file)) {
    XPy_DoIncRef(file);
    gDPrintfFile = file;
#ifdef _WIN32
    gDPrintfNativeFileno = win32_handle;
#else
    gDPrintfNativeFileno = fileno;
#endif
  }
  init_dp_data(&gUnsafeGlobalDPData, 0);
  set_dp_data_file_obj(&gUnsafeGlobalDPData, file, fileno, win32_handle);
}

void set_dprintf_mask(int mask) {
  gDPrintfMask = mask;
  init_dp_data(&gUnsafeGlobalDPData, 0);
  set_dp_data_mask(&gUnsafeGlobalDPData, mask);
}

int get_dprintf_mask() { return gDPrintfMask; }

void do_dprintf(int kind, const char* format, ...) {
  if (gDPrintfFile == nullptr || !(kind & gDPrintfMask)) return;
  init_dp_data(&gUnsafeGlobalDPData, 0);
  va_list args;
  va_start(args, format);
  do_dprintfv_to_file(&ProcessTarget()->in_dprint_count, gDPrintfFile, format, args);
  va_end(args);
}

void do_dlogexception() {
  if (gDPrintfFile == nullptr) return;
  init_dp_data(&gUnsafeGlobalDPData, 0);
  do_dlogexception_to_file(&ProcessTarget()->in_dprint_count, gDPrintfFile);
}

void do_dprintf_repr(int kind, const char* prefix, XPyObject* obj, const char* suffix) {
  if (gDPrintfFile == nullptr || !(kind & gDPrintfMask)) return;
  init_dp_data(&gUnsafeGlobalDPData, 0);
  int* guard = &ProcessTarget()->in_dprint_count;
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || *guard) return;
  *guard = 1;
  SavedException saved;
  XRef repr(api.PyObject_Repr(obj));
  *guard = 0;
  if (repr) {
    do_dprintf(kind, "%s%s%s", dprint_check_str(prefix), dprint_check_pystr(repr.get()),
               dprint_check_str(suffix));
  } else {
    do_dprintf(kind, "exception getting repr in DPRINTF_REPR\n");
    do_dlogexception();
    api.PyErr_Clear();
  }
}

namespace {

char gFrameText[kDPTextSize];

// Appends to the frame text, never past its 4000 bytes.
void AppendFrameText(size_t* at, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFrameText(size_t* at, const char* format, ...) {
  if (*at >= kDPTextSize - 1) return;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(gFrameText + *at, kDPTextSize - *at, format, args);
  va_end(args);
  if (n > 0) *at += static_cast<size_t>(n) < kDPTextSize - *at ? n : kDPTextSize - 1 - *at;
}

void append_code_static_str(size_t* at, XPyObject* code) {
  XRef name(get_code_name(code));
  XRef file(get_code_filename(code));
  if (!name || !file) {
    if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "Failure in append_code_static_str()\n");
      do_dlogexception();
    }
    api.PyErr_Clear();
    return;
  }
  AppendFrameText(at, "%s", dprint_check_pystr(name.get()));
  AppendFrameText(at, " (%s: ", dprint_check_pystr(file.get()));
  AppendFrameText(at, "%lld)", static_cast<long long>(get_code_firstlineno(code)));
}

}  // namespace

const char* get_dprintf_frame_str1(XPyObject* frame) {
  size_t at = 0;
  gFrameText[0] = '\0';
  if (frame == nullptr) {
    AppendFrameText(&at, "%s", "<NULL>");
    return gFrameText;
  }
  AppendFrameText(&at, "line %d of ", get_frame_lineno(frame));
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    AppendFrameText(&at, "%s", "<NULL>");
    return gFrameText;
  }
  append_code_static_str(&at, code.get());
  return gFrameText;
}

void dprint_no_tstate(int kind, const char* s) {
  if (!(kind & gDPrintfMask)) return;
  tSingleDPData native{};
  native.initialized = 1;
#ifdef _WIN32
  native.win32_handle = gDPrintfNativeFileno;
#else
  native.fileno = gDPrintfNativeFileno;
#endif
  if (valid_single_dp_native_file(&native)) write_str_to_native_file(&native, s);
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
  if (obj == nullptr) return "(NULL PyObject*)";
  const char* text;
  if (api.major_version == 2 && XPy_IsInstanceOf(obj, api.PyString_Type_ptr)) {
    text = api.PyString_AsString(obj);
  } else if (XPy_IsInstanceOf(obj, api.PyUnicode_Type_ptr)) {
    text = api.Private_PyUnicode_AsString(obj);
  } else {
    return "(non-PyString PyObject*)";
  }
  if (text == nullptr) api.PyErr_Clear();
  return dprint_check_str(text);
}
