// The `fasttracer` module as Python sees it: its name per build, its initialization and
// its module-level functions, each a thin layer that parses its arguments and acts on
// the tracer state or on the calling thread's record.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "debug/tserver/fasttracer.h"

#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
// The module name and the two entry points change together. Python 3 looks for PyInit_ followed by
// the module's name in the loaded library and Python 2 for init followed by it, so a name that
// differs from its symbols cannot be imported.
#define FT_MODULE_NAME "fasttracer_x64"
#define FT_PYINIT PyInit_fasttracer_x64
#define FT_PY2INIT initfasttracer_x64
#elif defined(_WIN32) && (defined(__aarch64__) || defined(_M_ARM64))
#define FT_MODULE_NAME "fasttracer_arm64"
#define FT_PYINIT PyInit_fasttracer_arm64
#define FT_PY2INIT initfasttracer_arm64
#elif defined(__APPLE__) && defined(__x86_64__)
// The Mac form has no underscore before x64, unlike the Windows ones.
#define FT_MODULE_NAME "fasttracerx64"
#define FT_PYINIT PyInit_fasttracerx64
#define FT_PY2INIT initfasttracerx64
#else
// The fallback for each target not matched above, for example Linux, a 32-bit Windows build or an
// arm64 Mac.
#define FT_MODULE_NAME "fasttracer"
#define FT_PYINIT PyInit_fasttracer
#define FT_PY2INIT initfasttracer
#endif

namespace {

// Null until the module's initialization has fully succeeded. It doubles as the "already
// initialized" flag of the entry point and is the module object that Init hands to tracer_init.
XPyObject* gModuleSelf = nullptr;
// These three type pointers are copied from the api table when the module is initialized. They are
// passed to PyArg_ParseTuple as the type operand of an O! format, which needs a real type object,
// so they are filled in before Python can call a function of the module.
XPyObject* gTupleType = nullptr;
XPyObject* gFrameType = nullptr;
XPyObject* gListType = nullptr;

// Writes only while a debug log is open. The text goes through a "%s" format, so a percent sign in
// it is printed and not taken as a conversion.
void Log(const char* text) {
  if (gDPrintfFile != nullptr) do_dprintf(kLogCore, "%s", text);
}

XPyObject* None() { return XPy_NewNone(); }
// Python receives the integer 1 or 0 here, not True or False.
XPyObject* Truth(bool value) { return MakeInt(value ? 1 : 0); }

// Turns a C string into a Python string, with null becoming None. Callers can therefore pass on a
// lookup that found nothing without testing it first.
XPyObject* Text(const char* text) {
  if (text == nullptr) return None();
  return XPy_MakeNameObject(text);
}

// The record of the calling thread, looked up in the one table of records that the tracer state
// holds.
tThreadData* CurrentRecord() { return get_current_thread_data(&gSelf.thread_data); }

// The record a thread id names, or null (no error) when there is none.
tThreadData* RecordForId(XPyObject* id) {
  // Null from tstate_ptr_for_id has two meanings, a failed conversion with an exception set or an
  // id that names no thread state. Only the first ends here; the second goes on to the table
  // lookup. Callers get the same ambiguity back and must ask PyErr_Occurred before they treat null
  // as "unknown thread".
  XPyThreadState* ts = tstate_ptr_for_id(id);
  if (ts == nullptr && api.PyErr_Occurred()) return nullptr;
  return find_thread_data(&gSelf.thread_data, ts);
}

// ---------------------------------------------------------------- lifecycle and settings

XPyObject* Init(XPyObject*, XPyObject* args) {
  Log("STARTING DBGTRACER INIT\n");
  std::fflush(stdout);
  std::fflush(stderr);
  float idle = 0;
  int mode = 0;
  // These are borrowed from the argument tuple, which keeps them alive only for the length of this
  // call.
  XPyObject *hooks, *checksum, *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb, *import_cb,
      *default_import, *internal;
  // One float, one int and ten objects, in the order the Python caller gives them. A change to the
  // format has to be matched in the list of addresses, because the compiler cannot check one
  // against the other.
  if (!api.PyArg_ParseTuple(args, "fiOOOOOOOOOO:tracer_init", &idle, &mode, &hooks, &checksum,
                            &idle_cb, &line_cb, &return_cb, &exception_cb, &quit_cb, &import_cb,
                            &default_import, &internal))
    return nullptr;
  struct Check {
    XPyObject* obj;
    const char* message;
  };
  // The callbacks are tested in this order and the first one that is not callable decides the
  // message. The tests come before tracer_init is called, so a rejected argument leaves the
  // settings of an earlier init as they were.
  for (const Check& c : {Check{hooks, "install_thread_hooks_cb must be callable"},
                         Check{checksum, "get_checksum_cb must be callable"},
                         Check{idle_cb, "idle_cb must be callable"},
                         Check{line_cb, "line_cb must be callable"},
                         Check{return_cb, "return_cb must be callable"},
                         Check{exception_cb, "exception_cb must be callable"},
                         Check{quit_cb, "quit_cb must be callable"}}) {
    if (!api.PyCallable_Check(c.obj)) {
      api.PyErr_SetString(api.PyExc_TypeError, c.message);
      return nullptr;
    }
  }
  // The import callback is the one that may be left out. None is recognised by identity, and any
  // other object has to be callable.
  if (import_cb != api.Py_None && !api.PyCallable_Check(import_cb)) {
    api.PyErr_SetString(api.PyExc_TypeError, "import_cb must be None or callable");
    return nullptr;
  }
  if (!api.PyCallable_Check(default_import)) {
    api.PyErr_SetString(api.PyExc_TypeError, "default_import must be callable");
    return nullptr;
  }
  // The map of internal modules has to be a dict or an instance of a dict subclass; other mapping
  // types are refused.
  if (!XPy_IsInstanceOf(internal, api.PyDict_Type_ptr)) {
    api.PyErr_SetString(api.PyExc_TypeError, "internal_modules_map must be a dict");
    return nullptr;
  }
  // The order differs from that of the Python arguments: the exception mode comes first and the
  // idle period sits between line_cb and return_cb. When this fails, null goes back with whatever
  // exception tracer_init left.
  if (!tracer_init(gModuleSelf, mode, hooks, checksum, idle_cb, line_cb, idle, return_cb,
                     exception_cb, quit_cb, import_cb, default_import, internal))
    return nullptr;
  Log("DONE WITH INIT DBGTRACER\n");
  return None();
}

XPyObject* Reset(XPyObject*, XPyObject*) {
  Log("RESET REACHED\n");
  // A failed reset is reported to Python as an exception, whereas tracer_destroy below gives no
  // result to test.
  if (!tracer_reset()) return nullptr;
  return None();
}

XPyObject* Destroy(XPyObject*, XPyObject*) {
  Log("DESTROY REACHED\n");
  tracer_destroy();
  return None();
}

// One int setting: parse format, then the store.
template <void (*Store)(int)>
XPyObject* SetInt(XPyObject* args, const char* format) {
  // Shared body of the generated int setters. Nothing is stored unless the parse succeeds, so a
  // call with a wrong type or argument count leaves the setting unchanged.
  int value = 0;
  if (!api.PyArg_ParseTuple(args, format, &value)) return nullptr;
  Store(value);
  return None();
}

// Produces two functions for a setting: fnStore, which runs the body with the int in `value`, and
// fn, the entry Python calls. Store is a template argument, so each setter gets its own instance
// of SetInt. A body with a comma at its top level has to be wrapped in parentheses, as
// SetUseEvalFrame does, or the preprocessor would split it into further macro arguments.
#define FT_INT_SETTER(fn, format, body)                          \
  void fn##Store(int value) { body; }                            \
  XPyObject* fn(XPyObject*, XPyObject* args) { return SetInt<fn##Store>(args, format); }

// The text after the colon in each format is the function name Python shows in argument errors.
// The errno and pathname switches keep only the low 16 bits of their argument, so 65536 stores 0,
// the same as switching them off, and 65537 stores 1.
FT_INT_SETTER(SetAutoquit, "i:set_autoquit", gSelf.autoquit = value)
FT_INT_SETTER(SetDebugAllThreads, "i:set_debug_all_threads", gSelf.debug_all_threads = value)
FT_INT_SETTER(SetDPrintfMask, "i:set_dprintf_mask", set_dprintf_mask(value))
FT_INT_SETTER(SetExceptionMode, "i:tracer_set_exception_mode", gSelf.exception_mode = value)
FT_INT_SETTER(SetUseEvalFrame, "i:set_use_eval_frame",
              (gSelf.use_eval_frame = value, update_eval_frame()))

FT_INT_SETTER(SetSaveAndRestoreErrno, "i:set_save_and_restore_errno",
              gSelf.save_and_restore_errno = static_cast<std::int16_t>(value & 0xffff))
FT_INT_SETTER(SetUseCanonicalPathnames, "i:set_use_canonical_pathnames",
              gUseCanonicalPathnames = static_cast<std::int16_t>(value & 0xffff))
FT_INT_SETTER(EnableChecksums, "i:enable_checksums", gSelf.bp_ops_data.checksums_enabled = value)
FT_INT_SETTER(AddToTStateTracing, "i:add_to_tstate_tracing",
              add_to_thread_state_tracing(api.PyThreadState_Get(), value))
FT_INT_SETTER(SetTStateUseTracing, "i:set_tstate_use_tracing",
              set_thread_state_use_tracing(api.PyThreadState_Get(), value))
#undef FT_INT_SETTER

XPyObject* GetInt(XPyObject* args, const char* format, long long value) {
  // A null format skips the argument check. That is needed for the functions registered without
  // arguments, which the interpreter calls with a null argument pointer that PyArg_ParseTuple
  // would reject. For get_exception_mode, registered with arguments, it means that extra arguments
  // are ignored. The value itself was read by the caller before this check runs.
  if (format != nullptr && !api.PyArg_ParseTuple(args, format)) return nullptr;
  return MakeInt(value);
}

XPyObject* GetDPrintfMask(XPyObject*, XPyObject* a) { return GetInt(a, ":get_dprintf_mask", get_dprintf_mask()); }
XPyObject* GetExceptionMode(XPyObject*, XPyObject* a) { return GetInt(a, nullptr, gSelf.exception_mode); }
XPyObject* GetUseEvalFrame(XPyObject*, XPyObject* a) { return GetInt(a, ":get_use_eval_frame", gSelf.use_eval_frame); }
XPyObject* GetUseIdleThread(XPyObject*, XPyObject* a) { return GetInt(a, nullptr, gSelf.global_idle_thread_data.use_idle_thread); }

XPyObject* SetUseIdleThread(XPyObject*, XPyObject* args) {
  int value = 0;
  // The parsed value is masked before use: 65536 has no bit among the low 16 and switches the idle
  // thread off, while 65537 counts as 1.
  if (!api.PyArg_ParseTuple(args, "i:set_use_idle_thread", &value)) return nullptr;
  // The switch is the low 16 bits of the argument.
  if (tracer_set_use_idle_thread(value & 0xffff) != 0) {
    // An exception that is already set is kept, since it says more than the general message. One
    // has to be set in either case, because the interpreter raises SystemError when a function
    // returns null without an exception.
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_RuntimeError, "Failed to switch the idle thread");
    return nullptr;
  }
  return None();
}
XPyObject* GetSaveAndRestoreErrno(XPyObject*, XPyObject* a) { return GetInt(a, nullptr, gSelf.save_and_restore_errno); }
XPyObject* GetUseCanonicalPathnames(XPyObject*, XPyObject* a) { return GetInt(a, ":get_use_canonical_pathnames", gUseCanonicalPathnames); }
// The counter belongs to the thread state that is current during the call, so a thread can ask
// only about itself.
XPyObject* GetTStateTracing(XPyObject*, XPyObject* a) { return GetInt(a, ":get_tstate_tracing", get_thread_state_tracing(api.PyThreadState_Get())); }
XPyObject* GetTStateUseTracing(XPyObject*, XPyObject* a) { return GetInt(a, ":get_tstate_use_tracing", get_thread_state_use_tracing(api.PyThreadState_Get())); }
XPyObject* GetRegisteredModuleCount(XPyObject*, XPyObject* a) { return GetInt(a, ":get_registered_module_count", gSelf.bp_ops_data.unique_import_count); }
// Asked of the operating system at each call and not cached, so a forked child gets its own id.
XPyObject* GetPid(XPyObject*, XPyObject*) { return MakeInt(getpid()); }

XPyObject* SetIdlePeriod(XPyObject*, XPyObject* args) {
  float seconds = 0;
  if (!api.PyArg_ParseTuple(args, "f:tracer_set_idle_period", &seconds)) return nullptr;
  // Converts seconds to clock ticks and drops the fraction. With 1000 ticks a second, 0.25 becomes
  // 250 ticks and 0.0004 becomes 0. The arithmetic is done in float, so a very large tick count is
  // rounded to the nearest value a float can hold.
  SetGlobalState(gSelf.idle_period,
                 static_cast<std::uint64_t>(seconds * static_cast<float>(get_ticks_per_second())));
  return None();
}

XPyObject* SetDebugThreadCb(XPyObject*, XPyObject* args) {
  XPyObject* cb = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:set_debug_thread_cb", &cb)) return nullptr;
  // The new callback is stored before the loop resets the records. In the other order, a thread
  // could meet its reset policy while the old callback was still in place.
  set_debug_thread_cb(cb);
  // Puts -1 into the policy field of each record, replacing the answer kept from the previous
  // callback. The walk changes fields inside the records and leaves the table itself alone, as the
  // iteration requires. Entries without a record are passed over.
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&gSelf.thread_data, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    if (auto* td = static_cast<tThreadData*>(e->clientData))
      SetRecordState(td, td->debug_thread_policy, -1);
  return None();
}

XPyObject* StartTrace(XPyObject*, XPyObject*) {
  // A null trace function is taken as the sign that init has not run, since tracing could not call
  // back into Python without the callbacks that init supplies.
  if (gSelf.trace_function == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "init has not been called");
    return nullptr;
  }
  if (!tracer_start_trace()) return nullptr;
  return None();
}

