// What the sources of the trace-function tracer share: the process-wide tracer state
// `gSelf`, the per-thread records and their table, the context of one trace event, the
// code-object pathname table, and the routines one source offers the others.  Every
// routine runs with the interpreter lock held unless it says otherwise; internal
// routines answer 0 / -1 (or an object, null on failure) with a Python exception set
// on failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/dbgtracerhash.h"
#include "debug/tserver/dprintf.h"
#include "debug/tserver/fileops.h"

struct tDispatchCtx;

// A state the quiet tests of the event paths read through a kept summary instead of
// field by field.  It reads as its value and is written only through the setters
// below, each of which brings its summary up to date: a write that skipped them would
// not compile.
template <class T>
class tSummarized {
 public:
  operator T() const { return value_; }
  T get() const { return value_; }
  tSummarized() = default;
  tSummarized(const tSummarized&) = delete;
  tSummarized& operator=(const tSummarized&) = delete;

 private:
  T value_;
  template <class U>
  friend void StoreSummarized(tSummarized<U>& field, U value);
};
template <class U>
void StoreSummarized(tSummarized<U>& field, U value) {
  field.value_ = value;
}

// One traced thread state's record; owned by the thread table, or, once taken out of
// it while its thread holds the debug-server lock, by that thread until its last
// release.
struct tThreadData {
  tSummarized<int> tracing;
  int tstate_trace_function_set;
  XPy_ssize_t tstate_id;
  long thread_id;
  tSummarized<int> debug_thread_policy;
  XPyObject* thread_name;
  tSummarized<XPyObject*> bot_frame;
  tSummarized<XPyObject*> stop_frame;
  XPyObject* return_frame;
  XPyObject* curr_frame;
  int step_over_lineno_start;
  int step_over_lineno_end;
  int stop_when_exited_stop_frame;
  tSummarized<XPyObject*> sub_language_marker;
  tSummarized<XPyObject*> sub_language_hook;
  int exiting_on_exception;
  XPyObject* pending_exc;
  int dbgserver_mutex_acquired_count;
  tSummarized<int> removed_from_table;
  int need_f_trace_update;
  tSummarized<tDispatchCtx*> active_dispatch_ctx;
  // Other threads' walks in progress over this record (`tThreadDataHold`); while one
  // is, a record taken out of the table stays allocated.
  int hold_count;
  // The thread-name walk's answer for the frame it started at, while that frame runs:
  // its address (compared, never followed), the frames not internal from it outward,
  // the code name of the outermost of them (or null), the trace session it holds for.
  const void* name_walk_frame;
  int name_walk_count;
  XPyObject* name_walk_outermost;
  unsigned name_walk_session;
  // Which of the states the quiet tests read from the record are in their quiet value
  // (`kRecordQuiet...` bits); 0, nothing quiet, for a record not set up yet.
  unsigned quiet_state;
};

struct tDispatchCtx {
  XPyObject* frame;
  int what;
  XPyObject* arg;
  tThreadData* thread_data;
  int mutex_acquired;
  int stop_trace;
  int propagate_exception;
  // Whether the event, counted already toward the idle call, made it due; -1 when it is
  // not counted yet.
  int idle_due;
};

// Code object -> the pathname decided for it and the cached any-breakpoints answer.
inline constexpr int kCodefileSize = 32001;
struct tCOPathnameTable {
  XPyObject* filename_for_co;  // fallback dict: int(code address) -> entry
  int collect_count;
  tFileOpsData* file_ops_data;
  char codefile[kCodefileSize];
  XPyObject* filestring;
  XPyObject* bp_version;
};

// One breakpoint.  Strings are heap copies owned by the record.
struct tBp {
  int id;
  char* user_filename;
  char* user_checksum;    // "" for none
  char* module_filename;  // the module file it is tied to; null until resolved
  int lineno;
  std::int16_t enabled;
  std::int16_t temporary;
  char* cond;  // null: no condition
  int ignore_count;
  int hit_count;
  int deleted;  // a fired temporary one, waiting on the changed list to be reported
  int changed;  // on the changed list
  tBp* next_user;
  tBp* next_changed;
};

inline constexpr int kResolveTmpfileSize = 32001;

