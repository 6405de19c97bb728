// pysource.treeprobe node-to-text converter: renders a node tree of one logical
// line back into text or bytes.
#include <string>
#include <string_view>

#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// The node-to-text converter, which renders a node of one
// logical line back into UTF-8 text for the walkers.

// Texts the renderings use, made once when the class is published.
struct ConverterTexts {
  PyObject* max_depth_message = nullptr;  // printed when the depth bound refuses a call
  PyObject* quotes = nullptr;             // b"''"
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

// The flags of every nested rendering of bracket contents: plain, parentheses dropped.
static TextFlags NestedFlags(int literal_only, int hint_unstringify) {
  TextFlags f;
  f.literal_only = literal_only;
  f.hint_unstringify = hint_unstringify;
  return f;
}

// The flags a trailer list is rendered with.
struct TrailerFlags {
  int dotted_name_only = 0;
  int literal_only = 0;
  int hint_unstringify = 0;
};

static PyObject* ConvAsUtf8(PyObject* o) { return gFunctions.AsUtf8(o, nullptr); }

static PyObject* BytesOf(Rendered r, const TextBuffer& out) {
  if (r == Rendered::kError) return nullptr;
  if (r == Rendered::kNone) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Appends the UTF-8 form of `text` (str or bytes): kNone for None; anything else fails
// as the conversion to UTF-8 does.  An ASCII str, what most leaves hold, is appended
// in line; the other forms out of line.
static Rendered AppendOtherUtf8(PyObject* text, TextBuffer& out);

static inline Rendered AppendUtf8(PyObject* text, TextBuffer& out) {
  if (PyUnicode_CheckExact(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
    // Its characters are its UTF-8 form.
    out.append(static_cast<const char*>(PyUnicode_DATA(text)),
               static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return Rendered::kText;
  }
  return AppendOtherUtf8(text, out);
}

static Rendered AppendOtherUtf8(PyObject* text, TextBuffer& out) {
  if (text == Py_None) return Rendered::kNone;
  if (PyUnicode_CheckExact(text)) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return Rendered::kError;
    out.append(utf8, static_cast<size_t>(size));
    return Rendered::kText;
  }
  if (!PyBytes_CheckExact(text)) {
    Ref converted(ConvAsUtf8(text));
    if (!converted) return Rendered::kError;
    return AppendUtf8(converted.get(), out);
  }
  out.append(PyBytes_AS_STRING(text), static_cast<size_t>(PyBytes_GET_SIZE(text)));
  return Rendered::kText;
}

// AppendUtf8 of a call's result, which it owns.
static Rendered AppendResult(PyObject* result, TextBuffer& out) {
  Ref owned(result);
  if (!owned) return Rendered::kError;
  return AppendUtf8(owned.get(), out);
}

// Appends a fixed text.
static Rendered AppendFixed(TextBuffer& out, std::string_view text) {
  out.append(text);
  return Rendered::kText;
}

// The items of a trailer list one at a time, at most `limit` of them: an exact list by
// index from `first` on (the trailers in a node's own child list), its length read at
// every step as its iterator reads it; anything else through its iterator, from its
// start.  Next answers null at the end or with an exception set.
class ListItems {
 public:
  ListItems(PyObject* seq, Py_ssize_t limit, Py_ssize_t first = 0)
      : list_(PyList_CheckExact(seq) ? seq : nullptr),
        it_(list_ ? nullptr : PyObject_GetIter(seq)),
        limit_(limit),
        first_(first) {}
  bool ok() const { return list_ || it_; }
  PyObject* Next() {
    if (taken_ >= limit_) return nullptr;
    ++taken_;
    if (!list_) return PyIter_Next(it_.get());
    const Py_ssize_t i = first_ + taken_ - 1;
    return i < PyList_GET_SIZE(list_) ? Py_NewRef(PyList_GET_ITEM(list_, i)) : nullptr;
  }

 private:
  PyObject* const list_;  // borrowed: the caller holds the list
  Ref it_;
  const Py_ssize_t limit_;
  const Py_ssize_t first_;
  Py_ssize_t taken_ = 0;
};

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

static inline Rendered AppendNodeText(ConvSelf* self, PyObject* node, const TextFlags& f,
                                      TextBuffer& out);
static Rendered AppendStringLiteral(ConvSelf* self, PyObject* node, TextBuffer& out);
static Rendered AppendTrailerListText(ConvSelf* self, PyObject* trailer_list,
                                      const TrailerFlags& f, bool has_piece, size_t last_piece,
                                      TextBuffer& out, Py_ssize_t limit = PY_SSIZE_T_MAX,
                                      Py_ssize_t first = 0);

// ---------------------------------------------------------------------------
// TextForNode and TextForHintNode.

// The children's texts of an inner node joined as a token list is (PlaceInJoin), each
// child rendered in place and then kept, moved past a blank or cut off.
static Rendered AppendJoinedChildren(ConvSelf* self, PyObject* children, const TextFlags& f,
                                     TextBuffer& out) {
  // Children keep their parentheses.
  TextFlags child_flags = NestedFlags(0, f.hint_unstringify);
  child_flags.discard_simple_parens = 0;
  int state = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); ++i) {
    Ref child = Ref::borrow(PyList_GET_ITEM(children, i));
    const size_t mark = out.size();
    const Rendered r = AppendNodeText(self, child.get(), child_flags, out);
    if (r != Rendered::kText) return r;
    if (out.size() == mark) continue;
    const symrec::JoinPlace place = symrec::PlaceInJoin(
        out.data() + mark, static_cast<Py_ssize_t>(out.size() - mark), &state);
    if (!place.kept) {
      out.resize(mark);
      continue;
    }
    if (place.blank_before) out.insert(mark, 1, ' ');
    if (place.blank_after) out.push_back(' ');
  }
  return Rendered::kText;
}

// The text of an inner node that is not an atom with trailers: an atom's empty
// display or run of strings as such, else its children's texts joined (none when
// brackets are left out or a child has no text).
static Rendered AppendInnerNodeText(ConvSelf* self, CNode* node, const TextFlags& f,
                                    TextBuffer& out) {
  if (IsA(extkit::Obj(node), gAtomType)) {
    const Bracket bracket = InitialBracketOf(node);
    if (bracket == Bracket::kError) return Rendered::kError;
    if (!self->_fIncludeBracketText) {
      if (bracket == Bracket::kBrace) return AppendFixed(out, "{}");
      if (bracket == Bracket::kSquare) return AppendFixed(out, "[]");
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
        return AppendStringLiteral(self, PyList_GET_ITEM(children.get(), 0), out);
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        CNode* lit = AsNode(PyList_GET_ITEM(children.get(), i));
        Ref contents(VT<CStringLiteral_vtab>(lit)->GetStringContents(lit));
        if (!contents) return Rendered::kError;
        const Rendered r = AppendUtf8(contents.get(), out);
        if (r == Rendered::kNone) extkit::RaiseExpected("bytes", Py_None);
        if (r != Rendered::kText) return Rendered::kError;
      }
      return Rendered::kText;
    }
    if (bracket == Bracket::kParen && self->_fIncludeBracketText && CountOf(node) == 2) {
      const int closed = ChildTextIs(node, 1, S.rpar);
      if (closed < 0) return Rendered::kError;
      if (closed) return AppendFixed(out, "( )");
    }
  }
  if (!self->_fIncludeBracketText) return Rendered::kNone;
  if (node->fChildren == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return Rendered::kError;
  }
  Ref children = Ref::borrow(node->fChildren);
  const size_t start = out.size();
  const Rendered r = AppendJoinedChildren(self, children.get(), f, out);
  if (r == Rendered::kText && f.add_parens_if_operator && PyList_GET_SIZE(children.get()) != 1) {
    out.insert(start, 1, '(');
    out.push_back(')');
  }
  return r;
}