XPyObject* StopTrace(XPyObject*, XPyObject* args) {
  // The counters are logged ahead of the argument check, so they appear in the log even when the
  // call is then refused for having arguments.
  if (gDPrintfFile != nullptr) {
    do_dprintf(kLogCore, "STOP TRACE AFTER %i INSTRUCTIONS\n", gSelf.stat_instructions);
    do_dprintf(kLogCore, "%i IMPORT HOOK CALLS WERE MADE\n", gSelf.stat_imports);
    do_dprintf(kLogCore, "%i UNIQUE IMPORTS WERE MADE\n", gSelf.bp_ops_data.unique_import_count);
  }
  if (!api.PyArg_ParseTuple(args, ":tracer_stop_trace")) return nullptr;
  if (!tracer_stop_trace()) return nullptr;
  return None();
}

XPyObject* ForkOk(XPyObject*, XPyObject*) {
  tracer_fork_ok();
  return None();
}

XPyObject* SetDPrintfFile(XPyObject*, XPyObject* args) {
  XPyObject* file = nullptr;
  // The n format writes a Py_ssize_t, so both variables need that width even though the descriptor
  // is narrowed to int below. The handle arrives as a Python integer and is turned back into a
  // pointer, which this type is wide enough to carry.
  XPy_ssize_t fd = -1, handle = 0;
  if (!api.PyArg_ParseTuple(args, "Onn:set_dprintf_file", &file, &fd, &handle)) return nullptr;
  set_dprintf_file(file, static_cast<int>(fd), reinterpret_cast<void*>(handle));
  // Comes after the new target is in place, so that what is refreshed is worked out from the new
  // log and not from the previous one.
  refresh_quiet_state();
  return None();
}

