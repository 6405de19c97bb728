// File operations of the tracer runtime: the POSIX form, and the Windows form of the
// operations that touch names and files.
#include "debug/tserver/fileops.h"

#ifdef _WIN32
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "debug/tserver/dbgcommon.h"

std::int16_t gUseCanonicalPathnames = 1;

namespace {

XPy_C_API_Data& api = global_XPy_C_API_Data;

long long SystemClock() { return static_cast<long long>(std::time(nullptr)); }
long long (*gClock)() = SystemClock;

// Seconds within which a name found missing is taken as still missing.
constexpr long long kNotFoundSeconds = 2;

// A failure: its line to internal_failures, then the exception log; the error is
// cleared.
void LogFailure(tFileOpsData* data, const char* message) {
  tSingleDPData* failures = data->dp != nullptr ? data->dp->internal_failures : nullptr;
  do_dp(failures, "%s", message);
  do_dp_logexception(failures);
  if (api.initialized && api.PyErr_Occurred()) api.PyErr_Clear();
}

tSingleDPData* Filenames(const tFileOpsData* data) {
  return data->dp != nullptr ? data->dp->filenames : nullptr;
}

// The parts of a name split at "/", as pointers into one buffer, null-terminated.
struct Parts {
  char** items = nullptr;
  int count = 0;
  int room = 0;
  ~Parts() { std::free(items); }
  bool push(char* part) {
    if (count + 1 >= room) {
      // Grown ten slots at a time, with room for the terminating null.
      auto** bigger = static_cast<char**>(std::realloc(items, (room + 10) * sizeof(char*)));
      if (bigger == nullptr) return false;
      items = bigger;
      room += 10;
    }
    items[count++] = part;
    items[count] = nullptr;
    return true;
  }
  void remove(int from, int n) {
    std::memmove(items + from, items + from + n, (count - from - n + 1) * sizeof(char*));
    count -= n;
  }
};

bool split_string(char* text, Parts* parts) {
  char* start = text;
  for (char* c = text;; ++c) {
    if (*c != '/' && *c != '\0') continue;
    bool end = *c == '\0';
    *c = '\0';
    if (!parts->push(start)) return false;
    if (end) return true;
    start = c + 1;
  }
}

char* join_string(const Parts& parts) {
  size_t size = 1;
  for (int i = 0; i < parts.count; ++i) size += std::strlen(parts.items[i]) + 1;
  char* out = static_cast<char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  char* at = out;
  for (int i = 0; i < parts.count; ++i) {
    if (i > 0) *at++ = '/';
    size_t n = std::strlen(parts.items[i]);
    std::memcpy(at, parts.items[i], n);
    at += n;
  }
  *at = '\0';
  return out;
}

#ifndef _WIN32
char* call_get_cwd() {
  for (size_t size = 256;; size *= 2) {
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return nullptr;
    if (getcwd(buffer, size) != nullptr) return buffer;
    int err = errno;
    std::free(buffer);
    if (err != ERANGE) {
      errno = err;
      return nullptr;
    }
  }
}
#endif

// Replaces the value of a string-keyed entry by a copy of `value`; null on failure.
const char* StoreCopy(CUt_HashTable* table, const char* key, const char* value) {
  char* copy = strdup(value);
  if (copy == nullptr) return nullptr;
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(table, key, &is_new);
  if (entry == nullptr) {
    std::free(copy);
    return nullptr;
  }
  std::free(entry->clientData);
  entry->clientData = copy;
  return copy;
}

// Whether `name` was found missing within the last seconds; an expired mark goes.
bool MarkedMissing(tFileOpsData* data, const char* name, long long now) {
  CUt_HashEntry* missing = CU_FindHashEntry(&data->not_found_table, name);
  if (missing == nullptr) return false;
  long long when = static_cast<long long>(reinterpret_cast<intptr_t>(missing->clientData));
  long long age = now - when;
  if (age <= kNotFoundSeconds && age >= -kNotFoundSeconds) return true;
  CU_DeleteHashEntry(missing);
  return false;
}

void mark_not_found(tFileOpsData* data, const char* name, long long now) {
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->not_found_table, name, &is_new);
  if (entry != nullptr) entry->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(now));
}

