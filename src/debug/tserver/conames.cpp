// Code-object pathnames: which file name the tracer reports for a frame's code, decided
// once and kept with the code object (in its extra data from 3.7 on, else in a
// dictionary by address), the registration walks over a module's globals, and the
// cached any-breakpoints answer with its version object.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "debug/tserver/fasttracer.h"

namespace {

constexpr std::size_t kMaxCodefile = 32000;
constexpr char kShellPrefix[] = "x-zirkide-python-shell://";
constexpr std::size_t kShellPrefixLen = sizeof(kShellPrefix) - 1;

// -1: not asked yet; -2: no index, the fallback dictionary holds the entries.
XPy_ssize_t s_code_extra_index = -1;

void LogF(const char* format, const char* a) {
  if (gDPrintfFile != nullptr) do_dprintf(kLogFilenames, format, dprint_check_str(a));
}

void LogExc(const char* what) {
  if (gDPrintfFile == nullptr) return;
  do_dprintf(kLogInternalFailures, "%s", what);
  do_dlogexception();
}

// The text of a string of the running major version, or null (no error set).
const char* TextOf(XPyObject* obj) {
  if (obj == nullptr) return nullptr;
  if (!TracerPy3()) {
    if (XPy_IsInstanceOf(obj, api.PyString_Type_ptr)) return api.PyString_AsString(obj);
    return nullptr;
  }
  if (!XPy_IsInstanceOf(obj, api.PyUnicode_Type_ptr)) return nullptr;
  const char* text = api.Private_PyUnicode_AsString(obj);
  if (text == nullptr) api.PyErr_Clear();
  return text;
}

XPy_ssize_t CodeExtraIndex() {
  if (s_code_extra_index == -1) {
    if (!TracerAtLeast(7)) {
      s_code_extra_index = -2;
    } else {
      XPy_ssize_t index = api.Private_PyEval_RequestCodeExtraIndex(FreeExtraCodeData);
      s_code_extra_index = index < 0 ? -2 : index;
      if (index < 0 && api.PyErr_Occurred()) api.PyErr_Clear();
    }
  }
  return s_code_extra_index;
}

bool EndsLikeCompiled(char c) { return c == 'c' || c == 'o' || c == 'C' || c == 'O'; }

// The same name up to a compiled-file ending: the shorter length n is at least 3, the
// first n characters agree, and a longer one goes on with "c" or "o".
bool SameUpToCompiledEnding(const char* a, const char* b) {
  std::size_t la = std::strlen(a), lb = std::strlen(b);
  std::size_t n = la < lb ? la : lb;
  if (n < 3 || std::strncmp(a, b, n) != 0) return false;
  if (la == lb) return true;
  return EndsLikeCompiled(la > lb ? a[n] : b[n]);
}

const char* LastComponent(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

bool SameFileOnDisk(const char* a, const char* b) {
  struct stat sa, sb;
  if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the module's name stands for a readable code file: the module's file is a
// compiled one of the same base name whose source beside it is the code's file on disk
// (the code was compiled under another path and its file moved since).
bool PreferModuleName(const char* code_name, const char* module_name) {
  std::size_t len = std::strlen(module_name);
  if (len == 0 || len >= kMaxCodefile || !EndsLikeCompiled(module_name[len - 1])) return false;
  if (!SameUpToCompiledEnding(LastComponent(code_name), LastComponent(module_name))) return false;
  std::string source(module_name, len - 1);
  return SameFileOnDisk(source.c_str(), code_name);
}

// Before 3.7 the entries found last, by code object address, in front of the dictionary:
// the dictionary keeps both, so a slot stays valid until the clean-up drops entries
// (it empties the slots first).
struct tEntrySlot {
  XPyObject* co;
  XPyObject* entry;
};
constexpr std::size_t kEntrySlotCount = 64;
tEntrySlot gEntrySlots[kEntrySlotCount];

tEntrySlot& EntrySlotFor(XPyObject* co) {
  return gEntrySlots[(reinterpret_cast<std::uintptr_t>(co) >> 4) % kEntrySlotCount];
}

// The dictionary's entry for `co`, borrowed; null with no error when it has none.
XPyObject* FindEntryInDict(tCOPathnameTable* table, XPyObject* co) {
  CollectGarbage(table);
  if (table->filename_for_co == nullptr) return nullptr;
  tEntrySlot& slot = EntrySlotFor(co);
  if (slot.co == co) return slot.entry;
  XRef key(api.PyLong_FromVoidPtr(co));
  if (!key) return nullptr;
  XPyObject* found = api.PyDict_GetItemWithError(table->filename_for_co, key.get());
  if (found != nullptr) slot = tEntrySlot{co, found};
  return found;
}

XPyObject* GetEntryFromDict(tCOPathnameTable* table, XPyObject* co, int can_create) {
  XPyObject* found = FindEntryInDict(table, co);
  if (found != nullptr) return XRef::borrow(found).release();
  if (api.PyErr_Occurred()) return nullptr;
  if (!can_create) return XPy_NewNone();
  if (table->filename_for_co == nullptr) {
    table->filename_for_co = api.PyDict_New();
    if (table->filename_for_co == nullptr) return nullptr;
  }
  XRef key(api.PyLong_FromVoidPtr(co));
  if (!key) return nullptr;
  XRef entry(CreateNewEntry());
  if (!entry || api.PyDict_SetItem(table->filename_for_co, key.get(), entry.get()) < 0)
    return nullptr;
  XPy_DoIncRef(co);  // the table keeps the code object, so its address stays its key
  return entry.release();
}

// Where a list keeps its item array: after the header's type and the size, once a live
// two-item list confirms it; -1 where it does not (the API reads the items), -2 until
// asked.
XPy_ssize_t gListItemsAt = -2;

inline XPy_ssize_t ListItemsOffset() {
  if (gListItemsAt != -2) return gListItemsAt;
  gListItemsAt = -1;
  if (api.pyobject_offsets.type == -1) return -1;
  const auto pointer = static_cast<XPy_ssize_t>(sizeof(void*));
  const XPy_ssize_t size_at = api.pyobject_offsets.type + pointer;
  const XPy_ssize_t items_at = size_at + pointer;
  XRef list(api.PyList_New(2));
  if (!list) {
    api.PyErr_Clear();
    return -1;
  }
  XPy_DoIncRef(api.Py_True);
  api.PyList_SetItem(list.get(), 0, XPy_NewNone());
  api.PyList_SetItem(list.get(), 1, api.Py_True);
  auto** items = XPy_ReadField<XPyObject**>(list.get(), items_at);
  if (XPy_ReadField<XPy_ssize_t>(list.get(), size_at) == 2 && items != nullptr &&
      items[0] == api.Py_None && items[1] == api.Py_True)
    gListItemsAt = items_at;
  return gListItemsAt;
}

// Item `i` of a code object's entry, borrowed, or null (no error left).  Every entry is
// a list the tracer made with all its slots, so its length is not asked.
inline XPyObject* EntryItem(XPyObject* entry, int i) {
  XPy_ssize_t at = ListItemsOffset();
  if (at >= 0) return XPy_ReadField<XPyObject**>(entry, at)[i];
  XPyObject* item = api.PyList_GetItem(entry, i);
  if (item == nullptr) api.PyErr_Clear();
  return item;
}

// The entry of `co`, borrowed (held by the code object or the table), or null with no
// error when it has none.
XPyObject* BorrowCodeObjectEntry(tCOPathnameTable* table, XPyObject* co) {
  XPy_ssize_t index = CodeExtraIndex();
  XPyObject* entry = nullptr;
  if (index == -2) {
    entry = FindEntryInDict(table, co);
  } else {
    void* extra = nullptr;
    if (api.Private_PyCode_GetExtra(co, index, &extra) == 0) entry = static_cast<XPyObject*>(extra);
  }
  if (entry == nullptr) api.PyErr_Clear();
  return entry;
}

// The context of one registration walk over a module's globals.
struct tRegisterMatching {
  tCOPathnameTable* table;
  const char* pathname;
  XPyObject* globals;  // functions whose own globals are this dict belong to the module
  int force;
  XPyObject* seen_ids;  // addresses of the dicts walked already
};

int RegisterMatchingFunction(tRegisterMatching* ctx, XPyObject* obj, int depth);

}  // namespace

int is_pseudo_name(const char* name) {
  std::size_t len = std::strlen(name);
  return len == 0 || (name[0] == '<' && name[len - 1] == '>');
}

int is_special_filename(const char* name) {
  if (name == nullptr) return 0;
  return std::strlen(name) > kShellPrefixLen - 1 &&
         std::strncmp(name, kShellPrefix, kShellPrefixLen) == 0;
}

int always_use_co_filename(XPyObject* co_filename) {
  const char* text = TextOf(co_filename);
  if (text == nullptr || std::strncmp(text, "<frozen ", 8) == 0) return 0;
  return is_special_filename(text) || is_pseudo_name(text);
}

void InitCOPathnameTable(tCOPathnameTable* table, tFileOpsData* file_ops_data) {
  table->filename_for_co = nullptr;
  table->collect_count = 0;
  table->file_ops_data = file_ops_data;
  table->codefile[0] = '\0';
  table->filestring = XPy_MakeNameObject("__file__");
  if (table->filestring == nullptr) api.PyErr_Clear();
  table->bp_version = nullptr;
}

XPyObject* CreateNewEntry() {
  XRef entry(api.PyList_New(kEntrySlots));
  if (!entry) {
    LogExc("Failure: CreateNewEntry()\n");
    return nullptr;
  }
  for (int i = 0; i < kEntrySlots; ++i) api.PyList_SetItem(entry.get(), i, XPy_NewNone());
  return entry.release();
}

int CodeIsOptimized(tCOPathnameTable* table, XPyObject* co) {
  XRef entry(LookupCodeObjectEntry(table, co, 1));
  if (!entry) return -1;
  bool has_entry = entry.get() != api.Py_None;
  if (has_entry) {
    XPyObject* kept = api.PyList_GetItem(entry.get(), kEntryOptimized);
    if (kept == api.Py_True) return 1;
    if (kept == api.Py_False) return 0;
  }
  // Functions' code is optimized (no locals object): read once, kept with the entry.
  static XPyObject* flags_name;
  XRef flags(get_attrib(co, "co_flags", &flags_name));
  if (!flags) return -1;
  long value = TracerPy3() ? static_cast<long>(api.PyLong_AsLongLong(flags.get()))
                           : api.PyInt_AsLong(flags.get());
  if (value == -1 && api.PyErr_Occurred()) return -1;
  int optimized = (value & kCoOptimized) != 0 ? 1 : 0;
  if (has_entry) {
    XPyObject* answer = optimized ? api.Py_True : api.Py_False;
    XPy_DoIncRef(answer);
    if (api.PyList_SetItem(entry.get(), kEntryOptimized, answer) < 0) api.PyErr_Clear();
  }
  return optimized;
}

void FreeExtraCodeData(void* entry) {
  if (entry != nullptr) XPy_DoDecRef(static_cast<XPyObject*>(entry));
}

XPyObject* LookupCodeObjectEntry(tCOPathnameTable* table, XPyObject* co, int can_create) {
  if (co == nullptr) return XPy_NewNone();
  XPy_ssize_t index = CodeExtraIndex();
  if (index == -2) return GetEntryFromDict(table, co, can_create);
  void* extra = nullptr;
  if (api.Private_PyCode_GetExtra(co, index, &extra) != 0) return nullptr;
  if (extra != nullptr) return XRef::borrow(static_cast<XPyObject*>(extra)).release();
  if (!can_create) return XPy_NewNone();
  XRef entry(CreateNewEntry());
  if (!entry) return nullptr;
  if (api.Private_PyCode_SetExtra(co, index, entry.get()) != 0) return nullptr;
  XPy_DoIncRef(entry.get());  // the code object's own reference
  return entry.release();
}

const char* LookupCOPathname(tCOPathnameTable* table, XPyObject* co) {
  XRef entry(LookupCodeObjectEntry(table, co, 0));
  if (!entry) {
    LogExc("failure in LookupCOPathname()");
    return nullptr;
  }
  if (entry.get() == api.Py_None) {
    if (gDPrintfFile != nullptr) do_dprintf(kLogFilenames, "None entry in CO pathname table\n");
    return nullptr;
  }
  XPyObject* item = api.PyList_GetItem(entry.get(), 0);
  if (item == nullptr || !XPy_IsInstanceOf(item, api.PyBytes_Type_ptr)) {
    if (item == nullptr) api.PyErr_Clear();
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "None pathname in CO pathname table entry\n");
    return nullptr;
  }
  // The entry (held by the code object or the table) keeps the bytes alive.
  return api.PyBytes_AsString(item);
}

XPyObject* RegisteredPathnameKey(tCOPathnameTable* table, XPyObject* co) {
  XRef entry(LookupCodeObjectEntry(table, co, 0));
  if (!entry || entry.get() == api.Py_None) {
    if (!entry) api.PyErr_Clear();
    return nullptr;
  }
  XPyObject* bytes = api.PyList_GetItem(entry.get(), 0);
  const char* path = bytes != nullptr && XPy_IsInstanceOf(bytes, api.PyBytes_Type_ptr)
                         ? api.PyBytes_AsString(bytes)
                         : nullptr;
  if (path == nullptr || path[0] == '\0') {
    api.PyErr_Clear();
    return nullptr;
  }
  // Slot 1 keeps (registered bytes, key); a new registration replaces the bytes, and
  // with them the key's validity.
  XPyObject* kept = api.PyList_GetItem(entry.get(), 1);
  if (kept != nullptr && XPy_IsInstanceOf(kept, api.PyTuple_Type_ptr) &&
      api.PyTuple_GetItem(kept, 0) == bytes)
    return XRef::borrow(api.PyTuple_GetItem(kept, 1)).release();
  std::vector<char> buffer(path, path + std::strlen(path) + 1);
  prune_py_c_or_o(buffer.data());
  XRef key(XPy_MakeNameObject(buffer.data()));
  if (!key) {
    api.PyErr_Clear();
    return nullptr;
  }
  XRef pair(api.PyTuple_New(2));
  if (!pair) {
    api.PyErr_Clear();
    return nullptr;
  }
  XPy_DoIncRef(bytes);
  api.PyTuple_SetItem(pair.get(), 0, bytes);
  XPy_DoIncRef(key.get());
  api.PyTuple_SetItem(pair.get(), 1, key.get());
  if (api.PyList_SetItem(entry.get(), 1, pair.release()) < 0) api.PyErr_Clear();
  return key.release();
}

int RegisterCOPathname(tCOPathnameTable* table, XPyObject* co, const char* pathname, int force) {
  if (gDPrintfFile != nullptr && co != nullptr)
    do_dprintf(kLogFilenames, "Registering %s as pathname for code object %p (%s)\n",
               dprint_check_str(pathname), static_cast<void*>(co),
               dprint_check_pystr(borrow_code_name(co)));
  CollectGarbage(table);
  if (co == nullptr) {
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
    return -1;
  }
  XRef entry(LookupCodeObjectEntry(table, co, 1));
  if (!entry || entry.get() == api.Py_None) {
    api.PyErr_Clear();
    return -1;
  }
  XPyObject* current = api.PyList_GetItem(entry.get(), 0);
  if (!force && current != nullptr && XPy_IsInstanceOf(current, api.PyBytes_Type_ptr)) return 0;
  XPyObject* bytes = api.PyBytes_FromString(pathname);
  if (bytes == nullptr || api.PyList_SetItem(entry.get(), 0, bytes) < 0) {
    api.PyErr_Clear();
    return -1;
  }
  static XPyObject* consts_name;
  XRef consts(get_attrib(co, "co_consts", &consts_name));
  if (!consts) {
    LogExc("Exception in GetCodeConstants\n");
    api.PyErr_Clear();
    return 0;
  }
  XPy_ssize_t n = api.PyTuple_Size(consts.get());
  if (n < 0) {
    api.PyErr_Clear();
    return 0;
  }
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* item = api.PyTuple_GetItem(consts.get(), i);
    if (item == nullptr || XPy_TypeOf(item) != api.PyCode_Type_ptr) continue;
    if (RegisterCOPathname(table, item, pathname, force) != 0) {
      api.PyErr_Clear();
      return -1;
    }
  }
  return 0;
}

