// pysource.treeprobe start-up: the type objects in their creation order, the names
// and builtins made once, the export and import tables, the constants and the load
// steps.
#include <array>

#include "extkit/objectset.h"
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// Type objects, in the order the module creates them.  A class that Python code may
// derive from carries Py_TPFLAGS_BASETYPE; the others are final.

constexpr unsigned long kNodeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
// Node classes declared with kNodeFlags instead, such as CAtom or CTrailer, are final: a Python
// class statement naming one as a base raises TypeError. Widening a class from kNodeFlags to this
// value opens it to subclassing.
constexpr unsigned long kOpenNodeFlags = kNodeFlags | Py_TPFLAGS_BASETYPE;

// A type object of the module, named under it.
template <extkit::FixedName Name>
inline constexpr auto kQualifiedName = [] {
  // sizeof counts the terminating zero, so this array holds 20 bytes for 19 visible characters.
  // The three uses of sizeof(kModule) below allow for that extra byte in their own way.
  constexpr char kModule[] = "pysource.treeprobe.";
  // The size is exact, with no spare zero at the end. For CNode, 19 prefix characters plus five
  // letters and a terminator make 25 bytes.
  std::array<char, sizeof(kModule) - 1 + sizeof(Name.text)> text{};
  // The condition i + 1 < 20 stops after index 18, so the prefix goes in without its terminator.
  // Copying the zero as well would cut the C string off before the class name.
  for (size_t i = 0; i + 1 < sizeof(kModule); ++i) text[i] = kModule[i];
  // The copy starts at index 19, right after the last dot, and takes Name.text whole. The
  // terminator of the finished string is the one that comes with Name.text.
  for (size_t i = 0; i < sizeof(Name.text); ++i) text[sizeof(kModule) - 1 + i] = Name.text[i];
  return text;
}();

// Builds the bare type object: name, instance size and flags. Base, slots, methods and doc are
// filled in later by the Publish functions, so these objects can't be instantiated or inspected
// from Python before PublishClasses has run.
template <extkit::FixedName Name>
PyTypeObject TreeprobeType(Py_ssize_t size, unsigned long flags) {
  // A type object keeps its name as a pointer, not a copy. kQualifiedName is a variable with
  // static storage, one per class name, so the pointer stays valid for as long as the type does; a
  // local buffer would dangle.
  return extkit::StaticType(kQualifiedName<Name>.data(), size, flags);
}

PyTypeObject gNodeClassInfoType =
    TreeprobeType<"CNodeClassInfo">(sizeof(CNodeClassInfo),
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);
// The node classes share the size of CNode because none adds fields of its own. They differ in
// flags, base, methods and function table, so a new field for one class would need its own struct
// and size here, as well as dealloc, traverse and clear functions that know about it.
PyTypeObject gNodeType = TreeprobeType<"CNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gExpressionType = TreeprobeType<"CExpression">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gAtomType = TreeprobeType<"CAtom">(sizeof(CNode), kNodeFlags);
PyTypeObject gTrailerType = TreeprobeType<"CTrailer">(sizeof(CNode), kNodeFlags);
PyTypeObject gOperatorExpressionType =
    TreeprobeType<"COperatorExpression">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gAtomWithTrailersType =
    TreeprobeType<"CAtomWithTrailers">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gAtomExprType = TreeprobeType<"CAtomExpr">(sizeof(CNode), kOpenNodeFlags);
