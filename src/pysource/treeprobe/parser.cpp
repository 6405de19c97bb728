// pysource.treeprobe parser driver: the node factory, the logical-line parser fed
// token by token to a grammar-table parser, the forms the grammar tables cannot take,
// type-parameter lists and the hand-written parser of match and case headers.
#include <string_view>

#include "pysource/tokstep.h"
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// Takes a node from the class record's free list when there is one, else calls the record's class,
// and then writes text, context and children over whatever the node held before. The result is an
// owned reference, and null means an exception is set. A null children becomes None, which is how
// a leaf differs from a node with an empty list.
PyObject* Factory_NewNode(CNodeFactory*, PyObject* cls_info, PyObject* value, PyObject* context,
                          PyObject* children) {
  if (cls_info == Py_None) {
    extkit::RaiseNoneAttribute("fFirstFree");
    return nullptr;
  }
  auto* info = reinterpret_cast<CNodeClassInfo*>(cls_info);
  PyObject* node_obj;
  if (info->fFirstFree != Py_None) {
    // The list's reference passes to the caller and the node's link to the list: a
    // node taken keeps no hold on the next free one, which a tree may take too and
    // which would tie a dropped subtree into a cycle only the collector frees.
    node_obj = info->fFirstFree;
    info->fFirstFree = AsNode(node_obj)->fNextFree;
    AsNode(node_obj)->fNextFree = Py_NewRef(Py_None);
    AsNode(node_obj)->fOnFreeList = false;
  } else {
    // The class gets its own record as the one argument. The record's class comes from a list the
    // caller supplies, so the call can run arbitrary Python code and return an object of another
    // type. That is why the result is checked before AsNode casts it; nodes from the free list
    // skip the check.
    node_obj = PyObject_CallOneArg(info->fCls, cls_info);
    if (!node_obj) return nullptr;
    if (!PyObject_TypeCheck(node_obj, &gNodeType)) {
      extkit::RaiseCannotConvert(node_obj, gNodeType.tp_name);
      Py_DECREF(node_obj);
      return nullptr;
    }
  }
  CNode* node = AsNode(node_obj);
  extkit::SetField(node->fText, value);
  extkit::SetField(node->fContext, context);
  extkit::SetField(node->fChildren, children ? children : Py_None);
  return node_obj;
}

// Whether a name's text is a keyword of the factory's grammar: 1, 0 or -1.  The
// keywords are a dict unless a caller gave another container.
static int IsKeyword(CNodeFactory* self, PyObject* text) {
  // The packed table answers 0 or 1 when it can; a negative answer means it can't tell, and the
  // container itself is then asked. An exact dict is asked directly, other containers through the
  // general sequence protocol, which may run Python code and fail with -1.
  const int held = self->fKeywordBytes.Contains(text);
  if (held >= 0) return held;
  if (PyDict_CheckExact(self->_fKeywords)) return PyDict_Contains(self->_fKeywords, text);
  return PySequence_Contains(self->_fKeywords, text);
}

// Copies the keyword texts into a small open-addressed hash table so that a lookup needs no Python
// hashing. It is all or nothing: held_ is set after the last key has been placed, so a key that
// doesn't fit ends the copy early with held_ as the reset left it, and IsKeyword can still go to
// the dict.
void KeywordBytes::Take(PyObject* keywords) {
  *this = KeywordBytes{};
  // Filling at most half of the slots leaves a free one for the probe loop below, which would
  // otherwise have no end. With the bound at kSlots / 2, a dict of exactly that many keys is still
  // taken and one more is refused.
  if (!PyDict_CheckExact(keywords) || PyDict_GET_SIZE(keywords) > Py_ssize_t{kSlots / 2}) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(keywords, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    // A length of 0 marks a free slot, so an empty key could not be told from an unused one. The
    // upper bound keeps the text within what is packed into one 64-bit word.
    if (n == 0 || n > kMaxLength) return;
    const uint64_t word = extkit::PackedBytes(static_cast<const char*>(PyUnicode_DATA(key)), n);
    // Linear probing from the key's slot, wrapping at the end: if the last slot, kSlots - 1, is
    // taken, the next one tried is 0. Equal keys need no test, since the keys of a dict are
    // distinct. A lookup has to probe in this same order.
    size_t i = Slot(word, n);
    while (length_[i] != 0) i = (i + 1) % kSlots;
    length_[i] = static_cast<uint8_t>(n);
    word_[i] = word;
  }
  held_ = true;
}

// Gives a node and the tree under it back to the pools. Children that must outlive the node have
// to be taken out of its list first, as RootStatement and TakeStatement do. The returned object is
// owned and serves callers merely as a success flag: null means an exception.
PyObject* Factory_DiscardNodes(CNodeFactory*, PyObject* node) {
  return FinishedWithNodeImpl(AsNode(node), 0);
}

// The class record for a node type number, borrowed from the list. NodeFactory_Build puts the
// record for number i at index i, so the number is the index. PyList_GET_ITEM checks no bounds, so
// a number outside the list, such as the -1 TokenType gives for an unknown text, has to be turned
// into an IndexError here.
static PyObject* ClassInfoAt(CNodeFactory* self, Py_ssize_t type) {
  if (type < 0 || type >= PyList_GET_SIZE(self->_fClassInfoList)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return PyList_GET_ITEM(self->_fClassInfoList, type);
}

// Chooses the class record by token or symbol number, then either returns the first child in place
// of a node or makes a node through Factory_NewNode. None and null children mean the same here. A
// name found among the keywords, and a token typed as async or await, takes the keyword record
// rather than the one listed under its number.
PyObject* Factory_ConvertSingleNode(CNodeFactory* self, int type, PyObject* value,
                                    PyObject* context, PyObject* children) {
  if (children == Py_None) children = nullptr;
  PyObject* info;
  if (type == kTokName && value && value != Py_None) {
    const int kw = IsKeyword(self, value);
    if (kw < 0) return nullptr;
    info = kw ? self->_fKeywordClassInfo : ClassInfoAt(self, kTokName);
  } else if (type == kTokAwait || type == kTokAsync) {
    info = self->_fKeywordClassInfo;
  } else {
    info = ClassInfoAt(self, type);
  }
  if (!info) return nullptr;
  // A statement and its NEWLINE collapse into the statement.
  if ((!value || value == Py_None) && children && PyList_GET_SIZE(children) == 2) {
    // Reached for a node without text and with exactly two children. With children [statement,
    // NEWLINE] no node is made: the NEWLINE leaf goes to its pool and the statement is returned in
    // the node's place. With a second child of another type the node is made as usual.
    PyObject* second = PyList_GET_ITEM(children, 1);
    CNode* second_node = AsNode(second);
    if (second_node->fClsInfo != Py_None &&
        reinterpret_cast<CNodeClassInfo*>(second_node->fClsInfo)->fNodeType == kTokNewline) {
      // The children list keeps its own references, so the statement needs a new one to be
      // returned, and the leaf is held while it is being put back into its pool.
      Ref first = Ref::borrow(PyList_GET_ITEM(children, 0));
      Ref held = Ref::borrow(second);
      Ref r(Factory_DiscardNodes(self, second));
      if (!r) return nullptr;
      return first.release();
    }
  }
  return Factory_NewNode(self, info, value ? value : Py_None, context, children);
}

PyObject* Factory_NewKeywordNode(CNodeFactory* self, PyObject* value, PyObject* context) {
  return Factory_NewNode(self, self->_fKeywordClassInfo, value, context, nullptr);
}

// Makes a name leaf without asking whether the text is a keyword, unlike
// Factory_ConvertSingleNode. The type-parameter parser uses it for the parameter's name, which it
// has already tested for being a name token.
PyObject* Factory_NewNameNode(CNodeFactory* self, PyObject* value, PyObject* context) {
  PyObject* info = ClassInfoAt(self, kTokName);
  if (!info) return nullptr;
  return Factory_NewNode(self, info, value, context, nullptr);
}

// Returns None, not an error, when the text is no known operator or its table entry is not an int,
// so a caller has to tell None from a node. The number found in the operator table is used
// directly as the index of the class record.
PyObject* Factory_CreateOperatorNode(CNodeFactory* self, PyObject* text, PyObject* context) {
  PyObject* number = PyDict_GetItemWithError(self->_fOperatorStrToNumber, text);
  if (!number) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  if (!PyLong_Check(number)) Py_RETURN_NONE;
  const Py_ssize_t n = PyLong_AsSsize_t(number);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  PyObject* info = ClassInfoAt(self, n);
  if (!info) return nullptr;
  return Factory_NewNode(self, info, text, context, nullptr);
}

// Converts a raw tree of (type, value, context, children) tuples into nodes, children before their
// parent. A tree deeper than _fMaxDepth is not an exception: a message is printed and None
// returned, and a None from one child makes the whole conversion None. The test is for greater
// than, so a node exactly at the maximum depth is still converted.
PyObject* Factory_RecursiveConvert(CNodeFactory* self, PyObject* raw, Py_ssize_t depth) {
  if (depth > self->_fMaxDepth) {
    Ref msg(PyUnicode_FromString("Exceeded max depth in RecursiveConvert()"));
    if (!msg) return nullptr;
    Ref r(PyObject_CallOneArg(S.builtin_print, msg.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
  }
  Ref parts[4];
  if (!extkit::UnpackExactly(raw, 4, parts)) return nullptr;
  const int type = PyLong_AsInt(parts[0].get());
  if (type == -1 && PyErr_Occurred()) return nullptr;
  // Stays null for raw children of None, which yields a leaf, while an empty raw list yields an
  // empty node list. The two cases stay distinct through Factory_ConvertSingleNode.
  Ref converted;
  if (parts[3].get() != Py_None) {
    if (!PyList_Check(parts[3].get())) {
      extkit::RaiseExpected("list", parts[3].get());
      return nullptr;
    }
    converted = Ref(PyList_New(0));
    if (!converted) return nullptr;
    Ref raw_children = parts[3];
    // The size is read again on each turn, because converting a child may call a Python class that
    // changes the list. The reference taken above keeps the list itself alive meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw_children.get()); ++i) {
      PyObject* child = PyList_GET_ITEM(raw_children.get(), i);
      if (!PyTuple_Check(child)) {
        extkit::RaiseExpected("tuple", child);
        return nullptr;
      }
      Ref c(Factory_RecursiveConvert(self, child, depth + 1));
      if (!c) return nullptr;
      if (c.get() == Py_None) Py_RETURN_NONE;
      if (PyList_Append(converted.get(), c.get()) < 0) return nullptr;
    }
  }
  return Factory_ConvertSingleNode(self, type, parts[1].get(), parts[2].get(),
                                   converted ? converted.get() : nullptr);
}

// Sets the object fields to None so that a factory whose __init__ has not run, or has failed,
// still holds valid objects. _fMaxDepth is set here and not in __init__, and bounds
// Factory_RecursiveConvert.
PyObject* NodeFactory_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeFactory*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeFactoryVtab;
  self->_fClassInfoList = Py_NewRef(Py_None);
  self->_fKeywordClassInfo = Py_NewRef(Py_None);
  self->_fKeywords = Py_NewRef(Py_None);
  self->_fOperatorStrToNumber = Py_NewRef(Py_None);
  self->_fMaxDepth = kMaxNodeDepth;
  return reinterpret_cast<PyObject*>(self);
}

// Makes one class record for each entry of cls_for_nodetype, the entry's position being its node
// type number, and copies the operator table. The new list and table are stored once both are
// complete, so an error while building them leaves the former ones in place. Returns 0, or -1 with
// an exception set.
static int NodeFactory_Build(CNodeFactory* self, PyObject* gram, PyObject* cls_for_nodetype,
                      PyObject* keywords, PyObject* tok_number2name, PyObject* op_text2number) {
  // The packed table mirrors the keyword dict of an earlier __init__, so it has to go before the
  // keywords are replaced; otherwise IsKeyword would keep answering from the old set. Parser_Build
  // fills it again once the factory is made.
  self->fKeywordBytes.Drop();
  Ref infos(PyList_New(0));
  if (!infos) return -1;
  Ref ops(PyDict_New());
  if (!ops || PyDict_Update(ops.get(), op_text2number) < 0) return -1;
  Ref number2symbol(PyObject_GetAttrString(gram, "number2symbol"));
  if (!number2symbol) return -1;
  Ref classes(PySequence_Fast(cls_for_nodetype, "cls_for_nodetype must be a sequence"));
  if (!classes) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(classes.get()); ++i) {
    Ref number(PyLong_FromSsize_t(i));
    if (!number) return -1;
    // A number is looked up among the grammar's symbols first and among the token names second. If
    // neither knows it, the record's name is None, but the record is still appended, since leaving
    // one out would shift the index of those after it.
    Ref name(PyObject_CallMethod(number2symbol.get(), "get", "O", number.get()));
    if (!name) return -1;
    if (name.get() == Py_None) {
      name = Ref(PyObject_CallMethod(tok_number2name, "get", "O", number.get()));
      if (!name) return -1;
    }
    PyObject* cls = PySequence_Fast_GET_ITEM(classes.get(), i);
    Ref info(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gNodeClassInfoType), cls,
                                          number.get(), name.get(), nullptr));
    if (!info || PyList_Append(infos.get(), info.get()) < 0) return -1;
  }
  Py_SETREF(self->_fClassInfoList, infos.release());
  Py_SETREF(self->_fOperatorStrToNumber, ops.release());
  Ref kw_set;
  // None and an empty container are treated alike: the factory gets an empty dict of its own. The
  // keyword record is then left as it was, which after construction is None, and Factory_NewNode
  // raises an attribute error for a record of None.
  int non_empty = 0;
  if (keywords != Py_None) {
    non_empty = PyObject_IsTrue(keywords);
    if (non_empty < 0) return -1;
  }
  if (non_empty) {
    // The keyword record carries the type number of a plain name and differs in its class. Code
    // that looks at a leaf's fNodeType therefore sees kTokName for a keyword as well, and has to
    // look at the class to tell the two apart.
    Ref info(PyObject_CallFunction(reinterpret_cast<PyObject*>(&gNodeClassInfoType), "Ois",
                                   reinterpret_cast<PyObject*>(&gKeywordLiteralType), kTokName,
                                   "KEYWORD"));
    if (!info) return -1;
    Py_SETREF(self->_fKeywordClassInfo, info.release());
    extkit::SetField(self->_fKeywords, keywords);
  } else {
    Py_SETREF(self->_fKeywords, PyDict_New());
    if (!self->_fKeywords) return -1;
  }
  return 0;
}

