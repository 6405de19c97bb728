// The tracer's core: its process-wide state and lifecycle, the native trace function
// with the debug-server lock, the stepping decision and the frames' trace functions,
// the thread hooks and the import hook.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug/tserver/fasttracer.h"
#include "debug/tserver/tracerclock.h"

tTracerData gSelf;
XPy_C_API_Data& api = global_XPy_C_API_Data;

XPyObject* MakeInt(long long value) {
  if (TracerPy3()) return api.PyLong_FromLongLong(value);
  return api.PyInt_FromSsize_t(static_cast<XPy_ssize_t>(value));
}

void LogAndClearFailure(const char* what) {
  if (gDPrintfFile != nullptr) {
    do_dprintf(kLogInternalFailures, "%s", what);
    do_dlogexception();
  }
  api.PyErr_Clear();
}

std::uint64_t get_ticks() { return ReadTracerClock(); }
std::uint64_t get_ticks_per_second() { return kTracerClockRate; }

namespace {

// The recursion limit raised for the tracer's own work at an event.
class RaisedRecursionLimit {
 public:
  explicit RaisedRecursionLimit(int by) : old_(api.Py_GetRecursionLimit()) {
    if (old_ != -1) api.Py_SetRecursionLimit(old_ + by);
  }
  ~RaisedRecursionLimit() {
    if (old_ != -1) api.Py_SetRecursionLimit(old_);
  }

 private:
  int old_;
};

// The thread state's tracing counter raised, so the tracer's own calls make no events.
class TracingRaised {
 public:
  explicit TracingRaised(XPyThreadState* ts) : ts_(ts) { increment_thread_state_tracing(ts_); }
  ~TracingRaised() { decrement_thread_state_tracing(ts_); }

 private:
  XPyThreadState* ts_;
};

bool IsNone(XPyObject* obj) { return obj == api.Py_None; }

// Where the events read a frame's trace function: the binding's field before 3.11; from
// 3.11 the field after the header, f_back and the interpreter frame once a live frame
// confirms it (set through the accessor, it shows there and reads back); until then,
// and where it does not, the accessor.  -2: not asked yet.
XPy_ssize_t gTraceField = -2;

void ConfirmTraceField(XPyObject* frame) {
  if (gTraceField != -2) return;
  gTraceField = api.frame_offsets.trace;
  if (gTraceField != -1 || !TracerAtLeast(11) || api.pyobject_offsets.type == -1 ||
      !is_frame_object(frame))
    return;
  const XPy_ssize_t at = api.pyobject_offsets.type + 3 * static_cast<XPy_ssize_t>(sizeof(void*));
  XRef before = XRef::borrow(borrow_frame_trace(frame));
  XRef probe(api.PyList_New(0));
  if (!probe) {
    api.PyErr_Clear();
    return;
  }
  if (XPy_ReadField<XPyObject*>(frame, at) != before.get()) return;
  set_frame_trace(frame, probe.get());
  bool seen = XPy_ReadField<XPyObject*>(frame, at) == probe.get() &&
              borrow_frame_trace(frame) == probe.get();
  set_frame_trace(frame, before.get());
  if (seen && XPy_ReadField<XPyObject*>(frame, at) == before.get()) gTraceField = at;
}

// The frame's trace function, borrowed, or null; `is_frame` whether the frame is of the
// frame type itself.
inline XPyObject* frame_trace(XPyObject* frame, bool is_frame) {
  if (gTraceField >= 0 && is_frame) return XPy_ReadField<XPyObject*>(frame, gTraceField);
  return borrow_frame_trace(frame);
}
inline XPyObject* frame_trace(XPyObject* frame) {
  return frame_trace(frame, XPy_TypeOf(frame) == api.PyFrame_Type_ptr);
}

// Where a call event reads its frame's code and caller, in place of the accessors'
// new references (and, from 3.11, the caller's frame object they may make): before
// 3.11 the binding's fields of the frame object; from 3.11 the frame object's
// interpreter frame, and in it the code, the previous frame, the frame object it has
// and its owner, at each version's layout.  Taken only once the caller's whole stack,
// read both ways, agrees (`ConfirmFrameLayout`); until then, and where it does not, the
// accessors.
struct tFrameLayout {
  int state = -2;  // 1 confirmed, -1 refused, -2 not decided yet
  bool interp_frames = false;  // from 3.11: the fields below are of the interpreter frame
  XPy_ssize_t back = -1, code = -1, iframe = -1, previous = -1, frame_obj = -1, owner = -1;
  std::uintptr_t code_tag = 0;  // 3.14: the tag bits of its reference to the code
  int first_skipped_owner = 0;  // owners from this one up keep no frame of Python code
};
tFrameLayout gFrameLayout;

// The version's offsets; false where there are none to try.
bool GuessFrameLayout(tFrameLayout* l) {
  const auto p = static_cast<XPy_ssize_t>(sizeof(void*));
  if (!TracerAtLeast(11)) {
    l->code = api.frame_offsets.code;
    l->back = api.frame_offsets.back;
    return l->code != -1 && l->back != -1;
  }
  // A free-threaded build (no single count in the header) lays its frames out otherwise.
  if (api.major_version != 3 || api.minor_version > 14 || api.pyobject_offsets.type == -1 ||
      api.pyobject_offsets.refcnt == -1)
    return false;
  l->interp_frames = true;
  l->back = api.pyobject_offsets.type + p;
  l->iframe = api.pyobject_offsets.type + 2 * p;
  switch (api.minor_version) {
    case 11:
      // f_func, f_globals, f_builtins, f_locals, f_code, frame_obj, previous,
      // prev_instr, int stacktop, bool is_entry, char owner.
      l->code = 4 * p, l->frame_obj = 5 * p, l->previous = 6 * p, l->owner = 8 * p + 5;
      l->first_skipped_owner = 2;
      break;
    case 12:
    case 13:
      // code, previous, f_funcobj, f_globals, f_builtins, f_locals, frame_obj,
      // instruction pointer, int stacktop, uint16 return_offset, char owner.
      l->code = 0, l->previous = p, l->frame_obj = 6 * p, l->owner = 8 * p + 6;
      l->first_skipped_owner = 3;
      break;
    default:
      // As 3.13 with a stack pointer in place of stacktop and a tagged code reference.
      l->code = 0, l->previous = p, l->frame_obj = 6 * p, l->owner = 9 * p + 2;
      l->code_tag = 3;
      l->first_skipped_owner = 3;
      break;
  }
  return true;
}

// The frame's code, borrowed, read at `l`.
inline XPyObject* ReadFrameCode(const tFrameLayout& l, XPyObject* frame) {
  if (!l.interp_frames) return XPy_ReadField<XPyObject*>(frame, l.code);
  const void* iframe = XPy_ReadField<const void*>(frame, l.iframe);
  auto bits = XPy_ReadField<std::uintptr_t>(iframe, l.code);
  return reinterpret_cast<XPyObject*>(bits & ~l.code_tag);
}

// The frame's caller as the accessor would answer, borrowed, read at `l`: true with it
// (null: none) when the layout tells it without making a frame object, false when it
// cannot.  From 3.11 the interpreter frames kept by C callers and a thread's base are
// passed over; a frame owned by its thread or a generator keeps a frame object once
// complete, and one that has it is complete, as no frame object is made before.
inline bool ReadFrameCaller(const tFrameLayout& l, XPyObject* frame, XPyObject** caller) {
  *caller = XPy_ReadField<XPyObject*>(frame, l.back);
  if (!l.interp_frames || *caller != nullptr) return true;
  const void* f = XPy_ReadField<const void*>(frame, l.iframe);
  for (int left = 64; left > 0; --left) {
    f = XPy_ReadField<const void*>(f, l.previous);
    if (f == nullptr) return true;
    int owner = XPy_ReadField<std::uint8_t>(f, l.owner);
    if (owner >= l.first_skipped_owner) continue;
    *caller = XPy_ReadField<XPyObject*>(f, l.frame_obj);
    return *caller != nullptr;
  }
  return false;
}

// Whether `l` reads `frame` as the accessors do: its code, and (the accessor asked first,
// so that the frame object it may make is there to read) its caller; from 3.11 also that
// the frame's interpreter frame names this frame object back and is owned by its thread
// or a generator.
bool FrameReadsAlike(const tFrameLayout& l, XPyObject* frame, const XRef& back) {
  if (XPy_TypeOf(frame) != api.PyFrame_Type_ptr) return false;
  if (l.interp_frames) {
    const void* iframe = XPy_ReadField<const void*>(frame, l.iframe);
    if (iframe == nullptr || XPy_ReadField<XPyObject*>(iframe, l.frame_obj) != frame ||
        XPy_ReadField<std::uint8_t>(iframe, l.owner) > 1)
      return false;
  }
  XRef code(api.PyFrame_GetCode(frame));
  XPyObject* caller = nullptr;
  return code && ReadFrameCode(l, frame) == code.get() && ReadFrameCaller(l, frame, &caller) &&
         caller == back.get();
}

// Decides the layout on the running stack from `frame` outward: taken when every frame
// reads alike and at least one has a caller; refused when one does not; left to a later
// stack when this one is too shallow to tell.
void ConfirmFrameLayout(XPyObject* frame) {
  if (gFrameLayout.state != -2) return;
  tFrameLayout l;
  if (!GuessFrameLayout(&l)) {
    gFrameLayout.state = -1;
    FT_LOG(kLogCore, "call events read frames through the accessors\n");
    return;
  }
  bool callers = false;
  XRef f = XRef::borrow(frame);
  for (int depth = 0; f && depth < 200; ++depth) {
    XRef back(api.PyFrame_GetBack(f.get()));
    if (!back && api.PyErr_Occurred()) {
      api.PyErr_Clear();
      return;
    }
    if (!FrameReadsAlike(l, f.get(), back)) {
      api.PyErr_Clear();
      gFrameLayout.state = -1;
      FT_LOG(kLogCore, "call events read frames through the accessors\n");
      return;
    }
    callers = callers || back;
    f = std::move(back);
  }
  if (!callers) return;
  l.state = 1;
  gFrameLayout = l;
  FT_LOG(kLogCore, "call events read frames in place\n");
}

// A call event's frame's code and caller, borrowed: read in place where the layout is
// confirmed for a frame object (`in_place`), else from the accessors, the reference kept
// in `kept`; null, with no error left, when the frame has no caller or the accessor
// fails.
inline XPyObject* call_code(XPyObject* frame, bool in_place, XRef* kept) {
  if (in_place) {
    XPyObject* code = ReadFrameCode(gFrameLayout, frame);
    if (code != nullptr && XPy_TypeOf(code) == api.PyCode_Type_ptr) return code;
  }
  kept->reset(get_frame_code(frame));
  if (!*kept) api.PyErr_Clear();
  return kept->get();
}
inline XPyObject* call_caller(XPyObject* frame, bool in_place, XRef* kept) {
  XPyObject* caller = nullptr;
  if (in_place && ReadFrameCaller(gFrameLayout, frame, &caller)) return caller;
  kept->reset(get_frame_back(frame));
  if (!*kept) api.PyErr_Clear();
  return kept->get();
}

// The monitoring interface's events of Python 3.12 that the dispatcher tells apart.
constexpr int kMonitoringPyUnwind312 = 12;


int ReportClearedFailure(const char* what) {
  LogAndClearFailure(what);
  return 0;
}

// Calls `callback` with no arguments; a failure is logged and cleared.
void CallLoggingFailure(XPyObject* callback, const char* what) {
  XRef result(api.PyObject_CallObject(callback, nullptr));
  if (!result) ReportClearedFailure(what);
}

int do_callback(XPyObject* callback, XPyObject* frame, XPyObject* arg) {
  XRef result(arg != nullptr ? do_two_arg_call(callback, frame, arg)
                             : do_one_arg_call(callback, frame));
  return result ? 0 : -1;
}

void set_native_trace(XPyThreadState* ts, tThreadData* td) {
  if (td->tstate_trace_function_set) return;
  if (set_thread_state_trace_cfunc(ts, c_dispatch, gSelf.trace_function) == 0)
    td->tstate_trace_function_set = 1;
  else
    FT_LOG(kLogCore, "Unable to set tracer in tstate %p, current tstate is %p\n",
           static_cast<void*>(ts), static_cast<void*>(api.PyThreadState_Get()));
}

void clear_native_trace(XPyThreadState* ts, tThreadData* td) {
  if (!td->tstate_trace_function_set) return;
  if (set_thread_state_trace_cfunc(ts, nullptr, nullptr) == 0)
    td->tstate_trace_function_set = 0;
  else
    FT_LOG(kLogCore, "Unable to set tracer in tstate %p, current tstate is %p\n",
           static_cast<void*>(ts), static_cast<void*>(api.PyThreadState_Get()));
}


void release_ctx_mutex(tDispatchCtx* ctx) {
  if (!ctx->mutex_acquired) return;
  ctx->mutex_acquired = 0;
  release_dbgserver_mutex(ctx->thread_data);
}

int dispatch_ctx_acquire_mutex(tDispatchCtx* ctx) {
  if (ctx->mutex_acquired) return 1;
  tThreadData* td = ctx->thread_data;
  if (!acquire_dbgserver_mutex(td)) {
    FT_LOG(kLogCore, "acquire_dbgserver_mutex failed: probable OS mutex error\n");
    return 0;
  }
  if (td->tracing && !td->removed_from_table &&
      td->tstate_id == reinterpret_cast<XPy_ssize_t>(api.PyThreadState_Get())) {
    ctx->mutex_acquired = 1;
    return 1;
  }
  FT_LOG(kLogCore, "Releasing acquired mutex in dispatch_ctx_acquire_mutex because callback "
                   "should not be made\n");
  FT_LOG(kLogCore, "  ->tracing = %d, ->removed_from_table = %d\n", td->tracing.get(),
         td->removed_from_table.get());
  release_dbgserver_mutex(td);
  return 0;
}

const char* FullPathText(XPyObject* frame) {
  const char* path = tracer_get_full_path(&gSelf.co_pathname_table, frame);
  return path != nullptr ? path : "";
}

// The code name of a frame's code as text, or "" when there is none.
std::string CodeNameOf(XPyObject* frame) {
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    return std::string();
  }
  const char* text = pystring_to_c_string(borrow_code_name(code.get()));
  return text != nullptr ? std::string(text) : std::string();
}