// ---------------------------------------------------------------- stepping

XPyObject* Step(tStepCommand command, int first = 0, int last = 0, XPyObject* frame = nullptr) {
  // Common end of the stepping functions. The line numbers matter only to the line-range command
  // and the frame only to step_out_to_frame; the other commands pass zeros and null. A non-zero
  // result means failure and becomes a null return.
  if (tracer_step(command, first, last, frame) != 0) return nullptr;
  return None();
}

XPyObject* StepInto(XPyObject*, XPyObject* args) {
  // This one refuses arguments, while step_over, step_over_line, step_out, continue_run and stop
  // accept and ignore them.
  if (!api.PyArg_ParseTuple(args, ":step_into")) return nullptr;
  return Step(kStepInto);
}
XPyObject* StepOver(XPyObject*, XPyObject*) { return Step(kStepOver); }
XPyObject* StepOverLine(XPyObject*, XPyObject*) { return Step(kStepOverLine); }
XPyObject* StepOverLineRange(XPyObject*, XPyObject* args) {
  int first = 0, last = 0;
  // Both ends of the range are required. The format names no function, so an argument error speaks
  // of a function in general.
  if (!api.PyArg_ParseTuple(args, "ii", &first, &last)) return nullptr;
  return Step(kStepOverLineRange, first, last);
}
XPyObject* StepOut(XPyObject*, XPyObject*) { return Step(kStepOut); }
XPyObject* StepOutToFrame(XPyObject*, XPyObject* args) {
  XPyObject* frame = nullptr;
  // Any object passes this parse, since the format asks for no particular type; the frame is
  // handed to tracer_step as it came.
  if (!api.PyArg_ParseTuple(args, "O:step_out_to_frame", &frame)) return nullptr;
  return Step(kStepOutToFrame, 0, 0, frame);
}
XPyObject* ContinueRun(XPyObject*, XPyObject*) { return Step(kContinueRun); }
XPyObject* StopCmd(XPyObject*, XPyObject*) { return Step(kStop); }

// ---------------------------------------------------------------- threads and frames

// Item `i` of a positional-argument tuple, or null with TypeError naming `fn`.
XPyObject* Positional(XPyObject* args, XPy_ssize_t i, const char* fn) {
  // Checks that the tuple is long enough for index i. With i = 2 and two arguments the test 2 <= 2
  // holds, and the message asks for at least 3. Extra arguments are accepted. Success also shows
  // that the lower positions exist, so callers test only their highest index and then fetch the
  // others directly. The returned item is a borrowed reference that lives as long as the tuple.
  if (api.PyTuple_Size(args) <= i) {
    api.PyErr_Format(api.PyExc_TypeError, "%s() takes at least %d argument(s)", fn,
                     static_cast<int>(i + 1));
    return nullptr;
  }
  return api.PyTuple_GetItem(args, i);
}

XPyObject* GetThreads(XPyObject*, XPyObject*) {
  // Held by an owning reference, so an early return below frees the partly filled list; release()
  // at the end passes ownership to the caller.
  XRef list(api.PyList_New(0));
  if (!list) {
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&gSelf.thread_data, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    auto* td = static_cast<tThreadData*>(e->clientData);
    // An entry can exist in the table without a record, and such entries add no id to the list.
    if (td == nullptr) continue;
    // The list takes its own reference when the id is appended, and this one is dropped at the end
    // of each pass.
    XRef id(api.PyLong_FromSsize_t(td->tstate_id));
    if (!id || api.PyList_Append(list.get(), id.get()) < 0) {
      api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
      return nullptr;
    }
  }
  return list.release();
}

XPyObject* GetCurrFrame(XPyObject*, XPyObject* args) {
  XPyObject* id = Positional(args, 0, "get_curr_frame");
  if (id == nullptr) return nullptr;
  tThreadData* td = RecordForId(id);
  // Unlike get_thread_name, which answers None, an unknown thread is an IndexError here. None is
  // kept for a known thread that has no current frame. An error from converting the id goes
  // through unchanged.
  if (td == nullptr) {
    if (api.PyErr_Occurred()) return nullptr;
    api.PyErr_SetString(api.PyExc_IndexError, "get_curr_frame called for unknown or terminated thread");
    return nullptr;
  }
  // The record keeps its own reference to the frame, so the caller is given an additional one.
  // Returning the stored pointer as it is would let the caller's release take away the record's
  // reference.
  return XRef::borrow(td->curr_frame != nullptr ? td->curr_frame : api.Py_None).release();
}

XPyObject* GetThreadName(XPyObject*, XPyObject* args) {
  XPyObject* id = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:get_thread_name", &id)) return nullptr;
  tThreadData* td = RecordForId(id);
  // An invalid id raises, while an unknown thread and a thread without a name both give None.
  if (td == nullptr && api.PyErr_Occurred()) return nullptr;
  if (td == nullptr || td->thread_name == nullptr) return None();
  return XRef::borrow(td->thread_name).release();
}

XPyObject* IsBotframe(XPyObject*, XPyObject* args) {
  XPyObject* frame = Positional(args, 0, "is_botframe");
  if (frame == nullptr) return nullptr;
  tThreadData* td = CurrentRecord();
  if (td == nullptr) return nullptr;
  // Compares object identity, so only the very frame recorded as the bottom one matches, not
  // another frame running the same code.
  return Truth(td->bot_frame == frame);
}

XPyObject* GetTracing(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":get_tracing")) return nullptr;
  // Judged by the size of the record table alone. It becomes 1 with the first record of any
  // thread, whichever thread asks.
  return Truth(gSelf.thread_data.numEntries > 0);
}

XPyObject* GetCurrentTStateId(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":get_current_tstate_id")) return nullptr;
  return id_for_tstate_ptr(api.PyThreadState_Get());
}

XPyObject* GetThreadIdentForTStateId(XPyObject*, XPyObject* args) {
  XPyObject* id = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:get_thread_ident_for_tstate_id", &id)) return nullptr;
  tThreadData* td = RecordForId(id);
  // The error test has to come before the null test below, or a failed id conversion would return
  // None with an exception still pending.
  if (td == nullptr && api.PyErr_Occurred()) return nullptr;
  if (td == nullptr) return None();
  return MakeInt(td->thread_id);
}

XPyObject* GetFrameFile(XPyObject*, XPyObject* args) {
  XPyObject* frame = nullptr;
  // O! takes two operands, the type and then the address of the result, and raises TypeError for
  // an object that is not a frame. The lookup below can therefore rely on having a frame.
  if (!api.PyArg_ParseTuple(args, "O!:get_frame_file", gFrameType, &frame)) return nullptr;
  return Text(tracer_get_full_path_resolved(&gSelf.co_pathname_table, frame));
}

XPyObject* IsInternalFrame(XPyObject*, XPyObject* args) {
  XPyObject* frame = nullptr;
  if (!api.PyArg_ParseTuple(args, "O!:is_internal_frame", gFrameType, &frame)) return nullptr;
  return Truth(is_internal_frame(frame) != 0);
}

// The calling thread's record for the three lock functions.
tThreadData* LockRecord() {
  // This lookup comes first and its answer wins over the record table. Acquire, release and the
  // held test go through this one function, so they agree on which record carries the lock count
  // of the calling thread.
  if (tThreadData* held = removed_record_held_by_current_thread()) return held;
  tThreadData* td = CurrentRecord();
  if (td == nullptr && !api.PyErr_Occurred())
    api.PyErr_SetString(api.PyExc_RuntimeError, "Unable to get debugger per-thread data");
  return td;
}

XPyObject* AcquireDbgserverMutex(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":acquire_dbgserver_mutex")) return nullptr;
  tThreadData* td = LockRecord();
  if (td == nullptr) return nullptr;
  // Returns 1 when the acquire reports success and 0 otherwise. Failing to get the lock is a
  // normal answer and raises nothing, so the Python caller has to look at the result.
  return Truth(acquire_dbgserver_mutex(td) != 0);
}

