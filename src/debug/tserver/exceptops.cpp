// Exception stops: the locations the user asked not to stop at again (the filter
// table) with the test of a stack against them, the fixed ignore of one line of the
// standard library's regular-expression parser, the per-frame exception dictionary with
// its collection of dead frames, and the catch-info objects that say which functions
// catch exceptions and print them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/tserver/fasttracer.h"

namespace {

// The arguments are evaluated only while the log has a file, so building a frame text or a checked
// string for a message costs nothing when logging is off.
#define EXC_LOG(...) FT_LOG(kLogExceptions, __VA_ARGS__)

// Bounds the array of picks on the stack in gc_exc_info_for_frame; dead frames beyond it wait for
// a later collection, which every store and removal starts.
constexpr int kMaxCollectPicks = 100;
constexpr int kMaxTracebackWalk = 1000;

// An int of the running version (a bool is no line number).
bool IsInt(XPyObject* obj) {
  // Python's bool derives from int, so True would pass the integer test below if it were not
  // turned away first.
  if (XPy_IsInstanceOf(obj, api.PyBool_Type_ptr)) return false;
  if (XPy_IsInstanceOf(obj, api.PyLong_Type_ptr)) return true;
  if (TracerPy3()) return false;
  // Python 2's int type, taken from an int it makes.
  XRef zero(MakeInt(0));
  if (!zero) {
    api.PyErr_Clear();
    return false;
  }
  return XPy_IsInstanceOf(obj, XPy_TypeOf(zero.get()));
}

// The table key of a line number or a (line, column) position; false with TypeError
// for anything else.
bool PositionKey(XPyObject* where, std::int32_t* key) {
  // A line number is its own key, and a position is keyed by the sum of its two numbers: (12, 4)
  // gives 16.
  long long value = 0;
  if (IsInt(where)) {
    value = api.PyLong_AsLongLong(where);
  } else if (XPy_IsInstanceOf(where, api.PyTuple_Type_ptr) && api.PyTuple_Size(where) == 2 &&
             IsInt(api.PyTuple_GetItem(where, 0)) && IsInt(api.PyTuple_GetItem(where, 1))) {
    value = api.PyLong_AsLongLong(api.PyTuple_GetItem(where, 0));
    // -1 can be a real number as well as the error answer, so the pending exception decides. After
    // a failed first conversion the second is skipped, and the -1 is left for the test below.
    if (!(value == -1 && api.PyErr_Occurred()))
      value += api.PyLong_AsLongLong(api.PyTuple_GetItem(where, 1));
  } else {
    api.PyErr_SetString(api.PyExc_TypeError,
                        "the location must be a line number or a tuple of two ints");
    return false;
  }
  if (value == -1 && api.PyErr_Occurred()) return false;
  *key = static_cast<std::int32_t>(value);
  return true;
}

// Gives the newest filter of the key's chain, or null when the key has no entry. The rest of the
// chain follows through next_exc.
tExcFilter* KeyHead(CUt_HashTable* table, std::int32_t key) {
  CUt_HashEntry* entry = CU_FindHashEntry(table, &key);
  return entry != nullptr ? static_cast<tExcFilter*>(entry->clientData) : nullptr;
}

XPyObject** Sym(tExcData* data, int index) { return &data->syms[index]; }
// These index tExcData::syms, whose order and size of six they must match. Each slot keeps a
// Python name object between attribute reads, so that it need not be made again for every look-up.
enum { kSymCoName, kSymModName, kSymPrints, kSymParent, kSymName, kSymContainingClass };

XPyObject* DictNew() { return api.PyDict_New(); }

}  // namespace

// ---------------------------------------------------------------- exception data

void init_exc_data(tExcData* data) {
  // Zeroing drops pointers without releasing them, so the record must own nothing yet. It also
  // writes exc_info_for_frame without going through its setter, which is why the quiet summary has
  // to be recomputed by hand afterwards.
  std::memset(static_cast<void*>(data), 0, sizeof *data);
  refresh_quiet_state();
}