// Each start of tracing begins a session: frames may have returned unseen before it.
unsigned gNameWalkSession = 1;

bool PathEndsWith(const char* path, const char* tail) {
  std::string p(path);
  std::vector<char> buffer(p.begin(), p.end());
  buffer.push_back('\0');
  prune_py_c_or_o(buffer.data());
  std::size_t n = std::strlen(buffer.data()), m = std::strlen(tail);
  return n >= m && std::strcmp(buffer.data() + n - m, tail) == 0;
}

// The module's __import__ with its __module__ set to the builtins module's name: a new
// reference, or null with an exception.
XPyObject* NamedImportHook(XPyObject* module) {
  XRef hook(api.PyObject_GetAttrString(module, "__import__"));
  if (!hook) return nullptr;
  XRef module_name(XPy_MakeNameObject(TracerPy3() ? "builtins" : "__builtin__"));
  if (!module_name) return nullptr;
  if (api.PyObject_SetAttrString(hook.get(), "__module__", module_name.get()) < 0) return nullptr;
  return hook.release();
}

// The file key registered with the frame's code object: a new reference, or null with
// no exception when the frame has none.
XPyObject* RegisteredFrameKey(XPyObject* frame) {
  if (!is_frame_object(frame)) return nullptr;
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    return nullptr;
  }
  XPyObject* key = RegisteredPathnameKey(&gSelf.co_pathname_table, code.get());
  if (key == nullptr) api.PyErr_Clear();
  return key;
}

// The checksum callback's answer for the file: a new reference, or null with an
// exception.
XPyObject* CallChecksumCallback(const char* filename) {
  XRef name(XPy_MakeNameObject(filename));
  if (!name) return nullptr;
  return do_one_arg_call(gSelf.get_checksum_cb, name.get());
}

}  // namespace

// ---------------------------------------------------------------- state and lifecycle

void set_debug_thread_cb(XPyObject* cb) {
  XPyObject* old = gSelf.debug_thread_cb;
  if (cb != nullptr) XPy_DoIncRef(cb);
  StoreSummarized(gSelf.debug_thread_cb, cb);
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&gSelf.thread_data, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    if (auto* td = static_cast<tThreadData*>(e->clientData)) refresh_record_quiet_state(td);
  XPy_DoXDecRef(old);
}

int init_tracercore() {
  FT_LOG(kLogCore, "In init_tracercore()\n");
  SetGlobalState(gSelf.mutex_thread_id, -1);
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  gSelf.use_eval_frame = 1;
  gSelf.save_and_restore_errno = 1;
  init_thread_table(&gSelf.thread_data);
  CU_InitHashTable(&gSelf.sub_language_cache, sizeof(void*));
  // Empty breakpoint and exception tables from the start, so that every module function
  // answers before `init` as for nothing set; `init` starts them afresh.
  tracer_init_bp_ops_data(&gSelf.bp_ops_data, &gSelf.co_pathname_table, nullptr, 1);
  init_exception_filters();
  gSelf.file_ops_data = create_file_ops_data(&gUnsafeGlobalDPData);
  if (gSelf.file_ops_data == nullptr) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    return -1;
  }
  InitCOPathnameTable(&gSelf.co_pathname_table, gSelf.file_ops_data);
  gSelf.mutex = allocate_thread_mutex();
  SetGlobalState(gSelf.mutex_thread_id, -1);
  return 0;
}

int tracer_init(XPyObject* module, int exception_mode, XPyObject* install_thread_hooks_cb,
                  XPyObject* get_checksum_cb, XPyObject* idle_cb, XPyObject* line_cb,
                  float idle_period, XPyObject* return_cb, XPyObject* exception_cb,
                  XPyObject* quit_cb, XPyObject* import_cb, XPyObject* default_import,
                  XPyObject* internal_modules_map) {
  FT_LOG(kLogCore, "INIT CORE\n");
  SetGlobalState(gSelf.tracing, 0);
  SetGlobalState(gSelf.idle_period, static_cast<std::uint64_t>(
      idle_period * static_cast<float>(get_ticks_per_second())));
  SetGlobalState(gSelf.idling, 0);
  gSelf.exception_mode = exception_mode;
  // A second initialisation replaces the references the first one kept.
  XPy_ReplaceField(&gSelf.install_thread_hooks_cb, install_thread_hooks_cb);
  XPy_ReplaceField(&gSelf.get_checksum_cb, get_checksum_cb);
  XPy_ReplaceField(&gSelf.idle_cb, idle_cb);
  XPy_ReplaceField(&gSelf.line_cb, line_cb);
  XPy_ReplaceField(&gSelf.return_cb, return_cb);
  XPy_ReplaceField(&gSelf.exception_cb, exception_cb);
  XPy_ReplaceField(&gSelf.quit_cb, quit_cb);
  XPy_ReplaceField(&gSelf.import_cb, import_cb);
  XPy_ReplaceField(&gSelf.default_import, default_import);
  XPy_ReplaceField(&gSelf.internal_modules_map, internal_modules_map);
  if (gSelf.initialized) clear_thread_table(&gSelf.thread_data);
  gSelf.initialized = 1;
  XPy_ReplaceField(&gSelf.trace_module, module);
  XPyObject* trace_function = api.PyObject_GetAttrString(module, "trace_dispatch");
  if (trace_function == nullptr) return 0;
  XPy_DoXDecRef(gSelf.trace_function);
  gSelf.trace_function = trace_function;
  XPyObject* settrace = api.PySys_GetObject("settrace");
  if (settrace == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "Missing sys attribute: settrace");
    return 0;
  }
  XPy_ReplaceField(&gSelf.sys_settrace, settrace);
  XPy_ClearField(&gSelf.catch_all_code_objects);
  XPy_ClearField(&gSelf.always_stop_excepts);
  XPy_ClearField(&gSelf.never_stop_excepts);
  set_debug_thread_cb(nullptr);
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  gSelf.idle_instruction_count = 0;
  gSelf.idle_instruction_threshold = 10;
  gSelf.idle_time_threshold = 0;
  tracer_init_bp_ops_data(&gSelf.bp_ops_data, &gSelf.co_pathname_table, get_checksum_cb, 1);
  init_exception_filters();
  XPyObject* imports = api.PyList_New(0);
  if (imports == nullptr) return 0;
  XPy_DoXDecRef(gSelf.newly_imported_module_files);
  gSelf.newly_imported_module_files = imports;
  XPy_ClearField(&gSelf.import_hook);
  SetGlobalState(gSelf.import_cb_active, 0);
  gSelf.import_level = 0;

  bool hooks_equal = false;
  FT_LOG(kLogCore, "********************* INSTALLING TRACE HOOK ***********************\n");
  XRef hook(NamedImportHook(module));
  if (!hook) {
    api.PyErr_Clear();
  } else if (XPy_PyObjectsEqual(hook.get(), default_import)) {
    hooks_equal = true;
  } else {
    XPy_ReplaceField(&gSelf.import_hook, hook.get());
    XRef frame(get_thread_state_frame(api.PyThreadState_Get()));
    while (frame && !is_frame_object(frame.get())) frame = XRef(get_frame_back(frame.get()));
    if (frame) {
      XRef builtins(get_frame_builtins(frame.get()));
      if (builtins && XPy_IsInstanceOf(builtins.get(), api.PyDict_Type_ptr)) {
        if (api.PyDict_SetItemString(builtins.get(), "__import__", hook.get()) < 0)
          api.PyErr_Clear();
      } else if (!builtins) {
        api.PyErr_Clear();
      }
    } else {
      if (api.PyErr_Occurred()) api.PyErr_Clear();
      FT_LOG(kLogCore, "Did not install __import__ hook: no PyFrame found\n");
    }
    FT_LOG(kLogCore, "********************* DONE INSTALLING TRACE HOOK ***********************\n");
  }
  gSelf.sub_language_hooks = 0;
  ClearGlobalRef(gSelf.sub_language_pending_hooks);
  ClearGlobalRef(gSelf.sub_language_markers);
  XPy_ClearField(&gSelf.sub_language_module_paths);
  XPy_ClearField(&gSelf.sub_language_code_objects);
  CU_DeleteHashTable(&gSelf.sub_language_cache);
  CU_InitHashTable(&gSelf.sub_language_cache, sizeof(void*));
  gSelf.stat_instructions = 0;
  gSelf.stat_imports = 0;
  gSelf.pid = getpid();
  SetGlobalState(gSelf.thread_f_trace_update_count, 0);
  SetGlobalState(gSelf.pending_exc_count, 0);
  gSelf.use_eval_frame = 1;
  // A session before this one may have left its frame evaluation hook installed: the
  // interpreter's own function it calls is put back, not forgotten under the hook.
  update_eval_frame();
  init_idle_thread_data(&gSelf.global_idle_thread_data);
  gSelf.save_and_restore_errno = 1;
  if (hooks_equal) {
    api.PyErr_SetString(api.PyExc_AssertionError,
                        "The default import hook cannot be equal to our import hook");
    return 0;
  }
  return 1;
}

namespace {

void initial_module_scan() {
  XPyObject* modules = api.PySys_GetObject("modules");
  XRef values;
  if (modules != nullptr)
    values = XRef(api.PyMapping_Values != nullptr && TracerPy3()
                      ? api.PyMapping_Values(modules)
                      : api.PyObject_CallMethod(modules, "values", nullptr));
  XRef list(values && XPy_IsInstanceOf(values.get(), api.PyList_Type_ptr)
                ? XRef::borrow(values.get())
                : XRef(values ? api.PyObject_CallFunctionObjArgs(
                                    reinterpret_cast<XPyObject*>(api.PyList_Type_ptr),
                                    values.get(), nullptr)
                              : nullptr));
  if (!list) {
    ReportClearedFailure("Failure in initial_module_scan\n");
    return;
  }
  XPy_ssize_t n = api.PyList_Size(list.get());
  FT_LOG(kLogCore, "INITIAL MODULE SCAN: %i PREVIOUSLY LOADED MODULES\n", static_cast<int>(n));
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* mod = api.PyList_GetItem(list.get(), i);
    if (XPy_IsInstanceOf(mod, api.PyModule_Type_ptr)) register_module_direct(mod);
    if (api.PyErr_Occurred()) {
      ReportClearedFailure("Failure in initial_module_scan\n");
      return;
    }
  }
  XPyObject* argv = api.PySys_GetObject("argv");
  if (argv == nullptr) {
    api.PyErr_Clear();
    return;
  }
  if (XPy_IsInstanceOf(argv, api.PyList_Type_ptr) && api.PyList_Size(argv) > 0) {
    XPyObject* first = api.PyList_GetItem(argv, 0);
    const char* text = first != nullptr ? pystring_to_c_string(first) : nullptr;
    if (text != nullptr && text[0] != '\0') {
      XRef globals(api.PyDict_New());
      if (globals && api.PyDict_SetItemString(globals.get(), "__file__", first) == 0) {
        const char* full = resolve_module_full_path(&gSelf.co_pathname_table, globals.get(),
                                                      first, nullptr, 0);
        tracer_resolve_bp_filenames(&gSelf.bp_ops_data, full);
      }
    }
  }
  if (api.PyErr_Occurred()) ReportClearedFailure("Failure in initial_module_scan\n");
}

void initial_frame_scan() {
  bool failed = false;
  for_each_thread_state([&](XPyThreadState* ts) {
    if (failed) return;
    XRef frame(get_thread_state_frame(ts));
    while (frame && !failed) {
      if (is_frame_object(frame.get()) && !is_internal_frame(frame.get()) &&
          is_module_toplevel_frame(frame.get()) &&
          tracer_top_level_call(frame.get()) != 0)
        failed = true;
      if (!failed) frame = XRef(get_frame_back(frame.get()));
    }
  });
  if (failed || api.PyErr_Occurred()) ReportClearedFailure("Failure in initial_frame_scan\n");
}

// Every thread state of the interpreter with its record (found or made; a thread
// whose record cannot be made is passed over), the record held through the visit.
template <class F>
void for_each_thread_record(F&& visit) {
  for_each_thread_state([&](XPyThreadState* ts) {
    tThreadData* td = get_other_thread_data(&gSelf.thread_data, ts);
    if (td == nullptr) {
      api.PyErr_Clear();
      return;
    }
    tThreadDataHold hold(td);
    visit(ts, td);
  });
}

// Carries a failure of the debugger's thread-hook callback past the other steps.
class DeferredError {
 public:
  void Take() {
    if (type_ == nullptr && api.PyErr_Occurred()) api.PyErr_Fetch(&type_, &value_, &tb_);
    else api.PyErr_Clear();
  }
  bool Raise() {
    if (type_ == nullptr) return false;
    api.PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
    return true;
  }
  ~DeferredError() {
    XPy_DoXDecRef(type_);
    XPy_DoXDecRef(value_);
    XPy_DoXDecRef(tb_);
  }