// The breakpoint state.
struct tBpOpsData {
  CUt_HashTable userbps;  // 4-byte line number -> newest breakpoint of that line
  tBp* changed_bps;
  int next_bp_id;
  CUt_HashTable loaded_modules;  // file name -> heap copy of the module file it stands for
  tCOPathnameTable* co_pathname_table;
  int unique_import_count;
  char resolve_bp_tmpfile[kResolveTmpfileSize];
  XPyObject* get_checksum_cb;
  int checksums_enabled;
  XPyObject* filestring;
  int initialized;  // the two tables hold entries (set by the first initialisation)
};

// One ignored exception location.
struct tExcFilter {
  char* module_filename;      // the file name as given
  XPyObject* lineno_or_pos;   // line number int or position tuple (owned)
  tExcFilter* next_exc;       // next filter with the same key
};

// The exception data: the per-frame exception dictionary, the never-reported flag of
// the current exception, the catch-info dictionary and the attribute names it reads.
struct tExcData {
  tSummarized<XPyObject*> exc_info_for_frame;  // frame -> (type, value, traceback), or null
  int to_be_ignored;
  XPyObject* catch_info_dict;  // co_name -> list of catch-info objects, or null
  // co_name, mod_name, prints, parent, __name__, containing_class
  XPyObject* syms[6];
};

// One idle thread; freed by the thread itself as it ends.
struct tSingleIdleThreadData {
  unsigned long thread_id;  // all ones until started
  std::int16_t stop;
  XPyThreadState* interrupt_tstate;  // unused: the thread takes GIL states of its own
  XPyThreadLock stop_lock;           // held by the starter while the thread is to run
  XPyThreadLock acquiring_gil_lock;  // held by the thread while it takes the interpreter lock
};

// The idle thread's per-interpreter state; `mutex` guards it.
struct tIdleThreadPerInterpData {
  std::int16_t use_idle_thread;
  pid_t initialized_for_pid;
  std::int16_t initialization_failed;
  std::int16_t py_finalize_called;
  std::int16_t low_level_py_at_exit_called;
  tSingleIdleThreadData* active_single_data_ptr;
  // The last thread told to stop, until it has freed its record (kept so that a record
  // still alive at process exit is not lost).
  tSingleIdleThreadData* stopping_single_data_ptr;
  XPyThreadLock mutex;
  std::int16_t pending_call_scheduled;
  std::uint64_t ticks_when_pending_added;
};

struct tTracerData {
  tSummarized<int> tracing;
  tSummarized<std::uint64_t> idle_period;
  tSummarized<int> idling;
  int exception_mode;
  int autoquit;
  int debug_all_threads;
  tSummarized<XPyObject*> debug_thread_cb;
  CUt_HashTable thread_data;
  XPyThreadLock mutex;
  tSummarized<long> mutex_thread_id;
  XPyObject* install_thread_hooks_cb;
  XPyObject* get_checksum_cb;
  XPyObject* idle_cb;
  XPyObject* line_cb;
  XPyObject* return_cb;
  XPyObject* exception_cb;
  XPyObject* quit_cb;
  XPyObject* internal_modules_map;
  XPyObject* trace_module;
  XPyObject* trace_function;
  XPyObject* sys_settrace;
  int idle_instruction_count;
  int idle_instruction_threshold;
  std::uint64_t idle_time_threshold;
  CUt_HashTable exception_filters;  // position key -> newest tExcFilter of that key
  tExcData exc_data;
  int exc_data_initialized;
  XPyObject* catch_all_code_objects;
  tFileOpsData* file_ops_data;
  tBpOpsData bp_ops_data;
  XPyObject* newly_imported_module_files;
  XPyObject* import_hook;
  XPyObject* default_import;
  XPyObject* import_cb;
  tSummarized<std::int16_t> import_cb_active;
  int import_level;
  tCOPathnameTable co_pathname_table;
  XPyObject* always_stop_excepts;
  XPyObject* never_stop_excepts;
  int sub_language_hooks;
  tSummarized<XPyObject*> sub_language_pending_hooks;
  tSummarized<XPyObject*> sub_language_markers;
  XPyObject* sub_language_module_paths;
  XPyObject* sub_language_code_objects;
  CUt_HashTable sub_language_cache;
  int stat_instructions;
  int stat_imports;
  pid_t pid;
  tSummarized<int> pending_exc_count;
  tSummarized<int> thread_f_trace_update_count;
  int use_eval_frame;
  void* default_eval_frame_no_thread_state;
  void* default_eval_frame_with_thread_state;
  void* default_eval_frame_py_interpreter_frame;
  tIdleThreadPerInterpData global_idle_thread_data;
  std::int16_t save_and_restore_errno;
  // Set once `init` has run: the callbacks above are then owned.
  int initialized;
  // Which of the process-wide states the quiet tests read are in their quiet value
  // (`kQuiet...` bits); 0, nothing quiet, before the first setter runs.
  unsigned quiet_state;
};

