// The object runtime of xquickmonitor: typed globals, function objects with their
// vectorcall entries and fast argument parsing, managed structs, frames and
// generators, the classes made from tables, and the collector support they share.
#include <cstdio>
#include <cstdlib>
#include <array>
#include <utility>

#include "debug/tserver/xquickmonitor/internal.h"

namespace xqm {

// Carries Python calls from vectorcall entries to C++ bodies, and builds the heap types that hold
// the state those bodies work on. DefExec turns a FuncSpec into a function object whose data block
// holds the module state and a record of defaults; on a call, EntryCommon merges defaults and
// arguments through XPy_GetFastArgsFull, checks types and runs the body. MakeMethods and then
// MakeClass turn a ClassDef into a metaclass and a class whose attributes live in numbered word
// slots. MakeInternalTypes has to run first, since DefExec makes its objects from the types stored
// there. Collector slots find data blocks by their own traverse function, without ModState.
void* gModuleDef = nullptr;

// Indexed by ClassIndex, so the order has to follow that enumeration, as does kGlobalOf in
// ClassObject. The names appear in error texts, and BuildTables derives the Python type names from
// them.
const char* const kClassNames[kClassCount] = {
    "CPerFile",   "CPerCodeObject",   "_CPerThreadTssCache",    "CPerThread__CCapsule",
    "CPerThread__CCleanupSupport", "CPerThread", "CInitialCallback", "_CCanonicalPathnameMgr"};

// ---------------------------------------------------------------------------
// Errors, calls and small operations.

XPyObject* RaiseUnlessPending(XPyObject* type, const char* text) {
  // An exception that is already pending tells the real cause, so it is kept and the general text
  // is dropped.
  if (api.PyErr_Occurred() == nullptr) api.PyErr_SetString(type, text);
  return nullptr;
}

// The shared answer for a slot that holds nothing. The null result lets a caller raise and return
// in one statement, also from functions that return void*.
XPyObject* AttributeErrorUnset() {
  api.PyErr_SetString(api.PyExc_AttributeError, "Attribute error");
  return nullptr;
}

XPyObject* Call0(XPyObject* callable) { return api.PyObject_CallNoArgs(callable); }
XPyObject* Call1(XPyObject* callable, XPyObject* a) { return api.PyObject_CallOneArg(callable, a); }
XPyObject* Call2(XPyObject* callable, XPyObject* a, XPyObject* b) {
  XPyObject* args[] = {a, b};
  // The count goes in without the arguments-offset flag, so the callee may not use the word in
  // front of `args`, which does not belong to this array. The two values stay borrowed from the
  // caller.
  return api.PyObject_Vectorcall(callable, args, 2, nullptr);
}
XPyObject* Call3(XPyObject* callable, XPyObject* a, XPyObject* b, XPyObject* c) {
  XPyObject* args[] = {a, b, c};
  return api.PyObject_Vectorcall(callable, args, 3, nullptr);
}
// A null name is a cached symbol of a module whose caches were released.
XPyObject* GetAttr(XPyObject* obj, XPyObject* name) {
  return name != nullptr ? api.PyObject_GetAttr(obj, name) : AttributeErrorUnset();
}
// The bound method is held in an XRef for the length of the call and dropped on return; a failed
// lookup returns null with the lookup's exception still set.
XPyObject* CallMethod0(XPyObject* obj, XPyObject* name) {
  XRef m(GetAttr(obj, name));
  if (!m) return nullptr;
  return Call0(m.get());
}
XPyObject* CallMethod1(XPyObject* obj, XPyObject* name, XPyObject* a) {
  XRef m(GetAttr(obj, name));
  if (!m) return nullptr;
  return Call1(m.get(), a);
}
XPyObject* CallMethod2(XPyObject* obj, XPyObject* name, XPyObject* a, XPyObject* b) {
  XRef m(GetAttr(obj, name));
  if (!m) return nullptr;
  return Call2(m.get(), a, b);
}

// Takes over the reference to a call's result and reduces it to the 0 or -1 convention of int
// functions. Null means the call raised, and the exception stays pending.
int CallDiscardResult(XPyObject* result) {
  if (result == nullptr) return -1;
  XPy_DoDecRef(result);
  return 0;
}

// Gives a new reference to the value, None when the key is missing, or null with an exception set,
// like dict.get. Only an exact dict takes the direct path; a dict subclass may override `get` and
// is asked through that method.
XPyObject* MapGet(ModState* st, XPyObject* map, XPyObject* key) {
  if (XPy_TypeOf(map) == api.PyDict_Type_ptr) {
    XPyObject* value = api.PyDict_GetItemWithError(map, key);
    if (value != nullptr) return XPy_NewRef(value);
    // The dict lookup returns null both for a missing key and for a failure, for example in the
    // key's hash, so only the pending exception tells them apart.
    return api.PyErr_Occurred() ? nullptr : XPy_NewNone();
  }
  return CallMethod1(map, XQM_SYM(st, "get"), key);
}

// Removes a key and drops its value; a missing key counts as success. The dict path gets 0 from
// PyDict_Pop with `old` still null, and the other path passes None as the default so that `pop`
// does not raise KeyError.
int MapPopDiscard(ModState* st, XPyObject* map, XPyObject* key) {
  if (XPy_TypeOf(map) == api.PyDict_Type_ptr) {
    XPyObject* old = nullptr;
    int found = api.PyDict_Pop(map, key, &old);
    XPy_DoXDecRef(old);
    return found < 0 ? -1 : 0;
  }
  return CallDiscardResult(CallMethod2(map, XQM_SYM(st, "pop"), key, api.Py_None));
}

// Three-way result: 1 for win32, 0 for another platform, -1 with an exception set. A caller must
// test for the negative value before using it as a truth value, because -1 would count as true.
int IsWin32(ModState* st) {
  XPyObject* sys = BorrowGlobal(st, G("sys"));
  if (sys == nullptr) return -1;
  XRef platform(api.PyObject_GetAttr(sys, XQM_SYM(st, "platform")));
  if (!platform) return -1;
  return api.PyObject_RichCompareBool(platform.get(), XQM_LIT(st, "win32"), kXPyEQ);
}

// ---------------------------------------------------------------------------
// Typed globals.

int FinalAlreadySet(const char* name, XPyObject* owner) {
  // Returns -1 in every case, so a setter can end with it directly. `%R` runs the owner's repr,
  // which can be Python code; the setters here therefore leave their locked scope before they call
  // this.
  api.PyErr_Format(api.PyExc_AttributeError, "The final attribute '%s' is already set: %R", name,
                   owner);
  return -1;
}

namespace {

}  // namespace

// Returns a new reference. An integer global has no object of its own and is boxed afresh on each
// read; an unset object slot raises AttributeError.
XPyObject* GetGlobal(ModState* st, int index) {
  GlobalSlot& slot = st->globals[index];
  if (kGlobalDefs[index].kind == GlobalKind::kInt) return api.PyLong_FromSsize_t(slot.num);
  XPyObject* value;
  if (kGlobalDefs[index].kind == GlobalKind::kMutable) {
    // SetMutableGlobal may swap the slot and drop the old object at the same time. Reading the
    // pointer and raising its count under one lock keeps the object from being freed between the
    // two steps.
    ObjectLock lock(st->borrowed_mod_obj_ref);
    value = slot.obj;
    if (value != nullptr) XPy_DoIncRef(value);
  } else {
    // No lock is taken for this kind: SetFinalGlobal fills a slot only while it is empty and does
    // not replace a value.
    value = slot.obj;
    if (value != nullptr) XPy_DoIncRef(value);
  }
  return value != nullptr ? value : AttributeErrorUnset();
}

// The result is borrowed from the module state. It stays good only while the slot keeps its value,
// so a caller that runs code able to replace the global needs GetGlobal instead.
XPyObject* BorrowGlobal(ModState* st, int index) {
  XPyObject* value = st->globals[index].obj;
  return value != nullptr ? value : AttributeErrorUnset();
}

int SetFinalGlobal(ModState* st, int index, XPyObject* value) {
  {
    // The test for empty and the store happen under the same lock, so of two threads setting the
    // same final global one succeeds and the other gets the error below.
    ObjectLock lock(st->borrowed_mod_obj_ref);
    GlobalSlot& slot = st->globals[index];
    if (slot.obj == nullptr) {
      slot.obj = XPy_NewRef(value);
      return 0;
    }
  }
  return FinalAlreadySet(kGlobalDefs[index].name, st->borrowed_mod_obj_ref);
}

int SetMutableGlobal(ModState* st, int index, XPyObject* value) {
  XPyObject* old;
  {
    ObjectLock lock(st->borrowed_mod_obj_ref);
    old = st->globals[index].obj;
    st->globals[index].obj = XPy_NewRef(value);
  }
  // Dropping the last reference can run a destructor, and with it Python code that reads or sets
  // this global. By now the lock is released and the slot already holds the new value.
  XPy_DoXDecRef(old);
  return 0;
}

// ---------------------------------------------------------------------------
// Member tables and argument parsing.

int XPy_VisitDataObjrefMembers(void* storage, const XPyMemberDef* members, XPyVisitProc visit,
                               void* arg) {
  // The table ends at the entry with a null name. Entries of other types are skipped, so raw
  // pointers listed as XPy_T_PYSSIZET, such as `__m__`, are never handed to the collector as
  // objects.
  for (const XPyMemberDef* m = members; m->name != nullptr; ++m) {
    if (m->type != XPy_T_OBJECT_EX) continue;
    XPyObject* value = *reinterpret_cast<XPyObject**>(static_cast<char*>(storage) + m->offset);
    if (value != nullptr) {
      int r = visit(value, arg);
      // A nonzero result from the visitor has to stop the walk and reach the collector unchanged;
      // that is the traverse protocol.
      if (r != 0) return r;
    }
  }
  return 0;
}

// Counterpart of XPy_VisitDataObjrefMembers: it works on the same entries of the same table, so
// what traverse reports is exactly what clear gives up. The two must keep the same type test.
void XPy_ClearDataObjrefMembers(void* storage, const XPyMemberDef* members) {
  for (const XPyMemberDef* m = members; m->name != nullptr; ++m) {
    if (m->type != XPy_T_OBJECT_EX) continue;
    XPy_ClearField(reinterpret_cast<XPyObject**>(static_cast<char*>(storage) + m->offset));
  }
}

// Converts one Python value to the C form named by member_type and writes it to `dest`. `dest` is
// left untouched when the conversion fails.
int XPy_StoreMemberValue(XPyObject* value, int member_type, void* dest) {
  switch (member_type) {
    // The pointer is stored without raising its count. In the argument parser the caller of the
    // vectorcall keeps the arguments alive until the call returns.
    case XPy_T_OBJECT_EX:
      *static_cast<XPyObject**>(dest) = value;
      return 0;
    case XPy_T_PYSSIZET: {
      XPy_ssize_t n = api.PyLong_AsSsize_t(value);
      // -1 is also a valid integer, so it means failure only together with a pending exception.
      if (n == -1 && api.PyErr_Occurred()) return -1;
      *static_cast<XPy_ssize_t*>(dest) = n;
      return 0;
    }
    case XPy_T_INT: {
      // Any object is accepted and reduced to its truth value: a list with one element gives 1, an
      // empty string gives 0. Only an error inside the truth test itself fails.
      int truth = api.PyObject_IsTrue(value);
      if (truth < 0) return -1;
      *static_cast<int*>(dest) = truth;
      return 0;
    }
    default:
      api.Private_PyErr_BadInternalCall(__FILE__, __LINE__);
      return -1;
  }
}

namespace {

// Frees the used-keyword flags on every path out of the parser.
struct UsedFlags {
  int* flags = nullptr;
  ~UsedFlags() { std::free(flags); }
};

XPyObject* TypeErrorText(const char* text) {
  api.PyErr_SetString(api.PyExc_TypeError, text);
  return nullptr;
}

}  // namespace

// Fills the destination of each table entry from a vectorcall array, in which positional values
// come first and keyword values follow in the order of kwnames. With a at position 0 and b at 1,
// f(1, b=2) arrives as args {1, 2} and npos 1: a takes args[0], and b takes args[1 + 0]. Returns
// -1 with an exception set on failure, when some destinations may already be written.
int XPy_GetFastArgsFull(tFastArgInfo* table, XPyObject* const* args, std::size_t nargsf,
                        XPyObject* kwnames) {
  // nargsf can carry a flag bit beside the count, so it must be reduced to the plain number before
  // it is compared or used as an index.
  XPy_ssize_t npos = XPyVectorcall_NARGS(nargsf);
  XPy_ssize_t nkw = 0;
  UsedFlags used;
  if (kwnames != nullptr) {
    nkw = api.PyTuple_Size(kwnames);
    if (nkw < 0) return -1;
    if (nkw > 0) {
      // One zeroed flag per keyword; a keyword is marked once a table entry has claimed it.
      // Without keywords the pointer stays null, and the loops over nkw never touch it.
      used.flags = static_cast<int*>(std::calloc(std::size_t(nkw), sizeof(int)));
      if (used.flags == nullptr) {
        api.PyErr_NoMemory();
        return -1;
      }
    }
  }
  // The highest position the table accepts. It stays at -1 when no entry takes a position, and
  // then a single positional value is already one too many.
  int highest = -1;
  for (tFastArgInfo* e = table; e->name != nullptr; ++e) {
    XPyObject* positional = nullptr;
    if (e->pos >= 0) {
      if (e->pos < npos) positional = args[e->pos];
      if (e->pos > highest) highest = e->pos;
    }
    XPyObject* keyword = nullptr;
    XPy_ssize_t kw_index = -1;
    for (XPy_ssize_t k = 0; k < nkw; ++k) {
      XPyObject* kname = api.PyTuple_GetItem(kwnames, k);
      const char* text = kname != nullptr ? api.PyUnicode_AsUTF8AndSize(kname, nullptr) : nullptr;
      if (text == nullptr) {
        if (api.PyErr_Occurred()) return -1;
        continue;
      }
      if (std::strcmp(text, e->name) == 0) {
        kw_index = k;
        keyword = args[npos + k];
        break;
      }
    }
    // Both can be present in a call such as f(1, a=2), where a is also position 0. Python
    // functions reject this, and silently preferring one value would hide the caller's mistake.
    if (positional != nullptr && keyword != nullptr) {
      TypeErrorText("argument has both a positional value and a keyword value");
      return -1;
    }
    // With neither form given, an entry that has a default is left alone: EntryCommon has already
    // put the default where value_ptr points.
    XPyObject* value = keyword != nullptr ? keyword : positional;
    if (value != nullptr) {
      if (XPy_StoreMemberValue(value, e->member_type, e->value_ptr) != 0) return -1;
    } else if (!e->has_default) {
      RaiseUnlessPending(api.PyExc_TypeError, "argument is missing");
      return -1;
    }
    if (kw_index >= 0 && kw_index < nkw) used.flags[kw_index] = 1;
  }
  // A flag still at 0 here belongs to a keyword that matched no entry, such as a misspelled
  // parameter name.
  for (XPy_ssize_t k = 0; k < nkw; ++k) {
    if (!used.flags[k]) {
      TypeErrorText("Excess keyword arguments passed to function");
      return -1;
    }
  }
  // With entries at positions 0 and 1, `highest` is 1 and two positional values pass; a third
  // gives 3 > 2 and is refused.
  if (npos > highest + 1) {
    TypeErrorText("Excess positional arguments passed to function");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Finding module states and data blocks.

ModState* StateOfType(XPyObject* type) {
  // The search goes through the type's bases, so a Python subclass of a class of this module also
  // leads to the module state.
  XPyObject* module = api.PyType_GetModuleByDef(type, gModuleDef);
  if (module == nullptr) return nullptr;
  auto* st = static_cast<ModState*>(api.PyModule_GetState(module));
  if (st == nullptr) RaiseUnlessPending(api.PyExc_AttributeError, "Attribute error");
  return st;
}

ModState* StateOfObject(XPyObject* obj) { return StateOfType(XPy_TypeOf(obj)); }

namespace {

// Read straight from the type structure at an offset found at run time; the result is borrowed and
// null at the root of the chain.
XPyObject* TypeBase(XPyObject* type) {
  return XPy_ReadField<XPyObject*>(type, api.typeobject_offsets.tp_base);
}

// The data block of `obj` for the type in its type's chain that has `traverse` as its
// own traverse slot (its base has another): found without the module state, so that
// collection still works after the module was cleared.
void* DataByOwnTraverse(XPyObject* obj, void* traverse) {
  for (XPyObject* t = XPy_TypeOf(obj); t != nullptr; t = TypeBase(t)) {
    // A class statement gives a Python subclass a traverse slot of the interpreter's own, so the
    // walk passes over it and goes on to the module's class below.
    if (api.PyType_GetSlot(t, XPy_tp_traverse) != traverse) continue;
    XPyObject* base = TypeBase(t);
    // A type that merely inherited the slot does not own the data block. The walk goes down to the
    // last type with this function, because PyObject_GetTypeData needs the type that added the
    // block.
    if (base != nullptr && api.PyType_GetSlot(base, XPy_tp_traverse) == traverse) continue;
    return api.PyObject_GetTypeData(obj, t);
  }
  return nullptr;
}

// Finds the data block of a function, struct, frame or generator object. `type_field` picks the
// member of ModState that holds the expected type, and a null `st` means that the state is looked
// up from the object. The instance test must come first, as PyObject_GetTypeData computes an
// address without checking the object.
void* InternalData(ModState* st, XPyObject* obj, XPyObject* ModState::*type_field,
                   const char* kind) {
  if (st == nullptr) {
    st = StateOfObject(obj);
    if (st == nullptr) return nullptr;
  }
  XPyObject* type = st->*type_field;
  if (type == nullptr) return AttributeErrorUnset();
  if (!XPy_IsInstanceOf(obj, type)) {
    api.PyErr_Format(api.PyExc_TypeError, "expected %s instance, got %.200R", kind,
                     XPy_TypeOf(obj));
    return nullptr;
  }
  return api.PyObject_GetTypeData(obj, type);
}

}  // namespace

// Returns a borrowed class object, or null without setting an exception, so the caller has to
// report a missing class itself.
XPyObject* ClassObject(ModState* st, ClassIndex ci) {
  switch (ci) {
    case kCPerThreadCCapsule:
      return st->per_thread_capsule_type;
    case kCPerThreadCCleanupSupport:
      return st->per_thread_cleanup_support_type;
    default:
      break;
  }
  // The two -1 entries belong to the nested classes, which are kept in ModState fields and not in
  // globals. The switch above returns for both, so -1 is never used as an index.
  static constexpr int kGlobalOf[kClassCount] = {
      G("CPerFile"), G("CPerCodeObject"), G("_CPerThreadTssCache"), -1, -1, G("CPerThread"),
      G("CInitialCallback"), G("_CCanonicalPathnameMgr")};
  return st->globals[kGlobalOf[ci]].obj;
}

// Finds the instance data block of a module class and, for an object of exactly that class,
// records its distance from the object's start in data_offset. Raises NameError when the class is
// not there and TypeError for a foreign object.
void* InstanceDataSlow(ModState* st, ClassIndex ci, XPyObject* obj) {
  if (st == nullptr) {
    st = StateOfObject(obj);
    if (st == nullptr) return nullptr;
  }
  XPyObject* cls = ClassObject(st, ci);
  if (cls == nullptr) {
    if (api.PyErr_Occurred() == nullptr)
      api.PyErr_Format(api.PyExc_NameError, "name '%s' is not defined", kClassNames[ci]);
    return nullptr;
  }
  XPyObject* type = XPy_TypeOf(obj);
  if (type == cls) {
    void* data = api.PyObject_GetTypeData(obj, cls);
    // The distance is the same for all objects of this exact type. Objects at 0x1000 and 0x2000
    // with blocks at 0x1010 and 0x2010 both give 16.
    st->data_offset[ci] = static_cast<char*>(data) - reinterpret_cast<char*>(obj);
    return data;
  }
  if (api.PyType_IsSubtype(type, cls)) return api.PyObject_GetTypeData(obj, cls);
  api.PyErr_Format(api.PyExc_TypeError, "expected %s instance, got %.200R", kClassNames[ci], type);
  return nullptr;
}

// The same search one level up: the class is the object and its metaclass is the type, so the
// block found is the one that holds the class attributes.
void* ClassDataSlow(ModState* st, ClassIndex ci, XPyObject* cls) {
  if (st == nullptr) {
    st = StateOfObject(cls);
    if (st == nullptr) return nullptr;
  }
  XPyObject* meta = st->metaclass[ci];
  // MakeClassOf stores the metaclass before it first asks for the class's data; in the opposite
  // order this branch would raise.
  if (meta == nullptr) {
    if (api.PyErr_Occurred() == nullptr)
      api.PyErr_Format(api.PyExc_NameError, "name '%s_class' is not defined", kClassNames[ci]);
    return nullptr;
  }
  XPyObject* type = XPy_TypeOf(cls);
  if (type == meta) {
    void* data = api.PyObject_GetTypeData(cls, meta);
    st->class_data_offset[ci] = static_cast<char*>(data) - reinterpret_cast<char*>(cls);
    return data;
  }
  if (api.PyType_IsSubtype(type, meta)) return api.PyObject_GetTypeData(cls, meta);
  api.PyErr_Format(api.PyExc_TypeError, "expected %s_class instance, got %.200R",
                   kClassNames[ci], cls);
  return nullptr;
}

// Returns a new reference. The count is raised while the lock is held, because SetObjField can
// otherwise replace the value and drop its last reference in between. The exception for an empty
// slot is raised after the lock is released.
XPyObject* GetObjField(XPyObject* owner, void* data, int slot) {
  XPyObject* value;
  {
    ObjectLock lock(owner);
    value = ObjSlot(data, slot);
    if (value != nullptr) XPy_DoIncRef(value);
  }
  return value != nullptr ? value : AttributeErrorUnset();
}

// Stores a new reference, or empties the slot when `value` is null, which is how deletion arrives
// from the setters. `owner` has to be the object that the block belongs to, since readers lock
// that same object.
void SetObjField(XPyObject* owner, void* data, int slot, XPyObject* value) {
  XPyObject* old;
  if (value != nullptr) XPy_DoIncRef(value);
  {
    ObjectLock lock(owner);
    old = ObjSlot(data, slot);
    ObjSlot(data, slot) = value;
  }
  // Released only after the lock is gone: the old value's destructor may run Python code that
  // comes back to this field.
  XPy_DoXDecRef(old);
}

namespace {

// A Python subclass of a class of the module has a class data block of its own, which
// its class statement left empty: an unset attribute there is the module class's.
void* ClassDataForRead(ModState* st, ClassIndex ci, XPyObject** cls, int slot) {
  void* data = ClassData(st, ci, *cls);
  if (data == nullptr || ObjSlot(data, slot) != nullptr) return data;
  XPyObject* own = ClassObject(st, ci);
  // No fallback when the class is gone, when `cls` is the module's class itself, or when it is
  // unrelated to it. The block is returned with its slot empty, and the reader reports the
  // attribute as unset.
  if (own == nullptr || own == *cls || !api.PyType_IsSubtype(*cls, own)) return data;
  *cls = own;
  // `*cls` now names the class that holds the value, so that the caller locks the object whose
  // block it reads.
  return ClassData(st, ci, own);
}

}  // namespace

XPyObject* GetClassAttr(ModState* st, ClassIndex ci, XPyObject* cls, int slot) {
  void* data = ClassDataForRead(st, ci, &cls, slot);
  if (data == nullptr) return nullptr;
  return GetObjField(cls, data, slot);
}

// Writes to the block of `cls` itself and never to that of a base. A value set on a Python
// subclass thus hides the module class's value for reads through the subclass and leaves the
// module class unchanged.
int SetClassAttr(ModState* st, ClassIndex ci, XPyObject* cls, int slot, XPyObject* value) {
  void* data = ClassData(st, ci, cls);
  if (data == nullptr) return -1;
  SetObjField(cls, data, slot, value);
  return 0;
}

// ---------------------------------------------------------------------------
// Function objects.

FunctionData* FunctionDataOf(ModState* st, XPyObject* obj) {
  return static_cast<FunctionData*>(
      InternalData(st, obj, &ModState::internal_function_type, "_XBare_Function"));
}

namespace {

// The members of a function's data block, for collection.
const XPyMemberDef kFunctionMembers[] = {
    {"__default_args__", XPy_T_OBJECT_EX, offsetof(FunctionData, default_args), XPy_READONLY, nullptr},
    {"__m__", XPy_T_PYSSIZET, offsetof(FunctionData, m), XPy_READONLY, nullptr},
    {"__mod__", XPy_T_OBJECT_EX, offsetof(FunctionData, mod), XPy_READONLY, nullptr},
    {"__doc__", XPy_T_OBJECT_EX, offsetof(FunctionData, doc), XPy_READONLY, nullptr},
    {"__name__", XPy_T_OBJECT_EX, offsetof(FunctionData, name), XPy_READONLY, nullptr},
    {"__obj_class__", XPy_T_OBJECT_EX, offsetof(FunctionData, obj_class), XPy_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The final fields by closure: their offsets in the data block.
struct FinalField {
  const char* name;
  std::size_t offset;
};
// The order matters: kFunctionGetset, CreateBareFunction and SetBareFunctionObjClass pick entries
// by number, with 0 for the defaults, 2 for the doc, 3 for the name and 4 for the class. A new
// entry belongs at the end.
const FinalField kFinalFields[] = {
    {"__default_args__", offsetof(FunctionData, default_args)},
    {"__mod__", offsetof(FunctionData, mod)},
    {"__doc__", offsetof(FunctionData, doc)},
    {"__name__", offsetof(FunctionData, name)},
    {"__obj_class__", offsetof(FunctionData, obj_class)}};

XPyObject*& FieldAt(FunctionData* fd, std::size_t offset) {
  return *reinterpret_cast<XPyObject**>(reinterpret_cast<char*>(fd) + offset);
}

// Sets a field once. Test and store share one lock, the function takes its own reference, and a
// second attempt raises whatever the value is. A null value on an empty field changes nothing and
// succeeds.
int SetFinalField(XPyObject* func, FunctionData* fd, const FinalField& f, XPyObject* value) {
  {
    ObjectLock lock(func);
    XPyObject*& slot = FieldAt(fd, f.offset);
    if (slot == nullptr) {
      if (value != nullptr) XPy_DoIncRef(value);
      slot = value;
      return 0;
    }
  }
  return FinalAlreadySet(f.name, func);
}

XPyObject* FunctionGetFinal(XPyObject* self, void* closure) {
  FunctionData* fd = FunctionDataOf(nullptr, self);
  if (fd == nullptr) return nullptr;
  XPyObject* value = FieldAt(fd, static_cast<const FinalField*>(closure)->offset);
  return value != nullptr ? XPy_NewRef(value) : AttributeErrorUnset();
}

int FunctionSetFinal(XPyObject* self, XPyObject* value, void* closure) {
  FunctionData* fd = FunctionDataOf(nullptr, self);
  if (fd == nullptr) return -1;
  return SetFinalField(self, fd, *static_cast<const FinalField*>(closure), value);
}

XPyObject* FunctionGetM(XPyObject* self, void*) {
  FunctionData* fd = FunctionDataOf(nullptr, self);
  if (fd == nullptr) return nullptr;
  // Shows the module state's address as a plain integer. The function holds no reference through
  // this pointer.
  return api.PyLong_FromVoidPtr(fd->m);
}

// Computes the name on each read. A function named `close` whose class is `CPerThread` gives
// `CPerThread.close`; a name of None gives None, and an `__obj_class__` that is no type gives the
// bare name. An unset name or class raises AttributeError.
XPyObject* FunctionGetQualname(XPyObject* self, void*) {
  FunctionData* fd = FunctionDataOf(nullptr, self);
  if (fd == nullptr) return nullptr;
  if (fd->name == nullptr) return AttributeErrorUnset();
  if (fd->name == api.Py_None) return XPy_NewNone();
  if (fd->obj_class == nullptr) return AttributeErrorUnset();
  if (!IsType(fd->obj_class)) return XPy_NewRef(fd->name);
  XRef class_name(api.PyObject_GetAttrString(fd->obj_class, "__name__"));
  if (!class_name) return nullptr;
  return api.PyUnicode_FromFormat("%S.%S", class_name.get(), fd->name);
}

XPyGetSetDef kFunctionGetset[] = {
    {"__default_args__", FunctionGetFinal, FunctionSetFinal, nullptr, const_cast<FinalField*>(&kFinalFields[0])},
    {"__m__", FunctionGetM, nullptr, nullptr, nullptr},
    {"__mod__", FunctionGetFinal, FunctionSetFinal, nullptr, const_cast<FinalField*>(&kFinalFields[1])},
    {"__doc__", FunctionGetFinal, FunctionSetFinal, nullptr, const_cast<FinalField*>(&kFinalFields[2])},
    {"__name__", FunctionGetFinal, FunctionSetFinal, nullptr, const_cast<FinalField*>(&kFinalFields[3])},
    {"__obj_class__", FunctionGetFinal, FunctionSetFinal, nullptr, const_cast<FinalField*>(&kFinalFields[4])},
    {"__qualname__", FunctionGetQualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Visits the object's type unless the base's own traverse did (a base other than the
// module type with a traverse slot visits it).
int TraverseBaseAndType(XPyObject* obj, XPyObject* own_type, XPyVisitProc visit, void* arg) {
  // `own_type` is the type that owns the traverse function, not the object's type. Starting from
  // the object's type would, for a subclass, find this same traverse function again and recurse
  // without end.
  XPyObject* base = TypeBase(own_type);
  auto* base_traverse = reinterpret_cast<int (*)(XPyObject*, XPyVisitProc, void*)>(
      base != nullptr ? api.PyType_GetSlot(base, XPy_tp_traverse) : nullptr);
  if (base_traverse != nullptr) {
    int r = base_traverse(obj, visit, arg);
    if (r != 0) return r;
  }
  // The object holds one reference to its heap type, so it must be reported exactly once. A second
  // visit would make the collector subtract a reference that does not exist.
  if (base_traverse == nullptr || base == api.PyModule_Type_ptr) return visit(XPy_TypeOf(obj), arg);
  return 0;
}

// The type in the chain of `obj`'s type whose own slot is `fn`.
XPyObject* OwnType(XPyObject* obj, int slot, void* fn) {
  for (XPyObject* t = XPy_TypeOf(obj); t != nullptr; t = TypeBase(t)) {
    if (api.PyType_GetSlot(t, slot) != fn) continue;
    XPyObject* base = TypeBase(t);
    if (base != nullptr && api.PyType_GetSlot(base, slot) == fn) continue;
    return t;
  }
  return nullptr;
}

void CallBaseSlot(XPyObject* obj, XPyObject* own_type, int slot) {
  XPyObject* base = own_type != nullptr ? TypeBase(own_type) : nullptr;
  if (base == nullptr) return;
  void* fn = api.PyType_GetSlot(base, slot);
  if (fn == nullptr) return;
  // tp_finalize returns nothing while tp_clear returns an int, so the pointer has to be cast to
  // the matching signature. The int is ignored.
  if (slot == XPy_tp_finalize)
    reinterpret_cast<void (*)(XPyObject*)>(fn)(obj);
  else
    reinterpret_cast<int (*)(XPyObject*)>(fn)(obj);
}

int FunctionTraverse(XPyObject* self, XPyVisitProc visit, void* arg);

// Gives up what the function holds: its place in the linked list of outer frame data, the outer
// frame object and the fields in kFunctionMembers. Both FunctionClear and FunctionFinalize call
// it, so it can run twice for one object.
void FunctionRelease(FunctionData* fd) {
  OuterFrameData& o = fd->outer_frame_data;
  // Takes the entry out of a doubly linked list. In head, A, B, removing A has no prev, so the
  // head becomes B and B's prev becomes null. Setting head_ptr to null marks the entry as
  // unlinked, and a second run skips this block.
  if (o.head_ptr != nullptr) {
    if (o.prev != nullptr)
      o.prev->next = o.next;
    else
      *o.head_ptr = o.next;
    if (o.next != nullptr) o.next->prev = o.prev;
    o.head_ptr = nullptr;
    o.prev = nullptr;
    o.next = nullptr;
  }
  o.ptr = nullptr;
  XPy_ClearField(&o.obj);
  XPy_ClearDataObjrefMembers(fd, kFunctionMembers);
}

int FunctionTraverse(XPyObject* self, XPyVisitProc visit, void* arg) {
  XPyObject* own = OwnType(self, XPy_tp_traverse, reinterpret_cast<void*>(&FunctionTraverse));
  if (own == nullptr) return visit(XPy_TypeOf(self), arg);
  int r = TraverseBaseAndType(self, own, visit, arg);
  if (r != 0) return r;
  auto* fd = static_cast<FunctionData*>(api.PyObject_GetTypeData(self, own));
  // This reference is not in kFunctionMembers, so it is visited by hand here and cleared by hand
  // in FunctionRelease. The two places have to stay in step.
  if (fd->outer_frame_data.obj != nullptr) {
    r = visit(fd->outer_frame_data.obj, arg);
    if (r != 0) return r;
  }
  return XPy_VisitDataObjrefMembers(fd, kFunctionMembers, visit, arg);
}

int FunctionClear(XPyObject* self) {
  // The traverse function serves as the mark of the owning type for clear and finalize too, so one
  // search works for all three slots.
  XPyObject* own = OwnType(self, XPy_tp_traverse, reinterpret_cast<void*>(&FunctionTraverse));
  // The base's slot runs first, while this type's own fields are still filled.
  CallBaseSlot(self, own, XPy_tp_clear);
  if (own != nullptr) FunctionRelease(static_cast<FunctionData*>(api.PyObject_GetTypeData(self, own)));
  return 0;
}

void FunctionFinalize(XPyObject* self) {
  XPyObject* own = OwnType(self, XPy_tp_traverse, reinterpret_cast<void*>(&FunctionTraverse));
  CallBaseSlot(self, own, XPy_tp_finalize);
  if (own != nullptr) FunctionRelease(static_cast<FunctionData*>(api.PyObject_GetTypeData(self, own)));
}

XPyObject* WrapVectorcallCall(XPyObject* callable, XPyObject* args, XPyObject* kwargs) {
  return api.PyVectorcall_Call(callable, args, kwargs);
}

// Offset 0 relative to the data block tells the interpreter where the vectorcall pointer lies, so
// `vectorcall` has to remain the first field of FunctionData.
XPyMemberDef kFunctionSpecMembers[] = {
    {"__vectorcalloffset__", XPy_T_PYSSIZET, 0, XPy_READONLY | XPy_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

XPyType_Slot kFunctionSlots[] = {
    {XPy_tp_traverse, reinterpret_cast<void*>(&FunctionTraverse)},
    {XPy_tp_clear, reinterpret_cast<void*>(&FunctionClear)},
    {XPy_tp_getset, kFunctionGetset},
    {XPy_tp_finalize, reinterpret_cast<void*>(&FunctionFinalize)},
    {XPy_tp_call, reinterpret_cast<void*>(&WrapVectorcallCall)},
    {XPy_tp_members, kFunctionSpecMembers},
    {0, nullptr}};
XPyType_Slot kFunctionCompatSlots[] = {
    {XPy_tp_traverse, reinterpret_cast<void*>(&FunctionTraverse)},
    {XPy_tp_clear, reinterpret_cast<void*>(&FunctionClear)},
    {XPy_tp_getset, kFunctionGetset},
    {XPy_tp_finalize, reinterpret_cast<void*>(&FunctionFinalize)},
    {XPy_tp_call, reinterpret_cast<void*>(&WrapVectorcallCall)},
    {0, nullptr}};
// A negative basic size asks for that many bytes on top of the base type's size. The result is the
// separate block that PyObject_GetTypeData returns.
XPyType_Spec kBareFunctionTypeSpec = {
    "xquickmonitor._XBare_Function", -int(sizeof(FunctionData)), 0,
    XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_BASETYPE | XPy_TPFLAGS_MANAGED_WEAKREF | XPy_TPFLAGS_HAVE_VECTORCALL,
    kFunctionSlots};
// Variant for interpreters with a minor version below 14. It leaves out the vectorcall flag and
// the offset member; MakeInternalTypes writes both into the finished type.
XPyType_Spec kBareFunctionCompat312TypeSpec = {
    "xquickmonitor._XBare_Function", -int(sizeof(FunctionData)), 0,
    XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_BASETYPE | XPy_TPFLAGS_MANAGED_WEAKREF, kFunctionCompatSlots};

}  // namespace

// Builds a function object around `entry`. `name`, `defaults` and `doc` may each be null, and that
// field then stays unset and reads as AttributeError. On a failure after creation the XRef drops
// the half-built object.
XPyObject* CreateBareFunction(ModState* st, XPyVectorcallFunc entry, XPyObject* defaults,
                                  const char* name, const char* doc) {
  XPyObject* type = st->internal_function_type;
  if (type == nullptr) return AttributeErrorUnset();
  // An instance without running any initializer: object.__new__(type).
  XRef object_new(api.PyObject_GetAttrString(XQM_BUILTIN(st, "object"), "__new__"));
  if (!object_new) return nullptr;
  XRef func(Call1(object_new.get(), type));
  if (!func) return nullptr;
  FunctionData* fd = FunctionDataOf(st, func.get());
  if (fd == nullptr) return nullptr;
  // Both fields are plain pointers and hold no reference. `m` is what EntryCommon reads as the
  // module state on each call, so the state has to outlive calls to the function.
  fd->vectorcall = entry;
  fd->m = st;
  if (name != nullptr) {
    XRef text(api.PyUnicode_FromString(name));
    // SetFinalField takes a reference of its own, so the one in `text` can be dropped at the end
    // of the scope.
    if (!text || SetFinalField(func.get(), fd, kFinalFields[3], text.get()) != 0) return nullptr;
  }
  if (defaults != nullptr && SetFinalField(func.get(), fd, kFinalFields[0], defaults) != 0)
    return nullptr;
  if (doc != nullptr) {
    XRef text(api.PyUnicode_FromString(doc));
    if (!text || SetFinalField(func.get(), fd, kFinalFields[2], text.get()) != 0) return nullptr;
  }
  return func.release();
}

// Can succeed only once per function, since the field is final. MakeClassOf uses it after the
// class exists, and `__qualname__` depends on it.
int SetBareFunctionObjClass(ModState* st, XPyObject* func, XPyObject* cls) {
  FunctionData* fd = FunctionDataOf(st, func);
  if (fd == nullptr) return -1;
  return SetFinalField(func, fd, kFinalFields[4], cls);
}

// ---------------------------------------------------------------------------
// Managed structs, frames and generators.

namespace {

// Only `__frame__` is a real reference. The routine pointer and the module state are listed as
// numbers, which the visit and clear helpers skip.
const XPyMemberDef kGeneratorMembers[] = {
    {"__next_cfunction__", XPy_T_PYSSIZET, offsetof(GeneratorData, next_cfunction), 0, nullptr},
    {"__frame__", XPy_T_OBJECT_EX, offsetof(GeneratorData, frame), 0, nullptr},
    {"__m__", XPy_T_PYSSIZET, offsetof(GeneratorData, m), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

ManagedStructData* StructDataOf(ModState* st, XPyObject* obj) {
  return static_cast<ManagedStructData*>(
      InternalData(st, obj, &ModState::internal_managed_struct_type, "_XBare_ManagedStruct"));
}
FrameData* FrameDataOf(ModState* st, XPyObject* obj) {
  return static_cast<FrameData*>(InternalData(st, obj, &ModState::internal_frame_type, "_XBare_Frame"));
}
GeneratorData* GeneratorDataOf(ModState* st, XPyObject* obj) {
  return static_cast<GeneratorData*>(
      InternalData(st, obj, &ModState::internal_generator_type, "_XBare_Generator"));
}

// Finds the table entry for an integer index or a member name. The result points into the member
// table itself, so it stays good as long as the table does. A record without a table raises
// KeyError for every key.
const XPyMemberDef* FindMember(const XPyMemberDef* members, XPyObject* key) {
  if (members == nullptr) {
    api.PyErr_SetObject(api.PyExc_KeyError, key);
    return nullptr;
  }
  if (IsInt(key)) {
    XPy_ssize_t index = api.PyLong_AsSsize_t(key);
    if (index == -1 && api.PyErr_Occurred()) return nullptr;
    XPy_ssize_t count = 0;
    while (members[count].name != nullptr) ++count;
    // Negative indexes count from the end as in Python lists: with 3 members, -1 becomes 2, while
    // -4 becomes -1 and is refused.
    if (index < 0) index += count;
    if (index < 0 || index >= count) {
      api.PyErr_SetString(api.PyExc_IndexError, "index out of range");
      return nullptr;
    }
    return &members[index];
  }
  if (IsStr(key)) {
    const char* text = api.PyUnicode_AsUTF8AndSize(key, nullptr);
    if (text == nullptr) return nullptr;
    for (const XPyMemberDef* m = members; m->name != nullptr; ++m)
      if (std::strcmp(m->name, text) == 0) return m;
    api.PyErr_SetObject(api.PyExc_KeyError, key);
    return nullptr;
  }
  api.PyErr_SetString(api.PyExc_TypeError, "key must be int or str");
  return nullptr;
}

XPyObject* StructSubscript(XPyObject* self, XPyObject* key) {
  ManagedStructData* d = StructDataOf(nullptr, self);
  if (d == nullptr) return nullptr;
  const XPyMemberDef* m = FindMember(d->members, key);
  if (m == nullptr) return nullptr;
  // Member offsets count from the start of the record's storage, not from the object or its data
  // block.
  char* at = StorageOf(d) + m->offset;
  switch (m->type) {
    case XPy_T_OBJECT_EX: {
      XPyObject* value = *reinterpret_cast<XPyObject**>(at);
      // An empty object slot is an unset member and not None, so reading it raises AttributeError
      // with the member's name.
      if (value == nullptr) {
        api.PyErr_SetString(api.PyExc_AttributeError, m->name);
        return nullptr;
      }
      return XPy_NewRef(value);
    }
    case XPy_T_PYSSIZET:
      return api.PyLong_FromSsize_t(*reinterpret_cast<XPy_ssize_t*>(at));
    case XPy_T_BOOL:
      return XPy_NewBool(*at != 0);
    default:
      api.PyErr_SetString(api.PyExc_TypeError, "unsupported member type");
      return nullptr;
  }
}

int StructAssSubscript(XPyObject* self, XPyObject* key, XPyObject* value) {
  ManagedStructData* d = StructDataOf(nullptr, self);
  if (d == nullptr) return -1;
  // The interpreter uses this same slot for `del record[key]` and then passes a null value.
  if (value == nullptr) {
    api.PyErr_SetString(api.PyExc_TypeError, "deletion not supported");
    return -1;
  }
  const XPyMemberDef* m = FindMember(d->members, key);
  if (m == nullptr) return -1;
  if (m->flags & XPy_READONLY) {
    api.PyErr_Format(api.PyExc_AttributeError, "readonly attribute: %s", m->name);
    return -1;
  }
  char* at = StorageOf(d) + m->offset;
  switch (m->type) {
    case XPy_T_OBJECT_EX: {
      XPy_ReplaceField(reinterpret_cast<XPyObject**>(at), value);
      return 0;
    }
    case XPy_T_PYSSIZET:
    case XPy_T_BOOL: {
      // The bool case also reads an integer and keeps only whether it is zero: 5 is stored as 1, 0
      // as 0. An object that is no integer raises here, unlike in XPy_StoreMemberValue, which
      // takes any truth value.
      XPy_ssize_t n = api.PyLong_AsSsize_t(value);
      if (n == -1 && api.PyErr_Occurred()) return -1;
      if (m->type == XPy_T_PYSSIZET)
        *reinterpret_cast<XPy_ssize_t*>(at) = n;
      else
        *at = n != 0 ? 1 : 0;
      return 0;
    }
    default:
      api.PyErr_SetString(api.PyExc_TypeError, "unsupported member type");
      return -1;
  }
}

// Traverse, clear and finalize of managed structs and frames: the data block through
// the object's own type (the module state may be gone when they are collected), the
// members over the storage.
template <class Data>
int StorageTraverse(XPyObject* self, XPyVisitProc visit, void* arg) {
  // An instance of a heap type owns a reference to that type, so the type has to be reported along
  // with the members.
  int r = visit(XPy_TypeOf(self), arg);
  if (r != 0) return r;
  auto* d = static_cast<Data*>(DataByOwnTraverse(self, reinterpret_cast<void*>(&StorageTraverse<Data>)));
  if (d == nullptr) return -1;
  // CreateManagedStruct sets `members` only after the allocation, and a collection in between
  // meets the record without a table.
  if (d->members == nullptr) return 0;
  return XPy_VisitDataObjrefMembers(StorageOf(d), d->members, visit, arg);
}

template <class Data>
int StorageClear(XPyObject* self) {
  auto* d = static_cast<Data*>(DataByOwnTraverse(self, reinterpret_cast<void*>(&StorageTraverse<Data>)));
  if (d == nullptr) {
    RaiseUnlessPending(api.PyExc_TypeError, "no data block");
    return -1;
  }
  // The storage can be walked only with the table, which is not cleared, so a later clear or
  // finalize still finds the same members.
  if (d->members != nullptr) XPy_ClearDataObjrefMembers(StorageOf(d), d->members);
  // A frame also drops its raw stack pointer, which is no reference and needs no release. The size
  // comparison picks the frame instantiation, so the two data structs must keep different sizes.
  if constexpr (sizeof(Data) == sizeof(FrameData)) d->stack_ptr = nullptr;
  return 0;
}

template <class Data, const char* kMessage>
void StorageFinalize(XPyObject* self) {
  // A finalizer has no result through which to report an error, so the exception goes to the
  // interpreter's unraisable hook along with the message.
  if (StorageClear<Data>(self) != 0) api.PyErr_FormatUnraisable("%s", kMessage);
}

constexpr char kStructFinalizeMessage[] = "Exception ignored in _XBare_ManagedStruct tp_finalize";
constexpr char kFrameFinalizeMessage[] = "Exception ignored in _XBare_Frame tp_finalize";

XPyType_Slot kStructSlots[] = {
    {XPy_tp_traverse, reinterpret_cast<void*>(&StorageTraverse<ManagedStructData>)},
    {XPy_tp_clear, reinterpret_cast<void*>(&StorageClear<ManagedStructData>)},
    {XPy_tp_finalize, reinterpret_cast<void*>(&StorageFinalize<ManagedStructData, kStructFinalizeMessage>)},
    {XPy_mp_subscript, reinterpret_cast<void*>(&StructSubscript)},
    {XPy_mp_ass_subscript, reinterpret_cast<void*>(&StructAssSubscript)},
    {0, nullptr}};
// Records are made only by the module (with the member table of one of its own
// functions): the type refuses construction from Python.
XPyType_Spec kStructSpec = {"xquickmonitor._XBare_ManagedStruct", -int(sizeof(ManagedStructData)), 1,
                            XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_MANAGED_WEAKREF | XPy_TPFLAGS_DISALLOW_INSTANTIATION,
                            kStructSlots};

XPyType_Slot kFrameSlots[] = {
    {XPy_tp_traverse, reinterpret_cast<void*>(&StorageTraverse<FrameData>)},
    {XPy_tp_clear, reinterpret_cast<void*>(&StorageClear<FrameData>)},
    {XPy_tp_finalize, reinterpret_cast<void*>(&StorageFinalize<FrameData, kFrameFinalizeMessage>)},
    {0, nullptr}};
XPyType_Spec kFrameSpec = {"xquickmonitor._XBare_Frame", -int(sizeof(FrameData)), 1,
                           XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_MANAGED_WEAKREF | XPy_TPFLAGS_DISALLOW_INSTANTIATION,
                           kFrameSlots};

int GeneratorTraverse(XPyObject* self, XPyVisitProc visit, void* arg);

// Finds the data through the traverse slot and not through the module state, so clear and finalize
// work even when that state has been cleared.
GeneratorData* OwnGeneratorData(XPyObject* self) {
  XPyObject* own = OwnType(self, XPy_tp_traverse, reinterpret_cast<void*>(&GeneratorTraverse));
  if (own == nullptr) return nullptr;
  return static_cast<GeneratorData*>(api.PyObject_GetTypeData(self, own));
}

int GeneratorTraverse(XPyObject* self, XPyVisitProc visit, void* arg) {
  XPyObject* own = OwnType(self, XPy_tp_traverse, reinterpret_cast<void*>(&GeneratorTraverse));
  if (own == nullptr) return visit(XPy_TypeOf(self), arg);
  int r = TraverseBaseAndType(self, own, visit, arg);
  if (r != 0) return r;
  return XPy_VisitDataObjrefMembers(api.PyObject_GetTypeData(self, own), kGeneratorMembers, visit, arg);
}

int GeneratorClear(XPyObject* self) {
  GeneratorData* d = OwnGeneratorData(self);
  if (d != nullptr) XPy_ClearDataObjrefMembers(d, kGeneratorMembers);
  return 0;
}

void GeneratorFinalize(XPyObject* self) { GeneratorClear(self); }

XPyObject* GeneratorIter(XPyObject* self) { return XPy_NewRef(self); }

void DropGeneratorFrame(GeneratorData* d) {
  XPy_ClearField(&d->frame);
}

XPyObject* GeneratorIternext(XPyObject* self) {
  GeneratorData* d = GeneratorDataOf(nullptr, self);
  // Null without an exception is how tp_iternext says that the iteration is over, so a finished or
  // closed generator simply stays finished. When the data lookup failed, its exception is already
  // set.
  if (d == nullptr || d->frame == nullptr) return nullptr;
  // The routine can run Python code that closes this generator: the frame whose storage
  // it works on stays alive until it returns, and only that frame is dropped after.
  XRef frame(XPy_NewRef(d->frame));
  FrameData* fd = FrameDataOf(d->m, frame.get());
  // The routine keeps its position and locals in the frame storage between calls. It returns the
  // next value, or null at the end or on an error.
  XPyObject* value = d->next_cfunction(fd != nullptr ? StorageOf(fd) : nullptr);
  // Either way a null ends the generator for good. The comparison covers a close during the
  // routine: d->frame is null by then, and there is nothing left to drop.
  if (value == nullptr && d->frame == frame.get()) DropGeneratorFrame(d);
  return value;
}

// Only drops the frame; no exception is raised inside the routine. The next call for a value finds
// no frame and ends the iteration.
XPyObject* GeneratorClose(XPyObject* self, XPyObject*) {
  GeneratorData* d = GeneratorDataOf(nullptr, self);
  if (d == nullptr) return nullptr;
  DropGeneratorFrame(d);
  return XPy_NewNone();
}

XPyObject* GeneratorGiFrame(XPyObject* self, void*) {
  GeneratorData* d = GeneratorDataOf(nullptr, self);
  if (d == nullptr) return nullptr;
  // None after the end or after close, as with Python's own generators.
  return d->frame != nullptr ? XPy_NewRef(d->frame) : XPy_NewNone();
}

XPyMethodDef kGeneratorMethods[] = {{"close", reinterpret_cast<void*>(&GeneratorClose), kXPyMethNoArgs, nullptr},
                                    kXPyEndMethods};
XPyGetSetDef kGeneratorGetset[] = {{"gi_frame", GeneratorGiFrame, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
XPyType_Slot kGeneratorSlots[] = {
    {XPy_tp_traverse, reinterpret_cast<void*>(&GeneratorTraverse)},
    {XPy_tp_clear, reinterpret_cast<void*>(&GeneratorClear)},
    {XPy_tp_finalize, reinterpret_cast<void*>(&GeneratorFinalize)},
    {XPy_tp_iter, reinterpret_cast<void*>(&GeneratorIter)},
    {XPy_tp_iternext, reinterpret_cast<void*>(&GeneratorIternext)},
    {XPy_tp_methods, kGeneratorMethods},
    {XPy_tp_getset, kGeneratorGetset},
    {0, nullptr}};
XPyType_Spec kGeneratorSpec = {"xquickmonitor._XBare_Generator", -int(sizeof(GeneratorData)), 0,
                               XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_MANAGED_WEAKREF | XPy_TPFLAGS_DISALLOW_INSTANTIATION,
                               kGeneratorSlots};

}  // namespace

// Makes a record with `size` bytes of storage described by `members`. The record keeps only the
// pointer to the table, so the table must outlive it.
XPyObject* CreateManagedStruct(ModState* st, const XPyMemberDef* members,
                                       XPy_ssize_t size) {
  XPyObject* type = st->internal_managed_struct_type;
  if (type == nullptr) return AttributeErrorUnset();
  // The type refuses construction through a call, so the allocator is taken from its slot and
  // called directly. The item size of the type is 1, which makes the item count equal to the
  // number of storage bytes.
  auto alloc = reinterpret_cast<XPyObject* (*)(XPyObject*, XPy_ssize_t)>(
      api.PyType_GetSlot(type, XPy_tp_alloc));
  XRef record(alloc(type, size));
  if (!record) return nullptr;
  ManagedStructData* d = StructDataOf(st, record.get());
  if (d == nullptr) return nullptr;
  d->members = members;
  return record.release();
}

// The pointer leads into the record itself. It is good only while the caller or some other owner
// keeps the record alive.
char* ManagedStructStorage(XPyObject* record) {
  ManagedStructData* d = StructDataOf(nullptr, record);
  if (d == nullptr) return nullptr;
  return StorageOf(d);
}

// Creates the function, struct, frame and generator types and stores them in the module state.
// Returns -1 at the first failure, with the types made so far left in the state.
int MakeInternalTypes(ModState* st, XPyObject* module) {
  bool compat = api.minor_version < 14;
  XRef func_type(api.PyType_FromModuleAndSpec(
      module, compat ? &kBareFunctionCompat312TypeSpec : &kBareFunctionTypeSpec, nullptr));
  if (!func_type) return -1;
  if (compat) {
    const auto& t = api.typeobject_offsets;
    XPy_ssize_t basic = XPy_ReadField<XPy_ssize_t>(func_type.get(), t.tp_basicsize);
    XPy_ssize_t align = api.max_align;
    // Rounds the block size up to the alignment: with 120 bytes and an alignment of 16, (120 + 15)
    // / 16 * 16 gives 128. The block is the last part of the object, so a basic size of 144 puts
    // it, and the vectorcall pointer at its start, at 144 - 128 = 16.
    XPy_ssize_t block = (XPy_ssize_t(sizeof(FunctionData)) + align - 1) / align * align;
    XPy_WriteField<XPy_ssize_t>(func_type.get(), t.tp_vectorcall_offset, basic - block);
    unsigned long flags = XPy_ReadField<unsigned long>(func_type.get(), t.tp_flags);
    // The flag goes in after the offset, because it tells the interpreter that the offset can be
    // used.
    XPy_WriteField<unsigned long>(func_type.get(), t.tp_flags, flags | XPy_TPFLAGS_HAVE_VECTORCALL);
  }
  st->internal_function_type = func_type.release();
  for (auto [spec, field] : {std::pair{&kStructSpec, &ModState::internal_managed_struct_type},
                             std::pair{&kFrameSpec, &ModState::internal_frame_type},
                             std::pair{&kGeneratorSpec, &ModState::internal_generator_type}}) {
    st->*field = api.PyType_FromModuleAndSpec(module, spec, nullptr);
    if (st->*field == nullptr) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Entries and def statements.

namespace {

// The null result turns into false in CheckParam's `||` chains, so one expression both tests the
// value and sets the exception.
XPyObject* CheckFailed(const char* expected, XPyObject* value) {
  api.PyErr_Format(api.PyExc_TypeError, "expected %s, got %.200R", expected, XPy_TypeOf(value));
  return nullptr;
}

// Returns true when the value fits the parameter's declared check, otherwise false with TypeError
// or NameError set. `kSelf` takes its class from spec.receiver_class. Bodies can rely on these
// checks having passed.
bool CheckParam(ModState* st, const FuncSpec& spec, const ParamDef& p, XPyObject* value) {
  switch (p.check) {
    case Check::kAny:
      return true;
    case Check::kStr:
      return IsStr(value) || CheckFailed("str", value);
    case Check::kStrOrNone:
      return value == api.Py_None || IsStr(value) || CheckFailed("str | None", value);
    case Check::kInt:
      return IsInt(value) || CheckFailed("int", value);
    case Check::kIntOrNone:
      return value == api.Py_None || IsInt(value) || CheckFailed("int | None", value);
    case Check::kDict:
      return IsDict(value) || CheckFailed("dict", value);
    case Check::kBool:
      // An exact type comparison is enough here, because Python does not allow subclasses of bool.
      return XPy_TypeOf(value) == api.PyBool_Type_ptr || CheckFailed("bool", value);
    case Check::kPerFileOrNone:
    case Check::kPerThread:
    case Check::kPerCodeObject:
    case Check::kSelf: {
      ClassIndex ci = p.check == Check::kSelf          ? ClassIndex(spec.receiver_class)
                      : p.check == Check::kPerThread     ? kCPerThread
                      : p.check == Check::kPerCodeObject ? kCPerCodeObject
                                                         : kCPerFile;
      if (p.check == Check::kPerFileOrNone && value == api.Py_None) return true;
      XPyObject* cls = ClassObject(st, ci);
      if (cls == nullptr) {
        // The module is being torn down: a record of the class is still known by its type.
        if (p.check == Check::kSelf) return InstanceDataUnbound(ci, value) != nullptr;
        api.PyErr_Format(api.PyExc_NameError, "name '%s' is not defined", kClassNames[ci]);
        return false;
      }
      if (XPy_IsInstanceOf(value, cls)) return true;
      api.PyErr_Format(api.PyExc_TypeError,
                       p.check != Check::kPerFileOrNone ? "expected %s, got %.200R" : "expected %s | None, got %.200R",
                       kClassNames[ci], XPy_TypeOf(value));
      return false;
    }
  }
  return true;
}

// Upper limit for spec.nparams: the argument array and parse table in EntryCommon and the member
// table below are sized by it, each table with one extra entry for the end mark.
constexpr int kMaxParams = 8;

// The defaults record layout of a function: one machine word per parameter with a
// default, in parameter order; built once per function and kept for the process.
struct DefaultsTable {
  const FuncSpec* spec;
  XPyMemberDef members[kMaxParams + 1];
  int count;
};
// A fixed array, so its entries never move. Records of defaults keep pointers to the `members`
// inside it for as long as they live.
DefaultsTable gDefaultsTables[24];
int gDefaultsTableCount = 0;

// Returns the defaults layout of a function, built on first use and then found by the address of
// its spec. For (a, b=None, c=True), with c a C bool, the table has b at offset 0 and c at offset
// 8 on a 64-bit platform. Null means that there is no layout and no record is needed.
const DefaultsTable* DefaultsFor(const FuncSpec& spec) {
  for (int i = 0; i < gDefaultsTableCount; ++i)
    if (gDefaultsTables[i].spec == &spec) return &gDefaultsTables[i];
  int n = 0;
  for (int i = 0; i < spec.nparams; ++i) n += spec.params[i].has_default;
  if (n == 0) return nullptr;
  if (gDefaultsTableCount == int(sizeof(gDefaultsTables) / sizeof(gDefaultsTables[0]))) return nullptr;
  DefaultsTable& t = gDefaultsTables[gDefaultsTableCount++];
  t.spec = &spec;
  t.count = 0;
  for (int i = 0; i < spec.nparams; ++i) {
    const ParamDef& p = spec.params[i];
    if (!p.has_default) continue;
    // A C bool default stays a number so that the collector skips it; the others are object
    // references that the record owns.
    t.members[t.count] = {p.name, p.member_type == XPy_T_INT ? XPy_T_INT : XPy_T_OBJECT_EX,
                          XPy_ssize_t(t.count * sizeof(XPy_ssize_t)), XPy_RELATIVE_OFFSET, nullptr};
    ++t.count;
  }
  t.members[t.count] = {nullptr, 0, 0, 0, nullptr};
  return &t;
}

}  // namespace

// Reads the module state behind a function object through the type's vectorcall offset. No type
// check is made, so the argument must be a function object of this runtime.
ModState* FunctionState(XPyObject* func) {
  XPy_ssize_t at = XPy_ReadField<XPy_ssize_t>(XPy_TypeOf(func), api.typeobject_offsets.tp_vectorcall_offset);
  return reinterpret_cast<FunctionData*>(reinterpret_cast<char*>(func) + at)->m;
}

// Common path of the vectorcall entries: finds the function's data, loads the defaults, parses the
// arguments over them, checks the object parameters and runs the body. The body gets borrowed
// references and returns a new one, or null with an exception set.
XPyObject* EntryCommon(const FuncSpec& spec, XPyObject* func, XPyObject* const* args,
                       std::size_t nargsf, XPyObject* kwnames) {
  XPy_ssize_t at = XPy_ReadField<XPy_ssize_t>(XPy_TypeOf(func), api.typeobject_offsets.tp_vectorcall_offset);
  auto* fd = reinterpret_cast<FunctionData*>(reinterpret_cast<char*>(func) + at);
  ModState* st = fd->m;
  // The first cached symbol stands for all of them: when it is null, the caches have been released
  // and attribute lookups by cached name would fail. Only functions marked as able to run without
  // them go on.
  if (st->cached_symbols[0] == nullptr && !spec.runs_without_caches) return AttributeErrorUnset();
  Arg a[kMaxParams] = {};
  tFastArgInfo table[kMaxParams + 1];
  char* defaults = nullptr;
  const DefaultsTable* dt = DefaultsFor(spec);
  if (dt != nullptr) {
    if (fd->default_args == nullptr) return AttributeErrorUnset();
    defaults = ManagedStructStorage(fd->default_args);
    if (defaults == nullptr) return nullptr;
  }
  // Counts only the parameters that have a default, so it is the word index in the record. It has
  // to advance in the same order as in DefaultsFor and DefExec.
  int k = 0;
  for (int i = 0; i < spec.nparams; ++i) {
    const ParamDef& p = spec.params[i];
    void* dest = p.member_type == XPy_T_PYSSIZET ? static_cast<void*>(&a[i].n)
                 : p.member_type == XPy_T_INT ? static_cast<void*>(&a[i].b)
                                               : static_cast<void*>(&a[i].o);
    bool has_default = false;
    if (p.has_default) {
      XPy_ssize_t word = NumSlot(defaults, k++);
      if (p.member_type == XPy_T_INT) {
        // For a C bool every word is a valid default, since 0 means False. For an object a zero
        // word means that no default is stored, and the parameter is then required.
        a[i].b = int(word);
        has_default = true;
      } else if (word != 0) {
        // Borrowed from the record, which the function holds through default_args.
        a[i].o = reinterpret_cast<XPyObject*>(word);
        has_default = true;
      }
    }
    table[i] = {p.name, i, has_default ? 1 : 0, p.member_type, dest};
  }
  table[spec.nparams] = {nullptr, 0, 0, 0, nullptr};
  if (XPy_GetFastArgsFull(table, args, nargsf, kwnames) != 0) return nullptr;
  // Only object parameters need a check; the parser has already converted numbers and truth values
  // or failed. A parameter without an argument still passes here with its default, so the default
  // must fit the check too.
  for (int i = 0; i < spec.nparams; ++i)
    if (spec.params[i].member_type == XPy_T_OBJECT_EX && !CheckParam(st, spec, spec.params[i], a[i].o))
      return nullptr;
  return spec.body(st, a);
}

// Does the work of a Python `def` statement: it makes a record of the defaults when the function
// has some, and then the function object that refers to it. Returns a new reference.
XPyObject* DefExec(ModState* st, const FuncSpec& spec, XPyVectorcallFunc entry) {
  const DefaultsTable* dt = DefaultsFor(spec);
  XRef defaults;
  if (dt != nullptr) {
    defaults = XRef(CreateManagedStruct(st, dt->members, dt->count * XPy_ssize_t(sizeof(XPy_ssize_t))));
    if (!defaults) return nullptr;
    char* storage = ManagedStructStorage(defaults.get());
    // Zero means unset for an object word, so a collection that meets the record before it is
    // filled finds nothing to visit.
    std::memset(storage, 0, std::size_t(dt->count) * sizeof(XPy_ssize_t));
    int k = 0;
    for (int i = 0; i < spec.nparams; ++i) {
      const ParamDef& p = spec.params[i];
      if (!p.has_default) continue;
      if (p.member_type == XPy_T_INT) {
        NumSlot(storage, k++) = p.default_int;
      } else {
        // default_int is a code for object parameters: 1 gives True, 2 gives False and every other
        // number gives None. For a C bool parameter it is the value itself.
        XPyObject* value = p.default_int == 1 ? api.Py_True : p.default_int == 2 ? api.Py_False : api.Py_None;
        // The record owns this reference and gives it up when it is cleared or finalized.
        ObjSlot(storage, k++) = XPy_NewRef(value);
      }
    }
  }
  return CreateBareFunction(st, entry, defaults.get(), spec.name, "");
}

// ---------------------------------------------------------------------------
// Classes from tables.

namespace {

// Limits for ClassDef tables: the arrays in ClassTables are sized by these two numbers and filled
// by index.
constexpr int kMaxFields = 16;
constexpr int kMaxAttrs = 24;

// What a getter or setter needs to know: the class table and the word index. The index counts
// `fields` for FieldGet and FieldSet, and `attrs` for the attribute functions.
struct Closure {
  const ClassDef* def;
  int slot;
};

// The per-process descriptor and member tables of one class, built at its first
// creation from the class's static table.
struct ClassTables {
  // Static storage is needed here, since the types refer to the descriptor tables and these to the
  // closures for as long as the types live. Module states of one process share the tables, which
  // hold no Python objects.
  bool built;
  Closure field_closures[kMaxFields];
  Closure attr_closures[kMaxAttrs];
  XPyGetSetDef instance_getset[kMaxFields + kMaxAttrs + 1];
  XPyGetSetDef meta_getset[kMaxAttrs + 1];
  XPyMemberDef instance_members[kMaxFields + 1];
  XPyMemberDef class_members[kMaxAttrs + 1];
  XPyType_Slot instance_slots[8];
  XPyType_Slot meta_slots[6];
  char instance_name[64];
  char meta_name[72];
};
ClassTables gClassTables[kClassCount];

// Reads one instance field by its kind. Each field takes one machine word at its index, so the
// index alone gives its place in the data block.
XPyObject* FieldGet(XPyObject* self, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  ModState* st = StateOfObject(self);
  if (st == nullptr) return nullptr;
  void* data = InstanceData(st, c->def->index, self);
  if (data == nullptr) return nullptr;
  switch (c->def->fields[c->slot].kind) {
    case FieldKind::kObject:
    case FieldKind::kFinalObject:
      return GetObjField(self, data, c->slot);
    case FieldKind::kSsize:
      return api.PyLong_FromSsize_t(NumSlot(data, c->slot));
    case FieldKind::kAddress:
      return api.PyLong_FromVoidPtr(reinterpret_cast<void*>(NumSlot(data, c->slot)));
    case FieldKind::kBool:
      // A bool uses only the first 32 bits of its word. FieldSet writes the same width, and both
      // have to keep to it.
      return XPy_NewBool(*reinterpret_cast<std::int32_t*>(&NumSlot(data, c->slot)) != 0);
  }
  return nullptr;
}

// Plain object fields can be replaced and deleted, final ones set once, addresses never written,
// and numbers and bools replaced but not deleted. A null `value` is a deletion.
int FieldSet(XPyObject* self, XPyObject* value, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  ModState* st = StateOfObject(self);
  if (st == nullptr) return -1;
  void* data = InstanceData(st, c->def->index, self);
  if (data == nullptr) return -1;
  FieldKind kind = c->def->fields[c->slot].kind;
  if (kind == FieldKind::kObject) {
    SetObjField(self, data, c->slot, value);
    return 0;
  }
  if (kind == FieldKind::kAddress) {
    api.PyErr_Format(api.PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable",
                     c->def->fields[c->slot].name, kClassNames[c->def->index]);
    return -1;
  }
  if (value == nullptr && kind == FieldKind::kFinalObject) {
    api.PyErr_SetString(api.PyExc_TypeError, "cannot delete a final field");
    return -1;
  }
  if (kind == FieldKind::kFinalObject) {
    {
      ObjectLock lock(self);
      // The test and the store share one lock, so only one of two writers can fill the field. The
      // error below is raised after the lock is released.
      if (ObjSlot(data, c->slot) == nullptr) {
        ObjSlot(data, c->slot) = XPy_NewRef(value);
        return 0;
      }
    }
    return FinalAlreadySet(c->def->fields[c->slot].name, self);
  }
  if (value == nullptr) {
    api.PyErr_SetString(api.PyExc_TypeError, "cannot delete a numeric field");
    return -1;
  }
  if (kind == FieldKind::kSsize) {
    XPy_ssize_t n = api.PyLong_AsSsize_t(value);
    if (n == -1 && api.PyErr_Occurred()) return -1;
    NumSlot(data, c->slot) = n;
    return 0;
  }
  // Only kBool is left at this point. Any object is accepted and stored as 0 or 1.
  int truth = api.PyObject_IsTrue(value);
  if (truth < 0) return -1;
  *reinterpret_cast<std::int32_t*>(&NumSlot(data, c->slot)) = truth;
  return 0;
}

// A class attribute read through an instance (`self` set) or the class.
XPyObject* AttrValue(XPyObject* cls, XPyObject* self, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  ModState* st = StateOfObject(cls);
  if (st == nullptr) return nullptr;
  const AttrDef& a = c->def->attrs[c->slot];
  if (a.kind == AttrKind::kDataSsize) {
    void* data = ClassData(st, c->def->index, cls);
    if (data == nullptr) return nullptr;
    return api.PyLong_FromSsize_t(NumSlot(data, c->slot));
  }
  // Two classes matter here: `holder` is the one whose block has the value, while `cls` stays the
  // class that was asked. A class method read through a Python subclass is therefore bound to the
  // subclass even though its function comes from the module's class.
  XPyObject* holder = cls;
  void* data = ClassDataForRead(st, c->def->index, &holder, c->slot);
  if (data == nullptr) return nullptr;
  XRef value(GetObjField(holder, data, c->slot));
  if (!value) return nullptr;
  if (a.kind == AttrKind::kClassMethod) return api.PyMethod_New(value.get(), cls);
  // Through an instance a method is bound to it; through the class the plain function is returned
  // and the caller passes the instance itself.
  if (a.kind == AttrKind::kMethod && self != nullptr) return api.PyMethod_New(value.get(), self);
  return value.release();
}

XPyObject* InstanceAttrGet(XPyObject* self, void* closure) {
  return AttrValue(XPy_TypeOf(self), self, closure);
}

// A private method (two leading underscores, no trailing ones) is read through
// instances only.
bool InstanceOnly(const char* name) {
  std::size_t n = std::strlen(name);
  // `__run` qualifies, `__init__` does not because of its trailing underscores, and `__` alone is
  // too short.
  return n > 2 && name[0] == '_' && name[1] == '_' && !(name[n - 1] == '_' && name[n - 2] == '_');
}

XPyObject* MetaAttrGet(XPyObject* cls, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  const char* name = c->def->attrs[c->slot].name;
  if (InstanceOnly(name)) {
    api.PyErr_Format(api.PyExc_AttributeError, "type object '%s' has no attribute '%s'",
                     kClassNames[c->def->index], name);
    return nullptr;
  }
  return AttrValue(cls, nullptr, closure);
}

// Data attributes can be replaced at will. The other kinds are final per block: on the module's
// class MakeClassOf has already filled them, so a write raises, while the empty block of a Python
// subclass accepts one.
int MetaAttrSet(XPyObject* cls, XPyObject* value, void* closure) {
  auto* c = static_cast<Closure*>(closure);
  ModState* st = StateOfObject(cls);
  if (st == nullptr) return -1;
  void* data = ClassData(st, c->def->index, cls);
  if (data == nullptr) return -1;
  const AttrDef& a = c->def->attrs[c->slot];
  switch (a.kind) {
    case AttrKind::kData:
      SetObjField(cls, data, c->slot, value);
      return 0;
    case AttrKind::kDataSsize: {
      if (value == nullptr) {
        api.PyErr_SetString(api.PyExc_TypeError, "cannot delete a numeric field");
        return -1;
      }
      XPy_ssize_t n = api.PyLong_AsSsize_t(value);
      if (n == -1 && api.PyErr_Occurred()) return -1;
      NumSlot(data, c->slot) = n;
      return 0;
    }
    default: {
      {
        ObjectLock lock(cls);
        if (ObjSlot(data, c->slot) == nullptr) {
          if (value != nullptr) XPy_DoIncRef(value);
          ObjSlot(data, c->slot) = value;
          return 0;
        }
      }
      return FinalAlreadySet(a.name, cls);
    }
  }
}

template <int CI>
int InstanceTraverse(XPyObject* self, XPyVisitProc visit, void* arg) {
  int r = visit(XPy_TypeOf(self), arg);
  if (r != 0) return r;
  // The address of this instantiation identifies the class, which is why traverse exists once per
  // ClassIndex and is not shared.
  void* data = DataByOwnTraverse(self, reinterpret_cast<void*>(&InstanceTraverse<CI>));
  if (data == nullptr) return 0;
  return XPy_VisitDataObjrefMembers(data, gClassTables[CI].instance_members, visit, arg);
}

template <int CI>
int InstanceClear(XPyObject* self) {
  void* data = DataByOwnTraverse(self, reinterpret_cast<void*>(&InstanceTraverse<CI>));
  if (data != nullptr) XPy_ClearDataObjrefMembers(data, gClassTables[CI].instance_members);
  return 0;
}

template <int CI>
void InstanceFinalize(XPyObject* self) {
  if constexpr (CI == kCPerThread) {
    // The hook runs before InstanceClear, while the fields of the block still hold their objects.
    void* data = DataByOwnTraverse(self, reinterpret_cast<void*>(&InstanceTraverse<CI>));
    if (data != nullptr) PerThreadFinalizing(data);
  }
  InstanceClear<CI>(self);
}

// Runs the class attribute `__init__` bound to the new object.
template <int CI>
int InstanceInit(XPyObject* self, XPyObject* args, XPyObject* kwargs) {
  ModState* st = StateOfObject(self);
  if (st == nullptr) return -1;
  const ClassTables& t = gClassTables[CI];
  // BuildTables installs this function only for a class table with an `__init__` entry, so the
  // loop finds a slot. The lookup falls back to the module's class when a Python subclass left the
  // slot empty.
  int slot = -1;
  const ClassDef* def = t.attr_closures[0].def;
  for (int i = 0; i < def->nattrs; ++i)
    if (std::strcmp(def->attrs[i].name, "__init__") == 0) slot = i;
  XRef init(GetClassAttr(st, ClassIndex(CI), XPy_TypeOf(self), slot));
  if (!init) return -1;
  XRef bound(api.PyMethod_New(init.get(), self));
  if (!bound) return -1;
  XRef result(api.PyObject_Call(bound.get(), args, kwargs));
  // Only success counts; the returned object is dropped without a test that it is None.
  return result ? 0 : -1;
}

template <int CI>
int MetaTraverse(XPyObject* cls, XPyVisitProc visit, void* arg) {
  auto* type_traverse = reinterpret_cast<int (*)(XPyObject*, XPyVisitProc, void*)>(
      api.PyType_GetSlot(api.PyType_Type_ptr, XPy_tp_traverse));
  int r = type_traverse(cls, visit, arg);
  if (r != 0) return r;
  // The type's own traverse does not visit the class's metaclass, which the class holds:
  // without this visit a module's classes could never be collected.
  r = visit(XPy_TypeOf(cls), arg);
  if (r != 0) return r;
  void* data = DataByOwnTraverse(cls, reinterpret_cast<void*>(&MetaTraverse<CI>));
  if (data == nullptr) return 0;
  return XPy_VisitDataObjrefMembers(data, gClassTables[CI].class_members, visit, arg);
}

// Runs the interpreter's own clear for types first and then empties the attribute block, which
// that clear knows nothing about. The block holds functions that refer back to the class through
// `__obj_class__`, so emptying it breaks that cycle.
template <int CI>
int MetaClear(XPyObject* cls) {
  auto* type_clear = reinterpret_cast<int (*)(XPyObject*)>(api.PyType_GetSlot(api.PyType_Type_ptr, XPy_tp_clear));
  type_clear(cls);
  void* data = DataByOwnTraverse(cls, reinterpret_cast<void*>(&MetaTraverse<CI>));
  if (data != nullptr) XPy_ClearDataObjrefMembers(data, gClassTables[CI].class_members);
  return 0;
}

template <int CI>
void MetaFinalize(XPyObject* cls) {
  void* data = DataByOwnTraverse(cls, reinterpret_cast<void*>(&MetaTraverse<CI>));
  if (data != nullptr) XPy_ClearDataObjrefMembers(data, gClassTables[CI].class_members);
}

// Fills the static tables of one class on the first call and returns at once on later ones. With 3
// fields and 5 attributes, instance_getset gets 8 entries and meta_getset 5, each followed by an
// empty end entry.
template <int CI>
void BuildTables(const ClassDef& def) {
  ClassTables& t = gClassTables[CI];
  if (t.built) return;
  int g = 0;
  int m = 0;
  for (int i = 0; i < def.nfields; ++i) {
    t.field_closures[i] = {&def, i};
    t.instance_getset[g++] = {def.fields[i].name, FieldGet, FieldSet, nullptr, &t.field_closures[i]};
    // Only object fields enter the member table that the collector walks. Numbers, addresses and
    // bools stay out, since their words would otherwise be taken for object pointers.
    if (def.fields[i].kind == FieldKind::kObject || def.fields[i].kind == FieldKind::kFinalObject)
      t.instance_members[m++] = {def.fields[i].name, XPy_T_OBJECT_EX, XPy_ssize_t(i * sizeof(void*)), 0, nullptr};
  }
  t.instance_members[m] = {nullptr, 0, 0, 0, nullptr};
  int cm = 0;
  for (int i = 0; i < def.nattrs; ++i) {
    t.attr_closures[i] = {&def, i};
    // On instances attributes have a getter but no setter, so assigning one through an instance
    // raises; assignment goes through the metaclass entry on the next line.
    t.instance_getset[g++] = {def.attrs[i].name, InstanceAttrGet, nullptr, nullptr, &t.attr_closures[i]};
    t.meta_getset[i] = {def.attrs[i].name, MetaAttrGet, MetaAttrSet, nullptr, &t.attr_closures[i]};
    if (def.attrs[i].kind != AttrKind::kDataSsize)
      t.class_members[cm++] = {def.attrs[i].name, XPy_T_OBJECT_EX, XPy_ssize_t(i * sizeof(void*)), 0, nullptr};
  }
  t.instance_getset[g] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  t.meta_getset[def.nattrs] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  t.class_members[cm] = {nullptr, 0, 0, 0, nullptr};
  int s = 0;
  t.instance_slots[s++] = {XPy_tp_traverse, reinterpret_cast<void*>(&InstanceTraverse<CI>)};
  t.instance_slots[s++] = {XPy_tp_clear, reinterpret_cast<void*>(&InstanceClear<CI>)};
  t.instance_slots[s++] = {XPy_tp_finalize, reinterpret_cast<void*>(&InstanceFinalize<CI>)};
  t.instance_slots[s++] = {XPy_tp_getset, t.instance_getset};
  // A class without this attribute gets no tp_init slot of its own and inherits that of its base.
  for (int i = 0; i < def.nattrs; ++i)
    if (std::strcmp(def.attrs[i].name, "__init__") == 0)
      t.instance_slots[s++] = {XPy_tp_init, reinterpret_cast<void*>(&InstanceInit<CI>)};
  t.instance_slots[s] = {0, nullptr};
  s = 0;
  t.meta_slots[s++] = {XPy_tp_traverse, reinterpret_cast<void*>(&MetaTraverse<CI>)};
  t.meta_slots[s++] = {XPy_tp_clear, reinterpret_cast<void*>(&MetaClear<CI>)};
  t.meta_slots[s++] = {XPy_tp_finalize, reinterpret_cast<void*>(&MetaFinalize<CI>)};
  t.meta_slots[s++] = {XPy_tp_getset, t.meta_getset};
  t.meta_slots[s] = {0, nullptr};
  std::snprintf(t.instance_name, sizeof(t.instance_name), "xquickmonitor.%s", kClassNames[CI]);
  std::snprintf(t.meta_name, sizeof(t.meta_name), "xquickmonitor.%s_class", kClassNames[CI]);
  t.built = true;
}

// Creates a new metaclass and a class from it, and fills the class's block from `values`, which
// has one entry per attribute in table order. The class takes references of its own, so the caller
// keeps those in `values`. Returns a new reference, or null with an exception set.
template <int CI>
XPyObject* MakeClassOf(ModState* st, const ClassDef& def, XPyObject* const* values) {
  BuildTables<CI>(def);
  ClassTables& t = gClassTables[CI];
  XPyObject* module = st->borrowed_mod_obj_ref;
  // The block has one word per attribute plus one for the table pointer stored at the end: 5
  // attributes take 6 words, or 48 bytes on a 64-bit platform.
  XPyType_Spec meta_spec = {t.meta_name, -int((def.nattrs + 1) * sizeof(void*)), 0,
                            XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_BASETYPE, t.meta_slots};
  XPyObject* meta = api.PyType_FromModuleAndSpec(module, &meta_spec, api.PyType_Type_ptr);
  if (meta == nullptr) return nullptr;
  XPyObject* old_meta = st->metaclass[CI];
  // Has to be stored before ClassData is called below, because the slow path finds the block
  // through st->metaclass. The old metaclass is released only once the new one is in place.
  st->metaclass[CI] = meta;
  XPy_DoXDecRef(old_meta);
  // Hidden slots get space behind the fields but no descriptor and no member entry, so neither
  // Python code nor the collector sees them.
  int slots = def.nfields + def.hidden_slots;
  // A class without slots still asks for one word: a basic size of 0 would mean that the base's
  // size is inherited and the type has no block of its own.
  XPyType_Spec spec = {t.instance_name, -int((slots > 0 ? slots : 1) * sizeof(void*)), 0,
                       XPy_TPFLAGS_DEFAULT | XPy_TPFLAGS_HAVE_GC | XPy_TPFLAGS_MANAGED_WEAKREF | (def.subclassable ? XPy_TPFLAGS_BASETYPE : 0u),
                       t.instance_slots};
  // Created through the metaclass and not through plain `type`, so that the class object itself
  // has the attribute block.
  XRef cls(api.PyType_FromMetaclass(meta, module, &spec, nullptr));
  if (!cls) return nullptr;
  void* data = ClassData(st, ClassIndex(CI), cls.get());
  if (data == nullptr) return nullptr;
  for (int i = 0; i < def.nattrs; ++i) {
    if (def.attrs[i].kind == AttrKind::kDataSsize) {
      XPy_ssize_t n = api.PyLong_AsSsize_t(values[i]);
      if (n == -1 && api.PyErr_Occurred()) return nullptr;
      NumSlot(data, i) = n;
    } else {
      ObjSlot(data, i) = XPy_NewRef(values[i]);
    }
  }
  // A second pass, since the functions were made before the class existed. Only exact function
  // objects of this runtime are told their class; other values are left as they are.
  for (int i = 0; i < def.nattrs; ++i) {
    XPyObject* v = ObjSlot(data, i);
    if (def.attrs[i].kind != AttrKind::kDataSsize && v != nullptr &&
        XPy_TypeOf(v) == st->internal_function_type &&
        SetBareFunctionObjClass(st, v, cls.get()) != 0 && api.PyErr_Occurred())
      return nullptr;
  }
  // The class's table of method bodies, through which the module's own code reaches them.
  NumSlot(data, def.nattrs) = reinterpret_cast<XPy_ssize_t>(&def);
  return cls.release();
}

}  // namespace

namespace {

// Expands to one traverse function per class, ordered by ClassIndex, so that a run-time index can
// select the right template instance.
template <int... CI>
std::array<void*, kClassCount> TraverseTable(std::integer_sequence<int, CI...>, bool meta) {
  return {meta ? reinterpret_cast<void*>(&MetaTraverse<CI>) : reinterpret_cast<void*>(&InstanceTraverse<CI>)...};
}

}  // namespace

// Finds the instance block without a module state: the class is recognised by its traverse
// function. CheckParam uses it for `self` when the class object is already gone, so that methods
// can still run during teardown. Raises TypeError for an object of another kind.
void* InstanceDataUnbound(ClassIndex ci, XPyObject* obj) {
  static const std::array<void*, kClassCount> kTraverse =
      TraverseTable(std::make_integer_sequence<int, kClassCount>(), false);
  void* data = DataByOwnTraverse(obj, kTraverse[ci]);
  if (data == nullptr)
    api.PyErr_Format(api.PyExc_TypeError, "expected %s instance, got %.200R", kClassNames[ci], XPy_TypeOf(obj));
  return data;
}

void* ClassDataUnbound(ClassIndex ci, XPyObject* cls) {
  static const std::array<void*, kClassCount> kTraverse =
      TraverseTable(std::make_integer_sequence<int, kClassCount>(), true);
  void* data = DataByOwnTraverse(cls, kTraverse[ci]);
  if (data == nullptr)
    api.PyErr_Format(api.PyExc_TypeError, "expected %s_class instance, got %.200R", kClassNames[ci], cls);
  return data;
}

// Turns the run-time index into a template argument. Slot functions such as traverse get no
// closure from the interpreter, so each class needs instances of its own.
XPyObject* MakeClass(ModState* st, const ClassDef& def, XPyObject* const* values) {
  switch (def.index) {
    case kCPerFile: return MakeClassOf<kCPerFile>(st, def, values);
    case kCPerCodeObject: return MakeClassOf<kCPerCodeObject>(st, def, values);
    case kCPerThreadTssCache: return MakeClassOf<kCPerThreadTssCache>(st, def, values);
    case kCPerThreadCCapsule: return MakeClassOf<kCPerThreadCCapsule>(st, def, values);
    case kCPerThreadCCleanupSupport: return MakeClassOf<kCPerThreadCCleanupSupport>(st, def, values);
    case kCPerThread: return MakeClassOf<kCPerThread>(st, def, values);
    case kCInitialCallback: return MakeClassOf<kCInitialCallback>(st, def, values);
    case kCCanonicalPathnameMgr: return MakeClassOf<kCCanonicalPathnameMgr>(st, def, values);
    default: return nullptr;
  }
}

// Creates the function objects for a class table before the class itself. `out` uses the same
// indexes as the `values` of MakeClass; entries without a function are not touched, so the caller
// supplies them. Results are new references owned by the caller, including those already stored
// when a later one fails.
int MakeMethods(ModState* st, const ClassDef& def, XPyObject** out) {
  for (int i = 0; i < def.nattrs; ++i) {
    const AttrDef& a = def.attrs[i];
    if (a.func == nullptr) continue;
    out[i] = DefExec(st, *a.func, a.entry);
    if (out[i] == nullptr) return -1;
  }
  return 0;
}

}  // namespace xqm
