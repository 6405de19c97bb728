// The tracer's file operations: absolute names, file status with not-found marks, the
// same-file test, and the registry of canonical pathnames (the first absolute name
// registered for a file names it for all its names), found by name, by unique file
// number or by checksum.  POSIX form; everything runs with the interpreter lock held.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "debug/tserver/dbgtracerhash.h"
#include "debug/tserver/dprintf.h"

using tStatStruct = struct stat;

// The key of a file in `canonical_by_unique_fileno`: the device and inode its status
// gives (through symbolic links, so every name of the file shares it).
struct tUniqueFileno {
  std::uint64_t dev;
  std::uint64_t ino;
};
static_assert(sizeof(tUniqueFileno) == 16);

struct tFileOpsData {
  CUt_HashTable absname_cache;        // name as given -> absolute name
  CUt_HashTable lower_absname_cache;  // Windows form only
  CUt_HashTable not_found_table;      // name -> time it was last found missing (the value)
  CUt_HashTable stat_cache;           // name -> tStatStruct
  CUt_HashTable unique_fileno_cache;  // Windows form only
  CUt_HashTable canonical_by_unique_fileno;
  CUt_HashTable canonical_by_name;
  CUt_HashTable canonical_by_checksum;
  XPyObject* os_mod;             // owned, or null
  XPyObject* checksum_callback;  // owned; None when there is none
  tDPData* dp;                   // its filenames and internal_failures domains get the lines
};

extern std::int16_t gUseCanonicalPathnames;

tFileOpsData* create_file_ops_data(tDPData* dp);
void destroy_file_ops_data(tFileOpsData* data);

// The strings returned below belong to the record's tables and live as long as it.
const char* get_absname(tFileOpsData* data, const char* name);
int samefile(tFileOpsData* data, const char* user_file, const char* mod_file);
void prune_py_c_or_o(char* s);
const char* lookup_canonical_pathname(tFileOpsData* data, const char* pathname,
                                      const char* checksum);
const char* register_canonical_pathname(tFileOpsData* data, const char* pathname,
                                        const char* checksum, int* is_new);
XPyObject* lookup_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                           XPyObject* checksum);
XPyObject* register_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                             XPyObject* checksum);
int set_checksum_callback(tFileOpsData* data, XPyObject* callback);
XPyObject* get_checksum_for_pathname(tFileOpsData* data, XPyObject* pathname);

// The cached status of `name`, or null when the file does not exist.
tStatStruct* __tracer_stat(tFileOpsData* data, const char* name);
// 1 with the file's number in `out`, 0 when the file does not exist.
int get_unique_file_number(tFileOpsData* data, const char* name, tUniqueFileno* out);

// The absolute form of `name` in the working directory `cwd`: an absolute name as it
// is, a relative one joined to `cwd` with ".", ".." and empty parts folded away.  A
// heap string (the caller frees it), null when memory runs out; each part visited is
// logged to `log` (null: no log).
char* fold_posix_absname(const char* cwd, const char* name, tSingleDPData* log);

// The clock of the not-found marks, in whole seconds; null restores the system's.
void set_file_ops_clock(long long (*clock)());
