// Stream and descriptor routines: the input a C stream holds buffered, and an array
// of the descriptors of a list of file-like objects for native callers.
#include <cstdio>
#include <cstdlib>

#include "debug/tserver/fasttracer.h"

// Counts the bytes the C library has already read from the descriptor but not yet handed out; a
// wait on the descriptor alone cannot see them.
int GetFileBufferCountOfStream(void* stream) {
  auto* file = static_cast<FILE*>(stream);
#if defined(__GLIBC__)
  // With the read end 10 bytes past the read pointer the result is 10.
  return static_cast<int>(file->_IO_read_end - file->_IO_read_ptr);
#elif defined(__APPLE__)
  return file->_r;
#elif defined(_WIN32) && !defined(_UCRT)
  return file->_cnt;
#else
  (void)file;
  return 0;
#endif
}

XPY_EXPORT int* CreateFDArray(XPyObject* list) {
  // Only an exact list passes, not a subclass.
  if (list == nullptr || XPy_TypeOf(list) != api.PyList_Type_ptr) {
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
    return nullptr;
  }
  XPy_ssize_t n = api.PyList_Size(list);
  auto* fds = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(n > 0 ? n : 1)));
  if (fds == nullptr) {
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  // An empty list still yields an allocated array, whose single slot holds -1.
  fds[0] = -1;
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* item = api.PyList_GetItem(list, i);
    XRef fd(item != nullptr ? api.PyObject_CallMethod(item, "fileno", nullptr) : nullptr);
    XPy_ssize_t value = -1;
    if (fd) value = TracerPy3() ? api.PyLong_AsSsize_t(fd.get()) : api.PyInt_AsSsize_t(fd.get());
    // A -1 counts as failure only with an exception pending.
    if (!fd || (value == -1 && api.PyErr_Occurred())) {
      std::free(fds);
      return nullptr;
    }
    fds[i] = static_cast<int>(value);
  }
  // The caller owns the malloc'd array, whose length is not stored.
  return fds;
}