// Declared without the garbage collector flag, unlike the two classes derived from it,
// CPGenParserImpl and CPGenAnalyzerImpl. That difference is why both of those set tp_free
// themselves. Its base is unknown until llparse has been imported, so PublishClasses fills it in.
static PyTypeObject gPGenAnalyzerType =
    TreeprobeType<"CPGenAnalyzer">(sizeof(CPGenAnalyzer), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
PyTypeObject gNodeToTextConverterType =
    TreeprobeType<"CNodeToTextConverter">(sizeof(CNodeToTextConverter), Py_TPFLAGS_DEFAULT);
PyTypeObject gStmtType = TreeprobeType<"CStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gIfElseExpressionType =
    TreeprobeType<"CIfElseExpression">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gStarExpressionType = TreeprobeType<"CStarExpression">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gImportNamesStmtType =
    TreeprobeType<"CImportNamesStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gFromImportStmtType = TreeprobeType<"CFromImportStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gSingleUsedArgumentNodeType =
    TreeprobeType<"CSingleUsedArgumentNode">(sizeof(CNode), kNodeFlags);
PyTypeObject gFunctionParameterDefType =
    TreeprobeType<"CFunctionParameterDef">(sizeof(CNode), kNodeFlags);
PyTypeObject gDefiningArglistNodeType =
    TreeprobeType<"CDefiningArglistNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gUsedArglistNodeType =
    TreeprobeType<"CUsedArglistNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gParametersNodeType = TreeprobeType<"CParametersNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gClassdefStmtType = TreeprobeType<"CClassdefStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gFuncdefStmtType = TreeprobeType<"CFuncdefStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gIfStmtType = TreeprobeType<"CIfStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gMatchStmtType = TreeprobeType<"CMatchStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gCaseStmtType = TreeprobeType<"CCaseStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gPatternNodeType = TreeprobeType<"CPatternNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gSequencePatternNodeType =
    TreeprobeType<"CSequencePatternNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gMappingPatternNodeType =
    TreeprobeType<"CMappingPatternNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gClassArgumentPatternNodeType =
    TreeprobeType<"CClassArgumentPatternNode">(sizeof(CNode), kNodeFlags);
PyTypeObject gClassPatternNodeType = TreeprobeType<"CClassPatternNode">(sizeof(CNode), kNodeFlags);
PyTypeObject gDelStmtType = TreeprobeType<"CDelStmt">(sizeof(CNode), kNodeFlags);
PyTypeObject gSingleDecoratorType =
    TreeprobeType<"CSingleDecorator">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gDottedNameType = TreeprobeType<"CDottedName">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gMultipleDecoratorsType =
    TreeprobeType<"CMultipleDecorators">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gLambdaExprType = TreeprobeType<"CLambdaExpr">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gGlobalStmtType = TreeprobeType<"CGlobalStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gNonlocalStmtType = TreeprobeType<"CNonlocalStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gForStmtType = TreeprobeType<"CForStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gWithStmtType = TreeprobeType<"CWithStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gWithItemType = TreeprobeType<"CWithItem">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gPassStmtType = TreeprobeType<"CPassStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gExceptClauseType = TreeprobeType<"CExceptClause">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gExprStmtType = TreeprobeType<"CExprStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gAnnotatedAssignNodeType =
    TreeprobeType<"CAnnotatedAssignNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gBinaryOpType = TreeprobeType<"CBinaryOp">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gTestExprType = TreeprobeType<"CTestExpr">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gReturnStmtType = TreeprobeType<"CReturnStmt">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gYieldExprType = TreeprobeType<"CYieldExpr">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gYieldArgType = TreeprobeType<"CYieldArg">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gTestListStarExprType =
    TreeprobeType<"CTestListStarExpr">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gNameLiteralType = TreeprobeType<"CNameLiteral">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gKeywordLiteralType = TreeprobeType<"CKeywordLiteral">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gCompForNodeType = TreeprobeType<"CCompForNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gListmakerNodeType = TreeprobeType<"CListmakerNode">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gPowerType = TreeprobeType<"CPower">(sizeof(CNode), kNodeFlags);
PyTypeObject gNumberLiteralType = TreeprobeType<"CNumberLiteral">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gStringLiteralType = TreeprobeType<"CStringLiteral">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gFactorExprType = TreeprobeType<"CFactorExpr">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gNamedExprType = TreeprobeType<"CNamedExpr">(sizeof(CNode), kNodeFlags);
PyTypeObject gTypeParameterType = TreeprobeType<"CTypeParameter">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gWithTypeParametersType =
    TreeprobeType<"CWithTypeParameters">(sizeof(CNode), kOpenNodeFlags);
PyTypeObject gTypeAliasStmtType = TreeprobeType<"CTypeAliasStmt">(sizeof(CNode), kOpenNodeFlags);

// ---------------------------------------------------------------------------
// CArgInfo: one call argument or one defining parameter.

PyTypeObject gArgInfoType =
    TreeprobeType<"CArgInfo">(sizeof(CArgInfo),
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);

// ---------------------------------------------------------------------------
// Import statements and their shared functions.

PyTypeObject gAsNameType =
    TreeprobeType<"CAsName">(sizeof(CAsName), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

// The flag for garbage collection obliges the type to have a tp_traverse, which PublishFactory
// sets. The same pairing holds for the other collected types here: the flag in this block and the
// traverse function in the matching Publish step belong together.
PyTypeObject gNodeFactoryType =
    TreeprobeType<"CNodeFactory">(sizeof(CNodeFactory),
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

PyTypeObject gPGenParserImplType =
    TreeprobeType<"CPGenParserImpl">(sizeof(CPGenParserImpl),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

PyTypeObject gMatchCaseStatementParserType =
    TreeprobeType<"CMatchCaseStatementParser">(sizeof(CMatchCaseStatementParser),
                                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

PyTypeObject gNodeWalkerType =
    TreeprobeType<"CNodeWalker">(sizeof(CNodeWalker), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

PyTypeObject gDispatchWalkerType =
    TreeprobeType<"CDispatchWalker">(sizeof(CDispatchWalker),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gTypeHintWalkerType =
    TreeprobeType<"CTypeHintWalker">(sizeof(CTypeHintWalker),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// Internal to this file, as is gPGenAnalyzerType, so other sources can't name the type object
// directly. PublishAnalyzer fills it and publishes it as the last class of the module.
static PyTypeObject gPGenAnalyzerImplType =
    TreeprobeType<"CPGenAnalyzerImpl">(sizeof(CPGenAnalyzerImpl),
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// ---------------------------------------------------------------------------
// Names and builtins, made once at load.

Names S;

// Functions imported from other modules at load.
symrec::ObjectForStringLiteral_fn* gObjectForStringLiteral = nullptr;

// ---------------------------------------------------------------------------
// Python-level helpers of the environment and the standard library, looked up once.

Lookups L;

// The attribute `attr` of the module `module`, cached in *slot; borrowed, or null with
// an exception set.
// An exception pending on entry stays pending when the lookup succeeds.
PyObject* Lookup(PyObject** slot, const char* module, const char* attr) {
  // A hit returns before the exception state is touched, so repeated calls cost one pointer test
  // and can be made while an exception is pending.
  if (*slot) return *slot;
  // Importing can run arbitrary Python code, which must not start with an exception already set.
  // This call clears the indicator and hands over the reference, so each path below has to give
  // `pending` back.
  PyObject* pending = PyErr_GetRaisedException();
  Ref mod(PyImport_ImportModule(module));
  // The slot keeps the new reference for later calls, which is why callers get a borrowed one. On
  // failure the slot stays null, so a later call tries the import again instead of remembering the
  // error.
  if (mod) *slot = PyObject_GetAttrString(mod.get(), attr);
  if (pending) {
    if (*slot) {
      // Puts the caller's exception back as it was and gives up the reference held in `pending`.
      PyErr_SetRaisedException(pending);
    } else {
      // Here the lookup has failed and its own exception is set. That one stays current, and the
      // earlier exception becomes its context, so a traceback shows both. The call also takes over
      // the reference to `pending`.
      _PyErr_ChainExceptions1(pending);
    }
  }
  return *slot;
}

// Fetched on first use and not at load. The result is borrowed from L and may be null with an
// exception set, so a caller that raises with it has to check it first.
PyObject* ParseErrorType() { return Lookup(&L.ParseError, llparse::kModuleName, "ParseError"); }

// The types of short ASCII token texts met lately, by their bytes packed with their
// length (an exact key): most of a line's tokens are operators and short names, whose
// type is then found without tokenizing the text again.  Each thread has its own.
class ShortTokenTypes {
 public:
  // The type of `text` when known: false when not (or not a short ASCII text).
  bool Find(PyObject* text, uint64_t* key, int* type) const {
    // Subclasses of str are turned away because they may behave differently from their text. The
    // compact ASCII form stores one byte per character directly behind the object header, so the
    // data pointer below can be read as plain chars and the length equals the byte count.
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Seven text bytes and one length byte fill the 64-bit key, so "finally" with 7 letters still
    // fits and "continue" with 8 does not. On this path and the one above, *key is left untouched,
    // which TokenType relies on.
    if (n == 0 || n > 7) return false;
    *key = extkit::AsciiStrCache::ShortKey(static_cast<const char*>(PyUnicode_DATA(text)), n);
    // Each key has exactly one possible place in the table, so a lookup is a single comparison
    // with no probing.
    const Entry& e = entries_[Slot(*key)];
    // The whole key is compared, not just the slot, so two texts that share a slot can't be
    // mistaken for each other. By now *key has been written, and the caller passes it to Add after
    // it has worked out the type.
    if (e.key != *key) return false;
    *type = e.type;
    return true;
  }
  // Overwrites whatever occupied the slot. The earlier text merely loses its place and is
  // tokenized again when it next turns up, so the table never grows and needs no eviction step.
  void Add(uint64_t key, int type) { entries_[Slot(key)] = {key, type}; }

 private:
  // Nine bits give 512 entries. The shift in Slot and the array size are both derived from this
  // constant, so changing it here is enough to resize the table.
  static constexpr int kBits = 9;
  // The product wraps modulo 2 to the 64th, which is well defined for unsigned values, and its top
  // bits are influenced by all bits of the key. Shifting right by 64 - 9 = 55 keeps those nine
  // bits, a number from 0 to 511, so the index needs no range check.
  static size_t Slot(uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> (64 - kBits); }
  struct Entry {
    uint64_t key = ~uint64_t{0};  // no key: a short key's top byte is its length, 1 to 7
    int type = 0;
  };
  std::array<Entry, size_t{1} << kBits> entries_;
};

// Returns the type of a token text, from this thread's table if it is there and from quickget's
// GetTokenType otherwise. That function pointer is filled by ImportFunctions, so this can't be
// called earlier in the load.
int TokenType(PyObject* text) {
  // Constructed on a thread's first call and kept until the thread ends, so no lock is needed
  // around Find and Add.
  thread_local ShortTokenTypes known;
  // Zero means that the text can't be cached. Find leaves it so for long, empty or non-ASCII
  // texts, while a short text's key carries its length, at least 1, in the top byte and so can't
  // be zero.
  uint64_t key = 0;
  int type;
  if (known.Find(text, &key, &type)) return type;
  type = gFunctions.GetTokenType(text, nullptr);
  // Adds a text that Find could key but did not have. A result of -2 is not stored, so the next
  // call with the same text asks GetTokenType again instead of getting -2 from the table.
  if (key != 0 && type != -2) known.Add(key, type);
  return type;
}

// ---------------------------------------------------------------------------
// Loading: names and constants.

static int MakeNames() {
  // These are the names read through Interned::Get, for example the kSupportedRules key in
  // SetRules. They have to exist before any later load step asks for one.
  if (Interned::Intern() < 0) return -1;
  struct Literal {
    PyObject** slot;
    const char* text;
  };
  // Each entry pairs a field of S with the text it will hold. A new field in S that stands for a
  // fixed string needs a row here, or it keeps the value it had before the load.
  const Literal literals[] = {
      {&S.empty, ""},     {&S.comma, ","},      {&S.colon, ":"},         {&S.equal, "="},
      {&S.star, "*"},     {&S.doublestar, "**"}, {&S.slash, "/"},         {&S.lpar, "("},
      {&S.rpar, ")"},     {&S.lsqb, "["},        {&S.lbrace, "{"},        {&S.dot, "."},
      {&S.rarrow, "->"},  {&S.colonequal, ":="}, {&S.kw_as, "as"},        {&S.kw_async, "async"},
      {&S.kw_await, "await"}, {&S.kw_from, "from"},   {&S.kw_import, "import"},
      {&S.plus, "+"},        {&S.minus, "-"},         {&S.tilde, "~"},
      {&S.kw_if, "if"},      {&S.kw_try, "try"},      {&S.kw_pass, "pass"},
      {&S.kw_finally, "finally"}, {&S.kw_def, "def"}, {&S.function, "function"},
      {&S.zero, "0"},        {&S.newline, "\n"},
      {&S.depth_too_great, "depth too great"}};
  if (extkit::InternAll(literals) < 0) return -1;
  // An existing set is kept, so running this step again neither leaks the old object nor replaces
  // one that is in use.
  if (!S.aug_ops) {
    // Py_BuildValue doesn't check its arguments against the format, so the number of s letters has
    // to match the number of strings: twelve of each now. One letter too many would read an
    // argument that isn't there. The tuple is temporary, and the frozenset made from it is what S
    // owns.
    Ref ops(Py_BuildValue("(ssssssssssss)", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=",
                          ">>=", "**=", "//="));
    if (!ops || !(S.aug_ops = PyFrozenSet_New(ops.get()))) return -1;
  }
  return 0;
}

// Reads a few builtins once and keeps strong references to them. Code that uses these slots
// therefore sees the functions as they were at load, even when something later replaces an
// attribute of the builtins module.
static int ReadBuiltins() {
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return -1;
  struct Entry {
    PyObject** slot;
    const char* name;
  };
  const Entry entries[] = {{&gBuiltinId, "id"},
                           {&S.builtin_print, "print"},
                           {&gBuiltinEnumerate, "enumerate"},
                           {&gBuiltinSuper, "super"},
                           {&gBuiltinMax, "max"}};
  for (const Entry& e : entries) {
    // Py_XSETREF stores the new value before it releases the old one, so the slot never points to
    // a freed object while a destructor runs. If the attribute is missing, the slot becomes null
    // and the AttributeError stays set for the caller.
    Py_XSETREF(*e.slot, PyObject_GetAttrString(builtins.get(), e.name));
    if (!*e.slot) return -1;
  }
  // Version tuples of two ints, (3, 0) and (3, 7), made once and kept in globals so that users
  // need not build a tuple each time.
  Py_XSETREF(gVersion30, Py_BuildValue("(ii)", 3, 0));
  Py_XSETREF(gVersion37, Py_BuildValue("(ii)", 3, 7));
  // Both results are tested together at the end. If either tuple could not be made, its exception
  // is already set and the load stops.
  return gVersion30 && gVersion37 ? 0 : -1;
}

// Offers the two functions to other modules under the names in kFinishedWithNodeImpl and
// kIsTupleLiteralNode. Body puts the same two functions into this module's own gShared, so a
// change of either function has to be made in both places.
static int PublishExports(PyObject* m) {
  if (extkit::Export(m, kFinishedWithNodeImpl, FinishedWithNodeImpl) < 0) return -1;
  return extkit::Export(m, kIsTupleLiteralNode, IsTupleLiteralNode);
}

// ---------------------------------------------------------------------------
// Loading: the 71 classes, in their fixed order.

// A node class over the node layout, made by Node_tp_new with its table.
template <auto* Vtab>
int PublishNodeClass(PyObject* m, PyTypeObject& type, PyTypeObject& base, PyMethodDef* methods,
                     const char* doc, reprfunc repr = nullptr) {
  // This conversion compiles only if Vtab points to a CNode_vtab or to a struct derived from it. A
  // table of some unrelated class is thus refused at compile time.
  const CNode_vtab* vtab = Vtab;
  // A type takes over the slots it lacks from its base when it is made ready, so the base has to
  // be filled in beforehand. Callers therefore publish in base-first order, for example
  // CExpression before CAtom.
  type.tp_base = &base;
  // The template argument ties the constructor to the table. An inherited tp_new would be the
  // base's, bound to the base's table, so each class sets its own. Classes that name the same
  // table, such as CStmt and CPassStmt with kNodeVtab, share one instance of the function.
  type.tp_new = Node_tp_new<Vtab>;
  type.tp_init = Node_tp_init;
  type.tp_dealloc = NodeFields::Dealloc;
  type.tp_traverse = NodeFields::Traverse;
  type.tp_clear = NodeFields::ClearToNone;
  type.tp_methods = methods;
  type.tp_doc = doc;
  // With no repr given, the slot stays null and is inherited. CStmt thus prints through NodeRepr,
  // set on CNode, while CAtomExpr gets AtomWithTrailers_tp_repr from CAtomWithTrailers.
  if (repr) type.tp_repr = repr;
  return extkit::PublishType(m, &type, vtab);
}


// The pattern for a type that isn't a node: set the slots, then publish with its own table. No
// tp_base is given, so the type derives from object.
static int PublishFactory(PyObject* m) {
  PyTypeObject& t = gNodeFactoryType;
  t.tp_new = NodeFactory_tp_new;
  t.tp_init = NodeFactory_tp_init;
  t.tp_traverse = NodeFactoryGc::Traverse;
  t.tp_clear = NodeFactoryGc::Clear;
  t.tp_dealloc = NodeFactoryGc::Dealloc;
  t.tp_members = gNodeFactoryMembers;
  // The part before the line with two dashes is the signature. CPython splits it off into
  // __text_signature__ if it begins with the class name and a bracket, and shows the rest as
  // __doc__. A misspelt name here would leave the signature standing in the doc text.
  t.tp_doc =
      "CNodeFactory(gram, cls_for_nodetype, keywords, tok_number2name, op_text2number)\n--\n\n"
      "Makes and recycles the nodes of the parser driver.";
  return extkit::PublishType(m, &t, &kNodeFactoryVtab);
}

// Unlike CNodeFactory, this type also has a method table. Members and methods have to be in place
// before PublishType, because the descriptors that Python sees are created from these tables when
// the type is made ready.
static int PublishMatchCaseParser(PyObject* m) {
  PyTypeObject& t = gMatchCaseStatementParserType;
  t.tp_new = Mc_tp_new;
  t.tp_init = Mc_tp_init;
  t.tp_traverse = McGc::Traverse;
  t.tp_clear = McGc::Clear;
  t.tp_dealloc = McGc::Dealloc;
  t.tp_members = gMatchCaseStatementParserMembers;
  t.tp_methods = gMatchCaseStatementParserMethods;
  t.tp_doc = "CMatchCaseStatementParser(pgen_parser)\n--\n\n"
             "Parses match and case headers and their patterns.";
  return extkit::PublishType(m, &t, &kMatchCaseStatementParserVtab);
}

// Needs gPGenAnalyzerType to be complete, because this class inherits from it. PublishClasses
// therefore calls it long after the analyzer interface has been published.
static int PublishParser(PyObject* m) {
  PyTypeObject& t = gPGenParserImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Parser_tp_new;
  t.tp_init = Parser_tp_init;
  t.tp_traverse = ParserGc::Traverse;
  t.tp_clear = ParserGc::Clear;
  t.tp_dealloc = ParserGc::Dealloc;
  // The base type is declared without garbage collection and this one with it. A collected object
  // has a collector header in front of it, so its memory must go back through PyObject_GC_Del; a
  // plain free would be given an address that was never allocated.
  t.tp_free = PyObject_GC_Del;
  t.tp_getset = gPGenParserImplGetSet;
  t.tp_methods = gPGenParserImplMethods;
  t.tp_doc =
      "CPGenParserImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True)\n--\n\nThe logical-line parser.";
  return extkit::PublishType(m, &t, &gPGenParserImplVtab);
}

// Built like PublishParser: the same base, and an explicit tp_free for the same reason. The
// docstring's signature has one more argument, hint_grammar_file.
static int PublishAnalyzer(PyObject* m) {
  PyTypeObject& t = gPGenAnalyzerImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Analyzer_tp_new;
  t.tp_init = Analyzer_tp_init;
  t.tp_traverse = AnalyzerGc::Traverse;
  t.tp_clear = AnalyzerGc::Clear;
  t.tp_dealloc = AnalyzerGc::Dealloc;
  // Necessary here too, since the collector flag is on this type and not in the declaration of its
  // base.
  t.tp_free = PyObject_GC_Del;
  t.tp_members = gPGenAnalyzerImplMembers;
  t.tp_methods = gPGenAnalyzerImplMethods;
  t.tp_doc =
      "CPGenAnalyzerImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True, hint_grammar_file=kPy3DefaultGrammar)\n--\n\n"
      "The analyzer of logical lines.";
  return extkit::PublishType(m, &t, &gPGenAnalyzerImplVtab);
}

// Fills and publishes the classes from the bases down. The first failure returns -1 with its
// exception set and leaves the later classes unpublished, so the caller has to give up the load.
static int PublishClasses(PyObject* m) {
  gNodeClassInfoType.tp_new = ClassInfo_tp_new;
  gNodeClassInfoType.tp_init = ClassInfo_tp_init;
  gNodeClassInfoType.tp_dealloc = ClassInfoFields::Dealloc;
  gNodeClassInfoType.tp_traverse = ClassInfoFields::Traverse;
  gNodeClassInfoType.tp_clear = ClassInfoFields::ClearToNone;
  gNodeClassInfoType.tp_doc =
      "CNodeClassInfo(cls, nodetype, name)\n--\n\n"
      "The record of one grammar state or token: its node class, number and name, and the\n"
      "free list of the nodes made for it.";
  // The null pointer is for the function table: this class, like CAsName and CArgInfo below, has
  // none.
  if (extkit::PublishType(m, &gNodeClassInfoType, nullptr) < 0) return -1;

  // PublishNodeClass has no parameters for members or getsets, so the root class gets them here,
  // before it is published. Derived node classes find these attributes through inheritance, and
  // the repr set here is what they get unless they pass another.
  gNodeType.tp_members = gNodeMembers;
  gNodeType.tp_getset = gNodeGetSets;
  gNodeType.tp_repr = NodeRepr;
  // The chain stops at the first call that returns a negative value. Its order matters:
  // CExpression needs CNode, CAtom and COperatorExpression need CExpression, and CAtomExpr needs
  // CAtomWithTrailers.
  if (PublishNodeClass<&kNodeVtab>(m, gNodeType, PyBaseObject_Type, gNodeMethods,
                                   "CNode(cls_info=None)\n--\n\n"
                                   "A node of the syntax tree of one logical line.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gExpressionType, gNodeType, gExpressionMethods,
                                         "An expression node, with its sub-expressions.") < 0 ||
      PublishNodeClass<&kAtomVtab>(m, gAtomType, gExpressionType, gAtomMethods,
                                   "A bracketed form, a display or a run of strings.") < 0 ||
      PublishNodeClass<&kTrailerVtab>(m, gTrailerType, gNodeType, gTrailerMethods,
                                      "An attribute, call or subscription trailer.",
                                      Trailer_tp_repr) < 0 ||
      PublishNodeClass<&kOperatorExpressionVtab>(m, gOperatorExpressionType, gExpressionType,
                                                 gOperatorExpressionMethods,
                                                 "A chain of terms joined by operators of one "
                                                 "level, or not T.") < 0 ||
      PublishNodeClass<&kAtomWithTrailersVtab>(m, gAtomWithTrailersType, gExpressionType,
                                               gAtomWithTrailersMethods,
                                               "An atom followed by trailers.",
                                               AtomWithTrailers_tp_repr) < 0 ||
      PublishNodeClass<&kAtomExprVtab>(m, gAtomExprType, gAtomWithTrailersType, gAtomExprMethods,
                                       "An optional await, an atom and its trailers.") < 0) {
    return -1;
  }

  // CPGenAnalyzer derives from llparse's NodeConverter, whose table starts its own.
  if (llparse::ImportNodeConverter(gNodeConverterClass) < 0) return -1;
  // The cast selects the base part of the table, so the assignment copies the imported converter's
  // entries and leaves AnalyzeSingleLogical, which belongs to the derived part, alone. It reads
  // through gNodeConverterClass.methods and so depends on the import just above.
  static_cast<llparse::NodeConverter_vtab&>(gPGenAnalyzerVtab) = *gNodeConverterClass.methods;
  // The entry that this class adds to the converter's table. Code that goes through a
  // gPGenAnalyzerVtab copied but not yet given this line would miss its function.
  gPGenAnalyzerVtab.AnalyzeSingleLogical = PGenAnalyzer_AnalyzeSingleLogical;
  // Runs after the copy and the added entry, so that gPGenAnalyzerVtab is complete by the time the
  // derived tables are made, and before the parser and analyzer types are published with theirs.
  FillDerivedAnalyzerTables();
  // The base type lives in another module and its address is known only at run time, so it can't
  // be part of the static definition.
  gPGenAnalyzerType.tp_base = gNodeConverterClass.type;
  gPGenAnalyzerType.tp_new = PGenAnalyzer_tp_new;
  gPGenAnalyzerType.tp_init = PGenAnalyzer_tp_init;
  gPGenAnalyzerType.tp_getset = gPGenAnalyzerGetSet;
  gPGenAnalyzerType.tp_methods = gPGenAnalyzerMethods;
  gPGenAnalyzerType.tp_doc =
      "CPGenAnalyzer(py3)\n--\n\nThe analyzer interface: one call per logical line.";
  if (extkit::PublishType(m, &gPGenAnalyzerType, &gPGenAnalyzerVtab) < 0) return -1;

  if (PublishNodeToTextConverter(m) < 0 ||
      PublishFactory(m) < 0) {
    return -1;
  }

  // A null method table means that the class adds no Python methods of its own. CStmt also uses
  // the table of CNode, so what it contributes is its identity: a common base for the statement
  // classes published further down.
  if (PublishNodeClass<&kNodeVtab>(m, gStmtType, gNodeType, nullptr, "A statement.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gIfElseExpressionType, gExpressionType, nullptr,
                                         "A conditional expression: E if C else E.") < 0 ||
      PublishNodeClass<&kStarExpressionVtab>(m, gStarExpressionType, gExpressionType,
                                             gStarExpressionMethods,
                                             "A starred expression: * expr.") < 0) {
    return -1;
  }

  // This type isn't collected, so it needs a dealloc but no traverse or clear. No tp_init is set
  // either; it inherits the one of object.
  gAsNameType.tp_new = AsName_tp_new;
  gAsNameType.tp_dealloc = AsName_tp_dealloc;
  gAsNameType.tp_doc = "One imported name as written and its alias.";
  if (extkit::PublishType(m, &gAsNameType, nullptr) < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gImportNamesStmtType, gNodeType, gImportNamesMethods,
                                   "An import statement: import a.b as c, d.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gFromImportStmtType, gNodeType, gFromImportMethods,
                                   "A from-import statement: from ..pkg import x as y.") < 0) {
    return -1;
  }

  // CArgInfo is published before the argument and parameter nodes below. It derives from object
  // and has no table, but it is collected, hence the full set of dealloc, traverse and clear.
  gArgInfoType.tp_new = ArgInfo_tp_new;
  gArgInfoType.tp_init = ArgInfo_tp_init;
  gArgInfoType.tp_dealloc = ArgInfoFields::Dealloc;
  gArgInfoType.tp_traverse = ArgInfoFields::Traverse;
  gArgInfoType.tp_clear = ArgInfoFields::ClearToNone;
  gArgInfoType.tp_getset = gArgInfoGetSet;
  gArgInfoType.tp_doc =
      "Plain data object for a single argument; used both for defining argument lists and\n"
      "for used (call) argument lists.";
  if (extkit::PublishType(m, &gArgInfoType, nullptr) < 0) return -1;

  // The remaining node classes, again bases first: CPatternNode comes before the four pattern
  // classes that derive from it. Some pairs share both table and methods, such as CIfStmt and
  // CMatchStmt or CGlobalStmt and CNonlocalStmt, so a change to a shared table affects both. A new
  // class must go after its base, either here or in a later step.
  if (PublishNodeClass<&kSingleUsedArgumentVtab>(m, gSingleUsedArgumentNodeType, gNodeType,
                                                 gSingleUsedArgumentMethods,
                                                 "One call argument of more than one item.") < 0 ||
      PublishNodeClass<&kFunctionParameterDefVtab>(m, gFunctionParameterDefType, gNodeType,
                                                   gFunctionParameterDefMethods,
                                                   "An annotated parameter, or a Python 2 tuple "
                                                   "parameter.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gDefiningArglistNodeType, gNodeType, nullptr,
                                   "The parameter list of a def or lambda.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gUsedArglistNodeType, gNodeType, nullptr,
                                   "The arguments of a call.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gParametersNodeType, gNodeType, nullptr,
                                   "The bracketed parameters of a def.") < 0 ||
      PublishNodeClass<&kClassdefStmtVtab>(m, gClassdefStmtType, gStmtType, gClassdefStmtMethods,
                                           "A class header.") < 0 ||
      PublishNodeClass<&kFuncdefStmtVtab>(m, gFuncdefStmtType, gStmtType, gFuncdefStmtMethods,
                                          "A def header.") < 0 ||
      PublishNodeClass<&kTestExpressionStmtVtab>(m, gIfStmtType, gStmtType,
                                                 gTestExpressionStmtMethods,
                                                 "An if, elif or else header.") < 0 ||
      PublishNodeClass<&kTestExpressionStmtVtab>(m, gMatchStmtType, gStmtType,
                                                 gTestExpressionStmtMethods,
                                                 "A match header.") < 0 ||
      PublishNodeClass<&kCaseStmtVtab>(m, gCaseStmtType, gStmtType, gCaseStmtMethods,
                                       "A case clause header.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gPatternNodeType, gNodeType, nullptr,
                                   "A case pattern of more than one token.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gSequencePatternNodeType, gPatternNodeType, nullptr,
                                   "A sequence pattern.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gMappingPatternNodeType, gPatternNodeType, nullptr,
                                   "A mapping pattern.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gClassArgumentPatternNodeType, gPatternNodeType, nullptr,
                                   "A keyword argument of a class pattern.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gClassPatternNodeType, gPatternNodeType, nullptr,
                                   "A class pattern.") < 0 ||
      PublishNodeClass<&kDelStmtVtab>(m, gDelStmtType, gStmtType, gDelStmtMethods,
                                      "A del statement.") < 0 ||
      PublishNodeClass<&kSingleDecoratorVtab>(m, gSingleDecoratorType, gNodeType, nullptr,
                                              "One decorator line.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gDottedNameType, gExpressionType, nullptr,
                                         "A dotted name: a.b.c.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gMultipleDecoratorsType, gNodeType, nullptr,
                                   "Several decorators.") < 0 ||
      PublishNodeClass<&kLambdaExprVtab>(m, gLambdaExprType, gExpressionType, nullptr,
                                         "A lambda expression.") < 0 ||
      PublishNodeClass<&kNameListStmtVtab>(m, gGlobalStmtType, gStmtType, gNameListStmtMethods,
                                           "A global statement.") < 0 ||
      PublishNodeClass<&kNameListStmtVtab>(m, gNonlocalStmtType, gStmtType, gNameListStmtMethods,
                                           "A nonlocal statement.") < 0 ||
      PublishNodeClass<&kForStmtVtab>(m, gForStmtType, gStmtType, gForStmtMethods,
                                      "A for header.") < 0 ||
      PublishNodeClass<&kWithStmtVtab>(m, gWithStmtType, gStmtType, nullptr,
                                       "A with header.") < 0 ||
      PublishNodeClass<&kWithItemVtab>(m, gWithItemType, gNodeType, nullptr,
                                       "A with item with its target: expr as target.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gPassStmtType, gStmtType, nullptr,
                                   "A pass statement.") < 0 ||
      PublishNodeClass<&kExceptClauseVtab>(m, gExceptClauseType, gNodeType, nullptr,
                                           "An except clause with its exception type.") < 0 ||
      PublishNodeClass<&kExprStmtVtab>(m, gExprStmtType, gStmtType, gExprStmtMethods,
                                       "An assignment, augmented or annotated assignment.") < 0 ||
      PublishNodeClass<&kAnnotatedAssignVtab>(m, gAnnotatedAssignNodeType, gNodeType,
                                              gAnnotatedAssignMethods,
                                              "The annotation part of an annotated "
                                              "assignment.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gBinaryOpType, gNodeType, nullptr,
                                   "A binary operation.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gTestExprType, gExpressionType, nullptr,
                                         "A test expression.") < 0 ||
      PublishNodeClass<&kReturnStmtVtab>(m, gReturnStmtType, gStmtType, gReturnStmtMethods,
                                         "A return statement with its value.") < 0 ||
      PublishNodeClass<&kYieldExprVtab>(m, gYieldExprType, gExpressionType, gYieldExprMethods,
                                        "A yield expression with its value.") < 0 ||
      PublishNodeClass<&kYieldArgVtab>(m, gYieldArgType, gNodeType, gYieldArgMethods,
                                       "The argument of yield from.") < 0 ||
      PublishNodeClass<&kTestListStarExprVtab>(m, gTestListStarExprType, gExpressionType,
                                               gTestListStarExprMethods,
                                               "A comma-separated expression list, or an element "
                                               "and its "
                                               "comprehension clause.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gNameLiteralType, gExpressionType, nullptr,
                                         "A name leaf.") < 0 ||
      PublishNodeClass<&kExpressionVtab>(m, gKeywordLiteralType, gExpressionType, nullptr,
                                         "A keyword leaf.") < 0 ||
      PublishNodeClass<&kCompForNodeVtab>(m, gCompForNodeType, gNodeType, gCompForNodeMethods,
                                          "One for clause of a comprehension.") < 0 ||
      PublishNodeClass<&kListmakerNodeVtab>(m, gListmakerNodeType, gNodeType, gListmakerNodeMethods,
                                            "The contents of a list display of the 2.7 "
                                            "grammar.") < 0 ||
      PublishNodeClass<&kPowerVtab>(m, gPowerType, gAtomWithTrailersType, gPowerMethods,
                                    "The exponent form; under the 2.7 grammar also the "
                                    "trailers.") < 0 ||
      PublishNodeClass<&kNumberLiteralVtab>(m, gNumberLiteralType, gExpressionType,
                                            gNumberLiteralMethods, "A number leaf.") < 0 ||
      PublishNodeClass<&kStringLiteralVtab>(m, gStringLiteralType, gExpressionType,
                                            gStringLiteralMethods, "A string leaf.") < 0 ||
      PublishNodeClass<&kFactorExprVtab>(m, gFactorExprType, gExpressionType, gFactorExprMethods,
                                         "A unary +, - or ~ and its operand.") < 0 ||
      PublishNodeClass<&kNamedExprVtab>(m, gNamedExprType, gExpressionType, gNamedExprMethods,
                                        "An assignment expression: name := value.") < 0 ||
      PublishNodeClass<&kTypeParameterVtab>(m, gTypeParameterType, gNodeType,
                                            gTypeParameterMethods, "One type parameter.") < 0 ||
      PublishNodeClass<&kNodeVtab>(m, gWithTypeParametersType, gStmtType,
                                   gWithTypeParametersMethods,
                                   "A def or class header with a type-parameter list.") < 0 ||
      PublishNodeClass<&kTypeAliasStmtVtab>(m, gTypeAliasStmtType, gStmtType,
                                            gTypeAliasStmtMethods, "A type alias statement.") < 0) {
    return -1;
  }

  // The || chain binds tighter than the conditional, so a failure of any of the six calls gives -1
  // and success of all gives 0. The parser and the analyzer can come this late because their base
  // was published near the start.
  return PublishNodeWalker(m) < 0 || PublishDispatchWalker(m) < 0 ||
                 PublishMatchCaseParser(m) < 0 || PublishParser(m) < 0 ||
                 PublishTypeHintWalker(m) < 0 || PublishAnalyzer(m) < 0
             ? -1
             : 0;
}

// ---------------------------------------------------------------------------
// Loading: what other modules publish.

static int ImportTypes() {
  ImportedTypes& t = gTypes;
  using symrec::kModuleName;
  // Inside this function the unqualified kModuleName is symrec's, because the using declaration
  // hides this module's own constant. The Bind calls that pass it thus look in symrec, while the
  // scanner, the argument text info, the place memo and the statement line name their modules in
  // full.
  if (extkit::ImportAnyType("builtins", "type", &t.type) < 0 ||
      extkit::ImportAnyType("builtins", "bool", &t.bool_) < 0 ||
      extkit::ImportAnyType("builtins", "complex", &t.complex) < 0 ||
      extkit::ImportAnyType("array", "array", &t.array) < 0 ||
      llparse::ImportParser(t.parser) < 0 ||
      octetbuf::ImportClasses(t.writer, t.reader) < 0 || textkit::ImportShared() < 0 ||
      quickget::ImportShared() < 0 ||
      t.scanner.Bind(srccodetools::kModuleName, "CNonNestedScanner") < 0 ||
      t.arg_text_info.Bind(srccodetools::kModuleName, "CArgTextInfo") < 0 ||
      destroyable::ImportShared() < 0 ||
      t.single_resolved.Bind(kModuleName, "CSingleResolvedInfo") < 0 ||
      symrec::ImportShared() < 0 || t.fully_scoped.Bind(kModuleName, "CFullyScopedName") < 0 ||
      t.unpacked_class_info.Bind(kModuleName, "CUnpackedClassInfo") < 0 ||
      t.def_info.Bind(kModuleName, "CDefInfo") < 0 ||
      t.kind_filter.Bind(kModuleName, "CKindFilter") < 0 ||
      t.builtin_type_names.Bind(kModuleName, "_CBuiltinTypeNames") < 0 ||
      t.expr_ops.Bind(kModuleName, "_CExprOps") < 0 ||
      t.unpacked_decl_type_param.Bind(kModuleName, "CUnpackedDeclTypeParam") < 0 ||
      t.packed_ops.Bind(kModuleName, "_CPackedOps") < 0 ||
      t.place_memo.Bind(placememo::kModuleName, "CPlaceMemo") < 0) {
    return -1;
  }
  // Read through the parser's method table, which is valid only once ImportParser has succeeded.
  // Moving this line above the chain would follow a pointer that isn't set yet.
  gChildLists = t.parser.methods->child_lists;
  return gStmtLineClass.Bind(stmtline::kModuleName, "CStmtLine");
}

static int ImportVariables() {
  using extkit::Import;
  using symrec::kModuleName;
// Turns one name into both halves of an import: for exprops it imports symrec::kexprops into
// gSymrec.exprops. It contains a return statement, so it works only inside a function that reports
// failure as -1, and it is undefined again after its last use.
#define TREEPROBE_IMPORT_SYMREC(name) \
  if (Import(kModuleName, symrec::k##name, gSymrec.name) < 0) return -1;
  // These lists apply the macro to each variable they name, so a variable added to a list is
  // imported here with no further edit, provided that gSymrec has a field and symrec a k-constant
  // of that name.
  SYMREC_OBJECT_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  SYMREC_SSIZE_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  SYMREC_KIND_VARIABLES(TREEPROBE_IMPORT_SYMREC)
  TREEPROBE_IMPORT_SYMREC(builtintypenames)
  TREEPROBE_IMPORT_SYMREC(exprops)
  TREEPROBE_IMPORT_SYMREC(packedops)
#undef TREEPROBE_IMPORT_SYMREC
  // scopenameops came with symrec's shared family.
  return stmtline::ImportKinds();
}

// The 25 functions in their table order; those that the shared families bind already
// are imported again here, so that a missing or changed entry fails this module's load.
static int ImportFunctions() {
  using extkit::Import;
  // Functions stored through f are the ones that this module calls by way of gFunctions, as
  // TokenType does with GetTokenType.
  ImportedFunctions& f = gFunctions;
  // The local pointers from here to `scope` are filled and then dropped. Each exists to give
  // Import a destination of the right function type, so the lookup is made although the value
  // isn't needed afterwards. Removing one also removes its check at load.
  textkit::Utf8Concat5_fn* utf8_concat5;
  textkit::AsStr_fn* as_str;
  textkit::_NonInlineUcs4CharAtUtf8Pos_fn* ucs4_at;
  textkit::IsUtf8LeadByte_fn* is_lead;
  quickget::_FindStringEndNonNested_fn* string_end;
  symrec::ParentAndLeafScopeNames_fn* parent_and_leaf;
  symrec::ParentScopeName_fn* parent;
  symrec::RemoveAllScopeNameSubscripts_fn* remove_subscripts;
  symrec::_NonInlineNextNonNestedUtf8PtrIndex_fn* next_index;
  symrec::FullyScopedNameWithScope_fn* fully_scoped;
  symrec::NormalizedScope_fn* normalized;
  symrec::Scope_fn* scope;
  const char* tk = textkit::kModuleName;
  const char* qg = quickget::kModuleName;
  const char* sr = symrec::kModuleName;
  const char* sl = stmtline::kModuleName;
  // The chain ends at the first import that fails. Entries already written to gFunctions stay
  // there, but the load as a whole is abandoned.
  if (Import(tk, textkit::kUtf8Concat5, utf8_concat5) < 0 ||
      Import(tk, textkit::kAsStr, as_str) < 0 ||
      Import(tk, textkit::kAsUtf8, f.AsUtf8) < 0 ||
      Import(tk, textkit::kAsStrFromPtr, f.AsStrFromPtr) < 0 ||
      Import(tk, textkit::kBytesForInteger, f.BytesForInteger) < 0 ||
      Import(tk, textkit::k_NonInlineUcs4CharAtUtf8Pos, ucs4_at) < 0 ||
      Import(tk, textkit::kUtf8Len, f.Utf8Len) < 0 ||
      Import(tk, textkit::kIsUtf8LeadByte, is_lead) < 0 ||
      Import(tk, textkit::kTextPosInfo, f.TextPosInfo) < 0 ||
      Import(qg, quickget::k_FindStringEndNonNested, string_end) < 0 ||
      Import(qg, quickget::kGetTokenType, f.GetTokenType) < 0 ||
      Import(sr, symrec::kBuildLiteralInfo, f.BuildLiteralInfo) < 0 ||
      Import(sr, symrec::kEncodeStringLiteral, f.EncodeStringLiteral) < 0 ||
      Import(sr, symrec::kGetInstanceNameForClass, f.GetInstanceNameForClass) < 0 ||
      Import(sr, symrec::kObjectForStringLiteral, gObjectForStringLiteral) < 0 ||
      Import(sr, symrec::kParentAndLeafScopeNames, parent_and_leaf) < 0 ||
      Import(sr, symrec::kParentScopeName, parent) < 0 ||
      Import(sr, symrec::kRemoveAllScopeNameSubscripts, remove_subscripts) < 0 ||
      Import(sr, symrec::kSplitTrailers, f.SplitTrailers) < 0 ||
      Import(sr, symrec::kBuildArgInfo, f.BuildArgInfo) < 0 ||
      Import(sr, symrec::k_NonInlineNextNonNestedUtf8PtrIndex, next_index) < 0 ||
      Import(sr, symrec::kFullyScopedNameWithScope, fully_scoped) < 0 ||
      Import(sr, symrec::kNormalizedScope, normalized) < 0 ||
      Import(sr, symrec::kScope, scope) < 0 ||
      Import(sl, stmtline::kFindMatchOrCaseType, f.FindMatchOrCaseType) < 0) {
    return -1;
  }
  // The last import's result is the function's result, so a failure here is reported just like one
  // in the chain.
  return Import(sl, stmtline::kNonNestedFindTokenIndex, f.NonNestedFindTokenIndex);
}

// Needs the types that ImportTypes has bound: the methods are added to symrec's scope type and to
// the place memo type, and both pointers come from that step.
static int BindInlineForms(PyObject* m) {
  using extkit::AddMethods;
  using extkit::BindInlineFunctions;
  if (BindInlineFunctions(m, textkit::gInlineFunctionDefs, textkit::kModuleName) < 0 ||
      quickget::BindInlineForms(m) < 0 ||
      BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0 ||
      AddMethods(symrec::gShared.scope.type, symrec::gScopeInlineMethodDefs) < 0 ||
      AddMethods(gTypes.place_memo.type, placememo::gInlineMethodDefs) < 0) {
    return -1;
  }
  // With no using declaration for symrec's constant in this function, kModuleName is this module's
  // own name here.
  return BindInlineFunctions(m, gInlineFunctionDefs, kModuleName);
}

// ---------------------------------------------------------------------------
// Loading: the Python-level imports, the constants and the class attributes.

using extkit::ImportFrom;

// Takes over the reference passed in, so a call that returns a new object can be written directly
// as the argument. A null argument means that this call has failed with its exception set, and it
// is passed on as -1. AddConstants uses it for objects that aren't modules.
static int AddImport(PyObject* m, const char* attr, PyObject* module) {
  Ref owned(module);
  if (!owned) return -1;
  // Adds a reference of its own and leaves the caller's count alone, so `owned` still has to
  // release the one it holds.
  return PyModule_AddObjectRef(m, attr, owned.get());
}

// Imports the Python modules and sets each as an attribute of this one, as import statements at
// the top of a Python module would. The imports run in the order written, and the first that fails
// ends the load.
static int ImportPythonModules(PyObject* m) {
  for (const char* name : {"keyword", "re", "sys", "token"}) {
    if (AddImport(m, name, PyImport_ImportModule(name)) < 0) return -1;
  }
  // PyImport_ImportModule returns the submodule itself for a dotted name, whereas the statement
  // import os.path binds os. The result is therefore checked and dropped, and os is imported by a
  // second call to be published.
  Ref os_path(PyImport_ImportModule("os.path"));
  if (!os_path || AddImport(m, "os", PyImport_ImportModule("os")) < 0) return -1;
  if (AddImport(m, "time", PyImport_ImportModule("time")) < 0 ||
      AddImport(m, "typing", PyImport_ImportModule("typing")) < 0 ||
      AddImport(m, "pgen", ImportFrom("external.lib2to3.pgen2", "pgen")) < 0 ||
      AddImport(m, "_quickget", ImportFrom("pysource", "_quickget")) < 0) {
    return -1;
  }
  // This module is kept in S as well as published. The slot owns one reference and the module
  // attribute another, so C++ code can go on using S.srccodetools even if the attribute is deleted
  // or replaced.
  Py_XSETREF(S.srccodetools, ImportFrom("pysource", "srccodetools"));
  if (!S.srccodetools || PyModule_AddObjectRef(m, "srccodetools", S.srccodetools) < 0) return -1;
  if (AddImport(m, "textkit", ImportFrom("pysource", "textkit")) < 0 ||
      AddImport(m, "config", PyImport_ImportModule("config")) < 0) {
    return -1;
  }
  for (const char* name : {"stmtline", "symrec", "stmtprobe"}) {
    if (AddImport(m, name, ImportFrom("pysource", name)) < 0) return -1;
  }
  if (AddImport(m, "reflect", ImportFrom("zirkutils", "reflect")) < 0) return -1;
  for (const char* name : {"llparse", "utils"}) {
    if (AddImport(m, name, ImportFrom("pysource", name)) < 0) return -1;
  }
  return 0;
}

// Publishes the grammar names and the literal type names. It needs ImportVariables for the names
// object and ImportFunctions for BuildLiteralInfo.
static int AddConstants(PyObject* m) {
  // The second constant is read back from the module by FillClasses as the default grammar, so its
  // name has to agree with the one used there and in the docstring signatures.
  if (PyModule_AddStringConstant(m, "kPy2DefaultGrammar", "Python-Grammar-2.7") < 0 ||
      PyModule_AddStringConstant(m, "kPy3DefaultGrammar", "Python-Grammar-3.8") < 0) {
    return -1;
  }
  // gSymrec holds the address of symrec's variable, not its value. The dereference picks up the
  // object that the variable refers to at this moment.
  symrec::_CBuiltinTypeNames* names = *gSymrec.builtintypenames;
  struct Entry {
    const char* constant;
    PyObject* symrec::_CBuiltinTypeNames::* field;
    const char* field_name;
  };
  using N = symrec::_CBuiltinTypeNames;
  // The constant and the field don't always have matching names: kDictInstanceName comes from
  // kDictClass and kIntLiteralName from kIntInstance. The third column repeats the field as text
  // because a member pointer can't be turned into a name for the error message.
  const Entry entries[] = {{"kListInstanceName", &N::kListInstance, "kListInstance"},
                           {"kDictInstanceName", &N::kDictClass, "kDictClass"},
                           {"kSetInstanceName", &N::kSetInstance, "kSetInstance"},
                           {"kTupleInstanceName", &N::kTupleInstance, "kTupleInstance"},
                           {"kStringInstanceName", &N::kStrInstance, "kStrInstance"},
                           {"kUnicodeInstanceName", &N::kUnicodeInstance, "kUnicodeInstance"},
                           {"kBytesInstanceName", &N::kBytesInstance, "kBytesInstance"},
                           {"kIntLiteralName", &N::kIntInstance, "kIntInstance"},
                           {"kFloatLiteralName", &N::kFloatInstance, "kFloatInstance"}};
  for (const Entry& e : entries) {
    // Acts like Python code that reads an attribute of None and raises an error naming the field.
    // As `names` doesn't change in the loop, a missing object is reported on the first round, with
    // kListInstance as the field.
    if (!names || reinterpret_cast<PyObject*>(names) == Py_None) {
      extkit::RaiseNoneAttribute(e.field_name);
      return -1;
    }
    // For the first entry this publishes BuildLiteralInfo(names->kListInstance, None) as
    // kListInstanceName. AddImport takes over the result and also deals with a null one.
    if (AddImport(m, e.constant, gFunctions.BuildLiteralInfo(names->*e.field, Py_None)) < 0) {
      return -1;
    }
  }
  return 0;
}

// The rule lists of the node classes, each a rule name, ":" and its right-hand side.
struct RuleList {
  PyTypeObject* type;
  // An initializer_list is a view and doesn't own its strings. The backing arrays last as long as
  // the table in SetSupportedRules, so a RuleList must not be copied out and kept.
  std::initializer_list<const char*> rules;
};

// Builds a new Python list of the rules and stores it as the class attribute kSupportedRules. The
// type must already be published, since its dictionary is created when it is made ready.
static int SetRules(PyTypeObject* type, std::initializer_list<const char*> rules) {
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* rule : rules) {
    Ref text(PyUnicode_FromString(rule));
    // The list takes its own reference to the string, and `text` releases the first one at the end
    // of each round. On failure the partly filled list is dropped and the class stays unchanged.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return -1;
  }
  // Written straight into the type's dictionary because setting an attribute on a static type in
  // the ordinary way raises TypeError.
  if (PyDict_SetItem(type->tp_dict, Interned::Get<"kSupportedRules">(), list.get()) < 0) {
    return -1;
  }
  // Python caches attribute lookups per type and can't notice a direct change to the dictionary.
  // Without this call, a lookup made earlier on the type or on one of its subclasses could go on
  // giving the old answer.
  PyType_Modified(type);
  return 0;
}

static int SetSupportedRules() {
  // An entry with no rules still creates an empty list. Having one on CNode means that a class
  // without an entry, such as CPassStmt, inherits an empty list and the attribute can be read on
  // any node class. Where one rule has several spellings in the grammars, as with except_clause, a
  // class lists each of them.
  const RuleList lists[] = {
      {&gNodeType, {}},
      {&gExpressionType, {}},
      {&gIfElseExpressionType, {"test: or_test ['if' or_test 'else' test] | lambdef"}},
      {&gOperatorExpressionType,
       {"or_test: and_test ('or' and_test)*", "and_test: not_test ('and' not_test)*",
        "not_test: 'not' not_test | comparison", "comparison: expr (comp_op expr)*",
        "expr: xor_expr ('|' xor_expr)*", "xor_expr: and_expr ('^' and_expr)*",
        "and_expr: shift_expr ('&' shift_expr)*",
        "shift_expr: arith_expr (('<<'|'>>') arith_expr)*",
        "arith_expr: term (('+'|'-') term)*", "term: factor (('*'|'/'|'%'|'//') factor)*"}},
      {&gStarExpressionType, {"star_expr: '*' expr"}},
      {&gFunctionParameterDefType, {"fpdef: NAME | '(' fplist ')'", "tfpdef: NAME [':' test]"}},
      {&gDefiningArglistNodeType, {"fplist: fpdef (',' fpdef)* [',']"}},
      {&gIfStmtType,
       {"if_stmt: 'if' test ':' suite ('elif' test ':' suite)* ['else' ':' suite]"}},
      {&gDelStmtType, {"del_stmt: 'del' exprlist"}},
      {&gSingleDecoratorType, {"decorator: '@' dotted_name [ '(' [arglist] ')' ] NEWLINE"}},
      {&gDottedNameType, {"dotted_name: NAME ('.' NAME)*"}},
      {&gMultipleDecoratorsType, {"decorators: decorator+"}},
      {&gExceptClauseType,
       {"except_clause: 'except' [test [('as' | ',') test]]",
        "except_clause: 'except' [test ['as' NAME]]"}},
      {&gAnnotatedAssignNodeType, {"annassign: ':' test ['=' test]"}},
      {&gYieldExprType, {"yield_expr: 'yield' [testlist]", "yield_expr: 'yield' [yield_arg]"}},
      {&gYieldArgType, {"yield_arg: 'from' test | testlist"}},
      {&gTestListStarExprType,
       {"exprlist: expr (',' expr)* [',']", "testlist: test (',' test)* [',']",
        "testlist_star_expr: (test|star_expr) (',' (test|star_expr))* [',']",
        "testlist_comp: test ( comp_for | (',' test)* [','] )",
        "testlist_comp: (namedexpr_test|star_expr) ( comp_for | (',' "
        "(namedexpr_test|star_expr))* [','] )"}},
      {&gListmakerNodeType, {"listmaker: test ( list_for | (',' test)* [','] )"}},
      {&gAtomWithTrailersType, {}},
      {&gAtomExprType, {"atom_expr: [AWAIT] atom trailer*"}},
      {&gPowerType, {"power: atom trailer* ['**' factor]", "power: atom_expr ['**' factor]"}},
      {&gNamedExprType, {"namedexpr_test: test [':=' test]"}}};
  for (const RuleList& l : lists) {
    if (SetRules(l.type, l.rules) < 0) return -1;
  }
  return 0;
}


// The parser class's table of names to node classes, before the rule names join it.
static int SetClsForState() {
  // Several names may lead to one class: comp_for, sync_comp_for and list_for all give
  // CCompForNode, and both lambda rules give CLambdaExpr. Names must be unique, because a later
  // duplicate would silently replace the earlier entry in the dictionary.
  const std::pair<const char*, PyTypeObject*> entries[] = {
      {"NAME", &gNameLiteralType},         {"STRING", &gStringLiteralType},
      {"NUMBER", &gNumberLiteralType},     {"ELLIPSIS", &gExpressionType},
      {"with_stmt", &gWithStmtType},       {"with_item", &gWithItemType},
      {"pass_stmt", &gPassStmtType},       {"expr_stmt", &gExprStmtType},
      {"return_stmt", &gReturnStmtType},   {"power", &gPowerType},
      {"trailer", &gTrailerType},          {"atom", &gAtomType},
      {"funcdef", &gFuncdefStmtType},      {"global_stmt", &gGlobalStmtType},
      {"nonlocal_stmt", &gNonlocalStmtType}, {"lambdef", &gLambdaExprType},
      {"lambdef_nocond", &gLambdaExprType}, {"parameters", &gParametersNodeType},
      {"typedargslist", &gDefiningArglistNodeType}, {"varargslist", &gDefiningArglistNodeType},
      {"arglist", &gUsedArglistNodeType},  {"argument", &gSingleUsedArgumentNodeType},
      {"classdef", &gClassdefStmtType},    {"for_stmt", &gForStmtType},
      {"import_name", &gImportNamesStmtType}, {"import_from", &gFromImportStmtType},
      {"comp_for", &gCompForNodeType},     {"sync_comp_for", &gCompForNodeType},
      {"list_for", &gCompForNodeType},     {"factor", &gFactorExprType}};
  Ref table(PyDict_New());
  if (!table) return -1;
  for (const auto& [name, type] : entries) {
    // The dictionary takes its own reference to each type. The names are turned into Python
    // strings by the call itself.
    if (PyDict_SetItemString(table.get(), name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  // Stored in the parser class's own dictionary, so PublishParser must have run. As with
  // kSupportedRules, the direct write has to be followed by PyType_Modified.
  if (PyDict_SetItemString(gPGenParserImplType.tp_dict, "kClsForState", table.get()) < 0) {
    return -1;
  }
  PyType_Modified(&gPGenParserImplType);
  return 0;
}

// Finishes what needs complete classes and constants: the rule lists, the table of the parser
// class, the default grammar and the module functions.
static int FillClasses(PyObject* m) {
  if (SetSupportedRules() < 0 || PyModule_AddFunctions(m, gNodeModelFunctions) < 0 ||
      SetClsForState() < 0) {
    return -1;
  }
  // Takes the value from the module attribute, so this global and kPy3DefaultGrammar are the same
  // string object. AddConstants must have run, or the lookup raises AttributeError. A value left
  // from an earlier run is released.
  Py_XSETREF(gDefaultGrammarFile, PyObject_GetAttrString(m, "kPy3DefaultGrammar"));
  if (!gDefaultGrammarFile) return -1;
  return PyModule_AddFunctions(m, gPendingFunctions);
}

// The load routine: it returns 0, or -1 with an exception set. A new step belongs after the steps
// whose results it reads, as the comments on the two calls below set out.
static int Body(PyObject* m) {
  // This module's own copy of the shared declarations points at its definitions.
  gShared.FinishedWithNodeImpl = FinishedWithNodeImpl;
  gShared.IsTupleLiteralNode = IsTupleLiteralNode;
  // Only a type is given here, since this class has no function table; the entries below pair a
  // type with its table.
  gShared.node_class_info.type = &gNodeClassInfoType;
  // Nothing is read through these pointers yet, so it doesn't matter that the types are still
  // unpublished and that gPGenAnalyzerVtab is filled later. The addresses stay the same
  // throughout.
  gShared.node = {&gNodeType, &kNodeVtab};
  gShared.expression = {&gExpressionType, &kExpressionVtab};
  gShared.atom = {&gAtomType, &kAtomVtab};
  gShared.trailer = {&gTrailerType, &kTrailerVtab};
  gShared.operator_expression = {&gOperatorExpressionType, &kOperatorExpressionVtab};
  gShared.atom_with_trailers = {&gAtomWithTrailersType, &kAtomWithTrailersVtab};
  gShared.atom_expr = {&gAtomExprType, &kAtomExprVtab};
  gShared.pgen_analyzer = {&gPGenAnalyzerType, &gPGenAnalyzerVtab};
  gShared.node_to_text_converter = {&gNodeToTextConverterType, &kNodeToTextConverterVtab};

  // The order carries dependencies. Interned names come first because later steps use them;
  // ImportTypes precedes BindInlineForms, which adds methods to the imported types;
  // ImportVariables and ImportFunctions precede AddConstants, which reads a symrec variable and
  // calls BuildLiteralInfo. The || chain skips all later steps once one has failed.
  if (extkit::ReadDebugChecks() < 0 || MakeNames() < 0 || ReadBuiltins() < 0 ||
      PublishExports(m) < 0 || PublishClasses(m) < 0 || ImportTypes() < 0 ||
      ImportVariables() < 0 || ImportFunctions() < 0 || BindInlineForms(m) < 0 ||
      ImportPythonModules(m) < 0 || AddConstants(m) < 0) {
    return -1;
  }
  // Comes last because it writes to the published classes and reads a constant back from the
  // module.
  return FillClasses(m);
}
}  // namespace treeprobe

// The dotted name should agree with kModule in kQualifiedName. Python derives the __module__ of a
// static type from the part of its name before the last dot, so changing one without the other
// would make the classes claim to belong to a different module.
EXTKIT_MODULE(treeprobe, "pysource.treeprobe", treeprobe::Body)