 private:
  XPyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

}  // namespace

int tracer_start_trace() {
  FT_LOG(kLogCore, "START TRACING\n");
  if (gSelf.tracing) return 1;
  gSelf.stat_instructions = 0;
  ++gNameWalkSession;
  SetGlobalState(gSelf.tracing, 1);
  if (XRef caller{get_thread_state_frame(api.PyThreadState_Get())}) {
    ConfirmTraceField(caller.get());
    ConfirmFrameLayout(caller.get());
  } else {
    api.PyErr_Clear();
  }
  initial_module_scan();
  initial_frame_scan();
  XPyThreadState* self = api.PyThreadState_Get();
  if (TracerAtLeast(12)) {
    api.PyEval_SetTraceAllThreads(c_dispatch, gSelf.trace_function);
    for_each_thread_record([](XPyThreadState* ts, tThreadData* td) {
      td->tstate_trace_function_set = 1;
      install_tracer_into_frames(ts);
    });
  } else {
    for_each_thread_record([](XPyThreadState* ts, tThreadData* td) {
      // Setting another thread's trace function may run Python code (audit hooks, the
      // old trace object's release): its thread may have ended since.
      set_native_trace(ts, td);
      if (thread_state_listed(ts)) install_tracer_into_frames(ts);
    });
  }
  if (tThreadData* td = get_current_thread_data(&gSelf.thread_data)) set_native_trace(self, td);
  else api.PyErr_Clear();
  DeferredError hooks_error;
  if (install_start_thread_hooks(1) != 0) hooks_error.Take();
  update_eval_frame();
  start_idle_thread();
  if (hooks_error.Raise()) return 0;
  return 1;
}

int tracer_stop_trace() {
  FT_LOG(kLogCore, "in tracer_stop_trace()\n");
  SetGlobalState(gSelf.tracing, 0);
  XPyThreadState* self = api.PyThreadState_Get();
  if (TracerAtLeast(12)) {
    api.PyEval_SetTraceAllThreads(nullptr, nullptr);
    for_each_thread_state([](XPyThreadState* ts) {
      if (tThreadData* td = find_thread_data(&gSelf.thread_data, ts)) td->tstate_trace_function_set = 0;
      remove_tracer_from_frames(ts);
    });
  } else {
    for_each_thread_record([](XPyThreadState* ts, tThreadData* td) {
      set_native_trace(ts, td);
      if (thread_state_listed(ts)) remove_tracer_from_frames(ts);
    });
  }
  if (tThreadData* td = find_thread_data(&gSelf.thread_data, self)) clear_native_trace(self, td);
  DeferredError hooks_error;
  if (gSelf.install_thread_hooks_cb != nullptr && install_start_thread_hooks(0) != 0)
    hooks_error.Take();
  stop_idle_thread();
  if (hooks_error.Raise()) return 0;
  return 1;
}

int tracer_reset() {
  int ok = tracer_stop_trace();
  DeferredError stop_error;
  if (!ok) stop_error.Take();
  FT_LOG(kLogCore, "RESET THREAD TABLE\n");
  clear_thread_table(&gSelf.thread_data);
  SetGlobalState(gSelf.pending_exc_count, 0);
  SetGlobalState(gSelf.thread_f_trace_update_count, 0);
  clear_exception_filters();
  tracer_clear_bp_ops_data(&gSelf.bp_ops_data, &gSelf.co_pathname_table, gSelf.get_checksum_cb);
  XPyObject* imports = api.PyList_New(0);
  if (imports != nullptr) {
    XPy_DoXDecRef(gSelf.newly_imported_module_files);
    gSelf.newly_imported_module_files = imports;
  } else {
    api.PyErr_Clear();
  }
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  set_debug_thread_cb(nullptr);
  XPy_ClearField(&gSelf.always_stop_excepts);
  XPy_ClearField(&gSelf.never_stop_excepts);
  update_eval_frame();
  return stop_error.Raise() ? 0 : 1;
}

void tracer_destroy() {
  FT_LOG(kLogCore, "DESTROY REACHED\n");
  if (!tracer_reset()) api.PyErr_Clear();
  XPy_ClearField(&gSelf.catch_all_code_objects);
}

void tracer_fork_ok() {
  gSelf.pid = getpid();
  gSelf.idle_time_threshold = 0;
  idle_thread_fork_ok();
}

// ---------------------------------------------------------------- the debug-server lock

int acquire_dbgserver_mutex(tThreadData* td) {
  if (td->dbgserver_mutex_acquired_count > 0) {
    ++td->dbgserver_mutex_acquired_count;
    return 1;
  }
  // While it waits the thread gives up the interpreter lock; the record must outlive
  // a table cleared meanwhile.
  tDispatchCtx marker{};
  tDispatchCtx* kept = td->active_dispatch_ctx;
  if (kept == nullptr) SetRecordState(td, td->active_dispatch_ctx, &marker);
  int got = acquire_thread_mutex(gSelf.mutex, 1);
  if (kept == nullptr) SetRecordState(td, td->active_dispatch_ctx, nullptr);
  if (!got) return 0;
  SetGlobalState(gSelf.mutex_thread_id, td->thread_id);
  td->dbgserver_mutex_acquired_count = 1;
  if (idle_thread_in_use()) update_f_trace_lines_in_other_leaf_frames();
  return 1;
}

void release_dbgserver_mutex(tThreadData* td) {
  if (td->dbgserver_mutex_acquired_count <= 0) return;
  if (--td->dbgserver_mutex_acquired_count == 0) {
    if (gSelf.mutex_thread_id == td->thread_id) {
      SetGlobalState(gSelf.mutex_thread_id, -1);
      release_thread_mutex(gSelf.mutex);
      if (idle_thread_in_use()) update_f_trace_lines_in_other_leaf_frames();
    }
    free_thread_data_if_released(td);
  }
}

int dbgserver_mutex_held(tThreadData* td) {
  return gSelf.mutex_thread_id != -1 && gSelf.mutex_thread_id == td->thread_id &&
         td->dbgserver_mutex_acquired_count > 0;
}

// ---------------------------------------------------------------- frame tests

int is_internal_frame(XPyObject* frame) {
  // A registered code object answers from the file key kept with it: the walks over
  // the stack ask this of every frame on every call.
  XRef key(RegisteredFrameKey(frame));
  if (!key) {
    const char* path = tracer_get_full_path(&gSelf.co_pathname_table, frame);
    if (path == nullptr || path[0] == '\0') {
      if (api.PyErr_Occurred()) api.PyErr_Clear();
      return 0;
    }
    std::string copy(path);
    std::vector<char> buffer(copy.begin(), copy.end());
    buffer.push_back('\0');
    prune_py_c_or_o(buffer.data());
    key = XRef(XPy_MakeNameObject(buffer.data()));
  }
  if (!key || gSelf.internal_modules_map == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  int found = api.PyDict_Contains(gSelf.internal_modules_map, key.get());
  if (found < 0) {
    api.PyErr_Clear();
    return 0;
  }
  return found;
}

int is_module_toplevel_frame(XPyObject* frame) {
  XRef code(get_frame_code(frame));
  if (code) {
    // Optimized code (functions) never runs at module level: no locals object needed.
    int optimized = CodeIsOptimized(&gSelf.co_pathname_table, code.get());
    if (optimized == 1) return 0;
    if (optimized < 0) api.PyErr_Clear();
  }
  auto failed = [] {
    LogAndClearFailure("Failure in is_module_toplevel_frame\n");
    return 0;
  };
  XRef locals(get_frame_locals(frame));
  if (!locals) return failed();
  XRef globals(get_frame_globals(frame));
  if (!globals) return failed();
  return locals.get() == globals.get() ? 1 : 0;
}

namespace {

XPyObject* get_thread_name(XPyObject* frame) {
  // A failed step is logged; the answer is then the name known so far.
  auto logged = [](XPyObject* answer) {
    LogAndClearFailure("Failure in get_thread_name\n");
    return answer;
  };
  XRef code(get_frame_code(frame));
  if (!code) return logged(XPy_NewNone());
  XRef name(get_code_name(code.get()));
  if (!name) return logged(XPy_NewNone());
  XRef globals(get_frame_globals(frame));
  if (!globals) return logged(name.release());
  XRef cls(GetContainingClass(code.get(), globals.get()));
  if (!cls) return logged(name.release());
  if (IsNone(cls.get())) return name.release();
  XRef cls_name(GetPyClassName(cls.get()));
  if (!cls_name || IsNone(cls_name.get())) return name.release();
  XRef joined(TracerPy3() ? api.PyUnicode_FromFormat("%S.%S", cls_name.get(), name.get())
                          : api.PyString_FromFormat("%s.%s", api.PyString_AsString(cls_name.get()),
                                                    api.PyString_AsString(name.get())));
  if (!joined) {
    LogAndClearFailure("Failure in get_thread_name\n");
    return name.release();
  }
  return joined.release();
}

void detect_thread_name(tThreadData* td, XPyObject* frame) {
  XRef caller(get_frame_back(frame));
  if (!caller) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    return;
  }
  XRef name;
  // The walk's answer is kept only for a caller that is no thread's bootstrap.
  bool known = td->name_walk_session == gNameWalkSession && td->name_walk_frame == caller.get();
  XRef outer(known ? nullptr : get_frame_back(caller.get()));
  const char* bootstrap = TracerPy3() ? "_bootstrap_inner" : "__bootstrap_inner";
  if (!known && is_frame_object(caller.get()) && CodeNameOf(caller.get()) == "run" && outer &&
      CodeNameOf(outer.get()) == bootstrap) {
    const char* path = tracer_get_full_path(&gSelf.co_pathname_table, caller.get());
    XPyObject* name_frame =
        path != nullptr && PathEndsWith(path, "threading.py") ? frame : caller.get();
    name = XRef(get_thread_name(name_frame));
  } else {
    // The caller's part of the count holds while the caller runs: a thread that stays
    // unnamed (a shallow stack) walks its stack once per caller, not once per call.
    if (!known) {
      int count = 0;
      XRef outermost;
      XRef f = XRef::borrow(caller.get());
      while (f) {
        if (!is_internal_frame(f.get())) {
          ++count;
          outermost = XRef::borrow(f.get());
        }
        f = XRef(get_frame_back(f.get()));
      }
      XRef outer_name(outermost ? XPy_MakeNameObject(CodeNameOf(outermost.get()).c_str())
                                : nullptr);
      if (outermost && !outer_name) api.PyErr_Clear();
      XPy_ClearField(&td->name_walk_outermost);
      td->name_walk_outermost = outer_name.release();
      td->name_walk_count = count;
      td->name_walk_frame = caller.get();
      td->name_walk_session = gNameWalkSession;
    }
    int count = td->name_walk_count;
    XRef outermost_name = XRef::borrow(td->name_walk_outermost);
    if (!is_internal_frame(frame)) {
      ++count;
      if (!outermost_name) outermost_name = XRef(XPy_MakeNameObject(CodeNameOf(frame).c_str()));
    }
    if (count >= 5 && outermost_name) {
      const char* code_name = pystring_to_c_string(outermost_name.get());
      if (code_name != nullptr && std::strcmp(code_name, "_bootstrap") != 0 &&
          std::strcmp(code_name, "__bootstrap") != 0)
        name = std::move(outermost_name);
    }
  }
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  if (name && !IsNone(name.get())) {
    FT_LOG(kLogCore, "SET THREAD NAME %s\n", dprint_check_pystr(name.get()));
    XPy_ClearField(&td->thread_name);
    td->thread_name = name.release();
  }
}

// ---------------------------------------------------------------- stepping decision

}  // namespace

bool idle_period_passed() {
  if (!QuietFor(gSelf.quiet_state, kQuietForCount)) return false;
  return get_ticks() >= gSelf.idle_time_threshold;
}

// ---------------------------------------------------------------- sub-language hooks

namespace {

// The object entered for the frame's code object in `dict`, borrowed, or null.
XPyObject* LookupByFrameCode(XPyObject* dict, XPyObject* frame) {
  if (dict == nullptr || frame == nullptr || frame == api.Py_None) return nullptr;
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    return nullptr;
  }
  XPyObject* found = api.PyDict_GetItemWithError(dict, code.get());
  if (found == nullptr) api.PyErr_Clear();
  return found;
}

// A method call of the hook that answers a list; null (no error) for a failure or an
// answer that is not a non-empty list.
XPyObject* CallHookForList(XPyObject* hook, const char* method) {
  XRef result(api.PyObject_CallMethod(hook, method, nullptr));
  if (!result || !XPy_IsInstanceOf(result.get(), api.PyList_Type_ptr) ||
      api.PyList_Size(result.get()) == 0) {
    api.PyErr_Clear();
    return nullptr;
  }
  return result.release();
}

// 1 when every item of `list` was entered in `dict` with `hook` as value.
bool EnterAll(XPyObject* dict, XPyObject* list, XPyObject* hook) {
  for (XPy_ssize_t i = 0; i < api.PyList_Size(list); ++i)
    if (api.PyDict_SetItem(dict, api.PyList_GetItem(list, i), hook) < 0) {
      api.PyErr_Clear();
      return false;
    }
  return true;
}

