// pysource.treeprobe start-up: the type objects in their creation order, the names
// and builtins made once, the export and import tables, the constants and the load
// steps.
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// Type objects, in the order the module creates them.  A class that Python code may
// derive from carries Py_TPFLAGS_BASETYPE; the others are final.

constexpr unsigned long kNodeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
constexpr unsigned long kOpenNodeFlags = kNodeFlags | Py_TPFLAGS_BASETYPE;

#define TREEPROBE_TYPE(var, name, size, flags) \
  PyTypeObject var = extkit::StaticType("pysource.treeprobe." name, size, flags)

TREEPROBE_TYPE(gNodeClassInfoType, "CNodeClassInfo", sizeof(CNodeClassInfo),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gNodeType, "CNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExpressionType, "CExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomType, "CAtom", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gTrailerType, "CTrailer", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gOperatorExpressionType, "COperatorExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomWithTrailersType, "CAtomWithTrailers", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAtomExprType, "CAtomExpr", sizeof(CNode), kOpenNodeFlags);
static TREEPROBE_TYPE(gPGenAnalyzerType, "CPGenAnalyzer", sizeof(CPGenAnalyzer),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
TREEPROBE_TYPE(gNodeToTextConverterType, "CNodeToTextConverter", sizeof(CNodeToTextConverter),
               Py_TPFLAGS_DEFAULT);
TREEPROBE_TYPE(gStmtType, "CStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gIfElseExpressionType, "CIfElseExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gStarExpressionType, "CStarExpression", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gImportNamesStmtType, "CImportNamesStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gFromImportStmtType, "CFromImportStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gSingleUsedArgumentNodeType, "CSingleUsedArgumentNode", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gFunctionParameterDefType, "CFunctionParameterDef", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gDefiningArglistNodeType, "CDefiningArglistNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gUsedArglistNodeType, "CUsedArglistNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gParametersNodeType, "CParametersNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gClassdefStmtType, "CClassdefStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gFuncdefStmtType, "CFuncdefStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gIfStmtType, "CIfStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gMatchStmtType, "CMatchStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gCaseStmtType, "CCaseStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gPatternNodeType, "CPatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gSequencePatternNodeType, "CSequencePatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gMappingPatternNodeType, "CMappingPatternNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gClassArgumentPatternNodeType, "CClassArgumentPatternNode", sizeof(CNode),
               kNodeFlags);
TREEPROBE_TYPE(gClassPatternNodeType, "CClassPatternNode", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gDelStmtType, "CDelStmt", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gSingleDecoratorType, "CSingleDecorator", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gDottedNameType, "CDottedName", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gMultipleDecoratorsType, "CMultipleDecorators", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gLambdaExprType, "CLambdaExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gGlobalStmtType, "CGlobalStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNonlocalStmtType, "CNonlocalStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gForStmtType, "CForStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithStmtType, "CWithStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithItemType, "CWithItem", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gPassStmtType, "CPassStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExceptClauseType, "CExceptClause", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gExprStmtType, "CExprStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gAnnotatedAssignNodeType, "CAnnotatedAssignNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gBinaryOpType, "CBinaryOp", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTestExprType, "CTestExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gReturnStmtType, "CReturnStmt", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gYieldExprType, "CYieldExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gYieldArgType, "CYieldArg", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTestListStarExprType, "CTestListStarExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNameLiteralType, "CNameLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gKeywordLiteralType, "CKeywordLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gCompForNodeType, "CCompForNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gListmakerNodeType, "CListmakerNode", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gPowerType, "CPower", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gNumberLiteralType, "CNumberLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gStringLiteralType, "CStringLiteral", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gFactorExprType, "CFactorExpr", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gNamedExprType, "CNamedExpr", sizeof(CNode), kNodeFlags);
TREEPROBE_TYPE(gTypeParameterType, "CTypeParameter", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gWithTypeParametersType, "CWithTypeParameters", sizeof(CNode), kOpenNodeFlags);
TREEPROBE_TYPE(gTypeAliasStmtType, "CTypeAliasStmt", sizeof(CNode), kOpenNodeFlags);

// ---------------------------------------------------------------------------
// CArgInfo: one call argument or one defining parameter.

TREEPROBE_TYPE(gArgInfoType, "CArgInfo", sizeof(CArgInfo),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE);

// ---------------------------------------------------------------------------
// Import statements and their shared functions.

TREEPROBE_TYPE(gAsNameType, "CAsName", sizeof(CAsName), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

TREEPROBE_TYPE(gNodeFactoryType, "CNodeFactory", sizeof(CNodeFactory),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

TREEPROBE_TYPE(gPGenParserImplType, "CPGenParserImpl", sizeof(CPGenParserImpl),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

TREEPROBE_TYPE(gMatchCaseStatementParserType, "CMatchCaseStatementParser",
               sizeof(CMatchCaseStatementParser), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

TREEPROBE_TYPE(gNodeWalkerType, "CNodeWalker", sizeof(CNodeWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

TREEPROBE_TYPE(gDispatchWalkerType, "CDispatchWalker", sizeof(CDispatchWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
TREEPROBE_TYPE(gTypeHintWalkerType, "CTypeHintWalker", sizeof(CTypeHintWalker),
               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

static TREEPROBE_TYPE(gPGenAnalyzerImplType, "CPGenAnalyzerImpl", sizeof(CPGenAnalyzerImpl),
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
  if (*slot) return *slot;
  PyObject* pending = PyErr_GetRaisedException();
  Ref mod(PyImport_ImportModule(module));
  if (mod) *slot = PyObject_GetAttrString(mod.get(), attr);
  if (pending) {
    if (*slot) {
      PyErr_SetRaisedException(pending);
    } else {
      _PyErr_ChainExceptions1(pending);
    }
  }
  return *slot;
}

PyObject* ParseErrorType() { return Lookup(&L.ParseError, llparse::kModuleName, "ParseError"); }

int TokenType(PyObject* text) { return gFunctions.GetTokenType(text, nullptr); }

// ---------------------------------------------------------------------------
// Loading: names and constants.

static int MakeNames() {
#define TREEPROBE_INTERN(n) \
  if (!S.n && !(S.n = PyUnicode_InternFromString(#n))) return -1;
  TREEPROBE_NAMES(TREEPROBE_INTERN)
#undef TREEPROBE_INTERN
  struct Literal {
    PyObject** slot;
    const char* text;
  };
  const Literal literals[] = {
      {&S.empty, ""},     {&S.comma, ","},      {&S.colon, ":"},         {&S.equal, "="},
      {&S.star, "*"},     {&S.doublestar, "**"}, {&S.slash, "/"},         {&S.lpar, "("},
      {&S.rpar, ")"},     {&S.lsqb, "["},        {&S.lbrace, "{"},        {&S.dot, "."},
      {&S.rarrow, "->"},  {&S.colonequal, ":="}, {&S.kw_as, "as"},        {&S.kw_async, "async"},
      {&S.kw_await, "await"}, {&S.kw_from, "from"},   {&S.kw_import, "import"},
      {&S.plus, "+"},        {&S.minus, "-"},         {&S.tilde, "~"},
      {&S.depth_too_great, "depth too great"}};
  if (extkit::InternAll(literals) < 0) return -1;
  if (!S.aug_ops) {
    Ref ops(Py_BuildValue("(ssssssssssss)", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=",
                          ">>=", "**=", "//="));
    if (!ops || !(S.aug_ops = PyFrozenSet_New(ops.get()))) return -1;
  }
  return 0;
}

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
    Py_XSETREF(*e.slot, PyObject_GetAttrString(builtins.get(), e.name));
    if (!*e.slot) return -1;
  }
  Py_XSETREF(gVersion30, Py_BuildValue("(ii)", 3, 0));
  Py_XSETREF(gVersion37, Py_BuildValue("(ii)", 3, 7));
  return gVersion30 && gVersion37 ? 0 : -1;
}

static int PublishExports(PyObject* m) {
  if (extkit::Export(m, kFinishedWithNodeImpl, FinishedWithNodeImpl) < 0) return -1;
  return extkit::Export(m, kIsTupleLiteralNode, IsTupleLiteralNode);
}

// ---------------------------------------------------------------------------
// Loading: the 71 classes, in their fixed order.

static int PublishNodeClass(PyObject* m, PyTypeObject& type, PyTypeObject& base, const CNode_vtab* vtab,
                     newfunc tp_new, PyMethodDef* methods, const char* doc,
                     reprfunc repr = nullptr) {
  type.tp_base = &base;
  type.tp_new = tp_new;
  type.tp_init = Node_tp_init;
  type.tp_dealloc = NodeFields::Dealloc;
  type.tp_traverse = NodeFields::Traverse;
  type.tp_clear = NodeFields::ClearToNone;
  type.tp_methods = methods;
  type.tp_doc = doc;
  if (repr) type.tp_repr = repr;
  return extkit::PublishType(m, &type, vtab);
}

#define TREEPROBE_NODE_CLASS(type, base, vtab, methods, doc) \
  PublishNodeClass(m, type, base, &vtab, Node_tp_new<&vtab>, methods, doc)

static int PublishFactory(PyObject* m) {
  PyTypeObject& t = gNodeFactoryType;
  t.tp_new = NodeFactory_tp_new;
  t.tp_init = NodeFactory_tp_init;
  t.tp_traverse = NodeFactoryGc::Traverse;
  t.tp_clear = NodeFactoryGc::Clear;
  t.tp_dealloc = NodeFactoryGc::Dealloc;
  t.tp_members = gNodeFactoryMembers;
  t.tp_doc =
      "CNodeFactory(gram, cls_for_nodetype, keywords, tok_number2name, op_text2number)\n--\n\n"
      "Makes and recycles the nodes of the parser driver.";
  return extkit::PublishType(m, &t, &kNodeFactoryVtab);
}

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

static int PublishParser(PyObject* m) {
  PyTypeObject& t = gPGenParserImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Parser_tp_new;
  t.tp_init = Parser_tp_init;
  t.tp_traverse = ParserGc::Traverse;
  t.tp_clear = ParserGc::Clear;
  t.tp_dealloc = ParserGc::Dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_getset = gPGenParserImplGetSet;
  t.tp_methods = gPGenParserImplMethods;
  t.tp_doc =
      "CPGenParserImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True)\n--\n\nThe logical-line parser.";
  return extkit::PublishType(m, &t, &gPGenParserImplVtab);
}

static int PublishAnalyzer(PyObject* m) {
  PyTypeObject& t = gPGenAnalyzerImplType;
  t.tp_base = &gPGenAnalyzerType;
  t.tp_new = Analyzer_tp_new;
  t.tp_init = Analyzer_tp_init;
  t.tp_traverse = AnalyzerGc::Traverse;
  t.tp_clear = AnalyzerGc::Clear;
  t.tp_dealloc = AnalyzerGc::Dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_members = gPGenAnalyzerImplMembers;
  t.tp_methods = gPGenAnalyzerImplMethods;
  t.tp_doc =
      "CPGenAnalyzerImpl(version_triple, grammar_file=kPy3DefaultGrammar, keyword_seq=None, "
      "py3_grammar=True, hint_grammar_file=kPy3DefaultGrammar)\n--\n\n"
      "The analyzer of logical lines.";
  return extkit::PublishType(m, &t, &gPGenAnalyzerImplVtab);
}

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
  if (extkit::PublishType(m, &gNodeClassInfoType, nullptr) < 0) return -1;

  gNodeType.tp_members = gNodeMembers;
  gNodeType.tp_repr = NodeRepr;
  if (PublishNodeClass(m, gNodeType, PyBaseObject_Type, &kNodeVtab, Node_tp_new<&kNodeVtab>,
                       gNodeMethods,
                       "CNode(cls_info=None)\n--\n\n"
                       "A node of the syntax tree of one logical line.") < 0 ||
      TREEPROBE_NODE_CLASS(gExpressionType, gNodeType, kExpressionVtab, gExpressionMethods,
                           "An expression node, with its sub-expressions.") < 0 ||
      TREEPROBE_NODE_CLASS(gAtomType, gExpressionType, kAtomVtab, gAtomMethods,
                           "A bracketed form, a display or a run of strings.") < 0 ||
      PublishNodeClass(m, gTrailerType, gNodeType, &kTrailerVtab, Node_tp_new<&kTrailerVtab>,
                       gTrailerMethods, "An attribute, call or subscription trailer.",
                       Trailer_tp_repr) < 0 ||
      TREEPROBE_NODE_CLASS(gOperatorExpressionType, gExpressionType, kOperatorExpressionVtab,
                           gOperatorExpressionMethods,
                           "A chain of terms joined by operators of one level, or not T.") < 0 ||
      PublishNodeClass(m, gAtomWithTrailersType, gExpressionType, &kAtomWithTrailersVtab,
                       Node_tp_new<&kAtomWithTrailersVtab>, gAtomWithTrailersMethods,
                       "An atom followed by trailers.", AtomWithTrailers_tp_repr) < 0 ||
      TREEPROBE_NODE_CLASS(gAtomExprType, gAtomWithTrailersType, kAtomExprVtab,
                           gAtomExprMethods, "An optional await, an atom and its trailers.") < 0) {
    return -1;
  }

  // CPGenAnalyzer derives from llparse's NodeConverter, whose table starts its own.
  if (llparse::ImportNodeConverter(gNodeConverterClass) < 0) return -1;
  static_cast<llparse::NodeConverter_vtab&>(gPGenAnalyzerVtab) = *gNodeConverterClass.methods;
  gPGenAnalyzerVtab.AnalyzeSingleLogical = PGenAnalyzer_AnalyzeSingleLogical;
  FillDerivedAnalyzerTables();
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

  if (TREEPROBE_NODE_CLASS(gStmtType, gNodeType, kNodeVtab, nullptr, "A statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gIfElseExpressionType, gExpressionType, kExpressionVtab, nullptr,
                           "A conditional expression: E if C else E.") < 0 ||
      TREEPROBE_NODE_CLASS(gStarExpressionType, gExpressionType, kStarExpressionVtab,
                           gStarExpressionMethods, "A starred expression: * expr.") < 0) {
    return -1;
  }

  gAsNameType.tp_new = AsName_tp_new;
  gAsNameType.tp_dealloc = AsName_tp_dealloc;
  gAsNameType.tp_doc = "One imported name as written and its alias.";
  if (extkit::PublishType(m, &gAsNameType, nullptr) < 0 ||
      TREEPROBE_NODE_CLASS(gImportNamesStmtType, gNodeType, kNodeVtab, gImportNamesMethods,
                           "An import statement: import a.b as c, d.") < 0 ||
      TREEPROBE_NODE_CLASS(gFromImportStmtType, gNodeType, kNodeVtab, gFromImportMethods,
                           "A from-import statement: from ..pkg import x as y.") < 0) {
    return -1;
  }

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

  if (TREEPROBE_NODE_CLASS(gSingleUsedArgumentNodeType, gNodeType, kSingleUsedArgumentVtab,
                           gSingleUsedArgumentMethods,
                           "One call argument of more than one item.") < 0 ||
      TREEPROBE_NODE_CLASS(gFunctionParameterDefType, gNodeType, kFunctionParameterDefVtab,
                           gFunctionParameterDefMethods,
                           "An annotated parameter, or a Python 2 tuple parameter.") < 0 ||
      TREEPROBE_NODE_CLASS(gDefiningArglistNodeType, gNodeType, kNodeVtab, nullptr,
                           "The parameter list of a def or lambda.") < 0 ||
      TREEPROBE_NODE_CLASS(gUsedArglistNodeType, gNodeType, kNodeVtab, nullptr,
                           "The arguments of a call.") < 0 ||
      TREEPROBE_NODE_CLASS(gParametersNodeType, gNodeType, kNodeVtab, nullptr,
                           "The bracketed parameters of a def.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassdefStmtType, gStmtType, kClassdefStmtVtab, gClassdefStmtMethods,
                           "A class header.") < 0 ||
      TREEPROBE_NODE_CLASS(gFuncdefStmtType, gStmtType, kFuncdefStmtVtab, gFuncdefStmtMethods,
                           "A def header.") < 0 ||
      TREEPROBE_NODE_CLASS(gIfStmtType, gStmtType, kTestExpressionStmtVtab,
                           gTestExpressionStmtMethods, "An if, elif or else header.") < 0 ||
      TREEPROBE_NODE_CLASS(gMatchStmtType, gStmtType, kTestExpressionStmtVtab,
                           gTestExpressionStmtMethods, "A match header.") < 0 ||
      TREEPROBE_NODE_CLASS(gCaseStmtType, gStmtType, kCaseStmtVtab, gCaseStmtMethods,
                           "A case clause header.") < 0 ||
      TREEPROBE_NODE_CLASS(gPatternNodeType, gNodeType, kNodeVtab, nullptr,
                           "A case pattern of more than one token.") < 0 ||
      TREEPROBE_NODE_CLASS(gSequencePatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A sequence pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gMappingPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A mapping pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassArgumentPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A keyword argument of a class pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gClassPatternNodeType, gPatternNodeType, kNodeVtab, nullptr,
                           "A class pattern.") < 0 ||
      TREEPROBE_NODE_CLASS(gDelStmtType, gStmtType, kDelStmtVtab, gDelStmtMethods,
                           "A del statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gSingleDecoratorType, gNodeType, kSingleDecoratorVtab, nullptr,
                           "One decorator line.") < 0 ||
      TREEPROBE_NODE_CLASS(gDottedNameType, gExpressionType, kExpressionVtab, nullptr,
                           "A dotted name: a.b.c.") < 0 ||
      TREEPROBE_NODE_CLASS(gMultipleDecoratorsType, gNodeType, kNodeVtab, nullptr,
                           "Several decorators.") < 0 ||
      TREEPROBE_NODE_CLASS(gLambdaExprType, gExpressionType, kLambdaExprVtab, nullptr,
                           "A lambda expression.") < 0 ||
      TREEPROBE_NODE_CLASS(gGlobalStmtType, gStmtType, kNameListStmtVtab, gNameListStmtMethods,
                           "A global statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gNonlocalStmtType, gStmtType, kNameListStmtVtab,
                           gNameListStmtMethods, "A nonlocal statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gForStmtType, gStmtType, kForStmtVtab, gForStmtMethods,
                           "A for header.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithStmtType, gStmtType, kWithStmtVtab, nullptr,
                           "A with header.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithItemType, gNodeType, kWithItemVtab, nullptr,
                           "A with item with its target: expr as target.") < 0 ||
      TREEPROBE_NODE_CLASS(gPassStmtType, gStmtType, kNodeVtab, nullptr,
                           "A pass statement.") < 0 ||
      TREEPROBE_NODE_CLASS(gExceptClauseType, gNodeType, kExceptClauseVtab, nullptr,
                           "An except clause with its exception type.") < 0 ||
      TREEPROBE_NODE_CLASS(gExprStmtType, gStmtType, kExprStmtVtab, gExprStmtMethods,
                           "An assignment, augmented or annotated assignment.") < 0 ||
      TREEPROBE_NODE_CLASS(gAnnotatedAssignNodeType, gNodeType, kAnnotatedAssignVtab,
                           gAnnotatedAssignMethods,
                           "The annotation part of an annotated assignment.") < 0 ||
      TREEPROBE_NODE_CLASS(gBinaryOpType, gNodeType, kNodeVtab, nullptr,
                           "A binary operation.") < 0 ||
      TREEPROBE_NODE_CLASS(gTestExprType, gExpressionType, kExpressionVtab, nullptr,
                           "A test expression.") < 0 ||
      TREEPROBE_NODE_CLASS(gReturnStmtType, gStmtType, kReturnStmtVtab, gReturnStmtMethods,
                           "A return statement with its value.") < 0 ||
      TREEPROBE_NODE_CLASS(gYieldExprType, gExpressionType, kYieldExprVtab, gYieldExprMethods,
                           "A yield expression with its value.") < 0 ||
      TREEPROBE_NODE_CLASS(gYieldArgType, gNodeType, kYieldArgVtab, gYieldArgMethods,
                           "The argument of yield from.") < 0 ||
      TREEPROBE_NODE_CLASS(gTestListStarExprType, gExpressionType, kTestListStarExprVtab,
                           gTestListStarExprMethods,
                           "A comma-separated expression list, or an element and its "
                           "comprehension clause.") < 0 ||
      TREEPROBE_NODE_CLASS(gNameLiteralType, gExpressionType, kExpressionVtab, nullptr,
                           "A name leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gKeywordLiteralType, gExpressionType, kExpressionVtab, nullptr,
                           "A keyword leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gCompForNodeType, gNodeType, kCompForNodeVtab, gCompForNodeMethods,
                           "One for clause of a comprehension.") < 0 ||
      TREEPROBE_NODE_CLASS(gListmakerNodeType, gNodeType, kListmakerNodeVtab,
                           gListmakerNodeMethods,
                           "The contents of a list display of the 2.7 grammar.") < 0 ||
      TREEPROBE_NODE_CLASS(gPowerType, gAtomWithTrailersType, kPowerVtab, gPowerMethods,
                           "The exponent form; under the 2.7 grammar also the trailers.") < 0 ||
      TREEPROBE_NODE_CLASS(gNumberLiteralType, gExpressionType, kNumberLiteralVtab,
                           gNumberLiteralMethods, "A number leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gStringLiteralType, gExpressionType, kStringLiteralVtab,
                           gStringLiteralMethods, "A string leaf.") < 0 ||
      TREEPROBE_NODE_CLASS(gFactorExprType, gExpressionType, kFactorExprVtab, gFactorExprMethods,
                           "A unary +, - or ~ and its operand.") < 0 ||
      TREEPROBE_NODE_CLASS(gNamedExprType, gExpressionType, kNamedExprVtab, gNamedExprMethods,
                           "An assignment expression: name := value.") < 0 ||
      TREEPROBE_NODE_CLASS(gTypeParameterType, gNodeType, kTypeParameterVtab,
                           gTypeParameterMethods, "One type parameter.") < 0 ||
      TREEPROBE_NODE_CLASS(gWithTypeParametersType, gStmtType, kNodeVtab,
                           gWithTypeParametersMethods,
                           "A def or class header with a type-parameter list.") < 0 ||
      TREEPROBE_NODE_CLASS(gTypeAliasStmtType, gStmtType, kTypeAliasStmtVtab,
                           gTypeAliasStmtMethods, "A type alias statement.") < 0) {
    return -1;
  }

  return PublishNodeWalker(m) < 0 || PublishDispatchWalker(m) < 0 ||
                 PublishMatchCaseParser(m) < 0 || PublishParser(m) < 0 ||
                 PublishTypeHintWalker(m) < 0 || PublishAnalyzer(m) < 0
             ? -1
             : 0;
}
#undef TREEPROBE_NODE_CLASS

// ---------------------------------------------------------------------------
// Loading: what other modules publish.

static int ImportTypes() {
  ImportedTypes& t = gTypes;
  using symrec::kModuleName;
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
  return gStmtLineClass.Bind(stmtline::kModuleName, "CStmtLine");
}

static int ImportVariables() {
  using extkit::Import;
  using symrec::kModuleName;
#define TREEPROBE_IMPORT_SYMREC(name) \
  if (Import(kModuleName, symrec::k##name, gSymrec.name) < 0) return -1;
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
  ImportedFunctions& f = gFunctions;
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
  if (Import(tk, textkit::kUtf8Concat5, utf8_concat5) < 0 ||
      Import(tk, textkit::kAsStr, as_str) < 0 ||
      Import(tk, textkit::kAsUtf8, f.AsUtf8) < 0 ||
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
  return Import(sl, stmtline::kNonNestedFindTokenIndex, f.NonNestedFindTokenIndex);
}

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
  return BindInlineFunctions(m, gInlineFunctionDefs, kModuleName);
}

// ---------------------------------------------------------------------------
// Loading: the Python-level imports, the constants and the class attributes.

using extkit::ImportFrom;

static int AddImport(PyObject* m, const char* attr, PyObject* module) {
  Ref owned(module);
  if (!owned) return -1;
  return PyModule_AddObjectRef(m, attr, owned.get());
}

static int ImportPythonModules(PyObject* m) {
  for (const char* name : {"keyword", "re", "sys", "token"}) {
    if (AddImport(m, name, PyImport_ImportModule(name)) < 0) return -1;
  }
  Ref os_path(PyImport_ImportModule("os.path"));
  if (!os_path || AddImport(m, "os", PyImport_ImportModule("os")) < 0) return -1;
  if (AddImport(m, "time", PyImport_ImportModule("time")) < 0 ||
      AddImport(m, "typing", PyImport_ImportModule("typing")) < 0 ||
      AddImport(m, "pgen", ImportFrom("external.lib2to3.pgen2", "pgen")) < 0 ||
      AddImport(m, "_quickget", ImportFrom("pysource", "_quickget")) < 0) {
    return -1;
  }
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

static int AddConstants(PyObject* m) {
  if (PyModule_AddStringConstant(m, "kPy2DefaultGrammar", "Python-Grammar-2.7") < 0 ||
      PyModule_AddStringConstant(m, "kPy3DefaultGrammar", "Python-Grammar-3.8") < 0) {
    return -1;
  }
  symrec::_CBuiltinTypeNames* names = *gSymrec.builtintypenames;
  struct Entry {
    const char* constant;
    PyObject* symrec::_CBuiltinTypeNames::* field;
    const char* field_name;
  };
  using N = symrec::_CBuiltinTypeNames;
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
    if (!names || reinterpret_cast<PyObject*>(names) == Py_None) {
      extkit::RaiseNoneAttribute(e.field_name);
      return -1;
    }
    if (AddImport(m, e.constant, gFunctions.BuildLiteralInfo(names->*e.field, Py_None)) < 0) {
      return -1;
    }
  }
  return 0;
}

// The rule lists of the node classes, each a rule name, ":" and its right-hand side.
struct RuleList {
  PyTypeObject* type;
  std::initializer_list<const char*> rules;
};

static int SetRules(PyTypeObject* type, std::initializer_list<const char*> rules) {
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* rule : rules) {
    Ref text(PyUnicode_FromString(rule));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return -1;
  }
  if (PyDict_SetItem(type->tp_dict, S.kSupportedRules, list.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

static int SetSupportedRules() {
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
    if (PyDict_SetItemString(table.get(), name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  if (PyDict_SetItemString(gPGenParserImplType.tp_dict, "kClsForState", table.get()) < 0) {
    return -1;
  }
  PyType_Modified(&gPGenParserImplType);
  return 0;
}

static int FillClasses(PyObject* m) {
  if (SetSupportedRules() < 0 || PyModule_AddFunctions(m, gNodeModelFunctions) < 0 ||
      SetClsForState() < 0) {
    return -1;
  }
  Py_XSETREF(gDefaultGrammarFile, PyObject_GetAttrString(m, "kPy3DefaultGrammar"));
  if (!gDefaultGrammarFile) return -1;
  return PyModule_AddFunctions(m, gPendingFunctions);
}

static int Body(PyObject* m) {
  // This module's own copy of the shared declarations points at its definitions.
  gShared.FinishedWithNodeImpl = FinishedWithNodeImpl;
  gShared.IsTupleLiteralNode = IsTupleLiteralNode;
  gShared.node_class_info.type = &gNodeClassInfoType;
  gShared.node = {&gNodeType, &kNodeVtab};
  gShared.expression = {&gExpressionType, &kExpressionVtab};
  gShared.atom = {&gAtomType, &kAtomVtab};
  gShared.trailer = {&gTrailerType, &kTrailerVtab};
  gShared.operator_expression = {&gOperatorExpressionType, &kOperatorExpressionVtab};
  gShared.atom_with_trailers = {&gAtomWithTrailersType, &kAtomWithTrailersVtab};
  gShared.atom_expr = {&gAtomExprType, &kAtomExprVtab};
  gShared.pgen_analyzer = {&gPGenAnalyzerType, &gPGenAnalyzerVtab};
  gShared.node_to_text_converter = {&gNodeToTextConverterType, &kNodeToTextConverterVtab};

  if (extkit::ReadDebugChecks() < 0 || MakeNames() < 0 || ReadBuiltins() < 0 ||
      PublishExports(m) < 0 || PublishClasses(m) < 0 || ImportTypes() < 0 ||
      ImportVariables() < 0 || ImportFunctions() < 0 || BindInlineForms(m) < 0 ||
      ImportPythonModules(m) < 0 || AddConstants(m) < 0) {
    return -1;
  }
  return FillClasses(m);
}
}  // namespace treeprobe

EXTKIT_MODULE(treeprobe, "pysource.treeprobe", treeprobe::Body)
