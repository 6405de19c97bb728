// pysource.treeprobe analyzer front end: the analyzer interface CPGenAnalyzer, the
// syntax-error records and the analyzer that parses each logical line and runs the
// two walkers over its tree.
#include <vector>

#include "pysource/reducedline.h"
#include "pysource/tokstep.h"
#include "pysource/treeprobe/internal.h"

namespace treeprobe {
// ---------------------------------------------------------------------------
// The analyzer interface.

llparse::NodeConverterClass gNodeConverterClass;

// `py3` has already been reduced to a truth value by its extkit::Truth argument. Until this runs,
// fPy3 holds the 0 that PGenAnalyzer_tp_new stored.
static int PGenAnalyzer_Init(CPGenAnalyzer* self, int py3) {
  self->fPy3 = py3;
  return 0;
}

initproc PGenAnalyzer_tp_init =
    extkit::Method<PGenAnalyzer_Init, "__init__", extkit::AsNone,
                   extkit::Arg<"py3", extkit::Truth>>::Init<"CPGenAnalyzer">;

static PyObject* PGenAnalyzer_GetPy3(PyObject* obj, void*) {
  return PyBool_FromLong(reinterpret_cast<CPGenAnalyzer*>(obj)->fPy3);
}

// The null setter makes fPy3 read-only from Python; __init__ is the way to change it from there.
PyGetSetDef gPGenAnalyzerGetSet[] = {
    {"fPy3", PGenAnalyzer_GetPy3, nullptr, "Whether the analyzer reads Python 3 code.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

stmtline::StmtLineClass gStmtLineClass;

// The interface has no analysis of its own. A Python subclass that does not redefine
// AnalyzeSingleLogical ends here with NotImplementedError, while CPGenAnalyzerImpl replaces the
// table entry in FillDerivedAnalyzerTables.
static PyObject* AnalyzeSingleLogical_Impl(CPGenAnalyzer*, PyObject*, int,
                                    const AnalyzeSingleLogicalArgs*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// A function rather than the pointer itself, because the argument descriptions below are template
// arguments fixed at compile time, while the type pointer is only known at run time.
PyTypeObject* StmtLineType() { return gStmtLineClass.type; }

using AnalyzeSingleLogicalOptions =
    extkit::RecordAll<AnalyzeSingleLogicalArgs,
                      extkit::Field<"first_in_def", &AnalyzeSingleLogicalArgs::first_in_def,
                                    extkit::Truth>>;
using PGenAnalyzeSingleLogical =
    extkit::Overridable<AnalyzeSingleLogical_Impl, "AnalyzeSingleLogical", AsAny,
                        extkit::Arg<"logical", extkit::Exact<StmtLineType, true>>,
                        extkit::Arg<"in_async_def", extkit::Truth>, AnalyzeSingleLogicalOptions>;

// The table entry: a Python subclass's redefinition is called with all three arguments.
PyObject* (*const PGenAnalyzer_AnalyzeSingleLogical)(CPGenAnalyzer*, PyObject*, int,
                                                     const AnalyzeSingleLogicalArgs*) =
    PGenAnalyzeSingleLogical::Entry;

// Filled at load: the first entry is NodeConverter's own convert.
CPGenAnalyzer_vtab gPGenAnalyzerVtab = {};

// The table pointer is stored after the base's tp_new has returned, so that this class's table is
// the one the object keeps. Analyzer_tp_new builds on this function and replaces the pointer once
// more.
PyObject* PGenAnalyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = gNodeConverterClass.type->tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenAnalyzer*>(obj);
  self->base.vtab = &gPGenAnalyzerVtab;
  self->fPy3 = 0;
  return obj;
}

PyMethodDef gPGenAnalyzerMethods[] = {
    PGenAnalyzeSingleLogical::Def(
        "AnalyzeSingleLogical(logical, in_async_def, first_in_def=False)\n--\n\n"
        "Analyses one logical line; None, or a SyntaxError describing why it failed."),
    extkit::kEndMethods};

// The default grammar of the classes that own a parser, read from kPy3DefaultGrammar
// once at load.
PyObject* gDefaultGrammarFile = nullptr;

// The builtins the module's code calls: id, print, enumerate, super and max.
PyObject* gBuiltinId = nullptr;
PyObject* gBuiltinEnumerate = nullptr;
PyObject* gBuiltinSuper = nullptr;
PyObject* gBuiltinMax = nullptr;
// The version bounds (3, 0) and (3, 7).
PyObject* gVersion30 = nullptr;
PyObject* gVersion37 = nullptr;
ImportedTypes gTypes;
ImportedFunctions gFunctions;

// ---------------------------------------------------------------------------
// Syntax-error records.

PyObject* CreateSyntaxErrorImpl(PyObject* msg, PyObject* logical, PyObject* context,
                                PyObject* pos_info) {
  // `logical` arrives as a plain object, so its type is tested before the cast; None is refused
  // here too. What follows finds a zero-based (row, column) for `context`, which is either such a
  // pair or a token index, and turns it into a SyntaxError that is returned, not raised.
  if (!PyObject_TypeCheck(logical, gStmtLineClass.type)) {
    extkit::RaiseCannotConvert(logical, gStmtLineClass.type->tp_name);
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  Ref row, col;
  if (line->fTokenCount == 0) {
    row = Ref(PyLong_FromLong(0));
    col = Ref(PyLong_FromLong(0));
  } else if (PyTuple_Check(context)) {
    Ref pair[2];
    if (!extkit::UnpackExactly(context, 2, pair)) return nullptr;
    row = pair[0];
    col = pair[1];
  } else {
    // Here `context` is a token index. With 5 tokens, index 4 takes the position where that token
    // starts, while index 5 or more means the line ended too early and takes the position just
    // after the last token.
    Ref count(PyLong_FromLong(line->fTokenCount));
    if (!count) return nullptr;
    const int inside = PyObject_RichCompareBool(context, count.get(), Py_LT);
    if (inside < 0) return nullptr;
    Ref pair[2];
    if (inside) {
      PyObject* positions = stmtline::LinePositions(line);
      if (!positions) return nullptr;
      Ref pos(PyObject_GetItem(positions, context));
      if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
      row = pair[0];
      col = pair[1];
      // `pos_info` places the error inside the token. For a token at row 2, column 4, a lineno of
      // 0 with utf8_col 3 gives (2, 7), since the columns add up on the token's own row. A lineno
      // of 1 with utf8_col 3 gives (3, 3), since a later row starts its columns afresh.
      if (pos_info && pos_info != Py_None) {
        Ref lineno(PyObject_GetAttrString(pos_info, "lineno"));
        if (!lineno) return nullptr;
        Ref utf8_col(PyObject_GetAttrString(pos_info, "utf8_col"));
        if (!utf8_col) return nullptr;
        const int on_first = PyObject_Not(lineno.get());
        if (on_first < 0) return nullptr;
        if (on_first) {
          col = Ref(PyNumber_Add(col.get(), utf8_col.get()));
        } else {
          row = Ref(PyNumber_Add(row.get(), lineno.get()));
          col = utf8_col;
        }
      }
    } else {
      const Py_ssize_t last = line->fTokenCount - 1;
      PyObject* positions = stmtline::LinePositions(line);
      if (!positions) return nullptr;
      Ref pos(PySequence_GetItem(positions, last));
      if (!pos || !extkit::UnpackExactly(pos.get(), 2, pair)) return nullptr;
      PyObject* toks = stmtline::LineToks(line);
      if (!toks) return nullptr;
      Ref tok(PySequence_GetItem(toks, last));
      if (!tok) return nullptr;
      // Just after the last token's source text (an error token's without its prefix,
      // any token's without the line ending it may close with): on its last row when it
      // holds line feeds.
      Py_ssize_t breaks = 0;
      Ref rest = tok;
      if (PyUnicode_Check(tok.get())) {
        // From here `tail` is the index where the counted text starts and `n` the index where it
        // ends. The -1 direction makes PyUnicode_Tailmatch test the beginning of the token, so
        // `tail` starts past the prefix when the token has one and at 0 otherwise.
        PyObject* prefix = stmtline::KindObject(stmtline::Kind::kErrorTokenPrefix);
        Py_ssize_t n = PyUnicode_GET_LENGTH(tok.get());
        const Py_ssize_t skip = PyUnicode_Tailmatch(tok.get(), prefix, 0, n, -1);
        if (skip < 0) return nullptr;
        Py_ssize_t tail = skip ? PyUnicode_GET_LENGTH(prefix) : 0;
        // One closing line feed, with the carriage return before it, is cut off before the breaks
        // are counted; otherwise the position would fall on the row after the token. Testing n >
        // tail each time keeps the cut from reaching into the prefix or below index 0.
        if (n > tail && PyUnicode_READ_CHAR(tok.get(), n - 1) == '\n') {
          --n;
          if (n > tail && PyUnicode_READ_CHAR(tok.get(), n - 1) == '\r') --n;
        }
        // Each line feed moves `tail` just past it, so only the text of the last row is measured.
        // A token of three quotes, a, a line feed, bc and three quotes has its line feed at index
        // 4: breaks becomes 1, tail becomes 5, and the five characters that remain are measured.
        for (Py_ssize_t k = tail; k < n; ++k) {
          if (PyUnicode_READ_CHAR(tok.get(), k) == '\n') ++breaks, tail = k + 1;
        }
        // The substring is made only when something was cut off at either end; otherwise `rest` is
        // still the whole token.
        if (tail || n < PyUnicode_GET_LENGTH(tok.get())) {
          rest = Ref(PyUnicode_Substring(tok.get(), tail, n));
        }
        if (!rest) return nullptr;
      }
      const Py_ssize_t len = gFunctions.Utf8Len(rest.get(), nullptr);
      if (len < 0) return nullptr;
      Ref add(PyLong_FromSsize_t(len));
      if (!add) return nullptr;
      Ref down(PyLong_FromSsize_t(breaks));
      if (!down) return nullptr;
      row = Ref(PyNumber_Add(pair[0].get(), down.get()));
      // After a break the length alone is the column, because the last row starts at column 0.
      // Without one the length is added to the token's starting column. The three-quote token
      // above, starting at (3, 4), ends at (4, 5).
      col = breaks ? add : Ref(PyNumber_Add(pair[1].get(), add.get()));
    }
  }
  // One test for the results that the branches above left unchecked: the two zeros of an empty
  // line and the additions.
  if (!row || !col) return nullptr;
  PyObject* text_fn = Lookup(&L.TextFromTokens, "pysource.stmtprobe", "TextFromTokens");
  if (!text_fn) return nullptr;
  Ref text(PyObject_CallOneArg(text_fn, logical));
  if (!text) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref lineno(PyNumber_Add(row.get(), one.get()));
  if (!lineno) return nullptr;
  Ref offset(PyNumber_Add(col.get(), one.get()));
  if (!offset) return nullptr;
  // SyntaxError takes its message and a tuple of file name, line, offset and text, and spreads the
  // tuple over its attributes. Analyzer_InspectEmbeddedExpressions reads lineno, offset and text
  // back from this record.
  return PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg, "<string>", lineno.get(),
                               offset.get(), text.get());
}

CPGenAnalyzerImpl_vtab gPGenAnalyzerImplVtab = {};

// The cast holds because Analyzer_tp_new gives each new object the gPGenAnalyzerImplVtab table.
static inline const CPGenAnalyzerImpl_vtab* AnalyzerOps(CPGenAnalyzerImpl* self) {
  return static_cast<const CPGenAnalyzerImpl_vtab*>(self->base.base.vtab);
}
// The analyzer's parser, or null with an AttributeError naming `op` when the analyzer
// was never constructed.
static CPGenParserImpl* LineParserOf(CPGenAnalyzerImpl* self, const char* op = "ParseToNode") {
  // The field is None from Analyzer_tp_new until __init__ has made the parser, so a subclass that
  // skips __init__ gets an AttributeError instead of a bad cast. The pointer returned is borrowed
  // from `self`.
  if (self->_fLogicalParser == Py_None) {
    extkit::RaiseNoneAttribute(op);
    return nullptr;
  }
  return reinterpret_cast<CPGenParserImpl*>(self->_fLogicalParser);
}

// Replaces the pending exception E by the ValueError that names the line's tokens,
// raised with E's traceback.
static void RaiseCouldNotAnalyze(stmtline::CStmtLine* line) {
  // Must be called with an exception pending. Taking it out clears the error indicator, which the
  // Python calls below need; `inner` owns it and `exc` is a plain alias, valid as long as `inner`
  // has not been released.
  PyObject* exc = PyErr_GetRaisedException();
  Ref inner(exc);
  // A step that fails leaves its own error, with E chained to it.
  auto give_up = [&inner] { _PyErr_ChainExceptions1(inner.release()); };
  Ref sep(PyUnicode_FromString(" "));
  if (!sep) return give_up();
  PyObject* toks = stmtline::LineToks(line);
  if (!toks) return give_up();
  Ref joined(PyUnicode_Join(sep.get(), toks));
  if (!joined) return give_up();
  Ref inner_repr(PyObject_Repr(exc));
  if (!inner_repr) return give_up();
  Ref msg(PyUnicode_FromFormat(
      "Could not analyze logical -- inner exception is %U\n  logical tokens: %U",
      inner_repr.get(), joined.get()));
  if (!msg) return give_up();
  Ref wrapped(PyObject_CallOneArg(PyExc_ValueError, msg.get()));
  if (!wrapped) return give_up();
  PyObject* raiser = Lookup(&L.RaiseWithTraceback, "zirkutils.reflect", "RaiseWithTraceback");
  if (!raiser) return give_up();
  Ref tb(PyException_GetTraceback(exc));
  PyObject* call_args[] = {wrapped.get(), tb ? tb.get() : Py_None};
  // The normal outcome is a null result with the raiser's exception pending, and then nothing is
  // left to do. The block below covers only a raiser that returns.
  Ref r(extkit::CallWhileHandling(exc, raiser, call_args, 2));
  if (r) {
    // The re-raiser returned: raise the ValueError here, with the same traceback.
    if (tb) PyException_SetTraceback(wrapped.get(), tb.get());
    // Both calls take over the reference they are given, hence the releases. `exc` must not be
    // used after this line.
    PyException_SetContext(wrapped.get(), inner.release());
    PyErr_SetRaisedException(wrapped.release());
  }
}

static PyObject* Analyzer_InspectEmbeddedExpressions(CPGenAnalyzerImpl* self, PyObject* logical,
                                              PyObject* node, int in_async_def,
                                              int first_in_def);

// The walks over a parsed line, in the order each needs the last: the scope facts, the
// type hints, then the embedded expressions.  0, or -1 with an exception set.
static int WalkLine(CPGenAnalyzerImpl* self, PyObject* logical, PyObject* tree, int in_async_def,
             const InspectSingleLogicalArgs* opt) {
  // Options are recognised by position: 0 is in_embedded_expression and 1 is first_in_def. A
  // caller that fills in the record therefore also sets its `n` to 2, or its values would be
  // ignored here.
  const int embedded = extkit::OptGiven(opt, 0) ? opt->in_embedded_expression : 0;
  const int first_in_def = extkit::OptGiven(opt, 1) ? opt->first_in_def : 0;
  // A comment line has no tree. The walkers are still run for it, with None as the node.
  PyObject* node = tree ? tree : Py_None;
  if (self->_fNodeWalker == Py_None || self->_fTypeHintWalker == Py_None) {
    extkit::RaiseNoneAttribute("Walk");
    return -1;
  }
  // An expression line is inspected again with every inspection of its enclosing line,
  // which takes over all of its pairs: what an earlier inspection left in it goes first.
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  if (embedded && !Ref(line->vtab->ClearDerivedInfo(line))) return -1;
  // The scope facts first: the node walker must be idle again before the type-hint
  // walker sends the trees of parsed hints through it.
  auto* nodes = reinterpret_cast<CNodeWalker*>(self->_fNodeWalker);
  // Each walk returns an object that is not needed. The temporary Ref drops it at once, and a null
  // result means that an exception is pending.
  if (!Ref(nodes->vtab->Walk(nodes, node, logical))) return -1;
  auto* hints = reinterpret_cast<CDispatchWalker*>(self->_fTypeHintWalker);
  if (!Ref(hints->vtab->Walk(hints, node, logical, first_in_def))) return -1;
  // An embedded line stops here, so expressions are followed one level down from the enclosing
  // line and no further.
  if (embedded) return 0;
  Ref r(AnalyzerOps(self)->_InspectEmbeddedExpressions(self, logical, tree ? tree : Py_None,
                                                       in_async_def, first_in_def));
  return r ? 0 : -1;
}

// Parses the line, walks the tree and gives it back to the parser. True means the line was
// accepted, including a line with nothing to walk. Failures are raised, and
// Analyzer_AnalyzeSingleLogical turns most of them into records.
static PyObject* Analyzer_InspectSingleLogical(CPGenAnalyzerImpl* self, PyObject* logical,
                                        int in_async_def, const InspectSingleLogicalArgs* opt) {
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  const int is_comment = PyObject_RichCompareBool(
      line->fType, stmtline::KindObject(stmtline::Kind::kComment), Py_EQ);
  if (is_comment < 0) return nullptr;
  // The parser is fetched for comment lines too, so an analyzer that was never constructed fails
  // in the same way whatever kind of line it is given.
  CPGenParserImpl* parser = LineParserOf(self);
  if (!parser) return nullptr;
  Ref tree;
  if (!is_comment) {
    // A failed parse leaves at once with its own exception. It has no tree to give back, and it
    // does not get the ValueError wrapping that errors of the walks get below.
    tree = Ref(ParserOps(parser)->ParseToNode(parser, logical, in_async_def));
    if (!tree) return nullptr;
    if (tree.get() == Py_None) Py_RETURN_TRUE;
  }
  const int walked = WalkLine(self, logical, tree.get(), in_async_def, opt);
  // Syntax errors pass unchanged because they become the caller's record as they are. Other
  // ordinary exceptions are wrapped with the line's tokens. What lies outside Exception, such as
  // KeyboardInterrupt, is neither and passes through.
  if (walked < 0 && !PyErr_ExceptionMatches(PyExc_SyntaxError) &&
      PyErr_ExceptionMatches(PyExc_Exception)) {
    RaiseCouldNotAnalyze(line);
  }
  if (tree) {
    // The tree goes back to the pools on every way out; a pending error outlives it.
    PyObject* pending = PyErr_GetRaisedException();
    Ref d(ParserOps(parser)->DiscardNode(parser, tree.get()));
    if (pending) {
      // When giving back the tree fails as well, the newer error stays pending with the walk's
      // error as its context, so neither is lost.
      if (!d) {
        _PyErr_ChainExceptions1(pending);
      } else {
        PyErr_SetRaisedException(pending);
      }
      return nullptr;
    }
    if (!d) return nullptr;
  }
  if (walked < 0) return nullptr;
  Py_RETURN_TRUE;
}

// Inspects each embedded expression line through the method table and copies the type pairs it
// gathered to the enclosing line. A parse error in an expression is raised again as a SyntaxError
// placed relative to the enclosing line; other errors pass as they are.
static PyObject* Analyzer_InspectEmbeddedExpressions(CPGenAnalyzerImpl* self, PyObject* logical,
                                              PyObject*, int in_async_def, int first_in_def) {
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  // The line class is final, so its GetExpLogicals is its own: for a line without
  // embedded expressions, as most are, the empty answer is known without the call.
  if (line->_fEmbeddedExpInfo == Py_None) Py_RETURN_NONE;
  Ref exp_lines(PyObject_CallMethod(logical, "GetExpLogicals", nullptr));
  if (!exp_lines) return nullptr;
  // PySequence_Fast also accepts a result that is not a list. The items read below are borrowed,
  // and `seq` keeps them alive.
  Ref seq(PySequence_Fast(exp_lines.get(), "GetExpLogicals must give a sequence"));
  if (!seq) return nullptr;
  PyObject* commented = stmtline::KindObject(stmtline::Kind::kCommentedTypeHint);
  PyObject* stringified = stmtline::KindObject(stmtline::Kind::kStringifiedTypeHint);
  // One record serves all the expressions. The embedded flag makes WalkLine clear the expression's
  // old facts first and keeps it from looking for further embedded lines.
  InspectSingleLogicalArgs opt;
  opt.n = 2;
  opt.in_embedded_expression = 1;
  opt.first_in_def = first_in_def;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* exp_obj = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyObject_TypeCheck(exp_obj, gStmtLineClass.type)) {
      extkit::RaiseCannotConvert(exp_obj, gStmtLineClass.type->tp_name);
      return nullptr;
    }
    auto* exp = reinterpret_cast<stmtline::CStmtLine*>(exp_obj);
    const int skip = PyObject_RichCompareBool(exp->fType, commented, Py_EQ);
    if (skip < 0) return nullptr;
    if (skip) continue;
    Ref r(AnalyzerOps(self)->_InspectSingleLogical(self, exp_obj, in_async_def, &opt));
    if (!r) {
      // Only the parser's own error needs translating, because it carries a token context instead
      // of a position. Any other exception is still pending at this return and goes to the caller
      // untouched.
      PyObject* parse_error = ParseErrorType();
      if (!parse_error || !PyErr_ExceptionMatches(parse_error)) return nullptr;
      Ref p(PyErr_GetRaisedException());
      // Earlier expressions may already have added their pairs to the enclosing line. They are
      // dropped, so that a failed line does not keep part of its facts.
      Ref cleared(line->vtab->ClearDerivedInfo(line));
      if (!cleared) return nullptr;
      const int is_hint = PyObject_RichCompareBool(exp->fType, stringified, Py_EQ);
      if (is_hint < 0) return nullptr;
      Ref msg(PyUnicode_FromString(is_hint ? "invalid syntax in stringified type hint"
                                           : "invalid syntax"));
      if (!msg) return nullptr;
      Ref context(PyObject_GetAttrString(p.get(), "context"));
      if (!context) return nullptr;
      // The context refers to the tokens of the expression line, so the position must be worked
      // out against `exp_obj` and not against the enclosing line.
      Ref rec(CreateSyntaxErrorImpl(msg.get(), exp_obj, context.get(), Py_None));
      if (!rec) return nullptr;
      Ref lineno(PyObject_GetAttrString(rec.get(), "lineno"));
      if (!lineno) return nullptr;
      Ref offset(PyObject_GetAttrString(rec.get(), "offset"));
      if (!offset) return nullptr;
      Ref text(PyObject_GetAttrString(rec.get(), "text"));
      if (!text) return nullptr;
      Ref shift(PyLong_FromLong(exp->fFirstLine - line->fFirstLine));
      if (!shift) return nullptr;
      Ref shifted(PyNumber_Add(lineno.get(), shift.get()));
      if (!shifted) return nullptr;
      // Raised here, unlike the record it is built from. It passes through the enclosing WalkLine
      // without wrapping, and Analyzer_AnalyzeSingleLogical returns this same object as the record
      // of the whole line.
      Ref err(PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg.get(), "<string>",
                                    shifted.get(), offset.get(), text.get()));
      if (err) PyErr_SetObject(PyExc_SyntaxError, err.get());
      return nullptr;
    }
    // None means that the expression yielded no pairs. Otherwise they are appended in their own
    // order, after those of the enclosing line and of earlier expressions.
    if (exp->fTypeEquivs != Py_None) {
      Ref pairs(PySequence_Fast(exp->fTypeEquivs, "fTypeEquivs must be a list"));
      if (!pairs) return nullptr;
      for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(pairs.get()); ++k) {
        Ref pair[2];
        if (!extkit::UnpackExactly(PySequence_Fast_GET_ITEM(pairs.get(), k), 2, pair)) {
          return nullptr;
        }
        Ref added(line->vtab->AppendTypeEquiv(line, pair[0].get(), pair[1].get()));
        if (!added) return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}


// The record of a line whose analysis ended in `message` at its first token; the line is
// left unmarked so that a later scan analyses it again.
static PyObject* FailedLineRecord(stmtline::CStmtLine* line, const char* message) {
  Ref msg(PyUnicode_FromString(message));
  Ref ctx(PyLong_FromLong(0));
  if (!msg || !ctx) return nullptr;
  Ref unmark(line->vtab->SetParsed(line, 0));
  if (!unmark) return nullptr;
  return CreateSyntaxErrorImpl(msg.get(), reinterpret_cast<PyObject*>(line), ctx.get(), Py_None);
}

// A logical line of more tokens than this is not parsed: its tree and walks alone would hold
// the main thread for tens of milliseconds and more.  The reader cuts a line it reads to
// fewer; a line made otherwise gets the record of a walk past its visit limit, which every
// such line reaches anyway.
constexpr Py_ssize_t kMaxAnalyzedTokens = reducedline::kMaxReadTokens;
// IsWalkLimit recognises a visit limit by comparing with this exact text, and TooLongRecord
// reports the same text, so changing the wording changes which failures get reduced facts.
constexpr const char* kVisitLimitMessage = "Maximum number of node visits exceeded";

// True while the reduced form of a line is analysed: its own failure is final.
static thread_local bool tAnalyzingReduced = false;

// An object that is not a str simply does not match, with no exception set.
static bool TokenIs(PyObject* tok, const char* text) {
  return PyUnicode_Check(tok) && PyUnicode_CompareWithASCIIString(tok, text) == 0;
}

// The token id `type`, or -1 when it is not a small int.
static Py_ssize_t TokenId(PyObject* type) {
  if (!PyLong_CheckExact(type)) return -1;
  auto* id = reinterpret_cast<PyLongObject*>(type);
  return PyUnstable_Long_IsCompact(id) ? PyUnstable_Long_CompactValue(id) : -1;
}

// The reduced form's class of a token (str), `type` its id or null.
static reducedline::TokClass ClassOfToken(PyObject* tok, PyObject* type) {
  using reducedline::TokClass;
  // The id decides when it is known. The text is consulted only for an unknown id or when the line
  // has no usable ids.
  const TokClass by_id = reducedline::ClassOfId(type ? TokenId(type) : -1);
  if (by_id != TokClass::kUnknown) return by_id;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
  // The length is tested first so that character 0 is read only from a token that has one. Empty
  // tokens and comments count as layout, and what is left is classified as an operator from its
  // characters.
  if (n == 0 || PyUnicode_READ_CHAR(tok, 0) == '#') return TokClass::kLayout;
  return reducedline::ClassOfOperator(n, [tok](Py_ssize_t i) { return PyUnicode_READ_CHAR(tok, i); });
}

// The text of the reduced form of the line `toks` (reducedline.h), None when there is
// none short enough; null on failure.
static PyObject* ReducedLineText(PyObject* toks, PyObject* types) {
  // `toks` must be a tuple, which KeepReducedFacts has tested. Ids that do not pair up one to one
  // with the tokens are dropped altogether, and the tokens are then classified by their text
  // alone.
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  if (!PyTuple_Check(types) || PyTuple_GET_SIZE(types) != n) types = nullptr;
  // All tokens are tested before the reduction starts, because the callbacks passed to it read
  // characters without a type test and have no means of reporting a failure.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(PyTuple_GET_ITEM(toks, i))) {
      extkit::RaiseExpected("str", PyTuple_GET_ITEM(toks, i));
      return nullptr;
    }
  }
  std::vector<reducedline::Kept> kept;
  const bool made = reducedline::Reduce(
      n,
      [&](Py_ssize_t i) {
        return ClassOfToken(PyTuple_GET_ITEM(toks, i), types ? PyTuple_GET_ITEM(types, i) : nullptr);
      },
      [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(PyTuple_GET_ITEM(toks, i), 0); }, &kept);
  if (!made) return Py_NewRef(Py_None);
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  for (const reducedline::Kept& k : kept) {
    // A kept entry is either a token of the line, named by its index, or, with a negative index, a
    // single character that closes what was cut short. Keeping x, = and ( and adding the closer )
    // gives the text "x = ( )" followed by a line feed.
    Ref piece(k.index >= 0 ? Ref::borrow(PyTuple_GET_ITEM(toks, k.index))
                           : Ref(PyUnicode_FromStringAndSize(&k.closer, 1)));
    if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
  }
  Ref space(PyUnicode_FromString(" "));
  if (!space) return nullptr;
  Ref text(PyUnicode_Join(space.get(), pieces.get()));
  if (!text) return nullptr;
  Ref newline(PyUnicode_FromString("\n"));
  if (!newline) return nullptr;
  return PyUnicode_Concat(text.get(), newline.get());
}