// Releases the frame dictionary and the first four cached names. The catch-info dictionary and the
// other two names stay in place.
void reset_exc_data(tExcData* data) {
  ClearGlobalRef(data->exc_info_for_frame);
  for (int i : {kSymCoName, kSymModName, kSymPrints, kSymParent}) XPy_ClearField(Sym(data, i));
}

// ---------------------------------------------------------------- ignored locations

void tracer_init_exception_filters(CUt_HashTable* table) {
  CU_InitHashTable(table, sizeof(std::int32_t));
}

// The filter must already be out of its chain, or its whole chain must be going away, since
// nothing here relinks the neighbours.
void tracer_free_exc_filter(tExcFilter* filter) {
  XPy_DoXDecRef(filter->lineno_or_pos);
  std::free(filter->module_filename);
  std::free(filter);
}

// Null means either no match or a location that could not be turned into a key; in the second case
// an exception is pending, so callers test or clear the error. A filter that is returned still
// belongs to the table.
tExcFilter* tracer_exc_filtered(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                  const char* filename, XPyObject* lineno_or_pos) {
  std::int32_t key;
  if (!PositionKey(lineno_or_pos, &key)) return nullptr;
  for (tExcFilter* f = KeyHead(table, key); f != nullptr; f = f->next_exc)
    if (file_ops_data != nullptr ? samefile(file_ops_data, filename, f->module_filename) != 0
                                 : std::strcmp(f->module_filename, filename) == 0)
      return f;
  return nullptr;
}

// Adding a known location again returns the existing filter, so a chain gets no second one for the
// same file. The table owns the result; null comes with an exception set.
tExcFilter* tracer_add_exc_filter(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                    const char* filename, XPyObject* lineno_or_pos) {
  std::int32_t key;
  if (!PositionKey(lineno_or_pos, &key)) return nullptr;
  if (tExcFilter* known = tracer_exc_filtered(table, file_ops_data, filename, lineno_or_pos))
    return known;
  // The look-up also answers null when it fails, and a failed look-up must not lead to an
  // insertion.
  if (api.PyErr_Occurred()) return nullptr;
  auto* filter = static_cast<tExcFilter*>(std::calloc(1, sizeof(tExcFilter)));
  char* name = nullptr;
  // Captures by reference, so it frees whatever has been allocated by the time it is called;
  // freeing a pointer that is still null does nothing.
  auto out_of_memory = [&]() -> tExcFilter* {
    std::free(name);
    std::free(filter);
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  };
  if (filter == nullptr) return out_of_memory();
  name = strdup(filename);
  if (name == nullptr) return out_of_memory();
  int fresh;
  // The entry is made after both allocations have succeeded. Made earlier, it would stay in the
  // table without a filter when one of them failed.
  CUt_HashEntry* entry = CU_CreateHashEntry(table, &key, &fresh);
  if (entry == nullptr) return out_of_memory();
  filter->module_filename = name;
  XPy_DoIncRef(lineno_or_pos);
  filter->lineno_or_pos = lineno_or_pos;
  // The new filter goes to the head of the chain: adding A and then B under one key gives B -> A.
  // A fresh entry has no chain to link to.
  filter->next_exc = fresh ? nullptr : static_cast<tExcFilter*>(entry->clientData);
  entry->clientData = filter;
  return filter;
}

// Names are compared byte for byte here, without samefile, so the caller passes the file name as
// it was given when the filter was added. A location that is not in the table is no error and
// gives 0.
int tracer_del_exc_filter(CUt_HashTable* table, const char* filename, XPyObject* lineno_or_pos) {
  std::int32_t key;
  if (!PositionKey(lineno_or_pos, &key)) return -1;
  CUt_HashEntry* entry = CU_FindHashEntry(table, &key);
  if (entry == nullptr) return 0;
  // Walking the address of each link lets the head, kept in the entry's clientData, and a later
  // filter be unlinked by the same assignment.
  auto** link = reinterpret_cast<tExcFilter**>(&entry->clientData);
  while (*link != nullptr && std::strcmp((*link)->module_filename, filename) != 0)
    link = &(*link)->next_exc;
  if (*link == nullptr) return 0;
  tExcFilter* gone = *link;
  *link = gone->next_exc;
  tracer_free_exc_filter(gone);
  // Entries without filters are removed so that numEntries drops to zero with the last filter,
  // which lets tracer_exc_filtered_stack return at once.
  if (entry->clientData == nullptr) CU_DeleteHashEntry(entry);
  return 0;
}

