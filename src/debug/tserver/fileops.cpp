// File operations of the tracer runtime, POSIX form.
#include "debug/tserver/fileops.h"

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

bool __split_string(char* text, Parts* parts) {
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

char* __join_string(const Parts& parts) {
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

void mark_not_found(tFileOpsData* data, const char* name, long long now) {
  int is_new;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->not_found_table, name, &is_new);
  if (entry != nullptr) entry->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(now));
}

tUniqueFileno FilenoOf(const tStatStruct* st) {
  return {static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

bool SameFile(const tStatStruct* a, const tStatStruct* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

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
int samefile_using_unique_fileno(tFileOpsData* data, const char* a, const char* b) {
  tStatStruct* sa = __tracer_stat(data, a);
  tStatStruct* sb = sa != nullptr ? __tracer_stat(data, b) : nullptr;
  if (sa == nullptr || sb == nullptr) return -1;
  return SameFile(sa, sb);
}

// The key of `pathname` in the canonical tables: its absolute name with a compiled
// file's last letter pruned, in a heap string; null on failure.
char* get_absname_for_canonical(tFileOpsData* data, const char* pathname) {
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
  *path_text = _pystring_to_c_string(pathname);
  *checksum_text = nullptr;
  if (*path_text != nullptr && checksum != nullptr && checksum != api.Py_None)
    *checksum_text = _pystring_to_c_string(checksum);
  bool ok = *path_text != nullptr &&
            (checksum == nullptr || checksum == api.Py_None || *checksum_text != nullptr);
  if (!ok)
    api.PyErr_SetString(api.PyExc_TypeError, "the pathname and the checksum must be strings");
  return ok;
}

XPyObject* NewNone() {
  XPy_DoIncRef(api.Py_None);
  return api.Py_None;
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
  CU_InitHashTable(&data->stat_cache, 0);
  CU_InitHashTable(&data->unique_fileno_cache, 0);
  CU_InitHashTable(&data->canonical_by_unique_fileno, sizeof(tUniqueFileno));
  CU_InitHashTable(&data->canonical_by_name, 0);
  CU_InitHashTable(&data->canonical_by_checksum, 0);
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
        &data->canonical_by_checksum})
    CU_DeallocHashTable(table);
  // Its values are times, not blocks.
  CU_DeleteHashTable(&data->not_found_table);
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
  if (!__split_string(joined, &parts)) {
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
  char* out = parts.count == 1 && rooted ? strdup("/") : __join_string(parts);
  std::free(joined);
  return out;
}

const char* get_absname(tFileOpsData* data, const char* name) {
  CUt_HashEntry* cached = CU_FindHashEntry(&data->absname_cache, name);
  if (cached != nullptr) return static_cast<const char*>(cached->clientData);
  char* folded;
  if (name[0] == '/') {
    folded = strdup(name);
  } else {
    char* cwd = call_get_cwd();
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

tStatStruct* __tracer_stat(tFileOpsData* data, const char* name) {
  CUt_HashEntry* cached = CU_FindHashEntry(&data->stat_cache, name);
  if (cached != nullptr) return static_cast<tStatStruct*>(cached->clientData);
  long long now = gClock();
  CUt_HashEntry* missing = CU_FindHashEntry(&data->not_found_table, name);
  if (missing != nullptr) {
    long long when = static_cast<long long>(reinterpret_cast<intptr_t>(missing->clientData));
    long long age = now - when;
    if (age <= kNotFoundSeconds && age >= -kNotFoundSeconds) return nullptr;
    CU_DeleteHashEntry(missing);
  }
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

int get_unique_file_number(tFileOpsData* data, const char* name, tUniqueFileno* out) {
  tStatStruct* st = __tracer_stat(data, name);
  if (st == nullptr) return 0;
  *out = FilenoOf(st);
  return 1;
}

int samefile(tFileOpsData* data, const char* user_file, const char* mod_file) {
  if (std::strncmp(user_file, mod_file, std::strlen(user_file)) == 0) return 1;
  char* user_c = WithC(user_file);
  char* mod_c = WithC(mod_file);
  int same = -1;
  if (user_c != nullptr && mod_c != nullptr) same = samefile_using_unique_fileno(data, user_c, mod_c);
  std::free(user_c);
  std::free(mod_c);
  if (same != -1) return same;
  return samefile_using_unique_fileno(data, user_file, mod_file) == 1;
}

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
  if (checksum != nullptr && checksum[0] != '\0')
    register_canonical_in_by_checksum(data, key, checksum);
  std::free(key);
  return static_cast<const char*>(entry->clientData);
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
  return NewNone();
}

XPyObject* register_canonical_pathname_pystr(tFileOpsData* data, XPyObject* pathname,
                                             XPyObject* checksum) {
  const char *path_text, *checksum_text;
  if (!TextsOf(pathname, checksum, &path_text, &checksum_text)) return nullptr;
  if (IsPseudoFilename(path_text)) return XPy_MakeNameObject(path_text);
  const char* canonical = register_canonical_pathname(data, path_text, checksum_text, nullptr);
  // The failure is logged and cleared already; the caller gets None.
  if (canonical == nullptr) return NewNone();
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
  if (callback == nullptr || callback == api.Py_None) return NewNone();
  XPyObject* checksum = do_one_arg_call(callback, pathname);
  if (checksum != nullptr) return checksum;
  LogFailure(data, "Failure in get_checksum_for_pathname()\n");
  return NewNone();
}
