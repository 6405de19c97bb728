// Calls and returns of a module's native functions reported to Python profilers, each
// function as a frame of its own name: a code object per function, made once at load
// (file name the module's short name, first line the function's definition line), and
// the start and return events fired from C around every call, whoever the caller is.
//
// Two listeners are served, as the interpreter itself serves them: a profiler on the
// monitoring tool kept for profilers (cProfile) gets PY_START, PY_RETURN and PY_UNWIND
// with the code object; the thread's profile function (sys.setprofile,
// PyEval_SetProfile) gets "call" and "return" with a frame of that code.  The
// interpreter's own relay of monitoring events to the profile function would hand it
// the caller's frame, so it is left out of the events fired here.  Debuggers and
// coverage tools see nothing: the code objects hold no bytecode to map.
//
// With nothing listening a call costs one check of the interpreter's monitoring
// version.  Nothing is reported while a profiler's own callback runs, or for a call
// made with an exception already set.
//
// Use: declare a site before each reported function, wrap the function where it is
// published (method tables, export tables) and where the module calls it directly,
// and make the code objects once at load:
//
//   EXTKIT_PROFILE_SITE(IB_GetNext, "CInfoBytesIter.GetNext")
//   PyObject* IB_GetNext(CInfoBytesIter* self) { ... }
//   ... extkit::Profiled<IB_GetNextSite, IB_GetNext> ...
//   extkit::MakeProfileCodes(module, "deduceiterators")
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ref.h"

namespace extkit {

// One reported function: its qualified name ("Class.Operation" or "Function"), its
// definition line and, once made, its code object.  Sites link themselves into the
// module's list when the module is loaded into the process.
struct ProfileSite {
  const char* qualname;
  int line;
  PyObject* code = nullptr;
  ProfileSite* next = nullptr;

  ProfileSite(const char* q, int l);
};

namespace profiling_detail {

inline ProfileSite* gSites = nullptr;
inline PyObject* gGlobals = nullptr;  // the module's dictionary, the frames' globals

#if PY_VERSION_HEX >= 0x030D0000
// The monitoring states of the three events, shared by every site: the code objects
// are never executed, so only the interpreter-wide event sets concern them.
enum { kStart, kReturn, kUnwind, kEventCount };
inline const uint8_t kEvents[kEventCount] = {PY_MONITORING_EVENT_PY_START,
                                             PY_MONITORING_EVENT_PY_RETURN,
                                             PY_MONITORING_EVENT_PY_UNWIND};
inline PyMonitoringState gStates[kEventCount] = {};
inline uint64_t gVersion = 0;
// The tool reserved for profilers, and the one through which the interpreter relays
// events to the thread's profile function.
constexpr uint8_t kProfilerTool = 1u << 2;
constexpr uint8_t kProfileFunctionTool = 1u << 6;
#endif

// The head of a frame object, unchanged across the interpreter's versions: the frame
// before it (a strong reference, released with the frame) and the current line when
// not zero.
struct FrameHead {
  PyObject_HEAD
  PyFrameObject* f_back;
  void* f_frame;
  PyObject* f_trace;
  int f_lineno;
};

// The frame of the innermost reported call of this thread that a profile function
// sees, the frame before the next one.
inline thread_local PyFrameObject* tInnermostFrame = nullptr;

}  // namespace profiling_detail

inline ProfileSite::ProfileSite(const char* q, int l) : qualname(q), line(l) {
  next = profiling_detail::gSites;
  profiling_detail::gSites = this;
}

// Makes the code object of every site of the module: 0, or -1 with an exception set.
inline int MakeProfileCodes(PyObject* module, const char* file_name) {
  using profiling_detail::gGlobals;
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) return -1;
  Py_XSETREF(gGlobals, Py_NewRef(dict));
  for (ProfileSite* s = profiling_detail::gSites; s; s = s->next) {
    const char* dot = strrchr(s->qualname, '.');
    PyCodeObject* empty = PyCode_NewEmpty(file_name, dot ? dot + 1 : s->qualname, s->line);
    if (!empty) return -1;
    Ref code(reinterpret_cast<PyObject*>(empty));
    Ref replace(PyObject_GetAttrString(code.get(), "replace"));
    if (!replace) return -1;
    Ref qualname(PyUnicode_FromString(s->qualname));
    if (!qualname) return -1;
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "co_qualname", qualname.get()) < 0) {
      return -1;
    }
    Ref args(PyTuple_New(0));
    if (!args) return -1;
    PyObject* named = PyObject_Call(replace.get(), args.get(), kwargs.get());
    if (!named) return -1;
    Py_XSETREF(s->code, named);
  }
  return 0;
}

