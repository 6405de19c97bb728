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
