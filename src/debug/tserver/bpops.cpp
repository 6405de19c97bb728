// Breakpoints: the records the debugger sets, kept per line; the ties between each
// breakpoint's file as the debugger names it and the module files the program loads
// (as canonical pathnames, or as names with their synonyms); the stop decision at a
// line event with conditions, ignore counts and temporary breakpoints; whether a code
// object has any breakpoint at all; and the list of breakpoints changed by execution.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/tserver/fasttracer.h"

namespace {

constexpr int kEvalInput = 258;  // the interpreter's start symbol of an expression

#define BP_LOG(...) FT_LOG(kLogBreakpoints, __VA_ARGS__)

char* CopyText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// The condition text a breakpoint keeps: null for None, for "" (no condition) and for a
// str without a UTF-8 form.
char* ConditionCopy(XPyObject* cond) {
  if (cond == nullptr || cond == api.Py_None) return nullptr;
  const char* text = pystring_to_c_string(cond);
  if (text == nullptr || text[0] == '\0') return nullptr;
  return strdup(text);
}

tBp* LineHead(tBpOpsData* data, int lineno) {
  CUt_HashEntry* entry = CU_FindHashEntry(&data->userbps, &lineno);
  return entry != nullptr ? static_cast<tBp*>(entry->clientData) : nullptr;
}

bool OnLine(tBpOpsData* data, int lineno, const tBp* bp) {
  for (tBp* p = LineHead(data, lineno); p != nullptr; p = p->next_user)
    if (p == bp) return true;
  return false;
}

// Every breakpoint of every line, in table order, each line newest first.  `visit` may
// not unlink breakpoints.
template <class F>
void ForEachBp(tBpOpsData* data, F&& visit) {
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&data->userbps, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    for (tBp* bp = static_cast<tBp*>(e->clientData); bp != nullptr; bp = bp->next_user)
      visit(bp);
}

tBp* tracer_create_bp(tBpOpsData* data, const char* user_filename, const char* checksum,
                        int lineno, int enabled, int temporary, XPyObject* cond, int ignore_count) {
  int id = data->next_bp_id++;
  auto* bp = static_cast<tBp*>(std::calloc(1, sizeof(tBp)));
  if (bp == nullptr) {
    api.PyErr_NoMemory();
    return nullptr;
  }
  bp->id = id;
  bp->user_filename = CopyText(user_filename);
  bp->user_checksum = CopyText(checksum != nullptr ? checksum : "");
  bp->cond = ConditionCopy(cond);
  bool cond_lost = cond != nullptr && cond != api.Py_None && bp->cond == nullptr &&
                   pystring_to_c_string(cond) != nullptr &&
                   pystring_to_c_string(cond)[0] != '\0';
  if (bp->user_filename == nullptr || bp->user_checksum == nullptr || cond_lost) {
    std::free(bp->user_filename);
    std::free(bp->user_checksum);
    std::free(bp->cond);
    std::free(bp);
    api.PyErr_NoMemory();
    return nullptr;
  }
  bp->lineno = lineno;
  bp->enabled = static_cast<std::int16_t>(enabled != 0);
  bp->temporary = static_cast<std::int16_t>(temporary != 0);
  bp->ignore_count = ignore_count;
  return bp;
}

void tracer_free_bp(tBp* bp) {
  std::free(bp->user_filename);
  std::free(bp->user_checksum);
  std::free(bp->module_filename);
  std::free(bp->cond);
  std::free(bp);
}

// Links `bp` at the head of its line list; 1, or 0 when the entry cannot be made.
int tracer_add_userbp(tBpOpsData* data, tBp* bp) {
  int fresh;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->userbps, &bp->lineno, &fresh);
  if (entry == nullptr) {
    api.PyErr_NoMemory();
    return 0;
  }
  bp->next_user = fresh ? nullptr : static_cast<tBp*>(entry->clientData);
  entry->clientData = bp;
  return 1;
}

void tracer_del_userbp(tBpOpsData* data, tBp* bp) {
  CUt_HashEntry* entry = CU_FindHashEntry(&data->userbps, &bp->lineno);
  if (entry == nullptr) return;
  auto** link = reinterpret_cast<tBp**>(&entry->clientData);
  while (*link != nullptr && *link != bp) link = &(*link)->next_user;
  if (*link == bp) *link = bp->next_user;
  bp->next_user = nullptr;
  if (entry->clientData == nullptr) CU_DeleteHashEntry(entry);
}

