// pysource.constvalues: the literal support and the value finder, with their fields,
// construction and method tables.  The literal support types literal texts by their
// first token, makes their records (a tuple's class specialized with its elements'
// hints, a dict's inferred hint beside its literal type), keeps typed literals of
// stored facts while they stand alone or beside None and else turns them into
// instances of their classes.  The finder's operations are not built yet and raise
// NotImplementedError naming themselves, except its two entries, which find no
// values: they answer the empty value tuple.
#include "pysource/constvalues.h"

#include <algorithm>
#include <utility>

#include "extkit/errors.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/_quickget.h"
#include "pysource/deduceengine.h"
#include "pysource/placememo.h"
#include "pysource/symrec.h"
#include "pysource/textkit.h"
#include "pysource/treeprobe.h"

namespace constvalues {

extern PyTypeObject gLiteralSupportType;
extern PyTypeObject gValueFinderType;
extern PyTypeObject gValueFinderImplType;

namespace {

using extkit::Ref;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

PyObject* Support_TextForNodeWithoutNested(CLiteralSupport* self, PyObject* node);
int Support_AddResolvedsForLiteral(CLiteralSupport* self, PyObject* resolved, PyObject* cls_name,
                                   PyObject* literal, PyObject* scope, PyObject* ctx);

// What the literal records are made of, bound at load.
struct LiteralServices {
  symrec::BuildLiteralInfo_fn* BuildLiteralInfo = nullptr;
  symrec::EnsureScopeNameIndicies_fn* EnsureScopeNameIndicies = nullptr;
  symrec::GetInstanceNameForClass_fn* GetInstanceNameForClass = nullptr;
  symrec::SingleResolvedInfo_fn* SingleResolvedInfo = nullptr;
  symrec::IsFloat_fn* IsFloat = nullptr;
  symrec::IsDictLiteral_fn* IsDictLiteral = nullptr;
  symrec::NextMatchingTokTypeIndex_fn* NextMatchingTokTypeIndex = nullptr;
  quickget::Tokenize_fn* Tokenize = nullptr;
  quickget::GetTokenType_fn* GetTokenType = nullptr;
  symrec::_CBuiltinTypeNames** builtintypenames = nullptr;
  PyObject** kModuleScopeName = nullptr;
  PyObject** kTypingModuleSymbolDotStr = nullptr;     // "()."
  PyObject** kTypingModuleSymbolDotAnyStr = nullptr;  // "().Any", the any hint
  PyObject** kInferredTypeHintPrefix = nullptr;
  PyObject* prefix_subscripts = nullptr;  // "_PrefixSubscripts"
} gLit;

// The tuple literals being read inside one another (the engine's thread only).
constexpr int kMaxTupleNesting = 100;
int gTupleNesting = 0;

// Token ids the literal texts are read by.
constexpr int kTokName = 1;
constexpr int kTokNumber = 2;
constexpr int kTokString = 3;
constexpr int kTokLeftParen = 7;
constexpr int kTokLeftBracket = 9;
constexpr int kTokColon = 11;
constexpr int kTokComma = 12;
constexpr int kTokLeftBrace = 26;
constexpr int kTokFStringStart = 61;

placememo::PlaceMemoClass gLocCache;

PyObject* Support_GetLiteralTupleSubscripts(CLiteralSupport* self, PyObject* literal,
                                            PyObject* scope, PyObject* ctx);
PyObject* BuiltinLoc(CLiteralSupport* self);

// ---------------------------------------------------------------------------
// Typed literals become instances of their classes.

struct LiteralRecordState {
  symrec::SingleResolvedInfoClass single;
  placememo::PlaceMemoClass loc_cache;
  symrec::GetClassForInstanceName_fn* GetClassForInstanceName = nullptr;
  symrec::CreateSingleResolvedForInstance_fn* CreateSingleResolvedForInstance = nullptr;
  PyObject* packedops = nullptr;
  PyObject* none_name = nullptr;
} gLiteralRecords;

int BindLiteralRecords() {
  LiteralRecordState& b = gLiteralRecords;
  if (b.none_name) return 0;
  Ref symrec_module(PyImport_ImportModule(symrec::kModuleName));
  if (!symrec_module || b.single.Bind(symrec::kModuleName, "CSingleResolvedInfo") < 0 ||
      b.loc_cache.Bind(placememo::kModuleName, "CPlaceMemo") < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kGetClassForInstanceName,
                     b.GetClassForInstanceName) < 0 ||
      extkit::Import(symrec::kModuleName, symrec::kCreateSingleResolvedForInstance,
                     b.CreateSingleResolvedForInstance) < 0) {
    return -1;
  }
  b.packedops = PyObject_GetAttrString(symrec_module.get(), "packedops");
  if (!b.packedops) return -1;
  b.none_name = PyUnicode_InternFromString("None");
  return b.none_name ? 0 : -1;
}

// The location cache of the support, or null with no error when it has none.
placememo::CPlaceMemo* LiteralLocCache(CLiteralSupport* self) {
  if (!gLiteralRecords.loc_cache.IsInstance(self->_fLocCache)) return nullptr;
  return reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
}

// An instance record of the builtin class `cls_name` at the builtins location `loc`.
PyObject* BuiltinInstance(PyObject* loc, PyObject* cls_name) {
  symrec::CreateSingleResolvedForInstanceArgs opt;
  opt.n = 1;
  opt.arg1 = cls_name;
  return gLiteralRecords.CreateSingleResolvedForInstance(loc, &opt);
}

// The class name and the literal text of a typed-literal record (new references).
bool UnpackLiteral(symrec::CSingleResolvedInfo* s, Ref* cls_name, Ref* text) {
  Ref parts(PyObject_CallMethod(gLiteralRecords.packedops, "UnpackTypedLiteral", "O", s->ibytes));
  if (!parts) return false;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    extkit::RaiseExpected("tuple", parts.get());
    return false;
  }
  *cls_name = Ref(gLiteralRecords.GetClassForInstanceName(PyTuple_GET_ITEM(parts.get(), 0)));
  *text = Ref(Py_NewRef(PyTuple_GET_ITEM(parts.get(), 1)));
  return static_cast<bool>(*cls_name);
}

// `cls_name` specialized with the element hints of the tuple literal `text` when it is
// the plain tuple class and the elements give hints; else `cls_name` itself.
PyObject* WithTupleSubscripts(CLiteralSupport* self, PyObject* cls_name, PyObject* text,
                              PyObject* scope, PyObject* ctx) {
  if (!PyUnicode_Check(cls_name) || !PyUnicode_Check(text) ||
      !PyUnicode_EqualToUTF8(cls_name, "tuple|0|")) {
    return Py_NewRef(cls_name);
  }
  Ref subscripts(Support_GetLiteralTupleSubscripts(self, text, scope, ctx));
  if (!subscripts) return nullptr;
  if (subscripts.get() == Py_None) return Py_NewRef(cls_name);
  return PyUnicode_Concat(cls_name, subscripts.get());
}