// Declared ahead because the two functions call each other: KeepReducedFacts analyses the reduced
// line with this method, which may in turn call KeepReducedFacts.
static PyObject* Analyzer_AnalyzeSingleLogical(CPGenAnalyzer* base, PyObject* logical,
                                               int in_async_def,
                                               const AnalyzeSingleLogicalArgs* opt);

// Gives `line`, whose analysis stopped at a walk limit or was never made for its length,
// the facts of its reduced form: the names the statement binds and what the beginning of
// its value tells of them.  Nothing when the reduced form cannot be made or analysed.
// 0, or -1 on failure.
static int KeepReducedFacts(CPGenAnalyzer* self, stmtline::CStmtLine* line, int in_async_def,
                            const AnalyzeSingleLogicalArgs* opt) {
  // Ends the mutual recursion after one level. A reduced form that hits a limit itself is not
  // reduced again.
  if (tAnalyzingReduced) return 0;
  PyObject* toks = stmtline::LineToks(line);
  if (!toks) return -1;
  if (!PyTuple_Check(toks)) return 0;
  PyObject* types = stmtline::LineTokTypes(line);
  if (!types) return -1;
  Ref text(ReducedLineText(toks, types));
  if (!text) return -1;
  if (text.get() == Py_None) return 0;
  Ref module(PyImport_ImportModule("pysource.stmtline"));
  if (!module) return -1;
  Ref reader(PyObject_GetAttrString(module.get(), "LogicalsForText"));
  if (!reader) return -1;
  Ref lines(PyObject_CallOneArg(reader.get(), text.get()));
  if (!lines) return -1;
  // The reduced text must read back as exactly one logical line. With none or several it would not
  // be clear whose facts belong to `line`, so it is left without any.
  if (!PyList_Check(lines.get()) || PyList_GET_SIZE(lines.get()) != 1) return 0;
  Ref reduced = Ref::borrow(PyList_GET_ITEM(lines.get(), 0));
  if (!PyObject_TypeCheck(reduced.get(), gStmtLineClass.type)) return 0;
  // The flag is lowered before the result is looked at, so a failed analysis cannot leave it
  // raised and block the reduction of later lines on this thread.
  tAnalyzingReduced = true;
  Ref failure(Analyzer_AnalyzeSingleLogical(self, reduced.get(), in_async_def, opt));
  tAnalyzingReduced = false;
  if (!failure) return -1;
  auto* r = reinterpret_cast<stmtline::CStmtLine*>(reduced.get());
  // Anything but None is the record of a failed analysis. The reduced form's error is not
  // reported, because the caller already has the record of the full line.
  if (failure.get() != Py_None || !PyList_Check(r->fTypeEquivs)) return 0;
  // The pairs are copied into a new list, so the loop does not depend on what the calls in it do
  // to the reduced line's own list.
  Ref pairs(PySequence_List(r->fTypeEquivs));
  if (!pairs) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PyList_GET_ITEM(pairs.get(), i), 2, pair)) return -1;
    Ref added(line->vtab->AppendTypeEquiv(line, pair[0].get(), pair[1].get()));
    if (!added) return -1;
  }
  return 0;
}