#ifndef _WIN32
tUniqueFileno FilenoOf(const tStatStruct* st) {
  return {static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}
#endif

// `name` with a "c" appended, in a heap string.
char* WithC(const char* name) {
  size_t n = std::strlen(name);
  char* out = static_cast<char*>(std::malloc(n + 2));
  if (out == nullptr) return nullptr;
  std::memcpy(out, name, n);
  out[n] = 'c';
  out[n + 1] = '\0';
  return out;
}

// 1 when both names exist and are one file, 0 when not, -1 when either is missing.
int CompareNumbers(tFileOpsData* data, const char* a, const char* b) {
  tUniqueFileno na, nb;
  if (!get_unique_file_number(data, a, &na) || !get_unique_file_number(data, b, &nb)) return -1;
  return na.dev == nb.dev && na.ino == nb.ino;
}

// The same-file test by unique numbers: a name that begins with the other, then both
// names with "c" appended (compiled files), then the plain names.
int SameByNumbers(tFileOpsData* data, const char* user_file, const char* mod_file) {
  if (std::strncmp(user_file, mod_file, std::strlen(user_file)) == 0) return 1;
  char* user_c = WithC(user_file);
  char* mod_c = WithC(mod_file);
  int same = -1;
  if (user_c != nullptr && mod_c != nullptr) same = CompareNumbers(data, user_c, mod_c);
  std::free(user_c);
  std::free(mod_c);
  if (same != -1) return same;
  return CompareNumbers(data, user_file, mod_file) == 1;
}

// The key of `pathname` in the canonical tables, in a heap string; null on failure.
char* get_absname_for_canonical(tFileOpsData* data, const char* pathname);

// The canonical pathname of a key registered for the first time: the first absolute
// name registered for the same file, or the key itself.
const char* register_canonical_in_by_unique_fileno(tFileOpsData* data, const char* key) {
  tUniqueFileno fileno;
  if (!get_unique_file_number(data, key, &fileno)) return key;
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->canonical_by_unique_fileno, &fileno, &is_new);
  if (entry != nullptr && !is_new) return static_cast<const char*>(entry->clientData);
  if (entry != nullptr) entry->clientData = strdup(key);
  if (entry == nullptr || entry->clientData == nullptr) {
    LogFailure(data, "Failure: register_canonical_in_by_unique_fileno()\n");
    if (entry != nullptr) CU_DeleteHashEntry(entry);
    return key;
  }
  return static_cast<const char*>(entry->clientData);
}

void register_canonical_in_by_checksum(tFileOpsData* data, const char* key,
                                       const char* checksum) {
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->canonical_by_checksum, checksum, &is_new);
  if (entry != nullptr && !is_new) {
    do_dp(Filenames(data), "Duplicate files for checksum: canonical = '%s'; other = '%s'\n",
          dprint_check_str(static_cast<const char*>(entry->clientData)), dprint_check_str(key));
    return;
  }
  if (entry != nullptr) entry->clientData = strdup(key);
  if (entry == nullptr || entry->clientData == nullptr) {
    LogFailure(data, "Failure: register_canonical_in_by_checksum()\n");
    if (entry != nullptr) CU_DeleteHashEntry(entry);
  }
}

bool IsPseudoFilename(const char* text) {
  size_t n = std::strlen(text);
  return n >= 2 && text[0] == '<' && text[n - 1] == '>';
}

// The texts of a pathname and an optional checksum; false with a TypeError set when
// either is no string.
bool TextsOf(XPyObject* pathname, XPyObject* checksum, const char** path_text,
             const char** checksum_text) {
  *path_text = pystring_to_c_string(pathname);
  *checksum_text = nullptr;
  if (*path_text != nullptr && checksum != nullptr && checksum != api.Py_None)
    *checksum_text = pystring_to_c_string(checksum);
  bool ok = *path_text != nullptr &&
            (checksum == nullptr || checksum == api.Py_None || *checksum_text != nullptr);
  if (!ok)
    api.PyErr_SetString(api.PyExc_TypeError, "the pathname and the checksum must be strings");
  return ok;
}

}  // namespace

void set_file_ops_clock(long long (*clock)()) { gClock = clock != nullptr ? clock : SystemClock; }

tFileOpsData* create_file_ops_data(tDPData* dp) {
  auto* data = static_cast<tFileOpsData*>(std::calloc(1, sizeof(tFileOpsData)));
  if (data == nullptr) return nullptr;
  data->dp = dp;
  CU_InitHashTable(&data->absname_cache, 0);
  CU_InitHashTable(&data->lower_absname_cache, 0);
  CU_InitHashTable(&data->not_found_table, 0);
#ifdef _WIN32
  CU_InitHashTable(&data->samefile_name_cache, 0);
#endif
  CU_InitHashTable(&data->stat_cache, 0);
  CU_InitHashTable(&data->unique_fileno_cache, 0);
  CU_InitHashTable(&data->canonical_by_unique_fileno, sizeof(tUniqueFileno));
  CU_InitHashTable(&data->canonical_by_name, 0);
  CU_InitHashTable(&data->canonical_by_checksum, 0);
  CU_InitHashTable(&data->checksum_by_name, 0);
  data->os_mod = get_imported_module("os");
  if (data->os_mod == nullptr) LogFailure(data, "Failure to find os module\n");
  XPy_DoIncRef(api.Py_None);
  data->checksum_callback = api.Py_None;
  return data;
}

void destroy_file_ops_data(tFileOpsData* data) {
  if (data == nullptr) return;
  do_dp(Filenames(data), "In destroy_file_ops_data()\n");
  for (CUt_HashTable* table :
       {&data->absname_cache, &data->lower_absname_cache, &data->stat_cache,
        &data->unique_fileno_cache, &data->canonical_by_unique_fileno, &data->canonical_by_name,
        &data->canonical_by_checksum, &data->checksum_by_name})
    CU_DeallocHashTable(table);
  // Its values are times, not blocks.
  CU_DeleteHashTable(&data->not_found_table);
#ifdef _WIN32
  CU_DeallocHashTable(&data->samefile_name_cache);
#endif
  XPy_DoXDecRef(data->os_mod);
  XPy_DoXDecRef(data->checksum_callback);
  std::free(data);
}

