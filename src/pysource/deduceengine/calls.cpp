// pysource.deduceengine: calls.  The call trailer over the callables of its base, what
// calling one callable yields (Type[X] hints, declared return hints, the recorded
// return and yield values), the builtins whose result depends on their arguments
// (object.__new__, super, type), and the context-manager transform of decorated
// generator functions.
#include "extkit/errors.h"
#include "extkit/names.h"
#include "pysource/constvalues.h"
#include "pysource/deducecalls.h"
#include "pysource/deduceddetails.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/sharedlayouts.h"
#include "pysource/textkit.h"

namespace deduceengine {

using extkit::Ref;
using deducectx::CInferContext;

namespace {

using Single = symrec::CSingleResolvedInfo;

// Names used as Python attribute, method and scope names in this code. N::Get hands out the str
// objects that N::Intern makes, so BindCallState has to succeed before the first Get.
constexpr const char* kNameTexts[] = {
    "DefLineScope", "ParseInvokeArgs", "value", "decorators",
    "return_hint", "fImmediateBaseList", "fPrimarySingle", "fDefinedScopeName",
    "object.__new__", "super", "type", "return", "yield", "contextmanager", "contextlib",
    "Type", ".Type"};
using N = extkit::NameList<kNameTexts>;

// The modules whose functions are reached by name at call time, and the name pair
// of the iterator classes.
struct CallState {
  // These references are kept once taken. BindCallState fills them, and the functions that read
  // them are reached through entry points that call it first.
  PyObject* symrec_module = nullptr;
  PyObject* tools_module = nullptr;
  PyObject* iterator_names = nullptr;  // ("Iterator", "Generator")
} gCalls;

// iterator_names is set last, so a non-null value means that the names and both modules are bound
// too. When a step fails the field stays null, the Python error stays set, and the next call tries
// again from the start.
int BindCallState() {
  if (gCalls.iterator_names) return 0;
  if (N::Intern() < 0) return -1;
  gCalls.symrec_module = PyImport_ImportModule(symrec::kModuleName);
  if (!gCalls.symrec_module) return -1;
  gCalls.tools_module = PyImport_ImportModule("pysource.srccodetools");
  if (!gCalls.tools_module) return -1;
  gCalls.iterator_names = Py_BuildValue("(ss)", "Iterator", "Generator");
  return gCalls.iterator_names ? 0 : -1;
}

PyObject* Obj(void* o) { return reinterpret_cast<PyObject*>(o); }
// This is a bare cast. Run CheckSingle on the object first, because the callers go straight on to
// read its fields and its method table.
Single* SingleOf(PyObject* o) { return reinterpret_cast<Single*>(o); }
symrec::CScope* ScopeOf(PyObject* o) { return reinterpret_cast<symrec::CScope*>(o); }

bool CheckSingle(PyObject* o) {
  if (sharedlayouts::gBound.single_resolved.IsInstance(o)) return true;
  extkit::RaiseExpected("CSingleResolvedInfo", o);
  return false;
}

bool CheckContext(PyObject* o) {
  if (deducectx::gShared.ctx.IsInstance(o)) return true;
  extkit::RaiseExpected("CInferContext", o);
  return false;
}

// The records `term` resolves to (a new reference to the result's shared set).
PyObject* RecordsOf(Impl* self, PyObject* term, PyObject* ctx) {
  // The set returned by ResolvedOf is borrowed from result, and result is released when this
  // function returns, so the set needs a reference of its own. It is shared with the stored
  // result: callers iterate, measure or compare it and put what they derive into another set.
  Ref result(CallResolveToResult(self, term, ctx));
  if (!result) return nullptr;
  PyObject* resolved = ResolvedOf(result.get());
  return resolved ? Py_NewRef(resolved) : nullptr;
}

// The UTF-8 bytes of a str, or the bytes themselves.
PyObject* Utf8Of(PyObject* text) {
  if (PyBytes_Check(text)) return Py_NewRef(text);
  if (PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);
  extkit::RaiseExpected("str", text);
  return nullptr;
}

// `kInferredTypeHintPrefix` "()." `head` `text` "]": the info bytes of an inferred hint
// of the typing construct `head` applied to `text`.
PyObject* TypingHintInfo(const char* head, PyObject* text) {
  // With head "Iterator[" and text "int" the bytes end in "Iterator[int]". Callers pass the head
  // with its opening bracket, and the closing one is added here. The steps in between are not
  // checked: when PyBytes_Concat fails it sets info to null, and later calls leave a null alone,
  // so callers test the returned pointer once.
  Ref utf8(Utf8Of(text));
  if (!utf8) return nullptr;
  Ref prefix(PyBytes_FromObject(*sharedlayouts::gSymrec.kInferredTypeHintPrefix));
  if (!prefix) return nullptr;
  // PyBytes_Concat consumes the reference it is given and stores a new one through the pointer, so
  // ownership has to leave the Ref first. The shared prefix object still has its other owner, so
  // it is not extended in place.
  PyObject* info = prefix.release();
  PyBytes_Concat(&info, *sharedlayouts::gSymrec.kTypingModuleSymbolDot);
  PyBytes_ConcatAndDel(&info, PyBytes_FromString(head));
  PyBytes_Concat(&info, utf8.get());
  PyBytes_ConcatAndDel(&info, PyBytes_FromString("]"));
  return info;
}

PyObject* NewRecord(PyObject* info, PyObject* loc, PyObject* scope_name, PyObject* condition) {
  return Obj(gSymrecFunctions.SingleResolvedInfo(info, loc, scope_name, condition, nullptr));
}

// A new set holding only `record` (a new reference).
PyObject* SetOfOne(PyObject* record) {
  // Takes over the caller's reference, also when a later step fails. A null from a failed
  // constructor is passed on with its error still set, which lets callers nest
  // SetOfOne(NewRecord(...)) and check once.
  Ref held(record);
  if (!held) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out || PySet_Add(out.get(), held.get()) < 0) return nullptr;
  return out.release();
}

// Returns 1, 0, or -1 with an error set. The memo field is checked before it is used as a
// CPlaceMemo, and a missing memo is an error here, whereas the rule for literals in
// AddClassesOfInstanceArgs quietly adds nothing.
int IsBuiltinLocation(Impl* self, PyObject* loc) {
  if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) {
    extkit::RaiseNoneAttribute("IsBuiltinLoc");
    return -1;
  }
  placememo::CPlaceMemo* memo = LocCache(self);
  return placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc);
}

