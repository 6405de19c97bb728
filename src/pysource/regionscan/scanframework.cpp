// pysource.regionscan: the scanning framework.  The scan states and the class that
// makes them, the scanner bases (state, logger, "scan-state-changed"), the recycled
// stack items of the scope-body finder and the finder itself, the per-file info the
// scope scans of one file share, the scanners' own scope-body cache, the module-level
// scope helpers, the two behaviour switches and the debug scan statistics.
//
// The finder's own calls go through its method table, whose entries run a Python
// override when the finder's class defines one; each Python method runs the class's
// own behaviour.
#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "extkit/args.h"
#include "extkit/globalswatch.h"
#include "extkit/stubs.h"
#include "pysource/regionscan/internal.h"
#include "pysource/sharedlayouts.h"
#include "pysource/tokstep.h"

namespace regionscan {

using stmtline::CStmtLine;

// ---------------------------------------------------------------------------
// Reading logical lines: the fields of a CStmtLine directly, those of any other
// object as attributes.


static PyObject* KindOf(PyObject* line) {
  if (IsLine(line)) return Py_NewRef(AsLine(line)->fType);
  return PyObject_GetAttr(line, S.fType);
}

// The slow path of KindIs, for a line that is no CStmtLine or whose kind is not an interned exact
// str. Identity is tried first. A kind that is not text is compared with ==, which may run Python
// code and may fail.
int KindIsAsText(PyObject* line, PyObject* k) {
  Ref t(KindOf(line));
  if (!t) return -1;
  if (t.get() == k) return 1;
  if (!PyUnicode_Check(t.get())) return PyObject_RichCompareBool(t.get(), k, Py_EQ);
  // PyUnicode_Compare answers -1 both for "less than" and for a failure, so only a pending
  // exception tells the two apart.
  return PyUnicode_Compare(t.get(), k) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// `*out` is written on success only. A CStmtLine cannot fail here; another object can, through the
// attribute read or the conversion to int, and the exception is then left set for the caller.
int IndentOf(PyObject* line, int* out) {
  if (IsLine(line)) {
    *out = AsLine(line)->fIndentLevel;
    return 0;
  }
  Ref v(PyObject_GetAttr(line, S.fIndentLevel));
  if (!v) return -1;
  return extkit::Int::FromPython(v.get(), nullptr, out) ? 0 : -1;
}

int IsComment(PyObject* line) { return KindIs(line, stmtline::Kind::kComment); }

// IsScopeDef: 1 or 0, -1 on failure.
static int ScopeDefTest(PyObject* line) {
  // A non-zero answer is either 1, a class line, or -1, a failure. Both are final, so the function
  // kind is compared only after a plain 0.
  const int c = KindIs(line, stmtline::Kind::kClassDef);
  if (c != 0) return c;
  return KindIs(line, stmtline::Kind::kFunctionDef);
}

int AsyncDefTest(PyObject* line) {
  // None stands for the module scope, which has no def line, and counts as not async. The test
  // below it passes on 0 for any line that is not a function def and -1 for a failure.
  if (line == Py_None) return 0;
  const int f = KindIs(line, stmtline::Kind::kFunctionDef);
  if (f <= 0) return f;
  Py_ssize_t count;
  Ref method;
  // The token texts themselves, in place or in the tuple: GetTokenString gives them
  // unchanged.
  PyObject* const* texts = nullptr;
  // The token texts come from one of three places: the line's own array, its `fToks` tuple, or
  // calls to GetTokenString further down when neither is there.
  if (IsLine(line)) {
    stmtline::CStmtLine* l = AsLine(line);
    texts = stmtline::LineTokTexts(l);
    count = l->fTokenCount;
    if (!texts && PyTuple_Check(l->fToks)) {
      texts = &PyTuple_GET_ITEM(l->fToks, 0);
      // The loop below indexes the tuple without bounds checks, so the count is cut to the tuple's
      // real size. With `fTokenCount` 5 and a tuple of 3, only 3 tokens are looked at.
      count = std::min<Py_ssize_t>(count, PyTuple_GET_SIZE(l->fToks));
    }
  }
  if (texts) {
    // The first of the two keywords decides. "async def f" answers 1 at its first token, while
    // "def f" answers 0 at once and the rest of the signature is not searched. A line with neither
    // gives 0.
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* tok = texts[i];
      if (!PyUnicode_Check(tok)) continue;
      if (PyUnicode_EqualToUTF8(tok, "async")) return 1;
      if (PyUnicode_EqualToUTF8(tok, "def")) return 0;
    }
    return 0;
  }
  // Without texts in place, a CStmtLine is asked through its method table and `method` stays
  // empty, which is how the loop below knows it. For another object the bound GetTokenString is
  // fetched once and called for each index.
  if (IsLine(line)) {
    count = AsLine(line)->fTokenCount;
  } else {
    Ref n(PyObject_GetAttrString(line, "fTokenCount"));
    if (!n || !extkit::ToSsize(n.get(), &count)) return -1;
    method.reset(PyObject_GetAttrString(line, "GetTokenString"));
    if (!method) return -1;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref tok;
    if (method) {
      Ref index(PyLong_FromSsize_t(i));
      if (!index) return -1;
      tok.reset(PyObject_CallOneArg(method.get(), index.get()));
    } else {
      tok.reset(AsLine(line)->vtab->GetTokenString(AsLine(line), i, nullptr));
    }
    // A failed token read ends the test with -1, whereas a token that is not str is merely passed
    // over, as in the loop above.
    if (!tok) return -1;
    if (!PyUnicode_Check(tok.get())) continue;
    if (PyUnicode_EqualToUTF8(tok.get(), "async")) return 1;
    if (PyUnicode_EqualToUTF8(tok.get(), "def")) return 0;
  }
  return 0;
}

// The decorator lines in front of the line at `scope_i`, in source order.
PyObject* DecoratorLogicals(long long scope_i, PyObject* logical_list) {
  Ref result(PyList_New(0));
  // Nothing precedes index 0, and -1 stands for the module scope, so both get an empty list. This
  // comes before the list check, so `logical_list` may then be None.
  if (!result || scope_i < 1) return result.release();
  if (!PyList_Check(logical_list)) {
    extkit::RaiseNotSubscriptable(logical_list);
    return nullptr;
  }
  if (scope_i > PyList_GET_SIZE(logical_list)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  // Walks backwards and inserts at the front, which restores source order. For the lines x = 1,
  // @a, # note, @b, def f with `scope_i` 4: @b gives [@b], the comment is skipped, @a gives [@a,
  // @b], and x = 1 ends the walk.
  for (long long i = scope_i - 1; i >= 0; --i) {
    // The list may change under a Python attribute read.
    if (i >= PyList_GET_SIZE(logical_list)) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return nullptr;
    }
    // The line gets a reference of its own, since the attribute reads below may run Python code
    // that takes it out of the list.
    Ref line = Ref::borrow(PyList_GET_ITEM(logical_list, i));
    // The first token, in place for a line that holds its tokens as read.
    Ref first;
    PyObject* const* texts = IsLine(line.get()) ? stmtline::LineTokTexts(AsLine(line.get()))
                                                : nullptr;
    if (texts) {
      first = Ref::borrow(texts[0]);
    } else {
      Ref toks(IsLine(line.get()) ? Py_NewRef(AsLine(line.get())->fToks)
                                  : PyObject_GetAttr(line.get(), S.fToks));
      if (!toks) return nullptr;
      if (IsLine(line.get()) && PyTuple_Check(toks.get()) && PyTuple_GET_SIZE(toks.get()) > 0) {
        first = Ref::borrow(PyTuple_GET_ITEM(toks.get(), 0));
      } else {
        const Py_ssize_t n = PyObject_Length(toks.get());
        if (n < 0) return nullptr;
        // A line without tokens is passed over like a comment; it does not end the run of
        // decorators.
        if (n == 0) continue;
        first = Ref(PySequence_GetItem(toks.get(), 0));
        if (!first) return nullptr;
      }
    }
    if (IsLine(line.get())) {
      // A decorator begins with "@" and a comment with "#": a first token beginning
      // with any other character ends the walk without classifying it.
      if (PyUnicode_CheckExact(first.get()) && PyUnicode_GET_LENGTH(first.get()) > 0) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(first.get(), 0);
        if (c != '@' && c != '#') break;
      }
    }
    const int type = gImp.GetTokenType(first.get(), nullptr);
    // The value -2 means failure only together with a pending exception; alone it is treated as
    // one more token type and ends the walk.
    if (type == -2 && PyErr_Occurred()) return nullptr;
    if (type == tokstep::kTokenId_COMMENT) continue;
    if (type != tokstep::kTokenId_AT) break;
    if (PyList_Insert(result.get(), 0, line.get()) < 0) return nullptr;
  }
  return result.release();
}

// `name` in the module's globals (new reference); NameError when it is not there.
PyObject* ModuleGlobal(PyObject* name) {
  // The lookup gives a borrowed reference, or null both for a missing name and for a failed
  // lookup. NameError is raised only in the first case, so an error from hashing or comparing is
  // not replaced.
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(gState.module), name);
  if (value) return Py_NewRef(value);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

// Whether the module's globals are known to hold its own IsScopeDef.
static extkit::CGlobalsFinding gOwnScopeDef;

// IsScopeDef as the module's globals hold it at this call: the test itself while it
// is the module's own function, else whatever replaced it.  1 or 0, -1 on failure.
static int CallIsScopeDef(PyObject* line) {
  // While the finding holds, the test runs directly, with no dictionary lookup and no Python call.
  // This matters because the finder asks once for each line it stores.
  if (gOwnScopeDef.Known()) return ScopeDefTest(line);
  // The mark is taken before the lookup, so that the finding noted below is tied to the globals as
  // they stood before they were read. Taken afterwards, it could cover a change made during the
  // lookup.
  const uint64_t mark = extkit::GlobalsWatch::Now();
  Ref f(ModuleGlobal(S.IsScopeDef));
  if (!f) return -1;
  if (f.get() == gState.IsScopeDef) {
    gOwnScopeDef.Note(mark);
    return ScopeDefTest(line);
  }
  Ref r(PyObject_CallOneArg(f.get(), line));
  if (!r) return -1;
  // The truth test of a replacement's result already answers 1, 0 or -1, which is this function's
  // own convention, so any truthy object counts as a scope def.
  return PyObject_IsTrue(r.get());
}

// GetFullNameForScopeDef through the module object: str or None.
static PyObject* FullNameForScopeDef(PyObject* logical) {
  // The function is read from the module object on each call, so a replacement put there takes
  // effect. Its result is checked because it is stored as a stack item's `scope_name`, which is
  // meant to hold only str or None.
  Ref f(PyObject_GetAttr(gState.regionbodycache, S.GetFullNameForScopeDef));
  if (!f) return nullptr;
  Ref name(PyObject_CallOneArg(f.get(), logical));
  if (!name) return nullptr;
  if (name.get() != Py_None && !PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name.get());
    return nullptr;
  }
  return name.release();
}

// TypeError naming both types, for an object field of the wrong class.
bool CheckInstanceOrNone(PyObject* o, PyTypeObject* type) {
  // None passes because it marks an unset field. Instances of subclasses pass too, unlike in the
  // exact type tests used for lines and stack items.
  if (o == Py_None || PyObject_TypeCheck(o, type)) return true;
  extkit::RaiseCannotConvert(o, type->tp_name);
  return false;
}

