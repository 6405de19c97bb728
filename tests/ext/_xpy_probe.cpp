// Test-only module built like the tracer modules: no interpreter header, the tracer
// runtime compiled in.  Importing it binds the running interpreter; it reports what the
// binding found, calls the accessors and fallbacks on objects the test hands it, and
// offers a trace function that does nothing, a frame evaluation function that counts
// its calls, and a thread made by native code.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/dbgtracerhash.h"
#include "debug/tserver/dprintf.h"
#include "debug/tserver/fileops.h"

namespace {

XPy_C_API_Data& api = global_XPy_C_API_Data;

XPyObject* Str(const char* text) { return XPy_MakeNameObject(text); }
XPyObject* Int(long long value) { return api.PyLong_FromLongLong(value); }

XPyObject* NewNone() {
  XPy_DoIncRef(api.Py_None);
  return api.Py_None;
}

// Stores `value` (a new reference, null on failure) under `key`; false on failure.
bool Put(XPyObject* dict, const char* key, XPyObject* value) {
  XRef owned(value);
  // A key of our own: the string form of the call interns its key for good.
  XRef name(Str(key));
  return owned && name && api.PyDict_SetItem(dict, name.get(), value) == 0;
}

struct Named {
  const char* name;
  XPy_ssize_t value;
};

bool PutOffsets(XPyObject* facts, const char* key, std::initializer_list<Named> fields) {
  XRef dict(api.PyDict_New());
  if (!dict) return false;
  for (const Named& f : fields)
    if (!Put(dict.get(), f.name, Int(f.value))) return false;
  return Put(facts, key, dict.release());
}

struct MemberLists {
  XPyObject* fallbacks;
  XPyObject* empty;
  XPyObject* bound;
  bool failed;
};

void VisitMember(const char* name, void* value, void* ctx) {
  auto* lists = static_cast<MemberLists*>(ctx);
  XPyObject* target = lists->bound;
  if (value == nullptr) target = lists->empty;
  else if (value == xpy::FallbackFor(name)) target = lists->fallbacks;
  if (lists->failed) return;
  XRef text(Str(name));
  if (!text || api.PyList_Append(target, text.get()) < 0) lists->failed = true;
}

// facts(): what the binding found.
XPyObject* Facts(XPyObject*, XPyObject*) {
  XRef facts(api.PyDict_New());
  if (!facts) return nullptr;
  const auto& o = api.pyobject_offsets;
  const auto& t = api.tstate_offsets;
  const auto& f = api.frame_offsets;
  const auto& ty = api.typeobject_offsets;
  bool ok = Put(facts.get(), "initialized", Int(api.initialized)) &&
            Put(facts.get(), "version",
                api.Py_BuildValue("(iii)", api.major_version, api.minor_version,
                                  api.micro_version)) &&
            Put(facts.get(), "api_version", Int(api.api_version)) &&
            Put(facts.get(), "pydebug_build", Int(api.pydebug_build)) &&
            Put(facts.get(), "can_update_refcount_directly",
                Int(api.can_update_refcount_directly)) &&
            Put(facts.get(), "refcnt_is_32bit", Int(api.refcnt_is_32bit)) &&
            Put(facts.get(), "cached_pid", Int(api.cached_pid)) &&
            Put(facts.get(), "max_align", Int(api.max_align)) &&
            PutOffsets(facts.get(), "pyobject",
                       {{"refcnt", o.refcnt}, {"type", o.type}, {"mutex", o.mutex},
                        {"overflow", o.overflow}, {"flags", o.flags}}) &&
            PutOffsets(facts.get(), "tstate",
                       {{"next", t.next}, {"interp", t.interp}, {"frame", t.frame},
                        {"c_tracefunc", t.c_tracefunc}, {"c_traceobj", t.c_traceobj},
                        {"thread_id", t.thread_id}, {"tracing", t.tracing},
                        {"use_tracing", t.use_tracing}, {"cframe", t.cframe},
                        {"what_event", t.what_event}, {"dict", t.dict}}) &&
            PutOffsets(facts.get(), "frame",
                       {{"lineno", f.lineno}, {"code", f.code}, {"builtins", f.builtins},
                        {"trace", f.trace}, {"iblock", f.iblock}, {"locals", f.locals},
                        {"globals", f.globals}, {"back", f.back}, {"stacktop", f.stacktop},
                        {"state", f.state}}) &&
            PutOffsets(facts.get(), "interpreter_state",
                       {{"eval_frame", api.interpreter_state_offsets.eval_frame}}) &&
            PutOffsets(facts.get(), "cframe",
                       {{"current_frame", api.cframe_offsets.current_frame}}) &&
            PutOffsets(facts.get(), "typeobject",
                       {{"tp_basicsize", ty.tp_basicsize},
                        {"tp_vectorcall_offset", ty.tp_vectorcall_offset},
                        {"tp_flags", ty.tp_flags}, {"tp_base", ty.tp_base}});
  if (!ok) return nullptr;
  MemberLists lists{api.PyList_New(0), api.PyList_New(0), api.PyList_New(0), false};
  XRef fallbacks(lists.fallbacks), empty(lists.empty), bound(lists.bound);
  if (!fallbacks || !empty || !bound) return nullptr;
  xpy::ForEachMember(VisitMember, &lists);
  if (lists.failed || !Put(facts.get(), "fallbacks", fallbacks.release()) ||
      !Put(facts.get(), "empty", empty.release()) || !Put(facts.get(), "bound", bound.release()))
    return nullptr;
  return facts.release();
}

// An accessor's result as a Python value.
XPyObject* FromNew(XPyObject* result) {
  if (result != nullptr || api.PyErr_Occurred()) return result;
  return NewNone();
}
XPyObject* FromBorrowed(XPyObject* result) {
  if (result == nullptr) return api.PyErr_Occurred() ? nullptr : NewNone();
  XPy_DoIncRef(result);
  return result;
}
XPyObject* FromInt(long long value) {
  if (value == -1 && api.PyErr_Occurred()) return nullptr;
  return Int(value);
}

// Calls the accessor of that name from a table and converts its result by its kind.
template <class Table, class Arg>
XPyObject* Dispatch(const Table& table, const char* name, Arg arg) {
  for (const auto& a : table) {
    if (std::strcmp(a.name, name) != 0) continue;
    if (a.kind == 'I') return FromInt(a.integer(arg));
    return a.kind == 'N' ? FromNew(a.object(arg)) : FromBorrowed(a.object(arg));
  }
  api.PyErr_SetString(api.PyExc_ValueError, name);
  return nullptr;
}

// An accessor of one argument type, by name, with the kind of its result: N a new
// reference, B a borrowed one, I an integer.
template <class Arg>
struct Accessor {
  const char* name;
  char kind;
  XPyObject* (*object)(Arg);
  long long (*integer)(Arg);
};
#define XPY_NEW(name, fn) {name, 'N', [](ArgType a) { return fn(a); }, nullptr}
#define XPY_BORROWED(name, fn) {name, 'B', [](ArgType a) { return fn(a); }, nullptr}
#define XPY_INT(name, fn) \
  {name, 'I', nullptr, [](ArgType a) { return static_cast<long long>(fn(a)); }}

using ArgType = XPyObject*;
const Accessor<XPyObject*> kObjectAccessors[] = {
    XPY_NEW("get_frame_back", get_frame_back),
    XPY_INT("is_outermost_frame", is_outermost_frame),
    XPY_INT("get_frame_lineno", get_frame_lineno),
    XPY_INT("get_frame_iblock", get_frame_iblock),
    XPY_NEW("get_frame_code", get_frame_code),
    XPY_NEW("get_frame_generator", get_frame_generator),
    XPY_NEW("get_frame_globals", get_frame_globals),
    XPY_NEW("get_frame_locals", get_frame_locals),
    XPY_NEW("get_frame_builtins", get_frame_builtins),
    XPY_BORROWED("borrow_frame_trace", borrow_frame_trace),
    XPY_NEW("get_frame_filename", get_frame_filename),
    XPY_NEW("get_frame_code_name", get_frame_code_name),
    XPY_BORROWED("borrow_traceback_frame", borrow_traceback_frame),
    XPY_NEW("get_traceback_frame", get_traceback_frame),
    XPY_BORROWED("borrow_traceback_next", borrow_traceback_next),
    XPY_BORROWED("borrow_code_name", borrow_code_name),
    XPY_BORROWED("borrow_code_filename", borrow_code_filename),
    XPY_NEW("get_code_name", get_code_name),
    XPY_NEW("get_code_filename", get_code_filename),
    XPY_INT("get_code_firstlineno", get_code_firstlineno),
    XPY_INT("get_generator_suspended", get_generator_suspended),
    XPY_INT("get_frame_suspended_generator", get_frame_suspended_generator),
    XPY_BORROWED("XPy_BorrowType", XPy_BorrowType),
};

// call(name, obj): one accessor of an object.
XPyObject* Call(XPyObject*, XPyObject* args) {
  const char* name;
  XPyObject* obj;
  if (!api.PyArg_ParseTuple(args, "sO", &name, &obj)) return nullptr;
  return Dispatch(kObjectAccessors, name, obj);
}

// The thread state of the thread with that identifier (None: the current one).
XPyThreadState* ThreadStateOf(XPyObject* ident) {
  XPyThreadState* current = api.PyThreadState_Get();
  if (ident == api.Py_None) return current;
  long long wanted = api.PyLong_AsLongLong(ident);
  if (wanted == -1 && api.PyErr_Occurred()) return nullptr;
  XPyInterpreterState* interp = borrow_thread_state_interp(current);
  for (XPyThreadState* ts = api.PyInterpreterState_ThreadHead(interp); ts != nullptr;
       ts = api.PyThreadState_Next(ts))
    if (static_cast<unsigned long>(get_thread_state_thread_id(ts)) ==
        static_cast<unsigned long>(wanted))
      return ts;
  api.PyErr_SetString(api.PyExc_ValueError, "no such thread");
  return nullptr;
}

int NoopTrace(XPyObject*, XPyObject*, int, XPyObject*) { return 0; }

namespace threads {
using ArgType = XPyThreadState*;
const Accessor<XPyThreadState*> kThreadAccessors[] = {
    XPY_NEW("get_thread_state_frame", get_thread_state_frame),
    XPY_INT("get_stack_depth", get_stack_depth),
    XPY_BORROWED("borrow_thread_state_traceobj", borrow_thread_state_traceobj),
    XPY_INT("get_thread_state_thread_id", get_thread_state_thread_id),
    XPY_INT("get_thread_state_use_tracing", get_thread_state_use_tracing),
    XPY_INT("get_thread_state_tracing", get_thread_state_tracing),
    XPY_INT("get_thread_state_what_event", get_thread_state_what_event),
    XPY_INT("set_noop_trace", [](XPyThreadState* t) {
      return set_thread_state_trace_cfunc(t, NoopTrace, nullptr);
    }),
    XPY_INT("clear_trace", [](XPyThreadState* t) {
      return set_thread_state_trace_cfunc(t, nullptr, nullptr);
    }),
    XPY_INT("set_use_tracing_roundtrip", [](XPyThreadState* t) {
      int old = get_thread_state_use_tracing(t);
      set_thread_state_use_tracing(t, 7);
      int now = get_thread_state_use_tracing(t);
      set_thread_state_use_tracing(t, old);
      return now;
    }),
};
}  // namespace threads
#undef XPY_NEW
#undef XPY_BORROWED
#undef XPY_INT

// thread_call(name, ident or None): one accessor of a thread state.
XPyObject* ThreadCall(XPyObject*, XPyObject* args) {
  const char* name;
  XPyObject* ident;
  if (!api.PyArg_ParseTuple(args, "sO", &name, &ident)) return nullptr;
  XPyThreadState* ts = ThreadStateOf(ident);
  if (ts == nullptr) return nullptr;
  return Dispatch(threads::kThreadAccessors, name, ts);
}

template <class Fn>
Fn FallbackOf(const char* member) {
  return reinterpret_cast<Fn>(xpy::FallbackFor(member));
}

// fallback(member, obj[, other]): a fallback called directly, whatever the binding
// stored.
XPyObject* Fallback(XPyObject*, XPyObject* args) {
  const char* member;
  XPyObject* obj;
  XPyObject* other = nullptr;
  if (!api.PyArg_ParseTuple(args, "sO|O", &member, &obj, &other)) return nullptr;
  using ObjectFn = XPyObject* (*)(XPyObject*);
  if (std::strncmp(member, "PyFrame_Get", 11) == 0 && std::strcmp(member, "PyFrame_GetLineNumber") != 0)
    return FromNew(FallbackOf<ObjectFn>(member)(obj));
  if (std::strcmp(member, "PyObject_CallNoArgs") == 0)
    return FallbackOf<ObjectFn>(member)(obj);
  if (std::strcmp(member, "PyObject_CallOneArg") == 0)
    return FallbackOf<decltype(api.PyObject_CallOneArg)>(member)(obj, other);
  if (std::strcmp(member, "PyFrame_GetLineNumber") == 0)
    return Int(FallbackOf<decltype(api.PyFrame_GetLineNumber)>(member)(obj));
  if (std::strcmp(member, "_PyUnicode_AsString") == 0) {
    const char* text = FallbackOf<decltype(api.Private_PyUnicode_AsString)>(member)(obj);
    return text != nullptr ? api.PyBytes_FromString(text) : nullptr;
  }
  if (std::strcmp(member, "PyIter_NextItem") == 0) {
    XPyObject* item = obj;  // overwritten, so a stale value shows
    int rc = FallbackOf<decltype(api.PyIter_NextItem)>(member)(obj, &item);
    if (rc == -1) return nullptr;
    return api.Py_BuildValue("(iN)", rc, item != nullptr ? item : NewNone());
  }
  if (std::strcmp(member, "PyDict_GetItemRef") == 0 || std::strcmp(member, "PyDict_Pop") == 0) {
    XPyObject* item = obj;
    int rc = FallbackOf<decltype(api.PyDict_Pop)>(member)(obj, other, &item);
    if (rc == -1) return nullptr;
    return api.Py_BuildValue("(iN)", rc, item != nullptr ? item : NewNone());
  }
  if (std::strcmp(member, "PyCapsule_New") == 0)
    return FallbackOf<decltype(api.PyCapsule_New)>(member)(nullptr, "x", nullptr);
  api.PyErr_SetString(api.PyExc_ValueError, member);
  return nullptr;
}

// type_data_offset(cls, max_align): where the fallback puts an instance's data of
// `cls`, from the object's address, with the alignment given.
XPyObject* TypeDataOffset(XPyObject*, XPyObject* args) {
  XPyObject* cls;
  XPy_ssize_t align;
  if (!api.PyArg_ParseTuple(args, "On", &cls, &align)) return nullptr;
  if (api.typeobject_offsets.tp_base <= 0) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "no type object offsets on this version");
    return nullptr;
  }
  XPy_ssize_t saved = api.max_align;
  api.max_align = align;
  char base = 0;
  void* data = FallbackOf<decltype(api.PyObject_GetTypeData)>("PyObject_GetTypeData")(
      reinterpret_cast<XPyObject*>(&base), cls);
  api.max_align = saved;
  return Int(static_cast<char*>(data) - &base);
}