// The record of a line past kMaxAnalyzedTokens: a walk's visit limit at its first token,
// with the line's own text (rebuilding it from the tokens would take as long as the
// analysis this spares).
static PyObject* TooLongRecord(stmtline::CStmtLine* line) {
  long row = 0, col = 0;
  PyObject* positions = line->fPositions;
  if (const stmtline::TokInfo* info = stmtline::LineTokInfo(line)) {
    row = info[0].row;
    col = info[0].col;
  } else if (PyTuple_Check(positions) && PyTuple_GET_SIZE(positions) > 0) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PyTuple_GET_ITEM(positions, 0), 2, pair)) return nullptr;
    row = PyLong_AsLong(pair[0].get());
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so the error indicator
    // has to tell them apart.
    if (row == -1 && PyErr_Occurred()) return nullptr;
    col = PyLong_AsLong(pair[1].get());
    if (col == -1 && PyErr_Occurred()) return nullptr;
  }
  PyObject* text = PyUnicode_Check(line->fLineText) ? line->fLineText : Py_None;
  return PyObject_CallFunction(PyExc_SyntaxError, "s(sllO)", kVisitLimitMessage, "<string>",
                               row + 1, col + 1, text);
}

// True when `exc` is the syntax error of a walker's visit or recursion limit.
static int IsWalkLimit(PyObject* exc) {
  // The caller has already taken the exception out of the error indicator. Clearing it here
  // therefore discards only the failed attribute lookup, and an exception without a msg counts as
  // no limit.
  Ref msg(PyObject_GetAttrString(exc, "msg"));
  if (!msg) {
    PyErr_Clear();
    return 0;
  }
  return TokenIs(msg.get(), kVisitLimitMessage) ||
         TokenIs(msg.get(), "Maximum recursion depth exceeded");
}

