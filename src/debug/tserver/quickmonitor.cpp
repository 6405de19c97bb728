// The monitoring-callback module: module set-up, the per-thread, per-code-object and
// per-file records, the fast-call argument parser and the module functions.
#include "debug/tserver/quickmonitor.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "debug/tserver/dbgcommon.h"
#include "debug/tserver/monitortss.h"

namespace {

// Bound by reference to the process-wide table of interpreter functions. The entries are filled in
// when the module's entry point runs XPy_Initialize, so nothing here may call through it during
// static initialization.
XPy_C_API_Data& api = global_XPy_C_API_Data;

#if defined(_WIN32) && defined(__x86_64__)
// The name and the pasted entry suffix must change together: the importer looks for PyInit_
// followed by the module's name, so QM_ENTRY(PyInit_) has to give PyInit_quickmonitor_x64 here.
// StateOfType also compares module names against this text.
#define QM_MODULE_NAME "quickmonitor_x64"
#define QM_ENTRY(prefix) prefix##quickmonitor_x64
#else
#define QM_MODULE_NAME "quickmonitor"
#define QM_ENTRY(prefix) prefix##quickmonitor
#endif

// The base-type flag lets Python code subclass these classes. That is why an instance's type may
// carry no module of its own and StateOfType has to walk the bases.
constexpr unsigned kTypeFlags = XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_BASETYPE;
// The method flag makes the interpreter pass the defining class as second argument. Methods get
// the module state from that class, which works even when self is an instance of a Python
// subclass.
constexpr int kMethodFlags = kXPyMethFastCall | kXPyMethKeywords | kXPyMethMethod;

// Gives null for a null state as well as for a cleared module, so failure paths can call the
// loggers below without first checking how far the module has been torn down.
tSingleDPData* Failures(tModuleState* m) {
  return m != nullptr && m->dp != nullptr ? m->dp->internal_failures : nullptr;
}
tSingleDPData* MonitoringLog(tModuleState* m) {
  return m != nullptr && m->dp != nullptr ? m->dp->initial_monitoring_callbacks : nullptr;
}
// A failure line and the pending exception to the internal-failures domain.
void LogFailure(tModuleState* m, const char* line) {
  tSingleDPData* log = Failures(m);
  if (log == nullptr) return;
  do_dp(log, "%s", line);
  do_dp_logexception(log);
}
// The format is passed on with the name as its single argument, so it must hold exactly one %s. As
// in LogFailure, the pending exception is logged but not cleared here; callers that swallow it
// call PyErr_Clear themselves.
void LogFailureIn(tModuleState* m, const char* format, const char* name) {
  tSingleDPData* log = Failures(m);
  if (log == nullptr) return;
  do_dp(log, format, name);
  do_dp_logexception(log);
}

// Tests the pending exception without clearing it. With nothing pending the answer is false, and
// the null is not passed on to the matching call.
bool ExceptionMatches(XPyObject* kind) {
  XPyObject* pending = api.PyErr_Occurred();
  return pending != nullptr && api.PyErr_GivenExceptionMatches(pending, kind);
}
// Clears a pending KeyError; true when that was the pending exception.
bool ClearKeyError() {
  // Any other exception stays pending. GetItemOrMissing and the registry removals depend on this
  // to tell a key that is merely absent from a look-up that really failed, for example in a key's
  // own __hash__ or __eq__.
  if (!ExceptionMatches(api.PyExc_KeyError)) return false;
  api.PyErr_Clear();
  return true;
}

// The thread state's tracing counter raised around a call of the debugger's code, so
// that the call itself produces no monitoring events.
XPyObject* CallWithTracingRaised(XPyObject* callable, XPyObject* arg) {
  // The same thread state is raised and lowered, and the lowering also happens when the call
  // returns null. A skipped decrement would leave this thread's monitoring events off for good.
  XPyThreadState* ts = api.PyThreadState_Get();
  add_to_thread_state_tracing(ts, 1);
  XPyObject* result = do_one_arg_call(callable, arg);
  add_to_thread_state_tracing(ts, -1);
  return result;
}

// Both tests accept subclasses, since they ask for an instance and not for the exact type.
bool IsStr(XPyObject* obj) { return XPy_IsInstanceOf(obj, api.PyUnicode_Type_ptr); }
bool IsCode(XPyObject* obj) { return XPy_IsInstanceOf(obj, api.PyCode_Type_ptr); }

// The UTF-8 text of a str that names a file: null with an exception for text that has
// no UTF-8 form, or holds a NUL byte (which would cut the name short).
const char* FileNameText(XPyObject* pathname, XPy_ssize_t* size) {
  const char* text = api.PyUnicode_AsUTF8AndSize(pathname, size);
  if (text == nullptr) return nullptr;
  // The size from the interpreter counts embedded NULs while strlen stops at the first: for the
  // text a, NUL, b the size is 3 and strlen gives 1, so the name is refused.
  if (std::strlen(text) != static_cast<size_t>(*size)) {
    api.PyErr_SetString(api.PyExc_ValueError, "embedded null character in pathname");
    return nullptr;
  }
  return text;
}

// The file operations data goes to null when the module is cleared, yet objects of its classes can
// outlive that. Each user of the data asks here first and gets a RuntimeError in place of a null
// pointer.
bool FileOpsLive(tModuleState* m) {
  if (m->file_ops_data != nullptr) return true;
  api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
  return false;
}

// The text of each name, in the order of `tAttrName`.
constexpr const char* kAttrNameText[kAttrNameCount] = {
    "_fPerFilesDict",         "_fByChecksum",
    "_fNewPerFileCreatedCallback", "_fPerCodeObjectDict",
    "_fNewPerCodeObjectCreatedCallback", "_fPerThreadDict",
    "_fDebugPolicyCallback",  "_fNewPerThreadCreatedCallback",
    "_fGetThreadNameCallback", "_cb_code_object_dealloc",
    "clear",                  "Lock",
    "acquire",                "release",
    "lower"};

// An attribute of one of the module's classes (or of another object), by its name made at
// load; a cleared module raises.
XPyObject* GetClassAttr(tModuleState* m, XPyObject* cls, tAttrName attr) {
  // The name objects are made once in quickmonitor_exec, so a look-up builds no string. They are
  // also the last thing quickmonitor_mod_clear releases, which makes a null name the sign of a
  // cleared module. The result is a new reference.
  XPyObject* name = m != nullptr ? m->attr_names[attr] : nullptr;
  if (cls == nullptr || name == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    return nullptr;
  }
  return api.PyObject_GetAttr(cls, name);
}
int SetClassAttr(tModuleState* m, XPyObject* cls, tAttrName attr, XPyObject* value) {
  // Same guard as in GetClassAttr. The value is borrowed from the caller, which keeps its own
  // reference; a write replaces whatever the class held under that name.
  XPyObject* name = m != nullptr ? m->attr_names[attr] : nullptr;
  if (cls == nullptr || name == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    return -1;
  }
  return api.PyObject_SetAttr(cls, name, value);
}
// The attribute, recreated on the class as a new empty dict when missing.
XPyObject* GetClassDict(tModuleState* m, XPyObject* cls, tAttrName attr) {
  // Python code can delete or replace these class attributes. A deleted registry comes back empty,
  // so its earlier records are no longer found by key; any error other than AttributeError is
  // passed on and nothing is recreated.
  XPyObject* found = GetClassAttr(m, cls, attr);
  if (found != nullptr || !ExceptionMatches(api.PyExc_AttributeError)) return found;
  api.PyErr_Clear();
  XRef made(api.PyDict_New());
  if (!made || SetClassAttr(m, cls, attr, made.get()) != 0) return nullptr;
  return made.release();
}
// Item of a mapping; a missing key gives null with no exception.
XPyObject* GetItemOrMissing(XPyObject* mapping, XPyObject* key, bool* failed) {
  // There are three outcomes: the item as a new reference, null with failed false for a missing
  // key, and null with failed true and the exception still pending. Callers must test failed
  // before they treat null as absent.
  XPyObject* found = api.PyObject_GetItem(mapping, key);
  *failed = found == nullptr && !ClearKeyError();
  return found;
}
// A method of `obj` called without arguments, by its name made at load (by its text
// once the module is cleared).
XPyObject* CallMethodNamed(tModuleState* m, XPyObject* obj, tAttrName attr) {
  XPyObject* name = m != nullptr ? m->attr_names[attr] : nullptr;
  // The text fallback lets finalizers and late callers still reach a method after the name objects
  // are gone.
  if (name == nullptr) return api.PyObject_CallMethod(obj, kAttrNameText[attr], nullptr);
  XRef method(api.PyObject_GetAttr(obj, name));
  if (!method) return nullptr;
  return api.PyObject_CallNoArgs(method.get());
}
int CallClearMethod(tModuleState* m, XPyObject* obj) {
  // The method's return value is dropped; only success or failure counts.
  XRef done(CallMethodNamed(m, obj, kAttrClear));
  return done ? 0 : -1;
}
int ClearClassDict(tModuleState* m, XPyObject* cls, tAttrName attr) {
  // The dict is emptied in place and not replaced, so whoever holds a reference to the same
  // registry sees it empty too. A missing attribute is first recreated and then cleared, which
  // costs nothing but keeps the class complete.
  XRef dict(GetClassDict(m, cls, attr));
  if (!dict) return -1;
  return CallClearMethod(m, dict.get());
}

// ---------------------------------------------------------------------------
// Instance data blocks.

struct CInitialCallbackBody {
  // A strong reference that keeps the module alive, and with it the state that mod_state points
  // into without a reference of its own.
  XPyObject* mod;
  tModuleState* mod_state;
  int fEventId;
  // Called with the event's own arguments when the first callback cannot settle the event by
  // itself.
  XPyObject* fSecondCallback;
  // When set, events from the debugger's own code are answered with sys.monitoring's DISABLE,
  // which turns that event off at that code location; otherwise they are answered with None and
  // keep coming.
  int fCanReturnDisable;
  // While this is 0 no thread looks at its suspend lock. It is a plain writable member, so the
  // debugger has to raise it on the callback objects before a per-thread fCheckSuspendLock has any
  // effect.
  int fAnySuspendThread;
  // Non-zero closes the quick exit for lines without a breakpoint, so that each line event gets as
  // far as the per-thread stepping test.
  int fSteppingEventsNeededEveryThread;
};


// State of one debugged thread. The object is reachable by three ways that must agree: the class
// registry keyed by thread id, a capsule in the thread state's dict, and the record in
// thread-specific storage.
struct CPerThreadBody {
  XPyObject* mod;
  // Borrowed from the module that mod keeps alive. CPerThread_Clear_direct sets it to null
  // together with releasing mod, and the capsule destructor tests it before using it.
  tModuleState* mod_state;
  // Borrowed: the thread state's dict owns the capsule, while the capsule owns one reference to
  // this object. It is not in the member table, so the general release leaves it alone.
  XPyObject* capsule_ptr;
  XPyObject* fThreadId;
  // Forces the second callback for this thread's start, resume, line, return and yield events.
  char fSteppingEventsNeeded;
  XPyObject* fOuterMostFrame;
  XPyObject* fStopFrame;
  XPyObject* fDontStopLinenoRange;
  XPyObject* fReturnFrame;
  XPyObject* fStopAtNextLine;
  // The policy callback's cached answer. The value -1 means not asked yet, and 0 makes the first
  // callback drop the thread's events.
  int fDebugPolicy;
  // A lock from the threading module, used as a gate: the debugger holds it to keep the thread
  // waiting in its next callback. The thread touches it only while fCheckSuspendLock is non-zero.
  XPyObject* fSuspendLock;
  int fCheckSuspendLock;
  XPyObject* fThreadName;
  int fExitingWithException;
  XPyObject* fSteppingCodeObjects;
  // Back link to the storage record that names this object. Clearing the object must empty that
  // record first, because the record holds only a borrowed pointer and would otherwise dangle.
  tPyTssSlotRecord* fPyTssData;
  // The module's reset count when the object was made; a different count marks it as stale for the
  // cached look-ups.
  unsigned generation;
};

// State of one code object, held by the code object's extra slot and by the class registry. Both
// references go when the code object dies or when a reset makes the record stale.
struct CPerCodeObjectBody {
  // Serves both as the link back to the code object and as the registry key. Its callback is a
  // method bound to this record, so record and weak reference form a cycle that has to be cut by
  // hand.
  XPyObject* fCodeObjectWeakRef;
  // The name under which the per-file record is found; None for a pseudo pathname, which then has
  // no per-file record.
  XPyObject* fCanonicalPathname;
  XPyObject* fPathnameToReport;
  XPyObject* fIsInternal;
  // None means that the breakpoint lines are unknown, and the second callback then runs; an empty
  // container means that there are none, and lines can be skipped. The two must not be mixed up.
  XPyObject* fEnabledBpLinenos;
  // A count, so that several threads or steps can ask for events of the same code object
  // independently. Any non-zero value keeps the second callback running.
  XPy_ssize_t fSteppingEventsNeededCount;
  XPy_ssize_t fReturnEventsNeededCount;
  // Set when the record was made without a frame, since only a frame's globals can name the real
  // file of a frozen module. The first look-up that has a frame redoes the names and clears it.
  int fUpdatePathnameNeeded;
  unsigned generation;
};

// State of one file, shared by the code objects compiled from it and found by canonical pathname.
struct CPerFileBody {
  XPyObject* fCanonicalPathname;
  // Filled by the debugger; this code only creates the dict and releases it.
  XPyObject* fBpSetByLineno;
  // Holds strong references to the records of the file's code objects, so a record has to be
  // discarded from here before it can go away.
  XPyObject* fKnownPerCodeObjects;
  // The key under which the file stands in the class's by-checksum map. It may change only
  // together with that map, as CPerFile_UpdateChecksum does.
  XPyObject* fChecksum;
};

// The offset counts from the start of the data block, because the object header's size is unknown
// at compile time. AdjustSpecsForHeader adds that size before the first class is made from the
// tables.
#define QM_MEMBER(body, attr, field, type, flags) \
  {attr, type, static_cast<XPy_ssize_t>(offsetof(body, field)), flags, nullptr}
// With this member type a null field raises AttributeError when read from Python, where None would
// hide that the object is cleared.
#define QM_OBJECT_RO(body, attr, field) \
  QM_MEMBER(body, attr, field, XPy_T_OBJECT_EX, XPy_READONLY)
#define QM_OBJECT_RW(body, attr, field) QM_MEMBER(body, attr, field, XPy_T_OBJECT_EX, 0)
constexpr XPyMemberDef kMemberEnd = {nullptr, 0, 0, 0, nullptr};

// Each member table has two uses: it exposes fields as Python attributes, and it is the list
// ReleaseObjectMembers walks. A new strong object field has to be listed here or released by hand.
XPyMemberDef gInitialCallbackMembers[] = {
    QM_OBJECT_RO(CInitialCallbackBody, "_mod", mod),
    QM_OBJECT_RO(CInitialCallbackBody, "_fSecondCallback", fSecondCallback),
    QM_MEMBER(CInitialCallbackBody, "_fCanReturnDisable", fCanReturnDisable, XPy_T_INT,
              XPy_READONLY),
    QM_MEMBER(CInitialCallbackBody, "fAnySuspendThread", fAnySuspendThread, XPy_T_INT, 0),
    QM_MEMBER(CInitialCallbackBody, "fSteppingEventsNeededEveryThread",
              fSteppingEventsNeededEveryThread, XPy_T_INT, 0),
    kMemberEnd};

// The capsule, the state pointer, the storage back link and the generation are left out on
// purpose: they are borrowed or plain values and have their own handling in
// CPerThread_Clear_direct.
XPyMemberDef gPerThreadMembers[] = {
    QM_OBJECT_RO(CPerThreadBody, "mod", mod),
    QM_OBJECT_RO(CPerThreadBody, "fThreadId", fThreadId),
    QM_MEMBER(CPerThreadBody, "fSteppingEventsNeeded", fSteppingEventsNeeded, XPy_T_BOOL, 0),
    QM_OBJECT_RW(CPerThreadBody, "fOuterMostFrame", fOuterMostFrame),
    QM_OBJECT_RW(CPerThreadBody, "fStopFrame", fStopFrame),
    QM_OBJECT_RW(CPerThreadBody, "fDontStopLinenoRange", fDontStopLinenoRange),
    QM_OBJECT_RW(CPerThreadBody, "fReturnFrame", fReturnFrame),
    QM_OBJECT_RW(CPerThreadBody, "fStopAtNextLine", fStopAtNextLine),
    QM_MEMBER(CPerThreadBody, "fDebugPolicy", fDebugPolicy, XPy_T_INT, 0),
    QM_OBJECT_RW(CPerThreadBody, "fSuspendLock", fSuspendLock),
    QM_MEMBER(CPerThreadBody, "fCheckSuspendLock", fCheckSuspendLock, XPy_T_INT, 0),
    QM_OBJECT_RO(CPerThreadBody, "fThreadName", fThreadName),
    QM_MEMBER(CPerThreadBody, "fExitingWithException", fExitingWithException, XPy_T_INT, 0),
    QM_OBJECT_RW(CPerThreadBody, "fSteppingCodeObjects", fSteppingCodeObjects),
    kMemberEnd};

// The pathname-update flag and the generation are internal bookkeeping and are not visible from
// Python. The two counters are writable, since the debugger raises and lowers them directly.
XPyMemberDef gPerCodeObjectMembers[] = {
    QM_OBJECT_RO(CPerCodeObjectBody, "fCodeObjectWeakRef", fCodeObjectWeakRef),
    QM_OBJECT_RO(CPerCodeObjectBody, "fCanonicalPathname", fCanonicalPathname),
    QM_OBJECT_RO(CPerCodeObjectBody, "fPathnameToReport", fPathnameToReport),
    QM_OBJECT_RO(CPerCodeObjectBody, "fIsInternal", fIsInternal),
    QM_OBJECT_RW(CPerCodeObjectBody, "fEnabledBpLinenos", fEnabledBpLinenos),
    QM_MEMBER(CPerCodeObjectBody, "fSteppingEventsNeededCount", fSteppingEventsNeededCount,
              XPy_T_PYSSIZET, 0),
    QM_MEMBER(CPerCodeObjectBody, "fReturnEventsNeededCount", fReturnEventsNeededCount,
              XPy_T_PYSSIZET, 0),
    kMemberEnd};

XPyMemberDef gPerFileMembers[] = {
    QM_OBJECT_RO(CPerFileBody, "fCanonicalPathname", fCanonicalPathname),
    QM_OBJECT_RO(CPerFileBody, "fBpSetByLineno", fBpSetByLineno),
    QM_OBJECT_RO(CPerFileBody, "fKnownPerCodeObjects", fKnownPerCodeObjects),
    QM_OBJECT_RO(CPerFileBody, "fChecksum", fChecksum),
    kMemberEnd};

// Header size added to the member offsets once per process (see the entry point).
XPy_ssize_t gHeaderSize = 0;

// Every object member of a member table released, each set to null first.
void ReleaseObjectMembers(XPyObject* obj, const XPyMemberDef* members) {
  // The null name ends the table. The offsets used here already include the header, so this is
  // valid only after AdjustSpecsForHeader has run.
  for (const XPyMemberDef* mp = members; mp->name != nullptr; ++mp) {
    // Numbers and booleans share the table but own nothing.
    if (mp->type != XPy_T_OBJECT_EX) continue;
    auto* field = reinterpret_cast<XPyObject**>(reinterpret_cast<char*>(obj) + mp->offset);
    XPy_ClearField(field);
  }
}

// Distance from an object to its data block, per class, found on first use.
XPy_ssize_t gInitialCallbackBodyOffset = -1;
// One cache per class is enough for the whole process, since the distance depends on the class
// layout and not on the instance or on the module copy.
XPy_ssize_t gPerThreadBodyOffset = -1;
XPy_ssize_t gPerCodeObjectBodyOffset = -1;
XPy_ssize_t gPerFileBodyOffset = -1;

// PyObject_GetTypeData needs the exact class that declared the block, not the object's own type,
// which may be a subclass. After the first call only an addition remains, which matters on the
// path run for every event.
template <class Body>
Body* BodyOf(XPyObject* obj, XPyObject* cls, XPy_ssize_t* cache) {
  if (*cache == -1) {
    void* data = api.PyObject_GetTypeData(obj, cls);
    *cache = static_cast<char*>(data) - reinterpret_cast<char*>(obj);
  }
  return reinterpret_cast<Body*>(reinterpret_cast<char*>(obj) + *cache);
}
// Before the first instance is made the distance is the header size, which is where
// the member table places every field.
template <class Body>
Body* BodyAtHeader(XPyObject* obj) {
  // Needs no class, so it still works while the module is being cleared and the class pointer has
  // already been set to null but instances are still being finalized.
  return reinterpret_cast<Body*>(reinterpret_cast<char*>(obj) + gHeaderSize);
}
// Accepts a null state or a cleared class and then falls back to the header distance, because
// finalizers and the capsule destructor can run that late. The object itself is not checked:
// callers must pass an instance of the class.
CPerThreadBody* ThreadBody(tModuleState* m, XPyObject* obj) {
  return m != nullptr && m->CPerThread != nullptr
             ? BodyOf<CPerThreadBody>(obj, m->CPerThread, &gPerThreadBodyOffset)
             : BodyAtHeader<CPerThreadBody>(obj);
}
// Like ThreadBody, without a type check; a record that comes from a registry Python code may write
// to should go through RecordBody first.
CPerCodeObjectBody* CodeBody(tModuleState* m, XPyObject* obj) {
  return m != nullptr && m->CPerCodeObject != nullptr
             ? BodyOf<CPerCodeObjectBody>(obj, m->CPerCodeObject, &gPerCodeObjectBodyOffset)
             : BodyAtHeader<CPerCodeObjectBody>(obj);
}
CPerFileBody* FileBody(tModuleState* m, XPyObject* obj) {
  return m != nullptr && m->CPerFile != nullptr
             ? BodyOf<CPerFileBody>(obj, m->CPerFile, &gPerFileBodyOffset)
             : BodyAtHeader<CPerFileBody>(obj);
}

// The module state of a type: the first type along its bases that belongs to a module
// of this name (a Python subclass has none of its own).  Null, with no exception,
// when there is none.
tModuleState* StateOfType(XPyObject* type) {
  // The walk may run inside a finalizer while an exception is pending. That exception is set aside
  // first, so the errors raised by types without a module can be cleared without losing it.
  SavedException saved(SavedException::kClearFirst);
  for (XPyObject* t = type; t != nullptr;
       t = XPy_ReadField<XPyObject*>(t, api.typeobject_offsets.tp_base)) {
    // Fails with TypeError for a class made by a Python class statement; the loop then clears the
    // error and goes on to the base. For a subclass of CPerFile the second round finds this
    // module.
    XPyObject* mod = api.PyType_GetModule(t);
    if (mod == nullptr) {
      api.PyErr_Clear();
      continue;
    }
    // A base can belong to another extension module, whose state has a different layout; the name
    // check keeps such a state from being cast to this one.
    const char* name = api.PyModule_GetName(mod);
    if (name != nullptr && std::strcmp(name, QM_MODULE_NAME) == 0)
      return static_cast<tModuleState*>(api.PyModule_GetState(mod));
    api.PyErr_Clear();
  }
  return nullptr;
}
// Used where no defining class is passed in, such as finalizers and the release function of the
// code object's extra slot. Slower than StateOfDefiningClass, and it may give null.
tModuleState* StateOfInstance(XPyObject* obj) { return StateOfType(XPy_TypeOf(obj)); }
tModuleState* StateOfDefiningClass(XPyObject* cls) {
  // Valid because the interpreter passes the class that declared the method, which was made from
  // the module and so has a state directly.
  return static_cast<tModuleState*>(api.PyType_GetModuleState(cls));
}
tModuleState* StateOrRaise(XPyObject* obj) {
  // For the __init__ functions, which get no defining class and must report a failure as an
  // exception, where StateOfInstance stays silent.
  tModuleState* m = StateOfInstance(obj);
  if (m == nullptr)
    api.PyErr_SetString(api.PyExc_TypeError,
                        "the object's class belongs to no quickmonitor module");
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast-call argument parsing.

int get_fastargs(const tFastArgInfo* table, XPyObject* const* args, size_t nargsf,
                 XPyObject* kwnames) {
  // Matches the arguments of a vector call against a table ended by a null name. Values are stored
  // as borrowed references, valid as long as the caller's argument array. An empty table accepts
  // no arguments at all.
  XPy_ssize_t nargs = XPyVectorcall_NARGS(nargsf);
  XPy_ssize_t nkw = kwnames != nullptr ? api.PyTuple_Size(kwnames) : 0;
  if (nkw < 0) return -1;
  XPy_ssize_t used_keywords = 0;
  // Highest positional index in the table; it stays -1 for an empty table, so one positional
  // argument is already too many.
  int max_pos = -1;
  for (const tFastArgInfo* entry = table; entry->name != nullptr; ++entry) {
    XPyObject* positional = nullptr;
    // A negative position in the table would make the entry keyword-only, and an index past the
    // passed count simply leaves the positional value null.
    if (entry->pos >= 0 && entry->pos < nargs) positional = args[entry->pos];
    if (entry->pos > max_pos) max_pos = entry->pos;
    XPyObject* keyword = nullptr;
    for (XPy_ssize_t i = 0; i < nkw; ++i) {
      XPyObject* name = api.PyTuple_GetItem(kwnames, i);
      const char* text = name != nullptr ? pystring_to_c_string(name) : nullptr;
      if (text == nullptr) {
        if (api.PyErr_Occurred()) return -1;
        continue;
      }
      if (std::strcmp(text, entry->name) == 0) {
        // Keyword values follow the positional ones in the same array. With 2 positional arguments
        // and the name found at index 1, the value is args[3].
        keyword = args[nargs + i];
        break;
      }
    }
    // Exactly one source is the good case. Both sources, or neither of them without a default, end
    // in the error branch, and the positional pointer tells which message applies.
    if ((positional != nullptr) != (keyword != nullptr)) {
      *entry->value_ptr = positional != nullptr ? positional : keyword;
      if (keyword != nullptr) ++used_keywords;
    } else if (positional == nullptr && entry->default_value != nullptr) {
      *entry->value_ptr = entry->default_value;
    } else {
      if (api.PyErr_Occurred()) return -1;
      api.PyErr_SetString(api.PyExc_TypeError,
                          positional != nullptr
                              ? "argument has both a positional value and a keyword value"
                              : "argument is missing");
      return -1;
    }
  }
  // Each matched name was counted once, so a surplus means that a keyword matched no table entry.
  // For the call f(1, x=2) with a table of one entry named pathname, nkw is 1 and used_keywords is
  // 0.
  if (nkw > 0 && nkw > used_keywords) {
    api.PyErr_SetString(api.PyExc_TypeError, "Excess keyword arguments passed to function");
    return -1;
  }
  // With entries at positions 0 and 1, max_pos is 1 and a third positional argument fails here.
  if (nargs > max_pos + 1) {
    api.PyErr_SetString(api.PyExc_TypeError, "Excess positional arguments passed to function");
    return -1;
  }
  return 0;
}

// True, False and None are settled by identity without a call. Anything else runs the object's own
// truth test, which can execute Python code and can fail with -1.
int get_istrue(XPyObject* obj) {
  if (obj == api.Py_True) return 1;
  if (obj == api.Py_False || obj == api.Py_None) return 0;
  return api.PyObject_IsTrue(obj);
}

// ---------------------------------------------------------------------------
// Pathname kinds and internal pathnames.

int GetPathnameKind_direct(tModuleState* m, XPyObject* pathname) {
  // Sorts a name by its text alone, without looking at the disk. The kinds are tested from the
  // special to the general, and whatever fits none of them is a regular pathname.
  XPy_ssize_t size = 0;
  const char* text = IsStr(pathname) ? api.PyUnicode_AsUTF8AndSize(pathname, &size) : nullptr;
  if (text == nullptr) {
    // A str without a UTF-8 form has already raised its own error, which is kept; only a non-str
    // needs one set here.
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_TypeError, "pathname must be a str");
    LogFailure(m, "Exception in GetPathnameKind_direct\n");
    return -1;
  }
  // Must come before the reads of the first and last characters below, which need at least one
  // byte.
  if (size == 0) return kPseudoPathname;
  if (text[0] == '<') {
    // Names such as <string> count as pseudo pathnames. A name that opens with < but does not end
    // with > falls through and is treated as regular, since a real file may be called that.
    bool closed = text[size - 1] == '>';
    // Seven is the length of the text <frozen, so both <frozen importlib._bootstrap> and plain
    // <frozen> match. This has to precede the general case, which would take them as well.
    if (closed && size >= 7 && std::memcmp(text, "<frozen", 7) == 0)
      return kFrozenImportLibPathname;
    if (closed) return kPseudoPathname;
  }
  static constexpr char kShell[] = "x-zirkide-python-shell://";
  // The terminating NUL is not part of the prefix to compare.
  constexpr XPy_ssize_t kShellSize = sizeof(kShell) - 1;
  if (size >= kShellSize && std::memcmp(text, kShell, kShellSize) == 0) return kZirkShellPathname;
  return kRegularPathname;
}

int IsInternalPathname(tModuleState* m, XPyObject* pathname) {
  // None is the canonical name of pseudo pathnames, and such code is not counted as the debugger's
  // own.
  if (pathname == api.Py_None) return 0;
  if (!IsStr(pathname)) {
    // A wrong type is only logged and answered with 0, without an exception. Callers can therefore
    // not tell it from an ordinary file, whereas -1 means a real error.
    tSingleDPData* log = Failures(m);
    if (log != nullptr && valid_single_dp_py_file(log))
      do_dp(log, "IsInternalPathname() called with non-str instance: %s\n",
            get_dprintf_repr_str1(m->dp, pathname));
    return 0;
  }
#ifdef _WIN32
  // File names are compared without regard to case on Windows. The keys of the internal dict must
  // therefore be lower case there to be found.
  XRef lowered(CallMethodNamed(m, pathname, kAttrLower));
  if (!lowered) return -1;
  pathname = lowered.get();
#endif
  XPyObject* dict = m->internal_pathname_dict;
  // SetInternalPathnameDict stores whatever object it is given, so its type is tested at each use;
  // without a dict no pathname is internal.
  if (dict == nullptr || !XPy_IsInstanceOf(dict, api.PyDict_Type_ptr)) return 0;
  // An exception pending in the caller survives the look-up. A failure of the look-up itself is
  // cleared and counts as not found.
  SavedException saved(SavedException::kClearFirst);
  XPyObject* found = api.PyDict_GetItemWithError(dict, pathname);
  api.PyErr_Clear();
  return found != nullptr ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Per-file records.

namespace {

int CPerFile_UpdateByChecksum_direct(tModuleState* m, XPyObject* record, XPyObject* checksum,
                                     bool remove) {
  // None stands for the record's current checksum. If that is missing too there is no key to file
  // the record under, and nothing is done.
  if (checksum == api.Py_None) checksum = FileBody(m, record)->fChecksum;
  if (checksum == nullptr || checksum == api.Py_None) return 0;
  XRef by_checksum(GetClassAttr(m, m->CPerFile, kAttrByChecksum));
  if (!by_checksum) return -1;
  bool failed;
  // The map goes from a checksum to the set of per-file records with that content, so copies of
  // one file at different paths end up in the same set.
  XRef set(GetItemOrMissing(by_checksum.get(), checksum, &failed));
  if (failed) return -1;
  if (!remove) {
    // The set is stored in the map before the record is added, so both refer to the same set
    // object.
    if (!set) {
      set.reset(api.PySet_New(nullptr));
      if (!set || api.PyObject_SetItem(by_checksum.get(), checksum, set.get()) != 0) return -1;
    }
    return api.PySet_Add(set.get(), record);
  }
  // Removing from a set that does not exist counts as done, which makes a repeated removal
  // harmless.
  if (!set) return 0;
  if (api.PySet_Discard(set.get(), record) < 0) return -1;
  // An emptied set is dropped from the map, so checksums of earlier file contents do not pile up
  // as files are edited.
  XPy_ssize_t left = api.PySet_Size(set.get());
  if (left < 0) return -1;
  return left == 0 ? api.PyObject_DelItem(by_checksum.get(), checksum) : 0;
}

int CPerFile_init(XPyObject* self, XPyObject* args, XPyObject*) {
  XPyObject* pathname = nullptr;
  // Takes the pathname only by position. It is expected to be canonical already, since
  // CPerFile_GetPerFile_direct uses the same object as registry key.
  if (!api.PyArg_ParseTuple(args, "O:CPerFile.__init__", &pathname)) return -1;
  tModuleState* m = StateOrRaise(self);
  if (m == nullptr) return -1;
  CPerFileBody* body = FileBody(m, self);
  auto fail = [m] {
    LogFailure(m, "Exception in CPerFile.__init__\n");
    return -1;
  };
  // The parts are all made before the first field is set, so a failure up to the checksum leaves
  // the object untouched.
  XRef bps(api.PyDict_New());
  if (!bps) return fail();
  XRef known(api.PySet_New(nullptr));
  if (!known || !FileOpsLive(m)) return fail();
  XRef checksum(get_checksum_for_pathname(m->file_ops_data, pathname));
  if (!checksum) return fail();
  XPy_SetField(&body->fCanonicalPathname, XPy_NewRef(pathname));
  XPy_SetField(&body->fBpSetByLineno, bps.release());
  XPy_SetField(&body->fKnownPerCodeObjects, known.release());
  XPy_SetField(&body->fChecksum, checksum.release());
  // Files the new record under its own checksum; this reads fChecksum and so has to follow the
  // assignments above. The entry in the by-path registry is made by the caller, not here.
  if (CPerFile_UpdateByChecksum_direct(m, self, api.Py_None, false) != 0) return fail();
  return 0;
}

// The registries hold strong references to a record, so this runs only after it has left them or
// when they go themselves.
void CPerFile_finalize(XPyObject* self) { ReleaseObjectMembers(self, gPerFileMembers); }

}  // namespace

XPyObject* CPerFile_GetPerFile_direct(tModuleState* m, XPyObject* pathname, XPyObject* create) {
  auto fail = [m]() -> XPyObject* {
    LogFailure(m, "Exception in CPerFile_GetPerFile_direct()\n");
    return nullptr;
  };
  // Looks the record up by canonical pathname. Without create, a missing record gives None; null
  // always comes with an exception that has been logged.
  XRef dict(GetClassAttr(m, m->CPerFile, kAttrPerFilesDict));
  if (!dict) return fail();
  bool failed = false;
  XRef record(GetItemOrMissing(dict.get(), pathname, &failed));
  if (failed) return fail();
  if (!record) {
    int wanted = get_istrue(create);
    if (wanted == 0) return XPy_NewNone();
    if (wanted < 0) return fail();
    record.reset(do_one_arg_call(m->CPerFile, pathname));
    // The record enters the registry before the callback runs, so a callback that asks for the
    // same pathname gets this record and does not start a second one.
    if (!record || api.PyObject_SetItem(dict.get(), pathname, record.get()) != 0) return fail();
    XRef callback(GetClassAttr(m, m->CPerFile, kAttrNewPerFileCreatedCallback));
    if (!callback) return fail();
    if (callback.get() != api.Py_None) {
      // Called once for each record made here, and its result is ignored. If it raises, the caller
      // gets the exception although the record stays registered, so the next request finds it
      // without another callback.
      XRef ignored(do_one_arg_call(callback.get(), record.get()));
      if (!ignored) return fail();
    }
  }
  return record.release();
}

namespace {

XPyObject* CPerFile_GetPerFile(XPyObject* cls, XPyObject* defining, XPyObject* const* args,
                               size_t nargsf, XPyObject* kwnames) {
  (void)cls;
  // The state comes from the defining class; the class through which the call was made plays no
  // part in the look-up.
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject *pathname = nullptr, *create = nullptr;
  const tFastArgInfo table[] = {{"pathname", 0, nullptr, &pathname},
                                {"create", 1, api.Py_True, &create},
                                {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in CPerFile_GetPerFile()\n");
    return nullptr;
  }
  return CPerFile_GetPerFile_direct(m, pathname, create);
}

XPyObject* CPerFile_GetPerFileSetForChecksum(XPyObject* cls, XPyObject* defining,
                                             XPyObject* const* args, size_t nargsf,
                                             XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject* checksum = nullptr;
  // An unknown checksum is answered with a new empty set that is not stored in the map. A known
  // one returns the live set itself, so changes made by the caller would change the registry.
  const tFastArgInfo table[] = {{"checksum", 0, nullptr, &checksum},
                                {nullptr, 0, nullptr, nullptr}};
  XRef found;
  bool failed = get_fastargs(table, args, nargsf, kwnames) != 0;
  if (!failed) {
    XRef by_checksum(GetClassAttr(m, cls, kAttrByChecksum));
    failed = !by_checksum;
    if (!failed) found.reset(GetItemOrMissing(by_checksum.get(), checksum, &failed));
    if (!failed && !found) {
      found.reset(api.PySet_New(nullptr));
      failed = !found;
    }
  }
  if (failed) {
    LogFailure(m, "Exception in CPerFile_GetPerFileForChecksum()\n");
    return nullptr;
  }
  return found.release();
}

// A new list of a mapping's values, in its order.
XPyObject* ValuesList(XPyObject* mapping) {
  // Prefers the direct dict call and falls back to the mapping protocol, since Python code may
  // have replaced the registry attribute by another kind of mapping. Either way the list is a
  // snapshot and can be walked while records come and go.
  if (XPy_IsInstanceOf(mapping, api.PyDict_Type_ptr)) return api.PyDict_Values(mapping);
  return api.PyMapping_Values(mapping);
}

XPyObject* CPerFile_GetAllPerFiles(XPyObject*, XPyObject* defining, XPyObject* const* args,
                                   size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  auto fail = [m]() -> XPyObject* {
    LogFailure(m, "Exception in CPerFile_GetAllPerFiles()\n");
    return nullptr;
  };
  if (get_fastargs(table, args, nargsf, kwnames) != 0) return fail();
  XRef dict(GetClassAttr(m, m->CPerFile, kAttrPerFilesDict));
  if (!dict) return fail();
  XRef values(ValuesList(dict.get()));
  if (!values) return fail();
  return values.release();
}

// The callback stored as an attribute of the class through which the method is called.
XPyObject* SetCallbackAttr(XPyObject* cls, XPyObject* defining, XPyObject* const* args,
                           size_t nargsf, XPyObject* kwnames, tAttrName attr,
                           const char* failure) {
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject* callback = nullptr;
  // Leaving the argument out stores None, which turns the callback off. Nothing checks that the
  // value is callable; a wrong one fails when the next record is made.
  const tFastArgInfo table[] = {{"callback", 0, api.Py_None, &callback},
                                {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0 ||
      SetClassAttr(m, cls, attr, callback) != 0) {
    LogFailure(m, failure);
    return nullptr;
  }
  return XPy_NewNone();
}

XPyObject* CPerFile_SetNewPerFileCreatedCallback(XPyObject* cls, XPyObject* defining,
                                                 XPyObject* const* args, size_t nargsf,
                                                 XPyObject* kwnames) {
  return SetCallbackAttr(cls, defining, args, nargsf, kwnames, kAttrNewPerFileCreatedCallback,
                         "Exception in CPerFile_SetNewPerFileCreatedCallback()\n");
}

XPyObject* CPerFile_UpdateChecksum(XPyObject* self, XPyObject* defining, XPyObject* const* args,
                                   size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  // Recomputes the file's checksum and moves the record between the by-checksum sets when it
  // changed. The pathname stays the same, so the by-path registry needs no update.
  bool failed = get_fastargs(table, args, nargsf, kwnames) != 0 || !FileOpsLive(m);
  CPerFileBody* body = FileBody(m, self);
  // Both fields are dereferenced below and are null after the object was finalized or if __init__
  // failed early.
  if (!failed && (body->fCanonicalPathname == nullptr || body->fChecksum == nullptr)) {
    api.PyErr_SetString(api.PyExc_AttributeError, "the CPerFile is cleared");
    failed = true;
  }
  if (!failed) {
    XRef checksum(get_checksum_for_pathname(m->file_ops_data, body->fCanonicalPathname));
    int differs = checksum ? api.PyObject_RichCompareBool(checksum.get(), body->fChecksum, kXPyNE)
                           : -1;
    // A -1 from the comparison, or from a checksum that could not be computed, is a failure; 0
    // means the content is unchanged and the maps are left alone.
    failed = differs < 0;
    if (differs > 0) {
      // The order matters: the record leaves the old set while fChecksum still holds the old key,
      // then the field changes, and only then does the record enter the new set.
      failed = CPerFile_UpdateByChecksum_direct(m, self, body->fChecksum, true) != 0;
      if (!failed) {
        XPy_SetField(&body->fChecksum, XPy_NewRef(checksum.get()));
        failed = CPerFile_UpdateByChecksum_direct(m, self, checksum.get(), false) != 0;
      }
    }
  }
  if (failed) {
    LogFailure(m, "Exception in CPerFile.UpdateChecksum\n");
    return nullptr;
  }
  return XPy_NewNone();
}

// Every class method goes through this macro, so each gets the defining class and must have the
// five-parameter signature. The cast removes the type check, so a wrong signature would compile.
#define QM_METHOD(name, fn, flags) \
  {name, reinterpret_cast<void*>(fn), kMethodFlags | (flags), nullptr}

XPyMethodDef gPerFileMethods[] = {
    QM_METHOD("GetPerFile", CPerFile_GetPerFile, kXPyMethClass),
    QM_METHOD("GetPerFileSetForChecksum", CPerFile_GetPerFileSetForChecksum, kXPyMethClass),
    QM_METHOD("GetAllPerFiles", CPerFile_GetAllPerFiles, kXPyMethClass),
    QM_METHOD("SetNewPerFileCreatedCallback", CPerFile_SetNewPerFileCreatedCallback,
              kXPyMethClass),
    QM_METHOD("UpdateChecksum", CPerFile_UpdateChecksum, 0),
    kXPyEndMethods};

// ---------------------------------------------------------------------------
// Per-code-object records.

int CPerCodeObject_AddToPerFile_direct(tModuleState* m, XPyObject* record, bool remove) {
  // Adds the record to the known set of its file, or takes it out. Code with a pseudo pathname
  // belongs to no file and is skipped.
  XPyObject* canonical = CodeBody(m, record)->fCanonicalPathname;
  if (canonical == nullptr || canonical == api.Py_None) return 0;
  XRef per_file(CPerFile_GetPerFile_direct(m, canonical, api.Py_True));
  bool failed = !per_file;
  // The registry is open to Python code, and FileBody does not check types. The exact class is
  // required here before the object's memory is read as a per-file block.
  if (!failed && XPy_TypeOf(per_file.get()) != m->CPerFile) {
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
    failed = true;
  }
  XPyObject* known = failed ? nullptr : FileBody(m, per_file.get())->fKnownPerCodeObjects;
  if (!failed && known == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "the CPerFile is cleared");
    failed = true;
  }
  if (!failed)
    failed = (remove ? api.PySet_Discard(known, record) : api.PySet_Add(known, record)) < 0;
  if (failed) {
    LogFailure(m, remove ? "Exception in CPerCodeObject_RemoveFromPerFile_direct\n"
                         : "Exception in CPerCodeObject_AddToPerFile_direct\n");
    return -1;
  }
  return 0;
}

// Whether a record was made since the last reset.
bool IsCurrentRecord(tModuleState* m, XPyObject* record) {
  // A reset raises the module's count, so every older record becomes stale at once without being
  // visited. A record made at count 0 no longer matches once one reset has brought the count to 1.
  return CodeBody(m, record)->generation == m->reset_generation;
}

int CPerCodeObject_cb_code_object_dealloc_direct(tModuleState* m, XPyObject* record) {
  // A record from before a reset belongs to registries that are gone; the new ones may
  // hold a record of the same code object under an equal key.
  if (m->CPerCodeObject == nullptr || !IsCurrentRecord(m, record)) return 0;
  // Runs when the code object dies, from its weak reference or from the extra slot, whichever
  // comes first. The second run finds nothing left, and that is not an error.
  bool failed = CPerCodeObject_AddToPerFile_direct(m, record, true) != 0;
  if (!failed) {
    XRef dict(GetClassDict(m, m->CPerCodeObject, kAttrPerCodeObjectDict));
    if (!dict) LogFailure(m, "Exception in CPerCodeObject_get_fPerCodeObjectDict()\n");
    failed = !dict;
    XPyObject* key = CodeBody(m, record)->fCodeObjectWeakRef;
    // A key that is already missing raises KeyError, which is cleared; other errors are reported.
    // The key works although its code object is dead because a weak reference keeps the hash it
    // computed while the object lived.
    if (!failed && key != nullptr && XPy_IsInstanceOf(dict.get(), api.PyDict_Type_ptr) &&
        api.PyDict_DelItem(dict.get(), key) != 0)
      failed = !ClearKeyError();
  }
  if (failed) {
    LogFailure(m, "Exception in CPerCodeObject_cb_code_object_dealloc_direct()\n");
    return -1;
  }
  return 0;
}

// Called by the interpreter to release what the extra slot of a code object holds: when the code
// object dies, and when a new record replaces the old one. It owns the slot's reference.
void FreeCodeObjectExtra(void* value) {
  if (value == nullptr) return;
  auto* record = static_cast<XPyObject*>(value);
  {
    // This can run in the middle of any deallocation, so a pending exception of the debugged
    // program has to come out unchanged, and nothing raised here may escape.
    SavedException saved(SavedException::kClearFirst);
    tModuleState* m = StateOfInstance(record);
    if (m != nullptr && !IsCurrentRecord(m, record)) {
      // A record from before a reset, let go by its slot (a new record took its place,
      // or the code object dies): its weak reference's callback, a bound method of the
      // record, is a cycle that would keep it while the code object lives.
      XPy_ClearField(&CodeBody(m, record)->fCodeObjectWeakRef);
    } else if (m != nullptr && CPerCodeObject_cb_code_object_dealloc_direct(m, record) != 0) {
      LogFailure(m, "Clearing exception in FreeCodeObjectExtra()\n");
      api.PyErr_Clear();
    }
  }
  // Last, because the removals above still read the record and may drop all the other references
  // to it.
  XPy_DoDecRef(record);
}

// Pathnames of a code object (canonical or to report); None only for a canonical
// pseudo pathname.
XPyObject* GetPathnameToUse(tModuleState* m, XPyObject* code, XPyObject* frame, bool canonical) {
  if (!IsCode(code)) {
    api.PyErr_SetString(api.PyExc_TypeError, "code_object must be a PyCodeObject");
    return nullptr;
  }
  // Both variants start from the code object's own file name. They differ at the end: the name to
  // report is absolute but keeps its spelling, the canonical one is the key for per-file records.
  XRef filename(get_code_filename(code));
  if (!filename) return nullptr;
  int kind = GetPathnameKind_direct(m, filename.get());
  if (kind < 0) return nullptr;
  XRef pathname(XPy_NewRef(filename.get()));
  // Frozen code carries only a name such as <frozen os>. When the module's globals give a
  // __file__, that is the real source. The kind stays frozen, so the name found here is returned
  // below without being made absolute or registered.
  if (frame != nullptr && is_frame_object(frame) && kind == kFrozenImportLibPathname) {
    XRef globals(get_frame_globals(frame));
    if (!globals) return nullptr;
    XRef file(api.PyObject_GetItem(globals.get(), XRef(XPy_MakeNameObject("__file__")).get()));
    // A module without __file__ is normal and only clears the KeyError.
    if (!file && !ClearKeyError()) return nullptr;
    // Only a str names the module's file; another value leaves the code's own name.
    if (file && IsStr(file.get())) pathname = std::move(file);
  }
  XPy_ssize_t size = 0;
  const char* text = api.PyUnicode_AsUTF8AndSize(pathname.get(), &size);
  if (text == nullptr) return nullptr;
  // More than four characters are needed, so a file called just .pyc keeps its name.
  if (size > 4) {
    // Setting bit 0x20 folds ASCII capitals to lower case, so .PYC matches as well. The dot is
    // compared as it is.
    const char* tail = text + size - 4;
    bool pyc = tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'y' &&
               (tail[3] | 0x20) == 'c';
    if (pyc) {
      // Dropping the last byte turns mod.pyc into mod.py. The cut is on a character boundary,
      // since that byte was just seen to be an ASCII letter.
      pathname.reset(api.PyUnicode_FromStringAndSize(text, size - 1));
      if (!pathname) return nullptr;
    }
  }
  if (!canonical) {
    // Pseudo, frozen and shell names are no paths on disk, and an absolute form would only spoil
    // them.
    if (kind != kRegularPathname) return pathname.release();
    text = FileNameText(pathname.get(), &size);
    if (text == nullptr || !FileOpsLive(m)) return nullptr;
    const char* absname = get_absname(m->file_ops_data, text);
    if (absname == nullptr) {
      if (!api.PyErr_Occurred())
        api.PyErr_SetString(api.PyExc_RuntimeError,
                            "get_absname() returned NULL without setting the exception");
      return nullptr;
    }
    // When the name was absolute already, the existing str object is returned and no copy is made.
    if (std::strcmp(absname, text) == 0) return pathname.release();
    return api.PyUnicode_FromString(absname);
  }
  // None is what keeps such code out of the per-file registry, see
  // CPerCodeObject_AddToPerFile_direct.
  if (kind == kPseudoPathname) return XPy_NewNone();
  if (kind != kRegularPathname) return pathname.release();
  XRef found;
  if (FileNameText(pathname.get(), &size) != nullptr && FileOpsLive(m)) {
    found.reset(lookup_canonical_pathname_pystr(m->file_ops_data, pathname.get(), api.Py_None));
    // First the cheap look-up by name; only an unknown file has its checksum computed and is
    // registered. Later requests for the same name are then answered by the look-up.
    if (found && found.get() == api.Py_None) {
      XRef checksum(get_checksum_for_pathname(m->file_ops_data, pathname.get()));
      found.reset(checksum ? register_canonical_pathname_pystr(m->file_ops_data, pathname.get(),
                                                               checksum.get())
                           : nullptr);
    }
  }
  if (!found) LogFailure(m, "Failure in find_canonical_pathname()\n");
  return found.release();
}

XPyObject* CPerCodeObject_GetPathnameToUse_direct(tModuleState* m, XPyObject* code,
                                                  XPyObject* frame, bool canonical) {
  // Adds only the log line; the exception from GetPathnameToUse stays pending for the caller.
  XPyObject* result = GetPathnameToUse(m, code, frame, canonical);
  if (result == nullptr) LogFailure(m, "Exception in CPerCodeObject_GetPathnameToUse_direct()\n");
  return result;
}

int CPerCodeObject_RegisterPerCodeObject_direct(tModuleState* m, XPyObject* record,
                                                XPyObject* code) {
  bool failed = false;
  // The slot index is -1 until quickmonitor_exec has obtained one; the record then lives in the
  // dictionary alone.
  if (m->code_object_extra_index != -1) {
    // The interpreter releases a record the slot held before through the free function.
    XPy_DoIncRef(record);
    if (api.Private_PyCode_SetExtra(code, m->code_object_extra_index, record) != 0) {
      // The slot did not take over the reference added for it, so it has to be given back here.
      XPy_DoDecRef(record);
      failed = true;
    }
  }
  if (!failed) {
    // The dictionary is the second home of the record. It is the way to enumerate records and to
    // find them when no slot index exists, whereas events use the slot.
    XRef dict(GetClassDict(m, m->CPerCodeObject, kAttrPerCodeObjectDict));
    failed = !dict ||
             api.PyObject_SetItem(dict.get(), CodeBody(m, record)->fCodeObjectWeakRef, record) != 0;
  }
  if (!failed) {
    XRef callback(GetClassAttr(m, m->CPerCodeObject, kAttrNewPerCodeObjectCreatedCallback));
    failed = !callback;
    if (!failed && callback.get() != api.Py_None) {
      // Tracing is raised because this runs inside a monitoring callback; the debugger's Python
      // code would otherwise produce events, and so records, of its own.
      XRef ignored(CallWithTracingRaised(callback.get(), record));
      if (!ignored) {
        LogFailure(m, "Exception in CallNewObjectCallback_direct\n");
        failed = true;
      }
    }
  }
  if (failed) {
    LogFailure(m, "Exception in CPerCodeObject_RegisterPerCodeObject_direct()\n");
    return -1;
  }
  return 0;
}

int CPerCodeObject_init(XPyObject* self, XPyObject* args, XPyObject*) {
  XPyObject *code = nullptr, *frame = nullptr;
  // Both arguments are required. The frame may be None, in which case the names come from the code
  // object alone and are marked for a later update.
  if (!api.PyArg_ParseTuple(args, "OO:CPerCodeObject.__init__", &code, &frame)) return -1;
  tModuleState* m = StateOrRaise(self);
  if (m == nullptr) return -1;
  auto fail = [m] {
    LogFailure(m, "Exception in CPerCodeObject.__init__\n");
    return -1;
  };
  if (!IsCode(code)) {
    api.PyErr_SetString(api.PyExc_TypeError, "code_object must be a PyCodeObject");
    return fail();
  }
  // The pathnames and the weak reference are made before any field is assigned, so a failure among
  // them leaves an empty object that is registered nowhere.
  XRef report(CPerCodeObject_GetPathnameToUse_direct(m, code, frame, false));
  if (!report) return fail();
  XRef canonical(CPerCodeObject_GetPathnameToUse_direct(m, code, frame, true));
  if (!canonical) return fail();
  // Looked up on self and not on the class, which gives a method bound to this record. The weak
  // reference then keeps the record alive, so the callback still has its record when the code
  // object dies.
  XRef callback(GetClassAttr(m, self, kAttrCodeObjectDealloc));
  if (!callback) return fail();
  XRef weakref(api.PyWeakref_NewRef(code, callback.get()));
  if (!weakref) return fail();
  // Decided once, from the canonical name, and kept in the record. Replacing the internal pathname
  // dict later does not change records that already exist.
  int internal = IsInternalPathname(m, canonical.get());
  if (internal < 0) return fail();
  CPerCodeObjectBody* body = CodeBody(m, self);
  XPy_SetField(&body->fCodeObjectWeakRef, weakref.release());
  XPy_SetField(&body->fPathnameToReport, report.release());
  XPy_SetField(&body->fCanonicalPathname, canonical.release());
  XPy_SetField(&body->fIsInternal, XPy_NewBool(internal == 1));
  // None and not an empty set: until the debugger has filled in the breakpoint lines, no line of
  // this code may be skipped.
  XPy_SetField(&body->fEnabledBpLinenos, XPy_NewNone());
  body->fSteppingEventsNeededCount = 0;
  body->fReturnEventsNeededCount = 0;
  // Example: a look-up from Python without a frame stores 1; the first monitoring event of that
  // code object then brings its frame and redoes the names.
  body->fUpdatePathnameNeeded = frame == api.Py_None ? 1 : 0;
  // Must be set before the registration below, because the registries and the slot's release
  // function tell current records from stale ones by it.
  body->generation = m->reset_generation;
  // Registration comes last, when all fields are valid: the created callback runs inside it and
  // sees the complete record.
  if (CPerCodeObject_AddToPerFile_direct(m, self, false) != 0 ||
      CPerCodeObject_RegisterPerCodeObject_direct(m, self, code) != 0)
    return fail();
  return 0;
}

void CPerCodeObject_finalize(XPyObject* self) {
  ReleaseObjectMembers(self, gPerCodeObjectMembers);
}

}  // namespace

XPyObject* CPerCodeObject_GetExistingPerCodeObject_direct(tModuleState* m, XPyObject* code) {
  auto fail = [m]() -> XPyObject* {
    LogFailure(m, "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n");
    return nullptr;
  };
  // The type test also protects the extra-slot calls below, which treat the object's memory as a
  // code object.
  if (!IsCode(code)) {
    api.PyErr_SetString(api.PyExc_TypeError, "code_object must be a PyCodeObject");
    return fail();
  }
  if (m->code_object_extra_index != -1) {
    // The slot alone answers: the dictionary's weak keys compare their code objects by
    // value, so another code object of the same text (a second empty module) would
    // find this one's record there.
    void* value = nullptr;
    // A null value means that no record was ever stored; a record from before a reset counts as
    // absent, too. Either case gives None, and the caller decides whether to make a new one.
    if (api.Private_PyCode_GetExtra(code, m->code_object_extra_index, &value) != 0) return fail();
    if (value != nullptr && IsCurrentRecord(m, static_cast<XPyObject*>(value)))
      return XPy_NewRef(static_cast<XPyObject*>(value));
    // (A cleared module goes on to the dictionary's look-up, which reports it.)
    if (m->CPerCodeObject != nullptr) return XPy_NewNone();
  }
  XRef dict(GetClassDict(m, m->CPerCodeObject, kAttrPerCodeObjectDict));
  if (!dict) return fail();
  // This reference has no callback, as it serves only as a key. Two weak references to living
  // objects compare and hash like the objects themselves, so it finds the one stored at
  // registration.
  XRef key(api.PyWeakref_NewRef(code, nullptr));
  if (!key) return fail();
  bool failed = false;
  XRef found(GetItemOrMissing(dict.get(), key.get(), &failed));
  if (failed) return fail();
  return found ? found.release() : XPy_NewNone();
}

int CPerCodeObject_UpdatePathnameFromFrame_direct(tModuleState* m, XPyObject* record,
                                                  XPyObject* frame) {
  // Redoes both names now that a frame is at hand, and moves the record to another per-file record
  // if the canonical name changed. The internal flag is left as it was.
  CPerCodeObjectBody* body = CodeBody(m, record);
  if (body->fCodeObjectWeakRef == nullptr || body->fCodeObjectWeakRef == api.Py_None) return 0;
  // Calling the weak reference gives the code object, or None when it is gone. Neither a failed
  // call nor a dead code object is an error here: there is nothing left to update.
  XRef code(api.PyObject_CallNoArgs(body->fCodeObjectWeakRef));
  if (!code) {
    api.PyErr_Clear();
    return 0;
  }
  if (!IsCode(code.get())) return 0;
  auto fail = [m] {
    LogFailure(m, "Exception in CPerCodeObject_UpdatePathnameFromFrame_direct()\n");
    return -1;
  };
  XRef report(CPerCodeObject_GetPathnameToUse_direct(m, code.get(), frame, false));
  if (!report) return fail();
  XRef canonical(CPerCodeObject_GetPathnameToUse_direct(m, code.get(), frame, true));
  if (!canonical) return fail();
  XPy_SetField(&body->fPathnameToReport, report.release());
  // A cleared field is compared as None so that the comparison never sees a null.
  XPyObject* old = body->fCanonicalPathname != nullptr ? body->fCanonicalPathname : api.Py_None;
  int differs = api.PyObject_RichCompareBool(canonical.get(), old, kXPyNE);
  if (differs < 0) return fail();
  if (differs > 0) {
    // The record must leave the old file's set while fCanonicalPathname still holds the old name,
    // because that name is the only way to find the set. Adding then needs the new name in place.
    if (CPerCodeObject_AddToPerFile_direct(m, record, true) != 0) return fail();
    XPy_SetField(&body->fCanonicalPathname, canonical.release());
    if (CPerCodeObject_AddToPerFile_direct(m, record, false) != 0) return fail();
  }
  // The pathnames now come from a frame; later events need not redo them.
  body->fUpdatePathnameNeeded = 0;
  return 0;
}

XPyObject* CPerCodeObject_GetPerCodeObject_direct(tModuleState* m, XPyObject* code,
                                                  XPyObject* create, XPyObject* frame) {
  // Combines the look-up, the making of a missing record and the late pathname update. The result
  // is None only if there is no record and create is false.
  XRef record(CPerCodeObject_GetExistingPerCodeObject_direct(m, code));
  bool failed = !record;
  if (!failed && record.get() == api.Py_None) {
    int wanted = get_istrue(create);
    failed = wanted < 0;
    if (wanted > 0) {
      // Calling the class runs __init__, which registers the record itself; nothing more has to be
      // stored here.
      record.reset(do_two_arg_call(m->CPerCodeObject, code, frame));
      failed = !record;
    }
  } else if (!failed && frame != api.Py_None && CodeBody(m, record.get())->fUpdatePathnameNeeded) {
    failed = CPerCodeObject_UpdatePathnameFromFrame_direct(m, record.get(), frame) != 0;
  }
  if (failed) {
    LogFailure(m, "Exception in CPerCodeObject_GetPerCodeObject_direct()\n");
    return nullptr;
  }
  return record.release();
}

namespace {

XPyObject* CPerCodeObject_GetPerCodeObject(XPyObject*, XPyObject* defining,
                                           XPyObject* const* args, size_t nargsf,
                                           XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject *code = nullptr, *create = nullptr, *frame = nullptr;
  const tFastArgInfo table[] = {{"code_object", 0, nullptr, &code},
                                {"create", 1, api.Py_True, &create},
                                {"frame", 2, api.Py_None, &frame},
                                {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in CPerCodeObject_GetPerCodeObject()\n");
    return nullptr;
  }
  // A frame given here lets the record take its names from it at once, or correct names that were
  // taken without one.
  return CPerCodeObject_GetPerCodeObject_direct(m, code, create, frame);
}

XPyObject* CPerCodeObject_SetNewPerCodeObjectCreatedCallback(XPyObject* cls, XPyObject* defining,
                                                             XPyObject* const* args,
                                                             size_t nargsf, XPyObject* kwnames) {
  return SetCallbackAttr(cls, defining, args, nargsf, kwnames,
                         kAttrNewPerCodeObjectCreatedCallback,
                         "Exception in CPerCodeObject_SetNewPerCodeObjectCreatedCallback()\n");
}

XPyObject* CPerCodeObject_cb_code_object_dealloc(XPyObject* self, XPyObject* defining,
                                                 XPyObject* const*, size_t, XPyObject*) {
  // Called by the weak reference with the dead reference as its argument. The argument is not
  // needed, as self is the record that owns that reference.
  tModuleState* m = StateOfDefiningClass(defining);
  if (CPerCodeObject_cb_code_object_dealloc_direct(m, self) != 0) {
    LogFailure(m, "Exception in CPerCodeObject_cb_code_object_dealloc()\n");
    return nullptr;
  }
  return XPy_NewNone();
}

// The last entry is named in kAttrNameText as well: __init__ looks it up by that text to make the
// weak reference's callback, so the two spellings must stay equal.
XPyMethodDef gPerCodeObjectMethods[] = {
    QM_METHOD("GetPerCodeObject", CPerCodeObject_GetPerCodeObject, kXPyMethClass),
    QM_METHOD("SetNewPerCodeObjectCreatedCallback",
              CPerCodeObject_SetNewPerCodeObjectCreatedCallback, kXPyMethClass),
    QM_METHOD("_cb_code_object_dealloc", CPerCodeObject_cb_code_object_dealloc, 0),
    kXPyEndMethods};

// ---------------------------------------------------------------------------
// Per-thread records.

unsigned long CurrentIdent() { return api.PyThread_get_thread_ident(); }

// The thread id object as an integer; -1 with an exception on failure.
int ThreadIdValue(XPyObject* thread_id, long long* value) {
  *value = api.PyLong_AsLongLong(thread_id);
  // A converted value can be -1 in its own right, so only a pending exception makes it a failure.
  return *value == -1 && api.PyErr_Occurred() ? -1 : 0;
}
bool IsCurrentThreadId(long long value) {
  // Compared as unsigned, since an ident is an unsigned long while the Python integer was read as
  // signed.
  return static_cast<unsigned long long>(value) == static_cast<unsigned long long>(CurrentIdent());
}

bool IsCurrentThreadRecord(tModuleState* m, XPyObject* per_thread) {
  // Same rule as IsCurrentRecord: an object made before the last reset is not used again, even
  // where a thread's dict or storage slot still leads to it.
  return ThreadBody(m, per_thread)->generation == m->reset_generation;
}

int CPerThread_Clear_direct(tModuleState* m, XPyObject* obj);

// At a thread's end: the object registered under the thread's id leaves the registry
// and is cleared.
int CPerThread_DiscardPerThread_direct(tModuleState* m, XPyObject* obj) {
  // The id is held in a reference of its own because the clearing below releases the field it came
  // from.
  CPerThreadBody* body = ThreadBody(m, obj);
  XRef thread_id(body->fThreadId != nullptr ? XPy_NewRef(body->fThreadId) : nullptr);
  bool failed = false;
  if (thread_id && m->CPerThread != nullptr) {
    XRef dict(GetClassDict(m, m->CPerThread, kAttrPerThreadDict));
    failed = !dict;
    if (dict) {
      // The registry decides what is cleared, and that need not be the object passed in: after a
      // reset a newer object may stand under the same id. Both belong to the ending thread.
      XRef found(GetItemOrMissing(dict.get(), thread_id.get(), &failed));
      if (found) {
        failed = api.PyObject_DelItem(dict.get(), thread_id.get()) != 0 ||
                 CPerThread_Clear_direct(m, found.get()) != 0;
      }
    }
  }
  if (failed) {
    LogFailure(m, "Exception in CPerThread_DiscardPerThread_direct()\n");
    return -1;
  }
  return 0;
}

void CPerThread_CapsuleDestructor(XPyObject* capsule) {
  // Runs when the thread state's dict lets go of the capsule, normally at the thread's end. It
  // removes the thread's object from the registry and then gives back the capsule's reference.
  SavedException saved(SavedException::kClearFirst);
  // With the destructor removed, nothing can start this work a second time on the same capsule.
  if (api.PyCapsule_SetDestructor(capsule, nullptr) != 0) return;
  auto* obj = static_cast<XPyObject*>(api.PyCapsule_GetPointer(capsule, nullptr));
  if (obj == nullptr) return;
  // The capsule's own reference keeps the object, and the object its module, alive.
  CPerThreadBody* body = BodyAtHeader<CPerThreadBody>(obj);
  // Reads the distance from the cache and not through ThreadBody, because the module state is not
  // known before the block itself has been read.
  if (gPerThreadBodyOffset != -1)
    body = reinterpret_cast<CPerThreadBody*>(reinterpret_cast<char*>(obj) + gPerThreadBodyOffset);
  // Clearing the object releases its own reference to the module. This one keeps the module, and
  // the state that m points to, alive until the function ends.
  XRef mod(body->mod != nullptr ? XPy_NewRef(body->mod) : nullptr);
  tModuleState* m = body->mod_state;
  // The capsule is being destroyed, so the borrowed pointer is dropped first;
  // CPerThread_Clear_direct would otherwise try to take the capsule out of the dict.
  body->capsule_ptr = nullptr;
  // Has to come before the discard, whose releases can run Python code on this thread. Look-ups
  // made by that code must already see the thread as ended, or they would make a new object.
  TssMarkThreadStateEndedIfCleared();
  if (m != nullptr && CPerThread_DiscardPerThread_direct(m, obj) != 0)
    LogFailure(m, "Exception in CPerThread_CapsuleDestructor()\n");
  api.PyErr_Clear();
  // The reference taken in CPerThread_TryRegisterThreadStateDictCapsule_direct; it was kept until
  // now because everything above uses the object.
  XPy_DoDecRef(obj);
}

int CPerThread_TryRegisterThreadStateDictCapsule_direct(tModuleState* m, XPyObject* obj) {
  CPerThreadBody* body = ThreadBody(m, obj);
  // Ties the object's life to its thread. Repeated calls are cheap: once a capsule exists there is
  // nothing to do.
  if (body->capsule_ptr != nullptr) return 0;
  long long value;
  if (body->fThreadId == nullptr || ThreadIdValue(body->fThreadId, &value) != 0) {
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_AttributeError, "the CPerThread is cleared");
    LogFailureIn(m, "Failure in %s()\n", "CPerThread_TryRegisterThreadStateDictCapsule_direct");
    return -1;
  }
  // Only a thread's own code can reach its thread state's dict here. An object made for another
  // thread stays without a capsule until that thread looks itself up.
  if (!IsCurrentThreadId(value)) return 0;
  auto fail = [m] {
    LogFailure(m, "Exception in CPerThread_RegisterThreadStateDictCapsule_direct()\n");
    LogFailureIn(m, "Failure in %s()\n", "CPerThread_TryRegisterThreadStateDictCapsule_direct");
    return -1;
  };
  XPyObject* dict = api.PyThreadState_GetDict();
  if (dict == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "No PyThreadState dict");
    return fail();
  }
  // The capsule has no name, so the readers must pass null as the name as well, which they do.
  XRef capsule(api.PyCapsule_New(obj, nullptr, CPerThread_CapsuleDestructor));
  if (!capsule) return fail();
  // The reference the capsule stands for. The destructor gives it back, or CPerThread_Clear_direct
  // does when it takes the destructor away.
  XPy_DoIncRef(obj);
  body->capsule_ptr = capsule.get();
  if (api.PyDict_SetItem(dict, m->thread_state_dict_key, capsule.get()) != 0) {
    body->capsule_ptr = nullptr;
    // Undoing by hand: the destructor must be gone before the capsule is released on return, or it
    // would drop the same reference again and discard the object.
    api.PyCapsule_SetDestructor(capsule.get(), nullptr);
    XPy_DoDecRef(obj);
    return fail();
  }
  return 0;
}

// A record of another thread stays, emptied, in that thread's slot until its next
// look-up.
void CPerThread_DetachPyTssData_direct(tModuleState* m, CPerThreadBody* body) {
  // Without a module state there is no key, and TssDetach then frees the record outright. A
  // failure is cleared and logged, as the callers are clean-up paths that have to go on.
  if (TssDetach(m != nullptr ? m->tss_key : nullptr, &body->fPyTssData) != 0) {
    api.PyErr_Clear();
    LogFailureIn(m, "Failure in %s()\n", "CPerThread_DetachPyTssData_direct");
  }
}

// The back link of a per-thread object, for the slot operations.
auto BackLinkIn(tModuleState* m) {
  // The lambda copies the state pointer, so it must not outlive the module; it is passed straight
  // to the slot functions and not stored.
  return [m](XPyObject* obj) { return &ThreadBody(m, obj)->fPyTssData; };
}

int CPerThread_Clear_direct(tModuleState* m, XPyObject* obj) {
  // Cuts every link that leads from a thread to this object and then releases its fields. The
  // caller must hold a reference, because the capsule's one may be dropped on the way.
  CPerThreadBody* body = ThreadBody(m, obj);
  if (body->capsule_ptr != nullptr) {
    XPyObject* capsule = body->capsule_ptr;
    long long value = 0;
    // The thread id may be null or no integer, in which case the object counts as another
    // thread's. The error from the conversion is cleared right after.
    bool own_thread = body->fThreadId != nullptr && ThreadIdValue(body->fThreadId, &value) == 0 &&
                      IsCurrentThreadId(value);
    api.PyErr_Clear();
    XPyObject* dict = own_thread ? api.PyThreadState_GetDict() : nullptr;
    // Only the owning thread's dict can drop the capsule; another thread's capsule keeps
    // its reference, and its destructor finds the object cleared at that thread's exit.
    if (dict != nullptr && m != nullptr && m->thread_state_dict_key != nullptr &&
        api.PyDict_GetItemWithError(dict, m->thread_state_dict_key) == capsule) {
      // Cleared before the dict entry is deleted, so a nested call during the deletion does not
      // find the capsule again.
      body->capsule_ptr = nullptr;
      // The destructor is taken away because the work it would do is being done here. Left in
      // place, it would run on the deletion below, clear again and release the reference a second
      // time.
      if (api.PyCapsule_SetDestructor(capsule, nullptr) != 0) {
        LogFailure(m, "Exception in CPerThread_Clear_direct()\n");
        return -1;
      }
      // Keeps the capsule alive through the deletion, so it is destroyed at a known point, after
      // the dict is consistent again.
      XPy_DoIncRef(capsule);
      if (api.PyDict_DelItem(dict, m->thread_state_dict_key) != 0) api.PyErr_Clear();
      XPy_DoDecRef(capsule);
      XPy_DoDecRef(obj);  // the capsule's reference; the caller holds another
    }
    api.PyErr_Clear();
  }
  // Before the fields go, so no storage record still names an object that is about to be emptied.
  CPerThread_DetachPyTssData_direct(m, body);
  body->mod_state = nullptr;
  // Releasing also drops the module reference, after which m may be the last thing to go; nothing
  // below this line may use the state.
  ReleaseObjectMembers(obj, gPerThreadMembers);
  return 0;
}

}  // namespace

int CPerThread_ClearPerThreadForCurrentThread(tModuleState* m) {
  // Frees the calling thread's storage record and clears its object's back link; the object and
  // its registry entry stay. Without a key there is no slot to empty.
  if (m->tss_key == nullptr) return 0;
  return TssDropCurrentSlot(m->tss_key, BackLinkIn(m));
}

namespace {

int CPerThread_StorePerThreadForCurrentThreadInPyTss_direct(tModuleState* m, XPyObject* obj) {
  // A failure to store is raised here as an error although TssStore reports it softly, so that the
  // look-up does not go on with a thread that could never use its cache.
  int stored = TssStore(m->tss_key, obj, BackLinkIn(m));
  if (stored > 0) return 0;
  if (stored == 0) api.PyErr_SetString(api.PyExc_RuntimeError, "cannot set the thread's storage slot");
  LogFailure(m, "CPerThread_StorePerThreadForCurrentThreadInPyTss_direct()\n");
  return -1;
}

// The object of the calling thread from its storage slot or its thread state's dict;
// null (no exception) when neither has a current one.  `settled` is set when the result
// is the answer: the cached object, or None once the thread's exit clean-up has run
// (an object made then would outlive the thread, and the dict is gone).
XPyObject* FastPerThread(tModuleState* m, bool* failed, bool* settled) {
  *failed = false;
  *settled = false;
  // First choice on each event: the slot needs no dict look-up and no integer object for the
  // thread's ident.
  auto* record = static_cast<tPyTssSlotRecord*>(api.PyThread_tss_get(m->tss_key));
  if (record != nullptr) {
    // The record must name an object, fit the present thread state and date from after the last
    // reset. The thread state test matters where one system thread runs with several thread states
    // in turn.
    if (TssRecordAnswers(record) && IsCurrentThreadRecord(m, record->fPerThreadPtr)) {
      *settled = true;
      return XPy_NewRef(record->fPerThreadPtr);
    }
    // A record that does not answer is useless to this thread state, so it is freed now; a new one
    // is stored at the end of CPerThread_GetPerThread_direct.
    if (CPerThread_ClearPerThreadForCurrentThread(m) != 0) {
      *failed = true;
      return nullptr;
    }
  }
  // This test must precede the dict access, as asking for the dict of an ended thread state would
  // make the interpreter create a new one.
  if (TssThreadStateEnded()) {
    *settled = true;
    return XPy_NewNone();
  }
  XPyObject* dict = api.PyThreadState_GetDict();
  if (dict == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "No PyThreadState dict");
    *failed = true;
    return nullptr;
  }
  // Second choice: the capsule survives a change of the storage slot because it belongs to the
  // thread state. The result is borrowed from the dict.
  XPyObject* capsule = api.PyDict_GetItemWithError(dict, m->thread_state_dict_key);
  if (capsule == nullptr) {
    *failed = api.PyErr_Occurred() != nullptr;
    return nullptr;
  }
  auto* obj = static_cast<XPyObject*>(api.PyCapsule_GetPointer(capsule, nullptr));
  if (obj == nullptr) {
    api.PyErr_Clear();
    return nullptr;
  }
  CPerThreadBody* body = ThreadBody(m, obj);
  // An object linked to a different capsule was cleared or registered anew, and one from before a
  // reset is stale. Either way the caller goes on to the registry.
  if (body->capsule_ptr != capsule || !IsCurrentThreadRecord(m, obj)) return nullptr;
  return XPy_NewRef(obj);
}

// The registry's record of the thread (the calling one for None), made when `create`
// is true; None when there is none and none is made.  A new reference, or null.
XPyObject* SlowGetPerThread(tModuleState* m, XPyObject* thread_id, XPyObject* create) {
  // The registry keys are Python integers, so None is replaced by the calling thread's ident
  // before the look-up.
  XRef key(thread_id != api.Py_None
               ? XPy_NewRef(thread_id)
               : api.PyLong_FromLongLong(static_cast<long long>(CurrentIdent())));
  if (!key) return nullptr;
  XRef dict(GetClassDict(m, m->CPerThread, kAttrPerThreadDict));
  if (!dict) return nullptr;
  bool failed = false;
  XRef obj(GetItemOrMissing(dict.get(), key.get(), &failed));
  // With a failure obj is empty, so the one return serves both the found object and the null with
  // its exception.
  if (failed || obj) return obj.release();
  int wanted = get_istrue(create);
  if (wanted < 0) return nullptr;
  if (wanted == 0) return XPy_NewNone();
  // The new object's __init__ puts it into the registry, so this only has to hand over the
  // reference.
  return do_one_arg_call(m->CPerThread, key.get());
}

}  // namespace

XPyObject* CPerThread_GetPerThread_direct(tModuleState* m, XPyObject* thread_id,
                                          XPyObject* create) {
  // Tries the caches for the calling thread, then the registry, and refreshes the caches at the
  // end. For another thread only the registry is used.
  if (m->CPerThread == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    return nullptr;
  }
  // None means the calling thread, which holds without any conversion.
  bool own_thread = true;
  bool failed = false;
  long long value = 0;
  if (thread_id != api.Py_None) {
    failed = ThreadIdValue(thread_id, &value) != 0;
    // An explicit id that equals the caller's own ident takes the fast path as well.
    own_thread = !failed && IsCurrentThreadId(value);
  }
  XRef obj;
  if (!failed && own_thread) {
    bool settled;
    obj.reset(FastPerThread(m, &failed, &settled));
    // Settled answers leave at once: a cached object needs no new record, and None for an ended
    // thread must not lead to the registry, which would make an object.
    if (settled) return obj.release();
  }
  if (!failed && !obj) {
    obj.reset(SlowGetPerThread(m, thread_id, create));
    failed = !obj;
    if (failed) LogFailureIn(m, "Exception in %s ()\n", "CPerThread_SlowGetPerThread_direct");
    // Another thread's capsule and slot are out of reach from here; that thread sets them up at
    // its own first look-up.
    if (!failed && !own_thread) return obj.release();
  }
  if (!failed && obj.get() != api.Py_None) {
    // Also reached for an object found through the capsule, whose slot record was missing or did
    // not answer. The capsule step then does nothing, and only the slot is filled.
    failed = CPerThread_TryRegisterThreadStateDictCapsule_direct(m, obj.get()) != 0 ||
             CPerThread_StorePerThreadForCurrentThreadInPyTss_direct(m, obj.get()) != 0;
  }
  if (failed) {
    LogFailure(m, "Exception in CPerThread_GetPerThread_direct()\n");
    return nullptr;
  }
  return obj.release();
}

int CPerThread_GetDebugPolicy_direct(tModuleState* m, XPyObject* obj) {
  bool failed = !XPy_IsInstanceOf(obj, m->CPerThread);
  if (failed && m->CPerThread == nullptr)
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
  else if (failed)
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
  CPerThreadBody* body = failed ? nullptr : ThreadBody(m, obj);
  // The callback is asked once for each thread and its answer kept; ResetDebugPolicies puts -1
  // back. A callback that itself answers -1 is therefore asked again each time.
  if (!failed && body->fDebugPolicy != -1) return body->fDebugPolicy;
  XRef callback;
  if (!failed) {
    callback.reset(GetClassAttr(m, m->CPerThread, kAttrDebugPolicyCallback));
    if (!callback && ExceptionMatches(api.PyExc_AttributeError)) {
      api.PyErr_Clear();
      // A deleted attribute is restored as None, so later calls find it and do not raise again.
      failed = SetClassAttr(m, m->CPerThread, kAttrDebugPolicyCallback, api.Py_None) != 0;
      if (!failed) callback.reset(XPy_NewNone());
    } else if (!callback) {
      LogFailure(m, "Exception in CPerThread_get_fDebugPolicyCallback()\n");
      failed = true;
    }
  }
  if (!failed && callback.get() == api.Py_None) {
    // Without a callback every thread is debugged, and that choice is cached too. Setting a
    // callback later resets it, so threads seen before are asked after all.
    body->fDebugPolicy = 1;
    return 1;
  }
  if (!failed && body->fThreadId == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "the CPerThread is cleared");
    failed = true;
  }
  if (!failed) {
    tSingleDPData* log = MonitoringLog(m);
    if (log != nullptr)
      do_dp(log, "CPerThread_GetDebugPolicy_direct(): calling %s (per_thread.fThreadId=%s)\n",
            get_dprintf_repr_str1(m->dp, callback.get()),
            get_dprintf_repr_str2(m->dp, body->fThreadId));
    XRef answer(do_one_arg_call(callback.get(), body->fThreadId));
    failed = !answer;
    long long policy = -1;
    if (!failed) {
      policy = api.PyLong_AsLongLong(answer.get());
      // As -1 is also a possible policy, callers must look at the pending exception and not only
      // at the returned number.
      failed = policy == -1 && api.PyErr_Occurred() != nullptr;
    }
    // The field is an int: an answer of 2147483648 raises OverflowError, where a plain cast would
    // store a wrong policy.
    if (!failed && (policy < -2147483647LL - 1 || policy > 2147483647LL)) {
      api.PyErr_SetString(api.PyExc_OverflowError, "debug policy out of range");
      failed = true;
    }
    if (!failed) {
      // Stored as soon as it is known to fit, before the log lines that read it back.
      body->fDebugPolicy = static_cast<int>(policy);
      if (log != nullptr)
        do_dp(log,
              "CPerThread_GetDebugPolicy_direct(): policy returned is %i "
              "(per_thread.fThreadId=%s)\n",
              body->fDebugPolicy, get_dprintf_repr_str2(m->dp, body->fThreadId));
      return body->fDebugPolicy;
    }
  }
  LogFailure(m, "Exception in CPerThread_GetDebugPolicy_direct()\n");
  return -1;
}