void tracer_add_changed_bp(tBpOpsData* data, tBp* bp) {
  if (bp->changed) return;
  bp->next_changed = data->changed_bps;
  data->changed_bps = bp;
  bp->changed = 1;
}

void tracer_remove_bp_from_changed(tBpOpsData* data, tBp* bp) {
  if (!bp->changed) return;
  tBp** link = &data->changed_bps;
  while (*link != nullptr && *link != bp) link = &(*link)->next_changed;
  if (*link == bp) *link = bp->next_changed;
  bp->next_changed = nullptr;
  bp->changed = 0;
}

void tracer_clear_changed_bps(tBpOpsData* data) {
  tBp* bp = data->changed_bps;
  data->changed_bps = nullptr;
  while (bp != nullptr) {
    tBp* next = bp->next_changed;
    bp->next_changed = nullptr;
    bp->changed = 0;
    if (bp->deleted) tracer_free_bp(bp);
    bp = next;
  }
}

// ---------------------------------------------------------------- files

// 1 when the debugger's checksum callback answers `checksum` for `filename`.
int file_matches_checksum(int checksums_enabled, const char* checksum, const char* filename) {
  if (!checksums_enabled || checksum == nullptr || checksum[0] == '\0') return 0;
  XRef answer(call_get_checksum_cb(filename));
  if (!answer) {
    api.PyErr_Clear();
    return 0;
  }
  if (answer.get() == api.Py_None) return 0;
  const char* text = pystring_to_c_string(answer.get());
  return text != nullptr && std::strcmp(text, checksum) == 0 ? 1 : 0;
}

// The name being resolved, copied into the scratch buffer with a ".pyc"/".pyo" name cut
// to its source; null (logged) for a name the buffer cannot hold whole.
const char* ScratchModuleName(tBpOpsData* data, const char* module_filename) {
  std::size_t length = std::strlen(module_filename);
  if (length >= sizeof(data->resolve_bp_tmpfile)) {
    BP_LOG("  module file name of %zu bytes is too long to resolve\n", length);
    return nullptr;
  }
  std::memcpy(data->resolve_bp_tmpfile, module_filename, length + 1);
  prune_py_c_or_o(data->resolve_bp_tmpfile);
  return data->resolve_bp_tmpfile;
}

// Enters `name` in the loaded-module table with a copy of `value` (kept as it is in an
// existing entry unless `replace`); the stored value, or null.  `fresh` tells whether
// the entry is new.
const char* EnterLoadedModule(tBpOpsData* data, const char* name, const char* value, bool replace,
                              int* fresh) {
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->loaded_modules, name, fresh);
  if (entry == nullptr) return nullptr;
  if (!*fresh && !replace) return static_cast<const char*>(entry->clientData);
  char* copy = strdup(value);
  if (copy == nullptr) {
    if (*fresh) CU_DeleteHashEntry(entry);
    return nullptr;
  }
  std::free(entry->clientData);
  entry->clientData = copy;
  return copy;
}

const char* add_to_loaded_modules_if_samefile(tBpOpsData* data, const char* filename,
                                              const char* checksum, const char* module_file) {
  tFileOpsData* ops = data->co_pathname_table->file_ops_data;
  bool same = (ops != nullptr && samefile(ops, filename, module_file)) ||
              (checksum != nullptr && checksum[0] != '\0' &&
               file_matches_checksum(data->checksums_enabled, checksum, module_file));
  if (!same) return nullptr;
  // `module_file` may be an entry of the table itself: copy it before the table changes.
  std::string kept(module_file);
  int fresh;
  const char* stored = EnterLoadedModule(data, filename, kept.c_str(), true, &fresh);
  if (stored != nullptr) BP_LOG("Found synonym %s\n", stored);
  return stored;
}