// The result is borrowed from the engine's field. The op text does nothing but name, in the error
// message, the method the caller was about to use.
deducecalls::CCallableSupport* CallSupport(Impl* self, const char* op) {
  PyObject* field = self->base._fCallableSupport;
  if (deducecalls::gShared.support.IsInstance(field)) {
    return reinterpret_cast<deducecalls::CCallableSupport*>(field);
  }
  extkit::RaiseNoneAttributeOrExpected(field, op, "CCallableSupport");
  return nullptr;
}

// The table pointer sits in the base part under the base's type. The cast gives access to the
// slots of CCallableSupport, so cs has to come from CallSupport, which checked the type.
const deducecalls::CCallableSupport_vtab* CallTable(deducecalls::CCallableSupport* cs) {
  return reinterpret_cast<const deducecalls::CCallableSupport_vtab*>(cs->base.vtab);
}

// An attribute of the stored whole expression of `ctx` (borrowed), checked to be set.
symrec::CFullyScopedName* WholeExpr(PyObject* ctx, const char* attr) {
  // Returns the whole expression itself, not one of its attributes. The attr text just names, in
  // the error, the attribute the caller wants to read, and the caller checks that attribute's own
  // type where it matters.
  PyObject* whole = AsContext(ctx)->fWholeExpr;
  if (!sharedlayouts::gBound.fully_scoped_name.IsInstance(whole)) {
    extkit::RaiseNoneAttribute(attr);
    return nullptr;
  }
  return reinterpret_cast<symrec::CFullyScopedName*>(whole);
}

// The records an argument's source text resolves to where the call stands.
PyObject* ArgRecords(Impl* self, PyObject* value, PyObject* ctx) {
  // The text is looked up in the scope of the calling expression, not in that of the callable. For
  // type(x) written inside a function f, x therefore means what it means in f.
  symrec::CFullyScopedName* whole = WholeExpr(ctx, "scope");
  if (!whole) return nullptr;
  Ref text(textkit::gShared.AsStr(value, nullptr));
  if (!text) return nullptr;
  Ref term(ExprIn(whole->scope, text.get()));
  return term ? RecordsOf(self, term.get(), ctx) : nullptr;
}

// The `value` of the first positional argument of `trailer`; None when there is none.
PyObject* FirstArgValue(PyObject* trailer) {
  // The "n" in the format reads a Py_ssize_t from the variadic arguments, so the index is spelled
  // with that type; a plain 0 would pass an int of another width on 64-bit platforms.
  Ref arg(PyObject_CallMethod(gCalls.tools_module, "ParseSingleInvokeArg", "On", trailer,
                              Py_ssize_t{0}));
  if (!arg) return nullptr;
  if (arg.get() == Py_None) return arg.release();
  return PyObject_GetAttr(arg.get(), N::Get<"value">());
}

// ---------------------------------------------------------------------------
// The builtins whose result depends on their arguments.

// Calls `visit` (0, or -1) on each record the first positional argument of `trailer`
// resolves to; nothing without such an argument.  0, or -1.
template <class Visit>
int ForEachFirstArgRecord(Impl* self, PyObject* trailer, PyObject* ctx, Visit visit) {
  // The visitor adds to the caller's set while this loop walks the set of argument records, so the
  // set being iterated is not the one being changed. A visitor returns 0 to skip a record, and a
  // negative value ends the whole walk.
  Ref value(FirstArgValue(trailer));
  if (!value) return -1;
  if (value.get() == Py_None) return 0;
  Ref records(ArgRecords(self, value.get(), ctx));
  if (!records) return -1;
  Ref it(PyObject_GetIter(records.get()));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (!CheckSingle(r.get()) || visit(SingleOf(r.get())) < 0) return -1;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception is what
  // tells the two apart. The other iterator loops here end with the same test.
  return PyErr_Occurred() ? -1 : 0;
}

// object.__new__(C): an instance of each class C, unspecialized in its last part.
int AddInstancesOfClassArgs(Impl* self, PyObject* resolved, PyObject* trailer, PyObject* ctx) {
  return ForEachFirstArgRecord(self, trailer, ctx, [&](Single* s) -> int {
    const int is_class = s->vtab->IsClass(s, nullptr);
    // Passes on both outcomes at once: 0 skips a record that is not a class, and -1 stops the walk
    // with the error set.
    if (is_class <= 0) return is_class;
    Ref info(Obj(gSymrecFunctions.UnpackClassInfo(s->ibytes)));
    if (!info) return -1;
    // The subscripts come off the last part of the name, so a class argument Box[int] gives an
    // instance of plain Box, placed where the class record is.
    Ref bare(gSymrecFunctions.StripSubscriptsFromLeafScopeName(
        reinterpret_cast<symrec::CUnpackedClassInfo*>(info.get())->scope_name));
    if (!bare) return -1;
    Ref made(InstanceRecord(s->loc, bare.get()));
    return made ? PySet_Add(resolved, made.get()) : -1;
  });
}

