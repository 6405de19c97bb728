"""The project scan of `make demo` (demo/projectscan.py): a folder offered to the scan
coordinator and scanned into the analysis database through the real facts cache, then
found current by a second run; the database stays sound and no file is marked done with
a scope missing, whatever the files hold or however they change during the scan, even
when the program is killed; an edit runs only the scans it concerns."""
import io
import os
import pathlib
import re
import sqlite3
import sys
import time

import pytest

import scancaches
from conftest import kill_when_inside, plain_build_only
from deducectx_support import install_clock
from zirkbase import location

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "demo"))
import projectscan  # noqa: E402

FILES = {
    "pkg/__init__.py": "from .mod import A\n",
    "pkg/mod.py": ("import os\n"
                   "class A:\n"
                   "    def m(self):\n"
                   "        self.x = 1\n"
                   "class A:\n"
                   "    def n(self):\n"
                   "        self.y = 2\n"
                   "def f(a, b=1):\n"
                   "    return a\n"),
    "empty.py": "",
    "stub.pyi": "def g(x: int) -> str: ...\n",
}
RAW = {
    "undecodable.py": b"x = '\xff\xfe'\ny = 2\n",
    "binary.py": b"\x00\x01\x02\xff\x00\nclass B:\n\x00 pass\n",
}
LONG = "import os\n" + "".join("class C%d:\n    def m(self):\n        self.v = %d\n" % (i, i)
                               for i in range(400))


class FastClock:
    """The engine's clock running `factor` times as fast as the real one: slices that
    last a few milliseconds, so that the long file takes several."""

    def __init__(self, factor=25.0):
        self.factor = factor

    def __call__(self):
        return time.perf_counter() * self.factor


@pytest.fixture
def tiny_slices():
    restore = install_clock(FastClock())
    yield
    restore()


@pytest.fixture
def folder(tmp_path):
    root = tmp_path / "project"
    for name, text in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    for name, data in RAW.items():
        (root / name).write_bytes(data)
    return root


# Each run scans the library modules the basic stubs import, some 600 files: under the
# sanitizer only the runs not marked `plain_build_only` go, one of each kind.
def run(folder, db, **kwargs):
    return projectscan.Run(str(folder), str(db), io.StringIO(), **kwargs)


def fresh_scopes(path):
    """The scope names a scan of `path` as it is now saves."""
    return set(scancaches.ScanFile(path))


def check_db(db, folder):
    """SQLite's integrity check passes; each file marked done at its current time has
    exactly the rows of a fresh scan. Returns the paths below `folder` marked done."""
    con = sqlite3.connect(str(db))
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        files = con.execute("SELECT id, url, mtime, scans_done FROM files").fetchall()
        done = set()
        for file_id, url, mtime, scans in files:
            path = location.PathOf(location.CreateFromUrl(url))
            if ":primary" not in scans.split(","):
                continue
            if not os.path.exists(path) or os.stat(path).st_mtime != mtime:
                continue  # a later version: scanned again next run
            rows = {r[0] for r in con.execute(
                "SELECT for_scope FROM records WHERE file_id = ? AND scan_name = ?",
                (file_id, ":primary"))}
            assert rows == fresh_scopes(path), path
            if path.startswith(str(folder) + os.sep):
                done.add(path)
        return done
    finally:
        con.close()