XPyObject* ReleaseDbgserverMutex(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":release_dbgserver_mutex")) return nullptr;
  tThreadData* td = LockRecord();
  if (td == nullptr) return nullptr;
  release_dbgserver_mutex(td);
  return None();
}

XPyObject* IsDbgserverMutexHeld(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":is_dbgserver_mutex_held")) return nullptr;
  tThreadData* td = LockRecord();
  if (td == nullptr) return nullptr;
  return Truth(dbgserver_mutex_held(td) != 0);
}

XPyObject* RaiseException(XPyObject*, XPyObject* args) {
  XPyObject *id, *exc;
  if (!api.PyArg_ParseTuple(args, "OO:raise_exception", &id, &exc)) return nullptr;
  tThreadData* td = CurrentRecord();
  if (td == nullptr) return nullptr;
  // An exception still waiting is dropped first, together with its share of the counter. This
  // keeps pending_exc_count equal to the number of waiting exceptions: replacing one goes down by
  // one here and up by one below, from 1 to 0 and back to 1, while clearing stops at 0.
  if (td->pending_exc != nullptr) {
    XPy_ClearField(&td->pending_exc);
    SetGlobalState(gSelf.pending_exc_count, gSelf.pending_exc_count - 1);
  }
  // None only clears, and that has already happened above. With nothing waiting, the counter stays
  // as it is.
  if (exc == api.Py_None) {
    Log("Clearing pending exception\n");
  } else {
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogCore, "Setting pending exception to %p\n", static_cast<void*>(exc));
    XPy_ReplaceField(&td->pending_exc, exc);
    SetGlobalState(gSelf.pending_exc_count, gSelf.pending_exc_count + 1);
  }
  return None();
}

// ---------------------------------------------------------------- breakpoints

// A condition is a str or None.
bool CheckCondition(XPyObject* cond) {
  // Matching is by instance, so subclasses of str are accepted. On Python 2 both unicode and byte
  // strings pass; on Python 3 a bytes object is refused. A TypeError is set only when the answer
  // is false, so callers simply return null.
  if (cond == api.Py_None || XPy_IsInstanceOf(cond, api.PyUnicode_Type_ptr) ||
      (!TracerPy3() && XPy_IsInstanceOf(cond, api.PyString_Type_ptr)))
    return true;
  api.PyErr_SetString(api.PyExc_TypeError, "cond must be a str or None");
  return false;
}

// Every breakpoint edit ends with a refresh of the threads' frame trace functions.
XPyObject* AfterBreakEdit(XPyObject* result) {
  // Takes over the reference to the result. A null result is passed on and the refresh skipped;
  // when the refresh fails the result is released here, so callers must not touch it afterwards.
  // The edit itself was made before this call and is not undone by a failed refresh.
  if (result == nullptr) return nullptr;
  if (schedule_f_trace_update() != 0) {
    XPy_DoDecRef(result);
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_RuntimeError, "Failed to schedule_f_trace_update");
    return nullptr;
  }
  return result;
}

XPyObject* SetBreak(XPyObject*, XPyObject* args) {
  // The strings point into the Python argument objects and last only as long as the call.
  const char *file, *checksum;
  int line, enabled, temporary, ignore;
  XPyObject* cond;
  if (!api.PyArg_ParseTuple(args, "ssiiiOi:tracer_set_break", &file, &checksum, &line, &enabled,
                            &temporary, &cond, &ignore))
    return nullptr;
  Log("SETTING BREAK\n");
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore, "  line = %d, filename = %s\n", line, dprint_check_str(file));
  // Checked before the breakpoint is created, so a condition of the wrong type adds nothing to the
  // tables.
  if (!CheckCondition(cond)) return nullptr;
  int id = tracer_set_break(&gSelf.bp_ops_data, file, checksum, line, enabled, temporary, cond,
                              ignore);
  // The value -1 is the failure mark and cannot be a breakpoint id. Whatever exception is pending
  // is replaced by MemoryError, so the Python side sees one kind of error for a failed insertion.
  if (id == -1) {
    api.PyErr_Clear();
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  return AfterBreakEdit(MakeInt(id));
}

XPyObject* ClearBreaks(XPyObject*, XPyObject* args) {
  const char* file;
  int line;
  if (!api.PyArg_ParseTuple(args, "si:tracer_clear_breaks", &file, &line)) return nullptr;
  // A failed removal returns at once, without the refresh that follows a successful one.
  if (tracer_clear_breaks(&gSelf.bp_ops_data, file, line) != 0) return nullptr;
  return AfterBreakEdit(None());
}

XPyObject* EnableBreaks(XPyObject*, XPyObject* args) {
  const char* file;
  int line, flag;
  if (!api.PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &file, &line, &flag)) return nullptr;
  tracer_enable_breaks(&gSelf.bp_ops_data, file, line, flag);
  return AfterBreakEdit(None());
}

XPyObject* IgnoreBreaks(XPyObject*, XPyObject* args) {
  const char* file;
  int line, count;
  if (!api.PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &file, &line, &count)) return nullptr;
  tracer_ignore_breaks(&gSelf.bp_ops_data, file, line, count);
  return AfterBreakEdit(None());
}

XPyObject* SetBreaksCond(XPyObject*, XPyObject* args) {
  const char* file;
  int line;
  XPyObject* cond;
  if (!api.PyArg_ParseTuple(args, "siO:tracer_set_breaks_cond", &file, &line, &cond)) return nullptr;
  // The same test as in SetBreak, made before the existing conditions are touched, so a bad value
  // leaves them in force.
  if (!CheckCondition(cond)) return nullptr;
  tracer_set_breaks_cond(&gSelf.bp_ops_data, file, line, cond);
  return AfterBreakEdit(None());
}

XPyObject* ClearAllBreaks(XPyObject*, XPyObject*) {
  if (tracer_clear_all_breaks(&gSelf.bp_ops_data) != 0) return nullptr;
  return AfterBreakEdit(None());
}

XPyObject* GetBreaks(XPyObject*, XPyObject* args) {
  const char* file;
  int line;
  if (!api.PyArg_ParseTuple(args, "si:tracer_get_breaks", &file, &line)) return nullptr;
  return tracer_get_breaks(&gSelf.bp_ops_data, file, line);
}

XPyObject* GetFileBreaks(XPyObject*, XPyObject* args) {
  const char* file;
  if (!api.PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &file)) return nullptr;
  return tracer_get_file_breaks(&gSelf.bp_ops_data, file);
}

XPyObject* GetChangedBpsLists(XPyObject*, XPyObject* args) {
  // Takes no file or line, because the lists cover the whole breakpoint store.
  if (!api.PyArg_ParseTuple(args, ":get_changed_bps_lists")) return nullptr;
  return tracer_get_changed_bps_lists(&gSelf.bp_ops_data);
}

// ---------------------------------------------------------------- exceptions

XPyObject* IgnoreExceptionLoc(XPyObject*, XPyObject* args) {
  const char* file;
  XPyObject* where;
  int flag;
  if (!api.PyArg_ParseTuple(args, "sOi:tracer_ignore_exception_loc", &file, &where, &flag))
    return nullptr;
  // A non-zero flag adds the location and zero removes it, so one Python function serves both
  // directions.
  if (flag) {
    if (tracer_add_exc_filter(&gSelf.exception_filters, gSelf.file_ops_data, file, where) ==
        nullptr) {
      // A TypeError describes a bad argument and is kept for the caller. Any other failure to add
      // the filter is reported as MemoryError.
      if (!api.PyErr_GivenExceptionMatches(api.PyErr_Occurred(), api.PyExc_TypeError)) {
        api.PyErr_Clear();
        api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
      }
      return nullptr;
    }
  } else if (tracer_del_exc_filter(&gSelf.exception_filters, file, where) != 0) {
    return nullptr;
  }
  return None();
}

