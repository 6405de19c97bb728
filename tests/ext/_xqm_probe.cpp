// Test-only module over xquickmonitor's frame and generator types, which the module's
// own code never instantiates: it allocates them from a live module object's state,
// with a member table and resume routines of its own, and reads a frame's fields back.
// Built like the tracer modules (its own copy of the binding), sharing the data-block
// layouts of the module's internal header.
#include <cstddef>
#include <cstring>

#include "debug/tserver/xquickmonitor/internal.h"

namespace {

using xqm::api;
using xqm::FrameData;
using xqm::GeneratorData;
using xqm::ModState;

// The member storage of every probe frame.
struct ProbeStorage {
  XPy_ssize_t limit;
  XPy_ssize_t count;
  XPyObject* value;
  XPyObject* gen;
};
const XPyMemberDef kProbeMembers[] = {
    {"limit", XPy_T_PYSSIZET, offsetof(ProbeStorage, limit), XPy_RELATIVE_OFFSET, nullptr},
    {"count", XPy_T_PYSSIZET, offsetof(ProbeStorage, count), XPy_RELATIVE_OFFSET, nullptr},
    {"value", XPy_T_OBJECT_EX, offsetof(ProbeStorage, value), XPy_RELATIVE_OFFSET, nullptr},
    {"gen", XPy_T_OBJECT_EX, offsetof(ProbeStorage, gen), XPy_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The state of an xquickmonitor module object; TypeError for anything else.
ModState* StateOf(XPyObject* module) {
  XRef name(api.PyObject_GetAttrString(XPy_TypeOf(module), "__name__"));
  if (!name) return nullptr;
  const char* text = api.PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) return nullptr;
  auto* st = std::strcmp(text, "_ModuleSubclass_xquickmonitor") == 0
                 ? static_cast<ModState*>(api.PyModule_GetState(module))
                 : nullptr;
  if (st == nullptr || st->internal_mod_subclass_type != XPy_TypeOf(module)) {
    api.PyErr_SetString(api.PyExc_TypeError, "not an xquickmonitor module object");
    return nullptr;
  }
  return st;
}

XPyObject* Alloc(XPyObject* type, XPy_ssize_t items) {
  if (type == nullptr) {
    api.PyErr_SetString(api.PyExc_AttributeError, "type unset");
    return nullptr;
  }
  auto alloc = reinterpret_cast<XPyObject* (*)(XPyObject*, XPy_ssize_t)>(
      api.PyType_GetSlot(type, XPy_tp_alloc));
  return alloc(type, items);
}

FrameData* ProbeFrameData(ModState* st, XPyObject* frame) {
  if (XPy_TypeOf(frame) != st->internal_frame_type) {
    api.PyErr_SetString(api.PyExc_TypeError, "not a frame of this module");
    return nullptr;
  }
  return static_cast<FrameData*>(api.PyObject_GetTypeData(frame, st->internal_frame_type));
}

// Resume routines.  "count" yields count while below limit, then ends; "raise" fails;
// "end" ends without an error; "close_self" closes its own generator (the frame's
// `gen`) before yielding; "check" ends at once when handed no storage.
XPyObject* ResumeCount(void* storage) {
  auto* s = static_cast<ProbeStorage*>(storage);
  if (s == nullptr || s->count >= s->limit) return nullptr;
  return api.PyLong_FromSsize_t(s->count++);
}
XPyObject* ResumeRaise(void*) {
  api.PyErr_SetString(api.PyExc_ValueError, "resume failed");
  return nullptr;
}
XPyObject* ResumeEnd(void*) { return nullptr; }
XPyObject* ResumeCloseSelf(void* storage) {
  auto* s = static_cast<ProbeStorage*>(storage);
  if (s->gen == nullptr) return ResumeRaise(storage);
  XRef done(api.PyObject_CallMethod(s->gen, "close", nullptr));
  if (!done) return nullptr;
  // The storage must still be the live frame's: write and read through it.
  s->count += 100;
  return api.PyLong_FromSsize_t(s->count);
}

struct Routine {
  const char* name;
  xqm::ResumeFunc fn;
};
constexpr Routine kRoutines[] = {
    {"count", ResumeCount}, {"raise", ResumeRaise}, {"end", ResumeEnd}, {"close_self", ResumeCloseSelf}};

// make_frame(module, limit, value=None, with_members=True, thread_id=0)
XPyObject* MakeFrame(XPyObject*, XPyObject* args) {
  XPyObject* module;
  XPy_ssize_t limit;
  XPyObject* value = nullptr;
  int with_members = 1;
  long thread_id = 0;
  if (!api.PyArg_ParseTuple(args, "On|Opl:make_frame", &module, &limit, &value, &with_members,
                            &thread_id))
    return nullptr;
  ModState* st = StateOf(module);
  if (st == nullptr) return nullptr;
  XRef frame(Alloc(st->internal_frame_type, XPy_ssize_t(sizeof(ProbeStorage))));
  if (!frame) return nullptr;
  FrameData* d = ProbeFrameData(st, frame.get());
  if (d == nullptr) return nullptr;
  auto* s = reinterpret_cast<ProbeStorage*>(xqm::StorageOf(d));
  s->limit = limit;
  if (value != nullptr && value != api.Py_None) s->value = XPy_NewRef(value);
  d->members = with_members ? kProbeMembers : nullptr;
  d->stack_ptr = s;
  d->thread_id = thread_id;
  return frame.release();
}

// make_generator(module, frame, routine, with_m=True)
XPyObject* MakeGenerator(XPyObject*, XPyObject* args) {
  XPyObject* module;
  XPyObject* frame;
  const char* routine;
  int with_m = 1;
  if (!api.PyArg_ParseTuple(args, "OOs|p:make_generator", &module, &frame, &routine, &with_m))
    return nullptr;
  ModState* st = StateOf(module);
  if (st == nullptr) return nullptr;
  xqm::ResumeFunc fn = nullptr;
  for (const Routine& r : kRoutines)
    if (std::strcmp(r.name, routine) == 0) fn = r.fn;
  if (fn == nullptr) {
    api.PyErr_Format(api.PyExc_ValueError, "no routine %s", routine);
    return nullptr;
  }
  XRef gen(Alloc(st->internal_generator_type, 0));
  if (!gen) return nullptr;
  auto* d = static_cast<GeneratorData*>(api.PyObject_GetTypeData(gen.get(), st->internal_generator_type));
  d->next_cfunction = fn;
  d->frame = XPy_NewRef(frame);
  d->m = with_m ? st : nullptr;
  return gen.release();
}

// frame_state(module, frame) -> (members set, stack pointer set, thread id, count,
// value or None)
XPyObject* FrameState(XPyObject*, XPyObject* args) {
  XPyObject* module;
  XPyObject* frame;
  if (!api.PyArg_ParseTuple(args, "OO:frame_state", &module, &frame)) return nullptr;
  ModState* st = StateOf(module);
  if (st == nullptr) return nullptr;
  FrameData* d = ProbeFrameData(st, frame);
  if (d == nullptr) return nullptr;
  auto* s = reinterpret_cast<ProbeStorage*>(xqm::StorageOf(d));
  return api.Py_BuildValue("(NNlnO)", api.PyBool_FromLong(d->members != nullptr),
                           api.PyBool_FromLong(d->stack_ptr != nullptr), d->thread_id, s->count,
                           s->value != nullptr ? s->value : api.Py_None);
}

// set_gen(module, frame, gen): the frame's `gen` member, for routines that reach their
// own generator (a reference cycle the collector must break).
XPyObject* SetGen(XPyObject*, XPyObject* args) {
  XPyObject* module;
  XPyObject* frame;
  XPyObject* gen;
  if (!api.PyArg_ParseTuple(args, "OOO:set_gen", &module, &frame, &gen)) return nullptr;
  ModState* st = StateOf(module);
  if (st == nullptr) return nullptr;
  FrameData* d = ProbeFrameData(st, frame);
  if (d == nullptr) return nullptr;
  auto* s = reinterpret_cast<ProbeStorage*>(xqm::StorageOf(d));
  XPyObject* old = s->gen;
  s->gen = XPy_NewRef(gen);
  XPy_DoXDecRef(old);
  return XPy_NewNone();
}

// clear(obj): the type's clear slot, as the collector calls it.
XPyObject* Clear(XPyObject*, XPyObject* obj) {
  auto clear = reinterpret_cast<int (*)(XPyObject*)>(api.PyType_GetSlot(XPy_TypeOf(obj), XPy_tp_clear));
  if (clear == nullptr) {
    api.PyErr_SetString(api.PyExc_TypeError, "no clear slot");
    return nullptr;
  }
  if (clear(obj) != 0) return nullptr;
  return XPy_NewNone();
}

XPyMethodDef kMethods[] = {
    {"make_frame", reinterpret_cast<void*>(&MakeFrame), kXPyMethVarArgs, nullptr},
    {"make_generator", reinterpret_cast<void*>(&MakeGenerator), kXPyMethVarArgs, nullptr},
    {"frame_state", reinterpret_cast<void*>(&FrameState), kXPyMethVarArgs, nullptr},
    {"set_gen", reinterpret_cast<void*>(&SetGen), kXPyMethVarArgs, nullptr},
    {"clear", reinterpret_cast<void*>(&Clear), kXPyMethO, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

XPY_EXPORT XPyObject* PyInit__xqm_probe() {
  if (XPy_Initialize() != 0) return nullptr;
  return XPy_InitModule("_xqm_probe", kMethods);
}
