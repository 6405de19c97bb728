// Classes shared between modules: publishing a type with its C-level method table,
// importing a type from another module with the layout checks, and the look-up of a
// Python override of a C-level method.
#pragma once

#include <cstring>

#include "gcfields.h"
#include "ref.h"

namespace extkit {

// The class's name without its module, as messages name it.
inline const char* ShortTypeName(PyTypeObject* type) {
  const char* dot = strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// `o` when it is an instance of `type` (or of a subclass), else null with the error of
// reading `attr` through it in place of one: AttributeError for None, else TypeError
// "Expected <class>, got ...".  For an object field that C code reads the layout of.
inline PyObject* CheckedInstance(PyTypeObject* type, PyObject* o, const char* attr) {
  if (PyObject_TypeCheck(o, type)) return o;
  RaiseNoneAttributeOrExpected(o, attr, ShortTypeName(type));
  return nullptr;
}

// The key, in a type's dictionary, of the capsule holding its C-level method table.
inline constexpr char kMethodTableKey[] = "__c_vtable__";

// A static type object with its name, instance size and flags set and every other
// slot empty; the module fills in its slots before PublishType readies it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline PyTypeObject StaticType(const char* name, Py_ssize_t basicsize, unsigned long flags) {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = flags;
  return t;
}
#pragma GCC diagnostic pop

// Readies a static type, stores its method table (may be null for a class without
// one) in its dictionary and binds it as a module attribute under its short name.
inline int PublishType(PyObject* module, PyTypeObject* type, const void* method_table) {
  if (PyType_Ready(type) < 0) return -1;
  if (method_table) {
    Ref capsule(PyCapsule_New(const_cast<void*>(method_table), nullptr, nullptr));
    if (!capsule) return -1;
    if (PyDict_SetItemString(type->tp_dict, kMethodTableKey, capsule.get()) < 0) return -1;
    PyType_Modified(type);
  }
  const char* dot = strrchr(type->tp_name, '.');
  return PyModule_AddObjectRef(module, dot ? dot + 1 : type->tp_name,
                               reinterpret_cast<PyObject*>(type));
}

// The slots a module gives a static type before it is readied, in the type object's
// order; a slot left null keeps what the type has.
struct TypeSlots {
  destructor tp_dealloc = nullptr;
  reprfunc tp_repr = nullptr;
  const char* tp_doc = nullptr;
  traverseproc tp_traverse = nullptr;
  inquiry tp_clear = nullptr;
  PyMethodDef* tp_methods = nullptr;
  PyGetSetDef* tp_getset = nullptr;
  initproc tp_init = nullptr;
  newfunc tp_new = nullptr;
};

// `slots` completed for a class over the object fields `Fields` (an extkit::GcFields):
// the collector's traverse, clear storing None and dealloc, and unless given the
// tp_new that starts every field None.
template <class Fields>
constexpr TypeSlots Collected(TypeSlots slots) {
  slots.tp_dealloc = slots.tp_dealloc ? slots.tp_dealloc : Fields::Dealloc;
  slots.tp_traverse = Fields::Traverse;
  slots.tp_clear = Fields::ClearToNone;
  slots.tp_new = slots.tp_new ? slots.tp_new : Fields::NewNone;
  return slots;
}

// Sets the slots given of `type`, then publishes it as PublishType does.
inline int PublishWithSlots(PyObject* module, PyTypeObject* type, const TypeSlots& slots,
                            const void* method_table) {
  auto set = [](auto& slot, auto value) {
    if (value) slot = value;
  };
  set(type->tp_dealloc, slots.tp_dealloc);
  set(type->tp_repr, slots.tp_repr);
  set(type->tp_doc, slots.tp_doc);
  set(type->tp_traverse, slots.tp_traverse);
  set(type->tp_clear, slots.tp_clear);
  set(type->tp_methods, slots.tp_methods);
  set(type->tp_getset, slots.tp_getset);
  set(type->tp_init, slots.tp_init);
  set(type->tp_new, slots.tp_new);
  return PublishType(module, type, method_table);
}

// Sets the class attribute `name` of a readied type to the integer `value`.
inline int SetClassInt(PyTypeObject* type, const char* name, long value) {
  Ref v(PyLong_FromLong(value));
  if (!v || PyDict_SetItemString(type->tp_dict, name, v.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

// Adds the Python methods `defs` to a type that PublishType has readied, for a module
// whose load binds a class's Python methods in a later step than the one that
// created the class.
inline int AddMethods(PyTypeObject* type, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    Ref descr((def->ml_flags & METH_CLASS) ? PyDescr_NewClassMethod(type, def)
                                           : PyDescr_NewMethod(type, def));
    if (!descr || PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get()) < 0) return -1;
  }
  PyType_Modified(type);
  return 0;
}

// Gives the slot wrapper `name` (such as "__init__") of a readied static type a
// documentation string of its own; wrappers otherwise share one text per slot.
inline int SetSlotDoc(PyTypeObject* type, const char* name, const char* doc) {
  PyObject* descr = PyDict_GetItemString(type->tp_dict, name);  // borrowed
  if (!descr || !PyObject_TypeCheck(descr, &PyWrapperDescr_Type)) {
    PyErr_Format(PyExc_TypeError, "%.200s has no slot wrapper %.200s", type->tp_name, name);
    return -1;
  }
  auto* wrapper = reinterpret_cast<PyWrapperDescrObject*>(descr);
  if (wrapper->d_base->doc == doc) return 0;
  // Lives as long as the static type, that is, for the rest of the process.
  auto* base = new wrapperbase(*wrapper->d_base);
  base->doc = doc;
  wrapper->d_base = base;
  return 0;
}

// A Python attribute over an object field, passed as the closure of GetObjectField
// and SetObjectField: reading gives the value, assigning stores it (refused with
// "Expected <type_name>, got <type>" unless it is None or exactly of `exact_type`,
// when that is given, or an instance of `*instance_type` or of a subclass, for a
// class bound at load), deleting stores None.
struct ObjectField {
  Py_ssize_t offset;
  PyTypeObject* exact_type = nullptr;
  const char* type_name = nullptr;
  PyTypeObject* const* instance_type = nullptr;
};

inline PyObject*& ObjectFieldAt(PyObject* self, void* closure) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                       static_cast<const ObjectField*>(closure)->offset);
}

