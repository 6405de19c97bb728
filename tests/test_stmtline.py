"""pysource.stmtline: the logical-line record, its embedded-expression record, the
statement kinds and their classification, and the token-index helpers."""
import copy
import gc
import sys
import types
import weakref

import pytest

import leakcheck

from pysource import _quickget as qg
from pysource import stmtline as sl
from pysource.stmtline import CStmtLine, _CEmbeddedExpInfo

NAME, STRING, ERRORTOKEN, LESS = (qg.kTokenId_NAME, qg.kTokenId_STRING, qg.kTokenId_ERRORTOKEN,
                                  qg.kTokenId_LESS)
BS = "\\"


def line(toks=("x", "=", "1"), positions=None, ltype=None, **kw):
    """A line of the given tokens on one row, each token one column after the last."""
    toks = list(toks)
    if positions is None:
        positions, col = [], 0
        for t in toks:
            positions.append((0, col))
            col += len(t.encode()) + 1
    ttypes = [qg.GetTokenType(t) for t in toks]
    return CStmtLine(kw.pop("indent", 0), kw.pop("start_line", 1), kw.pop("line_count", 1),
                     toks, ttypes, positions, 0, 0, 0, kw.pop("line_text", " ".join(toks)),
                     ltype, **kw)


def with_exp_lines(*exp_lines, **kw):
    info = _CEmbeddedExpInfo(exp_lines, ("x",), (NAME,), ((0, 0),))
    return line(embedded_exp_info=info, **kw)


INIT_ARGS = dict(indent=4, start_line=7, line_count=2, toks=("a", "b"), ttypes=(NAME, NAME),
                 positions=((0, 0), (1, 2)), spaces_in_indent=1, tabs_in_indent=0,
                 incomplete=0, line_text="a\n  b", ltype=sl.kUnknown, embedded_exp_info=None,
                 end_position=(1, 3), first_col=0, local_scope="f")


# ---------------------------------------------------------------------------
# Statement kinds.

KINDS = [
    ("kUnknown", "unknown"), ("kClassDef", "class definition"),
    ("kFunctionDef", "function definition"), ("kStringExpression", "string expression"),
    ("kAssignment", "assignment"), ("kIfBeginning", "if statement start"),
    ("kElseBeginning", "else statement start"), ("kWhileBeginning", "while statement start"),
    ("kForBeginning", "for statement start"), ("kPass", "pass"), ("kRaise", "raise"),
    ("kTry", "try block start"), ("kExcept", "except block start"),
    ("kFinally", "finally block start"), ("kAssert", "assert"), ("kReturn", "return"),
    ("kImport", "import"), ("kFromImport", "from import"), ("kPrint", "print"),
    ("kDelete", "delete"), ("kElifBeginning", "elif block start"), ("kComment", "comment"),
    ("kBlankLine", "blank line"), ("kBreak", "break"), ("kContinue", "continue"),
    ("kWith", "with block start"), ("kMatch", "match"), ("kCase", "case"),
    ("kFstringFieldExp", "f-string field"), ("kCommentedTypeHint", "commented type hint"),
    ("kStringifiedTypeHint", "stringified type hint"), ("kTypeStatement", "type"),
    ("kErrorTokenPrefix", "<errortoken> "),
]


def test_the_33_kind_constants_in_definition_order():
    names = [n for n in vars(sl) if n in dict(KINDS)]
    assert names == [n for n, _ in KINDS]
    assert [getattr(sl, n) for n, _ in KINDS] == [t for _, t in KINDS]
    assert all(type(getattr(sl, n)) is str for n, _ in KINDS)


def test_kind_tables():
    assert sl.kStartScopeTypes == (sl.kFunctionDef, sl.kClassDef)
    assert sl.kStartScopeTypes[0] is sl.kFunctionDef
    assert sl._kIgnoreAsyncFrozenset == frozenset({"async"})
    assert len(sl.kErrorTokenPrefix) == 13 and sl.kErrorTokenPrefix.endswith(" ")


FIRST_NAMES = {
    "class": "kClassDef", "def": "kFunctionDef", "if": "kIfBeginning", "else": "kElseBeginning",
    "while": "kWhileBeginning", "for": "kForBeginning", "pass": "kPass", "raise": "kRaise",
    "break": "kBreak", "try": "kTry", "except": "kExcept", "finally": "kFinally",
    "return": "kReturn", "import": "kImport", "assert": "kAssert", "from": "kFromImport",
    "print": "kPrint", "del": "kDelete", "elif": "kElifBeginning", "continue": "kContinue",
    "with": "kWith",
}


def classify(toks):
    return sl._FindStmtLineType(list(toks), [qg.GetTokenType(t) for t in toks])


@pytest.mark.parametrize("word, kind", FIRST_NAMES.items())
def test_a_first_name_decides_the_kind(word, kind):
    defined = "x" if word in ("class", "def") else None
    assert classify([word, "x", "="]) == (getattr(sl, kind), defined)


@pytest.mark.parametrize("toks, kind, name", [
    ([], "kBlankLine", None),
    ([BS], "kBlankLine", None),
    (["async"], "kBlankLine", None),
    (["async", BS, "async"], "kBlankLine", None),
    # Definitions name what they define.
    (["def", "f", "(", ")", ":"], "kFunctionDef", "f"),
    (["async", "def", "run", "(", ")", ":"], "kFunctionDef", "run"),
    (["class", "C", ":"], "kClassDef", "C"),
    (["class", "("], "kUnknown", None),
    (["def"], "kUnknown", None),
    (["def", BS, "g"], "kFunctionDef", "g"),
    (["def", "async", "g"], "kFunctionDef", "g"),
    (["def", "# c", "g"], "kUnknown", None),
    (["async", "with", "x", ":"], "kWith", None),
    # The table wins over everything after it.
    (["print", "(", "x", ")"], "kPrint", None),
    (["print", "=", "3"], "kPrint", None),
    (["elif", "x", ":"], "kElifBeginning", None),
    (["from", ".", "import", "x"], "kFromImport", None),
    (["global", "x"], "kUnknown", None),
    (["lambda", ":", "x"], "kUnknown", None),
    (["await", "x"], "kUnknown", None),
    (["# c"], "kComment", None),
    ([BS, "# c", "x", "=", "1"], "kComment", None),
    # Soft keywords.
    (["type", "X", "=", "int"], "kTypeStatement", None),
    (["type", BS, "X", "=", "int"], "kTypeStatement", None),
    (["type", "(", "x", ")"], "kUnknown", None),
    (["type", "=", "3"], "kAssignment", None),
    (["type"], "kUnknown", None),
    (["match", "x", ":"], "kMatch", None),
    (["case", "_", ":"], "kCase", None),
    (["match", ":", "int", "=", "3"], "kAssignment", None),
    (["match", "=", "3"], "kAssignment", None),
    (["match", "(", "x", ")"], "kUnknown", None),
    (["match", "=", "{", "a", ":", "1", "}"], "kAssignment", None),
    (["async", "match", "x", ":"], "kMatch", None),
    # The general scan.
    (["x", "=", "1"], "kAssignment", None),
    (["d", "[", "k", "]", "=", "v"], "kAssignment", None),
    (["x", ":", "int", "=", "1"], "kAssignment", None),
    (["x", ":", "int"], "kUnknown", None),
    (["f", "(", "a", "=", "1", ")"], "kUnknown", None),
    (["x", "+=", "1"], "kUnknown", None),
    (["x", "==", "1"], "kUnknown", None),
    (["@", "deco", "(", "a", "=", "1", ")"], "kUnknown", None),
    (["async", "x", "=", "1"], "kAssignment", None),
    (["'a'"], "kStringExpression", None),
    (['"a"', BS, "b'c'"], "kStringExpression", None),
    (["(", "'a'", ")"], "kUnknown", None),
    (["'a'", "# c"], "kUnknown", None),
    # F-strings as the tokenizer splits them.
    (['f"', "a", "{", "x", "}", '"'], "kUnknown", None),
    (['f"', "abc", '"'], "kUnknown", None),
    (['f"', '"'], "kStringExpression", None),
])
def test_statement_kind_of_tokens(toks, kind, name):
    result = classify(toks)
    assert result == (getattr(sl, kind), name)
    assert result[0] is getattr(sl, kind)