extern tTracerData gSelf;
extern XPy_C_API_Data& api;

// The summaries' bits, each set while its state has the value that lets an event be
// answered by the quick tests.  Process-wide: tracing on; no exception waiting to be
// raised in a thread; no thread holding the debug-server lock; no import callback
// running; no sub-language hook pending and no marker frames; no exception information
// kept for a frame; no thread waiting to refresh its frames' trace functions; no idle
// call running; an idle period set; no debug log.
enum : unsigned {
  kQuietTracing = 1u << 0,
  kQuietNoPendingException = 1u << 1,
  kQuietNoLockHolder = 1u << 2,
  kQuietNoImportCallback = 1u << 3,
  kQuietNoSubLanguage = 1u << 4,
  kQuietNoFrameExceptions = 1u << 5,
  kQuietNoFrameTraceUpdate = 1u << 6,
  kQuietNotIdling = 1u << 7,
  kQuietIdlePeriod = 1u << 8,
  kQuietNoLog = 1u << 9,
};
// What each quick test needs of them: a call, a return, a line before its count, and
// counting an event toward the idle call at all.
inline constexpr unsigned kQuietForCall = kQuietTracing | kQuietNoPendingException |
                                          kQuietNoLockHolder | kQuietNoImportCallback |
                                          kQuietNoSubLanguage | kQuietNoLog;
inline constexpr unsigned kQuietForReturn = kQuietTracing | kQuietNoPendingException |
                                            kQuietNoLockHolder | kQuietNoImportCallback |
                                            kQuietNoFrameExceptions;
inline constexpr unsigned kQuietForLine =
    kQuietNoFrameTraceUpdate | kQuietNoPendingException | kQuietNoLockHolder;
inline constexpr unsigned kQuietForCount = kQuietTracing | kQuietNotIdling | kQuietIdlePeriod;
inline bool QuietFor(unsigned state, unsigned wanted) { return (state & wanted) == wanted; }

// A thread record's: tracing in it; still in the table; no event dispatched in it;
// neither in a sub-language nor at its marker; a bottom frame known; not stepping to
// stop anywhere; the thread debugged by policy, or no policy callback.
enum : unsigned {
  kRecordQuietTracing = 1u << 0,
  kRecordQuietInTable = 1u << 1,
  kRecordQuietNoDispatch = 1u << 2,
  kRecordQuietNoSubLanguage = 1u << 3,
  kRecordQuietBottomFrame = 1u << 4,
  kRecordQuietNoStopAnywhere = 1u << 5,
  kRecordQuietDebugged = 1u << 6,
};
inline constexpr unsigned kRecordQuietForReturn =
    kRecordQuietTracing | kRecordQuietInTable | kRecordQuietNoDispatch |
    kRecordQuietNoSubLanguage | kRecordQuietNoStopAnywhere;
inline constexpr unsigned kRecordQuietForCall =
    kRecordQuietForReturn | kRecordQuietBottomFrame | kRecordQuietDebugged;

// Recomputes the process-wide summary from its states (the debug log's file included,
// which its own setter leaves to the caller).
inline void refresh_quiet_state() {
  unsigned state = 0;
  if (gSelf.tracing) state |= kQuietTracing;
  if (gSelf.pending_exc_count == 0) state |= kQuietNoPendingException;
  if (gSelf.mutex_thread_id == -1) state |= kQuietNoLockHolder;
  if (!gSelf.import_cb_active) state |= kQuietNoImportCallback;
  if (gSelf.sub_language_pending_hooks == nullptr && gSelf.sub_language_markers == nullptr)
    state |= kQuietNoSubLanguage;
  if (gSelf.exc_data.exc_info_for_frame == nullptr) state |= kQuietNoFrameExceptions;
  if (gSelf.thread_f_trace_update_count == 0) state |= kQuietNoFrameTraceUpdate;
  if (!gSelf.idling) state |= kQuietNotIdling;
  if (gSelf.idle_period != 0) state |= kQuietIdlePeriod;
  if (gDPrintfFile == nullptr) state |= kQuietNoLog;
  gSelf.quiet_state = state;
}

