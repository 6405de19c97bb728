// Per-thread monitoring state and the first monitoring callback of xquickmonitor: the
// current-thread cache in thread-specific storage, `CPerThread` with its registry and
// callbacks, the thread-exit clean-up through a capsule in the thread state's
// dictionary, and `CInitialCallback`, which decides for each event whether the
// debugger's second callback runs.  Unlike quickmonitor, every exception propagates.
#include "debug/tserver/monitortss.h"
#include "debug/tserver/xquickmonitor/internal.h"

namespace xqm {
namespace {

// Comparison code for PyObject_RichCompareBool, used in IsCurrentThread; CPython defines Py_EQ as
// 2.
constexpr int kPyEQ = 2;

constexpr ParamDef kSelfParam = {"self", XPy_T_OBJECT_EX, Check::kSelf, false, 0};
// Self without a type check at the argument stage. The clean-up support's methods use it, and
// those that need the fields fetch them through SupportData and stop when that gives null.
constexpr ParamDef kUncheckedSelf = {"self", XPy_T_OBJECT_EX, Check::kAny, false, 0};
constexpr ParamDef kClsParam = {"cls", XPy_T_OBJECT_EX, Check::kAny, false, 0};

bool IsNone(XPyObject* o) { return o == api.Py_None; }

// 1, 0 or -1 (the truth test failed).
int Truth(XPyObject* o) { return api.PyObject_IsTrue(o); }

// The class is returned borrowed, so callers must not release it. Null comes with a NameError, as
// if Python code had used a class name before its class statement ran.
XPyObject* ClassOrRaise(ModState* st, ClassIndex ci) {
  XPyObject* cls = ClassObject(st, ci);
  if (cls == nullptr) api.PyErr_Format(api.PyExc_NameError, "name '%s' is not defined", kClassNames[ci]);
  return cls;
}

// A class attribute of the module's class, whatever class the caller was reached by.
XPyObject* Attr(ModState* st, ClassIndex ci, int slot) {
  // The result is a new reference that callers hold in an XRef; null means an exception is set,
  // either the NameError or the failed attribute read.
  XPyObject* cls = ClassOrRaise(st, ci);
  if (cls == nullptr) return nullptr;
  return GetClassAttr(st, ci, cls, slot);
}

// Whether lines of a kind (the global holding its bit) are written; -1 on failure.
int LogOn(ModState* st, int kind_global) {
  // The mask is tested before the file is fetched, so a disabled kind costs one AND and no lookup.
  // With a mask of 6, a kind whose bit is 4 goes on to the file test, while a kind whose bit is 1
  // returns 0 here.
  if ((st->globals[kind_global].num & st->globals[G("_gDPrintfMask")].num) == 0) return 0;
  XRef file(GetGlobal(st, G("_gDPrintfFile")));
  if (!file) return -1;
  return IsNone(file.get()) ? 0 : 1;
}

// Writes `line` (owned; null is a failure) when lines of the kind are written.
int Log(ModState* st, int kind_global, XPyObject* line) {
  // Ownership is taken before any test, so the line is freed on every path, including the common
  // one where the kind is not written.
  XRef text(line);
  if (!text) return -1;
  int on = LogOn(st, kind_global);
  if (on <= 0) return on;
  // Fetched again rather than passed out of LogOn, which answers only yes or no. The reference
  // held here keeps the file object alive during write, even if the global is replaced meanwhile.
  XRef file(GetGlobal(st, G("_gDPrintfFile")));
  if (!file) return -1;
  return CallDiscardResult(CallMethod1(file.get(), XQM_SYM(st, "write"), text.get()));
}

// Calls a method for its effect alone: 0 on success, otherwise nonzero with the exception left set
// for the caller.
int Call0Discard(XPyObject* obj, XPyObject* name) { return CallDiscardResult(CallMethod0(obj, name)); }

// Releases `lock` after a step that may have failed (`failed`): the step's exception
// stays the one raised.  0, or -1 with an exception.
int ReleaseAfter(ModState* st, XPyObject* lock, bool failed) {
  // The step's exception is set aside because release is a Python call and must not start with one
  // pending. If the step raised KeyError and release then raises RuntimeError, the RuntimeError is
  // cleared, the KeyError is put back and the result is -1.
  XPyObject* pending = failed ? api.PyErr_GetRaisedException() : nullptr;
  int released = Call0Discard(lock, XQM_SYM(st, "release"));
  if (!failed) return released;
  if (released != 0) api.PyErr_Clear();
  api.PyErr_SetRaisedException(pending);
  return -1;
}

// ---------------------------------------------------------------------------
// The current-thread cache: one process-wide key; records hold no reference.

XPy_tss_t* gXQuickPerThreadTssKey = nullptr;
// A zeroed PyMutex is an unlocked one, so it needs no initialisation call.
XPyMutex gXQuickTssCacheLock{};

// Creates the key on first use. The global is assigned only after both steps succeed, so a failed
// attempt leaves it null and the next call tries again. Null is returned without raising, and the
// lookups and stores below then act as if nothing were cached.
XPy_tss_t* GetPerThreadTssKey() {
  if (gXQuickPerThreadTssKey != nullptr) return gXQuickPerThreadTssKey;
  XPy_tss_t* key = api.PyThread_tss_alloc();
  if (key == nullptr) return nullptr;
  if (api.PyThread_tss_create(key) != 0) {
    api.PyThread_tss_free(key);
    return nullptr;
  }
  gXQuickPerThreadTssKey = key;
  return key;
}

// Held only on free-threaded interpreters; the interpreter lock serialises otherwise.
class TssCacheLock {
 public:
  // The decision is kept in held_ so that the destructor unlocks exactly when the constructor
  // locked. Copying is deleted because a second copy would unlock the same mutex again.
  TssCacheLock() : held_(api.pyobject_offsets.mutex != -1) {
    if (held_) api.PyMutex_Lock(&gXQuickTssCacheLock);
  }
  ~TssCacheLock() {
    if (held_) api.PyMutex_Unlock(&gXQuickTssCacheLock);
  }
  TssCacheLock(const TssCacheLock&) = delete;
  TssCacheLock& operator=(const TssCacheLock&) = delete;