// Whether a profiler may listen for calls, the check every reported call makes
// first (before monitoring events, the profile function decides at the call).
[[gnu::always_inline]] inline bool ProfilerMayListen() {
#if PY_VERSION_HEX >= 0x030D0000
  using namespace profiling_detail;
  PyMonitoring_EnterScope(gStates, &gVersion, kEvents, kEventCount);
  return (gStates[kStart].active & (kProfilerTool | kProfileFunctionTool)) != 0;
#else
  return true;
#endif
}

// One call's report: started by the constructor when a profiler listens, finished by
// Finish with the call's outcome.
class ProfileCall {
 public:
  [[gnu::always_inline]] explicit ProfileCall(ProfileSite& site) : site_(site) {
    if (ProfilerMayListen()) Start();
  }

  ProfileCall(const ProfileCall&) = delete;
  ProfileCall& operator=(const ProfileCall&) = delete;
  ~ProfileCall() {
    if (frame_) Unchain();
  }

  // False when a listener's call event raised: the call must not run, and fails with
  // that exception.
  bool ok() const { return !failed_; }

  // Reports the return (`value` the result, borrowed, or null for a result that is no
  // object) or, with an exception set, the unwinding.  False when a listener raised:
  // its exception is then set in place of the result.
  bool Finish(PyObject* value) { return !reporting_ || Report(value); }

 private:
  [[gnu::noinline, gnu::cold]] bool Report(PyObject* value) {
    const bool raised = PyErr_Occurred() != nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    using namespace profiling_detail;
    PyMonitoringState s{static_cast<uint8_t>(gStates[raised ? kUnwind : kReturn].active &
                                             kProfilerTool),
                        0};
    if (s.active) {
      const int rc = raised ? _PyMonitoring_FirePyUnwindEvent(&s, site_.code, 0)
                            : _PyMonitoring_FirePyReturnEvent(&s, site_.code, 0,
                                                              value ? value : Py_None);
      if (rc < 0) return false;
    }
#endif
    if (!frame_) return true;
    PyThreadState* ts = PyThreadState_Get();
    if (!ts->c_profilefunc) return true;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* arg = value && !raised ? value : Py_None;
    if (!CallProfileFunction(ts, PyTrace_RETURN, arg)) {
      Py_XDECREF(exc);
      return false;
    }
    PyErr_SetRaisedException(exc);
    return true;
  }

  [[gnu::noinline, gnu::cold]] void Unchain() {
    profiling_detail::tInnermostFrame = outer_;
    Py_DECREF(frame_);
  }