initproc NodeFactory_tp_init =
    extkit::Method<NodeFactory_Build, "__init__", extkit::AsNone, extkit::Arg<"gram">,
                   extkit::Arg<"cls_for_nodetype">, extkit::Arg<"keywords">,
                   extkit::Arg<"tok_number2name">,
                   extkit::Arg<"op_text2number">>::Init<"CNodeFactory">;

PyMemberDef gNodeFactoryMembers[] = {
    EXTKIT_READONLY_MEMBER(CNodeFactory, _fOperatorStrToNumber),
    EXTKIT_READONLY_SSIZE_MEMBER(CNodeFactory, _fMaxDepth),
    {nullptr, 0, 0, 0, nullptr}};

// Filled at load, after CPGenAnalyzer's own table.
CPGenParserImpl_vtab gPGenParserImplVtab = {};
// An unchecked cast, as is the one in LLParserOf: both fields are None until Parser_Build has set
// them. Parser_ParseToksToNodeImpl tests for that before it uses either.
static inline CNodeFactory* FactoryOf(CPGenParserImpl* self) {
  return reinterpret_cast<CNodeFactory*>(self->_fNodeFactory);
}
static inline llparse::Parser* LLParserOf(CPGenParserImpl* self) {
  return reinterpret_cast<llparse::Parser*>(self->_fParser);
}

// The node classes in the order the module defines them.
static PyTypeObject* const kNodeClassesInOrder[] = {
    &gNodeType, &gExpressionType, &gAtomType, &gTrailerType, &gOperatorExpressionType,
    &gAtomWithTrailersType, &gAtomExprType, &gStmtType, &gIfElseExpressionType,
    &gStarExpressionType, &gImportNamesStmtType, &gFromImportStmtType,
    &gSingleUsedArgumentNodeType, &gFunctionParameterDefType, &gDefiningArglistNodeType,
    &gUsedArglistNodeType, &gParametersNodeType, &gClassdefStmtType, &gFuncdefStmtType,
    &gIfStmtType, &gMatchStmtType, &gCaseStmtType, &gPatternNodeType, &gSequencePatternNodeType,
    &gMappingPatternNodeType, &gClassArgumentPatternNodeType, &gClassPatternNodeType,
    &gDelStmtType, &gSingleDecoratorType, &gDottedNameType, &gMultipleDecoratorsType,
    &gLambdaExprType, &gGlobalStmtType, &gNonlocalStmtType, &gForStmtType, &gWithStmtType,
    &gWithItemType, &gPassStmtType, &gExceptClauseType, &gExprStmtType,
    &gAnnotatedAssignNodeType, &gBinaryOpType, &gTestExprType, &gReturnStmtType,
    &gYieldExprType, &gYieldArgType, &gTestListStarExprType, &gNameLiteralType,
    &gKeywordLiteralType, &gCompForNodeType, &gListmakerNodeType, &gPowerType,
    &gNumberLiteralType, &gStringLiteralType, &gFactorExprType, &gNamedExprType,
    &gTypeParameterType, &gWithTypeParametersType, &gTypeAliasStmtType};

// kClsForState, the parser class's table of names to node classes (borrowed).
static PyObject* ClsForStateTable() {
  PyObject* table =
      PyDict_GetItemWithError(gPGenParserImplType.tp_dict, Interned::Get<"kClsForState">());
  if (!table && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_AttributeError, "kClsForState");
  }
  return table;
}

// Works in two steps. First each node class registers itself in kClsForState under the names of
// the rules it supports; then the list is made with one class for each number from 0 to the
// largest symbol number. A name registered twice keeps the later class, so the order of
// kNodeClassesInOrder decides such cases.
PyObject* Parser_BuildClsForStateList(CPGenParserImpl* self) {
  Ref table = Ref::borrow(ClsForStateTable());
  if (!table) return nullptr;
  for (PyTypeObject* cls : kNodeClassesInOrder) {
    Ref rules(
        PyObject_GetAttr(reinterpret_cast<PyObject*>(cls), Interned::Get<"kSupportedRules">()));
    if (!rules) return nullptr;
    Ref seq(PySequence_Fast(rules.get(), "kSupportedRules must be a sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      // A rule is written as name, colon, body. Splitting at most once keeps further colons in the
      // body out of the way: "x: a ':' b" gives the name "x". A rule without a colon is taken
      // whole as the name.
      Ref parts(PyObject_CallMethod(PySequence_Fast_GET_ITEM(seq.get(), i), "split", "si", ":",
                                    1));
      if (!parts) return nullptr;
      Ref name(PyObject_CallMethod(PyList_GET_ITEM(parts.get(), 0), "strip", nullptr));
      if (!name ||
          PyObject_SetItem(table.get(), name.get(), reinterpret_cast<PyObject*>(cls)) < 0) {
        return nullptr;
      }
    }
  }
  Ref number2symbol(PyObject_GetAttrString(self->_fGrammar, "number2symbol"));
  if (!number2symbol) return nullptr;
  Ref keys(PySequence_List(number2symbol.get()));
  if (!keys) return nullptr;
  // Iterating the symbol table gives its numbers, and the largest sizes the list. Token numbers up
  // to it are covered by the same loop, which gets their names from tok_name. The list has max_n +
  // 1 entries because index 0 counts too.
  Ref max_state(PyObject_CallOneArg(gBuiltinMax, keys.get()));
  if (!max_state) return nullptr;
  const Py_ssize_t max_n = PyLong_AsSsize_t(max_state.get());
  if (max_n == -1 && PyErr_Occurred()) return nullptr;
  PyObject* tok_name = Lookup(&L.tok_name, "token", "tok_name");
  if (!tok_name) return nullptr;
  Ref result(PyList_New(max_n + 1));
  if (!result) return nullptr;
  for (Py_ssize_t n = 0; n <= max_n; ++n) {
    Ref number(PyLong_FromSsize_t(n));
    if (!number) return nullptr;
    Ref name(PyObject_CallMethod(number2symbol.get(), "get", "O", number.get()));
    if (!name) return nullptr;
    if (name.get() == Py_None) {
      name = Ref(PyObject_CallMethod(tok_name, "get", "O", number.get()));
      if (!name) return nullptr;
    }
    // A number that has no name, or whose name no class has registered, gets the node base class.
    // No entry is left empty, which matters because PyList_New hands out null slots.
    PyObject* cls = nullptr;
    if (name.get() != Py_None) {
      cls = PyDict_GetItemWithError(table.get(), name.get());
      if (!cls && PyErr_Occurred()) return nullptr;
    }
    PyList_SET_ITEM(result.get(), n,
                    Py_NewRef(cls ? cls : reinterpret_cast<PyObject*>(&gNodeType)));
  }
  return result.release();
}

// Whether `node` is a leaf of the end marker.
static bool IsEndMarker(PyObject* node) {
  // A node without a class record has no type number to compare and counts as not being the
  // marker.
  PyObject* info = AsNode(node)->fClsInfo;
  return info != Py_None && reinterpret_cast<CNodeClassInfo*>(info)->fNodeType == kTokEndMarker;
}

// The root's one statement where the root would be one statement and the end marker (the
// marker back to its pool), or null when the root is to be made.  The root's class must
// be the node base, which counts its children as its list does.
// Out of line: the converter runs flattened for every token and node, this once a line.
[[gnu::noinline]] static PyObject* CutRoot(CPGenParserImpl* self, PyObject* children) {
  // Null has two meanings here. Without an exception it says that the root has another shape and
  // is to be made as usual; with one, that the cut failed. Parser_convert tells them apart with
  // PyErr_Occurred. The bounds test on the file_input number stands in for ClassInfoAt, which
  // would raise instead.
  CNodeFactory* factory = FactoryOf(self);
  if (PyList_GET_SIZE(children) != 2 || !IsEndMarker(PyList_GET_ITEM(children, 1)) ||
      self->_fFileInputNumber >= PyList_GET_SIZE(factory->_fClassInfoList)) {
    return nullptr;
  }
  PyObject* info = PyList_GET_ITEM(factory->_fClassInfoList, self->_fFileInputNumber);
  if (info == Py_None ||
      reinterpret_cast<CNodeClassInfo*>(info)->fCls != reinterpret_cast<PyObject*>(&gNodeType)) {
    return nullptr;
  }
  Ref statement = Ref::borrow(PyList_GET_ITEM(children, 0));
  Ref d(Factory_DiscardNodes(factory, PyList_GET_ITEM(children, 1)));
  if (!d) return nullptr;
  // Tells Parser_ParseToksToNodeImpl that the parse result is already the statement, so that
  // RootStatement is not run on it to take a root apart. It is set after the marker has been
  // discarded, so a failed discard does not announce a cut.
  self->fRootCut = CPGenParserImpl::kRootCut;
  return statement.release();
}

// Flattened: the parser calls it for every token and every node it makes.
[[gnu::flatten]] PyObject* Parser_convert(llparse::NodeConverter* conv, PyObject*, int type,
                                          PyObject* value, PyObject* context,
                                          PyObject* children) {
  // The parser object is itself the converter: Parser_Build passes it to CreateParser, which is
  // why the cast holds. Tokens come without children, so the null test first makes the root check
  // cheap for them. The root is cut only while a parse has armed fRootCut.
  auto* self = reinterpret_cast<CPGenParserImpl*>(conv);
  if (children && type == self->_fFileInputNumber &&
      self->fRootCut == CPGenParserImpl::kRootToCut && children != Py_None && value == Py_None) {
    PyObject* statement = CutRoot(self, children);
    if (statement || PyErr_Occurred()) return statement;
  }
  return Factory_ConvertSingleNode(FactoryOf(self), type, value, context, children);
}

PyObject* Parser_DiscardNode(CPGenParserImpl* self, PyObject* node) {
  return Factory_DiscardNodes(FactoryOf(self), node);
}

// Raises a ParseError that carries nothing but its message and the context, and returns null so
// that callers can return the call itself. The context is the index of a token in the line, as an
// int object, or -1 where there is no token to point at.
PyObject* Parser_RaiseParseError(CPGenParserImpl*, PyObject* context) {
  PyObject* type = ParseErrorType();
  if (!type) return nullptr;
  Ref exc(PyObject_CallFunction(type, "sOOO", "syntax error", Py_None, Py_None, context));
  if (exc) PyErr_SetObject(type, exc.get());
  return nullptr;
}

// 1 when the backslash at i continues the line and is to be dropped, 0 when it is to be kept, -2
// on error. It continues the line if the next token starts on a later row. With positions ((1, 0),
// (1, 2), (2, 0)), index 1 gives 1, as 2 > 1, and index 0 gives 0. The last entry gives 1, and so
// does any index when positions is None.
int Parser_ShouldSkipSlash(CPGenParserImpl*, Py_ssize_t i, PyObject* positions) {
  if (positions == Py_None) return 1;
  const Py_ssize_t n = PyObject_Length(positions);
  if (n < 0) return -2;
  if (i >= n) return 0;
  if (i == n - 1) return 1;
  Ref here(PySequence_GetItem(positions, i));
  Ref next(PySequence_GetItem(positions, i + 1));
  if (!here || !next) return -2;
  Ref row_here(PySequence_GetItem(here.get(), 0));
  Ref row_next(PySequence_GetItem(next.get(), 0));
  if (!row_here || !row_next) return -2;
  const int later = PyObject_RichCompareBool(row_next.get(), row_here.get(), Py_GT);
  return later < 0 ? -2 : later;
}

// A skip token: None, "" or a comment or backslash text.  -2 on a non-text entry.
static int IsSkipToken(PyObject* tok) {
  if (tok == Py_None) return 1;
  if (!PyUnicode_Check(tok)) {
    extkit::RaiseExpected("str", tok);
    return -2;
  }
  if (PyUnicode_GET_LENGTH(tok) == 0) return 1;
  const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
  return c == '#' || c == '\\';
}

// The index of the first token after i that is not a skip token, the tuple's length when there is
// none, or -2 on error. Callers compare with the length before reading the entry. An i of -1
// searches from the start: with ("with", "\\", "("), -1 gives 0 and 0 gives 2.
Py_ssize_t Parser_FindNextNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = i + 1 < 0 ? 0 : i + 1; j < n; ++j) {
    const int skip = IsSkipToken(PyTuple_GET_ITEM(toks, j));
    if (skip < 0) return -2;
    if (!skip) return j;
  }
  return n;
}

// The mirror of Parser_FindNextNonSkipIndex, but the end is reported as -1, not as the length, so
// the two results need different tests. An i past the end is clamped, which makes the search start
// at the last token.
Py_ssize_t Parser_FindPrevNonSkipIndex(CPGenParserImpl*, PyObject* toks, Py_ssize_t i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = (i < n ? i : n) - 1; j >= 0; --j) {
    const int skip = IsSkipToken(PyTuple_GET_ITEM(toks, j));
    if (skip < 0) return -2;
    if (!skip) return j;
  }
  return -1;
}

// Turns the results of both index searches into an owned token: -2 becomes null, the exception
// being set already, and an index outside the tuple, which is how each search reports finding
// nothing, becomes None.
static PyObject* TokenAtOrNone(PyObject* toks, Py_ssize_t j) {
  if (j == -2) return nullptr;
  if (j < 0 || j >= PyTuple_GET_SIZE(toks)) Py_RETURN_NONE;
  return Py_NewRef(PyTuple_GET_ITEM(toks, j));
}

PyObject* Parser_FindNextNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  return TokenAtOrNone(toks, Parser_FindNextNonSkipIndex(self, toks, i));
}

PyObject* Parser_FindPrevNonSkipToken(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  return TokenAtOrNone(toks, Parser_FindPrevNonSkipIndex(self, toks, i));
}

// PyUnicode_IsIdentifier judges the spelling alone, so keywords such as lambda or not pass as
// identifiers too.
static int IsIdentifierText(PyObject* tok) {
  return tok && PyUnicode_Check(tok) && PyUnicode_IsIdentifier(tok) == 1;
}

// Tells a starred item from a multiplication by its neighbours: a comma or "[" has to stand before
// the star and the start of an operand after it. In [a, *b] the star has "," before and b after,
// giving 1; in [a * b] the token before is a, giving 0. Skip tokens between them are ignored.
int Parser_IsStarExpressionInIndex(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  Ref prev(Parser_FindPrevNonSkipToken(self, toks, i));
  if (!prev) return -2;
  if (!TextIs(prev.get(), ",") && !TextIs(prev.get(), "[")) return 0;
  Ref next(Parser_FindNextNonSkipToken(self, toks, i));
  if (!next) return -2;
  return IsIdentifierText(next.get()) || TextIs(next.get(), "(") || TextIs(next.get(), "[") ||
         TextIs(next.get(), "{");
}

