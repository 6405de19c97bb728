"""The tracer runtime's Windows part under wine: which loaded module the binding takes
for the Python runtime, and the binding over a stand-in runtime.

tests/win/xpy/xpywin.exe loads the stand-in libraries named on its command line, in
that order, and prints what the scan or the binding found; its last line says whether
the program itself met a failure, and joins the suite's summary.
"""
import os

import pytest

from winehost import ROOT, WIN_BUILD, windows_build_missing

XPY = WIN_BUILD / "xpy"
PROGRAM = XPY / "xpywin.exe"
DLLS = XPY / "dlls"
VARIABLE = "ZIRKDB_XPY_PREFERRED_DLLHANDLE"


def dll(folder):
    """The stand-in library of that folder (its file has the folder's name)."""
    found = sorted((DLLS / folder).glob("*.dll"))
    assert len(found) == 1, found
    return found[0]


def run(winehost, record_property, command, *args, env=None):
    """Runs the program; returns {first word: rest} of its lines and the log lines."""
    # The program always prints its last line: nothing at all, with wine's 1, means wine
    # did not start it; a crash before any line is the program's own and is not rerun.
    done = winehost.run(PROGRAM, command, *args, env=env,
                        started=lambda done: done.returncode != 1 or bool(done.stdout))
    lines = done.stdout.decode("utf-8").splitlines()
    assert lines and lines[-1] == "xpywin %s: ok" % command, (lines, done.stderr,
                                                                 done.returncode)
    record_property("windows-program", lines[-1])
    assert done.returncode == 0
    facts = {}
    for line in lines[:-1]:
        key, _, value = line.partition(" ")
        facts.setdefault(key, value)
    return facts, lines[:-1], done.stderr.decode("utf-8", "replace")


@pytest.fixture
def xpywin(winehost, record_property):
    reason = windows_build_missing()
    if reason:
        pytest.skip(reason)
    return lambda command, *args, env=None: run(winehost, record_property, command, *args,
                                                env=env)


NAMES = [
    # (name, accepted, libpython flag)
    ("python27.dll", 1, 0),
    ("python314.dll", 1, 0),
    ("PYTHON314.DLL", 1, 0),
    ("python314_d.dll", 1, 0),
    ("python311_D.DLL", 1, 0),
    ("python3.dll", 0, 0),       # the stable-ABI forwarder: too short
    ("python314t.dll", 0, 0),    # the free-threaded runtime is left alone on purpose
    ("python3a4.dll", 0, 0),
    ("pythonxy.dll", 0, 0),
    ("python314.exe", 0, 0),
    ("python314.dll.bak", 0, 0),
    ("python314x.dll", 0, 0),
    ("libpython3.12.dll", 1, 1),
    ("LibPython3.9.dll", 1, 1),
    ("libpython3.dll", 0, 0),    # shorter than 16
    ("libpython3_12.dll", 0, 0),
    ("msys-python3.11.dll", 1, 0),
    ("msys-python3.dll", 0, 0),
    ("msys-pythonx.1.dll", 0, 0),
    ("cygwin1.dll", 0, 0),
    (".dll", 0, 0),
    ("a.dll", 0, 0),
]


def test_runtime_library_names(xpywin):
    facts, lines, _ = xpywin("names", *[name for name, _, _ in NAMES])
    assert lines == ["%s %d %d" % case for case in NAMES]


@pytest.mark.parametrize("loaded, chosen", [
    (["python311", "python314"], "python314.dll"),
    (["python314", "python311"], "python311.dll"),
    (["python314_d"], "python314_d.dll"),
    # The forwarder and the free-threaded runtime are never taken, whatever they export.
    (["python311", "python3"], "python311.dll"),
    (["python3"], "none"),
    (["python314t"], "none"),
    (["python311", "noinit"], "python311.dll"),
    (["libpython3.12"], "libpython3.12.dll"),
    (["msys-python3.11"], "msys-python3.11.dll"),
    ([], "none"),
])
def test_the_last_valid_runtime_in_module_order_is_chosen(xpywin, loaded, chosen):
    facts, _, _ = xpywin("scan", *[dll(name) for name in loaded])
    assert facts == {"chosen": chosen, "cygwin": "0"}


def test_a_module_without_a_creation_entry_is_logged_and_skipped(xpywin):
    facts, lines, _ = xpywin("scan", "--log", dll("noinit"))
    assert facts["chosen"] == "none"
    at = lines.index("Found maybe python dll: szModule = python313.dll")
    assert lines[at + 1] == "No valid init function"


