// Runs of bytes in the order bytes objects compare, and their join into one bytes object.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace extkit {

struct ByteView {
  const char* p;
  Py_ssize_t n;
};

// Below, at or above zero as `a` sorts before, with or after `b`: by their common prefix,
// then the shorter first.
inline int CompareBytes(const ByteView& a, const ByteView& b) {
  const int c = std::memcmp(a.p, b.p, static_cast<size_t>(std::min(a.n, b.n)));
  return c != 0 ? c : (a.n < b.n ? -1 : a.n > b.n);
}

inline void SortBytes(std::vector<ByteView>& views) {
  std::sort(views.begin(), views.end(),
            [](const ByteView& a, const ByteView& b) { return CompareBytes(a, b) < 0; });
}

// The views joined by `sep` into a new bytes object made at its size, or null with an
// exception.
inline PyObject* JoinBytes(const std::vector<ByteView>& views, char sep) {
  Py_ssize_t size = views.empty() ? 0 : static_cast<Py_ssize_t>(views.size()) - 1;
  for (const ByteView& v : views) size += v.n;
  PyObject* joined = PyBytes_FromStringAndSize(nullptr, size);
  if (!joined) return nullptr;
  char* out = PyBytes_AS_STRING(joined);
  for (size_t i = 0; i < views.size(); ++i) {
    if (i > 0) *out++ = sep;
    std::memcpy(out, views[i].p, static_cast<size_t>(views[i].n));
    out += views[i].n;
  }
  return joined;
}

}  // namespace extkit