// Recognizes the second star of "def f(*args: *Ts):". From the star at index 6 the tokens read
// backwards are ":" at 5, args at 4 and "*" at 3, with Ts after it. The line must also start with
// def or async def, which rules out a lambda whose body follows such tokens.
int Parser_IsAfterVarArgsArgumentDecl(CPGenParserImpl* self, PyObject* toks, Py_ssize_t i) {
  Ref next(Parser_FindNextNonSkipToken(self, toks, i));
  if (!next) return -2;
  if (!IsIdentifierText(next.get())) return 0;
  const char* const wanted[] = {":", nullptr, "*"};  // nullptr: an identifier
  Py_ssize_t j = i;
  for (const char* w : wanted) {
    j = Parser_FindPrevNonSkipIndex(self, toks, j);
    if (j == -2) return -2;
    if (j < 0) return 0;
    PyObject* tok = PyTuple_GET_ITEM(toks, j);
    if (w ? !TextIs(tok, w) : !IsIdentifierText(tok)) return 0;
  }
  const Py_ssize_t first = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (first == -2) return -2;
  if (first >= PyTuple_GET_SIZE(toks)) return 0;
  PyObject* tok = PyTuple_GET_ITEM(toks, first);
  if (TextIs(tok, "def")) return 1;
  if (!TextIs(tok, "async")) return 0;
  Ref after(Parser_FindNextNonSkipToken(self, toks, first));
  if (!after) return -2;
  return TextIs(after.get(), "def");
}

// Finds tok between start and end outside brackets opened within the range, or gives -1, or -2 on
// error. The comparison comes before the depth changes, so a bracket can be searched for as well:
// for ")" from index 1 in ( a ( b ) ), the "(" at 2 raises the depth, the ")" at 4 lowers it again
// and the one at 5 matches. None entries are passed over.
Py_ssize_t Parser_NonNestedFindTokenIndex(CPGenParserImpl*, PyObject* tok, PyObject* toks,
                                          Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t depth = 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t j = start < 0 ? 0 : start; j < end && j < n; ++j) {
    PyObject* entry = PyTuple_GET_ITEM(toks, j);
    if (entry == Py_None) continue;
    if (depth == 0) {
      const int eq = PyObject_RichCompareBool(entry, tok, Py_EQ);
      if (eq < 0) return -2;
      if (eq) return j;
    }
    if (TextIs(entry, "(") || TextIs(entry, "[") || TextIs(entry, "{")) {
      ++depth;
    } else if (TextIs(entry, ")") || TextIs(entry, "]") || TextIs(entry, "}")) {
      --depth;
    }
  }
  return -1;
}

// The first character of a token's text into *c, as tok[0] reads it: false with
// TypeError for a non-str, IndexError for an empty text.
static bool FirstCharOf(PyObject* tok, Py_UCS4* c) {
  if (!PyUnicode_Check(tok)) {
    extkit::RaiseExpected("str", tok);
    return false;
  }
  if (PyUnicode_GET_LENGTH(tok) == 0) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return false;
  }
  *c = PyUnicode_READ_CHAR(tok, 0);
  return true;
}

// The text of the next token after curr_i that is no comment or line continuation, or
// None.
static PyObject* NextNonRemovedTokenInTuple(PyObject* tok_tuple, Py_ssize_t curr_i) {
  // Unlike the skip-index search, this one reads the first character of each entry, so a None or
  // empty entry is an error here and not something to pass over.
  const Py_ssize_t n = PyTuple_GET_SIZE(tok_tuple);
  for (Py_ssize_t i = curr_i + 1; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(tok_tuple, i);
    Py_UCS4 c;
    if (!FirstCharOf(tok, &c)) return nullptr;
    if (c != '#' && c != '\\') return Py_NewRef(tok);
  }
  Py_RETURN_NONE;
}

// Feeds one token to the table parser with -2 as the failure mark of addtoken; other results,
// whatever they say about the state of the parse, count as success.
static int AddToken(CPGenParserImpl* self, int type, PyObject* value, PyObject* context) {
  llparse::Parser* p = LLParserOf(self);
  return p->vtab->addtoken(p, type, value, context) == -2 ? -1 : 0;
}

// Feeds a sequence of texts that share one context. A text TokenType can't classify (-1) is left
// out silently, while -2 ends the run with the exception. Tokens fed before a failure stay in the
// parser, and nothing here starts or ends a parse.
PyObject* Parser_AddTokenList(CPGenParserImpl* self, PyObject* tok_list, PyObject* context) {
  Ref seq(PySequence_Fast(tok_list, "tok_list must be a sequence"));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* text = PySequence_Fast_GET_ITEM(seq.get(), i);
    const int t = TokenType(text);
    if (t == -2) return nullptr;
    if (t == -1) continue;
    if (AddToken(self, t, text, context) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// A token the line parser makes up to complete a line: its type and its text.
struct MadeUpToken {
  int type;
  PyObject* text;
};

// Feeds the made-up tokens, each with `context`: 0, or -1 with an exception set.
static int AddMadeUp(CPGenParserImpl* self, std::initializer_list<MadeUpToken> toks,
                     PyObject* context) {
  for (const MadeUpToken& tok : toks) {
    if (AddToken(self, tok.type, tok.text, context) < 0) return -1;
  }
  return 0;
}

// The root's one statement, cut from the root, or None; the rest goes back to the pools.
static PyObject* RootStatement(CPGenParserImpl* self, PyObject* result_obj) {
  Ref root = Ref::borrow(result_obj);
  // A root that arrives as a raw tuple was not made by the converter and becomes nodes first. That
  // conversion may give None for a tree that is too deep, which is passed on as no statement.
  if (PyTuple_Check(root.get())) {
    root = Ref(Factory_RecursiveConvert(FactoryOf(self), root.get(), 0));
    if (!root) return nullptr;
  }
  if (root.get() == Py_None) Py_RETURN_NONE;
  if (!PyObject_TypeCheck(root.get(), &gNodeType)) {
    extkit::RaiseCannotConvert(root.get(), gNodeType.tp_name);
    return nullptr;
  }
  CNode* r = AsNode(root.get());
  // The count comes through the node's own table, so a class may count differently from its list.
  // The list is therefore tested as well before entry 1 is read with the unchecked macro.
  const Py_ssize_t count = r->vtab->GetChildCount(r);
  if (count == -2) return nullptr;
  bool shaped = false;
  if (count == 2 && r->fChildren != Py_None && PyList_GET_SIZE(r->fChildren) == 2) {
    shaped = IsEndMarker(PyList_GET_ITEM(r->fChildren, 1));
  }
  if (!shaped) {
    Ref d(Parser_DiscardNode(self, root.get()));
    if (!d) return nullptr;
    Py_RETURN_NONE;
  }
  Ref node = Ref::borrow(PyList_GET_ITEM(r->fChildren, 0));
  // The statement leaves the root's list before the root is discarded; otherwise it would go to
  // the pools along with the root while the caller still uses it. The reference taken above keeps
  // it alive once it is out of the list.
  if (PySequence_DelItem(r->fChildren, 0) < 0) return nullptr;
  Ref d(Parser_DiscardNode(self, root.get()));
  if (!d) return nullptr;
  return node.release();
}

// The root's one statement, cut from the root (unless the converter cut it); the rest
// goes back to the pools.
static PyObject* TakeStatement(CPGenParserImpl* self, PyObject* result_obj, int decorator,
                               bool cut) {
  Ref node = cut ? Ref::borrow(result_obj) : Ref(RootStatement(self, result_obj));
  if (!node || node.get() == Py_None) return node.release();
  // A decorator line was completed with a function definition, so its statement has two children,
  // the decorators and that definition. The first is taken out and returned, and the rest goes to
  // the pools. A statement of another shape is returned whole.
  if (decorator) {
    CNode* n = AsNode(node.get());
    const Py_ssize_t c = n->vtab->GetChildCount(n);
    if (c == -2) return nullptr;
    if (c == 2 && n->fChildren != Py_None && PyList_GET_SIZE(n->fChildren) == 2) {
      Ref dec = Ref::borrow(PyList_GET_ITEM(n->fChildren, 0));
      if (PySequence_DelItem(n->fChildren, 0) < 0) return nullptr;
      Ref d2(Parser_DiscardNode(self, node.get()));
      if (!d2) return nullptr;
      return dec.release();
    }
  }
  return node.release();
}

// The types the line being parsed read with its texts when `toks` is its token tuple,
// else null.  The line drops its tokens as read when it is set anew (its tuples
// replaced), so both are checked here, after whatever ran since the parse began.
static const stmtline::TokInfo* TypesAsRead(CPGenParserImpl* self, PyObject* toks) {
  stmtline::CStmtLine* line = self->fLineAsRead;
  // The tuple is compared by identity, since the types belong to its indices. A tuple rewritten by
  // one of the special cases, with entries blanked, is another object and gets null here, so its
  // tokens are typed from their texts.
  if (!line || !stmtline::LineTokTexts(line) || line->fToks != toks) return nullptr;
  return stmtline::LineTokInfo(line);
}

// Whether a token the line reader typed `type` has that kind from its text alone.  Not
// so for error tokens, f-string parts, the generic operator type, the keyword types of
// async and await, type comments and the markers; nor for a text starting with '<',
// which the reader's placeholders (`<name>`, `<indent>`) and error texts do, typed as
// what they stand for.
static bool TypeIsTheTextsKind(int type, PyObject* text) {
  const bool typed = (type >= tokstep::kTokenId_NAME && type <= tokstep::kTokenId_STRING) ||
                     (type >= tokstep::kTokenId_LPAR && type <= tokstep::kTokenId_COLONEQUAL) ||
                     type == tokstep::kTokenId_COMMENT || type == tokstep::kTokenId_BACKSLASH;
  return typed && PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) != '<';
}

// Makes one logical line acceptable to a grammar whose start is a whole file. Tokens are fed with
// their index as context, a line that can't stand alone gets made-up tokens before or after it,
// and the statement is cut out of the result. So "else:" is parsed as "if 0: pass", a newline,
// then "else: pass". Returns None for an empty tuple or a result that is not one statement.
PyObject* Parser_ParseToksToNodeImpl(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                     PyObject* positions) {
  if (self->_fParser == Py_None || self->_fNodeFactory == Py_None) {
    PyErr_SetNone(PyExc_AssertionError);  // a parser whose construction did not finish
    return nullptr;
  }
  // When set, async and await are typed as keywords wherever they stand in the line. When not,
  // async is a keyword merely as the first token before def, and await stays a name.
  const int async_kw = self->_fAsyncAlwaysKeyword || in_async_def;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  if (n == 0) Py_RETURN_NONE;
  llparse::Parser* p = LLParserOf(self);
  Ref start(PyLong_FromLong(self->_fFileInputNumber));
  if (!start) return nullptr;
  // Starts a new parse with file_input as the goal, so this has to come before the first token,
  // made-up ones included. What an earlier parse that ended in an error left behind is not carried
  // on from here.
  Ref setup(p->vtab->setup(p, start.get()));
  if (!setup) return nullptr;
  struct CutArmed {  // for this parse only: a converter call of any other ends as made
    CPGenParserImpl* self;
    ~CutArmed() { self->fRootCut = CPGenParserImpl::kRootKept; }
  } armed{self};
  self->fRootCut = CPGenParserImpl::kRootToCut;
  PyObject* first = nullptr;  // borrowed from toks, or a made-up text held in first_held
  Ref first_held;
  // The type of the last token of the line fed by the main path, which tells after the loop
  // whether the line ended in a colon and still needs a body. Made-up tokens don't count, nor do
  // dropped comments and continuations.
  int last = -1;
  bool decorator = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    if (tok == Py_None) continue;
    // Looked up for each token: feeding the last one may have run code that set the line anew.
    const stmtline::TokInfo* as_read = TypesAsRead(self, toks);
    int t = as_read && TypeIsTheTextsKind(as_read[i].type, tok) ? as_read[i].type
                                                                : TokenType(tok);
    if (t == -2) return nullptr;
    // The index in toks serves as the context of each leaf, so a node can be traced back to its
    // token. That is why the special cases blank entries with None and keep the length of the
    // tuple.
    Ref ctx(PyLong_FromSsize_t(i));
    if (!ctx) return nullptr;
    Ref fed = Ref::borrow(tok);
    bool feed_now = false;
    if (!first && t == kTokName) {
      // An elif line is parsed as an if statement by swapping the text, and the leaf carries "if"
      // as well. No if branch has to be made up before it, unlike for else.
      if (TextIs(tok, "elif")) {
        fed = Ref::borrow(S.kw_if);
      } else if (TextIs(tok, "except") || TextIs(tok, "finally")) {
        // An except or finally clause needs a try before it, so "try: pass" and a newline are fed
        // first. The variable first becomes the clause's own keyword, not the made-up try, so the
        // finally tail after the loop is not added to these lines.
        if (AddMadeUp(self,
                      {{kTokName, S.kw_try}, {kTokColon, S.colon}, {kTokName, S.kw_pass},
                       {kTokNewline, S.newline}},
                      ctx.get()) < 0) {
          return nullptr;
        }
      } else if (TextIs(tok, "else")) {
        // An else clause is hung on "if 0: pass". The made-up tokens take the context of the else
        // token itself, so their contexts still point into the line.
        if (AddMadeUp(self,
                      {{kTokName, S.kw_if}, {kTokNumber, S.zero}, {kTokColon, S.colon},
                       {kTokName, S.kw_pass}, {kTokNewline, S.newline}},
                      ctx.get()) < 0) {
          return nullptr;
        }
      } else if (TextIs(tok, "async") && !async_kw) {
        Ref next(NextNonRemovedTokenInTuple(toks, i));
        if (!next) return nullptr;
        // Before async was reserved it could be an ordinary name, so it becomes the keyword type
        // just when def follows. In "async = 1" the next token is "=" and the type stays a name.
        if (TextIs(next.get(), "def")) t = kTokAsync;
        feed_now = true;
      }
    } else if (!first && t == kTokAt) {
      // Counts only for an "@" that starts the line; in "a @ b" the first token is already set by
      // then, and the "@" is the matrix operator.
      decorator = true;
    }
    if (!feed_now) {
      if (async_kw && t == kTokName) {
        if (TextIs(fed.get(), "async")) {
          t = kTokAsync;
        } else if (TextIs(fed.get(), "await")) {
          t = kTokAwait;
        }
      } else if (t == kTokEllipsis && !self->base.fPy3) {
        // The grammar without Python 3 syntax has no ellipsis token, so three dots are fed with
        // the same context. The continue below bypasses the end of the loop body, which is why
        // first has to be set here too.
        if (AddMadeUp(self, {{kTokDot, S.dot}, {kTokDot, S.dot}, {kTokDot, S.dot}}, ctx.get()) <
            0) {
          return nullptr;
        }
        if (!first) first = tok;
        continue;
      } else if (t == kTokComment) {
        continue;
      } else if (t == kTokBackslash) {
        // A continuation backslash is dropped, as the grammar has no place for it. One whose next
        // token stands on the same row is fed like any other token.
        const int skip = Parser_ShouldSkipSlash(self, i, positions);
        if (skip < 0) return nullptr;
        if (skip) continue;
      }
    }
    if (AddToken(self, t, fed.get(), ctx.get()) < 0) return nullptr;
    last = t;
    if (!first) {
      // The text may be held by nothing but fed, which ends with this iteration, so a reference of
      // its own keeps the borrowed pointer valid for the test on "try" after the loop.
      first_held = fed;
      first = fed.get();
    }
  }
  Ref end_ctx(PyLong_FromSsize_t(n));
  if (!end_ctx) return nullptr;
  // A try statement is not complete without a handler, so "finally: pass" is added on a new line.
  // The body is made up only if the line ended in a colon: "try:" gets "pass" first, while "try:
  // f()" goes straight on to the finally part. The newline that closes the last "pass" is the
  // common one below.
  if (first && TextIs(first, "try")) {
    if (last == kTokColon && AddMadeUp(self, {{kTokName, S.kw_pass}}, end_ctx.get()) < 0) {
      return nullptr;
    }
    if (AddMadeUp(self,
                  {{kTokNewline, S.newline}, {kTokName, S.kw_finally}, {kTokColon, S.colon},
                   {kTokName, S.kw_pass}},
                  end_ctx.get()) < 0) {
      return nullptr;
    }
  } else if (decorator) {
    // Decorators need something to decorate, so "def function(): pass" follows on a new line.
    // TakeStatement removes that definition again and returns the decorators.
    if (AddMadeUp(self,
                  {{kTokNewline, S.newline}, {kTokName, S.kw_def}, {kTokName, S.function},
                   {kTokLpar, S.lpar}, {kTokRpar, S.rpar}, {kTokColon, S.colon},
                   {kTokName, S.kw_pass}},
                  end_ctx.get()) < 0) {
      return nullptr;
    }
  } else if (last == kTokColon) {
    // A header such as "if x:" gets "pass" as its body. "if x: y()" ends in ")" and has its body
    // already.
    if (AddToken(self, kTokName, S.kw_pass, end_ctx.get()) < 0) return nullptr;
  }
  // The tail tokens have n as their context, one past the last index, so a node with that context
  // can be recognized as standing for no token of the line. The end marker is what lets the parser
  // finish file_input.
  if (AddToken(self, kTokNewline, S.newline, end_ctx.get()) < 0 ||
      AddToken(self, kTokEndMarker, Py_None, end_ctx.get()) < 0) {
    return nullptr;
  }
  Ref result(p->vtab->result(p));
  if (!result) return nullptr;
  return TakeStatement(self, result.get(), decorator,
                       self->fRootCut == CPGenParserImpl::kRootCut);
}

