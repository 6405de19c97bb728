// pysource.constvalues: the literal support and the value finder, with their fields,
// construction and method tables.  The literal support types literal texts by their
// first token, makes their records (a tuple's class specialized with its elements'
// hints, a dict's inferred hint beside its literal type), keeps typed literals of
// stored facts while they stand alone or beside None and else turns them into
// instances of their classes.  The value finder replays a name's stored facts on
// values of a few builtin types, within fixed bounds; the module functions parse
// expression texts and read string displays.
#include "pysource/constvalues.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "extkit/debugchecks.h"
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
  PyObject* complex_class = nullptr;      // "complex|0|", the class of imaginary numbers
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

// Whether the number that `literal` starts with is imaginary (its decimal digits,
// point and exponent followed by j or J): its class is complex, not int or float.
// Prefixed numbers (0x, 0o, 0b) have no imaginary form.
bool IsImaginary(PyObject* literal) {
  if (literal == Py_None) return false;
  const Py_ssize_t len = PyUnicode_GET_LENGTH(literal);
  auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < len ? PyUnicode_READ_CHAR(literal, i) : 0; };
  const Py_UCS4 second = Py_UNICODE_TOLOWER(at(1));
  if (at(0) == '0' && (second == 'x' || second == 'o' || second == 'b')) return false;
  Py_ssize_t i = 0;
  for (; i < len; ++i) {
    const Py_UCS4 c = at(i);
    if ((c >= '0' && c <= '9') || c == '_' || c == '.') continue;
    if (c == 'e' || c == 'E') {
      if (at(i + 1) == '+' || at(i + 1) == '-') ++i;
      continue;
    }
    break;
  }
  return i > 0 && (at(i) == 'j' || at(i) == 'J');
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
    if (tok_type == -2) return nullptr;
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
      if (IsImaginary(literal)) {
        cls = gLit.complex_class;
        break;
      }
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
      if (own == -2) return nullptr;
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
  Py_XSETREF(l.complex_class, PyUnicode_InternFromString("complex|0|"));
  return l.prefix_subscripts && l.complex_class ? 0 : -1;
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
//
// Values are live objects of a few exact builtin types, computed from the text of
// files the user opened.  Nothing of that text may run code, open files, import
// modules or make a large allocation: every value stays within kValueCap (characters,
// bytes, container elements over all levels, int bits), what can grow has its size
// computed from its operands before it runs, evaluation nests at most kMaxDepth deep,
// attribute lookups and calls are limited to a per-type list of non-mutating
// methods (mutators run only on the finder's own copies in statement effects), and
// the only encodings are the spellings of utf-8, ascii and latin-1, which need no
// codec lookup.

constexpr Py_ssize_t kValueCap = 4096;
constexpr int kMaxDepth = 100;
// Longest expression text parsed: a value within the cap has a shorter text.
constexpr Py_ssize_t kMaxExprText = 64 * kValueCap;
// Longest string literal text converted: escapes take at most ten characters each.
constexpr Py_ssize_t kMaxLiteralText = 10 * kValueCap + 16;

// The one evaluation nesting count: the finder runs on the main thread only.
int gFinderDepth = 0;

struct DepthGuard {
  bool ok;
  DepthGuard() : ok(++gFinderDepth <= kMaxDepth) {}
  ~DepthGuard() { --gFinderDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

struct FinderState {
  PyObject* kind_filter = nullptr;      // _kFilterForAddValuesFromTerm
  PyObject* builtin_constants = nullptr;  // _kBuiltinLiteralConstants
  PyObject* long_type = nullptr;        // _kLongType
  PyObject* packedops = nullptr;
  PyObject* symrec = nullptr;
  PyObject* quickget = nullptr;
  PyObject* treeprobe = nullptr;
  PyObject* manager = nullptr;
  PyObject* deducectx = nullptr;
  PyObject* logical_index_key = nullptr;  // the module function _GetLogicalIndex
  PyObject* cls_string = nullptr;
  PyObject* cls_number = nullptr;
  PyObject* cls_factor = nullptr;
  PyObject* cls_atom_expr = nullptr;
  PyObject* cls_atom = nullptr;
  PyObject* cls_operator = nullptr;
  PyObject* cls_trailer = nullptr;
  PyObject* cls_keyword = nullptr;
  PyObject* cls_used_arg = nullptr;
  PyObject* cls_single = nullptr;
  PyObject* cls_fully_scoped = nullptr;
  PyObject* empty = nullptr;            // ()
  long kind_typed_literal = 't', kind_plain = '!', kind_expression = 'O';
  long kind_aug = 'W', kind_discard = 'X', kind_set_trailers = 'N', kind_class = 'c';
} gF;

PyObject* Empty() { return Py_NewRef(gF.empty); }

// ---- Calls into other modules by attribute -------------------------------------

PyObject* CallAttr(PyObject* o, const char* name) { return PyObject_CallMethod(o, name, nullptr); }
PyObject* CallAttr(PyObject* o, const char* name, PyObject* a) {
  return PyObject_CallMethod(o, name, "O", a);
}
PyObject* CallAttr(PyObject* o, const char* name, PyObject* a, PyObject* b) {
  return PyObject_CallMethod(o, name, "OO", a, b);
}
PyObject* CallAttr(PyObject* o, const char* name, PyObject* a, PyObject* b, PyObject* c) {
  return PyObject_CallMethod(o, name, "OOO", a, b, c);
}

// 1 when o is an instance of the class cls, 0 when not, -1 on error.
int IsA(PyObject* o, PyObject* cls) { return PyObject_IsInstance(o, cls); }

void Log1(CValueFinderImpl* self, const char* msg, PyObject* a) {
  if (self->_LogF == Py_None) return;
  PyObject* r = PyObject_CallFunction(self->_LogF, "sO", msg, a);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
}
void Log2(CValueFinderImpl* self, const char* msg, PyObject* a, PyObject* b) {
  if (self->_LogF == Py_None) return;
  PyObject* r = PyObject_CallFunction(self->_LogF, "sOO", msg, a, b);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
}

// 1 when the context is out of time, 0 when not (None never is), -1 on error.
int OutOfTime(PyObject* ctx) {
  if (ctx == Py_None || !ctx) return 0;
  Ref r(CallAttr(ctx, "OutOfTime"));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

PyObject* ToStr(PyObject* text) { return textkit::gShared.AsStr(text, nullptr); }

// ---- Allowed values and their sizes --------------------------------------------

bool IsValueType(PyObject* o) {
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(o);
  return PyType_Check(o) && (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type ||
                             t == &PySet_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
                             t == &PyLong_Type || t == &PyFloat_Type);
}

bool InNames(const char* const* names, const char* name) {
  for (; *names; ++names) {
    if (std::strcmp(*names, name) == 0) return true;
  }
  return false;
}

#define VF_TEXT_METHODS                                                                      \
  "capitalize", "center", "count", "endswith", "expandtabs", "find", "index", "isalnum",     \
      "isalpha", "isascii", "isdigit", "islower", "isspace", "istitle", "isupper", "join",   \
      "ljust", "lower", "lstrip", "partition", "removeprefix", "removesuffix", "replace",    \
      "rfind", "rindex", "rjust", "rpartition", "rsplit", "rstrip", "split", "splitlines",   \
      "startswith", "strip", "swapcase", "title", "upper", "zfill", "__getitem__"
const char* const kStrMethods[] = {VF_TEXT_METHODS, "casefold", "encode", "isdecimal",
                                   "isidentifier", "isnumeric", "isprintable", nullptr};
const char* const kBytesMethods[] = {VF_TEXT_METHODS, "decode", "hex", nullptr};
#undef VF_TEXT_METHODS
const char* const kIntMethods[] = {"bit_length", "bit_count", "to_bytes", "as_integer_ratio",
                                   "conjugate", "is_integer", nullptr};
const char* const kFloatMethods[] = {"as_integer_ratio", "conjugate", "hex", "is_integer",
                                     nullptr};
const char* const kTupleMethods[] = {"count", "index", "__getitem__", nullptr};
const char* const kListMethods[] = {"copy", "count", "index", "__getitem__", nullptr};
const char* const kDictMethods[] = {"copy", "get", "keys", "values", "items", "__getitem__",
                                    nullptr};
const char* const kSetMethods[] = {"copy", "difference", "intersection", "isdisjoint",
                                   "issubset", "issuperset", "symmetric_difference", "union",
                                   nullptr};
// Updaters, run only on the finder's own copies.
const char* const kListMutators[] = {"append", "extend", "insert", "remove", "pop", "clear",
                                     "reverse", "sort", "__setitem__", nullptr};
const char* const kDictMutators[] = {"clear", "pop", "popitem", "setdefault", "update",
                                     "__setitem__", nullptr};
const char* const kSetMutators[] = {"add", "clear", "discard", "pop", "remove", "update",
                                    "difference_update", "intersection_update",
                                    "symmetric_difference_update", nullptr};

// Whether the method `name` may be looked up on a value of exact type t.
bool AllowedMethod(PyTypeObject* t, const char* name, bool mutators) {
  if (t == &PyUnicode_Type) return InNames(kStrMethods, name);
  if (t == &PyBytes_Type) return InNames(kBytesMethods, name);
  if (t == &PyLong_Type || t == &PyBool_Type) return InNames(kIntMethods, name);
  if (t == &PyFloat_Type) return InNames(kFloatMethods, name);
  if (t == &PyTuple_Type) return InNames(kTupleMethods, name);
  if (t == &PyList_Type)
    return InNames(kListMethods, name) || (mutators && InNames(kListMutators, name));
  if (t == &PyDict_Type)
    return InNames(kDictMethods, name) || (mutators && InNames(kDictMutators, name));
  if (t == &PySet_Type)
    return InNames(kSetMethods, name) || (mutators && InNames(kSetMutators, name));
  if (t == &PyFrozenSet_Type) return InNames(kSetMethods, name);
  return false;
}

constexpr Py_ssize_t kNotAllowed = -1;
constexpr Py_ssize_t kTooBig = kValueCap + 1;

Py_ssize_t SizeOf(PyObject* o, int depth);

// The size of a bound method of an allowed value under an allowed name, else
// kNotAllowed.  The method holds its value, which counts one level down: a value that
// holds a method of its own ends at the depth bound, and the count stops at the cap
// however many methods of methods' values a value holds.
Py_ssize_t BoundMethodSize(PyObject* o, int depth) {
  if (!Py_IS_TYPE(o, &PyCFunction_Type)) return kNotAllowed;
  PyObject* self = PyCFunction_GET_SELF(o);
  if (!self || PyType_Check(self)) return kNotAllowed;
  const char* name = reinterpret_cast<PyCFunctionObject*>(o)->m_ml->ml_name;
  if (!AllowedMethod(Py_TYPE(self), name, false)) return kNotAllowed;
  const Py_ssize_t held = SizeOf(self, depth + 1);
  return held == kNotAllowed ? kNotAllowed : std::min(kTooBig, held + 1);
}

// The size of an allowed value, kTooBig past the cap, kNotAllowed for any other object.
Py_ssize_t SizeOf(PyObject* o, int depth) {
  if (depth > 2 * kMaxDepth) return kTooBig;
  if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o)) return 1;
  if (PyLong_CheckExact(o)) {
    int64_t bits = static_cast<int64_t>(_PyLong_NumBits(o));
    if (bits < 0) { PyErr_Clear(); return kTooBig; }
    return bits > kValueCap ? kTooBig : (bits ? static_cast<Py_ssize_t>(bits) : 1);
  }
  if (PyUnicode_CheckExact(o))
    return std::min(kTooBig, std::max<Py_ssize_t>(1, PyUnicode_GET_LENGTH(o)));
  if (PyBytes_CheckExact(o)) return std::min(kTooBig, std::max<Py_ssize_t>(1, PyBytes_GET_SIZE(o)));
  Py_ssize_t total = 1;
  auto add = [&](PyObject* item) {
    const Py_ssize_t s = SizeOf(item, depth + 1);
    if (s == kNotAllowed) return false;
    total = std::min(kTooBig, total + s);
    return true;
  };
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n > kValueCap) return kTooBig;
    for (Py_ssize_t i = 0; i < n && total <= kValueCap; ++i) {
      if (!add(PySequence_Fast_GET_ITEM(o, i))) return kNotAllowed;
    }
    return total;
  }
  if (PyDict_CheckExact(o)) {
    if (PyDict_GET_SIZE(o) > kValueCap) return kTooBig;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (total <= kValueCap && PyDict_Next(o, &pos, &k, &v)) {
      if (!add(k) || !add(v)) return kNotAllowed;
    }
    return total;
  }
  if (PySet_CheckExact(o) || PyFrozenSet_CheckExact(o)) {
    if (PySet_GET_SIZE(o) > kValueCap) return kTooBig;
    Ref it(PyObject_GetIter(o));
    if (!it) { PyErr_Clear(); return kNotAllowed; }
    while (total <= kValueCap) {
      Ref k(PyIter_Next(it.get()));
      if (!k) break;
      if (!add(k.get())) return kNotAllowed;
    }
    return total;
  }
  if (IsValueType(o)) return 1;
  return BoundMethodSize(o, depth);
}

bool IsGoodValue(PyObject* o) {
  const Py_ssize_t s = SizeOf(o, 0);
  return s != kNotAllowed && s <= kValueCap;
}

// Sum of sizes, saturating at kTooBig; kNotAllowed when one is not a value.
Py_ssize_t SumSizes(std::initializer_list<PyObject*> objs) {
  Py_ssize_t total = 0;
  for (PyObject* o : objs) {
    const Py_ssize_t s = SizeOf(o, 0);
    if (s == kNotAllowed) return kNotAllowed;
    total = std::min(kTooBig, total + s);
  }
  return total;
}

