// What the sources of xquickmonitor share: the module state with its typed globals and
// caches, the object runtime's records (function objects, managed structs), the class
// tables from which the module's classes are made, and the small helpers every body
// uses.  Everything reaches the interpreter through the bound table of the tracer
// runtime, never through link-time symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/monitorskip.h"

namespace xqm {

inline XPy_C_API_Data& api = global_XPy_C_API_Data;

// ---------------------------------------------------------------------------
// Names looked up at compile time in a table of texts: the index of `name`, which
// must be there (a missing name does not compile).

// Not constexpr: reaching it at compile time is the error for a missing name.
inline int NameNotInTable() { return -1; }

template <std::size_t N>
consteval int IndexIn(const char* const (&table)[N], const char* name) {
  for (std::size_t i = 0; i < N; ++i) {
    const char* a = table[i];
    const char* b = name;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a == *b) return int(i);
  }
  return NameNotInTable();
}

// The 14 builtins, looked up once when the module executes.
inline constexpr const char* kBuiltinNames[] = {
    "AttributeError", "Exception", "OSError", "TypeError", "__import__", "id", "isinstance",
    "len", "list", "object", "range", "repr", "set", "str"};
inline constexpr int kBuiltinCount = sizeof(kBuiltinNames) / sizeof(kBuiltinNames[0]);

// The 133 names used for attribute access, keys and imports.
inline constexpr const char* kSymbolNames[] = {
    "AttributeError", "Clear", "CodeType", "DISABLE", "Detach", "Exception", "FindThreadName",
    "Get", "GetChecksumCallback", "GetChecksumForPathname", "GetLongPathName",
    "GetPerCodeObject", "GetPerFile", "GetPerThread", "LINE", "Lock", "LogException",
    "Lookup", "OSError", "PY_RESUME", "PY_RETURN", "PY_START", "PY_YIELD",
    "PyThreadState_EnterTracing", "PyThreadState_Get", "PyThreadState_GetDict_as_void_ptr",
    "PyThreadState_LeaveTracing", "PyUnstable_Code_GetExtra", "PyUnstable_Code_SetExtra",
    "PyUnstable_Eval_RequestCodeExtraIndex", "Py_DecRef", "Py_IncRef", "Register", "Reset",
    "SetCapsuleInThreadStateDict", "SetChecksumCallback", "Store", "TypeError",
    "VoidPtrAsObject", "_CCapsule", "_CCleanupSupport", "_Clear",
    "_GetExistingPerCodeObject", "_GetPathnameToUse", "_InvalidateCapsule",
    "_IsCapsuleDestructorBeingInvoked", "_UpdatePathnameFromFrame", "__CapsuleDestructor",
    "__import__", "__name__", "__package__", "_cb_code_object_dealloc", "_fByChecksum",
    "_fCleanedUpThreadIds", "_fCleanupSupportByThreadId", "_fDebugPolicyCallback",
    "_fDestructorActiveThreadIds", "_fFinalizer", "_fGetThreadNameCallback",
    "_fNewPerCodeObjectCreatedCallback", "_fNewPerFileCreatedCallback",
    "_fNewPerThreadCreatedCallback", "_fPerCodeObjectDict", "_fPerFileDict",
    "_fPerThreadDict", "_fRegistryLock", "_getframe", "abspath", "acquire", "add", "byref",
    "c_void_p", "cast", "clear", "co_filename", "ctypes", "dbgpythonapi", "detach",
    "discard", "dlog", "endswith", "events", "fDebugPolicy", "fIsInternal",
    "fKnownPerCodeObjects", "fPerThread", "fThreadId", "fThreadName", "f_back", "f_code",
    "f_globals", "finalize", "get", "get_ident", "getpid", "id", "isinstance", "len", "list",
    "lower", "monitoring", "monotonic", "object", "os", "path", "platform", "pop",
    "print_exc", "py_object", "range", "ref", "release", "replace", "repr", "set",
    "setdefault", "st_dev", "st_ino", "startswith", "stat", "str", "sys", "threading", "time",
    "traceback", "types", "typing", "value", "values", "weakref", "win32", "zirkbase",
    "write"};