// ---------------------------------------------------------------------------
// The forms the grammar tables cannot take: starred prefixes, parenthesized with
// items, except star; match and case headers and type-parameter lists go to their own
// parsers.

constexpr int kMaxStarPassBrackets = 1024;

// Blanks the stars the grammar has no rule for: items inside square brackets, as in x[a, *b],
// where the star at index 4 becomes None and "x[a, b]" is parsed, and a starred annotation of
// *args. If nothing is blanked the same tuple is returned, which lets TypesAsRead recognize it.
// The result keeps its length, so indices still fit the positions.
PyObject* Parser_RemoveSpecialCasedStarPrefixes(CPGenParserImpl* self, PyObject* toks) {
  Py_UCS4 stack[kMaxStarPassBrackets];
  int top = -1;
  Ref copy;  // the list copy, made at the first removal
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    // Brackets and the star are single characters, so longer tokens, "**" among them, are passed
    // over.
    if (tok == Py_None || !PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) != 1) continue;
    const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
    if (c == '*') {
      if (top < 0) continue;
      int remove = 0;
      if (stack[top] == '[') {
        remove = Parser_IsStarExpressionInIndex(self, toks, i);
      } else if (top == 0 && stack[0] == '(') {
        remove = Parser_IsAfterVarArgsArgumentDecl(self, toks, i);
      }
      if (remove < 0) return nullptr;
      if (remove) {
        if (!copy && !(copy = Ref(PySequence_List(toks)))) return nullptr;
        if (PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      // Both this and a closing bracket that doesn't match give back the original tokens, dropping
      // blanks already made: where the nesting can't be followed, the line is parsed as written.
      if (top + 1 >= kMaxStarPassBrackets) return Py_NewRef(toks);
      stack[++top] = c;
    } else if (c == ')' || c == ']' || c == '}') {
      const Py_UCS4 open = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (top < 0 || stack[top] != open) return Py_NewRef(toks);
      --top;
    }
  }
  return copy ? PyList_AsTuple(copy.get()) : Py_NewRef(toks);
}

// `toks` with the items at the given indices removed, as a new tuple.
static PyObject* WithoutItems(PyObject* toks, std::initializer_list<Py_ssize_t> indices) {
  // The entries are set to None, not taken out, so the tuple keeps its length, and the indices
  // used as contexts and for the positions stay right. A negative index is ignored, so a caller
  // may pass -1 for a token that is not there.
  Ref copy(PySequence_List(toks));
  if (!copy) return nullptr;
  for (Py_ssize_t i : indices) {
    if (i >= 0 && PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
  }
  return PyList_AsTuple(copy.get());
}

// Parses "with (a as b,):" as "with a as b:". With the tokens numbered from 0, "(" is at 1, the
// trailing comma at 5, ")" at 6 and ":" at 7, and 1, 5 and 6 are blanked. None means that the line
// has no such form and is to be parsed as it is. The parentheses leave no trace in the tree.
PyObject* Parser_ParseSpecialCaseParenthesizedWith(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t with_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, with_i);
  if (open == -2) return nullptr;
  if (open >= n || !TextIs(PyTuple_GET_ITEM(toks, open), "(")) Py_RETURN_NONE;
  Ref rpar(PyUnicode_FromString(")"));
  if (!rpar) return nullptr;
  const Py_ssize_t close = Parser_NonNestedFindTokenIndex(self, rpar.get(), toks, open + 1, n);
  if (close == -2) return nullptr;
  if (!(open < close && close < n)) Py_RETURN_NONE;
  // Only a header whose parentheses close right before its ':' groups with items;
  // `with (a or b).lock:` and `with (a, b) as c:` keep their meaning.
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, close);
  if (after == -2) return nullptr;
  if (after >= n || !TextIs(PyTuple_GET_ITEM(toks, after), ":")) Py_RETURN_NONE;
  const Py_ssize_t comma = Parser_FindPrevNonSkipIndex(self, toks, close);
  if (comma == -2) return nullptr;
  const bool trailing = comma >= 0 && comma < n && TextIs(PyTuple_GET_ITEM(toks, comma), ",");
  Ref rewritten(WithoutItems(toks, {open, close, trailing ? comma : -1}));
  if (!rewritten) return nullptr;
  return Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions);
}

// Parses "except* E:" as "except E:" by blanking the star, so the tree is that of a plain except
// clause. A star with ":" right after it gives None, and the caller then parses the line with its
// star in place.
PyObject* Parser_ParseSpecialCaseExceptStar(CPGenParserImpl* self, PyObject* toks,
                                            int in_async_def, PyObject* positions,
                                            Py_ssize_t except_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t star = Parser_FindNextNonSkipIndex(self, toks, except_i);
  if (star == -2) return nullptr;
  if (star >= n || !TextIs(PyTuple_GET_ITEM(toks, star), "*")) Py_RETURN_NONE;
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, star);
  if (after == -2) return nullptr;
  if (after >= n || TextIs(PyTuple_GET_ITEM(toks, after), ":")) Py_RETURN_NONE;
  Ref rewritten(WithoutItems(toks, {star}));
  if (!rewritten) return nullptr;
  return Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions);
}

// ---------------------------------------------------------------------------
// Type-parameter lists of generic classes and functions, and type alias statements.

static int IsNameToken(PyObject* tok) {
  // 1 for a name token, 0 for another, -2 on error. A blanked entry is no name. Keywords are name
  // tokens here too, as TokenType goes by the token kind and not by the grammar's keywords.
  if (tok == Py_None) return 0;
  const int t = TokenType(tok);
  return t == -2 ? -2 : t == kTokName;
}

static inline bool InRange(Py_ssize_t i, Py_ssize_t n) { return i >= 0 && i < n; }

static PyObject* RaiseParseErrorAt(CPGenParserImpl* self, Py_ssize_t i) {
  Ref ctx(PyLong_FromSsize_t(i));
  if (!ctx) return nullptr;
  return Parser_RaiseParseError(self, ctx.get());
}

