"""The tracer runtime's file operations, driven through the probe module under every
interpreter of the matrix, over a temporary tree with symbolic and hard links and
missing files: absolute names (oracle: os.path.normpath of the name joined to the
working directory), file status with not-found marks on a clock the test sets (oracle:
os.stat), the same-file test and the canonical-pathname registry."""
import hashlib
import json
import os
import textwrap

import pytest

from interpreters import matrix

PRELUDE = """
import os
import _xpy_probe as p

class Sink(object):
    def __init__(self):
        self.parts = []
    def write(self, s):
        self.parts.append(s)
    def flush(self):
        pass
    def text(self):
        return "".join(self.parts)
"""


def probe(py, body, tree=None):
    setup = "os.chdir(%r)\n" % str(tree) if tree else ""
    return py.run(PRELUDE + setup + textwrap.dedent(body))


@pytest.fixture
def tree(tmp_path):
    """src/m.py with a hard link src/hard.py, link -> src, src/other.py, twin.py with
    the same bytes as other.py, and a file named like a pseudo-filename."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "m.py").write_text("x = 1\n")
    os.link(str(src / "m.py"), str(src / "hard.py"))
    (src / "other.py").write_text("y = 2\n")
    (tmp_path / "twin.py").write_text("y = 2\n")
    (tmp_path / "<string>").write_text("")
    os.symlink("src", str(tmp_path / "link"))
    return tmp_path.resolve()


FOLDS = [
    ("/home/u", "a/./b/../c.py", "/home/u/a/c.py"),
    ("/home/u", "../../x", "/x"),
    ("/home/u", "../../../x", "/x"),
    ("/home/u", "a//b/", "/home/u/a/b"),
    ("/home/u", "/../x", "/../x"),
    ("/home/u", "//a/./b", "//a/./b"),
    ("/home/u", ".", "/home/u"),
    ("/home/u", "", "/home/u"),
    ("/home/u", "a/..", "/home/u"),
    ("/home/u/", "a", "/home/u/a"),
    ("/", "a", "/a"),
    ("/", ".", "/"),
    ("/", "..", "/"),
    ("/", "", "/"),
    ("/home/u", u"caf\u00e9/./x", u"/home/u/caf\u00e9/x"),
    # Names over 32000 bytes, as (text, repeat) runs the scenario expands.
    ("/home/u", (("d/", 17000), ("f", 1)), "/home/u/" + "d/" * 17000 + "f"),
    ("/home/u", (("d/", 17000), ("../", 17001), ("f", 1)), "/home/f"),
]


def expand(name):
    return name if not isinstance(name, tuple) else "".join(t * n for t, n in name)


@pytest.mark.parametrize("py", matrix())
def test_absolute_name_folding(py):
    got = probe(py, """
        def native(text):
            return text.encode("utf-8") if str is bytes else text
        def expand(name):
            return name if not isinstance(name, list) else "".join(t * n for t, n in name)
        folds = json.loads(%r)
        print(json.dumps([p.fold(native(cwd), native(expand(name))) for cwd, name in folds]))
    """ % json.dumps([(c, n) for c, n, _ in FOLDS]))
    assert got == [expected for _, _, expected in FOLDS]
    for (cwd, name, expected) in FOLDS:
        name = expand(name)
        if not name.startswith("/"):
            assert expected == os.path.normpath(os.path.join(cwd, name))


@pytest.mark.parametrize("py", matrix())
def test_absolute_names_in_the_working_directory_are_cached(py, tree):
    names = ["src/m.py", "./src/../twin.py", "link/./m.py", "missing/x.py", "..", "a//b/"]
    got = probe(py, """
        p.fo_new(0, None)
        first = [p.fo_call(0, "get_absname", n) for n in %r]
        os.chdir("src")
        again = [p.fo_call(0, "get_absname", n) for n in %r]
        fresh = p.fo_call(0, "get_absname", "new.py")
        p.fo_destroy(0)
        print(json.dumps([first, again, fresh]))
    """ % (names, names), tree)
    first, again, fresh = got
    assert first == [os.path.normpath(os.path.join(str(tree), n)) for n in names]
    assert again == first
    assert fresh == str(tree / "src" / "new.py")


@pytest.mark.parametrize("py", matrix())
def test_unique_numbers_follow_links_and_missing_files_are_marked(py, tree):
    got = probe(py, """
        p.set_clock(100)
        p.fo_new(0, None)
        numbers = [p.fo_call(0, "stat", n) for n in
                   ("src/m.py", "link/m.py", "src/hard.py", "src/other.py", "late.py")]
        open("late.py", "w").close()
        marks = []
        for now in (101, 102, 97, 98, 103):
            p.set_clock(now)
            marks.append(p.fo_call(0, "stat", "late.py") is not None)
        os.unlink("src/other.py")
        kept = p.fo_call(0, "stat", "src/other.py") is not None
        p.fo_destroy(0)
        p.set_clock(None)
        print(json.dumps([numbers, marks, kept]))
    """, tree)
    numbers, marks, kept = got
    m = os.stat(str(tree / "src" / "m.py"))
    other = os.stat(str(tree / "twin.py"))
    assert numbers[:3] == [[m.st_dev, m.st_ino]] * 3
    assert numbers[3] != numbers[0] and numbers[3][1] != other.st_ino
    assert numbers[4] is None
    # The mark of 100 holds for two seconds either way; at 97 the file is looked up
    # again and found, and found results never expire.
    assert marks == [False, False, True, True, True]
    assert kept


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("a, b, same", [
    ("/a/x.py", "/a/x.pyc", 1),
    ("/a/x", "/a/xy", 1),
    ("src/m.py", "link/m.py", 1),
    ("src/m.py", "src/hard.py", 1),
    ("src/m.py", "src/other.py", 0),
    ("src/other.py", "twin.py", 0),
    ("src/m.py", "missing.py", 0),
    ("missing.py", "src/m.py", 0),
])
def test_samefile(py, tree, a, b, same):
    got = probe(py, """
        p.fo_new(0, None)
        print(json.dumps(p.fo_call(0, "samefile", %r, %r)))
        p.fo_destroy(0)
    """ % (a, b), tree)
    assert got == same


@pytest.mark.parametrize("py", matrix())
def test_samefile_tries_the_compiled_names_first(py, tree):
    (tree / "src" / "m.pyc").write_text("")
    (tree / "twin.pyc").write_text("")
    got = probe(py, """
        p.fo_new(0, None)
        print(json.dumps([p.fo_call(0, "samefile", "src/m.py", "twin.py"),
                          p.fo_call(0, "samefile", "src/m.py", "link/m.py")]))
        p.fo_destroy(0)
    """, tree)
    # Both compiled names exist: they decide, whatever the sources are.
    assert got == [0, 1]


@pytest.mark.parametrize("py", matrix())
def test_the_canonical_registry(py, tree):
    got = probe(py, """
        p.fo_new(0, None)
        r = lambda n, c=None: p.fo_call(0, "register", n, c)
        l = lambda n, c=None: p.fo_call(0, "lookup", n, c)
        out = [r("src/m.py"), r("link/m.py"), r("src/m.py"), l("link/m.pyc"), l("src/HARD.py"),
               l("src/hard.py"), r("src/hard.pyc")]
        out += [r("ghost.py"), l("ghost.py")]
        open("ghost.py", "w").close()
        out += [l("ghost.py"), r("ghost.py")]
        out += [r("src/other.py", "sum"), r("twin.py", "sum"), l("nowhere.py", "sum"),
                l("nowhere.py", ""), l("nowhere.py"), r("twin.py", "sum2"), l("gone.py", "sum2")]
        p.fo_destroy(0)
        print(json.dumps(out))
    """, tree)
    m, other, twin = str(tree / "src/m.py"), str(tree / "src/other.py"), str(tree / "twin.py")
    ghost = str(tree / "ghost.py")
    assert got == [
        [m, 1], [m, 1], [m, 0], m, None, m, [m, 1],
        [ghost, 1], ghost, ghost, [ghost, 0],
        # The first absolute name registered with a checksum keeps it; the registration
        # of a name seen before still records a new checksum.
        [other, 1], [twin, 1], other, None, None, [twin, 0], twin,
    ]


@pytest.mark.parametrize("py", matrix())
def test_the_string_forms_and_their_log(py, tree):
    got = probe(py, """
        log = Sink()
        p.dp_new(0)
        p.dp_set(0, log, -1, 2 | 64)
        p.fo_new(1, 0)
        s = lambda name, a, b=None: p.fo_pystr(1, name, a, b)
        pseudo = "<string>"
        out = [s("lookup", pseudo) is pseudo, s("register", pseudo), s("lookup", "src/m.py"),
               s("register", "src/m.py", "abc"), s("register", "twin.py", "abc"),
               s("lookup", "link/m.py"), type(s("register", "x.py")) is str]
        errors = []
        for args in [(5, None), ("src/m.py", 5)]:
            try:
                s("register", *args)
            except TypeError as e:
                errors.append(str(e))
        p.fo_destroy(1)
        p.dp_free(0)
        print(json.dumps([out, errors, log.text()]))
    """, tree)
    out, errors, text = got
    m, twin = str(tree / "src/m.py"), str(tree / "twin.py")
    assert out == [True, "<string>", None, m, twin, m, True]
    assert errors == ["the pathname and the checksum must be strings"] * 2
    registered = ("Registered canonical in register_canonical_pathname_pystr()\n"
                  "  pathname=src/m.py\n  canonical=%s\n" % m)
    assert registered in text
    assert "Duplicate files for checksum: canonical = '%s'; other = '%s'\n" % (m, twin) in text
    assert "resolved src/m.py to %s\n" % m in text and "parts[0] = \n" in text
    assert text.endswith("In destroy_file_ops_data()\n")


@pytest.mark.parametrize("py", matrix())
def test_the_checksum_callback(py, tree):
    got = probe(py, """
        import hashlib
        def by_bytes(path):
            with open(path, "rb") as f:
                return hashlib.md5(f.read()).hexdigest()
        def failing(path):
            raise OSError("no checksum")
        log = Sink()
        p.dp_new(0)
        p.dp_set(0, log, -1, 64)
        p.fo_new(0, 0)
        c = lambda: p.fo_pystr(0, "checksum", "src/other.py", None)
        out = [c()]
        p.fo_pystr(0, "set_checksum_callback", by_bytes, None)
        out.append(c())
        p.fo_pystr(0, "set_checksum_callback", failing, None)
        out.append(c())
        p.fo_pystr(0, "set_checksum_callback", None, None)
        out.append(c())
        p.fo_destroy(0)
        p.dp_free(0)
        print(json.dumps([out, log.text()]))
    """, tree)
    out, text = got
    assert out == [None, hashlib.md5(b"y = 2\n").hexdigest(), None, None]
    assert text.startswith("Failure in get_checksum_for_pathname()\n") and "no checksum" in text


@pytest.mark.parametrize("py", matrix())
def test_a_record_without_the_os_module(py):
    got = probe(py, """
        log = Sink()
        p.dp_new(0)
        p.dp_set(0, log, -1, None)
        saved = sys.modules.pop("os")
        try:
            found = p.fo_new(0, 0)
        finally:
            sys.modules["os"] = saved
        p.fo_destroy(0)
        p.dp_free(0)
        print(json.dumps([found, log.text()]))
    """)
    found, text = got
    assert found == 0 and text.startswith("Failure to find os module\n") and "KeyError" in text


@pytest.mark.parametrize("py", matrix(only=["3.14", "2.7"]))
@pytest.mark.parametrize("name, pruned", [
    ("x.pyc", "x.py"), ("X.PYO", "X.PY"), ("a/b.PyC", "a/b.Py"), (".pyc", ".py"),
    ("pyc", "pyc"), ("a.py", "a.py"), ("a.pyx", "a.pyx"), ("a.pyc/", "a.pyc/"), ("", ""),
    ("apyc", "apyc"),
])
def test_prune_py_c_or_o(py, name, pruned):
    assert probe(py, "print(json.dumps(p.prune(%r)))" % name) == pruned