// The instance record a typed-literal record stands for: the None instance for None,
// else an instance of the literal's builtin class, a tuple's specialized with its
// element hints; None when it cannot be made.
PyObject* Support_GetInstanceSingleForTypedLiteralSingle(CLiteralSupport* self,
                                                         PyObject* typed_literal, PyObject* ctx) {
  if (BindLiteralRecords() < 0) return nullptr;
  if (!gLiteralRecords.single.IsInstance(typed_literal)) {
    extkit::RaiseExpected("CSingleResolvedInfo", typed_literal);
    return nullptr;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(typed_literal);
  placememo::CPlaceMemo* memo = LiteralLocCache(self);
  const int is_none = s->vtab->ClassNameMatches(s, gLiteralRecords.none_name, nullptr);
  if (is_none < 0) return nullptr;
  if (is_none) {
    if (!memo) Py_RETURN_NONE;
    const int fetched = placememo::MethodsOf(memo)->FetchSingleResolveds(memo);
    if (fetched < 0) return nullptr;
    return Py_NewRef(fetched ? memo->fNoneInstanceSingle : Py_None);
  }
  Ref cls_name, text;
  if (!UnpackLiteral(s, &cls_name, &text)) return nullptr;
  if (!memo) Py_RETURN_NONE;
  cls_name = Ref(WithTupleSubscripts(self, cls_name.get(), text.get(), s->scope, ctx));
  if (!cls_name) return nullptr;
  Ref loc(placememo::MethodsOf(memo)->GetBuiltinLoc(memo));
  if (!loc || loc.get() == Py_None) return loc.release();
  return BuiltinInstance(loc.get(), cls_name.get());
}

// Every typed-literal record of the set replaced by its instance record, the set
// changed only once every replacement is known.  A literal whose instance record
// cannot be made (no builtins module) is left as it is.
int Support_ReplaceTypedLiteralSingles(CLiteralSupport* self, PyObject* resolved, PyObject* ctx) {
  if (BindLiteralRecords() < 0) return -1;
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return -1;
  }
  Ref removed, added;
  Ref it(PyObject_GetIter(resolved));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!gLiteralRecords.single.IsInstance(item.get())) continue;
    auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(item.get());
    const int literal = s->vtab->IsLiteral(s);
    if (literal < 0) return -1;
    if (!literal) continue;
    Ref instance(Support_GetInstanceSingleForTypedLiteralSingle(self, item.get(), ctx));
    if (!instance) return -1;
    if (instance.get() == Py_None) continue;
    for (auto& [list, value] : {std::pair<Ref*, PyObject*>{&removed, item.get()},
                                std::pair<Ref*, PyObject*>{&added, instance.get()}}) {
      if (!*list) list->reset(PyList_New(0));
      if (!*list || PyList_Append(list->get(), value) < 0) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  if (removed) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removed.get()); ++i) {
      if (PySet_Discard(resolved, PyList_GET_ITEM(removed.get(), i)) < 0) return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i) {
      if (PySet_Add(resolved, PyList_GET_ITEM(added.get(), i)) < 0) return -1;
    }
  }
  return 0;
}