// A node made by its class alone, without a class record.
PyObject* NewPseudoNode(PyTypeObject* type, PyObject* children) {
  Ref node(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
  if (!node) return nullptr;
  extkit::SetField(AsNode(node.get())->fChildren, children);
  return node.release();
}

// Parses the tokens [start_i, end_i) as a line of their own by cutting the tuple at end_i and
// blanking what stands before start_i. Leaves thus keep their index in the whole line: in "class
// C[T: int]:" the bound is the range [5, 6), and its leaf gets context 5, not 0. An empty range is
// a parse error or None, as raise_parse_errors says.
PyObject* Parser_ParseSliceOfToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t start_i,
                                        Py_ssize_t end_i, int raise_parse_errors) {
  if (start_i >= end_i) {
    if (raise_parse_errors) return RaiseParseErrorAt(self, start_i);
    Py_RETURN_NONE;
  }
  Ref slice(PyTuple_GetSlice(toks, 0, end_i));
  if (!slice) return nullptr;
  Ref list(PySequence_List(slice.get()));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < start_i && i < PyList_GET_SIZE(list.get()); ++i) {
    if (PyList_SetItem(list.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
  }
  Ref slice_toks(PyList_AsTuple(list.get()));
  if (!slice_toks) return nullptr;
  Ref slice_positions = Ref::borrow(Py_None);
  if (positions != Py_None) {
    slice_positions = Ref(PySequence_GetSlice(positions, 0, end_i));
    if (!slice_positions) return nullptr;
    if (!PyTuple_Check(slice_positions.get())) {
      slice_positions = Ref(PySequence_Tuple(slice_positions.get()));
      if (!slice_positions) return nullptr;
    }
  }
  // Goes through the parser's table to the full parse, so that special cases and star handling
  // apply to the slice as well.
  PyObject* node = ParserOps(self)->ParseToksToNode(self, slice_toks.get(), in_async_def,
                                                    slice_positions.get());
  // With raise_parse_errors off, a ParseError becomes None; other exceptions, such as a lack of
  // memory, still reach the caller.
  if (!node && !raise_parse_errors) {
    PyObject* parse_error = ParseErrorType();
    if (parse_error && PyErr_ExceptionMatches(parse_error)) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
  }
  return node;
}

// Builds one parameter from [start_i, end_i): an optional * or **, a name, an optional ":" with a
// bound and an optional "=" with a default. For T at 3, ":" at 4, int at 5, "=" at 6 and str at 7,
// with end_i 8, the bound is [5, 6) and the default [7, 8). The node's children are these parts in
// that order. An empty range gives None.
PyObject* Parser_CreateSingleTypeParameterNode(CPGenParserImpl* self, PyObject* toks,
                                               int in_async_def, PyObject* positions,
                                               Py_ssize_t start_i, Py_ssize_t end_i,
                                               int raise_parse_errors) {
  if (start_i >= end_i) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  CNodeFactory* factory = FactoryOf(self);
  PyObject* first = PyTuple_GET_ITEM(toks, start_i);
  Ref prefix;
  Py_ssize_t name = start_i;
  int is_name = IsNameToken(first);
  if (is_name < 0) return nullptr;
  if (!is_name && (TextIs(first, "*") || TextIs(first, "**"))) {
    Ref ctx(PyLong_FromSsize_t(start_i));
    if (!ctx) return nullptr;
    prefix = Ref(Factory_CreateOperatorNode(factory, first, ctx.get()));
    if (!prefix) return nullptr;
    name = Parser_FindNextNonSkipIndex(self, toks, start_i);
    if (name == -2) return nullptr;
    if (!InRange(name, n)) {
      if (raise_parse_errors) return RaiseParseErrorAt(self, -1);
      Py_RETURN_NONE;
    }
    is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
    if (is_name < 0) return nullptr;
  }
  if (!is_name) {
    if (raise_parse_errors) return RaiseParseErrorAt(self, start_i);
    Py_RETURN_NONE;
  }
  const Py_ssize_t after = Parser_FindNextNonSkipIndex(self, toks, name);
  if (after == -2) return nullptr;
  Ref colon, spec, equals, dflt;
  // Without a bound, the token after the name has to be the "=" or the end of the parameter. With
  // one, the search below moves eq to the "=" outside brackets, or to end_i if there is none, so
  // that the bound runs up to it.
  Py_ssize_t eq = after;
  if (after < end_i && TextIs(PyTuple_GET_ITEM(toks, after), ":")) {
    stmtline::NonNestedFindTokenIndexArgs find;
    find.n = 2;
    find.start_i = after;
    find.end_i = end_i;
    Ref equal_text(PyUnicode_FromString("="));
    if (!equal_text) return nullptr;
    eq = gFunctions.NonNestedFindTokenIndex(equal_text.get(), toks, &find);
    if (eq == -2) return nullptr;
    if (eq == -1) eq = end_i;
    Ref ctx(PyLong_FromSsize_t(after));
    if (!ctx) return nullptr;
    colon = Ref(Factory_CreateOperatorNode(factory, PyTuple_GET_ITEM(toks, after), ctx.get()));
    if (!colon) return nullptr;
    spec = Ref(Parser_ParseSliceOfToksToNode(self, toks, in_async_def, positions, after + 1, eq,
                                             raise_parse_errors));
    if (!spec) return nullptr;
  }
  if (eq != end_i) {
    if (!InRange(eq, n) || !TextIs(PyTuple_GET_ITEM(toks, eq), "=")) {
      return RaiseParseErrorAt(self, eq);
    }
    Ref ctx(PyLong_FromSsize_t(eq));
    if (!ctx) return nullptr;
    equals = Ref(Factory_CreateOperatorNode(factory, PyTuple_GET_ITEM(toks, eq), ctx.get()));
    if (!equals) return nullptr;
    dflt = Ref(Parser_ParseSliceOfToksToNode(self, toks, in_async_def, positions, eq + 1, end_i,
                                             raise_parse_errors));
    if (!dflt) return nullptr;
  }
  Ref name_ctx(PyLong_FromSsize_t(name));
  if (!name_ctx) return nullptr;
  Ref name_node(Factory_NewNameNode(factory, PyTuple_GET_ITEM(toks, name), name_ctx.get()));
  if (!name_node) return nullptr;
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  if (prefix && prefix.get() != Py_None && PyList_Append(children.get(), prefix.get()) < 0) {
    return nullptr;
  }
  if (PyList_Append(children.get(), name_node.get()) < 0) return nullptr;
  // The colon goes in together with its bound: a bound that could not be parsed leaves both out,
  // so no colon stands alone in the list. The same holds for "=" and the default below.
  if (spec && spec.get() != Py_None) {
    if (PyList_Append(children.get(), colon.get()) < 0 ||
        PyList_Append(children.get(), spec.get()) < 0) {
      return nullptr;
    }
  }
  if (equals && equals.get() != Py_None && dflt && dflt.get() != Py_None) {
    if (PyList_Append(children.get(), equals.get()) < 0 ||
        PyList_Append(children.get(), dflt.get()) < 0) {
      return nullptr;
    }
  }
  return NewPseudoNode(&gTypeParameterType, children.get());
}

// Splits what stands between the square brackets at commas outside nested brackets, so the comma
// in "T: (int, str)" does not end a parameter. In "[T, U,]" with "[" at 2 the pieces end at 4 and
// 6; then i is 7, the closing bracket, and the loop ends, so a trailing comma adds nothing. Empty
// pieces give None and are left out.
PyObject* Parser_NodesForTypeParameters(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                        PyObject* positions, Py_ssize_t lsqb_i,
                                        Py_ssize_t rsqb_i, int raise_parse_errors) {
  Ref nodes(PyList_New(0));
  Ref comma(PyUnicode_FromString(","));
  if (!nodes || !comma) return nullptr;
  Py_ssize_t i = lsqb_i + 1;
  while (i < rsqb_i) {
    Py_ssize_t end = Parser_NonNestedFindTokenIndex(self, comma.get(), toks, i, rsqb_i);
    if (end == -2) return nullptr;
    if (end == -1) end = rsqb_i;
    Ref node(Parser_CreateSingleTypeParameterNode(self, toks, in_async_def, positions, i, end,
                                                  raise_parse_errors));
    if (!node) return nullptr;
    if (node.get() != Py_None && PyList_Append(nodes.get(), node.get()) < 0) return nullptr;
    i = end + 1;
  }
  return nodes.release();
}

// Parses the type parameters apart from the rest of the statement, which is then parsed with them
// blanked: "class C[T](B):" as "class C(B):". first_tok_i is the def, also after async. None means
// that the line is no such form. The parameters are read from orig_toks, where "*Ts" still has its
// star; the indices fit both tuples, as the star pass keeps the length.
PyObject* Parser_ParseSpecialCaseWithTypeParameter(CPGenParserImpl* self, PyObject* toks,
                                                   int in_async_def, PyObject* positions,
                                                   Py_ssize_t first_tok_i, PyObject* orig_toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const bool is_type = TextIs(PyTuple_GET_ITEM(toks, first_tok_i), "type");
  const Py_ssize_t name = Parser_FindNextNonSkipIndex(self, toks, first_tok_i);
  if (name == -2) return nullptr;
  if (!InRange(name, n)) Py_RETURN_NONE;
  const int is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
  if (is_name < 0) return nullptr;
  if (!is_name) Py_RETURN_NONE;
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, name);
  if (open == -2) return nullptr;
  if (!InRange(open, n)) Py_RETURN_NONE;
  Ref params;
  Py_ssize_t close = -1;
  if (TextIs(PyTuple_GET_ITEM(toks, open), "[")) {
    Ref rsqb(PyUnicode_FromString("]"));
    if (!rsqb) return nullptr;
    close = Parser_NonNestedFindTokenIndex(self, rsqb.get(), toks, open + 1, n);
    if (close == -2) return nullptr;
    if (!InRange(close, n)) return RaiseParseErrorAt(self, open);
    params = Ref(Parser_NodesForTypeParameters(self, orig_toks, in_async_def, positions, open,
                                               close, 1));
    if (!params) return nullptr;
  }
  // A class or def without "[" needs nothing special. A type statement goes on, since its first
  // word has to be blanked whether it has parameters or not.
  if (!params && !is_type) Py_RETURN_NONE;
  Ref copy(PySequence_List(toks));
  if (!copy) return nullptr;
  if (is_type && PyList_SetItem(copy.get(), first_tok_i, Py_NewRef(Py_None)) < 0) return nullptr;
  if (params) {
    for (Py_ssize_t i = open; i <= close; ++i) {
      if (PyList_SetItem(copy.get(), i, Py_NewRef(Py_None)) < 0) return nullptr;
    }
  }
  Ref rewritten(PyList_AsTuple(copy.get()));
  if (!rewritten) return nullptr;
  Ref stmt(Parser_ParseToksToNodeImpl(self, rewritten.get(), in_async_def, positions));
  if (!stmt) return nullptr;
  if (is_type) {
    if (stmt.get() == Py_None) Py_RETURN_NONE;
    CNode* s = AsNode(stmt.get());
    // "type X = int" was parsed as "X = int", so an alias has to come out as exactly a name, "="
    // and a value. "type X = Y = int" gives more than three children, so the tree is discarded and
    // None tells the caller to parse the line plainly.
    const bool alias_shape =
        PyObject_TypeCheck(stmt.get(), &gExprStmtType) && s->fChildren != Py_None &&
        PyList_GET_SIZE(s->fChildren) == 3 &&
        PyObject_TypeCheck(PyList_GET_ITEM(s->fChildren, 0), &gNameLiteralType) &&
        TextIs(AsNode(PyList_GET_ITEM(s->fChildren, 1))->fText, "=");
    if (!alias_shape) {
      Ref d(Parser_DiscardNode(self, stmt.get()));
      if (!d) return nullptr;
      Py_RETURN_NONE;
    }
    // The list is taken off the statement before the statement is discarded, so that the name, "="
    // and value don't go to the pools but serve the alias node.
    Ref children = Ref::borrow(s->fChildren);
    extkit::SetField(s->fChildren, Py_None);
    Ref d(Parser_DiscardNode(self, stmt.get()));
    if (!d) return nullptr;
    if (params) {
      // An empty slice at index 1 is replaced, which inserts the parameters between the name and
      // "=": name, T, U, "=", value.
      if (PyList_SetSlice(children.get(), 1, 1, params.get()) < 0) return nullptr;
    }
    return NewPseudoNode(&gTypeAliasStmtType, children.get());
  }
  // Here params can't be null, as a class or def without them has returned above. The parameters
  // come first and the statement last in the node's children.
  if (PyList_Append(params.get(), stmt.get()) < 0) return nullptr;
  return NewPseudoNode(&gWithTypeParametersType, params.get());
}

// Returns just the parameter nodes of a type, class or def line, without parsing the rest. A line
// without parameters gives an empty list, not None. Bounds and defaults that don't parse are left
// out, since raise_parse_errors is 0, but an unclosed "[" is a parse error.
PyObject* Parser_GetTypeParameterNodes(CPGenParserImpl* self, PyObject* toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  Py_ssize_t i = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (i == -2) return nullptr;
  if (!InRange(i, n)) return PyList_New(0);
  if (TextIs(PyTuple_GET_ITEM(toks, i), "async")) {
    i = Parser_FindNextNonSkipIndex(self, toks, i);
    if (i == -2) return nullptr;
    if (!InRange(i, n)) return PyList_New(0);
  }
  PyObject* kw = PyTuple_GET_ITEM(toks, i);
  if (!TextIs(kw, "type") && !TextIs(kw, "class") && !TextIs(kw, "def")) return PyList_New(0);
  const Py_ssize_t name = Parser_FindNextNonSkipIndex(self, toks, i);
  if (name == -2) return nullptr;
  if (!InRange(name, n)) return PyList_New(0);
  const int is_name = IsNameToken(PyTuple_GET_ITEM(toks, name));
  if (is_name < 0) return nullptr;
  if (!is_name) return PyList_New(0);
  const Py_ssize_t open = Parser_FindNextNonSkipIndex(self, toks, name);
  if (open == -2) return nullptr;
  if (!InRange(open, n) || !TextIs(PyTuple_GET_ITEM(toks, open), "[")) return PyList_New(0);
  Ref rsqb(PyUnicode_FromString("]"));
  if (!rsqb) return nullptr;
  const Py_ssize_t close = Parser_NonNestedFindTokenIndex(self, rsqb.get(), toks, open + 1, n);
  if (close == -2) return nullptr;
  if (!InRange(close, n)) return RaiseParseErrorAt(self, open);
  return Parser_NodesForTypeParameters(self, toks, 0, Py_None, open, close, 0);
}

static inline CPGenParserImpl* DriverOf(MCP* self) {
  return reinterpret_cast<CPGenParserImpl*>(self->_fPGenParser);
}

// The token at i of the current line (borrowed), or null with an IndexError.
static PyObject* McTok(MCP* self, Py_ssize_t i) {
  if (i < 0 || i >= PyTuple_GET_SIZE(self->_fToks)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(self->_fToks, i);
}

static int McTokIs(MCP* self, Py_ssize_t i, const char* text) {
  PyObject* tok = McTok(self, i);
  if (!tok) return -1;
  return TextIs(tok, text);
}

// An error is -2 here and -1 in McTokIs, because -1 is what TokenType gives for a text of no known
// type.
static int McTokType(MCP* self, Py_ssize_t i) {
  PyObject* tok = McTok(self, i);
  if (!tok) return -2;
  return TokenType(tok);
}

// The shared search over the current line, with end_i clamped to its length. It gives -1 when
// nothing is found, so callers test for -2 first and then for a negative index.
Py_ssize_t Mc_NonNestedFindTokenIndex(MCP* self, PyObject* search_tok, Py_ssize_t start_i,
                                      Py_ssize_t end_i) {
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  return Parser_NonNestedFindTokenIndex(DriverOf(self), search_tok, self->_fToks, start_i,
                                        end_i < n ? end_i : n);
}

static Py_ssize_t McFind(MCP* self, const char* text, Py_ssize_t start_i, Py_ssize_t end_i) {
  Ref t(PyUnicode_FromString(text));
  if (!t) return -2;
  return Mc_NonNestedFindTokenIndex(self, t.get(), start_i, end_i);
}

// Makes the exception without raising it; McRaiseAt raises it. The position is read with an
// unchecked macro, which relies on McParseFramed having required a position for each token.
PyObject* Mc_ParseExceptionAt(MCP* self, Py_ssize_t error_i) {
  PyObject* type = ParseErrorType();
  if (!type) return nullptr;
  PyObject* tok = McTok(self, error_i);
  if (!tok) return nullptr;
  return PyObject_CallFunction(type, "siOO", "Invalid syntax", 0, tok,
                               PyTuple_GET_ITEM(self->_fPositions, error_i));
}

static PyObject* McRaiseAt(MCP* self, Py_ssize_t i) {
  Ref exc(Mc_ParseExceptionAt(self, i));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

// Makes the leaf of one token with the token's position as its context, whereas leaves from
// Parser_ParseToksToNodeImpl have the token's index. A case statement with a guard holds both
// sorts, so code that reads contexts has to expect either.
PyObject* Mc_TokNode(MCP* self, Py_ssize_t tok_i) {
  PyObject* tok = McTok(self, tok_i);
  if (!tok) return nullptr;
  if (tok_i >= PyTuple_GET_SIZE(self->_fPositions)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  PyObject* pos = PyTuple_GET_ITEM(self->_fPositions, tok_i);
  const int t = TokenType(tok);
  if (t == -2) return nullptr;
  auto* factory = reinterpret_cast<CNodeFactory*>(self->_fNodeFactory);
  if (t == kTokName) {
    const int kw = IsKeyword(factory, tok);
    if (kw < 0) return nullptr;
    if (kw) return Factory_NewKeywordNode(factory, tok, pos);
  }
  return Factory_ConvertSingleNode(factory, t, tok, pos, nullptr);
}

// A pattern node of `type` over `children`.
static PyObject* McNode(PyTypeObject* type, PyObject* children) { return NewPseudoNode(type, children); }

// Takes over the reference to the item and accepts null, so a call that makes a node can stand
// directly as the argument. False covers both a node that could not be made and a failed append;
// in either case the exception is set.
static bool Append(PyObject* list, PyObject* item_owned) {
  Ref item(item_owned);
  return item && PyList_Append(list, item.get()) == 0;
}

// Names and dots have to alternate, beginning with a name: in a.b.c the offsets 0, 2 and 4 are
// names, 1 and 3 dots. That makes the number of tokens odd, so "a." with two tokens passes the
// loop but is refused below, with the error at its last token.
PyObject* Mc_NodeForDottedNameValue(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  for (Py_ssize_t i = s; i < e; ++i) {
    const int t = McTokType(self, i);
    if (t == -2) return nullptr;
    if (t != ((i - s) % 2 == 0 ? kTokName : kTokDot)) return McRaiseAt(self, i);
    if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
  }
  if (s >= e || (e - s) % 2 == 0) return McRaiseAt(self, e - 1);
  return McNode(&gExpressionType, children.get());
}

// An optional sign and a number, then optionally "+" or "-" and a second number for complex
// values. For "-1+2j" at 1 to 4, the sign moves i to 2, the operator is at 3, the second number at
// 4 and next becomes 5, which must equal e. The look at i + 1 needs a token after the number; in a
// case line there is at least the ":".
PyObject* Mc_NodeForNumberPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  Ref children(PyList_New(0));
  if (!children) return nullptr;
  Py_ssize_t i = s;
  int sign = McTokIs(self, i, "+");
  if (sign == 0) sign = McTokIs(self, i, "-");
  if (sign < 0) return nullptr;
  if (sign) {
    if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
    ++i;
  }
  int t = McTokType(self, i);
  if (t == -2) return nullptr;
  if (t != kTokNumber) return McRaiseAt(self, i);
  if (!Append(children.get(), Mc_TokNode(self, i))) return nullptr;
  Py_ssize_t next = i + 1;
  int op = McTokIs(self, i + 1, "+");
  if (op == 0) op = McTokIs(self, i + 1, "-");
  if (op < 0) return nullptr;
  if (op) {
    if (!Append(children.get(), Mc_TokNode(self, i + 1))) return nullptr;
    t = McTokType(self, i + 2);
    if (t == -2) return nullptr;
    if (t != kTokNumber) return McRaiseAt(self, i + 2);
    if (!Append(children.get(), Mc_TokNode(self, i + 2))) return nullptr;
    next = i + 3;
  }
  if (next != e) return McRaiseAt(self, next);
  return McNode(&gPatternNodeType, children.get());
}

static PyObject* Mc_NodeForPattern(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok);

// Handles [ ] and ( ) alike. The children are the opening bracket, the elements with the commas
// between them and the closing bracket. A trailing comma needs no special case: after it cur is e
// - 1 and the loop ends. Without a further comma the element runs to e - 1. Each element may have
// an as clause of its own.
PyObject* Mc_NodeForSequencePattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  if (s + 1 >= e) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, s))) return nullptr;
  Py_ssize_t cur = s + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e - 1);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    if (!Append(children.get(), Mc_NodeForPattern(self, cur, end, 1))) return nullptr;
    if (comma >= 0 && !Append(children.get(), Mc_TokNode(self, comma))) return nullptr;
    cur = end + 1;
  }
  // The closing bracket is checked against the opening one after the elements are parsed, so an
  // error inside an element is reported before a wrong bracket.
  const int square = McTokIs(self, s, "[");
  if (square < 0) return nullptr;
  const int closed = McTokIs(self, e - 1, square ? "]" : ")");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  if (!Append(children.get(), Mc_TokNode(self, e - 1))) return nullptr;
  return McNode(&gSequencePatternNodeType, children.get());
}