// The arguments of a call trailer, None when they do not parse (the parse error
// dropped: the trailer comes from a stored record).
PyObject* ParsedArgs(PyObject* trailer) {
  Ref args(PyObject_CallMethodOneArg(gCalls.tools_module, N::Get<"ParseInvokeArgs">(), trailer));
  if (args) return args.release();
  // Ordinary exceptions count as a failed parse and become None. MemoryError is passed on, and so
  // are KeyboardInterrupt and SystemExit, which do not derive from Exception.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    return nullptr;
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

// type(x): the class of each instance x (typed literals count as instances).  Only
// the one-argument form: type(name, bases, namespace) makes a new class, which has no
// record (the class of its name would be str).  A literal's class is the builtin one,
// placed in the builtins module, not where the literal was written; with no builtins
// module known it adds nothing.
int AddClassesOfInstanceArgs(Impl* self, PyObject* resolved, PyObject* trailer, PyObject* ctx) {
  Ref args(ParsedArgs(trailer));
  if (!args) return -1;
  if (args.get() == Py_None) return 0;
  // The count has to be tested here because ForEachFirstArgRecord looks at the first argument
  // alone: type("A", (), {}) would otherwise be answered from "A" as if it were type("A").
  const Py_ssize_t n = PyObject_Length(args.get());
  if (n != 1) return n < 0 ? -1 : 0;
  return ForEachFirstArgRecord(self, trailer, ctx, [&](Single* s) -> int {
    const int is_inst = s->vtab->IsInstance(s, nullptr);
    if (is_inst <= 0) return is_inst;
    Ref cls_name(s->vtab->GetClassNameOfInstance(s));
    if (!cls_name) return -1;
    // Starts as the instance's own place and is replaced for a literal. For type("a") the record
    // stands where the string was written, but its class has to be looked up in the builtins
    // module.
    Ref loc = Ref::borrow(s->loc);
    const int literal = s->vtab->IsLiteral(s);
    if (literal < 0) return -1;
    if (literal) {
      if (!sharedlayouts::gBound.place_memo.IsInstance(self->base._fLocCache)) return 0;
      placememo::CPlaceMemo* memo = LocCache(self);
      loc = Ref(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
      if (!loc) return -1;
      if (loc.get() == Py_None) return 0;
    }
    symrec::CreateSingleResolvedForClassArgs opt;
    opt.n = 1;
    opt.arg1 = cls_name.get();
    Ref made(gSymrecFunctions.CreateSingleResolvedForClass(loc.get(), &opt));
    return made ? PySet_Add(resolved, made.get()) : -1;
  });
}

// The class records of an implicit super(): the classes holding the method the call
// stands in; None where the form gives nothing (before version 3, outside a class).
PyObject* ImplicitSuperClasses(Impl* self, PyObject* ctx) {
  // The cast comes before the type check, but nothing is read through memo until that check has
  // passed.
  placememo::CPlaceMemo* memo = LocCache(self);
  if (!sharedlayouts::gBound.place_memo.IsInstance(Obj(memo))) {
    extkit::RaiseNoneAttribute("GetPythonMajorVersion");
    return nullptr;
  }
  const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
  if (major < 0) return nullptr;
  if (major < 3) Py_RETURN_NONE;
  symrec::CFullyScopedName* whole = WholeExpr(ctx, "scope_name");
  if (!whole) return nullptr;
  if (!PyUnicode_Check(whole->scope_name)) {
    extkit::RaiseExpected("str", whole->scope_name);
    return nullptr;
  }
  // PyUnicode_FindChar gives the index of the first dot, -1 for none and -2 on failure. For
  // "A.run" it is 1 and the search goes on; for "run" there is no enclosing scope and the answer
  // is None. A dot alone does not prove that a class encloses the call: the test of the record
  // kinds below decides that.
  const Py_ssize_t dot = PyUnicode_FindChar(whole->scope_name, '.', 0,
                                            PyUnicode_GET_LENGTH(whole->scope_name), 1);
  if (dot == -2) return nullptr;
  if (dot == -1) Py_RETURN_NONE;
  Ref classes(PySet_New(nullptr));
  if (!classes) return nullptr;
  if (!symrec::gShared.scope.IsInstance(whole->scope)) {
    extkit::RaiseNoneAttribute("AsExpr");
    return nullptr;
  }
  // Turns the scope the call stands in back into an expression, so that resolving it yields the
  // records of the enclosing definition itself. Those records tell whether it is a method and
  // where it is defined.
  Ref own(Obj(ScopeOf(whole->scope)->vtab->AsExpr(ScopeOf(whole->scope))));
  if (!own) return nullptr;
  Ref defs(RecordsOf(self, own.get(), ctx));
  if (!defs) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Ref it(PyObject_GetIter(defs.get()));
  if (!it) return nullptr;
  while (Ref r{PyIter_Next(it.get())}) {
    if (!CheckSingle(r.get())) return nullptr;
    Single* s = SingleOf(r.get());
    // Records that are not methods are skipped. When none qualifies the result is an empty set,
    // not None, and the caller goes on with it.
    if (s->kind != *v.kMethodKind && s->kind != *v.kUnboundMethodKind) continue;
    Ref defined(s->vtab->GetDefinedScopeName(s));
    if (!defined) return nullptr;
    // The parent of "A.run" is "A". It is resolved in the method's own place, s->loc, and the
    // classes found for several definitions are merged into one set.
    Ref parent(gSymrecFunctions.ParentScopeName(defined.get()));
    if (!parent) return nullptr;
    Ref term(Obj(gSymrecFunctions.FullyScopedForScopeName(s->loc, parent.get())));
    if (!term) return nullptr;
    Ref found(RecordsOf(self, term.get(), ctx));
    if (!found || AddAll(classes.get(), found.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return classes.release();
}

// Handles super(), super(C) and super(C, obj): finds the class records, fetches their details and
// walks the immediate bases. With class B(A), super() in a method of B and super(B, self) both add
// an instance of A, while super(B) adds the primary record of A itself. Three or more arguments,
// or arguments that do not parse, add nothing and are no error.
int AddSuperBases(Impl* self, PyObject* resolved, PyObject* trailer, PyObject* ctx) {
  Ref args(ParsedArgs(trailer));
  if (!args) return -1;
  if (args.get() == Py_None) return 0;
  const Py_ssize_t n = PyObject_Length(args.get());
  if (n < 0) return -1;
  if (n > 2) return 0;
  Ref classes;
  if (n == 0) {
    classes.reset(ImplicitSuperClasses(self, ctx));
  } else {
    // The second argument is counted but not resolved: its presence selects the bound form, and
    // the class comes from the first.
    Ref first(PySequence_GetItem(args.get(), 0));
    if (!first) return -1;
    Ref value(PyObject_GetAttr(first.get(), N::Get<"value">()));
    if (!value) return -1;
    if (value.get() == Py_None) return 0;
    classes.reset(ArgRecords(self, value.get(), ctx));
  }
  if (!classes) return -1;
  if (classes.get() == Py_None) return 0;
  // One argument is the unbound form. Zero and two both give instances, so the test is for exactly
  // 1 and not for fewer than 2.
  const bool unbound = n == 1;
  PyObject* field = self->base._fDetailsStore;
  if (!deduceddetails::gShared.store.IsInstance(field)) {
    extkit::RaiseNoneAttributeOrExpected(field, "GetDetails", "CDetailsStore");
    return -1;
  }
  auto* store = reinterpret_cast<deduceddetails::CDetailsStore*>(field);
  // The details are asked for the whole set of class records at once, not record by record. None
  // for the details, or for their base list, means there is nothing to add.
  Ref details(reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(store->base.vtab)
                  ->GetDetails(store, classes.get(), ctx));
  if (!details) return -1;
  if (details.get() == Py_None) return 0;
  Ref bases(PyObject_GetAttr(details.get(), N::Get<"fImmediateBaseList">()));
  if (!bases) return -1;
  if (bases.get() == Py_None) return 0;
  Ref it(PyObject_GetIter(bases.get()));
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    // Each entry of the base list is a pair whose second item holds the details of the base, or
    // None when the base did not resolve.
    Ref base(PySequence_GetItem(pair.get(), 1));
    if (!base) return -1;
    if (base.get() == Py_None) {
      // An unresolved base does not end the walk. The context is marked as incomplete and the
      // remaining bases still contribute their records.
      CInferContext* c = AsContext(ctx);
      if (c->vtab->MarkIncompleteForUnresolvedBaseClass(c) < 0) return -1;
      continue;
    }
    Ref primary(PyObject_GetAttr(base.get(), N::Get<"fPrimarySingle">()));
    if (!primary) return -1;
    if (unbound) {
      if (PySet_Add(resolved, primary.get()) < 0) return -1;
      continue;
    }
    // The instance combines the place of the base's primary record with the scope name from the
    // base's details, so it points to where the base is defined and not to the subclass.
    Ref loc(PyObject_GetAttrString(primary.get(), "loc"));
    if (!loc) return -1;
    Ref name(PyObject_GetAttr(base.get(), N::Get<"fDefinedScopeName">()));
    if (!name) return -1;
    Ref made(InstanceRecord(loc.get(), name.get()));
    if (!made || PySet_Add(resolved, made.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// 1 when `call_info` is one of the three builtins and its rule has added what it
// gives, 0 when it is none of them, -1 on failure.
int AddForArgumentDependentBuiltin(Impl* self, PyObject* resolved, Single* call_info,
                                   PyObject* trailer, PyObject* ctx) {
  // The place is tested before the name, so a function called super or type in an ordinary module
  // does not match and takes the normal path.
  const int builtin = IsBuiltinLocation(self, call_info->loc);
  if (builtin <= 0) return builtin;
  // In these option structs n tells how many optional arguments are filled in. It has to grow
  // along when another one is set.
  symrec::DefinedNameMatchesArgs opt;
  opt.n = 2;
  opt.ignore_subscripts = 1;
  opt.ignore_indicies = 1;
  using Rule = int (*)(Impl*, PyObject*, PyObject*, PyObject*);
  const std::pair<PyObject*, Rule> rules[] = {
      {N::Get<"object.__new__">(), AddInstancesOfClassArgs},
      {N::Get<"super">(), AddSuperBases},
      {N::Get<"type">(), AddClassesOfInstanceArgs}};
  for (const auto& [name, rule] : rules) {
    const int match = call_info->vtab->DefinedNameMatches(call_info, name, &opt);
    if (match < 0) return -1;
    // The answer is 1 even when the rule added no record. For type("A", (), {}) the caller
    // therefore stops with nothing, and does not go on to the hints or return values recorded for
    // the builtin.
    if (match) return rule(self, resolved, trailer, ctx) < 0 ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// One callable.

// Calling a value of type Type[X] gives an X: the record of hint X, with the
// callable's own prefix, place and condition.
int AddForTypeHintCallable(PyObject* resolved, Single* call_info) {
  // For a hint whose text after the prefix is typing.Type[Foo], the split gives the parts
  // "typing", ".Type" and "[Foo]". The part after ".Type" is the subscript, its inside is "Foo",
  // and the new info is the callable's prefix followed by "Foo".
  const Py_ssize_t skip = *sharedlayouts::gSymrec.kPrefixLen;
  textkit::AsStrArgs from;
  from.n = 1;
  from.start = skip;
  Ref text(textkit::gShared.AsStr(call_info->ibytes, &from));
  if (!text) return -1;
  Ref parts(gSymrecFunctions.SplitTrailers(text.get()));
  if (!parts) return -1;
  if (parts.get() == Py_None) return 0;
  Ref seq(PySequence_Fast(parts.get(), "trailers"));
  if (!seq) return -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject* subscript = nullptr;
  // The bound i + 1 < n leaves room for the part after Type, so a bare Type with no subscript
  // finds nothing and adds nothing. The loop does not stop at a match: if several parts fit, the
  // last one is used.
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!EqualsText(part, "Type") && !EqualsText(part, ".Type")) continue;
    PyObject* next = PySequence_Fast_GET_ITEM(seq.get(), i + 1);
    if (!PyUnicode_Check(next)) continue;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(next);
    if (len >= 2 && PyUnicode_READ_CHAR(next, 0) == '[' &&
        PyUnicode_READ_CHAR(next, len - 1) == ']') {
      // Borrowed from seq, which stays alive to the end of the function.
      subscript = next;
    }
  }
  if (!subscript) return 0;
  Ref inner(PyUnicode_Substring(subscript, 1, PyUnicode_GET_LENGTH(subscript) - 1));
  if (!inner) return -1;
  Ref inner_utf8(PyUnicode_AsUTF8String(inner.get()));
  if (!inner_utf8) return -1;
  Ref info(call_info->vtab->Prefix(call_info));
  if (!info) return -1;
  // As in TypingHintInfo, the concatenation replaces the pointer and leaves null on failure.
  // Wrapping the outcome in full takes ownership back and gives the one place to check.
  PyObject* joined = info.release();
  PyBytes_Concat(&joined, inner_utf8.get());
  Ref full(joined);
  if (!full) return -1;
  Ref made(NewRecord(full.get(), call_info->loc, call_info->scope_name, call_info->conditional));
  return made ? PySet_Add(resolved, made.get()) : -1;
}

// Adds the transformed set when the context-manager transform gives one, else `records`.
int AddTransformedOr(Impl* self, PyObject* resolved, PyObject* records, PyObject* unpacked,
                     PyObject* call_info, PyObject* ctx) {
  // The transform answers with null for an error, None when it does not apply, or a new set. Both
  // the declared and the inferred form of a generator's result pass through here.
  Ref transformed(Methods(self)->_TransformContextManagerReturn(self, records, unpacked,
                                                                call_info, ctx));
  if (!transformed) return -1;
  return AddAll(resolved, transformed.get() == Py_None ? records : transformed.get());
}

int AddForDeclaredReturnHint(Impl* self, PyObject* resolved, Single* call_info,
                             PyObject* defined, PyObject* unpacked, PyObject* return_hint,
                             PyObject* ctx) {
  // Names in a return annotation belong to the scope of the def line, not to the function's body,
  // so a local Foo inside f does not capture the Foo in "def f() -> Foo". The hint is resolved in
  // the callable's module.
  Ref def_line(PyObject_CallMethodOneArg(gCalls.symrec_module, N::Get<"DefLineScope">(),
                                         defined));
  if (!def_line) return -1;
  Ref term(FullyScoped(call_info->loc, def_line.get(), return_hint));
  if (!term) return -1;
  Ref hinted(Methods(self)->ResolveHint(self, term.get(), ctx));
  if (!hinted) return -1;
  // This step turns a declared Iterator[int] into ContextManager[int] when the function carries
  // the contextmanager decorator. Other hints are added as they were resolved.
  return AddTransformedOr(self, resolved, hinted.get(), unpacked, Obj(call_info), ctx);
}

// 1 when every record is a declared type hint (none: false), 0 otherwise, -1.
int AllDeclaredHints(PyObject* records) {
  Py_ssize_t n = 0;
  Ref it(PyObject_GetIter(records));
  if (!it) return -1;
  while (Ref r{PyIter_Next(it.get())}) {
    if (!CheckSingle(r.get())) return -1;
    if (SingleOf(r.get())->kind != *sharedlayouts::gSymrec.kTypeHintKind) return 0;
    ++n;
  }
  if (PyErr_Occurred()) return -1;
  return n > 0 ? 1 : 0;
}

// 1 when the last step the context recorded for the current part is the lookup of
// `term` that found `records`, 0 otherwise, -1.
int LastStepIs(PyObject* ctx, PyObject* term, PyObject* records) {
  CInferContext* c = AsContext(ctx);
  Ref steps(c->vtab->GetCurrentPartStepList(c));
  if (!steps) return -1;
  if (steps.get() == Py_None) return 0;
  const Py_ssize_t n = PyObject_Length(steps.get());
  if (n <= 0) return n < 0 ? -1 : 0;
  // A step is a sequence with the term first and the records found for it second. Both have to be
  // equal to the arguments; the records are compared when the terms already match, and a failed
  // comparison passes its -1 through.
  Ref last(PySequence_GetItem(steps.get(), n - 1));
  if (!last) return -1;
  Ref step_term(PySequence_GetItem(last.get(), 0));
  if (!step_term) return -1;
  int same = PyObject_RichCompareBool(step_term.get(), term, Py_EQ);
  if (same <= 0) return same;
  Ref step_records(PySequence_GetItem(last.get(), 1));
  if (!step_records) return -1;
  return PyObject_RichCompareBool(step_records.get(), records, Py_EQ);
}

// A generator function: one inferred hint typing.Iterator[...] of what it yields (or
// its context-manager form).  1 when the callable yields, 0 when it does not, -1.
int AddForGenerator(Impl* self, PyObject* resolved, Single* call_info, PyObject* defined,
                    PyObject* unpacked, PyObject* ctx) {
  // "yield" is looked up like a name inside the function's scope, and the records found stand for
  // the yielded values. An empty set means the function is no generator; the 0 returned then sends
  // the caller on to the plain return values.
  Ref term(FullyScoped(call_info->loc, defined, N::Get<"yield">()));
  if (!term) return -1;
  Ref yields(RecordsOf(self, term.get(), ctx));
  if (!yields) return -1;
  const Py_ssize_t n = PyObject_Length(yields.get());
  if (n <= 0) return n < 0 ? -1 : 0;
  // The scope is borrowed from term, which therefore has to live until the hint has been built.
  PyObject* scope = reinterpret_cast<symrec::CFullyScopedName*>(term.get())->scope;
  // All yielded records go into one hint text. If that text is "int", the single record added
  // reads Iterator[int], carrying the function's place and scope name and no condition.
  Ref hint(Methods(self)->base._TypeHintForResolved(&self->base, yields.get(), scope, ctx));
  if (!hint) return -1;
  Ref info(TypingHintInfo("Iterator[", hint.get()));
  if (!info) return -1;
  Ref one(SetOfOne(NewRecord(info.get(), call_info->loc, defined, Py_None)));
  if (!one) return -1;
  // AddTransformedOr reports success as 0, but this function uses 0 for "does not yield", so
  // success is turned into 1.
  return AddTransformedOr(self, resolved, one.get(), unpacked, Obj(call_info), ctx) < 0 ? -1 : 1;
}

int AddForTypingPrimitive(Impl* self, PyObject* resolved, PyObject* call_info,
                          PyObject* trailer, PyObject* ctx) {
  // The support object gets the place and scope name of the calling expression as well as those in
  // the callable's record. None from it means the callable is no case for it, and nothing is
  // added.
  symrec::CFullyScopedName* whole = WholeExpr(ctx, "loc");
  if (!whole) return -1;
  deducetyping::CTypingGenericSupport* typing =
      TypingOf(self->_fTypingSupportImpl, "GetResolvedForTypingPrimitiveCall");
  if (!typing) return -1;
  Ref made(TableOf(typing)->GetResolvedForTypingPrimitiveCall(typing, call_info, trailer,
                                                               whole->loc, whole->scope_name,
                                                               ctx));
  if (!made) return -1;
  return made.get() == Py_None ? 0 : AddAll(resolved, made.get());
}

}  // namespace

// Adds to resolved, in place, what calling one record yields, and returns 0 or -1. The sources are
// tried in a fixed order: a Type[X] hint, the argument-dependent builtins, the declared return
// hint, expanded return records that are hints, the yielded values, and last the recorded return
// values plus the typing support's answer. Each source before the last ends the search when it
// applies, so moving one changes which wins.
int Impl_AddResolvedsForSingleCallable(Impl* self, PyObject* resolved, PyObject* call_info_arg,
                                       PyObject* trailer, PyObject* ctx) {
  // Has to come first: the code below uses interned names and the imported modules.
  if (BindCallState() < 0) return -1;
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return -1;
  }
  if (!CheckSingle(call_info_arg) || !CheckContext(ctx)) return -1;
  if (!PyUnicode_Check(trailer)) {
    extkit::RaiseExpected("str", trailer);
    return -1;
  }
  Single* call_info = SingleOf(call_info_arg);
  const int hint = call_info->vtab->IsTypeHint(call_info);
  if (hint < 0) return -1;
  if (hint) return AddForTypeHintCallable(resolved, call_info);
  int callable = call_info->vtab->IsClass(call_info, nullptr);
  if (callable == 0) callable = call_info->vtab->IsDef(call_info);
  // A record that is neither a hint, a class nor a def adds nothing and returns 0, so such a
  // record does not spoil the answer for the other callables of the same call.
  if (callable <= 0) return callable;
  Ref defined(call_info->vtab->GetDefinedScopeName(call_info));
  if (!defined) return -1;
  const int builtin = AddForArgumentDependentBuiltin(self, resolved, call_info, trailer, ctx);
  // Maps the three-way answer to this function's own: 1 means the builtin's rule has settled the
  // call, which counts as success even if it added no record.
  if (builtin != 0) return builtin < 0 ? -1 : 0;
  deducecalls::CCallableSupport* cs = CallSupport(self, "GetUnpackedDefInfo");
  if (!cs) return -1;
  Ref unpacked(CallTable(cs)->GetUnpackedDefInfo(cs, call_info_arg));
  if (!unpacked) return -1;
  if (unpacked.get() != Py_None) {
    Ref return_hint(PyObject_GetAttr(unpacked.get(), N::Get<"return_hint">()));
    if (!return_hint) return -1;
    // A declared hint decides the result alone. The recorded return and yield values are not
    // looked up in that case.
    if (return_hint.get() != Py_None) {
      return AddForDeclaredReturnHint(self, resolved, call_info, defined.get(), unpacked.get(),
                                      return_hint.get(), ctx);
    }
  }
  // "return" is looked up like a name in the callable's scope and gives the recorded return
  // values. Classes come this way as well as functions.
  Ref ret_term(FullyScoped(call_info->loc, defined.get(), N::Get<"return">()));
  if (!ret_term) return -1;
  // The whole result is kept, not just its set, because _EnsureTypingReplaced below takes the
  // result object.
  Ref ret(CallResolveToResult(self, ret_term.get(), ctx));
  if (!ret) return -1;
  PyObject* returns = ResolvedOf(ret.get());
  if (!returns) return -1;
  const int all_hints = AllDeclaredHints(returns);
  if (all_hints < 0) return -1;
  if (all_hints) {
    // Expansion is done when the lookup just made is also the last step the context recorded.
    // Otherwise the hints are treated like other return records and go on to the steps below.
    const int last = LastStepIs(ctx, ret_term.get(), returns);
    if (last < 0) return -1;
    if (last) {
      Ref expanded(Methods(self)->base._EnsureTypingReplaced(&self->base, ret_term.get(),
                                                             ret.get(), ctx));
      return expanded ? AddAll(resolved, expanded.get()) : -1;
    }
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char kind = call_info->kind;
  // Classes are left out of the generator test. For the three function kinds it runs before the
  // return values are added, so a generator that also has a return statement yields its Iterator
  // record and not the returned value.
  if (kind == *v.kFunctionKind || kind == *v.kMethodKind || kind == *v.kUnboundMethodKind) {
    const int generator =
        AddForGenerator(self, resolved, call_info, defined.get(), unpacked.get(), ctx);
    if (generator != 0) return generator < 0 ? -1 : 0;
  }
  if (AddAll(resolved, returns) < 0) return -1;
  // Adds to the return values just stored and does not replace them.
  return AddForTypingPrimitive(self, resolved, call_info_arg, trailer, ctx);
}

// ---------------------------------------------------------------------------
// The call trailer.

namespace {

int ReplaceTypedLiterals(Impl* self, PyObject* resolved, PyObject* ctx) {
  // A null support object means that an error is already set, so it is turned into -1. The
  // replacement works directly on the set passed in.
  constvalues::CLiteralSupport* literals = LiteralSupport(self, "_ReplaceTypedLiteralSingles");
  return literals ? LiteralMethods(literals)->_ReplaceTypedLiteralSingles(literals, resolved, ctx)
                  : -1;
}

}  // namespace

// Resolves base(...) for all records of the base. Typing constructs are expanded first, then the
// special cases may answer the call; if they do not, the callables that fit the trailer each add
// to one common set. The result is an empty one when the trailer is not a call or the base has no
// records, and null when a step fails.
PyObject* Impl_ResolveCall(Impl* self, PyObject* base_result, PyObject* base_term,
                           PyObject* trailer, PyObject* ctx) {
  if (!PyUnicode_Check(trailer)) {
    extkit::RaiseExpected("str", trailer);
    return nullptr;
  }
  const Py_ssize_t len = PyUnicode_GET_LENGTH(trailer);
  // The length test protects both character reads and rejects a lone "(". A trailer such as "[0]"
  // or ".x" is not an error: it gives the empty result. The shared empty object is returned with a
  // new reference.
  if (len < 2 || PyUnicode_READ_CHAR(trailer, 0) != '(' ||
      PyUnicode_READ_CHAR(trailer, len - 1) != ')') {
    return Py_NewRef(EmptyResolveResult());
  }
  if (!deducectx::gShared.result.IsInstance(base_result)) {
    extkit::RaiseExpected("CResolveResult", base_result);
    return nullptr;
  }
  if (!CheckContext(ctx)) return nullptr;
  Ref expanded(Methods(self)->base._EnsureTypingReplaced(&self->base, base_term, base_result,
                                                         ctx));
  if (!expanded) return nullptr;
  const Py_ssize_t n = PyObject_Length(expanded.get());
  if (n < 0) return nullptr;
  if (n == 0) return Py_NewRef(EmptyResolveResult());
  using SpecialTable = deducespecialcases::CSpecialCasedTypesSupport_vtab;
  // The answer is a pair. The first item is the finished set, or None when no special case settled
  // the call; the second holds the records that the ordinary path continues with, in place of
  // expanded.
  Ref special(SpecialCasesAnswer(self, &SpecialTable::ResolveCall, "ResolveCall",
                                 expanded.get(), trailer, ctx));
  if (!special) return nullptr;
  PyObject* made = PyTuple_GET_ITEM(special.get(), 0);
  if (made != Py_None) return ResultOf(made);
  deducecalls::CCallableSupport* cs = CallSupport(self, "FindMatchingCallables");
  if (!cs) return nullptr;
  Ref selected(CallTable(cs)->FindMatchingCallables(cs, PyTuple_GET_ITEM(special.get(), 1),
                                                    trailer, 1, ctx));
  if (!selected) return nullptr;
  Ref out(PySet_New(nullptr));
  if (!out) return nullptr;
  Ref it(PyObject_GetIter(selected.get()));
  if (!it) return nullptr;
  while (Ref callable{PyIter_Next(it.get())}) {
    // The callables share one output set, so equal records from several of them are stored once. A
    // failure in one drops what the others have added.
    if (Methods(self)->_AddResolvedsForSingleCallable(self, out.get(), callable.get(), trailer,
                                                       ctx) < 0) {
      return nullptr;
    }
  }
  // The iterator's pending error is tested first, so the literal support is not called with an
  // exception set. Literals are replaced once, after the last callable has added its records.
  if (PyErr_Occurred() || ReplaceTypedLiterals(self, out.get(), ctx) < 0) return nullptr;
  return ResultOf(out.get());
}

// ---------------------------------------------------------------------------
// The context-manager transform.

namespace {

// The first subscript term of `scope` when it names an Iterator or Generator class
// with subscripts; None otherwise.
PyObject* YieldTypeOfIteratorScope(symrec::CScope* scope) {
  // Index and subscripts are ignored so that Iterator[int] matches the bare name Iterator. The
  // name argument is a tuple, and either entry may match.
  symrec::NameMatchesArgs both;
  both.n = 2;
  both.ignore_index = 1;
  both.ignore_subscripts = 1;
  const int named = scope->vtab->NameMatches(scope, gCalls.iterator_names, &both);
  if (named < 0) return nullptr;
  if (!named) Py_RETURN_NONE;
  Ref subscripts(scope->vtab->LeafSubscripts(scope));
  if (!subscripts) return nullptr;
  if (subscripts.get() == Py_None) return subscripts.release();
  Ref terms(gSymrecFunctions.SplitSubscripts(subscripts.get(), nullptr));
  if (!terms) return nullptr;
  if (terms.get() == Py_None) return terms.release();
  const Py_ssize_t n = PyObject_Length(terms.get());
  if (n < 0) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  // Iterator[int] gives "int", and Generator[int, None, str] also gives "int", because the yield
  // type is the first parameter of both. Null stands for an error and None for no answer, so
  // callers have to tell the two apart.
  return PySequence_GetItem(terms.get(), 0);
}

}  // namespace

PyObject* Impl_ExtractYieldTypeFromIteratorOrGenerator(Impl*, PyObject* return_set) {
  if (BindCallState() < 0) return nullptr;
  // A list is made because the records are walked twice. It also keeps them alive while the
  // borrowed items are in use.
  Ref records(PySequence_List(return_set));
  if (!records) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(records.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* r = PyList_GET_ITEM(records.get(), i);
    if (!CheckSingle(r)) return nullptr;
    Single* s = SingleOf(r);
    Ref cls(s->vtab->GetClassScope(s));
    if (!cls) return nullptr;
    if (!symrec::gShared.scope.IsInstance(cls.get())) continue;
    Ref found(YieldTypeOfIteratorScope(ScopeOf(cls.get())));
    // Returns both a failure (null) and an answer; None moves on to the next record. The first
    // record that gives a yield type decides.
    if (!found || found.get() != Py_None) return found.release();
  }
  // Second pass, for inferred hints, run when no class scope gave an answer. The records built by
  // AddForGenerator have this form: the typing prefix followed by Iterator[int].
  const PyObject* dot = *sharedlayouts::gSymrec.kTypingModuleSymbolDot;
  const char* dot_bytes = PyBytes_AS_STRING(dot);
  const Py_ssize_t dot_len = PyBytes_GET_SIZE(dot);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // No CheckSingle is needed here, because the first pass checked every item before this loop
    // can start.
    Single* s = SingleOf(PyList_GET_ITEM(records.get(), i));
    if (s->kind != *sharedlayouts::gSymrec.kInferredTypeHintKind) continue;
    Ref hint(s->vtab->GetTypeHintBytes(s));
    if (!hint) return nullptr;
    // The size is compared before memcmp so that a shorter hint is not read past its end.
    if (!PyBytes_Check(hint.get()) || PyBytes_GET_SIZE(hint.get()) < dot_len ||
        memcmp(PyBytes_AS_STRING(hint.get()), dot_bytes, dot_len) != 0) {
      continue;
    }
    textkit::AsStrArgs rest;
    rest.n = 1;
    // Dropping the typing prefix leaves a text such as Iterator[int]. It is made into a scope so
    // that the same helper can test its name and split its subscripts.
    rest.start = dot_len;
    Ref name(textkit::gShared.AsStr(hint.get(), &rest));
    if (!name) return nullptr;
    Ref scope(Obj(gSymrecFunctions.Scope(s->loc, name.get(), nullptr)));
    if (!scope) return nullptr;
    Ref found(YieldTypeOfIteratorScope(ScopeOf(scope.get())));
    if (!found || found.get() != Py_None) return found.release();
  }
  Py_RETURN_NONE;
}

// Returns 1, 0, or -2 on failure, unlike the -1 used by most functions here, so test for a
// negative value and not for -1.
int Impl_IsDecoratedWithContextManager(Impl* self, PyObject* unpacked, PyObject* call_info_arg,
                                       PyObject* ctx) {
  if (BindCallState() < 0) return -2;
  if (unpacked == Py_None) return 0;
  Ref decorators(PyObject_GetAttr(unpacked, N::Get<"decorators">()));
  if (!decorators) return -2;
  if (decorators.get() == Py_None) return 0;
  const Py_ssize_t count = PyObject_Length(decorators.get());
  if (count <= 0) return count < 0 ? -2 : 0;
  if (!CheckSingle(call_info_arg)) return -2;
  Single* call_info = SingleOf(call_info_arg);
  Ref defined(call_info->vtab->GetDefinedScope(call_info));
  if (!defined) return -2;
  if (!symrec::gShared.scope.IsInstance(defined.get())) return 0;
  // Decorator expressions are evaluated where the def stands, so they are resolved in the parent
  // of the function's scope; for a method A.cm that is the scope of A.
  Ref parent(ScopeOf(defined.get())->vtab->Parent(ScopeOf(defined.get())));
  if (!parent) return -2;
  symrec::NameMatchesArgs first_flag;
  first_flag.n = 1;
  first_flag.ignore_index = 1;
  Ref it(PyObject_GetIter(decorators.get()));
  if (!it) return -2;
  while (Ref text{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(text.get()) && !PyBytes_Check(text.get())) {
      extkit::RaiseExpected("str", text.get());
      return -2;
    }
    Ref term(ExprIn(parent.get(), text.get()));
    if (!term) return -2;
    // The decorator is judged by the definition it resolves to and not by its spelling, so an
    // import under another name is recognized once it resolves to the same function.
    Ref records(RecordsOf(self, term.get(), ctx));
    if (!records) return -2;
    Ref rit(PyObject_GetIter(records.get()));
    if (!rit) return -2;
    while (Ref r{PyIter_Next(rit.get())}) {
      if (!CheckSingle(r.get())) return -2;
      Single* s = SingleOf(r.get());
      const int is_def = s->vtab->IsDef(s);
      if (is_def < 0) return -2;
      if (!is_def) continue;
      Ref scope(s->vtab->GetDefinedScope(s));
      if (!scope) return -2;
      if (!symrec::gShared.scope.IsInstance(scope.get())) continue;
      const int named = ScopeOf(scope.get())->vtab->NameMatches(
          ScopeOf(scope.get()), N::Get<"contextmanager">(), &first_flag);
      if (named < 0) return -2;
      if (!named) continue;
      // The name alone is not enough: a function called contextmanager in another module does not
      // count. The place is looked at after the cheaper kind and name tests have passed.
      const int stdlib = Methods(self)->IsStdlibModule(self, s->loc, N::Get<"contextlib">());
      if (stdlib < 0) return -2;
      if (stdlib) return 1;
    }
    // Tests for an error from the inner iterator before the outer one moves on, since the outer
    // loop must not continue with an exception pending.
    if (PyErr_Occurred()) return -2;
  }
  return PyErr_Occurred() ? -2 : 0;
}

PyObject* Impl_TransformContextManagerReturn(Impl* self, PyObject* return_set, PyObject* unpacked,
                                             PyObject* call_info_arg, PyObject* ctx) {
  if (BindCallState() < 0) return nullptr;
  // The yield type comes first, so decorators are resolved just for results that name an iterator.
  // For a decorated function with the result Iterator[int] the type is "int" and the new set holds
  // one record, ContextManager[int].
  Ref yield_type(Methods(self)->_ExtractYieldTypeFromIteratorOrGenerator(self, return_set));
  if (!yield_type || yield_type.get() == Py_None) return yield_type.release();
  const int decorated =
      Methods(self)->_IsDecoratedWithContextManager(self, unpacked, call_info_arg, ctx);
  if (decorated < 0) return nullptr;
  // None tells AddTransformedOr to keep the records as they are, so an undecorated generator still
  // returns its Iterator.
  if (!decorated) Py_RETURN_NONE;
  if (!CheckSingle(call_info_arg)) return nullptr;
  Single* call_info = SingleOf(call_info_arg);
  Ref info(TypingHintInfo("ContextManager[", yield_type.get()));
  if (!info) return nullptr;
  Ref defined(call_info->vtab->GetDefinedScopeName(call_info));
  if (!defined) return nullptr;
  // The record takes the place and scope name of the decorated function, not those of the
  // decorator or of the iterator record it replaces.
  return SetOfOne(NewRecord(info.get(), call_info->loc, defined.get(), Py_None));
}

}  // namespace deduceengine