inline constexpr int kSymbolCount = sizeof(kSymbolNames) / sizeof(kSymbolNames[0]);
static_assert(kSymbolCount == 133);

// The module's string constants with the number of places that use each; every place
// has an object of its own (60 in all).
struct LiteralText {
  const char* text;
  int places;
};
inline constexpr LiteralText kLiteralTexts[] = {
    {"CInitialCallback.Callback() failed and exception suppressed\n", 1},
    {"Initial callback called for ", 1},
    {";\n", 1},
    {" second callback is ", 1},
    {"\n", 4},
    {"  calling ", 1},
    {"  internal code returning DISABLE\n", 1},
    {"  internal code returning None\n", 1},
    {"  debug policy 0 returning None\n", 1},
    {"fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=", 1},
    {")\n", 3},
    {"fSuspendLock acquired: thread_id=", 1},
    {"fSuspendLock released: thread_id=", 1},
    {"<frozen ", 1},
    {">", 2},
    {"<", 1},
    {"x-zirkide-python-shell://", 1},
    {".pyc", 2},
    {".pyo", 2},
    {"win32", 7},
    {"\\", 8},
    {"/", 9},
    {"?", 1},
    {":", 1},
    {"AddToThreadStateTracing() ", 1},
    {"count=", 1},
    {"s must be a string or a callable that returns a string", 1},
    {"Creating CPerFile for ", 1},
    {"; checksum = ", 1},
    {"__file__", 1},
    {"__weakref__", 1},
};
inline constexpr int kLiteralTextCount = sizeof(kLiteralTexts) / sizeof(kLiteralTexts[0]);
inline constexpr int kLiteralCount = [] {
  int n = 0;
  for (const LiteralText& t : kLiteralTexts) n += t.places;
  return n;
}();
static_assert(kLiteralCount == 60);
// The first object of a text.
consteval int LiteralIndex(const char* text) {
  int at = 0;
  for (const LiteralText& t : kLiteralTexts) {
    const char* a = t.text;
    const char* b = text;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a == *b) return at;
    at += t.places;
  }
  return NameNotInTable();
}

// ---------------------------------------------------------------------------
// Typed module globals: final objects, mutable objects, classes and integers.

enum class GlobalKind : std::uint8_t { kFinal, kMutable, kType, kInt };
struct GlobalDef {
  const char* name;
  GlobalKind kind;
};
#define XQM_F(n) {#n, GlobalKind::kFinal}
#define XQM_M(n) {#n, GlobalKind::kMutable}
#define XQM_T(n) {#n, GlobalKind::kType}
#define XQM_I(n) {#n, GlobalKind::kInt}
inline constexpr GlobalDef kGlobalDefs[] = {
    XQM_F(ctypes), XQM_F(os), XQM_F(sys), XQM_F(threading), XQM_F(time), XQM_F(traceback),
    XQM_F(types), XQM_F(weakref), XQM_F(typing), XQM_F(dbgpythonapi), XQM_F(dlog),
    XQM_F(win32), XQM_M(tCanonicalPathname), XQM_I(kLogOther), XQM_I(kLogFilenames),
    XQM_I(kLogCore), XQM_I(kLogBreakpoints), XQM_I(kLogExceptions), XQM_I(kLogIO),
    XQM_I(kLogInternalFailures), XQM_I(kLogThreading), XQM_I(kLogInitialMonitoringCallbacks),
    XQM_I(kLogSecondMonitoringCallbacks), XQM_I(kPyStartEventId), XQM_I(kPyReturnEventId),
    XQM_I(kPyResumeEventId), XQM_I(kPyYieldEventId), XQM_I(kPyLineEventId),
    XQM_F(kSysMonitoringDisable), XQM_F(_GetPid), XQM_F(_GetThreadIdent),
    XQM_F(_GetPythonFrame), XQM_F(_Code_RequestExtraIndexForOwnedRef), XQM_F(_Code_GetExtra),
    XQM_F(_Code_SetExtra), XQM_M(_gDPrintfFile), XQM_I(_gDPrintfMask), XQM_I(_gThisProcessPid),
    XQM_F(set_dprintf_file), XQM_F(set_dprintf_mask), XQM_F(get_dprintf_mask), XQM_F(dprintf),
    XQM_F(_CallNewObjectCallback), XQM_T(CPerFile), XQM_T(CPerCodeObject),
    XQM_M(_gThreadStateDictKey), XQM_F(_GetThreadStateDict), XQM_T(_CPerThreadTssCache),
    XQM_T(CPerThread), XQM_F(_FrameCodeMatches), XQM_T(CInitialCallback),
    XQM_I(kRegularPathname), XQM_I(kFrozenImportLibPathname), XQM_I(kPseudoPathname),
    XQM_I(kZirkShellPathname), XQM_F(GetPathnameKind), XQM_T(_CCanonicalPathnameMgr),
    XQM_M(_gCanonicalPathnameMgr), XQM_F(lookup_canonical_pathname),
    XQM_F(register_canonical_pathname), XQM_F(get_canonical_pathname),
    XQM_F(set_checksum_callback), XQM_F(get_checksum_callback),
    XQM_F(_get_checksum_for_pathname), XQM_M(_gInternalPathnameDict),
    XQM_F(SetInternalPathnameDict), XQM_F(IsInternalPathname), XQM_F(IsInternalFrame),
    XQM_F(GetNonInternalFrame), XQM_F(reset), XQM_F(UpdateThisProcessPid),
    XQM_F(AddToThreadStateTracing), XQM_F(_bench_callback)};
