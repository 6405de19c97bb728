// The version-independent accessors of the tracer runtime: reference counting, frames,
// code objects, generators, tracebacks and thread states, read through the bound API
// or the structure offsets the binding found, and the small call and comparison
// helpers.  Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "debug/tserver/xpy_c_api.h"

// A field of an interpreter structure at a byte offset the binding found.
template <class T>
inline T XPy_ReadField(const void* base, XPy_ssize_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(T));
  return value;
}
template <class T>
inline void XPy_WriteField(void* base, XPy_ssize_t offset, T value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(T));
}

// The object's type, read from its header.
inline XPyObject* XPy_TypeOf(XPyObject* obj) {
  return XPy_ReadField<XPyObject*>(obj, global_XPy_C_API_Data.pyobject_offsets.type);
}

// Whether `obj` is of type `type` or a subtype; a null type matches nothing.
inline bool XPy_IsInstanceOf(XPyObject* obj, XPyObject* type) {
  if (type == nullptr || obj == nullptr) return false;
  XPyObject* t = XPy_TypeOf(obj);
  return t == type || global_XPy_C_API_Data.PyType_IsSubtype(t, type);
}

// The object's reference count as its header holds it; -1 where the header has no
// single count (free-threaded builds).
inline XPy_ssize_t XPy_RefCount(XPyObject* obj) {
  const auto& api = global_XPy_C_API_Data;
  XPy_ssize_t at = api.pyobject_offsets.refcnt;
  if (at == -1) return -1;
  if (api.refcnt_is_32bit) return XPy_ReadField<std::int32_t>(obj, at);
  return XPy_ReadField<XPy_ssize_t>(obj, at);
}

inline void XPy_DoIncRef(XPyObject* obj) {
  const auto& api = global_XPy_C_API_Data;
  if (!api.can_update_refcount_directly) {
    api.Py_IncRef(obj);
    return;
  }
  XPy_ssize_t at = api.pyobject_offsets.refcnt;
  if (api.refcnt_is_32bit) {
    auto count = XPy_ReadField<std::int32_t>(obj, at);
    if (count >= 0) XPy_WriteField<std::int32_t>(obj, at, count + 1);
  } else {
    XPy_WriteField<XPy_ssize_t>(obj, at, XPy_ReadField<XPy_ssize_t>(obj, at) + 1);
  }
}

inline void XPy_DoDecRef(XPyObject* obj) {
  const auto& api = global_XPy_C_API_Data;
  if (!api.can_update_refcount_directly) {
    api.Py_DecRef(obj);
    return;
  }
  XPy_ssize_t at = api.pyobject_offsets.refcnt;
  if (api.refcnt_is_32bit) {
    auto count = XPy_ReadField<std::int32_t>(obj, at);
    if (count < 0) return;
    if (count > 1) {
      XPy_WriteField<std::int32_t>(obj, at, count - 1);
      return;
    }
  } else {
    auto count = XPy_ReadField<XPy_ssize_t>(obj, at);
    if (count > 1) {
      XPy_WriteField<XPy_ssize_t>(obj, at, count - 1);
      return;
    }
  }
  api.Py_DecRef(obj);
}

inline void XPy_DoXDecRef(XPyObject* obj) {
  if (obj != nullptr) XPy_DoDecRef(obj);
}

// New references: to an object, to None, to True or False.
inline XPyObject* XPy_NewRef(XPyObject* obj) {
  XPy_DoIncRef(obj);
  return obj;
}
inline XPyObject* XPy_NewNone() { return XPy_NewRef(global_XPy_C_API_Data.Py_None); }
inline XPyObject* XPy_NewBool(bool value) {
  return XPy_NewRef(value ? global_XPy_C_API_Data.Py_True : global_XPy_C_API_Data.Py_False);
}

// Owned object fields of the runtime's records.  The old value is released after the
// store, so whatever its release runs sees the field changed already.  Out of line:
// inlined into the event paths they push the reference counting there out of inlining.
// `XPy_SetField` takes an owned reference (or null), `XPy_ReplaceField` a new reference
// to `value` (null allowed), `XPy_ClearField` leaves the field null.
void XPy_SetField(XPyObject** field, XPyObject* owned);
void XPy_ReplaceField(XPyObject** field, XPyObject* value);
void XPy_ClearField(XPyObject** field);

// The pending exception kept aside while the runtime's own work runs, and restored at
// the end of the scope.  `kRestoreOver` restores it over whatever the work left
// pending (the interpreter releases that after the restore); `kClearFirst` releases
// what the work left first, so that finalizers it runs see no exception pending.
class SavedException {
 public:
  enum Mode { kRestoreOver, kClearFirst };
  explicit SavedException(Mode mode = kRestoreOver) : mode_(mode) {
    global_XPy_C_API_Data.PyErr_Fetch(&type_, &value_, &tb_);
  }
  ~SavedException() {
    if (mode_ == kClearFirst) global_XPy_C_API_Data.PyErr_Clear();
    global_XPy_C_API_Data.PyErr_Restore(type_, value_, tb_);
  }
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;