void ClearSubLanguageState() {
  gSelf.sub_language_hooks = 0;
  ClearGlobalRef(gSelf.sub_language_pending_hooks);
  ClearGlobalRef(gSelf.sub_language_markers);
  XPy_ClearField(&gSelf.sub_language_module_paths);
  XPy_ClearField(&gSelf.sub_language_code_objects);
}

// Completes the pending hooks that can now name their markers, module paths and key code
// objects; the others stay pending for the next call event.
void complete_pending_hooks(tDispatchCtx* ctx) {
  XRef still(api.PyList_New(0));
  if (!still) {
    api.PyErr_Clear();
    return;
  }
  XRef pending = XRef::borrow(gSelf.sub_language_pending_hooks);
  XPy_ssize_t count = api.PyList_Size(pending.get());
  for (XPy_ssize_t i = 0; i < count; ++i) {
    XPyObject* hook = api.PyList_GetItem(pending.get(), i);
    if (!dispatch_ctx_acquire_mutex(ctx)) return;
    bool done = false;
    XRef markers(CallHookForList(hook, "_GetMarkerFrames"));
    if (markers && EnterAll(gSelf.sub_language_markers, markers.get(), hook)) {
      XRef paths(CallHookForList(hook, "_GetModulePaths"));
      if (paths && api.PyDict_SetItem(gSelf.sub_language_module_paths, hook, paths.get()) == 0)
        done = tracer_load_sub_language_frames(hook) == 1;
      api.PyErr_Clear();
    }
    if (!done && api.PyList_Append(still.get(), hook) < 0) api.PyErr_Clear();
  }
  if (gSelf.sub_language_pending_hooks != pending.get()) return;  // replaced meanwhile
  ReplaceGlobalRef(gSelf.sub_language_pending_hooks,
             api.PyList_Size(still.get()) > 0 ? still.get() : nullptr);
}

// The step kind handed to `_StopHere` for the record's stepping state.
int StepKind(tThreadData* td) {
  XPyObject* stop = td->stop_frame;
  XPyObject* ret = td->return_frame;
  if (stop == nullptr) return -1;
  bool no_return = ret == nullptr || ret == api.Py_None;
  if (stop == api.Py_None && no_return) return 0;
  if (!no_return) return 2;
  return tracer_sub_language_get_frame_category(td, stop) == 1 ? 1 : -1;
}

}  // namespace

int tracer_register_sub_language_hook(XPyObject* hook) {
  if (gSelf.sub_language_pending_hooks == nullptr)
    SetGlobalState(gSelf.sub_language_pending_hooks, api.PyList_New(0));
  if (gSelf.sub_language_markers == nullptr)
    SetGlobalState(gSelf.sub_language_markers, api.PyDict_New());
  bool made = gSelf.sub_language_pending_hooks != nullptr && gSelf.sub_language_markers != nullptr;
  for (XPyObject** slot : {&gSelf.sub_language_module_paths, &gSelf.sub_language_code_objects}) {
    if (*slot == nullptr && made) *slot = api.PyDict_New();
    made = made && *slot != nullptr;
  }
  if (!made) {
    ClearSubLanguageState();
    return -1;
  }
  if (api.PyList_Append(gSelf.sub_language_pending_hooks, hook) < 0) {
    ClearSubLanguageState();
    return -1;
  }
  gSelf.sub_language_hooks = 1;
  return 0;
}

int tracer_load_sub_language_frames(XPyObject* hook) {
  SavedException saved;
  if (gSelf.sub_language_code_objects == nullptr) return 0;
  XRef frames(api.PyObject_CallMethod(hook, "_GetSubLanguageFrames", nullptr));
  XPy_ssize_t size = frames && XPy_IsInstanceOf(frames.get(), api.PyList_Type_ptr)
                         ? api.PyList_Size(frames.get())
                         : (frames ? -1 : 0);
  if (!frames || size == 0) {
    FT_LOG(kLogCore, "Exception from _GetSubLanguageFrames in tracer_load_sub_language_frames\n");
    api.PyErr_Clear();
    return 0;
  }
  // An answer that is not a list enters nothing.
  if (size > 0 && !EnterAll(gSelf.sub_language_code_objects, frames.get(), hook)) return 0;
  return 1;
}

int tracer_sub_language_in_impl(tThreadData* td, XPyObject* frame) {
  if (td == nullptr || td->sub_language_hook == nullptr) return 0;
  XRef code(frame != nullptr && frame != api.Py_None ? get_frame_code(frame) : nullptr);
  if (!code) {
    api.PyErr_Clear();
    return 0;
  }
  void* key = code.get();
  if (CUt_HashEntry* e = CU_FindHashEntry(&gSelf.sub_language_cache, &key))
    return static_cast<int>(reinterpret_cast<std::intptr_t>(e->clientData));
  int value = 0;
  XPyObject* paths = gSelf.sub_language_module_paths != nullptr
                         ? api.PyDict_GetItemWithError(gSelf.sub_language_module_paths,
                                                       td->sub_language_hook)
                         : nullptr;
  if (paths == nullptr) api.PyErr_Clear();
  if (paths != nullptr && XPy_IsInstanceOf(paths, api.PyList_Type_ptr)) {
    const char* pathname = LookupCOPathname(&gSelf.co_pathname_table, code.get());
    if (pathname == nullptr) {
      if (!api.PyErr_Occurred()) return 0;
      if (gDPrintfFile != nullptr) {
        do_dprintf(kLogCore, "Could not find code object in tracer_sub_language_in_impl: %s:%s\n",
                   dprint_check_pystr(borrow_code_name(code.get())),
                   dprint_check_pystr(borrow_code_filename(code.get())));
        do_dlogexception();
      }
      api.PyErr_Clear();
      return -1;
    }
    std::string path(pathname);
    for (XPy_ssize_t i = 0; i < api.PyList_Size(paths); ++i) {
      XPyObject* pair = api.PyList_GetItem(paths, i);
      if (!XPy_IsInstanceOf(pair, api.PyTuple_Type_ptr) || api.PyTuple_Size(pair) != 2) continue;
      const char* prefix = pystring_to_c_string(api.PyTuple_GetItem(pair, 0));
      if (prefix == nullptr || std::strncmp(path.c_str(), prefix, std::strlen(prefix)) != 0)
        continue;
      long long category = api.PyLong_AsLongLong(api.PyTuple_GetItem(pair, 1));
      if (category == -1) {
        api.PyErr_Clear();
        return -1;
      }
      value = static_cast<int>(category);
      break;
    }
  }
  int fresh;
  if (CUt_HashEntry* e = CU_CreateHashEntry(&gSelf.sub_language_cache, &key, &fresh))
    e->clientData = reinterpret_cast<void*>(static_cast<std::intptr_t>(value));
  return value;
}

int tracer_sub_language_get_frame_category(tThreadData* td, XPyObject* frame) {
  if (td == nullptr || td->sub_language_hook == nullptr) return -1;
  if (LookupByFrameCode(gSelf.sub_language_code_objects, frame) != nullptr) return 1;
  int in_impl = tracer_sub_language_in_impl(td, frame);
  if (in_impl == 0) return -1;
  if (in_impl != -1) return 0;
  if (api.PyErr_Occurred()) {
    LogAndClearFailure("tracer_sub_language_get_frame_category failed");
    return -1;
  }
  return 0;
}

int tracer_sub_language_stop_here_without_mutex(tDispatchCtx* ctx, int code) {
  tThreadData* td = ctx->thread_data;
  if (!gSelf.tracing || td == nullptr || td->sub_language_hook == nullptr) return 0;
  XPyObject* hook = LookupByFrameCode(gSelf.sub_language_code_objects, ctx->frame);
  if (hook == nullptr) return 0;
  XRef held = XRef::borrow(hook);
  if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
  int kind = StepKind(td);
  SavedException saved;
  XRef answer(api.PyObject_CallMethod(hook, "_StopHere", "Oii", ctx->frame, code, kind));
  if (!answer) {
    api.PyErr_Clear();
    return 0;
  }
  int truth = api.PyObject_IsTrue(answer.get());
  api.PyErr_Clear();
  if (truth < 0) return 0;
  if (truth) return 1;
  return tracer_break_here(&gSelf.bp_ops_data, code, td, ctx->frame, 1);
}

bool sub_language_translate_frame(XPyObject* hook, XPyObject* frame, int flag, std::string* file,
                                  int* line) {
  XRef where(api.PyObject_CallMethod(hook, "_TranslateFrame", "Oi", frame, flag));
  const char* text = nullptr;
  long long number = -1;
  if (where && XPy_IsInstanceOf(where.get(), api.PyTuple_Type_ptr) &&
      api.PyTuple_Size(where.get()) == 2) {
    text = pystring_to_c_string(api.PyTuple_GetItem(where.get(), 0));
    number = api.PyLong_AsLongLong(api.PyTuple_GetItem(where.get(), 1));
    if (number == -1 && api.PyErr_Occurred()) text = nullptr;
  }
  api.PyErr_Clear();
  if (text == nullptr) {
    FT_LOG(kLogCore, "Exception from _TranslateFrame in tracer_sub_language_get_frame_category\n");
    return false;
  }
  *file = text;
  *line = static_cast<int>(number);
  return true;
}

// Marker detection at a call event: the first marker frame a thread enters makes its hook
// the thread's active hook.
void note_sub_language_marker(tThreadData* td, XPyObject* frame) {
  if (td->sub_language_marker != nullptr) return;
  XPyObject* hook = LookupByFrameCode(gSelf.sub_language_markers, frame);
  if (hook == nullptr) return;
  ReplaceRecordRef(td, td->sub_language_marker, frame);
  ReplaceRecordRef(td, td->sub_language_hook, hook);
}

// The frame `step_out` stops in while a hook is active: the hook's answer, or null (no
// error) when it fails.
XPyObject* sub_language_step_out_frame(tThreadData* td, XPyObject* frame) {
  SavedException saved;
  XPyObject* target = api.PyObject_CallMethod(td->sub_language_hook, "_GetStepOutFrame", "O", frame);
  if (target == nullptr) LogAndClearFailure("Exception from _GetStepOutFrame\n");
  return target;
}

namespace {

int tracer_stop_here_without_mutex(tDispatchCtx* ctx, int code) {
  if (gSelf.import_cb_active) {
    FT_LOG(kLogCore, "Not stopping here because import callback is active\n");
    return 0;
  }
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "Not stopping here because no longer tracing\n");
    return 0;
  }
  tThreadData* td = ctx->thread_data;
  if (td == nullptr) {
    FT_LOG(kLogCore, "ERROR: UNEXPECTED thread_data == NULL (while still tracing)!\n");
    return 0;
  }
  XPyObject* frame = ctx->frame;
  if (td->sub_language_hook != nullptr) {
    if (tracer_sub_language_stop_here_without_mutex(ctx, code)) {
      FT_LOG(kLogCore, "Stopping here for sub-language\n");
      return 1;
    }
    if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
    if (tracer_sub_language_in_impl(td, frame) > 0) return 0;
  }
  if (td->stop_frame == nullptr) {
    FT_LOG(kLogCore, "Not stopping here because stop_frame == NULL\n");
    return 0;
  }
  if (IsNone(td->stop_frame)) {
    tracer_break_here(&gSelf.bp_ops_data, code, td, frame, 1);
    FT_LOG(kLogCore, "Stopping here because stop_frame == None\n");
    return 1;
  }
  if (frame == td->stop_frame) {
    bool outside = td->step_over_lineno_start == -1;
    if (!outside) {
      int line = get_frame_lineno(frame);
      outside = line < td->step_over_lineno_start || line > td->step_over_lineno_end;
    }
    if (outside) {
      tracer_break_here(&gSelf.bp_ops_data, code, td, frame, 1);
      FT_LOG(kLogCore, "Stopping here because stop_frame == current frame\n");
      return 1;
    }
  }
  if (!td->stop_when_exited_stop_frame) return 0;
  if (!TracerAtLeast(11) && get_frame_suspended_generator(frame)) {
    td->stop_when_exited_stop_frame = 0;
    return 0;
  }
  if (frame == td->stop_frame) return 0;
  if (frame == td->bot_frame) {
    tracer_break_here(&gSelf.bp_ops_data, code, td, td->bot_frame, 1);
    FT_LOG(kLogCore, "Stopping because bot_frame is found before the stop frame\n");
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the four events

void dispatch_call(tDispatchCtx* ctx) {
  XPyObject* frame = ctx->frame;
  tThreadData* td = ctx->thread_data;
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "TRACER CALL STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  if (!is_frame_object(frame)) return;
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    FT_LOG(kLogCore, "TRACER CALL STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  int toplevel = is_module_toplevel_frame(frame);
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore,
               "in call: name = %s, filename = %s, lineno = %zd, is module toplevel = %d, "
               "thread = %ld\n",
               dprint_check_pystr(borrow_code_name(code.get())),
               dprint_check_str(LookupCOPathname(&gSelf.co_pathname_table, code.get())),
               static_cast<std::size_t>(get_code_firstlineno(code.get())), toplevel,
               td->thread_id);
  if (td->thread_name == nullptr && !is_internal_frame(frame)) detect_thread_name(td, frame);
  bool propagate = false;
  if (toplevel) {
    if (tracer_top_level_call(frame) != 0) {
      FT_LOG(kLogCore, "Exiting dispatch_call on error in tracer_top_level_call\n");
      propagate = true;
    }
  } else if (LookupCOPathname(&gSelf.co_pathname_table, code.get()) == nullptr) {
    if (api.PyErr_Occurred()) propagate = true;
    else if (resolve_full_path_for_frame(&gSelf.co_pathname_table, frame, 0) == nullptr &&
             api.PyErr_Occurred())
      propagate = true;
  }
  if (propagate) {
    if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "Failure: dispatch_call_without_mutex()\n");
      do_dlogexception();
    }
    FT_LOG(kLogCore, "PROPAGATING EXCEPTION INTO USER CODE\n");
    if (api.PyErr_Occurred()) ctx->propagate_exception = 1;
    return;
  }
  if (IsNone(td->bot_frame)) {
    ReplaceRecordRef(td, td->bot_frame, frame);
    FT_LOG(kLogCore, "********************** SET BOT FRAME = %p\n", static_cast<void*>(frame));
  }
  if (gSelf.sub_language_pending_hooks != nullptr) complete_pending_hooks(ctx);
  if (gSelf.sub_language_markers != nullptr) note_sub_language_marker(td, frame);
  bool failed = false;
  if (td->sub_language_hook != nullptr && tracer_sub_language_stop_here_without_mutex(ctx, 0)) {
    if (!dispatch_ctx_acquire_mutex(ctx)) return;
    failed = do_callback(gSelf.line_cb, frame, nullptr) != 0;
  }
  if (failed || (borrow_thread_state_traceobj(api.PyThreadState_Get()) == gSelf.trace_function &&
                 update_f_trace(frame, td) != 0)) {
    if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "Failure: dispatch_call_without_mutex()\n");
      do_dlogexception();
    }
    api.PyErr_Clear();
    FT_LOG(kLogCore, "TRACER CALL STOPPED TRACER\n");
    ctx->stop_trace = 1;
  }
}