// The text of an atom followed by its trailers (those of the list from `first` on,
// `first` past the start of an exact list only), with the flags of
// BytesForAtomPlusTrailers.
static Rendered AppendAtomPlusTrailersText(ConvSelf* self, PyObject* atom, PyObject* trailers,
                                           TextFlags f, TextBuffer& out,
                                           Py_ssize_t limit = PY_SSIZE_T_MAX,
                                           Py_ssize_t first = 0) {
  Py_ssize_t count = PyList_CheckExact(trailers) ? PyList_GET_SIZE(trailers) - first
                                                 : PyObject_Size(trailers);
  if (count < 0) return Rendered::kError;
  if (count > limit) count = limit;
  if (count > 0) f.discard_simple_parens = 0;
  f.add_parens_if_operator = 0;
  const size_t start = out.size();
  const Rendered r = AppendNodeText(self, atom, f, out);
  if (r != Rendered::kText || count == 0) return r;
  TrailerFlags t;
  t.dotted_name_only = f.dotted_name_only;
  t.literal_only = f.literal_only;
  t.hint_unstringify = f.hint_unstringify;
  return AppendTrailerListText(self, trailers, t, true, start, out, limit, first);
}

// Exactly one of the classes whose nodes are rendered as their text alone, when they
// have one.
static bool IsPlainLeafClass(const PyTypeObject* t) {
  return t == &gNameLiteralType || t == &gNodeType || t == &gNumberLiteralType ||
         t == &gKeywordLiteralType || t == &gExpressionType;
}

