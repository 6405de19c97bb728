// The current-thread cache of the monitoring modules: one record per thread in a slot
// of the interpreter's thread-specific storage, naming that thread's per-thread object
// (without a reference) and the thread state current when it was stored, with a back
// link from the object to the record.  quickmonitor and xquickmonitor keep the object's
// back link in their own data blocks; `BackLink` reaches it (null with an exception
// set when the object is none of theirs).  Also the mark of a thread state whose
// thread-exit clean-up has run, which the look-ups test before making an object.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/xpy_c_api.h"

struct tPyTssSlotRecord {
  XPyObject* fPerThreadPtr;  // borrowed; null once emptied
  XPyThreadState* fThreadStatePtr;
};

// Whether the record answers a look-up on the calling thread.
inline bool TssRecordAnswers(const tPyTssSlotRecord* record) {
  return record != nullptr && record->fPerThreadPtr != nullptr &&
         record->fThreadStatePtr == global_XPy_C_API_Data.PyThreadState_Get();
}

// Empties the calling thread's slot and frees its record, first clearing the back link
// of the record's object when it names this record.  0, or -1 with an exception (the
// record is freed all the same, once no slot names it).
template <class BackLink>
int TssDropCurrentSlot(XPy_tss_t* key, BackLink&& back_link) {
  XPy_C_API_Data& api = global_XPy_C_API_Data;
  auto* record = static_cast<tPyTssSlotRecord*>(api.PyThread_tss_get(key));
  if (record == nullptr) return 0;
  if (api.PyThread_tss_set(key, nullptr) != 0) {
    // The slot still names the record: it must stay allocated.
    api.PyErr_SetString(api.PyExc_RuntimeError, "cannot clear the thread's storage slot");
    return -1;
  }
  int result = 0;
  if (record->fPerThreadPtr != nullptr) {
    tPyTssSlotRecord** link = back_link(record->fPerThreadPtr);
    if (link == nullptr)
      result = -1;
    else if (*link == record)
      *link = nullptr;
  }
  std::free(record);
  return result;
}

// Makes `obj` the calling thread's cached object in a new record.  1 when stored; 0
// when nothing could be cached (no memory for the record, or the slot cannot be set),
// with no exception; -1 with an exception.  The record the object named before is
// emptied, so that no other slot still names the object.
template <class BackLink>
int TssStore(XPy_tss_t* key, XPyObject* obj, BackLink&& back_link) {
  XPy_C_API_Data& api = global_XPy_C_API_Data;
  auto* record = static_cast<tPyTssSlotRecord*>(std::calloc(1, sizeof(tPyTssSlotRecord)));
  if (record == nullptr) return 0;
  tPyTssSlotRecord** link = nullptr;
  if (TssDropCurrentSlot(key, back_link) != 0 || (link = back_link(obj)) == nullptr) {
    std::free(record);
    return -1;
  }
  if (api.PyThread_tss_set(key, record) != 0) {
    std::free(record);
    return 0;
  }
  record->fPerThreadPtr = obj;
  record->fThreadStatePtr = api.PyThreadState_Get();
  if (*link != nullptr) **link = tPyTssSlotRecord{};
  *link = record;
  return 1;
}

// Cuts the link between an object and its record: the record is emptied, and freed
// when it is the calling thread's (a record in another thread's slot is freed at that
// thread's next drop).  0, or -1 with an exception when the slot cannot be cleared.
inline int TssDetach(XPy_tss_t* key, tPyTssSlotRecord** link) {
  XPy_C_API_Data& api = global_XPy_C_API_Data;
  tPyTssSlotRecord* record = *link;
  if (record == nullptr) return 0;
  *link = nullptr;
  *record = tPyTssSlotRecord{};
  // Once the key is gone no slot can be read, so the record is nobody's.
  if (key == nullptr) {
    std::free(record);
    return 0;
  }
  if (api.PyThread_tss_get(key) != record) return 0;
  if (api.PyThread_tss_set(key, nullptr) != 0) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "cannot clear the thread's storage slot");
    return -1;
  }
  std::free(record);
  return 0;
}

// The thread state whose thread-exit clean-up ran on this system thread.  The clean-up
// runs as the interpreter clears the thread state's dictionary, and code the clearing
// still runs there afterwards (finalizers, destructors of later entries) sends events
// that must not make a new per-thread object: nothing would free it or its record.
// The unique id tells that thread state from a later one at the same address on the
// same system thread; a new thread that reuses the ident starts with this unset.
struct tEndedThreadState {
  XPyThreadState* fThreadStatePtr;
  std::uint64_t fId;
};
inline thread_local tEndedThreadState gEndedThreadState{};

inline std::uint64_t ThreadStateUniqueId(XPyThreadState* tstate) {
  auto get_id = global_XPy_C_API_Data.PyThreadState_GetID;
  return get_id != nullptr ? get_id(tstate) : 0;
}

// Called by a thread-exit clean-up: marks the calling thread state as ended when its
// dictionary is being cleared (the dictionary pointer already null, read directly since
// the interpreter's accessor would make a new one), and not when the clean-up runs
// because its entry was replaced or deleted while the thread goes on.
inline void TssMarkThreadStateEndedIfCleared() {
  XPy_C_API_Data& api = global_XPy_C_API_Data;
  if (api.tstate_offsets.dict == -1) return;
  XPyThreadState* tstate = api.PyThreadState_Get();
  if (XPy_ReadField<XPyObject*>(tstate, api.tstate_offsets.dict) != nullptr) return;
  gEndedThreadState = {tstate, ThreadStateUniqueId(tstate)};
}

// Whether the calling thread state's clean-up has run.
inline bool TssThreadStateEnded() {
  const tEndedThreadState& ended = gEndedThreadState;
  if (ended.fThreadStatePtr == nullptr) return false;
  XPyThreadState* tstate = global_XPy_C_API_Data.PyThreadState_Get();
  return ended.fThreadStatePtr == tstate && ended.fId == ThreadStateUniqueId(tstate);
}
