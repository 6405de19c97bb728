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

struct XPyMutex {
  std::uint8_t bits;
};

}  // extern "C"
