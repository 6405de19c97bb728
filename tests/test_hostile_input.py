"""Inputs a careless or hostile caller can give: trees built by hand that are far
deeper than any parse or that hold a cycle, releases of what was already released,
and arguments of the wrong kind.  Each case runs in its own interpreter."""
import pytest

from conftest import run_fresh


def run_isolated(code):
    """The snippet's output; a crash, an exception or a hang fails the test."""
    done = run_fresh(code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout

TREES = """
from pysource import stmtline as sl
from pysource import treeprobe as tp
A = tp.CPGenAnalyzerImpl((3, 14, 0))
L = sl.LogicalsForText("x = a\\n")[0]

def chain(levels):
    root = prev = A.ParseToNode(L, False)
    for _ in range(levels):
        t = A.ParseToNode(L, False)
        prev.fChildren.append(t)
        prev = t
    return root

def cycle():
    t = A.ParseToNode(L, False)
    t.fChildren.append(t)
    return t

def nested_params():
    import _treeprobe_probe as probe
    record = tp.CNodeClassInfo(tp.CFunctionParameterDef, 1, "p")
    leaf = lambda text: probe.new_node(record, text, 0, None)
    p = probe.new_node(record, None, None, [leaf("("), leaf("a"), leaf(")")])
    p.fChildren[1] = p
    return p

def outcome(call):
    try:
        return repr(call())
    except RecursionError as e:
        return "RecursionError"
"""


@pytest.mark.parametrize("call, expected", [
    ("tp._TextForImportName([chain(200_000)])", "RecursionError"),
    ("tp._TextForImportName([cycle()])", "RecursionError"),
    ("tp._ProcessSingleModuleNameAs(chain(200_000))", "RecursionError"),
    ("tp._ProcessSingleModuleNameAs(cycle())", "RecursionError"),
    ("tp._ProcessAsNamesList(cycle())", "RecursionError"),
    ("tp.GetTokenEndIndex(cycle())", "RecursionError"),
    ("tp._FindLastNode(cycle())", "RecursionError"),
    ("tp.GetDefiningArgInfoList(nested_params())", "RecursionError"),
    # A long chain without a cycle is walked to its end: the last leaf is token 2.
    ("tp.GetTokenEndIndex(chain(200_000))", "3"),
    ("tp._FindLastNode(chain(200_000)).fText", "'a'"),
    # The depth bound keeps what a real tree gives.
    ("tp._TextForImportName([chain(50)])", "'x=a' * 51"),
    ("tp.FinishedWithNode(cycle())", "None"),
])
def test_deep_and_cyclic_trees_end_with_a_result_or_recursion_error(call, expected):
    if expected.startswith("'x=a' *"):
        expected = repr(eval(expected))
    out = run_isolated(TREES + f"print(outcome(lambda: {call}))\n")
    assert out.strip() == expected


RELEASE_TWICE = TREES + """
t = A.ParseToNode(sl.LogicalsForText("c(x)\\n")[0], False)
tp.FinishedWithNode(t)
tp.FinishedWithNode(t)
t = cycle()
tp.FinishedWithNode(t)
tp.FinishedWithNode(t)
u = A.ParseToNode(sl.LogicalsForText("f((h() or g()))\\n")[0], False)
tp.FinishedWithNode(u)
for src in ("m = ('a' 'b')\\n", "f(g(a))\\n", "y = [k for k in range(3)]\\n"):
    print(A.AnalyzeSingleLogical(sl.LogicalsForText(src)[0], False))
"""


def test_a_second_release_of_a_tree_leaves_later_analysis_sound():
    assert run_isolated(RELEASE_TWICE).split() == ["None"] * 3


def test_a_released_node_is_on_its_free_list_once():
    out = run_isolated(TREES + """
import gc
t = A.ParseToNode(L, False)
nodes = []
def collect(n):
    nodes.append(n)
    for c in n.fChildren or ():
        collect(c)
collect(t)
tp.FinishedWithNode(t)
tp.FinishedWithNode(t)
for n in nodes:
    tp.FinishedWithNode(n)
again = [A.ParseToNode(L, False) for _ in range(4)]
ids = [id(n) for a in again for n in [a] + list(a.fChildren)]
print(len(ids) == len(set(ids)))
""")
    assert out.split() == ["True"]


def test_a_second_release_of_a_buffer_does_not_share_it():
    out = run_isolated("""
from pysource.octetbuf import ObtainWritableOctetBuf as O, ReleaseWritableOctetBuf as R
b = O()
b.WriteBytes(b"kept")
R(b); R(b); R(buffer=b)
x, y = O(), O()
x.WriteBytes(b"one"); y.WriteBytes(b"two")
print(x is not y, x.ToBytes(), y.ToBytes())
""")
    assert out.split() == ["True", "b'one'", "b'two'"]


@pytest.mark.parametrize("call, message", [
    ("sl.LogicalsForText('x\\n', -1)",
     "LogicalsForText(): first_lineno must not be negative (got -1)"),
    ("sl.SingleLogicalForText('x\\n', first_lineno=-5)",
     "SingleLogicalForText(): first_lineno must not be negative (got -5)"),
    ("tk.TextPosInfo().Advance(None)", "Advance(): text must be a str, not None"),
])
def test_refused_arguments_raise_value_error_naming_them(call, message):
    from pysource import stmtline as sl
    from pysource import textkit as tk
    with pytest.raises(ValueError) as info:
        eval(call, {"sl": sl, "tk": tk})
    assert str(info.value) == message


def test_a_second_release_of_a_line_builder_does_not_share_it():
    out = run_isolated("""
from pysource import stmtline as sl
b = sl._ObtainStmtLineBuilder()
sl._ReleaseStmtLineBuilder(b); sl._ReleaseStmtLineBuilder(b)
x, y = sl._ObtainStmtLineBuilder(), sl._ObtainStmtLineBuilder()
print(x is b, y is not b)
""")
    assert out.split() == ["True", "True"]


# ---------------------------------------------------------------------------
# Lines that nest deeply or hold many items: each is analysed in its own interpreter,
# within a time that only a linear analysis meets, and within a peak of traced memory
# a fixed multiple of the line's size.

ANALYSE = """
import contextlib, io, sys, tracemalloc
from pysource import stmtline, treeprobe
analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])
text = {text}
tracemalloc.start()
with contextlib.redirect_stdout(io.StringIO()):
    records = [analyzer.AnalyzeSingleLogical(line, False)
               for line in stmtline.LogicalsForText(text)]
peak = tracemalloc.get_traced_memory()[1]
print(repr([r.args[0] if r is not None else None for r in records]))
print(peak / len(text.encode()))
"""

DEPTH = "Maximum recursion depth exceeded"
VISITS = "Maximum number of node visits exceeded"


# An assignment of more tokens than the analyzer parses is read in its reduced form, which
# passes no limit; any other such line gets the visit limit's record unparsed, whatever
# limit its walk would have met first.
@pytest.mark.parametrize("text, records", [
    ('"x = " + "(" * 50_000 + "1" + ")" * 50_000 + "\\n"', [None]),
    ('"x = " + "(" * 4_000 + "1" + ")" * 4_000 + "\\n"', [DEPTH]),
    ('"x = a" + ".b" * 50_000 + "\\n"', [None]),
    ('"x = a" + ".b" * 4_000 + "\\n"', [None]),
    ('"x = f" + "()" * 50_000 + "\\n"', [None]),
    ('"@a" + ".b" * 50_000 + "\\ndef f(): pass\\n"', [VISITS, None]),
    ('"match v:\\n case " + "{1: " * 8_000 + "x" + "}" * 8_000 + ":\\n  pass\\n"',
     [None, VISITS, None]),
    ('"match v:\\n case " + "{1: " * 2_000 + "x" + "}" * 2_000 + ":\\n  pass\\n"',
     [None, DEPTH, None]),
    ('"match v:\\n case " + "A(" * 8_000 + "x" + ")" * 8_000 + ":\\n  pass\\n"',
     [None, VISITS, None]),
    ('"match v:\\n case " + "[" * 8_000 + "x" + "]" * 8_000 + ":\\n  pass\\n"',
     [None, VISITS, None]),
    ('"match v:\\n case " + "[" * 4_000 + "x" + "]" * 4_000 + ":\\n  pass\\n"',
     [None, DEPTH, None]),
    ('"".join("@d%d\\n" % i for i in range(20_000)) + "def f(): pass\\n"', [None] * 20_001),
    ('"y = f\'" + "{x}" * 33_000 + "\'\\n"', [None]),
    ('"def f(" + ", ".join("a%d: \'int\'" % i for i in range(16_000)) + "): pass\\n"', [VISITS]),
    ('"y = " + " + ".join("f\'{f\'{x:{y}}\'}\'" for i in range(5_000)) + "\\n"', [None]),
])
def test_deep_and_long_lines_are_analysed_in_linear_time_and_memory(text, records):
    out = run_isolated(ANALYSE.format(text=text)).split("\n")
    assert eval(out[0]) == records
    # The ordinary per-byte cost is a few hundred bytes; the quadratic forms took
    # thousands at these sizes, and grew with them.
    assert float(out[1]) < 1500


# The deepest stays below the length past which a line is not parsed.
@pytest.mark.parametrize("levels", [201, 1_000, 4_900])
def test_a_case_pattern_past_the_nesting_bound_keeps_its_depth_record(levels):
    """The record of a pattern past the parser's bound is the one a pattern below it
    gets (the walk ends at the same node), and the line stays analysed."""
    code = ANALYSE.format(
        text=f'"match v:\\n case " + "(" * {levels} + "x" + ")" * {levels} + ":\\n  pass\\n"')
    code = code.replace("r.args[0]", "(r.args[0], r.args[1][1:3], lines[1].fParsed)").replace(
        "for line in stmtline.LogicalsForText(text)]",
        "for line in lines]").replace("records = [", "lines = stmtline.LogicalsForText(text)\n    records = [")
    out = run_isolated(code)
    from pysource import stmtline, treeprobe
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 14, 0))
    line = stmtline.LogicalsForText("match v:\n case " + "(" * 100 + "x" + ")" * 100 + ":\n  pass\n")[1]
    below = analyzer.AnalyzeSingleLogical(line, False)
    assert eval(out.split("\n")[0]) == [None, (DEPTH, below.args[1][1:3], 1), None]
    assert below.args[0] == DEPTH


