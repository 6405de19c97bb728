"""zirkutils.winextras's Python layer, over a scripted stand-in for its Windows calls
(tests/ext/_winextras_fake.cpp): argument formats, messages, text conversion, the
buffer sizing rules and the shapes of the results."""
import struct

import pytest

import _winextras_fake as winextras

fake = winextras.fake

CONSTANTS = [
    ("CSIDL_APPDATA", 26), ("CSIDL_LOCAL_APPDATA", 28), ("MIB_IF_TYPE_OTHER", 1),
    ("MIB_IF_TYPE_ETHERNET", 6), ("MIB_IF_TYPE_TOKENRING", 9), ("MIB_IF_TYPE_FDDI", 15),
    ("MIB_IF_TYPE_PPP", 23), ("MIB_IF_TYPE_LOOPBACK", 24), ("MIB_IF_TYPE_SLIP", 28),
    ("MIB_IPADDR_PRIMARY", 1), ("MIB_IPADDR_DYNAMIC", 4), ("MIB_IPADDR_DISCONNECTED", 8),
    ("MIB_IPADDR_DELETED", 64), ("MIB_IPADDR_TRANSIENT", 128),
]
FUNCTIONS = [
    "ShellExecute", "GetUserName", "GetFGLockTimeout", "SetFGLockTimeout", "IsNT",
    "GetSystemDirectory", "GetWindowsDirectory", "SHGetFolderPath", "GetLogicalDriveStrings",
    "GetDriveType", "GetVolumeInformation", "GetMemorySize", "GetIfTable", "GetIpAddrTable",
    "GetEnvironmentVariable", "GetEnvironmentStrings", "DebugBreak", "CallPutenvInMsvcrt",
    "MoveToTrash", "EnableMinidumps", "GetBytesAllocated",
]
# Text the conversions must carry: accented, CJK, outside the BMP, and a lone surrogate.
ODD_TEXT = "C:\\d\u00e9j\u00e0\\\u6f22\\\U0001d11e\\\ud800x"


@pytest.fixture(autouse=True)
def script():
    fake.reset()
    yield fake
    fake.reset()


def answered(op, *answers):
    fake.answer(op, *answers)


def windows_error(caught):
    """The Windows error code an OSError of the layer carries."""
    return caught.value.args[3]


# ---------------------------------------------------------------------------
# The module

def test_constants_in_table_order():
    assert [(k, v) for k, v in vars(winextras).items() if k.isupper()] == CONSTANTS


def test_functions_in_table_order():
    assert [k for k, v in vars(winextras).items() if callable(v) and k[0] != "_" and k != "fake"
            ] == FUNCTIONS


# ---------------------------------------------------------------------------
# Argument formats and their messages