int CPerThread_FindThreadName_direct(tModuleState* m, XPyObject* obj) {
  CPerThreadBody* body = ThreadBody(m, obj);
  // A name is looked for until one is found: a callback that returns None leaves the field as good
  // as empty, and the next event asks again.
  if (body->fThreadName != nullptr && body->fThreadName != api.Py_None) return 0;
  XRef callback(GetClassAttr(m, m->CPerThread, kAttrGetThreadNameCallback));
  bool failed = !callback;
  if (!failed && callback.get() != api.Py_None) {
    // The callback gets the per-thread object itself, where the policy callback gets only the
    // thread id.
    XRef name(do_one_arg_call(callback.get(), obj));
    failed = !name;
    if (name) XPy_SetField(&body->fThreadName, name.release());
  }
  if (failed) {
    LogFailure(m, "Exception in CPerThread_FindThreadName_direct()\n");
    return -1;
  }
  return 0;
}

namespace {

int CPerThread_RegisterPerThread_direct(tModuleState* m, XPyObject* self) {
  // Registration has three steps: the capsule for the thread's end, the registry entry, and the
  // debugger's callback. The capsule step does nothing when the object is made for a thread other
  // than the calling one.
  bool failed = CPerThread_TryRegisterThreadStateDictCapsule_direct(m, self) != 0;
  if (!failed) {
    XRef dict(GetClassDict(m, m->CPerThread, kAttrPerThreadDict));
    failed = !dict ||
             api.PyObject_SetItem(dict.get(), ThreadBody(m, self)->fThreadId, self) != 0;
  }
  if (!failed) {
    XRef callback(GetClassAttr(m, m->CPerThread, kAttrNewPerThreadCreatedCallback));
    failed = !callback;
    if (!failed && callback.get() != api.Py_None) {
      // The object is in the registry by now, so a callback that looks the thread up gets this
      // object.
      XRef ignored(CallWithTracingRaised(callback.get(), self));
      failed = !ignored;
    }
  }
  if (failed) {
    LogFailure(m, "Exception in CPerThread_RegisterPerThread_direct()\n");
    return -1;
  }
  return 0;
}

int CPerThread_init(XPyObject* self, XPyObject* args, XPyObject*) {
  XPyObject* thread_id = nullptr;
  if (!api.PyArg_ParseTuple(args, "O:CPerThread.__init__", &thread_id)) return -1;
  tModuleState* m = StateOrRaise(self);
  if (m == nullptr) return -1;
  // A class object can outlive its module's clearing, and the threading module is needed below for
  // the lock.
  if (m->CPerThread == nullptr || m->threading_mod == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    return -1;
  }
  CPerThreadBody* body = ThreadBody(m, self);
  // PyType_GetModule gives a borrowed reference, so one is added. It is taken from the module's
  // own class because self may be of a subclass.
  XPy_SetField(&body->mod, XPy_NewRef(api.PyType_GetModule(m->CPerThread)));
  body->mod_state = m;
  body->generation = m->reset_generation;
  XPy_SetField(&body->fThreadId, XPy_NewRef(thread_id));
  body->fSteppingEventsNeeded = 0;
  XPy_SetField(&body->fOuterMostFrame, XPy_NewNone());
  XPy_SetField(&body->fStopFrame, XPy_NewNone());
  XPy_SetField(&body->fDontStopLinenoRange, XPy_NewNone());
  XPy_SetField(&body->fReturnFrame, XPy_NewNone());
  XPy_SetField(&body->fStopAtNextLine, XPy_NewRef(api.Py_False));
  // Not asked yet; the first event of the thread calls the policy callback.
  body->fDebugPolicy = -1;
  auto fail = [m] {
    LogFailure(m, "Exception in CPerThread.__init__\n");
    return -1;
  };
  // Looked up at each construction and called without arguments, so whatever threading.Lock is at
  // that moment makes the lock. It must have acquire and release methods, as CallLockMethod calls
  // them by name.
  XRef lock_class(GetClassAttr(m, m->threading_mod, kAttrLock));
  XRef lock;
  if (lock_class) lock.reset(api.PyObject_CallNoArgs(lock_class.get()));
  if (!lock) {
    LogFailure(m, "Exception in CreateThreadingLock()\n");
    return fail();
  }
  XRef stepping(api.PySet_New(nullptr));
  if (!stepping) return fail();
  XPy_SetField(&body->fSuspendLock, lock.release());
  body->fCheckSuspendLock = 0;
  XPy_SetField(&body->fThreadName, XPy_NewNone());
  body->fExitingWithException = 0;
  XPy_SetField(&body->fSteppingCodeObjects, stepping.release());
  // Last, for the same reason as with code objects: the callback run inside sees a complete
  // object.
  if (CPerThread_RegisterPerThread_direct(m, self) != 0) return fail();
  return 0;
}

void CPerThread_finalize(XPyObject* self) {
  SavedException saved(SavedException::kClearFirst);
  // The state may be null when the module is gone; clearing works without it, and an error is
  // logged and dropped since a finalizer has no caller to report to.
  tModuleState* m = StateOfInstance(self);
  if (CPerThread_Clear_direct(m, self) != 0) {
    LogFailureIn(m, "Exception in %s()\n", "CPerThread_finalize");
    api.PyErr_Clear();
  }
}

XPyObject* CPerThread_GetPerThread(XPyObject*, XPyObject* defining, XPyObject* const* args,
                                   size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject *thread_id = nullptr, *create = nullptr;
  // Called without arguments it returns the calling thread's object and makes it if needed; with
  // create false it never makes one.
  const tFastArgInfo table[] = {{"thread_id", 0, api.Py_None, &thread_id},
                                {"create", 1, api.Py_True, &create},
                                {nullptr, 0, nullptr, nullptr}};
  XPyObject* result = get_fastargs(table, args, nargsf, kwnames) == 0
                          ? CPerThread_GetPerThread_direct(m, thread_id, create)
                          : nullptr;
  if (result == nullptr) LogFailure(m, "Exception in CPerThread_GetPerThread()\n");
  return result;
}

// The registry's records, as a new list.
XPyObject* AllPerThreads(tModuleState* m) {
  // The records are snapshotted into a list, so a thread that starts or ends during a walk does
  // not disturb it.
  XRef dict(GetClassDict(m, m->CPerThread, kAttrPerThreadDict));
  if (!dict) return nullptr;
  return ValuesList(dict.get());
}

XPyObject* CPerThread_GetAllPerThreads(XPyObject*, XPyObject* defining, XPyObject* const* args,
                                       size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in CPerThread_GetAllPerThreads()\n");
    return nullptr;
  }
  XRef values(AllPerThreads(m));
  if (!values) {
    LogFailure(m, "Exception in CPerThread_GetAllPerThreads_direct()\n");
    LogFailure(m, "Exception in CPerThread_GetAllPerThreads()\n");
  }
  return values.release();
}

