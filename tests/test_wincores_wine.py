"""The Windows operations of winextras and statprobe's Windows file status and listing,
run for real under wine by the test program tests/win/wincores_probe.cpp, against what
the Linux side sees of the same files."""
import os
import re
import struct

import pytest

from winehost import WIN_BUILD

PROBE = WIN_BUILD / "tests" / "wincores_probe.exe"
READ_ONLY_FILE, FILE, DIRECTORY = 0o100444, 0o100666, 0o40777
REPARSE_POINT = 0x400
AFTER_2038 = 2240611200.25  # 2041-01-01, past the 32-bit wrap


def probe(winehost, *args, cwd=None, env=None, code=0):
    # Every way the probe ends with 1 prints first.
    done = winehost.run(PROBE, *args, cwd=cwd, env=env,
                        started=lambda done: done.returncode != 1 or done.stdout)
    assert done.returncode == code, (done.returncode, done.stdout, done.stderr)
    return done.stdout.decode("utf-8").splitlines()


# -- statprobe: file status


@pytest.mark.parametrize("kind, mode", [
    ("file", FILE), ("read-only", READ_ONLY_FILE), ("dir", DIRECTORY),
    ("after-2038", FILE), ("over-4-GiB", FILE),
])
def test_status_matches_the_linux_side(winehost, tmp_path, kind, mode):
    path = tmp_path / "ä€𝄞"
    if kind == "dir":
        path.mkdir()
    else:
        path.write_bytes(b"twelve bytes")
    if kind == "read-only":
        path.chmod(0o444)
    elif kind == "after-2038":
        os.utime(path, (AFTER_2038, AFTER_2038))
    elif kind == "over-4-GiB":
        os.truncate(path, 5 << 30)  # sparse: the size's high word is 1
    [line] = probe(winehost, "stat", winehost.winpath(path))
    got_mode, size, mtime = line.split()
    st = os.stat(path)
    assert int(got_mode, 8) == mode
    if kind != "dir":
        assert int(size) == st.st_size
    assert float(mtime) == pytest.approx(st.st_mtime_ns / 1e9, abs=1e-6)


def test_a_missing_name_has_no_status(winehost, tmp_path):
    assert probe(winehost, "stat", winehost.winpath(tmp_path / "absent")) == ["missing"]


# -- statprobe: listing


def listing(winehost, top):
    """{(kind, relative name): attributes} of the probe's recursive listing of `top`."""
    lines = probe(winehost, "list", winehost.winpath(top))
    assert lines[-1] == "end 0"
    prefix = winehost.winpath(top) + "\\"
    found = {}
    for line in lines[:-1]:
        kind, attributes, name = line.split(" ", 2)
        assert name.startswith(prefix)
        found[kind, name[len(prefix):].replace("\\", "/")] = int(attributes, 16)
    return found


def walked(top):
    """The same listing from os.walk, which lists links to directories among the
    directories and does not enter them."""
    found = set()
    for folder, dirs, files in os.walk(top):
        rel = os.path.relpath(folder, top)
        for kind, names in (("dir", dirs), ("file", files)):
            found |= {(kind, os.path.normpath(os.path.join(rel, n))) for n in names}
    return found


def test_listing_matches_os_walk_and_stops_at_links(winehost, tmp_path):
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "a" / "f.txt").write_text("f")
    (top / "a" / "b" / "ä€𝄞.txt").write_text("g")
    (top / "empty").mkdir()
    (top / "a" / "up").symlink_to(top, target_is_directory=True)  # a cycle
    (top / "a" / "b" / "self").symlink_to(top / "a" / "b")
    found = listing(winehost, top)
    assert set(found) == walked(top)
    links = {name for (kind, name), attributes in found.items() if attributes & REPARSE_POINT}
    assert links == {"a/up", "a/b/self"}


def test_listing_an_empty_directory(winehost, tmp_path):
    assert probe(winehost, "list", winehost.winpath(tmp_path)) == ["end 0"]


def test_listing_a_missing_directory_gives_the_error(winehost, tmp_path):
    [line] = probe(winehost, "list", winehost.winpath(tmp_path / "absent"))
    assert line == "end 3"  # ERROR_PATH_NOT_FOUND


# -- winextras: environment


@pytest.mark.parametrize("value, first", [
    ("v" * 300, "needed 301 error 0"),
    ("", "needed 0 error 0"),
    (None, "needed 0 error 203"),  # ERROR_ENVVAR_NOT_FOUND
])
def test_environment_variable_and_block(winehost, value, first):
    env = {} if value is None else {"ZK_PROBE_VALUE": value}
    lines = probe(winehost, "env", "ZK_PROBE_VALUE", env=env)
    assert lines[:3] == [first, "length %d" % len(value or ""), "value " + (value or "")]
    block = dict(item.split(" ") for item in re.findall(r"[a-z-]+ \d+", lines[3]))
    assert int(block["entries"]) > 0
    assert block["empty"] == "0" and block["ends-with-nul"] == "1"
    assert block["has-name"] == ("0" if value is None else "1")


