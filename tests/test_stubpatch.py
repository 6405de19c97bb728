"""The post-install tool, stubpatch, under wine: it writes the installation directory
from the registry into the debugger stub.  Its recording build writes each box to a
file."""
import ast
import shutil
import subprocess

import pytest

from test_launcher import PROGRAMS, RECORDING, SUFFIX
from winehost import read_boxes, registry_fixture

KEY = "Software\\ZkStubPatch\\Install"
ARG = KEY.replace("\\", "/")
FAILED, INCOMPLETE = "Zirk installation failed", "Zirk installation incomplete"
ADVICE = "  If you plan to use zirkdbstub, you will have to edit it manually to set kZirkHome"
MB_ICONERROR = 0x10
STUB = "import sys\nZIRKHOME = None\nif ZIRKHOME is None:\n    ZIRKHOME = sys.prefix\nOTHER = 1\n"


# The value under test, in either hive.
registry = registry_fixture(KEY, "ZIRKHOME")


@pytest.fixture
def stubpatch(winehost, registry, tmp_path):
    """Runs the recording build with `args` (and the keywords of WineHost.run);
    returns (exit code, boxes)."""
    counter = iter(range(1000))

    def run(*args, **kwargs):
        boxes = tmp_path / ("boxes%d.txt" % next(counter))
        # The program ends with 0 or -1 only: 1 is wine failing to start it.
        done = winehost.run(RECORDING / "stubpatch.exe", *args, env={"ZK_BOX_RECORD": winehost.winpath(boxes)},
                            started=lambda done: done.returncode != 1, **kwargs)
        return done.returncode, read_boxes(boxes)

    return run


def make_stub(folder, text=STUB, newline="\n"):
    folder.mkdir(parents=True, exist_ok=True)
    stub = folder / "zirkdbstub.py"
    stub.write_bytes(text.replace("\n", newline).encode("utf-8"))
    return stub


def patched(text, value):
    """The stub text with ZIRKHOME = None replaced, as read and written in text mode
    (CR LF read as LF, LF written as CR LF)."""
    line = 'ZIRKHOME = r"%s"' % value
    return text.replace("\r\n", "\n").replace("ZIRKHOME = None", line).replace("\n", "\r\n").encode("utf-8")


def failed(reason):
    return [(FAILED, FAILED + " because " + reason + SUFFIX, MB_ICONERROR, 0)]


@pytest.mark.parametrize("arg", [ARG, ARG + "/", KEY, "Software\\ZkStubPatch/Install"])
@pytest.mark.parametrize("hive", ["HKCU", "HKLM"])
def test_the_stub_gets_the_directory(stubpatch, registry, winehost, tmp_path, arg, hive):
    stub = make_stub(tmp_path / "inst")
    registry(hive, winehost.winpath(tmp_path / "inst"))
    assert stubpatch(arg) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


def test_the_current_users_value_comes_first(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "user")
    make_stub(tmp_path / "machine")
    registry("HKCU", winehost.winpath(tmp_path / "user"))
    registry("HKLM", winehost.winpath(tmp_path / "machine"))
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "user"))
    assert (tmp_path / "machine" / "zirkdbstub.py").read_text() == STUB


@pytest.mark.parametrize("text", [
    "ZIRKHOME = None\nx = 1\nZIRKHOME = None\n",
    "ZIRKHOME = None\n" * 1500,
    "# " + "p" * 200000 + "\nZIRKHOME = None\n" + "tail = 1\n" * 20000,
    "ZIRKHOME = None",
    "ZIRKHOME = None\n\x1a\nafter = 1\n",
    "a = 1\rZIRKHOME = None\r\nb = 2\n",
])
def test_every_occurrence_and_the_whole_file(stubpatch, registry, winehost, tmp_path, text):
    stub = make_stub(tmp_path / "inst", text)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(text, winehost.winpath(tmp_path / "inst"))