int gSetTraceCalls = 0;
void (*gRealSetTrace)(XPy_tracefunc, XPyObject*) = nullptr;
void CountingSetTrace(XPy_tracefunc fn, XPyObject* obj) {
  ++gSetTraceCalls;
  gRealSetTrace(fn, obj);
}

// tracing_enter_leave(n): enters tracing n times and leaves n times through the
// fallbacks; returns (PyEval_SetTrace calls, the counter at the top, the counter after).
XPyObject* TracingEnterLeave(XPyObject*, XPyObject* args) {
  int n;
  if (!api.PyArg_ParseTuple(args, "i", &n)) return nullptr;
  XPyThreadState* ts = api.PyThreadState_Get();
  auto enter = FallbackOf<decltype(api.PyThreadState_EnterTracing)>("PyThreadState_EnterTracing");
  auto leave = FallbackOf<decltype(api.PyThreadState_LeaveTracing)>("PyThreadState_LeaveTracing");
  gRealSetTrace = api.PyEval_SetTrace;
  api.PyEval_SetTrace = CountingSetTrace;
  gSetTraceCalls = 0;
  int before = get_thread_state_tracing(ts);
  for (int i = 0; i < n; ++i) enter(ts);
  int top = get_thread_state_tracing(ts);
  for (int i = 0; i < n; ++i) leave(ts);
  int after = get_thread_state_tracing(ts);
  api.PyEval_SetTrace = gRealSetTrace;
  return api.Py_BuildValue("(iiii)", gSetTraceCalls, before, top, after);
}

