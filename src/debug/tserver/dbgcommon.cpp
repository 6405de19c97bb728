// Accessors of frames, code objects, generators, tracebacks and thread states over the
// bound API and the structure offsets, and the call and comparison helpers.
#include "debug/tserver/dbgcommon.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "debug/tserver/dprintf.h"

namespace {

// Reads interpreter state for the tracer in up to three ways: through a function of the bound API
// table, straight from memory at an offset the binding found, or by an attribute look-up. An
// offset of -1 marks a field that cannot be read, and the code then falls back or returns a
// neutral value. The table must be filled before anything here is called. Objects returned by the
// get_ accessors carry a reference the caller must drop, while borrow_ results live only as long
// as their owner keeps them. Name objects for look-ups are made on first use and kept in function
// statics.
XPy_C_API_Data& api = global_XPy_C_API_Data;

bool Py3() { return api.major_version >= 3; }
// Tests for Python 3 with at least this minor version, so 2.7 fails AtLeast(7) although its minor
// number is 7, and a major version above 3 passes with any minor.
bool AtLeast(int minor) { return api.major_version > 3 || (api.major_version == 3 && api.minor_version >= minor); }

// A failure inside the tracer, with the exception log, while the process-wide log
// has a file.
void LogInternalFailure(const char* text) {
  if (gDPrintfFile == nullptr) return;
  // The text goes in as an argument, not as the format, so a percent sign in it prints as it
  // stands.
  do_dprintf(kLogInternalFailures, "%s", text);
  do_dlogexception();
}

// Takes over the caller's reference: for None it is dropped here, for anything else it passes
// through to the result. Null comes back as null.
XPyObject* NoneToNull(XPyObject* obj) {
  if (obj == api.Py_None) {
    XPy_DoDecRef(obj);
    return nullptr;
  }
  return obj;
}

XPyObject* CodeAttribute(XPyObject* frame, const char* name, XPyObject** slot) {
  XRef code(get_frame_code(frame));
  if (!code) return nullptr;
  return get_attrib(code.get(), name, slot);
}

}  // namespace

void XPy_SetField(XPyObject** field, XPyObject* owned) {
  XPyObject* old = *field;
  *field = owned;
  XPy_DoXDecRef(old);
}
void XPy_ReplaceField(XPyObject** field, XPyObject* value) {
  // The new reference is taken before the old one is dropped, so storing the value a field already
  // holds cannot free it in between.
  if (value != nullptr) XPy_DoIncRef(value);
  XPy_SetField(field, value);
}
void XPy_ClearField(XPyObject** field) { XPy_SetField(field, nullptr); }

XPyObject* XPy_MakeNameObject(const char* name) {
  return Py3() ? api.PyUnicode_FromString(name) : api.PyString_FromString(name);
}

// Once the slot is filled, `name` is no longer looked at, so a slot must serve one name only. A
// failed creation leaves the slot null and the next call tries again. On failure the exception
// stays pending for the caller.
XPyObject* get_attrib(XPyObject* obj, const char* name, XPyObject** slot) {
  if (*slot == nullptr) {
    *slot = XPy_MakeNameObject(name);
    if (*slot == nullptr) return nullptr;
  }
  return api.PyObject_GetAttr(obj, *slot);
}

// Drops the reference the look-up took and still returns the pointer, which is valid only because
// `obj` itself holds the value. A value built just for this look-up would be freed by that drop,
// so it counts as a failure. Null comes back with no exception pending, unlike from get_attrib.
XPyObject* borrow_attrib(XPyObject* obj, const char* name, XPyObject** slot) {
  XPyObject* value = get_attrib(obj, name, slot);
  // A count of exactly 1 means the object lives only through this look-up.
  bool only_ours = value != nullptr && XPy_RefCount(value) == 1;
  if (value == nullptr || only_ours) {
    LogInternalFailure("borrow_attrib failed\n");
    XPy_DoXDecRef(value);
    api.PyErr_Clear();
    return nullptr;
  }
  XPy_DoDecRef(value);
  return value;
}

