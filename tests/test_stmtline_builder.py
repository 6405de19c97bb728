"""pysource.stmtline: the pooled builder behind CreateLogical, f-string joining and the
expression lines of replacement fields and type hints, the word lists of a line, the
readers of text into logical lines and the module interface."""
import gc
import io
import pathlib
import sys
import weakref

import pytest

import leakcheck

from pysource import _quickget as qg
from pysource import stmtline as sl
from pysource.stmtline import CStmtLine, _CEmbeddedExpInfo, _CStmtLineBuilder

NAME, STRING, COMMENT, ERRORTOKEN = (qg.kTokenId_NAME, qg.kTokenId_STRING, qg.kTokenId_COMMENT,
                                     qg.kTokenId_ERRORTOKEN)
FSTART, FMIDDLE, FEND = (qg.kTokenId_FSTRING_START, qg.kTokenId_FSTRING_MIDDLE,
                         qg.kTokenId_FSTRING_END)
F, C, S = sl.kFstringFieldExp, sl.kCommentedTypeHint, sl.kStringifiedTypeHint


@pytest.fixture(autouse=True)
def registered():
    """Other tests of the tokenizer register creation functions of their own."""
    sl._stmtline.SetLogicalCreateFunction(sl.CreateLogical)


def drain():
    """Takes every builder out of the pool, up to the new one that an empty pool gives."""
    held = []
    while True:
        b = sl._ObtainStmtLineBuilder()
        if type(b) is _CStmtLineBuilder and b.fOrigToks is None:
            return held
        held.append(b)


@pytest.fixture
def pool():
    """Runs the test on an empty pool; gives a function that counts the pool's builders."""
    saved = drain()

    def depth():
        held = drain()
        for b in reversed(held):
            sl._ReleaseStmtLineBuilder(b)
        return len(held)

    yield depth
    drain()
    for b in reversed(saved):
        sl._ReleaseStmtLineBuilder(b)


def one(src, first_lineno=0):
    lines = sl.LogicalsForText(src, first_lineno)
    assert len(lines) == 1, lines
    return lines[0]


def exp_lines(src):
    return [(e.fType, e.fToks) for e in one(src).GetExpLogicals()]


def tokenizer_args(src, first_lineno=0):
    """The CreateLogicalArgs that the tokenizer hands over for each line of src."""
    got = []
    sl._stmtline.SetLogicalCreateFunction(lambda *args: got.append(args))
    try:
        parser = sl.CreateStmtLineParser(copy_strings=True, skip_whitespace_lines=False,
                                         remove_comments=False)
        parser.GetStmtLineList(io.BytesIO(src.encode()).readline, first_lineno)
    finally:
        sl._stmtline.SetLogicalCreateFunction(sl.CreateLogical)
    return got


def builder_for(src, ltype=None, first_lineno=0):
    """A builder that has just made the one logical line of src."""
    (args,) = tokenizer_args(src, first_lineno)
    b = _CStmtLineBuilder()
    b.CreateLogical(*args, ltype=ltype)
    return b


def builder_of(toks, ltype=None):
    """A builder that has made a one-row line of the tokens, one blank between them."""
    positions, col = [], 0
    for t in toks:
        positions.append((0, col))
        col += len(t.encode()) + 1
    b = _CStmtLineBuilder()
    b.CreateLogical(0, 1, 1, toks, [qg.GetTokenType(t) for t in toks], positions, 0, 0, 0,
                    " ".join(toks), ltype)
    return b


def spaces(n):
    return " " * n


# ---------------------------------------------------------------------------
# The module interface.

EXPORTED_KINDS = [
    "kAssert", "kAssignment", "kBlankLine", "kBreak", "kCase", "kClassDef", "kComment",
    "kCommentedTypeHint", "kContinue", "kDelete", "kElifBeginning", "kElseBeginning",
    "kErrorTokenPrefix", "kExcept", "kFinally", "kForBeginning", "kFromImport",
    "kFstringFieldExp", "kFunctionDef", "kIfBeginning", "kImport", "kMatch", "kPass", "kPrint",
    "kRaise", "kReturn", "kStringExpression", "kStringifiedTypeHint", "kTry", "kTypeStatement",
    "kUnknown", "kWhileBeginning", "kWith"]


def test_the_export_table():
    assert list(sl.__c_api__) == ["FindMatchOrCaseType", "_GetWordsFromText", "StripPyQuotes",
                                  "NonNestedFindTokenIndex"] + EXPORTED_KINDS


def test_the_namespace():
    import io as io_module
    import re
    import typing

    from parsetools import stmtline as tokenizer
    assert (sl.io, sl.sys, sl.typing, sl.re, sl._stmtline) == (io_module, sys, typing, re,
                                                               tokenizer)
    for name in ("COMMENT_TOKEN", "CreateStmtLineParser", "kFunctionAttribKind",
                 "kClassAttribKind", "kGenericAttribKind", "kImportedAttribKind"):
        assert getattr(sl, name) is getattr(tokenizer, name)
    assert sl._quickget is qg and sl.textkit.__name__ == "pysource.textkit"
    assert sl.kMaxHintPrefixScanTokens == 500
    assert sl.OrdAt.__module__ == "pysource.textkit"
    assert sl.UpdateNestingLevel.__module__ == "pysource._quickget"
    assert sl.UpdateNestingLevel(0, "(", True) == 1
    assert not hasattr(sl, "_gUnusedStmtLineBuilders")
    assert not hasattr(sl, "_gUnspecifiedLocalScope")


FUNCTIONS = ["_ObtainStmtLineBuilder", "_ReleaseStmtLineBuilder", "CreateLogical",
             "_GetWordsFromText", "StripPyQuotes", "IsWhitespaceLogical", "IsScopeStartLogical",
             "NonNestedFindTokenIndex", "NextNonIgnoredIndex", "PrevNonIgnoredIndex",
             "FindMatchOrCaseType", "IsEitherKindOfImport", "LogicalsForText",
             "SingleLogicalForText", "FindTokenEndPosition", "FindMatchingTokenIndices"]


def test_the_module_functions_in_their_order(fresh):
    result = fresh("from pysource import stmtline\n"
                   f"print([n for n in vars(stmtline) if n in {FUNCTIONS!r}])\n")
    assert result.stdout == f"{FUNCTIONS!r}\n", result.stderr


def test_importing_registers_the_creation_function(fresh):
    result = fresh(
        "import io\n"
        "from parsetools import stmtline as tokenizer\n"
        "from pysource import stmtline\n"
        "parser = tokenizer.CreateStmtLineParser()\n"
        "lines = parser.GetStmtLineList(io.BytesIO(b'x = 1\\n').readline)\n"
        "print(type(lines[0]).__name__, lines[0].fType)\n")
    assert result.stdout == "CStmtLine assignment\n", result.stderr


def test_the_error_prefix_is_the_tokenizers():
    (line,) = sl.LogicalsForText("x = $\n")
    assert line.fToks[-1] == sl.kErrorTokenPrefix + "$"


def test_the_builder_class():
    b = _CStmtLineBuilder()
    fields = ["fOrigToks", "fOrigTokTypes", "fOrigPositions", "fToks", "fTokTypes", "fPositions",
              "fFirstLine", "fLineText", "fListOfBytesForLineText", "fStmtType", "_fExpLogicals"]
    assert [getattr(b, f) for f in fields] == [None] * 6 + [0] + [None] * 4
    for f in fields:
        with pytest.raises(AttributeError):
            setattr(b, f, None)
    with pytest.raises(TypeError):
        type("Sub", (_CStmtLineBuilder,), {})
    with pytest.raises(TypeError, match=r"^_CStmtLineBuilder\(\) takes no arguments \(1 given\)$"):
        _CStmtLineBuilder(1)
    assert "__c_vtable__" in vars(_CStmtLineBuilder)


# ---------------------------------------------------------------------------
# Creation.

def test_a_tokenizer_call_finds_the_kind_and_the_local_scope():
    line = sl.CreateLogical(4, 7, 1, (b"def", b"f", b"(", b")", b":"), (1, 1, 7, 8, 11),
                            ((0, 4), (0, 8), (0, 9), (0, 10), (0, 11)), 1, 0, 0,
                            "    def f():\n")
    assert (line.fType, line.fLocalScopeName) == (sl.kFunctionDef, "f")
    assert line.fType is sl.kFunctionDef
    assert line.fToks == ("def", "f", "(", ")", ":") and line._fEmbeddedExpInfo is None
    assert (line.fIndentLevel, line.fFirstLine, line.fLineCount, line.fSpacesInIndent,
            line.fFirstCol, line.fEndPosition) == (4, 7, 1, 1, 0, None)


@pytest.mark.parametrize("kw, kind, scope", [
    ({}, "kFunctionDef", "f"),
    ({"ltype": sl.kPass}, "kPass", "f"),
    ({"local_scope": "g"}, "kFunctionDef", "g"),
    ({"local_scope": None}, "kFunctionDef", None),
    ({"ltype": sl.kPass, "local_scope": None}, "kPass", None),
])
def test_given_kinds_and_scopes_win_over_the_found_ones(kw, kind, scope):
    line = sl.CreateLogical(0, 1, 1, ["def", "f"], [NAME, NAME], [(0, 0), (0, 4)], 0, 0, 0,
                            "def f", **kw)
    assert (line.fType, line.fLocalScopeName) == (getattr(sl, kind), scope)


