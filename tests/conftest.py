import os
import pathlib
import signal
import subprocess
import sys

import pytest

from xserver import qapp, xdisplay  # noqa: F401  (the suite's one X server and application)

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The build tree under test: build/ unless ZK_BUILD names another (the sanitizer build
# sets it); a relative name is taken from the checkout.
BUILD = ROOT / os.environ.get("ZK_BUILD", "build")
PYTHON_TREE = BUILD / "python"
TEST_EXT = BUILD / "testext"

# Under tools/asan-run (the sanitizer build), where every run is many times slower.
SANITIZER = "ASAN_OPTIONS" in os.environ
# Whole-program runs whose native steps a sampled few of them and lighter tests also
# take under the sanitizer: there they are left to the plain build.
plain_build_only = pytest.mark.skipif(
    SANITIZER, reason="a whole-program run the plain build makes; sampled under the sanitizer")

for p in (str(PYTHON_TREE), str(TEST_EXT)):
    if p not in sys.path:
        sys.path.insert(0, p)

# Session fixtures of their own files: an X server, and a wine prefix for the Windows
# programs.
from winehost import winedisplay, winehost  # noqa: E402,F401
from xserver import xdisplay  # noqa: E402,F401


def kill_when_inside(code, *args):
    """Runs `code` with `args` in a new interpreter over the importable tree and the
    tests' folder, waits until it prints "inside" (a writer stopped where a test wants
    it) and kills it there."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(PYTHON_TREE), str(TEST_EXT), str(pathlib.Path(__file__).parent)]))
    writer = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                              text=True, env=env)
    try:
        assert writer.stdout.readline() == "inside\n"
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()


def run_fresh(code, *flags, env=None, timeout=None):
    """Runs `code` in a new interpreter over the importable tree, started with the
    interpreter options `flags` (such as "-O") in the environment `env` (the test
    process's by default); returns the result.  With `timeout` (seconds), a run that
    takes longer fails the calling test."""
    env = dict(os.environ if env is None else env,
               PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    try:
        return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True,
                              text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no result within {timeout} s")


@pytest.fixture
def fresh():
    return run_fresh


@pytest.fixture(autouse=True)
def _restore_logical_create_function():
    """The tokenizer's creation function is one process-wide setting that some tests
    replace; every test starts with the logical-line module's own."""
    yield
    stmtline = sys.modules.get("pysource.stmtline")
    if stmtline is not None:
        stmtline._stmtline.SetLogicalCreateFunction(stmtline.CreateLogical)


# ---------------------------------------------------------------------------
# A location cache over the stand-in analysis factory, answering from a small folder
# tree that a test module lays out in its TREE (relative path: file text).


def make_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


@pytest.fixture
def tree(request, tmp_path):
    """The test module's TREE, written under a new folder."""
    return make_tree(tmp_path, request.module.TREE)


@pytest.fixture
def at(tree):
    """The location of a file of the tree, by its relative path."""
    from zirkbase import location
    return lambda rel: location.CreateFromPath(str(tree / rel))


@pytest.fixture
def make_cache(tree, monkeypatch):
    """Makes an analysis manager over a factory of the tree; returns (cache, factory).

    Keyword arguments replace the factory's paths (relative to the tree) or set the
    manager's inference engine.
    """
    from pysource import manager
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    made = []

    def make(engine=None, **paths):
        kw = dict(project_dirs=["proj"], stubs=["stubs"], stdlib_dir="lib", site_dirs=["site"])
        kw.update(paths)
        for key in ("project_dirs", "stubs", "site_dirs"):
            kw[key] = [str(tree / p) for p in kw[key]]
        if kw["stdlib_dir"] is not None:
            kw["stdlib_dir"] = str(tree / kw["stdlib_dir"])
        factory = manager.CAnalysisFactory(**kw)
        mgr = manager.CreateAnalysisMgr(factory, engine)
        made.append(mgr)
        return mgr.fLocCache, factory

    yield make
    for mgr in made:
        mgr.Destroy()


def pytest_make_parametrize_id(config, val, argname):
    """A long text or bytes value names its case by its start and length: the test's
    name goes into PYTEST_CURRENT_TEST, and a value past the kernel's limit for one
    variable (128 KiB) would make every program the test starts fail with E2BIG."""
    if isinstance(val, (str, bytes)) and len(val) > 64:
        head = val[:32]
        if isinstance(head, str):
            head = head.encode("unicode_escape").decode("ascii")
        else:
            head = repr(head)[2:-1]
        return "%s...[%d]" % (head, len(val))
    return None


def pytest_terminal_summary(terminalreporter):
    """The run names the interpreters the tracer scenarios use, and the Windows test
    programs' summary lines."""
    import interpreters
    terminalreporter.write_line(interpreters.summary())
    # The last lines of the Windows test programs' runs, counted.
    counts = {}
    for reports in terminalreporter.stats.values():
        for report in reports:
            for key, value in getattr(report, "user_properties", ()):
                if key == "windows-program" and getattr(report, "when", "") == "call":
                    counts[value] = counts.get(value, 0) + 1
    if counts:
        terminalreporter.write_line("Windows test programs:")
        for line in sorted(counts):
            terminalreporter.write_line("  %s (%d runs)" % (line, counts[line]))


@pytest.fixture
def generous_inference_budget():
    """An hour for each inference in place of the editor's half second: the engine's
    walks over scanned folders then end by their own bounds whatever the build's speed
    (a sanitizer build resolves an import chain many times slower).  Tests of the
    deadline itself give their contexts end times or a clock of their own."""
    from deducectx_support import c_double
    budget = c_double("kMaxInferenceTime")
    saved = budget.value
    budget.value = 3600.0
    yield
    budget.value = saved


@pytest.fixture
def scanned(tmp_path):
    """scanned(files, stubs=None, scan=True, version_triple=None) -> a
    scannedfolder.CScannedFolder over the sources `files` (relative path -> text)
    written below the test's folder; `stubs`, files of the same form, replace the
    standard library's stubs.  Everything is destroyed after the test."""
    import scannedfolder
    made = []

    def make(files, stubs=None, scan=True, version_triple=None):
        n = len(made)
        src = scannedfolder.WriteTree(str(tmp_path / f"src{n}"), files)
        stub_dir = scannedfolder.WriteTree(str(tmp_path / f"stubs{n}"), stubs) if stubs else None
        work = tmp_path / f"work{n}"
        work.mkdir()
        folder = scannedfolder.CScannedFolder([src], str(work), stubs=stub_dir, scan=scan,
                                              version_triple=version_triple)
        made.append(folder)
        return folder

    yield make
    for folder in reversed(made):
        folder.Destroy()


@pytest.fixture
def standard_library(monkeypatch):
    """The process's scanned standard library (`scannedfolder.StandardLibrary`), its
    manager the current one during the test and the previous one restored after, so
    later tests in the worker do not find it."""
    from pysource import manager, placememo
    import scannedfolder
    monkeypatch.setattr(manager, "_gAnalysisMgr", manager._gAnalysisMgr)
    folder = scannedfolder.StandardLibrary()
    yield folder
    # The location cache's slot keeps the library's cache until it is told otherwise.
    placememo._InvalidateLocCache(folder.fMgr.fLocCache)