@pytest.mark.parametrize("pattern", ["[x]", "{1: x}", "A(x)", "(x)", "(x as y)", "(x | y)"])
def test_the_walk_of_a_case_line_stops_before_the_nesting_bound(pattern):
    """The bound of the pattern parser cuts off no facts: 40 levels already end the walk
    of a case line with the depth record, for every form of nesting."""
    from pysource import stmtline, treeprobe
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 14, 0))
    inner = "x"
    for _ in range(40):
        inner = pattern.replace("x", inner, 1)
    line = stmtline.LogicalsForText(f"match v:\n case {inner}:\n  pass\n")[1]
    assert analyzer.AnalyzeSingleLogical(line, False).args[0] == DEPTH


def facts(src):
    from pysource import stmtline, treeprobe
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 14, 0))
    line = stmtline.LogicalsForText(src)[0]
    assert analyzer.AnalyzeSingleLogical(line, False) is None
    return line.fTypeEquivs


@pytest.mark.parametrize("src, recorded", [
    # The atom, then each trailer.
    ("x = a" + ".b" * 150 + "\n", 101),
    # Each name of the dotted name.
    ("@a" + ".b" * 150 + "\n", 100),
])
def test_a_long_chain_records_its_first_steps_and_the_whole_chain(src, recorded):
    loads = [name for name, info in facts(src) if info == b":g"]
    assert loads == [("a" + ".b" * k).encode() for k in range(recorded)] + [
        ("a" + ".b" * 150).encode()]