void dispatch_line(tDispatchCtx* ctx) {
  XPyObject* frame = ctx->frame;
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "TRACER LINE STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  if (!is_frame_object(frame)) return;
  SavedException saved;
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore, "in dispatch_line: file=%s, lineno=%d\n",
               dprint_check_str(FullPathText(frame)), get_frame_lineno(frame));
  tThreadData* td = ctx->thread_data;
  if (!tracer_stop_here_without_mutex(ctx, 1)) {
    int may = tracer_maybe_break_here_without_mutex(&gSelf.bp_ops_data, td, frame);
    if (may <= 0) {
      if (may < 0) api.PyErr_Clear();
      return;
    }
    if (!dispatch_ctx_acquire_mutex(ctx)) return;
    if (!tracer_break_here(&gSelf.bp_ops_data, 1, td, frame, 1)) return;
    FT_LOG(kLogCore, "Stopping here for breakpoint\n");
  }
  if (!dispatch_ctx_acquire_mutex(ctx)) return;
  if (do_callback(gSelf.line_cb, frame, nullptr) != 0) {
    FT_LOG(kLogCore, "TRACER LINE STOPPED TRACER\n");
    ctx->stop_trace = 1;
  }
}

int stop_at_exception_no_filters(tDispatchCtx* ctx, XPyObject* frame, XPyObject* type) {
  FT_LOG(kLogExceptions, "entering stop_at_exception_no_filters()\n");
  if (gSelf.exc_data.to_be_ignored) return 0;
  if (gSelf.exception_mode == 1) return 1;
  if (gSelf.never_stop_excepts != nullptr &&
      api.PyErr_GivenExceptionMatches(type, gSelf.never_stop_excepts)) {
    FT_LOG(kLogExceptions, "  never stop\n");
    return 0;
  }
  tThreadData* td = ctx->thread_data;
  if (frame == td->bot_frame && get_frame_iblock(frame) == 0) {
    td->exiting_on_exception = 1;
    FT_LOG(kLogExceptions, "  leaving bottom frame\n");
    return 1;
  }
  if (gSelf.always_stop_excepts != nullptr &&
      api.PyErr_GivenExceptionMatches(type, gSelf.always_stop_excepts)) {
    FT_LOG(kLogExceptions, "  always stop\n");
    return 1;
  }
  if ((gSelf.exception_mode == 4 || gSelf.exception_mode == 5) &&
      frame_prints_exc(&gSelf.exc_data, frame)) {
    FT_LOG(kLogExceptions, "  frame prints\n");
    return 1;
  }
  return 0;
}

int do_exception_callback_if_not_filtered(tDispatchCtx* ctx, XPyObject* frame,
                                          XPyObject* exc_info) {
  bool tuple = XPy_IsInstanceOf(exc_info, api.PyTuple_Type_ptr) &&
               api.PyTuple_Size(exc_info) >= 3;
  if (!is_frame_object(frame) || !tuple) return 0;
  XPyObject* tb = api.PyTuple_GetItem(exc_info, 2);
  if (tb == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  XPyObject* type = api.PyTuple_GetItem(exc_info, 0);
  tThreadData* td = ctx->thread_data;
  int category = -1;
  std::string translated_file;
  int translated_line = 0;
  if (td != nullptr && td->sub_language_hook != nullptr) {
    XRef inner(tb == api.Py_None ? XRef::borrow(frame).release() : find_inner_frame(tb));
    if (!inner) api.PyErr_Clear();
    category = inner ? tracer_sub_language_get_frame_category(td, inner.get()) : -1;
    if (category == 0) return 0;
    if (category == 1) {
      SavedException saved;
      XRef stop(api.PyObject_CallMethod(td->sub_language_hook, "_StopHere", "Oii", inner.get(),
                                        -1, -1));
      int truth = stop ? api.PyObject_IsTrue(stop.get()) : -1;
      if (truth <= 0) {
        if (truth < 0)
          FT_LOG(kLogCore,
                 "Exception from _StopHere in tracer_sub_language_get_frame_category\n");
        api.PyErr_Clear();
        return 0;
      }
      sub_language_translate_frame(td->sub_language_hook, inner.get(), 1, &translated_file,
                                   &translated_line);
    }
  }
  if (category == -1 && td != nullptr && !td->stop_when_exited_stop_frame && type != nullptr &&
      api.PyErr_GivenExceptionMatches(type, api.PyExc_StopIteration))
    return 0;
  int filtered = exception_filtered_at(frame, tb,
                                       translated_file.empty() ? nullptr : translated_file.c_str(),
                                       translated_line);
  if (filtered != 0) return filtered < 0 ? -1 : 0;
  RaisedRecursionLimit raised(100);
  return do_callback(gSelf.exception_cb, frame, exc_info);
}

void dispatch_exception(tDispatchCtx* ctx) {
  XPyObject* frame = ctx->frame;
  XPyObject* arg = ctx->arg;
  tThreadData* td = ctx->thread_data;
  if (!dispatch_ctx_acquire_mutex(ctx)) return;
  FT_LOG(kLogCore, "---EXCEPTION---\n");
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "TRACER EXC STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  if (!is_frame_object(frame) || arg == nullptr || XPy_TypeOf(arg) != api.PyTuple_Type_ptr ||
      api.PyTuple_Size(arg) < 1) {
    FT_LOG(kLogCore, "  exit 0\n");
    return;
  }
  FT_LOG(kLogExceptions, "entering ignored_top_level_exception()\n");
  std::string code_name = CodeNameOf(frame);
  bool outermost = is_outermost_frame(frame) != 0;
  gSelf.exc_data.to_be_ignored = 0;
  if (outermost && code_name == "<frozen zipimport>") {
    FT_LOG(kLogExceptions, "  NOT STOPPING - single frame with <frozen zipimport>\n");
    gSelf.exc_data.to_be_ignored = 1;
  } else if ((outermost && code_name == "path_hook_for_FileFinder") ||
             code_name == "execusercustomize") {
    FT_LOG(kLogExceptions, "  NOT STOPPING - single frame in path_hook_for_FileFinder\n");
    gSelf.exc_data.to_be_ignored = 1;
  }
  XPyObject* type = api.PyTuple_GetItem(arg, 0);
  FT_LOG(kLogCore, "exc_type: %s\n", dprint_check_pystr(XRef(api.PyObject_Repr(type)).get()));
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  int failed = 0;
  bool report = false;
  if (tracer_stop_here_without_mutex(ctx, -1)) {
    if (td->stop_when_exited_stop_frame &&
        api.PyErr_GivenExceptionMatches(type, api.PyExc_StopIteration) &&
        !stop_at_exception_no_filters(ctx, frame, type)) {
      FT_LOG(kLogCore, "  stepping onto StopIteration; reporting normal stop\n");
      SavedException saved;
      failed = do_callback(gSelf.line_cb, frame, nullptr);
      if (failed) api.PyErr_Clear();
    } else {
      report = true;
    }
  } else {
    report = stop_at_exception_no_filters(ctx, frame, type) != 0;
  }
  if (report) {
    FT_LOG(kLogCore, "  dispatched=TRUE\n");
    failed = do_exception_callback_if_not_filtered(ctx, frame, arg);
  }
  if (failed) {
    FT_LOG(kLogCore, "  failure\n");
    FT_LOG(kLogCore, "TRACER EXC STOPPED TRACER\n");
    api.PyErr_Clear();
    ctx->stop_trace = 1;
    return;
  }
  if (gSelf.exc_data.to_be_ignored) return;
  int prints = (gSelf.exception_mode == 4 || gSelf.exception_mode == 5)
                   ? parent_frame_prints_exc(&gSelf.exc_data, frame)
                   : 0;
  bool record = frame == td->bot_frame ? (get_frame_iblock(frame) == -1 || prints) : prints != 0;
  if (record && set_frame_exc_info(&gSelf.exc_data, frame, arg) != 0) {
    FT_LOG(kLogCore, "  set_frame_exc_info failed\n");
    api.PyErr_Clear();
  }
}

bool generator_suspending(XPyObject* frame) {
  if (TracerAtLeast(12)) {
    int event = get_thread_state_what_event(api.PyThreadState_Get());
    if (event >= 0) return event == 3;
    FT_LOG(kLogCore, "get_thread_state_what_event() returned %i\n", event);
  }
  return get_frame_suspended_generator(frame) != 0;
}

void leave_bottom_frame(tDispatchCtx* ctx, const char* which) {
  tThreadData* td = ctx->thread_data;
  ReplaceRecordRef(td, td->bot_frame, api.Py_None);
  if (gSelf.autoquit && !gSelf.exc_data.to_be_ignored) {
    FT_LOG(kLogCore, "%s", which);
    if (dispatch_ctx_acquire_mutex(ctx)) CallLoggingFailure(gSelf.quit_cb, "Exception raised by quit callback\n");
  }
}

void dispatch_return(tDispatchCtx* ctx) {
  XPyObject* frame = ctx->frame;
  tThreadData* td = ctx->thread_data;
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore, "entering dispatch_return; frame = %s\n", get_dprintf_frame_str1(frame));
  // The marker frame's return ends the thread's stay in the sub-language, however the
  // event ends.
  struct MarkerExit {
    tThreadData* td;
    XPyObject* frame;
    ~MarkerExit() {
      if (td != nullptr && td->sub_language_marker == frame) {
        ClearRecordRef(td, td->sub_language_marker);
        ClearRecordRef(td, td->sub_language_hook);
      }
    }
  } marker_exit{td, frame};
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "TRACER RETURN STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  bool failed = false;
  if (ctx->arg == nullptr) {
    if (gSelf.exc_data.to_be_ignored) return;
    XRef info = XRef::borrow(find_frame_exc_info(&gSelf.exc_data, frame));
    if (is_frame_object(frame)) {
      int prints = (gSelf.exception_mode == 4 || gSelf.exception_mode == 5)
                       ? parent_frame_prints_exc(&gSelf.exc_data, frame)
                       : 0;
      bool report = prints != 0;
      if (frame == td->bot_frame && get_frame_iblock(frame) == -1) {
        td->exiting_on_exception = 1;
        report = true;
      }
      if (report && dispatch_ctx_acquire_mutex(ctx)) {
        if (!info) {
          XPyObject *t, *v, *tb;
          api.PyErr_Fetch(&t, &v, &tb);
          info = XRef(api.PyTuple_New(3));
          XPyObject* parts[3] = {t, v, tb};
          for (int i = 0; i < 3 && info; ++i) {
            XPyObject* part = parts[i] != nullptr ? parts[i] : api.Py_None;
            XPy_DoIncRef(part);
            api.PyTuple_SetItem(info.get(), i, part);
          }
          api.PyErr_Restore(t, v, tb);
        }
        if (!info) {
          forget_frame_exc_info(&gSelf.exc_data, frame);
          failed = true;
        } else if (do_exception_callback_if_not_filtered(ctx, frame, info.get()) != 0) {
          failed = true;
        }
      }
      if (frame == td->bot_frame) {
        if (failed) api.PyErr_Clear();
        leave_bottom_frame(ctx, "QUIT_CB 1\n");
        SetRecordState(td, td->debug_thread_policy, -1);
      }
      if (failed) {
        forget_frame_exc_info(&gSelf.exc_data, frame);
        api.PyErr_Clear();
        FT_LOG(kLogCore, "TRACER RETURN STOPPED TRACER\n");
        ctx->stop_trace = 1;
        return;
      }
    }
    if (borrow_frame_trace(frame) == nullptr && !gSelf.tracing) return;
  }
  bool stop;
  if (td->sub_language_hook != nullptr && tracer_sub_language_get_frame_category(td, frame) >= 0) {
    stop = tracer_stop_here_without_mutex(ctx, 2) != 0;
  } else if (frame == td->return_frame) {
    if (generator_suspending(frame)) {
      td->stop_when_exited_stop_frame = 0;
      stop = false;
    } else {
      FT_LOG(kLogCore, "Stopping here because frame is return_frame\n");
      stop = true;
    }
  } else {
    stop = tracer_stop_here_without_mutex(ctx, 2) != 0;
    if (stop) FT_LOG(kLogCore, "Stopping here on other stopping point\n");
  }
  if (stop) {
    if (!dispatch_ctx_acquire_mutex(ctx)) return;
    if (do_callback(gSelf.return_cb, frame, ctx->arg != nullptr ? ctx->arg : api.Py_None) != 0) {
      forget_frame_exc_info(&gSelf.exc_data, frame);
      api.PyErr_Clear();
      FT_LOG(kLogCore, "TRACER RETURN STOPPED TRACER\n");
      ctx->stop_trace = 1;
      return;
    }
  } else if (frame == td->bot_frame) {
    leave_bottom_frame(ctx, "QUIT_CB 2\n");
    gSelf.exc_data.to_be_ignored = 0;
    SetRecordState(td, td->debug_thread_policy, -1);
    if (borrow_frame_trace(frame) == nullptr && !gSelf.tracing) return;
  }
  if (forget_frame_exc_info(&gSelf.exc_data, frame) != 0) {
    forget_frame_exc_info(&gSelf.exc_data, frame);
    api.PyErr_Clear();
    FT_LOG(kLogCore, "TRACER RETURN STOPPED TRACER\n");
    ctx->stop_trace = 1;
  }
}

