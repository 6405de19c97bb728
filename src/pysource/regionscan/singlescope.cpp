// pysource.regionscan: the single-scope primary scanner.  One scope of one file is
// scanned logical line by logical line through the analyzer; the names set, read,
// hinted, imported and defined are collected per name, the scope's own definition
// line adds its facts, and the finished record goes to the scope facts cache.
//
// Every step is resumable: progress lives in the scanner's fields, so a call after a
// timed-out slice continues where the last one stopped.  The scanner's own calls go
// through its method table, whose entries run a Python override when the scanner's
// class defines one; each Python method runs the class's own behaviour.
#include <cstddef>
#include <cstring>
#include <vector>

#include "extkit/bytesorder.h"
#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/sequence.h"
#include "pysource/regionscan/internal.h"
#include "pysource/sharedlayouts.h"
#include "pysource/tokstep.h"

namespace regionscan {
namespace {

using Scanner = CSingleScopePrimaryScanner;
using Vtab = CSingleScopePrimaryScanner_vtab;

// The cast checks nothing, so the caller must know that the object is a scanner: the slots, the
// methods and NewPrimaryScanner all come here with one.
Scanner* AsScanner(PyObject* o) { return reinterpret_cast<Scanner*>(o); }
// The table pointer is stored in the innermost base part and Scanner_new sets it, so it can be
// read before __init__ has run. The cast back to the full table holds because Scanner_new stores
// the address of the first part of a whole Vtab.
const Vtab* Vt(Scanner* s) { return reinterpret_cast<const Vtab*>(s->base.base.base.vtab); }
PyObject* Self(Scanner* s) { return reinterpret_cast<PyObject*>(s); }
// The per-file info; TypeError (null) for a scanner that was never constructed or
// whose fields the collector cleared.
_CPerFileInfo* PerFileOf(Scanner* s) {
  // The result is borrowed from the scanner's field. A caller that goes on using it while Python
  // code may run takes its own reference first, as TryAnalyzeSingleLogicalImpl and
  // SaveToInfoCacheImpl do. Others ask again after such a call, since the field may have changed
  // meanwhile.
  PyObject* pf = s->fPerFileInfo;
  if (PyObject_TypeCheck(pf, &gPerFileInfoType)) return reinterpret_cast<_CPerFileInfo*>(pf);
  extkit::RaiseExpected("_CPerFileInfo", pf);
  return nullptr;
}

// Names interned once, when the class is prepared.
struct Names {
  // The members starting with b_ are bytes objects and the others are str. Both kinds are owned by
  // this struct and are null until InternNames has run, so code that needs a value at static
  // initialization keeps the member's address instead, as kNameDicts does.
  PyObject *CB_LogicalCacheModified, *fCacheMgr, *create, *modified, *fMatchedDiskMTime,
      *GetEOLBlindChecksum, *SaveParseErrors, *fScopeName, *fLocalScopeName, *fArgTypeEquivs,
      *fTypeEquivs, *ChildScope, *ParseTokenListToNode, *timeout, *NoArgCallback, *connect,
      *scoperec, *kAddDiscarded, *AddScopeRec, *allow_write, *FinishedBuilding, *type_equivs,
      *inst_type_equivs, *_domains, *symrec, *packedops, *UnpackTypeHint, *UnpackArgInfo,
      *IsIndexedArgName, *BuildConditionalInfo, *BuildDefInfoStr, *BuildClassInfo, *DefLineScope,
      *JoinTokens, *FindNestingEnd, *FindNonNestedTokenInList, *get, *empty, *star, *ret,
      *staticmethod, *classmethod, *new_prefix, *colon, *lpar, *rpar, *lsqb, *rsqb, *comma,
      *arrow, *semicolon_tok, *async_tok, *b_imported, *b_argument, *b_semicolon, *b_not,
      *b_not_open, *b_close, *b_minus_one, *b_empty;
};
Names N;

// The first table gives interned str objects and the second gives plain bytes. A failure returns
// -1 with some slots filled and others not, and PreparePrimaryScannerClass then stops before it
// makes the class.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.CB_LogicalCacheModified, "_CB_LogicalCacheModified"},
      {&N.fCacheMgr, "fCacheMgr"},
      {&N.create, "create"},
      {&N.modified, "modified"},
      {&N.fMatchedDiskMTime, "fMatchedDiskMTime"},
      {&N.GetEOLBlindChecksum, "GetEOLBlindChecksum"},
      {&N.SaveParseErrors, "SaveParseErrors"},
      {&N.fScopeName, "fScopeName"},
      {&N.fLocalScopeName, "fLocalScopeName"},
      {&N.fArgTypeEquivs, "fArgTypeEquivs"},
      {&N.fTypeEquivs, "fTypeEquivs"},
      {&N.ChildScope, "ChildScope"},
      {&N.ParseTokenListToNode, "ParseTokenListToNode"},
      {&N.timeout, "timeout"},
      {&N.NoArgCallback, "NoArgCallback"},
      {&N.connect, "connect"},
      {&N.scoperec, "scoperec"},
      {&N.kAddDiscarded, "kAddDiscarded"},
      {&N.AddScopeRec, "AddScopeRec"},
      {&N.allow_write, "allow_write"},
      {&N.FinishedBuilding, "FinishedBuilding"},
      {&N.type_equivs, "type_equivs"},
      {&N.inst_type_equivs, "inst_type_equivs"},
      {&N._domains, "_domains"},
      {&N.symrec, "symrec"},
      {&N.packedops, "packedops"},
      {&N.UnpackTypeHint, "UnpackTypeHint"},
      {&N.UnpackArgInfo, "UnpackArgInfo"},
      {&N.IsIndexedArgName, "IsIndexedArgName"},
      {&N.BuildConditionalInfo, "BuildConditionalInfo"},
      {&N.BuildDefInfoStr, "BuildDefInfoStr"},
      {&N.BuildClassInfo, "BuildClassInfo"},
      {&N.DefLineScope, "DefLineScope"},
      {&N.JoinTokens, "JoinTokens"},
      {&N.FindNestingEnd, "FindNestingEnd"},
      {&N.FindNonNestedTokenInList, "FindNonNestedTokenInList"},
      {&N.get, "get"},
      {&N.empty, ""},
      {&N.star, "*"},
      {&N.ret, "return"},
      {&N.staticmethod, "staticmethod"},
      {&N.classmethod, "classmethod"},
      {&N.new_prefix, "__new__|"},
      {&N.colon, ":"},
      {&N.lpar, "("},
      {&N.rpar, ")"},
      {&N.lsqb, "["},
      {&N.rsqb, "]"},
      {&N.comma, ","},
      {&N.arrow, "->"},
      {&N.semicolon_tok, ";"},
      {&N.async_tok, "async"},
  };
  if (extkit::InternAll(table) < 0) return -1;
  const struct {
    PyObject** slot;
    const char* text;
  } bytes_table[] = {
      {&N.b_imported, "imported"}, {&N.b_argument, "argument"}, {&N.b_semicolon, ";"},
      {&N.b_not, "not "},          {&N.b_not_open, "not ("},    {&N.b_close, ")"},
      {&N.b_minus_one, "-1"},      {&N.b_empty, ""},
  };
  for (const auto& entry : bytes_table) {
    // The macro stores the new object and then drops the old one, and it accepts a null slot, so a
    // second run replaces the bytes instead of leaking them. The test for null has to follow the
    // store because the slot itself receives the result.
    Py_XSETREF(*entry.slot, PyBytes_FromString(entry.text));
    if (!*entry.slot) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Small helpers.

const sharedlayouts::SymrecVariables& V() { return sharedlayouts::gSymrec; }

// A module function of symrec reached through the module object at each call.
PyObject* CallSymrec(PyObject* name, std::initializer_list<PyObject*> args) {
  // The arguments are borrowed for the length of the call, and none may be null. Callers therefore
  // test each object they have made before they put it in the list.
  Ref fn(PyObject_GetAttr(gState.symrec, name));
  if (!fn) return nullptr;
  return PyObject_Vectorcall(fn.get(), args.begin(), args.size(), nullptr);
}

// A method of symrec's packedops singleton, reached the same way.
PyObject* CallPackedOps(PyObject* name, PyObject* arg) {
  // Two look-ups are made each time, symrec's packedops and then the method on it, and the
  // singleton is held by its own reference until the call returns.
  Ref ops(PyObject_GetAttr(gState.symrec, N.packedops));
  if (!ops) return nullptr;
  return PyObject_CallMethodOneArg(ops.get(), name, arg);
}

// Gives a new reference, or null with an error set. The second argument of the shared converter is
// left out with a null pointer.
PyObject* AsStr(PyObject* o) { return textkit::gShared.AsStr(o, nullptr); }

// The text of a name the facts give as bytes. A scope's facts name the same few names
// many times: the text last decoded for each of a few recent byte values is kept, in a
// slot chosen by the value's length and some of its bytes, and a repeated name is
// neither decoded nor hashed again. The slot holds the bytes it was made from, which
// it compares, and its text, whose reference there keeps any holder from changing it
// in place. Only names up to kLongest bytes are kept, so that what the slots hold
// after a scan stays small.
PyObject* NameText(PyObject* raw) {
  constexpr size_t kSlots = 256, kLongest = 64;
  struct Slot {
    PyObject* raw;
    PyObject* text;
  };
  static Slot slots[kSlots];
  // Only exact bytes take part in the slots. A str or an instance of a bytes subclass goes
  // straight to the converter, because the comparison below reads the raw buffer and would pass
  // over anything a subclass redefines.
  if (!PyBytes_CheckExact(raw)) return AsStr(raw);
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw));
  const auto n = static_cast<size_t>(PyBytes_GET_SIZE(raw));
  if (n > kLongest) return AsStr(raw);
  size_t h = n;
  // The hash mixes the length with the first, middle, last and last-but-one bytes. The term (n <
  // 2) keeps the last index in range: for n = 1 it reads p[0], where n - 2 alone would give p[-1].
  // For n = 2 it also reads p[0], and an empty value skips the line and uses slot 0.
  if (n) h = ((h * 31 + p[0]) * 31 + p[n / 2]) * 31 + p[n - 1] + (p[n - 2 + (n < 2)] << 7);
  Slot& slot = slots[h % kSlots];
  // The same object is recognized by its address before any bytes are compared. Otherwise length
  // and content must both match, so two names that share a slot can't be taken for each other: the
  // later one misses here and replaces the earlier one below.
  if (slot.raw == raw ||
      (slot.raw && static_cast<size_t>(PyBytes_GET_SIZE(slot.raw)) == n &&
       std::memcmp(PyBytes_AS_STRING(slot.raw), p, n) == 0)) {
    return Py_NewRef(slot.text);
  }
  PyObject* text = AsStr(raw);
  // A text that is not an exact str is handed back without being kept. The slots thus hold only
  // exact str objects, and dropping one below runs no Python code.
  if (!text || !PyUnicode_CheckExact(text)) return text;
  // Between these two stores the slot holds the new bytes with the old text. Nothing can look at
  // it then, since the values dropped are an exact bytes and an exact str, whose release calls
  // nothing that could come back here.
  Py_XSETREF(slot.raw, Py_NewRef(raw));
  Py_XSETREF(slot.text, Py_NewRef(text));
  return text;
}

// Gives the decimal digits of the index as bytes, so 12 becomes b"12". This is the form in which
// line positions are kept in the first-position dicts and in the markers of the finished record.
PyObject* BytesForIndex(Py_ssize_t i) { return gBindings.BytesForInteger(i); }

// `a` + `b` as new bytes; both must be bytes.
PyObject* Concat(PyObject* a, PyObject* b) {
  // The error names the type of `b` first and that of `a` second, the way Python words the same
  // failure for its own bytes. Subclasses of bytes pass, and only their buffers are read.
  if (!PyBytes_Check(a) || !PyBytes_Check(b)) {
    PyErr_Format(PyExc_TypeError, "can't concat %.100s to %.100s", Py_TYPE(b)->tp_name,
                 Py_TYPE(a)->tp_name);
    return nullptr;
  }
  const Py_ssize_t na = PyBytes_GET_SIZE(a), nb = PyBytes_GET_SIZE(b);
  // The new object has no other holder yet, which is what allows its buffer to be filled in place.
  // Making it uninitialized and copying both parts once avoids a separate buffer.
  PyObject* r = PyBytes_FromStringAndSize(nullptr, na + nb);
  if (!r) return nullptr;
  memcpy(PyBytes_AS_STRING(r), PyBytes_AS_STRING(a), na);
  memcpy(PyBytes_AS_STRING(r) + na, PyBytes_AS_STRING(b), nb);
  return r;
}

// Joins in two steps through a temporary that is released on return. UpdateSimpleConditionalImpl
// uses it to put a condition between b"not (" and b")", and FinalizeOneLeft uses it to append a
// marker after a semicolon.
PyObject* Concat3(PyObject* a, PyObject* b, PyObject* c) {
  Ref ab(Concat(a, b));
  if (!ab) return nullptr;
  return Concat(ab.get(), c);
}

// The kind code of an info-bytes entry; TypeError for anything but bytes.
int KindOfEntry(PyObject* ibytes, char* kind) {
  // The kind reader gets a bare char pointer, so the type has to be settled before the buffer is
  // touched. On failure *kind is left unset, and callers must test the result before they compare
  // the kind.
  if (!PyBytes_Check(ibytes)) {
    PyErr_Format(PyExc_TypeError, "Argument 'ibytes' has incorrect type (expected bytes, got %.200s)",
                 Py_TYPE(ibytes)->tp_name);
    return -1;
  }
  *kind = symrec::GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  return 0;
}

bool IsNone(PyObject* o) { return o == Py_None; }

// 1 when `s` (a str) starts with `prefix` (a str), 0 when not, -1 on failure.
int StartsWith(PyObject* s, PyObject* prefix) {
  // Both operands are checked because the matching call below works on str objects alone. The
  // message is the one used for a wrong argument, whichever of the two is not a str.
  if (!PyUnicode_Check(s) || !PyUnicode_Check(prefix)) {
    PyErr_SetString(PyExc_TypeError, "startswith first arg must be str");
    return -1;
  }
  // The direction -1 asks for a match at the start, and the bounds 0 to PY_SSIZE_T_MAX cover the
  // whole string. For example "self.x" with the prefix "self." gives 1, and "selfish" gives 0.
  const Py_ssize_t r = PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1);
  return r < 0 ? -1 : static_cast<int>(r);
}

// An object that is not a str is simply unequal, and no error is ever set. This lets token lists
// of unknown content be compared without a type check in front of each test.
bool StrEquals(PyObject* o, const char* text) {
  return PyUnicode_Check(o) && PyUnicode_EqualToUTF8(o, text);
}

// 1 when the str is empty, 0 when not, -1 on failure; None counts as empty.
int EmptyOrNone(PyObject* o) {
  // Length is asked of whatever object is given, so one without a length fails with its TypeError.
  // Scope names are tested with this: an empty name stands for the module itself.
  if (o == Py_None) return 1;
  const Py_ssize_t n = PyObject_Length(o);
  return n < 0 ? -1 : n == 0;
}

// The token texts of a line, as a new list (made in place from a line's tokens as read).
PyObject* TokenList(PyObject* line) {
  // The quick way reads the line's own array of token texts and makes the list from it. When the
  // line has no such array, or the object is not a CStmtLine, the fToks attribute is copied
  // instead. Either way the caller owns the list and may slice or keep it.
  PyObject* const* texts = IsLine(line) ? stmtline::LineTokTexts(AsLine(line)) : nullptr;
  if (texts) {
    const Py_ssize_t n = AsLine(line)->fTokenCount;
    // A list made with a given size has null slots until they are filled. The loop below only
    // takes references, so no Python code can see the list half made.
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(texts[i]));
    return list;
  }
  Ref toks(IsLine(line) ? Py_NewRef(AsLine(line)->fToks) : PyObject_GetAttr(line, S.fToks));
  if (!toks) return nullptr;
  return PySequence_List(toks.get());
}

// The pair (name, ibytes) of an equivalence entry: two new references.
bool UnpackPair(PyObject* entry, Ref* name, Ref* ibytes) {
  // Both parts are taken into a local pair first and moved out only when the entry had exactly
  // two. On failure the caller's references are unchanged, which matters where they already hold
  // something.
  Ref out[2];
  if (!extkit::UnpackExactly(entry, 2, out)) return false;
  *name = std::move(out[0]);
  *ibytes = std::move(out[1]);
  return true;
}

// Returns 1, 0 or -1 with an error set. The truth test may run a Python method of the object, so
// callers have to check for the negative result before using it as a condition.
int ToBool(PyObject* o) { return PyObject_IsTrue(o); }

// ---------------------------------------------------------------------------
// Construction and the collector.

using OwnFields = extkit::GcFields<
    &Scanner::fScopeDef, &Scanner::fContainingClassDef, &Scanner::fInfo,
    &Scanner::_fInSimpleConditional, &Scanner::fPerFileInfo, &Scanner::_fAnalysis,
    &Scanner::fBody, &Scanner::fDecoratorLogicals, &Scanner::_fSelfDotName,
    &Scanner::_fLogicalIndexBytes, &Scanner::_fTypeEquivs, &Scanner::_fInstTypeEquivs,
    &Scanner::_fDomains,
    &Scanner::_fFirstNameSet, &Scanner::_fFirstNameGet, &Scanner::_fFirstAttribSet,
    &Scanner::_fFirstTypeHintSet, &Scanner::_fInstFirstTypeHintSet, &Scanner::_fStackItem,
    &Scanner::_fFinalizeItems, &Scanner::_fDefInfoBuild>;

// The one table of the class's own behaviour. PreparePrimaryScannerClass fills it, and its address
// also serves as a mark: RunsOwnMethods compares a scanner's table pointer with it to tell whether
// the long steps may be cut up.
Vtab gVtab;

using Slots = ScannerSlots<Scanner, OwnFields, &gSingleScopePrimaryScannerType>;

// The table pointer is set at allocation and not in ScannerInit, so an object made through __new__
// alone can already be dispatched on. Such an object is then refused by the checks on its fields,
// as in PerFileOf.
PyObject* Scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = Slots::New(type, args, kwds);
  if (o) AsScanner(o)->base.base.base.vtab = &gVtab.base.base.base;
  return o;
}

// Py_SETREF releases the old value without testing it for null, so the field must already hold an
// object, None included. The new dict is made first, and a failed allocation therefore leaves the
// field as it was.
int NewDict(PyObject*& field) {
  PyObject* d = PyDict_New();
  if (!d) return -1;
  Py_SETREF(field, d);
  return 0;
}

// Shared by the Python __init__ and by NewPrimaryScanner. With a stack item the definition, body,
// class and decorators are known from the start. Without one they get values that mean "not looked
// up yet", and ScanImpl then fetches them in its first stages.
int ScannerInit(PyObject* o, PyObject* scope, PyObject* ana, PyObject* per_file,
                PyObject* item, PyObject* incomplete, PyObject* log) {
  // The cast trusts the caller for the item's type. The Python form declares the argument as an
  // exact stack item or None, and NewPrimaryScanner passes on what it was given. The item's class
  // line is checked next, because it ends up in a field that other code reads as a CStmtLine.
  auto* it = item == Py_None ? nullptr : reinterpret_cast<_CScopeStackItem*>(item);
  if (it && !CheckInstanceOrNone(it->containing_class_def, gImp.stmtline.type)) return -1;
  Ref loc(ScopeLoc(scope));
  if (!loc) return -1;
  Ref name(ScopeName(scope));
  if (!name || !extkit::DebugCheck(PyUnicode_Check(name.get()))) return -1;
  Ref info = Ref::borrow(per_file);
  // Remembers whether this scanner makes its own per-file info. A shared one belongs to whoever
  // passed it in, so only an info made here is tied to the scanner's destruction below.
  const bool owned = per_file == Py_None;
  if (owned) {
    info.reset(PyObject_CallFunctionObjArgs(Obj(&gPerFileInfoType), loc.get(), incomplete,
                                            nullptr));
    if (!info) return -1;
  }
  auto* pf = reinterpret_cast<_CPerFileInfo*>(info.get());
  // The base class is told the scan name kept in the per-file info, which is why that info has to
  // exist before the base is initialized. The base's __init__ is called directly, with a tuple
  // built for it.
  Ref base_args(PyTuple_Pack(3, scope, pf->fPrimaryScanName, log));
  if (!base_args || gScannerBaseType.tp_init(o, base_args.get(), nullptr) < 0) return -1;
  Scanner* self = AsScanner(o);
  extkit::SetField(self->fPerFileInfo, info.get());
  // A per-file info made above has no other owner to end it. Its destroy method is wrapped so that
  // it can be called whatever arguments come with the event, and is connected to the scanner's own
  // destroy.
  if (owned) {
    Ref timeout(ModuleGlobal(N.timeout));
    if (!timeout) return -1;
    Ref destroy(PyObject_GetAttr(info.get(), S.destroy));
    if (!destroy) return -1;
    Ref handler(PyObject_CallMethodOneArg(timeout.get(), N.NoArgCallback, destroy.get()));
    if (!handler) return -1;
    Ref r(PyObject_CallMethodObjArgs(o, N.connect, S.destroy, handler.get(), nullptr));
    if (!r) return -1;
  }
  extkit::SetField(self->_fInSimpleConditional, Py_None);
  self->fFileDoesntExist = 0;
  extkit::SetField(self->_fAnalysis, ana);
  extkit::SetField(self->_fStackItem, item);
  self->_fNotFound = 0;
  // The sentinel line and None mean different things for a definition: the sentinel says that no
  // look-up has run, and None says that there is no definition line. Body and decorators use None
  // for "not fetched", and a known but empty result is an empty list.
  if (!it) {
    extkit::SetField(self->fScopeDef, gState._kNoValueLogical);
    extkit::SetField(self->fBody, Py_None);
    extkit::SetField(self->fContainingClassDef, gState._kNoValueLogical);
    extkit::SetField(self->fDecoratorLogicals, Py_None);
    self->fIsAsyncDef = 0;
  } else {
    extkit::SetField(self->fScopeDef, it->scope_def);
    extkit::SetField(self->fBody, it->body);
    extkit::SetField(self->fContainingClassDef, it->containing_class_def);
    extkit::SetField(self->fDecoratorLogicals, it->decorator_logicals);
    self->fIsAsyncDef = it->is_async_def != 0;
  }
  // From here on the fields record how far a scan has come. They must be put back together, since
  // a stage that finds its mark already set is skipped: a leftover _fScopeDefScanned, for
  // instance, would leave out the arguments of the new scope.
  self->fEntireScopeScanned = 0;
  extkit::SetField(self->fInfo, Py_None);
  extkit::SetField(self->_fSelfDotName, Py_None);
  self->_fLogicalIndex = 0;
  extkit::SetField(self->_fLogicalIndexBytes, Py_None);
  self->_fLogicalIndexBytesAt = 0;
  self->_fNotParsedCount = 0;
  self->_fBodyLogicalsScanned = self->_fScopeDefScanned = 0;
  self->_fBodyNotCurrent = 0;
  self->_fStandardNamesAdded = self->_fFinalizeStep = self->_fFinalizePhase = 0;
  self->_fFinalizeIndex = 0;
  extkit::SetField(self->_fFinalizeItems, Py_None);
  extkit::SetField(self->_fDefInfoBuild, Py_None);
  // These eight dicts collect the facts: three hold values by name and five hold first positions.
  // Fresh ones are needed for each construction because a finished scan hands the first three to
  // the record and sets their fields to None.
  for (PyObject** field : {&self->_fTypeEquivs, &self->_fInstTypeEquivs, &self->_fDomains,
                           &self->_fFirstNameSet, &self->_fFirstAttribSet, &self->_fFirstNameGet,
                           &self->_fFirstTypeHintSet, &self->_fInstFirstTypeHintSet}) {
    if (NewDict(*field) < 0) return -1;
  }
  return 0;
}

