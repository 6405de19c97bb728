// The tracer's side of tracerbreaks_fuzz, compiled with the tracer itself (whose
// headers cannot meet the interpreter's in one source): the module object, and a fresh
// file operations record for every input.  The record keeps every name it resolves, its
// status and canonical pathname for the life of the process, and the module's reset
// leaves it as it is; renewed, each input starts from no name known and the memory
// of the earlier ones is freed.
#include "debug/tserver/fasttracer.h"

// The module's entry on this platform.
extern "C" XPyObject* PyInit_fasttracer();

extern "C" void* TracerBreaksModule() { return PyInit_fasttracer(); }

extern "C" int TracerBreaksFreshFileOps() {
  destroy_file_ops_data(gSelf.file_ops_data);
  gSelf.file_ops_data = create_file_ops_data(&gUnsafeGlobalDPData);
  gSelf.co_pathname_table.file_ops_data = gSelf.file_ops_data;
  return gSelf.file_ops_data != nullptr ? 0 : -1;
}
