// The tracer's per-thread records and their table keyed by thread state, its layer
// over the interpreter's lock primitives, thread-state ids and the outer-frame
// dictionary that finds a thread's record from any of its frames.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/tserver/fasttracer.h"

namespace {

using ThreadIdentFunc = unsigned long (*)();
// Stays null when the lookup in `init_threadops` finds nothing; `get_thread_ident` then answers 1
// for every thread.
ThreadIdentFunc gThreadIdent = nullptr;

// The tables are keyed by the bytes of a thread-state pointer (8 on a 64-bit build), which is why
// the look-ups pass `&ts` and not `ts`.
constexpr std::uint32_t kPtrKey = sizeof(void*);

}  // namespace

void init_threadops() {
  gThreadIdent = reinterpret_cast<ThreadIdentFunc>(lookup_python_function("PyThread_get_thread_ident"));
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogCore, "Thread ident function is %p\n", reinterpret_cast<void*>(gThreadIdent));
  if (gThreadIdent == nullptr && api.PyErr_Occurred()) api.PyErr_Clear();
}

long get_thread_ident() {
  return gThreadIdent != nullptr ? static_cast<long>(gThreadIdent()) : 1;
}

XPyThreadLock allocate_thread_mutex() { return api.PyThread_allocate_lock(); }

// Answers 1 when the lock is held on return, else 0; a null mutex counts as acquired, and
// `release_thread_mutex` ignores it in turn.
int acquire_thread_mutex(XPyThreadLock mutex, int wait_flag) {
  if (mutex == nullptr) return 1;
  int saved = errno;
  // A free lock is taken here without giving up the interpreter lock, so no other Python thread
  // runs in between.
  int got = api.PyThread_acquire_lock(mutex, 0);
  if (!got && wait_flag) {
    // The blocking wait must not keep the interpreter lock: the holder may need it to go on and
    // release the mutex.
    XPyThreadState* ts = api.PyEval_SaveThread();
    got = api.PyThread_acquire_lock(mutex, 1);
    api.PyEval_RestoreThread(ts);
  }
  // The traced program may be about to read errno, which the lock and thread-state calls can
  // change.
  errno = saved;
  return got ? 1 : 0;
}

void release_thread_mutex(XPyThreadLock mutex) {
  if (mutex == nullptr) return;
  int saved = errno;
  api.PyThread_release_lock(mutex);
  errno = saved;
}

// Overwrites the record without releasing anything, so it may only be given raw memory or a record
// that `clear_thread_data` has emptied. The zeroed `stop_frame` means no step is in progress,
// whereas None there would stop at the next event; policy -1 means the debug callback has not been
// asked.
void init_thread_data(tThreadData* td) {
  std::memset(static_cast<void*>(td), 0, sizeof *td);
  SetRecordState(td, td->debug_thread_policy, -1);
  SetRecordState(td, td->bot_frame, XPy_NewNone());
  td->return_frame = XPy_NewNone();
  td->curr_frame = XPy_NewNone();
  td->step_over_lineno_start = -1;
  td->step_over_lineno_end = -1;
  td->need_f_trace_update = 1;
}

tThreadData* new_thread_data(XPyThreadState* ts) {
  auto* td = static_cast<tThreadData*>(std::malloc(sizeof(tThreadData)));
  if (td == nullptr) {
    api.PyErr_NoMemory();
    return nullptr;
  }
  init_thread_data(td);
  // The thread state's address doubles as the id given to the policy callback;
  // `should_debug_thread` casts it back to a pointer.
  td->tstate_id = reinterpret_cast<XPy_ssize_t>(ts);
  td->thread_id = static_cast<long>(get_thread_state_thread_id(ts));
  return td;
}

// Releases the references the record owns, which may run Python code. `thread_id`, `hold_count`,
// `active_dispatch_ctx` and `removed_from_table` are left alone. A pending exception is dropped
// without touching the global `pending_exc_count`, so callers lower that count first.
void clear_thread_data(tThreadData* td) {
  SetRecordState(td, td->tracing, 0);
  td->tstate_trace_function_set = 0;
  SetRecordState(td, td->debug_thread_policy, -1);
  for (tSummarized<XPyObject*>* slot :
       {&td->bot_frame, &td->stop_frame, &td->sub_language_marker, &td->sub_language_hook})
    ClearRecordRef(td, *slot);
  for (XPyObject** slot : {&td->return_frame, &td->curr_frame, &td->thread_name, &td->pending_exc,
                           &td->name_walk_outermost})
    XPy_ClearField(slot);
  td->stop_when_exited_stop_frame = 0;
  td->exiting_on_exception = 0;
  td->step_over_lineno_start = -1;
  td->step_over_lineno_end = -1;
  td->tstate_id = 0;
  td->dbgserver_mutex_acquired_count = 0;
  td->need_f_trace_update = 1;
}

namespace {

// Records taken out of the table while their threads still hold the debug-server lock;
// their threads' later releases must reach them.
std::vector<tThreadData*> gRemovedHeld;

}  // namespace