// A typed-literal record from stored facts: kept as a literal type while it stands
// alone or beside None (a tuple's class specialized with its element hints, the record
// moved to the builtins module's top level); beside other values every typed literal
// of the set gives way to an instance of its class.
int Support_AddResolvedsForLiteralSingle(CLiteralSupport* self, PyObject* resolved,
                                         PyObject* single, PyObject* ctx) {
  if (BindLiteralRecords() < 0) return -1;
  if (!PySet_Check(resolved)) {
    extkit::RaiseExpected("set", resolved);
    return -1;
  }
  if (!gLiteralRecords.single.IsInstance(single)) {
    extkit::RaiseExpected("CSingleResolvedInfo", single);
    return -1;
  }
  auto* s = reinterpret_cast<symrec::CSingleResolvedInfo*>(single);
  Ref cls_name, text;
  if (!UnpackLiteral(s, &cls_name, &text)) return -1;
  Ref loc(BuiltinLoc(self));
  if (!loc) return -1;
  if (loc.get() == Py_None) return 0;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  const placememo::CPlaceMemo_vtab* mops = placememo::MethodsOf(memo);
  const int fetched = mops->FetchSingleResolveds(memo);
  if (fetched <= 0) return fetched;
  int keep = s->vtab->ClassNameMatches(s, gLiteralRecords.none_name, nullptr);
  if (keep < 0) return -1;
  const Py_ssize_t size = PySet_GET_SIZE(resolved);
  if (!keep && size <= 1) {
    keep = size == 0 ? 1 : PySet_Contains(resolved, memo->fNoneInstanceSingle);
    if (keep < 0) return -1;
  }
  if (!keep) {
    if (Support_ReplaceTypedLiteralSingles(self, resolved, ctx) < 0) return -1;
    Ref instance(Support_GetInstanceSingleForTypedLiteralSingle(self, single, ctx));
    if (!instance) return -1;
    return instance.get() == Py_None ? 0 : PySet_Add(resolved, instance.get());
  }
  Ref record(Py_NewRef(single));
  Ref cls(WithTupleSubscripts(self, cls_name.get(), text.get(), s->scope, ctx));
  if (!cls) return -1;
  if (cls.get() != cls_name.get()) {
    Ref inst(gLit.GetInstanceNameForClass(cls.get()));
    if (!inst) return -1;
    Ref info(gLit.BuildLiteralInfo(inst.get(), text.get()));
    if (!info) return -1;
    record = Ref(reinterpret_cast<PyObject*>(s->vtab->ReplaceInfoBytes(s, info.get())));
    if (!record) return -1;
  }
  const int top = mops->IsBuiltinScope(memo, s->scope, *gLit.kModuleScopeName);
  if (top < 0) return -1;
  if (!top) {
    Ref global(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
    if (!global) return -1;
    auto* r = reinterpret_cast<symrec::CSingleResolvedInfo*>(record.get());
    record = Ref(reinterpret_cast<PyObject*>(r->vtab->ReplaceScope(r, global.get())));
    if (!record) return -1;
  }
  return PySet_Add(resolved, record.get());
}

// ---------------------------------------------------------------------------
// Records of literals.


PyObject* Support_TextForNodeWithoutNested(CLiteralSupport* self, PyObject* node) {
  if (node == Py_None) Py_RETURN_NONE;
  if (!treeprobe::gShared.node.IsInstance(node)) {
    extkit::RaiseExpected("CNode", node);
    return nullptr;
  }
  PyObject* conv = self->_fToTextNoIncludes;
  if (!treeprobe::gShared.node_to_text_converter.IsInstance(conv)) {
    extkit::RaiseNoneAttributeOrExpected(conv, "TextForNode", "CNodeToTextConverter");
    return nullptr;
  }
  auto* c = reinterpret_cast<treeprobe::CNodeToTextConverter*>(conv);
  // Calls, subscripts and displays keep their brackets, emptied; parentheses are kept
  // as written, so that an empty pair has its text.
  treeprobe::TextForNodeArgs opt;
  opt.n = 2;
  opt.dotted_name_only = 0;
  opt.discard_simple_parens = 0;
  Ref text(c->vtab->TextForNode(c, node, &opt));
  if (!text || text.get() == Py_None) return text.release();
  return textkit::gShared.AsStr(text.get(), nullptr);
}

// The builtins module's location: a new reference, None when the cache knows none, or
// null with an exception set (the support has no location cache).
PyObject* BuiltinLoc(CLiteralSupport* self) {
  PyObject* memo = self->_fLocCache;
  if (!gLocCache.IsInstance(memo)) {
    extkit::RaiseNoneAttributeOrExpected(memo, "GetBuiltinLoc", "CPlaceMemo");
    return nullptr;
  }
  return placememo::GetBuiltinLoc(reinterpret_cast<placememo::CPlaceMemo*>(memo));
}

// The class a string token is an instance of, by its prefix letters as the facts'
// walker types them: b bytes, t the template class, u unicode for Python 2; the raw
// letter says nothing, and any other prefix (none, f) is a str.  Borrowed.
PyObject* StringLiteralClass(CLiteralSupport* self, PyObject* text, symrec::_CBuiltinTypeNames* n) {
  Py_UCS4 letter = 0;
  for (Py_ssize_t i = 0, len = PyUnicode_GET_LENGTH(text); i < len; ++i) {
    const Py_UCS4 c = Py_UNICODE_TOLOWER(PyUnicode_READ_CHAR(text, i));
    if (c == '\'' || c == '"') break;
    if (c != 'r') {
      letter = c;
      break;
    }
  }
  if (letter == 'b') return n->kBytesClass;
  if (letter == 't') return n->kTemplateClass;
  if (letter != 'u' || !gLocCache.IsInstance(self->_fLocCache)) return n->kStrClass;
  auto* memo = reinterpret_cast<placememo::CPlaceMemo*>(self->_fLocCache);
  const Py_ssize_t major = placememo::MethodsOf(memo)->GetPythonMajorVersion(memo);
  if (major == -1 && PyErr_Occurred()) return nullptr;
  return major == 2 ? n->kUnicodeClass : n->kStrClass;
}

PyObject* Support_ClassNameForLiteral(CLiteralSupport* self, PyObject* literal,
                                      int initial_tok_type) {
  if (literal == Py_None) {
    if (initial_tok_type == -1) Py_RETURN_NONE;
  } else if (!PyUnicode_Check(literal)) {
    extkit::RaiseExpected("str", literal);
    return nullptr;
  }
  symrec::_CBuiltinTypeNames* n = *gLit.builtintypenames;
  if (literal != Py_None && PyUnicode_EqualToUTF8(literal, "None")) {
    return Py_NewRef(n->kNoneClass);
  }
  int tok_type = initial_tok_type;
  if (tok_type == -1) {
    tok_type = gLit.GetTokenType(literal, nullptr);
    if (tok_type == -1 && PyErr_Occurred()) return nullptr;
  }
  PyObject* cls = nullptr;
  switch (tok_type) {
    case kTokName:
      if (literal != Py_None && (PyUnicode_EqualToUTF8(literal, "True") ||
                                 PyUnicode_EqualToUTF8(literal, "False"))) {
        cls = n->kBoolClass;
      }
      break;
    case kTokNumber: {
      const int is_float = literal == Py_None ? 0 : gLit.IsFloat(literal);
      if (is_float < 0) return nullptr;
      cls = is_float ? n->kFloatClass : n->kIntClass;
      break;
    }
    case kTokString:
      cls = literal == Py_None ? n->kStrClass : StringLiteralClass(self, literal, n);
      if (!cls) return nullptr;
      break;
    case kTokLeftParen:
      cls = n->kTupleClass;
      break;
    case kTokLeftBracket:
      cls = n->kListClass;
      break;
    case kTokLeftBrace: {
      const Py_ssize_t len = literal == Py_None ? 0 : PyUnicode_GET_LENGTH(literal);
      if (len == 0 || PyUnicode_READ_CHAR(literal, len - 1) != '}') break;
      const int is_dict = gLit.IsDictLiteral(literal);
      if (is_dict < 0) return nullptr;
      cls = is_dict ? n->kDictClass : n->kSetClass;
      break;
    }
    default:
      break;
  }
  return Py_NewRef(cls ? cls : Py_None);
}

// The tokens of `literal` and their ids, when it is a display opened by `open` and
// closed by `close`: 1, 0 when it is not, -1 with an exception set.
int DisplayTokens(PyObject* literal, const char* open, const char* close, Ref* toks, Ref* types) {
  if (!PyUnicode_Check(literal)) {
    extkit::RaiseExpected("str", literal);
    return -1;
  }
  types->reset(PyList_New(0));
  if (!*types) return -1;
  quickget::TokenizeArgs opt;
  opt.n = 2;
  opt.tok_type_list = types->get();
  toks->reset(gLit.Tokenize(literal, &opt));
  if (!*toks) return -1;
  if (!PyList_Check(toks->get()) || PyList_GET_SIZE(types->get()) != PyList_GET_SIZE(toks->get())) {
    extkit::RaiseExpected("list of tokens with their ids", toks->get());
    return -1;
  }
  const Py_ssize_t count = PyList_GET_SIZE(toks->get());
  if (count == 0) return 0;
  PyObject* first = PyList_GET_ITEM(toks->get(), 0);
  PyObject* last = PyList_GET_ITEM(toks->get(), count - 1);
  return PyUnicode_Check(first) && PyUnicode_Check(last) && PyUnicode_EqualToUTF8(first, open) &&
         PyUnicode_EqualToUTF8(last, close);
}

// The builtins location, with the tokens and ids of `literal` when it is a display
// opened by `open` and closed by `close`: 1; 0 when there is no builtins module or no
// such display; -1 with an exception set.
int BuiltinDisplay(CLiteralSupport* self, PyObject* literal, const char* open, const char* close,
                   Ref* loc, Ref* toks, Ref* types) {
  *loc = Ref(BuiltinLoc(self));
  if (!*loc) return -1;
  if (loc->get() == Py_None) return 0;
  return DisplayTokens(literal, open, close, toks, types);
}

// The next index in [start, end) of a token of id `id` outside nested brackets, or -1.
Py_ssize_t NextTopLevel(PyObject* types, Py_ssize_t id, Py_ssize_t start, Py_ssize_t end) {
  symrec::NextMatchingTokTypeIndexArgs opt;
  opt.n = 3;
  opt.start_i = start;
  opt.end_i = end;
  opt.non_nested = 1;
  return gLit.NextMatchingTokTypeIndex(types, id, &opt);
}

PyObject* Support_HintForToks(CLiteralSupport* self, PyObject* tok_list, PyObject* tok_type_list,
                              Py_ssize_t start_i, Py_ssize_t end_i, PyObject* scope,
                              PyObject* ctx);
PyObject* Support_SpecializedTupleSingle(CLiteralSupport* self, PyObject* literal,
                                         PyObject* scope, PyObject* ctx);

PyObject* Support_GetLiteralTupleSubscripts(CLiteralSupport* self, PyObject* literal,
                                            PyObject* scope, PyObject* ctx) {
  Ref loc, toks, types;
  const int display = BuiltinDisplay(self, literal, "(", ")", &loc, &toks, &types);
  if (display <= 0) return display < 0 ? nullptr : Py_NewRef(Py_None);
  const Py_ssize_t close = PyList_GET_SIZE(toks.get()) - 1;
  Ref hints(PyList_New(0));
  if (!hints) return nullptr;
  bool all_any = true;
  for (Py_ssize_t start = 1; start < close;) {
    const Py_ssize_t comma = NextTopLevel(types.get(), kTokComma, start, close);
    if (comma == -2 || (comma == -1 && PyErr_Occurred())) return nullptr;
    const Py_ssize_t end = comma < 0 ? close : comma;
    if (end == start) Py_RETURN_NONE;
    Ref hint(Support_HintForToks(self, toks.get(), types.get(), start, end, scope, ctx));
    if (!hint || PyList_Append(hints.get(), hint.get()) < 0) return nullptr;
    const int any = PyObject_RichCompareBool(hint.get(), *gLit.kTypingModuleSymbolDotAnyStr, Py_EQ);
    if (any < 0) return nullptr;
    all_any = all_any && any;
    start = end + 1;
  }
  if (PyList_GET_SIZE(hints.get()) == 0 || all_any) Py_RETURN_NONE;
  Ref comma_text(PyUnicode_FromString(","));
  if (!comma_text) return nullptr;
  Ref joined(PyUnicode_Join(comma_text.get(), hints.get()));
  if (!joined) return nullptr;
  Ref subscripts(PyUnicode_FromFormat("[%U]", joined.get()));
  if (!subscripts) return nullptr;
  Ref typing(PyObject_GetAttrString(self->_fEngine, "_fTypingSupportImpl"));
  if (!typing) return nullptr;
  Ref to_scope(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
  if (!to_scope) return nullptr;
  return PyObject_CallMethodObjArgs(typing.get(), gLit.prefix_subscripts, subscripts.get(),
                                    to_scope.get(), ctx, nullptr);
}

PyObject* Support_SpecializedTupleSingle(CLiteralSupport* self, PyObject* literal,
                                         PyObject* scope, PyObject* ctx) {
  Ref loc(BuiltinLoc(self));
  if (!loc || loc.get() == Py_None) return loc.release();
  Ref subscripts(Support_GetLiteralTupleSubscripts(self, literal, scope, ctx));
  if (!subscripts || subscripts.get() == Py_None) return subscripts.release();
  Ref cls(PyUnicode_Concat((*gLit.builtintypenames)->kTupleClass, subscripts.get()));
  if (!cls) return nullptr;
  return BuiltinInstance(loc.get(), cls.get());
}

// The token at `i` of a token list, and its id.
bool TokenAt(PyObject* tok_list, PyObject* tok_type_list, Py_ssize_t i, PyObject** tok,
             int* type) {
  *tok = PyList_GET_ITEM(tok_list, i);
  if (!PyUnicode_Check(*tok)) {
    extkit::RaiseExpected("str", *tok);
    return false;
  }
  *type = PyLong_AsInt(PyList_GET_ITEM(tok_type_list, i));
  return !(*type == -1 && PyErr_Occurred());
}

// The tokens [start, end) joined by single blanks.
PyObject* JoinedTokens(PyObject* tok_list, Py_ssize_t start, Py_ssize_t end) {
  Ref part(PyList_GetSlice(tok_list, start, end));
  if (!part) return nullptr;
  Ref blank(PyUnicode_FromString(" "));
  if (!blank) return nullptr;
  return PyUnicode_Join(blank.get(), part.get());
}

// The hint of the value the engine resolves `text` to, read in `scope`.
PyObject* ResolvedHint(CLiteralSupport* self, PyObject* text, PyObject* scope, PyObject* ctx) {
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseNoneAttributeOrExpected(scope, "ExprIn", "CScope");
    return nullptr;
  }
  Ref term(reinterpret_cast<PyObject*>(symrec::gShared.FullyScopedNameWithScope(
      reinterpret_cast<symrec::CScope*>(scope), text, nullptr)));
  if (!term) return nullptr;
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  const auto* ops = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
  deduceengine::CtxArgs opt;
  opt.n = 1;
  opt.ctx = ctx;
  Ref result(ops->ResolveToResult(engine, term.get(), &opt));
  if (!result) return nullptr;
  Ref resolved(PyObject_GetAttrString(result.get(), "resolved"));
  if (!resolved) return nullptr;
  return ops->_TypeHintForResolved(engine, resolved.get(), scope, ctx);
}

PyObject* Support_HintForToks(CLiteralSupport* self, PyObject* tok_list, PyObject* tok_type_list,
                              Py_ssize_t start_i, Py_ssize_t end_i, PyObject* scope,
                              PyObject* ctx) {
  if (!PyList_Check(tok_list) || !PyList_Check(tok_type_list)) {
    extkit::RaiseExpected("list", PyList_Check(tok_list) ? tok_type_list : tok_list);
    return nullptr;
  }
  const Py_ssize_t count = std::min(PyList_GET_SIZE(tok_list), PyList_GET_SIZE(tok_type_list));
  if (start_i < 0 || start_i >= end_i || end_i > count) {
    PyErr_Format(PyExc_IndexError, "token range [%zd, %zd) is not within the %zd tokens",
                 start_i, end_i, count);
    return nullptr;
  }
  PyObject* tok = nullptr;
  int type = 0;
  if (!TokenAt(tok_list, tok_type_list, start_i, &tok, &type)) return nullptr;
  if (end_i == start_i + 1) {
    bool literal = PyUnicode_EqualToUTF8(tok, "None");
    if (!literal && type == kTokString) {
      quickget::GetTokenTypeArgs opt;
      opt.n = 2;
      opt.fstring_types_ok = 1;
      const int own = gLit.GetTokenType(tok, &opt);
      if (own == -1 && PyErr_Occurred()) return nullptr;
      literal = own != kTokFStringStart;
    } else if (!literal && type == kTokNumber) {
      const int is_float = gLit.IsFloat(tok);
      if (is_float < 0) return nullptr;
      literal = !is_float;
    }
    if (literal) return PyUnicode_FromFormat("%ULiteral[%U]", *gLit.kTypingModuleSymbolDotStr, tok);
  }
  Ref cls(Support_ClassNameForLiteral(self, tok, type));
  if (!cls) return nullptr;
  Ref hint;
  if (cls.get() == (*gLit.builtintypenames)->kTupleClass) {
    Ref text(JoinedTokens(tok_list, start_i, end_i));
    if (!text) return nullptr;
    // Each nested tuple is read again from its own text, so the work grows with the
    // square of the nesting: past kMaxTupleNesting levels an inner tuple is the plain
    // class, which bounds both the work and the C stack.
    Ref record(Py_NewRef(Py_None));
    if (gTupleNesting < kMaxTupleNesting) {
      ++gTupleNesting;
      record = Ref(Support_SpecializedTupleSingle(self, text.get(), scope, ctx));
      --gTupleNesting;
    }
    if (!record) return nullptr;
    hint = record.get() == Py_None
               ? Ref(Py_NewRef(cls.get()))
               : Ref(PyObject_GetAttrString(record.get(), "scope_name"));
  } else if (cls.get() != Py_None) {
    hint = std::move(cls);
  } else {
    Ref text(end_i == start_i + 1 ? Py_NewRef(tok) : JoinedTokens(tok_list, start_i, end_i));
    if (!text) return nullptr;
    hint = Ref(ResolvedHint(self, text.get(), scope, ctx));
  }
  if (!hint) return nullptr;
  return textkit::gShared.AsStr(hint.get(), nullptr);
}

PyObject* Support_HintSetToSingleHint(CLiteralSupport*, PyObject* hint_set) {
  if (!PyAnySet_Check(hint_set)) {
    extkit::RaiseExpected("set", hint_set);
    return nullptr;
  }
  PyObject* any = *gLit.kTypingModuleSymbolDotAnyStr;
  const int has_any = PySet_GET_SIZE(hint_set) == 0 ? 1 : PySet_Contains(hint_set, any);
  if (has_any < 0) return nullptr;
  if (has_any) return Py_NewRef(any);
  Ref sorted(PySequence_List(hint_set));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  Ref sep(PyUnicode_FromString(" | "));
  if (!sep) return nullptr;
  return PyUnicode_Join(sep.get(), sorted.get());
}

// Adds the class of the one-token key or value at `i` to `classes`, when it has one.
int AddTokenClass(CLiteralSupport* self, PyObject* toks, PyObject* types, Py_ssize_t i,
                  PyObject* classes) {
  PyObject* tok = nullptr;
  int type = 0;
  if (!TokenAt(toks, types, i, &tok, &type)) return -1;
  Ref cls(Support_ClassNameForLiteral(self, tok, type));
  if (!cls) return -1;
  return cls.get() == Py_None ? 0 : PySet_Add(classes, cls.get());
}

PyObject* Support_InferredHintForDict(CLiteralSupport* self, PyObject* literal, PyObject*,
                                      PyObject*) {
  Ref loc, toks, types;
  const int display = BuiltinDisplay(self, literal, "{", "}", &loc, &toks, &types);
  if (display <= 0) return display < 0 ? nullptr : Py_NewRef(Py_None);
  const Py_ssize_t close = PyList_GET_SIZE(toks.get()) - 1;
  Ref keys(PySet_New(nullptr));
  Ref values(PySet_New(nullptr));
  if (!keys || !values) return nullptr;
  for (Py_ssize_t start = 1; close > 1 && start < close;) {
    const Py_ssize_t colon = NextTopLevel(types.get(), kTokColon, start, close);
    if (colon == -1 && PyErr_Occurred()) return nullptr;
    if (colon < 0 || colon == start) Py_RETURN_NONE;
    const Py_ssize_t comma = NextTopLevel(types.get(), kTokComma, colon + 1, close);
    if (comma == -1 && PyErr_Occurred()) return nullptr;
    const Py_ssize_t end = comma < 0 ? close : comma;
    if (colon == start + 1 && AddTokenClass(self, toks.get(), types.get(), start, keys.get()) < 0) {
      return nullptr;
    }
    if (end == colon + 2 &&
        AddTokenClass(self, toks.get(), types.get(), colon + 1, values.get()) < 0) {
      return nullptr;
    }
    start = end + 1;
  }
  Ref key_hint(Support_HintSetToSingleHint(self, keys.get()));
  if (!key_hint) return nullptr;
  Ref value_hint(Support_HintSetToSingleHint(self, values.get()));
  if (!value_hint) return nullptr;
  PyObject* any = *gLit.kTypingModuleSymbolDotAnyStr;
  const int key_any = PyObject_RichCompareBool(key_hint.get(), any, Py_EQ);
  const int value_any = key_any < 0 ? -1 : PyObject_RichCompareBool(value_hint.get(), any, Py_EQ);
  if (value_any < 0) return nullptr;
  if (key_any && value_any) Py_RETURN_NONE;
  Ref hint(PyUnicode_FromFormat("%U[%U, %U]", (*gLit.builtintypenames)->kDictClass,
                                key_hint.get(), value_hint.get()));
  if (!hint) return nullptr;
  Ref utf8(PyUnicode_AsUTF8String(hint.get()));
  if (!utf8) return nullptr;
  PyObject* joined = Py_NewRef(*gLit.kInferredTypeHintPrefix);
  PyBytes_Concat(&joined, utf8.get());
  Ref ibytes(joined);
  if (!ibytes) return nullptr;
  Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.GlobalScope(loc.get())));
  if (!scope) return nullptr;
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(self->_fEngine);
  const auto* ops = reinterpret_cast<const deduceengine::CDeduceEngine_vtab*>(engine->base.vtab);
  return ops->_SingleResolvedInfo(engine, ibytes.get(), scope.get(), nullptr);
}