namespace {

int RegisterMatchingDictValues(tRegisterMatching* ctx, XPyObject* obj, int depth) {
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogFilenames,
               "RegisterMatchingDictValues: obj = %p; pathname = %s; globals = %p; depth = %d\n",
               static_cast<void*>(obj), dprint_check_str(ctx->pathname),
               static_cast<void*>(ctx->globals), depth);
  if (depth > 9) return 0;
  XRef id(api.PyLong_FromVoidPtr(obj));
  if (!id) return -1;
  int seen = api.PyDict_Contains(ctx->seen_ids, id.get());
  if (seen < 0) return -1;
  if (seen) {
    if (gDPrintfFile != nullptr) do_dprintf(kLogFilenames, "  Already seen obj\n");
    return 0;
  }
  if (api.PyDict_SetItem(ctx->seen_ids, id.get(), api.Py_None) < 0) return -1;
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogFilenames, "  Starting iteration; dict len = %d\n",
               static_cast<int>(api.PyDict_Size(obj)));
  // The values are taken first: registering can run no Python code, but a nested walk
  // must not see this dict change under its position.
  XRef values(api.PyDict_Values(obj));
  if (!values) return -1;
  XPy_ssize_t n = api.PyList_Size(values.get());
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* value = api.PyList_GetItem(values.get(), i);
    int result = 0;
    XPyObject* type = XPy_TypeOf(value);
    if (type == api.PyFunction_Type_ptr) {
      result = RegisterMatchingFunction(ctx, value, depth + 1);
    } else if (type == api.PyMethod_Type_ptr && !TracerPy3()) {
      static XPyObject* im_func_name;
      XRef func(get_attrib(value, "im_func", &im_func_name));
      if (!func) {
        LogExc("Exception in GetMethodFunction\n");
        api.PyErr_Clear();
      } else if (XPy_TypeOf(func.get()) == api.PyFunction_Type_ptr) {
        result = RegisterMatchingFunction(ctx, func.get(), depth + 1);
      }
    } else if (XPy_IsInstanceOf(value, api.PyType_Type_ptr) ||
               (api.PyClass_Type_ptr != nullptr && type == api.PyClass_Type_ptr)) {
      XRef dict(GetTypeDict(value));
      if (!dict) return -1;
      if (XPy_IsInstanceOf(dict.get(), api.PyDict_Type_ptr)) {
        if (gDPrintfFile != nullptr)
          do_dprintf(kLogFilenames, "  Recursing into type/class bound to %s\n",
                     dprint_check_pystr(XRef(api.PyObject_Repr(value)).get()));
        if (api.PyErr_Occurred()) api.PyErr_Clear();
        result = RegisterMatchingDictValues(ctx, dict.get(), depth + 1);
      }
    }
    if (result != 0 && gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "Returning %i from RegisterMatchingDictValues()\n", result);
  }
  return 0;
}

