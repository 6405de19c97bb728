// pysource.treeprobe node-to-text converter: renders a node tree of one logical
// line back into text or bytes.
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// The node-to-text converter, which renders a node of one
// logical line back into UTF-8 text for the walkers.

// Texts the renderings use, made once when the class is published: the fixed pieces
// of the results as bytes, so that a rendering allocates only what it returns.
struct ConverterTexts {
  PyObject* max_depth_message = nullptr;  // printed when the depth bound refuses a call
  PyObject* quotes = nullptr;             // b"''"
  PyObject* dot = nullptr;                // b"."
  PyObject* lpar = nullptr;               // b"("
  PyObject* rpar = nullptr;               // b")"
  PyObject* lsqb = nullptr;               // b"["
  PyObject* rsqb = nullptr;               // b"]"
  PyObject* comma = nullptr;              // b","
  PyObject* empty_braces = nullptr;       // b"{}"
  PyObject* empty_list = nullptr;         // b"[]"
  PyObject* empty_parens = nullptr;       // b"( )"
  PyObject* symrec = nullptr;             // the module, whose JoinTokens is looked up per call
  PyObject* JoinTokens = nullptr;         // that function's name
};
static ConverterTexts gConvTexts;

// The five flags of TextForNode, read from an optional-argument record.
struct TextFlags {
  int dotted_name_only = 0;
  int discard_simple_parens = 1;
  int literal_only = 0;
  int add_parens_if_operator = 0;
  int hint_unstringify = 0;
};

static TextFlags FlagsOf(const TextForNodeArgs* opt) {
  TextFlags f;
  if (extkit::OptGiven(opt, 0)) f.dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) f.discard_simple_parens = opt->discard_simple_parens;
  if (extkit::OptGiven(opt, 2)) f.literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 3)) f.add_parens_if_operator = opt->add_parens_if_operator;
  if (extkit::OptGiven(opt, 4)) f.hint_unstringify = opt->hint_unstringify;
  return f;
}

static TextForNodeArgs ArgsOf(const TextFlags& f) {
  TextForNodeArgs a;
  a.n = 5;
  a.dotted_name_only = f.dotted_name_only;
  a.discard_simple_parens = f.discard_simple_parens;
  a.literal_only = f.literal_only;
  a.add_parens_if_operator = f.add_parens_if_operator;
  a.hint_unstringify = f.hint_unstringify;
  return a;
}

// The flags of every nested rendering of bracket contents: plain, parentheses dropped.
static TextFlags NestedFlags(int literal_only, int hint_unstringify) {
  TextFlags f;
  f.literal_only = literal_only;
  f.hint_unstringify = hint_unstringify;
  return f;
}

static PyObject* ConvAsUtf8(PyObject* o) { return gFunctions.AsUtf8(o, nullptr); }

// Whether `o` is bytes equal to `text`.
static bool IsBytesText(PyObject* o, const char* text) {
  const size_t len = strlen(text);
  return PyBytes_Check(o) && static_cast<size_t>(PyBytes_GET_SIZE(o)) == len &&
         memcmp(PyBytes_AS_STRING(o), text, len) == 0;
}

