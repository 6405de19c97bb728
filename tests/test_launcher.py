"""The launcher, zirk-tyro (GUI) and console_zirk-tyro, under wine.

Its recording builds write each error box to a file; the stand-in runtime library
(fakepython) writes the Python home, its own file and the argument vector it was given.
"""
import pathlib
import shutil

import pytest

from winehost import WIN_BUILD, read_boxes, registry_fixture

PROGRAMS = WIN_BUILD / "launcher"
RECORDING = PROGRAMS / "recording"
FAKEPY = WIN_BUILD / "fakepython"
RUNTIME_DIR = "bin\\__os__\\win32\\runtime-python3.14"
KEY = "SOFTWARE\\QUENSEL\\ZIRKTYRO\\12\\INSTALL"
TITLE = "Zirk could not start"
SUFFIX = ".  Please report this error to support@quensel.example."
MB_ICONERROR = 0x10
GUI, CONSOLE = "zirk-tyro.exe", "console_zirk-tyro.exe"
EXPORTS = ["Py_IgnoreEnvironmentFlag", "Py_OptimizeFlag", "Py_NoSiteFlag", "Py_NoUserSiteDirectory",
           "Py_Main", "Py_SetPythonHome"]
USER_ARGS = ["with space", 'a "quoted" one', "\u00fcn\u00efc\u00f8d\u00e9 \u2603 \U0001F600"]


def make_install(root, license=True, script=True, runtime="full"):
    """An installation folder: the marker, the bootstrap script (or a folder of that
    name, script="dir") and a stand-in runtime library (a fakepython variant or None)."""
    root.mkdir(parents=True, exist_ok=True)
    if license:
        (root / "LICENSE.txt").write_text("licence")
    if script == "dir":
        (root / "bootstrap" / "zirk.py").mkdir(parents=True)
    elif script:
        (root / "bootstrap").mkdir(exist_ok=True)
        (root / "bootstrap" / "zirk.py").write_text("")
    if runtime:
        plant(root / pathlib.Path(*RUNTIME_DIR.split("\\")), runtime)
    return root


def plant(folder, variant="full"):
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(FAKEPY / variant / "Python314.dll", folder)


class Launch:
    """What one run of the launcher did."""

    def __init__(self, done, record, boxes):
        self.code = done.returncode
        self.stdout = done.stdout.decode("utf-8", "replace")
        self.stderr = done.stderr.decode("utf-8", "replace")
        self.ran = record.exists()
        lines = record.read_text(encoding="utf-8").splitlines() if self.ran else []
        self.home = next((l[5:] for l in lines if l.startswith("home=")), None)
        self.dll = next((l[4:] for l in lines if l.startswith("dll=")), None)
        self.loaded = next((l[7:] for l in lines if l.startswith("loaded=")), None)
        self.argv = [l[5:] for l in lines if l.startswith("argv=")]
        self.boxes = read_boxes(boxes)

    @property
    def install_dir(self):
        return self.argv[5] if self.ran else None

    def __repr__(self):
        return "<Launch code=%r ran=%r boxes=%r stderr=%r>" % (self.code, self.ran, self.boxes, self.stderr[-400:])


# The value under test, in either hive.
registry = registry_fixture(KEY, "ZIRKHOME")


@pytest.fixture
def launch(winehost, registry, tmp_path):
    """Runs a recording build of the launcher copied to `exe` (a host path, or a Windows
    name on a mapped drive with `host` its host path, or a program that starts the one
    copied to `copy_to`); returns its Launch."""
    counter = iter(range(1000))

    def run(exe, *args, program=GUI, status=0, host=None, cwd=None, env=None, build=RECORDING, copy_to=None):
        # `copy_to`: the program is copied there, and `exe` (another program that starts
        # it) runs as it is.
        target = copy_to or host or exe
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(build / program, target)
        n = next(counter)
        record, boxes = tmp_path / ("record%d.txt" % n), tmp_path / ("boxes%d.txt" % n)
        extra = {"ZK_FAKEPY_RECORD": winehost.winpath(record), "ZK_FAKEPY_STATUS": str(status),
                 "ZK_BOX_RECORD": winehost.winpath(boxes)}
        extra.update(env or {})
        # Every run of the launcher's code leaves a record or a box.
        done = winehost.run(exe if host or copy_to else target, *args, env=extra, cwd=cwd,
                            started=lambda done: done.returncode != 1 or record.exists() or boxes.exists())
        return Launch(done, record, boxes)

    return run


