// The binding of the interpreter's C interface at run time: name lookups, the binding
// steps and rules, the structure field tables and the offset walk over them, the
// fallbacks for optional functions, module definitions, the frame evaluation hook and
// the entries exported to the host.
#include "debug/tserver/xpy_c_api.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <cerrno>
#include <cwchar>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/dprintf.h"

XPy_C_API_Data global_XPy_C_API_Data;

namespace {

XPy_C_API_Data& api = global_XPy_C_API_Data;
int gFailOnImport = 0;
#ifndef _WIN32
int gForkHandlerRegistered = 0;
#endif
// The binding's own log; it writes only to a native target, without the interpreter.
tDPData gDP;

constexpr XPy_ssize_t P = sizeof(void*);
constexpr XPy_ssize_t L = sizeof(long);
constexpr bool k64Bit = sizeof(void*) == 8;
// Fields of the structure tables that exist on one platform only.
#ifdef _WIN32
#define XPY_DLOPENFLAGS
#define XPY_LEGACY_WINDOWS_STDIO {"legacy_windows_stdio", 4},
#else
#define XPY_DLOPENFLAGS {"dlopenflags", 4},
#define XPY_LEGACY_WINDOWS_STDIO
#endif
constexpr const char* kObjectHead = "<PyObject_HEAD>";
constexpr const char* kVarObjectHead = "<PyObject_VAR_HEAD>";

// ---------------------------------------------------------------------------
// Field tables.

XPy_FieldWithSize pre312_pyobject_fields[] = {{"ob_refcnt", P}, {"ob_type", P}, {}};
XPy_FieldWithSize py312_13_64bit_pyobject_fields[] = {
    {"ob_refcnt", 4}, {"ob_refcnt_high", 4}, {"ob_type", P}, {}};
XPy_FieldWithSize py312_13_32bit_pyobject_fields[] = {{"ob_refcnt", 4}, {"ob_type", P}, {}};
XPy_FieldWithSize py314_64bit_pyobject_fields[] = {
    {"ob_refcnt", 4}, {"ob_overflow", 2}, {"ob_flags", 2}, {"ob_type", P}, {}};
XPy_FieldWithSize py314_32bit_pyobject_fields[] = {{"ob_refcnt", 4}, {"ob_type", P}, {}};
XPy_FieldWithSize free_t_pyobject_fields[] = {
    {"ob_tid", P},       {"ob_flags", 2},      {"ob_mutex", 1}, {"ob_gc_bits", 1},
    {"ob_ref_local", 4}, {"ob_ref_shared", P}, {"ob_type", P},  {}};

XPy_FieldWithSize typeobject_fields[] = {
    {kVarObjectHead, 0},  {"tp_name", P},       {"tp_basicsize", P},  {"tp_itemsize", P},
    {"tp_dealloc", P},    {"tp_vectorcall_offset", P}, {"tp_getattr", P}, {"tp_setattr", P},
    {"tp_as_async", P},   {"tp_repr", P},       {"tp_as_number", P},  {"tp_as_sequence", P},
    {"tp_as_mapping", P}, {"tp_hash", P},       {"tp_call", P},       {"tp_str", P},
    {"tp_getattro", P},   {"tp_setattro", P},   {"tp_as_buffer", P},  {"tp_flags", L},
    {"tp_doc", P},        {"tp_traverse", P},   {"tp_clear", P},      {"tp_richcompare", P},
    {"tp_weaklistoffset", P}, {"tp_iter", P},   {"tp_iternext", P},   {"tp_methods", P},
    {"tp_members", P},    {"tp_getset", P},     {"tp_base", P},       {}};

XPy_FieldWithSize py3_mod_def_fields[] = {
    {kObjectHead, 0}, {"m_base.m_init", P}, {"m_base.m_index", P}, {"m_base.m_copy", P},
    {"m_name", P},    {"m_doc", P},         {"m_size", P},         {"m_methods", P},
    {"m_slots", P},   {"m_traverse", P},    {"m_clear", P},        {"m_free", P},
    {}};

XPy_FieldWithSize frame_fields_pre_py3d4[] = {
    {kVarObjectHead, 0}, {"f_back", P},        {"f_code", P},         {"f_builtins", P},
    {"f_globals", P},    {"f_locals", P},      {"f_valuestack", P},   {"f_stacktop", P},
    {"f_trace", P},      {"f_exc_type", P},    {"f_exc_value", P},    {"f_exc_traceback", P},
    {"f_tstate", P},     {"f_lasti", 4},       {"f_lineno", 4},       {"f_iblock", 4},
    {}};
XPy_FieldWithSize frame_fields_py3d4[] = {
    {kVarObjectHead, 0}, {"f_back", P},        {"f_code", P},         {"f_builtins", P},
    {"f_globals", P},    {"f_locals", P},      {"f_valuestack", P},   {"f_stacktop", P},
    {"f_trace", P},      {"f_exc_type", P},    {"f_exc_value", P},    {"f_exc_traceback", P},
    {"f_gen", P},        {"f_lasti", 4},       {"f_lineno", 4},       {"f_iblock", 4},
    {}};
XPy_FieldWithSize frame_fields_py3d7[] = {
    {kVarObjectHead, 0}, {"f_back", P},          {"f_code", P},            {"f_builtins", P},
    {"f_globals", P},    {"f_locals", P},        {"f_valuestack", P},      {"f_stacktop", P},
    {"f_trace", P},      {"f_trace_lines", 1},   {"f_trace_opcodes", 1},   {"f_gen", P},
    {"f_lasti", 4},      {"f_lineno", 4},        {"f_iblock", 4},          {}};
XPy_FieldWithSize frame_fields_py3d10[] = {
    {kVarObjectHead, 0}, {"f_back", P},          {"f_code", P},            {"f_builtins", P},
    {"f_globals", P},    {"f_locals", P},        {"f_valuestack", P},      {"f_trace", P},
    {"f_stackdepth", 4}, {"f_trace_lines", 1},   {"f_trace_opcodes", 1},   {"f_gen", P},
    {"f_lasti", 4},      {"f_lineno", 4},        {"f_iblock", 4},          {"f_state", 1},
    {}};

// 3.10's C-frame record holds the tracing flag and the link only; 3.11 adds the
// current frame between them.
XPy_FieldWithSize py3d10_cframe_fields[] = {{"use_tracing", 4}, {"previous", P}, {}};
XPy_FieldWithSize py3d11_cframe_fields[] = {
    {"use_tracing", 1}, {"current_frame", P}, {"previous", P}, {}};
XPy_FieldWithSize py3d12_cframe_fields[] = {{"current_frame", P}, {"previous", P}, {}};

XPy_FieldWithSize py2_tstate_fields[] = {
    {"next", P},          {"interp", P},         {"frame", P},          {"recursion_depth", 4},
    {"tracing", 4},       {"use_tracing", 4},    {"c_profilefunc", P},  {"c_tracefunc", P},
    {"c_profileobj", P},  {"c_traceobj", P},     {"curexc_type", P},    {"curexc_value", P},
    {"curexc_traceback", P}, {"exc_type", P},    {"exc_value", P},      {"exc_traceback", P},
    {"dict", P},          {"tick_counter", 4},   {"gilstate_counter", 4}, {"async_exc", P},
    {"thread_id", L},     {}};
XPy_FieldWithSize py3d0_tstate_fields[] = {
    {"next", P},          {"interp", P},         {"frame", P},          {"recursion_depth", 4},
    {"overflowed", 1},    {"recursion_critical", 1}, {"tracing", 4},    {"use_tracing", 4},
    {"c_profilefunc", P}, {"c_tracefunc", P},    {"c_profileobj", P},   {"c_traceobj", P},
    {"curexc_type", P},   {"curexc_value", P},   {"curexc_traceback", P}, {"exc_type", P},
    {"exc_value", P},     {"exc_traceback", P},  {"dict", P},           {"tick_counter", 4},
    {"gilstate_counter", 4}, {"async_exc", P},   {"thread_id", L},      {}};
XPy_FieldWithSize py3d4_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"frame", P},
    {"recursion_depth", 4}, {"overflowed", 1},   {"recursion_critical", 1}, {"tracing", 4},
    {"use_tracing", 4},   {"c_profilefunc", P},  {"c_tracefunc", P},    {"c_profileobj", P},
    {"c_traceobj", P},    {"curexc_type", P},    {"curexc_value", P},   {"curexc_traceback", P},
    {"exc_type", P},      {"exc_value", P},      {"exc_traceback", P},  {"dict", P},
    {"gilstate_counter", 4}, {"async_exc", P},   {"thread_id", L},      {}};
XPy_FieldWithSize py3d7_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"frame", P},
    {"recursion_depth", 4}, {"overflowed", 1},   {"recursion_critical", 1},
    {"stackcheck_counter", 4}, {"tracing", 4},   {"use_tracing", 4},    {"c_profilefunc", P},
    {"c_tracefunc", P},   {"c_profileobj", P},   {"c_traceobj", P},     {"curexc_type", P},
    {"curexc_value", P},  {"curexc_traceback", P}, {"exc_state", 4 * P}, {"exc_info", P},
    {"dict", P},          {"gilstate_counter", 4}, {"async_exc", P},    {"thread_id", L},
    {}};
XPy_FieldWithSize py3d10_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"frame", P},
    {"recursion_depth", 4}, {"recursion_headroom", 4}, {"stackcheck_counter", 4},
    {"tracing", 4},       {"cframe", P},         {"c_profilefunc", P},  {"c_tracefunc", P},
    {"c_profileobj", P},  {"c_traceobj", P},     {"curexc_type", P},    {"curexc_value", P},
    {"curexc_traceback", P}, {"exc_state", 4 * P}, {"exc_info", P},     {"dict", P},
    {"gilstate_counter", 4}, {"async_exc", P},   {"thread_id", L},      {}};
XPy_FieldWithSize py3d11_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"_initialized", 4},
    {"_static", 4},       {"recursion_remaining", 4}, {"recursion_limit", 4},
    {"recursion_headroom", 4}, {"tracing", 4},   {"tracing_what", 4},   {"cframe", P},
    {"c_profilefunc", P}, {"c_tracefunc", P},    {"c_profileobj", P},   {"c_traceobj", P},
    {"curexc_type", P},   {"curexc_value", P},   {"curexc_traceback", P}, {"exc_info", P},
    {"dict", P},          {"gilstate_counter", 4}, {"async_exc", P},    {"thread_id", L},
    {}};
XPy_FieldWithSize py3d12_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"status", 4},
    {"py_recursion_remaining", 4}, {"py_recursion_limit", 4}, {"c_recursion_remaining", 4},
    {"recursion_headroom", 4}, {"tracing", 4},   {"what_event", 4},     {"cframe", P},
    {"c_profilefunc", P}, {"c_tracefunc", P},    {"c_profileobj", P},   {"c_traceobj", P},
    {"current_exception", P}, {"exc_info", P},   {"dict", P},           {"gilstate_counter", 4},
    {"async_exc", P},     {"thread_id", L},      {}};