// Joins bytes pieces with no separator.
static PyObject* JoinPieces(const std::vector<Ref>& pieces) {
  Py_ssize_t size = 0;
  for (const Ref& p : pieces) {
    if (!PyBytes_Check(p.get())) {
      extkit::RaiseExpected("bytes", p.get());
      return nullptr;
    }
    size += PyBytes_GET_SIZE(p.get());
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
  if (!out) return nullptr;
  char* dst = PyBytes_AS_STRING(out);
  for (const Ref& p : pieces) {
    memcpy(dst, PyBytes_AS_STRING(p.get()), PyBytes_GET_SIZE(p.get()));
    dst += PyBytes_GET_SIZE(p.get());
  }
  return out;
}

// Counts one running TextForNode call for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(ConvSelf* self) : self_(self) { ++self_->_fRecursionDepth; }
  ~DepthGuard() { --self_->_fRecursionDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ConvSelf* self_;
};

// Nested renderings call TextForNode directly: the class is final, so its public
// method is always this one.
static PyObject* TextForNodeWith(ConvSelf* self, PyObject* node, const TextFlags& f) {
  const TextForNodeArgs a = ArgsOf(f);
  return Conv_TextForNode(self, node, &a);
}

static PyObject* CallJoinTokens(PyObject* texts) {
  if (!gConvTexts.symrec && !(gConvTexts.symrec = PyImport_ImportModule(symrec::kModuleName))) {
    return nullptr;
  }
  Ref fn(PyObject_GetAttr(gConvTexts.symrec, gConvTexts.JoinTokens));
  if (!fn) return nullptr;
  return PyObject_CallOneArg(fn.get(), texts);
}

// ---------------------------------------------------------------------------
// TextForNode and TextForHintNode.

// The text of an inner node that is not an atom with trailers: an atom's empty
// display or run of strings as such, else its children's texts joined (None when
// brackets are left out or a child has no text).
static PyObject* InnerNodeText(ConvSelf* self, CNode* node, const TextFlags& f) {
  if (IsA(extkit::Obj(node), gAtomType)) {
    const Bracket bracket = InitialBracketOf(node);
    if (bracket == Bracket::kError) return nullptr;
    if (!self->_fIncludeBracketText) {
      if (bracket == Bracket::kBrace) return Py_NewRef(gConvTexts.empty_braces);
      if (bracket == Bracket::kSquare) return Py_NewRef(gConvTexts.empty_list);
    }
    // Adjacent string literals: InitialBracketOf has seen that the child list exists.
    Ref children = Ref::borrow(node->fChildren);
    const Py_ssize_t n = PyList_GET_SIZE(children.get());
    bool all_strings = true;
    for (Py_ssize_t i = 0; i < n && all_strings; ++i) {
      all_strings = IsA(PyList_GET_ITEM(children.get(), i), gStringLiteralType);
    }
    if (all_strings) {
      if (!f.hint_unstringify) {
        return Conv_BytesForStringLiteral(self, PyList_GET_ITEM(children.get(), 0));
      }
      std::vector<Ref> pieces;
      for (Py_ssize_t i = 0; i < n; ++i) {
        CNode* lit = AsNode(PyList_GET_ITEM(children.get(), i));
        Ref contents(VT<CStringLiteral_vtab>(lit)->GetStringContents(lit));
        if (!contents) return nullptr;
        Ref b(ConvAsUtf8(contents.get()));
        if (!b) return nullptr;
        pieces.push_back(std::move(b));
      }
      return JoinPieces(pieces);
    }
    if (bracket == Bracket::kParen && self->_fIncludeBracketText && CountOf(node) == 2) {
      const int closed = ChildTextIs(node, 1, S.rpar);
      if (closed < 0) return nullptr;
      if (closed) return Py_NewRef(gConvTexts.empty_parens);
    }
  }
  if (!self->_fIncludeBracketText) Py_RETURN_NONE;
  if (node->fChildren == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  Ref children = Ref::borrow(node->fChildren);
  const Py_ssize_t n = PyList_GET_SIZE(children.get());
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  // Children keep their parentheses.
  TextFlags child_flags = NestedFlags(0, f.hint_unstringify);
  child_flags.discard_simple_parens = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref text(TextForNodeWith(self, PyList_GET_ITEM(children.get(), i), child_flags));
    if (!text) return nullptr;
    if (text.get() == Py_None) return text.release();
    if (PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  Ref joined(CallJoinTokens(texts.get()));
  if (!joined || !f.add_parens_if_operator || n == 1) return joined.release();
  return textkit::Utf8Concat3(gConvTexts.lpar, joined.get(), gConvTexts.rpar);
}

PyObject* Conv_TextForNode(ConvSelf* self, PyObject* node, const TextForNodeArgs* opt) {
  if (self->_fRecursionDepth > self->_fMaxDepth) {
    Ref printed(PyObject_CallOneArg(S.builtin_print, gConvTexts.max_depth_message));
    if (!printed) return nullptr;
    Py_RETURN_NONE;
  }
  DepthGuard depth(self);
  const TextFlags f = FlagsOf(opt);
  Ref current(f.discard_simple_parens ? DropSimpleParensImpl(node) : Py_NewRef(node));
  if (!current) return nullptr;
  PyObject* text = TextOf(current.get());
  if (!text) return nullptr;
  CNode* n = AsNode(current.get());
  if (text != Py_None) {
    if (f.dotted_name_only && !IsA(current.get(), gNameLiteralType)) Py_RETURN_NONE;
    if (!IsA(current.get(), gStringLiteralType)) return ConvAsUtf8(text);
    if (!f.hint_unstringify) return Conv_BytesForStringLiteral(self, current.get());
    Ref contents(VT<CStringLiteral_vtab>(n)->GetStringContents(n));
    if (!contents) return nullptr;
    return ConvAsUtf8(contents.get());
  }
  if (IsA(current.get(), gAtomExprType) || IsA(current.get(), gPowerType)) {
    const auto* ops = VT<CAtomWithTrailers_vtab>(n);
    Ref atom(ops->GetAtom(n));
    if (!atom) return nullptr;
    Ref trailers(ops->GetTrailers(n));
    if (!trailers) return nullptr;
    BytesForAtomPlusTrailersArgs a;
    a.n = 4;
    a.dotted_name_only = f.dotted_name_only;
    a.discard_simple_parens = f.discard_simple_parens;
    a.literal_only = 0;
    a.hint_unstringify = f.hint_unstringify;
    return Conv_BytesForAtomPlusTrailers(self, atom.get(), trailers.get(), &a);
  }
  if (f.dotted_name_only) Py_RETURN_NONE;
  return InnerNodeText(self, n, f);
}

PyObject* Conv_TextForHintNode(ConvSelf* self, PyObject* node) {
  TextFlags f;
  f.hint_unstringify = 1;
  return TextForNodeWith(self, node, f);
}

// ---------------------------------------------------------------------------
// Atoms with trailers.

PyObject* Conv_BytesForAtomPlusTrailers(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                        const BytesForAtomPlusTrailersArgs* opt) {
  TextFlags f;
  if (extkit::OptGiven(opt, 0)) f.dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) f.discard_simple_parens = opt->discard_simple_parens;
  if (extkit::OptGiven(opt, 2)) f.literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 3)) f.hint_unstringify = opt->hint_unstringify;
  const Py_ssize_t count = PyObject_Size(trailers);
  if (count < 0) return nullptr;
  if (count > 0) f.discard_simple_parens = 0;
  f.add_parens_if_operator = 0;
  Ref text(TextForNodeWith(self, atom, f));
  if (!text || text.get() == Py_None || count == 0) return text.release();
  BytesForTrailerListArgs a;
  a.n = 4;
  a.dotted_name_only = f.dotted_name_only;
  a.literal_only = f.literal_only;
  a.prepend = text.get();
  a.hint_unstringify = f.hint_unstringify;
  return Conv_BytesForTrailerList(self, trailers, &a);
}