inline void refresh_record_quiet_state(tThreadData* td) {
  unsigned state = 0;
  XPyObject* none = global_XPy_C_API_Data.Py_None;
  if (td->tracing) state |= kRecordQuietTracing;
  if (!td->removed_from_table) state |= kRecordQuietInTable;
  if (td->active_dispatch_ctx.get() == nullptr) state |= kRecordQuietNoDispatch;
  if (td->sub_language_hook.get() == nullptr && td->sub_language_marker.get() == nullptr)
    state |= kRecordQuietNoSubLanguage;
  if (td->bot_frame.get() != nullptr && td->bot_frame.get() != none)
    state |= kRecordQuietBottomFrame;
  if (td->stop_frame.get() != none) state |= kRecordQuietNoStopAnywhere;
  if (gSelf.debug_thread_cb.get() == nullptr || td->debug_thread_policy == 1)
    state |= kRecordQuietDebugged;
  td->quiet_state = state;
}

// The setters of summarized states: a plain store (an owned reference for an object
// field), the store of a new reference to an object (null allowed) and the clearing
// of an object field, each releasing the old object after the summary is brought up
// to date, so that whatever the release runs sees both changed.
template <class T, class V>
void SetGlobalState(tSummarized<T>& field, V value) {
  StoreSummarized(field, static_cast<T>(value));
  refresh_quiet_state();
}
inline void ReplaceGlobalRef(tSummarized<XPyObject*>& field, XPyObject* value) {
  XPyObject* old = field;
  if (value != nullptr) XPy_DoIncRef(value);
  SetGlobalState(field, value);
  XPy_DoXDecRef(old);
}
inline void ClearGlobalRef(tSummarized<XPyObject*>& field) { ReplaceGlobalRef(field, nullptr); }
template <class T, class V>
void SetRecordState(tThreadData* td, tSummarized<T>& field, V value) {
  StoreSummarized(field, static_cast<T>(value));
  refresh_record_quiet_state(td);
}
inline void ReplaceRecordRef(tThreadData* td, tSummarized<XPyObject*>& field, XPyObject* value) {
  XPyObject* old = field;
  if (value != nullptr) XPy_DoIncRef(value);
  SetRecordState(td, field, value);
  XPy_DoXDecRef(old);
}
inline void ClearRecordRef(tThreadData* td, tSummarized<XPyObject*>& field) {
  ReplaceRecordRef(td, field, nullptr);
}
// The policy callback's record bit depends on every record: its setter refreshes the
// table's records too.
void set_debug_thread_cb(XPyObject* cb);

// Small helpers over the binding.
inline bool TracerPy3() { return api.major_version >= 3; }
inline bool TracerAtLeast(int minor) {
  return api.major_version > 3 || (api.major_version == 3 && api.minor_version >= minor);
}
// An integer of the running major version (int on 2, int/long on 3).
XPyObject* MakeInt(long long value);
#define FT_LOG(kind, ...)                                         \
  do {                                                            \
    if (gDPrintfFile != nullptr) do_dprintf(kind, __VA_ARGS__);   \
  } while (0)

// Logs the pending exception under kLogInternalFailures with `what`, then clears it.
void LogAndClearFailure(const char* what);

// Ticks of the idle clock.
std::uint64_t get_ticks();
std::uint64_t get_ticks_per_second();

// tracercore.cpp: state and lifecycle.
int init_tracercore();
int tracer_init(XPyObject* module, int exception_mode, XPyObject* install_thread_hooks_cb,
                  XPyObject* get_checksum_cb, XPyObject* idle_cb, XPyObject* line_cb,
                  float idle_period, XPyObject* return_cb, XPyObject* exception_cb,
                  XPyObject* quit_cb, XPyObject* import_cb, XPyObject* default_import,
                  XPyObject* internal_modules_map);
int tracer_start_trace();
int tracer_stop_trace();
int tracer_reset();
void tracer_destroy();
void tracer_fork_ok();