inline PyObject* GetObjectField(PyObject* self, void* closure) {
  return Py_NewRef(ObjectFieldAt(self, closure));
}

inline int SetObjectField(PyObject* self, PyObject* value, void* closure) {
  const auto* field = static_cast<const ObjectField*>(closure);
  if (!value) value = Py_None;
  if (value != Py_None &&
      ((field->exact_type && !Py_IS_TYPE(value, field->exact_type)) ||
       (field->instance_type && !PyObject_TypeCheck(value, *field->instance_type)))) {
    RaiseExpected(field->type_name, value);
    return -1;
  }
  SetField(ObjectFieldAt(self, closure), value);
  TrackIfLeads(self, value);
  return 0;
}

inline PyGetSetDef ObjectFieldDef(const char* name, const ObjectField* field, const char* doc) {
  return {name, GetObjectField, SetObjectField, doc, const_cast<ObjectField*>(field)};
}

// Python attributes over C fields of an instance, passed as the closure of their
// getters and setters: a 32-bit signed int (assigning converts the value, a
// conversion error propagating) and a flag (assigning stores the value's truth).
// Deleting either is refused with NotImplementedError "__del__".
struct CField {
  Py_ssize_t offset;
};

inline int& CFieldAt(PyObject* self, void* closure) {
  return *reinterpret_cast<int*>(reinterpret_cast<char*>(self) +
                                 static_cast<const CField*>(closure)->offset);
}

inline int RefuseDelete() {
  PyErr_SetString(PyExc_NotImplementedError, "__del__");
  return -1;
}

inline PyObject* GetIntField(PyObject* self, void* closure) {
  return PyLong_FromLong(CFieldAt(self, closure));
}

inline int SetIntField(PyObject* self, PyObject* value, void* closure) {
  if (!value) return RefuseDelete();
  const int v = PyLong_AsInt(value);
  if (v == -1 && PyErr_Occurred()) return -1;
  CFieldAt(self, closure) = v;
  return 0;
}

inline PyObject* GetFlagField(PyObject* self, void* closure) {
  return PyBool_FromLong(CFieldAt(self, closure));
}

inline int SetFlagField(PyObject* self, PyObject* value, void* closure) {
  if (!value) return RefuseDelete();
  const int t = PyObject_IsTrue(value);
  if (t < 0) return -1;
  CFieldAt(self, closure) = t;
  return 0;
}