#undef XQM_F
#undef XQM_M
#undef XQM_T
#undef XQM_I
inline constexpr int kGlobalCount = sizeof(kGlobalDefs) / sizeof(kGlobalDefs[0]);
static_assert(kGlobalCount == 73);

consteval int G(const char* name) {
  for (int i = 0; i < kGlobalCount; ++i) {
    const char* a = kGlobalDefs[i].name;
    const char* b = name;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a == *b) return i;
  }
  return NameNotInTable();
}

// One field per global: an owned reference for the object kinds, a plain integer for
// the integer kind.
union GlobalSlot {
  XPyObject* obj;
  XPy_ssize_t num;
};

// ---------------------------------------------------------------------------
// The module's classes, by index into the state's per-class arrays.

enum ClassIndex : int {
  kCPerFile,
  kCPerCodeObject,
  kCPerThreadTssCache,
  kCPerThreadCCapsule,
  kCPerThreadCCleanupSupport,
  kCPerThread,
  kCInitialCallback,
  kCCanonicalPathnameMgr,
  kClassCount
};

struct ModState {
  GlobalSlot globals[kGlobalCount];
  XPyObject* cached_builtins[kBuiltinCount];
  XPyObject* cached_symbols[kSymbolCount];
  XPyObject* cached_str_literals[kLiteralCount];
  XPyObject* borrowed_mod_obj_ref;
  XPyObject* internal_function_type;
  XPyObject* internal_managed_struct_type;
  XPyObject* internal_frame_type;
  XPyObject* internal_generator_type;
  XPyObject* internal_mod_subclass_type;
  XPyObject* per_thread_capsule_type;
  XPyObject* per_thread_cleanup_support_type;
  XPyObject* metaclass[kClassCount];
  XPy_ssize_t data_offset[kClassCount];
  XPy_ssize_t class_data_offset[kClassCount];
  // Code-object extra slots this module reserved; only these are read or written.
  XPy_ssize_t reserved_extra[32];
  int reserved_extra_count;
  // Bumped by `reset`: per-code-object records of an earlier generation count as absent.
  XPy_ssize_t reset_generation;
  // The event numbers of the kPy...EventId globals, as set when the module executes.
  tMonitorSkipEvents<XPy_ssize_t> events;
};

// The names of the classes and their metaclasses, for messages and type specs.
extern const char* const kClassNames[kClassCount];

#define XQM_SYM(st, name) ((st)->cached_symbols[::xqm::IndexIn(::xqm::kSymbolNames, name)])
#define XQM_LIT(st, text) ((st)->cached_str_literals[::xqm::LiteralIndex(text)])
#define XQM_BUILTIN(st, name) ((st)->cached_builtins[::xqm::IndexIn(::xqm::kBuiltinNames, name)])
#define XQM_G(st, name) ((st)->globals[::xqm::G(name)])

