// The module functions of xquickmonitor: process and thread identity, the current
// frame, code-object extra slots, the module's own debug log, pathname kinds and
// internal pathnames and frames, the canonical-pathname functions that forward to the
// manager, the tracing counter through dbgpythonapi, and reset.
#include "debug/tserver/xquickmonitor/internal.h"

namespace xqm {

namespace {

XPyObject* Mgr(ModState* st) { return GetGlobal(st, G("_gCanonicalPathnameMgr")); }

// ---------------------------------------------------------------------------
// Process, thread, frame and code-object extra slots.

XPyObject* GetPid(ModState*, const Arg*) {
  if (api.cached_pid == -1 && api.PyErr_Occurred()) return nullptr;
  return api.PyLong_FromSsize_t(api.cached_pid);
}

XPyObject* GetThreadIdent(ModState*, const Arg*) { return ThreadIdentBody(); }

XPyObject* GetPythonFrame(ModState*, const Arg*) { return GetPythonFrameBody(); }

XPyObject* CodeRequestExtraIndex(ModState* st, const Arg*) {
  XPy_ssize_t index = api.Private_PyEval_RequestCodeExtraIndex(reinterpret_cast<XPyFreeFunc>(api.Py_DecRef));
  if (index == -1 && api.PyErr_Occurred()) return nullptr;
  if (index >= 0) {
    int n = st->reserved_extra_count;
    if (n == int(sizeof(st->reserved_extra) / sizeof(st->reserved_extra[0]))) {
      api.PyErr_SetString(api.PyExc_RuntimeError, "too many code-object extra slots reserved");
      return nullptr;
    }
    st->reserved_extra[n] = index;
    st->reserved_extra_count = n + 1;
  }
  return api.PyLong_FromSsize_t(index);
}

// A slot this module reserved for owned references; any other index could hold another
// extension's C pointer, which must be neither read as an object nor replaced.
bool CheckReservedExtra(ModState* st, XPy_ssize_t index) {
  for (int i = 0; i < st->reserved_extra_count; ++i)
    if (st->reserved_extra[i] == index) return true;
  api.PyErr_Format(api.PyExc_ValueError,
                   "code extra index %zd was not reserved by _Code_RequestExtraIndexForOwnedRef",
                   index);
  return false;
}

XPyObject* CodeGetExtra(ModState* st, const Arg* a) {
  if (!CheckReservedExtra(st, a[1].n)) return nullptr;
  void* value = nullptr;
  if (api.Private_PyCode_GetExtra(a[0].o, a[1].n, &value) != 0) return nullptr;
  return value != nullptr ? XPy_NewRef(static_cast<XPyObject*>(value)) : XPy_NewNone();
}

XPyObject* CodeSetExtra(ModState* st, const Arg* a) {
  if (!CheckReservedExtra(st, a[1].n)) return nullptr;
  XPyObject* value = XPy_NewRef(a[2].o);
  if (api.Private_PyCode_SetExtra(a[0].o, a[1].n, value) != 0) {
    XPy_DoDecRef(value);
    if (api.PyErr_Occurred()) return nullptr;
  }
  return XPy_NewNone();
}

// ---------------------------------------------------------------------------
// The module's debug log.

XPyObject* SetDPrintfFile(ModState* st, const Arg* a) {
  return SetMutableGlobal(st, G("_gDPrintfFile"), a[0].o) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* SetDPrintfMask(ModState* st, const Arg* a) {
  st->globals[G("_gDPrintfMask")].num = a[0].n;
  return XPy_NewNone();
}

XPyObject* GetDPrintfMask(ModState* st, const Arg*) {
  return api.PyLong_FromSsize_t(st->globals[G("_gDPrintfMask")].num);
}

XPyObject* DPrintf(ModState* st, const Arg* a) {
  XRef file(GetGlobal(st, G("_gDPrintfFile")));
  if (!file) return nullptr;
  if (file.get() == api.Py_None || (st->globals[G("_gDPrintfMask")].num & a[0].n) == 0) return XPy_NewNone();
  XRef text = XRef::borrow(a[1].o);
  if (!IsStr(text.get())) {
    text = XRef(Call0(a[1].o));
    if (!text) return nullptr;
    if (!IsStr(text.get())) {
      api.PyErr_SetString(api.PyExc_TypeError, "s must be a string or a callable that returns a string");
      return nullptr;
    }
  }
  if (CallDiscardResult(CallMethod1(file.get(), XQM_SYM(st, "write"), text.get())) != 0) return nullptr;
  return XPy_NewNone();
}

// ---------------------------------------------------------------------------
// The tracing counter, the new-object callback, the thread-state dictionary.

}  // namespace

XPyObject* GetPythonFrameBody() {
  XPyObject* frame = api.PyThreadState_GetFrame(api.PyThreadState_Get());
  if (frame == nullptr)
    return RaiseUnlessPending(api.PyExc_RuntimeError, "_GetPythonFrame(): the thread has no current frame");
  return frame;
}

XPyObject* ThreadIdentBody() { return api.PyLong_FromSsize_t(XPy_ssize_t(api.PyThread_get_thread_ident())); }

int AddToTracing(ModState* st, XPyObject* count) {
  if ((st->globals[G("kLogOther")].num & st->globals[G("_gDPrintfMask")].num) != 0) {
    XRef file(GetGlobal(st, G("_gDPrintfFile")));
    if (!file) return -1;
    if (file.get() != api.Py_None) {
      XRef line(api.PyUnicode_FromFormat("%U%U%R%U", XQM_LIT(st, "AddToThreadStateTracing() "),
                                         XQM_LIT(st, "count="), count, XQM_LIT(st, "\n")));
      if (!line || CallDiscardResult(CallMethod1(file.get(), XQM_SYM(st, "write"), line.get())) != 0)
        return -1;
    }
  }
  XPyObject* api_module = BorrowGlobal(st, G("dbgpythonapi"));
  if (api_module == nullptr) return -1;
  XRef tstate(CallMethod0(api_module, XQM_SYM(st, "PyThreadState_Get")));
  if (!tstate) return -1;
  long long n = api.PyLong_AsLongLong(count);
  if (n == -1 && api.PyErr_Occurred()) return -1;
  XPyObject* name = n > 0 ? XQM_SYM(st, "PyThreadState_EnterTracing") : XQM_SYM(st, "PyThreadState_LeaveTracing");
  XRef method(n != 0 ? api.PyObject_GetAttr(api_module, name) : nullptr);
  if (n != 0 && !method) return -1;
  for (long long i = 0, times = n > 0 ? n : -n; i < times; ++i)
    if (CallDiscardResult(Call1(method.get(), tstate.get())) != 0) return -1;
  return 0;
}

XPyObject* GetThreadStateDictBody(ModState* st) {
  XPyObject* api_module = BorrowGlobal(st, G("dbgpythonapi"));
  if (api_module == nullptr) return nullptr;
  XRef ptr(CallMethod0(api_module, XQM_SYM(st, "PyThreadState_GetDict_as_void_ptr")));
  if (!ptr) return nullptr;
  return CallMethod1(api_module, XQM_SYM(st, "VoidPtrAsObject"), ptr.get());
}

namespace {

XPyObject* AddToThreadStateTracing(ModState* st, const Arg* a) {
  return AddToTracing(st, a[0].o) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* CallNewObjectCallback(ModState* st, const Arg* a) {
  return CallNewObjectCallbackBody(st, a[0].o, a[1].o);
}

XPyObject* GetThreadStateDict(ModState* st, const Arg*) { return GetThreadStateDictBody(st); }

XPyObject* FrameCodeMatches(ModState* st, const Arg* a) {
  if (a[0].o == api.Py_None) return XPy_NewBool(false);
  XRef code(api.PyObject_GetAttr(a[0].o, XQM_SYM(st, "f_code")));
  if (!code) return nullptr;
  return api.PyObject_RichCompare(code.get(), a[1].o, kXPyEQ);
}

// ---------------------------------------------------------------------------
// Pathname kinds, internal pathnames and frames.

XPyObject* GetPathnameKind(ModState* st, const Arg* a) { return GetPathnameKindBody(st, a[0].o); }

XPyObject* IsInternalPathname(ModState* st, const Arg* a) { return IsInternalPathnameBody(st, a[0].o); }

XPyObject* SetInternalPathnameDict(ModState* st, const Arg* a) {
  return SetMutableGlobal(st, G("_gInternalPathnameDict"), a[0].o) == 0 ? XPy_NewNone() : nullptr;
}

// 1 when the frame is internal, 0 when not, -1 on failure.
int IsInternalFrameTest(ModState* st, XPyObject* frame) {
  XRef code(api.PyObject_GetAttr(frame, XQM_SYM(st, "f_code")));
  if (!code) return -1;
  XPyObject* cls = BorrowGlobal(st, G("CPerCodeObject"));
  if (cls == nullptr) return -1;
  XRef record(GetPerCodeObjectBody(st, cls, code.get(), 0, frame));
  if (!record) return -1;
  if (record.get() != api.Py_None) {
    XRef flag(api.PyObject_GetAttr(record.get(), XQM_SYM(st, "fIsInternal")));
    if (!flag) return -1;
    return api.PyObject_IsTrue(flag.get());
  }
  XRef pathname(GetPathnameToUseBody(st, cls, code.get(), frame, 1));
  if (!pathname) return -1;
  XRef internal(IsInternalPathnameBody(st, pathname.get()));
  if (!internal) return -1;
  return internal.get() == api.Py_True ? 1 : 0;
}

XPyObject* IsInternalFrame(ModState* st, const Arg* a) {
  int r = IsInternalFrameTest(st, a[0].o);
  return r < 0 ? nullptr : XPy_NewBool(r == 1);
}

// Moves `frame` back over internal frames; 0, or -1 on failure.
int SkipInternal(ModState* st, XRef& frame) {
  while (frame.get() != api.Py_None) {
    int internal = IsInternalFrameTest(st, frame.get());
    if (internal < 0) return -1;
    if (!internal) return 0;
    frame = XRef(api.PyObject_GetAttr(frame.get(), XQM_SYM(st, "f_back")));
    if (!frame) return -1;
  }
  return 0;
}

XPyObject* GetNonInternalFrame(ModState* st, const Arg* a) {
  XRef depth = XRef::borrow(a[0].o);
  XRef getframe(api.PyObject_GetAttr(BorrowGlobal(st, G("sys")), XQM_SYM(st, "_getframe")));
  if (!getframe) return nullptr;
  XRef frame(Call0(getframe.get()));
  if (!frame || SkipInternal(st, frame) != 0) return nullptr;
  if (depth.get() == api.Py_None) return frame.release();
  XRef zero(api.PyLong_FromSsize_t(0));
  XRef one(api.PyLong_FromSsize_t(1));
  if (!zero || !one) return nullptr;
  for (;;) {
    if (frame.get() == api.Py_None) return frame.release();
    int positive = api.PyObject_RichCompareBool(depth.get(), zero.get(), kXPyGT);
    if (positive < 0) return nullptr;
    if (!positive) return frame.release();
    depth = XRef(api.PyNumber_Subtract(depth.get(), one.get()));
    if (!depth) return nullptr;
    if (depth.get() != api.Py_None && !IsInt(depth.get())) {
      api.PyErr_Format(api.PyExc_TypeError, "expected int | None, got %.200R", XPy_TypeOf(depth.get()));
      return nullptr;
    }
    frame = XRef(api.PyObject_GetAttr(frame.get(), XQM_SYM(st, "f_back")));
    if (!frame || SkipInternal(st, frame) != 0) return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Canonical pathnames: forwarded to the manager.

XPyObject* LookupCanonicalPathname(ModState* st, const Arg* a) {
  XRef mgr(Mgr(st));
  if (!mgr) return nullptr;
  return MgrLookup(st, mgr.get(), a[0].o, a[1].o);
}
XPyObject* RegisterCanonicalPathname(ModState* st, const Arg* a) {
  XRef mgr(Mgr(st));
  if (!mgr) return nullptr;
  return MgrRegister(st, mgr.get(), a[0].o, a[1].o, a[2].o);
}
XPyObject* GetCanonicalPathname(ModState* st, const Arg* a) {
  return GetCanonicalPathnameBody(st, a[0].o, a[1].o);
}
XPyObject* SetChecksumCallback(ModState* st, const Arg* a) {
  XRef mgr(Mgr(st));
  if (!mgr) return nullptr;
  return MgrSetChecksumCallback(st, mgr.get(), a[0].o);
}
XPyObject* GetChecksumCallback(ModState* st, const Arg*) {
  XRef mgr(Mgr(st));
  if (!mgr) return nullptr;
  return MgrGetChecksumCallback(st, mgr.get());
}
XPyObject* GetChecksumForPathname(ModState* st, const Arg* a) {
  return GetChecksumForPathnameBody(st, a[0].o);
}

// ---------------------------------------------------------------------------
// Process id, reset and the callback bench.

XPyObject* UpdateThisProcessPid(ModState* st, const Arg*) {
  if (api.cached_pid == -1 && api.PyErr_Occurred()) return nullptr;
  st->globals[G("_gThisProcessPid")].num = api.cached_pid;
  return XPy_NewNone();
}

int ClearClassDict(ModState* st, ClassIndex ci, int slot) {
  XPyObject* cls = ClassObject(st, ci);
  if (cls == nullptr) {
    api.PyErr_Format(api.PyExc_NameError, "name '%s' is not defined", kClassNames[ci]);
    return -1;
  }
  XRef dict(GetClassAttr(st, ci, cls, slot));
  if (!dict) return -1;
  return CallDiscardResult(CallMethod0(dict.get(), XQM_SYM(st, "clear")));
}

XPyObject* Reset(ModState* st, const Arg*) {
  if (SetMutableGlobal(st, G("_gDPrintfFile"), api.Py_None) != 0) return nullptr;
  st->globals[G("_gDPrintfMask")].num = 0;
  if (UpdateThisProcessPid(st, nullptr) == nullptr) return nullptr;
  XRef mgr(Mgr(st));
  if (!mgr || CallDiscardResult(MgrReset(st, mgr.get())) != 0) return nullptr;
  XRef dict(api.PyDict_New());
  if (!dict || SetMutableGlobal(st, G("_gInternalPathnameDict"), dict.get()) != 0) return nullptr;
  // CPerFile: _fPerFileDict, _fByChecksum, _fNewPerFileCreatedCallback.
  if (ClearClassDict(st, kCPerFile, 0) != 0 || ClearClassDict(st, kCPerFile, 1) != 0 ||
      SetClassAttr(st, kCPerFile, ClassObject(st, kCPerFile), 2, api.Py_None) != 0)
    return nullptr;
  // CPerCodeObject: _fPerCodeObjectDict, _fNewPerCodeObjectCreatedCallback.  Records
  // still held in code-object extra slots belong to the generation before this one and
  // are no longer found.
  if (ClearClassDict(st, kCPerCodeObject, 0) != 0 ||
      SetClassAttr(st, kCPerCodeObject, ClassObject(st, kCPerCodeObject), 2, api.Py_None) != 0)
    return nullptr;
  ++st->reset_generation;
  XRef tsdict(GetThreadStateDict(st, nullptr));
  if (!tsdict) return nullptr;
  if (tsdict.get() != api.Py_None) {
    XRef key(GetGlobal(st, G("_gThreadStateDictKey")));
    if (!key || MapPopDiscard(st, tsdict.get(), key.get()) != 0) return nullptr;
  }
  return ResetPerThreadState(st) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* BenchCallback(ModState*, const Arg* a) {
  XPy_ssize_t n = a[2].n > 0 ? a[2].n : 0;
  for (XPy_ssize_t i = 0; i < n; ++i)
    if (CallDiscardResult(Call1(a[0].o, a[1].o)) != 0) return nullptr;
  return api.PyLong_FromSsize_t(n);
}

// ---------------------------------------------------------------------------
// Parameter tables and specs.

constexpr ParamDef kNoParams[] = {{nullptr, 0, Check::kAny, false, 0}};
constexpr ParamDef kDepthParam[] = {PSsize("this_module_depth")};
constexpr ParamDef kGetExtraParams[] = {P("code_object"), PSsize("index")};
constexpr ParamDef kSetExtraParams[] = {P("code_object"), PSsize("index"), P("value")};
constexpr ParamDef kDPrintfFileParams[] = {P("f"), P("fileno"), P("win32_handle")};
constexpr ParamDef kMaskParam[] = {PSsize("mask")};
constexpr ParamDef kDPrintfParams[] = {PSsize("domain"), P("s")};
constexpr ParamDef kCallbackObjParams[] = {P("callback"), P("obj")};
constexpr ParamDef kFrameCodeParams[] = {P("frame"), P("code_object")};
constexpr ParamDef kPathnameStr[] = {P("pathname", Check::kStr)};
constexpr ParamDef kLookupParams[] = {P("pathname", Check::kStr), PDefault("checksum", Check::kStrOrNone)};
constexpr ParamDef kRegisterParams[] = {P("pathname", Check::kStr), PDefault("checksum", Check::kStrOrNone),
                                        PDefault("kind", Check::kIntOrNone)};
constexpr ParamDef kCallbackParam[] = {P("callback")};
constexpr ParamDef kDictParam[] = {P("d", Check::kDict)};
constexpr ParamDef kPathnameAny[] = {P("pathname")};
constexpr ParamDef kFParam[] = {P("f")};
constexpr ParamDef kNonInternalParams[] = {PDefault("depth", Check::kIntOrNone)};
constexpr ParamDef kCountParam[] = {P("count", Check::kInt)};
constexpr ParamDef kBenchParams[] = {P("callback"), P("code_object"), PSsize("n")};

#define XQM_SPEC(var, name, params, n, body) constexpr FuncSpec var = {name, params, n, body, -1}
XQM_SPEC(kGetPidSpec, "_GetPid", kNoParams, 0, GetPid);
XQM_SPEC(kGetThreadIdentSpec, "_GetThreadIdent", kNoParams, 0, GetThreadIdent);
XQM_SPEC(kGetPythonFrameSpec, "_GetPythonFrame", kDepthParam, 1, GetPythonFrame);
XQM_SPEC(kRequestExtraSpec, "_Code_RequestExtraIndexForOwnedRef", kNoParams, 0, CodeRequestExtraIndex);
XQM_SPEC(kGetExtraSpec, "_Code_GetExtra", kGetExtraParams, 2, CodeGetExtra);
XQM_SPEC(kSetExtraSpec, "_Code_SetExtra", kSetExtraParams, 3, CodeSetExtra);
XQM_SPEC(kSetDPrintfFileSpec, "set_dprintf_file", kDPrintfFileParams, 3, SetDPrintfFile);
XQM_SPEC(kSetDPrintfMaskSpec, "set_dprintf_mask", kMaskParam, 1, SetDPrintfMask);
XQM_SPEC(kGetDPrintfMaskSpec, "get_dprintf_mask", kNoParams, 0, GetDPrintfMask);
XQM_SPEC(kDPrintfSpec, "dprintf", kDPrintfParams, 2, DPrintf);
XQM_SPEC(kCallNewObjectCallbackSpec, "_CallNewObjectCallback", kCallbackObjParams, 2, CallNewObjectCallback);
XQM_SPEC(kGetThreadStateDictSpec, "_GetThreadStateDict", kNoParams, 0, GetThreadStateDict);
XQM_SPEC(kFrameCodeMatchesSpec, "_FrameCodeMatches", kFrameCodeParams, 2, FrameCodeMatches);
XQM_SPEC(kGetPathnameKindSpec, "GetPathnameKind", kPathnameStr, 1, GetPathnameKind);
XQM_SPEC(kLookupSpec, "lookup_canonical_pathname", kLookupParams, 2, LookupCanonicalPathname);
XQM_SPEC(kRegisterSpec, "register_canonical_pathname", kRegisterParams, 3, RegisterCanonicalPathname);
XQM_SPEC(kGetSpec, "get_canonical_pathname", kLookupParams, 2, GetCanonicalPathname);
XQM_SPEC(kSetChecksumCallbackSpec, "set_checksum_callback", kCallbackParam, 1, SetChecksumCallback);
XQM_SPEC(kGetChecksumCallbackSpec, "get_checksum_callback", kNoParams, 0, GetChecksumCallback);
XQM_SPEC(kGetChecksumSpec, "_get_checksum_for_pathname", kPathnameStr, 1, GetChecksumForPathname);
XQM_SPEC(kSetInternalDictSpec, "SetInternalPathnameDict", kDictParam, 1, SetInternalPathnameDict);
XQM_SPEC(kIsInternalPathnameSpec, "IsInternalPathname", kPathnameAny, 1, IsInternalPathname);
XQM_SPEC(kIsInternalFrameSpec, "IsInternalFrame", kFParam, 1, IsInternalFrame);
XQM_SPEC(kGetNonInternalFrameSpec, "GetNonInternalFrame", kNonInternalParams, 1, GetNonInternalFrame);
XQM_SPEC(kResetSpec, "reset", kNoParams, 0, Reset);
XQM_SPEC(kUpdatePidSpec, "UpdateThisProcessPid", kNoParams, 0, UpdateThisProcessPid);
XQM_SPEC(kAddTracingSpec, "AddToThreadStateTracing", kCountParam, 1, AddToThreadStateTracing);
XQM_SPEC(kBenchSpec, "_bench_callback", kBenchParams, 3, BenchCallback);
#undef XQM_SPEC

struct Def {
  const FuncSpec* spec;
  XPyVectorcallFunc entry;
  int global;
};
#define XQM_D(spec) {&spec, &Entry<spec>, G(spec.name)}
// The def statements in groups, each group where its statements stand in the module body.
constexpr Def kGroup0[] = {XQM_D(kGetPidSpec), XQM_D(kGetThreadIdentSpec), XQM_D(kGetPythonFrameSpec),
                           XQM_D(kRequestExtraSpec), XQM_D(kGetExtraSpec), XQM_D(kSetExtraSpec)};
constexpr Def kGroup1[] = {XQM_D(kSetDPrintfFileSpec), XQM_D(kSetDPrintfMaskSpec), XQM_D(kGetDPrintfMaskSpec),
                           XQM_D(kDPrintfSpec), XQM_D(kCallNewObjectCallbackSpec)};
constexpr Def kGroup2[] = {XQM_D(kGetThreadStateDictSpec)};
constexpr Def kGroup3[] = {XQM_D(kFrameCodeMatchesSpec)};
constexpr Def kGroup4[] = {XQM_D(kGetPathnameKindSpec)};
constexpr Def kGroup5[] = {XQM_D(kLookupSpec), XQM_D(kRegisterSpec), XQM_D(kGetSpec),
                           XQM_D(kSetChecksumCallbackSpec), XQM_D(kGetChecksumCallbackSpec),
                           XQM_D(kGetChecksumSpec)};
constexpr Def kGroup6[] = {XQM_D(kSetInternalDictSpec), XQM_D(kIsInternalPathnameSpec), XQM_D(kIsInternalFrameSpec),
                           XQM_D(kGetNonInternalFrameSpec), XQM_D(kResetSpec), XQM_D(kUpdatePidSpec),
                           XQM_D(kAddTracingSpec), XQM_D(kBenchSpec)};
#undef XQM_D

struct Group {
  const Def* defs;
  int count;
};
template <std::size_t N>
constexpr Group GroupOf(const Def (&defs)[N]) {
  return {defs, int(N)};
}
constexpr Group kGroups[] = {GroupOf(kGroup0), GroupOf(kGroup1), GroupOf(kGroup2), GroupOf(kGroup3),
                             GroupOf(kGroup4), GroupOf(kGroup5), GroupOf(kGroup6)};

}  // namespace

bool ViewText(XPyObject* text, TextView* view) {
  view->p = api.PyUnicode_AsUTF8AndSize(text, &view->n);
  if (view->p != nullptr) return true;
  // Lone surrogates have no UTF-8 form; their surrogate-pass bytes keep every ASCII
  // character where it was, which is all the tests on pathnames look at.
  api.PyErr_Clear();
  view->hold = XRef(api.PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!view->hold) return false;
  view->p = api.PyBytes_AsString(view->hold.get());
  view->n = api.PyBytes_Size(view->hold.get());
  return view->p != nullptr;
}

XPy_ssize_t PathnameKind(ModState* st, XPyObject* pathname) {
  if (!IsStr(pathname)) {
    api.PyErr_Format(api.PyExc_TypeError, "expected str, got %.200R", XPy_TypeOf(pathname));
    return -1;
  }
  TextView v;
  if (!ViewText(pathname, &v)) return -1;
  auto starts = [&](const char* prefix) {
    std::size_t len = std::strlen(prefix);
    return std::size_t(v.n) >= len && std::memcmp(v.p, prefix, len) == 0;
  };
  int kind;
  if (v.n == 0)
    kind = G("kPseudoPathname");
  else if (starts("<frozen ") && v.p[v.n - 1] == '>')
    kind = G("kFrozenImportLibPathname");
  else if (v.p[0] == '<' && v.p[v.n - 1] == '>')
    kind = G("kPseudoPathname");
  else if (starts("x-zirkide-python-shell://"))
    kind = G("kZirkShellPathname");
  else
    kind = G("kRegularPathname");
  return st->globals[kind].num;
}

XPyObject* GetPathnameKindBody(ModState* st, XPyObject* pathname) {
  XPy_ssize_t kind = PathnameKind(st, pathname);
  return kind == -1 && api.PyErr_Occurred() ? nullptr : api.PyLong_FromSsize_t(kind);
}

XPyObject* IsInternalPathnameBody(ModState* st, XPyObject* pathname) {
  if (pathname == api.Py_None || !XPy_IsInstanceOf(pathname, XQM_BUILTIN(st, "str"))) return XPy_NewBool(false);
  XRef key = XRef::borrow(pathname);
  int win32 = IsWin32(st);
  if (win32 < 0) return nullptr;
  if (win32) {
    key = XRef(CallMethod0(pathname, XQM_SYM(st, "lower")));
    if (!key) return nullptr;
  }
  XRef dict(GetGlobal(st, G("_gInternalPathnameDict")));
  if (!dict) return nullptr;
  int found = api.PySequence_Contains(dict.get(), key.get());
  return found < 0 ? nullptr : XPy_NewBool(found == 1);
}

int DefModuleFunctions(ModState* st, int group) {
  const Group& g = kGroups[group];
  for (int i = 0; i < g.count; ++i) {
    XRef func(DefExec(st, *g.defs[i].spec, g.defs[i].entry));
    if (!func || SetFinalGlobal(st, g.defs[i].global, func.get()) != 0) return -1;
  }
  return 0;
}

XPyObject* CallNewObjectCallbackBody(ModState* st, XPyObject* callback, XPyObject* obj) {
  if (callback == api.Py_None) return XPy_NewNone();
  XRef one(api.PyLong_FromSsize_t(1));
  XRef minus_one(api.PyLong_FromSsize_t(-1));
  if (!one || !minus_one) return nullptr;
  if (AddToTracing(st, one.get()) != 0) return nullptr;
  XRef result(Call1(callback, obj));
  XPyObject* raised = result ? nullptr : api.PyErr_GetRaisedException();
  if (AddToTracing(st, minus_one.get()) != 0) {
    XPy_DoXDecRef(raised);
    return nullptr;
  }
  if (raised != nullptr) {
    api.PyErr_SetRaisedException(raised);
    return nullptr;
  }
  return XPy_NewNone();
}

}  // namespace xqm
