// pysource.deduceddetails: what the store works out of one defining file of a class
// or def: its type variables in binding order with the type parameters it declares,
// the per-file info made of them, the method kind of a def in a class, and the
// details of a def line.
#include <cstring>

#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails/internal.h"
#include "pysource/deduceengine.h"
#include "pysource/deducetyping.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deduceddetails {
namespace {

using extkit::Ref;
using Impl = _CDetailsStoreImpl;
using Single = symrec::CSingleResolvedInfo;
using typevar_forms::ScopeType;
using typevar_forms::SingleType;

struct Bound {
  symrec::SplitSubscripts_fn* SplitSubscripts = nullptr;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr = nullptr;
  symrec::UnpackClassInfo_fn* UnpackClassInfo = nullptr;
  PyObject* module_name = nullptr;
  PyObject* classmethod = nullptr;
  PyObject* staticmethod = nullptr;
  PyObject* method_flag = nullptr;  // the names of the module's method-kind constants
  PyObject* class_method_flag = nullptr;
  PyObject* static_method_flag = nullptr;
} gBound;

PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// The builtin decorator of a def single ("classmethod", "staticmethod" or None).  A
// def whose info bytes hold no "@" at all has none, without the call support's scan
// of them for one outside brackets and strings: most defs are written so.
PyObject* BuiltinDecorator(Impl* self, PyObject* single, PyObject* ctx) {
  deducecalls::CCallableSupport* support = StoreCallSupport(self, "GetBuiltinMethodDecorator");
  if (!support) return nullptr;
  if (PyObject_TypeCheck(single, SingleType())) {
    PyObject* ibytes = reinterpret_cast<Single*>(single)->ibytes;
    if (PyBytes_CheckExact(ibytes) &&
        !std::memchr(PyBytes_AS_STRING(ibytes), '@', PyBytes_GET_SIZE(ibytes))) {
      Py_RETURN_NONE;
    }
  }
  Ref hold = Ref::borrow(Obj(support));
  return reinterpret_cast<const deducecalls::CCallableSupport_vtab*>(support->base.vtab)
      ->GetBuiltinMethodDecorator(support, single, ctx);
}

// Whether `text` is exactly the str `name`: 1 or 0, -2 with an exception set.
int IsText(PyObject* text, PyObject* name) {
  if (!PyUnicode_Check(text)) return 0;
  const int eq = PyUnicode_Compare(text, name);
  if (eq == -1 && PyErr_Occurred()) return -2;
  return eq == 0;
}

PyObject* Pair(PyObject* type_vars, PyObject* declared) {
  return PyTuple_Pack(2, type_vars, declared);
}

Single* AsSingle(PyObject* o) { return reinterpret_cast<Single*>(o); }

bool CheckSingle(PyObject* single, const char* attr) {
  if (PyObject_TypeCheck(single, SingleType())) return true;
  extkit::RaiseNoneAttributeOrExpected(single, attr, "CSingleResolvedInfo");
  return false;
}

// The current value of one of the module's method-kind constants, read by name.
bool ModuleFlag(PyObject* name, Py_ssize_t* out) {
  Ref module(PyImport_GetModule(gBound.module_name));
  if (!module) {
    if (!PyErr_Occurred()) extkit::RaiseNoneAttribute(PyUnicode_AsUTF8(name));
    return false;
  }
  Ref value(PyObject_GetAttr(module.get(), name));
  if (!value) return false;
  *out = PyNumber_AsSsize_t(value.get(), PyExc_OverflowError);
  return !(*out == -1 && PyErr_Occurred());
}

// The def info of a def record, its arguments parsed (as a stub's in a stub file).
// The engine's call support keeps these per record and the callable's hinted indexes
// read them right after, so its copy serves when the engine has one: one parse for
// both.  Its reading of the builtins module changes only which parameters are
// positional, never their hints or the declared type parameters read here.
PyObject* UnpackedDef(Impl* self, Single* s) {
  if (deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    PyObject* support = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine)
                            ->_fCallableSupport;
    if (deducecalls::gShared.support.IsInstance(support)) {
      auto* calls = reinterpret_cast<deducecalls::CCallableSupport*>(support);
      Ref hold = Ref::borrow(support);
      return reinterpret_cast<const deducecalls::CCallableSupport_vtab*>(calls->base.vtab)
          ->GetUnpackedDefInfo(calls, Obj(s));
    }
  }
  placememo::CPlaceMemo* memo = StoreLocCache(self, "IsPyiLocation");
  if (!memo) return nullptr;
  Ref hold_memo = Ref::borrow(Obj(memo));
  const int is_pyi = placememo::MethodsOf(memo)->IsPyiLocation(memo, s->loc);
  if (is_pyi < 0) return nullptr;
  symrec::UnpackDefInfoStrArgs unpack_args;
  unpack_args.n = 2;
  unpack_args.parse_args = 1;
  unpack_args.from_typeshed_pyi = is_pyi;
  return Obj(gBound.UnpackDefInfoStr(s->ibytes, &unpack_args));
}

