// pysource.deducetyping: the typing module's constructs in inference.  The typing
// support's fields, construction, handler and operation table are in place (every
// slot but the three table-only ones also a Python method, a subclass's redefinition
// reached through the table).  It recognises the special forms (names, scopes, singles
// and sets of a typing location, with and without their index) and expands them (their
// pseudo-class singles and scopes, the made-up records of their scopes, and the sets
// Optional, Union and Type stand for, each subscript resolved through the engine).
// A subscript of a generic class or type alias specializes it through its details, one
// of a special form gives what the form stands for, and a slice gives nothing.  With
// them are the search for the records of a class or def in every file that defines it
// and the classes of the values of a resolved set.  Hint texts split into the parts of
// a "|" union and into a name and the items of its subscript; expression texts are
// rewritten with explicit location and scope prefixes so that they read the same in the
// scope where a specialization is used; literal values get their Literal[...] hints and
// a hint's Literal forms give the values they admit; a call of the typing module's
// special generic alias class evaluates to its first argument, and constructor hints of
// TypeVar read back.  Type variables are recognised and their declarations read, an
// unbound one stands for its default, bound or constraints, and the bound ones of a
// hint are substituted into its text.  The builtin names follow the analysed
// interpreter's configuration each time import resolution changes.
#include "pysource/deducetyping.h"

#include <string_view>
#include <utility>
#include <vector>

#include "extkit/debugchecks.h"
#include "extkit/gcfields.h"
#include "extkit/methodkinds.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/sequence.h"
#include "pysource/_quickget.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/hintlookup.h"
#include "pysource/placememo.h"
#include "pysource/scoperec.h"
#include "pysource/sharedlayouts.h"
#include "pysource/stmtline.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"

namespace deducetyping {

// Declared ahead of the unnamed namespace because the field list, the record's construction and
// the module body inside it name these two types. Their definitions come after that namespace
// closes, so they have the linkage declared here.
extern PyTypeObject gTypingGenericSupportType;
extern PyTypeObject gTypeVarInfoType;

namespace {

using extkit::Ref;

// The reference is read through the shared record of the destroyable module, so
// destroyable::ImportShared must have run. Body calls it before it takes this type as the
// support's base.
PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

// The table: its base is copied and the forms' entries set when the module loads.
CTypingGenericSupport_vtab gVtab = {};

using Fields = destroyable::DerivedFields<
    &gTypingGenericSupportType, &CTypingGenericSupport::_fLocCache,
    &CTypingGenericSupport::_fEngine, &CTypingGenericSupport::_fAnalysisFactory,
    &CTypingGenericSupport::_fInfoCache, &CTypingGenericSupport::_fBuiltinNames,
    &CTypingGenericSupport::_fSpecialFormNames, &CTypingGenericSupport::_fClassDetailsCache>;

// Puts the address of this module's table into the new object. Ops later casts the object's table
// pointer back to the larger type, which works because what is stored here is the first part of
// gVtab.
PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

// These three stay unset until Body binds them at load. The constructor and the signal handler
// both use them, so no support can be made before the module body has finished that part.
placememo::PlaceMemoClass gLocCache;
PyTypeObject* gInfoCacheType = nullptr;
PyObject* gManagerModule = nullptr;  // the environment's manager module

// The handler of the factory's "import-resolution-changed": takes the builtin names of
// the current manager's interpreter configuration.  The signal's arguments are
// ignored.
int OnImportResolutionChanged(Self* self, extkit::Items) {
  // The manager is asked for when the signal comes, not taken from the constructor's ana_mgr, so
  // the names are those of the manager that is current at that moment.
  Ref mgr(PyObject_CallMethod(gManagerModule, "GetAnalysisMgr", nullptr));
  if (!mgr) return -1;
  Ref config(PyObject_GetAttrString(mgr.get(), "fPyConfig"));
  if (!config) return -1;
  Ref names(PyObject_GetAttrString(config.get(), "builtins_set"));
  if (!names) return -1;
  // None is accepted and stored as it is. Any other object that is not exactly a frozenset is
  // refused before the field is touched, so a bad configuration leaves the former names in place.
  if (names.get() != Py_None && !PyFrozenSet_CheckExact(names.get())) {
    extkit::RaiseExpected("frozenset", names.get());
    return -1;
  }
  extkit::SetField(self->_fBuiltinNames, names.get());
  return 0;
}

// A PyCFunction keeps a pointer to its definition and not a copy, so the definition has static
// storage and outlives every handler made from it.
PyMethodDef gHandlerDef =
    extkit::Method<OnImportResolutionChanged, "on_import_resolution_changed", extkit::AsNone,
                   extkit::Rest<"args">>::Def();

// Destroys the class details cache (none when construction stopped before making
// it); the handler is disconnected by then.
int Support_destroy_impl(Self* self) {
  // None is the value the field holds until the last part of Support_Init, so this test is what
  // lets a support be destroyed whose constructor failed half way.
  if (self->_fClassDetailsCache == Py_None) return 0;
  Ref r(PyObject_CallMethod(self->_fClassDetailsCache, "destroy", nullptr));
  return r ? 0 : -1;
}

using SupportDestroyImpl = extkit::Method<Support_destroy_impl, "_destroy_impl", extkit::AsNone>;

// These are plain names. _IsSpecialFormLocName takes index and subscripts off before it looks
// here, so "Optional|0|[int]" is found as "Optional". NamedTuple is not among them: the subscript
// code tests for it by its own name.
constexpr const char* kSpecialFormNames[] = {
    "Optional", "Union", "Literal", "Callable", "Tuple", "Type",  "ClassVar",
    "Any",      "TypeVar", "Self", "Protocol", "Generic", "Final", "Annotated"};


// The fields are filled one after another and a failure returns at once, so a failed construction
// leaves the earlier fields set and the later ones None. The signal is connected as the last step,
// when the handler can find every field filled.
int Support_Init(Self* self, PyObject* engine, PyObject* ana_mgr) {
  PyObject* a[] = {engine, ana_mgr};
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  Ref loc_cache(extkit::TypedAttr(a[0], "_fLocCache", gLocCache.type, "CPlaceMemo"));
  if (!loc_cache) return -1;
  extkit::SetField(self->_fLocCache, loc_cache.get());
  if (!extkit::CheckInstanceArg(a[0], deduceengine::gShared.engine.type, "engine", true)) {
    return -1;
  }
  extkit::SetField(self->_fEngine, a[0]);
  Ref factory(PyObject_GetAttrString(a[1], "fAnalysisFactory"));
  if (!factory) return -1;
  extkit::SetField(self->_fAnalysisFactory, factory.get());
  Ref info_cache(extkit::TypedAttr(a[1], "fInfoCache", gInfoCacheType, "CInfoCache"));
  if (!info_cache) return -1;
  extkit::SetField(self->_fInfoCache, info_cache.get());
  // The builtin names start as an empty set. The constructor does not run the handler itself, so
  // they stay empty until the first "import-resolution-changed" arrives.
  Ref builtins(PyFrozenSet_New(nullptr));
  if (!builtins) return -1;
  extkit::SetField(self->_fBuiltinNames, builtins.get());
  // Built anew for each support. The special-form test reads this field at every call, so the set,
  // not the array above, is what decides membership.
  Ref names(PySet_New(nullptr));
  if (!names) return -1;
  for (const char* n : kSpecialFormNames) {
    Ref name(PyUnicode_FromString(n));
    if (!name || PySet_Add(names.get(), name.get()) < 0) return -1;
  }
  extkit::SetField(self->_fSpecialFormNames, names.get());
  Ref cache(deducectx::NewContextAwareCache("ClassDetailsCache", 20000));
  if (!cache) return -1;
  extkit::SetField(self->_fClassDetailsCache, cache.get());
  PyObject* me = reinterpret_cast<PyObject*>(self);
  // The function object holds a reference to this support as its bound self. The support is also
  // passed on its own as the last argument, which is the object whose life the connection follows.
  Ref handler(PyCFunction_New(&gHandlerDef, me));
  if (!handler) return -1;
  Ref record(PyObject_CallMethod(self->_fAnalysisFactory, "connect_while_alive", "sOO",
                                 "import-resolution-changed", handler.get(), me));
  return record ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Union splitting: hint texts use "|" both for unions and for the index suffixes of
// scope names ("name|3|"), so a bar splits only outside brackets and strings and when
// it does not open such a suffix.

symrec::NonNestedFind_fn* gNonNestedFind = nullptr;
// As used here, the result is the position after the suffix's closing bar, another negative value
// when the bar opens no suffix, and -2 on failure.
symrec::FindEndOfPossibleIndexSuffix_fn* gFindEndOfIndexSuffix = nullptr;
PyObject* gBarStr = nullptr;

// Calls between the operations go through this table and not straight to the functions, because an
// entry is what runs a Python subclass's redefinition. A direct call would bypass it.
const CTypingGenericSupport_vtab* Ops(Self* self) {
  return reinterpret_cast<const CTypingGenericSupport_vtab*>(self->base.vtab);
}

// Gives the position of the next bar that separates union parts, -1 for none, -2 on failure. In
// "A|3||B" the bar at 1 opens the suffix "|3|", so the search goes on at 4, and the bar there
// opens none and is the answer.
Py_ssize_t FindNextUnionVbar(Self*, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  // An end past the text is its end, as for the search: the suffix test reads up to it.
  if (text && PyUnicode_Check(text) && end > PyUnicode_GET_LENGTH(text)) {
    end = PyUnicode_GET_LENGTH(text);
  }
  // Each round either answers or moves start past a whole suffix, so the loop ends. Text that ends
  // with a suffix, such as "A|3|", leaves with start equal to end and gives -1.
  while (start < end) {
    symrec::NonNestedFindArgs where;
    where.n = 2;
    where.start = start;
    where.end = end;
    const Py_ssize_t bar = gNonNestedFind(text, gBarStr, &where);
    // Both negative answers pass through unchanged: -1 for no bar outside brackets and strings, -2
    // with the search's exception.
    if (bar < 0) return bar;
    const Py_ssize_t after = gFindEndOfIndexSuffix(text, bar, end);
    if (after == -2) return -2;
    if (after < 0) return bar;
    start = after;  // past the suffix's closing bar
  }
  return -1;
}

// Gives a list of the parts, or None when the text is no union, which callers use as the test for
// one. With strip set "int | None" gives ["int", "None"], "int" gives None, and "int |" gives
// ["int"], as empty parts are dropped.
PyObject* SplitPossibleVbarUnion(Self* self, PyObject* text, const SplitVbarArgs* opt) {
  static const SplitVbarArgs kDefaults;
  const SplitVbarArgs& a = opt ? *opt : kDefaults;
  // None gets past the argument form, which admits it, but has no length: the exception raised
  // here is then the outcome.
  const Py_ssize_t length = PyObject_Length(text);
  if (length < 0) return nullptr;
  Py_ssize_t start = textkit::AdjustPosArg(a.start, length);
  const Py_ssize_t end = textkit::AdjustPosArg(a.end, length);
  Ref parts = Ref::borrow(Py_None);
  while (start < end) {
    // Goes through the table, so a redefined search in a Python subclass decides where the text is
    // split. The two tests after it exist because such a search can return any number.
    Py_ssize_t bar = Ops(self)->_FindNextUnionVbar(self, text, start, end);
    // -2 counts as a failure when an exception is set with it. Without one it is below start and
    // is reported by the next test as an answer that goes backwards.
    if (bar == -2 && PyErr_Occurred()) return nullptr;
    if (bar < start && bar != -1) {
      // A redefined search that goes back would repeat its part forever.
      PyErr_Format(PyExc_ValueError,
                   "_FindNextUnionVbar gave %zd, before the start %zd of its search", bar,
                   start);
      return nullptr;
    }
    // No further bar. If nothing has been collected the text is no union and None stays the
    // answer; otherwise the rest of the text is the last part. For "a|b" the second round has
    // start 2 and takes bar as 3, the end.
    if (bar == -1) {
      if (parts.get() == Py_None) break;
      bar = end;
    }
    Ref part(PyUnicode_Substring(text, start, bar));
    if (part && a.strip) part.reset(textkit::Stripped(part.get()));
    if (!part) return nullptr;
    // The list is made with the first part that has text. A text in which no part before the last
    // bar has any, such as "|int", therefore still gives None.
    if (PyUnicode_GET_LENGTH(part.get()) > 0) {
      if (parts.get() == Py_None) {
        parts.reset(PyList_New(0));
        if (!parts) return nullptr;
      }
      if (PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    // One past the bar. After the last part this is end + 1, which ends the loop.
    start = bar + 1;
  }
  return parts.release();
}

using StrOrNoneArg = extkit::Exact<&PyUnicode_Type, true>;
using FindNextUnionVbarForm =
    extkit::Overridable<FindNextUnionVbar, "_FindNextUnionVbar", extkit::AsInt<Py_ssize_t>,
                        extkit::Arg<"text", StrOrNoneArg>, extkit::Arg<"start", extkit::Size>,
                        extkit::Arg<"end", extkit::Size>>;
using SplitPossibleVbarUnionForm = extkit::Overridable<
    SplitPossibleVbarUnion, "SplitPossibleVbarUnion", extkit::AsObject<>,
    extkit::Arg<"text", StrOrNoneArg>,
    extkit::Record<SplitVbarArgs, extkit::Field<"start", &SplitVbarArgs::start, extkit::Size>,
                   extkit::Field<"end", &SplitVbarArgs::end, extkit::Size>,
                   extkit::Field<"strip", &SplitVbarArgs::strip, extkit::Truth>>>;

// A hint's name and the top-level items of its first subscript: "Box[int, dict[a, b]]"
// gives "Box" and ["int", "dict[a, b]"]; without a subscript the hint and None.  An
// unclosed subscript runs to the end; text after the closing bracket is ignored.
symrec::NonNestedSplitUnicode_fn* gNonNestedSplitUnicode = nullptr;
PyObject* gOpenBracketStr = nullptr;
PyObject* gCloseBracketStr = nullptr;
PyObject* gCommaStr = nullptr;

// Returns a pair in which the second item is None for a hint without subscript and a list
// otherwise, so a caller can tell "Box" from "Box[]". The hint must not be a union, whose parts
// would have to be split first.
PyObject* SplitHintNameFromPossibleSubscripts(Self* self, PyObject* hint) {
  // With debug checks on, the precondition is tested by splitting the hint as a union and
  // expecting None. This runs through the table and so costs a full split, which is why it is not
  // done otherwise.
  if (extkit::gDebugChecks) {
    Ref parts(Ops(self)->SplitPossibleVbarUnion(self, hint, nullptr));
    if (!parts || !extkit::DebugCheck(parts.get() == Py_None)) return nullptr;
  }
  symrec::NonNestedFindArgs where;
  const Py_ssize_t open = gNonNestedFind(hint, gOpenBracketStr, &where);
  if (open == -2) return nullptr;
  // The given object itself is the name here; nothing is copied or stripped.
  if (open < 0) return Py_BuildValue("(OO)", hint, Py_None);
  Ref name(PyUnicode_Substring(hint, 0, open));
  if (!name) return nullptr;
  where.n = 1;
  where.start = open + 1;
  // The search starts after the opening bracket, so that bracket is not counted as nesting, and
  // the first "]" found outside inner brackets is the one that closes it.
  Py_ssize_t close = gNonNestedFind(hint, gCloseBracketStr, &where);
  if (close == -2) return nullptr;
  if (close < 0) close = PyUnicode_GET_LENGTH(hint);
  // For "Box[int, dict[a, b]]" the range is the text between the outer brackets. The comma inside
  // dict[...] is nested and does not split, and the last argument strips the items, so "dict[a,
  // b]" loses its leading blank.
  Ref items(gNonNestedSplitUnicode(hint, gCommaStr, open + 1, close, 1));
  if (!items) return nullptr;
  return PyTuple_Pack(2, name.get(), items.get());
}


// ---------------------------------------------------------------------------
// The type-variable record.

extkit::ImportedPlainClass<symrec::CFullyScopedName> gFullyScoped;
extkit::ImportedPlainClass<symrec::CSingleResolvedInfo> gSingle;
// The argument forms take a function that gives the type rather than the type itself, because the
// pointer is not known until Bind has run during the module's load.
PyTypeObject* FullyScopedType() { return gFullyScoped.type; }
PyTypeObject* SingleType() { return gSingle.type; }

using InfoAll = extkit::GcFields<&CTypeVarInfo::term, &CTypeVarInfo::single,
                                 &CTypeVarInfo::upper_bound, &CTypeVarInfo::constraint_list,
                                 &CTypeVarInfo::variance, &CTypeVarInfo::default_>;
// The strings hold no references back: only these take part in cycle collection.
using InfoGc = extkit::GcFields<&CTypeVarInfo::term, &CTypeVarInfo::single,
                                &CTypeVarInfo::constraint_list>;

// The arguments are ignored here and read by __init__. Setting all fields to None at once means
// that the getters and the repr find objects even on a record whose __init__ has not run.
PyObject* Info_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o) InfoAll::SetNone(reinterpret_cast<CTypeVarInfo*>(o));
  return o;
}

// The constraints are copied into a list of the record's own, so later changes to the caller's
// list do not reach it. The copy is made before the first field is set: if it fails, the record
// keeps its former values.
int Info_Init(CTypeVarInfo* self, PyObject* term, PyObject* single, PyObject* upper_bound,
              PyObject* constraint_list, PyObject* variance, PyObject* dflt) {
  Ref constraints = Ref::borrow(Py_None);
  if (constraint_list != Py_None) {
    constraints.reset(PySequence_List(constraint_list));
    if (!constraints) return -1;
  }
  extkit::SetField(self->term, term);
  extkit::SetField(self->single, single);
  extkit::SetField(self->upper_bound, upper_bound);
  extkit::SetField(self->constraint_list, constraints.get());
  extkit::SetField(self->variance, variance);
  extkit::SetField(self->default_, dflt);
  return 0;
}

using StrOrNone = extkit::Exact<&PyUnicode_Type, true>;
using InfoInit = extkit::Method<
    Info_Init, "__init__", extkit::AsNone,
    extkit::Arg<"term", extkit::InstanceOf<FullyScopedType, true>>,
    extkit::Arg<"single", extkit::InstanceOf<SingleType, true>>,
    extkit::Arg<"upper_bound", StrOrNone>,
    extkit::Arg<"constraint_list", extkit::Exact<&PyList_Type, true>>,
    extkit::Arg<"variance", StrOrNone>, extkit::Arg<"default", StrOrNone>>;

// CTypeVarInfo(term, single[, default=...]).
PyObject* Info_repr(PyObject* o) {
  auto* self = reinterpret_cast<CTypeVarInfo*>(o);
  const char* name = extkit::ShortTypeName(Py_TYPE(o));
  // The bound, the constraints and the variance are not part of the text, so two records that
  // print alike can still differ in them.
  if (self->default_ == Py_None) {
    return PyUnicode_FromFormat("%s(%R, %R)", name, self->term, self->single);
  }
  return PyUnicode_FromFormat("%s(%R, %R, default=%R)", name, self->term, self->single,
                              self->default_);
}

// The object leaves the collector's lists before its fields are cleared, so a collection started
// by a release cannot walk a half-cleared record. InfoAll and not InfoGc is used, as the string
// fields hold references too.
void Info_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  InfoAll::Clear(o);
  Py_TYPE(o)->tp_free(o);
}

// Defines a read-only attribute of the same name as the field. "default" cannot use it, since the
// C++ field needs the trailing underscore of default_, and is written out in full below.
#define TV_MEMBER(name) EXTKIT_READONLY_OBJECT(CTypeVarInfo, name)
PyGetSetDef gInfoGetSet[] = {
    TV_MEMBER(term), TV_MEMBER(single), TV_MEMBER(upper_bound), TV_MEMBER(constraint_list),
    TV_MEMBER(variance),
    {"default", ::extkit::GetMemberObject<CTypeVarInfo, &CTypeVarInfo::default_>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The records of a class or def in every file that defines it, and the classes of
// the values of a resolved set.  Special forms are asked of the special-form slots,
// which answer "none" until those are built.

struct Bound {
  symrec::SplitScopeNameFromSuffixes_fn* split_suffixes = nullptr;
  symrec::FullyScopedForScopeName_fn* fully_scoped_for = nullptr;
  symrec::SpecializeScopeName_fn* specialize_scope_name = nullptr;
  symrec::SpecializeInfoBytes_fn* specialize_info_bytes = nullptr;
  symrec::SingleResolvedInfo_fn* single_resolved = nullptr;
  symrec::CreateSingleResolvedForClass_fn* class_single = nullptr;
  PyObject* class_or_def_only = nullptr;  // kind filter: class, function, method, unbound
  PyObject* lsqb = nullptr;               // "["
};
Bound gBound;

int BindPredicateNames();

// Binds what the definition search needs. The filter is built after the imports, because the
// prefixes are read through pointers that ImportSymrecVariables fills. The predicate names are
// bound as part of this call, so one check in Body covers both.
int BindFindServices() {
  Bound& b = gBound;
  const char* sm = symrec::kModuleName;
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      deduceiterators::ImportShared() < 0 ||
      extkit::Import(sm, symrec::kSplitScopeNameFromSuffixes, b.split_suffixes) < 0 ||
      extkit::Import(sm, symrec::kFullyScopedForScopeName, b.fully_scoped_for) < 0 ||
      extkit::Import(sm, symrec::kSpecializeScopeName, b.specialize_scope_name) < 0 ||
      extkit::Import(sm, symrec::kSpecializeInfoBytes, b.specialize_info_bytes) < 0 ||
      extkit::Import(sm, symrec::kSingleResolvedInfo, b.single_resolved) < 0 ||
      extkit::Import(sm, symrec::kCreateSingleResolvedForClass, b.class_single) < 0) {
    return -1;
  }
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  b.class_or_def_only = sharedlayouts::KindFilter(
      {*v.kClassPrefix, *v.kFunctionPrefix, *v.kMethodPrefix, *v.kUnboundMethodPrefix});
  b.lsqb = PyUnicode_InternFromString("[");
  return b.class_or_def_only && b.lsqb ? BindPredicateNames() : -1;
}

const deduceengine::CDeduceEngine_vtab* EngineMethods(deduceengine::CDeduceEngine* engine) {
  return reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
}

// The record as a method: the same definition's info bytes under the method prefix.
PyObject* AsMethodRecord(symrec::CSingleResolvedInfo* x) {
  // The leading prefix is exchanged and the rest kept. With a prefix length of 2, ten info bytes
  // keep their last eight behind the method prefix. The two prefixes need not be equally long, as
  // the new size is computed from the new one.
  const Py_ssize_t skip = *sharedlayouts::gSymrec.kPrefixLen;
  PyObject* prefix = *sharedlayouts::gSymrec.kMethodPrefix;
  // Without this test the length computed below would be too small or negative for a record
  // shorter than its prefix, and the second memcpy would be given a negative count.
  if (PyBytes_GET_SIZE(x->ibytes) < skip) {
    PyErr_SetString(PyExc_ValueError, "info bytes shorter than their prefix");
    return nullptr;
  }
  Ref ibytes(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(prefix) +
                                                    PyBytes_GET_SIZE(x->ibytes) - skip));
  if (!ibytes) return nullptr;
  char* out = PyBytes_AS_STRING(ibytes.get());
  memcpy(out, PyBytes_AS_STRING(prefix), PyBytes_GET_SIZE(prefix));
  memcpy(out + PyBytes_GET_SIZE(prefix), PyBytes_AS_STRING(x->ibytes) + skip,
         PyBytes_GET_SIZE(x->ibytes) - skip);
  return reinterpret_cast<PyObject*>(x->vtab->Replace(x, ibytes.get(), nullptr));
}

// The definition search: over the records a lookup of the scope's name finds, or over
// `among`, those that a search of the same scope in the same context found.
// `searched`, when given, takes the records its lookup found (a new list); it is left
// alone when nothing was looked up (a special form).
PyObject* SearchDefinitions(Self* self, PyObject* scope_obj, char kind, PyObject* ctx,
                            bool abort_on_class, PyObject* among, PyObject** searched) {
  // Collects the records of one definition from several files. The scope's name is looked up, each
  // record found is filtered by kind and exact name, and the matches are sorted into the primary
  // file's, the one at the scope's own location, and the others. The order of the result says
  // which is which.
  if (!symrec::gShared.scope.IsInstance(scope_obj)) {
    extkit::RaiseNoneAttributeOrExpected(scope_obj, "loc", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(scope_obj);
  // loc and name below are read from the scope without references of their own, so the scope is
  // held while calls that can run Python code are made.
  Ref hold = Ref::borrow(scope_obj);
  PyObject* loc = scope->loc;
  PyObject* name = scope->name;
  // Special forms count as classes.
  const int special = Ops(self)->IsSpecialFormName(self, scope_obj);
  if (special == -2) return nullptr;
  // A special form has no definition to search for: its answer is one made-up class record, or an
  // empty list when classes end the search. Neither `among` nor `searched` is used on this way.
  if (special) {
    if (abort_on_class) return PyList_New(0);
    Ref single(Ops(self)->GetSingleForSpecialFormName(self, name, 0, ctx, nullptr));
    if (!single) return nullptr;
    Ref one(PyList_New(1));
    if (one) PyList_SET_ITEM(one.get(), 0, single.release());
    return one.release();
  }
  // A specialized name is matched without its subscripts; each record found is
  // specialized again with the name, and its scope with the specialized parent.
  const int specialized = PySequence_Contains(name, gBound.lsqb);
  if (specialized < 0) return nullptr;
  Ref match = Ref::borrow(name);
  Ref parent = Ref::borrow(Py_None);
  if (specialized) {
    match.reset(symrec::gShared.RemoveAllScopeNameSubscripts(name));
    if (!match) return nullptr;
    parent.reset(symrec::gShared.ParentScopeName(name));
    if (!parent) return nullptr;
    if (parent.get() != Py_None) {
      const int parent_specialized = PySequence_Contains(parent.get(), gBound.lsqb);
      if (parent_specialized < 0) return nullptr;
      // From here on a parent other than None means a specialized one, which visit uses as its
      // test.
      if (!parent_specialized) parent = Ref::borrow(Py_None);
    }
  }
  if (!gLocCache.IsInstance(self->_fLocCache)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, "GetPrimaryLocation", "CPlaceMemo");
    return nullptr;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  // Needed for the order of the result and for the rule at the end, that records from other files
  // do not count alone.
  Ref primary_loc(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, loc));
  if (!primary_loc) return nullptr;
  Ref iter;
  if (!among) {
    // The lookup asks for the name without its trailing index, so it finds all definitions of that
    // name. The index is compared afterwards in visit, through the match name, which still has it.
    Ref split(gBound.split_suffixes(match.get()));
    if (!split) return nullptr;
    Ref parts[3];
    if (!extkit::UnpackExactly(split.get(), 3, parts)) return nullptr;
    Ref term(reinterpret_cast<PyObject*>(gBound.fully_scoped_for(loc, parts[0].get())));
    if (!term) return nullptr;
    if (!deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
      extkit::RaiseNoneAttributeOrExpected(self->_fEngine, "LookupName", "CDeduceEngine");
      return nullptr;
    }
    auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
    Ref hold_engine = Ref::borrow(self->_fEngine);
    // The filter lets class, function, method and unbound-method records through whatever kind was
    // asked for. The records can therefore be kept in `searched` and used for a search of another
    // kind.
    deduceengine::LookupNameArgs lookup_opt;
    lookup_opt.n = 1;
    lookup_opt.ctx = ctx;
    Ref results(EngineMethods(engine)->LookupName(engine, term.get(), &lookup_opt));
    if (!results) return nullptr;
    deduceengine::SingleIterFromLookupResultsArgs iter_opt;
    iter_opt.n = 2;
    iter_opt.kind_filter = gBound.class_or_def_only;
    iter_opt.ctx = ctx;
    iter.reset(EngineMethods(engine)->SingleIterFromLookupResults(engine, results.get(), &iter_opt));
    if (!iter) return nullptr;
  }

  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  const char class_kind = *v.kClassKind;
  const char method_kind = *v.kMethodKind;
  const char unbound_kind = *v.kUnboundMethodKind;
  // Only for a name with subscripts, and only for the four definition kinds, is a found record
  // rebuilt with the specialized names.
  const bool respecialize = specialized && (kind == *v.kFunctionKind || kind == method_kind ||
                                            kind == unbound_kind || kind == class_kind);
  symrec::DefinedNameMatchesArgs exact;  // neither subscripts nor indices ignored
  // The first match in the primary file and the first at the scope's location have slots of their
  // own. Later matches go to `others` in the order found.
  Ref primary, at_loc;
  Ref others(PyList_New(0));
  if (!others) return nullptr;
  bool aborted = false;
  int loc_is_primary = -1;  // whether the scope's location is its primary: not yet asked
  // Handles one found record: 0 to go on, -1 with an exception. `record` owns whatever `x` points
  // to, and both are changed together when the record is replaced by a converted or specialized
  // one.
  auto visit = [&](PyObject* found) -> int {
    auto* x = reinterpret_cast<symrec::CSingleResolvedInfo*>(found);
    Ref record = Ref::borrow(found);
    // A class of the same name ends the whole search, and the answer is then an empty list even if
    // matching defs were already found.
    if (abort_on_class && x->kind == class_kind) {
      const int same = x->vtab->DefinedNameMatches(x, match.get(), &exact);
      if (same == -2) return -1;
      if (same) {
        aborted = true;
        return 0;
      }
    }
    // A request for methods also takes unbound-method records, which are first turned into method
    // records so that the kind test below lets them through.
    if (kind == method_kind && x->kind == unbound_kind) {
      record.reset(AsMethodRecord(x));
      if (!record) return -1;
      x = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get());
    }
    if (x->kind != kind) return 0;
    const int matches = x->vtab->DefinedNameMatches(x, match.get(), &exact);
    if (matches == -2) return -1;
    if (!matches) return 0;
    // The record found is left as it is and a new one is made, with the info bytes carrying the
    // specialized name and, under a specialized parent, the scope name as well: "Box|0|" becomes
    // "Box|0|[int]" for a method of Box[int].
    if (respecialize) {
      Ref ibytes(gBound.specialize_info_bytes(x->ibytes, name));
      if (!ibytes) return -1;
      Ref scope_name = Ref::borrow(x->scope_name);
      if (parent.get() != Py_None) {
        scope_name.reset(gBound.specialize_scope_name(x->scope_name, parent.get()));
        if (!scope_name) return -1;
      }
      record.reset(reinterpret_cast<PyObject*>(gBound.single_resolved(
          ibytes.get(), x->loc, scope_name.get(), x->conditional, nullptr)));
      if (!record) return -1;
      x = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get());
    }
    const int is_primary = PyObject_RichCompareBool(x->loc, primary_loc.get(), Py_EQ);
    if (is_primary < 0) return -1;
    // The slot takes the first such record. A second one from the primary file goes on to the
    // tests below, where it can fill the other slot if the scope's own location is the primary
    // one.
    if (is_primary && !primary) {
      primary = std::move(record);
      return 0;
    }
    // Locations are equal by URL (a Python test): the primary's test settles this one.
    if (loc_is_primary < 0) {
      loc_is_primary = PyObject_RichCompareBool(loc, primary_loc.get(), Py_EQ);
      if (loc_is_primary < 0) return -1;
    }
    // If the scope or the record is at the primary location, the record is at the scope's location
    // exactly when both are, and no comparison is needed. If neither is, the two locations are
    // compared. At most one more comparison per record is made this way.
    const int is_loc = loc_is_primary || is_primary ? is_primary && loc_is_primary
                                                    : PyObject_RichCompareBool(x->loc, loc, Py_EQ);
    if (is_loc < 0) return -1;
    if (is_loc && !at_loc) {
      at_loc = std::move(record);
      return 0;
    }
    return PyList_Append(others.get(), record.get());
  };
  // The list's size is read at each step and the list is held, since visit can run Python code.
  // Nothing is looked up here, so `searched` stays untouched.
  if (among) {
    if (!PyList_Check(among)) {
      extkit::RaiseExpected("list", among);
      return nullptr;
    }
    Ref hold_among = Ref::borrow(among);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(among) && !aborted; ++i) {
      if (visit(PyList_GET_ITEM(among, i)) < 0) return nullptr;
    }
  } else {
    // Records are kept before they are visited, including those that visit turns down for their
    // kind or name. That is what makes the list usable for a second search of the same scope with
    // another kind.
    Ref kept(searched ? PyList_New(0) : nullptr);
    if (searched && !kept) return nullptr;
    auto keep_and_visit = [&](PyObject* found) -> int {
      if (kept && PyList_Append(kept.get(), found) < 0) return -1;
      return visit(found);
    };
    // The iterator stops as soon as visit sets `aborted`, so an ended search does not read the
    // remaining records.
    if (deduceiterators::ForEachSingle(iter.get(), gSingle.type, keep_and_visit, &aborted) < 0) {
      return nullptr;
    }
    if (searched) *searched = kept.release();
  }
  // Records that are neither in the primary file nor at the scope's location are dropped when no
  // record is: `others` counts only beside at least one of the two.
  if (aborted || (!primary && !at_loc)) return PyList_New(0);
  // The primary file's record first, then the one at the scope's location.
  if (at_loc && PyList_Insert(others.get(), 0, at_loc.get()) < 0) return nullptr;
  if (primary && PyList_Insert(others.get(), 0, primary.get()) < 0) return nullptr;
  // Inserting at the front twice gives the order primary, own location, others, as the primary
  // record goes in last.
  return others.release();
}