// Every registered record asks the policy callback again when next asked: 0, or -1.
int ResetDebugPolicies(tModuleState* m) {
  XRef values(AllPerThreads(m));
  if (!values) return -1;
  XPy_ssize_t n = api.PyList_Size(values.get());
  if (n < 0) return -1;
  for (XPy_ssize_t i = 0; i < n; ++i) {
    XPyObject* obj = api.PyList_GetItem(values.get(), i);
    // The exact type is tested, since the registry may hold foreign objects whose memory must not
    // be written.
    if (XPy_TypeOf(obj) == m->CPerThread) ThreadBody(m, obj)->fDebugPolicy = -1;
  }
  return 0;
}

// Stores one of the debugger's callbacks on the module's class.
XPyObject* SetThreadCallback(XPyObject* defining, XPyObject* const* args, size_t nargsf,
                             XPyObject* kwnames, tAttrName attr, const char* inner,
                             const char* outer, bool reset_policies) {
  tModuleState* m = StateOfDefiningClass(defining);
  XPyObject* callback = nullptr;
  const tFastArgInfo table[] = {{"callback", 0, api.Py_None, &callback},
                                {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, outer);
    return nullptr;
  }
  // Stored on the module's own class and not on the class of the call, so a subclass used for the
  // call changes nothing about where the readers look.
  bool failed = m->CPerThread == nullptr || SetClassAttr(m, m->CPerThread, attr, callback) != 0;
  // Threads that already have an answer from the old policy callback must ask the new one. The
  // other callbacks leave nothing cached that depends on them in this way.
  if (!failed && reset_policies) failed = ResetDebugPolicies(m) != 0;
  if (failed) {
    if (m->CPerThread == nullptr)
      api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    LogFailure(m, inner);
    LogFailure(m, outer);
    return nullptr;
  }
  return XPy_NewNone();
}