int Support_AddResolvedsForLiteral(CLiteralSupport* self, PyObject* resolved, PyObject* cls_name,
                                   PyObject* literal, PyObject* scope, PyObject* ctx) {
  Ref text(literal == Py_None ? Py_NewRef(Py_None) : textkit::gShared.AsStr(literal, nullptr));
  if (!text) return -1;
  Ref loc(BuiltinLoc(self));
  if (!loc) return -1;
  if (loc.get() == Py_None) return 0;
  Ref cls(cls_name == Py_None ? Support_ClassNameForLiteral(self, text.get(), -1)
                              : Py_NewRef(cls_name));
  if (!cls) return -1;
  if (cls.get() == Py_None) return 0;
  cls = Ref(gLit.EnsureScopeNameIndicies(cls.get()));
  if (!cls) return -1;
  Ref inst(gLit.GetInstanceNameForClass(cls.get()));
  if (!inst) return -1;
  Ref info(gLit.BuildLiteralInfo(inst.get(), text.get()));
  if (!info) return -1;
  Ref record(reinterpret_cast<PyObject*>(
      gLit.SingleResolvedInfo(info.get(), loc.get(), *gLit.kModuleScopeName, Py_None, nullptr)));
  if (!record) return -1;
  if (text.get() == Py_None) return PySet_Add(resolved, record.get());
  symrec::_CBuiltinTypeNames* names = *gLit.builtintypenames;
  const int is_tuple = PyObject_RichCompareBool(cls.get(), names->kTupleClass, Py_EQ);
  if (is_tuple < 0) return -1;
  if (is_tuple) {
    Ref special(Support_SpecializedTupleSingle(self, text.get(), scope, ctx));
    if (!special) return -1;
    return PySet_Add(resolved, special.get() != Py_None ? special.get() : record.get());
  }
  const int is_dict = PyObject_RichCompareBool(cls.get(), names->kDictClass, Py_EQ);
  if (is_dict < 0) return -1;
  if (is_dict) {
    Ref hint(Support_InferredHintForDict(self, text.get(), scope, ctx));
    if (!hint || (hint.get() != Py_None && PySet_Add(resolved, hint.get()) < 0)) return -1;
  }
  return PySet_Add(resolved, record.get());
}

