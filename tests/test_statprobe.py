"""zirkbase.statprobe: batched file status and recursive listing, against os.stat,
os.lstat, os.scandir and os.walk over real trees."""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import leakcheck
from conftest import PYTHON_TREE

from zirkbase import statprobe

MISSING = -1.0
INPUT_LINE = "Input string is: "
UNDECODABLE = b"bad-\xff-name"


@pytest.fixture
def tree(tmp_path):
    """A tree with every kind of entry the listing must classify:

    top/ f.txt  hard (hard link of f.txt)  to_file -> f.txt  dangling -> nowhere
         self -> self  to_sub -> sub  sub/ g.txt  up -> ..  deep/ h.txt
         bad-\\xff-name (undecodable file)  bad-\\xff-dir/ (undecodable directory) i.txt
    """
    top = tmp_path / "top"
    (top / "sub" / "deep").mkdir(parents=True)
    (top / "f.txt").write_text("twelve bytes")
    (top / "sub" / "g.txt").write_text("g")
    (top / "sub" / "deep" / "h.txt").write_text("hh")
    os.link(top / "f.txt", top / "hard")
    os.symlink("f.txt", top / "to_file")
    os.symlink("nowhere", top / "dangling")
    os.symlink("self", top / "self")
    os.symlink("sub", top / "to_sub")
    os.symlink("..", top / "sub" / "up")
    raw = os.fsencode(top)
    open(raw + b"/" + UNDECODABLE, "wb").close()
    os.mkdir(raw + b"/bad-\xff-dir")
    open(raw + b"/bad-\xff-dir/i.txt", "wb").close()
    return top


def scandir_listing(top, recursive):
    """The listing's oracle: entries in directory order, classified by what they name,
    symbolic links to directories listed but not entered, undecodable names left out."""
    files, dirs = [], []

    def walk(path):
        with os.scandir(path) as entries:
            for entry in entries:
                try:
                    os.fsencode(entry.name).decode(sys.getfilesystemencoding())
                    entry.name.encode(sys.getfilesystemencoding())
                except UnicodeError:
                    continue
                full = path + "/" + entry.name
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                if is_dir:
                    dirs.append(full)
                    if recursive and not entry.is_symlink():
                        walk(full)
                else:
                    files.append(full)

    walk(top)
    return files, dirs


def walk_listing(top):
    """The same as sets, from os.walk."""
    files, dirs = set(), set()
    for path, dirnames, filenames in os.walk(top):
        for names, into in ((dirnames, dirs), (filenames, files)):
            into.update(p for p in (os.path.join(path, n) for n in names) if "\udcff" not in p)
    return files, dirs


# ---------------------------------------------------------------------------
# Status values

@pytest.mark.parametrize("spec, expected", [
    (0, lambda st: st.st_mode),
    (1, lambda st: st.st_ino),
    (2, lambda st: st.st_dev),
    (3, lambda st: st.st_nlink),
    (6, lambda st: st.st_size),
    (7, lambda st: st[7]),
    (8, lambda st: st.st_mtime),
    (9, lambda st: st[9]),
    (-1, lambda st: st[-1]),
    (-10, lambda st: st[0]),
    (4, lambda st: st.st_uid),
    (5, lambda st: st.st_gid),
    ((6, 8), lambda st: (st.st_size, st.st_mtime)),
    ((6, (0, 8)), lambda st: (st.st_size, (st.st_mode, st.st_mtime))),
    ((), lambda st: ()),
])
@pytest.mark.parametrize("replaced", [False, True], ids=["os.stat", "replaced"])
def test_values_match_os_stat(tree, monkeypatch, spec, expected, replaced):
    # While the module's stat is os.stat, the values come from the module's own stat
    # call; a replacement is called and read instead.  Both must give os.stat's values.
    if replaced:
        monkeypatch.setattr(statprobe, "stat", lambda name: os.stat(name))
    name = str(tree / "f.txt")
    assert statprobe.StatFileSeq([name, str(tree / "missing")], spec, MISSING) == [
        expected(os.stat(name)), MISSING]