// add_tracing(n): the accessor form, returning the counter before and after.
XPyObject* AddTracing(XPyObject*, XPyObject* args) {
  int n;
  if (!api.PyArg_ParseTuple(args, "i", &n)) return nullptr;
  XPyThreadState* ts = api.PyThreadState_Get();
  int before = get_thread_state_tracing(ts);
  add_to_thread_state_tracing(ts, n);
  int after = get_thread_state_tracing(ts);
  add_to_thread_state_tracing(ts, -n);
  return api.Py_BuildValue("(ii)", before, after);
}

// two(name, a, b): the two-object helpers.
XPyObject* Two(XPyObject*, XPyObject* args) {
  const char* name;
  XPyObject *a, *b;
  if (!api.PyArg_ParseTuple(args, "sOO", &name, &a, &b)) return nullptr;
  if (std::strcmp(name, "string_objects_equal") == 0) return Int(string_objects_equal(a, b));
  if (std::strcmp(name, "pyobjects_equal") == 0) return FromInt(pyobjects_equal(a, b));
  if (std::strcmp(name, "do_one_arg_call") == 0) return do_one_arg_call(a, b);
  if (std::strcmp(name, "do_two_arg_call") == 0) return do_two_arg_call(a, b, b);
  if (std::strcmp(name, "do_three_arg_call") == 0) return do_three_arg_call(a, b, b, b);
  if (std::strcmp(name, "get_attrib") == 0) {
    static XPyObject* slot;
    XPyObject* text = nullptr;
    if (!api.PyArg_ParseTuple(args, "sOO", &name, &a, &text)) return nullptr;
    const char* attr = pystring_to_c_string(text);
    if (attr == nullptr) {
      // The conversion logs its failure and clears the error.
      api.PyErr_SetString(api.PyExc_ValueError, "no UTF-8 text of the name");
      return nullptr;
    }
    // A fresh slot each call: the attribute name varies here.
    slot = nullptr;
    XPyObject* value = get_attrib(a, attr, &slot);
    XPy_DoXDecRef(slot);
    return value;
  }
  if (std::strcmp(name, "set_frame_trace") == 0) {
    set_frame_trace(a, b == api.Py_None ? nullptr : b);
    return NewNone();
  }
  if (std::strcmp(name, "set_frame_trace_lines") == 0)
    return FromInt(set_frame_trace_lines(a, api.PyObject_IsTrue(b)));
  api.PyErr_SetString(api.PyExc_ValueError, name);
  return nullptr;
}

// module(name): the imported module of that name, or None.
XPyObject* ImportedModule(XPyObject*, XPyObject* args) {
  const char* name;
  if (!api.PyArg_ParseTuple(args, "s", &name)) return nullptr;
  XPyObject* module = get_imported_module(name);
  if (module == nullptr) {
    api.PyErr_Clear();
    return NewNone();
  }
  return module;
}

// eval_frame(): which of the three frame-evaluation accessor pairs work here, each as
// (got a function, setting it back succeeded).
XPyObject* EvalFrame(XPyObject*, XPyObject*) {
  auto no_ts = XPy_GetEvalFrameFunctionNoThreadState();
  int no_ts_set = no_ts != nullptr ? XPy_SetEvalFrameFunctionNoThreadState(no_ts) : -1;
  auto with_ts = XPy_GetEvalFrameFunctionWithThreadState();
  int with_ts_set = with_ts != nullptr ? XPy_SetEvalFrameFunctionWithThreadState(with_ts) : -1;
  auto iframe = XPy_GetEvalFrameFunctionPyInterpreterFrame();
  int iframe_set = iframe != nullptr ? XPy_SetEvalFrameFunctionPyInterpreterFrame(iframe) : -1;
  return api.Py_BuildValue("{s(ii)s(ii)s(ii)}", "NoThreadState", no_ts != nullptr, no_ts_set,
                           "WithThreadState", with_ts != nullptr, with_ts_set,
                           "PyInterpreterFrame", iframe != nullptr, iframe_set);
}

// ---------------------------------------------------------------- another component

// A frame evaluation function of the probe's own, standing for another component that
// replaced the interpreter's before the tracer starts: it counts its calls and chains
// to the function it replaced.  The form follows the running interpreter: the
// interpreter-state field on 3.6 to 3.8, the interpreter's accessors from 3.9 on.
namespace evalframe {

enum class Form { kNone, kNoThreadState, kWithThreadState, kInterpreterFrame };

void* gChained = nullptr;
long long gCalls = 0;

XPyObject* CountNoThreadState(XPyObject* frame, int throwflag) {
  ++gCalls;
  return reinterpret_cast<XPyFrameEvalFunctionNoThreadState>(gChained)(frame, throwflag);
}
XPyObject* CountWithThreadState(XPyThreadState* ts, XPyObject* frame, int throwflag) {
  ++gCalls;
  return reinterpret_cast<XPyFrameEvalFunctionWithThreadState>(gChained)(ts, frame, throwflag);
}
XPyObject* CountInterpreterFrame(XPyThreadState* ts, XPyInterpreterFrame* frame, int throwflag) {
  ++gCalls;
  return reinterpret_cast<XPyFrameEvalFunctionPyInterpreterFrame>(gChained)(ts, frame,
                                                                            throwflag);
}

Form FormHere() {
  if (api.major_version != 3 || api.minor_version < 6) return Form::kNone;
  if (api.minor_version <= 8)
    return api.interpreter_state_offsets.eval_frame != -1 ? Form::kNoThreadState : Form::kNone;
  if (api.Private_PyInterpreterState_GetEvalFrameFunc == nullptr ||
      api.Private_PyInterpreterState_SetEvalFrameFunc == nullptr)
    return Form::kNone;
  return api.minor_version <= 10 ? Form::kWithThreadState : Form::kInterpreterFrame;
}

XPyInterpreterState* Interp() { return borrow_thread_state_interp(api.PyThreadState_Get()); }

void* Current(Form form) {
  if (form == Form::kNoThreadState)
    return reinterpret_cast<void*>(XPy_GetEvalFrameFunctionNoThreadState());
  return api.Private_PyInterpreterState_GetEvalFrameFunc(Interp());
}

void Install(Form form, void* fn) {
  if (form == Form::kNoThreadState)
    XPy_SetEvalFrameFunctionNoThreadState(reinterpret_cast<XPyFrameEvalFunctionNoThreadState>(fn));
  else
    api.Private_PyInterpreterState_SetEvalFrameFunc(Interp(), fn);
}

void* Counting(Form form) {
  switch (form) {
    case Form::kNoThreadState: return reinterpret_cast<void*>(CountNoThreadState);
    case Form::kWithThreadState: return reinterpret_cast<void*>(CountWithThreadState);
    case Form::kInterpreterFrame: return reinterpret_cast<void*>(CountInterpreterFrame);
    case Form::kNone: break;
  }
  return nullptr;
}

// The form here, or null with RuntimeError set.
bool Usable(Form form) {
  if (form != Form::kNone) return true;
  api.PyErr_SetString(api.PyExc_RuntimeError, "no frame evaluation function to replace here");
  return false;
}

}  // namespace evalframe