@pytest.mark.parametrize("extra", [
    [],
    # A name that is no text in the file system's coding, and ones a URL must quote.
    pytest.param([os.fsdecode(b"bad\xff\xfe.py"), "pkg/odd %41 #x ?y.py", "caf\u00e9.py"],
                 marks=plain_build_only),
], ids=["plain", "odd names"])
def test_two_runs_scan_then_read_back(folder, tmp_path, extra):
    for name in extra:
        (folder / name).write_text("class Odd:\n    def m(self):\n        self.z = 1\n")
    db = tmp_path / "analysis.db"
    first = run(folder, db)
    paths = {str(folder / n) for n in list(FILES) + list(RAW) + extra}
    assert first["files"] == len(paths) and first["scanned"] == len(paths)
    assert first["incomplete"] == 0 and first["read"] == 0
    assert set(first["per_file"]) == paths
    assert first["scopes"] == sum(len(fresh_scopes(p)) for p in paths)
    assert first["facts"] > 0 and first["db_bytes"] == db.stat().st_size
    assert check_db(db, folder) == paths
    again = run(folder, db)
    assert again["scanned"] == again["others"] == 0 and again["read"] == len(paths)
    for key in ("scopes", "facts", "per_file"):
        assert again[key] == first[key], key
    assert check_db(db, folder) == paths


@plain_build_only
def test_summary_and_progress_are_printed(folder, tmp_path):
    out = io.StringIO()
    projectscan.Run(str(folder), str(tmp_path / "a.db"), out)
    text = out.getvalue()
    assert "6/6 files, queued nothing, 0 waiting" in text
    assert "files: 6 (6 scanned, 0 found current, 0 left to scan again)" in text
    assert "facts of " + str(folder / "pkg" / "mod.py") in text and "self.x" in text
    assert "longest main-loop call " in text and "nothing scanned" not in text
    out = io.StringIO()
    projectscan.Run(str(folder), str(tmp_path / "a.db"), out, details=False)
    text = out.getvalue()
    assert "files: 6 (0 scanned, 6 found current" in text and "facts of " not in text
    assert "nothing scanned: every file found current" in text


class Meddling:
    """Changes or removes files while they are being scanned: `changes` maps a path
    to the text it gets (None: removed) after the first main-loop turn that left its
    whole-file scan started and unfinished."""

    def __init__(self, changes):
        self.changes = dict(changes)

    def __call__(self):
        from pysource import manager
        planner = manager.GetAnalysisMgr().fScanPlanner
        # The whole-file scans in flight, by location.
        for loc, scanner in list(planner._CScanPlanner__fActivePrimaryWholeFileScanners.items()):
            path = location.PathOf(loc)
            if path in self.changes and scanner.GetMatchedDiskMTime() is not None:
                text = self.changes.pop(path)
                if text is None:
                    os.remove(path)
                else:
                    pathlib.Path(path).write_text(text)
                    st = os.stat(path)
                    os.utime(path, (st.st_atime, st.st_mtime + 10))


@pytest.mark.parametrize("change", [
    pytest.param("x = 1\n", marks=plain_build_only),
    pytest.param(LONG.replace("self.v", "self.w"), marks=plain_build_only), None],
                         ids=["shorter", "same-length", "removed"])
def test_a_file_changed_during_its_scan_is_never_current_with_old_records(
        folder, tmp_path, tiny_slices, change):
    # Abandoned or finished on the new text, rescanned or dropped at the next check:
    # whatever the database holds as done is what the file holds now.
    db = tmp_path / "analysis.db"
    path = folder / "long.py"
    path.write_text(LONG)
    meddling = Meddling({str(path): change})
    first = run(folder, db, on_turn=meddling)
    assert not meddling.changes
    assert check_db(db, folder) == set(first["per_file"])
    if change is not None and str(path) in first["per_file"]:
        assert first["per_file"][str(path)][0] == len(fresh_scopes(path))
    again = run(folder, db)
    assert again["incomplete"] == 0 and again["scanned"] <= 1
    if change is None:
        assert again["files"] == first["files"] - 1 and str(path) not in again["per_file"]
    else:
        assert again["per_file"][str(path)][0] == len(fresh_scopes(path))
    assert check_db(db, folder) == set(again["per_file"])


@plain_build_only
def test_tiny_slices_count_what_one_slice_counts(folder, tmp_path):
    (folder / "long.py").write_text(LONG)
    whole = run(folder, tmp_path / "a.db")
    restore = install_clock(FastClock())
    try:
        sliced = run(folder, tmp_path / "b.db")
    finally:
        restore()
    assert sliced["slices"] > whole["slices"]
    for key in ("scopes", "facts", "per_file", "scanned"):
        assert sliced[key] == whole[key], key