def test_mtime_is_the_float_and_atime_the_integer(tree):
    mtime, atime = statprobe.StatFileSeq([str(tree / "f.txt")], (8, 7), None)[0]
    assert isinstance(mtime, float) and type(atime) is int


@pytest.mark.parametrize("entry, follows", [
    ("to_file", "f.txt"), ("to_sub", "sub"), ("hard", "f.txt"), ("sub/up", "."),
])
def test_links_give_the_status_of_their_target(tree, entry, follows):
    assert statprobe.StatFileSeq([str(tree / entry)], (1, 0), None) == [
        (os.stat(tree / follows).st_ino, os.stat(tree / follows).st_mode)]


@pytest.mark.parametrize("entry", ["dangling", "self", "missing", "f.txt/below", "a\0b", ""])
def test_unreadable_status_gives_the_default(tree, entry):
    default = object()
    assert statprobe.StatFileSeq([str(tree / entry) if entry else ""], 0, default) == [default]


@pytest.mark.parametrize("spec, error, message", [
    ("8", TypeError, "Invalid return value specification"),
    ((6, [8]), TypeError, "Invalid return value specification"),
    (8.0, TypeError, "Invalid return value specification"),
    (10, IndexError, "tuple index out of range"),
    ((0, -11), IndexError, "tuple index out of range"),
    (2 ** 70, OverflowError, None),
])
def test_bad_specs_raise(tree, spec, error, message):
    with pytest.raises(error, match=message):
        statprobe.StatFileSeq([str(tree / "f.txt")], spec, None)


@pytest.mark.parametrize("call, message", [
    (lambda: statprobe.StatFileSeq(5, 0, None), "file_seq must be a sequence"),
    (lambda: statprobe.StatFileSeq({"a": 1}, 0, None), "file_seq must be a sequence"),
    (lambda: statprobe.StatFileSeq(["a", 3], 0, None), "every element of seq must be a string"),
    (lambda: statprobe.StatFileSeq([bytearray(b"a")], 0, None), "every element of seq must be"),
    (lambda: statprobe.StatAndCompareFileSeq(["a"], 0, None, 5), "old_val_seq must be a sequence"),
    (lambda: statprobe.StatAndCompareFileSeq(5, 0, None, 5), "file_seq must be a sequence"),
    (lambda: statprobe.StatFileSeq(["a"], 0), r"StatFileSeq\(\)|function takes exactly 3"),
    (lambda: statprobe.StatAndCompareFileSeq(["a"], 0, None), "exactly 4"),
    (lambda: statprobe.ListFilesAndDirs("."), "ListFilesAndDirs"),
    (lambda: statprobe.ListFilesAndDirs(".", "1"), "integer"),
    (lambda: statprobe.ListFilesAndDirs(".", 1, None, None, None), "at most 4"),
    (lambda: statprobe.ListFilesAndDirs(5, 1), "arg must be an unicode object or a utf8 encoded"),
    (lambda: statprobe.StatFileSeq(["a"], 0, None, x=1), "keyword"),
])
def test_bad_arguments_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_sequences_other_than_lists(tree, monkeypatch):
    monkeypatch.chdir(tree / "sub")
    size = os.stat(tree / "f.txt").st_size
    assert statprobe.StatFileSeq((str(tree / "f.txt"), "nothing"), 6, None) == [size, None]
    # A str is a sequence of one-character names.
    (tree / "sub" / "x").write_text("xyz")
    assert statprobe.StatFileSeq("xqx", 6, None) == [3, None, 3]
    assert statprobe.StatFileSeq([], 6, None) == []


def test_bytes_names_are_utf8(tree, capsys):
    path = tree / "é.txt"
    path.write_text("abc")
    assert statprobe.StatFileSeq([os.fsencode(path)], 6, None) == [3]
    assert capsys.readouterr().err == ""


def test_undecodable_bytes_names_are_reported_and_replaced(tree, capsys):
    (tree / "x\ufffdy").write_text("four")
    name = os.fsencode(tree) + b"/x\xffy"
    assert statprobe.StatFileSeq([name, os.fsencode(tree / "f.txt")], 6, None) == [4, 12]
    err = capsys.readouterr().err
    assert "UnicodeDecodeError" in err
    assert f"{INPUT_LINE}{name!r}\n" in err and err.count(INPUT_LINE) == 1


