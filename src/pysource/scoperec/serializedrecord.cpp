// pysource.scoperec: the scope facts record in its database form, made by the
// _SerializedRecord factory, its memory kept in a free list.
#include <cstring>

#include "extkit/debugchecks.h"
#include "extkit/freelist.h"
#include "pysource/scoperec/recordstore.h"
#include "pysource/sharedlayouts.h"

namespace scoperec::store {

namespace {

// ---------------------------------------------------------------------------
// _CSerializedRecord

constexpr int kRecordFreeListSize = 2000;
// Record_dealloc gives memory to this list and NewRecord takes it back out, so a record's memory
// can serve many records in turn.
extkit::FreeList<_CSerializedRecord, kRecordFreeListSize> gRecordFree(&gSerializedRecordType);

// Compares key, then serialized_data, then incomplete, and the first difference decides: records
// that differ in both data and incomplete give kInfoChanged. The other fields, such as
// class_ibytes or dep_mtimes, have no say. None as the other record counts as changed. -2 means an
// exception is set.
int Record_IsEquivalent(_CSerializedRecord* self, PyObject* other_obj) {
  if (other_obj == Py_None) return kInfoChanged;
  if (!IsRecord(other_obj)) {
    extkit::RaiseCannotConvert(other_obj, "_CSerializedRecord");
    return -2;
  }
  // Comparing the keys can run Python code that drops the last outside reference to either record
  // or its key, so all four are held until the return.
  Ref keep_self = Ref::borrow(Obj(self)), keep_other = Ref::borrow(other_obj);
  _CSerializedRecord* other = AsRecord(other_obj);
  Ref key = Ref::borrow(self->key), other_key = Ref::borrow(other->key);
  const int same_key = PyObject_RichCompareBool(key.get(), other_key.get(), Py_EQ);
  if (same_key < 0) return -2;
  if (!same_key) return kInfoChanged;
  // Read only after the key comparison, as that may run other code. Nothing below calls into
  // Python, so borrowed pointers are enough.
  PyObject* a = self->serialized_data;
  PyObject* b = other->serialized_data;
  // One shared object, None included, is equal without a look inside. None against bytes counts as
  // changed. Sizes are compared before memcmp, so b"ab" against b"abc" stops there and memcmp
  // never reads past the shorter one.
  if (a != b) {
    if (!PyBytes_Check(a) || !PyBytes_Check(b) || PyBytes_GET_SIZE(a) != PyBytes_GET_SIZE(b) ||
        memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), PyBytes_GET_SIZE(a)) != 0) {
      return kInfoChanged;
    }
  }
  return self->incomplete == other->incomplete ? kNoChange : kIncompleteChanged;
}

// A record without a valid on-disk time is transient whatever its flag says: depends_transient=0
// still gives 1. With a valid time the flag alone decides.
int Record_IsTransient(_CSerializedRecord* self) {
  if (symrec::ValidOnDiskMtime(self->disk_mtime, 0)) return self->depends_transient != 0;
  return 1;
}

// Returns 1 when each entry of class_ibytes is of the class kind, 0 when one is not, and -2 with
// an exception set. The loop goes on after a bad entry, so with print_errors two bad entries print
// the pair of lines twice.
int Record_DbgValidate(_CSerializedRecord* self, int print_errors) {
  Ref keep = Ref::borrow(Obj(self));
  Ref ibytes = Ref::borrow(self->class_ibytes);
  // A record fresh from NewRecord holds None here and ends in this TypeError, worded like the one
  // Python's len() raises.
  if (!PyBytes_Check(ibytes.get())) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()",
                 Py_TYPE(ibytes.get())->tp_name);
    return -2;
  }
  // Empty bytes hold no entry that could be wrong, so they are valid without a split.
  if (PyBytes_GET_SIZE(ibytes.get()) == 0) return 1;
  int valid = 1;
  Ref parts(gImp.NonNestedSplit(ibytes.get(), S.semicolon, nullptr));
  if (!parts) return -2;
  // `seq` is the split result itself if that is a list or tuple, else a new list. It owns the
  // parts, so `part` may stay borrowed inside the loop.
  Ref seq(PySequence_Fast(parts.get(), "NonNestedSplit gave no sequence"));
  if (!seq) return -2;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyBytes_Check(part)) {
      extkit::RaiseExpected("bytes", part);
      return -2;
    }
    // Bytes objects end in a NUL beyond their length, so even an empty part has a first byte to
    // read.
    if (symrec::GetInfoBytesKind(PyBytes_AS_STRING(part)) == *sharedlayouts::gSymrec.kClassKind) {
      continue;
    }
    valid = 0;
    if (print_errors && (PrintLine("Failure in DbgValidate(): self.key=", self->key) < 0 ||
                         PrintLine("  Non-class: self.class_ibytes=", ibytes.get()) < 0)) {
      return -2;
    }
  }
  return valid;
}