int RegisterMatchingFunction(tRegisterMatching* ctx, XPyObject* obj, int depth) {
  if (XPy_TypeOf(obj) != api.PyFunction_Type_ptr) {
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "Non-function object passed to RegisterMatchingFunction\n");
    return -1;
  }
  bool py3 = TracerPy3();
  static XPyObject *name3, *name2, *code3, *code2, *globals3, *globals2;
  if (gDPrintfFile != nullptr) {
    XRef name(py3 ? get_attrib(obj, "__name__", &name3) : get_attrib(obj, "func_name", &name2));
    do_dprintf(kLogFilenames, "RegisterMatchingFunction called on %s; depth = %i\n",
               dprint_check_pystr(name.get()), depth);
    if (!name) api.PyErr_Clear();
  }
  if (depth > 9) return 0;
  XRef code(py3 ? get_attrib(obj, "__code__", &code3) : get_attrib(obj, "func_code", &code2));
  if (!code) {
    LogExc("Exception in GetFunctionCode\n");
    api.PyErr_Clear();
    return 0;
  }
  if (XPy_TypeOf(code.get()) != api.PyCode_Type_ptr) return 0;
  XRef globals(py3 ? get_attrib(obj, "__globals__", &globals3)
                   : get_attrib(obj, "func_globals", &globals2));
  if (!globals) {
    LogExc("Exception in GetFunctionGlobals\n");
    api.PyErr_Clear();
    return 0;
  }
  if (globals.get() != ctx->globals) return 0;
  return RegisterCOPathname(ctx->table, code.get(), ctx->pathname, ctx->force);
}

}  // namespace