@plain_build_only
def test_a_folder_without_sources(tmp_path):
    (tmp_path / "empty").mkdir()
    figures = run(tmp_path / "empty", tmp_path / "a.db")
    assert figures["files"] == figures["scopes"] == 0


@plain_build_only
def test_counts_are_what_the_database_holds_when_records_are_trimmed(tmp_path):
    """A file of more scopes than the cache keeps in memory: its records are trimmed
    as soon as its scan ends, and the first run still counts every stored one."""
    root = tmp_path / "big"
    root.mkdir()
    (root / "many.py").write_text("".join("def f%d(a):\n    return a\n" % i
                                          for i in range(21_000)))
    db = tmp_path / "analysis.db"
    first = run(root, db)
    con = sqlite3.connect(str(db))
    rows = con.execute("SELECT count(*) FROM records r JOIN files f ON r.file_id = f.id "
                       "WHERE f.url LIKE '%/many.py' AND r.scan_name = ':primary'").fetchone()[0]
    con.close()
    again = run(root, db)
    assert first["scopes"] == rows == again["scopes"] == 21_001


@plain_build_only
def test_progress_is_plain_lines_when_not_a_terminal(folder, tmp_path):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    plain, term = io.StringIO(), Terminal()
    projectscan.Run(str(folder), str(tmp_path / "a.db"), plain)
    projectscan.Run(str(folder), str(tmp_path / "b.db"), term)
    assert "\r" not in plain.getvalue() and "\n  6/6 files, " in plain.getvalue()
    assert "\r  6/6 files, " in term.getvalue()


def test_each_folder_has_its_own_database(tmp_path):
    a, b = str(tmp_path / "x" / "pkg"), str(tmp_path / "y" / "pkg")
    paths = {projectscan.DatabasePath(str(tmp_path), f) for f in (a, b, a)}
    assert len(paths) == 2
    assert projectscan.DatabasePath(str(tmp_path), None) == str(tmp_path / "analysis.db")


# ---------------------------------------------------------------------------
# The sample's top-level names resolved after the scan: each with the kind and place of
# what it can be, through the folder's modules, the stubs' builtins and imports.

SAMPLE = ("import pkg\n"
          "import pkg.mod as pm\n"
          "from pkg.mod import f\n"
          "from pkg import A as B\n"
          "from pkg import nothing\n"
          "from collections import OrderedDict\n"
          "X = 'text'\n"
          "def g():\n"
          "    return X\n"
          "class K:\n"
          "    pass\n"
          "n = len\n"
          "made = K()\n"
          "size = len(X) + 1\n"
          "flag = not X\n"
          "kind = type(X)\n"
          "shown = g()\n"
          "def h(a):\n"
          "    return -a\n")


@pytest.fixture(scope="module")
def resolved(tmp_path_factory):
    """(figures, output, sample path) of a run over the folder with the sample scanned
    beside it."""
    tmp = tmp_path_factory.mktemp("resolve")
    root = tmp / "project"
    for name, text in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (tmp / "sample.py").write_text(SAMPLE)
    out = io.StringIO()
    figures = projectscan.Run(str(root), str(tmp / "a.db"), out, sample=str(tmp / "sample.py"))
    return figures, out.getvalue(), tmp / "sample.py"


def shows(lines, words, place):
    """Whether a line of a printed resolution begins with `words` and ends with `place`."""
    return any(line.split()[:len(words)] == words and line.endswith(place) for line in lines)


def places(figures, name):
    """{(kind, what, file name)} of the records the name resolved to."""
    [(records, reason)] = [(r, why) for n, r, why in figures["resolved"] if n == name]
    assert reason is None, reason
    return {(kind, what, os.path.basename(path)) for kind, what, path, _ in records}