// The encodings whose codecs are built in and found without a lookup, and the error
// handlers known by name.
bool AllowedEncoding(PyObject* o) {
  if (!PyUnicode_CheckExact(o)) return false;
  const char* s = PyUnicode_AsUTF8(o);
  if (!s) { PyErr_Clear(); return false; }
  std::string norm;
  for (const char* p = s; *p && norm.size() < 16; ++p) {
    const char c = *p;
    norm.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const char* const kNames[] = {"utf_8", "utf8", "ascii", "us_ascii", "latin_1",
                                       "latin1", "iso_8859_1", "iso8859_1", nullptr};
  return InNames(kNames, norm.c_str());
}

bool AllowedErrors(PyObject* o) {
  if (!PyUnicode_CheckExact(o)) return false;
  static const char* const kNames[] = {"strict", "ignore", "replace", nullptr};
  const char* s = PyUnicode_AsUTF8(o);
  if (!s) { PyErr_Clear(); return false; }
  return InNames(kNames, s);
}

Py_ssize_t IntArg(PyObject* o, Py_ssize_t dflt) {
  if (!o) return dflt;
  if (!PyLong_Check(o)) return -1;
  const Py_ssize_t v = PyLong_AsSsize_t(o);
  if (v == -1 && PyErr_Occurred()) { PyErr_Clear(); return kTooBig * 4; }
  return v;
}

// Whether a call of the type object t with `args` stays within the cap, decided from
// the sizes of the arguments before anything runs.
bool TypeCallAllowed(PyTypeObject* t, PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* a0 = n > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (t == &PyBytes_Type || t == &PyUnicode_Type) {
    if (n >= 2 && !AllowedEncoding(PyTuple_GET_ITEM(args, 1))) return false;
    if (n >= 3 && !AllowedErrors(PyTuple_GET_ITEM(args, 2))) return false;
    if (t == &PyBytes_Type && a0 && PyLong_Check(a0)) {
      const Py_ssize_t k = IntArg(a0, 0);
      return k >= 0 && k <= kValueCap;
    }
  }
  return n <= 3;
}

Py_ssize_t TextLen(PyObject* o) {
  if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o);
  if (PyBytes_CheckExact(o)) return PyBytes_GET_SIZE(o);
  return -1;
}

// Whether the bound method `name` of the value `self` may run with `args`: the name is
// allowed for the type, and what the call can grow to is within the cap.
bool MethodCallAllowed(PyObject* self, const char* name, PyObject* args, bool mutators) {
  PyTypeObject* t = Py_TYPE(self);
  if (PyType_Check(self) || !AllowedMethod(t, name, mutators)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  auto arg = [&](Py_ssize_t i) { return i < n ? PyTuple_GET_ITEM(args, i) : nullptr; };
  const std::string_view m(name);
  const Py_ssize_t len = TextLen(self);
  if (len >= 0) {
    if (m == "center" || m == "ljust" || m == "rjust" || m == "zfill") {
      const Py_ssize_t width = IntArg(arg(0), -1);
      return width <= kValueCap || width <= len;
    }
    if (m == "expandtabs") {
      const Py_ssize_t tab = IntArg(arg(0), 8);
      if (tab < 0) return true;
      if (tab > kValueCap) return len == 0;
      Ref tab_text(PyUnicode_CheckExact(self) ? PyUnicode_FromString("\t")
                                              : PyBytes_FromString("\t"));
      Ref count(tab_text ? PyObject_CallMethod(self, "count", "O", tab_text.get()) : nullptr);
      if (!count) { PyErr_Clear(); return false; }
      const Py_ssize_t tabs = PyLong_AsSsize_t(count.get());
      return len + tabs * tab <= kValueCap;
    }
    if (m == "replace") {
      PyObject* old = arg(0);
      PyObject* repl = arg(1);
      if (!old || !repl || Py_TYPE(old) != t || Py_TYPE(repl) != t) return true;  // raises
      Py_ssize_t times = PyTuple_GET_SIZE(args) > 2 ? IntArg(arg(2), -1) : -1;
      Ref count(PyObject_CallMethod(self, "count", "O", old));
      if (!count) { PyErr_Clear(); return false; }
      Py_ssize_t found = PyLong_AsSsize_t(count.get());
      if (times >= 0 && times < found) found = times;
      const Py_ssize_t grow = TextLen(repl) - TextLen(old);
      return grow <= 0 || len + found * grow <= kValueCap;
    }
    if (m == "join") {
      PyObject* items = arg(0);
      if (!items || SizeOf(items, 0) == kNotAllowed) return false;
      Ref seq(PySequence_List(items));
      if (!seq) { PyErr_Clear(); return false; }
      const Py_ssize_t k = PyList_GET_SIZE(seq.get());
      Py_ssize_t total = k > 1 ? (k - 1) * len : 0;
      for (Py_ssize_t i = 0; i < k && total <= kValueCap; ++i) {
        total += std::max<Py_ssize_t>(0, TextLen(PyList_GET_ITEM(seq.get(), i)));
      }
      return total <= kValueCap;
    }
    if (m == "encode" || m == "decode") {
      return (!arg(0) || AllowedEncoding(arg(0))) && (!arg(1) || AllowedErrors(arg(1))) && n <= 2;
    }
    return true;
  }
  if (m == "to_bytes") {
    const Py_ssize_t k = IntArg(arg(0), 1);
    return k >= 0 && k <= kValueCap;
  }
  if (m == "append" || m == "extend" || m == "insert" || m == "__setitem__" ||
      m == "setdefault" || m == "update" || m == "add" || m == "union" ||
      m == "symmetric_difference" || m.ends_with("_update")) {
    Py_ssize_t total = SizeOf(self, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_ssize_t s = SizeOf(arg(i), 0);
      if (s == kNotAllowed) {
        if (PySlice_Check(arg(i))) continue;
        return false;
      }
      total += s;
      if (total > kValueCap) return false;
    }
    return total <= kValueCap;
  }
  return true;
}

// Whether every member of the tuple `args` may be handed to a call: a value within
// the cap (the size count stops at the cap, so a container past it may hold anything
// after), or a slice as the subscripts make them, of numbers or None.
bool CallArgsAllowed(PyObject* args) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject* a = PyTuple_GET_ITEM(args, i);
    if (Py_IS_TYPE(a, &PySlice_Type)) {
      auto* slice = reinterpret_cast<PySliceObject*>(a);
      for (PyObject* bound : {slice->start, slice->stop, slice->step}) {
        if (bound != Py_None && !PyLong_CheckExact(bound) && !PyBool_Check(bound) &&
            !PyFloat_CheckExact(bound)) {
          return false;
        }
      }
    } else if (!IsGoodValue(a)) {
      return false;
    }
  }
  return true;
}

// Whether the callable may be called with `args` (a tuple).
bool CallAllowed(PyObject* callee, PyObject* args, bool mutators) {
  if (!CallArgsAllowed(args)) return false;
  if (IsValueType(callee)) return TypeCallAllowed(reinterpret_cast<PyTypeObject*>(callee), args);
  if (!Py_IS_TYPE(callee, &PyCFunction_Type)) return false;
  PyObject* self = PyCFunction_GET_SELF(callee);
  if (!self || !IsGoodValue(self)) return false;
  const char* name = reinterpret_cast<PyCFunctionObject*>(callee)->m_ml->ml_name;
  return MethodCallAllowed(self, name, args, mutators);
}

// Calls the callable when allowed: a new reference to an allowed result within the
// cap, or null without an exception when the call is refused, fails or gives anything
// else.
PyObject* SafeCall(PyObject* callee, PyObject* args, bool mutators) {
  if (!CallAllowed(callee, args, mutators)) return nullptr;
  PyObject* r = PyObject_Call(callee, args, nullptr);
  if (!r) { PyErr_Clear(); return nullptr; }
  if (!IsGoodValue(r)) { Py_DECREF(r); return nullptr; }
  return r;
}

// ---- Module functions used by the finder ---------------------------------------

PyObject* ParseTextToNodeImpl(PyObject* text) {
  Ref marker(PyUnicode_FromString("[]"));
  if (!marker) return nullptr;
  Ref str(PyBytes_Check(text) ? ToStr(text) : Py_NewRef(text));
  if (!str) return nullptr;
  // A text with lone surrogates has no source form to tokenize: no node, as for any
  // text that does not parse.
  if (PyUnicode_Check(str.get()) && !PyUnicode_AsUTF8AndSize(str.get(), nullptr)) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  Ref pos(CallAttr(gF.symrec, "NonNestedFind", str.get(), marker.get()));
  if (!pos) return nullptr;
  Py_ssize_t at = PyLong_AsSsize_t(pos.get());
  if (at == -1 && PyErr_Occurred()) return nullptr;
  if (at == 0) {
    Ref two(PyLong_FromLong(2));
    if (!two) return nullptr;
    pos = Ref(CallAttr(gF.symrec, "NonNestedFind", str.get(), marker.get(), two.get()));
    if (!pos) return nullptr;
    at = PyLong_AsSsize_t(pos.get());
    if (at == -1 && PyErr_Occurred()) return nullptr;
  }
  if (at >= 0) Py_RETURN_NONE;
  Ref toks(CallAttr(gF.quickget, "Tokenize", str.get()));
  if (!toks) return nullptr;
  if (PyObject_Length(toks.get()) == 0) Py_RETURN_NONE;
  Ref mgr(CallAttr(gF.manager, "GetAnalysisMgr"));
  if (!mgr) return nullptr;
  Ref analyzer(PyObject_GetAttrString(mgr.get(), "fPyiLogicalAnalyzer"));
  PyObject* node =
      analyzer ? CallAttr(analyzer.get(), "ParseTokenListToNode", toks.get(), Py_False) : nullptr;
  if (!node) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return node;
}

// Hands a parsed tree back to the node pool, keeping any exception in flight.
void FinishTree(PyObject* node) {
  if (!node || node == Py_None) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* r = CallAttr(gF.treeprobe, "FinishedWithNode", node);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_SetRaisedException(exc);
}

// The deepest bracket nesting of an expression text, string literals skipped; stops
// counting past `limit`.
int BracketDepth(PyObject* text, int limit) {
  Py_ssize_t n = 0;
  const char* s = nullptr;
  if (PyUnicode_Check(text)) {
    s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) { PyErr_Clear(); return limit + 1; }
  } else if (PyBytes_Check(text)) {
    s = PyBytes_AS_STRING(text);
    n = PyBytes_GET_SIZE(text);
  } else {
    return 0;
  }
  int depth = 0, deepest = 0;
  char quote = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// ---- Value tuples ---------------------------------------------------------------

using F = CValueFinderImpl;

PyObject* F_AddToResultTuple(F* self, PyObject* value, PyObject* existing) {
  if (!existing) existing = gF.empty;
  if (!PyTuple_Check(existing)) {
    extkit::RaiseExpected("tuple", existing);
    return nullptr;
  }
  if (!IsGoodValue(value)) return Py_NewRef(existing);
  const Py_ssize_t n = PyTuple_GET_SIZE(existing);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(existing, i);
    if (item == value) return Py_NewRef(existing);
    const int eq = PyObject_RichCompareBool(item, value, Py_EQ);
    if (eq < 0) { PyErr_Clear(); return Py_NewRef(existing); }
    if (eq) return Py_NewRef(existing);
  }
  if (n + 1 >= self->kMaxValueCount) return Py_NewRef(existing);
  PyObject* r = PyTuple_New(n + 1);
  if (!r) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(r, i, Py_NewRef(PyTuple_GET_ITEM(existing, i)));
  PyTuple_SET_ITEM(r, n, Py_NewRef(value));
  return r;
}

PyObject* One(F* self, PyObject* value) { return F_AddToResultTuple(self, value, nullptr); }

PyObject* F_FromNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx);
PyObject* F_FromTerm(F* self, PyObject* term, PyObject* ctx);

PyObject* F_FromExprText(F* self, PyObject* expr_text, PyObject* scope, PyObject* ctx) {
  Log1(self, "Parsing expr: {0!r}", expr_text);
  if (!PyUnicode_Check(expr_text) && !PyBytes_Check(expr_text)) return Empty();
  const Py_ssize_t len = PyObject_Length(expr_text);
  if (len < 0) return nullptr;
  if (len > kMaxExprText || BracketDepth(expr_text, kMaxDepth) > kMaxDepth) return Empty();
  Ref node(ParseTextToNodeImpl(expr_text));
  if (!node) {
    PyErr_Clear();
    return Empty();
  }
  if (node.get() == Py_None) return Empty();
  PyObject* r = F_FromNode(self, node.get(), scope, ctx);
  FinishTree(node.get());
  return r;
}

