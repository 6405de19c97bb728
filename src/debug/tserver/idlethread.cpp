// The idle thread: a native thread that, ten times per idle period, checks whether the
// debugger's idle callback is due and gets it called, through a pending call on the
// interpreter's main thread, or from the idle thread itself when the main thread has
// not run that call for two periods while other threads are traced.  It takes the
// interpreter lock only to poke it or to make that call, and never once the
// interpreter's exit processing has begun.
#include <unistd.h>

#include <cstdlib>

#include "debug/tserver/fasttracer.h"

namespace {

tIdleThreadPerInterpData& State() { return gSelf.global_idle_thread_data; }

void NoTstateLog(const char* text) {
  if (gDPrintfFile != nullptr) dprint_no_tstate(kLogCore, text);
}

bool SameProcess() { return State().initialized_for_pid == getpid(); }

// Exit processing has begun: the module's exit function ran, or, when the program never
// registered it, the interpreter is finalizing (taking the interpreter lock then would
// race the interpreter's teardown).
bool ExitBegun() { return State().py_finalize_called || api.Private_Py_IsFinalizing(); }

// The wait of one step, in microseconds: a tenth of the idle period, or a tenth of a
// second when the period is under one tick (no idle calls then).
long long StepMicroseconds() {
  std::uint64_t ticks = gSelf.idle_period;
  if (ticks == 0) return 100000;
  double seconds = static_cast<double>(ticks) / static_cast<double>(get_ticks_per_second());
  return static_cast<long long>(seconds / 10 * 1000000);
}

void FreeLocks(tSingleIdleThreadData* single) {
  if (single->stop_lock != nullptr) api.PyThread_free_lock(single->stop_lock);
  if (single->acquiring_gil_lock != nullptr) api.PyThread_free_lock(single->acquiring_gil_lock);
  single->stop_lock = single->acquiring_gil_lock = nullptr;
}

// Ends the wait of an active thread and gives an interpreter-lock attempt of it the
// chance to be seen; called with `mutex` held.
void SignalStop(tSingleIdleThreadData* single) {
  State().active_single_data_ptr = nullptr;
  State().stopping_single_data_ptr = single;
  api.PyThread_release_lock(single->stop_lock);
  NoTstateLog(" Checking if idle thread is acquiring the GIL\n");
}

int acquire_gil_on_idle_thread(tSingleIdleThreadData* single, XPyThreadState* tstate,
                               int* gil_state) {
  NoTstateLog("Entering acquire_gil_on_idle_thread\n");
  bool ok = (tstate != nullptr || gil_state != nullptr) && SameProcess();
  if (ok) {
    api.PyThread_acquire_lock(State().mutex, 1);
    if (ExitBegun()) {
      single->stop = 1;
      ok = false;
    } else if (!api.PyThread_acquire_lock(single->acquiring_gil_lock, 0)) {
      NoTstateLog("Failed to acquire single_data_ptr->acquiring_gil_lock\n");
      ok = false;
    }
    api.PyThread_release_lock(State().mutex);
  }
  if (!ok) {
    NoTstateLog("Failure in acquire_gil_on_idle_thread\n");
    return 0;
  }
  NoTstateLog("Starting to acquire the GIL in acquire_gil_on_idle_thread\n");
  if (tstate != nullptr) api.PyEval_AcquireThread(tstate);
  else *gil_state = api.PyGILState_Ensure();
  NoTstateLog("Acquired the GIL in acquire_gil_on_idle_thread\n");
  api.PyThread_release_lock(single->acquiring_gil_lock);
  NoTstateLog("Leaving acquire_gil_on_idle_thread\n");
  return 1;
}

void cleanup_at_end_of_idle_thread_func(tSingleIdleThreadData* single) {
  NoTstateLog("Entering cleanup_at_end_of_idle_thread_func()\n");
  if (!SameProcess()) {
    NoTstateLog("Failure in cleanup_at_end_of_idle_thread_func()\n");
    return;
  }
  api.PyThread_acquire_lock(State().mutex, 1);
  // Once exit processing has begun, the exit functions may still try the record's locks:
  // the record is kept, with them, as the stopping one.
  bool exiting = ExitBegun() || State().low_level_py_at_exit_called;
  if (!exiting) {
    FreeLocks(single);
    if (State().stopping_single_data_ptr == single) State().stopping_single_data_ptr = nullptr;
  } else {
    State().stopping_single_data_ptr = single;
  }
  api.PyThread_release_lock(State().mutex);
  if (!exiting) std::free(single);
  NoTstateLog("Leaving cleanup_at_end_of_idle_thread_func()\n");
}

void call_idle_from_idle_thread(tSingleIdleThreadData* single) {
  NoTstateLog("Entering call_idle_from_idle_thread\n");
  int gil = 0;
  if (!acquire_gil_on_idle_thread(single, nullptr, &gil)) {
    NoTstateLog("Failure in call_idle_from_idle_thread: unable to acquire the GIL\n");
    return;
  }
  check_and_call_dbgserver_idle_callback();
  remove_thread_data(&gSelf.thread_data, api.PyThreadState_Get());
  NoTstateLog("Entering release_gil_on_idle_thread\n");
  api.PyGILState_Release(gil);
  NoTstateLog("Leaving release_gil_on_idle_thread\n");
  NoTstateLog("Leaving call_idle_from_idle_thread\n");
}

int pending_call_callback(void*) {
  if (!SameProcess()) {
    FT_LOG(kLogCore, "failure in pending_call_callback()\n");
    return 0;
  }
  api.PyThread_acquire_lock(State().mutex, 1);
  if (gSelf.tracing) check_and_call_dbgserver_idle_callback();
  State().pending_call_scheduled = 0;
  api.PyThread_release_lock(State().mutex);
  return 0;
}

void idle_thread_func(void* arg) {
  auto* single = static_cast<tSingleIdleThreadData*>(arg);
  NoTstateLog("entering idle_thread_func())\n");
  while (!single->stop) {
    if (api.PyThread_acquire_lock_timed(single->stop_lock, StepMicroseconds(), 0) == 1) {
      single->stop = 1;
      break;
    }
    if (!SameProcess()) {
      NoTstateLog("failure in idle_thread_func())\n");
      break;
    }
    bool poke = false, call_here = false;
    api.PyThread_acquire_lock(State().mutex, 1);
    std::uint64_t now = get_ticks();
    if (ExitBegun()) {
      single->stop = 1;
    } else if (!gSelf.tracing || gSelf.idling || gSelf.mutex_thread_id != -1 ||
               gSelf.idle_period == 0) {
      // Nothing to do: not tracing, the callback runs, the program is stopped in the
      // debugger, or idle calls are off.
    } else if (State().pending_call_scheduled) {
      call_here = gSelf.thread_data.numEntries > 1 &&
                  State().ticks_when_pending_added + 2 * gSelf.idle_period < now;
    } else if (api.Py_AddPendingCall != nullptr &&
               api.Py_AddPendingCall(pending_call_callback, nullptr) == 0) {
      NoTstateLog("Scheduled pending call\n");
      State().pending_call_scheduled = 1;
      State().ticks_when_pending_added = now;
      poke = true;
    }
    api.PyThread_release_lock(State().mutex);
    if (!SameProcess()) {
      NoTstateLog("failure in idle_thread_func())\n");
      break;
    }
    if (poke) {
      NoTstateLog("Acquiring and releasing GIL\n");
      int gil = 0;
      if (acquire_gil_on_idle_thread(single, nullptr, &gil)) {
        NoTstateLog("Entering release_gil_on_idle_thread\n");
        api.PyGILState_Release(gil);
        NoTstateLog("Leaving release_gil_on_idle_thread\n");
      }
    }
    if (call_here) call_idle_from_idle_thread(single);
  }
  NoTstateLog("leaving idle_thread_func())\n");
  cleanup_at_end_of_idle_thread_func(single);
}

void low_level_py_at_exit_func() {
  NoTstateLog("Entering low_level_py_at_exit_func()\n");
  if (!SameProcess() || State().mutex == nullptr) {
    NoTstateLog("Failure in low_level_py_at_exit_func()\n");
    return;
  }
  api.PyThread_acquire_lock(State().mutex, 1);
  State().low_level_py_at_exit_called = 1;
  if (State().use_idle_thread && State().active_single_data_ptr != nullptr) {
    tSingleIdleThreadData* single = State().active_single_data_ptr;
    SignalStop(single);
    if (api.PyThread_acquire_lock(single->acquiring_gil_lock, 0))
      api.PyThread_release_lock(single->acquiring_gil_lock);
  }
  api.PyThread_release_lock(State().mutex);
  NoTstateLog("Leaving low_level_py_at_exit_func()\n");
}

}  // namespace

