"""The logical-line tokenizer: joining physical lines, the values handed to the creation
function, the module interface, errors, and robustness over real and hostile input."""
import collections
import gc
import io
import pathlib
import random
import sys
import tokenize
import tracemalloc
import weakref

import pytest

from parsetools import stmtline as sl
from pysource import _quickget as qg

IDS = {k[len("kTokenId_"):]: v for k, v in vars(qg).items() if k.startswith("kTokenId_")}
NAMES = {v: k for k, v in IDS.items()}
ERR_PREFIX = b"<errortoken> "

Line = collections.namedtuple("Line", "indent start_line line_count toks ttypes positions "
                                      "spaces_in_indent tabs_in_indent incomplete line_text")


@pytest.fixture
def captured():
    """Registers a creation function that records its arguments; returns the records."""
    lines = []

    def create(*args):
        lines.append(Line(*args))

    sl.SetLogicalCreateFunction(create)
    return lines


def reader(data, chunks=None):
    """A readline over `data`: its lines, or the pieces that `chunks` cuts it into."""
    if chunks is None:
        return io.BytesIO(data).readline
    pieces = iter(chunks + [b""])
    return lambda: next(pieces)


def parse(captured, data, *args, copy_strings=True, skip_whitespace_lines=False,
          remove_comments=False, include_line_text=True, chunks=None):
    parser = sl.CreateStmtLineParser(copy_strings, skip_whitespace_lines, remove_comments,
                                     include_line_text)
    captured.clear()
    assert parser.GetStmtLineList(reader(data, chunks), *args) == []
    return list(captured)


def toks(lines):
    return [line.toks for line in lines]


def summary(line):
    """(start_line, line_count, incomplete, [(token, row, col)...])."""
    return (line.start_line, line.line_count, line.incomplete,
            [(t, r, c) for t, (r, c) in zip(line.toks, line.positions)])


# ---------------------------------------------------------------------------
# Joining physical lines into logical lines.

@pytest.mark.parametrize("src, expected", [
    # brackets, backslashes and unfinished strings continue a line
    (b"(1,\n 2)\n", [(0, 2, 0, [(b"(", 0, 0), (b"1", 0, 1), (b",", 0, 2), (b"2", 1, 1),
                                (b")", 1, 2)])]),
    (b"x = \\\n  1\n", [(0, 2, 0, [(b"x", 0, 0), (b"=", 0, 2), (b"\\", 0, 4), (b"1", 1, 2)])]),
    (b"x = '''a\nb''' + y\n", [(0, 2, 0, [(b"x", 0, 0), (b"=", 0, 2), (b"'''a\nb'''", 0, 4),
                                          (b"+", 1, 5), (b"y", 1, 7)])]),
    (b"'a\\\nb'\n", [(0, 2, 0, [(b"'a\\\nb'", 0, 0)])]),
    (b"(a,\r\n b)\r\n", [(0, 2, 0, [(b"(", 0, 0), (b"a", 0, 1), (b",", 0, 2), (b"b", 1, 1),
                                   (b")", 1, 2)])]),
    (b"x = (1, # c\n 2)\n", [(0, 2, 0, [(b"x", 0, 0), (b"=", 0, 2), (b"(", 0, 4), (b"1", 0, 5),
                                        (b",", 0, 6), (b"# c\n", 0, 8), (b"2", 1, 1),
                                        (b")", 1, 2)])]),
    # blank lines create nothing but are counted
    (b"\n   \n\t\nx\n", [(3, 1, 0, [(b"x", 0, 0)])]),
    # a backslash continues only when it ends its row
    (b"a \\ # c\nb\n", [(0, 1, 0, [(b"a", 0, 0), (b"\\", 0, 2), (b"# c\n", 0, 4)]),
                        (1, 1, 0, [(b"b", 0, 0)])]),
    # the texts of f-string middles do not open brackets
    (b"y = f'('\n+ 1\n", [(0, 1, 0, [(b"y", 0, 0), (b"=", 0, 2), (b"f'", 0, 4), (b"(", 0, 6),
                                     (b"'", 0, 7)]),
                          (1, 1, 0, [(b"+", 0, 0), (b"1", 0, 2)])]),
    # an unterminated single-quoted string ends before its line break
    (b"'abc\nx\n", [(0, 1, 0, [(b"<errortoken> 'abc", 0, 0)]), (1, 1, 0, [(b"x", 0, 0)])]),
    (b"'a\\\nb\n", [(0, 2, 0, [(b"<errortoken> 'a\\\nb", 0, 0)])]),
    # the input ends inside a string or f-string text
    (b"x = '''abc\ndef", [(0, 2, 1, [(b"x", 0, 0), (b"=", 0, 2),
                                     (b"<errortoken> '''abc\ndef", 0, 4)])]),
    (b"f'''a{b}\nc", [(0, 2, 1, [(b"f'''", 0, 0), (b"a", 0, 4), (b"{", 0, 5), (b"b", 0, 6),
                                 (b"}", 0, 7), (b"<errortoken> \nc", 0, 8)])]),
    (b"'abc", [(0, 1, 1, [(b"<errortoken> 'abc", 0, 0)])]),
    # the input ends inside brackets
    (b"f(a,\n", [(0, 1, 1, [(b"f", 0, 0), (b"(", 0, 1), (b"a", 0, 2), (b",", 0, 3)])]),
])
def test_logical_lines(captured, src, expected):
    assert [summary(line) for line in parse(captured, src)] == expected


@pytest.mark.parametrize("src, types", [
    (b"x = '''abc\n", [IDS["NAME"], IDS["EQUAL"], IDS["STRING"]]),
    (b"f'''a\n", [IDS["FSTRING_START"], IDS["FSTRING_MIDDLE"]]),
    (b"'abc\n", [IDS["ERRORTOKEN"]]),
])
def test_unfinished_token_keeps_its_type(captured, src, types):
    [line] = parse(captured, src)
    assert list(line.ttypes) == types