PyObject* F_FromSingleResolved(F* self, PyObject* single, PyObject* ctx) {
  Ref kind_obj(PyObject_GetAttrString(single, "kind"));
  if (!kind_obj) return nullptr;
  const long kind = PyLong_AsLong(kind_obj.get());
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  Ref text;
  if (kind == gF.kind_typed_literal) {
    Ref ibytes(PyObject_GetAttrString(single, "ibytes"));
    if (!ibytes) return nullptr;
    Ref parts(CallAttr(gF.packedops, "UnpackTypedLiteral", ibytes.get()));
    if (!parts) return nullptr;
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) return Empty();
    text = Ref(Py_NewRef(PyTuple_GET_ITEM(parts.get(), 1)));
  } else if (kind == gF.kind_plain) {
    text = Ref(CallAttr(single, "GetPlainEquivBytes"));
  } else if (kind == gF.kind_expression) {
    Ref ibytes(PyObject_GetAttrString(single, "ibytes"));
    if (!ibytes) return nullptr;
    text = Ref(CallAttr(gF.packedops, "UnpackExpression", ibytes.get()));
  } else {
    return Empty();
  }
  if (!text) return nullptr;
  if (text.get() == Py_None || PyObject_Length(text.get()) <= 0) {
    PyErr_Clear();
    return Empty();
  }
  Ref scope(PyObject_GetAttrString(single, "scope"));
  if (!scope) return nullptr;
  return F_FromExprText(self, text.get(), scope.get(), ctx);
}

// ---- Nodes ------------------------------------------------------------------------

// Leading prefix letters of a string literal, lowered.
std::string LiteralPrefix(const char* s, Py_ssize_t n) {
  std::string p;
  for (Py_ssize_t i = 0; i < n && std::isalpha(static_cast<unsigned char>(s[i])); ++i) {
    p.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
  }
  return p;
}

// The bytes of a non-raw bytes literal's body, its escapes read as the compiler reads
// them: an unknown escape keeps its backslash and an octal escape past 0o377 its low
// byte.  The interpreter's escape decoder is not used, since it warns about those two
// forms, and a warning of analysed text would reach the user's error stream, read the
// calling frame's source for its line and raise under an error filter.  Null without
// an exception for a \x escape without two hex digits or a trailing backslash.
PyObject* DecodeBytesEscapes(const char* s, Py_ssize_t n) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == n) return nullptr;
    const char c = s[i];
    switch (c) {
      case '\n': break;
      case '\\': case '\'': case '"': out.push_back(c); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        const int hi = i + 1 < n ? hex(s[i + 1]) : -1;
        const int lo = i + 2 < n ? hex(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return nullptr;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int k = 0; k < 2 && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            value = value * 8 + (s[++i] - '0');
          }
          out.push_back(static_cast<char>(value & 0xff));
        } else {
          out.push_back('\\');
          out.push_back(c);
        }
    }
  }
  PyObject* r = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  if (!r) PyErr_Clear();
  return r;
}

// The bytes of a bytes literal's decoded text, or null without an exception when it
// cannot be read.
PyObject* BytesOfLiteral(PyObject* decoded, size_t prefix_len, bool raw) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(decoded, &n);
  if (!s) { PyErr_Clear(); return nullptr; }
  s += prefix_len;
  n -= static_cast<Py_ssize_t>(prefix_len);
  if (n < 2) return nullptr;
  const Py_ssize_t q =
      (n >= 6 && (std::strncmp(s, "'''", 3) == 0 || std::strncmp(s, "\"\"\"", 3) == 0)) ? 3 : 1;
  if (n < 2 * q || s[0] != s[n - 1]) return nullptr;
  for (Py_ssize_t i = q; i < n - q; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return nullptr;
  }
  if (!raw) return DecodeBytesEscapes(s + q, n - 2 * q);
  PyObject* body = PyBytes_FromStringAndSize(s + q, n - 2 * q);
  if (!body) PyErr_Clear();
  return body;
}

PyObject* FromStringLiteral(F* self, PyObject* node) {
  Ref text(PyObject_GetAttrString(node, "fText"));
  if (!text) return nullptr;
  text = Ref(ToStr(text.get()));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get()) || PyUnicode_GET_LENGTH(text.get()) > kMaxLiteralText)
    return Empty();
  Ref decoded(PyObject_CallMethod(gF.symrec, "DecodeStringLiteral", "O", text.get()));
  if (!decoded) { PyErr_Clear(); return Empty(); }
  decoded = Ref(ToStr(decoded.get()));
  if (!decoded) { PyErr_Clear(); return Empty(); }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(decoded.get(), &n);
  if (!s) { PyErr_Clear(); return Empty(); }
  const std::string prefix = LiteralPrefix(s, n);
  if (prefix.find_first_of("ft") != std::string::npos) return Empty();
  Ref value;
  if (prefix.find('b') != std::string::npos) {
    value =
        Ref(BytesOfLiteral(decoded.get(), prefix.size(), prefix.find('r') != std::string::npos));
  } else {
    value = Ref(CallAttr(gF.symrec, "ObjectForStringLiteral", decoded.get()));
    if (!value) PyErr_Clear();
  }
  if (!value || value.get() == Py_None) return Empty();
  return One(self, value.get());
}

PyObject* PrefixedIntLiteral(PyObject* node);

PyObject* FromFactor(F* self, PyObject* node) {
  Ref op(CallAttr(node, "GetUnaryOperator"));
  if (!op) return nullptr;
  Ref count(CallAttr(node, "GetChildCount"));
  if (!count) return nullptr;
  if (op.get() == Py_None || PyLong_AsLong(count.get()) != 2) return Empty();
  Ref one(PyLong_FromLong(1));
  Ref child(one ? CallAttr(node, "GetChild", one.get()) : nullptr);
  if (!child) return nullptr;
  const int is_number = IsA(child.get(), gF.cls_number);
  if (is_number < 0) return nullptr;
  if (!is_number) return Empty();
  Ref value(CallAttr(child.get(), "GetNumericValue"));
  if (value && value.get() == Py_None) value = Ref(PrefixedIntLiteral(child.get()));
  if (!value) return nullptr;
  if (value.get() == Py_None) return Empty();
  if (PyUnicode_CompareWithASCIIString(op.get(), "-") == 0) {
    value = Ref(PyNumber_Negative(value.get()));
  } else if (PyUnicode_CompareWithASCIIString(op.get(), "~") == 0) {
    value = Ref(PyNumber_Invert(value.get()));
  }
  if (!value) { PyErr_Clear(); return Empty(); }
  if (value.get() == Py_None) return Empty();
  return One(self, value.get());
}

// The value of a number literal that the plain int conversion refuses: a hexadecimal,
// octal or binary literal, or one with underscores, read as the interpreter reads
// it; None for any other text or past the cap.
PyObject* PrefixedIntLiteral(PyObject* node) {
  Ref text(PyObject_GetAttrString(node, "fText"));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get()) || PyUnicode_GET_LENGTH(text.get()) > kValueCap / 2) {
    Py_RETURN_NONE;
  }
  PyObject* value = PyLong_FromUnicodeObject(text.get(), 0);
  if (!value) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return value;
}

PyObject* F_FromAtomNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx);
PyObject* F_FromAtomExprNode(F* self, PyObject* atom_expr, PyObject* scope, PyObject* ctx);
PyObject* F_FromOperatorExpressionNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx);

PyObject* F_FromNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  DepthGuard depth;
  if (!depth.ok) return Empty();
  const int late = OutOfTime(ctx);
  if (late < 0) return nullptr;
  if (late) return Empty();
  int is = IsA(node, gF.cls_string);
  if (is < 0) return nullptr;
  if (is) return FromStringLiteral(self, node);
  if ((is = IsA(node, gF.cls_number)) < 0) return nullptr;
  if (is) {
    Ref value(CallAttr(node, "GetNumericValue"));
    if (!value) return nullptr;
    if (value.get() == Py_None) value = Ref(PrefixedIntLiteral(node));
    if (!value) return nullptr;
    if (value.get() == Py_None) return Empty();
    return One(self, value.get());
  }
  if ((is = IsA(node, gF.cls_factor)) < 0) return nullptr;
  if (is) return FromFactor(self, node);
  if ((is = IsA(node, gF.cls_atom_expr)) < 0) return nullptr;
  if (is) {
    Ref r(F_FromAtomExprNode(self, node, scope, ctx));
    if (!r) return nullptr;
    if (PyTuple_GET_SIZE(r.get()) > 0) return r.release();
  } else {
    if ((is = IsA(node, gF.cls_atom)) < 0) return nullptr;
    if (is) return F_FromAtomNode(self, node, scope, ctx);
    if ((is = IsA(node, gF.cls_operator)) < 0) return nullptr;
    if (is) return F_FromOperatorExpressionNode(self, node, scope, ctx);
  }
  if ((is = IsA(node, gF.cls_keyword)) < 0) return nullptr;
  if (is) {
    // None, True and False: their own values, whatever a module assigns to the names.
    Ref text(PyObject_GetAttrString(node, "fText"));
    if (!text) return nullptr;
    PyObject* constant =
        PyUnicode_Check(text.get()) ? PyDict_GetItemWithError(gF.builtin_constants, text.get())
                                    : nullptr;
    if (constant) return One(self, constant);
    if (PyErr_Occurred()) return nullptr;
  }
  Ref dotted(PyObject_CallMethod(self->base._fToText, "TextForNode", "OO", node, Py_True));
  if (!dotted) {
    PyErr_Clear();
    dotted = Ref(Py_NewRef(Py_None));
  }
  Log2(self, "_FromNode(): node = {0!r} dotted_name={1!r}", node, dotted.get());
  if (dotted.get() != Py_None && scope != Py_None) {
    Ref name(ToStr(dotted.get()));
    if (!name) return nullptr;
    Ref term(CallAttr(scope, "ExprIn", name.get()));
    if (!term) return nullptr;
    return F_FromTerm(self, term.get(), ctx);
  }
  if (extkit::gDebugChecks && dotted.get() == Py_None) {
    // The node's full text beside it: a node kind this walk does not know shows up in
    // development runs.
    Ref full(PyObject_CallMethod(self->base._fToText, "TextForNode", "O", node));
    if (!full) PyErr_Clear();
    PySys_FormatStdout("Unexpected node: %R; text = %R\n", node, full ? full.get() : Py_None);
  }
  Log1(self, "_FromNode() returning (): node = {0!r}", node);
  return Empty();
}

// The one value of a node's evaluation (a new reference), or null: *failed tells an
// error (exception set) from a node without exactly one value.
PyObject* SingleValueOf(F* self, PyObject* node, PyObject* scope, PyObject* ctx, bool* failed) {
  *failed = false;
  Ref r(F_FromNode(self, node, scope, ctx));
  if (!r) { *failed = true; return nullptr; }
  if (PyTuple_GET_SIZE(r.get()) != 1) return nullptr;
  return Py_NewRef(PyTuple_GET_ITEM(r.get(), 0));
}

PyObject* IntObj(Py_ssize_t i) { return PyLong_FromSsize_t(i); }

PyObject* F_FromAtomNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  Ref literal(CallAttr(node, "IsLiteral"));
  if (!literal) return nullptr;
  const int is_literal = PyObject_IsTrue(literal.get());
  if (is_literal < 0) return nullptr;
  if (!is_literal) return Empty();
  Ref bracket(CallAttr(node, "GetInitialBracket"));
  if (!bracket) return nullptr;
  if (!PyUnicode_Check(bracket.get())) return Empty();
  const bool brace = PyUnicode_CompareWithASCIIString(bracket.get(), "{") == 0;
  const bool paren = PyUnicode_CompareWithASCIIString(bracket.get(), "(") == 0;
  const bool square = PyUnicode_CompareWithASCIIString(bracket.get(), "[") == 0;
  if (!brace && !paren && !square) return Empty();
  Py_ssize_t total = 0;
  bool failed = false;
  // The one value of an element, counted against the cap; null: no value or error.
  auto element = [&](PyObject* sub) -> PyObject* {
    PyObject* v = SingleValueOf(self, sub, scope, ctx, &failed);
    if (!v) return nullptr;
    total += SizeOf(v, 0);
    if (total > kValueCap) { Py_DECREF(v); return nullptr; }
    return v;
  };
  if (brace) {
    Ref is_set(CallAttr(node, "IsSetLiteral"));
    if (!is_set) return nullptr;
    const int set_display = PyObject_IsTrue(is_set.get());
    if (set_display < 0) return nullptr;
    if (set_display) {
      Ref members(CallAttr(node, "GetSetLiteralMemberList"));
      if (!members) return nullptr;
      if (!PyList_Check(members.get())) return Empty();
      Ref set(PySet_New(nullptr));
      if (!set) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        Ref v(element(PyList_GET_ITEM(members.get(), i)));
        if (!v) return failed ? nullptr : Empty();
        if (PySet_Add(set.get(), v.get()) < 0) { PyErr_Clear(); return Empty(); }
      }
      return One(self, set.get());
    }
    Ref pairs(CallAttr(node, "GetDictLiteralPairList"));
    if (!pairs) return nullptr;
    if (!PyList_Check(pairs.get())) return Empty();
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return Empty();
      Ref k(element(PyTuple_GET_ITEM(pair, 0)));
      if (!k) return failed ? nullptr : Empty();
      Ref v(element(PyTuple_GET_ITEM(pair, 1)));
      if (!v) return failed ? nullptr : Empty();
      if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) { PyErr_Clear(); return Empty(); }
    }
    return One(self, dict.get());
  }
  Ref count_obj(CallAttr(node, "GetSubExprCount"));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyLong_AsSsize_t(count_obj.get());
  if (count < 0) return PyErr_Occurred() ? nullptr : Empty();
  if (paren && count == 0) {
    // (x) is x itself; () stays the empty tuple.
    Ref children(CallAttr(node, "GetChildCount"));
    if (!children) return nullptr;
    if (PyLong_AsLong(children.get()) == 3) {
      Ref one(IntObj(1));
      Ref inner(one ? CallAttr(node, "GetChild", one.get()) : nullptr);
      if (!inner) return nullptr;
      return F_FromNode(self, inner.get(), scope, ctx);
    }
  }
  if (count > kValueCap) return Empty();
  Ref items(PyList_New(0));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref index(IntObj(i));
    Ref sub(index ? CallAttr(node, "GetSubExpr", index.get()) : nullptr);
    if (!sub) return nullptr;
    Ref v(element(sub.get()));
    if (!v) return failed ? nullptr : Empty();
    if (PyList_Append(items.get(), v.get()) < 0) return nullptr;
  }
  if (paren) {
    Ref tuple(PyList_AsTuple(items.get()));
    if (!tuple) return nullptr;
    return One(self, tuple.get());
  }
  return One(self, items.get());
}