// ---------------------------------------------------------------------------
// Helpers.

inline bool IsStr(XPyObject* o) { return XPy_IsInstanceOf(o, api.PyUnicode_Type_ptr); }
inline bool IsInt(XPyObject* o) { return XPy_IsInstanceOf(o, api.PyLong_Type_ptr); }
inline bool IsDict(XPyObject* o) { return XPy_IsInstanceOf(o, api.PyDict_Type_ptr); }
inline bool IsType(XPyObject* o) { return XPy_IsInstanceOf(o, api.PyType_Type_ptr); }

// The object's own lock on free-threaded interpreters, held for one access.
class ObjectLock {
 public:
  explicit ObjectLock(XPyObject* obj) {
    XPy_ssize_t at = api.pyobject_offsets.mutex;
    if (at != -1 && obj != nullptr) {
      mutex_ = reinterpret_cast<XPyMutex*>(reinterpret_cast<char*>(obj) + at);
      api.PyMutex_Lock(mutex_);
    }
  }
  ~ObjectLock() {
    if (mutex_ != nullptr) api.PyMutex_Unlock(mutex_);
  }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  XPyMutex* mutex_ = nullptr;
};

// Sets an exception of `type` with `text` unless one is pending; returns null.
XPyObject* RaiseUnlessPending(XPyObject* type, const char* text);
XPyObject* AttributeErrorUnset();
// AttributeError "The final attribute '<name>' is already set: <owner>"; -1.
int FinalAlreadySet(const char* name, XPyObject* owner);

// Typed globals.
XPyObject* GetGlobal(ModState* st, int index);      // new reference, or null raised
XPyObject* BorrowGlobal(ModState* st, int index);   // borrowed, or null raised (final kinds)
int SetFinalGlobal(ModState* st, int index, XPyObject* value);
int SetMutableGlobal(ModState* st, int index, XPyObject* value);

// Attribute look-up and calls.
XPyObject* GetAttr(XPyObject* obj, XPyObject* name);
XPyObject* CallMethod0(XPyObject* obj, XPyObject* name);
XPyObject* CallMethod1(XPyObject* obj, XPyObject* name, XPyObject* a);
XPyObject* CallMethod2(XPyObject* obj, XPyObject* name, XPyObject* a, XPyObject* b);
XPyObject* Call0(XPyObject* callable);
XPyObject* Call1(XPyObject* callable, XPyObject* a);
XPyObject* Call2(XPyObject* callable, XPyObject* a, XPyObject* b);
XPyObject* Call3(XPyObject* callable, XPyObject* a, XPyObject* b, XPyObject* c);
// Mapping and set operations with an exact-type fast path and the object's own method
// otherwise: `get` (new reference, None when absent), `pop` with a None default.
XPyObject* MapGet(ModState* st, XPyObject* map, XPyObject* key);
int MapPopDiscard(ModState* st, XPyObject* map, XPyObject* key);
int CallDiscardResult(XPyObject* result);
// Whether sys.platform equals "win32" now (-1 on failure).
int IsWin32(ModState* st);

// ---------------------------------------------------------------------------
// Function objects.

struct OuterFrameData {
  void* ptr;
  XPyObject* obj;
  OuterFrameData** head_ptr;
  OuterFrameData* prev;
  OuterFrameData* next;
};
struct FunctionData {
  XPyVectorcallFunc vectorcall;
  XPyObject* default_args;
  ModState* m;
  XPyObject* mod;
  XPyObject* doc;
  XPyObject* name;
  XPyObject* obj_class;
  OuterFrameData outer_frame_data;
};

// One parameter of an entry.
struct tFastArgInfo {
  const char* name;
  int pos;
  int has_default;
  int member_type;
  void* value_ptr;
};
int XPy_GetFastArgsFull(tFastArgInfo* table, XPyObject* const* args, std::size_t nargsf,
                        XPyObject* kwnames);
int XPy_StoreMemberValue(XPyObject* value, int member_type, void* dest);
int XPy_VisitDataObjrefMembers(void* storage, const XPyMemberDef* members, XPyVisitProc visit,
                               void* arg);
