"""The post-install tool, stubpatch, under wine: it writes the installation directory
from the registry into the debugger stub.  Its recording build writes each box to a
file."""
import ast
import shutil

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
    """Runs the recording build with `args`; returns (exit code, boxes)."""
    counter = iter(range(1000))

    def run(*args):
        boxes = tmp_path / ("boxes%d.txt" % next(counter))
        done = winehost.run(RECORDING / "stubpatch.exe", *args, env={"ZK_BOX_RECORD": winehost.winpath(boxes)})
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
    tree = ast.parse(stub.read_bytes().decode("utf-8"))
    before = ast.parse(STUB)
    assert len(tree.body) == len(before.body)
    assigned = tree.body[1]
    assert isinstance(assigned, ast.Assign) and assigned.targets[0].id == "ZIRKHOME"
    assert ast.literal_eval(assigned.value) == (value[:-1] if value.endswith("\\") else value)
    for got, want in zip(tree.body[2:], before.body[2:]):
        assert ast.dump(got) == ast.dump(want)


@pytest.mark.parametrize("kind, data", [
    ("REG_SZ", "C:\\" + "x" * 2045),
    ("REG_DWORD", "0x00410041"),
])
def test_registry_values_it_cannot_use(stubpatch, registry, tmp_path, kind, data):
    registry("HKCU", data, kind)
    code, boxes = stubpatch(ARG)
    assert code == 255
    if kind == "REG_SZ":
        assert boxes == failed("the " + KEY + "\\ZIRKHOME registry key could not be found")
    else:
        assert boxes == failed("could not find AA\\zirkdbstub.py")


def test_a_binary_value_without_nul(stubpatch, registry, winehost, tmp_path):
    stub = make_stub(tmp_path / "inst")
    registry("HKCU", winehost.winpath(tmp_path / "inst").encode("utf-16-le").hex(), "REG_BINARY")
    assert stubpatch(ARG) == (0, [])
    assert stub.read_bytes() == patched(STUB, winehost.winpath(tmp_path / "inst"))


def test_the_real_box_shows_and_enter_closes_it(winedisplay):
    assert winedisplay.answer_box(FAILED, PROGRAMS / "stubpatch.exe", name="stubpatch") == 255