def expected_argv(program, exe_name, dir, user_args):
    script = dir + ("" if dir.endswith(("\\", "/")) else "\\") + "bootstrap\\zirk.py"
    verbose = ["--verbose"] if program == CONSOLE else []
    return [exe_name, "-OSEs", script, "--utf8-args", "--use-zirkhome", dir, *verbose, *user_args]


# -- finding the installation


@pytest.mark.parametrize("below, hkcu, hklm, found", [
    ("complete", None, None, "below"),
    ("complete", "other", "other", "below"),
    ("no licence", "other", None, "other"),
    ("no script", None, "other", "other"),
    ("script is a folder", "other", None, "other"),
    ("no licence", "other", "third", "other"),
    ("no licence", None, "third", "third"),
    ("no licence", "bare", None, "bare"),
])
def test_install_dir_two_levels_up_else_hkcu_then_hklm(launch, registry, winehost, tmp_path,
                                                       below, hkcu, hklm, found):
    kinds = {"complete": {}, "no licence": {"license": False}, "no script": {"script": False},
             "script is a folder": {"script": "dir"}}
    dirs = {"below": make_install(tmp_path / "below", **kinds[below]),
            "other": make_install(tmp_path / "other"),
            "third": make_install(tmp_path / "third"),
            "bare": make_install(tmp_path / "bare", license=False)}
    if hkcu:
        registry("HKCU", winehost.winpath(dirs[hkcu]))
    if hklm:
        registry("HKLM", winehost.winpath(dirs[hklm]))
    run = launch(dirs["below"] / "bin" / GUI)
    assert run.boxes == []
    assert run.install_dir == winehost.winpath(dirs[found])


@pytest.mark.parametrize("suffix, kept", [("", ""), ("\\", ""), ("\\\\", "\\")])
def test_a_registry_value_loses_one_trailing_backslash(launch, registry, winehost, tmp_path, suffix, kept):
    inst = make_install(tmp_path / "inst")
    registry("HKCU", winehost.winpath(inst) + suffix)
    run = launch(tmp_path / "elsewhere" / "bin" / CONSOLE, program=CONSOLE)
    dir = winehost.winpath(inst) + kept
    assert run.boxes == []
    assert run.argv == expected_argv(CONSOLE, run.argv[0], dir, [])
    assert run.home == dir + ("" if kept else "\\") + RUNTIME_DIR


def test_a_launcher_in_a_drive_root_asks_the_registry(launch, registry, winehost, tmp_path):
    drive_root = make_install(tmp_path / "drive")
    inst = make_install(tmp_path / "inst")
    drive = winehost.drive("q", drive_root)
    registry("HKCU", winehost.winpath(inst))
    run = launch(drive + "\\" + GUI, host=drive_root / GUI)
    assert run.install_dir == winehost.winpath(inst)


def test_one_level_below_a_drive_root_gives_the_bare_drive(launch, winehost, tmp_path):
    drive = winehost.drive("q", make_install(tmp_path / "drive"))
    run = launch(drive + "\\bin\\" + GUI, "x", host=tmp_path / "drive" / "bin" / GUI)
    assert run.boxes == []
    assert run.argv == expected_argv(GUI, run.argv[0], "Q:", ["x"])
    assert run.argv[2] == "Q:\\bootstrap\\zirk.py"
    assert run.home == "Q:\\" + RUNTIME_DIR
    assert run.dll == "Q:\\" + RUNTIME_DIR + "\\Python314.dll"


# -- the argument vector and the runtime's home


