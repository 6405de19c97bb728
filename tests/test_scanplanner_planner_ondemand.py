"""pysource.scanplanner.CScanPlanner: scans run at once for inference.  TryToScanNow
with scripted scanners (the primary step's ends, the derived slice, instance scopes),
TryToScanDictNow's pair sets and deadline on a set clock, nested calls, and the real
engine, whose lookups scan on demand and come back while a scan runs."""
import types

import pytest

from deducectx_support import Clock, install_clock
from plannerenv import DERIVED, PRIMARY, Env, env  # noqa: F401 (env: the fixture)
from pysource import regionscan, scanplanner, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kStates = {name: getattr(regionscan, name) for name in (
    "kReadyToScan", "kTimedOut", "kWaitingForData", "kFinishedScanning", "kScanAbandoned")}


class Scans:
    """Scanner classes in place of the real ones: each scanner answers, scan after
    scan, the states of `script` (state names, or exceptions to raise); `missing`
    makes the primary scanner find no file; `on_scan(scanner)` runs inside each
    scan.  `made` lists the scanners, primary ones holding their scope first."""

    def __init__(self):
        self.script = ["kFinishedScanning"]
        self.missing = False
        self.on_scan = None
        self.made = []
        scans = self

        class Scanner:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, kwargs
                self.steps = list(scans.script)
                self.fFileDoesntExist = False
                self.fScopeDef = None
                self.saved = 0
                self.destroyed = False
                scans.made.append(self)

            def Scan(self, end_time):
                if scans.on_scan is not None:
                    scans.on_scan(self)
                self.fFileDoesntExist = scans.missing
                step = self.steps.pop(0)
                if isinstance(step, BaseException):
                    raise step
                return kStates[step]

            def SaveToInfoCache(self, can_write=False):
                self.saved += 1
                return 0

            def destroy(self):
                self.destroyed = True

        self.module = types.SimpleNamespace(
            CSingleScopePrimaryScanner=Scanner, CSingleScopeSecondaryScanner=Scanner,
            CreateClassInstInfo=regionscan.CreateClassInstInfo, **kStates)

    def scopes(self):
        """The scope names of the primary scanners made, in order."""
        return [s.args[0].name for s in self.made if isinstance(s.args[0], symrec.CScope)]


@pytest.fixture
def scans(env, monkeypatch):
    s = Scans()
    monkeypatch.setattr(scanplanner, "regionscan", s.module)
    return s


@pytest.fixture
def clock():
    c = Clock(100.0)
    restore = install_clock(c)
    yield c
    restore()


def pairs_clear(p):
    return p._fActiveScanNowPairs == set() and p._fPendingScanNowPairs == set()


# --- TryToScanNow ----------------------------------------------------------------

@pytest.mark.parametrize("script, missing, answer, left", [
    # A file that is not there: its queued scan goes, the derived step does not run.
    (["kFinishedScanning"], True, (False, None, None), {}),
    # Waiting for data: queued in front again for the idle loop to take up.
    (["kWaitingForData"], False, (True, None, None), {("m.py", "A", PRIMARY): 1}),
    # Out of time: the caller queues it again through its needs-scan set.
    (["kTimedOut"], False, None, {}),
    (["kScanAbandoned"], False, None, {}),
    (["kFinishedScanning"], False, None, {}),
])
def test_primary_step_outcomes(env, scans, script, missing, answer, left):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "A")], priority=2)
    scans.script, scans.missing = script, missing
    got = p.TryToScanNow(env.scope("m.py", "A"), [PRIMARY], 5.0)
    assert got == answer
    (scanner,) = scans.made
    assert scanner.destroyed and scanner.saved == (0 if answer else 1)
    assert scanner.kwargs == {"incomplete_scope_set": p._fIncompleteScansByLoc[env.loc("m.py")],
                              "log": p.fLog}
    assert env.queued_names() == left