int RegisterMatchingCodeValues(tCOPathnameTable* table, const char* pathname, XPyObject* globals,
                               int force) {
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogFilenames, "RegisterMatchingCodeValues: globals = %p\n",
               static_cast<void*>(globals));
  if (globals == nullptr || !XPy_IsInstanceOf(globals, api.PyDict_Type_ptr)) return 0;
  XRef seen(api.PyDict_New());
  if (!seen) return -1;
  // The pathname may live in a buffer that registration rewrites; the walk keeps a copy.
  std::string path(pathname);
  tRegisterMatching ctx{table, path.c_str(), globals, force, seen.get()};
  return RegisterMatchingDictValues(&ctx, globals, 0);
}

const char* tracer_get_relative_path(tCOPathnameTable* table, XPyObject* globals,
                                       XPyObject* co_filename) {
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogFilenames, "get_relative_path(globals = %p, co_filename = %s)\n",
               static_cast<void*>(globals), dprint_check_pystr(co_filename));
  const char* module_name = nullptr;
  if (globals != nullptr && XPy_IsInstanceOf(globals, api.PyDict_Type_ptr) &&
      table->filestring != nullptr) {
    XPyObject* file = api.PyDict_GetItemWithError(globals, table->filestring);
    if (file == nullptr) api.PyErr_Clear();
    module_name = TextOf(file);
  }
  const char* code_name = TextOf(co_filename);
  const char* chosen;
  if (code_name == nullptr) {
    chosen = module_name != nullptr ? module_name : "<string>";
  } else if (std::strcmp(code_name, "<string>") == 0 || module_name == nullptr) {
    chosen = code_name;
  } else if (std::strncmp(code_name, "<frozen ", 8) == 0) {
    chosen = module_name;
  } else if (is_special_filename(code_name) || is_pseudo_name(code_name)) {
    chosen = code_name;
  } else if (SameUpToCompiledEnding(code_name, module_name)) {
    chosen = code_name;
  } else if (::access(code_name, R_OK) != 0) {
    chosen = module_name;
  } else {
    chosen = PreferModuleName(code_name, module_name) ? module_name : code_name;
  }
  if (std::strlen(chosen) > kMaxCodefile) {
    if (gDPrintfFile != nullptr)
      do_dprintf(kLogFilenames, "FAILURE: File name too long: %s\n", dprint_check_str(chosen));
    chosen = "<filename too long>";
  }
  std::memmove(table->codefile, chosen, std::strlen(chosen) + 1);
  prune_py_c_or_o(table->codefile);
  return table->codefile;
}