@pytest.mark.parametrize("src, first_lines", [
    # a continuation line that starts a new statement goes back to start the next line
    (b"foo(\n  def f(): pass\n", [b"foo(\n", b"  def f(): pass\n"]),
    (b"f(a\n@b)\n", [b"f(a\n", b"@b)\n"]),
    (b"(\nimport os)\n", [b"(\n", b"import os)\n"]),
    (b"x = \\\nimport os\n", [b"x = \\\nimport os\n"]),
    (b"(x\nfor y in z)\n", [b"(x\nfor y in z)\n"]),
    (b") f'''{x\nfor y}\n", [b") f'''{x\n", b"for y}\n"]),
    (b"x = \\\nfor\n", [b"x = \\\nfor\n"]),
    # "if" stays in a comprehension, a conditional expression or an open line
    (b"[x for x in y\n if x]\n", [b"[x for x in y\n if x]\n"]),
    (b"(a\n if b else c)\n", [b"(a\n if b else c)\n"]),
    (b"(a\nif (b,\nc))\n", [b"(a\nif (b,\nc))\n"]),
    (b"(a\nif b)\n", [b"(a\n", b"if b)\n"]),
    (b"(" + b"a," * 25 + b"\nif b)\n", [b"(" + b"a," * 25 + b"\nif b)\n"]),
    # "else" stays after an "if"
    (b"(a if b\nelse c)\n", [b"(a if b\nelse c)\n"]),
    (b"(a\nelse c)\n", [b"(a\n", b"else c)\n"]),
    (b"(" + b"a," * 25 + b"\nelse b)\n", [b"(" + b"a," * 25 + b"\nelse b)\n"]),
    # other first tokens continue the line
    (b"(a\n+ b)\n", [b"(a\n+ b)\n"]),
    (b"(a\nbb)\n", [b"(a\nbb)\n"]),
    (b"(a\nforx)\n", [b"(a\nforx)\n"]),
])
def test_new_statement_test(captured, src, first_lines):
    lines = parse(captured, src)
    assert [line.line_text.encode() for line in lines] == first_lines
    assert [line.incomplete for line in lines] == [1] * (len(lines) - 1) + [0]


@pytest.mark.parametrize("word", ["assert", "break", "class", "continue", "def", "del", "elif",
                                  "except", "exec", "finally", "from", "global", "import",
                                  "pass", "raise", "return", "try", "while"])
def test_statement_words_are_handed_back(captured, word):
    lines = parse(captured, b"  f(a,\n    %s b\n" % word.encode())
    assert [summary(line) for line in lines] == [
        (0, 1, 1, [(b"f", 0, 2), (b"(", 0, 3), (b"a", 0, 4), (b",", 0, 5)]),
        (1, 1, 0, [(word.encode(), 0, 4), (b"b", 0, 5 + len(word))]),
    ]
    assert [line.indent for line in lines] == [2, 4]


@pytest.mark.parametrize("src, indent, spaces, tabs", [
    (b"x\n", 0, 0, 0),
    (b"    x\n", 4, 1, 0),
    (b"\tx\n", 8, 0, 1),
    (b"  \tx\n", 8, 1, 1),
    (b" \t x\n", 9, 1, 1),
    (b"\t  \tx\n", 16, 1, 1),
    (b"\x0cx\n", 0, 0, 0),
    (b"\x0b  x\n", 2, 1, 0),
    (b"  # c\n", 2, 1, 0),
    (b" " * 7 + b"x\n", 7, 1, 0),
    (b" " * 8 + b"x\n", 8, 1, 0),
    (b" " * 17 + b"x\n", 17, 1, 0),
    (b" " * 8 + b"\tx\n", 16, 1, 1),
    (b" " * 9 + b"\t x\n", 17, 1, 1),
    (b" " * 12 + b"\x0c  x\n", 14, 1, 0),
    (b"\t" + b" " * 16 + b"x\n", 24, 1, 1),
    (b" " * 16 + b"# c\n", 16, 1, 0),
])
def test_indentation(captured, src, indent, spaces, tabs):
    [line] = parse(captured, src)
    assert (line.indent, line.spaces_in_indent, line.tabs_in_indent) == (indent, spaces, tabs)


@pytest.mark.parametrize("src, expected", [
    (b"a <> b\n", [(b"a", "NAME"), (b"!=", "NOTEQUAL"), (b"b", "NAME")]),
    (b"a != b\n", [(b"a", "NAME"), (b"!=", "NOTEQUAL"), (b"b", "NAME")]),
    (b"a @= b\n", [(b"a", "NAME"), (b"@", "AT"), (b"=", "EQUAL"), (b"b", "NAME")]),
    (b"x = 1  # note\n", [(b"x", "NAME"), (b"=", "EQUAL"), (b"1", "NUMBER"),
                          (b"# note\n", "COMMENT")]),
    (b"a $ \xe2\x82\xac\n", [(b"a", "NAME"), (b"<errortoken> $", "ERRORTOKEN"),
                             (b"<errortoken> \xe2\x82\xac", "ERRORTOKEN")]),
    (b"f'{x!r:>{w}}'\n", [(b"f'", "FSTRING_START"), (b"{", "LBRACE"), (b"x", "NAME"),
                          (b"!", "EXCLAMATION"), (b"r", "NAME"), (b":", "COLON"),
                          (b">", "FSTRING_MIDDLE"), (b"{", "LBRACE"), (b"w", "NAME"),
                          (b"}", "RBRACE"), (b"}", "RBRACE"), (b"'", "FSTRING_END")]),
    (b"rb'x' 0x_FF ...\n", [(b"rb'x'", "STRING"), (b"0x_FF", "NUMBER"), (b"...", "ELLIPSIS")]),
])
def test_token_texts_and_types(captured, src, expected):
    [line] = parse(captured, src)
    assert [(t, NAMES[i]) for t, i in zip(line.toks, line.ttypes)] == expected


def tokens_of_whole_text(data):
    """(text, id name) of the whole-text token step over `data`, line breaks dropped."""
    t = qg.CStringTokenizer(data, True)
    out = []
    while not t.fDone:
        if NAMES[t.fTokenID] != "NEWLINE":
            out.append((data[t.fStartPos:t.fEndPos], NAMES[t.fTokenID]))
        t.Next()
    return out