XPyObject* ExceptionLocIgnored(XPyObject*, XPyObject* args) {
  const char* file;
  XPyObject* where;
  if (!api.PyArg_ParseTuple(args, "sO:tracer_exception_loc_ignored", &file, &where)) return nullptr;
  tExcFilter* found =
      tracer_exc_filtered(&gSelf.exception_filters, gSelf.file_ops_data, file, where);
  // Null means either "not ignored" or a failed lookup, and only a pending exception tells them
  // apart. Without this test a failure would be answered with 0.
  if (found == nullptr && api.PyErr_Occurred()) return nullptr;
  return Truth(found != nullptr);
}

XPyObject* ClearExceptionIgnores(XPyObject*, XPyObject*) {
  tracer_clear_exception_filters(&gSelf.exception_filters);
  return None();
}

XPyObject* ExitingOnException(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":exiting_on_exception")) return nullptr;
  // With autoquit off the answer is 0 straight away, and the thread's record is not looked at.
  if (!gSelf.autoquit) return Truth(false);
  tThreadData* td = CurrentRecord();
  if (td == nullptr) return nullptr;
  return Truth(td->exiting_on_exception != 0);
}

XPyObject* SetExcepts(XPyObject* args, const char* format, XPyObject** slot) {
  XPyObject* tuple = nullptr;
  if (!api.PyArg_ParseTuple(args, format, gTupleType, &tuple)) return nullptr;
  // An empty tuple is stored as null, so that "no types" has a single form and can be told by a
  // pointer test. For example, () empties the slot while (ValueError,) is kept as given. The
  // previous tuple is replaced, not extended.
  XPy_ReplaceField(slot, api.PyTuple_Size(tuple) > 0 ? tuple : nullptr);
  return None();
}

XPyObject* GetExcepts(XPyObject* args, const char* format, XPyObject* kept) {
  if (!api.PyArg_ParseTuple(args, format)) return nullptr;
  // The inverse of SetExcepts: a null slot comes back as an empty tuple, so Python always gets a
  // tuple and never None. A kept tuple is returned with an additional reference, since the slot
  // goes on holding its own.
  if (kept != nullptr) return XRef::borrow(kept).release();
  return api.PyTuple_New(0);
}

XPyObject* SetAlwaysStopExcepts(XPyObject*, XPyObject* a) {
  return SetExcepts(a, "O!:set_always_stop_excepts", &gSelf.always_stop_excepts);
}
XPyObject* GetAlwaysStopExcepts(XPyObject*, XPyObject* a) {
  return GetExcepts(a, ":get_always_stop_excepts", gSelf.always_stop_excepts);
}
XPyObject* SetNeverStopExcepts(XPyObject*, XPyObject* a) {
  return SetExcepts(a, "O!:set_never_stop_excepts", &gSelf.never_stop_excepts);
}
XPyObject* GetNeverStopExcepts(XPyObject*, XPyObject* a) {
  return GetExcepts(a, ":get_never_stop_excepts", gSelf.never_stop_excepts);
}

XPyObject* SetExcCatchInfoList(XPyObject*, XPyObject* args) {
  XPyObject* list = nullptr;
  // Only a list passes; a tuple or another sequence is refused with TypeError before the stored
  // information is touched.
  if (!api.PyArg_ParseTuple(args, "O!:set_exc_catch_info_list", gListType, &list)) return nullptr;
  if (set_catch_info_list(&gSelf.exc_data, list) != 0) return nullptr;
  return None();
}

// ---------------------------------------------------------------- modules and pathnames

XPyObject* GetNewImports(XPyObject*, XPyObject*) {
  // The replacement list is made before the current one is taken. If memory runs out here, the
  // collected names stay in place and the next call can still return them.
  XPyObject* fresh = api.PyList_New(0);
  if (fresh == nullptr) return nullptr;
  // The two lists change hands without touching reference counts: the caller receives the
  // reference the tracer state held, and the state keeps the one to the new list. Imports recorded
  // later go to the new list, so no name is handed out twice.
  XPyObject* handed = gSelf.newly_imported_module_files;
  gSelf.newly_imported_module_files = fresh;
  // No list had been set up yet. The caller gets a separate empty list, because the new one
  // already belongs to the tracer state.
  if (handed == nullptr) return api.PyList_New(0);
  return handed;
}

XPyObject* RegisterModule(XPyObject*, XPyObject* args) {
  XPyObject* module = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:register_module", &module)) return nullptr;
  // The type is tested here because the O format accepts any object, and the registration below
  // expects a module.
  if (!XPy_IsInstanceOf(module, api.PyModule_Type_ptr)) {
    api.PyErr_SetString(api.PyExc_TypeError, "object is not a module instance");
    return nullptr;
  }
  return Text(register_module_direct(module));
}

XPyObject* RegisterSubLanguageHook(XPyObject*, XPyObject* args) {
  XPyObject* hook = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:register_sub_language_hook", &hook)) return nullptr;
  if (tracer_register_sub_language_hook(hook) != 0) return nullptr;
  return None();
}

XPyObject* SubLanguageGetActiveHook(XPyObject*, XPyObject* args) {
  XPyObject* id = Positional(args, 0, "sub_language_get_active_hook");
  if (id == nullptr) return nullptr;
  // With no hooks registered the answer is None before the id is examined, so even an id that
  // could not be converted raises nothing in that case.
  if (!gSelf.sub_language_hooks) return None();
  tThreadData* td = RecordForId(id);
  if (td == nullptr) {
    if (api.PyErr_Occurred()) return nullptr;
    return None();
  }
  return td->sub_language_hook != nullptr ? XRef::borrow(td->sub_language_hook).release() : None();
}

XPyObject* SubLanguageGetFrameCategory(XPyObject*, XPyObject* args) {
  // Asking for position 1 first also proves that position 0 exists, which is why the thread id
  // below is fetched without a check.
  XPyObject* frame = Positional(args, 1, "sub_language_get_frame_category");
  if (frame == nullptr) return nullptr;
  XPyObject* id = api.PyTuple_GetItem(args, 0);
  tThreadData* td = RecordForId(id);
  // Only a real error stops here. For an unknown thread the null record is passed on, and the
  // category function decides.
  if (td == nullptr && api.PyErr_Occurred()) return nullptr;
  return MakeInt(tracer_sub_language_get_frame_category(td, frame));
}

XPyObject* LookupCanonicalPathname(XPyObject*, XPyObject* args) {
  const char* name = nullptr;
  const char* checksum = nullptr;
  // The checksum is optional, and None is accepted too; both leave the pointer null.
  if (!api.PyArg_ParseTuple(args, "s|z:lookup_canonical_pathname", &name, &checksum)) return nullptr;
  // Without file data there is no table to search, so the file counts as not registered.
  if (gSelf.file_ops_data == nullptr) return None();
  return Text(lookup_canonical_pathname(gSelf.file_ops_data, name, checksum));
}

XPyObject* RegisterCanonicalPathname(XPyObject*, XPyObject* args) {
  const char* name = nullptr;
  const char* checksum = nullptr;
  if (!api.PyArg_ParseTuple(args, "s|z:register_canonical_pathname", &name, &checksum))
    return nullptr;
  int is_new = 0;
  const char* canonical = gSelf.file_ops_data != nullptr
                              ? register_canonical_pathname(gSelf.file_ops_data, name, checksum, &is_new)
                              : nullptr;
  // A missing name is an error only when an exception is pending. Otherwise the call goes on and
  // answers (None, 0), which is also the result when there is no file data.
  if (canonical == nullptr && api.PyErr_Occurred()) return nullptr;
  // The z format turns a null name into None, so the caller can unpack two values in either case.
  // The flag is reduced to exactly 1 or 0.
  return api.Py_BuildValue("zi", canonical, is_new ? 1 : 0);
}