void init_idle_thread_data(tIdleThreadPerInterpData* state) {
  state->initialization_failed = 0;
  state->initialized_for_pid = getpid();
  state->use_idle_thread = 0;
  state->pending_call_scheduled = 0;
  state->py_finalize_called = 0;
  state->low_level_py_at_exit_called = 0;
  // A second initialisation keeps the lock, the registration and a running thread's
  // record, which its thread owns.
  if (state->mutex != nullptr) return;
  state->active_single_data_ptr = nullptr;
  state->mutex = api.PyThread_allocate_lock();
  if (state->mutex == nullptr) {
    state->initialization_failed = 1;
    return;
  }
  if (api.Py_AtExit(low_level_py_at_exit_func) != 0) {
    FT_LOG(kLogCore, "Unable to set PyAtExit function\n");
    state->initialization_failed = 1;
  }
}

void check_and_call_dbgserver_idle_callback() {
  FT_LOG(kLogCore, "Entering check_and_call_dbgserver_idle_callback()\n");
  XPyThreadState* ts = api.PyThreadState_Get();
  if (gSelf.idling || gSelf.mutex_thread_id != -1 || get_thread_state_tracing(ts) >= 1) {
    FT_LOG(kLogCore,
           "Leaving check_and_call_dbgserver_idle_callback(): gSelf.idling = %d, "
           "gSelf.mutex_thread_id = %d\n",
           gSelf.idling.get(), static_cast<int>(gSelf.mutex_thread_id));
    return;
  }
  if (!idle_period_passed()) {
    FT_LOG(kLogCore,
           "Leaving check_and_call_dbgserver_idle_callback(): idle period not passed\n");
    return;
  }
  tThreadData* td = get_current_thread_data(&gSelf.thread_data);
  if (td == nullptr) {
    LogAndClearFailure("get_current_thread_data failed\n");
    return;
  }
  if (!acquire_dbgserver_mutex(td)) {
    FT_LOG(kLogCore, "acquire_dbgserver_mutex failed: probable OS mutex error\n");
    return;
  }
  SetGlobalState(gSelf.idling, 1);
  FT_LOG(kLogCore, "Calling idle cb\n");
  {
    // The program's exception state is kept; a failing callback is logged.
    SavedException saved;
    increment_thread_state_tracing(ts);
    XRef result(api.PyObject_CallObject(gSelf.idle_cb, nullptr));
    decrement_thread_state_tracing(ts);
    if (!result) LogAndClearFailure("Exception raised by idle callback\n");
  }
  SetGlobalState(gSelf.idling, 0);
  gSelf.idle_instruction_count = 0;
  gSelf.idle_time_threshold = get_ticks() + gSelf.idle_period;
  release_dbgserver_mutex(td);
  FT_LOG(kLogCore, "Leaving check_and_call_dbgserver_idle_callback()\n");
}

