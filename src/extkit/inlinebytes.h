// A growable run of bytes held in place until it outgrows that space: a working text
// that is nearly always short is built without allocating.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ref.h"

namespace extkit {

// Storage past the `kInline` bytes in place is on the interpreter's allocator, so the
// thread must hold the interpreter.  Failures are answered, not raised: each user
// reports them its own way.
template <size_t kInline>
class InlineBytes {
 public:
  InlineBytes() = default;
  ~InlineBytes() {
    if (data_ != inline_) PyMem_Free(data_);
  }
  InlineBytes(const InlineBytes&) = delete;
  InlineBytes& operator=(const InlineBytes&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

  // Room for `more` bytes past the end, the storage at least doubled when it grows (a
  // text built by many appends stays linear); false when memory is short, nothing
  // changed.
  bool Reserve(size_t more) { return more <= capacity_ - size_ || Grow(more); }
  // The end set at `n`, which Reserve has made room for.
  void SetSize(size_t n) { size_ = n; }
  void Append(const char* text, size_t n) {  // after Reserve(n)
    std::memcpy(data_ + size_, text, n);
    size_ += n;
  }
  // Empty, and back in place when its storage is over `keep` bytes.
  void Clear(size_t keep) {
    if (data_ != inline_ && capacity_ > keep) {
      PyMem_Free(data_);
      data_ = inline_;
      capacity_ = kInline;
    }
    size_ = 0;
  }

 private:
  bool Grow(size_t more) {
    if (more > SIZE_MAX / 2 - size_) return false;
    const size_t wanted = std::max(size_ + more, 2 * capacity_);
    char* grown = static_cast<char*>(data_ == inline_ ? PyMem_Malloc(wanted)
                                                       : PyMem_Realloc(data_, wanted));
    if (!grown) return false;
    if (data_ == inline_) std::memcpy(grown, inline_, size_);
    data_ = grown;
    capacity_ = wanted;
    return true;
  }

  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
  char inline_[kInline];
};

}  // namespace extkit