// ---------------------------------------------------------------- I/O and frame utilities

XPyObject* FileSetEncoding(XPyObject*, XPyObject* args) {
  XPyObject* file;
  const char* encoding;
  if (!api.PyArg_ParseTuple(args, "Os", &file, &encoding)) return nullptr;
  // The function belongs to the Python 2 C interface. Where the interpreter does not have it, the
  // call ends in a RuntimeError instead of a call through a null pointer.
  if (api.PyFile_SetEncoding == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "Unable to resolve C function: PyFile_SetEncoding");
    return nullptr;
  }
  // This interface function returns 1 for success and 0 for failure, the reverse of
  // PyFile_WriteObject below, where 0 is success.
  if (api.PyFile_SetEncoding(file, encoding) == 0) return nullptr;
  return None();
}

XPyObject* FileWriteObject(XPyObject*, XPyObject* args) {
  XPyObject *obj, *file;
  int flags;
  if (!api.PyArg_ParseTuple(args, "OOi", &obj, &file, &flags)) return nullptr;
  if (api.PyFile_WriteObject(obj, file, flags) != 0) return nullptr;
  return None();
}

XPyObject* GetFileBufferCount(XPyObject*, XPyObject* args) {
  Log("Entering WrapGetFileBufferCount\n");
  XPyObject* file;
  if (!api.PyArg_ParseTuple(args, "O", &file)) {
    // Wrong arguments are answered with -1 like any other unknown count, so the argument error has
    // to be cleared first: returning a value with an exception pending is an error in the
    // interpreter.
    api.PyErr_Clear();
    return MakeInt(-1);
  }
  // Python 3 file objects are not built on a C stream, so there is no stdio buffer to measure.
  if (TracerPy3()) return MakeInt(-1);
  using AsFile = void* (*)(XPyObject*);
  // Looked up on first use and then kept. A failed lookup leaves the pointer null, so the next
  // call tries again.
  static AsFile as_file = nullptr;
  if (as_file == nullptr) {
    as_file = reinterpret_cast<AsFile>(lookup_python_function("PyFile_AsFile"));
    if (as_file == nullptr) {
      api.PyErr_SetString(api.PyExc_RuntimeError, "Unable to resolve C function: PyFile_AsFile");
      api.PyErr_Clear();
      return MakeInt(-1);
    }
  }
  // The stream still belongs to the Python file object and must not be closed here. A null stream,
  // for example from an object that is not a file, gives -1.
  void* stream = as_file(file);
  if (stream == nullptr) {
    api.PyErr_Clear();
    return MakeInt(-1);
  }
  int count = GetFileBufferCountOfStream(stream);
  if (gDPrintfFile != nullptr) do_dprintf(kLogCore, "Current file buffer count = %d\n", count);
  return MakeInt(count);
}

// The interpreter's buffer record (stable since the new buffer protocol).
struct XPy_buffer {
  void* buf;
  XPyObject* obj;
  XPy_ssize_t len;
  XPy_ssize_t itemsize;
  int readonly;
  int ndim;
  char* format;
  XPy_ssize_t* shape;
  XPy_ssize_t* strides;
  XPy_ssize_t* suboffsets;
  void* internal;
};
// The values of PyBUF_SIMPLE and PyBUF_WRITABLE in the interpreter's buffer interface. Asking for
// a writable buffer makes the request fail for read-only objects such as bytes.
constexpr int kBufSimple = 0, kBufWritable = 1;

// Copies `data` into `target` at `offset`, truncated to the room left; ValueError for
// an offset outside the target.
XPyObject* CopyBytes(char* target, XPy_ssize_t size, int offset, const char* data,
                     XPy_ssize_t length) {
  // An offset equal to the size is allowed and copies nothing. Once this test has passed, size -
  // offset cannot be negative, which the length computation below depends on.
  if (offset < 0 || offset > size) {
    api.PyErr_SetString(api.PyExc_ValueError, "CopyIntoBuffer: offset outside the buffer");
    return nullptr;
  }
  // The smaller of the data length and the room left. With a 10-byte target and offset 8, five
  // bytes of data are cut to 2; at offset 10 nothing is copied and the result is 0. The returned
  // count tells the caller how much was taken.
  XPy_ssize_t n = length < size - offset ? length : size - offset;
  if (n > 0) std::memcpy(target + offset, data, static_cast<std::size_t>(n));
  return MakeInt(n);
}

XPyObject* CopyIntoBuffer(XPyObject*, XPyObject* args) {
  int offset = 0;
  // On Python 2 the w# and s# formats give pointers and lengths directly. The lengths are plain
  // int, which is what # writes unless PY_SSIZE_T_CLEAN is defined.
  if (!TracerPy3()) {
    char* target;
    int size, length;
    const char* data;
    if (!api.PyArg_ParseTuple(args, "w#is#", &target, &size, &offset, &data, &length))
      return nullptr;
    return CopyBytes(target, size, offset, data, length);
  }
  using GetBuffer = int (*)(XPyObject*, XPy_buffer*, int);
  using ReleaseBuffer = void (*)(XPy_buffer*);
  // Resolved once, on the first Python 3 call, and kept for the life of the process. Unlike the
  // PyFile_AsFile lookup above, a failed lookup is not repeated, because a function-local static
  // is initialized only once.
  static auto get = reinterpret_cast<GetBuffer>(lookup_python_function("PyObject_GetBuffer"));
  static auto release = reinterpret_cast<ReleaseBuffer>(lookup_python_function("PyBuffer_Release"));
  if (get == nullptr || release == nullptr) {
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_RuntimeError, "Unable to resolve C function: PyObject_GetBuffer");
    return nullptr;
  }
  XPyObject *target_obj, *data_obj;
  if (!api.PyArg_ParseTuple(args, "OiO:CopyIntoBuffer", &target_obj, &offset, &data_obj))
    return nullptr;
  // Both records start zeroed. Each successful request has to be matched by one release, because
  // an object such as a bytearray refuses to be resized while its buffer is lent out. That is why
  // a failure on the second request releases the first.
  XPy_buffer target{}, data{};
  if (get(target_obj, &target, kBufWritable) != 0) return nullptr;
  if (get(data_obj, &data, kBufSimple) != 0) {
    release(&target);
    return nullptr;
  }
  XPyObject* result = CopyBytes(static_cast<char*>(target.buf), target.len, offset,
                                static_cast<const char*>(data.buf), data.len);
  // Reached whether the copy succeeded or raised ValueError, so both buffers are given back on
  // either path.
  release(&data);
  release(&target);
  return result;
}

XPyObject* FrameLocalsToFast(XPyObject*, XPyObject* args) {
  XPyObject* frame;
  int clear;
  if (!api.PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", gFrameType, &frame, &clear))
    return nullptr;
  // An interpreter without this function makes the call do nothing and return None. The function
  // has no result of its own, so a failure can be seen only through the pending exception tested
  // next.
  if (api.PyFrame_LocalsToFast != nullptr) api.PyFrame_LocalsToFast(frame, clear);
  if (api.PyErr_Occurred()) return nullptr;
  return None();
}

// ---------------------------------------------------------------- hooks

XPyObject* Breakpointhook(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":breakpointhook")) return nullptr;
  // A failure to stop is written to the log and then cleared. The program that called the hook
  // carries on and does not receive an exception raised by the debugger.
  if (tracer_break_at_current_line(1) != 0 && api.PyErr_Occurred()) {
    if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "Exception in breakpointhook");
      do_dlogexception();
    }
    api.PyErr_Clear();
  }
  return None();
}

XPyObject* AtexitFunc(XPyObject*, XPyObject* args) {
  if (!api.PyArg_ParseTuple(args, ":atexit_func")) return nullptr;
  idle_thread_atexit_func();
  return None();
}