// Matches by thread id, since the table no longer leads to these records. Answers a borrowed
// record, or null when the current thread holds no lock through a removed one.
tThreadData* removed_record_held_by_current_thread() {
  if (gRemovedHeld.empty()) return nullptr;
  long id = static_cast<long>(get_thread_state_thread_id(api.PyThreadState_Get()));
  for (tThreadData* td : gRemovedHeld)
    if (td->thread_id == id && td->dbgserver_mutex_acquired_count > 0) return td;
  return nullptr;
}

void free_thread_data(tThreadData* td) {
  // The record leaves the list before its memory goes, or a later search would read a freed
  // record.
  for (auto it = gRemovedHeld.begin(); it != gRemovedHeld.end(); ++it) {
    if (*it == td) {
      gRemovedHeld.erase(it);
      break;
    }
  }
  if (td->pending_exc != nullptr) SetGlobalState(gSelf.pending_exc_count, gSelf.pending_exc_count - 1);
  clear_thread_data(td);
  std::free(td);
}

// Starts the stepping state afresh while keeping what belongs to the running thread. The memset in
// `init_thread_data` wipes the whole record, so those values are copied out first and put back
// after.
void reinit_thread_data_for_tstate(tThreadData* td, XPyThreadState* ts) {
  XPy_ssize_t id = td->tstate_id;
  // The policy survives only for the same thread state: a record that answered 0 for `ts` keeps 0
  // and the callback is not asked again, while another thread state gets -1 and is asked afresh.
  int policy = id == reinterpret_cast<XPy_ssize_t>(ts) ? td->debug_thread_policy : -1;
  if (td->pending_exc != nullptr) SetGlobalState(gSelf.pending_exc_count, gSelf.pending_exc_count - 1);
  long thread_id = td->thread_id;
  int removed = td->removed_from_table;
  tDispatchCtx* ctx = td->active_dispatch_ctx;
  int count = td->dbgserver_mutex_acquired_count;
  int holds = td->hold_count;
  clear_thread_data(td);
  init_thread_data(td);
  td->hold_count = holds;
  // The lock count and the dispatch in progress belong to the thread, not the record's
  // stepping state: a thread re-armed inside a dispatch still owns its holds.
  td->dbgserver_mutex_acquired_count = count;
  SetRecordState(td, td->active_dispatch_ctx, ctx);
  SetRecordState(td, td->removed_from_table, removed);
  td->thread_id = thread_id;
  td->tstate_id = id;
  SetRecordState(td, td->debug_thread_policy, policy);
  td->thread_id = static_cast<long>(get_thread_state_thread_id(ts));
}

// The last successful look-up: table, thread state and record. It owns nothing, so it must be
// emptied whenever a record leaves its table.
tLastThreadFound gLastThreadFound{};

namespace {

void ForgetLastFound() { gLastThreadFound = tLastThreadFound{}; }

}  // namespace

void init_thread_table(CUt_HashTable* table) {
  ForgetLastFound();
  CU_InitHashTable(table, kPtrKey);
}

tThreadData* find_thread_data_in_table(CUt_HashTable* table, XPyThreadState* ts) {
  CUt_HashEntry* entry = CU_FindHashEntry(table, &ts);
  auto* td = entry != nullptr ? static_cast<tThreadData*>(entry->clientData) : nullptr;
  if (td != nullptr) gLastThreadFound = tLastThreadFound{table, ts, td};
  return td;
}

// Answers the existing record or a new one owned by the table; null comes with a MemoryError set.
tThreadData* internal_insert_thread_data(CUt_HashTable* table, XPyThreadState* ts) {
  if (tThreadData* found = find_thread_data(table, ts)) return found;
  CUt_HashEntry* entry = CU_FindHashEntry(table, &ts);
  // The record is made before the entry, so a failed allocation leaves no empty entry behind. An
  // entry already there without a record is filled in place.
  tThreadData* td = new_thread_data(ts);
  if (td == nullptr) return nullptr;
  if (entry == nullptr) {
    int is_new = 0;
    entry = CU_CreateHashEntry(table, &ts, &is_new);
    if (entry == nullptr) {
      api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
      free_thread_data(td);
      return nullptr;
    }
  }
  entry->clientData = td;
  return td;
}

tThreadData* get_current_thread_data(CUt_HashTable* table) {
  XPyThreadState* ts = api.PyThreadState_Get();
  tThreadData* td = internal_insert_thread_data(table, ts);
  // A found record still carries the id read earlier, so it is read again at each call.
  if (td != nullptr) td->thread_id = static_cast<long>(get_thread_state_thread_id(ts));
  return td;
}

tThreadData* get_other_thread_data(CUt_HashTable* table, XPyThreadState* ts) {
  return internal_insert_thread_data(table, ts);
}