int BindLiteralServices() {
  using extkit::Import;
  LiteralServices& l = gLit;
  const char* sm = symrec::kModuleName;
  if (treeprobe::ImportShared() < 0 || textkit::ImportShared() < 0 ||
      Import(sm, symrec::kBuildLiteralInfo, l.BuildLiteralInfo) < 0 ||
      Import(sm, symrec::kEnsureScopeNameIndicies, l.EnsureScopeNameIndicies) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, l.GetInstanceNameForClass) < 0 ||
      Import(sm, symrec::kSingleResolvedInfo, l.SingleResolvedInfo) < 0 ||
      Import(sm, symrec::kIsFloat, l.IsFloat) < 0 ||
      Import(sm, symrec::kIsDictLiteral, l.IsDictLiteral) < 0 ||
      Import(sm, symrec::kNextMatchingTokTypeIndex, l.NextMatchingTokTypeIndex) < 0 ||
      Import(sm, symrec::kbuiltintypenames, l.builtintypenames) < 0 ||
      Import(sm, symrec::kkModuleScopeName, l.kModuleScopeName) < 0 ||
      Import(sm, symrec::kkTypingModuleSymbolDotStr, l.kTypingModuleSymbolDotStr) < 0 ||
      Import(sm, symrec::kkTypingModuleSymbolDotAnyStr, l.kTypingModuleSymbolDotAnyStr) < 0 ||
      Import(sm, symrec::kkInferredTypeHintPrefix, l.kInferredTypeHintPrefix) < 0 ||
      Import(quickget::kModuleName, quickget::kTokenize, l.Tokenize) < 0 ||
      Import(quickget::kModuleName, quickget::kGetTokenType, l.GetTokenType) < 0 ||
      symrec::ImportShared() < 0) {
    return -1;
  }
  Py_XSETREF(l.prefix_subscripts, PyUnicode_InternFromString("_PrefixSubscripts"));
  return l.prefix_subscripts ? 0 : -1;
}