XPyObject* CPerThread_SetDebugPolicyCallback(XPyObject*, XPyObject* defining,
                                             XPyObject* const* args, size_t nargsf,
                                             XPyObject* kwnames) {
  return SetThreadCallback(defining, args, nargsf, kwnames, kAttrDebugPolicyCallback,
                           "Exception in CPerThread_SetDebugPolicyCallback_direct()\n",
                           "Exception in CPerThread_SetDebugPolicyCallback()\n", true);
}
XPyObject* CPerThread_SetNewPerThreadCreatedCallback(XPyObject*, XPyObject* defining,
                                                     XPyObject* const* args, size_t nargsf,
                                                     XPyObject* kwnames) {
  return SetThreadCallback(defining, args, nargsf, kwnames, kAttrNewPerThreadCreatedCallback,
                           "Exception in CPerThread_SetNewPerThreadCreatedCallback_direct()\n",
                           "Exception in CPerThread_SetNewPerThreadCreatedCallback()\n", false);
}
XPyObject* CPerThread_SetGetThreadNameCallback(XPyObject*, XPyObject* defining,
                                               XPyObject* const* args, size_t nargsf,
                                               XPyObject* kwnames) {
  return SetThreadCallback(defining, args, nargsf, kwnames, kAttrGetThreadNameCallback,
                           "Exception in CPerThread_SetGetThreadNameCallback_direct()\n",
                           "Exception in CPerThread_SetGetThreadNameCallback()\n", false);
}