 private:
  Mode mode_;
  XPyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// An owned reference over the bound table (the runtime cannot use the interpreter's
// headers, so not the shared machinery's either).
class XRef {
 public:
  XRef() noexcept = default;
  explicit XRef(XPyObject* owned) noexcept : p_(owned) {}
  XRef(const XRef&) = delete;
  XRef& operator=(const XRef&) = delete;
  XRef(XRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  XRef& operator=(XRef&& o) noexcept {
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~XRef() { XPy_DoXDecRef(p_); }

  static XRef borrow(XPyObject* borrowed) noexcept {
    if (borrowed != nullptr) XPy_DoIncRef(borrowed);
    return XRef(borrowed);
  }

  XPyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] XPyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(XPyObject* owned = nullptr) noexcept { XPy_DoXDecRef(std::exchange(p_, owned)); }

 private:
  XPyObject* p_ = nullptr;
};

// Attribute access by a name object made once per accessor (`slot`) and kept.
XPyObject* get_attrib(XPyObject* obj, const char* name, XPyObject** slot);
XPyObject* borrow_attrib(XPyObject* obj, const char* name, XPyObject** slot);
int get_bool_attrib(XPyObject* obj, const char* name, XPyObject** slot);

bool is_frame_object(XPyObject* obj);

XPyObject* get_frame_back(XPyObject* frame);
int is_outermost_frame(XPyObject* frame);
int get_frame_lineno(XPyObject* frame);
XPy_ssize_t get_frame_iblock(XPyObject* frame);
XPyObject* get_frame_code(XPyObject* frame);
XPyObject* get_frame_generator(XPyObject* frame);
XPyObject* get_frame_globals(XPyObject* frame);
XPyObject* get_frame_locals(XPyObject* frame);
XPyObject* get_frame_builtins(XPyObject* frame);
XPyObject* borrow_frame_trace(XPyObject* frame);
XPyObject* get_frame_filename(XPyObject* frame);
XPyObject* get_frame_code_name(XPyObject* frame);
int is_frame_trace_lines_supported();
int set_frame_trace_lines(XPyObject* frame, int flag);
void set_frame_trace(XPyObject* frame, XPyObject* trace);
XPyObject* borrow_traceback_frame(XPyObject* tb);
XPyObject* get_traceback_frame(XPyObject* tb);
XPyObject* borrow_traceback_next(XPyObject* tb);
XPyObject* get_thread_state_frame(XPyThreadState* ts);
int get_stack_depth(XPyThreadState* ts);
XPyObject* borrow_thread_state_traceobj(XPyThreadState* ts);
XPyInterpreterState* borrow_thread_state_interp(XPyThreadState* ts);
std::int64_t get_thread_state_thread_id(XPyThreadState* ts);
int get_thread_state_use_tracing(XPyThreadState* ts);
void set_thread_state_use_tracing(XPyThreadState* ts, int use);
int get_thread_state_tracing(XPyThreadState* ts);
void increment_thread_state_tracing(XPyThreadState* ts);
void decrement_thread_state_tracing(XPyThreadState* ts);
void add_to_thread_state_tracing(XPyThreadState* ts, int amount);
int set_thread_state_trace_cfunc(XPyThreadState* ts, XPy_tracefunc cfunc, XPyObject* obj);
int get_thread_state_what_event(XPyThreadState* ts);
XPyObject* borrow_code_name(XPyObject* co);
XPyObject* borrow_code_filename(XPyObject* co);
XPyObject* get_code_name(XPyObject* co);
XPyObject* get_code_filename(XPyObject* co);
XPy_ssize_t get_code_firstlineno(XPyObject* co);
int get_generator_suspended(XPyObject* gen);
int get_frame_suspended_generator(XPyObject* frame);

XPyObject* do_one_arg_call(XPyObject* callable, XPyObject* one);
XPyObject* do_two_arg_call(XPyObject* callable, XPyObject* one, XPyObject* two);
XPyObject* do_three_arg_call(XPyObject* callable, XPyObject* one, XPyObject* two,
                             XPyObject* three);
void* lookup_python_function(const char* name);
const char* pystring_to_c_string(XPyObject* str);
char* pystring_to_c_string_copy(XPyObject* str);
int string_objects_equal(XPyObject* a, XPyObject* b);
int pyobjects_equal(XPyObject* a, XPyObject* b);
XPyObject* get_imported_module(const char* name);

// A name object of the running major version: str on Python 3, a byte string on 2.
XPyObject* XPy_MakeNameObject(const char* name);
