// The tracer's file operations: absolute names, file status with not-found marks, the
// same-file test, and the registry of canonical pathnames (the first absolute name
// registered for a file names it for all its names), found by name, by unique file
// number or by checksum.  On Windows names are folded to lower case for the keys, the
// unique number is the volume serial and file index, and the same-file test can compare
// short names.  Everything runs with the interpreter lock held.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "debug/tserver/dbgtracerhash.h"
#include "debug/tserver/dprintf.h"

using tStatStruct = struct stat;

// The key of a file in `canonical_by_unique_fileno`: the device and inode its status
// gives (through symbolic links, so every name of the file shares it); on Windows the
// volume serial number and the 64-bit file index.
struct tUniqueFileno {
  std::uint64_t dev;
  std::uint64_t ino;
};
static_assert(sizeof(tUniqueFileno) == 16);

struct tFileOpsData {
  CUt_HashTable absname_cache;        // name as given -> absolute name
  CUt_HashTable lower_absname_cache;  // Windows form only
  CUt_HashTable not_found_table;      // name -> time it was last found missing (the value)
#ifdef _WIN32
  CUt_HashTable samefile_name_cache;  // name -> its lower-case short full name
#endif
  CUt_HashTable stat_cache;           // name -> tStatStruct
  CUt_HashTable unique_fileno_cache;  // Windows form only
  CUt_HashTable canonical_by_unique_fileno;
  CUt_HashTable canonical_by_name;
  CUt_HashTable canonical_by_checksum;
  CUt_HashTable checksum_by_name;  // registered name -> the checksum it was last registered with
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
// The checksum `pathname` was last registered with, or null when it has none.
const char* registered_checksum(tFileOpsData* data, const char* pathname);
XPyObject* lookup_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                           XPyObject* checksum);
XPyObject* register_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                             XPyObject* checksum);
int set_checksum_callback(tFileOpsData* data, XPyObject* callback);
XPyObject* get_checksum_for_pathname(tFileOpsData* data, XPyObject* pathname);

// The cached status of `name`, or null when the file does not exist.
tStatStruct* tracer_stat(tFileOpsData* data, const char* name);
// 1 with the file's number in `out`, 0 when the file does not exist.
int get_unique_file_number(tFileOpsData* data, const char* name, tUniqueFileno* out);

// The absolute form of `name` in the working directory `cwd`: an absolute name as it
// is, a relative one joined to `cwd` with ".", ".." and empty parts folded away.  A
// heap string (the caller frees it), null when memory runs out; each part visited is
// logged to `log` (null: no log).
char* fold_posix_absname(const char* cwd, const char* name, tSingleDPData* log);

// The clock of the not-found marks, in whole seconds; null restores the system's.
void set_file_ops_clock(long long (*clock)());

#ifdef _WIN32
// Conversions between the runtime's narrow text (UTF-8 on Python 3, the ANSI code page
// on Python 2) and UTF-16.  The static forms convert into one process-wide buffer per
// direction (32000 characters or bytes at most), valid until the next conversion.
int utf8_or_ansi_to_wide(const char* text, int byte_count, wchar_t* buffer, int buffer_size,
                         int* needed);
wchar_t* to_wide_malloced(const char* text);
wchar_t* to_wide_static(const char* text);
char* to_narrow_static(const wchar_t* text);
wchar_t* get_full_pathname_w(const wchar_t* name);

const char* get_absname_win32(tFileOpsData* data, const char* name, int lower_case);
char* find_absname_win32(tFileOpsData* data, const char* name, int lower_case);
// 0 with the number in `unique_fileno` and `exists` set (0 for a missing file), or -1.
int win32_get_unique_fileno(tFileOpsData* data, const char* name, tUniqueFileno* unique_fileno,
                            int* exists);
int samefile_using_unique_fileno(tFileOpsData* data, const char* user_file, const char* mod_file);
// The lower-case short full name of `name` in `buffer` (32001 bytes): 1, or 0 for none.
int get_samefile_name(tFileOpsData* data, const char* name, char* buffer);
int get_lower_short_pathname(tFileOpsData* data, const char* full_name, char* buffer);
int get_short_name_by_parts(tFileOpsData* data, const char* name, char* result);
int append_short_part(tFileOpsData* data, const char* name_prefix, char* result);
// Under a Cygwin runtime, through its `os` module: the low 32 bits of `st_dev` and
// `st_ino` into `result` (0; -1 for a missing file or a failure), and the working
// directory (a heap string, or null).
int call_stat(tFileOpsData* data, const char* name, std::uint32_t* result);
char* call_get_cwd(tFileOpsData* data);
#endif