PyObject* F_EvaluateSingleTrailer(F* self, PyObject* value_tuple, PyObject* trailer,
                                  PyObject* scope, PyObject* ctx);

PyObject* F_FromAtomExprNode(F* self, PyObject* atom_expr, PyObject* scope, PyObject* ctx) {
  Ref trailers(CallAttr(atom_expr, "GetTrailers"));
  if (!trailers) return nullptr;
  Ref seq(PySequence_List(trailers.get()));
  if (!seq) return nullptr;
  if (PyList_GET_SIZE(seq.get()) == 0) {
    Log1(self, "_FromAtomExprNode() returning (): no trailers", Py_None);
    return Empty();
  }
  Ref atom(CallAttr(atom_expr, "GetAtom"));
  if (!atom) return nullptr;
  Ref values(F_FromNode(self, atom.get(), scope, ctx));
  if (!values) return nullptr;
  if (PyTuple_GET_SIZE(values.get()) == 0) {
    Log1(self, "_FromAtomExprNode() returning (): no values for atom = {0!r}", atom.get());
    return Empty();
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    PyObject* trailer = PyList_GET_ITEM(seq.get(), i);
    Ref next(F_EvaluateSingleTrailer(self, values.get(), trailer, scope, ctx));
    if (!next) return nullptr;
    if (PyTuple_GET_SIZE(next.get()) == 0) {
      Log2(self,
           "_FromAtomExprNode() returning (): trailer eval is (); before_tuple = {0!r}, "
           "trailer = {1!r}",
           values.get(), trailer);
      return Empty();
    }
    values = std::move(next);
  }
  return values.release();
}

PyObject* F_ApplyUnaryOperator(F* self, PyObject* op_str, PyObject* value) {
  if (!PyUnicode_Check(op_str) || !IsGoodValue(value)) return Py_NewRef(self->_kNoValue);
  if (PyUnicode_CompareWithASCIIString(op_str, "not") == 0) {
    if (PyLong_Check(value) || PySet_Check(value) ||
        PyList_Check(value) || PyTuple_Check(value) || PyBytes_Check(value) ||
        PyUnicode_Check(value)) {
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) { PyErr_Clear(); return Py_NewRef(self->_kNoValue); }
      return PyBool_FromLong(!truth);
    }
  } else if (PyUnicode_CompareWithASCIIString(op_str, "-") == 0 && PyLong_Check(value)) {
    PyObject* r = PyNumber_Negative(value);
    if (!r) { PyErr_Clear(); return Py_NewRef(self->_kNoValue); }
    return r;
  }
  return Py_NewRef(self->_kNoValue);
}

void LogMismatch(F* self, const char* first_line, PyObject* op, PyObject* a, PyObject* b) {
  Log1(self, first_line, op);
  Log1(self, "  first_value: {0!r}", a);
  Log1(self, "  second_value: {0!r}", b);
}

PyObject* F_ApplyBinaryOperator(F* self, PyObject* a, PyObject* op, PyObject* b) {
  PyObject* none = self->_kNoValue;
  if (!PyUnicode_Check(op) || !IsGoodValue(a) || !IsGoodValue(b)) return Py_NewRef(none);
  if (Py_TYPE(a) != Py_TYPE(b)) {
    LogMismatch(self, "Could not apply {0!r} because types do not match", op, a, b);
    return Py_NewRef(none);
  }
  const bool plus = PyUnicode_CompareWithASCIIString(op, "+") == 0;
  const bool bar = PyUnicode_CompareWithASCIIString(op, "|") == 0;
  if (plus) {
    if (!(PyLong_Check(a) || PyTuple_Check(a) || PyList_Check(a) || PyBytes_Check(a) ||
          PyUnicode_Check(a))) {
      Log2(self, "Cannot apply + to first_value = {0!r} and second_value = {1!r}", a, b);
      return Py_NewRef(none);
    }
  } else if (bar) {
    if (!(PyLong_Check(a) || PySet_Check(a))) return Py_NewRef(none);
  } else {
    LogMismatch(self, "Could not apply {0!r} because no clause executed", op, a, b);
    return Py_NewRef(none);
  }
  if (!PyLong_Check(a) && SumSizes({a, b}) > kValueCap) return Py_NewRef(none);
  PyObject* r = plus ? PyNumber_Add(a, b) : PyNumber_Or(a, b);
  if (!r) { PyErr_Clear(); return Py_NewRef(none); }
  if (!IsGoodValue(r)) { Py_DECREF(r); return Py_NewRef(none); }
  return r;
}

PyObject* F_FromOperatorExpressionNode(F* self, PyObject* node, PyObject* scope, PyObject* ctx) {
  Ref count_obj(CallAttr(node, "GetTermCount"));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyLong_AsSsize_t(count_obj.get());
  if (count < 0) return PyErr_Occurred() ? nullptr : Empty();
  Ref current(Py_NewRef(self->_kNoValue));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref index(IntObj(i));
    Ref term(index ? CallAttr(node, "GetTerm", index.get()) : nullptr);
    if (!term) return nullptr;
    bool failed = false;
    Ref v(SingleValueOf(self, term.get(), scope, ctx, &failed));
    if (!v) return failed ? nullptr : Empty();
    if (i == 0 && count == 1) {
      Ref op(CallAttr(node, "GetOperatorStr", index.get()));
      if (!op) return nullptr;
      current = Ref(F_ApplyUnaryOperator(self, op.get(), v.get()));
    } else if (i == 0) {
      current = std::move(v);
    } else {
      Ref prev(IntObj(i - 1));
      Ref op(prev ? CallAttr(node, "GetOperatorStr", prev.get()) : nullptr);
      if (!op) return nullptr;
      current = Ref(F_ApplyBinaryOperator(self, current.get(), op.get(), v.get()));
    }
    if (!current) return nullptr;
    if (current.get() == self->_kNoValue) return Empty();
  }
  if (current.get() == self->_kNoValue) return Empty();
  return One(self, current.get());
}

// ---- Trailers, calls and subscripts ----------------------------------------------

PyObject* F_GetValueTupleListFromAllArgsText(F* self, PyObject* all_args_text, PyObject* scope,
                                            PyObject* ctx) {
  Ref parts(CallAttr(gF.symrec, "SplitArguments", all_args_text));
  if (!parts) return nullptr;
  Ref seq(PySequence_List(parts.get()));
  if (!seq) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    Ref values;
    if (scope == Py_None) {
      values = Ref(Empty());
    } else {
      Ref term(CallAttr(scope, "ExprIn", PyList_GET_ITEM(seq.get(), i)));
      if (!term) return nullptr;
      values = Ref(F_FromTerm(self, term.get(), ctx));
    }
    if (!values || PyList_Append(out.get(), values.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* F_GetSeqOfSingleValueArgLists(F* self, PyObject* value_tuple_list) {
  if (!PyList_Check(value_tuple_list)) {
    extkit::RaiseExpected("list", value_tuple_list);
    return nullptr;
  }
  Ref args(PyList_New(0));
  if (!args) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value_tuple_list); ++i) {
    PyObject* vt = PyList_GET_ITEM(value_tuple_list, i);
    const Py_ssize_t n = PyObject_Length(vt);
    if (n < 0) return nullptr;
    if (n >= 2) Py_RETURN_NONE;
    Ref v(n == 0 ? Py_NewRef(self->_kNoValue) : PySequence_GetItem(vt, 0));
    if (!v || PyList_Append(args.get(), v.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(1, args.get());
}

// The one argument tuple of a call, or null: *status says why there is none (an
// error, or no single value for every argument).
enum class Args { kOk, kError, kNone };
PyObject* CallArgs(F* self, PyObject* arg_value_tuple_list, Args* status) {
  Ref combos(F_GetSeqOfSingleValueArgLists(self, arg_value_tuple_list));
  if (!combos) { *status = Args::kError; return nullptr; }
  if (combos.get() == Py_None) { *status = Args::kNone; return nullptr; }
  PyObject* list = PyTuple_GET_ITEM(combos.get(), 0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (PyList_GET_ITEM(list, i) == self->_kNoValue) { *status = Args::kNone; return nullptr; }
  }
  *status = Args::kOk;
  PyObject* r = PyList_AsTuple(list);
  if (!r) *status = Args::kError;
  return r;
}

PyObject* F_EvaluateCall(F* self, PyObject* obj_value_tuple, PyObject* arg_value_tuple_list,
                         PyObject*, PyObject* ctx) {
  if (!PyTuple_Check(obj_value_tuple) || PyTuple_GET_SIZE(obj_value_tuple) == 0) return Empty();
  Args status;
  Ref args(CallArgs(self, arg_value_tuple_list, &status));
  if (status == Args::kError) return nullptr;
  if (status == Args::kNone) return Empty();
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj_value_tuple); ++i) {
    const int late = OutOfTime(ctx);
    if (late < 0) return nullptr;
    if (late) break;
    Ref r(SafeCall(PyTuple_GET_ITEM(obj_value_tuple, i), args.get(), false));
    if (r && PyList_Append(out.get(), r.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(out.get());
}

enum class Called { kDone, kNoMethod, kSkipped };

// _DoMethodCall with the updaters allowed or not; *how tells a call made (whatever
// it gave) from no value having the method and from a call not made.
PyObject* DoMethodCallImpl(F* self, PyObject* obj_value_tuple, PyObject* method_name,
                       PyObject* arg_value_tuple_list, PyObject* ctx, bool mutators,
                       Called* how) {
  *how = Called::kSkipped;
  if (!PyTuple_Check(obj_value_tuple) || PyTuple_GET_SIZE(obj_value_tuple) == 0 ||
      !PyUnicode_Check(method_name) || PyUnicode_GET_LENGTH(method_name) == 0) {
    return Empty();
  }
  const char* name = PyUnicode_AsUTF8(method_name);
  if (!name) return nullptr;
  const bool get_item = std::strcmp(name, "__getitem__") == 0;
  const bool set_item = std::strcmp(name, "__setitem__") == 0;
  Args status;
  Ref args(CallArgs(self, arg_value_tuple_list, &status));
  if (status == Args::kError) return nullptr;
  PyObject* target = nullptr;
  Ref method;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj_value_tuple) && !target; ++i) {
    PyObject* v = PyTuple_GET_ITEM(obj_value_tuple, i);
    if (PyType_Check(v) || !AllowedMethod(Py_TYPE(v), name, mutators) || !IsGoodValue(v))
      continue;
    if (get_item || set_item) {
      target = v;
      break;
    }
    method = Ref(PyObject_GetAttr(v, method_name));
    if (!method) { PyErr_Clear(); continue; }
    if (method.get() != Py_None) target = v;
  }
  if (!target) { *how = Called::kNoMethod; return Empty(); }
  if (status == Args::kNone) return Empty();
  const int late = OutOfTime(ctx);
  if (late < 0) return nullptr;
  if (late) return Empty();
  Ref result;
  if (get_item || set_item) {
    if (!CallArgsAllowed(args.get())) return Empty();
    const Py_ssize_t want = get_item ? 1 : 2;
    if (PyTuple_GET_SIZE(args.get()) != want) { *how = Called::kDone; return Empty(); }
    if (set_item && !MethodCallAllowed(target, name, args.get(), true)) return Empty();
    *how = Called::kDone;
    PyObject* key = PyTuple_GET_ITEM(args.get(), 0);
    if (get_item) {
      result = Ref(PyObject_GetItem(target, key));
      if (result && !IsGoodValue(result.get())) result.reset();
    } else if (PyObject_SetItem(target, key, PyTuple_GET_ITEM(args.get(), 1)) == 0) {
      result = Ref(Py_NewRef(Py_None));
    }
    if (!result) PyErr_Clear();
  } else {
    if (!CallAllowed(method.get(), args.get(), mutators)) return Empty();
    *how = Called::kDone;
    result = Ref(SafeCall(method.get(), args.get(), mutators));
  }
  if (!result) return Empty();
  return PyTuple_Pack(1, result.get());
}

PyObject* F_DoMethodCall(F* self, PyObject* obj_value_tuple, PyObject* method_name,
                         PyObject* arg_value_tuple_list, PyObject*, PyObject* ctx) {
  Called how;
  return DoMethodCallImpl(self, obj_value_tuple, method_name, arg_value_tuple_list, ctx, false,
                          &how);
}

PyObject* F_DeepCopyValuesTuple(F*, PyObject* obj_value_tuple) {
  if (!PyTuple_Check(obj_value_tuple)) {
    extkit::RaiseExpected("tuple", obj_value_tuple);
    return nullptr;
  }
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj_value_tuple); ++i) {
    PyObject* v = PyTuple_GET_ITEM(obj_value_tuple, i);
    Ref copy;
    if (PyList_CheckExact(v)) copy = Ref(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX));
    else if (PyDict_CheckExact(v)) copy = Ref(PyDict_Copy(v));
    else if (PySet_CheckExact(v)) copy = Ref(PySet_New(v));
    else continue;
    if (!copy || PyList_Append(out.get(), copy.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(out.get());
}

// The changed copies as the name's values, or () when one is past the cap.
PyObject* CheckedCopies(Ref copies) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(copies.get()); ++i) {
    if (!IsGoodValue(PyTuple_GET_ITEM(copies.get(), i))) return Empty();
  }
  return copies.release();
}

PyObject* F_AfterMutatingMethodCall(F* self, PyObject* obj_value_tuple, PyObject* method_name,
                                    PyObject* all_args_text, PyObject* scope, PyObject* ctx) {
  if (!PyUnicode_Check(method_name) || PyUnicode_GET_LENGTH(method_name) == 0) return Empty();
  Ref copies(F_DeepCopyValuesTuple(self, obj_value_tuple));
  if (!copies) return nullptr;
  Ref args(F_GetValueTupleListFromAllArgsText(self, all_args_text, scope, ctx));
  if (!args) return nullptr;
  Called how;
  Ref r(DoMethodCallImpl(self, copies.get(), method_name, args.get(), ctx, true, &how));
  if (!r) return nullptr;
  // A call not made leaves the name without a value: its copies would be wrong.
  if (how == Called::kSkipped) return Empty();
  return CheckedCopies(std::move(copies));
}

PyObject* F_AfterListMethodCallSingleValues(F* self, PyObject* existing_list,
                                            PyObject* method_name, PyObject* single_arg_list) {
  PyObject* none = self->_kNoValue;
  if (!PyList_CheckExact(existing_list) || !PyUnicode_Check(method_name) ||
      !PyList_Check(single_arg_list)) {
    return Py_NewRef(none);
  }
  const Py_ssize_t n = PyList_GET_SIZE(single_arg_list);
  auto arg = [&](Py_ssize_t i) { return PyList_GET_ITEM(single_arg_list, i); };
  const char* name = PyUnicode_AsUTF8(method_name);
  if (!name) { PyErr_Clear(); return Py_NewRef(none); }
  const char* method = nullptr;
  if (std::strcmp(name, ".append") == 0 && n == 1 && arg(0) != none) method = "append";
  else if (std::strcmp(name, ".extend") == 0 && n == 1 && arg(0) != none) method = "extend";
  else if (std::strcmp(name, ".insert") == 0 && n == 2 && PyLong_Check(arg(0)) && arg(1) != none)
    method = "insert";
  if (!method) return Py_NewRef(none);
  Ref copy(PyList_GetSlice(existing_list, 0, PY_SSIZE_T_MAX));
  Ref args(PyList_AsTuple(single_arg_list));
  if (!copy || !args) return nullptr;
  Ref bound(PyObject_GetAttrString(copy.get(), method));
  if (!bound) return nullptr;
  Ref r(SafeCall(bound.get(), args.get(), true));
  if (!r) return Py_NewRef(none);
  return copy.release();
}

// The value of a subscript bound, or null: *bad says an error or a bound of a type
// that no slice takes.
bool IsIndexValue(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); }