XPy_FieldWithSize py3d13_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"eval_breaker", P},
    {"_status", 4},       {"whence", 4},         {"state", 4},          {"py_recursion_remaining", 4},
    {"py_recursion_limit", 4}, {"c_recursion_remaining", 4}, {"recursion_headroom", 4},
    {"tracing", 4},       {"what_event", 4},     {"current_frame", P},  {"c_profilefunc", P},
    {"c_tracefunc", P},   {"c_profileobj", P},   {"c_traceobj", P},     {"current_exception", P},
    {"exc_info", P},      {"dict", P},           {"gilstate_counter", 4}, {"async_exc", P},
    {"thread_id", L},     {}};
XPy_FieldWithSize py3d14_tstate_fields[] = {
    {"prev", P},          {"next", P},           {"interp", P},         {"eval_breaker", P},
    {"_status", 4},       {"holds_gil", 4},      {"_whence", 4},        {"state", 4},
    {"py_recursion_remaining", 4}, {"py_recursion_limit", 4}, {"recursion_headroom", 4},
    {"tracing", 4},       {"what_event", 4},     {"current_frame", P},  {"c_profilefunc", P},
    {"c_tracefunc", P},   {"c_profileobj", P},   {"c_traceobj", P},     {"current_exception", P},
    {"exc_info", P},      {"dict", P},           {"gilstate_counter", 4}, {"async_exc", P},
    {"thread_id", L},     {}};

XPy_FieldWithSize py3d6_interpreter_state_fields[] = {
    {"next", P},          {"tstate_head", P},    {"modules", P},        {"modules_by_index", P},
    {"sysdict", P},       {"builtins", P},       {"importlib", P},      {"codec_search_path", P},
    {"codec_search_cache", P}, {"codec_error_registry", P}, {"codecs_initialized", 4},
    {"fscodec_initialized", 4}, XPY_DLOPENFLAGS {"builtins_copy", P}, {"import_func", P},
    {"eval_frame", P},    {}};
XPy_FieldWithSize py3d7_interpreter_state_fields[] = {
    {"next", P},          {"tstate_head", P},    {"id", 8},             {"id_refcount", 8},
    {"id_mutex", P},      {"modules", P},        {"modules_by_index", P}, {"sysdict", P},
    {"builtins", P},      {"importlib", P},      {"check_interval", 4}, {"num_threads", L},
    {"pythread_stacksize", P}, {"codec_search_path", P}, {"codec_search_cache", P},
    {"codec_error_registry", P}, {"codecs_initialized", 4}, {"fscodec_initialized", 4},
    {"core_config", -1},  {"config", -1},        XPY_DLOPENFLAGS        {"builtins_copy", P},
    {"import_func", P},   {"eval_frame", P},     {}};
XPy_FieldWithSize py3d7_core_config_fields[] = {
    {"install_signal_handlers", 4}, {"ignore_environment", 4}, {"use_hash_seed", 4},
    {"hash_seed", L},     {"allocator", P},      {"dev_mode", 4},       {"faulthandler", 4},
    {"tracemalloc", 4},   {"import_time", 4},    {"show_ref_count", 4}, {"show_alloc_count", 4},
    {"dump_refs", 4},     {"malloc_stats", 4},   {"coerce_c_locale", 4},
    {"coerce_c_locale_warn", 4}, {"utf8_mode", 4}, {"program_name", P}, {"argc", 4},
    {"argv", P},          {"program", P},        {"nxoption", 4},       {"xoptions", P},
    {"nwarnoption", 4},   {"warnoptions", P},    {"module_search_path_env", P}, {"home", P},
    {"nmodule_search_path", 4}, {"module_search_paths", P}, {"executable", P},
    {"prefix", P},        {"base_prefix", P},    {"exec_prefix", P},    {"base_exec_prefix", P},
    {"_disable_importlib", 4}, {}};
XPy_FieldWithSize py3d7_main_interpreter_config_fields[] = {
    {"install_signal_handlers", 4}, {"argv", P}, {"executable", P},     {"prefix", P},
    {"base_prefix", P},   {"exec_prefix", P},    {"base_exec_prefix", P}, {"warnoptions", P},
    {"xoptions", P},      {"module_search_path", P}, {}};
XPy_FieldWithSize py3d8_interpreter_state_fields[] = {
    {"next", P},          {"tstate_head", P},    {"id", 8},             {"id_refcount", 8},
    {"requires_idref", 4}, {"id_mutex", P},      {"finalizing", 4},     {"modules", P},
    {"modules_by_index", P}, {"sysdict", P},     {"builtins", P},       {"importlib", P},
    {"check_interval", 4}, {"num_threads", L},   {"pythread_stacksize", P},
    {"codec_search_path", P}, {"codec_search_cache", P}, {"codec_error_registry", P},
    {"codecs_initialized", 4}, {"fscodec.encoding", P}, {"fscodec.errors", P},
    {"fscodec.error_handler", P}, {"config", -1}, XPY_DLOPENFLAGS {"dict", P},
    {"builtins_copy", P}, {"import_func", P},    {"eval_frame", P},     {}};
XPy_FieldWithSize py3d8_pyconfig_fields[] = {
    {"_config_init", 4},  {"isolated", 4},       {"use_environment", 4}, {"dev_mode", 4},
    {"install_signal_handlers", 4}, {"use_hash_seed", 4}, {"hash_seed", L},
    {"faulthandler", 4},  {"tracemalloc", 4},    {"import_time", 4},    {"show_ref_count", 4},
    {"show_alloc_count", 4}, {"dump_refs", 4},   {"malloc_stats", 4},
    {"filesystem_encoding", P}, {"filesystem_errors", P}, {"pycache_prefix", P},
    {"parse_argv", 4},    {"argv", 2 * P},       {"program_name", P},   {"xoptions", 2 * P},
    {"warnoptions", 2 * P}, {"site_import", 4},  {"bytes_warning", 4},  {"inspect", 4},
    {"interactive", 4},   {"optimization_level", 4}, {"parser_debug", 4},
    {"write_bytecode", 4}, {"verbose", 4},       {"quiet", 4},          {"user_site_directory", 4},
    {"configure_c_stdio", 4}, {"buffered_stdio", 4}, {"stdio_encoding", P},
    {"stdio_errors", P},  XPY_LEGACY_WINDOWS_STDIO {"check_hash_pycs_mode", P}, {"pathconfig_warnings", 4},
    {"pythonpath_env", P}, {"home", P},          {"module_search_paths_set", 4},
    {"module_search_paths", 2 * P}, {"executable", P}, {"base_executable", P},
    {"prefix", P},        {"base_prefix", P},    {"exec_prefix", P},    {"base_exec_prefix", P},
    {"skip_source_first_line", 4}, {"run_command", P}, {"run_module", P},
    {"run_filename", P},  {"_install_importlib", 4}, {"_init_main", 4}, {}};