@pytest.mark.parametrize("program, user_args, entries", [
    (GUI, USER_ARGS, 9),
    (CONSOLE, USER_ARGS, 10),
    (GUI, [], 6),
    (CONSOLE, [], 7),
    (GUI, ["", "tail\\", "two words\\", "-OSEs", "--verbose"], 11),
    (CONSOLE, ["arg%d" % i for i in range(60)], 67),
])
def test_the_runtime_gets_its_options_then_the_user_arguments(launch, winehost, tmp_path, program,
                                                              user_args, entries):
    inst = make_install(tmp_path / "inst")
    run = launch(inst / "bin" / program, *user_args, program=program)
    dir = winehost.winpath(inst)
    assert len(run.argv) == entries
    assert run.argv == expected_argv(program, winehost.winpath(inst / "bin" / program), dir, user_args)
    assert run.home == dir + "\\" + RUNTIME_DIR
    assert run.dll == dir + "\\" + RUNTIME_DIR + "\\Python314.dll"


# -- exit codes


@pytest.mark.parametrize("program, status, code", [
    (GUI, 0, 0), (GUI, 7, 7), (GUI, 1, 1), (GUI, -1, 255),
    (CONSOLE, 0, 0), (CONSOLE, 7, 0), (CONSOLE, -1, 0),
])
def test_exit_code_after_the_runtime(launch, tmp_path, program, status, code):
    run = launch(make_install(tmp_path / "inst") / "bin" / program, program=program, status=status)
    assert run.ran and run.code == code


# -- failures: one box each, the error icon and no owner, -1 (GUI) or 0 (console)


def failure_text(reason):
    return TITLE + " because " + reason + SUFFIX


REGISTRY_REASON = ("the " + KEY + "\\ZIRKHOME registry key could not be found.  You may have uninstalled"
                   " this version while it was running.  Check the version and reinstall it if correct,"
                   " or update your shortcuts")


@pytest.mark.parametrize("case", ["nowhere", "no script", "script is a folder", "no runtime",
                                  *["no " + e for e in EXPORTS]])
@pytest.mark.parametrize("program", [GUI, CONSOLE])
def test_every_failure_shows_one_box(launch, registry, winehost, tmp_path, case, program):
    inst = tmp_path / "inst"
    if case == "nowhere":
        make_install(inst, license=False)
        reason = REGISTRY_REASON
    elif case in ("no script", "script is a folder"):
        make_install(inst, script=False if case == "no script" else "dir")
        registry("HKCU", winehost.winpath(inst))
        reason = "the zirk.py file is missing"
    elif case == "no runtime":
        make_install(inst, runtime=None)
        reason = "cannot find Python314.dll in %s\\%s" % (winehost.winpath(inst), RUNTIME_DIR)
    else:
        export = case[3:]
        make_install(inst, runtime="no-" + export)
        reason = "cannot find %s in Python314.dll" % export
    run = launch(inst / "bin" / program, "arg", program=program, status=5)
    assert run.boxes == [(TITLE, failure_text(reason), MB_ICONERROR, 0)]
    assert not run.ran
    assert run.code == (255 if program == GUI else 0)


def test_a_runtime_library_outside_the_installation_is_never_loaded(launch, winehost, tmp_path):
    inst = make_install(tmp_path / "inst", runtime=None)
    cwd, on_path = tmp_path / "cwd", tmp_path / "onpath"
    for folder in (cwd, on_path, inst / "bin", inst):
        plant(folder)
    run = launch(inst / "bin" / GUI, cwd=cwd, env={"WINEPATH": winehost.winpath(on_path)})
    reason = "cannot find Python314.dll in %s\\%s" % (winehost.winpath(inst), RUNTIME_DIR)
    assert run.boxes == [(TITLE, failure_text(reason), MB_ICONERROR, 0)]
    assert not run.ran and run.code == 255


def test_a_relative_installation_loads_no_runtime(launch, registry, winehost, tmp_path):
    # A registry value can name a folder relative to the working directory, which is
    # no place to load a library from.
    make_install(tmp_path / "inst")
    registry("HKCU", "inst")
    run = launch(tmp_path / "elsewhere" / "bin" / GUI, cwd=tmp_path)
    reason = "cannot find Python314.dll in inst\\" + RUNTIME_DIR
    assert run.boxes == [(TITLE, failure_text(reason), MB_ICONERROR, 0)]
    assert not run.ran and run.code == 255