using extkit::Arg;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using TextForNodeWithoutNested =
    Method<Support_TextForNodeWithoutNested, "TextForNodeWithoutNested", AsObject<>, Arg<"node">>;
using AddResolvedsForLiteral =
    Method<Support_AddResolvedsForLiteral, "_AddResolvedsForLiteral", extkit::AsNone,
           Arg<"resolved", extkit::Exact<&PySet_Type>>,
           Arg<"cls_name", extkit::Exact<&PyUnicode_Type, true>>, Arg<"literal">, Arg<"scope">,
           Arg<"ctx">>;
using GetLiteralTupleSubscripts =
    Method<Support_GetLiteralTupleSubscripts, "_GetLiteralTupleSubscripts", AsObject<>,
           Arg<"literal">, Arg<"scope">, Arg<"ctx">>;
using SpecializedTupleSingle = Method<Support_SpecializedTupleSingle, "_SpecializedTupleSingle",
                                      AsObject<>, Arg<"literal">, Arg<"scope">, Arg<"ctx">>;
using HintForToks =
    Method<Support_HintForToks, "_HintForToks", AsObject<>, Arg<"tok_list">,
           Arg<"tok_type_list">, Arg<"start_i">, Arg<"end_i">, Arg<"scope">, Arg<"ctx">>;
using InferredHintForDict = Method<Support_InferredHintForDict, "_InferredHintForDict",
                                   AsObject<>, Arg<"literal">, Arg<"scope">, Arg<"ctx">>;
using HintSetToSingleHint =
    Method<Support_HintSetToSingleHint, "_HintSetToSingleHint", AsObject<>, Arg<"hint_set">>;
using AddResolvedsForLiteralSingle =
    Method<Support_AddResolvedsForLiteralSingle, "_AddResolvedsForLiteralSingle", extkit::AsNone,
           Arg<"resolved">, Arg<"single">, Arg<"ctx">>;
using ClassNameForLiteral =
    Method<Support_ClassNameForLiteral, "_ClassNameForLiteral", AsObject<>, Arg<"literal">,
           Opt<"initial_tok_type", extkit::Int, -1>>;
using GetInstanceSingleForTypedLiteralSingle =
    extkit::Method<Support_GetInstanceSingleForTypedLiteralSingle,
                   "_GetInstanceSingleForTypedLiteralSingle", extkit::AsObject<>,
                   extkit::Arg<"typed_literal">, extkit::Arg<"ctx">>;
using ReplaceTypedLiteralSingles =
    extkit::Method<Support_ReplaceTypedLiteralSingles, "_ReplaceTypedLiteralSingles",
                   extkit::AsNone, extkit::Arg<"resolved">, extkit::Arg<"ctx">>;


CLiteralSupport_vtab gVtab = {
    .base = {},
    .TextForNodeWithoutNested = Support_TextForNodeWithoutNested,
    ._AddResolvedsForLiteral = Support_AddResolvedsForLiteral,
    ._GetLiteralTupleSubscripts = GetLiteralTupleSubscripts::Entry,
    ._SpecializedTupleSingle = SpecializedTupleSingle::Entry,
    ._HintForToks = HintForToks::Entry,
    ._InferredHintForDict = InferredHintForDict::Entry,
    ._HintSetToSingleHint = HintSetToSingleHint::Entry,
    ._AddResolvedsForLiteralSingle = AddResolvedsForLiteralSingle::Entry,
    ._GetInstanceSingleForTypedLiteralSingle = GetInstanceSingleForTypedLiteralSingle::Entry,
    ._ReplaceTypedLiteralSingles = ReplaceTypedLiteralSingles::Entry,
    ._ClassNameForLiteral = ClassNameForLiteral::Entry,
};

using Fields = destroyable::DerivedFields<&gLiteralSupportType, &CLiteralSupport::_fEngine,
                                          &CLiteralSupport::_fLocCache,
                                          &CLiteralSupport::_fToTextNoIncludes,
                                          &CLiteralSupport::_LogF>;

PyObject* gNodeToTextConverterType = nullptr;
PyObject* gLoggerType = nullptr;