XPyObject* CPerThread_GetDebugPolicy(XPyObject* self, XPyObject* defining, XPyObject* const* args,
                                     size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  int policy = get_fastargs(table, args, nargsf, kwnames) == 0
                   ? CPerThread_GetDebugPolicy_direct(m, self)
                   : -1;
  // A policy of -1 with no exception is an answer and is returned as such.
  if (policy == -1 && api.PyErr_Occurred()) {
    LogFailure(m, "Exception in CPerThread_GetDebugPolicy()\n");
    return nullptr;
  }
  return api.PyLong_FromLongLong(policy);
}

XPyObject* CPerThread_FindThreadName(XPyObject* self, XPyObject* defining, XPyObject* const* args,
                                     size_t nargsf, XPyObject* kwnames) {
  tModuleState* m = StateOfDefiningClass(defining);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0 ||
      CPerThread_FindThreadName_direct(m, self) != 0) {
    LogFailure(m, "Exception in CPerThread_FindThreadName()\n");
    return nullptr;
  }
  // The name itself is read from fThreadName; the number only says that no error occurred.
  return api.PyLong_FromLongLong(0);
}

XPyMethodDef gPerThreadMethods[] = {
    QM_METHOD("GetPerThread", CPerThread_GetPerThread, kXPyMethClass),
    QM_METHOD("GetAllPerThreads", CPerThread_GetAllPerThreads, kXPyMethClass),
    QM_METHOD("SetDebugPolicyCallback", CPerThread_SetDebugPolicyCallback, kXPyMethClass),
    QM_METHOD("SetNewPerThreadCreatedCallback", CPerThread_SetNewPerThreadCreatedCallback,
              kXPyMethClass),
    QM_METHOD("SetGetThreadNameCallback", CPerThread_SetGetThreadNameCallback, kXPyMethClass),
    QM_METHOD("GetDebugPolicy", CPerThread_GetDebugPolicy, 0),
    QM_METHOD("FindThreadName", CPerThread_FindThreadName, 0),
    kXPyEndMethods};

// ---------------------------------------------------------------------------
// Initial callback: construction and members.

int CInitialCallback_init(XPyObject* self, XPyObject* args, XPyObject*) {
  int event_id = 0, can_return_disable = 0;
  XPyObject* second_callback = nullptr;
  // The event id, the second callback and the disable flag are all positional and required. One
  // object serves one event, and its bound Callback method is what gets registered for it.
  if (!api.PyArg_ParseTuple(args, "iOi:CInitialCallback.__init__", &event_id, &second_callback,
                            &can_return_disable))
    return -1;
  tModuleState* m = StateOrRaise(self);
  if (m == nullptr) return -1;
  if (m->CInitialCallback == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    return -1;
  }
  // This fills the cached distance on first use, so Callback, which runs far more often, only adds
  // it.
  auto* body = BodyOf<CInitialCallbackBody>(self, m->CInitialCallback, &gInitialCallbackBodyOffset);
  XPy_SetField(&body->mod, XPy_NewRef(api.PyType_GetModule(m->CInitialCallback)));
  body->mod_state = m;
  body->fEventId = event_id;
  XPy_SetField(&body->fSecondCallback, XPy_NewRef(second_callback));
  body->fCanReturnDisable = can_return_disable;
  // Both flags start at 0, so a new callback object takes the quickest path until the debugger
  // raises them.
  body->fAnySuspendThread = 0;
  body->fSteppingEventsNeededEveryThread = 0;
  return 0;
}

void CInitialCallback_finalize(XPyObject* self) {
  ReleaseObjectMembers(self, gInitialCallbackMembers);
}

// ---------------------------------------------------------------------------
// Initial callback: the first callback of every monitoring event.