// The name of the scope a def record defines, which the record reads from its info
// bytes: its def info, parsed from the same bytes, holds that text already but for a
// record whose name is empty (the info then reads on past it), so it is taken from
// there when the bytes show that text right after the prefix, up to the signature.
PyObject* DefinedScopeName(Single* s, symrec::CDefInfo* def) {
  const Py_ssize_t prefix = *sharedlayouts::gSymrec.kPrefixLen;
  if (PyBytes_CheckExact(s->ibytes) && PyUnicode_CheckExact(def->scope_name)) {
    const char* p = PyBytes_AS_STRING(s->ibytes);
    const Py_ssize_t n = PyBytes_GET_SIZE(s->ibytes);
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(def->scope_name, &len);
    if (!name) return nullptr;
    const Py_ssize_t end = prefix + len;
    if (len > 0 && end <= n && p[prefix] != '(' && (end == n || p[end] == '(') &&
        std::memcmp(p + prefix, name, len) == 0) {
      return Py_NewRef(def->scope_name);
    }
  }
  return s->vtab->GetDefinedScopeName(s);
}

// The scope a def's hints are read in, its parent `parent_name` at the def's location:
// the scope the def's record was found in when that is the one (a def found directly
// in its class or module), without asking the scope cache for it again.
PyObject* HintScope(Single* s, PyObject* parent_name) {
  if (symrec::gShared.scope.IsInstance(s->scope)) {
    auto* own = reinterpret_cast<symrec::CScope*>(s->scope);
    if (own->loc == s->loc && PyUnicode_CheckExact(own->name) &&
        PyUnicode_CheckExact(parent_name)) {
      const int same = PyUnicode_Compare(own->name, parent_name);
      if (same == -1 && PyErr_Occurred()) return nullptr;
      if (same == 0) return Py_NewRef(s->scope);
    }
  }
  return Obj(symrec::gShared.Scope(s->loc, parent_name, nullptr));
}

}  // namespace

deducetyping::CTypingGenericSupport* StoreTypingSupport(Impl* self, const char* wanted) {
  PyObject* t = self->_fTypingSupportImpl;
  if (deducetyping::gShared.typing_support.IsInstance(t)) {
    return reinterpret_cast<deducetyping::CTypingGenericSupport*>(t);
  }
  extkit::RaiseNoneAttributeOrExpected(t, wanted, "CTypingGenericSupport");
  return nullptr;
}

deduceengine::CDeduceEngine* StoreEngine(Impl* self, const char* wanted) {
  if (deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    return reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fEngine, wanted, "CDeduceEngine");
  return nullptr;
}

deducecalls::CCallableSupport* StoreCallSupport(Impl* self, const char* wanted) {
  deduceengine::CDeduceEngine* engine = StoreEngine(self, "_fCallableSupport");
  if (!engine) return nullptr;
  PyObject* s = engine->_fCallableSupport;
  if (deducecalls::gShared.support.IsInstance(s)) {
    return reinterpret_cast<deducecalls::CCallableSupport*>(s);
  }
  extkit::RaiseNoneAttributeOrExpected(s, wanted, "CCallableSupport");
  return nullptr;
}