namespace {

// ---------------------------------------------------------------------------
// CNamedConstant.

struct NamedConstant {
  // The name is kept as an ordinary attribute in `dict`. PrepareFrameworkClasses points
  // tp_dictoffset at this field; without that, NamedConstantInit would have nowhere to store it.
  PyObject_HEAD
  PyObject* dict;
};

// Any object is accepted as the name at this point. Whether it is text is tested only when the
// repr is asked for.
int NamedConstantInit(PyObject* self, PyObject* name) {
  return PyObject_SetAttr(self, S._fName, name);
}
constexpr auto NamedConstant_init =
    extkit::Method<NamedConstantInit, "__init__", extkit::AsNone,
                   extkit::Arg<"name">>::Init<"__init__">;

PyObject* NamedConstant_repr(PyObject* self) {
  Ref name(PyObject_GetAttr(self, S._fName));
  if (!name) return nullptr;
  // Python requires a repr to be str, so the stored attribute is tested here and a TypeError in
  // the interpreter's own wording is raised for anything else. The name is returned bare, without
  // quotes.
  if (!PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "__repr__ returned non-string (type %.200s)",
                 Py_TYPE(name.get())->tp_name);
    return nullptr;
  }
  return name.release();
}

using NamedConstantGc = extkit::GcFields<&NamedConstant::dict>;

// ---------------------------------------------------------------------------
// CScanner and _CScannerBase.

CScanner* AsScanner(PyObject* o) { return reinterpret_cast<CScanner*>(o); }
_CScannerBase* AsBase(PyObject* o) { return reinterpret_cast<_CScannerBase*>(o); }

// The plain scanner has no scan of its own. ScanAs reaches this body only for a scanner that is
// not destroyed, so a destroyed one gets RuntimeError and a live one without an override gets
// NotImplementedError.
PyObject* ScanImpl(CScanner*, double) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

using BaseScan = ScanMethod<CScanner, ScanImpl>;

PyObject* Scanner_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  // The base's tp_new makes the object, and the table pointer is then set to this class's table.
  // That table begins with a copy of the base's entries, so code that knows only the base layout
  // can still call through it.
  if (o) AsScanner(o)->base.vtab = &gScannerVtab.base;
  return o;
}

void Scanner_dealloc(PyObject* o) {
  // The finalizer runs here only for an exact CScanner; for a subclass that is left to the
  // subclass's own deallocator, so it does not run twice. A negative answer means the finalizer
  // revived the object, which must then not be freed.
  if (Py_IS_TYPE(o, &gScannerType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  destroyable::gShared.destroyable.type->tp_dealloc(o);
}

PyMethodDef gScannerMethods[] = {BaseScan::Def(),
                                 extkit::kEndMethods};

// The state line every change of state writes to the scanner's logger first.
int LogState(_CScannerBase* self, PyObject* state) {
  // Own references to the logger and the scope keep them alive while the attribute reads and the
  // logger's call run Python code that may replace the fields.
  Ref log = Ref::borrow(self->_fLog);
  Ref scope = Ref::borrow(self->fScope);
  Ref loc(ScopeLoc(scope.get()));
  if (!loc) return -1;
  Ref name(ScopeName(scope.get()));
  if (!name) return -1;
  // The silent logger is tested only after location and name were read, so a scope lacking either
  // raises whichever logger is in use. For a silent logger the call and its formatting are spared.
  if (quickget::IsSilentLogger(log.get())) return 0;
  PyObject* call_args[] = {S.state_line, state, loc.get(), name.get(), self->fScanName};
  Ref r(PyObject_Vectorcall(log.get(), call_args, 5, nullptr));
  return r ? 0 : -1;
}

PyObject* SetScanStateImpl(_CScannerBase* self, PyObject* state) {
  // States are singletons and are compared by identity. Setting the current state again writes no
  // log line and emits no signal.
  if (state == self->fScanState) Py_RETURN_NONE;
  // The order is log, store, emit. A failing logger leaves the old state in place, and handlers of
  // the signal already see the new one in `fScanState`. When a handler fails, the error is passed
  // on but the state stays changed.
  Ref keep = Ref::borrow(state);
  if (LogState(self, state) < 0) return nullptr;
  extkit::SetField(self->fScanState, state);
  PyObject* obj = Obj(self);
  Ref r(PyObject_CallMethodObjArgs(obj, S.emit, S.scan_state_changed, obj, nullptr));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

using SetScanState =
    extkit::Overridable<SetScanStateImpl, "_SetScanState", extkit::AsObject<>, extkit::Arg<"state">>;

using ScannerBaseSlots =
    destroyable::DerivedFields<&gScannerBaseType, &_CScannerBase::fScanState,
                               &_CScannerBase::_fLog, &_CScannerBase::fScope,
                               &_CScannerBase::fScanName>;

PyObject* ScannerBase_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // The address passed is that of the innermost base table, which lies at the very start of the
  // larger one, so the same pointer serves for the CDestroyable, CScanner and _CScannerBase
  // layouts.
  return ScannerBaseSlots::New(type, args, kwds, &gScannerBaseVtab.base.base);
}

int ScannerBaseInit(PyObject* o, PyObject* scope, PyObject* scan_name, PyObject* given_log) {
  // The base is set up first, with the name of the one signal this class emits. SetScanStateImpl
  // emits under that same name.
  if (destroyable::InitBase(o, {S.scan_state_changed}) < 0) return -1;
  _CScannerBase* self = AsBase(o);
  // The first state is stored directly and not through _SetScanState, so building a scanner emits
  // no signal and runs no override of that method. It is still logged at the end.
  extkit::SetField(self->fScanState, gState.kReadyToScan);
  self->_fScanCalled = 0;
  // A given logger is used as it stands; for None a new one is made by calling the logger class
  // without arguments.
  Ref log(given_log == Py_None ? PyObject_CallNoArgs(Obj(quickget::gShared.logger.type))
                               : Py_NewRef(given_log));
  if (!log) return -1;
  extkit::SetField(self->_fLog, log.get());
  extkit::SetField(self->fScope, scope);
  extkit::SetField(self->fScanName, scan_name);
  // Logging comes last because LogState reads `_fLog`, `fScope` and `fScanName`, which must be in
  // place. If it fails, the construction fails with it.
  return LogState(self, gState.kReadyToScan);
}
constexpr auto ScannerBase_init =
    extkit::Method<ScannerBaseInit, "__init__", extkit::AsNone,
                   extkit::Arg<"scope", extkit::InstanceOf<&symrec::gShared.scope.type, true>>,
                   extkit::Arg<"scan_name", extkit::Exact<&PyUnicode_Type, true>>,
                   extkit::Arg<"log", extkit::InstanceOf<&quickget::gShared.logger.type, true>>>::
        Init<"__init__">;

PyMethodDef gScannerBaseMethods[] = {
    SetScanState::Def(),
    extkit::kEndMethods};

// One read-only row of a member table, with the field's name as its Python name. The row lets
// Python read the object but not replace it; writes are left to the C code. The classes further
// down use it too.
#define READONLY_OBJECT(type, name) \
  {#name, Py_T_OBJECT_EX, offsetof(type, name), Py_READONLY, nullptr}

PyMemberDef gScannerBaseMembers[] = {READONLY_OBJECT(_CScannerBase, fScanState),
                                     READONLY_OBJECT(_CScannerBase, _fLog),
                                     READONLY_OBJECT(_CScannerBase, fScope),
                                     READONLY_OBJECT(_CScannerBase, fScanName),
                                     {nullptr, 0, 0, 0, nullptr}};

// The flag is exposed through a getter with no setter, so Python code can read but not assign it.
// The const_cast is needed only because the getter's closure is declared as a plain void pointer.
const extkit::CField kScanCalledField{offsetof(_CScannerBase, _fScanCalled)};

PyGetSetDef gScannerBaseGetSets[] = {
    {"_fScanCalled", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kScanCalledField)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// _CScopeStackItem and the free list.

_CScopeStackItem* AsItem(PyObject* o) { return reinterpret_cast<_CScopeStackItem*>(o); }
// An exact type test is enough, since the stack item's type does not allow subclasses.
bool IsItem(PyObject* o) { return Py_IS_TYPE(o, &gStackItemType); }

int EmptyList(PyObject* list) {
  // A field that holds None, as after a run of the collector, counts as empty and is left alone. A
  // real list is emptied in place and stays the same object, so whoever still holds it sees it
  // become empty.
  if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) return 0;
  return PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, nullptr);
}

// Brings an item to its blank state, which is the module scope: module name, no def line, index
// -1. It is the last step of making an item and the first step of recycling one, so new and
// recycled items start out alike.
PyObject* ItemClear(_CScopeStackItem* self) {
  extkit::SetField(self->scope_name, *sharedlayouts::gSymrec.kModuleScopeName);
  extkit::SetField(self->scope_def, Py_None);
  self->scope_index = -1;
  self->is_async_def = 0;
  extkit::SetField(self->containing_class_def, Py_None);
  if (EmptyList(self->body) < 0 || EmptyList(self->decorator_logicals) < 0) return nullptr;
  if (self->scanner != Py_None) {
    // The scanner is destroyed before the field is reset. If destroy raises, the field keeps the
    // scanner and DelStackItem does not put the item on the free list.
    Ref scanner = Ref::borrow(self->scanner);
    Ref r(PyObject_CallMethodNoArgs(scanner.get(), S.destroy));
    if (!r) return nullptr;
    extkit::SetField(self->scanner, Py_None);
  }
  if (EmptyList(self->child_method_list) < 0) return nullptr;
  self->not_parsed_count = 0;
  Py_RETURN_NONE;
}

// The fields the collector handles. `scope_name` is not among them, as it holds text or None;
// Item_new and Item_dealloc treat it separately, and a collector run leaves it as it is.
constexpr PyObject* _CScopeStackItem::* kItemFields[] = {
    &_CScopeStackItem::scope_def, &_CScopeStackItem::decorator_logicals,
    &_CScopeStackItem::body, &_CScopeStackItem::scanner, &_CScopeStackItem::child_method_list,
    &_CScopeStackItem::containing_class_def};

int NewItemLists(_CScopeStackItem* self) {
  for (auto field : {&_CScopeStackItem::body, &_CScopeStackItem::decorator_logicals,
                     &_CScopeStackItem::child_method_list}) {
    PyObject* list = PyList_New(0);
    if (!list) return -1;
    // Each list replaces what the field held and drops the old reference, so the fields must
    // already hold an object or null. On failure the lists made so far stay in place.
    Py_SETREF(self->*field, list);
  }
  return 0;
}

PyObject* Item_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref o(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  _CScopeStackItem* self = AsItem(o.get());
  self->vtab = &kStackItemVtab;
  // The object fields get None before anything else happens, because ItemClear compares `scanner`
  // with None: a null left from the allocation would look like a scanner to destroy.
  self->scope_name = Py_NewRef(Py_None);
  for (auto field : kItemFields) self->*field = Py_NewRef(Py_None);
  if (NewItemLists(self) < 0) return nullptr;
  Ref r(ItemClear(self));
  return r ? o.release() : nullptr;
}

int Item_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CScopeStackItem", args, kwds)) return -1;
  _CScopeStackItem* self = AsItem(o);
  // The lists are replaced here and not emptied, so a list obtained from the item before a
  // repeated __init__ keeps its contents.
  if (NewItemLists(self) < 0) return -1;
  extkit::SetField(self->scanner, Py_None);
  Ref r(ItemClear(self));
  return r ? 0 : -1;
}

int Item_traverse(PyObject* o, visitproc visit, void* arg) {
  for (auto field : kItemFields) Py_VISIT(AsItem(o)->*field);
  return 0;
}

int Item_clear(PyObject* o) {
  // None is stored instead of null, so code that still reaches the item after a collector run can
  // compare and read its fields as usual; EmptyList accepts None for this reason.
  for (auto field : kItemFields) extkit::SetField(AsItem(o)->*field, Py_None);
  return 0;
}

void Item_dealloc(PyObject* o) {
  // The item is untracked first, so that a collection started while the fields are being released
  // does not visit a half-emptied object.
  PyObject_GC_UnTrack(o);
  _CScopeStackItem* self = AsItem(o);
  Py_CLEAR(self->scope_name);
  for (auto field : kItemFields) Py_CLEAR(self->*field);
  Py_TYPE(o)->tp_free(o);
}

PyMethodDef gItemMethods[] = {extkit::Method<ItemClear, "Clear", extkit::AsObject<>>::NoArgsDef(),
                              EXTKIT_PICKLING_REFUSED, extkit::kEndMethods};

PyObject* GetScopeName(PyObject* self, void*) { return Py_NewRef(AsItem(self)->scope_name); }

int SetScopeName(PyObject* self, PyObject* value, void*) {
  // A null value is how Python asks for the attribute to be deleted. It is treated like assigning
  // None, so the field does not become null.
  if (!value) value = Py_None;
  if (value != Py_None && !PyUnicode_Check(value)) {
    extkit::RaiseExpected("str", value);
    return -1;
  }
  extkit::SetField(AsItem(self)->scope_name, value);
  return 0;
}

PyGetSetDef gItemGetSets[] = {{"scope_name", GetScopeName, SetScopeName, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* FreeList() {
  PyObject* list = gState._gStackItemFreeList;
  // The callers use the unchecked list macros on the result, so the type is tested here. The
  // reference returned is borrowed from the module state.
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "the stack-item free list is not a list");
    return nullptr;
  }
  return list;
}

// ---------------------------------------------------------------------------
// _CScopeBodyFinder.

using Finder = _CScopeBodyFinder;

Finder* AsFinder(PyObject* o) { return reinterpret_cast<Finder*>(o); }
// The table pointer is kept in the base part of the object and points at the start of the finder's
// larger table. Calls made through it reach a Python override where the class has one, which a
// direct call to an Impl function would not.
const _CScopeBodyFinder_vtab* Vt(Finder* f) {
  return reinterpret_cast<const _CScopeBodyFinder_vtab*>(f->base.vtab);
}

// A list field of the finder (borrowed); TypeError once the collector cleared it.
PyObject* ListField(PyObject* field) {
  // The unchecked list macros used by the finder's steps are valid only for a real list, so each
  // step passes its fields through here first and fails with TypeError otherwise.
  if (PyList_Check(field)) return field;
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not a list", Py_TYPE(field)->tp_name);
  return nullptr;
}

Py_ssize_t LogicalCount(Finder* self) {
  // FinderInit accepts None in place of a list. It counts as no lines, so the first step already
  // finds itself at the end.
  return PyList_Check(self->_fLogicalList) ? PyList_GET_SIZE(self->_fLogicalList) : 0;
}

// The item at the end of `list` (new reference), which must be a stack item.
PyObject* LastItem(PyObject* list) {
  // `list` must not be empty; the callers test its size first. The reference is a new one, so the
  // item outlives its removal from the list.
  Ref item = Ref::borrow(PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1));
  if (!IsItem(item.get())) {
    extkit::RaiseExpected("_CScopeStackItem", item.get());
    return nullptr;
  }
  return item.release();
}