@pytest.mark.parametrize("src", [
    b"x = '''a\nb\n'''\n",
    b"x = '''\n'''\n",
    b"x = '''a\\'''\n'''\n",
    b"x = f'''a\n{b}\nc'''\n",
    b"x = f'''{\nb\n}'''\n",
    b"x = f'''{x:{{\n}}}'''\n",
    b"x = f'''{x:>{\nw}\n}'''\n",
    b"x = f'''{f'''\n'''}'''\n",
    b"x = f'''{{\n}}'''\n",
    b"x = f'''\\'''\n'''\n",
    b"x = '''a\r\nb'''\r\n",
])
def test_multiline_tokens_match_the_whole_text_step(captured, src):
    """A token continued on later lines ends where a scan of the whole text ends it."""
    [line] = parse(captured, src)
    assert [(t, NAMES[i]) for t, i in zip(line.toks, line.ttypes)] == tokens_of_whole_text(src)
    assert line.line_count == src.count(b"\n")


@pytest.mark.parametrize("src", [b"x = '''ab'''\n", b"x = f'''ab'''\n", b"x = f'''{y:ab}'''\n"])
def test_physical_line_breaks_inside_a_token_do_not_matter(captured, src):
    """A readline that cuts the text anywhere inside a token's body, even between its
    closing quotes, gives the same tokens."""
    whole = toks(parse(captured, src))
    body_start = src.index(b"'''") + 3
    for cut in range(body_start, len(src) - 2):
        lines = parse(captured, src, chunks=[src[:cut], src[cut:]])
        assert toks(lines) == whole, cut
        assert lines[0].line_count == 2


def test_fstring_nested_too_deep(captured):
    src = b"f'{" * 151 + b"x" + b"}'" * 151 + b"\n"
    [line] = parse(captured, src)
    assert line.toks[:3] == (b"f'", b"{", b"f'")
    err_at = src.index(b"{", 150 * 3)
    assert line.toks[-1] == ERR_PREFIX + src[err_at:]
    assert (NAMES[line.ttypes[-1]], line.positions[-1]) == ("ERRORTOKEN", (0, err_at))
    assert line.incomplete == 1


# ---------------------------------------------------------------------------
# Options, ranges and what the creation function returns.

@pytest.mark.parametrize("options, expected", [
    ({}, [(b"x", b"'<string>'"), (b"# c\n",), (b"y", b"# d\n")]),
    ({"copy_strings": True}, [(b"x", b"'a'"), (b"# c\n",), (b"y", b"# d\n")]),
    ({"skip_whitespace_lines": True}, [(b"x", b"'<string>'"), (b"y", b"# d\n")]),
    ({"remove_comments": True}, [(b"x", b"'<string>'"), (b"y",)]),
])
def test_options(captured, options, expected):
    opts = dict(copy_strings=False, skip_whitespace_lines=False, remove_comments=False)
    opts.update(options)
    assert toks(parse(captured, b"x 'a'\n# c\ny # d\n", **opts)) == expected


def test_placeholder_string_keeps_its_start(captured):
    [line] = parse(captured, b"x = '''a\nb\nc''' + f'd'\n", copy_strings=False)
    assert summary(line) == (0, 3, 0, [(b"x", 0, 0), (b"=", 0, 2), (b"'<string>'", 0, 4),
                                       (b"+", 2, 5), (b"f'", 2, 7), (b"d", 2, 9),
                                       (b"'", 2, 10)])


def test_line_text(captured):
    src = "x = ('é',\n     2)\n\ny\n".encode()
    assert [line.line_text for line in parse(captured, src)] == ["x = ('é',\n     2)\n", "y\n"]
    assert [line.line_text for line in parse(captured, src, include_line_text=False)] == [
        None, None]


@pytest.mark.parametrize("args, starts", [
    ((), [(0, 1), (1, 1), (2, 2), (4, 1)]),
    ((10,), [(10, 1), (11, 1), (12, 2), (14, 1)]),
    ((0, 2), [(0, 1), (1, 1)]),
    # a line that begins inside the range is read to its end
    ((0, 3), [(0, 1), (1, 1), (2, 2)]),
    ((0, 4), [(0, 1), (1, 1), (2, 2)]),
    ((1, 1), [(1, 1)]),
    ((5, 1), [(5, 1)]),
])
def test_line_range(captured, args, starts):
    lines = parse(captured, b"a\nb\n(c,\nd)\ne\n", *args)
    assert [(line.start_line, line.line_count) for line in lines] == starts


@pytest.mark.parametrize("start, count", [(0, 0), (5, 0), (5, -2), (1, -2), (0, -5)])
def test_empty_range_reads_nothing(start, count):
    def readline():
        raise AssertionError("read")

    assert sl.CreateStmtLineParser().GetStmtLineList(readline, start, count) == []


def test_creation_results_are_collected():
    results = iter([None, "second", None, 3])
    sl.SetLogicalCreateFunction(lambda *args: next(results))
    got = sl.CreateStmtLineParser().GetStmtLineList(reader(b"a\nb\nc\nd\n"))
    assert got == ["second", 3]


def test_creation_function_replaced_during_a_call(captured):
    def first(*args):
        sl.SetLogicalCreateFunction(lambda *a: ("second", a[1]))
        return ("first", args[1])

    sl.SetLogicalCreateFunction(first)
    got = sl.CreateStmtLineParser().GetStmtLineList(reader(b"a\nb\n"))
    assert got == [("first", 0), ("second", 1)]


def test_creation_arguments_are_plain_values(captured):
    [line] = parse(captured, b"  x = (1,\n2)\n")
    assert [type(v) for v in line] == [int, int, int, tuple, tuple, tuple, int, int, int, str]
    assert all(type(t) is bytes for t in line.toks)
    assert all(type(p) is tuple and len(p) == 2 for p in line.positions)


def test_positions_are_not_cut_to_16_bits(captured):
    long_row = b"x = " + b"a" * 70000 + b" + b\n"
    [line] = parse(captured, long_row)
    assert line.positions[-2:] == ((0, 70005), (0, 70007))
    many_rows = b"x = [\n" + b"1,\n" * 70000 + b"]\n"
    [line] = parse(captured, many_rows, include_line_text=False)
    assert line.line_count == 70002
    assert line.positions[-2:] == ((70000, 1), (70001, 0))


# ---------------------------------------------------------------------------
# A reading in steps: a physical line however long paused between its tokens.