// The default for the "ana" argument is given as a function, so the sentinel is read from the
// module state when a call is made and not when the argument table is set up.
PyObject* NoValue() { return gState._kNoValue; }

}  // namespace

// The class is a static one: nothing replaces its construction, so the call's argument
// tuple and keywords are not made.
PyObject* NewPrimaryScanner(PyObject* scope, PyObject* ana, PyObject* per_file,
                            PyObject* item, PyObject* log) {
  // Held, as a call's arguments are: the construction writes to the log, which runs
  // Python code that may drop the caller's references.
  Ref held[] = {Ref::borrow(scope), Ref::borrow(ana), Ref::borrow(per_file),
                Ref::borrow(item), Ref::borrow(log)};
  // Scanner_new wants an argument tuple even though the real arguments go to ScannerInit directly.
  // The empty one serves for that, and the scanner is then set up by a plain C call.
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  Ref o(Scanner_new(&gSingleScopePrimaryScannerType, no_args.get(), nullptr));
  // When the set-up fails, the half-made scanner is released by its Ref and the error stays set.
  // None is passed for the incomplete-scope set, which ScannerInit only looks at when it has to
  // make a per-file info itself.
  if (!o || ScannerInit(o.get(), scope, ana, per_file, item, Py_None, log) < 0) return nullptr;
  return o.release();
}