// AppendNodeText past its fast path.
static Rendered AppendNodeTextRest(ConvSelf* self, PyObject* node, const TextFlags& f,
                                   TextBuffer& out);

// Most nodes rendered are token leaves of the plain classes (names, numbers, keywords,
// operators), whose text is their rendering: no parentheses to drop, not a string
// literal, and a str or bytes appended without running Python code.  They are rendered
// here in line, the rest, and the depth bound's refusal, out of line.
static inline Rendered AppendNodeText(ConvSelf* self, PyObject* node, const TextFlags& f,
                                      TextBuffer& out) {
  if (self->_fRecursionDepth <= self->_fMaxDepth && IsPlainLeafClass(Py_TYPE(node))) {
    PyObject* text = AsNode(node)->fText;
    if ((PyUnicode_CheckExact(text) || PyBytes_CheckExact(text)) &&
        (!f.dotted_name_only || Py_IS_TYPE(node, &gNameLiteralType))) {
      return AppendUtf8(text, out);
    }
  }
  return AppendNodeTextRest(self, node, f, out);
}

static Rendered AppendNodeTextRest(ConvSelf* self, PyObject* node, const TextFlags& f,
                                   TextBuffer& out) {
  if (self->_fRecursionDepth > self->_fMaxDepth) {
    Ref printed(PyObject_CallOneArg(S.builtin_print, gConvTexts.max_depth_message));
    return printed ? Rendered::kNone : Rendered::kError;
  }
  DepthGuard depth(self);
  Ref current(f.discard_simple_parens ? DropSimpleParensImpl(node) : Py_NewRef(node));
  if (!current) return Rendered::kError;
  PyObject* text = TextOf(current.get());
  if (!text) return Rendered::kError;
  CNode* n = AsNode(current.get());
  if (text != Py_None) {
    if (f.dotted_name_only && !IsA(current.get(), gNameLiteralType)) return Rendered::kNone;
    if (!IsA(current.get(), gStringLiteralType)) return AppendUtf8(text, out);
    if (!f.hint_unstringify) return AppendStringLiteral(self, current.get(), out);
    return AppendResult(VT<CStringLiteral_vtab>(n)->GetStringContents(n), out);
  }
  if (IsA(current.get(), gAtomExprType) || IsA(current.get(), gPowerType)) {
    TextFlags a;
    a.dotted_name_only = f.dotted_name_only;
    a.discard_simple_parens = f.discard_simple_parens;
    a.hint_unstringify = f.hint_unstringify;
    PyObject* span_atom;
    Py_ssize_t first;
    const int span = AtomExprSpan(current.get(), &span_atom, &first);
    if (span < 0) return Rendered::kError;
    if (span) {
      Ref children = Ref::borrow(n->fChildren);  // held: the atom's rendering may print
      return AppendAtomPlusTrailersText(self, span_atom, children.get(), a, out, PY_SSIZE_T_MAX,
                                        first);
    }
    const auto* ops = VT<CAtomWithTrailers_vtab>(n);
    Ref atom(ops->GetAtom(n));
    if (!atom) return Rendered::kError;
    Ref trailers(ops->GetTrailers(n));
    if (!trailers) return Rendered::kError;
    return AppendAtomPlusTrailersText(self, atom.get(), trailers.get(), a, out);
  }
  if (f.dotted_name_only) return Rendered::kNone;
  return AppendInnerNodeText(self, n, f, out);
}