// The references one invocation holds, and the errno it saved.
struct CInitialCallback_Callback_Ctx {
  // The three object fields are owned references. They are released in Finish and not in a
  // destructor, so each way out of the callback has to return through it.
  tModuleState* m;
  XPyObject* per_thread = nullptr;
  XPyObject* per_code_object = nullptr;
  XPyObject* lineno_obj = nullptr;
  int saved_errno = 0;
  int errno_was_saved = 0;

  explicit CInitialCallback_Callback_Ctx(tModuleState* state) : m(state) {}
  // Copying would leave two owners for the same references.
  CInitialCallback_Callback_Ctx(const CInitialCallback_Callback_Ctx&) = delete;
  CInitialCallback_Callback_Ctx& operator=(const CInitialCallback_Callback_Ctx&) = delete;

  void SaveErrno() {
    // The first save wins. The suspend check and the call of the second callback both save, and
    // the later one would otherwise record an errno already changed by the lock operations.
    if (m->save_and_restore_errno == 0 || errno_was_saved) return;
    saved_errno = errno;
    errno_was_saved = 1;
  }
  // A saved 0 is left alone: whatever the calls made since left in errno stays.
  XPyObject* Finish(XPyObject* result) {
    // Example: the program's failed read left EINTR, the debugger's own file access then set
    // ENOENT; the program gets EINTR back. Fields are released after this, which can still run
    // code.
    if (saved_errno != 0) errno = saved_errno;
    XPy_ClearField(&per_code_object);
    XPy_ClearField(&per_thread);
    XPy_ClearField(&lineno_obj);
    return result;
  }
};

CInitialCallbackBody* InitialBody(tModuleState* m, XPyObject* self) {
  return BodyOf<CInitialCallbackBody>(self, m->CInitialCallback, &gInitialCallbackBodyOffset);
}

// The record's data block; null with a TypeError for an object of another class (the
// registry is a plain class attribute that anything may write into).
CPerCodeObjectBody* RecordBody(tModuleState* m, XPyObject* record) {
  // Subclass instances pass, unlike in the internal check, which wants the exact class.
  if (m->CPerCodeObject != nullptr && XPy_IsInstanceOf(record, m->CPerCodeObject))
    return CodeBody(m, record);
  api.PyErr_SetString(api.PyExc_TypeError, "the code object's record is no CPerCodeObject");
  return nullptr;
}

// Borrowed in and borrowed out: a released field reads as None, so the code below needs no null
// checks.
XPyObject* OrNone(XPyObject* field) { return field != nullptr ? field : api.Py_None; }

// The code object's record, made (or its pathnames taken) from the current frame
// when needed.
int CInitialCallback_GetPerCodeObjectCalledFromCallback(CInitialCallback_Callback_Ctx* ctx,
                                                        XPyObject* code) {
  tModuleState* m = ctx->m;
  // Most events find a finished record, and the frame object, which costs more, is fetched only
  // when it is really needed.
  XRef record(CPerCodeObject_GetExistingPerCodeObject_direct(m, code));
  bool failed = !record;
  if (!failed) {
    bool missing = record.get() == api.Py_None;
    CPerCodeObjectBody* body = missing ? nullptr : RecordBody(m, record.get());
    failed = !missing && body == nullptr;
    if (!failed && (missing || body->fUpdatePathnameNeeded)) {
      // Inside a monitoring callback the thread state's current frame is the one that raised the
      // event, because this native function has none of its own. Its globals therefore belong to
      // the code object at hand.
      XRef frame(api.PyThreadState_GetFrame(api.PyThreadState_Get()));
      XPyObject* frame_obj = frame ? frame.get() : api.Py_None;
      if (missing) {
        record.reset(do_two_arg_call(m->CPerCodeObject, code, frame_obj));
        failed = !record;
      } else {
        failed = CPerCodeObject_UpdatePathnameFromFrame_direct(m, record.get(), frame_obj) != 0;
      }
    }
  }
  if (failed) {
    LogFailure(m, "CInitialCallback_GetPerCodeObjectCalledFromCallback() failed\n");
    return -1;
  }
  // Owned by the context from here on and released by Finish.
  ctx->per_code_object = record.release();
  return 0;
}

// 1 for the debugger's own code, 0 otherwise, -1 on failure; only records of exactly
// the module's class are tested.
int CInitialCallback_Callback_CheckInternal(tModuleState* m, XPyObject* record) {
  // For an object of any other class the answer is 0, and RecordBody raises the error a moment
  // later in the caller.
  if (XPy_TypeOf(record) != m->CPerCodeObject) return 0;
  int internal = get_istrue(OrNone(CodeBody(m, record)->fIsInternal));
  if (internal < 0) LogFailure(m, "CInitialCallback_Callback_CheckInternal() failed\n");
  return internal;
}

int CInitialCallback_GetPerThreadCalledFromCallback(CInitialCallback_Callback_Ctx* ctx) {
  tModuleState* m = ctx->m;
  // None is possible even though create is true: it is the answer for a thread whose exit clean-up
  // has run. The callers therefore test for it before reading the block.
  XRef obj(CPerThread_GetPerThread_direct(m, api.Py_None, api.Py_True));
  bool failed = !obj;
  if (!failed && obj.get() != api.Py_None &&
      OrNone(ThreadBody(m, obj.get())->fThreadName) == api.Py_None)
    failed = CPerThread_FindThreadName_direct(m, obj.get()) == -1;
  if (failed) {
    LogFailure(m, "CInitialCallback_GetPerThreadCalledFromCallback() failed\n");
    return -1;
  }
  ctx->per_thread = obj.release();
  return 0;
}

// 1: the event ends here with None; 0: go on; -1: failure.
int CInitialCallback_Callback_CheckDebugPolicy(tModuleState* m, XPyObject* per_thread) {
  tSingleDPData* log = MonitoringLog(m);
  // A thread without an object has no policy that could silence it, so its event goes on.
  if (per_thread == api.Py_None) {
    do_dp(log, "CInitialCallback_Callback_CheckDebugPolicy(): per_thread is None\n");
    return 0;
  }
  int policy = CPerThread_GetDebugPolicy_direct(m, per_thread);
  if (policy == -1 && api.PyErr_Occurred() != nullptr) {
    LogFailure(m, "CInitialCallback_Callback_CheckDebugPolicy() failed\n");
    return -1;
  }
  // Only 0 turns a thread off. Any other value, negative ones without an exception included, lets
  // the event through.
  if (policy != 0) return 0;
  do_dp(log, "CInitialCallback_Callback_CheckDebugPolicy(): debug_policy is 0\n");
  if (log != nullptr)
    do_dp(log, "Initial callback -- return after debug policy check: %s\n",
          get_dprintf_repr_str1(m->dp, api.Py_None));
  return 1;
}

XPyObject* CallLockMethod(tModuleState* m, XPyObject* lock, tAttrName name) {
  // The field is writable from Python and can also be released, so a missing lock becomes an
  // exception, which ends in the callback's failure path.
  if (lock == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "fSuspendLock");
    return nullptr;
  }
  return CallMethodNamed(m, lock, name);
}

// A thread the debugger suspended waits here until the debugger releases its lock.
int CInitialCallback_SuspendIfNeeded_direct(CInitialCallback_Callback_Ctx* ctx) {
  tModuleState* m = ctx->m;
  // Before the lock is touched, since waiting on it may change errno and the debugged program must
  // not notice.
  ctx->SaveErrno();
  if (ctx->per_thread == api.Py_None) return 0;
  CPerThreadBody* body = ThreadBody(m, ctx->per_thread);
  // The per-thread switch. With fAnySuspendThread set, threads that are not to be suspended leave
  // here without taking their lock.
  if (body->fCheckSuspendLock == 0) return 0;
  tSingleDPData* log = m->dp != nullptr ? m->dp->threading : nullptr;
  XPyObject* thread_id = OrNone(body->fThreadId);
  // Held across the wait: the debugger may replace the thread's lock meanwhile.
  XRef lock(body->fSuspendLock != nullptr ? XPy_NewRef(body->fSuspendLock) : nullptr);
  bool failed = false;
  if (log != nullptr) {
    long long value = 0;
    // The id is converted only for the log line, so a bad id can fail the check only while that
    // log domain is on.
    failed = ThreadIdValue(thread_id, &value) != 0;
    if (!failed) do_dp(log, "fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=%lld\n",
                       value);
  }
  if (!failed) {
    // Blocks while the debugger holds the lock. Being taken and released at once, it works as a
    // gate: the thread keeps nothing, and the debugger can close the gate again for the next
    // event.
    XRef acquired(CallLockMethod(m, lock.get(), kAttrAcquire));
    failed = !acquired;
  }
  if (!failed) {
    if (log != nullptr)
      do_dp(log, "acquired fSuspendLock: thread_id=%s\n", get_dprintf_repr_str1(m->dp, thread_id));
    XRef released(CallLockMethod(m, lock.get(), kAttrRelease));
    failed = !released;
    if (!failed && log != nullptr)
      do_dp(log, "released fSuspendLock: thread_id=%s\n", get_dprintf_repr_str1(m->dp, thread_id));
  }
  if (failed) {
    LogFailure(m, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
    return -1;
  }
  return 0;
}

// 1: skip the second callback, 0: call it, -1: failure.
int CInitialCallback_SkipSecondCallback(tModuleState* m, CInitialCallbackBody* self,
                                        XPyObject* record, XPyObject* per_thread,
                                        XPyObject* lineno) {
  // Decides by elimination: each test looks for a reason to call the second callback, and only an
  // event that passes them all is skipped.
  tSingleDPData* log = MonitoringLog(m);
  int event = self->fEventId;
  do_dp(log, "  CInitialCallback.SkipSecondCallback(): event id %i; ", event);
  const tMonitorSkipEvents<int>& events = m->events;
  // The events outside the five known ones, such as raised exceptions, always go to the debugger.
  if (!events.MaySkipSecondCallback(event)) {
    do_dp(log, "early return of False\n");
    return 0;
  }
  // A step in progress on this thread needs all of its events.
  if (per_thread != api.Py_None && ThreadBody(m, per_thread)->fSteppingEventsNeeded) {
    do_dp(log, "per_thread_body->fSteppingEventsNeeded is True, returning False\n");
    return 0;
  }
  CPerCodeObjectBody* body = CodeBody(m, record);
  // Some step needs the events of this code object, whichever thread runs it.
  if (body->fSteppingEventsNeededCount != 0) {
    do_dp(log, "per_code_object.fSteppingEventsNeededCount != 0, returning False\n");
    return 0;
  }
  XPyObject* lines = OrNone(body->fEnabledBpLinenos);
  // Breakpoints not worked out yet: the second callback has to run, and it may fill the set in.
  if (lines == api.Py_None) {
    do_dp(log, "per_code_object.fEnabledBpLinenos is None, returning False\n");
    return 0;
  }
  if (event == events.line && lineno != api.Py_None) {
    // Held during the test because a line number's comparison can run Python code, which could
    // replace the field and free the container.
    XRef held(XPy_NewRef(lines));
    int found = api.PySequence_Contains(held.get(), lineno);
    if (found < 0) {
      LogFailure(m, "Exception in CInitialCallback.SkipSecondCallback():\n");
      do_dp(log, "returning -1 due to failure\n");
      return -1;
    }
    if (found > 0) return 0;
  }
  // Counted apart from the stepping events, so that a step out can wait for the return without
  // paying for each line on the way.
  if (events.LeavesFrame(event) && body->fReturnEventsNeededCount != 0) {
    do_dp(log, "per_code_object.fReturnEventsNeededCount != 0, returning False\n");
    return 0;
  }
  do_dp(log, "returning True\n");
  return 1;
}

// The failure road: the exception goes to the debug log's LogException as the
// thread's handled exception, and the one handled before comes back afterwards so
// that the debugged program's own `except` block never sees the tracer's exception.
XPyObject* CInitialCallback_Callback_Failed(CInitialCallback_Callback_Ctx* ctx) {
  tModuleState* m = ctx->m;
  // Answers the event with None, so an error in the tracer never reaches the debugged program as
  // an exception. It is reported to the log twice at most: to the failures domain and to
  // LogException.
  tSingleDPData* failures = Failures(m);
  if (failures != nullptr) {
    do_dp(failures, "CInitialCallback_Callback() failed and exception suppressed\n");
    do_dp_logexception(failures);
  }
  // Takes the exception out of the thread state and into exc, which this function now owns. The
  // failures log above had to come first, as it reads the pending exception.
  XPyObject* exc = api.PyErr_GetRaisedException();
  if (m->log_exception_function != nullptr && exc != nullptr) {
    // LogException reads the handled exception, as sys.exc_info() does, so the failure is
    // installed there for the length of the call.
    XPyObject* previous = api.PyErr_GetHandledException();
    api.PyErr_SetHandledException(exc);
    XRef done(do_two_arg_call(m->log_exception_function, api.Py_None, api.Py_True));
    // LogException itself may fail; its error is logged and dropped so that the handled exception
    // is put back in any case.
    if (!done) {
      LogFailure(m, "LogException() failed and exception suppressed\n");
      api.PyErr_Clear();
    }
    // Goes back as it was before, whether there was one or not, and the reference obtained above
    // is then released.
    api.PyErr_SetHandledException(previous);
    XPy_DoXDecRef(previous);
  } else if (m->log_exception_function != nullptr) {
    LogFailure(m,
               "CallLogExceptionWithCurrentRaisedException(): PyErr_GetRaisedException() "
               "returned NULL\n");
    api.PyErr_Clear();
  }
  XPy_DoXDecRef(exc);
  return ctx->Finish(XPy_NewNone());
}

XPyObject* CInitialCallback_Callback(XPyObject* self, XPyObject* defining, XPyObject* const* args,
                                     size_t nargsf, XPyObject* kwnames) {
  // Order of work: the code object's record, the internal check, the quick exit for plain lines,
  // the thread's object, its policy, the suspend gate, and last the choice whether the second
  // callback runs. Cheap tests come first, as this runs for each event.
  tModuleState* m = StateOfDefiningClass(defining);
  // A state recorded under another process id answers None before it touches any record.
  // UpdateThisProcessPid or a reset records the present id and turns the callbacks on again.
  if (api.cached_pid != m->this_process_pid) return XPy_NewNone();
  CInitialCallback_Callback_Ctx ctx(m);
  XPy_ssize_t nargs = XPyVectorcall_NARGS(nargsf);
  // The code object is always the first argument, so without one nothing can be decided. The class
  // pointers are null once the module is cleared.
  if (nargs < 1 || m->CInitialCallback == nullptr || m->CPerCodeObject == nullptr) {
    api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
    return CInitialCallback_Callback_Failed(&ctx);
  }
  CInitialCallbackBody* body = InitialBody(m, self);
  tSingleDPData* log = MonitoringLog(m);
  XPyObject* code = args[0];
  // Disabling is fair here even without fCanReturnDisable: an event without a code object has no
  // record, so this module could never act on it.
  if (!IsCode(code)) {
    if (log != nullptr)
      do_dp(log, "Initial callback -- first arg %s is not a PyCodeObject; returning DISABLE\n",
            get_dprintf_repr_str1(m->dp, code));
    return ctx.Finish(XPy_NewRef(m->monitoring_disabled));
  }
  if (log != nullptr)
    do_dp(log, "Initial callback called for %s\n second callback is %s\n",
          get_dprintf_repr_str1(m->dp, code),
          get_dprintf_repr_str2(m->dp, OrNone(body->fSecondCallback)));
  if (CInitialCallback_GetPerCodeObjectCalledFromCallback(&ctx, code) != 0)
    return CInitialCallback_Callback_Failed(&ctx);
  XPyObject* record = ctx.per_code_object;

  int internal = CInitialCallback_Callback_CheckInternal(m, record);
  if (internal < 0) return CInitialCallback_Callback_Failed(&ctx);
  if (internal > 0) {
    XPyObject* result;
    // Tells apart events that sys.monitoring can switch off at a location and events for which it
    // accepts no DISABLE; the debugger states which when it makes the callback object.
    if (body->fCanReturnDisable != 0) {
      if (log != nullptr)
        do_dp(log, "Disabling monitoring callbacks for %s\n", get_dprintf_repr_str1(m->dp, record));
      result = m->monitoring_disabled;
    } else {
      if (log != nullptr)
        do_dp(log, "Ignoring callback for %s\n", get_dprintf_repr_str1(m->dp, record));
      result = api.Py_None;
    }
    if (log != nullptr)
      do_dp(log, "Initial callback -- return after check internal: %s\n",
            get_dprintf_repr_str1(m->dp, result));
    // Internal code leaves before the thread's object is looked up, so the debugger's own threads
    // do not get one on this account.
    return ctx.Finish(XPy_NewRef(result));
  }

  CPerCodeObjectBody* code_body = RecordBody(m, record);
  if (code_body == nullptr) return CInitialCallback_Callback_Failed(&ctx);
  // The line number is the second argument of a line event; without it the event is treated like
  // one that has no line.
  bool is_line = body->fEventId == m->events.line && nargs > 1;
  // The common case: a line without a breakpoint while nothing steps or waits.
  if (is_line && body->fAnySuspendThread == 0 && body->fSteppingEventsNeededEveryThread == 0 &&
      code_body->fSteppingEventsNeededCount == 0 && OrNone(code_body->fEnabledBpLinenos) != api.Py_None) {
    // Held for the same reason as in CInitialCallback_SkipSecondCallback.
    XRef lines(XPy_NewRef(code_body->fEnabledBpLinenos));
    int found = api.PySequence_Contains(lines.get(), args[1]);
    if (found < 0) return CInitialCallback_Callback_Failed(&ctx);
    if (found == 0) return ctx.Finish(XPy_NewNone());
  }

  if (CInitialCallback_GetPerThreadCalledFromCallback(&ctx) != 0)
    return CInitialCallback_Callback_Failed(&ctx);
  int policy = CInitialCallback_Callback_CheckDebugPolicy(m, ctx.per_thread);
  if (policy < 0) return CInitialCallback_Callback_Failed(&ctx);
  // A thread with policy 0 leaves before the suspend gate, so the debugger cannot hold it there.
  if (policy > 0) return ctx.Finish(XPy_NewNone());
  // The gate comes before the skip decision, because the debugger may change stepping flags and
  // breakpoints while the thread waits, and the decision must use the new ones.
  if (body->fAnySuspendThread != 0 && CInitialCallback_SuspendIfNeeded_direct(&ctx) != 0)
    return CInitialCallback_Callback_Failed(&ctx);

  // An owned reference, since the argument array belongs to the caller and Finish releases this
  // field in any case.
  ctx.lineno_obj = XPy_NewRef(is_line ? args[1] : api.Py_None);
  int skip = CInitialCallback_SkipSecondCallback(m, body, record, ctx.per_thread, ctx.lineno_obj);
  if (skip < 0) return CInitialCallback_Callback_Failed(&ctx);
  if (skip > 0) {
    do_dp(log, "Initial callback -- skipping second callback\n");
    return ctx.Finish(XPy_NewNone());
  }
  do_dp(log, "Initial callback -- invoking second callback\n");
  // Saved here unless the suspend check did so already; the debugger's Python code is free to
  // change errno from now on.
  ctx.SaveErrno();
  if (body->fSecondCallback == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "_fSecondCallback");
    return CInitialCallback_Callback_Failed(&ctx);
  }
  // The debugger may replace or release the callback while it runs, so the call has a reference of
  // its own.
  XRef second(XPy_NewRef(body->fSecondCallback));
  // The arguments are passed on unchanged. Only the count is given, without the flag bits of
  // nargsf, so the callee is not told that it may overwrite the slot before the array.
  XPyObject* result = api.PyObject_Vectorcall(second.get(), args, static_cast<size_t>(nargs),
                                              kwnames);
  if (result == nullptr) return CInitialCallback_Callback_Failed(&ctx);
  // The second callback's answer goes to the interpreter as it is, DISABLE included.
  return ctx.Finish(result);
}