// There are three outcomes. None means the line was analysed now or before; a returned SyntaxError
// describes a line that failed; null with an exception set is left for failures of the machinery
// itself and for exceptions such as KeyboardInterrupt.
static PyObject* Analyzer_AnalyzeSingleLogical(CPGenAnalyzer* base, PyObject* logical, int in_async_def,
                                        const AnalyzeSingleLogicalArgs* opt) {
  auto* self = reinterpret_cast<CPGenAnalyzerImpl*>(base);
  // The argument check of the Python method lets None through, so it is caught here before the
  // cast.
  if (logical == Py_None) {
    extkit::RaiseNoneAttribute("fParsed");
    return nullptr;
  }
  auto* line = reinterpret_cast<stmtline::CStmtLine*>(logical);
  // The mark also stays on lines whose record was a syntax error, a visit limit or excessive
  // length. A second call for them returns None and not the record again; only FailedLineRecord
  // takes the mark back.
  if (line->fParsed) Py_RETURN_NONE;
  Ref mark(line->vtab->SetParsed(line, 1));
  if (!mark) return nullptr;
  InspectSingleLogicalArgs inspect;
  // Both options count as given. in_embedded_expression is not assigned, so it keeps the default
  // of its record.
  inspect.n = 2;
  inspect.first_in_def = extkit::OptGiven(opt, 0) ? opt->first_in_def : 0;
  Ref cleared(line->vtab->ClearDerivedInfo(line));
  if (!cleared) return nullptr;
  // A line's tokens as read are counted without their tuple.
  const bool too_long = stmtline::LineTokTexts(line) ? line->fTokenCount > kMaxAnalyzedTokens
                        : PyTuple_Check(line->fToks) &&
                              PyTuple_GET_SIZE(line->fToks) > kMaxAnalyzedTokens;
  if (too_long) {
    // The line is reported as failed and yet receives the facts of its reduced form, so the names
    // it binds can still be found. Failing to get those facts is raised and replaces the record.
    Ref rec(TooLongRecord(line));
    if (!rec || KeepReducedFacts(base, line, in_async_def, opt) < 0) return nullptr;
    return rec.release();
  }
  Ref r(AnalyzerOps(self)->_InspectSingleLogical(self, logical, in_async_def, &inspect));
  if (r) Py_RETURN_NONE;
  // From here no exception is pending, which the calls below rely on. `exc` owns the failure until
  // it is returned, raised again or dropped.
  Ref exc(PyErr_GetRaisedException());
  // Walks that stopped halfway may have left facts in the line. They go before any record is made,
  // and KeepReducedFacts then adds its pairs to an empty line.
  Ref again(line->vtab->ClearDerivedInfo(line));
  if (!again) {
    _PyErr_ChainExceptions1(exc.release());
    return nullptr;
  }
  PyObject* parse_error = ParseErrorType();
  if (!parse_error) return nullptr;
  // A parse error knows the token it stopped at but not a row and column, so its context goes
  // through CreateSyntaxErrorImpl to become a full record.
  if (PyErr_GivenExceptionMatches(exc.get(), parse_error)) {
    Ref context(PyObject_GetAttrString(exc.get(), "context"));
    if (!context) return nullptr;
    Ref msg(PyUnicode_FromString("invalid syntax"));
    if (!msg) return nullptr;
    return CreateSyntaxErrorImpl(msg.get(), logical, context.get(), Py_None);
  }
  // Other syntax errors already carry what the caller needs, so the exception object itself
  // becomes the return value. Only those of a walk limit also get the facts of the reduced form.
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_SyntaxError)) {
    if (IsWalkLimit(exc.get()) && KeepReducedFacts(base, line, in_async_def, opt) < 0) {
      return nullptr;
    }
    return exc.release();
  }
  // The stack ran out outside the wrapped walks, for example while parsing. A notice is printed,
  // and the line is left unmarked so that it can be tried again.
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_RecursionError)) {
    Ref text(PyUnicode_FromString("RecursionError raised in AnalyzeSingleLogical()"));
    if (!text) return nullptr;
    Ref printed(PyObject_CallOneArg(S.builtin_print, text.get()));
    if (!printed) return nullptr;
    return FailedLineRecord(line, "Maximum recursion depth exceeded");
  }
  // Exceptions outside Exception, such as KeyboardInterrupt, must stop the program's work and not
  // be filed as a fault of the line, so they are raised again.
  if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  PyObject* reporter =
      Lookup(&L.ReportCurrentException, "zirkutils.reflect", "ReportCurrentException");
  if (!reporter) return nullptr;
  Ref kw(Py_BuildValue("{sO}", "suppress_gui", Py_True));
  Ref empty(PyTuple_New(0));
  if (!kw || !empty) return nullptr;
  // The reporter is given no exception as an argument, so `exc` is made the one currently being
  // handled, as if the call stood in an except block. The previous one is put back before the
  // result is tested, so this happens on failure too. Setting it does not take over the reference,
  // hence the release.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(exc.get());
  Ref reported(PyObject_Call(reporter, empty.get(), kw.get()));
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  if (!reported) return nullptr;
  return FailedLineRecord(line, "Could not analyze logical");
}