void XPy_ClearDataObjrefMembers(void* storage, const XPyMemberDef* members);

// The declared type a parameter is checked against after parsing.
enum class Check : std::uint8_t {
  kAny, kStr, kStrOrNone, kInt, kIntOrNone, kDict, kBool, kSelf, kPerFileOrNone, kPerThread,
  kPerCodeObject
};
struct ParamDef {
  const char* name;
  int member_type;  // XPy_T_OBJECT_EX, XPy_T_PYSSIZET or XPy_T_INT (truth value)
  Check check;
  bool has_default;
  int default_int;  // for an int default; object defaults are None
};
// Parameter table entries: an object (with its declared type), an object with a default
// (None, or True for `kDefaultTrue`), a signed size, a truth value with or without a
// default.
inline constexpr int kDefaultTrue = 1;
constexpr ParamDef P(const char* name, Check check = Check::kAny) {
  return {name, XPy_T_OBJECT_EX, check, false, 0};
}
constexpr ParamDef PDefault(const char* name, Check check, int object_default = 0) {
  return {name, XPy_T_OBJECT_EX, check, true, object_default};
}
constexpr ParamDef PSsize(const char* name) { return {name, XPy_T_PYSSIZET, Check::kAny, false, 0}; }
constexpr ParamDef PTruth(const char* name) { return {name, XPy_T_INT, Check::kAny, false, 0}; }
constexpr ParamDef PTruthDefault(const char* name, int value) {
  return {name, XPy_T_INT, Check::kAny, true, value};
}

// What a body receives: one value per parameter, by its member type.
struct Arg {
  XPyObject* o;
  XPy_ssize_t n;
  int b;
};
using Body = XPyObject* (*)(ModState*, const Arg*);
struct FuncSpec {
  const char* name;  // the function object's name
  const ParamDef* params;
  int nparams;
  Body body;
  int receiver_class;  // the class `self` must be an instance of, or -1
  // Runs after the module's caches were released (a weak-reference callback of a record
  // that outlives the module); every other body then fails with "Attribute error".
  bool runs_without_caches = false;
};

XPyObject* EntryCommon(const FuncSpec& spec, XPyObject* func, XPyObject* const* args,
                       std::size_t nargsf, XPyObject* kwnames);
template <const FuncSpec& S>
XPyObject* Entry(XPyObject* func, XPyObject* const* args, std::size_t nargsf,
                 XPyObject* kwnames) {
  return EntryCommon(S, func, args, nargsf, kwnames);
}

// A new function object for `spec` with its entry, its name, an empty doc and, when
// a parameter has a default, a defaults record.
XPyObject* DefExec(ModState* st, const FuncSpec& spec, XPyVectorcallFunc entry);
#define XQM_DEF(st, spec) ::xqm::DefExec(st, spec, &::xqm::Entry<spec>)
XPyObject* CreateBareFunction(ModState* st, XPyVectorcallFunc entry, XPyObject* defaults,
                                  const char* name, const char* doc);
int SetBareFunctionObjClass(ModState* st, XPyObject* func, XPyObject* cls);
FunctionData* FunctionDataOf(ModState* st, XPyObject* obj);

// Managed structs, frames and generators: their data blocks.  The first word of a data
// block with items takes the interpreter's item count, which a variable-size object
// keeps right after its header; the member storage follows the block.
struct ManagedStructData {
  XPy_ssize_t item_count_slot;
  const XPyMemberDef* members;
};
struct FrameData {
  XPy_ssize_t item_count_slot;
  const XPyMemberDef* members;
  void* stack_ptr;
  long thread_id;
};
// The resume routine gets its frame's member storage and returns the next value (a new
// reference), or null when the routine has finished or failed.
using ResumeFunc = XPyObject* (*)(void*);
struct GeneratorData {
  ResumeFunc next_cfunction;
  XPyObject* frame;
  ModState* m;
};
template <class Data>
char* StorageOf(Data* d) {
  return reinterpret_cast<char*>(d) + sizeof(Data);
}

XPyObject* CreateManagedStruct(ModState* st, const XPyMemberDef* members,
                                       XPy_ssize_t size);
