// Exception stops: the per-frame exception information the dispatcher records while
// an exception leaves a thread's bottom frame.  No location filter and no catch
// information can be registered yet, so nothing is ignored and no handler prints.
#include "debug/tserver/fasttracer.h"

int gToBeIgnored = 0;

namespace {

// Frame (by address) -> the (type, value, traceback) tuple recorded for it.
XPyObject* gFrameExcInfo = nullptr;

XPyObject* FrameKey(XPyObject* frame) { return api.PyLong_FromVoidPtr(frame); }

}  // namespace

void init_exception_filters() { gToBeIgnored = 0; }

void clear_exception_filters() {
  gToBeIgnored = 0;
  ClearRef(&gFrameExcInfo);
}

int frame_prints_exception(XPyObject*) { return 0; }

int exception_loc_ignored(XPyObject*) { return 0; }

int set_frame_exc_info(XPyObject* frame, XPyObject* exc_info) {
  if (gFrameExcInfo == nullptr) {
    gFrameExcInfo = api.PyDict_New();
    if (gFrameExcInfo == nullptr) return -1;
  }
  XRef key(FrameKey(frame));
  if (!key) return -1;
  return api.PyDict_SetItem(gFrameExcInfo, key.get(), exc_info);
}

XPyObject* get_frame_exc_info(XPyObject* frame) {
  if (gFrameExcInfo == nullptr) return nullptr;
  XRef key(FrameKey(frame));
  if (!key) {
    api.PyErr_Clear();
    return nullptr;
  }
  XPyObject* info = api.PyDict_GetItemWithError(gFrameExcInfo, key.get());
  if (info == nullptr) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    return nullptr;
  }
  return XRef::borrow(info).release();
}

int forget_frame_exc_info(XPyObject* frame) {
  if (gFrameExcInfo == nullptr || api.PyDict_Size(gFrameExcInfo) == 0) return 0;
  XRef key(FrameKey(frame));
  if (!key) return -1;
  int found = api.PyDict_Contains(gFrameExcInfo, key.get());
  if (found <= 0) return found;
  return api.PyDict_DelItem(gFrameExcInfo, key.get());
}