void inner_dispatch(tDispatchCtx* ctx) {
  ++gSelf.stat_instructions;
  tThreadData* td = ctx->thread_data;
  if (gSelf.mutex_thread_id != -1 && !dbgserver_mutex_held(td)) {
    FT_LOG(kLogCore, "Aquiring dbgserver mutex to stop thread %d\n", static_cast<int>(td->thread_id));
    if (!dispatch_ctx_acquire_mutex(ctx)) return;
  }
  if (!gSelf.tracing) {
    FT_LOG(kLogCore, "IDLE STOPPED TRACER\n");
    ctx->stop_trace = 1;
    return;
  }
  // A fast test in front of the dispatch may have counted the event already.
  bool idle_due = ctx->idle_due >= 0 ? ctx->idle_due != 0 : count_event_toward_idle_call();
  if (idle_due && dispatch_ctx_acquire_mutex(ctx)) {
    SetGlobalState(gSelf.idling, 1);
    FT_LOG(kLogCore, "Calling idle cb\n");
    CallLoggingFailure(gSelf.idle_cb, "Exception raised by idle callback\n");
    SetGlobalState(gSelf.idling, 0);
    gSelf.idle_instruction_count = 0;
    gSelf.idle_time_threshold = get_ticks() + gSelf.idle_period;
  }
  switch (ctx->what) {
    case kXPyTraceCall: dispatch_call(ctx); break;
    case kXPyTraceException: dispatch_exception(ctx); break;
    case kXPyTraceLine: dispatch_line(ctx); break;
    case kXPyTraceReturn: dispatch_return(ctx); break;
    default: break;
  }
}

// The process's errno kept across the tracer's own work.
class SavedErrno {
 public:
  SavedErrno() : on_(gSelf.save_and_restore_errno != 0), value_(errno) {}
  ~SavedErrno() {
    if (on_) errno = value_;
  }

 private:
  bool on_;
  int value_;
};

// Whether a return event has nothing to do: a plain return (not an exception leaving) from
// a frame with no line tracing set on it, in a thread that is not stopping, not in a
// sub-language and not stepping at this frame (stepping in another frame stops at no
// return of this one), whose record names neither this frame nor any pending work,
// with no exception bookkeeping kept and no idle call due (the event counted toward it
// here). The full dispatch would come to the same nothing after the thread, lock and
// recursion work every event pays.
// A returning frame (finished, or a generator suspending) ends the thread-name walk's
// answer that started at it.
void forget_name_walk(tThreadData* td, XPyObject* frame) {
  if (td->name_walk_frame == frame) td->name_walk_frame = nullptr;
}

[[gnu::always_inline]] inline int quiet_return(XPyObject* frame, XPyObject* arg) {
  if (arg == nullptr || !QuietFor(gSelf.quiet_state, kQuietForReturn) ||
      frame_trace(frame) != nullptr)
    return -1;
  tThreadData* td = find_thread_data(&gSelf.thread_data, api.PyThreadState_Get());
  if (td != nullptr) forget_name_walk(td, frame);
  if (td == nullptr || !QuietFor(td->quiet_state, kRecordQuietForReturn) ||
      frame == td->return_frame || frame == td->bot_frame || frame == td->stop_frame)
    return -1;
  // Before 3.11 the stop test ends a step's wait for its frame's exit when it meets a
  // suspended generator: that return goes the full way.
  if (td->stop_when_exited_stop_frame && td->stop_frame != nullptr && !TracerAtLeast(11) &&
      get_frame_suspended_generator(frame))
    return -1;
  return count_event_toward_idle_call() ? 1 : 0;
}

// Whether a call event has nothing to do: a registered function's code without
// breakpoints, in a thread that is neither stepping into this frame nor in a
// sub-language, that has its bottom frame and either a name or a stack too shallow
// for this call to name it, with no lock held, no pending work, no log and no idle
// call due (the event counted toward it here). The full dispatch would register
// nothing, set no trace function on the frame and call nothing.
// Both tests answer 0 for an event with nothing to do, else the dispatch's `idle_due`:
// 1 counted and due, -1 not counted.
[[gnu::always_inline]] inline int quiet_call(XPyObject* frame) {
  // The idle thread's own state is written under its lock, not the interpreter's: read
  // as it is.
  if (!QuietFor(gSelf.quiet_state, kQuietForCall) || idle_thread_in_use()) return -1;
  tThreadData* td = find_thread_data(&gSelf.thread_data, api.PyThreadState_Get());
  const bool is_frame = XPy_TypeOf(frame) == api.PyFrame_Type_ptr;
  if (td == nullptr || !QuietFor(td->quiet_state, kRecordQuietForCall) ||
      frame == td->stop_frame || frame_trace(frame, is_frame) != nullptr)
    return -1;
  const bool in_place = gFrameLayout.state == 1 && is_frame;
  if (td->thread_name == nullptr) {
    // The caller's part of the name walk is known and this call cannot reach the depth
    // that names a thread.
    XRef kept;
    XPyObject* caller = call_caller(frame, in_place, &kept);
    if (caller == nullptr || td->name_walk_session != gNameWalkSession ||
        td->name_walk_frame != caller || td->name_walk_count + 1 >= 5)
      return -1;
  }
  XRef kept;
  XPyObject* code = call_code(frame, in_place, &kept);
  if (code == nullptr || !CodeCallIsQuiet(&gSelf.co_pathname_table, code)) return -1;
  return count_event_toward_idle_call() ? 1 : 0;
}

// The events past the line events' quick test; `idle_due` as in the context.
[[gnu::noinline]] int dispatch_event(XPyObject* frame, int what, XPyObject* arg, int idle_due) {
  if (what == kXPyTraceLine && gSelf.thread_f_trace_update_count != 0) {
    tThreadData* td = find_thread_data(&gSelf.thread_data, api.PyThreadState_Get());
    if (td != nullptr && td->need_f_trace_update) {
      RaisedRecursionLimit raised(50);
      int failed = update_all_f_trace_in_stack(frame, td);
      SetGlobalState(gSelf.thread_f_trace_update_count, gSelf.thread_f_trace_update_count - 1);
      if (failed && api.PyErr_Occurred()) return -1;
    }
    if (idle_due == -1 && QuietFor(gSelf.quiet_state, kQuietNoPendingException | kQuietNoLockHolder)) {
      idle_due = count_event_toward_idle_call();
      if (!idle_due && frame_trace(frame) == nullptr) return 0;
    }
  }
  tDispatchCtx ctx{frame, what, arg, nullptr, 0, 0, 0, idle_due};
  // Every event asks: a forked child before fork_ok ignores them all.
  if (XPy_CurrentPid() != gSelf.pid) return 0;
  SavedErrno saved_errno;
  XPyThreadState* ts = api.PyThreadState_Get();
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  ctx.thread_data = td;
  if (what == kXPyTraceReturn) forget_name_walk(td, frame);
  tDispatchCtx* outer_ctx = td->active_dispatch_ctx;
  SetRecordState(td, td->active_dispatch_ctx, &ctx);
  int raised = 0;
  if (gSelf.pending_exc_count != 0 && td->pending_exc != nullptr) {
    FT_LOG(kLogCore, "Raising pending exception: %p\n", static_cast<void*>(td->pending_exc));
    XRef exc(td->pending_exc);
    td->pending_exc = nullptr;
    SetGlobalState(gSelf.pending_exc_count, gSelf.pending_exc_count - 1);
    // A class is raised as itself; an instance with its type.
    if (XPy_IsInstanceOf(exc.get(), api.PyType_Type_ptr))
      api.PyErr_SetObject(exc.get(), api.Py_None);
    else
      api.PyErr_SetObject(XPy_TypeOf(exc.get()), exc.get());
    raised = 1;
  } else if (dbgserver_mutex_held(td)) {
    FT_LOG(kLogCore, "recursive c_dispatch\n");
  } else if (gSelf.mutex_thread_id != -1 && !gSelf.debug_all_threads) {
    FT_LOG(kLogCore, "ignoring thread in c_dispatch\n");
  } else if (!should_debug_thread(td)) {
    FT_LOG(kLogCore, "ignore thread by policy\n");
  } else {
    XPyObject* kept = td->curr_frame;
    td->curr_frame = XRef::borrow(frame).release();
    {
      RaisedRecursionLimit limit(50);
      inner_dispatch(&ctx);
    }
    if (ctx.stop_trace || !gSelf.tracing) {
      remove_tracer_from_frames(ts);
      clear_native_trace(ts, td);
    }
    XPyObject* mine = td->curr_frame;
    td->curr_frame = kept;
    XPy_DoXDecRef(mine);
  }
  SetRecordState(td, td->active_dispatch_ctx, outer_ctx);
  if (ctx.mutex_acquired) release_ctx_mutex(&ctx);
  else
    free_thread_data_if_released(td);
  if (raised || ctx.propagate_exception) return api.PyErr_Occurred() ? -1 : 0;
  return 0;
}

// A call or return event: answered by its quiet test, else dispatched.  Each is a call
// of its own that the trace function jumps to, so that the line events' path keeps no
// frame and spills nothing.
[[gnu::noinline]] int call_event(XPyObject* frame, XPyObject* arg) {
  int idle_due = quiet_call(frame);
  return idle_due == 0 ? 0 : dispatch_event(frame, kXPyTraceCall, arg, idle_due);
}

[[gnu::noinline]] int return_event(XPyObject* frame, XPyObject* arg) {
  // Python 3.12 hands a return event of a frame left by an exception None, not null;
  // its event in progress tells the unwinding apart.
  if (arg == api.Py_None && api.major_version == 3 && api.minor_version == 12 &&
      get_thread_state_what_event(api.PyThreadState_Get()) == kMonitoringPyUnwind312)
    arg = nullptr;
  int idle_due = quiet_return(frame, arg);
  return idle_due == 0 ? 0 : dispatch_event(frame, kXPyTraceReturn, arg, idle_due);
}

// A line event whose quick test could not answer it: its count past the idle threshold
// (`past`) asks the clock, a trace function not read in place the accessor.
[[gnu::noinline]] int line_event(XPyObject* frame, XPyObject* arg, bool past) {
  bool idle_due = past && get_ticks() >= gSelf.idle_time_threshold;
  if (!idle_due && frame_trace(frame) == nullptr) return 0;
  return dispatch_event(frame, kXPyTraceLine, arg, idle_due ? 1 : 0);
}

}  // namespace

// The interpreter's trace function.  Most events are lines of frames with no trace
// function of their own while nothing waits: they return from here, counted toward the
// idle call, before anything else is set up, with no call made; calls and returns with
// nothing to do return after their own small tests.  Each event counts once toward the
// idle call, in the quick tests or in the dispatch.
int c_dispatch(XPyObject*, XPyObject* frame, int what, XPyObject* arg) {
  if (what == kXPyTraceLine) {
    const unsigned state = gSelf.quiet_state;
    if (!QuietFor(state, kQuietForLine)) return dispatch_event(frame, what, arg, -1);
    bool past = count_event_past_idle_threshold(state);
    if (past || gTraceField < 0 || XPy_TypeOf(frame) != api.PyFrame_Type_ptr)
      return line_event(frame, arg, past);
    if (XPy_ReadField<XPyObject*>(frame, gTraceField) == nullptr) return 0;
    return dispatch_event(frame, what, arg, 0);
  }
  if (what == kXPyTraceReturn) return return_event(frame, arg);
  if (what == kXPyTraceCall) return call_event(frame, arg);
  return dispatch_event(frame, what, arg, -1);
}