const char* resolve_module_full_path(tCOPathnameTable* table, XPyObject* globals,
                                       XPyObject* co_filename, XPyObject* co,
                                       int register_all_in_globals) {
  const char* relative = tracer_get_relative_path(table, globals, co_filename);
  LogF("resolving '%s'\n", relative);
  if (relative[0] == '\0' || is_pseudo_name(relative)) return nullptr;
  if (always_use_co_filename(co_filename)) return TextOf(co_filename);
  std::string rel(relative);
  const char* name = nullptr;
  tFileOpsData* ops = table->file_ops_data;
  if (ops == nullptr) return nullptr;
  if (gUseCanonicalPathnames) {
    name = lookup_canonical_pathname(ops, rel.c_str(), nullptr);
    if (name == nullptr) {
      XRef checksum(call_get_checksum_cb(rel.c_str()));
      if (!checksum) {
        LogExc("Failure: get_full_path_using_canonical_pathnames()\n");
        api.PyErr_Clear();
        std::memmove(table->codefile, rel.c_str(), rel.size() + 1);
        name = table->codefile;
      } else {
        const char* sum = checksum.get() == api.Py_None ? nullptr : TextOf(checksum.get());
        int is_new = 0;
        name = register_canonical_pathname(ops, rel.c_str(), sum, &is_new);
      }
    }
  } else {
    name = get_absname(ops, rel.c_str());
  }
  LogF("fullname = %s\n", name);
  if (name == nullptr) return nullptr;
  if (co != nullptr) RegisterCOPathname(table, co, name, 1);
  if (register_all_in_globals) {
    if (RegisterMatchingCodeValues(table, name, globals, 0) != 0) api.PyErr_Clear();
  }
  return name;
}