def test_arguments_of_calls_past_the_recorded_steps_are_still_loaded():
    loads = [name for name, info in facts("x = f" + "()" * 150 + "(g)(h.k)\n") if info == b":g"]
    assert loads == [b"f", b"g", b"h", b"h.k"]


@pytest.mark.parametrize("depth", [1, 2, 30])
@pytest.mark.parametrize("inner, equiv", [
    ("1", b":tint|0|: 1"),
    ("-1", b":tint|0|: -1"),
    ("[1]", b":tlist|0|: [1]"),
    ("1,", b":ttuple|0|: (1,)"),
    ("", b":ttuple|0|: ( )"),
    ("1 + 2", b":O1+2"),
    ("a.b", b"a.b"),
])
def test_parentheses_around_a_value_give_its_equivalence(depth, inner, equiv):
    assert (b"x", equiv) in facts("x = " + "(" * depth + inner + ")" * depth + "\n")


# ---------------------------------------------------------------------------
# Expression lines within their budget.

def field_lines(src):
    from pysource import stmtline
    info = stmtline.LogicalsForText(src)[0]._fEmbeddedExpInfo
    return [line.fToks for line in info.fExpLogicals]


@pytest.mark.parametrize("make", [
    lambda n: "y = f'" + "".join("{x%d}" % i for i in range(n)) + "'\n",
    lambda n: "def f(" + ", ".join("a%d: 'x%d'" % (i, i) for i in range(n)) + "): pass\n",
])
def test_expression_lines_past_the_budget_are_left_out_in_order(make):
    # A row of a hundred fields keeps them all.
    assert field_lines(make(100)) == [("x%d" % i,) for i in range(100)]
    kept = field_lines(make(20_000))
    assert 100 < len(kept) < 2_000
    assert kept == [("x%d" % i,) for i in range(len(kept))]