// The entries are matched to the struct's members by position, so a change of order or signature
// must be made in both places. The signatures carry C ints, with -2 as the error value where a
// call can fail.
const _CSerializedRecord_vtab kRecordVtab = {
    Record_IsEquivalent,
    Record_IsTransient,
    Record_DbgValidate,
};

// Every object field of a record: None in a fresh one, visited and set to None by the
// collector, released before the record's memory goes back to the free list.
using RecordFields =
    extkit::GcFields<&_CSerializedRecord::key, &_CSerializedRecord::serialized_data,
                     &_CSerializedRecord::class_ibytes, &_CSerializedRecord::import_ibytes,
                     &_CSerializedRecord::scopes_seen, &_CSerializedRecord::dep_mtimes,
                     &_CSerializedRecord::resolved_imports>;

// A record with every object field None, from the free list when it holds one.
_CSerializedRecord* NewRecord() {
  _CSerializedRecord* self = gRecordFree.Take();
  if (!self) return nullptr;
  // Both steps are needed for reused memory as well as new. Code such as Record_IsEquivalent and
  // Record_DbgValidate reads the object fields with no test for null, so None must be in place
  // before a record leaves this function.
  self->vtab = &kRecordVtab;
  RecordFields::SetNone(self);
  return self;
}

// Calling the class itself takes no arguments and gives a blank record. As its attributes are
// read-only, Python code gets a filled one from _SerializedRecord instead.
PyObject* Record_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CSerializedRecord", args, kwds)) return nullptr;
  return Obj(NewRecord());
}

// Untracking comes first: releasing the fields can run other code and start a collection, which
// must not visit a half-cleared record.
void Record_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  RecordFields::Clear(o);
  gRecordFree.Give(AsRecord(o));
}

// Type checks and conversions are done by SerializedRecordFactory before this runs, so the only
// failure left is getting the memory. The argument `modified` is stored as `to_write`, and
// resolved_imports comes before the flags while dep_mtimes comes last.
PyObject* NewSerializedRecord(PyObject* key, PyObject* serialized_data, PyObject* class_ibytes,
                              PyObject* import_ibytes, PyObject* scopes_seen,
                              PyObject* resolved_imports, int incomplete, int modified,
                              double disk_mtime, int depends_transient, PyObject* dep_mtimes) {
  _CSerializedRecord* rec = NewRecord();
  if (!rec) return nullptr;
  extkit::SetField(rec->key, key);
  extkit::SetField(rec->serialized_data, serialized_data);
  extkit::SetField(rec->class_ibytes, class_ibytes);
  extkit::SetField(rec->import_ibytes, import_ibytes);
  extkit::SetField(rec->scopes_seen, scopes_seen);
  extkit::SetField(rec->resolved_imports, resolved_imports);
  extkit::SetField(rec->dep_mtimes, dep_mtimes);
  rec->incomplete = incomplete;
  rec->to_write = modified;
  rec->disk_mtime = disk_mtime;
  rec->depends_transient = depends_transient;
  return Obj(rec);
}

// The flags, the time and the dependency times are converted before the objects are
// checked (incomplete, modified, depends_transient, disk_mtime, dep_mtimes), so a call
// wrong in both reports the former.
template <extkit::FixedName N, auto Type>
using NoneOrExact = Arg<N, extkit::Exact<Type, true>>;
using SerializedRecordFactory = extkit::Function<
    NewSerializedRecord, "_SerializedRecord", extkit::AsObject<>,
    Arg<"key", extkit::InstanceOf<&gScopeRecKeyType, true>>,
    NoneOrExact<"serialized_data", &PyBytes_Type>, NoneOrExact<"class_ibytes", &PyBytes_Type>,
    NoneOrExact<"import_ibytes", &PyBytes_Type>, NoneOrExact<"scopes_seen", &PyFrozenSet_Type>,
    NoneOrExact<"resolved_imports", &PyFrozenSet_Type>,
    extkit::Early<Arg<"incomplete", extkit::Truth>, 0>,
    extkit::Early<Arg<"modified", extkit::Truth>, 1>, extkit::Early<Arg<"disk_mtime">, 3>,
    extkit::Early<Opt<"depends_transient", extkit::Truth, 0>, 2>,
    extkit::Early<Opt<"dep_mtimes", extkit::ExpectedInstance<&PyDict_Type, true>, extkit::kNone>,
                  4>>;