@pytest.mark.parametrize("call, error, message", [
    (lambda: winextras.ShellExecute(), TypeError, r"^ShellExecute\(\) takes exactly 1 argument"),
    (lambda: winextras.ShellExecute(5), TypeError,
     "^arg must be an unicode object or a utf8 encoded str object$"),
    (lambda: winextras.SetFGLockTimeout("1"), TypeError, "cannot be interpreted as an integer"),
    (lambda: winextras.SetFGLockTimeout(), TypeError, r"^winextras_SetFGLockTimeout\(\) takes"),
    (lambda: winextras.SetFGLockTimeout(2 ** 40), OverflowError, "signed integer"),
    (lambda: winextras.IsNT(1), TypeError, r"^IsNT\(\) takes exactly 0 arguments \(1 given\)"),
    (lambda: winextras.IsNT(x=1), TypeError, r"^IsNT\(\) takes no keyword arguments"),
    (lambda: winextras.GetSystemDirectory(1), TypeError, r"^GetSystemDirectory\(\) takes"),
    (lambda: winextras.GetWindowsDirectory(1), TypeError, r"^GetWindowsDirectory\(\) takes"),
    (lambda: winextras.SHGetFolderPath(26), TypeError,
     r"^SHGetFolderPath\(\) takes exactly 2 arguments \(1 given\)"),
    (lambda: winextras.SHGetFolderPath(26, "0"), TypeError, "integer"),
    (lambda: winextras.GetDriveType(b"C:\\"), TypeError,
     r"^GetDriveType\(\) argument 1 must be str, not bytes"),
    (lambda: winextras.GetDriveType("C:\0"), ValueError, "embedded null character"),
    (lambda: winextras.GetVolumeInformation(None), TypeError, "^arg must be an unicode object"),
    (lambda: winextras.GetIfTable(1), TypeError, r"GetIfTable\(\) takes no arguments \(1 given\)"),
    (lambda: winextras.GetIpAddrTable(x=1), TypeError, r"GetIpAddrTable\(\) takes no keyword"),
    (lambda: winextras.GetEnvironmentVariable(), TypeError,
     r"^GetEnvironmentVariable\(\) takes at least 1 argument \(0 given\)"),
    (lambda: winextras.GetEnvironmentVariable("A", 1, 2), TypeError, "at most 2 arguments"),
    (lambda: winextras.GetEnvironmentVariable(3), TypeError, "^arg must be an unicode object"),
    (lambda: winextras.GetEnvironmentStrings(1), TypeError, r"^GetEnvironmentStrings\(\) takes"),
    (lambda: winextras.DebugBreak(1), TypeError, r"^DebugBreak\(\) takes exactly 0 arguments"),
    (lambda: winextras.CallPutenvInMsvcrt(b"A=1"), TypeError,
     r"^CallPutenvInMsvcrt\(\) argument 1 must be str, not bytes"),
    (lambda: winextras.MoveToTrash(1), TypeError,
     r"^WrapMoveToTrash\(\) argument 1 must be str, not int"),
    (lambda: winextras.MoveToTrash("a\0b"), ValueError, "embedded null character"),
    (lambda: winextras.EnableMinidumps(b"C:\\dumps"), TypeError,
     r"^EnableMinidumps\(\) argument 1 must be str, not bytes"),
    (lambda: winextras.EnableMinidumps("C:\\dumps\0x"), ValueError, "^embedded null character$"),
    (lambda: winextras.EnableMinidumps("\0"), ValueError, "^embedded null character$"),
    (lambda: winextras.GetBytesAllocated(1), TypeError, r"GetBytesAllocated\(\) takes no arg"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()
    # The layer refused the call before any Windows operation.
    assert fake.calls() == []


@pytest.mark.parametrize("name, answer, op", [
    ("GetUserName", "someone", "UserName"),
    ("GetFGLockTimeout", 7, "ForegroundLockTimeout"),
    ("GetLogicalDriveStrings", "C:\\\0", "LogicalDriveStrings"),
    ("GetMemorySize", 1, "TotalPhysicalMemory"),
])
def test_unchecked_functions_ignore_their_arguments(name, answer, op):
    answered(op, answer)
    function = getattr(winextras, name)
    assert function() == function(1, "two", three=3)


# ---------------------------------------------------------------------------
# Text arguments and results

@pytest.mark.parametrize("arg, sent", [
    (ODD_TEXT, ODD_TEXT),
    ("plain", "plain"),
    ("", ""),
    ("d\u00e9j\u00e0 \U0001d11e".encode(), "d\u00e9j\u00e0 \U0001d11e"),
    (b"bad\xff", "bad\ufffd"),
])
def test_text_arguments_reach_the_operation_as_utf16(arg, sent, capsys):
    winextras.ShellExecute(arg)
    assert fake.calls() == [("ShellOpen", sent)]
    err = capsys.readouterr().err
    assert ("Input string is: b'bad\\xff'\n" in err) == (arg == b"bad\xff")


@pytest.mark.parametrize("function, op", [
    (winextras.GetDriveType, "DriveType"),
    (winextras.CallPutenvInMsvcrt, "CallPutenv"),
    (winextras.MoveToTrash, "MoveToTrash"),
    (winextras.EnableMinidumps, "EnableMinidumps"),
])
def test_str_arguments_reach_the_operation_as_utf16(function, op):
    text = "\u00e9\u6f22\U0001d11e=\u00e0"
    answered(op, 0)
    function(text)
    assert fake.calls() == [(op, text)]


@pytest.mark.parametrize("function, op", [
    (winextras.CallPutenvInMsvcrt, "CallPutenv"), (winextras.MoveToTrash, "MoveToTrash"),
])
def test_str_arguments_that_utf8_cannot_hold(function, op):
    with pytest.raises(UnicodeEncodeError):
        function("\ud800")
    assert fake.calls() == []


@pytest.mark.parametrize("function, op", [
    (winextras.GetUserName, "UserName"),
    (winextras.GetEnvironmentStrings, "EnvironmentBlock"),
    (lambda: winextras.SHGetFolderPath(26, 0), "FolderPath"),
    (winextras.GetSystemDirectory, "SystemDirectory"),
    (winextras.GetWindowsDirectory, "WindowsDirectory"),
    (lambda: winextras.GetEnvironmentVariable("X"), "EnvironmentVariable"),
])
def test_text_results_come_back_whole(function, op):
    answered(op, ODD_TEXT)
    assert function() == ODD_TEXT


# ---------------------------------------------------------------------------
# Results and failures, function by function

@pytest.mark.parametrize("answer, result, error", [
    (42, None, None), (33, None, None), (2 ** 40, None, None),
    (32, None, 32), (2, None, 2), (31, None, 31),
    (0, None, MemoryError),
])
def test_shell_execute(answer, result, error):
    answered("ShellOpen", answer)
    if error is None:
        assert winextras.ShellExecute("C:\\a.txt") is result
    elif error is MemoryError:
        with pytest.raises(MemoryError):
            winextras.ShellExecute("C:\\a.txt")
    else:
        with pytest.raises(OSError) as caught:
            winextras.ShellExecute("C:\\a.txt")
        assert windows_error(caught) == error


def test_user_name_failure():
    answered("UserName", ("error", 5))
    with pytest.raises(OSError, match="^Unable to get user name$"):
        winextras.GetUserName()


@pytest.mark.parametrize("answer, result", [(200000, 200000), (0, 0), (("error", 5), -1)])
def test_foreground_lock_timeout(answer, result):
    answered("ForegroundLockTimeout", answer)
    assert winextras.GetFGLockTimeout() == result


@pytest.mark.parametrize("answer, result", [(True, 1), (False, 0)])
def test_set_foreground_lock_timeout(answer, result):
    answered("SetForegroundLockTimeout", answer)
    assert winextras.SetFGLockTimeout(-5) == result
    assert fake.calls() == [("SetForegroundLockTimeout", -5)]


@pytest.mark.parametrize("answer, result", [(1, True), (0, False)])
def test_is_nt(answer, result):
    answered("IsNT", answer)
    assert winextras.IsNT() is result


def test_is_nt_failure():
    answered("IsNT", -1)
    with pytest.raises(RuntimeError, match="^GetVersionEx win32 api failed$"):
        winextras.IsNT()


@pytest.mark.parametrize("name, op", [
    ("GetSystemDirectory", "SystemDirectory"), ("GetWindowsDirectory", "WindowsDirectory"),
])
@pytest.mark.parametrize("answer, fits", [
    ("C:\\Windows", True), ("x" * 259, True), ("x" * 260, False), (0, False), (260, False),
])
def test_directories_within_260_characters(name, op, answer, fits):
    answered(op, answer)
    function = getattr(winextras, name)
    if fits:
        assert function() == answer
    else:
        with pytest.raises(OSError, match=f"^{name} win32 api failed$"):
            function()
    assert fake.calls() == [(op, 260)]


@pytest.mark.parametrize("create, csidl", [(0, 26), (1, 26 | 0x8000), (-7, 28 | 0x8000)])
def test_folder_path_create_flag(create, csidl):
    answered("FolderPath", "C:\\Users\\u\\AppData")
    assert winextras.SHGetFolderPath(csidl & 0xFF, create) == "C:\\Users\\u\\AppData"
    assert fake.calls() == [("FolderPath", csidl)]


@pytest.mark.parametrize("hresult", [1, -2147467259, -2147024894])
def test_folder_path_failure(hresult):
    answered("FolderPath", hresult)
    with pytest.raises(OSError, match="^SHGetFolderPath win32 api failed$"):
        winextras.SHGetFolderPath(26, 0)


@pytest.mark.parametrize("answer, roots", [
    ("C:\\\0", ["C:\\"]),
    ("A:\\\0C:\\\0\u00c9:\\\0", ["A:\\", "C:\\", "\u00c9:\\"]),
    ("".join(f"{chr(65 + i)}:\\\0" for i in range(26)), [f"{chr(65 + i)}:\\" for i in range(26)]),
])
def test_logical_drive_strings(answer, roots):
    answered("LogicalDriveStrings", answer)
    assert winextras.GetLogicalDriveStrings() == roots
    assert fake.calls() == [("LogicalDriveStrings", 2048)]


@pytest.mark.parametrize("answer", [0, "x:\\\0" * 600, 2048])
def test_logical_drive_strings_failure(answer):
    answered("LogicalDriveStrings", answer)
    with pytest.raises(OSError, match="^GetLogicalDriveStrings win32 api failed$"):
        winextras.GetLogicalDriveStrings()


@pytest.mark.parametrize("code", [0, 1, 3, 5])
def test_drive_type(code):
    answered("DriveType", code)
    assert winextras.GetDriveType("\u00c9:\\") == code


@pytest.mark.parametrize("numbers, signed", [
    ((0x1234ABCD, 255, 0x3E700FF), [0x1234ABCD, 255, 0x3E700FF]),
    ((0x80000001, 0xFFFFFFFF, 0x80000000), [-0x7FFFFFFF, -1, -0x80000000]),
])
def test_volume_information(numbers, signed):
    answered("ReadVolumeInformation", ("Daten \u00e9", *numbers, "NTFS"))
    assert winextras.GetVolumeInformation(b"C:\\") == ["Daten \u00e9", *signed, "NTFS"]
    assert fake.calls() == [("ReadVolumeInformation", "C:\\")]


def test_volume_information_failure():
    answered("ReadVolumeInformation", ("error", 21))
    with pytest.raises(OSError, match="^GetVolumeInformation win32 api failed$"):
        winextras.GetVolumeInformation("A:\\")


def test_memory_size():
    answered("TotalPhysicalMemory", 2 ** 36 + 5)
    assert winextras.GetMemorySize() == 2 ** 36 + 5


# ---------------------------------------------------------------------------
# The network tables

def if_row(kind, address):
    row = bytearray(860)
    struct.pack_into("=I", row, 516, kind)
    struct.pack_into("=I", row, 528, len(address))
    row[532:532 + len(address)] = address
    return bytes(row)


def ip_row(address, index, mask, kind):
    return struct.pack("=4sI4sIIHH", address, index, mask, 0, 65535, 0, kind)


def table(rows, count=None):
    return struct.pack("=I", len(rows) if count is None else count) + b"".join(rows)


IF_ROWS = [if_row(6, b"\x00\x1a\x2b\x3c\x4d\x5e"), if_row(24, b""), if_row(71, b"\xff" * 8)]
IF_DICTS = [{"Type": 6, "Address": b"\x00\x1a\x2b\x3c\x4d\x5e\x00\x00"},
            {"Type": 24, "Address": b"\x00" * 8}, {"Type": 71, "Address": b"\xff" * 8}]
IP_ROWS = [ip_row(b"\xc0\xa8\x01\x02", 7, b"\xff\xff\xff\x00", 1 | 4),
           ip_row(b"\x7f\x00\x00\x01", 1, b"\xff\x00\x00\x00", 0x8000)]
IP_DICTS = [{"IP Number": b"\xc0\xa8\x01\x02", "Mask": b"\xff\xff\xff\x00", "Type": 5,
             "Interface #": 7},
            {"IP Number": b"\x7f\x00\x00\x01", "Mask": b"\xff\x00\x00\x00", "Type": 0x8000,
             "Interface #": 1}]
TABLES = [
    ("GetIfTable", "IfTable", 864, IF_ROWS, IF_DICTS),
    ("GetIpAddrTable", "IpAddrTable", 28, IP_ROWS, IP_DICTS),
]


@pytest.mark.parametrize("name, op, first, rows, dicts", TABLES)
@pytest.mark.parametrize("count", [0, 1, 2])
def test_tables_are_read_in_two_calls_at_most(name, op, first, rows, dicts, count):
    answered(op, table(rows[:count]))
    assert getattr(winextras, name)() == dicts[:count]
    sizes = [size for _, size in fake.calls()]
    needed = 4 + count * (first - 4)
    assert sizes == ([first] if needed <= first else [first, needed])


@pytest.mark.parametrize("name, op, first, rows, dicts", TABLES)
@pytest.mark.parametrize("answers, failure", [
    ((232,), None),
    ((5,), 5),
    ((87,), 87),
    (((122, 5000), 122), 122),
    (((122, 5000), 232), None),
])
def test_table_failures(name, op, first, rows, dicts, answers, failure):
    answered(op, *answers)
    if failure is None:
        assert getattr(winextras, name)() == []
    else:
        with pytest.raises(RuntimeError, match=f"^{name} api failed with a return value of "
                                               f"{failure}$"):
            getattr(winextras, name)()


@pytest.mark.parametrize("name, op, first, rows, dicts", TABLES)
def test_table_counting_more_rows_than_it_holds(name, op, first, rows, dicts):
    answered(op, table(rows[:1], count=2))
    with pytest.raises(RuntimeError, match=f"^{name} api answered more rows than its buffer"):
        getattr(winextras, name)()


# ---------------------------------------------------------------------------
# The environment

@pytest.mark.parametrize("value, sizes", [
    ("v", [260]),
    ("x" * 259, [260]),
    ("x" * 260, [260, 261]),
    ("\U0001d11e" * 150, [260, 301]),
    ("y" * 300, [260, 301]),
    ("z" * 40000, [260, 40001]),
])
def test_environment_variable_read_whole(value, sizes):
    answered("EnvironmentVariable", value)
    assert winextras.GetEnvironmentVariable("NAME") == value
    assert fake.calls() == [("EnvironmentVariable", "NAME", size) for size in sizes]


@pytest.mark.parametrize("answer", ["", 0, None])
@pytest.mark.parametrize("default", [(), (None,), ("dflt",), (SystemExit,)])
def test_environment_variable_unset_or_empty_gives_the_default(answer, default):
    if answer is not None:
        answered("EnvironmentVariable", answer)
    assert winextras.GetEnvironmentVariable("NAME", *default) is (default[0] if default else None)


def test_environment_variable_growing_between_the_calls():
    answered("EnvironmentVariable", "a" * 300, "a" * 301)
    with pytest.raises(OSError, match="^GetEnvironmentVariable win32 api failed$"):
        winextras.GetEnvironmentVariable("NAME")


def test_environment_variable_shrinking_between_the_calls():
    answered("EnvironmentVariable", "a" * 300, "short", "")
    assert winextras.GetEnvironmentVariable("NAME") == "short"
    answered("EnvironmentVariable", "b" * 300, "")
    fake.reset()
    answered("EnvironmentVariable", "b" * 300, "")
    assert winextras.GetEnvironmentVariable("NAME", 0) == 0


def test_environment_strings():
    block = "A=1\0PATH=C:\\\u00e9\0=C:=C:\\\0"
    answered("EnvironmentBlock", block)
    assert winextras.GetEnvironmentStrings() == block


def test_environment_strings_failure():
    answered("EnvironmentBlock", ("error", 8))
    with pytest.raises(OSError, match="^GetEnvironmentStrings win32 api failed$"):
        winextras.GetEnvironmentStrings()


@pytest.mark.parametrize("function, op", [
    (winextras.CallPutenvInMsvcrt, "CallPutenv"), (winextras.MoveToTrash, "MoveToTrash"),
])
@pytest.mark.parametrize("answer, result, error", [
    (0, 0, None), (-1, -1, None), (1026, 1026, None), (("error", 126), None, 126),
])
def test_int_results_and_windows_errors(function, op, answer, result, error):
    answered(op, answer)
    if error is None:
        assert function("NAME=value") == result
    else:
        with pytest.raises(OSError) as caught:
            function("NAME=value")
        assert windows_error(caught) == error


# ---------------------------------------------------------------------------
# Crash dumps and the rest

@pytest.mark.parametrize("directory, accepted", [
    ("", True),
    ("d" * 259, True),
    ("d" * 260, False),
    ("\U0001d11e" * 129 + "d", True),
    ("\U0001d11e" * 130, False),
])
def test_minidump_directory_length(directory, accepted):
    answered("EnableMinidumps", True)
    if accepted:
        assert winextras.EnableMinidumps(directory) is True
        assert fake.calls() == [("EnableMinidumps", directory)]
    else:
        with pytest.raises(ValueError, match="^minidump directory path too long$"):
            winextras.EnableMinidumps(directory)
        assert fake.calls() == []


def test_minidumps_without_the_writer():
    answered("EnableMinidumps", False)
    assert winextras.EnableMinidumps("C:\\dumps") is False


def test_debug_break_and_bytes_allocated():
    assert winextras.DebugBreak() is None
    assert fake.calls() == [("Break",)]
    assert winextras.GetBytesAllocated() == 0


@pytest.mark.parametrize("directory, pid, when, name", [
    ("C:\\dumps", 4242, (2026, 12, 27, 9, 5, 7, 42),
     "C:\\dumps\\zirk-crash-4242-20261227-090507-042.dmp"),
    ("D:", 0, (1999, 1, 2, 0, 0, 0, 0), "D:\\zirk-crash-0-19990102-000000-000.dmp"),
    ("\u00e9\U0001d11e", 4294967295, (2100, 10, 31, 23, 59, 59, 999),
     "\u00e9\U0001d11e\\zirk-crash-4294967295-21001031-235959-999.dmp"),
    ("x" * 259, 7, (2026, 1, 1, 1, 1, 1, 5), "x" * 259 + "\\zirk-crash-7-20260101-010101-005.dmp"),
])
def test_dump_file_name(directory, pid, when, name):
    assert fake.dump_name(directory, pid, *when) == name