@pytest.mark.parametrize("loaded, cygwin, chosen", [
    (["cygwin1", "libpython3.12"], "1", "libpython3.12.dll"),
    (["libpython3.12", "cygwin1"], "1", "libpython3.12.dll"),
    # A native runtime next to Cygwin is no Cygwin runtime.
    (["cygwin1", "python311"], "0", "python311.dll"),
    (["libpython3.12"], "0", "libpython3.12.dll"),
    # Once Cygwin and a runtime were seen the walk stops: a later runtime is not taken.
    (["cygwin1", "libpython3.12", "python314"], "1", "libpython3.12.dll"),
])
def test_the_cygwin_flag(xpywin, loaded, cygwin, chosen):
    facts, _, _ = xpywin("scan", *[dll(name) for name in loaded])
    assert facts == {"chosen": chosen, "cygwin": cygwin}


def test_the_preferred_handle_wins(xpywin):
    facts, lines, _ = xpywin("scan", "--log", "--prefer", "python311.dll", dll("python311"),
                             dll("python314"))
    assert facts["chosen"] == "python311.dll"
    assert "maybe_dll_handle does not match preferred_handle" in lines


@pytest.mark.parametrize("value, logged", [
    ("", None),                         # an empty variable is no variable to Windows
    ("1234", "preferred_handle = 0000000000001234"),    # no runtime there
    ("zz", "preferred_handle = 0000000000000000"),
    ("f" * 17, "wcstoull() failed: errno = 34"),
    ("1" * 40, "GetEnvironmentVariableW() failed: r = 41"),
    ("0" * 39, "preferred_handle = 0000000000000000"),
])
def test_bad_preferences_fall_back_to_the_last_runtime(xpywin, value, logged):
    facts, lines, _ = xpywin("scan", "--log", "--env", value, dll("python311"),
                             dll("python314"))
    assert (facts["chosen"], facts["cygwin"]) == ("python314.dll", "0")
    if logged:
        assert logged in lines, lines


def test_the_preferred_handle_of_the_forwarder_falls_back(xpywin):
    facts, _, _ = xpywin("scan", "--prefer", "python3.dll", dll("python311"), dll("python3"))
    assert facts == {"chosen": "python311.dll", "cygwin": "0"}


@pytest.mark.parametrize("loaded, library, mbcs, cygwin", [
    (["binding"], "python314.dll", "1 1", "0"),
    (["cygwin1", "binding-cygwin"], "libpython3.14.dll", "0 0", "1"),
])
def test_binding_the_stand_in_runtime(xpywin, loaded, library, mbcs, cygwin):
    facts, _, stderr = xpywin("bind", *[dll(name) for name in loaded])
    assert facts == {"rc": "0", "failed": "0", "library": library, "version": "3.14.0",
                     "api": "1013", "max_align": "8", "mbcs": mbcs, "cygwin": cygwin}
    assert "GetPtr() failed" not in stderr


def test_the_mbcs_codec_is_required_of_a_native_runtime(xpywin):
    # The Cygwin stand-in lacks it: without Cygwin loaded the binding fails on it.
    facts, _, stderr = xpywin("bind", dll("binding-cygwin"))
    assert (facts["rc"], facts["failed"]) == ("-1", "0")
    assert "GetUnicodeFunction() failed for: _AsMBCSString" in stderr


def test_binding_without_a_runtime_fails_quietly(xpywin):
    facts, _, stderr = xpywin("bind", dll("python3"))
    assert facts == {"rc": "-1", "failed": "1", "library": "none"}
    assert stderr == ""


# -- file operations over the stand-in runtime (Python 3: names are UTF-8)

@pytest.fixture
def files(xpywin, winehost, tmp_path):
    """Runs file operations (OP strings, "{t}" standing for the Windows name of the
    temporary tree) and returns [result of each]; `cwd` is a host folder."""
    tree = winehost.winpath(tmp_path)

    def run(*ops, cwd=None):
        ops = [op.replace("{t}", tree) for op in ops]
        facts, lines, _ = xpywin("files", dll("binding"), "--", *ops)
        assert [line.partition(" = ")[0] for line in lines] == ops, lines
        return [line.partition(" = ")[2] for line in lines]
    return run


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "Src").mkdir()
    (tmp_path / "Src" / "Mod.py").write_text("x = 1\n")
    (tmp_path / "Src" / "Mod.pyc").write_bytes(b"compiled")
    (tmp_path / "Src" / "A Rather Long Name.py").write_text("")
    (tmp_path / "Other.py").write_text("")
    os.link(tmp_path / "Src" / "Mod.py", tmp_path / "Src" / "Hard.py")
    return tmp_path


@pytest.mark.parametrize("name, key", [
    ("C:\\Src\\Mod.pyc", "c:\\src\\mod.py"),
    ("C:/Src/Mod.PYO", "c:/src/mod.py"),
    ("c:\\src\\mod.py", "c:\\src\\mod.py"),
    ("\\\\Server\\Share\\Dir\\X.py", "\\\\server\\share\\dir\\x.py"),
    ("//Server/Share/X.pyc", "//server/share/x.py"),
    ("\\\\?\\C:\\Long\\A.PY", "\\\\?\\c:\\long\\a.py"),
    ("\\\\?\\UNC\\Server\\Share\\B.py", "\\\\?\\unc\\server\\share\\b.py"),
    # In the C locale only A to Z are folded.
    ("C:\\\u00c4rger\\\u00dcber.py", "c:\\\u00c4rger\\\u00dcber.py"),
])
def test_canonical_keys_of_absolute_names(files, name, key):
    # Missing files: the key is the folded name itself.
    assert files("canon:" + name) == [key]