void ResolveCanonical(tBpOpsData* data, const char* module_filename) {
  BP_LOG("__tracer_resolve_bp_filenames_using_canonical(module_filename = %s)\n",
         dprint_check_str(module_filename));
  if (module_filename == nullptr) {
    BP_LOG("  returning because module_filename is NULL\n");
    return;
  }
  const char* name = ScratchModuleName(data, module_filename);
  tFileOpsData* ops = data->co_pathname_table->file_ops_data;
  if (name == nullptr || ops == nullptr) return;
  if (tracer_find_module(data, name, nullptr) != nullptr) return;
  // The callback may run Python code: the scratch buffer is not kept across it.
  std::string file(name);
  // A module's file is mostly registered, with its checksum, as its code first runs,
  // just before the import that loaded it ends here: its file is not read again.
  const char* known = registered_checksum(ops, file.c_str());
  bool have = known != nullptr;
  std::string sum;
  if (have) {
    sum = known;
  } else {
    XRef checksum(call_get_checksum_cb(file.c_str()));
    if (!checksum) {
      LogAndClearFailure("Failure in register_canonical_pathname(); pychecksum == NULL\n");
      return;
    }
    const char* text =
        checksum.get() != api.Py_None ? pystring_to_c_string(checksum.get()) : nullptr;
    have = text != nullptr;
    if (have) sum = text;
  }
  const char* canonical =
      register_canonical_pathname(ops, file.c_str(), have ? sum.c_str() : nullptr, nullptr);
  if (canonical == nullptr) {
    if (api.PyErr_Occurred()) LogAndClearFailure("register_canonical_pathname() failed\n");
    else BP_LOG("register_canonical_pathname() failed\n");
    return;
  }
  std::string canon(canonical);
  int fresh;
  if (EnterLoadedModule(data, canon.c_str(), canon.c_str(), false, &fresh) == nullptr) {
    BP_LOG("register_canonical_pathname() failed\n");
    return;
  }
  if (!fresh) return;
  ++data->unique_import_count;
  ForEachBp(data, [&](tBp* bp) {
    if (bp->module_filename != nullptr) return;
    BP_LOG("lineno = %d, user_filename = %s, module_filename = %s\n", bp->lineno,
           bp->user_filename, "(null)");
    const char* found = lookup_canonical_pathname(ops, bp->user_filename, bp->user_checksum);
    BP_LOG("  found = %s\n", dprint_check_str(found));
    if (found != nullptr) bp->module_filename = CopyText(found);
  });
  BP_LOG("Done with __tracer_resolve_bp_filenames_using_canonical()\n");
}

void ResolveByName(tBpOpsData* data, const char* module_filename) {
  BP_LOG("tracer_resolve_bp_filenames(module_filename = %s)\n", dprint_check_str(module_filename));
  if (module_filename == nullptr) {
    BP_LOG("  returning because module_filename is NULL\n");
    return;
  }
  const char* scratch = ScratchModuleName(data, module_filename);
  if (scratch == nullptr) return;
  std::string name(scratch);
  if (tracer_find_module(data, name.c_str(), nullptr) != nullptr) return;
  int fresh;
  if (EnterLoadedModule(data, name.c_str(), name.c_str(), false, &fresh) == nullptr) return;
  if (fresh) {
    ++data->unique_import_count;
    ForEachBp(data, [&](tBp* bp) {
      if (bp->module_filename != nullptr) return;
      BP_LOG("lineno = %d, user_filename = %s, module_filename = %s\n", bp->lineno,
             bp->user_filename, "(null)");
      const char* found =
          add_to_loaded_modules_if_samefile(data, bp->user_filename, bp->user_checksum, name.c_str());
      if (found != nullptr) bp->module_filename = CopyText(found);
    });
  }
  BP_LOG("Done resolving\n");
}

// 1 when `bp` applies to the position's file.
int bp_files_match(tBpOpsData* data, tBp* bp, const char* codefile, int sub_language) {
  if (sub_language) {
    BP_LOG("sub_language bp codefile = %s, bp->user_filename = %s\n", dprint_check_str(codefile),
           bp->user_filename);
    if (std::strcmp(codefile, bp->user_filename) == 0) {
      BP_LOG("  filename match\n");
      return 1;
    }
    if (file_matches_checksum(data->checksums_enabled, bp->user_checksum, codefile)) {
      BP_LOG("  checksum match\n");
      return 1;
    }
    return 0;
  }
  if (bp->module_filename == nullptr) return 0;
  const char* modfile = tracer_find_module(data, codefile, nullptr);
  BP_LOG("modfile = %s, bp->module_filename = %s\n", dprint_check_str(modfile), bp->module_filename);
  if (modfile != nullptr && std::strcmp(modfile, bp->module_filename) == 0) {
    BP_LOG("  filename match\n");
    return 1;
  }
  return 0;
}

// The frame's full path, resolved as a module file, with the program's exception state
// kept; false when the frame has none.
bool FrameCodefile(tBpOpsData* data, XPyObject* frame, std::string* codefile) {
  SavedException saved;
  const char* full = tracer_get_full_path(data->co_pathname_table, frame);
  if (full == nullptr) {
    api.PyErr_Clear();
    return false;
  }
  *codefile = full;
  BP_LOG("CODE FILE %s\n", codefile->c_str());
  tracer_resolve_bp_filenames(data, codefile->c_str());
  api.PyErr_Clear();
  return true;
}

