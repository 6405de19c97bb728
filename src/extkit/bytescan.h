// Byte scans sixteen bytes at a time where the machine has the instructions: a set of
// mark bytes (brackets, quotes, separators) that scans stop at, with a table for the
// scan's own loop and a pass over runs of bytes that hold no mark, from whose end that
// loop reads on; and the last place of one byte.
#pragma once

#include <Python.h>

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace extkit {

template <unsigned char... Marks>
struct ByteMarks {
  static constexpr std::array<bool, 256> kAt = [] {
    std::array<bool, 256> at{};
    ((at[Marks] = true), ...);
    return at;
  }();

  // The first offset i from `from` on at which p[i] is a mark, found in a block of
  // sixteen bytes that ends by `end`; else the offset, at most `end`, from which fewer
  // than sixteen bytes remain.  No byte before the offset returned is a mark.
  static Py_ssize_t SkipUnmarkedBlocks(const char* p, Py_ssize_t from, Py_ssize_t end) {
#if defined(__SSE2__)
    while (end - from >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Hits(x)));
      if (mask != 0) return from + std::countr_zero(mask);
      from += 16;
    }
#else
    (void)p;
    (void)end;
#endif
    return from;
  }

  // As SkipUnmarkedBlocks, with the byte `also` a mark too.
  static Py_ssize_t SkipUnmarkedBlocksOr(const char* p, Py_ssize_t from, Py_ssize_t end,
                                         char also) {
#if defined(__SSE2__)
    const __m128i extra = _mm_set1_epi8(also);
    while (end - from >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      const __m128i hit = _mm_or_si128(Hits(x), _mm_cmpeq_epi8(x, extra));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return from + std::countr_zero(mask);
      from += 16;
    }
#else
    (void)p;
    (void)end;
    (void)also;
#endif
    return from;
  }

 private:
#if defined(__SSE2__)
  // 0xff in each byte of `x` that is a mark.
  static __m128i Hits(__m128i x) {
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(Marks))))),
     ...);
    return hit;
  }
#endif
};

// The last offset i in [start, end) at which p[i] is `c`, -1 when there is none.
inline Py_ssize_t LastByteOf(const char* p, Py_ssize_t start, Py_ssize_t end, char c) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  while (end - start >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, want)));
    if (mask != 0) return end - 16 + (31 - std::countl_zero(mask));
    end -= 16;
  }
#endif
  for (Py_ssize_t i = end - 1; i >= start; --i) {
    if (p[i] == c) return i;
  }
  return -1;
}

}  // namespace extkit