 private:
  bool held_;
};

// Field numbers of a CPerThread, in the order of kPtFields. PerThreadInit and PerThreadClear also
// index their value arrays with them and loop up to fSteppingCodeObjects, so a new object field
// needs a place in the enum, the table and both arrays. fDebugPolicy and fPyTssDataPtr are read as
// numbers, not as objects.
enum ThreadField {
  fThreadId,
  fOuterMostFrame,
  fSteppingEventsNeeded,
  fStopAtNextLine,
  fStopFrame,
  fDontStopLinenoRange,
  fReturnFrame,
  fDebugPolicy,
  fSuspendLock,
  fCheckSuspendLock,
  fThreadName,
  fExitingWithException,
  fSteppingCodeObjects,
  fPyTssDataPtr,
};
// Numbers of the class attributes, matching the first ten entries of kPtAttrs and the data array
// in CPerThread_scope_exec. The three must change together: a_fRegistryLock is 6, the seventh
// entry of each.
enum ThreadAttr {
  a_CCapsule,
  a_CCleanupSupport,
  a_fPerThreadDict,
  a_fDebugPolicyCallback,
  a_fNewPerThreadCreatedCallback,
  a_fGetThreadNameCallback,
  a_fRegistryLock,
  a_fCleanupSupportByThreadId,
  a_fCleanedUpThreadIds,
  a_fDestructorActiveThreadIds,
};

// Views the address-sized number slot as a pointer and returns it by reference, so the
// thread-storage helpers can set or reset the object's link in place.
tPyTssSlotRecord*& LinkOf(void* data) {
  return *reinterpret_cast<tPyTssSlotRecord**>(&NumSlot(data, fPyTssDataPtr));
}

// The back link of any module object's CPerThread (also of a module object imported
// before this one: the layout is the same), found through the object's own type.
tPyTssSlotRecord** BackLink(XPyObject* obj) {
  void* data = InstanceDataUnbound(kCPerThread, obj);
  if (data == nullptr) return nullptr;
  return &LinkOf(data);
}

// Takes no lock itself: CacheClear calls it with TssCacheLock already held, and PyMutex is not
// recursive, so locking again here would deadlock. Without a key there is nothing to drop, which
// counts as success.
int DropCurrentSlot() {
  XPy_tss_t* key = GetPerThreadTssKey();
  return key == nullptr ? 0 : TssDropCurrentSlot(key, BackLink);
}

// Answers a new reference on a hit, None on a miss and null only when dropping a stale record
// fails. Callers must tell None from null, since a miss sends them on to the registry while null
// is an exception.
XPyObject* CacheGet(ModState* st) {
  TssCacheLock lock;
  XPy_tss_t* key = GetPerThreadTssKey();
  if (key == nullptr) return XPy_NewNone();
  auto* record = static_cast<tPyTssSlotRecord*>(api.PyThread_tss_get(key));
  if (record == nullptr) return XPy_NewNone();
  // An object of another module object's class (the key outlives a re-import) is a
  // miss: this module cannot read its fields.
  if (TssRecordAnswers(record) && XPy_TypeOf(record->fPerThreadPtr) == ClassObject(st, kCPerThread))
    return XPy_NewRef(record->fPerThreadPtr);
  // A record that cannot answer for this module is dropped at once instead of being left for later
  // lookups to examine again.
  return TssDropCurrentSlot(key, BackLink) == 0 ? XPy_NewNone() : nullptr;
}

// The cache is only a shortcut to the registry dict, so a missing key is not an error: the object
// is simply not cached and later lookups take the longer way.
XPyObject* CacheStore(XPyObject* per_thread) {
  TssCacheLock lock;
  XPy_tss_t* key = GetPerThreadTssKey();
  if (key == nullptr) return XPy_NewNone();
  return TssStore(key, per_thread, BackLink) < 0 ? nullptr : XPy_NewNone();
}

XPyObject* CacheClear() {
  TssCacheLock lock;
  return DropCurrentSlot() == 0 ? XPy_NewNone() : nullptr;
}

// Works from the object's own back link rather than from the calling thread's slot. That is why
// DiscardPerThread and ResetPerThreadState can detach objects that belong to other threads.
XPyObject* CacheDetach(XPyObject* per_thread) {
  TssCacheLock lock;
  tPyTssSlotRecord** link = BackLink(per_thread);
  if (link == nullptr) return nullptr;
  return TssDetach(GetPerThreadTssKey(), link) == 0 ? XPy_NewNone() : nullptr;
}

// In these argument vectors a[0] is the class the method was reached by, so the method's own first
// argument is a[1].
XPyObject* TcGet(ModState* st, const Arg*) { return CacheGet(st); }
XPyObject* TcStore(ModState*, const Arg* a) { return CacheStore(a[1].o); }
XPyObject* TcDrop(ModState*, const Arg*) { return DropCurrentSlot() == 0 ? XPy_NewNone() : nullptr; }
XPyObject* TcClear(ModState*, const Arg*) { return CacheClear(); }
XPyObject* TcDetach(ModState*, const Arg* a) { return CacheDetach(a[1].o); }

constexpr ParamDef kTcCls[] = {kClsParam};
constexpr ParamDef kTcPerThread[] = {kClsParam, P("per_thread", Check::kPerThread)};

// The count n is written by hand and must equal the length of params: 1 for kTcCls, 2 for
// kTcPerThread.
#define XQM_TC(var, method, params, n, body) \
  constexpr FuncSpec var = {"_CPerThreadTssCache_" method, params, n, body, kCPerThreadTssCache}
XQM_TC(kTcGetSpec, "Get", kTcCls, 1, TcGet);
XQM_TC(kTcStoreSpec, "Store", kTcPerThread, 2, TcStore);
XQM_TC(kTcDropSpec, "_DropCurrentSlot", kTcCls, 1, TcDrop);
XQM_TC(kTcClearSpec, "Clear", kTcCls, 1, TcClear);
XQM_TC(kTcDetachSpec, "Detach", kTcPerThread, 2, TcDetach);
#undef XQM_TC

constexpr AttrDef kTcAttrs[] = {XQM_CLASSMETHOD("Get", kTcGetSpec), XQM_CLASSMETHOD("Store", kTcStoreSpec),
                                XQM_CLASSMETHOD("_DropCurrentSlot", kTcDropSpec), XQM_CLASSMETHOD("Clear", kTcClearSpec),
                                XQM_CLASSMETHOD("Detach", kTcDetachSpec)};
constexpr ClassDef kTcClass = {kCPerThreadTssCache, nullptr, 0, 0, kTcAttrs, XQM_COUNT(kTcAttrs), false};

// ---------------------------------------------------------------------------
// CPerThread._CCleanupSupport and its capsule.

enum SupportField { fPerThread, fFinalizer };

void* SupportData(ModState* st, XPyObject* self) { return InstanceData(st, kCPerThreadCCleanupSupport, self); }

// Disarms the exit clean-up: after detach, the finalize object no longer calls the destructor when
// the capsule dies. None in the field means there is nothing to disarm.
XPyObject* InvalidateCapsule(ModState* st, XPyObject* self) {
  void* data = SupportData(st, self);
  if (data == nullptr) return nullptr;
  XRef finalizer(GetObjField(self, data, fFinalizer));
  if (!finalizer) return nullptr;
  if (IsNone(finalizer.get())) return XPy_NewNone();
  if (Call0Discard(finalizer.get(), XQM_SYM(st, "detach")) != 0) return nullptr;
  // Reset only after detach has succeeded; after a failure the finalizer stays recorded and
  // another call can try again.
  SetObjField(self, data, fFinalizer, api.Py_None);
  return XPy_NewNone();
}

// Never raises: a failing step ends the steps, and its exception is dropped.
XPyObject* SupportClear(ModState* st, XPyObject* self, int invalidate_capsule) {
  void* data = SupportData(st, self);
  // With the flag set, the fields are emptied only if the finalizer was detached first; with the
  // flag clear, they are emptied without touching it.
  if (data != nullptr && (!invalidate_capsule || CallDiscardResult(InvalidateCapsule(st, self)) == 0)) {
    SetObjField(self, data, fPerThread, api.Py_None);
    SetObjField(self, data, fFinalizer, api.Py_None);
  }
  // Reached on success and failure alike. Clearing unconditionally is what makes it valid to
  // return None after a failed step.
  api.PyErr_Clear();
  return XPy_NewNone();
}

// Arms the exit clean-up for the calling thread. A fresh capsule goes into the thread state's
// dictionary, which then holds the only strong reference to it. When the dictionary goes, the
// capsule dies and weakref.finalize calls this support's __CapsuleDestructor. It must therefore
// run on the thread that the support stands for.
XPyObject* SetCapsuleInThreadStateDict(ModState* st, XPyObject* self) {
  void* data = SupportData(st, self);
  if (data == nullptr) return nullptr;
  XRef tsdict(GetThreadStateDictBody(st));
  if (!tsdict) return nullptr;
  // No dictionary for this thread: nothing is installed and the finalizer stays None, so
  // GetPerThreadBody tries again at a later registry lookup.
  if (IsNone(tsdict.get())) return XPy_NewNone();
  XRef key(GetGlobal(st, G("_gThreadStateDictKey")));
  if (!key) return nullptr;
  XRef existing(MapGet(st, tsdict.get(), key.get()));
  XRef capsule_cls(Attr(st, kCPerThread, a_CCapsule));
  if (!existing || !capsule_cls) return nullptr;
  // An older capsule is about to be replaced, which can kill it. Its finalizer, if this support
  // recorded one, is detached first; otherwise the replacement would run the destructor and
  // unregister a thread that is still alive.
  if (!IsNone(existing.get()) && XPy_IsInstanceOf(existing.get(), capsule_cls.get())) {
    XRef finalizer(GetObjField(self, data, fFinalizer));
    if (!finalizer) return nullptr;
    if (!IsNone(finalizer.get()) && Call0Discard(finalizer.get(), XQM_SYM(st, "detach")) != 0) return nullptr;
  }
  XRef capsule(Call0(capsule_cls.get()));
  if (!capsule) return nullptr;
  // The attribute is a bound method, so the pending finalize object keeps this support alive until
  // it fires or is detached.
  XRef destructor(api.PyObject_GetAttr(self, XQM_SYM(st, "__CapsuleDestructor")));
  if (!destructor) return nullptr;
  XRef finalize(api.PyObject_GetAttr(BorrowGlobal(st, G("weakref")), XQM_SYM(st, "finalize")));
  if (!finalize) return nullptr;
  XRef finalizer(Call2(finalize.get(), capsule.get(), destructor.get()));
  if (!finalizer) return nullptr;
  // The local capsule reference must last until the dictionary holds its own. Letting it go
  // between creating the finalizer and storing the capsule would fire the destructor straight
  // away.
  SetObjField(self, data, fFinalizer, finalizer.get());
  if (api.PyObject_SetItem(tsdict.get(), key.get(), capsule.get()) != 0) return nullptr;
  return XPy_NewNone();
}

// 1 when the calling thread runs a capsule destructor now, 0, or -1.
int DestructorActive(ModState* st) {
  // The set holds identifiers of threads that are executing CapsuleDestructor, which may differ
  // from the thread whose record is being cleaned up.
  XRef active(Attr(st, kCPerThread, a_fDestructorActiveThreadIds));
  XRef tid(ThreadIdentBody());
  if (!active || !tid) return -1;
  return api.PySequence_Contains(active.get(), tid.get());
}

// Steps of the destructor whose failures are printed: the registry entries that are
// still this support's and its CPerThread go.
int DestructorSteps(ModState* st, XPyObject* self) {
  void* data = SupportData(st, self);
  if (data == nullptr) return -1;
  XRef per_thread(GetObjField(self, data, fPerThread));
  if (!per_thread) return -1;
  // The identifier comes from the CPerThread, not from the running thread, because the capsule can
  // be released by another thread.
  XRef tid(GetAttr(per_thread.get(), XQM_SYM(st, "fThreadId")));
  XRef cleaned(Attr(st, kCPerThread, a_fCleanedUpThreadIds));
  // Marked as cleaned up before the registry entry goes. A lookup made by this clean-up then finds
  // the mark in GetPerThreadBody and gets None instead of creating a new record for the ending
  // thread.
  if (!tid || !cleaned || CallDiscardResult(CallMethod1(cleaned.get(), XQM_SYM(st, "add"), tid.get())) != 0)
    return -1;
  XRef lock(Attr(st, kCPerThread, a_fRegistryLock));
  if (!lock || Call0Discard(lock.get(), XQM_SYM(st, "acquire")) != 0) return -1;
  // The lambda lets a step give up early while the lock is still released below in one place. True
  // means that a step failed.
  bool failed = [&] {
    XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
    if (!dict) return true;
    XRef found(MapGet(st, dict.get(), tid.get()));
    // Thread identifiers are reused, so the entry is removed only if it is still this object. If
    // id 7 ended and a new thread 7 has already registered, the found object differs and its entry
    // stays. The support entry below is compared in the same way.
    if (!found || (found.get() == per_thread.get() && MapPopDiscard(st, dict.get(), tid.get()) != 0)) return true;
    // The finalizer has fired by now, so the field is emptied and a later invalidation has nothing
    // to detach.
    SetObjField(self, data, fFinalizer, api.Py_None);
    XRef supports(Attr(st, kCPerThread, a_fCleanupSupportByThreadId));
    if (!supports) return true;
    XRef support(MapGet(st, supports.get(), tid.get()));
    return !support || (support.get() == self && MapPopDiscard(st, supports.get(), tid.get()) != 0);
  }();
  if (ReleaseAfter(st, lock.get(), failed) != 0) return -1;
  // Runs after the registry lock is released; _Clear detaches the cache record and empties the
  // object's fields.
  return Call0Discard(per_thread.get(), XQM_SYM(st, "_Clear"));
}

// Prints the pending exception with traceback.print_exc and drops it.
void PrintAndDrop(ModState* st) {
  // traceback.print_exc prints the handled exception, not the raised one, so the raised exception
  // is installed as handled for the call and the earlier one is put back.
  // PyErr_SetHandledException does not take over its argument's reference, hence the two releases
  // at the end.
  XPyObject* raised = api.PyErr_GetRaisedException();
  XPyObject* handled = api.PyErr_GetHandledException();
  api.PyErr_SetHandledException(raised);
  XPyObject* tb = BorrowGlobal(st, G("traceback"));
  if (tb == nullptr || Call0Discard(tb, XQM_SYM(st, "print_exc")) != 0) api.PyErr_Clear();
  api.PyErr_SetHandledException(handled);
  XPy_DoXDecRef(handled);
  XPy_DoXDecRef(raised);
}

XPyObject* CapsuleDestructor(ModState* st, XPyObject* self) {
  // Comes before the steps that run Python code, because GetPerThreadBody asks TssThreadStateEnded
  // before it makes a record for the calling thread.
  TssMarkThreadStateEndedIfCleared();
  XRef current(ThreadIdentBody());
  if (!current) return nullptr;
  {
    // From here until the discard at the end, DestructorActive answers 1 on this thread, which
    // stops GetPerThreadBody from recreating a cleaned-up record.
    XRef active(Attr(st, kCPerThread, a_fDestructorActiveThreadIds));
    if (!active || CallDiscardResult(CallMethod1(active.get(), XQM_SYM(st, "add"), current.get())) != 0)
      return nullptr;
  }
  // Both numbers are made before the count is raised, so lowering it again cannot fail for want of
  // an integer object.
  XRef one(api.PyLong_FromSsize_t(1));
  XRef minus_one(api.PyLong_FromSsize_t(-1));
  if (!one || !minus_one || AddToTracing(st, one.get()) != 0) {
    PrintAndDrop(st);
  } else {
    int r = DestructorSteps(st, self);
    // The steps' exception is set aside so that AddToTracing runs with none pending, and the count
    // is lowered whether or not the steps succeeded. If both fail, the steps' exception is the one
    // printed.
    XPyObject* pending = r != 0 ? api.PyErr_GetRaisedException() : nullptr;
    int lowered = AddToTracing(st, minus_one.get());
    if (pending != nullptr) {
      if (lowered != 0) api.PyErr_Clear();
      api.PyErr_SetRaisedException(pending);
    }
    if (r != 0 || lowered != 0) PrintAndDrop(st);
    // A clean-up that failed before the object's _Clear leaves the calling thread's
    // cache record behind; on the ending thread nothing would free it later.  Dropping
    // it costs another thread at most one cache miss.
    if (r != 0 && CallDiscardResult(CacheClear()) != 0) PrintAndDrop(st);
  }
  // Failures of the clean-up itself have been printed by now, so the identifier is taken out after
  // them too. A set's discard, unlike remove, does not raise for an absent element.
  XRef active(Attr(st, kCPerThread, a_fDestructorActiveThreadIds));
  if (!active || CallDiscardResult(CallMethod1(active.get(), XQM_SYM(st, "discard"), current.get())) != 0)
    return nullptr;
  return XPy_NewNone();
}

// Starts without a finalizer. A support made on behalf of another thread stays so until that
// thread first looks itself up, since a capsule can only go into the calling thread's dictionary.
XPyObject* SupportInit(ModState* st, const Arg* a) {
  void* data = SupportData(st, a[0].o);
  if (data == nullptr) return nullptr;
  SetObjField(a[0].o, data, fPerThread, a[1].o);
  SetObjField(a[0].o, data, fFinalizer, api.Py_None);
  return XPy_NewNone();
}
XPyObject* SupportClearEntry(ModState* st, const Arg* a) { return SupportClear(st, a[0].o, a[1].b); }
XPyObject* SupportSetCapsule(ModState* st, const Arg* a) { return SetCapsuleInThreadStateDict(st, a[0].o); }
XPyObject* SupportInvalidate(ModState* st, const Arg* a) { return InvalidateCapsule(st, a[0].o); }
XPyObject* SupportIsInvoked(ModState* st, const Arg*) {
  int r = DestructorActive(st);
  return r < 0 ? nullptr : XPy_NewBool(r != 0);
}
XPyObject* SupportDestructor(ModState* st, const Arg* a) { return CapsuleDestructor(st, a[0].o); }

constexpr ParamDef kSupInit[] = {kUncheckedSelf, P("per_thread", Check::kPerThread)};
constexpr ParamDef kSupClear[] = {kUncheckedSelf, PTruthDefault("invalidate_capsule", 1)};
constexpr ParamDef kSupSelf[] = {kUncheckedSelf};
constexpr ParamDef kSupCls[] = {kClsParam};

// As with the cache's table macro, n is the hand-written length of params and must follow any
// change to the parameter lists.
#define XQM_SUP(var, method, params, n, body)                                                     \
  constexpr FuncSpec var = {"CPerThread__CCleanupSupport_" method, params, n, body, \
                            kCPerThreadCCleanupSupport}
XQM_SUP(kSupInitSpec, "__init__", kSupInit, 2, SupportInit);
XQM_SUP(kSupClearSpec, "Clear", kSupClear, 2, SupportClearEntry);
XQM_SUP(kSupSetSpec, "SetCapsuleInThreadStateDict", kSupSelf, 1, SupportSetCapsule);
XQM_SUP(kSupInvalidateSpec, "_InvalidateCapsule", kSupSelf, 1, SupportInvalidate);
XQM_SUP(kSupInvokedSpec, "_IsCapsuleDestructorBeingInvoked", kSupCls, 1, SupportIsInvoked);
XQM_SUP(kSupDestructorSpec, "__CapsuleDestructor", kSupSelf, 1, SupportDestructor);
#undef XQM_SUP

constexpr AttrDef kSupAttrs[] = {XQM_METHOD("__init__", kSupInitSpec),
                                 XQM_METHOD("Clear", kSupClearSpec),
                                 XQM_METHOD("SetCapsuleInThreadStateDict", kSupSetSpec),
                                 XQM_METHOD("_InvalidateCapsule", kSupInvalidateSpec),
                                 XQM_CLASSMETHOD("_IsCapsuleDestructorBeingInvoked", kSupInvokedSpec),
                                 XQM_METHOD("__CapsuleDestructor", kSupDestructorSpec)};
constexpr FieldDef kSupFields[] = {{"fPerThread", FieldKind::kObject}, {"_fFinalizer", FieldKind::kObject}};
constexpr ClassDef kSupClass = {kCPerThreadCCleanupSupport, kSupFields, 2, 0, kSupAttrs, XQM_COUNT(kSupAttrs), true};

// CPerThread_scope_exec supplies the value, a tuple holding "__weakref__". A slotted class without
// that entry does not support weak references, and weakref.finalize could not watch its instances.
constexpr AttrDef kCapsuleAttrs[] = {{"__slots__", AttrKind::kData, nullptr, nullptr}};
constexpr ClassDef kCapsuleClass = {kCPerThreadCCapsule, nullptr, 0, 0, kCapsuleAttrs, 1, true};

// ---------------------------------------------------------------------------
// CPerThread.

void* ThreadData(ModState* st, XPyObject* obj) { return InstanceData(st, kCPerThread, obj); }

// 1 when `tid` is the calling thread's identifier, 0, or -1.
int IsCurrentThread(XPyObject* tid) {
  XRef now(ThreadIdentBody());
  if (!now) return -1;
  // Compared by value: two integer objects for the same identifier need not be the same object.
  return api.PyObject_RichCompareBool(tid, now.get(), kPyEQ);
}

// Creates the clean-up support, enters both objects in the registry, arms the exit clean-up if the
// object is the calling thread's and reports the new object to the callback. PerThreadInit ends
// with this, so constructing a CPerThread is also what registers it.
XPyObject* RegisterNewPerThread(ModState* st, XPyObject* per_thread) {
  void* data = ThreadData(st, per_thread);
  if (data == nullptr) return nullptr;
  XRef support_cls(Attr(st, kCPerThread, a_CCleanupSupport));
  if (!support_cls) return nullptr;
  // The support is built before the registry lock is taken, which keeps the locked part down to
  // the two dictionary writes.
  XRef support(Call1(support_cls.get(), per_thread));
  if (!support) return nullptr;
  XRef tid(GetObjField(per_thread, data, fThreadId));
  if (!tid) return nullptr;
  XRef lock(Attr(st, kCPerThread, a_fRegistryLock));
  if (!lock || Call0Discard(lock.get(), XQM_SYM(st, "acquire")) != 0) return nullptr;
  bool failed = [&] {
    XRef supports(Attr(st, kCPerThread, a_fCleanupSupportByThreadId));
    // The support goes in first. GetPerThreadBody reads these dictionaries without the registry
    // lock, so once it can find the new object it can find its support as well.
    if (!supports || api.PyObject_SetItem(supports.get(), tid.get(), support.get()) != 0) return true;
    XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
    return !dict || api.PyObject_SetItem(dict.get(), tid.get(), per_thread) != 0;
  }();
  if (ReleaseAfter(st, lock.get(), failed) != 0) return nullptr;
  // Only the calling thread's own dictionary is reachable here. An object registered for another
  // thread gets its capsule in GetPerThreadBody, when that thread asks for itself.
  int current = IsCurrentThread(tid.get());
  if (current < 0 || (current && CallDiscardResult(SetCapsuleInThreadStateDict(st, support.get())) != 0))
    return nullptr;
  // Called after the lock has been released: it is a plain threading.Lock, so a callback that used
  // the registry's locking methods would otherwise block on its own thread.
  XRef callback(Attr(st, kCPerThread, a_fNewPerThreadCreatedCallback));
  if (!callback) return nullptr;
  return CallNewObjectCallbackBody(st, callback.get(), per_thread);
}

// Looks a thread up in the cache, then in the registry, and creates a record last. None as
// thread_id means the calling thread and is the one form that reads the cache. The result is None
// when there is no record and none may be made; null is an exception.
XPyObject* GetPerThreadBody(ModState* st, XPyObject* thread_id, int create) {
  XRef tid;
  int current;
  if (IsNone(thread_id)) {
    XRef cached(CacheGet(st));
    // Leaves with a hit or with an error; only a miss, which is None, continues to the registry.
    if (!cached || !IsNone(cached.get())) return cached.release();
    tid = XRef(ThreadIdentBody());
    if (!tid) return nullptr;
    current = 1;
  } else {
    tid = XRef::borrow(thread_id);
    // An explicit identifier may still be the caller's own. The lookup then skips the cache but
    // refreshes it below.
    current = IsCurrentThread(thread_id);
    if (current < 0) return nullptr;
  }
  // The thread's exit clean-up has run: a record made now would outlive the thread.
  if (current && TssThreadStateEnded()) return XPy_NewNone();
  XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
  if (!dict) return nullptr;
  XRef found(MapGet(st, dict.get(), tid.get()));
  if (!found) return nullptr;
  if (!IsNone(found.get())) {
    // The object may have been registered from another thread, which could not arm the exit
    // clean-up. The first registry lookup by the thread itself does so when the finalizer is still
    // None, then fills the cache so that later calls stop at the top.
    if (current) {
      XRef supports(Attr(st, kCPerThread, a_fCleanupSupportByThreadId));
      if (!supports) return nullptr;
      XRef support(MapGet(st, supports.get(), tid.get()));
      if (!support) return nullptr;
      if (!IsNone(support.get())) {
        void* sdata = SupportData(st, support.get());
        if (sdata == nullptr) return nullptr;
        XRef finalizer(GetObjField(support.get(), sdata, fFinalizer));
        if (!finalizer) return nullptr;
        if (IsNone(finalizer.get()) && CallDiscardResult(SetCapsuleInThreadStateDict(st, support.get())) != 0)
          return nullptr;
      }
      if (CallDiscardResult(CacheStore(found.get())) != 0) return nullptr;
    }
    return found.release();
  }
  if (!create) return XPy_NewNone();
  // An identifier marked as cleaned up is either this thread still inside its destructor or a
  // reused number. For id 1234, a call from within the destructor gets None; a later thread
  // numbered 1234 is not in the active set, so the mark is discarded and a new record is made.
  XRef cleaned(Attr(st, kCPerThread, a_fCleanedUpThreadIds));
  if (!cleaned) return nullptr;
  int was_cleaned = api.PySequence_Contains(cleaned.get(), tid.get());
  if (was_cleaned < 0) return nullptr;
  if (was_cleaned) {
    int active = DestructorActive(st);
    if (active < 0) return nullptr;
    if (active) return XPy_NewNone();
    if (CallDiscardResult(CallMethod1(cleaned.get(), XQM_SYM(st, "discard"), tid.get())) != 0) return nullptr;
  }
  XPyObject* cls = ClassOrRaise(st, kCPerThread);
  if (cls == nullptr) return nullptr;
  // Calling the class runs __init__, which also registers the object, so nothing is added to the
  // dictionaries here.
  XRef obj(Call1(cls, tid.get()));
  if (!obj) return nullptr;
  // The cache slot belongs to the calling thread; storing another thread's object in it would make
  // the caller's next lookup answer with the wrong record.
  if (current && CallDiscardResult(CacheStore(obj.get())) != 0) return nullptr;
  return obj.release();
}

// Forgets a thread on request rather than at its exit. An unknown identifier is no error: both
// pops yield None, the last two steps are skipped and None is returned.
XPyObject* DiscardPerThread(ModState* st, XPy_ssize_t thread_id) {
  XRef tid(api.PyLong_FromSsize_t(thread_id));
  if (!tid) return nullptr;
  XRef lock(Attr(st, kCPerThread, a_fRegistryLock));
  if (!lock || Call0Discard(lock.get(), XQM_SYM(st, "acquire")) != 0) return nullptr;
  // Declared outside the lambda so that the popped objects outlive the locked part and can be
  // detached and cleared after the release.
  XRef per_thread;
  XRef support;
  bool failed = [&] {
    XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
    if (!dict) return true;
    per_thread = XRef(CallMethod2(dict.get(), XQM_SYM(st, "pop"), tid.get(), api.Py_None));
    if (!per_thread) return true;
    XRef cleaned(Attr(st, kCPerThread, a_fCleanedUpThreadIds));
    // The cleaned-up mark goes as well, so the identifier starts afresh if it is looked up again.
    if (!cleaned || CallDiscardResult(CallMethod1(cleaned.get(), XQM_SYM(st, "discard"), tid.get())) != 0)
      return true;
    XRef supports(Attr(st, kCPerThread, a_fCleanupSupportByThreadId));
    if (!supports) return true;
    support = XRef(CallMethod2(supports.get(), XQM_SYM(st, "pop"), tid.get(), api.Py_None));
    return !support;
  }();
  if (ReleaseAfter(st, lock.get(), failed) != 0) return nullptr;
  if (!IsNone(per_thread.get()) && CallDiscardResult(CacheDetach(per_thread.get())) != 0) return nullptr;
  // Invalidation is requested so that the capsule still in the thread's dictionary does not run
  // the destructor when that thread ends.
  if (!IsNone(support.get())) return SupportClear(st, support.get(), 1);
  return XPy_NewNone();
}

// The values of a registry dict as a new list.
XPyObject* ValuesList(ModState* st, XPyObject* map) {
  // An exact dict is copied in one C call; a subclass or other mapping goes through its own values
  // method. Either way callers get a snapshot that they can walk while registry entries come and
  // go.
  if (XPy_TypeOf(map) == api.PyDict_Type_ptr) return api.PyDict_Values(map);
  XRef values(CallMethod0(map, XQM_SYM(st, "values")));
  if (!values) return nullptr;
  return Call1(XQM_BUILTIN(st, "list"), values.get());
}

// The name is left in fThreadName and the return value is None whether or not one was found. If
// the callback answers None, the field stays None and the next event asks again.
XPyObject* FindThreadName(ModState* st, XPyObject* self) {
  void* data = ThreadData(st, self);
  if (data == nullptr) return nullptr;
  XRef name(GetObjField(self, data, fThreadName));
  if (!name) return nullptr;
  if (!IsNone(name.get())) return XPy_NewNone();
  XRef callback(Attr(st, kCPerThread, a_fGetThreadNameCallback));
  if (!callback) return nullptr;
  if (IsNone(callback.get())) return XPy_NewNone();
  XRef found(Call1(callback.get(), self));
  if (!found) return nullptr;
  SetObjField(self, data, fThreadName, found.get());
  return XPy_NewNone();
}

XPyObject* GetDebugPolicy(ModState* st, XPyObject* self) {
  void* data = ThreadData(st, self);
  if (data == nullptr) return nullptr;
  // -1 means not asked yet. Without a callback the policy becomes 1. A callback's answer is stored
  // and reused until a new callback is set, except that an answer of -1 looks unset and is asked
  // for again.
  if (NumSlot(data, fDebugPolicy) == -1) {
    XRef callback(Attr(st, kCPerThread, a_fDebugPolicyCallback));
    if (!callback) return nullptr;
    if (IsNone(callback.get())) {
      NumSlot(data, fDebugPolicy) = 1;
    } else {
      XRef tid(GetObjField(self, data, fThreadId));
      if (!tid) return nullptr;
      XRef policy(Call1(callback.get(), tid.get()));
      if (!policy) return nullptr;
      if (!IsInt(policy.get())) {
        api.PyErr_Format(api.PyExc_TypeError, "expected int, got %.200R", XPy_TypeOf(policy.get()));
        return nullptr;
      }
      XPy_ssize_t n = api.PyLong_AsSsize_t(policy.get());
      // -1 is also a legal integer value, so it counts as a failure only together with a pending
      // exception.
      if (n == -1 && api.PyErr_Occurred()) return nullptr;
      NumSlot(data, fDebugPolicy) = n;
    }
  }
  return api.PyLong_FromSsize_t(NumSlot(data, fDebugPolicy));
}

XPyObject* PerThreadInit(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  void* data = ThreadData(st, self);
  if (data == nullptr) return nullptr;
  // The new objects are created before any field is written, so running out of memory here leaves
  // the instance as it was.
  XRef tid(api.PyLong_FromSsize_t(a[1].n));
  if (!tid) return nullptr;
  XRef lock(CallMethod0(BorrowGlobal(st, G("threading")), XQM_SYM(st, "Lock")));
  if (!lock) return nullptr;
  XRef stepping(api.PySet_New(nullptr));
  if (!stepping) return nullptr;
  // Run again on a cached object, the old record must not keep naming it.
  if (LinkOf(data) != nullptr && CallDiscardResult(CacheDetach(self)) != 0) return nullptr;
  XPyObject* none = api.Py_None;
  XPyObject* no = api.Py_False;
  // Positions follow ThreadField. The null at index 7 is fDebugPolicy, a number, which the loop
  // skips and the line after it sets to -1.
  XPyObject* values[] = {tid.get(), none, no, no, none, none, none, nullptr, lock.get(), no, none, no,
                         stepping.get()};
  for (int i = fThreadId; i <= fSteppingCodeObjects; ++i)
    if (i != fDebugPolicy) SetObjField(self, data, i, values[i]);
  NumSlot(data, fDebugPolicy) = -1;
  return RegisterNewPerThread(st, self);
}

XPyObject* PerThreadClear(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  void* data = ThreadData(st, self);
  // Detached before the fields are emptied, so that a cache lookup cannot go on returning an
  // object whose state is gone.
  if (data == nullptr || CallDiscardResult(CacheDetach(self)) != 0) return nullptr;
  XPyObject* none = api.Py_None;
  XPyObject* no = api.Py_False;
  // Like the array in PerThreadInit, but index 0 is unused: the loop starts at fOuterMostFrame, so
  // fThreadId survives and still identifies the cleared object. The lock and the set of stepping
  // code objects become None.
  XPyObject* values[] = {nullptr, none, no, no, none, none, none, nullptr, none, no, none, no, none};
  for (int i = fOuterMostFrame; i <= fSteppingCodeObjects; ++i)
    if (i != fDebugPolicy) SetObjField(self, data, i, values[i]);
  NumSlot(data, fDebugPolicy) = -1;
  return XPy_NewNone();
}

XPyObject* PtGet(ModState* st, const Arg* a) { return GetPerThreadBody(st, a[1].o, a[2].o == api.Py_True); }
XPyObject* PtRegister(ModState* st, const Arg* a) { return RegisterNewPerThread(st, a[1].o); }
XPyObject* PtDiscard(ModState* st, const Arg* a) { return DiscardPerThread(st, a[1].n); }
XPyObject* PtSetNewCallback(ModState* st, const Arg* a) {
  XPyObject* cls = ClassOrRaise(st, kCPerThread);
  return cls && SetClassAttr(st, kCPerThread, cls, a_fNewPerThreadCreatedCallback, a[1].o) == 0 ? XPy_NewNone() : nullptr;
}
XPyObject* PtAll(ModState* st, const Arg*) {
  XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
  if (!dict) return nullptr;
  return ValuesList(st, dict.get());
}
XPyObject* PtSetPolicyCallback(ModState* st, const Arg* a) {
  XPyObject* cls = ClassOrRaise(st, kCPerThread);
  // The new callback is in place before the stored answers are reset. In the other order, a policy
  // asked for in between would be stored from the old callback and kept.
  if (cls == nullptr || SetClassAttr(st, kCPerThread, cls, a_fDebugPolicyCallback, a[1].o) != 0) return nullptr;
  XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
  if (!dict) return nullptr;
  XRef all(ValuesList(st, dict.get()));
  if (!all) return nullptr;
  for (XPy_ssize_t i = 0, n = api.PyList_Size(all.get()); i < n; ++i) {
    void* data = ThreadData(st, api.PyList_GetItem(all.get(), i));
    if (data == nullptr) return nullptr;
    NumSlot(data, fDebugPolicy) = -1;
  }
  return XPy_NewNone();
}
XPyObject* PtSetNameCallback(ModState* st, const Arg* a) {
  XPyObject* cls = ClassOrRaise(st, kCPerThread);
  return cls && SetClassAttr(st, kCPerThread, cls, a_fGetThreadNameCallback, a[1].o) == 0 ? XPy_NewNone() : nullptr;
}
XPyObject* PtGetDebugPolicy(ModState* st, const Arg* a) { return GetDebugPolicy(st, a[0].o); }
XPyObject* PtFindThreadName(ModState* st, const Arg* a) { return FindThreadName(st, a[0].o); }

// With both defaults, a bare GetPerThread() means the calling thread's record, created if it is
// absent.
constexpr ParamDef kPtGet[] = {kClsParam, PDefault("thread_id", Check::kIntOrNone),
                               PDefault("create", Check::kBool, kDefaultTrue)};
constexpr ParamDef kPtRegister[] = {kClsParam, P("per_thread", Check::kPerThread)};
constexpr ParamDef kPtDiscard[] = {kClsParam, PSsize("thread_id")};
constexpr ParamDef kPtNewCallback[] = {kClsParam, P("callback")};
constexpr ParamDef kPtCls[] = {kClsParam};
constexpr ParamDef kPtPolicyCallback[] = {kClsParam, P("thread_policy_callback")};
constexpr ParamDef kPtNameCallback[] = {kClsParam, P("get_thread_name_callback")};
constexpr ParamDef kPtInit[] = {kSelfParam, PSsize("thread_id")};
constexpr ParamDef kPtSelf[] = {kSelfParam};

// Unlike the two tables above, the count is taken from the array, so it follows changes to the
// parameter list.
#define XQM_PT(var, method, params, body) \
  constexpr FuncSpec var = {"CPerThread_" method, params, XQM_COUNT(params), body, kCPerThread}
XQM_PT(kPtGetSpec, "GetPerThread", kPtGet, PtGet);
XQM_PT(kPtRegisterSpec, "_RegisterNewPerThread", kPtRegister, PtRegister);
XQM_PT(kPtDiscardSpec, "_DiscardPerThread", kPtDiscard, PtDiscard);
XQM_PT(kPtNewCallbackSpec, "SetNewPerThreadCreatedCallback", kPtNewCallback, PtSetNewCallback);
XQM_PT(kPtAllSpec, "GetAllPerThreads", kPtCls, PtAll);
XQM_PT(kPtPolicyCallbackSpec, "SetDebugPolicyCallback", kPtPolicyCallback, PtSetPolicyCallback);
XQM_PT(kPtNameCallbackSpec, "SetGetThreadNameCallback", kPtNameCallback, PtSetNameCallback);
XQM_PT(kPtInitSpec, "__init__", kPtInit, PerThreadInit);
XQM_PT(kPtClearSpec, "_Clear", kPtSelf, PerThreadClear);
XQM_PT(kPtPolicySpec, "GetDebugPolicy", kPtSelf, PtGetDebugPolicy);
XQM_PT(kPtNameSpec, "FindThreadName", kPtSelf, PtFindThreadName);
#undef XQM_PT

// The ten data entries come first because ThreadAttr numbers them from 0 and CPerThread_scope_exec
// passes their values in this order. Methods can be added after them without moving those numbers.
constexpr AttrDef kPtAttrs[] = {
    {"_CCapsule", AttrKind::kFinalData, nullptr, nullptr},
    {"_CCleanupSupport", AttrKind::kFinalData, nullptr, nullptr},
    {"_fPerThreadDict", AttrKind::kData, nullptr, nullptr},
    {"_fDebugPolicyCallback", AttrKind::kData, nullptr, nullptr},
    {"_fNewPerThreadCreatedCallback", AttrKind::kData, nullptr, nullptr},
    {"_fGetThreadNameCallback", AttrKind::kData, nullptr, nullptr},
    {"_fRegistryLock", AttrKind::kData, nullptr, nullptr},
    {"_fCleanupSupportByThreadId", AttrKind::kData, nullptr, nullptr},
    {"_fCleanedUpThreadIds", AttrKind::kData, nullptr, nullptr},
    {"_fDestructorActiveThreadIds", AttrKind::kData, nullptr, nullptr},
    XQM_CLASSMETHOD("GetPerThread", kPtGetSpec),
    XQM_CLASSMETHOD("_RegisterNewPerThread", kPtRegisterSpec),
    XQM_CLASSMETHOD("_DiscardPerThread", kPtDiscardSpec),
    XQM_CLASSMETHOD("SetNewPerThreadCreatedCallback", kPtNewCallbackSpec),
    XQM_CLASSMETHOD("GetAllPerThreads", kPtAllSpec),
    XQM_CLASSMETHOD("SetDebugPolicyCallback", kPtPolicyCallbackSpec),
    XQM_CLASSMETHOD("SetGetThreadNameCallback", kPtNameCallbackSpec),
    XQM_METHOD("__init__", kPtInitSpec),
    XQM_METHOD("_Clear", kPtClearSpec),
    XQM_METHOD("GetDebugPolicy", kPtPolicySpec),
    XQM_METHOD("FindThreadName", kPtNameSpec)};
// Must stay in the order of ThreadField. The kSsize and kAddress entries are the two slots
// accessed through NumSlot, and they must not go through the object accessors.
constexpr FieldDef kPtFields[] = {
    {"fThreadId", FieldKind::kObject},          {"fOuterMostFrame", FieldKind::kObject},
    {"fSteppingEventsNeeded", FieldKind::kObject}, {"fStopAtNextLine", FieldKind::kObject},
    {"fStopFrame", FieldKind::kObject},         {"fDontStopLinenoRange", FieldKind::kObject},
    {"fReturnFrame", FieldKind::kObject},       {"fDebugPolicy", FieldKind::kSsize},
    {"fSuspendLock", FieldKind::kObject},       {"fCheckSuspendLock", FieldKind::kObject},
    {"fThreadName", FieldKind::kObject},        {"fExitingWithException", FieldKind::kObject},
    {"fSteppingCodeObjects", FieldKind::kObject}, {"_fPyTssDataPtr", FieldKind::kAddress}};
constexpr ClassDef kPtClass = {kCPerThread, kPtFields, XQM_COUNT(kPtFields), 0, kPtAttrs, XQM_COUNT(kPtAttrs), false};

// ---------------------------------------------------------------------------
// CInitialCallback.

enum CallbackField { fEventId, fSecondCallback, fCanReturnDisable, fAnySuspendThread, fSteppingEventsNeededEveryThread };

void* CallbackData(ModState* st, XPyObject* self) { return InstanceData(st, kCInitialCallback, self); }

// Finds the record for the code object that raised the event. The Python frame is fetched only
// when there is no record yet or its pathname is due for an update, so the usual case returns
// without touching frames.
XPyObject* GetPerCodeObjectCalledFromCallback(ModState* st, XPyObject* code_object) {
  XPyObject* cls = ClassOrRaise(st, kCPerCodeObject);
  if (cls == nullptr) return nullptr;
  XRef record(ExistingPerCodeObject(st, cls, code_object));
  if (!record) return nullptr;
  if (!IsNone(record.get())) {
    void* data = InstanceData(st, kCPerCodeObject, record.get());
    if (data == nullptr) return nullptr;
    if (!Flag(data, fUpdatePathnameNeeded)) return record.release();
  }
  XRef frame(GetPythonFrameBody());
  if (!frame) return nullptr;
  if (IsNone(record.get())) return GetPerCodeObjectBody(st, cls, code_object, 1, frame.get());
  if (CallDiscardResult(UpdatePathnameFromFrame(st, record.get(), frame.get())) != 0) return nullptr;
  return record.release();
}

// The calling thread's record, with its name looked up if it has none yet. None passes straight
// through and means that the thread may not have a record any more.
XPyObject* GetPerThreadCalledFromCallback(ModState* st) {
  XRef per_thread(GetPerThreadBody(st, api.Py_None, 1));
  if (!per_thread || IsNone(per_thread.get())) return per_thread.release();
  void* data = ThreadData(st, per_thread.get());
  if (data == nullptr) return nullptr;
  XRef name(GetObjField(per_thread.get(), data, fThreadName));
  if (!name) return nullptr;
  if (IsNone(name.get()) && CallDiscardResult(FindThreadName(st, per_thread.get())) != 0) return nullptr;
  return per_thread.release();
}

// Returns a new string, or null on failure; Log takes over the one and reports the other.
XPyObject* ThreadLine(ModState* st, XPyObject* head, XPyObject* per_thread, void* data) {
  XRef tid(GetObjField(per_thread, data, fThreadId));
  if (!tid) return nullptr;
  return api.PyUnicode_FromFormat("%U%S%U", head, tid.get(), XQM_LIT(st, ")\n"));
}

// Uses fSuspendLock as a gate. While another party holds the lock, the thread waits in acquire;
// once through, it releases the lock at once and carries on. Nothing happens unless
// fCheckSuspendLock is true.
XPyObject* SuspendIfNeeded(ModState* st, XPyObject* per_thread) {
  void* data = ThreadData(st, per_thread);
  if (data == nullptr) return nullptr;
  XRef check(GetObjField(per_thread, data, fCheckSuspendLock));
  if (!check) return nullptr;
  int on = Truth(check.get());
  if (on <= 0) return on == 0 ? XPy_NewNone() : nullptr;
  const int kind = G("kLogThreading");
  if (LogOn(st, kind) != 0 &&
      Log(st, kind, ThreadLine(st, XQM_LIT(st, "fCheckSuspendLock is true; acquiring fSuspendLock: thread_id="), per_thread, data)) != 0)
    return nullptr;
  {
    XRef lock(GetObjField(per_thread, data, fSuspendLock));
    if (!lock || Call0Discard(lock.get(), XQM_SYM(st, "acquire")) != 0) return nullptr;
  }
  // The lock is released before a failing line propagates.
  bool failed = LogOn(st, kind) != 0 &&
                Log(st, kind, ThreadLine(st, XQM_LIT(st, "fSuspendLock acquired: thread_id="), per_thread, data)) != 0;
  {
    // The field is read again for the release; a failing line's error stays the one
    // raised when reading it fails too.
    XPyObject* pending = failed ? api.PyErr_GetRaisedException() : nullptr;
    XRef lock(GetObjField(per_thread, data, fSuspendLock));
    if (pending != nullptr) {
      if (!lock) api.PyErr_Clear();
      api.PyErr_SetRaisedException(pending);
    }
    if (!lock || ReleaseAfter(st, lock.get(), failed) != 0) return nullptr;
  }
  if (LogOn(st, kind) != 0 &&
      Log(st, kind, ThreadLine(st, XQM_LIT(st, "fSuspendLock released: thread_id="), per_thread, data)) != 0)
    return nullptr;
  return XPy_NewNone();
}

// 1 (pass the second callback over), 0, or -1.
int SkipSecondCallback(ModState* st, void* self_data, XPyObject* per_code_object, XPyObject* per_thread,
                       XPyObject* lineno_obj) {
  XPy_ssize_t event = NumSlot(self_data, fEventId);
  const tMonitorSkipEvents<XPy_ssize_t>& events = st->events;
  // Events outside this group go to the second callback whatever the thread or the code object
  // says.
  if (!events.MaySkipSecondCallback(event)) return 0;
  void* tdata = ThreadData(st, per_thread);
  if (tdata == nullptr) return -1;
  XRef stepping(GetObjField(per_thread, tdata, fSteppingEventsNeeded));
  if (!stepping) return -1;
  int on = Truth(stepping.get());
  // A stepping thread needs the event, so the answer is 0; a failed truth test gives -1.
  if (on != 0) return on < 0 ? -1 : 0;
  void* cdata = InstanceData(st, kCPerCodeObject, per_code_object);
  if (cdata == nullptr) return -1;
  // A nonzero count means that stepping events are wanted for this code object even though this
  // thread is not stepping.
  if (NumSlot(cdata, fSteppingEventsNeededCount) != 0) return 0;
  XRef linenos(GetObjField(per_code_object, cdata, fEnabledBpLinenos));
  if (!linenos) return -1;
  // None is not the same as an empty set: it says nothing about where breakpoints are, so the
  // second callback has to run and decide.
  if (IsNone(linenos.get())) return 0;
  // With enabled lines {10, 20}, a line event at 20 returns 0 and the second callback runs; one at
  // 15 goes on to the tests below. Other events do not consult the line set.
  if (event == events.line) {
    int member = api.PySequence_Contains(linenos.get(), lineno_obj);
    if (member != 0) return member < 0 ? -1 : 0;
  }
  if (!events.LeavesFrame(event)) return 1;
  // Events that leave a frame are still wanted while something waits for a return from this code
  // object.
  return NumSlot(cdata, fReturnEventsNeededCount) != 0 ? 0 : 1;
}

// False means run the second callback; any other object is the answer to the event itself, and
// null is an exception. The tests run from cheap to dear: process, internal code, line without a
// breakpoint, thread record, policy, suspension and last SkipSecondCallback.
XPyObject* SkipDetermination(ModState* st, XPyObject* self, XPyObject* code_object, XPyObject* lineno_obj) {
  void* data = CallbackData(st, self);
  if (data == nullptr) return nullptr;
  if (api.cached_pid == -1 && api.PyErr_Occurred()) return nullptr;
  // A forked child inherits the callbacks but not the process id. With 100 recorded and 101
  // running, each event is answered None here before any record is touched.
  if (api.cached_pid != st->globals[G("_gThisProcessPid")].num) return XPy_NewNone();
  XRef per_code_object(GetPerCodeObjectCalledFromCallback(st, code_object));
  if (!per_code_object) return nullptr;
  const int kind = G("kLogInitialMonitoringCallbacks");
  void* cdata = nullptr;
  if (!IsNone(per_code_object.get())) {
    cdata = InstanceData(st, kCPerCodeObject, per_code_object.get());
    if (cdata == nullptr) return nullptr;
    if (Flag(cdata, fIsInternal)) {
      // DISABLE makes sys.monitoring stop reporting the event at that code location, but it is
      // accepted only for some events. The creator of the callback says through can_return_disable
      // whether this one qualifies; the others answer None and are called again.
      bool disable = Flag(data, fCanReturnDisable) != 0;
      if (LogOn(st, kind) != 0 &&
          Log(st, kind, XPy_NewRef(disable ? XQM_LIT(st, "  internal code returning DISABLE\n")
                                       : XQM_LIT(st, "  internal code returning None\n"))) != 0)
        return nullptr;
      return disable ? GetGlobal(st, G("kSysMonitoringDisable")) : XPy_NewNone();
    }
  }
  if (NumSlot(data, fEventId) == st->events.line && !Flag(data, fAnySuspendThread) &&
      !Flag(data, fSteppingEventsNeededEveryThread)) {
    if (cdata == nullptr) cdata = InstanceData(st, kCPerCodeObject, per_code_object.get());
    if (cdata == nullptr) return nullptr;
    if (NumSlot(cdata, fSteppingEventsNeededCount) == 0) {
      XRef linenos(GetObjField(per_code_object.get(), cdata, fEnabledBpLinenos));
      if (!linenos) return nullptr;
      if (!IsNone(linenos.get())) {
        int member = api.PySequence_Contains(linenos.get(), lineno_obj);
        if (member < 0) return nullptr;
        if (member == 0) return XPy_NewNone();
      }
    }
  }
  XRef per_thread(GetPerThreadCalledFromCallback(st));
  if (!per_thread) return nullptr;
  // A thread past its exit clean-up (or inside it) has no record: nothing to debug.
  if (IsNone(per_thread.get())) return XPy_NewNone();
  void* tdata = ThreadData(st, per_thread.get());
  if (tdata == nullptr) return nullptr;
  // Reads the stored number without asking the policy callback. Only 0 ends the event here; -1,
  // not asked yet, goes on like a positive policy.
  if (NumSlot(tdata, fDebugPolicy) == 0) {
    if (LogOn(st, kind) != 0 && Log(st, kind, XPy_NewRef(XQM_LIT(st, "  debug policy 0 returning None\n"))) != 0)
      return nullptr;
    return XPy_NewNone();
  }
  // Waits before the skip decision, so that SkipSecondCallback reads the stepping and breakpoint
  // state as it stands once the thread has been let go.
  if (Flag(data, fAnySuspendThread) && CallDiscardResult(SuspendIfNeeded(st, per_thread.get())) != 0)
    return nullptr;
  int skip = SkipSecondCallback(st, data, per_code_object.get(), per_thread.get(), lineno_obj);
  if (skip < 0) return nullptr;
  return skip ? XPy_NewNone() : XPy_NewBool(false);
}

XPyObject* CallbackInit(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  void* data = CallbackData(st, self);
  if (data == nullptr) return nullptr;
  XPy_ssize_t event = api.PyLong_AsSsize_t(a[1].o);
  if (event == -1 && api.PyErr_Occurred()) return nullptr;
  NumSlot(data, fEventId) = event;
  {
    // The second callback can be set once. Test and store are done under the object's lock, so two
    // concurrent initialisations cannot both find the slot empty; the later one gets the error
    // from FinalAlreadySet.
    ObjectLock lock(self);
    if (ObjSlot(data, fSecondCallback) == nullptr) {
      ObjSlot(data, fSecondCallback) = XPy_NewRef(a[2].o);
    } else {
      FinalAlreadySet("_fSecondCallback", self);
      return nullptr;
    }
  }
  Flag(data, fCanReturnDisable) = a[3].o == api.Py_True;
  Flag(data, fAnySuspendThread) = 0;
  Flag(data, fSteppingEventsNeededEveryThread) = 0;
  return XPy_NewNone();
}

XPyObject* CallbackIsLogging(ModState* st, const Arg*) {
  int on = LogOn(st, G("kLogInitialMonitoringCallbacks"));
  return on < 0 ? nullptr : XPy_NewBool(on != 0);
}
XPyObject* CallbackSkipDetermination(ModState* st, const Arg* a) { return SkipDetermination(st, a[0].o, a[1].o, a[2].o); }
// The code object in a[1] is accepted but not read; the decision rests on the two records and the
// line.
XPyObject* CallbackSkipSecond(ModState* st, const Arg* a) {
  void* data = CallbackData(st, a[0].o);
  if (data == nullptr) return nullptr;
  int skip = SkipSecondCallback(st, data, a[2].o, a[3].o, a[4].o);
  return skip < 0 ? nullptr : XPy_NewBool(skip != 0);
}
XPyObject* CallbackGetPerCodeObject(ModState* st, const Arg* a) { return GetPerCodeObjectCalledFromCallback(st, a[1].o); }
XPyObject* CallbackGetPerThread(ModState* st, const Arg*) { return GetPerThreadCalledFromCallback(st); }
XPyObject* CallbackSuspend(ModState* st, const Arg* a) { return SuspendIfNeeded(st, a[1].o); }
// Fills the body that the spec of Callback requires. Calls to that attribute go to CallbackEntry,
// named in kCbAttrs, and do not come here.
XPyObject* CallbackUnused(ModState*, const Arg*) { return RaiseUnlessPending(api.PyExc_SystemError, "unreachable"); }

// The debugged program never sees the tracer's exceptions: a failure of the first
// callback or of the second goes to the debug log's LogException as the thread's
// handled exception (the one handled before comes back afterwards, so that the
// program's own `except` block never sees it), and the event is answered None.
XPyObject* SuppressCallbackFailure(ModState* st) {
  // Taken out first, because the logging below runs Python code and must start without a pending
  // exception.
  XPyObject* exc = api.PyErr_GetRaisedException();
  const int kind = G("kLogInternalFailures");
  if (Log(st, kind, XPy_NewRef(XQM_LIT(st, "CInitialCallback.Callback() failed and exception suppressed\n"))) != 0)
    api.PyErr_Clear();
  XPyObject* dlog = BorrowGlobal(st, G("dlog"));
  if (dlog != nullptr && exc != nullptr) {
    XPyObject* previous = api.PyErr_GetHandledException();
    api.PyErr_SetHandledException(exc);
    XRef done(CallMethod2(dlog, XQM_SYM(st, "LogException"), api.Py_None, api.Py_True));
    if (!done) api.PyErr_Clear();
    api.PyErr_SetHandledException(previous);
    XPy_DoXDecRef(previous);
  }
  // The function returns a value, and CPython treats a result with an exception still set as a
  // SystemError.
  if (api.PyErr_Occurred()) api.PyErr_Clear();
  XPy_DoXDecRef(exc);
  return XPy_NewNone();
}

XPyObject* CallbackOrFailure(ModState* st, XPyObject* const* args, XPy_ssize_t nargs) {
  // Needs the instance and at least the code object; the arguments after that depend on the event.
  if (nargs < 2) {
    api.PyErr_SetString(api.PyExc_SystemError, "bad argument to internal function");
    return nullptr;
  }
  XPyObject* self = args[0];
  void* data = CallbackData(st, self);
  if (data == nullptr) return nullptr;
  // Events only ever give a code object first; anything else needs no further events.
  if (!XPy_IsInstanceOf(args[1], api.PyCode_Type_ptr)) return GetGlobal(st, G("kSysMonitoringDisable"));
  // For line events the interpreter passes the line number after the code object. Other events put
  // something else there, such as an instruction offset, so they get None instead.
  XPyObject* lineno_obj =
      NumSlot(data, fEventId) == st->events.line && nargs > 2 ? args[2] : api.Py_None;
  XRef skip(SkipDetermination(st, self, args[1], lineno_obj));
  // Null and any answer other than False leave here unchanged; only False reaches the second
  // callback.
  if (!skip || skip.get() != api.Py_False) return skip.release();
  XRef second(GetObjField(self, data, fSecondCallback));
  if (!second) return nullptr;
  // A line event arriving as (self, code, 12) has nargs 3 and is passed on as (code, 12) with 2.
  // Whatever the second callback returns, DISABLE included, becomes the answer to the event.
  return api.PyObject_Vectorcall(second.get(), args + 1, std::size_t(nargs - 1), nullptr);
}

// The entry of `Callback`: the interpreter's argument vector as it comes, borrowed, and
// handed on to the second callback without the instance; keywords are not passed on.
XPyObject* CallbackEntry(XPyObject* func, XPyObject* const* args, std::size_t nargsf, XPyObject*) {
  ModState* st = FunctionState(func);
  // Without its symbols the module state cannot serve a call, so this is answered with an
  // AttributeError before anything else is used.
  if (st->cached_symbols[0] == nullptr) return AttributeErrorUnset();
  XPy_ssize_t nargs = XPyVectorcall_NARGS(nargsf);
  XPyObject* cls = ClassOrRaise(st, kCInitialCallback);
  if (cls == nullptr) return nullptr;
  // The checks in this function raise to the caller; suppression covers only what happens inside
  // CallbackOrFailure, once the instance is known to be of the right class.
  if (nargs < 1 || !XPy_IsInstanceOf(args[0], cls)) {
    api.PyErr_Format(api.PyExc_TypeError, "expected CInitialCallback, got %.200R",
                     nargs < 1 ? api.Py_None : XPy_TypeOf(args[0]));
    return nullptr;
  }
  XPyObject* result = CallbackOrFailure(st, args, nargs);
  return result != nullptr ? result : SuppressCallbackFailure(st);
}

constexpr ParamDef kCbInit[] = {kSelfParam, P("event_id", Check::kInt), P("second_callback"),
                                P("can_return_disable", Check::kBool)};
constexpr ParamDef kCbSelf[] = {kSelfParam};
constexpr ParamDef kCbCallback[] = {kSelfParam, P("code_object")};
constexpr ParamDef kCbSkip[] = {kSelfParam, P("code_object"), P("lineno_obj", Check::kIntOrNone)};
constexpr ParamDef kCbSkipSecond[] = {kSelfParam, P("code_object"), P("per_code_object", Check::kPerCodeObject),
                                      P("per_thread", Check::kPerThread), P("lineno_obj", Check::kIntOrNone)};
constexpr ParamDef kCbCode[] = {kSelfParam, P("code_object")};
constexpr ParamDef kCbSuspend[] = {kSelfParam, P("per_thread", Check::kPerThread)};

#define XQM_CB(var, method, params, body) \
  constexpr FuncSpec var = {"CInitialCallback_" method, params, XQM_COUNT(params), body, kCInitialCallback}
XQM_CB(kCbInitSpec, "__init__", kCbInit, CallbackInit);
XQM_CB(kCbLoggingSpec, "_IsInitialCallbackLogging", kCbSelf, CallbackIsLogging);
XQM_CB(kCbCallbackSpec, "Callback", kCbCallback, CallbackUnused);
XQM_CB(kCbSkipSpec, "_SkipDetermination", kCbSkip, CallbackSkipDetermination);
XQM_CB(kCbSkipSecondSpec, "_SkipSecondCallback", kCbSkipSecond, CallbackSkipSecond);
XQM_CB(kCbCodeSpec, "__GetPerCodeObjectCalledFromCallback", kCbCode, CallbackGetPerCodeObject);
XQM_CB(kCbThreadSpec, "__GetPerThreadCalledFromCallback", kCbSelf, CallbackGetPerThread);
XQM_CB(kCbSuspendSpec, "_SuspendIfNeeded", kCbSuspend, CallbackSuspend);
#undef XQM_CB

// The data entry must stay first: CInitialCallback_scope_exec supplies one value, zero, for it.
constexpr AttrDef kCbAttrs[] = {
    {"_kOffsetForGetFrameInGetPerCodeObject", AttrKind::kFinalData, nullptr, nullptr},
    XQM_METHOD("__init__", kCbInitSpec),
    XQM_METHOD("_IsInitialCallbackLogging", kCbLoggingSpec),
    {"Callback", AttrKind::kMethod, &kCbCallbackSpec, &CallbackEntry},
    XQM_METHOD("_SkipDetermination", kCbSkipSpec),
    XQM_METHOD("_SkipSecondCallback", kCbSkipSecondSpec),
    XQM_METHOD("__GetPerCodeObjectCalledFromCallback", kCbCodeSpec),
    XQM_METHOD("__GetPerThreadCalledFromCallback", kCbThreadSpec),
    XQM_METHOD("_SuspendIfNeeded", kCbSuspendSpec)};
// Must stay in the order of CallbackField. kFinalObject marks the slot that CallbackInit fills
// only once.
constexpr FieldDef kCbFields[] = {{"_fEventId", FieldKind::kSsize},
                                  {"_fSecondCallback", FieldKind::kFinalObject},
                                  {"_fCanReturnDisable", FieldKind::kBool},
                                  {"fAnySuspendThread", FieldKind::kBool},
                                  {"fSteppingEventsNeededEveryThread", FieldKind::kBool}};
constexpr ClassDef kCbClass = {kCInitialCallback, kCbFields, XQM_COUNT(kCbFields), 0, kCbAttrs, XQM_COUNT(kCbAttrs), false};


// Keeps a nested class in the module state (which owns it) and returns it borrowed.
XPyObject* KeepNested(XPyObject*& field, XPyObject* cls) {
  // A failed class statement leaves the class kept earlier in place. Otherwise the new reference
  // moves into the field and the old one is released, so running the class body again does not
  // leak.
  if (cls == nullptr) return nullptr;
  XPy_DoXDecRef(field);
  field = cls;
  return cls;
}

}  // namespace

void PerThreadFinalizing(void* data) {
  // Objects that were never cached, or were detached before, leave without taking the lock. A link
  // that is set implies that the key exists, since CacheStore needs the key to make one.
  if (LinkOf(data) == nullptr) return;
  TssCacheLock lock;
  // Cache records hold no reference, so one left behind would point at freed memory. A finaliser
  // has no caller to raise to, hence the clearing.
  if (TssDetach(gXQuickPerThreadTssKey, &LinkOf(data)) != 0) api.PyErr_Clear();
}

XPyObject* PerThreadTssCacheScopeExec(ModState* st) { return ClassStatement(st, kTcClass, nullptr); }

XPyObject* CPerThread_scope_exec(ModState* st) {
  XRef weakref_slot(api.PyTuple_New(1));
  if (!weakref_slot) return nullptr;
  // PyTuple_SetItem takes over the reference, so the borrowed literal needs one of its own.
  api.PyTuple_SetItem(weakref_slot.get(), 0, XPy_NewRef(XQM_LIT(st, "__weakref__")));
  XPyObject* capsule_data[] = {weakref_slot.get()};
  // The nested classes are created before CPerThread because they are its first two attributes;
  // the module state keeps them and the array below only borrows them.
  XPyObject* capsule = KeepNested(st->per_thread_capsule_type, ClassStatement(st, kCapsuleClass, capsule_data));
  if (capsule == nullptr) return nullptr;
  XPyObject* support = KeepNested(st->per_thread_cleanup_support_type, ClassStatement(st, kSupClass, nullptr));
  if (support == nullptr) return nullptr;
  XRef dict(api.PyDict_New());
  if (!dict) return nullptr;
  XRef lock(CallMethod0(BorrowGlobal(st, G("threading")), XQM_SYM(st, "Lock")));
  if (!lock) return nullptr;
  XRef supports(api.PyDict_New());
  if (!supports) return nullptr;
  XRef cleaned(api.PySet_New(nullptr));
  if (!cleaned) return nullptr;
  XRef active(api.PySet_New(nullptr));
  if (!active) return nullptr;
  XPyObject* none = api.Py_None;
  // One value for each ThreadAttr, in that order. The three None entries are the callbacks, which
  // start unset.
  XPyObject* data[] = {capsule, support, dict.get(), none, none, none, lock.get(), supports.get(), cleaned.get(),
                       active.get()};
  return ClassStatement(st, kPtClass, data);
}

XPyObject* CInitialCallback_scope_exec(ModState* st) {
  XRef zero(api.PyLong_FromSsize_t(0));
  if (!zero) return nullptr;
  XPyObject* data[] = {zero.get()};
  return ClassStatement(st, kCbClass, data);
}

// Returns the registry to its state after import: no threads, no armed clean-ups, no callbacks. It
// stops at the first failure with -1, leaving the remaining steps undone.
int ResetPerThreadState(ModState* st) {
  XRef dict(Attr(st, kCPerThread, a_fPerThreadDict));
  if (!dict) return -1;
  XRef all(ValuesList(st, dict.get()));
  if (!all) return -1;
  // Detached while the list still keeps the objects alive; clearing the dictionary first could
  // free objects that cache records still name.
  for (XPy_ssize_t i = 0, n = api.PyList_Size(all.get()); i < n; ++i)
    if (CallDiscardResult(CacheDetach(api.PyList_GetItem(all.get(), i))) != 0) return -1;
  // The calling thread's slot may name an object that is no longer in the registry, which the loop
  // above does not reach.
  if (CallDiscardResult(CacheClear()) != 0) return -1;
  if (Call0Discard(dict.get(), XQM_SYM(st, "clear")) != 0) return -1;
  XRef supports(Attr(st, kCPerThread, a_fCleanupSupportByThreadId));
  if (!supports) return -1;
  XRef support_list(ValuesList(st, supports.get()));
  if (!support_list) return -1;
  // Detaches the finalizers, so capsules still sitting in thread dictionaries do not run their
  // destructors against the emptied registry.
  for (XPy_ssize_t i = 0, n = api.PyList_Size(support_list.get()); i < n; ++i)
    if (CallDiscardResult(SupportClear(st, api.PyList_GetItem(support_list.get(), i), 1)) != 0) return -1;
  // Emptied in place rather than replaced, so references to these containers held elsewhere stay
  // valid.
  for (int slot : {a_fCleanupSupportByThreadId, a_fCleanedUpThreadIds, a_fDestructorActiveThreadIds}) {
    XRef value(Attr(st, kCPerThread, slot));
    if (!value || Call0Discard(value.get(), XQM_SYM(st, "clear")) != 0) return -1;
  }
  XPyObject* cls = ClassOrRaise(st, kCPerThread);
  if (cls == nullptr) return -1;
  for (int slot : {a_fDebugPolicyCallback, a_fNewPerThreadCreatedCallback, a_fGetThreadNameCallback})
    if (SetClassAttr(st, kCPerThread, cls, slot, api.Py_None) != 0) return -1;
  return 0;
}

}  // namespace xqm