XPyObject* trace_dispatch_py(XPyObject* frame, XPyObject* event, XPyObject* arg) {
  const char* name = pystring_to_c_string(event);
  int what = -1;
  if (name != nullptr) {
    switch (name[0]) {
      case 'c': what = kXPyTraceCall; break;
      case 'e': what = kXPyTraceException; break;
      case 'l': what = kXPyTraceLine; break;
      case 'r': what = kXPyTraceReturn; break;
      default: break;
    }
  }
  if (what != -1 && is_frame_object(frame)) {
    if (c_dispatch(nullptr, frame, what, arg) != 0) {
      if (api.PyErr_Occurred()) return nullptr;
      return XPy_NewNone();
    }
  }
  XPyThreadState* ts = api.PyThreadState_Get();
  if (gSelf.trace_function != nullptr && borrow_thread_state_traceobj(ts) == gSelf.trace_function) {
    tThreadData* td = get_current_thread_data(&gSelf.thread_data);
    if (td == nullptr) {
      api.PyErr_Clear();
    } else {
      td->tstate_trace_function_set = 0;
      set_native_trace(ts, td);
    }
  }
  if (gSelf.trace_function == nullptr) return XPy_NewNone();
  return XRef::borrow(gSelf.trace_function).release();
}

int tracer_break_at_current_line(int lock_flag) {
  XPyThreadState* ts = api.PyThreadState_Get();
  ensure_tstate_tracing_function(ts);
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) return -1;
  bool took = false;
  if (lock_flag) {
    if (td->dbgserver_mutex_acquired_count > 0) {
      ++td->dbgserver_mutex_acquired_count;
      took = true;
    } else if (acquire_dbgserver_mutex(td)) {
      took = true;
    }
  }
  int result = 0;
  {
    TracingRaised quiet(ts);
    XPyObject* kept = td->curr_frame;
    td->curr_frame = get_thread_state_frame(ts);
    if (td->curr_frame == nullptr) td->curr_frame = XPy_NewNone();
    if (gSelf.line_cb == nullptr) {
      api.PyErr_SetString(api.PyExc_RuntimeError, "init has not been called");
      result = -1;
    } else if (do_callback(gSelf.line_cb, td->curr_frame, nullptr) != 0) {
      result = -1;
    }
    XPyObject* mine = td->curr_frame;
    td->curr_frame = kept;
    XPy_DoXDecRef(mine);
  }
  if (took) release_dbgserver_mutex(td);
  return result;
}

// ---------------------------------------------------------------- stepping commands

int tracer_step(tStepCommand command, int first_line, int last_line, XPyObject* target) {
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) return -1;
  // Releasing the frames replaced below may run Python code, and other threads with it.
  tThreadDataHold hold(td);
  XPyObject* current = td->curr_frame;
  XRef caller;
  if (command == kStepOut && td->sub_language_hook != nullptr)
    caller = XRef(sub_language_step_out_frame(td, current));
  if (command == kStepOut && !caller) {
    caller = XRef(is_frame_object(current) ? get_frame_back(current) : nullptr);
    if (!caller) {
      if (api.PyErr_Occurred()) return -1;
      caller = XRef::borrow(api.Py_None);
    }
  }
  XPyObject* none = api.Py_None;
  switch (command) {
    case kStepInto:
      ReplaceRecordRef(td, td->stop_frame, none);
      td->stop_when_exited_stop_frame = 0;
      XPy_ReplaceField(&td->return_frame, none);
      td->step_over_lineno_start = -1;
      break;
    case kStepOver:
    case kStepOverLine:
    case kStepOverLineRange:
      ReplaceRecordRef(td, td->stop_frame, current);
      td->stop_when_exited_stop_frame = 1;
      XPy_ReplaceField(&td->return_frame, current);
      if (command == kStepOver) {
        td->step_over_lineno_start = -1;
      } else if (command == kStepOverLine) {
        int line = is_frame_object(current) ? get_frame_lineno(current) : -1;
        td->step_over_lineno_start = line;
        td->step_over_lineno_end = line;
      } else {
        td->step_over_lineno_start = first_line;
        td->step_over_lineno_end = last_line;
      }
      break;
    case kStepOut:
      ReplaceRecordRef(td, td->stop_frame, caller.get());
      td->stop_when_exited_stop_frame = 1;
      XPy_ReplaceField(&td->return_frame, current);
      td->step_over_lineno_start = -1;
      break;
    case kStepOutToFrame:
      ReplaceRecordRef(td, td->stop_frame, target);
      td->stop_when_exited_stop_frame = 1;
      XPy_ReplaceField(&td->return_frame, none);
      td->step_over_lineno_start = -1;
      break;
    case kContinueRun:
      ClearRecordRef(td, td->stop_frame);
      td->stop_when_exited_stop_frame = 0;
      XPy_ReplaceField(&td->return_frame, none);
      td->step_over_lineno_start = -1;
      break;
    case kStop:
      ReplaceRecordRef(td, td->stop_frame, none);
      td->stop_when_exited_stop_frame = 0;
      td->step_over_lineno_start = -1;
      break;
  }
  if (update_all_f_trace_in_thread(api.PyThreadState_Get(), td) != 0) {
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_RuntimeError, "Failed to set update_all_f_ftrace_in_thread");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- frame trace functions

int update_f_trace(XPyObject* frame, tThreadData* td) {
  XPyObject* want = nullptr;
  if (gSelf.trace_function != nullptr &&
      (frame == td->stop_frame || (td->stop_frame != nullptr && IsNone(td->stop_frame)))) {
    want = gSelf.trace_function;
  } else {
    int any = tracer_any_bps(&gSelf.bp_ops_data, frame);
    if (any < 0) return -1;
    if (any || (td->sub_language_hook != nullptr &&
                tracer_sub_language_get_frame_category(td, frame) >= 0))
      want = gSelf.trace_function;
  }
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore, "Setting f_trace in frame %p to %p -- %s\n", static_cast<void*>(frame),
               static_cast<void*>(want), get_dprintf_frame_str1(frame));
  // An unchanged trace function is not set again.
  if (borrow_frame_trace(frame) != want) set_frame_trace(frame, want);
  if (idle_thread_in_use()) {
    bool lines = want != nullptr ||
                 (gSelf.mutex_thread_id != -1 && gSelf.mutex_thread_id != td->thread_id);
    if (set_frame_trace_lines(frame, lines) < 0) api.PyErr_Clear();
  }
  return 0;
}

int update_all_f_trace_in_stack(XPyObject* frame, tThreadData* td) {
  int result = 0;
  XRef f = XRef::borrow(frame);
  while (f) {
    if (is_frame_object(f.get()) && update_f_trace(f.get(), td) == -1) result = 1;
    f = XRef(get_frame_back(f.get()));
  }
  if (api.PyErr_Occurred() && result == 0) api.PyErr_Clear();
  td->need_f_trace_update = 0;
  return result;
}

int update_all_f_trace_in_thread(XPyThreadState* ts, tThreadData* td) {
  XRef frame(get_thread_state_frame(ts));
  if (!frame) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    td->need_f_trace_update = 0;
    return 0;
  }
  return update_all_f_trace_in_stack(frame.get(), td);
}

namespace {

XPyObject* call_sys_current_frames() {
  XPyObject* func = api.PySys_GetObject("_current_frames");
  XRef result(func != nullptr ? api.PyObject_CallObject(func, nullptr) : nullptr);
  if (!result) {
    if (!api.PyErr_Occurred()) return nullptr;
    LogAndClearFailure("Failure in call_sys_current_frame()\n");
  }
  return result.release();
}

}  // namespace

void update_f_trace_lines_in_other_leaf_frames() {
  if (!is_frame_trace_lines_supported()) return;
  XRef frames(call_sys_current_frames());
  if (!frames) return;
  if (api.PyDict_Size(frames.get()) < 0) {
    LogAndClearFailure("Failure in update_trace_lines_in_other_leaf_frames()\n");
    return;
  }
  XRef own(get_thread_state_frame(api.PyThreadState_Get()));
  XPy_ssize_t pos = 0;
  XPyObject *key, *frame;
  while (api.PyDict_Next(frames.get(), &pos, &key, &frame)) {
    if (!is_frame_object(frame) || frame == own.get()) continue;
    bool lines = gSelf.mutex_thread_id != -1 || borrow_frame_trace(frame) != nullptr;
    if (set_frame_trace_lines(frame, lines) < 0) {
      LogAndClearFailure("Failure in update_trace_lines_in_other_leaf_frames()\n");
      return;
    }
  }
}

int schedule_f_trace_update() {
  tThreadData* self = get_current_thread_data(&gSelf.thread_data);
  if (self == nullptr) api.PyErr_Clear();
  XRef frames(call_sys_current_frames());
  if (frames) {
    XRef by_outer(get_thread_data_by_outer_frame_dict(&gSelf.thread_data));
    if (!by_outer) {
      LogAndClearFailure("Failure in sync_update_f_trace_in_all_threads()\n");
    } else {
      bool failed = false;
      XPy_ssize_t pos = 0;
      XPyObject *key, *frame;
      while (api.PyDict_Next(frames.get(), &pos, &key, &frame)) {
        tThreadData* td = find_thread_data_from_frame(frame, by_outer.get());
        if (td == nullptr) {
          if (api.PyErr_Occurred()) api.PyErr_Clear();
          continue;
        }
        // An earlier thread's update ran Python code: this record may be gone.
        if (!thread_data_in_table(&gSelf.thread_data, td)) continue;
        tThreadDataHold hold(td);
        if (update_all_f_trace_in_stack(frame, td) != 0) failed = true;
      }
      if (!failed) return 0;
      api.PyErr_Clear();
    }
  }
  int result = 0;
  if (self != nullptr) result = update_all_f_trace_in_thread(api.PyThreadState_Get(), self);
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&gSelf.thread_data, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    auto* td = static_cast<tThreadData*>(e->clientData);
    if (td == nullptr || td == self || td->removed_from_table || td->need_f_trace_update) continue;
    td->need_f_trace_update = 1;
    SetGlobalState(gSelf.thread_f_trace_update_count, gSelf.thread_f_trace_update_count + 1);
  }
  return result;
}

void install_tracer_into_frames(XPyThreadState* ts) {
  tThreadData* td = get_other_thread_data(&gSelf.thread_data, ts);
  if (td == nullptr) {
    api.PyErr_Clear();
    return;
  }
  // The thread state is read before anything here can run Python code (a frame's
  // release, a checksum callback): other threads, this one among them, may end then.
  XRef frame(get_thread_state_frame(ts));
  tThreadDataHold hold(td);
  XPy_ReplaceField(&td->curr_frame, api.Py_None);
  ReplaceRecordRef(td, td->bot_frame, api.Py_None);
  XPy_ClearField(&td->thread_name);
  XRef f = XRef::borrow(frame.get());
  while (f) {
    if (is_frame_object(f.get())) ReplaceRecordRef(td, td->bot_frame, f.get());
    f = XRef(get_frame_back(f.get()));
  }
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  FT_LOG(kLogCore, "install_tracer_into_frames(): thread_data->bot_frame = %p (Py_None is %p)\n",
         static_cast<void*>(td->bot_frame), static_cast<void*>(api.Py_None));
  if (frame && update_all_f_trace_in_stack(frame.get(), td) != 0) api.PyErr_Clear();
  SetRecordState(td, td->tracing, 1);
}

void remove_tracer_from_frames(XPyThreadState* ts) {
  if (tThreadData* td = find_thread_data(&gSelf.thread_data, ts)) {
    FT_LOG(kLogCore, "Setting thread_data->tracing to FALSE\n");
    SetRecordState(td, td->tracing, 0);
  }
  XRef f(get_thread_state_frame(ts));
  while (f) {
    if (is_frame_object(f.get()) && gSelf.trace_function != nullptr &&
        borrow_frame_trace(f.get()) == gSelf.trace_function) {
      FT_LOG(kLogCore, "\tremoving from thread state; frame = %p\n", static_cast<void*>(f.get()));
      set_frame_trace(f.get(), nullptr);
    }
    f = XRef(get_frame_back(f.get()));
  }
  if (api.PyErr_Occurred()) api.PyErr_Clear();
}

// ---------------------------------------------------------------- thread hooks

int should_debug_thread(tThreadData* td) {
  if (td == nullptr) return 0;
  if (gSelf.debug_thread_cb == nullptr) return 1;
  if (td->debug_thread_policy != -1) return td->debug_thread_policy;
  XPyThreadState* ts = reinterpret_cast<XPyThreadState*>(td->tstate_id);
  XRef id(api.PyLong_FromSsize_t(td->tstate_id));
  int saved = errno;
  XRef result;
  if (id) {
    TracingRaised quiet(ts);
    result = XRef(do_one_arg_call(gSelf.debug_thread_cb, id.get()));
  }
  if (gSelf.save_and_restore_errno) errno = saved;
  if (!result) {
    FT_LOG(kLogCore, "ignoring failure to call debug_thread_cb");
    api.PyErr_Clear();
    SetRecordState(td, td->debug_thread_policy, 1);
    return 1;
  }
  long value = TracerPy3() ? static_cast<long>(api.PyLong_AsLongLong(result.get()))
                           : api.PyInt_AsLong(result.get());
  if (value == -1 && api.PyErr_Occurred()) {
    // Not an integer: the thread is debugged, and the error goes to the log.
    LogAndClearFailure("debug_thread_cb answered no integer\n");
    SetRecordState(td, td->debug_thread_policy, 1);
    return 1;
  }
  SetRecordState(td, td->debug_thread_policy, value != 0 ? 1 : 0);
  return value != 0 ? 1 : 0;
}

int ensure_tstate_tracing_function(XPyThreadState* ts) {
  if (borrow_thread_state_traceobj(ts) != nullptr) return 1;
  if (!gSelf.tracing || get_thread_state_tracing(ts) != 0) return 0;
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  // The policy callback runs Python code: another thread may reset the table meanwhile.
  tThreadDataHold hold(td);
  if (!should_debug_thread(td)) return 0;
  reinit_thread_data_for_tstate(td, ts);
  install_tracer_into_frames(ts);
  set_native_trace(ts, td);
  return 1;
}