namespace {

// Takes a record out of the table: freed, or left to whoever still uses it.
void DropRecord(tThreadData* td) {
  if (td == nullptr) return;
  // A thread inside an event, or waiting for the debug-server lock, or another thread's
  // walk still uses it.
  if (td->dbgserver_mutex_acquired_count != 0 || td->active_dispatch_ctx != nullptr ||
      td->hold_count != 0) {
    // From here the record belongs to its last user, which frees it through
    // `free_thread_data_if_released`.
    SetRecordState(td, td->removed_from_table, 1);
    if (td->dbgserver_mutex_acquired_count != 0) gRemovedHeld.push_back(td);
    return;
  }
  free_thread_data(td);
}

}  // namespace

void remove_thread_data(CUt_HashTable* table, XPyThreadState* ts) {
  CUt_HashEntry* entry = CU_FindHashEntry(table, &ts);
  if (entry == nullptr) return;
  auto* td = static_cast<tThreadData*>(entry->clientData);
  // The entry and the remembered look-up go first: dropping the record can run Python code, which
  // must not find it again.
  CU_DeleteHashEntry(entry);
  ForgetLastFound();
  DropRecord(td);
}

// The caller must not touch `td` afterwards. For example, a record removed during an event that
// holds the lock once survives until `dispatch_event` has reset the context and the release brings
// the count from 1 to 0.
void free_thread_data_if_released(tThreadData* td) {
  if (td->removed_from_table && td->dbgserver_mutex_acquired_count == 0 &&
      td->active_dispatch_ctx == nullptr && td->hold_count == 0)
    free_thread_data(td);
}

// Compares addresses only and never reads through `ts`, so it can be asked about a thread state
// that may have ended.
bool thread_state_listed(XPyThreadState* ts) {
  XPyInterpreterState* interp = borrow_thread_state_interp(api.PyThreadState_Get());
  for (XPyThreadState* t = api.PyInterpreterState_ThreadHead(interp); t != nullptr;
       t = api.PyThreadState_Next(t))
    if (t == ts) return true;
  return false;
}

void clear_thread_table(CUt_HashTable* table) {
  // The table is emptied before any record is dropped: dropping one releases its frames,
  // which may run Python code, and other threads add records meanwhile.
  std::vector<tThreadData*> records;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(table, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    if (auto* td = static_cast<tThreadData*>(e->clientData)) records.push_back(td);
  CU_DeleteHashTable(table);
  init_thread_table(table);
  // Records still in use outlive this loop, marked as removed; the others are freed here.
  for (tThreadData* td : records) DropRecord(td);
}

XPyObject* id_for_tstate_ptr(XPyThreadState* ts) {
  return api.PyLong_FromSsize_t(reinterpret_cast<XPy_ssize_t>(ts));
}

// An object that is no integer gives the address -1 with an exception set, not null.
XPyThreadState* tstate_ptr_for_id(XPyObject* id) {
  XPy_ssize_t value = TracerPy3() ? api.PyLong_AsSsize_t(id) : api.PyInt_AsSsize_t(id);
  return reinterpret_cast<XPyThreadState*>(value);
}

// Maps each thread's bottom frame to its record's address as an integer. The addresses keep no
// record alive, so a caller that runs Python code while using the dictionary must check them with
// `thread_data_in_table`. Records without a bottom frame are left out.
XPyObject* get_thread_data_by_outer_frame_dict(CUt_HashTable* table) {
  XRef dict(api.PyDict_New());
  if (!dict) return nullptr;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(table, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    auto* td = static_cast<tThreadData*>(e->clientData);
    if (td == nullptr || td->bot_frame == nullptr || td->bot_frame == api.Py_None) continue;
    XRef address(api.PyLong_FromSsize_t(reinterpret_cast<XPy_ssize_t>(td)));
    if (!address || api.PyDict_SetItem(dict.get(), td->bot_frame, address.get()) < 0)
      return nullptr;
  }
  return dict.release();
}

// Searches by value, comparing pointers without reading `td`, so a stale address is allowed.
bool thread_data_in_table(CUt_HashTable* table, tThreadData* td) {
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(table, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    if (e->clientData == td) return true;
  return false;
}

// Walks outward until a frame is a key of `dict`: with A calling B calling C and A the bottom
// frame, a search from C finds the record at the third look-up. Null means no match or a failure,
// told apart by the pending exception.
tThreadData* find_thread_data_from_frame(XPyObject* frame, XPyObject* dict) {
  if (frame == nullptr) return nullptr;
  XRef f = XRef::borrow(frame);
  while (f) {
    XPyObject* hit = api.PyDict_GetItemWithError(dict, f.get());
    if (hit != nullptr) {
      XPy_ssize_t address = TracerPy3() ? api.PyLong_AsSsize_t(hit) : api.PyInt_AsSsize_t(hit);
      return reinterpret_cast<tThreadData*>(address);
    }
    if (api.PyErr_Occurred()) return nullptr;
    f = XRef(get_frame_back(f.get()));
  }
  return nullptr;
}
