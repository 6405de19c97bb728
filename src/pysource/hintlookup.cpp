// Part of pysource.deducetyping (its main source is deducetyping.cpp).
// The scope a hint name read in a top-level class, or in the def line of one of its
// methods or of a module's def, is looked up from.  The lookup from the class fetches
// the class's record (that of its scope in the primary file, which for a class of a
// stub is the source's), then walks on as from the module; from a def line it fetches
// the def line's record first, then walks on as from the class (the def line is no
// class, so the class's names are read) or, at the top level, from the module.  A
// record of the class alone, or of the class in the source merged with the class in
// its stub and nothing else, unspecialized, with no star import and only reads of the
// name (each ";" piece one, a read of the stub's facts carrying the place it was read
// at), adds to that walk its fetch (made here in the working context as the walk
// makes it) and those reads, which the found name's entries carry and the
// resolution's filter and the typing placeholder test skip; a def line's record the
// same, of any kind.  From the module the engine keeps one answer for all its classes
// and defs.  A stub without its source, a source with another file merged in, a def
// line the primary file has no record of, and nested classes and defs go the full
// way.  The pre-test's memo of lookups within an inference lives here too.
#include "pysource/hintlookup.h"

#include <string_view>

#include "extkit/ref.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace hintlookup {

using extkit::Ref;

