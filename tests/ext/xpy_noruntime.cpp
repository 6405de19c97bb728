// Test-only program with the tracer runtime compiled in and no interpreter: binds
// twice from the library named on its command line (none: its own global symbols) and
// prints each result and the binding's state.
#include <cstdio>

#include "debug/tserver/xpy_c_api.h"

int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : nullptr;
  for (int i = 0; i < 2; ++i) {
    int rc = XPy_InitializeWithDllPtr(library);
    std::fflush(stderr);
    std::printf("rc=%d initialized=%d failed_to_initialize=%d\n", rc,
                global_XPy_C_API_Data.initialized, global_XPy_C_API_Data.failed_to_initialize);
    std::fflush(stdout);
  }
  return 0;
}