XPyMethodDef gInitialCallbackMethods[] = {QM_METHOD("Callback", CInitialCallback_Callback, 0),
                                          kXPyEndMethods};

// ---------------------------------------------------------------------------
// Class specifications.

XPyType_Slot gInitialCallbackSlots[] = {
    {XPy_tp_init, reinterpret_cast<void*>(CInitialCallback_init)},
    {XPy_tp_members, gInitialCallbackMembers},
    {XPy_tp_methods, gInitialCallbackMethods},
    {XPy_tp_finalize, reinterpret_cast<void*>(CInitialCallback_finalize)},
    {0, nullptr}};
XPyType_Slot gPerThreadSlots[] = {{XPy_tp_init, reinterpret_cast<void*>(CPerThread_init)},
                                  {XPy_tp_members, gPerThreadMembers},
                                  {XPy_tp_methods, gPerThreadMethods},
                                  {XPy_tp_finalize, reinterpret_cast<void*>(CPerThread_finalize)},
                                  {0, nullptr}};
XPyType_Slot gPerCodeObjectSlots[] = {
    {XPy_tp_init, reinterpret_cast<void*>(CPerCodeObject_init)},
    {XPy_tp_members, gPerCodeObjectMembers},
    {XPy_tp_methods, gPerCodeObjectMethods},
    {XPy_tp_finalize, reinterpret_cast<void*>(CPerCodeObject_finalize)},
    {0, nullptr}};
XPyType_Slot gPerFileSlots[] = {{XPy_tp_init, reinterpret_cast<void*>(CPerFile_init)},
                                {XPy_tp_members, gPerFileMembers},
                                {XPy_tp_methods, gPerFileMethods},
                                {XPy_tp_finalize, reinterpret_cast<void*>(CPerFile_finalize)},
                                {0, nullptr}};

// The size is that of the data block alone until AdjustSpecsForHeader adds the header, so no class
// may be made from it before that.
XPyType_Spec gInitialCallbackSpec = {QM_MODULE_NAME ".CInitialCallback",
                                     static_cast<int>(sizeof(CInitialCallbackBody)), 0,
                                     kTypeFlags, gInitialCallbackSlots};
XPyType_Spec gPerThreadSpec = {QM_MODULE_NAME ".CPerThread",
                               static_cast<int>(sizeof(CPerThreadBody)), 0, kTypeFlags,
                               gPerThreadSlots};
XPyType_Spec gPerCodeObjectSpec = {QM_MODULE_NAME ".CPerCodeObject",
                                   static_cast<int>(sizeof(CPerCodeObjectBody)), 0, kTypeFlags,
                                   gPerCodeObjectSlots};
XPyType_Spec gPerFileSpec = {QM_MODULE_NAME ".CPerFile", static_cast<int>(sizeof(CPerFileBody)),
                             0, kTypeFlags, gPerFileSlots};

// Guards additions that must happen once: a second module object made in the same process, in
// another interpreter for instance, uses the tables as already adjusted.
bool one_time_init_complete = false;

// The object header's size is known only once bound (free-threaded builds have a
// larger one): added to the specifications and their member offsets once per process.
void AdjustSpecsForHeader() {
  // The type pointer is the header's last field. With the type at offset 8 and 8-byte pointers the
  // header has 16 bytes, so a field at block offset 8 becomes member offset 24.
  gHeaderSize = api.pyobject_offsets.type + static_cast<XPy_ssize_t>(sizeof(void*));
  for (XPyType_Spec* spec : {&gInitialCallbackSpec, &gPerThreadSpec, &gPerCodeObjectSpec,
                             &gPerFileSpec})
    spec->basicsize += static_cast<int>(gHeaderSize);
  for (XPyMemberDef* table : {gInitialCallbackMembers, gPerThreadMembers, gPerCodeObjectMembers,
                              gPerFileMembers})
    for (XPyMemberDef* mp = table; mp->name != nullptr; ++mp) mp->offset += gHeaderSize;
}

tModuleState* ModuleState(XPyObject* module) {
  // Null when the module has no state, which quickmonitor_mod_clear allows for.
  return static_cast<tModuleState*>(api.PyModule_GetState(module));
}

// ---------------------------------------------------------------------------
// Module functions.

XPyObject* ParsePathnameArgs(XPyObject* args, XPyObject* kwargs, XPyObject** pathname,
                             XPyObject** checksum, const char* format) {
  static const char* keywords[] = {"pathname", "checksum", nullptr};
  *checksum = api.Py_None;
  if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                       pathname, checksum))
    return nullptr;
  if (!IsStr(*pathname)) {
    api.PyErr_SetString(api.PyExc_TypeError, "pathname must be a str");
    return nullptr;
  }
  XPy_ssize_t size;
  // Refuses names with an embedded NUL here, before the text is used as a C string. Only null or
  // non-null matters to the callers.
  if (FileNameText(*pathname, &size) == nullptr) return nullptr;
  return *pathname;
}

XPyObject* qm_lookup_canonical_pathname(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  XPyObject *pathname, *checksum;
  if (ParsePathnameArgs(args, kwargs, &pathname, &checksum, "O|O:lookup_canonical_pathname") ==
          nullptr ||
      !FileOpsLive(m))
    return nullptr;
  // Gives None for a name that is not registered, which the callers in this module take as the
  // sign to register it.
  return lookup_canonical_pathname_pystr(m->file_ops_data, pathname, checksum);
}

XPyObject* qm_register_canonical_pathname(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  XPyObject *pathname, *checksum;
  if (ParsePathnameArgs(args, kwargs, &pathname, &checksum, "O|O:register_canonical_pathname") ==
          nullptr ||
      !FileOpsLive(m))
    return nullptr;
  return register_canonical_pathname_pystr(m->file_ops_data, pathname, checksum);
}

XPyObject* qm_get_canonical_pathname(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  static const char* keywords[] = {"pathname", "checksum", nullptr};
  XPyObject *pathname = nullptr, *checksum = api.Py_None;
  if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:get_canonical_pathname",
                                       const_cast<char**>(keywords), &pathname, &checksum))
    return nullptr;
  // Unlike the lookup and register functions this one accepts any kind of name: pseudo names give
  // None, frozen and shell names come back as they are, and only regular ones touch the registry.
  int kind = GetPathnameKind_direct(m, pathname);
  if (kind < 0) return nullptr;
  if (kind == kPseudoPathname) return XPy_NewNone();
  if (kind != kRegularPathname) return XPy_NewRef(pathname);
  XPy_ssize_t size;
  XRef found;
  if (FileNameText(pathname, &size) != nullptr && FileOpsLive(m)) {
    found.reset(lookup_canonical_pathname_pystr(m->file_ops_data, pathname, checksum));
    // Registers with the checksum the caller passed, None included; it is not computed here as it
    // is in GetPathnameToUse.
    if (found && found.get() == api.Py_None)
      found.reset(register_canonical_pathname_pystr(m->file_ops_data, pathname, checksum));
  }
  if (!found) LogFailure(m, "Failure in get_canonical_pathname()\n");
  return found.release();
}

XPyObject* qm_set_checksum_callback(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  static const char* keywords[] = {"callback", nullptr};
  XPyObject* callback = nullptr;
  if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_checksum_callback",
                                       const_cast<char**>(keywords), &callback) ||
      !FileOpsLive(m))
    return nullptr;
  set_checksum_callback(m->file_ops_data, callback);
  return XPy_NewNone();
}

XPyObject* qm_get_checksum_callback(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  static const char* keywords[] = {nullptr};
  if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, ":get_checksum_callback",
                                       const_cast<char**>(keywords)) ||
      !FileOpsLive(m))
    return nullptr;
  XPyObject* callback = m->file_ops_data->checksum_callback;
  // The field is borrowed from the file operations data, so the caller gets a new reference, and
  // None when no callback is set.
  return XPy_NewRef(callback != nullptr ? callback : api.Py_None);
}

XPyObject* qm_set_dprintf_file(XPyObject* module, XPyObject* args) {
  tModuleState* m = ModuleState(module);
  XPyObject* file = nullptr;
  XPy_ssize_t fileno = -1, handle = 0;
  if (!api.PyArg_ParseTuple(args, "Onn", &file, &fileno, &handle)) return nullptr;
  // The parser delivers a pointer-sized integer, and the value is cast to int below; -1 is allowed
  // as the mark for no descriptor.
  if (fileno < -1 || fileno > 0x7fffffff) {
    api.PyErr_SetString(api.PyExc_OverflowError, "fileno out of range");
    return nullptr;
  }
  auto* win32_handle = reinterpret_cast<void*>(handle);
  set_dprintf_file(file, static_cast<int>(fileno), win32_handle);
  // The file is set in two places, once for the process-wide log functions and once for this
  // module's own data.
  if (m->dp != nullptr) set_dp_data_file_obj(m->dp, file, static_cast<int>(fileno), win32_handle);
  return XPy_NewNone();
}

XPyObject* qm_set_dprintf_mask(XPyObject* module, XPyObject* args) {
  tModuleState* m = ModuleState(module);
  int mask = 0;
  if (!api.PyArg_ParseTuple(args, "i", &mask)) return nullptr;
  if (m->dp != nullptr) set_dp_data_mask(m->dp, mask);
  return XPy_NewNone();
}

XPyObject* qm_get_dprintf_mask(XPyObject* module, XPyObject*) {
  tModuleState* m = ModuleState(module);
  // A cleared module answers 0, as if no domain were enabled.
  return api.PyLong_FromLongLong(m->dp != nullptr ? get_dp_data_mask(m->dp) : 0);
}

XPyObject* qm_dprintf(XPyObject* module, XPyObject* args, XPyObject* kwargs) {
  tModuleState* m = ModuleState(module);
  static const char* keywords[] = {"domain", "s", nullptr};
  int domain = 0;
  XPyObject* s = nullptr;
  if (!api.PyArg_ParseTupleAndKeywords(args, kwargs, "iO:dprintf", const_cast<char**>(keywords),
                                       &domain, &s))
    return nullptr;
  // Tested before the text is asked for, so a callable that builds an expensive message does not
  // run while its domain is off. A mask of 6 lets domain 2 through and stops domain 1.
  if (m->dp == nullptr || !valid_dp_py_file(m->dp) || (domain & get_dp_data_mask(m->dp)) == 0)
    return XPy_NewNone();
  XRef text_obj;
  if (IsStr(s)) {
    text_obj.reset(XPy_NewRef(s));
  } else {
    // A non-str is called without further checks; an object that cannot be called raises
    // TypeError, which is logged and passed on.
    text_obj.reset(api.PyObject_CallNoArgs(s));
    if (text_obj && !IsStr(text_obj.get())) {
      api.PyErr_SetString(api.PyExc_TypeError,
                          "s must be a string or a callable that returns a string");
      text_obj.reset();
    }
    if (!text_obj) {
      LogFailure(m, "Failure in dprintf_wrap()\n");
      return nullptr;
    }
  }
  XPy_ssize_t size;
  const char* text = api.PyUnicode_AsUTF8AndSize(text_obj.get(), &size);
  if (text == nullptr) {
    // A text without a UTF-8 form is not written.
    api.PyErr_Clear();
    return XPy_NewNone();
  }
  // Always printed through a fixed format, so percent signs in the message are not taken as
  // conversions.
  do_dp(&m->dp->shared_single_dp_data, "%s", text);
  return XPy_NewNone();
}

XPyObject* qm_SetInternalPathnameDict(XPyObject* module, XPyObject* const* args, size_t nargsf,
                                      XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  XPyObject* d = nullptr;
  const tFastArgInfo table[] = {{"d", 0, nullptr, &d}, {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in SetInternalPathnameDict\n");
    return nullptr;
  }
  // The dict is shared with the caller and not copied, so keys added later count at once, though
  // only for code objects whose record does not exist yet.
  XPy_SetField(&m->internal_pathname_dict, XPy_NewRef(d));
  return XPy_NewNone();
}

}  // namespace

int IsInternalFrame_direct(tModuleState* m, XPyObject* frame) {
  // An object that is no frame is simply not internal. For a frame the answer comes from its code
  // object's record, which is made from the frame when missing.
  if (!is_frame_object(frame)) return 0;
  auto fail = [m] {
    LogFailure(m, "Exception in IsInternalFrame_direct\n");
    return -1;
  };
  XRef code(get_frame_code(frame));
  if (!code) return fail();
  XRef record(CPerCodeObject_GetPerCodeObject_direct(m, code.get(), api.Py_True, frame));
  if (!record) return fail();
  if (record.get() == api.Py_None) return 0;
  // Read through CodeBody without a type test: the record comes from the extra slot or from the
  // class itself. A released flag counts as not internal.
  XPyObject* flag = CodeBody(m, record.get())->fIsInternal;
  int internal = flag != nullptr ? get_istrue(flag) : 0;
  if (internal < 0) return fail();
  return internal;
}

namespace {

XPyObject* qm_IsInternalFrame(XPyObject* module, XPyObject* const* args, size_t nargsf,
                              XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  XPyObject* frame = nullptr;
  const tFastArgInfo table[] = {{"frame", 0, nullptr, &frame}, {nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in IsInternalFrame\n");
    return nullptr;
  }
  int internal = IsInternalFrame_direct(m, frame);
  if (internal < 0) {
    LogFailure(m, "Exception in IsInternalFrame\n");
    return nullptr;
  }
  // Turns the three-way result into a Python bool; -1 was handled above.
  return XPy_NewBool(internal == 1);
}

// A count argument as a 32-bit signed value; -1 with an exception when it is none.
int CountArgument(XPyObject* obj, int* count) {
  long long value = api.PyLong_AsLongLong(obj);
  if (value == -1 && api.PyErr_Occurred()) return -1;
  // For 2147483648 this raises OverflowError, where the cast below would silently change the
  // value.
  if (value < -2147483647LL - 1 || value > 2147483647LL) {
    api.PyErr_SetString(api.PyExc_OverflowError, "count outside the 32-bit signed range");
    return -1;
  }
  *count = static_cast<int>(value);
  return 0;
}

// The first non-internal frame from `frame` on (consumed); null with an exception.
XPyObject* SkipInternalFrames(tModuleState* m, XRef frame) {
  // An empty reference ends the loop and gives None, which is how the callers learn that the stack
  // has run out.
  while (frame) {
    int internal = IsInternalFrame_direct(m, frame.get());
    if (internal < 0) return nullptr;
    if (internal == 0) return frame.release();
    frame.reset(get_frame_back(frame.get()));
    // The outermost frame has no predecessor and gives null without an exception; only a pending
    // exception makes it an error.
    if (!frame && api.PyErr_Occurred()) return nullptr;
  }
  return XPy_NewNone();
}

XPyObject* qm_GetNonInternalFrame(XPyObject* module, XPyObject* const* args, size_t nargsf,
                                  XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  XPyObject* back_count = nullptr;
  const tFastArgInfo table[] = {{"back_count", 0, api.Py_None, &back_count},
                                {nullptr, 0, nullptr, nullptr}};
  // Stays 0 when back_count is None. Zero and negative counts both return the nearest frame that
  // is not internal.
  int count = 0;
  if (get_fastargs(table, args, nargsf, kwnames) != 0 ||
      (back_count != api.Py_None && CountArgument(back_count, &count) != 0)) {
    LogFailure(m, "Exception in GetNonInternalFrame\n");
    return nullptr;
  }
  XRef frame(SkipInternalFrames(m, XRef(get_thread_state_frame(api.PyThreadState_Get()))));
  // Each round steps back one frame and then skips internal ones, so only the program's frames are
  // counted. For a stack of internal, A, internal, B from the inside out, count 0 gives A and
  // count 1 gives B.
  for (; frame && frame.get() != api.Py_None && count >= 1; --count) {
    XRef back(get_frame_back(frame.get()));
    if (!back && api.PyErr_Occurred()) {
      // An empty frame is the failure mark for the code after the loop, whereas None means that
      // the stack was too short.
      frame.reset();
      break;
    }
    frame.reset(SkipInternalFrames(m, std::move(back)));
  }
  if (!frame) {
    LogFailure(m, "Exception in GetNonInternalFrame_direct\n");
    LogFailure(m, "Exception in GetNonInternalFrame\n");
  }
  return frame.release();
}

XPyObject* qm_GetPathnameKind(XPyObject* module, XPyObject* const* args, size_t nargsf,
                              XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  XPyObject* pathname = nullptr;
  const tFastArgInfo table[] = {{"pathname", 0, nullptr, &pathname},
                                {nullptr, 0, nullptr, nullptr}};
  // A failed parse is mapped to the same -1 as a name without a kind, so one branch logs both.
  int kind = get_fastargs(table, args, nargsf, kwnames) == 0 ? GetPathnameKind_direct(m, pathname)
                                                             : -1;
  if (kind < 0) {
    LogFailure(m, "Exception in GetPathnameKind\n");
    return nullptr;
  }
  return api.PyLong_FromLongLong(kind);
}

XPyObject* qm_UpdateThisProcessPid(XPyObject* module, XPyObject* const* args, size_t nargsf,
                                   XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  if (get_fastargs(table, args, nargsf, kwnames) != 0) {
    LogFailure(m, "Exception in UpdateThisProcessPid\n");
    return nullptr;
  }
  // Makes the callbacks live again in this process: CInitialCallback_Callback ignores events as
  // long as the two ids differ.
  m->this_process_pid = api.cached_pid;
  return XPy_NewNone();
}

XPyObject* qm_AddToThreadStateTracing(XPyObject* module, XPyObject* const* args, size_t nargsf,
                                      XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  XPyObject* count_obj = nullptr;
  const tFastArgInfo table[] = {{"count", 0, nullptr, &count_obj},
                                {nullptr, 0, nullptr, nullptr}};
  int count = 0;
  if (get_fastargs(table, args, nargsf, kwnames) != 0 || CountArgument(count_obj, &count) != 0) {
    LogFailure(m, "Exception in AddToThreadStateTracing\n");
    return nullptr;
  }
  // Applies to the calling thread only. The counter is relative, so a caller that adds 1 has to
  // add -1 later or this thread's events stay off.
  add_to_thread_state_tracing(api.PyThreadState_Get(), count);
  return XPy_NewNone();
}

// A callback attribute back to None.  One that is None already is not written: every
// write gives the class a new version, and a class has only so many, after which the
// interpreter stops caching its attribute look-ups.
int ClearCallbackAttr(tModuleState* m, XPyObject* cls, tAttrName attr) {
  // GetClassAttr may fail, and current is then empty; the comparison with None is simply false in
  // that case.
  XRef current(GetClassAttr(m, cls, attr));
  if (current.get() == api.Py_None) return 0;
  if (!current) {
    // A deleted attribute is written again as None, so a reset also repairs the class.
    if (!ExceptionMatches(api.PyExc_AttributeError)) return -1;
    api.PyErr_Clear();
  }
  return SetClassAttr(m, cls, attr, api.Py_None);
}

int ResetSteps(tModuleState* m) {
  // Brings the module back to its state after loading without making new classes. The steps are
  // not undone on failure, so an error part way leaves the earlier ones in effect.
  clear_dp_data(m->dp);
  set_dp_data_mask(m->dp, 0);
  m->this_process_pid = api.cached_pid;
  // The new pathname state exists before the old one goes, so a failed allocation
  // leaves the module working.
  tFileOpsData* fresh = create_file_ops_data(m->dp);
  if (fresh == nullptr) {
    api.PyErr_NoMemory();
    return -1;
  }
  tFileOpsData* old = m->file_ops_data;
  // Swapped before the old data is destroyed, so nothing that runs during the destruction can
  // reach freed data through the module.
  m->file_ops_data = fresh;
  if (old != nullptr) destroy_file_ops_data(old);
  if (CallClearMethod(m, m->internal_pathname_dict) != 0) return -1;
  // Cleared first: the per-code-object records that follow would otherwise still be held by the
  // per-file sets.
  if (ClearClassDict(m, m->CPerFile, kAttrPerFilesDict) != 0 ||
      ClearClassDict(m, m->CPerFile, kAttrByChecksum) != 0 ||
      ClearCallbackAttr(m, m->CPerFile, kAttrNewPerFileCreatedCallback) != 0)
    return -1;
  // Raised before the code and thread registries are emptied. Objects released by the clearing
  // then see themselves as stale, and those still held by extra slots, capsules or storage records
  // are ignored from now on.
  ++m->reset_generation;
  if (ClearClassDict(m, m->CPerCodeObject, kAttrPerCodeObjectDict) != 0 ||
      ClearCallbackAttr(m, m->CPerCodeObject, kAttrNewPerCodeObjectCreatedCallback) != 0)
    return -1;
  // Only the calling thread's caches can be removed from here. Other threads find their objects
  // stale by the generation and replace them at their next look-up.
  if (CPerThread_ClearPerThreadForCurrentThread(m) != 0) return -1;
  XPyObject* dict = api.PyThreadState_GetDict();
  // Deleting the entry runs the capsule's destructor, which takes the thread's object out of the
  // registry while that still holds it. A missing entry is no error.
  if (dict != nullptr && m->thread_state_dict_key != nullptr &&
      api.PyDict_DelItem(dict, m->thread_state_dict_key) != 0)
    api.PyErr_Clear();
  if (ClearClassDict(m, m->CPerThread, kAttrPerThreadDict) != 0) return -1;
  // Every callback is one the debugger installed, so a fresh session starts without them.
  for (tAttrName attr : {kAttrDebugPolicyCallback, kAttrNewPerThreadCreatedCallback,
                          kAttrGetThreadNameCallback})
    if (ClearCallbackAttr(m, m->CPerThread, attr) != 0) return -1;
  return 0;
}

XPyObject* qm_reset(XPyObject* module, XPyObject* const* args, size_t nargsf,
                    XPyObject* kwnames) {
  tModuleState* m = ModuleState(module);
  const tFastArgInfo table[] = {{nullptr, 0, nullptr, nullptr}};
  bool failed = get_fastargs(table, args, nargsf, kwnames) != 0;
  // ResetSteps uses both without a test of its own.
  if (!failed && (m->dp == nullptr || m->CPerThread == nullptr)) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "the quickmonitor module is cleared");
    failed = true;
  }
  if (failed || ResetSteps(m) != 0) {
    LogFailure(m, "Exception in quickmonitor_reset\n");
    return nullptr;
  }
  return XPy_NewNone();
}

