// Test-only module built like the tracer modules: no interpreter header, the tracer
// runtime compiled in.  Importing it binds the running interpreter; it reports what the
// binding found, calls the accessors and fallbacks on objects the test hands it, and
// offers a trace function that does nothing.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/dprintf.h"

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
                        {"what_event", t.what_event}}) &&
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
    const char* text = FallbackOf<decltype(api._PyUnicode_AsString)>(member)(obj);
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
    const char* attr = _pystring_to_c_string(text);
    if (attr == nullptr) return nullptr;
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

XPyMethodDef kMethods[] = {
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
    {"module_def_slots", reinterpret_cast<void*>(ModuleDefSlots), kXPyMethVarArgs, nullptr},
    {"churn", reinterpret_cast<void*>(Churn), kXPyMethVarArgs, nullptr},
    {"bind_again", reinterpret_cast<void*>(BindAgain), kXPyMethNoArgs, nullptr},
    {"walk", reinterpret_cast<void*>(Walk), kXPyMethVarArgs, nullptr},
    {"noop_trace", reinterpret_cast<void*>(NoopTraceOn), kXPyMethNoArgs, nullptr},
    {"set_fail_on_import", reinterpret_cast<void*>(SetFailOnImport), kXPyMethVarArgs, nullptr},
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
