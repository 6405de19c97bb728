// The monitoring-callback module `quickmonitor`: the fast first callback for the
// interpreter's monitoring interface (3.12 and later) and its per-thread, per-code-object
// and per-file records, on the tracer runtime (no interpreter header, no libpython).
#pragma once

#include <sys/types.h>

#include "debug/tserver/dprintf.h"
#include "debug/tserver/fileops.h"
#include "debug/tserver/monitorskip.h"
#include "debug/tserver/xpy_c_api.h"

// Pathname kinds, as `GetPathnameKind` answers them (1 and 2 are not used).
enum tPathnameKind : int {
  kRegularPathname = 0,
  kFrozenImportLibPathname = 3,
  kPseudoPathname = 4,
  kZirkShellPathname = 5,
};

// The names of the classes' registry and callback attributes, and of the methods the
// module calls at every session.  They are made once at load and used for every
// look-up: the interpreter's type attribute cache matches names by identity and keeps
// the name of each entry, so a name made afresh per call would leave one more string
// behind in it each time, and each time a class changes.
enum tAttrName : int {
  kAttrPerFilesDict,
  kAttrByChecksum,
  kAttrNewPerFileCreatedCallback,
  kAttrPerCodeObjectDict,
  kAttrNewPerCodeObjectCreatedCallback,
  kAttrPerThreadDict,
  kAttrDebugPolicyCallback,
  kAttrNewPerThreadCreatedCallback,
  kAttrGetThreadNameCallback,
  kAttrCodeObjectDealloc,
  kAttrClear,
  kAttrLock,
  kAttrAcquire,
  kAttrRelease,
  kAttrLower,
  kAttrNameCount
};

// The state of one module object; every class and function reaches it through its
// defining class.
struct tModuleState {
  // The interpreter's numbers of the events the first callback may answer by itself.
  tMonitorSkipEvents<int> events;
  XPyObject* CInitialCallback;
  XPyObject* monitoring_disabled;
  XPyObject* threading_mod;
  tFileOpsData* file_ops_data;
  tDPData* dp;
  XPyObject* CPerFile;
  XPyObject* CPerCodeObject;
  XPyObject* CPerThread;
  XPy_ssize_t code_object_extra_index;  // -1: no slot
  XPyObject* internal_pathname_dict;
  int save_and_restore_errno;
  pid_t this_process_pid;
  XPyObject* log_function;
  XPyObject* log_exception_function;
  XPy_tss_t* tss_key;
  XPyObject* thread_state_dict_key;
  // Raised by every `reset`: a record of an older generation, still found in a code
  // object's extra slot or a thread's cache, counts as absent.
  unsigned reset_generation;
  XPyObject* attr_names[kAttrNameCount];
};

// One parameter of a fast-call function; a table ends with a null `name`.
struct tFastArgInfo {
  const char* name;
  int pos;                    // negative: keyword only
  XPyObject* default_value;   // borrowed; null: required
  XPyObject** value_ptr;      // receives a borrowed reference
};

// 0, or -1 with a TypeError (or the pending exception of reading the names).
int get_fastargs(const tFastArgInfo* table, XPyObject* const* args, size_t nargsf,
                 XPyObject* kwnames);
// 1, 0, or -1 with the truth test's exception.
int get_istrue(XPyObject* obj);

// A pathname kind, or -1 with an exception (the object is no str).
int GetPathnameKind_direct(tModuleState* m, XPyObject* pathname);
// 1 when `pathname` is a key of the internal pathname dictionary, else 0.
int IsInternalPathname(tModuleState* m, XPyObject* pathname);
int IsInternalFrame_direct(tModuleState* m, XPyObject* frame);

// The records of the classes, used by the initial callback.
XPyObject* CPerCodeObject_GetExistingPerCodeObject_direct(tModuleState* m, XPyObject* code);
XPyObject* CPerCodeObject_GetPerCodeObject_direct(tModuleState* m, XPyObject* code,
                                                  XPyObject* create, XPyObject* frame);
int CPerCodeObject_UpdatePathnameFromFrame_direct(tModuleState* m, XPyObject* record,
                                                  XPyObject* frame);
XPyObject* CPerThread_GetPerThread_direct(tModuleState* m, XPyObject* thread_id,
                                          XPyObject* create);
int CPerThread_ClearPerThreadForCurrentThread(tModuleState* m);
int CPerThread_GetDebugPolicy_direct(tModuleState* m, XPyObject* per_thread);
int CPerThread_FindThreadName_direct(tModuleState* m, XPyObject* per_thread);
XPyObject* CPerFile_GetPerFile_direct(tModuleState* m, XPyObject* pathname, XPyObject* create);