// 1 when a breakpoint of `lineno` is for the frame's file; the codefile slot is filled
// on first need and shared by the caller's later calls.
int any_bp_on_line(tBpOpsData* data, int lineno, std::string* codefile, bool* have_codefile,
                   XPyObject* frame) {
  tBp* head = LineHead(data, lineno);
  if (head == nullptr) return 0;
  BP_LOG("breakpoints found for line %d\n", lineno);
  if (!*have_codefile) {
    if (!FrameCodefile(data, frame, codefile)) {
      api.PyErr_SetString(api.PyExc_RuntimeError, "no full path for the frame's code");
      return -1;
    }
    *have_codefile = true;
  }
  for (tBp* bp = head; bp != nullptr; bp = bp->next_user)
    if (bp_files_match(data, bp, codefile->c_str(), 0)) return 1;
  return 0;
}

// 0 false, 1 true, 2 could not be evaluated (which stops).
int EvaluateCondition(tBp* bp, XPyObject* frame, XPyObject* hook, bool sub_language) {
  SavedException saved;
  if (api.PyFrame_FastToLocals != nullptr && is_frame_object(frame))
    api.PyFrame_FastToLocals(frame);
  api.PyErr_Clear();
  XRef value;
  if (sub_language) {
    XRef text(XPy_MakeNameObject(bp->cond));
    if (!text) {
      api.PyErr_Clear();
      return 2;
    }
    value = XRef(api.PyObject_CallMethod(hook, "_Eval", "OO", text.get(), frame));
  } else {
    XRef globals(get_frame_globals(frame));
    if (globals) {
      XRef locals(get_frame_locals(frame));
      if (locals) value = XRef(api.PyRun_String(bp->cond, kEvalInput, globals.get(), locals.get()));
    }
  }
  // A value whose truth test fails is a condition that could not be evaluated.
  int status = 2;
  if (value && !api.PyErr_Occurred()) {
    int truth = api.PyObject_IsTrue(value.get());
    if (truth >= 0) status = truth;
  }
  api.PyErr_Clear();
  return status;
}

XPyObject* Flag(int value) { return MakeInt(value != 0 ? 1 : 0); }
XPyObject* CondObject(const tBp* bp) {
  return bp->cond != nullptr ? XPy_MakeNameObject(bp->cond) : XPy_NewNone();
}

// A list of the items `visit` hands to its adder (each a new reference, or null when it
// could not be made); null with MemoryError "Out of memory" on failure.
template <class Visit>
XPyObject* BuildList(Visit&& visit) {
  XRef list(api.PyList_New(0));
  bool ok = static_cast<bool>(list);
  if (ok)
    visit([&](XPyObject* item) {
      if (!ok) {
        XPy_DoXDecRef(item);
        return;
      }
      ok = item != nullptr && api.PyList_Append(list.get(), item) == 0;
      XPy_DoXDecRef(item);
    });
  if (!ok) {
    api.PyErr_Clear();
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  return list.release();
}

}  // namespace

// ---------------------------------------------------------------- setup

void tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                               XPyObject* get_checksum_cb, int checksums_enabled) {
  if (data->initialized) {
    // A second initialisation releases what the first one held.
    if (tracer_clear_all_breaks(data) != 0) api.PyErr_Clear();
    tracer_clear_changed_bps(data);
    CU_DeallocHashTable(&data->loaded_modules);
  }
  CU_InitHashTable(&data->userbps, sizeof(int));
  data->changed_bps = nullptr;
  data->next_bp_id = 1;
  CU_InitHashTable(&data->loaded_modules, 0);
  data->co_pathname_table = table;
  XPy_ReplaceField(&data->get_checksum_cb, get_checksum_cb);
  data->checksums_enabled = checksums_enabled;
  if (data->filestring == nullptr) {
    data->filestring = XPy_MakeNameObject("__file__");
    if (data->filestring == nullptr) api.PyErr_Clear();
  }
  data->initialized = 1;
}

void tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* table,
                                XPyObject* get_checksum_cb) {
  XRef callback = XRef::borrow(get_checksum_cb);
  if (data->initialized) {
    if (tracer_clear_all_breaks(data) != 0) api.PyErr_Clear();
    tracer_clear_changed_bps(data);
    CU_DeallocHashTable(&data->loaded_modules);
    data->initialized = 0;
  }
  XPy_ClearField(&data->get_checksum_cb);
  if (ClearAnyBpsInAllCodeObjects(table) != 0) api.PyErr_Clear();
  tracer_init_bp_ops_data(data, table, callback.get(), data->checksums_enabled);
}