def test_early_answers_are_the_same_objects(env, scans):
    p = env.planner
    scans.missing = True
    first = p.TryToScanNow(env.scope("gone.py", "f"), None, 5.0)
    second = p.TryToScanNow(env.scope("gone.py", "g"), None, 5.0)
    assert first is second


def test_failing_scan_destroys_its_scanner(env, scans):
    scans.script = [RuntimeError("scan broke")]
    with pytest.raises(RuntimeError, match="scan broke"):
        env.planner.TryToScanNow(env.scope("m.py", "A"), [PRIMARY], 5.0)
    assert scans.made[0].destroyed


@pytest.mark.parametrize("names, do_secondary, primary, derived", [
    (None, True, 1, 1),
    (None, False, 1, 1),  # the flag changes nothing
    ([PRIMARY], True, 1, 0),
    ((DERIVED,), True, 0, 1),
    ({PRIMARY, DERIVED}, False, 1, 1),
    ([], True, 0, 0),
])
def test_scan_names_choose_the_steps(env, scans, names, do_secondary, primary, derived):
    assert env.scan_whole("m.py")
    env.planner.TryToScanNow(env.scope("m.py", "A"), names, 5.0, do_secondary)
    kinds = [type(s.args[0]).__name__ for s in scans.made]
    assert kinds == ["CScope"] * primary + ["CScopeRec"] * derived


@pytest.mark.parametrize("script, queued", [
    (["kTimedOut"], True),  # the scanner stays for the next slice, and the entry
    (["kFinishedScanning"], False),
    (["kScanAbandoned"], False),
])
def test_derived_slice_removes_its_entry_when_through(env, scans, script, queued):
    p = env.planner
    assert env.scan_whole("m.py")
    a = env.scope("m.py", "A")
    p.AddScopesToSecondaryQueue([a])
    scans.script = script
    assert p.TryToScanNow(a, [DERIVED], 5.0) is None
    assert (("m.py", "A", DERIVED) in env.queued_names()) is queued
    assert len(p._CScanPlanner__fActiveSecondarySingleRegionScanners) == (1 if queued else 0)


def test_derived_step_follows_only_a_primary_step_that_ran_through(env, scans):
    assert env.scan_whole("m.py")
    scans.script = ["kWaitingForData"]
    env.planner.TryToScanNow(env.scope("m.py", "A"), None, 5.0)
    assert len(scans.made) == 1


@pytest.mark.parametrize("call, error", [
    (lambda p, s: p.TryToScanNow("A", None, 5.0), TypeError),
    (lambda p, s: p.TryToScanNow(s, None, "soon"), TypeError),
    (lambda p, s: p.TryToScanNow(s, 5, 5.0), TypeError),
    (lambda p, s: p.TryToScanNow(s, None), TypeError),
    (lambda p, s: p.TryToScanNow(s, None, 5.0, True, 1), TypeError),
])
def test_bad_arguments_scan_nothing(env, scans, call, error):
    with pytest.raises(error):
        call(env.planner, env.scope("m.py", "A"))
    assert scans.made == [] and env.queued() == {}


def test_real_scan_of_a_class_rebuilds_its_instance_from_the_cache(env):
    # The class's record is stored; the instance record waits for the method's
    # record, whose scan is queued instead.
    p = env.planner
    a = env.scope("m.py", "A")
    assert p.TryToScanNow(scope=a, scan_name_list=[PRIMARY], end_time=1e300) is None
    assert env.cache.GetScopeRec(a, merge_secondary=False) is not None
    method = symrec.Scope(a.loc, a.name + ".f|0|")
    assert env.queued() == {(a.loc, method.name, PRIMARY): 1}
    assert env.cache.GetScopeRec(a.InstanceForClass(), merge_secondary=False) is None


# --- TryToScanDictNow --------------------------------------------------------------

def test_empty_set_does_nothing(env, scans):
    p = env.planner
    assert p.TryToScanDictNow(None, None, set(), 5.0) is False
    assert scans.made == [] and env.queued() == {} and pairs_clear(p)


