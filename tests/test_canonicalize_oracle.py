"""Reduced sets against the runtime: each attribute expression of the standard-library
oracle (resolveoracle.AttrOracle), and each call, subscript, loop variable and operator
expression of the calls oracle (callsoracle, by text or parse node and through the name
it is assigned to), is resolved and then reduced by the engine.  The reduced set still
fits the runtime object wherever the resolved set did (a generator's iterator hint and
a context manager's hint become instances of those protocols, still a base of the
value's class), is never of a wrong class, and holds only class, instance, def, module
and def-line records, a builtin string instance only as the location cache's shared
record.  The oracles run in a fresh interpreter over their own scanned folders, with
assertions on and off."""
import json
import os

import pytest

import callsoracle
import resolveoracle

HERE = os.path.dirname(os.path.abspath(__file__))

_SCRIPT = """
import json, shutil, sys, sysconfig, tempfile
sys.path.insert(0, %(here)r)
import resolveoracle, scannedfolder
from deducectx_support import c_double
c_double("kMaxInferenceTime").value = 3600.0
work = tempfile.mkdtemp(prefix="zk-reduced-")
scannedfolder.WriteTree(work + "/src", {"probe.py": "".join(
    "import %%s\\n" %% m for m in resolveoracle.kAttrModules)})
folder = scannedfolder.CScannedFolder([work + "/src"], work,
                                      stdlib_dir=sysconfig.get_paths()["stdlib"])
try:
    loc, mods = folder.Loc("probe.py"), resolveoracle.kAttrModules
    rows = [resolveoracle.AttrOracle(folder, loc, mods),
            resolveoracle.AttrOracle(folder, loc, mods, reduce=True)]
finally:
    folder.Destroy()
    shutil.rmtree(work, ignore_errors=True)
print(json.dumps(rows))
"""

FITTING = ("agree", "base", "enum", "private", "waiting")


@pytest.fixture(scope="module", params=[(), ("-O",)], ids=["asserts", "O"])
def rows(request):
    from conftest import run_fresh
    r = run_fresh(_SCRIPT % {"here": HERE}, *request.param)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.splitlines()[-1])


@pytest.mark.parametrize("module", resolveoracle.kAttrModules)
def test_reduced_sets_still_fit(rows, module):
    plain, reduced = rows[0][module], rows[1][module]
    assert [r[0] for r in plain] == [r[0] for r in reduced]
    lost = {p[0]: (p[1], r[1], r[3]) for p, r in zip(plain, reduced)
            if p[1] == "agree" and r[1] != "agree"}
    assert lost == {}
    unfit = {r[0]: (r[1], r[3]) for r in reduced if r[1] not in FITTING}
    assert unfit == {}


@pytest.mark.parametrize("module", resolveoracle.kAttrModules)
def test_reduced_sets_hold_canonical_records_only(rows, module):
    odd = {r[0]: r[4] for r in rows[1][module] if r[4]}
    assert odd == {}


_CALLS_SCRIPT = """
import json, sys
sys.path.insert(0, %(here)r)
import resolveoracle
source = %(fixture)r + "".join("%%s = %%s\\n" %% (v, e) for e, v in %(bound)r.items())
with resolveoracle.ScannedFixture({"probe.py": source}) as (folder, src):
    sys.path.insert(0, src)
    import probe
    args = (folder, folder.Loc("probe.py"), vars(probe), %(exprs)r, %(bound)r)
    rows = [resolveoracle.ValueOracle(*args), resolveoracle.ValueOracle(*args, reduce=True)]
print(json.dumps(rows))
"""


@pytest.fixture(scope="module", params=[(), ("-O",)], ids=["asserts", "O"])
def call_rows(request):
    from conftest import run_fresh
    code = _CALLS_SCRIPT % {"here": HERE, "fixture": callsoracle.FIXTURE,
                            "bound": callsoracle.BOUND,
                            "exprs": [expr for expr, _ in callsoracle.CASES]}
    r = run_fresh(code, *request.param)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.splitlines()[-1])


# What a reduced set may be classified as where the resolved one was: itself, or better.
_KEEPS = {"agree": {"agree"}, "base": {"agree", "base"}}
# Waiting: a generator's and a context manager's hint (`().Iterator[int]`,
# `().ContextManager[str]`) is resolved as written, and a subscripted typing generic
# resolves to an instance of the runtime's alias class until the typing support
# resolves typing subscripts, so the reduction keeps nothing of it (never a wrong class).
_TYPING_SUBSCRIPTS_WAITING = {"gen()", "opened_text()"}


def _ClassNames(found):
    return {name for _, name, _ in found}


@pytest.mark.parametrize("expr, mark", callsoracle.CASES, ids=[e for e, _ in callsoracle.CASES])
def test_reduced_call_results_still_fit(call_rows, expr, mark):
    plain, reduced = call_rows[0][expr], call_rows[1][expr]
    assert sorted(plain) == sorted(reduced)
    for route, (how, found) in plain.items():
        r_how, r_found, odd = reduced[route]
        where = "%s %s: %s %s -> %s %s" % (route, expr, how, found, r_how, r_found)
        keeps = _KEEPS.get(how, {how, "agree", "base", "missing"})
        if expr in _TYPING_SUBSCRIPTS_WAITING:
            keeps = keeps | {"missing"}
        assert r_how in keeps, where
        # Never a wrong class where the resolved set had none (the left operand's
        # method alone, or a matched overload while subscripted hints do not resolve,
        # is the wrong class of its mark, kept as it was; an instance may become a
        # typed literal of its class).
        assert r_how not in ("wrong", "misplaced") or (
            how == "wrong" and _ClassNames(r_found) == _ClassNames(found)), where
        assert odd == [], where