def test_tokens_are_converted_and_short_ones_interned():
    short, long_ = b"n" * 39, b"n" * 40

    def toks():
        line = sl.CreateLogical(0, 1, 1, [short, long_], [NAME, NAME], [(0, 0), (0, 40)], 0, 0,
                                0, "")
        return line.fToks

    first, second = toks(), toks()
    assert first == (short.decode(), long_.decode()) and type(first[0]) is str
    assert first[0] is second[0]
    assert first[1] is not second[1]


# Names the compiler made immortal, more of each length class than the line module
# keeps known by their bytes across readings: every reading still gives those objects.
@pytest.mark.parametrize("form", ["k%05d", "kept_immortal_name_%05d"], ids=["short", "long"])
def test_immortal_names_past_those_kept_read_as_the_same_objects(form):
    names = compile("".join(f"{form % i} = 0\n" for i in range(9000)), "<names>",
                    "exec").co_names
    assert all(sys._is_immortal(n) for n in names)
    text = "".join(f"{n}\n" for n in names)
    for _ in range(2):
        read = [line.fToks[0] for line in sl.LogicalsForText(text)]
        assert read == list(names)
        assert all(got is name for got, name in zip(read, names))


def test_an_empty_line():
    line = sl.CreateLogical(0, 1, 1, (), (), (), 0, 0, 0, "\n")
    assert (line.fToks, line.fType, line._fEmbeddedExpInfo) == ((), sl.kBlankLine, None)


def test_the_caller_and_the_record_are_untouched_by_later_creations():
    toks, ttypes, positions = ["x", "=", "f'", "{", "a", "}", "'"], [1, 22, 61, 26, 1, 27, 63], \
        [(0, 0), (0, 2), (0, 4), (0, 6), (0, 7), (0, 8), (0, 9)]
    given = (list(toks), list(ttypes), list(positions))
    b = _CStmtLineBuilder()
    line = b.CreateLogical(0, 1, 1, toks, ttypes, positions, 0, 0, 0, "x = f'{a}'")
    assert (toks, ttypes, positions) == given
    assert b.fOrigToks == toks and b.fOrigToks is not toks
    assert b.fToks == ["x", "=", "f'{a}'"]
    b.CreateLogical(0, 5, 1, ["y"], [1], [(0, 0)], 0, 0, 0, "y")
    assert line.fToks == ("x", "=", "f'{a}'") and line._fEmbeddedExpInfo.fAllToks == tuple(toks)
    assert b.fToks is b.fOrigToks and b.fFirstLine == 5