// Gives 1 or 0 for the truth of the attribute and -1 when the look-up or the truth test fails, so
// callers must not use the result as a plain condition.
int get_bool_attrib(XPyObject* obj, const char* name, XPyObject** slot) {
  XRef value(get_attrib(obj, name, slot));
  if (!value) return -1;
  if (value.get() == api.Py_True) return 1;
  if (value.get() == api.Py_False) return 0;
  return api.PyObject_IsTrue(value.get());
}

bool is_frame_object(XPyObject* obj) { return XPy_IsInstanceOf(obj, api.PyFrame_Type_ptr); }

// A real frame goes through the API. Any other object is asked for f_back, whose None at the end
// of the chain becomes null, so a loop over callers ends the same way for both kinds.
XPyObject* get_frame_back(XPyObject* frame) {
  if (is_frame_object(frame)) return api.PyFrame_GetBack(frame);
  static XPyObject* cached_name_obj;
  XPyObject* back = get_attrib(frame, "f_back", &cached_name_obj);
  return back == nullptr ? nullptr : NoneToNull(back);
}

int is_outermost_frame(XPyObject* frame) {
  XPyObject* back = get_frame_back(frame);
  if (back == nullptr) return 1;
  XPy_DoDecRef(back);
  return 0;
}

int get_frame_lineno(XPyObject* frame) { return api.PyFrame_GetLineNumber(frame); }

XPy_ssize_t get_frame_iblock(XPyObject* frame) {
  if (api.frame_offsets.iblock == -1) return -1;
  return XPy_ReadField<std::int32_t>(frame, api.frame_offsets.iblock);
}

XPyObject* get_frame_code(XPyObject* frame) { return api.PyFrame_GetCode(frame); }
XPyObject* get_frame_generator(XPyObject* frame) { return api.PyFrame_GetGenerator(frame); }

XPyObject* get_frame_globals(XPyObject* frame) {
  if (is_frame_object(frame)) return api.PyFrame_GetGlobals(frame);
  static XPyObject* cached_name_obj;
  return get_attrib(frame, "f_globals", &cached_name_obj);
}

XPyObject* get_frame_locals(XPyObject* frame) {
  if (is_frame_object(frame)) return api.PyFrame_GetLocals(frame);
  static XPyObject* cached_name_obj;
  return get_attrib(frame, "f_locals", &cached_name_obj);
}

XPyObject* get_frame_builtins(XPyObject* frame) { return api.PyFrame_GetBuiltins(frame); }

namespace {

// Where a 3.11+ frame object keeps its trace function, which the line events read
// every time: the field after the object header, f_back and the interpreter frame.
// The guess is taken only once the attribute, set on a live frame, shows in it;
// -1 when it does not, -2 until asked.
XPy_ssize_t gProbedTraceOffset = -2;

// Checks the guessed offset by experiment: the field must match the attribute before the change,
// show the probe after it, and match again once the old value is back. Returns the offset, or -1
// on any mismatch or error; the caller clears an exception left behind.
XPy_ssize_t ProbeTraceOffset(XPyObject* frame) {
  static XPyObject* name;
  if (!AtLeast(11) || api.pyobject_offsets.type == -1) return -1;
  if (name == nullptr && (name = XPy_MakeNameObject("f_trace")) == nullptr) return -1;
  const auto pointer = static_cast<XPy_ssize_t>(sizeof(void*));
  // The type pointer and the two pointers after it are skipped. With 8-byte pointers and the type
  // at 8, this is 8 + 3 * 8 = 32.
  const XPy_ssize_t at = api.pyobject_offsets.type + 3 * pointer;
  XRef before(api.PyObject_GetAttr(frame, name));
  if (!before) return -1;
  // A list made here cannot already be the frame's trace function, so finding its address in the
  // field is no coincidence.
  XRef probe(api.PyList_New(0));
  if (!probe) return -1;
  // The attribute reports an unset trace function as None while the field holds null, so None is
  // translated before the two are compared.
  XPyObject* now = before.get() == api.Py_None ? nullptr : before.get();
  if (XPy_ReadField<XPyObject*>(frame, at) != now) return -1;
  if (api.PyObject_SetAttr(frame, name, probe.get()) != 0) return -1;
  bool seen = XPy_ReadField<XPyObject*>(frame, at) == probe.get();
  if (api.PyObject_SetAttr(frame, name, before.get()) != 0) return -1;
  return seen && XPy_ReadField<XPyObject*>(frame, at) == now ? at : -1;
}

}  // namespace