// Dispatch.
int c_dispatch(XPyObject* obj, XPyObject* frame, int what, XPyObject* arg);
XPyObject* trace_dispatch_py(XPyObject* frame, XPyObject* event, XPyObject* arg);
int acquire_dbgserver_mutex(tThreadData* td);
void release_dbgserver_mutex(tThreadData* td);
int dbgserver_mutex_held(tThreadData* td);
int tracer_break_at_current_line(int lock_flag);
int is_internal_frame(XPyObject* frame);
int is_module_toplevel_frame(XPyObject* frame);

// Stepping and frame trace functions.
enum tStepCommand {
  kStepInto, kStepOver, kStepOverLine, kStepOverLineRange, kStepOut, kStepOutToFrame,
  kContinueRun, kStop,
};
// Stores a command in the calling thread's record and refreshes its frames; 0 / -1.
int tracer_step(tStepCommand command, int first_line, int last_line, XPyObject* frame);
int update_f_trace(XPyObject* frame, tThreadData* td);
int update_all_f_trace_in_stack(XPyObject* frame, tThreadData* td);
int update_all_f_trace_in_thread(XPyThreadState* ts, tThreadData* td);
int schedule_f_trace_update();
void install_tracer_into_frames(XPyThreadState* ts);
void remove_tracer_from_frames(XPyThreadState* ts);
// The line-event switches of the other threads' innermost frames, while the idle
// thread runs: on while some thread owns the debug-server lock.
void update_f_trace_lines_in_other_leaf_frames();

// Thread hooks.
int ensure_tstate_tracing_function(XPyThreadState* ts);
int should_debug_thread(tThreadData* td);
XPyObject* bootstrap_new_thread_py(XPyObject* frame, XPyObject* event, XPyObject* arg);
void tracer_thread_exiting();
int install_start_thread_hooks(int flag);
void update_eval_frame();

// Import hook and module registration.
XPyObject* tracer_import_hook(XPyObject* args, XPyObject* kwargs);
const char* register_module_direct(XPyObject* module);
int tracer_top_level_call(XPyObject* frame);
XPyObject* call_get_checksum_cb(const char* filename);

// threadops.cpp
void init_threadops();
long get_thread_ident();
XPyThreadLock allocate_thread_mutex();
int acquire_thread_mutex(XPyThreadLock mutex, int wait_flag);
void release_thread_mutex(XPyThreadLock mutex);
void init_thread_data(tThreadData* td);
tThreadData* new_thread_data(XPyThreadState* ts);
void clear_thread_data(tThreadData* td);
void free_thread_data(tThreadData* td);
void reinit_thread_data_for_tstate(tThreadData* td, XPyThreadState* ts);
void init_thread_table(CUt_HashTable* table);
// The last record found, by table and thread state: most events come from the thread
// of the event before. Forgotten when a record leaves its table or the table is made
// afresh.
struct tLastThreadFound {
  CUt_HashTable* table;
  XPyThreadState* ts;
  tThreadData* td;
};
extern tLastThreadFound gLastThreadFound;
// The table's record of `ts`, or null; the look-up behind `find_thread_data`.
tThreadData* find_thread_data_in_table(CUt_HashTable* table, XPyThreadState* ts);
inline tThreadData* find_thread_data(CUt_HashTable* table, XPyThreadState* ts) {
  const tLastThreadFound& last = gLastThreadFound;
  if (last.td != nullptr && last.ts == ts && last.table == table) return last.td;
  return find_thread_data_in_table(table, ts);
}
tThreadData* internal_insert_thread_data(CUt_HashTable* table, XPyThreadState* ts);
tThreadData* get_current_thread_data(CUt_HashTable* table);
tThreadData* get_other_thread_data(CUt_HashTable* table, XPyThreadState* ts);
void remove_thread_data(CUt_HashTable* table, XPyThreadState* ts);
// The record the calling thread still holds the debug-server lock with after it left
// the table, or null.
tThreadData* removed_record_held_by_current_thread();
void clear_thread_table(CUt_HashTable* table);
// Frees a record taken out of the table once nothing uses it any more: no lock count,
// no event in progress on its thread, no hold.
void free_thread_data_if_released(tThreadData* td);