// Each item is a key pattern, a colon and a value pattern, or "**" and a name. The searches for
// "," and ":" pass over nested brackets, so a value that is itself a mapping does not split the
// item.
PyObject* Mc_NodeForMappingPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  if (s + 1 >= e) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, s))) return nullptr;
  Py_ssize_t cur = s + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e - 1);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    const Py_ssize_t colon = McFind(self, ":", cur, e - 1);
    if (colon == -2) return nullptr;
    if (colon >= 0) {
      if (!Append(children.get(), Mc_NodeForPattern(self, cur, colon, 1)) ||
          !Append(children.get(), Mc_TokNode(self, colon)) ||
          !Append(children.get(), Mc_NodeForPattern(self, colon + 1, end, 1))) {
        return nullptr;
      }
    } else {
      const int rest = McTokIs(self, cur, "**");
      if (rest < 0) return nullptr;
      if (!rest) return McRaiseAt(self, cur);
      if (!Append(children.get(), Mc_TokNode(self, cur)) ||
          !Append(children.get(), Mc_NodeForPattern(self, cur + 1, end, 1))) {
        return nullptr;
      }
    }
    cur = end + 1;
  }
  const int closed = McTokIs(self, e - 1, "}");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  if (!Append(children.get(), Mc_TokNode(self, e - 1))) return nullptr;
  return McNode(&gMappingPatternNodeType, children.get());
}

// Splits "a.B(x, y=1)" at the first "(" into a dotted name and its arguments. An argument with "="
// becomes a node of its own with the name, the "=" and the pattern; one without is a plain
// pattern. An empty argument list skips the loop.
PyObject* Mc_NodeForClassPattern(MCP* self, Py_ssize_t s, Py_ssize_t e) {
  const Py_ssize_t lpar = McFind(self, "(", s, e);
  if (lpar == -2) return nullptr;
  if (lpar < 0) return McRaiseAt(self, s);
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_NodeForDottedNameValue(self, s, lpar)) ||
      !Append(children.get(), Mc_TokNode(self, lpar))) {
    return nullptr;
  }
  Py_ssize_t cur = lpar + 1;
  while (cur < e - 1) {
    const Py_ssize_t comma = McFind(self, ",", cur, e);
    if (comma == -2) return nullptr;
    const Py_ssize_t end = comma >= 0 ? comma : e - 1;
    const Py_ssize_t eq = McFind(self, "=", cur, end);
    if (eq == -2) return nullptr;
    Ref arg;
    if (eq < 0) {
      arg = Ref(Mc_NodeForPattern(self, cur, end, 1));
      if (!arg) return nullptr;
    } else {
      // The part before "=" must be one single token, so the "=" has to come right after cur. For
      // "y=1" at 5 to 7, cur is 5 and eq 6.
      if (eq != cur + 1) return McRaiseAt(self, eq);
      Ref parts(PyList_New(0));
      if (!parts || !Append(parts.get(), Mc_TokNode(self, cur)) ||
          !Append(parts.get(), Mc_TokNode(self, eq)) ||
          !Append(parts.get(), Mc_NodeForPattern(self, eq + 1, end, 1))) {
        return nullptr;
      }
      arg = Ref(McNode(&gClassArgumentPatternNodeType, parts.get()));
      if (!arg) return nullptr;
    }
    if (PyList_Append(children.get(), arg.get()) < 0) return nullptr;
    if (comma >= 0 && !Append(children.get(), Mc_TokNode(self, comma))) return nullptr;
    cur = end + 1;
  }
  const int closed = McTokIs(self, e - 1, ")");
  if (closed < 0) return nullptr;
  if (!closed) return McRaiseAt(self, e - 1);
  return McNode(&gClassPatternNodeType, children.get());
}

// A pattern takes one call per level of nesting, each scanning its own range: a bound on
// the levels bounds both the stack and the scans (to the bound times the line's length).
// Each level adds a level of nodes, and the walk of a case line stops at 40 levels with
// its depth record, so the part of a pattern past the bound is never walked: it stands
// as a pattern node of its first token, which keeps the tree, and the line's record,
// as they were.  The deepest pattern of the standard library nests 5 levels.
constexpr int kMaxPatternDepth = 200;
// Counts the levels open on this thread, across all match and case parsers on it.
// Mc_NodeForPattern raises and lowers it around one call; failures come back as null, so it is
// lowered on that path too and returns to 0 for the next line.
thread_local int tPatternDepth = 0;

static PyObject* Mc_NodeForPatternAtDepth(MCP* self, Py_ssize_t s, Py_ssize_t e,
                                          int as_clause_ok);

static PyObject* Mc_NodeForPattern(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok) {
  if (tPatternDepth >= kMaxPatternDepth) {
    Ref children(PyList_New(0));
    if (!children || !Append(children.get(), Mc_TokNode(self, s))) return nullptr;
    return McNode(&gPatternNodeType, children.get());
  }
  ++tPatternDepth;
  PyObject* node = Mc_NodeForPatternAtDepth(self, s, e, as_clause_ok);
  --tPatternDepth;
  return node;
}

// The tests go from the loosest binding to the tightest: first a closing as clause, then
// alternatives with "|", then brackets, and last single tokens, numbers, names and stars. Changing
// the order changes the meaning: "a | b as c" names the whole alternative because as is tested
// first.
static PyObject* Mc_NodeForPatternAtDepth(MCP* self, Py_ssize_t s, Py_ssize_t e,
                                          int as_clause_ok) {
  PyObject* tok = McTok(self, s);
  if (!tok) return nullptr;
  const int ttype = TokenType(tok);
  if (ttype == -2) return nullptr;
  // An as clause is the last two tokens, so there must be at least three and "as" is looked for at
  // e - 2. The pattern before it is parsed with as_clause_ok 0, so in "x as y as z" the inner "x
  // as y" is not taken as another clause but ends in a syntax error.
  if (as_clause_ok && s + 2 < e) {
    const int is_as = McTokIs(self, e - 2, "as");
    if (is_as < 0) return nullptr;
    if (is_as) {
      Ref sub(Mc_NodeForPattern(self, s, e - 2, 0));
      if (!sub) return nullptr;
      const int t = McTokType(self, e - 1);
      if (t == -2) return nullptr;
      if (t != kTokName) return McRaiseAt(self, e - 1);
      Ref children(PyList_New(0));
      if (!children || PyList_Append(children.get(), sub.get()) < 0 ||
          !Append(children.get(), Mc_TokNode(self, e - 2)) ||
          !Append(children.get(), Mc_TokNode(self, e - 1))) {
        return nullptr;
      }
      return McNode(&gPatternNodeType, children.get());
    }
  }
  Py_ssize_t bar = McFind(self, "|", s, e);
  if (bar == -2) return nullptr;
  if (bar >= 0) {
    Ref children(PyList_New(0));
    if (!children) return nullptr;
    Py_ssize_t cur = s;
    // For "1 | 2 | 3" at 1 to 5, the bars are found at 2 and 4; after the second, bar is -1 and
    // the last piece runs to e. Then cur is beyond e and the loop ends. The pieces may not have as
    // clauses without parentheses.
    while (cur < e) {
      const Py_ssize_t end = bar >= 0 ? bar : e;
      if (!Append(children.get(), Mc_NodeForPattern(self, cur, end, 0))) return nullptr;
      if (bar >= 0 && !Append(children.get(), Mc_TokNode(self, bar))) return nullptr;
      cur = end + 1;
      bar = McFind(self, "|", cur, e);
      if (bar == -2) return nullptr;
    }
    return McNode(&gPatternNodeType, children.get());
  }
  if (TextIs(tok, "[")) return Mc_NodeForSequencePattern(self, s, e);
  if (TextIs(tok, "(")) {
    // A comma outside nested brackets makes the parentheses a sequence; without one they merely
    // group a pattern and are handled further down. So (a, b) is a sequence and (a) a group.
    const Py_ssize_t comma = McFind(self, ",", s + 1, e);
    if (comma == -2) return nullptr;
    if (comma >= 0) return Mc_NodeForSequencePattern(self, s, e);
  }
  if (TextIs(tok, "{")) return Mc_NodeForMappingPattern(self, s, e);
  if (TextIs(tok, "(")) {
    Ref inner(Mc_NodeForPattern(self, s + 1, e - 1, 1));
    if (!inner) return nullptr;
    const int closed = McTokIs(self, e - 1, ")");
    if (closed < 0) return nullptr;
    if (!closed) return McRaiseAt(self, e - 1);
    Ref children(PyList_New(0));
    if (!children || !Append(children.get(), Mc_TokNode(self, s)) ||
        PyList_Append(children.get(), inner.get()) < 0 ||
        !Append(children.get(), Mc_TokNode(self, e - 1))) {
      return nullptr;
    }
    return McNode(&gPatternNodeType, children.get());
  }
  // A single name, number or string is returned as its bare leaf, without a pattern node around
  // it. A name in the grammar's keyword set gets a keyword leaf from Mc_TokNode.
  if (s + 1 == e) {
    if (ttype == kTokName || ttype == kTokNumber || ttype == kTokString) {
      return Mc_TokNode(self, s);
    }
    return McRaiseAt(self, s);
  }
  if (TextIs(tok, "+") || TextIs(tok, "-") || ttype == kTokNumber) {
    return Mc_NodeForNumberPattern(self, s, e);
  }
  if (ttype == kTokName) {
    // A name followed somewhere by "(" is a class pattern; otherwise the whole range has to be a
    // dotted name.
    const Py_ssize_t lpar = McFind(self, "(", s + 1, e);
    if (lpar == -2) return nullptr;
    return lpar >= 0 ? Mc_NodeForClassPattern(self, s, e) : Mc_NodeForDottedNameValue(self, s, e);
  }
  // A star pattern is exactly the star and a name, two tokens. What reaches the end of the
  // function without matching is a syntax error at the first token.
  if (TextIs(tok, "*") && s + 1 < PyTuple_GET_SIZE(self->_fToks) && e == s + 2) {
    const int t = McTokType(self, s + 1);
    if (t == -2) return nullptr;
    if (t == kTokName) {
      Ref children(PyList_New(0));
      if (!children || !Append(children.get(), Mc_TokNode(self, s)) ||
          !Append(children.get(), Mc_TokNode(self, s + 1))) {
        return nullptr;
      }
      return McNode(&gPatternNodeType, children.get());
    }
  }
  return McRaiseAt(self, s);
}

// Drops comments and line continuations from the tokens and the matching entries from the
// positions, so the same index still fits both. The result is a pair, holding the original objects
// if nothing was dropped. Blanked entries are kept; an empty text is an IndexError.
PyObject* Mc_RemoveSkipToks(MCP*, PyObject* toks, PyObject* positions) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  Ref kept_toks(PyList_New(0)), kept_pos(PyList_New(0));
  if (!kept_toks || !kept_pos) return nullptr;
  bool removed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    bool drop = false;
    if (tok != Py_None) {
      Py_UCS4 c;
      if (!FirstCharOf(tok, &c)) return nullptr;
      if (c == '#') {
        drop = true;
      } else if (c == '\\') {
        if (i == n - 1) {
          drop = true;
        } else {
          // The same rule as in Parser_ShouldSkipSlash: the backslash goes if the next token
          // starts on a later row. Here the positions are read without a test for None, so they
          // must be given.
          Ref here(PySequence_GetItem(positions, i));
          if (!here) return nullptr;
          Ref next(PySequence_GetItem(positions, i + 1));
          if (!next) return nullptr;
          Ref r0(PySequence_GetItem(here.get(), 0));
          if (!r0) return nullptr;
          Ref r1(PySequence_GetItem(next.get(), 0));
          if (!r1) return nullptr;
          const int later = PyObject_RichCompareBool(r1.get(), r0.get(), Py_GT);
          if (later < 0) return nullptr;
          drop = later;
        }
      }
    }
    if (drop) {
      removed = true;
      continue;
    }
    Ref pos(PySequence_GetItem(positions, i));
    if (!pos || PyList_Append(kept_toks.get(), tok) < 0 ||
        PyList_Append(kept_pos.get(), pos.get()) < 0) {
      return nullptr;
    }
  }
  if (!removed) return PyTuple_Pack(2, toks, positions);
  Ref t(PyList_AsTuple(kept_toks.get())), p(PyList_AsTuple(kept_pos.get()));
  if (!t || !p) return nullptr;
  return PyTuple_Pack(2, t.get(), p.get());
}

static PyObject* McKind(MCP* self) {
  return gFunctions.FindMatchOrCaseType(self->_fToks, 0, PyTuple_GET_SIZE(self->_fToks));
}