void tracer_clear_exception_filters(CUt_HashTable* table) {
  // A table that is still all zero has no look-up routine and nothing to walk, so it is only set
  // up.
  if (table->findProc == nullptr) {
    tracer_init_exception_filters(table);
    return;
  }
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(table, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    auto* f = static_cast<tExcFilter*>(e->clientData);
    while (f != nullptr) {
      // The link is read before the filter holding it is freed.
      tExcFilter* next = f->next_exc;
      tracer_free_exc_filter(f);
      f = next;
    }
    e->clientData = nullptr;
  }
  // Deleting the table does not free what clientData points to, hence the walk above. The table is
  // then set up again so that it can take new filters at once.
  CU_DeleteHashTable(table);
  tracer_init_exception_filters(table);
}

// Tests one location, not every frame: it walks outward from `frame` past frames with no path or a
// pseudo name, and the first frame with a real file decides. If that frame is not filtered the
// answer is 0, even when a caller further out is. Failures count as not filtered and leave no
// exception pending.
int tracer_exc_filtered_stack(CUt_HashTable* table, tFileOpsData* file_ops_data,
                                tCOPathnameTable* co_pathname_table, XPyObject* frame) {
  if (frame == nullptr || frame == api.Py_None || table->numEntries == 0) return 0;
  XRef f = XRef::borrow(frame);
  while (f && is_frame_object(f.get())) {
    const char* full = tracer_get_full_path(co_pathname_table, f.get());
    if (full != nullptr && full[0] != '\0' && !is_pseudo_name(full)) {
      std::string path(full);
      XRef line(MakeInt(get_frame_lineno(f.get())));
      if (!line) {
        api.PyErr_Clear();
        return 0;
      }
      int found = tracer_exc_filtered(table, file_ops_data, path.c_str(), line.get()) != nullptr;
      // A failed look-up and a plain miss both gave null above; clearing the error makes them the
      // same answer.
      api.PyErr_Clear();
      return found;
    }
    f = XRef(get_frame_back(f.get()));
  }
  api.PyErr_Clear();
  return 0;
}

int tracer_exc_filtered_hack(const char* filename, int lineno) {
  static const char kTail[] = "sre_parse.py";
  constexpr std::size_t kTailLen = sizeof(kTail) - 1;
  if (filename == nullptr) return 0;
  std::size_t len = std::strlen(filename);
  // The length is tested first, because the subtraction would otherwise point before the start of
  // a shorter name.
  if (len < kTailLen || std::strcmp(filename + len - kTailLen, kTail) != 0) return 0;
  struct Row {
    int line, major, minor_first, minor_last;
  };
  static constexpr Row kRows[] = {{116, 1, 5, 5}, {132, 2, 0, 1}, {138, 2, 2, 3}, {131, 2, 4, 4},
                                  {137, 2, 5, 5}, {139, 2, 6, 7}, {134, 3, 0, 1}};
  for (const Row& r : kRows)
    if (r.line == lineno && r.major == api.major_version && api.minor_version >= r.minor_first &&
        api.minor_version <= r.minor_last)
      return 1;
  return 0;
}

// Follows tb_next to the last entry, the one nearest to where the exception was raised, and
// returns its frame as a new reference. No traceback gives None; a failed attribute read gives
// null with the exception set.
XPyObject* find_inner_frame(XPyObject* traceback) {
  if (traceback == nullptr || traceback == api.Py_None) return XPy_NewNone();
  static XPyObject* next_name;
  static XPyObject* frame_name;
  XRef tb = XRef::borrow(traceback);
  for (;;) {
    XRef next(get_attrib(tb.get(), "tb_next", &next_name));
    if (!next) return nullptr;
    if (next.get() == api.Py_None) break;
    tb = std::move(next);
  }
  return get_attrib(tb.get(), "tb_frame", &frame_name);
}

