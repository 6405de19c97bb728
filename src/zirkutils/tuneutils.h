// zirkutils.tuneutils: callable combinators and replacing UTF-8 decoding.
#pragma once

#include "extkit/ref.h"

namespace tuneutils {

inline constexpr char kModuleName[] = "zirkutils.tuneutils";

}  // namespace tuneutils