// Renders the contents of a call or subscript trailer into `pieces`: false with an
// exception, or with *none set when the contents have no text.
static bool AppendNestedText(ConvSelf* self, CNode* trailer, int literal_only, int hint_unstringify,
                      std::vector<Ref>& pieces, bool* none) {
  Ref nested(Trailer_GetNestedNode(trailer));
  if (!nested) return false;
  if (nested.get() == Py_None) return true;
  Ref text(TextForNodeWith(self, nested.get(), NestedFlags(literal_only, hint_unstringify)));
  if (!text) return false;
  if (text.get() == Py_None) {
    *none = true;
    return true;
  }
  pieces.push_back(std::move(text));
  return true;
}

PyObject* Conv_BytesForTrailerList(ConvSelf* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt) {
  int dotted_name_only = 0, literal_only = 0, hint_unstringify = 0;
  PyObject* prepend = Py_None;
  if (extkit::OptGiven(opt, 0)) dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 2)) prepend = opt->prepend;
  if (extkit::OptGiven(opt, 3)) hint_unstringify = opt->hint_unstringify;
  std::vector<Ref> pieces;
  pieces.reserve(8);  // the pieces of a few trailers at one allocation, not one per growth
  if (prepend != Py_None) pieces.push_back(Ref::borrow(prepend));
  Ref it(PyObject_GetIter(trailer_list));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    if (item.get() == Py_None) {
      extkit::RaiseNoneAttribute("GetInitialToken");
      return nullptr;
    }
    if (!CheckNode(item.get(), gTrailerType, false)) return nullptr;
    CNode* trailer = AsNode(item.get());
    Ref token(Trailer_GetInitialToken(trailer));
    if (!token) return nullptr;
    const bool is_dot = Matches(token.get(), S.dot);
    if (dotted_name_only && !is_dot) Py_RETURN_NONE;
    bool none = false;
    if (is_dot) {
      if (literal_only) Py_RETURN_NONE;
      Ref name(Trailer_GetDotName(trailer));
      if (!name) return nullptr;
      if (name.get() == Py_None) continue;
      Ref b(ConvAsUtf8(name.get()));
      if (!b) return nullptr;
      pieces.push_back(Ref::borrow(gConvTexts.dot));
      pieces.push_back(std::move(b));
    } else if (Matches(token.get(), S.lpar)) {
      pieces.push_back(Ref::borrow(gConvTexts.lpar));
      if (self->_fIncludeArgText &&
          !AppendNestedText(self, trailer, literal_only, hint_unstringify, pieces, &none)) {
        return nullptr;
      }
      if (none) Py_RETURN_NONE;
      pieces.push_back(Ref::borrow(gConvTexts.rpar));
    } else if (Matches(token.get(), S.lsqb)) {
      if (hint_unstringify && self->_fIncludeBracketText && !pieces.empty()) {
        Ref special(Conv_SpecialCaseUnstringifySubscripts(self, pieces.back().get(),
                                                          item.get(), literal_only));
        if (!special) return nullptr;
        if (special.get() != Py_None) {
          pieces.push_back(std::move(special));
          continue;
        }
      }
      pieces.push_back(Ref::borrow(gConvTexts.lsqb));
      if (self->_fIncludeBracketText &&
          !AppendNestedText(self, trailer, literal_only, hint_unstringify, pieces, &none)) {
        return nullptr;
      }
      if (none) Py_RETURN_NONE;
      pieces.push_back(Ref::borrow(gConvTexts.rsqb));
    } else {
      PyErr_SetString(PyExc_ValueError, "Bad trailer node");
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return JoinPieces(pieces);
}