const char* resolve_full_path_for_frame(tCOPathnameTable* table, XPyObject* frame,
                                          int register_all_in_globals) {
  if (gDPrintfFile != nullptr) do_dprintf(kLogFilenames, "Entering resolve_full_path_for_frame()\n");
  auto fail = []() -> const char* {
    LogExc("Failure in resolve_full_path_for_frame()\n");
    return nullptr;
  };
  XRef globals(get_frame_globals(frame));
  if (!globals) return fail();
  XRef code(get_frame_code(frame));
  if (!code) return fail();
  XRef filename(get_code_filename(code.get()));
  if (!filename) return fail();
  return resolve_module_full_path(table, globals.get(), filename.get(), code.get(),
                                    register_all_in_globals);
}

const char* tracer_get_full_path_resolved(tCOPathnameTable* table, XPyObject* frame) {
  if (!is_frame_object(frame)) return "<cframe>";
  if (gUseCanonicalPathnames) {
    if (resolve_full_path_for_frame(table, frame, 0) == nullptr && api.PyErr_Occurred())
      api.PyErr_Clear();
  }
  return tracer_get_full_path(table, frame);
}

const char* tracer_get_full_path(tCOPathnameTable* table, XPyObject* frame) {
  if (!is_frame_object(frame)) return "<cframe>";
  XRef code(get_frame_code(frame));
  if (!code) {
    api.PyErr_Clear();
    return nullptr;
  }
  // The events ask for a code object's file on every line and call: the name it was
  // registered with stands, so the canonical-name work is done once per code object.
  const char* registered = LookupCOPathname(table, code.get());
  if (registered == nullptr && gUseCanonicalPathnames) {
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    if (resolve_full_path_for_frame(table, frame, 0) == nullptr && api.PyErr_Occurred())
      api.PyErr_Clear();
    registered = LookupCOPathname(table, code.get());
  }
  if (gDPrintfFile != nullptr)
    do_dprintf(kLogFilenames, "LookupCOPathname(%s) => %s\n",
               dprint_check_pystr(borrow_code_name(code.get())), dprint_check_str(registered));
  if (registered != nullptr) return registered;
  if (api.PyErr_Occurred()) {
    LogExc("Failure in tracer_get_full_path()\n");
    api.PyErr_Clear();
    return nullptr;
  }
  XRef filename(get_code_filename(code.get()));
  if (!filename) {
    api.PyErr_Clear();
    return nullptr;
  }
  if (always_use_co_filename(filename.get())) {
    const char* text = TextOf(filename.get());
    std::memmove(table->codefile, text, std::strlen(text) + 1);
    return table->codefile;
  }
  XRef globals(get_frame_globals(frame));
  if (!globals) api.PyErr_Clear();
  const char* relative = tracer_get_relative_path(table, globals.get(), filename.get());
  const char* name = nullptr;
  if (table->file_ops_data != nullptr) {
    name = gUseCanonicalPathnames ? lookup_canonical_pathname(table->file_ops_data, relative, nullptr)
                                  : nullptr;
    if (name == nullptr) name = get_absname(table->file_ops_data, relative);
  }
  if (name == nullptr) {
    LogF("No full name found for relative name %s\n", relative);
    return relative;
  }
  return name;
}