CREATE = (0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x")


@pytest.mark.parametrize("args, kw, exc, message", [
    (CREATE + (None,) * 4 + (1,), {}, TypeError,
     "CreateLogical() takes at most 14 positional arguments (15 given)"),
    (CREATE[:9], {}, TypeError, "CreateLogical() takes at least 10 positional arguments (9 given)"),
    (CREATE, {"kind": 1}, TypeError, "CreateLogical() got an unexpected keyword argument 'kind'"),
    ((0, 1, 1, 5) + CREATE[4:], {}, TypeError, "'int' object is not iterable"),
    ((0, 1, 1, ["x", 5], [1, 2], [(0, 0)] * 2) + CREATE[6:], {}, TypeError,
     "object of type 'NoneType' has no len()"),
    ((0, "1") + CREATE[2:], {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ((0, 2 ** 40) + CREATE[2:], {}, OverflowError, "value too large to convert to int32_t"),
    ((2 ** 40,) + CREATE[1:], {}, OverflowError, "value too large to convert to int32_t"),
    (CREATE[:9] + (b"x",), {}, TypeError, "Expected str, got bytes"),
    (CREATE, {"ltype": 5}, TypeError, "Expected str, got int"),
    (CREATE, {"end_position": [0, 1]}, TypeError,
     "Argument 'end_position' has incorrect type (expected tuple, got list)"),
    (CREATE, {"local_scope": 3}, TypeError,
     "Argument 'local_scope' has incorrect type (expected str, got int)"),
    (CREATE, {"first_col": "0"}, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_creation_errors(args, kw, exc, message):
    for create in (sl.CreateLogical, _CStmtLineBuilder().CreateLogical):
        with pytest.raises(exc) as info:
            create(*args, **kw)
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# The builder pool.

NESTED = "x = f'{f\"{y}\"}'\n"


def test_the_pool_holds_as_many_builders_as_the_deepest_nesting(pool):
    sl.LogicalsForText("x = 1\ny = 2\nz = 3\n")
    assert pool() == 1
    sl.LogicalsForText(NESTED)
    assert pool() == 3
    sl.LogicalsForText("x = 1\n")
    assert pool() == 3


def test_the_pool_is_last_in_first_out(pool):
    a, b = _CStmtLineBuilder(), _CStmtLineBuilder()
    assert sl._ReleaseStmtLineBuilder(a) is None
    sl._ReleaseStmtLineBuilder(b)
    assert sl._ObtainStmtLineBuilder() is b
    assert sl._ObtainStmtLineBuilder() is a
    assert sl._ObtainStmtLineBuilder() not in (a, b)


def test_a_released_builder_keeps_its_last_line(pool):
    sl.LogicalsForText("x = 1\n")
    b = sl._ObtainStmtLineBuilder()
    assert (b.fToks, b.fLineText, b.fStmtType) == (["x", "=", "1"], "x = 1\n", sl.kAssignment)
    sl._ReleaseStmtLineBuilder(b)


def test_a_failed_creation_drops_its_builder(pool):
    sl.LogicalsForText(NESTED)
    with pytest.raises(TypeError):
        sl.CreateLogical(*CREATE, ltype=5)
    assert pool() == 2
    assert sl.CreateLogical(*CREATE).fToks == ("x",)
    assert pool() == 2


@pytest.mark.parametrize("entry, exc, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'CreateLogical'"),
    (5, TypeError, "Cannot convert int to _CStmtLineBuilder"),
])
def test_a_foreign_pool_entry_fails_the_creation_that_takes_it(pool, entry, exc, message):
    # The f-string field takes the foreign entry; the line's own builder is dropped.
    sl._ReleaseStmtLineBuilder(entry)
    sl._ReleaseStmtLineBuilder(_CStmtLineBuilder())
    with pytest.raises(exc) as info:
        sl.LogicalsForText("x = f'{a}'\n")
    assert str(info.value) == message
    assert pool() == 0
    assert len(sl.LogicalsForText("x = f'{a}'\n")) == 1
    assert pool() == 2


# ---------------------------------------------------------------------------
# F-strings and their replacement fields.

def test_the_worked_example_of_a_field_with_a_format_spec():
    line = one("s = f'a{x!r:>{w}}b'\n", 10)
    assert line.fToks == ("s", "=", "f'a{x!r:>{w}}b'")
    assert line.fTokTypes == (NAME, qg.kTokenId_EQUAL, STRING)
    info = line._fEmbeddedExpInfo
    assert info.fAllToks == ("s", "=", "f'", "a", "{", "x", "!", "r", ":", ">", "{", "w", "}",
                             "}", "b", "'")
    assert info.fAllTokTypes[2] == FSTART and info.fAllPositions[-1] == (0, 18)
    x, w = line.GetExpLogicals()
    for e, tok, col in ((x, "x", 8), (w, "w", 14)):
        assert (e.fType, e.fToks, e.fTokTypes, e.fPositions, e.fFirstLine, e.fFirstCol,
                e.fLineCount, e.fLineText, e.fEndPosition, e.fIndentLevel) == \
            (F, (tok,), (NAME,), ((0, col),), 10, col, 1, spaces(col) + tok, (0, col + 1), 0)


@pytest.mark.parametrize("src, joined", [
    ("x = f'a'\n", "f'a'"),
    ("x = f'a'", "f'a'"),
    ("x = f'a'  # c\n", "f'a'"),
    ("x = f'''a\nb'''\n", "f'''a\nb'''"),
    ("x = f'a{b}'\r\n", "f'a{b}'"),
])
def test_a_closed_fstring_ends_with_its_end_token(src, joined):
    line = one(src)
    assert line.fToks[2] == joined and line.fTokTypes[2] == STRING
    assert line.fLineText == src


def test_a_field_on_a_later_row():
    e, = one("t = f'''a\n{ n }'''\n", 20).GetExpLogicals()
    assert (e.fFirstLine, e.fFirstCol, e.fPositions, e.fLineText, e.fEndPosition,
            e.fLineCount) == (21, 1, ((0, 2),), "  n", (0, 4), 1)


def test_a_field_whose_expression_starts_rows_after_its_brace():
    # The text opens with empty rows, so that its rows are those of the positions.
    e, = one("t = f'''{\n  a +\n b}'''\n", 3).GetExpLogicals()
    assert (e.fFirstLine, e.fFirstCol, e.fToks, e.fPositions, e.fLineCount) == \
        (3, 9, ("a", "+", "b"), ((1, 2), (1, 4), (2, 1)), 3)
    assert e.fLineText == "\n  a +\n b" and e.fEndPosition == (2, 2)


def test_a_field_behind_multi_byte_characters():
    e, = one("f'é{x}'\n").GetExpLogicals()
    assert (e.fLineText, e.fPositions, e.fFirstCol) == ("    x", ((0, 5),), 5)


@pytest.mark.parametrize("src, fields", [
    # Inside an expression line, the columns of the source still find the source text.
    ("f'é{f\"é{x}\"}'\n", [(('f"é{x}"',), spaces(4) + 'f"é{x}"'), (("x",), spaces(8) + "x")]),
    ("x = f\"ééé{f'{y}'}\"\n",
     [(("f'{y}'",), spaces(10) + "f'{y}'"), (("y",), spaces(13) + "y")]),
    ("x = 'é', f\"é{f'{y!r:{w}}'}\"\n",
     [(("f'{y!r:{w}}'",), spaces(13) + "f'{y!r:{w}}'"), (("y",), spaces(16) + "y"),
      (("w",), spaces(21) + "w")]),
    ("f'é{f\"é{x\n", [(('<errortoken> f"é{x\n',), spaces(4) + 'f"é{x\n'),
                      (("x",), spaces(8) + "x\n")]),
    ("\ufffdf\"{f\"{f\n\"", [(('<errortoken> f"{f\n"',), spaces(4) + 'f"{f\n"'),
                             (("f", '<errortoken> "'), spaces(7) + 'f\n"')]),
])
def test_nested_fields_behind_multi_byte_characters(src, fields):
    lines = sl.LogicalsForText(src)
    assert [(e.fToks, e.fLineText) for e in lines[-1].GetExpLogicals()] == fields
    assert_rows_within(lines[-1])


def test_nested_fstrings():
    line = one(NESTED)
    field, inner = line.GetExpLogicals()
    assert (field.fToks, field.fTokTypes, field.fFirstCol) == (('f"{y}"',), (STRING,), 7)
    assert field.GetExpLogicals() == (inner,)
    assert (inner.fToks, inner.fFirstCol, inner.fLineText) == (("y",), 10, spaces(10) + "y")


def test_expression_lines_in_the_order_of_their_tokens():
    src = "x = f'{a}{f\"{b}\"}'  # type: int\n"
    assert exp_lines(src) == [(F, ("a",)), (F, ('f"{b}"',)), (F, ("b",)), (C, ("int",))]


def test_an_unterminated_fstring_runs_to_the_end_of_the_line():
    line = one("f'{a\n")
    assert line.fToks == ("<errortoken> f'{a\n",) and line.fTokTypes == (ERRORTOKEN,)
    e, = line.GetExpLogicals()
    assert (e.fToks, e.fLineText, e.fEndPosition, e.fLineCount) == (("a",), "   a\n", (1, 0), 1)


def assert_rows_within(line):
    """Every token row of the line is one of its rows, and every expression line of it
    (to any depth) lies within its rows."""
    assert line.fLineCount >= 1
    assert all(0 <= row < line.fLineCount for row, _ in line.fPositions), line.fPositions
    for e in line.GetExpLogicals():
        assert line.fFirstLine <= e.fFirstLine
        assert e.fFirstLine + e.fLineCount <= line.fFirstLine + line.fLineCount, e.fToks
        assert_rows_within(e)


@pytest.mark.parametrize("src, fields", [
    # The text, then for each expression line its first row within the line and its
    # number of rows.
    ("f'{a\n", [(0, 1)]),
    ("f'{a", [(0, 1)]),
    ("f'{a\r\n", [(0, 1)]),
    ("f'{\x1b\n", [(0, 1)]),
    ("f'{\x1b", [(0, 1)]),
    ("f'{b\x1bc}'\n", [(0, 1)]),
    ("f'{\n", [(0, 1)]),
    ("f'{a!r\n", [(0, 1)]),
    ("f'{a:{b\n", [(0, 1), (0, 1)]),
    ("f'{f\"{a\n", [(0, 1), (0, 1)]),
    ("f'{f\"{\x1b\n", [(0, 1), (0, 1)]),
    ("x = (f'{a\n\n", [(0, 2)]),
    ("f'''{a\nb\n", [(0, 2)]),
    ("f'''x\n{a\n", [(1, 1)]),
    ("f'''{\n\na\n", [(0, 3)]),
    ("f'\r{a\n", [(0, 1)]),
    ("f'\r{\x7f", [(0, 1)]),
])
def test_an_unterminated_field_stays_within_its_line(src, fields):
    line = one(src, 5)
    assert [(e.fFirstLine - 5, e.fLineCount) for e in line.GetExpLogicals()] == fields
    assert_rows_within(line)


@pytest.mark.parametrize("src, joined, field_text", [
    # A lone carriage return is a character of its row, as the tokenizer has it.
    ("x = f'a\r{b}'\n", "f'a\r{b}'", spaces(9) + "b"),
    ("x = f'''a\r{b}'''\n", "f'''a\r{b}'''", spaces(11) + "b"),
    ("x = f'{\rb}'\n", "f'{\rb}'", spaces(8) + "b"),
])
def test_a_lone_carriage_return_does_not_end_a_row(src, joined, field_text):
    line = one(src)
    e, = line.GetExpLogicals()
    assert (line.fToks[2], e.fLineText, e.fLineCount) == (joined, field_text, 1)
    assert builder_for(src)._GetBytesForRow(0) == src.encode()


@pytest.mark.parametrize("src, toks, positions, text", [
    ("x: 'int\rstr' = 1\n", ("int", "str"), ((0, 4), (0, 8)), spaces(4) + "int\rstr"),
    ("x: 'A\r' 'B' = 1\n", ("A", "B"), ((0, 4), (0, 8)), spaces(4) + "A\r  B"),
    ("x: 'A\r''B'\n", ("A", "B"), ((0, 4), (0, 7)), spaces(4) + "A\r B"),
])
def test_a_lone_carriage_return_in_a_hint_does_not_end_a_row(src, toks, positions, text):
    line = one(src)
    e, = line.GetExpLogicals()
    assert (e.fType, e.fToks, e.fPositions, e.fLineText, e.fLineCount) == \
        (S, toks, positions, text, 1)
    assert_rows_within(line)


def test_an_error_token_closes_its_field_and_ends_the_search():
    toks = ["f'", "{", "b", "<errortoken> $", "c", "}", "{", "d", "}", "'"]
    ttypes = [FSTART, 26, NAME, ERRORTOKEN, NAME, 27, 26, NAME, 27, FEND]
    cols = [0, 2, 3, 5, 7, 8, 9, 10, 11, 12]
    line = sl.CreateLogical(0, 1, 1, toks, ttypes, [(0, c) for c in cols], 0, 0, 0,
                            "f'{b $ c}{d}'")
    assert line.fToks == ("f'{b $ c}{d}'",)
    assert [e.fToks for e in line.GetExpLogicals()] == [("b", "<errortoken> $")]


@pytest.mark.parametrize("fstring, fields", [
    ("f'{{x}}'", []),
    ("f'abc'", []),
    ("f'{x}'", [("x",)]),
    ("f'{x!r}'", [("x",)]),
    ("f'{x=}'", [("x",)]),
    ("f'{x = }'", [("x",)]),
    ("f'{x=!r:>10}'", [("x",)]),
    ("f'{x:>10}'", [("x",)]),
    ("f'{x:}'", [("x",)]),
    ("f'{a[1:2]}'", [("a", "[", "1", ":", "2", "]")]),
    ("f'{d[0]:{w}}'", [("d", "[", "0", "]"), ("w",)]),
    ("f'{ {1: 2}[1] }'", [("{", "1", ":", "2", "}", "[", "1", "]")]),
    ("f'{x:{w}.{p}}'", [("x",), ("w",), ("p",)]),
    ("f'{a != b}'", [("a", "!=", "b")]),
    ("f'{a}{b}'", [("a",), ("b",)]),
    ("f'{}'", [()]),
    ("f'{!r}'", [()]),
])
def test_field_expressions(fstring, fields):
    line = one(f"v = {fstring}\n")
    assert line.fToks == ("v", "=", fstring)
    lines = line.GetExpLogicals()
    assert [e.fToks for e in lines] == fields
    info = line._fEmbeddedExpInfo
    assert info.fAllToks[2] == fstring[:2]
    if fields and fields[0] in (("x",), ()):
        # The expression ends where the token after it starts.
        first = lines[0]
        after = info.fAllToks.index("{") + 1 + len(first.fToks)
        assert first.fEndPosition == info.fAllPositions[after]


def test_an_empty_field():
    e, = one("v = f'{}'\n").GetExpLogicals()
    assert (e.fLineText, e.fPositions, e.fLineCount, e.fEndPosition) == ("", (), 1, (0, 7))


def test_two_fstrings_keep_every_part():
    line = one("x = f'{a}' + f'b'\n")
    assert line.fToks == ("x", "=", "f'{a}'", "+", "f'b'")
    assert line._fEmbeddedExpInfo.fAllToks == ("x", "=", "f'", "{", "a", "}", "'", "+", "f'",
                                               "b", "'")


# ---------------------------------------------------------------------------
# Type hints.

@pytest.mark.parametrize("src, expected", [
    ("x: 'int' = 0", [(S, ("int",))]),
    ("x = 'int'", []),
    ("d = {'k': 'v'}", []),
    ("f = lambda x: 's'", [(S, ("s",))]),
    ("def f(a: 'A', b: List['B'] = None) -> 'C': pass", [(S, ("A",)), (S, ("B",)), (S, ("C",))]),
    ("def f(a='x'): pass", []),
    ("class C[T: 'int']: pass", [(S, ("int",))]),
    ("class C(Base['x']): pass", []),
    ("type A = 'int'", [(S, ("int",))]),
    ("type A[T: 'B'] = int", []),
    ("type A[T: list['B']] = int", [(S, ("B",))]),
    ("x: Literal['a', 'b'] = 'a'", []),
    ("x: Literal ['a']", []),
    ("x: Annotated['int', 'doc']", [(S, ("int",))]),
    ("x: Annotated['int', 'doc', 'more']", [(S, ("int",))]),
    ("x: Annotated[Dict['k', int], 'doc']", [(S, ("k",))]),
    ("x: 'int' | 'None'", [(S, ("int",)), (S, ("None",))]),
    ("x: 'List' '[int]' = []", [(S, ("List", "[", "int", "]"))]),
    ("x: 'a' 'b' 'c' = 1", [(S, ("a", "b", "c"))]),
    ("x: \"Dict['a', int]\"", [(S, ("Dict", "[", "'a'", ",", "int", "]"))]),
    ("def f(a:  # c\n        'int'): pass", [(S, ("int",))]),
    ("x: \\\n    'int' = 0", [(S, ("int",))]),
    ("print('x')", []),
    ("x = 1  # type: int", [(C, ("int",))]),
    ("x = 1  # type: ignore", [(C, ("ignore",))]),
    ("x = 1  # note type: int", []),
    ("x = 1  # Type: int", []),
    ("f(a,  # type: int\n  b)  # type: str", [(C, ("int",)), (C, ("str",))]),
    ("def f(a):  # type: (int) -> str", [(C, ("(", "int", ")", "->", "str"))]),
])
def test_type_hint_lines(src, expected):
    line = one(src + "\n")
    assert [(e.fType, e.fToks) for e in line.GetExpLogicals()] == expected
    assert (line._fEmbeddedExpInfo is None) == (not expected)


@pytest.mark.parametrize("ltype, hint", [
    ("kAssignment", True), ("kUnknown", True), ("kTypeStatement", True),
    ("kFunctionDef", False), ("kClassDef", False), ("kPass", False), ("kFstringFieldExp", False),
    ("kCommentedTypeHint", False), ("kStringifiedTypeHint", False),
])
def test_the_kind_decides_whether_an_annotation_is_a_hint(ltype, hint):
    b = builder_of(["x", ":", "'int'"], getattr(sl, ltype))
    assert b._InTypeHint(2, 0, 0, 0) is hint
    assert len(b._fExpLogicals or ()) == hint


@pytest.mark.parametrize("toks, ltype, args, hint", [
    (["'doc'"], "kAssignment", (0, 0, 0, 0), False),
    # A parameter annotation's colon stands at depth 1.
    (["def", "f", "(", "a", ":", "'A'", ")"], "kFunctionDef", (5, 0, 0, 1), True),
    (["def", "f", "(", "a", ":", "'A'", ")"], "kFunctionDef", (5, 0, 0, 0), False),
    (["def", "f", "(", ")", "->", "'C'", ":"], "kFunctionDef", (5, 0, 0, 0), True),
    (["def", "f", "[", "T", ":", "'int'", "]"], "kFunctionDef", (5, 1, 0, 0), True),
    (["class", "C", "[", "T", ":", "'int'", "]"], "kClassDef", (5, 1, 0, 0), True),
    (["class", "C", "[", "T", ":", "'int'", "]"], "kClassDef", (5, 0, 0, 1), False),
    (["class", "C", "(", "Base", "[", "'x'", "]", ")"], "kClassDef", (5, 1, 0, 1), False),
    (["type", "A", "=", "'int'"], "kTypeStatement", (3, 0, 0, 0), True),
    (["type", "A", "[", "T", ":", "'B'", "]", "=", "int"], "kTypeStatement", (5, 1, 0, 0), False),
    (["type", "A", "[", "T", ":", "list", "[", "'B'", "]", "]", "=", "int"], "kTypeStatement",
     (7, 2, 0, 0), True),
    (["d", "=", "{", "'k'", ":", "'v'", "}"], "kAssignment", (5, 0, 1, 0), False),
    (["x", ":", "(", "'a'", ")"], "kAssignment", (3, 0, 0, 1), True),
    (["x", ":", "(", "'a'", ")"], "kAssignment", (3, 0, 0, 0), False),
])
def test_the_depth_decides_which_colon_begins_a_hint(toks, ltype, args, hint):
    assert builder_of(toks, getattr(sl, ltype))._InTypeHint(*args) is hint


@pytest.mark.parametrize("toks, args, found", [
    (["def", "f", "(", "a", ":", "List", "[", "'B'", "]", ")"], (7, 2, 1, False), 4),
    (["def", "f", "(", "a", ":", "List", "[", "'B'", "]", ")"], (7, 2, 0, False), -1),
    (["def", "f", "(", "a", ":", "List", "[", "'B'", "]", ")"], (7, 1, 1, False), -1),
    (["def", "f", "(", ")", "->", "'C'", ":"], (5, 0, 1, True), 4),
    (["def", "f", "(", ")", "->", "'C'", ":"], (5, 0, 1, False), -1),
    (["x", ":", "int", "|", "'None'"], (4, 0, 0, False), 1),
    (["d", "[", "0", "]", ":", "'int'"], (5, 0, 0, False), -1),
    (["x", "=", "'v'"], (2, 0, 0, False), -1),
    (["f", "(", "a", "=", "[", "'v'", "]", ")"], (5, 2, 1, False), -1),
    (["x", ":", "\\", "# c", "'a'"], (4, 0, 0, False), 1),
    (["x", ":"], (2, 0, 0, False), -1),
])
def test_scanning_back_for_the_hint_prefix(toks, args, found):
    assert builder_of(toks)._ScanBackForHintPrefixToken(*args) == found


def scan_back(toks, token_i, nesting, colon_level, arrow):
    """The backward scan as a plain walk: the hint's ":" (after a name) or "->", else -1."""
    prev = token_i - 1
    while prev >= 0 and (toks[prev] == "\\" or toks[prev].startswith("#")):
        prev -= 1
    if prev < 0 or toks[prev] not in (":", ",", "[", "(", "{", "|", "->"):
        return -1
    level = nesting
    for j in range(token_i - 1, max(1, token_i - 500) - 1, -1):
        t = toks[j]
        level -= {"(": 1, "[": 1, "{": 1, ")": -1, "]": -1, "}": -1}.get(t, 0)
        if level == colon_level and t == ":":
            return j if qg.GetTokenType(toks[j - 1]) == NAME else -1
        if level == 0 and ((arrow and t == "->") or t == "="):
            return j if t == "->" else -1
    return -1


@pytest.mark.parametrize("seed", range(6))
def test_the_backward_scan_agrees_with_a_plain_walk(seed):
    import random
    rnd = random.Random(seed)
    alphabet = ["a", "1", ":", "=", "->", ",", "(", ")", "[", "]", "{", "}", "|", "'s'", "\\"]
    for _ in range(60):
        toks = [rnd.choice(alphabet) for _ in range(rnd.randrange(2, 40 if seed else 700))]
        b = builder_of(toks)
        for _ in range(20):
            args = (rnd.randrange(len(toks)), rnd.randrange(-2, 4), rnd.randrange(0, 3),
                    rnd.random() < 0.5)
            assert b._ScanBackForHintPrefixToken(*args) == scan_back(b.fToks, *args), (toks, args)


@pytest.mark.parametrize("pairs, hints", [(249, 1), (250, 0)])
def test_the_backward_scan_stops_after_500_tokens(pairs, hints):
    # The string is token 3 + 2 * pairs; the annotation's colon is token 1.
    line = one("x: [" + "1, " * pairs + "'int']\n")
    assert len(line.GetExpLogicals()) == hints


@pytest.mark.parametrize("ending", ["\n", "\r\n"])
def test_adjacent_literals_on_later_rows_keep_the_source_layout(ending):
    e, = one(f"x: ('List'{ending}    '[int]') = []{ending}").GetExpLogicals()
    assert e.fLineText == spaces(5) + "List" + ending + spaces(4) + "[int]"
    assert (e.fToks, e.fPositions) == (("List", "[", "int", "]"), ((0, 5), (1, 4), (1, 5), (1, 8)))
    assert (e.fFirstLine, e.fFirstCol, e.fLineCount, e.fEndPosition) == (0, 5, 1, (1, 9))


def test_adjacent_literals_on_one_row():
    e, = one("x: 'List' '[int]' = []\n").GetExpLogicals()
    assert e.fLineText == spaces(4) + "List  [int]"


def test_a_literal_that_follows_too_closely_fails_the_assertion():
    # The second literal is placed inside the first one's text.
    with pytest.raises(AssertionError):
        sl.CreateLogical(0, 1, 1, ["x", ":", "'a'", "'b'"], [NAME, 11, STRING, STRING],
                         [(0, 0), (0, 1), (0, 3), (0, 4)], 0, 0, 0, "x: 'a''b'")


def test_a_type_comment_line():
    e, = one("x = 1  # type: int\n", 3).GetExpLogicals()
    assert (e.fType, e.fFirstLine, e.fFirstCol, e.fLineText, e.fToks, e.fPositions,
            e.fEndPosition, e.fLineCount) == \
        (C, 3, 14, spaces(14) + " int\n", ("int",), ((0, 15),), (1, 0), 1)


def test_a_hint_behind_multi_byte_characters():
    # One space stands for "é", so the columns are one less than in the source row.
    e, = one("é = 1  # type: int\n").GetExpLogicals()
    assert (e.fFirstCol, e.fLineText, e.fPositions) == (15, spaces(14) + " int\n", ((0, 15),))


@pytest.mark.parametrize("s, offset", [
    ("#type:int", 6), ("# type: List[int]", 7), ("#\t type: x", 8),
    ("# type: (int, str) -> bool", 7),
    ("# type:", 7), ("# Type: int", -1), ("# type : int", -1), ("## type: int", -1),
    ("# see type: int", -1), ("# typo type: int", -1), ("type: int", -1), ("", -1), (None, -1),
])
def test_type_comment_offset(s, offset):
    assert _CStmtLineBuilder._FindCommentedTypeHintOffset(s) == offset


# ---------------------------------------------------------------------------
# Expression lines from text.

@pytest.fixture
def at_line_5():
    return builder_for("abcdefghijklmnopqrstuvwxyz = 1\n", first_lineno=5)


def from_text(b, text, col=16, ltype=C):
    return b._CreateExpLogicalFromText(text, ltype, 5, col)


def test_the_worked_example_of_a_line_from_text(at_line_5):
    e = from_text(at_line_5, "List[int]")
    assert (e.fLineText, e.fToks, e.fPositions, e.fEndPosition) == \
        (spaces(16) + "List[int]", ("List", "[", "int", "]"),
         ((0, 16), (0, 20), (0, 21), (0, 24)), (0, 25))
    assert (e.fType, e.fFirstLine, e.fFirstCol, e.fLineCount, e.fIndentLevel) == (C, 5, 16, 1, 0)


@pytest.mark.parametrize("text, toks, positions, end", [
    ("a\nb", ("a", "b"), ((0, 16), (1, 0)), (1, 1)),
    ("a\r\n b", ("a", "b"), ((0, 16), (1, 1)), (1, 2)),
    ("int  # c", ("int",), ((0, 16),), (0, 24)),
    # A comment's line break ends its row like any other.
    ("a  # c\nb", ("a", "b"), ((0, 16), (1, 0)), (1, 1)),
    # So does one inside a string of several rows.
    ("'''a\nb''' | c", ("'''a\nb'''", "|", "c"), ((0, 16), (1, 5), (1, 7)), (1, 8)),
    ("", (), (), (0, 16)),
])
def test_lines_from_text(at_line_5, text, toks, positions, end):
    e = from_text(at_line_5, text)
    assert (e.fToks, e.fPositions, e.fEndPosition, e.fLineCount) == (toks, positions, end, 1)


def test_a_line_from_text_classifies_itself_and_joins_its_fstrings(at_line_5):
    assert from_text(at_line_5, "x = 1", ltype=None).fType is sl.kAssignment
    e = from_text(at_line_5, "f'{a}'", col=0)
    assert e.fToks == ("f'{a}'",)
    assert [(x.fToks, x.fFirstCol) for x in e.GetExpLogicals()] == [(("a",), 3)]


@pytest.mark.parametrize("args, exc, message", [
    ((b"x", C, 5, 0), TypeError, "Argument 'text' has incorrect type (expected str, got bytes)"),
    (("x", 1, 5, 0), TypeError, "Argument 'ltype' has incorrect type (expected str, got int)"),
    ((None, C, 5, 0), TypeError, 'can only concatenate str (not "NoneType") to str'),
    (("x", C, 8, 0), IndexError, "list index out of range"),
    (("x", C, "5", 0), TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_line_from_text_errors(at_line_5, args, exc, message):
    with pytest.raises(exc) as info:
        at_line_5._CreateExpLogicalFromText(*args)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The builder's other operations.

@pytest.fixture
def crlf():
    return builder_for("a = (1,\r\n  'é')\r\n")


def test_rows_of_the_line_text(crlf):
    assert crlf.fListOfBytesForLineText is None
    assert crlf._GetBytesForRow(0) == b"a = (1,\r\n"
    assert crlf.fListOfBytesForLineText == [b"a = (1,\r\n", "  'é')\r\n".encode()]
    assert crlf._GetBytesForRow(-1) == "  'é')\r\n".encode()
    with pytest.raises(IndexError, match="^list index out of range$"):
        crlf._GetBytesForRow(2)


@pytest.mark.parametrize("row, col, n", [(0, 4, 4), (1, 5, 4), (1, 3, 3), (1, 99, 8), (1, -3, 5)])
def test_space_prefix(crlf, row, col, n):
    assert crlf._GetSpacePrefix(row, col) == spaces(n)


@pytest.mark.parametrize("start_i, end_i, text", [
    (2, 6, "(1,\r\n  'é'"),
    (0, 1, "a"),
    (5, 6, "'é'"),
    (2, 7, "(1,\r\n  'é')\r\n"),
    (3, 99, "1,\r\n  'é')\r\n"),
])
def test_source_text_of_tokens(crlf, start_i, end_i, text):
    assert crlf._GetOrigStrForTokens(start_i, end_i) == text


def test_a_token_with_line_breaks_ends_on_its_last_row():
    b = builder_for("x = '''a\nbc''' + y\n")
    assert b.fToks[2] == "'''a\nbc'''"
    assert b._GetOrigStrForTokens(2, 3) == "'''a\nbc'''"


def test_rows_need_a_line_text():
    b = _CStmtLineBuilder()
    b.CreateLogical(0, 1, 1, ["x"], [NAME], [(0, 0)], 0, 0, 0, None)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'splitlines'$"):
        b._GetBytesForRow(0)
    with pytest.raises(AttributeError):
        sl.CreateLogical(0, 1, 1, ["f'", "{", "a", "}", "'"], [FSTART, 26, NAME, 27, FEND],
                         [(0, 0), (0, 2), (0, 3), (0, 4), (0, 5)], 0, 0, 0, None)


@pytest.mark.parametrize("types, start, end", [
    ([FSTART, FMIDDLE, FEND], 0, 2),
    ([FSTART, 26, FSTART, FEND, 27, FEND], 0, 5),
    ([FSTART, 26, FSTART, FEND, 27, FEND], 2, 3),
    ((FSTART, 26, NAME), 0, -1),
    ([FEND, FSTART, FEND], 1, 2),
])
def test_the_end_of_an_fstring(types, start, end):
    assert _CStmtLineBuilder._FindFstringEnd(types, start) == end


def test_copy_before_change():
    b = builder_of(["x", "=", "1"])
    toks = b.fToks
    assert toks is b.fOrigToks and b.fTokTypes is b.fOrigTokTypes
    b._PrepForListChanges()
    assert b.fToks == toks and b.fToks is not toks and b.fOrigToks is toks
    assert b.fPositions is not b.fOrigPositions
    fresh = b.fToks
    b._PrepForListChanges()
    assert b.fToks is fresh


def test_adding_expression_lines():
    b = builder_of(["x"])
    b._AddToExpLogicals(None)
    assert b._fExpLogicals is None
    b._AddToExpLogicals([])
    assert b._fExpLogicals == []
    outer = one(NESTED)
    field, inner = outer.GetExpLogicals()
    b._AddToExpLogicals([outer, field])
    assert b._fExpLogicals == [outer, field, inner, field, inner]


def test_the_fields_of_a_token_range():
    # The f-string start is given another type, so that the parts stay unjoined.
    (args,) = tokenizer_args("s = f'a{x!r:>{w}}b'\n", 10)
    ttypes = list(args[4])
    ttypes[2] = NAME
    b = _CStmtLineBuilder()
    b.CreateLogical(*args[:4], ttypes, *args[5:])
    assert len(b.fToks) == 16
    assert [e.fToks for e in b._FindFstringFields(3, 15)] == [("x",), ("w",)]
    assert [e.fToks for e in b._FindFromSingleFstringField(5, 13)] == [("x",), ("w",)]
    assert [e.fToks for e in b._FindFromSingleFstringField(9, 13)] == [(">", "{", "w", "}")]
    e, = b._FindFromSingleFstringField(0, 2)
    assert (e.fFirstLine, e.fFirstCol, e.fToks, e.fEndPosition) == (10, 0, ("s",), (0, 2))


@pytest.mark.parametrize("call, exc, message", [
    (lambda b: b._AddToExpLogicals((1,)), TypeError,
     "Argument 'to_add_list' has incorrect type (expected list, got tuple)"),
    (lambda b: b._FindCommentedTypeHintOffset(b"#"), TypeError,
     "Argument 's' has incorrect type (expected str, got bytes)"),
    (lambda b: b._InTypeHint(1, 0, 0), TypeError,
     "_InTypeHint() takes exactly 4 positional arguments (3 given)"),
    (lambda b: b._GetSpacePrefix(0, "1"), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda b: b._FindFstringFields(0, 9), IndexError, "list index out of range"),
    (lambda b: b._ScanBackForHintPrefixToken(9, 0, 0, False), IndexError,
     "list index out of range"),
    (lambda b: b._FindAllExpLogicals(1), TypeError,
     "_FindAllExpLogicals() takes no arguments (1 given)"),
    (lambda b: _CStmtLineBuilder._FindFstringEnd(None, 0), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda b: _CStmtLineBuilder()._FindAllExpLogicals(), TypeError,
     "object of type 'NoneType' has no len()"),
])
def test_builder_operation_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(builder_of(["x", "=", "1"]))
    assert str(info.value) == message


def test_a_cycle_through_a_builder_is_collected():
    class Holder:
        def GetExpLogicals(self):
            return ()

    b, holder = _CStmtLineBuilder(), Holder()
    holder.builder = b
    b._AddToExpLogicals([holder])
    alive = weakref.ref(holder)
    del b, holder
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# Word lists.

def words(line, include=True):
    return tuple(line._GetWords(include))


@pytest.mark.parametrize("src, code, strings, comments", [
    ("def f(): pass", ["def", "f", "pass"], [], []),
    ("x = 2.5", ["x"], [], []),
    ("x = 'hello world'", ["x"], ["hello", "world"], []),
    ("x = rb'hello world'", ["x"], ["hello", "world"], []),
    ("x = f\"ab {y}\"", ["x", "y"], ["ab"], []),
    ("x = 1  # note: x", ["x"], [], ["note", "x"]),
    ("##x", [], [], ["x"]),
    ("x = 1  # type: int", ["x", "int"], [], ["type", "int"]),
    ("x: 'List[a_b]'", ["x", "List", "a_b"], ["List", "a_b"], []),
])
def test_the_words_of_a_line(src, code, strings, comments):
    assert words(one(src + "\n")) == (code, strings, comments)


def test_words_without_the_hint_lines():
    assert words(one("x = 1  # type: int\n"), False) == (["x"], [], ["type", "int"])


def test_an_unterminated_literal_has_words():
    line = CStmtLine(0, 1, 1, ["'abc def"], [STRING], [(0, 0)], 0, 0, 0, "'abc def")
    assert words(line) == ([], ["abc", "def"], [])


def test_counting_a_line_in_and_out_again():
    line = one("x = x  # x y\n")
    code, strs, comments = {"x": 3, "z": 1}, {}, {"y": -1}
    before = (dict(code), dict(strs), dict(comments))
    assert line.UpdateWordDicts(1, code, strs, comments) is None
    assert (code, strs, comments) == ({"x": 5, "z": 1}, {}, {"x": 1})
    line.UpdateWordDicts(-1, code, strs, comments)
    assert (code, strs, comments) == before


@pytest.mark.parametrize("diff, words_, start, end", [
    (1, ["a", "a"], {}, {"a": 2}),
    (0, ["a"], {}, {}),
    (-1, ["a"], {}, {"a": -1}),
    (-1, ["a", "b"], {"a": 1, "b": 2}, {"b": 1}),
])
def test_single_word_dict(diff, words_, start, end):
    one("x\n")._UpdateSingleWordDict(diff, words_, start)
    assert start == end


def test_a_missing_dictionary_is_accepted_without_words():
    line = one("x = 1\n")
    code = {}
    line.UpdateWordDicts(1, code, None, None)
    assert code == {"x": 1}
    line._UpdateSingleWordDict(1, [], None)


@pytest.mark.parametrize("call, exc, message", [
    (lambda L: L._UpdateSingleWordDict(1, None, {}), TypeError,
     "'NoneType' object is not iterable"),
    (lambda L: L._UpdateSingleWordDict(1, ["a"], None), AttributeError,
     "'NoneType' object has no attribute 'get'"),
    (lambda L: L._UpdateSingleWordDict(1, ["a"], {"a": "1"}), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda L: L._UpdateSingleWordDict(1, ("a",), {}), TypeError,
     "Argument 'word_list' has incorrect type (expected list, got tuple)"),
    (lambda L: L._UpdateSingleWordDict(1, [], []), TypeError,
     "Argument 'word_dict' has incorrect type (expected dict, got list)"),
    (lambda L: L.UpdateWordDicts(1, [], {}, {}), TypeError,
     "Argument 'code_word_dict' has incorrect type (expected dict, got list)"),
    (lambda L: L.UpdateWordDicts("1", {}, {}, {}), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda L: L._GetWords(), TypeError,
     "_GetWords() takes exactly 1 positional argument (0 given)"),
    (lambda L: CStmtLine(0, 1, 1, [None], [NAME], [(0, 0)], 0, 0, 0, "")._GetWords(True),
     TypeError, "Expected str, got NoneType"),
])
def test_word_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(one("x = 'a'\n"))
    assert str(info.value) == message


def test_a_failing_dictionary_leaves_the_earlier_ones_counted():
    code = {}
    with pytest.raises(AttributeError):
        one("x = 'a'\n").UpdateWordDicts(1, code, None, {})
    assert code == {"x": 1}


# ---------------------------------------------------------------------------
# Reading text into logical lines.

def test_reading_a_small_module():
    src = "import os\n\n# note\nclass C:\n    def f(self, a: 'int'):\n        return (a +\n" \
          "                1)\n"
    lines = sl.LogicalsForText(src, 10)
    assert [(L.fType, L.fFirstLine, L.fLineCount, L.fIndentLevel) for L in lines] == [
        (sl.kImport, 10, 1, 0), (sl.kComment, 12, 1, 0), (sl.kClassDef, 13, 1, 0),
        (sl.kFunctionDef, 14, 1, 4), (sl.kReturn, 15, 2, 8)]
    assert lines[-1].fPositions[-2:] == ((1, 16), (1, 17))
    assert lines[3].GetExpLogicals()[0].fFirstLine == 14


@pytest.mark.parametrize("text, count, single", [
    ("", 0, False),
    (None, 0, False),
    ("x = 1\n", 1, True),
    ("x = 1", 1, True),
    ("x = 1\ny = 2\n", 2, False),
    ("x = (1,\n     2)\n", 1, True),
    ("# only a comment\n", 1, True),
    ("\n\n   \n", 0, False),
    ("x = 1\x00\n", 0, False),
    ("x = 1\ny = \x00\n", 0, False),
])
def test_lines_for_text(text, count, single):
    lines = sl.LogicalsForText(text)
    assert type(lines) is list and len(lines) == count
    assert all(type(L) is CStmtLine for L in lines)
    only = sl.SingleLogicalForText(text)
    if single:
        assert type(only) is CStmtLine and only.fToks == lines[0].fToks
    else:
        assert only is None


def test_the_first_line_number_moves_every_line():
    lines = sl.LogicalsForText("x = (1,\n  2)\ny = 3\n", first_lineno=10)
    assert [(L.fFirstLine, L.fPositions) for L in lines] == [
        (10, ((0, 0), (0, 2), (0, 4), (0, 5), (0, 6), (1, 2), (1, 3))),
        (12, ((0, 0), (0, 2), (0, 4)))]
    assert sl.SingleLogicalForText("x\n", 4).fFirstLine == 4


@pytest.mark.parametrize("fn", [sl.LogicalsForText, sl.SingleLogicalForText])
@pytest.mark.parametrize("args, kw, exc, message", [
    ((b"x",), {}, TypeError, "Argument 'text' has incorrect type (expected str, got bytes)"),
    (("x", "1"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    (("x", 0, 1), {}, TypeError, "{}() takes at most 2 positional arguments (3 given)"),
    ((), {}, TypeError, "{}() takes at least 1 positional argument (0 given)"),
    ((), {"first_lineno": 1}, TypeError, "{}() missing required argument 'text' (pos 1)"),
    (("x", 2**31), {}, OverflowError, "signed integer is greater than maximum"),
    ((None, 2**31), {}, OverflowError, "signed integer is greater than maximum"),
])
def test_reader_errors(fn, args, kw, exc, message):
    with pytest.raises(exc) as info:
        fn(*args, **kw)
    assert str(info.value) == message.format(fn.__name__)


@pytest.mark.parametrize("exc, result", [(ZeroDivisionError, ZeroDivisionError), (ValueError, [])])
def test_a_failing_creation_propagates_unless_it_is_a_value_error(exc, result):
    def create(*args):
        raise exc("from the creation")

    sl._stmtline.SetLogicalCreateFunction(create)
    try:
        if result == []:
            assert sl.LogicalsForText("x\n") == []
        else:
            with pytest.raises(result):
                sl.LogicalsForText("x\n")
    finally:
        sl._stmtline.SetLogicalCreateFunction(sl.CreateLogical)


STDLIB = pathlib.Path("/usr/lib/python3.14")


@pytest.mark.skipif(not STDLIB.is_dir(), reason="needs the standard library sources")
def test_the_standard_library_reads_into_ordered_lines():
    files = 0
    for path in sorted(STDLIB.rglob("*.py")):
        data = path.read_bytes()
        try:
            text = data.decode()
        except UnicodeDecodeError:
            continue
        files += 1
        rows = len(io.BytesIO(data).readlines())
        end = 0
        for line in sl.LogicalsForText(text):
            assert line.fFirstLine >= end and line.fLineCount >= 1, (path, line.fFirstLine)
            end = line.fFirstLine + line.fLineCount
            assert end <= rows, (path, line.fFirstLine)
            for e in line.GetExpLogicals():
                assert line.fFirstLine <= e.fFirstLine < end, (path, e.fFirstLine)
    assert files > 100


# The lines the tokenizer hands over as plain data, while CreateLogical is its creation
# function, are the lines that CreateLogical makes from the values of the call protocol.

LINE_FIELDS = ["fType", "fToks", "fTokTypes", "fPositions", "fIndentLevel", "fFirstLine",
               "fLineCount", "fSpacesInIndent", "fTabsInIndent", "fIncomplete", "fLineText",
               "fLocalScopeName", "fScopeName", "fEndPosition", "fFirstCol", "fParsed"]


def described(line):
    """Every field of a line and of its expression lines; whether its short tokens as
    received are the interned objects."""
    info = line._fEmbeddedExpInfo
    received = info.fAllToks if info else line.fToks
    return ([getattr(line, f) for f in LINE_FIELDS],
            [t is sys.intern(t) for t in received if len(t) < 40],
            info and (info.fAllToks, info.fAllTokTypes, info.fAllPositions,
                      [described(e) for e in info.fExpLogicals]))


def through_the_call_protocol(fn, *args):
    sl._stmtline.SetLogicalCreateFunction(lambda *a: sl.CreateLogical(*a))
    try:
        return fn(*args)
    finally:
        sl._stmtline.SetLogicalCreateFunction(sl.CreateLogical)


HANDED_OVER = [
    "",
    "x = 1\n\n# c\n  \t y = (a,\n  b) \\\n + c\n",
    "def f(a: 'A', *, b: Literal['x'] = 'y') -> 'C':  # type: (A) -> C\n    return a\n",
    "x: 'List' '[int]' = f'a{b!r:>{w}}c{f\"{d}\"}'  # type: int\n",
    "s = f'''{\n  a}''' + f'{z\n",
    "caf\u00e9 = '\u00fcber' + \"\u2603\" * 3  # \u00e9t\u00e9\n" + "\u00e9" * 45 + " = 1\n",
    "x = $ ? \u2603\n'unclosed\n\"\"\"never\nclosed",
    "if a:\n    pass\nelse:\n  for x in y: print(x <> 2, 'long ' * 40)\n",
    "a = [\n" + "".join(f"  'item{i}',  # {i}\n" for i in range(600)) + "]\n",
    "x = (\n1\nfor y in z\n",
    "@dec\nclass C[T: 'B'](Base):\n  type X[U: 'V'] = 'W'\n",
    "x = 'a' + f('b')\nprint('c', {'d': 'e'})\nd['k']: 'T' = 'v'\nlambda: 'z'\n",
    "async def f(): pass\nclass \\\n  C: pass\ndef (x): 1\ntype X = int\ntype = 5\n"
    "match x:\n case 1: pass\n'a' 'b'\n'a' + b\n\u00e9 = 1\nx == 1\na[b] = c\nf(a=1)\n"
    "async with a: pass\nx <> y\n\\\n\ndef \u00e9(): pass\nreturn\n",
    # Lines handed back from an open line, whose strings and comments are read again.
    "x = (1,\ndef f(a: 'A') -> f'{b}':  # type: (A) -> B\n    pass\nz = ['s',\n"
    "class C[T: 'U']: pass\n",
    # Texts ending inside a hint's string, the line's only string.
    "x: 'abc",
    "def f(a: '''x",
]


@pytest.mark.parametrize("text", [
    "a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "\u00e9", "a\u00e9", "abc\u00e9",
    "abcd\u00e9", "abcde\u00e9", "abcdef\u00e9", "\u4e2d", "a\u4e2db", "'\u00e9'", "'ab\u00e9'",
])
def test_short_texts_handed_over_as_data_are_those_of_the_call_protocol(text):
    src = f"{text} = {text} + x\n"
    direct = sl.LogicalsForText(src)
    assert direct[0].fToks[0] == text
    called = through_the_call_protocol(sl.LogicalsForText, src)
    assert [described(x) for x in direct] == [described(x) for x in called]


@pytest.mark.parametrize("src", [
    "x: 'int' = 1\n", "x : \\\n 'int'\n", "d = {1: 'a'}\n", "x = a[1:'b']\n", "(y := 'a')\n",
    "f(x=lambda: 'z')\n", "x = 'a' if b else 'c'\n", "x: int = 'a'  # type: str\n",
    "def f(a) -> 'R': pass\n", "for x in y: 'doc'\n", "x: f'{a}' = 'b'\n",
])
def test_strings_behind_colons_handed_over_as_data_are_those_of_the_call_protocol(src):
    direct = sl.LogicalsForText(src)
    called = through_the_call_protocol(sl.LogicalsForText, src)
    assert [described(x) for x in direct] == [described(x) for x in called]


# First words of a keyword's length and first letter, which only its other letters tell
# from it.
@pytest.mark.parametrize("word", [
    "clash", "dex", "is", "elsa", "whale", "fox", "past", "rains", "brave", "tag", "excess",
    "finales", "retain", "impose", "assume", "frog", "prick", "dev", "else_", "elks",
    "contains", "wish", "aside", "mitch", "cash", "tape", "__", "i", "classy", "define",
])
def test_near_keywords_handed_over_as_data_are_those_of_the_call_protocol(word):
    src = f"{word} = 1\n{word} x\nasync {word}\nasync \\\n {word} = 2\n"
    direct = sl.LogicalsForText(src)
    assert [x.fType for x in direct] == [sl.kAssignment, sl.kUnknown, sl.kUnknown,
                                         sl.kAssignment]
    called = through_the_call_protocol(sl.LogicalsForText, src)
    assert [described(x) for x in direct] == [described(x) for x in called]


@pytest.mark.parametrize("src", HANDED_OVER, ids=range(len(HANDED_OVER)))
@pytest.mark.parametrize("first_lineno", [0, 7])
def test_lines_handed_over_as_data_are_those_of_the_call_protocol(src, first_lineno):
    direct = sl.LogicalsForText(src, first_lineno)
    called = through_the_call_protocol(sl.LogicalsForText, src, first_lineno)
    assert [described(x) for x in direct] == [described(x) for x in called]


# What may read a line's token data first; each reads a line without tokens too.
FIRST_READS = {
    "fToks": lambda L: L.fToks,
    "fTokTypes": lambda L: L.fTokTypes,
    "fPositions": lambda L: L.fPositions,
    "fTokens": lambda L: L.fTokens,
    "GetTokenString": lambda L: L.fTokenCount and L.GetTokenString(L.fTokenCount - 1),
    "_GetEndPosition": lambda L: L.fTokenCount and L._GetEndPosition(0),
    "_GetWords": lambda L: L._GetWords(True),
    "FindMatchingTokenIndices": lambda L: sl.FindMatchingTokenIndices(L, frozenset({"="})),
    "Copy": lambda L: described(L.Copy()),
    "the collector": lambda L: gc.collect(),
}


# The readers whose lines no Python code sees before the reading ends.
IN_MEMORY_READERS = {
    "text": lambda src: sl.LogicalsForText(src, 3),
    "a BytesIO": lambda src: sl.CreateStmtLineParser().GetStmtLineList(
        io.BytesIO(src.encode()).readline, 3),
}


@pytest.mark.parametrize("read", IN_MEMORY_READERS)
@pytest.mark.parametrize("first", FIRST_READS)
def test_a_read_line_gives_the_same_tuples_whatever_reads_it_first(read, first):
    src = HANDED_OVER[12] + HANDED_OVER[1]
    lines = IN_MEMORY_READERS[read](src)
    for L in lines:
        FIRST_READS[first](L)
    called = through_the_call_protocol(IN_MEMORY_READERS[read], src)
    assert [described(x) for x in lines] == [described(x) for x in called]
    for L in lines:
        tuples = (L.fToks, L.fTokTypes, L.fPositions)
        assert all(a is b for a, b in zip(tuples, (L.fToks, L.fTokTypes, L.fPositions)))
        assert not any(gc.is_tracked(t) for t in tuples)


def test_a_read_line_reinitialised_before_its_tuples_are_read_holds_the_new_ones():
    L = sl.LogicalsForText("x = 1\n")[0]
    L._Init(0, 1, 1, ("y",), (1,), ((0, 0),), 0, 0, 0, "y", None, None, None, 0, None)
    assert (L.fToks, L.fTokTypes, L.fPositions, L.fTokenCount) == (("y",), (1,), ((0, 0),), 1)


def test_tuples_made_on_first_read_are_released_with_their_lines():
    src = HANDED_OVER[12] + HANDED_OVER[1]
    reads = list(FIRST_READS.values())[:-1]

    def workload():
        for i, L in enumerate(sl.LogicalsForText(src)):
            reads[i % len(reads)](L)
            reads[(i + 3) % len(reads)](L)

    workload()
    # One tuple kept per run would already be over 20 kB.
    assert leakcheck.memory_growth(workload, 300) < 8000
    if leakcheck.counts_references(sl):
        assert leakcheck.reference_growth(workload, 200) < 100


@pytest.mark.parametrize("n", [3, 150, 700])
def test_readings_in_a_row_each_give_their_own_texts(n):
    # Each reading's sets of texts and tuples take the storage that those before it
    # gave back, whose texts are gone with their lines.
    def text(k):
        return "".join(f"v{k}{i} = long_name_{k}_{i}\n" for i in range(n))

    for k in (0, 1, 0, 2, 0):
        lines = sl.LogicalsForText(text(k))
        assert [L.fToks for L in lines] == [(f"v{k}{i}", "=", f"long_name_{k}_{i}")
                                            for i in range(n)]
        del lines


@pytest.mark.parametrize("src", ["\x00", "a = 1\nb\x00\n", "a = (1,\n\x00)\n", "a\nb\nc = 'x\x00"])
def test_text_in_memory_with_a_nul_byte_gives_no_lines(src):
    assert sl.LogicalsForText(src) == []
    assert sl.LogicalsForText(src.replace("\x00", "0")) != []


@pytest.mark.parametrize("flags", [dict(), dict(copy_strings=False, include_line_text=False),
                                   dict(skip_whitespace_lines=False, remove_comments=False)])
def test_every_parser_hands_its_lines_over_as_data(flags):
    src = HANDED_OVER[2] + HANDED_OVER[3] + "\n# only\n"

    def read():
        parser = sl.CreateStmtLineParser(**flags)
        try:
            return [described(x) for x in parser.GetStmtLineList(
                io.BytesIO(src.encode()).readline, 2)]
        except Exception as e:  # without line texts, expression lines cannot be made
            return type(e), str(e)

    assert read() == through_the_call_protocol(read)


BUILDER_FIELDS = ["fOrigToks", "fOrigTokTypes", "fOrigPositions", "fToks", "fTokTypes",
                  "fPositions", "fFirstLine", "fLineText", "fListOfBytesForLineText", "fStmtType"]


def builder_state():
    """What the builder a next creation takes shows of the last line made on it."""
    b = sl._ObtainStmtLineBuilder()
    try:
        found = b._fExpLogicals
        return ([getattr(b, f) for f in BUILDER_FIELDS],
                found and [described(x) for x in found])
    finally:
        sl._ReleaseStmtLineBuilder(b)


@pytest.mark.parametrize("src", HANDED_OVER, ids=range(len(HANDED_OVER)))
def test_the_builder_ends_a_reading_holding_its_last_line(src):
    sl.LogicalsForText(src, 3)
    direct = builder_state()
    through_the_call_protocol(sl.LogicalsForText, src, 3)
    assert direct == builder_state()


@pytest.mark.parametrize("stream", [None, io.BytesIO])
def test_a_readline_sees_each_line_in_the_builder(stream):
    src = HANDED_OVER[1] + HANDED_OVER[3] + "z = 0\n"

    def read():
        rows = iter(src.encode().splitlines(True))
        seen = []

        def readline():
            seen.append(builder_state())
            return next(rows, b"")

        if stream:
            # A Python override of a stream's readline is Python code between lines too.
            class Seen(stream):
                def readline(self, *args):
                    return readline()
            readline_of = Seen().readline
        else:
            readline_of = readline
        sl.CreateStmtLineParser().GetStmtLineList(readline_of, 0)
        return seen[1:]

    assert read() == through_the_call_protocol(read)


@pytest.mark.parametrize("max_bytes", [1, 9, 64, -1])
def test_between_the_steps_of_a_reading_the_builder_holds_the_last_line_made(max_bytes):
    src = HANDED_OVER[1] + HANDED_OVER[3] + HANDED_OVER[11] + "z = 0\n"

    def read():
        sl.LogicalsForText("q = 1\n")  # the same builder state before both reads
        parser = sl.CreateStmtLineParser(copy_strings=True, skip_whitespace_lines=False,
                                         remove_comments=False)
        reading = parser.CreateReading(io.BytesIO(src.encode()).readline)
        steps = []
        while not reading.IsFinished():
            made = [described(x) for x in reading.Read(1, max_bytes)]
            steps.append((made, builder_state()))
        return steps

    steps = read()
    assert [x for made, _ in steps for x in made] == [described(x) for x in sl.LogicalsForText(src)]
    assert steps == through_the_call_protocol(read)


def test_a_received_list_held_elsewhere_keeps_its_tokens():
    sl.LogicalsForText("a = 1\n")
    b = sl._ObtainStmtLineBuilder()
    held, kept = b.fOrigToks, list(b.fOrigToks)
    sl._ReleaseStmtLineBuilder(b)
    sl.LogicalsForText("x = y + z\nw = 2\n")
    assert held == kept == ["a", "=", "1"]


@pytest.mark.skipif(not STDLIB.is_dir(), reason="needs the standard library sources")
def test_standard_library_lines_handed_over_as_data_are_those_of_the_call_protocol():
    for path in sorted(STDLIB.rglob("*.py"))[::7]:
        try:
            text = path.read_text("utf-8")
        except UnicodeDecodeError:
            continue
        direct = [described(x) for x in sl.LogicalsForText(text)]
        assert direct == [described(x) for x in through_the_call_protocol(
            sl.LogicalsForText, text)], path


# ---------------------------------------------------------------------------
# No growth over many calls.

WORKOUT = """
from pysource import stmtline as sl
from pysource.stmtline import _CStmtLineBuilder

SRC = ("x: 'List' '[int]' = f'a{b!r:>{w}}c{f\\"{d}\\"}'  # type: int\\n"
       "def f(a: 'A', *, b: Literal['x'] = 'y') -> 'C':  # type: (A) -> C\\n"
       "    return f'''{\\n  a}''' + f'{z\\n")
TEXT = "".join(["ma", "rk"])
HELD = (TEXT,)

def swallow(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception:
        pass

def workout():
    for line in sl.LogicalsForText(SRC, 3):
        line.UpdateWordDicts(1, {}, {}, {})
        line.Copy()
    sl.SingleLogicalForText(TEXT)
    b = _CStmtLineBuilder()
    b.CreateLogical(0, 1, 1, [b"x", b"=", b"'s'"], [1, 22, 3], [(0, 0), (0, 2), (0, 4)], 0, 0, 0,
                    "x = 's'  " + TEXT, local_scope=TEXT)
    b._CreateExpLogicalFromText(TEXT, None, 1, 2)
    b._GetOrigStrForTokens(0, 3)
    b._AddToExpLogicals([])
    swallow(b._CreateExpLogicalFromText, TEXT, None, 7, 2)
    swallow(sl.CreateLogical, 0, 1, 1, [TEXT], [1], [(0, 0)], 0, 0, 0, TEXT, ltype=5)
    swallow(sl.CreateLogical, 0, 1, 1, [TEXT, 1], [1, 1], [(0, 0)], 0, 0, 0, TEXT)
    swallow(sl.CreateLogical, 0, 1, 1, ["x", ":", "'a'", "'b'"], [1, 11, 3, 3],
            [(0, 0), (0, 1), (0, 3), (0, 4)], 0, 0, 0, TEXT)
    swallow(sl.LogicalsForText, b"x")
    sl._ReleaseStmtLineBuilder(None)
    swallow(sl.LogicalsForText, "x = f'{a}'\\n")
    swallow(sl.LogicalsForText, "x = 1")
    swallow(sl.CreateLogical(0, 1, 1, (), (), (), 0, 0, 0, "")._UpdateSingleWordDict, 1, [TEXT],
            {TEXT: "x"})
"""


def test_no_memory_growth_over_many_calls():
    namespace = {}
    exec(WORKOUT, namespace)
    workout = namespace["workout"]
    for _ in range(30):
        workout()
    gc.collect()
    counts = [sys.getrefcount(o) for o in namespace["HELD"]]
    growth = leakcheck.memory_growth(workout, 300)
    # One object leaked per call would already be over 10 kB.
    assert growth < 8000, growth
    assert [sys.getrefcount(o) for o in namespace["HELD"]] == counts