char* ManagedStructStorage(XPyObject* record);

// The internal types, made from their specs for a module object.
int MakeInternalTypes(ModState* st, XPyObject* module);

// ---------------------------------------------------------------------------
// Classes: each made from a table of instance fields and class attributes.

// A final object field can be assigned only while unset and not deleted; an address
// field reads as an int and is written only by the module's own code.
enum class FieldKind : std::uint8_t { kObject, kSsize, kBool, kFinalObject, kAddress };
struct FieldDef {
  const char* name;
  FieldKind kind;
};
// Data attributes can be assigned and deleted through the class, final data and
// methods only while unset.
enum class AttrKind : std::uint8_t { kData, kDataSsize, kFinalData, kMethod, kClassMethod };
struct AttrDef {
  const char* name;
  AttrKind kind;
  const FuncSpec* func;  // methods
  XPyVectorcallFunc entry;
};
struct ClassDef {
  ClassIndex index;
  const FieldDef* fields;
  int nfields;
  int hidden_slots;  // C-level slots after the fields, not visible from Python
  const AttrDef* attrs;
  int nattrs;
  bool subclassable;
};

// Attribute table entries of a method and a class method with their generic entries.
// The number of entries of a table, as the class and function definitions count them.
#define XQM_COUNT(table) int(sizeof(table) / sizeof(table[0]))
#define XQM_METHOD(name, spec) {name, ::xqm::AttrKind::kMethod, &spec, &::xqm::Entry<spec>}
#define XQM_CLASSMETHOD(name, spec) {name, ::xqm::AttrKind::kClassMethod, &spec, &::xqm::Entry<spec>}

// Every slot of an instance or class data block is one machine word.
inline XPyObject*& ObjSlot(void* data, int i) { return reinterpret_cast<XPyObject**>(data)[i]; }
inline XPy_ssize_t& NumSlot(void* data, int i) { return reinterpret_cast<XPy_ssize_t*>(data)[i]; }

XPyObject* ClassObject(ModState* st, ClassIndex ci);
void* InstanceDataSlow(ModState* st, ClassIndex ci, XPyObject* obj);
void* ClassDataSlow(ModState* st, ClassIndex ci, XPyObject* cls);
// The data blocks found through the object's own type chain, without the module state
// (for code that runs while the module is torn down); null with TypeError.
void* InstanceDataUnbound(ClassIndex ci, XPyObject* obj);
void* ClassDataUnbound(ClassIndex ci, XPyObject* cls);
inline void* InstanceData(ModState* st, ClassIndex ci, XPyObject* obj) {
  XPy_ssize_t off = st->data_offset[ci];
  XPyObject* cls = ClassObject(st, ci);
  if (off != 0 && cls != nullptr && XPy_TypeOf(obj) == cls) return reinterpret_cast<char*>(obj) + off;
  return InstanceDataSlow(st, ci, obj);
}
inline void* ClassData(ModState* st, ClassIndex ci, XPyObject* cls) {
  XPy_ssize_t off = st->class_data_offset[ci];
  if (off != 0 && st->metaclass[ci] != nullptr && XPy_TypeOf(cls) == st->metaclass[ci])
    return reinterpret_cast<char*>(cls) + off;
  return ClassDataSlow(st, ci, cls);
}

// Reads and writes of object fields under the owner's lock.
XPyObject* GetObjField(XPyObject* owner, void* data, int slot);  // new ref or "Attribute error"
void SetObjField(XPyObject* owner, void* data, int slot, XPyObject* value);  // takes a new ref
// A class attribute of a class of the module, read through the class object.
XPyObject* GetClassAttr(ModState* st, ClassIndex ci, XPyObject* cls, int slot);
int SetClassAttr(ModState* st, ClassIndex ci, XPyObject* cls, int slot, XPyObject* value);

// Makes the metaclass and the class from the table, fills the class data with
// `values` (one per attribute, borrowed) and returns the class.
XPyObject* MakeClass(ModState* st, const ClassDef& def, XPyObject* const* values);
// Function objects of a class's methods, in attribute order (null for data attributes).
int MakeMethods(ModState* st, const ClassDef& def, XPyObject** out);