XPyObject* GetTypeDict(XPyObject* obj) {
  XPyObject** slot = api.Private_PyObject_GetDictPtr(obj);
  if (slot == nullptr || *slot == nullptr) {
    if (api.PyErr_Occurred()) {
      LogExc("Exception raised by _PyObject_GetDictPtr\n");
      api.PyErr_Clear();
    }
    // Types keep their dictionary in the type record, reached through `__dict__`.
    static XPyObject* dict_name;
    XRef proxy(get_attrib(obj, "__dict__", &dict_name));
    if (!proxy) {
      api.PyErr_Clear();
      return XPy_NewNone();
    }
    if (XPy_IsInstanceOf(proxy.get(), api.PyDict_Type_ptr)) return proxy.release();
    XRef copy(api.PyDict_New());
    if (!copy) return nullptr;
    XRef items(api.PyObject_CallMethod(proxy.get(), "items", nullptr));
    if (!items) {
      api.PyErr_Clear();
      return XPy_NewNone();
    }
    XRef iter(api.PyObject_GetIter(items.get()));
    if (!iter) {
      api.PyErr_Clear();
      return XPy_NewNone();
    }
    while (XRef pair{api.PyIter_Next(iter.get())}) {
      XPyObject* k = api.PySequence_GetItem(pair.get(), 0);
      XPyObject* v = api.PySequence_GetItem(pair.get(), 1);
      XRef kk(k), vv(v);
      if (k == nullptr || v == nullptr || api.PyDict_SetItem(copy.get(), k, v) < 0) break;
    }
    if (api.PyErr_Occurred()) api.PyErr_Clear();
    return copy.release();
  }
  return XRef::borrow(*slot).release();
}

XPyObject* GetPyClassName(XPyObject* cls) {
  bool is_class = XPy_IsInstanceOf(cls, api.PyType_Type_ptr) ||
                  (api.PyClass_Type_ptr != nullptr && XPy_TypeOf(cls) == api.PyClass_Type_ptr);
  if (!is_class) return XPy_NewNone();
  static XPyObject* name_name;
  XPyObject* name = get_attrib(cls, "__name__", &name_name);
  if (name == nullptr) {
    LogExc("Exception in GetPyClassName\n");
    api.PyErr_Clear();
    return XPy_NewNone();
  }
  return name;
}

XPyObject* GetContainingClass(XPyObject* co, XPyObject* module_globals) {
  if (module_globals == nullptr || !XPy_IsInstanceOf(module_globals, api.PyDict_Type_ptr))
    return XPy_NewNone();
  XRef values(api.PyDict_Values(module_globals));
  if (!values) return nullptr;
  XPy_ssize_t n = api.PyList_Size(values.get());
  bool py3 = TracerPy3();
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* value = api.PyList_GetItem(values.get(), i);
    bool is_class = XPy_IsInstanceOf(value, api.PyType_Type_ptr) ||
                    (api.PyClass_Type_ptr != nullptr && XPy_TypeOf(value) == api.PyClass_Type_ptr);
    if (!is_class) continue;
    XRef dict(GetTypeDict(value));
    if (!dict) return nullptr;
    if (!XPy_IsInstanceOf(dict.get(), api.PyDict_Type_ptr)) continue;
    XRef members(api.PyDict_Values(dict.get()));
    if (!members) return nullptr;
    XPy_ssize_t m = api.PyList_Size(members.get());
    for (XPy_ssize_t j = 0; j < m; ++j) {
      XPyObject* member = api.PyList_GetItem(members.get(), j);
      if (XPy_TypeOf(member) != api.PyFunction_Type_ptr) continue;
      static XPyObject *code3, *code2;
      XRef code(py3 ? get_attrib(member, "__code__", &code3)
                    : get_attrib(member, "func_code", &code2));
      if (!code) {
        LogExc("Exception in GetFunctionCode\n");
        api.PyErr_Clear();
        continue;
      }
      if (code.get() == co) return XRef::borrow(value).release();
    }
  }
  return XPy_NewNone();
}

tQuietCode gQuietCodes[kQuietCodeCount];