char* fold_posix_absname(const char* cwd, const char* name, tSingleDPData* log) {
  if (name[0] == '/') return strdup(name);
  size_t cwd_len = std::strlen(cwd), name_len = std::strlen(name);
  bool slash = cwd_len > 0 && cwd[cwd_len - 1] != '/';
  char* joined = static_cast<char*>(std::malloc(cwd_len + slash + name_len + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, cwd, cwd_len);
  if (slash) joined[cwd_len] = '/';
  std::memcpy(joined + cwd_len + slash, name, name_len + 1);
  do_dp(log, "In __posix_absname: resolving %s in %s\n", dprint_check_str(name),
        dprint_check_str(cwd));
  Parts parts;
  if (!split_string(joined, &parts)) {
    std::free(joined);
    return nullptr;
  }
  bool rooted = parts.count > 0 && parts.items[0][0] == '\0';
  for (int i = 0; i < parts.count;) {
    const char* part = parts.items[i];
    if (log != nullptr) do_dp(log, "parts[%i] = %s\n", i, dprint_check_str(part));
    if (std::strcmp(part, ".") == 0 || (part[0] == '\0' && i > 0)) {
      parts.remove(i, 1);
    } else if (std::strcmp(part, "..") == 0) {
      // A ".." directly under the root is dropped alone.
      if (i > 0 && !(i == 1 && rooted)) {
        parts.remove(i - 1, 2);
        --i;
      } else {
        parts.remove(i, 1);
      }
    } else {
      ++i;
    }
  }
  // The root alone joins to nothing; it is still the root.
  char* out = parts.count == 1 && rooted ? strdup("/") : join_string(parts);
  std::free(joined);
  return out;
}

namespace {

// The POSIX absolute name of `name`, cached, with the working directory from `get_cwd`
// (a heap string, or null).
const char* PosixAbsname(tFileOpsData* data, const char* name, char* (*get_cwd)(tFileOpsData*)) {
  CUt_HashEntry* cached = CU_FindHashEntry(&data->absname_cache, name);
  if (cached != nullptr) return static_cast<const char*>(cached->clientData);
  char* folded;
  if (name[0] == '/') {
    folded = strdup(name);
  } else {
    char* cwd = get_cwd(data);
    if (cwd == nullptr) {
      do_dp(Filenames(data), "getcwd() returned NULL; errno = %i\n", errno);
      return nullptr;
    }
    folded = fold_posix_absname(cwd, name, Filenames(data));
    std::free(cwd);
  }
  if (folded == nullptr) return nullptr;
  const char* stored = StoreCopy(&data->absname_cache, name, folded);
  std::free(folded);
  if (stored != nullptr)
    do_dp(Filenames(data), "resolved %s to %s\n", dprint_check_str(name), dprint_check_str(stored));
  return stored;
}

// The POSIX key of `pathname` in the canonical tables: its absolute name with a
// compiled file's last letter pruned, in a heap string; null on failure.
char* PosixCanonicalKey(tFileOpsData* data, const char* pathname) {
  char* copy = strdup(pathname);
  if (copy == nullptr) {
    LogFailure(data, "Failure: get_absname_for_canonical()\n");
    return nullptr;
  }
  prune_py_c_or_o(copy);
  if (copy[0] == '/') return copy;
  const char* absname = get_absname(data, copy);
  std::free(copy);
  return absname != nullptr ? strdup(absname) : nullptr;
}

}  // namespace

#ifdef _WIN32
const char* get_absname(tFileOpsData* data, const char* name) {
  return get_absname_win32(data, name, 0);
}
#else
const char* get_absname(tFileOpsData* data, const char* name) {
  return PosixAbsname(data, name, [](tFileOpsData*) { return call_get_cwd(); });
}
#endif

tStatStruct* tracer_stat(tFileOpsData* data, const char* name) {
  CUt_HashEntry* cached = CU_FindHashEntry(&data->stat_cache, name);
  if (cached != nullptr) return static_cast<tStatStruct*>(cached->clientData);
  long long now = gClock();
  if (MarkedMissing(data, name, now)) return nullptr;
  auto* record = static_cast<tStatStruct*>(std::malloc(sizeof(tStatStruct)));
  if (record == nullptr) return nullptr;
  if (stat(name, record) != 0) {
    std::free(record);
    mark_not_found(data, name, now);
    return nullptr;
  }
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->stat_cache, name, &is_new);
  if (entry == nullptr) {
    std::free(record);
    return nullptr;
  }
  entry->clientData = record;
  return record;
}

