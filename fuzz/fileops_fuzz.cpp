// Fuzz harness of the tracer runtime's POSIX name handling: absolute-name folding of
// random names in a random working directory, and the pruning of compiled-file names.
// Names are exactly sized heap copies, so that AddressSanitizer reports any read past
// their end.
//
// Input: the first byte gives the length of the working directory's seed, the bytes
// after it build that directory (absolute, without ".", ".." or empty parts, as getcwd
// gives it), and the rest up to a NUL is the name.
//
// Invariants: an absolute name comes back unchanged; a relative one folds to an
// absolute name with no ".", ".." or empty part, no longer than the joined text;
// pruning removes the last letter of a name ending in ".pyc" or ".pyo" in any case
// (longer than 3 bytes) and changes nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/tserver/fileops.h"

namespace {

[[noreturn]] void Fail(const char* what, const char* name, const char* got) {
  fprintf(stderr, "name handling invariant broken: %s\n  name: %s\n  got: %s\n", what, name, got);
  abort();
}
#define CHECK(cond, name, got) ((cond) ? (void)0 : Fail(#cond, name, got))

char* HeapCopy(const char* text, size_t n) {
  char* copy = static_cast<char*>(malloc(n + 1));
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

void CheckFolded(const char* cwd, const char* name, const char* folded) {
  if (name[0] == '/') {
    CHECK(strcmp(folded, name) == 0, name, folded);
    return;
  }
  CHECK(folded[0] == '/', name, folded);
  CHECK(strlen(folded) <= strlen(cwd) + 1 + strlen(name), name, folded);
  if (strcmp(folded, "/") == 0) return;
  const char* part = folded + 1;
  for (;;) {
    const char* end = strchr(part, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    CHECK(n > 0, name, folded);
    CHECK(!(n == 1 && part[0] == '.'), name, folded);
    CHECK(!(n == 2 && part[0] == '.' && part[1] == '.'), name, folded);
    if (end == nullptr) break;
    part = end + 1;
  }
}

bool EndsCompiled(const char* s, size_t n) {
  if (n <= 3) return false;
  const char* t = s + n - 4;
  char last = static_cast<char>(t[3] | 0x20);
  return t[0] == '.' && (t[1] | 0x20) == 'p' && (t[2] | 0x20) == 'y' && (last == 'c' || last == 'o');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t seed = data[0] % 24;
  if (seed > size - 1) seed = size - 1;
  std::string cwd = "/";
  for (size_t i = 1; i <= seed; ++i) {
    char c = data[i] % 7 == 0 ? '/' : static_cast<char>('a' + data[i] % 26);
    if (c == '/' && cwd.back() == '/') continue;
    cwd += c;
  }
  if (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  const char* rest = reinterpret_cast<const char*>(data) + 1 + seed;
  size_t n = strnlen(rest, size - 1 - seed);

  char* cwd_copy = HeapCopy(cwd.data(), cwd.size());
  char* name = HeapCopy(rest, n);
  char* folded = fold_posix_absname(cwd_copy, name, nullptr);
  CHECK(folded != nullptr, name, "(null)");
  CheckFolded(cwd_copy, name, folded);
  free(folded);

  char* pruned = HeapCopy(rest, n);
  prune_py_c_or_o(pruned);
  size_t kept = EndsCompiled(name, n) ? n - 1 : n;
  CHECK(strlen(pruned) == kept && memcmp(pruned, name, kept) == 0, name, pruned);
  free(pruned);
  free(name);
  free(cwd_copy);
  return 0;
}
