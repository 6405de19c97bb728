// pysource.suggestbuilder: the completion builder (its options, the build driver, the
// scope iterators of resolved records, keyword arguments of calls, the decision on one
// name, the names of scope records and the result dictionaries) and the frame of the
// single-scope name finder.
#include "pysource/suggestbuilder.h"

#include <string_view>
#include <utility>

#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducespecialcases.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace suggestbuilder {

// Both type objects are declared ahead of their definitions at the end of the file, because the
// field lists below take their addresses as template arguments.
extern PyTypeObject gSuggestBuilderType;
extern PyTypeObject gNameFinderType;

namespace {

using extkit::Ref;
using Builder = CSuggestBuilder;

// Set at the end of the load: the domains a builtin class's plain name adds as itself.
PyObject* kBasicTypeNames = nullptr;

// Names read and called through Python, and the domain strings; interned at load.
struct Names {
  // The members are null until InternNames fills them at load. Most members are spelled like their
  // text; those with the prefix d_ hold domain strings, and a few differ altogether: empty is "",
  // init_prefix is "__init__." and dotreturn is "return".
  PyObject *NewContext, *_ReplaceTypingConstructs, *ReduceResolved, *_fSpecialCasedTypesSupport,
      *_GetScopeIter, *Done, *ScopeRecIter, *include_builtins, *leaf_only, *ctx,
      *_fLocCache, *GetBuiltinLoc, *IsBuiltinLoc, *GetIsDef, *IsModule, *kind,
      *GetDefinedScopeName, *IsLiteral, *ibytes, *IsInstance, *include_literals,
      *GetClassNameOfInstance, *IsTypeHint, *GetTypeHintBytes, *IsSingleNameToken, *loc,
      *UnpackTypedLiteral, *UnpackTypeHint, *_fTypingSupportImpl, *_FindAllClsOrDefSingles,
      *GetDefinedScope, *_fCallableSupport, *GetUnpackedDefInfo, *arg_info_list, *name,
      *prefix, *pos_only, *pos_index, *fLeafIsInstance, *_SingleResolvedInfo, *condition,
      *_AddResolvedsForProperty, *_fLiteralSupport, *_AddResolvedsForLiteralSingle,
      *AppendToPossiblyNoneList, *ResolveToResult, *resolved, *update, *add, *get,
      *GetLocalName, *kPackageDirScope, *GetDomainSeq, *GetInstDomainSeq, *empty, *invalid,
      *init_prefix, *d_method, *d_function, *d_instance, *d_literal, *d_class, *d_module,
      *d_package, *d_string, *d_exception, *d_imported, *d_instance_attribute, *d_inherited,
      *d_attrib, *str, *unicode, *Error, *dotreturn;
};
// Filled once by Body and then only read. Callers pass its members without taking references, so
// they must stay alive as long as the module's functions can run.
Names gN;

// The modules read by name at run time.
PyObject* gSymrecModule = nullptr;
// Set by ImportModules. AddModuleDomains looks GetLocalName up in this module's dictionary at each
// call, so a function replaced there later takes effect.
PyObject* gLocationModule = nullptr;

// symrec's functions.
symrec::JoinTwoScopeNames_fn* gJoinTwoScopeNames = nullptr;
// This pointer and the ones next to it are null until BindServices imports them, so nothing that
// calls through them may run before the load has finished.
symrec::GetClassForInstanceName_fn* gGetClassForInstanceName = nullptr;
symrec::GetInstanceNameForClass_fn* gGetInstanceNameForClass = nullptr;
symrec::SplitScopeNameFromSuffixes_fn* gSplitScopeNameFromSuffixes = nullptr;
symrec::IsInstanceScope_fn* gIsInstanceScope = nullptr;
symrec::IsPrivateName_fn* gIsPrivateName = nullptr;
symrec::FullyScopedName_fn* gFullyScopedName = nullptr;

// The entries are pointers to symrec's variables, which is why each use dereferences them. They
// can be read only after BindServices has run ImportSymrecVariables.
const sharedlayouts::SymrecVariables& V() { return sharedlayouts::gSymrec; }
// The cast relies on CSuggestBuilder_vtab beginning with the base table. Methods here call one
// another through this table rather than directly, so an object that carries another table gets
// its own versions called.
const CSuggestBuilder_vtab* Table(Builder* self) {
  return reinterpret_cast<const CSuggestBuilder_vtab*>(self->base.vtab);
}
PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// These types are read through functions at each use, not copied into constants, because the
// shared layouts are bound only at load. That also lets the argument descriptions below name a
// function as a template argument before its type exists.
PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }
PyTypeObject* FullyScopedType() { return sharedlayouts::gBound.fully_scoped_name.type; }
PyTypeObject* SingleType() { return sharedlayouts::gBound.single_resolved.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }
PyTypeObject* ScopeRecType() { return scoperec::gShared.rec.type; }
PyTypeObject* ScopeRecIterType() { return deduceiterators::gShared.scope_rec_iter.type; }

// PyObject_TypeCheck accepts subclasses. None is not a context here, so callers that allow None
// test for it first.
bool IsCtx(PyObject* o) { return PyObject_TypeCheck(o, CtxType()); }

// A Python method call by interned name; keyword arguments follow the positional ones,
// their names in `kwnames`.
template <class... A>
PyObject* CallMethod(PyObject* obj, PyObject* name, A... args) {
  // The receiver sits in slot 0 and is counted as a positional argument. The offset flag allows
  // the callee to overwrite that slot for the time of the call, which a local array permits. No
  // keyword names are passed here; calls with keywords build their own argv and name tuple.
  PyObject* argv[] = {obj, args...};
  return PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// Checks that `o` is a str or None: TypeError otherwise.
bool StrOrNone(PyObject* o) {
  // None passes, so a caller that goes on to use the string functions must still sort None out
  // itself.
  if (o == Py_None || PyUnicode_Check(o)) return true;
  extkit::RaiseExpected("str", o);
  return false;
}

// The counterpart of StrOrNone for bytes, with the same rule that None passes and the caller has
// to deal with it.
bool BytesOrNone(PyObject* o) {
  if (o == Py_None || PyBytes_Check(o)) return true;
  extkit::RaiseExpected("bytes", o);
  return false;
}

// Adds the members of `items` to the set `set`: 0, or -1 with an exception set.
int SetUpdate(PyObject* set, PyObject* items) {
  // Any iterable will do. Members added before a failure stay in the set, so the caller must not
  // take -1 to mean that the set is unchanged.
  Ref it(PyObject_GetIter(items));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (PySet_Add(set, item.get()) < 0) return -1;
  }
  // PyIter_Next gives null both at the end and on an error, so the pending exception tells them
  // apart. The other iterator loops of this file end in the same test, and they need no exception
  // to be pending when they start.
  return PyErr_Occurred() ? -1 : 0;
}

// Adds `item` to `domains`: a set directly, anything else through its `add`.
int AddDomain(PyObject* domains, PyObject* item) {
  // The exact check keeps the fast path away from subclasses of set, whose own add must be called.
  // The domains can be another object when the method is called from Python.
  if (PySet_CheckExact(domains)) return PySet_Add(domains, item);
  Ref r(CallMethod(domains, gN.add, item));
  return r ? 0 : -1;
}

// The record's scope through its key, failing as the attribute reads do when a link
// is None.
symrec::CScope* RecordScope(PyObject* info_obj) {
  // None is told apart from a wrong type so that the error is the one an attribute read on None
  // gives.
  if (info_obj == Py_None) {
    extkit::RaiseNoneAttribute("key");
    return nullptr;
  }
  if (!PyObject_TypeCheck(info_obj, ScopeRecType())) {
    extkit::RaiseExpected("CScopeRec", info_obj);
    return nullptr;
  }
  // The key and the scope are both checked before the casts, as either link can be None.
  // RecordIsImported reads the key without a check of its own and depends on this one having
  // passed.
  PyObject* key = reinterpret_cast<scoperec::CScopeRec*>(info_obj)->key;
  if (!scoperec::gShared.key.IsInstance(key)) {
    extkit::RaiseNoneAttributeOrExpected(key, "for_scope", "CScopeRecKey");
    return nullptr;
  }
  PyObject* scope = reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope;
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "loc", "CScope");
    return nullptr;
  }
  // The pointer is borrowed from the record's key. Callers take a reference at once, since later
  // calls run Python code that could replace the key and drop the scope.
  return reinterpret_cast<symrec::CScope*>(scope);
}

// The result is borrowed, and `attr` serves only the error text: it names the attribute that the
// caller is about to read.
deduceiterators::CScopeRecIter* AsScopeRecIter(PyObject* o, const char* attr) {
  if (!PyObject_TypeCheck(o, ScopeRecIterType())) {
    extkit::RaiseNoneAttributeOrExpected(o, attr, "CScopeRecIter");
    return nullptr;
  }
  return reinterpret_cast<deduceiterators::CScopeRecIter*>(o);
}

// Checks one member of a resolved set before its C fields and method table are used. The result is
// borrowed from the caller's item.
symrec::CSingleResolvedInfo* AsSingle(PyObject* o, const char* attr) {
  if (!PyObject_TypeCheck(o, SingleType())) {
    extkit::RaiseNoneAttributeOrExpected(o, attr, "CSingleResolvedInfo");
    return nullptr;
  }
  return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
}

// ---------------------------------------------------------------------------
// Construction.

using Fields = destroyable::DerivedFields<
    &gSuggestBuilderType, &Builder::_fEngine, &Builder::_fVisibleFrom,
    &Builder::_fOnlyTheseNames, &Builder::_fFullyScopedDict, &Builder::_fResolvedDict,
    &Builder::_fCompletionsDict, &Builder::_fIncompleteDict, &Builder::_fIsDefinedSupport>;

// The truth of an option; `given` null or None takes `dflt`.
int OptionTruth(PyObject* given, int dflt) {
  // An option not passed and an explicit None mean the same. The truth test can run Python code
  // and fail with -1, so callers must test the result before storing it as a flag.
  if (!given || given == Py_None) return dflt;
  return PyObject_IsTrue(given);
}

// A new is-defined support over the engine and its location cache.
PyObject* NewIsDefinedSupport(PyObject* engine) {
  // The cache is read from the engine here, so the support works on the same location cache as the
  // engine does at the time of construction.
  Ref loc_cache(PyObject_GetAttr(engine, gN._fLocCache));
  if (!loc_cache) return nullptr;
  return PyObject_CallFunctionObjArgs(Obj(deducedefined::gShared.support.type), engine,
                                      loc_cache.get(), nullptr);
}

// Sets up the options, the caller's dictionaries and the helper objects. The dictionaries are kept
// by reference and filled during the build, so the caller finds the results in the objects it
// passed in.
int Builder_Init(Builder* self, PyObject* engine, PyObject* visible_from, PyObject* for_attrib,
                 PyObject* leaf_only, int keyword_args_only, PyObject* include_builtins,
                 int include_used, PyObject* fully_scoped_dict, PyObject* resolved_dict,
                 PyObject* incomplete_dict, int rewrite_scopes) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  // The defaults depend on one another, so the order matters. With no options given and
  // keyword_args_only 0, attrib becomes 1, leaf 0 and builtins 0. With keyword_args_only 1 they
  // become 0, 1 and 1. The default for builtins follows the final value of attrib, so an explicit
  // false for_attrib turns builtins on as well.
  const int attrib = OptionTruth(for_attrib, !keyword_args_only);
  if (attrib < 0) return -1;
  const int leaf = OptionTruth(leaf_only, keyword_args_only);
  if (leaf < 0) return -1;
  const int builtins = OptionTruth(include_builtins, !attrib);
  if (builtins < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  // The fields hold None rather than null for something not given, and the later tests compare
  // with Py_None only.
  extkit::SetField(self->_fVisibleFrom, visible_from ? visible_from : Py_None);
  self->_fForAttrib = attrib;
  self->_fLeafOnly = leaf;
  self->_fInvocationKeywordArgsOnly = keyword_args_only;
  self->_fIncludeBuiltins = builtins;
  self->_fIncludeUsed = include_used;
  // The three arrays run in parallel: entry i of each belongs to the same argument, so a new
  // dictionary has to be added to each of them at the same place.
  const char* names[] = {"fully_scoped_dict", "resolved_dict", "incomplete_dict"};
  PyObject* dicts[] = {fully_scoped_dict, resolved_dict, incomplete_dict};
  PyObject** fields[] = {&self->_fFullyScopedDict, &self->_fResolvedDict,
                         &self->_fIncompleteDict};
  for (int i = 0; i < 3; ++i) {
    PyObject* d = dicts[i] ? dicts[i] : Py_None;
    if (!extkit::CheckExactArg(d, &PyDict_Type, names[i], true)) return -1;
    extkit::SetField(*fields[i], d);
  }
  self->_fRewriteScopesIfInstanceScope = rewrite_scopes;
  // None means no restriction by name. An empty set is something else: it lets no name through in
  // SkipName.
  extkit::SetField(self->_fOnlyTheseNames, Py_None);
  Ref support(NewIsDefinedSupport(engine));
  if (!support) return -1;
  extkit::SetField(self->_fIsDefinedSupport, support.get());
  // A fresh dictionary is made at each initialization. SkipName reads it to drop names already
  // found, so it is working state during the build as well as the result.
  Ref completions(PyDict_New());
  if (!completions) return -1;
  extkit::SetField(self->_fCompletionsDict, completions.get());
  return 0;
}

// ---------------------------------------------------------------------------
// The build driver.