#ifdef _WIN32
namespace {

// Under a Cygwin runtime: the low 32 bits of the device and inode that its `os.stat`
// gives, cached in `stat_cache`; 1, or 0 for a missing file.
int CygwinFileNumber(tFileOpsData* data, const char* name, tUniqueFileno* out) {
  std::uint32_t* pair = nullptr;
  if (CUt_HashEntry* hit = CU_FindHashEntry(&data->stat_cache, name)) {
    pair = static_cast<std::uint32_t*>(hit->clientData);
  } else {
    long long now = gClock();
    if (MarkedMissing(data, name, now)) return 0;
    std::uint32_t found[2];
    if (call_stat(data, name, found) != 0) {
      mark_not_found(data, name, now);
      return 0;
    }
    pair = static_cast<std::uint32_t*>(std::malloc(sizeof found));
    int is_new;
    CUt_HashEntry* entry =
        pair != nullptr ? CU_CreateHashEntry(&data->stat_cache, name, &is_new) : nullptr;
    if (entry == nullptr) {
      std::free(pair);
      return 0;
    }
    std::memcpy(pair, found, sizeof found);
    entry->clientData = pair;
  }
  *out = {pair[0], pair[1]};
  return 1;
}

}  // namespace

int get_unique_file_number(tFileOpsData* data, const char* name, tUniqueFileno* out) {
  if (is_cygwin) return CygwinFileNumber(data, name, out);
  int exists = 0;
  if (win32_get_unique_fileno(data, name, out, &exists) != 0) return 0;
  return exists;
}
#else
namespace {
char* get_absname_for_canonical(tFileOpsData* data, const char* pathname) {
  return PosixCanonicalKey(data, pathname);
}
}  // namespace

int get_unique_file_number(tFileOpsData* data, const char* name, tUniqueFileno* out) {
  tStatStruct* st = tracer_stat(data, name);
  if (st == nullptr) return 0;
  *out = FilenoOf(st);
  return 1;
}

int samefile(tFileOpsData* data, const char* user_file, const char* mod_file) {
  return SameByNumbers(data, user_file, mod_file);
}
#endif

void prune_py_c_or_o(char* s) {
  size_t n = std::strlen(s);
  if (n <= 3) return;
  const char* tail = s + n - 4;
  char last = static_cast<char>(tail[3] | 0x20);
  if (tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'y' &&
      (last == 'c' || last == 'o'))
    s[n - 1] = '\0';
}

const char* lookup_canonical_pathname(tFileOpsData* data, const char* pathname,
                                      const char* checksum) {
  char* key = get_absname_for_canonical(data, pathname);
  if (key == nullptr) return nullptr;
  const char* found = nullptr;
  tUniqueFileno fileno;
  if (CUt_HashEntry* e = CU_FindHashEntry(&data->canonical_by_name, key)) {
    found = static_cast<const char*>(e->clientData);
  } else if (get_unique_file_number(data, key, &fileno) &&
             (e = CU_FindHashEntry(&data->canonical_by_unique_fileno, &fileno)) != nullptr) {
    found = static_cast<const char*>(e->clientData);
  } else if (checksum != nullptr && checksum[0] != '\0' &&
             (e = CU_FindHashEntry(&data->canonical_by_checksum, checksum)) != nullptr) {
    found = static_cast<const char*>(e->clientData);
  }
  std::free(key);
  return found;
}

const char* register_canonical_pathname(tFileOpsData* data, const char* pathname,
                                        const char* checksum, int* is_new) {
  if (is_new != nullptr) *is_new = 0;
  char* key = get_absname_for_canonical(data, pathname);
  if (key == nullptr) {
    LogFailure(data, "Failure: register_canonical_pathname()\n");
    return nullptr;
  }
  int fresh;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->canonical_by_name, key, &fresh);
  if (entry != nullptr && fresh) {
    entry->clientData = strdup(register_canonical_in_by_unique_fileno(data, key));
    if (entry->clientData == nullptr) {
      CU_DeleteHashEntry(entry);
      entry = nullptr;
    } else if (is_new != nullptr) {
      *is_new = 1;
    }
  }
  if (entry == nullptr) {
    LogFailure(data, "Failure: register_canonical_pathname()\n");
    std::free(key);
    return nullptr;
  }
  if (checksum != nullptr && checksum[0] != '\0') {
    register_canonical_in_by_checksum(data, key, checksum);
    int first;
    CUt_HashEntry* known = CU_CreateHashEntry(&data->checksum_by_name, key, &first);
    char* copy = known != nullptr ? strdup(checksum) : nullptr;
    if (copy != nullptr) {
      std::free(known->clientData);
      known->clientData = copy;
    } else if (known != nullptr && first) {
      CU_DeleteHashEntry(known);
    }
  }
  std::free(key);
  return static_cast<const char*>(entry->clientData);
}

const char* registered_checksum(tFileOpsData* data, const char* pathname) {
  char* key = get_absname_for_canonical(data, pathname);
  if (key == nullptr) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    return nullptr;
  }
  CUt_HashEntry* e = CU_FindHashEntry(&data->checksum_by_name, key);
  std::free(key);
  return e != nullptr ? static_cast<const char*>(e->clientData) : nullptr;
}