def test_undecodable_bytes_without_stderr(tree, monkeypatch):
    monkeypatch.setattr(sys, "stderr", None)
    assert statprobe.StatFileSeq([os.fsencode(tree) + b"/\xff"], 6, "none") == ["none"]


class BrokenStream:
    def write(self, text):
        raise RuntimeError("the stream is gone")


# The interpreter's display of the decoding error meets the broken stream first and
# reports that as unraisable.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("stream, call", [
    ("stderr", lambda tree: statprobe.StatFileSeq([b"\xff"], 6, None)),
    ("stdout", lambda tree: statprobe.ListFilesAndDirs(str(tree), 1)),
])
def test_report_stream_that_fails_propagates(tree, monkeypatch, stream, call):
    monkeypatch.setattr(sys, stream, BrokenStream())
    with pytest.raises(RuntimeError, match="the stream is gone"):
        call(tree)


def test_names_not_in_the_file_system_encoding_raise(tree):
    with pytest.raises(UnicodeEncodeError):
        statprobe.StatFileSeq([str(tree / "f.txt"), os.fsdecode(b"x\xff")], 6, None)


# ---------------------------------------------------------------------------
# The module's stat attribute

@pytest.fixture
def recorded_stat(monkeypatch):
    calls = []

    def stat(name):
        calls.append(name)
        return os.stat(name)

    monkeypatch.setattr(statprobe, "stat", stat)
    return calls


def test_attributes_are_the_os_functions():
    assert statprobe.stat is os.stat and statprobe.lstat is os.lstat


def test_missing_names_never_reach_stat(tree, recorded_stat):
    names = [str(tree / "missing"), str(tree / "f.txt"), str(tree / "dangling"), "é".encode()]
    assert statprobe.StatFileSeq(names, 6, None) == [None, 12, None, None]
    assert recorded_stat == [os.fsencode(tree / "f.txt")]


def test_listing_does_not_use_stat(tree, recorded_stat):
    statprobe.ListFilesAndDirs(str(tree), 1)
    assert recorded_stat == []


@pytest.mark.parametrize("raised, propagates", [
    (FileNotFoundError(errno.ENOENT, "gone"), False),
    (PermissionError(errno.EACCES, "no"), False),
    (ValueError("not a name"), True),
    (KeyboardInterrupt(), True),
])
def test_stat_replacement_exceptions(tree, monkeypatch, raised, propagates):
    def stat(name):
        raise raised

    monkeypatch.setattr(statprobe, "stat", stat)
    call = lambda: statprobe.StatFileSeq([str(tree / "f.txt")], 6, "default")
    if propagates:
        with pytest.raises(type(raised)):
            call()
    else:
        assert call() == ["default"]


def test_stat_replacement_result_is_read_by_spec(tree, monkeypatch):
    class Result(tuple):
        st_mtime = 12.5

    monkeypatch.setattr(statprobe, "stat", lambda name: Result(range(100, 110)))
    assert statprobe.StatFileSeq([str(tree / "f.txt")], (0, 8, -1, (9,)), None) == [
        (100, 12.5, 109, (109,))]


def test_stat_replacement_may_change_the_lists(tree, monkeypatch):
    names = [str(tree / "f.txt")] * 4
    old = [0] * 4

    def stat(name):
        names.pop()
        old.clear()
        return os.stat(name)

    monkeypatch.setattr(statprobe, "stat", stat)
    # Each old value is read after the name's status, from the list as it is then.
    assert statprobe.StatAndCompareFileSeq(names, 6, None, old) == [
        (str(tree / "f.txt"), 12, None)] * 2
    assert len(names) == 2


def test_stat_removed_from_the_module(tree, monkeypatch):
    monkeypatch.delattr(statprobe, "stat")
    with pytest.raises(AttributeError):
        statprobe.StatFileSeq([str(tree / "f.txt")], 6, None)
    assert statprobe.StatFileSeq([str(tree / "missing")], 6, None) == [None]


# ---------------------------------------------------------------------------
# Comparing with old values