inline PyGetSetDef IntFieldDef(const char* name, const CField* field, const char* doc) {
  return {name, GetIntField, SetIntField, doc, const_cast<CField*>(field)};
}

inline PyGetSetDef FlagFieldDef(const char* name, const CField* field, const char* doc) {
  return {name, GetFlagField, SetFlagField, doc, const_cast<CField*>(field)};
}

// The same over a double (assigning converts to float) and a Py_ssize_t (assigning
// converts an index-like value).
template <class T>
T& TypedFieldAt(PyObject* self, void* closure) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) +
                               static_cast<const CField*>(closure)->offset);
}

inline PyObject* GetDoubleField(PyObject* self, void* closure) {
  return PyFloat_FromDouble(TypedFieldAt<double>(self, closure));
}

inline int SetDoubleField(PyObject* self, PyObject* value, void* closure) {
  if (!value) return RefuseDelete();
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return -1;
  TypedFieldAt<double>(self, closure) = v;
  return 0;
}

inline PyObject* GetSsizeField(PyObject* self, void* closure) {
  return PyLong_FromSsize_t(TypedFieldAt<Py_ssize_t>(self, closure));
}

inline int SetSsizeField(PyObject* self, PyObject* value, void* closure) {
  if (!value) return RefuseDelete();
  const Py_ssize_t v = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return -1;
  TypedFieldAt<Py_ssize_t>(self, closure) = v;
  return 0;
}

inline PyGetSetDef DoubleFieldDef(const char* name, const CField* field, const char* doc) {
  return {name, GetDoubleField, SetDoubleField, doc, const_cast<CField*>(field)};
}

inline PyGetSetDef SsizeFieldDef(const char* name, const CField* field, const char* doc) {
  return {name, GetSsizeField, SetSsizeField, doc, const_cast<CField*>(field)};
}

// Read-only attributes over a field of layout T: an object (the stored reference),
// a flag (its truth as a bool) and a size.
template <class T, PyObject* T::*Field>
PyObject* GetMemberObject(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<T*>(self)->*Field);
}

template <class T, int T::*Field>
PyObject* GetMemberFlag(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<T*>(self)->*Field);
}

template <class T, Py_ssize_t T::*Field>
PyObject* GetMemberSsize(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<T*>(self)->*Field);
}

