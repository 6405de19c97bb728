"""The version tests of the standard libraries through the engine's condition
evaluator, uncached, against a plain Python evaluator of the same constructs over
`ast`; both must give the same answers."""
import contextlib
import io
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import report  # noqa: E402

from conditions_oracle import answer, stdlib_version_tests  # noqa: E402
from pysource import manager, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

VERSION = tuple(sys.version_info[:3])
TESTS = stdlib_version_tests()
factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=VERSION)
mgr = manager.CreateAnalysisMgr(factory)
engine = mgr.CreateDeduceEngine()._fTurboEngine
evaluate = engine._fSimpleConditionEvaluator._EvaluateSimpleConditionImpl
scope = symrec.Scope(location.CreateFromPath("/bench/m.py"), "")
ctx = engine.NewContext(end_time=1e300)


def ours():
    with contextlib.redirect_stdout(io.StringIO()):
        return [evaluate(scope, cond, ctx) for cond in TESTS]


def peer():
    return [answer(cond, VERSION)[0] for cond in TESTS]


assert ours() == peer(), "the two evaluators disagree"
report(f"deduceengine: {len(TESTS)} version tests", (ours, 20), (peer, 20), "ast evaluator")
mgr.Destroy()