int exception_filtered_at(XPyObject* frame, XPyObject* traceback, const char* translated_file,
                          int translated_line) {
  // Both branches yield an owned reference: the borrowed frame is wrapped and released to match
  // the new reference find_inner_frame returns.
  XRef inner(traceback == api.Py_None ? XRef::borrow(frame).release()
                                      : find_inner_frame(traceback));
  // Failing to find the frame counts as not ignored, unlike a traceback line that cannot be read,
  // which gives -1 with the exception left pending.
  if (!inner) {
    api.PyErr_Clear();
    return 0;
  }
  int lineno;
  if (traceback == api.Py_None) {
    lineno = get_frame_lineno(inner.get());
  } else {
    static XPyObject* lineno_name;
    XRef line(get_attrib(traceback, "tb_lineno", &lineno_name));
    if (!line) return -1;
    long long value = api.PyLong_AsLongLong(line.get());
    if (value == -1 && api.PyErr_Occurred()) return -1;
    lineno = static_cast<int>(value);
  }
  std::string location;
  if (is_frame_object(inner.get())) {
    const char* full = tracer_get_full_path(&gSelf.co_pathname_table, inner.get());
    if (full != nullptr) location = full;
    api.PyErr_Clear();
  }
  if (tracer_exc_filtered_stack(&gSelf.exception_filters, gSelf.file_ops_data,
                                  &gSelf.co_pathname_table, frame))
    return 1;
  // The translated location is looked up by itself in the same filter table. An error on the way
  // is cleared and counts as not ignored.
  if (translated_file != nullptr) {
    XRef line(MakeInt(translated_line));
    bool ignored = line && tracer_exc_filtered(&gSelf.exception_filters, gSelf.file_ops_data,
                                                 translated_file, line.get()) != nullptr;
    api.PyErr_Clear();
    if (ignored) return 1;
    location = translated_file;
  }
  return !location.empty() && tracer_exc_filtered_hack(location.c_str(), lineno) ? 1 : 0;
}

// ---------------------------------------------------------------- per-frame exception info

namespace {

// How often `frame` occurs in the frame chains of the traceback's entries.
XPy_ssize_t OccurrencesInTraceback(XPyObject* frame, XPyObject* tb) {
  XPy_ssize_t count = 0;
  int entries = 0;
  for (XPyObject* t = tb; t != nullptr; t = borrow_traceback_next(t)) {
    // Giving up with 0 subtracts nothing from the frame's reference count, so the caller keeps a
    // frame whose traceback is too long to walk.
    if (++entries > kMaxTracebackWalk) return 0;
    XRef f(get_traceback_frame(t));
    while (f && is_frame_object(f.get())) {
      if (f.get() == frame) ++count;
      f = XRef(get_frame_back(f.get()));
    }
  }
  api.PyErr_Clear();
  return count;
}

}  // namespace