void tracer_enable_checksums(tBpOpsData* data, int flag) { data->checksums_enabled = flag; }

// ---------------------------------------------------------------- editing

int tracer_set_break(tBpOpsData* data, const char* filename, const char* checksum, int line,
                       int enabled, int temporary, XPyObject* cond, int ignore_count) {
  tBp* bp = tracer_create_bp(data, filename, checksum, line, enabled, temporary, cond,
                               ignore_count);
  if (bp == nullptr) return -1;
  if (!tracer_add_userbp(data, bp)) {
    tracer_free_bp(bp);
    return -1;
  }
  if (ClearAnyBpsInAllCodeObjects(data->co_pathname_table) != 0) {
    tracer_del_userbp(data, bp);
    tracer_free_bp(bp);
    return -1;
  }
  BP_LOG("FINDING BP FILENAME SYNONYMS\n");
  const char* modfile = tracer_find_module(data, bp->user_filename, bp->user_checksum);
  BP_LOG("  modfile = %s\n", dprint_check_str(modfile));
  if (modfile == nullptr) {
    BP_LOG("No loaded module for the bp... exiting find_bp_filename_synonyms\n");
    return bp->id;
  }
  bp->module_filename = CopyText(modfile);
  if (bp->module_filename == nullptr) {
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    tracer_del_userbp(data, bp);
    tracer_free_bp(bp);
    return -1;
  }
  BP_LOG("bp->module_filename = %s\n", bp->module_filename);
  BP_LOG("%s\n", std::string(63, '^').c_str());
  BP_LOG("Added bp %s, %i\n", bp->module_filename, bp->lineno);
  return bp->id;
}

int tracer_clear_breaks(tBpOpsData* data, const char* filename, int lineno) {
  tBp* bp = LineHead(data, lineno);
  while (bp != nullptr) {
    tBp* next = bp->next_user;
    if (std::strcmp(bp->user_filename, filename) == 0) {
      tracer_remove_bp_from_changed(data, bp);
      tracer_del_userbp(data, bp);
      tracer_free_bp(bp);
    }
    bp = next;
  }
  return ClearAnyBpsInAllCodeObjects(data->co_pathname_table);
}

namespace {

// Applies `edit` to every breakpoint of the line set for `filename`; 1 when one matched.
template <class F>
int EditBreaks(tBpOpsData* data, const char* filename, int lineno, F&& edit) {
  int matched = 0;
  for (tBp* bp = LineHead(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (std::strcmp(bp->user_filename, filename) != 0) continue;
    edit(bp);
    matched = 1;
  }
  return matched;
}

}  // namespace

int tracer_enable_breaks(tBpOpsData* data, const char* filename, int lineno, int enabled) {
  int matched = EditBreaks(data, filename, lineno,
                           [&](tBp* bp) { bp->enabled = static_cast<std::int16_t>(enabled != 0); });
  return enabled ? matched : 0;
}

int tracer_ignore_breaks(tBpOpsData* data, const char* filename, int lineno, int count) {
  return EditBreaks(data, filename, lineno, [&](tBp* bp) { bp->ignore_count = count; });
}

int tracer_set_breaks_cond(tBpOpsData* data, const char* filename, int lineno, XPyObject* cond) {
  return EditBreaks(data, filename, lineno, [&](tBp* bp) {
    std::free(bp->cond);
    bp->cond = ConditionCopy(cond);
  });
}

int tracer_clear_all_breaks(tBpOpsData* data) {
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&data->userbps, &search); e != nullptr;
       e = CU_NextHashEntry(&search)) {
    tBp* bp = static_cast<tBp*>(e->clientData);
    while (bp != nullptr) {
      tBp* next = bp->next_user;
      tracer_remove_bp_from_changed(data, bp);
      tracer_free_bp(bp);
      bp = next;
    }
    e->clientData = nullptr;
  }
  CU_DeleteHashTable(&data->userbps);
  CU_InitHashTable(&data->userbps, sizeof(int));
  return ClearAnyBpsInAllCodeObjects(data->co_pathname_table);
}

// ---------------------------------------------------------------- queries

XPyObject* tracer_get_breaks(tBpOpsData* data, const char* filename, int lineno) {
  return BuildList([&](auto&& add) {
    for (tBp* bp = LineHead(data, lineno); bp != nullptr; bp = bp->next_user) {
      if (std::strcmp(bp->user_filename, filename) != 0) continue;
      XRef cond(CondObject(bp));
      if (!cond) {
        add(nullptr);
        continue;
      }
      add(api.Py_BuildValue("(NNNONN)", MakeInt(bp->id), Flag(bp->enabled), Flag(bp->temporary),
                            cond.get(), MakeInt(bp->ignore_count), MakeInt(bp->hit_count)));
    }
  });
}

