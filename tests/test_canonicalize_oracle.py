"""Reduced sets against the runtime: each attribute expression of the standard-library
oracle (resolveoracle.AttrOracle) is resolved and then reduced by the engine.  The
reduced set still fits the runtime object wherever the resolved set did, is never of
a wrong class, and holds only class, instance, def, module and def-line records, a
builtin string instance only as the location cache's shared record.  The oracle runs
in a fresh interpreter over its own scanned folder, with assertions on and off."""
import json
import os

import pytest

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