def test_the_type_statement_reads_the_given_token_types():
    assert sl._FindStmtLineType(["type", "X"], [NAME, STRING]) == (sl.kUnknown, None)
    assert sl._FindStmtLineType(("type", "'X'"), (NAME, NAME)) == (sl.kTypeStatement, None)


@pytest.mark.parametrize("toks, ttypes, exc, message", [
    (["x", 5], [NAME, 2], TypeError, "Expected str, got int"),
    ([b"x"], [NAME], TypeError, "Expected str, got bytes"),
    (["type", "X"], [NAME, "1"], TypeError, "'str' object cannot be interpreted as an integer"),
    (["type", "X"], [NAME], IndexError, "list index out of range"),
    (None, [], TypeError, "object of type 'NoneType' has no len()"),
])
def test_statement_kind_errors(toks, ttypes, exc, message):
    with pytest.raises(exc) as info:
        sl._FindStmtLineType(toks, ttypes)
    assert str(info.value) == message


@pytest.mark.parametrize("toks, start_i, end_i, kind", [
    (["match", "x", ":"], 0, 3, "kMatch"),
    (["case", "[", "a", ":", "b", "]", ":"], 0, 7, "kCase"),
    (["match", ":", "int"], 0, 3, None),
    (["match", "(", "a", ")"], 0, 4, None),
    (["match", BS, ":"], 0, 3, None),
    (["match", "x", ":"], 0, 2, None),
    (["match", "x", ":"], 0, 100, "kMatch"),
    (["async", "match", "x", ":"], 1, 4, "kMatch"),
    (["matches", "x", ":"], 0, 3, None),
    ([None, ":"], 0, 2, None),
])
def test_find_match_or_case_type(toks, start_i, end_i, kind):
    result = sl.FindMatchOrCaseType(toks, start_i, end_i)
    assert result is (getattr(sl, kind) if kind else None)


@pytest.mark.parametrize("args, exc, message", [
    ((["match"], 1, 1), IndexError, "list index out of range"),
    ((("match",), 5, 1), IndexError, "tuple index out of range"),
    (([1, ":"], 0, 2), TypeError, "Expected str, got int"),
    ((["match", 2, ":"], 0, 3), TypeError, "Expected str, got int"),
    ((["match"], 0), TypeError, r"FindMatchOrCaseType\(\) takes exactly 3 positional "
                                r"arguments \(2 given\)"),
    ((["match"], 0.0, 1), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_find_match_or_case_type_errors(args, exc, message):
    with pytest.raises(exc, match=f"^{message}$"):
        sl.FindMatchOrCaseType(*args)


@pytest.mark.parametrize("fn, kinds", [
    (sl.IsScopeStartLogical, {"kClassDef", "kFunctionDef"}),
    (sl.IsWhitespaceLogical, {"kComment", "kBlankLine"}),
    (sl.IsEitherKindOfImport, {"kImport", "kFromImport"}),
])
def test_kind_predicates(fn, kinds):
    for name, text in KINDS[:32]:
        assert fn(line(ltype=text)) is (name in kinds)
        # Any object with an fType, compared by value.
        assert fn(types.SimpleNamespace(fType="".join(text))) is (name in kinds)
    assert fn(line()) is False
    with pytest.raises(AttributeError):
        fn(object())


# ---------------------------------------------------------------------------
# Token-list utilities.

@pytest.mark.parametrize("toks, args, expected", [
    (["a", BS, "b"], (1, 3), 2),
    (["a", BS, "b"], (3, 3), 3),
    (["a", BS, "b"], (1, 10), 2),
    (["a", BS, "b"], (3, 10), 3),
    ([BS, "x"], (0, 2), 1),
    ([BS], (0, 1), 1),
    (["a"], (0, 10), 0),
    (["a"], (5, 10), 1),
    (["# note", "x"], (0, 2), 0),
    (["# note", "x"], (0, 2, None, True), 1),
    (["# note", "x"], (0, 2, frozenset({"#"})), 1),
    (["# note", "x"], (0, 2, frozenset({"# other"})), 0),
    (["async", "def"], (0, 2, frozenset({"async"})), 1),
    (["async", "async"], (0, 2, frozenset({"async"})), 2),
    ([None, "x"], (0, 2), 0),
    (("a", "b", "c"), (-2, 3), -2),
])
def test_next_non_ignored_index(toks, args, expected):
    assert sl.NextNonIgnoredIndex(toks, *args) == expected


@pytest.mark.parametrize("args, kwargs, expected", [
    ((4,), {}, 1),
    ((4, 1), {}, -1),
    ((4, 1, 99), {}, 99),
    ((0,), {"no_prev_i": 7}, 7),
    ((4,), {"ignore_comments": False}, 1),
    ((4,), {"extra_ignored": frozenset({"b"})}, 0),
    ((4, -5), {}, 1),
    ((5,), {}, 4),
])
def test_prev_non_ignored_index(args, kwargs, expected):
    toks = ["a", "b", BS, "# c", "d"]
    assert sl.PrevNonIgnoredIndex(toks, *args, **kwargs) == expected


@pytest.mark.parametrize("search, toks, args, expected", [
    ("=", ["f", "(", "a", "=", "1", ")", "=", "2"], (), 6),
    ("(", ["f", "(", "a", "=", "1", ")", "=", "2"], (), 1),
    (":", ["d", "[", "a", ":", "b", "]", ":"], (), 6),
    (",", [")", ","], (), -1),
    (",", ["a", ",", "b", ","], (3, 2), -1),
    (",", ["a", ",", "b", ","], (2,), 3),
    (",", ["a", ",", "b", ","], (0, 1), -1),
    ("x", ["((", "x"], (), 1),
    ("x", ["{", "[", ")", "x"], (), -1),
    ("]", ["[", "]", "]"], (1,), 1),
    (None, ["a", None], (), 1),
])
def test_non_nested_find_token_index(search, toks, args, expected):
    assert sl.NonNestedFindTokenIndex(search, toks, *args) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: sl.NextNonIgnoredIndex(["a"], 0, 1, {"a"}), TypeError,
     "Argument 'extra_ignored' has incorrect type (expected frozenset, got set)"),
    (lambda: sl.NextNonIgnoredIndex(None, 0, 1), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: sl.NextNonIgnoredIndex([BS, 3], 0, 2), TypeError, "Expected str, got int"),
    (lambda: sl.NextNonIgnoredIndex(["a"], 0, 1, None, False, 1), TypeError,
     "NextNonIgnoredIndex() takes at most 5 positional arguments (6 given)"),
    (lambda: sl.NextNonIgnoredIndex(["a"], 0), TypeError,
     "NextNonIgnoredIndex() takes at least 3 positional arguments (2 given)"),
    (lambda: sl.NextNonIgnoredIndex(["a"], "0", 1), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda: sl.NextNonIgnoredIndex(["a"], 0, 1, toks=[]), TypeError,
     "NextNonIgnoredIndex() got multiple values for argument 'toks'"),
    (lambda: sl.PrevNonIgnoredIndex(["a"], 1, extra_ignored=["a"]), TypeError,
     "Argument 'extra_ignored' has incorrect type (expected frozenset, got list)"),
    (lambda: sl.PrevNonIgnoredIndex(None, 1), TypeError,
     "'NoneType' object is not subscriptable"),
    (lambda: sl.PrevNonIgnoredIndex(["a"], 3), IndexError, "list index out of range"),
    (lambda: sl.PrevNonIgnoredIndex(["a", b"b"], 2), TypeError, "Expected str, got bytes"),
    (lambda: sl.NonNestedFindTokenIndex(1, ["a"]), TypeError,
     "Argument 'search_tok' has incorrect type (expected str, got int)"),
    (lambda: sl.NonNestedFindTokenIndex("a", None), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: sl.NonNestedFindTokenIndex("a", ["(", 1]), TypeError, "Expected str, got int"),
    (lambda: sl.NonNestedFindTokenIndex("a", ["a"], bogus=1), TypeError,
     "NonNestedFindTokenIndex() got an unexpected keyword argument 'bogus'"),
])
def test_token_index_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_helpers_read_any_sequence():
    class Toks:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    toks = Toks(["f", "(", BS, ")", "=", "1"])
    assert sl.NonNestedFindTokenIndex("=", toks) == 4
    assert sl.NextNonIgnoredIndex(toks, 2, 6) == 3
    assert sl.PrevNonIgnoredIndex(toks, 3) == 1