PyObject* SubscriptArgs(F* self, PyObject* trailer, PyObject* scope, PyObject* ctx) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref tok(CallAttr(trailer, "GetInitialToken"));
  if (!tok) return nullptr;
  Ref count(CallAttr(trailer, "GetChildCount"));
  if (!count) return nullptr;
  if (!PyUnicode_Check(tok.get()) || PyUnicode_CompareWithASCIIString(tok.get(), "[") != 0 ||
      PyLong_AsLong(count.get()) != 3) {
    return out.release();
  }
  Ref one(IntObj(1)), zero(IntObj(0));
  Ref sub(CallAttr(trailer, "GetChild", one.get()));
  if (!sub) return nullptr;
  Ref sub_count(CallAttr(sub.get(), "GetChildCount"));
  if (!sub_count) return nullptr;
  const long children = PyLong_AsLong(sub_count.get());
  auto add = [&](PyObject* v) {
    Ref t(PyTuple_Pack(1, v));
    return t && PyList_Append(out.get(), t.get()) == 0;
  };
  if (children < 2) {
    Ref values(F_FromNode(self, sub.get(), scope, ctx));
    if (!values) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); ++i) {
      PyObject* v = PyTuple_GET_ITEM(values.get(), i);
      if (IsIndexValue(v) && !add(v)) return nullptr;
    }
    return out.release();
  }
  auto child_text = [&](long i) -> Ref {
    Ref index(IntObj(i));
    return Ref(index ? CallAttr(sub.get(), "GetChildText", index.get()) : nullptr);
  };
  auto is_colon = [](PyObject* t) {
    return t && PyUnicode_Check(t) && PyUnicode_CompareWithASCIIString(t, ":") == 0;
  };
  Ref t0(child_text(0));
  if (!t0) return nullptr;
  long colon = -1;
  if (is_colon(t0.get())) {
    colon = 0;
  } else {
    Ref t1(child_text(1));
    if (!t1) return nullptr;
    if (is_colon(t1.get())) colon = 1;
  }
  if (colon < 0) return out.release();
  // A step is not followed: no subscript argument.  The step stands after the colon
  // as a bare second colon or as a node of its own that begins with one.
  for (long i = colon + 1; i < children; ++i) {
    Ref t(child_text(i));
    if (!t) return nullptr;
    if (is_colon(t.get())) return out.release();
    if (t.get() != Py_None) continue;
    Ref index(IntObj(i));
    Ref node(index ? CallAttr(sub.get(), "GetChild", index.get()) : nullptr);
    Ref grand(node ? CallAttr(node.get(), "GetChildCount") : nullptr);
    if (!grand) return nullptr;
    const long grand_count = PyLong_AsLong(grand.get());
    if (grand_count == -1 && PyErr_Occurred()) return nullptr;
    if (grand_count < 1) continue;
    Ref first(CallAttr(node.get(), "GetChildText", zero.get()));
    if (!first) return nullptr;
    if (is_colon(first.get())) return out.release();
  }
  auto bound_values = [&](long i) -> Ref {
    if (i < 0 || i >= children) return Ref(PyTuple_Pack(1, Py_None));
    Ref index(IntObj(i));
    Ref node(index ? CallAttr(sub.get(), "GetChild", index.get()) : nullptr);
    if (!node) return Ref();
    return Ref(F_FromNode(self, node.get(), scope, ctx));
  };
  Ref starts(bound_values(colon == 0 ? -1 : 0));
  if (!starts) return nullptr;
  Ref stops(bound_values(colon + 1));
  if (!stops) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(starts.get()); ++i) {
    PyObject* a = PyTuple_GET_ITEM(starts.get(), i);
    if (a != Py_None && !IsIndexValue(a)) continue;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(stops.get()); ++j) {
      PyObject* b = PyTuple_GET_ITEM(stops.get(), j);
      if (b != Py_None && !IsIndexValue(b)) continue;
      Ref slice(PySlice_New(a, b, nullptr));
      if (!slice || !add(slice.get())) return nullptr;
    }
  }
  return out.release();
}

PyObject* F_GetArgValueTupleListForSubscriptTrailer(F* self, PyObject* trailer, PyObject* scope,
                                                   PyObject* ctx) {
  return SubscriptArgs(self, trailer, scope, ctx);
}

PyObject* F_GetArgValueTupleListForSubscriptText(F* self, PyObject* trailer_text, PyObject* scope,
                                                PyObject* ctx) {
  Ref text(PyUnicode_FromFormat("_%U", trailer_text));
  if (!text) return nullptr;
  if (PyUnicode_GET_LENGTH(text.get()) > kMaxExprText ||
      BracketDepth(text.get(), kMaxDepth) > kMaxDepth) {
    return PyList_New(0);
  }
  Ref node(ParseTextToNodeImpl(text.get()));
  if (!node) { PyErr_Clear(); return PyList_New(0); }
  if (node.get() == Py_None) return PyList_New(0);
  Ref r;
  const int is = IsA(node.get(), gF.cls_atom_expr);
  if (is > 0) {
    Ref trailers(CallAttr(node.get(), "GetTrailers"));
    if (trailers && PySequence_Check(trailers.get()) && PySequence_Size(trailers.get()) > 0) {
      Ref first(PySequence_GetItem(trailers.get(), 0));
      if (first) r = Ref(SubscriptArgs(self, first.get(), scope, ctx));
    } else if (trailers) {
      r = Ref(PyList_New(0));
    }
  } else if (is == 0) {
    r = Ref(PyList_New(0));
  }
  FinishTree(node.get());
  return r.release();
}

PyObject* F_DoGetItem(F* self, PyObject* obj_value_tuple, PyObject* trailer, PyObject* scope,
                      PyObject* ctx) {
  Ref args(SubscriptArgs(self, trailer, scope, ctx));
  if (!args) return nullptr;
  if (PyList_GET_SIZE(args.get()) == 0) return Empty();
  Ref name(PyUnicode_FromString("__getitem__"));
  if (!name) return nullptr;
  return F_DoMethodCall(self, obj_value_tuple, name.get(), args.get(), scope, ctx);
}

// The argument value-tuple list of a call trailer, read from its argument nodes: the
// converter's text of the arguments keeps only plain string contents and drops parts
// of some operators, so values read from it could be wrong.  None for a keyword, star
// or generator argument, which no positional call stands for.
PyObject* CallArgValues(F* self, PyObject* trailer, PyObject* scope, PyObject* ctx) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref nested(CallAttr(trailer, "GetNestedNode"));
  if (!nested) return nullptr;
  if (nested.get() == Py_None) return out.release();
  Ref infos(CallAttr(gF.treeprobe, "GetUsedArgInfoList", nested.get()));
  if (!infos) return nullptr;
  Ref seq(PySequence_List(infos.get()));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.get()); ++i) {
    PyObject* info = PyList_GET_ITEM(seq.get(), i);
    Ref name(PyObject_GetAttrString(info, "name"));
    Ref value(name ? PyObject_GetAttrString(info, "value") : nullptr);
    if (!value) return nullptr;
    const int star = IsA(value.get(), gF.cls_used_arg);
    if (star < 0) return nullptr;
    if (name.get() != Py_None || star || value.get() == Py_None) Py_RETURN_NONE;
    Ref values(F_FromNode(self, value.get(), scope, ctx));
    if (!values || PyList_Append(out.get(), values.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* F_EvaluateSingleTrailer(F* self, PyObject* value_tuple, PyObject* trailer,
                                  PyObject* scope, PyObject* ctx) {
  if (!PyTuple_Check(value_tuple) || PyTuple_GET_SIZE(value_tuple) == 0) return Empty();
  Ref tok(CallAttr(trailer, "GetInitialToken"));
  if (!tok) return nullptr;
  if (!PyUnicode_Check(tok.get())) return Empty();
  if (PyUnicode_CompareWithASCIIString(tok.get(), "(") == 0) {
    Ref args(CallArgValues(self, trailer, scope, ctx));
    if (!args) return nullptr;
    if (args.get() == Py_None) return Empty();
    return F_EvaluateCall(self, value_tuple, args.get(), scope, ctx);
  }
  if (PyUnicode_CompareWithASCIIString(tok.get(), "[") == 0) {
    Ref args(SubscriptArgs(self, trailer, scope, ctx));
    if (!args) return nullptr;
    Ref name(PyUnicode_FromString("__getitem__"));
    if (!name) return nullptr;
    return F_DoMethodCall(self, value_tuple, name.get(), args.get(), scope, ctx);
  }
  if (PyUnicode_CompareWithASCIIString(tok.get(), ".") != 0) return Empty();
  Ref name(CallAttr(trailer, "GetDotName"));
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get()) || PyUnicode_GET_LENGTH(name.get()) == 0 ||
      PyUnicode_READ_CHAR(name.get(), 0) == '_') {
    return Empty();
  }
  const char* cname = PyUnicode_AsUTF8(name.get());
  if (!cname) return nullptr;
  Ref result(Empty());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value_tuple); ++i) {
    PyObject* v = PyTuple_GET_ITEM(value_tuple, i);
    // Only the listed methods of values are looked up: nothing else, nothing on types.
    if (PyType_Check(v) || !AllowedMethod(Py_TYPE(v), cname, false)) return Empty();
    Ref attr(PyObject_GetAttr(v, name.get()));
    if (!attr) {
      PyErr_Clear();
      Log2(self, "Exception from getattr: attrib_name = {0!r}; obj = {1!r}", name.get(), v);
      return Empty();
    }
    result = Ref(F_AddToResultTuple(self, attr.get(), result.get()));
    if (!result) return nullptr;
  }
  return result.release();
}

// ---- Statement effects, builtins and typed literals --------------------------------

long KindOf(PyObject* single) {
  Ref kind(PyObject_GetAttrString(single, "kind"));
  if (!kind) return -2;
  const long k = PyLong_AsLong(kind.get());
  return (k == -1 && PyErr_Occurred()) ? -2 : k;
}

// The term's current value tuple (borrowed), or null when it has none.
PyObject* CurrentValues(F* self, PyObject* term) {
  PyObject* cur = PyDict_GetItemWithError(self->_fAlreadyFound, term);
  if (!cur) { PyErr_Clear(); return nullptr; }
  return PyTuple_Check(cur) && PyTuple_GET_SIZE(cur) > 0 ? cur : nullptr;
}