// Drops entries whose frame is kept alive by nothing but the entry itself. Returns 0, or -1 with
// an exception set when a deletion fails.
int gc_exc_info_for_frame(tExcData* data) {
  XPyObject* dict = data->exc_info_for_frame;
  if (dict == nullptr || api.PyDict_Size(dict) == 0) return 0;
  XPyObject* picks[kMaxCollectPicks];
  int picked = 0;
  XPy_ssize_t pos = 0;
  XPyObject *frame, *info;
  while (picked < kMaxCollectPicks && api.PyDict_Next(dict, &pos, &frame, &info)) {
    XPy_ssize_t refs = XPy_RefCount(frame);
    // The dictionary's key holds one reference, so a count of 1 means nobody else has the frame.
    bool dead = refs < 2;
    if (!dead && XPy_TypeOf(info) == api.PyTuple_Type_ptr && api.PyTuple_Size(info) >= 3) {
      XPyObject* tb = api.PyTuple_GetItem(info, 2);
      // The stored traceback refers to the frame too. With a count of 2, one from the key and one
      // from a single traceback entry, 2 - 1 leaves 1 and the frame is dead; a running frame has
      // further references and stays.
      if (tb != nullptr && XPy_IsInstanceOf(tb, api.PyTraceBack_Type_ptr))
        dead = refs - OccurrencesInTraceback(frame, tb) <= 1;
    }
    if (dead) {
      // Deletion has to wait until the PyDict_Next walk is over, since changing the dictionary
      // would upset it. The extra reference keeps each picked frame valid until its turn.
      XPy_DoIncRef(frame);
      picks[picked++] = frame;
    }
  }
  int result = 0;
  for (int i = 0; i < picked; ++i) {
    // After one failure the remaining picks are no longer deleted, but the loop goes on to release
    // their references.
    if (result == 0 && api.PyDict_DelItem(dict, picks[i]) < 0) {
      EXC_LOG("PyDict_DelItem failed in gc_exc_info_for_frame()\n");
      result = -1;
    }
    XPy_DoDecRef(picks[i]);
  }
  return result;
}

int set_frame_exc_info(tExcData* data, XPyObject* f, XPyObject* exc_info) {
  if (gDPrintfFile != nullptr)
    EXC_LOG("entering set_frame_exc_info for frame %s\n", get_dprintf_frame_str1(f));
  if (data->exc_info_for_frame != nullptr) {
    // Dead frames are collected before the new entry is stored. A failure there is logged and
    // cleared, so that it cannot make the store fail.
    if (gc_exc_info_for_frame(data) != 0) EXC_LOG("  set_frame_exc_info cleared exception\n");
    api.PyErr_Clear();
  } else {
    // The new dictionary's reference is handed over as it is; ReplaceGlobalRef would add a second
    // one. From here on the summary no longer reports kQuietNoFrameExceptions.
    SetGlobalState(data->exc_info_for_frame, DictNew());
    if (data->exc_info_for_frame == nullptr) return -1;
  }
  return api.PyDict_SetItem(data->exc_info_for_frame, f, exc_info);
}

// The borrowed result lasts no longer than its dictionary entry. A failed look-up is reported as
// no entry, with the error cleared.
XPyObject* find_frame_exc_info(tExcData* data, XPyObject* f) {
  if (data->exc_info_for_frame == nullptr) return nullptr;
  XPyObject* info = api.PyDict_GetItemWithError(data->exc_info_for_frame, f);
  if (info == nullptr) api.PyErr_Clear();
  return info;
}

int forget_frame_exc_info(tExcData* data, XPyObject* f) {
  if (gDPrintfFile != nullptr)
    EXC_LOG("entering forget_frame_exc_info for frame %s\n", get_dprintf_frame_str1(f));
  if (data->exc_info_for_frame == nullptr) return 0;
  SavedException saved;
  // Asking first means that a frame without an entry raises no KeyError. Errors are cleared at
  // each step, and the method returns 0 in every case.
  int found = api.PyDict_Contains(data->exc_info_for_frame, f);
  if (found > 0 && api.PyDict_DelItem(data->exc_info_for_frame, f) < 0) api.PyErr_Clear();
  if (found < 0) api.PyErr_Clear();
  if (gc_exc_info_for_frame(data) != 0) api.PyErr_Clear();
  // An empty dictionary is dropped rather than kept, because the quiet test of return events needs
  // the field to be null.
  if (api.PyDict_Size(data->exc_info_for_frame) == 0) ClearGlobalRef(data->exc_info_for_frame);
  return 0;
}

// ---------------------------------------------------------------- catch info