def test_windows_line_ends_stay(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst", newline="\r\n")
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


def test_a_trailing_backslash_leaves_the_line_not_the_path(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst")
    registry("HKCU", winehost.winpath(tmp_path / "inst") + "\\")
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


@pytest.mark.parametrize("text", [
    'ZIRKHOME = r"C:\\old"\n',
    "zirkhome = none\n",
])
def test_a_stub_patched_before_is_left_with_a_warning(stubpatch, registry, winehost, tmp_path, text):
    stub = make_stub(tmp_path / "inst", text)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    name = winehost.winpath(stub)
    assert stubpatch(ARG) == (0, [(INCOMPLETE, INCOMPLETE + " because could not replace string in contents of "
                                   + name + ADVICE + ".", MB_ICONERROR, 0)])
    assert stub.read_text() == text


def test_an_empty_stub_cannot_be_read(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst", "")
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    name = winehost.winpath(stub)
    assert stubpatch(ARG) == (0, [(INCOMPLETE, INCOMPLETE + " because could not read " + name + ADVICE + ".",
                                   MB_ICONERROR, 0)])


@pytest.mark.parametrize("case", ["no argument", "no value", "no stub", "stub is a folder", "other value name"])
def test_failures(stubpatch, registry, winehost, tmp_path, case):
    inst = tmp_path / "inst"
    inst.mkdir()
    args = [ARG]
    if case == "no argument":
        args = []
        expected = failed("post-installation executable was called without required argument")
    elif case in ("no value", "other value name"):
        if case == "other value name":
            winehost.reg_set("HKCU\\" + KEY, "ZIRKHOMES", winehost.winpath(inst))
        make_stub(inst)
        expected = failed("the " + KEY + "\\ZIRKHOME registry key could not be found")
    else:
        registry("HKCU", winehost.winpath(inst))
        if case == "stub is a folder":
            (inst / "zirkdbstub.py").mkdir()
        expected = failed("could not find " + winehost.winpath(inst / "zirkdbstub.py"))
    assert stubpatch(*args) == (255, expected)


# Values that a raw literal cannot spell; each names the stub's folder through a ".."
# after the hostile component, which Windows resolves by the name alone.
HOSTILE = [
    '\\x" + __import__("os").system("echo owned") + "\\..',
    '\\a"b\\..',
    "\\line\nbreak\\..",
    "\\cr\r\nimport os\\..",
    "\\tab\there\x1b\\..",
    "\\sub\\..\\",
    "\\sub\\..\\\\",
    "\\caf\u00e9 \u2603 \U0001F600",
    "\\sep\u2028\x85\\..",
]


@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_values_stay_one_string(stubpatch, registry, winehost, tmp_path, hostile):
    base = tmp_path / "inst"
    folder = base / "caf\u00e9 \u2603 \U0001F600" if "\u2603" in hostile else base
    stub = make_stub(folder)
    value = winehost.winpath(base) + hostile
    registry("HKCU", value)
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes().isascii()
    tree = ast.parse(stub.read_bytes())
    before = ast.parse(STUB)
    assert len(tree.body) == len(before.body)
    assigned = tree.body[1]
    assert isinstance(assigned, ast.Assign) and assigned.targets[0].id == "ZIRKHOME"
    assert ast.literal_eval(assigned.value) == (value[:-1] if value.endswith("\\") else value)
    for got, want in zip(tree.body[2:], before.body[2:]):
        assert ast.dump(got) == ast.dump(want)


NOT_A_DIRECTORY = "the " + KEY + "\\ZIRKHOME registry value is not a full directory name"


@pytest.mark.parametrize("kind, data", [
    ("REG_SZ", ""),
    ("REG_SZ", "inst"),
    ("REG_SZ", ".\\inst"),
    ("REG_SZ", "\\inst"),
    ("REG_SZ", "Z:inst"),
    ("REG_DWORD", "0x00410041"),
    ("REG_BINARY", "path"),
    ("REG_MULTI_SZ", "path"),
])
def test_a_value_that_is_no_full_directory_of_text_changes_nothing(stubpatch, registry, winehost, tmp_path,
                                                                     kind, data):
    # Each names, taken as it is, a stub the installer's working directory holds.
    cwd = tmp_path / "cwd"
    stubs = [make_stub(cwd), make_stub(cwd / "inst"), make_stub(tmp_path / "inst"), make_stub(tmp_path / "AA")]
    path = winehost.winpath(tmp_path / "inst")
    data = {"path": path.encode("utf-16-le").hex() if kind == "REG_BINARY" else path}.get(data, data)
    registry("HKCU", data, kind)
    registry("HKLM", path)
    assert stubpatch(ARG, cwd=cwd) == (255, failed(NOT_A_DIRECTORY))
    assert all(stub.read_text() == STUB for stub in stubs)


def test_an_expandable_string_is_text(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst")
    registry("HKCU", winehost.winpath(tmp_path / "inst"), "REG_EXPAND_SZ")
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


def test_a_long_value_is_read_whole_not_the_machines(stubpatch, registry, winehost, tmp_path):
    # Past 4096 bytes through "." components, which name the folder itself.
    stub, machine = make_stub(tmp_path / "inst"), make_stub(tmp_path / "machine")
    value = winehost.winpath(tmp_path / "inst") + "\\." * 1100
    registry("HKCU", value)
    registry("HKLM", winehost.winpath(tmp_path / "machine"))
    assert stubpatch(ARG) == (0, [])
    assert ast.literal_eval(stub.read_text().splitlines()[1].split(" = ", 1)[1]) == value
    assert machine.read_text() == STUB


def incomplete(reason):
    return [(INCOMPLETE, INCOMPLETE + " because " + reason + ADVICE + ".", MB_ICONERROR, 0)]


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name != "zirkdbstub.py")


BIG_STUB = "# " + "p" * 600000 + "\nZIRKHOME = None\n" + "tail = 1\n" * 50000


def test_a_write_that_fails_leaves_the_stub_whole(stubpatch, registry, winehost, tmp_path):
    # Writes past 1 MB fail, as on a disk that fills up while the new text is written.
    stub = make_stub(tmp_path / "inst", BIG_STUB)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    code, boxes = stubpatch(ARG, file_size_limit=1 << 20)
    assert (code, boxes) == (255, incomplete("could not write the new contents beside " + winehost.winpath(stub)))
    assert stub.read_text() == BIG_STUB
    assert leftovers(tmp_path / "inst") == []


def mount_refused():
    """Why a tmpfs cannot be mounted in a namespace of this test's own, or None."""
    if not shutil.which("unshare"):
        return "no unshare here"
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                           "mount -t tmpfs -o size=64k zk-probe /tmp"], capture_output=True, text=True)
    return None if done.returncode == 0 else "mounting a tmpfs is refused: " + done.stderr.strip()


FULL_DISK_SCRIPT = """
set -e
mount -t tmpfs -o size=$ZK_SIZE zk-full "$ZK_MOUNT"
mkdir "$ZK_MOUNT/inst"
cp "$ZK_STUB" "$ZK_MOUNT/inst/zirkdbstub.py"
"$ZK_WINE" reg add "HKCU\\\\$ZK_KEY" /v ZIRKHOME /t REG_SZ /d "$ZK_DIR" /f >/dev/null
set +e
"$ZK_WINE" "$ZK_PROGRAM" "$ZK_ARG"
echo $? > "$ZK_OUT/code"
cp "$ZK_MOUNT/inst/zirkdbstub.py" "$ZK_OUT/stub"
ls -A "$ZK_MOUNT/inst" > "$ZK_OUT/listing"
"$ZK_WINE" reg delete "HKCU\\\\$ZK_KEY" /f >/dev/null
"$ZK_WINESERVER" -w
"""


def test_a_full_disk_leaves_the_stub_whole(winehost, tmp_path):
    # The stub fills most of a small disk of its own, so the new text cannot fit beside
    # it.  Wine's server opens the files, so the whole run, server included, is in the
    # namespace that sees the disk; the session's server stops meanwhile, as both would
    # keep the prefix's registry.
    reason = mount_refused()
    if reason:
        pytest.skip(reason)
    mount, out = tmp_path / "disk", tmp_path / "out"
    mount.mkdir()
    out.mkdir()
    text = "# " + "p" * 700000 + "\nZIRKHOME = None\n" + "tail = 1\n" * 20000
    (tmp_path / "stub.py").write_text(text)
    env = dict(winehost.env, ZK_SIZE=str(1 << 20), ZK_MOUNT=str(mount), ZK_STUB=str(tmp_path / "stub.py"),
               ZK_KEY=KEY, ZK_DIR=winehost.winpath(mount / "inst"), ZK_PROGRAM=str(RECORDING / "stubpatch.exe"),
               ZK_ARG=ARG, ZK_OUT=str(out), ZK_BOX_RECORD=winehost.winpath(out / "boxes"),
               ZK_WINE=winehost.wine, ZK_WINESERVER=winehost.wineserver)
    winehost.stop()
    try:
        subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", FULL_DISK_SCRIPT],
                       env=env, check=True, timeout=300, capture_output=True)
    finally:
        winehost.start()
    stub = winehost.winpath(mount / "inst" / "zirkdbstub.py")
    assert (out / "code").read_text().strip() == "255"
    assert read_boxes(out / "boxes") == incomplete("could not write the new contents beside " + stub)
    assert (out / "stub").read_text() == text
    assert (out / "listing").read_text().split() == ["zirkdbstub.py"]