XPyObject* lookup_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                           XPyObject* checksum) {
  const char *path_text, *checksum_text;
  if (!TextsOf(pathname, checksum, &path_text, &checksum_text)) return nullptr;
  if (IsPseudoFilename(path_text)) {
    XPy_DoIncRef(pathname);
    return pathname;
  }
  const char* found = lookup_canonical_pathname(data, path_text, checksum_text);
  if (found != nullptr) return XPy_MakeNameObject(found);
  if (api.PyErr_Occurred()) {
    do_dp(data->dp != nullptr ? data->dp->internal_failures : nullptr,
          "Failure in get_canonical_pathname_pystr()\n");
    do_dp_logexception(data->dp != nullptr ? data->dp->internal_failures : nullptr);
    return nullptr;
  }
  return XPy_NewNone();
}

XPyObject* register_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                             XPyObject* checksum) {
  const char *path_text, *checksum_text;
  if (!TextsOf(pathname, checksum, &path_text, &checksum_text)) return nullptr;
  if (IsPseudoFilename(path_text)) return XPy_MakeNameObject(path_text);
  const char* canonical = register_canonical_pathname(data, path_text, checksum_text, nullptr);
  // The failure is logged and cleared already; the caller gets None.
  if (canonical == nullptr) return XPy_NewNone();
  do_dp(Filenames(data), "Registered canonical in register_canonical_pathname_pystr()\n");
  do_dp(Filenames(data), "  pathname=%s\n", dprint_check_str(path_text));
  do_dp(Filenames(data), "  canonical=%s\n", dprint_check_str(canonical));
  return XPy_MakeNameObject(canonical);
}

int set_checksum_callback(tFileOpsData* data, XPyObject* callback) {
  XPyObject* old = data->checksum_callback;
  XPy_DoIncRef(callback);
  data->checksum_callback = callback;
  XPy_DoXDecRef(old);
  return 0;
}

XPyObject* get_checksum_for_pathname(tFileOpsData* data, XPyObject* pathname) {
  XPyObject* callback = data->checksum_callback;
  if (callback == nullptr || callback == api.Py_None) return XPy_NewNone();
  XPyObject* checksum = do_one_arg_call(callback, pathname);
  if (checksum != nullptr) return checksum;
  LogFailure(data, "Failure in get_checksum_for_pathname()\n");
  return XPy_NewNone();
}

#ifdef _WIN32
// ---------------------------------------------------------------------------
// The Windows form.