#define EXTKIT_READONLY_OBJECT(T, name) \
  {#name, ::extkit::GetMemberObject<T, &T::name>, nullptr, nullptr, nullptr}
#define EXTKIT_READONLY_FLAG(T, name) \
  {#name, ::extkit::GetMemberFlag<T, &T::name>, nullptr, nullptr, nullptr}
#define EXTKIT_READONLY_SSIZE(T, name) \
  {#name, ::extkit::GetMemberSsize<T, &T::name>, nullptr, nullptr, nullptr}

// A PyMemberDef row of a read-only object field, named after the field; the second
// form with its doc text.
#define EXTKIT_READONLY_MEMBER(T, name) \
  {#name, Py_T_OBJECT_EX, offsetof(T, name), Py_READONLY, nullptr}
#define EXTKIT_READONLY_MEMBER_DOC(T, name, doc) \
  {#name, Py_T_OBJECT_EX, offsetof(T, name), Py_READONLY, doc}
// The same over a Py_ssize_t field.
#define EXTKIT_READONLY_SSIZE_MEMBER(T, name) \
  {#name, Py_T_PYSSIZET, offsetof(T, name), Py_READONLY, nullptr}

// __reduce__ and __setstate__ of a class whose instances cannot be pickled because
// their construction sets up native state that no argument tuple rebuilds.
inline PyObject* RefusePickling(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

#define EXTKIT_PICKLING_REFUSED                                               \
  {"__reduce__", ::extkit::RefusePickling, METH_NOARGS, nullptr},             \
  {"__setstate__", ::extkit::RefusePickling, METH_O, nullptr}

// The attribute `name` of `obj`, which must be None or an instance of `type` (or of a
// subclass): a new reference, or null with the attribute error or TypeError
// "Expected <type_name>, got <type>".
inline PyObject* TypedAttr(PyObject* obj, const char* name, PyTypeObject* type,
                           const char* type_name) {
  Ref v(PyObject_GetAttrString(obj, name));
  if (v && v.get() != Py_None && !PyObject_TypeCheck(v.get(), type)) {
    RaiseExpected(type_name, v.get());
    return nullptr;
  }
  return v.release();
}

// A builtin or standard-library class, checked to be a type only: a new reference in
// `*out`; 0, or -1 with an exception set.
inline int ImportAnyType(const char* module_name, const char* class_name, PyTypeObject** out) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return -1;
  Ref cls(PyObject_GetAttrString(module.get(), class_name));
  if (!cls) return -1;
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return -1;
  }
  *out = reinterpret_cast<PyTypeObject*>(cls.release());
  return 0;
}

// Fetches class `class_name` of `module_name`, which must be a type whose instances
// are at least `expected_size` bytes; a larger size only warns.  Returns a new
// reference.
inline PyTypeObject* ImportType(const char* module_name, const char* class_name,
                                size_t expected_size) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  Ref cls(PyObject_GetAttrString(module.get(), class_name));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return nullptr;
  }
  const Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(cls.get())->tp_basicsize;
  const Py_ssize_t expected = static_cast<Py_ssize_t>(expected_size);
  if (actual != expected) {
    const char* fmt =
        "%.200s.%.200s size changed, may indicate binary incompatibility. "
        "Expected %zd from C header, got %zd from PyObject";
    if (actual < expected) {
      PyErr_Format(PyExc_ValueError, fmt, module_name, class_name, expected, actual);
      return nullptr;
    }
    if (PyErr_WarnFormat(nullptr, 0, fmt, module_name, class_name, expected, actual) < 0) {
      return nullptr;
    }
  }
  return reinterpret_cast<PyTypeObject*>(cls.release());
}

// The C-level method table published with the class `cls` of a module, or null (a
// Python class, or a class published without one); null with an exception on failure.
inline int PublishedTable(PyTypeObject* cls, const void** table) {
  *table = nullptr;
  if ((cls->tp_flags & Py_TPFLAGS_HEAPTYPE) || !cls->tp_dict) return 0;
  PyObject* capsule = nullptr;
  if (PyDict_GetItemStringRef(cls->tp_dict, kMethodTableKey, &capsule) < 0) return -1;
  if (capsule && PyCapsule_IsValid(capsule, nullptr)) {
    *table = PyCapsule_GetPointer(capsule, nullptr);
  }
  Py_XDECREF(capsule);
  return 0;
}

// Whether an object holding `table`, the table of `type`, may have it read as the table
// `base_table` of `base`: `base` is `type` or one of its first bases, or holds the table
// of one of them (each table begins with its first base's entries).  0, 1, or -1 with an
// exception set.
inline int TableServes(const PyTypeObject* type, const void* table, PyTypeObject* base,
                       const void* base_table) {
  if (base_table == table) return 1;
  for (PyTypeObject* t = const_cast<PyTypeObject*>(type); t; t = t->tp_base) {
    if (t == base) return 1;
    const void* t_table;
    if (PublishedTable(t, &t_table) < 0) return -1;
    if (t_table && t_table == base_table) return 1;
  }
  return 0;
}

// The C-level method table an object of `type` holds, for a tp_new (inherited down the
// first bases) that gives its own class's objects `own`; null with TypeError when it
// can hold none.  Our code reads an object's table as that of any class its instance
// tests find, down its first bases or in its order (which a second base or a
// metaclass may fill).  So a Python class's objects take the table of the most derived
// of two: the nearest class of a module down its first bases and the first class of
// its order with a table; and every class of its order with a table must be one of
// that one's first bases (or hold the same table), as an object holds one table.
inline const void* TableForNew(PyTypeObject* type, const void* own) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return own;
  PyTypeObject* chosen = type->tp_base;
  while (chosen && (chosen->tp_flags & Py_TPFLAGS_HEAPTYPE)) chosen = chosen->tp_base;
  const void* table = nullptr;
  if (chosen && PublishedTable(chosen, &table) < 0) return nullptr;
  if (!table) table = own;
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return table;
  bool first = true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* item = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(item)) continue;
    auto* cls = reinterpret_cast<PyTypeObject*>(item);
    const void* cls_table;
    if (PublishedTable(cls, &cls_table) < 0) return nullptr;
    if (!cls_table) continue;
    int serves = TableServes(chosen, table, cls, cls_table);
    if (serves < 0) return nullptr;
    if (!serves && first) {
      // The first class of the order with a table may derive from the one down the bases.
      serves = chosen ? TableServes(cls, cls_table, chosen, table) : 1;
      if (serves < 0) return nullptr;
      if (serves) {
        chosen = cls;
        table = cls_table;
      }
    }
    first = false;
    if (serves) continue;
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' cannot be the class of an object: its bases %.200s and %.200s hold "
                 "method tables neither of which derives from the other",
                 type->tp_name, chosen ? chosen->tp_name : "object", cls->tp_name);
    return nullptr;
  }
  return table;
}