@pytest.mark.parametrize("old, expected", [
    ([12, None], []),
    ([11, None], [("f", 12, 11)]),
    ([12], []),
    ([], [("f", 12, None)]),
    ([12, 0], [("m", None, 0)]),
    ((12.0, None), []),
    ([12, None, "extra"], []),
])
def test_compare_reports_changed_values(tree, old, expected):
    names = {"f": str(tree / "f.txt"), "m": str(tree / "missing")}
    got = statprobe.StatAndCompareFileSeq([names["f"], names["m"]], 6, None, old)
    assert got == [(names[k], new, was) for k, new, was in expected]


def test_compare_keeps_the_name_as_given(tree):
    name = os.fsencode(tree / "f.txt")
    [(reported, new, was)] = statprobe.StatAndCompareFileSeq([name], (6,), None, [(0,)])
    assert reported is name and new == (12,) and was == (0,)


def test_default_is_compared_by_identity_first(tree):
    nan = float("nan")
    assert statprobe.StatAndCompareFileSeq([str(tree / "missing")], 6, nan, []) == []


def test_comparison_errors_propagate(tree):
    class Unequal:
        def __ne__(self, other):
            raise ArithmeticError("cannot compare")

    with pytest.raises(ArithmeticError, match="cannot compare"):
        statprobe.StatAndCompareFileSeq([str(tree / "f.txt")], 6, None, [Unequal()])


# ---------------------------------------------------------------------------
# Listing

@pytest.mark.parametrize("recursive", [0, 1, 7])
def test_listing_matches_scandir_order(tree, recursive, capsys):
    assert statprobe.ListFilesAndDirs(str(tree), recursive) == scandir_listing(
        str(tree), bool(recursive))


def test_listing_matches_walk(tree, capsys):
    files, dirs = statprobe.ListFilesAndDirs(str(tree), 1)
    assert (set(files), set(dirs)) == walk_listing(str(tree))
    assert len(files) == len(set(files)) and len(dirs) == len(set(dirs))


def test_listing_classifies_links(tree, capsys):
    files, dirs = statprobe.ListFilesAndDirs(str(tree), 1)
    top = str(tree)
    assert {f"{top}/to_sub", f"{top}/sub/up", f"{top}/sub", f"{top}/sub/deep"} == set(dirs)
    for name in ("to_file", "dangling", "self", "hard", "f.txt", "sub/g.txt", "sub/deep/h.txt"):
        assert f"{top}/{name}" in files
    # Neither link to a directory is entered, the one to an ancestor included.
    assert not any(f.startswith((f"{top}/to_sub/", f"{top}/sub/up/")) for f in files)
    assert not any("bad-" in name for name in files + dirs)


def test_self_link_is_reported_on_stdout(tree, capsys):
    statprobe.ListFilesAndDirs(str(tree), 0)
    out = capsys.readouterr().out
    assert out == (f"failed stat in statprobe.IsDir: errno = {errno.ELOOP}, "
                   f"filename = {tree}/self\n")