// Removes and returns the last item of `list`; IndexError when it is empty.
PyObject* PopLast(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, "pop from empty list");
    return nullptr;
  }
  // The reference is taken before the deletion, because the list's own may be the last one.
  Ref item = Ref::borrow(PyList_GET_ITEM(list, n - 1));
  if (PyList_SetSlice(list, n - 1, n, nullptr) < 0) return nullptr;
  return item.release();
}

// Appends items [0, count) of `from` to `to` and deletes them from `from`.
int MoveFront(PyObject* from, Py_ssize_t count, PyObject* to) {
  // Moving [a, b] out of [a, b, c] onto [x] leaves [c] and [x, a, b]. When both are one list, the
  // front is copied first and then appended, so [a, b, c] becomes [c, a, b].
  if (from == to) {
    Ref moved(PyList_GetSlice(from, 0, count));
    if (!moved) return -1;
    const Py_ssize_t n = PyList_GET_SIZE(to);
    if (PyList_SetSlice(to, n, n, moved.get()) < 0) return -1;
  } else {
    // Appending runs no Python code, so `from` keeps its items meanwhile.
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(from); ++i) {
      if (PyList_Append(to, PyList_GET_ITEM(from, i)) < 0) return -1;
    }
  }
  return PyList_SetSlice(from, 0, count, nullptr);
}

PyObject* CompleteScopeImpl(Finder* self) {
  PyObject* stack = ListField(self->_fScopeStack);
  if (!stack) return nullptr;
  PyObject* pending = ListField(self->_fPendingCommentLogicals);
  if (!pending) return nullptr;
  PyObject* completed = ListField(self->fCompletedScopeList);
  if (!completed) return nullptr;
  // The innermost open scope leaves the stack, takes the waiting comments that belong to it, and
  // joins the completed list. Inner scopes therefore stand in that list before the scopes around
  // them.
  Ref item(PopLast(stack));
  if (!item) return nullptr;
  if (!IsItem(item.get())) {
    extkit::RaiseExpected("_CScopeStackItem", item.get());
    return nullptr;
  }
  _CScopeStackItem* it = AsItem(item.get());
  if (PyList_GET_SIZE(pending) > 0) {
    if (!PyList_Check(it->body)) return ListField(it->body);
    // The module scope has no def line and takes all waiting comments. A def takes them only up to
    // the last one indented deeper than itself. With a def at 4 and comments at 8, 4, 8, 4, the
    // first three go to its body and the last waits for the outer scope.
    if (it->scope_def == Py_None) {
      if (MoveFront(pending, PyList_GET_SIZE(pending), it->body) < 0) return nullptr;
    } else {
      int indent;
      if (IndentOf(it->scope_def, &indent) < 0) return nullptr;
      const int i = Vt(self)->_FindLastPendingCommentForIndent(self, indent);
      if (i == -2 && PyErr_Occurred()) return nullptr;
      if (i >= 0 && MoveFront(pending, i + 1, it->body) < 0) return nullptr;
    }
  }
  if (PyList_Append(completed, item.get()) < 0) return nullptr;
  // The answer is the scope that is now innermost, or None when the last one was closed.
  // _MaybeEndNestedScope takes that None as the end of the walk.
  if (PyList_GET_SIZE(stack) == 0) Py_RETURN_NONE;
  return LastItem(stack);
}