// These wrap the same C functions that kRecordVtab lists, so Python and C callers get the same
// answers. IsEquivalent lets None through, and the function answers it with kInfoChanged.
PyMethodDef gRecordMethods[] = {
    Method<Record_IsEquivalent, "IsEquivalent", extkit::AsInt<>,
           Arg<"other", extkit::Exact<&gSerializedRecordType, true>>>::Def(
        "IsEquivalent(other) -> kNoChange, kInfoChanged or kIncompleteChanged"),
    Method<Record_IsTransient, "IsTransient", AsBool>::Def(
        "Whether the record may never be written to the database."),
    Method<Record_DbgValidate, "DbgValidate", AsBool, Opt<"print_errors", Flag, 1>>::Def(
        "DbgValidate(print_errors=True): whether class_ibytes holds only "
        "class entries."),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// One getter serves the three flags. `closure` is not a pointer to anything: it carries the
// field's byte offset in the record, which is added to the object's address. The field must be an
// int, since that is the width read here.
PyObject* Record_flag(PyObject* o, void* closure) {
  const int* flag = reinterpret_cast<const int*>(reinterpret_cast<const char*>(o) +
                                                 reinterpret_cast<Py_ssize_t>(closure));
  return PyBool_FromLong(*flag);
}

PyObject* Record_disk_mtime(PyObject* o, void*) {
  return PyFloat_FromDouble(AsRecord(o)->disk_mtime);
}

#define SCOPEREC_FLAG(name) \
  {#name, Record_flag, nullptr, nullptr, reinterpret_cast<void*>(offsetof(_CSerializedRecord, name))}
// Null setters make these read-only. disk_mtime has a getter of its own because it is a double,
// which Record_flag would misread.
PyGetSetDef gRecordGetSets[] = {
    SCOPEREC_FLAG(depends_transient),
    SCOPEREC_FLAG(incomplete),
    SCOPEREC_FLAG(to_write),
    {"disk_mtime", Record_disk_mtime, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef SCOPEREC_FLAG

// A field not yet filled reads as None, since NewRecord put None there; only a null field would
// raise AttributeError.
PyMemberDef gRecordMembers[] = {
    SCOPEREC_FIELD(_CSerializedRecord, key),
    SCOPEREC_FIELD(_CSerializedRecord, serialized_data),
    SCOPEREC_FIELD(_CSerializedRecord, class_ibytes),
    SCOPEREC_FIELD(_CSerializedRecord, import_ibytes),
    SCOPEREC_FIELD(_CSerializedRecord, scopes_seen),
    SCOPEREC_FIELD(_CSerializedRecord, dep_mtimes),
    SCOPEREC_FIELD(_CSerializedRecord, resolved_imports),
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// Writes `text` as one line with the host's print.
int PrintText(PyObject* text) {
  // Looked up at each call, so a replaced builtin print takes effect at once. A null result with
  // no exception set means the name is absent, and only then is NameError raised.
  PyObject* print = PyDict_GetItemWithError(PyEval_GetBuiltins(), N.print);  // borrowed
  if (!print) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    return -1;
  }
  // The called function may rebind or delete the builtin, so it is held through its own call.
  Ref keep = Ref::borrow(print);
  Ref r(PyObject_CallOneArg(keep.get(), text));
  return r ? 0 : -1;
}

// Writes `prefix` and the representation of `value` as one line with the host's print.
int PrintLine(const char* prefix, PyObject* value) {
  // %R takes the repr of `value`, which can run Python code or fail, and `value` must not be null.
  // For example, prefix "self.key=" and the bytes b"x" give the line self.key=b'x'.
  Ref text(PyUnicode_FromFormat("%s%R", prefix, value));
  if (!text) return -1;
  return PrintText(text.get());
}

// The slots are filled before PublishType, which readies the type from them. tp_clear sets fields
// to None rather than null, so a record still reached after the collector broke its cycle can be
// read as usual; Record_dealloc does the final release.
int ReadySerializedRecord(PyObject* m) {
  PyTypeObject& record = gSerializedRecordType;
  record.tp_new = Record_new;
  record.tp_dealloc = Record_dealloc;
  record.tp_traverse = RecordFields::Traverse;
  record.tp_clear = RecordFields::ClearToNone;
  record.tp_methods = gRecordMethods;
  record.tp_members = gRecordMembers;
  record.tp_getset = gRecordGetSets;
  record.tp_doc = "One scope facts record in its database form; made by _SerializedRecord.";
  return extkit::PublishType(m, &record, &kRecordVtab);
}

}  // namespace scoperec::store

namespace scoperec {

// Kept apart from ReadySerializedRecord because RunBody adds it to the module later, once the
// classes exist.
PyMethodDef gSerializedRecordFunction[] = {
    store::SerializedRecordFactory::Def(
        "_SerializedRecord(key, serialized_data, class_ibytes, import_ibytes, "
        "scopes_seen, resolved_imports, incomplete, modified, disk_mtime, "
        "depends_transient=False, dep_mtimes=None) -> a new _CSerializedRecord"),
    extkit::kEndMethods};

// Only name, size and flags are set here; ReadySerializedRecord adds the rest. The GC flag goes
// with the traverse and clear slots, as a record's sets and dict can be part of reference cycles.
PyTypeObject gSerializedRecordType = extkit::StaticType(
    "pysource.scoperec._CSerializedRecord", sizeof(_CSerializedRecord),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