# -- winextras: shell folders, drives, volumes, the IP tables


@pytest.mark.parametrize("csidl", [0x801A, 0x801C, 0x8005])  # with CSIDL_FLAG_CREATE
def test_shell_folder_with_create_exists(winehost, csidl):
    lines = probe(winehost, "folder", hex(csidl))
    assert lines[0].startswith("path C:\\") and lines[1:] == ["is-dir 1"]


def test_an_unknown_shell_folder_gives_a_failing_hresult(winehost):
    [line] = probe(winehost, "folder", "0xff")
    assert line.startswith("hresult -")


def test_drives_and_their_volumes(winehost):
    lines = probe(winehost, "drives")
    drives = {}
    for line in lines[1:]:
        words = line.split()
        drives[words[1]] = dict(zip(words[2::2], words[3::2]))
    assert lines[0] == "length %d" % sum(len(root) + 1 for root in drives)
    for root in ("C:\\", "Z:\\"):
        assert drives[root] == {"type": "3", "volume": "1", "maxlen": "255", "fs": "NTFS"}


def test_both_ip_tables_answer(winehost):
    lines = probe(winehost, "tables")
    heads = [line for line in lines if "table" in line]
    assert len(heads) == 2
    for head in heads:
        fields = dict(zip(head.split()[1::2], head.split()[2::2]))
        assert fields["first"] == "122"  # ERROR_INSUFFICIENT_BUFFER, with the size needed
        assert fields["second"] == "0" and int(fields["rows"]) >= 1 and fields["fits"] == "1"
    assert "if type 24" in lines  # the software loopback interface
    assert "ip 127.0.0.1" in lines


# -- winextras: the recycle bin


def test_a_non_ascii_file_goes_to_the_bin_by_a_relative_name(winehost, tmp_path):
    # The bin of a desktop whose home is `data`; wine deletes for good where it has none.
    work, data = tmp_path / "work", tmp_path / "data"
    bin_files = data / ".local" / "share" / "Trash" / "files"
    work.mkdir()
    bin_files.mkdir(parents=True)
    (bin_files.parent / "info").mkdir()
    name = "été 𝄞.txt"
    (work / name).write_text("keep me")
    assert probe(winehost, "trash", name, cwd=work, env={"HOME": str(data)}) == [
        "result 0"]
    assert not (work / name).exists()
    assert [p.read_text() for p in bin_files.iterdir()] == ["keep me"]


# -- winextras: crash dumps

EXCEPTION_STREAM = 6
ACCESS_VIOLATION = 0xC0000005


def exception_stream(dump):
    """(thread id, exception code) of a minidump's exception stream."""
    signature, _version, count, directory = struct.unpack_from("<4sIII", dump)
    assert signature == b"MDMP"
    for i in range(count):
        kind, _size, rva = struct.unpack_from("<III", dump, directory + 12 * i)
        if kind == EXCEPTION_STREAM:
            thread, _align, code = struct.unpack_from("<III", dump, rva)
            return thread, code
    raise AssertionError("no exception stream")


@pytest.mark.parametrize("kind, dumped", [("av", True), ("two", True), ("unlisted", False)])
def test_a_fatal_exception_leaves_one_dump(winehost, tmp_path, kind, dumped):
    lines = probe(winehost, "dump", winehost.winpath(tmp_path), kind, code=3)
    pid, main_thread = map(int, lines[0].split())
    faulting = {main_thread} if kind == "av" else set()
    if kind == "two":
        faulting = set(map(int, lines[1].split()[1:]))
    files = sorted(os.listdir(tmp_path))
    if not dumped:
        assert files == []
        return
    [name] = files
    assert re.fullmatch(r"zirk-crash-%d-\d{8}-\d{6}-\d{3}\.dmp" % pid, name)
    thread, code = exception_stream((tmp_path / name).read_bytes())
    assert code == ACCESS_VIOLATION and thread in faulting


@pytest.mark.parametrize("directory", ["dumps", ".\\dumps\\", "sub\\..\\dumps"])
def test_a_relative_dump_directory_is_the_one_at_enabling(winehost, tmp_path, directory):
    # The probe moves to another working directory before the crash.
    (tmp_path / "dumps").mkdir()
    lines = probe(winehost, "dump", directory, "moved", cwd=tmp_path, code=3)
    pid = int(lines[0].split()[0])
    [name] = os.listdir(tmp_path / "dumps")
    assert re.fullmatch(r"zirk-crash-%d-\d{8}-\d{6}-\d{3}\.dmp" % pid, name)


def test_a_dump_directory_too_long_once_resolved_is_refused(winehost, tmp_path):
    lines = probe(winehost, "dump", "d" * 250, "av", cwd=tmp_path, code=1)
    assert lines == ["no dump writer"]
