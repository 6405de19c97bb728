// pysource.deduceengine: expression resolution.  Whether a name stands for the
// builtin class of that name, and whether a location is the module of a dotted name.
#include "pysource/deducetyping.h"
#include "pysource/deduceengine/internal.h"
#include "extkit/errors.h"
#include "pysource/sharedlayouts.h"

namespace deduceengine {

using extkit::Ref;

namespace {

// The names that are builtin without any lookup.
bool IsConstantName(PyObject* name) {
  return EqualsText(name, "None") || EqualsText(name, "True") || EqualsText(name, "False") ||
         EqualsText(name, "None|0|");
}

// The analysed interpreter's builtin names (borrowed): a frozenset, or None when the
// configuration does not know them.
PyObject* BuiltinNames(Impl* self) {
  PyObject* typing = self->base._fTypingGenericSupport;
  if (!deducetyping::gShared.typing_support.IsInstance(typing)) {
    extkit::RaiseNoneAttribute("_fBuiltinNames");
    return nullptr;
  }
  return reinterpret_cast<deducetyping::CTypingGenericSupport*>(typing)->_fBuiltinNames;
}

int IsBuiltinLoc(placememo::CPlaceMemo* memo, PyObject* loc) {
  return placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc);
}

// Whether every record of `resolved` is a class named `name` (subscripts aside)
// defined in the builtins module; false for an empty set.
int AllBuiltinClasses(placememo::CPlaceMemo* memo, PyObject* resolved, PyObject* name) {
  const Py_ssize_t n = PyObject_Length(resolved);
  if (n <= 0) return n < 0 ? -1 : 0;
  symrec::IsClassArgs by_name;
  by_name.n = 2;
  by_name.cls_name = name;
  by_name.need_exact_subscripts = 0;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const int is_class = s->vtab->IsClass(s, &by_name);
    if (is_class < 0) return -1;
    if (!is_class) return 0;
    const int builtin = IsBuiltinLoc(memo, s->loc);
    if (builtin < 0) return -1;
    if (!builtin) return 0;
  }
  return PyErr_Occurred() ? -1 : 1;
}

}  // namespace

int Impl_IsNameBuiltin(CDeduceEngine* engine, PyObject* term, PyObject* ctx) {
  auto* self = reinterpret_cast<Impl*>(engine);
  if (term == Py_None) {
    extkit::RaiseNoneAttribute("name");
    return -2;
  }
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  if (IsConstantName(fs->name)) return 1;
  PyObject* names = BuiltinNames(self);
  if (!names) return -2;
  // Without the configuration's builtin names every name is decided by resolving.
  if (names != Py_None) {
    Ref bare(gSymrecFunctions.RemoveAllScopeIndicies(fs->name, nullptr));
    if (!bare) return -2;
    const int known = PySet_Contains(names, bare.get());
    if (known < 0) return -2;
    if (!known) return 0;
  }
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
    extkit::RaiseNoneAttribute("IsBuiltinLoc");
    return -2;
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  if (fs->scope == Py_None) {
    extkit::RaiseNoneAttribute("loc");
    return -2;
  }
  PyObject* scope_loc = reinterpret_cast<symrec::CScope*>(fs->scope)->loc;
  int inside = IsBuiltinLoc(memo, scope_loc);
  if (inside == 0) inside = placememo::MethodsOf(memo)->IsTypingLoc(memo, scope_loc);
  if (inside < 0) return -2;
  if (inside) return 1;
  Ref plain(reinterpret_cast<PyObject*>(fs->vtab->ReplaceTypeHint(fs, 0)));
  if (!plain) return -2;
  Ref result(CallResolveToResult(self, plain.get(), ctx));
  if (!result) return -2;
  PyObject* resolved = ResolvedOf(result.get());
  if (!resolved) return -2;
  const int all = AllBuiltinClasses(memo, resolved, fs->name);
  return all < 0 ? -2 : all;
}

int Impl_IsStdlibModule(Impl* self, PyObject* loc, PyObject* names) {
  Ref full(PyObject_CallMethod(self->_fAnalysisFactory, "_GetFullModuleName", "O", loc));
  if (!full) return -2;
  const int r = PyUnicode_Check(names)
                    ? PyObject_RichCompareBool(full.get(), names, Py_EQ)
                    : PySequence_Contains(names, full.get());
  return r < 0 ? -2 : r;
}

}  // namespace deduceengine
