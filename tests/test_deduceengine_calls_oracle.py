"""Calls, subscripts, iteration and operators against the running interpreter: for each
expression of a fixture module, the records the engine infers (by its text at module
level, an operator expression by its parse node, and through the name the fixture
assigns it to) are compared with what the expression evaluates to there (a class, a
def, else an instance of the value's class), in a fresh interpreter with assertions on
and under -O.

Each case is marked with what the engine gives:
  "agree"     a record is exactly what the value is;
  "base"      a record names a protocol or base class of the value's class (an
              iterator hint for a generator, a context-manager hint for what a
              contextmanager-decorated function returns);
  "operand:C" intended: an operator takes what the left operand's special method
              gives, of class C; the right operand takes no part, even where its
              reflected method makes the value (`1 + 2.0` is an int);
  "nothing"   intended: the boolean operators give nothing;
A record of the value's class in a module that does not define it fails any mark.
  waiting, meanwhile no record of a wrong class:
  "defline"   a declared return hint: it is read in the def-line scope of the def,
              whose facts the details store does not make yet, so that nothing is
              found there (every method of a stub, the operators of builtin classes);
  "bindings", "overloads", "special"
              type-variable bindings and generic subscripts (an unbound type
              variable meanwhile gives typing's Any), the choice of an overload,
              the special-cased calls;
  "unrecorded" a value the stored facts do not record (a loop over a display).
"""
import json
import os

import pytest

import resolveoracle
from callsoracle import BOUND, CASES, FIXTURE, kWaiting
from zirkbase import location

HERE = os.path.dirname(os.path.abspath(__file__))


_SCRIPT = """
import json, sys
sys.path.insert(0, %(here)r)
import resolveoracle
source = %(fixture)r + "".join("%%s = %%s\\n" %% (v, e) for e, v in %(bound)r.items())
with resolveoracle.ScannedFixture({"probe.py": source}) as (folder, src):
    sys.path.insert(0, src)
    import probe
    rows = resolveoracle.ValueOracle(folder, folder.Loc("probe.py"), vars(probe),
                                     %(exprs)r, %(bound)r)
print(json.dumps(rows))
"""

# Engine faults the oracle shows, each reported: expression -> what it gave.
@pytest.fixture(scope="module", params=[(), ("-O",)], ids=["asserts", "O"])
def rows(request):
    from conftest import run_fresh
    code = _SCRIPT % {"here": HERE, "fixture": FIXTURE, "bound": BOUND,
                      "exprs": [expr for expr, _ in CASES]}
    r = run_fresh(code, *request.param)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.splitlines()[-1])


def _Classes(found):
    return {name for _, name, _ in found}


@pytest.mark.parametrize("expr, mark", CASES, ids=[expr for expr, _ in CASES])
def test_inferred_class_against_the_value(rows, expr, mark):
    for route, (how, found) in rows[expr].items():
        where = "%s %s: %s %s" % (route, expr, how, found)
        assert how != "misplaced", where
        if mark in ("agree", "base"):
            assert how == mark, where
        elif mark.startswith("operand:"):
            # The left operand's special method alone, though the right one made the value.
            assert how == "wrong" and mark.split(":")[1] in _Classes(found), where
        elif mark == "nothing":
            assert found == [], where
        elif mark == "bindings" and how == "wrong":
            # A type variable whose binding is not found yet allows anything.
            assert _Classes(found) == {"Any"}, where
        else:
            assert mark in kWaiting and how != "wrong", where


@pytest.mark.parametrize("value, records, how", [
    (1, [("t", "int")], "agree"),
    (1, [("i", "int")], "agree"),
    (True, [("i", "bool")], "agree"),
    (True, [("i", "int")], "base"),                   # a base of bool
    (1, [("i", "str")], "wrong"),
    (1, [("i", "str"), ("i", "int")], "agree"),       # one of several is enough
    (1, [], "missing"),
    (int, [("c", "int")], "agree"),                   # a class is its class record
    (int, [("i", "int")], "wrong"),                   # not an instance of itself
    ("".upper, [("U", "str.upper")], "agree"),
    ("".upper, [("U", "str.lower")], "wrong"),
    ((i for i in ()), [("Y", "().Iterator[int]")], "base"),    # a protocol it registers with
    ((i for i in ()), [("Y", "().Generator[int, None, None]")], "base"),
    ((i for i in ()), [("Y", "().Sequence[int]")], "wrong"),
    ([].append, [("m", "list.append")], "agree"),
    # A class or instance record of the right class, in a module that does not define it.
    (int, [("c", "int", "builtins.pyi")], "agree"),
    (int, [("c", "int", "builtins.pyi"), ("c", "int", "probe.py")], "misplaced"),
    (1, [("i", "int", "probe.py")], "misplaced"),
    (1, [("t", "int", "probe.py")], "agree"),           # a literal stands where it is written
    # The stubs declare it where the runtime module only re-exports it.
    ({}.items(), [("i", "dict_items", "_collections_abc.pyi")], "agree"),
    ({}.items(), [("i", "dict_items", "typing.pyi")], "misplaced"),
    (1, [("i", "str", "probe.py")], "wrong"),
])
def test_classification(value, records, how):
    assert resolveoracle.ClassifyValue(value, [FakeRecord(*r) for r in records]) == how


class FakeRecord:
    """A record of kind `kind`: for the class and def kinds one that defines `name`, for
    the instance kind an instance of the class `name`, for the hint kinds the hint
    text `name`; in the stub `file` (a name ending in .pyi) or the fixture's file."""

    def __init__(self, kind, name, file=None):
        self.kind = ord(kind)
        self.fName = name
        self.ibytes = b":t%s|0|:" % name.encode()    # read for the typed-literal kind
        self.loc = None if file is None else location.CreateFromPath(
            os.path.join(resolveoracle.kTypeshedStdlib if file.endswith(".pyi") else "/work",
                         file))

    def GetDefinedScopeName(self):
        return self.fName + "|0|" if chr(self.kind) in "cdmU" else None

    def GetClassNameOfInstance(self):
        return self.fName + "|0|"

    def IsTypeHint(self):
        return chr(self.kind) in "yY"

    def GetTypeHintBytes(self):
        return self.fName.encode()
