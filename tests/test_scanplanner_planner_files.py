"""pysource.scanplanner.CScanPlanner: the files behind the queue: a file deleted or
changed between two slices of its scan, the modification times it goes by (an unsaved
buffer's among them), files that are not Python, and the imports of files found
current, followed per directory and priority and only where the module changed."""
import os

import pytest

from plannerenv import PRIMARY, Opened, kFiles
from pysource import scanplanner
from zirkbase import location, timeout

# A module long enough that a scan given no time stops well before its end.
kLong = "".join("def f%d(a):\n    return a + %d\n\n" % (i, i) for i in range(60))
kProject = dict(kFiles, **{"builtins.pyi": "class object: ...\nclass int: ...\n",
                           "long.py": kLong})


@pytest.fixture
def env(tmp_path):
    with Opened(tmp_path, kProject) as e:
        yield e


def queue(env, *rels, priority=None):
    env.planner.AddScopesToPrimaryQueue([env.scope(rel, "*") for rel in rels], first=False,
                                        priority=priority)


def touch(env, rel, text, ahead=10):
    path = env.root / rel
    path.write_text(text)
    st = os.stat(path)
    os.utime(path, (st.st_atime, st.st_mtime + ahead))


def done(env, rel):
    """The scans the database records done for the file at its current time, or None."""
    loc = env.loc(rel)
    entry = env.cache.GetScansDoneForMultipleFiles({loc: env.cache.GetDiskMTime(loc)}).get(loc)
    return None if entry is None else entry[0]


def run_burst(env, *rels):
    """Forgets what was scanned a moment ago, queues the files and pumps to the end."""
    env.planner.ClearLastScanInfo([env.loc(rel) for rel in rels])
    queue(env, *rels)
    timeout.RunUntilIdle()
    env.cache.WriteToDatabase()


@pytest.mark.parametrize("change", ["deleted", "changed", "recreated"])
def test_file_changed_between_slices_of_its_scan(env, change):
    p = env.planner
    item = scanplanner.CScanItem(env.scope("long.py", "*"), PRIMARY, 1)
    # A first slice with no time left: the scan stops early and its scanner waits.
    assert p._DoSingleScan(item, 0.0) is True
    assert p._CScanPlanner__fActivePrimaryWholeFileScanners
    new_text = kLong.replace("def f5(", "def renamed(")
    path = env.root / "long.py"
    if change == "changed":
        touch(env, "long.py", new_text)
    else:
        path.unlink()
        run_burst(env, "long.py")
        assert p.QueuesEmpty() is True and done(env, "long.py") is None
        if change == "deleted":
            return
        touch(env, "long.py", new_text)
    run_burst(env, "long.py")
    assert p.QueuesEmpty() is True
    assert not p._CScanPlanner__fActivePrimaryWholeFileScanners
    # The file ends current with the new text's scopes, recorded at its new time.
    assert PRIMARY in done(env, "long.py")
    names = {n.split("|")[0] for n in env.cache.GetAllScopeNames(env.loc("long.py"), True)}
    assert "renamed" in names and "f5" not in names
    rec = env.cache.GetScopeRec(env.scope("long.py", ""))
    assert rec.disk_mtime == os.stat(path).st_mtime
    # The next check finds it current: nothing is scanned again.
    before = dict(p._fScanTripleCompletedCount)
    run_burst(env, "long.py")
    assert dict(p._fScanTripleCompletedCount) == before


@pytest.mark.parametrize("buffer, want", [
    (None, "disk"),
    ("saved", 123.0),
    ("modified", -2),
])
def test_modification_times_from_buffers_or_the_cache(env, buffer, want):
    p = env.planner
    loc, other = env.loc("m.py"), env.loc("n.py")
    if buffer is not None:
        env.mgr.fCacheMgr.OpenBuffer(loc, 123.0, modified=buffer == "modified")
    seen = []
    p.connect("modtimes-updated", lambda times: seen.append(dict(times)))
    got = p._CScanPlanner__GetModtimeDict([loc, other])
    disk = os.stat(env.root / "m.py").st_mtime
    assert got == {loc: disk if want == "disk" else want,
                   other: os.stat(env.root / "n.py").st_mtime}
    assert seen == [got]


@pytest.mark.parametrize("modified", [False, True])
def test_file_with_unsaved_changes_is_never_found_current(env, modified):
    p = env.planner
    run_burst(env, "m.py")
    loc = env.loc("m.py")
    env.mgr.fCacheMgr.OpenBuffer(loc, os.stat(env.root / "m.py").st_mtime, modified=modified)
    p.ClearLastScanInfo([loc])
    queue(env, "m.py")
    p._CScanPlanner__CheckWholeFiles(1e12)
    assert p._fMTimeAtLastWholeFileCheck[loc] == (-2 if modified else os.stat(
        env.root / "m.py").st_mtime)
    assert ((loc, "*", PRIMARY) in env.queued()) is modified