int start_idle_thread() {
  tIdleThreadPerInterpData& state = State();
  if (!state.use_idle_thread || state.active_single_data_ptr != nullptr) return 0;
  if (!SameProcess()) return -1;
  api.PyThread_acquire_lock(state.mutex, 1);
  auto* single = static_cast<tSingleIdleThreadData*>(std::calloc(1, sizeof(tSingleIdleThreadData)));
  bool ok = single != nullptr;
  if (ok) {
    // The thread takes the interpreter lock through GIL states of its own: a thread
    // state made here and taken there would be bound to the idle thread, and deleting
    // it would need the interpreter lock while the thread ends, possibly at exit.
    single->thread_id = ~0UL;
    single->interrupt_tstate = nullptr;
    single->stop_lock = api.PyThread_allocate_lock();
    single->acquiring_gil_lock = api.PyThread_allocate_lock();
    ok = single->stop_lock != nullptr && single->acquiring_gil_lock != nullptr &&
         api.PyThread_acquire_lock(single->stop_lock, 0);
  }
  if (ok) {
    state.active_single_data_ptr = single;
    single->thread_id = api.PyThread_start_new_thread(idle_thread_func, single);
    ok = single->thread_id != ~0UL;
    if (!ok) state.active_single_data_ptr = nullptr;
  }
  if (!ok && single != nullptr) {
    if (!state.low_level_py_at_exit_called) FreeLocks(single);
    std::free(single);
  }
  api.PyThread_release_lock(state.mutex);
  if (!ok) FT_LOG(kLogCore, "start_idle_thread() failed\n");
  return ok ? 0 : -1;
}