// ---------------------------------------------------------------------------
// String literals and the subscripts of Annotated and Literal.

// Whether a literal may be shown as written: letters and digits in the Unicode sense,
// space, quotes, comma, full stop and underscore.  No such text holds the ":" and ";"
// that info bytes reserve, nor anything that would need escaping.
static bool IsShownAsWritten(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (Py_UNICODE_ISALNUM(c)) continue;
    if (c == ' ' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '_') continue;
    return false;
  }
  return true;
}

PyObject* Conv_BytesForStringLiteral(ConvSelf* self, PyObject* node) {
  if (node == Py_None) {
    extkit::RaiseNoneAttribute("GetStringPrefix");
    return nullptr;
  }
  if (!CheckNode(node, gStringLiteralType, false)) return nullptr;
  CNode* lit = AsNode(node);
  if (self->_fIncludeStringContents) {
    if (!PyUnicode_Check(lit->fText)) {
      extkit::RaiseNotIterable(lit->fText);
      return nullptr;
    }
    if (IsShownAsWritten(lit->fText)) return gFunctions.EncodeStringLiteral(lit->fText);
  }
  Ref prefix(VT<CStringLiteral_vtab>(lit)->GetStringPrefix(lit));
  if (!prefix) return nullptr;
  return textkit::Utf8Concat2(prefix.get(), gConvTexts.quotes);
}