// The three fields start as None because the rest of the class tests for None, never for null, to
// notice an analyzer whose __init__ has not run.
PyObject* Analyzer_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* obj = PGenAnalyzer_tp_new(type, args, kwds);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<CPGenAnalyzerImpl*>(obj);
  self->base.base.vtab = &gPGenAnalyzerImplVtab;
  self->_fLogicalParser = Py_NewRef(Py_None);
  self->_fNodeWalker = Py_NewRef(Py_None);
  self->_fTypeHintWalker = Py_NewRef(Py_None);
  return obj;
}

// The parts are made in order of need and each is stored as soon as it exists. If a later one
// fails, the earlier ones stay in place, and on a new object the missing walkers are still None,
// which WalkLine reports as an AttributeError.
static int Analyzer_Init(CPGenAnalyzerImpl* self, PyObject* version_triple,
                         PyObject* grammar_file, PyObject* keyword_seq, PyObject* py3_grammar,
                         PyObject* hint_grammar_file) {
  Ref parser(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gPGenParserImplType),
                                          version_triple, grammar_file, keyword_seq,
                                          py3_grammar, nullptr));
  if (!parser) return -1;
  Py_SETREF(self->_fLogicalParser, parser.release());
  Ref nodes(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&gNodeWalkerType), version_triple));
  if (!nodes) return -1;
  Py_SETREF(self->_fNodeWalker, Py_NewRef(nodes.get()));
  // The type-hint walker is given the same node walker that is stored above, not one of its own.
  // That sharing is why WalkLine must finish the node walk before it starts the type hints.
  Ref hints(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&gTypeHintWalkerType),
                                         version_triple, hint_grammar_file, nodes.get(),
                                         nullptr));
  if (!hints) return -1;
  Py_SETREF(self->_fTypeHintWalker, hints.release());
  return 0;
}