XPyObject* borrow_frame_trace(XPyObject* frame) {
  if (is_frame_object(frame) && api.frame_offsets.trace != -1)
    return XPy_ReadField<XPyObject*>(frame, api.frame_offsets.trace);
  // The probe calls into the interpreter and its errors are cleared afterwards, which would wipe
  // out an exception already pending; with one pending the probe waits for a later call. Its
  // answer is kept for good, also when it is -1, and the attribute look-up below then does the
  // work.
  if (gProbedTraceOffset == -2 && is_frame_object(frame) && !api.PyErr_Occurred()) {
    gProbedTraceOffset = ProbeTraceOffset(frame);
    api.PyErr_Clear();
  }
  if (gProbedTraceOffset >= 0 && is_frame_object(frame))
    return XPy_ReadField<XPyObject*>(frame, gProbedTraceOffset);
  static XPyObject* cached_name_obj;
  XPyObject* trace = borrow_attrib(frame, "f_trace", &cached_name_obj);
  return trace == api.Py_None ? nullptr : trace;
}

XPyObject* get_frame_filename(XPyObject* frame) {
  static XPyObject* cached_name_obj;
  return CodeAttribute(frame, "co_filename", &cached_name_obj);
}

XPyObject* get_frame_code_name(XPyObject* frame) {
  XRef code(get_frame_code(frame));
  // A frame without code yields a new reference to None here, where get_frame_filename yields
  // null.
  if (!code) return XPy_NewNone();
  static XPyObject* cached_name_obj;
  return get_attrib(code.get(), "co_name", &cached_name_obj);
}

int is_frame_trace_lines_supported() { return AtLeast(7) ? 1 : 0; }

int set_frame_trace_lines(XPyObject* frame, int flag) {
  // Reported as success, so callers need no version test of their own; the frame is left
  // untouched.
  if (!is_frame_trace_lines_supported()) return 0;
  static XPyObject* cached_name_obj;
  if (cached_name_obj == nullptr) {
    cached_name_obj = XPy_MakeNameObject("f_trace_lines");
    if (cached_name_obj == nullptr) return -1;
  }
  return api.PyObject_SetAttr(frame, cached_name_obj, flag ? api.Py_True : api.Py_False);
}

void set_frame_trace(XPyObject* frame, XPyObject* trace) {
  if (api.frame_offsets.trace != -1 && is_frame_object(frame)) {
    auto* old = XPy_ReadField<XPyObject*>(frame, api.frame_offsets.trace);
    // The new value gains its reference before the store and the old one is released last, because
    // that release can run arbitrary code, which must find the frame already holding a valid
    // pointer.
    if (trace != nullptr) XPy_DoIncRef(trace);
    XPy_WriteField(frame, api.frame_offsets.trace, trace);
    XPy_DoXDecRef(old);
    return;
  }
  static XPyObject* cached_name_obj;
  if (cached_name_obj == nullptr) cached_name_obj = XPy_MakeNameObject("f_trace");
  // The attribute route spells "no trace function" as None, while the direct store above writes
  // null. Failures are logged and cleared, so the caller gets no sign of them.
  if (cached_name_obj != nullptr &&
      api.PyObject_SetAttr(frame, cached_name_obj, trace ? trace : api.Py_None) == 0)
    return;
  LogInternalFailure("Exception raised when setting f_trace on frame");
  api.PyErr_Clear();
}

XPyObject* borrow_traceback_frame(XPyObject* tb) {
  static XPyObject* cached_name_obj;
  XPyObject* frame = borrow_attrib(tb, "tb_frame", &cached_name_obj);
  // A null from the failed look-up also fails the type test, so no separate check is needed.
  return is_frame_object(frame) ? frame : nullptr;
}

