// The module object of xquickmonitor and its start-up: the module type with one getter
// per typed global, its collector slots, the caches, and the entry, create, exec and
// clear steps that run the module body.
#include <cstdio>

#include "debug/tserver/dprintf.h"
#include "debug/tserver/xquickmonitor/internal.h"

namespace xqm {
namespace {

// ---------------------------------------------------------------------------
// The module type.

int ModuleTraverse(XPyObject* module, XPyVisitProc visit, void* arg);

ModState* StateOfModule(XPyObject* module) {
  return static_cast<ModState*>(api.PyModule_GetState(module));
}

XPyObject* GlobalGetter(XPyObject* module, void* closure) {
  if (api.PyType_GetSlot(XPy_TypeOf(module), XPy_tp_traverse) != reinterpret_cast<void*>(&ModuleTraverse)) {
    api.PyErr_Format(api.PyExc_TypeError, "expected _XBare_Module instance, got %.200R",
                     XPy_TypeOf(module));
    return nullptr;
  }
  ModState* st = StateOfModule(module);
  if (st == nullptr) return RaiseUnlessPending(api.PyExc_AttributeError, "Attribute error");
  int index = int(reinterpret_cast<std::intptr_t>(closure));
  return GetGlobal(st, index);
}

struct ModuleTables {
  XPyGetSetDef getset[kGlobalCount + 1];
  XPyMemberDef globals_members[kGlobalCount + 1];
  XPyMemberDef builtins_members[kBuiltinCount + 1];
  XPyMemberDef symbols_members[kSymbolCount + 1];
  XPyMemberDef literals_members[kLiteralCount + 1];
};
ModuleTables gModuleTables;

void FillObjectMembers(XPyMemberDef* out, int count, const char* (*name)(int)) {
  for (int i = 0; i < count; ++i)
    out[i] = {name(i), XPy_T_OBJECT_EX, XPy_ssize_t(i * sizeof(void*)), XPy_READONLY, nullptr};
  out[count] = {nullptr, 0, 0, 0, nullptr};
}

void BuildModuleTables() {
  static bool built = false;
  if (built) return;
  ModuleTables& t = gModuleTables;
  for (int i = 0; i < kGlobalCount; ++i) {
    t.getset[i] = {kGlobalDefs[i].name, GlobalGetter, nullptr, nullptr,
                   reinterpret_cast<void*>(std::intptr_t(i))};
    bool is_int = kGlobalDefs[i].kind == GlobalKind::kInt;
    t.globals_members[i] = {kGlobalDefs[i].name, is_int ? XPy_T_PYSSIZET : XPy_T_OBJECT_EX,
                            XPy_ssize_t(i * sizeof(GlobalSlot)), XPy_READONLY, nullptr};
  }
  t.getset[kGlobalCount] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  t.globals_members[kGlobalCount] = {nullptr, 0, 0, 0, nullptr};
  FillObjectMembers(t.builtins_members, kBuiltinCount, [](int i) { return kBuiltinNames[i]; });
  FillObjectMembers(t.symbols_members, kSymbolCount, [](int i) { return kSymbolNames[i]; });
  FillObjectMembers(t.literals_members, kLiteralCount, [](int) { return "literal"; });
  built = true;
}

// The type references of the state that collection visits and clearing drops (not the
// module's own type, not the borrowed module).
template <class Fn>
int ForEachStateType(ModState* st, Fn fn) {
  XPyObject** types[] = {&st->internal_function_type, &st->internal_managed_struct_type,
                         &st->internal_frame_type, &st->internal_generator_type,
                         &st->per_thread_capsule_type, &st->per_thread_cleanup_support_type};
  for (XPyObject** t : types) {
    int r = fn(t);
    if (r != 0) return r;
  }
  for (XPyObject*& m : st->metaclass) {
    int r = fn(&m);
    if (r != 0) return r;
  }
  return 0;
}

int ModuleTraverse(XPyObject* module, XPyVisitProc visit, void* arg) {
  auto* base_traverse = reinterpret_cast<int (*)(XPyObject*, XPyVisitProc, void*)>(
      api.PyType_GetSlot(api.PyModule_Type_ptr, XPy_tp_traverse));
  int r = base_traverse(module, visit, arg);
  if (r != 0) return r;
  r = visit(XPy_TypeOf(module), arg);
  if (r != 0) return r;
  ModState* st = StateOfModule(module);
  if (st == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  r = ForEachStateType(st, [&](XPyObject** t) { return *t != nullptr ? visit(*t, arg) : 0; });
  if (r != 0) return r;
  const ModuleTables& t = gModuleTables;
  if ((r = XPy_VisitDataObjrefMembers(st->globals, t.globals_members, visit, arg)) != 0) return r;
  if ((r = XPy_VisitDataObjrefMembers(st->cached_builtins, t.builtins_members, visit, arg)) != 0) return r;
  if ((r = XPy_VisitDataObjrefMembers(st->cached_symbols, t.symbols_members, visit, arg)) != 0) return r;
  return XPy_VisitDataObjrefMembers(st->cached_str_literals, t.literals_members, visit, arg);
}

void ReleaseState(ModState* st) {
  ForEachStateType(st, [](XPyObject** t) {
    XPy_ClearField(t);
    return 0;
  });
  const ModuleTables& t = gModuleTables;
  XPy_ClearDataObjrefMembers(st->globals, t.globals_members);
  XPy_ClearDataObjrefMembers(st->cached_builtins, t.builtins_members);
  XPy_ClearDataObjrefMembers(st->cached_symbols, t.symbols_members);
  XPy_ClearDataObjrefMembers(st->cached_str_literals, t.literals_members);
}

int ModuleClear(XPyObject* module) {
  ModState* st = StateOfModule(module);
  if (st == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  auto* base_clear = reinterpret_cast<int (*)(XPyObject*)>(api.PyType_GetSlot(api.PyModule_Type_ptr, XPy_tp_clear));
  base_clear(module);
  ReleaseState(st);
  return 0;
}

void ModuleFinalize(XPyObject* module) {
  ModState* st = StateOfModule(module);
  if (st == nullptr) {
    api.PyErr_Clear();
    return;
  }
  ReleaseState(st);
  // The state's own reference to the module's type; the module object keeps its type.
  XPy_ClearField(&st->internal_mod_subclass_type);
}

XPyType_Slot kModuleSlots[] = {{XPy_tp_traverse, reinterpret_cast<void*>(&ModuleTraverse)},
                               {XPy_tp_clear, reinterpret_cast<void*>(&ModuleClear)},
                               {XPy_tp_getset, gModuleTables.getset},
                               {XPy_tp_finalize, reinterpret_cast<void*>(&ModuleFinalize)},
                               {0, nullptr}};
XPyType_Spec kBareModuleTypeSpec = {"xquickmonitor._ModuleSubclass_xquickmonitor", 0, 0,
                                        XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_BASETYPE, kModuleSlots};

// ---------------------------------------------------------------------------
// Create, exec and clear.

XPyObject* ModuleCreate(XPyObject*, void*) {
  // Before 3.12 the interpreter has no monitoring interface (the module body would fail
  // reading it) and lacks calls the module makes on the way there: the import fails
  // here with the interpreter's own error for the missing interface.
  if (api.minor_version < 12) {
    XRef sys(api.PyImport_ImportModule("sys"));
    if (!sys) return nullptr;
    XRef monitoring(api.PyObject_GetAttrString(sys.get(), "monitoring"));
    return RaiseUnlessPending(api.PyExc_ImportError, "xquickmonitor needs Python 3.12 or later");
  }
  BuildModuleTables();
  XRef type(api.PyType_FromModuleAndSpec(nullptr, &kBareModuleTypeSpec, api.PyModule_Type_ptr));
  if (!type) return nullptr;
  XRef name(api.PyUnicode_FromString("xquickmonitor"));
  if (!name) return nullptr;
  if (api.PyObject_SetAttrString(type.get(), "__module__", name.get()) != 0 && api.PyErr_Occurred())
    return nullptr;
  return Call1(type.get(), name.get());
}

int xquickmonitor_mod_clear(XPyObject* module) {
  ModState* st = StateOfModule(module);
  if (st == nullptr) {
    api.PyErr_Clear();
    return 0;
  }
  st->borrowed_mod_obj_ref = nullptr;
  const ModuleTables& t = gModuleTables;
  XPy_ClearDataObjrefMembers(st->cached_builtins, t.builtins_members);
  XPy_ClearDataObjrefMembers(st->cached_symbols, t.symbols_members);
  XPy_ClearDataObjrefMembers(st->cached_str_literals, t.literals_members);
  return 0;
}

int InitCaches(ModState* st) {
  XPyObject* builtins = api.PyEval_GetBuiltins();
  if (builtins == nullptr) return -1;
  for (int i = 0; i < kBuiltinCount; ++i) {
    XPyObject* value = api.PyDict_GetItemString(builtins, kBuiltinNames[i]);
    if (value == nullptr) {
      api.PyErr_Format(api.PyExc_NameError, "name '%s' is not defined", kBuiltinNames[i]);
      return -1;
    }
    XPy_ReplaceField(&st->cached_builtins[i], value);
  }
  // The symbol names, then the string constants (one object for each place using one).
  for (int i = 0; i < kSymbolCount; ++i) {
    XPyObject* text = api.PyUnicode_FromString(kSymbolNames[i]);
    if (text == nullptr) return -1;
    XPy_SetField(&st->cached_symbols[i], text);
  }
  int at = 0;
  for (const LiteralText& lit : kLiteralTexts) {
    for (int k = 0; k < lit.places; ++k, ++at) {
      XPyObject* text = api.PyUnicode_FromString(lit.text);
      if (text == nullptr) return -1;
      XPy_SetField(&st->cached_str_literals[at], text);
    }
  }
  return 0;
}

// A globals dict for an import from this module: its __name__ and __package__, each
// when the module's dict has it.
XPyObject* ImportGlobals(ModState* st) {
  XRef globals(api.PyDict_New());
  if (!globals) return nullptr;
  XPyObject* dict = api.PyModule_GetDict(st->borrowed_mod_obj_ref);
  if (dict == nullptr) return nullptr;
  for (XPyObject* key : {XQM_SYM(st, "__name__"), XQM_SYM(st, "__package__")}) {
    XPyObject* value = api.PyDict_GetItemWithError(dict, key);
    if (value == nullptr && api.PyErr_Occurred()) return nullptr;
    if (value != nullptr && api.PyDict_SetItem(globals.get(), key, value) != 0) return nullptr;
  }
  return globals.release();
}

// `from <package> import <name>` through the cached __import__, into a final global.
int ImportFrom(ModState* st, XPyObject* package, XPyObject* name, int level, int global) {
  XRef globals(ImportGlobals(st));
  if (!globals) return -1;
  XRef fromlist(api.PyTuple_New(1));
  if (!fromlist) return -1;
  api.PyTuple_SetItem(fromlist.get(), 0, XPy_NewRef(name));
  XRef level_obj(api.PyLong_FromSsize_t(level));
  if (!level_obj) return -1;
  XPyObject* args[] = {package, globals.get(), api.Py_None, fromlist.get(), level_obj.get()};
  XRef result(api.PyObject_Vectorcall(XQM_BUILTIN(st, "__import__"), args, 5, nullptr));
  if (!result) return -1;
  XRef value(api.PyObject_GetAttr(result.get(), name));
  if (!value) return -1;
  return SetFinalGlobal(st, global, value.get());
}

int SetInt(ModState* st, int global, XPy_ssize_t value) {
  st->globals[global].num = value;
  return 0;
}

int SetClass(ModState* st, int global, XPyObject* cls) {
  if (cls == nullptr) return -1;
  XRef owned(cls);
  return SetFinalGlobal(st, global, cls);
}

// The monitoring interface's event id of `name`, read afresh from sys each time.
int EventId(ModState* st, const char* name, int global) {
  XRef monitoring(api.PyObject_GetAttr(BorrowGlobal(st, G("sys")), XQM_SYM(st, "monitoring")));
  if (!monitoring) return -1;
  XRef events(api.PyObject_GetAttr(monitoring.get(), XQM_SYM(st, "events")));
  if (!events) return -1;
  XRef id(api.PyObject_GetAttrString(events.get(), name));
  if (!id) return -1;
  XPy_ssize_t n = api.PyLong_AsSsize_t(id.get());
  if (n == -1 && api.PyErr_Occurred()) return -1;
  return SetInt(st, global, n);
}

int xquickmonitor_exec(XPyObject* module) {
  ModState* st = StateOfModule(module);
  if (st == nullptr) {
    RaiseUnlessPending(api.PyExc_SystemError, "xquickmonitor has no module state");
    return -1;
  }
  std::memset(static_cast<void*>(st), 0, sizeof(ModState));
  st->borrowed_mod_obj_ref = module;
  if (MakeInternalTypes(st, module) != 0) return -1;
  st->internal_mod_subclass_type = XPy_NewRef(XPy_TypeOf(module));
  if (InitCaches(st) != 0) return -1;

  // The module body, in source order.
  static constexpr struct {
    int symbol;
    int global;
  } kImports[] = {{IndexIn(kSymbolNames, "ctypes"), G("ctypes")},
                  {IndexIn(kSymbolNames, "os"), G("os")},
                  {IndexIn(kSymbolNames, "sys"), G("sys")},
                  {IndexIn(kSymbolNames, "threading"), G("threading")},
                  {IndexIn(kSymbolNames, "time"), G("time")},
                  {IndexIn(kSymbolNames, "traceback"), G("traceback")},
                  {IndexIn(kSymbolNames, "types"), G("types")},
                  {IndexIn(kSymbolNames, "weakref"), G("weakref")},
                  {IndexIn(kSymbolNames, "typing"), G("typing")}};
  for (const auto& imp : kImports) {
    XRef mod(Call1(XQM_BUILTIN(st, "__import__"), st->cached_symbols[imp.symbol]));
    if (!mod || SetFinalGlobal(st, imp.global, mod.get()) != 0) return -1;
  }
  XRef empty(api.PyUnicode_FromString(""));
  if (!empty) return -1;
  if (ImportFrom(st, empty.get(), XQM_SYM(st, "dbgpythonapi"), 1, G("dbgpythonapi")) != 0) return -1;
  if (ImportFrom(st, XQM_SYM(st, "zirkbase"), XQM_SYM(st, "dlog"), 0, G("dlog")) != 0) return -1;
  int win32 = IsWin32(st);
  if (win32 < 0) return -1;
  if (win32) {
    if (ImportFrom(st, XQM_SYM(st, "zirkbase"), XQM_SYM(st, "win32"), 0, G("win32")) != 0) return -1;
  } else if (SetFinalGlobal(st, G("win32"), api.Py_None) != 0) {
    return -1;
  }
  if (SetMutableGlobal(st, G("tCanonicalPathname"), XQM_BUILTIN(st, "str")) != 0) return -1;
  static constexpr struct {
    int global;
    int value;
  } kLogKinds[] = {{G("kLogOther"), kLogOther},
                   {G("kLogFilenames"), kLogFilenames},
                   {G("kLogCore"), kLogCore},
                   {G("kLogBreakpoints"), kLogBreakpoints},
                   {G("kLogExceptions"), kLogExceptions},
                   {G("kLogIO"), kLogIO},
                   {G("kLogInternalFailures"), kLogInternalFailures},
                   {G("kLogThreading"), kLogThreading},
                   {G("kLogInitialMonitoringCallbacks"), kLogInitialMonitoringCallbacks},
                   {G("kLogSecondMonitoringCallbacks"), kLogSecondMonitoringCallbacks}};
  for (const auto& k : kLogKinds) SetInt(st, k.global, k.value);
  if (EventId(st, "PY_START", G("kPyStartEventId")) != 0 ||
      EventId(st, "PY_RETURN", G("kPyReturnEventId")) != 0 ||
      EventId(st, "PY_RESUME", G("kPyResumeEventId")) != 0 ||
      EventId(st, "PY_YIELD", G("kPyYieldEventId")) != 0 ||
      EventId(st, "LINE", G("kPyLineEventId")) != 0)
    return -1;
  st->events = {st->globals[G("kPyStartEventId")].num, st->globals[G("kPyResumeEventId")].num,
                st->globals[G("kPyReturnEventId")].num, st->globals[G("kPyYieldEventId")].num,
                st->globals[G("kPyLineEventId")].num};
  {
    XRef monitoring(api.PyObject_GetAttr(BorrowGlobal(st, G("sys")), XQM_SYM(st, "monitoring")));
    if (!monitoring) return -1;
    XRef disable(api.PyObject_GetAttr(monitoring.get(), XQM_SYM(st, "DISABLE")));
    if (!disable || SetFinalGlobal(st, G("kSysMonitoringDisable"), disable.get()) != 0) return -1;
  }
  if (DefModuleFunctions(st, 0) != 0) return -1;
  if (SetMutableGlobal(st, G("_gDPrintfFile"), api.Py_None) != 0) return -1;
  SetInt(st, G("_gDPrintfMask"), 0);
  if (api.cached_pid == -1 && api.PyErr_Occurred()) return -1;
  SetInt(st, G("_gThisProcessPid"), api.cached_pid);
  if (DefModuleFunctions(st, 1) != 0) return -1;
  if (SetClass(st, G("CPerFile"), CPerFile_scope_exec(st)) != 0) return -1;
  if (SetClass(st, G("CPerCodeObject"), CPerCodeObject_scope_exec(st)) != 0) return -1;
  {
    XRef key(Call0(XQM_BUILTIN(st, "object")));
    if (!key || SetMutableGlobal(st, G("_gThreadStateDictKey"), key.get()) != 0) return -1;
  }
  if (DefModuleFunctions(st, 2) != 0) return -1;
  if (SetClass(st, G("_CPerThreadTssCache"), PerThreadTssCacheScopeExec(st)) != 0) return -1;
  if (SetClass(st, G("CPerThread"), CPerThread_scope_exec(st)) != 0) return -1;
  if (DefModuleFunctions(st, 3) != 0) return -1;
  if (SetClass(st, G("CInitialCallback"), CInitialCallback_scope_exec(st)) != 0) return -1;
  SetInt(st, G("kRegularPathname"), 0);
  SetInt(st, G("kFrozenImportLibPathname"), 3);
  SetInt(st, G("kPseudoPathname"), 4);
  SetInt(st, G("kZirkShellPathname"), 5);
  if (DefModuleFunctions(st, 4) != 0) return -1;
  if (SetClass(st, G("_CCanonicalPathnameMgr"), CanonicalPathnameMgrScopeExec(st)) != 0) return -1;
  {
    XRef mgr(Call0(BorrowGlobal(st, G("_CCanonicalPathnameMgr"))));
    if (!mgr || SetMutableGlobal(st, G("_gCanonicalPathnameMgr"), mgr.get()) != 0) return -1;
  }
  if (DefModuleFunctions(st, 5) != 0) return -1;
  {
    XRef dict(api.PyDict_New());
    if (!dict || SetMutableGlobal(st, G("_gInternalPathnameDict"), dict.get()) != 0) return -1;
  }
  if (DefModuleFunctions(st, 6) != 0) return -1;
  return 0;
}

XPyModuleDef kModuleDef = {
    "xquickmonitor",    nullptr, XPy_ssize_t(sizeof(ModState)), nullptr, ModuleCreate,
    xquickmonitor_exec, 0,       1,                             nullptr, xquickmonitor_mod_clear,
    nullptr};

XPyObject* ModuleEntry() {
  if (gModuleDef == nullptr) {
    if (XPy_Initialize() != 0) return nullptr;
    if (api.PyModuleDef_Init == nullptr) {
      api.PyErr_SetString(api.PyExc_ImportError, "xquickmonitor needs Python 3.12 or later");
      return nullptr;
    }
    void* def = XPy_CreatePy3ModuleDef(&kModuleDef);
    if (def == nullptr) return RaiseUnlessPending(api.PyExc_ImportError, "cannot build the module definition");
    gModuleDef = def;
  }
  return api.PyModuleDef_Init(gModuleDef);
}

}  // namespace
}  // namespace xqm

#if defined(_WIN32) && defined(_M_ARM64)
XPY_EXPORT XPyObject* PyInit_xquickmonitor_arm64() { return xqm::ModuleEntry(); }
XPY_EXPORT XPyObject* initxquickmonitor_arm64() { return xqm::ModuleEntry(); }
#elif defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
XPY_EXPORT XPyObject* PyInit_xquickmonitor_x64() { return xqm::ModuleEntry(); }
XPY_EXPORT XPyObject* initxquickmonitor_x64() { return xqm::ModuleEntry(); }
#else
XPY_EXPORT XPyObject* PyInit_xquickmonitor() { return xqm::ModuleEntry(); }
XPY_EXPORT XPyObject* initxquickmonitor() { return xqm::ModuleEntry(); }
#endif
