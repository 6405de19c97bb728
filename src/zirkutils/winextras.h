// zirkutils.winextras: Windows information, the environment, the recycle bin and crash
// dumps, as a Python layer over the operations of wincores.h.
#pragma once

#include "extkit/ref.h"

namespace winextras {

inline constexpr char kModuleName[] = "zirkutils.winextras";

// Adds the module's functions and constants to `m`: the load of zirkutils.winextras,
// and of the layer's test module over its stand-in operations.
int Body(PyObject* m);

}  // namespace winextras