// "[" + parts + "]" as one bytes value.
static PyObject* Bracketed(PyObject* a, PyObject* sep = Py_None, PyObject* b = Py_None) {
  return textkit::gShared.Utf8Concat5(gConvTexts.lsqb, a, sep, b, gConvTexts.rsqb);
}

PyObject* Conv_SpecialCaseUnstringifySubscripts(ConvSelf* self, PyObject* before_lsqb,
                                                PyObject* trailer, int literal_only) {
  const bool annotated = IsBytesText(before_lsqb, "Annotated");
  if (!annotated && !IsBytesText(before_lsqb, "Literal")) Py_RETURN_NONE;
  if (trailer == Py_None) {
    extkit::RaiseNoneAttribute("GetNestedNode");
    return nullptr;
  }
  if (!CheckNode(trailer, gTrailerType, false)) return nullptr;
  Ref nested(Trailer_GetNestedNode(AsNode(trailer)));
  if (!nested || nested.get() == Py_None) return nested.release();
  CNode* contents = AsNode(nested.get());
  TextFlags f = NestedFlags(literal_only, 0);
  if (!annotated) {
    Ref text(TextForNodeWith(self, nested.get(), f));
    if (!text || text.get() == Py_None) return text.release();
    return Bracketed(text.get());
  }
  const Py_ssize_t count = CountOf(contents);
  if (count == -2) return nullptr;
  if (count != 3 && count != 4) Py_RETURN_NONE;
  for (Py_ssize_t i = 1; i < count; i += 2) {
    const int comma = ChildTextIs(contents, i, S.comma);
    if (comma < 0) return nullptr;
    if (!comma) Py_RETURN_NONE;
  }
  Ref type_node(ChildOf(contents, 0));
  if (!type_node) return nullptr;
  f.hint_unstringify = 1;
  Ref type_text(TextForNodeWith(self, type_node.get(), f));
  if (!type_text || type_text.get() == Py_None) return type_text.release();
  Ref meta_node(ChildOf(contents, 2));
  if (!meta_node) return nullptr;
  f.hint_unstringify = 0;
  Ref meta_text(TextForNodeWith(self, meta_node.get(), f));
  if (!meta_text || meta_text.get() == Py_None) return meta_text.release();
  return Bracketed(type_text.get(), gConvTexts.comma, meta_text.get());
}

// ---------------------------------------------------------------------------
// Construction, settings and the Python forms.

static PyObject* NodeToTextConverter_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<CNodeToTextConverter*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &kNodeToTextConverterVtab;
  self->_fMaxDepth = kMaxNodeDepth;
  return reinterpret_cast<PyObject*>(self);
}

static int NodeToTextConverter_Init(CNodeToTextConverter* self, int include_bracket_text,
                                    int include_string_contents, int include_arg_text) {
  self->_fIncludeBracketText = include_bracket_text;
  self->_fIncludeStringContents = include_string_contents;
  self->_fIncludeArgText = include_arg_text;
  self->_fRecursionDepth = 0;
  self->_fMaxDepth = kMaxNodeDepth;
  return 0;
}

template <int CNodeToTextConverter::* Field>
static PyObject* ConverterFlag(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CNodeToTextConverter*>(obj)->*Field);
}

