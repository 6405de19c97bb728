// pysource.scoperec: scope facts records.  The record key, the record with its
// attribute layer and lookups, copying and merging, comparison, the serialization
// hook, the implicit-imports record and the debug cache statistics.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "extkit/bytesorder.h"
#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "pysource/_quickget.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

// Both casts are unchecked. A caller must already know the exact layout, from the type slot it
// runs in or from a Py_IS_TYPE or argument check.
CScopeRecKey* AsKey(PyObject* o) { return reinterpret_cast<CScopeRecKey*>(o); }
CScopeRec* AsRec(PyObject* o) { return reinterpret_cast<CScopeRec*>(o); }

using extkit::Obj;
using extkit::RaiseNoneAttribute;

// obj.attr, where a None obj fails as the runtime's read of `attr_name` would.
PyObject* AttrOf(PyObject* obj, PyObject* attr) {
  if (obj == Py_None) {
    RaiseNoneAttribute(PyUnicode_AsUTF8(attr));
    return nullptr;
  }
  return PyObject_GetAttr(obj, attr);
}

int Truth(PyObject* o) { return PyObject_IsTrue(o); }

bool IsScope(PyObject* o) { return symrec::gShared.scope.IsInstance(o); }

}  // namespace

// ---------------------------------------------------------------------------
// CScopeRecKey

namespace {

// Returns 0, or -1 with an exception set. The debug checks, the conversion and the interning come
// before the first store, so a key whose initialisation fails keeps its old fields and its old
// cached hash.
int Key_Init(CScopeRecKey* self, symrec::CScope* for_scope_arg, PyObject* scan_name,
             symrec::CScope* scanned_scope_arg) {
  PyObject* for_scope = reinterpret_cast<PyObject*>(for_scope_arg);
  PyObject* scanned_scope = reinterpret_cast<PyObject*>(scanned_scope_arg);
  // These checks run when gDebugChecks is on. None is tested first because the later checks read
  // the loc field straight from the scope's layout, which None does not have.
  if (extkit::gDebugChecks) {
    if (for_scope == Py_None) {
      RaiseNoneAttribute("loc");
      return -1;
    }
    using extkit::DebugCheck;
    // A scan name may be None, a str or a bytes object. Either string form ends up as an interned
    // str below, so a key made from bytes equals one made from the same text.
    const bool name_ok = scan_name == Py_None || PyUnicode_Check(scan_name) ||
                         PyBytes_Check(scan_name);
    if (!DebugCheck(IsScope(for_scope)) ||
        !DebugCheck(for_scope_arg->loc != Py_None) || !DebugCheck(name_ok) ||
        !DebugCheck(scanned_scope == Py_None || IsScope(scanned_scope)) ||
        !DebugCheck(scanned_scope == Py_None || scanned_scope_arg->loc != Py_None)) {
      return -1;
    }
    if (scan_name != Py_None) {
      const char* text = PyUnicode_Check(scan_name) ? PyUnicode_AsUTF8(scan_name)
                                                    : PyBytes_AS_STRING(scan_name);
      // text is null when a str cannot be encoded as UTF-8, and the exception is then already set.
      // A name has to begin with a colon: ":x" passes, "x" fails, and so does an empty name, whose
      // first byte is the terminating zero.
      if (!text || !DebugCheck(text[0] == ':')) return -1;
    }
  }
  // Starts as None and stays so when no scan name is given, so the stores below need no separate
  // case.
  Ref name = Ref::borrow(scan_name);
  if (scan_name != Py_None) {
    Ref text(textkit::gShared.AsStr(scan_name, nullptr));
    if (!text) return -1;
    // Interning is required, not just a saving: KeyPartsEqual compares scan names by identity. Two
    // equal names left as separate objects would make equal keys compare unequal.
    name.reset(gImp.Intern(text.get()));
    if (!name) return -1;
  }
  extkit::SetField(self->for_scope, for_scope);
  extkit::SetField(self->scan_name, name.get());
  extkit::SetField(self->scanned_scope, scanned_scope);
  // Running __init__ again on a key can change its fields, so a hash cached from the old ones must
  // be dropped here. Key_hash then computes a new one on its next call.
  self->_cached_hash_value = gState._kInvalidHashValue;
  return 0;
}

// A key with its fields None, as allocation leaves it.
CScopeRecKey* NewKey(PyTypeObject* type) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CScopeRecKey* self = AsKey(o);
  self->vtab = &kScopeRecKeyVtab;
  // None rather than null, so that comparison and repr can use the fields of a key that was
  // allocated but not yet initialised.
  self->for_scope = Py_NewRef(Py_None);
  self->scan_name = Py_NewRef(Py_None);
  self->scanned_scope = Py_NewRef(Py_None);
  self->_cached_hash_value = 0;
  return self;
}

// The arguments are ignored here; __init__ receives the same ones and fills the fields.
PyObject* Key_new(PyTypeObject* type, PyObject*, PyObject*) { return Obj(NewKey(type)); }

// The constructor's form: the scopes as given (None stays the None object).
int KeyInitForm(CScopeRecKey* self, PyObject* for_scope, PyObject* scan_name,
                PyObject* scanned_scope) {
  return Key_Init(self, reinterpret_cast<symrec::CScope*>(for_scope), scan_name,
                  reinterpret_cast<symrec::CScope*>(scanned_scope));
}

// The key type is declared without the collector flag, so there is nothing to untrack before the
// memory is freed.
void Key_dealloc(PyObject* o) {
  CScopeRecKey* self = AsKey(o);
  Py_CLEAR(self->for_scope);
  Py_CLEAR(self->scan_name);
  Py_CLEAR(self->scanned_scope);
  Py_TYPE(o)->tp_free(o);
}

// Hashes the tuple of the three fields and keeps the result in the key. That is sound because
// Python code can read the fields but not rebind them, and Key_Init drops the cached value when it
// stores new ones.
Py_hash_t Key_hash(PyObject* o) {
  CScopeRecKey* self = AsKey(o);
  if (self->_cached_hash_value != gState._kInvalidHashValue) return self->_cached_hash_value;
  // The tuple covers the same three fields that equality compares, so equal keys get equal hashes
  // as long as the scopes themselves keep that rule.
  Ref fields(PyTuple_Pack(3, self->for_scope, self->scan_name, self->scanned_scope));
  if (!fields) return -1;
  const Py_hash_t h = PyObject_Hash(fields.get());
  // -1 is the runtime's mark for a failed hash. It is returned without being cached, so a later
  // call tries again.
  if (h == -1) return -1;
  self->_cached_hash_value = h;
  return h;
}

// The three-part equality: the value of the last part evaluated.
PyObject* KeyPartsEqual(CScopeRecKey* a, CScopeRecKey* b) {
  Ref r(PyObject_RichCompare(a->for_scope, b->for_scope, Py_EQ));
  if (!r) return nullptr;
  const int t = Truth(r.get());
  if (t < 0) return nullptr;
  // The first false part decides, and its own result object is handed back rather than a fresh
  // False.
  if (!t) return r.release();
  // An identity test is enough, since Key_Init interned both names and None is a single object. It
  // also cannot fail or run Python code.
  if (a->scan_name != b->scan_name) Py_RETURN_FALSE;
  return PyObject_RichCompare(a->scanned_scope, b->scanned_scope, Py_EQ);
}

// The <= chain: the value of the last part evaluated, stopping at the first true one.
PyObject* KeyPartsLess(CScopeRecKey* a, CScopeRecKey* b) {
  PyObject* CScopeRecKey::* parts[] = {&CScopeRecKey::for_scope, &CScopeRecKey::scan_name,
                                       &CScopeRecKey::scanned_scope};
  Ref r;
  for (auto part : parts) {
    r.reset(PyObject_RichCompare(a->*part, b->*part, Py_LT));
    if (!r) return nullptr;
    const int t = Truth(r.get());
    if (t < 0) return nullptr;
    if (t) break;
  }
  return r.release();
}

PyObject* Key_richcompare(PyObject* a, PyObject* b, int op) {
  const bool both = Py_IS_TYPE(a, &gScopeRecKeyType) && Py_IS_TYPE(b, &gScopeRecKeyType);
  switch (op) {
    case Py_EQ:
      if (!both) Py_RETURN_FALSE;
      // The same object equals itself without asking the scopes, so no comparison method runs and
      // none can fail.
      if (a == b) Py_RETURN_TRUE;
      return KeyPartsEqual(AsKey(a), AsKey(b));
    case Py_NE: {
      // A value that is not a key differs from every key.
      if (!both) Py_RETURN_TRUE;
      if (a == b) Py_RETURN_FALSE;
      // Inequality is the negation of the same three-part test, so == and != cannot disagree about
      // two keys.
      Ref eq(KeyPartsEqual(AsKey(a), AsKey(b)));
      if (!eq) return nullptr;
      const int t = Truth(eq.get());
      if (t < 0) return nullptr;
      return PyBool_FromLong(!t);
    }
    case Py_LE:
      if (!both) Py_RETURN_TRUE;
      return KeyPartsLess(AsKey(a), AsKey(b));
    default:
      // Python then tries the mirrored operator on the other operand. So a >= b still gets an
      // answer, from b <= a, while a < b and a > b raise TypeError, and so does sorting a list of
      // keys, which uses <.
      Py_RETURN_NOTIMPLEMENTED;
  }
}

PyObject* Key_repr(PyObject* o) {
  CScopeRecKey* self = AsKey(o);
  return PyUnicode_FromFormat("CScopeRecKey(%R, %R, %R)", self->for_scope, self->scan_name,
                              self->scanned_scope);
}