// The module definition, for finding a module state from a type.
extern void* gModuleDef;
ModState* StateOfType(XPyObject* type);
ModState* StateOfObject(XPyObject* obj);

// ---------------------------------------------------------------------------
// Bodies shared across sources.

// The UTF-8 bytes of a str (surrogates passed through); `hold` keeps them when made.
struct TextView {
  const char* p = nullptr;
  XPy_ssize_t n = 0;
  XRef hold;
};
bool ViewText(XPyObject* text, TextView* view);

XPyObject* GetPathnameKindBody(ModState* st, XPyObject* pathname);
XPy_ssize_t PathnameKind(ModState* st, XPyObject* pathname);  // -1 on failure
XPyObject* IsInternalPathnameBody(ModState* st, XPyObject* pathname);
XPyObject* CallNewObjectCallbackBody(ModState* st, XPyObject* callback, XPyObject* obj);
XPyObject* GetCanonicalPathnameBody(ModState* st, XPyObject* pathname, XPyObject* checksum);
XPyObject* GetChecksumForPathnameBody(ModState* st, XPyObject* pathname);
XPyObject* GetPerCodeObjectBody(ModState* st, XPyObject* cls, XPyObject* code_object,
                                int create, XPyObject* frame);
XPyObject* GetPathnameToUseBody(ModState* st, XPyObject* cls, XPyObject* code_object,
                                XPyObject* frame, int canonical);

// The manager's methods called by the module functions.
XPyObject* MgrLookup(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum);
XPyObject* MgrRegister(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum,
                       XPyObject* kind);
XPyObject* MgrGet(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum);
XPyObject* MgrReset(ModState* st, XPyObject* self);
XPyObject* MgrSetChecksumCallback(ModState* st, XPyObject* self, XPyObject* callback);
XPyObject* MgrGetChecksumCallback(ModState* st, XPyObject* self);
XPyObject* MgrGetChecksumForPathname(ModState* st, XPyObject* self, XPyObject* pathname);

// Runs a class statement: the class body's data values (borrowed, one per data
// attribute in table order), then one function object per method, then the class.
XPyObject* ClassStatement(ModState* st, const ClassDef& def, XPyObject* const* data_values);
// The module state of a function object of this module, from inside its entry.
ModState* FunctionState(XPyObject* func);

// Bodies of the per-code-object records used by the first callback.
XPyObject* ExistingPerCodeObject(ModState* st, XPyObject* cls, XPyObject* code_object);
XPyObject* UpdatePathnameFromFrame(ModState* st, XPyObject* self, XPyObject* frame);
enum PerCodeField {
  fCodeObjectWeakRef,
  fPathnameToReport,
  fCodeCanonicalPathname,
  fEnabledBpLinenos,
  fSteppingEventsNeededCount,
  fReturnEventsNeededCount,
  fIsInternalKnown,
  fIsInternal,
  fUpdatePathnameNeeded,
  kGenerationSlot,  // the reset generation the record was made in (not visible)
};
inline std::int32_t& Flag(void* data, int field) { return *reinterpret_cast<std::int32_t*>(&NumSlot(data, field)); }

// Module functions the per-thread classes call directly.
int AddToTracing(ModState* st, XPyObject* count);  // 0, or -1 raised
XPyObject* GetThreadStateDictBody(ModState* st);
XPyObject* ThreadIdentBody();
XPyObject* GetPythonFrameBody();  // the calling thread's frame; RuntimeError without one
// A CPerThread going away: the cache record it names is emptied first.
void PerThreadFinalizing(void* data);
// The per-thread steps of `reset`.
int ResetPerThreadState(ModState* st);

// The class statements.
XPyObject* CPerFile_scope_exec(ModState* st);
XPyObject* CPerCodeObject_scope_exec(ModState* st);
XPyObject* CanonicalPathnameMgrScopeExec(ModState* st);
XPyObject* PerThreadTssCacheScopeExec(ModState* st);
XPyObject* CPerThread_scope_exec(ModState* st);
XPyObject* CInitialCallback_scope_exec(ModState* st);
// The module functions' def statements, in source order; each stores its global.
int DefModuleFunctions(ModState* st, int group);

}  // namespace xqm