def test_the_joined_fstring_keeps_the_fields_past_the_budget():
    from pysource import stmtline
    src = "y = f'" + "{x}" * 20_000 + "'\n"
    assert stmtline.LogicalsForText(src)[0].fToks == ("y", "=", src[4:-1])


CREATE_BY_HAND = """
from pysource import stmtline as sl
def create(toks, types, src):
    pos, col = [], 0
    for t in toks:
        pos.append((0, col))
        col += len(t)
    return sl.CreateLogical(0, 1, 1, toks, types, pos, 0, 0, False, src)
n = 200_000
"""


@pytest.mark.parametrize("build, most", [
    # Format specs nested in format specs: f'{a:{a:...{c}...}}'.
    ("toks = ['f\\''] + ['{', 'a', ':'] * n + ['{', 'c'] + ['}'] * (n + 1) + ['\\'']\n"
     "types = [61] + [26, 1, 11] * n + [26, 1] + [27] * (n + 1) + [63]\n", 21),
    # F-strings nested in fields: f'{f'{...}'}'.
    ("toks = ['f\\'', '{'] * n + ['1'] + ['}', '\\''] * n\n"
     "types = [61, 26] * n + [2] + [27, 63] * n\n", 201),
])
def test_hand_made_tokens_nested_without_end_are_bounded(build, most):
    out = run_isolated(CREATE_BY_HAND + build + """
line = create(toks, types, "".join(toks) + "\\n")
print(len(line._fEmbeddedExpInfo.fExpLogicals))
""")
    assert 1 <= int(out) <= most


@pytest.mark.parametrize("text, expected", [
    ('"(" * 200_000 + "x" + ")" * 200_000', "'x'"),
    ('"( " * 100_000 + "(a, b)" + " )" * 100_000', "'(a, b)'"),
    ('"(" * 100_000 + "\'))\'" + ")" * 100_000', '"\'))\'"'),
])
def test_drop_parens_of_deep_nesting(text, expected):
    out = run_isolated(f"from pysource import symrec\nprint(repr(symrec._DropParens({text})))\n")
    assert out.strip() == expected