// The literal support's node-to-text converter, leaving out the text inside brackets,
// string contents and argument text, and its logger "Literals" of format-style lines.
bool MakeLiteralHelpers(Ref* to_text, Ref* log) {
  Ref no_args(PyTuple_New(0));
  if (!no_args) return false;
  Ref options(Py_BuildValue("{sOsOsO}", "include_arg_text", Py_False, "include_bracket_text",
                            Py_False, "include_string_contents", Py_False));
  if (!options) return false;
  *to_text = Ref(PyObject_Call(gNodeToTextConverterType, no_args.get(), options.get()));
  if (!*to_text) return false;
  Ref log_args(Py_BuildValue("(s)", "Literals"));
  if (!log_args) return false;
  Ref log_options(Py_BuildValue("{sO}", "use_format", Py_True));
  if (!log_options) return false;
  *log = Ref(PyObject_Call(gLoggerType, log_args.get(), log_options.get()));
  return static_cast<bool>(*log);
}

PyObject* Support_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return Fields::New(type, args, kwds, &gVtab.base);
}

int Support_Init(CLiteralSupport* self, PyObject* engine) {
  PyObject* loc_cache = reinterpret_cast<deduceengine::CDeduceEngine*>(engine)->_fLocCache;
  if (loc_cache != Py_None && !gLocCache.IsInstance(loc_cache)) {
    extkit::RaiseExpected("CPlaceMemo", loc_cache);
    return -1;
  }
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  extkit::SetField(self->_fEngine, engine);
  extkit::SetField(self->_fLocCache, loc_cache);
  Ref to_text, log;
  if (!MakeLiteralHelpers(&to_text, &log)) return -1;
  extkit::SetField(self->_fToTextNoIncludes, to_text.get());
  extkit::SetField(self->_LogF, log.get());
  return 0;
}

PyTypeObject* EngineType() { return deduceengine::gShared.engine.type; }

using SupportInit = extkit::Method<Support_Init, "__init__", extkit::AsNone,
                                   extkit::Arg<"engine", extkit::InstanceOf<EngineType>>>;

PyMethodDef gMethods[] = {
    TextForNodeWithoutNested::Def("The expression text of node without its nested parts, or None."),
    AddResolvedsForLiteral::Def(
        "Adds the record of a literal of class cls_name (found from literal when None)."),
    GetLiteralTupleSubscripts::Def(
        "The subscript text of the element hints of a tuple literal, or None."),
    SpecializedTupleSingle::Def("The instance record of a tuple literal's specialized class, or None."),
    HintForToks::Def("The hint text of the element in tokens [start_i, end_i)."),
    InferredHintForDict::Def("The inferred-hint record of a dict literal, or None."),
    HintSetToSingleHint::Def("One hint text for a set of hint texts."),
    AddResolvedsForLiteralSingle::Def("Adds a typed-literal record from stored facts to resolved."),
    GetInstanceSingleForTypedLiteralSingle::Def(),
    ReplaceTypedLiteralSingles::Def(),
    ClassNameForLiteral::Def("The builtin class name of a literal text, or None."),
    extkit::kEndMethods};

#define LS_MEMBER(name) EXTKIT_READONLY_OBJECT(CLiteralSupport, name)
PyGetSetDef gGetSet[] = {LS_MEMBER(_fEngine), LS_MEMBER(_fLocCache),
                         LS_MEMBER(_fToTextNoIncludes), LS_MEMBER(_LogF),
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// The value finder.

PyObject* Interface_FindValues(PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* Interface_FindValuesFromNode(PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// No values are known yet: the empty value tuple.
PyObject* Impl_FindValues(CValueFinderImpl*, PyObject*, PyObject*) { return PyTuple_New(0); }

PyObject* Impl_FindValuesFromNode(CValueFinderImpl*, PyObject*, PyObject*, PyObject*) {
  return PyTuple_New(0);
}

using extkit::Arg;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using FindValuesI = Method<Interface_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">,
                           Arg<"ctx">>;
using FindValuesFromNodeI = Method<Interface_FindValuesFromNode, "FindValuesFromNode",
                                   AsObject<>, Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using FindValues =
    Method<Impl_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">, Arg<"ctx">>;
using FindValuesFromNode = Method<Impl_FindValuesFromNode, "FindValuesFromNode", AsObject<>,
                                  Arg<"node">, Arg<"scope">, Arg<"ctx">>;

CValueFinder_vtab gFinderVtab = {
    .base = {},
    EXTKIT_STUB_SLOT(CValueFinder_vtab, "CValueFinder", FindSingleValue),
};

#define VF_STUB(member) EXTKIT_STUB_SLOT(CValueFinderImpl_vtab, "CValueFinderImpl", member)
CValueFinderImpl_vtab gFinderImplVtab = {
    .base = {},
    .FindValues = FindValues::Entry,
    .FindValuesFromNode = FindValuesFromNode::Entry,
    VF_STUB(_FindSortedSingles),
    VF_STUB(_FromTerm),
    VF_STUB(_TryGetBuiltin),
    VF_STUB(_FromAugAssignSingle),
    VF_STUB(_FromDiscardCallResultStatementSingle),
    VF_STUB(_AfterSetTrailersSingle),
    VF_STUB(_GetValueTupleListFromAllArgsText),
    VF_STUB(_AfterListMethodCallSingleValues),
    VF_STUB(_GetSeqOfSingleValueArgLists),
    VF_STUB(_EvaluateCall),
    VF_STUB(_DoMethodCall),
    VF_STUB(_AfterMutatingMethodCall),
    VF_STUB(_DeepCopyValuesTuple),
    VF_STUB(_ProcessTypedLiteralSingle),
    VF_STUB(_FromSingleResolved),
    VF_STUB(_FromExprText),
    VF_STUB(_FromNode),
    VF_STUB(_FromAtomNode),
    VF_STUB(_GetArgValueTupleListForSubscriptText),
    VF_STUB(_GetArgValueTupleListForSubscriptTrailer),
    VF_STUB(_DoGetItem),
    VF_STUB(_FromAtomExprNode),
    VF_STUB(_EvaluateSingleTrailer),
    VF_STUB(_FromOperatorExpressionNode),
    VF_STUB(_AddToResultTuple),
    VF_STUB(_ApplyUnaryOperator),
    VF_STUB(_ApplyBinaryOperator),
};

using FinderFields = destroyable::DerivedFields<&gValueFinderType, &CValueFinder::_fToText,
                                                &CValueFinder::_fLogF>;

// The implementation's own object fields, visited and cleared before the base's.
using FinderImplFields =
    extkit::GcFields<&CValueFinderImpl::_fEngine, &CValueFinderImpl::_kNoValue,
                     &CValueFinderImpl::_fAlreadyFound, &CValueFinderImpl::_LogF>;

PyObject* Finder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return FinderFields::New(type, args, kwds, &gFinderVtab.base);
}

PyObject* FinderImpl_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = FinderFields::New(type, args, kwds, &gFinderImplVtab.base.base);
  if (o) FinderImplFields::SetNone(reinterpret_cast<CValueFinderImpl*>(o));
  return o;
}

int FinderImpl_traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int r = FinderImplFields::Traverse(self, visit, arg)) return r;
  return FinderFields::Traverse(self, visit, arg);
}

int FinderImpl_clear(PyObject* self) {
  FinderImplFields::SetNone(reinterpret_cast<CValueFinderImpl*>(self));
  return FinderFields::Clear(self);
}