def test_a_read_only_stub_stays_and_the_failure_shows(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst")
    stub.chmod(0o444)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    try:
        code, boxes = stubpatch(ARG)
    finally:
        stub.chmod(0o644)
    assert (code, boxes) == (255, incomplete("could not overwrite " + winehost.winpath(stub)))
    assert stub.read_text() == STUB
    assert leftovers(tmp_path / "inst") == []


def test_a_linked_stub_is_replaced_not_its_target(stubpatch, registry, winehost, tmp_path):
    outside = tmp_path / "outside.py"
    outside.write_text(STUB)
    (tmp_path / "inst").mkdir()
    stub = tmp_path / "inst" / "zirkdbstub.py"
    stub.symlink_to(outside)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    assert stubpatch(ARG) == (0, [])
    assert outside.read_text() == STUB
    assert not stub.is_symlink() and stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


@pytest.mark.parametrize("text, expected", [
    ("ZIRKHOME = NoneType = 1\nZIRKHOME = None  # the home\n", 'ZIRKHOME = NoneType = 1\nLINE  # the home\n'),
    ('HELP = "set ZIRKHOME = None to reset"\nZIRKHOME = None\n', 'HELP = "set ZIRKHOME = None to reset"\nLINE\n'),
])
def test_only_the_assignment_line_changes(stubpatch, registry, winehost, tmp_path, text, expected):
    stub = make_stub(tmp_path / "inst", text)
    registry("HKCU", winehost.winpath(tmp_path / "inst"))
    assert stubpatch(ARG) == (0, [])
    line = 'ZIRKHOME = r"%s"' % winehost.winpath(tmp_path / "inst")
    assert stub.read_bytes() == expected.replace("LINE", line).replace("\n", "\r\n").encode()


@pytest.mark.parametrize("home, coding", [
    ("caf\u00e9", "latin-1"),
    ("\u0434\u043e\u043c", "utf-8"),
    ("\U0001F600 x", "cp1252"),
])
def test_a_non_ascii_directory_reads_back_under_the_stubs_coding(stubpatch, registry, winehost, tmp_path,
                                                                  home, coding):
    text = "# -*- coding: %s -*-\n%s" % (coding, STUB)
    stub = tmp_path / home / "zirkdbstub.py"
    stub.parent.mkdir()
    stub.write_bytes(text.encode(coding, "replace"))
    value = winehost.winpath(stub.parent)
    registry("HKCU", value)
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes().replace(b"\r\n", b"\n").startswith(text.encode(coding, "replace").split(b"ZIRKHOME")[0])
    namespace = {}
    exec(compile(stub.read_bytes(), "zirkdbstub.py", "exec"), namespace)
    assert namespace["ZIRKHOME"] == value


def test_a_lone_surrogate_is_kept(stubpatch, registry, winehost, tmp_path):
    # The registry holds 16-bit text, so a lone surrogate too; it names a folder of its
    # own (left by the ".."), and the stub must get that one, not another.
    stub = make_stub(tmp_path / "inst")
    value = winehost.winpath(tmp_path / "inst") + "\\\ud800x\\.."
    # A registry file is 16-bit text too.
    regfile = tmp_path / "value.reg"
    regfile.write_bytes(("\ufeffWindows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n"
                         '"ZIRKHOME"="%s"\r\n' % (KEY, value.replace("\\", "\\\\")))
                        .encode("utf-16-le", "surrogatepass"))
    winehost.reg("import", winehost.winpath(regfile))
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes().isascii()
    assigned = ast.parse(stub.read_bytes()).body[1]
    assert ast.literal_eval(assigned.value) == value


def test_the_real_box_shows_and_enter_closes_it(winedisplay):
    assert winedisplay.answer_box(FAILED, PROGRAMS / "stubpatch.exe", name="stubpatch") == 255