namespace {

std::string_view View(PyObject* bytes) {
  return std::string_view(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
}

// Whether every piece of the info bytes `all` is a read.
bool OnlyReads(std::string_view all) {
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const std::string_view read = View(*v.kGetPrefix), url = View(*v.kSpecificUrlPrefix),
                         in_scope = View(*v.kSpecificScopePrefix);
  for (size_t at = 0, end = 0; end != std::string_view::npos; at = end + 1) {
    end = all.find(';', at);
    std::string_view piece = all.substr(at, end - at);
    while (piece.starts_with(url) || piece.starts_with(in_scope)) {
      const size_t blank = piece.find(' ');
      piece = blank == std::string_view::npos ? std::string_view() : piece.substr(blank + 1);
    }
    if (!piece.starts_with(read)) return false;
  }
  return true;
}

// Whether the record's merged keys are only of the scope named `scope_name` at
// `primary` and `stub` (null for none): 1 or 0, -1 with an exception set.
int OwnKeysOnly(PyObject* merged, PyObject* scope_name, PyObject* primary, PyObject* stub) {
  if (merged == Py_None) return 1;
  if (!PyAnySet_Check(merged)) return 0;
  if (PySet_GET_SIZE(merged) == 0) return 1;
  if (!stub) return 0;
  Ref keys(PyObject_GetIter(merged));
  if (!keys) return -1;
  while (Ref item{PyIter_Next(keys.get())}) {
    if (!scoperec::gShared.key.IsInstance(item.get())) return 0;
    PyObject* for_scope = reinterpret_cast<scoperec::CScopeRecKey*>(item.get())->for_scope;
    if (!symrec::gShared.scope.IsInstance(for_scope)) return 0;
    auto* of = reinterpret_cast<symrec::CScope*>(for_scope);
    if (of->loc != primary && of->loc != stub) return 0;
    const int same = PyObject_RichCompareBool(of->name, scope_name, Py_EQ);
    if (same != 1) return same;
  }
  return PyErr_Occurred() ? -1 : 1;
}

// The type-variable pre-test's lookups within one top-level inference: the defs of a class
// test the same hint names in the same scope (the class), and each lookup would walk
// the same scopes and records again.  An entry keeps the answer with the scopes and
// imports the lookup's working context recorded, which a later test in the same
// inference merges into its context as the lookup would have recorded them.  The
// memo holds the top context's scope stack list, which that context's initialisation
// made and no other context has, so a released context taken again (a new inference)
// never matches; only complete lookups that needed no scan are kept.
struct HintNameMemo {
  const void* support = nullptr;  // identities only
  const void* engine = nullptr;
  PyObject* top_stack = nullptr;  // held
  PyObject* entries = nullptr;    // dict: term -> (answer, scopes, imports, module term)
};
HintNameMemo gHintNameMemo;

}  // namespace

PyObject* HintNameEntries(const void* support, const void* engine, deducectx::CInferContext* ctx) {
  deducectx::CInferContext* top = ctx;
  while (deducectx::gShared.ctx.IsInstance(top->fParentCtx)) {
    top = reinterpret_cast<deducectx::CInferContext*>(top->fParentCtx);
  }
  HintNameMemo& m = gHintNameMemo;
  if (m.entries && m.support == support && m.engine == engine &&
      m.top_stack == top->fScopeStack) {
    return m.entries;
  }
  if (!m.entries) {
    m.entries = PyDict_New();
    if (!m.entries) return nullptr;
  }
  PyDict_Clear(m.entries);
  m.support = support;
  m.engine = engine;
  Py_XSETREF(m.top_stack, Py_NewRef(top->fScopeStack));
  return m.entries;
}

PyObject* HintLookupScope(placememo::CPlaceMemo* places,
                          deduceengine::CTurboDeduceEngineImpl* engine, PyObject* term,
                          deducectx::CInferContext* w, PyObject* star) {
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  auto* scope = reinterpret_cast<symrec::CScope*>(fs->scope);
  const Py_ssize_t n = PyUnicode_CheckExact(fs->scope_name) ? PyUnicode_GET_LENGTH(fs->scope_name)
                                                             : 0;
  if (n == 0) Py_RETURN_NONE;
  symrec::_CScopeNameOps* ops = *sharedlayouts::gSymrec.scopenameops;
  const int def_line = ops->vtab->IsDefLinePseudoName(ops, fs->scope_name);
  if (def_line < 0 && PyErr_Occurred()) return nullptr;
  // The class the walk goes through: the term's scope, or the parent of its def line
  // (the module for a def at the top level).
  Ref cls(def_line > 0 ? reinterpret_cast<PyObject*>(scope->vtab->Parent(scope))
                       : Py_NewRef(fs->scope));
  if (!cls) return nullptr;
  if (!symrec::gShared.scope.IsInstance(cls.get())) Py_RETURN_NONE;
  auto* cls_scope = reinterpret_cast<symrec::CScope*>(cls.get());
  const int top = symrec::CScope_IsTopLevelModule(cls_scope);
  if (top < 0) return nullptr;
  if (!top) {
    const Py_ssize_t length = PyUnicode_CheckExact(cls_scope->name)
                                  ? PyUnicode_GET_LENGTH(cls_scope->name)
                                  : -1;
    const Py_ssize_t dot =
        length < 0 ? 0 : PyUnicode_FindChar(cls_scope->name, '.', 0, length, 1);
    if (dot != -1) return dot == -2 ? nullptr : Py_NewRef(Py_None);
  }
  const placememo::CPlaceMemo_vtab* m = placememo::MethodsOf(places);
  Ref primary(m->GetPrimaryLocation(places, scope->loc));
  if (!primary) return nullptr;
  // A source is its own primary, with its stub, if any, the one file merged in; a
  // class of that stub is looked up in the source.
  const bool in_stub = primary.get() != scope->loc;
  const int pyi = m->IsPyiLocation(places, primary.get());
  const int term_pyi = in_stub && pyi == 0 ? m->IsPyiLocation(places, scope->loc) : !in_stub;
  if (pyi != 0 || term_pyi != 1) {
    return (pyi < 0 || term_pyi < 0) && PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  }
  Ref others(m->GetSecondaryLocations(places, primary.get()));
  if (!others) return nullptr;
  const Py_ssize_t count = PyList_Check(others.get()) ? PyList_GET_SIZE(others.get()) : -1;
  PyObject* stub = count == 1 ? PyList_GET_ITEM(others.get(), 0) : nullptr;
  if (count < 0 || count > 1 || (in_stub && stub != scope->loc)) Py_RETURN_NONE;
  if (stub && !in_stub) {
    const int stub_pyi = m->IsPyiLocation(places, stub);
    if (stub_pyi != 1) return stub_pyi < 0 && PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  }
  deduceengine::GetScopeRecArgs rec_opt;
  rec_opt.n = 1;
  rec_opt.ctx = reinterpret_cast<PyObject*>(w);
  auto* methods = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.base.vtab);
  // Whether the walk passes the scope named `scope_name` (of `own`, the term's file) by:
  // its record, fetched as the walk fetches it, of a class when `is_class`, holds the
  // name only as reads and no star import.  1 or 0, -1 with an exception set.
  auto passes = [&](PyObject* scope_name, PyObject* own, bool is_class) -> int {
    Ref rec_scope(in_stub ? reinterpret_cast<PyObject*>(symrec::gShared.NormalizedScope(
                                primary.get(), scope_name, nullptr))
                          : Py_NewRef(own));
    if (!rec_scope) return -1;
    Ref rec(methods->GetScopeRec(&engine->base, rec_scope.get(), &rec_opt));
    if (!rec) return -1;
    if (!scoperec::gShared.rec.IsInstance(rec.get())) return 0;
    auto* r = reinterpret_cast<scoperec::CScopeRec*>(rec.get());
    if ((is_class && r->scope_kind != *sharedlayouts::gSymrec.kClassKind) ||
        r->specialized_cls_name != Py_None) {
      return 0;
    }
    const int own_keys = OwnKeysOnly(r->merged_keys, scope_name, primary.get(), stub);
    if (own_keys != 1) return own_keys;
    for (PyObject* name : {star, fs->name}) {
      Ref ibytes(scoperec::CScopeRec_GetInfoBytes(r, name));
      if (!ibytes) return -1;
      if (ibytes.get() == Py_None) continue;
      if (name == star || !PyBytes_Check(ibytes.get()) || !OnlyReads(View(ibytes.get()))) {
        return 0;
      }
    }
    return 1;
  };
  int through = def_line > 0 ? passes(fs->scope_name, fs->scope, false) : 1;
  if (through == 1 && !top) through = passes(cls_scope->name, cls.get(), true);
  if (through != 1) return through < 0 ? nullptr : Py_NewRef(Py_None);
  return top ? cls.release() : reinterpret_cast<PyObject*>(cls_scope->vtab->Parent(cls_scope));
}

}  // namespace hintlookup