PyObject* Conv_TextForNode(ConvSelf* self, PyObject* node, const TextForNodeArgs* opt) {
  TextBuffer out;
  return BytesOf(AppendNodeText(self, node, FlagsOf(opt), out), out);
}

Rendered AppendTextForNode(ConvSelf* self, PyObject* node, TextBuffer& out) {
  return AppendNodeText(self, node, TextFlags{}, out);
}

PyObject* Conv_TextForHintNode(ConvSelf* self, PyObject* node) {
  TextFlags f;
  f.hint_unstringify = 1;
  TextBuffer out;
  return BytesOf(AppendNodeText(self, node, f, out), out);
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
  TextBuffer out;
  return BytesOf(AppendAtomPlusTrailersText(self, atom, trailers, f, out), out);
}

Rendered AppendChainText(ConvSelf* self, PyObject* atom, PyObject* trailers, Py_ssize_t first,
                         Py_ssize_t count, TextBuffer& out) {
  return AppendAtomPlusTrailersText(self, atom, trailers, TextFlags{}, out, count, first);
}

Rendered AppendTrailersText(ConvSelf* self, PyObject* trailers, Py_ssize_t first,
                            Py_ssize_t count, bool dotted_name_only, TextBuffer& out) {
  TrailerFlags f;
  f.dotted_name_only = dotted_name_only;
  return AppendTrailerListText(self, trailers, f, false, 0, out, count, first);
}

// Renders the contents of a call or subscript trailer, none when they have no text.
static Rendered AppendNestedText(ConvSelf* self, CNode* trailer, int literal_only,
                                 int hint_unstringify, TextBuffer& out) {
  Ref nested(TrailerContentsAfterBracket(trailer));
  if (!nested) return Rendered::kError;
  if (nested.get() == Py_None) return Rendered::kText;
  return AppendNodeText(self, nested.get(), NestedFlags(literal_only, hint_unstringify), out);
}

// A call or subscript trailer: its brackets (`brackets` the pair), with its contents
// between them when `with_contents`.
static Rendered AppendEnclosedText(ConvSelf* self, CNode* trailer, const TrailerFlags& f,
                                   const char (&brackets)[3], int with_contents,
                                   TextBuffer& out) {
  out.push_back(brackets[0]);
  if (with_contents) {
    const Rendered r = AppendNestedText(self, trailer, f.literal_only, f.hint_unstringify, out);
    if (r != Rendered::kText) return r;
  }
  out.push_back(brackets[1]);
  return Rendered::kText;
}

// The subscripts an unstringified hint renders apart, told by the text before "[".
enum class SpecialSubscript { kNone, kAnnotated, kLiteral };

static SpecialSubscript SpecialSubscriptAfter(const char* text, size_t len) {
  const std::string_view before(text, len);
  if (before == "Annotated") return SpecialSubscript::kAnnotated;
  if (before == "Literal") return SpecialSubscript::kLiteral;
  return SpecialSubscript::kNone;
}