// The operation with its optional argument: when none is given, a class of the same name does not
// end the search.
PyObject* FindAllClsOrDefSingles(Self* self, PyObject* scope, char kind, PyObject* ctx,
                                 const AbortOnClassArgs* opt) {
  const bool abort_on_class = extkit::OptGiven(opt, 0) && opt->abort_on_class;
  return SearchDefinitions(self, scope, kind, ctx, abort_on_class, nullptr, nullptr);
}

// Meant for several searches of one scope in one context. The first call passes `among` as null
// and receives the records through `searched`; the next calls pass that list back, say for another
// kind, and skip the lookup. Classes never end the search here, so the kept list is complete.
PyObject* FindAllClsOrDefSinglesAmong(Self* self, PyObject* scope, char kind, PyObject* ctx,
                                      PyObject* among, PyObject** searched) {
  return SearchDefinitions(self, scope, kind, ctx, false, among, searched);
}

// ---------------------------------------------------------------------------
// Questions about records and resolved sets: which records take any value or stand
// for Any, which are specialized tuples, which are stub copies of a primary file's
// definitions, and which classes the values of a set have.

PyObject* ResolvedOf(Self* self, PyObject* term, PyObject* ctx);
deduceengine::CDeduceEngine* EngineOf(Self* self, const char* attr);
int Equal(PyObject* a, PyObject* b);
int InTypingLoc(Self* self, PyObject* loc);
symrec::CSingleResolvedInfo* AsSingle(PyObject* o, const char* attr);

struct PredicateNames {
  PyObject* any_names = nullptr;       // ("Any", "_Any")
  PyObject* anything_names = nullptr;  // ("Any", "_Any", "TypeVar")
  PyObject* tuple_names = nullptr;     // ("tuple", "Tuple")
  PyObject* object_name = nullptr;
  PyObject* any_name = nullptr;
  PyObject* tuple_name = nullptr;
  PyObject* typing_tuple_name = nullptr;
  PyObject* type_name = nullptr;
  PyObject* typing_type_name = nullptr;
};
PredicateNames gPred;

// The tuples are for tests that accept any of several names. The strings are interned because they
// are compared often. One null among them makes the whole call fail.
int BindPredicateNames() {
  PredicateNames& n = gPred;
  n.any_names = Py_BuildValue("(ss)", "Any", "_Any");
  n.anything_names = Py_BuildValue("(sss)", "Any", "_Any", "TypeVar");
  n.tuple_names = Py_BuildValue("(ss)", "tuple", "Tuple");
  n.object_name = PyUnicode_InternFromString("object");
  n.any_name = PyUnicode_InternFromString("Any");
  n.tuple_name = PyUnicode_InternFromString("tuple");
  n.typing_tuple_name = PyUnicode_InternFromString("Tuple");
  n.type_name = PyUnicode_InternFromString("type");
  n.typing_type_name = PyUnicode_InternFromString("Type");
  return n.any_names && n.anything_names && n.tuple_names && n.object_name && n.any_name &&
                 n.tuple_name && n.typing_tuple_name && n.type_name && n.typing_type_name
             ? 0
             : -1;
}

// The location cache, or null with the error of calling `attr` on what the field holds.
placememo::CPlaceMemo* MemoOf(Self* self, const char* attr) {
  // The pointer is borrowed from the field. Callers that make more than one call on it hold the
  // field's object meanwhile.
  if (gLocCache.IsInstance(self->_fLocCache)) {
    return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  }
  extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, attr, "CPlaceMemo");
  return nullptr;
}

// The typing module's location the location cache knows (None when it knows none).
PyObject* TypingLocOf(Self* self) {
  placememo::CPlaceMemo* memo = MemoOf(self, "GetTypingLoc");
  if (!memo) return nullptr;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  return placememo::MethodsOf(memo)->GetTypingLoc(memo);
}

// The global scope of the typing module.
PyObject* TypingGlobalScopeOf(Self* self) {
  // The location can be None, when the location cache knows no typing module, and is passed on to
  // GlobalScope as it is.
  Ref loc(TypingLocOf(self));
  if (!loc) return nullptr;
  return reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get()));
}

// Any negative answer of the location cache becomes -2, the failure value of the tests in the
// operation table. InTypingLoc uses -1 instead, and IsTypingLocOf translates between the two.
int IsBuiltinLocOf(Self* self, PyObject* loc) {
  placememo::CPlaceMemo* memo = MemoOf(self, "IsBuiltinLoc");
  if (!memo) return -2;
  const int r = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc);
  return r < 0 ? -2 : r;
}

int IsTypingLocOf(Self* self, PyObject* loc) {
  const int r = InTypingLoc(self, loc);
  return r < 0 ? -2 : r;
}

// IsInstance with include_literals and a class name (a str or a tuple of them).
int IsInstanceOf(symrec::CSingleResolvedInfo* s, int include_literals, PyObject* cls_name) {
  // In the optional-argument records n says how many fields are given, counted from the first. A
  // field that is set while n is too small is treated as not given, so both must be changed
  // together.
  symrec::IsInstanceArgs a;
  a.n = 2;
  a.include_literals = include_literals;
  a.cls_name = cls_name;
  return s->vtab->IsInstance(s, &a);
}

// The typing stub declares some names only as placeholders ("X = object()"): a
// top-level name of a typing location other than the typing module's own whose every
// entry but attribute reads and writes is that text.
int AllEntriesArePlaceholders(deduceiterators::CInfoBytesIter* it) {
  // Reads entries until one settles the answer. "object()" and attribute reads and writes go on,
  // anything else, or an entry without info bytes, gives 0. A name without entries reaches the end
  // at once and gives 1.
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  PyObject* exhausted = *deduceiterators::gShared.kExhaustedIterValue;
  auto has_prefix = [](std::string_view b, PyObject* prefix) {
    return b.starts_with(std::string_view(PyBytes_AS_STRING(prefix), PyBytes_GET_SIZE(prefix)));
  };
  for (;;) {
    // The iterator signals its end with a marker object compared by identity, and null means an
    // exception, so the two cannot be confused.
    Ref triple(it->vtab->GetNext(it));
    if (!triple) return -2;
    if (triple.get() == exhausted) return 1;
    Ref parts[3];
    if (!extkit::UnpackExactly(triple.get(), 3, parts)) return -2;
    PyObject* ibytes = parts[2].get();
    if (ibytes == Py_None) return 0;
    if (!PyBytes_Check(ibytes)) {
      extkit::RaiseExpected("bytes", ibytes);
      return -2;
    }
    const std::string_view b(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes));
    if (has_prefix(b, *v.kGetPrefix) || has_prefix(b, *v.kSetPrefix)) continue;
    if (b != "object()") return 0;
  }
}