int set_catch_info_list(tExcData* data, XPyObject* list) {
  // The old dictionary goes first, so anything but a non-empty list switches catch info off and
  // still returns 0. Otherwise the objects are grouped by co_name: two for "run" and one for
  // "main" give one list of two and one of one. A failure midway returns -1 and keeps the groups
  // made so far.
  XPy_ClearField(&data->catch_info_dict);
  if (!XPy_IsInstanceOf(list, api.PyList_Type_ptr) || api.PyList_Size(list) == 0) return 0;
  data->catch_info_dict = DictNew();
  if (data->catch_info_dict == nullptr) return -1;
  XPy_ssize_t size = api.PyList_Size(list);
  for (XPy_ssize_t i = 0; i < size; ++i) {
    XPyObject* item = api.PyList_GetItem(list, i);
    if (item == nullptr) return -1;
    XRef name(get_attrib(item, "co_name", Sym(data, kSymCoName)));
    if (!name) return -1;
    XPyObject* group = api.PyDict_GetItemWithError(data->catch_info_dict, name.get());
    if (group == nullptr) {
      if (api.PyErr_Occurred()) return -1;
      XRef fresh(api.PyList_New(0));
      if (!fresh || api.PyDict_SetItem(data->catch_info_dict, name.get(), fresh.get()) < 0)
        return -1;
      // The dictionary now holds its own reference to the list, so this borrowed pointer outlives
      // `fresh`.
      group = fresh.get();
    }
    if (api.PyList_Append(group, item) < 0) return -1;
  }
  return 0;
}

namespace {

// 1 match, 0 no match, -1 failure: one catch-info object against the frame.
int CatchInfoMatches(tExcData* data, XPyObject* info, XPyObject* frame) {
  XRef mod_name(get_attrib(info, "mod_name", Sym(data, kSymModName)));
  if (!mod_name) return -1;
  const char* mod = pystring_to_c_string(mod_name.get());
  if (mod == nullptr) return 0;
  // "*" accepts any module; otherwise the name must equal `__name__` in the frame's globals.
  // Globals without that key are a failure, not a mismatch.
  if (std::strcmp(mod, "*") != 0) {
    XRef globals(get_frame_globals(frame));
    if (!globals) return -1;
    if (*Sym(data, kSymName) == nullptr) {
      *Sym(data, kSymName) = XPy_MakeNameObject("__name__");
      if (*Sym(data, kSymName) == nullptr) return -1;
    }
    XPyObject* name = api.PyObject_GetItem(globals.get(), *Sym(data, kSymName));
    if (name == nullptr) return -1;
    int equal = string_objects_equal(name, mod_name.get());
    XPy_DoDecRef(name);
    if (equal < 0) return -1;
    if (!equal) return 0;
  }
  EXC_LOG("  match1\n");
  XRef cls_name(get_attrib(info, "containing_class", Sym(data, kSymContainingClass)));
  if (!cls_name) return -1;
  const char* wanted = pystring_to_c_string(cls_name.get());
  if (wanted == nullptr) {
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_TypeError, "containing_class must be a str");
    return -1;
  }
  if (std::strcmp(wanted, "*") != 0) {
    XRef code(get_frame_code(frame));
    if (!code) return -1;
    XRef globals(get_frame_globals(frame));
    if (!globals) return -1;
    XRef cls(GetContainingClass(code.get(), globals.get()));
    if (!cls) return -1;
    // Code outside any class can match only an object whose containing_class is "*".
    if (cls.get() == api.Py_None) return 0;
    XRef name(GetPyClassName(cls.get()));
    if (!name) return -1;
    int equal = string_objects_equal(name.get(), cls_name.get());
    if (equal < 0) return -1;
    if (!equal) return 0;
  }
  EXC_LOG("  match2\n");
  return 1;
}

}  // namespace

