// pysource.deduceengine: the module's start-up.  It registers early (module.h) and
// creates its classes before it imports anything, so that the inference modules,
// which import one another, may load in any order; then it binds the classes and
// entries of the modules it calls, and builds the module's constants, tables and
// functions.
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/canonicalize.h"
#include "pysource/constvalues.h"
#include "pysource/deducecalls.h"
#include "pysource/deducectx.h"
#include "pysource/deducedefined.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/deducespecialcases.h"
#include "pysource/deducetyping.h"
#include "pysource/factcodec.h"
#include "pysource/scoperec.h"
#include "pysource/stmtline.h"
#include "pysource/sharedlayouts.h"
#include "pysource/suggestbuilder.h"
#include "pysource/symrec.h"
#include "pysource/treeprobe.h"

namespace deduceengine {
namespace {

using extkit::Ref;

// The module's own state: the statistics collector and the private constants.
struct ModuleState {
  // Null until RunBody stores None, which means that counting is off. A dictionary put here by
  // DbgSetLookupStats turns it on. LookupStatsEnabled treats null and None alike, so a lookup made
  // during start-up counts nothing.
  PyObject* kDbgLookupStats = nullptr;
  PyObject* kSlotForBinaryOpStr = nullptr;
  PyObject* kSlotForUnaryOpStr = nullptr;
  PyObject* _kDefInfoOnly = nullptr;
  PyObject* _kClassOrDefInfoOnly = nullptr;
  PyObject* _kFilterForResolveInfoBytes = nullptr;
  PyObject* _kTypeHintOnly = nullptr;
  PyObject* _gEmptyResolveResult = nullptr;
  // A reference the module owns, taken in RunBody from the second import table.
  // DbgDisableTimeChecks calls through it, so it has to outlive the temporary import array.
  PyObject* deducectx_module = nullptr;
  PyObject* manager_module = nullptr;
  int kIncludeNoneAndAny = 1;
  canonical::ResolvedReducer_fn* ResolvedReducer = nullptr;
  symrec::NonNestedFind_fn* NonNestedFind = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
} gState;

// The classes of the parser, the statement reader, the facts codec and the array
// module that the engine's resolution builds on.
struct ParsingClasses {
  PyTypeObject* array = nullptr;
  llparse::NodeConverterClass node_converter;
  llparse::ParserClass parser;
  stmtline::StmtLineClass stmt_line;
  factcodec::FineCursorClass fine_cursor;
  factcodec::PerFileTokensClass per_file_tokens;
  factcodec::SerializerClass serializer;
} gParsing;
using sharedlayouts::KindFilter;


// ---------------------------------------------------------------------------
// Lookup statistics and the time-check switch.

int DbgSetLookupStats(PyObject* stats) {
  // The value is stored without a type test. Anything that is neither None nor a dictionary is
  // accepted here and makes the next counted lookup fail with a type error in
  // RecordLookupIfEnabled.
  Py_XSETREF(gState.kDbgLookupStats, Py_NewRef(stats));
  return 0;
}

// The bucket of a step count: the count below 9, else 16, 32 or 33.
Py_ssize_t StepBucket(Py_ssize_t steps) {
  // Examples: 8 steps give bucket 8, 9 and 16 give 16, 17 gives 32, and 33 or 500 give 33. The
  // value 33 therefore stands for "more than 32", not for exactly 33 steps.
  if (steps < 9) return steps;
  if (steps <= 16) return 16;
  if (steps <= 32) return 32;
  return 33;
}

// stats[key] += 1 (a missing counter counts as 0) in the dictionary `d`.
int AddOne(PyObject* d, PyObject* key, Py_ssize_t amount = 1) {
  PyObject* old = nullptr;
  if (PyDict_GetItemRef(d, key, &old) < 0) return -1;
  // PyDict_GetItemRef hands over a new reference, or null with no error when the key is missing.
  // The Ref takes that reference, or the fresh zero, so both cases are released the same way.
  Ref current(old ? old : PyLong_FromLong(0));
  if (!current) return -1;
  Ref add(PyLong_FromSsize_t(amount));
  if (!add) return -1;
  Ref sum(PyNumber_Add(current.get(), add.get()));
  return sum ? PyDict_SetItem(d, key, sum.get()) : -1;
}

// The dictionary under `key` of `stats`, inserted empty when missing; a borrowed
// reference kept alive by `stats`, or null.
PyObject* SubDict(PyObject* stats, const char* key) {
  PyObject* d = nullptr;
  Ref k(PyUnicode_FromString(key));
  if (!k || PyDict_GetItemRef(stats, k.get(), &d) < 0) return nullptr;
  // The Ref takes ownership of the looked-up value at once, so the two error returns below do not
  // leak it.
  Ref held(d);
  if (!d) {
    held = Ref(PyDict_New());
    if (!held || PyDict_SetItem(stats, k.get(), held.get()) < 0) return nullptr;
  } else if (d == Py_None) {
    extkit::RaiseNoneAttribute("get");
    return nullptr;
  } else if (!PyDict_Check(d)) {
    extkit::RaiseExpected("dict", d);
    return nullptr;
  }
  return held.get();
}

// Example: a hit named x after 12 steps adds 1 to "calls", 12 to "steps", 1 to "hit_steps"[16] and
// 1 to "deep_hit_names"["x"]. The counters are written one after another, so a failure part way
// leaves the earlier ones already raised.
int RecordLookup(PyObject* stats, PyObject* name, Py_ssize_t steps, int found, int is_attrib) {
  if (stats == Py_None) {
    extkit::RaiseNoneAttribute("get");
    return -1;
  }
  Ref calls(PyUnicode_FromString("calls"));
  if (!calls) return -1;
  Ref steps_key(PyUnicode_FromString("steps"));
  if (!steps_key || AddOne(stats, calls.get()) < 0 || AddOne(stats, steps_key.get(), steps) < 0) {
    return -1;
  }
  if (is_attrib) {
    Ref attrib(PyUnicode_FromString("attrib_calls"));
    if (!attrib || AddOne(stats, attrib.get()) < 0) return -1;
  }
  Ref bucket(PyLong_FromSsize_t(StepBucket(steps)));
  if (!bucket) return -1;
  PyObject* by_steps = SubDict(stats, found ? "hit_steps" : "miss_steps");
  if (!by_steps || AddOne(by_steps, bucket.get()) < 0) return -1;
  // A hit below 9 steps stops at the histogram. Names are kept for hits of 9 steps or more and for
  // misses of whatever length, so a miss after 2 steps still reaches "miss_names".
  if (found && steps < 9) return 0;
  PyObject* names = SubDict(stats, found ? "deep_hit_names" : "miss_names");
  return names ? AddOne(names, name) : -1;
}

int DbgDisableTimeChecks() {
  // The call goes through the Python-level function of the deducectx module, so RunBody must have
  // stored that module first. The function's return value is dropped and just its success counts.
  Ref r(PyObject_CallMethod(gState.deducectx_module, "_DbgDisableTimeChecks", nullptr));
  return r ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Expression text parsing.

// The node tree of an expression text, or None: for text holding the iteration
// marker outside brackets (other than as a leading empty list), text without tokens
// and text the parser refuses.
PyObject* ParseTextToNodeImpl(PyObject* text) {
  Ref marker(PyUnicode_FromString("[]"));
  if (!marker) return nullptr;
  // A null argument block means a search from the start of the text. The answer is an index, -1
  // for no match, or -2 with an exception set for a failure.
  Py_ssize_t at = gState.NonNestedFind(text, marker.get(), nullptr);
  // A marker at index 0 is the leading empty list, so the search is repeated from index 2, just
  // past it. Example: "[]" finds 0, then nothing, and goes on to the parser; "x[]" finds 1 and
  // gives None at once.
  if (at == 0) {
    symrec::NonNestedFindArgs from;
    from.n = 1;
    from.start = 2;
    at = gState.NonNestedFind(text, marker.get(), &from);
  }
  if (at == -2 && PyErr_Occurred()) return nullptr;
  if (at != -1) Py_RETURN_NONE;
  Ref toks(gState.Tokenize(text, nullptr));
  if (!toks) return nullptr;
  const Py_ssize_t n = PyObject_Length(toks.get());
  if (n < 0) return nullptr;
  // Text without tokens ends here, before the analysis manager is asked for, so the parser is not
  // called with an empty list.
  if (n == 0) Py_RETURN_NONE;
  Ref mgr(PyObject_CallMethod(gState.manager_module, "GetAnalysisMgr", nullptr));
  if (!mgr) return nullptr;
  Ref analyzer(PyObject_GetAttrString(mgr.get(), "fPyiLogicalAnalyzer"));
  // A failed attribute lookup leaves `analyzer` null and so `node` null. It then takes the same
  // path below as an error raised by the parser itself.
  Ref node(analyzer ? PyObject_CallMethod(analyzer.get(), "ParseTokenListToNode", "OO",
                                          toks.get(), Py_False)
                    : nullptr);
  if (node) return node.release();
  // Ordinary exceptions mean "does not parse" and become None. Those outside Exception, such as
  // KeyboardInterrupt, stay set and reach the caller. Errors from the tokenizer or from
  // GetAnalysisMgr have returned earlier and are not swallowed.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  Py_RETURN_NONE;
}

namespace {

using extkit::Arg;
using extkit::AsNone;
using extkit::Function;

// The two entries do not share a dictionary by themselves: the first installs one in the module
// state, while _DbgRecordLookup counts into the dictionary passed to it, whether or not one is
// installed.
PyMethodDef gDbgFunctions[] = {
    Function<DbgSetLookupStats, "_DbgSetLookupStats", AsNone, Arg<"stats">>::Def(
        "Installs the dictionary that single-name lookups count into (None: off)."),
    Function<RecordLookup, "_DbgRecordLookup", AsNone,
             Arg<"stats", extkit::Exact<&PyDict_Type, true>>,
             Arg<"name", extkit::Exact<&PyUnicode_Type, true>>, Arg<"steps">,
             Arg<"found", extkit::Truth>, Arg<"is_attrib", extkit::Truth>>::Def(
        "Counts one single-name lookup into the statistics dictionary."),
    extkit::kEndMethods};

PyMethodDef gTimeFunctions[] = {
    Function<DbgDisableTimeChecks, "_DbgDisableTimeChecks", AsNone>::Def(
        "Raises the time budget of an inference to a day."),
    extkit::kEndMethods};

PyMethodDef gParseFunctions[] = {
    Function<ParseTextToNodeImpl, "ParseTextToNode", extkit::AsObject<>, Arg<"text">>::Def(
        "The node tree of an expression text, or None when it does not parse."),
    extkit::kEndMethods};

// ---------------------------------------------------------------------------
// Loading.

// The classes of the modules the engine calls, module by module.
int ImportClasses() {
  // The imports run as one short-circuit chain, so the first failure leaves its exception set and
  // stops the load. Later code tests objects against these bound classes before casting them,
  // which is why a missing class ends the start-up here.
  SupportTypes& t = gSupportTypes;
  if (sharedlayouts::ImportAll() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      scoperec::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      deducedefined::ImportShared() < 0 || deducetyping::ImportShared() < 0 ||
      deduceddetails::ImportShared() < 0 || deducecalls::ImportShared() < 0 ||
      constvalues::ImportShared() < 0 || deducespecialcases::ImportShared() < 0) {
    return -1;
  }
  ParsingClasses& p = gParsing;
  if (extkit::ImportAnyType("array", "array", &p.array) < 0 ||
      llparse::ImportNodeConverter(p.node_converter) < 0 || llparse::ImportParser(p.parser) < 0 ||
      treeprobe::ImportShared() < 0 ||
      p.stmt_line.Bind(stmtline::kModuleName, "CStmtLine") < 0 ||
      factcodec::ImportClasses(p.fine_cursor, p.per_file_tokens, p.serializer) < 0) {
    return -1;
  }
  // These two bindings are locals and their results are dropped on return. What remains is the
  // check: the load fails here when either class cannot be bound.
  canonical::ResolvedReducerClass reducer;
  suggestbuilder::SuggestBuilderClass builder;
  if (reducer.Bind(canonical::kModuleName, "CResolvedReducer") < 0 ||
      builder.Bind(suggestbuilder::kModuleName, "CSuggestBuilder") < 0) {
    return -1;
  }
  // The pointers are copied out of the other modules' shared tables, so this block has to follow
  // the ImportShared calls that fill those tables.
  t.is_defined = deducedefined::gShared.support.type;
  t.typing = deducetyping::gShared.typing_support.type;
  t.details_store = deduceddetails::gShared.store_impl.type;
  t.callable = deducecalls::gShared.support.type;
  t.literal = constvalues::gShared.literal_support.type;
  t.special_cases = deducespecialcases::gShared.support.type;
  return 0;
}

// The symrec functions the resolution and the lookups call.
int ImportSymrecFunctions() {
  SymrecFunctions& f = gSymrecFunctions;
// The macro is applied to the names listed in DEDUCEENGINE_SYMREC_FUNCTIONS and turns each into
// one import into the field of the same name. Its `return -1` leaves ImportSymrecFunctions at the
// first entry that cannot be found.
#define DEDUCEENGINE_SYMREC_IMPORT(name) \
  if (extkit::Import(symrec::kModuleName, symrec::k##name, f.name) < 0) return -1;
  DEDUCEENGINE_SYMREC_FUNCTIONS(DEDUCEENGINE_SYMREC_IMPORT)
#undef DEDUCEENGINE_SYMREC_IMPORT
  return 0;
}

// The C-level entries the module's own code calls.  The destroyable
// variables are bound with its classes.
int ImportEntries() {
  using extkit::Import;
  // BindTypeHintServices interns the names and builds the tuples that the type-hint code reads, so
  // it has to succeed before a hint is resolved.
  if (BindArgumentClasses() < 0 || BindEvaluatorServices() < 0 || stmtline::ImportKinds() < 0 ||
      ImportSymrecFunctions() < 0 || BindLookupServices() < 0 || BindResolveServices() < 0 ||
      BindTypeHintServices() < 0 ||
      BindOperatorServices() < 0 ||
      Import(symrec::kModuleName, symrec::kNonNestedFind, gState.NonNestedFind) < 0 ||
      Import(quickget::kModuleName, quickget::kTokenize, gState.Tokenize) < 0) {
    return -1;
  }
  return Import(canonical::kModuleName, canonical::kResolvedReducer,
                gState.ResolvedReducer);
}

// RunBody picks a module out of this table by position: "manager" must stay at index 4, counting
// from 0. A row inserted above it would make the module state hold a different module.
constexpr extkit::PythonImport kFirstImports[] = {
    {"typing", "typing", nullptr},
    {"operator", "operator", nullptr},
    {"sys", "sys", nullptr},
    {"destroyable", "zirkbase", "destroyable"},
    {"manager", "pysource", "manager"},
    {"srccodetools", "pysource", "srccodetools"},
};

// Position matters here too: RunBody takes index 8, "deducectx", for the module state. New rows
// belong after it, or the index in RunBody has to change with the table.
constexpr extkit::PythonImport kSecondImports[] = {
    {"location", "zirkbase", "location"},
    {"hostlink", "zirkbase", "hostlink"},
    {"util", "zirkbase", "util"},
    {"_quickget", "pysource", "_quickget"},
    {"canonicalize", "pysource", "canonicalize"},
    {"deducedefined", "pysource", "deducedefined"},
    {"deducecalls", "pysource", "deducecalls"},
    {"deduceiterators", "pysource", "deduceiterators"},
    {"deducectx", "pysource", "deducectx"},
    {"deducespecialcases", "pysource", "deducespecialcases"},
    {"deduceddetails", "pysource", "deduceddetails"},
    {"deducetyping", "pysource", "deducetyping"},
    {"constvalues", "pysource", "constvalues"},
    {"placememo", "pysource", "placememo"},
    {"recencydict", "pysource", "recencydict"},
    {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"},
    {"treeprobe", "pysource", "treeprobe"},
    {"scoperec", "pysource", "scoperec"},
};

// A dict of the (key, value) text pairs.
PyObject* TextDict(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // PyDict_SetItemString takes its own reference to the value, so the Ref may drop the text after
  // each round. On a failure the partly filled dictionary is released and null returned.
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : pairs) {
    Ref value(PyUnicode_FromString(v));
    if (!value || PyDict_SetItemString(d.get(), k, value.get()) < 0) return nullptr;
  }
  return d.release();
}


int BuildTypeNameTables(PyObject* m) {
  Ref basic(PySet_New(nullptr));
  if (!basic) return -1;
  for (const char* n : {"dict", "list", "tuple", "int", "float", "bool", "frame", "exception"}) {
    Ref name(PyUnicode_FromString(n));
    if (!name || PySet_Add(basic.get(), name.get()) < 0) return -1;
  }
  Ref to_typing(TextDict({{"dict", "Dict"}, {"list", "List"}, {"tuple", "Tuple"}, {"set", "Set"}}));
  if (!to_typing) return -1;
  // The reverse table is derived from the first one, so the two cannot drift apart: "dict" to
  // "Dict" gives "Dict" to "dict". The typing names are distinct, so no entry overwrites another.
  Ref to_builtin(PyDict_New());
  if (!to_builtin) return -1;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // The key and value are borrowed from `to_typing`, which stays unchanged during the walk; the
  // writes go to the other dictionary.
  while (PyDict_Next(to_typing.get(), &pos, &k, &v)) {
    if (PyDict_SetItem(to_builtin.get(), v, k) < 0) return -1;
  }
  if (PyModule_AddObjectRef(m, "kBasicTypeNames", basic.get()) < 0 ||
      PyModule_AddObjectRef(m, "kBuiltinToTypingDict", to_typing.get()) < 0 ||
      PyModule_AddObjectRef(m, "kTypingToBuiltinDict", to_builtin.get()) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gTimeFunctions);
}

// The module's constants mapping the binary and unary operators to their special
// methods' trailers.
int BuildOperatorTables() {
  ModuleState& st = gState;
  // The trailers keep their leading dot. Both "!=" and "<>" map to ".__ne__". These two tables are
  // not published on the module; other code of the engine gets them from BinarySlotTable and
  // UnarySlotTable.
  Py_XSETREF(st.kSlotForBinaryOpStr,
             TextDict({{"==", ".__eq__"},      {"!=", ".__ne__"},      {"<>", ".__ne__"},
                       {"<", ".__lt__"},       {"<=", ".__le__"},      {">", ".__gt__"},
                       {">=", ".__ge__"},      {"+", ".__add__"},      {"-", ".__sub__"},
                       {"*", ".__mul__"},      {"@", ".__matmul__"},   {"/", ".__truediv__"},
                       {"//", ".__floordiv__"}, {"%", ".__mod__"},     {"**", ".__pow__"},
                       {"&", ".__and__"},      {"|", ".__or__"},       {"^", ".__xor__"},
                       {"<<", ".__lshift__"},  {">>", ".__rshift__"}}));
  Py_XSETREF(st.kSlotForUnaryOpStr,
             TextDict({{"-", ".__neg__"}, {"+", ".__pos__"}, {"~", ".__invert__"}}));
  return st.kSlotForBinaryOpStr && st.kSlotForUnaryOpStr ? 0 : -1;
}

// The filters are built from the prefix values symrec holds at this moment, read through pointers
// that ImportClasses has bound, so this cannot run earlier. A failed KindFilter leaves a null
// field, which one test after the four assignments catches.
int BuildKindFilters(PyObject* m) {
  ModuleState& st = gState;
  const sharedlayouts::SymrecVariables& v = sharedlayouts::gSymrec;
  Py_XSETREF(st._kDefInfoOnly,
             KindFilter({*v.kFunctionPrefix, *v.kMethodPrefix, *v.kUnboundMethodPrefix}));
  Py_XSETREF(st._kClassOrDefInfoOnly, KindFilter({*v.kClassPrefix, *v.kFunctionPrefix,
                                                  *v.kMethodPrefix, *v.kUnboundMethodPrefix}));
  Py_XSETREF(st._kFilterForResolveInfoBytes,
             KindFilter({*v.kClassPrefix, *v.kFunctionPrefix, *v.kMethodPrefix,
                         *v.kUnboundMethodPrefix, *v.kImportPrefix, *v.kFromImportPrefix,
                         *v.kSelfPrefix, *v.kModulePrefix, *v.kTypedLiteralPrefix,
                         *v.kTypeHintPrefix, *v.kInferredTypeHintPrefix, *v.kInstancePrefix,
                         *v.kBuiltinClassPrefix, *v.kArgPrefix, *v.kPlainEquivSpec,
                         *v.kExpressionEquivPrefix, *v.kTypeParameterPrefix,
                         *v.kGenericTypeAliasPrefix}));
  Py_XSETREF(st._kTypeHintOnly, KindFilter({*v.kTypeHintPrefix}));
  if (!st._kDefInfoOnly || !st._kClassOrDefInfoOnly || !st._kFilterForResolveInfoBytes ||
      !st._kTypeHintOnly) {
    return -1;
  }
  if (PyModule_AddObjectRef(m, "_kDefInfoOnly", st._kDefInfoOnly) < 0) return -1;
  return PyModule_AddObjectRef(m, "_kFilterForResolveInfoBytes", st._kFilterForResolveInfoBytes);
}

// One result object with two empty frozensets is built once and shared by the code that has
// nothing to report. It needs the ResolveResult entry of deducectx, hence its place after the
// imports.
int BuildEmptyResult() {
  Ref resolved(PyFrozenSet_New(nullptr));
  if (!resolved) return -1;
  Ref replaced(PyFrozenSet_New(nullptr));
  if (!replaced) return -1;
  Py_XSETREF(gState._gEmptyResolveResult, reinterpret_cast<PyObject*>(
                                              deducectx::gShared.ResolveResult(resolved.get(),
                                                                               replaced.get())));
  return gState._gEmptyResolveResult ? 0 : -1;
}

// The module body: its imports, constants and Python-visible entries.
int RunBody(PyObject* m) {
  ModuleState& st = gState;
  PyObject* first[std::size(kFirstImports)] = {};
  if (extkit::ImportPythonModules(m, kFirstImports, first) < 0) return -1;
  // The state takes its own reference, because the next line drops the ones the import array
  // holds.
  Py_XSETREF(st.manager_module, Py_NewRef(first[4]));
  for (PyObject*& o : first) Py_CLEAR(o);
  PyObject* second[std::size(kSecondImports)] = {};
  const int imported = extkit::ImportPythonModules(m, kSecondImports, second);
  // The entry is read just when the whole import succeeded. The failure return waits until the
  // array has been cleared, so modules imported before the failing one are released.
  if (imported == 0) Py_XSETREF(st.deducectx_module, Py_NewRef(second[8]));
  for (PyObject*& o : second) Py_CLEAR(o);
  if (imported < 0) return -1;
  PyObject* ops = *sharedlayouts::gSymrec.scopenameops
                      ? reinterpret_cast<PyObject*>(*sharedlayouts::gSymrec.scopenameops)
                      : Py_None;
  // A null or None value is let through here and is reported later, by the code that needs it. An
  // object of another class stops the load, since its method table would be read with the wrong
  // layout.
  if (ops != Py_None && !symrec::gShared.scope_name_ops.IsInstance(ops)) {
    extkit::RaiseExpected("_CScopeNameOps", ops);
    return -1;
  }
  st.kIncludeNoneAndAny = 1;
  Py_XSETREF(st.kDbgLookupStats, Py_NewRef(Py_None));
  if (PyModule_AddFunctions(m, gDbgFunctions) < 0 || BuildTypeNameTables(m) < 0 ||
      BuildOperatorTables() < 0 || BuildKindFilters(m) < 0 || BuildEmptyResult() < 0 ||
      AddCoreMethods() < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gParseFunctions);
}

int Body(PyObject* m) {
  // The classes are static objects, so their addresses can be published before CreateCoreClasses
  // has readied them. Their method tables can be read just after that, which fixes the order of
  // the next two steps.
  Shared& own = gShared;
  own.engine.type = &gDeduceEngineType;
  own.engine_impl.type = &gTurboDeduceEngineImplType;
  own.evaluator.type = &gSimpleConditionEvaluatorType;
  if (destroyable::ImportShared() < 0 || CreateCoreClasses(m) < 0) return -1;
  if (extkit::ImportMethodTable(&gDeduceEngineType, own.engine.methods) < 0 ||
      extkit::ImportMethodTable(&gTurboDeduceEngineImplType, own.engine_impl.methods) < 0 ||
      extkit::ImportMethodTable(&gSimpleConditionEvaluatorType, own.evaluator.methods) < 0) {
    return -1;
  }
  if (ImportClasses() < 0 || ImportEntries() < 0) return -1;
  return RunBody(m);
}

}  // namespace

SymrecFunctions gSymrecFunctions;

// With counting off this returns 0 at once, so callers need no test of their own. A failure to
// count is returned as -1 with an exception set.
int RecordLookupIfEnabled(PyObject* name, Py_ssize_t steps, int found, int is_attrib) {
  if (!LookupStatsEnabled()) return 0;
  PyObject* stats = gState.kDbgLookupStats;
  if (!PyDict_Check(stats)) {
    extkit::RaiseExpected("dict", stats);
    return -1;
  }
  return RecordLookup(stats, name, steps, found, is_attrib);
}

bool LookupStatsEnabled() {
  return gState.kDbgLookupStats && gState.kDbgLookupStats != Py_None;
}

bool IncludeNoneAndAny() { return gState.kIncludeNoneAndAny != 0; }

// The getters from here to UnarySlotTable return borrowed references, null until RunBody has built
// the objects. A caller that hands one on as a result must take a reference first, as
// TypeOfSubscript does with the empty result.
PyObject* DefInfoOnlyFilter() { return gState._kDefInfoOnly; }
PyObject* ClassOrDefInfoOnlyFilter() { return gState._kClassOrDefInfoOnly; }
PyObject* TypeHintOnlyFilter() { return gState._kTypeHintOnly; }
PyObject* ResolveInfoBytesFilter() { return gState._kFilterForResolveInfoBytes; }
PyObject* EmptyResolveResult() { return gState._gEmptyResolveResult; }
PyObject* BinarySlotTable() { return gState.kSlotForBinaryOpStr; }
PyObject* UnarySlotTable() { return gState.kSlotForUnaryOpStr; }

// ---------------------------------------------------------------------------
// The literal support, called by slot.

constvalues::CLiteralSupport* LiteralSupport(Impl* self, const char* op) {
  // The field is checked against the class before the cast, because the callers then jump through
  // its method table. `op` serves just to name the wanted method in the error.
  PyObject* field = self->_fLiteralSupport;
  if (constvalues::gShared.literal_support.IsInstance(field)) {
    return reinterpret_cast<constvalues::CLiteralSupport*>(field);
  }
  extkit::RaiseNoneAttributeOrExpected(field, op, "CLiteralSupport");
  return nullptr;
}

const constvalues::CLiteralSupport_vtab* LiteralMethods(constvalues::CLiteralSupport* l) {
  // The object stores its table under the base class's pointer type. The cast to the derived table
  // is valid because LiteralSupport has already checked the class.
  return reinterpret_cast<const constvalues::CLiteralSupport_vtab*>(l->base.vtab);
}

int AddResolvedsForLiteralSingle(Impl* self, PyObject* resolved, PyObject* single, PyObject* ctx) {
  constvalues::CLiteralSupport* lit = LiteralSupport(self, "_AddResolvedsForLiteralSingle");
  return lit ? LiteralMethods(lit)->_AddResolvedsForLiteralSingle(lit, resolved, single, ctx) : -1;
}

PyObject* LiteralClassName(Impl* self, PyObject* part) {
  constvalues::CLiteralSupport* lit = LiteralSupport(self, "_ClassNameForLiteral");
  return lit ? LiteralMethods(lit)->_ClassNameForLiteral(lit, part, -1) : nullptr;
}

}  // namespace deduceengine

EXTKIT_MODULE(deduceengine, "pysource.deduceengine", deduceengine::Body)