static PyGetSetDef gNodeToTextConverterGetSet[] = {
    {"_fIncludeBracketText", ConverterFlag<&CNodeToTextConverter::_fIncludeBracketText>,
     nullptr, nullptr, nullptr},
    {"_fIncludeStringContents", ConverterFlag<&CNodeToTextConverter::_fIncludeStringContents>,
     nullptr, nullptr, nullptr},
    {"_fIncludeArgText", ConverterFlag<&CNodeToTextConverter::_fIncludeArgText>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMemberDef gNodeToTextConverterMembers[] = {
    EXTKIT_READONLY_SSIZE_MEMBER(CNodeToTextConverter, _fRecursionDepth),
    EXTKIT_READONLY_SSIZE_MEMBER(CNodeToTextConverter, _fMaxDepth), {nullptr, 0, 0, 0, nullptr}};

// The record forms pass every field on, the record's default where one was not given.
static PyObject* TextForNodeForm(ConvSelf* self, PyObject* node, const TextForNodeArgs* given) {
  TextForNodeArgs opt = *given;
  opt.n = 5;
  return Conv_TextForNode(self, node, &opt);
}

static PyObject* BytesForAtomPlusTrailersForm(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                              const BytesForAtomPlusTrailersArgs* given) {
  BytesForAtomPlusTrailersArgs opt = *given;
  opt.n = 4;
  return Conv_BytesForAtomPlusTrailers(self, atom, trailers, &opt);
}

static PyObject* BytesForTrailerListForm(ConvSelf* self, PyObject* trailer_list,
                                         const BytesForTrailerListArgs* given) {
  BytesForTrailerListArgs opt = *given;
  opt.n = 4;
  return Conv_BytesForTrailerList(self, trailer_list, &opt);
}

using extkit::Arg;
using extkit::Field;
using extkit::Method;
using extkit::Record;
using extkit::Truth;
using NodeOrNone = extkit::InstanceOf<&gNodeType, true>;
using ListOrNone = extkit::Exact<&PyList_Type, true>;
using BytesOrNone = extkit::Exact<&PyBytes_Type, true>;
using TextArgs = TextForNodeArgs;
using AtomArgs = BytesForAtomPlusTrailersArgs;
using TrailerArgs = BytesForTrailerListArgs;

static PyMethodDef gNodeToTextConverterMethods[] = {
    Method<Conv_TextForHintNode, "TextForHintNode", AsAny, Arg<"node", NodeOrNone>>::Def(
        "TextForHintNode(node)\n--\n\n"
        "The text of a type hint, string literals unstringified."),
    Method<TextForNodeForm, "TextForNode", AsAny, Arg<"node", NodeOrNone>,
           Record<TextArgs, Field<"dotted_name_only", &TextArgs::dotted_name_only, Truth>,
                  Field<"discard_simple_parens", &TextArgs::discard_simple_parens, Truth>,
                  Field<"literal_only", &TextArgs::literal_only, Truth>,
                  Field<"add_parens_if_operator", &TextArgs::add_parens_if_operator, Truth>,
                  Field<"hint_unstringify", &TextArgs::hint_unstringify, Truth>>>::Def(
        "TextForNode(node, dotted_name_only=False, discard_simple_parens=True, "
        "literal_only=False, add_parens_if_operator=False, "
        "hint_unstringify=False)\n--\n\n"
        "The UTF-8 text of a node, or None when it has none of the kind asked "
        "for."),
    Method<BytesForAtomPlusTrailersForm, "BytesForAtomPlusTrailers", AsAny,
           Arg<"atom", NodeOrNone>, Arg<"trailers", ListOrNone>,
           Record<AtomArgs, Field<"dotted_name_only", &AtomArgs::dotted_name_only, Truth>,
                  Field<"discard_simple_parens", &AtomArgs::discard_simple_parens, Truth>,
                  Field<"literal_only", &AtomArgs::literal_only, Truth>,
                  Field<"hint_unstringify", &AtomArgs::hint_unstringify, Truth>>>::Def(
        "BytesForAtomPlusTrailers(atom, trailers, dotted_name_only=False, "
        "discard_simple_parens=True, literal_only=False, "
        "hint_unstringify=False)\n--\n\n"
        "The text of an atom followed by its trailers."),
    Method<BytesForTrailerListForm, "BytesForTrailerList", AsAny,
           Arg<"trailer_list", ListOrNone>,
           Record<TrailerArgs, Field<"dotted_name_only", &TrailerArgs::dotted_name_only, Truth>,
                  Field<"literal_only", &TrailerArgs::literal_only, Truth>,
                  Field<"prepend", &TrailerArgs::prepend, BytesOrNone>,
                  Field<"hint_unstringify", &TrailerArgs::hint_unstringify, Truth>>>::Def(
        "BytesForTrailerList(trailer_list, dotted_name_only=False, "
        "literal_only=False, prepend=None, hint_unstringify=False)\n--\n\n"
        "The text of a list of trailers, after `prepend`."),
    Method<Conv_BytesForStringLiteral, "_BytesForStringLiteral", AsAny,
           Arg<"node", NodeOrNone>>::Def(
        "_BytesForStringLiteral(node)\n--\n\n"
        "A string literal as written, or its prefix and two apostrophes."),
    Method<Conv_SpecialCaseUnstringifySubscripts, "_SpecialCaseUnstringifySubscripts", AsAny,
           Arg<"before_lsqb", BytesOrNone>,
           Arg<"trailer", extkit::InstanceOf<&gTrailerType, true>>,
           Arg<"literal_only", Truth>>::Def(
        "_SpecialCaseUnstringifySubscripts(before_lsqb, trailer, "
        "literal_only)\n--\n\n"
        "The subscript of Annotated or Literal in an unstringified hint, or "
        "None."),
    extkit::kEndMethods};

static int MakeConverterTexts() {
  ConverterTexts& t = gConvTexts;
  if (!t.JoinTokens && !(t.JoinTokens = PyUnicode_InternFromString("JoinTokens"))) return -1;
  if (!t.max_depth_message &&
      !(t.max_depth_message = PyUnicode_FromString("Exceeded max depth in TextForNode()"))) {
    return -1;
  }
  struct Piece {
    PyObject** slot;
    const char* text;
  };
  const Piece pieces[] = {{&t.quotes, "''"},       {&t.dot, "."},          {&t.lpar, "("},
                          {&t.rpar, ")"},          {&t.lsqb, "["},         {&t.rsqb, "]"},
                          {&t.comma, ","},         {&t.empty_braces, "{}"}, {&t.empty_list, "[]"},
                          {&t.empty_parens, "( )"}};
  for (const Piece& p : pieces) {
    if (!*p.slot && !(*p.slot = PyBytes_FromString(p.text))) return -1;
  }
  return 0;
}

int PublishNodeToTextConverter(PyObject* m) {
  if (MakeConverterTexts() < 0) return -1;
  gNodeToTextConverterType.tp_new = NodeToTextConverter_tp_new;
  using Init = extkit::Method<NodeToTextConverter_Init, "__init__", extkit::AsNone,
                              extkit::Opt<"include_bracket_text", extkit::Truth, 0>,
                              extkit::Opt<"include_string_contents", extkit::Truth, 0>,
                              extkit::Opt<"include_arg_text", extkit::Truth, 0>>;
  gNodeToTextConverterType.tp_init = Init::Init<"CNodeToTextConverter">;
  gNodeToTextConverterType.tp_getset = gNodeToTextConverterGetSet;
  gNodeToTextConverterType.tp_members = gNodeToTextConverterMembers;
  gNodeToTextConverterType.tp_methods = gNodeToTextConverterMethods;
  gNodeToTextConverterType.tp_doc =
      "CNodeToTextConverter(include_bracket_text=False, include_string_contents=False, "
      "include_arg_text=False)\n--\n\nRenders syntax-tree nodes back into text.";
  return extkit::PublishType(m, &gNodeToTextConverterType, &kNodeToTextConverterVtab);
}
}  // namespace treeprobe