// The subscript of Annotated or Literal in an unstringified hint; none when it is not
// one of the forms rendered apart.
static Rendered AppendSpecialSubscript(ConvSelf* self, SpecialSubscript kind, PyObject* trailer,
                                       int literal_only, TextBuffer& out) {
  if (trailer == Py_None) {
    extkit::RaiseNoneAttribute("GetNestedNode");
    return Rendered::kError;
  }
  if (!CheckNode(trailer, gTrailerType, false)) return Rendered::kError;
  Ref nested(Trailer_GetNestedNode(AsNode(trailer)));
  if (!nested) return Rendered::kError;
  if (nested.get() == Py_None) return Rendered::kNone;
  CNode* contents = AsNode(nested.get());
  TextFlags f = NestedFlags(literal_only, 0);
  if (kind == SpecialSubscript::kLiteral) {
    out.push_back('[');
    const Rendered r = AppendNodeText(self, nested.get(), f, out);
    if (r == Rendered::kText) out.push_back(']');
    return r;
  }
  const Py_ssize_t count = CountOf(contents);
  if (count == -2) return Rendered::kError;
  if (count != 3 && count != 4) return Rendered::kNone;
  for (Py_ssize_t i = 1; i < count; i += 2) {
    const int comma = ChildTextIs(contents, i, S.comma);
    if (comma < 0) return Rendered::kError;
    if (!comma) return Rendered::kNone;
  }
  Ref type_node(ChildOf(contents, 0));
  if (!type_node) return Rendered::kError;
  f.hint_unstringify = 1;
  out.push_back('[');
  Rendered r = AppendNodeText(self, type_node.get(), f, out);
  if (r != Rendered::kText) return r;
  Ref meta_node(ChildOf(contents, 2));
  if (!meta_node) return Rendered::kError;
  f.hint_unstringify = 0;
  out.push_back(',');
  r = AppendNodeText(self, meta_node.get(), f, out);
  if (r == Rendered::kText) out.push_back(']');
  return r;
}

// The trailers' texts after what the buffer holds: `last_piece` is where the last
// piece of text placed so far begins (the text before a "[" that decides whether a
// hint's subscript is rendered apart), when `has_piece`.
static Rendered AppendTrailerListText(ConvSelf* self, PyObject* trailer_list,
                                      const TrailerFlags& f, bool has_piece, size_t last_piece,
                                      TextBuffer& out, Py_ssize_t limit, Py_ssize_t first) {
  ListItems items(trailer_list, limit, first);
  if (!items.ok()) return Rendered::kError;
  while (Ref item{items.Next()}) {
    if (item.get() == Py_None) {
      extkit::RaiseNoneAttribute("GetInitialToken");
      return Rendered::kError;
    }
    if (!CheckNode(item.get(), gTrailerType, false)) return Rendered::kError;
    CNode* trailer = AsNode(item.get());
    Ref token(Trailer_GetInitialToken(trailer));
    if (!token) return Rendered::kError;
    const bool is_dot = Matches(token.get(), S.dot);
    if (f.dotted_name_only && !is_dot) return Rendered::kNone;
    if (is_dot) {
      if (f.literal_only) return Rendered::kNone;
      Ref name = Ref::borrow(TrailerNameAfterDot(trailer));
      if (name.get() == Py_None) continue;
      out.push_back('.');
      const size_t at = out.size();
      if (AppendUtf8(name.get(), out) != Rendered::kText) return Rendered::kError;
      has_piece = true;
      last_piece = at;
    } else if (Matches(token.get(), S.lpar)) {
      const Rendered r = AppendEnclosedText(self, trailer, f, "()", self->_fIncludeArgText, out);
      if (r != Rendered::kText) return r;
      has_piece = true;
      last_piece = out.size() - 1;
    } else if (Matches(token.get(), S.lsqb)) {
      if (f.hint_unstringify && self->_fIncludeBracketText && has_piece) {
        const SpecialSubscript kind =
            SpecialSubscriptAfter(out.data() + last_piece, out.size() - last_piece);
        if (kind != SpecialSubscript::kNone) {
          const size_t mark = out.size();
          const Rendered r = AppendSpecialSubscript(self, kind, item.get(), f.literal_only, out);
          if (r == Rendered::kError) return r;
          if (r == Rendered::kText) {
            last_piece = mark;
            continue;
          }
          out.resize(mark);
        }
      }
      const Rendered r =
          AppendEnclosedText(self, trailer, f, "[]", self->_fIncludeBracketText, out);
      if (r != Rendered::kText) return r;
      has_piece = true;
      last_piece = out.size() - 1;
    } else {
      PyErr_SetString(PyExc_ValueError, "Bad trailer node");
      return Rendered::kError;
    }
  }
  return PyErr_Occurred() ? Rendered::kError : Rendered::kText;
}