// Keeps a record allocated while its holder runs code that may let other threads run
// (any Python code): one of them may take the record out of the table meanwhile.
class tThreadDataHold {
 public:
  explicit tThreadDataHold(tThreadData* td) : td_(td) { ++td_->hold_count; }
  ~tThreadDataHold() {
    --td_->hold_count;
    free_thread_data_if_released(td_);
  }
  tThreadDataHold(const tThreadDataHold&) = delete;
  tThreadDataHold& operator=(const tThreadDataHold&) = delete;

 private:
  tThreadData* td_;
};
XPyObject* id_for_tstate_ptr(XPyThreadState* ts);
XPyThreadState* tstate_ptr_for_id(XPyObject* id);
XPyObject* get_thread_data_by_outer_frame_dict(CUt_HashTable* table);
// Whether `td` is one of the table's records (an address taken before Python code ran
// may name a record freed since).
bool thread_data_in_table(CUt_HashTable* table, tThreadData* td);
tThreadData* find_thread_data_from_frame(XPyObject* frame, XPyObject* dict);
// Whether `ts` is still one of the calling thread's interpreter's thread states.
bool thread_state_listed(XPyThreadState* ts);
// Every thread state of the calling thread's interpreter, in list order.  A visit may
// run Python code, and meanwhile other threads run, end and free their states: so the
// states are listed first, and each is visited only while a fresh walk of the list
// still finds it.  A visit that runs Python code and then uses its state again asks
// `thread_state_listed` first.
template <class F>
void for_each_thread_state(F&& visit) {
  XPyThreadState* self = api.PyThreadState_Get();
  XPyInterpreterState* interp = borrow_thread_state_interp(self);
  std::vector<XPyThreadState*> listed;
  for (XPyThreadState* ts = api.PyInterpreterState_ThreadHead(interp); ts != nullptr;
       ts = api.PyThreadState_Next(ts))
    listed.push_back(ts);
  for (XPyThreadState* ts : listed)
    if (thread_state_listed(ts)) visit(ts);
}

// conames.cpp
void InitCOPathnameTable(tCOPathnameTable* table, tFileOpsData* file_ops_data);
XPyObject* LookupCodeObjectEntry(tCOPathnameTable* table, XPyObject* co, int can_create);
const char* LookupCOPathname(tCOPathnameTable* table, XPyObject* co);
int RegisterCOPathname(tCOPathnameTable* table, XPyObject* co, const char* pathname, int force);
// The registered pathname of `co` as a name object without a .pyc/.pyo ending, kept
// with the code object. Null, with no error set, when it has none (or an empty one).
XPyObject* RegisteredPathnameKey(tCOPathnameTable* table, XPyObject* co);
int RegisterMatchingCodeValues(tCOPathnameTable* table, const char* pathname, XPyObject* globals,
                               int force);
const char* tracer_get_relative_path(tCOPathnameTable* table, XPyObject* globals,
                                       XPyObject* co_filename);
// The file of the frame's code: the name registered for it, else resolved (and, with
// canonical pathnames, registered) now.
const char* tracer_get_full_path(tCOPathnameTable* table, XPyObject* frame);
// The same after resolving the frame's file afresh, with canonical pathnames registering
// the result by force: what a client asking about one frame gets.
const char* tracer_get_full_path_resolved(tCOPathnameTable* table, XPyObject* frame);
const char* resolve_full_path_for_frame(tCOPathnameTable* table, XPyObject* frame,
                                          int register_all_in_globals);
const char* resolve_module_full_path(tCOPathnameTable* table, XPyObject* globals,
                                       XPyObject* co_filename, XPyObject* co,
                                       int register_all_in_globals);