namespace {

using ScannerInitForm = extkit::Method<
    ScannerInit, "__init__", extkit::AsNone,
    extkit::Arg<"scope", extkit::InstanceOf<&symrec::gShared.scope.type>>,
    extkit::Opt<"ana", extkit::Object, NoValue>,
    extkit::Opt<"per_file_info", extkit::InstanceOf<&gPerFileInfoType, true>, extkit::kNone>,
    extkit::Opt<"stack_item", extkit::Exact<&gStackItemType, true>, extkit::kNone>,
    extkit::KeywordOnly, extkit::Opt<"incomplete_scope_set", extkit::Object, extkit::kNone>,
    extkit::Opt<"log", extkit::Object, extkit::kNone>>;

// ---------------------------------------------------------------------------
// The lookups.

bool IsNoValue(PyObject* ana) { return ana == gState._kNoValue; }
// An analysis object is at hand: neither None nor the not-fetched sentinel.
bool HasAnalysis(Scanner* self) { return !IsNone(self->_fAnalysis) && !IsNoValue(self->_fAnalysis); }

// The state is changed through the table and not by writing the field, so a replaced state setter
// sees each change made here. The result of the call carries no information beyond success.
int SetState(Scanner* self, PyObject* state) {
  Ref r(Vt(self)->base._SetScanState(&self->base, state));
  return r ? 0 : -1;
}

// Copies the cache's modification time and checksum into the per-file info.
int CopyCacheTimes(Scanner* self, PyObject* cache) {
  // Both values are read before either is stored, so a failure in the second call leaves the
  // per-file info with its old pair. The info is looked up after the calls because they run Python
  // code that may have changed the scanner's field.
  Ref mtime(PyObject_GetAttr(cache, N.fMatchedDiskMTime));
  if (!mtime) return -1;
  Ref checksum(PyObject_CallMethodNoArgs(cache, N.GetEOLBlindChecksum));
  if (!checksum) return -1;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  extkit::SetField(pf->fMatchedDiskMTime, mtime.get());
  extkit::SetField(pf->fEOLBlindChecksum, checksum.get());
  return 0;
}

// Returns 0 while time remains, a positive value once it has passed and -1 on failure. Stages
// return it as their own result, so "out of time" from a stage can mean that its work is complete
// and only the slice is over.
int OutOfTime(double end_time) { return quickget::OutOfTime(end_time); }

// Finds the analysis through the manager's cache manager and asks it to create one if needed. The
// result may also be that the data is not there yet: the call then returns 0 but leaves the
// scanner waiting, so ScanImpl looks at the state again after it.
int GetAnalysisImpl(Scanner* self, double end_time) {
  // An analysis passed to the constructor, or one stored by an earlier slice, is used as it is.
  // None counts as known too, so a file without an analysis is not asked for again.
  if (!IsNoValue(self->_fAnalysis)) return 0;
  Ref manager(ModuleGlobal(S.manager));
  if (!manager) return -1;
  Ref mgr(PyObject_CallMethodNoArgs(manager.get(), S.GetAnalysisMgr));
  if (!mgr) return -1;
  Ref cache_mgr(PyObject_GetAttr(mgr.get(), N.fCacheMgr));
  if (!cache_mgr) return -1;
  if (IsNone(cache_mgr.get()) && extkit::gDebugChecks) {
    PyErr_SetString(PyExc_AssertionError,
                    "CSingleScopePrimaryScanner standalone path requires fCacheMgr");
    return -1;
  }
  Ref get(PyObject_GetAttr(cache_mgr.get(), S.GetAnalysis));
  if (!get) return -1;
  Ref loc(ScopeLoc(self->base.fScope));
  if (!loc) return -1;
  // One positional argument is followed by the value for the keyword "create". The count passed to
  // the vectorcall is 1, since values for keywords come after the positional ones and are counted
  // by the names tuple.
  PyObject* call_args[] = {loc.get(), Py_True};
  Ref kwnames(PyTuple_Pack(1, N.create));
  if (!kwnames) return -1;
  Ref ana(PyObject_Vectorcall(get.get(), call_args, 1, kwnames.get()));
  if (!ana) return -1;
  // Stored before anything else can fail or run late, so a later slice does not fetch the analysis
  // a second time. None means that the file has no analysis: the flag is set, and the stages after
  // this one give an empty result.
  extkit::SetField(self->_fAnalysis, ana.get());
  if (IsNone(ana.get())) {
    self->fFileDoesntExist = 1;
    return OutOfTime(end_time);
  }
  Ref cache(PyObject_GetAttr(ana.get(), S.fLogicalCache));
  if (!cache) return -1;
  Ref handler(PyObject_GetAttr(Self(self), N.CB_LogicalCacheModified));
  if (!handler) return -1;
  // The handler is connected before the analysis is brought up to date. If the update below
  // reports missing data, the scanner waits, and the cache's next "modified" is what sets it going
  // again through CBLogicalCacheModifiedImpl.
  Ref record(PyObject_CallMethodObjArgs(cache.get(), S.connect_while_alive, N.modified,
                                        handler.get(), Self(self), nullptr));
  if (!record) return -1;
  Ref updated(PyObject_CallMethodNoArgs(ana.get(), S.UpdateFromCache));
  if (!updated) return -1;
  const int ok = ToBool(updated.get());
  if (ok < 0) return -1;
  // Returns 0 on success although nothing can be scanned yet. The times are not copied either; the
  // callback does that when the data arrives, because fMatchedDiskMTime is then still None.
  if (!ok) return SetState(self, gState.kWaitingForData);
  if (CopyCacheTimes(self, cache.get()) < 0) return -1;
  return OutOfTime(end_time);
}

// Runs when the line cache reports a change. The times are copied only if none are recorded yet,
// so later changes don't replace the ones the scan started from. Only a waiting scanner is made
// ready; one that is scanning or finished keeps its state.
PyObject* CBLogicalCacheModifiedImpl(Scanner* self, PyObject* logical_cache, PyObject*) {
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  if (IsNone(pf->fMatchedDiskMTime) && CopyCacheTimes(self, logical_cache) < 0) return nullptr;
  if (self->base.fScanState == gState.kWaitingForData &&
      SetState(self, gState.kReadyToScan) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// No definition has no decorators either: the empty list keeps the look-up, a walk of
// the whole file, from running again in every later slice.
int NotFound(Scanner* self) {
  // The list is made before any field changes, so a failure here leaves the look-up to be repeated
  // as a whole.
  Ref none_found(PyList_New(0));
  if (!none_found) return -1;
  extkit::SetField(self->fScopeDef, Py_None);
  extkit::SetField(self->fContainingClassDef, Py_None);
  extkit::SetField(self->fDecoratorLogicals, none_found.get());
  // The mark sends ScanImpl to its short ending, where a record with empty info bytes is made and
  // no names are finalized. The stages in between find None for the definition and have nothing to
  // add for it.
  self->_fNotFound = 1;
  return 0;
}

// Looks up the definition line by the scope's full name, then its class and its decorators. The
// decorators come last: as long as their field is None, ScanImpl calls this again, so a failure on
// the way doesn't leave a half-known scope that looks complete.
int GetScopeDefImpl(Scanner* self, double end_time) {
  // A stack item has already given these fields in ScannerInit, and a look-up would only repeat
  // its work.
  if (!IsNone(self->_fStackItem)) return 0;
  PyObject* ana = self->_fAnalysis;
  if (IsNone(ana)) return NotFound(self);
  Ref keep_ana = Ref::borrow(ana);
  Ref name(ScopeName(self->base.fScope));
  if (!name) return -1;
  // The module scope has an empty name and no definition line. It goes on with None for the
  // definition, which is different from NotFound: its body is still scanned and it gets a full
  // record.
  const int top = EmptyOrNone(name.get());
  if (top < 0) return -1;
  Ref def = Ref::borrow(Py_None);
  if (!top) {
    def.reset(PyObject_CallMethodOneArg(ana, S._GetScopeDefForFullName, name.get()));
    if (!def) return -1;
    if (IsNone(def.get())) return NotFound(self);
  }
  extkit::SetField(self->fScopeDef, def.get());
  const int is_async = AsyncDefTest(def.get());
  if (is_async < 0) return -1;
  self->fIsAsyncDef = is_async;
  Ref cls = Ref::borrow(Py_None);
  if (!IsNone(def.get())) {
    const int is_func = KindIs(def.get(), stmtline::Kind::kFunctionDef);
    if (is_func < 0) return -1;
    // Only a function can be a method. Its fScopeName names the scope around it, and the line
    // found under that name counts as the containing class only if it is a class definition. A
    // function nested in another function therefore gets None here.
    if (is_func) {
      Ref outer(LineField(def.get(), &stmtline::CStmtLine::fScopeName, N.fScopeName));
      if (!outer) return -1;
      const int empty = EmptyOrNone(outer.get());
      if (empty < 0) return -1;
      if (!empty) {
        Ref found(PyObject_CallMethodOneArg(ana, S._GetScopeDefForFullName, outer.get()));
        if (!found) return -1;
        if (!IsNone(found.get())) {
          const int is_cls = KindIs(found.get(), stmtline::Kind::kClassDef);
          if (is_cls < 0) return -1;
          if (is_cls) cls = std::move(found);
        }
      }
    }
  }
  if (!CheckInstanceOrNone(cls.get(), gImp.stmtline.type)) return -1;
  extkit::SetField(self->fContainingClassDef, cls.get());
  // Called through the table after fScopeDef is stored, because the method reads that field and
  // the analysis and takes no arguments.
  Ref decorators(Vt(self)->_FindDecoratorLogicals(self));
  if (!decorators) return -1;
  extkit::SetField(self->fDecoratorLogicals, decorators.get());
  return OutOfTime(end_time);
}

// Turns the definition's first line number into an index in the cache's line list, from which
// DecoratorLogicals finds the decorator lines. Without a definition or an analysis the answer is
// an empty list and not None, as None would mean "not looked up".
PyObject* FindDecoratorLogicalsImpl(Scanner* self) {
  if (IsNone(self->fScopeDef) || IsNone(self->_fAnalysis)) return PyList_New(0);
  Ref cache(PyObject_GetAttr(self->_fAnalysis, S.fLogicalCache));
  if (!cache) return nullptr;
  Ref first(PyObject_GetAttr(self->fScopeDef, S.fFirstLine));
  if (!first) return nullptr;
  Ref index(PyObject_CallMethodOneArg(cache.get(), S._IndexForLineno, first.get()));
  if (!index) return nullptr;
  Ref lines(PyObject_GetAttr(cache.get(), S._fLogicalList));
  long long i;
  if (!lines || !extkit::Integer<long long>::FromPython(index.get(), nullptr, &i)) return nullptr;
  return DecoratorLogicals(i, lines.get());
}

// Gives the list of a scope's lines, or None when the body cache has none. Without a cache the
// body is an empty list. GetBodyImpl uses it for the scanner's own scope and
// GetFirstLogicalFromBodyOfLogicalImpl for a child scope.
PyObject* GetBodyOfNamedScopeImpl(Scanner* self, PyObject* scope) {
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  PyObject* cache = pf->fRegionBodyCache;
  if (IsNone(cache)) return PyList_New(0);
  // The cache is held during the call, since GetBody may run code that replaces the per-file
  // info's field, and `c` is a bare pointer into that object.
  Ref keep = Ref::borrow(cache);
  auto* c = reinterpret_cast<CRegionBodyCache*>(cache);
  Ref body(reinterpret_cast<const CRegionBodyCache_vtab*>(c->base.vtab)->GetBody(c, scope, nullptr));
  if (!body) return nullptr;
  // None is let through and handled by the callers. Anything else has to be a list, because they
  // read its size and items with the unchecked list macros.
  if (!IsNone(body.get()) && !PyList_Check(body.get())) {
    extkit::RaiseExpected("list", body.get());
    return nullptr;
  }
  return body.release();
}

int GetBodyImpl(Scanner* self, double end_time) {
  // A body from the stack item or from an earlier slice is kept. An empty list is a body as well,
  // so a scope without lines is fetched once.
  if (!IsNone(self->fBody)) return 0;
  PyObject* ana = self->_fAnalysis;
  if (IsNone(ana)) {
    PyObject* empty = PyList_New(0);
    if (!empty) return -1;
    Py_SETREF(self->fBody, empty);
    return 0;
  }
  Ref keep = Ref::borrow(ana);
  Ref updated(PyObject_CallMethodNoArgs(ana, S.UpdateFromCache));
  if (!updated) return -1;
  const int ok = ToBool(updated.get());
  if (ok < 0) return -1;
  // With no body in the field, the line loop returns at once and the scan still runs to its end.
  // The mark then makes ScanImpl flag the record as incomplete and leave fEntireScopeScanned at 0.
  if (!ok) {
    // The body's facts are missing: the record says so, and the scope is scanned again.
    self->_fBodyNotCurrent = 1;
    return 0;
  }
  Ref cache(PyObject_GetAttr(ana, S.fLogicalCache));
  if (!cache) return -1;
  Ref mtime(PyObject_GetAttr(cache.get(), N.fMatchedDiskMTime));
  if (!mtime) return -1;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  // A modification time equal to 0 is taken as the sign that the file is missing. The flag is set
  // and the scan goes on, since the cache may still hold lines to scan.
  const int missing = PyObject_RichCompareBool(mtime.get(), zero.get(), Py_EQ);
  if (missing < 0) return -1;
  if (missing) self->fFileDoesntExist = 1;
  Ref name(ScopeName(self->base.fScope));
  if (!name) return -1;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  // The scope is made anew from the file location and the scope's name, and this normalized form
  // is the key under which the body is asked for.
  Ref scope(Obj(symrec::gShared.NormalizedScope(pf->fLocation, name.get(), nullptr)));
  if (!scope) return -1;
  Ref body(Vt(self)->_GetBodyOfNamedScope(self, scope.get()));
  if (!body) return -1;
  extkit::SetField(self->fBody, body.get());
  // No body stays None, which would fetch it again after a timed-out answer; there is
  // nothing left to scan, so the scan goes on in this slice.
  if (IsNone(body.get())) return 0;
  return OutOfTime(end_time);
}

// 1 when the line holds the line number, 0 when not, -1 on failure.
int ContainsLineno(PyObject* line, long long lineno) {
  long long first, count;
  if (IsLine(line)) {
    first = AsLine(line)->fFirstLine;
    count = AsLine(line)->fLineCount;
  } else {
    Ref f(PyObject_GetAttr(line, S.fFirstLine));
    if (!f) return -1;
    Ref c(PyObject_GetAttrString(line, "fLineCount"));
    using LongLong = extkit::Integer<long long>;
    if (!c || !LongLong::FromPython(f.get(), nullptr, &first) ||
        !LongLong::FromPython(c.get(), nullptr, &count)) {
      return -1;
    }
  }
  // The range is half open. A line that starts at 10 and has 3 physical lines holds 10, 11 and 12,
  // and 13 gives 0.
  return first <= lineno && lineno < first + count;
}

// Parses one line in place so that its facts can be read, unless that was done before. A line that
// stays unparsed, because it is being edited or has an error, adds to _fNotParsedCount, and a
// count above zero makes the whole record incomplete.
PyObject* TryAnalyzeSingleLogicalImpl(Scanner* self, PyObject* logical) {
  if (!IsLine(logical)) {
    extkit::RaiseExpected("CStmtLine", logical);
    return nullptr;
  }
  Ref keep = Ref::borrow(logical);
  stmtline::CStmtLine* line = AsLine(logical);
  if (line->fParsed) Py_RETURN_NONE;
  bool skip = false;
  if (HasAnalysis(self)) {
    auto* pf = PerFileOf(self);
    if (!pf) return nullptr;
    Ref keep_pf = Ref::borrow(Obj(pf));
    // A negative number means that no line is being edited. The value -2 doubles as the error
    // result, so it counts as a failure only when an exception is set as well.
    const int lineno =
        reinterpret_cast<const _CPerFileInfo_vtab*>(pf->base.vtab)->GetActiveEditLineno(pf);
    if (lineno == -2 && PyErr_Occurred()) return nullptr;
    if (lineno >= 0) {
      const int inside = ContainsLineno(logical, lineno);
      if (inside < 0) return nullptr;
      // The line under the cursor is left alone while it is edited. It still falls through to the
      // count at the end, so the record shows that its facts are missing.
      skip = inside;
    }
  }
  if (!skip) {
    int first_in_def = 0;
    // The index is 0 both while the scope's own definition line is analyzed and while the first
    // body line is, so the analyzer gets the hint in both cases. It is given only for a function,
    // where the first line of the body may carry a type comment for the signature.
    if (self->_fLogicalIndex == 0 && !IsNone(self->fScopeDef)) {
      first_in_def = KindIs(self->fScopeDef, stmtline::Kind::kFunctionDef);
      if (first_in_def < 0) return nullptr;
    }
    _CPerFileInfo* pf = PerFileOf(self);
    if (!pf) return nullptr;
    Ref analyzer = Ref::borrow(pf->fPGenAnalyzer);
    // The analyzer's methods are called through its C table after a plain cast, so its type has to
    // be checked here. The local reference keeps it alive even if the call changes the per-file
    // info.
    if (!treeprobe::gShared.pgen_analyzer.IsInstance(analyzer.get())) {
      extkit::RaiseExpected("CPGenAnalyzer", analyzer.get());
      return nullptr;
    }
    auto* a = reinterpret_cast<treeprobe::CPGenAnalyzer*>(analyzer.get());
    treeprobe::AnalyzeSingleLogicalArgs opt;
    opt.n = 1;
    opt.first_in_def = first_in_def;
    Ref failure(treeprobe::MethodsOf(a)->AnalyzeSingleLogical(a, logical, self->fIsAsyncDef, &opt));
    if (!failure) return nullptr;
    // None means that the line parsed. Anything else describes the failure and is handed to the
    // analysis as a list with one (line, failure) pair. Without an analysis there is nowhere to
    // save it, and only the count below remembers the line.
    if (!IsNone(failure.get()) && HasAnalysis(self)) {
      Ref pair(PyTuple_Pack(2, logical, failure.get()));
      if (!pair) return nullptr;
      Ref pairs(PyList_New(1));
      if (!pairs) return nullptr;
      PyList_SET_ITEM(pairs.get(), 0, pair.release());
      Ref ana = Ref::borrow(self->_fAnalysis);
      Ref r(PyObject_CallMethodOneArg(ana.get(), N.SaveParseErrors, pairs.get()));
      if (!r) return nullptr;
    }
  }
  // The flag is read again after the attempt, as the analyzer sets it on the line itself. Skipped
  // lines and failed ones are counted the same way.
  if (!line->fParsed) self->_fNotParsedCount += 1;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Per-name fact collection.

PyObject* GetInstAttribNameImpl(Scanner* self, PyObject* name) {
  // Gives the attribute's bare name when `name` is the first argument, a dot and one more part.
  // With the prefix "self.", "self.x" gives "x", while "self.x.y" and "other.x" give None. The
  // prefix is None outside methods with an instance argument.
  PyObject* prefix = self->_fSelfDotName;
  if (IsNone(prefix)) Py_RETURN_NONE;
  Ref keep = Ref::borrow(prefix);
  const int starts = StartsWith(name, prefix);
  if (starts < 0) return nullptr;
  if (!starts) Py_RETURN_NONE;
  Ref attr(PyUnicode_Substring(name, PyUnicode_GET_LENGTH(prefix), PY_SSIZE_T_MAX));
  if (!attr) return nullptr;
  // A second dot means an attribute of an attribute, which says nothing about the instance's own
  // names. The result -2 is the search's error value, and -1 means that no dot was found.
  const Py_ssize_t dot =
      PyUnicode_FindChar(attr.get(), '.', 0, PyUnicode_GET_LENGTH(attr.get()), 1);
  if (dot == -2) return nullptr;
  if (dot >= 0) Py_RETURN_NONE;
  return attr.release();
}

// Adds one value to a name's entry, which grows by need: the first value is stored as bytes, the
// second turns the entry into a set, and later ones go into that set. FinalizeOneName expects just
// these two shapes.
PyObject* AddPerNameImpl(Scanner* self, PyObject* by_name_dict, PyObject* name,
                         PyObject* single_equiv) {
  // With debug checks on, the message gives the file and scope where the name was missing. Without
  // them the error is the one that a method call on None would give.
  if (IsNone(name)) {
    if (extkit::gDebugChecks) {
      Ref loc(ScopeLoc(self->base.fScope));
      if (!loc) return nullptr;
      Ref loc_repr(PyObject_Repr(loc.get()));
      if (!loc_repr) return nullptr;
      Ref scope_name(ScopeName(self->base.fScope));
      if (!scope_name) return nullptr;
      PyErr_Format(PyExc_AssertionError, "name is None for %S in %U: %S", single_equiv,
                   loc_repr.get(), scope_name.get());
    } else {
      extkit::RaiseNoneAttribute("find");
    }
    return nullptr;
  }
  if (!PyUnicode_Check(name)) {
    extkit::RaiseExpected("str", name);
    return nullptr;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const Py_ssize_t open = PyUnicode_FindChar(name, '[', 0, n, 1);
  if (open == -2) return nullptr;
  // A subscripted name counts only if its bracket closes at the very end. "a[0]" is stored and
  // "a[0].b" is dropped without an error, since its first closing bracket is at 3 and not at the
  // last index 5.
  if (open >= 0) {
    symrec::NonNestedFindArgs opt;
    opt.n = 1;
    opt.start = open + 1;
    Ref keep = Ref::borrow(name);
    const Py_ssize_t close = gBindings.NonNestedFind(name, N.rsqb, &opt);
    if (close == -2 && PyErr_Occurred()) return nullptr;
    if (close < 0 || close != n - 1) Py_RETURN_NONE;
    // A subscript with something in it is also stored under the empty form: "a[0]" adds the value
    // to "a[]" as well. The nested call stops there, because in "a[]" the closing bracket directly
    // follows the opening one.
    if (close > open + 1) {
      Ref base(PyUnicode_Substring(name, 0, open));
      if (!base) return nullptr;
      Ref generic(PyUnicode_FromFormat("%U[]", base.get()));
      if (!generic) return nullptr;
      Ref r(Vt(self)->_CSingleScopePrimaryScanner__AddPerName(self, by_name_dict, generic.get(),
                                                              single_equiv));
      if (!r) return nullptr;
    }
  }
  Ref equiv = Ref::borrow(single_equiv);
  // Inside a simple conditional the value is wrapped with the condition, which is item 0 of the
  // state. The nested call above was given the unwrapped value and wraps it itself, so no value is
  // wrapped twice.
  if (!IsNone(self->_fInSimpleConditional)) {
    Ref state = Ref::borrow(self->_fInSimpleConditional);
    Ref cond(PySequence_GetItem(state.get(), 0));
    if (!cond) return nullptr;
    equiv.reset(CallSymrec(N.BuildConditionalInfo, {cond.get(), equiv.get()}));
    if (!equiv) return nullptr;
    if (!IsNone(equiv.get()) && !PyBytes_Check(equiv.get())) {
      extkit::RaiseExpected("bytes", equiv.get());
      return nullptr;
    }
  }
  if (!PyDict_Check(by_name_dict)) {
    extkit::RaiseExpected("dict", by_name_dict);
    return nullptr;
  }
  Ref keep_dict = Ref::borrow(by_name_dict);
  // A new name takes its value in the one look-up that finds it absent.
  PyObject* found;
  // The result tells whether the name was there before, and `found` receives a new reference to
  // the value now stored. When the name was absent, the value is already in place and nothing more
  // is to be done.
  const int had = PyDict_SetDefaultRef(by_name_dict, name, equiv.get(), &found);
  if (had < 0) return nullptr;
  Ref old(found);
  if (!had) Py_RETURN_NONE;
  if (IsNone(old.get())) {
    if (PyDict_SetItem(by_name_dict, name, equiv.get()) < 0) return nullptr;
  } else if (PyBytes_CheckExact(old.get())) {
    Ref set(PySet_New(nullptr));
    if (!set || PySet_Add(set.get(), old.get()) < 0 || PySet_Add(set.get(), equiv.get()) < 0 ||
        PyDict_SetItem(by_name_dict, name, set.get()) < 0) {
      return nullptr;
    }
  } else if (PySet_Check(old.get())) {
    // The set is changed in place, so the dict itself needs no second store.
    if (PySet_Add(old.get(), equiv.get()) < 0) return nullptr;
  } else {
    extkit::RaiseExpected("set", old.get());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The bytes of the current line's index (borrowed), made at its first use on the line.
PyObject* LogicalIndexBytes(Scanner* self) {
  // The bytes are made again when the index has moved on. Comparing the remembered index lets
  // ScanBodyLogicalsImpl simply raise _fLogicalIndex, without having to clear the cached bytes.
  if (IsNone(self->_fLogicalIndexBytes) ||
      self->_fLogicalIndexBytesAt != self->_fLogicalIndex) {
    Ref index(BytesForIndex(self->_fLogicalIndex));
    if (!index) return nullptr;
    extkit::SetField(self->_fLogicalIndexBytes, index.get());
    self->_fLogicalIndexBytesAt = self->_fLogicalIndex;
  }
  return self->_fLogicalIndexBytes;
}

PyObject* AddToFirstDictImpl(Scanner* self, PyObject* name, PyObject* first_dict) {
  Ref key(PyUnicode_CheckExact(name) ? Py_NewRef(name) : AsStr(name));
  if (!key) return nullptr;
  if (PyDict_CheckExact(first_dict)) {
    // Held by its own reference, since the function returns a borrowed one from a field that code
    // run by the dict might replace.
    Ref index = Ref::borrow(LogicalIndexBytes(self));
    if (!index || PyDict_SetDefaultRef(first_dict, key.get(), index.get(), nullptr) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  // Any other mapping is asked through its own methods, so that a subclass with its own look-up
  // behaves as it defines. This takes two look-ups where the exact dict needs one.
  const int present = PySequence_Contains(first_dict, key.get());
  if (present < 0) return nullptr;
  if (present) Py_RETURN_NONE;
  Ref index = Ref::borrow(LogicalIndexBytes(self));
  if (!index || PyObject_SetItem(first_dict, key.get(), index.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Stores one fact with the line's index attached. The value goes under the full name in the
// scope's dict, and if the name is an attribute of the instance, it is stored a second time in the
// instance dict under the bare attribute name.
PyObject* ProcessSingleInfoStrImpl(Scanner* self, PyObject* name, PyObject* ibytes,
                                   PyObject* logical_i_bytes) {
  char kind;
  if (IsNone(ibytes)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return nullptr;
  }
  if (KindOfEntry(ibytes, &kind) < 0) return nullptr;
  const Vtab* vt = Vt(self);
  auto* ops = *V().packedops;
  Ref suffixed(ops->vtab->AppendLogicalIndexBytesSuffix(ops, ibytes, logical_i_bytes));
  if (!suffixed) return nullptr;
  const bool hint = kind == *V().kTypeHintKind;
  if (hint) {
    // A type hint also has its first position noted, from which the finalization makes the hint
    // marker. The instance attribute gets its own note below, in a separate dict, because its
    // entry ends up in a different field of the record.
    Ref r(vt->_AddToFirstDict(self, name, self->_fFirstTypeHintSet));
    if (!r) return nullptr;
  }
  // The dict is held for the call, which may run an override that replaces the scanner's field.
  Ref dict = Ref::borrow(self->_fTypeEquivs);
  Ref r(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name, suffixed.get()));
  if (!r) return nullptr;
  Ref attr(vt->_GetInstAttribName(self, name));
  if (!attr) return nullptr;
  if (IsNone(attr.get())) Py_RETURN_NONE;
  Ref scope_name(ScopeName(self->base.fScope));
  if (!scope_name) return nullptr;
  // Instance facts are read outside this method, where its local names mean nothing. The value is
  // therefore prefixed with the scope it came from, with None in place of a file location.
  Ref inst(gImp.PrefixWithLocationAndScope(suffixed.get(), Py_None, scope_name.get()));
  if (!inst) return nullptr;
  if (!IsNone(inst.get()) && !PyBytes_Check(inst.get())) {
    extkit::RaiseExpected("bytes", inst.get());
    return nullptr;
  }
  if (hint) {
    Ref h(vt->_AddToFirstDict(self, attr.get(), self->_fInstFirstTypeHintSet));
    if (!h) return nullptr;
  }
  Ref inst_dict = Ref::borrow(self->_fInstTypeEquivs);
  return vt->_CSingleScopePrimaryScanner__AddPerName(self, inst_dict.get(), attr.get(),
                                                     inst.get());
}

// Whether `pos` is decimal digit bytes as BytesForInteger writes them.
bool IsCanonicalDigits(PyObject* pos) {
  // Accepts b"0", b"12" and b"-5" and refuses b"-0", b"007" and b"". The limit of 18 digits keeps
  // accepted values within 64 bits; a longer one is refused here and goes the way of a real
  // conversion.
  if (!PyBytes_CheckExact(pos)) return false;
  const char* p = PyBytes_AS_STRING(pos);
  Py_ssize_t n = PyBytes_GET_SIZE(pos);
  if (n > 0 && *p == '-') ++p, --n;
  if (n == 0 || n > 18 || (p[0] == '0' && (n > 1 || p != PyBytes_AS_STRING(pos)))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// The position value as an integer and then its decimal bytes (the value itself when
// it already is those bytes).
PyObject* PositionBytes(PyObject* pos) {
  // Positions are mostly bytes written by BytesForIndex and are returned as they are. Others are
  // converted: the integer -1 that AddStandardModuleNamesImpl stores becomes b"-1", and b"007"
  // becomes b"7".
  if (IsCanonicalDigits(pos)) return Py_NewRef(pos);
  Ref as_int(PyNumber_Long(pos));
  if (!as_int) return nullptr;
  const Py_ssize_t v = PyLong_AsSsize_t(as_int.get());
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return BytesForIndex(v);
}

// b";".join(sorted(values)).  A set of bytes, what a name's values are, is sorted and
// joined from its own table: nothing runs Python code meanwhile, so its members stay
// held by the set.
PyObject* JoinSorted(PyObject* values) {
  if (PySet_CheckExact(values) && PySet_GET_SIZE(values) > 0) {
    // The views point into the buffers of the set's members and own nothing. They are valid as
    // long as the set holds those members, so nothing that runs Python code may come before the
    // join.
    std::vector<extkit::ByteView> members;
    members.reserve(PySet_GET_SIZE(values));
    extkit::Members walk(values);
    while (Ref member = walk.Next(true)) {
      // One member that is not exact bytes ends the quick way. The sizes then differ below, and
      // the whole set is sorted and joined by the general calls, which compare mixed objects by
      // their own rules or raise an error.
      if (!PyBytes_CheckExact(member.get())) break;
      members.push_back({PyBytes_AS_STRING(member.get()), PyBytes_GET_SIZE(member.get())});
    }
    if (PyErr_Occurred()) return nullptr;
    if (static_cast<Py_ssize_t>(members.size()) == PySet_GET_SIZE(values)) {
      extkit::SortBytes(members);
      return extkit::JoinBytes(members, ';');
    }
  }
  Ref list(PySequence_List(values));
  // The general way covers any iterable, including an empty set, for which the result is empty
  // bytes. The set {b"b", b"a"} gives b"a;b" here and above alike.
  if (!list || PyList_Sort(list.get()) < 0) return nullptr;
  return PyBytes_Join(N.b_semicolon, list.get());
}

// Takes the position of `name` out of `positions`: 1 with it in *pos, 0 when it is not
// there, -1 on failure.
int PopPosition(PyObject* positions, PyObject* name, Ref* pos) {
  if (IsNone(positions)) return 0;
  if (PyDict_CheckExact(positions)) {
    PyObject* value = nullptr;
    // The pop removes and returns the value in one step. When the name is missing, `value` stays
    // null and the reset leaves *pos empty, so the caller can use the same slot for the next dict.
    const int r = PyDict_Pop(positions, name, &value);
    pos->reset(value);
    return r;
  }
  const int present = PySequence_Contains(positions, name);
  if (present <= 0) return present;
  // A dict subclass or other mapping is read and then deleted through its own methods. The
  // position is held by *pos before the entry goes away.
  pos->reset(PyObject_GetItem(positions, name));
  if (!*pos) return -1;
  return PyObject_DelItem(positions, name) == 0 ? 1 : -1;
}

// `value` followed by ";", prefix and position for each of the `n` markers.
PyObject* WithMarkers(PyObject* value, const PyObject* const* prefixes, const Ref* positions,
                      int n) {
  // Room for three markers, one for each position kind, so `n` must not be larger. The total size
  // is worked out first: a value of 5 bytes with one marker of a 1-byte prefix and the position
  // b"12" needs 5 + 1 + 1 + 2 = 9.
  Ref utf8[3];
  Py_ssize_t size = PyBytes_GET_SIZE(value);
  for (int i = 0; i < n; ++i) {
    utf8[i].reset(gBindings.AsUtf8(positions[i].get(), nullptr));
    if (!utf8[i]) return nullptr;
    if (!PyBytes_Check(utf8[i].get()) || !PyBytes_Check(prefixes[i])) {
      extkit::RaiseExpected("bytes", utf8[i].get());
      return nullptr;
    }
    size += 1 + PyBytes_GET_SIZE(prefixes[i]) + PyBytes_GET_SIZE(utf8[i].get());
  }
  PyObject* r = PyBytes_FromStringAndSize(nullptr, size);
  if (!r) return nullptr;
  char* out = PyBytes_AS_STRING(r);
  // Copies one piece and moves the write position on. There is no bounds check here, since the
  // first loop counted exactly the pieces that are written now, with one byte for each semicolon.
  auto put = [&out](PyObject* b) {
    memcpy(out, PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    out += PyBytes_GET_SIZE(b);
  };
  put(value);
  for (int i = 0; i < n; ++i) {
    *out++ = ';';
    put(const_cast<PyObject*>(prefixes[i]));
    put(utf8[i].get());
  }
  return r;
}

// What a finalization phase walks, taken when it starts: the mapping's keys and values
// in turn in one list (pair k's key at 2k, its value at 2k + 1), so that a step reads
// its pair in place and releases it by putting None in its slots.  No object is made
// per pair: a module of many names would otherwise make hundreds of thousands in one
// call.
PyObject* SnapshotOf(PyObject* mapping) {
  if (PyDict_Check(mapping)) {
    const Py_ssize_t n = PyDict_GET_SIZE(mapping);
    // Two slots for each pair are allocated at once. They are null until filled, which is harmless
    // because the loop runs no Python code that could look at the list.
    Ref flat(PyList_New(2 * n));
    if (!flat) return nullptr;
    // Nothing here runs Python code, so the dict keeps its n pairs throughout.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Py_ssize_t i = 0; i < n && PyDict_Next(mapping, &pos, &key, &value); ++i) {
      PyList_SET_ITEM(flat.get(), 2 * i, Py_NewRef(key));
      PyList_SET_ITEM(flat.get(), 2 * i + 1, Py_NewRef(value));
    }
    return flat.release();
  }
  // A mapping that is not a dict gives its pairs through items(). They are copied into the same
  // flat layout, so that the stepping code needs to know one form only.
  Ref items(PyMapping_Items(mapping));
  if (!items) return nullptr;
  Ref seq(PySequence_List(items.get()));
  if (!seq) return nullptr;
  Ref flat(PyList_New(0));
  if (!flat) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    Ref parts[2];
    if (!extkit::UnpackExactly(PyList_GET_ITEM(seq.get(), i), 2, parts) ||
        PyList_Append(flat.get(), parts[0].get()) < 0 ||
        PyList_Append(flat.get(), parts[1].get()) < 0) {
      return nullptr;
    }
  }
  return flat.release();
}

// One pair of a snapshot: its key and value, held.
struct SnapshotPair {
  // Both members own their references. The pair thus stays valid while it is worked on, even
  // though the dict it came from is changed and the snapshot's slots are emptied.
  Ref key;
  Ref value;
};

// Takes pair `*index` of a snapshot into `pair`, advancing the index; false at its end.
bool NextPairOf(PyObject* snapshot, Py_ssize_t* index, SnapshotPair* pair) {
  const Py_ssize_t at = 2 * *index;
  // With 3 pairs the list has 6 items: index 2 reads items 4 and 5, and index 3 would need item 7
  // and gives false. On false neither the index nor the pair is changed.
  if (at + 1 >= PyList_GET_SIZE(snapshot)) return false;
  pair->key = Ref::borrow(PyList_GET_ITEM(snapshot, at));
  pair->value = Ref::borrow(PyList_GET_ITEM(snapshot, at + 1));
  ++*index;
  return true;
}

// Puts None in the slots of the snapshot's pair `index`.
void ReleaseSnapshotPair(PyObject* snapshot, Py_ssize_t index) {
  const Py_ssize_t at = 2 * index;
  if (at + 1 >= PyList_GET_SIZE(snapshot)) return;
  // The slots are written directly, and each macro puts None in place before it drops the old
  // object. If that drop runs code which reads the list, it finds valid items.
  PyObject** slots = reinterpret_cast<PyListObject*>(snapshot)->ob_item;
  Py_SETREF(slots[at], Py_NewRef(Py_None));
  Py_SETREF(slots[at + 1], Py_NewRef(Py_None));
}

// Gives the name's value of `by_name_dict` (one pair of its items) its final form: the
// joined sorted values, then the name's markers taken out of the position dicts.
int FinalizeOneName(const SnapshotPair& item, PyObject* by_name_dict,
                    PyObject* const* all_positions) {
  const sharedlayouts::SymrecVariables& v = V();
  PyObject* name = item.key.get();
  if (!extkit::DebugCheck(PyUnicode_Check(name))) return -1;
  Ref value = item.value;
  bool changed = false;
  // One value is already in its final form. Several values are a set, joined here in sorted order,
  // so the text doesn't depend on the order in which the lines gave them.
  if (!PyBytes_Check(value.get())) {
    value.reset(JoinSorted(value.get()));
    if (!value) return -1;
    changed = true;
  }
  // The positions of the name, in the order set, get, type hint.
  PyObject* const all_prefixes[] = {*v.kSetPrefix, *v.kGetPrefix, *v.kSetTypeHintPrefix};
  const PyObject* prefixes[3];
  Ref found[3];
  // The markers found are packed from the start, so found[i] and prefixes[i] belong together
  // whichever kinds are missing. A name with a get and a hint position but no set position fills
  // the places 0 and 1.
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    // Taking the position out of its dict is what keeps the later phases apart: whatever is still
    // there after phase 0 belongs to a name without an entry of its own, and FinalizeOneLeft deals
    // with it.
    const int r = PopPosition(all_positions[k], name, &found[n]);
    if (r < 0) return -1;
    if (r) prefixes[n++] = all_prefixes[k];
  }
  if (n > 0) {
    if (!PyBytes_Check(value.get())) {
      extkit::RaiseExpected("bytes", value.get());
      return -1;
    }
    value.reset(WithMarkers(value.get(), prefixes, found, n));
    if (!value) return -1;
    changed = true;
  }
  // An entry that was a single value without any position is already right and isn't written
  // again. The other writes replace the value of a key that exists, so the dict's set of keys
  // stays the same in this phase.
  return changed ? PyObject_SetItem(by_name_dict, name, value.get()) : 0;
}

// Stores the marker of a position no name of `by_name_dict` took (one pair of the
// positions left): `phase` 1 set, 2 get (after the name's value when it has one),
// 3 type hint.
int FinalizeOneLeft(const SnapshotPair& item, PyObject* by_name_dict, int phase) {
  const sharedlayouts::SymrecVariables& v = V();
  PyObject* const prefixes[] = {*v.kSetPrefix, *v.kGetPrefix, *v.kSetTypeHintPrefix};
  // The key is turned into a str because position dicts of another type may hold other keys. The
  // entry must then be found or stored under the same kind of key that AddPerNameImpl uses.
  Ref key(AsStr(item.key.get()));
  if (!key) return -1;
  Ref digits(PositionBytes(item.value.get()));
  if (!digits) return -1;
  Ref marker(Concat(prefixes[phase - 1], digits.get()));
  if (!marker) return -1;
  if (phase >= 2) {
    const int present = PyDict_CheckExact(by_name_dict)
                            ? PyDict_Contains(by_name_dict, key.get())
                            : PySequence_Contains(by_name_dict, key.get());
    if (present < 0) return -1;
    // With debug checks on, a type-hint position left over for a name that has an entry is an
    // error. Phase 0 should have taken it together with the name's value.
    if (phase == 3 && !extkit::DebugCheck(!present)) return -1;
    if (phase == 2 && present) {
      Ref old(PyObject_GetItem(by_name_dict, key.get()));
      if (!old) return -1;
      marker.reset(Concat3(old.get(), N.b_semicolon, marker.get()));
      if (!marker) return -1;
    }
  }
  return PyObject_SetItem(by_name_dict, key.get(), marker.get());
}

// Where a finalization of one name dict stands: the phase (0 the dict's own names,
// 1-3 the set, get and type-hint positions left over), the pairs that phase walks,
// taken when it starts, and the next of them.
struct FinalizeCursor {
  // The pointers lead to wherever the progress is kept. FinalizeRecordNames passes the scanner's
  // own fields, so the position outlives the slice, while FinalizeNameDictImpl passes locals for a
  // run that goes to its end.
  int* phase;
  PyObject** items;
  Py_ssize_t* index;
};

// Finalizes at most `budget` pairs of the name dict from where `at` stands: 1 when
// some remain, 0 once the dict is final, -1 on failure.  Run to its end in one go or
// in any number of runs, it leaves the same dict.
int FinalizeNameDictSteps(PyObject* by_name_dict, PyObject* defined_by_name,
                          PyObject* used_by_name, PyObject* type_hint_set_dict,
                          FinalizeCursor at, Py_ssize_t budget) {
  // Phase 0 walks the name dict itself, and phase k walks entry k - 1 of this array. The order
  // matters: names take their positions first, and only the rest is turned into entries by the
  // later phases.
  PyObject* const all_positions[] = {defined_by_name, used_by_name, type_hint_set_dict};
  while (*at.phase <= 3) {
    PyObject* walked = *at.phase == 0 ? by_name_dict : all_positions[*at.phase - 1];
    // A dict kind without such positions is passed as None, as the domains are for all three. The
    // phase is then skipped and costs nothing from the budget.
    if (IsNone(walked)) {
      *at.phase += 1;
      continue;
    }
    if (IsNone(*at.items)) {
      // Most of a scope's dicts are empty (no hints, no attributes, every position
      // taken by a name): those get no snapshot.
      if (PyDict_CheckExact(walked) && PyDict_GET_SIZE(walked) == 0) {
        *at.phase += 1;
        continue;
      }
      // The walk needs a copy because the steps change the dicts: phase 0 takes entries out of the
      // position dicts, and the later phases add keys to the name dict. The snapshot also lets a
      // later slice go on at the same index.
      Ref items(SnapshotOf(walked));
      if (!items) return -1;
      extkit::SetField(*at.items, items.get());
      *at.index = 0;
    }
    // The list is held for the whole phase, so the pairs can be read from it even if code run by a
    // step replaces the cursor's field.
    Ref items = Ref::borrow(*at.items);
    for (;;) {
      if (budget == 0) {
        // Stop only while pairs remain, as the last step may have taken the last one.
        Py_ssize_t peek = *at.index;
        SnapshotPair next;
        // With 5000 names and a budget of 2048, the first two runs return 1 here. The third run
        // takes the last 904 names and spends what is left, 1144, on the phases that follow.
        if (NextPairOf(items.get(), &peek, &next)) return 1;
        break;
      }
      const Py_ssize_t at_item = *at.index;
      SnapshotPair item;
      if (!NextPairOf(items.get(), at.index, &item)) break;
      // Only a pair taken counts: a phase that ends on the last step leaves the bound
      // at 0 for the next.
      --budget;
      const int r = *at.phase == 0 ? FinalizeOneName(item, by_name_dict, all_positions)
                                   : FinalizeOneLeft(item, by_name_dict, *at.phase);
      // On failure the index goes back to the pair that failed and its slots are kept, so a
      // repeated call begins with that pair again.
      if (r < 0) {
        *at.index = at_item;
        return -1;
      }
      // The pair done is released now, not with the whole snapshot in one step: the
      // values a large scope's names held go a step at a time.
      ReleaseSnapshotPair(items.get(), at_item);
    }
    // None in the items field tells the next phase to take its own snapshot, which also sets the
    // index back to 0. The field must be cleared before the phase moves on, or the next phase
    // would walk the pairs of this one.
    extkit::SetField(*at.items, Py_None);
    *at.phase += 1;
  }
  return 0;
}

// The whole finalization in one call, for Python callers and for classes that replace parts of the
// scanner. The budget is the largest size, so the steps return only at the end or on failure.
PyObject* FinalizeNameDictImpl(Scanner*, PyObject* by_name_dict, PyObject* defined_by_name,
                               PyObject* used_by_name, PyObject* type_hint_set_dict) {
  int phase = 0;
  Py_ssize_t index = 0;
  // The cursor swaps this local reference as phases begin and end, so it is released once at the
  // end whatever it holds then, a snapshot left by a failure included.
  PyObject* items = Py_NewRef(Py_None);
  const int r = FinalizeNameDictSteps(by_name_dict, defined_by_name, used_by_name,
                                      type_hint_set_dict, {&phase, &items, &index},
                                      PY_SSIZE_T_MAX);
  Py_DECREF(items);
  return r < 0 ? nullptr : Py_NewRef(Py_None);
}

// Gives the names that a module has without setting them their known class, for example "__file__"
// the class str. It runs after the body scan, because it has to know which of them the module sets
// itself.
PyObject* AddStandardModuleNamesImpl(Scanner* self) {
  static const struct {
    const char* name;
    const char* cls;
  } kNames[] = {{"__name__", "str"},
                {"__builtins__", "dict"},
                {"__doc__", "str"},
                {"__file__", "str"},
                {"__package__", "str"}};
  Ref minus_one(PyLong_FromLong(-1));
  if (!minus_one) return nullptr;
  for (const auto& entry : kNames) {
    Ref name(PyUnicode_InternFromString(entry.name));
    if (!name) return nullptr;
    // A name the module assigns keeps the facts from its own lines and gets no standard entry.
    const int present = PySequence_Contains(self->_fFirstNameSet, name.get());
    if (present < 0) return nullptr;
    if (present) continue;
    Ref cls(PyBytes_FromString(entry.cls));
    // The position is the integer -1 and goes to the attribute positions. The finalization of the
    // instance dict turns it into digits through PositionBytes and stores it as a set marker
    // there.
    if (!cls || PyObject_SetItem(self->_fFirstAttribSet, name.get(), minus_one.get()) < 0) {
      return nullptr;
    }
    Ref info(gBindings.BuildLiteralInfo(cls.get(), Py_None));
    if (!info) return nullptr;
    Ref dict = Ref::borrow(self->_fTypeEquivs);
    Ref r(Vt(self)->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name.get(),
                                                            info.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Simple conditionals.

PyObject* TokenAt(PyObject* list, Py_ssize_t i) { return PyList_GET_ITEM(list, i); }

int IsSimpleConditionParsableImpl(Scanner* self, PyObject* tok_list) {
  // A statement separator could make several statements out of the tokens and still let them
  // parse, so a list containing one is refused before the parser sees it.
  const int has_semicolon = PySequence_Contains(tok_list, N.semicolon_tok);
  if (has_semicolon < 0) return -1;
  if (has_semicolon) return 0;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  Ref analyzer = Ref::borrow(pf->fPGenAnalyzer);
  Ref parse(PyObject_GetAttr(analyzer.get(), N.ParseTokenListToNode));
  if (!parse) return -1;
  // The second argument is False. The tokens are parsed through the analyzer's Python method, so a
  // replaced method is used as well.
  PyObject* call_args[] = {tok_list, Py_False};
  Ref node(PyObject_Vectorcall(parse.get(), call_args, 2, nullptr));
  if (!node) {
    // A condition that does not parse is not simple, whatever the failure.
    PyErr_Clear();
    return 0;
  }
  // The parser's answer may also be an object that counts as false, and the condition is then not
  // simple. An error in the truth test is dropped like one from the parse.
  const int truth = PyObject_IsTrue(node.get());
  if (truth < 0) {
    PyErr_Clear();
    return 0;
  }
  return truth;
}

bool IsOneOf(PyObject* tok, std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    if (StrEquals(tok, t)) return true;
  }
  return false;
}

// Knows two shapes: sys.version_info, possibly subscripted, compared with a bracketed display, and
// hasattr with a name and a string. These tests only look at tokens in fixed places, and what
// passes them must still parse as a whole.
int IsSimpleConditionImpl(Scanner* self, PyObject* tok_list) {
  if (!PyList_Check(tok_list)) {
    extkit::RaiseExpected("list", tok_list);
    return -1;
  }
  Ref keep = Ref::borrow(tok_list);
  const Py_ssize_t n = PyList_GET_SIZE(tok_list);
  if (n == 0) return 0;
  const Vtab* vt = Vt(self);
  if (n >= 3 && StrEquals(TokenAt(tok_list, 0), "sys") && StrEquals(TokenAt(tok_list, 1), ".") &&
      StrEquals(TokenAt(tok_list, 2), "version_info")) {
    // `op` is the index where the comparison operator must stand. For "sys.version_info >= (3, 8)"
    // the tokens are sys . version_info >= ( 3 , 8 ), so op is 3, the display starts at 4 and the
    // last token is at 8.
    Py_ssize_t op = 3;
    if (n >= 4 && StrEquals(TokenAt(tok_list, 3), "[")) {
      Py_ssize_t close = -1;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (StrEquals(TokenAt(tok_list, i), "]")) {
          close = i;
          break;
        }
      }
      if (close < 0) return 0;
      // After a subscript the operator comes right behind the first "]". In "sys.version_info[0]
      // >= 3" op is 6 and the literal is at 7 of 8 tokens; one token is left where at least three
      // are needed, so the condition is refused.
      op = close + 1;
    }
    if (op >= n) return 0;
    if (!IsOneOf(TokenAt(tok_list, op), {">", ">=", "<", "<=", "==", "!="})) return 0;
    const Py_ssize_t lit = op + 1;
    if (n - lit < 3) return 0;
    if (!IsOneOf(TokenAt(tok_list, lit), {"(", "["})) return 0;
    // Only the first and last tokens of the rest are looked at. A test such as ">= (3, 8) and
    // sys.version_info < (3, 10)" therefore passes too, which is why an else branch asks
    // IsCompoundVersionTest how to negate it.
    if (!IsOneOf(TokenAt(tok_list, n - 1), {")", "]"})) return 0;
    return vt->_IsSimpleConditionParsable(self, tok_list);
  }
  if (n <= 4 || !StrEquals(TokenAt(tok_list, 0), "hasattr") ||
      !StrEquals(TokenAt(tok_list, 1), "(") || !StrEquals(TokenAt(tok_list, n - 1), ")")) {
    return 0;
  }
  // In hasattr(x, "y") the name is token 2 and the string is token 4. Of the type reader's
  // results, -2 is an error only when an exception is set.
  const int t2 = gImp.GetTokenType(TokenAt(tok_list, 2), nullptr);
  if (t2 == -2 && PyErr_Occurred()) return -1;
  const int t4 = gImp.GetTokenType(TokenAt(tok_list, 4), nullptr);
  if (t4 == -2 && PyErr_Occurred()) return -1;
  if (t2 != tokstep::kTokenId_NAME || t4 != tokstep::kTokenId_STRING) return 0;
  // The call must be the whole condition: its ")" is the last token.
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  Ref end(CallSymrec(N.FindNestingEnd, {tok_list, one.get()}));
  if (!end) return -1;
  const Py_ssize_t close = PyLong_AsSsize_t(end.get());
  if (close == -1 && PyErr_Occurred()) return -1;
  // In "hasattr(a, 'b') or f()" the last token is a closing bracket as well, but the bracket
  // opened at token 1 ends at token 5, so the condition is refused here.
  if (close != n - 1) return 0;
  return vt->_IsSimpleConditionParsable(self, tok_list);
}

// Whether a condition text compares the version with more than its first bracketed
// display, as in "sys.version_info>=(3,8)and sys.version_info<(3,10)".
bool IsCompoundVersionTest(PyObject* cond) {
  const char* s = PyBytes_AS_STRING(cond);
  const Py_ssize_t n = PyBytes_GET_SIZE(cond);
  // A hasattr condition doesn't begin with "sys" and is a single call, so "not " in front of it
  // negates all of it and no brackets are needed.
  if (n < 3 || memcmp(s, "sys", 3) != 0) return false;
  int level = 0;
  Py_ssize_t i = 0;
  // The operator: the first comparison character outside brackets.
  for (; i < n; ++i) {
    // Brackets are counted so that a subscript of the version, as in
    // "sys.version_info[:2]>=(3,8)", is passed over and only an operator outside of it ends the
    // search.
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{') ++level;
    else if (c == ')' || c == ']' || c == '}') --level;
    else if (level == 0 && (c == '<' || c == '>' || c == '=' || c == '!')) break;
  }
  while (i < n && (s[i] == '<' || s[i] == '>' || s[i] == '=' || s[i] == '!' || s[i] == ' ')) ++i;
  // What follows the operator has to be the bracketed display. Anything else, or the end of the
  // text, counts as not compound.
  if (i >= n || (s[i] != '(' && s[i] != '[')) return false;
  level = 0;
  char quote = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (quote) {
      // Inside a string a backslash also skips the character after it, so an escaped quote doesn't
      // end the string. Brackets within strings are not counted.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++level;
    else if ((c == ')' || c == ']' || c == '}') && --level == 0) return i != n - 1;
  }
  // Reached when the display's bracket is never closed. In "sys.version_info>=(3,8)" the bracket
  // closes at index 22, the last of 23 characters, and the loop has already returned false.
  return false;
}

// Keeps the condition under which the current lines hold, as a triple of the text, the indent of
// its "if" or "else" and an empty tuple. It runs for a line before the line's facts are collected,
// since AddPerNameImpl reads the state. Only files marked as pyi have one.
PyObject* UpdateSimpleConditionalImpl(Scanner* self, PyObject* logical) {
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  if (!pf->fPyiFile) Py_RETURN_NONE;
  const int comment = IsComment(logical);
  if (comment < 0) return nullptr;
  if (comment) Py_RETURN_NONE;
  const int is_if = KindIs(logical, stmtline::Kind::kIfBeginning);
  if (is_if < 0) return nullptr;
  const int is_elif = KindIs(logical, stmtline::Kind::kElifBeginning);
  if (is_elif < 0) return nullptr;
  const int is_else = KindIs(logical, stmtline::Kind::kElseBeginning);
  if (is_else < 0) return nullptr;
  int indent;
  if (IndentOf(logical, &indent) < 0) return nullptr;
  Ref state = Ref::borrow(self->_fInSimpleConditional);
  long cond_indent = 0;
  if (!IsNone(state.get())) {
    Ref level(PySequence_GetItem(state.get(), 1));
    if (!level) return nullptr;
    cond_indent = PyLong_AsLong(level.get());
    if (cond_indent == -1 && PyErr_Occurred()) return nullptr;
  }
  const bool active = !IsNone(state.get());
  if (!is_if && !is_elif && !is_else) {
    // An ordinary line at the indent of the conditional or left of it is outside its body, so the
    // condition ends there. A deeper line is inside and keeps it.
    if (active && indent <= cond_indent) extkit::SetField(self->_fInSimpleConditional, Py_None);
    Py_RETURN_NONE;
  }
  if (active) {
    // A conditional nested in an active one is passed over. Facts below it carry the outer
    // condition alone, whatever the inner test says.
    if (indent > cond_indent) Py_RETURN_NONE;
    // A line further left ends the old condition, and so does a new "if" at the same indent. An
    // "else" or "elif" at the same indent keeps the state for now, because the else branch needs
    // the condition it negates.
    if (indent < cond_indent || is_if) {
      extkit::SetField(self->_fInSimpleConditional, Py_None);
      state = Ref::borrow(Py_None);
    }
  }
  Ref toks(TokenList(logical));
  if (!toks) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(toks.get());
  // With a body on the same line the last token isn't the colon. Such a line starts no block, and
  // the state is left as the steps above have set it.
  if (n == 0 || !StrEquals(TokenAt(toks.get(), n - 1), ":")) Py_RETURN_NONE;
  Ref text;
  if (is_else) {
    // An "else" without a state belongs to an "if" that wasn't simple, or to another kind of
    // statement, and starts no condition.
    if (IsNone(state.get())) Py_RETURN_NONE;
    Ref cond(PySequence_GetItem(state.get(), 0));
    if (!cond) return nullptr;
    if (!PyBytes_Check(cond.get())) {
      extkit::RaiseExpected("bytes", cond.get());
      return nullptr;
    }
    // A compound test is negated as a whole.
    text.reset(IsCompoundVersionTest(cond.get()) ? Concat3(N.b_not_open, cond.get(), N.b_close)
                                                 : Concat(N.b_not, cond.get()));
  } else if (is_if) {
    // The slice drops the keyword at the front and the colon at the end, so for "if hasattr(x,
    // 'y'):" the test sees the call alone.
    Ref inner(PyList_GetSlice(toks.get(), 1, n - 1));
    if (!inner) return nullptr;
    const int simple = Vt(self)->_IsSimpleCondition(self, inner.get());
    if (simple < 0) return nullptr;
    if (!simple) {
      extkit::SetField(self->_fInSimpleConditional, Py_None);
      Py_RETURN_NONE;
    }
    text.reset(CallSymrec(N.JoinTokens, {inner.get()}));
  } else {
    // The state is dropped for an "elif", and an "else" after it finds none either: its condition
    // would have to deny both tests, which the text of the first can't express.
    extkit::SetField(self->_fInSimpleConditional, Py_None);
    Py_RETURN_NONE;
  }
  if (!text) return nullptr;
  // With debug checks on, a missing condition text is reported together with the line's tokens.
  if (IsNone(text.get()) && extkit::gDebugChecks) {
    PyErr_SetObject(PyExc_AssertionError, toks.get());
    return nullptr;
  }
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  Ref triple(Py_BuildValue("(OiO)", text.get(), indent, empty.get()));
  if (!triple) return nullptr;
  extkit::SetField(self->_fInSimpleConditional, triple.get());
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Signature type comments and decorators.

PyObject* FindDecoratorDottedNameImpl(PyObject* logical) {
  // Joins the decorator's tokens when they are nothing but names and dots after the "@": "@a.b"
  // gives "a.b". A call such as "@a.b(1)" meets the bracket and gives None, so decorators with
  // arguments have no dotted name.
  Ref toks(TokenList(logical));
  if (!toks) return nullptr;
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(toks.get()); ++i) {
    PyObject* tok = TokenAt(toks.get(), i);
    if (!PyUnicode_Check(tok)) {
      extkit::RaiseExpected("str", tok);
      return nullptr;
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
    // The zero stands in for an empty token, which has no first character to read. Such a token is
    // neither a name nor "@", so it leads to None as well.
    const Py_UCS4 c = len > 0 ? PyUnicode_READ_CHAR(tok, 0) : 0;
    if ((len > 0 && (Py_UNICODE_ISALPHA(c) || c == '_')) || StrEquals(tok, ".")) {
      if (PyList_Append(parts.get(), tok) < 0) return nullptr;
    } else if (!StrEquals(tok, "@")) {
      Py_RETURN_NONE;
    }
  }
  if (PyList_GET_SIZE(parts.get()) == 0) Py_RETURN_NONE;
  return PyUnicode_Join(N.empty, parts.get());
}

// 1 when one of the decorator lines has the dotted name `which`, 0 when none does.
int HasDecorator(PyObject* decorator_logicals, PyObject* which) {
  // The message is the one Python gives for iterating over None, which is what the field holds
  // when decorators were never looked up. The names are compared in full, so "staticmethod" is
  // found and "abc.staticmethod" is not.
  Ref seq(PySequence_Fast(decorator_logicals, "'NoneType' object is not iterable"));
  if (!seq) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref name(FindDecoratorDottedNameImpl(PySequence_Fast_GET_ITEM(seq.get(), i)));
    if (!name) return -1;
    if (!IsNone(name.get()) && PyUnicode_Compare(name.get(), which) == 0) return 1;
  }
  return 0;
}

PyObject* UnpackTypeHint(PyObject* info) { return CallPackedOps(N.UnpackTypeHint, info); }

// Collects hint texts by argument name from two places: the annotations on the definition line,
// and the type comment that may be the first line of the body. The comment is read second and
// stored with a plain assignment, so it wins where both give a hint.
PyObject* GetHintsFromFunctionDefImpl(PyObject* logical, PyObject* body0,
                                      const GetHintsFromFunctionDefArgs* opt) {
  const bool is_method = extkit::OptGiven(opt, 0) && opt->is_method;
  Ref hints(PyDict_New());
  if (!hints) return nullptr;
  const int is_func = KindIs(logical, stmtline::Kind::kFunctionDef);
  if (is_func < 0) return nullptr;
  if (!is_func) return hints.release();
  Ref args(LineField(logical, &stmtline::CStmtLine::fArgTypeEquivs, N.fArgTypeEquivs));
  if (!args) return nullptr;
  if (IsNone(args.get())) return hints.release();
  Ref arg_seq(PySequence_Fast(args.get(), "fArgTypeEquivs must be a sequence"));
  if (!arg_seq) return nullptr;
  Ref arg_names(PyList_New(0));
  if (!arg_names) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(arg_seq.get()); ++i) {
    Ref name, info;
    char kind;
    if (!UnpackPair(PySequence_Fast_GET_ITEM(arg_seq.get(), i), &name, &info) ||
        KindOfEntry(info.get(), &kind) < 0) {
      return nullptr;
    }
    Ref key(AsStr(name.get()));
    if (!key) return nullptr;
    if (kind == *V().kTypeHintKind) {
      Ref hint(UnpackTypeHint(info.get()));
      if (!hint || PyDict_SetItem(hints.get(), key.get(), hint.get()) < 0) return nullptr;
    } else if (kind == *V().kSetKind && PyList_Append(arg_names.get(), key.get()) < 0) {
      return nullptr;
    }
  }
  if (IsNone(body0)) return hints.release();
  const int comment = IsComment(body0);
  if (comment < 0) return nullptr;
  if (!comment) return hints.release();
  Ref equivs(LineField(body0, &stmtline::CStmtLine::fTypeEquivs, N.fTypeEquivs));
  if (!equivs) return nullptr;
  if (IsNone(equivs.get())) return hints.release();
  Ref seq(PySequence_Fast(equivs.get(), "fTypeEquivs must be a sequence"));
  if (!seq) return nullptr;
  // In a method the comment's types start at the second argument.
  const Py_ssize_t shift = is_method ? 1 : 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref name, info;
    char kind;
    if (!UnpackPair(PySequence_Fast_GET_ITEM(seq.get(), i), &name, &info) ||
        KindOfEntry(info.get(), &kind) < 0) {
      return nullptr;
    }
    if (kind != *V().kTypeHintKind) continue;
    Ref indexed(CallSymrec(N.IsIndexedArgName, {name.get()}));
    if (!indexed) return nullptr;
    const int is_indexed = ToBool(indexed.get());
    if (is_indexed < 0) return nullptr;
    if (is_indexed) {
      Ref unpacked(CallSymrec(N.UnpackArgInfo, {name.get()}));
      Ref parts[2];
      if (!unpacked || !extkit::UnpackExactly(unpacked.get(), 2, parts)) return nullptr;
      Py_ssize_t index;
      if (!extkit::ToSsize(parts[0].get(), &index)) return nullptr;
      index += shift;
      // An entry whose second part is set doesn't describe the argument itself and is skipped. So
      // is an index with no argument, as when the comment lists more types than the function has
      // arguments.
      if (!IsNone(parts[1].get()) || index < 0 || index >= PyList_GET_SIZE(arg_names.get())) {
        continue;
      }
      Ref hint(UnpackTypeHint(info.get()));
      if (!hint ||
          PyDict_SetItem(hints.get(), PyList_GET_ITEM(arg_names.get(), index), hint.get()) < 0) {
        return nullptr;
      }
    } else if (PyBytes_Check(name.get()) && strcmp(PyBytes_AS_STRING(name.get()), "return") == 0 &&
               PyBytes_GET_SIZE(name.get()) == 6) {
      // The type after the arrow of the comment is filed under "return". FinishDefInfo looks there
      // when the definition line has no arrow of its own.
      Ref hint(UnpackTypeHint(info.get()));
      if (!hint || PyDict_SetItem(hints.get(), N.ret, hint.get()) < 0) return nullptr;
    }
  }
  return hints.release();
}

// The nesting level after `tok`: one up for exactly "(", "[" or "{", one down for
// exactly ")", "]" or "}".
Py_ssize_t NextNestingLevel(PyObject* tok, Py_ssize_t level) {
  // A token of another length can't be a bracket, so strings that contain brackets don't change
  // the level.
  if (!PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) != 1) return level;
  switch (PyUnicode_READ_CHAR(tok, 0)) {
    case '(': case '[': case '{': return level + 1;
    case ')': case ']': case '}': return level - 1;
    default: return level;
  }
}

// A parameter list's text under way: the bytearray its tokens are joined onto, the
// join's state, the next token to take, and the hint walk's nesting level and previous
// token.
struct ArgsText {
  // The bytearray grows with each step, and join_state carries what the joiner has to know about
  // the last token. Without it, tokens joined across a step's border could be spaced differently
  // from the same tokens joined in one run.
  Ref joined;
  int join_state = 0;
  Py_ssize_t next = 0;
  Py_ssize_t level = 0;
  Ref prev;
};

// Joins toks[lo:hi] (a list) onto the text.
int JoinOnto(ArgsText& text, PyObject* toks, Py_ssize_t lo, Py_ssize_t hi) {
  return gBindings.JoinTokensInto(toks, lo, hi, text.joined.get(), &text.join_state);
}

// The text joined so far as a str.
PyObject* JoinedStr(const ArgsText& text) {
  // A copy is taken, so the bytearray can be joined onto further, and the str returned doesn't
  // change with it.
  Ref bytes(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(text.joined.get()),
                                      PyByteArray_GET_SIZE(text.joined.get())));
  return bytes ? AsStr(bytes.get()) : nullptr;
}

int StartArgsText(ArgsText& text, Py_ssize_t next) {
  // Starts over with an empty text. The previous token is not reset here: it is used by the walk
  // with hints alone, and StartArgsDeclWithHints sets it.
  text.joined.reset(PyByteArray_FromStringAndSize(nullptr, 0));
  if (!text.joined) return -1;
  text.join_state = 0;
  text.next = next;
  text.level = 0;
  return 0;
}

// Item i of the token list, counted from its end when negative; IndexError outside it.
PyObject* TokAt(PyObject* tok_seq, Py_ssize_t i) {
  // Negative indexes count from the end, as in Python, because the indexes may come directly from
  // a Python caller of the static method. The result is borrowed from the list.
  const Py_ssize_t n = PyList_GET_SIZE(tok_seq);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return PyList_GET_ITEM(tok_seq, i);
}

// Starts the text of the parameters between tok_seq[lpar_i] and tok_seq[rpar_i] with
// their hints: "(" joined, the walk at the first parameter token.
int StartArgsDeclWithHints(ArgsText& text, PyObject* tok_seq, Py_ssize_t lpar_i) {
  // The opening bracket is the walk's first previous token, so the token after it counts as the
  // start of a parameter in the same way as one after a comma.
  Ref prev = Ref::borrow(TokAt(tok_seq, lpar_i));
  if (!prev || StartArgsText(text, lpar_i + 1) < 0) return -1;
  text.prev = std::move(prev);
  Ref open(PyList_New(1));
  if (!open) return -1;
  PyList_SET_ITEM(open.get(), 0, Py_NewRef(N.lpar));
  return JoinOnto(text, open.get(), 0, 1);
}

// Walks at most `budget` more parameter tokens up to tok_seq[rpar_i], joining each with
// ": hint" after a name at the list's own level that `hint_dict` has a hint for and that
// carries no annotation, then ")" at the end: 1 while tokens remain, 0 once the text is
// complete, -1 on failure.
int StepArgsDeclWithHints(ArgsText& text, PyObject* tok_seq, Py_ssize_t rpar_i,
                          PyObject* hint_dict, Py_ssize_t budget) {
  // Each step gathers its tokens in a list and joins them with one call at the end. `next`,
  // `level` and `prev` move on with the walk, so the following step finds them where this one
  // stopped.
  Ref keep = Ref::borrow(tok_seq);
  Ref parts(PyList_New(0));
  if (!parts) return -1;
  for (; text.next < rpar_i; ++text.next) {
    if (budget-- == 0) break;
    const Py_ssize_t i = text.next;
    Ref tok = Ref::borrow(TokAt(tok_seq, i));
    if (!tok) return -1;
    if (!PyUnicode_Check(tok.get())) {
      extkit::RaiseExpected("str", tok.get());
      return -1;
    }
    if (PyList_Append(parts.get(), tok.get()) < 0) return -1;
    // Only the token right after the opening bracket or a comma at the list's own level is looked
    // up. In "a, b=(1, c)" that means a and b but not c, whose level is 1. In "*args" the look-up
    // is made for "*", and "args" follows a token that is neither.
    if (text.level == 0 && (StrEquals(text.prev.get(), "(") || StrEquals(text.prev.get(), ","))) {
      if (IsNone(hint_dict)) {
        extkit::RaiseNoneAttribute("get");
        return -1;
      }
      Ref hint(PyObject_CallMethodOneArg(hint_dict, N.get, tok.get()));
      if (!hint) return -1;
      if (!IsNone(hint.get())) {
        // The token after, counted from the end as the token itself may be.
        const Py_ssize_t n = PyList_GET_SIZE(tok_seq);
        const Py_ssize_t after = i + 1 < 0 ? i + 1 + n : i + 1;
        // A parameter already followed by a colon has its annotation among the tokens, and adding
        // the hint would give it two.
        const bool annotated =
            i + 1 < n && after >= 0 && StrEquals(PyList_GET_ITEM(tok_seq, after), ":");
        if (!annotated && (PyList_Append(parts.get(), N.colon) < 0 ||
                           PyList_Append(parts.get(), hint.get()) < 0)) {
          return -1;
        }
      }
    }
    // The level changes after the test above, so a bracket counts for the tokens behind it and not
    // for itself.
    text.level = NextNestingLevel(tok.get(), text.level);
    text.prev = std::move(tok);
  }
  // The closing bracket is added in the step that reaches the end, and in no other. An empty
  // parameter list is finished in its first step, which adds nothing else.
  const bool done = text.next >= rpar_i;
  if (done && PyList_Append(parts.get(), N.rpar) < 0) return -1;
  if (JoinOnto(text, parts.get(), 0, PyList_GET_SIZE(parts.get())) < 0) return -1;
  return done ? 0 : 1;
}

PyObject* GetFunctionDefArgsDeclWithHintsImpl(PyObject* tok_seq, Py_ssize_t lpar_i,
                                              Py_ssize_t rpar_i, PyObject* hint_dict) {
  // The static method does in one call what the sliced build does in several. Both use the same
  // two functions, so the texts agree. BeginDefInfo compares the table's entry with this function
  // to see whether slicing is allowed.
  if (!PyList_Check(tok_seq)) {
    extkit::RaiseExpected("list", tok_seq);
    return nullptr;
  }
  ArgsText text;
  if (StartArgsDeclWithHints(text, tok_seq, lpar_i) < 0 ||
      StepArgsDeclWithHints(text, tok_seq, rpar_i, hint_dict, PY_SSIZE_T_MAX) < 0) {
    return nullptr;
  }
  return JoinedStr(text);
}

// Moves the argument number of a signature comment's entry up by one, because the comment leaves
// out the instance or class argument: its type 0 belongs to argument 1. Entries under other names,
// and values that aren't type hints, come back unchanged.
PyObject* RewriteCommentInfoForMethodImpl(PyObject*, PyObject* name, PyObject* istr) {
  Ref indexed(CallSymrec(N.IsIndexedArgName, {name}));
  if (!indexed) return nullptr;
  const int is_indexed = ToBool(indexed.get());
  if (is_indexed < 0) return nullptr;
  if (!is_indexed) return PyTuple_Pack(2, name, istr);
  if (!IsNone(istr) && !PyBytes_Check(istr)) {
    extkit::RaiseExpected("bytes", istr);
    return nullptr;
  }
  // Leading prefixes are taken off to look at what lies beneath, and the value returned is still
  // the original one. Only the name changes.
  Ref popped(gBindings.PopLeadingPrefixes(istr));
  Ref parts[2];
  if (!popped || !extkit::UnpackExactly(popped.get(), 2, parts)) return nullptr;
  if (IsNone(parts[1].get())) {
    extkit::RaiseNoneAttribute("startswith");
    return nullptr;
  }
  PyObject* prefix = *V().kTypeHintPrefix;
  if (!PyBytes_Check(parts[1].get()) ||
      PyBytes_GET_SIZE(parts[1].get()) < PyBytes_GET_SIZE(prefix) ||
      memcmp(PyBytes_AS_STRING(parts[1].get()), PyBytes_AS_STRING(prefix),
             PyBytes_GET_SIZE(prefix)) != 0) {
    return PyTuple_Pack(2, name, istr);
  }
  Ref unpacked(CallSymrec(N.UnpackArgInfo, {name}));
  Ref info[2];
  if (!unpacked || !extkit::UnpackExactly(unpacked.get(), 2, info)) return nullptr;
  Py_ssize_t index;
  if (!extkit::ToSsize(info[0].get(), &index)) return nullptr;
  Ref built(gBindings.BuildArgInfo(index + 1, Py_None));
  if (!built) return nullptr;
  Ref new_name(AsStr(built.get()));
  if (!new_name) return nullptr;
  return PyTuple_Pack(2, new_name.get(), istr);
}

// Whether a comment's first token opens a signature type comment: "#", optional
// blanks, "type:", optional blanks, "(".
bool IsSignatureComment(PyObject* first) {
  // "# type: (int) -> str" is a signature comment, and "# type: int" is not, as no bracket
  // follows. Case and the lack of a space before the colon matter, while blanks around "type:" may
  // be missing or many.
  if (!PyUnicode_Check(first)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(first);
  if (n == 0 || PyUnicode_READ_CHAR(first, 0) != '#') return false;
  Py_ssize_t i = 1;
  while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(first, i))) ++i;
  static const char kType[] = "type:";
  for (int k = 0; k < 5; ++k, ++i) {
    if (i >= n || PyUnicode_READ_CHAR(first, i) != static_cast<Py_UCS4>(kType[k])) return false;
  }
  while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(first, i))) ++i;
  return i < n && PyUnicode_READ_CHAR(first, i) == '(';
}

// Adapts an entry from a comment line in up to two ways: for a method the argument number is
// shifted, and for a signature comment inside a scope the value is marked as belonging to the
// definition line. Entries of other lines pass unchanged.
PyObject* RewriteCommentInfoImpl(Scanner* self, PyObject* logical, PyObject* name,
                                 PyObject* istr) {
  const int comment = IsComment(logical);
  if (comment < 0) return nullptr;
  if (!comment) return PyTuple_Pack(2, name, istr);
  Ref pair_name = Ref::borrow(name), pair_istr = Ref::borrow(istr);
  if (!IsNone(self->fContainingClassDef)) {
    Ref decorators = Ref::borrow(self->fDecoratorLogicals);
    // A static method has no instance or class argument, so the numbers in its comment already
    // fit.
    const int is_static = HasDecorator(decorators.get(), N.staticmethod);
    if (is_static < 0) return nullptr;
    if (!is_static) {
      Ref shifted(Vt(self)->_RewriteCommentInfoForMethod(logical, name, istr));
      Ref parts[2];
      if (!shifted || !extkit::UnpackExactly(shifted.get(), 2, parts)) return nullptr;
      pair_name = std::move(parts[0]);
      pair_istr = std::move(parts[1]);
    }
  }
  Ref scope_name(ScopeName(self->base.fScope));
  if (!scope_name) return nullptr;
  const int top = symrec::IsTopLevelModuleScope(scope_name.get());
  if (top == -2) return nullptr;
  Ref toks(TokenList(logical));
  if (!toks) return nullptr;
  if (!top && PyList_GET_SIZE(toks.get()) > 0 && IsSignatureComment(TokenAt(toks.get(), 0))) {
    if (!PyBytes_Check(pair_istr.get())) {
      extkit::RaiseExpected("bytes", pair_istr.get());
      return nullptr;
    }
    Ref def_line(CallSymrec(N.DefLineScope, {scope_name.get()}));
    if (!def_line) return nullptr;
    // A signature comment stands in the body, yet its types mean what they would on the definition
    // line. The prefix gives the scope of that line, so that a local name of the function isn't
    // taken for a type.
    Ref prefixed(gImp.PrefixWithLocationAndScope(pair_istr.get(), Py_None, def_line.get()));
    if (!prefixed) return nullptr;
    pair_istr = std::move(prefixed);
  }
  return PyTuple_Pack(2, pair_name.get(), pair_istr.get());
}

// Finds the first line of a function's or class's body without scanning it. A whole-file scan has
// noted these lines in the per-file info; otherwise the child scope's body is fetched, which is
// the slower way.
PyObject* GetFirstLogicalFromBodyOfLogicalImpl(Scanner* self, PyObject* logical) {
  const int def = KindIs(logical, stmtline::Kind::kFunctionDef);
  if (def < 0) return nullptr;
  const int cls = def ? 0 : KindIs(logical, stmtline::Kind::kClassDef);
  if (cls < 0) return nullptr;
  if (!def && !cls) Py_RETURN_NONE;
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  Ref bodies = Ref::borrow(pf->fSubScopeBody0);
  if (!PyDict_Check(bodies.get())) {
    extkit::RaiseExpected("dict", bodies.get());
    return nullptr;
  }
  // The dict may hold None for a line, which is a known answer and is returned as such. A null
  // result without an error means that the line isn't noted.
  PyObject* known = PyDict_GetItemWithError(bodies.get(), logical);
  if (known) {
    if (!CheckInstanceOrNone(known, gImp.stmtline.type)) return nullptr;
    return Py_NewRef(known);
  }
  if (PyErr_Occurred()) return nullptr;
  Ref local(LineField(logical, &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
  if (!local) return nullptr;
  Ref child(PyObject_CallMethodOneArg(self->base.fScope, N.ChildScope, local.get()));
  if (!child) return nullptr;
  Ref body(Vt(self)->_GetBodyOfNamedScope(self, child.get()));
  if (!body) return nullptr;
  // The body may be None when the cache has none, so the type is tested before its size. An empty
  // body gives None as well.
  if (PyList_Check(body.get()) && PyList_GET_SIZE(body.get()) > 0) {
    return Py_NewRef(PyList_GET_ITEM(body.get(), 0));
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Scope-def facts.

// The joined text of toks[lo:hi] as a str.
PyObject* JoinedText(PyObject* toks, Py_ssize_t lo, Py_ssize_t hi) {
  // The slice leaves out toks[hi], so callers pass the index after the last token they want.
  Ref slice(PyList_GetSlice(toks, lo, hi));
  if (!slice) return nullptr;
  Ref joined(CallSymrec(N.JoinTokens, {slice.get()}));
  if (!joined) return nullptr;
  return AsStr(joined.get());
}

// A position answered by one of symrec's list searches.
bool CallPosition(PyObject* fn_name, std::initializer_list<PyObject*> args, Py_ssize_t* out) {
  // A failed call and a result that isn't an integer both give false with the error set, and *out
  // is then not to be used.
  Ref r(CallSymrec(fn_name, args));
  return r && extkit::ToSsize(r.get(), out);
}

// What the info bytes of a definition line are made from.
struct DefInputs {
  // All members own their references, since a build may last over several slices while the
  // scanner's fields change. For the same reason NoteScopeDefInfo can store them next to the bytes
  // made from them.
  Ref logical, full_name, decorators, body0;
  int in_cls = 0;
};

// The info bytes of one definition line under way.  Begun by one step, which reads
// the line's shape; the parameters' text is then joined a bounded number of tokens at
// a time, and the last step makes the bytes.  Run to its end in one go or over any
// number of steps, it gives the same bytes.
struct DefInfoBuild {
  // The steps depend on one another: BeginDefInfo fills in the shape, StepDefInfo is repeated
  // until it returns 0, and FinishDefInfo may run only after that. The field has_args stays false
  // for a line without a complete parameter list, and the text is then "()".
  DefInputs in;
  Ref name;              // the name the entry goes under in a body, or null
  Py_ssize_t body_index = -1;  // the line's index in the body being scanned, or -1
  int is_func = 0;
  Ref toks;              // the line's token texts, from the name on
  Ref type_params;       // str or None
  Ref hints;             // dict or None
  Py_ssize_t start = -1, end = -1;  // the parameter list's brackets, or -1
  bool has_args = false;  // a parameter list whose text is being joined
  bool with_hints = false;
  ArgsText args;
};

// Reads the definition line's tokens once and notes where its parts lie. No text of the parameters
// is joined here apart from the opening bracket of the hinted form.
int BeginDefInfo(Scanner* self, DefInfoBuild& b) {
  PyObject* logical = b.in.logical.get();
  const int is_func = KindIs(logical, stmtline::Kind::kFunctionDef);
  if (is_func < 0) return -1;
  const int is_cls = is_func ? 0 : KindIs(logical, stmtline::Kind::kClassDef);
  if (is_cls < 0) return -1;
  if (!is_func && !is_cls) {
    PyErr_SetString(PyExc_ValueError, "the line defines neither a function nor a class");
    return -1;
  }
  b.is_func = is_func;
  Ref toks(TokenList(logical));
  if (!toks) return -1;
  // An async def is read from the token after "async".
  if (is_func && PyList_GET_SIZE(toks.get()) > 0 && StrEquals(TokenAt(toks.get(), 0), "async")) {
    toks.reset(PyList_GetSlice(toks.get(), 1, PY_SSIZE_T_MAX));
    if (!toks) return -1;
  }
  b.toks = std::move(toks);
  PyObject* t = b.toks.get();
  const Py_ssize_t n = PyList_GET_SIZE(t);
  b.type_params = Ref::borrow(Py_None);
  b.hints = Ref::borrow(Py_None);
  Py_ssize_t start = -1;
  // Token 0 is the keyword, 1 the name, and 2 opens either the parameters or the type parameters.
  // "class C:" has three tokens and so no list at all.
  if (n >= 4) {
    if (StrEquals(TokenAt(t, 2), "(")) {
      start = 2;
    } else if (StrEquals(TokenAt(t, 2), "[")) {
      Ref two(PyLong_FromLong(2));
      Py_ssize_t tp_end;
      if (!two || !CallPosition(N.FindNestingEnd, {t, two.get()}, &tp_end)) return -1;
      // For "def f[T](x):" the tokens are def f [ T ] ( x ) :, so the type parameters end at 4 and
      // the list starts at 5. If the bracket behind them is missing, the type parameters are kept
      // and the list counts as absent.
      if (tp_end > 0 && tp_end < n && StrEquals(TokenAt(t, tp_end), "]")) {
        b.type_params.reset(JoinedText(t, 2, tp_end + 1));
        if (!b.type_params) return -1;
        if (tp_end + 1 < n && StrEquals(TokenAt(t, tp_end + 1), "(")) start = tp_end + 1;
      }
    }
  }
  b.start = start;
  if (start < 0) return 0;
  Ref s(PyLong_FromSsize_t(start));
  if (!s || !CallPosition(N.FindNestingEnd, {t, s.get()}, &b.end)) return -1;
  // A list whose closing bracket isn't found leaves has_args false. The line then gets the text
  // "()" and still has an entry.
  if (!(b.end >= 0 && b.end < n && StrEquals(TokenAt(t, b.end), ")"))) return 0;
  if (is_func) {
    int is_method = 0;
    if (b.in.in_cls) {
      const int is_static = HasDecorator(b.in.decorators.get(), N.staticmethod);
      if (is_static < 0) return -1;
      // The first argument is left out of type comments in methods other than static ones, and the
      // hint reader needs to know this to match types to arguments.
      is_method = !is_static;
    }
    GetHintsFromFunctionDefArgs opt;
    opt.n = 1;
    opt.is_method = is_method;
    b.hints.reset(Vt(self)->_GetHintsFromFunctionDef(logical, b.in.body0.get(), &opt));
    if (!b.hints) return -1;
  }
  b.has_args = true;
  b.with_hints = !IsNone(b.hints.get()) && PyDict_Check(b.hints.get()) &&
                 PyDict_GET_SIZE(b.hints.get()) > 0;
  // Without hints the tokens are joined as they stand, both brackets included, so the text starts
  // at the opening one.
  if (!b.with_hints) return StartArgsText(b.args, start);
  // A table that replaces the hinted parameter text has it made in one call.
  if (Vt(self)->_GetFunctionDefArgsDeclWithHints != GetFunctionDefArgsDeclWithHintsImpl) return 0;
  return StartArgsDeclWithHints(b.args, t, start);
}

// Joins at most `budget` more tokens of the parameter list: 1 while tokens remain, 0
// once its text is complete, -1 on failure.
int StepDefInfo(Scanner* self, DefInfoBuild& b, Py_ssize_t budget) {
  // A null text with has_args set means that the hinted text comes from a replaced table entry.
  // There is nothing to step then, and FinishDefInfo makes the call.
  if (!b.has_args || !b.args.joined) return 0;
  PyObject* t = b.toks.get();
  if (b.with_hints) {
    return StepArgsDeclWithHints(b.args, t, b.end, b.hints.get(), budget);
  }
  (void)self;
  const Py_ssize_t stop = b.end + 1;
  // With brackets at 2 and 20001 and a budget of 8192, next goes from 2 to 8194, 16386 and 20002,
  // in three steps. The difference is compared, and not the sum, because next + budget would
  // overflow for the largest budget.
  const Py_ssize_t to = stop - b.args.next > budget ? b.args.next + budget : stop;
  if (JoinOnto(b.args, t, b.args.next, to) < 0) return -1;
  b.args.next = to;
  return to < stop ? 1 : 0;
}

// The info bytes, once the parameters' text is complete.
PyObject* FinishDefInfo(Scanner* self, DefInfoBuild& b) {
  // Puts the parts together for symrec's builders. A class needs its name, type parameters and
  // bracketed list; a function also needs its return hint, its decorators and a prefix that tells
  // a method from a plain function.
  PyObject* t = b.toks.get();
  const Py_ssize_t n = PyList_GET_SIZE(t);
  Ref args;
  if (!b.has_args) {
    args.reset(PyUnicode_FromString("()"));
  } else if (b.args.joined) {
    args.reset(JoinedStr(b.args));
  } else {
    args.reset(Vt(self)->_GetFunctionDefArgsDeclWithHints(t, b.start, b.end, b.hints.get()));
  }
  if (!args) return nullptr;
  PyObject* full_name = b.in.full_name.get();
  if (!b.is_func) {
    return CallSymrec(N.BuildClassInfo, {full_name, b.type_params.get(), args.get()});
  }
  const Py_ssize_t end = b.start >= 0 ? b.end : -1;
  PyObject* prefix = b.in.in_cls ? *V().kUnboundMethodPrefix : *V().kFunctionPrefix;
  Ref hint = Ref::borrow(Py_None);
  // In "def f(x) -> int:" the list ends at 4, the arrow is at 5 and the colon at 7, so the hint is
  // the text of token 6. The search ignores nested colons, so a slice or dict in the annotation
  // doesn't cut it short.
  if (end != -1 && end + 1 < n && StrEquals(TokenAt(t, end + 1), "->")) {
    Ref from(PyLong_FromSsize_t(end + 2));
    Py_ssize_t colon;
    if (!from || !CallPosition(N.FindNonNestedTokenInList, {t, N.colon, from.get()}, &colon)) {
      return nullptr;
    }
    hint.reset(JoinedText(t, end + 2, colon));
    if (!hint) return nullptr;
  } else if (!IsNone(b.hints.get()) && PyDict_Check(b.hints.get())) {
    // The look-up gives a borrowed reference, or null both for a missing key and for an error, so
    // the error has to be asked for separately.
    PyObject* r = PyDict_GetItemWithError(b.hints.get(), N.ret);
    if (r) hint = Ref::borrow(r);
    else if (PyErr_Occurred()) return nullptr;
  }
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  Ref decorators(PySequence_List(b.in.decorators.get()));
  if (!decorators) return nullptr;
  // The decorators are listed from the last line back to the first. Those without a plain dotted
  // name, such as calls with arguments, are left out.
  for (Py_ssize_t i = PyList_GET_SIZE(decorators.get()) - 1; i >= 0; --i) {
    Ref name(Vt(self)->_FindDecoratorDottedName(PyList_GET_ITEM(decorators.get(), i)));
    if (!name) return nullptr;
    if (!IsNone(name.get()) && PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  return CallSymrec(N.BuildDefInfoStr,
                    {prefix, full_name, b.type_params.get(), args.get(), hint.get(), names.get()});
}

PyObject* GetInfoBytesForScopeDefImpl(Scanner* self, PyObject* logical, PyObject* full_name,
                                      int in_cls, PyObject* decorator_logicals, PyObject* body0) {
  // The Python-visible way to make the bytes: the same three steps as the sliced build, with no
  // limit on the tokens, and with nothing kept in the scanner.
  DefInfoBuild b;
  b.in = {Ref::borrow(logical), Ref::borrow(full_name), Ref::borrow(decorator_logicals),
          Ref::borrow(body0), in_cls};
  if (BeginDefInfo(self, b) < 0 || StepDefInfo(self, b, PY_SSIZE_T_MAX) < 0) return nullptr;
  return FinishDefInfo(self, b);
}

// Whether the scanner runs its own methods throughout (no Python override, no other
// table): only then are its long steps cut at the deadline.
bool RunsOwnMethods(Scanner* self) {
  // The type must match exactly, so a scanner of any subclass takes the unsliced way even if it
  // overrides nothing. A sliced step calls the implementations directly in places, and an override
  // would be passed over.
  return Py_IS_TYPE(Obj(self), &gSingleScopePrimaryScannerType) && Vt(self) == &gVtab;
}

// Tokens of a definition line's parameters joined between two looks at the deadline.
constexpr Py_ssize_t kDefTokensPerStep = 8192;

// Runs when the capsule's last reference goes, whether the build was finished, replaced or dropped
// with its scanner. The name passed is null because the capsule was made without one.
void FreeDefInfoBuild(PyObject* capsule) {
  delete static_cast<DefInfoBuild*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The build under way for `logical` at `body_index`, or null.
DefInfoBuild* BuildUnderWay(Scanner* self, PyObject* logical, Py_ssize_t body_index) {
  // A build is continued only for the same line object at the same index. The scope's own
  // definition line uses the index -1, which no body line has, so the two uses of the one field
  // can't be mixed up.
  if (!PyCapsule_CheckExact(self->_fDefInfoBuild)) return nullptr;
  auto* b = static_cast<DefInfoBuild*>(PyCapsule_GetPointer(self->_fDefInfoBuild, nullptr));
  return b && b->in.logical.get() == logical && b->body_index == body_index ? b : nullptr;
}

// Begins the info bytes of `in` as the scanner's build under way: null on failure.
DefInfoBuild* BeginBuild(Scanner* self, DefInputs&& in, Ref&& name, Py_ssize_t body_index) {
  // The old build is let go first, so at most one exists at a time. A leftover build for another
  // line is thus freed here.
  extkit::SetField(self->_fDefInfoBuild, Py_None);
  auto* b = new DefInfoBuild;
  // Once the capsule is made it owns the build, and the explicit delete is right only when making
  // it failed. If BeginDefInfo fails below, the capsule's own release frees the build.
  Ref capsule(PyCapsule_New(b, nullptr, FreeDefInfoBuild));
  if (!capsule) {
    delete b;
    return nullptr;
  }
  b->in = std::move(in);
  b->name = std::move(name);
  b->body_index = body_index;
  if (BeginDefInfo(self, *b) < 0) return nullptr;
  // The field is set after the build has begun without error, so BuildUnderWay doesn't find a
  // build whose shape is unread.
  extkit::SetField(self->_fDefInfoBuild, capsule.get());
  return b;
}

// Steps the build under way until its bytes are made or the deadline passes: 1 when
// the deadline came first, 0 with `*out` set (the build let go), -1 on failure.
int StepBuild(Scanner* self, DefInfoBuild* b, double end_time, Ref* out) {
  // Python code run by a step could replace the scanner's field and with it free the build. This
  // reference keeps `b` valid until the function returns.
  Ref keep = Ref::borrow(self->_fDefInfoBuild);
  for (;;) {
    const int more = StepDefInfo(self, *b, kDefTokensPerStep);
    if (more < 0) break;
    if (!more) {
      out->reset(FinishDefInfo(self, *b));
      break;
    }
    // The build stays in the field when time is up, and the next slice finds it through
    // BuildUnderWay. At least one step is made in each call, so a deadline already past still lets
    // the work advance.
    const int late = OutOfTime(end_time);
    if (late) return late;
  }
  // After success or failure the build is let go, and `b` is gone once `keep` is released on
  // return. Callers must therefore take what they need from it before they call.
  extkit::SetField(self->_fDefInfoBuild, Py_None);
  return *out ? 0 : -1;
}

// The inputs of the scope's own definition line: 1 with `in` set, 0 when its info
// bytes are empty (the module, a scope without a definition or a local name), -1.
int OwnDefInputs(Scanner* self, DefInputs* in) {
  // Gathers what the record's own info bytes are made from. The first body line is among it, since
  // a type comment there may give the hints, so the body must have been fetched before this runs.
  Ref name(ScopeName(self->base.fScope));
  if (!name) return -1;
  const int top = EmptyOrNone(name.get());
  if (top < 0) return -1;
  if (top || IsNone(self->fScopeDef) || self->fScopeDef == gState._kNoValueLogical) return 0;
  Ref def = Ref::borrow(self->fScopeDef);
  Ref local(LineField(def.get(), &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
  if (!local) return -1;
  const int no_local = EmptyOrNone(local.get());
  if (no_local < 0) return -1;
  if (no_local) return 0;
  Ref body0 = Ref::borrow(Py_None);
  // The field is None when the body couldn't be brought up to date, hence the type test before the
  // size is read.
  if (PyList_Check(self->fBody) && PyList_GET_SIZE(self->fBody) > 0) {
    body0 = Ref::borrow(PyList_GET_ITEM(self->fBody, 0));
  }
  *in = {std::move(def), std::move(name), Ref::borrow(self->fDecoratorLogicals),
         std::move(body0), !IsNone(self->fContainingClassDef)};
  return 1;
}

PyObject* GetScopeDefInfoBytesImpl(Scanner* self) {
  DefInputs in;
  const int r = OwnDefInputs(self, &in);
  // Empty bytes are a valid result for a scope without a definition line, and are told apart from
  // a failure by the negative value.
  if (r <= 0) return r < 0 ? nullptr : Py_NewRef(N.b_empty);
  return Vt(self)->_GetInfoBytesForScopeDef(self, in.logical.get(), in.full_name.get(),
                                            in.in_cls, in.decorators.get(), in.body0.get());
}

// Whether two decorator line lists are the same lines: the same object, or two lists
// holding the same lines in the same order.
bool SameLines(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyList_Check(a) || !PyList_Check(b) || PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) {
    return false;
  }
  // The lines are compared by address. Equal text isn't enough, as another line object could have
  // other facts.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
    if (PyList_GET_ITEM(a, i) != PyList_GET_ITEM(b, i)) return false;
  }
  return true;
}

// A scope of a whole-file scan (its definition line's first body line noted in the
// per-file info) is scanned before its parent's body: it keeps its definition line's
// info bytes, with the inputs they were made from, for the body's entry of that line,
// so that each line's bytes are built once.
int NoteScopeDefInfo(Scanner* self, const DefInputs& in, PyObject* bytes) {
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  // The note is an extra that saves work, so a per-file info without these dicts is no error:
  // nothing is kept, and the parent builds the bytes itself.
  if (!PyDict_CheckExact(pf->fScopeDefInfo) || !PyDict_CheckExact(pf->fSubScopeBody0)) return 0;
  const int whole = PyDict_Contains(pf->fSubScopeBody0, in.logical.get());
  if (whole <= 0) return whole;
  // The order is full name, decorators, first body line, whether the line is in a class, and the
  // bytes. TakeScopeDefInfo reads the items by these places, so both must change together.
  Ref note(PyTuple_Pack(5, in.full_name.get(), in.decorators.get(), in.body0.get(),
                        in.in_cls ? Py_True : Py_False, bytes));
  if (!note) return -1;
  return PyDict_SetItem(pf->fScopeDefInfo, in.logical.get(), note.get());
}

// The info bytes noted for the definition line of `in` when they were made from the
// same inputs (for a class, the same full name): 1 with `*bytes` set, 0 when there are
// none, -1 on failure.  The note is taken out either way, as a line's body entry is
// made once.
int TakeScopeDefInfo(Scanner* self, const DefInputs& in, Ref* bytes) {
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return -1;
  if (!PyDict_CheckExact(pf->fScopeDefInfo) || PyDict_GET_SIZE(pf->fScopeDefInfo) == 0) {
    return 0;
  }
  PyObject* raw = nullptr;
  // The pop takes the note out even when it turns out not to fit, and the bytes are then built
  // anew.
  const int found = PyDict_Pop(pf->fScopeDefInfo, in.logical.get(), &raw);
  if (found <= 0) return found;
  Ref note(raw);
  if (!PyTuple_CheckExact(note.get()) || PyTuple_GET_SIZE(note.get()) != 5) return 0;
  PyObject* const* f = &PyTuple_GET_ITEM(note.get(), 0);
  // A class's bytes are made from its line and full name alone.
  const int is_func = KindIs(in.logical.get(), stmtline::Kind::kFunctionDef);
  if (is_func < 0) return -1;
  // For a function the class flag, the first body line and the decorators must all match, as each
  // of them goes into the bytes. The flag can be compared by address because the note holds one of
  // the two bool objects.
  if (is_func && (f[3] != (in.in_cls ? Py_True : Py_False) || f[2] != in.body0.get() ||
                  !SameLines(f[1], in.decorators.get()))) {
    return 0;
  }
  // The names are compared by value, since the two scans each make their own str for the same
  // scope.
  const int same = PyObject_RichCompareBool(f[0], in.full_name.get(), Py_EQ);
  if (same <= 0) return same;
  *bytes = Ref::borrow(f[4]);
  return 1;
}

// The record's info bytes, those of a long definition line built over slices: 1 when
// the deadline came first, 0 with `*out` set, -1 on failure.
int ScopeDefInfoBytesInSlices(Scanner* self, double end_time, Ref* out) {
  // A scanner with replaced methods gets its bytes through the table in one call, so that an
  // override is used. Nothing is noted for the parent in that case.
  if (!RunsOwnMethods(self)) {
    out->reset(Vt(self)->_GetScopeDefInfoBytes(self));
    return *out ? 0 : -1;
  }
  DefInfoBuild* b = BuildUnderWay(self, self->fScopeDef, -1);
  if (!b) {
    DefInputs in;
    const int r = OwnDefInputs(self, &in);
    if (r <= 0) {
      if (r == 0) out->reset(Py_NewRef(N.b_empty));
      return r;
    }
    b = BeginBuild(self, std::move(in), Ref(), -1);
    if (!b) return -1;
  }
  // The inputs are copied before the build runs, because StepBuild lets the build go when the
  // bytes are made, and the note below still needs them.
  const DefInputs in = b->in;
  const int r = StepBuild(self, b, end_time, out);
  if (r) return r;
  return NoteScopeDefInfo(self, in, out->get()) < 0 ? -1 : 0;
}

// The inputs of the definition line `logical` at `logical_i` of the body, and the name
// its entry goes under, once that name is noted as first bound there: 1, 0 when the
// line has no local name (no entry), -1.
int DefInBodyInputs(Scanner* self, PyObject* logical, Py_ssize_t logical_i, DefInputs* in,
                    Ref* entry_name) {
  // Prepares the entry that a function or class gives its name in the enclosing scope. This is
  // done once for a line: when the build goes on in a later slice, its inputs and name are taken
  // from the build.
  Ref local(LineField(logical, &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
  if (!local) return -1;
  if (IsNone(local.get())) return 0;
  // A local scope name may carry suffixes. The entry goes under the name without them, which is
  // what other code refers to, while the full name below is made from the local name as it stands.
  Ref split(gBindings.SplitScopeNameFromSuffixes(local.get()));
  if (!split) return -1;
  Ref name(PySequence_GetItem(split.get(), 0));
  if (!name) return -1;
  Ref scope_name(ScopeName(self->base.fScope));
  if (!scope_name) return -1;
  const int top = EmptyOrNone(scope_name.get());
  if (top < 0) return -1;
  Ref full(top ? Py_NewRef(local.get())
               : gBindings.JoinTwoScopeNames(scope_name.get(), local.get()));
  if (!full) return -1;
  const Vtab* vt = Vt(self);
  // The definition binds its name at the current line, so its first position is noted like that of
  // an assignment. An earlier assignment to the same name keeps its position.
  Ref r(vt->_AddToFirstDict(self, name.get(), self->_fFirstNameSet));
  if (!r) return -1;
  Ref decorators(DecoratorLogicals(logical_i, self->fBody));
  if (!decorators) return -1;
  int in_cls = 0;
  // Here the scope being scanned is the one around the definition, so the function is a method if
  // this scope is itself a class.
  if (!IsNone(self->fScopeDef)) {
    in_cls = KindIs(self->fScopeDef, stmtline::Kind::kClassDef);
    if (in_cls < 0) return -1;
  }
  Ref body0 = Ref::borrow(Py_None);
  const int is_func = KindIs(logical, stmtline::Kind::kFunctionDef);
  if (is_func < 0) return -1;
  // The first body line is needed for type comments alone, which a class doesn't have, so no body
  // is fetched for a class and the input stays None.
  if (is_func) {
    body0.reset(vt->_GetFirstLogicalFromBodyOfLogical(self, logical));
    if (!body0) return -1;
  }
  // The line goes on to code that takes a CStmtLine without asking, so another type is refused
  // before the inputs are handed out.
  if (!IsLine(logical)) {
    extkit::RaiseExpected("CStmtLine", logical);
    return -1;
  }
  *in = {Ref::borrow(logical), std::move(full), std::move(decorators), std::move(body0), in_cls};
  *entry_name = std::move(name);
  return 1;
}

// Goes through the table, so the entry is wrapped in the current simple conditional and joined
// with earlier values of the name like any other fact.
int AddDefEntry(Scanner* self, PyObject* name, PyObject* entry) {
  Ref dict = Ref::borrow(self->_fTypeEquivs);
  Ref added(Vt(self)->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name, entry));
  return added ? 0 : -1;
}

// The form for Python callers and overrides: it makes and stores the entry in one call and returns
// its bytes, or None for a line without a local name.
PyObject* ScanSingleScopeDefInBodyImpl(Scanner* self, PyObject* logical, Py_ssize_t logical_i) {
  DefInputs in;
  Ref name;
  const int r = DefInBodyInputs(self, logical, logical_i, &in, &name);
  if (r <= 0) return r < 0 ? nullptr : Py_NewRef(Py_None);
  Ref entry(Vt(self)->_GetInfoBytesForScopeDef(self, logical, in.full_name.get(), in.in_cls,
                                               in.decorators.get(), in.body0.get()));
  if (!entry || AddDefEntry(self, name.get(), entry.get()) < 0) return nullptr;
  return entry.release();
}

// The definition line at `logical_i` of the body scanned, its entry built over slices
// when the scanner runs its own methods: 1 when the deadline came first (the build
// kept for the next slice), 0 once the entry is in, -1 on failure.
int ScanDefInBodyInSlices(Scanner* self, PyObject* logical, Py_ssize_t logical_i,
                          double end_time) {
  if (!RunsOwnMethods(self)) {
    Ref r(Vt(self)->_ScanSingleScopeDefInBody(self, logical, logical_i));
    return r ? 0 : -1;
  }
  // A build found here means that the last slice stopped in the middle of this line. Its name was
  // noted and its inputs were read then, so only the joining goes on.
  DefInfoBuild* b = BuildUnderWay(self, logical, logical_i);
  if (!b) {
    DefInputs in;
    Ref name;
    const int r = DefInBodyInputs(self, logical, logical_i, &in, &name);
    if (r <= 0) return r;
    Ref known;
    const int noted = TakeScopeDefInfo(self, in, &known);
    if (noted < 0) return -1;
    // When the child scope was scanned first and left its bytes, they become the entry at once and
    // no build is begun.
    if (noted) return AddDefEntry(self, name.get(), known.get());
    b = BeginBuild(self, std::move(in), std::move(name), logical_i);
    if (!b) return -1;
  }
  // The name is held here because StepBuild frees the build, and the name in it, before the entry
  // is stored.
  Ref name = Ref::borrow(b->name.get());
  Ref entry;
  const int r = StepBuild(self, b, end_time, &entry);
  if (r) return r;
  return AddDefEntry(self, name.get(), entry.get());
}

// Adds the facts of the scope's own definition line: decorators, arguments or base classes, and
// what the first argument of a method stands for. It has to run before the body, because it sets
// the prefix by which body lines recognize attributes of the instance.
int ScanDefiningScopeDefImpl(Scanner* self, double) {
  if (self->_fScopeDefScanned) return 0;
  // The mark is set before the work, so a call after a failure doesn't add the same facts again.
  // The step isn't cut at the deadline and ignores its time argument.
  self->_fScopeDefScanned = 1;
  PyObject* def_in = self->fScopeDef;
  if (IsNone(def_in) || def_in == gState._kNoValueLogical) return 0;
  Ref def = Ref::borrow(def_in);
  const Vtab* vt = Vt(self);
  // The line is analyzed first, as its argument facts are read further down.
  Ref r(vt->_TryAnalyzeSingleLogical(self, def.get()));
  if (!r) return -1;
  bool seen_static = false, seen_class = false;
  Ref decorators(PySequence_List(self->fDecoratorLogicals));
  if (!decorators) return -1;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(decorators.get()); ++j) {
    Ref name(vt->_FindDecoratorDottedName(PyList_GET_ITEM(decorators.get(), j)));
    if (!name) return -1;
    if (IsNone(name.get())) continue;
    // Decorators have no name of their own in the scope, so all of them are stored under the empty
    // name, each with its number in the list.
    Ref info(gBindings.BuildDecoratorInfo(j, name.get()));
    if (!info) return -1;
    Ref dict = Ref::borrow(self->_fTypeEquivs);
    Ref added(
        vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), N.empty, info.get()));
    if (!added) return -1;
    seen_static = seen_static || StrEquals(name.get(), "staticmethod");
    seen_class = seen_class || StrEquals(name.get(), "classmethod");
  }
  const int is_func = KindIs(def.get(), stmtline::Kind::kFunctionDef);
  if (is_func < 0) return -1;
  Ref args(LineField(def.get(), &stmtline::CStmtLine::fArgTypeEquivs, N.fArgTypeEquivs));
  if (!args) return -1;
  if (is_func) {
    Ref scope_name(ScopeName(self->base.fScope));
    if (!scope_name) return -1;
    // The scopes hints and plain texts are resolved in, made when first needed.
    Ref parent, def_line;
    // The first argument is the class itself under the classmethod decorator, and also in a method
    // whose local scope name begins with "__new__|", which gets the class without any decorator.
    bool first_is_class = seen_class;
    if (!first_is_class && !IsNone(self->fContainingClassDef)) {
      Ref local(LineField(def.get(), &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
      if (!local) return -1;
      if (PyUnicode_Check(local.get())) {
        const int starts = StartsWith(local.get(), N.new_prefix);
        if (starts < 0) return -1;
        first_is_class = starts;
      }
    }
    Ref first = Ref::borrow(Py_None);
    if (!IsNone(args.get())) {
      // A copy of the list is walked, since the calls below may run Python code that changes the
      // line's own list.
      Ref seq(PySequence_List(args.get()));
      if (!seq) return -1;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(seq.get()); ++j) {
        Ref raw_name, info;
        char kind;
        if (!UnpackPair(PyList_GET_ITEM(seq.get(), j), &raw_name, &info) ||
            KindOfEntry(info.get(), &kind) < 0) {
          return -1;
        }
        Ref name(NameText(raw_name.get()));
        if (!name) return -1;
        Ref dict = Ref::borrow(self->_fTypeEquivs);
        Ref value;
        if (kind == *V().kSetKind) {
          // The first set entry is the first argument. It is remembered so that, in a method, the
          // instance or the class can be attached to it after the loop.
          if (IsNone(first.get())) first = Ref::borrow(name.get());
          Ref domains = Ref::borrow(self->_fDomains);
          Ref d(vt->_CSingleScopePrimaryScanner__AddPerName(self, domains.get(), name.get(),
                                                            N.b_argument));
          if (!d) return -1;
          Ref arg(gBindings.BuildArgInfo(j, Py_None));
          if (!arg) return -1;
          Ref a(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name.get(),
                                                            arg.get()));
          // Arguments are bound before any line of the body, so they get the position -1 by a
          // plain store. AddToFirstDictImpl doesn't replace it when the body assigns to the
          // argument later.
          if (!a || PyObject_SetItem(self->_fFirstNameSet, name.get(), N.b_minus_one) < 0) {
            return -1;
          }
          continue;
        }
        if (kind == *V().kTypeHintKind) {
          if (!def_line) {
            def_line.reset(CallSymrec(N.DefLineScope, {scope_name.get()}));
            if (!def_line) return -1;
          }
          // An argument's hint belongs to the definition line's scope and a plain value, such as a
          // default, to the parent scope. The prefix tells a reader where to resolve the names, as
          // the function's own scope would be wrong for both.
          value.reset(gImp.PrefixWithLocationAndScope(info.get(), Py_None, def_line.get()));
        } else if (kind == *V().kPlainEquivKind) {
          if (!parent) {
            parent.reset(symrec::gShared.ParentScopeName(scope_name.get()));
            if (!parent) return -1;
          }
          value.reset(gImp.PrefixWithLocationAndScope(info.get(), Py_None, parent.get()));
        } else {
          value = std::move(info);
        }
        if (!value) return -1;
        Ref a(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name.get(),
                                                          value.get()));
        if (!a) return -1;
      }
    }
    // Only a method that isn't static and has an argument gets this far. A function outside a
    // class, or a method without arguments, has no instance to follow.
    if (!IsNone(first.get()) && !IsNone(self->fContainingClassDef) && !seen_static) {
      Ref dict = Ref::borrow(self->_fTypeEquivs);
      Ref value;
      if (first_is_class) {
        Ref cls = Ref::borrow(self->fContainingClassDef);
        Ref outer(LineField(cls.get(), &stmtline::CStmtLine::fScopeName, N.fScopeName));
        if (!outer) return -1;
        Ref local(LineField(cls.get(), &stmtline::CStmtLine::fLocalScopeName, N.fLocalScopeName));
        if (!local) return -1;
        // A class argument is given the full name of the class, made from the scope around it and
        // its local name and stored as UTF-8 bytes.
        Ref joined(gBindings.JoinTwoScopeNames(outer.get(), local.get()));
        if (!joined) return -1;
        value.reset(gBindings.AsUtf8(joined.get(), nullptr));
      } else {
        Ref dot(PyUnicode_FromFormat("%U.", first.get()));
        if (!dot) return -1;
        // For a first argument "self" the prefix is "self.". From now on GetInstAttribNameImpl and
        // RouteEntry use it to tell instance attributes from other dotted names. It follows the
        // argument's actual name, so "this" works as well.
        extkit::SetField(self->_fSelfDotName, dot.get());
        value = Ref::borrow(*V().kSelfPrefix);
      }
      if (!value) return -1;
      Ref a(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), first.get(),
                                                        value.get()));
      if (!a) return -1;
    }
    return 0;
  }
  const int is_cls = KindIs(def.get(), stmtline::Kind::kClassDef);
  if (is_cls <= 0) return is_cls;
  Ref dict = Ref::borrow(self->_fTypeEquivs);
  // Calling a class gives an instance, so the entry "return" in a class's own scope gets the
  // instance prefix.
  Ref ret(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), N.ret,
                                                      *V().kInstancePrefix));
  if (!ret) return -1;
  if (IsNone(args.get())) return 0;
  Ref seq(PySequence_List(args.get()));
  if (!seq) return -1;
  // The line's entries for a class are stored as they come, with no scope prefix and no line
  // index.
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(seq.get()); ++j) {
    Ref raw_name, info;
    if (!UnpackPair(PyList_GET_ITEM(seq.get(), j), &raw_name, &info)) return -1;
    Ref name(NameText(raw_name.get()));
    if (!name) return -1;
    Ref a(vt->_CSingleScopePrimaryScanner__AddPerName(self, dict.get(), name.get(),
                                                      info.get()));
    if (!a) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The body loop.

// Routes one (name, ibytes) pair of a line's facts.
int RouteEntry(Scanner* self, PyObject* logical, int is_comment, PyObject* entry,
               PyObject* logical_i_bytes) {
  // The kind decides: reads and assignments only note where a name first occurs, and everything
  // else is stored as a fact by ProcessSingleInfoStr.
  const Vtab* vt = Vt(self);
  Ref raw_name, ibytes;
  if (!UnpackPair(entry, &raw_name, &ibytes)) return -1;
  Ref name(NameText(raw_name.get()));
  char kind;
  if (!name || KindOfEntry(ibytes.get(), &kind) < 0) return -1;
  if (kind == *V().kGetKind) {
    Ref r(vt->_AddToFirstDict(self, name.get(), self->_fFirstNameGet));
    return r ? 0 : -1;
  }
  if (kind == *V().kSetKind) {
    PyObject* prefix = self->_fSelfDotName;
    if (!IsNone(prefix)) {
      Ref keep = Ref::borrow(prefix);
      const int starts = StartsWith(name.get(), prefix);
      if (starts < 0) return -1;
      // In a method "self.x" counts as a binding of the attribute x and not of a local name.
      // "self.x.y" binds neither and is dropped, and any other name goes to the scope's own
      // positions.
      if (starts) {
        Ref rest(PyUnicode_Substring(name.get(), PyUnicode_GET_LENGTH(prefix), PY_SSIZE_T_MAX));
        if (!rest) return -1;
        const Py_ssize_t dot =
            PyUnicode_FindChar(rest.get(), '.', 0, PyUnicode_GET_LENGTH(rest.get()), 1);
        if (dot == -2) return -1;
        if (dot >= 0) return 0;
        Ref r(vt->_AddToFirstDict(self, rest.get(), self->_fFirstAttribSet));
        return r ? 0 : -1;
      }
    }
    Ref r(vt->_AddToFirstDict(self, name.get(), self->_fFirstNameSet));
    return r ? 0 : -1;
  }
  if (is_comment) {
    // Entries from comments may need another name and value, so both are replaced by the rewritten
    // pair. Reads and assignments have already returned above and are not rewritten.
    Ref pair(vt->_RewriteCommentInfo(self, logical, name.get(), ibytes.get()));
    Ref parts[2];
    if (!pair || !extkit::UnpackExactly(pair.get(), 2, parts)) return -1;
    name = std::move(parts[0]);
    ibytes = std::move(parts[1]);
  }
  Ref r(vt->_CSingleScopePrimaryScanner__ProcessSingleInfoStr(self, name.get(), ibytes.get(),
                                                              logical_i_bytes));
  return r ? 0 : -1;
}

// The equivalence list of a line (a new reference to the list itself), or None.
PyObject* EntriesOf(PyObject* logical) {
  Ref equivs(IsLine(logical) ? Py_NewRef(AsLine(logical)->fTypeEquivs)
                             : PyObject_GetAttr(logical, N.fTypeEquivs));
  // An exact list is returned itself and not copied, for speed. The list may therefore change
  // while it is walked, and the loops fetch items through EntryAt, which checks the size each
  // time.
  if (!equivs || IsNone(equivs.get()) || PyList_CheckExact(equivs.get())) return equivs.release();
  return PySequence_List(equivs.get());
}

// Entry i of an equivalence list (borrowed), which a call made for an earlier entry
// may have shortened: null at its end.
PyObject* EntryAt(PyObject* entries, Py_ssize_t i) {
  // A null result ends the loop and sets no error. The caller takes its own reference at once,
  // because the next call may drop the item from the list.
  return i < PyList_GET_SIZE(entries) ? PyList_GET_ITEM(entries, i) : nullptr;
}

// Scans the body line `logical` at `index`, the scanner's current one: 1 when the
// deadline passed while its definition's entry was being built (the next call goes on
// from there), 0 once the line is done, -1 on failure.
int ScanOneBodyLine(Scanner* self, PyObject* logical, Py_ssize_t index, double end_time) {
  // The order within a line matters: it is parsed first, then the conditional state is brought up
  // to date, and its facts are collected last, because they are wrapped in that state.
  const Vtab* vt = Vt(self);
  // `index` is the current line's: its bytes are the scanner's.
  Ref index_bytes = Ref::borrow(LogicalIndexBytes(self));
  if (!index_bytes) return -1;
  // When the last slice stopped within this line's definition, these steps have already been done.
  // Repeating them could count an unparsed line twice.
  if (!BuildUnderWay(self, logical, index)) {
    Ref r(vt->_TryAnalyzeSingleLogical(self, logical));
    if (!r) return -1;
    r.reset(vt->_UpdateSimpleConditional(self, logical));
    if (!r) return -1;
  }
  const int is_func = KindIs(logical, stmtline::Kind::kFunctionDef);
  if (is_func < 0) return -1;
  const int is_cls = is_func ? 0 : KindIs(logical, stmtline::Kind::kClassDef);
  if (is_cls < 0) return -1;
  if (is_func || is_cls) {
    const int r = ScanDefInBodyInSlices(self, logical, index, end_time);
    // On a positive result the line's other facts haven't been routed yet. The caller leaves the
    // index where it is, so the next slice comes back to this line and does the rest.
    if (r) return r;
  } else {
    const int imp = KindIs(logical, stmtline::Kind::kImport);
    if (imp < 0) return -1;
    const int from = imp ? 0 : KindIs(logical, stmtline::Kind::kFromImport);
    if (from < 0) return -1;
    if (imp || from) {
      Ref entries(EntriesOf(logical));
      if (!entries) return -1;
      for (Py_ssize_t i = 0; !IsNone(entries.get()); ++i) {
        Ref entry = Ref::borrow(EntryAt(entries.get(), i));
        if (!entry) break;
        Ref raw_name, ibytes;
        if (!UnpackPair(entry.get(), &raw_name, &ibytes)) return -1;
        Ref name(NameText(raw_name.get()));
        if (!name) return -1;
        // A name bound by an import has an entry that is the bare set prefix and nothing more. The
        // "*" of a star import isn't a name and gets no domain.
        const int bare = PyObject_RichCompareBool(ibytes.get(), *V().kSetPrefix, Py_EQ);
        if (bare < 0) return -1;
        if (!bare || StrEquals(name.get(), "*")) continue;
        Ref domains = Ref::borrow(self->_fDomains);
        Ref a(vt->_CSingleScopePrimaryScanner__AddPerName(self, domains.get(), name.get(),
                                                          N.b_imported));
        if (!a) return -1;
      }
    }
  }
  // The list is read again here, after the definition or import was dealt with, and for all kinds
  // of lines. A line that couldn't be parsed has no facts and is done.
  Ref entries(EntriesOf(logical));
  if (!entries) return -1;
  if (IsNone(entries.get())) return 0;
  const int is_comment = IsComment(logical);
  if (is_comment < 0) return -1;
  for (Py_ssize_t i = 0;; ++i) {
    Ref entry = Ref::borrow(EntryAt(entries.get(), i));
    if (!entry) break;
    if (RouteEntry(self, logical, is_comment, entry.get(), index_bytes.get()) < 0) return -1;
  }
  return 0;
}

int ScanBodyLogicalsImpl(Scanner* self, double end_time) {
  // The body is None when it couldn't be fetched. Nothing is scanned then, the scanned mark stays
  // unset, and ScanImpl goes on to make its record.
  if (!PyList_Check(self->fBody)) return 0;
  Ref body = Ref::borrow(self->fBody);
  // The size is read in each round, since the calls may run code that shortens the list. The body
  // itself is held for the whole loop.
  while (self->_fLogicalIndex < PyList_GET_SIZE(body.get())) {
    Ref logical = Ref::borrow(PyList_GET_ITEM(body.get(), self->_fLogicalIndex));
    const int r = ScanOneBodyLine(self, logical.get(), self->_fLogicalIndex, end_time);
    if (r) return r;
    // The index moves on before the deadline is looked at, so a line that is done isn't scanned
    // again. If time runs out on the last line, the next call finds nothing left and only sets the
    // mark.
    self->_fLogicalIndex += 1;
    const int out = OutOfTime(end_time);
    if (out != 0) return out;
  }
  self->_fBodyLogicalsScanned = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Scan and saving.

int SetRecordField(PyObject* rec, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(rec, name, value);
}

// The record's name dicts, each with the position dicts its markers come from and
// the record field it becomes.
const struct NameDictStep {
  // The fields are given as pointers to members, so one table serves all scanners. `attr` points
  // at a slot of N and not at its string, as the slots are still null when this table is set up.
  PyObject* Scanner::* dict;
  PyObject* Scanner::* defined;
  PyObject* Scanner::* used;
  PyObject* Scanner::* hints;
  PyObject* const* attr;
} kNameDicts[] = {
    {&Scanner::_fTypeEquivs, &Scanner::_fFirstNameSet, &Scanner::_fFirstNameGet,
     &Scanner::_fFirstTypeHintSet, &N.type_equivs},
    {&Scanner::_fInstTypeEquivs, &Scanner::_fFirstAttribSet, nullptr,
     &Scanner::_fInstFirstTypeHintSet, &N.inst_type_equivs},
    {&Scanner::_fDomains, nullptr, nullptr, nullptr, &N._domains},
};
// Counts the dicts to finalize. _fFinalizeStep reaches this number when all of them are done, and
// ScanImpl skips the stage from then on.
constexpr int kNameDictCount = static_cast<int>(std::size(kNameDicts));

// Names finalized between two looks at the deadline: a module of many names gives its
// record over several slices.
constexpr Py_ssize_t kNamesPerFinalizeStep = 2048;

// Finalizes the record's name dicts from where the last slice stopped, looking at the
// deadline after each step of names: 1 when it came first, 0 once all are final, -1 on
// failure.  A class whose table or
// Python override replaces the finalization has each dict finalized in one call.
int FinalizeRecordNames(Scanner* self, double end_time) {
  const Vtab* vt = Vt(self);
  const bool own = RunsOwnMethods(self);
  while (self->_fFinalizeStep < kNameDictCount) {
    const NameDictStep& step = kNameDicts[self->_fFinalizeStep];
    // A null member pointer means that the dict has no positions of this kind, and None is passed
    // for it. The instance dict has no "used" positions, and the domains have none at all.
    auto field = [&](PyObject* Scanner::* f) { return f ? self->*f : Py_None; };
    // The dicts are held while they are worked on, since storing values may drop objects whose
    // release runs other code.
    Ref dict = Ref::borrow(self->*step.dict);
    Ref defined = Ref::borrow(field(step.defined)), used = Ref::borrow(field(step.used)),
        hints = Ref::borrow(field(step.hints));
    int more = 0;
    // The class's own scanner passes its cursor fields, so that progress survives the slice. A
    // subclass or another table gets one call for the whole dict and leaves `more` at 0.
    if (own) {
      more = FinalizeNameDictSteps(
          dict.get(), defined.get(), used.get(), hints.get(),
          {&self->_fFinalizePhase, &self->_fFinalizeItems, &self->_fFinalizeIndex},
          kNamesPerFinalizeStep);
      if (more < 0) return -1;
    } else {
      Ref r(vt->_CSingleScopePrimaryScanner__FinalizeNameDict(self, dict.get(), defined.get(),
                                                              used.get(), hints.get()));
      if (!r) return -1;
    }
    if (!more) {
      // The step and the phase are set for the next dict. The item list is None again at this
      // point, and the index is put back to 0 when the next snapshot is taken.
      self->_fFinalizeStep += 1;
      self->_fFinalizePhase = 0;
      continue;
    }
    const int out = OutOfTime(end_time);
    if (out != 0) return out;
  }
  return 0;
}

// Runs the stages in order and returns the scanner's state. Each stage is guarded by a field that
// shows whether it is done, so a call after a timeout passes the finished ones by quickly and
// enters the one that was stopped.
PyObject* ScanImpl(Scanner* self, double end_time) {
  _CScannerBase* base = &self->base;
  if (base->fScanState != gState.kReadyToScan) return Py_NewRef(base->fScanState);
  const Vtab* vt = Vt(self);
  auto timed_out = [] { return Py_NewRef(gState.kTimedOut); };
  if (IsNoValue(self->_fAnalysis)) {
    const int out = vt->_CSingleScopePrimaryScanner__GetAnalysis(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
    // GetAnalysis may succeed and still leave the scanner waiting for data. The scan then ends for
    // now with that state, and the cache's callback makes it ready again.
    if (base->fScanState != gState.kReadyToScan) return Py_NewRef(base->fScanState);
  }
  if (self->fScopeDef == gState._kNoValueLogical ||
      self->fContainingClassDef == gState._kNoValueLogical || IsNone(self->fDecoratorLogicals)) {
    // Reached when any of the three fields still has its "not looked up" value. NotFound and a
    // full look-up set all three, so this runs once unless it fails.
    const int out = vt->_CSingleScopePrimaryScanner__GetScopeDef(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
  }
  if (!self->_fScopeDefScanned) {
    const int out = vt->_CSingleScopePrimaryScanner__ScanDefiningScopeDef(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
  }
  if (IsNone(self->fBody)) {
    const int out = vt->_GetBody(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
  }
  if (!self->_fBodyLogicalsScanned) {
    const int out = vt->_CSingleScopePrimaryScanner__ScanBodyLogicals(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
  }
  if (!self->_fStandardNamesAdded) {
    Ref name(ScopeName(base->fScope));
    if (!name) return nullptr;
    // An empty name is the module scope. Its standard names can be added only now, after the body
    // has shown which of them the module sets itself. The mark is set for other scopes too, so the
    // name is asked for once.
    if (PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) == 0) {
      Ref r(vt->_AddStandardModuleNames(self));
      if (!r) return nullptr;
    }
    self->_fStandardNamesAdded = 1;
  }
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  auto* scope = reinterpret_cast<symrec::CScope*>(base->fScope);
  // The record's key is made from the scope and the scan's name.
  Ref key(scoperec::gShared.ScopeRecKey(scope, pf->fPrimaryScanName, scope));
  if (!key) return nullptr;
  PyObject* rec_type = Obj(scoperec::gShared.rec.type);
  // A scope without a definition gets a record with empty info bytes and no name dicts. It counts
  // as wholly scanned, since a second scan of the same lines would find nothing more.
  if (self->_fNotFound) {
    Ref rec(PyObject_CallFunctionObjArgs(rec_type, key.get(), N.b_empty, pf->fMatchedDiskMTime,
                                         Py_False, Py_True, nullptr));
    if (!rec) return nullptr;
    extkit::SetField(self->fInfo, rec.get());
    self->fEntireScopeScanned = 1;
    if (SetState(self, gState.kFinishedScanning) < 0) return nullptr;
    return Py_NewRef(base->fScanState);
  }
  if (self->_fFinalizeStep < kNameDictCount) {
    // The names are finalized before the record exists. Both this stage and the next may run out
    // of time and be entered again, and the record is made only when nothing after it can be cut
    // off.
    const int out = FinalizeRecordNames(self, end_time);
    if (out < 0) return nullptr;
    if (out) return timed_out();
  }
  Ref ibytes;
  if (const int out = ScopeDefInfoBytesInSlices(self, end_time, &ibytes)) {
    return out < 0 ? nullptr : timed_out();
  }
  // Either lines that weren't parsed or a body that wasn't current makes the record incomplete, so
  // that whoever reads it knows that facts may be missing.
  const bool incomplete = self->_fNotParsedCount != 0 || self->_fBodyNotCurrent;
  Ref rec(PyObject_CallFunctionObjArgs(rec_type, key.get(), ibytes.get(), pf->fMatchedDiskMTime,
                                       incomplete ? Py_True : Py_False, nullptr));
  if (!rec) return nullptr;
  extkit::SetField(self->fInfo, rec.get());
  for (const auto& step : kNameDicts) {
    Ref dict = Ref::borrow(self->*step.dict);
    // The domains are stored only when there are some, while the other two dicts are stored even
    // if empty. The length call can fail, which the error test after it catches.
    const bool store = step.dict != &Scanner::_fDomains || PyObject_Length(dict.get()) > 0;
    if (PyErr_Occurred()) return nullptr;
    if (store && SetRecordField(rec.get(), *step.attr, dict.get()) < 0) return nullptr;
    // The record now has the dict, and the scanner gives up its own reference, so that nothing
    // changes the record's contents through the scanner later.
    extkit::SetField(self->*step.dict, Py_None);
  }
  // Called when all fields of the record are set, and before the state says finished, as
  // SaveToInfoCacheImpl hands out the record from that state on.
  Ref done(PyObject_CallMethodNoArgs(rec.get(), N.FinishedBuilding));
  if (!done) return nullptr;
  self->fEntireScopeScanned = !incomplete;
  if (SetState(self, gState.kFinishedScanning) < 0) return nullptr;
  return Py_NewRef(base->fScanState);
}

// Hands the finished record to the facts cache and returns the cache's answer. Before the scan is
// finished there is no record to save, and the answer is the constant for a discarded one.
PyObject* SaveToInfoCacheImpl(Scanner* self, int can_write) {
  Ref scoperec_mod(ModuleGlobal(N.scoperec));
  if (!scoperec_mod) return nullptr;
  if (self->base.fScanState != gState.kFinishedScanning) {
    return PyObject_GetAttr(scoperec_mod.get(), N.kAddDiscarded);
  }
  _CPerFileInfo* pf = PerFileOf(self);
  if (!pf) return nullptr;
  Ref keep = Ref::borrow(Obj(pf));
  Ref info = Ref::borrow(self->fInfo);
  if (!IsNone(pf->fIncompleteScopeSet)) {
    Ref incomplete(PyObject_GetAttr(info.get(), S.incomplete));
    if (!incomplete) return nullptr;
    const int is_incomplete = ToBool(incomplete.get());
    if (is_incomplete < 0) return nullptr;
    Ref name(ScopeName(self->base.fScope));
    if (!name) return nullptr;
    PyObject* set = pf->fIncompleteScopeSet;
    // The set follows the latest result: a scope is added when its record is incomplete and taken
    // out when a later scan completes it. Discarding a name that isn't there is no error.
    if ((is_incomplete ? PySet_Add(set, name.get()) : PySet_Discard(set, name.get())) < 0) {
      return nullptr;
    }
  }
  Ref cache = Ref::borrow(pf->fInfoCache);
  Ref add(PyObject_GetAttr(cache.get(), N.AddScopeRec));
  if (!add) return nullptr;
  // The record is the one positional argument, and the second value belongs to the keyword
  // "allow_write".
  PyObject* call_args[] = {info.get(), can_write ? Py_True : Py_False};
  Ref kwnames(PyTuple_Pack(1, N.allow_write));
  if (!kwnames) return nullptr;
  return PyObject_Vectorcall(add.get(), call_args, 1, kwnames.get());
}

// ---------------------------------------------------------------------------
// The methods: the Python forms and the table entries, declared once; each entry runs
// a Python override when the scanner's class defines one, else the own behaviour.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsObject;
using extkit::Opt;
using extkit::Overridable;
using Str = extkit::Exact<&PyUnicode_Type, true>;
using Bytes = extkit::Exact<&PyBytes_Type, true>;
using Dict = extkit::Exact<&PyDict_Type, true>;
using List = extkit::Exact<&PyList_Type, true>;
using Line = extkit::Exact<&gImp.stmtline.type, true>;

// A name that str.startswith reads: a str, or None refused with startswith's message.
struct StartswithArg {
  using CType = PyObject*;
  static bool FromPython(PyObject* o, const char* name, PyObject** out) {
    *out = o;
    // The str converter lets None through as well, so None is refused separately, with the same
    // message that StartsWith uses.
    if (!Str::FromPython(o, name, out)) return false;
    if (!IsNone(o)) return true;
    PyErr_SetString(PyExc_TypeError, "startswith first arg must be str");
    return false;
  }
  static PyObject* ToPython(PyObject* v, Ref&) { return v; }
};

// The default value is given by a function because the bytes object doesn't exist until
// InternNames has run. The result is borrowed from N.
PyObject* EmptyBytes() { return N.b_empty; }

// The stages of a scan share one form: they take the end time and give a truth value that is true
// when the time ran out.
template <auto Impl, extkit::FixedName Name>
using TimeMethod = Overridable<Impl, Name, AsBool, Arg<"end_time">>;

using GetAnalysis = TimeMethod<GetAnalysisImpl, "_CSingleScopePrimaryScanner__GetAnalysis">;
using GetScopeDef = TimeMethod<GetScopeDefImpl, "_CSingleScopePrimaryScanner__GetScopeDef">;
using GetBody = TimeMethod<GetBodyImpl, "_GetBody">;
using ScanDefiningScopeDef =
    TimeMethod<ScanDefiningScopeDefImpl, "_CSingleScopePrimaryScanner__ScanDefiningScopeDef">;
using ScanBodyLogicals =
    TimeMethod<ScanBodyLogicalsImpl, "_CSingleScopePrimaryScanner__ScanBodyLogicals">;
using CBLogicalCacheModified =
    Overridable<CBLogicalCacheModifiedImpl, "_CB_LogicalCacheModified", AsObject<>,
                Arg<"logical_cache">, Arg<"delta">>;
using FindDecoratorLogicals =
    Overridable<FindDecoratorLogicalsImpl, "_FindDecoratorLogicals", AsObject<>>;
using GetBodyOfNamedScope =
    Overridable<GetBodyOfNamedScopeImpl, "_GetBodyOfNamedScope", AsObject<>,
                Arg<"scope", extkit::InstanceOf<&symrec::gShared.scope.type, true>>>;
using ProcessSingleInfoStr =
    Overridable<ProcessSingleInfoStrImpl, "_CSingleScopePrimaryScanner__ProcessSingleInfoStr",
                AsObject<>, Arg<"name", Str>, Arg<"ibytes", Bytes>,
                Opt<"logical_i_bytes", Bytes, EmptyBytes>>;
using GetInstAttribName = Overridable<GetInstAttribNameImpl, "_GetInstAttribName", AsObject<>,
                                      Arg<"name", StartswithArg>>;
using AddPerName =
    Overridable<AddPerNameImpl, "_CSingleScopePrimaryScanner__AddPerName", AsObject<>,
                Arg<"by_name_dict", Dict>, Arg<"name", Str>, Arg<"single_equiv", Bytes>>;
using AddToFirstDict = Overridable<AddToFirstDictImpl, "_AddToFirstDict", AsObject<>,
                                   Arg<"name">, Arg<"first_dict">>;
using FinalizeNameDict =
    Overridable<FinalizeNameDictImpl, "_CSingleScopePrimaryScanner__FinalizeNameDict",
                AsObject<>, Arg<"by_name_dict", extkit::Exact<&PyDict_Type>>,
                Arg<"defined_by_name", Dict>, Arg<"used_by_name", Dict>,
                Arg<"type_hint_set_dict", Dict>>;
using TryAnalyzeSingleLogical =
    Overridable<TryAnalyzeSingleLogicalImpl, "_TryAnalyzeSingleLogical", AsObject<>,
                Arg<"logical">>;
using UpdateSimpleConditional =
    Overridable<UpdateSimpleConditionalImpl, "_UpdateSimpleConditional", AsObject<>,
                Arg<"logical">>;
using IsSimpleConditionParsable =
    Overridable<IsSimpleConditionParsableImpl, "_IsSimpleConditionParsable", AsBool,
                Arg<"tok_list">>;
using IsSimpleCondition =
    Overridable<IsSimpleConditionImpl, "_IsSimpleCondition", AsBool, Arg<"tok_list">>;
using ScanSingleScopeDefInBody =
    Overridable<ScanSingleScopeDefInBodyImpl, "_ScanSingleScopeDefInBody", AsObject<>,
                Arg<"logical">, Arg<"logical_i">>;
using GetFirstLogicalFromBodyOfLogical =
    Overridable<GetFirstLogicalFromBodyOfLogicalImpl, "_GetFirstLogicalFromBodyOfLogical",
                AsObject<>, Arg<"logical", Line>>;
using GetInfoBytesForScopeDef =
    Overridable<GetInfoBytesForScopeDefImpl, "_GetInfoBytesForScopeDef", AsObject<>,
                Arg<"logical", Line>, Arg<"full_name", Str>, Arg<"in_cls", extkit::Truth>,
                Arg<"decorator_logicals", List>, Arg<"body0", Line>>;
using GetFunctionDefArgsDeclWithHints =
    extkit::Function<GetFunctionDefArgsDeclWithHintsImpl, "_GetFunctionDefArgsDeclWithHints",
                     AsObject<>, Arg<"tok_seq", List>, Arg<"lpar_i">, Arg<"rpar_i">,
                     Arg<"hint_dict", Dict>>;
using GetHintsFromFunctionDef = extkit::Function<
    GetHintsFromFunctionDefImpl, "_GetHintsFromFunctionDef", AsObject<>, Arg<"logical">,
    Arg<"body0">,
    extkit::Record<GetHintsFromFunctionDefArgs,
                   extkit::Field<"is_method", &GetHintsFromFunctionDefArgs::is_method,
                                 extkit::Truth>>>;
using GetScopeDefInfoBytes =
    Overridable<GetScopeDefInfoBytesImpl, "_GetScopeDefInfoBytes", AsObject<>>;
using RewriteCommentInfo = Overridable<RewriteCommentInfoImpl, "_RewriteCommentInfo",
                                       AsObject<>, Arg<"logical">, Arg<"name">, Arg<"istr">>;
using RewriteCommentInfoForMethod =
    extkit::Function<RewriteCommentInfoForMethodImpl, "_RewriteCommentInfoForMethod", AsObject<>,
                     Arg<"logical">, Arg<"name">, Arg<"istr">>;
using AddStandardModuleNames =
    Overridable<AddStandardModuleNamesImpl, "_AddStandardModuleNames", AsObject<>>;
using FindDecoratorDottedName =
    extkit::Function<FindDecoratorDottedNameImpl, "_FindDecoratorDottedName", AsObject<>,
                     Arg<"logical">>;
using SaveToInfoCache = Overridable<SaveToInfoCacheImpl, "SaveToInfoCache", AsObject<>,
                                    Opt<"can_write", extkit::Truth, 0>>;

using OwnScan = ScanMethod<Scanner, ScanImpl>;

// ---------------------------------------------------------------------------
// The class.

PyMethodDef gMethods[] = {
    OwnScan::Def(),
    GetAnalysis::Def(),
    CBLogicalCacheModified::Def(),
    GetScopeDef::Def(),
    FindDecoratorLogicals::NoArgsDef(),
    GetBody::Def(),
    GetBodyOfNamedScope::Def(),
    ScanDefiningScopeDef::Def(),
    ProcessSingleInfoStr::Def(),
    GetInstAttribName::Def(),
    AddPerName::Def(),
    FinalizeNameDict::Def(),
    TryAnalyzeSingleLogical::Def(),
    ScanBodyLogicals::Def(),
    UpdateSimpleConditional::Def(),
    IsSimpleConditionParsable::Def(),
    IsSimpleCondition::Def(),
    ScanSingleScopeDefInBody::Def(),
    GetFirstLogicalFromBodyOfLogical::Def(),
    GetInfoBytesForScopeDef::Def(),
    GetFunctionDefArgsDeclWithHints::StaticDef(),
    GetHintsFromFunctionDef::StaticDef(),
    GetScopeDefInfoBytes::NoArgsDef(),
    RewriteCommentInfo::Def(),
    RewriteCommentInfoForMethod::StaticDef(),
    AddStandardModuleNames::NoArgsDef(),
    AddToFirstDict::Def(),
    FindDecoratorDottedName::StaticDef(),
    SaveToInfoCache::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Py_T_OBJECT_EX raises AttributeError when the field is null, where the older object kind would
// give None. The fields can be read from Python but not set.
#define READONLY_OBJECT(name) \
  {#name, Py_T_OBJECT_EX, offsetof(Scanner, name), Py_READONLY, nullptr}

PyMemberDef gMembers[] = {READONLY_OBJECT(fScopeDef), READONLY_OBJECT(fContainingClassDef),
                          READONLY_OBJECT(fInfo), READONLY_OBJECT(_fInSimpleConditional),
                          {nullptr, 0, 0, 0, nullptr}};
#undef READONLY_OBJECT

// These hold the offsets of two flags that are C integers and not objects, so they need a getter
// and can't be listed among the object members. Their addresses are passed to the getter as its
// closure.
const extkit::CField kFileDoesntExistField{offsetof(Scanner, fFileDoesntExist)};
const extkit::CField kNotFoundField{offsetof(Scanner, _fNotFound)};

// The closure pointer of a getter isn't const, which is why the constness is cast away. No setters
// are given, so both flags are read-only in Python.
PyGetSetDef gGetSets[] = {
    {"fFileDoesntExist", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kFileDoesntExistField)},
    {"_fNotFound", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kNotFoundField)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// The base-type flag allows Python subclasses, on which the overridable methods rely. The garbage
// collection flag goes with the object fields listed in OwnFields, which can form cycles through
// the connected handlers.
PyTypeObject gSingleScopePrimaryScannerType =
    extkit::StaticType("pysource.regionscan.CSingleScopePrimaryScanner",
                       sizeof(CSingleScopePrimaryScanner),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

// The address can be taken at any time, but the entries are filled in by
// PreparePrimaryScannerClass and mustn't be called before that.
const CSingleScopePrimaryScanner_vtab* PrimaryScannerMethods() { return &gVtab; }

// Fills the table and completes the type. It must run before the first scanner is made, because
// the interned names and the table entries are used from construction on.
int PreparePrimaryScannerClass() {
  if (InternNames() < 0) return -1;
  // The base table is copied first and the scanner's own entries are set over it. In the other
  // order the copy would undo the Scan entry on the next line.
  gVtab.base = gScannerBaseVtab;
  gVtab.base.base.Scan = OwnScan::Entry;
  gVtab._CSingleScopePrimaryScanner__GetAnalysis = GetAnalysis::Entry;
  gVtab._CB_LogicalCacheModified = CBLogicalCacheModified::Entry;
  gVtab._CSingleScopePrimaryScanner__GetScopeDef = GetScopeDef::Entry;
  gVtab._FindDecoratorLogicals = FindDecoratorLogicals::Entry;
  gVtab._GetBody = GetBody::Entry;
  gVtab._GetBodyOfNamedScope = GetBodyOfNamedScope::Entry;
  gVtab._CSingleScopePrimaryScanner__ScanDefiningScopeDef = ScanDefiningScopeDef::Entry;
  gVtab._CSingleScopePrimaryScanner__ProcessSingleInfoStr = ProcessSingleInfoStr::Entry;
  gVtab._GetInstAttribName = GetInstAttribName::Entry;
  gVtab._CSingleScopePrimaryScanner__AddPerName = AddPerName::Entry;
  gVtab._CSingleScopePrimaryScanner__FinalizeNameDict = FinalizeNameDict::Entry;
  gVtab._TryAnalyzeSingleLogical = TryAnalyzeSingleLogical::Entry;
  gVtab._CSingleScopePrimaryScanner__ScanBodyLogicals = ScanBodyLogicals::Entry;
  gVtab._UpdateSimpleConditional = UpdateSimpleConditional::Entry;
  gVtab._IsSimpleConditionParsable = IsSimpleConditionParsable::Entry;
  gVtab._IsSimpleCondition = IsSimpleCondition::Entry;
  gVtab._ScanSingleScopeDefInBody = ScanSingleScopeDefInBody::Entry;
  gVtab._GetFirstLogicalFromBodyOfLogical = GetFirstLogicalFromBodyOfLogical::Entry;
  gVtab._GetInfoBytesForScopeDef = GetInfoBytesForScopeDef::Entry;
  // The static methods are entered as plain functions, with no look-up of a Python override. For
  // this entry the address matters too: BeginDefInfo compares it with the implementation to decide
  // whether the hinted text may be joined in slices.
  gVtab._GetFunctionDefArgsDeclWithHints = GetFunctionDefArgsDeclWithHintsImpl;
  gVtab._GetHintsFromFunctionDef = GetHintsFromFunctionDefImpl;
  gVtab._GetScopeDefInfoBytes = GetScopeDefInfoBytes::Entry;
  gVtab._RewriteCommentInfo = RewriteCommentInfo::Entry;
  gVtab._RewriteCommentInfoForMethod = RewriteCommentInfoForMethodImpl;
  gVtab._AddStandardModuleNames = AddStandardModuleNames::Entry;
  gVtab._AddToFirstDict = AddToFirstDict::Entry;
  gVtab._FindDecoratorDottedName = FindDecoratorDottedNameImpl;
  gVtab.SaveToInfoCache = SaveToInfoCache::Entry;
  // Connects the type with its base, constructor, methods and fields. The Python __init__ set here
  // and NewPrimaryScanner both end in ScannerInit, so the two ways give the same scanner.
  SetDerivedSlots<Slots>(gSingleScopePrimaryScannerType, &gScannerBaseType, Scanner_new,
                         ScannerInitForm::Init<"__init__">, gMethods, gMembers, gGetSets);
  return 0;
}

}  // namespace regionscan
