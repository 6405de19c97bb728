"""xquickmonitor's canonical pathnames on real files: one name per file (os.stat as the
oracle), checksum ties, the not-found cache, name normalisation, and the Windows
branches in a child that claims to be Windows after import."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from xqmon_common import CHILD_PRELUDE, child_env, clean_module, xqm  # noqa: F401

MGR = xqm._CCanonicalPathnameMgr


@pytest.fixture
def mgr():
    return MGR()


@pytest.fixture
def files(tmp_path):
    a = tmp_path / "a.py"
    a.write_text("x = 1\n")
    b = tmp_path / "b.py"
    b.write_text("y = 2\n")
    (tmp_path / "hard.py").hardlink_to(a)
    (tmp_path / "soft.py").symlink_to(a)
    (tmp_path / "sub").mkdir()
    return tmp_path


def test_a_new_manager_is_empty(mgr):
    assert (mgr.fByName, mgr.fByUniqueFileno, mgr.fByChecksum, mgr.fNotFoundCache) == ({}, {}, {}, {})
    assert mgr.fChecksumCallback is None and mgr.GetChecksumCallback() is None


def test_lookup_then_get_then_lookup(mgr, files):
    name = str(files / "a.py")
    assert mgr.Lookup(name) is None
    assert mgr.fByName == {}
    assert mgr.Get(name) == name
    assert mgr.fByName == {name: name}
    assert mgr.Lookup(name) == name


@pytest.mark.parametrize("other", ["hard.py", "soft.py", "sub/../a.py", "./a.py"])
def test_every_name_of_one_file_gives_the_first_name(mgr, files, other, monkeypatch):
    first = str(files / "a.py")
    monkeypatch.chdir(files)
    assert mgr.Register(first) == first
    spelled = other if other.startswith(".") else str(files / other)
    assert os.path.samefile(first, spelled)
    assert mgr.Register(spelled) == first
    assert mgr.Lookup(spelled) == first
    assert set(mgr.fByName.values()) == {first}
    st = os.stat(first)
    assert mgr.fByUniqueFileno == {(st.st_dev, st.st_ino): first}


def test_an_obvious_absolute_name_keeps_its_dots(mgr, files):
    dotted = str(files / "sub" / ".." / "a.py")
    assert mgr._GetAbsnameForCanonical(dotted) == dotted
    assert mgr.Register(str(files / "a.py")) == str(files / "a.py")
    # Only the unique file number unites the two spellings.
    assert mgr.Register(dotted) == str(files / "a.py")


def test_a_relative_name_is_made_absolute(mgr, files, monkeypatch):
    monkeypatch.chdir(files / "sub")
    assert mgr._GetAbsnameForCanonical("../a.py") == str(files / "a.py")


@pytest.mark.parametrize("name, pruned", [
    ("/x/m.pyc", "/x/m.py"), ("/x/m.PYO", "/x/m.PY"), ("/x/M.PyC", "/x/M.Py"),
    ("/x/m.py", "/x/m.py"), ("/x/m.pyw", "/x/m.pyw"), (".pyc", ".py"), ("pyc", "pyc"),
    ("/x/\udcff.pyc", "/x/\udcff.py"), ("/x/é.pyo", "/x/é.py"),
])
def test_prune_pyc_pyo(mgr, name, pruned):
    assert mgr._PrunePycPyo(name) == pruned


def test_a_compiled_name_finds_its_source(mgr, files):
    source = str(files / "a.py")
    assert mgr.Register(source) == source
    assert mgr.Lookup(source + "c") == source


def test_checksum_ties(mgr, files):
    a, b = str(files / "a.py"), str(files / "b.py")
    assert mgr.Register(a, "sum1") == a
    # Another existing file, another number, the same checksum: the first file's name.
    assert mgr.Register(b, "sum1") == a
    assert mgr.fByUniqueFileno[(os.stat(b).st_dev, os.stat(b).st_ino)] == a
    # A missing file is found by its checksum, and the look-up stores nothing.
    before = (dict(mgr.fByName), dict(mgr.fByChecksum))
    assert mgr.Lookup(str(files / "gone.py"), "sum1") == a
    assert (mgr.fByName, mgr.fByChecksum) == before


def test_the_file_number_wins_over_the_checksum(mgr, files):
    a, b = str(files / "a.py"), str(files / "b.py")
    mgr.Register(a, "sum1")
    mgr.Register(b, "sum2")
    assert mgr.Register(str(files / "hard.py"), "sum2") == a


@pytest.mark.parametrize("checksum", [None, ""])
def test_an_empty_checksum_is_no_checksum(mgr, files, checksum):
    missing = str(files / "missing.py")
    assert mgr.Register(missing, checksum) == missing
    assert mgr.fByChecksum == {}
    assert mgr.Lookup(str(files / "other-missing.py"), checksum) is None


def test_a_known_name_does_not_record_a_new_checksum(mgr, files):
    a = str(files / "a.py")
    mgr.Register(a)
    assert mgr.Register(a, "late") == a
    assert mgr.fByChecksum == {}


@pytest.mark.parametrize("name, kind, expected", [
    ("", None, None), ("<string>", None, None), ("<frozen os>", None, "<frozen os>"),
    ("x-zirkide-python-shell://3", None, "x-zirkide-python-shell://3"),
    ("/any/thing.py", 3, "/any/thing.py"), ("/any/thing.py", 4, None),
])
def test_names_that_are_not_made_canonical(mgr, name, kind, expected):
    assert mgr.Register(name, None, kind) == expected
    assert mgr.Lookup(name) == (expected if kind is None else mgr.Lookup(name))
    assert mgr.Get(name) == (expected if kind is None else mgr.Get(name))
    if kind is None:
        assert mgr.fByName == {}


def test_the_not_found_cache(mgr, files):
    missing = str(files / "later.py")
    assert mgr._GetUniqueFileno(missing) is None
    stamp = mgr.fNotFoundCache[missing]
    # Within the lifetime the file is not seen, even once it exists.
    (files / "later.py").write_text("")
    assert mgr._GetUniqueFileno(missing) is None
    assert mgr.fNotFoundCache[missing] == stamp
    # An entry older than the lifetime is dropped and the status asked again.
    mgr.fNotFoundCache[missing] = stamp - MGR.kNotFoundTtlSeconds
    st = os.stat(missing)
    assert mgr._GetUniqueFileno(missing) == (st.st_dev, st.st_ino)
    assert missing not in mgr.fNotFoundCache


def test_an_expired_entry_of_a_still_missing_file_is_refreshed(mgr, files):
    missing = str(files / "never.py")
    mgr._GetUniqueFileno(missing)
    mgr.fNotFoundCache[missing] = old = mgr.fNotFoundCache[missing] - 10
    assert mgr._GetUniqueFileno(missing) is None
    assert mgr.fNotFoundCache[missing] > old


def test_stat_turns_oserror_into_none(mgr, files):
    assert mgr._Stat(str(files / "none")) is None
    assert mgr._Stat(str(files / "a.py")).st_ino == os.stat(files / "a.py").st_ino
    with pytest.raises(ValueError):
        mgr._Stat("/bad\0name")


def test_checksum_callback(mgr):
    assert mgr.GetChecksumForPathname("/p") is None
    seen = []
    mgr.SetChecksumCallback(lambda p: seen.append(p) or "sum")
    assert mgr.GetChecksumForPathname("rel/p.pyc") == "sum" and seen == ["rel/p.pyc"]
    mgr.SetChecksumCallback(lambda p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        mgr.GetChecksumForPathname("/p")
    mgr.Reset()
    assert mgr.GetChecksumCallback() is None


def test_reset_empties_the_same_dicts(mgr, files):
    tables = (mgr.fByName, mgr.fByUniqueFileno, mgr.fByChecksum, mgr.fNotFoundCache)
    mgr.Register(str(files / "a.py"), "s")
    mgr._GetUniqueFileno(str(files / "none"))
    assert mgr.Reset() is None
    assert tables == (mgr.fByName, mgr.fByUniqueFileno, mgr.fByChecksum, mgr.fNotFoundCache)
    assert all(t is u for t, u in zip(tables, (mgr.fByName, mgr.fByUniqueFileno, mgr.fByChecksum,
                                               mgr.fNotFoundCache)))
    assert tables == ({}, {}, {}, {})


@pytest.mark.parametrize("method, args, message", [
    ("Lookup", (b"/p",), r"expected str, got <class 'bytes'>"),
    ("Register", ("/p", 5), r"expected str \| None, got <class 'int'>"),
    ("Register", ("/p", None, 1.0), r"expected int \| None, got <class 'float'>"),
    ("_Stat", (None,), r"expected str, got <class 'NoneType'>"),
])
def test_manager_argument_checks(mgr, method, args, message):
    with pytest.raises(TypeError, match="^%s$" % message):
        getattr(mgr, method)(*args)


@pytest.mark.parametrize("name", ["/a\udcff/b.py", "\x00", "/" + "x" * 5000, "\u212a.PYC"])
def test_hostile_names_do_not_crash(mgr, name):
    # The interpreter's own refusals (a NUL in a name) pass through; nothing else fails.
    for method in (mgr.Get, mgr.Lookup, mgr.Register):
        try:
            method(name)
        except ValueError as e:
            assert "null" in str(e)


def test_module_functions_forward_to_the_manager(clean_module, files):
    a = str(files / "a.py")
    assert xqm.get_canonical_pathname(a) == a
    assert xqm.lookup_canonical_pathname(str(files / "hard.py")) == a
    assert xqm.register_canonical_pathname(str(files / "soft.py")) == a
    xqm.set_checksum_callback(str.upper)
    assert xqm.get_checksum_callback() is str.upper
    assert xqm._get_checksum_for_pathname("abc") == "ABC"
    xqm.reset()
    assert xqm.lookup_canonical_pathname(a) is None
    assert xqm.get_checksum_callback() is None


# ---------------------------------------------------------------------------
# The Windows branches: a child imports the module, then claims to be Windows, with a
# GetLongPathName double in place of the environment's module.

WINDOWS_SCENARIO = CHILD_PRELUDE + textwrap.dedent(r"""
    import json, os, sys, types
    import zirkbase
    calls = []
    def GetLongPathName(name):
        calls.append(name)
        if "raise" in name:
            raise OSError("no such file")
        return name.replace("~1", "").upper()
    double = types.ModuleType("zirkbase.win32")
    double.GetLongPathName = GetLongPathName
    sys.modules["zirkbase.win32"] = zirkbase.win32 = double
    if sys.argv[1] == "before":
        sys.platform = "win32"
    from tserver import xquickmonitor as x
    sys.platform = "win32"
    m = x._gCanonicalPathnameMgr
    os.path.abspath = lambda p: "C:\\Work\\" + p.replace("/", "\\")
    out = {"win32": x.win32 is double}
    out["obvious"] = [m._IsObviousAbsPathname(p) for p in [
        "\\\\?\\c:\\x", "//?/c:/x", "\\\\server\\share\\", "\\\\server\\share", "x:\\y", "é:/y",
        "C:file", "ab", "", "/single"]]
    out["absname"] = [m._GetAbsnameForCanonical(p) for p in ["C:/Work/Dir/File.PYC", "rel/LONG~1.py",
                                                             "rel/raise.py"]]
    out["calls"] = calls
    x.SetInternalPathnameDict({"c:\\dbg\\internal.py": 1})
    out["internal"] = [x.IsInternalPathname(p) for p in ["C:\\DBG\\Internal.py", "c:\\other.py", 5, None]]
    code = compile("pass", "Rel/Mod.py", "exec")
    out["report"] = x.CPerCodeObject._GetPathnameToUse(code, None, False)
    out["frozen_report"] = x.CPerCodeObject._GetPathnameToUse(
        compile("pass", "<frozen Zip>", "exec"), None, False)
    print(json.dumps(out))
""")


@pytest.mark.parametrize("when", ["after", "before"])
def test_windows_branches(when):
    proc = subprocess.run([sys.executable, "-c", WINDOWS_SCENARIO, when], capture_output=True,
                          text=True, env=child_env(), timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    # Imported on Windows the module binds zirkbase.win32; imported elsewhere it keeps None.
    assert out["win32"] is (when == "before")
    assert out["obvious"] == [True, True, True, False, True, True, False, False, False, False]
    assert out["absname"][0] == "c:\\work\\dir\\file.py"
    if when == "before":
        assert out["absname"][1:] == ["c:\\work\\rel\\long.py", "c:\\work\\rel\\raise.py"]
        assert out["calls"] == ["c:\\work\\rel\\long~1.py", "c:\\work\\rel\\raise.py"]
    else:
        assert out["absname"][1:] == ["c:\\work\\rel\\long~1.py", "c:\\work\\rel\\raise.py"]
        assert out["calls"] == []
    assert out["internal"] == [True, False, False, False]
    assert out["report"] == "c:\\work\\rel\\mod.py"
    assert out["frozen_report"] == "<frozen zip>"