@pytest.mark.parametrize("equal, outcome", [(False, 0), (True, IndexError)])
def test_a_set_member_that_empties_the_list_is_survived(equal, outcome):
    """The ignored-set test may run code; the token is held and the list read afresh."""
    toks = ["x", "y", "z"]

    class Emptier(str):
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            toks.clear()
            return equal

    ignored = frozenset({Emptier("q")})
    if outcome is IndexError:
        with pytest.raises(IndexError):
            sl.NextNonIgnoredIndex(toks, 0, 3, ignored)
    else:
        assert sl.NextNonIgnoredIndex(toks, 0, 3, ignored) == outcome


@pytest.mark.parametrize("tok, start, expected", [
    ("abc", (4, 2), (4, 5)),
    ("\u00e9", None, (0, 2)),
    ("'''a\nbc'''", (1, 8), (2, 5)),
    ("a\r\nb", None, (1, 1)),
    ("a\rb", None, (1, 1)),
    ("a\n", [3, 3], (4, 0)),
    ("", (2, 7), (2, 7)),
    ("\U0001f600x", iter([0, 1]), (0, 6)),
])
def test_find_token_end_position(tok, start, expected):
    assert sl.FindTokenEndPosition(tok, start) == expected


@pytest.mark.parametrize("tok, start, exc, message", [
    ("a", (1,), ValueError, "need more than 1 value to unpack"),
    ("a", (), ValueError, "need more than 0 values to unpack"),
    ("a", (1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ("a", iter([1, 2, 3]), ValueError, "too many values to unpack (expected 2)"),
    ("a", 5, TypeError, "'int' object is not iterable"),
    ("a", ("0", 1), TypeError, "'str' object cannot be interpreted as an integer"),
    (5, None, TypeError, "Expected str, got int"),
    (None, (0, 0), ValueError, "Advance(): text must be a str, not None"),
])
def test_find_token_end_position_errors(tok, start, exc, message):
    with pytest.raises(exc) as info:
        sl.FindTokenEndPosition(tok, start)
    assert str(info.value) == message


@pytest.mark.parametrize("txt, ok, expected", [
    ("rb'x'", False, ("x", "rb'", "'")),
    ('"""doc"""', False, ("doc", '"""', '"""')),
    ('""""""', False, ("", '"""', '"""')),
    ('""', False, ("", '"', '"')),
    ("'abc", True, ("abc", "'", "")),
    ("'abc", False, ("'abc", "", "")),
    ('"""ab', True, ("ab", '"""', "")),
    ('"""', True, ("", '"""', "")),
    ('"""""', False, ('"""""', "", "")),
    ('"""""', True, ('""', '"""', "")),
    ("'''abc'", True, ("abc'", "'''", "")),
    ("abc", True, ("abc", "", "")),
    ("bar", False, ("bar", "", "")),
    ("rb", True, ("rb", "", "")),
    ("", False, ("", "", "")),
    ("'", True, ("'", "", "")),
    ("Fu'x\\'", False, ("x\\", "Fu'", "'")),
    ("f'\u00e9'", False, ("\u00e9", "f'", "'")),
    ("\x00'x'", True, ("\x00'x'", "", "")),
])
def test_strip_py_quotes(txt, ok, expected):
    result = sl.StripPyQuotes(txt, ok)
    assert result == expected
    assert "".join((result[1], result[0], result[2])) == txt


@pytest.mark.parametrize("args, exc, message", [
    ((None, True), TypeError, "object of type 'NoneType' has no len()"),
    ((b"'x'", True), TypeError, "Argument 'txt' has incorrect type (expected str, got bytes)"),
    (("'x'",), TypeError, "StripPyQuotes() takes exactly 2 positional arguments (1 given)"),
])
def test_strip_py_quotes_errors(args, exc, message):
    with pytest.raises(exc) as info:
        sl.StripPyQuotes(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("txt, words", [
    ("a.b_c(1)", ["a", "b_c", "1"]),
    ("Gr\u00f6\u00dfe 42 \u65e5\u672c-x", ["Gr\u00f6\u00dfe", "42", "\u65e5\u672c", "x"]),
    ("", []),
    ("-+ ", []),
])
def test_words_from_text(txt, words):
    assert sl._GetWordsFromText(txt) == words


def test_words_from_text_errors():
    with pytest.raises(TypeError, match=r"^Argument 'txt' has incorrect type \(expected str, "
                                        r"got bytes\)$"):
        sl._GetWordsFromText(b"x")
    with pytest.raises(TypeError):
        sl._GetWordsFromText(None)


@pytest.mark.parametrize("to_match, expected", [
    (frozenset({"(", ")"}), [1, 3, 5, 6]),
    ({"(", ")"}, [1, 3, 5, 6]),
    (["x"], [2]),
    ({"f": 1, "=": 2}, [0, 4]),
    (("(", "x"), [1, 2, 5]),
    ("(", [1, 5]),
    ("()", []),
    (frozenset({"["}), []),
])
def test_find_matching_token_indices(to_match, expected):
    logical = line(["f", "(", "x", ")", "=", "(", ")"])
    assert sl.FindMatchingTokenIndices(logical, to_match) == expected


@pytest.mark.parametrize("logical, to_match, exc, message", [
    (None, {"("}, AttributeError, "'NoneType' object has no attribute 'fToks'"),
    ("x", {"("}, TypeError, "Argument 'logical' has incorrect type (expected "
                            "pysource.stmtline.CStmtLine, got str)"),
    (CStmtLine.__new__(CStmtLine), {"("}, TypeError, "'NoneType' object is not iterable"),
    (line(), 5, TypeError, "argument of type 'int' is not a container or iterable"),
])
def test_find_matching_token_indices_errors(logical, to_match, exc, message):
    with pytest.raises(exc) as info:
        sl.FindMatchingTokenIndices(logical, to_match)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The logical-line record: construction and _Init.

def test_construction_fills_every_field():
    info = _CEmbeddedExpInfo(None, (), (), ())
    toks, types_, positions, end = ("x", "=", "1"), (NAME, 22, 2), ((0, 0), (0, 2), (0, 4)), (0, 5)
    L = CStmtLine(3, 10, 2, toks, types_, positions, 5, [], "yes", "x = 1", sl.kAssignment,
                  info, end, 8, "scope")
    assert (L.fType, L.fToks, L.fTokTypes, L.fPositions) == (sl.kAssignment, toks, types_,
                                                             positions)
    assert L.fType is sl.kAssignment and L.fToks is toks and L.fPositions is positions
    assert (L.fParsed, L.fSpacesInIndent, L.fTabsInIndent, L.fIncomplete) == (0, 1, 0, 1)
    assert all(type(getattr(L, f)) is int
               for f in ("fParsed", "fSpacesInIndent", "fTabsInIndent", "fIncomplete"))
    assert (L.fIndentLevel, L.fFirstLine, L.fLineCount, L.fFirstCol, L.fTokenCount) == (
        3, 10, 2, 8, 3)
    assert (L.fTypeEquivs, L.fArgTypeEquivs, L.fScopeName) == (None, None, None)
    assert (L.fLocalScopeName, L.fLineText) == ("scope", "x = 1")
    assert L.fEndPosition is end and L._fEmbeddedExpInfo is info
    assert L.fTokens == (("x", (0, 0)), ("=", (0, 2)), ("1", (0, 4)))


def test_construction_defaults_and_iterables():
    L = CStmtLine(0, 1, 1, iter(["a", "b"]), [NAME, NAME], ((0, 0), (0, 2)), 0, 0, 0, None)
    assert (L.fToks, L.fTokTypes) == (("a", "b"), (NAME, NAME))
    assert (L.fType, L._fEmbeddedExpInfo, L.fEndPosition, L.fFirstCol, L.fLocalScopeName) == (
        None, None, None, 0, None)
    assert L.fTokens == (("a", (0, 0)), ("b", (0, 2)))
    assert L.fTokens is not L.fTokens


def test_keywords_and_the_negative_and_extreme_integers():
    L = CStmtLine(indent=-1, start_line=2**31 - 1, line_count=-2**31, toks=(), ttypes=(),
                  positions=(), spaces_in_indent=0, tabs_in_indent=1, incomplete=0,
                  line_text="", local_scope=None, first_col=-5)
    assert (L.fIndentLevel, L.fFirstLine, L.fLineCount, L.fFirstCol) == (-1, 2**31 - 1,
                                                                        -2**31, -5)
    assert (L.fTokenCount, L.fTabsInIndent) == (0, 1)


BASE = (0, 1, 1, ("x",), (NAME,), ((0, 0),), 0, 0, 0, "x")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (BASE[:9], {}, TypeError, "CStmtLine() takes at least 10 positional arguments (9 given)"),
    (BASE + (None,) * 4 + (0, None), {}, TypeError,
     "CStmtLine() takes at most 15 positional arguments (16 given)"),
    (BASE, {"bogus": 1}, TypeError, "CStmtLine() got an unexpected keyword argument 'bogus'"),
    ((2**31,) + BASE[1:], {}, OverflowError, "value too large to convert to int32_t"),
    (BASE[:2] + (-2**31 - 1,) + BASE[3:], {}, OverflowError,
     "value too large to convert to int32_t"),
    (("1",) + BASE[1:], {}, TypeError, "'str' object cannot be interpreted as an integer"),
    (BASE, {"first_col": 1.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    (BASE[:3] + (None,) + BASE[4:], {}, TypeError, "'NoneType' object is not iterable"),
    (BASE[:5] + (5,) + BASE[6:], {}, TypeError, "'int' object is not iterable"),
    (BASE[:9] + (b"x",), {}, TypeError, "Expected str, got bytes"),
    (BASE, {"ltype": 1}, TypeError, "Expected str, got int"),
    (BASE, {"end_position": [0, 1]}, TypeError, "Expected tuple, got list"),
    (BASE, {"local_scope": b"f"}, TypeError, "Expected str, got bytes"),
])
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        CStmtLine(*args, **kwargs)
    assert str(info.value) == message


def test_allocation_without_initialisation():
    L = CStmtLine.__new__(CStmtLine)
    objects = ("fType", "fToks", "fTokTypes", "fPositions", "fTypeEquivs", "fArgTypeEquivs",
               "fLocalScopeName", "fLineText", "fScopeName", "fEndPosition", "_fEmbeddedExpInfo")
    numbers = ("fParsed", "fTabsInIndent", "fSpacesInIndent", "fIncomplete", "fIndentLevel",
               "fFirstLine", "fFirstCol", "fLineCount", "fTokenCount")
    assert [getattr(L, f) for f in objects] == [None] * 11
    assert [getattr(L, f) for f in numbers] == [0] * 9
    # Every operation on it raises instead of failing worse.
    for call in (L.Copy, L._GetEndPosition, lambda: L.GetTokenString(0),
                 lambda: L.GetTokenType(0), lambda: L.fTokens):
        with pytest.raises(TypeError):
            call()
    L._Init(**INIT_ARGS)
    assert L.fToks == ("a", "b")


FIELDS = ["fType", "fToks", "fTokTypes", "fPositions", "fParsed", "fTabsInIndent",
          "fSpacesInIndent", "fIncomplete", "fIndentLevel", "fFirstLine", "fFirstCol",
          "fLineCount", "fTokenCount", "fTypeEquivs", "fArgTypeEquivs", "fLocalScopeName",
          "fLineText", "fScopeName", "fEndPosition", "_fEmbeddedExpInfo", "fTokens"]


@pytest.mark.parametrize("field", FIELDS)
def test_every_field_is_read_only(field):
    L = line()
    before = getattr(L, field)
    with pytest.raises(AttributeError):
        setattr(L, field, before)
    with pytest.raises(AttributeError):
        delattr(L, field)


def test_the_class_is_final():
    with pytest.raises(TypeError):
        type("Sub", (CStmtLine,), {})
    with pytest.raises(TypeError):
        type("Sub", (_CEmbeddedExpInfo,), {})


def test_init_reinitialises_every_field():
    L = line(["y"], ltype=sl.kPass, local_scope="old")
    L.SetScopeName("S")
    L.SetLocalScopeName("L")
    L.SetParsed(1)
    L.AppendTypeEquiv(b"n", b"i")
    L.AppendArgTypeEquiv(b"n", b"i")
    assert L._Init(**INIT_ARGS) is None
    assert (L.fScopeName, L.fTypeEquivs, L.fArgTypeEquivs, L.fParsed) == (None, None, None, 0)
    assert L.fToks is INIT_ARGS["toks"] and L.fEndPosition is INIT_ARGS["end_position"]
    assert (L.fType, L.fTokenCount, L.fFirstLine, L.fLineCount, L.fIndentLevel) == (
        sl.kUnknown, 2, 7, 2, 4)
    assert (L.fLocalScopeName, L.fLineText, L.fSpacesInIndent) == ("f", "a\n  b", 1)


@pytest.mark.parametrize("name, value, message", [
    ("toks", ["a"], "Argument 'toks' has incorrect type (expected tuple, got list)"),
    ("ttypes", [1], "Argument 'ttypes' has incorrect type (expected tuple, got list)"),
    ("positions", type("T", (tuple,), {})(),
     "Argument 'positions' has incorrect type (expected tuple, got T)"),
    ("line_text", b"x", "Argument 'line_text' has incorrect type (expected str, got bytes)"),
    ("ltype", 1, "Argument 'ltype' has incorrect type (expected str, got int)"),
    ("end_position", [1, 2],
     "Argument 'end_position' has incorrect type (expected tuple, got list)"),
    ("local_scope", 0, "Argument 'local_scope' has incorrect type (expected str, got int)"),
    ("indent", 2**40, "value too large to convert to int32_t"),
    ("first_col", "0", "'str' object cannot be interpreted as an integer"),
])
def test_init_argument_errors_change_nothing(name, value, message):
    L = line(["y"], ltype=sl.kPass)
    with pytest.raises((TypeError, OverflowError)) as info:
        L._Init(**dict(INIT_ARGS, **{name: value}))
    assert str(info.value) == message
    assert (L.fType, L.fToks) == (sl.kPass, ("y",))


def test_init_with_none_tokens_fails_after_the_kind():
    L = line(["y"], ltype=sl.kPass)
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        L._Init(**dict(INIT_ARGS, toks=None))
    assert L.fType is sl.kUnknown and L.fToks == ("y",)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "_Init() takes exactly 15 positional arguments (0 given)"),
    (tuple(INIT_ARGS.values())[:14], {}, "_Init() takes exactly 15 positional arguments "
                                         "(14 given)"),
    (tuple(INIT_ARGS.values()) + (1,), {}, "_Init() takes exactly 15 positional arguments "
                                           "(16 given)"),
    (tuple(INIT_ARGS.values()), {"indent": 1},
     "_Init() got multiple values for argument 'indent'"),
])
def test_init_argument_count(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        line()._Init(*args, **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Token access.

TOKENS = ["x", "<errortoken> $", "'s'", "<errortoken> 'a", 'f"{x}"']


@pytest.mark.parametrize("i, skip, text, type_", [
    (0, False, "x", NAME),
    (-1, False, 'f"{x}"', STRING),
    (1, False, "<errortoken> $", LESS),
    (1, True, "$", ERRORTOKEN),
    (3, True, "'a", STRING),
    (2, True, "'s'", STRING),
    (-5, 1, "x", NAME),
])
def test_token_string_and_type(i, skip, text, type_):
    L = line(TOKENS)
    assert L.GetTokenString(i, skip) == text
    assert L.GetTokenType(i, skip_error_prefix=skip) == type_


def test_token_type_reads_the_text_not_the_stored_types():
    L = CStmtLine(0, 1, 1, ("x",), (STRING,), ((0, 0),), 0, 0, 0, "x")
    assert L.GetTokenType(0) == NAME


@pytest.mark.parametrize("i, exc, message", [
    (5, IndexError, "tuple index out of range"),
    (-6, IndexError, "tuple index out of range"),
    ("0", TypeError, "'str' object cannot be interpreted as an integer"),
    (2**70, OverflowError, "cannot fit 'int' into an index-sized integer"),
])
def test_token_index_errors_of_a_line(i, exc, message):
    L = line(TOKENS)
    for method in (L.GetTokenString, L.GetTokenType):
        with pytest.raises(exc) as info:
            method(i)
        assert str(info.value) == message


def test_end_position():
    end = (3, 4)
    assert line(end_position=end)._GetEndPosition() is end
    L = line(["a", "'''x\nyz'''", "c"], positions=[(0, 0), (0, 2), (1, 6)])
    assert L._GetEndPosition() == (1, 7)
    assert L._GetEndPosition(99) == (1, 7)
    assert L._GetEndPosition(1) == (1, 5)
    assert L._GetEndPosition(-7) == (1, 7)
    assert line(["a"], end_position=end)._GetEndPosition(0) == (0, 1)
    with pytest.raises(IndexError):
        line([])._GetEndPosition()


def test_end_position_uses_the_module_function_bound_at_the_call(monkeypatch):
    calls = []
    monkeypatch.setattr(sl, "FindTokenEndPosition", lambda tok, pos: calls.append((tok, pos)))
    line(["a", "b"])._GetEndPosition()
    assert calls == [("b", (0, 2))]
    monkeypatch.delattr(sl, "FindTokenEndPosition")
    with pytest.raises(NameError, match="^name 'FindTokenEndPosition' is not defined$"):
        line()._GetEndPosition()


def test_builder_forms_do_nothing():
    L = line()
    toks = ["a"]
    assert L._ConvertTokens(toks) is None and toks == ["a"]
    assert L._JoinAndReplaceFstringTokens(toks, [], [], None) is None
    with pytest.raises(TypeError, match=r"^_ConvertTokens\(\) takes exactly 1 positional "
                                        r"argument \(2 given\)$"):
        L._ConvertTokens(1, 2)
    with pytest.raises(TypeError, match=r"^_JoinAndReplaceFstringTokens\(\) takes exactly 4 "
                                        r"positional arguments \(3 given\)$"):
        L._JoinAndReplaceFstringTokens(1, 2, 3)


# ---------------------------------------------------------------------------
# Derived information.

def test_type_equivalences():
    L = line()
    L.AppendTypeEquiv(b"x", b":i int")
    L.AppendTypeEquiv(b"x", b":i int")
    L.AppendArgTypeEquiv("a", None)
    assert L.fTypeEquivs == [(b"x", b":i int"), (b"x", b":i int")]
    assert L.fArgTypeEquivs == [("a", None)]
    assert L.fTypeEquivs is L.fTypeEquivs
    L.SetParsed(1)
    L.SetScopeName("C")
    assert L.ClearDerivedInfo() is None
    assert (L.fTypeEquivs, L.fArgTypeEquivs, L.fParsed, L.fScopeName) == (None, None, 1, "C")
    with pytest.raises(TypeError, match=r"^AppendTypeEquiv\(\) takes exactly 2 positional "
                                        r"arguments \(1 given\)$"):
        L.AppendTypeEquiv(b"x")


def test_line_range():
    L = line()
    assert L.SetLineRange(20, 3) is None
    assert (L.fFirstLine, L.fLineCount) == (20, 3)
    with pytest.raises(OverflowError, match="^value too large to convert to int32_t$"):
        L.SetLineRange(2**31, 1)
    assert (L.fFirstLine, L.fLineCount) == (20, 3)
    with pytest.raises(TypeError):
        L.SetLineRange(30, "1")
    assert (L.fFirstLine, L.fLineCount) == (30, 3)


@pytest.mark.parametrize("value, stored", [(True, 1), (False, 0), (-128, -128), (127, 127)])
def test_set_parsed(value, stored):
    L = line()
    L.SetParsed(value)
    assert L.fParsed == stored and type(L.fParsed) is int


@pytest.mark.parametrize("value, exc, message", [
    (200, OverflowError, "value too large to convert to int8_t"),
    (-129, OverflowError, "value too large to convert to int8_t"),
    ("1", TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_set_parsed_errors_leave_the_field(value, exc, message):
    L = line()
    L.SetParsed(5)
    with pytest.raises(exc) as info:
        L.SetParsed(value)
    assert str(info.value) == message
    assert L.fParsed == 5


def test_scope_names_reach_every_expression_line():
    inner = [line(["a"], ltype=sl.kFstringFieldExp), line(["b"], ltype=sl.kFstringFieldExp)]
    L = with_exp_lines(*inner)
    L.SetScopeName("C.f")
    assert [e.fScopeName for e in (L, *inner)] == ["C.f"] * 3
    L.SetLocalScopeName("g")
    assert [e.fLocalScopeName for e in (L, *inner)] == ["g", None, None]
    L.SetScopeName(None)
    assert [e.fScopeName for e in (L, *inner)] == [None] * 3


def test_scope_name_calls_a_foreign_expression_line_by_name():
    seen = []
    other = types.SimpleNamespace(SetScopeName=seen.append)
    with_exp_lines(other).SetScopeName("M")
    assert seen == ["M"]


@pytest.mark.parametrize("call, exc, message", [
    (lambda L: L.SetScopeName(1), TypeError, "Expected str, got int"),
    (lambda L: L.SetLocalScopeName(b"x"), TypeError, "Expected str, got bytes"),
    (lambda L: line(embedded_exp_info=3).SetScopeName("x"), TypeError,
     "Cannot convert int to _CEmbeddedExpInfo"),
    (lambda L: with_exp_lines(object()).SetScopeName("x"), AttributeError,
     "'object' object has no attribute 'SetScopeName'"),
    (lambda L: line(embedded_exp_info=_CEmbeddedExpInfo.__new__(_CEmbeddedExpInfo))
     .SetScopeName("x"), TypeError, "'NoneType' object is not iterable"),
])
def test_scope_name_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(line())
    assert str(info.value) == message


def test_a_failing_expression_line_stops_the_naming():
    first = line(["a"])
    L = with_exp_lines(first, object(), line(["c"]))
    with pytest.raises(AttributeError):
        L.SetScopeName("S")
    assert (L.fScopeName, first.fScopeName) == ("S", "S")


# Two expression lines: one from line 10 col 4 to (row 1, col 3), one on line 20
# from col 0 whose end comes from its tokens, (0, 4).
E1 = dict(start_line=10, line_count=2, first_col=4, end_position=(1, 3))
E2 = dict(start_line=20, line_count=1, first_col=0)


def exp_line(toks, **kw):
    return line(toks, ltype=sl.kFstringFieldExp, **kw)


@pytest.mark.parametrize("lineno, col, selected", [
    (9, -1, []), (10, -1, [1]), (11, -1, [1]), (12, -1, []), (20, -1, [2]), (21, -1, []),
    (10, 4, [1]), (10, 3, []), (10, 50, [1]), (11, 0, [1]), (11, 3, [1]), (11, 4, []),
    (20, 0, [2]), (20, 4, [2]), (20, 5, []),
])
def test_expression_lines_covering_a_position(lineno, col, selected):
    e1, e2 = exp_line(["a", "b"], **E1), exp_line(["a", "bc"], **E2)
    L = with_exp_lines(e1, e2)
    assert L.GetExpLogicals(lineno, col) == tuple({1: e1, 2: e2}[i] for i in selected)


def test_all_expression_lines():
    e1 = exp_line(["a"], **E1)
    L = with_exp_lines(e1)
    assert L.GetExpLogicals() == (e1,)
    assert L.GetExpLogicals() is L.GetExpLogicals() is L._fEmbeddedExpInfo.fExpLogicals
    for empty in (line(), with_exp_lines()):
        assert empty.GetExpLogicals() == ()
        assert empty.GetExpLogicals(10, 4) == ()


@pytest.mark.parametrize("make, args, exc, message", [
    (line, (-1, 5), ValueError, "Must specify a lineno when specifying a col"),
    (lambda: line(embedded_exp_info="x"), (), TypeError, "Cannot convert str to _CEmbeddedExpInfo"),
    (lambda: with_exp_lines("x"), (10,), TypeError, "Cannot convert str to CStmtLine"),
    (lambda: with_exp_lines(exp_line([], start_line=1)), (1, 0), IndexError,
     "tuple index out of range"),
])
def test_expression_line_errors(make, args, exc, message):
    with pytest.raises(exc) as info:
        make().GetExpLogicals(*args)
    assert str(info.value) == message


def test_a_position_rows_away_from_a_negative_first_line():
    L = with_exp_lines(exp_line(["a"], start_line=-2**31, line_count=2**31 - 1))
    assert L.GetExpLogicals(sys.maxsize, 0) == ()
    assert L.GetExpLogicals(-2) == L.GetExpLogicals()
    assert L.GetExpLogicals(-2**31, 0) == L.GetExpLogicals()


def test_a_line_that_holds_itself_among_its_expression_lines():
    L = line()
    L._Init(**dict(INIT_ARGS, embedded_exp_info=_CEmbeddedExpInfo((L,), (), (), ())))
    assert L.GetExpLogicals(7) == (L,)
    with pytest.raises(RecursionError):
        L.SetScopeName("S")
    with pytest.raises(RecursionError):
        L.Copy()


# ---------------------------------------------------------------------------
# Copies.

def test_copy():
    e1 = exp_line(["a"], **E1)
    L = with_exp_lines(e1, ltype=sl.kAssignment, local_scope="f", end_position=(0, 9))
    L.SetScopeName("C")
    L.SetLocalScopeName("g")
    L.SetParsed(1)
    L.AppendTypeEquiv(b"x", b"i")
    C = L.Copy()
    assert type(C) is CStmtLine and C is not L
    for f in FIELDS[:13] + ["fLocalScopeName", "fLineText", "fScopeName", "fEndPosition"]:
        assert getattr(C, f) == getattr(L, f), f
    assert C.fToks is L.fToks and C.fEndPosition is L.fEndPosition
    assert C.fTypeEquivs == L.fTypeEquivs and C.fTypeEquivs is not L.fTypeEquivs
    assert C.fTypeEquivs[0] is L.fTypeEquivs[0]
    assert C.fArgTypeEquivs is None
    C.AppendTypeEquiv(b"y", b"j")
    assert len(L.fTypeEquivs) == 1
    (c1,) = C.GetExpLogicals()
    assert c1 is not e1 and c1.fToks is e1.fToks and c1.fFirstLine == 10
    assert C._fEmbeddedExpInfo.fAllToks is L._fEmbeddedExpInfo.fAllToks


def test_deep_copy_is_copy():
    L = with_exp_lines(exp_line(["a"], **E1))
    L.SetScopeName("C")
    for D in (copy.deepcopy(L), L.__deepcopy__({}), L.__deepcopy__()):
        assert D is not L and D.fTokens == L.fTokens and D.fScopeName == "C"
        assert D.GetExpLogicals()[0] is not L.GetExpLogicals()[0]


@pytest.mark.parametrize("make, args, exc, message", [
    (lambda: line(embedded_exp_info=1), (), TypeError, "Cannot convert int to _CEmbeddedExpInfo"),
    (lambda: CStmtLine.__new__(CStmtLine), (), TypeError, "'NoneType' object is not iterable"),
    (line, (1,), TypeError, "Copy() takes no arguments (1 given)"),
])
def test_copy_errors(make, args, exc, message):
    with pytest.raises(exc) as info:
        make().Copy(*args)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The embedded-expression record.

def test_embedded_record():
    e = exp_line(["a"])
    info = _CEmbeddedExpInfo([e], ["x", "y"], iter([1, 1]), [(0, 0), (0, 2)])
    assert (info.fExpLogicals, info.fAllToks, info.fAllTokTypes, info.fAllPositions) == (
        (e,), ("x", "y"), (1, 1), ((0, 0), (0, 2)))
    toks = ("x",)
    kw = _CEmbeddedExpInfo(exp_logicals=None, toks=toks, tok_types=(), positions=())
    assert kw.fExpLogicals == () and kw.fAllToks is toks
    for field in ("fExpLogicals", "fAllToks", "fAllTokTypes", "fAllPositions"):
        with pytest.raises(AttributeError):
            setattr(info, field, ())
    blank = _CEmbeddedExpInfo.__new__(_CEmbeddedExpInfo)
    assert [blank.fExpLogicals, blank.fAllToks, blank.fAllTokTypes, blank.fAllPositions] == [
        None] * 4


def test_embedded_record_copy():
    e = exp_line(["a"])
    info = _CEmbeddedExpInfo((e,), ("x",), (1,), ((0, 0),))
    c = info.Copy()
    assert type(c) is _CEmbeddedExpInfo and c.fExpLogicals[0] is not e
    assert c.fExpLogicals[0].fToks is e.fToks
    assert (c.fAllToks, c.fAllTokTypes, c.fAllPositions) == (info.fAllToks, info.fAllTokTypes,
                                                             info.fAllPositions)
    assert c.fAllToks is info.fAllToks
    assert _CEmbeddedExpInfo(None, (), (), ()).Copy().fExpLogicals == ()
    blank = _CEmbeddedExpInfo.__new__(_CEmbeddedExpInfo).Copy()
    assert (blank.fExpLogicals, blank.fAllToks) == ((), None)
    foreign = types.SimpleNamespace(Copy=lambda: "copied")
    assert _CEmbeddedExpInfo((foreign,), (), (), ()).Copy().fExpLogicals == ("copied",)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: _CEmbeddedExpInfo((), (), ()), TypeError,
     "_CEmbeddedExpInfo() takes exactly 4 positional arguments (3 given)"),
    (lambda: _CEmbeddedExpInfo((), (), (), (), ()), TypeError,
     "_CEmbeddedExpInfo() takes exactly 4 positional arguments (5 given)"),
    (lambda: _CEmbeddedExpInfo(5, (), (), ()), TypeError, "'int' object is not iterable"),
    (lambda: _CEmbeddedExpInfo((), None, (), ()), TypeError,
     "'NoneType' object is not iterable"),
    (lambda: _CEmbeddedExpInfo((object(),), (), (), ()).Copy(), AttributeError,
     "'object' object has no attribute 'Copy'"),
    (lambda: _CEmbeddedExpInfo((), (), (), ()).Copy(1), TypeError,
     "Copy() takes no arguments (1 given)"),
])
def test_embedded_record_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Garbage collection and leaks.

class Marker:
    pass


def test_a_line_reports_exactly_its_seven_object_fields():
    info = _CEmbeddedExpInfo((), (), (), ())
    L = line(ltype=sl.kAssignment, local_scope="f", end_position=(0, 5), embedded_exp_info=info)
    L.SetScopeName("S")
    L.AppendTypeEquiv(b"a", b"b")
    assert gc.get_referents(L) == [L.fToks, L.fTokTypes, L.fPositions, L.fTypeEquivs, None,
                                   L.fEndPosition, info]
    assert gc.get_referents(info) == [(), (), (), ()]
    assert gc.is_tracked(L) and gc.is_tracked(info)


def read_line(text="x = 1\n", pairs=((b"x", b":n"),)):
    """A line as the reader makes it, given the type pairs in `pairs`."""
    (L,) = sl.LogicalsForText(text)
    for name, info in pairs:
        L.AppendTypeEquiv(name, info)
    return L


def through_a_copy(L, m):
    C = L.Copy()
    C.AppendTypeEquiv(b"x", b":n")
    C.fTypeEquivs.append((C, m))


@pytest.mark.parametrize("make", [line, read_line])
@pytest.mark.parametrize("close_cycle", [
    lambda L, m: L.AppendTypeEquiv(L, m),
    lambda L, m: L.AppendArgTypeEquiv(m, L),
    lambda L, m: L.AppendArgTypeEquiv(m, (L,)),
    lambda L, m: L._Init(**dict(INIT_ARGS, toks=(L, m))),
    lambda L, m: L._Init(**dict(INIT_ARGS, end_position=(L, m))),
    lambda L, m: L._Init(**dict(INIT_ARGS, embedded_exp_info=_CEmbeddedExpInfo((L,), (m,), (),
                                                                                ()))),
    lambda L, m: L._Init(**dict(INIT_ARGS, embedded_exp_info=[L, m])),
    lambda L, m: (L.AppendTypeEquiv(b"x", b":n"), L.fTypeEquivs.append((L, m))),
    lambda L, m: (L.AppendArgTypeEquiv(b"a", b":n"), L.fArgTypeEquivs.append((m, L))),
    through_a_copy,
])
def test_a_cycle_through_a_line_is_collected(make, close_cycle):
    L, marker = make(), Marker()
    alive = weakref.ref(marker)
    close_cycle(L, marker)
    del L, marker
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("text, pairs, tracked", [
    ("x = 1\n", (), False),
    ("x = 1\n", ((b"x", b":n"), (b"x", b":tint|0|: 1")), False),
    ("x = 1\n", ((b"x", []),), True),
    ("x = 1\n", ((b"x", b":n"), (b"x", ())), False),
    ("f'{a}'\n", (), True),
    ("x: 'int' = 1\n", (), True),
    ("match x:\n", (), False),
    ("match x:\n", ((b"x", b":n"),), False),
])
def test_a_read_line_stays_out_of_the_collector_until_its_lists_leave(text, pairs, tracked):
    L = read_line(text, pairs)
    assert gc.is_tracked(L) == tracked
    shown_lists = [o for o in gc.get_referents(L) if type(o) is list]
    assert bool(shown_lists) == (tracked and bool(pairs))
    read = L.fTypeEquivs
    assert gc.is_tracked(L) and read == (list(pairs) or None)
    assert read is None or gc.is_tracked(read)


WORKOUT = """
import copy
from pysource import stmtline as sl
from pysource.stmtline import CStmtLine, _CEmbeddedExpInfo

# Objects that every call passes in: their reference counts must come back.
TOKS = ("x", "=", "<errortoken> $")
SCOPE = "".join(["Sco", "pe"])
MARK = object()
HELD = (TOKS, SCOPE, MARK)

def swallow(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception:
        pass

def workout():
    e = CStmtLine(0, 10, 1, ["a", "bc"], [1, 1], [(0, 0), (0, 2)], 0, 0, 0, "a bc",
                  sl.kFstringFieldExp, None, None, 3)
    info = _CEmbeddedExpInfo([e], ["f'", "{", "a", "}", "'"], [61, 26, 1, 27, 63], [(0, 0)] * 5)
    L = CStmtLine(0, 10, 1, TOKS, (1, 22, 201), ((0, 0), (0, 2), (0, 4)),
                  1, 0, 1, "x = $", None, info, None, 0, SCOPE)
    L.AppendTypeEquiv(b"x", MARK)
    L.AppendArgTypeEquiv(MARK, b":i")
    L.SetScopeName(SCOPE)
    L.SetLocalScopeName("g")
    L.SetLineRange(11, 1)
    L.SetParsed(True)
    C = copy.deepcopy(L)
    C.GetExpLogicals(10, 4)
    C.GetExpLogicals(10)
    C.fTokens
    C._GetEndPosition(1)
    L.GetTokenString(2, True)
    L.GetTokenType(-1, True)
    L.ClearDerivedInfo()
    L._Init(0, 1, 1, (), (), (), 0, 0, 0, "", None, None, (0, 0), 0, None)
    L.AppendTypeEquiv(L, C)
    F = sl.LogicalsForText("y = 2\\n")[0]
    F.AppendTypeEquiv(b"y", b":n")
    F.AppendArgTypeEquiv(b"a", b":n")
    F.fTypeEquivs.append((F, MARK))
    F.Copy().fArgTypeEquivs.append(F)
    G = sl.LogicalsForText("z = 3\\n")[0]
    G.AppendArgTypeEquiv(G, MARK)
    H = sl.LogicalsForText("w = 4\\n")[0]
    H._Init(0, 1, 1, (H, MARK), (), (), 0, 0, 0, "", None, None, None, 0, None)
    sl._FindStmtLineType(["async", "def", "f", "(", ")", ":"], [1] * 6)
    sl._FindStmtLineType(["match", "x", ":"], [1, 1, 11])
    sl._FindStmtLineType(["type", "X", "=", "'s'"], [1, 1, 22, 3])
    sl.FindMatchOrCaseType(["case", "[", "a", ":", "b", "]", ":"], 0, 7)
    sl.NextNonIgnoredIndex(["#", "\\\\", "x"], 0, 3, frozenset({"#"}), True)
    sl.PrevNonIgnoredIndex(["a", "#", "x"], 2, extra_ignored=frozenset({"q"}))
    sl.NonNestedFindTokenIndex("=", ["f", "(", "=", ")", "="])
    sl.StripPyQuotes("rb'''x'''", False)
    sl._GetWordsFromText("a b_c d1")
    sl.FindTokenEndPosition("'''a\\nb'''", [1, 2])
    sl.FindMatchingTokenIndices(C, frozenset({"=", "x"}))
    sl.IsScopeStartLogical(C)
    swallow(CStmtLine, 0, 1, 1, None, (), (), 0, 0, 0, "")
    swallow(CStmtLine, 0, 1, 1, (), (), (), 0, 0, 0, b"x")
    swallow(CStmtLine, 2 ** 40, 1, 1, (), (), (), 0, 0, 0, "")
    swallow(L._Init, 0, 1, 1, ["a"], (), (), 0, 0, 0, "", None, None, None, 0, None)
    swallow(L._Init, 0, 1, 1, TOKS, (), (), 0, 0, 0, SCOPE, None, MARK, None, 2 ** 40, None)
    swallow(sl.NonNestedFindTokenIndex, SCOPE, TOKS, 0, MARK)
    swallow(L._Init, 0, 1, 1, None, (), (), 0, 0, 0, "", None, None, None, 0, None)
    swallow(L.GetTokenString, 9)
    swallow(L.SetParsed, 300)
    swallow(L.SetScopeName, 1)
    swallow(CStmtLine(0, 1, 1, (), (), (), 0, 0, 0, "", None, 5).Copy)
    swallow(sl.FindTokenEndPosition, "a", (1, 2, 3))
    swallow(sl.FindTokenEndPosition, "a", iter([1]))
    swallow(sl.NextNonIgnoredIndex, ["a", 1], 0, 2)
    swallow(sl.NonNestedFindTokenIndex, 1, [])
    swallow(sl.FindMatchOrCaseType, ["match"], 3, 4)
    swallow(sl.StripPyQuotes, None, True)
    swallow(sl._FindStmtLineType, ["type", "X"], [1])
    swallow(sl.FindMatchingTokenIndices, None, ())
    swallow(C.GetExpLogicals, -1, 3)
    swallow(_CEmbeddedExpInfo, 1, (), (), ())
    swallow(_CEmbeddedExpInfo((object(),), (), (), ()).Copy)
"""


def test_no_memory_growth_over_many_calls():
    namespace = {}
    exec(WORKOUT, namespace)
    workout = namespace["workout"]
    for _ in range(50):
        workout()
    gc.collect()
    counts = [sys.getrefcount(o) for o in namespace["HELD"]]
    growth = leakcheck.memory_growth(workout, 500)
    # One object leaked per call would already be over 16 kB.
    assert growth < 8000, growth
    assert [sys.getrefcount(o) for o in namespace["HELD"]] == counts