XPyObject* get_traceback_frame(XPyObject* tb) {
  static XPyObject* cached_name_obj;
  XPyObject* frame = get_attrib(tb, "tb_frame", &cached_name_obj);
  if (frame == nullptr) return nullptr;
  if (is_frame_object(frame)) return frame;
  XPy_DoDecRef(frame);
  return nullptr;
}

XPyObject* borrow_traceback_next(XPyObject* tb) {
  static XPyObject* cached_name_obj;
  XPyObject* next = borrow_attrib(tb, "tb_next", &cached_name_obj);
  // The last traceback has None here, which is not a traceback and so ends the chain as null.
  return XPy_IsInstanceOf(next, api.PyTraceBack_Type_ptr) ? next : nullptr;
}

XPyObject* get_thread_state_frame(XPyThreadState* ts) { return api.PyThreadState_GetFrame(ts); }

// Counts the frames from the thread's current one outwards; a null `ts` means the calling thread,
// and a thread without a frame has depth 0.
int get_stack_depth(XPyThreadState* ts) {
  if (ts == nullptr) ts = api.PyThreadState_Get();
  XRef frame(get_thread_state_frame(ts));
  int depth = 0;
  while (frame) {
    ++depth;
    // The caller's frame is fetched while the current one is still held; the assignment then
    // releases the current one.
    frame = XRef(get_frame_back(frame.get()));
  }
  return depth;
}

XPyObject* borrow_thread_state_traceobj(XPyThreadState* ts) {
  return XPy_ReadField<XPyObject*>(ts, api.tstate_offsets.c_traceobj);
}

XPyInterpreterState* borrow_thread_state_interp(XPyThreadState* ts) {
  return api.PyThreadState_GetInterpreter(ts);
}

std::int64_t get_thread_state_thread_id(XPyThreadState* ts) {
  return static_cast<std::int64_t>(XPy_ReadField<long>(ts, api.tstate_offsets.thread_id));
}

// Where the structure has no such field this reports 1 and the setter does nothing, so a value
// written with set_thread_state_use_tracing does not always read back.
int get_thread_state_use_tracing(XPyThreadState* ts) {
  if (api.tstate_offsets.use_tracing == -1) return 1;
  return XPy_ReadField<std::int32_t>(ts, api.tstate_offsets.use_tracing);
}

void set_thread_state_use_tracing(XPyThreadState* ts, int use) {
  if (api.tstate_offsets.use_tracing != -1)
    XPy_WriteField<std::int32_t>(ts, api.tstate_offsets.use_tracing, use);
}

int get_thread_state_tracing(XPyThreadState* ts) {
  return XPy_ReadField<std::int32_t>(ts, api.tstate_offsets.tracing);
}

void increment_thread_state_tracing(XPyThreadState* ts) { api.PyThreadState_EnterTracing(ts); }
void decrement_thread_state_tracing(XPyThreadState* ts) { api.PyThreadState_LeaveTracing(ts); }

// Goes step by step through the enter and leave calls instead of writing the counter, so whatever
// else those calls maintain stays in step. An amount of -2 leaves twice, and 0 does nothing.
void add_to_thread_state_tracing(XPyThreadState* ts, int amount) {
  for (; amount > 0; --amount) increment_thread_state_tracing(ts);
  for (; amount < 0; ++amount) decrement_thread_state_tracing(ts);
}

int set_thread_state_trace_cfunc(XPyThreadState* ts, XPy_tracefunc cfunc, XPyObject* obj) {
  // The public call acts only on the calling thread, so it serves just when `ts` is that thread.
  if (ts == api.PyThreadState_Get()) {
    api.PyEval_SetTrace(cfunc, obj);
    return 0;
  }
  // For another thread the private function is used, and only on 3.10 to 3.12; elsewhere -1 tells
  // the caller that nothing was installed.
  if (!(api.major_version == 3 && api.minor_version >= 10 && api.minor_version <= 12)) return -1;
  int result = api.Private_PyEval_SetTrace(ts, cfunc, obj);
  if (result != 0 && api.PyErr_Occurred()) {
    LogInternalFailure("_PyEval_SetTrace raised exception\n");
    api.PyErr_Clear();
  }
  return result;
}