XPyObject* tracer_get_file_breaks(tBpOpsData* data, const char* filename) {
  return BuildList([&](auto&& add) {
    ForEachBp(data, [&](tBp* bp) {
      if (std::strcmp(bp->user_filename, filename) != 0) return;
      XRef cond(CondObject(bp));
      if (!cond) {
        add(nullptr);
        return;
      }
      add(api.Py_BuildValue("(NNNNONN)", MakeInt(bp->lineno), MakeInt(bp->id), Flag(bp->enabled),
                            Flag(bp->temporary), cond.get(), MakeInt(bp->ignore_count),
                            MakeInt(bp->hit_count)));
    });
  });
}

XPyObject* tracer_get_changed_bps_lists(tBpOpsData* data) {
  XRef deleted(BuildList([&](auto&& add) {
    for (tBp* bp = data->changed_bps; bp != nullptr; bp = bp->next_changed)
      if (bp->deleted) add(MakeInt(bp->id));
  }));
  if (!deleted) return nullptr;
  XRef changed(BuildList([&](auto&& add) {
    for (tBp* bp = data->changed_bps; bp != nullptr; bp = bp->next_changed) {
      if (bp->deleted) continue;
      XRef name(XPy_MakeNameObject(bp->user_filename));
      if (!name) {
        add(nullptr);
        continue;
      }
      XRef cond(CondObject(bp));
      if (!cond) {
        add(nullptr);
        continue;
      }
      add(api.Py_BuildValue("(ONNNNONN)", name.get(), MakeInt(bp->lineno), MakeInt(bp->id),
                            Flag(bp->enabled), Flag(bp->temporary), cond.get(),
                            MakeInt(bp->ignore_count), MakeInt(bp->hit_count)));
    }
  }));
  if (!changed) return nullptr;
  XPyObject* result = api.PyTuple_New(2);
  if (result == nullptr) {
    api.PyErr_Clear();
    api.PyErr_SetString(api.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  api.PyTuple_SetItem(result, 0, deleted.release());
  api.PyTuple_SetItem(result, 1, changed.release());
  tracer_clear_changed_bps(data);
  return result;
}

// ---------------------------------------------------------------- file resolution

const char* tracer_find_module(tBpOpsData* data, const char* user_filename,
                                 const char* user_checksum) {
  if (user_filename == nullptr) return nullptr;
  if (gUseCanonicalPathnames) {
    tFileOpsData* ops = data->co_pathname_table->file_ops_data;
    if (ops == nullptr) return nullptr;
    const char* canonical = lookup_canonical_pathname(ops, user_filename, user_checksum);
    if (canonical == nullptr) return nullptr;
    CUt_HashEntry* entry = CU_FindHashEntry(&data->loaded_modules, canonical);
    return entry != nullptr ? static_cast<const char*>(entry->clientData) : nullptr;
  }
  BP_LOG("Finding module for %s\n", user_filename);
  if (CUt_HashEntry* entry = CU_FindHashEntry(&data->loaded_modules, user_filename))
    return static_cast<const char*>(entry->clientData);
  BP_LOG("Nothing found... searching for synonyms\n");
  // The entries' values are copied first: a synonym found adds an entry to the table.
  std::vector<std::string> files;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&data->loaded_modules, &search); e != nullptr;
       e = CU_NextHashEntry(&search))
    files.emplace_back(static_cast<const char*>(e->clientData));
  std::string user(user_filename);
  std::string sum(user_checksum != nullptr ? user_checksum : "");
  for (const std::string& file : files)
    if (const char* found = add_to_loaded_modules_if_samefile(data, user.c_str(), sum.c_str(),
                                                              file.c_str()))
      return found;
  BP_LOG("No synonyms found\n");
  return nullptr;
}

void tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename) {
  if (gUseCanonicalPathnames) ResolveCanonical(data, module_filename);
  else ResolveByName(data, module_filename);
}