# Lines longer than the steps below, of the shapes a pause inside them could break: the
# state of an open bracket, string or f-string, a continuation, a line handed back,
# comments and indentation, the row and column of every token.
LONG_SHAPES = {
    "list literal": b"A = 1\nX = [" + b", ".join([b"1"] * 300) + b"]\nB = 2\n",
    "string concatenation": b"S = (" + b" ".join([b"'ab'", b'"c\\"d"', b"b'e'"] * 40) + b")\n",
    "nested brackets": b"N = f(" + b"[{(" * 20 + b"1" + b")}]" * 20 + b", g[2:3]" * 30 + b")\n",
    "f-strings": b"F = " + b" + ".join([b"f'{a}b{c!r:>{w}}'", b"f'''x{y}\n{z}'''"] * 20) + b"\n",
    "a line ending inside a string": b"U = 'abc" + b"d" * 200 + b"\nV = [1, 'e" + b"f" * 99
                                     + b"\n",
    "a string across lines": b"W = [1, '''" + b"ab\n" * 50 + b"''' + x, 2]\n",
    "backslashes": b"Z = 1 + \\\n" + b"    2 + \\\n" * 30 + b"    3\n",
    "lines handed back": b"x = (" + b"1, " * 30 + b"\ndef f(): pass\n" + b"y = [2,\n@d\n" * 5,
    "comments and indentation": b"if a:\n    b = [1,  # c\n" + b"\t  2,  # d\n" * 30
                                + b"    ]\n  # e\n",
    "input ending inside a string": b"Q = 1\nR = '''" + b"never ended " * 40,
}
STEPS = [(1, 1), (1, 3), (2, 7), (-1, 5), (3, 64), (-1, -1)]


def read_in_steps(data, count, max_bytes, **options):
    """Every step of a reading of `data`, (count, max_bytes) a step: the created lines,
    and the number of steps."""
    parser = sl.CreateStmtLineParser(**options)
    reading = parser.CreateReading(reader(data))
    made, steps = [], 0
    while not reading.IsFinished():
        made += reading.Read(count, max_bytes)
        steps += 1
        assert steps < 100 * len(data) + 10
    assert reading.Read(count, max_bytes) == []
    return made, steps


@pytest.mark.parametrize("count, max_bytes", STEPS)
@pytest.mark.parametrize("data", LONG_SHAPES.values(), ids=LONG_SHAPES)
def test_a_reading_in_steps_hands_on_the_lines_of_one_call(captured, data, count, max_bytes):
    expected = parse(captured, data)
    captured.clear()
    assert read_in_steps(data, count, max_bytes, copy_strings=True, skip_whitespace_lines=False,
                         remove_comments=False)[0] == []
    assert list(captured) == expected
    if max_bytes == 1:
        # Each step reads a token or so: every line longer than one is paused in.
        assert len(captured) < sum(len(line.toks) for line in captured) // 2


@pytest.mark.parametrize("options", [{}, {"copy_strings": False, "include_line_text": False}])
def test_a_reading_in_steps_makes_the_lines_of_one_call(options):
    # Through the logical-line module's own creation, lines past the count read in their
    # reduced form included, whose reduction is found in steps too.
    from pysource import stmtline
    lines = {"long": b"X = [" + b", ".join([b"(1, [2])"] * 1_500) + b"]\n",
             "strings": b"S = (" + b" ".join([b"'a'", b"b'c'"] * 6_000) + b")\n",
             "targets": b"a, (b, c) = " + b" + ".join([b"f(x)"] * 2_600) + b"\n",
             "def": b"def f(" + b", ".join(b"a%d" % i for i in range(6_000)) + b"): pass\n"}
    data = b"v = 1\n" + b"".join(lines.values()) + b"w = 2\n"
    fields = ("fFirstLine", "fLineCount", "fType", "fToks", "fTokTypes", "fPositions",
              "fIndentLevel", "fLineText", "fIncomplete")
    def facts(made):
        return [tuple(getattr(line, f) for f in fields) for line in made]
    one = sl.CreateStmtLineParser(**options).GetStmtLineList(reader(data))
    assert [len(line.fToks) < 1_000 for line in one] == [True] * 4 + [False, True]
    made, steps = read_in_steps(data, 1, 16, **options)
    assert facts(made) == facts(one) and steps > len(data) // 16


# Lines past the count read in the reduced form that are read whole, as their first word
# binds names in lists: their token texts are made in steps ahead of their creation.
WHOLE_LONG_LINES = {
    "def": b"def f(" + b", ".join(b"a%d" % i for i in range(6_000)) + b"): pass\n",
    "annotated def": b"def g(" + b", ".join(b"a%d: 'int'" % i for i in range(3_000))
                     + b") -> 'x': pass\n",
    "f-string default": b"def h(a=f'{x}', " + b", ".join(b"b%d" % i for i in range(6_000))
                        + b"): pass\n",
    "global": b"global " + b", ".join(b"n%d" % i for i in range(6_000)) + b"\n",
    "names beyond ascii and long": b"def k(" + b", ".join(
        b"\xc3\xa9%d" % i if i % 100 else b"b" * 45 for i in range(6_000)) + b"): pass\n",
}


@pytest.mark.parametrize("quiet", [True, False], ids=["from memory", "through a function"])
@pytest.mark.parametrize("line", WHOLE_LONG_LINES.values(), ids=WHOLE_LONG_LINES)
def test_a_long_line_read_whole_is_made_over_steps_as_one_call_makes_it(quiet, line):
    from pysource import stmtline  # noqa: F401  (the module's own creation)
    fields = ("fFirstLine", "fLineCount", "fType", "fToks", "fTokTypes", "fPositions",
              "fLineText", "fLocalScopeName")
    def facts(made):
        return [tuple(getattr(made_line, f) for f in fields) for made_line in made]
    def readline(data):
        lines = io.BytesIO(data).readline
        return lines if quiet else lambda: lines()
    parser = sl.CreateStmtLineParser(True, False, False, True)
    one = parser.GetStmtLineList(readline(line))
    assert len(one) == 1 and len(one[0].fToks) > 10_000
    # Each step has room to tokenize the whole line: the line comes some steps later.
    reading = parser.CreateReading(readline(line))
    made, steps = [], 0
    while not made:
        made = reading.Read(-1, 2 * len(line))
        steps += 1
    assert facts(made) == facts(one) and steps > 2
    data = b"v = 1\n" + line + b"w = 2\n"
    assert facts(read_in_steps(data, 1, 64)[0]) == facts(parser.GetStmtLineList(readline(data)))