placememo::CPlaceMemo* StoreLocCache(Impl* self, const char* wanted) {
  if (sharedlayouts::gBound.place_memo.IsInstance(self->_fLocCache)) {
    return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, wanted, "CPlaceMemo");
  return nullptr;
}

int StoreIsPyiLocation(Impl* self, PyObject* loc) {
  placememo::CPlaceMemo* memo = StoreLocCache(self, "IsPyiLocation");
  if (!memo) return -2;
  const int pyi = placememo::MethodsOf(memo)->IsPyiLocation(memo, loc);
  return pyi < 0 ? -2 : pyi;
}

PyObject* FindTypeParamsNames(PyObject* unpacked_list) {
  Ref names(PyList_New(0));
  if (!names || unpacked_list == Py_None) return names.release();
  Ref items(PySequence_Fast(unpacked_list, "the declared type parameters must be a sequence"));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* p = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!sharedlayouts::gBound.unpacked_decl_type_param.IsInstance(p)) {
      extkit::RaiseExpected("CUnpackedDeclTypeParam", p);
      return nullptr;
    }
    if (PyList_Append(names.get(), reinterpret_cast<symrec::CUnpackedDeclTypeParam*>(p)->name) <
        0) {
      return nullptr;
    }
  }
  return names.release();
}

// Declared parameters first, then each type variable that is a direct subscript term
// of a base, base by base and term by term, repeats kept: the n-th name is what the
// n-th subscript of a specialization binds.
PyObject* FindClassOrderedTypeVars(Impl* self, PyObject* single, PyObject* ctx) {
  if (!CheckSingle(single, "ibytes")) return nullptr;
  Ref unpacked(Obj(gBound.UnpackClassInfo(AsSingle(single)->ibytes)));
  if (!unpacked) return nullptr;
  if (unpacked.get() == Py_None) {
    extkit::RaiseNoneAttribute("decl_type_params");
    return nullptr;
  }
  Ref declared(FindTypeParamsNames(
      reinterpret_cast<symrec::CUnpackedClassInfo*>(unpacked.get())->decl_type_params));
  if (!declared) return nullptr;
  Ref type_vars(PyList_GetSlice(declared.get(), 0, PY_SSIZE_T_MAX));
  if (!type_vars) return nullptr;
  // Bases written without a subscript bind nothing, so they are not split; an empty
  // text stands for another statement's bases, which the base discovery finds.
  PyObject* written = reinterpret_cast<symrec::CUnpackedClassInfo*>(unpacked.get())->bases_text;
  if (PyUnicode_CheckExact(written)) {
    const Py_ssize_t open = PyUnicode_FindChar(written, '[', 0, PY_SSIZE_T_MAX, 1);
    if (open == -2) return nullptr;
    Ref stripped(open == -1 ? textkit::Stripped(written) : nullptr);
    if (open == -1 && !stripped) return nullptr;
    if (stripped && PyUnicode_GET_LENGTH(stripped.get()) > 0) {
      return Pair(type_vars.get(), declared.get());
    }
  }
  // The base texts come from the base discovery's own entry, given the info unpacked
  // here.
  GetBaseNameListArgs base_args;
  base_args.n = 1;
  base_args.unpacked = unpacked.get();
  Ref bases(ImplTable(self)->_GetBaseNameList(self, single, ctx, &base_args));
  if (!bases) return nullptr;
  if (!PyList_Check(bases.get())) {
    extkit::RaiseExpected("list", bases.get());
    return nullptr;
  }
  deducetyping::CTypingGenericSupport* typing = nullptr;
  PyObject* scope = AsSingle(single)->scope;
  for (Py_ssize_t b = 0; b < PyList_GET_SIZE(bases.get()); ++b) {
    Ref text = Ref::borrow(PyList_GET_ITEM(bases.get(), b));
    if (!PyUnicode_Check(text.get())) {
      extkit::RaiseExpected("str", text.get());
      return nullptr;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    const Py_ssize_t open = PyUnicode_FindChar(text.get(), '[', 0, n, 1);
    if (open == -2) return nullptr;
    if (open < 0 || PyUnicode_READ_CHAR(text.get(), n - 1) != ']') continue;
    symrec::SplitSubscriptsArgs split_args;
    split_args.n = 1;
    split_args.start = open;
    Ref terms(gBound.SplitSubscripts(text.get(), &split_args));
    if (!terms) return nullptr;
    if (!PyList_Check(terms.get())) {
      extkit::RaiseExpected("list", terms.get());
      return nullptr;
    }
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(terms.get()); ++t) {
      Ref term = Ref::borrow(PyList_GET_ITEM(terms.get(), t));
      const Py_ssize_t len = PyObject_Length(term.get());
      if (len < 0) return nullptr;
      if (len == 0) continue;
      if (!PyObject_TypeCheck(scope, ScopeType())) {
        extkit::RaiseNoneAttributeOrExpected(scope, "ExprIn", "CScope");
        return nullptr;
      }
      Ref name(Obj(symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope), term.get())));
      if (!name) return nullptr;
      if (!typing) {
        typing = StoreTypingSupport(self, "IsTypeVar");
        if (!typing) return nullptr;
      }
      Ref hold = Ref::borrow(Obj(typing));
      const int is = TypingMethods(typing)->IsTypeVar(typing, name.get(), ctx, nullptr);
      if (is < 0) return nullptr;
      if (is && PyList_Append(type_vars.get(), term.get()) < 0) return nullptr;
    }
  }
  return Pair(type_vars.get(), declared.get());
}