XPyObject* bootstrap_new_thread_py(XPyObject* frame, XPyObject* event, XPyObject* arg) {
  XPyThreadState* ts = api.PyThreadState_Get();
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) return nullptr;
  // The policy callback runs Python code: another thread may reset the table meanwhile.
  tThreadDataHold hold(td);
  reinit_thread_data_for_tstate(td, ts);
  if (should_debug_thread(td)) {
    install_tracer_into_frames(ts);
    td->tstate_trace_function_set = 0;
    set_native_trace(ts, td);
    return trace_dispatch_py(frame, event, arg);
  }
  api.PyEval_SetTrace(nullptr, nullptr);
  return XPy_NewNone();
}

void tracer_thread_exiting() { remove_thread_data(&gSelf.thread_data, api.PyThreadState_Get()); }

int install_start_thread_hooks(int flag) {
  if (gSelf.install_thread_hooks_cb == nullptr) return 0;
  XRef value(MakeInt(flag));
  if (!value) {
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return -1;
  }
  XRef result(do_one_arg_call(gSelf.install_thread_hooks_cb, value.get()));
  return result ? 0 : -1;
}

// ---------------------------------------------------------------- frame evaluation

namespace {

// Arms the thread's trace function, keeping the exception state the frame starts with.
void ArmThread(XPyThreadState* ts) {
  SavedException saved;
  ensure_tstate_tracing_function(ts);
  api.PyErr_Clear();
}

// Each hook takes the interpreter's own function before arming: arming runs Python
// code, and a stop or reset on another thread meanwhile puts that function back and
// forgets it.
XPyObject* zirkdb_eval_frame_no_thread_state(XPyObject* frame, int throwflag) {
  auto fn = reinterpret_cast<XPyFrameEvalFunctionNoThreadState>(
      gSelf.default_eval_frame_no_thread_state);
  if (gSelf.tracing && is_outermost_frame(frame) == 1) ArmThread(api.PyThreadState_Get());
  return fn(frame, throwflag);
}

XPyObject* zirkdb_eval_frame_with_thread_state(XPyThreadState* ts, XPyObject* frame,
                                               int throwflag) {
  auto fn = reinterpret_cast<XPyFrameEvalFunctionWithThreadState>(
      gSelf.default_eval_frame_with_thread_state);
  if (gSelf.tracing && is_outermost_frame(frame) == 1) {
    FT_LOG(kLogCore, "In zirkdb_eval_frame(); thread:%ld\n",
           static_cast<long>(get_thread_state_thread_id(ts)));
    ArmThread(ts);
  }
  return fn(ts, frame, throwflag);
}

// Whether a frame already runs on the thread (3.11: the current frame of the thread
// state's frame holder); false when the holder's fields are not known.
bool FrameAlreadyRunning(XPyThreadState* ts) {
  XPy_ssize_t holder = api.tstate_offsets.cframe;
  XPy_ssize_t current = api.cframe_offsets.current_frame;
  if (holder == -1 || current == -1) return false;
  auto* cframe = XPy_ReadField<char*>(ts, holder);
  return cframe != nullptr && XPy_ReadField<void*>(cframe, current) != nullptr;
}

XPyObject* zirkdb_eval_frame_py_interpreter_frame(XPyThreadState* ts, XPyInterpreterFrame* frame,
                                                  int throwflag) {
  auto fn = reinterpret_cast<XPyFrameEvalFunctionPyInterpreterFrame>(
      gSelf.default_eval_frame_py_interpreter_frame);
  if (gSelf.tracing && !FrameAlreadyRunning(ts)) {
    FT_LOG(kLogCore, "In zirkdb_eval_frame_py_interpreter_frame(); thread:%ld\n",
           static_cast<long>(get_thread_state_thread_id(ts)));
    ArmThread(ts);
  }
  return fn(ts, frame, throwflag);
}

void InstallEvalFrame() {
  if (gSelf.default_eval_frame_no_thread_state != nullptr ||
      gSelf.default_eval_frame_with_thread_state != nullptr ||
      gSelf.default_eval_frame_py_interpreter_frame != nullptr)
    return;
  auto none = XPy_GetEvalFrameFunctionNoThreadState();
  auto with = XPy_GetEvalFrameFunctionWithThreadState();
  auto frame = XPy_GetEvalFrameFunctionPyInterpreterFrame();
  if (none == nullptr && with == nullptr && frame == nullptr) return;
  if (none == zirkdb_eval_frame_no_thread_state || with == zirkdb_eval_frame_with_thread_state ||
      frame == zirkdb_eval_frame_py_interpreter_frame)
    return;
  if (with != nullptr) {
    bool ok = XPy_SetEvalFrameFunctionWithThreadState(zirkdb_eval_frame_with_thread_state) == 0;
    if (ok) gSelf.default_eval_frame_with_thread_state = reinterpret_cast<void*>(with);
    FT_LOG(kLogCore, ok ? "Succeeded to set eval_frame_with_thread_state function\n"
                        : "Failed to set eval_frame_with_thread_state function\n");
  } else if (none != nullptr) {
    bool ok = XPy_SetEvalFrameFunctionNoThreadState(zirkdb_eval_frame_no_thread_state) == 0;
    if (ok) gSelf.default_eval_frame_no_thread_state = reinterpret_cast<void*>(none);
    FT_LOG(kLogCore, ok ? "Succeeded to set eval_frame_no_thread_state function (no tstate)\n"
                        : "Failed to set eval_frame_no_thread_state function (no tstate)\n");
  } else {
    bool ok =
        XPy_SetEvalFrameFunctionPyInterpreterFrame(zirkdb_eval_frame_py_interpreter_frame) == 0;
    if (ok) gSelf.default_eval_frame_py_interpreter_frame = reinterpret_cast<void*>(frame);
    FT_LOG(kLogCore, ok ? "Succeeded to set eval_frame_py_interpreter_frame function\n"
                        : "Failed to set eval_frame_py_interpreter_frame function\n");
  }
}

void RestoreEvalFrame() {
  if (void* with = gSelf.default_eval_frame_with_thread_state) {
    if (XPy_SetEvalFrameFunctionWithThreadState(
            reinterpret_cast<XPyFrameEvalFunctionWithThreadState>(with)) != 0) {
      FT_LOG(kLogCore, "Failed to reset eval_frame_with_thread_state function back to the default\n");
      return;
    }
    gSelf.default_eval_frame_with_thread_state = nullptr;
  }
  if (void* none = gSelf.default_eval_frame_no_thread_state) {
    if (XPy_SetEvalFrameFunctionNoThreadState(
            reinterpret_cast<XPyFrameEvalFunctionNoThreadState>(none)) != 0) {
      FT_LOG(kLogCore, "Failed to reset eval_frame_no_thread_state function back to the default\n");
      return;
    }
    gSelf.default_eval_frame_no_thread_state = nullptr;
  }
  if (void* frame = gSelf.default_eval_frame_py_interpreter_frame) {
    if (XPy_SetEvalFrameFunctionPyInterpreterFrame(
            reinterpret_cast<XPyFrameEvalFunctionPyInterpreterFrame>(frame)) != 0) {
      FT_LOG(kLogCore,
             "Failed to reset eval_frame_py_interpreter_frame function back to the default\n");
      return;
    }
    gSelf.default_eval_frame_py_interpreter_frame = nullptr;
  }
}

}  // namespace

void update_eval_frame() {
  if (gSelf.use_eval_frame && gSelf.tracing) InstallEvalFrame();
  else RestoreEvalFrame();
}

// ---------------------------------------------------------------- imports

namespace {

void call_import_cb(XPyObject* module) {
  if (gSelf.import_cb_active || gSelf.import_cb == nullptr || IsNone(gSelf.import_cb)) return;
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) {
    api.PyErr_Clear();
    return;
  }
  SetGlobalState(gSelf.import_cb_active, 1);
  XRef result(do_one_arg_call(gSelf.import_cb, module));
  if (!result) LogAndClearFailure("Exception raised by import callback\n");
  // The import may have made more of the sub-language's key code objects.
  if (td->sub_language_hook != nullptr) tracer_load_sub_language_frames(td->sub_language_hook);
  SetGlobalState(gSelf.import_cb_active, 0);
}

void process_imported_module(XPyObject* module) {
  XPyThreadState* ts = api.PyThreadState_Get();
  TracingRaised quiet(ts);
  tracer_xfer_module_bps(&gSelf.bp_ops_data, module);
  call_import_cb(module);
}

}  // namespace

XPyObject* tracer_import_hook(XPyObject* args, XPyObject* kwargs) {
  int saved = errno;
  XPyThreadState* ts = api.PyThreadState_Get();
  int traced = ensure_tstate_tracing_function(ts);
  tThreadData* td = nullptr;
  if (traced) {
    td = get_current_thread_data(&gSelf.thread_data);
    if (td == nullptr) api.PyErr_Clear();
  }
  ++gSelf.stat_imports;
  ++gSelf.import_level;
  XPyObject* result = gSelf.default_import != nullptr
                          ? api.PyObject_Call(gSelf.default_import, args, kwargs)
                          : nullptr;
  if (gSelf.default_import == nullptr)
    api.PyErr_SetString(api.PyExc_RuntimeError, "init has not been called");
  --gSelf.import_level;
  if (traced && gSelf.tracing && td != nullptr) {
    if (result != nullptr) {
      if (dbgserver_mutex_held(td)) {
        process_imported_module(result);
      } else if (acquire_dbgserver_mutex(td)) {
        process_imported_module(result);
        release_dbgserver_mutex(td);
      } else {
        FT_LOG(kLogCore, "Failed to acquire mutex in process_imported_module!");
        process_imported_module(result);
      }
    } else if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "IMPORT HOOK returning NULL\n");
      do_dlogexception();
      do_dprintf(kLogCore, "\n");
    }
  }
  errno = saved;
  return result;
}

const char* register_module_direct(XPyObject* module) {
  static std::string pathname;
  FT_LOG(kLogCore, "Entering register_module_direct()\n");
  do_dprintf_repr(kLogCore, "mod = ", module, "\n");
  call_import_cb(module);
  const char* result = nullptr;
  XPyObject* dict = api.PyModule_GetDict(module);
  if (dict != nullptr) {
    XPyObject* file = api.PyDict_GetItemString(dict, "__file__");
    if (file != nullptr) {
      const char* full = resolve_module_full_path(&gSelf.co_pathname_table, dict, file, nullptr, 1);
      if (full != nullptr) {
        pathname = full;
        result = pathname.c_str();
      }
    }
  }
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  tracer_xfer_module_bps(&gSelf.bp_ops_data, module);
  FT_LOG(kLogCore, "Leaving register_module_direct()\n");
  return result;
}

int tracer_top_level_call(XPyObject* frame) {
  if (!is_frame_object(frame)) return 0;
  XRef code(get_frame_code(frame));
  if (!code) return -1;
  const char* path = LookupCOPathname(&gSelf.co_pathname_table, code.get());
  if (path == nullptr) {
    if (api.PyErr_Occurred()) return -1;
    resolve_full_path_for_frame(&gSelf.co_pathname_table, frame, 1);
    path = LookupCOPathname(&gSelf.co_pathname_table, code.get());
  }
  FT_LOG(kLogCore, "MODULE RELOAD DETECTION: %s\n", dprint_check_str(path));
  if (path == nullptr && api.PyErr_Occurred()) {
    FT_LOG(kLogCore, "Exception occurred in __tracer_detect_module_reloads\n");
    return -1;
  }
  std::string name = CodeNameOf(frame);
  if (name == "<module>" || name == "?") {
    if (path != nullptr && path[0] != '\0' && !is_pseudo_name(path) &&
        !is_special_filename(path)) {
      XRef text(XPy_MakeNameObject(path));
      if (!text || api.PyList_Append(gSelf.newly_imported_module_files, text.get()) < 0) return -1;
      FT_LOG(kLogCore, "ADDED TO MODULE LIST\n");
    } else if (path != nullptr && is_special_filename(path)) {
      FT_LOG(kLogCore, "SPECIAL FILE NAME\n");
    } else if (path != nullptr && path[0] != '\0') {
      FT_LOG(kLogCore, "PSEUDO FILE NAME\n");
    } else {
      FT_LOG(kLogCore, "NULL FILE NAME\n");
    }
  } else {
    FT_LOG(kLogCore, "NON-BLANK/UNKNOWN CODE NAME: %s\n", dprint_check_str(name.c_str()));
  }
  return 0;
}

XPyObject* call_get_checksum_cb(const char* filename) {
  if (!gSelf.bp_ops_data.checksums_enabled || gSelf.get_checksum_cb == nullptr) return XPy_NewNone();
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogBreakpoints, "Getting checksum for %s\n", dprint_check_str(filename));
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) {
    api.PyErr_Clear();
    return XPy_NewNone();
  }
  bool outside = false;
  if (td->active_dispatch_ctx != nullptr && td->active_dispatch_ctx.get()->frame != nullptr) {
    if (!dispatch_ctx_acquire_mutex(td->active_dispatch_ctx)) return XPy_NewNone();
  } else {
    if (!acquire_dbgserver_mutex(td)) return XPy_NewNone();
    outside = true;
  }
  XRef result(CallChecksumCallback(filename));
  if (outside) release_dbgserver_mutex(td);
  if (!result) {
    LogAndClearFailure("Failure: get_file_checksum()\n");
    return XPy_NewNone();
  }
  return result.release();
}