void FinderImpl_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  for (auto field : FinderImplFields::kFields) {
    Py_CLEAR(reinterpret_cast<CValueFinderImpl*>(self)->*field);
  }
  FinderFields::Dealloc(self);
}

int FinderImpl_Init(CValueFinderImpl* self, PyObject* engine, int literals_only,
                    int single_value_only, int ignore_secondary_files) {
  if (destroyable::InitBase(reinterpret_cast<PyObject*>(self)) < 0) return -1;
  if (engine == Py_None) {
    extkit::RaiseNoneAttribute("_fLiteralSupport");
    return -1;
  }
  extkit::SetField(self->_fEngine, engine);
  self->kMaxValueCount = 5;
  Ref no_value(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!no_value) return -1;
  Ref found(PyDict_New());
  if (!found) return -1;
  extkit::SetField(self->_kNoValue, no_value.get());
  self->_fLiteralsOnly = literals_only;
  self->_fSingleValueOnly = single_value_only;
  extkit::SetField(self->_fAlreadyFound, found.get());
  self->_fIgnoreSecondaryFiles = ignore_secondary_files;
  Ref literals(PyObject_GetAttrString(engine, "_fLiteralSupport"));
  if (!literals) return -1;
  Ref log(PyObject_GetAttrString(literals.get(), "_LogF"));
  if (!log) return -1;
  extkit::SetField(self->_LogF, log.get());
  return 0;
}

using FinderImplInit =
    Method<FinderImpl_Init, "__init__", extkit::AsNone,
           Arg<"engine", extkit::InstanceOf<EngineType, true>>,
           Opt<"literals_only", Truth, 0>, Opt<"single_value_only", Truth, 0>,
           Opt<"ignore_secondary_files", Truth, 0>>;

PyMethodDef gFinderMethods[] = {FindValuesI::Def(), FindValuesFromNodeI::Def(),
                                extkit::kEndMethods};
PyMethodDef gFinderImplMethods[] = {FindValues::Def(), FindValuesFromNode::Def(),
                                    extkit::kEndMethods};

PyGetSetDef gFinderGetSet[] = {EXTKIT_READONLY_OBJECT(CValueFinder, _fToText),
                               EXTKIT_READONLY_OBJECT(CValueFinder, _fLogF),
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* GetMaxValueCount(PyObject* self, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<CValueFinderImpl*>(self)->kMaxValueCount);
}

PyGetSetDef gFinderImplGetSet[] = {
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _fEngine),
    {"kMaxValueCount", GetMaxValueCount, nullptr, nullptr, nullptr},
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _kNoValue),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fLiteralsOnly),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fSingleValueOnly),
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _fAlreadyFound),
    EXTKIT_READONLY_FLAG(CValueFinderImpl, _fIgnoreSecondaryFiles),
    EXTKIT_READONLY_OBJECT(CValueFinderImpl, _LogF),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A new finder for the engine; the flag is reduced to its truth value.
PyObject* CreateValueFinderImpl(PyObject* engine, int ignore_secondary_files) {
  Ref names(Py_BuildValue("(s)", "ignore_secondary_files"));
  if (!names) return nullptr;
  PyObject* args[] = {engine, ignore_secondary_files ? Py_True : Py_False};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&gValueFinderImplType), args, 1,
                             names.get());
}

using CreateValueFinder =
    extkit::Function<CreateValueFinderImpl, "CreateValueFinder", AsObject<>, Arg<"engine">,
                     Opt<"ignore_secondary_files", Truth, 0>>;

PyMethodDef gFunctions[] = {
    CreateValueFinder::Def("CreateValueFinder(engine, ignore_secondary_files=False)\n--\n\n"
                           "A new value finder for the engine."),
    extkit::kEndMethods};

int CreateFinderClasses(PyObject* m) {
  gFinderVtab.base = *destroyable::gShared.destroyable.methods;
  gFinderImplVtab.base = gFinderVtab;
  PyTypeObject& f = gValueFinderType;
  f.tp_base = &DestroyableType();
  f.tp_new = Finder_new;
  f.tp_traverse = FinderFields::Traverse;
  f.tp_clear = FinderFields::Clear;
  f.tp_dealloc = FinderFields::Dealloc;
  f.tp_methods = gFinderMethods;
  f.tp_getset = gFinderGetSet;
  f.tp_doc = "The value finder interface: its operations raise NotImplementedError.";
  if (extkit::PublishType(m, &f, &gFinderVtab) < 0) return -1;
  PyTypeObject& i = gValueFinderImplType;
  i.tp_base = &gValueFinderType;
  i.tp_new = FinderImpl_new;
  i.tp_init = FinderImplInit::Init<"CValueFinderImpl">;
  i.tp_traverse = FinderImpl_traverse;
  i.tp_clear = FinderImpl_clear;
  i.tp_dealloc = FinderImpl_dealloc;
  i.tp_methods = gFinderImplMethods;
  i.tp_getset = gFinderImplGetSet;
  i.tp_doc = " Finds values for variables / attributes from literal strings / numbers /\n"
             "  list, tuple constructor literals.";
  return extkit::PublishType(m, &i, &gFinderImplVtab);
}

int Body(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  gVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gLiteralSupportType;
  t.tp_base = &DestroyableType();
  t.tp_new = Support_new;
  t.tp_init = SupportInit::Init<"CLiteralSupport">;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_methods = gMethods;
  t.tp_getset = gGetSet;
  t.tp_doc = "The types of literal expressions as resolved records.";
  if (extkit::PublishType(m, &t, &gVtab) < 0 || CreateFinderClasses(m) < 0 ||
      PyModule_AddFunctions(m, gFunctions) < 0 ||
      deduceengine::ImportShared() < 0) {
    return -1;
  }
  Ref treeprobe(PyImport_ImportModule("pysource.treeprobe"));
  if (!treeprobe) return -1;
  Ref quickget(PyImport_ImportModule("pysource._quickget"));
  if (!quickget) return -1;
  Py_XSETREF(gNodeToTextConverterType,
             PyObject_GetAttrString(treeprobe.get(), "CNodeToTextConverter"));
  Py_XSETREF(gLoggerType, PyObject_GetAttrString(quickget.get(), "CLogger"));
  if (!gNodeToTextConverterType || !gLoggerType || BindLiteralServices() < 0 ||
      BindLiteralRecords() < 0) {
    return -1;
  }
  return gLocCache.Bind(placememo::kModuleName, "CPlaceMemo");
}

}  // namespace

PyTypeObject gLiteralSupportType =
    extkit::StaticType("pysource.constvalues.CLiteralSupport", sizeof(CLiteralSupport),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gValueFinderType =
    extkit::StaticType("pysource.constvalues.CValueFinder", sizeof(CValueFinder),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gValueFinderImplType =
    extkit::StaticType("pysource.constvalues.CValueFinderImpl", sizeof(CValueFinderImpl),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace constvalues

EXTKIT_MODULE(constvalues, "pysource.constvalues", constvalues::Body)