// counting_eval_frame(on): 1 puts the counting function in place of the current one,
// 0 puts the one it replaced back; either fails when the counting function is not in
// the state to change (RuntimeError).
XPyObject* CountingEvalFrame(XPyObject*, XPyObject* args) {
  int on;
  if (!api.PyArg_ParseTuple(args, "i", &on)) return nullptr;
  evalframe::Form form = evalframe::FormHere();
  if (!evalframe::Usable(form)) return nullptr;
  void* counting = evalframe::Counting(form);
  void* now = evalframe::Current(form);
  if (on ? evalframe::gChained != nullptr : now != counting) {
    api.PyErr_SetString(api.PyExc_RuntimeError,
                        on ? "the counting function is installed already"
                           : "the counting function is not the current one");
    return nullptr;
  }
  if (on) {
    evalframe::gChained = now;
    evalframe::Install(form, counting);
  } else {
    evalframe::Install(form, evalframe::gChained);
    evalframe::gChained = nullptr;
  }
  return NewNone();
}

// eval_frame_calls(): how often the counting function has run.
XPyObject* EvalFrameCalls(XPyObject*, XPyObject*) { return Int(evalframe::gCalls); }

// eval_frame_now(): which frame evaluation function is current: "default" (the
// interpreter's own), "counting" (the probe's) or "other"; None where there is none
// to read.
XPyObject* EvalFrameNow(XPyObject*, XPyObject*) {
  evalframe::Form form = evalframe::FormHere();
  if (form == evalframe::Form::kNone) return NewNone();
  void* now = evalframe::Current(form);
  if (now == XPy_LookupPythonFunction("_PyEval_EvalFrameDefault")) return Str("default");
  return Str(now == evalframe::Counting(form) ? "counting" : "other");
}

// run_on_native_thread(callable): calls it without arguments on a thread made here,
// which takes the interpreter through its GIL-state calls as any native library's
// thread does; the caller waits with the interpreter lock released, then gets the
// result or the exception.
namespace nativethread {

struct Job {
  XPyObject* callable;
  XPyObject* result;
  XPyObject* exc[3];
};

void Run(Job* job) {
  int gil = api.PyGILState_Ensure();
  job->result = api.PyObject_CallNoArgs(job->callable);
  if (job->result == nullptr) api.PyErr_Fetch(&job->exc[0], &job->exc[1], &job->exc[2]);
  api.PyGILState_Release(gil);
}

#ifdef _WIN32
DWORD WINAPI Entry(LPVOID job) {
  Run(static_cast<Job*>(job));
  return 0;
}
bool StartAndJoin(Job* job) {
  HANDLE thread = CreateThread(nullptr, 0, Entry, job, 0, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}
#else
void* Entry(void* job) {
  Run(static_cast<Job*>(job));
  return nullptr;
}
bool StartAndJoin(Job* job) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Entry, job) != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}
#endif

}  // namespace nativethread

XPyObject* RunOnNativeThread(XPyObject*, XPyObject* args) {
  nativethread::Job job{};
  if (!api.PyArg_ParseTuple(args, "O", &job.callable)) return nullptr;
  XPyThreadState* saved = api.PyEval_SaveThread();
  bool started = nativethread::StartAndJoin(&job);
  api.PyEval_RestoreThread(saved);
  if (!started) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "cannot start a native thread");
    return nullptr;
  }
  if (job.result == nullptr) api.PyErr_Restore(job.exc[0], job.exc[1], job.exc[2]);
  return job.result;
}

// module_def_slots(create, exec, gil): the slot ids of a module definition built from
// those settings; None for a definition without slots.
XPyObject* ModuleDefSlots(XPyObject*, XPyObject* args) {
  int create, exec, gil;
  if (!api.PyArg_ParseTuple(args, "iii", &create, &exec, &gil)) return nullptr;
  XPyModuleDef def{};
  def.m_name = "_xpy_probe_def";
  def.m_size = 0;
  if (create) def.m_create = [](XPyObject*, void*) -> XPyObject* { return nullptr; };
  if (exec) def.m_exec = [](XPyObject*) { return 0; };
  def.m_no_gil_support_flag = gil;
  void* made = XPy_CreatePy3ModuleDef(&def);
  if (made == nullptr) return nullptr;
  XPy_ssize_t at = FindFieldOffset("m_slots", xpy::FieldTableNamed("py3_mod_def_fields"));
  auto* slots = XPy_ReadField<XPyModuleDef_Slot*>(made, at);
  if (slots == nullptr) return NewNone();
  XRef ids(api.PyList_New(0));
  for (; ids && slots->slot != 0; ++slots) {
    XRef id(Int(slots->slot));
    if (!id || api.PyList_Append(ids.get(), id.get()) < 0) return nullptr;
  }
  return ids.release();
}

// churn(obj, n): n rounds of in-place reference operations and attribute accessors on
// a frame, for reference totals that must not move.
XPyObject* Churn(XPyObject*, XPyObject* args) {
  XPyObject* frame;
  int n;
  if (!api.PyArg_ParseTuple(args, "Oi", &frame, &n)) return nullptr;
  for (int i = 0; i < n; ++i) {
    XPy_DoIncRef(frame);
    XPy_DoDecRef(frame);
    XRef code(get_frame_code(frame));
    XRef name(get_frame_code_name(frame));
    XRef file(get_frame_filename(frame));
    XRef globals(get_frame_globals(frame));
    XRef back(get_frame_back(frame));
    if (!code || !name || !file || !globals) return nullptr;
    borrow_code_name(code.get());
    if (get_code_firstlineno(code.get()) < 0) return nullptr;
    get_frame_suspended_generator(frame);
  }
  return NewNone();
}

// walk(table, field or None): the offset walk over one of the field tables.
XPyObject* Walk(XPyObject*, XPyObject* args) {
  const char* table;
  const char* field = nullptr;
  if (!api.PyArg_ParseTuple(args, "sz", &table, &field)) return nullptr;
  const XPy_FieldWithSize* fields = xpy::FieldTableNamed(table);
  if (fields == nullptr) {
    api.PyErr_SetString(api.PyExc_ValueError, table);
    return nullptr;
  }
  return Int(FindFieldOffsetMissingOk(field, fields));
}

// noop_trace(): installs the trace function that does nothing on this thread.
XPyObject* NoopTraceOn(XPyObject*, XPyObject*) {
  api.PyEval_SetTrace(NoopTrace, nullptr);
  return NewNone();
}

// bind_again(): a second binding, which finds the table bound and changes nothing.
XPyObject* BindAgain(XPyObject*, XPyObject*) {
  XPy_C_API_Data before = api;
  int rc = XPy_InitializeWithDllPtr(nullptr);
  int same = std::memcmp(&before, &api, sizeof before) == 0;
  return api.Py_BuildValue("(iiii)", rc, same, XPy_GetMajorVersion(), XPy_GetMinorVersion());
}

// set_fail_on_import(flag) and the log setters, as the host calls them.
XPyObject* SetFailOnImport(XPyObject*, XPyObject* args) {
  int flag;
  if (!api.PyArg_ParseTuple(args, "i", &flag)) return nullptr;
  return Int(XPy_DbgSetFailOnImport(flag));
}

// ---------------------------------------------------------------------------
// Hash tables driven from Python.  A table lives in one of a few slots; string keys are
// passed as text, array keys as hexadecimal text of exactly their length.

struct ProbeTable {
  CUt_HashTable table;
  int state;  // 0 never made, 1 in use, 2 deleted
  bool heap_values;
};
ProbeTable gTables[8];