// The two parts of an unpacked pair, or false.
bool Pair(PyObject* pair, PyObject** a, PyObject** b) {
  if (!pair || !PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
  *a = PyTuple_GET_ITEM(pair, 0);
  *b = PyTuple_GET_ITEM(pair, 1);
  return true;
}

PyObject* F_TryGetBuiltin(F* self, PyObject*, PyObject* single_list, PyObject*) {
  static const std::pair<const char*, PyTypeObject*> kTable[] = {
      {"list", &PyList_Type}, {"tuple", &PyTuple_Type}, {"dict", &PyDict_Type},
      {"set", &PySet_Type},   {"str", &PyUnicode_Type}, {"bytes", &PyBytes_Type},
      {"int", &PyLong_Type},  {"float", &PyFloat_Type}};
  Ref it(PyObject_GetIter(single_list));
  if (!it) return nullptr;
  Ref cache(PyObject_GetAttrString(self->_fEngine, "_fLocCache"));
  if (!cache) return nullptr;
  while (Ref single{PyIter_Next(it.get())}) {
    Ref loc(PyObject_GetAttrString(single.get(), "loc"));
    if (!loc) return nullptr;
    Ref builtin(CallAttr(cache.get(), "IsBuiltinLoc", loc.get()));
    if (!builtin) return nullptr;
    const int is = PyObject_IsTrue(builtin.get());
    if (is < 0) return nullptr;
    if (!is) continue;
    for (const auto& [name, type] : kTable) {
      Ref match(PyObject_CallMethod(single.get(), "ClassNameMatches", "s", name));
      if (!match) return nullptr;
      const int m = PyObject_IsTrue(match.get());
      if (m < 0) return nullptr;
      if (m) return PyTuple_Pack(1, reinterpret_cast<PyObject*>(type));
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return Empty();
}

// The common start of a statement effect: the single is of `kind`, the term has a
// current value tuple (*current) and the entry unpacks with `unpack` (*unpacked).  1 to
// go on, 0 when the effect gives no value, -1 on error.
int StartEffect(F* self, PyObject* term, PyObject* single, long kind, const char* unpack,
                Ref* current, Ref* unpacked) {
  const long k = KindOf(single);
  if (k == -2) return -1;
  if (k != kind) return 0;
  PyObject* cur = CurrentValues(self, term);
  if (!cur) return 0;
  *current = Ref(Py_NewRef(cur));
  Ref ibytes(PyObject_GetAttrString(single, "ibytes"));
  if (!ibytes) return -1;
  *unpacked = Ref(CallAttr(gF.packedops, unpack, ibytes.get()));
  return *unpacked ? 1 : -1;
}

PyObject* F_FromAugAssignSingle(F* self, PyObject* term, PyObject* single, PyObject* ctx) {
  Ref keep, parts;
  const int go = StartEffect(self, term, single, gF.kind_aug, "UnpackAugAssignment", &keep, &parts);
  if (go <= 0) return go < 0 ? nullptr : Empty();
  PyObject *op, *text;
  if (!Pair(parts.get(), &op, &text)) return Empty();
  Ref scope(PyObject_GetAttrString(single, "scope"));
  if (!scope) return nullptr;
  Ref rhs(F_FromExprText(self, text, scope.get(), ctx));
  if (!rhs) return nullptr;
  if (PyTuple_GET_SIZE(rhs.get()) == 0) return Empty();
  Ref r(F_ApplyBinaryOperator(self, PyTuple_GET_ITEM(keep.get(), 0), op,
                              PyTuple_GET_ITEM(rhs.get(), 0)));
  if (!r) return nullptr;
  if (r.get() == self->_kNoValue) return Empty();
  return PyTuple_Pack(1, r.get());
}

PyObject* F_FromDiscardCallResultStatementSingle(F* self, PyObject* term, PyObject* single,
                                                 PyObject* ctx) {
  Ref keep, call;
  const int go = StartEffect(self, term, single, gF.kind_discard,
                             "UnpackDiscardCallResultStatement", &keep, &call);
  if (go <= 0) return go < 0 ? nullptr : Empty();
  Ref parts(CallAttr(gF.symrec, "SplitTrailers", call.get()));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) != 3) return Empty();
  Ref name(PyObject_GetAttrString(term, "name"));
  if (!name) return nullptr;
  // ".x" names the attribute x of the scope, which the statement calls as x.
  if (PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) > 1 &&
      PyUnicode_READ_CHAR(name.get(), 0) == '.') {
    name = Ref(PyUnicode_Substring(name.get(), 1, PyUnicode_GET_LENGTH(name.get())));
    if (!name) return nullptr;
  }
  const int same = PyObject_RichCompareBool(PyList_GET_ITEM(parts.get(), 0), name.get(), Py_EQ);
  if (same < 0) return nullptr;
  PyObject* attr = PyList_GET_ITEM(parts.get(), 1);
  PyObject* args = PyList_GET_ITEM(parts.get(), 2);
  if (!same || !PyUnicode_Check(attr) || !PyUnicode_Check(args) ||
      PyUnicode_GET_LENGTH(attr) < 2 || PyUnicode_READ_CHAR(attr, 0) != '.' ||
      PyUnicode_GET_LENGTH(args) < 1 || PyUnicode_READ_CHAR(args, 0) != '(') {
    return Empty();
  }
  Ref method(PyUnicode_Substring(attr, 1, PyUnicode_GET_LENGTH(attr)));
  if (!method) return nullptr;
  Ref scope(PyObject_GetAttrString(single, "scope"));
  if (!scope) return nullptr;
  return F_AfterMutatingMethodCall(self, keep.get(), method.get(), args, scope.get(), ctx);
}

PyObject* F_AfterSetTrailersSingle(F* self, PyObject* term, PyObject* single, PyObject* ctx) {
  Ref keep, unpacked;
  const int go = StartEffect(self, term, single, gF.kind_set_trailers, "UnpackSetTrailers",
                             &keep, &unpacked);
  if (go <= 0) return go < 0 ? nullptr : Empty();
  PyObject *trailers, *value_text;
  if (!Pair(unpacked.get(), &trailers, &value_text)) return Empty();
  Ref parts(CallAttr(gF.symrec, "SplitTrailers", trailers));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) != 1) return Empty();
  PyObject* sub = PyList_GET_ITEM(parts.get(), 0);
  if (!PyUnicode_Check(sub) || PyUnicode_GET_LENGTH(sub) < 1 ||
      PyUnicode_READ_CHAR(sub, 0) != '[') {
    return Empty();
  }
  Ref scope(PyObject_GetAttrString(single, "scope"));
  if (!scope) return nullptr;
  Ref index(F_GetArgValueTupleListForSubscriptText(self, sub, scope.get(), ctx));
  if (!index) return nullptr;
  Ref value(F_FromExprText(self, value_text, scope.get(), ctx));
  if (!value) return nullptr;
  if (PyList_GET_SIZE(index.get()) == 0 || PyTuple_GET_SIZE(value.get()) == 0) return Empty();
  Ref copies(F_DeepCopyValuesTuple(self, keep.get()));
  if (!copies) return nullptr;
  Ref args(Py_BuildValue("[OO]", PyList_GET_ITEM(index.get(), 0), value.get()));
  Ref name(PyUnicode_FromString("__setitem__"));
  if (!args || !name) return nullptr;
  Called how;
  Ref r(DoMethodCallImpl(self, copies.get(), name.get(), args.get(), ctx, true, &how));
  if (!r) return nullptr;
  if (how == Called::kSkipped) return Empty();
  return CheckedCopies(std::move(copies));
}

PyObject* F_ProcessTypedLiteralSingle(F* self, PyObject*, PyObject* single, PyObject* ctx) {
  const long kind = KindOf(single);
  if (kind == -2) return nullptr;
  if (kind != gF.kind_typed_literal) return Empty();
  Ref ibytes(PyObject_GetAttrString(single, "ibytes"));
  if (!ibytes) return nullptr;
  Ref parts(CallAttr(gF.packedops, "UnpackTypedLiteral", ibytes.get()));
  if (!parts) return nullptr;
  PyObject *cls, *text;
  if (!Pair(parts.get(), &cls, &text) || text == Py_None || PyObject_Length(text) <= 0) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  if (PyObject_Length(text) > kMaxExprText || BracketDepth(text, kMaxDepth) > kMaxDepth)
    return Empty();
  Ref node(ParseTextToNodeImpl(text));
  if (!node) { PyErr_Clear(); Py_RETURN_NONE; }
  if (node.get() == Py_None) Py_RETURN_NONE;
  Ref scope(PyObject_GetAttrString(single, "scope"));
  PyObject* r = scope ? F_FromNode(self, node.get(), scope.get(), ctx) : nullptr;
  FinishTree(node.get());
  return r;
}

// ---- Terms ------------------------------------------------------------------------

PyObject* F_FindSortedSingles(F* self, PyObject* term, PyObject* ctx) {
  Ref results(PyObject_CallMethod(self->_fEngine, "LookupName", "OOO", term, ctx, Py_True));
  if (!results) return nullptr;
  const Py_ssize_t n = PyObject_Length(results.get());
  if (n < 0) return nullptr;
  Ref primary(PyList_New(0));
  if (!primary) return nullptr;
  if (n == 0) return primary.release();
  Ref first(PySequence_GetItem(results.get(), 0));
  Ref found(first ? PySequence_GetItem(first.get(), 0) : nullptr);
  Ref primary_loc(found ? PyObject_GetAttrString(found.get(), "loc") : nullptr);
  if (!primary_loc) return nullptr;
  Ref iter(PyObject_CallMethod(self->_fEngine, "SingleIterFromLookupResults", "OOO",
                               results.get(), gF.kind_filter, ctx));
  if (!iter) return nullptr;
  Ref locs(PyList_New(0)), lists(PyList_New(0));
  if (!locs || !lists) return nullptr;
  bool ok = true;
  {
    Ref it(PyObject_GetIter(iter.get()));
    ok = static_cast<bool>(it);
    while (ok) {
      Ref single(PyIter_Next(it.get()));
      if (!single) { ok = !PyErr_Occurred(); break; }
      Ref loc(PyObject_GetAttrString(single.get(), "loc"));
      if (!loc) { ok = false; break; }
      const int same = PyObject_RichCompareBool(loc.get(), primary_loc.get(), Py_EQ);
      if (same < 0) { ok = false; break; }
      if (same) {
        ok = PyList_Append(primary.get(), single.get()) == 0;
        continue;
      }
      if (self->_fIgnoreSecondaryFiles) continue;
      Py_ssize_t at = -1;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()) && at < 0; ++i) {
        const int eq = PyObject_RichCompareBool(PyList_GET_ITEM(locs.get(), i), loc.get(), Py_EQ);
        if (eq < 0) { ok = false; break; }
        if (eq) at = i;
      }
      if (!ok) break;
      if (at < 0) {
        Ref fresh(PyList_New(0));
        ok = fresh && PyList_Append(locs.get(), loc.get()) == 0 &&
             PyList_Append(lists.get(), fresh.get()) == 0;
        at = PyList_GET_SIZE(lists.get()) - 1;
      }
      ok = ok && PyList_Append(PyList_GET_ITEM(lists.get(), at), single.get()) == 0;
    }
  }
  {
    PyObject* exc = PyErr_GetRaisedException();
    Ref done(CallAttr(iter.get(), "Done"));
    if (!done) { if (exc) PyErr_Clear(); else ok = false; }
    if (exc) PyErr_SetRaisedException(exc);
  }
  if (!ok) return nullptr;
  Ref chosen;
  if (PyList_GET_SIZE(lists.get()) > 0) {
    Py_ssize_t pick = 0;
    Ref cache(PyObject_GetAttrString(self->_fEngine, "_fLocCache"));
    if (!cache) return nullptr;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(locs.get()); ++i) {
      Ref pyi(CallAttr(cache.get(), "IsPyiLocation", PyList_GET_ITEM(locs.get(), i)));
      if (!pyi) return nullptr;
      const int is = PyObject_IsTrue(pyi.get());
      if (is < 0) return nullptr;
      if (is) { pick = i; break; }
    }
    primary = Ref(Py_NewRef(PyList_GET_ITEM(lists.get(), pick)));
  }
  Ref sort(PyObject_GetAttrString(primary.get(), "sort"));
  Ref no_args(PyTuple_New(0));
  Ref kw(Py_BuildValue("{sO}", "key", gF.logical_index_key));
  if (!sort || !no_args || !kw) return nullptr;
  Ref sorted(PyObject_Call(sort.get(), no_args.get(), kw.get()));
  if (!sorted) return nullptr;
  return primary.release();
}

// Whether the term's name is a name followed only by trailers (a name path), not an
// expression text.
int IsNamePath(PyObject* name) {
  if (!PyUnicode_Check(name)) return 0;
  if (PyUnicode_GET_LENGTH(name) > 1 && PyUnicode_READ_CHAR(name, 0) == '.') {
    Ref one(IntObj(1));
    Ref r(one ? CallAttr(gF.symrec, "IsSingleNameWithSuffixes", name, one.get()) : nullptr);
    if (!r) return -1;
    const int yes = PyObject_IsTrue(r.get());
    if (yes) return yes;
  }
  Ref tok(CallAttr(gF.quickget, "GetTokenType", name));
  if (!tok) return -1;
  if (PyLong_AsLong(tok.get()) != 1) return 0;
  Ref parts(CallAttr(gF.symrec, "SplitTrailers", name));
  if (!parts) return -1;
  return parts.get() != Py_None;
}

int StoreEntry(F* self, PyObject* term, PyObject* values) {
  return PyDict_SetItem(self->_fAlreadyFound, term, values);
}