// Parses the subject by writing "(" over the first token and ")" over the last, which turns "match
// x, y:" into "(x, y)", an expression the grammar takes. The line keeps its length, so the indices
// in the contexts hold. Returns None for a line that is no match statement, such as one that uses
// match as a name.
PyObject* Mc_ParseMatchStmtImpl(MCP* self) {
  Ref kind(McKind(self));
  if (!kind) return nullptr;
  if (kind.get() != stmtline::KindObject(stmtline::Kind::kMatch)) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  const Py_ssize_t colon = McFind(self, ":", 1, n);
  if (colon == -2) return nullptr;
  if (colon < 0) Py_RETURN_NONE;
  Ref copy(PySequence_List(self->_fToks));
  if (!copy) return nullptr;
  if (PyList_SetItem(copy.get(), 0, Py_NewRef(S.lpar)) < 0 ||
      PyList_SetItem(copy.get(), n - 1, Py_NewRef(S.rpar)) < 0) {
    return nullptr;
  }
  Ref toks(PyList_AsTuple(copy.get()));
  if (!toks) return nullptr;
  CPGenParserImpl* driver = DriverOf(self);
  // The 1 makes await a keyword in the subject, whichever function the line stands in;
  // McParseSlice does the same for guards and bodies.
  Ref result(Parser_ParseToksToNodeImpl(driver, toks.get(), 1, self->_fPositions));
  if (!result) return nullptr;
  if (result.get() == Py_None) Py_RETURN_NONE;
  Ref subject = result;
  CNode* r = AsNode(result.get());
  // The made-up parentheses are removed from the tree: the middle child is taken out of the list
  // first, so that discarding the rest does not take it along. A result of another shape is used
  // whole as the subject.
  if (r->fChildren != Py_None && PyList_GET_SIZE(r->fChildren) == 3 &&
      TextIs(AsNode(PyList_GET_ITEM(r->fChildren, 0))->fText, "(") &&
      TextIs(AsNode(PyList_GET_ITEM(r->fChildren, 2))->fText, ")")) {
    subject = Ref::borrow(PyList_GET_ITEM(r->fChildren, 1));
    if (PySequence_DelItem(r->fChildren, 1) < 0) return nullptr;
    Ref d(FinishedWithNodeImpl(r, 0));
    if (!d) return nullptr;
  }
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, 0)) ||
      PyList_Append(children.get(), subject.get()) < 0 ||
      !Append(children.get(), Mc_TokNode(self, colon))) {
    return nullptr;
  }
  return NewPseudoNode(&gMatchStmtType, children.get());
}

// The plain parse of the tokens [start, end) of the current line, as a line of their own.
static PyObject* McParseSlice(MCP* self, Py_ssize_t start, Py_ssize_t end) {
  // The slice is a line of its own, so its contexts count from 0 at start and not from the
  // beginning of the case line, in contrast to Parser_ParseSliceOfToksToNode.
  Ref toks(PyTuple_GetSlice(self->_fToks, start, end));
  if (!toks) return nullptr;
  Ref pos(PyTuple_GetSlice(self->_fPositions, start, end));
  if (!pos) return nullptr;
  return Parser_ParseToksToNodeImpl(DriverOf(self), toks.get(), 1, pos.get());
}

// For "case [x] if x > 0: y()" the guard starts at 4 and the colon is at 8. The pattern is [1, 4),
// the guard [4, 9), parsed as the statement "if x > 0:", and the body [9, 12), parsed as a line.
// The node's children are case, pattern, guard if there is one, colon, and body if there is one.
// Colons inside the braces of a mapping are passed over by the search.
PyObject* Mc_ParseCaseStmtImpl(MCP* self) {
  Ref kind(McKind(self));
  if (!kind) return nullptr;
  if (kind.get() != stmtline::KindObject(stmtline::Kind::kCase)) Py_RETURN_NONE;
  const Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  const Py_ssize_t colon = McFind(self, ":", 1, n);
  if (colon == -2) return nullptr;
  if (colon < 0) Py_RETURN_NONE;
  const Py_ssize_t guard_i = McFind(self, "if", 1, colon);
  if (guard_i == -2) return nullptr;
  Ref pattern(Mc_NodeForPattern(self, 1, guard_i >= 0 ? guard_i : colon, 1));
  if (!pattern) return nullptr;
  Ref guard;
  if (guard_i >= 0) {
    guard = Ref(McParseSlice(self, guard_i, colon + 1));
    if (!guard) return nullptr;
  }
  Ref children(PyList_New(0));
  if (!children || !Append(children.get(), Mc_TokNode(self, 0)) ||
      PyList_Append(children.get(), pattern.get()) < 0) {
    return nullptr;
  }
  if (guard && guard.get() != Py_None && PyList_Append(children.get(), guard.get()) < 0) {
    return nullptr;
  }
  if (!Append(children.get(), Mc_TokNode(self, colon))) return nullptr;
  if (colon + 1 < n) {
    if (!Append(children.get(), McParseSlice(self, colon + 1, n))) return nullptr;
  }
  return NewPseudoNode(&gCaseStmtType, children.get());
}

// Sets the cleaned line as the current one, runs impl on it and clears both fields again, on
// failure as well. The Mc_ methods work on these fields instead of taking the line as arguments.
// The impls parse their parts with Parser_ParseToksToNodeImpl, which does not lead back here, so
// the line stays the same while they run.
static PyObject* McParseFramed(MCP* self, PyObject* toks, PyObject* positions,
                        PyObject* (*impl)(MCP*)) {
  // The methods read tokens and positions with unchecked macros, so both have to be tuples and
  // there must be a position for each token before the line is set.
  if (!PyTuple_Check(toks) || !PyTuple_Check(positions) ||
      PyTuple_GET_SIZE(positions) < PyTuple_GET_SIZE(toks)) {
    PyErr_SetString(PyExc_TypeError, "match and case lines need a position for every token");
    return nullptr;
  }
  Ref cleaned(Mc_RemoveSkipToks(self, toks, positions));
  if (!cleaned) return nullptr;
  extkit::SetField(self->_fToks, PyTuple_GET_ITEM(cleaned.get(), 0));
  extkit::SetField(self->_fPositions, PyTuple_GET_ITEM(cleaned.get(), 1));
  PyObject* result = impl(self);
  extkit::SetField(self->_fToks, Py_None);
  extkit::SetField(self->_fPositions, Py_None);
  return result;
}

PyObject* Mc_ParseMatchStmt(MCP* self, PyObject* toks, PyObject* positions) {
  return McParseFramed(self, toks, positions, self->vtab->_ParseMatchStmtImpl);
}

PyObject* Mc_ParseCaseStmt(MCP* self, PyObject* toks, PyObject* positions) {
  if (!extkit::DebugCheck(self->_fToks == Py_None && self->_fPositions == Py_None)) {
    return nullptr;
  }
  return McParseFramed(self, toks, positions, self->vtab->_ParseCaseStmtImpl);
}

PyObject* Mc_NodeForPatternEntry(MCP* self, Py_ssize_t s, Py_ssize_t e, int as_clause_ok) {
  return Mc_NodeForPattern(self, s, e, as_clause_ok);
}

PyObject* Mc_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<MCP*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kMatchCaseStatementParserVtab;
  for (PyObject** f : {&self->_fPGenParser, &self->_fNodeFactory, &self->_fToks,
                       &self->_fPositions}) {
    *f = Py_NewRef(Py_None);
  }
  return reinterpret_cast<PyObject*>(self);
}

// Takes the factory the driver has at this moment. While the driver's factory is None, the leaves
// of a pattern can't be made, so the driver has to create this object after its factory.
static int Mc_Init(MCP* self, PyObject* pgen_parser) {
  extkit::SetField(self->_fPGenParser, pgen_parser);
  extkit::SetField(self->_fNodeFactory,
                   reinterpret_cast<CPGenParserImpl*>(pgen_parser)->_fNodeFactory);
  return 0;
}

initproc Mc_tp_init =
    extkit::Method<Mc_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"pgen_parser", extkit::ConvertibleTo<&gPGenParserImplType>>>::Init<
        "CMatchCaseStatementParser">;

PyMemberDef gMatchCaseStatementParserMembers[] = {
    EXTKIT_READONLY_MEMBER(MCP, _fPGenParser),
    EXTKIT_READONLY_MEMBER(MCP, _fNodeFactory),
    EXTKIT_READONLY_MEMBER(MCP, _fToks),
    EXTKIT_READONLY_MEMBER(MCP, _fPositions),
    {nullptr, 0, 0, 0, nullptr}};

// The Python forms work on the current _fToks and _fPositions.
static bool McHasLine(MCP* self) {
  if (self->_fToks != Py_None && self->_fPositions != Py_None) return true;
  PyErr_SetString(PyExc_TypeError, "no line is being parsed");
  return false;
}

static const CMatchCaseStatementParser_vtab* McOps(MCP* self) { return self->vtab; }

template <auto Member>
inline constexpr auto McEntry = extkit::TableSlotVia<McOps, Member>;

// `Fn` on the current line.
template <auto Fn, class... A>
static PyObject* OnLine(MCP* self, A... args) {
  // Called from Python outside a parse, the fields are None, and the tuple macros would read None
  // as a tuple. The test turns such a call into a TypeError.
  if (!McHasLine(self)) return nullptr;
  return Fn(self, args...);
}

using extkit::Arg;
using extkit::Method;
using M = CMatchCaseStatementParser_vtab;

PyMethodDef gMatchCaseStatementParserMethods[] = {
    Method<McEntry<&M::_RemoveSkipToks>, "_RemoveSkipToks", AsAny,
           Arg<"toks", extkit::Exact<&PyTuple_Type>>, Arg<"positions">>::Def(
        "_RemoveSkipToks(toks, positions)\n--\n\n"
        "The tokens and positions without comments and line continuations."),
    Method<OnLine<McEntry<&M::_ParseMatchStmtImpl>>, "_ParseMatchStmtImpl", AsAny>::NoArgsDef(
        "_ParseMatchStmtImpl()\n--\n\nThe CMatchStmt of the current line, or None."),
    Method<OnLine<McEntry<&M::_ParseCaseStmtImpl>>, "_ParseCaseStmtImpl", AsAny>::NoArgsDef(
        "_ParseCaseStmtImpl()\n--\n\nThe CCaseStmt of the current line, or None."),
    Method<OnLine<Mc_NodeForClassPattern, Py_ssize_t, Py_ssize_t>, "_NodeForClassPattern", AsAny,
           Arg<"start_i">, Arg<"end_i">>::Def(
        "_NodeForClassPattern(start_i, end_i)\n--\n\nA class pattern."),
    Method<OnLine<Mc_NodeForDottedNameValue, Py_ssize_t, Py_ssize_t>, "_NodeForDottedNameValue",
           AsAny, Arg<"start_i">, Arg<"end_i">>::Def(
        "_NodeForDottedNameValue(start_i, end_i)\n--\n\nA dotted value."),
    Method<OnLine<Mc_NodeForNumberPattern, Py_ssize_t, Py_ssize_t>, "_NodeForNumberPattern",
           AsAny, Arg<"start_i">, Arg<"end_i">>::Def(
        "_NodeForNumberPattern(start_i, end_i)\n--\n\nA number pattern."),
    Method<OnLine<Mc_TokNode, Py_ssize_t>, "_TokNode", AsAny, Arg<"tok_i">>::Def(
        "_TokNode(tok_i)\n--\n\nThe leaf of a token."),
    Method<OnLine<Mc_ParseExceptionAt, Py_ssize_t>, "_ParseExceptionAt", AsAny,
           Arg<"error_i">>::Def(
        "_ParseExceptionAt(error_i)\n--\n\n"
        "The parse error for a token, returned, not raised."),
    extkit::kEndMethods};

// Looks at the first token that is no skip token and hands the line to the parser for its form.
// None means that the plain parse is to be used. The words match, case and type may also be
// ordinary names: "match = 1" and "type(x)" come back as None from their parsers and are then
// parsed plainly.
PyObject* Parser_ParseSpecialCases(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                   PyObject* positions, PyObject* orig_toks) {
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  const Py_ssize_t first = Parser_FindNextNonSkipIndex(self, toks, -1);
  if (first == -2) return nullptr;
  if (first >= n) Py_RETURN_NONE;
  PyObject* tok = PyTuple_GET_ITEM(toks, first);
  if (TextIs(tok, "with")) {
    return Parser_ParseSpecialCaseParenthesizedWith(self, toks, in_async_def, positions, first);
  }
  if (TextIs(tok, "match") || TextIs(tok, "case")) {
    // The unstripped tokens: a star pattern such as [a, *rest] keeps its star.
    if (self->_fMatchCaseStatementParser == Py_None) {
      extkit::RaiseNoneAttribute(TextIs(tok, "match") ? "ParseMatchStmt" : "ParseCaseStmt");
      return nullptr;
    }
    auto* mc = reinterpret_cast<CMatchCaseStatementParser*>(self->_fMatchCaseStatementParser);
    return TextIs(tok, "match") ? mc->vtab->ParseMatchStmt(mc, orig_toks, positions)
                                : mc->vtab->ParseCaseStmt(mc, orig_toks, positions);
  }
  if (TextIs(tok, "except")) {
    return Parser_ParseSpecialCaseExceptStar(self, toks, in_async_def, positions, first);
  }
  if (TextIs(tok, "type") || TextIs(tok, "def") || TextIs(tok, "class")) {
    return Parser_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, first,
                                                    orig_toks);
  }
  // After async the def decides, so its index is passed as the first token. Other async statements
  // return None, and so "async with (...)" goes to the plain parse with its parentheses.
  if (TextIs(tok, "async")) {
    const Py_ssize_t second = Parser_FindNextNonSkipIndex(self, toks, first);
    if (second == -2) return nullptr;
    if (second >= n || !TextIs(PyTuple_GET_ITEM(toks, second), "def")) Py_RETURN_NONE;
    return Parser_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, second,
                                                    orig_toks);
  }
  Py_RETURN_NONE;
}

// Three steps: blank the stars the grammar can't take, try the special forms, and parse plainly if
// they gave None. A null from the special forms is an error and ends the parse without a second
// attempt. The special forms also get the original tokens, for the parts where a star has a
// meaning.
PyObject* Parser_ParseToksToNode(CPGenParserImpl* self, PyObject* toks, int in_async_def,
                                 PyObject* positions) {
  Ref stripped(Parser_RemoveSpecialCasedStarPrefixes(self, toks));
  if (!stripped) return nullptr;
  Ref node(Parser_ParseSpecialCases(self, stripped.get(), in_async_def, positions, toks));
  if (!node || node.get() != Py_None) return node.release();
  return Parser_ParseToksToNodeImpl(self, stripped.get(), in_async_def, positions);
}