@plain_build_only
@pytest.mark.parametrize("name, expected", [
    ("pkg", {("module", "", "__init__.py")}),
    ("pm", {("module", "", "mod.py")}),
    ("f", {("def", "f|0|", "mod.py")}),
    # Through the package's own from-import, both definitions of the class.
    ("B", {("class", "A|0|", "mod.py"), ("class", "A|1|", "mod.py")}),
    ("nothing", set()),
    # The stubs' folder comes before the standard library on the search path, so the
    # stub is the module's primary file and the source's copy of the class redundant.
    ("OrderedDict", {("class", "OrderedDict|0|", "__init__.pyi")}),
    ("X", {("typed literal", "str|0|:", "builtins.pyi")}),     # a literal lies in builtins
    ("g", {("def", "g|0|", "sample.py")}),
    ("K", {("class", "K|0|", "sample.py")}),
    ("len", {("def", "len|0|", "builtins.pyi")}),
])
def test_the_sample_names_resolve(resolved, name, expected):
    assert places(resolved[0], name) == expected


@plain_build_only
@pytest.mark.parametrize("name, expected", [
    # A module's first public names, each in its place.
    ("pkg.A", {("class", "A|0|", "mod.py"), ("class", "A|1|", "mod.py")}),
    ("pm.A", {("class", "A|0|", "mod.py"), ("class", "A|1|", "mod.py")}),
    ("pm.f", {("def", "f|0|", "mod.py")}),
    ("B.m", {("unbound method", "A|0|.m|0|", "mod.py")}),     # a class's own methods
    ("B.n", {("unbound method", "A|1|.n|0|", "mod.py")}),
])
def test_a_few_attributes_of_the_names_resolve(resolved, name, expected):
    [(records, reason)] = [(r, why) for n, r, why in resolved[0]["attributes"] if n == name]
    assert reason is None, reason
    assert {(kind, what, os.path.basename(path)) for kind, what, path, _ in records} == expected


@plain_build_only
@pytest.mark.parametrize("label, expected", [
    ("K()", {("instance", "K|0|", "sample.py")}),
    ("not X", {("typed literal", "bool|0|:", "builtins.pyi")}),
    ("type(X)", {("class", "str|0|", "builtins.pyi")}),
    # A literal that g returns is an instance of its class once called.
    ("g()", {("instance", "str|0|", "builtins.pyi")}),
    ("h: -a", set()),                                   # an argument of no known class
])
def test_the_sample_calls_and_operators_are_inferred(resolved, label, expected):
    [(records, reason)] = [(r, why) for n, r, why in resolved[0]["calls"] if n == label]
    assert reason is None, reason
    assert {(kind, what, os.path.basename(path)) for kind, what, path, _ in records} == expected