  [[gnu::noinline, gnu::cold]] void Start() {
    PyThreadState* ts = PyThreadState_Get();
    if (ts->tracing || PyErr_Occurred() || !site_.code) return;
    reporting_ = true;
#if PY_VERSION_HEX >= 0x030D0000
    using namespace profiling_detail;
    PyMonitoringState s{static_cast<uint8_t>(gStates[kStart].active & kProfilerTool), 0};
    if (s.active && _PyMonitoring_FirePyStartEvent(&s, site_.code, 0) < 0) {
      failed_ = true;
      return;
    }
#endif
    if (!ts->c_profilefunc) return;
    frame_ = PyFrame_New(ts, reinterpret_cast<PyCodeObject*>(site_.code),
                         profiling_detail::gGlobals, nullptr);
    if (!frame_) {
      failed_ = true;
      return;
    }
    // Chained to the reported call or Python frame it runs in, as profilers that
    // keep a stack of frames expect.
    using profiling_detail::tInnermostFrame;
    outer_ = tInnermostFrame;
    auto* head = reinterpret_cast<profiling_detail::FrameHead*>(frame_);
    head->f_back = reinterpret_cast<PyFrameObject*>(
        Py_XNewRef(outer_ ? outer_ : PyEval_GetFrame()));
    head->f_lineno = site_.line;
    tInnermostFrame = frame_;
    if (!CallProfileFunction(ts, PyTrace_CALL, Py_None)) failed_ = true;
  }

  // The thread's profile function called as the interpreter calls it, with tracing
  // marked so that its own calls are not reported.
  bool CallProfileFunction(PyThreadState* ts, int what, PyObject* arg) {
    PyThreadState_EnterTracing(ts);
    const int rc = ts->c_profilefunc(ts->c_profileobj, frame_, what, arg);
    PyThreadState_LeaveTracing(ts);
    return rc == 0;
  }

  ProfileSite& site_;
  PyFrameObject* frame_ = nullptr;
  PyFrameObject* outer_ = nullptr;
  bool reporting_ = false;
  bool failed_ = false;
};

// What a reported function returns when a listener raises: by default null for an
// object result and -1 for an int; `CannotFail` for a function whose callers expect
// no error, whose listeners' errors are then written as unraisable.
struct DefaultFailure {};
struct CannotFail {};

template <class R, auto failure>
constexpr auto FailureValue() {
  if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(failure)>, DefaultFailure>) {
    return failure;
  } else if constexpr (std::is_pointer_v<R>) {
    return static_cast<R>(nullptr);
  } else {
    static_assert(std::is_same_v<R, int>, "give the failure value of this result type");
    return -1;
  }
}

template <ProfileSite& site, auto fn, auto failure>
struct ProfiledFunction;

template <ProfileSite& site, class R, class... A, R (*fn)(A...), auto failure>
struct ProfiledFunction<site, fn, failure> {
  static constexpr auto kFailure = FailureValue<R, failure>();
  static constexpr bool kCanFail =
      !std::is_same_v<std::remove_cvref_t<decltype(kFailure)>, CannotFail>;
  static constexpr bool kObject = std::is_convertible_v<R, PyObject*>;

  // Nearly every call finds no profiler: the function runs without a report.
  static R Call(A... args) {
    if (!ProfilerMayListen()) return fn(args...);
    return Reported(args...);
  }

  [[gnu::noinline]] static R Reported(A... args) {
    ProfileCall call(site);
    if (!call.ok()) {
      if constexpr (kCanFail) {
        return static_cast<R>(kFailure);
      } else {
        PyErr_WriteUnraisable(site.code);
      }
    }
    R result = fn(args...);
    PyObject* value = nullptr;
    if constexpr (kObject) value = result;
    if (!call.Finish(value)) {
      if constexpr (kCanFail) {
        if constexpr (kObject) Py_XDECREF(result);
        return static_cast<R>(kFailure);
      } else {
        PyErr_WriteUnraisable(site.code);
      }
    }
    return result;
  }
};

// `fn` with its calls reported as `site`.
template <ProfileSite& site, auto fn, auto failure = DefaultFailure{}>
inline constexpr auto Profiled = &ProfiledFunction<site, fn, failure>::Call;

}  // namespace extkit

// A reported function's site, `name`Site, declared on the line before its definition.
#define EXTKIT_PROFILE_SITE(name, qualname) \
  ::extkit::ProfileSite name##Site{qualname, __LINE__ + 1};