int is_special_filename(const char* name);
XPyObject* GetContainingClass(XPyObject* co, XPyObject* module_globals);
XPyObject* GetPyClassName(XPyObject* cls);
XPyObject* GetTypeDict(XPyObject* obj);
XPyObject* GetAnyBpsInCodeObject(tCOPathnameTable* table, XPyObject* co);
// Whether a call of `co` leaves the dispatch nothing to decide from its code: registered,
// optimized and without breakpoints for the current ones, all from its entry (none
// made, no error left).
bool CodeCallIsQuietByEntry(tCOPathnameTable* table, XPyObject* co);
// Code objects whose calls were found quiet, each in the slot its address picks (the
// last one found there), with the breakpoint version the answer holds for: a
// registration and the optimized flag stay, and any change of the breakpoints makes a
// new version. Both are kept alive, so neither address can come to name another object
// while it is here.  A program's loop calls more functions than a few: the slots are
// enough for the functions of a library's call path, one look each.
struct tQuietCode {
  XPyObject* co;
  XPyObject* version;
};
inline constexpr unsigned kQuietCodeCount = 64;
extern tQuietCode gQuietCodes[kQuietCodeCount];
inline tQuietCode& QuietCodeSlot(const XPyObject* co) {
  // Objects are 16-byte aligned and code objects some hundred bytes long: the address
  // past its alignment bits spreads them.
  return gQuietCodes[(reinterpret_cast<std::uintptr_t>(co) >> 4) % kQuietCodeCount];
}
// The same, answered from the code object's slot where it holds it.
inline bool CodeCallIsQuiet(tCOPathnameTable* table, XPyObject* co) {
  XPyObject* version = table->bp_version;
  if (version == nullptr) return false;
  const tQuietCode& known = QuietCodeSlot(co);
  if (known.co == co && known.version == version) return true;
  return CodeCallIsQuietByEntry(table, co);
}
int SetAnyBpsInCodeObject(tCOPathnameTable* table, XPyObject* co, XPyObject* any_bps);
int ClearAnyBpsInAllCodeObjects(tCOPathnameTable* table);
// A code object's entry is a list: the registered pathname (bytes), (that bytes, its
// name key), the cached any-breakpoints answer, the breakpoint version it holds for,
// and whether the code is optimized (True / False, None until read).
inline constexpr int kEntrySlots = 5;
inline constexpr int kEntryOptimized = 4;
inline constexpr long kCoOptimized = 0x0001;
XPyObject* CreateNewEntry();
// 1 when the code object is optimized (a function's), 0 when not, -1 with an error.
int CodeIsOptimized(tCOPathnameTable* table, XPyObject* co);
void FreeExtraCodeData(void* entry);
void CollectGarbage(tCOPathnameTable* table);
// The file name of a code object used as it is (pseudo, empty or shell names).
int always_use_co_filename(XPyObject* co_filename);
int is_pseudo_name(const char* name);

// bpops.cpp: breakpoints, their files and the stop decision.
void tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                               XPyObject* get_checksum_cb, int checksums_enabled);
void tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                                XPyObject* get_checksum_cb);
void tracer_enable_checksums(tBpOpsData* data, int flag);
int tracer_set_break(tBpOpsData* data, const char* filename, const char* checksum, int line,
                       int enabled, int temporary, XPyObject* cond, int ignore_count);
int tracer_clear_breaks(tBpOpsData* data, const char* filename, int lineno);
int tracer_enable_breaks(tBpOpsData* data, const char* filename, int lineno, int enabled);
int tracer_ignore_breaks(tBpOpsData* data, const char* filename, int lineno, int count);
int tracer_set_breaks_cond(tBpOpsData* data, const char* filename, int lineno, XPyObject* cond);
int tracer_clear_all_breaks(tBpOpsData* data);
XPyObject* tracer_get_breaks(tBpOpsData* data, const char* filename, int lineno);
XPyObject* tracer_get_file_breaks(tBpOpsData* data, const char* filename);
XPyObject* tracer_get_changed_bps_lists(tBpOpsData* data);
void tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename);
void tracer_xfer_module_bps(tBpOpsData* data, XPyObject* module);
const char* tracer_find_module(tBpOpsData* data, const char* user_filename,
                                 const char* user_checksum);
int tracer_maybe_break_here_without_mutex(tBpOpsData* data, tThreadData* td, XPyObject* frame);
int tracer_break_here(tBpOpsData* data, int event_type, tThreadData* td, XPyObject* frame,
                        int update_bps);
int tracer_any_bps(tBpOpsData* data, XPyObject* frame);