def test_calls_and_operators_in_source_order_each_in_its_scope(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("@dec(1)\ndef f(a=g()):\n    return a + 1\n"
                    "class C:\n    x = -1\n    def f(self):\n        return not self\n"
                    "def f():\n    return h(k(1))[0]\nlam = lambda: m()\ny = f'{len(s)}'\n")
    assert projectscan.CallsAndOperators(str(path)) == [
        ("", "dec(1)", False), ("", "g()", False), ("f|0|", "a + 1", True), ("C|0|", "-1", True),
        ("C|0|.f|0|", "not self", True), ("f|1|", "h(k(1))", False), ("", "len(s)", False)]
    path.write_text("def f(:\n")
    assert projectscan.CallsAndOperators(str(path)) == []


def test_only_classes_and_modules_have_their_attributes_resolved(resolved):
    bases = {n.split(".")[0] for n, _, _ in resolved[0]["attributes"]}
    # type: read by the sample; kind: the class type() gives
    assert bases <= {"pkg", "pm", "B", "K", "OrderedDict", "type", "kind"}


def test_the_resolutions_are_printed_after_the_summary(resolved):
    figures, text, sample = resolved
    assert figures["files"] == len(FILES) + 1
    assert "and beside them the sample %s" % sample in text
    head = "top-level names of %s resolved" % sample
    assert text.index("scopes: ") < text.index(head)
    lines = text[text.index(head):].splitlines()
    for words, place in [(["K", "class", "K|0|"], str(sample)),
                         (["pkg", "module"], " pkg/__init__.py"),
                         (["len", "def", "len|0|"], " typeshed/builtins.pyi")]:
        assert shows(lines, words, place), words
    attrs = text[text.index("attributes of them resolved"):].splitlines()
    assert shows(attrs, ["pm.f", "def", "f|0|"], " pkg/mod.py")
    calls = text[text.index("calls and operators of it inferred"):].splitlines()
    assert shows(calls, ["K()", "instance", "K|0|"], str(sample) + ":K|0|")
    assert shows(calls, ["h:", "-a", "nothing"], "nothing")


@pytest.fixture(scope="module")
def demo_classes(tmp_path_factory):
    """({class name: (bases, type variables, note)}, output lines from the classes' head)
    of a run with the demo's own sample."""
    tmp = tmp_path_factory.mktemp("democlasses")
    (tmp / "project").mkdir()
    out = io.StringIO()
    figures = projectscan.Run(str(tmp / "project"), str(tmp / "a.db"), out,
                              sample=projectscan.kSample)
    text = out.getvalue()
    return ({name: (bases, typevars, note) for name, bases, typevars, note in figures["classes"]},
            text[text.index("classes of it (bases as written"):].splitlines())


@plain_build_only
@pytest.mark.parametrize("name, bases, typevars", [
    ("Box", (("object", "object|0|"),), ("T",)),
    ("Über", (("object", "object|0|"),), ()),
])
def test_the_demo_samples_classes_show_their_bases_and_type_variables(demo_classes, name, bases,
                                                                      typevars):
    classes, lines = demo_classes
    assert classes[name] == (bases, typevars, None)
    assert shows(lines, [name, "bases:", "object", "->", "object|0|"], "none" if not typevars
                 else ", ".join(typevars))


def test_the_demo_samples_subclass_of_a_specialisation(demo_classes):
    classes, lines = demo_classes
    assert classes["IntBox"] == ((("Box[int]", "Box|0|[int]"),), (), None)
    assert shows(lines, ["IntBox", "bases:", "Box[int]", "->", "Box|0|[int]"], "none")


@plain_build_only
def test_without_a_sample_nothing_is_resolved(folder, tmp_path):
    out = io.StringIO()
    figures = projectscan.Run(str(folder), str(tmp_path / "a.db"), out)
    assert figures["resolved"] is None and "resolved" not in out.getvalue()


@plain_build_only
def test_the_default_project_gets_the_sample_at_each_run(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(projectscan, "kDefaultPackages", ("json",))
    work = tmp_path / "work"
    for _ in range(2):
        projectscan.main(["--work", str(work)])
    text = capsys.readouterr().out
    copy = work / "project" / "sample.py"
    assert copy.read_bytes() == pathlib.Path(projectscan.kSample).read_bytes()
    # The copy keeps the sample's time: the second run reads it back.
    assert os.stat(copy).st_mtime == os.stat(projectscan.kSample).st_mtime
    # Each program run scans (or finds current) and then finds everything current.
    [(n, scanned, _), *again] = re.findall(
        r"files: (\d+) \((\d+) scanned, (\d+) found current", text)
    assert scanned == n and again == [(n, "0", n)] * 3
    assert text.count("nothing scanned: every file found current") == 3
    # json is the folder's own package, found before the stubs.
    runs = text.split("top-level names of ")[1:]
    assert len(runs) == 2
    for part in runs:
        assert shows(part.splitlines(), ["json", "module"], " json/__init__.py")


# ---------------------------------------------------------------------------
# What the user meets: the program itself, its exit status and its messages, run as an
# unprivileged user where the case needs permissions to hold (the suite runs as root).

SCRIPT = str(pathlib.Path(projectscan.__file__))
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def can_drop_privileges():
    import shutil
    import subprocess
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return "needs root and setpriv to run the program as an unprivileged user"
    r = subprocess.run(UNPRIVILEGED + ["true"], capture_output=True)
    return None if r.returncode == 0 else "setpriv cannot drop privileges here"


def program(*args, unprivileged=False):
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    cmd = (UNPRIVILEGED if unprivileged else []) + [sys.executable, SCRIPT, *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture
def open_tmp():
    """A scratch folder every user can enter (the tests' own are private to root)."""
    import shutil
    import tempfile
    path = pathlib.Path(tempfile.mkdtemp(prefix="projectscan-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def project(root):
    (root / "p").mkdir()
    (root / "p" / "m.py").write_text("x = 1\nclass C:\n    pass\n")
    return root / "p"


def digest(path):
    import hashlib
    return hashlib.sha256(path.read_bytes()).hexdigest()


def one_line_failure(r, *words):
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr and r.stderr.count("\n") == 1, r.stderr
    for w in words:
        assert w in r.stderr, r.stderr


@plain_build_only
def test_a_damaged_database_is_one_line_and_left_alone(open_tmp):
    folder = project(open_tmp)
    work = open_tmp / "work"
    assert program("--work", work, folder).returncode == 0
    db = next(work.rglob("analysis.db"))
    with open(db, "r+b") as f:
        f.truncate(db.stat().st_size // 2)
    before = digest(db)
    (folder / "m.py").write_text("y = 2\n")
    one_line_failure(program("--work", work, folder), str(db), "remove it to start afresh")
    assert digest(db) == before


def test_a_work_path_under_a_file_is_one_line(open_tmp):
    (open_tmp / "file").write_text("")
    one_line_failure(program("--work", open_tmp / "file" / "work", project(open_tmp)),
                     "--work")


@pytest.mark.parametrize("case", ["folder", "database"])
def test_a_read_only_work_folder_or_database_is_one_line(open_tmp, case):
    reason = can_drop_privileges()
    if reason:
        pytest.skip(reason)
    folder = project(open_tmp)
    work = open_tmp / "work"
    work.mkdir()
    if case == "database":
        # Stored by its owner, then read by another user with a file changed since.
        assert program("--work", work, folder).returncode == 0
        (folder / "m.py").write_text("y = 2\n")
    db = projectscan.DatabasePath(str(work), str(folder))
    before = digest(pathlib.Path(db)) if case == "database" else None
    one_line_failure(program("--work", work, folder, unprivileged=True), "--work")
    if before:
        assert digest(pathlib.Path(db)) == before


@plain_build_only
def test_the_program_resolves_the_sample_beside_a_folder(open_tmp):
    r = program("--work", open_tmp / "work", project(open_tmp))
    assert r.returncode == 0, r.stderr
    assert "and beside them the sample %s" % projectscan.kSample in r.stdout
    lines = r.stdout.split("top-level names of %s resolved" % projectscan.kSample)[1].splitlines()
    for words, place in [(["café", "def", "café|0|"], "sample.py"),
                         (["Über", "class", "Über|0|"], "sample.py"),
                         (["json", "module"], "typeshed/json/__init__.pyi")]:
        assert shows(lines, words, place), words


@plain_build_only
def test_unreadable_files_and_looping_links_are_named(open_tmp):
    folder = project(open_tmp)
    (folder / "loop.py").symlink_to(folder / "loop.py")
    (folder / "secret.py").write_text("z = 3\n")
    (folder / "secret.py").chmod(0)
    reason = can_drop_privileges()
    (open_tmp / "work").mkdir(mode=0o777)
    (open_tmp / "work").chmod(0o777)
    r = program("--work", open_tmp / "work", folder, unprivileged=not reason)
    assert r.returncode == 0, r.stderr
    assert "left to scan again: %s: Too many levels of symbolic links" % (folder / "loop.py") \
        in r.stdout
    if not reason:
        assert "left to scan again: %s: Permission denied" % (folder / "secret.py") in r.stdout
        # The folder's one readable file and the sample beside it.
        assert "(2 scanned, 0 found current, 2 left to scan again)" in r.stdout


@pytest.mark.parametrize("data", [b"x = 1\n", b"def f(:\n", b"\xff\xfe = 1\n", b"",
                                  b"class C:\n    def m(self): pass\n"],
                         ids=["plain", "syntax-error", "not-utf8", "empty", "class"])
def test_demo_shows_any_file(tmp_path, data):
    import subprocess
    path = tmp_path / "f.py"
    path.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, str(pathlib.Path(SCRIPT).parent / "demo.py"), str(path)],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and not r.stderr, r.stderr


DECLARING = ("def setup():\n"
             "    global G\n"
             "    G = 1\n"
             "def outer():\n"
             "    x = ''\n"
             "    def inner():\n"
             "        nonlocal x\n"
             "        x = 2\n")


@plain_build_only
def test_derived_scans_follow_the_primary_ones_once(folder, tmp_path):
    (folder / "decl.py").write_text(DECLARING)
    db = tmp_path / "analysis.db"
    out = io.StringIO()
    first = projectscan.Run(str(folder), str(db), out)
    # Every source but the stub, whose derived facts the location cache refuses.
    sources = first["files"] - 1
    assert first["derived"] == {"done": sources, "records": 2}
    assert "derived scans of %d files, 2 derived records" % sources in out.getvalue()
    con = sqlite3.connect(str(db))
    try:
        rows = con.execute("SELECT r.for_scope FROM records r JOIN files f ON r.file_id = f.id "
                           "WHERE r.scan_name = ':derived' AND f.url LIKE '%decl.py'").fetchall()
        done = {url for url, s in con.execute("SELECT url, scans_done FROM files")
                if ":derived" in s.split(",")}
    finally:
        con.close()
    assert sorted(r for (r,) in rows) == ["", "outer|0|"]
    assert {location.PathOf(location.CreateFromUrl(u)) for u in done} >= {
        str(folder / n) for n in list(FILES) + list(RAW) + ["decl.py"] if n != "stub.pyi"}
    again = run(folder, db)
    assert again["derived"] == {"done": 0, "records": 2}


ON_DEMAND = ("import json\n"
             "class K:\n"
             "    def __init__(self):\n"
             "        self.v = json.dumps([])\n"
             "def f(k):\n"
             "    json.loads('x').get(1)\n"
             "    f(K())\n")


@plain_build_only
def test_imported_library_modules_are_scanned_and_recorded_done(tmp_path):
    # The imports reach library modules, each scanned whole over as many slices as it
    # needs (an abandoned scan would store nothing, and every inference reaching it
    # stay incomplete).
    root = tmp_path / "project"
    root.mkdir()
    (root / "m.py").write_text(ON_DEMAND)
    db = tmp_path / "analysis.db"
    first = run(root, db)
    con = sqlite3.connect(str(db))
    try:
        scans = dict(con.execute("SELECT url, scans_done FROM files"))
    finally:
        con.close()
    others = {url: done for url, done in scans.items() if not url.endswith("/m.py")}
    assert any(url.endswith("/json/__init__.py") for url in others)
    assert first["others"] > 0 and first["incomplete"] == 0
    assert all(":primary" in done.split(",") for done in others.values()), others


# ---------------------------------------------------------------------------
# The program killed inside a write of the database, and run again.

KILLED = """
import io, sys
sys.path.insert(0, sys.argv[4])
import projectscan
from pysource import analysisdb
from zirkbase import location
saves = [0]
def hook(db, loc):
    # Only the folder's own files count: the library's come first.
    if not location.PathOf(loc).startswith(sys.argv[1] + "/"):
        return
    saves[0] += 1
    if saves[0] == int(sys.argv[3]):
        print("inside", flush=True)
        import time
        time.sleep(600)
analysisdb._gSaveHook = hook
projectscan.Run(sys.argv[1], sys.argv[2], io.StringIO())
"""


@pytest.mark.parametrize("saves", [1, pytest.param(3, marks=plain_build_only)])
def test_a_run_killed_inside_a_write_is_finished_by_the_next(folder, tmp_path, saves):
    db = tmp_path / "analysis.db"
    kill_when_inside(KILLED, str(folder), str(db), str(saves), os.path.dirname(SCRIPT))
    done = check_db(db, folder)
    paths = {str(folder / n) for n in list(FILES) + list(RAW)}
    assert done < paths
    again = run(folder, db)
    assert again["read"] == len(done) and again["scanned"] == len(paths - done)
    assert again["incomplete"] == 0 and check_db(db, folder) == paths
    whole = run(folder, tmp_path / "whole.db")
    for key in ("scopes", "facts", "per_file"):
        assert again[key] == whole[key], key


# ---------------------------------------------------------------------------
# After the burst: an edit in an editor buffer, and a file touched on disk.

EDITED = {
    "a.py": "def f(x):\n    return x + 1\n\ndef g():\n    return 2\n\nclass K:\n"
            "    def m(self):\n        self.v = f(1)\n",
    "b.py": "from a import g\n\ndef h():\n    return g()\n",
    "c.py": "import os\n\ndef k():\n    return os.sep\n",
}


@pytest.fixture
def edited(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    for name, text in EDITED.items():
        (root / name).write_text(text)
    return root


def test_an_edit_in_a_buffer_runs_only_the_changed_scopes_scans(edited, tmp_path):
    got = {}

    def phase(env, out):
        got["ran"] = projectscan.EditSample(env, out, str(edited / "a.py"),
                                            "    return 2\n", "    return 3\n")
    out = io.StringIO()
    projectscan.Run(str(edited), str(tmp_path / "a.db"), out, details=False, then=[phase])
    ran = got["ran"]
    assert ("a.py", "g|0|", ":primary") in ran
    # Nothing of another file is scanned again for its own sake, nor another scope of
    # the edited file.
    assert {(f, n) for f, n, s in ran if s == ":primary"} == {("a.py", "g|0|")}
    assert all(f in ("a.py", "b.py") for f, _, _ in ran), ran
    assert "changed g|0|; scans run: a.py g|0| :primary" in out.getvalue()


@plain_build_only
def test_an_edit_of_a_line_the_buffer_lacks_edits_nothing(edited, tmp_path):
    got = {}

    def phase(env, out):
        got["ran"] = projectscan.EditSample(env, out, str(edited / "a.py"), "    nothing\n", "")
    out = io.StringIO()
    projectscan.Run(str(edited), str(tmp_path / "a.db"), out, details=False, then=[phase])
    assert got["ran"] == [] and "nothing edited" in out.getvalue()


@plain_build_only
def test_a_file_touched_on_disk_is_scanned_again_alone(edited, tmp_path):
    got = {}

    def phase(env, out):
        from zirkbase import location as loc_mod
        path = edited / "c.py"
        path.write_text(EDITED["c.py"] + "\ndef n():\n    pass\n")
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 10))
        before = dict(env.fPlanner._fScanTripleCompletedCount)
        env.fMgr.fSavableMgr.NoteExternalChanges([loc_mod.CreateFromPath(str(path))])
        env.PumpUntilEnd()
        got["ran"] = projectscan.ScansSince(env.fPlanner, before)
    db = tmp_path / "a.db"
    projectscan.Run(str(edited), str(db), io.StringIO(), details=False, then=[phase])
    ran = got["ran"]
    assert ("c.py", "*", ":primary") in ran
    assert {f for f, _, _ in ran} == {"c.py"}, ran
    assert str(edited / "c.py") in check_db(db, edited)