XPy_FieldWithSize* FindEntry(XPy_FieldWithSize* fields, const char* name) {
  for (; fields->name != nullptr; ++fields)
    if (std::strcmp(fields->name, name) == 0) return fields;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Name lookups: by export on Windows; elsewhere one open and close of the library per name.

#ifdef _WIN32
void* GetPtrNullOk(const void* lib, const char* name) {
  if (lib == nullptr) return nullptr;
  HMODULE module = static_cast<HMODULE>(const_cast<void*>(lib));
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
#else
void* GetPtrNullOk(const void* lib, const char* name) {
  void* handle = dlopen(static_cast<const char*>(lib), RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) return nullptr;
  void* found = dlsym(handle, name);
  dlclose(handle);
  return found;
}
#endif

void* GetPtr(const void* lib, const char* name) {
  void* found = GetPtrNullOk(lib, name);
  if (found == nullptr) std::fprintf(stderr, "GetPtr() failed for %s\n", name);
  return found;
}

void* GetUnicodeFunction(const void* lib, const char* name, const char* prefix, bool null_ok) {
  static const char* const kInfixes[] = {"", "UCS2", "UCS4"};
  char buffer[4096];
  for (const char* infix : kInfixes) {
    std::snprintf(buffer, sizeof buffer, "%sPyUnicode%s%s", prefix, infix, name);
    if (void* found = GetPtrNullOk(lib, buffer)) return found;
  }
  if (!null_ok) std::fprintf(stderr, "GetUnicodeFunction() failed for: %s\n", name);
  return nullptr;
}

void SetMember(std::size_t offset, void* value) {
  std::memcpy(reinterpret_cast<char*>(&api) + offset, &value, sizeof value);
}
void* GetMember(std::size_t offset) {
  void* value;
  std::memcpy(&value, reinterpret_cast<const char*>(&api) + offset, sizeof value);
  return value;
}

// Messages of the fallbacks: to standard error, and as a RuntimeError for the ones that
// fail with an error.
void Message(const char* text) { std::fputs(text, stderr); }
void Error(const char* text) {
  Message(text);
  api.PyErr_SetString(api.PyExc_RuntimeError, text);
}

bool Py3() { return api.major_version == 3; }
bool AtLeast(int minor) { return api.major_version > 3 || (Py3() && api.minor_version >= minor); }

// ---------------------------------------------------------------------------
// Fallbacks for functions the running interpreter lacks.

XPy_ssize_t Backup_PyLong_AsSsize_t(XPyObject* obj) {
  return static_cast<XPy_ssize_t>(api.PyLong_AsLongLong(obj));
}
XPyObject* Backup_PyLong_FromSsize_t(XPy_ssize_t value) {
  return api.PyInt_FromLong(static_cast<long>(value));
}
int Backup_Py_IsFinalizing() { return 0; }
XPyObject* Backup_PyCMethod_New(XPyMethodDef*, XPyObject*, XPyObject*, XPyObject*) {
  Error("PyCMethod_New not available");
  return nullptr;
}
void* Backup_PyCapsule_GetPointer(XPyObject*, const char*) {
  Error("PyCapsule not available");
  return nullptr;
}
XPyObject* Backup_PyCapsule_New(void*, const char*, XPyCapsuleDestructor) {
  Error("PyCapsule not available");
  return nullptr;
}
int Backup_PyCapsule_SetDestructor(XPyObject*, XPyCapsuleDestructor) {
  Error("PyCapsule not available");
  return -1;
}
int Backup_PyUnstable_Code_GetExtra(XPyObject*, XPy_ssize_t, void**) {
  Error("_PyCode_GetExtra not available");
  return -1;
}
int Backup_PyUnstable_Code_SetExtra(XPyObject*, XPy_ssize_t, void*) {
  Error("_PyCode_SetExtra not available");
  return -1;
}
int Backup_PyDict_GetItemRef(XPyObject* dict, XPyObject* key, XPyObject** result) {
  XPyObject* value = api.PyDict_GetItemWithError(dict, key);
  if (value == nullptr) {
    *result = nullptr;
    return api.PyErr_Occurred() ? -1 : 0;
  }
  XPy_DoIncRef(value);
  *result = value;
  return 1;
}
int Backup_PyDict_Pop(XPyObject* dict, XPyObject* key, XPyObject** result) {
  XPyObject* value = api.PyDict_GetItemWithError(dict, key);
  if (value == nullptr) {
    *result = nullptr;
    return api.PyErr_Occurred() ? -1 : 0;
  }
  XPy_DoIncRef(value);
  if (api.PyDict_DelItem(dict, key) < 0) {
    XPy_DoDecRef(value);
    *result = nullptr;
    return -1;
  }
  *result = value;
  return 1;
}
void Backup_PyErr_FormatUnraisable(const char* format, ...) {
  XPyObject* text = nullptr;
  if (api.PyUnicode_FromFormatV != nullptr) {
    va_list args;
    va_start(args, format);
    text = api.PyUnicode_FromFormatV(format, args);
    va_end(args);
  }
  api.PyErr_WriteUnraisable(text);
  XPy_DoXDecRef(text);
}
XPyObject* Backup_PyErr_GetHandledException() {
  Message("PyErr_GetHandledException not available");
  return nullptr;
}
XPyObject* Backup_PyErr_GetRaisedException() {
  Message("PyErr_GetRaisedException not available");
  return nullptr;
}
void Backup_PyErr_SetHandledException(XPyObject*) {
  Message("PyErr_SetHandledException not available");
}
void Backup_PyErr_SetRaisedException(XPyObject*) {
  Message("PyErr_SetRaisedException not available");
}
XPy_ssize_t Backup_PyUnstable_Eval_RequestCodeExtraIndex(XPyFreeFunc) {
  Error("_PyEval_RequestCodeExtraIndex not available");
  return -1;
}
void Backup_PyEval_SetTraceAllThreads(XPy_tracefunc, XPyObject*) {
  Message("Backup_PyEval_SetTraceAllThreads called\n");
}
int Backup_PyEval_SetTrace(XPyThreadState*, XPy_tracefunc, XPyObject*) {
  Message("Backup__PyEval_SetTrace() called\n");
  return -1;
}

// A pointer field as a new reference, null when the field is null.
XPyObject* NewRefToField(const void* base, XPy_ssize_t offset) {
  auto* value = XPy_ReadField<XPyObject*>(base, offset);
  if (value != nullptr) XPy_DoIncRef(value);
  return value;
}
// A frame's object field as a new reference, None for a null field; null when the
// running version has no such field.
XPyObject* FrameFieldOrNone(XPyObject* frame, XPy_ssize_t offset) {
  if (offset == -1) return nullptr;
  XPyObject* value = NewRefToField(frame, offset);
  if (value == nullptr) {
    value = api.Py_None;
    XPy_DoIncRef(value);
  }
  return value;
}

XPyObject* Backup_PyFrame_GetBack(XPyObject* frame) {
  if (api.frame_offsets.back == -1) {
    Error("PyFrame_GetBack not available and frame_offsets.back not set");
    return nullptr;
  }
  return NewRefToField(frame, api.frame_offsets.back);
}
XPyObject* Backup_PyFrame_GetBuiltins(XPyObject* frame) {
  return FrameFieldOrNone(frame, api.frame_offsets.builtins);
}
XPyObject* Backup_PyFrame_GetGlobals(XPyObject* frame) {
  return FrameFieldOrNone(frame, api.frame_offsets.globals);
}
XPyObject* Backup_PyFrame_GetLocals(XPyObject* frame) {
  return FrameFieldOrNone(frame, api.frame_offsets.locals);
}
XPyObject* Backup_PyFrame_GetCode(XPyObject* frame) {
  if (api.frame_offsets.code == -1) return nullptr;
  return NewRefToField(frame, api.frame_offsets.code);
}
XPyObject* Backup_PyFrame_GetGenerator(XPyObject*) { return nullptr; }
int Backup_PyFrame_GetLineNumber(XPyObject* frame) {
  XPyObject* lineno = api.PyObject_GetAttrString(frame, "f_lineno");
  if (lineno == nullptr) {
    api.PyErr_Clear();
    return -1;
  }
  auto to_int = api.PyInt_AsSsize_t != nullptr ? api.PyInt_AsSsize_t : api.PyLong_AsSsize_t;
  auto value = static_cast<int>(to_int(lineno));
  XPy_DoDecRef(lineno);
  return value;
}
int Backup_PyIter_NextItem(XPyObject* iter, XPyObject** item) {
  *item = api.PyIter_Next(iter);
  if (*item != nullptr) return 1;
  return api.PyErr_Occurred() ? -1 : 0;
}
void* Backup_PyModule_GetState(XPyObject*) {
  Message("PyModule_GetState() not available before 3.9");
  return nullptr;
}
XPyObject* Backup_PyObject_CallFunctionObjArgs(XPyObject*, ...) {
  Error("PyObject_CallFunctionObjArgs not available");
  return nullptr;
}
XPyObject* Backup_PyObject_CallNoArgs(XPyObject* callable) {
  return api.PyObject_CallObject(callable, nullptr);
}
XPyObject* Backup_PyObject_CallOneArg(XPyObject* callable, XPyObject* arg) {
  XRef args(api.PyTuple_New(1));
  if (!args) return nullptr;
  if (arg != nullptr) {
    XPy_DoIncRef(arg);
    api.PyTuple_SetItem(args.get(), 0, arg);
  }
  return api.PyObject_CallObject(callable, args.get());
}
void* Backup_PyObject_GetTypeData(XPyObject* obj, XPyObject* cls) {
  const auto& t = api.typeobject_offsets;
  auto* base = XPy_ReadField<XPyObject*>(cls, t.tp_base);
  auto size = XPy_ReadField<XPy_ssize_t>(base, t.tp_basicsize);
  XPy_ssize_t align = api.max_align;
  size = (size + align - 1) / align * align;
  return reinterpret_cast<char*>(obj) + size;
}
XPyObject* Backup_PyObject_VectorcallDict(XPyObject*, XPyObject* const*, size_t, XPyObject*) {
  Message("Backup_PyObject_VectorcallDict called\n");
  return nullptr;
}
XPyObject* Backup_PyThreadState_GetDict() {
  Message("Backup_PyThreadState_GetDict called\n");
  return nullptr;
}
XPyObject* Backup_PyThreadState_GetFrame(XPyThreadState* ts) {
  if (api.tstate_offsets.frame == -1) return nullptr;
  return NewRefToField(ts, api.tstate_offsets.frame);
}
XPyInterpreterState* Backup_PyThreadState_GetInterpreter(XPyThreadState* ts) {
  if (api.tstate_offsets.interp == -1) {
    Message("Backup_PyThreadState_GetInterpreter called\n");
    return nullptr;
  }
  return XPy_ReadField<XPyInterpreterState*>(ts, api.tstate_offsets.interp);
}
void Backup_PyThreadState_SetCurrent(XPyThreadState* ts) {
  if (AtLeast(11)) return;
  api.Private_PyThreadState_Init(ts);
}

// Makes a 3.10 interpreter recompute whether tracing is active after the tracing
// counter crossed zero.
void AfterTracingValueChange(XPyThreadState* ts) {
  auto func = XPy_ReadField<XPy_tracefunc>(ts, api.tstate_offsets.c_tracefunc);
  auto* obj = XPy_ReadField<XPyObject*>(ts, api.tstate_offsets.c_traceobj);
  if (obj == nullptr) {
    api.PyEval_SetTrace(func, nullptr);
    return;
  }
  XRef keep = XRef::borrow(obj);
  api.PyEval_SetTrace(func, obj);
}

void AddToTracing(XPyThreadState* ts, int delta) {
  if (AtLeast(11)) return;
  XPy_ssize_t at = api.tstate_offsets.tracing;
  auto old = XPy_ReadField<std::int32_t>(ts, at);
  XPy_WriteField<std::int32_t>(ts, at, old + delta);
  if (Py3() && api.minor_version == 10) {
    bool crossed = delta > 0 ? (old == 0 || old == -1) : (old == 1 || old == 0);
    if (crossed) AfterTracingValueChange(ts);
  }
}
void Backup_PyThreadState_EnterTracing(XPyThreadState* ts) { AddToTracing(ts, 1); }
void Backup_PyThreadState_LeaveTracing(XPyThreadState* ts) { AddToTracing(ts, -1); }

int Backup_PyThread_acquire_lock_timed(XPyThreadLock, long long, int) {
  Message("Backup_PyThread_acquire_lock_timed() called\n");
  return 0;
}
XPy_tss_t* Backup_PyThread_tss_alloc() {
  Error("PyThread_tss_alloc not available");
  return nullptr;
}
void* Backup_PyThread_tss_get(XPy_tss_t*) {
  Error("PyThread_tss_get not available");
  return nullptr;
}
int Backup_PyThread_tss_create(XPy_tss_t*) {
  Error("PyThread_tss_create not available");
  return -1;
}
int Backup_PyThread_tss_set(XPy_tss_t*, void*) {
  Error("PyThread_tss_set not available");
  return -1;
}
void Backup_PyThread_tss_delete(XPy_tss_t*) { Message("PyThread_tss_delete not available"); }
void Backup_PyThread_tss_free(XPy_tss_t*) { Message("PyThread_tss_free not available"); }
XPyObject* Backup_PyType_FromMetaclass(XPyObject*, XPyObject*, XPyType_Spec*, XPyObject*) {
  Message("PyType_FromMetaclass() not available before 3.12");
  return nullptr;
}
XPyObject* Backup_PyType_FromModuleAndSpec(XPyObject*, XPyType_Spec*, XPyObject*) {
  Message("PyType_FromModuleAndSpec() not available before 3.9");
  return nullptr;
}
XPyObject* Backup_PyType_GetModule(XPyObject*) {
  Message("PyType_GetModule() not available before 3.9");
  return nullptr;
}
XPyObject* Backup_PyType_GetModuleByType(XPyObject*, void*) {
  Message("PyType_GetModule() not available before 3.9");
  return nullptr;
}
void* Backup_PyType_GetModuleState(XPyObject*) {
  Message("PyType_GetModuleState() not available before 3.9");
  return nullptr;
}
void* Backup_PyType_GetSlot(XPyObject*, int) {
  Error("PyType_GetSlot not available");
  return nullptr;
}
const char* Backup_PyUnicode_AsString(XPyObject* obj) {
  if (!XPy_IsInstanceOf(obj, api.PyUnicode_Type_ptr)) {
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
    return nullptr;
  }
  XRef args(api.PyTuple_New(1));
  if (!args) return nullptr;
  XPy_DoIncRef(obj);
  api.PyTuple_SetItem(args.get(), 0, obj);
  const char* text = nullptr;
  if (!api.PyArg_ParseTuple(args.get(), "s", &text)) return nullptr;
  return text;
}
const char* Backup_PyUnicode_AsUTF8AndSize(XPyObject*, XPy_ssize_t*) {
  Error("PyUnicode_AsUTF8AndSize not available");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Binding rules.

enum class Rule {
  kRequired,
  kOptional,   // empty when missing
  kFallback,   // the fallback when missing
  kPy2,        // required on Python 2, not looked up on 3
  kPy3,        // required on Python 3, not looked up on 2
  kNever,      // declared, never filled
  kSeparate,   // bound by its own step
};

struct Member {
  const char* name;
  std::size_t offset;
};

#define XPY_MEMBER(result, name, params) {#name, offsetof(XPy_C_API_Data, name)},
#define XPY_PRIVATE_MEMBER(result, name, params) {#name, offsetof(XPy_C_API_Data, Private##name)},
const Member kFunctionMembers[] = {XPY_API_FUNCTIONS(XPY_MEMBER, XPY_PRIVATE_MEMBER)};
#undef XPY_MEMBER
#undef XPY_PRIVATE_MEMBER
#define XPY_MEMBER(name) {#name, offsetof(XPy_C_API_Data, name)},
const Member kObjectMembers[] = {XPY_API_OBJECTS(XPY_MEMBER)};
const Member kExceptionMembers[] = {XPY_API_EXCEPTIONS(XPY_MEMBER)};
#undef XPY_MEMBER
#define XPY_MEMBER(name) {#name "_ptr", offsetof(XPy_C_API_Data, name##_ptr)},
const Member kTypeMembers[] = {XPY_API_TYPES(XPY_MEMBER)};
#undef XPY_MEMBER

// A fallback of the member's own type, so that a signature mismatch does not compile.
template <class Fn>
void* FallbackOf(Fn* member_type_witness, Fn fallback) {
  (void)member_type_witness;
  return reinterpret_cast<void*>(fallback);
}
struct Fallback {
  const char* member;
  void* function;
};
#define XPY_FALLBACK(member, fn) \
  {#member, FallbackOf(static_cast<decltype(XPy_C_API_Data::member)*>(nullptr), &fn)}
#define XPY_PRIVATE_FALLBACK(name, fn) \
  {#name, FallbackOf(static_cast<decltype(XPy_C_API_Data::Private##name)*>(nullptr), &fn)}
const Fallback kFallbacks[] = {
    XPY_FALLBACK(PyLong_AsSsize_t, Backup_PyLong_AsSsize_t),
    XPY_FALLBACK(PyLong_FromSsize_t, Backup_PyLong_FromSsize_t),
    XPY_PRIVATE_FALLBACK(_Py_IsFinalizing, Backup_Py_IsFinalizing),
    XPY_FALLBACK(PyCMethod_New, Backup_PyCMethod_New),
    XPY_FALLBACK(PyCapsule_GetPointer, Backup_PyCapsule_GetPointer),
    XPY_FALLBACK(PyCapsule_New, Backup_PyCapsule_New),
    XPY_FALLBACK(PyCapsule_SetDestructor, Backup_PyCapsule_SetDestructor),
    XPY_PRIVATE_FALLBACK(_PyCode_GetExtra, Backup_PyUnstable_Code_GetExtra),
    XPY_PRIVATE_FALLBACK(_PyCode_SetExtra, Backup_PyUnstable_Code_SetExtra),
    XPY_FALLBACK(PyDict_GetItemRef, Backup_PyDict_GetItemRef),
    XPY_FALLBACK(PyDict_Pop, Backup_PyDict_Pop),
    XPY_FALLBACK(PyErr_FormatUnraisable, Backup_PyErr_FormatUnraisable),
    XPY_FALLBACK(PyErr_GetHandledException, Backup_PyErr_GetHandledException),
    XPY_FALLBACK(PyErr_SetHandledException, Backup_PyErr_SetHandledException),
    XPY_FALLBACK(PyErr_GetRaisedException, Backup_PyErr_GetRaisedException),
    XPY_FALLBACK(PyErr_SetRaisedException, Backup_PyErr_SetRaisedException),
    XPY_PRIVATE_FALLBACK(_PyEval_RequestCodeExtraIndex, Backup_PyUnstable_Eval_RequestCodeExtraIndex),
    XPY_FALLBACK(PyEval_SetTraceAllThreads, Backup_PyEval_SetTraceAllThreads),
    XPY_PRIVATE_FALLBACK(_PyEval_SetTrace, Backup_PyEval_SetTrace),
    XPY_FALLBACK(PyFrame_GetBack, Backup_PyFrame_GetBack),
    XPY_FALLBACK(PyFrame_GetBuiltins, Backup_PyFrame_GetBuiltins),
    XPY_FALLBACK(PyFrame_GetCode, Backup_PyFrame_GetCode),
    XPY_FALLBACK(PyFrame_GetLocals, Backup_PyFrame_GetLocals),
    XPY_FALLBACK(PyFrame_GetGenerator, Backup_PyFrame_GetGenerator),
    XPY_FALLBACK(PyFrame_GetGlobals, Backup_PyFrame_GetGlobals),
    XPY_FALLBACK(PyFrame_GetLineNumber, Backup_PyFrame_GetLineNumber),
    XPY_FALLBACK(PyIter_NextItem, Backup_PyIter_NextItem),
    XPY_FALLBACK(PyModule_GetState, Backup_PyModule_GetState),
    XPY_FALLBACK(PyObject_CallFunctionObjArgs, Backup_PyObject_CallFunctionObjArgs),
    XPY_FALLBACK(PyObject_CallNoArgs, Backup_PyObject_CallNoArgs),
    XPY_FALLBACK(PyObject_CallOneArg, Backup_PyObject_CallOneArg),
    XPY_FALLBACK(PyObject_GetTypeData, Backup_PyObject_GetTypeData),
    XPY_FALLBACK(PyObject_VectorcallDict, Backup_PyObject_VectorcallDict),
    XPY_FALLBACK(PyThreadState_GetDict, Backup_PyThreadState_GetDict),
    XPY_FALLBACK(PyThreadState_GetFrame, Backup_PyThreadState_GetFrame),
    XPY_FALLBACK(PyThreadState_GetInterpreter, Backup_PyThreadState_GetInterpreter),
    XPY_PRIVATE_FALLBACK(_PyThreadState_SetCurrent, Backup_PyThreadState_SetCurrent),
    XPY_FALLBACK(PyThreadState_EnterTracing, Backup_PyThreadState_EnterTracing),
    XPY_FALLBACK(PyThreadState_LeaveTracing, Backup_PyThreadState_LeaveTracing),
    XPY_FALLBACK(PyThread_tss_alloc, Backup_PyThread_tss_alloc),
    XPY_FALLBACK(PyThread_tss_free, Backup_PyThread_tss_free),
    XPY_FALLBACK(PyThread_tss_create, Backup_PyThread_tss_create),
    XPY_FALLBACK(PyThread_tss_delete, Backup_PyThread_tss_delete),
    XPY_FALLBACK(PyThread_tss_set, Backup_PyThread_tss_set),
    XPY_FALLBACK(PyThread_tss_get, Backup_PyThread_tss_get),
    XPY_FALLBACK(PyThread_acquire_lock_timed, Backup_PyThread_acquire_lock_timed),
    XPY_FALLBACK(PyType_FromMetaclass, Backup_PyType_FromMetaclass),
    XPY_FALLBACK(PyType_FromModuleAndSpec, Backup_PyType_FromModuleAndSpec),
    XPY_FALLBACK(PyType_GetModule, Backup_PyType_GetModule),
    XPY_FALLBACK(PyType_GetModuleByDef, Backup_PyType_GetModuleByType),
    XPY_FALLBACK(PyType_GetModuleState, Backup_PyType_GetModuleState),
    XPY_FALLBACK(PyType_GetSlot, Backup_PyType_GetSlot),
    XPY_PRIVATE_FALLBACK(_PyUnicode_AsString, Backup_PyUnicode_AsString),
    XPY_FALLBACK(PyUnicode_AsUTF8AndSize, Backup_PyUnicode_AsUTF8AndSize),
};
#undef XPY_FALLBACK

bool NameIn(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// The fallback members that the plain rule binds (the others are bound by their own
// steps), read from the fallback table.
bool HasPlainFallback(const char* name) {
  if (NameIn(name, {"_Py_IsFinalizing", "_PyCode_GetExtra", "_PyCode_SetExtra",
                    "_PyEval_RequestCodeExtraIndex", "PyEval_SetTraceAllThreads",
                    "_PyUnicode_AsString", "PyUnicode_AsUTF8AndSize"}))
    return false;
  return xpy::FallbackFor(name) != nullptr;
}

Rule FunctionRule(const char* name) {
  if (std::strncmp(name, "PyUnicode_", 10) == 0 || std::strcmp(name, "_PyUnicode_AsString") == 0)
    return Rule::kSeparate;
  if (NameIn(name, {"_PyMutex_LockSlow", "_PyMutex_UnlockSlow", "PyMutex_Lock", "PyMutex_Unlock",
                    "Py_DecRef", "PyErr_Occurred", "PyInt_AsSsize_t", "PyLong_AsSsize_t",
                    "PyLong_FromSsize_t", "PyObject_GetItem", "PySys_GetObject", "Py_InitModule",
                    "PyModule_Create2", "_Py_IsFinalizing", "_PyCode_GetExtra",
                    "_PyCode_SetExtra", "_PyEval_RequestCodeExtraIndex",
                    "PyEval_SetTraceAllThreads", "PyDict_GetItemWithError"}))
    return Rule::kSeparate;
  if (NameIn(name, {"PyModule_AddFunctions"})) return Rule::kNever;
  if (NameIn(name, {"Py_AddPendingCall", "PyCObject_AsVoidPtr", "PyCObject_FromVoidPtr",
                    "PyCObject_SetVoidPtr", "PyModuleDef_Init", "PyVectorcall_NARGS",
                    "PyVectorcall_Call", "PyObject_Vectorcall", "PyThreadState_GetID",
                    "_PyInterpreterState_GetEvalFrameFunc",
                    "_PyInterpreterState_SetEvalFrameFunc"}))
    return Rule::kOptional;
  if (HasPlainFallback(name)) return Rule::kFallback;
  if (NameIn(name, {"PyFile_SetEncoding", "PyInt_AsLong", "PyInt_FromLong", "PyInt_FromSsize_t",
                    "PyObject_Compare", "PyString_AsString", "PyString_FromFormatV",
                    "PyString_FromFormat", "PyString_FromString", "PyString_FromStringAndSize",
                    "PyString_Size"}))
    return Rule::kPy2;
  if (NameIn(name, {"PyBytes_AsString", "PyBytes_FromString", "PyBytes_Size", "PyMapping_Values"}))
    return Rule::kPy3;
  return Rule::kRequired;
}

// Binds one member by its rule; false when a required name is missing.
bool BindByRule(const Member& m, const char* lookup, Rule rule) {
  const void* lib = api.dll_ptr;
  switch (rule) {
    case Rule::kSeparate:
    case Rule::kNever:
      return true;
    case Rule::kPy2:
      if (Py3()) return true;
      break;
    case Rule::kPy3:
      if (!Py3()) return true;
      break;
    case Rule::kOptional:
      SetMember(m.offset, GetPtrNullOk(lib, lookup));
      return true;
    case Rule::kFallback: {
      void* found = GetPtrNullOk(lib, lookup);
      SetMember(m.offset, found != nullptr ? found : xpy::FallbackFor(m.name));
      return true;
    }
    case Rule::kRequired:
      break;
  }
  void* found = GetPtr(lib, lookup);
  SetMember(m.offset, found);
  return found != nullptr;
}

const Member& FunctionMember(const char* name) {
  for (const Member& m : kFunctionMembers)
    if (std::strcmp(m.name, name) == 0) return m;
  std::abort();
}

// An optional name with its alternatives, else its fallback.
void BindFirstOf(const char* member, std::initializer_list<const char*> names) {
  const Member& m = FunctionMember(member);
  for (const char* name : names) {
    if (void* found = GetPtrNullOk(api.dll_ptr, name)) {
      SetMember(m.offset, found);
      return;
    }
  }
  SetMember(m.offset, xpy::FallbackFor(member));
}

bool BindRequired(const char* member) {
  return BindByRule(FunctionMember(member), member, Rule::kRequired);
}

// The Unicode members, by their names in every Unicode build.
bool BindUnicodeMembers() {
  const void* lib = api.dll_ptr;
  void* as_string = GetUnicodeFunction(lib, "_AsString", "_", true);
  if (as_string == nullptr && Py3()) as_string = GetUnicodeFunction(lib, "_AsUTF8", "", false);
  api.Private_PyUnicode_AsString = as_string != nullptr
                                ? reinterpret_cast<decltype(api.Private_PyUnicode_AsString)>(as_string)
                                : Backup_PyUnicode_AsString;
  struct Unicode {
    const char* member;
    const char* suffix;
    Rule rule;
  };
  static const Unicode kUnicode[] = {
      {"PyUnicode_Contains", "_Contains", Rule::kRequired},
      {"PyUnicode_AsEncodedString", "_AsEncodedString", Rule::kRequired},
      {"PyUnicode_AsUTF8AndSize", "_AsUTF8AndSize", Rule::kFallback},
      {"PyUnicode_FromFormatV", "_FromFormatV", Rule::kPy3},
      {"PyUnicode_FromFormat", "_FromFormat", Rule::kPy3},
      {"PyUnicode_FromEncodedObject", "_FromEncodedObject", Rule::kRequired},
      {"PyUnicode_FromString", "_FromString", Rule::kPy3},
      {"PyUnicode_FromStringAndSize", "_FromStringAndSize", Rule::kPy3},
      {"PyUnicode_FromWideChar", "_FromWideChar", Rule::kRequired},
  };
  for (const Unicode& u : kUnicode) {
    const Member& m = FunctionMember(u.member);
    bool py2 = !Py3();
    // On Python 2 the formatting entry is not looked up, and the text builders are
    // optional.
    if (py2 && std::strcmp(u.member, "PyUnicode_FromFormat") == 0) continue;
    bool null_ok = u.rule == Rule::kFallback || (py2 && u.rule == Rule::kPy3);
    void* found = GetUnicodeFunction(lib, u.suffix, "", null_ok);
    if (found == nullptr && u.rule == Rule::kFallback) found = xpy::FallbackFor(u.member);
    SetMember(m.offset, found);
    if (found == nullptr && !null_ok) return false;
#ifdef _WIN32
    // The MBCS codec follows the encoder; a Cygwin runtime has none.
    if (std::strcmp(u.member, "PyUnicode_AsEncodedString") == 0 && !is_cygwin) {
      void* encode = GetUnicodeFunction(lib, "_AsMBCSString", "", false);
      void* decode = nullptr;
      if (encode != nullptr) decode = GetUnicodeFunction(lib, "_DecodeMBCS", "", false);
      if (decode == nullptr) return false;
      api.PyUnicode_AsMBCSString = reinterpret_cast<decltype(api.PyUnicode_AsMBCSString)>(encode);
      api.PyUnicode_DecodeMBCS = reinterpret_cast<decltype(api.PyUnicode_DecodeMBCS)>(decode);
    }
#endif
  }
  return true;
}

bool BindDataMembers() {
  const void* lib = api.dll_ptr;
  api.Py_None = static_cast<XPyObject*>(GetPtr(lib, "_Py_NoneStruct"));
  api.Py_True = static_cast<XPyObject*>(GetPtr(lib, "_Py_TrueStruct"));
  api.Py_False = static_cast<XPyObject*>(GetPtr(lib, Py3() ? "_Py_FalseStruct" : "_Py_ZeroStruct"));
  auto* encoding = static_cast<const char**>(GetPtr(lib, "Py_FileSystemDefaultEncoding"));
  if (encoding == nullptr) return false;
  api.Py_FileSystemDefaultEncoding = *encoding;
  for (const Member& m : kExceptionMembers) {
    auto* where = static_cast<void**>(GetPtr(lib, m.name));
    if (where == nullptr || *where == nullptr) return false;
    SetMember(m.offset, *where);
  }
  for (const Member& m : kTypeMembers) {
    char name[64];
    std::snprintf(name, sizeof name, "%.*s", int(std::strlen(m.name) - 4), m.name);
    Rule rule = Rule::kRequired;
    if (NameIn(name, {"PyGen_Type", "PyCoro_Type"})) rule = Rule::kOptional;
    if (NameIn(name, {"PyCallable_Type"})) rule = Rule::kNever;
    if (NameIn(name, {"PyString_Type", "PyClass_Type"})) rule = Rule::kPy2;
    if (NameIn(name, {"PyBytes_Type"})) rule = Rule::kPy3;
    if (!BindByRule(m, name, rule)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Binding steps.

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_dp_no_py_v(gDP.core, format, args);
  va_end(args);
}

// Item `key` of `seq` (or the object itself for a null key) as an int; -1 on an error.
int IntOf(XPyObject* obj, bool* failed) {
  auto to_int = api.PyInt_AsSsize_t != nullptr ? api.PyInt_AsSsize_t : api.PyLong_AsSsize_t;
  XPy_ssize_t value = to_int(obj);
  if (api.PyErr_Occurred()) {
    *failed = true;
    return -1;
  }
  return static_cast<int>(value);
}

void ReadVersions() {
  bool failed = false;
  XPyObject* info = api.PySys_GetObject("version_info");
  int* const targets[] = {&api.major_version, &api.minor_version, &api.micro_version};
  if (info == nullptr) {
    failed = true;
  } else {
    for (int i = 0; i < 3 && !failed; ++i) {
      XRef index(api.PyLong_FromSsize_t(i));
      if (!index) {
        failed = true;
        break;
      }
      XRef item(api.PyObject_GetItem(info, index.get()));
      if (!item) {
        failed = true;
        break;
      }
      int value = IntOf(item.get(), &failed);
      if (!failed) *targets[i] = value;
    }
  }
  XPyObject* api_version = failed ? nullptr : api.PySys_GetObject("api_version");
  if (api_version == nullptr) {
    failed = true;
  } else {
    int value = IntOf(api_version, &failed);
    if (!failed) api.api_version = value;
  }
  if (failed) {
    std::fputs("Unable to get version numbers\n", stderr);
    if (api.PyErr_Print == nullptr)
      api.PyErr_Print = reinterpret_cast<void (*)()>(GetPtr(api.dll_ptr, "PyErr_Print"));
    if (api.PyErr_Print != nullptr && api.PyErr_Occurred()) api.PyErr_Print();
  }
}

void ComputeObjectOffsets(bool free_threaded) {
  auto& o = api.pyobject_offsets;
  o = {-1, -1, -1, -1, -1};
  // The walk measures a header from the type offset, which is what is found here: the
  // object-header tables start with plain fields.
  if (free_threaded) {
    o.type = FindFieldOffset("ob_type", free_t_pyobject_fields);
    o.mutex = FindFieldOffset("ob_mutex", free_t_pyobject_fields);
    o.flags = FindFieldOffset("ob_flags", free_t_pyobject_fields);
  } else if (AtLeast(14)) {
    auto* table = k64Bit ? py314_64bit_pyobject_fields : py314_32bit_pyobject_fields;
    o.refcnt = FindFieldOffset("ob_refcnt", table);
    o.type = FindFieldOffset("ob_type", table);
    if (k64Bit) {
      o.overflow = FindFieldOffset("ob_overflow", table);
      o.flags = FindFieldOffset("ob_flags", table);
    }
  } else if (AtLeast(12)) {
    auto* table = k64Bit ? py312_13_64bit_pyobject_fields : py312_13_32bit_pyobject_fields;
    o.refcnt = FindFieldOffset("ob_refcnt", table);
    o.type = FindFieldOffset("ob_type", table);
  } else {
    o.refcnt = FindFieldOffset("ob_refcnt", pre312_pyobject_fields);
    o.type = FindFieldOffset("ob_type", pre312_pyobject_fields);
  }
  if (api.pydebug_build) {
    for (XPy_ssize_t* f : {&o.refcnt, &o.type, &o.mutex, &o.overflow, &o.flags})
      if (*f != -1) *f += 2 * P;
  }
  Log("pyobject_offsets: refcnt=%i type=%i mutex=%i overflow=%i flags=%i\n", int(o.refcnt),
      int(o.type), int(o.mutex), int(o.overflow), int(o.flags));
}

void ComputeTypeObjectOffsets() {
  auto& t = api.typeobject_offsets;
  t.tp_basicsize = FindFieldOffset("tp_basicsize", typeobject_fields);
  t.tp_vectorcall_offset = FindFieldOffset("tp_vectorcall_offset", typeobject_fields);
  t.tp_flags = FindFieldOffset("tp_flags", typeobject_fields);
  t.tp_base = FindFieldOffset("tp_base", typeobject_fields);
#ifdef _WIN32
  // The Windows runtimes' compiler aligns nothing beyond a double.
  api.max_align = 8;
#else
  api.max_align = alignof(std::max_align_t);
#endif
  Log("typeobject: tp_basicsize offset = %i, tp_vectorcall_offset offset = %i, max_align = %i\n",
      int(t.tp_basicsize), int(t.tp_vectorcall_offset), int(api.max_align));
}

void ComputeFrameOffsets() {
  auto& f = api.frame_offsets;
  f = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  XPy_FieldWithSize* table = nullptr;
  int minor = api.minor_version;
  if (!Py3() || minor <= 3) table = frame_fields_pre_py3d4;
  else if (minor <= 6) table = frame_fields_py3d4;
  else if (minor <= 9) table = frame_fields_py3d7;
  else if (minor == 10) table = frame_fields_py3d10;
  if (api.major_version > 3 || table == nullptr) return;
  f.lineno = FindFieldOffset("f_lineno", table);
  f.code = FindFieldOffset("f_code", table);
  f.builtins = FindFieldOffset("f_builtins", table);
  f.trace = FindFieldOffset("f_trace", table);
  f.iblock = FindFieldOffset("f_iblock", table);
  f.locals = FindFieldOffset("f_locals", table);
  f.globals = FindFieldOffset("f_globals", table);
  f.back = FindFieldOffset("f_back", table);
  if (!Py3() || minor < 10) f.stacktop = FindFieldOffset("f_stacktop", table);
  else f.state = FindFieldOffset("f_state", table);
}

void ComputeCFrameOffsets() {
  auto& c = api.cframe_offsets;
  c.current_frame = -1;
  if (!Py3()) return;
  // 3.10's record has no current frame: it stays -1 there.
  if (api.minor_version == 11) c.current_frame = FindFieldOffset("current_frame", py3d11_cframe_fields);
  else if (api.minor_version == 12) c.current_frame = FindFieldOffset("current_frame", py3d12_cframe_fields);
}

void ComputeTStateOffsets() {
  auto& t = api.tstate_offsets;
  XPy_FieldWithSize* table = nullptr;
  int minor = api.minor_version;
  if (api.major_version == 2) table = py2_tstate_fields;
  else if (api.major_version == 3) {
    if (minor <= 3) table = py3d0_tstate_fields;
    else if (minor <= 6) table = py3d4_tstate_fields;
    else if (minor <= 9) table = py3d7_tstate_fields;
    else if (minor == 10) table = py3d10_tstate_fields;
    else if (minor == 11) table = py3d11_tstate_fields;
    else if (minor == 12) table = py3d12_tstate_fields;
    else if (minor == 13) table = py3d13_tstate_fields;
    else if (minor == 14) table = py3d14_tstate_fields;
  }
  if (table == nullptr) {
    std::fputs("Cannot find tstate fields for this python version\n", stderr);
    t = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    return;
  }
  t.next = FindFieldOffset("next", table);
  t.interp = FindFieldOffset("interp", table);
  t.c_tracefunc = FindFieldOffset("c_tracefunc", table);
  t.c_traceobj = FindFieldOffset("c_traceobj", table);
  t.tracing = FindFieldOffset("tracing", table);
  t.use_tracing = FindFieldOffsetMissingOk("use_tracing", table);
  t.thread_id = FindFieldOffset("thread_id", table);
  t.what_event = FindFieldOffsetMissingOk("what_event", table);
  t.dict = FindFieldOffset("dict", table);
  if (AtLeast(11)) {
    t.frame = -1;
    t.cframe = FindFieldOffset(minor <= 12 ? "cframe" : "current_frame", table);
  } else {
    t.frame = FindFieldOffset("frame", table);
    t.cframe = -1;
  }
}

// Gives the configuration record embedded in an interpreter-state table its measured
// size; false when it cannot be measured.
bool SizeEmbeddedRecord(XPy_FieldWithSize* table, const char* entry,
                        const XPy_FieldWithSize* record) {
  XPy_FieldWithSize* e = FindEntry(table, entry);
  XPy_ssize_t size = FindSizeOfAllFields(record);
  if (e == nullptr || size == -1) return false;
  e->size = size;
  return true;
}

void ComputeInterpreterStateOffsets() {
  auto& i = api.interpreter_state_offsets;
  i.eval_frame = -1;
  if (!Py3()) return;
  switch (api.minor_version) {
    case 6:
      i.eval_frame = FindFieldOffset("eval_frame", py3d6_interpreter_state_fields);
      break;
    case 7:
      if (SizeEmbeddedRecord(py3d7_interpreter_state_fields, "core_config",
                             py3d7_core_config_fields) &&
          SizeEmbeddedRecord(py3d7_interpreter_state_fields, "config",
                             py3d7_main_interpreter_config_fields))
        i.eval_frame = FindFieldOffset("eval_frame", py3d7_interpreter_state_fields);
      break;
    case 8:
      if (SizeEmbeddedRecord(py3d8_interpreter_state_fields, "config", py3d8_pyconfig_fields))
        i.eval_frame = FindFieldOffset("eval_frame", py3d8_interpreter_state_fields);
      break;
    default:
      break;
  }
}

void ComputeLayoutOffsets() {
  ComputeFrameOffsets();
  ComputeCFrameOffsets();
  ComputeTStateOffsets();
  ComputeInterpreterStateOffsets();
}

void SetRefcountFlags(bool keeps_totals) {
  api.refcnt_is_32bit = AtLeast(12) ? 1 : 0;
  api.can_update_refcount_directly =
      !api.pydebug_build && api.pyobject_offsets.refcnt != -1 && !keeps_totals;
  // A 32-bit runtime marks immortal objects with large positive counts from 3.12 on, so
  // the sign test cannot tell them.
  if (!k64Bit && AtLeast(12)) api.can_update_refcount_directly = 0;
}

// The module-creation entries, in the order they are tried.
struct InitEntry {
  const char* name;
  int major;
  int debug;
};
const InitEntry kInitEntries[] = {
    {k64Bit ? "Py_InitModule4_64" : "Py_InitModule4", 2, 0},
    {k64Bit ? "Py_InitModule4TraceRefs_64" : "Py_InitModule4TraceRefs", 2, 1},
    {"PyModule_Create2", 3, 0},
    {"PyModule_Create2TraceRefs", 3, 1},
};

#ifdef _WIN32
bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  return _wcsnicmp(text, prefix, std::wcslen(prefix)) == 0;
}
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The failure line of the scan, with the system's text for the last error.
void ReportScanFailure() {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  char fallback[29];
  const char* message = text;
  if (length == 0 || text == nullptr) {
    std::snprintf(fallback, sizeof fallback, "Windows Error 0x%X", unsigned(code));
    message = fallback;
  } else {
    while (length > 0) {
      unsigned char c = static_cast<unsigned char>(text[length - 1]);
      if (c > ' ' && c != '.' && c != 0x7f) break;
      text[--length] = '\0';
    }
  }
  std::fprintf(stderr, "Failure in ScanForLoadedPythonOnWin32: %s\n", message);
  if (text != nullptr) LocalFree(text);
}
#endif

bool FindInitFunction(const void* dll_ptr) {
  api.dll_ptr = dll_ptr;
  for (const InitEntry& e : kInitEntries) {
    void* found = GetPtrNullOk(dll_ptr, e.name);
    if (found == nullptr) continue;
    api.major_version = e.major;
    api.pydebug_build = e.debug;
    if (e.major == 2) api.Py_InitModule = reinterpret_cast<decltype(api.Py_InitModule)>(found);
    else api.PyModule_Create2 = reinterpret_cast<decltype(api.PyModule_Create2)>(found);
    return true;
  }
  return false;
}

bool BindEarlyNames() {
  for (const char* name : {"_PyMutex_LockSlow", "_PyMutex_UnlockSlow", "PyMutex_Lock",
                           "PyMutex_Unlock"})
    BindByRule(FunctionMember(name), name, Rule::kOptional);
  if (!BindRequired("Py_DecRef") || !BindRequired("PyErr_Occurred")) return false;
  if (!Py3() && !BindRequired("PyInt_AsSsize_t")) return false;
  BindByRule(FunctionMember("PyLong_AsSsize_t"), "PyLong_AsSsize_t", Rule::kFallback);
  BindByRule(FunctionMember("PyLong_FromSsize_t"), "PyLong_FromSsize_t", Rule::kFallback);
  return BindRequired("PyObject_GetItem") && BindRequired("PySys_GetObject");
}

bool BindOtherNames() {
  for (const Member& m : kFunctionMembers)
    if (!BindByRule(m, m.name, FunctionRule(m.name))) return false;
  BindFirstOf("_Py_IsFinalizing", {"_Py_IsFinalizing", "Py_IsFinalizing"});
  BindFirstOf("_PyCode_GetExtra", {"_PyCode_GetExtra", "PyUnstable_Code_GetExtra"});
  BindFirstOf("_PyCode_SetExtra", {"_PyCode_SetExtra", "PyUnstable_Code_SetExtra"});
  BindFirstOf("_PyEval_RequestCodeExtraIndex",
              {"_PyEval_RequestCodeExtraIndex", "PyUnstable_Eval_RequestCodeExtraIndex"});
  if (AtLeast(12)) {
    if (!BindRequired("PyEval_SetTraceAllThreads")) return false;
  } else {
    api.PyEval_SetTraceAllThreads = Backup_PyEval_SetTraceAllThreads;
  }
  // Python 2 has no erroring form of the dictionary look-up; its plain one stands in.
  if (Py3()) {
    if (!BindRequired("PyDict_GetItemWithError")) return false;
  } else {
    api.PyDict_GetItemWithError = api.PyDict_GetItem;
  }
  return BindUnicodeMembers() && BindDataMembers();
}

// Whether the runtime keeps reference totals (a debug build without reference
// tracing): counts changed in place would skew them.
bool KeepsReferenceTotals() {
  return GetPtrNullOk(api.dll_ptr, "_Py_RefTotal") != nullptr ||
         GetPtrNullOk(api.dll_ptr, "_Py_GetGlobalRefTotal") != nullptr;
}

int XPy_InitializeGlobalData(const void* dll_ptr) {
#ifdef _WIN32
  // The library is the one found among the loaded modules, whatever the caller gave.
  dll_ptr = GetPreferredPythonDllHandle(&is_cygwin);
  if (dll_ptr == nullptr) {
    api.failed_to_initialize = 1;
    Log("XPy_InitializeGlobalData() failed\n");
    return -1;
  }
#endif
  if (!FindInitFunction(dll_ptr)) {
    api.failed_to_initialize = 1;
    std::fputs("Failed to find module init function\n", stderr);
    Log("XPy_InitializeGlobalData() failed\n");
    return -1;
  }
  bool free_threaded = false;
  if (Py3()) {
    void* probe = GetPtrNullOk(dll_ptr, "_Py_GetThreadLocal_Addr");
    free_threaded = probe != nullptr;
    Log("IsFreeThreadingBuild(): c_func_ptr = %p\n", probe);
  }
  Log("FindInitFunction() succeeded major_version = %i, free_t_build = %i, pydebug_build = %i\n",
      api.major_version, int(free_threaded), api.pydebug_build);
  api.can_update_refcount_directly = 0;
  api.refcnt_is_32bit = 0;
  if (!BindEarlyNames()) {
    Log("XPy_InitializeGlobalData() failed\n");
    return -1;
  }
  ReadVersions();
  ComputeObjectOffsets(free_threaded);
  if (api.major_version > 2 && api.minor_version > 7) ComputeTypeObjectOffsets();
  if (!BindOtherNames()) {
    Log("XPy_InitializeGlobalData() failed\n");
    return -1;
  }
  if (!Py3()) {
    api.PyBytes_AsString = api.PyString_AsString;
    api.PyBytes_FromString = api.PyString_FromString;
    api.PyBytes_Size = api.PyString_Size;
    api.PyBytes_Type_ptr = api.PyString_Type_ptr;
  }
  api.failed_to_initialize = 0;
  Log("XPy_InitializeGlobalData() succeeded\n");
  return 0;
}

void InitCachedPid() {
#ifdef _WIN32
  api.cached_pid = static_cast<pid_t>(GetCurrentProcessId());
#else
  api.cached_pid = getpid();
  if (!gForkHandlerRegistered && pthread_atfork(nullptr, nullptr, XPy_OnForkInChild) == 0)
    gForkHandlerRegistered = 1;
#endif
}

XPyInterpreterState* CurrentInterpreter() {
  XPyThreadState* ts = api.PyThreadState_Get();
  if (ts == nullptr || api.tstate_offsets.interp == -1) return nullptr;
  return XPy_ReadField<XPyInterpreterState*>(ts, api.tstate_offsets.interp);
}

// Module definitions live as long as the process: the interpreter keeps pointers to
// them.  Each is chained, through its last word, to a process-wide list so that it
// stays reachable.
constexpr std::size_t kModuleDefBlockSize = 2048;
void* gModuleDefs = nullptr;
void* KeepModuleDef(void* block) {
  if (block == nullptr) return nullptr;
  std::memcpy(static_cast<char*>(block) + kModuleDefBlockSize - sizeof(void*), &gModuleDefs,
              sizeof(void*));
  gModuleDefs = block;
  return block;
}

void* ModuleDefOrNull(void* block, const char* field, const void* value) {
  XPy_ssize_t at = FindFieldOffset(field, py3_mod_def_fields);
  if (at == -1) return nullptr;
  std::memcpy(static_cast<char*>(block) + at, &value, sizeof value);
  return block;
}

}  // namespace

#ifdef _WIN32
// ---------------------------------------------------------------------------
// The runtime library among the loaded modules.

int is_cygwin = 0;

bool IsPythonDllFileName(const wchar_t* name, int* is_libpython) {
  *is_libpython = 0;
  std::size_t n = std::wcslen(name);
  if (n < 5 || _wcsicmp(name + n - 4, L".dll") != 0) return false;
  if (n >= 12 && StartsWithNoCase(name, L"python")) {
    if (!IsDigit(name[6]) || !IsDigit(name[7])) return false;
    const wchar_t* rest = name + (IsDigit(name[8]) ? 9 : 8);
    return StartsWithNoCase(rest, L".dll") || StartsWithNoCase(rest, L"_d.dll");
  }
  if (n >= 16 && StartsWithNoCase(name, L"libpython")) {
    if (!IsDigit(name[9]) || name[10] != L'.' || !IsDigit(name[11])) return false;
    *is_libpython = 1;
    return true;
  }
  if (StartsWithNoCase(name, L"msys-python"))
    return n > 13 && IsDigit(name[11]) && name[12] == L'.' && IsDigit(name[13]);
  return false;
}

void* ScanForLoadedPythonOnWin32(int* cygwin, void* preferred) {
  *cygwin = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ReportScanFailure();
    return nullptr;
  }
  MODULEENTRY32W entry;
  entry.dwSize = sizeof entry;
  HMODULE result = nullptr;
  int result_is_libpython = 0;
  bool cygwin_seen = false;
  bool failed = false;
  for (BOOL more = Module32FirstW(snapshot, &entry); !failed;
       more = Module32NextW(snapshot, &entry)) {
    if (!more) {
      failed = GetLastError() != ERROR_NO_MORE_FILES;
      break;
    }
    if (result != nullptr && cygwin_seen) break;
    Log("mod_entry.szModule = %S\n", entry.szModule);
    int is_libpython = 0;
    if (IsPythonDllFileName(entry.szModule, &is_libpython)) {
      Log("Found maybe python dll: szModule = %S\n", entry.szModule);
      HMODULE maybe_dll_handle = nullptr;
      if (!GetModuleHandleExW(0, entry.szModule, &maybe_dll_handle)) {
        failed = true;
        break;
      }
      // The extra reference of the look-up is not kept: the module stays loaded.
      FreeLibrary(maybe_dll_handle);
      if (preferred != nullptr && maybe_dll_handle != preferred) {
        Log("maybe_dll_handle does not match preferred_handle\n");
        continue;
      }
      bool valid = false;
      for (const InitEntry& e : kInitEntries)
        valid = valid || GetProcAddress(maybe_dll_handle, e.name) != nullptr;
      if (valid) {
        Log("Found valid dll: maybe_dll_handle = %p\n", static_cast<void*>(maybe_dll_handle));
        result = maybe_dll_handle;
        result_is_libpython = is_libpython;
      } else {
        Log("No valid init function\n");
      }
    } else if (StartsWithNoCase(entry.szModule, L"cygwin1.dll")) {
      Log("Setting *is_cygwin to TRUE\n");
      cygwin_seen = true;
    }
  }
  if (failed) ReportScanFailure();
  CloseHandle(snapshot);
  if (failed) return nullptr;
  *cygwin = cygwin_seen && result_is_libpython ? 1 : 0;
  return result;
}

void* GetPreferredPythonDllHandle(int* cygwin) {
  constexpr DWORD kBufferSize = 40;
  wchar_t env_val_buffer[kBufferSize];
  void* preferred_handle = nullptr;
  DWORD r = GetEnvironmentVariableW(L"ZIRKDB_XPY_PREFERRED_DLLHANDLE", env_val_buffer, kBufferSize);
  if (r == 0 || r > kBufferSize) {
    if (r == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      Log("Environment value not found\n");
    else
      Log("GetEnvironmentVariableW() failed: r = %i\n", int(r));
  } else {
    Log("env val = %S\n", env_val_buffer);
    if (env_val_buffer[0] == L'\0') {
      Log("env_val_buffer is empty\n");
    } else {
      errno = 0;
      unsigned long long value = std::wcstoull(env_val_buffer, nullptr, 16);
      if (errno != 0)
        Log("wcstoull() failed: errno = %i\n", errno);
      else
        preferred_handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
    }
  }
  Log("preferred_handle = %p\n", preferred_handle);
  if (preferred_handle != nullptr) {
    if (void* found = ScanForLoadedPythonOnWin32(cygwin, preferred_handle)) return found;
  }
  return ScanForLoadedPythonOnWin32(cygwin, nullptr);
}
#endif

// ---------------------------------------------------------------------------
// The offset walk.

XPy_ssize_t FindFieldOffsetMissingOk(const char* name, const XPy_FieldWithSize* fields) {
  XPy_ssize_t offset = 0;
  bool first = true;
  for (; fields->name != nullptr; ++fields) {
    XPy_ssize_t size = fields->size;
    bool head = std::strcmp(fields->name, kObjectHead) == 0;
    bool var_head = std::strcmp(fields->name, kVarObjectHead) == 0;
    if (head || var_head) {
      XPy_ssize_t type_at = api.pyobject_offsets.type;
      if (type_at <= 0) return -1;
      size = type_at + P + (var_head ? XPy_ssize_t(sizeof(XPy_ssize_t)) : 0);
    }
    if (size <= 0) return -1;
    if (!first) {
      XPy_ssize_t align = size < P ? size : P;
      offset = (offset + align - 1) / align * align;
    }
    first = false;
    if (name != nullptr && std::strcmp(fields->name, name) == 0) return offset;
    offset += size;
  }
  return name == nullptr ? offset : -1;
}

XPy_ssize_t FindFieldOffset(const char* name, const XPy_FieldWithSize* fields) {
  XPy_ssize_t offset = FindFieldOffsetMissingOk(name, fields);
  if (offset == -1) std::fprintf(stderr, "Unable to find field offset for: %s\n", name);
  return offset;
}

XPy_ssize_t FindSizeOfAllFields(const XPy_FieldWithSize* fields) {
  XPy_ssize_t size = FindFieldOffsetMissingOk(nullptr, fields);
  if (size == -1) std::fputs("Unable to find size of all fields\n", stderr);
  return size;
}

// ---------------------------------------------------------------------------
// Binding entries.

int XPy_InitializeWithDllPtr(const void* dll_ptr) {
  if (api.failed_to_initialize) {
    XPy_TryToRaiseImportError();
    return -1;
  }
  if (api.initialized) return 0;
  if (XPy_InitializeGlobalData(dll_ptr) != 0) return -1;
  ComputeLayoutOffsets();
  InitCachedPid();
  api.initialized = 1;
  SetRefcountFlags(KeepsReferenceTotals());
  return 0;
}

void XPy_TryToRaiseImportError() {
#ifdef _WIN32
  if (api.dll_ptr == nullptr) {
    api.dll_ptr = GetPreferredPythonDllHandle(&is_cygwin);
    if (api.dll_ptr == nullptr) {
      api.failed_to_initialize = 1;
      return;
    }
  }
#endif
  const void* lib = api.dll_ptr;
  if (api.PyErr_Format == nullptr)
    api.PyErr_Format = reinterpret_cast<decltype(api.PyErr_Format)>(GetPtrNullOk(lib, "PyErr_Format"));
  if (api.PyExc_ImportError == nullptr) {
    auto* where = static_cast<XPyObject**>(GetPtrNullOk(lib, "PyExc_ImportError"));
    if (where != nullptr) api.PyExc_ImportError = *where;
  }
  if (api.PyErr_Occurred == nullptr)
    api.PyErr_Occurred =
        reinterpret_cast<decltype(api.PyErr_Occurred)>(GetPtrNullOk(lib, "PyErr_Occurred"));
  if (api.PyErr_Format == nullptr || api.PyExc_ImportError == nullptr) return;
  if (api.PyErr_Occurred == nullptr || api.PyErr_Occurred() == nullptr)
    api.PyErr_Format(api.PyExc_ImportError, "Unable to init XPy");
}

int XPy_Initialize() {
  if (!gFailOnImport && XPy_InitializeWithDllPtr(nullptr) == 0) return 0;
  XPy_TryToRaiseImportError();
  return -1;
}

void* XPy_LookupPythonFunction(const char* name) { return GetPtrNullOk(api.dll_ptr, name); }

int XPy_GetMajorVersion() { return api.major_version; }
int XPy_GetMinorVersion() { return api.minor_version; }

XPyObject* XPy_BorrowType(XPyObject* obj) {
  XPyObject* type = api.PyObject_Type(obj);
  if (type != nullptr) XPy_DoDecRef(type);
  return type;
}

int XPy_PyObjectsEqual(XPyObject* a, XPyObject* b) {
  if (api.PyObject_RichCompareBool != nullptr) return api.PyObject_RichCompareBool(a, b, kXPyEQ);
  int result = api.PyObject_Compare(a, b);
  if (result == -1 && api.PyErr_Occurred()) return -1;
  return result == 0 ? 1 : 0;
}

void* XPy_CreatePy3ModuleDef(const XPyModuleDef* def) {
  constexpr int kSlots = 5;
  void* block = std::calloc(1, kModuleDefBlockSize);
  auto* slots = static_cast<XPyModuleDef_Slot*>(std::calloc(kSlots, sizeof(XPyModuleDef_Slot)));
  if (block == nullptr || slots == nullptr) {
    std::free(block);
    std::free(slots);
    return nullptr;
  }
  if (!ModuleDefOrNull(block, "m_name", def->m_name) ||
      !ModuleDefOrNull(block, "m_doc", def->m_doc) ||
      !ModuleDefOrNull(block, "m_size", reinterpret_cast<const void*>(def->m_size)) ||
      !ModuleDefOrNull(block, "m_methods", def->m_methods))
    return nullptr;
  if (api.minor_version <= 4 && Py3()) {
    if (def->m_create != nullptr)
      std::fputs("Setting multi-phase module loading functions not supported before 3.5", stderr);
    return KeepModuleDef(block);
  }
  if (!ModuleDefOrNull(block, "m_traverse", reinterpret_cast<const void*>(def->m_traverse)) ||
      !ModuleDefOrNull(block, "m_clear", reinterpret_cast<const void*>(def->m_clear)) ||
      !ModuleDefOrNull(block, "m_free", reinterpret_cast<const void*>(def->m_free)))
    return nullptr;
  int n = 0;
  if (def->m_create != nullptr)
    slots[n++] = {kXPyModCreate, reinterpret_cast<void*>(def->m_create)};
  if (def->m_exec != nullptr) slots[n++] = {kXPyModExec, reinterpret_cast<void*>(def->m_exec)};
  if (def->m_no_gil_support_flag != 0 && AtLeast(13))
    slots[n++] = {kXPyModGil, reinterpret_cast<void*>(std::intptr_t(def->m_no_gil_support_flag))};
  if (n == 0) {
    std::free(slots);
    return KeepModuleDef(block);
  }
  if (AtLeast(12))
    slots[n++] = {kXPyModMultipleInterpreters,
                  reinterpret_cast<void*>(std::intptr_t(def->m_multiple_interp_flag))};
  slots[n] = {0, nullptr};
  return KeepModuleDef(ModuleDefOrNull(block, "m_slots", slots));
}

XPyObject* XPy_InitModule(const char* name, XPyMethodDef* methods) {
  XPyModuleDef def{};
  def.m_name = name;
  def.m_size = -1;
  def.m_methods = methods;
  if (!api.initialized && XPy_Initialize() != 0) return nullptr;
  if (!Py3()) return api.Py_InitModule(name, methods, nullptr, nullptr, api.api_version);
  void* made = XPy_CreatePy3ModuleDef(&def);
  if (made == nullptr) return nullptr;
  return api.PyModule_Create2(made, api.api_version);
}

XPyObject* XPyModuleDef_Init(const XPyModuleDef* def) {
  if (!api.initialized && XPy_Initialize() != 0) return nullptr;
  if (api.PyModuleDef_Init == nullptr) {
    api.PyErr_SetString(api.PyExc_ImportError,
                        "multi-phase module initialization needs Python 3.5 or later");
    return nullptr;
  }
  void* made = XPy_CreatePy3ModuleDef(def);
  if (made == nullptr) return nullptr;
  return api.PyModuleDef_Init(made);
}

// ---------------------------------------------------------------------------
// The frame evaluation hook of the current interpreter.

XPyFrameEvalFunctionNoThreadState XPy_GetEvalFrameFunctionNoThreadState() {
  XPy_ssize_t at = api.interpreter_state_offsets.eval_frame;
  XPyInterpreterState* interp = at == -1 ? nullptr : CurrentInterpreter();
  if (interp == nullptr) return nullptr;
  return XPy_ReadField<XPyFrameEvalFunctionNoThreadState>(interp, at);
}

int XPy_SetEvalFrameFunctionNoThreadState(XPyFrameEvalFunctionNoThreadState func) {
  XPy_ssize_t at = api.interpreter_state_offsets.eval_frame;
  XPyInterpreterState* interp = at == -1 ? nullptr : CurrentInterpreter();
  if (interp == nullptr) return -1;
  XPy_WriteField(interp, at, func);
  return 0;
}

namespace {

bool EvalFrameFuncsFor(bool ok_version, bool set) {
  if (!ok_version) return false;
  return set ? api.Private_PyInterpreterState_SetEvalFrameFunc != nullptr
             : api.Private_PyInterpreterState_GetEvalFrameFunc != nullptr;
}
bool WithThreadStateVersion() { return Py3() && (api.minor_version == 9 || api.minor_version == 10); }
bool InterpreterFrameVersion() { return Py3() && api.minor_version == 11; }

template <class Fn>
Fn GetEvalFrame(bool ok_version) {
  if (!EvalFrameFuncsFor(ok_version, false)) return nullptr;
  XPyInterpreterState* interp = CurrentInterpreter();
  if (interp == nullptr) return nullptr;
  return reinterpret_cast<Fn>(api.Private_PyInterpreterState_GetEvalFrameFunc(interp));
}

template <class Fn>
int SetEvalFrame(bool ok_version, Fn func) {
  if (!EvalFrameFuncsFor(ok_version, true)) return -1;
  XPyInterpreterState* interp = CurrentInterpreter();
  if (interp == nullptr) return -1;
  api.Private_PyInterpreterState_SetEvalFrameFunc(interp, reinterpret_cast<void*>(func));
  return 0;
}

}  // namespace

XPyFrameEvalFunctionWithThreadState XPy_GetEvalFrameFunctionWithThreadState() {
  return GetEvalFrame<XPyFrameEvalFunctionWithThreadState>(WithThreadStateVersion());
}
int XPy_SetEvalFrameFunctionWithThreadState(XPyFrameEvalFunctionWithThreadState func) {
  return SetEvalFrame(WithThreadStateVersion(), func);
}
XPyFrameEvalFunctionPyInterpreterFrame XPy_GetEvalFrameFunctionPyInterpreterFrame() {
  return GetEvalFrame<XPyFrameEvalFunctionPyInterpreterFrame>(InterpreterFrameVersion());
}
int XPy_SetEvalFrameFunctionPyInterpreterFrame(XPyFrameEvalFunctionPyInterpreterFrame func) {
  return SetEvalFrame(InterpreterFrameVersion(), func);
}

#ifdef _WIN32
void XPy_OnForkInChild() { api.cached_pid = static_cast<pid_t>(GetCurrentProcessId()); }
pid_t XPy_CurrentPid() { return api.cached_pid; }
#else
void XPy_OnForkInChild() { api.cached_pid = getpid(); }
pid_t XPy_CurrentPid() { return gForkHandlerRegistered ? api.cached_pid : getpid(); }
#endif

// ---------------------------------------------------------------------------
// Exported to the host.

XPY_EXPORT int XPy_DbgSetFailOnImport(int fail) {
  int previous = gFailOnImport;
  gFailOnImport = fail;
  return previous;
}

XPY_EXPORT int XPy_SetDPrintfFile(XPyObject* file, int fileno, void* win32_handle) {
  if (!api.initialized) {
    Log("XPy_SetDPrintfFile() called when global_XPy_C_API_Data.initialized is false\n");
    return 0;
  }
  init_dp_data(&gDP, 0);
  set_dp_data_file_obj(&gDP, file, fileno, win32_handle);
  return 1;
}

XPY_EXPORT int XPy_SetDPrintfNativeFile(int fileno, void* win32_handle) {
  init_dp_data(&gDP, 0);
  set_dp_data_file_obj(&gDP, nullptr, fileno, win32_handle);
  return 1;
}

XPY_EXPORT int XPy_SetDPrintfMask(int mask) {
  init_dp_data(&gDP, 0);
  int previous = get_dp_data_mask(&gDP);
  set_dp_data_mask(&gDP, mask);
  return previous;
}

// ---------------------------------------------------------------------------
// Introspection for the test probe.

namespace xpy {

const FieldTables kFieldTables[] = {
#define XPY_TABLE(t) {#t, t},
    XPY_TABLE(pre312_pyobject_fields) XPY_TABLE(py312_13_64bit_pyobject_fields)
    XPY_TABLE(py312_13_32bit_pyobject_fields) XPY_TABLE(py314_64bit_pyobject_fields)
    XPY_TABLE(py314_32bit_pyobject_fields) XPY_TABLE(free_t_pyobject_fields)
    XPY_TABLE(typeobject_fields) XPY_TABLE(py3_mod_def_fields)
    XPY_TABLE(frame_fields_pre_py3d4) XPY_TABLE(frame_fields_py3d4)
    XPY_TABLE(frame_fields_py3d7) XPY_TABLE(frame_fields_py3d10)
    XPY_TABLE(py3d10_cframe_fields) XPY_TABLE(py3d11_cframe_fields)
    XPY_TABLE(py3d12_cframe_fields) XPY_TABLE(py2_tstate_fields)
    XPY_TABLE(py3d0_tstate_fields) XPY_TABLE(py3d4_tstate_fields)
    XPY_TABLE(py3d7_tstate_fields) XPY_TABLE(py3d10_tstate_fields)
    XPY_TABLE(py3d11_tstate_fields) XPY_TABLE(py3d12_tstate_fields)
    XPY_TABLE(py3d13_tstate_fields) XPY_TABLE(py3d14_tstate_fields)
    XPY_TABLE(py3d6_interpreter_state_fields) XPY_TABLE(py3d7_interpreter_state_fields)
    XPY_TABLE(py3d7_core_config_fields) XPY_TABLE(py3d7_main_interpreter_config_fields)
    XPY_TABLE(py3d8_interpreter_state_fields) XPY_TABLE(py3d8_pyconfig_fields)
#undef XPY_TABLE
    {nullptr, nullptr}};

void ComputeOffsetsFor(int major, int minor, int debug, bool free_threaded, bool keeps_totals) {
  api.major_version = major;
  api.minor_version = minor;
  api.pydebug_build = debug;
  ComputeObjectOffsets(free_threaded);
  if (major > 2 && minor > 7) ComputeTypeObjectOffsets();
  ComputeLayoutOffsets();
  SetRefcountFlags(keeps_totals);
}

const XPy_FieldWithSize* FieldTableNamed(const char* name) {
  for (const FieldTables* t = kFieldTables; t->name != nullptr; ++t)
    if (std::strcmp(t->name, name) == 0) return t->fields;
  return nullptr;
}

void* FallbackFor(const char* member) {
  for (const Fallback& f : kFallbacks)
    if (std::strcmp(f.member, member) == 0) return f.function;
  return nullptr;
}

void ForEachMember(void (*visit)(const char* name, void* value, void* ctx), void* ctx) {
  for (const Member& m : kFunctionMembers) visit(m.name, GetMember(m.offset), ctx);
  for (const Member& m : kObjectMembers) visit(m.name, GetMember(m.offset), ctx);
  for (const Member& m : kExceptionMembers) visit(m.name, GetMember(m.offset), ctx);
  for (const Member& m : kTypeMembers) visit(m.name, GetMember(m.offset), ctx);
}

}  // namespace xpy
