// Fuzz harness of the token step: NextToken over arbitrary bytes with f-strings split
// and merged, GetTokenEndUtf8PtrAndLen and GetTokenTypeFromUtf8Ptr.  Each text is an
// exactly sized heap copy, so that AddressSanitizer reports any read past its end.
//
// Invariants: tokens are non-empty, in order, inside the text and separated by skipped
// white space only (the text after the last one too, unless the frame limit ended the
// text with one error token); the ids are those the step can produce; a step in normal
// mode agrees with the stateless type look-up, and a top-level token ends where a fresh
// scan from its start says; bytes beyond the given end never change a result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pysource/tokstep.h"

namespace {

using namespace tokstep;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "token step invariant broken: %s (%lld, %lld)\n", what, a, b);
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

bool IsSkipped(unsigned char b) { return b == ' ' || b == '\t' || b == '\v' || b == '\f'; }

bool OnlySkipped(const unsigned char* text, long long from, long long to) {
  for (long long i = from; i < to; ++i)
    if (!IsSkipped(text[i])) return false;
  return true;
}

// The ids a step may report.
bool IsStepId(int id) {
  switch (id) {
    case kTokenId_ENDMARKER:
    case kTokenId_INDENT:
    case kTokenId_DEDENT:
    case kTokenId_OP:
    case kTokenId_AWAIT:
    case kTokenId_ASYNC:
    case kTokenId_TYPE_IGNORE:
    case kTokenId_TYPE_COMMENT:
      return false;
    default:
      return (id >= kTokenId_NAME && id <= kTokenId_EXCLAMATION) ||
             (id >= kTokenId_FSTRING_START && id <= kTokenId_FSTRING_END) ||
             (id >= kTokenId_ERRORTOKEN && id <= kTokenId_BACKSLASH);
  }
}

std::unique_ptr<unsigned char[]> ExactCopy(const uint8_t* data, size_t n) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[n]);
  if (n) memcpy(copy.get(), data, n);
  return copy;
}

struct Span {
  long long start, end;
};

// Steps through the whole text, checking every token; returns the token spans.
std::vector<Span> Walk(const unsigned char* text, long long n, int32_t base, bool split) {
  tTokState state;
  tSrcBuffer buf;
  InitTokState(&state);
  InitSrcBuffer(&buf, base, text, text + n);
  std::vector<Span> spans;
  long long prev = 0;
  for (long long steps = 0;; ++steps) {
    CHECK(steps <= n, steps, n);
    const unsigned char* before = buf.next;
    const tTokFrame* frame = state.cur;
    const bool normal = !frame->in_fstring && !frame->in_format_spec;
    const bool top = frame == &state.frames[0];
    NextToken(&kOpTable, &state, &buf);
    CHECK(state.cur >= &state.frames[0] && state.cur < &state.frames[kMaxFrames],
          state.cur - &state.frames[0], kMaxFrames);
    CHECK(buf.next >= before && buf.next <= buf.end, buf.next - text, n);
    long long start = state.start_pos - static_cast<long long>(base);
    long long end = state.end_pos - static_cast<long long>(base);
    bool last = false;
    if (buf.done) {
      // The frame limit reports done together with one error token over the rest.
      if (state.id != kTokenId_ERRORTOKEN || start != before - text || before == buf.end) break;
      CHECK(end == n, end, n);
      last = true;
    } else {
      CHECK(IsStepId(state.id), state.id, start);
      CHECK(buf.next == text + end, buf.next - text, end);
      if (normal) {
        const int at = TokenTypeAt(&kOpTable, text + start, text + n);
        CHECK(at == state.id || (state.id == kTokenId_ERRORTOKEN && at == kTokenId_STRING), at,
              state.id);
        CHECK(GetTokenTypeFromUtf8Ptr(reinterpret_cast<const char*>(text), start, n, 1) == at,
              start, at);
      }
      if (!split && state.id == kTokenId_FSTRING_START) {
        ConsumeFstring(&kOpTable, &state, &buf);
        end = state.end_pos - static_cast<long long>(base);
        CHECK(buf.next >= text + end && buf.next <= buf.end, buf.next - text, end);
        last = buf.done;
      }
    }
    CHECK(start >= prev && end > start && end <= n, start, end);
    CHECK(OnlySkipped(text, prev, start), prev, start);
    if (top && normal && !last) {
      const auto* p = reinterpret_cast<const char*>(text);
      CHECK(GetTokenEndUtf8PtrAndLen(p, n, start, split) == end, start, end);
      CHECK(GetTokenEndUtf8PtrAndLen(p, n, prev, split) == end, prev, end);
    }
    spans.push_back({start, end});
    prev = end;
    if (last) break;
  }
  CHECK(OnlySkipped(text, prev, n), prev, n);
  return spans;
}

bool Contains(const std::vector<long long>& sorted, long long v) {
  size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (sorted[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo < sorted.size() && sorted[lo] == v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return -1;
  const auto n = static_cast<long long>(size);
  auto owned = ExactCopy(data, size);
  const unsigned char* text = owned.get();

  const std::vector<Span> split = Walk(text, n, 0, true);
  const std::vector<Span> merged = Walk(text, n, 1000, false);
  // Merging only joins split tokens: every merged boundary is a split boundary.
  std::vector<long long> starts, ends;
  for (const Span& s : split) {
    starts.push_back(s.start);
    ends.push_back(s.end);
  }
  ends.push_back(n);
  for (const Span& m : merged) {
    CHECK(Contains(starts, m.start), m.start, n);
    CHECK(Contains(ends, m.end), m.end, n);
  }

  const auto* p = reinterpret_cast<const char*>(text);
  for (long long pos = -2; pos <= n + 2; ++pos) {
    for (int ok = 0; ok < 2; ++ok) {
      const int id = GetTokenTypeFromUtf8Ptr(p, pos, n, ok);
      CHECK(IsStepId(id) && id != kTokenId_FSTRING_MIDDLE && id != kTokenId_FSTRING_END, id, pos);
      if (!ok) CHECK(id != kTokenId_FSTRING_START, id, pos);
      if (pos >= n) CHECK(id == kTokenId_ERRORTOKEN, id, pos);
    }
  }
  // Starts outside the text scan nothing outside it; one at or past the end finds
  // nothing and answers the text's length.
  for (long long start : {-3LL, -1LL, n, n + 1, n + 100}) {
    for (int s = 0; s < 2; ++s) {
      const ptrdiff_t end = GetTokenEndUtf8PtrAndLen(p, n, start, s);
      if (start >= n) CHECK(end == n, end, start);
    }
  }
  // Nothing at or beyond the given end is read: a cut copy gives the same answers.
  if (n > 0) {
    const long long cut = data[0] % n;
    auto prefix = ExactCopy(data, static_cast<size_t>(cut));
    const auto* q = reinterpret_cast<const char*>(prefix.get());
    for (long long start : {0LL, cut / 2, cut}) {
      for (int s = 0; s < 2; ++s) {
        CHECK(GetTokenEndUtf8PtrAndLen(p, cut, start, s) ==
                  GetTokenEndUtf8PtrAndLen(q, cut, start, s), start, cut);
        CHECK(GetTokenTypeFromUtf8Ptr(p, start, cut, s) == GetTokenTypeFromUtf8Ptr(q, start, cut, s),
              start, cut);
      }
    }
  }
  return 0;
}