def test_derived_pairs_are_only_queued(env, scans):
    p = env.planner
    needs = {(env.scope("m.py", "A"), DERIVED), (env.scope("m.py", "g"), DERIVED)}
    kept = set(needs)
    assert p.TryToScanDictNow(None, None, needs, 5.0) is False
    assert scans.made == [] and needs == kept and pairs_clear(p)
    assert env.queued_names() == {("m.py", "A", DERIVED): 1, ("m.py", "g", DERIVED): 1}


def test_primary_pairs_scanned_in_the_deadline(env, scans, clock):
    p = env.planner
    needs = {(env.scope("m.py", n), PRIMARY) for n in ("", "A", "g")}
    needs.add((env.scope("m.py", "A"), DERIVED))
    assert p.TryToScanDictNow("loc", "scope", needs, 101.0) is True
    assert sorted(scans.scopes()) == ["", "A|0|", "g|0|"]
    assert needs == {(env.scope("m.py", "A"), DERIVED)} and pairs_clear(p)
    assert env.queued_names() == {("m.py", "A", DERIVED): 1}


@pytest.mark.parametrize("late_by", [0.0, 1.0])  # reaching the deadline is passing it
def test_deadline_after_the_first_scan_queues_the_set(env, scans, clock, late_by):
    p = env.planner
    needs = {(env.scope("m.py", n), PRIMARY) for n in ("", "A", "g")}
    kept = set(needs)

    def spend(scanner):
        clock.now = 101.0 + late_by
    scans.on_scan = spend
    assert p.TryToScanDictNow(None, None, needs, 101.0) is False
    assert len(scans.made) == 1 and needs == kept and pairs_clear(p)
    assert env.queued_names() == {("m.py", "*", PRIMARY): 1}


def test_deadline_read_on_the_engines_clock(env, scans, clock):
    # The set clock stands far before the wall clock: a deadline ahead of it holds.
    needs = {(env.scope("m.py", "A"), PRIMARY)}
    assert env.planner.TryToScanDictNow(None, None, needs, 150.0) is True
    assert needs == set()


def test_active_pair_is_left_to_the_outer_call(env, scans):
    p = env.planner
    busy = (env.scope("m.py", "A"), PRIMARY)
    p._fActiveScanNowPairs.add(busy)
    try:
        needs = {busy, (env.scope("m.py", "g"), PRIMARY)}
        assert p.TryToScanDictNow(None, None, needs, 1e300) is True
        assert scans.scopes() == ["g|0|"] and needs == {busy}
        assert env.queued_names() == {("m.py", "*", PRIMARY): 1}
        assert p._fPendingScanNowPairs == set()
    finally:
        p._fActiveScanNowPairs.clear()


def test_only_active_pairs_scan_nothing(env, scans):
    p = env.planner
    busy = (env.scope("m.py", "A"), PRIMARY)
    p._fActiveScanNowPairs.add(busy)
    try:
        assert p.TryToScanDictNow(None, None, {busy}, 1e300) is False
        assert scans.made == [] and env.queued() == {}
    finally:
        p._fActiveScanNowPairs.clear()


def test_nested_call_scans_each_pair_once(env, scans):
    # The first scan infers and asks again for its own pair and for one the outer
    # call has taken on: the nested call skips the first and scans the second, which
    # the outer call then skips, leaving it in its set to be queued.
    p = env.planner
    a, g, b = (env.scope("m.py", n) for n in ("", "g", "A"))
    inner = {}

    def infer(scanner):
        if len(scans.made) == 1:
            first = scanner.args[0]
            other = g if first != g else a
            inner["needs"] = {(first, PRIMARY), (other, PRIMARY), (b, PRIMARY)}
            inner["active"] = set(p._fActiveScanNowPairs)
            inner["answer"] = p.TryToScanDictNow(None, None, inner["needs"], 1e300)
            inner["first"] = first
    scans.on_scan = infer
    needs = {(a, PRIMARY), (g, PRIMARY)}
    assert p.TryToScanDictNow(None, None, needs, 1e300) is True
    assert inner["active"] == {(inner["first"], PRIMARY)}
    assert inner["answer"] is True and inner["needs"] == {(inner["first"], PRIMARY)}
    assert sorted(scans.scopes()) == ["", "A|0|", "g|0|"]
    other = g if inner["first"] != g else a
    assert needs == {(other, PRIMARY)} and pairs_clear(p)
    assert env.queued_names() == {("m.py", "*", PRIMARY): 1}