ProbeTable* TableArg(int slot, bool in_use) {
  if (slot < 0 || slot >= static_cast<int>(sizeof gTables / sizeof gTables[0])) {
    api.PyErr_SetString(api.PyExc_IndexError, "no such table slot");
    return nullptr;
  }
  ProbeTable* t = &gTables[slot];
  if (in_use ? t->state == 0 : t->state == 1) {
    api.PyErr_SetString(api.PyExc_ValueError, in_use ? "table never made" : "table in use");
    return nullptr;
  }
  return t;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key bytes of an argument, in a buffer of its own (the probe links no C++ library
// beyond what the runtime itself needs).
struct KeyBytes {
  char data[4096];
};

// The key bytes of `key` for the table (a string key with its NUL).
bool KeyArg(const ProbeTable* t, XPyObject* key, KeyBytes* out) {
  const char* text = pystring_to_c_string(key);
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  if (n >= sizeof out->data) {
    api.PyErr_SetString(api.PyExc_ValueError, "key too long for the probe");
    return false;
  }
  if (t->table.keyType == 0) {
    std::memcpy(out->data, text, n + 1);
    return true;
  }
  if (n != 2 * t->table.keyType) {
    api.PyErr_SetString(api.PyExc_ValueError, "array key of the wrong length");
    return false;
  }
  for (size_t i = 0; i < n; i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      api.PyErr_SetString(api.PyExc_ValueError, "array key is not hexadecimal");
      return false;
    }
    out->data[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

XPyObject* KeyText(const CUt_HashEntry* e) {
  const CUt_HashTable* table = e->tablePtr;
  if (table->keyType == 0) return Str(e->key.string);
  KeyBytes hex;
  const auto* bytes = reinterpret_cast<const unsigned char*>(e) + offsetof(CUt_HashEntry, key);
  hex.data[0] = '\0';
  for (uint32_t i = 0; i < table->keyType && 2 * i + 2 < sizeof hex.data; ++i)
    std::snprintf(hex.data + 2 * i, 3, "%02x", bytes[i]);
  return Str(hex.data);
}

long long ValueOf(const ProbeTable* t, const CUt_HashEntry* e) {
  if (t->heap_values) return e->clientData ? *static_cast<long long*>(e->clientData) : -1;
  return static_cast<long long>(reinterpret_cast<intptr_t>(e->clientData));
}

// ht_init(slot, key_type, heap_values)
XPyObject* HtInit(XPyObject*, XPyObject* args) {
  int slot, key_type, heap;
  if (!api.PyArg_ParseTuple(args, "iii", &slot, &key_type, &heap)) return nullptr;
  ProbeTable* t = TableArg(slot, false);
  if (t == nullptr) return nullptr;
  CU_InitHashTable(&t->table, static_cast<uint32_t>(key_type));
  t->state = 1;
  t->heap_values = heap != 0;
  return NewNone();
}

// ht_create(slot, key, value): (flag, whether an entry came back); the flag stays -1
// when the table leaves it alone.  A new entry gets `value`.
XPyObject* HtCreate(XPyObject*, XPyObject* args) {
  int slot;
  XPyObject* key;
  long long value;
  if (!api.PyArg_ParseTuple(args, "iOL", &slot, &key, &value)) return nullptr;
  ProbeTable* t = TableArg(slot, true);
  KeyBytes bytes;
  if (t == nullptr || !KeyArg(t, key, &bytes)) return nullptr;
  int flag = -1;
  CUt_HashEntry* e = CU_CreateHashEntry(&t->table, bytes.data, &flag);
  if (e != nullptr && flag == 1) {
    if (t->heap_values) {
      auto* block = static_cast<long long*>(std::malloc(sizeof(long long)));
      if (block != nullptr) *block = value;
      e->clientData = block;
    } else {
      e->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    }
  }
  return api.Py_BuildValue("(ii)", flag, e != nullptr);
}

// The entry of (slot, key) in `args`, or null; `*t` stays null when the arguments fail.
CUt_HashEntry* EntryArg(XPyObject* args, ProbeTable** t) {
  int slot;
  XPyObject* key;
  *t = nullptr;
  if (!api.PyArg_ParseTuple(args, "iO", &slot, &key)) return nullptr;
  ProbeTable* table = TableArg(slot, true);
  KeyBytes bytes;
  if (table == nullptr || !KeyArg(table, key, &bytes)) return nullptr;
  *t = table;
  return CU_FindHashEntry(&table->table, bytes.data);
}

// ht_find(slot, key): None, or (value, bucket index, whether the entry knows its slot).
XPyObject* HtFind(XPyObject*, XPyObject* args) {
  ProbeTable* t;
  CUt_HashEntry* e = EntryArg(args, &t);
  if (t == nullptr) return nullptr;
  if (e == nullptr) return NewNone();
  bool in_slot = false;
  for (CUt_HashEntry* c = *e->bucketPtr; c != nullptr; c = c->nextPtr) in_slot |= c == e;
  return api.Py_BuildValue("(Lni)", ValueOf(t, e), XPy_ssize_t(e->bucketPtr - t->table.buckets),
                           int(in_slot && e->tablePtr == &t->table));
}

// ht_delete(slot, key): whether the key was there.
XPyObject* HtDelete(XPyObject*, XPyObject* args) {
  ProbeTable* t;
  CUt_HashEntry* e = EntryArg(args, &t);
  if (t == nullptr) return nullptr;
  if (e != nullptr) (t->heap_values ? CU_DeallocHashEntry : CU_DeleteHashEntry)(e);
  return Int(e != nullptr);
}

// ht_shape(slot): (buckets, entries, rebuild size, shift, mask, on the static slots).
XPyObject* HtShape(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  ProbeTable* t = TableArg(slot, true);
  if (t == nullptr) return nullptr;
  const CUt_HashTable& h = t->table;
  return api.Py_BuildValue("(iiiiii)", int(h.numBuckets), int(h.numEntries), int(h.rebuildSize),
                           int(h.downShift), int(h.mask), int(h.buckets == h.staticBuckets));
}

// ht_walk(slot, delete): the keys in walk order; the keys in `delete` are deleted as
// soon as the walk returns them.
XPyObject* HtWalk(XPyObject*, XPyObject* args) {
  int slot;
  XPyObject* doomed;
  if (!api.PyArg_ParseTuple(args, "iO", &slot, &doomed)) return nullptr;
  ProbeTable* t = TableArg(slot, true);
  if (t == nullptr) return nullptr;
  XRef keys(api.PyList_New(0));
  if (!keys) return nullptr;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&t->table, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    XRef text(KeyText(e));
    if (!text || api.PyList_Append(keys.get(), text.get()) < 0) return nullptr;
    int hit = api.PySequence_Contains(doomed, text.get());
    if (hit < 0) return nullptr;
    if (hit) (t->heap_values ? CU_DeallocHashEntry : CU_DeleteHashEntry)(e);
  }
  return keys.release();
}

// ht_stats(slot): the statistics text, or None when it could not be allocated.
XPyObject* HtStats(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  ProbeTable* t = TableArg(slot, true);
  if (t == nullptr) return nullptr;
  char* text = CU_HashStats(&t->table);
  if (text == nullptr) return NewNone();
  XPyObject* result = Str(text);
  std::free(text);
  return result;
}

// ht_destroy(slot): deletes the table (its heap values with it); it stays dead.
XPyObject* HtDestroy(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  ProbeTable* t = TableArg(slot, true);
  if (t == nullptr) return nullptr;
  if (t->state == 1) (t->heap_values ? CU_DeallocHashTable : CU_DeleteHashTable)(&t->table);
  t->state = 2;
  return NewNone();
}

// fail_allocations_after(n): the tables' next n allocations succeed, the later ones
// fail; -1 ends it.
XPyObject* FailAllocationsAfter(XPyObject*, XPyObject* args) {
  int n;
  if (!api.PyArg_ParseTuple(args, "i", &n)) return nullptr;
  CU_FailAllocationsAfter(n);
  return NewNone();
}

// ---------------------------------------------------------------------------
// The debug log driven from Python.  Every writer takes a last argument `exc`: an
// exception instance made pending before the call (None: nothing pending); the result
// says whether that very exception was still pending afterwards (-1 with none).

// Makes `exc` pending unless it is None.
void SetPending(XPyObject* exc) {
  if (exc == api.Py_None) return;
  XRef type(api.PyObject_Type(exc));
  api.PyErr_SetObject(type.get(), exc);
}

// 1 when `exc` is the pending exception (which is cleared), 0 when it was lost, -1
// for None; null when the call left an error where none was pending.
XPyObject* PendingAfter(XPyObject* exc) {
  if (exc == api.Py_None) return api.PyErr_Occurred() ? nullptr : Int(-1);
  if (!api.PyErr_Occurred()) return Int(0);
  XPyObject *type, *value, *tb;
  api.PyErr_Fetch(&type, &value, &tb);
  api.PyErr_NormalizeException(&type, &value, &tb);
  bool same = value == exc;
  XPy_DoXDecRef(type);
  XPy_DoXDecRef(value);
  XPy_DoXDecRef(tb);
  return Int(same);
}

// Slot `slot` of a probe's table of records; null with IndexError past its end.
template <class T, size_t N>
T** SlotOf(T* (&slots)[N], int slot) {
  if (slot < 0 || slot >= static_cast<int>(N)) {
    api.PyErr_SetString(api.PyExc_IndexError, "no such slot");
    return nullptr;
  }
  return &slots[slot];
}

// The record in that slot; null with ValueError when the slot is empty.
template <class T, size_t N>
T* FilledSlot(T* (&slots)[N], int slot) {
  T** at = SlotOf(slots, slot);
  if (at != nullptr && *at == nullptr) api.PyErr_SetString(api.PyExc_ValueError, "empty slot");
  return at != nullptr ? *at : nullptr;
}

tDPData* gDPs[4];
tDPData** DPSlot(int slot) { return SlotOf(gDPs, slot); }
tDPData* DPArg(int slot) { return FilledSlot(gDPs, slot); }

struct DomainName {
  const char* name;
  tSingleDPData* tDPData::*member;
};
const DomainName kDomains[] = {
    {"core", &tDPData::core},
    {"filenames", &tDPData::filenames},
    {"internal_failures", &tDPData::internal_failures},
    {"threading", &tDPData::threading},
    {"initial_monitoring_callbacks", &tDPData::initial_monitoring_callbacks},
    {"second_monitoring_callbacks", &tDPData::second_monitoring_callbacks},
};

// The domain pointer of that name (null when the domain is off); false for no domain.
bool DomainArg(tDPData* dp, const char* name, tSingleDPData** out) {
  for (const DomainName& d : kDomains) {
    if (std::strcmp(d.name, name) == 0) {
      *out = dp->*d.member;
      return true;
    }
  }
  api.PyErr_SetString(api.PyExc_ValueError, name);
  return false;
}

// dp_new(slot), dp_free(slot): the slot's record freed and, for the first, made anew.
XPyObject* ReplaceDP(XPyObject* args, bool make) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  tDPData** at = DPSlot(slot);
  if (at == nullptr) return nullptr;
  free_dp_data(*at);
  *at = make ? create_dp_data() : nullptr;
  return NewNone();
}
XPyObject* DpNew(XPyObject*, XPyObject* args) { return ReplaceDP(args, true); }
XPyObject* DpFree(XPyObject*, XPyObject* args) { return ReplaceDP(args, false); }

// dp_clear(slot)
XPyObject* DpClear(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  tDPData* dp = DPArg(slot);
  if (dp == nullptr) return nullptr;
  clear_dp_data(dp);
  return NewNone();
}

// dp_set(slot, file, fileno, mask or None): the target and the mask.
XPyObject* DpSet(XPyObject*, XPyObject* args) {
  int slot, fileno;
  XPyObject *file, *mask;
  if (!api.PyArg_ParseTuple(args, "iOiO", &slot, &file, &fileno, &mask)) return nullptr;
  tDPData* dp = DPArg(slot);
  if (dp == nullptr) return nullptr;
  if (mask != api.Py_None) {
    long long m = api.PyLong_AsLongLong(mask);
    if (m == -1 && api.PyErr_Occurred()) return nullptr;
    set_dp_data_mask(dp, static_cast<int>(m));
  }
  set_dp_data_file_obj(dp, file, fileno, nullptr);
  return NewNone();
}

// dp_state(slot): the domains switched on, the mask, the validity tests and whether
// the repr buffers exist.
XPyObject* DpState(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  tDPData* dp = DPArg(slot);
  if (dp == nullptr) return nullptr;
  XRef on(api.PyList_New(0));
  if (!on) return nullptr;
  for (const DomainName& d : kDomains) {
    tSingleDPData* ptr = dp->*d.member;
    if (ptr != nullptr && ptr != &dp->shared_single_dp_data) {
      api.PyErr_SetString(api.PyExc_AssertionError, "a domain points elsewhere");
      return nullptr;
    }
    XRef name(Str(d.name));
    if (ptr != nullptr && (!name || api.PyList_Append(on.get(), name.get()) < 0)) return nullptr;
  }
  return api.Py_BuildValue("{sOsisisisi}", "on", on.get(), "mask", get_dp_data_mask(dp),
                           "py", valid_dp_py_file(dp), "native", valid_dp_native_file(dp),
                           "buffers", int(dp->repr_str1 != nullptr) + int(dp->repr_str2 != nullptr));
}

// dp_log(slot, domain, text, exc) and dp_no_py(slot, domain, text, exc)
XPyObject* DpLog(XPyObject*, XPyObject* args) {
  int slot;
  const char *domain, *text;
  XPyObject* exc;
  if (!api.PyArg_ParseTuple(args, "issO", &slot, &domain, &text, &exc)) return nullptr;
  tDPData* dp = DPArg(slot);
  tSingleDPData* single;
  if (dp == nullptr || !DomainArg(dp, domain, &single)) return nullptr;
  SetPending(exc);
  do_dp(single, "%s", text);
  return PendingAfter(exc);
}

XPyObject* DpNoPy(XPyObject*, XPyObject* args) {
  int slot;
  const char *domain, *text;
  if (!api.PyArg_ParseTuple(args, "iss", &slot, &domain, &text)) return nullptr;
  tDPData* dp = DPArg(slot);
  tSingleDPData* single;
  if (dp == nullptr || !DomainArg(dp, domain, &single)) return nullptr;
  do_dp_no_py(single, "%s", text);
  return NewNone();
}

// dp_logexception(slot, domain, exc)
XPyObject* DpLogException(XPyObject*, XPyObject* args) {
  int slot;
  const char* domain;
  XPyObject* exc;
  if (!api.PyArg_ParseTuple(args, "isO", &slot, &domain, &exc)) return nullptr;
  tDPData* dp = DPArg(slot);
  tSingleDPData* single;
  if (dp == nullptr || !DomainArg(dp, domain, &single)) return nullptr;
  SetPending(exc);
  do_dp_logexception(single);
  return PendingAfter(exc);
}

// dp_repr(slot or None, which, obj): the repr text in the record's first or second
// buffer (None: the process-wide record).
XPyObject* DpRepr(XPyObject*, XPyObject* args) {
  XPyObject *slot, *obj;
  int which;
  if (!api.PyArg_ParseTuple(args, "OiO", &slot, &which, &obj)) return nullptr;
  tDPData* dp = nullptr;
  if (slot != api.Py_None) {
    long long n = api.PyLong_AsLongLong(slot);
    if (n == -1 && api.PyErr_Occurred()) return nullptr;
    if ((dp = DPArg(static_cast<int>(n))) == nullptr) return nullptr;
  }
  return Str(which == 1 ? get_dprintf_repr_str1(dp, obj) : get_dprintf_repr_str2(dp, obj));
}

// set_dprintf_file(file, fileno): the process-wide native descriptor afterwards.
XPyObject* SetDPrintfFile(XPyObject*, XPyObject* args) {
  XPyObject* file;
  int fileno;
  if (!api.PyArg_ParseTuple(args, "Oi", &file, &fileno)) return nullptr;
#ifdef _WIN32
  // The Windows log writes to the descriptor's handle.
  set_dprintf_file(file, fileno, reinterpret_cast<void*>(_get_osfhandle(fileno)));
  return Int(gDPrintfNativeFileno != nullptr ? fileno : -1);
#else
  set_dprintf_file(file, fileno, nullptr);
  return Int(gDPrintfNativeFileno);
#endif
}

XPyObject* SetDPrintfMask(XPyObject*, XPyObject* args) {
  int mask;
  if (!api.PyArg_ParseTuple(args, "i", &mask)) return nullptr;
  set_dprintf_mask(mask);
  return Int(get_dprintf_mask());
}

// dprintf(kind, text, exc), dprintf_number(kind, number): the process-wide log.
XPyObject* DPrintf(XPyObject*, XPyObject* args) {
  int kind;
  const char* text;
  XPyObject* exc;
  if (!api.PyArg_ParseTuple(args, "isO", &kind, &text, &exc)) return nullptr;
  SetPending(exc);
  do_dprintf(kind, "%s", text);
  return PendingAfter(exc);
}

XPyObject* DPrintfNumber(XPyObject*, XPyObject* args) {
  int kind, number;
  if (!api.PyArg_ParseTuple(args, "ii", &kind, &number)) return nullptr;
  do_dprintf(kind, "n=%d x=%x\n", number, static_cast<unsigned>(number));
  return NewNone();
}

// dlogexception(exc)
XPyObject* DLogException(XPyObject*, XPyObject* args) {
  XPyObject* exc;
  if (!api.PyArg_ParseTuple(args, "O", &exc)) return nullptr;
  SetPending(exc);
  do_dlogexception();
  return PendingAfter(exc);
}

// dprintf_repr(kind, prefix, obj, suffix, exc)
XPyObject* DPrintfRepr(XPyObject*, XPyObject* args) {
  int kind;
  const char *prefix, *suffix;
  XPyObject *obj, *exc;
  if (!api.PyArg_ParseTuple(args, "isOsO", &kind, &prefix, &obj, &suffix, &exc)) return nullptr;
  SetPending(exc);
  do_dprintf_repr(kind, prefix, obj, suffix);
  return PendingAfter(exc);
}

// frame_str(frame or None)
XPyObject* FrameStr(XPyObject*, XPyObject* args) {
  XPyObject* frame;
  if (!api.PyArg_ParseTuple(args, "O", &frame)) return nullptr;
  return Str(get_dprintf_frame_str1(frame == api.Py_None ? nullptr : frame));
}

// no_tstate(kind, text)
XPyObject* NoTState(XPyObject*, XPyObject* args) {
  int kind;
  const char* text;
  if (!api.PyArg_ParseTuple(args, "is", &kind, &text)) return nullptr;
  dprint_no_tstate(kind, text);
  return NewNone();
}

// check_str(bytes or None): (whether the text came back itself, the text).
XPyObject* CheckStr(XPyObject*, XPyObject* args) {
  XPyObject* obj;
  if (!api.PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  const char* s = nullptr;
  if (obj != api.Py_None) {
    s = api.major_version == 2 ? api.PyString_AsString(obj) : api.PyBytes_AsString(obj);
    if (s == nullptr) return nullptr;
  }
  const char* checked = dprint_check_str(s);
  if (checked == s) return api.Py_BuildValue("(is)", 1, "");
  return api.Py_BuildValue("(is)", 0, checked);
}

// check_pystr(obj): the text the log would use for it.
XPyObject* CheckPyStr(XPyObject*, XPyObject* args) {
  XPyObject* obj;
  if (!api.PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  const char* text = dprint_check_pystr(obj);
  return api.major_version == 2 ? api.PyString_FromString(text) : api.PyBytes_FromString(text);
}

// ---------------------------------------------------------------------------
// File operations driven from Python: records in a few slots, each logging to a log
// slot's record or (None) to the process-wide one; a clock the test sets.

tFileOpsData* gFileOps[4];
long long gProbeNow = 0;
long long ProbeClock() { return gProbeNow; }

tFileOpsData** FileOpsSlot(int slot) { return SlotOf(gFileOps, slot); }
tFileOpsData* FileOpsArg(int slot) { return FilledSlot(gFileOps, slot); }

// fo_new(slot, log slot or None): (whether the os module was found).
XPyObject* FoNew(XPyObject*, XPyObject* args) {
  int slot;
  XPyObject* log;
  if (!api.PyArg_ParseTuple(args, "iO", &slot, &log)) return nullptr;
  tFileOpsData** at = FileOpsSlot(slot);
  if (at == nullptr) return nullptr;
  tDPData* dp = &gUnsafeGlobalDPData;
  if (log != api.Py_None) {
    long long n = api.PyLong_AsLongLong(log);
    if (n == -1 && api.PyErr_Occurred()) return nullptr;
    if ((dp = DPArg(static_cast<int>(n))) == nullptr) return nullptr;
  } else {
    init_dp_data(dp, 0);
  }
  destroy_file_ops_data(*at);
  *at = create_file_ops_data(dp);
  if (*at == nullptr) return api.PyErr_NoMemory();
  return Int((*at)->os_mod != nullptr);
}

// fo_destroy(slot)
XPyObject* FoDestroy(XPyObject*, XPyObject* args) {
  int slot;
  if (!api.PyArg_ParseTuple(args, "i", &slot)) return nullptr;
  tFileOpsData** at = FileOpsSlot(slot);
  if (at == nullptr) return nullptr;
  destroy_file_ops_data(*at);
  *at = nullptr;
  return NewNone();
}

XPyObject* TextOrNone(const char* text) { return text != nullptr ? Str(text) : NewNone(); }

// fo_call(slot, name, a[, b[, c]]): one operation on C strings (None for null).
XPyObject* FoCall(XPyObject*, XPyObject* args) {
  int slot;
  const char* name;
  const char* a;
  const char* b = nullptr;
  if (!api.PyArg_ParseTuple(args, "iss|z", &slot, &name, &a, &b)) return nullptr;
  tFileOpsData* data = FileOpsArg(slot);
  if (data == nullptr) return nullptr;
  if (std::strcmp(name, "get_absname") == 0) return TextOrNone(get_absname(data, a));
  if (std::strcmp(name, "samefile") == 0) return Int(samefile(data, a, b != nullptr ? b : ""));
  if (std::strcmp(name, "lookup") == 0) return TextOrNone(lookup_canonical_pathname(data, a, b));
  if (std::strcmp(name, "register") == 0) {
    int is_new = -1;
    const char* canonical = register_canonical_pathname(data, a, b, &is_new);
    return api.Py_BuildValue("(Ni)", TextOrNone(canonical), is_new);
  }
  if (std::strcmp(name, "stat") == 0) {
    tUniqueFileno fileno;
    if (!get_unique_file_number(data, a, &fileno)) return NewNone();
    return api.Py_BuildValue("(LL)", static_cast<long long>(fileno.dev),
                             static_cast<long long>(fileno.ino));
  }
  api.PyErr_SetString(api.PyExc_ValueError, name);
  return nullptr;
}

// fo_pystr(slot, name, pathname, checksum): the string forms and the checksum.
XPyObject* FoPyStr(XPyObject*, XPyObject* args) {
  int slot;
  const char* name;
  XPyObject *pathname, *checksum;
  if (!api.PyArg_ParseTuple(args, "isOO", &slot, &name, &pathname, &checksum)) return nullptr;
  tFileOpsData* data = FileOpsArg(slot);
  if (data == nullptr) return nullptr;
  if (std::strcmp(name, "lookup") == 0)
    return lookup_canonical_pathname_pystr(data, pathname, checksum);
  if (std::strcmp(name, "register") == 0)
    return register_canonical_pathname_pystr(data, pathname, checksum);
  if (std::strcmp(name, "set_checksum_callback") == 0)
    return Int(set_checksum_callback(data, pathname));
  if (std::strcmp(name, "checksum") == 0) return get_checksum_for_pathname(data, pathname);
  api.PyErr_SetString(api.PyExc_ValueError, name);
  return nullptr;
}

// prune(name): prune_py_c_or_o on a copy.
XPyObject* Prune(XPyObject*, XPyObject* args) {
  const char* name;
  if (!api.PyArg_ParseTuple(args, "s", &name)) return nullptr;
  char* copy = strdup(name);
  if (copy == nullptr) return api.PyErr_NoMemory();
  prune_py_c_or_o(copy);
  XPyObject* result = Str(copy);
  std::free(copy);
  return result;
}

// fold(cwd, name): the absolute-name folding alone.
XPyObject* Fold(XPyObject*, XPyObject* args) {
  const char *cwd, *name;
  if (!api.PyArg_ParseTuple(args, "ss", &cwd, &name)) return nullptr;
  char* folded = fold_posix_absname(cwd, name, nullptr);
  if (folded == nullptr) return api.PyErr_NoMemory();
  XPyObject* result = Str(folded);
  std::free(folded);
  return result;
}

// set_clock(seconds or None): the not-found marks' clock (None: the system's).
XPyObject* SetClock(XPyObject*, XPyObject* args) {
  XPyObject* now;
  if (!api.PyArg_ParseTuple(args, "O", &now)) return nullptr;
  if (now == api.Py_None) {
    set_file_ops_clock(nullptr);
    return NewNone();
  }
  long long t = api.PyLong_AsLongLong(now);
  if (t == -1 && api.PyErr_Occurred()) return nullptr;
  gProbeNow = t;
  set_file_ops_clock(ProbeClock);
  return NewNone();
}

// set_errno(value) and get_errno(): the C library's errno, for code that must leave it
// as it found it.
XPyObject* SetErrno(XPyObject*, XPyObject* args) {
  int value;
  if (!api.PyArg_ParseTuple(args, "i", &value)) return nullptr;
  errno = value;
  return NewNone();
}
XPyObject* GetErrno(XPyObject*, XPyObject*) { return api.PyLong_FromLongLong(errno); }

XPyMethodDef kMethods[] = {
    {"set_errno", reinterpret_cast<void*>(SetErrno), kXPyMethVarArgs, nullptr},
    {"get_errno", reinterpret_cast<void*>(GetErrno), kXPyMethNoArgs, nullptr},
    {"facts", reinterpret_cast<void*>(Facts), kXPyMethNoArgs, nullptr},
    {"call", reinterpret_cast<void*>(Call), kXPyMethVarArgs, nullptr},
    {"thread_call", reinterpret_cast<void*>(ThreadCall), kXPyMethVarArgs, nullptr},
    {"fallback", reinterpret_cast<void*>(Fallback), kXPyMethVarArgs, nullptr},
    {"type_data_offset", reinterpret_cast<void*>(TypeDataOffset), kXPyMethVarArgs, nullptr},
    {"tracing_enter_leave", reinterpret_cast<void*>(TracingEnterLeave), kXPyMethVarArgs, nullptr},
    {"add_tracing", reinterpret_cast<void*>(AddTracing), kXPyMethVarArgs, nullptr},
    {"two", reinterpret_cast<void*>(Two), kXPyMethVarArgs, nullptr},
    {"module", reinterpret_cast<void*>(ImportedModule), kXPyMethVarArgs, nullptr},
    {"eval_frame", reinterpret_cast<void*>(EvalFrame), kXPyMethNoArgs, nullptr},
    {"counting_eval_frame", reinterpret_cast<void*>(CountingEvalFrame), kXPyMethVarArgs, nullptr},
    {"eval_frame_calls", reinterpret_cast<void*>(EvalFrameCalls), kXPyMethNoArgs, nullptr},
    {"eval_frame_now", reinterpret_cast<void*>(EvalFrameNow), kXPyMethNoArgs, nullptr},
    {"run_on_native_thread", reinterpret_cast<void*>(RunOnNativeThread), kXPyMethVarArgs,
     nullptr},
    {"module_def_slots", reinterpret_cast<void*>(ModuleDefSlots), kXPyMethVarArgs, nullptr},
    {"churn", reinterpret_cast<void*>(Churn), kXPyMethVarArgs, nullptr},
    {"bind_again", reinterpret_cast<void*>(BindAgain), kXPyMethNoArgs, nullptr},
    {"walk", reinterpret_cast<void*>(Walk), kXPyMethVarArgs, nullptr},
    {"noop_trace", reinterpret_cast<void*>(NoopTraceOn), kXPyMethNoArgs, nullptr},
    {"set_fail_on_import", reinterpret_cast<void*>(SetFailOnImport), kXPyMethVarArgs, nullptr},
    {"ht_init", reinterpret_cast<void*>(HtInit), kXPyMethVarArgs, nullptr},
    {"ht_create", reinterpret_cast<void*>(HtCreate), kXPyMethVarArgs, nullptr},
    {"ht_find", reinterpret_cast<void*>(HtFind), kXPyMethVarArgs, nullptr},
    {"ht_delete", reinterpret_cast<void*>(HtDelete), kXPyMethVarArgs, nullptr},
    {"ht_shape", reinterpret_cast<void*>(HtShape), kXPyMethVarArgs, nullptr},
    {"ht_walk", reinterpret_cast<void*>(HtWalk), kXPyMethVarArgs, nullptr},
    {"ht_stats", reinterpret_cast<void*>(HtStats), kXPyMethVarArgs, nullptr},
    {"ht_destroy", reinterpret_cast<void*>(HtDestroy), kXPyMethVarArgs, nullptr},
    {"fail_allocations_after", reinterpret_cast<void*>(FailAllocationsAfter), kXPyMethVarArgs,
     nullptr},
    {"dp_new", reinterpret_cast<void*>(DpNew), kXPyMethVarArgs, nullptr},
    {"dp_clear", reinterpret_cast<void*>(DpClear), kXPyMethVarArgs, nullptr},
    {"dp_free", reinterpret_cast<void*>(DpFree), kXPyMethVarArgs, nullptr},
    {"dp_set", reinterpret_cast<void*>(DpSet), kXPyMethVarArgs, nullptr},
    {"dp_state", reinterpret_cast<void*>(DpState), kXPyMethVarArgs, nullptr},
    {"dp_log", reinterpret_cast<void*>(DpLog), kXPyMethVarArgs, nullptr},
    {"dp_no_py", reinterpret_cast<void*>(DpNoPy), kXPyMethVarArgs, nullptr},
    {"dp_logexception", reinterpret_cast<void*>(DpLogException), kXPyMethVarArgs, nullptr},
    {"dp_repr", reinterpret_cast<void*>(DpRepr), kXPyMethVarArgs, nullptr},
    {"set_dprintf_file", reinterpret_cast<void*>(SetDPrintfFile), kXPyMethVarArgs, nullptr},
    {"set_dprintf_mask", reinterpret_cast<void*>(SetDPrintfMask), kXPyMethVarArgs, nullptr},
    {"dprintf", reinterpret_cast<void*>(DPrintf), kXPyMethVarArgs, nullptr},
    {"dprintf_number", reinterpret_cast<void*>(DPrintfNumber), kXPyMethVarArgs, nullptr},
    {"dlogexception", reinterpret_cast<void*>(DLogException), kXPyMethVarArgs, nullptr},
    {"dprintf_repr", reinterpret_cast<void*>(DPrintfRepr), kXPyMethVarArgs, nullptr},
    {"frame_str", reinterpret_cast<void*>(FrameStr), kXPyMethVarArgs, nullptr},
    {"no_tstate", reinterpret_cast<void*>(NoTState), kXPyMethVarArgs, nullptr},
    {"check_str", reinterpret_cast<void*>(CheckStr), kXPyMethVarArgs, nullptr},
    {"check_pystr", reinterpret_cast<void*>(CheckPyStr), kXPyMethVarArgs, nullptr},
    {"fo_new", reinterpret_cast<void*>(FoNew), kXPyMethVarArgs, nullptr},
    {"fo_destroy", reinterpret_cast<void*>(FoDestroy), kXPyMethVarArgs, nullptr},
    {"fo_call", reinterpret_cast<void*>(FoCall), kXPyMethVarArgs, nullptr},
    {"fo_pystr", reinterpret_cast<void*>(FoPyStr), kXPyMethVarArgs, nullptr},
    {"prune", reinterpret_cast<void*>(Prune), kXPyMethVarArgs, nullptr},
    {"fold", reinterpret_cast<void*>(Fold), kXPyMethVarArgs, nullptr},
    {"set_clock", reinterpret_cast<void*>(SetClock), kXPyMethVarArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

XPY_EXPORT XPyObject* PyInit__xpy_probe() {
  if (XPy_Initialize() != 0) return nullptr;
  return XPy_InitModule("_xpy_probe", kMethods);
}

XPY_EXPORT void init_xpy_probe() {
  if (XPy_Initialize() != 0) return;
  XPy_InitModule("_xpy_probe", kMethods);
}