def test_the_installations_runtime_wins_over_planted_ones(launch, winehost, tmp_path):
    inst = make_install(tmp_path / "inst")
    cwd, on_path = tmp_path / "cwd", tmp_path / "onpath"
    for folder in (cwd, on_path, inst / "bin"):
        plant(folder, "no-Py_Main")
    run = launch(inst / "bin" / GUI, cwd=cwd, env={"WINEPATH": winehost.winpath(on_path)})
    assert run.boxes == [] and run.dll == winehost.winpath(inst) + "\\" + RUNTIME_DIR + "\\Python314.dll"


# -- registry values the launcher must not trust


def utf16_hex(text, nul=True):
    return (text + ("\0" if nul else "")).encode("utf-16-le").hex()


@pytest.mark.parametrize("kind, data, outcome", [
    ("REG_BINARY", "path without NUL", "found"),
    ("REG_BINARY", "path, odd byte", "found"),
    ("REG_EXPAND_SZ", "path", "found"),
    ("REG_SZ", "2047 characters", "script missing"),
    ("REG_SZ", "2048 characters", "script missing"),
    ("REG_SZ", "path, past 4096 bytes", "found"),
    ("REG_BINARY", "4096 bytes without NUL", "script missing"),
    ("REG_BINARY", "4097 bytes", "script missing"),
    ("REG_DWORD", "0x00410041", "script missing"),
    ("REG_MULTI_SZ", "path then more", "found"),
])
def test_registry_values_are_read_within_what_the_registry_returned(launch, registry, winehost, tmp_path,
                                                                     kind, data, outcome):
    inst = make_install(tmp_path / "inst")
    path = winehost.winpath(inst)
    # The machine's value is never taken for the user's, however long that is.
    registry("HKLM", winehost.winpath(make_install(tmp_path / "machine")))
    values = {
        "path without NUL": utf16_hex(path, nul=False),
        "path, odd byte": utf16_hex(path, nul=False) + "5c",
        "path": path,
        "path, past 4096 bytes": path + "\\." * 1100,
        "2047 characters": "C:\\" + "x" * 2044,
        "2048 characters": "C:\\" + "x" * 2045,
        "4096 bytes without NUL": utf16_hex("C:\\" + "y" * 2045, nul=False),
        "4097 bytes": utf16_hex("C:\\" + "y" * 2045, nul=False) + "00",
        "0x00410041": "0x00410041",
        "path then more": path + "\\0C:\\elsewhere",
    }
    registry("HKCU", values[data], kind)
    run = launch(tmp_path / "elsewhere" / "bin" / GUI)
    if outcome == "found":
        whole = values[data] if data == "path, past 4096 bytes" else path
        assert run.boxes == [] and run.install_dir == whole
    else:
        reason = REGISTRY_REASON if outcome == "no value" else "the zirk.py file is missing"
        assert run.boxes == [(TITLE, failure_text(reason), MB_ICONERROR, 0)]


# -- the console build's trace


def test_the_console_build_traces_its_steps(launch, winehost, tmp_path):
    inst = make_install(tmp_path / "inst")
    dir = winehost.winpath(inst)
    run = launch(inst / "bin" / CONSOLE, "u", program=CONSOLE)
    exe = winehost.winpath(inst / "bin" / CONSOLE)
    assert run.stdout.splitlines() == [
        "ZIRKHOME IS " + dir,
        "script_name = " + dir + "\\bootstrap\\zirk.py",
        "__argc = 2",
        "argc = 8",
        *("argv[%d] = %s" % (i, a) for i, a in enumerate(expected_argv(CONSOLE, exe, dir, ["u"]))),
        "Set python home to " + dir + "\\" + RUNTIME_DIR,
    ]


def test_the_console_build_traces_the_box(launch, winehost, tmp_path):
    inst = make_install(tmp_path / "inst", runtime="no-Py_Main")
    run = launch(inst / "bin" / CONSOLE, program=CONSOLE)
    assert run.stdout.endswith("Displaying MessageBox: %s -- %s"
                               % (TITLE, failure_text("cannot find Py_Main in Python314.dll")))


def test_the_gui_build_traces_nothing(launch, tmp_path):
    inst = make_install(tmp_path / "inst", runtime="no-Py_Main")
    assert launch(inst / "bin" / GUI).stdout == ""


# -- the real box under an X server