PyObject* Conv_BytesForTrailerList(ConvSelf* self, PyObject* trailer_list,
                                   const BytesForTrailerListArgs* opt) {
  TrailerFlags f;
  PyObject* prepend = Py_None;
  if (extkit::OptGiven(opt, 0)) f.dotted_name_only = opt->dotted_name_only;
  if (extkit::OptGiven(opt, 1)) f.literal_only = opt->literal_only;
  if (extkit::OptGiven(opt, 2)) prepend = opt->prepend;
  if (extkit::OptGiven(opt, 3)) f.hint_unstringify = opt->hint_unstringify;
  TextBuffer out;
  if (prepend != Py_None) {
    if (!PyBytes_Check(prepend)) {
      extkit::RaiseExpected("bytes", prepend);
      return nullptr;
    }
    out.append(PyBytes_AS_STRING(prepend), static_cast<size_t>(PyBytes_GET_SIZE(prepend)));
  }
  return BytesOf(AppendTrailerListText(self, trailer_list, f, prepend != Py_None, 0, out), out);
}

// ---------------------------------------------------------------------------
// String literals and the subscripts of Annotated and Literal.

// Whether a literal may be shown as written: letters and digits in the Unicode sense,
// space, quotes, comma, full stop and underscore.  No such text holds the ":" and ";"
// that info bytes reserve, nor anything that would need escaping.
static bool IsShownAsWritten(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {  // the letters and digits of ASCII are the ASCII ones
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const unsigned char c = chars[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (c == ' ' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '_') continue;
      return false;
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    if (Py_UNICODE_ISALNUM(c)) continue;
    if (c == ' ' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '_') continue;
    return false;
  }
  return true;
}

// BytesForStringLiteral's text of the string literal `node`, appended to `out`: a text
// shown as written straight from the literal, without its bytes.
static Rendered AppendStringLiteral(ConvSelf* self, PyObject* node, TextBuffer& out) {
  PyObject* text = AsNode(node)->fText;
  if (self->_fIncludeStringContents && PyUnicode_Check(text) && IsShownAsWritten(text)) {
    return AppendUtf8(text, out);
  }
  return AppendResult(Conv_BytesForStringLiteral(self, node), out);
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
    // Such a text holds neither of the characters the literal's encoding escapes.
    if (IsShownAsWritten(lit->fText)) return ConvAsUtf8(lit->fText);
  }
  Ref prefix(VT<CStringLiteral_vtab>(lit)->GetStringPrefix(lit));
  if (!prefix) return nullptr;
  return textkit::Utf8Concat2(prefix.get(), gConvTexts.quotes);
}

PyObject* Conv_SpecialCaseUnstringifySubscripts(ConvSelf* self, PyObject* before_lsqb,
                                                PyObject* trailer, int literal_only) {
  if (!PyBytes_Check(before_lsqb)) Py_RETURN_NONE;
  const SpecialSubscript kind = SpecialSubscriptAfter(
      PyBytes_AS_STRING(before_lsqb), static_cast<size_t>(PyBytes_GET_SIZE(before_lsqb)));
  if (kind == SpecialSubscript::kNone) Py_RETURN_NONE;
  TextBuffer out;
  return BytesOf(AppendSpecialSubscript(self, kind, trailer, literal_only, out), out);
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
  if (!t.max_depth_message &&
      !(t.max_depth_message = PyUnicode_FromString("Exceeded max depth in TextForNode()"))) {
    return -1;
  }
  if (!t.quotes && !(t.quotes = PyBytes_FromString("''"))) return -1;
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