@pytest.mark.parametrize("fail_at", [1, 2])
def test_failing_scan_releases_and_queues(env, scans, fail_at):
    p = env.planner

    def fail(scanner):
        if len(scans.made) == fail_at:
            raise RuntimeError("scan broke")
    scans.on_scan = fail
    needs = {(env.scope("m.py", n), PRIMARY) for n in ("", "A", "g")}
    with pytest.raises(RuntimeError, match="scan broke"):
        p.TryToScanDictNow(None, None, needs, 1e300)
    assert len(needs) == 4 - fail_at and pairs_clear(p)
    assert env.queued_names() == {("m.py", "*", PRIMARY): 1}
    assert all(s.destroyed for s in scans.made)


@pytest.mark.parametrize("needs, error", [
    ({("a", "b", "c")}, ValueError),
    ({"ab"}, TypeError),  # a scope that is no CScope
    ({7}, TypeError),
    ([("a", PRIMARY)], TypeError),
    (frozenset(), TypeError),
])
def test_bad_needs_sets_claim_nothing(env, scans, needs, error):
    p = env.planner
    with pytest.raises(error):
        p.TryToScanDictNow(None, None, needs, 1e300)
    assert scans.made == [] and pairs_clear(p)


@pytest.mark.parametrize("end_time", ["soon", None])
def test_deadline_must_be_a_number(env, scans, end_time):
    with pytest.raises(TypeError):
        env.planner.TryToScanDictNow(None, None, {(env.scope("m.py", "A"), PRIMARY)}, end_time)
    assert scans.made == [] and pairs_clear(env.planner)


# --- The real engine ---------------------------------------------------------------

kProject = {
    "a.py": "class Base:\n    def __init__(self):\n        self.x = 1\n\n"
            "    def get(self):\n        return self.x\n",
    "b.py": "from a import Base\n\nclass C(Base):\n    def m(self):\n"
            "        return self.get()\n\ndef use():\n    return C().m()\n",
    "builtins.pyi": "class object: ...\nclass int: ...\n",
}


class Watched:
    """The manager's scan coordinator: the real planner, each of whose TryToScanDictNow
    calls is noted with its depth and the pair sets it leaves; `fail_at` makes the
    calls at that depth raise before they reach the planner."""

    def __init__(self, planner):
        self.planner = planner
        self.depth = 0
        self.calls = []   # (depth, needs-scan set given)
        self.after = []   # (depth, active pairs, pending pairs) as each call ends
        self.fail_at = None

    def __getattr__(self, name):
        return getattr(self.planner, name)

    def TryToScanDictNow(self, loc, scope_name, needs, end_time):
        p = self.planner
        self.calls.append((self.depth, set(needs)))
        self.depth += 1
        try:
            if self.depth - 1 == self.fail_at:
                raise RuntimeError("lookup broke")
            return p.TryToScanDictNow(loc, scope_name, needs, end_time)
        finally:
            self.depth -= 1
            self.after.append((self.depth, set(p._fActiveScanNowPairs),
                               set(p._fPendingScanNowPairs)))


@pytest.fixture
def engine_env(tmp_path):
    e = Env(tmp_path, files=kProject)
    e.mgr.CreateDeduceEngine()
    # A planner made after the engine, which it keeps from its construction.
    p = scanplanner.CScanPlanner(7, e.mgr)
    p._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    e.watched = e.mgr.fScanPlanner = Watched(p)
    e.engine = e.mgr.fDeduceEngine._fTurboEngine
    yield e
    p.destroy()
    e.close()