static PyObject* TrueObject() { return Py_True; }

initproc Analyzer_tp_init =
    extkit::Method<Analyzer_Init, "__init__", extkit::AsNone, extkit::Arg<"version_triple">,
                   extkit::Opt<"grammar_file", extkit::Object, DefaultGrammarFile>,
                   extkit::Opt<"keyword_seq", extkit::Object, extkit::kNone>,
                   extkit::Opt<"py3_grammar", extkit::Object, TrueObject>,
                   extkit::Opt<"hint_grammar_file", extkit::Object,
                               DefaultGrammarFile>>::Init<"CPGenAnalyzerImpl">;

// Only the two walkers can be read from Python. The parser is reached through the three parsing
// methods below.
PyMemberDef gPGenAnalyzerImplMembers[] = {
    EXTKIT_READONLY_MEMBER(CPGenAnalyzerImpl, _fNodeWalker),
    EXTKIT_READONLY_MEMBER(CPGenAnalyzerImpl, _fTypeHintWalker),
    {nullptr, 0, 0, 0, nullptr}};

// Both optional flags are passed on as given (False when not).
static PyObject* Analyzer_InspectSingleLogicalForm(CPGenAnalyzerImpl* an, PyObject* logical,
                                                   int in_async_def, int in_embedded_expression,
                                                   int first_in_def) {
  InspectSingleLogicalArgs opt;
  opt.n = 2;
  opt.in_embedded_expression = in_embedded_expression;
  opt.first_in_def = first_in_def;
  return AnalyzerOps(an)->_InspectSingleLogical(an, logical, in_async_def, &opt);
}