int IsTypingPyiDummyVariable(Self* self, PyObject* resolved_name, PyObject* compound_ibytes,
                             PyObject* ctx) {
  // The tests go from the term's location to its scope and leave the entries for last, as reading
  // them needs an iterator from the engine. A name outside a typing location, in the typing module
  // itself or below the top level gives 0 without it.
  if (!gFullyScoped.IsInstance(resolved_name)) {
    extkit::RaiseNoneAttributeOrExpected(resolved_name, "loc", "CFullyScopedName");
    return -2;
  }
  Ref hold = Ref::borrow(resolved_name);
  auto* name = reinterpret_cast<symrec::CFullyScopedName*>(resolved_name);
  const int typing = IsTypingLocOf(self, name->loc);
  if (typing <= 0) return typing;
  Ref own(TypingLocOf(self));
  if (!own) return -2;
  // The typing module's own file holds the real definitions, so a name there is no placeholder
  // whatever its text.
  const int module_itself = Equal(name->loc, own.get());
  if (module_itself != 0) return module_itself < 0 ? -2 : 0;
  if (!PyUnicode_Check(name->scope_name) || PyUnicode_GET_LENGTH(name->scope_name) != 0) {
    return 0;
  }
  Ref iter(deduceiterators::gShared.InfoBytesIter(
      compound_ibytes, reinterpret_cast<symrec::CScope*>(name->scope), self->_fEngine, ctx,
      nullptr));
  if (!iter) return -2;
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(iter.get());
  const int answer = AllEntriesArePlaceholders(it);
  // Handed back however the walk ended; the walk's own failure is the one reported.
  PyObject* raised = answer < 0 ? PyErr_GetRaisedException() : nullptr;
  // Done runs in any case, as the iterator has to be given back. The walk's exception is taken off
  // first, because Done may call Python code, which must not start with an exception set, and is
  // put back afterwards.
  const int done = it->vtab->Done(it);
  if (raised) {
    if (done < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return -2;
  }
  return done < 0 ? -2 : answer;
}

// 1 for a builtin `object` instance, for an instance of the typing module's Any, _Any or TypeVar,
// and for a constructor hint of TypeVar. The location is tested before the name, so a class named
// "Any" in some other file does not count.
int DoesSingleAllowAnything(Self* self, PyObject* single_obj) {
  symrec::CSingleResolvedInfo* s = AsSingle(single_obj, "loc");
  if (!s) return -2;
  Ref hold = Ref::borrow(single_obj);
  const int builtin = IsBuiltinLocOf(self, s->loc);
  if (builtin < 0) return -2;
  if (builtin) {
    // Zero include_literals leaves literals out of the question. A negative answer is passed on as
    // the failure.
    const int object = IsInstanceOf(s, 0, gPred.object_name);
    if (object != 0) return object;
  }
  const int typing = IsTypingLocOf(self, s->loc);
  if (typing <= 0) return typing;
  const int any = IsInstanceOf(s, 0, gPred.anything_names);
  if (any != 0) return any;
  const int hint = s->vtab->IsTypeHint(s);
  if (hint <= 0) return hint;
  constexpr std::string_view kTypeVar = "TypeVar|0|";
  const Py_ssize_t skip = *sharedlayouts::gSymrec.kPrefixLen;
  const std::string_view b(PyBytes_AS_STRING(s->ibytes), PyBytes_GET_SIZE(s->ibytes));
  // The length is compared first because substr throws when its start lies past the end.
  return b.size() >= static_cast<size_t>(skip) && b.substr(skip).starts_with(kTypeVar);
}

// 1 as soon as a member of `resolved` (a set of records, or None for none) stands for
// Any without resolving further, 0, -2 failure.
int AnyMemberIsAny(Self* self, PyObject* resolved, PyObject* ctx) {
  // The zero for can_resolve keeps the questions about the members from resolving further.
  // IsSingleResolvedAny calls this function after one resolution, so hints that lead to hints end
  // here.
  if (resolved == Py_None) return 0;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -2;
  // PyIter_Next gives null both at the end and on failure, so the exception state is looked at
  // after the loop. The other iterator loops here follow the same pattern.
  while (Ref member{PyIter_Next(it.get())}) {
    if (!gSingle.IsInstance(member.get())) {
      extkit::RaiseExpected("CSingleResolvedInfo", member.get());
      return -2;
    }
    const int any = Ops(self)->IsSingleResolvedAny(self, member.get(), 0, ctx);
    if (any != 0) return any < 0 ? -2 : 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

// A record that is no hint is judged by its location and name. A hint is judged by its text, and
// if the text alone does not settle it and can_resolve allows, by what the text resolves to in the
// record's own scope.
int IsSingleResolvedAny(Self* self, PyObject* single_obj, int can_resolve, PyObject* ctx) {
  symrec::CSingleResolvedInfo* s = AsSingle(single_obj, "IsTypeHint");
  if (!s) return -2;
  Ref hold = Ref::borrow(single_obj);
  const int hint = s->vtab->IsTypeHint(s);
  if (hint < 0) return -2;
  if (!hint) {
    const int typing = IsTypingLocOf(self, s->loc);
    if (typing <= 0) return typing;
    const int named = s->vtab->IsInstanceWithName(s, gPred.any_names);
    if (named != 0) return named;
    // Covers definitions of Any that are special forms: the form's name is compared with "Any"
    // after the plain instance test has said no.
    Ref name(Ops(self)->GetSpecialFormName(self, single_obj, 0, ctx));
    if (!name) return -2;
    if (!PyUnicode_Check(name.get())) return 0;
    return PyUnicode_Compare(name.get(), gPred.any_name) == 0;
  }
  Ref bytes(s->vtab->GetTypeHintBytes(s));
  if (!bytes) return -2;
  if (!PyBytes_Check(bytes.get())) {
    extkit::RaiseExpected("bytes", bytes.get());
    return -2;
  }
  const std::string_view text(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  PyObject* dot_any = *sharedlayouts::gSymrec.kTypingModuleSymbolDotAny;
  // The explicit spelling of the typing module's Any counts in any file and is compared before the
  // location is asked for.
  if (text == std::string_view(PyBytes_AS_STRING(dot_any), PyBytes_GET_SIZE(dot_any))) return 1;
  const int typing = IsTypingLocOf(self, s->loc);
  if (typing < 0) return -2;
  // The bare word "Any" is taken for the typing module's own at the top level of a typing
  // location. Elsewhere the same word could be another definition and has to be resolved.
  if (typing && PyUnicode_Check(s->scope_name) && PyUnicode_GET_LENGTH(s->scope_name) == 0) {
    return text == "Any";
  }
  if (!can_resolve) return 0;
  if (!symrec::gShared.scope.IsInstance(s->scope)) {
    extkit::RaiseNoneAttributeOrExpected(s->scope, "ExprIn", "CScope");
    return -2;
  }
  // The hint's bytes are turned into text and read in the scope the record was found in, where the
  // names used by the hint have their meaning.
  Ref expr(textkit::gShared.AsStr(bytes.get(), nullptr));
  if (!expr) return -2;
  auto* scope = reinterpret_cast<symrec::CScope*>(s->scope);
  Ref term(reinterpret_cast<PyObject*>(scope->vtab->ExprIn(scope, expr.get(), nullptr)));
  if (!term) return -2;
  Ref resolved(ResolvedOf(self, term.get(), ctx));
  if (!resolved) return -2;
  return AnyMemberIsAny(self, resolved.get(), ctx);
}

// An unresolved term, whose set is None, gives 0.
int IsAny(Self* self, PyObject* term, PyObject* ctx) {
  Ref resolved(ResolvedOf(self, term, ctx));
  if (!resolved) return -2;
  return AnyMemberIsAny(self, resolved.get(), ctx);
}

// Both questions go through the table, so a subclass that redefines IsAny or IsTypeVar changes
// this answer too. The type-variable test runs when the term is not Any.
int IsAnything(Self* self, PyObject* term, PyObject* ctx) {
  const int any = Ops(self)->IsAny(self, term, ctx);
  if (any != 0) return any < 0 ? -2 : 1;
  const int type_var = Ops(self)->IsTypeVar(self, term, ctx, nullptr);
  return type_var < 0 ? -2 : type_var;
}

// Asks for a tuple value whose item types are known. An instance of "tuple|0|[int,str]" gives 1,
// one of plain "tuple|0|" gives 0 because its class scope is not specialized. Tuple literals are
// included by the first argument of the name test.
int IsSpecializedTupleInstanceSingle(Self* self, PyObject* single_obj) {
  symrec::CSingleResolvedInfo* s = AsSingle(single_obj, "IsInstance");
  if (!s) return -2;
  Ref hold = Ref::borrow(single_obj);
  const int tuple = IsInstanceOf(s, 1, gPred.tuple_names);
  if (tuple <= 0) return tuple;
  Ref cls_obj(s->vtab->GetClassScope(s));
  if (!cls_obj) return -2;
  if (!symrec::gShared.scope.IsInstance(cls_obj.get())) return 0;
  auto* cls = reinterpret_cast<symrec::CScope*>(cls_obj.get());
  const int specialized = cls->vtab->IsSpecialized(cls);
  if (specialized <= 0) return specialized;
  // The class name carries an index and subscripts, as in "tuple|0|[int]", so both are ignored
  // when it is compared with the plain name.
  symrec::NameMatchesArgs loose;
  loose.n = 2;
  loose.ignore_index = 1;
  loose.ignore_subscripts = 1;
  const int builtin = IsBuiltinLocOf(self, cls->loc);
  if (builtin < 0) return -2;
  if (builtin) return cls->vtab->NameMatches(cls, gPred.tuple_name, &loose);
  const int typing = IsTypingLocOf(self, s->loc);
  if (typing <= 0) return typing;
  return cls->vtab->NameMatches(cls, gPred.typing_tuple_name, &loose);
}

// The name without trailers and the index of the record's defined scope name.
int SplitDefinedName(symrec::CSingleResolvedInfo* s, Ref* parts) {
  // On success parts holds three new references: the plain name, the index and the subscripts, of
  // which the caller here compares the first two.
  Ref defined(s->vtab->GetDefinedScopeName(s));
  if (!defined) return -1;
  Ref split(gBound.split_suffixes(defined.get()));
  if (!split) return -1;
  return extkit::UnpackExactly(split.get(), 3, parts) ? 0 : -1;
}

// Appends `item` to the list under `key` of the ordered map `by_loc`, made on first use.
int AppendUnder(PyObject* by_loc, PyObject* key, PyObject* item) {
  PyObject* list = PyDict_GetItemWithError(by_loc, key);
  if (!list) {
    if (PyErr_Occurred()) return -1;
    Ref made(PyList_New(0));
    if (!made || PyDict_SetItem(by_loc, key, made.get()) < 0) return -1;
    // The dict now holds the list, so the bare pointer stays valid after `made` releases its
    // reference at the end of the block.
    list = made.get();
  }
  return PyList_Append(list, item);
}

// Takes out of the set the records that only repeat a primary file's definition. If a stub and its
// source file both give function "f|0|", the stub's record goes; if the source file's "f|0|" is a
// class, the kinds differ and both stay.
int RemoveRedundantSingles(Self* self, PyObject* resolved) {
  const Py_ssize_t size = PyObject_Length(resolved);
  if (size < 0) return -1;
  // A single record cannot repeat another, so the usual small set costs no location lookups.
  if (size <= 1) return 0;
  placememo::CPlaceMemo* memo = MemoOf(self, "GetPrimaryLocation");
  if (!memo) return -1;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // Secondary records are kept with the primary location of their own.
  Ref primaries(PyDict_New());
  Ref secondaries(PyDict_New());
  if (!primaries || !secondaries) return -1;
  {
    Ref it(PyObject_GetIter(resolved));
    if (!it) return -1;
    while (Ref item{PyIter_Next(it.get())}) {
      symrec::CSingleResolvedInfo* s = AsSingle(item.get(), "IsClass");
      if (!s) return -1;
      // Classes and the three def kinds take part. Instances, hints and other records are never
      // removed, nor do they cause a removal.
      int takes_part = s->kind == *v.kFunctionKind || s->kind == *v.kMethodKind ||
                       s->kind == *v.kUnboundMethodKind;
      if (!takes_part) {
        takes_part = s->vtab->IsClass(s, nullptr);
        if (takes_part < 0) return -1;
      }
      if (!takes_part) continue;
      Ref primary_loc(placememo::MethodsOf(memo)->GetPrimaryLocation(memo, s->loc));
      if (!primary_loc) return -1;
      const int is_primary = Equal(primary_loc.get(), s->loc);
      if (is_primary < 0) return -1;
      if (is_primary) {
        if (AppendUnder(primaries.get(), s->loc, item.get()) < 0) return -1;
        continue;
      }
      // The primary location is kept beside the record, because it is the key under which the
      // second pass looks for a counterpart.
      Ref pair(PyTuple_Pack(2, item.get(), primary_loc.get()));
      if (!pair || AppendUnder(secondaries.get(), s->loc, pair.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* list;
  // The set is changed in this second pass and not while it is being iterated above, which
  // Python's sets do not allow.
  while (PyDict_Next(secondaries.get(), &pos, &key, &list)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* pair = PyList_GET_ITEM(list, i);
      PyObject* item = PyTuple_GET_ITEM(pair, 0);
      // No entry means that nothing from that primary file is in the set, and then the secondary
      // record is the best there is and stays.
      PyObject* candidates = PyDict_GetItemWithError(primaries.get(), PyTuple_GET_ITEM(pair, 1));
      if (!candidates) {
        if (PyErr_Occurred()) return -1;
        continue;
      }
      auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
      Ref mine[3];
      if (SplitDefinedName(s, mine) < 0) return -1;
      Ref hold_candidates = Ref::borrow(candidates);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(candidates); ++j) {
        auto* p = reinterpret_cast<symrec::CSingleResolvedInfo*>(PyList_GET_ITEM(candidates, j));
        if (p->kind != s->kind) continue;
        Ref theirs[3];
        if (SplitDefinedName(p, theirs) < 0) return -1;
        // The name and the index must both agree: "f|0|" and "f|1|" are two definitions of one
        // name, and the second is no copy of the first.
        int same = Equal(mine[0].get(), theirs[0].get());
        if (same > 0) same = Equal(mine[1].get(), theirs[1].get());
        if (same < 0) return -1;
        if (!same) continue;
        // The same set object the caller passed is changed. One counterpart is enough, so the
        // search for this record ends.
        if (PySet_Discard(resolved, item) < 0) return -1;
        break;
      }
    }
  }
  return 0;
}

// The class record of the single's class, or of what `typing_type_semantics` makes
// its type: None when it adds nothing.
PyObject* TypeOfSingle(Self* self, PyObject* item, PyObject* ctx, bool typing_semantics) {
  // With typing semantics the literal 3 has the type Literal[3] and a class C the type Type[C];
  // without them they have int and the builtin type. Other instances give their class in both
  // cases.
  if (!gSingle.IsInstance(item)) {
    extkit::RaiseExpected("CSingleResolvedInfo", item);
    return nullptr;
  }
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
  // A record without a Literal hint, or a location cache without a typing location, goes on to the
  // plain treatment below.
  if (typing_semantics) {
    Ref hint(Ops(self)->_GetLiteralHintForSingle(self, item, ctx));
    if (!hint) return nullptr;
    if (hint.get() != Py_None) {
      Ref typing_loc(TypingLocOf(self));
      if (!typing_loc) return nullptr;
      if (typing_loc.get() != Py_None) {
        symrec::CreateSingleResolvedForClassArgs named;
        named.n = 1;
        named.arg1 = hint.get();
        return gBound.class_single(typing_loc.get(), &named);
      }
    }
  }
  // Literals are asked for apart from other instances. Either answer leads to the record's class
  // scope, from which the class record is made.
  int typed = single->vtab->IsLiteral(single);
  if (typed == -2) return nullptr;
  if (!typed) {
    typed = single->vtab->IsInstance(single, nullptr);
    if (typed == -2) return nullptr;
  }
  if (typed) {
    Ref cls_scope(single->vtab->GetClassScope(single));
    if (!cls_scope) return nullptr;
    if (cls_scope.get() == Py_None) {
      extkit::RaiseNoneAttribute("loc");
      return nullptr;
    }
    return gBound.class_single(cls_scope.get(), nullptr);
  }
  const int cls = single->vtab->IsClass(single, nullptr);
  if (cls == -2) return nullptr;
  // What is neither a value nor a class, such as a def, adds nothing to the types.
  if (!cls) Py_RETURN_NONE;
  if (!typing_semantics) {
    auto* engine = EngineOf(self, "_fLocCache");
    if (!engine) return nullptr;
    PyObject* cache = engine->_fLocCache;
    if (!gLocCache.IsInstance(cache)) {
      extkit::RaiseNoneAttributeOrExpected(cache, "GetBuiltinLoc", "CPlaceMemo");
      return nullptr;
    }
    Ref hold_cache = Ref::borrow(cache);
    auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(cache);
    Ref builtins(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
    if (!builtins) return nullptr;
    // Without a builtins location there is no record for `type`, so the class is left out of the
    // answer and no error is raised.
    if (builtins.get() == Py_None) Py_RETURN_NONE;
    symrec::CreateSingleResolvedForClassArgs named;
    named.n = 1;
    named.arg1 = gPred.type_name;
    return gBound.class_single(builtins.get(), &named);
  }
  // The class is written as a term of its own location, so that SpecialFormScope can prefix it for
  // the typing module's scope. For a class C this gives a scope named "Type|0|[...]" with C's
  // prefixed name inside.
  Ref defined(single->vtab->GetDefinedScopeName(single));
  if (!defined) return nullptr;
  Ref expr(reinterpret_cast<PyObject*>(gBound.fully_scoped_for(single->loc, defined.get())));
  if (!expr) return nullptr;
  Ref terms(PyList_New(1));
  if (!terms) return nullptr;
  PyList_SET_ITEM(terms.get(), 0, expr.release());
  Ref scope(Ops(self)->SpecialFormScope(self, gPred.typing_type_name, terms.get(), ctx));
  if (!scope) return nullptr;
  // The second read is skipped when the first failed, so the test of `name` covers both.
  Ref loc(PyObject_GetAttrString(scope.get(), "loc"));
  Ref name(loc ? PyObject_GetAttrString(scope.get(), "name") : nullptr);
  if (!name) return nullptr;
  symrec::CreateSingleResolvedForClassArgs named;
  named.n = 1;
  named.arg1 = name.get();
  return gBound.class_single(loc.get(), &named);
}

// Typing semantics apply unless the caller gives the flag as false. The types are collected in a
// set, so many values of one class give one record, and a frozenset is returned.
PyObject* GetTypeOfResolved(Self* self, PyObject* val_resolved, PyObject* ctx,
                            const TypeSemanticsArgs* opt) {
  const bool typing_semantics = !extkit::OptGiven(opt, 0) || opt->typing_type_semantics;
  Ref types(PySet_New(nullptr));
  if (!types) return nullptr;
  auto add_type_of = [&](PyObject* item) -> int {
    Ref type(TypeOfSingle(self, item, ctx, typing_semantics));
    if (!type) return -1;
    return type.get() == Py_None ? 0 : PySet_Add(types.get(), type.get());
  };
  // Exact lists and tuples are read by index without an iterator. Each item is held while it is
  // worked on, and the size is read anew each time, since the calls could change a list.
  if (PyList_CheckExact(val_resolved) || PyTuple_CheckExact(val_resolved)) {
    Ref hold = Ref::borrow(val_resolved);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(val_resolved); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(val_resolved, i));
      if (add_type_of(item.get()) < 0) return nullptr;
    }
  } else {
    Ref it(PyObject_GetIter(val_resolved));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
      if (add_type_of(item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyFrozenSet_New(types.get());
}

// ---------------------------------------------------------------------------
// Expression prefixing: subscript texts are written in one scope and read in another,
// so each symbol that would be looked up in the wrong place gets an explicit
// location-and-scope prefix.  Builtins, constants, names of the typing module and
// texts already prefixed stay as they are or have their prefix adapted.

struct PrefixServices {
  symrec::PrefixExprWithLocationAndScope_fn* prefix_expr = nullptr;
  symrec::FindExplicitLocationAndScope_fn* find_explicit = nullptr;
  symrec::SplitTrailers_fn* split_trailers = nullptr;
  symrec::SplitSubscripts_fn* split_subscripts = nullptr;
  symrec::IsWrappedInParens_fn* is_wrapped = nullptr;
  symrec::NonNestedSplit_fn* non_nested_split = nullptr;
  symrec::NonNestedSplitUnicode_fn* non_nested_split_unicode = nullptr;
  symrec::FullyScopedName_fn* fully_scoped = nullptr;
  symrec::ObjectForStringLiteral_fn* string_literal = nullptr;
  PyObject* constant_literal = nullptr;  // symrec.ObjectForConstantLiteral
  PyObject* tokenize = nullptr;          // _quickget.Tokenize
  PyObject* token_type = nullptr;        // _quickget.GetTokenType
  PyObject* loc = nullptr;
  PyObject* name = nullptr;
  PyObject* scope = nullptr;
  PyObject* expr_in = nullptr;
  PyObject* resolved = nullptr;
  PyObject* whole_expr = nullptr;
  PyObject* details_store = nullptr;
  PyObject* get_class_details = nullptr;
  PyObject* defined_scope = nullptr;
  PyObject* typing_dot = nullptr;   // "()."
  PyObject* comma = nullptr;
  PyObject* empty = nullptr;
  PyObject* never_prefix = nullptr;  // frozenset of the texts never prefixed
  PyObject* literal_classes = nullptr;  // the classes whose literals make Literal hints
  PyObject* none_name = nullptr;
  PyObject* str_name = nullptr;
  bool debug = false;                // the interpreter's __debug__ at load
};
PrefixServices gPx;

// Fills gPx. Some services are C functions imported from the symbol-record module, others Python
// callables or strings kept for the life of the process. Body stops the load if any of them is
// missing.
int BindPrefixServices() {
  PrefixServices& p = gPx;
  const char* sm = symrec::kModuleName;
  if (extkit::Import(sm, symrec::kPrefixExprWithLocationAndScope, p.prefix_expr) < 0 ||
      extkit::Import(sm, symrec::kFindExplicitLocationAndScope, p.find_explicit) < 0 ||
      extkit::Import(sm, symrec::kSplitTrailers, p.split_trailers) < 0 ||
      extkit::Import(sm, symrec::kSplitSubscripts, p.split_subscripts) < 0 ||
      extkit::Import(sm, symrec::kIsWrappedInParens, p.is_wrapped) < 0 ||
      extkit::Import(sm, symrec::kNonNestedSplit, p.non_nested_split) < 0 ||
      extkit::Import(sm, symrec::kNonNestedSplitUnicode, p.non_nested_split_unicode) < 0 ||
      extkit::Import(sm, symrec::kFullyScopedName, p.fully_scoped) < 0 ||
      extkit::Import(sm, symrec::kObjectForStringLiteral, p.string_literal) < 0 ||
      textkit::ImportShared() < 0) {
    return -1;
  }
  Ref sym(PyImport_ImportModule(sm));
  if (!sym) return -1;
  p.constant_literal = PyObject_GetAttrString(sym.get(), "ObjectForConstantLiteral");
  if (!p.constant_literal) return -1;
  Ref quick(PyImport_ImportModule("pysource._quickget"));
  if (!quick) return -1;
  p.tokenize = PyObject_GetAttrString(quick.get(), "Tokenize");
  p.token_type = p.tokenize ? PyObject_GetAttrString(quick.get(), "GetTokenType") : nullptr;
  if (!p.token_type) return -1;
  for (auto [slot, text] : {std::pair{&p.loc, "loc"}, {&p.name, "name"}, {&p.scope, "scope"},
                            {&p.expr_in, "ExprIn"}, {&p.resolved, "resolved"},
                            {&p.whole_expr, "fWholeExpr"}, {&p.details_store, "_fDetailsStore"},
                            {&p.get_class_details, "GetClassDetails"},
                            {&p.defined_scope, "fDefinedScope"}, {&p.typing_dot, "()."},
                            {&p.comma, ","}, {&p.empty, ""}}) {
    *slot = PyUnicode_InternFromString(text);
    if (!*slot) return -1;
  }
  // An empty list display (the parameters of Callable[[], R]) names nothing either.
  Ref never(Py_BuildValue("(sssssss)", "None", "None|0|", "True", "False", "", "...", "[]"));
  if (!never) return -1;
  p.never_prefix = PyFrozenSet_New(never.get());
  if (!p.never_prefix) return -1;
  p.literal_classes = Py_BuildValue("(sssss)", "int", "bool", "str", "bytes", "None");
  p.none_name = PyUnicode_InternFromString("None");
  p.str_name = PyUnicode_InternFromString("str");
  if (!p.literal_classes || !p.none_name || !p.str_name) return -1;
  // A missing or unusable __debug__ counts as false. The flag decides whether GetMatchingLiterals
  // prints a line for text it cannot read, and has no effect on results.
  PyObject* debug = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
  p.debug = debug && PyObject_IsTrue(debug) == 1;
  return 0;
}

PyObject* Attr(PyObject* o, PyObject* name) { return PyObject_GetAttr(o, name); }

// The text taken in `scope`: scope.ExprIn(text), a scope's own without the call.
PyObject* TakenIn(PyObject* scope, PyObject* text) {
  // The test is for the exact type: an instance of a subclass may have an ExprIn of its own, so it
  // is called by name.
  if (!Py_IS_TYPE(scope, symrec::gShared.scope.type)) {
    return PyObject_CallMethodOneArg(scope, gPx.expr_in, text);
  }
  return reinterpret_cast<PyObject*>(
      symrec::CScope_ExprIn(reinterpret_cast<symrec::CScope*>(scope), text));
}

// The pointer is borrowed from the field; `attr` only shapes the error message for a field that
// holds None or something else.
deduceengine::CDeduceEngine* EngineOf(Self* self, const char* attr) {
  if (!deduceengine::gShared.engine.IsInstance(self->_fEngine)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fEngine, attr, "CDeduceEngine");
    return nullptr;
  }
  return reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
}

// 1 when the location is one of the typing module's, 0, -1 failure.
int InTypingLoc(Self* self, PyObject* loc) {
  // Unlike the table's tests this gives -1 on failure, so callers that answer -2 have to translate
  // it.
  if (!gLocCache.IsInstance(self->_fLocCache)) {
    extkit::RaiseNoneAttributeOrExpected(self->_fLocCache, "IsTypingLoc", "CPlaceMemo");
    return -1;
  }
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  Ref hold = Ref::borrow(self->_fLocCache);
  const int typing = placememo::MethodsOf(memo)->IsTypingLoc(memo, loc);
  return typing < 0 ? -1 : typing;
}

// The record `o`, or null with the error of reading `attr` of something else.
symrec::CSingleResolvedInfo* AsSingle(PyObject* o, const char* attr) {
  if (gSingle.IsInstance(o)) return reinterpret_cast<symrec::CSingleResolvedInfo*>(o);
  extkit::RaiseNoneAttributeOrExpected(o, attr, "CSingleResolvedInfo");
  return nullptr;
}

// The `resolved` set of the term resolved under ctx.
PyObject* ResolvedOf(Self* self, PyObject* term, PyObject* ctx) {
  // The result can be None, which means that nothing was resolved and is not the same as an empty
  // set. Every caller has to deal with it before iterating.
  auto* engine = EngineOf(self, "ResolveToResult");
  if (!engine) return nullptr;
  Ref hold = Ref::borrow(self->_fEngine);
  deduceengine::CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  Ref result(EngineMethods(engine)->ResolveToResult(engine, term, &opt));
  return result ? Attr(result.get(), gPx.resolved) : nullptr;
}

// 1 when the term's name resolves only to a builtin from its scope, 0, -1 failure.
int NameIsBuiltin(Self* self, PyObject* term, PyObject* ctx) {
  auto* engine = EngineOf(self, "IsNameBuiltin");
  if (!engine) return -1;
  Ref hold = Ref::borrow(self->_fEngine);
  const int r = EngineMethods(engine)->IsNameBuiltin(engine, term, ctx);
  return r < 0 ? -1 : r;
}

// A None location gives a prefix with the scope name alone, which is what a reader in the same
// file needs.
PyObject* PrefixWith(PyObject* expr, PyObject* loc, PyObject* scope_name) {
  return gPx.prefix_expr(expr, loc, scope_name, nullptr);
}

// 1 when a and b compare equal, 0, -1 failure.
int Equal(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

PyObject* PrefixSingleNotLiteral(Self* self, PyObject* term, PyObject* to_scope, PyObject* ctx) {
  InLiteralArgs plain;
  plain.n = 1;
  return Ops(self)->_PrefixSingleExpr(self, term, to_scope, ctx, &plain);
}

// Inside a Literal subscript only names that stand for values are rewritten; a member
// of a class is written in the class body's scope.
PyObject* PrefixLiteralExpr(Self* self, PyObject* scoped_expr, PyObject* text, PyObject* scope,
                            PyObject* to_scope, PyObject* ctx) {
  // Text that is no dotted name, such as 3 or 'a', is a plain value and is returned unchanged. For
  // "Color.RED" the parent "Color" is resolved to its class details and "RED" is then read in the
  // class body's scope, from which it is prefixed.
  symrec::_CExprOps* ops = *sharedlayouts::gSymrec.exprops;
  const int dotted = ops->vtab->IsDottedName(ops, text, nullptr);
  if (dotted < 0) return nullptr;
  if (!dotted) return Py_NewRef(text);
  Ref split(symrec::gShared.ParentAndLeafScopeNames(text));
  if (!split) return nullptr;
  Ref parts[2];
  if (!extkit::UnpackExactly(split.get(), 2, parts)) return nullptr;
  Ref details = Ref::borrow(Py_None);
  const Py_ssize_t parent_len = PyObject_Length(parts[0].get());
  if (parent_len < 0) return nullptr;
  // A name without a dot has an empty parent. Its details stay None and it is prefixed like any
  // other name.
  if (parent_len > 0) {
    Ref parent(TakenIn(scope, parts[0].get()));
    if (!parent) return nullptr;
    Ref resolved(ResolvedOf(self, parent.get(), ctx));
    if (!resolved) return nullptr;
    Ref store(Attr(self->_fEngine, gPx.details_store));
    if (!store) return nullptr;
    details.reset(PyObject_CallMethodObjArgs(store.get(), gPx.get_class_details, resolved.get(),
                                             ctx, nullptr));
    if (!details) return nullptr;
  }
  // Also taken when the parent resolves to no class, for instance a module: the whole expression
  // is then prefixed from the scope it was written in.
  if (details.get() == Py_None) return PrefixSingleNotLiteral(self, scoped_expr, to_scope, ctx);
  Ref body(Attr(details.get(), gPx.defined_scope));
  if (!body) return nullptr;
  Ref member(TakenIn(body.get(), parts[1].get()));
  if (!member) return nullptr;
  return PrefixSingleNotLiteral(self, member.get(), to_scope, ctx);
}

// An explicit prefix in N adapted to the target: a new text, or null with no
// exception when N carries none (the caller goes on with N).
PyObject* AdaptExplicitPrefix(Self* self, PyObject* text, PyObject* scope_loc, PyObject* to_loc,
                              PyObject* to_name, int same_loc) {
  // The cases are: another file's location stays; the target's own location is dropped, and so is
  // the scope name if it is the target's; a prefix without location stays within one file, or
  // loses a scope name equal to the target's; and it gains the source's location when the file
  // changes.
  symrec::FindExplicitLocationAndScopeArgs where;
  where.n = 3;
  where.start = 1;
  where.end = -1;
  where.loc_cache = self->_fLocCache;
  Ref found(gPx.find_explicit(text, &where));
  if (!found) return nullptr;
  Ref parts[3];
  if (!extkit::UnpackExactly(found.get(), 3, parts)) return nullptr;
  PyObject* loc = parts[0].get();
  PyObject* scope_name = parts[1].get();
  PyObject* rest = parts[2].get();
  // Null without an exception is the answer "no explicit prefix", so the caller must look at
  // PyErr_Occurred before it treats null as a failure.
  if (rest == Py_None || (loc == Py_None && scope_name == Py_None)) return nullptr;
  auto rest_if_named = [&](PyObject* otherwise) -> PyObject* {
    const int same = Equal(scope_name, to_name);
    if (same < 0) return nullptr;
    return Py_NewRef(same ? rest : otherwise);
  };
  if (loc != Py_None) {
    const int here = Equal(loc, to_loc);
    if (here < 0) return nullptr;
    // The prefix already names a file other than the target's and reads the same from anywhere, so
    // it is not touched.
    if (!here) return Py_NewRef(text);
    const int same = Equal(scope_name, to_name);
    if (same < 0) return nullptr;
    return same ? Py_NewRef(rest) : PrefixWith(rest, Py_None, scope_name);
  }
  // With no location in the prefix, the file is the one the text was written in. Inside that file
  // the scope name is enough, while a reader in another file needs scope_loc added.
  if (same_loc) return rest_if_named(text);
  return PrefixWith(rest, scope_loc, scope_name);
}

// Rewrites one expression so that it means in to_scope what it means in its own scope. Texts that
// need no change leave by the early returns; a builtin name stays bare and has its subscripts
// rewritten; the rest gets a prefix from the source scope.
PyObject* PrefixSingleExpr(Self* self, PyObject* scoped_expr, PyObject* to_scope, PyObject* ctx,
                           const InLiteralArgs* opt) {
  if (!gFullyScoped.IsInstance(scoped_expr)) {
    extkit::RaiseNoneAttributeOrExpected(scoped_expr, "name", "CFullyScopedName");
    return nullptr;
  }
  Ref hold = Ref::borrow(scoped_expr);
  auto* term = reinterpret_cast<symrec::CFullyScopedName*>(scoped_expr);
  Ref text = Ref::borrow(term->name);
  if (!PyUnicode_Check(text.get())) {
    extkit::RaiseExpected("str", text.get());
    return nullptr;
  }
  if (PyUnicode_GET_LENGTH(text.get()) == 0) return text.release();
  const int never = PySet_Contains(gPx.never_prefix, text.get());
  if (never < 0) return nullptr;
  if (never) return text.release();
  Ref scope = Ref::borrow(term->scope);
  // Decided before the tests for typing names and equal scopes, because inside Literal[...] most
  // items are values and must not be looked up as names.
  if (extkit::OptGiven(opt, 0) && opt->in_literal) {
    return PrefixLiteralExpr(self, scoped_expr, text.get(), scope.get(), to_scope, ctx);
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  // Compares the first three characters only. A dotted name behind "()." belongs to the typing
  // module, so "().Optional" reads the same in every scope and is returned as it is.
  if (PyUnicode_Tailmatch(text.get(), gPx.typing_dot, 0, 3, -1) == 1) {
    symrec::_CExprOps* ops = *sharedlayouts::gSymrec.exprops;
    symrec::ExprRangeArgs after;
    after.n = 1;
    after.start = 3;
    const int dotted = ops->vtab->IsDottedName(ops, text.get(), &after);
    if (dotted < 0) return nullptr;
    if (dotted) return text.release();
  }
  const int same_scope = Equal(to_scope, scope.get());
  if (same_scope < 0) return nullptr;
  // Reading the text in its own scope needs no prefix, and this return also spares the lookups
  // below.
  if (same_scope) return text.release();
  // Each read depends on the one before, so one test of the last reference covers a failure of any
  // of the four.
  Ref to_loc(Attr(to_scope, gPx.loc));
  Ref to_name(to_loc ? Attr(to_scope, gPx.name) : nullptr);
  Ref scope_loc(to_name ? Attr(scope.get(), gPx.loc) : nullptr);
  Ref scope_name(scope_loc ? Attr(scope.get(), gPx.name) : nullptr);
  if (!scope_name) return nullptr;
  const int same_loc = Equal(to_loc.get(), scope_loc.get());
  if (same_loc < 0) return nullptr;

  const int wrapped = gPx.is_wrapped(text.get());
  if (wrapped < 0) return nullptr;
  // An explicit prefix opens with "(:". The length test comes first so that the second character
  // exists when it is read.
  if (wrapped && length > 1 && PyUnicode_READ_CHAR(text.get(), 1) == ':') {
    PyObject* adapted = AdaptExplicitPrefix(self, text.get(), scope_loc.get(), to_loc.get(),
                                            to_name.get(), same_loc);
    if (adapted || PyErr_Occurred()) return adapted;
  }

  Ref trailers(gPx.split_trailers(text.get()));
  if (!trailers) return nullptr;
  Ref base, subscripts;
  const Py_ssize_t count = trailers.get() == Py_None ? 0 : PyObject_Length(trailers.get());
  if (count < 0) return nullptr;
  // One trailer part is a bare name such as "int". Two parts can be a name and its subscript,
  // "list[Foo]" giving "list" and "[Foo]". All other shapes leave `base` unset and get a prefix in
  // front of the whole text.
  if (count == 1) {
    base = Ref::borrow(scoped_expr);
  } else if (count == 2) {
    Ref second(PySequence_GetItem(trailers.get(), 1));
    if (!second) return nullptr;
    const Py_ssize_t n = PyObject_Length(second.get());
    if (n < 0) return nullptr;
    // The second part must be a bracketed one: a call or an attribute behind the name does not
    // count as subscripts.
    if (n >= 2 && PyUnicode_Check(second.get()) && PyUnicode_READ_CHAR(second.get(), 0) == '[' &&
        PyUnicode_READ_CHAR(second.get(), n - 1) == ']') {
      Ref first(PySequence_GetItem(trailers.get(), 0));
      if (!first) return nullptr;
      base.reset(TakenIn(scope.get(), first.get()));
      if (!base) return nullptr;
      subscripts = std::move(second);
    }
  }
  if (base) {
    int builtin = NameIsBuiltin(self, base.get(), ctx);
    if (builtin < 0) return nullptr;
    Ref base_name(Attr(base.get(), gPx.name));
    if (!base_name) return nullptr;
    // The name has to mean the builtin in both scopes. If the target scope defines its own `list`,
    // the bare word would be read as that one, and the text is prefixed below.
    if (builtin) {
      Ref there(TakenIn(to_scope, base_name.get()));
      if (!there) return nullptr;
      builtin = NameIsBuiltin(self, there.get(), ctx);
      if (builtin < 0) return nullptr;
    }
    if (builtin) {
      if (!subscripts) return base_name.release();
      // The subscripts are rewritten by themselves, since they can name things that are not
      // builtin: in "list[Foo]" the word list stays and Foo is prefixed.
      PrefixSubscriptsArgs from;
      from.n = 2;
      from.from_scope = scope.get();
      from.in_literal = 0;
      Ref rest(Ops(self)->_PrefixSubscripts(self, subscripts.get(), to_scope, ctx, &from));
      if (!rest) return nullptr;
      return PyUnicode_Concat(base_name.get(), rest.get());
    }
  }
  // Within one file the scope name alone identifies the source scope, so the location is left out.
  return PrefixWith(text.get(), same_loc ? Py_None : scope_loc.get(), scope_name.get());
}

// "[" + the texts joined by "," + "]".
PyObject* BracketedJoin(PyObject* texts) {
  // An empty list gives "[]". The texts must be strings, or the join raises.
  Ref joined(PyUnicode_Join(gPx.comma, texts));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("[%U]", joined.get());
}

PyObject* PrefixSubscripts(Self* self, PyObject* trailer, PyObject* to_scope, PyObject* ctx,
                           const PrefixSubscriptsArgs* opt) {
  // Without a from_scope the trailer is taken to be written where the whole expression under
  // resolution stands, which the context knows.
  Ref from = Ref::borrow(extkit::OptGiven(opt, 0) ? opt->from_scope : Py_None);
  const int in_literal = extkit::OptGiven(opt, 1) && opt->in_literal;
  if (from.get() == Py_None) {
    Ref whole(Attr(ctx, gPx.whole_expr));
    if (!whole) return nullptr;
    from.reset(Attr(whole.get(), gPx.scope));
    if (!from) return nullptr;
  }
  const int same = Equal(to_scope, from.get());
  if (same < 0) return nullptr;
  // The trailer comes back as it was, blanks included. The rewritten form below is joined with
  // bare commas, so the same subscripts can be spelled in two ways depending on the scopes.
  if (same) return Py_NewRef(trailer);
  Ref items(gPx.split_subscripts(trailer, nullptr));
  if (!items) return nullptr;
  Ref texts(PySequence_List(items.get()));
  if (!texts) return nullptr;
  InLiteralArgs literal;
  literal.n = 1;
  literal.in_literal = in_literal;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(texts.get(), i);
    if (!PyUnicode_Check(item)) {
      extkit::RaiseExpected("str", item);
      return nullptr;
    }
    // An empty item names nothing and keeps its place in the list.
    if (PyUnicode_GET_LENGTH(item) == 0) continue;
    Ref term(TakenIn(from.get(), item));
    if (!term) return nullptr;
    PyObject* text = Ops(self)->_PrefixSingleExpr(self, term.get(), to_scope, ctx, &literal);
    if (!text) return nullptr;
    // The list takes over the new text and releases the old item, so `item` must not be used after
    // this.
    PyList_SetItem(texts.get(), i, text);
  }
  return BracketedJoin(texts.get());
}

// The prefixed texts of the terms, each read in `to_scope` (or the scope of the
// given expression when `to_scope` is null); empty names stay empty.
PyObject* PrefixedTerms(Self* self, PyObject* terms, PyObject* to_scope, PyObject* ctx,
                        int in_literal) {
  // Works on a copy, so the caller's list keeps its terms while the copy's items are replaced by
  // texts.
  Ref list(PySequence_List(terms));
  if (!list) return nullptr;
  InLiteralArgs literal;
  literal.n = 1;
  literal.in_literal = in_literal;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* term = PyList_GET_ITEM(list.get(), i);
    if (!gFullyScoped.IsInstance(term)) {
      extkit::RaiseExpected("CFullyScopedName", term);
      return nullptr;
    }
    PyObject* name = reinterpret_cast<symrec::CFullyScopedName*>(term)->name;
    PyObject* text = PyObject_Length(name) == 0
                         ? Py_NewRef(gPx.empty)
                         : Ops(self)->_PrefixSingleExpr(self, term, to_scope, ctx, &literal);
    if (!text) return nullptr;
    PyList_SetItem(list.get(), i, text);
  }
  return BracketedJoin(list.get());
}

// Unlike _PrefixSubscripts, which splits a text and reads it in one scope, this takes terms that
// each bring a scope of their own.
PyObject* PrefixSubExprList(Self* self, PyObject* sub_term_list, PyObject* to_scope,
                            PyObject* ctx, const InLiteralArgs* opt) {
  const int in_literal = extkit::OptGiven(opt, 0) && opt->in_literal;
  return PrefixedTerms(self, sub_term_list, to_scope, ctx, in_literal);
}

// For the term "Box" and the one sub-term "int" the new name is "Box[int]". The sub-terms are
// prefixed for the scope of the term they are attached to, because that is where the joined text
// will be read.
PyObject* AppendSubTermsToExpr(Self* self, PyObject* scoped_expr, PyObject* sub_term_list,
                               PyObject* ctx) {
  if (!gFullyScoped.IsInstance(scoped_expr)) {
    extkit::RaiseNoneAttributeOrExpected(scoped_expr, "scope", "CFullyScopedName");
    return nullptr;
  }
  Ref hold = Ref::borrow(scoped_expr);
  auto* term = reinterpret_cast<symrec::CFullyScopedName*>(scoped_expr);
  Ref target = Ref::borrow(term->scope);
  Ref trailer(PrefixedTerms(self, sub_term_list, target.get(), ctx, 0));
  if (!trailer) return nullptr;
  Ref name(PyUnicode_Concat(term->name, trailer.get()));
  if (!name) return nullptr;
  return reinterpret_cast<PyObject*>(term->vtab->ReplaceName(term, name.get()));
}

// ---------------------------------------------------------------------------
// Type variables: which records declare one (a def's or class's type parameter, an
// instance of the typing module's TypeVar, a TypeVar constructor hint), what the
// declaration says (bound, constraints, default), what an unbound one stands for,
// the names of the type variables a hint uses, and the substitution of bound ones
// into hint text.

struct TypeVarServices {
  quickget::Tokenize_fn* tokenize = nullptr;
  quickget::GetTokenType_fn* token_type = nullptr;
  stmtline::NonNestedFindTokenIndex_fn* find_token = nullptr;
  symrec::JoinTokensInto_fn* join_into = nullptr;
  symrec::IsTupleLiteral_fn* is_tuple = nullptr;
  PyObject* split_subscripts2 = nullptr;  // srccodetools.SplitSubscripts2
  PyObject* type_var = nullptr;           // "TypeVar"
  PyObject* default_name = nullptr;       // "default"
  PyObject* equals = nullptr;             // "="
  PyObject* dot = nullptr;                // "."
  PyObject* colon = nullptr;              // ":"
  PyObject* colon_blank = nullptr;        // ": "
  PyObject* open_paren = nullptr;         // "("
  PyObject* close_paren = nullptr;        // ")"
  PyObject* unwrap = nullptr;             // "_UnwrapTermAndPopPrefixes"
  PyObject* known_binding = nullptr;      // "_ResolveKnownTypeVarBinding"
  PyObject* append = nullptr;             // "append"
  PyObject* star = nullptr;               // "*", a record's star imports
};
TypeVarServices gTv;

// The two token functions are bound here as C functions, beside the Python callables of the same
// names in gPx. This code calls the former in its loops over hint tokens.
int BindTypeVarServices() {
  TypeVarServices& t = gTv;
  if (extkit::Import(quickget::kModuleName, quickget::kTokenize, t.tokenize) < 0 ||
      extkit::Import(quickget::kModuleName, quickget::kGetTokenType, t.token_type) < 0 ||
      extkit::Import(stmtline::kModuleName, stmtline::kNonNestedFindTokenIndex, t.find_token) <
          0 ||
      extkit::Import(symrec::kModuleName, symrec::kJoinTokensInto, t.join_into) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kIsTupleLiteral, t.is_tuple) < 0) {
    return -1;
  }
  Ref tools(PyImport_ImportModule("pysource.srccodetools"));
  if (!tools) return -1;
  t.split_subscripts2 = PyObject_GetAttrString(tools.get(), "SplitSubscripts2");
  if (!t.split_subscripts2) return -1;
  for (auto [slot, text] :
       {std::pair{&t.type_var, "TypeVar"}, {&t.default_name, "default"}, {&t.equals, "="},
        {&t.dot, "."}, {&t.colon, ":"}, {&t.colon_blank, ": "}, {&t.open_paren, "("},
        {&t.close_paren, ")"}, {&t.unwrap, "_UnwrapTermAndPopPrefixes"},
        {&t.known_binding, "_ResolveKnownTypeVarBinding"}, {&t.append, "append"},
        {&t.star, "*"}}) {
    *slot = PyUnicode_InternFromString(text);
    if (!*slot) return -1;
  }
  return 0;
}

// Three kinds of record count. A type parameter does in any file; an instance of TypeVar and a
// constructor hint of it do only at a typing location, so the location is tested between them.
int IsSingleTypeVar(Self* self, PyObject* single_obj) {
  auto* single = AsSingle(single_obj, "kind");
  if (!single) return -2;
  Ref hold = Ref::borrow(single_obj);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (single->kind == *v.kTypeParameterKind) return 1;
  const int typing = InTypingLoc(self, single->loc);
  if (typing <= 0) return typing < 0 ? -2 : 0;
  symrec::IsInstanceArgs instance;
  instance.n = 2;
  instance.include_literals = 0;
  instance.cls_name = gTv.type_var;
  const int is_instance = single->vtab->IsInstance(single, &instance);
  if (is_instance == -2) return -2;
  // IsInstance has said that the record is an instance of TypeVar; the answer returned is that of
  // the comparison with its class name.
  if (is_instance) return single->vtab->ClassNameMatches(single, gTv.type_var, nullptr);
  const int hint = single->vtab->IsTypeHint(single);
  if (hint <= 0) return hint;
  // The hint text is ASCII where it is compared, so its bytes are compared directly.
  constexpr std::string_view kCtorName = "TypeVar|0|";
  if (!PyBytes_Check(single->ibytes)) return 0;
  const std::string_view b(PyBytes_AS_STRING(single->ibytes), PyBytes_GET_SIZE(single->ibytes));
  const auto skip = static_cast<size_t>(*v.kPrefixLen);
  // The record's prefix is skipped before the comparison, and the length is tested first because
  // substr throws on a start past the end.
  return b.size() >= skip && b.substr(skip).starts_with(kCtorName) ? 1 : 0;
}

// 1 when some single of `singles` is a type variable, 0, -2 failure.  Lists and
// tuples are read by index, anything else through its iterator.
int AnyTypeVar(Self* self, PyObject* singles) {
  if (PyList_CheckExact(singles) || PyTuple_CheckExact(singles)) {
    Ref hold = Ref::borrow(singles);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(singles); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(singles, i));
      const int tv = Ops(self)->_IsSingleTypeVar(self, item.get());
      // A nonzero answer is either a type variable found or the failure value -2, and both end the
      // search with that value.
      if (tv != 0) return tv;
    }
    return 0;
  }
  Ref it(PyObject_GetIter(singles));
  if (!it) return -2;
  while (Ref item{PyIter_Next(it.get())}) {
    const int tv = Ops(self)->_IsSingleTypeVar(self, item.get());
    if (tv != 0) return tv;
  }
  return PyErr_Occurred() ? -2 : 0;
}

// The resolved set of the name asked about: the term without type-hint flag, wrapping
// parentheses and prefixes, read in the unspecialized scope, resolved in a child
// context.  The engine's "nothing" (None) is an empty set.
PyObject* ResolvedOfTypeVarName(Self* self, PyObject* arg, PyObject* ctx) {
  // The term is stripped in steps, each giving a new term, and the earlier ones are held in
  // `plain` and `term` for as long as their fields are used.
  auto* given = reinterpret_cast<symrec::CFullyScopedName*>(arg);
  Ref plain(reinterpret_cast<PyObject*>(given->vtab->ReplaceTypeHint(given, 0)));
  if (!plain) return nullptr;
  auto* p = reinterpret_cast<symrec::CFullyScopedName*>(plain.get());
  Ref term(reinterpret_cast<PyObject*>(p->vtab->UnwrapAndPopPrefixes(p)));
  if (!term) return nullptr;
  auto* t = reinterpret_cast<symrec::CFullyScopedName*>(term.get());
  if (!symrec::gShared.scope.IsInstance(t->scope)) {
    extkit::RaiseNoneAttributeOrExpected(t->scope, "IsSpecialized", "CScope");
    return nullptr;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(t->scope);
  const int specialized = scope->vtab->IsSpecialized(scope);
  if (specialized < 0) return nullptr;
  // In a specialized scope such as Box[int] the name is read again in the plain scope of Box, so
  // the subscripts of the scope take no part in the question. The term's type-hint flag is handed
  // on to the new term.
  if (specialized) {
    Ref unspecialized(reinterpret_cast<PyObject*>(scope->vtab->Unspecialized(scope)));
    if (!unspecialized) return nullptr;
    Ref text(textkit::gShared.AsStr(t->name, nullptr));
    if (!text) return nullptr;
    symrec::ExprInArgs flag;
    flag.n = 1;
    flag.type_hint = t->type_hint;
    auto* u = reinterpret_cast<symrec::CScope*>(unspecialized.get());
    term.reset(reinterpret_cast<PyObject*>(u->vtab->ExprIn(u, text.get(), &flag)));
    if (!term) return nullptr;
  }
  if (!deducectx::gShared.ctx.IsInstance(ctx)) {
    extkit::RaiseNoneAttributeOrExpected(ctx, "SubContext", "CInferContext");
    return nullptr;
  }
  auto* parent = reinterpret_cast<deducectx::CInferContext*>(ctx);
  Ref hold_ctx = Ref::borrow(ctx);
  Ref sub(reinterpret_cast<PyObject*>(parent->vtab->SubContext(parent, nullptr)));
  if (!sub) return nullptr;
  Ref resolved(ResolvedOf(self, term.get(), sub.get()));
  // A failure gives null here as well, since `resolved` is then empty. Only None is turned into an
  // empty set, which AnyTypeVar can iterate.
  if (!resolved || resolved.get() != Py_None) return resolved.release();
  return PyFrozenSet_New(nullptr);
}

// Accepts a term, a set of records or one record. For a term the optional `resolved` spares the
// resolution. Any other argument is judged by `resolved` alone, and if that is None too, the
// attempt to iterate it raises.
int IsTypeVar(Self* self, PyObject* arg, PyObject* ctx, const ResolvedArgs* opt) {
  Ref singles = Ref::borrow(extkit::OptGiven(opt, 0) ? opt->resolved : Py_None);
  if (gFullyScoped.IsInstance(arg)) {
    if (singles.get() == Py_None) {
      singles.reset(ResolvedOfTypeVarName(self, arg, ctx));
      if (!singles) return -2;
    }
  } else if (PyAnySet_Check(arg)) {
    singles = Ref::borrow(arg);
  } else if (gSingle.IsInstance(arg)) {
    return Ops(self)->_IsSingleTypeVar(self, arg);
  }
  return AnyTypeVar(self, singles.get());
}

// What a type-parameter record declares, into the record's locals: 1 when it is a
// variadic or parameter-spec parameter (no declaration to read), 0, -1 failure.
int ReadTypeParameter(symrec::CSingleResolvedInfo* single, Ref& upper, Ref& constraints,
                      Ref& dflt) {
  // Reads the declaration of a "[T: ...]" parameter. With "T: int" the bound is "int"; with "T:
  // (int, str)" the parentheses are cut off by start 1 and end -1 and the constraints are ["int",
  // "str"]. Any other expression that is not an identifier sets neither.
  symrec::_CPackedOps* packed = *sharedlayouts::gSymrec.packedops;
  Ref param(reinterpret_cast<PyObject*>(packed->vtab->UnpackTypeParameter(packed, single->ibytes)));
  if (!param) return -1;
  auto* p = reinterpret_cast<symrec::CUnpackedDeclTypeParam*>(param.get());
  const int has_prefix = PyObject_IsTrue(p->prefix);
  if (has_prefix < 0) return -1;
  // The prefix is the star or double star of a variadic or parameter-spec parameter. The caller
  // then gives up on the whole declaration.
  if (has_prefix && p->prefix != Py_None) return 1;
  if (p->expr != Py_None) {
    const int tuple = gTv.is_tuple(p->expr);
    if (tuple < 0) return -1;
    if (tuple) {
      symrec::NonNestedSplitArgs inner;
      inner.n = 3;
      inner.start = 1;
      inner.end = -1;
      inner.strip = 1;
      constraints.reset(gPx.non_nested_split(p->expr, gPx.comma, &inner));
      if (!constraints) return -1;
      // The record's field is a list, so another sequence type is converted here.
      if (!PyList_CheckExact(constraints.get())) {
        constraints.reset(PySequence_List(constraints.get()));
        if (!constraints) return -1;
      }
    } else if (PyUnicode_Check(p->expr) && PyUnicode_IsIdentifier(p->expr) == 1) {
      upper.reset(textkit::Stripped(p->expr));
      if (!upper) return -1;
    }
  }
  // The default may be None, which or_none in the caller treats like an unset one.
  dflt = Ref::borrow(p->default_);
  return 0;
}

// What a TypeVar instance's class subscripts declare ("TypeVar|0|['T',int]"): after
// the name, one type is the bound and two or more the constraints; a keyword item is
// dropped, a default= one setting the default.
int ReadTypeVarInstance(symrec::CSingleResolvedInfo* single, Ref& upper, Ref& constraints,
                        Ref& dflt) {
  // The declaration is kept in the subscripts of the instance's class. The helper splits them into
  // strings for positional items and three-item lists for keyword ones, such as ["default", "=",
  // "int"].
  Ref cls_scope(single->vtab->GetClassScope(single));
  if (!cls_scope) return -1;
  if (!symrec::gShared.scope.IsInstance(cls_scope.get())) {
    extkit::RaiseNoneAttributeOrExpected(cls_scope.get(), "LeafSubscripts", "CScope");
    return -1;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(cls_scope.get());
  Ref subscripts(scope->vtab->LeafSubscripts(scope));
  if (!subscripts) return -1;
  // A class without subscripts declares nothing, and the three outputs keep what they had.
  if (subscripts.get() == Py_None) return 0;
  Ref entries(PyObject_CallOneArg(gTv.split_subscripts2, subscripts.get()));
  if (!entries) return -1;
  if (!PyList_Check(entries.get())) {
    extkit::RaiseExpected("list", entries.get());
    return -1;
  }
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(entries.get())) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
    if (PyUnicode_Check(entry.get())) {
      ++i;
      continue;
    }
    // The item behind moves to position i, so i is not advanced after a deletion. When the loop
    // ends, only positional items are left.
    if (PySequence_DelItem(entries.get(), i) < 0) return -1;
    if (PyList_Check(entry.get()) && PyList_GET_SIZE(entry.get()) == 3) {
      const int named = Equal(PyList_GET_ITEM(entry.get(), 0), gTv.default_name);
      if (named < 0) return -1;
      const int assigned = named ? Equal(PyList_GET_ITEM(entry.get(), 1), gTv.equals) : 0;
      if (assigned < 0) return -1;
      if (assigned) dflt = Ref::borrow(PyList_GET_ITEM(entry.get(), 2));
    }
  }
  // Counted after the keyword items are gone. The first entry is the variable's name: ['T', int]
  // has two and int is the bound, ['T', int, str] has three and the last two are constraints,
  // ['T', default=int] has one and gives neither.
  const Py_ssize_t count = PyList_GET_SIZE(entries.get());
  if (count == 2) {
    upper = Ref::borrow(PyList_GET_ITEM(entries.get(), 1));
  } else if (count >= 3) {
    constraints.reset(PyList_GetSlice(entries.get(), 1, count));
    if (!constraints) return -1;
  }
  return 0;
}

// Goes through all records and builds one description. The last record that declares something
// becomes its `single`, and what it declares replaces what an earlier one gave. None is the answer
// when no record declares anything.
PyObject* GetTypeVarInfo(Self* self, PyObject* type_var_term, PyObject* resolved, PyObject*) {
  Ref declaring, upper, constraints, dflt;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  const char param_kind = *sharedlayouts::gSymrec.kTypeParameterKind;
  while (Ref item{PyIter_Next(it.get())}) {
    const int tv = Ops(self)->_IsSingleTypeVar(self, item.get());
    if (tv == -2) return nullptr;
    if (!tv) continue;
    auto* single = AsSingle(item.get(), "kind");
    if (!single) return nullptr;
    if (single->kind == param_kind) {
      declaring = Ref::borrow(item.get());
      const int variadic = ReadTypeParameter(single, upper, constraints, dflt);
      if (variadic < 0) return nullptr;
      // One variadic or parameter-spec parameter among the records makes the answer None for all
      // of them.
      if (variadic) Py_RETURN_NONE;
      continue;
    }
    const int instance = single->vtab->IsInstance(single, nullptr);
    if (instance == -2) return nullptr;
    // A type variable that is neither a type parameter nor an instance has no declaration to read
    // here and is passed over.
    if (!instance) continue;
    declaring = Ref::borrow(item.get());
    if (ReadTypeVarInstance(single, upper, constraints, dflt) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (!declaring) Py_RETURN_NONE;
  // References that were not set become None for the constructor. The variance is passed as None
  // in every case, as nothing here reads it.
  auto or_none = [](Ref& r) { return r ? r.get() : Py_None; };
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gTypeVarInfoType),
                                      type_var_term, declaring.get(), or_none(upper),
                                      or_none(constraints), Py_None, or_none(dflt), nullptr);
}

PyObject* ResolveUnboundTypeVar(Self* self, PyObject* type_var_term, PyObject* single_obj,
                                PyObject* ctx) {
  Ref only(PyFrozenSet_New(nullptr));
  // A frozenset that has just been made and is not shared yet may still be filled with PySet_Add,
  // which the C API permits for this purpose.
  if (!only || PySet_Add(only.get(), single_obj) < 0) return nullptr;
  Ref info(Ops(self)->GetTypeVarInfo(self, type_var_term, only.get(), ctx));
  if (!info) return nullptr;
  Ref values(PySet_New(nullptr));
  if (!values || info.get() == Py_None) return values.release();
  if (!PyObject_TypeCheck(info.get(), &gTypeVarInfoType)) {
    extkit::RaiseExpected("CTypeVarInfo", info.get());
    return nullptr;
  }
  auto* record = reinterpret_cast<CTypeVarInfo*>(info.get());
  Ref texts;
  // The default comes before the bound and the bound before the constraints. A variable with
  // constraints int and str stands for both, and with default=int besides, for int alone. With
  // none of the three the answer is an empty set.
  if (record->default_ != Py_None) {
    texts.reset(PyTuple_Pack(1, record->default_));
  } else if (record->upper_bound != Py_None) {
    texts.reset(PyTuple_Pack(1, record->upper_bound));
  } else if (record->constraint_list != Py_None) {
    texts.reset(PySequence_Tuple(record->constraint_list));
  } else {
    return values.release();
  }
  if (!texts) return nullptr;
  auto* single = AsSingle(single_obj, "scope");
  if (!single) return nullptr;
  // The texts come from the declaration, so they are read in the declaring record's scope and not
  // in that of the term.
  Ref scope = Ref::borrow(single->scope);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(texts.get()); ++i) {
    Ref text(textkit::gShared.AsStr(PyTuple_GET_ITEM(texts.get(), i), nullptr));
    if (!text) return nullptr;
    Ref term(TakenIn(scope.get(), text.get()));
    if (!term) return nullptr;
    Ref resolved(ResolvedOf(self, term.get(), ctx));
    if (!resolved) return nullptr;
    // A text that resolves to nothing is skipped; the others still count.
    if (resolved.get() == Py_None) continue;
    Ref it(PyObject_GetIter(resolved.get()));
    if (!it) return nullptr;
    while (Ref value{PyIter_Next(it.get())}) {
      if (PySet_Add(values.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return values.release();
}

// The engine's filter of the records a name's resolution walks, and symrec's instance
// scope test, bound at first use (the engine's module may still be starting when this
// one starts).
struct PlainNameServices {
  PyObject* resolve_filter = nullptr;  // deduceengine._kFilterForResolveInfoBytes
  symrec::IsInstanceScope_fn* is_instance_scope = nullptr;
};
PlainNameServices gPlain;

int BindPlainNameServices() {
  // The filter is the last thing bound, so its presence shows that the other services are there as
  // well. A failed attempt leaves it unset, and the next call tries again.
  if (gPlain.resolve_filter) return 0;
  if (scoperec::ImportShared() < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kIsInstanceScope, gPlain.is_instance_scope) <
          0) {
    return -1;
  }
  Ref engine_module(PyImport_ImportModule(deduceengine::kModuleName));
  if (!engine_module) return -1;
  gPlain.resolve_filter = PyObject_GetAttrString(engine_module.get(), "_kFilterForResolveInfoBytes");
  return gPlain.resolve_filter ? 0 : -1;
}

// Adds what the from-import record `x` reaches to `records`, as the name's resolution
// adds it, in the resolution's working context `working`.
int AddImportedRecords(deduceengine::CTurboDeduceEngineImpl* impl, symrec::CSingleResolvedInfo* x,
                       PyObject* working, PyObject* records) {
  // The import is followed from the importing record's own location, with the name it imports. The
  // records are put into the caller's set, so several imports of one name add up to a union.
  Ref name(x->vtab->GetImportName(x));
  if (!name) return -1;
  deduceengine::CtxArgs opt;
  opt.n = 1;
  opt.ctx = working;
  const auto* m = reinterpret_cast<const deduceengine::CTurboDeduceEngineImpl_vtab*>(
      impl->base.base.vtab);
  Ref found(m->ResolveInImportNamespace(impl, x->loc, name.get(), 1, &opt));
  if (!found) return -1;
  return extkit::ForEachMember(found.get(), [&](PyObject* r) { return PySet_Add(records, r); });
}

// The answer for a name whose records are all from-imports, from the records they
// reach: the name's result, those records, is stored for `term` as its resolution in
// the working context `w` would store it; then 1 when none is a type variable, 0 when
// one is or nothing was reached (the resolution answers its own shared empty result
// then), -1 failure.
int ImportedRecordsAnswer(Self* self, deduceengine::CTurboDeduceEngineImpl* impl, PyObject* term,
                          PyObject* records, deducectx::CInferContext* w) {
  // An empty set means that the imports led nowhere. Nothing is stored then, and 0 sends the name
  // the full way.
  if (PySet_GET_SIZE(records) == 0) return 0;
  // The cached result gets a frozen copy, because the set passed in can still be changed.
  Ref frozen(PyFrozenSet_New(records));
  if (!frozen) return -1;
  Ref result(reinterpret_cast<PyObject*>(deducectx::gShared.ResolveResult(frozen.get(), Py_None)));
  if (!result) return -1;
  auto* cache = deducectx::gShared.cache.Checked(impl->_fResolvedCache, "StoreCachedResult");
  if (!cache) return -1;
  Ref hold_cache = Ref::borrow(impl->_fResolvedCache);
  if (reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(cache->base.vtab)
          ->StoreCachedResult(cache, term, result.get(), w, nullptr) < 0) {
    return -1;
  }
  const int tv = AnyTypeVar(self, frozen.get());
  // The sense is turned round: AnyTypeVar says whether there is one, while this function answers 1
  // for "known to be none".
  return tv == -2 ? -1 : !tv;
}

// The term a hint name read in a class or a def line is looked up by in the working
// context `w`: the module's where the scopes on the way add nothing to the walk from
// there but what the caller skips (hintlookup.h), else `term`.
PyObject* HintLookupTerm(Self* self, deduceengine::CTurboDeduceEngineImpl* impl, PyObject* term,
                         deducectx::CInferContext* w) {
  // A location cache with redefined methods is not bypassed: the term is then looked up as it
  // stands.
  if (!gLocCache.IsInstance(self->_fLocCache) || extkit::MayOverride(self->_fLocCache)) {
    return Py_NewRef(term);
  }
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  Ref from(hintlookup::HintLookupScope(reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache),
                                       impl, term, w, gTv.star));
  // Null is a failure, None means that the scopes on the way do matter, and a scope means that the
  // same name can be read from there.
  if (!from || from.get() == Py_None) return from ? Py_NewRef(term) : nullptr;
  return TakenIn(from.get(), reinterpret_cast<symrec::CFullyScopedName*>(term)->name);
}

// 1 when the hint name `term` is known to resolve to no type variable without
// resolving it, 0 when its resolution must answer, -1 failure.  An identifier that is
// no type hint, read in a scope neither specialized nor of an instance, resolves
// through the engine's name lookup alone, and the class and plain def records found
// stand for themselves: one outside the typing module's files is no type variable.
// When every record is a from-import, the resolution's result is the union of what
// the imports reach, which is resolved as the resolution resolves it and stored as
// its result.  The lookup runs in a context set up as the resolution's working one (a
// child of `ctx` whose whole expression is the term, the term's scope seen), so what
// it records up the context chain is what the resolution would record.  Everything
// the resolution answers otherwise goes the full way: a redefined method of this
// support or of the engine, an abandoned context, a term already looked for, a cached
// result, a late context, too many terms, None, True or False (read as literals
// whatever a lookup finds), no record, a record of another kind (an unbound method
// among them) or in a typing file, records of both sorts, or imports that reach a type
// variable or nothing.  A name that goes the full way after a lookup from its module
// leaves that module's term in `from_module`, whose resolution answers for it.
int KnownNoTypeVar(Self* self, PyObject* term, PyObject* ctx_arg, Ref& from_module) {
  // The first tests cost little and turn away what the short way does not cover, with 0 rather
  // than an error. From the memo lookup on, work is done whose traces must end up on the context.
  PyObject* engine_obj = self->_fEngine;
  if (extkit::MayOverride(reinterpret_cast<PyObject*>(self)) ||
      !deduceengine::gShared.engine_impl.IsInstance(engine_obj) ||
      extkit::MayOverride(engine_obj) || !deducectx::gShared.ctx.IsInstance(ctx_arg) ||
      !gFullyScoped.IsInstance(term)) {
    return 0;
  }
  auto* fs = reinterpret_cast<symrec::CFullyScopedName*>(term);
  // The services are bound as the last of these conditions, so the other tests can turn a term
  // away without importing anything. Since a failed binding and a plain "no" share this branch,
  // the exception state tells them apart.
  if (fs->type_hint || !PyUnicode_Check(fs->name) || PyUnicode_IsIdentifier(fs->name) != 1 ||
      !symrec::gShared.scope.IsInstance(fs->scope) || BindPlainNameServices() < 0) {
    return PyErr_Occurred() ? -1 : 0;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(fs->scope);
  const int specialized = scope->vtab->IsSpecialized(scope);
  if (specialized != 0) return specialized < 0 ? -1 : 0;
  const int instance = gPlain.is_instance_scope(fs->scope_name);
  if (instance != 0) return instance < 0 ? -1 : 0;
  auto* ctx = reinterpret_cast<deducectx::CInferContext*>(ctx_arg);
  // An abandoned context is left to the full way. The context, the term and the engine are then
  // held, as the calls below can run Python code.
  if (ctx->abandoned) return 0;
  Ref hold_ctx = Ref::borrow(ctx_arg);
  Ref hold_term = Ref::borrow(term);
  Ref hold_engine = Ref::borrow(engine_obj);
  auto* impl = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(engine_obj);
  auto* engine = &impl->base;

  // The resolution's questions before it resolves, asked of the caller's context,
  // whose child would answer them alike; the cache is only looked in, a hit going the
  // full way, which takes what it records.
  PyObject* terms = ctx->fTermsLookedFor;
  if (!PyAnySet_Check(terms)) return 0;
  const int looked_for = PySet_Contains(terms, term);
  if (looked_for != 0) return looked_for < 0 ? -1 : 0;
  if (!ctx->fIgnoreCache) {
    if (!deducectx::gShared.cache.IsInstance(impl->_fResolvedCache)) return 0;
    auto* cache = reinterpret_cast<deducectx::CContextAwareCache*>(impl->_fResolvedCache);
    Ref hold_cache = Ref::borrow(impl->_fResolvedCache);
    // No context is passed, so looking here records nothing. A hit still answers 0: the full way
    // will find the same result and note what it depends on.
    Ref hit(reinterpret_cast<const deducectx::CContextAwareCache_vtab*>(cache->base.vtab)
                ->FindCachedResult(cache, term, nullptr, nullptr));
    if (!hit) return -1;
    if (hit.get() != Py_None) return 0;
  }
  const int late = ctx->vtab->OutOfTime(ctx);
  if (late != 0) return late < 0 ? -1 : 0;
  // The limit is compared with the terms already on the way, the same set that was used above to
  // find a term being looked for twice.
  if (PySet_GET_SIZE(terms) >= ctx->fMaxTermsToLookFor ||
      PyUnicode_EqualToUTF8(fs->name, "None") || PyUnicode_EqualToUTF8(fs->name, "True") ||
      PyUnicode_EqualToUTF8(fs->name, "False")) {
    return 0;
  }

  // Logged lookups, and those of a context that ignores caches, run every time.
  PyObject* memo = nullptr;
  if (!ctx->fLoggingEnabled && !ctx->fIgnoreCache) {
    // An entry is a tuple of four: whether the name is no type variable, the scopes seen, the
    // imports resolved, and the module's term or None.
    memo = hintlookup::HintNameEntries(self, self->_fEngine, ctx);
    if (!memo) return -1;
    PyObject* kept = PyDict_GetItemWithError(memo, term);
    if (kept) {
      Ref hold_kept = Ref::borrow(kept);
      // An answer from the memo must leave the same traces as the lookup it replaces, so the
      // scopes and imports noted then are added to the present context. Without this, a result
      // built on the answer would not know what it depends on.
      if (ctx->vtab->UpdateScopesSeen(ctx, PyTuple_GET_ITEM(kept, 1)) < 0 ||
          ctx->vtab->UpdateResolvedImports(ctx, PyTuple_GET_ITEM(kept, 2)) < 0) {
        return -1;
      }
      PyObject* via = PyTuple_GET_ITEM(kept, 3);
      // The entry's module term is handed to the caller, who uses it when the answer is 0. Entries
      // with the answer 1 hold None here, because release drops the redirect before it stores
      // them.
      if (via != Py_None) from_module = Ref::borrow(via);
      return PyTuple_GET_ITEM(kept, 0) == Py_True;
    }
    if (PyErr_Occurred()) return -1;
  }
  // A child context does the work. What it records goes up the chain, while its whole expression
  // and terms are its own.
  Ref working(reinterpret_cast<PyObject*>(ctx->vtab->SubContext(ctx, nullptr)));
  if (!working) return -1;
  auto* w = reinterpret_cast<deducectx::CInferContext*>(working.get());
  // Released as the resolution releases its working context; -1 stays -1.  A complete
  // lookup that needed no scan is kept first.
  Ref redirect;  // the module's term that answers a full-way name
  // The one way out after a finished lookup. It drops the redirect if the answer is already known,
  // stores the entry if the lookup was complete, passes the redirect on for answer 0, and closes
  // the working context. A failure in storing or closing turns the answer into -1.
  auto release = [w, memo, term, &redirect, &from_module](int answer) {
    if (answer != 0) redirect = Ref();
    if (answer >= 0 && memo && !w->fIncomplete &&
        (w->fNeedsScan == Py_None || (PyAnySet_Check(w->fNeedsScan) &&
                                      PySet_GET_SIZE(w->fNeedsScan) == 0))) {
      // The records are completed before the two sets are frozen, so the entry has everything the
      // lookup noted. The entry gets copies, as the context's own sets can change later.
      Ref scopes(deducectx::CompleteRecords(w) < 0 ? nullptr : PyFrozenSet_New(w->fScopesSeen));
      Ref imports(scopes ? PyFrozenSet_New(w->fResolvedImports) : nullptr);
      Ref entry(imports ? PyTuple_Pack(4, answer ? Py_True : Py_False, scopes.get(),
                                       imports.get(), redirect ? redirect.get() : Py_None)
                        : nullptr);
      if (!entry || PyDict_SetItem(memo, term, entry.get()) < 0) answer = -1;
    }
    // Reached after the entry was packed, so moving the redirect out does not take it from the
    // entry.
    if (answer == 0) from_module = std::move(redirect);
    return answer < 0 || w->vtab->Done(w) < 0 ? -1 : answer;
  };
  if (w->vtab->SetWholeExpr(w, term, 1) < 0 || w->vtab->AddScopeToScopesSeen(w, scope) < 0) {
    return -1;
  }
  // A module's term in a context of its own, fresh as the engine's memo of lookups asks.
  Ref lookup_term(HintLookupTerm(self, impl, term, w));
  // When the term is unchanged the working context itself is used and `hold_own` stays empty. A
  // new child is owned by `hold_own` and closed right after the lookup.
  auto* own = !lookup_term || lookup_term.get() == term ? w : w->vtab->SubContext(w, nullptr);
  Ref hold_own(own == w ? nullptr : reinterpret_cast<PyObject*>(own));
  if (!lookup_term || !own) return -1;
  deduceengine::LookupNameArgs lookup_opt;
  lookup_opt.n = 1;
  lookup_opt.ctx = reinterpret_cast<PyObject*>(own);
  Ref found(EngineMethods(engine)->LookupName(engine, lookup_term.get(), &lookup_opt));
  if (!found || (own != w && own->vtab->Done(own) < 0)) return -1;
  // The full way resolves what this lookup walked: the module's term answers alike.
  const bool follow = !ctx->fLoggingEnabled && !impl->_fDbgLogCacheMisses &&
                      !impl->_fDbgSaveAllTermsResolved;
  // The redirect is offered when the lookup went from the module, the memo is in use and the
  // engine's debugging options would not show the difference.
  if (own != w && memo && follow) redirect = Ref::borrow(lookup_term.get());
  if (!PyList_Check(found.get())) return release(0);
  deduceengine::SingleIterFromLookupResultsArgs iter_opt;
  iter_opt.n = 2;
  iter_opt.kind_filter = gPlain.resolve_filter;
  iter_opt.ctx = working.get();
  Ref iter(EngineMethods(engine)->SingleIterFromLookupResults(engine, found.get(), &iter_opt));
  if (!iter) return -1;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  // From-import records are followed only where the resolution would log nothing.
  Ref imported;  // what the from-import records reach, when every record is one
  // Stays 0 when the iterator gives nothing, so a name without records goes the full way.
  int known = 0;
  // Only a record's kind, place and unbound mark are read, so a record that would be
  // no more than its fields is not made, bar a from-import's, which is followed.
  PyObject* exhausted = *deduceiterators::gShared.kExhaustedIterValue;
  deduceengine::EntryFields fields;
  for (;;) {
    PyObject* next = nullptr;
    // A positive answer means that the entry is given as `fields` and `next` stays null, so `item`
    // and `x` are null too. Otherwise `next` is a record, the end marker or something else, which
    // the two tests below sort out.
    const int as_fields = deduceiterators::gShared.NextEntryFields(iter.get(), &fields, &next);
    if (as_fields < 0) return -1;
    Ref item(next);
    if (item.get() == exhausted) break;
    if (!as_fields && !gSingle.IsInstance(item.get())) {
      known = 0;
      break;
    }
    auto* x = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    // The kind byte is the one the record's making reads; an unbound method's mark is
    // that kind.
    const char kind = x ? x->kind : symrec::GetInfoBytesKind(PyBytes_AS_STRING(fields.entry.get()));
    // The first record decides the sort. If it is a from-import, only from-imports may follow. If
    // a class or def came first, `known` is 1 with no `imported`, and a later from-import falls
    // through to the kind test and ends the loop with 0.
    if (kind == *v.kFromImportKind && follow && (imported || !known)) {
      if (!x) {
        // The record is made from the fields here because following the import needs its name and
        // location.
        item.reset(deduceengine::ImplMethods(impl)->_SingleOfEntryFields(impl, &fields));
        if (!item) return -1;
        x = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
      }
      if (!imported && !(imported = Ref(PySet_New(nullptr)))) return -1;
      if (AddImportedRecords(impl, x, working.get(), imported.get()) < 0) return -1;
      known = 1;
      continue;
    }
    // Something other than a from-import after from-imports: the records are of both sorts, and
    // the full way must answer.
    if (imported) {
      known = 0;
      break;
    }
    if (kind != *v.kClassKind) {
      if (kind != *v.kFunctionKind && kind != *v.kMethodKind) {
        known = 0;
        break;
      }
      const int unbound = x ? x->vtab->IsUnboundMethod(x) : kind == *v.kUnboundMethodKind;
      if (unbound != 0) {
        if (unbound < 0) return -1;
        known = 0;
        break;
      }
    }
    // A class or def in a typing file may be a special form or a type variable, so the name cannot
    // be ruled out from its kind.
    const int typing = InTypingLoc(self, x ? x->loc : fields.loc.get());
    if (typing != 0) {
      if (typing < 0) return -1;
      known = 0;
      break;
    }
    known = 1;
  }
  // The loop can end with `imported` filled but `known` 0, when a record of another kind followed.
  // The imports are then not used and the normal release answers 0.
  if (known && imported) {
    redirect = Ref();  // the term's result is stored: its own resolution finds it
    return release(ImportedRecordsAnswer(self, impl, term, imported.get(), w));
  }
  return release(known);
}

// Whether the hint name `term`, whose lookup went from its module, is a type variable:
// its module's term `from_module` resolved in a child of `ctx` as the full way resolves
// `term`, which walks the same records and records no more (the term's scope and the
// fetches on the way are on the context from the lookup), while the result of that
// term serves every class and def of the module.  1, 0, -2 failure.
int ModuleTermTypeVar(Self* self, PyObject* term, PyObject* from_module, PyObject* ctx) {
  // If the module's term is already being resolved further up, resolving it again would run into
  // itself, so the original term is asked in the ordinary way.
  auto* c = reinterpret_cast<deducectx::CInferContext*>(ctx);
  const int looked_for = PySet_Contains(c->fTermsLookedFor, from_module);
  if (looked_for != 0) {
    return looked_for < 0 ? -2 : Ops(self)->IsTypeVar(self, term, ctx, nullptr);
  }
  Ref sub(reinterpret_cast<PyObject*>(c->vtab->SubContext(c, nullptr)));
  Ref resolved(sub ? ResolvedOf(self, from_module, sub.get()) : nullptr);
  if (!resolved) return -2;
  // Nothing resolved means no type variable. The set is searched directly, as the term's own
  // result is not needed.
  return resolved.get() == Py_None ? 0 : AnyTypeVar(self, resolved.get());
}

// Appends the type variables of a hint in the order they are met. For "dict[K, list[V]]" the name
// dict is tested first, then K is appended, then list is tested and V appended, giving [K, V].
// Both collections are the caller's and are shared by all the nested calls.
int AddTypeVarNamesFromTypeExpr(Self* self, PyObject* hint, PyObject* parent_scope,
                                PyObject* ordered_names, PyObject* seen_names, PyObject* ctx) {
  const Py_ssize_t length = PyObject_Length(hint);
  if (length < 0) return -1;
  if (length == 0) return 0;
  const int colon_blank = PySequence_Contains(hint, gTv.colon_blank);
  if (colon_blank < 0) return -1;
  // A text with ": " in it is passed over as a whole and adds no name.
  if (colon_blank) return 0;
  // Hint text comes from the database: nesting is bounded by the interpreter's limit.
  if (Py_EnterRecursiveCall(" in _AddTypeVarNamesFromTypeExpr")) return -1;
  // The destructor gives back the recursion level on every return below, including the failures.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  // Walks the parts of a union or the items of a subscript. For subscripts, empty items and those
  // that contain a colon are skipped, and in neither case is that an error.
  auto each = [&](PyObject* parts, bool skip_colons) -> int {
    Ref seq(PySequence_Fast(parts, "expected a list of texts"));
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      Ref part = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (skip_colons) {
        const Py_ssize_t n = PyObject_Length(part.get());
        if (n < 0) return -1;
        if (n == 0) continue;
        const int colon = PySequence_Contains(part.get(), gTv.colon);
        if (colon < 0) return -1;
        if (colon) continue;
      }
      // Called through the table, so a redefinition in a subclass also gets the nested parts.
      if (Ops(self)->_AddTypeVarNamesFromTypeExpr(self, part.get(), parent_scope, ordered_names,
                                                  seen_names, ctx) < 0) {
        return -1;
      }
    }
    return 0;
  };
  Ref pair[2];
  // A bare identifier, most hints, is its own name with neither union nor subscripts.
  if (PyUnicode_CheckExact(hint) && PyUnicode_IsIdentifier(hint) == 1 &&
      !extkit::MayOverride(reinterpret_cast<PyObject*>(self))) {
    // The two split operations would give the same pair, but a subclass may have redefined them,
    // so this shortcut is left out when that is possible.
    pair[0] = Ref::borrow(hint);
    pair[1] = Ref::borrow(Py_None);
  } else {
    Ref parts(Ops(self)->SplitPossibleVbarUnion(self, hint, nullptr));
    if (!parts) return -1;
    // A union has no name of its own: its parts are handled and nothing else is left to do.
    if (parts.get() != Py_None) return each(parts.get(), false);
    Ref split(Ops(self)->SplitHintNameFromPossibleSubscripts(self, hint));
    if (!split || !extkit::UnpackExactly(split.get(), 2, pair)) return -1;
  }
  PyObject* name = pair[0].get();
  // A name met before is not tested again, but its subscripts are still walked, because "list[T]"
  // and "list[U]" share the name and differ in what is inside.
  const int seen = PySequence_Contains(seen_names, name);
  if (seen < 0) return -1;
  if (!seen) {
    Ref term(TakenIn(parent_scope, name));
    if (!term) return -1;
    Ref from_module;
    const int known = KnownNoTypeVar(self, term.get(), ctx, from_module);
    if (known < 0) return -1;
    // The cheapest answer that serves is used: the short test's own, then the module's term, whose
    // result other classes and defs share, and last the full question for the term.
    const int tv = known             ? 0
                   : from_module ? ModuleTermTypeVar(self, term.get(), from_module.get(), ctx)
                                 : Ops(self)->IsTypeVar(self, term.get(), ctx, nullptr);
    if (tv == -2) return -1;
    if (tv) {
      Ref appended(PyObject_CallMethodOneArg(ordered_names, gTv.append, name));
      if (!appended) return -1;
    }
    if (!PyAnySet_Check(seen_names)) {
      extkit::RaiseExpected("set", seen_names);
      return -1;
    }
    // Added whether or not it is a type variable, so each different name of a hint costs one test.
    // This comes after the test, so a failure does not mark the name as done.
    if (PySet_Add(seen_names, name) < 0) return -1;
  }
  if (pair[1].get() == Py_None) return 0;
  return each(pair[1].get(), true);
}

// 1 when each item of the trailer is a type variable without a binding. "[K,V]" with both unbound
// gives 1, "[K,int]" gives 0 at int, and a trailer that splits into no items gives 1.
int AreAllSubscriptsUnboundTypeVars(Self* self, PyObject* get_item_trailer,
                                    PyObject* non_typevars, PyObject* bound_typevars,
                                    PyObject* ctx, const ScopeArgs* opt) {
  Ref scope = Ref::borrow(extkit::OptGiven(opt, 0) ? opt->scope : Py_None);
  if (scope.get() == Py_None) {
    Ref whole(Attr(ctx, gPx.whole_expr));
    if (!whole) return -2;
    scope.reset(Attr(whole.get(), gPx.scope));
    if (!scope) return -2;
  }
  symrec::NonNestedSplitArgs inner;
  inner.n = 3;
  inner.start = 1;
  inner.end = -1;
  inner.strip = 1;
  Ref items(gPx.non_nested_split(get_item_trailer, gPx.comma, &inner));
  if (!items) return -2;
  Ref seq(PySequence_Fast(items.get(), "expected a list of items"));
  if (!seq) return -2;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
    // A name in either collection is known to be something else or already bound, so the answer is
    // 0 without resolving it.
    for (PyObject* known : {non_typevars, bound_typevars}) {
      if (known == Py_None) continue;
      const int in = PySequence_Contains(known, item.get());
      if (in < 0) return -2;
      if (in) return 0;
    }
    Ref taken(TakenIn(scope.get(), item.get()));
    if (!taken) return -2;
    Ref term(PyObject_CallMethodOneArg(self->_fEngine, gTv.unwrap, taken.get()));
    if (!term) return -2;
    const int tv = Ops(self)->IsTypeVar(self, term.get(), ctx, nullptr);
    if (tv <= 0) return tv;
    // None and an empty result both count as no binding. One with members means that the variable
    // stands for something here, so the subscripts are not all open.
    Ref binding(PyObject_CallMethodObjArgs(self->_fEngine, gTv.known_binding, term.get(),
                                           Py_False, ctx, nullptr));
    if (!binding) return -2;
    if (binding.get() != Py_None) {
      const Py_ssize_t n = PyObject_Length(binding.get());
      if (n < 0) return -2;
      if (n > 0) return 0;
    }
  }
  return 1;
}

// The walk of SubstituteBoundTypeVars over the tokens of a hint.  A prefix group
// ("(" ":" ... ")") is never rewritten and goes to the output as its own text, also
// when it comes before the first replacement: joined from its tokens, ":" would gain
// a blank and the prefix would no longer read.
struct Substitution {
  Self* self;
  PyObject* hint;      // CFullyScopedName
  PyObject* name;      // its text
  PyObject* bindings;  // dict
  PyObject* ctx;
  Ref dotted;          // first token -> token lists of the dotted keys, or none
  Ref toks, starts;
  Ref out;             // from the first replacement on
  // The prefix groups met before the first replacement: first token, token after
  // the group, its text.
  struct Group {
    Py_ssize_t first, after;
    Ref text;
  };
  std::vector<Group> groups;

  // A one-token key is found in the bindings by the token itself. A key like "P.args" covers three
  // tokens, so its token list is filed under the first one, "P", where Replacement looks for it.
  int IndexDottedKeys() {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    Ref hold = Ref::borrow(bindings);
    while (PyDict_Next(bindings, &pos, &key, &value)) {
      Ref k = Ref::borrow(key);
      const int has_dot = PySequence_Contains(k.get(), gTv.dot);
      if (has_dot < 0) return -1;
      if (!has_dot) continue;
      Ref key_toks(gTv.tokenize(k.get(), nullptr));
      if (!key_toks) return -1;
      if (!PyList_Check(key_toks.get()) || PyList_GET_SIZE(key_toks.get()) == 0) continue;
      if (!dotted) {
        dotted.reset(PyDict_New());
        if (!dotted) return -1;
      }
      PyObject* first = PyList_GET_ITEM(key_toks.get(), 0);
      PyObject* entry = PyDict_GetItemWithError(dotted.get(), first);
      if (!entry) {
        if (PyErr_Occurred()) return -1;
        Ref fresh(PyList_New(0));
        if (!fresh || PyDict_SetItem(dotted.get(), first, fresh.get()) < 0) return -1;
        // The dict holds the new list, so the pointer stays valid after `fresh` is released.
        entry = fresh.get();
      }
      if (PyList_Append(entry, key_toks.get()) < 0) return -1;
    }
    return 0;
  }

  // A binding is a term with a scope of its own. Its text is rewritten for the scope of the hint,
  // in which the new text will be read.
  PyObject* Prefixed(PyObject* value) {
    auto* term = reinterpret_cast<symrec::CFullyScopedName*>(hint);
    return PrefixSingleNotLiteral(self, value, term->scope, ctx);
  }

  // The replacement of the name token at i and the count of tokens it stands for;
  // none (0 tokens) when there is none.  -1 failure.
  int Replacement(Py_ssize_t i, Ref& text, Py_ssize_t& count) {
    // A token that is a key by itself wins over the dotted keys that begin with it. Among dotted
    // keys the first one that matches in the order of the bindings is taken, and its token count
    // tells the walk how far to move on.
    PyObject* tok = PyList_GET_ITEM(toks.get(), i);
    PyObject* value = PyDict_GetItemWithError(bindings, tok);
    if (value) {
      Ref hold = Ref::borrow(value);
      text.reset(Prefixed(value));
      count = 1;
      return text ? 0 : -1;
    }
    if (PyErr_Occurred() || !dotted) return PyErr_Occurred() ? -1 : 0;
    PyObject* lists = PyDict_GetItemWithError(dotted.get(), tok);
    if (!lists) return PyErr_Occurred() ? -1 : 0;
    const Py_ssize_t n = PyList_GET_SIZE(toks.get());
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(lists); ++k) {
      PyObject* key_toks = PyList_GET_ITEM(lists, k);
      const Py_ssize_t m = PyList_GET_SIZE(key_toks);
      // The key is longer than what is left of the hint.
      if (i + m > n) continue;
      bool same = true;
      for (Py_ssize_t j = 0; j < m && same; ++j) {
        const int eq = Equal(PyList_GET_ITEM(key_toks, j), PyList_GET_ITEM(toks.get(), i + j));
        if (eq < 0) return -1;
        same = eq;
      }
      if (!same) continue;
      Ref joined(PyUnicode_Join(gPx.empty, key_toks));
      if (!joined) return -1;
      // The key is looked up by the joined text of its tokens. One that was written with blanks
      // between them is not found this way and counts as no replacement.
      PyObject* bound = PyDict_GetItemWithError(bindings, joined.get());
      if (!bound) return PyErr_Occurred() ? -1 : 0;
      Ref hold = Ref::borrow(bound);
      text.reset(Prefixed(bound));
      count = m;
      return text ? 0 : -1;
    }
    return 0;
  }

  // The output begun at the first replacement: the tokens before `upto`, each prefix
  // group among them as its text.
  int BeginOutput(Py_ssize_t upto) {
    out.reset(PyList_New(0));
    if (!out) return -1;
    size_t g = 0;
    for (Py_ssize_t i = 0; i < upto;) {
      if (g < groups.size() && groups[g].first == i) {
        if (PyList_Append(out.get(), groups[g].text.get()) < 0) return -1;
        // Jumps over the tokens of the group, which its text already covers. The groups were added
        // in token order, so one counter is enough.
        i = groups[g++].after;
        continue;
      }
      if (PyList_Append(out.get(), PyList_GET_ITEM(toks.get(), i)) < 0) return -1;
      ++i;
    }
    return 0;
  }

  // The text of the prefix group from token i whose ")" is token `end` (or none).
  PyObject* GroupText(Py_ssize_t i, Py_ssize_t end) {
    // Cuts the group out of the original text by the token positions. If "(" starts at 0 and ")"
    // at 5, the text is characters 0 to 5, the +1 taking in the parenthesis. A group without ")"
    // runs to the end of the name.
    const Py_ssize_t n = PyList_GET_SIZE(toks.get());
    const Py_ssize_t from = PyLong_AsSsize_t(PyList_GET_ITEM(starts.get(), i));
    if (from == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t to = PyUnicode_GET_LENGTH(name);
    if (end < n) {
      to = PyLong_AsSsize_t(PyList_GET_ITEM(starts.get(), end));
      if (to == -1 && PyErr_Occurred()) return nullptr;
      to += 1;
    }
    return PyUnicode_Substring(name, from, to);
  }

  // Tokenizes the hint together with the start position of each token, then walks it once. For
  // "dict[K, V]" with K bound to int, the tokens up to K are copied when K is replaced and the
  // others follow as they are.
  PyObject* Run() {
    if (IndexDottedKeys() < 0) return nullptr;
    starts.reset(PyList_New(0));
    if (!starts) return nullptr;
    quickget::TokenizeArgs with_starts;
    with_starts.n = 1;
    with_starts.start_list = starts.get();
    toks.reset(gTv.tokenize(name, &with_starts));
    if (!toks) return nullptr;
    if (!PyList_Check(toks.get())) {
      extkit::RaiseExpected("list", toks.get());
      return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(toks.get());
    // Both lists are read with the same index below, so they must be of equal length.
    if (PyList_GET_SIZE(starts.get()) != n) {
      PyErr_SetString(PyExc_ValueError, "token starts do not match the tokens");
      return nullptr;
    }
    const int name_id = 1;  // kTokenId_NAME
    for (Py_ssize_t i = 0; i < n;) {
      PyObject* tok = PyList_GET_ITEM(toks.get(), i);
      // A comparison that fails gives -1 and is not 1, so the branch is not taken. The check for
      // an exception after the block catches that case.
      if (i + 1 < n && Equal(tok, gTv.open_paren) == 1 &&
          Equal(PyList_GET_ITEM(toks.get(), i + 1), gTv.colon) == 1) {
        stmtline::NonNestedFindTokenIndexArgs from;
        from.n = 1;
        // Starts behind "(" and ":", so the opening parenthesis is not counted as nesting and the
        // ")" found is its own.
        from.start_i = i + 2;
        Py_ssize_t end = gTv.find_token(gTv.close_paren, toks.get(), &from);
        if (end == -2) return nullptr;
        if (end < 0) end = n;
        Ref text(GroupText(i, end));
        if (!text) return nullptr;
        const Py_ssize_t after = end < n ? end + 1 : n;
        if (out) {
          if (PyList_Append(out.get(), text.get()) < 0) return nullptr;
        } else {
          // Nothing has been replaced yet, so the text is put aside for BeginOutput in case
          // something is.
          groups.push_back({i, after, std::move(text)});
        }
        i = after;
        continue;
      }
      if (PyErr_Occurred()) return nullptr;
      Ref replacement;
      Py_ssize_t count = 0;
      const int type = gTv.token_type(tok, nullptr);
      if (type == -2) return nullptr;
      if (type == name_id) {
        // A name after a dot is an attribute of what stands before it: in "x.T" the T is not the
        // variable T, even if T is bound.
        const int after_dot = i > 0 ? Equal(PyList_GET_ITEM(toks.get(), i - 1), gTv.dot) : 0;
        if (after_dot < 0) return nullptr;
        if (!after_dot && Replacement(i, replacement, count) < 0) return nullptr;
      }
      // A replacement of None leaves the token as it is.
      if (replacement && replacement.get() != Py_None) {
        if (!out && BeginOutput(i) < 0) return nullptr;
        if (PyList_Append(out.get(), replacement.get()) < 0) return nullptr;
        // Moves past all tokens the key covered, three for "P.args", so that its attribute is not
        // looked at again.
        i += count;
        continue;
      }
      if (out && PyList_Append(out.get(), tok) < 0) return nullptr;
      ++i;
    }
    // Nothing was replaced, and the caller gets the same object back.
    if (!out) return Py_NewRef(hint);
    Ref joined(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!joined) return nullptr;
    // The join puts blanks between tokens where they are needed and works in bytes, so the result
    // is decoded afterwards. Because it decides by tokens, the prefix groups had to be single
    // entries of the output.
    int state = 0;
    if (gTv.join_into(out.get(), 0, PyList_GET_SIZE(out.get()), joined.get(), &state) < 0) {
      return nullptr;
    }
    Ref text(PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(joined.get()),
                                  PyByteArray_GET_SIZE(joined.get()), "replace"));
    if (!text) return nullptr;
    auto* term = reinterpret_cast<symrec::CFullyScopedName*>(hint);
    return reinterpret_cast<PyObject*>(term->vtab->ReplaceName(term, text.get()));
  }
};

PyObject* SubstituteBoundTypeVars(Self* self, PyObject* scoped_hint_expr,
                                  PyObject* typevar_binding_dict, PyObject* ctx) {
  if (!PyDict_Check(typevar_binding_dict)) {
    if (typevar_binding_dict == Py_None) {
      extkit::RaiseNoneHasNoLen();
    } else {
      extkit::RaiseExpected("dict", typevar_binding_dict);
    }
    return nullptr;
  }
  // Checked before the hint's type, so with no bindings any first argument comes back unchanged,
  // None included.
  if (PyDict_GET_SIZE(typevar_binding_dict) == 0) return Py_NewRef(scoped_hint_expr);
  if (!gFullyScoped.IsInstance(scoped_hint_expr)) {
    extkit::RaiseNoneAttributeOrExpected(scoped_hint_expr, "name", "CFullyScopedName");
    return nullptr;
  }
  Ref hold = Ref::borrow(scoped_hint_expr);
  // The dict and the hint are held because prefixing a binding can run Python code while the walk
  // uses borrowed references to them.
  Ref hold_dict = Ref::borrow(typevar_binding_dict);
  auto* term = reinterpret_cast<symrec::CFullyScopedName*>(scoped_hint_expr);
  Ref name = Ref::borrow(term->name);
  if (!PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name.get());
    return nullptr;
  }
  Substitution walk{self, scoped_hint_expr, name.get(), typevar_binding_dict, ctx, {}, {}, {},
                    {}, {}};
  return walk.Run();
}

// ---------------------------------------------------------------------------
// Literal hints: the Literal[...] hint of a literal value, and the values a hint's
// Literal forms admit.

PyObject* GetLiteralHintForSingle(Self*, PyObject* single_obj, PyObject*) {
  // The literal 3 gives "Literal[3]", the string 'a' gives "Literal['a']" and None gives
  // "Literal[None]". The answer is None for records that are no typed literal and for classes
  // outside the five listed in gPx, such as float.
  auto* single = AsSingle(single_obj, "IsLiteral");
  if (!single) return nullptr;
  Ref hold = Ref::borrow(single_obj);
  if (single->kind != *sharedlayouts::gSymrec.kTypedLiteralKind) Py_RETURN_NONE;
  symrec::_CPackedOps* packed = *sharedlayouts::gSymrec.packedops;
  Ref unpacked(packed->vtab->UnpackTypedLiteral(packed, single->ibytes, nullptr));
  if (!unpacked) return nullptr;
  Ref parts[2];
  if (!extkit::UnpackExactly(unpacked.get(), 2, parts)) return nullptr;
  auto is_of = [&](PyObject* names) { return single->vtab->ClassNameMatches(single, names, nullptr); };
  const int hinted = is_of(gPx.literal_classes);
  if (hinted < 0) return nullptr;
  if (!hinted) Py_RETURN_NONE;
  Ref text(textkit::gShared.AsStr(parts[1].get(), nullptr));
  if (!text) return nullptr;
  // A literal without text has no known value. For None the class alone tells the value, so the
  // hint can still be made.
  if (PyUnicode_GET_LENGTH(text.get()) == 0) {
    const int none = is_of(gPx.none_name);
    if (none < 0) return nullptr;
    if (none) return PyUnicode_FromString("Literal[None]");
    Py_RETURN_NONE;
  }
  const int str = is_of(gPx.str_name);
  if (str < 0) return nullptr;
  if (str) {
    // The kind of the string token is asked for because its class does not show it: the record
    // says str for all string forms.
    Ref type(PyObject_CallFunction(gPx.token_type, "Oni", text.get(), Py_ssize_t{0}, 1));
    if (!type) return nullptr;
    const long id = PyLong_AsLong(type.get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (id == 61) Py_RETURN_NONE;  // an f-string is never a literal type
  }
  return PyUnicode_FromFormat("Literal[%U]", text.get());
}

// The text between the brackets of a Literal hint or special-form class single, or
// None for any other single.
PyObject* LiteralItemsText(Self* self, PyObject* item) {
  // A Literal form comes in two shapes. As a hint its bytes read "Literal|0|[1,2]" and the text
  // between the brackets is cut out; as a class record at a typing location its defined name is
  // split and the brackets are taken off the third part.
  if (!gSingle.IsInstance(item)) {
    extkit::RaiseExpected("CSingleResolvedInfo", item);
    return nullptr;
  }
  auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(item);
  const int hint = single->vtab->IsTypeHint(single);
  if (hint < 0) return nullptr;
  if (hint) {
    Ref bytes(single->vtab->GetTypeHintBytes(single));
    if (!bytes) return nullptr;
    if (!PyBytes_Check(bytes.get())) Py_RETURN_NONE;
    const std::string_view b(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    constexpr std::string_view kOpen = "Literal|0|[";
    // The length must exceed that of the opening text, so that the closing bracket is a character
    // of its own and the range below is not reversed.
    if (b.size() <= kOpen.size() || !b.starts_with(kOpen) || !b.ends_with("]")) Py_RETURN_NONE;
    textkit::AsStrArgs part;
    part.n = 2;
    part.start = static_cast<Py_ssize_t>(kOpen.size());
    part.end = static_cast<Py_ssize_t>(b.size()) - 1;
    return textkit::gShared.AsStr(bytes.get(), &part);
  }
  const int cls = single->vtab->IsClass(single, nullptr);
  if (cls < 0) return nullptr;
  if (!cls) Py_RETURN_NONE;
  const int typing = InTypingLoc(self, single->loc);
  if (typing < 0) return nullptr;
  if (!typing) Py_RETURN_NONE;
  Ref defined(single->vtab->GetDefinedScopeName(single));
  if (!defined) return nullptr;
  Ref split(gBound.split_suffixes(defined.get()));
  if (!split) return nullptr;
  Ref parts[3];
  if (!extkit::UnpackExactly(split.get(), 3, parts)) return nullptr;
  const int literal = PyUnicode_Check(parts[0].get()) &&
                      PyUnicode_CompareWithASCIIString(parts[0].get(), "Literal") == 0;
  // A Literal without subscripts admits no values that could be listed, and is treated like any
  // other record.
  if (!literal || parts[2].get() == Py_None) Py_RETURN_NONE;
  const Py_ssize_t n = PyObject_Length(parts[2].get());
  if (n < 0) return nullptr;
  // Drops the first and the last character, which are the brackets. For an empty text the range
  // runs from 1 to 0 and gives an empty slice.
  Ref inner(PySequence_GetSlice(parts[2].get(), 1, n > 0 ? n - 1 : 0));
  if (!inner) return nullptr;
  return textkit::Stripped(inner.get());
}

// Collects the values of all Literal forms the hint resolves to. "Literal[1, 'a']" gives a set of
// 1 and 'a'. None means that no form with an item was found, so a caller can tell it from a hint
// with literals.
PyObject* GetMatchingLiterals(Self* self, PyObject* hint_term, PyObject* ctx) {
  Ref resolved(ResolvedOf(self, hint_term, ctx));
  if (!resolved) return nullptr;
  if (resolved.get() != Py_None && !PyFrozenSet_Check(resolved.get())) {
    extkit::RaiseExpected("frozenset", resolved.get());
    return nullptr;
  }
  Ref values = Ref::borrow(Py_None);
  if (resolved.get() == Py_None) return values.release();
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Ref text(LiteralItemsText(self, item.get()));
    if (!text) return nullptr;
    if (text.get() == Py_None) continue;
    Ref parts(gPx.non_nested_split(text.get(), gPx.comma, nullptr));
    if (!parts) return nullptr;
    Ref list(PySequence_List(parts.get()));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
      Ref part(textkit::Stripped(PyList_GET_ITEM(list.get(), i)));
      if (!part) return nullptr;
      const Py_ssize_t n = PyObject_Length(part.get());
      if (n < 0) return nullptr;
      if (n == 0) continue;
      // The set is made before the item is evaluated. A form whose items cannot be read therefore
      // gives an empty set and not None.
      if (values.get() == Py_None) {
        values.reset(PySet_New(nullptr));
        if (!values) return nullptr;
      }
      Ref value(PyObject_CallOneArg(gPx.constant_literal, part.get()));
      if (!value) {
        // Text that is no constant is left out and the other items still count. Any other
        // exception ends the call.
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) return nullptr;
        PyErr_Clear();
        if (gPx.debug) PySys_FormatStdout("SyntaxError in GetMatchingLiterals(): %R\n", part.get());
        continue;
      }
      if (PySet_Add(values.get(), value.get()) < 0) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return values.release();
}

// ---------------------------------------------------------------------------
// Typing primitive calls: a call of the special generic alias class evaluates to what
// its first argument denotes; constructor hints ("TypeVar|0|(" + the call's arguments
// + ")") are read back into their argument texts and declared name.

PyObject* GetResolvedForTypingPrimitiveCall(Self* self, PyObject* call_info, PyObject* trailer,
                                            PyObject* loc, PyObject* scope, PyObject* ctx) {
  // Handles calls such as those by which the typing module defines its aliases. The record may be
  // the class or one of its constructors: "_SpecialGenericAlias|0|.__init__|0|" is cut to its
  // parent "_SpecialGenericAlias|0|" before the comparison.
  auto* single = AsSingle(call_info, "loc");
  if (!single) return nullptr;
  Ref hold = Ref::borrow(call_info);
  const int typing = InTypingLoc(self, single->loc);
  if (typing < 0) return nullptr;
  if (!typing) Py_RETURN_NONE;
  Ref name(single->vtab->GetDefinedScopeName(single));
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get())) {
    extkit::RaiseNoneAttributeOrExpected(name.get(), "endswith", "str");
    return nullptr;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
  for (const char* ctor : {".__init__|0|", ".__new__|0|"}) {
    Ref suffix(PyUnicode_FromString(ctor));
    if (!suffix) return nullptr;
    if (PyUnicode_Tailmatch(name.get(), suffix.get(), 0, length, 1) == 1) {
      name.reset(symrec::gShared.ParentScopeName(name.get()));
      if (!name) return nullptr;
      // The name has been replaced, and `length` belongs to the old one, so the loop must not go
      // on.
      break;
    }
  }
  if (!PyUnicode_Check(name.get()) ||
      PyUnicode_CompareWithASCIIString(name.get(), "_SpecialGenericAlias|0|") != 0) {
    Py_RETURN_NONE;
  }
  if (!PyUnicode_Check(trailer)) {
    extkit::RaiseExpected("str", trailer);
    return nullptr;
  }
  // The range from 1 to -1 leaves out the call's parentheses, so "(list, 1)" splits into "list"
  // and "1".
  Ref parts(gPx.non_nested_split_unicode(trailer, gPx.comma, 1, -1, 1));
  if (!parts) return nullptr;
  const Py_ssize_t count = PyObject_Length(parts.get());
  if (count < 0) return nullptr;
  if (count == 0) Py_RETURN_NONE;
  Ref first(PySequence_GetItem(parts.get(), 0));
  if (!first) return nullptr;
  // The argument is read at the location and scope passed in, which are those of the call and not
  // of the alias class.
  Ref term(reinterpret_cast<PyObject*>(gPx.fully_scoped(loc, scope, first.get(), nullptr)));
  if (!term) return nullptr;
  return ResolvedOf(self, term.get(), ctx);
}

// The hint "TypeVar|0|('T',bound=int)" gives ["'T'", "bound=int"]. Keyword arguments keep their
// name and the texts keep their quotes. None stands for every record that is no such hint.
PyObject* GetTypeVarConstructorHintArgs(Self* self, PyObject* single_r) {
  auto* single = AsSingle(single_r, "loc");
  if (!single) return nullptr;
  Ref hold = Ref::borrow(single_r);
  const int typing = InTypingLoc(self, single->loc);
  if (typing < 0) return nullptr;
  if (!typing || single->kind != *sharedlayouts::gSymrec.kTypeHintKind) Py_RETURN_NONE;
  Ref bytes(single->vtab->GetTypeHintBytes(single));
  if (!bytes) return nullptr;
  if (!PyBytes_Check(bytes.get())) Py_RETURN_NONE;
  const std::string_view b(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  constexpr std::string_view kOpen = "TypeVar|0|(";
  if (b.size() <= kOpen.size() || !b.starts_with(kOpen) || !b.ends_with(")")) Py_RETURN_NONE;
  symrec::NonNestedSplitArgs range;
  range.n = 3;
  range.start = static_cast<Py_ssize_t>(kOpen.size());
  range.end = -1;
  // The parts are not stripped, so blanks after the commas stay in the texts.
  range.strip = 0;
  Ref sep(PyBytes_FromString(","));
  if (!sep) return nullptr;
  Ref parts(gPx.non_nested_split(bytes.get(), sep.get(), &range));
  if (!parts) return nullptr;
  Ref seq(PySequence_Fast(parts.get(), "parts"));
  if (!seq) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
  // The list is made at full size with empty slots. Each is filled before the list leaves this
  // function, and on a failure it is dropped, which empty slots do not disturb.
  Ref out(PyList_New(count));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* text = textkit::gShared.AsStr(PySequence_Fast_GET_ITEM(seq.get(), i), nullptr);
    if (!text) return nullptr;
    PyList_SET_ITEM(out.get(), i, text);
  }
  return out.release();
}

// The declared name is the first argument of the constructor hint, without quotes. Arguments come
// from the table's operation, so a subclass that redefines it also changes the name found here.
PyObject* GetNameFromTypeVarConstructorHint(Self* self, PyObject* single_r) {
  Ref args(Ops(self)->_GetTypeVarCanstructorGeneratedHintArgs(self, single_r));
  if (!args) return nullptr;
  if (args.get() == Py_None) Py_RETURN_NONE;
  const Py_ssize_t count = PyObject_Length(args.get());
  if (count < 0) return nullptr;
  if (count == 0) Py_RETURN_NONE;
  Ref first(PySequence_GetItem(args.get(), 0));
  if (!first) return nullptr;
  if (!PyUnicode_Check(first.get())) Py_RETURN_NONE;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(first.get());
  if (n >= 2) {
    const Py_UCS4 quote = PyUnicode_READ_CHAR(first.get(), 0);
    // Covers the common 'T' without calling the tokenizer. The search for the same quote inside
    // turns away texts such as 'a'+'b', which begin and end with a quote but are not one string.
    if ((quote == '\'' || quote == '"') && PyUnicode_READ_CHAR(first.get(), n - 1) == quote &&
        PyUnicode_FindChar(first.get(), quote, 1, n - 1, 1) == -1) {
      return PyUnicode_Substring(first.get(), 1, n - 1);
    }
  }
  // The general way, for texts like r'T' whose first character is no quote. The first token must
  // be a string, and its value is then taken as Python would read it.
  Ref tokens(PyObject_CallOneArg(gPx.tokenize, first.get()));
  if (!tokens) return nullptr;
  const Py_ssize_t token_count = PyObject_Length(tokens.get());
  if (token_count < 0) return nullptr;
  if (token_count == 0) Py_RETURN_NONE;
  Ref token(PySequence_GetItem(tokens.get(), 0));
  if (!token) return nullptr;
  Ref type(PyObject_CallOneArg(gPx.token_type, token.get()));
  if (!type) return nullptr;
  const long id = PyLong_AsLong(type.get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (id != 3) Py_RETURN_NONE;  // not a string literal
  Ref value(gPx.string_literal(token.get()));
  if (!value) return nullptr;
  if (!PyUnicode_Check(value.get())) {
    extkit::RaiseExpected("str", value.get());
    return nullptr;
  }
  return value.release();
}

using SingleOrNone = extkit::InstanceOf<SingleType, true>;
// ---------------------------------------------------------------------------
// Special-form recognition: a name of a typing location whose plain name (without
// index, subscripts or instance marker) is one of the support's special-form names.

struct SpecialFormBound {
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  symrec::ParentAndLeafScopeNames_fn* ParentAndLeafScopeNames = nullptr;
  symrec::RemoveAllScopeIndicies_fn* RemoveAllScopeIndicies = nullptr;
  PyObject* symrec_module = nullptr;
  PyObject* special_form = nullptr;     // "_SpecialForm"
  PyObject* typed_cache_form = nullptr;  // "_TypedCacheSpecialForm"
  PyObject* generic_names[6] = {};
};
SpecialFormBound gSf;

constexpr const char* kGenericNames[] = {"Generic",  "Tuple",    "Callable",
                                         "Optional", "Protocol", "_Protocol"};

int BindSpecialFormServices() {
  SpecialFormBound& b = gSf;
  const char* sm = symrec::kModuleName;
  if (extkit::Import(sm, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      extkit::Import(sm, symrec::kGetClassForInstanceName, b.GetClassForInstanceName) < 0 ||
      extkit::Import(sm, symrec::kParentAndLeafScopeNames, b.ParentAndLeafScopeNames) < 0 ||
      extkit::Import(sm, symrec::kRemoveAllScopeIndicies, b.RemoveAllScopeIndicies) < 0) {
    return -1;
  }
  // Replaces what a former load may have stored, releasing the old reference.
  Py_XSETREF(b.symrec_module, PyImport_ImportModule(sm));
  if (!b.symrec_module || extkit::Intern(b.special_form, "_SpecialForm") < 0 ||
      extkit::Intern(b.typed_cache_form, "_TypedCacheSpecialForm") < 0) {
    return -1;
  }
  for (int i = 0; i < 6; ++i) {
    if (extkit::Intern(b.generic_names[i], kGenericNames[i]) < 0) return -1;
  }
  return 0;
}

// A derived name that must be text: true for a str, false (not an error) for None.
bool IsText(PyObject* name, int* failed) {
  *failed = 0;
  // A caller looks at `failed` after a false answer: None means that there is no name and leads to
  // a normal "no", while any other type has raised.
  if (PyUnicode_Check(name)) return true;
  if (name != Py_None) {
    extkit::RaiseExpected("str", name);
    *failed = 1;
  }
  return false;
}

// What a name splits into, for the names met before: the records at a typing location
// name the same few classes over and over, and splitting the name each time was most
// of the special-form test of one.  Each split is a function of the text alone.  A
// dict from the name to what `split` made of it (a new reference), emptied when it
// outgrows kSplitNamesLimit; a name that is not exactly a str is split each time.
constexpr Py_ssize_t kSplitNamesLimit = 4096;

PyObject* SplitOnce(PyObject** memo, PyObject* name, PyObject* (*split)(PyObject*)) {
  const bool kept = PyUnicode_CheckExact(name);
  if (kept) {
    if (!*memo && !(*memo = PyDict_New())) return nullptr;
    PyObject* known = nullptr;
    // The result is 1 for a hit, 0 for a miss and -1 for an error. On an error `known` is null, so
    // returning it serves both the hit, with its new reference, and the failure.
    if (PyDict_GetItemRef(*memo, name, &known) != 0) return known;
  }
  Ref made(split(name));
  if (!made || !kept) return made.release();
  // The dict is emptied as a whole before the new entry goes in. Since a split depends on the text
  // alone, a lost entry costs one more split and nothing else.
  if (PyDict_GET_SIZE(*memo) >= kSplitNamesLimit) PyDict_Clear(*memo);
  return PyDict_SetItem(*memo, name, made.get()) < 0 ? nullptr : made.release();
}

// The first of the three parts SplitScopeNameFromSuffixes gives: a new reference.
PyObject* SplitPlainName(PyObject* name) {
  Ref split(gBound.split_suffixes(name));
  if (!split) return nullptr;
  Ref parts[3];
  if (!extkit::UnpackExactly(split.get(), 3, parts)) return nullptr;
  return parts[0].release();
}

// Two dicts, because the same name gives a plain name in one and a pair of parent and leaf in the
// other.
PyObject* gPlainNames = nullptr;
PyObject* gParentAndLeafNames = nullptr;

PyObject* PlainName(PyObject* name) { return SplitOnce(&gPlainNames, name, SplitPlainName); }

// The location is tested first and an unrelated one ends the call. The name is then reduced in two
// steps: an instance name to its class, and that to its plain name, so "Optional|0|[int]" is
// looked up as "Optional". None as a name gives 0.
int IsSpecialFormLocName(Self* self, PyObject* loc, PyObject* name) {
  const int typing = IsTypingLocOf(self, loc);
  if (typing != 1) return typing;
  int failed;
  if (!IsText(name, &failed)) return failed ? -2 : 0;
  Ref n = Ref::borrow(name);
  const int instance = gSf.IsInstanceScope(name);
  if (instance < 0) return -2;
  if (instance) {
    n.reset(gSf.GetClassForInstanceName(name));
    if (!n) return -2;
    if (!IsText(n.get(), &failed)) return failed ? -2 : 0;
  }
  Ref plain(PlainName(n.get()));
  if (!plain) return -2;
  if (!IsText(plain.get(), &failed)) return failed ? -2 : 0;
  const int member = PySequence_Contains(self->_fSpecialFormNames, plain.get());
  return member < 0 ? -2 : member;
}

int IsSpecialFormName(Self* self, PyObject* arg) {
  // A scope's fields are read directly: the lookups by name were most of the test.
  auto* scope = reinterpret_cast<symrec::CScope*>(arg);
  if (Py_IS_TYPE(arg, symrec::gShared.scope.type) && scope->loc && scope->name &&
      PyUnicode_Check(scope->name)) {
    Ref hold = Ref::borrow(arg);
    // Asked through the table even though the body is in this file, so a table with another entry
    // in this slot is respected.
    return Ops(self)->_IsSpecialFormLocName(self, scope->loc, scope->name);
  }
  // For an object that is not exactly a scope the two attributes are read by name, so anything
  // with a loc and a name can be asked about.
  Ref loc(PyObject_GetAttrString(arg, "loc"));
  if (!loc) return -2;
  Ref name(PyObject_GetAttrString(arg, "name"));
  if (!name) return -2;
  if (name.get() != Py_None && !PyUnicode_Check(name.get())) {
    extkit::RaiseExpected("str", name.get());
    return -2;
  }
  return Ops(self)->_IsSpecialFormLocName(self, loc.get(), name.get());
}

// The answer None, a new reference.
PyObject* NoName() { return Py_NewRef(Py_None); }

// Whether the single carries the decorator `name`: 1, 0, or -2.
int HasDecorator(PyObject* single, PyObject* name) {
  // The method is called by name on the record, and its answer is taken by truth value.
  Ref r(PyObject_CallMethod(single, "HasDecorator", "O", name));
  if (!r) return -2;
  const int t = PyObject_IsTrue(r.get());
  return t < 0 ? -2 : t;
}

// Answers for a record, a term, a scope, a set of records, or a location with a name in arg1. Each
// branch reduces its argument to a location, a scope name and a candidate, and the common end
// tests those. The candidate is returned as it was found, with any index and subscripts.
PyObject* IsSpecialFormReturnsName(Self* self, PyObject* arg0, const Arg1Args* opt) {
  PyObject* arg1 = extkit::OptGiven(opt, 0) ? opt->arg1 : Py_None;
  PyObject* loc;
  Ref scope_name, candidate, hold = Ref::borrow(arg0);
  // Records first: they are most of what is asked.
  if (gSingle.IsInstance(arg0)) {
    // A name in arg1 makes sense only beside a location. With debug checks on, a record that comes
    // with one is refused.
    if (!extkit::DebugCheck(arg1 == Py_None)) return nullptr;
    auto* x = reinterpret_cast<symrec::CSingleResolvedInfo*>(arg0);
    const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
    loc = x->loc;
    // The table's own location-and-name test answers "not one" outside a typing location,
    // whatever the name: the location is looked at first, as deriving the name (an instance's
    // class split, a def's decorators) costs many times more and most records are
    // elsewhere.
    if (Ops(self)->_IsSpecialFormLocName == IsSpecialFormLocName) {
      // The shortcut is taken when the table holds this file's own test. With another one in the
      // slot, the name must be derived and the test asked, as it may judge locations differently.
      const int typing = IsTypingLocOf(self, loc);
      if (typing != 1) return typing < 0 ? nullptr : NoName();
    }
    const char k = x->kind;
    if (k == *v.kClassKind || k == *v.kFunctionKind || k == *v.kMethodKind ||
        k == *v.kUnboundMethodKind) {
      scope_name = Ref::borrow(x->scope_name);
      candidate.reset(x->vtab->GetDefinedScopeName(x));
      if (!candidate) return nullptr;
      // A class counts by its name alone. A def does so only with one of the two decorators, so an
      // ordinary function in a typing file that happens to share a form's name is left out.
      if (k != *v.kClassKind) {
        int decorated = HasDecorator(arg0, gSf.special_form);
        if (decorated == 0) decorated = HasDecorator(arg0, gSf.typed_cache_form);
        if (decorated < 0) return nullptr;
        if (!decorated) return NoName();
      }
    } else {
      symrec::IsInstanceArgs no_literals;
      no_literals.n = 1;
      no_literals.include_literals = 0;
      // For a value the class is what is judged: the class name is split into its parent, which
      // must be empty below, and its leaf, which is the candidate.
      const int instance = x->vtab->IsInstance(x, &no_literals);
      if (instance < 0) return nullptr;
      if (!instance) return NoName();
      Ref cls_name(x->vtab->GetClassNameOfInstance(x));
      if (!cls_name) return nullptr;
      Ref split(SplitOnce(&gParentAndLeafNames, cls_name.get(), gSf.ParentAndLeafScopeNames));
      if (!split) return nullptr;
      Ref parts[2];
      if (!extkit::UnpackExactly(split.get(), 2, parts)) return nullptr;
      scope_name = std::move(parts[0]);
      candidate = std::move(parts[1]);
    }
  } else if (gFullyScoped.IsInstance(arg0)) {
    if (arg1 != Py_None) return NoName();
    auto* term = reinterpret_cast<symrec::CFullyScopedName*>(arg0);
    loc = term->loc;
    scope_name = Ref::borrow(term->scope_name);
    candidate = Ref::borrow(term->name);
  } else if (symrec::gShared.scope.IsInstance(arg0)) {
    if (arg1 != Py_None) return NoName();
    auto* scope = reinterpret_cast<symrec::CScope*>(arg0);
    loc = scope->loc;
    scope_name = Ref::borrow(gPx.empty);
    candidate = Ref::borrow(scope->name);
  } else if (PyAnySet_Check(arg0)) {
    Ref it(PyObject_GetIter(arg0));
    if (!it) return nullptr;
    // The first member that is a special form gives the answer. None members are skipped, other
    // objects that are not records raise.
    while (Ref item{PyIter_Next(it.get())}) {
      if (item.get() == Py_None) continue;
      if (!gSingle.IsInstance(item.get())) {
        extkit::RaiseCannotConvert(item.get(), gSingle.type->tp_name);
        return nullptr;
      }
      Ref name(Ops(self)->IsSpecialFormReturnsName(self, item.get(), nullptr));
      if (!name || name.get() != Py_None) return name.release();
    }
    return PyErr_Occurred() ? nullptr : NoName();
  } else {
    if (arg1 == Py_None) return NoName();
    if (!PyUnicode_CheckExact(arg1)) {
      extkit::RaiseExpected("str", arg1);
      return nullptr;
    }
    // The location is arg0 itself and the name is taken to be at its top level, which the empty
    // scope name expresses.
    loc = arg0;
    scope_name = Ref::borrow(gPx.empty);
    candidate = Ref::borrow(arg1);
  }
  int failed;
  if (!IsText(scope_name.get(), &failed)) return failed ? nullptr : NoName();
  // Special forms are top-level names, so anything inside a class or function is turned down here.
  if (PyUnicode_GET_LENGTH(scope_name.get()) != 0) return NoName();
  if (!IsText(candidate.get(), &failed)) return failed ? nullptr : NoName();
  Ref hold_loc = Ref::borrow(loc);
  const int special = Ops(self)->_IsSpecialFormLocName(self, loc, candidate.get());
  if (special < 0) return nullptr;
  return special ? candidate.release() : NoName();
}

// Declared here because the body needs the Python form of the name test, a type that is set up
// further down.
bool ReturnsNameIsOwn(Self* self);

// The same question as IsSpecialFormReturnsName, reduced to yes or no. For an exact record the
// location alone may settle it, but only while no redefinition could give another answer.
int IsSpecialForm(Self* self, PyObject* arg0, const Arg1Args* opt) {
  // A record outside the typing locations is no special form, as the name test says
  // first when it and the location-and-name test are the class's own: answered here,
  // without the name test's call.
  if (Py_IS_TYPE(arg0, gSingle.type) && (!extkit::OptGiven(opt, 0) || opt->arg1 == Py_None) &&
      Ops(self)->_IsSpecialFormLocName == IsSpecialFormLocName && ReturnsNameIsOwn(self)) {
    auto* single = reinterpret_cast<symrec::CSingleResolvedInfo*>(arg0);
    const int typing = IsTypingLocOf(self, single->loc);
    if (typing != 1) return typing;
  }
  Ref name(Ops(self)->IsSpecialFormReturnsName(self, arg0, opt));
  if (!name) return -2;
  return name.get() != Py_None;
}

// For a class or def record of a typing location the plain name is returned if it is a form:
// "Optional|0|" gives "Optional". The last two arguments belong to the slot's signature and are
// not used.
PyObject* GetSpecialFormName(Self* self, PyObject* single_r, int, PyObject*) {
  auto* x = AsSingle(single_r, "loc");
  if (!x) return nullptr;
  Ref hold = Ref::borrow(single_r);
  const int typing = IsTypingLocOf(self, x->loc);
  if (typing < 0) return nullptr;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (!typing || (x->kind != *v.kFunctionKind && x->kind != *v.kClassKind)) return NoName();
  Ref n(x->vtab->GetDefinedScopeName(x));
  if (!n) return nullptr;
  Ref has_index(PyObject_CallMethod(gSf.symrec_module, "LeafScopeNameHasIndex", "O", n.get()));
  if (!has_index) return nullptr;
  const int indexed = PyObject_IsTrue(has_index.get());
  if (indexed < 0) return nullptr;
  if (indexed) {
    // Takes off the index and the subscripts together, so the name returned can be compared with
    // the plain names directly.
    n.reset(PlainName(n.get()));
    if (!n) return nullptr;
  }
  Arg1Args with_name;
  with_name.n = 1;
  with_name.arg1 = n.get();
  // Asks with the location and the name, not with the record, so a def is accepted here without a
  // look at its decorators.
  const int special = Ops(self)->IsSpecialForm(self, x->loc, &with_name);
  if (special < 0) return nullptr;
  return special ? n.release() : NoName();
}

// Recognises a record by its bytes: behind the prefix they must begin with "_SpecialForm". A
// longer word with that beginning counts too. Records of other kinds or places give 0 before the
// bytes are read.
int IsSpecialFormHintSingle(Self* self, PyObject* single) {
  auto* x = AsSingle(single, "kind");
  if (!x) return -2;
  Ref hold = Ref::borrow(single);
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  if (x->kind != *v.kTypeHintKind && x->kind != *v.kClassKind) return 0;
  const int typing = IsTypingLocOf(self, x->loc);
  if (typing != 1) return typing;
  if (!PyBytes_Check(x->ibytes)) {
    extkit::RaiseExpected("bytes", x->ibytes);
    return -2;
  }
  const Py_ssize_t skip = *v.kPrefixLen;
  constexpr char kMarker[] = "_SpecialForm";
  constexpr Py_ssize_t kMarkerLen = sizeof(kMarker) - 1;
  const Py_ssize_t size = PyBytes_GET_SIZE(x->ibytes);
  // The length test comes first and keeps memcmp from reading past the end of short info bytes.
  return size >= skip + kMarkerLen &&
         memcmp(PyBytes_AS_STRING(x->ibytes) + skip, kMarker, kMarkerLen) == 0;
}

// Whether `n` equals (`whole`) or begins with one of the generic names: 1, 0, -2.
int MatchesGenericName(PyObject* n, bool whole) {
  for (PyObject* g : gSf.generic_names) {
    // Turning the comparison into true or false hides its -1, which can mean "less" as well as an
    // error. The exception state after it tells the two apart.
    const int r = whole ? PyUnicode_Compare(n, g) == 0
                        : PyUnicode_Tailmatch(n, g, 0, PY_SSIZE_T_MAX, -1);
    if (r < 0 || PyErr_Occurred()) return -2;
    if (r) return 1;
  }
  return 0;
}

// The first test is on the beginning only and turns most names away before the location is asked
// for. "Generic|0|[T]" passes it and then matches by its plain name, while "GenericAlias|0|"
// passes it too but has another plain name and gives 0.
int IsTypingGenericName(Self* self, PyObject* cls_single) {
  auto* x = AsSingle(cls_single, "GetDefinedScopeName");
  if (!x) return -2;
  Ref hold = Ref::borrow(cls_single);
  Ref n(x->vtab->GetDefinedScopeName(x));
  if (!n) return -2;
  if (n.get() == Py_None) {
    extkit::RaiseNoneAttribute("startswith");
    return -2;
  }
  if (!PyUnicode_Check(n.get())) {
    extkit::RaiseExpected("str", n.get());
    return -2;
  }
  const int begins = MatchesGenericName(n.get(), false);
  if (begins != 1) return begins;
  const int typing = IsTypingLocOf(self, x->loc);
  if (typing != 1) return typing;
  const int equal = MatchesGenericName(n.get(), true);
  if (equal != 0) return equal;
  Ref plain(PlainName(n.get()));
  if (!plain) return -2;
  if (!PyUnicode_Check(plain.get())) return 0;
  return MatchesGenericName(plain.get(), true);
}

// The `resolved` of the engine's resolution of `term`: a new reference to a frozenset or
// None, or null with an exception.
PyObject* ResolvedByEngine(Self* self, PyObject* term, PyObject* ctx) {
  // Narrows ResolvedOf to the two types the callers here expect and raises on anything else.
  PyObject* resolved = ResolvedOf(self, term, ctx);
  if (resolved && resolved != Py_None && !PyFrozenSet_CheckExact(resolved)) {
    extkit::RaiseExpected("frozenset", resolved);
    Py_DECREF(resolved);
    return nullptr;
  }
  return resolved;
}

// The canonical special-form name of what the term resolves to: the first special form
// of the resolved set, without any index.
PyObject* GetSpecialFormCanonicalName(Self* self, PyObject* term, PyObject* ctx) {
  // Asked of the resolved records and not of the term's text, so a name imported under another
  // name is recognised as well.
  Ref resolved_ref(ResolvedByEngine(self, term, ctx));
  if (!resolved_ref) return nullptr;
  PyObject* resolved = resolved_ref.get();
  if (resolved == Py_None) return NoName();
  Ref it(PyObject_GetIter(resolved));
  if (!it) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    Ref name(Ops(self)->IsSpecialFormReturnsName(self, single.get(), nullptr));
    if (!name) return nullptr;
    if (name.get() != Py_None) return gSf.RemoveAllScopeIndicies(name.get(), nullptr);
  }
  return PyErr_Occurred() ? nullptr : NoName();
}

// ---------------------------------------------------------------------------
// Special-form expansion and pseudo-class singles: a special form is the class-like
// scope of its name with index 0 at the typing module's top level (Tuple the builtins'
// tuple), specialized by its prefixed subscript terms.

extern bool gIncludeNoneAndAny;
extern Py_ssize_t gSysMaxsize;

struct ExpansionBound {
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  PyObject* literal = nullptr;  // "Literal"
  PyObject* mtime_method = nullptr;  // "GetLastModificationTime"
};
ExpansionBound gSx;

int BindExpansionServices() {
  ExpansionBound& b = gSx;
  const char* sm = symrec::kModuleName;
  if (extkit::Import(sm, symrec::kCreateSingleResolvedForInstance,
                     b.CreateSingleResolvedForInstance) < 0 ||
      extkit::Import(sm, symrec::kEnsureScopeNameIndicies, b.EnsureScopeNameIndicies) < 0 ||
      scoperec::ImportShared() < 0 ||
      extkit::Intern(b.mtime_method, "GetLastModificationTime") < 0) {
    return -1;
  }
  return extkit::Intern(b.literal, "Literal");
}

// A str result of a scope-name operation, checked: a new reference or null.
PyObject* TextResult(PyObject* r) {
  // Takes over the reference it is given: a str is passed on, another object is released and
  // reported. Null passes through, so a call's result can be handed in directly.
  if (r && !PyUnicode_Check(r)) {
    extkit::RaiseExpected("str", r);
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// Appends "[" items joined by "," "]" to `name` when `items` is a list with items.
PyObject* WithSubscripts(PyObject* name, PyObject* items) {
  // The items must be texts already prefixed for the scope the name will be read in. Without items
  // the name itself is returned, not one with "[]".
  if (items == Py_None || PyList_GET_SIZE(items) == 0) return Py_NewRef(name);
  Ref joined(PyUnicode_Join(gPx.comma, items));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("%U[%U]", name, joined.get());
}

// Builds the record a special form stands for. "Union" with terms for int and str becomes
// "Union|0|[int,str]" at the typing location, "Tuple" becomes "tuple|0|" at the builtins location.
// None is returned when the location needed is not known.
PyObject* GetSingleForSpecialFormName(Self* self, PyObject* name, int instance, PyObject* ctx,
                                      const SubListArgs* opt) {
  Ref n = Ref::borrow(name);
  Ref has_index(PyObject_CallMethod(gSf.symrec_module, "LeafScopeNameHasIndex", "O", name));
  if (!has_index) return nullptr;
  const int indexed = PyObject_IsTrue(has_index.get());
  if (indexed < 0) return nullptr;
  // A name that comes with an index keeps it; a bare one gets index 0.
  if (!indexed) {
    n.reset(TextResult(PyObject_CallMethod(gSf.symrec_module, "AppendScopeIndex", "Oi", name, 0)));
    if (!n) return nullptr;
  }
  placememo::CPlaceMemo* memo = MemoOf(self, "GetTypingLoc");
  if (!memo) return nullptr;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  Ref loc(placememo::MethodsOf(memo)->GetTypingLoc(memo));
  if (!loc) return nullptr;
  if (loc.get() == Py_None) return NoName();
  symrec::NamesMatchArgs ignoring;
  ignoring.n = 2;
  ignoring.ignore_index = 1;
  ignoring.ignore_subscripts = Py_True;
  symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
  const int tuple = ops->vtab->NamesMatch(ops, n.get(), gPred.typing_tuple_name, &ignoring);
  if (tuple < 0) return nullptr;
  if (tuple) {
    // Both the location and the name change. The five letters of "Tuple" are cut off and the rest,
    // index and any subscripts, is put behind "tuple".
    loc.reset(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
    if (!loc) return nullptr;
    if (loc.get() == Py_None) return NoName();
    Ref rest(PyUnicode_Substring(n.get(), PyUnicode_GET_LENGTH(gPred.typing_tuple_name), PY_SSIZE_T_MAX));
    if (!rest) return nullptr;
    n.reset(PyUnicode_FromFormat("tuple%U", rest.get()));
    if (!n) return nullptr;
  }
  PyObject* pos = extkit::OptGiven(opt, 0) ? opt->pos_sub_list : Py_None;
  PyObject* kw = extkit::OptGiven(opt, 1) ? opt->kw_sub_list : Py_None;
  Ref items = Ref::borrow(Py_None);
  Ref top;
  auto prefixed = [&](PyObject* term) -> PyObject* {
    // The scope is made when the first term needs it, and by then `loc` is final. For Tuple the
    // terms are therefore prefixed for the builtins and not for the typing module.
    if (!top) {
      top.reset(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
      if (!top) return nullptr;
    }
    return Ops(self)->_PrefixSingleExpr(self, term, top.get(), ctx, nullptr);
  };
  auto append = [&](PyObject* text) -> int {
    if (items.get() == Py_None) {
      items.reset(PyList_New(0));
      if (!items) return -1;
    }
    return PyList_Append(items.get(), text);
  };
  // Positional subscripts come before keyword ones, which are written as name=value, for example
  // "bound=int". Both go into one list, so the order here is the order in the name.
  for (PyObject* list : {pos, kw}) {
    if (list == Py_None) continue;
    if (!PyList_Check(list)) {
      extkit::RaiseExpected("list", list);
      return nullptr;
    }
    Ref hold = Ref::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
      Ref text;
      if (list == pos) {
        text.reset(prefixed(item.get()));
        if (!text) return nullptr;
      } else {
        Ref pair[2];
        if (!extkit::UnpackExactly(item.get(), 2, pair)) return nullptr;
        Ref t(prefixed(pair[1].get()));
        if (!t) return nullptr;
        text.reset(PyUnicode_FromFormat("%S=%S", pair[0].get(), t.get()));
        if (!text) return nullptr;
      }
      if (append(text.get()) < 0) return nullptr;
    }
  }
  if (items.get() != Py_None) {
    Ref joined(PyUnicode_Join(gPx.comma, items.get()));
    if (!joined) return nullptr;
    n.reset(PyUnicode_FromFormat("%U[%U]", n.get(), joined.get()));
    if (!n) return nullptr;
  }
  // The same name serves both cases: a value of the form's type or the form as a class.
  if (instance) {
    symrec::CreateSingleResolvedForInstanceArgs with_name;
    with_name.n = 1;
    with_name.arg1 = n.get();
    return gSx.CreateSingleResolvedForInstance(loc.get(), &with_name);
  }
  symrec::CreateSingleResolvedForClassArgs with_name;
  with_name.n = 1;
  with_name.arg1 = n.get();
  return gBound.class_single(loc.get(), &with_name);
}

PyObject* SpecialFormScope(Self* self, PyObject* sp_form_name, PyObject* subscript_terms,
                           PyObject* ctx) {
  // Compared with the plain word, so the name has to be given without an index for its subscripts
  // to be treated as literal values.
  const int in_literal = PyObject_RichCompareBool(sp_form_name, gSx.literal, Py_EQ);
  if (in_literal < 0) return nullptr;
  Ref top(TypingGlobalScopeOf(self));
  if (!top) return nullptr;
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  if (subscript_terms != Py_None) {
    Ref seq(PySequence_Fast(subscript_terms, "subscript terms must be a list"));
    if (!seq) return nullptr;
    InLiteralArgs literal;
    literal.n = 1;
    literal.in_literal = in_literal;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      Ref term = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
      Ref text(Ops(self)->_PrefixSingleExpr(self, term.get(), top.get(), ctx, &literal));
      if (!text || PyList_Append(texts.get(), text.get()) < 0) return nullptr;
    }
  }
  // Adds the index where it is missing, so the result has the shape "Type|0|[...]". Unlike
  // GetSingleForSpecialFormName, this leaves Tuple under its own name in the typing module.
  Ref name(TextResult(gSx.EnsureScopeNameIndicies(sp_form_name)));
  if (!name) return nullptr;
  Ref full(WithSubscripts(name.get(), texts.get()));
  if (!full) return nullptr;
  return PyObject_CallMethod(top.get(), "ChildScope", "O", full.get());
}

// Special forms have no stored record for their scope, so one with empty info bytes is made up. It
// carries the modification time of the typing file.
PyObject* GetSpecialFormInfo(Self* self, PyObject* scope) {
  const int special = Ops(self)->IsSpecialFormName(self, scope);
  if (special < 0) return nullptr;
  if (!special) return NoName();
  // The record's key takes scopes only: any other object named a special form is refused.
  symrec::CScope* s = symrec::gShared.scope.Checked(scope, "loc");
  // Each step is skipped when the one before has failed, so the single test of `key` below covers
  // the type check, the time and the key.
  Ref mtime(s ? PyObject_CallMethodNoArgs(s->loc, gSx.mtime_method) : nullptr);
  Ref key(mtime ? scoperec::gShared.ScopeRecKey(s, Py_None, s) : nullptr);
  if (!key) return nullptr;
  return reinterpret_cast<PyObject*>(scoperec::gShared.MakeScopeRec(
      key.get(), Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_BYTES), mtime.get(), Py_False,
      Py_False));
}

// The answer has one entry per subscript read, in their order, and a subscript that resolves to
// nothing is entered as None so that positions still match. With max_count 1 "[int,str]" gives a
// list of one set.
PyObject* ResolveEachSubscript(Self* self, PyObject* subscripts, PyObject* scope, int hint,
                               PyObject* ctx, const MaxCountArgs* opt) {
  const Py_ssize_t max_count = extkit::OptGiven(opt, 0) ? opt->max_count : gSysMaxsize;
  Ref found(PyList_New(0));
  if (!found || subscripts == Py_None) return found.release();
  if (!PyUnicode_Check(subscripts)) {
    extkit::RaiseExpected("str", subscripts);
    return nullptr;
  }
  symrec::NonNestedSplitArgs inside;
  inside.n = 3;
  inside.start = 1;
  inside.end = -1;
  inside.strip = 1;
  Ref parts(gPx.non_nested_split(subscripts, gPx.comma, &inside));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get())) {
    extkit::RaiseExpected("list", parts.get());
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()) && i < max_count; ++i) {
    Ref part = Ref::borrow(PyList_GET_ITEM(parts.get(), i));
    if (!PyUnicode_Check(part.get())) {
      extkit::RaiseExpected("str", part.get());
      return nullptr;
    }
    // Checked inside the loop, so a missing scope is an error only when there is a subscript to
    // read in it.
    if (scope == Py_None) {
      extkit::RaiseNoneAttribute("ExprIn");
      return nullptr;
    }
    Ref term(PyObject_CallMethod(scope, "ExprIn", "OO", part.get(), hint ? Py_True : Py_False));
    if (!term) return nullptr;
    Ref resolved(ResolvedByEngine(self, term.get(), ctx));
    if (!resolved) return nullptr;
    if (PyList_Append(found.get(), resolved.get()) < 0) return nullptr;
  }
  return found.release();
}

// Adds the members of each resolved set (None adds nothing) of `sets` to `result`.
int AddResolvedSets(PyObject* result, PyObject* sets, Py_ssize_t max_sets) {
  // Reads at most max_sets entries. A set that several subscripts share is simply merged, since
  // the result is a set.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sets) && i < max_sets; ++i) {
    PyObject* r = PyList_GET_ITEM(sets, i);
    if (r == Py_None) continue;
    Ref it(PyObject_GetIter(r));
    if (!it) return -1;
    while (Ref item{PyIter_Next(it.get())}) {
      if (PySet_Add(result, item.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

// Adds the None class single to `result` when expansions include None and the
// location cache has it: 0, or -1 with an exception.
int AddNoneClassSingle(Self* self, PyObject* result) {
  // The flag is set by the module's body, so before that point nothing is added. A location cache
  // that cannot provide the record is no error either, and the expansion is then made without
  // None.
  if (!gIncludeNoneAndAny) return 0;
  placememo::CPlaceMemo* memo = MemoOf(self, "FetchSingleResolveds");
  if (!memo) return -1;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  const int fetched = placememo::MethodsOf(memo)->FetchSingleResolveds(memo);
  if (fetched < 0) return -1;
  if (!fetched || memo->fNoneClassSingle == Py_None) return 0;
  return PySet_Add(result, memo->fNoneClassSingle);
}

// None means that there is nothing to expand: no special form, Tuple, TypeVar, or a form without
// subscripts. An empty set means a form that stands for no set of types, such as Callable[...].
// Optional[int] gives int and the class of None.
PyObject* ExpandSpecialForm(Self* self, PyObject* single, PyObject* ctx) {
  const int special = Ops(self)->IsSpecialForm(self, single, nullptr);
  if (special < 0) return nullptr;
  if (!special) return NoName();
  auto* x = AsSingle(single, "GetClassScope");
  if (!x) return nullptr;
  Ref hold = Ref::borrow(single);
  Ref cls(x->vtab->GetClassScope(x));
  if (!cls) return nullptr;
  if (!symrec::gShared.scope.IsInstance(cls.get())) {
    extkit::RaiseNoneAttributeOrExpected(cls.get(), "name", "CScope");
    return nullptr;
  }
  Ref split(gBound.split_suffixes(reinterpret_cast<symrec::CScope*>(cls.get())->name));
  if (!split) return nullptr;
  Ref parts[3];
  if (!extkit::UnpackExactly(split.get(), 3, parts)) return nullptr;
  PyObject* plain = parts[0].get();
  PyObject* subscripts = parts[2].get();
  auto is = [&](const char* text) { return PyUnicode_Check(plain) &&
                                           PyUnicode_CompareWithASCIIString(plain, text) == 0; };
  if (is("Tuple") || is("TypeVar") || subscripts == Py_None) return NoName();
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  const bool optional = is("Optional"), union_ = is("Union"), type = is("Type");
  if (!optional && !union_ && !type) return result.release();
  // The subscripts were written relative to the scope that contains the form, so they are read in
  // the parent and not in the form's own scope.
  Ref parent(PyObject_CallMethod(cls.get(), "Parent", nullptr));
  if (!parent) return nullptr;
  MaxCountArgs one;
  one.n = 1;
  one.max_count = 1;
  // Union takes all its subscripts, Optional and Type the first one. A null record of optional
  // arguments means no limit.
  Ref sets(Ops(self)->_ResolveEachSubscript(self, subscripts, parent.get(), 0, ctx,
                                            union_ ? nullptr : &one));
  if (!sets) return nullptr;
  if (!PyList_Check(sets.get())) {
    extkit::RaiseExpected("list", sets.get());
    return nullptr;
  }
  // For Optional and Type the set is used when exactly one came back; with no subscript read there
  // is nothing to add.
  if ((union_ || PyList_GET_SIZE(sets.get()) == 1) &&
      AddResolvedSets(result.get(), sets.get(), PY_SSIZE_T_MAX) < 0) {
    return nullptr;
  }
  if (optional && AddNoneClassSingle(self, result.get()) < 0) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// Subscript resolution: base[part] for a generic class or type alias gives the class
// its details specialize with the prefixed subscripts; for a special form, what the
// form stands for (the members of Optional and Union, the type of Final and
// Annotated, else the form's pseudo-class); a slice, or a base that is none of
// these, nothing (None).

struct GetItemBound {
  PyObject* iteration = nullptr;    // "[]"
  PyObject* specialize = nullptr;   // "Specialize"
  PyObject* tuple0 = nullptr;       // "Tuple|0|"
  PyObject* named_tuple0 = nullptr; // "NamedTuple|0|"
  PyObject* optional0 = nullptr;
  PyObject* union0 = nullptr;
  PyObject* final0 = nullptr;
  PyObject* annotated0 = nullptr;
  PyObject* literal0 = nullptr;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr = nullptr;
};
GetItemBound gGi;

int BindGetItemServices() {
  GetItemBound& b = gGi;
  if (extkit::Import(symrec::kModuleName, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0) {
    return -1;
  }
  for (auto [slot, text] :
       {std::pair{&b.iteration, "[]"}, {&b.specialize, "Specialize"},
        {&b.tuple0, "Tuple|0|"}, {&b.named_tuple0, "NamedTuple|0|"},
        {&b.optional0, "Optional|0|"}, {&b.union0, "Union|0|"},
        {&b.final0, "Final|0|"}, {&b.annotated0, "Annotated|0|"},
        {&b.literal0, "Literal|0|"}}) {
    if (extkit::Intern(*slot, text) < 0) return -1;
  }
  return 0;
}

// The details classes, bound on first use: the details module imports this one.
int DetailsClassesBound() {
  // A type that is set shows that the import has been done. Binding at load would ask for a module
  // that may not be ready, since it imports this one.
  if (deduceddetails::gShared.store_impl.type) return 0;
  return deduceddetails::ImportShared();
}

// 1 when `a` is the str `b`, 0, -1 with an exception.
int SameText(PyObject* a, PyObject* b) {
  if (!PyUnicode_Check(a)) return 0;
  return PyUnicode_Compare(a, b) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// The scope of the whole expression being resolved: ctx.fWholeExpr.scope.
PyObject* WholeExprScope(PyObject* ctx) {
  Ref whole(Attr(ctx, gPx.whole_expr));
  if (!whole) return nullptr;
  return Attr(whole.get(), gPx.scope);
}

// Adds every member of the iterable `items` to the set `result`: 0 or -1.
int AddAll(PyObject* result, PyObject* items) {
  Ref it(PyObject_GetIter(items));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (PySet_Add(result, item.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Optional[int] gives int and None's class, Union[int, str] gives both, Annotated[int, 'x'] gives
// int. Any other form gives one class record of its own name with prefixed subscripts, such as
// "Callable|0|[...]".
PyObject* ResolveGetItemForSpecialForm(Self* self, PyObject* special_form_name,
                                       PyObject* getitem_trailer, PyObject* scope,
                                       PyObject* ctx) {
  Ref n(TextResult(gSx.EnsureScopeNameIndicies(special_form_name)));
  if (!n) return nullptr;
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  int is[4];
  PyObject* typed[4] = {gGi.optional0, gGi.union0, gGi.final0, gGi.annotated0};
  for (int i = 0; i < 4; ++i) {
    is[i] = SameText(n.get(), typed[i]);
    if (is[i] < 0) return nullptr;
  }
  const bool optional = is[0], union_ = is[1];
  if (is[0] || is[1] || is[2] || is[3]) {
    Ref items(gPx.split_subscripts(getitem_trailer, nullptr));
    if (!items) return nullptr;
    Ref seq(PySequence_Fast(items.get(), "subscripts must be a sequence"));
    if (!seq) return nullptr;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    // Beyond the first item Final, Annotated and Optional hold nothing that is a type of the
    // value, so the rest is not resolved.
    if (!union_ && count > 1) count = 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (scope == Py_None) {
        extkit::RaiseNoneAttribute("ExprIn");
        return nullptr;
      }
      Ref term(TakenIn(scope, PySequence_Fast_GET_ITEM(seq.get(), i)));
      if (!term) return nullptr;
      Ref resolved(ResolvedByEngine(self, term.get(), ctx));
      if (!resolved) return nullptr;
      if (resolved.get() != Py_None && AddAll(result.get(), resolved.get()) < 0) return nullptr;
    }
  } else {
    // The comparison is with the indexed name, because the name was given its index above. It
    // makes the values inside Literal[...] stay values when they are prefixed.
    const int in_literal = SameText(n.get(), gGi.literal0);
    if (in_literal < 0) return nullptr;
    Ref loc(TypingLocOf(self));
    if (!loc) return nullptr;
    Ref top(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
    if (!top) return nullptr;
    // Gives both optional fields. The trailer was written in `scope`, and the name built from it
    // will be read at the top level of the typing module.
    PrefixSubscriptsArgs from;
    from.n = 2;
    from.from_scope = scope;
    from.in_literal = in_literal;
    Ref prefixed(TextResult(
        Ops(self)->_PrefixSubscripts(self, getitem_trailer, top.get(), ctx, &from)));
    if (!prefixed) return nullptr;
    Ref name(PyUnicode_Concat(n.get(), prefixed.get()));
    if (!name) return nullptr;
    symrec::CreateSingleResolvedForClassArgs with_name;
    with_name.n = 1;
    with_name.arg1 = name.get();
    Ref single(gBound.class_single(loc.get(), &with_name));
    if (!single || PySet_Add(result.get(), single.get()) < 0) return nullptr;
  }
  if (optional && AddNoneClassSingle(self, result.get()) < 0) return nullptr;
  return result.release();
}

// The subscripts of special forms that have no details: the typing module's
// functions decorated as special forms, each such name resolved once, its subscripts
// read in the whole expression's scope.  None when no such definition is among the
// singles.
PyObject* GetItemOfSpecialFormDefs(Self* self, PyObject* base_resolved, PyObject* part,
                                   PyObject* ctx) {
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  if (base_resolved != Py_None) {
    Ref it(PyObject_GetIter(base_resolved));
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())}) {
      auto* x = AsSingle(item.get(), "IsDef");
      if (!x) return nullptr;
      // Classes and values among the records are passed over, as are defs outside a typing
      // location.
      const int def = x->vtab->IsDef(x);
      if (def < 0) return nullptr;
      if (!def) continue;
      const int typing = InTypingLoc(self, x->loc);
      if (typing < 0) return nullptr;
      if (!typing) continue;
      Ref info(reinterpret_cast<PyObject*>(gGi.UnpackDefInfoStr(x->ibytes, nullptr)));
      if (!info) return nullptr;
      auto* def_info = reinterpret_cast<symrec::CDefInfo*>(info.get());
      Ref decorators(PySequence_Fast(def_info->decorators, "decorators must be a sequence"));
      if (!decorators) return nullptr;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(decorators.get()); ++i) {
        PyObject* text = PySequence_Fast_GET_ITEM(decorators.get(), i);
        if (!PyUnicode_Check(text)) {
          extkit::RaiseExpected("str", text);
          return nullptr;
        }
        // The word may stand anywhere in the decorator's text, so a decorator whose name merely
        // contains it counts as well.
        const Py_ssize_t at = PyUnicode_Find(text, gSf.special_form, 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) return nullptr;
        if (at < 0) continue;
        // Several files can define the same form. Its name is kept once, and so is the work of
        // resolving it.
        const int known = PySequence_Contains(names.get(), def_info->scope_name);
        if (known < 0 || (!known && PyList_Append(names.get(), def_info->scope_name) < 0)) {
          return nullptr;
        }
        break;
      }
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (PyList_GET_SIZE(names.get()) == 0) Py_RETURN_NONE;
  // The scope is fetched after it is known that there is a form to resolve.
  Ref scope(WholeExprScope(ctx));
  if (!scope) return nullptr;
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    if (!PyUnicode_Check(name)) {
      extkit::RaiseExpected("str", name);
      return nullptr;
    }
    Ref found(Ops(self)->_ResolveGetItemForSpecialForm(self, name, part, scope.get(), ctx));
    if (!found || AddAll(result.get(), found.get()) < 0) return nullptr;
  }
  return result.release();
}

// Adds to `result` what base[part] gives for one details object (see
// ResolveTypingGetItem): 0, or -1 with an exception.
int AddGetItemOfDetails(Self* self, PyObject* details, PyObject* part, PyObject* scope,
                        PyObject* ctx, PyObject* result) {
  // The cases are tried in a fixed order: special forms of the typing module, the builtin type,
  // NamedTuple, and last the generic class or alias. Details that are neither a class nor an alias
  // add nothing.
  const deduceddetails::Shared& dd = deduceddetails::gShared;
  const bool is_class = dd.class_details.IsInstance(details);
  if (!is_class && !dd.type_alias.IsInstance(details)) return 0;
  auto* d = reinterpret_cast<deduceddetails::CDeducedDetails*>(details);
  Ref hold = Ref::borrow(details);
  Ref defined = Ref::borrow(d->fDefinedScope);
  Ref loc(Attr(defined.get(), gPx.loc));
  if (!loc) return -1;
  const int typing = InTypingLoc(self, loc.get());
  if (typing < 0) return -1;
  Ref plain_name;
  // The name is needed by two of the cases and by many details in none, so it is fetched on first
  // use. A null answer means the attribute could not be read, and the callers test for it.
  auto no_subscripts_name = [&]() -> PyObject* {
    if (!plain_name) plain_name.reset(Attr(d->fNoSubscriptsDefinedScope, gPx.name));
    return plain_name.get();
  };
  auto add_special_form = [&](PyObject* name) -> int {
    if (!PyUnicode_Check(name)) {
      extkit::RaiseExpected("str", name);
      return -1;
    }
    Ref found(Ops(self)->_ResolveGetItemForSpecialForm(self, name, part, scope, ctx));
    return found ? AddAll(result, found.get()) : -1;
  };
  if (typing) {
    const int special = Ops(self)->IsSpecialFormName(self, defined.get());
    if (special < 0) return -1;
    if (special) {
      if (!no_subscripts_name()) return -1;
      const int tuple = SameText(plain_name.get(), gGi.tuple0);
      if (tuple < 0) return -1;
      // Tuple is the one special form that is not handled here and goes on to the tests below,
      // like a generic class.
      if (!tuple) return add_special_form(d->fDefinedScopeName);
    }
  }
  placememo::CPlaceMemo* memo = MemoOf(self, "IsBuiltinLoc");
  if (!memo) return -1;
  Ref hold_memo = Ref::borrow(self->_fLocCache);
  const int builtin = placememo::MethodsOf(memo)->IsBuiltinLoc(memo, loc.get());
  if (builtin < 0) return -1;
  if (builtin) {
    Ref name(Attr(defined.get(), gPx.name));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      extkit::RaiseExpected("str", name.get());
      return -1;
    }
    // The index is ignored and the subscripts are not: "type|0|" is the builtin type and is
    // treated as typing's Type, so type[C] gives the same as Type[C]. A name that already has
    // subscripts does not match.
    symrec::NamesMatchArgs with_index;
    with_index.n = 2;
    with_index.ignore_index = 1;
    with_index.ignore_subscripts = Py_False;
    symrec::_CScopeNameOps* ops = *symrec::gShared.scopenameops;
    const int type = ops->vtab->NamesMatch(ops, name.get(), gPred.type_name, &with_index);
    if (type < 0) return -1;
    if (type) return add_special_form(gPred.typing_type_name);
  }
  if (typing) {
    if (!no_subscripts_name()) return -1;
    const int named_tuple = SameText(plain_name.get(), gGi.named_tuple0);
    if (named_tuple < 0) return -1;
    if (named_tuple) {
      if (!PyUnicode_Check(d->fNoSubscriptsDefinedScopeName)) {
        extkit::RaiseExpected("str", d->fNoSubscriptsDefinedScopeName);
        return -1;
      }
      Ref pyi(placememo::MethodsOf(memo)->GetTypingPyiLoc(memo));
      if (!pyi) return -1;
      // The subscript is attached as it was written, without prefixing, and the record is placed
      // at the stub's location, whatever typing file the details came from.
      Ref name(PyUnicode_Concat(d->fNoSubscriptsDefinedScopeName, part));
      if (!name) return -1;
      symrec::CreateSingleResolvedForClassArgs with_name;
      with_name.n = 1;
      with_name.arg1 = name.get();
      Ref single(gBound.class_single(pyi.get(), &with_name));
      return single ? PySet_Add(result, single.get()) : -1;
    }
  }
  // A class that takes no subscripts adds nothing, and this is not an error.
  if (is_class && !reinterpret_cast<deduceddetails::CClassDetails*>(details)->fIsSubscriptable) {
    return 0;
  }
  // Something already specialized can take subscripts once more if its own are all open type
  // variables. Box[T][int] goes on, while Box[int][str] adds nothing.
  if (d->fSubscripts != Py_None) {
    const int unbound = Ops(self)->_AreAllSubscriptsUnboundTypeVars(self, d->fSubscripts, Py_None,
                                                                    Py_None, ctx, nullptr);
    if (unbound < 0) return -1;
    if (!unbound) return 0;
  }
  // The specialized class is read where it is defined, so the subscripts are prefixed for the
  // scope of its primary record.
  Ref primary_scope(Attr(d->fPrimarySingle, gPx.scope));
  if (!primary_scope) return -1;
  PrefixSubscriptsArgs from;
  from.n = 1;
  from.from_scope = scope;
  Ref prefixed(TextResult(
      Ops(self)->_PrefixSubscripts(self, part, primary_scope.get(), ctx, &from)));
  if (!prefixed) return -1;
  Ref specialized(PyObject_CallMethodObjArgs(details, gGi.specialize, prefixed.get(), ctx,
                                             nullptr));
  if (!specialized) return -1;
  // The details may answer None for subscripts they cannot take, and then nothing is added.
  return specialized.get() == Py_None ? 0 : PySet_Add(result, specialized.get());
}

// Returns None for a slice, or when the base has neither details nor a decorated definition of a
// form. Otherwise the answer is a new set, which can be empty when no details accepted the
// subscript.
PyObject* ResolveTypingGetItem(Self* self, PyObject* base_resolved, PyObject* part,
                               PyObject* subscript_scope, PyObject* ctx) {
  // With debug checks on, the part must be a bracketed text other than "[]". The shorter spelling
  // is reserved for iteration and must have been handled before.
  if (extkit::gDebugChecks) {
    const bool bracketed = PyUnicode_Check(part) && PyUnicode_GET_LENGTH(part) >= 2 &&
                           PyUnicode_READ_CHAR(part, 0) == '[' &&
                           PyUnicode_READ_CHAR(part, PyUnicode_GET_LENGTH(part) - 1) == ']';
    const int iteration = SameText(part, gGi.iteration);
    if (iteration < 0 || !extkit::DebugCheck(bracketed && !iteration)) return nullptr;
  }
  Ref base = Ref::borrow(base_resolved);
  // The base can come as a whole resolution result or as its set of records.
  if (deducectx::gShared.result.IsInstance(base_resolved)) {
    base = Ref::borrow(reinterpret_cast<deducectx::CResolveResult*>(base_resolved)->resolved);
  }
  Ref scope = Ref::borrow(subscript_scope);
  if (subscript_scope == Py_None) {
    scope.reset(WholeExprScope(ctx));
    if (!scope) return nullptr;
  }
  symrec::NonNestedFindArgs inside;
  inside.n = 2;
  inside.start = 1;
  inside.end = -1;
  // Searches between the brackets for a colon outside nested brackets and strings. "[1:2]" has one
  // and is a slice, while the colon in "[{1: 2}]" is nested and does not count.
  const Py_ssize_t colon = gNonNestedFind(part, gTv.colon, &inside);
  if (colon == -2) return nullptr;
  if (colon >= 0) Py_RETURN_NONE;
  deduceengine::CDeduceEngine* engine = EngineOf(self, "_fDetailsStore");
  if (!engine || DetailsClassesBound() < 0) return nullptr;
  // The store is held because the calls below can run Python code that might replace the engine's
  // field.
  Ref store = Ref::borrow(engine->_fDetailsStore);
  if (!deduceddetails::gShared.store.IsInstance(store.get())) {
    extkit::RaiseNoneAttributeOrExpected(store.get(), "GetDetailsSet", "CDetailsStore");
    return nullptr;
  }
  auto* st = reinterpret_cast<deduceddetails::CDetailsStore*>(store.get());
  auto* st_ops = reinterpret_cast<const deduceddetails::CDetailsStore_vtab*>(st->base.vtab);
  Ref details(st_ops->GetDetailsSet(st, base.get(), ctx));
  if (!details) return nullptr;
  const Py_ssize_t count = PyObject_Length(details.get());
  if (count < 0) return nullptr;
  // Functions have no details, so special forms that are written as decorated functions are looked
  // for here.
  if (count == 0) return GetItemOfSpecialFormDefs(self, base.get(), part, ctx);
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  Ref it(PyObject_GetIter(details.get()));
  if (!it) return nullptr;
  // Each details object adds to the same set, so a name with several definitions gives the union
  // of what they specialize to.
  while (Ref item{PyIter_Next(it.get())}) {
    if (AddGetItemOfDetails(self, item.get(), part, scope.get(), ctx, result.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (extkit::gDebugChecks) {
    const int has_none = PySet_Contains(result.get(), Py_None);
    if (has_none < 0 || !extkit::DebugCheck(!has_none)) return nullptr;
  }
  return result.release();
}

PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }
PyTypeObject* CtxType() { return deducectx::gShared.ctx.type; }

// ---------------------------------------------------------------------------
// The operation table's Python forms: each slot but IsSpecialFormName,
// _IsSpecialFormLocName and GetSpecialFormInfo is a Python method of its name, and a
// table call on an instance of a Python subclass runs the subclass's redefinition.
// Arguments named with a class, str, list, set, frozenset or dict also take None.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Field;
using extkit::FixedName;
using extkit::Overridable;
using extkit::Record;
using extkit::Truth;

template <FixedName N> using SingleP = Arg<N, extkit::InstanceOf<SingleType, true>>;
template <FixedName N> using TermP = Arg<N, extkit::InstanceOf<FullyScopedType, true>>;
template <FixedName N> using ScopeP = Arg<N, extkit::InstanceOf<ScopeType, true>>;
template <FixedName N> using CtxP = Arg<N, extkit::InstanceOf<CtxType, true>>;
template <FixedName N> using StrP = Arg<N, StrOrNone>;
template <FixedName N> using ListP = Arg<N, extkit::Exact<&PyList_Type, true>>;
template <FixedName N> using SetP = Arg<N, extkit::Exact<&PySet_Type, true>>;
template <FixedName N> using FlagP = Arg<N, Truth>;
using InLiteralRec = Record<InLiteralArgs, Field<"in_literal", &InLiteralArgs::in_literal, Truth>>;
using Arg1Rec = Record<Arg1Args, Field<"arg1", &Arg1Args::arg1>>;

using IsTypingGenericNameForm = Overridable<IsTypingGenericName,
                                            "IsTypingGenericName", AsBool, SingleP<"cls_single">>;
using IsTypingPyiDummyVariableForm =
    Overridable<IsTypingPyiDummyVariable, "IsTypingPyiDummyVariable", AsBool,
                TermP<"resolved_name">, Arg<"compound_ibytes">, Arg<"ctx">>;
using SplitHintNameFromPossibleSubscriptsForm =
    Overridable<SplitHintNameFromPossibleSubscripts, "SplitHintNameFromPossibleSubscripts", AsObject<>,
                Arg<"hint", extkit::Exact<&PyUnicode_Type>>>;
using AddTypeVarNamesFromTypeExprForm =
    Overridable<AddTypeVarNamesFromTypeExpr, "_AddTypeVarNamesFromTypeExpr", AsNone, StrP<"hint">,
        ScopeP<"parent_scope">, ListP<"ordered_names">, SetP<"seen_names">, Arg<"ctx">>;
using IsTypeVarForm =
    Overridable<IsTypeVar, "IsTypeVar", AsBool, Arg<"arg">, CtxP<"ctx">,
                Record<ResolvedArgs, Field<"resolved", &ResolvedArgs::resolved>>>;
using IsSingleTypeVarForm =
    Overridable<IsSingleTypeVar, "_IsSingleTypeVar", AsBool, SingleP<"single">>;
using GetTypeVarInfoForm =
    Overridable<GetTypeVarInfo, "GetTypeVarInfo", AsObject<>, TermP<"type_var_term">,
        Arg<"resolved", extkit::Exact<&PyFrozenSet_Type, true>>, CtxP<"ctx">>;
using ResolveUnboundTypeVarForm =
    Overridable<ResolveUnboundTypeVar, "ResolveUnboundTypeVar", AsObject<>, TermP<"type_var_term">,
                SingleP<"single">, CtxP<"ctx">>;
using DoesSingleAllowAnythingForm =
    Overridable<DoesSingleAllowAnything, "DoesSingleAllowAnything", AsBool, SingleP<"single">>;
using IsAnyForm = Overridable<IsAny, "IsAny", AsBool, Arg<"term">, Arg<"ctx">>;
using IsSpecializedTupleInstanceSingleForm =
    Overridable<IsSpecializedTupleInstanceSingle,
                "IsSpecializedTupleInstanceSingle", AsBool, SingleP<"single">>;
using IsSingleResolvedAnyForm =
    Overridable<IsSingleResolvedAny, "IsSingleResolvedAny", AsBool,
                SingleP<"single_r">, FlagP<"can_resolve">, Arg<"ctx">>;
using GetSpecialFormNameForm =
    Overridable<GetSpecialFormName, "GetSpecialFormName", AsObject<>,
                SingleP<"single_r">, FlagP<"can_resolve">, Arg<"ctx">>;
using IsAnythingForm = Overridable<IsAnything, "IsAnything", AsBool, Arg<"term">, Arg<"ctx">>;
using RemoveRedundantSinglesForm =
    Overridable<RemoveRedundantSingles, "RemoveRedundantSingles", AsNone, SetP<"resolved">>;
using FindAllClsOrDefSinglesForm = Overridable<
    FindAllClsOrDefSingles, "_FindAllClsOrDefSingles", AsObject<>, ScopeP<"scope">,
    Arg<"kind", extkit::SignedIn<char, "char">>, Arg<"ctx">,
    Record<AbortOnClassArgs, Field<"abort_on_class", &AbortOnClassArgs::abort_on_class, Truth>>>;
using AreAllSubscriptsUnboundTypeVarsForm = Overridable<
    AreAllSubscriptsUnboundTypeVars, "_AreAllSubscriptsUnboundTypeVars", AsBool,
    StrP<"get_item_trailer">, Arg<"non_typevars">, Arg<"bound_typevars">, Arg<"ctx">,
    Record<ScopeArgs, Field<"scope", &ScopeArgs::scope, extkit::InstanceOf<ScopeType, true>>>>;
using PrefixSingleExprForm =
    Overridable<PrefixSingleExpr, "_PrefixSingleExpr", AsObject<>, TermP<"scoped_expr">,
                ScopeP<"to_scope">, CtxP<"ctx">, InLiteralRec>;
using PrefixSubscriptsRec = Record<PrefixSubscriptsArgs,
    Field<"from_scope", &PrefixSubscriptsArgs::from_scope, extkit::InstanceOf<ScopeType, true>>,
    Field<"in_literal", &PrefixSubscriptsArgs::in_literal, Truth>>;
using PrefixSubscriptsForm = Overridable<PrefixSubscripts, "_PrefixSubscripts", AsObject<>,
    StrP<"trailer">, ScopeP<"to_scope">, CtxP<"ctx">, PrefixSubscriptsRec>;
using PrefixSubExprListForm =
    Overridable<PrefixSubExprList, "_PrefixSubExprList", AsObject<>,
                ListP<"sub_term_list">, ScopeP<"to_scope">, CtxP<"ctx">, InLiteralRec>;
using ResolveTypingGetItemForm =
    Overridable<ResolveTypingGetItem, "ResolveTypingGetItem", AsObject<>,
                Arg<"base_resolved">, StrP<"part">, ScopeP<"subscript_scope">, CtxP<"ctx">>;
using ResolveGetItemForSpecialFormForm =
    Overridable<ResolveGetItemForSpecialForm, "_ResolveGetItemForSpecialForm", AsObject<>,
        StrP<"special_form_name">, StrP<"getitem_trailer">, ScopeP<"scope">, Arg<"ctx">>;
using IsSpecialFormHintSingleForm =
    Overridable<IsSpecialFormHintSingle, "IsSpecialFormHintSingle", AsBool, SingleP<"single">>;
using IsSpecialFormForm = Overridable<IsSpecialForm, "IsSpecialForm", AsBool, Arg<"arg0">, Arg1Rec>;
using IsSpecialFormReturnsNameForm =
    Overridable<IsSpecialFormReturnsName, "IsSpecialFormReturnsName",
                AsObject<>, Arg<"arg0">, Arg1Rec>;

// Whether the name test of `self` is the class's own body: its table entry, and no
// Python method in its place.
bool ReturnsNameIsOwn(Self* self) {
  // Both conditions are needed: the first is false for a table with another entry in the slot, the
  // second for an instance whose Python class may redefine the method while the entry is the same.
  return Ops(self)->IsSpecialFormReturnsName == IsSpecialFormReturnsNameForm::Entry &&
         !extkit::MayOverride(reinterpret_cast<PyObject*>(self));
}
using ResolveEachSubscriptForm = Overridable<
    ResolveEachSubscript, "_ResolveEachSubscript", AsObject<>, StrP<"subscripts">, ScopeP<"scope">,
    FlagP<"hint">, Arg<"ctx">,
    Record<MaxCountArgs, Field<"max_count", &MaxCountArgs::max_count, extkit::Size>>>;
using ExpandSpecialFormForm =
    Overridable<ExpandSpecialForm, "ExpandSpecialForm", AsObject<>, SingleP<"single">, Arg<"ctx">>;
using SubListRec = Record<SubListArgs,
    Field<"pos_sub_list", &SubListArgs::pos_sub_list, extkit::Exact<&PyList_Type, true>>,
    Field<"kw_sub_list", &SubListArgs::kw_sub_list, extkit::Exact<&PyList_Type, true>>>;
using GetSingleForSpecialFormNameForm = Overridable<GetSingleForSpecialFormName,
    "GetSingleForSpecialFormName", AsObject<>, StrP<"name">, FlagP<"instance">, Arg<"ctx">, SubListRec>;
using GetTypeVarCanstructorGeneratedHintArgsForm =
    Overridable<GetTypeVarConstructorHintArgs, "_GetTypeVarCanstructorGeneratedHintArgs",
        AsObject<>, Arg<"single_r", extkit::InstanceOf<SingleType, false>>>;
using GetNameFromTypeVarConstructorHintForm =
    Overridable<GetNameFromTypeVarConstructorHint, "_GetNameFromTypeVarConstructorHint", AsObject<>,
        Arg<"single_r", extkit::InstanceOf<SingleType, false>>>;
using GetResolvedForTypingPrimitiveCallForm =
    Overridable<GetResolvedForTypingPrimitiveCall, "GetResolvedForTypingPrimitiveCall", AsObject<>,
        SingleP<"call_info">, StrP<"trailer">, Arg<"loc">, Arg<"scope">, Arg<"ctx">>;
using SpecialFormScopeForm =
    Overridable<SpecialFormScope, "SpecialFormScope", AsObject<>,
                Arg<"sp_form_name">, ListP<"subscript_terms">, Arg<"ctx">>;
using GetTypeOfResolvedForm = Overridable<
    GetTypeOfResolved, "GetTypeOfResolved", AsObject<>, Arg<"val_resolved">, Arg<"ctx">,
    Record<TypeSemanticsArgs, Field<"typing_type_semantics",
                                    &TypeSemanticsArgs::typing_type_semantics, Truth>>>;
using GetLiteralHintForSingleForm =
    Overridable<GetLiteralHintForSingle, "_GetLiteralHintForSingle",
                AsObject<>, SingleP<"single">, Arg<"ctx">>;
using SubstituteBoundTypeVarsForm =
    Overridable<SubstituteBoundTypeVars, "SubstituteBoundTypeVars", AsObject<>,
                TermP<"scoped_hint_expr">,
                Arg<"typevar_binding_dict", extkit::Exact<&PyDict_Type, true>>, Arg<"ctx">>;
using AppendSubTermsToExprForm =
    Overridable<AppendSubTermsToExpr, "AppendSubTermsToExpr", AsObject<>,
                TermP<"scoped_expr">, ListP<"sub_term_list">, Arg<"ctx">>;

// The Python-only methods: found by name, outside the table.
using GetSpecialFormCanonicalNameForm =
    extkit::Method<GetSpecialFormCanonicalName, "GetSpecialFormCanonicalName", AsObject<>, TermP<"term">,
                   CtxP<"ctx">>;
using GetMatchingLiteralsForm = extkit::Method<
    GetMatchingLiterals, "GetMatchingLiterals", extkit::AsObject<>,
    extkit::Arg<"hint_term", extkit::ConvertibleTo<FullyScopedType, true>>,
    extkit::Arg<"ctx", extkit::ConvertibleTo<CtxType, true>>>;

// Fills the table with the forms' entries (an entry runs a subclass's redefinition)
// and the table-only operations' bodies.
void InstallForms(CTypingGenericSupport_vtab& t) {
  // gVtab starts out zeroed, so a slot without a line here would stay null and crash its first
  // caller. A slot that is also a Python method needs its place in gMethods too.
  t.IsTypingGenericName = IsTypingGenericNameForm::Entry;
  t.IsTypingPyiDummyVariable = IsTypingPyiDummyVariableForm::Entry;
  t.SplitHintNameFromPossibleSubscripts = SplitHintNameFromPossibleSubscriptsForm::Entry;
  t._AddTypeVarNamesFromTypeExpr = AddTypeVarNamesFromTypeExprForm::Entry;
  t.IsTypeVar = IsTypeVarForm::Entry;
  t._IsSingleTypeVar = IsSingleTypeVarForm::Entry;
  t.GetTypeVarInfo = GetTypeVarInfoForm::Entry;
  t.ResolveUnboundTypeVar = ResolveUnboundTypeVarForm::Entry;
  t.DoesSingleAllowAnything = DoesSingleAllowAnythingForm::Entry;
  t.IsAny = IsAnyForm::Entry;
  t.IsSpecializedTupleInstanceSingle = IsSpecializedTupleInstanceSingleForm::Entry;
  t.IsSingleResolvedAny = IsSingleResolvedAnyForm::Entry;
  t.GetSpecialFormName = GetSpecialFormNameForm::Entry;
  t.IsAnything = IsAnythingForm::Entry;
  t.RemoveRedundantSingles = RemoveRedundantSinglesForm::Entry;
  t._FindAllClsOrDefSingles = FindAllClsOrDefSinglesForm::Entry;
  // This slot, like the three other bodies set directly below, has no Python form, so a
  // redefinition in a Python subclass cannot reach it.
  t._FindAllClsOrDefSinglesAmong = FindAllClsOrDefSinglesAmong;
  t._AreAllSubscriptsUnboundTypeVars = AreAllSubscriptsUnboundTypeVarsForm::Entry;
  t._PrefixSingleExpr = PrefixSingleExprForm::Entry;
  t._PrefixSubscripts = PrefixSubscriptsForm::Entry;
  t._PrefixSubExprList = PrefixSubExprListForm::Entry;
  t.ResolveTypingGetItem = ResolveTypingGetItemForm::Entry;
  t._ResolveGetItemForSpecialForm = ResolveGetItemForSpecialFormForm::Entry;
  t.IsSpecialFormHintSingle = IsSpecialFormHintSingleForm::Entry;
  t.IsSpecialForm = IsSpecialFormForm::Entry;
  t.IsSpecialFormReturnsName = IsSpecialFormReturnsNameForm::Entry;
  t.IsSpecialFormName = IsSpecialFormName;
  t._IsSpecialFormLocName = IsSpecialFormLocName;
  t._ResolveEachSubscript = ResolveEachSubscriptForm::Entry;
  t.ExpandSpecialForm = ExpandSpecialFormForm::Entry;
  t.GetSpecialFormInfo = GetSpecialFormInfo;
  t.GetSingleForSpecialFormName = GetSingleForSpecialFormNameForm::Entry;
  t._GetTypeVarCanstructorGeneratedHintArgs = GetTypeVarCanstructorGeneratedHintArgsForm::Entry;
  t._GetNameFromTypeVarConstructorHint = GetNameFromTypeVarConstructorHintForm::Entry;
  t.GetResolvedForTypingPrimitiveCall = GetResolvedForTypingPrimitiveCallForm::Entry;
  t._FindNextUnionVbar = FindNextUnionVbarForm::Entry;
  t.SplitPossibleVbarUnion = SplitPossibleVbarUnionForm::Entry;
  t.SpecialFormScope = SpecialFormScopeForm::Entry;
  t.GetTypeOfResolved = GetTypeOfResolvedForm::Entry;
  t._GetLiteralHintForSingle = GetLiteralHintForSingleForm::Entry;
  t.SubstituteBoundTypeVars = SubstituteBoundTypeVarsForm::Entry;
  t.AppendSubTermsToExpr = AppendSubTermsToExprForm::Entry;
}

using SupportInit = extkit::Method<Support_Init, "__init__", extkit::AsNone,
                                   extkit::Arg<"engine">, extkit::Arg<"ana_mgr">>;

// Exposes a field as a read-only attribute of the same name. The fields are changed from C++
// alone, by the constructor and the signal handler.
#define TG_MEMBER(name) EXTKIT_READONLY_OBJECT(CTypingGenericSupport, name)
PyGetSetDef gGetSet[] = {
    TG_MEMBER(_fLocCache),        TG_MEMBER(_fEngine),           TG_MEMBER(_fAnalysisFactory),
    TG_MEMBER(_fInfoCache),       TG_MEMBER(_fBuiltinNames),     TG_MEMBER(_fSpecialFormNames),
    TG_MEMBER(_fClassDetailsCache), {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In slot order, then the Python-only methods.
PyMethodDef gMethods[] = {
    IsTypingGenericNameForm::Def(), IsTypingPyiDummyVariableForm::Def(),
    SplitHintNameFromPossibleSubscriptsForm::Def(), AddTypeVarNamesFromTypeExprForm::Def(),
    IsTypeVarForm::Def(), IsSingleTypeVarForm::Def(), GetTypeVarInfoForm::Def(),
    ResolveUnboundTypeVarForm::Def(), DoesSingleAllowAnythingForm::Def(), IsAnyForm::Def(),
    IsSpecializedTupleInstanceSingleForm::Def(), IsSingleResolvedAnyForm::Def(),
    GetSpecialFormNameForm::Def(), IsAnythingForm::Def(), RemoveRedundantSinglesForm::Def(),
    FindAllClsOrDefSinglesForm::Def(), AreAllSubscriptsUnboundTypeVarsForm::Def(),
    PrefixSingleExprForm::Def(), PrefixSubscriptsForm::Def(), PrefixSubExprListForm::Def(),
    ResolveTypingGetItemForm::Def(), ResolveGetItemForSpecialFormForm::Def(),
    IsSpecialFormHintSingleForm::Def(), IsSpecialFormForm::Def(),
    IsSpecialFormReturnsNameForm::Def(), ResolveEachSubscriptForm::Def(),
    ExpandSpecialFormForm::Def(), GetSingleForSpecialFormNameForm::Def(),
    GetTypeVarCanstructorGeneratedHintArgsForm::Def(), GetNameFromTypeVarConstructorHintForm::Def(),
    GetResolvedForTypingPrimitiveCallForm::Def(), FindNextUnionVbarForm::Def(),
    SplitPossibleVbarUnionForm::Def(), SpecialFormScopeForm::Def(), GetTypeOfResolvedForm::Def(),
    GetLiteralHintForSingleForm::Def(), SubstituteBoundTypeVarsForm::Def(),
    AppendSubTermsToExprForm::Def(), GetSpecialFormCanonicalNameForm::Def(),
    GetMatchingLiteralsForm::Def(), SupportDestroyImpl::Def(),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// The module body: its Python-level imports, the private constants, the defaults read
// from sys and the empty __test__ table.

constexpr extkit::PythonImport kPythonImports[] = {
    {"collections", "collections", nullptr}, {"sys", "sys", nullptr}, {"typing", "typing", nullptr},
    {"manager", "pysource", "manager"}, {"srccodetools", "pysource", "srccodetools"},
    {"stmtline", "pysource", "stmtline"}, {"destroyable", "zirkbase", "destroyable"},
    {"location", "zirkbase", "location"}, {"util", "zirkbase", "util"},
    {"_quickget", "pysource", "_quickget"}, {"canonicalize", "pysource", "canonicalize"},
    {"deducedefined", "pysource", "deducedefined"}, {"deducecalls", "pysource", "deducecalls"},
    {"deduceiterators", "pysource", "deduceiterators"}, {"deducectx", "pysource", "deducectx"},
    {"deduceengine", "pysource", "deduceengine"},
    {"deducespecialcases", "pysource", "deducespecialcases"},
    {"deduceddetails", "pysource", "deduceddetails"}, {"constvalues", "pysource", "constvalues"},
    {"placememo", "pysource", "placememo"}, {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"}, {"scoperec", "pysource", "scoperec"},
    {"scopenameops", "pysource.symrec", "scopenameops"},
};

// Private to the module: not attributes of it.
bool gIncludeNoneAndAny = false;       // the None single and Any join an expansion
// The value here serves until RunBody reads the interpreter's own from sys. It is the default
// limit of _ResolveEachSubscript.
Py_ssize_t gSysMaxsize = PY_SSIZE_T_MAX;

// Runs as the last step of the load. The flag is raised after the imports have succeeded, and the
// "__test__" table is added with a reference of the module's own, so the local one is released
// normally.
int RunBody(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  gIncludeNoneAndAny = true;
  if (extkit::ReadSysMaxsize(&gSysMaxsize) < 0) return -1;
  Ref tests(PyDict_New());
  return tests ? PyModule_AddObjectRef(m, "__test__", tests.get()) : -1;
}

// The order matters: the destroyable module comes before the table's base is copied, the table is
// filled before the type that uses it is published, and both types are published before the engine
// and the other modules of the import circle are brought in.
int Body(PyObject* m) {
  if (extkit::ReadDebugChecks() < 0) return -1;
  PyTypeObject& info = gTypeVarInfoType;
  info.tp_new = Info_new;
  info.tp_init = InfoInit::Init<"CTypeVarInfo">;
  info.tp_traverse = InfoGc::Traverse;
  info.tp_clear = InfoGc::Clear;
  info.tp_dealloc = Info_dealloc;
  info.tp_repr = Info_repr;
  info.tp_getset = gInfoGetSet;
  info.tp_doc = "The declaration of a type variable: its bound, constraints and default.";
  if (extkit::PublishType(m, &info, nullptr) < 0) return -1;
  if (destroyable::ImportShared() < 0) return -1;
  // The inherited operations are copied by value, and InstallForms then fills the entries behind
  // them. A change made later to the base's table would not show here.
  gVtab.base = *destroyable::gShared.destroyable.methods;
  InstallForms(gVtab);
  gBarStr = PyUnicode_InternFromString("|");
  gOpenBracketStr = PyUnicode_InternFromString("[");
  gCloseBracketStr = PyUnicode_InternFromString("]");
  gCommaStr = PyUnicode_InternFromString(",");
  if (!gBarStr || !gOpenBracketStr || !gCloseBracketStr || !gCommaStr ||
      extkit::Import(symrec::kModuleName, symrec::kNonNestedSplitUnicode,
                     gNonNestedSplitUnicode) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kNonNestedFind, gNonNestedFind) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kFindEndOfPossibleIndexSuffix,
                     gFindEndOfIndexSuffix) < 0) {
    return -1;
  }
  // The slots of the type are filled at run time and not in its definition, because the base type
  // is known only after the import above.
  PyTypeObject& t = gTypingGenericSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CTypingGenericSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "What inference knows of the typing module's special forms and type variables.";
  // Publishing comes first in this condition, so a module that the next imports load, and that
  // asks this one for the type, finds it already there.
  if (extkit::PublishType(m, &t, &gVtab) < 0 || deduceengine::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || gLocCache.Bind(placememo::kModuleName, "CPlaceMemo") < 0) {
    return -1;
  }
  // The size is passed so that the import can compare the layout this file was built with to the
  // one the module provides.
  gInfoCacheType =
      extkit::ImportType(scoperec::kModuleName, "CInfoCache", sizeof(scoperec::CInfoCache));
  // The two record types are bound before the services, and BindFindServices comes before the
  // other groups, as they use the shared variables it imports.
  if (!gInfoCacheType ||
      gFullyScoped.Bind(symrec::kModuleName, "CFullyScopedName") < 0 ||
      gSingle.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 || BindFindServices() < 0 ||
      BindPrefixServices() < 0 || BindTypeVarServices() < 0 || BindSpecialFormServices() < 0 ||
      BindExpansionServices() < 0 || BindGetItemServices() < 0) {
    return -1;
  }
  // The module object is kept, not the manager, which the signal handler asks for each time.
  Py_XSETREF(gManagerModule, PyImport_ImportModule("pysource.manager"));
  if (!gManagerModule) return -1;
  return RunBody(m);
}

}  // namespace

// Without the base-type flag Python code cannot derive from this record, so the exact layout can
// be relied on.
PyTypeObject gTypeVarInfoType = extkit::StaticType(
    "pysource.deducetyping.CTypeVarInfo", sizeof(CTypeVarInfo),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
// The base-type flag permits Python subclasses, which is why the operations are called through
// entries that look for redefinitions. Collection is needed because the support and the objects it
// holds can refer to each other.
PyTypeObject gTypingGenericSupportType = extkit::StaticType(
    "pysource.deducetyping.CTypingGenericSupport", sizeof(CTypingGenericSupport),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace deducetyping

EXTKIT_MODULE(deducetyping, "pysource.deducetyping", deducetyping::Body)