def resolve(env, rel, scope_name, name, end_time=None):
    ctx = env.engine.NewContext() if end_time is None else env.engine.NewContext(end_time=end_time)
    try:
        result = env.engine.ResolveToResult(
            symrec.FullyScopedName(env.loc(rel), scope_name, name, False), ctx)
    finally:
        ctx.Done()
    return {(r.scope_name if r.scope_name else r.info) for r in result.resolved}


def test_inference_scans_on_demand_and_again_inside(engine_env):
    # The method reads the attribute through the imported module's class: the
    # instance records are built with lookups that scan the class and its methods
    # while the outer scan of the instance scope runs.
    w = engine_env.watched
    assert resolve(engine_env, "b.py", "use|0|", "C().m()") == {"int|0|"}
    nested = {s.name for depth, needs in w.calls if depth == 1 for s, _ in needs}
    assert {"C|0|.m|0|", "Base|0|", "Base|0|.get|0|"} <= nested
    # Only the outer pair is claimed while a nested call runs; nothing stays after.
    for depth, active, pending in w.after:
        if depth == 0:
            assert active == pending == set()
        else:
            assert active == pending and len(active) == 1
            (scope, scan), = active
            assert scope.IsInstance() and scan == PRIMARY
    assert pairs_clear(w.planner)
    # The records stay: the same question asks nothing more.
    count = len(w.calls)
    assert resolve(engine_env, "b.py", "use|0|", "C().m()") == {"int|0|"}
    assert len(w.calls) == count


@pytest.mark.parametrize("fail_at", [0, 1])
def test_failing_lookup_leaves_no_pair_claimed(engine_env, fail_at):
    w = engine_env.watched
    w.fail_at = fail_at
    try:
        resolve(engine_env, "b.py", "use|0|", "C().m()")
    except RuntimeError as e:
        assert str(e) == "lookup broke"
    assert any(depth == fail_at for depth, _ in w.calls)
    assert pairs_clear(w.planner)
    # Once the failure is gone, the same inference reaches its answer.
    w.fail_at = None
    assert resolve(engine_env, "b.py", "use|0|", "C().m()") == {"int|0|"}
    assert pairs_clear(w.planner)


def test_inference_past_its_deadline_scans_nothing(engine_env, clock):
    # Every lookup finds its deadline reached: what it needs is queued, not scanned.
    w = engine_env.watched
    resolve(engine_env, "b.py", "use|0|", "C().m()", end_time=clock.now)
    assert w.calls and {d for d, _ in w.calls} == {0}
    assert engine_env.cache.GetScopeRec(engine_env.scope("b.py", "use|0|")) is None
    assert w.planner.LocationInPrimaryScanQueue(engine_env.loc("b.py"))
    assert pairs_clear(w.planner)


def test_instance_scope_is_built_through_inference(engine_env):
    p = engine_env.watched.planner
    instance = engine_env.scope("a.py", "Base|0|").InstanceForClass()
    got = p.TryToScanNow(instance, [DERIVED], 1e300)
    assert got is not None and got.key.for_scope == instance
    assert got == engine_env.cache.GetScopeRec(instance)


def test_no_leak_over_on_demand_calls(env, scans):
    import leakcheck
    p = env.planner
    a, g = env.scope("m.py", "A"), env.scope("m.py", "g")

    def workload():
        scans.script = ["kFinishedScanning"]
        p.TryToScanDictNow(None, None, {(a, PRIMARY), (g, PRIMARY), (g, DERIVED)}, 1e300)
        scans.script = ["kWaitingForData"]
        p.TryToScanNow(a, None, 1e300)
        scans.script = [RuntimeError("scan broke")]
        with pytest.raises(RuntimeError):
            p.TryToScanDictNow(None, None, {(a, PRIMARY)}, 1e300)
        with pytest.raises(ValueError):
            p.TryToScanDictNow(None, None, {(a, PRIMARY, 3)}, 1e300)
        del scans.made[:]
        env.factory.fCalls.clear()  # its record of questions, bounded but longer than a window
    if leakcheck.counts_references(scanplanner):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