XPyObject* TraceDispatch(XPyObject*, XPyObject* args) {
  // Index 2 is the highest one used, so this single test covers the three fetches below. The items
  // are borrowed from the argument tuple.
  if (Positional(args, 2, "trace_dispatch") == nullptr) return nullptr;
  return trace_dispatch_py(api.PyTuple_GetItem(args, 0), api.PyTuple_GetItem(args, 1),
                           api.PyTuple_GetItem(args, 2));
}

XPyObject* BootstrapNewThread(XPyObject*, XPyObject* args) {
  // The same three-argument check as in TraceDispatch, made before the new thread's call is handed
  // on.
  if (Positional(args, 2, "bootstrap_new_thread") == nullptr) return nullptr;
  return bootstrap_new_thread_py(api.PyTuple_GetItem(args, 0), api.PyTuple_GetItem(args, 1),
                                 api.PyTuple_GetItem(args, 2));
}

XPyObject* ThreadExiting(XPyObject*, XPyObject*) {
  tracer_thread_exiting();
  return None();
}

XPyObject* ImportHook(XPyObject*, XPyObject* args, XPyObject* kwargs) {
  // The arguments go on unparsed, so the hook sees positional and keyword arguments just as the
  // import statement or a direct caller gave them. The keyword pointer is null when no keywords
  // were used.
  return tracer_import_hook(args, kwargs);
}

// The functions are stored as untyped pointers, so the compiler no longer checks their signatures.
// The flag alone tells the interpreter how to call them: with an argument tuple here, or with a
// null argument pointer for the FT_NOARGS entries.
#define FT_FN(name, fn, doc) {name, reinterpret_cast<void*>(fn), kXPyMethVarArgs, doc}
#define FT_NOARGS(name, fn, doc) {name, reinterpret_cast<void*>(fn), kXPyMethNoArgs, doc}

// The table has static storage because CPython function objects point to their method entry for as
// long as they live. The end entry has to stay last, as it is what stops the scan. The __import__
// entry is written out by hand because its function takes a third parameter, which requires the
// keywords flag.
XPyMethodDef TracerMethods[] = {
    FT_FN("init", Init, "init(idle_period, exception_mode, install_thread_hooks_cb, get_checksum_cb, idle_cb, line_cb, return_cb, exception_cb, quit_cb, import_cb, default_import, internal_modules_map): stores the debugger's callbacks and settings and installs the import hook."),
    FT_FN("reset", Reset, "reset(): stops tracing and forgets the thread records, breakpoints, exception settings and new imports; the callbacks stay."),
    FT_FN("destroy", Destroy, "destroy(): reset, and releases what remains of the tracer's state."),
    FT_FN("set_autoquit", SetAutoquit, "set_autoquit(flag): whether quit_cb is called when a thread's bottom frame is left."),
    FT_FN("set_idle_period", SetIdlePeriod, "set_idle_period(seconds): the period of the idle callback, in whole clock ticks."),
    FT_FN("set_debug_all_threads", SetDebugAllThreads, "set_debug_all_threads(flag): whether other threads wait while one is stopped (else they run on)."),
    FT_FN("set_debug_thread_cb", SetDebugThreadCb, "set_debug_thread_cb(callback): the per-thread policy callback; every thread asks it again."),
    FT_FN("set_dprintf_mask", SetDPrintfMask, "set_dprintf_mask(mask): the kinds of messages the debug log writes."),
    FT_FN("get_dprintf_mask", GetDPrintfMask, "get_dprintf_mask(): the debug log's mask."),
    FT_FN("start_trace", StartTrace, "start_trace(): traces every thread of the interpreter and installs the thread hooks."),
    FT_FN("stop_trace", StopTrace, "stop_trace(): stops tracing; breakpoints, settings and callbacks stay."),
    FT_FN("set_exception_mode", SetExceptionMode, "set_exception_mode(mode): the exception stop mode (1: every raise stops)."),
    FT_FN("get_exception_mode", GetExceptionMode, "get_exception_mode(): the exception stop mode."),
    FT_FN("set_use_eval_frame", SetUseEvalFrame, "set_use_eval_frame(flag): whether the frame evaluation function re-arms tracing."),
    FT_FN("get_use_eval_frame", GetUseEvalFrame, "get_use_eval_frame(): the frame evaluation switch."),
    FT_FN("set_use_idle_thread", SetUseIdleThread, "set_use_idle_thread(flag): the idle-thread switch (its low 16 bits)."),
    FT_NOARGS("get_use_idle_thread", GetUseIdleThread, "get_use_idle_thread(): the idle-thread switch."),
    FT_FN("set_save_and_restore_errno", SetSaveAndRestoreErrno, "set_save_and_restore_errno(flag): whether errno is kept across trace events (its low 16 bits)."),
    FT_NOARGS("get_save_and_restore_errno", GetSaveAndRestoreErrno, "get_save_and_restore_errno(): the errno switch."),
    FT_FN("set_use_canonical_pathnames", SetUseCanonicalPathnames, "set_use_canonical_pathnames(flag): whether file names are reduced to one canonical name per file."),
    FT_FN("get_use_canonical_pathnames", GetUseCanonicalPathnames, "get_use_canonical_pathnames(): the canonical pathname switch."),
    FT_FN("enable_checksums", EnableChecksums, "enable_checksums(flag): whether file checksums take part in file matching."),
    FT_FN("fork_ok", ForkOk, "fork_ok(): adopts the tracer state in a forked child process."),
    FT_FN("getpid", GetPid, "getpid(): the process id as the operating system reports it."),
    FT_FN("set_dprintf_file", SetDPrintfFile, "set_dprintf_file(file, fileno, handle): the debug log's target."),
    FT_FN("step_into", StepInto, "step_into(): stop at the next line, entering calls."),
    FT_FN("step_over", StepOver, "step_over(): stop at the next line of the current frame."),
    FT_FN("step_over_line", StepOverLine, "step_over_line(): stop after the rest of the current line."),
    FT_FN("step_over_line_range", StepOverLineRange, "step_over_line_range(first, last): stop outside the given lines of the current frame."),
    FT_FN("step_out", StepOut, "step_out(): stop in the caller of the current frame."),
    FT_FN("step_out_to_frame", StepOutToFrame, "step_out_to_frame(frame): stop when the given frame is reached."),
    FT_FN("continue_run", ContinueRun, "continue_run(): run until a breakpoint or exception stop."),
    FT_FN("stop", StopCmd, "stop(): stop at the next reached location."),
    FT_FN("get_threads", GetThreads, "get_threads(): the ids of every traced thread."),
    FT_FN("get_curr_frame", GetCurrFrame, "get_curr_frame(thread_id): the frame the thread is stopped in, or None."),
    FT_FN("get_thread_name", GetThreadName, "get_thread_name(thread_id): the thread's name, or None."),
    FT_FN("is_botframe", IsBotframe, "is_botframe(frame): whether the frame is the calling thread's bottom frame."),
    FT_FN("get_tracing", GetTracing, "get_tracing(): whether any thread has a record."),
    FT_FN("get_current_tstate_id", GetCurrentTStateId, "get_current_tstate_id(): the calling thread's id."),
    FT_FN("get_thread_ident_for_tstate_id", GetThreadIdentForTStateId, "get_thread_ident_for_tstate_id(thread_id): the thread module's identifier of the thread, or None."),
    FT_FN("get_frame_file", GetFrameFile, "get_frame_file(frame): the pathname reported for the frame's file."),
    FT_FN("is_internal_frame", IsInternalFrame, "is_internal_frame(frame): whether the frame's file is one of the debugger's own."),
    FT_FN("add_to_tstate_tracing", AddToTStateTracing, "add_to_tstate_tracing(n): adds n to the calling thread's tracing counter."),
    FT_FN("get_tstate_tracing", GetTStateTracing, "get_tstate_tracing(): the calling thread's tracing counter."),
    FT_FN("set_tstate_use_tracing", SetTStateUseTracing, "set_tstate_use_tracing(flag): the calling thread's use-tracing field, where there is one."),
    FT_FN("get_tstate_use_tracing", GetTStateUseTracing, "get_tstate_use_tracing(): that field, 1 where there is none."),
    FT_FN("acquire_dbgserver_mutex", AcquireDbgserverMutex, "acquire_dbgserver_mutex(): takes one count of the debug-server lock; 1 when held."),
    FT_FN("release_dbgserver_mutex", ReleaseDbgserverMutex, "release_dbgserver_mutex(): gives back one count of the debug-server lock."),
    FT_FN("is_dbgserver_mutex_held", IsDbgserverMutexHeld, "is_dbgserver_mutex_held(): whether the calling thread owns the debug-server lock."),
    FT_FN("raise_exception", RaiseException, "raise_exception(thread_id, exc): the exception the thread raises at its next event (None clears it)."),
    FT_FN("set_break", SetBreak, "set_break(file, checksum, line, enabled, temporary, cond, ignore_count): adds a breakpoint."),
    FT_FN("clear_breaks", ClearBreaks, "clear_breaks(file, line): removes the line's breakpoints."),
    FT_FN("enable_breaks", EnableBreaks, "enable_breaks(file, line, flag): enables or disables the line's breakpoints."),
    FT_FN("ignore_breaks", IgnoreBreaks, "ignore_breaks(file, line, count): the line's ignore counts."),
    FT_FN("set_breaks_cond", SetBreaksCond, "set_breaks_cond(file, line, cond): the line's conditions."),
    FT_FN("clear_all_breaks", ClearAllBreaks, "clear_all_breaks(): removes every breakpoint."),
    FT_FN("get_breaks", GetBreaks, "get_breaks(file, line): the line's breakpoints."),
    FT_FN("get_file_breaks", GetFileBreaks, "get_file_breaks(file): the file's breakpoints."),
    FT_FN("get_changed_bps_lists", GetChangedBpsLists, "get_changed_bps_lists(): the deleted and changed breakpoints since the last call."),
    FT_FN("ignore_exception_loc", IgnoreExceptionLoc, "ignore_exception_loc(file, line, flag): adds or removes an ignored exception location."),
    FT_FN("exception_loc_ignored", ExceptionLocIgnored, "exception_loc_ignored(file, line): whether the location is ignored."),
    FT_FN("clear_exception_ignores", ClearExceptionIgnores, "clear_exception_ignores(): forgets every ignored location."),
    FT_FN("exiting_on_exception", ExitingOnException, "exiting_on_exception(): whether the calling thread leaves its bottom frame on an exception (0 with autoquit off)."),
    FT_FN("set_always_stop_excepts", SetAlwaysStopExcepts, "set_always_stop_excepts(types): exception types that always stop."),
    FT_FN("get_always_stop_excepts", GetAlwaysStopExcepts, "get_always_stop_excepts(): those types."),
    FT_FN("set_never_stop_excepts", SetNeverStopExcepts, "set_never_stop_excepts(types): exception types that never stop."),
    FT_FN("get_never_stop_excepts", GetNeverStopExcepts, "get_never_stop_excepts(): those types."),
    FT_FN("set_exc_catch_info_list", SetExcCatchInfoList, "set_exc_catch_info_list(list): the catch information of exception handlers."),
    FT_FN("get_new_imports", GetNewImports, "get_new_imports(): the files whose module code started since the last call."),
    FT_FN("register_module", RegisterModule, "register_module(module): registers a loaded module; its full pathname or None."),
    FT_FN("get_registered_module_count", GetRegisteredModuleCount, "get_registered_module_count(): the number of distinct module files seen."),
    FT_FN("register_sub_language_hook", RegisterSubLanguageHook, "register_sub_language_hook(hook): adds a sub-language hook."),
    FT_FN("sub_language_get_active_hook", SubLanguageGetActiveHook, "sub_language_get_active_hook(thread_id): the thread's active sub-language hook, or None."),
    FT_FN("sub_language_get_frame_category", SubLanguageGetFrameCategory, "sub_language_get_frame_category(thread_id, frame): 1 key frame, 0 hidden frame, -1 other frame."),
    FT_FN("lookup_canonical_pathname", LookupCanonicalPathname, "lookup_canonical_pathname(name, checksum=None): the canonical pathname registered for the file, or None."),
    FT_FN("register_canonical_pathname", RegisterCanonicalPathname, "register_canonical_pathname(name, checksum=None): (canonical pathname, 1 when newly registered else 0)."),
    FT_FN("PyFile_SetEncoding", FileSetEncoding, "PyFile_SetEncoding(file, encoding): the interpreter's function of that name."),
    FT_FN("PyFile_WriteObject", FileWriteObject, "PyFile_WriteObject(obj, file, flags): the interpreter's function of that name."),
    FT_FN("GetFileBufferCount", GetFileBufferCount, "GetFileBufferCount(file): the bytes buffered in a file's C stream, -1 when unknown."),
    FT_FN("CopyIntoBuffer", CopyIntoBuffer, "CopyIntoBuffer(buffer, offset, data): copies data into a writable buffer at the offset; the number of bytes copied."),
    FT_FN("PyFrame_LocalsToFast", FrameLocalsToFast, "PyFrame_LocalsToFast(frame, clear): the interpreter's function of that name."),
    FT_FN("breakpointhook", Breakpointhook, "breakpointhook(): stops at the caller's line."),
    FT_FN("atexit_func", AtexitFunc, "atexit_func(): the process-exit handling of the idle thread."),
    FT_FN("trace_dispatch", TraceDispatch, nullptr),
    FT_FN("bootstrap_new_thread", BootstrapNewThread, nullptr),
    FT_FN("thread_exiting", ThreadExiting, nullptr),
    {"__import__", reinterpret_cast<void*>(ImportHook), kXPyMethVarArgs | kXPyMethKeywords, nullptr},
    kXPyEndMethods,
};
#undef FT_FN
#undef FT_NOARGS