def test_listing_without_stdout(tree, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    assert f"{tree}/self" in statprobe.ListFilesAndDirs(str(tree), 0)[0]


def test_listing_a_bytes_name_gives_str(tree, capsys):
    assert statprobe.ListFilesAndDirs(os.fsencode(tree / "sub"), 1) == scandir_listing(
        str(tree / "sub"), True)


def test_listing_keeps_the_name_as_given(tree, monkeypatch, capsys):
    monkeypatch.chdir(tree)
    assert statprobe.ListFilesAndDirs("sub/deep/", 1) == (["sub/deep//h.txt"], [])


def test_empty_directory(tmp_path):
    assert statprobe.ListFilesAndDirs(str(tmp_path), 1) == ([], [])


def test_stat_cache_is_untouched(tree, capsys):
    cache = {}
    plain = statprobe.ListFilesAndDirs(str(tree), 1)
    assert statprobe.ListFilesAndDirs(str(tree), 1, cache, (0, 6)) == plain
    assert cache == {}


@pytest.mark.parametrize("name", ["missing", "f.txt", "dangling", "a\0b"])
def test_unreadable_directory_raises(tree, name):
    with pytest.raises(OSError, match="^Cannot read directory: " + str(tree)):
        statprobe.ListFilesAndDirs(str(tree / name), 1)


# The superuser reads every directory: the listing runs as the unprivileged user
# `nobody` then, in a tree of its own outside the test's (root-only) folder.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

LOCKED_LISTING = """
import json, sys
from zirkbase import statprobe
top = sys.argv[1]
try:
    statprobe.ListFilesAndDirs(top, 1)
    recursive = None
except OSError as e:
    recursive = [type(e).__name__, str(e)]
print(json.dumps([recursive, statprobe.ListFilesAndDirs(top, 0)]))
"""


def as_unprivileged_user():
    """The command prefix that runs a program as an unprivileged user."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed: no way to drop the superuser's rights")
    probe = subprocess.run(NOBODY + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("setpriv may not change the user here: " + probe.stderr.strip())
    return NOBODY


def test_unreadable_subdirectory_ends_the_listing():
    prefix = as_unprivileged_user()
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o755)
        top = os.path.join(base, "top")
        locked = os.path.join(top, "sub", "deep")
        os.makedirs(locked)
        with open(os.path.join(top, "f.txt"), "w") as f:
            f.write("x")
        for folder, dirs, files in os.walk(top):
            for name in [folder] + [os.path.join(folder, n) for n in files]:
                os.chown(name, 65534 if prefix else os.getuid(), 65534 if prefix else os.getgid())
        os.chmod(locked, 0)
        proc = subprocess.run(prefix + [sys.executable, "-c", LOCKED_LISTING, top],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=str(PYTHON_TREE)))
        assert proc.returncode == 0, proc.stderr
        recursive, flat = json.loads(proc.stdout)
        assert recursive == ["OSError", "Cannot read directory: " + locked]
        assert flat == [[os.path.join(top, "f.txt")], [os.path.join(top, "sub")]]
    finally:
        os.chmod(locked, 0o755)
        shutil.rmtree(base)


def test_directory_vanishing_before_its_listing_raises(tmp_path, monkeypatch):
    """A self-link listed first makes the listing write to stdout; the write removes the
    directory that the same directory read already delivered next."""
    for attempt in range(20):
        top = tmp_path / f"t{attempt}"
        top.mkdir()
        os.symlink("self", top / "self")
        (top / "doomed").mkdir()
        if [e.name for e in os.scandir(top)] == ["self", "doomed"]:
            break
    else:
        pytest.skip("the file system never lists the link first")

    class Remover:
        def write(self, text):
            os.rmdir(top / "doomed")

    monkeypatch.setattr(sys, "stdout", Remover())
    with pytest.raises(FileNotFoundError) as caught:
        statprobe.ListFilesAndDirs(str(top), 1)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == f"{top}/doomed"


def test_tree_deeper_than_a_path_can_name(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        for _ in range(os.pathconf(tmp_path, "PC_PATH_MAX") // 2 + 10):
            os.mkdir(b"d", dir_fd=fd)
            inner = os.open(b"d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    with pytest.raises(OSError) as caught:
        statprobe.ListFilesAndDirs(str(tmp_path), 1)
    assert caught.value.errno in (None, errno.ENAMETOOLONG)


# ---------------------------------------------------------------------------
# Nothing leaks

def test_no_growth(tree, capsys):
    # (The report of undecodable bytes is left out: the interpreter's exception display
    # fills caches of its own as it goes.)
    names = [str(tree / "f.txt"), str(tree / "missing"), os.fsencode(tree / "f.txt")]

    def workload():
        statprobe.StatFileSeq(names, (6, (0, 8)), None)
        statprobe.StatAndCompareFileSeq(names, 6, None, [0])
        statprobe.ListFilesAndDirs(str(tree), 1)
        capsys.readouterr()  # the listing's report of the self link, captured
        for bad in (lambda: statprobe.StatFileSeq(names, "x", None),
                    lambda: statprobe.ListFilesAndDirs(str(tree / "missing"), 1)):
            try:
                bad()
            except (TypeError, OSError):
                pass

    if leakcheck.counts_references(statprobe):
        assert leakcheck.reference_growth(workload, 2000) < 20
    else:
        # A list or a name object kept per run would be over 100 kB.
        assert leakcheck.memory_growth(workload, 2000) < 20000