def test_a_creation_function_replaced_while_a_long_line_is_paused():
    # The line goes to the function registered when it is complete; what the first one
    # prepared of it is dropped.
    from pysource import stmtline
    got = []

    def create(*args):
        got.append(Line(*args))

    data = b"X = [" + b", ".join([b"1"] * 6_000) + b"]\ny = 2\n"
    sl.SetLogicalCreateFunction(create)
    sl.CreateStmtLineParser(True, False, False, True).GetStmtLineList(reader(data))
    expected, got[:] = got[:], []
    stmtline._stmtline.SetLogicalCreateFunction(stmtline.CreateLogical)
    reading = sl.CreateStmtLineParser(True, False, False, True).CreateReading(reader(data))
    tokenizing = len(data) // 64
    steps = 0
    while not got:
        if steps == tokenizing + 200:
            sl.SetLogicalCreateFunction(create)
        assert reading.Read(1, 64) == []
        steps += 1
    while not reading.IsFinished():
        assert reading.Read(1, 64) == []
    assert steps > tokenizing + 200 and got == expected


# An in-memory stream read by the module's own creation is read from its value, not line
# by line: the stream must be where its readline would have left it, and a stream moved
# between steps must be read on from where it is.
def moved_to_start(stream):
    stream.seek(0)


def rewritten(stream):
    stream.seek(0)
    stream.write(b"z = 3\nw = (\n4)\n")
    stream.seek(0)


@pytest.mark.parametrize("between", [None, moved_to_start, rewritten,
                                      lambda stream: stream.seek(10_000),
                                      lambda stream: stream.readline()],
                         ids=["untouched", "moved to its start", "rewritten", "moved past its end",
                              "read by its caller"])
@pytest.mark.parametrize("count, max_bytes", [(1, 1), (2, 7), (-1, 16), (-1, -1)])
def test_a_stream_read_in_steps_is_left_as_its_readline_leaves_it(between, count, max_bytes):
    from pysource import stmtline  # noqa: F401  (the module's own creation)
    data = b"a = 1\nb = [2,\n  3]\n# c\nif d:\n    e = 'f'\ng = (\n"
    fields = ("fFirstLine", "fLineCount", "fType", "fToks", "fIncomplete", "fLineText")

    def steps(through_function):
        stream = io.BytesIO(data)
        readline = (lambda: stream.readline()) if through_function else stream.readline
        reading = sl.CreateStmtLineParser(True, False, False, True).CreateReading(readline)
        seen = []
        for step in range(40):
            if reading.IsFinished():
                break
            made = reading.Read(count, max_bytes)
            seen.append(([tuple(getattr(line, f) for f in fields) for line in made],
                         stream.tell()))
            if between and step == 1:
                between(stream)
        return seen

    assert steps(False) == steps(True)


@pytest.mark.parametrize("data", [b"a = 1\nb = 2\x00\nc = 3\n", b"a = (1,\n2\x00)\n",
                                  b"x\n" * 50 + b"\x00"])
def test_a_stream_with_binary_data_fails_as_through_its_readline(data):
    from pysource import stmtline  # noqa: F401  (the module's own creation)
    parser = sl.CreateStmtLineParser()
    failures = []
    for through_function in (False, True):
        stream = io.BytesIO(data)
        readline = (lambda: stream.readline()) if through_function else stream.readline
        with pytest.raises(ValueError) as info:
            parser.GetStmtLineList(readline)
        failures.append((str(info.value), stream.tell()))
    assert failures[0] == failures[1]


def test_a_closed_stream_fails_as_its_readline_does():
    from pysource import stmtline  # noqa: F401  (the module's own creation)
    stream = io.BytesIO(b"x = 1\n")
    reading = sl.CreateStmtLineParser().CreateReading(stream.readline)
    stream.close()
    for make_call in (lambda: sl.CreateStmtLineParser().GetStmtLineList(stream.readline),
                      lambda: reading.Read(1)):
        with pytest.raises(ValueError, match="I/O operation on closed file"):
            make_call()


def test_a_reading_counts_the_lines_that_start_logical_lines(captured):
    reading = sl.CreateStmtLineParser().CreateReading(reader(b"a\nb = (1,\n2)\nc\nd\n"), 5)
    starts = []
    for count in (1, 1, 2, 5):
        reading.Read(count)
        starts.append([line.start_line for line in captured])
        captured.clear()
    assert starts == [[5], [6], [8, 9], []] and reading.IsFinished()


@pytest.mark.parametrize("make_call, error, message", [
    (lambda r: r.Read(-2), ValueError, "count and max_bytes must be positive or -1"),
    (lambda r: r.Read(1, 0), ValueError, "count and max_bytes must be positive or -1"),
    (lambda r: r.Read(1, -5), ValueError, "count and max_bytes must be positive or -1"),
    (lambda r: r.Read("1"), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda r: sl.CreateStmtLineParser().CreateReading(b"x"), TypeError,
     "readline arg must be a callable"),
    (lambda r: type(r)(), TypeError, "cannot create 'parsetools.stmtline.StmtLineReading' "
                                     "instances"),
])
def test_reading_argument_errors(make_call, error, message):
    reading = sl.CreateStmtLineParser().CreateReading(reader(b"x\n"))
    with pytest.raises(error) as info:
        make_call(reading)
    assert str(info.value) == message
    assert not reading.IsFinished()


@pytest.mark.parametrize("chunks, error", [
    ([b"a = 1\n", b"b = [2,\n", KeyError("gone")], KeyError),
    ([b"a = 1\n", b"b = [2,\n", b"c\x00]\n"], ValueError),
    ([b"a = 1\n", "b = 2\n"], TypeError),
])
def test_a_failed_reading_refuses_to_go_on(captured, chunks, error):
    pieces = iter(chunks)

    def readline():
        piece = next(pieces, b"")
        if isinstance(piece, Exception):
            raise piece
        return piece

    reading = sl.CreateStmtLineParser().CreateReading(readline)
    assert reading.Read(1) == [] and len(captured) == 1
    with pytest.raises(error):
        reading.Read(5)
    assert reading.IsFinished()
    with pytest.raises(RuntimeError, match="the reading failed"):
        reading.Read(1)