// The positions a parse of the line reads (borrowed): they tell the rows of a line
// continuation apart and the match and case statements read them; a line that holds
// its tokens as read and has neither is parsed without them (None), so that its
// position tuple is not made.  Null with an exception.
static PyObject* PositionsReadByTheParse(stmtline::CStmtLine* line) {
  PyObject* const* texts = stmtline::LineTokTexts(line);
  if (!texts || line->fPositions) return stmtline::LinePositions(line);
  for (Py_ssize_t i = 0; i < line->fTokenCount; ++i) {
    // The texts of a line as read are str; the three words are ASCII.
    PyObject* text = texts[i];
    if (!PyUnicode_IS_ASCII(text)) continue;
    const std::string_view word(static_cast<const char*>(PyUnicode_DATA(text)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    // The words count anywhere in the line, not just as its first token, so "x.match(y)" makes the
    // positions as well.
    if (word == "\\" || word == "match" || word == "case") return stmtline::LinePositions(line);
  }
  return Py_None;
}

// Parses a logical line and notes it for the time of the call, which lets TypesAsRead reuse the
// types found when the line was read instead of working them out again. The guard object holds a
// reference, so the line lives until the former one is put back.
PyObject* Parser_ParseToNode(CPGenParserImpl* self, PyObject* logical, int in_async_def) {
  if (logical == Py_None) {
    extkit::RaiseNoneAttribute("fToks");
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  PyObject* toks = stmtline::LineToks(line);
  if (!toks) return nullptr;
  PyObject* positions = PositionsReadByTheParse(line);
  if (!positions) return nullptr;
  struct LineAsRead {  // for this call only; a nested parse restores the outer line
    CPGenParserImpl* self;
    stmtline::CStmtLine* outer;
    Ref held;
    ~LineAsRead() { self->fLineAsRead = outer; }
  } as_read{self, self->fLineAsRead, Ref::borrow(logical)};
  self->fLineAsRead = line;  // TypesAsRead tests it at each token
  return ParserOps(self)->ParseToksToNode(self, toks, in_async_def, positions);
}

// Parses a bare list of texts directly, without the star pass and the special forms. There are no
// positions, so each backslash counts as a line continuation and is dropped.
PyObject* Parser_ParseTokenListToNode(CPGenParserImpl* self, PyObject* tok_list,
                                      int in_async_def) {
  Ref toks(PySequence_Tuple(tok_list));
  if (!toks) return nullptr;
  return Parser_ParseToksToNodeImpl(self, toks.get(), in_async_def, Py_None);
}

// The base sets up its part first, and the table is replaced after that, so calls through it reach
// this class. The fields start as None or 0, which is what lets Parser_ParseToksToNodeImpl notice
// a parser whose __init__ did not finish.
PyObject* Parser_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = PGenAnalyzer_tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenParserImpl*>(obj);
  self->base.base.vtab = &gPGenParserImplVtab;
  for (PyObject** f : {&self->_fGrammar, &self->_fKeywords, &self->_fParser,
                       &self->_fNodeFactory, &self->_fClsForStateList, &self->_fVersionTriple,
                       &self->_fMatchCaseStatementParser}) {
    *f = Py_NewRef(Py_None);
  }
  self->_fFileInputNumber = 0;
  self->_fAsyncAlwaysKeyword = 0;
  self->fRootCut = CPGenParserImpl::kRootKept;
  self->fLineAsRead = nullptr;
  return obj;
}

// operator text to token id: the pgen2 table with the three newer operators.
static PyObject* MakeOpText2Number() {
  PyObject* opmap = Lookup(&L.opmap, "external.lib2to3.pgen2.grammar", "opmap");
  if (!opmap) return nullptr;
  Ref table(PyDict_New());
  if (!table || PyDict_Update(table.get(), opmap) < 0) return nullptr;
  // These entries are written after the copy of opmap, so they replace the numbers it may have for
  // the same texts.
  const std::pair<const char*, int> newer[] = {{"...", 52}, {"->", 51}, {":=", 53}};
  for (const auto& [text, number] : newer) {
    Ref n(PyLong_FromLong(number));
    if (!n || PyDict_SetItemString(table.get(), text, n.get()) < 0) return nullptr;
  }
  return table.release();
}

// token id to token name, from the kTokenId_ globals of _quickget in their order.
static PyObject* MakeTokNumber2Name() {
  Ref module(PyImport_ImportModule("pysource._quickget"));
  if (!module) return nullptr;
  PyObject* globals = PyModule_GetDict(module.get());
  if (!globals) return nullptr;
  Ref table(PyDict_New());
  if (!table) return nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(globals, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyLong_Check(value)) continue;
    Ref prefix(PyUnicode_FromString("kTokenId_"));
    if (!prefix) return nullptr;
    const Py_ssize_t starts = PyUnicode_Tailmatch(key, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) return nullptr;
    if (!starts) continue;
    // The prefix kTokenId_ is 9 characters long, so kTokenId_NAME becomes "NAME". If two globals
    // share a number, the later one in the module gives the name.
    Ref name(PyUnicode_Substring(key, 9, PyUnicode_GET_LENGTH(key)));
    if (!name || PyDict_SetItem(table.get(), value, name.get()) < 0) return nullptr;
  }
  return table.release();
}

// Each step needs the one before: the grammar is made from the file, the table parser from the
// grammar, the class list from the grammar's symbols, the node factory from the class list, and
// the match and case parser from the factory. Fields are stored as they are made, so a failure
// leaves the later ones as they were.
static int Parser_Build(CPGenParserImpl* self, PyObject* version_triple, PyObject* grammar_file,
                 PyObject* keyword_seq, int py3_grammar) {
  self->base.fPy3 = py3_grammar;
  PyObject* isabs = Lookup(&L.isabs, "os.path", "isabs");
  if (!isabs) return -1;
  Ref abs(PyObject_CallOneArg(isabs, grammar_file));
  if (!abs) return -1;
  const int is_abs = PyObject_IsTrue(abs.get());
  if (is_abs < 0) return -1;
  Ref path = Ref::borrow(grammar_file);
  // A relative grammar name is looked up below resources/pgen-grammars/ by the resolver; an
  // absolute path is used as given.
  if (!is_abs) {
    PyObject* resolver = Lookup(&L.GetZirkFilename, "config", "GetZirkFilename");
    if (!resolver) return -1;
    Ref rel(PyUnicode_FromFormat("resources/pgen-grammars/%S", grammar_file));
    if (!rel) return -1;
    path = Ref(PyObject_CallOneArg(resolver, rel.get()));
    if (!path) return -1;
  }
  Ref keywords = Ref::borrow(keyword_seq);
  if (keyword_seq == Py_None) {
    PyObject* kwlist = Lookup(&L.kwlist, "keyword", "kwlist");
    if (!kwlist) return -1;
    keywords = Ref::borrow(kwlist);
  }
  Ref n2n(MakeTokNumber2Name());
  if (!n2n) return -1;
  Ref ops(MakeOpText2Number());
  if (!ops) return -1;
  PyObject* generator = Lookup(&L.ParserGenerator, llparse::kModuleName, "ParserGenerator");
  if (!generator) return -1;
  Ref gen_args(PyTuple_Pack(1, path.get()));
  Ref gen_kw(Py_BuildValue("{sOsO}", "tok_number2name", n2n.get(), "op_text2number", ops.get()));
  if (!gen_args || !gen_kw) return -1;
  Ref gen(PyObject_Call(generator, gen_args.get(), gen_kw.get()));
  if (!gen) return -1;
  Ref grammar(PyObject_CallMethod(gen.get(), "make_grammar", nullptr));
  if (!grammar) return -1;
  Py_SETREF(self->_fGrammar, grammar.release());
  if (!PyTuple_Check(version_triple) && version_triple != Py_None) {
    extkit::RaiseExpected("tuple", version_triple);
    return -1;
  }
  extkit::SetField(self->_fVersionTriple, version_triple);
  // From Python 3.7 on, async and await are reserved words. A version of (3, 8) compares as not
  // less and makes them keywords in each line; with (3, 6) they are so in the lines of an async
  // function, where the caller passes in_async_def.
  const int async_kw = PyObject_RichCompareBool(version_triple, gVersion37, Py_GE);
  if (async_kw < 0) return -1;
  self->_fAsyncAlwaysKeyword = async_kw;
  // A dict with None as its values serves as the keyword set. IsKeyword has a fast path for exact
  // dicts, and KeywordBytes::Take accepts nothing else.
  Ref kw_dict(PyDict_New());
  if (!kw_dict) return -1;
  Ref kw_iter(PyObject_GetIter(keywords.get()));
  if (!kw_iter) return -1;
  while (Ref entry{PyIter_Next(kw_iter.get())}) {
    Ref text(textkit::gShared.AsStr(entry.get(), nullptr));
    if (!text || PyDict_SetItem(kw_dict.get(), text.get(), Py_None) < 0) return -1;
  }
  // PyIter_Next returns null both at the end and on an error, so the loop can't tell them apart
  // and the test has to follow it.
  if (PyErr_Occurred()) return -1;
  Py_SETREF(self->_fKeywords, kw_dict.release());
  PyObject* create = Lookup(&L.CreateParser, llparse::kModuleName, "CreateParser");
  if (!create) return -1;
  // The parser object is passed as the converter, so Parser_convert is called for the tokens and
  // nodes of each parse.
  Ref cp_args(PyTuple_Pack(2, self->_fGrammar, reinterpret_cast<PyObject*>(self)));
  Ref cp_kw(Py_BuildValue("{sO}", "promotesinglechild", Py_True));
  if (!cp_args || !cp_kw) return -1;
  Ref parser(PyObject_Call(create, cp_args.get(), cp_kw.get()));
  if (!parser) return -1;
  if (!PyObject_TypeCheck(parser.get(), gTypes.parser.type)) {
    extkit::RaiseCannotConvert(parser.get(), gTypes.parser.type->tp_name);
    return -1;
  }
  Py_SETREF(self->_fParser, parser.release());
  Ref symbol2number(PyObject_GetAttrString(self->_fGrammar, "symbol2number"));
  if (!symbol2number) return -1;
  Ref key(PyUnicode_FromString("file_input"));
  if (!key) return -1;
  Ref file_input(PyObject_GetItem(symbol2number.get(), key.get()));
  if (!file_input) return -1;
  const int number = PyLong_AsInt(file_input.get());
  if (number == -1 && PyErr_Occurred()) return -1;
  // The number of file_input is the goal of each parse and also how Parser_convert recognizes the
  // root.
  self->_fFileInputNumber = number;
  Ref cls_list(ParserOps(self)->_BuildClsForStateList(self));
  if (!cls_list) return -1;
  Py_SETREF(self->_fClsForStateList, cls_list.release());
  // The factory gets the same token names and operator numbers the grammar was generated with, so
  // that a number means the same to both.
  Ref factory(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gNodeFactoryType),
                                           self->_fGrammar, self->_fClsForStateList,
                                           self->_fKeywords, n2n.get(), ops.get(), nullptr));
  if (!factory) return -1;
  if (PyObject_TypeCheck(factory.get(), &gNodeFactoryType)) {
    auto* made = reinterpret_cast<CNodeFactory*>(factory.get());
    // The packed table is filled just when the factory holds this very dict. For an empty keyword
    // set the factory made its own dict, and the test fails.
    if (made->_fKeywords == self->_fKeywords) made->fKeywordBytes.Take(self->_fKeywords);
  }
  Py_SETREF(self->_fNodeFactory, factory.release());
  // Last: the match and case parser takes the node factory from this parser.
  Ref mc(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gMatchCaseStatementParserType),
                             reinterpret_cast<PyObject*>(self)));
  if (!mc) return -1;
  Py_SETREF(self->_fMatchCaseStatementParser, mc.release());
  return 0;
}


initproc Parser_tp_init =
    extkit::Method<Parser_Build, "__init__", extkit::AsNone, extkit::Arg<"version_triple">,
                   extkit::Opt<"grammar_file", extkit::Object, DefaultGrammarFile>,
                   extkit::Opt<"keyword_seq", extkit::Object, extkit::kNone>,
                   extkit::Opt<"py3_grammar", extkit::Truth, 1>>::Init<"CPGenParserImpl">;

static PyObject* Parser_GetVersionTriple(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CPGenParserImpl*>(obj)->_fVersionTriple);
}
static PyObject* Parser_GetAsyncAlwaysKeyword(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CPGenParserImpl*>(obj)->_fAsyncAlwaysKeyword);
}
static PyObject* Parser_GetMatchCaseStatementParser(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<CPGenParserImpl*>(obj)->_fMatchCaseStatementParser);
}

// There are no setters, so the three are read-only from Python. Before __init__ has run they read
// as None, False and None.
PyGetSetDef gPGenParserImplGetSet[] = {
    {"_fVersionTriple", Parser_GetVersionTriple, nullptr, nullptr, nullptr},
    {"_fAsyncAlwaysKeyword", Parser_GetAsyncAlwaysKeyword, nullptr, nullptr, nullptr},
    {"_fMatchCaseStatementParser", Parser_GetMatchCaseStatementParser, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Stands for a slot of the parser's table and not for a fixed function, so a call from Python
// takes the same route as the internal calls through ParserOps.
template <auto Member>
inline constexpr auto ParserEntry = extkit::TableSlotVia<ParserOps, Member>;
using P = CPGenParserImpl_vtab;

PyMethodDef gPGenParserImplMethods[] = {
    Method<ParserEntry<&P::_BuildClsForStateList>, "_BuildClsForStateList", AsAny>::NoArgsDef(
        "_BuildClsForStateList()\n--\n\nThe node class of every grammar state, by number."),
    Method<ParserEntry<&P::DiscardNode>, "DiscardNode", AsAny,
           Arg<"node", extkit::InstanceOf<&gNodeType>>>::Def(
        "DiscardNode(node)\n--\n\nReturns the tree under node to the pools."),
    Method<ParserEntry<&P::_ShouldSkipSlash>, "_ShouldSkipSlash", extkit::AsBool, Arg<"i">,
           Arg<"positions">>::Def(
        "_ShouldSkipSlash(i, positions)\n--\n\n"
        "Whether the backslash at i continues the line."),
    extkit::kEndMethods};
}  // namespace treeprobe