// The members are read-only because the hash is cached: a field rebound while the key sits in a
// dict or set would leave the key filed under its old hash.
PyMemberDef gKeyMembers[] = {
    {"for_scope", Py_T_OBJECT_EX, offsetof(CScopeRecKey, for_scope), Py_READONLY, nullptr},
    {"scan_name", Py_T_OBJECT_EX, offsetof(CScopeRecKey, scan_name), Py_READONLY, nullptr},
    {"scanned_scope", Py_T_OBJECT_EX, offsetof(CScopeRecKey, scanned_scope), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// The C++ way to make a key, without the argument conversion of the Python constructor. Returns a
// new reference, or null with an exception; a key whose initialisation fails is released by the
// Ref. None for a scope is passed as the None object cast to the scope type, not as a null
// pointer.
PyObject* ScopeRecKey(symrec::CScope* for_scope, PyObject* scan_name,
                      symrec::CScope* scanned_scope) {
  Ref key(Obj(NewKey(&gScopeRecKeyType)));
  if (!key || Key_Init(AsKey(key.get()), for_scope, scan_name, scanned_scope) < 0) return nullptr;
  return key.release();
}

namespace {

// The scopes as given (None stays the None object).
PyObject* ScopeRecKeyForm(PyObject* for_scope, PyObject* scan_name, PyObject* scanned_scope) {
  return ScopeRecKey(reinterpret_cast<symrec::CScope*>(for_scope), scan_name,
                     reinterpret_cast<symrec::CScope*>(scanned_scope));
}

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

}  // namespace

const CScopeRecKey_vtab kScopeRecKeyVtab = {Key_Init};

// Only the name, size and flags are set here. PublishRecordClasses fills in the slots before the
// type is published.
PyTypeObject gScopeRecKeyType = extkit::StaticType(
    "pysource.scoperec.CScopeRecKey", sizeof(CScopeRecKey), Py_TPFLAGS_DEFAULT);

// ---------------------------------------------------------------------------
// CScopeRec: construction and the attribute layer.

namespace {

// Every object field of a record: None in a fresh one, released with the record; the
// collector visits and sets to None all but the three that only ever hold an exact str
// or bytes, or None (their writers check the type), which take part in no cycle.
using RecordFields =
    extkit::GcFields<&CScopeRec::key, &CScopeRec::disk_mtime, &CScopeRec::type_equivs,
                     &CScopeRec::_domains, &CScopeRec::inst_type_equivs,
                     &CScopeRec::_inst_domains,
                     extkit::kUncollected<&CScopeRec::specialized_cls_name>,
                     &CScopeRec::scopes_seen, &CScopeRec::resolved_imports,
                     extkit::kUncollected<&CScopeRec::_serialized_data>,
                     &CScopeRec::_merged_info_list,
                     extkit::kUncollected<&CScopeRec::scope_ibytes>, &CScopeRec::merged_keys,
                     &CScopeRec::import_all_set>;

// tp_alloc hands back zeroed memory, so the int flags and scope_kind start at 0. The object fields
// must go from null to None at once, because the rest of the code tests for None and does not
// expect null.
CScopeRec* NewRecord(PyTypeObject* type) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CScopeRec* self = AsRec(o);
  self->vtab = &kScopeRecVtab;
  RecordFields::SetNone(self);
  return self;
}

PyObject* Rec_new(PyTypeObject* type, PyObject*, PyObject*) { return Obj(NewRecord(type)); }


// The kind of the record's scope: module, instance, or the def or class kind of its
// own info bytes; 0 for anything else.  -1 with an exception set.
// An exact CScope's two predicates are the tests of its name that its methods make, so
// they are made without a method call.
int DeriveScopeKind(CScopeRec* self) {
  Ref for_scope(AttrOf(self->key, S.for_scope));
  if (!for_scope) return -1;
  // The direct tests are used for the exact class alone. A subclass could override either method,
  // so its instances go through the method call.
  auto* exact = Py_IS_TYPE(for_scope.get(), symrec::gShared.scope.type)
                    ? reinterpret_cast<symrec::CScope*>(for_scope.get())
                    : nullptr;
  struct Predicate {
    PyObject* method;
    int (*test)(PyObject* name);
    int kind;
  };
  // The order matters: the module test comes first, and the first predicate that holds fixes the
  // kind, whatever the info bytes say.
  for (const Predicate& p :
       {Predicate{S.IsTopLevelModule, symrec::IsTopLevelModuleScope,
                  *sharedlayouts::gSymrec.kModuleKind},
        Predicate{S.IsInstance, gImp.IsInstanceScope, *sharedlayouts::gSymrec.kInstanceKind}}) {
    const auto [method, test, kind] = p;
    int t;
    if (exact) {
      t = test(exact->name);
    } else {
      Ref r(PyObject_CallMethodNoArgs(for_scope.get(), method));
      if (!r) return -1;
      t = Truth(r.get());
    }
    // A failed direct test and a failed truth test of a method's result both arrive here as a
    // negative number.
    if (t < 0) return -1;
    if (t) {
      self->scope_kind = static_cast<signed char>(kind);
      return 0;
    }
  }
  PyObject* ibytes = self->scope_ibytes;
  // With no info bytes there is nothing to read a kind from, and the record keeps kind 0. This is
  // not an error.
  if (PyBytes_Check(ibytes) && PyBytes_GET_SIZE(ibytes) == 0) return 0;
  // Reached by a None value when the scope is neither a module nor an instance. For those two
  // kinds the loop has already returned, so the bytes are not looked at.
  if (!PyBytes_Check(ibytes)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(ibytes)->tp_name);
    return -1;
  }
  // The kind is the character after a leading colon, so b":X..." reads as X. The four kinds tested
  // below are kept; another code leaves scope_kind alone.
  const char kind = symrec::GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  if (kind == *sharedlayouts::gSymrec.kClassKind || kind == *sharedlayouts::gSymrec.kFunctionKind || kind == *sharedlayouts::gSymrec.kMethodKind ||
      kind == *sharedlayouts::gSymrec.kUnboundMethodKind) {
    self->scope_kind = static_cast<signed char>(kind);
  }
  return 0;
}

// Stores None in a field of a record; one that holds None already, as in a new record,
// is left as it is.
void ResetToNone(PyObject*& field) {
  if (field != Py_None) extkit::SetField(field, Py_None);
}

// The constructor's steps, in order; fields set before a failing step keep their
// new values.
int InitRecord(CScopeRec* self, PyObject* key, PyObject* scope_ibytes, PyObject* disk_mtime,
               PyObject* incomplete, PyObject* does_not_exist) {
  // A debug check on the caller. The test further down, made before the value is stored, does not
  // depend on debug checks.
  if (!extkit::DebugCheck(PyBytes_Check(scope_ibytes))) return -1;
  if (!extkit::CheckInstanceArg(key, &gScopeRecKeyType, "key", true)) return -1;
  extkit::SetField(self->key, key);
  extkit::SetField(self->disk_mtime, disk_mtime);
  // type_equivs is the one mapping a new record gets at once. The other three stay None until a
  // merge has something to put in them, see EnsureDict.
  Ref equivs(PyDict_New());
  if (!equivs) return -1;
  Py_SETREF(self->type_equivs, equivs.release());
  ResetToNone(self->_domains);
  ResetToNone(self->inst_type_equivs);
  ResetToNone(self->_inst_domains);
  ResetToNone(self->specialized_cls_name);
  // A truth test can run Python code and fail, so the result goes into a local first and the flag
  // keeps its old value on failure.
  const int missing = Truth(does_not_exist);
  if (missing < 0) return -1;
  self->does_not_exist = missing;
  const int partial = Truth(incomplete);
  if (partial < 0) return -1;
  self->incomplete = partial;
  ResetToNone(self->scopes_seen);
  self->depends_transient = 0;
  ResetToNone(self->resolved_imports);
  ResetToNone(self->_serialized_data);
  // Exact bytes or None is a rule of this field: it is listed among the uncollected ones, and an
  // instance of a bytes subclass could carry attributes that form a cycle.
  if (scope_ibytes != Py_None && !PyBytes_CheckExact(scope_ibytes)) {
    extkit::RaiseExpected("bytes", scope_ibytes);
    return -1;
  }
  extkit::SetField(self->scope_ibytes, scope_ibytes);
  // Must come before DeriveScopeKind, which writes the field only on a match. Without it a second
  // __init__ with another scope could keep the kind of the first. scope_ibytes must be stored
  // before the call too, because the call reads it.
  self->scope_kind = 0;
  if (DeriveScopeKind(self) < 0) return -1;
  // Many records can share this one frozenset because it cannot be changed. MergeScopeRecSeq and
  // Copy replace the reference instead of adding to the set.
  extkit::SetField(self->merged_keys, gState.kEmptyFrozenset);
  self->from_import_star = 0;
  ResetToNone(self->import_all_set);
  return 0;
}

PyObject* Rec_repr(PyObject* o) {
  CScopeRec* self = AsRec(o);
  return PyUnicode_FromFormat("CScopeRec(%R, %S, %s)", self->key, self->disk_mtime,
                              self->incomplete ? "True" : "False");
}

// The boolean attributes: any value stored by its truth, deletion refused.
struct FlagField {
  // Each descriptor holds the offset of an int member. The getter and setter receive it as their
  // closure, so one pair of functions serves the four flags.
  Py_ssize_t offset;
};

// The member at the offset must really be an int, since the address is reinterpreted without a
// check. scope_kind is a signed char and therefore has a getter of its own.
int& FlagAt(PyObject* self, void* closure) {
  return *reinterpret_cast<int*>(reinterpret_cast<char*>(self) +
                                 static_cast<const FlagField*>(closure)->offset);
}

PyObject* GetFlag(PyObject* self, void* closure) { return PyBool_FromLong(FlagAt(self, closure)); }

int SetFlag(PyObject* self, PyObject* value, void* closure) {
  // The runtime passes a null value for `del rec.attr`. A C flag has no unset state, so deletion
  // is refused.
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  // The value is tested before the write, so an object whose truth test raises leaves the flag
  // unchanged. What is stored is 0 or 1, for example 1 for the string "no".
  const int t = Truth(value);
  if (t < 0) return -1;
  FlagAt(self, closure) = t;
  return 0;
}

PyObject* GetScopeKind(PyObject* self, void*) { return PyLong_FromLong(AsRec(self)->scope_kind); }

const extkit::ObjectField kTypeEquivsField{offsetof(CScopeRec, type_equivs), &PyDict_Type, "dict"};
const extkit::ObjectField kDomainsField{offsetof(CScopeRec, _domains), &PyDict_Type, "dict"};
const extkit::ObjectField kInstTypeEquivsField{offsetof(CScopeRec, inst_type_equivs),
                                               &PyDict_Type, "dict"};
const extkit::ObjectField kInstDomainsField{offsetof(CScopeRec, _inst_domains), &PyDict_Type,
                                            "dict"};
const extkit::ObjectField kSpecializedField{offsetof(CScopeRec, specialized_cls_name),
                                            &PyUnicode_Type, "str"};
const extkit::ObjectField kScopesSeenField{offsetof(CScopeRec, scopes_seen), &PySet_Type, "set"};
const extkit::ObjectField kResolvedImportsField{offsetof(CScopeRec, resolved_imports),
                                                &PyFrozenSet_Type, "frozenset"};
const FlagField kDoesNotExistFlag{offsetof(CScopeRec, does_not_exist)};
const FlagField kIncompleteFlag{offsetof(CScopeRec, incomplete)};
const FlagField kDependsTransientFlag{offsetof(CScopeRec, depends_transient)};
const FlagField kFromImportStarFlag{offsetof(CScopeRec, from_import_star)};

// PyGetSetDef wants a non-const closure pointer. FlagAt turns it back into a const one, so the
// descriptors are not written through it.
void* Closure(const void* p) { return const_cast<void*>(p); }

// does_not_exist and depends_transient can be assigned from Python. incomplete, from_import_star
// and scope_kind have no setter, so assigning to them raises AttributeError; C++ code here changes
// them through the layout.
PyGetSetDef gRecGetSets[] = {
    extkit::ObjectFieldDef("type_equivs", &kTypeEquivsField, nullptr),
    extkit::ObjectFieldDef("_domains", &kDomainsField, nullptr),
    extkit::ObjectFieldDef("inst_type_equivs", &kInstTypeEquivsField, nullptr),
    extkit::ObjectFieldDef("_inst_domains", &kInstDomainsField, nullptr),
    {"does_not_exist", GetFlag, SetFlag, nullptr, Closure(&kDoesNotExistFlag)},
    {"incomplete", GetFlag, nullptr, nullptr, Closure(&kIncompleteFlag)},
    extkit::ObjectFieldDef("specialized_cls_name", &kSpecializedField, nullptr),
    extkit::ObjectFieldDef("scopes_seen", &kScopesSeenField, nullptr),
    {"depends_transient", GetFlag, SetFlag, nullptr, Closure(&kDependsTransientFlag)},
    extkit::ObjectFieldDef("resolved_imports", &kResolvedImportsField, nullptr),
    {"scope_kind", GetScopeKind, nullptr, nullptr, nullptr},
    {"from_import_star", GetFlag, nullptr, nullptr, Closure(&kFromImportStarFlag)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Read-only stops rebinding, not mutation: a set held in import_all_set can still be changed in
// place by whoever holds it.
#define SCOPEREC_READONLY(field) \
  {#field, Py_T_OBJECT_EX, offsetof(CScopeRec, field), Py_READONLY, nullptr}
PyMemberDef gRecMembers[] = {SCOPEREC_READONLY(key),
                             SCOPEREC_READONLY(disk_mtime),
                             SCOPEREC_READONLY(_serialized_data),
                             SCOPEREC_READONLY(_merged_info_list),
                             SCOPEREC_READONLY(scope_ibytes),
                             SCOPEREC_READONLY(merged_keys),
                             SCOPEREC_READONLY(import_all_set),
                             {nullptr, 0, 0, 0, nullptr}};
#undef SCOPEREC_READONLY

// ---------------------------------------------------------------------------
// Dict access that also serves a field a C writer filled with another mapping.

// d.get(key) into *out (null when missing): 1 found, 0 missing, -1 failed.  `dflt_name`
// is the method a None `d` fails on.
int MapGet(PyObject* d, PyObject* key, Ref* out) {
  if (PyDict_Check(d)) {
    PyObject* v = nullptr;
    // PyDict_GetItemRef gives a new reference and sets v to null when the key is missing or the
    // lookup fails, so *out is left empty in those cases.
    const int found = PyDict_GetItemRef(d, key, &v);
    out->reset(v);
    return found;
  }
  if (d == Py_None) {
    RaiseNoneAttribute("get");
    return -1;
  }
  out->reset(PyObject_CallMethodObjArgs(d, S.get, key, Py_None, nullptr));
  if (!*out) return -1;
  if (out->get() == Py_None) {
    out->reset();
    return 0;
  }
  return 1;
}

// Returns 0, or -1 with an exception. The None case is a real one: a record's instance dicts and
// _domains are None until created, and SetInfoBytes or SetDomainSeq on such a field fails here.
int MapSet(PyObject* d, PyObject* key, PyObject* value) {
  if (d == Py_None) {
    extkit::RaiseNotSubscriptable(Py_None);
    return -1;
  }
  return PyObject_SetItem(d, key, value);
}

// Calls fn(key, value) for each item of `d` (borrowed references, kept alive for the
// call), in its iteration order; a None `d` fails as its items() would.
template <class Fn>
int ForEachItem(PyObject* d, Fn&& fn) {
  // fn may run code that rebinds the field `d` was read from. This reference keeps the mapping
  // alive until the walk is over.
  Ref keep = Ref::borrow(d);
  if (PyDict_Check(d)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // PyDict_Next does not allow keys to be added or removed during the walk. fn may write to
    // another dict, or replace the value of a key already present, but must not change the size of
    // this one.
    while (PyDict_Next(d, &pos, &k, &v)) {
      // The pair from PyDict_Next is borrowed from the dict. Holding both keeps them valid if fn
      // causes the entry to be replaced.
      Ref key = Ref::borrow(k), value = Ref::borrow(v);
      if (fn(key.get(), value.get()) < 0) return -1;
    }
    return 0;
  }
  if (d == Py_None) {
    RaiseNoneAttribute("items");
    return -1;
  }
  Ref items(PyObject_CallMethodNoArgs(d, S.items));
  if (!items) return -1;
  Ref it(PyObject_GetIter(items.get()));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref pair[2];
    if (!extkit::UnpackExactly(item.get(), 2, pair) || fn(pair[0].get(), pair[1].get()) < 0) {
      return -1;
    }
  }
  // PyIter_Next returns null both at the end and on failure. The pending exception tells the two
  // apart.
  return PyErr_Occurred() ? -1 : 0;
}

// Calls fn(key) for each key of `d`.
template <class Fn>
int ForEachKey(PyObject* d, Fn&& fn) {
  if (PyDict_Check(d)) return ForEachItem(d, [&](PyObject* k, PyObject*) { return fn(k); });
  Ref it(PyObject_GetIter(d));
  if (!it) return -1;
  while (Ref key{PyIter_Next(it.get())}) {
    if (fn(key.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// An info-bytes or domain value as the merges read it: bytes or None.
bool CheckBytesValue(PyObject* v) {
  if (v == Py_None || PyBytes_CheckExact(v)) return true;
  extkit::RaiseExpected("bytes", v);
  return false;
}

// ---------------------------------------------------------------------------
// Lookups.

PyObject* GetDomainSeqIn(PyObject* domains, PyObject* symbol) {
  // The conversion lets a symbol given as bytes find the entry stored under the str. It runs
  // before the None test, so a symbol that cannot be converted fails even when the record has no
  // domains.
  Ref name(textkit::gShared.AsStr(symbol, nullptr));
  if (!name) return nullptr;
  if (domains == Py_None) return PyTuple_New(0);
  Ref value;
  const int found = MapGet(domains, name.get(), &value);
  if (found < 0) return nullptr;
  if (!found || value.get() == Py_None) return PyTuple_New(0);
  if (!PyBytes_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'",
                 Py_TYPE(value.get())->tp_name);
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(value.get());
  const Py_ssize_t n = PyBytes_GET_SIZE(value.get());
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Py_ssize_t start = 0;
  // The loop runs one step past the last byte so that the end closes the final piece. For b"a;b"
  // it cuts at i = 1, giving "a", and at i = 3, giving "b". Empty pieces are kept: b"a;" gives "a"
  // and "", and b"" gives one empty string.
  for (Py_ssize_t i = 0; i <= n; ++i) {
    if (i < n && p[i] != ';') continue;
    Ref piece(PyBytes_FromStringAndSize(p + start, i - start));
    if (!piece) return nullptr;
    Ref text(textkit::gShared.AsStr(piece.get(), nullptr));
    if (!text || PyList_Append(result.get(), text.get()) < 0) return nullptr;
    start = i + 1;
  }
  return result.release();
}

PyObject* Rec_GetInfoBytes(CScopeRec* self, PyObject* name, const GetInfoBytesArgs* opt) {
  return CScopeRec_GetInfoBytes(self, name, opt);
}

PyObject* Rec_GetDomainSeq(CScopeRec* self, PyObject* symbol) {
  return GetDomainSeqIn(self->_domains, symbol);
}

PyObject* Rec_GetInstDomainSeq(CScopeRec* self, PyObject* symbol) {
  return GetDomainSeqIn(self->_inst_domains, symbol);
}

// Replaces whatever the name had; nothing is joined. The value's type is not tested here, but the
// merges refuse one that is neither bytes nor None when they read it.
int SetInfoBytes(CScopeRec* self, PyObject* name, PyObject* ibytes, int inst) {
  Ref key(textkit::gShared.AsStr(name, nullptr));
  if (!key) return -1;
  // The temporary reference lives until the end of the full expression, so the dict stays alive if
  // the assignment runs code that rebinds the field.
  return MapSet(Ref::borrow(inst ? self->inst_type_equivs : self->type_equivs).get(), key.get(),
                ibytes);
}

int SetDomainSeq(CScopeRec* self, PyObject* name, PyObject* domain_seq, int inst) {
  Ref key(textkit::gShared.AsStr(name, nullptr));
  if (!key) return -1;
  // The items must be bytes-like, since a bytes join raises TypeError for str. GetDomainSeqIn
  // gives back str, so its result has to be encoded before it can be stored again.
  Ref joined(PyBytes_Join(S.semicolon, domain_seq));
  if (!joined) return -1;
  return MapSet(Ref::borrow(inst ? self->_inst_domains : self->_domains).get(), key.get(),
                joined.get());
}

// Whether the record holds data that is not on disk: a modification time that is no
// real one, or a transient dependency.
int IsTransient(CScopeRec* self) {
  const double mtime = PyFloat_AsDouble(self->disk_mtime);
  // -1.0 is both a possible time and the error mark of PyFloat_AsDouble, so the pending exception
  // decides. A real -1.0 goes on and counts as transient.
  if (mtime == -1.0 && PyErr_Occurred()) return -1;
  // A time of 1.0 or less is not taken as a real one: 0.0 and 1.0 both give 1. For a larger time,
  // such as 2.0, the answer is the flag that MergeScopesSeen sets.
  return mtime > 1.0 ? self->depends_transient : 1;
}

// ---------------------------------------------------------------------------
// Merging.

// target[name] = JoinInfoBytes(target.get(name, b""), value) for each item of `source`.
// A name new to the target takes the source's value itself, which is what the join of
// an empty value gives; into an empty target that is a copy of the source.
int JoinInto(PyObject* target, PyObject* source) {
  // Joining can run other code. The target must outlive it even if the record's field is rebound
  // meanwhile.
  Ref keep = Ref::borrow(target);
  if (PyDict_CheckExact(target) && PyDict_CheckExact(source)) {
    Ref keep_source = Ref::borrow(source);
    if (PyDict_GET_SIZE(target) == 0) {
      // The values are looked at before anything is copied, because a bulk update would let a
      // wrong type through. When one is found, the loop below runs instead: it stores the items
      // before the bad one and raises on reaching it.
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      bool all_bytes = true;
      while (all_bytes && PyDict_Next(source, &pos, &k, &v)) all_bytes = v == Py_None || PyBytes_CheckExact(v);
      if (all_bytes) return PyDict_Update(target, source);
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // New names are added to the target while the source is walked. If both are the same dict no
    // key is new, so only values are replaced, which PyDict_Next allows.
    while (PyDict_Next(source, &pos, &k, &v)) {
      Ref name = Ref::borrow(k), value = Ref::borrow(v);
      if (!CheckBytesValue(v)) return -1;
      PyObject* old = nullptr;
      // One call does both the lookup and the insertion: 0 means the name was new and now has the
      // source's value, 1 means it was there and `old` is its value, with a reference to release.
      const int found = PyDict_SetDefaultRef(target, k, v, &old);
      if (found < 0) return -1;
      Ref old_value(old);
      if (!found) continue;
      if (!CheckBytesValue(old)) return -1;
      Ref joined(gImp.JoinInfoBytes(old, v));
      if (!joined || PyDict_SetItem(target, k, joined.get()) < 0) return -1;
    }
    return 0;
  }
  // The path for other mappings and for dict subclasses. It goes through their own methods, so
  // overridden access is respected.
  return ForEachItem(source, [&](PyObject* name, PyObject* value) {
    if (!CheckBytesValue(value)) return -1;
    Ref old;
    const int found = MapGet(target, name, &old);
    if (found < 0) return -1;
    // A missing name is joined as empty bytes. The exact-dict path skips that join and stores the
    // value itself.
    if (!found) old = Ref::borrow(S.empty_bytes);
    if (!CheckBytesValue(old.get())) return -1;
    Ref joined(gImp.JoinInfoBytes(old.get(), value));
    if (!joined) return -1;
    return MapSet(target, name, joined.get());
  });
}

// The for-scope of a record's key and its location (new references), read directly
// from the layouts where they are the classes' own, else through the attributes.
bool ScopeAndLoc(CScopeRec* rec, Ref* scope, Ref* loc) {
  PyObject* key = rec->key;
  if (Py_IS_TYPE(key, &gScopeRecKeyType)) {
    *scope = Ref::borrow(AsKey(key)->for_scope);
  } else {
    scope->reset(AttrOf(key, S.for_scope));
    if (!*scope) return false;
  }
  // The layout may be read only once the object is known to be a scope. Another object, None
  // included, goes through AttrOf, which raises when it has no loc.
  if (IsScope(scope->get())) {
    *loc = Ref::borrow(reinterpret_cast<symrec::CScope*>(scope->get())->loc);
  } else {
    loc->reset(AttrOf(scope->get(), S.loc));
  }
  return static_cast<bool>(*loc);
}

// The bytes of the non-nested search's table, as a string for the library's search of
// a run without them.
constexpr char kBracketOrQuoteChars[] = "()[]{}\"'";
// Compares the string with the search's own table, byte by byte, at compile time, so changing one
// without the other stops the build. Byte 0 is left out of the loop because it ends the string,
// and is tested by itself at the end.
static_assert([] {
  for (int c = 1; c < 256; ++c) {
    bool listed = false;
    for (const char* q = kBracketOrQuoteChars; *q; ++q) {
      listed |= static_cast<unsigned char>(*q) == c;
    }
    if (listed != quickget::kBracketOrQuoteBytes[static_cast<size_t>(c)]) return false;
  }
  return !quickget::kBracketOrQuoteBytes[0];
}());

// One name's merge done on the bytes of its values, with no object per entry: the
// entries are spans of the values' bytes or of `prefixed_`, where the entries that take a
// prefix are written.  What it gives is what the split, prefix and join of the entry
// objects give.
class SpanMerge {
 public:
  // Starts a new name: Clear, then AddEntries for the old and the new value, Prefix where needed,
  // then JoinDistinctSorted. The spans point into the values' own memory, so both bytes objects
  // must stay alive until the join. clear() keeps the capacity, so later names reuse the storage.
  void Clear() {
    spans_.clear();
    prefixed_.clear();
  }

  // The entries of the exact bytes `value`: its parts between the ";" outside brackets
  // and string literals, a last part left empty dropped, as the non-nested split gives
  // them; a value with no ";" anywhere is its one entry.  0, or -1 with an exception.
  int AddEntries(PyObject* value) {
    const char* p = PyBytes_AS_STRING(value);
    const Py_ssize_t n = PyBytes_GET_SIZE(value);
    if (!std::memchr(p, ';', static_cast<size_t>(n))) {
      // Covers an empty value too: it gives one empty entry, not none.
      spans_.push_back({p, 0, n});
      return 0;
    }
    // A bracket or quote anywhere makes the split a nested one.  The bytes end with a
    // zero byte, so the search of the run before one stops at the end; it stops at a
    // zero byte inside too, and goes on after it.
    bool nested = false;
    for (Py_ssize_t i = 0; i < n && !nested; ++i) {
      i += static_cast<Py_ssize_t>(std::strcspn(p + i, kBracketOrQuoteChars));
      nested = i < n && p[i] != 0;
    }
    Py_ssize_t m = 0;
    if (!nested) {
      // Every ";" separates; a last part left empty is dropped.
      while (const void* hit = std::memchr(p + m, ';', static_cast<size_t>(n - m))) {
        const Py_ssize_t i = static_cast<const char*>(hit) - p;
        // A part that is empty in the middle is kept. b"a;;b" gives "a", "" and "b", while b"a;"
        // gives just "a".
        spans_.push_back({p, m, i - m});
        m = i + 1;
      }
    } else {
      // The nested case leaves the choice of separators to the search, which passes over those
      // inside brackets or literals. In b"f(a;b);c" the cut is at 6, not at 3, giving "f(a;b)" and
      // "c".
      quickget::tNonNestedStruct state;
      if (quickget::InitNonNestedStruct(&state, p, ";", 1, 0, n) < 0) return -1;
      for (;;) {
        const int64_t found = quickget::FindNextNonNestedStruct(&state);
        // -2 is a failure with an exception set. Another negative value means there are no more
        // separators, and the rest becomes the last entry below.
        if (found == -2) return -1;
        if (found < 0) break;
        spans_.push_back({p, m, found - m});
        m = found + 1;
      }
    }
    // m is the start of what follows the last separator. When the value ends with one, m equals n
    // and no empty entry is added.
    if (m < n) spans_.push_back({p, m, n - m});
    return 0;
  }

  // The number of entries so far, and the bytes of entry `i`.
  size_t Size() const { return spans_.size(); }
  // Only for an entry that Prefix has not rewritten. After that its base is null and its bytes are
  // in prefixed_, which this does not resolve.
  void Entry(size_t i, const char** p, Py_ssize_t* n) const {
    *p = spans_[i].base + spans_[i].at;
    *n = spans_[i].n;
  }

  // Entry `i` replaced by `location_part` (bytes, or null) and, unless the entry keeps
  // its own, the scope prefix for `scope_utf8` (bytes, or None for none), as
  // PrefixWithLocationAndScope with no location and the location part before it give.
  // 0, or -1 with an exception.
  int Prefix(size_t i, PyObject* location_part, PyObject* scope_utf8) {
    // p points into one of the value objects, not into prefixed_. The appends below may move the
    // buffer without disturbing it. For the same reason Prefix may be called at most once per
    // entry.
    const char* p;
    Py_ssize_t n;
    Entry(i, &p, &n);
    // The new entry's place is kept as an offset, because a pointer into the buffer would go stale
    // when a later entry makes it grow.
    const auto at = static_cast<Py_ssize_t>(prefixed_.size());
    if (location_part) {
      prefixed_.append(PyBytes_AS_STRING(location_part),
                       static_cast<size_t>(PyBytes_GET_SIZE(location_part)));
    }
    if (scope_utf8 != Py_None && !PyBytes_CheckExact(scope_utf8)) {
      // Not the bytes a scope name encodes to: the prefix is asked for on an object.
      Ref entry(PyBytes_FromStringAndSize(p, n));
      if (!entry) return -1;
      Ref stored(gImp.PrefixWithLocationAndScope(entry.get(), Py_None, scope_utf8));
      if (!stored) return -1;
      if (!PyBytes_Check(stored.get())) {
        extkit::RaiseExpected("bytes", stored.get());
        return -1;
      }
      prefixed_.append(PyBytes_AS_STRING(stored.get()),
                       static_cast<size_t>(PyBytes_GET_SIZE(stored.get())));
      spans_[i] = {nullptr, at, static_cast<Py_ssize_t>(prefixed_.size()) - at};
      return 0;
    }
    // Entries whose code is one of these four letters get no scope prefix, though they still take
    // the location part. The test for a zero byte is needed: strchr also matches the terminator of
    // its string, so an entry of ':' and a zero byte would pass otherwise.
    const bool own_kind = n >= 2 && p[0] == ':' && p[1] != 0 && std::strchr("btBT", p[1]);
    if (!own_kind && scope_utf8 != Py_None) {
      const char* sn = PyBytes_AS_STRING(scope_utf8);
      const Py_ssize_t sl = PyBytes_GET_SIZE(scope_utf8);
      // The search's checks refuse a zero byte in the entry, as they do for an entry of
      // its own; they are made here, where the search itself is not always needed.
      if (!extkit::DebugCheck(!std::memchr(p, 0, static_cast<size_t>(n)))) return -1;
      // If the scope part is already there it is not written twice. Otherwise, with scope name X,
      // the entry ":a b" becomes ":sX :a b", after the location part if there is one.
      const int present = quickget::NonNestedFromStartsWith(p, n, ":s", 2, sn, sl);
      if (present < 0) return -1;
      if (!present) {
        prefixed_.append(":s", 2);
        prefixed_.append(sn, static_cast<size_t>(sl));
        prefixed_.push_back(' ');
      }
    }
    prefixed_.append(p, static_cast<size_t>(n));
    // From here on the entry lives in prefixed_, which the null base marks. JoinDistinctSorted
    // adds the buffer's address back.
    spans_[i] = {nullptr, at, static_cast<Py_ssize_t>(prefixed_.size()) - at};
    return 0;
  }

  // b";".join(sorted(set(entries))) as a new reference, or null with an exception.
  PyObject* JoinDistinctSorted() {
    order_.clear();
    for (const Span& s : spans_) {
      // Pointers into prefixed_ are formed only now, when no more text will be added. Calling
      // Prefix after this would leave order_ with stale views.
      order_.push_back({(s.base ? s.base : prefixed_.data()) + s.at, s.n});
    }
    extkit::SortBytes(order_);
    // std::unique removes equal neighbours only, so the sort has to come first. The entries c, a,
    // c become a, c, c and then a, c, and the result is b"a;c". The sorted form also makes the
    // stored bytes independent of the order in which entries were added.
    order_.erase(std::unique(order_.begin(), order_.end(),
                             [](const extkit::ByteView& a, const extkit::ByteView& b) {
                               return extkit::CompareBytes(a, b) == 0;
                             }),
                 order_.end());
    return extkit::JoinBytes(order_, ';');
  }

 private:
  // Bytes at base + at, or at `at` of `prefixed_` when base is null: the buffer moves
  // as it grows.
  struct Span {
    const char* base;
    Py_ssize_t at, n;
  };
  std::vector<Span> spans_;
  std::vector<extkit::ByteView> order_;
  std::string prefixed_;
};

// Joins the other record's entries into type_equivs, first making them readable from this record's
// scope. Same location and scope: joined as they are. Same location, other scope: given a scope
// prefix. Other location: given a location and a scope prefix. The mappings are passed in because
// Merge uses this for the plain and the instance dicts alike.
int MergeTypeEquivs(CScopeRec* self, CScopeRec* to_merge_info, PyObject* type_equivs,
                    PyObject* to_merge_equivs) {
  Ref own_scope, own_loc, other_scope, other_loc;
  if (!ScopeAndLoc(self, &own_scope, &own_loc) ||
      !ScopeAndLoc(to_merge_info, &other_scope, &other_loc)) {
    return -1;
  }
  Ref location_part;
  // Locations are compared by identity, so the same-location cases need the same location object
  // in both keys.
  if (own_loc.get() == other_loc.get()) {
    // Scopes are interned: the same object is the same scope.
    const int same = own_scope.get() == other_scope.get()
                         ? 1
                         : PyObject_RichCompareBool(own_scope.get(), other_scope.get(), Py_EQ);
    if (same < 0) return -1;
    // Both sets of entries are relative to the same scope, so no prefix is needed. This is also
    // the path of a plain Copy, whose new record has the same for-scope.
    if (same) return JoinInto(type_equivs, to_merge_equivs);
  } else {
    Ref url(PyObject_GetAttr(other_loc.get(), S.fUrl));
    if (!url) return -1;
    Ref encoded(gImp.EncodeUrl(url.get()));
    if (!encoded) return -1;
    if (!PyBytes_Check(encoded.get())) {
      extkit::RaiseExpected("bytes", encoded.get());
      return -1;
    }
    // Built once, since it is the same for each entry of the other record. The trailing space
    // separates it from what follows. From here on a null location_part means that the two
    // locations are the same.
    location_part.reset(PyBytes_FromFormat("%s%s ", PyBytes_AS_STRING(*sharedlayouts::gSymrec.kSpecificUrlPrefix),
                                           PyBytes_AS_STRING(encoded.get())));
    if (!location_part) return -1;
  }
  Ref scope_name(AttrOf(other_scope.get(), S.name));
  if (!scope_name) return -1;
  // The name as the prefix writes it, encoded at its first use rather than per entry.
  Ref scope_name_utf8;
  // Keeps the target alive during the walk, since the callback goes on reading and writing it.
  Ref keep = Ref::borrow(type_equivs);
  // One name's entries, kept between names for their storage.
  SpanMerge merge;
  return ForEachItem(to_merge_equivs, [&](PyObject* name, PyObject* value) -> int {
    if (!CheckBytesValue(value)) return -1;
    merge.Clear();
    // Must stay in scope until the join below: the spans made from it point into its bytes.
    Ref old;
    const int found = MapGet(type_equivs, name, &old);
    if (found < 0) return -1;
    if (found && old.get() != Py_None) {
      // The old entries already belong to this record's scope, so they are added first and left
      // without a prefix.
      if (!CheckBytesValue(old.get()) || merge.AddEntries(old.get()) < 0) return -1;
    }
    if (value == Py_None) {
      // A None value has no entries: it fails as its split does.
      symrec::NonNestedSplitArgs whole;
      Ref parts(gImp.NonNestedSplit(value, S.semicolon, &whole));
      if (parts) extkit::RaiseExpected("bytes", value);
      return -1;
    }
    // Marks where the other record's entries begin. With two old entries it is 2, and the loop
    // rewrites entry 2 and later ones only.
    const size_t first = merge.Size();
    if (merge.AddEntries(value) < 0) return -1;
    for (size_t i = first; i < merge.Size(); ++i) {
      const char* p;
      Py_ssize_t n;
      merge.Entry(i, &p, &n);
      // The kind code as GetInfoBytesKind reads it from an entry of its own.
      const char kind = n >= 2 && p[0] == ':' && p[1] != 0 ? p[1] : '!';
      // Such an entry already names a location of its own, so it means the same from here and is
      // left alone.
      if (kind == *sharedlayouts::gSymrec.kSpecificUrlKind) continue;
      // Reached when the location is shared but the scopes differ. While debug checks are on, two
      // keys that hold the same scanned_scope object are refused, and that includes two keys where
      // it is None.
      if (!location_part && Py_IS_TYPE(self->key, &gScopeRecKeyType) &&
          Py_IS_TYPE(to_merge_info->key, &gScopeRecKeyType) &&
          !extkit::DebugCheck(AsKey(self->key)->scanned_scope !=
                              AsKey(to_merge_info->key)->scanned_scope)) {
        return -1;
      }
      // Within one location an entry that names its scope is already complete. When the location
      // differs it goes on, because it still needs the location part.
      if (!location_part && kind == *sharedlayouts::gSymrec.kSpecificScopeKind) continue;
      if (!scope_name_utf8) {
        // Done at the first entry that needs it, so a merge whose entries are all skipped makes no
        // encoding call.
        scope_name_utf8.reset(gImp.AsUtf8(scope_name.get(), nullptr));
        if (!scope_name_utf8) return -1;
      }
      if (merge.Prefix(i, location_part.get(), scope_name_utf8.get()) < 0) return -1;
    }
    Ref joined(merge.JoinDistinctSorted());
    if (!joined) return -1;
    return MapSet(type_equivs, name, joined.get());
  });
}

// A new empty dict in `field` when it holds None.
int EnsureDict(PyObject*& field) {
  if (field != Py_None) return 0;
  PyObject* d = PyDict_New();
  if (!d) return -1;
  Py_SETREF(field, d);
  return 0;
}

// Changes self in place and leaves to_merge as it is. scopes_seen, depends_transient,
// resolved_imports and merged_keys are not merged here; the callers see to them. Steps are not
// undone on failure, so after -1 self may hold part of the other record's facts.
int Merge(CScopeRec* self, CScopeRec* to_merge, int inst_only) {
  // The Python form lets None through as a record argument. It must be caught before the first
  // field is read from the layout.
  if (reinterpret_cast<PyObject*>(to_merge) == Py_None) {
    RaiseNoneAttribute("incomplete");
    return -1;
  }
  Ref keep_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
  Ref keep_other = Ref::borrow(reinterpret_cast<PyObject*>(to_merge));
  // One incomplete part makes the whole incomplete, and a merge does not clear that.
  // does_not_exist works the other way: it stays set only while both records have it.
  if (to_merge->incomplete) self->incomplete = 1;
  if (self->does_not_exist && !to_merge->does_not_exist) self->does_not_exist = 0;
  if (!inst_only) {
    if (MergeTypeEquivs(self, to_merge, self->type_equivs, to_merge->type_equivs) < 0) return -1;
    // A source field of None is skipped before EnsureDict runs, so self keeps None instead of
    // gaining an empty dict. type_equivs needs no such test, as InitRecord creates it.
    if (to_merge->_domains != Py_None &&
        (EnsureDict(self->_domains) < 0 || JoinInto(self->_domains, to_merge->_domains) < 0)) {
      return -1;
    }
  }
  // The instance facts are merged in both modes; inst_only leaves out just the block above.
  if (to_merge->inst_type_equivs != Py_None &&
      (EnsureDict(self->inst_type_equivs) < 0 ||
       MergeTypeEquivs(self, to_merge, self->inst_type_equivs, to_merge->inst_type_equivs) < 0)) {
    return -1;
  }
  if (to_merge->_inst_domains != Py_None &&
      (EnsureDict(self->_inst_domains) < 0 ||
       JoinInto(self->_inst_domains, to_merge->_inst_domains) < 0)) {
    return -1;
  }
  return 0;
}

// Does nothing and reports success. It fills a slot of the method table and has a Python form, and
// callers still test its result.
int FinishedBuilding(CScopeRec*) { return 0; }

}  // namespace

// The C++ way to make a record. Returns a new reference typed as the layout, or null with an
// exception; a partly initialised record is released by the Ref.
CScopeRec* MakeScopeRec(PyObject* key, PyObject* scope_ibytes, PyObject* disk_mtime,
                        PyObject* incomplete, PyObject* does_not_exist) {
  Ref rec(Obj(NewRecord(&gScopeRecType)));
  if (!rec || InitRecord(AsRec(rec.get()), key, scope_ibytes, disk_mtime, incomplete,
                         does_not_exist) < 0) {
    return nullptr;
  }
  return AsRec(rec.release());
}

namespace {

// Builds an empty record and merges self into it, so the copy gets dicts of its own. scopes_seen,
// depends_transient, resolved_imports and the serialized data are not carried over.
// from_import_star and import_all_set come from the arguments, not from self.
PyObject* Copy(CScopeRec* self, int inst_only, int keep_key, PyObject* from_import_star,
               PyObject* import_all_set, PyObject* specialized_scope_name) {
  Ref key_for_copy = Ref::borrow(self->key);
  if (!keep_key) {
    Ref for_scope(AttrOf(self->key, S.for_scope));
    if (!for_scope) return nullptr;
    // A key with just the for-scope, the form used for facts that do not come from one single
    // scan.
    key_for_copy.reset(ScopeRecKey(reinterpret_cast<symrec::CScope*>(for_scope.get()), Py_None,
                                   reinterpret_cast<symrec::CScope*>(Py_None)));
    if (!key_for_copy) return nullptr;
  }
  Ref copy(Obj(MakeScopeRec(key_for_copy.get(), self->scope_ibytes, self->disk_mtime,
                          self->incomplete ? Py_True : Py_False,
                          self->does_not_exist ? Py_True : Py_False)));
  if (!copy || Merge(AsRec(copy.get()), self, inst_only) < 0) return nullptr;
  CScopeRec* c = AsRec(copy.get());
  // Checked before storing because specialized_cls_name is an uncollected field, which must hold
  // an exact str or None.
  if (specialized_scope_name != gState._kNotSpecified && specialized_scope_name != Py_None &&
      !PyUnicode_CheckExact(specialized_scope_name)) {
    extkit::RaiseExpected("str", specialized_scope_name);
    return nullptr;
  }
  // The marker object separates an argument left out from a None given on purpose: left out, the
  // copy takes self's name; None clears it.
  extkit::SetField(c->specialized_cls_name, specialized_scope_name == gState._kNotSpecified
                                                ? self->specialized_cls_name
                                                : specialized_scope_name);
  // Sharing is fine here, as merged_keys is replaced as a whole and not changed in place.
  extkit::SetField(c->merged_keys, self->merged_keys);
  const int star = Truth(from_import_star);
  if (star < 0) return nullptr;
  c->from_import_star = star;
  if (import_all_set != Py_None && !PySet_CheckExact(import_all_set)) {
    extkit::RaiseExpected("set", import_all_set);
    return nullptr;
  }
  // The caller's set is stored by reference, so later changes to it show in the copy's name
  // filter.
  extkit::SetField(c->import_all_set, import_all_set);
  return copy.release();
}

int MergeScopesSeen(CScopeRec* self, PyObject* scopes_seen, PyObject* transient) {
  // The set is created even when there turns out to be nothing to add. A call with an empty
  // iterable therefore moves the field from None to an empty set.
  if (self->scopes_seen == Py_None) {
    PyObject* s = PySet_New(nullptr);
    if (!s) return -1;
    Py_SETREF(self->scopes_seen, s);
  }
  // update() iterates over the argument and may run Python code. The reference keeps the set alive
  // if the field is rebound meanwhile.
  Ref target = Ref::borrow(self->scopes_seen);
  Ref r(PyObject_CallMethodOneArg(target.get(), S.update, scopes_seen));
  if (!r) return -1;
  const int t = Truth(transient);
  if (t < 0) return -1;
  // The flag is only ever raised here. A later call with a false `transient` leaves it at 1.
  if (t) self->depends_transient = 1;
  return 0;
}

int MergeResolvedImports(CScopeRec* self, PyObject* resolved_imports) {
  if (resolved_imports == Py_None) return 0;
  Ref merged;
  if (self->resolved_imports == Py_None) {
    // An exact frozenset cannot change, so it is shared instead of copied. Another iterable is
    // read into a new frozenset, and an empty one gives an empty set, which is distinct from None.
    merged.reset(PyFrozenSet_CheckExact(resolved_imports) ? Py_NewRef(resolved_imports)
                                                          : PyFrozenSet_New(resolved_imports));
  } else {
    Ref old = Ref::borrow(self->resolved_imports);
    // union() builds a new set, so a frozenset shared with another record or with the caller is
    // not affected.
    merged.reset(PyObject_CallMethodOneArg(old.get(), S.union_, resolved_imports));
  }
  if (!merged) return -1;
  Py_SETREF(self->resolved_imports, merged.release());
  return 0;
}

// ---------------------------------------------------------------------------
// Comparison and the name filter.

int IsNameFilteredOut(CScopeRec* self, PyObject* name) {
  Ref text(textkit::gShared.AsStr(name, nullptr));
  if (!text) return -2;
  // The filter applies only to a record marked as reached through a star import; others show each
  // name they hold.
  if (!self->from_import_star) return 0;
  if (self->import_all_set == Py_None) {
    if (text.get() == Py_None) {
      RaiseNoneAttribute("startswith");
      return -2;
    }
    // Without an explicit set of names, a leading underscore hides a name: "_x" gives 1, "x" gives
    // 0. The length test keeps an empty name from being read at index 0.
    return PyUnicode_GET_LENGTH(text.get()) > 0 && PyUnicode_READ_CHAR(text.get(), 0) == '_';
  }
  Ref names = Ref::borrow(self->import_all_set);
  const int in = PySequence_Contains(names.get(), text.get());
  // With an explicit set, membership alone decides. For {"_a"} the name "_a" is visible and "b" is
  // hidden, underscore or not.
  return in < 0 ? -2 : !in;
}

// None and an empty dict hold the same facts: the stored form writes both alike.
bool IsEmptyFacts(PyObject* d) {
  return d == Py_None || (PyDict_CheckExact(d) && PyDict_GET_SIZE(d) == 0);
}

// 1 when the two values differ, 0 when equal, -1 on failure.
int FieldsDiffer(PyObject* a, PyObject* b, bool facts_dict) {
  // Without this, None and {} would compare unequal and a record would seem changed when only the
  // form of its emptiness had. None against a dict with items still goes to the comparison and
  // differs.
  if (facts_dict && IsEmptyFacts(a) && IsEmptyFacts(b)) return 0;
  const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  return eq < 0 ? -1 : !eq;
}

// Returns kInfoChanged at the first fact that differs, kIncompleteChanged when only the incomplete
// flag does, kNoChange otherwise, and -2 with an exception on failure. Modification time, seen
// scopes and resolved imports play no part in the answer.
int IsEquivalent(CScopeRec* self, PyObject* other) {
  if (other == Py_None) return kInfoChanged;
  Ref keep_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
  Ref keep_other = Ref::borrow(other);
  const struct {
    PyObject* CScopeRec::* field;
    PyObject* name;
    bool facts_dict;
  } parts[] = {{&CScopeRec::key, S.key, false},
               {&CScopeRec::type_equivs, S.type_equivs, true},
               {&CScopeRec::inst_type_equivs, S.inst_type_equivs, true},
               {&CScopeRec::_domains, S._domains, true},
               {&CScopeRec::_inst_domains, S._inst_domains, true}};
  // Another record is read through its layout. An object of a different type is accepted if it has
  // attributes of the same names.
  const bool exact = Py_IS_TYPE(other, &gScopeRecType);
  for (const auto& part : parts) {
    Ref mine = Ref::borrow(self->*part.field);
    Ref theirs = exact ? Ref::borrow(AsRec(other)->*part.field)
                       : Ref(PyObject_GetAttr(other, part.name));
    if (!theirs) return -2;
    const int differ = FieldsDiffer(mine.get(), theirs.get(), part.facts_dict);
    if (differ < 0) return -2;
    if (differ) return kInfoChanged;
  }
  // Compared last, so kIncompleteChanged tells the caller that the key and the four fact mappings
  // were found equal.
  Ref theirs(exact ? PyBool_FromLong(AsRec(other)->incomplete)
                   : PyObject_GetAttr(other, S.incomplete));
  if (!theirs) return -2;
  const int differ =
      FieldsDiffer(self->incomplete ? Py_True : Py_False, theirs.get(), false);
  if (differ < 0) return -2;
  return differ ? kIncompleteChanged : kNoChange;
}

// Returns 1, 0, or -2 with an exception. The cheap tests come first, so a record with instance
// facts is turned down before a single name is checked.
int IsArgOnlyRecord(CScopeRec* self) {
  Ref keep_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
  for (PyObject* inst : {self->inst_type_equivs, self->_inst_domains}) {
    const int t = Truth(Ref::borrow(inst).get());
    if (t < 0) return -2;
    if (t) return 0;
  }
  Ref equivs = Ref::borrow(self->type_equivs);
  const int t = Truth(equivs.get());
  if (t < 0) return -2;
  // A record without type facts gives 0, not 1, although no name in it fails the test.
  if (!t) return 0;
  Ref test(ModuleGlobalAttr(S.symrec, S.IsIndexedArgName));
  if (!test) return -2;
  int all = 1;
  // Gives 0 to go on, 1 when the name is not an argument name and -1 with an exception on failure.
  auto check = [&](PyObject* name) -> int {
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
      extkit::RaiseExpected("str", name);
      return -1;
    }
    Ref r(PyObject_CallOneArg(test.get(), name));
    if (!r) return -1;
    const int is_arg = Truth(r.get());
    if (is_arg < 0) return -1;
    if (!is_arg) {
      all = 0;
      return 1;
    }
    return 0;
  };
  // A stop (1) ends the walk without an error.
  auto walk = [&](PyObject* d) -> int {
    // ForEachKey ends early only on a negative result. A plain stop is therefore passed as -1, and
    // this flag records that no exception goes with it. Without the flag, a name that fails the
    // test would be taken for an error with none set.
    int stopped = 0;
    const int r = ForEachKey(d, [&](PyObject* name) {
      const int c = check(name);
      if (c > 0) {
        stopped = 1;
        return -1;
      }
      return c;
    });
    if (stopped) return 1;
    return r;
  };
  int r = walk(equivs.get());
  if (r < 0) return -2;
  if (r > 0 || !all) return 0;
  Ref domains = Ref::borrow(self->_domains);
  // The domain names must pass the same test. None means there are none to look at.
  if (domains.get() != Py_None) {
    r = walk(domains.get());
    if (r < 0) return -2;
    if (r > 0 || !all) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The serialization hook.

PyObject* GetSerializedData(CScopeRec* self, const GetSerializedDataArgs* opt) {
  // The bytes are built once and then kept. Later calls return them without looking at
  // per_file_tokens, so that argument is needed only until the first success.
  if (self->_serialized_data != Py_None) return Py_NewRef(self->_serialized_data);
  PyObject* per_file_tokens = extkit::OptGiven(opt, 0) ? opt->per_file_tokens : Py_None;
  if (per_file_tokens == Py_None) {
    PyErr_SetString(PyExc_ValueError, "per_file_tokens is required");
    return nullptr;
  }
  // The record keeps no link to a serializer. It is reached through the analysis manager and its
  // info cache at the time of the call, so a manager must be available then.
  Ref get(ModuleGlobalAttr(S.manager, S.GetAnalysisMgr));
  if (!get) return nullptr;
  Ref mgr(PyObject_CallNoArgs(get.get()));
  if (!mgr) return nullptr;
  Ref cache(PyObject_GetAttr(mgr.get(), S.fInfoCache));
  if (!cache) return nullptr;
  // None gets past this test on purpose and fails in AttrOf just below, with the message of an
  // attribute read on None.
  if (cache.get() != Py_None && !PyObject_TypeCheck(cache.get(), &gInfoCacheType)) {
    extkit::RaiseCannotConvert(cache.get(), "CInfoCache");
    return nullptr;
  }
  Ref serializer(AttrOf(cache.get(), S.fInfoSerializer));
  if (!serializer) return nullptr;
  if (serializer.get() == Py_None) {
    RaiseNoneAttribute("WriteScopeRec");
    return nullptr;
  }
  // The method table is read straight from the object's layout below, so the type has to be
  // certain first.
  if (!gImp.serializer.IsInstance(serializer.get())) {
    extkit::RaiseCannotConvert(serializer.get(), "CScopeRecSerializer");
    return nullptr;
  }
  auto* s = reinterpret_cast<factcodec::CScopeRecSerializer*>(serializer.get());
  Ref keep_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
  Ref data(s->vtab->WriteScopeRec(s, self,
                                  reinterpret_cast<factcodec::CPerFileTokens*>(per_file_tokens)));
  if (!data) return nullptr;
  // The same rule as for the other uncollected fields: exact bytes or None. If None comes back,
  // the field stays None and the next call asks the serializer again.
  if (!CheckBytesValue(data.get())) return nullptr;
  extkit::SetField(self->_serialized_data, data.get());
  return data.release();
}

}  // namespace

// The initialisers are matched to the table's slots by position, so their order must follow the
// declaration of CScopeRec_vtab. Two entries with the same signature could be swapped without a
// compile error.
const CScopeRec_vtab kScopeRecVtab = {
    Rec_GetInfoBytes,
    GetSerializedData,
    Rec_GetDomainSeq,
    Rec_GetInstDomainSeq,
    MergeTypeEquivs,
    IsNameFilteredOut,
    IsEquivalent,
    IsArgOnlyRecord,
    Merge,
    FinishedBuilding,
};

// Records take part in cycle collection because their dicts and sets can refer back to them. The
// traverse and clear slots this flag requires are set in PublishRecordClasses.
PyTypeObject gScopeRecType = extkit::StaticType(
    "pysource.scoperec.CScopeRec", sizeof(CScopeRec), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// ---------------------------------------------------------------------------
// The Python forms of the record's operations.

namespace {

bool CheckRecordArg(PyObject* o, const char* name) {
  return extkit::CheckExactArg(o, &gScopeRecType, name, true);
}

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using Flag = extkit::Truth;

// A record argument of the exact class, or None, passed as its layout (a None the
// operation cannot use fails there, as reading its field does).
struct RecordArg {
  using CType = CScopeRec*;
  static bool FromPython(PyObject* o, const char* name, CScopeRec** out) {
    *out = AsRec(o);
    return CheckRecordArg(o, name);
  }
};

PyObject* FalseDefault() { return Py_False; }

// Merge's Python form also takes add_to_merge_list, which it does not need.
int MergeForm(CScopeRec* self, CScopeRec* to_merge, int inst_only, PyObject*) {
  return Merge(self, to_merge, inst_only);
}
// As a function, the default is read from gState when it is asked for, not when the static table
// is built.
PyObject* NotSpecifiedDefault() { return gState._kNotSpecified; }

template <PyObject* (*Fn)(CScopeRec*, PyObject*), extkit::FixedName Name>
using DomainSeq = Method<Fn, Name, AsObject<>, Arg<"symbol">>;

PyMethodDef gRecMethods[] = {
    Method<CScopeRec_GetInfoBytes, "GetInfoBytes", AsObject<>, Arg<"name">,
           extkit::Record<GetInfoBytesArgs, extkit::Field<"default", &GetInfoBytesArgs::dflt>,
                          extkit::Field<"inst", &GetInfoBytesArgs::inst, Flag>>>::Def(),
    Method<GetSerializedData, "GetSerializedData", AsObject<>,
           extkit::Record<GetSerializedDataArgs,
                          extkit::Field<"per_file_tokens", &GetSerializedDataArgs::per_file_tokens,
                                        extkit::Exact<&gImp.per_file_tokens.type, true>>>>::Def(),
    DomainSeq<Rec_GetDomainSeq, "GetDomainSeq">::Def(),
    DomainSeq<Rec_GetInstDomainSeq, "GetInstDomainSeq">::Def(),
    Method<IsNameFilteredOut, "_IsNameFilteredOut", AsBool, Arg<"name">>::Def(),
    Method<IsEquivalent, "IsEquivalent", extkit::AsInt<>, Arg<"other">>::Def(),
    Method<IsArgOnlyRecord, "IsArgOnlyRecord", AsBool>::Def(
        " True if every name this record carries is an indexed call-arg\n"
        "    (:a#) name.  Callers' records for a called scope hold only these;\n"
        "    the values they carry are consumed at resolve time, so a change to\n"
        "    such a record never alters the stored content of records that\n"
        "    resolve through it "),
    Method<MergeForm, "Merge", AsNone, Arg<"to_merge", RecordArg>, Opt<"inst_only", Flag, 0>,
           Opt<"add_to_merge_list">>::Def(
        " Merge info from the to_merge instance into self.  Use inst_only=True\n"
        "    to only copy info about instance attributes "),
    Method<FinishedBuilding, "FinishedBuilding", AsNone>::Def(),
    Method<SetInfoBytes, "_SetInfoBytes", AsNone, Arg<"name">, Arg<"ibytes">,
           Opt<"inst", Flag, 0>>::Def(),
    Method<SetDomainSeq, "_SetDomainSeq", AsNone, Arg<"name">, Arg<"domain_seq">,
           Opt<"inst", Flag, 0>>::Def(),
    Method<IsTransient, "IsTransient", AsBool>::Def(),
    Method<Copy, "Copy", AsObject<>, Opt<"inst_only", Flag, 0>, Opt<"keep_key", Flag, 1>,
           Opt<"from_import_star", extkit::Object, FalseDefault>,
           Opt<"import_all_set", extkit::Object, extkit::kNone>,
           Opt<"specialized_scope_name", extkit::Object, NotSpecifiedDefault>>::Def(
        " Copy and return new instance.  Use inst_only=True to only copy info\n"
        "    about instance attributes.  Use keep_key = False to set the key.scan_name\n"
        "    and key.scanned_scope both to None in the new copy "),
    Method<MergeScopesSeen, "MergeScopesSeen", AsNone, Arg<"scopes_seen">,
           Opt<"transient", extkit::Object, FalseDefault>>::Def(
        " Merge an iterable of seen CScope dependencies.  transient marks\n"
        "    that some dependency content came from a non-disk source (modified\n"
        "    buffer); the flag is sticky across merges since any transient\n"
        "    contribution taints the whole record. "),
    Method<MergeResolvedImports, "MergeResolvedImports", AsNone, Arg<"resolved_imports">>::Def(
        " Merge in an iterable of (loc, name, target_loc) tuples.\n"
        "    None means no resolved imports were recorded and is a no-op, not\n"
        "    an empty set: the two differ where records are stored, since None\n"
        "    skips the check of the import environment while an empty set\n"
        "    says there are no imports to track "),
    extkit::kEndMethods};

}  // namespace

// ---------------------------------------------------------------------------
// MergeScopeRecSeq

namespace {

// Merges each record of `seq` into `primary`, appending its key to `keys`; None
// entries are skipped (a caller error, refused while debug checks are on when
// `none_is_error`).
int MergeEach(CScopeRec* primary, PyObject* seq, int inst_only, bool none_is_error,
              PyObject* keys) {
  Ref it(PyObject_GetIter(seq));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (item.get() == Py_None) {
      if (none_is_error && !extkit::DebugCheck(false)) return -1;
      continue;
    }
    // Merge reads the argument through the record layout, so the exact type is tested for each
    // item. A list's contents are not covered by the argument check on the list.
    if (!Py_IS_TYPE(item.get(), &gScopeRecType)) {
      extkit::RaiseCannotConvert(item.get(), "pysource.scoperec.CScopeRec");
      return -1;
    }
    if (Merge(primary, AsRec(item.get()), inst_only) < 0 ||
        PyList_Append(keys, AsRec(item.get())->key) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// `format` must hold exactly one conversion that takes an object, %U for a str or %S for another
// object, because the single value is passed on unchecked.
int PrintLine(PyObject* out, const char* format, PyObject* value) {
  Ref line(PyUnicode_FromFormat(format, value));
  if (!line || PyFile_WriteObject(line.get(), out, Py_PRINT_RAW) < 0) return -1;
  return PyFile_WriteString("\n", out);
}

int PrintLargeMerge(CScopeRec* primary, Py_ssize_t n_other, Py_ssize_t n_inst, PyObject* keys) {
  Ref out = Ref::borrow(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return -1;
  }
  Ref len_other(PyLong_FromSsize_t(n_other));
  Ref len_inst(PyLong_FromSsize_t(n_inst));
  Ref len_keys(PyLong_FromSsize_t(PyList_GET_SIZE(keys)));
  const Py_ssize_t n_merged = PyObject_Length(primary->merged_keys);
  // A failed length gives a null here, so the one test below covers it together with the failed
  // allocations.
  Ref len_merged(n_merged < 0 ? nullptr : PyLong_FromSsize_t(n_merged));
  // Limits the printed list to the first 50 keys; a shorter list is taken whole. The count printed
  // beside it is still the full one, and it includes the primary record's own key.
  Ref head(PyList_GetSlice(keys, 0, 50));
  if (!len_other || !len_inst || !len_keys || !len_merged || !head) return -1;
  Ref key_repr(PyObject_Repr(primary->key));
  Ref head_repr(PyObject_Repr(head.get()));
  if (!key_repr || !head_repr) return -1;
  if (PrintLine(out.get(), "Merged scope info instances for %U", key_repr.get()) < 0 ||
      PrintLine(out.get(), "  len(other_info_seq) = %S", len_other.get()) < 0 ||
      PrintLine(out.get(), "  len(inst_info_seq) = %S", len_inst.get()) < 0 ||
      PrintLine(out.get(), "  len(merged_key_list) = %S", len_keys.get()) < 0 ||
      PrintLine(out.get(), "  len(primary_info.merged_keys) = %S", len_merged.get()) < 0) {
    return -1;
  }
  return PrintLine(out.get(), "  merged_key_list = %U", head_repr.get());
}

// len(o), with the runtime's message for None.
Py_ssize_t LengthOf(PyObject* o) {
  if (o == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return -1;
  }
  return PyObject_Length(o);
}

}  // namespace

// Merges into primary_info itself and returns it as a new reference. The full merges come first,
// then the instance-only ones. If something fails on the way, the primary keeps what was merged so
// far, but merged_keys still has its earlier value.
PyObject* MergeScopeRecSeq(CScopeRec* primary_info, PyObject* other_info_seq,
                           PyObject* inst_info_seq) {
  PyObject* primary = reinterpret_cast<PyObject*>(primary_info);
  const Py_ssize_t n_other = LengthOf(other_info_seq);
  if (n_other < 0) return nullptr;
  if (n_other == 0) {
    const Py_ssize_t n_inst = LengthOf(inst_info_seq);
    if (n_inst < 0) return nullptr;
    // With both lists empty the primary comes back untouched: merged_keys is not updated, and even
    // a None primary is returned as it is. The None test below therefore has to follow this one.
    if (n_inst == 0) return Py_NewRef(primary);
  }
  if (primary == Py_None) {
    RaiseNoneAttribute("key");
    return nullptr;
  }
  Ref keep = Ref::borrow(primary);
  Ref keys(PyList_New(0));
  // The primary's own key goes in first, so merged_keys names it along with the records merged
  // into it.
  if (!keys || PyList_Append(keys.get(), primary_info->key) < 0 ||
      MergeEach(primary_info, other_info_seq, 0, true, keys.get()) < 0) {
    return nullptr;
  }
  // When the other list has items, the length of this one was not asked for above, so a None
  // arrives here. By then the other records have already been merged.
  if (inst_info_seq == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  if (MergeEach(primary_info, inst_info_seq, 1, false, keys.get()) < 0) return nullptr;
  // Building the set hashes and compares the keys, so a key that occurs twice is kept once. The
  // result replaces the earlier merged_keys of the primary and does not extend it.
  Ref merged(PyFrozenSet_New(keys.get()));
  if (!merged) return nullptr;
  Py_SETREF(primary_info->merged_keys, merged.release());
  // Looked up on each call, so the switch can be changed while the program runs.
  Ref flag(ModuleGlobal(S.kPrintLargeMerges));
  if (!flag) return nullptr;
  const int print = Truth(flag.get());
  if (print < 0) return nullptr;
  if (print) {
    const Py_ssize_t n_inst = PyObject_Length(inst_info_seq);
    if (n_inst < 0) return nullptr;
    // Counts list items, None entries included. 10 and 10 make 20 and print nothing; 10 and 11
    // make 21 and print the summary.
    if (n_other + n_inst > 20 && PrintLargeMerge(primary_info, n_other, n_inst, keys.get()) < 0) {
      return nullptr;
    }
  }
  return keep.release();
}

namespace {

PyObject* MergeScopeRecSeqForm(PyObject* primary_info, PyObject* other_info_seq,
                               PyObject* inst_info_seq) {
  return MergeScopeRecSeq(AsRec(primary_info), other_info_seq, inst_info_seq);
}

}  // namespace

// ---------------------------------------------------------------------------
// The implicit-imports record.

namespace {

// The info bytes of one implicit name: the assignment entry, then the from-import of
// the name from the package itself, prefixed with its own location when it comes
// from another one.
PyObject* ImplicitInfoBytes(PyObject* mod_loc, PyObject* from_loc, PyObject* name) {
  symrec::_CPackedOps* ops = *sharedlayouts::gSymrec.packedops;
  Ref set_entry(ops->vtab->PackSet(ops, -1));
  if (!set_entry) return nullptr;
  Ref import_entry(ops->vtab->PackFromImport(ops, S.dot, name));
  if (!import_entry) return nullptr;
  const int other = PyObject_RichCompareBool(from_loc, mod_loc, Py_NE);
  if (other < 0) return nullptr;
  if (other) {
    // The prefix function is given the entry as text, so the packed bytes are decoded for it and
    // the result is encoded again below.
    Ref text(textkit::gShared.AsStr(import_entry.get(), nullptr));
    if (!text) return nullptr;
    symrec::PrefixExprWithLocationAndScopeArgs opt;
    opt.n = 1;
    opt.wrap_in_parens = 0;
    Ref prefixed(gImp.PrefixExprWithLocationAndScope(text.get(), from_loc,
                                                     *sharedlayouts::gSymrec.kModuleScopeName, &opt));
    if (!prefixed) return nullptr;
    import_entry.reset(gImp.AsUtf8(prefixed.get(), nullptr));
    if (!import_entry) return nullptr;
  }
  // Must precede the AS_STRING macros, which do not check their argument. The message names
  // whichever of the two is not bytes.
  if (!PyBytes_Check(set_entry.get()) || !PyBytes_Check(import_entry.get())) {
    extkit::RaiseExpected("bytes", PyBytes_Check(set_entry.get()) ? import_entry.get()
                                                                   : set_entry.get());
    return nullptr;
  }
  // The semicolon is the separator that the merges split values on, so the result reads as two
  // entries.
  return PyBytes_FromFormat("%s;%s", PyBytes_AS_STRING(set_entry.get()),
                            PyBytes_AS_STRING(import_entry.get()));
}

PyObject* CreateImplicitImportsInfo(PyObject* mod_loc, PyObject* pair_list) {
  Ref for_scope(Obj(symrec::gShared.GlobalScope(mod_loc)));
  if (!for_scope) return nullptr;
  Ref dir_name(ModuleGlobalAttr(S.symrec, S.kPackageDirScope));
  if (!dir_name) return nullptr;
  Ref dir_scope(Obj(symrec::gShared.NormalizedScope(mod_loc, dir_name.get(), nullptr)));
  if (!dir_scope) return nullptr;
  // The key and the record are made by calling their types, so the arguments pass through the same
  // checks as a call from Python.
  Ref key(PyObject_CallFunctionObjArgs(Obj(&gScopeRecKeyType), for_scope.get(), Py_None,
                                       dir_scope.get(), nullptr));
  if (!key) return nullptr;
  Ref mtime(PyFloat_FromDouble(gState.kFileModifiedInMemoryMtime));
  if (!mtime) return nullptr;
  Ref rec(PyObject_CallFunctionObjArgs(Obj(&gScopeRecType), key.get(), S.empty_bytes, mtime.get(),
                                       Py_False, nullptr));
  if (!rec) return nullptr;
  // Tested after the record is built, so a bad mod_loc is reported before a missing list.
  if (pair_list == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref it(PyObject_GetIter(pair_list));
  if (!it) return nullptr;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref parts[2];
    if (!extkit::UnpackExactly(pair.get(), 2, parts)) return nullptr;
    Ref ibytes(ImplicitInfoBytes(mod_loc, parts[0].get(), parts[1].get()));
    // The name in the second place of the pair is the dict key. If the list has one name twice,
    // the later pair replaces the earlier, since SetInfoBytes does not join.
    if (!ibytes || SetInfoBytes(AsRec(rec.get()), parts[1].get(), ibytes.get(), 0) < 0) {
      return nullptr;
    }
  }
  // The loop also ends when the iterator fails, so a pending exception has to be ruled out before
  // the record is handed over.
  if (PyErr_Occurred() || FinishedBuilding(AsRec(rec.get())) < 0) return nullptr;
  return rec.release();
}


// ---------------------------------------------------------------------------
// Debug cache statistics.

int DbgSetCacheStats(PyObject* stats) {
  // The stats dict and the set of scopes read go together: both are None or both are present. The
  // set is created before either global changes, so a failed allocation leaves the old pair in
  // place.
  Ref scopes_read = Ref::borrow(Py_None);
  if (stats != Py_None) {
    scopes_read.reset(PySet_New(nullptr));
    if (!scopes_read) return -1;
  }
  extkit::SetField(gState.kDbgCacheStats, stats);
  Py_SETREF(gState.kDbgDbScopesRead, scopes_read.release());
  return 0;
}

}  // namespace

// Adds count to the entry under the tuple (name, event). With 3 stored and a count of 2 it becomes
// 5, and a slot that does not exist yet counts as 0.
int _DbgRecordCacheEvent(PyObject* stats, PyObject* name, PyObject* event, Py_ssize_t count) {
  if (stats == Py_None) {
    RaiseNoneAttribute("get");
    return -1;
  }
  Ref key(PyTuple_Pack(2, name, event));
  if (!key) return -1;
  PyObject* old = nullptr;
  if (PyDict_GetItemRef(stats, key.get(), &old) < 0) return -1;
  // Owns either the reference that PyDict_GetItemRef returned or a new zero, so both are released
  // in the same way.
  Ref before(old ? old : PyLong_FromLong(0));
  if (!before) return -1;
  Ref add(PyLong_FromSsize_t(count));
  if (!add) return -1;
  // Adding Python ints means that a long-running counter cannot overflow.
  Ref sum(PyNumber_Add(before.get(), add.get()));
  if (!sum) return -1;
  return PyDict_SetItem(stats, key.get(), sum.get());
}

using Text = extkit::Exact<&PyUnicode_Type, true>;
using ListOrNone = extkit::Exact<&PyList_Type, true>;

PyMethodDef gDebugAndImplicitFunctions[] = {
    extkit::Function<DbgSetCacheStats, "_DbgSetCacheStats", AsNone, Arg<"stats">>::Def(
        " Set the module-level cache-statistics dict; None disables recording "),
    extkit::Function<_DbgRecordCacheEvent, "_DbgRecordCacheEvent", AsNone,
                     Arg<"stats", extkit::Exact<&PyDict_Type, true>>, Arg<"name", Text>,
                     Arg<"event", Text>, Arg<"count">>::Def(
        " Add count to the (cache-name, event) slot in the stats dict "),
    extkit::Function<CreateImplicitImportsInfo, "CreateImplicitImportsInfo", AsObject<>,
                     Arg<"mod_loc">, Arg<"pair_list", ListOrNone>>::Def(
                        " Create the CScopeRec for the implicit import names of a package.\n"
                        "    pair_list is the list of (from-location, module or package name)\n"
                        "    pairs for the implicit imports "),
    extkit::kEndMethods};

// The constructors: the scan name is refused as a typed field refuses it.
using KeyInit = Method<KeyInitForm, "__init__", AsNone,
                       Arg<"for_scope", extkit::InstanceOf<ScopeType, true>>,
                       Arg<"scan_name", extkit::ExpectedExact<&PyUnicode_Type, true>>,
                       Arg<"scanned_scope", extkit::InstanceOf<ScopeType, true>>>;

PyObject* FalseObject() { return Py_False; }
using RecInit = Method<InitRecord, "__init__", AsNone, Arg<"key">, Arg<"scope_ibytes">,
                       Arg<"disk_mtime">, Arg<"incomplete">,
                       Opt<"does_not_exist", extkit::Object, FalseObject>>;

PyMethodDef gScopeRecKeyFunction[] = {
    extkit::Function<ScopeRecKeyForm, "ScopeRecKey", AsObject<>,
                     Arg<"for_scope", extkit::InstanceOf<ScopeType, true>>, Arg<"scan_name", Text>,
                     Arg<"scanned_scope", extkit::InstanceOf<ScopeType, true>>>::Def(
                        " Create a CScopeRecKey a bit faster than the ususal __init__ "),
    extkit::kEndMethods};

PyMethodDef gMergeFunction[] = {
    extkit::Function<MergeScopeRecSeqForm, "MergeScopeRecSeq", AsObject<>,
                     Arg<"primary_info", extkit::Exact<&gScopeRecType, true>>,
                     Arg<"other_info_seq", ListOrNone>, Arg<"inst_info_seq", ListOrNone>>::Def(
                        " Merge a CScopeRec instance with lists of other instances.\n"
                        "  Can return given primary_info instance (when lists are empty).\n"
                        "  Note that this does not make a copy of primary_info before\n"
                        "  merging (older versions did) "),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Publishing the two classes.

int PublishRecordClasses(PyObject* m) {
  PyTypeObject& k = gScopeRecKeyType;
  k.tp_new = Key_new;
  k.tp_init = KeyInit::Init<"__init__">;
  k.tp_dealloc = Key_dealloc;
  // Hash and comparison must be set together. A type with tp_richcompare but no tp_hash does not
  // inherit the default hash, and keys could then not be put in the frozenset that
  // MergeScopeRecSeq builds.
  k.tp_hash = Key_hash;
  k.tp_richcompare = Key_richcompare;
  k.tp_repr = Key_repr;
  k.tp_members = gKeyMembers;
  k.tp_doc =
      "The key of a scope facts record.  The for_scope attribute is always a CScope;\n"
      "scan_name and scanned_scope are set on facts generated by a single scan of the\n"
      "specified scope and are None when the facts are the result of merging multiple\n"
      "scans.";
  PyTypeObject& r = gScopeRecType;
  r.tp_new = Rec_new;
  r.tp_init = RecInit::Init<"__init__">;
  // All three come from the one RecordFields list. A new object field has to be added there, or it
  // would be neither set to None, visited nor released.
  r.tp_dealloc = RecordFields::Dealloc;
  r.tp_traverse = RecordFields::Traverse;
  r.tp_clear = RecordFields::ClearToNone;
  r.tp_repr = Rec_repr;
  r.tp_members = gRecMembers;
  r.tp_getset = gRecGetSets;
  r.tp_doc = "The facts that one scan, or the merge of several, found for one scope.";
  if (extkit::PublishType(m, &gScopeRecKeyType, &kScopeRecKeyVtab) < 0) return -1;
  return extkit::PublishType(m, &gScopeRecType, &kScopeRecVtab);
}

int AddRecordMethods() { return extkit::AddMethods(&gScopeRecType, gRecMethods); }

}  // namespace scoperec