def test_a_reading_entered_again_from_its_readline_refuses(captured):
    refused = []

    def readline():
        with pytest.raises(RuntimeError, match="the reading is already taking a step"):
            reading.Read(1)
        refused.append(True)
        return next(lines, b"")

    lines = iter([b"x = [1,\n", b"2]\n"])
    reading = sl.CreateStmtLineParser().CreateReading(readline)
    reading.Read()
    assert (len(refused), [line.toks for line in captured]) == (3, [(b"x", b"=", b"[", b"1",
                                                                     b",", b"2", b"]")])


def test_a_reading_in_a_cycle_with_its_readline_is_collected(captured):
    class Source:
        def readline(self):
            return b"x = (1,\n"

    source = Source()
    source.reading = sl.CreateStmtLineParser().CreateReading(source.readline)
    source.reading.Read(1, 3)
    gone = weakref.ref(source)
    del source
    gc.collect()
    assert gone() is None


# ---------------------------------------------------------------------------
# Failures.

def call(src=b"x\n", *args, chunks=None):
    return sl.CreateStmtLineParser().GetStmtLineList(reader(src, chunks), *args)


@pytest.mark.parametrize("make_call, error, message", [
    (lambda: sl.CreateStmtLineParser().GetStmtLineList(b"x"), TypeError,
     "readline arg must be a callable"),
    (lambda: call(chunks=["x\n"]), TypeError, "expected bytes, str found"),
    (lambda: call(chunks=[bytearray(b"x\n")]), TypeError, "expected bytes, bytearray found"),
    (lambda: call(b"a\nb\nc\x00\nd\n", 10), ValueError,
     "Binary data encountered at lineno 12 while tokenizing"),
    (lambda: call(b"(a,\nb,\nc\x00)\n", 10), ValueError,
     "Binary data encountered at lineno 12 while tokenizing"),
    (lambda: call(b"\x00\n"), ValueError, "Binary data encountered at lineno 0 while tokenizing"),
    (lambda: call("x = 'é'\n".encode("latin-1")), UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xe9 in position 5: invalid continuation byte"),
])
def test_reading_errors(captured, make_call, error, message):
    with pytest.raises(error) as info:
        make_call()
    assert str(info.value) == message


def test_readline_exception_propagates(captured):
    def readline():
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        sl.CreateStmtLineParser().GetStmtLineList(readline)


def test_creation_function_exception_stops_the_call():
    made = []

    def create(*args):
        made.append(args[1])
        if args[1] == 1:
            raise RuntimeError("no")

    sl.SetLogicalCreateFunction(create)
    with pytest.raises(RuntimeError, match="no"):
        call(b"a\nb\nc\n")
    assert made == [0, 1]


def test_negative_start_fails_at_the_first_line_with_tokens(captured):
    assert call(b"\n\n", -2) == []
    assert [line.start_line for line in parse(captured, b"\n\nx\n", -2)] == [0]
    with pytest.raises(SystemError, match=r"stmtlinemodule\.cpp:\d+: bad argument to internal"):
        call(b"\nx\n", -2)


def test_creation_function_none_or_not_callable():
    for fn, message in [(None, "'NoneType' object is not callable"),
                        (3, "'int' object is not callable")]:
        assert sl.SetLogicalCreateFunction(fn) is None
        assert call(b"\n") == []
        with pytest.raises(TypeError, match=message):
            call(b"x\n")


def test_no_creation_function_registered(fresh):
    r = fresh("import io\n"
              "from parsetools import stmtline as sl\n"
              "p = sl.CreateStmtLineParser()\n"
              "print(p.GetStmtLineList(io.BytesIO(b'\\n# c\\n').readline))\n"
              "try:\n"
              "    p.GetStmtLineList(io.BytesIO(b'x\\n').readline)\n"
              "except SystemError as e:\n"
              "    print(e)\n")
    out = r.stdout.splitlines()
    assert out[0] == "[]"
    assert out[1].endswith(": bad argument to internal function")
    assert "stmtlinemodule.cpp:" in out[1]


def test_failed_initialization_raises_import_error(fresh):
    """Initializing the loaded library a second time (under another name) fails; the
    import raises and the process goes on."""
    r = fresh("import importlib.machinery, importlib.util\n"
              "from parsetools import stmtline as sl\n"
              "loader = importlib.machinery.ExtensionFileLoader('other.stmtline', sl.__file__)\n"
              "spec = importlib.util.spec_from_loader('other.stmtline', loader)\n"
              "try:\n"
              "    importlib.util.module_from_spec(spec)\n"
              "except ImportError as e:\n"
              "    print(type(e).__name__, e, '|', type(e.__cause__).__name__)\n"
              "print(sl.kClassDef)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "ImportError can't initialize stmtline module. | SystemError", "b'class definition'"]


def failing_calls():
    """One call for each way a call can fail after work has begun."""
    parser = sl.CreateStmtLineParser(True, False, False, True)
    long_line = b"x = [" + b"'abc', " * 200 + b"\n"

    def raising_create(*args):
        if args[1] == 3:
            raise RuntimeError
        return args[3]

    cases = [
        (reader(long_line * 3 + b"\x00\n"), ValueError),
        (reader(long_line + b"y = 1\n" + "'é'\n".encode("latin-1")), UnicodeDecodeError),
        (reader(b"(a,\n", chunks=[b"(a,\n", "b)\n"]), TypeError),
    ]
    for readline, error in cases:
        sl.SetLogicalCreateFunction(raising_create)
        with pytest.raises(error):
            parser.GetStmtLineList(readline)
    with pytest.raises(RuntimeError):
        parser.GetStmtLineList(reader(b"a\n" + long_line + b"]\nb\nc\n"))


def test_no_leak_over_many_failing_calls():
    for _ in range(20):
        failing_calls()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            failing_calls()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - before < 20000
    finally:
        tracemalloc.stop()


def test_no_reference_kept_to_the_callables(captured):
    def readline():
        return b""

    def create(*args):
        return None

    sl.SetLogicalCreateFunction(create)
    before = sys.getrefcount(readline), sys.getrefcount(create)
    parser = sl.CreateStmtLineParser()
    for _ in range(100):
        parser.GetStmtLineList(readline)
        parser.GetStmtLineList(reader(b"x\n"))
    assert (sys.getrefcount(readline), sys.getrefcount(create)) == before


# ---------------------------------------------------------------------------
# Module interface.

KINDS = [
    ("kUnknown", b"unknown"), ("kClassDef", b"class definition"),
    ("kFunctionDef", b"function definition"), ("kStringExpression", b"string expression"),
    ("kAssignment", b"assignment"), ("kIfBeginning", b"if statement start"),
    ("kElseBeginning", b"else statement start"), ("kWhileBeginning", b"while statement start"),
    ("kForBeginning", b"for statement start"), ("kPass", b"pass"), ("kRaise", b"raise"),
    ("kTry", b"try block start"), ("kExcept", b"except block start"),
    ("kFinally", b"finally block start"), ("kAssert", b"assert"), ("kReturn", b"return"),
    ("kImport", b"import"), ("kFromImport", b"from import"), ("kPrint", b"print"),
    ("kDelete", b"delete"), ("kElifBeginning", b"elif block start"), ("kComment", b"comment"),
    ("kBlankLine", b"blank line"), ("kBreak", b"break"), ("kContinue", b"continue"),
    ("kWith", b"with block start"),
]


def test_kind_constants():
    assert [(name, getattr(sl, name)) for name, _ in KINDS] == KINDS
    assert all(type(getattr(sl, name)) is bytes for name, _ in KINDS)
    assert [k for k in vars(sl) if k.startswith("k") and not k.endswith(("Kind", "Info"))] == [
        name for name, _ in KINDS]


def test_attribute_kind_constants():
    assert (sl.kClassAttribKind, sl.kFunctionAttribKind, sl.kGenericAttribKind,
            sl.kImportedAttribKind) == ("class def", "function def", "generic attribute",
                                        "imported attribute")
    assert sl.kClassAttribInfo == ("class def", None)
    assert sl.kFunctionAttribInfo == ("function def", None)
    assert sl.kGenericAttribInfo == ("generic attribute", None)
    assert sl.kClassAttribInfo[0] is sl.kClassAttribKind
    assert sl.COMMENT_TOKEN == 202 == IDS["COMMENT"]


def test_parser_type():
    parser_type = type(sl.CreateStmtLineParser())
    assert parser_type.__name__ == "StmtLineParser"
    assert not hasattr(sl, "StmtLineParser")
    assert [m for m in vars(parser_type) if not m.startswith("__")] == ["GetStmtLineList",
                                                                        "CreateReading"]
    with pytest.raises(TypeError, match="cannot create '.*StmtLineParser' instances"):
        parser_type()
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (parser_type,), {})


def test_truth_values_are_taken_in_order(captured):
    order = []

    class Flag:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __bool__(self):
            order.append(self.name)
            return self.value

    sl.CreateStmtLineParser(*(Flag(n, True) for n in ("copy", "skip", "remove", "text")))
    assert order == ["skip", "remove", "copy", "text"]

    class Raising:
        def __bool__(self):
            raise ZeroDivisionError("truth")

    with pytest.raises(ZeroDivisionError, match="truth"):
        sl.CreateStmtLineParser(remove_comments=Raising())
    assert toks(parse(captured, b"x 'a' # c\n", copy_strings=[], remove_comments=0.0)) == [
        (b"x", b"'<string>'", b"# c\n")]


def test_default_and_keyword_options(captured):
    sl.CreateStmtLineParser().GetStmtLineList(reader(b"x 'a' # c\n# d\n"))
    assert [(line.toks, line.line_text) for line in captured] == [((b"x", b"'a'"), "x 'a' # c\n")]
    captured.clear()
    sl.CreateStmtLineParser(copy_strings=0).GetStmtLineList(reader(b"x 'a' # c\n# d\n"))
    assert [(line.toks, line.line_text) for line in captured] == [
        ((b"x", b"'<string>'"), "x 'a' # c\n")]


@pytest.mark.parametrize("make_call, message", [
    (lambda p: p.GetStmtLineList(), "GetStmtLineList() takes at least 1 argument (0 given)"),
    (lambda p: p.GetStmtLineList(len, 1, 2, 3),
     "GetStmtLineList() takes at most 3 arguments (4 given)"),
    (lambda p: p.GetStmtLineList(readline=len),
     "StmtLineParser.GetStmtLineList() takes no keyword arguments"),
    (lambda p: p.GetStmtLineList(len, "0"), "'str' object cannot be interpreted as an integer"),
    (lambda p: sl.CreateStmtLineParser(1, 2, 3, 4, 5),
     "function takes at most 4 arguments (5 given)"),
    (lambda p: sl.CreateStmtLineParser(copy=1),
     "this function got an unexpected keyword argument 'copy'"),
    (lambda p: sl.SetLogicalCreateFunction(), "function takes exactly 1 argument (0 given)"),
    (lambda p: sl.SetLogicalCreateFunction(fn=len),
     "SetLogicalCreateFunction() takes no keyword arguments"),
    (lambda p: sl._GetFirstCodeUnit(), "function takes exactly 1 argument (0 given)"),
    (lambda p: sl._GetFirstCodeUnit(bytearray(b"a")),
     "argument 1 must be read-only bytes-like object, not bytearray"),
    (lambda p: sl._GetFirstCodeUnit(1), "a bytes-like object is required, not 'int'"),
])
def test_argument_errors(make_call, message):
    with pytest.raises(TypeError) as info:
        make_call(sl.CreateStmtLineParser())
    assert str(info.value) == message


def test_start_outside_int_range():
    with pytest.raises(OverflowError, match="signed integer is greater than maximum"):
        sl.CreateStmtLineParser().GetStmtLineList(len, 2 ** 31)


@pytest.mark.parametrize("arg, expected", [
    ("é".encode(), "é"),
    ("é", "é"),
    ("\U0001d465x".encode(), "\U0001d465"),
    ("€".encode(), "€"),
    (b"a", "a"),
    (b"", "\0"),
    (b"\x80", "\0"),
    (b"\xc3", "\0"),
    (b"\xf0\x9d\x91", "\0"),
    (b"\xff", "\0"),
    (b"\xf4\x90\x80\x80", "\0"),
])
def test_get_first_code_unit(arg, expected):
    assert sl._GetFirstCodeUnit(arg) == expected


CREATE_DOC = [
    (0, "Create a logical parser object.  Arguments set fields that set "),
    (0, "parser's behavior for its lifetime.  Signature is:"),
    (1, "def CreateStmtLineParser(copy_strings = 1, "),
    (18, "skip_whitespace_lines = 1, remove_comments = 1) "),
    (1, "where copy_strings is a boolean which controls whether string "),
    (10, "tokens are copied or if standard common string object is "),
    (10, "used, "),
    (7, "skip_whitespace_lines is a boolean that controls whether "),
    (10, "whitespace lines are skipped, "),
    (7, "removed_comments is a boolean that controls whether all comment "),
    (10, "tokens are removed from returned logical lines. "),
    (7, "include_line_text isa boolean that controls whether to include "),
    (10, "copies of logical line original text as the fLineText "),
    (10, "attribute in the logical line objects"),
]


def test_docstrings():
    assert sl.CreateStmtLineParser.__doc__ == "\n".join(" " * n + t for n, t in CREATE_DOC)
    assert sl.CreateStmtLineParser().GetStmtLineList.__doc__ == (
        "Read logical lines from buffer.  Text is obtained through a readline function that "
        "is the first arguement to this method.  The 2nd & 3rd arguments optional; the 2nd "
        "arg is the line # of the first line read with readline and it defaults to 0.  The "
        "3rd arg is the number of lines to scan for logical lines -- note that if a logical "
        "line continues past the end of this range, more lines will be processed.  If the "
        "3rd arg is not specified, all lines until the end of the file are scanned.")
    assert (sl.__doc__, sl.SetLogicalCreateFunction.__doc__, sl._GetFirstCodeUnit.__doc__) == (
        None, None, None)


# ---------------------------------------------------------------------------
# Robustness: real sources, random and truncated input.

def physical_offsets(data, chunks):
    offsets = [0]
    for piece in (chunks if chunks is not None else io.BytesIO(data).readlines()):
        offsets.append(offsets[-1] + len(piece))
    return offsets


def check_against_source(lines, data, chunks=None, copy_strings=True):
    """Every token's text is the source at its position; lines follow one another."""
    offsets = physical_offsets(data, chunks)
    next_free = 0
    for line in lines:
        assert line.start_line >= next_free and line.line_count >= 1
        next_free = line.start_line + line.line_count
        assert len(line.toks) == len(line.ttypes) == len(line.positions) > 0
        for tok, ttype, (row, col) in zip(line.toks, line.ttypes, line.positions):
            assert 0 <= row < line.line_count
            at = offsets[line.start_line + row] + col
            if tok.startswith(ERR_PREFIX):
                tok = tok[len(ERR_PREFIX):]
            elif ttype == IDS["ERRORTOKEN"]:
                raise AssertionError(("error token without prefix", tok))
            elif ttype == IDS["STRING"] and not copy_strings:
                assert tok == b"'<string>'"
                continue
            source = data[at:at + len(tok)]
            assert source == tok or (ttype == IDS["NOTEQUAL"] and source == b"<>"), (
                line.start_line, row, col, tok, source)
        if line.line_text is not None:
            text = data[offsets[line.start_line]:offsets[line.start_line + line.line_count]]
            assert line.line_text == text.decode()


STDLIB = sorted(pathlib.Path("/usr/lib/python3.14").rglob("*.py"))


def test_standard_library_sources(captured):
    assert len(STDLIB) > 100
    parser = sl.CreateStmtLineParser(True, False, False, True)
    for path in STDLIB:
        data = path.read_bytes()
        captured.clear()
        parser.GetStmtLineList(reader(data))
        check_against_source(captured, data)
        assert not any(line.incomplete for line in captured), path


def interpreter_statement_rows(data):
    """The rows where the interpreter's own tokenizer starts each statement."""
    not_code = {tokenize.ENCODING, tokenize.NL, tokenize.COMMENT, tokenize.INDENT,
                tokenize.DEDENT, tokenize.ENDMARKER}
    rows, at_start = [], True
    for tok in tokenize.tokenize(io.BytesIO(data).readline):
        if tok.type == tokenize.NEWLINE:
            at_start = True
        elif tok.type not in not_code and at_start:
            rows.append(tok.start[0] - 1)
            at_start = False
    return rows


def test_standard_library_lines_start_with_statements(captured):
    parser = sl.CreateStmtLineParser(False, True, True, False)
    for path in STDLIB:
        data = path.read_bytes()
        captured.clear()
        parser.GetStmtLineList(reader(data))
        assert [line.start_line for line in captured] == interpreter_statement_rows(data), path


FRAGMENTS = [b"f'", b'f"', b"f'''", b"rb'", b"t'", b"'", b'"', b"'''", b'"""', b"{", b"}", b"{{",
             b"}}", b":", b"!r", b"=", b"[", b"]", b"(", b")", b"\\", b"\n", b"\r", b"\r\n", b" ",
             b"\t", b"\x0c", b"#", b"x", b"if", b"else", b"for", b"def", b"@", b"<>", b"1e+5",
             "é".encode(), "€".encode(), "😀".encode(), b"\xff", b"\x80", b"\xc3"]


def random_cases(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        if rng.random() < 0.15:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
        else:
            data = b"".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(60)))
        yield data, rng