// exceptops.cpp: ignored exception locations, the per-frame exception dictionary and
// catch information.
void init_exc_data(tExcData* data);
void reset_exc_data(tExcData* data);
void tracer_init_exception_filters(CUt_HashTable* table);
tExcFilter* tracer_add_exc_filter(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                    const char* filename, XPyObject* lineno_or_pos);
tExcFilter* tracer_exc_filtered(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                  const char* filename, XPyObject* lineno_or_pos);
// 0, or -1 with TypeError for a location that is neither a line nor a position.
int tracer_del_exc_filter(CUt_HashTable* table, const char* filename, XPyObject* lineno_or_pos);
void tracer_free_exc_filter(tExcFilter* filter);
void tracer_clear_exception_filters(CUt_HashTable* table);
int tracer_exc_filtered_stack(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                tCOPathnameTable* co_pathname_table, XPyObject* frame);
int tracer_exc_filtered_hack(const char* filename, int lineno);
XPyObject* find_inner_frame(XPyObject* traceback);
// Whether an exception reported at `frame` with `traceback` is at an ignored location
// (the stack test, the sub-language location a hook translated it to, if any, and the
// fixed ignore); -1 when the traceback's line cannot be read.
int exception_filtered_at(XPyObject* frame, XPyObject* traceback, const char* translated_file,
                          int translated_line);
int set_frame_exc_info(tExcData* data, XPyObject* f, XPyObject* exc_info);
XPyObject* find_frame_exc_info(tExcData* data, XPyObject* f);  // borrowed, or null
int forget_frame_exc_info(tExcData* data, XPyObject* f);
int gc_exc_info_for_frame(tExcData* data);
int set_catch_info_list(tExcData* data, XPyObject* list);
XPyObject* find_catch_info(tExcData* data, XPyObject* frame);
int get_prints_and_parent(tExcData* data, XPyObject* catch_info, int* prints, int* parent);
int frame_prints_exc(tExcData* data, XPyObject* frame);
int parent_frame_prints_exc(tExcData* data, XPyObject* frame);
// The tracer initialisation's and reset's steps over the filters and exception data.
void init_exception_filters();
void clear_exception_filters();

// Sub-language hooks (tracercore.cpp).  Registration answers 0, or -1 with the
// allocation error (every container then released).
int tracer_register_sub_language_hook(XPyObject* hook);
int tracer_load_sub_language_frames(XPyObject* hook);
// 1 a key frame of the thread's active sub-language, 0 a frame of its implementation,
// -1 any other frame.
int tracer_sub_language_get_frame_category(tThreadData* td, XPyObject* frame);
int tracer_sub_language_in_impl(tThreadData* td, XPyObject* frame);
int tracer_sub_language_stop_here_without_mutex(tDispatchCtx* ctx, int code);
void note_sub_language_marker(tThreadData* td, XPyObject* frame);
// The hook's (file, line) for a key frame; false (logged, no error) when it gives none.
bool sub_language_translate_frame(XPyObject* hook, XPyObject* frame, int flag, std::string* file,
                                  int* line);
XPyObject* sub_language_step_out_frame(tThreadData* td, XPyObject* frame);

// idlethread.cpp
void init_idle_thread_data(tIdleThreadPerInterpData* state);
int start_idle_thread();
int stop_idle_thread();
int tracer_set_use_idle_thread(int use_idle_thread);
void idle_thread_atexit_func();
int update_idle_thread_maybe_after_fork();
void idle_thread_fork_ok();
inline bool idle_thread_in_use() {
  return gSelf.global_idle_thread_data.active_single_data_ptr != nullptr;
}
// Calls the idle callback under the debug-server lock when it is due; with the
// interpreter lock held.
void check_and_call_dbgserver_idle_callback();
// Whether the idle call is due by the clock, counting nothing.
bool idle_period_passed();
// Counts one trace event toward the idle call; whether the count is now past its
// threshold (the call is due once the period has passed too).  Each event is counted once.
// `state` is the process-wide summary, where the caller has just read it.
[[gnu::always_inline]] inline bool count_event_past_idle_threshold(
    unsigned state = gSelf.quiet_state) {
  if (!QuietFor(state, kQuietForCount)) return false;
  return ++gSelf.idle_instruction_count > gSelf.idle_instruction_threshold;
}
// The same; whether the call is now due (enough events and the period passed).
[[gnu::always_inline]] inline bool count_event_toward_idle_call() {
  return count_event_past_idle_threshold() && get_ticks() >= gSelf.idle_time_threshold;
}

// ioops.cpp
int GetFileBufferCountOfStream(void* stream);
XPY_EXPORT int* CreateFDArray(XPyObject* list);
