"""The tracer runtime's Windows part under wine: which loaded module the binding takes
for the Python runtime, and the binding over a stand-in runtime.

tests/win/xpy/xpywin.exe loads the stand-in libraries named on its command line, in
that order, and prints what the scan or the binding found; its last line says whether
the program itself met a failure, and joins the suite's summary.
"""
import pytest

from winehost import WIN_BUILD, windows_build_missing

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
    done = winehost.run(PROGRAM, command, *args, env=env)
    lines = done.stdout.decode("utf-8").splitlines()
    assert lines and lines[-1] == "xpywin %s: ok" % command, (lines, done.stderr)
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