// Returns a new reference to the first matching object in list order, or null. Every failure is
// logged and cleared, so callers see null without a pending exception and treat it as no catch
// info.
XPyObject* find_catch_info(tExcData* data, XPyObject* frame) {
  EXC_LOG("entering find_catch_info\n");
  if (data->catch_info_dict == nullptr || !is_frame_object(frame)) {
    EXC_LOG("  null dict or not frame\n");
    return nullptr;
  }
  auto lookup_failed = []() -> XPyObject* {
    EXC_LOG("  failure\n");
    api.PyErr_Clear();
    return nullptr;
  };
  XRef code_name(get_frame_code_name(frame));
  if (!code_name) return lookup_failed();
  XPyObject* list = api.PyDict_GetItemWithError(data->catch_info_dict, code_name.get());
  if (list == nullptr) {
    if (api.PyErr_Occurred()) return lookup_failed();
    EXC_LOG("  null info_list; looking for %s\n", dprint_check_pystr(code_name.get()));
    return nullptr;
  }
  // Matching reads Python attributes, which may run code that replaces the dictionary. This
  // reference keeps the list alive meanwhile, and its size is read again on each round for the
  // same reason.
  XRef held = XRef::borrow(list);
  if (!XPy_IsInstanceOf(list, api.PyList_Type_ptr)) {
    EXC_LOG("  not list\n");
    EXC_LOG("  failure\n");
    return nullptr;
  }
  auto match_failed = []() -> XPyObject* {
    EXC_LOG("  failure\n");
    if (gDPrintfFile != nullptr) do_dlogexception();
    api.PyErr_Clear();
    return nullptr;
  };
  for (XPy_ssize_t i = 0; i < api.PyList_Size(list); ++i) {
    XRef info = XRef::borrow(api.PyList_GetItem(list, i));
    if (!info) return match_failed();
    int match = CatchInfoMatches(data, info.get(), frame);
    if (match == 1) return info.release();
    // One object that cannot be tested ends the search; later ones in the list are not tried.
    if (match < 0) return match_failed();
  }
  return nullptr;
}

int get_prints_and_parent(tExcData* data, XPyObject* catch_info, int* prints, int* parent) {
  XRef p(get_attrib(catch_info, "prints", Sym(data, kSymPrints)));
  if (!p) return -1;
  XRef q(get_attrib(catch_info, "parent", Sym(data, kSymParent)));
  if (!q) return -1;
  *prints = api.PyObject_IsTrue(p.get()) != 0;
  *parent = api.PyObject_IsTrue(q.get()) != 0;
  // A truth test that fails answers -1, which the comparisons with 0 above count as true; its
  // exception is dropped here.
  api.PyErr_Clear();
  return 0;
}

// Answers for the frame itself: prints=1, parent=0 gives 1. With prints=1, parent=1 the answer is
// 0 here and 1 from parent_frame_prints_exc.
int frame_prints_exc(tExcData* data, XPyObject* frame) {
  EXC_LOG("frame_prints_exc");
  XRef info(find_catch_info(data, frame));
  if (!info) {
    EXC_LOG("catch_info == NULL\n");
    return 0;
  }
  int prints = 0, parent = 0;
  if (get_prints_and_parent(data, info.get(), &prints, &parent) != 0) {
    EXC_LOG("get_prints_and_parent failed\n");
    api.PyErr_Clear();
    return 0;
  }
  EXC_LOG("prints=%i, parent=%i\n", prints, parent);
  return prints && !parent ? 1 : 0;
}

int parent_frame_prints_exc(tExcData* data, XPyObject* frame) {
  // The outermost frame counts as printing without any catch info being consulted. The clearing
  // below covers a failure of this test, which then falls through to the normal look-up.
  if (is_outermost_frame(frame) == 1) return 1;
  api.PyErr_Clear();
  XRef info(find_catch_info(data, frame));
  if (!info) return 0;
  int prints = 0, parent = 0;
  if (get_prints_and_parent(data, info.get(), &prints, &parent) != 0) {
    api.PyErr_Clear();
    return 0;
  }
  return prints && parent ? 1 : 0;
}

// ---------------------------------------------------------------- the tracer's steps

void init_exception_filters() {
  // Only the first call may zero the exception data; doing so again would lose the references it
  // owns. Later calls release and empty instead.
  if (!gSelf.exc_data_initialized) {
    init_exc_data(&gSelf.exc_data);
    tracer_init_exception_filters(&gSelf.exception_filters);
    gSelf.exc_data_initialized = 1;
    return;
  }
  clear_exception_filters();
}

void clear_exception_filters() {
  tracer_clear_exception_filters(&gSelf.exception_filters);
  reset_exc_data(&gSelf.exc_data);
}