PyObject* F_FromTerm(F* self, PyObject* term, PyObject* ctx) {
  DepthGuard depth;
  if (!depth.ok) return Empty();
  PyObject* existing = PyDict_GetItemWithError(self->_fAlreadyFound, term);
  if (existing) {
    Ref keep(Py_NewRef(existing));
    Log1(self, "_FromTerm(): returning existing_val = {0!r}", keep.get());
    return keep.release();
  }
  if (PyErr_Occurred()) return nullptr;
  if (StoreEntry(self, term, gF.empty) < 0) return nullptr;
  const int late = OutOfTime(ctx);
  if (late < 0) return nullptr;
  if (late) return Empty();
  Ref name(PyObject_GetAttrString(term, "name"));
  if (!name) return nullptr;
  const int path = IsNamePath(name.get());
  if (path < 0) return nullptr;
  if (!path) {
    Ref scope(PyObject_GetAttrString(term, "scope"));
    if (!scope) return nullptr;
    Ref r(F_FromExprText(self, name.get(), scope.get(), ctx));
    if (!r || StoreEntry(self, term, r.get()) < 0) return nullptr;
    return r.release();
  }
  PyObject* constant = PyDict_GetItemWithError(gF.builtin_constants, name.get());
  if (constant) {
    Ref r(One(self, constant));
    if (!r || StoreEntry(self, term, r.get()) < 0) return nullptr;
    return r.release();
  }
  if (PyErr_Occurred()) return nullptr;
  Ref singles(F_FindSortedSingles(self, term, ctx));
  if (!singles) return nullptr;
  if (PyList_GET_SIZE(singles.get()) == 0) {
    Log1(self, "_FromTerm(): returning () because single_list == []; term = {0!r}", term);
    return Empty();
  }
  Ref builtin(F_TryGetBuiltin(self, term, singles.get(), ctx));
  if (!builtin) return nullptr;
  if (PyTuple_GET_SIZE(builtin.get()) > 0) {
    if (StoreEntry(self, term, builtin.get()) < 0) return nullptr;
    return builtin.release();
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(singles.get()); ++i) {
    PyObject* single = PyList_GET_ITEM(singles.get(), i);
    const long kind = KindOf(single);
    if (kind == -2) return nullptr;
    if (self->_fLiteralsOnly && i == 0 && kind != gF.kind_typed_literal) return Empty();
    Ref r;
    if (kind == gF.kind_aug) r = Ref(F_FromAugAssignSingle(self, term, single, ctx));
    else if (kind == gF.kind_discard)
      r = Ref(F_FromDiscardCallResultStatementSingle(self, term, single, ctx));
    else if (kind == gF.kind_set_trailers)
      r = Ref(F_AfterSetTrailersSingle(self, term, single, ctx));
    else r = Ref(F_FromSingleResolved(self, single, ctx));
    if (!r || StoreEntry(self, term, r.get()) < 0) return nullptr;
  }
  PyObject* final_entry = PyDict_GetItemWithError(self->_fAlreadyFound, term);
  if (!final_entry) return PyErr_Occurred() ? nullptr : Empty();
  return Py_NewRef(final_entry);
}

// ---- Entries ------------------------------------------------------------------------

// The context given, or a new one of the engine when it is None.
PyObject* ContextFor(F* self, PyObject* ctx) {
  if (ctx != Py_None) return Py_NewRef(ctx);
  return CallAttr(self->_fEngine, "NewContext");
}

