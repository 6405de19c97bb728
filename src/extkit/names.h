// A module's names from one list of texts: each interned once at load, and found by its
// text at compile time, so the list is the only place a name is written (a text missing
// from it does not compile).
//   constexpr const char* kNameTexts[] = {"connect", "import-resolution-changed", ...};
//   using S = extkit::NameList<kNameTexts>;
//   if (S::Intern() < 0) return -1;          // at load
//   PyObject_GetAttr(o, S::Get<"connect">());
#pragma once

#include <cstddef>

#include "args.h"
#include "module.h"

namespace extkit {

// Not constexpr: reaching it at compile time is the error for a text not listed.
inline int NameNotListed() { return -1; }

template <size_t N>
consteval int NameIndex(const char* const (&texts)[N], const char* text) {
  for (size_t i = 0; i < N; ++i) {
    const char* a = texts[i];
    const char* b = text;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a == *b) return static_cast<int>(i);
  }
  return NameNotListed();
}

template <const auto& Texts>
struct NameList {
  static constexpr size_t kCount = sizeof(Texts) / sizeof(Texts[0]);
  static inline PyObject* slots[kCount] = {};

  static int Intern() {
    for (size_t i = 0; i < kCount; ++i) {
      if (extkit::Intern(slots[i], Texts[i]) < 0) return -1;
    }
    return 0;
  }

  // The interned name of `T` (borrowed).
  template <FixedName T>
  static PyObject* Get() {
    constexpr int kIndex = NameIndex(Texts, T.text);
    return slots[kIndex];
  }
};

}  // namespace extkit