void tracer_xfer_module_bps(tBpOpsData* data, XPyObject* module) {
  if (gDPrintfFile != nullptr) {
    XRef name(api.PyObject_GetAttrString(module, "__name__"));
    if (!name) api.PyErr_Clear();
    BP_LOG("MODNAME %s\n", dprint_check_pystr(name.get()));
  }
  XPyObject* dict = api.PyModule_GetDict(module);
  if (dict == nullptr) {
    api.PyErr_Clear();
    BP_LOG("MDICT IS NULL for %p\n", static_cast<void*>(module));
    return;
  }
  XPyObject* file = data->filestring != nullptr ? api.PyDict_GetItem(dict, data->filestring)
                                                : api.PyDict_GetItemString(dict, "__file__");
  const char* text = nullptr;
  if (file != nullptr && (XPy_IsInstanceOf(file, api.PyUnicode_Type_ptr) ||
                          (!TracerPy3() && XPy_IsInstanceOf(file, api.PyString_Type_ptr))))
    text = pystring_to_c_string(file);
  if (text == nullptr) {
    BP_LOG("********** NO FILE NAME ****************\n");
    return;
  }
  std::string kept(text);
  BP_LOG("XFER %s\n", kept.c_str());
  tracer_resolve_bp_filenames(data, kept.c_str());
}

// ---------------------------------------------------------------- decisions

int tracer_maybe_break_here_without_mutex(tBpOpsData* data, tThreadData* td, XPyObject* frame) {
  if (td != nullptr && td->sub_language_hook != nullptr) return 1;
  if (data->userbps.numEntries == 0) return 0;
  std::string codefile;
  bool have = false;
  return any_bp_on_line(data, get_frame_lineno(frame), &codefile, &have, frame);
}

int tracer_break_here(tBpOpsData* data, int event_type, tThreadData* td, XPyObject* frame,
                        int update_bps) {
  if (!is_frame_object(frame)) return 0;
  std::string codefile;
  int lineno;
  bool sub_language = false;
  XPyObject* hook = td != nullptr ? td->sub_language_hook : nullptr;
  if (hook != nullptr && tracer_sub_language_get_frame_category(td, frame) == 1) {
    SavedException saved;
    XRef stop(api.PyObject_CallMethod(hook, "_StopHere", "Oii", frame, event_type, 1));
    if (!stop) {
      FT_LOG(kLogCore, "Exception from _StopHere in tracer_sub_language_get_frame_category\n");
      api.PyErr_Clear();
      return 0;
    }
    int truth = api.PyObject_IsTrue(stop.get());
    if (truth <= 0) {
      api.PyErr_Clear();
      return 0;
    }
    if (!sub_language_translate_frame(hook, frame, 0, &codefile, &lineno)) return 0;
    sub_language = true;
  } else {
    lineno = get_frame_lineno(frame);
  }
  tBp* head = LineHead(data, lineno);
  if (head == nullptr) return 0;
  BP_LOG("Found bp table entry for lineno %d\n", lineno);
  if (!sub_language && !FrameCodefile(data, frame, &codefile)) return 0;
  int result = 0;
  bool any_deleted = false;
  for (tBp* bp = LineHead(data, lineno); bp != nullptr; bp = bp->next_user) {
    int match = bp_files_match(data, bp, codefile.c_str(), sub_language);
    BP_LOG("files_match = %d\n", match);
    if (!match || !bp->enabled) continue;
    if (update_bps) {
      ++bp->hit_count;
      tracer_add_changed_bp(data, bp);
    }
    if (bp->cond != nullptr) {
      int status = EvaluateCondition(bp, frame, hook, sub_language);
      // A condition's code may have edited the breakpoints; the walk ends if this one left
      // its line.
      if (!OnLine(data, lineno, bp)) {
        if (status != 0) result = 1;
        break;
      }
      if (status == 2) {
        result = 1;
        continue;
      }
      if (status == 0) continue;
    }
    if (update_bps && bp->ignore_count > 0) {
      --bp->ignore_count;
      tracer_add_changed_bp(data, bp);
      continue;
    }
    result = 1;
    if (update_bps && bp->temporary) {
      bp->deleted = 1;
      any_deleted = true;
      tracer_add_changed_bp(data, bp);
    }
  }
  if (any_deleted) {
    tBp* bp = LineHead(data, lineno);
    while (bp != nullptr) {
      tBp* next = bp->next_user;
      if (bp->deleted) tracer_del_userbp(data, bp);
      bp = next;
    }
  }
  return result;
}