int get_thread_state_what_event(XPyThreadState* ts) {
  if (api.tstate_offsets.what_event == -1) return -1;
  return XPy_ReadField<std::int32_t>(ts, api.tstate_offsets.what_event);
}

XPyObject* borrow_code_name(XPyObject* co) {
  static XPyObject* cached_name_obj;
  return borrow_attrib(co, "co_name", &cached_name_obj);
}

XPyObject* borrow_code_filename(XPyObject* co) {
  static XPyObject* cached_name_obj;
  return borrow_attrib(co, "co_filename", &cached_name_obj);
}

// Built on the borrowing accessor, so a failure is logged and cleared, whereas get_code_filename
// leaves its exception pending.
XPyObject* get_code_name(XPyObject* co) {
  XPyObject* name = borrow_code_name(co);
  if (name != nullptr) XPy_DoIncRef(name);
  return name;
}

XPyObject* get_code_filename(XPyObject* co) {
  static XPyObject* cached_name_obj;
  return get_attrib(co, "co_filename", &cached_name_obj);
}

XPy_ssize_t get_code_firstlineno(XPyObject* co) {
  static XPyObject* cached_name_obj;
  XRef line(get_attrib(co, "co_firstlineno", &cached_name_obj));
  XPy_ssize_t value = -1;
  if (line) value = Py3() ? api.PyLong_AsSsize_t(line.get()) : api.PyInt_AsSsize_t(line.get());
  // A converted value of -1 is an error only if an exception is pending as well, hence the second
  // test.
  if (!line || (value == -1 && api.PyErr_Occurred())) {
    if (gDPrintfFile != nullptr) {
      do_dprintf(kLogInternalFailures, "get_code_firstlineno");
      do_dlogexception();
    }
    return -1;
  }
  return value;
}

// Generators and coroutines expose the same state under different attribute names, so each branch
// keeps its own name slot. Other objects count as not suspended; -1 means the attribute could not
// be read.
int get_generator_suspended(XPyObject* gen) {
  if (XPy_IsInstanceOf(gen, api.PyGen_Type_ptr)) {
    static XPyObject* cached_name_obj;
    return get_bool_attrib(gen, "gi_suspended", &cached_name_obj);
  }
  if (XPy_IsInstanceOf(gen, api.PyCoro_Type_ptr)) {
    static XPyObject* cached_name_obj;
    return get_bool_attrib(gen, "cr_suspended", &cached_name_obj);
  }
  return 0;
}

// Picks its source by version: the saved stack pointer before 3.10, the frame's state field on
// 3.10, and the owning generator's own attribute from 3.11 on. Objects that are not frames, and
// versions whose offset is unknown, give 0.
int get_frame_suspended_generator(XPyObject* frame) {
  if (!is_frame_object(frame)) return 0;
  if (!AtLeast(10)) {
    if (api.frame_offsets.stacktop == -1) return 0;
    auto* top = XPy_ReadField<void*>(frame, api.frame_offsets.stacktop);
    if (gDPrintfFile != nullptr) do_dprintf(kLogCore, "STACKTOP OF FRAME: %x\n", unsigned(reinterpret_cast<std::uintptr_t>(top)));
    return top != nullptr ? 1 : 0;
  }
  if (api.major_version == 3 && api.minor_version == 10) {
    if (api.frame_offsets.state == -1) return 0;
    auto state = XPy_ReadField<std::int8_t>(frame, api.frame_offsets.state);
    if (gDPrintfFile != nullptr) do_dprintf(kLogCore, "STATE OF FRAME: %i\n", int(state));
    return state == -1 || state == 0 ? 1 : 0;
  }
  XRef gen(get_frame_generator(frame));
  int result = 0;
  if (gen) result = get_generator_suspended(gen.get());
  // A null generator alone just means an ordinary frame; only a pending exception makes it a
  // failure. Either kind of failure is cleared and answered with 0, so the -1 of
  // get_generator_suspended does not reach the caller.
  if ((gen && result == -1 && api.PyErr_Occurred()) || (!gen && api.PyErr_Occurred())) {
    LogInternalFailure("Failure in get_frame_suspended_generator()\n");
    api.PyErr_Clear();
    return 0;
  }
  return result == 1 ? 1 : 0;
}