int Builder_Build(Builder* self, PyObject* resolved, PyObject* ctx) {
  // The engine is held for the whole call, because the Python code run below could otherwise drop
  // the last reference to it.
  Ref engine = Ref::borrow(self->_fEngine);
  Ref own_ctx;
  // A context made here is owned by own_ctx and lives until the build returns, while `ctx` itself
  // stays a borrowed pointer in both cases.
  if (ctx == Py_None) {
    own_ctx = Ref(CallMethod(engine.get(), gN.NewContext));
    if (!own_ctx) return -1;
    ctx = own_ctx.get();
  }
  // The caller's collection is copied, so whatever the next call does to the set leaves the
  // argument alone.
  Ref set(PySet_New(resolved));
  if (!set) return -1;
  // The returned value is tested only for failure. The set itself is passed on, so replacements
  // count only when they are made in place.
  Ref replaced(CallMethod(engine.get(), gN._ReplaceTypingConstructs, set.get(),
                          *V().kEmptyFrozenSet, ctx));
  if (!replaced) return -1;
  return Table(self)->_AddAllNamesFromResolved(self, set.get(), 0, ctx);
}

// Collects the names of the scopes the iterator yields, and hands the iterator back.
int AddNamesThroughIter(Builder* self, PyObject* iter, PyObject* ctx) {
  int r = 0;
  if (ctx != Py_None && !IsCtx(ctx)) {
    extkit::RaiseExpected("CInferContext", ctx);
    r = -1;
  } else {
    r = Table(self)->_AddToCompletionNames(self, iter, ctx);
  }
  // The pending exception is taken off before Done is looked up and called, since Python code must
  // not be entered with an exception set.
  PyObject* raised = r < 0 ? PyErr_GetRaisedException() : nullptr;
  PyObject* done_fn = nullptr;
  // Done is optional: an iterator without it is simply left. When there is one, it is called after
  // a failed walk too, so the iterator gets its chance to finish either way.
  const int has_done = PyObject_GetOptionalAttr(iter, gN.Done, &done_fn);
  Ref fn(done_fn);
  Ref answer(has_done > 0 ? PyObject_CallNoArgs(fn.get()) : nullptr);
  // The first failure wins: an error from Done is cleared and the walk's exception put back. Only
  // after a walk that succeeded does a failing Done make the result -1.
  if (raised) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return -1;
  }
  return has_done < 0 || (has_done > 0 && !answer) ? -1 : 0;
}