namespace {

constexpr int kMaxPath = 32000;
wchar_t gWideBuffer[kMaxPath + 1];
char gNarrowBuffer[kMaxPath + 1];

UINT CodePage() { return api.major_version >= 3 ? CP_UTF8 : CP_ACP; }

void LowerWide(wchar_t* text) {
  for (; *text; ++text) *text = static_cast<wchar_t>(std::towlower(*text));
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Drive, UNC (server, share and a further part) and long-path names are absolute.
bool IsAbsoluteWin32(const char* name) {
  if (IsSeparator(name[0]) && IsSeparator(name[1])) {
    if (name[2] == '?' && IsSeparator(name[3])) return true;
    int more = 0;
    for (const char* p = name + 2; *p; ++p) more += IsSeparator(*p);
    if (more >= 2) return true;
  }
  return name[0] != '\0' && name[1] == ':' && IsSeparator(name[2]);
}

// A heap copy of a static conversion's result (null stays null).
char* CopyOf(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// `name` without the last letter of a final ".pyc" (names longer than 4 bytes).
void DropPycC(char* name) {
  std::size_t n = std::strlen(name);
  if (n > 4 && _stricmp(name + n - 4, ".pyc") == 0) name[n - 1] = '\0';
}

}  // namespace

int utf8_or_ansi_to_wide(const char* text, int byte_count, wchar_t* buffer, int buffer_size,
                         int* needed) {
  int written = MultiByteToWideChar(CodePage(), 0, text, byte_count, buffer, buffer_size);
  if (written > 0) {
    *needed = written;
    return 0;
  }
  *needed = -1;
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    int size = MultiByteToWideChar(CodePage(), 0, text, byte_count, nullptr, 0);
    if (size > 0) *needed = size;
  }
  return -1;
}

wchar_t* to_wide_malloced(const char* text) {
  std::size_t bytes = std::strlen(text) + 1;
  if (bytes > std::size_t(INT_MAX)) return nullptr;
  int size = static_cast<int>(bytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* out = static_cast<wchar_t*>(std::malloc(std::size_t(size) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    int needed;
    if (utf8_or_ansi_to_wide(text, static_cast<int>(bytes), out, size, &needed) == 0) return out;
    std::free(out);
    if (needed <= size) return nullptr;
    size = needed;
  }
  return nullptr;
}

wchar_t* to_wide_static(const char* text) {
  std::size_t n = std::strlen(text);
  gWideBuffer[0] = L'\0';
  if (n == 0) return gWideBuffer;
  if (n > std::size_t(INT_MAX)) return nullptr;
  int written;
  if (utf8_or_ansi_to_wide(text, static_cast<int>(n), gWideBuffer, kMaxPath, &written) != 0)
    return nullptr;
  gWideBuffer[written] = L'\0';
  return gWideBuffer;
}

char* to_narrow_static(const wchar_t* text) {
  std::size_t n = std::wcslen(text);
  gNarrowBuffer[0] = '\0';
  if (n == 0) return gNarrowBuffer;
  if (n > std::size_t(INT_MAX)) return nullptr;
  int written = WideCharToMultiByte(CodePage(), 0, text, static_cast<int>(n), gNarrowBuffer,
                                    kMaxPath, nullptr, nullptr);
  if (written <= 0) return nullptr;
  gNarrowBuffer[written] = '\0';
  return gNarrowBuffer;
}

wchar_t* get_full_pathname_w(const wchar_t* name) {
  std::size_t n = std::wcslen(name);
  if (n >= 4294967294u) return nullptr;
  DWORD size = static_cast<DWORD>(n + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* out = static_cast<wchar_t*>(std::malloc(std::size_t(size) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    DWORD r = GetFullPathNameW(name, size, out, nullptr);
    if (r > 0 && r < size) return out;
    std::free(out);
    // Too small: the result is the size needed, terminator included.
    if (r == 0 || attempt == 1) return nullptr;
    size = r;
  }
  return nullptr;
}

char* find_absname_win32(tFileOpsData* data, const char* name, int lower_case) {
  do_dp(Filenames(data), "find_absname_win32(path = '%s')\n", dprint_check_str(name));
  wchar_t* wide = to_wide_malloced(name);
  wchar_t* full = wide != nullptr ? get_full_pathname_w(wide) : nullptr;
  std::free(wide);
  char* absname = nullptr;
  if (full != nullptr) {
    // The long form needs the file; a missing one keeps its full name.
    DWORD size = static_cast<DWORD>(std::wcslen(full) + 1);
    auto* long_name = static_cast<wchar_t*>(std::malloc(std::size_t(size) * sizeof(wchar_t)));
    DWORD r = long_name != nullptr ? GetLongPathNameW(full, long_name, size) : 0;
    if (r >= size) {
      std::free(long_name);
      size = r;
      long_name = static_cast<wchar_t*>(std::malloc(std::size_t(size) * sizeof(wchar_t)));
      r = long_name != nullptr ? GetLongPathNameW(full, long_name, size) : 0;
      if (r >= size) r = 0;
    }
    wchar_t* chosen = full;
    if (r > 0) chosen = long_name;
    if (lower_case) LowerWide(chosen);
    absname = CopyOf(to_narrow_static(chosen));
    std::free(long_name);
    std::free(full);
  }
  if (absname == nullptr) {
    LogFailure(data, "Failure in get_absname_win32()\n");
    return nullptr;
  }
  do_dp(Filenames(data), "absname = %s\n", dprint_check_str(absname));
  return absname;
}

const char* get_absname_win32(tFileOpsData* data, const char* name, int lower_case) {
  do_dp(Filenames(data), "get_absname_win32(path = '%s', lower_case = %d)\n",
        dprint_check_str(name), lower_case);
  if (is_cygwin) return PosixAbsname(data, name, call_get_cwd);
  if (name[0] == '\0') {
    do_dp(Filenames(data), "get_absname_win32() called with pathname = ''\n");
    name = ".";
  }
  CUt_HashTable* cache = lower_case ? &data->lower_absname_cache : &data->absname_cache;
  if (CUt_HashEntry* hit = CU_FindHashEntry(cache, name)) {
    const char* value = static_cast<const char*>(hit->clientData);
    do_dp(Filenames(data),
          lower_case ? "Found entry in lower_absname_cache for %s -> %s\n"
                     : "Found entry in absname_cache for %s -> %s\n",
          dprint_check_str(name), dprint_check_str(value));
    return value;
  }
  char* found = find_absname_win32(data, name, lower_case);
  if (found == nullptr) return nullptr;
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(cache, name, &is_new);
  if (entry == nullptr) {
    std::free(found);
    LogFailure(data, "Failure in get_absname_win32()\n");
    return nullptr;
  }
  entry->clientData = found;
  return found;
}

namespace {

char* get_absname_for_canonical(tFileOpsData* data, const char* pathname) {
  if (is_cygwin) return PosixCanonicalKey(data, pathname);
  char* key = nullptr;
  if (IsAbsoluteWin32(pathname)) {
    if (wchar_t* wide = to_wide_malloced(pathname)) {
      LowerWide(wide);
      key = CopyOf(to_narrow_static(wide));
      std::free(wide);
    } else {
      key = strdup(pathname);
    }
    if (key != nullptr) prune_py_c_or_o(key);
  } else if (char* copy = strdup(pathname)) {
    prune_py_c_or_o(copy);
    key = CopyOf(get_absname_win32(data, copy, 1));
    std::free(copy);
  }
  if (key == nullptr) LogFailure(data, "Failure: get_absname_for_canonical()\n");
  return key;
}

}  // namespace

int win32_get_unique_fileno(tFileOpsData* data, const char* name, tUniqueFileno* unique_fileno,
                            int* exists) {
  if (CUt_HashEntry* hit = CU_FindHashEntry(&data->unique_fileno_cache, name)) {
    std::memcpy(unique_fileno, hit->clientData, sizeof *unique_fileno);
    *exists = 1;
    return 0;
  }
  long long now = gClock();
  *exists = 0;
  if (MarkedMissing(data, name, now)) return 0;
  if (wchar_t* wide = to_wide_malloced(name)) {
    HANDLE file = CreateFileW(wide, FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::free(wide);
    if (file == INVALID_HANDLE_VALUE) {
      mark_not_found(data, name, now);
      return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL got = GetFileInformationByHandle(file, &info);
    BOOL closed = CloseHandle(file);
    if (!got) std::fputs("unsupported\n", stdout);
    if (got && closed) {
      tUniqueFileno number = {info.dwVolumeSerialNumber,
                              (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
      auto* block = static_cast<tUniqueFileno*>(std::malloc(sizeof number));
      int is_new;
      CUt_HashEntry* entry = nullptr;
      if (block != nullptr) entry = CU_CreateHashEntry(&data->unique_fileno_cache, name, &is_new);
      if (entry != nullptr) {
        *block = number;
        entry->clientData = block;
        *unique_fileno = number;
        *exists = 1;
        return 0;
      }
      std::free(block);
    }
  }
  LogFailure(data, "Failure in win32_get_unique_fileno()\n");
  return -1;
}

int samefile_using_unique_fileno(tFileOpsData* data, const char* user_file, const char* mod_file) {
  return SameByNumbers(data, user_file, mod_file);
}

int call_stat(tFileOpsData* data, const char* name, std::uint32_t* result) {
  if (data->os_mod == nullptr) return -1;
  XRef st(api.PyObject_CallMethod(data->os_mod, "stat", "s", name));
  if (!st) {
    // A missing file is no failure.
    if (api.PyErr_GivenExceptionMatches(api.PyErr_Occurred(), api.PyExc_OSError)) {
      api.PyErr_Clear();
      return -1;
    }
    LogFailure(data, "Call to os.stat failed\n");
    return -1;
  }
  const char* const fields[] = {"st_dev", "st_ino"};
  for (int i = 0; i < 2; ++i) {
    XRef value(api.PyObject_GetAttrString(st.get(), fields[i]));
    if (!value) {
      LogFailure(data, "Call to os.stat failed\n");
      return -1;
    }
    long long number = api.PyLong_AsLongLong(value.get());
    if (number == -1 && api.PyErr_Occurred()) {
      LogFailure(data, "Call to os.stat failed\n");
      return -1;
    }
    result[i] = static_cast<std::uint32_t>(number);
  }
  return 0;
}

char* call_get_cwd(tFileOpsData* data) {
  if (data->os_mod == nullptr) return nullptr;
  XRef cwd(api.PyObject_CallMethod(data->os_mod, "getcwd", nullptr));
  const char* text = nullptr;
  if (cwd) {
    text = api.major_version >= 3 ? api.Private_PyUnicode_AsString(cwd.get())
                                  : api.PyString_AsString(cwd.get());
  }
  char* copy = text != nullptr ? strdup(text) : nullptr;
  if (copy == nullptr) LogFailure(data, "Call to os.getcwd() failed\n");
  return copy;
}

int samefile(tFileOpsData* data, const char* user_file, const char* mod_file) {
  do_dp(Filenames(data), "**** SAMEFILE %s %s\n", dprint_check_str(user_file),
        dprint_check_str(mod_file));
  if (gUseCanonicalPathnames || is_cygwin)
    return samefile_using_unique_fileno(data, user_file, mod_file);
  bool equal;
  if (api.major_version >= 3) {
    wchar_t* a = to_wide_malloced(user_file);
    wchar_t* b = a != nullptr ? to_wide_malloced(mod_file) : nullptr;
    if (b == nullptr) {
      std::free(a);
      LogFailure(data, "Failure in samefile()\n");
      return 0;
    }
    equal = CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
    std::free(a);
    std::free(b);
  } else {
    equal = _stricmp(user_file, mod_file) == 0;
  }
  if (equal) {
    do_dp(Filenames(data), "%%%%%%%%%%%%%%%%%%%%%% RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n");
    return 1;
  }
  auto* user_name = static_cast<char*>(std::malloc(kMaxPath + 1));
  auto* mod_name = static_cast<char*>(std::malloc(kMaxPath + 1));
  if (user_name == nullptr || mod_name == nullptr) {
    std::free(user_name);
    std::free(mod_name);
    LogFailure(data, "Failure in samefile()\n");
    return 0;
  }
  int answer = 0;
  if (get_samefile_name(data, user_file, user_name) &&
      get_samefile_name(data, mod_file, mod_name)) {
    do_dp(Filenames(data), "Full names %s %s\n", user_name, mod_name);
    DropPycC(user_name);
    DropPycC(mod_name);
    answer = std::strlen(user_name) == std::strlen(mod_name) && _stricmp(user_name, mod_name) == 0;
  }
  do_dp(Filenames(data), "  returning %d\n", answer);
  std::free(user_name);
  std::free(mod_name);
  return answer;
}

int get_samefile_name(tFileOpsData* data, const char* name, char* buffer) {
  if (CUt_HashEntry* hit = CU_FindHashEntry(&data->samefile_name_cache, name)) {
    std::snprintf(buffer, kMaxPath + 1, "%s", static_cast<const char*>(hit->clientData));
    return 1;
  }
  long long now = gClock();
  if (MarkedMissing(data, name, now)) return 0;
  wchar_t* wide = to_wide_static(name);
  wchar_t* full = wide != nullptr ? get_full_pathname_w(wide) : nullptr;
  char* full_name = full != nullptr ? CopyOf(to_narrow_static(full)) : nullptr;
  std::free(full);
  if (full_name == nullptr) return 0;
  bool full_marked = MarkedMissing(data, full_name, now);
  int found = 0;
  if (!full_marked && get_lower_short_pathname(data, full_name, buffer)) {
    StoreCopy(&data->samefile_name_cache, name, buffer);
    found = 1;
  } else {
    mark_not_found(data, name, now);
    if (!full_marked) mark_not_found(data, full_name, now);
  }
  std::free(full_name);
  return found;
}

int get_lower_short_pathname(tFileOpsData* data, const char* full_name, char* buffer) {
  do_dp(Filenames(data), "CHECK1 %s\n", dprint_check_str(full_name));
  wchar_t* wide = to_wide_malloced(full_name);
  auto* short_name = static_cast<wchar_t*>(std::malloc((kMaxPath + 1) * sizeof(wchar_t)));
  DWORD r = 0, error = 0;
  if (wide != nullptr && short_name != nullptr) {
    r = GetShortPathNameW(wide, short_name, kMaxPath);
    error = GetLastError();
  }
  do_dp(Filenames(data), "CHECK2 %ld\n", long(r));
  int ok = 0;
  if (r >= 1 && r <= DWORD(kMaxPath)) {
    short_name[r] = L'\0';
    LowerWide(short_name);
    const char* narrow = to_narrow_static(short_name);
    if (narrow != nullptr && std::strlen(narrow) <= std::size_t(kMaxPath)) {
      std::memcpy(buffer, narrow, std::strlen(narrow) + 1);
      do_dp(Filenames(data), "CHECK3 %s\n", buffer);
      ok = 1;
    }
  } else if (r == 0 && error == ERROR_NOT_SUPPORTED) {
    ok = get_short_name_by_parts(data, full_name, buffer);
  }
  std::free(wide);
  std::free(short_name);
  return ok;
}

int get_short_name_by_parts(tFileOpsData* data, const char* name, char* result) {
  std::size_t n = std::strlen(name);
  if (n > std::size_t(kMaxPath)) return 0;
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  for (char* p = copy; *p; ++p)
    if (*p == '/') *p = '\\';
  while (n > 1 && copy[n - 1] == '\\') copy[--n] = '\0';
  do_dp(Filenames(data), "CANONICAL %s\n", copy);
  result[0] = '\0';
  std::size_t at = 0;
  int ok = 1;
  if (n >= 2 && copy[1] == ':') {
    std::memcpy(result, copy, 2);
    result[2] = '\0';
    do_dp(Filenames(data), "DRIVE LETTER %.2s, RESULT: %s\n", copy, result);
    const char* slash = std::strchr(copy, '\\');
    if (slash == nullptr) {
      std::strcat(result, "\\");
      at = n;
    } else {
      at = std::size_t(slash - copy) + 1;
    }
  }
  while (ok && at < n) {
    std::size_t end = at;
    while (end < n && copy[end] != '\\') ++end;
    char saved = copy[end];
    copy[end] = '\0';
    if (end > at) ok = append_short_part(data, copy, result);
    copy[end] = saved;
    at = end + 1;
  }
  std::free(copy);
  return ok;
}

int append_short_part(tFileOpsData* data, const char* name_prefix, char* result) {
  static const char kLongPrefix[] = "\\\\?\\";
  std::size_t n = std::strlen(name_prefix);
  if (n + sizeof kLongPrefix - 1 > std::size_t(kMaxPath)) return 0;
  auto* query = static_cast<char*>(std::malloc(n + sizeof kLongPrefix));
  if (query == nullptr) return 0;
  std::memcpy(query, kLongPrefix, sizeof kLongPrefix - 1);
  std::memcpy(query + sizeof kLongPrefix - 1, name_prefix, n + 1);
  wchar_t* wide = to_wide_malloced(query);
  std::free(query);
  if (wide == nullptr) return 0;
  WIN32_FIND_DATAW entry;
  HANDLE found = FindFirstFileW(wide, &entry);
  std::free(wide);
  if (found == INVALID_HANDLE_VALUE) return 0;
  FindClose(found);
  const char* part =
      to_narrow_static(entry.cAlternateFileName[0] ? entry.cAlternateFileName : entry.cFileName);
  std::size_t have = std::strlen(result);
  if (part == nullptr || have + 1 + std::strlen(part) > std::size_t(kMaxPath)) return 0;
  result[have] = '\\';
  std::memcpy(result + have + 1, part, std::strlen(part) + 1);
  do_dp(Filenames(data), "Short part: %s\n", name_prefix);
  do_dp(Filenames(data), "Current result: %s\n", result);
  return 1;
}
#endif