// Self first (but for a builtin static method), the declared parameters, then the
// type variables of the parameter hints that no enclosing scope binds, in order of
// first appearance.  The return hint binds nothing.
PyObject* FindDefOrderedTypeVars(Impl* self, PyObject* single, PyObject* parent_details,
                                 PyObject* ctx) {
  if (!CheckSingle(single, "kind")) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = AsSingle(single)->kind;
  const bool is_method = kind == *v.kMethodKind || kind == *v.kUnboundMethodKind;
  if (!is_method && kind != *v.kFunctionKind) {
    if (!extkit::DebugCheck(false)) return nullptr;
    Ref none_yet(PyList_New(0)), none_declared(PyList_New(0));
    if (!none_yet || !none_declared) return nullptr;
    return Pair(none_yet.get(), none_declared.get());
  }
  Ref hold_single = Ref::borrow(single);
  Single* s = AsSingle(single);
  Ref info(UnpackedDef(self, s));
  if (!info) return nullptr;
  if (!sharedlayouts::gBound.def_info.IsInstance(info.get())) {
    extkit::RaiseNoneAttributeOrExpected(info.get(), "decl_type_params", "CDefInfo");
    return nullptr;
  }
  auto* def = reinterpret_cast<symrec::CDefInfo*>(info.get());
  Ref args;
  if (def->arg_info_list != Py_None) {
    args.reset(PySequence_Fast(def->arg_info_list, "arg_info_list must be a sequence"));
    if (!args) return nullptr;
  }
  Ref type_vars(PyList_New(0));
  if (!type_vars) return nullptr;
  if (is_method) {
    Ref decorator(BuiltinDecorator(self, single, ctx));
    if (!decorator) return nullptr;
    const int is_static = IsText(decorator.get(), gBound.staticmethod);
    if (is_static < 0) return nullptr;
    if (!is_static && PyList_Append(type_vars.get(), *v.kSelfTypeVarName) < 0) return nullptr;
  }
  Ref declared(FindTypeParamsNames(def->decl_type_params));
  if (!declared || PyList_SetSlice(type_vars.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX,
                                   declared.get()) < 0) {
    return nullptr;
  }
  // Only hints add names: a def with none has its order already, and the scope its
  // hints are read in and the names enclosing scopes bind serve no reading.
  const Py_ssize_t n_args = args ? PySequence_Fast_GET_SIZE(args.get()) : 0;
  bool hinted = false;
  for (Py_ssize_t i = 0; i < n_args; ++i) {
    PyObject* arg = PySequence_Fast_GET_ITEM(args.get(), i);
    if (!srccodetools::gShared.arg_text_info.IsInstance(arg)) {
      extkit::RaiseExpected("CArgTextInfo", arg);
      return nullptr;
    }
    hinted = hinted || reinterpret_cast<srccodetools::CArgTextInfo*>(arg)->type_hint != Py_None;
  }
  if (!hinted) return Pair(type_vars.get(), declared.get());

  Ref defined(DefinedScopeName(s, def));
  if (!defined) return nullptr;
  Ref parent_name(symrec::gShared.ParentScopeName(defined.get()));
  if (!parent_name) return nullptr;
  Ref hint_scope(HintScope(s, parent_name.get()));
  if (!hint_scope) return nullptr;
  Ref seen(PySet_New(type_vars.get()));
  if (!seen) return nullptr;
  for (Ref d = Ref::borrow(parent_details); d.get() != Py_None;) {
    if (!PyObject_TypeCheck(d.get(), &gDeducedDetailsType)) {
      extkit::RaiseExpected("CDeducedDetails", d.get());
      return nullptr;
    }
    auto* details = reinterpret_cast<CDeducedDetails*>(d.get());
    Ref bound(details->vtab->GetOrderedTypeVars(details, s->loc));
    if (!bound) return nullptr;
    Ref it(PyObject_GetIter(bound.get()));
    if (!it) return nullptr;
    while (Ref name{PyIter_Next(it.get())}) {
      if (PySet_Add(seen.get(), name.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    d = Ref::borrow(details->fParentDetails);
  }
  deducetyping::CTypingGenericSupport* typing =
      StoreTypingSupport(self, "_AddTypeVarNamesFromTypeExpr");
  if (!typing) return nullptr;
  for (Py_ssize_t i = 0; i < n_args; ++i) {
    PyObject* hint =
        reinterpret_cast<srccodetools::CArgTextInfo*>(PySequence_Fast_GET_ITEM(args.get(), i))
            ->type_hint;
    if (hint == Py_None) continue;
    Ref hold_hint = Ref::borrow(hint);
    Ref hold = Ref::borrow(Obj(typing));
    if (TypingMethods(typing)->_AddTypeVarNamesFromTypeExpr(
            typing, hint, hint_scope.get(), type_vars.get(), seen.get(), ctx) < 0) {
      return nullptr;
    }
  }
  return Pair(type_vars.get(), declared.get());
}

PyObject* FindSingleFileTypeVarInfo(Impl* self, PyObject* single, PyObject* parent_details,
                                    PyObject* ctx) {
  if (!CheckSingle(single, "IsClass")) return nullptr;
  Single* s = AsSingle(single);
  const int is_class = s->vtab->IsClass(s, nullptr);
  if (is_class < 0) return nullptr;
  Ref pair(is_class ? FindClassOrderedTypeVars(self, single, ctx)
                    : FindDefOrderedTypeVars(self, single, parent_details, ctx));
  if (!pair) return nullptr;
  Ref parts[2];
  if (!extkit::UnpackExactly(pair.get(), 2, parts)) return nullptr;
  const Py_ssize_t declared = PyObject_Length(parts[1].get());
  if (declared < 0) return nullptr;
  return NewSingleFileInfo(s->loc, parts[0].get(), declared > 0, parent_details);
}

// Every defining file adds its builtin decorator's bit: a def that is a class method
// in one file and a static method in another has both.
Py_ssize_t FindMethodFlags(Impl* self, PyObject* all_singles, PyObject* ctx) {
  Py_ssize_t flags = 0, class_flag = 0, static_flag = 0;
  if (!ModuleFlag(gBound.method_flag, &flags)) return -2;
  Ref items(PySequence_Fast(all_singles, "all_singles must be a sequence"));
  if (!items) return -2;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    Ref single = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    Ref decorator(BuiltinDecorator(self, single.get(), ctx));
    if (!decorator) return -2;
    const int is_class = IsText(decorator.get(), gBound.classmethod);
    if (is_class < 0) return -2;
    if (is_class) {
      if (!ModuleFlag(gBound.class_method_flag, &class_flag)) return -2;
      flags |= class_flag;
      continue;
    }
    const int is_static = IsText(decorator.get(), gBound.staticmethod);
    if (is_static < 0) return -2;
    if (is_static) {
      if (!ModuleFlag(gBound.static_method_flag, &static_flag)) return -2;
      flags |= static_flag;
    }
  }
  return flags;
}

// The details of the def or class the def line belongs to, its per-file infos shared
// and its method kind copied.
PyObject* CreateDefLineDetails(Impl* self, PyObject* scope, PyObject* ctx) {
  if (!PyObject_TypeCheck(scope, ScopeType())) {
    extkit::RaiseNoneAttributeOrExpected(scope, "name", "CScope");
    return nullptr;
  }
  auto* line = reinterpret_cast<symrec::CScope*>(scope);
  symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
  Ref plain(ops->vtab->ExtractPlainNameFromDefLineName(ops, line->name));
  if (!plain || plain.get() == Py_None) return plain.release();
  Ref named(Obj(symrec::gShared.NormalizedScope(line->loc, plain.get(), nullptr)));
  if (!named) return nullptr;
  Ref of(ImplTable(self)->GetDetails(self, named.get(), ctx));
  if (!of) return nullptr;
  const bool callable = PyObject_TypeCheck(of.get(), &gCallableDetailsType);
  if (!callable && !PyObject_TypeCheck(of.get(), &gClassDetailsType)) Py_RETURN_NONE;
  auto* from = reinterpret_cast<CDeducedDetails*>(of.get());
  Ref made(PyObject_CallFunction(Obj(&gDefLineDetailsType), "OOOO", scope, from->fPrimarySingle,
                                 from->fParentDetails, Obj(self)));
  if (!made) return nullptr;
  auto* details = reinterpret_cast<CDeducedDetails*>(made.get());
  if (!PyDict_Check(from->_fSingleFileDetailsDict)) {
    extkit::RaiseExpected("dict", from->_fSingleFileDetailsDict);
    return nullptr;
  }
  Ref infos(PyDict_Values(from->_fSingleFileDetailsDict));
  if (!infos) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.get()); ++i) {
    if (details->vtab->_AddSingleFileDetails(details, PyList_GET_ITEM(infos.get(), i)) < 0) {
      return nullptr;
    }
  }
  if (callable) {
    auto* with_self = reinterpret_cast<CDetailsWithSelfVar*>(made.get());
    const Py_ssize_t flags = reinterpret_cast<CDetailsWithSelfVar*>(of.get())->fMethodFlags;
    if (reinterpret_cast<const CDetailsWithSelfVar_vtab*>(details->vtab)
            ->_SetMethodFlags(with_self, flags) < 0) {
      return nullptr;
    }
  }
  if (details->vtab->_Finalize(details) < 0) return nullptr;
  return made.release();
}

int ImportTypeVarDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  Bound& b = gBound;
  if (Import(sm, symrec::kSplitSubscripts, b.SplitSubscripts) < 0 ||
      Import(sm, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0 ||
      Import(sm, symrec::kUnpackClassInfo, b.UnpackClassInfo) < 0 ||
      deducecalls::ImportShared() < 0 || srccodetools::ImportShared() < 0) {
    return -1;
  }
  const struct {
    PyObject** slot;
    const char* text;
  } names[] = {{&b.module_name, kModuleName},
               {&b.classmethod, "classmethod"},
               {&b.staticmethod, "staticmethod"},
               {&b.method_flag, "kIsMethodFlag"},
               {&b.class_method_flag, "kIsClassMethodFlag"},
               {&b.static_method_flag, "kIsStaticMethodFlag"}};
  for (const auto& [slot, text] : names) {
    Py_XSETREF(*slot, PyUnicode_InternFromString(text));
    if (!*slot) return -1;
  }
  return 0;
}

}  // namespace deduceddetails
