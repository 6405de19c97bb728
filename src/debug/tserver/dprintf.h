// The tracer's debug log: the kinds of messages, one log target, the per-module record
// of domains over one shared target, and the writers that work without the interpreter.
#pragma once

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

// One log target: a Python file object and a native descriptor (or Windows handle).
struct tSingleDPData {
  int initialized;
  XPyObject* file_obj;
  int fileno;
  void* win32_handle;
  int in_dprint_count;
};

// A module's log: one target reached through one pointer per domain; a null domain
// pointer is a domain switched off.
struct tDPData {
  int initialized;
  tSingleDPData target;
  int mask;
  tSingleDPData* core;
  tSingleDPData* filenames;
  tSingleDPData* internal_failures;
  tSingleDPData* threading;
  tSingleDPData* initial_monitoring_callbacks;
  tSingleDPData* second_monitoring_callbacks;
};

void init_dp_data(tDPData* dp, int force);
void set_dp_data_mask(tDPData* dp, int mask);
int get_dp_data_mask(const tDPData* dp);
// Releases the current file object and takes a new reference to `file_obj` (null and
// None stored as given); None, -1 and 0 switch the record off.
void set_dp_data_file_obj(tDPData* dp, XPyObject* file_obj, int fileno, void* win32_handle);

// Formats with the platform's printf and writes the bytes to the target's native
// descriptor; usable before the interpreter is bound.  A null target is ignored.
void do_dp_no_py(tSingleDPData* single, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void do_dp_no_py_v(tSingleDPData* single, const char* format, va_list args);

// The process-wide log's file object and mask.  The accessors write their failures
// there only while it has a file.
extern XPyObject* gDPrintfFile;
extern int gDPrintfMask;

// Writes one message (formatted by the interpreter's own formatter) to the
// process-wide log when it has a file and `kind` is in its mask.
void do_dprintf(int kind, const char* format, ...);
// Writes the pending exception with its traceback to the process-wide log; the
// exception stays pending.
void do_dlogexception();

// Texts of C strings and string objects safe to log: "(NULL)" for none, and, while the
// process-wide log has a file, "(non-ascii string)" for a text with a byte above 127.
const char* dprint_check_str(const char* s);
const char* dprint_check_pystr(XPyObject* obj);