constexpr int kFast = kXPyMethFastCall | kXPyMethKeywords;
constexpr int kKeywords = kXPyMethVarArgs | kXPyMethKeywords;

// The wrappers differ in signature, and the flags beside each must fit its parameters, since the
// casts hide a mismatch from the compiler.
XPyMethodDef gModuleMethods[] = {
    {"lookup_canonical_pathname", reinterpret_cast<void*>(qm_lookup_canonical_pathname), kKeywords,
     ""},
    {"register_canonical_pathname", reinterpret_cast<void*>(qm_register_canonical_pathname),
     kKeywords, ""},
    {"set_dprintf_file", reinterpret_cast<void*>(qm_set_dprintf_file), kXPyMethVarArgs,
     "Set the dprintf file. Args are (file_obj, fileno, win32_handle), Invalid fileno is -1; "
     "invalid win32_handle is 0"},
    {"set_dprintf_mask", reinterpret_cast<void*>(qm_set_dprintf_mask), kXPyMethVarArgs,
     "Set the dprintf mask -- use bitwise or'd (|'d) kLog* constants"},
    {"get_dprintf_mask", reinterpret_cast<void*>(qm_get_dprintf_mask), kXPyMethNoArgs, nullptr},
    {"dprintf", reinterpret_cast<void*>(qm_dprintf), kKeywords,
     "dprintf(domain: int, s: str | callable) -- writes s to dprintf log if enabled for given "
     "domain. The s arg mayy be a callback to be called if domain is enabled; callable will be "
     "called w/o args and needs to return a str"},
    {"get_canonical_pathname", reinterpret_cast<void*>(qm_get_canonical_pathname), kKeywords, ""},
    {"set_checksum_callback", reinterpret_cast<void*>(qm_set_checksum_callback), kKeywords, ""},
    {"get_checksum_callback", reinterpret_cast<void*>(qm_get_checksum_callback), kKeywords, ""},
    {"SetInternalPathnameDict", reinterpret_cast<void*>(qm_SetInternalPathnameDict), kFast,
     nullptr},
    {"IsInternalFrame", reinterpret_cast<void*>(qm_IsInternalFrame), kFast, nullptr},
    {"GetNonInternalFrame", reinterpret_cast<void*>(qm_GetNonInternalFrame), kFast, nullptr},
    {"GetPathnameKind", reinterpret_cast<void*>(qm_GetPathnameKind), kFast, nullptr},
    {"UpdateThisProcessPid", reinterpret_cast<void*>(qm_UpdateThisProcessPid), kFast, nullptr},
    {"AddToThreadStateTracing", reinterpret_cast<void*>(qm_AddToThreadStateTracing), kFast,
     nullptr},
    {"reset", reinterpret_cast<void*>(qm_reset), kFast, nullptr},
    kXPyEndMethods};

// ---------------------------------------------------------------------------
// Module execution and clearing.

int SetIntConstant(XPyObject* module, const char* name, long long value) {
  // The attribute holds its own reference; the local one is dropped on return.
  XRef obj(api.PyLong_FromLongLong(value));
  if (!obj) return -1;
  return api.PyObject_SetAttrString(module, name, obj.get());
}

int SetClassAttrs(tModuleState* m, XPyObject* cls, std::initializer_list<tAttrName> dicts,
                  std::initializer_list<tAttrName> nones) {
  for (tAttrName attr : dicts) {
    // A separate dict for each attribute, as they are separate registries. They are set on the
    // class, so all instances and subclasses share them.
    XRef dict(api.PyDict_New());
    if (!dict || SetClassAttr(m, cls, attr, dict.get()) != 0) return -1;
  }
  for (tAttrName attr : nones)
    if (SetClassAttr(m, cls, attr, api.Py_None) != 0) return -1;
  return 0;
}

XPyObject* MakeClass(XPyObject* module, XPyType_Spec* spec, const char* name, XPyObject** field) {
  *field = api.PyType_FromModuleAndSpec(module, spec, nullptr);
  // On failure the field may still hold the class, when only the module attribute could not be
  // set; quickmonitor_mod_clear releases it then.
  if (*field == nullptr) return nullptr;
  return api.PyObject_SetAttrString(module, name, *field) == 0 ? *field : nullptr;
}

int quickmonitor_exec(XPyObject* module) {
  // Fills the module state step by step. On failure it just returns -1 without undoing anything:
  // what was stored so far stays in the state for quickmonitor_mod_clear.
  tModuleState* m = ModuleState(module);
  // Null in every field is what lets the clearing tell which steps were reached, so this must come
  // before anything that can fail.
  std::memset(m, 0, sizeof(*m));
  // Zero would be a valid slot index, so the mark for none has to be set apart from the memset.
  m->code_object_extra_index = -1;
  // First of the objects, as the class set-up below stores its attributes under these names.
  for (int i = 0; i < kAttrNameCount; ++i) {
    m->attr_names[i] = XPy_MakeNameObject(kAttrNameText[i]);
    if (m->attr_names[i] == nullptr) return -1;
  }
  // sys.monitoring exists from Python 3.12 on; without it the module cannot work and refuses to
  // load. The reference is borrowed from sys.
  XPyObject* monitoring = api.PySys_GetObject("monitoring");
  if (monitoring == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "No sys.monitoring attribute");
    return -1;
  }
  m->monitoring_disabled = api.PyObject_GetAttrString(monitoring, "DISABLE");
  if (m->monitoring_disabled == nullptr) return -1;
  XRef events(api.PyObject_GetAttrString(monitoring, "events"));
  if (!events) return -1;
  struct {
    const char* event;
    const char* attr;
    int* field;
  } const ids[] = {{"LINE", "kPyLineEventId", &m->events.line},
                   {"PY_START", "kPyStartEventId", &m->events.start},
                   {"PY_RETURN", "kPyReturnEventId", &m->events.ret},
                   {"PY_YIELD", "kPyYieldEventId", &m->events.yield},
                   {"PY_RESUME", "kPyResumeEventId", &m->events.resume}};
  for (const auto& id : ids) {
    XRef value(api.PyObject_GetAttrString(events.get(), id.event));
    if (!value) return -1;
    long long number = api.PyLong_AsLongLong(value.get());
    if (number == -1 && api.PyErr_Occurred()) return -1;
    *id.field = static_cast<int>(number);
    // Each id is published under this module's own constant as well, so Python code and the native
    // skip test work with the same numbers.
    if (api.PyObject_SetAttrString(module, id.attr, value.get()) != 0) return -1;
  }
  m->dp = create_dp_data();
  m->file_ops_data = m->dp != nullptr ? create_file_ops_data(m->dp) : nullptr;
  // One test covers both allocations, because the second is not tried when the first has failed.
  if (m->file_ops_data == nullptr) {
    api.PyErr_NoMemory();
    return -1;
  }
  // Kept for the per-thread objects, each of which makes its lock from it.
  m->threading_mod = api.PyImport_ImportModule("threading");
  if (m->threading_mod == nullptr) return -1;
  if (MakeClass(module, &gInitialCallbackSpec, "CInitialCallback", &m->CInitialCallback) == nullptr)
    return -1;
  m->CPerCodeObject = api.PyType_FromModuleAndSpec(module, &gPerCodeObjectSpec, nullptr);
  // The registries and callback attributes are set before the class is published on the module, so
  // Python code cannot see a class without them.
  if (m->CPerCodeObject == nullptr ||
      SetClassAttrs(m, m->CPerCodeObject, {kAttrPerCodeObjectDict},
                    {kAttrNewPerCodeObjectCreatedCallback}) != 0 ||
      api.PyObject_SetAttrString(module, "CPerCodeObject", m->CPerCodeObject) != 0)
    return -1;
  m->CPerFile = api.PyType_FromModuleAndSpec(module, &gPerFileSpec, nullptr);
  if (m->CPerFile == nullptr ||
      SetClassAttrs(m, m->CPerFile, {kAttrPerFilesDict, kAttrByChecksum},
                    {kAttrNewPerFileCreatedCallback}) != 0 ||
      api.PyObject_SetAttrString(module, "CPerFile", m->CPerFile) != 0)
    return -1;
  m->CPerThread = api.PyType_FromModuleAndSpec(module, &gPerThreadSpec, nullptr);
  if (m->CPerThread == nullptr ||
      SetClassAttrs(m, m->CPerThread, {kAttrPerThreadDict},
                    {kAttrDebugPolicyCallback, kAttrNewPerThreadCreatedCallback,
                     kAttrGetThreadNameCallback}) != 0)
    return -1;
  // A plain object made from it is the key for the thread state's dict: it equals nothing but
  // itself, so it cannot collide with the keys of other users of that dict. Both references here
  // are borrowed.
  XPyObject* object_type = api.PyDict_GetItemString(api.PyEval_GetBuiltins(), "object");
  if (object_type == nullptr) {
    api.PyErr_SetString(api.PyExc_RuntimeError, "no builtin object");
    return -1;
  }
  m->thread_state_dict_key = api.PyObject_CallNoArgs(object_type);
  if (m->thread_state_dict_key == nullptr ||
      api.PyObject_SetAttrString(module, "CPerThread", m->CPerThread) != 0)
    return -1;
  // From here on records live in the code objects' extra slots, and FreeCodeObjectExtra releases
  // them. The interpreter has only a limited number of such indexes and does not take one back.
  m->code_object_extra_index = api.Private_PyEval_RequestCodeExtraIndex(FreeCodeObjectExtra);
  if (m->code_object_extra_index == -1) {
    if (!api.PyErr_Occurred())
      api.PyErr_SetString(api.PyExc_RuntimeError, "no code object extra index");
    return -1;
  }
  m->internal_pathname_dict = api.PyDict_New();
  if (m->internal_pathname_dict == nullptr) return -1;
  // Switches on the errno handling in the callback context.
  m->save_and_restore_errno = 1;
  // Without this the callbacks would treat each event as one from another process and answer None.
  m->this_process_pid = api.cached_pid;
  struct {
    const char* name;
    int value;
  } const constants[] = {{"kLogOther", kLogOther},
                         {"kLogFilenames", kLogFilenames},
                         {"kLogCore", kLogCore},
                         {"kLogBreakpoints", kLogBreakpoints},
                         {"kLogExceptions", kLogExceptions},
                         {"kLogIO", kLogIO},
                         {"kLogInternalFailures", kLogInternalFailures},
                         {"kLogThreading", kLogThreading},
                         {"kLogInitialMonitoringCallbacks", kLogInitialMonitoringCallbacks},
                         {"kLogSecondMonitoringCallbacks", kLogSecondMonitoringCallbacks},
                         {"kRegularPathname", kRegularPathname},
                         {"kFrozenImportLibPathname", kFrozenImportLibPathname},
                         {"kPseudoPathname", kPseudoPathname},
                         {"kZirkShellPathname", kZirkShellPathname}};
  for (const auto& c : constants)
    if (SetIntConstant(module, c.name, c.value) != 0) return -1;
  // The module's only tie to the debugger's Python code. If it cannot be imported the load fails,
  // as the callback would have no place to report its suppressed exceptions.
  XRef dlog(api.PyImport_ImportModule("zirkbase.dlog"));
  if (!dlog) return -1;
  m->log_function = api.PyObject_GetAttrString(dlog.get(), "Log");
  if (m->log_function == nullptr) return -1;
  m->log_exception_function = api.PyObject_GetAttrString(dlog.get(), "LogException");
  if (m->log_exception_function == nullptr) return -1;
  m->tss_key = api.PyThread_tss_alloc();
  if (m->tss_key == nullptr) {
    api.PyErr_NoMemory();
    return -1;
  }
  if (api.PyThread_tss_create(m->tss_key) != 0) {
    // An allocated key that was never created is freed and forgotten at once; a non-null key in
    // the state always means one that can be used.
    api.PyThread_tss_free(m->tss_key);
    m->tss_key = nullptr;
    api.PyErr_SetString(api.PyExc_RuntimeError, "cannot create the thread-specific storage key");
    return -1;
  }
  return 0;
}

int quickmonitor_mod_clear(XPyObject* module) {
  tModuleState* m = ModuleState(module);
  // Can run more than once, by the collector and again when the module is freed. Each field is set
  // to null as it goes, so a second run finds nothing to do.
  if (m == nullptr) return 0;
  if (m->dp != nullptr && m->dp->core != nullptr && valid_single_dp_py_file(m->dp->core))
    do_dp(m->dp->core, "In quickmonitor_mod_clear\n");
  // The calling thread's cache record goes with the key; its object forgets it.
  if (m->tss_key != nullptr && TssDropCurrentSlot(m->tss_key, BackLinkIn(m)) != 0) api.PyErr_Clear();
  tFileOpsData* file_ops = m->file_ops_data;
  // The field is emptied before the data is destroyed, so code run by the destruction meets a
  // cleared module and gets an error from FileOpsLive, not freed memory.
  m->file_ops_data = nullptr;
  if (file_ops != nullptr) destroy_file_ops_data(file_ops);
  tDPData* dp = m->dp;
  // After this the failure loggers are silent, since Failures and MonitoringLog answer null; the
  // finalizers below can still call them.
  m->dp = nullptr;
  if (dp != nullptr) free_dp_data(dp);
  // The classes go while the storage key still exists, so per-thread objects finalized by this can
  // still detach their slot records.
  for (XPyObject** field : {&m->CInitialCallback, &m->monitoring_disabled, &m->threading_mod,
                            &m->CPerCodeObject, &m->CPerFile, &m->CPerThread,
                            &m->internal_pathname_dict, &m->log_function, &m->log_exception_function})
    XPy_ClearField(field);
  // Taken out of the state first, so a later look-up sees no key. PyThread_tss_free also deletes
  // the key, after which other threads' slots can no longer be read.
  XPy_tss_t* key = m->tss_key;
  m->tss_key = nullptr;
  if (key != nullptr) api.PyThread_tss_free(key);
  XPy_ClearField(&m->thread_state_dict_key);
  // Last: releasing the classes above can run their instances' finalizers, which look
  // their registries up by these names.
  for (XPyObject*& name : m->attr_names) XPy_ClearField(&name);
  return 0;
}

// A module freed without a collection clearing it first (at the interpreter's end, or
// dropped by its last reference) lets go of its state here.
void quickmonitor_mod_free(void* module) { quickmonitor_mod_clear(static_cast<XPyObject*>(module)); }

}  // namespace

XPY_EXPORT XPyObject* QM_ENTRY(PyInit_)() {
  // Binding the interpreter's functions and adjusting the tables happen at the first import in the
  // process. The flag is set only after both, so an import that fails in XPy_Initialize can be
  // tried again.
  if (!one_time_init_complete) {
    if (XPy_Initialize() != 0) return nullptr;
    AdjustSpecsForHeader();
    one_time_init_complete = true;
  }
  XPyModuleDef def{};
  def.m_name = QM_MODULE_NAME;
  def.m_doc = nullptr;
  // The size makes the interpreter allocate one tModuleState for each module object, so each copy
  // of the module has its own classes and registries.
  def.m_size = static_cast<XPy_ssize_t>(sizeof(tModuleState));
  def.m_methods = gModuleMethods;
  def.m_exec = quickmonitor_exec;
  // Declares neither support for several interpreters nor for running without the GIL; the
  // process-wide tables and offset caches above are written without any locking.
  def.m_multiple_interp_flag = 0;
  def.m_no_gil_support_flag = 0;
  def.m_clear = quickmonitor_mod_clear;
  def.m_free = quickmonitor_mod_free;
  return XPyModuleDef_Init(&def);
}

// The older entry name of Python 2 extension modules, leading to the same set-up.
XPY_EXPORT XPyObject* QM_ENTRY(init)() { return QM_ENTRY(PyInit_)(); }