// Reduces the resolved set, narrows the permitted names when only keyword arguments are wanted,
// lets the special cases add theirs, and then walks the scopes of each remaining record.
int Builder_AddAllNamesFromResolved(Builder* self, PyObject* resolved, Py_ssize_t depth,
                                    PyObject* ctx) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref engine = Ref::borrow(self->_fEngine);
  // ReduceResolved gets a frozen copy, so the caller's set cannot change under it or be changed by
  // it.
  Ref frozen(PyFrozenSet_New(resolved));
  if (!frozen) return -1;
  Ref reduced(CallMethod(engine.get(), gN.ReduceResolved, frozen.get(), Py_False, Py_False, ctx));
  if (!reduced) return -1;
  const Py_ssize_t n = PyObject_Length(reduced.get());
  if (n < 0) return -1;
  if (n == 0) return 0;
  // The restriction is worked out at depth 0 only, so a nested call with a greater depth keeps the
  // one set by the outermost call.
  if (self->_fInvocationKeywordArgsOnly && depth == 0) {
    Ref names(Table(self)->_FindInvocationKeywordArgs(self, reduced.get(), ctx));
    if (!names) return -1;
    if (self->_fOnlyTheseNames == Py_None) {
      extkit::SetField(self->_fOnlyTheseNames, names.get());
    } else {
      // Restrictions from successive calls are intersected: {a, b} followed by {b, c} leaves {b}.
      // An empty intersection stays an empty set and so blocks further names, where None would
      // admit them.
      Ref both(PyNumber_And(self->_fOnlyTheseNames, names.get()));
      if (!both) return -1;
      extkit::SetField(self->_fOnlyTheseNames, both.get());
    }
  }
  Ref special(PyObject_GetAttr(engine.get(), gN._fSpecialCasedTypesSupport));
  if (!special) return -1;
  if (!deducespecialcases::gShared.support.IsInstance(special.get())) {
    extkit::RaiseExpected("CSpecialCasedTypesSupport", special.get());
    return -1;
  }
  auto* cases = reinterpret_cast<deducespecialcases::CSpecialCasedTypesSupport*>(special.get());
  const auto* cases_table =
      reinterpret_cast<const deducespecialcases::CSpecialCasedTypesSupport_vtab*>(cases->base.vtab);
  // The special cases run before the ordinary scopes. A name they have put into the completions
  // dictionary is dropped by SkipName later, so their entry is the one that stands.
  if (cases_table->AddCompletions(cases, reduced.get(), Obj(self), ctx) < 0) return -1;
  Ref it(PyObject_GetIter(reduced.get()));
  if (!it) return -1;
  while (Ref single{PyIter_Next(it.get())}) {
    // The iterator is asked for through the Python attribute, since _GetScopeIter has no slot in
    // the method table; an override in a Python subclass is therefore honoured.
    Ref iter(CallMethod(Obj(self), gN._GetScopeIter, single.get(), ctx));
    if (!iter) return -1;
    // None means that the record has no scope to complete from, which is not an error: the other
    // records still count.
    if (iter.get() == Py_None) continue;
    if (AddNamesThroughIter(self, iter.get(), ctx) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Returns the builder's own dictionary and not a copy, so names added later show up in it and
// changes by the caller reach the builder.
PyObject* Builder_GetCompletionsDict(Builder* self) { return Py_NewRef(self->_fCompletionsDict); }

// ---------------------------------------------------------------------------
// The scope iterator of one resolved record.

// Calls the record's method `name` without arguments; its truth: 1, 0, or -1.
int TruthOfCall(PyObject* obj, PyObject* name) {
  Ref r(CallMethod(obj, name));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The scope name the record completes from (None: no scope), its location in `*loc`.
PyObject* LeafScopeName(Builder* self, PyObject* single_r, Ref* loc) {
  const auto& v = V();
  // The tests run from the most definite kind of record to the least, and the first that applies
  // decides: module, class or definition, definition line, literal, instance, type hint. A record
  // that none of them fits ends as None.
  const int module = TruthOfCall(single_r, gN.IsModule);
  if (module < 0) return nullptr;
  if (module) return Py_NewRef(*v.kModuleScopeName);
  Ref kind_obj(PyObject_GetAttr(single_r, gN.kind));
  if (!kind_obj) return nullptr;
  const long kind = PyLong_AsLong(kind_obj.get());
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  // The class kind is widened as an unsigned byte to compare with the Python integer; a plain char
  // above 127 could turn negative and fail to match.
  bool defines = kind == static_cast<unsigned char>(*v.kClassKind);
  if (!defines) {
    // The range is checked before the value is narrowed to a char. Without it a kind of 300 would
    // wrap to 44 and could pass for an unrelated kind.
    if (kind < 0 || kind > 255) {
      PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
      return nullptr;
    }
    const char c = static_cast<char>(kind);
    defines = c == *v.kFunctionKind || c == *v.kMethodKind || c == *v.kUnboundMethodKind;
    // A definition-line record completes from the scope name DefLineName derives from the defined
    // scope's name. If there is no such name, None goes back and the record adds nothing.
    if (!defines && c == *v.kDefLineScopeKind) {
      Ref defined(CallMethod(single_r, gN.GetDefinedScopeName));
      if (!defined || !StrOrNone(defined.get())) return nullptr;
      if (defined.get() == Py_None) return defined.release();
      symrec::_CScopeNameOps* ops = *v.scopenameops;
      return ops->vtab->DefLineName(ops, defined.get());
    }
  }
  if (defines) return CallMethod(single_r, gN.GetDefinedScopeName);
  const int literal = TruthOfCall(single_r, gN.IsLiteral);
  if (literal < 0) return nullptr;
  // A literal completes from the class it belongs to. The first of the two unpacked values is that
  // class's scope name; the second is not used here.
  if (literal) {
    Ref ibytes(PyObject_GetAttr(single_r, gN.ibytes));
    if (!ibytes || !BytesOrNone(ibytes.get())) return nullptr;
    Ref packed(PyObject_GetAttrString(gSymrecModule, "packedops"));
    if (!packed) return nullptr;
    Ref unpacked(CallMethod(packed.get(), gN.UnpackTypedLiteral, ibytes.get()));
    if (!unpacked) return nullptr;
    Ref items(PySequence_Tuple(unpacked.get()));
    if (!items) return nullptr;
    // The size test gives the errors of a Python two-value unpacking, and it has to come before
    // item 0 is read with the unchecked macro.
    if (PyTuple_GET_SIZE(items.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "%s values to unpack (expected 2)",
                   PyTuple_GET_SIZE(items.get()) < 2 ? "not enough" : "too many");
      return nullptr;
    }
    Ref cache(PyObject_GetAttr(self->_fEngine, gN._fLocCache));
    if (!cache) return nullptr;
    *loc = Ref(CallMethod(cache.get(), gN.GetBuiltinLoc));
    // The location the caller passed in is replaced here, because a literal's class is looked up
    // among the builtins and not where the literal was written. The other branches leave it as it
    // was.
    if (!*loc) return nullptr;
    return Py_NewRef(PyTuple_GET_ITEM(items.get(), 0));
  }
  // The count below covers the receiver alone, so the second entry is the value of the keyword
  // named in kwnames: the call is IsInstance(include_literals=False).
  PyObject* argv[] = {single_r, Py_False};
  Ref kwnames(PyTuple_Pack(1, gN.include_literals));
  if (!kwnames) return nullptr;
  Ref instance(PyObject_VectorcallMethod(gN.IsInstance, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.get()));
  if (!instance) return nullptr;
  const int is_instance = PyObject_IsTrue(instance.get());
  if (is_instance < 0) return nullptr;
  if (is_instance) {
    Ref cls(CallMethod(single_r, gN.GetClassNameOfInstance));
    if (!cls) return nullptr;
    // The class name is turned into the name of its instance scope, so that attributes set on
    // instances can be found as well as those of the class.
    return gGetInstanceNameForClass(cls.get());
  }
  const int hint = TruthOfCall(single_r, gN.IsTypeHint);
  if (hint < 0) return nullptr;
  if (!hint) Py_RETURN_NONE;
  Ref text(CallMethod(single_r, gN.GetTypeHintBytes));
  if (!text) return nullptr;
  Ref one_name(PyObject_CallMethodOneArg(gSymrecModule, gN.IsSingleNameToken, text.get()));
  if (!one_name) return nullptr;
  const int single_name = PyObject_IsTrue(one_name.get());
  if (single_name < 0) return nullptr;
  // A hint that is not one plain name does not identify one class, so no scope is guessed for it
  // and the record is passed over.
  if (!single_name) Py_RETURN_NONE;
  Ref hint_str(textkit::gShared.AsStr(text.get(), nullptr));
  if (!hint_str) return nullptr;
  return gGetInstanceNameForClass(hint_str.get());
}

// Combines the record's location with the scope name LeafScopeName finds, and asks the engine for
// the iterator over the records of that scope. It returns None, not an error, when there is no
// such scope.
PyObject* Builder_GetScopeIter(Builder* self, PyObject* single_r, PyObject* ctx) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref loc(PyObject_GetAttr(single_r, gN.loc));
  if (!loc) return nullptr;
  // The location goes in by address because a literal replaces it with the builtin one. The scope
  // must therefore be built after this call.
  Ref scope_name(LeafScopeName(self, single_r, &loc));
  if (!scope_name) return nullptr;
  if (scope_name.get() == Py_None) Py_RETURN_NONE;
  Ref scope(Obj(symrec::gShared.Scope(loc.get(), scope_name.get(), nullptr)));
  if (!scope) return nullptr;
  // Three entries are positional, counting the engine as receiver; the other three are keyword
  // values and must stay in the order of the names packed below.
  PyObject* argv[] = {self->_fEngine, scope.get(), self->_fForAttrib ? Py_True : Py_False,
                      self->_fIncludeBuiltins ? Py_True : Py_False,
                      self->_fLeafOnly ? Py_True : Py_False, ctx};
  Ref kwnames(PyTuple_Pack(3, gN.include_builtins, gN.leaf_only, gN.ctx));
  if (!kwnames) return nullptr;
  Ref engine = Ref::borrow(self->_fEngine);
  return PyObject_VectorcallMethod(gN.ScopeRecIter, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get());
}

// ---------------------------------------------------------------------------
// Keyword arguments of the called functions.

// Adds the keyword-capable parameter names of one definition to `names`.
int AddKeywordParams(PyObject* callable_support, PyObject* defn, bool bound_method,
                     PyObject* names) {
  // None gets past this check and is handed on to GetUnpackedDefInfo; anything else has to be a
  // resolved record.
  if (defn != Py_None && !PyObject_TypeCheck(defn, SingleType())) {
    extkit::RaiseExpected("CSingleResolvedInfo", defn);
    return -1;
  }
  Ref info(CallMethod(callable_support, gN.GetUnpackedDefInfo, defn));
  if (!info) return -1;
  Ref args(PyObject_GetAttr(info.get(), gN.arg_info_list));
  if (!args) return -1;
  Ref it(PyObject_GetIter(args.get()));
  if (!it) return -1;
  while (Ref arg{PyIter_Next(it.get())}) {
    Ref name(PyObject_GetAttr(arg.get(), gN.name));
    if (!name) return -1;
    // An entry without a name cannot be passed by keyword, and the same goes below for one with a
    // prefix or one marked positional-only. For "def f(a, /, b, *args, c)" the names that remain
    // are b and c.
    if (name.get() == Py_None) continue;
    Ref prefix(PyObject_GetAttr(arg.get(), gN.prefix));
    if (!prefix) return -1;
    if (prefix.get() != Py_None) continue;
    Ref pos_only(PyObject_GetAttr(arg.get(), gN.pos_only));
    if (!pos_only) return -1;
    const int positional = PyObject_IsTrue(pos_only.get());
    if (positional < 0) return -1;
    if (positional) continue;
    // For a bound method the parameter at index 0 is filled by the receiver, so it is not offered:
    // "def m(self, b)" gives b alone. For a function or an unbound method index 0 is kept.
    if (bound_method) {
      Ref pos_index(PyObject_GetAttr(arg.get(), gN.pos_index));
      if (!pos_index) return -1;
      const long index = PyLong_AsLong(pos_index.get());
      if (index == -1 && PyErr_Occurred()) return -1;
      if (index == 0) continue;
    }
    if (PySet_Add(names, name.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Returns the union of the keyword names of the definitions found for the records. A record that
// is not a definition adds nothing, so a set without definitions gives an empty set and not None.
PyObject* Builder_FindInvocationKeywordArgs(Builder* self, PyObject* reduced, PyObject* ctx) {
  Ref engine = Ref::borrow(self->_fEngine);
  Ref names(PySet_New(nullptr));
  if (!names) return nullptr;
  Ref it(PyObject_GetIter(reduced));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingle(item.get(), "IsDef");
    if (!single) return nullptr;
    const int is_def = single->vtab->IsDef(single);
    if (is_def < 0) return nullptr;
    if (!is_def) continue;
    PyObject* ibytes = single->ibytes;
    const char* ptr;
    // Both bytes and bytearray are accepted as storage. The pointer is borrowed from the object,
    // so it is used just below, before further Python code can run.
    if (PyBytes_Check(ibytes)) {
      ptr = PyBytes_AS_STRING(ibytes);
    } else if (PyByteArray_Check(ibytes)) {
      ptr = PyByteArray_AS_STRING(ibytes);
    } else {
      extkit::RaiseExpected("bytes", ibytes);
      return nullptr;
    }
    // Whether the receiver is already bound is read from the kind in the record's bytes. An
    // unbound method is a kind of its own and keeps its first parameter.
    const bool bound_method = symrec::GetInfoBytesKind(ptr) == *V().kMethodKind;
    Ref typing(PyObject_GetAttr(engine.get(), gN._fTypingSupportImpl));
    if (!typing) return nullptr;
    Ref scope(single->vtab->GetDefinedScope(single));
    if (!scope) return nullptr;
    // The cast to unsigned keeps the number in 0 to 255 where char is signed, so the Python side
    // gets the byte's value and not a negative number.
    Ref kind(PyLong_FromLong(static_cast<unsigned char>(single->kind)));
    if (!kind) return nullptr;
    Ref defs(CallMethod(typing.get(), gN._FindAllClsOrDefSingles, scope.get(), kind.get(), ctx));
    if (!defs) return nullptr;
    if (!PyList_Check(defs.get())) {
      extkit::RaiseExpected("list", defs.get());
      return nullptr;
    }
    Ref callable(PyObject_GetAttr(engine.get(), gN._fCallableSupport));
    if (!callable) return nullptr;
    // The list's size is read again in each round and the item is held, because AddKeywordParams
    // runs Python code that could change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(defs.get()); ++i) {
      Ref d = Ref::borrow(PyList_GET_ITEM(defs.get(), i));
      if (AddKeywordParams(callable.get(), d.get(), bound_method, names.get()) < 0) {
        return nullptr;
      }
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return names.release();
}

// ---------------------------------------------------------------------------
// Names of the scope records an iterator yields.

// The visibility key of the builder's position: None, or (location, scope name).
PyObject* VisibilityKey(Builder* self, PyObject* ctx) {
  // With no position given there is nothing to compare with, and IncludePrivate then answers yes
  // for each record.
  PyObject* from = self->_fVisibleFrom;
  if (from == Py_None) Py_RETURN_NONE;
  if (!PyObject_TypeCheck(from, FullyScopedType())) {
    extkit::RaiseExpected("CFullyScopedName", from);
    return nullptr;
  }
  Ref keep_from = Ref::borrow(from);
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(from);
  Ref leaf(textkit::gShared.AsStr(fs->name, nullptr));
  if (!leaf) return nullptr;
  // The position's own name is joined to its scope name first, so the search starts inside the
  // named item and not in the scope around it.
  Ref scope_name(gJoinTwoScopeNames(fs->scope_name, leaf.get()));
  if (!scope_name || !StrOrNone(scope_name.get())) return nullptr;
  // Climbs outward until the scope is not a function. For a position in method m of class C, the
  // first round asks about m, which is a definition; the second asks about C, which is not, so the
  // key names C. Code inside a method thus counts as code of the class.
  for (;;) {
    if (scope_name.get() == Py_None || PyUnicode_GET_LENGTH(scope_name.get()) == 0) {
      // When the climb runs out of scope names, the key gets None as its location. That equals no
      // real location, so IncludePrivate refuses private names.
      return PyTuple_Pack(2, Py_None, gN.invalid);
    }
    if (!symrec::gShared.scope.IsInstance(fs->scope)) {
      extkit::RaiseNoneAttributeOrExpected(fs->scope, "ReplaceName", "CScope");
      return nullptr;
    }
    Ref scope(Obj(symrec::CScope_ReplaceName(reinterpret_cast<symrec::CScope*>(fs->scope),
                                             scope_name.get())));
    if (!scope) return nullptr;
    Ref is_def(CallMethod(self->_fEngine, gN.GetIsDef, scope.get(), ctx));
    if (!is_def) return nullptr;
    const int def = PyObject_IsTrue(is_def.get());
    if (def < 0) return nullptr;
    if (!def) return PyTuple_Pack(2, fs->loc, scope_name.get());
    scope_name = Ref(symrec::gShared.ParentScopeName(scope_name.get()));
    if (!scope_name || !StrOrNone(scope_name.get())) return nullptr;
  }
}

// Whether the record's private names may be offered under the visibility key.
int IncludePrivate(symrec::CScope* scope, PyObject* visible) {
  // A null key cannot arrive here: the caller stops when VisibilityKey fails, and None stands for
  // no restriction.
  if (visible == Py_None) return 1;
  const int same_loc = PyObject_RichCompareBool(scope->loc, PyTuple_GET_ITEM(visible, 0), Py_EQ);
  // This returns both "different" (0) and a failed comparison (-1). Private names need the same
  // location and the same class.
  if (same_loc <= 0) return same_loc;
  const int instance = scope->vtab->IsInstance(scope);
  if (instance < 0) return -1;
  PyObject* cls_name = PyTuple_GET_ITEM(visible, 1);
  // An instance scope has a name different from its class's, so the class name of the key is
  // converted first. Without that, private attributes set on instances would be refused even
  // inside their own class.
  if (!instance) return PyObject_RichCompareBool(scope->name, cls_name, Py_EQ);
  Ref inst_name(gGetInstanceNameForClass(cls_name));
  if (!inst_name) return -1;
  return PyObject_RichCompareBool(scope->name, inst_name.get(), Py_EQ);
}

// Whether the record stands for imported names: 1, 0, or -1.
int RecordIsImported(scoperec::CScopeRec* rec) {
  // A record that came from a star import counts as imported whatever scope was scanned for it.
  if (rec->from_import_star) return 1;
  // The cast is unchecked and relies on RecordScope having accepted this record's key before.
  auto* key = reinterpret_cast<scoperec::CScopeRecKey*>(rec->key);
  if (key->scanned_scope == Py_None) return 0;
  if (!symrec::gShared.scope.IsInstance(key->scanned_scope)) {
    extkit::RaiseExpected("CScope", key->scanned_scope);
    return -1;
  }
  // The package directory's scope name is read from the symrec module at run time. A record
  // scanned from that scope counts as imported too.
  Ref dir(PyObject_GetAttr(gSymrecModule, gN.kPackageDirScope));
  if (!dir) return -1;
  return PyObject_RichCompareBool(
      reinterpret_cast<symrec::CScope*>(key->scanned_scope)->name, dir.get(), Py_EQ);
}

// The record's own sub-context, its whole expression the record's scope.
PyObject* RecordContext(PyObject* ctx, symrec::CScope* scope) {
  // None is refused here, although AddNamesThroughIter lets it pass: the sub-context is needed for
  // each record the iterator yields.
  if (!IsCtx(ctx)) {
    extkit::RaiseNoneAttributeOrExpected(ctx, "SubContext", "CInferContext");
    return nullptr;
  }
  auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx);
  Ref sub(Obj(c->vtab->SubContext(c, nullptr)));
  if (!sub) return nullptr;
  // An empty expression in the record's scope stands for the scope as a whole. It is set on the
  // new sub-context, so the caller's context keeps its own whole expression.
  Ref whole(Obj(symrec::CScope_ExprIn(scope, gN.empty)));
  if (!whole) return nullptr;
  auto* s = reinterpret_cast<deducectx::CInferContext*>(sub.get());
  if (s->vtab->SetWholeExpr(s, whole.get(), 0) < 0) return nullptr;
  return sub.release();
}

// Walks the records of an iterator and adds their names, working out for each record its context,
// whether private names show and whether the names are imported.
int Builder_AddToCompletionNames(Builder* self, PyObject* info_iter, PyObject* ctx) {
  Ref keep_self = Ref::borrow(Obj(self));
  // The key depends on the builder's position and not on the record, so it is computed once ahead
  // of the loop.
  Ref visible(VisibilityKey(self, ctx));
  if (!visible) return -1;
  Ref it(PyObject_GetIter(info_iter));
  if (!it) return -1;
  while (Ref info{PyIter_Next(it.get())}) {
    // The iterator may yield None for a step without a record; such a step is passed over.
    if (info.get() == Py_None) continue;
    symrec::CScope* scope = RecordScope(info.get());
    if (!scope) return -1;
    Ref keep_scope = Ref::borrow(Obj(scope));
    Ref record_ctx(RecordContext(ctx, scope));
    if (!record_ctx) return -1;
    const int include_private = IncludePrivate(scope, visible.get());
    if (include_private < 0) return -1;
    auto* rec = reinterpret_cast<scoperec::CScopeRec*>(info.get());
    const int imported = RecordIsImported(rec);
    if (imported < 0) return -1;
    PyObject* imported_obj = imported ? Py_True : Py_False;
    // The class-level names are added first. A name found in both dictionaries therefore gets its
    // entry from type_equivs, as SkipName drops it in the second pass.
    if (Table(self)->_AddNamesFromInfoBytesDict(self, info_iter, info.get(), 0, include_private,
                                                imported_obj, record_ctx.get()) < 0) {
      return -1;
    }
    // The attribute is read from the iterator again for each record, after it has advanced, so it
    // describes the iterator's current state.
    Ref leaf_inst(PyObject_GetAttr(info_iter, gN.fLeafIsInstance));
    if (!leaf_inst) return -1;
    const int inst = PyObject_IsTrue(leaf_inst.get());
    if (inst < 0) return -1;
    // Names held on instances matter only when the completion starts from an instance, and an
    // imported record is not asked for them.
    if (inst && !imported &&
        Table(self)->_AddNamesFromInfoBytesDict(self, info_iter, info.get(), 1, include_private,
                                                imported_obj, record_ctx.get()) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Whether the name is one the cheap tests drop: 1, 0, or -1.
// The scope name a record's names are walked in: the record's own, or with
// `inst_names` false the class's for an instance scope.  A new reference or null.
PyObject* WalkScopeName(PyObject* scope_name, int inst_names) {
  // With inst_names set the instance scope's own name is kept. Otherwise an instance scope is
  // replaced by its class, because the class-level entries belong to the class scope.
  if (!inst_names) {
    const int instance = gIsInstanceScope(scope_name);
    if (instance < 0) return nullptr;
    if (instance) return gGetClassForInstanceName(scope_name);
  }
  return Py_NewRef(scope_name);
}

// Calls `on_item(name, ibytes)` (0 or -1) for each item of the dict `equivs` in its
// order, both held for the call; RuntimeError when the dict changes size meanwhile.
template <class OnItem>
int WalkNamesDict(PyObject* equivs, OnItem on_item) {
  // The dictionary is held for the walk, since the callback can run code that drops the record's
  // reference to it.
  Ref keep = Ref::borrow(equivs);
  const Py_ssize_t size = PyDict_GET_SIZE(equivs);
  Py_ssize_t pos = 0;
  PyObject *name_b, *ibytes_b;
  // PyDict_Next lends its key and value, so both are held before the callback runs; the callback
  // might replace the value and free the old one.
  while (PyDict_Next(equivs, &pos, &name_b, &ibytes_b)) {
    Ref name = Ref::borrow(name_b);
    Ref ibytes = Ref::borrow(ibytes_b);
    if (on_item(name.get(), ibytes.get()) < 0) return -1;
    // PyDict_Next must not go on over a dictionary that has gained or lost entries, so the size is
    // compared after each callback. Replacing the value of an existing key leaves the size as it
    // was and is allowed.
    if (PyDict_GET_SIZE(equivs) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
  }
  return 0;
}

// The tests go from cheap to costly, and the caller's sole way to learn of a failure is -1. The
// name has to be a str or None, which the caller checks first.
int SkipName(Builder* self, scoperec::CScopeRec* rec, PyObject* name, PyObject* ibytes,
             int include_private) {
  // None must be sorted out before the string calls below, which read the name as a str without
  // checking.
  if (name == Py_None || ibytes == Py_None) return 1;
  if (self->_fOnlyTheseNames != Py_None) {
    const int in = PySequence_Contains(self->_fOnlyTheseNames, name);
    // Zero means that the name is outside the permitted set and is skipped; a negative value is a
    // failed lookup. The swapped answers are why the result is mapped here.
    if (in <= 0) return in < 0 ? -1 : 1;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  // Dotted and subscripted entries are stored beside plain names but cannot be offered as one
  // word: "a.b" and "a[0]" are dropped while "a" goes on. The entry for a function's return value
  // is dropped as well.
  if (n == 0 || PyUnicode_FindChar(name, '.', 0, n, 1) >= 0 ||
      PyUnicode_FindChar(name, '[', 0, n, 1) >= 0 ||
      PyUnicode_Compare(name, gN.dotreturn) == 0) {
    return 1;
  }
  if (!PyDict_Check(self->_fCompletionsDict)) {
    extkit::RaiseExpected("dict", self->_fCompletionsDict);
    return -1;
  }
  const int present = PyDict_Contains(self->_fCompletionsDict, name);
  // A name already collected is not looked at again, so the first record to supply it decides its
  // domains. The iterator's order therefore sets the precedence between scopes.
  if (present != 0) return present < 0 ? -1 : 1;
  if (!include_private) {
    const int priv = gIsPrivateName(name);
    if (priv != 0) return priv < 0 ? -1 : 1;
  }
  // The record's own filter has the last word, after the tests that need no call into it.
  const int filtered = rec->vtab->_IsNameFilteredOut(rec, name);
  return filtered < 0 ? -1 : filtered;
}

// Walks one of the record's two name dictionaries and passes each name that survives SkipName to
// _MaybeAddSingleName.
int Builder_AddNamesFromInfoBytesDict(Builder* self, PyObject* info_iter, PyObject* info,
                                      int inst_names, int include_private, PyObject* imported,
                                      PyObject* ctx) {
  Ref keep_self = Ref::borrow(Obj(self));
  deduceiterators::CScopeRecIter* iter = AsScopeRecIter(info_iter, "fLeafIsClass");
  if (!iter) return -1;
  symrec::CScope* scope = RecordScope(info);
  if (!scope) return -1;
  Ref keep_scope = Ref::borrow(Obj(scope));
  auto* rec = reinterpret_cast<scoperec::CScopeRec*>(info);
  // A name counts as inherited when the completion starts from a class or an instance and this
  // record's scope is neither the starting one nor a module's top level. Starting from class D, a
  // record for its base B gives 1 and the record for D gives 0.
  int from_base_cls = 0;
  if (iter->fLeafIsClass || iter->fLeafIsInstance) {
    if (!symrec::gShared.scope.IsInstance(iter->fLeafScope)) {
      extkit::RaiseNoneAttributeOrExpected(iter->fLeafScope, "name", "CScope");
      return -1;
    }
    const int same = PyObject_RichCompareBool(
        scope->name, reinterpret_cast<symrec::CScope*>(iter->fLeafScope)->name, Py_EQ);
    if (same < 0) return -1;
    const int top = symrec::CScope_IsTopLevelModule(scope);
    if (top < 0) return -1;
    from_base_cls = !same && !top;
  }
  Ref equivs = Ref::borrow(inst_names ? rec->inst_type_equivs : rec->type_equivs);
  // A record without the dictionary in question holds no such names, which is a normal outcome.
  if (equivs.get() == Py_None) return 0;
  if (!PyDict_Check(equivs.get())) {
    extkit::RaiseExpected("dict", equivs.get());
    return -1;
  }
  Ref scope_name(WalkScopeName(scope->name, inst_names));
  if (!scope_name) return -1;
  return WalkNamesDict(equivs.get(), [&](PyObject* name, PyObject* ibytes) -> int {
    if (!StrOrNone(name) || !BytesOrNone(ibytes)) return -1;
    const int skip = SkipName(self, rec, name, ibytes, include_private);
    // A skipped name answers 0 so that the walk goes on; a nonzero answer would stop it.
    if (skip != 0) return skip < 0 ? -1 : 0;
    const int is_imported = PyObject_IsTrue(imported);
    if (is_imported < 0) return -1;
    Ref r(Table(self)->_MaybeAddSingleName(self, info_iter, info, name, ibytes, inst_names,
                                           scope_name.get(), is_imported, from_base_cls, ctx));
    // Only null is a failure. The method answers None for a name it added and False for one it
    // turned down, and the walk treats both alike.
    return r ? 0 : -1;
  });
}

// ---------------------------------------------------------------------------
// The decision on one name.

// What one walk of a name's entries collects besides the loop record.
struct NameFacts {
  // The name as set outside a stub file, from the first such entry that has a location. It is
  // preferred over the stub's version when both exist.
  Ref fully_scoped = Ref::borrow(Py_None);
  // The same for entries in a stub (pyi) file, used only when no other entry supplied a name.
  Ref fully_scoped_pyi = Ref::borrow(Py_None);
  // The location of the first stub entry that set the name, passed on to the final decision about
  // where the name is defined.
  Ref pyi_loc = Ref::borrow(Py_None);
  // None until an entry needs the set. ResolveName takes None to mean that there is nothing to
  // resolve, which an empty set would not say.
  Ref resolved = Ref::borrow(Py_None);
  // None or a list of hint expressions. They are gathered during the walk and resolved only after
  // the name has been accepted.
  Ref hints = Ref::borrow(Py_None);
  // Set by entries that neither the set-like, the hint nor the definition branch handled; the name
  // then has to be resolved by inference.
  bool other_seen = false;
  // Set by a definition, class or literal entry. It turns off the domains stored as strings, as
  // the resolved record supplies them.
  bool def_seen = false;
  // Set when a definition turned out to be a property. Such a name is then not marked as a class
  // attribute.
  bool is_property = false;
};

int EnsureSet(Ref* set) {
  // An existing set is kept with its members, so the helper may be called for each entry in turn.
  if (set->get() != Py_None) return 0;
  *set = Ref(PySet_New(nullptr));
  return *set ? 0 : -1;
}

// The entry's scope, the CScope the cursor reports.
PyObject* CurrentScope(deduceiterators::CInfoBytesIter* it) {
  Ref scope(it->vtab->GetCurrentScope(it));
  if (!scope) return nullptr;
  // The type is checked here so that the caller may cast the result to CScope without another
  // test. The reference returned is a new one.
  if (!symrec::gShared.scope.IsInstance(scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(scope.get(), "ExprIn", "CScope");
    return nullptr;
  }
  return scope.release();
}

int AddTypeHintEntry(deduceiterators::CInfoBytesIter* it, NameFacts* f) {
  // The set is made although nothing goes into it yet; with None left there, ResolveName would
  // stop before it came to the hints.
  if (EnsureSet(&f->resolved) < 0) return -1;
  Ref ibytes(it->vtab->GetCurrentInfoBytes(it));
  if (!ibytes) return -1;
  Ref packed(PyObject_GetAttrString(gSymrecModule, "packedops"));
  if (!packed) return -1;
  Ref hint(CallMethod(packed.get(), gN.UnpackTypeHint, ibytes.get()));
  if (!hint) return -1;
  Ref scope(CurrentScope(it));
  if (!scope) return -1;
  // `n` tells how many of the optional arguments are filled in, so it has to be kept in step with
  // the fields set after it.
  symrec::ExprInArgs as_hint;
  as_hint.n = 1;
  as_hint.type_hint = 1;
  Ref expr(Obj(symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope.get()), hint.get(),
                                     &as_hint)));
  if (!expr) return -1;
  Ref append(PyObject_GetAttr(gSymrecModule, gN.AppendToPossiblyNoneList));
  if (!append) return -1;
  // The helper takes None or a list and returns the value to keep, which is why the result
  // replaces the field. It is checked because ResolveName uses the unchecked list macros on it.
  Ref hints(PyObject_CallFunctionObjArgs(append.get(), f->hints.get(), expr.get(), nullptr));
  if (!hints) return -1;
  if (hints.get() != Py_None && !PyList_Check(hints.get())) {
    extkit::RaiseExpected("list", hints.get());
    return -1;
  }
  f->hints = std::move(hints);
  return 0;
}

// Turns a definition, class or literal entry into a resolved record and adds to the set that
// record, what a property yields, or what the literal support makes of it.
int AddDefEntry(Builder* self, deduceiterators::CInfoBytesIter* it, char kind,
                deduceiterators::CScopeRecIter* info_iter, PyObject* ctx, NameFacts* f) {
  const auto& v = V();
  if (EnsureSet(&f->resolved) < 0) return -1;
  Ref ibytes(it->vtab->GetCurrentInfoBytes(it));
  if (!ibytes || !BytesOrNone(ibytes.get())) return -1;
  Ref scope(it->vtab->GetCurrentScope(it));
  if (!scope) return -1;
  Ref engine = Ref::borrow(self->_fEngine);
  // The last entry is the value of the keyword `condition`; the three before it are the engine as
  // receiver, the bytes and the scope.
  PyObject* argv[] = {engine.get(), ibytes.get(), scope.get(), Py_None};
  Ref kwnames(PyTuple_Pack(1, gN.condition));
  if (!kwnames) return -1;
  Ref single(PyObject_VectorcallMethod(gN._SingleResolvedInfo, argv,
                                       3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  if (!single) return -1;
  // This is set before the property test, so a property too goes without the stored domain
  // strings.
  f->def_seen = true;
  // A property yields its value only when read on an instance. On the class itself the same
  // definition is kept as an ordinary function record.
  if (info_iter->fLeafIsInstance && symrec::IsDefKind(kind)) {
    Ref prop(CallMethod(engine.get(), gN._AddResolvedsForProperty, f->resolved.get(),
                        single.get(), ctx));
    if (!prop) return -1;
    const int is_prop = PyObject_IsTrue(prop.get());
    if (is_prop < 0) return -1;
    f->is_property = is_prop != 0;
  }
  // The helper got the resolved set itself, so a property's own function is not added beside what
  // the property resolves to.
  if (f->is_property) return 0;
  if (kind == *v.kTypedLiteralKind) {
    Ref literal(PyObject_GetAttr(engine.get(), gN._fLiteralSupport));
    if (!literal) return -1;
    Ref r(CallMethod(literal.get(), gN._AddResolvedsForLiteralSingle, f->resolved.get(),
                     single.get(), ctx));
    return r ? 0 : -1;
  }
  return PySet_Add(f->resolved.get(), single.get());
}

// Adds the domains of the record's stored strings for the name.
int AddStoredDomains(PyObject* info, PyObject* name, int is_inst_attrib, PyObject* domains) {
  // Instance attributes have their strings in a sequence of their own, so the flag must match the
  // dictionary that the name came from.
  Ref seq(CallMethod(info, is_inst_attrib ? gN.GetInstDomainSeq : gN.GetDomainSeq, name));
  if (!seq) return -1;
  Ref it(PyObject_GetIter(seq.get()));
  if (!it) return -1;
  while (Ref d{PyIter_Next(it.get())}) {
    if (PySet_Add(domains, d.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The name's resolved set and the reason its inference was incomplete (steps of the
// resolution: the name itself, then its hints).
int ResolveName(Builder* self, NameFacts* f, PyObject* ctx, PyObject* domains, Ref* reason) {
  // Only names with an entry that needs inference are resolved by name. Definitions and literals
  // are in the set already, and hints follow below.
  if (f->other_seen) {
    if (EnsureSet(&f->resolved) < 0) return -1;
    *reason = Ref(Table(self)->_AddToResolved(self, f->fully_scoped.get(), f->resolved.get(), ctx));
    if (!*reason) return -1;
  }
  if (f->resolved.get() == Py_None) return 0;
  // Hints are tried only while no reason for incompleteness is known. The loop stops at the first
  // reason, so the reason reported belongs to the step where resolving stopped.
  if (f->hints.get() != Py_None && reason->get() == Py_None) {
    Ref hints = f->hints;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hints.get()); ++i) {
      Ref expr = Ref::borrow(PyList_GET_ITEM(hints.get(), i));
      *reason = Ref(Table(self)->_AddToResolved(self, expr.get(), f->resolved.get(), ctx));
      if (!*reason) return -1;
      if (reason->get() != Py_None) break;
    }
  }
  // The domains come from whatever was resolved, even when a reason shows that the set is
  // incomplete.
  return Table(self)->_AddToDomainsFromSingleNameResolved(self, domains, f->resolved.get());
}

// Decides whether one name is offered and, if so, collects its domains and stores it. The answer
// is None for a name added, False for one turned down and null on failure.
PyObject* Builder_MaybeAddSingleName(Builder* self, PyObject* info_iter_obj, PyObject* info,
                                     PyObject* name, PyObject* compound_ibytes,
                                     int is_inst_attrib, PyObject* non_instance_scope_name,
                                     int imported, int from_base_cls, PyObject* ctx) {
  const auto& v = V();
  Ref keep_self = Ref::borrow(Obj(self));
  Ref support_obj = Ref::borrow(self->_fIsDefinedSupport);
  if (!deducedefined::gShared.support.IsInstance(support_obj.get())) {
    extkit::RaiseNoneAttributeOrExpected(support_obj.get(), "_GetInfoFilter",
                                         "CIsDefinedSupport");
    return nullptr;
  }
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(support_obj.get());
  deduceiterators::CScopeRecIter* info_iter = AsScopeRecIter(info_iter_obj, "fCurrIncludeNames");
  if (!info_iter) return nullptr;
  Ref keep_iter = Ref::borrow(info_iter_obj);
  // The fields are filled by position, so the order has to follow the declaration of
  // tIsDefinedFlags. The last two come from the iterator's current record and can differ between
  // records.
  const deduceengine::tIsDefinedFlags flags{self->_fIncludeUsed, 0, 0,
                                            info_iter->fCurrIncludeNames,
                                            info_iter->fCurrIncludeTypeParams};
  Ref filter(support->vtab->_GetInfoFilter(support, &flags, 1));
  if (!filter) return nullptr;
  deducedefined::tIsDefinedLoopData d{};
  NameFacts f;
  symrec::CScope* rec_scope = RecordScope(info);
  if (!rec_scope) return nullptr;
  Ref keep_scope = Ref::borrow(Obj(rec_scope));
  PyObject* primary = rec_scope->loc;
  // This scope uses the class name for class-level entries, as WalkScopeName worked out, and can
  // differ from the record's own scope.
  Ref default_scope(
      Obj(symrec::gShared.NormalizedScope(primary, non_instance_scope_name, nullptr)));
  if (!default_scope) return nullptr;
  deduceiterators::PrefixFilterArgs opt;
  opt.n = 1;
  opt.prefix_filter = filter.get();
  Ref iter(deduceiterators::gShared.InfoBytesIter(
      compound_ibytes, reinterpret_cast<symrec::CScope*>(default_scope.get()),
                                                  self->_fEngine, ctx, &opt));
  if (!iter) return nullptr;
  if (!deduceiterators::gShared.info_bytes_iter.IsInstance(iter.get())) {
    extkit::RaiseExpected("CInfoBytesIter", iter.get());
    return nullptr;
  }
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter.get());
  // One pass feeds both sides: the support fills the loop data `d`, and the callback sorts the
  // same entries into `f`. The decisions further down need both complete.
  const int walked = deducedefined::WalkIsDefinedLoop(
      support, iter.get(), primary, &d, [&](char kind, PyObject* loc) -> int {
        const bool set_like = kind == *v.kSetKind || kind == *v.kSetTypeHintKind ||
                              kind == *v.kGetKind || kind == *v.kTypeParameterKind;
        // A set-like entry without a location does not end here; it falls through to the last
        // branch and marks the name for inference.
        if (loc != Py_None && set_like) {
          Ref* target = d.last_was_set_in_pyi ? &f.fully_scoped_pyi : &f.fully_scoped;
          if (d.last_was_set_in_pyi && f.pyi_loc.get() == Py_None) f.pyi_loc = Ref::borrow(loc);
          // Only the first entry builds the scoped name. Later ones of the same sort would give
          // the same name from other locations, so they are left out.
          if (target->get() == Py_None) {
            *target = Ref(Obj(gFullyScopedName(loc, rec_scope->name, name, nullptr)));
            if (!*target) return -1;
          }
          return 0;
        }
        if (kind == *v.kTypeHintKind) return AddTypeHintEntry(it, &f);
        if (symrec::IsDefOrClassKind(kind) || kind == *v.kTypedLiteralKind) {
          return AddDefEntry(self, it, kind, info_iter, ctx, &f);
        }
        f.other_seen = true;
        return 0;
      });
  if (walked < 0) return nullptr;
  // The question can be answered only after the walk, because it takes the finished loop data and
  // the stub location.
  Ref defined_loc(support->vtab->_IsDefinedFromCompleteLoopData(
      support, name, compound_ibytes, info, f.pyi_loc.get(), &d, ctx));
  if (!defined_loc) return nullptr;
  if (defined_loc.get() == Py_None) Py_RETURN_FALSE;
  // The location is compared by identity, so it has to be the very object handed to the walk.
  // Another one means the name is defined elsewhere and is left to that place, except when only
  // keyword arguments are wanted.
  if (defined_loc.get() != primary && !self->_fInvocationKeywordArgsOnly) Py_RETURN_FALSE;
  if (f.fully_scoped.get() == Py_None) f.fully_scoped = f.fully_scoped_pyi;
  // Without a set-like entry that has a location there is no scoped name to store, so the name is
  // turned down even if definitions were seen.
  if (f.fully_scoped.get() == Py_None) Py_RETURN_FALSE;
  // For an instance scope the name becomes an expression in that scope, so later resolving starts
  // from the instance and not from the place where the attribute was set.
  if (self->_fRewriteScopesIfInstanceScope) {
    const int instance = rec_scope->vtab->IsInstance(rec_scope);
    if (instance < 0) return nullptr;
    if (instance) {
      f.fully_scoped = Ref(Obj(symrec::CScope_ExprIn(rec_scope, name)));
      if (!f.fully_scoped) return nullptr;
    }
  }
  Ref domains(PySet_New(nullptr));
  if (!domains) return nullptr;
  // The stored strings fill in for names without a definition entry; with one, the resolved record
  // is the better source.
  if (!f.def_seen && AddStoredDomains(info, name, is_inst_attrib, domains.get()) < 0) {
    return nullptr;
  }
  Ref reason = Ref::borrow(Py_None);
  if (ResolveName(self, &f, ctx, domains.get(), &reason) < 0) return nullptr;
  if (imported && PySet_Add(domains.get(), gN.d_imported) < 0) return nullptr;
  if (is_inst_attrib && PySet_Add(domains.get(), gN.d_instance_attribute) < 0) return nullptr;
  if (from_base_cls) {
    if (!PyDict_Check(self->_fCompletionsDict)) {
      extkit::RaiseExpected("dict", self->_fCompletionsDict);
      return nullptr;
    }
    // The dictionary is asked again although SkipName did so before, because the resolving above
    // runs Python code that may have added the name meanwhile.
    const int present = PyDict_Contains(self->_fCompletionsDict, name);
    if (present < 0) return nullptr;
    if (!present && PySet_Add(domains.get(), gN.d_inherited) < 0) return nullptr;
  }
  if (info_iter->fLeafIsInstance || info_iter->fLeafIsClass) {
    if (PySet_Add(domains.get(), gN.d_attrib) < 0) return nullptr;
    // Instance attributes and properties are not class attributes, so they are not given the class
    // domain here.
    if (!(is_inst_attrib || f.is_property)) {
      // An assignment seen in the walk settles the matter. Only without one is the support asked
      // for a class variable hint, which costs another scope and a call.
      int class_attr = d.set_seen;
      if (!class_attr) {
        Ref scope(Obj(symrec::gShared.NormalizedScope(primary, non_instance_scope_name, nullptr)));
        if (!scope) return nullptr;
        class_attr = support->vtab->HasClassVarHint(support, compound_ibytes, scope.get(), &d, ctx);
        if (class_attr < 0) return nullptr;
      }
      if (class_attr && PySet_Add(domains.get(), gN.d_class) < 0) return nullptr;
    }
  }
  if (Table(self)->_AddFullyScopedToDicts(self, f.fully_scoped.get(), domains.get(),
                                          f.resolved.get(), reason.get()) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The result dictionaries.

PyObject* Builder_AddToResolved(Builder* self, PyObject* term, PyObject* resolved, PyObject* ctx) {
  // The context is used through its C method table, so None and foreign objects are refused before
  // the cast.
  if (!IsCtx(ctx)) {
    extkit::RaiseNoneAttributeOrExpected(ctx, "OutOfTime", "CInferContext");
    return nullptr;
  }
  auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx);
  const int out = c->vtab->OutOfTime(c);
  if (out < 0) return nullptr;
  // Once time has run out nothing more is resolved, and the reason stored in the context is
  // returned at once. The set keeps what earlier steps put there.
  if (out) {
    if (!StrOrNone(c->fReasonIncomplete)) return nullptr;
    return Py_NewRef(c->fReasonIncomplete);
  }
  // The resolving runs in an isolated sub-context of its own. Its incompleteness is read from that
  // sub-context below and returned to the caller as the reason.
  deducectx::SubContextArgs isolated;
  isolated.n = 1;
  isolated.isolated = 1;
  Ref sub(Obj(c->vtab->SubContext(c, &isolated)));
  if (!sub) return nullptr;
  auto* s = reinterpret_cast<deducectx::CInferContext*>(sub.get());
  // Null until each step has succeeded, so it doubles as the failure mark. On success it is None
  // for a complete answer or a str that says why it is not.
  Ref reason;
  {
    // The result and its records live in a block of their own, so they are released before the
    // sub-context is finished.
    Ref result(CallMethod(self->_fEngine, gN.ResolveToResult, term, sub.get()));
    Ref records(result ? PyObject_GetAttr(result.get(), gN.resolved) : nullptr);
    Ref updated;
    if (records) {
      // No records is a complete answer with nothing to add, so the reason is still read and
      // returned.
      if (records.get() == Py_None) {
        updated = Ref::borrow(Py_None);
      } else if (resolved != Py_None && PyAnySet_Check(resolved)) {
        updated = Ref(SetUpdate(resolved, records.get()) < 0 ? nullptr : Py_NewRef(Py_None));
      } else {
        updated = Ref(CallMethod(resolved, gN.update, records.get()));
      }
    }
    if (updated) {
      // The reason has to be taken before Done is called on the sub-context it belongs to.
      if (StrOrNone(s->fReasonIncomplete)) reason = Ref::borrow(s->fReasonIncomplete);
    }
  }
  if (!reason) {
    // Done must run after a failure as well. The exception is put aside for that call and restored
    // afterwards, so the caller sees the original error even if Done fails too.
    PyObject* raised = PyErr_GetRaisedException();
    s->vtab->Done(s);
    PyErr_SetRaisedException(raised);
    return nullptr;
  }
  if (s->vtab->Done(s) < 0) return nullptr;
  return reason.release();
}

// The builtin class name's own domain, or null for none.
PyObject* BuiltinClassDomain(PyObject* plain) {
  // The result is borrowed, and null means either no domain or an error, which the caller tells
  // apart by the pending exception. Examples: "int" gives "int", "str" gives "string",
  // "ValueError" gives "exception" and "object" gives nothing.
  const int basic = PySet_Contains(kBasicTypeNames, plain);
  if (basic < 0) return nullptr;
  if (basic) return plain;
  if (PyUnicode_Compare(plain, gN.str) == 0 || PyUnicode_Compare(plain, gN.unicode) == 0) {
    return gN.d_string;
  }
  // The last argument 1 asks for a match at the end of the name, so each builtin class whose name
  // ends in "Error" counts as an exception.
  const Py_ssize_t error = PyUnicode_Tailmatch(plain, gN.Error, 0, PY_SSIZE_T_MAX, 1);
  if (error < 0) return nullptr;
  return error ? gN.d_exception : nullptr;
}

// Answers 1, 0 or -1. An engine of None is refused explicitly, as the builder's field may have
// been cleared by the collector.
int IsBuiltinLoc(Builder* self, PyObject* loc) {
  Ref engine = Ref::borrow(self->_fEngine);
  if (engine.get() == Py_None) {
    extkit::RaiseNoneAttribute("_fLocCache");
    return -1;
  }
  Ref cache(PyObject_GetAttr(engine.get(), gN._fLocCache));
  if (!cache) return -1;
  Ref r(CallMethod(cache.get(), gN.IsBuiltinLoc, loc));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// The domains of a module record.
int AddModuleDomains(PyObject* domains, symrec::CSingleResolvedInfo* single) {
  if (AddDomain(domains, gN.d_module) < 0) return -1;
  // The lookup goes to the module's dictionary and not through attribute access, so a missing
  // function is reported as a NameError, as a global name would be. The reference is borrowed,
  // hence the Ref below.
  PyObject* get_local = PyDict_GetItemWithError(PyModule_GetDict(gLocationModule), gN.GetLocalName);
  if (!get_local) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'GetLocalName' is not defined");
    return -1;
  }
  Ref fn = Ref::borrow(get_local);
  Ref local(PyObject_CallOneArg(fn.get(), single->loc));
  if (!local) return -1;
  // A local name such as "__init__.py" marks a package, which gets "package" besides "module";
  // "util.py" gets "module" alone.
  Ref starts(PyObject_CallMethod(local.get(), "startswith", "O", gN.init_prefix));
  if (!starts) return -1;
  const int package = PyObject_IsTrue(starts.get());
  if (package < 0) return -1;
  return package ? AddDomain(domains, gN.d_package) : 0;
}

// Turns each resolved record into domain strings: one for its kind and, for instances, literals
// and classes of the builtins, one for the class itself.
int Builder_AddToDomainsFromSingleNameResolved(Builder* self, PyObject* domains,
                                               PyObject* resolved) {
  const auto& v = V();
  Ref keep_self = Ref::borrow(Obj(self));
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    symrec::CSingleResolvedInfo* single = AsSingle(item.get(), "kind");
    if (!single) return -1;
    const char kind = single->kind;
    Ref cls_name;
    int builtin = 0;
    if (kind == *v.kMethodKind || kind == *v.kUnboundMethodKind) {
      if (AddDomain(domains, gN.d_method) < 0) return -1;
      continue;
    } else if (kind == *v.kFunctionKind) {
      if (AddDomain(domains, gN.d_function) < 0) return -1;
      continue;
    } else if (kind == *v.kInstanceKind || kind == *v.kTypedLiteralKind) {
      const bool literal = kind == *v.kTypedLiteralKind;
      if (AddDomain(domains, literal ? gN.d_literal : gN.d_instance) < 0) return -1;
      cls_name = Ref(single->vtab->GetClassNameOfInstance(single));
      if (!cls_name) return -1;
      // A literal's class is taken to be builtin without asking, while an instance is judged by
      // its location. A failed location test leaves -1 here, which is caught after the chain
      // together with a bad class name.
      builtin = literal ? 1 : IsBuiltinLoc(self, single->loc);
    } else if (kind == *v.kClassKind) {
      if (AddDomain(domains, gN.d_class) < 0) return -1;
      cls_name = Ref(single->vtab->GetDefinedScopeName(single));
      if (!cls_name) return -1;
      builtin = IsBuiltinLoc(self, single->loc);
    } else if (kind == *v.kModuleKind) {
      if (AddModuleDomains(domains, single) < 0) return -1;
      continue;
    } else {
      // Records of other kinds add no domain and do not stop the loop.
      continue;
    }
    if (builtin < 0 || !StrOrNone(cls_name.get())) return -1;
    // Only builtin classes get a domain from their name. An instance of the builtin int gives
    // "instance" and "int"; an instance of a class of the user's gives "instance" only.
    if (cls_name.get() == Py_None || !builtin) continue;
    // The scope name can carry suffixes; the first part of the split is the bare name that the
    // lookup below compares.
    Ref split(gSplitScopeNameFromSuffixes(cls_name.get()));
    if (!split) return -1;
    Ref plain(PySequence_GetItem(split.get(), 0));
    if (!plain || !StrOrNone(plain.get())) return -1;
    if (plain.get() == Py_None) continue;
    PyObject* domain = BuiltinClassDomain(plain.get());
    if (!domain) {
      if (PyErr_Occurred()) return -1;
      continue;
    }
    if (AddDomain(domains, domain) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Stores one accepted name in the result dictionaries, each with its own rule for a name already
// there: domains are merged, the first scoped name stays, resolved sets are united and the latest
// reason replaces the earlier one.
int Builder_AddFullyScopedToDicts(Builder* self, PyObject* fully_scoped, PyObject* domains,
                                  PyObject* resolved, PyObject* reason) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref raw(PyObject_GetAttr(fully_scoped, gN.name));
  if (!raw) return -1;
  Ref name(textkit::gShared.AsStr(raw.get(), nullptr));
  if (!name) return -1;
  Ref completions = Ref::borrow(self->_fCompletionsDict);
  Ref existing(CallMethod(completions.get(), gN.get, name.get()));
  if (!existing) return -1;
  Ref value;
  // Both a missing entry and an empty tuple take the short way, as there is nothing to merge.
  const int full = existing.get() == Py_None ? 0 : PyObject_IsTrue(existing.get());
  if (full < 0) return -1;
  if (!full) {
    value = Ref(PySequence_Tuple(domains));
  } else {
    // Merging goes through a set, so no domain appears twice: ("class",) and {"class", "attrib"}
    // give a tuple of two. The order within the tuple is that of the set and must not be relied
    // on.
    Ref all(PySet_New(existing.get()));
    if (!all || SetUpdate(all.get(), domains) < 0) return -1;
    value = Ref(PySequence_Tuple(all.get()));
  }
  if (!value || PyObject_SetItem(completions.get(), name.get(), value.get()) < 0) return -1;
  Ref scoped = Ref::borrow(self->_fFullyScopedDict);
  if (scoped.get() != Py_None) {
    const int has = PySequence_Contains(scoped.get(), name.get());
    if (has < 0) return -1;
    if (!has && PyObject_SetItem(scoped.get(), name.get(), fully_scoped) < 0) return -1;
  }
  Ref resolved_dict = Ref::borrow(self->_fResolvedDict);
  if (resolved != Py_None && resolved_dict.get() != Py_None) {
    Ref stored(CallMethod(resolved_dict.get(), gN.get, name.get()));
    if (!stored) return -1;
    if (stored.get() != Py_None) {
      // A stored set is extended in place, so whoever holds it sees the new records. The first
      // time round the set is stored itself and not copied, so the caller's set becomes the
      // dictionary's.
      Ref r(CallMethod(stored.get(), gN.update, resolved));
      if (!r) return -1;
    } else if (PyObject_SetItem(resolved_dict.get(), name.get(), resolved) < 0) {
      return -1;
    }
  }
  Ref incomplete = Ref::borrow(self->_fIncompleteDict);
  // An entry is made only when there is a reason, so a name absent from this dictionary had none
  // reported.
  if (reason != Py_None && incomplete.get() != Py_None &&
      PyObject_SetItem(incomplete.get(), name.get(), reason) < 0) {
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The builder's class.

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;
using extkit::InstanceOf;
using extkit::Method;
using extkit::Opt;
using extkit::Size;
using extkit::Truth;
using StrOrNoneArg = InstanceOf<&PyUnicode_Type, true>;
using CtxArg = InstanceOf<CtxType, true>;

using BuilderInit = Method<
    Builder_Init, "__init__", AsNone, Arg<"engine", InstanceOf<EngineType, true>>,
    Opt<"visible_from", InstanceOf<FullyScopedType, true>>, Opt<"for_attrib">, Opt<"leaf_only">,
    Opt<"invocation_keyword_args_only", Truth, 0>, Opt<"include_builtins">,
    Opt<"include_used", Truth, 0>, Opt<"fully_scoped_dict">, Opt<"resolved_dict">,
    Opt<"incomplete_dict">, Opt<"rewrite_scope_if_instance_scope", Truth, 1>>;
using Build = Method<Builder_Build, "Build", AsNone, Arg<"resolved">, Arg<"ctx">>;
using FindInvocationKeywordArgs =
    Method<Builder_FindInvocationKeywordArgs, "_FindInvocationKeywordArgs", AsObject<>,
           Arg<"reduced">, Arg<"ctx">>;
using AddAllNamesFromResolved =
    Method<Builder_AddAllNamesFromResolved, "_AddAllNamesFromResolved", AsNone, Arg<"resolved">,
           Arg<"depth", Size>, Arg<"ctx">>;
using GetCompletionsDict =
    Method<Builder_GetCompletionsDict, "GetCompletionsDict", AsObject<>>;
using AddToCompletionNames = Method<Builder_AddToCompletionNames, "_AddToCompletionNames",
                                    AsNone, Arg<"info_iter">, Arg<"ctx">>;
using AddNamesFromInfoBytesDict =
    Method<Builder_AddNamesFromInfoBytesDict, "_AddNamesFromInfoBytesDict", AsNone,
           Arg<"info_iter", InstanceOf<ScopeRecIterType, true>>,
           Arg<"info", InstanceOf<ScopeRecType, true>>, Arg<"inst_names", Truth>,
           Arg<"include_private", Truth>, Arg<"imported">, Arg<"ctx">>;
using MaybeAddSingleName = Method<
    Builder_MaybeAddSingleName, "_MaybeAddSingleName", AsObject<>,
    Arg<"info_iter", InstanceOf<ScopeRecIterType, true>>,
    Arg<"info", InstanceOf<ScopeRecType, true>>, Arg<"name", StrOrNoneArg>,
    Arg<"compound_ibytes", InstanceOf<&PyBytes_Type, true>>, Arg<"is_inst_attrib", Truth>,
    Arg<"non_instance_scope_name", StrOrNoneArg>, Arg<"imported", Truth>,
    Arg<"from_base_cls", Truth>, Arg<"ctx", CtxArg>>;
using AddToResolved = Method<Builder_AddToResolved, "_AddToResolved", AsObject<>,
                             Arg<"term", InstanceOf<FullyScopedType, true>>,
                             Arg<"resolved", InstanceOf<&PySet_Type, true>>, Arg<"ctx", CtxArg>>;
using AddFullyScopedToDicts =
    Method<Builder_AddFullyScopedToDicts, "_AddFullyScopedToDicts", AsNone, Arg<"fully_scoped">,
           Arg<"domains">, Arg<"resolved">, Arg<"incomplete_reason">>;
using AddToDomainsFromSingleNameResolved =
    Method<Builder_AddToDomainsFromSingleNameResolved, "_AddToDomainsFromSingleNameResolved",
           AsNone, Arg<"domains">, Arg<"resolved">>;
using GetScopeIter =
    Method<Builder_GetScopeIter, "_GetScopeIter", AsObject<>, Arg<"single_r">, Arg<"ctx">>;

// The base part is left empty here and filled from the destroyable module's table in
// PublishOverDestroyable. The slots below it are set at compile time, and no object may be created
// before the base is in place.
CSuggestBuilder_vtab gVtab = {
    .base = {},
    .Build = Builder_Build,
    ._FindInvocationKeywordArgs = Builder_FindInvocationKeywordArgs,
    ._AddAllNamesFromResolved = Builder_AddAllNamesFromResolved,
    .GetCompletionsDict = Builder_GetCompletionsDict,
    ._AddToCompletionNames = Builder_AddToCompletionNames,
    ._AddNamesFromInfoBytesDict = Builder_AddNamesFromInfoBytesDict,
    ._MaybeAddSingleName = Builder_MaybeAddSingleName,
    ._AddToResolved = Builder_AddToResolved,
    ._AddFullyScopedToDicts = Builder_AddFullyScopedToDicts,
    ._AddToDomainsFromSingleNameResolved = Builder_AddToDomainsFromSingleNameResolved,
};

// The new object is given the builder's own method table; Table relies on that when it casts the
// pointer back.
PyObject* Builder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

// The methods called through the table are offered to Python here as well. _GetScopeIter is
// reachable only this way, as it has no slot.
PyMethodDef gMethods[] = {Build::Def(),
                          FindInvocationKeywordArgs::Def(),
                          AddAllNamesFromResolved::Def(),
                          GetCompletionsDict::NoArgsDef(),
                          AddToCompletionNames::Def(),
                          AddNamesFromInfoBytesDict::Def(),
                          MaybeAddSingleName::Def(),
                          AddToResolved::Def(),
                          AddFullyScopedToDicts::Def(),
                          AddToDomainsFromSingleNameResolved::Def(),
                          GetScopeIter::Def(),
                          extkit::kEndMethods};

// The macros save repeating the class name. The attributes they make are read-only, so Python code
// sees the builder's state but cannot assign it.
#define SB_OBJECT(name) EXTKIT_READONLY_OBJECT(CSuggestBuilder, name)
#define SB_FLAG(name) EXTKIT_READONLY_FLAG(CSuggestBuilder, name)
PyGetSetDef gGetSet[] = {
    SB_OBJECT(_fEngine),        SB_OBJECT(_fVisibleFrom),
    SB_FLAG(_fForAttrib),       SB_FLAG(_fLeafOnly),
    SB_FLAG(_fInvocationKeywordArgsOnly), SB_FLAG(_fIncludeBuiltins),
    SB_FLAG(_fIncludeUsed),     SB_FLAG(_fIncludePosOnlyArgs),
    SB_OBJECT(_fOnlyTheseNames), SB_OBJECT(_fFullyScopedDict),
    SB_OBJECT(_fResolvedDict),  SB_OBJECT(_fCompletionsDict),
    SB_OBJECT(_fIncompleteDict), SB_FLAG(_fRewriteScopesIfInstanceScope),
    SB_OBJECT(_fIsDefinedSupport), {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The name finder's frame: its fields, construction and method table.

using Finder = CSingleScopeNameFinder;
using FinderFields = destroyable::DerivedFields<
    &gNameFinderType, &Finder::_fEngine, &Finder::fNamesUsed, &Finder::fDefinedNames,
    &Finder::fFromFutureNames, &Finder::_fNamesForKind, &Finder::_fNamesToSkip,
    &Finder::_fIsDefinedSupport>;

// `set`, a field that the collector may have cleared to None, gets `key`.
int AddToSet(PyObject* set, PyObject* key) {
  // PySet_Check accepts subclasses, but PySet_Add goes straight to the set's storage and does not
  // call an add of their own.
  if (!PySet_Check(set)) {
    extkit::RaiseNoneAttributeOrExpected(set, "add", "set");
    return -1;
  }
  return PySet_Add(set, key);
}

// Whether `name` contains `ch`; a name that is not a str fails as `in` does.
int NameHas(PyObject* name, Py_UCS4 ch) {
  // The test comes first because the length macro reads the object as a str without checking.
  if (!PyUnicode_Check(name)) {
    extkit::RaiseExpected("str", name);
    return -1;
  }
  return PyUnicode_FindChar(name, ch, 0, PyUnicode_GET_LENGTH(name), 1) >= 0;
}

// Adds `key` to the set of kind byte `k` in the per-kind table, growing the table
// with None up to `k` and making the set on first use.
int AddToKindTable(Finder* self, Py_ssize_t k, PyObject* key) {
  Ref table = Ref::borrow(self->_fNamesForKind);
  if (!PyList_Check(table.get())) {
    extkit::RaiseExpected("list", table.get());
    return -1;
  }
  // The table starts with 256 slots, one per byte value, so the loop adds something only when the
  // list has been shortened since. It keeps the index below within range.
  while (PyList_GET_SIZE(table.get()) <= k) {
    if (PyList_Append(table.get(), Py_None) < 0) return -1;
  }
  Ref names = Ref::borrow(PyList_GET_ITEM(table.get(), k));
  if (names.get() == Py_None) {
    names = Ref(PySet_New(nullptr));
    if (!names) return -1;
    // PyList_SetItem takes over one reference, so an extra one is made for it and `names` keeps
    // its own for the call below.
    Py_INCREF(names.get());
    PyList_SetItem(table.get(), k, names.get());
  }
  return AddToSet(names.get(), key);
}

// Answers 1, 0 or -2 on failure, so callers have to test for a negative value and not for -1
// alone.
int Finder_IsFromFutureImportName(Finder*, PyObject* ibytes) {
  const auto& v = V();
  PyObject* prefix = *v.kFromImportPrefix;
  const Py_ssize_t skip = *v.kPrefixLen;
  // The trailing space belongs to the text: it ends the module name, so a module whose name merely
  // begins with "__future__" does not match.
  static constexpr std::string_view kFuture = "__future__ ";
  if (PyBytes_Check(ibytes) && PyBytes_Check(prefix)) {
    const std::string_view b(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes));
    const std::string_view p(PyBytes_AS_STRING(prefix), PyBytes_GET_SIZE(prefix));
    // The offset is counted from the start of the bytes, as in a Python startswith with a start
    // argument. It is checked against the size first, since substr throws when it starts beyond
    // the end.
    return b.starts_with(p) && skip >= 0 && static_cast<size_t>(skip) <= b.size() &&
           b.substr(skip).starts_with(kFuture);
  }
  // Anything else answers as the Python test would, through its own methods.
  Ref starts(PyObject_CallMethod(ibytes, "startswith", "O", prefix));
  if (!starts) return -2;
  const int first = PyObject_IsTrue(starts.get());
  if (first <= 0) return first < 0 ? -2 : 0;
  Ref start(PyLong_FromSsize_t(skip));
  if (!start) return -2;
  // The y# format takes the length as Py_ssize_t, hence the cast; passing a size_t through the
  // variable arguments would not be the declared type.
  Ref tail(PyObject_CallMethod(ibytes, "startswith", "y#O", kFuture.data(),
                               static_cast<Py_ssize_t>(kFuture.size()), start.get()));
  if (!tail) return -2;
  const int second = PyObject_IsTrue(tail.get());
  return second < 0 ? -2 : second;
}

// Files one name under the kinds of its entries and into the used and future sets, and afterwards
// decides whether this scope defines it.
int Finder_MaybeAddSingleName(Finder* self, PyObject* info, PyObject* name,
                              PyObject* compound_ibytes, PyObject* scope, PyObject* ctx) {
  const auto& v = V();
  Ref keep_self = Ref::borrow(Obj(self));
  Ref support_obj = Ref::borrow(self->_fIsDefinedSupport);
  if (!deducedefined::gShared.support.IsInstance(support_obj.get())) {
    extkit::RaiseNoneAttributeOrExpected(support_obj.get(), "ProcessCurrentMatch",
                                         "CIsDefinedSupport");
    return -1;
  }
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(support_obj.get());
  deducedefined::tIsDefinedLoopData d{};
  // The sets hold this converted form, while the original name is kept for the decision at the
  // end.
  Ref key(textkit::gShared.AsStr(name, nullptr));
  if (!key) return -1;
  symrec::CScope* rec_scope = RecordScope(info);
  if (!rec_scope) return -1;
  Ref keep_scope = Ref::borrow(Obj(rec_scope));
  Ref primary = Ref::borrow(rec_scope->loc);
  Ref default_scope(Obj(symrec::gShared.Scope(primary.get(), scope, nullptr)));
  if (!default_scope) return -1;
  Ref iter(deduceiterators::gShared.InfoBytesIter(
      compound_ibytes, reinterpret_cast<symrec::CScope*>(default_scope.get()), self->_fEngine,
      ctx, nullptr));
  if (!iter) return -1;
  if (!deduceiterators::gShared.info_bytes_iter.IsInstance(iter.get())) {
    extkit::RaiseExpected("CInfoBytesIter", iter.get());
    return -1;
  }
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter.get());
  // Read once before the walk, so the predicate and the callback work with the same value
  // throughout.
  const char get_kind = *v.kGetKind;
  // The predicate answers no for get entries alone. The callback still handles that kind itself,
  // to record the name as used.
  const int walked = deducedefined::WalkIsDefinedLoopShowing(
      support, iter.get(), primary.get(), &d, [&](char kind) { return kind != get_kind; },
      [&](char kind, PyObject*) -> int {
        if (kind == *v.kFromImportKind) {
          Ref ibytes(it->vtab->GetCurrentInfoBytes(it));
          if (!ibytes) return -1;
          const int future = Finder_IsFromFutureImportName(self, ibytes.get());
          if (future < 0) return -1;
          // A future import counts as a use of the name, as importing it has an effect of its own.
          // The code then goes on, so the name is also filed under its import kind. The temporary
          // references hold the sets while they are changed.
          if (future && (AddToSet(Ref::borrow(self->fNamesUsed).get(), key.get()) < 0 ||
                         AddToSet(Ref::borrow(self->fFromFutureNames).get(), key.get()) < 0)) {
            return -1;
          }
        }
        if (kind == get_kind) return AddToSet(Ref::borrow(self->fNamesUsed).get(), key.get());
        // Plain settings and those with a hint have no place in the table of kinds; they count
        // through the loop data and the decision below.
        if (kind == *v.kSetKind || kind == *v.kSetTypeHintKind) return 0;
        // The unsigned cast gives an index from 0 to 255; a negative char would index outside the
        // table.
        return AddToKindTable(self, static_cast<unsigned char>(kind), key.get());
      });
  if (walked < 0) return -1;
  // The decision takes a str name and bytes only.
  if (!StrOrNone(name) || !BytesOrNone(compound_ibytes)) return -1;
  Ref defined_loc(support->vtab->_IsDefinedFromCompleteLoopData(support, name, compound_ibytes,
                                                                info, Py_None, &d, ctx));
  if (!defined_loc) return -1;
  // Compared by identity with the location the walk was given: a name whose definition is reported
  // at another place is not listed as defined here. What was filed during the walk stays.
  if (defined_loc.get() != primary.get()) return 0;
  return AddToSet(Ref::borrow(self->fDefinedNames).get(), key.get());
}

// Whether the item `name` of the walked dictionary is passed over; -1 with an
// exception set.
int FinderSkips(Finder* self, scoperec::CScopeRec* rec, PyObject* name, PyObject* ibytes) {
  // Returning any nonzero answer passes on both "skip" (1) and "failed" (-1), and the tests below
  // do the same.
  if (!self->_fIncludeDotted) {
    const int has = NameHas(name, '.');
    if (has != 0) return has;
  }
  if (!self->_fIncludeSubscripted) {
    const int has = NameHas(name, '[');
    if (has != 0) return has;
  }
  // An entry without bytes has nothing to walk. It is tested after the name tests, so a name that
  // is not a str can fail first.
  if (ibytes == Py_None) return 1;
  const int is_return = PyObject_RichCompareBool(name, gN.dotreturn, Py_EQ);
  if (is_return != 0) return is_return;
  Ref skip = Ref::borrow(self->_fNamesToSkip);
  // The set is held while it is searched, because comparing names can run Python code that
  // replaces the field.
  const int skipped = PySequence_Contains(skip.get(), name);
  if (skipped != 0) return skipped;
  if (!self->_fIncludePrivate) {
    const int priv = gIsPrivateName(name);
    if (priv != 0) return priv;
  }
  return rec->vtab->_IsNameFilteredOut(rec, name);
}

// Walks one of the record's two dictionaries and passes each name not skipped to
// _MaybeAddSingleName. The sets it fills are made in Finder_Init and not emptied here, so calls
// for several records add up.
int Finder_Find(Finder* self, PyObject* info, int inst_names, PyObject* ctx) {
  Ref keep_self = Ref::borrow(Obj(self));
  const char* dict_attr = inst_names ? "inst_type_equivs" : "type_equivs";
  if (info == Py_None) {
    extkit::RaiseNoneAttribute(dict_attr);
    return -1;
  }
  if (!PyObject_TypeCheck(info, ScopeRecType())) {
    extkit::RaiseExpected("CScopeRec", info);
    return -1;
  }
  Ref keep_info = Ref::borrow(info);
  auto* rec = reinterpret_cast<scoperec::CScopeRec*>(info);
  Ref equivs = Ref::borrow(inst_names ? rec->inst_type_equivs : rec->type_equivs);
  // A record without this dictionary has no names to list; it succeeds before the key is even
  // looked at.
  if (equivs.get() == Py_None) return 0;
  if (!PyDict_Check(equivs.get())) {
    extkit::RaiseExpected("dict", equivs.get());
    return -1;
  }
  Ref key = Ref::borrow(rec->key);
  if (!scoperec::gShared.key.IsInstance(key.get())) {
    extkit::RaiseNoneAttributeOrExpected(key.get(), "for_scope", "CScopeRecKey");
    return -1;
  }
  Ref for_scope = Ref::borrow(reinterpret_cast<scoperec::CScopeRecKey*>(key.get())->for_scope);
  if (!symrec::gShared.scope.IsInstance(for_scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(for_scope.get(), "name", "CScope");
    return -1;
  }
  Ref scope_name(
      WalkScopeName(reinterpret_cast<symrec::CScope*>(for_scope.get())->name, inst_names));
  if (!scope_name) return -1;
  // The call goes through the object's table, so a finder with another table gets its own version
  // of the step.
  const auto* table = reinterpret_cast<const CSingleScopeNameFinder_vtab*>(self->base.vtab);
  return WalkNamesDict(equivs.get(), [&](PyObject* name, PyObject* ibytes) -> int {
    const int skip = FinderSkips(self, rec, name, ibytes);
    if (skip != 0) return skip < 0 ? -1 : 0;
    // The context is checked only when a name gets this far, so a wrong one goes unnoticed for a
    // record whose names are all skipped.
    if (ctx != Py_None && !IsCtx(ctx)) {
      extkit::RaiseExpected("CInferContext", ctx);
      return -1;
    }
    return table->_MaybeAddSingleName(self, info, name, ibytes, scope_name.get(), ctx);
  });
}

// Returns the table's own set for the kind and not a copy, so it changes as more names are found.
// None means that the kind has no names or lies past the table's end.
PyObject* Finder_GetNamesForKind(Finder* self, PyObject* kind) {
  Ref table = Ref::borrow(self->_fNamesForKind);
  const Py_ssize_t n = PyObject_Length(table.get());
  if (n < 0) return nullptr;
  Ref length(PyLong_FromSsize_t(n));
  if (!length) return nullptr;
  // The comparison is made on Python objects, so `kind` may be anything that compares with an int
  // and can index a list.
  const int below = PyObject_RichCompareBool(kind, length.get(), Py_LT);
  if (below < 0) return nullptr;
  if (!below) Py_RETURN_NONE;
  return PyObject_GetItem(table.get(), kind);
}

// Unites the sets of several kinds without changing those in the table. If at most one of the
// kinds has names, the result is that kind's own set or None.
PyObject* Finder_GetNamesForKinds(Finder* self, PyObject* kind, extkit::Items other_kinds) {
  Ref result(Finder_GetNamesForKind(self, kind));
  if (!result) return nullptr;
  bool copied = false;
  for (Py_ssize_t i = 0; i < other_kinds.count; ++i) {
    Ref names(Finder_GetNamesForKind(self, other_kinds.items[i]));
    if (!names) return nullptr;
    if (names.get() == Py_None) continue;
    if (result.get() == Py_None) {
      result = names;
    } else if (copied) {
      if (SetUpdate(result.get(), names.get()) < 0) return nullptr;
    } else {
      // The first union makes a new set, and only from then on is the result extended in place.
      // For kinds holding {x}, None and {y} the result begins as the table's {x}, passes over None
      // and becomes a new {x, y}; updating {x} directly would corrupt the table.
      Ref both(PyNumber_Or(result.get(), names.get()));
      if (!both) return nullptr;
      result = both;
      copied = true;
    }
  }
  return result.release();
}

// As with the builder's table, the base part is filled in when the class is published.
CSingleScopeNameFinder_vtab gFinderVtab = {
    .base = {},
    .Find = Finder_Find,
    ._MaybeAddSingleName = Finder_MaybeAddSingleName,
    ._IsFromFutureImportName = Finder_IsFromFutureImportName,
};

// Gives the finder new, empty collections, so initializing an object again drops what an earlier
// search found.
int Finder_Init(Finder* self, PyObject* engine) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  PyObject** sets[] = {&self->fNamesUsed, &self->fDefinedNames, &self->fFromFutureNames};
  for (PyObject** field : sets) {
    Ref s(PySet_New(nullptr));
    if (!s) return -1;
    extkit::SetField(*field, s.get());
  }
  PyObject* e = engine ? engine : Py_None;
  extkit::SetField(self->_fEngine, e);
  // Each sort of name is included to begin with, so FinderSkips filters by these three only after
  // a flag has been turned off. The Python attributes for them are read-only.
  self->_fIncludeDotted = self->_fIncludeSubscripted = self->_fIncludePrivate = 1;
  Ref skip(PySet_New(nullptr));
  if (!skip) return -1;
  extkit::SetField(self->_fNamesToSkip, skip.get());
  Ref per_kind(PyList_New(256));
  if (!per_kind) return -1;
  // PyList_New leaves the slots null, so each is filled before the list can be seen elsewhere. The
  // macro takes over the reference given to it.
  for (Py_ssize_t i = 0; i < 256; ++i) PyList_SET_ITEM(per_kind.get(), i, Py_NewRef(Py_None));
  extkit::SetField(self->_fNamesForKind, per_kind.get());
  Ref support(NewIsDefinedSupport(e));
  if (!support) return -1;
  extkit::SetField(self->_fIsDefinedSupport, support.get());
  return 0;
}

using FinderInit = Method<Finder_Init, "__init__", AsNone,
                          Opt<"engine", InstanceOf<EngineType, true>>>;

// Gives the object the finder's table, which Finder_Find casts back from the base pointer.
PyObject* Finder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return FinderFields::New(type, args, kwds, &gFinderVtab.base);
}

using FinderFind = Method<Finder_Find, "Find", AsNone, Arg<"info">, Arg<"inst_names", Truth>,
                          Arg<"ctx">>;
using FinderMaybeAddSingleName =
    Method<Finder_MaybeAddSingleName, "_MaybeAddSingleName", AsNone, Arg<"info">, Arg<"name">,
           Arg<"compound_ibytes">, Arg<"scope">, Arg<"ctx", CtxArg>>;
using FinderIsFromFutureImportName = Method<Finder_IsFromFutureImportName,
                                            "_IsFromFutureImportName", extkit::AsBool,
                                            Arg<"ibytes">>;
using FinderGetNamesForKind =
    Method<Finder_GetNamesForKind, "GetNamesForKind", AsObject<>, Arg<"kind">>;
using FinderGetNamesForKinds = Method<Finder_GetNamesForKinds, "GetNamesForKinds", AsObject<>,
                                      Arg<"kind">, extkit::Rest<"other_kinds">>;

// The names with a leading underscore are offered to Python too, although Finder_Find itself
// reaches _MaybeAddSingleName through the table.
PyMethodDef gFinderMethods[] = {FinderFind::Def(),
                                FinderMaybeAddSingleName::Def(),
                                FinderIsFromFutureImportName::Def(),
                                FinderGetNamesForKind::Def(),
                                FinderGetNamesForKinds::Def(),
                                extkit::kEndMethods};

// The same shorthand as for the builder: read-only attributes named after the fields.
#define NF_OBJECT(name) EXTKIT_READONLY_OBJECT(CSingleScopeNameFinder, name)
#define NF_FLAG(name) EXTKIT_READONLY_FLAG(CSingleScopeNameFinder, name)
PyGetSetDef gFinderGetSet[] = {
    NF_OBJECT(_fEngine),         NF_OBJECT(fNamesUsed),          NF_OBJECT(fDefinedNames),
    NF_OBJECT(fFromFutureNames), NF_OBJECT(_fNamesForKind),      NF_FLAG(_fIncludeDotted),
    NF_FLAG(_fIncludeSubscripted), NF_FLAG(_fIncludePrivate),    NF_OBJECT(_fNamesToSkip),
    NF_OBJECT(_fIsDefinedSupport), {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Load.

// Fills in a class over CDestroyable, whose collector slots come from `ClassFields`
// and whose method table starts with CDestroyable's, and publishes it.
template <class ClassFields, class Vtab>
int PublishOverDestroyable(PyObject* m, PyTypeObject& t, Vtab& vtab, newfunc make,
                           initproc init, PyMethodDef* methods, PyGetSetDef* getset,
                           const char* doc) {
  // The base slots are copied from the destroyable module's own table, so that module must have
  // been imported before. Only the start of the table is written and the slots of the class stay
  // as they are.
  vtab.base = *destroyable::gShared.destroyable.methods;
  t.tp_base = destroyable::gShared.destroyable.type;
  t.tp_new = make;
  t.tp_init = init;
  // The three collector slots come from the same field list, so a new object field has to be added
  // to that list to be visited, cleared and released.
  t.tp_traverse = ClassFields::Traverse;
  t.tp_clear = ClassFields::Clear;
  t.tp_dealloc = ClassFields::Dealloc;
  t.tp_methods = methods;
  t.tp_getset = getset;
  t.tp_doc = doc;
  // Publishing comes last, when the type's slots and its method table are complete.
  return extkit::PublishType(m, &t, &vtab);
}

int PublishClasses(PyObject* m) {
  // Both classes take their base type and base table from here, so this import has to succeed
  // before either is filled in.
  if (destroyable::ImportShared() < 0) return -1;
  if (PublishOverDestroyable<Fields>(
          m, gSuggestBuilderType, gVtab, Builder_new, BuilderInit::Init<"CSuggestBuilder">,
          gMethods, gGetSet, "Builds the completion dictionary of a resolved set.") < 0) {
    return -1;
  }
  return PublishOverDestroyable<FinderFields>(
      m, gNameFinderType, gFinderVtab, Finder_new, FinderInit::Init<"CSingleScopeNameFinder">,
      gFinderMethods, gFinderGetSet, "Lists the names one scope defines, uses and holds per kind.");
}

int BindServices() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  // The layouts and types of the other modules are bound first. Evaluation stops at the first
  // failure, which leaves its exception set for the load to report.
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      deduceengine::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      deduceiterators::ImportShared() < 0 || deducedefined::ImportShared() < 0 ||
      scoperec::ImportShared() < 0 ||
      deducespecialcases::gShared.support.Bind(deducespecialcases::kModuleName,
                                               "CSpecialCasedTypesSupport") < 0) {
    return -1;
  }
  // Each call fills one of the function pointers declared at the top; a missing function fails the
  // load and not some later call.
  return Import(sm, symrec::kJoinTwoScopeNames, gJoinTwoScopeNames) < 0 ||
                 Import(sm, symrec::kGetClassForInstanceName, gGetClassForInstanceName) < 0 ||
                 Import(sm, symrec::kGetInstanceNameForClass, gGetInstanceNameForClass) < 0 ||
                 Import(sm, symrec::kSplitScopeNameFromSuffixes, gSplitScopeNameFromSuffixes) < 0 ||
                 Import(sm, symrec::kIsInstanceScope, gIsInstanceScope) < 0 ||
                 Import(sm, symrec::kIsPrivateName, gIsPrivateName) < 0 ||
                 Import(sm, symrec::kFullyScopedName, gFullyScopedName) < 0
             ? -1
             : 0;
}

// The module-level imports, each bound under its own name.
int ImportModules(PyObject* m) {
  // Each pair is the attribute name in this module and the full module name. Two of them, location
  // and symrec, are also kept in C variables for lookups at run time.
  static const char* const kImports[][2] = {
      {"operator", "operator"},
      {"sys", "sys"},
      {"typing", "typing"},
      {"destroyable", "zirkbase.destroyable"},
      {"location", "zirkbase.location"},
      {"hostlink", "zirkbase.hostlink"},
      {"util", "zirkbase.util"},
      {"srccodetools", "pysource.srccodetools"},
      {"_quickget", "pysource._quickget"},
      {"deduceiterators", "pysource.deduceiterators"},
      {"deducectx", "pysource.deducectx"},
      {"deduceengine", "pysource.deduceengine"},
      {"deducespecialcases", "pysource.deducespecialcases"},
      {"deducedefined", "pysource.deducedefined"},
      {"recencydict", "pysource.recencydict"},
      {"textkit", "pysource.textkit"},
      {"symrec", "pysource.symrec"},
      {"treeprobe", "pysource.treeprobe"},
      {"scoperec", "pysource.scoperec"},
  };
  for (const auto& [attr, name] : kImports) {
    Ref module(extkit::AddImportedModule(m, attr, name));
    if (!module) return -1;
    // The comparison is by content, as the loop variable is a plain C string. The macro releases a
    // module kept from an earlier load. The release empties the Ref, which does no harm because no
    // other attribute name matches afterwards.
    if (attr == std::string_view("location")) Py_XSETREF(gLocationModule, module.release());
    if (attr == std::string_view("symrec")) Py_XSETREF(gSymrecModule, module.release());
  }
  return 0;
}

int InternNames() {
  Names& n = gN;
  // Each entry pairs a member's address with its text. A member left out would stay null and fail
  // at its first use, so a name added to the struct needs a line here too.
  const std::pair<PyObject**, const char*> table[] = {
      {&n.NewContext, "NewContext"},
      {&n._ReplaceTypingConstructs, "_ReplaceTypingConstructs"},
      {&n.ReduceResolved, "ReduceResolved"},
      {&n._fSpecialCasedTypesSupport, "_fSpecialCasedTypesSupport"},
      {&n._GetScopeIter, "_GetScopeIter"},
      {&n.Done, "Done"},
      {&n.ScopeRecIter, "ScopeRecIter"},
      {&n.include_builtins, "include_builtins"},
      {&n.leaf_only, "leaf_only"},
      {&n.ctx, "ctx"},
      {&n._fLocCache, "_fLocCache"},
      {&n.GetBuiltinLoc, "GetBuiltinLoc"},
      {&n.IsBuiltinLoc, "IsBuiltinLoc"},
      {&n.GetIsDef, "GetIsDef"},
      {&n.IsModule, "IsModule"},
      {&n.kind, "kind"},
      {&n.GetDefinedScopeName, "GetDefinedScopeName"},
      {&n.IsLiteral, "IsLiteral"},
      {&n.ibytes, "ibytes"},
      {&n.IsInstance, "IsInstance"},
      {&n.include_literals, "include_literals"},
      {&n.GetClassNameOfInstance, "GetClassNameOfInstance"},
      {&n.IsTypeHint, "IsTypeHint"},
      {&n.GetTypeHintBytes, "GetTypeHintBytes"},
      {&n.IsSingleNameToken, "IsSingleNameToken"},
      {&n.loc, "loc"},
      {&n.UnpackTypedLiteral, "UnpackTypedLiteral"},
      {&n.UnpackTypeHint, "UnpackTypeHint"},
      {&n._fTypingSupportImpl, "_fTypingSupportImpl"},
      {&n._FindAllClsOrDefSingles, "_FindAllClsOrDefSingles"},
      {&n.GetDefinedScope, "GetDefinedScope"},
      {&n._fCallableSupport, "_fCallableSupport"},
      {&n.GetUnpackedDefInfo, "GetUnpackedDefInfo"},
      {&n.arg_info_list, "arg_info_list"},
      {&n.name, "name"},
      {&n.prefix, "prefix"},
      {&n.pos_only, "pos_only"},
      {&n.pos_index, "pos_index"},
      {&n.fLeafIsInstance, "fLeafIsInstance"},
      {&n._SingleResolvedInfo, "_SingleResolvedInfo"},
      {&n.condition, "condition"},
      {&n._AddResolvedsForProperty, "_AddResolvedsForProperty"},
      {&n._fLiteralSupport, "_fLiteralSupport"},
      {&n._AddResolvedsForLiteralSingle, "_AddResolvedsForLiteralSingle"},
      {&n.AppendToPossiblyNoneList, "AppendToPossiblyNoneList"},
      {&n.ResolveToResult, "ResolveToResult"},
      {&n.resolved, "resolved"},
      {&n.update, "update"},
      {&n.add, "add"},
      {&n.get, "get"},
      {&n.GetLocalName, "GetLocalName"},
      {&n.kPackageDirScope, "kPackageDirScope"},
      {&n.GetDomainSeq, "GetDomainSeq"},
      {&n.GetInstDomainSeq, "GetInstDomainSeq"},
      {&n.empty, ""},
      {&n.invalid, "invalid"},
      {&n.init_prefix, "__init__."},
      {&n.d_method, "method"},
      {&n.d_function, "function"},
      {&n.d_instance, "instance"},
      {&n.d_literal, "literal"},
      {&n.d_class, "class"},
      {&n.d_module, "module"},
      {&n.d_package, "package"},
      {&n.d_string, "string"},
      {&n.d_exception, "exception"},
      {&n.d_imported, "imported"},
      {&n.d_instance_attribute, "instance-attribute"},
      {&n.d_inherited, "inherited"},
      {&n.d_attrib, "attrib"},
      {&n.str, "str"},
      {&n.unicode, "unicode"},
      {&n.Error, "Error"},
      {&n.dotreturn, "return"},
  };
  return extkit::InternAll(table);
}

int Body(PyObject* m) {
  // A set left over from an earlier run of the body is dropped first, so a load that fails further
  // on does not leave the old one in place.
  Py_CLEAR(kBasicTypeNames);
  // The classes come first and the services they use afterwards. That works because the types of
  // other modules are read at call time, and no object is made in between.
  if (PublishClasses(m) < 0 || InternNames() < 0 || BindServices() < 0 ||
      ImportModules(m) < 0) {
    return -1;
  }
  Ref basic(PySet_New(nullptr));
  if (!basic) return -1;
  // These builtin class names serve as domains in their own right, so BuiltinClassDomain returns
  // them as they are. Names that need another domain, such as "str", must stay out of this set,
  // since it is asked first.
  for (const char* s : {"dict", "list", "tuple", "int", "float", "bool", "frame", "exception"}) {
    Ref item(PyUnicode_InternFromString(s));
    if (!item || PySet_Add(basic.get(), item.get()) < 0) return -1;
  }
  // Assigned only when complete, so a failure while filling leaves the variable null.
  kBasicTypeNames = basic.release();
  return 0;
}

}  // namespace

// Only the name, size and flags are set here; base, methods and collector slots follow in
// PublishOverDestroyable. HAVE_GC is needed because a builder can be part of a reference cycle
// through the objects it holds.
PyTypeObject gSuggestBuilderType =
    extkit::StaticType("pysource.suggestbuilder.CSuggestBuilder", sizeof(CSuggestBuilder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
// The finder is collected like the builder, since its fields also hold arbitrary Python objects.
PyTypeObject gNameFinderType = extkit::StaticType(
    "pysource.suggestbuilder.CSingleScopeNameFinder", sizeof(CSingleScopeNameFinder),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace suggestbuilder

EXTKIT_MODULE(suggestbuilder, "pysource.suggestbuilder", suggestbuilder::Body)