// The C-level method table published with `type`.
template <class Table>
int ImportMethodTable(PyTypeObject* type, const Table*& out) {
  const void* p;
  if (PublishedTable(type, &p) < 0) return -1;
  if (!p) {
    PyErr_Format(PyExc_TypeError, "%.200s has no C-level method table", type->tp_name);
    return -1;
  }
  out = static_cast<const Table*>(p);
  return 0;
}

// An imported class: its type object (owned for the life of the module) and its
// method table.
template <class Object, class Table>
struct ImportedClass {
  PyTypeObject* type = nullptr;
  const Table* methods = nullptr;

  int Bind(const char* module_name, const char* class_name) {
    type = ImportType(module_name, class_name, sizeof(Object));
    if (!type) return -1;
    return ImportMethodTable(type, methods);
  }
  bool IsInstance(PyObject* o) const { return PyObject_TypeCheck(o, type); }
  // `o` as the class's layout (borrowed), or null: CheckedInstance.
  Object* Checked(PyObject* o, const char* attr) const {
    return reinterpret_cast<Object*>(CheckedInstance(type, o, attr));
  }
};

// An imported class without a C-level method table: its type object only.
template <class Object>
struct ImportedPlainClass {
  PyTypeObject* type = nullptr;

  int Bind(const char* module_name, const char* class_name) {
    type = ImportType(module_name, class_name, sizeof(Object));
    return type ? 0 : -1;
  }
  bool IsInstance(PyObject* o) const { return PyObject_TypeCheck(o, type); }
  Object* Checked(PyObject* o, const char* attr) const {
    return reinterpret_cast<Object*>(CheckedInstance(type, o, attr));
  }
};

// Whether a C-level method called on an instance of `tp` must first look for a
// Python override: the class was defined in Python, is abstract, or its instances
// carry a dictionary.  Our own classes are static types, so a heap type is a Python
// subclass.  A property of the type: every table entry decides by it before it
// touches its arguments.
inline bool MayOverride(PyTypeObject* tp) {
  return tp->tp_dictoffset != 0 ||
         (tp->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)) != 0;
}

inline bool MayOverride(PyObject* self) { return MayOverride(Py_TYPE(self)); }

// The Python method `name` of `self` when it is something other than the class's own
// C method `impl` (or `other_impl`, its other form): a new reference; null without an
// exception when there is no override, null with one when the look-up failed.
inline PyObject* LookUpOverride(PyObject* self, PyObject* name, PyCFunction impl,
                                PyCFunction other_impl = nullptr) {
  Ref attr(PyObject_GetAttr(self, name));
  if (!attr) return nullptr;
  if (PyCFunction_Check(attr.get()) && PyCFunction_GET_SELF(attr.get()) == self) {
    PyCFunction fn = PyCFunction_GET_FUNCTION(attr.get());
    if (fn == impl || (other_impl && fn == other_impl)) return nullptr;
  }
  return attr.release();
}

// LookUpOverride when MayOverride(self) holds; null without an exception otherwise.
inline PyObject* FindOverride(PyObject* self, PyObject* name, PyCFunction impl) {
  return MayOverride(self) ? LookUpOverride(self, name, impl) : nullptr;
}

// Binds the Python forms of functions compiled in from another module's header into
// `module`, with the declaring module's name as their `__module__`.
inline int BindInlineFunctions(PyObject* module, PyMethodDef* defs, const char* owner_module) {
  Ref owner(PyUnicode_FromString(owner_module));
  if (!owner) return -1;
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    Ref fn(PyCFunction_NewEx(def, nullptr, owner.get()));
    if (!fn || PyModule_AddObjectRef(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

// The head of every optional-argument record: the number of optional arguments the
// caller gives, followed in the record by their values in declared order.  A null
// record, or a count of 0, gives every optional argument its default.
struct OptArgs {
  int n = 0;
};

template <class Record>
inline bool OptGiven(const Record* r, int index) {
  return r && r->n > index;
}

}  // namespace extkit