namespace {

void RememberQuietCode(XPyObject* co, XPyObject* version) {
  tQuietCode& slot = QuietCodeSlot(co);
  tQuietCode old = slot;
  XPy_DoIncRef(co);
  XPy_DoIncRef(version);
  slot = tQuietCode{co, version};
  XPy_DoXDecRef(old.co);
  XPy_DoXDecRef(old.version);
}

}  // namespace

bool CodeCallIsQuietByEntry(tCOPathnameTable* table, XPyObject* co) {
  XPyObject* version = table->bp_version;
  if (version == nullptr) return false;
  XPyObject* entry = BorrowCodeObjectEntry(table, co);
  if (entry == nullptr) return false;
  XPyObject* path = EntryItem(entry, 0);
  bool quiet = EntryItem(entry, kEntryOptimized) == api.Py_True &&
               EntryItem(entry, 2) == api.Py_False && EntryItem(entry, 3) == version &&
               path != nullptr && XPy_TypeOf(path) == api.PyBytes_Type_ptr;
  if (quiet) RememberQuietCode(co, version);
  return quiet;
}

XPyObject* GetAnyBpsInCodeObject(tCOPathnameTable* table, XPyObject* co) {
  XRef entry(LookupCodeObjectEntry(table, co, 0));
  if (!entry) return nullptr;
  if (entry.get() == api.Py_None) return entry.release();
  XPyObject* answer = api.PyList_GetItem(entry.get(), 2);
  XPyObject* version = api.PyList_GetItem(entry.get(), 3);
  if (answer == nullptr || version == nullptr) return nullptr;
  if (table->bp_version == nullptr || version != table->bp_version) return XPy_NewNone();
  return XRef::borrow(answer).release();
}

int SetAnyBpsInCodeObject(tCOPathnameTable* table, XPyObject* co, XPyObject* any_bps) {
  if (co == nullptr) return 0;
  XRef entry(LookupCodeObjectEntry(table, co, 1));
  bool ok = entry && entry.get() != api.Py_None;
  if (ok && table->bp_version == nullptr) {
    table->bp_version = api.PyList_New(0);
    ok = table->bp_version != nullptr;
  }
  if (ok) {
    XPy_DoIncRef(any_bps);
    XPy_DoIncRef(table->bp_version);
    ok = api.PyList_SetItem(entry.get(), 2, any_bps) == 0 &&
         api.PyList_SetItem(entry.get(), 3, table->bp_version) == 0;
  }
  if (ok) return 0;
  LogExc("SetAnyBpsInCodeObject failed\n");
  return -1;
}

int ClearAnyBpsInAllCodeObjects(tCOPathnameTable* table) {
  XPyObject* version = api.PyList_New(0);
  bool ok = version != nullptr;
  if (ok) {
    XPy_DoXDecRef(table->bp_version);
    table->bp_version = version;
  }
  if (ok && table->filename_for_co != nullptr) {
    XPy_ssize_t pos = 0;
    XPyObject *key, *entry;
    while (api.PyDict_Next(table->filename_for_co, &pos, &key, &entry))
      if (api.PyList_SetItem(entry, 2, XPy_NewNone()) < 0) ok = false;
  }
  if (ok) return 0;
  std::fputs("Failure: ClearAnyBpsInAllCodeObjects()\n", stdout);
  return -1;
}

void CollectGarbage(tCOPathnameTable* table) {
  if (table->filename_for_co == nullptr) return;
  if (table->collect_count++ < 4999) return;
  table->collect_count = 0;
  XPyObject* dict = table->filename_for_co;
  for (;;) {
    XPyObject* keys[100];
    int found = 0;
    XPy_ssize_t pos = 0;
    XPyObject *key, *value;
    bool reached_end = true;
    while (api.PyDict_Next(dict, &pos, &key, &value)) {
      auto* co = static_cast<XPyObject*>(api.PyLong_AsVoidPtr(key));
      if (co != nullptr && XPy_RefCount(co) == 1) {
        XPy_DoIncRef(key);
        keys[found++] = key;
        if (found == 100) {
          reached_end = false;
          break;
        }
      }
    }
    if (found > 0) std::fill(std::begin(gEntrySlots), std::end(gEntrySlots), tEntrySlot{});
    for (int i = 0; i < found; ++i) {
      auto* co = static_cast<XPyObject*>(api.PyLong_AsVoidPtr(keys[i]));
      if (api.PyDict_DelItem(dict, keys[i]) < 0) {
        if (gDPrintfFile != nullptr)
          do_dprintf(kLogInternalFailures,
                     "FATAL ERROR: UNEXPECTED EXCEPTION in conames, CollectGarbage (PyDict_DelItem)\n");
        api.PyErr_Clear();
      } else {
        XPy_DoDecRef(co);
      }
      XPy_DoDecRef(keys[i]);
    }
    if (reached_end || found == 0) return;
  }
}