int tracer_any_bps(tBpOpsData* data, XPyObject* frame) {
  XRef co(get_frame_code(frame));
  if (!co) {
    LogAndClearFailure("tracer_any_bps failed\n");
    return -1;
  }
  BP_LOG("tracer_any_bps() called for name = %s, lineno = %zd\n",
         dprint_check_pystr(borrow_code_name(co.get())),
         static_cast<std::size_t>(get_code_firstlineno(co.get())));
  XRef cached(GetAnyBpsInCodeObject(data->co_pathname_table, co.get()));
  if (!cached) {
    LogAndClearFailure("tracer_any_bps failed\n");
    return -1;
  }
  if (cached.get() == api.Py_True) return 1;
  if (cached.get() == api.Py_False) return 0;
  BP_LOG("  no cached value\n");
  if (gDPrintfFile != nullptr) {
    XRef repr(api.PyObject_Repr(co.get()));
    if (!repr) api.PyErr_Clear();
    BP_LOG("calculate_any_bps: co = %s\n", dprint_check_pystr(repr.get()));
  }
  int answer = 0;
  if (data->userbps.numEntries != 0) {
    std::string codefile;
    if (!FrameCodefile(data, frame, &codefile)) {
      BP_LOG("calculate_any_bps failed\n");
      api.PyErr_SetString(api.PyExc_RuntimeError, "no full path for the frame's code");
      LogAndClearFailure("tracer_any_bps failed\n");
      return -1;
    }
    const char* modfile = tracer_find_module(data, codefile.c_str(), nullptr);
    bool file_has_bps = false;
    ForEachBp(data, [&](tBp* bp) {
      if (file_has_bps || bp->module_filename == nullptr) return;
      BP_LOG("modfile = %s, bp->module_filename = %s\n", dprint_check_str(modfile),
             bp->module_filename);
      if (modfile != nullptr && std::strcmp(modfile, bp->module_filename) == 0) {
        BP_LOG("  filename match\n");
        file_has_bps = true;
      }
    });
    if (file_has_bps) {
      bool have = true;
      auto test = [&](int line) {
        int hit = any_bp_on_line(data, line, &codefile, &have, frame);
        if (hit == 1) BP_LOG("  bp found on line %d\n", line);
        return hit;
      };
      if (TracerAtLeast(11)) {
        auto lines_failed = [] {
          BP_LOG("calculate_any_bps_using_co_lines failed\n");
          LogAndClearFailure("tracer_any_bps failed\n");
          return -1;
        };
        XRef lines(api.PyObject_CallMethod(co.get(), "co_lines", nullptr));
        if (!lines) return lines_failed();
        XRef iter(api.PyObject_GetIter(lines.get()));
        if (!iter) return lines_failed();
        int hit = 0;
        while (hit == 0) {
          XRef item(api.PyIter_Next(iter.get()));
          if (!item) {
            if (api.PyErr_Occurred()) hit = -1;
            break;
          }
          XPyObject* line = XPy_IsInstanceOf(item.get(), api.PyTuple_Type_ptr) &&
                                    api.PyTuple_Size(item.get()) == 3
                                ? api.PyTuple_GetItem(item.get(), 2)
                                : nullptr;
          if (line == nullptr) {
            if (!api.PyErr_Occurred())
              api.PyErr_SetString(api.PyExc_TypeError, "co_lines gave no (start, end, line)");
            hit = -1;
          } else if (line != api.Py_None) {
            long long number = api.PyLong_AsLongLong(line);
            hit = number == -1 && api.PyErr_Occurred() ? -1 : test(static_cast<int>(number));
          }
        }
        if (hit < 0) return lines_failed();
        answer = hit;
      } else {
        auto lnotab_failed = [] {
          BP_LOG("calculate_any_bps_using_co_lnotab failed\n");
          LogAndClearFailure("tracer_any_bps failed\n");
          return -1;
        };
        XRef table(api.PyObject_GetAttrString(co.get(), "co_lnotab"));
        if (!table) return lnotab_failed();
        const char* bytes = api.PyBytes_AsString(table.get());
        if (bytes == nullptr) return lnotab_failed();
        XPy_ssize_t size = api.PyBytes_Size(table.get());
        int line = static_cast<int>(get_code_firstlineno(co.get()));
        int hit = test(line);
        bool signed_steps = TracerAtLeast(8);
        for (XPy_ssize_t i = 0; hit == 0 && i + 1 < size; i += 2) {
          auto step = static_cast<unsigned char>(bytes[i + 1]);
          line += signed_steps ? static_cast<signed char>(step) : step;
          hit = test(line);
        }
        if (hit < 0) return lnotab_failed();
        answer = hit;
      }
    }
  }
  if (SetAnyBpsInCodeObject(data->co_pathname_table, co.get(),
                            answer ? api.Py_True : api.Py_False) != 0) {
    LogAndClearFailure("tracer_any_bps failed\n");
    return -1;
  }
  BP_LOG("  tracer_any_bps() returning %s\n", answer ? "True" : "False");
  return answer;
}