PyObject* DiscardIgnoredCommentsImpl(Finder* self) {
  PyObject* pending = ListField(self->_fPendingCommentLogicals);
  if (!pending) return nullptr;
  // Only at work while a nested def is being skipped. With that def at 4 and comments waiting at 8
  // and 4, the first is dropped as part of the skipped body, and the second is kept for the scope
  // around it.
  if (self->_fIgnoredIndent != -1 && PyList_GET_SIZE(pending) > 0) {
    const int i = Vt(self)->_FindLastPendingCommentForIndent(self, self->_fIgnoredIndent);
    if (i == -2 && PyErr_Occurred()) return nullptr;
    if (i >= 0 && PyList_SetSlice(pending, 0, i + 1, nullptr) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Answers the index of the last waiting comment indented deeper than `split_level`, -1 when there
// is none, and -2 with an exception set on failure. Callers treat the comments up to and including
// that index as one group, even if some of them are indented less.
int FindLastPendingCommentForIndentImpl(Finder* self, int split_level) {
  PyObject* pending = ListField(self->_fPendingCommentLogicals);
  if (!pending) return -2;
  for (Py_ssize_t i = PyList_GET_SIZE(pending) - 1; i >= 0; --i) {
    // Reading an indent may run Python code that shortens the list, so the index is tested again
    // on each round.
    if (i >= PyList_GET_SIZE(pending)) continue;
    Ref line = Ref::borrow(PyList_GET_ITEM(pending, i));
    int indent;
    if (IndentOf(line.get(), &indent) < 0) return -2;
    if (indent > split_level) return static_cast<int>(i);
  }
  return -1;
}

PyObject* NewStackItemForScopeDefImpl(Finder* self, PyObject*, PyObject* logical,
                                      int logical_i) {
  Ref item(NewStackItem());
  // A `logical` of None asks for the module scope. A blank item already has the right name and no
  // def line, so it is returned unchanged.
  if (!item || logical == Py_None) return item.release();
  _CScopeStackItem* it = AsItem(item.get());
  extkit::SetField(it->scope_def, logical);
  Ref name(FullNameForScopeDef(logical));
  if (!name) return nullptr;
  extkit::SetField(it->scope_name, name.get());
  const int is_async = AsyncDefTest(logical);
  if (is_async < 0) return nullptr;
  it->is_async_def = is_async;
  // `logical_i` must be the position of `logical` in the finder's list, since the decorators are
  // looked for directly in front of it.
  Ref decorators(DecoratorLogicals(logical_i, self->_fLogicalList));
  if (!decorators) return nullptr;
  extkit::SetField(it->decorator_logicals, decorators.get());
  return item.release();
}

PyObject* MaybeEndNestedScopeImpl(Finder* self, PyObject* current_in, PyObject* logical) {
  Ref current = Ref::borrow(current_in);
  // Closes scopes until one is found that the line lies inside. With open defs at 0 and 4 and a
  // line at 0, the def at 4 is completed (0 <= 4), then the def at 0 (0 <= 0), and the module item
  // is returned.
  for (;;) {
    const bool skipping = self->_fIgnoreSubScopes && self->_fIgnoredIndent != -1;
    int limit;
    if (skipping) {
      limit = self->_fIgnoredIndent;
    } else {
      if (!IsItem(current.get())) {
        extkit::RaiseNoneAttributeOrExpected(current.get(), "scope_def", "_CScopeStackItem");
        return nullptr;
      }
      PyObject* def = AsItem(current.get())->scope_def;
      // The limit is the def's own indent, and a line must be deeper to stay inside. The module
      // scope keeps -1, which no indent can end. Since -1 serves as this mark, it is tested before
      // the line's indent is read.
      limit = -1;
      if (def != Py_None) {
        Ref keep = Ref::borrow(def);
        if (IndentOf(def, &limit) < 0) return nullptr;
      }
    }
    if (limit == -1) return current.release();
    int indent;
    if (IndentOf(logical, &indent) < 0) return nullptr;
    if (indent > limit) return current.release();
    if (skipping) {
      // The line ends the skipped def. Its comments must be discarded while `_fIgnoredIndent`
      // still holds the def's indent, because the discarding step compares with it. The loop then
      // goes round again, as the same line may also end the current scope.
      Ref r(Vt(self)->_DiscardIgnoredComments(self));
      if (!r) return nullptr;
      self->_fIgnoredIndent = -1;
      continue;
    }
    current.reset(Vt(self)->_CompleteScope(self));
    if (!current) return nullptr;
    // The stack is empty, which happens when the walk began at a def: the line at or left of that
    // def's indent lies outside what the finder was asked for.
    if (current.get() == Py_None) return current.release();
  }
}

PyObject* MaybeStartNestedScopeImpl(Finder* self, PyObject* current, PyObject* logical) {
  const int is_def = CallIsScopeDef(logical);
  if (is_def < 0) return nullptr;
  if (!is_def) Py_RETURN_NONE;
  if (self->_fIgnoreSubScopes) {
    // Only the outermost skipped def records its indent. A def inside it must not overwrite the
    // value, or the skip would end at the inner def's level and the rest of the outer body would
    // be taken as code of the current scope.
    if (self->_fIgnoredIndent == -1) {
      int indent;
      if (IndentOf(logical, &indent) < 0) return nullptr;
      self->_fIgnoredIndent = indent;
    }
    Py_RETURN_NONE;
  }
  // The scan position has already moved past the line, so the line's own index is one less.
  Ref item(Vt(self)->_NewStackItemForScopeDef(self, current, logical, self->_fScanPos - 1));
  if (!item) return nullptr;
  PyObject* stack = ListField(self->_fScopeStack);
  if (!stack || PyList_Append(stack, item.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* ProcessNextLogicalImpl(Finder* self) {
  const _CScopeBodyFinder_vtab* vt = Vt(self);
  if (self->_fScanPos >= LogicalCount(self)) {
    // At the end of the lines, comments of a skipped def are dropped first. Otherwise completing
    // the enclosing scope would move them into its body. Then each open scope is completed from
    // the inside out, which leaves the stack empty and makes this and later calls answer None.
    Ref r(vt->_DiscardIgnoredComments(self));
    if (!r) return nullptr;
    for (;;) {
      PyObject* stack = ListField(self->_fScopeStack);
      if (!stack) return nullptr;
      if (PyList_GET_SIZE(stack) == 0) break;
      Ref top(vt->_CompleteScope(self));
      if (!top) return nullptr;
    }
  }
  PyObject* stack = ListField(self->_fScopeStack);
  if (!stack) return nullptr;
  if (PyList_GET_SIZE(stack) == 0) Py_RETURN_NONE;
  Ref current(LastItem(stack));
  if (!current) return nullptr;
  PyObject* lines = ListField(self->_fLogicalList);
  if (!lines) return nullptr;
  if (self->_fScanPos < 0 || self->_fScanPos >= PyList_GET_SIZE(lines)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  Ref line = Ref::borrow(PyList_GET_ITEM(lines, self->_fScanPos));
  // The position moves on before the line is handled: the steps below find the line at position -
  // 1, and a line whose handling fails is not read again by the next call.
  self->_fScanPos += 1;
  const int comment = IsComment(line.get());
  if (comment < 0) return nullptr;
  PyObject* pending = ListField(self->_fPendingCommentLogicals);
  if (!pending) return nullptr;
  // Which scope a comment belongs to is not known until the next code line shows where the
  // indentation goes, so it waits in the pending list. The line is still returned, as None would
  // tell the caller that the walk is over.
  if (comment) {
    if (PyList_Append(pending, line.get()) < 0) return nullptr;
    return line.release();
  }
  // From here on `current` is the scope that holds the line, after any scopes it ended were
  // completed. None means that the scope the finder began with is finished; the line itself is
  // then stored nowhere.
  current.reset(vt->_MaybeEndNestedScope(self, current.get(), line.get()));
  if (!current) return nullptr;
  if (current.get() == Py_None) Py_RETURN_NONE;
  pending = ListField(self->_fPendingCommentLogicals);
  if (!pending) return nullptr;
  // Inside a skipped def, both the line and the comments waiting before it are dropped. Otherwise
  // the waiting comments go into the body before the line, which keeps source order.
  if (self->_fIgnoreSubScopes && self->_fIgnoredIndent != -1) {
    if (EmptyList(pending) < 0) return nullptr;
  } else {
    if (!IsItem(current.get())) {
      extkit::RaiseExpected("_CScopeStackItem", current.get());
      return nullptr;
    }
    PyObject* body = ListField(AsItem(current.get())->body);
    if (!body) return nullptr;
    if (PyList_GET_SIZE(pending) > 0 && MoveFront(pending, PyList_GET_SIZE(pending), body) < 0) {
      return nullptr;
    }
    if (PyList_Append(body, line.get()) < 0) return nullptr;
  }
  // Runs after the line was stored, so the def line of a nested scope is part of the enclosing
  // body, while the lines under it go to the new scope or are skipped.
  Ref r(vt->_MaybeStartNestedScope(self, current.get(), line.get()));
  if (!r) return nullptr;
  return line.release();
}

PyObject* ProcessUntilEndImpl(Finder* self) {
  for (;;) {
    // Each step goes through the table, so an override of ProcessNextLogical sees each line. The
    // returned line serves only to tell whether to go on.
    Ref line(Vt(self)->ProcessNextLogical(self));
    if (!line) return nullptr;
    if (line.get() == Py_None) Py_RETURN_NONE;
  }
}

PyObject* PopCompletedScopeBodyImpl(Finder* self) {
  PyObject* completed = ListField(self->fCompletedScopeList);
  if (!completed) return nullptr;
  if (PyList_GET_SIZE(completed) == 0) Py_RETURN_NONE;
  // The item completed last is taken first. After a walk to the end that is the scope the finder
  // started with, because nested scopes were completed before it.
  Ref item(PopLast(completed));
  if (!item) return nullptr;
  if (!IsItem(item.get())) {
    extkit::RaiseExpected("_CScopeStackItem", item.get());
    return nullptr;
  }
  // The body is copied before the item is recycled, since clearing the item empties its own list
  // in place.
  Ref body(PySequence_List(AsItem(item.get())->body));
  if (!body || DelStackItem(item.get()) < 0) return nullptr;
  return body.release();
}

int FindPriorScopeDefIndexImpl(Finder* self, int pos) {
  const Py_ssize_t n = LogicalCount(self);
  // Answers -1 when no def precedes the line and -2 on failure. A position outside the list, the
  // first line and a line at indent 0 have no def to look for. Otherwise it is the nearest def or
  // class line before `pos`, whatever its own indent.
  if (pos == 0 || pos < 0 || pos >= n) return -1;
  PyObject* lines = self->_fLogicalList;
  Ref line = Ref::borrow(PyList_GET_ITEM(lines, pos));
  int indent;
  if (IndentOf(line.get(), &indent) < 0) return -2;
  if (indent == 0) return -1;
  for (int i = pos - 1; i >= 0; --i) {
    // The scope test may run a Python replacement that alters the list, so its type and size are
    // checked again for each index.
    if (!PyList_Check(self->_fLogicalList) || i >= PyList_GET_SIZE(self->_fLogicalList)) continue;
    Ref at = Ref::borrow(PyList_GET_ITEM(self->_fLogicalList, i));
    const int is_def = CallIsScopeDef(at.get());
    if (is_def < 0) return -2;
    if (is_def) return i;
  }
  return -1;
}

// The open items leave the stack before they go back to the free list: a finder
// used after destroy must not share them with the next finder that takes them.
PyObject* DestroyImplImpl(Finder* self) {
  PyObject* stack = self->_fScopeStack;
  if (!PyList_Check(stack)) Py_RETURN_NONE;
  // The copy keeps the items alive once the stack has been emptied. If recycling one fails, the
  // remaining ones are released with the copy instead of going to the free list.
  Ref items(PyList_GetSlice(stack, 0, PY_SSIZE_T_MAX));
  if (!items || EmptyList(stack) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    if (DelStackItem(PyList_GET_ITEM(items.get(), i)) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// The finder's methods: each table entry runs a Python override when the finder's class
// has one, else the own behaviour, which the Python form runs.
using extkit::Arg;
using extkit::AsObject;
using extkit::Overridable;

using DestroyImpl = Overridable<DestroyImplImpl, "_destroy_impl", AsObject<>>;
using PopCompletedScopeBody =
    Overridable<PopCompletedScopeBodyImpl, "PopCompletedScopeBody", AsObject<>>;
using ProcessNextLogical = Overridable<ProcessNextLogicalImpl, "ProcessNextLogical", AsObject<>>;
using ProcessUntilEnd = Overridable<ProcessUntilEndImpl, "ProcessUntilEnd", AsObject<>>;
using MaybeEndNestedScope = Overridable<MaybeEndNestedScopeImpl, "_MaybeEndNestedScope",
                                        AsObject<>, Arg<"current">, Arg<"logical">>;
using MaybeStartNestedScope = Overridable<MaybeStartNestedScopeImpl, "_MaybeStartNestedScope",
                                          AsObject<>, Arg<"current">, Arg<"logical">>;
using DiscardIgnoredComments =
    Overridable<DiscardIgnoredCommentsImpl, "_DiscardIgnoredComments", AsObject<>>;
using FindLastPendingCommentForIndent =
    Overridable<FindLastPendingCommentForIndentImpl, "_FindLastPendingCommentForIndent",
                extkit::AsInt<>, Arg<"split_level", extkit::Int>>;
using CompleteScope = Overridable<CompleteScopeImpl, "_CompleteScope", AsObject<>>;
using FindPriorScopeDefIndex = Overridable<FindPriorScopeDefIndexImpl, "_FindPriorScopeDefIndex",
                                           extkit::AsInt<>, Arg<"pos", extkit::Int>>;
using NewStackItemForScopeDef =
    Overridable<NewStackItemForScopeDefImpl, "_NewStackItemForScopeDef",
                AsObject<PyObject, &gStackItemType>, Arg<"parent">, Arg<"logical">,
                Arg<"logical_i", extkit::Int>>;

using FinderSlots = destroyable::DerivedFields<
    &gBodyFinderType, &Finder::fCompletedScopeList, &Finder::_fLogicalList, &Finder::_fScopeStack,
    &Finder::_fPendingCommentLogicals>;

PyObject* Finder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = FinderSlots::New(type, args, kwds, &gBodyFinderVtab.base);
  // Zero would read as a skipped def at indent 0, so the field is set to -1 here already, for an
  // object used before its __init__ has run.
  if (o) AsFinder(o)->_fIgnoredIndent = -1;
  return o;
}

int FinderInit(PyObject* o, PyObject* logical_list, PyObject* scope_def_arg,
               PyObject* top_scope_only) {
  if (destroyable::InitBase(o, {}) < 0 ||
      !extkit::CheckExactArg(logical_list, &PyList_Type, "logical_list", true)) {
    return -1;
  }
  int scope_def_i;
  if (!extkit::Int::FromPython(scope_def_arg, nullptr, &scope_def_i)) return -1;
  const int top_only = PyObject_IsTrue(top_scope_only);
  if (top_only < 0) return -1;
  const Py_ssize_t n = logical_list == Py_None ? 0 : PyList_GET_SIZE(logical_list);
  Ref def_line = Ref::borrow(Py_None);
  if (scope_def_i < 0 || scope_def_i >= n) {
    scope_def_i = -1;
  } else {
    def_line = Ref::borrow(PyList_GET_ITEM(logical_list, scope_def_i));
    const int is_def = CallIsScopeDef(def_line.get());
    if (is_def < 0) return -1;
    // A valid index must point at a def or class line. Any other line raises ValueError with its
    // repr, and at that point none of the finder's own fields has been changed.
    if (!is_def) {
      Ref repr(PyObject_Repr(def_line.get()));
      if (!repr) return -1;
      PyErr_Format(PyExc_ValueError, "Logical at [%d] does not start scope: %U", scope_def_i,
                   repr.get());
      return -1;
    }
  }
  Finder* self = AsFinder(o);
  extkit::SetField(self->_fLogicalList, logical_list);
  self->_fScanPos = scope_def_i + 1;
  for (auto field : {&Finder::_fScopeStack, &Finder::fCompletedScopeList,
                     &Finder::_fPendingCommentLogicals}) {
    PyObject* list = PyList_New(0);
    if (!list) return -1;
    Py_SETREF(self->*field, list);
  }
  self->_fIgnoreSubScopes = top_only;
  self->_fIgnoredIndent = -1;
  // The first item is made through the table, as nested ones are. `_fLogicalList` has to be set by
  // now, because the decorators of the def line are read from it.
  Ref item(Vt(self)->_NewStackItemForScopeDef(self, Py_None, def_line.get(), scope_def_i));
  if (!item) return -1;
  return PyList_Append(self->_fScopeStack, item.get());
}

// Every argument is checked after the base is set up.
constexpr auto Finder_init =
    extkit::Method<FinderInit, "__init__", extkit::AsNone, extkit::Arg<"logical_list">,
                   extkit::Arg<"scope_def_i">, extkit::Arg<"top_scope_only">>::Init<"__init__">;

PyMethodDef gFinderMethods[] = {
    DestroyImpl::NoArgsDef(),
    PopCompletedScopeBody::NoArgsDef(),
    ProcessNextLogical::NoArgsDef(),
    ProcessUntilEnd::NoArgsDef(),
    MaybeEndNestedScope::Def(),
    MaybeStartNestedScope::Def(),
    DiscardIgnoredComments::NoArgsDef(),
    FindLastPendingCommentForIndent::Def(),
    CompleteScope::NoArgsDef(),
    FindPriorScopeDefIndex::Def(),
    NewStackItemForScopeDef::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// _CPerFileInfo.

using PerFile = _CPerFileInfo;

PerFile* AsPerFile(PyObject* o) { return reinterpret_cast<PerFile*>(o); }
const _CPerFileInfo_vtab* Vt(PerFile* p) {
  return reinterpret_cast<const _CPerFileInfo_vtab*>(p->base.vtab);
}


using PerFileSlots = destroyable::DerivedFields<
    &gPerFileInfoType, &PerFile::fLocation, &PerFile::fInfoCache, &PerFile::fAstAnalyzer,
    &PerFile::fPGenAnalyzer, &PerFile::fPrimaryScanName, &PerFile::fRegionBodyCache,
    &PerFile::fSubScopeBody0, &PerFile::fScopeDefInfo, &PerFile::_fAnalysis,
    &PerFile::fMatchedDiskMTime, &PerFile::fEOLBlindChecksum, &PerFile::fIncompleteScopeSet>;

PyObject* PerFile_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return PerFileSlots::New(type, args, kwds, &gPerFileInfoVtab.base);
}

// The fields are set in order; a failing step leaves those before it set.
int PerFileInit(PyObject* o, PyObject* loc, PyObject* incomplete) {
  if (destroyable::InitBase(o, {}) < 0) return -1;
  PerFile* self = AsPerFile(o);
  // The manager is looked up in the module's globals for each new object, so a replacement there
  // applies to objects made afterwards.
  Ref manager(ModuleGlobal(S.manager));
  if (!manager) return -1;
  Ref mgr(PyObject_CallMethodNoArgs(manager.get(), S.GetAnalysisMgr));
  if (!mgr) return -1;
  extkit::SetField(self->fLocation, loc);
  Ref info(PyObject_GetAttr(mgr.get(), S.fInfoCache));
  if (!info || !CheckInstanceOrNone(info.get(), gClasses.info_cache.type)) return -1;
  extkit::SetField(self->fInfoCache, info.get());
  Ref loc_cache(PyObject_GetAttr(info.get(), S.fLocCache));
  if (!loc_cache) return -1;
  Ref pyi(PyObject_CallMethodOneArg(loc_cache.get(), S.IsPyiLocation, loc));
  if (!pyi) return -1;
  const int is_pyi = PyObject_IsTrue(pyi.get());
  if (is_pyi < 0) return -1;
  self->fPyiFile = is_pyi;
  // Stub files have an analyzer of their own. Whichever is chosen goes into one of two fields
  // below according to its type, and the other field gets None, so at most one of the two is set.
  Ref analyzer(PyObject_GetAttr(mgr.get(), is_pyi ? S.fPyiLogicalAnalyzer : S.fLogicalAnalyzer));
  if (!analyzer) return -1;
  const bool pgen =
      analyzer.get() != Py_None && PyObject_TypeCheck(analyzer.get(), treeprobe::gShared.pgen_analyzer.type);
  extkit::SetField(self->fAstAnalyzer, pgen ? Py_None : analyzer.get());
  extkit::SetField(self->fPGenAnalyzer, pgen ? analyzer.get() : Py_None);
  // A stub file is taken to have Python 3 grammar without asking. For another file the major
  // version is compared with 3 by ==, so any other answer leaves the flag at 0.
  if (is_pyi) {
    self->fPy3Grammar = 1;
  } else {
    Ref major(PyObject_CallMethodNoArgs(loc_cache.get(), S.GetPythonMajorVersion));
    if (!major) return -1;
    Ref three(PyLong_FromLong(3));
    if (!three) return -1;
    const int py3 = PyObject_RichCompareBool(major.get(), three.get(), Py_EQ);
    if (py3 < 0) return -1;
    self->fPy3Grammar = py3;
  }
  Ref scan_name(PyObject_GetAttr(mgr.get(), S.fPrimaryScanName));
  if (!scan_name) return -1;
  extkit::SetField(self->fPrimaryScanName, scan_name.get());
  Ref body_cache(PyObject_GetAttr(mgr.get(), S.fRegionBodyCache));
  if (!body_cache || !CheckInstanceOrNone(body_cache.get(), &gBodyCacheType)) return -1;
  extkit::SetField(self->fRegionBodyCache, body_cache.get());
  Ref sub_bodies(PyDict_New());
  if (!sub_bodies) return -1;
  extkit::SetField(self->fSubScopeBody0, sub_bodies.get());
  Ref def_info(PyDict_New());
  if (!def_info) return -1;
  extkit::SetField(self->fScopeDefInfo, def_info.get());
  extkit::SetField(self->_fAnalysis, Py_None);
  // The analysis is not fetched here. These resets make GetAnalysis and GetActiveEditLineno do
  // their first-time work when they are first called.
  self->_fAttemptedToGetAnalysis = self->_fConnectedToActiveLinenoSignal = 0;
  self->_fActiveEditLineno = -1;
  extkit::SetField(self->fMatchedDiskMTime, Py_None);
  extkit::SetField(self->fEOLBlindChecksum, Py_None);
  if (incomplete != Py_None && !PySet_CheckExact(incomplete)) {
    extkit::RaiseExpected("set", incomplete);
    return -1;
  }
  // The caller's set itself is kept, not a copy, so additions made by either side are seen by
  // both. Only an exact set or None gets this far.
  extkit::SetField(self->fIncompleteScopeSet, incomplete);
  return 0;
}

constexpr auto PerFile_init =
    extkit::Method<PerFileInit, "__init__", extkit::AsNone, extkit::Arg<"loc">,
                   extkit::Opt<"incomplete_scope_set", extkit::Object, extkit::kNone>>::
        Init<"__init__">;

PyObject* GetAnalysisImpl(PerFile* self) {
  // A separate flag is needed because None is a valid answer: a file without an analysis is looked
  // up once and not again. The flag is set only after the lookup succeeded, so one that raised is
  // tried anew.
  if (self->_fAttemptedToGetAnalysis) return Py_NewRef(self->_fAnalysis);
  Ref utils(ModuleGlobal(S.utils));
  if (!utils) return nullptr;
  Ref ana(PyObject_CallMethodOneArg(utils.get(), S.GetAnalysisForLoc, self->fLocation));
  if (!ana) return nullptr;
  extkit::SetField(self->_fAnalysis, ana.get());
  self->_fAttemptedToGetAnalysis = 1;
  return ana.release();
}

int GetActiveEditLinenoImpl(PerFile* self) {
  // Once connected, the number is answered from the field, which the signal's handler keeps
  // current. Before that, -1 means that there is no analysis to ask and -2 reports a failure.
  if (self->_fConnectedToActiveLinenoSignal) return self->_fActiveEditLineno;
  Ref ana(Vt(self)->GetAnalysis(self));
  if (!ana) return -2;
  if (ana.get() == Py_None) return -1;
  // The line is read before connecting, so that a failed read leaves no connection
  // behind for the next call to duplicate.
  Ref lineno(PyObject_GetAttr(ana.get(), S.fActiveEditLineno));
  int value;
  if (!lineno || !extkit::Int::FromPython(lineno.get(), nullptr, &value)) return -2;
  PyObject* obj = Obj(self);
  // The handler is fetched as an attribute of the object, so an override of it in a subclass is
  // what gets connected.
  Ref handler(PyObject_GetAttr(obj, S._CB_ActiveEditLinenoChanged));
  if (!handler) return -2;
  Ref record(PyObject_CallMethodObjArgs(ana.get(), S.connect_while_alive,
                                        S.active_edit_lineno_changed, handler.get(), obj,
                                        nullptr));
  if (!record) return -2;
  self->_fActiveEditLineno = value;
  self->_fConnectedToActiveLinenoSignal = 1;
  return value;
}

PyObject* ActiveEditLinenoChangedImpl(PerFile* self, PyObject*, PyObject* lineno) {
  int value;
  // A value that does not fit an int raises and leaves the number stored before.
  if (!extkit::Int::FromPython(lineno, nullptr, &value)) return nullptr;
  self->_fActiveEditLineno = value;
  Py_RETURN_NONE;
}

using GetAnalysis = Overridable<GetAnalysisImpl, "GetAnalysis", AsObject<>>;
using GetActiveEditLineno =
    Overridable<GetActiveEditLinenoImpl, "GetActiveEditLineno", extkit::AsInt<>>;
using ActiveEditLinenoChanged =
    Overridable<ActiveEditLinenoChangedImpl, "_CB_ActiveEditLinenoChanged", AsObject<>,
                Arg<"ana">, Arg<"lineno">>;

PyMethodDef gPerFileMethods[] = {
    GetAnalysis::NoArgsDef(),
    GetActiveEditLineno::NoArgsDef(),
    ActiveEditLinenoChanged::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

PyMemberDef gPerFileMembers[] = {READONLY_OBJECT(PerFile, fIncompleteScopeSet),
                                 {nullptr, 0, 0, 0, nullptr}};

const extkit::CField kPyiFileField{offsetof(PerFile, fPyiFile)};
const extkit::CField kPy3GrammarField{offsetof(PerFile, fPy3Grammar)};

PyGetSetDef gPerFileGetSets[] = {
    {"fPyiFile", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kPyiFileField)},
    {"fPy3Grammar", extkit::GetFlagField, nullptr, nullptr,
     const_cast<extkit::CField*>(&kPy3GrammarField)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// CRegionBodyCache of this module.

using BodyCache = CRegionBodyCache;

BodyCache* AsBodyCache(PyObject* o) { return reinterpret_cast<BodyCache*>(o); }
const CRegionBodyCache_vtab* Vt(BodyCache* c) {
  return reinterpret_cast<const CRegionBodyCache_vtab*>(c->base.vtab);
}

scoperec::CScopeDependantCache* EntriesOf(BodyCache* self) {
  PyObject* cache = self->_fScopeDependantCache;
  // The field is None until __init__ has run, and the method table may be used only on an object
  // with the right layout, so the type is tested on each use. The reference returned is borrowed.
  if (PyObject_TypeCheck(cache, gClasses.scope_dependant_cache.type)) {
    return reinterpret_cast<scoperec::CScopeDependantCache*>(cache);
  }
  extkit::RaiseCannotConvert(cache, gClasses.scope_dependant_cache.type->tp_name);
  return nullptr;
}

using BodyCacheSlots =
    destroyable::DerivedFields<&gBodyCacheType, &BodyCache::_fScopeDependantCache>;

PyObject* BodyCache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return BodyCacheSlots::New(type, args, kwds, &gBodyCacheVtab.base);
}

int BodyCache_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CRegionBodyCache", args, kwds) || destroyable::InitBase(o, {}) < 0) {
    return -1;
  }
  // Read through the object, so that a subclass's size applies.
  Ref size(PyObject_GetAttr(o, S.kCacheSize));
  if (!size) return -1;
  Ref cache(PyObject_CallFunctionObjArgs(Obj(gClasses.scope_dependant_cache.type),
                                         S._fScopeDependantCache, size.get(), nullptr));
  if (!cache) return -1;
  extkit::SetField(AsBodyCache(o)->_fScopeDependantCache, cache.get());
  return 0;
}

PyObject* StripCommentsImpl(BodyCache*, PyObject* logical_list) {
  Ref seq(PySequence_Fast(logical_list, "_StripComments() needs a sequence of logical lines"));
  if (!seq) return nullptr;
  // The result is a new list even when there was nothing to strip, so changing it does not alter
  // the body held in the cache.
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* line = PySequence_Fast_GET_ITEM(seq.get(), i);
    const int comment = IsComment(line);
    if (comment < 0) return nullptr;
    if (!comment && PyList_Append(result.get(), line) < 0) return nullptr;
  }
  return result.release();
}

PyObject* SetScopeBodyInCacheImpl(BodyCache* self, PyObject* scope, PyObject* body) {
  scoperec::CScopeDependantCache* cache = EntriesOf(self);
  if (!cache) return nullptr;
  // The stored body depends on one scope, the very scope it is the body of. PyList_SET_ITEM takes
  // over a reference, hence the new one.
  Ref deps(PyList_New(1));
  if (!deps) return nullptr;
  PyList_SET_ITEM(deps.get(), 0, Py_NewRef(scope));
  if (cache->vtab->AddToCache(cache, scope, body, deps.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The finder's walk of one scope: the body it completes, or null.  The finder is
// destroyed whatever happens, so its open stack items go back to the free list.
PyObject* WalkScope(PyObject* logical_list, Py_ssize_t index) {
  // The finder keeps only the lines of the scope itself: True switches on the skipping of nested
  // scopes. An index of -1 walks the module scope.
  Ref finder(PyObject_CallFunction(Obj(&gBodyFinderType), "OnO", logical_list, index, Py_True));
  if (!finder) return nullptr;
  // A failed walk still destroys the finder; the walk's error is the one raised.
  const auto walk_failed = [&finder]() -> PyObject* {
    // The walk's exception is put aside before destroy is called, as Python code must not be
    // entered with one pending. Setting it again afterwards also replaces any error that destroy
    // raised.
    PyObject* failure = PyErr_GetRaisedException();
    Ref destroyed(PyObject_CallMethodNoArgs(finder.get(), S.destroy));
    if (failure) PyErr_SetRaisedException(failure);
    return nullptr;
  };
  Finder* f = AsFinder(finder.get());
  Ref done(Vt(f)->ProcessUntilEnd(f));
  if (!done) return walk_failed();
  Ref body(Vt(f)->PopCompletedScopeBody(f));
  if (!body) return walk_failed();
  Ref destroyed(PyObject_CallMethodNoArgs(finder.get(), S.destroy));
  // After a walk that went well, an error from destroy is still reported and the body is given up.
  if (!destroyed) return nullptr;
  return body.release();
}

PyObject* FindScopeImpl(BodyCache*, PyObject* scope) {
  Ref loc(ScopeLoc(scope));
  if (!loc) return nullptr;
  Ref utils(ModuleGlobal(S.utils));
  if (!utils) return nullptr;
  Ref ana(PyObject_CallMethodOneArg(utils.get(), S.GetAnalysisForLoc, loc.get()));
  if (!ana) return nullptr;
  // None stands for "not found" and comes without an exception: no analysis, an update that
  // answers false, an unknown name, or an index that does not lead to the def. Failures of the
  // calls themselves raise.
  if (ana.get() == Py_None) Py_RETURN_NONE;
  Ref updated(PyObject_CallMethodNoArgs(ana.get(), S.UpdateFromCache));
  if (!updated) return nullptr;
  const int ok = PyObject_IsTrue(updated.get());
  if (ok < 0) return nullptr;
  if (!ok) Py_RETURN_NONE;
  Ref lines_cache(PyObject_GetAttr(ana.get(), S.fLogicalCache));
  if (!lines_cache) return nullptr;
  Ref lines(PyObject_GetAttr(lines_cache.get(), S._fLogicalList));
  if (!lines) return nullptr;
  Ref name(ScopeName(scope));
  if (!name) return nullptr;
  // The module scope is recognised by a name of zero length. It has no def line to look up, so the
  // walk covers the list from its start.
  const int is_module = PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) == 0;
  if (is_module) return WalkScope(lines.get(), -1);
  Ref def(PyObject_CallMethodOneArg(ana.get(), S._GetScopeDefForFullName, name.get()));
  if (!def) return nullptr;
  if (def.get() == Py_None) Py_RETURN_NONE;
  Ref first(PyObject_GetAttr(def.get(), S.fFirstLine));
  if (!first) return nullptr;
  Ref found(PyObject_CallMethodOneArg(lines_cache.get(), S._IndexForLineno, first.get()));
  if (!found) return nullptr;
  const Py_ssize_t index = PyNumber_AsSsize_t(found.get(), PyExc_OverflowError);
  // An index of -1 without an exception is an ordinary answer and is caught by the range check
  // below.
  if (index == -1 && PyErr_Occurred()) return nullptr;
  const Py_ssize_t count = PyObject_Length(lines.get());
  if (count < 0) return nullptr;
  if (index < 0 || index >= count) Py_RETURN_NONE;
  Ref at(PySequence_GetItem(lines.get(), index));
  if (!at) return nullptr;
  // The line at the index must be the very object the analysis named as the def. If it is another
  // one, walking from there would give the body of some other scope, so nothing is returned.
  if (at.get() != def.get()) Py_RETURN_NONE;
  return WalkScope(lines.get(), index);
}

PyObject* GetBodyImpl(BodyCache* self, PyObject* scope, const GetBodyArgs* opt) {
  const GetBodyArgs defaults;
  // An option the caller left out takes its value from a default-built GetBodyArgs, so the
  // defaults are stated in one place, the struct.
  const bool include_comments = extkit::OptGiven(opt, 0) ? opt->include_comments
                                                         : defaults.include_comments;
  const bool create = extkit::OptGiven(opt, 1) ? opt->create : defaults.create;
  scoperec::CScopeDependantCache* cache = EntriesOf(self);
  if (!cache) return nullptr;
  Ref entry(cache->vtab->LookupInCache(cache, scope));
  if (!entry) return nullptr;
  if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) < 1) {
    extkit::RaiseExpected("tuple", entry.get());
    return nullptr;
  }
  Ref body = Ref::borrow(PyTuple_GET_ITEM(entry.get(), 0));
  // None in the first place of the entry means that no body is cached. Without `create` that is
  // the answer; with it the scope is searched for.
  if (body.get() == Py_None) {
    if (!create) Py_RETURN_NONE;
    body.reset(Vt(self)->_FindScope(self, scope));
    if (!body) return nullptr;
    // A scope that was not found is not stored, so the next call searches for it again.
    if (body.get() == Py_None) Py_RETURN_NONE;
    Ref stored(Vt(self)->SetScopeBodyInCache(self, scope, body.get()));
    if (!stored) return nullptr;
  }
  // The body was stored with its comments, so one entry serves both kinds of request, and they are
  // stripped from the result only. With comments, the list returned is the one handed to or taken
  // from the cache, not a fresh copy.
  if (include_comments) return body.release();
  return Vt(self)->_StripComments(self, body.get());
}

PyObject* BodyCacheDestroyImpl(BodyCache* self) {
  Ref cache = Ref::borrow(self->_fScopeDependantCache);
  Ref r(PyObject_CallMethodNoArgs(cache.get(), S.destroy));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

using BodyCacheDestroy = extkit::Method<BodyCacheDestroyImpl, "_destroy_impl", AsObject<>>;
using GetBody = Overridable<
    GetBodyImpl, "GetBody", AsObject<>, Arg<"scope">,
    extkit::RecordAll<GetBodyArgs,
                      extkit::Field<"include_comments", &GetBodyArgs::include_comments,
                                    extkit::Truth>,
                      extkit::Field<"create", &GetBodyArgs::create, extkit::Truth>>>;
using SetScopeBodyInCache = Overridable<SetScopeBodyInCacheImpl, "SetScopeBodyInCache",
                                        AsObject<>, Arg<"scope">, Arg<"body">>;
using FindScope = Overridable<FindScopeImpl, "_FindScope", AsObject<>, Arg<"scope">>;
using StripComments =
    Overridable<StripCommentsImpl, "_StripComments", AsObject<>, Arg<"logical_list">>;

PyMemberDef gBodyCacheMembers[] = {READONLY_OBJECT(BodyCache, _fScopeDependantCache),
                                   {nullptr, 0, 0, 0, nullptr}};

PyMethodDef gBodyCacheMethods[] = {
    BodyCacheDestroy::NoArgsDef(),
    GetBody::Def(),
    SetScopeBodyInCache::Def(),
    FindScope::Def(),
    StripComments::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Module functions: the statistics, the switches and the scope helpers.

// stats[("scan-dup", event)] += 1, a missing count counting as 0.
int CountInStats(PyObject* event) {
  PyObject* stats = gState._gDbgScanStats;
  // The reference keeps the statistics object alive while its methods run, as they may replace the
  // global. Only `get` and item assignment are needed of it. With no statistics set, the global is
  // None and reading `get` raises.
  Ref keep = Ref::borrow(stats);
  Ref get(PyObject_GetAttr(stats, S.get));
  if (!get) return -1;
  Ref key(PyTuple_Pack(2, S.scan_dup, event));
  if (!key) return -1;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  PyObject* call_args[] = {key.get(), zero.get()};
  Ref count(PyObject_Vectorcall(get.get(), call_args, 2, nullptr));
  if (!count) return -1;
  Ref one(PyLong_FromLong(1));
  if (!one) return -1;
  Ref next(PyNumber_Add(count.get(), one.get()));
  if (!next) return -1;
  return PyObject_SetItem(stats, key.get(), next.get());
}

int DbgSetScanStats(PyObject* stats) {
  // Both sets are made before any global is touched, so a failure leaves the former three values
  // together. None switches the statistics off by setting all three to None; anything else starts
  // with empty sets.
  Ref called(stats == Py_None ? Py_NewRef(Py_None) : PySet_New(nullptr));
  if (!called) return -1;
  Ref seen_args(stats != Py_None ? PySet_New(nullptr) : Py_NewRef(Py_None));
  if (!seen_args) return -1;
  extkit::SetField(gState._gDbgScanStats, stats);
  extkit::SetField(gState._gDbgSeenCalled, called.get());
  extkit::SetField(gState._gDbgSeenArgs, seen_args.get());
  return 0;
}

int DbgCountScanEvent(PyObject* event, PyObject* seen_set, PyObject* key) {
  // The event itself is counted on each call, and its "-dup" variant also when the key was seen
  // before. Three calls with one key give 3 for the event and 2 for the variant.
  if (CountInStats(event) < 0) return -1;
  const int seen = PySequence_Contains(seen_set, key);
  if (seen < 0) return -1;
  if (seen) {
    Ref dup(PyNumber_Add(event, S.dup_suffix));
    if (!dup) return -1;
    return CountInStats(dup.get());
  }
  Ref r(PyObject_CallMethodOneArg(seen_set, S.add, key));
  return r ? 0 : -1;
}

// Sets a behaviour switch; answers its prior value.
template <bool ModuleState::* Switch>
PyObject* SetSwitch(int enable) {
  // One body serves both switches, with the field chosen by the template argument. The prior value
  // is read first, so a caller can restore it later.
  const bool prior = gState.*Switch;
  gState.*Switch = enable != 0;
  return PyBool_FromLong(prior);
}

PyObject* LogicalContainsLineno(PyObject* logical, long long lineno) {
  using LongLong = extkit::Integer<long long>;
  long long first, count;
  if (IsLine(logical)) {
    first = AsLine(logical)->fFirstLine;
    count = AsLine(logical)->fLineCount;
  } else {
    Ref f(PyObject_GetAttrString(logical, "fFirstLine"));
    if (!f) return nullptr;
    Ref c(PyObject_GetAttrString(logical, "fLineCount"));
    if (!c || !LongLong::FromPython(f.get(), nullptr, &first) ||
        !LongLong::FromPython(c.get(), nullptr, &count)) {
      return nullptr;
    }
  }
  return PyBool_FromLong(first <= lineno && lineno < first + count);
}

PyObject* ParentScope(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  // The search runs from the right: "A.b.c" gives "A.b", a name without a dot such as "f" gives
  // the empty name, and the empty name itself gives None, as nothing encloses it.
  if (n == 0) Py_RETURN_NONE;
  const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, n, -1);
  if (dot == -2) return nullptr;
  return PyUnicode_Substring(name, 0, dot < 0 ? 0 : dot);
}

PyObject* MethodInfoSortKey(PyObject* method_info) {
  Ref key(PyObject_GetAttr(method_info, S.key));
  if (!key) return nullptr;
  Ref scope(PyObject_GetAttr(key.get(), S.for_scope));
  if (!scope) return nullptr;
  Ref name(ScopeName(scope.get()));
  if (!name) return nullptr;
  // The sort compares these keys with each other, so a name that is not text is refused here with
  // an error that names the type.
  if (!PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name.get());
    return nullptr;
  }
  return name.release();
}

// The bytes `a` + `b`.
PyObject* JoinBytes(PyObject* a, PyObject* b) {
  // PyBytes_Concat uses up the reference in `raw` and leaves the result there, or null on failure.
  // It is therefore handed an extra reference, and the caller's `a` stays as it was.
  Ref joined = Ref::borrow(a);
  PyObject* raw = joined.release();
  PyBytes_Concat(&raw, b);
  return raw;
}

// The record of a class's instance pseudo-scope, made from the class's record and its
// methods' records (sorted in place by scope name).
PyObject* CreateClassInstInfo(PyObject* cls_info, PyObject* method_info_list,
                              PyObject* scan_name) {
  const symrec::Shared& sr = symrec::gShared;
  // The argument check lets None through for the class's record, but None has no `key`, so it
  // fails here, before the cast to CScopeRec further down.
  Ref key(PyObject_GetAttr(cls_info, S.key));
  if (!key) return nullptr;
  Ref cls_scope(PyObject_GetAttr(key.get(), S.for_scope));
  if (!cls_scope) return nullptr;
  Ref cls_name(ScopeName(cls_scope.get()));
  if (!cls_name) return nullptr;
  Ref inst_name(gImp.GetInstanceNameForClass(cls_name.get()));
  if (!inst_name) return nullptr;
  if (inst_name.get() != Py_None && !PyUnicode_Check(inst_name.get())) {
    extkit::RaiseExpected("str", inst_name.get());
    return nullptr;
  }
  Ref loc(ScopeLoc(cls_scope.get()));
  if (!loc) return nullptr;
  Ref inst_scope(Obj(sr.Scope(loc.get(), inst_name.get(), nullptr)));
  if (!inst_scope) return nullptr;
  auto* cls = reinterpret_cast<scoperec::CScopeRec*>(cls_info);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (!PyBytes_Check(cls->scope_ibytes)) {
    extkit::RaiseNotSubscriptable(cls->scope_ibytes);
    return nullptr;
  }
  // The class's own prefix is cut off and the instance prefix put in its place. The cut is limited
  // to the bytes there are: with a prefix length of 2, a record of 5 bytes keeps 3 and one of 1
  // byte keeps none.
  const Py_ssize_t size = PyBytes_GET_SIZE(cls->scope_ibytes);
  const Py_ssize_t skip = std::min(*v.kPrefixLen, size);
  Ref own(PyBytes_FromStringAndSize(PyBytes_AS_STRING(cls->scope_ibytes) + skip, size - skip));
  if (!own) return nullptr;
  Ref ibytes(JoinBytes(*v.kInstancePrefix, own.get()));
  if (!ibytes) return nullptr;
  auto* scope = reinterpret_cast<symrec::CScope*>(inst_scope.get());
  Ref inst_key(scoperec::gShared.ScopeRecKey(scope, scan_name, scope));
  if (!inst_key) return nullptr;
  // The new record takes over the class's disk time and its incomplete mark, so it is no more
  // complete than the class it was made from.
  Ref rec(PyObject_CallFunction(Obj(scoperec::gShared.rec.type), "OOOO", inst_key.get(),
                                ibytes.get(), cls->disk_mtime,
                                cls->incomplete ? Py_True : Py_False));
  if (!rec) return nullptr;
  if (!scoperec::gShared.rec.IsInstance(rec.get())) {
    extkit::RaiseExpected("CScopeRec", rec.get());
    return nullptr;
  }
  auto* inst = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
  // An entry is about to be added, so a record that came without a dictionary gets an empty one.
  if (inst->inst_type_equivs == Py_None) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    Py_SETREF(inst->inst_type_equivs, d);
  }
  Ref equivs = Ref::borrow(inst->inst_type_equivs);
  Ref shown_name(cls_name.get() == Py_None ? PyUnicode_FromString("None")
                                            : Py_NewRef(cls_name.get()));
  if (!shown_name) return nullptr;
  // The instance's `__class__` is described as Type[...] of the class, with the typing module's
  // name in front. For class "A.B" the text ends in "Type[A.B]", and the parent scope computed
  // below is "A".
  Ref hint_text(
      PyUnicode_FromFormat("%UType[%U]", *v.kTypingModuleSymbolDotStr, shown_name.get()));
  if (!hint_text) return nullptr;
  Ref hint_utf8(PyUnicode_AsUTF8String(hint_text.get()));
  if (!hint_utf8) return nullptr;
  Ref hint(JoinBytes(*v.kTypeHintPrefix, hint_utf8.get()));
  if (!hint) return nullptr;
  Ref parent(sr.ParentScopeName(cls_name.get()));
  if (!parent) return nullptr;
  Ref prefixed(gImp.PrefixWithLocationAndScope(hint.get(), Py_None, parent.get()));
  if (!prefixed) return nullptr;
  Ref semicolon(PyBytes_FromString(";"));
  if (!semicolon) return nullptr;
  // The stored value is built from the left: the set prefix, a semicolon, then the hint with its
  // scope.
  Ref head(JoinBytes(*v.kSetPrefix, semicolon.get()));
  if (!head) return nullptr;
  Ref value(JoinBytes(head.get(), prefixed.get()));
  if (!value || PyObject_SetItem(equivs.get(), S.__class__, value.get()) < 0) return nullptr;
  // The methods are sorted by scope name, so the merge below does not depend on the order in which
  // the caller collected them. The caller's own list is reordered. The key function is read from
  // the module, where it may have been replaced.
  Ref sort(PyObject_GetAttr(method_info_list, S.sort));
  if (!sort) return nullptr;
  Ref sort_key(PyObject_GetAttr(gState.module, S._MethodInfoSortKey));
  if (!sort_key) return nullptr;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  Ref kwds(Py_BuildValue("{sO}", "key", sort_key.get()));
  if (!kwds) return nullptr;
  Ref sorted(PyObject_Call(sort.get(), no_args.get(), kwds.get()));
  if (!sorted) return nullptr;
  Ref cls_list(PyList_New(1));
  if (!cls_list) return nullptr;
  PyList_SET_ITEM(cls_list.get(), 0, Py_NewRef(cls_info));
  // The class's record and the sorted method records are merged into the new instance record. The
  // result may be None, which is passed on; an object of another type is refused.
  Ref merged(scoperec::gShared.MergeScopeRecSeq(inst, cls_list.get(), method_info_list));
  if (!merged) return nullptr;
  if (merged.get() != Py_None && !scoperec::gShared.rec.IsInstance(merged.get())) {
    extkit::RaiseCannotConvert(merged.get(), scoperec::gShared.rec.type->tp_name);
    return nullptr;
  }
  return merged.release();
}


}  // namespace

// ---------------------------------------------------------------------------
// Shared with the start-up.

int WatchModuleGlobals(PyObject* m) { return extkit::GlobalsWatch::Watch(PyModule_GetDict(m)); }

PyObject* NewStackItem() {
  PyObject* list = FreeList();
  if (!list) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return PyObject_CallNoArgs(Obj(&gStackItemType));
  // A recycled item needs no preparation, since DelStackItem cleared it before putting it on the
  // list. Only when the list is empty is a new item allocated.
  Ref item(PopLast(list));
  if (item && !IsItem(item.get())) {
    extkit::RaiseExpected("_CScopeStackItem", item.get());
    return nullptr;
  }
  return item.release();
}

int DelStackItem(PyObject* item) {
  if (item == Py_None) {
    extkit::RaiseNoneAttribute("Clear");
    return -1;
  }
  if (!IsItem(item)) {
    extkit::RaiseExpected("_CScopeStackItem", item);
    return -1;
  }
  // The reference keeps the item alive while Clear destroys its scanner. Clearing comes before the
  // append, so free items hold on to no lines or scanners, and one whose Clear failed is not
  // reused. The caller must not touch the item afterwards.
  Ref keep = Ref::borrow(item);
  Ref r(AsItem(item)->vtab->Clear(AsItem(item)));
  if (!r) return -1;
  PyObject* list = FreeList();
  if (!list) return -1;
  return PyList_Append(list, item);
}

// The base part of this and the following tables starts out empty, because the base class's
// entries are known only at load. PrepareFrameworkClasses copies them in before any object is
// made.
CScanner_vtab gScannerVtab = {.base = {}, .Scan = BaseScan::Entry};
_CScannerBase_vtab gScannerBaseVtab = {.base = {.base = {}, .Scan = BaseScan::Entry},
                                       ._SetScanState = SetScanState::Entry};
// This table can be constant and name the function directly: the type has no base table to copy
// and admits no subclass that could override Clear.
const _CScopeStackItem_vtab kStackItemVtab = {.Clear = ItemClear};
_CScopeBodyFinder_vtab gBodyFinderVtab = {
    .base = {},
    ._destroy_impl = DestroyImpl::Entry,
    .PopCompletedScopeBody = PopCompletedScopeBody::Entry,
    .ProcessNextLogical = ProcessNextLogical::Entry,
    .ProcessUntilEnd = ProcessUntilEnd::Entry,
    ._MaybeEndNestedScope = MaybeEndNestedScope::Entry,
    ._MaybeStartNestedScope = MaybeStartNestedScope::Entry,
    ._DiscardIgnoredComments = DiscardIgnoredComments::Entry,
    ._FindLastPendingCommentForIndent = FindLastPendingCommentForIndent::Entry,
    ._CompleteScope = CompleteScope::Entry,
    ._FindPriorScopeDefIndex = FindPriorScopeDefIndex::Entry,
    ._NewStackItemForScopeDef = NewStackItemForScopeDef::Entry,
};

_CPerFileInfo_vtab gPerFileInfoVtab = {
    .base = {},
    .GetAnalysis = GetAnalysis::Entry,
    .GetActiveEditLineno = GetActiveEditLineno::Entry,
    ._CB_ActiveEditLinenoChanged = ActiveEditLinenoChanged::Entry,
};
CRegionBodyCache_vtab gBodyCacheVtab = {
    .base = {},
    .GetBody = GetBody::Entry,
    .SetScopeBodyInCache = SetScopeBodyInCache::Entry,
    ._FindScope = FindScope::Entry,
    ._StripComments = StripComments::Entry,
};

PyTypeObject gNamedConstantType =
    extkit::StaticType("pysource.regionscan.CNamedConstant", sizeof(NamedConstant),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gScannerType =
    extkit::StaticType("pysource.regionscan.CScanner", sizeof(CScanner),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
// Without the BASETYPE flag Python cannot subclass the item, which the exact type tests and the
// plain deallocator rely on.
PyTypeObject gStackItemType = extkit::StaticType(
    "pysource.regionscan._CScopeStackItem", sizeof(_CScopeStackItem),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gScannerBaseType =
    extkit::StaticType("pysource.regionscan._CScannerBase", sizeof(_CScannerBase),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gBodyFinderType =
    extkit::StaticType("pysource.regionscan._CScopeBodyFinder", sizeof(_CScopeBodyFinder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

PyTypeObject gBodyCacheType =
    extkit::StaticType("pysource.regionscan.CRegionBodyCache", sizeof(CRegionBodyCache),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gPerFileInfoType =
    extkit::StaticType("pysource.regionscan._CPerFileInfo", sizeof(_CPerFileInfo),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

void PrepareFrameworkClasses() {
  // The CDestroyable class must already be bound when this runs, since its type and its method
  // table are read here. It must also come before the types are readied, as the slots set below
  // are picked up at that point.
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  PyTypeObject& nc = gNamedConstantType;
  nc.tp_dictoffset = offsetof(NamedConstant, dict);
  nc.tp_new = PyType_GenericNew;
  nc.tp_init = NamedConstant_init;
  nc.tp_repr = NamedConstant_repr;
  nc.tp_traverse = NamedConstantGc::Traverse;
  nc.tp_clear = NamedConstantGc::Clear;
  nc.tp_dealloc = NamedConstantGc::Dealloc;
  nc.tp_doc =
      " Simple class for an object to be used as a singleton w/ a\n"
      "  __repr__() that returns a name ";

  // The base's entries are copied by value, so each class owns a full table and its instances need
  // only one pointer.
  gScannerVtab.base = *base.methods;
  PyTypeObject& sc = gScannerType;
  sc.tp_base = base.type;
  sc.tp_new = Scanner_new;
  sc.tp_dealloc = Scanner_dealloc;
  // The plain scanner adds no object fields, so the base's collector functions cover it. They are
  // named explicitly because a type that sets the GC flag itself does not inherit them when it is
  // readied.
  sc.tp_traverse = base.type->tp_traverse;
  sc.tp_clear = base.type->tp_clear;
  sc.tp_methods = gScannerMethods;

  PyTypeObject& it = gStackItemType;
  it.tp_new = Item_new;
  it.tp_init = Item_init;
  it.tp_dealloc = Item_dealloc;
  it.tp_traverse = Item_traverse;
  it.tp_clear = Item_clear;
  it.tp_methods = gItemMethods;
  it.tp_getset = gItemGetSets;

  // Here the base's entries lie two levels down, as this table contains the scanner's, which in
  // turn contains the base's.
  gScannerBaseVtab.base.base = *base.methods;
  SetDerivedSlots<ScannerBaseSlots>(gScannerBaseType, &gScannerType, ScannerBase_new,
                                    ScannerBase_init, gScannerBaseMethods, gScannerBaseMembers,
                                    gScannerBaseGetSets);
  gScannerBaseType.tp_doc =
      " Base class for scanners.  Defines a fScanState attribute that\n"
      "  is set to one of the singleton constants above.\n"
      "\n"
      "  All scanner classes have a Scan() method that to be called repeatedly.\n"
      "  The Scan method returns the scan state or kTimedOut if the time alotted\n"
      "  has expired.  Note that fScanState is not set to kTimedOut when it is\n"
      "  returned.\n"
      "  ";

  gBodyFinderVtab.base = *base.methods;
  SetDerivedSlots<FinderSlots>(gBodyFinderType, base.type, Finder_new, Finder_init,
                               gFinderMethods);
  gBodyCacheVtab.base = *base.methods;
  SetDerivedSlots<BodyCacheSlots>(gBodyCacheType, base.type, BodyCache_new, BodyCache_init,
                                  gBodyCacheMethods, gBodyCacheMembers);
  gPerFileInfoVtab.base = *base.methods;
  SetDerivedSlots<PerFileSlots>(gPerFileInfoType, base.type, PerFile_new, PerFile_init,
                                gPerFileMethods, gPerFileMembers, gPerFileGetSets);
}

using extkit::AsNone;
using extkit::Function;
using extkit::Truth;
using RecordOrNone = extkit::Exact<&scoperec::gShared.rec.type, true>;
using ListOrNone = extkit::Exact<&PyList_Type, true>;

// The same counting function is offered to Python as _DbgCountScanHit, for events that are counted
// without a key to compare.
PyMethodDef gStatsFunctions[] = {
    Function<DbgSetScanStats, "_DbgSetScanStats", AsNone, Arg<"stats">>::Def(),
    Function<DbgCountScanEvent, "_DbgCountScanEvent", AsNone, Arg<"event">, Arg<"seen">,
             Arg<"key">>::Def(" Count a scan event plus its -dup variant when key repeats "
                              "within the\n  current single-scope scan "),
    Function<CountInStats, "_DbgCountScanHit", AsNone, Arg<"event">>::Def(),
    extkit::kEndMethods};

PyMethodDef gSwitchFunctions[] = {
    Function<SetSwitch<&ModuleState::kSpecializeGenericsFromArgs>, "SetSpecializeGenericsFromArgs",
             AsObject<>, Arg<"enable", Truth>>::Def(
        " Set whether derived scans specialize generic containers from call\n"
        "  and subscript arguments.  Returns the prior value "),
    Function<SetSwitch<&ModuleState::kLazyCalledArgEvaluation>, "SetLazyCalledArgEvaluation",
             AsObject<>, Arg<"enable", Truth>>::Def(
        " Set whether non-literal call args are recorded unresolved.\n"
        "  Returns the prior value "),
    extkit::kEndMethods};

PyMethodDef gStackItemFunctions[] = {
    Function<NewStackItem, "_NewStackItem", AsObject<>>::Def(),
    Function<DelStackItem, "_DelStackItem", AsNone, Arg<"item">>::Def(), extkit::kEndMethods};

// This is the test that CallIsScopeDef runs directly while the module's globals still hold this
// function.
PyMethodDef gIsScopeDefFunction[] = {
    Function<ScopeDefTest, "IsScopeDef", extkit::AsBool, Arg<"logical">>::Def(),
    extkit::kEndMethods};

// Only an exact str is accepted, which is why ParentScope may read the length without a check of
// its own.
PyMethodDef gParentScopeFunction[] = {
    Function<ParentScope, "ParentScope", AsObject<>,
             Arg<"name", extkit::Exact<&PyUnicode_Type>>>::Def(),
    extkit::kEndMethods};

// `_MethodInfoSortKey` has to remain reachable under this name, since CreateClassInstInfo fetches
// it from the module for its sort. The record and list arguments also let None through, so the
// functions have to cope with it themselves.
PyMethodDef gHelperFunctions[] = {
    Function<CreateClassInstInfo, "CreateClassInstInfo", AsObject<>, Arg<"cls_info", RecordOrNone>,
             Arg<"method_info_list", ListOrNone>, Arg<"scan_name">>::Def(),
    Function<MethodInfoSortKey, "_MethodInfoSortKey", AsObject<>,
             Arg<"method_info", RecordOrNone>>::Def(),
    Function<DecoratorLogicals, "FindDecoratorLogicals", AsObject<>, Arg<"scope_i">,
             Arg<"logical_list", ListOrNone>>::Def(),
    Function<AsyncDefTest, "IsAsyncDef", extkit::AsBool, Arg<"scope_def">>::Def(),
    Function<LogicalContainsLineno, "LogicalContainsLineno", AsObject<>, Arg<"logical">,
             Arg<"lineno">>::Def(),
    extkit::kEndMethods};

}  // namespace regionscan