// The tree goes to the caller as it is. Unlike _InspectSingleLogical, this method does not give it
// back to the parser afterwards.
static PyObject* Analyzer_ParseToNode(CPGenAnalyzerImpl* an, PyObject* logical,
                                      int in_async_def) {
  CPGenParserImpl* p = LineParserOf(an);
  if (!p) return nullptr;
  return ParserOps(p)->ParseToNode(p, logical, in_async_def);
}

// None is refused before the parser is looked up, so it raises a TypeError even on an analyzer
// that was never constructed. Passing the method's name makes the AttributeError for a missing
// parser name the right operation.
static PyObject* Analyzer_ParseTokenListToNode(CPGenAnalyzerImpl* an, PyObject* logical,
                                               int in_async_def) {
  if (logical == Py_None) {
    extkit::RaiseNotIterable(Py_None);
    return nullptr;
  }
  CPGenParserImpl* p = LineParserOf(an, "ParseTokenListToNode");
  if (!p) return nullptr;
  return ParserOps(p)->ParseTokenListToNode(p, logical, in_async_def);
}

static PyObject* Analyzer_GetTypeParameterNodes(CPGenAnalyzerImpl* an, PyObject* toks) {
  if (toks == Py_None) {
    extkit::RaiseNoneHasNoLen();
    return nullptr;
  }
  CPGenParserImpl* p = LineParserOf(an, "GetTypeParameterNodes");
  if (!p) return nullptr;
  return ParserOps(p)->GetTypeParameterNodes(p, toks);
}

using extkit::Arg;
using extkit::Method;
using extkit::Opt;
using extkit::Truth;
using LineArg = Arg<"logical", extkit::Exact<StmtLineType>>;
using LineOrNoneArg = Arg<"logical", extkit::Exact<StmtLineType, true>>;