def truncated_cases(seed, count):
    rng = random.Random(seed)
    sources = [p.read_bytes() for p in rng.sample(STDLIB, 20)]
    for _ in range(count):
        data = rng.choice(sources)
        start = rng.randrange(len(data))
        yield data[start:start + rng.randrange(1, 600)], rng


def random_chunks(data, rng):
    """Cuts `data` into readline results of random sizes, line breaks ignored."""
    cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randrange(1, 6))))
    bounds = [0] + cuts + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


@pytest.mark.parametrize("make_cases", [lambda: random_cases(1, 8000),
                                        lambda: truncated_cases(2, 3000)],
                         ids=["random", "truncated"])
def test_random_and_truncated_input(captured, make_cases):
    parsers = {(c, s, r, t): sl.CreateStmtLineParser(c, s, r, t)
               for c in (0, 1) for s in (0, 1) for r in (0, 1) for t in (0, 1)}
    for data, rng in make_cases():
        options = rng.choice(list(parsers))
        chunks = random_chunks(data, rng) if data and rng.random() < 0.3 else None
        captured.clear()
        try:
            parsers[options].GetStmtLineList(reader(data, chunks))
        except ValueError as e:  # a NUL byte, or line text that is not UTF-8
            assert b"\0" in data or isinstance(e, UnicodeDecodeError), data
            continue
        check_against_source(captured, data, chunks, copy_strings=options[0])