PyObject* Interface_FindValues(PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* Interface_FindValuesFromNode(PyObject*, PyObject*, PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* Finder_FindSingleValue(CValueFinder* self, PyObject* fully_scoped, PyObject* ctx,
                                 PyObject* dflt) {
  Ref values(PyObject_CallMethod(reinterpret_cast<PyObject*>(self), "FindValues", "OO",
                                 fully_scoped, ctx));
  if (!values) return nullptr;
  if (PyTuple_Check(values.get()) && PyTuple_GET_SIZE(values.get()) == 1) {
    return Py_NewRef(PyTuple_GET_ITEM(values.get(), 0));
  }
  return Py_NewRef(dflt ? dflt : Py_None);
}

PyObject* Impl_FindValues(CValueFinderImpl* self, PyObject* fully_scoped, PyObject* ctx) {
  Ref c(ContextFor(self, ctx));
  if (!c) return nullptr;
  return F_FromTerm(self, fully_scoped, c.get());
}

PyObject* Impl_FindValuesFromNode(CValueFinderImpl* self, PyObject* node, PyObject* scope,
                                  PyObject* ctx) {
  Ref c(ContextFor(self, ctx));
  if (!c) return nullptr;
  return F_FromNode(self, node, scope, c.get());
}

// ---- Tables -------------------------------------------------------------------------

using extkit::Arg;
using extkit::AsObject;
using extkit::Exact;
using extkit::InstanceOf;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;

PyTypeObject* SingleType() { return reinterpret_cast<PyTypeObject*>(gF.cls_single); }
PyTypeObject* FullyScopedType() { return reinterpret_cast<PyTypeObject*>(gF.cls_fully_scoped); }
PyTypeObject* TrailerType() { return reinterpret_cast<PyTypeObject*>(gF.cls_trailer); }
PyTypeObject* ScopeType() { return symrec::gShared.scope.type; }

using Tuple = Exact<&PyTuple_Type, true>;
using List = Exact<&PyList_Type, true>;
using Str = Exact<&PyUnicode_Type, true>;
using Term = InstanceOf<FullyScopedType, true>;
using Single = InstanceOf<SingleType, true>;
using Trailer = InstanceOf<TrailerType, true>;
using ScopeArg = InstanceOf<ScopeType, true>;

using FindValuesI = Method<Interface_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">,
                           Arg<"ctx">>;
using FindValuesFromNodeI = Method<Interface_FindValuesFromNode, "FindValuesFromNode",
                                   AsObject<>, Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using FindSingleValue = Method<Finder_FindSingleValue, "FindSingleValue", AsObject<>,
                               Arg<"fully_scoped">, Arg<"ctx">, Opt<"default">>;
using FindValues =
    Method<Impl_FindValues, "FindValues", AsObject<>, Arg<"fully_scoped">, Arg<"ctx">>;
using FindValuesFromNode = Method<Impl_FindValuesFromNode, "FindValuesFromNode", AsObject<>,
                                  Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using FindSortedSingles = Method<F_FindSortedSingles, "_FindSortedSingles", AsObject<>,
                                 Arg<"term">, Arg<"ctx">>;
using FromTerm = Method<F_FromTerm, "_FromTerm", AsObject<>, Arg<"term">, Arg<"ctx">>;
using TryGetBuiltin = Method<F_TryGetBuiltin, "_TryGetBuiltin", AsObject<>, Arg<"term", Term>,
                             Arg<"single_list">, Arg<"ctx">>;
using FromAugAssignSingle = Method<F_FromAugAssignSingle, "_FromAugAssignSingle", AsObject<>,
                                   Arg<"term", Term>, Arg<"single_r", Single>, Arg<"ctx">>;
using FromDiscardCallResultStatementSingle =
    Method<F_FromDiscardCallResultStatementSingle, "_FromDiscardCallResultStatementSingle",
           AsObject<>, Arg<"term", Term>, Arg<"single", Single>, Arg<"ctx">>;
using AfterSetTrailersSingle = Method<F_AfterSetTrailersSingle, "_AfterSetTrailersSingle",
                                      AsObject<>, Arg<"term", Term>, Arg<"single", Single>,
                                      Arg<"ctx">>;
using GetValueTupleListFromAllArgsText =
    Method<F_GetValueTupleListFromAllArgsText, "_GetValueTupleListFromAllArgsText", AsObject<>,
           Arg<"all_args_text", Str>, Arg<"scope", ScopeArg>, Arg<"ctx">>;
using AfterListMethodCallSingleValues =
    Method<F_AfterListMethodCallSingleValues, "_AfterListMethodCallSingleValues", AsObject<>,
           Arg<"existing_list">, Arg<"method_name", Str>, Arg<"single_arg_list", List>>;
using GetSeqOfSingleValueArgLists =
    Method<F_GetSeqOfSingleValueArgLists, "_GetSeqOfSingleValueArgLists", AsObject<>,
           Arg<"value_tuple_list", List>>;
using EvaluateCall = Method<F_EvaluateCall, "_EvaluateCall", AsObject<>,
                            Arg<"obj_value_tuple", Tuple>, Arg<"arg_value_tuple_list", List>,
                            Arg<"scope", ScopeArg>, Arg<"ctx">>;
using DoMethodCall = Method<F_DoMethodCall, "_DoMethodCall", AsObject<>,
                            Arg<"obj_value_tuple", Tuple>, Arg<"method_name", Str>,
                            Arg<"arg_value_tuple_list", List>, Arg<"scope", ScopeArg>,
                            Arg<"ctx">>;
using AfterMutatingMethodCall =
    Method<F_AfterMutatingMethodCall, "_AfterMutatingMethodCall", AsObject<>,
           Arg<"obj_value_tuple", Tuple>, Arg<"method_name", Str>, Arg<"all_args_text", Str>,
           Arg<"scope", ScopeArg>, Arg<"ctx">>;
using DeepCopyValuesTuple = Method<F_DeepCopyValuesTuple, "_DeepCopyValuesTuple", AsObject<>,
                                   Arg<"obj_value_tuple", Tuple>>;
using ProcessTypedLiteralSingle =
    Method<F_ProcessTypedLiteralSingle, "_ProcessTypedLiteralSingle", AsObject<>, Arg<"term">,
           Arg<"single_r">, Arg<"ctx">>;
using FromSingleResolved = Method<F_FromSingleResolved, "_FromSingleResolved", AsObject<>,
                                  Arg<"single_r">, Arg<"ctx">>;
using FromExprText = Method<F_FromExprText, "_FromExprText", AsObject<>, Arg<"expr_text">,
                            Arg<"scope">, Arg<"ctx">>;
using FromNode =
    Method<F_FromNode, "_FromNode", AsObject<>, Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using FromAtomNode = Method<F_FromAtomNode, "_FromAtomNode", AsObject<>, Arg<"node">,
                            Arg<"scope">, Arg<"ctx">>;
using GetArgValueTupleListForSubscriptText =
    Method<F_GetArgValueTupleListForSubscriptText, "_GetArgValueTupleListForSubscriptText",
           AsObject<>, Arg<"trailer_text", Str>, Arg<"scope">, Arg<"ctx">>;
using GetArgValueTupleListForSubscriptTrailer =
    Method<F_GetArgValueTupleListForSubscriptTrailer, "_GetArgValueTupleListForSubscriptTrailer",
           AsObject<>, Arg<"trailer", Trailer>, Arg<"scope">, Arg<"ctx">>;
using DoGetItem = Method<F_DoGetItem, "_DoGetItem", AsObject<>, Arg<"obj_value_tuple", Tuple>,
                         Arg<"trailer", Trailer>, Arg<"scope">, Arg<"ctx">>;
using FromAtomExprNode = Method<F_FromAtomExprNode, "_FromAtomExprNode", AsObject<>,
                                Arg<"atom_expr">, Arg<"scope">, Arg<"ctx">>;
using EvaluateSingleTrailer =
    Method<F_EvaluateSingleTrailer, "_EvaluateSingleTrailer", AsObject<>,
           Arg<"value_tuple", Tuple>, Arg<"trailer", Trailer>, Arg<"scope", ScopeArg>,
           Arg<"ctx">>;
using FromOperatorExpressionNode =
    Method<F_FromOperatorExpressionNode, "_FromOperatorExpressionNode", AsObject<>,
           Arg<"node">, Arg<"scope">, Arg<"ctx">>;
using AddToResultTuple = Method<F_AddToResultTuple, "_AddToResultTuple", AsObject<>,
                                Arg<"value">, Opt<"existing_results", Tuple>>;
using ApplyUnaryOperator = Method<F_ApplyUnaryOperator, "_ApplyUnaryOperator", AsObject<>,
                                  Arg<"op_str">, Arg<"value">>;
using ApplyBinaryOperator = Method<F_ApplyBinaryOperator, "_ApplyBinaryOperator", AsObject<>,
                                   Arg<"first_value">, Arg<"op">, Arg<"second_value">>;

CValueFinder_vtab gFinderVtab = {
    .base = {},
    .FindSingleValue = FindSingleValue::Entry,
};

CValueFinderImpl_vtab gFinderImplVtab = {
    .base = {},
    .FindValues = FindValues::Entry,
    .FindValuesFromNode = FindValuesFromNode::Entry,
    ._FindSortedSingles = FindSortedSingles::Entry,
    ._FromTerm = FromTerm::Entry,
    ._TryGetBuiltin = TryGetBuiltin::Entry,
    ._FromAugAssignSingle = FromAugAssignSingle::Entry,
    ._FromDiscardCallResultStatementSingle = FromDiscardCallResultStatementSingle::Entry,
    ._AfterSetTrailersSingle = AfterSetTrailersSingle::Entry,
    ._GetValueTupleListFromAllArgsText = GetValueTupleListFromAllArgsText::Entry,
    ._AfterListMethodCallSingleValues = AfterListMethodCallSingleValues::Entry,
    ._GetSeqOfSingleValueArgLists = GetSeqOfSingleValueArgLists::Entry,
    ._EvaluateCall = EvaluateCall::Entry,
    ._DoMethodCall = DoMethodCall::Entry,
    ._AfterMutatingMethodCall = AfterMutatingMethodCall::Entry,
    ._DeepCopyValuesTuple = DeepCopyValuesTuple::Entry,
    ._ProcessTypedLiteralSingle = ProcessTypedLiteralSingle::Entry,
    ._FromSingleResolved = FromSingleResolved::Entry,
    ._FromExprText = FromExprText::Entry,
    ._FromNode = FromNode::Entry,
    ._FromAtomNode = FromAtomNode::Entry,
    ._GetArgValueTupleListForSubscriptText = GetArgValueTupleListForSubscriptText::Entry,
    ._GetArgValueTupleListForSubscriptTrailer = GetArgValueTupleListForSubscriptTrailer::Entry,
    ._DoGetItem = DoGetItem::Entry,
    ._FromAtomExprNode = FromAtomExprNode::Entry,
    ._EvaluateSingleTrailer = EvaluateSingleTrailer::Entry,
    ._FromOperatorExpressionNode = FromOperatorExpressionNode::Entry,
    ._AddToResultTuple = AddToResultTuple::Entry,
    ._ApplyUnaryOperator = ApplyUnaryOperator::Entry,
    ._ApplyBinaryOperator = ApplyBinaryOperator::Entry,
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
  Ref options(Py_BuildValue("{sOsOsO}", "include_arg_text", Py_True, "include_bracket_text",
                            Py_True, "include_string_contents", Py_True));
  if (!options) return -1;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return -1;
  Ref to_text(PyObject_Call(gNodeToTextConverterType, no_args.get(), options.get()));
  if (!to_text) return -1;
  extkit::SetField(self->base._fToText, to_text.get());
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

PyMethodDef gFinderMethods[] = {
    FindSingleValue::Def(" Find the value for the fully_scoped name. Returns the given default\n"
                         "    value if no value or 2+ values are found "),
    FindValuesI::Def(), FindValuesFromNodeI::Def(), extkit::kEndMethods};
PyMethodDef gFinderImplMethods[] = {
    FindValues::Def(
        " Find the values for the fully_scoped name. Returns list of value objects\n"
        "    (strings, ints, tuple, lists, etc). Returns [] if can't determine values,\n"
        "    possibly because name doesn't exist "),
    FindValuesFromNode::Def(),
    FindSortedSingles::Def(
        "Helper method to find and return a sorted list of single instances. Takes\n"
        "    care of seeing if single is from secondary file and using / ignoring it "),
    FromTerm::Def(" Adds values from CFullyScopedName term "),
    TryGetBuiltin::Def(" Return value for builtin if term is one. "),
    FromAugAssignSingle::Def(" Return value after augmented assignment single executes. "),
    FromDiscardCallResultStatementSingle::Def(),
    AfterSetTrailersSingle::Def(),
    GetValueTupleListFromAllArgsText::Def(),
    AfterListMethodCallSingleValues::Def(),
    GetSeqOfSingleValueArgLists::Def(),
    EvaluateCall::Def(),
    DoMethodCall::Def(),
    AfterMutatingMethodCall::Def(),
    DeepCopyValuesTuple::Def(),
    ProcessTypedLiteralSingle::Def(),
    FromSingleResolved::Def("  Adds values from CSingleResolvedInfo "),
    FromExprText::Def(" Add from expr text "),
    FromNode::Def("Add from a generic node"),
    FromAtomNode::Def(),
    GetArgValueTupleListForSubscriptText::Def(),
    GetArgValueTupleListForSubscriptTrailer::Def(),
    DoGetItem::Def(),
    FromAtomExprNode::Def(),
    EvaluateSingleTrailer::Def(),
    FromOperatorExpressionNode::Def("Add from an operator expression node"),
    AddToResultTuple::Def(" Adds the value to the list if not beyond kMaxValueCount "),
    ApplyUnaryOperator::Def("Apply unary op to value object. Returns _kNoValue if not supported"),
    ApplyBinaryOperator::Def(
        "Apply binary op to the two value objects. Returns _kNoValue if not supported"),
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

PyObject* ParseTextToNodeFn(PyObject* text) { return ParseTextToNodeImpl(text); }

// The values of a list or tuple display of plain string literals: a list, or a tuple
// for parentheses; None for any other node.
PyObject* GetLiteralStringSeqFromParseNodeFn(PyObject* node) {
  const int is_atom = IsA(node, gF.cls_atom);
  if (is_atom < 0) return nullptr;
  if (!is_atom) Py_RETURN_NONE;
  auto bracket = [&](bool* paren) -> int {
    Ref b(CallAttr(node, "GetInitialBracket"));
    if (!b) return -1;
    *paren = PyUnicode_Check(b.get()) && PyUnicode_CompareWithASCIIString(b.get(), "(") == 0;
    return *paren || (PyUnicode_Check(b.get()) &&
                      PyUnicode_CompareWithASCIIString(b.get(), "[") == 0);
  };
  bool paren = false;
  const int seq = bracket(&paren);
  if (seq < 0) return nullptr;
  if (!seq) Py_RETURN_NONE;
  Ref count_obj(CallAttr(node, "GetSubExprCount"));
  if (!count_obj) return nullptr;
  const Py_ssize_t count = PyLong_AsSsize_t(count_obj.get());
  if (count < 0 && PyErr_Occurred()) return nullptr;
  Ref values(PyList_New(0));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref index(IntObj(i));
    Ref sub(index ? CallAttr(node, "GetSubExpr", index.get()) : nullptr);
    if (!sub) return nullptr;
    const int is_string = IsA(sub.get(), gF.cls_string);
    if (is_string < 0) return nullptr;
    if (!is_string) Py_RETURN_NONE;
    Ref text(PyObject_GetAttrString(sub.get(), "fText"));
    if (!text) return nullptr;
    Ref decoded(CallAttr(gF.symrec, "DecodeStringLiteral", text.get()));
    if (!decoded) return nullptr;
    Ref value(CallAttr(gF.symrec, "ObjectForStringLiteral", decoded.get()));
    if (!value || PyList_Append(values.get(), value.get()) < 0) return nullptr;
  }
  if (bracket(&paren) < 0) return nullptr;
  return paren ? PyList_AsTuple(values.get()) : values.release();
}

PyObject* GetLogicalIndexFn(PyObject* single) {
  if (single != Py_None && !PyObject_TypeCheck(single, SingleType())) {
    PyErr_Format(PyExc_TypeError, "Argument 'single' has incorrect type (expected %s, got %s)",
                 SingleType()->tp_name, Py_TYPE(single)->tp_name);
    return nullptr;
  }
  return PyObject_GetAttrString(single, "logical_i");
}

PyObject* DbgDisableTimeChecksFn() {
  Ref r(CallAttr(gF.deducectx, "_DbgDisableTimeChecks"));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

using ParseTextToNode =
    extkit::Function<ParseTextToNodeFn, "ParseTextToNode", AsObject<>, Arg<"text">>;
using GetLiteralStringSeqFromParseNode =
    extkit::Function<GetLiteralStringSeqFromParseNodeFn, "GetLiteralStringSeqFromParseNode",
                     AsObject<>, Arg<"node">>;
using GetLogicalIndex =
    extkit::Function<GetLogicalIndexFn, "_GetLogicalIndex", AsObject<>, Arg<"single">>;
using DbgDisableTimeChecks =
    extkit::Function<DbgDisableTimeChecksFn, "_DbgDisableTimeChecks", AsObject<>>;

PyMethodDef gFunctions[] = {
    CreateValueFinder::Def("CreateValueFinder(engine, ignore_secondary_files=False)\n--\n\n"
                           "A new value finder for the engine."),
    ParseTextToNode::Def("The root node of text parsed as one logical line, or None."),
    GetLiteralStringSeqFromParseNode::Def(
        "The values of a list or tuple display of string literals, or None."),
    GetLogicalIndex::Def("The logical line index of a single, the finder's sort key."),
    DbgDisableTimeChecks::Def("Lifts the inference time budget."),
    extkit::kEndMethods};

// Binds the modules, classes and constants the finder reads, and publishes the
// module's constants and imported modules.
int BindFinder(PyObject* m) {
  FinderState& g = gF;
  if (extkit::ReadDebugChecks() < 0) return -1;
  static const char* const kImports[][2] = {
      {"typing", "typing"}, {"operator", "operator"}, {"sys", "sys"},
      {"zirkbase.destroyable", "destroyable"}, {"pysource.canonicalize", "canonicalize"},
      {"pysource.deduceiterators", "deduceiterators"}, {"pysource.manager", "manager"},
      {"zirkbase.location", "location"}, {"zirkbase.hostlink", "hostlink"},
      {"zirkbase.util", "util"}, {"pysource._quickget", "_quickget"},
      {"pysource.deducectx", "deducectx"}, {"pysource.deduceengine", "deduceengine"},
      {"pysource.placememo", "placememo"}, {"pysource.textkit", "textkit"},
      {"pysource.symrec", "symrec"}, {"pysource.treeprobe", "treeprobe"}};
  for (const auto& [dotted, name] : kImports) {
    Ref mod(PyImport_ImportModule(dotted));
    if (!mod || PyModule_AddObjectRef(m, name, mod.get()) < 0) return -1;
  }
  // The string conversion imports the character-name table on the first named escape
  // it reads; imported here, no import happens while the finder reads analysed text.
  if (!Ref(PyImport_ImportModule("unicodedata"))) return -1;
  auto get = [&](const char* name, PyObject** out) {
    Py_XSETREF(*out, PyObject_GetAttrString(m, name));
    return *out != nullptr;
  };
  if (!get("symrec", &g.symrec) || !get("_quickget", &g.quickget) ||
      !get("treeprobe", &g.treeprobe) || !get("manager", &g.manager) ||
      !get("deducectx", &g.deducectx) || !get("_GetLogicalIndex", &g.logical_index_key)) {
    return -1;
  }
  Py_XSETREF(g.packedops, PyObject_GetAttrString(g.symrec, "packedops"));
  Py_XSETREF(g.cls_single, PyObject_GetAttrString(g.symrec, "CSingleResolvedInfo"));
  Py_XSETREF(g.cls_fully_scoped, PyObject_GetAttrString(g.symrec, "CFullyScopedName"));
  if (!g.packedops || !g.cls_single || !g.cls_fully_scoped) return -1;
  const std::pair<const char*, PyObject**> classes[] = {
      {"CStringLiteral", &g.cls_string}, {"CNumberLiteral", &g.cls_number},
      {"CFactorExpr", &g.cls_factor},    {"CAtomExpr", &g.cls_atom_expr},
      {"CAtom", &g.cls_atom},            {"COperatorExpression", &g.cls_operator},
      {"CTrailer", &g.cls_trailer},      {"CKeywordLiteral", &g.cls_keyword},
      {"CSingleUsedArgumentNode", &g.cls_used_arg}};
  for (const auto& [name, slot] : classes) {
    Py_XSETREF(*slot, PyObject_GetAttrString(g.treeprobe, name));
    if (!*slot) return -1;
  }
  Ref aug(PyObject_GetAttrString(g.symrec, "kAugAssignKind"));
  if (!aug) return -1;
  g.kind_aug = PyLong_AsLong(aug.get());
  if (g.kind_aug == -1 && PyErr_Occurred()) return -1;
  Ref filter_type(PyObject_GetAttrString(g.symrec, "CKindFilter"));
  if (!filter_type) return -1;
  Py_XSETREF(g.kind_filter, PyObject_CallFunction(filter_type.get(), "lllllll",
                                                  g.kind_typed_literal, g.kind_plain,
                                                  g.kind_expression, g.kind_aug, g.kind_discard,
                                                  g.kind_set_trailers, g.kind_class));
  Py_XSETREF(g.builtin_constants,
             Py_BuildValue("{sOsOsO}", "None", Py_None, "True", Py_True, "False", Py_False));
  Py_XSETREF(g.empty, PyTuple_New(0));
  if (!g.kind_filter || !g.builtin_constants || !g.empty) return -1;
  Ref util(PyObject_GetAttrString(m, "util"));
  if (!util) return -1;
  Py_XSETREF(g.long_type, PyObject_GetAttrString(util.get(), "long"));
  if (!g.long_type) return -1;
  Ref basic(Py_BuildValue("[ssssssss]", "dict", "list", "tuple", "int", "float", "bool",
                          "frame", "exception"));
  Ref basic_set(basic ? PySet_New(basic.get()) : nullptr);
  Ref to_typing(Py_BuildValue("{ssssssss}", "dict", "Dict", "list", "List", "tuple", "Tuple",
                              "set", "Set"));
  Ref to_builtin(Py_BuildValue("{ssssssss}", "Dict", "dict", "List", "list", "Tuple", "tuple",
                               "Set", "set"));
  if (!basic_set || !to_typing || !to_builtin ||
      PyModule_AddObjectRef(m, "kBasicTypeNames", basic_set.get()) < 0 ||
      PyModule_AddObjectRef(m, "kBuiltinToTypingDict", to_typing.get()) < 0 ||
      PyModule_AddObjectRef(m, "kTypingToBuiltinDict", to_builtin.get()) < 0) {
    return -1;
  }
  return 0;
}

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
             "  list, tuple constructor literals. Has limited abilities to evaluate variable\n"
             "  references and simple expressions. Works with lists of values that are capped\n"
             "  at a small number -- many values aren't hashable or ordereable so using sets\n"
             "  or ordered lists to limit time to find equal values isn't an option.\n"
             "  \n"
             "  Values declared in secondary files (.pyi or .pi normally) take precendence\n"
             "  over values from the primary file. Secondary files may be ignored by\n"
             "  setting ignore_secondary_files=True when creating the finder object. Note\n"
             "  that .pyi takes precendence over .pi, though it shouldn't matter and\n"
             "  .pi files should be deprecated except for builtins.\n"
             "  ";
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
      BindLiteralRecords() < 0 || BindFinder(m) < 0 || symrec::ImportShared() < 0) {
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