@pytest.mark.parametrize("program, code", [(GUI, 255), (CONSOLE, 0)])
def test_the_real_box_shows_and_enter_closes_it(winedisplay, tmp_path, program, code):
    inst = make_install(tmp_path / "inst", license=False)
    shutil.copy(PROGRAMS / program, inst / "bin")
    assert winedisplay.answer_box(TITLE, inst / "bin" / program, name=program[:-4]) == code


# -- what the runtime imports, and from where


def plant_dependency(folder):
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(FAKEPY / "fakedep" / "fakedep.dll", folder)


@pytest.mark.parametrize("where", ["beside the program", "working directory", "on PATH", "runtime folder"])
def test_the_runtimes_imports_come_from_its_own_folder_only(launch, registry, winehost, tmp_path, where):
    # A copy of the launcher far from the installation (a downloads folder) finds it
    # through the registry; a library the runtime needs is planted in one place.
    inst = make_install(tmp_path / "inst", runtime="dep")
    registry("HKCU", winehost.winpath(inst))
    exe_dir, cwd, on_path = tmp_path / "downloads" / "bin", tmp_path / "cwd", tmp_path / "onpath"
    cwd.mkdir()
    plant_dependency({"beside the program": exe_dir, "working directory": cwd, "on PATH": on_path,
                      "runtime folder": inst / pathlib.Path(*RUNTIME_DIR.split("\\"))}[where])
    run = launch(exe_dir / GUI, cwd=cwd, env={"WINEPATH": winehost.winpath(on_path)})
    if where == "runtime folder":
        assert run.boxes == [] and run.ran
    else:
        reason = "cannot find Python314.dll in %s\\%s" % (winehost.winpath(inst), RUNTIME_DIR)
        assert run.boxes == [(TITLE, failure_text(reason), MB_ICONERROR, 0)]
        assert not run.ran and run.code == 255


@pytest.mark.parametrize("where", ["beside the program", "working directory", "on PATH"])
def test_a_library_loaded_by_name_later_comes_from_the_system_only(launch, winehost, tmp_path, where):
    inst = make_install(tmp_path / "inst")
    cwd, on_path = tmp_path / "cwd", tmp_path / "onpath"
    cwd.mkdir()
    plant_dependency({"beside the program": inst / "bin", "working directory": cwd, "on PATH": on_path}[where])
    run = launch(inst / "bin" / GUI, cwd=cwd,
                 env={"WINEPATH": winehost.winpath(on_path), "ZK_FAKEPY_LOAD": "fakedep.dll"})
    assert run.ran and run.loaded == ""


def test_a_system_library_loaded_by_name_later_is_found(launch, tmp_path):
    run = launch(make_install(tmp_path / "inst") / "bin" / GUI, env={"ZK_FAKEPY_LOAD": "dbghelp.dll"})
    assert run.loaded.lower().endswith("\\system32\\dbghelp.dll")


# -- command lines the C runtime splits otherwise than the shell


RAWCMD = WIN_BUILD / "tests" / "rawcmd.exe"


@pytest.mark.parametrize("tail, user_args", [
    # A doubled quote inside quotes is one quote that ends the quoting (the C runtime:
    # one quote, still quoting), so the rest up to the next quote belongs to it.
    (' "a""b" c', ['a"b c']),
    # The program's name ends at its closing quote; what follows starts the next one.
    ("x y", ["x", "y"]),
    (' "a\\"b" \\\\"c d"', ['a"b', "\\c d"]),
    (' a\\\\\\"b', ['a\\"b']),
    ("", []),
])
@pytest.mark.parametrize("program", [GUI, CONSOLE])
def test_the_argument_vector_is_the_shells_split(launch, winehost, tmp_path, tail, user_args, program):
    inst = make_install(tmp_path / "inst")
    exe = inst / "bin" / program
    line = '"%s"%s' % (winehost.winpath(exe), tail)
    run = launch(RAWCMD, winehost.winpath(exe), host=None, program=program, copy_to=exe,
                 env={"ZK_RAW_COMMAND_LINE": line})
    assert run.boxes == []
    assert run.argv == expected_argv(program, winehost.winpath(exe), winehost.winpath(inst), user_args)