@pytest.mark.parametrize("name, text, held, scanned", [
    ("notes.txt", "some words\n", False, False),
    ("tool", "#!/usr/bin/env python3\nx = 1\n", False, True),
    ("held.txt", "x = 1\n", True, True),
    ("stub.pyi", "def h() -> int: ...\n", False, True),
])
def test_items_of_files_that_are_not_python_are_removed(env, log_lines, name, text, held,
                                                         scanned):
    p = env.planner
    p._fAnalyzeFoundImports = False  # the basic modules' imports would fill the slice
    (env.root / name).write_text(text)
    loc = env.loc(name)
    if held:
        from pysource import analysis
        env.mgr.fCacheMgr.AddAnalysis(analysis.CPySourceAnalysis(loc))
    queue(env, name, "m.py")
    started = []
    scanplanner._DbgSetScanHook(lambda item: started.append(item.scope.loc))
    try:
        p._CScanPlanner__DoScans(scanplanner._quickget.GetNowTime() + 30)
    finally:
        scanplanner._DbgSetScanHook(None)
    # The slice goes on to the next file either way.
    assert (loc in started) is scanned and env.loc("m.py") in started
    removed = "IdleAnalysis: Removing scan because not python: %r" % ((loc, "*", PRIMARY),)
    assert (removed in log_lines()) is (not scanned)
    assert all(key[0] != loc or scanned for key in env.queued())


@pytest.fixture
def log_lines(env):
    import io
    out = io.StringIO()
    env.planner.fLog.SetOutputFile(out)
    return lambda: out.getvalue().splitlines()


# Files of one directory and priority have their imports followed together.
kImporting = {
    "a/x.py": "import shared\n", "a/w.py": "import other\n",
    "b/x.py": "import shared\n", "c/x.py": "import third\n",
    "shared.py": "S = 1\n", "other.py": "O = 2\n", "third.py": "T = 3\n",
    "builtins.pyi": "class object: ...\n",
}


@pytest.fixture
def importing(tmp_path):
    with Opened(tmp_path, kImporting) as e:
        yield e


def test_imports_of_current_files_follow_per_directory_and_priority(importing):
    env = importing
    p = env.planner
    importers = ("a/x.py", "a/w.py", "b/x.py", "c/x.py")
    run_burst(env, *importers)
    assert all(PRIMARY in done(env, rel) for rel in importers)
    # Found current now, with the modules they import changed since.
    for rel in ("shared.py", "other.py", "third.py"):
        touch(env, rel, kImporting[rel] + "X = 0\n")
    p.ClearLastScanInfo([env.loc(rel) for rel in kImporting])
    queue(env, "a/x.py", "a/w.py", priority=1)
    queue(env, "b/x.py", "c/x.py", priority=2)
    env.factory.fCalls.clear()
    p._CScanPlanner__CheckWholeFiles(1e12)
    asked = sorted((os.path.relpath(location.PathOf(call[2]), env.root), tuple(sorted(call[1])))
                   for call in env.factory.fCalls if call[0] == "_FindPrimaryLocsForNames")
    assert asked == [("a", ("other", "shared")), ("b", ("shared",)), ("c", ("third",))]
    # A module queued already as urgently is not queued again at a later priority.
    got = {rel: prio for (rel, name, scan), prio in queued_paths(env).items()}
    assert got == {"shared.py": 1, "other.py": 1, "third.py": 2}


def queued_paths(env):
    """The queue as {(path below the project, scope name, scan name): priority}, whole
    files still to check among them."""
    out = {(os.path.relpath(location.PathOf(loc), env.root), name, scan): prio
           for (loc, name, scan), prio in env.queued().items()}
    for loc, prio in env.planner._fScanQueue._fWholeFilesToCheck.items():
        out[(os.path.relpath(location.PathOf(loc), env.root), "*", PRIMARY)] = prio
    return out


@pytest.mark.parametrize("touched", [False, True])
def test_unchanged_imported_module_is_not_queued_again(importing, touched):
    env = importing
    p = env.planner
    run_burst(env, "a/x.py")
    assert PRIMARY in done(env, "shared.py")
    if touched:
        touch(env, "shared.py", "S = 10\n")
    p.ClearLastScanInfo([env.loc("a/x.py")])
    queue(env, "a/x.py", priority=1)
    p._CScanPlanner__CheckWholeFiles(1e12)
    assert (("shared.py", "*", PRIMARY) in queued_paths(env)) is touched