// Counts the 87 functions and the end entry. Adding or removing a function means changing this
// number as well, so an entry lost by accident stops the build.
static_assert(sizeof(TracerMethods) / sizeof(TracerMethods[0]) == 88);

}  // namespace

XPY_EXPORT XPyObject* FT_PYINIT() {
  // A repeated call returns the same module with a new reference and skips the rest, so the core
  // is not set up a second time and the stored state survives.
  if (gModuleSelf != nullptr) return XRef::borrow(gModuleSelf).release();
  // Has to come first, because the api table that the rest of this function reads depends on it.
  if (XPy_Initialize() != 0) return nullptr;
  XPyObject* module = XPy_InitModule(FT_MODULE_NAME, TracerMethods);
  if (module == nullptr) return nullptr;
  Log("Initialize dbgtracer module started\n");
  gTupleType = api.PyTuple_Type_ptr;
  gFrameType = api.PyFrame_Type_ptr;
  gListType = api.PyList_Type_ptr;
  // Python 2.5 stops here while 2.6 and 2.7 go on; the minor number is not looked at for other
  // major versions, so 3.x passes too.
  if (api.major_version == 2 && api.minor_version <= 5) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "Python 2.5 and before are not supported");
    return nullptr;
  }
  // Gives Python code an attribute on the module with the fixed value False.
  if (api.PyObject_SetAttrString(module, "kUsesSysMonitoring", api.Py_False) < 0) return nullptr;
  init_threadops();
  init_tracercore();
  // The module lives as long as the process: the trace function and the import hook are
  // its functions.
  XPy_DoIncRef(module);
  // Set only once each step above has succeeded. After a failed attempt it is still null, so
  // another import starts from the beginning and does not return a half-prepared module.
  gModuleSelf = module;
  Log("Initialize dbgtracer module complete\n");
  return module;
}

// Python 2 ignores the result of a module's init function and finds the module through
// sys.modules, so one body can serve both entry points.
XPY_EXPORT XPyObject* FT_PY2INIT() { return FT_PYINIT(); }
