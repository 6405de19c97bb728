// Per-file and per-code-object monitoring state of xquickmonitor: the canonical
// pathname manager with its name normalisation and file identity, the per-file
// records with their checksum sets, and the per-code-object records kept in code
// objects' extra slots.
#include "debug/tserver/xquickmonitor/internal.h"

namespace xqm {
namespace {

constexpr ParamDef kSelfParam = {"self", XPy_T_OBJECT_EX, Check::kSelf, false, 0};
constexpr ParamDef kClsParam = {"cls", XPy_T_OBJECT_EX, Check::kAny, false, 0};

int IsNone(XPyObject* o) { return o == api.Py_None; }

// An exception pending now that is an instance of `type`: cleared, and true.
bool ClearIfMatches(XPyObject* type) {
  // PyErr_GetRaisedException takes the pending exception out of the interpreter and hands over its
  // reference, so both outcomes must settle it: a match drops the reference, and a mismatch gives
  // it back through PyErr_SetRaisedException. With nothing pending the result is false.
  XPyObject* raised = api.PyErr_GetRaisedException();
  if (raised == nullptr) return false;
  if (api.PyErr_GivenExceptionMatches(raised, type)) {
    XPy_DoDecRef(raised);
    return true;
  }
  api.PyErr_SetRaisedException(raised);
  return false;
}

XPyObject* Lower(ModState* st, XPyObject* text) { return CallMethod0(text, XQM_SYM(st, "lower")); }

// Builds the equivalent of text[:-1], so "mod.pyc" becomes "mod.py". Going through
// PyObject_GetItem lets a value that is not a str answer the slice in its own way.
XPyObject* WithoutLastCharacter(XPyObject* text) {
  XRef minus_one(api.PyLong_FromSsize_t(-1));
  if (!minus_one) return nullptr;
  XRef slice(api.PySlice_New(api.Py_None, minus_one.get(), api.Py_None));
  if (!slice) return nullptr;
  return api.PyObject_GetItem(text, slice.get());
}

// A name ending in ".pyc" or ".pyo", in any case, without its last character.
XPyObject* PrunePycPyo(ModState* st, XPyObject* pathname) {
  if (IsStr(pathname)) {
    TextView v;
    if (!ViewText(pathname, &v)) return nullptr;
    // The tail is read from offset n - 4, so a shorter text has to leave here. Exactly four bytes
    // is enough: ".pyc" itself becomes ".py".
    if (v.n < 4) return XPy_NewRef(pathname);
    char tail[4];
    for (int i = 0; i < 4; ++i) {
      char c = v.p[v.n - 4 + i];
      // Folding by hand is enough because the suffixes are ASCII; bytes of a multi-byte character
      // can never equal them. The folded copy serves the comparison alone, so "Foo.PYC" yields
      // "Foo.PY" with its case kept.
      tail[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    bool compiled = std::memcmp(tail, ".pyc", 4) == 0 || std::memcmp(tail, ".pyo", 4) == 0;
    return compiled ? WithoutLastCharacter(pathname) : XPy_NewRef(pathname);
  }
  // Any other value answers the same operations as the text would, or fails with them.
  XRef lower(Lower(st, pathname));
  if (!lower) return nullptr;
  for (const char* suffix : {".pyc", ".pyo"}) {
    XRef ends(CallMethod1(lower.get(), XQM_SYM(st, "endswith"),
                          suffix[3] == 'c' ? XQM_LIT(st, ".pyc") : XQM_LIT(st, ".pyo")));
    if (!ends) return nullptr;
    int truth = api.PyObject_IsTrue(ends.get());
    if (truth < 0) return nullptr;
    // The suffix is tested on the lowered copy but the cut is made on the original value, which
    // keeps the result's case the same as on the str path.
    if (truth) return WithoutLastCharacter(pathname);
  }
  return XPy_NewRef(pathname);
}

XPyObject* OsPathAbspath(ModState* st, XPyObject* pathname) {
  XRef path(api.PyObject_GetAttr(BorrowGlobal(st, G("os")), XQM_SYM(st, "path")));
  if (!path) return nullptr;
  return CallMethod1(path.get(), XQM_SYM(st, "abspath"), pathname);
}

// ---------------------------------------------------------------------------
// _CCanonicalPathnameMgr.

enum MgrField { fByName, fByUniqueFileno, fByChecksum, fNotFoundCache, fChecksumCallback };

void* MgrData(ModState* st, XPyObject* self) { return InstanceData(st, kCCanonicalPathnameMgr, self); }

// Returns a new reference to one manager field, or null with an exception set. The function hides
// the enum of the same name, which is why field indices travel as plain int.
XPyObject* MgrField(ModState* st, XPyObject* self, int field) {
  void* data = MgrData(st, self);
  if (data == nullptr) return nullptr;
  return GetObjField(self, data, field);
}

// Looks a key up in one of the manager's maps. Callers read the result in three ways: null is a
// failure, None means the key is absent, and anything else is the stored value.
XPyObject* MgrMapGet(ModState* st, XPyObject* self, int field, XPyObject* key) {
  XRef map(MgrField(st, self, field));
  if (!map) return nullptr;
  return MapGet(st, map.get(), key);
}

XPyObject* MgrStat(ModState* st, XPyObject* abs_pathname) {
  XRef stat(api.PyObject_GetAttr(BorrowGlobal(st, G("os")), XQM_SYM(st, "stat")));
  if (!stat) return nullptr;
  XPyObject* result = Call1(stat.get(), abs_pathname);
  // An OSError of any kind becomes None, so a path that may not be read counts as not found just
  // like a missing one. Other exceptions stay pending and surface as null.
  if (result == nullptr && ClearIfMatches(XQM_BUILTIN(st, "OSError"))) return XPy_NewNone();
  return result;
}

// 1, 0, or -1 on failure; `win32` is the platform test when the caller made it.
int IsObviousAbsPathname(ModState* st, XPyObject* pathname, int win32 = -1) {
  TextView v;
  if (!ViewText(pathname, &v)) return -1;
  // An empty name is not absolute, and leaving here also keeps the reads of the first byte below
  // within the text.
  if (v.n == 0) return 0;
  if (win32 < 0) win32 = IsWin32(st);
  if (win32 < 0) return -1;
  if (!win32) return v.p[0] == '/';
  // The first characters as ASCII codes (-1 for any other), and the length in
  // characters: UTF-8 continuation bytes start no character.
  int chars[4] = {-1, -1, -1, -1};
  XPy_ssize_t n = 0;
  for (XPy_ssize_t i = 0; i < v.n; ++i) {
    unsigned char c = static_cast<unsigned char>(v.p[i]);
    if ((c & 0xC0) == 0x80) continue;
    // A character outside ASCII is recorded as -1, which matches no separator, colon or question
    // mark, but it still counts towards the length. Positions therefore mean characters, as they
    // would for indexing in Python.
    if (n < 4) chars[n] = c < 0x80 ? c : -1;
    ++n;
  }
  auto sep = [](int c) { return c == '\\' || c == '/'; };
  // Accepts the extended-length prefix with either slash, for example "//?/C:/x". It has to be
  // tested before the share form below, which would ask for further separators.
  if (n >= 4 && sep(chars[0]) && sep(chars[1]) && chars[2] == '?' && sep(chars[3])) return 1;
  // A network path counts once it has a separator after the share name. In "\\server\share\x" the
  // two leading separators start the count at 2, the one after "server" makes 3 and the one after
  // "share" makes 4. "\\server\share" stops at 3 and ends up as not obvious. Starting at byte 2 is
  // right because the first two characters are known to be single-byte separators.
  if (n >= 2 && sep(chars[0]) && sep(chars[1])) {
    int sep_count = 2;
    for (XPy_ssize_t i = 2; i < v.n; ++i) {
      if (sep(static_cast<unsigned char>(v.p[i])) && ++sep_count == 4) return 1;
    }
  }
  // Demands a separator after the colon: "C:\x" is accepted, while "C:x" is relative to the
  // drive's current directory and "C:" is too short, so both give 0. The drive character itself is
  // not checked.
  return n >= 3 && chars[1] == ':' && sep(chars[2]) ? 1 : 0;
}

// The expansion is best effort. Off Windows, when the win32 global is None, or when
// GetLongPathName raises an Exception, the name comes back unchanged. Exceptions outside that
// class, such as KeyboardInterrupt, still propagate.
XPyObject* WindowsLongPathName(ModState* st, XPyObject* pathname) {
  int win32 = IsWin32(st);
  if (win32 < 0) return nullptr;
  if (!win32) return XPy_NewRef(pathname);
  XPyObject* module = BorrowGlobal(st, G("win32"));
  if (module == nullptr) return nullptr;
  if (module == api.Py_None) return XPy_NewRef(pathname);
  XPyObject* result = CallMethod1(module, XQM_SYM(st, "GetLongPathName"), pathname);
  if (result == nullptr && ClearIfMatches(XQM_BUILTIN(st, "Exception"))) return XPy_NewRef(pathname);
  return result;
}

// Produces the key under which a file is known in fByName. Spellings that differ by a compiled
// suffix, and on Windows also by case, share one key, so lookups and registrations must both come
// through here.
XPyObject* AbsnameForCanonical(ModState* st, XPyObject* pathname) {
  XRef pruned(PrunePycPyo(st, pathname));
  if (!pruned) return nullptr;
  int win32 = IsWin32(st);
  // A failed platform test is folded into -1 here, so the single check below covers both calls,
  // and the name test is not run with an exception pending.
  int obvious = win32 < 0 ? -1 : IsObviousAbsPathname(st, pruned.get(), win32);
  if (obvious < 0) return nullptr;
  if (obvious) {
    // A name that is already absolute skips abspath, which saves the call but also means it is not
    // normalised: "/a/../b.pyc" becomes "/a/../b.py". On Windows "C:/Src/M.pyc" becomes
    // "c:\src\m.py" by replacing the slashes and lowering.
    if (!win32) return pruned.release();
    XRef back(CallMethod2(pruned.get(), XQM_SYM(st, "replace"), XQM_LIT(st, "/"), XQM_LIT(st, "\\")));
    if (!back) return nullptr;
    return Lower(st, back.get());
  }
  XRef abs(OsPathAbspath(st, pruned.get()));
  if (!abs || !win32) return abs.release();
  XRef lower(Lower(st, abs.get()));
  if (!lower) return nullptr;
  XRef long_name(WindowsLongPathName(st, lower.get()));
  if (!long_name) return nullptr;
  // Lowered a second time because the long form can come back with the case stored on disk, and a
  // mixed-case key would not match the one made for the same file elsewhere.
  return Lower(st, long_name.get());
}

// Identifies a file by (st_dev, st_ino), so that links to the same file compare equal, and gives
// None for a file that cannot be found. Failures are remembered in fNotFoundCache to spare
// repeated stat calls; successes are not cached here.
XPyObject* UniqueFileno(ModState* st, XPyObject* self, XPyObject* abs_pathname) {
  XRef monotonic(api.PyObject_GetAttr(BorrowGlobal(st, G("time")), XQM_SYM(st, "monotonic")));
  if (!monotonic) return nullptr;
  XRef now(Call0(monotonic.get()));
  if (!now) return nullptr;
  XRef cache(MgrField(st, self, fNotFoundCache));
  if (!cache) return nullptr;
  XRef cached_at(MapGet(st, cache.get(), abs_pathname));
  if (!cached_at) return nullptr;
  if (!IsNone(cached_at.get())) {
    XRef age(api.PyNumber_Subtract(now.get(), cached_at.get()));
    if (!age) return nullptr;
    // Index 0 is the position of kNotFoundTtlSeconds in kMgrAttrs, set to 3 in
    // CanonicalPathnameMgrScopeExec. A path missed at 100.0 is still answered with None at 102.5,
    // as 2.5 < 3. At 103.0 the age is no longer below 3, so the entry is dropped and stat runs
    // again. A file created in between can stay unseen until then.
    XRef ttl(GetClassAttr(st, kCCanonicalPathnameMgr, XPy_TypeOf(self), 0));
    if (!ttl) return nullptr;
    int fresh = api.PyObject_RichCompareBool(age.get(), ttl.get(), kXPyLT);
    if (fresh < 0) return nullptr;
    if (fresh) return XPy_NewNone();
    if (MapPopDiscard(st, cache.get(), abs_pathname) != 0) return nullptr;
  }
  XRef status(MgrStat(st, abs_pathname));
  if (!status) return nullptr;
  if (IsNone(status.get())) {
    // Stores the time read on entry, before stat ran, so the time spent in a slow stat already
    // counts towards the entry's age.
    if (api.PyObject_SetItem(cache.get(), abs_pathname, now.get()) != 0) return nullptr;
    return XPy_NewNone();
  }
  XRef dev(api.PyObject_GetAttr(status.get(), XQM_SYM(st, "st_dev")));
  if (!dev) return nullptr;
  XRef ino(api.PyObject_GetAttr(status.get(), XQM_SYM(st, "st_ino")));
  if (!ino) return nullptr;
  XPyObject* pair = api.PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  // PyTuple_SetItem takes over the reference it is given, hence release(): the locals must not
  // drop dev and ino a second time.
  api.PyTuple_SetItem(pair, 0, dev.release());
  api.PyTuple_SetItem(pair, 1, ino.release());
  return pair;
}

// The first value stored under a key wins. MgrRegister relies on this so that a canonical name
// already handed out for a file identity or checksum is not replaced by a later one.
int SetDefault(ModState* st, XPyObject* map, XPyObject* key, XPyObject* value) {
  return CallDiscardResult(CallMethod2(map, XQM_SYM(st, "setdefault"), key, value));
}

}  // namespace

// Searches from the strongest evidence to the weakest: the normalised name, then the file's
// identity, then the checksum. None means unknown. No name is recorded here, though UniqueFileno
// may still change the not-found cache.
XPyObject* MgrLookup(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum) {
  XPy_ssize_t kind = PathnameKind(st, pathname);
  // -1 can be a genuine return value, so it counts as a failure only together with a pending
  // exception.
  if (kind == -1 && api.PyErr_Occurred()) return nullptr;
  // A pseudo pathname has no canonical name and gives None. Other kinds that are not regular are
  // their own canonical name and come back as given, without touching the file system.
  if (kind == st->globals[G("kPseudoPathname")].num) return XPy_NewNone();
  if (kind != st->globals[G("kRegularPathname")].num) return XPy_NewRef(pathname);
  XRef abs(AbsnameForCanonical(st, pathname));
  if (!abs) return nullptr;
  XRef canonical(MgrMapGet(st, self, fByName, abs.get()));
  // One release() serves two cases: null when the look-up failed, and the stored name when it
  // succeeded. The same pattern recurs below.
  if (!canonical || !IsNone(canonical.get())) return canonical.release();
  XRef fileno(UniqueFileno(st, self, abs.get()));
  if (!fileno) return nullptr;
  if (!IsNone(fileno.get())) {
    canonical = XRef(MgrMapGet(st, self, fByUniqueFileno, fileno.get()));
    if (!canonical || !IsNone(canonical.get())) return canonical.release();
  }
  // Judged by truth, so an empty checksum is treated like None and cannot link unrelated files.
  int given = api.PyObject_IsTrue(checksum);
  if (given < 0) return nullptr;
  if (!given) return XPy_NewNone();
  return MgrMapGet(st, self, fByChecksum, checksum);
}

// Settles the canonical name of a path and records it in the three maps. It repeats the searches
// of MgrLookup, so it can be called without a look-up before it, and a name already known is
// returned with no map changed. An explicit kind is used as it is, without classifying the path
// again.
XPyObject* MgrRegister(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum,
                       XPyObject* kind_obj) {
  XPy_ssize_t kind;
  if (IsNone(kind_obj)) {
    kind = PathnameKind(st, pathname);
  } else {
    kind = api.PyLong_AsSsize_t(kind_obj);
  }
  if (kind == -1 && api.PyErr_Occurred()) return nullptr;
  if (kind == st->globals[G("kPseudoPathname")].num) return XPy_NewNone();
  if (kind != st->globals[G("kRegularPathname")].num) return XPy_NewRef(pathname);
  XRef abs(AbsnameForCanonical(st, pathname));
  if (!abs) return nullptr;
  XRef known(MgrMapGet(st, self, fByName, abs.get()));
  if (!known || !IsNone(known.get())) return known.release();
  XRef fileno(UniqueFileno(st, self, abs.get()));
  if (!fileno) return nullptr;
  XRef canonical = IsNone(fileno.get()) ? XRef(XPy_NewNone()) : XRef(MgrMapGet(st, self, fByUniqueFileno, fileno.get()));
  if (!canonical) return nullptr;
  int given = api.PyObject_IsTrue(checksum);
  if (given < 0) return nullptr;
  if (IsNone(canonical.get()) && given) {
    canonical = XRef(MgrMapGet(st, self, fByChecksum, checksum));
    if (!canonical) return nullptr;
  }
  // With no match by identity or checksum, the path becomes its own canonical name. Example:
  // "/a/x.py" is registered first and maps to itself; "/b/x.py", a hard link to it, then has the
  // same (st_dev, st_ino), so fByName maps "/b/x.py" to "/a/x.py".
  if (IsNone(canonical.get())) canonical = XRef::borrow(abs.get());
  XRef by_name(MgrField(st, self, fByName));
  if (!by_name || api.PyObject_SetItem(by_name.get(), abs.get(), canonical.get()) != 0) return nullptr;
  if (!IsNone(fileno.get())) {
    XRef by_fileno(MgrField(st, self, fByUniqueFileno));
    // Adds an entry when the match came from the checksum or was the path itself. When it came
    // from this very identity, the entry exists and stays as it is.
    if (!by_fileno || SetDefault(st, by_fileno.get(), fileno.get(), canonical.get()) != 0) return nullptr;
  }
  if (given) {
    XRef by_checksum(MgrField(st, self, fByChecksum));
    // The checksum may already lead to another canonical name, since identity is tried first. That
    // older link is kept, even though this call returns a different name.
    if (!by_checksum || SetDefault(st, by_checksum.get(), checksum, canonical.get()) != 0) return nullptr;
  }
  return canonical.release();
}

// Get is look up, then register if unknown. The kind is tested here first because MgrLookup
// answers None for a pseudo pathname too, which could not be told from a regular path not yet
// seen.
XPyObject* MgrGet(ModState* st, XPyObject* self, XPyObject* pathname, XPyObject* checksum) {
  XPy_ssize_t kind = PathnameKind(st, pathname);
  if (kind == -1 && api.PyErr_Occurred()) return nullptr;
  if (kind == st->globals[G("kPseudoPathname")].num) return XPy_NewNone();
  if (kind != st->globals[G("kRegularPathname")].num) return XPy_NewRef(pathname);
  XRef canonical(MgrLookup(st, self, pathname, checksum));
  if (!canonical || !IsNone(canonical.get())) return canonical.release();
  XRef kind_obj(api.PyLong_FromSsize_t(kind));
  if (!kind_obj) return nullptr;
  // The kind is passed on to spare classifying again. The second file identity query costs no stat
  // for a missing file while the entry left by MgrLookup is still fresh.
  return MgrRegister(st, self, pathname, checksum, kind_obj.get());
}

// Empties the maps in place instead of replacing them, so code holding one of the dicts sees it
// emptied. The checksum callback goes as well and has to be set again afterwards. A failure part
// way leaves the earlier maps already cleared.
XPyObject* MgrReset(ModState* st, XPyObject* self) {
  for (int field : {fByName, fByUniqueFileno, fByChecksum, fNotFoundCache}) {
    XRef map(MgrField(st, self, field));
    if (!map || CallDiscardResult(CallMethod0(map.get(), XQM_SYM(st, "clear"))) != 0) return nullptr;
  }
  void* data = MgrData(st, self);
  if (data == nullptr) return nullptr;
  SetObjField(self, data, fChecksumCallback, api.Py_None);
  return XPy_NewNone();
}

XPyObject* MgrSetChecksumCallback(ModState* st, XPyObject* self, XPyObject* callback) {
  void* data = MgrData(st, self);
  if (data == nullptr) return nullptr;
  SetObjField(self, data, fChecksumCallback, callback);
  return XPy_NewNone();
}

XPyObject* MgrGetChecksumCallback(ModState* st, XPyObject* self) {
  return MgrField(st, self, fChecksumCallback);
}

XPyObject* MgrGetChecksumForPathname(ModState* st, XPyObject* self, XPyObject* pathname) {
  XRef callback(MgrField(st, self, fChecksumCallback));
  // Without a callback the checksum is None, which the rest of the code reads as "no checksum":
  // such files are matched by name and identity alone and are not indexed by checksum.
  if (!callback || IsNone(callback.get())) return callback.release();
  return Call1(callback.get(), pathname);
}

XPyObject* GetCanonicalPathnameBody(ModState* st, XPyObject* pathname, XPyObject* checksum) {
  // The manager is looked up as a module global on each call, so replacing that global takes
  // effect at once. GetChecksumForPathnameBody works in the same way.
  XRef mgr(GetGlobal(st, G("_gCanonicalPathnameMgr")));
  if (!mgr) return nullptr;
  return MgrGet(st, mgr.get(), pathname, checksum);
}

XPyObject* GetChecksumForPathnameBody(ModState* st, XPyObject* pathname) {
  XRef mgr(GetGlobal(st, G("_gCanonicalPathnameMgr")));
  if (!mgr) return nullptr;
  return MgrGetChecksumForPathname(st, mgr.get(), pathname);
}

namespace {

XPyObject* MgrInit(ModState* st, const Arg* a) {
  void* data = MgrData(st, a[0].o);
  if (data == nullptr) return nullptr;
  // Each map gets a dict of its own. Unlike MgrReset, running this again installs new dicts and
  // leaves the old ones untouched for anyone still holding them.
  for (int field : {fByName, fByUniqueFileno, fByChecksum, fNotFoundCache}) {
    XRef dict(api.PyDict_New());
    if (!dict) return nullptr;
    SetObjField(a[0].o, data, field, dict.get());
  }
  SetObjField(a[0].o, data, fChecksumCallback, api.Py_None);
  return XPy_NewNone();
}
// These entry functions adapt the argument array to the bodies above. a[0] is self and the later
// indices follow the order of the spec's parameter table, so reordering a table means changing the
// indices here too.
XPyObject* MgrResetEntry(ModState* st, const Arg* a) { return MgrReset(st, a[0].o); }
XPyObject* MgrAbsPath(ModState* st, const Arg* a) { return OsPathAbspath(st, a[1].o); }
XPyObject* MgrStatEntry(ModState* st, const Arg* a) { return MgrStat(st, a[1].o); }
XPyObject* MgrPrune(ModState* st, const Arg* a) { return PrunePycPyo(st, a[1].o); }
XPyObject* MgrLongPathName(ModState* st, const Arg* a) { return WindowsLongPathName(st, a[1].o); }
XPyObject* MgrIsObvious(ModState* st, const Arg* a) {
  int r = IsObviousAbsPathname(st, a[1].o);
  // Turns the three-way result into Python terms: negative is a pending exception, and 1 and 0
  // become True and False.
  return r < 0 ? nullptr : XPy_NewBool(r == 1);
}
XPyObject* MgrAbsname(ModState* st, const Arg* a) { return AbsnameForCanonical(st, a[1].o); }
XPyObject* MgrFileno(ModState* st, const Arg* a) { return UniqueFileno(st, a[0].o, a[1].o); }
XPyObject* MgrLookupEntry(ModState* st, const Arg* a) { return MgrLookup(st, a[0].o, a[1].o, a[2].o); }
XPyObject* MgrRegisterEntry(ModState* st, const Arg* a) {
  return MgrRegister(st, a[0].o, a[1].o, a[2].o, a[3].o);
}
XPyObject* MgrGetEntry(ModState* st, const Arg* a) { return MgrGet(st, a[0].o, a[1].o, a[2].o); }
XPyObject* MgrSetCallbackEntry(ModState* st, const Arg* a) {
  return MgrSetChecksumCallback(st, a[0].o, a[1].o);
}
XPyObject* MgrGetCallbackEntry(ModState* st, const Arg* a) { return MgrGetChecksumCallback(st, a[0].o); }
XPyObject* MgrChecksumEntry(ModState* st, const Arg* a) {
  return MgrGetChecksumForPathname(st, a[0].o, a[1].o);
}

constexpr ParamDef kMgrSelf[] = {kSelfParam};
constexpr ParamDef kMgrPathname[] = {kSelfParam, P("pathname", Check::kStr)};
constexpr ParamDef kMgrAbsPathname[] = {kSelfParam, P("abs_pathname", Check::kStr)};
constexpr ParamDef kMgrLookupParams[] = {kSelfParam, P("pathname", Check::kStr),
                                         PDefault("checksum", Check::kStrOrNone, 0)};
constexpr ParamDef kMgrRegisterParams[] = {kSelfParam, P("pathname", Check::kStr),
                                           PDefault("checksum", Check::kStrOrNone, 0),
                                           PDefault("kind", Check::kIntOrNone, 0)};
constexpr ParamDef kMgrCallback[] = {kSelfParam, P("callback")};

// The count n is written by hand and has to match the length of the parameter array:
// kMgrRegisterParams holds four entries, so its spec says 4. The name is joined from adjacent
// literals, giving for example "_CCanonicalPathnameMgr_Reset".
#define XQM_MGR(var, method, params, n, body) \
  constexpr FuncSpec var = {"_CCanonicalPathnameMgr_" method, params, n, body, kCCanonicalPathnameMgr}
XQM_MGR(kMgrInitSpec, "__init__", kMgrSelf, 1, MgrInit);
XQM_MGR(kMgrResetSpec, "Reset", kMgrSelf, 1, MgrResetEntry);
XQM_MGR(kMgrAbsPathSpec, "_AbsPath", kMgrPathname, 2, MgrAbsPath);
XQM_MGR(kMgrStatSpec, "_Stat", kMgrAbsPathname, 2, MgrStatEntry);
XQM_MGR(kMgrPruneSpec, "_PrunePycPyo", kMgrPathname, 2, MgrPrune);
XQM_MGR(kMgrLongSpec, "_GetWindowsLongPathName", kMgrPathname, 2, MgrLongPathName);
XQM_MGR(kMgrObviousSpec, "_IsObviousAbsPathname", kMgrPathname, 2, MgrIsObvious);
XQM_MGR(kMgrAbsnameSpec, "_GetAbsnameForCanonical", kMgrPathname, 2, MgrAbsname);
XQM_MGR(kMgrFilenoSpec, "_GetUniqueFileno", kMgrAbsPathname, 2, MgrFileno);
XQM_MGR(kMgrLookupSpec, "Lookup", kMgrLookupParams, 3, MgrLookupEntry);
XQM_MGR(kMgrRegisterSpec, "Register", kMgrRegisterParams, 4, MgrRegisterEntry);
XQM_MGR(kMgrGetSpec, "Get", kMgrLookupParams, 3, MgrGetEntry);
XQM_MGR(kMgrSetCallbackSpec, "SetChecksumCallback", kMgrCallback, 2, MgrSetCallbackEntry);
XQM_MGR(kMgrGetCallbackSpec, "GetChecksumCallback", kMgrSelf, 1, MgrGetCallbackEntry);
XQM_MGR(kMgrChecksumSpec, "GetChecksumForPathname", kMgrPathname, 2, MgrChecksumEntry);
#undef XQM_MGR

// kNotFoundTtlSeconds has to stay first because UniqueFileno reads it by index 0. An entry with a
// null function is plain data, whose value ClassStatement takes from the list given by the scope
// function.
constexpr AttrDef kMgrAttrs[] = {
    {"kNotFoundTtlSeconds", AttrKind::kFinalData, nullptr, nullptr},
    XQM_METHOD("__init__", kMgrInitSpec),
    XQM_METHOD("Reset", kMgrResetSpec),
    XQM_METHOD("_AbsPath", kMgrAbsPathSpec),
    XQM_METHOD("_Stat", kMgrStatSpec),
    XQM_METHOD("_PrunePycPyo", kMgrPruneSpec),
    XQM_METHOD("_GetWindowsLongPathName", kMgrLongSpec),
    XQM_METHOD("_IsObviousAbsPathname", kMgrObviousSpec),
    XQM_METHOD("_GetAbsnameForCanonical", kMgrAbsnameSpec),
    XQM_METHOD("_GetUniqueFileno", kMgrFilenoSpec),
    XQM_METHOD("Lookup", kMgrLookupSpec),
    XQM_METHOD("Register", kMgrRegisterSpec),
    XQM_METHOD("Get", kMgrGetSpec),
    XQM_METHOD("SetChecksumCallback", kMgrSetCallbackSpec),
    XQM_METHOD("GetChecksumCallback", kMgrGetCallbackSpec),
    XQM_METHOD("GetChecksumForPathname", kMgrChecksumSpec)};
// The order must follow the MgrField enum, whose values serve as indices into these fields. Adding
// a field also means raising the count of 5 in kMgrClass.
constexpr FieldDef kMgrFields[] = {{"fByName", FieldKind::kObject},
                                   {"fByUniqueFileno", FieldKind::kObject},
                                   {"fByChecksum", FieldKind::kObject},
                                   {"fNotFoundCache", FieldKind::kObject},
                                   {"fChecksumCallback", FieldKind::kObject}};
constexpr ClassDef kMgrClass = {kCCanonicalPathnameMgr, kMgrFields, 5, 0, kMgrAttrs,
                                XQM_COUNT(kMgrAttrs), false};

// ---------------------------------------------------------------------------
// CPerFile.

enum PerFileField { fCanonicalPathname, fBpSetByLineno, fKnownPerCodeObjects, fChecksum };
// Positions of the class data at the head of kPerFileAttrs. GetClassAttr and SetClassAttr are
// given these numbers, so the enum and the table must change together.
enum PerFileAttr { a_fPerFileDict, a_fByChecksum, a_fNewPerFileCreatedCallback };

int SetAdd(ModState* st, XPyObject* set, XPyObject* item) {
  // The direct call is taken for an exact set; any other type, subclasses included, goes through
  // its own method so that an override is honoured.
  if (XPy_TypeOf(set) == api.PySet_Type_ptr) return api.PySet_Add(set, item);
  return CallDiscardResult(CallMethod1(set, XQM_SYM(st, "add"), item));
}
int SetDiscard(ModState* st, XPyObject* set, XPyObject* item) {
  // PySet_Discard gives 1 when the item was present and 0 when it was not. Both are success here,
  // so discarding something absent is not an error.
  if (XPy_TypeOf(set) == api.PySet_Type_ptr) return api.PySet_Discard(set, item) < 0 ? -1 : 0;
  return CallDiscardResult(CallMethod1(set, XQM_SYM(st, "discard"), item));
}

XPyObject* PerFileField(ModState* st, XPyObject* self, int field) {
  void* data = InstanceData(st, kCPerFile, self);
  if (data == nullptr) return nullptr;
  return GetObjField(self, data, field);
}

// Keeps the class-wide map from checksum to the set of records with that checksum. A None argument
// stands for the record's current fChecksum; if that is None as well, the record belongs in no set
// and nothing happens.
XPyObject* UpdateByChecksum(ModState* st, XPyObject* self, XPyObject* checksum_arg, int remove) {
  XRef checksum = XRef::borrow(checksum_arg);
  if (IsNone(checksum.get())) {
    checksum = XRef(PerFileField(st, self, fChecksum));
    if (!checksum) return nullptr;
    if (IsNone(checksum.get())) return XPy_NewNone();
  }
  XRef by_checksum(GetClassAttr(st, kCPerFile, XPy_TypeOf(self), a_fByChecksum));
  if (!by_checksum) return nullptr;
  XRef per_file_set(MapGet(st, by_checksum.get(), checksum.get()));
  if (!per_file_set) return nullptr;
  if (remove) {
    if (IsNone(per_file_set.get())) return XPy_NewNone();
    if (SetDiscard(st, per_file_set.get(), self) != 0) return nullptr;
    // The length is asked for through the builtin, since the container need not be an exact set.
    XRef length(Call1(XQM_BUILTIN(st, "len"), per_file_set.get()));
    if (!length) return nullptr;
    XPy_ssize_t n = api.PyLong_AsSsize_t(length.get());
    if (n == -1 && api.PyErr_Occurred()) return nullptr;
    // The last record to leave takes the key with it, so the map does not collect empty sets for
    // checksums that no file has any more.
    if (n == 0 && MapPopDiscard(st, by_checksum.get(), checksum.get()) != 0) return nullptr;
    return XPy_NewNone();
  }
  if (IsNone(per_file_set.get())) {
    per_file_set = XRef(api.PySet_New(nullptr));
    if (!per_file_set || api.PyObject_SetItem(by_checksum.get(), checksum.get(), per_file_set.get()) != 0)
      return nullptr;
  }
  return SetAdd(st, per_file_set.get(), self) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* PerFileInit(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  XPyObject* pathname = a[1].o;
  void* data = InstanceData(st, kCPerFile, self);
  if (data == nullptr) return nullptr;
  SetObjField(self, data, fCanonicalPathname, pathname);
  XRef dict(api.PyDict_New());
  if (!dict) return nullptr;
  SetObjField(self, data, fBpSetByLineno, dict.get());
  XRef set(api.PySet_New(nullptr));
  if (!set) return nullptr;
  SetObjField(self, data, fKnownPerCodeObjects, set.get());
  // The fields above are filled before this call because it can run a Python callback. The path
  // given here is expected to be canonical already, as it is stored as such without conversion.
  XRef checksum(GetChecksumForPathnameBody(st, pathname));
  if (!checksum) return nullptr;
  SetObjField(self, data, fChecksum, checksum.get());
  // Logging needs a bit shared by kLogCore and the mask, and a file that is not None. A failing
  // write makes the construction fail.
  if ((st->globals[G("kLogCore")].num & st->globals[G("_gDPrintfMask")].num) != 0) {
    XRef file(GetGlobal(st, G("_gDPrintfFile")));
    if (!file) return nullptr;
    if (!IsNone(file.get())) {
      XRef write(api.PyObject_GetAttr(file.get(), XQM_SYM(st, "write")));
      if (!write) return nullptr;
      XRef stored(GetObjField(self, data, fChecksum));
      if (!stored) return nullptr;
      // The path is formatted with str() and the checksum with repr(), so a line reads: Creating
      // CPerFile for /a/b.py; checksum = 'ab12'. A missing checksum shows as None.
      XRef line(api.PyUnicode_FromFormat("%U%S%U%R%U", XQM_LIT(st, "Creating CPerFile for "), pathname,
                                         XQM_LIT(st, "; checksum = "), stored.get(), XQM_LIT(st, "\n")));
      if (!line || CallDiscardResult(Call1(write.get(), line.get())) != 0) return nullptr;
    }
  }
  // Read back from the field instead of reusing the local value, so that if the write call changed
  // the field, the record is indexed under the value it really holds.
  XRef stored(GetObjField(self, data, fChecksum));
  if (!stored) return nullptr;
  return UpdateByChecksum(st, self, stored.get(), 0);
}

// Finds the record for a canonical path, or makes one if create is set. The map and callback come
// from cls, while the type check and construction use the global CPerFile. A stored value of
// another type raises TypeError instead of being passed on.
XPyObject* PerFileGetPerFileBody(ModState* st, XPyObject* cls, XPyObject* pathname, int create) {
  XRef dict(GetClassAttr(st, kCPerFile, cls, a_fPerFileDict));
  if (!dict) return nullptr;
  XRef per_file(MapGet(st, dict.get(), pathname));
  if (!per_file) return nullptr;
  XPyObject* klass = BorrowGlobal(st, G("CPerFile"));
  if (klass == nullptr) return nullptr;
  if (!IsNone(per_file.get())) {
    if (XPy_IsInstanceOf(per_file.get(), klass)) return per_file.release();
    api.PyErr_Format(api.PyExc_TypeError, "expected CPerFile | None, got %.200R", XPy_TypeOf(per_file.get()));
    return nullptr;
  }
  if (!create) return XPy_NewNone();
  per_file = XRef(Call1(klass, pathname));
  if (!per_file) return nullptr;
  // The dict is fetched again because constructing the record may run the checksum callback, and
  // that code could have replaced the class attribute. The record must land in the dict that is
  // current now.
  dict = XRef(GetClassAttr(st, kCPerFile, cls, a_fPerFileDict));
  if (!dict || api.PyObject_SetItem(dict.get(), pathname, per_file.get()) != 0) return nullptr;
  XRef callback(GetClassAttr(st, kCPerFile, cls, a_fNewPerFileCreatedCallback));
  if (!callback) return nullptr;
  // The callback runs after the record is stored, so a look-up of the same path from inside it
  // finds this record and does not make a second one. If the callback fails, the caller gets the
  // error but the record stays stored.
  if (!IsNone(callback.get()) && CallDiscardResult(Call1(callback.get(), per_file.get())) != 0) return nullptr;
  return per_file.release();
}

XPyObject* PerFileGetPerFile(ModState* st, const Arg* a) {
  int create = api.PyObject_IsTrue(a[2].o);
  return create < 0 ? nullptr : PerFileGetPerFileBody(st, a[0].o, a[1].o, create);
}

XPyObject* PerFileSetForChecksum(ModState* st, const Arg* a) {
  XRef by_checksum(GetClassAttr(st, kCPerFile, a[0].o, a_fByChecksum));
  if (!by_checksum) return nullptr;
  XRef found(MapGet(st, by_checksum.get(), a[1].o));
  // A hit returns the live set from the map, so changes made to it by the caller alter the index.
  // A miss returns a new empty set that is not stored, so adding to that one registers nothing.
  if (!found || !IsNone(found.get())) return found.release();
  return api.PySet_New(nullptr);
}

XPyObject* PerFileAll(ModState* st, const Arg* a) {
  XRef dict(GetClassAttr(st, kCPerFile, a[0].o, a_fPerFileDict));
  if (!dict) return nullptr;
  XRef values(CallMethod0(dict.get(), XQM_SYM(st, "values")));
  if (!values) return nullptr;
  // Copied into a list, so callers can go on iterating while records are added or removed.
  return Call1(XQM_BUILTIN(st, "list"), values.get());
}

XPyObject* PerFileSetCallback(ModState* st, const Arg* a) {
  return SetClassAttr(st, kCPerFile, a[0].o, a_fNewPerFileCreatedCallback, a[1].o) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* PerFileUpdateChecksum(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  XRef pathname(PerFileField(st, self, fCanonicalPathname));
  if (!pathname) return nullptr;
  XRef updated(GetChecksumForPathnameBody(st, pathname.get()));
  if (!updated) return nullptr;
  XRef old(PerFileField(st, self, fChecksum));
  if (!old) return nullptr;
  int differs = api.PyObject_RichCompareBool(updated.get(), old.get(), kXPyNE);
  if (differs < 0) return nullptr;
  if (!differs) return XPy_NewNone();
  // Leaves the old set while the old checksum is still at hand. If the old value is None, the
  // helper falls back to the field, finds None there too and does nothing.
  if (CallDiscardResult(UpdateByChecksum(st, self, old.get(), 1)) != 0) return nullptr;
  void* data = InstanceData(st, kCPerFile, self);
  if (data == nullptr) return nullptr;
  // The field must be written before the record is added again. If the new checksum is None, the
  // helper falls back to this field; with the old value still in it, the record would go straight
  // back into the set it has just left.
  SetObjField(self, data, fChecksum, updated.get());
  return UpdateByChecksum(st, self, updated.get(), 0);
}

XPyObject* PerFileUpdateByChecksum(ModState* st, const Arg* a) {
  return UpdateByChecksum(st, a[0].o, a[1].o, a[2].b);
}

constexpr ParamDef kPfGetParams[] = {kClsParam, P("pathname"), PDefault("create", Check::kBool, kDefaultTrue)};
constexpr ParamDef kPfChecksumParams[] = {kClsParam, P("checksum", Check::kStr)};
constexpr ParamDef kPfCls[] = {kClsParam};
constexpr ParamDef kPfCallbackParams[] = {kClsParam, P("callback")};
constexpr ParamDef kPfInitParams[] = {kSelfParam, P("pathname")};
constexpr ParamDef kPfSelf[] = {kSelfParam};
constexpr ParamDef kPfUpdateByParams[] = {kSelfParam, PDefault("checksum", Check::kStrOrNone, 0),
                                          PTruthDefault("remove", 0)};

#define XQM_PF(var, method, params, n, body) \
  constexpr FuncSpec var = {"CPerFile_" method, params, n, body, kCPerFile}
XQM_PF(kPfGetSpec, "GetPerFile", kPfGetParams, 3, PerFileGetPerFile);
XQM_PF(kPfSetForChecksumSpec, "GetPerFileSetForChecksum", kPfChecksumParams, 2, PerFileSetForChecksum);
XQM_PF(kPfAllSpec, "GetAllPerFiles", kPfCls, 1, PerFileAll);
XQM_PF(kPfSetCallbackSpec, "SetNewPerFileCreatedCallback", kPfCallbackParams, 2, PerFileSetCallback);
XQM_PF(kPfInitSpec, "__init__", kPfInitParams, 2, PerFileInit);
XQM_PF(kPfUpdateChecksumSpec, "UpdateChecksum", kPfSelf, 1, PerFileUpdateChecksum);
XQM_PF(kPfUpdateBySpec, "_UpdateByChecksum", kPfUpdateByParams, 3, PerFileUpdateByChecksum);
#undef XQM_PF

// The first three entries are class data in the order of PerFileAttr, and CPerFile_scope_exec
// supplies their values in that same order.
constexpr AttrDef kPerFileAttrs[] = {
    {"_fPerFileDict", AttrKind::kData, nullptr, nullptr},
    {"_fByChecksum", AttrKind::kData, nullptr, nullptr},
    {"_fNewPerFileCreatedCallback", AttrKind::kData, nullptr, nullptr},
    XQM_CLASSMETHOD("GetPerFile", kPfGetSpec),
    XQM_CLASSMETHOD("GetPerFileSetForChecksum", kPfSetForChecksumSpec),
    XQM_CLASSMETHOD("GetAllPerFiles", kPfAllSpec),
    XQM_CLASSMETHOD("SetNewPerFileCreatedCallback", kPfSetCallbackSpec),
    XQM_METHOD("__init__", kPfInitSpec),
    XQM_METHOD("UpdateChecksum", kPfUpdateChecksumSpec),
    XQM_METHOD("_UpdateByChecksum", kPfUpdateBySpec)};
// Indexed by PerFileField, so the order of the two must agree and the count of 4 in kPerFileClass
// must match.
constexpr FieldDef kPerFileFields[] = {{"fCanonicalPathname", FieldKind::kObject},
                                       {"fBpSetByLineno", FieldKind::kObject},
                                       {"fKnownPerCodeObjects", FieldKind::kObject},
                                       {"fChecksum", FieldKind::kObject}};
constexpr ClassDef kPerFileClass = {kCPerFile, kPerFileFields, 4, 0, kPerFileAttrs,
                                    XQM_COUNT(kPerFileAttrs), false};

// ---------------------------------------------------------------------------
// CPerCodeObject.

enum CodeAttr {
  a_fPerCodeObjectDict,
  a_fCodeObjectExtraIndex,
  a_fNewPerCodeObjectCreatedCallback,
  m_cb_code_object_dealloc = 12,
};

// A weak reference to a living object hashes and compares like the object itself, so this
// temporary one finds the entry stored under the record's own reference. It needs no callback
// since it is dropped on return.
XPyObject* ExistingFromWeakref(ModState* st, XPyObject* cls, XPyObject* code_object) {
  XRef ref(api.PyWeakref_NewRef(code_object, nullptr));
  if (!ref) return nullptr;
  XRef dict(GetClassAttr(st, kCPerCodeObject, cls, a_fPerCodeObjectDict));
  if (!dict) return nullptr;
  return MapGet(st, dict.get(), ref.get());
}

}  // namespace

XPyObject* ExistingPerCodeObject(ModState* st, XPyObject* cls, XPyObject* code_object) {
  void* cdata = ClassData(st, kCPerCodeObject, cls);
  if (cdata == nullptr) return nullptr;
  XPy_ssize_t index = NumSlot(cdata, a_fCodeObjectExtraIndex);
  // An index of -1 means that no extra slot on code objects is in use, so the class dict is the
  // sole place to look.
  if (index == -1) return ExistingFromWeakref(st, cls, code_object);
  XRef index_obj(api.PyLong_FromSsize_t(index));
  XPyObject* get_extra = BorrowGlobal(st, G("_Code_GetExtra"));
  if (!index_obj || get_extra == nullptr) return nullptr;
  XRef record(Call2(get_extra, code_object, index_obj.get()));
  if (!record) return nullptr;
  // A record made before the last reset counts as absent; a new one replaces it.
  XPyObject* klass = ClassObject(st, kCPerCodeObject);
  // The generation is compared for records of exactly this class. Any other value passes through
  // unchanged, and CheckRecordOrNone, used by GetPerCodeObjectBody, then accepts or refuses it.
  if (klass != nullptr && XPy_TypeOf(record.get()) == klass) {
    void* data = InstanceData(st, kCPerCodeObject, record.get());
    if (data == nullptr) return nullptr;
    if (NumSlot(data, kGenerationSlot) != st->reset_generation) return XPy_NewNone();
  }
  return record.release();
}

namespace {

// Takes over the reference to value: it is either returned to the caller or dropped on failure, so
// the caller must not release it again.
XPyObject* CheckRecordOrNone(ModState* st, XPyObject* value) {
  XPyObject* klass = BorrowGlobal(st, G("CPerCodeObject"));
  if (klass == nullptr) {
    XPy_DoDecRef(value);
    return nullptr;
  }
  if (IsNone(value) || XPy_IsInstanceOf(value, klass)) return value;
  api.PyErr_Format(api.PyExc_TypeError, "expected CPerCodeObject | None, got %.200R", XPy_TypeOf(value));
  XPy_DoDecRef(value);
  return nullptr;
}

}  // namespace

// The main way to a record. A miss with create set calls the class, whose __init__ also registers
// the record, so nothing is stored here. The new object is still type-checked, since calling the
// global may return something else.
XPyObject* GetPerCodeObjectBody(ModState* st, XPyObject* cls, XPyObject* code_object, int create,
                                XPyObject* frame) {
  XPyObject* found = ExistingPerCodeObject(st, cls, code_object);
  if (found == nullptr) return nullptr;
  XRef record(CheckRecordOrNone(st, found));
  if (!record) return nullptr;
  if (IsNone(record.get())) {
    if (!create) return record.release();
    XPyObject* klass = BorrowGlobal(st, G("CPerCodeObject"));
    if (klass == nullptr) return nullptr;
    XPyObject* made = Call2(klass, code_object, frame);
    if (made == nullptr) return nullptr;
    return CheckRecordOrNone(st, made);
  }
  if (!IsNone(frame)) {
    void* data = InstanceData(st, kCPerCodeObject, record.get());
    if (data == nullptr) return nullptr;
    // A record made without a frame carries this flag, as its path may be provisional. The first
    // look-up that brings a frame settles it.
    if (Flag(data, fUpdatePathnameNeeded) && CallDiscardResult(UpdatePathnameFromFrame(st, record.get(), frame)) != 0)
      return nullptr;
  }
  return record.release();
}

// Gives the file name to use for a code object: the canonical one from the path manager, or the
// one to report to users. The two differ because the canonical name may belong to another spelling
// or link of the same file.
XPyObject* GetPathnameToUseBody(ModState* st, XPyObject*, XPyObject* code_object, XPyObject* frame,
                                int canonical) {
  XRef filename(api.PyObject_GetAttr(code_object, XQM_SYM(st, "co_filename")));
  if (!filename) return nullptr;
  XPy_ssize_t kind = PathnameKind(st, filename.get());
  if (kind == -1 && api.PyErr_Occurred()) return nullptr;
  XRef pathname = XRef::borrow(filename.get());
  if (kind == st->globals[G("kFrozenImportLibPathname")].num) {
    // The code's own frame, from `frame` back at most 100 frames: its globals name the
    // file that frozen import code was made from.
    XRef f = XRef::borrow(frame);
    bool found = false;
    // With no frame the loop does not run and co_filename is kept. The guard bounds the walk on
    // deep stacks; a frame beyond it counts as not found.
    for (int guard = 100; !IsNone(f.get());) {
      XRef f_code(api.PyObject_GetAttr(f.get(), XQM_SYM(st, "f_code")));
      if (!f_code) return nullptr;
      if (f_code.get() == code_object) {
        found = true;
        break;
      }
      if (guard <= 0) break;
      f = XRef(api.PyObject_GetAttr(f.get(), XQM_SYM(st, "f_back")));
      if (!f) return nullptr;
      --guard;
    }
    if (found) {
      XRef globals(api.PyObject_GetAttr(f.get(), XQM_SYM(st, "f_globals")));
      if (!globals) return nullptr;
      XRef file(MapGet(st, globals.get(), XQM_LIT(st, "__file__")));
      if (!file) return nullptr;
      // Globals without __file__, or with None there, leave the frozen name in place.
      if (!IsNone(file.get())) pathname = std::move(file);
    }
  }
  pathname = XRef(PrunePycPyo(st, pathname.get()));
  if (!pathname) return nullptr;
  // No checksum is given, so the manager matches by name and file identity alone.
  if (canonical) return GetCanonicalPathnameBody(st, pathname.get(), api.Py_None);
  // kind still describes co_filename, so a path taken from __file__ is not passed through abspath
  // here.
  if (kind == st->globals[G("kRegularPathname")].num) {
    pathname = XRef(OsPathAbspath(st, pathname.get()));
    if (!pathname) return nullptr;
  }
  int win32 = IsWin32(st);
  if (win32 < 0) return nullptr;
  return win32 ? Lower(st, pathname.get()) : pathname.release();
}

namespace {

XPyObject* CodeField(ModState* st, XPyObject* self, int field) {
  void* data = InstanceData(st, kCPerCodeObject, self);
  if (data == nullptr) return nullptr;
  return GetObjField(self, data, field);
}

XPyObject* AddToPerFile(ModState* st, XPyObject* self) {
  XRef canonical(CodeField(st, self, fCodeCanonicalPathname));
  // A code object with a pseudo pathname has None as its canonical name. It belongs to no file, so
  // there is nothing to add.
  if (!canonical || IsNone(canonical.get())) return canonical.release();
  XPyObject* per_file_class = BorrowGlobal(st, G("CPerFile"));
  if (per_file_class == nullptr) return nullptr;
  XRef per_file(PerFileGetPerFileBody(st, per_file_class, canonical.get(), 1));
  if (!per_file || IsNone(per_file.get())) return per_file.release();
  XRef known(api.PyObject_GetAttr(per_file.get(), XQM_SYM(st, "fKnownPerCodeObjects")));
  return known && SetAdd(st, known.get(), self) == 0 ? XPy_NewNone() : nullptr;
}

// The failure of a look-up of the per-file record: while the module is torn down its
// classes are gone and there is nothing to leave (None); any other error stays (null).
XPyObject* NoneWhileTornDown() {
  // Each failed match puts the exception back, which is what allows the next test to look at it.
  if (ClearIfMatches(api.PyExc_AttributeError) || ClearIfMatches(api.PyExc_TypeError) ||
      ClearIfMatches(api.PyExc_NameError))
    return XPy_NewNone();
  return nullptr;
}

// Also run from the weak-reference callback while the module is torn down: the record
// is reached through its own type.
XPyObject* DiscardFromPerFile(ModState* st, XPyObject* self) {
  void* data = InstanceDataUnbound(kCPerCodeObject, self);
  if (data == nullptr) return nullptr;
  XRef canonical(GetObjField(self, data, fCodeCanonicalPathname));
  if (!canonical || IsNone(canonical.get())) return canonical.release();
  XPyObject* per_file_class = BorrowGlobal(st, G("CPerFile"));
  if (per_file_class == nullptr) return NoneWhileTornDown();
  // create is 0, so leaving a file whose record no longer exists does not bring that record back.
  XRef per_file(PerFileGetPerFileBody(st, per_file_class, canonical.get(), 0));
  if (!per_file) return NoneWhileTornDown();
  if (IsNone(per_file.get())) return per_file.release();
  void* per_file_data = InstanceDataUnbound(kCPerFile, per_file.get());
  if (per_file_data == nullptr) return nullptr;
  XRef known(GetObjField(per_file.get(), per_file_data, fKnownPerCodeObjects));
  return known && SetDiscard(st, known.get(), self) == 0 ? XPy_NewNone() : nullptr;
}

// Makes a record findable in two places: the code object's extra slot, if there is one, and the
// class dict. The creation callback comes last, so code run from it can already find the record.
XPyObject* RegisterPerCodeObject(ModState* st, XPyObject* cls, XPyObject* code_object, XPyObject* record) {
  void* cdata = ClassData(st, kCPerCodeObject, cls);
  if (cdata == nullptr) return nullptr;
  XPy_ssize_t index = NumSlot(cdata, a_fCodeObjectExtraIndex);
  if (index != -1) {
    XRef index_obj(api.PyLong_FromSsize_t(index));
    XPyObject* set_extra = BorrowGlobal(st, G("_Code_SetExtra"));
    if (!index_obj || set_extra == nullptr) return nullptr;
    if (CallDiscardResult(Call3(set_extra, code_object, index_obj.get(), record)) != 0) return nullptr;
  }
  XRef dict(GetClassAttr(st, kCPerCodeObject, cls, a_fPerCodeObjectDict));
  if (!dict) return nullptr;
  // The dict key is the record's own weak reference, so CodeInit must have stored it before
  // registering. CodeDealloc removes the entry with the same object.
  XRef ref(CodeField(st, record, fCodeObjectWeakRef));
  if (!ref || api.PyObject_SetItem(dict.get(), ref.get(), record) != 0) return nullptr;
  XRef callback(GetClassAttr(st, kCPerCodeObject, cls, a_fNewPerCodeObjectCreatedCallback));
  if (!callback) return nullptr;
  return CallNewObjectCallbackBody(st, callback.get(), record);
}

int InternalFlag(ModState* st, XPyObject* canonical) {
  XRef internal(IsInternalPathnameBody(st, canonical));
  if (!internal) return -1;
  return api.PyObject_IsTrue(internal.get());
}

}  // namespace

// Works the paths out again now that a frame is known, and moves the record to another CPerFile if
// its canonical name changed. With the code object gone or not a code object, the paths stay as
// they are.
XPyObject* UpdatePathnameFromFrame(ModState* st, XPyObject* self, XPyObject* frame) {
  void* data = InstanceData(st, kCPerCodeObject, self);
  if (data == nullptr) return nullptr;
  XRef code;
  {
    XRef ref(GetObjField(self, data, fCodeObjectWeakRef));
    if (ref && !IsNone(ref.get())) code = XRef(Call0(ref.get()));
    // Failing to reach the code object is not an error for the caller: it is treated like a dead
    // reference.
    if (!code) api.PyErr_Clear();
    if (code && !IsNone(code.get())) {
      XRef code_type(api.PyObject_GetAttr(BorrowGlobal(st, G("types")), XQM_SYM(st, "CodeType")));
      if (!code_type) return nullptr;
      if (!XPy_IsInstanceOf(code.get(), code_type.get())) code.reset();
    } else {
      code.reset();
    }
  }
  if (code) {
    XPyObject* cls = XPy_TypeOf(self);
    XRef report(GetPathnameToUseBody(st, cls, code.get(), frame, 0));
    if (!report) return nullptr;
    // Both names are obtained before either is stored, so a failure in these calls leaves the
    // record's paths as they were.
    XRef canonical(GetPathnameToUseBody(st, cls, code.get(), frame, 1));
    if (!canonical) return nullptr;
    SetObjField(self, data, fPathnameToReport, report.get());
    XRef old(GetObjField(self, data, fCodeCanonicalPathname));
    if (!old) return nullptr;
    int differs = api.PyObject_RichCompareBool(canonical.get(), old.get(), kXPyNE);
    if (differs < 0) return nullptr;
    if (differs) {
      // DiscardFromPerFile finds the file through the stored canonical name, so it must run before
      // the field is overwritten, and AddToPerFile after it. In the other order the record would
      // stay in the old file's set.
      if (CallDiscardResult(DiscardFromPerFile(st, self)) != 0) return nullptr;
      SetObjField(self, data, fCodeCanonicalPathname, canonical.get());
      if (CallDiscardResult(AddToPerFile(st, self)) != 0) return nullptr;
      int internal = InternalFlag(st, canonical.get());
      if (internal < 0) return nullptr;
      Flag(data, fIsInternal) = internal;
      Flag(data, fIsInternalKnown) = 1;
    }
  }
  // Reached on success with or without a live code object, so later look-ups do not repeat the
  // work. An earlier failure returns with the flag still set, and the next look-up with a frame
  // tries again.
  Flag(data, fUpdatePathnameNeeded) = 0;
  return XPy_NewNone();
}

namespace {

// Builds a record in a fixed order: paths, weak reference, fields, membership in the file's
// record, and registration last. AddToPerFile reads the canonical name and RegisterPerCodeObject
// reads the weak reference, so both fields must be in place first.
XPyObject* CodeInit(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  XPyObject* code_object = a[1].o;
  XPyObject* frame = a[2].o;
  bool no_frame = IsNone(frame);
  XPyObject* cls = XPy_TypeOf(self);
  XRef report(GetPathnameToUseBody(st, cls, code_object, frame, 0));
  if (!report) return nullptr;
  XRef canonical(GetPathnameToUseBody(st, cls, code_object, frame, 1));
  if (!canonical) return nullptr;
  XRef dealloc(GetClassAttr(st, kCPerCodeObject, cls, m_cb_code_object_dealloc));
  if (!dealloc) return nullptr;
  // The bound method holds a reference to the record, and the weak reference holds the bound
  // method. When the code object dies, the callback thus still has a record to clean up after.
  XRef callback(api.PyMethod_New(dealloc.get(), self));
  if (!callback) return nullptr;
  XRef ref(api.PyWeakref_NewRef(code_object, callback.get()));
  if (!ref) return nullptr;
  void* data = InstanceData(st, kCPerCodeObject, self);
  if (data == nullptr) return nullptr;
  SetObjField(self, data, fCodeObjectWeakRef, ref.get());
  SetObjField(self, data, fPathnameToReport, report.get());
  SetObjField(self, data, fCodeCanonicalPathname, canonical.get());
  SetObjField(self, data, fEnabledBpLinenos, api.Py_None);
  NumSlot(data, fSteppingEventsNeededCount) = 0;
  NumSlot(data, fReturnEventsNeededCount) = 0;
  // Without a frame, a frozen module's real file cannot be found, so the internal flag is marked
  // as not final and the path update as pending. With a frame it is the other way round.
  Flag(data, fIsInternalKnown) = no_frame ? 0 : 1;
  int internal = InternalFlag(st, canonical.get());
  if (internal < 0) return nullptr;
  Flag(data, fIsInternal) = internal;
  Flag(data, fUpdatePathnameNeeded) = no_frame ? 1 : 0;
  // Must be set before registration. ExistingPerCodeObject compares it with the current
  // generation, and a record without the right number would be reported as absent.
  NumSlot(data, kGenerationSlot) = st->reset_generation;
  if (CallDiscardResult(AddToPerFile(st, self)) != 0) return nullptr;
  return RegisterPerCodeObject(st, cls, code_object, self);
}

// Runs when the code object dies and undoes both registrations: the file's set of known records
// and the class dict. The second argument is not used, since the record holds what is needed.
XPyObject* CodeDealloc(ModState* st, const Arg* a) {
  XPyObject* self = a[0].o;
  if (CallDiscardResult(DiscardFromPerFile(st, self)) != 0) return nullptr;
  XPyObject* cls = XPy_TypeOf(self);
  void* cdata = ClassDataUnbound(kCPerCodeObject, cls);
  // A missing attribute at this point means the class is already being torn down, so there is
  // nothing left to remove and the callback ends quietly. Other errors propagate.
  if (cdata == nullptr) return ClearIfMatches(api.PyExc_AttributeError) ? XPy_NewNone() : nullptr;
  XRef dict(GetObjField(cls, cdata, a_fPerCodeObjectDict));
  if (!dict) return ClearIfMatches(api.PyExc_AttributeError) ? XPy_NewNone() : nullptr;
  if (IsNone(dict.get())) return XPy_NewNone();
  void* data = InstanceDataUnbound(kCPerCodeObject, self);
  if (data == nullptr) return nullptr;
  XRef ref(GetObjField(self, data, fCodeObjectWeakRef));
  if (!ref) return nullptr;
  if (IsNone(ref.get())) return XPy_NewNone();
  // The referent is dead, yet the key still works: the weak reference kept its hash from when it
  // was stored, and the same object is used to find the entry.
  return MapPopDiscard(st, dict.get(), ref.get()) == 0 ? XPy_NewNone() : nullptr;
}

XPyObject* CodeGetPerCodeObject(ModState* st, const Arg* a) {
  return GetPerCodeObjectBody(st, a[0].o, a[1].o, a[2].b, a[3].o);
}
XPyObject* CodeSetCallback(ModState* st, const Arg* a) {
  return SetClassAttr(st, kCPerCodeObject, a[0].o, a_fNewPerCodeObjectCreatedCallback, a[1].o) == 0 ? XPy_NewNone()
                                                                                                    : nullptr;
}
XPyObject* CodeGetExisting(ModState* st, const Arg* a) { return ExistingPerCodeObject(st, a[0].o, a[1].o); }
XPyObject* CodeGetExistingFromWeakref(ModState* st, const Arg* a) {
  return ExistingFromWeakref(st, a[0].o, a[1].o);
}
XPyObject* CodeRegister(ModState* st, const Arg* a) { return RegisterPerCodeObject(st, a[0].o, a[1].o, a[2].o); }
XPyObject* CodeGetPathnameToUse(ModState* st, const Arg* a) {
  return GetPathnameToUseBody(st, a[0].o, a[1].o, a[2].o, a[3].b);
}
XPyObject* CodeAddToPerFile(ModState* st, const Arg* a) { return AddToPerFile(st, a[0].o); }
XPyObject* CodeDiscardFromPerFile(ModState* st, const Arg* a) { return DiscardFromPerFile(st, a[0].o); }
XPyObject* CodeUpdateFromFrame(ModState* st, const Arg* a) { return UpdatePathnameFromFrame(st, a[0].o, a[1].o); }

constexpr ParamDef kCoGetParams[] = {kClsParam, P("code_object"), PTruthDefault("create", 1),
                                     PDefault("frame", Check::kAny, 0)};
constexpr ParamDef kCoCallbackParams[] = {kClsParam, P("callback")};
constexpr ParamDef kCoCodeParams[] = {kClsParam, P("code_object")};
constexpr ParamDef kCoRegisterParams[] = {kClsParam, P("code_object"), P("per_code_object")};
constexpr ParamDef kCoPathnameParams[] = {kClsParam, P("code_object"), P("frame"), PTruth("canonical")};
constexpr ParamDef kCoInitParams[] = {kSelfParam, P("code_object"), P("frame_for_pathnames")};
constexpr ParamDef kCoSelf[] = {kSelfParam};
constexpr ParamDef kCoDeallocParams[] = {kSelfParam, P("code_object")};
constexpr ParamDef kCoUpdateParams[] = {kSelfParam, P("f")};

#define XQM_CO(var, method, params, n, body) \
  constexpr FuncSpec var = {"CPerCodeObject_" method, params, n, body, kCPerCodeObject}
XQM_CO(kCoGetSpec, "GetPerCodeObject", kCoGetParams, 4, CodeGetPerCodeObject);
XQM_CO(kCoSetCallbackSpec, "SetNewPerCodeObjectCreatedCallback", kCoCallbackParams, 2, CodeSetCallback);
XQM_CO(kCoExistingSpec, "_GetExistingPerCodeObject", kCoCodeParams, 2, CodeGetExisting);
XQM_CO(kCoExistingWeakrefSpec, "_GetExistingPerCodeObjectFromWeakref", kCoCodeParams, 2, CodeGetExistingFromWeakref);
XQM_CO(kCoRegisterSpec, "_RegisterPerCodeObject", kCoRegisterParams, 3, CodeRegister);
XQM_CO(kCoPathnameSpec, "_GetPathnameToUse", kCoPathnameParams, 4, CodeGetPathnameToUse);
XQM_CO(kCoInitSpec, "__init__", kCoInitParams, 3, CodeInit);
XQM_CO(kCoAddSpec, "_AddToPerFile", kCoSelf, 1, CodeAddToPerFile);
XQM_CO(kCoDiscardSpec, "_DiscardFromPerFile", kCoSelf, 1, CodeDiscardFromPerFile);
// Written out in full because it sets one more trailing initialiser than XQM_CO passes.
constexpr FuncSpec kCoDeallocSpec = {"CPerCodeObject__cb_code_object_dealloc", kCoDeallocParams, 2, CodeDealloc,
                                     kCPerCodeObject, true};
XQM_CO(kCoUpdateSpec, "_UpdatePathnameFromFrame", kCoUpdateParams, 2, CodeUpdateFromFrame);
#undef XQM_CO

// Positions matter: entries 0 to 2 are the class data supplied by CPerCodeObject_scope_exec, and
// _cb_code_object_dealloc must stay at 12, from where CodeInit fetches it. An entry inserted
// before it requires a new number in CodeAttr.
constexpr AttrDef kPerCodeAttrs[] = {
    {"_fPerCodeObjectDict", AttrKind::kData, nullptr, nullptr},
    {"_fCodeObjectExtraIndex", AttrKind::kDataSsize, nullptr, nullptr},
    {"_fNewPerCodeObjectCreatedCallback", AttrKind::kData, nullptr, nullptr},
    XQM_CLASSMETHOD("GetPerCodeObject", kCoGetSpec),
    XQM_CLASSMETHOD("SetNewPerCodeObjectCreatedCallback", kCoSetCallbackSpec),
    XQM_CLASSMETHOD("_GetExistingPerCodeObject", kCoExistingSpec),
    XQM_CLASSMETHOD("_GetExistingPerCodeObjectFromWeakref", kCoExistingWeakrefSpec),
    XQM_CLASSMETHOD("_RegisterPerCodeObject", kCoRegisterSpec),
    XQM_CLASSMETHOD("_GetPathnameToUse", kCoPathnameSpec),
    XQM_METHOD("__init__", kCoInitSpec),
    XQM_METHOD("_AddToPerFile", kCoAddSpec),
    XQM_METHOD("_DiscardFromPerFile", kCoDiscardSpec),
    XQM_METHOD("_cb_code_object_dealloc", kCoDeallocSpec),
    XQM_METHOD("_UpdatePathnameFromFrame", kCoUpdateSpec)};
// Guards against a table too short for the index, but does not notice a different method standing
// at position 12.
static_assert(sizeof(kPerCodeAttrs) / sizeof(kPerCodeAttrs[0]) > m_cb_code_object_dealloc);
// The positions are the indices given to GetObjField, NumSlot and Flag. The third field is reached
// in code as fCodeCanonicalPathname, since PerFileField already uses the plain name for another
// position.
constexpr FieldDef kPerCodeFields[] = {{"fCodeObjectWeakRef", FieldKind::kObject},
                                       {"fPathnameToReport", FieldKind::kObject},
                                       {"fCanonicalPathname", FieldKind::kObject},
                                       {"fEnabledBpLinenos", FieldKind::kObject},
                                       {"fSteppingEventsNeededCount", FieldKind::kSsize},
                                       {"fReturnEventsNeededCount", FieldKind::kSsize},
                                       {"fIsInternalKnown", FieldKind::kBool},
                                       {"fIsInternal", FieldKind::kBool},
                                       {"fUpdatePathnameNeeded", FieldKind::kBool}};
constexpr ClassDef kPerCodeClass = {kCPerCodeObject, kPerCodeFields, 9, 1, kPerCodeAttrs,
                                    XQM_COUNT(kPerCodeAttrs), false};

}  // namespace

// Gathers one value per table entry and creates the class from them. Data entries take theirs from
// data_values in table order, so the caller must supply exactly as many as there are null
// functions; MakeMethods is then given the array to add the methods.
XPyObject* ClassStatement(ModState* st, const ClassDef& def, XPyObject* const* data_values) {
  XPyObject* values[24] = {};
  // Checked before the releasing object exists, as its destructor would otherwise walk past the 24
  // slots.
  if (def.nattrs > 24) return RaiseUnlessPending(api.PyExc_SystemError, "class table too long");
  struct Release {
    XPyObject** v;
    int n;
    ~Release() {
      // Runs on success and on failure alike, so the references gathered here are dropped either
      // way. Slots not yet filled are null, which the X form of the release accepts.
      for (int i = 0; i < n; ++i) XPy_DoXDecRef(v[i]);
    }
  } release{values, def.nattrs};
  int d = 0;
  for (int i = 0; i < def.nattrs; ++i)
    if (def.attrs[i].func == nullptr) values[i] = XPy_NewRef(data_values[d++]);
  if (MakeMethods(st, def, values) != 0) return nullptr;
  return MakeClass(st, def, values);
}

XPyObject* CPerFile_scope_exec(ModState* st) {
  // New dicts are made each time the class body runs, so a class created again starts with no
  // records. The order below has to match the data entries of kPerFileAttrs.
  XRef by_name(api.PyDict_New());
  XRef by_checksum(api.PyDict_New());
  if (!by_name || !by_checksum) return nullptr;
  XPyObject* data[] = {by_name.get(), by_checksum.get(), api.Py_None};
  return ClassStatement(st, kPerFileClass, data);
}

XPyObject* CPerCodeObject_scope_exec(ModState* st) {
  XRef dict(api.PyDict_New());
  if (!dict) return nullptr;
  // The index lands in _fCodeObjectExtraIndex, and the look-up and registration code reads it from
  // there. With -1 they work from the dict alone.
  XRef index(Call0(BorrowGlobal(st, G("_Code_RequestExtraIndexForOwnedRef"))));
  if (!index) return nullptr;
  XPyObject* data[] = {dict.get(), index.get(), api.Py_None};
  return ClassStatement(st, kPerCodeClass, data);
}

XPyObject* CanonicalPathnameMgrScopeExec(ModState* st) {
  // The lifetime in seconds of a not-found entry, compared in UniqueFileno with a difference of
  // time.monotonic() values.
  XRef ttl(api.PyLong_FromSsize_t(3));
  if (!ttl) return nullptr;
  XPyObject* data[] = {ttl.get()};
  return ClassStatement(st, kMgrClass, data);
}

}  // namespace xqm