namespace {

// Returns the call's result as a new reference, or null with the exception pending. The items must
// not be null, since their counts are raised without a check.
XPyObject* CallWithTuple(XPyObject* callable, std::initializer_list<XPyObject*> items) {
  XRef args(api.PyTuple_New(XPy_ssize_t(items.size())));
  if (!args) return nullptr;
  XPy_ssize_t i = 0;
  for (XPyObject* item : items) {
    // PyTuple_SetItem takes over a reference, so each borrowed item needs one of its own;
    // releasing the tuple gives it back.
    XPy_DoIncRef(item);
    api.PyTuple_SetItem(args.get(), i++, item);
  }
  return api.PyObject_CallObject(callable, args.get());
}

}  // namespace

XPyObject* do_one_arg_call(XPyObject* callable, XPyObject* one) {
  return CallWithTuple(callable, {one});
}
XPyObject* do_two_arg_call(XPyObject* callable, XPyObject* one, XPyObject* two) {
  return CallWithTuple(callable, {one, two});
}
XPyObject* do_three_arg_call(XPyObject* callable, XPyObject* one, XPyObject* two,
                             XPyObject* three) {
  return CallWithTuple(callable, {one, two, three});
}

#ifdef _WIN32
// The bound runtime library's export of that name.
void* lookup_python_function(const char* name) { return XPy_LookupPythonFunction(name); }
#else
void* lookup_python_function(const char* name) {
  // A null file name opens the running program itself, which makes the symbols of the libraries
  // loaded with it searchable too. Closing the handle only drops the reference taken here.
  void* handle = dlopen(nullptr, RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) return nullptr;
  void* found = dlsym(handle, name);
  dlclose(handle);
  return found;
}
#endif

namespace {

// The text of a string object, or null (no error set) for anything else.
const char* StringText(XPyObject* str) {
  if (!Py3() && XPy_IsInstanceOf(str, api.PyString_Type_ptr)) return api.PyString_AsString(str);
  if (XPy_IsInstanceOf(str, api.PyUnicode_Type_ptr)) return api.Private_PyUnicode_AsString(str);
  return nullptr;
}

}  // namespace

const char* pystring_to_c_string(XPyObject* str) {
  const char* text = StringText(str);
  if (text == nullptr) {
    // Cleared first: the line's text of the object is another conversion, and no C
    // interface may be called with an error set.
    api.PyErr_Clear();
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "FAILURE: Could not convert unicode to UTF-8: %s",
                 dprint_check_pystr(str));
  }
  return text;
}

// The copy comes from strdup, so the caller owns it and releases it with free; it outlives the
// string object.
char* pystring_to_c_string_copy(XPyObject* str) {
  const char* text = pystring_to_c_string(str);
  if (text == nullptr) return nullptr;
  char* copy = strdup(text);
  if (copy == nullptr) {
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "FAILURE: Out of memory copying string: %s",
                 dprint_check_str(text));
    api.PyErr_Clear();
  }
  return copy;
}

// Compares the text, not the identity, so on Python 2 a byte string can equal a unicode one. If
// either object is not a string the answer is 0, even for None against None, and no conversion
// error is left pending.
int string_objects_equal(XPyObject* a, XPyObject* b) {
  const char* ta = StringText(a);
  if (ta == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  const char* tb = StringText(b);
  if (tb == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  return std::strcmp(ta, tb) == 0 ? 1 : 0;
}

int pyobjects_equal(XPyObject* a, XPyObject* b) { return XPy_PyObjectsEqual(a, b); }

XPyObject* get_imported_module(const char* name) {
  XPyObject* modules = api.PySys_GetObject("modules");
  if (modules == nullptr) return nullptr;
  XRef key(XPy_MakeNameObject(name));
  if (!key) return nullptr;
  // Only looks into sys.modules and imports nothing. The dictionary is borrowed and must not be
  // released; the module comes back as a new reference, and a name that is absent leaves a
  // KeyError pending with the null.
  return api.PyObject_GetItem(modules, key.get());
}