def test_canonical_keys_of_relative_names(files, winehost, tree):
    # The program runs in the host's working directory: the suite's root.
    root = winehost.winpath(ROOT).lower()
    assert files("canon:Rel\\Sub.PYC", "canon:.\\a\\..\\B.py", "canon:\\\\Short\\Share") == [
        root + "\\rel\\sub.py", root + "\\b.py",
        # Server and share alone are no absolute name: resolved, they stay as they are.
        "\\\\short\\share"]


def test_canonical_names_of_one_file_share_the_first(files, winehost, tree):
    first = winehost.winpath(tree / "Src" / "Mod.py").lower()
    assert files("canon:{t}\\Src\\Mod.py", "canon:{t}\\SRC\\MOD.PYC",
                 "canon:{t}\\Src\\Hard.py", "canon:{t}\\Other.py") == [
        first, first, first, winehost.winpath(tree / "Other.py").lower()]


def test_absolute_names(files, winehost, tree):
    here = winehost.winpath(ROOT)
    assert files("abs:", "abs:.", "abs:{t}\\src\\mod.py", "abs:{t}\\src\\missing.py",
                 "abs:{t}\\Src\\..\\Other.py") == [
        here, here, winehost.winpath(tree / "Src" / "Mod.py"),
        winehost.winpath(tree) + "\\src\\missing.py", winehost.winpath(tree / "Other.py")]


def test_names_of_one_file_share_a_unique_number(files, tree):
    found = files("fileno:{t}\\Src\\Mod.py", "fileno:{t}\\SRC\\mod.PY", "fileno:{t}\\Src\\Hard.py",
                  "fileno:{t}/Src/Mod.py", "fileno:{t}\\Other.py", "fileno:{t}\\Src",
                  "fileno:{t}\\Missing.py")
    assert len(set(found[:4])) == 1 and found[0] != "missing"
    assert found[4] not in ("missing", found[0]) and found[5] not in ("missing", found[0])
    assert found[6] == "missing"


@pytest.mark.parametrize("canonical, user, mod, same", [
    (True, "{t}\\Src\\Mod.py", "{t}\\src\\MOD.py", "1"),
    (True, "{t}\\Src\\Mod.py", "{t}\\Src\\Hard.py", "1"),
    (True, "{t}\\Src\\Mod.py", "{t}\\Other.py", "0"),
    (False, "{t}\\Src\\Mod.py", "{t}\\SRC\\mod.py", "1"),
    (False, "{t}\\Src\\Mod.pyc", "{t}\\src\\MOD.PY", "1"),
    (False, "{t}\\Src\\Mod.py", "{t}\\Other.py", "0"),
    # By names, two names of one file are not one file.
    (False, "{t}\\Src\\Mod.py", "{t}\\Src\\Hard.py", "0"),
    (False, "{t}\\Src\\Missing.pyc", "{t}\\Src\\missing.py", "0"),
])
def test_samefile(files, tree, canonical, user, mod, same):
    ops = ([] if canonical else ["nocanon"]) + ["same:%s|%s" % (user, mod)]
    assert files(*ops)[-1] == same


@pytest.mark.parametrize("canonical", [True, False])
def test_samefile_of_a_name_and_its_short_form(files, tree, canonical):
    [short] = files("samename:{t}\\Src\\A Rather Long Name.py")
    assert "~" in short and short == short.lower()
    ops = ([] if canonical else ["nocanon"]) + [
        "same:{t}\\Src\\A Rather Long Name.py|" + short.upper(),
        "same:{t}\\Src\\A Rather Long Name.py|{t}\\Src\\Mod.py"]
    assert files(*ops)[-2:] == ["1", "0"]


def test_the_short_name_of_a_missing_file(files, tree):
    assert files("samename:{t}\\Src\\Missing.py", "samename:{t}\\Src\\Missing.py") == [
        "none", "none"]


@pytest.mark.parametrize("op, result", [
    ("wide:32000", "32000"), ("wide:32001", "null"), ("wide:0", "0"),
    ("narrow:32000", "32000"), ("narrow:32001", "null"), ("narrow:0", "0"),
    # The heap form has no such limit.
    ("malloced:40000", "40000"),
])
def test_conversions_at_their_limits(files, op, result):
    assert files(op) == [result]


def test_the_tracer_clock_counts_milliseconds(xpywin):
    # The idle calls and their timeouts are measured in these ticks.
    facts, _, _ = xpywin("ticks")
    moved, measured = int(facts["moved"]), int(facts["measured"])
    assert facts["rate"] == "1000"
    assert 150 <= moved <= measured + 50, facts
