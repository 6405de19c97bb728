// The tracer's debug log: the kinds of messages, one log target, the per-module record
// of domains over one shared target, the process-wide log, and the writers that work
// without the interpreter.  Nothing here raises or disturbs a pending exception.
#pragma once

#include <cstdarg>

#include "debug/tserver/xpy_c_api.h"

enum tDPrintfLogMask : int {
  kLogOther = 1,
  kLogFilenames = 2,
  kLogCore = 4,
  kLogBreakpoints = 8,
  kLogExceptions = 16,
  kLogIO = 32,
  kLogInternalFailures = 64,
  kLogThreading = 128,
  kLogInitialMonitoringCallbacks = 256,
  kLogSecondMonitoringCallbacks = 512,
};

inline constexpr int kDefaultDPrintfMask = kLogCore | kLogExceptions | kLogInternalFailures;
// Room of a repr or frame text buffer: 4000 bytes and the terminator.
inline constexpr int kDPTextSize = 4001;

// One log target: a Python file object and a native descriptor (or Windows handle).
struct tSingleDPData {
  int initialized;
  XPyObject* file_obj;  // owned; None counts as no file
  int fileno;           // -1 for none
  void* win32_handle;   // null for none
  int in_dprint_count;  // re-entrancy guard
};

// A module's log: one target reached through one pointer per domain; a null domain
// pointer is a domain switched off.
struct tDPData {
  int initialized;
  int mask;
  tSingleDPData shared_single_dp_data;
  tSingleDPData* core;
  tSingleDPData* filenames;
  tSingleDPData* internal_failures;
  tSingleDPData* threading;
  tSingleDPData* initial_monitoring_callbacks;
  tSingleDPData* second_monitoring_callbacks;
  char* repr_str1;  // owned, kDPTextSize bytes, or null
  char* repr_str2;
};

int valid_single_dp_py_file(const tSingleDPData* single);
int valid_single_dp_native_file(const tSingleDPData* single);
int valid_dp_py_file(const tDPData* dp);
int valid_dp_native_file(const tDPData* dp);

tDPData* create_dp_data();
void init_dp_data(tDPData* dp, int force);
void set_dp_data_ptrs(tDPData* dp);
void set_dp_data_mask(tDPData* dp, int mask);
int get_dp_data_mask(const tDPData* dp);
// Releases the current file object and takes a new reference to `file_obj` (null and
// None stored as given); None, -1 and 0 switch the record off, keeping its mask.
void set_dp_data_file_obj(tDPData* dp, XPyObject* file_obj, int fileno, void* win32_handle);
// Drops the target and the repr buffers, keeping the mask.
void clear_dp_data(tDPData* dp);
void free_dp_data(tDPData* dp);

// One message to the file object of `single` (a domain pointer; null is ignored).
void do_dp(tSingleDPData* single, const char* format, ...);
void do_dp_v(tSingleDPData* single, const char* format, va_list args);
// The pending exception with its traceback to the file object of `single`.
void do_dp_logexception(tSingleDPData* single);

// Formats with the platform's printf and writes the bytes to the target's native
// descriptor; usable before the interpreter is bound.  A null target is ignored.
void do_dp_no_py(tSingleDPData* single, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void do_dp_no_py_v(tSingleDPData* single, const char* format, va_list args);

// Reprs into the record's buffers (a null `dp` for the first: the process-wide record).
const char* get_dprintf_repr_str1(tDPData* dp, XPyObject* obj);
const char* get_dprintf_repr_str2(tDPData* dp, XPyObject* obj);

// The process-wide log: its file object (null: off), its mask and native target, and
// the record carrying its guard and repr buffers.
extern XPyObject* gDPrintfFile;
extern int gDPrintfMask;
#ifdef _WIN32
extern void* gDPrintfNativeFileno;
#else
extern int gDPrintfNativeFileno;
#endif
extern tDPData gUnsafeGlobalDPData;

void set_dprintf_file(XPyObject* file, int fileno, void* win32_handle);
void set_dprintf_mask(int mask);
int get_dprintf_mask();
// Writes one message (formatted by the interpreter's own formatter) to the
// process-wide log when it has a file and `kind` is in its mask.
void do_dprintf(int kind, const char* format, ...);
// Writes the pending exception with its traceback to the process-wide log; the
// exception stays pending.
void do_dlogexception();
void do_dprintf_repr(int kind, const char* prefix, XPyObject* obj, const char* suffix);
// A frame as "line N of name (file: first line)", in a static buffer.
const char* get_dprintf_frame_str1(XPyObject* frame);
// For threads without a thread state: the bytes of `s` to the process-wide native
// target.
void dprint_no_tstate(int kind, const char* s);

// Texts of C strings and string objects safe to log: "(NULL)" for none, and, while the
// process-wide log has a file, "(non-ascii string)" for a text with a byte above 127.
const char* dprint_check_str(const char* s);
const char* dprint_check_pystr(XPyObject* obj);
