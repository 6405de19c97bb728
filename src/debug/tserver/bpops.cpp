// The breakpoint state of the tracer.  No breakpoint can be registered yet: the table
// is empty, so no code object has a breakpoint, no line can stop, and module files
// are only counted as they become known.
#include "debug/tserver/fasttracer.h"

void __tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                               XPyObject* get_checksum_cb, int checksums_enabled) {
  data->co_pathname_table = table;
  ReplaceRef(&data->get_checksum_cb, get_checksum_cb);
  data->checksums_enabled = checksums_enabled;
  data->unique_import_count = 0;
}

void __tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                                XPyObject* get_checksum_cb) {
  if (ClearAnyBpsInAllCodeObjects(table) != 0) api.PyErr_Clear();
  __tracer_init_bp_ops_data(data, table, get_checksum_cb, data->checksums_enabled);
}

void __tracer_resolve_bp_filenames(tBpOpsData*, const char* module_filename) {
  if (gDPrintfFile == nullptr) return;
  do_dprintf(kLogBreakpoints, "__tracer_resolve_bp_filenames_using_canonical(module_filename = %s)\n",
             dprint_check_str(module_filename));
}

void __tracer_xfer_module_bps(tBpOpsData*, XPyObject*) {}

int tracer_maybe_break_here_without_mutex(tBpOpsData*, tThreadData*, XPyObject*) { return 0; }

int __tracer_break_here(tBpOpsData*, int, tThreadData*, XPyObject*, int) { return 0; }

int tracer_any_bps(tBpOpsData*, XPyObject*) { return 0; }