int stop_idle_thread() {
  tIdleThreadPerInterpData& state = State();
  if (!state.use_idle_thread) return 0;
  if (!SameProcess()) return -1;
  api.PyThread_acquire_lock(state.mutex, 1);
  if (tSingleIdleThreadData* single = state.active_single_data_ptr) {
    SignalStop(single);
    if (api.PyThread_acquire_lock(single->acquiring_gil_lock, 0))
      api.PyThread_release_lock(single->acquiring_gil_lock);
  }
  api.PyThread_release_lock(state.mutex);
  return 0;
}

int tracer_set_use_idle_thread(int use_idle_thread) {
  tIdleThreadPerInterpData& state = State();
  std::int16_t wanted = TracerAtLeast(7) && !state.initialization_failed && state.mutex != nullptr
                            ? static_cast<std::int16_t>(use_idle_thread != 0)
                            : 0;
  if (wanted == state.use_idle_thread) return 0;
  int result;
  if (wanted) {
    state.use_idle_thread = 1;
    result = gSelf.tracing ? start_idle_thread() : 0;
  } else {
    result = stop_idle_thread();
    state.use_idle_thread = 0;
  }
  if (result == 0 && gSelf.tracing && schedule_f_trace_update() != 0) api.PyErr_Clear();
  if (result != 0) FT_LOG(kLogCore, "tracer_set_use_idle_thread() failed\n");
  return result;
}

void idle_thread_atexit_func() {
  FT_LOG(kLogCore, "Entering idle_thread_atexit_func()\n");
  tIdleThreadPerInterpData& state = State();
  if (!SameProcess() || state.mutex == nullptr) {
    FT_LOG(kLogCore, "Failure in idle_thread_atexit_func()\n");
    return;
  }
  api.PyThread_acquire_lock(state.mutex, 1);
  state.py_finalize_called = 1;
  if (state.use_idle_thread && state.active_single_data_ptr != nullptr) {
    tSingleIdleThreadData* single = state.active_single_data_ptr;
    SignalStop(single);
    if (api.PyThread_acquire_lock(single->acquiring_gil_lock, 0)) {
      api.PyThread_release_lock(single->acquiring_gil_lock);
    } else {
      // The idle thread waits for the interpreter lock: let it have it, briefly.
      FT_LOG(kLogCore, " Waiting .1 seconds for idle thread to acquire the GIL\n");
      XPyThreadState* ts = api.PyEval_SaveThread();
      if (api.PyThread_acquire_lock_timed(single->acquiring_gil_lock, 100000, 0) == 1)
        api.PyThread_release_lock(single->acquiring_gil_lock);
      api.PyEval_RestoreThread(ts);
    }
  }
  api.PyThread_release_lock(state.mutex);
  FT_LOG(kLogCore, "Leaving idle_thread_atexit_func()\n");
}

int update_idle_thread_maybe_after_fork() {
  tIdleThreadPerInterpData& state = State();
  if (SameProcess()) return 0;
  state.initialized_for_pid = getpid();
  if (state.initialization_failed) return 0;
  state.pending_call_scheduled = 0;
  if (tSingleIdleThreadData* single = state.active_single_data_ptr) {
    // Its thread does not exist here; its thread state is forgotten, not deleted.
    state.active_single_data_ptr = nullptr;
    if (!state.low_level_py_at_exit_called) FreeLocks(single);
    std::free(single);
  }
  // A parent's thread that was stopping does not exist here either.
  if (tSingleIdleThreadData* single = state.stopping_single_data_ptr) {
    state.stopping_single_data_ptr = nullptr;
    FreeLocks(single);
    std::free(single);
  }
  // The parent's lock may have been held by one of its threads at the fork.
  state.mutex = api.PyThread_allocate_lock();
  if (state.mutex == nullptr) {
    state.initialization_failed = 1;
    return -1;
  }
  return gSelf.tracing ? start_idle_thread() : 0;
}

void idle_thread_fork_ok() {
  if (update_idle_thread_maybe_after_fork() != 0) api.PyErr_Clear();
}
