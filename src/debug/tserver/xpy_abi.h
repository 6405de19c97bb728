// The records and constants of the interpreter's C interface that the tracer runtime
// hands to, or receives from, whatever interpreter loads it.  The tracer is built once
// for every interpreter and includes no interpreter header: these are the stable
// shapes, declared here once, and everything else is reached through the run-time
// table of xpy_c_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Objects are opaque: their fields are read only through the offsets the binding finds.
struct XPyObject;
struct XPyThreadState;
struct XPyInterpreterState;
struct XPyInterpreterFrame;
struct XPy_tss_t;

using XPy_ssize_t = std::intptr_t;
using XPyCFunction = XPyObject* (*)(XPyObject*, XPyObject*);
using XPy_tracefunc = int (*)(XPyObject* obj, XPyObject* frame, int what, XPyObject* arg);
using XPyDestructor = void (*)(XPyObject*);
using XPyCapsuleDestructor = void (*)(XPyObject*);
using XPyFreeFunc = void (*)(void*);
using XPyThreadLock = void*;

// A method table entry.
struct XPyMethodDef {
  const char* ml_name;
  void* ml_meth;
  int ml_flags;
  const char* ml_doc;
};

enum : int {
  kXPyMethVarArgs = 0x0001,
  kXPyMethKeywords = 0x0002,
  kXPyMethNoArgs = 0x0004,
  kXPyMethO = 0x0008,
  kXPyMethClass = 0x0010,
  kXPyMethStatic = 0x0020,
  kXPyMethFastCall = 0x0080,
  kXPyMethMethod = 0x0200,
};

// One slot of a multi-phase module definition.
struct XPyModuleDef_Slot {
  int slot;
  void* value;
};

enum : int {
  kXPyModCreate = 1,
  kXPyModExec = 2,
  kXPyModMultipleInterpreters = 3,
  kXPyModGil = 4,
};

// Trace function events.
enum : int {
  kXPyTraceCall = 0,
  kXPyTraceException = 1,
  kXPyTraceLine = 2,
  kXPyTraceReturn = 3,
  kXPyTraceCCall = 4,
  kXPyTraceCException = 5,
  kXPyTraceCReturn = 6,
  kXPyTraceOpcode = 7,
};

// Start tokens of the compiler.
enum : int {
  kXPySingleInput = 256,
  kXPyFileInput = 257,
  kXPyEvalInput = 258,
};

// Comparison operators of the rich comparison.
enum : int { kXPyLT = 0, kXPyLE = 1, kXPyEQ = 2, kXPyNE = 3, kXPyGT = 4, kXPyGE = 5 };

struct XPyGetSetDef {
  const char* name;
  XPyObject* (*get)(XPyObject*, void*);
  int (*set)(XPyObject*, XPyObject*, void*);
  const char* doc;
  void* closure;
};

struct XPyMemberDef {
  const char* name;
  int type;
  XPy_ssize_t offset;
  int flags;
  const char* doc;
};

// Member types and flags of a member table.
enum : int {
  XPy_T_INT = 1,
  XPy_T_BOOL = 14,
  XPy_T_OBJECT_EX = 16,
  XPy_T_PYSSIZET = 19,
};
enum : int {
  XPy_READONLY = 1,
  XPy_RELATIVE_OFFSET = 8,
};

struct XPyType_Slot {
  int slot;
  void* pfunc;
};

struct XPyType_Spec {
  const char* name;
  int basicsize;
  int itemsize;
  unsigned int flags;
  XPyType_Slot* slots;
};

// Slot numbers of a type specification.
enum : int {
  XPy_mp_ass_subscript = 3,
  XPy_mp_subscript = 5,
  XPy_tp_alloc = 47,
  XPy_tp_call = 50,
  XPy_tp_clear = 51,
  XPy_tp_init = 60,
  XPy_tp_iter = 62,
  XPy_tp_iternext = 63,
  XPy_tp_methods = 64,
  XPy_tp_new = 65,
  XPy_tp_traverse = 71,
  XPy_tp_members = 72,
  XPy_tp_getset = 73,
  XPy_tp_finalize = 80,
};

// Type flags of a type specification.
enum : unsigned {
  XPy_TPFLAGS_MANAGED_WEAKREF = 1u << 3,
  XPy_TPFLAGS_DISALLOW_INSTANTIATION = 1u << 7,
  XPy_TPFLAGS_BASETYPE = 1u << 10,
  XPy_TPFLAGS_HAVE_VECTORCALL = 1u << 11,
  XPy_TPFLAGS_HAVE_GC = 1u << 14,
  XPy_TPFLAGS_DEFAULT = 1u << 18,
};

using XPyVisitProc = int (*)(XPyObject*, void*);

// The vectorcall protocol: the argument count carries a flag bit that lets the callee
// use the slot before the first argument.
using XPyVectorcallFunc = XPyObject* (*)(XPyObject* callable, XPyObject* const* args,
                                         std::size_t nargsf, XPyObject* kwnames);

struct XPyMutex {
  std::uint8_t bits;
};

}  // extern "C"

// The row that ends a method table.
inline constexpr XPyMethodDef kXPyEndMethods = {nullptr, nullptr, 0, nullptr};

inline constexpr std::size_t XPY_VECTORCALL_ARGUMENTS_OFFSET = std::size_t(1)
                                                               << (8 * sizeof(std::size_t) - 1);
constexpr XPy_ssize_t XPyVectorcall_NARGS(std::size_t nargsf) {
  return static_cast<XPy_ssize_t>(nargsf & ~XPY_VECTORCALL_ARGUMENTS_OFFSET);
}