// The argument kinds differ on purpose. _InspectSingleLogical reads fields of the line at once and
// so refuses None at the argument check, whereas AnalyzeSingleLogical and ParseToNode accept it
// and leave the answer to the code behind them.
PyMethodDef gPGenAnalyzerImplMethods[] = {
    Method<Analyzer_InspectSingleLogicalForm, "_InspectSingleLogical", AsAny, LineArg,
           Arg<"in_async_def", Truth>, Opt<"in_embedded_expression", Truth, 0>,
           Opt<"first_in_def", Truth, 0>>::Def(
        "_InspectSingleLogical(logical, in_async_def, "
        "in_embedded_expression=False, first_in_def=False)\n--\n\n"
        "Parses and walks one logical line; True."),
    Method<Analyzer_AnalyzeSingleLogical, "AnalyzeSingleLogical", AsAny, LineOrNoneArg,
           Arg<"in_async_def", Truth>,
           extkit::Record<AnalyzeSingleLogicalArgs,
                          extkit::Field<"first_in_def", &AnalyzeSingleLogicalArgs::first_in_def,
                                        Truth>>>::Def(
        "AnalyzeSingleLogical(logical, in_async_def, first_in_def=False)\n--\n\n"
        "Analyses one logical line; None, or a SyntaxError describing why it "
        "failed."),
    Method<extkit::TableSlotVia<AnalyzerOps, &CPGenAnalyzerImpl_vtab::_InspectEmbeddedExpressions>,
           "_InspectEmbeddedExpressions", AsAny, LineArg, Arg<"node">,
           Arg<"in_async_def", Truth>, Arg<"first_in_def", Truth>>::Def(
        "_InspectEmbeddedExpressions(logical, node, in_async_def, "
        "first_in_def)\n--\n\n"
        "Inspects the expression lines embedded in a logical line."),
    Method<Analyzer_ParseToNode, "ParseToNode", AsAny, LineOrNoneArg,
           Arg<"in_async_def", Truth>>::Def(
        "ParseToNode(logical, in_async_def)\n--\n\n"
        "The syntax tree of a logical line, or None."),
    Method<Analyzer_ParseTokenListToNode, "ParseTokenListToNode", AsAny,
           Arg<"logical", extkit::Exact<&PyList_Type, true>>, Arg<"in_async_def", Truth>>::Def(
        "ParseTokenListToNode(logical, in_async_def)\n--\n\n"
        "The syntax tree of a list of token texts, or None."),
    Method<Analyzer_GetTypeParameterNodes, "GetTypeParameterNodes", AsAny,
           Arg<"toks", extkit::Exact<&PyTuple_Type, true>>>::Def(
        "GetTypeParameterNodes(toks)\n--\n\n"
        "The CTypeParameter nodes of a line's type-parameter list."),
    extkit::kEndMethods};

// Must run after gPGenAnalyzerVtab has been filled, because both derived tables begin as copies of
// it; entries filled in later would not reach them.
void FillDerivedAnalyzerTables() {
  CPGenParserImpl_vtab& p = gPGenParserImplVtab;
  // Copies the inherited part first, since doing it later would overwrite the entries set below.
  // The parser then replaces `convert` but keeps the inherited AnalyzeSingleLogical.
  static_cast<CPGenAnalyzer_vtab&>(p) = gPGenAnalyzerVtab;
  p.convert = Parser_convert;
  p._BuildClsForStateList = Parser_BuildClsForStateList;
  p.DiscardNode = Parser_DiscardNode;
  p.ParseToNode = Parser_ParseToNode;
  p.ParseToksToNode = Parser_ParseToksToNode;
  p._ParseToksToNodeImpl = Parser_ParseToksToNodeImpl;
  p._FindNextNonSkipIndex = Parser_FindNextNonSkipIndex;
  p._FindNextNonSkipToken = Parser_FindNextNonSkipToken;
  p._FindPrevNonSkipIndex = Parser_FindPrevNonSkipIndex;
  p._FindPrevNonSkipToken = Parser_FindPrevNonSkipToken;
  p._NonNestedFindTokenIndex = Parser_NonNestedFindTokenIndex;
  p._IsAfterVarArgsArgumentDecl = Parser_IsAfterVarArgsArgumentDecl;
  p._IsStarExpressionInIndex = Parser_IsStarExpressionInIndex;
  p._RaiseParseError = Parser_RaiseParseError;
  p.ParseTokenListToNode = Parser_ParseTokenListToNode;
  p._AddTokenList = Parser_AddTokenList;
  p._ShouldSkipSlash = Parser_ShouldSkipSlash;
  p._ParseSpecialCases = Parser_ParseSpecialCases;
  p._RemoveSpecialCasedStarPrefixes = Parser_RemoveSpecialCasedStarPrefixes;
  p._ParseSpecialCaseParenthesizedWith = Parser_ParseSpecialCaseParenthesizedWith;
  p._ParseSpecialCaseExceptStar = Parser_ParseSpecialCaseExceptStar;
  p._ParseSpecialCaseWithTypeParameter = Parser_ParseSpecialCaseWithTypeParameter;
  p._NodesForTypeParameters = Parser_NodesForTypeParameters;
  p._CreateSingleTypeParameterNode = Parser_CreateSingleTypeParameterNode;
  p._ParseSliceOfToksToNode = Parser_ParseSliceOfToksToNode;
  p.GetTypeParameterNodes = Parser_GetTypeParameterNodes;

  CPGenAnalyzerImpl_vtab& a = gPGenAnalyzerImplVtab;
  // The reverse of the parser's table: the analyzer keeps the inherited `convert` and replaces
  // AnalyzeSingleLogical.
  static_cast<CPGenAnalyzer_vtab&>(a) = gPGenAnalyzerVtab;
  a.AnalyzeSingleLogical = Analyzer_AnalyzeSingleLogical;
  a._InspectSingleLogical = Analyzer_InspectSingleLogical;
  a._InspectEmbeddedExpressions = Analyzer_InspectEmbeddedExpressions;
}

// CreateSyntaxError declares no type for `logical`, because CreateSyntaxErrorImpl tests it itself
// and is also called directly from C++.
PyMethodDef gPendingFunctions[] = {
    extkit::Function<CreateSyntaxErrorImpl, "CreateSyntaxError", AsAny, Arg<"msg">, Arg<"logical">,
                     Arg<"context">, Opt<"pos_info_in_tok", extkit::Object, extkit::kNone>>::Def(
        "CreateSyntaxError(msg, logical, context, pos_info_in_tok=None)\n--\n\n"
        "The SyntaxError record of a failure at a token of a logical line."),
    extkit::Function<DropSimpleParensImpl, "DropSimpleParens", AsAny,
                     Arg<"node", extkit::InstanceOf<&gNodeType, true>>>::Def(
        "DropSimpleParens(node)\n--\n\n"
        "The node inside redundant parentheses around one expression."),
    extkit::kEndMethods};
}  // namespace treeprobe
