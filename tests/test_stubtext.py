"""The Windows programs' text routines that make no Windows call, built natively over
16-bit text: path joining, replacement, and the stub's assignment line."""
import ast

import pytest

import _stubtext_probe as st


@pytest.mark.parametrize("ch, expected", [
    ("\\", True), ("/", True), (":", False), ("a", False), ("\uff3c", False), ("\u2215", False),
    ("\x00", False), ("\ud800", False),
])
def test_is_path_separator(ch, expected):
    assert st.IsPathSeparator(ch) is expected


@pytest.mark.parametrize("dir, name, expected", [
    ("C:\\dir", "name", "C:\\dir\\name"),
    ("C:\\dir\\", "name", "C:\\dir\\name"),
    ("C:\\dir/", "name", "C:\\dir/name"),
    ("C:", "LICENSE.txt", "C:\\LICENSE.txt"),
    ("C:\\", "LICENSE.txt", "C:\\LICENSE.txt"),
    ("C:\\dir", "sub\\name", "C:\\dir\\sub\\name"),
    ("", "name", "name"),
    ("C:\\dir", "", "C:\\dir"),
    ("", "", ""),
    ("C:\\dir", "\\abs", "\\abs"),
    ("C:\\dir", "/abs", "/abs"),
    ("C:\\dir", "D:rel", "D:rel"),
    ("C:\\dir", "D", "C:\\dir\\D"),
    ("d\U0001F600", "n\u00e9", "d\U0001F600\\n\u00e9"),
    ("\ud800", "\udc00x", "\ud800\\\udc00x"),
])
def test_join_path(dir, name, expected):
    assert st.JoinPath(dir, name) == expected


@pytest.mark.parametrize("path, expected", [
    ("C:\\dir", True), ("z:/dir", True), ("Q:\\", True), ("\\\\server\\share", True), ("//server", True),
    ("\\\\?\\C:\\x", True),
    ("Q:", False), ("C:dir", False), ("dir\\x", False), ("\\dir", False), ("", False), ("1:\\x", False),
    ("\u00c4:\\x", False), ("AA", False),
])
def test_is_fully_qualified(path, expected):
    assert st.IsFullyQualified(path) is expected


REPLACEMENTS = [
    (b"ZIRKHOME = None\n", b"ZIRKHOME = None", b'ZIRKHOME = r"C:\\x"'),
    (b"a ZIRKHOME = None b ZIRKHOME = None c", b"ZIRKHOME = None", b"Z"),
    (b"aaaa", b"aa", b"b"),
    (b"aaa", b"aa", b"bbbbb"),
    (b"abcabc", b"abc", b""),
    (b"abc", b"abc", b"abc"),
    (b"x" * 3000, b"x", b"yy"),
    (b"ab" * 1500, b"b", b"\x00\x00\x00"),
    (b"tail\x00after", b"tail", b"head"),
]


@pytest.mark.parametrize("text, old, new", REPLACEMENTS)
def test_byte_replacement_matches_bytes_replace(text, old, new):
    assert st.ReplaceBytes(text, old, new) == text.replace(old, new)


@pytest.mark.parametrize("text, old, new", REPLACEMENTS)
def test_wide_replacement_matches_str_replace(text, old, new):
    t, o, n = (b.decode("latin-1") for b in (text, old, new))
    assert st.ReplaceWide(t, o, n) == t.replace(o, n)


@pytest.mark.parametrize("text, old, new", [
    ("SOFTWARE/A/B", "/", "\\"),
    ("\U0001F600/\U0001F600", "\U0001F600", "/"),
    ("\ud800/\udc00", "/", "\\\\"),
])
def test_wide_replacement_over_16_bit_units(text, old, new):
    assert st.ReplaceWide(text, old, new) == text.replace(old, new)


@pytest.mark.parametrize("text, old", [
    (b"", b"x"), (b"abc", b"abd"), (b"abc", b""), (b"ab", b"abc"),
])
def test_nothing_replaced_gives_none(text, old):
    assert st.ReplaceBytes(text, old, b"y") is None
    assert st.ReplaceWide(text.decode(), old.decode(), "y") is None


# Codings a stub can declare; the line must read back the same under each.
CODINGS = ["utf-8", "latin-1", "cp1252", "cp437", "koi8-r", "shift_jis"]


def read_back(line, coding="utf-8"):
    """The value a stub line assigns under `coding`, checking that it is ASCII and one
    assignment on one line."""
    assert line.isascii(), line
    text = line.decode("ascii")
    assert len(text.splitlines()) == 1 and "\n" not in text and "\r" not in text
    module = ast.parse(("# -*- coding: %s -*-\n" % coding).encode("ascii") + line)
    assert len(module.body) == 1
    node = module.body[0]
    assert isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["ZIRKHOME"]
    return ast.literal_eval(node.value)


@pytest.mark.parametrize("value, line", [
    ("C:\\Program Files\\Zirk", b'ZIRKHOME = r"C:\\Program Files\\Zirk"'),
    ("C:", b'ZIRKHOME = r"C:"'),
    ("", b'ZIRKHOME = r""'),
    ("C:\\%PATH%\\{x}\\'q'", b'ZIRKHOME = r"C:\\%PATH%\\{x}\\\'q\'"'),
    ("D:\\caf\u00e9\\\U0001F600", b'ZIRKHOME = "D:\\\\caf\\xe9\\\\\\U0001f600"'),
    ("C:\\dir\\", b'ZIRKHOME = "C:\\\\dir\\\\"'),
    ("\\", b'ZIRKHOME = "\\\\"'),
    ('C:\\a"b', b'ZIRKHOME = "C:\\\\a\\"b"'),
    ('C:\\x" + __import__("os").system("y") + "', None),
    ('C:\\x""" + """y', None),
    ("C:\\a\nb", b'ZIRKHOME = "C:\\\\a\\nb"'),
    ("C:\\a\r\nimport os", b'ZIRKHOME = "C:\\\\a\\r\\nimport os"'),
    ("a\tb\x00c\x1bd\x7f", b'ZIRKHOME = "a\\x09b\\x00c\\x1bd\\x7f"'),
    ("a\x85b\x9fc\xa0d", b'ZIRKHOME = "a\\x85b\\x9fc\\xa0d"'),
    ("a\u2028b\u2029c\ufeff", b'ZIRKHOME = "a\\u2028b\\u2029c\\ufeff"'),
    ("\\\\server\\share\\", b'ZIRKHOME = "\\\\\\\\server\\\\share\\\\"'),
    # Lone surrogates stay themselves; only a high one before a low one is a pair.
    ("C:\\\ud800x", b'ZIRKHOME = "C:\\\\\\ud800x"'),
    ("\udc00\ud800", b'ZIRKHOME = "\\udc00\\ud800"'),
    ("\ud83d", b'ZIRKHOME = "\\ud83d"'),
    ("\U0010ffff\U00010000", b'ZIRKHOME = "\\U0010ffff\\U00010000"'),
])
def test_home_assignment(value, line):
    written = st.HomeAssignment(value)
    if line is not None:
        assert written == line
    for coding in CODINGS:
        assert read_back(written, coding) == value, coding


MARKER = b"ZIRKHOME = None"
LINE = b'ZIRKHOME = r"C:\\x"'
TRIPLE = b"'" * 3


@pytest.mark.parametrize("text, expected", [
    (b"ZIRKHOME = None\n", LINE + b"\r\n"),
    (b"ZIRKHOME = None", LINE),
    (b"a = 1\r\nZIRKHOME = None\r\nb = 2", b"a = 1\r\n" + LINE + b"\r\nb = 2"),
    (b"a = 1\rZIRKHOME = None\r\nb = 2\n", b"a = 1\r" + LINE + b"\r\nb = 2\r\n"),
    (b"ZIRKHOME = None\nx = 1\nZIRKHOME = None\n", LINE + b"\r\nx = 1\r\n" + LINE + b"\r\n"),
    (b"ZIRKHOME = None  # set at installation\n", LINE + b"  # set at installation\r\n"),
    (b"ZIRKHOME = None\t\n", LINE + b"\t\r\n"),
    (b"ZIRKHOME = None\n\x1a\nafter = 1\n", LINE + b"\r\n\x1a\r\nafter = 1\r\n"),
    # Text that holds the statement but is not it, or not where a statement starts.
    (b"ZIRKHOME = NoneType = 1\nZIRKHOME = None\n", b"ZIRKHOME = NoneType = 1\r\n" + LINE + b"\r\n"),
    (b"x = 'ZIRKHOME = None'\nZIRKHOME = None\n", b"x = 'ZIRKHOME = None'\r\n" + LINE + b"\r\n"),
    (b'"""\nZIRKHOME = None\n"""\nZIRKHOME = None\n', b'"""\r\nZIRKHOME = None\r\n"""\r\n' + LINE + b"\r\n"),
    (b"s = r" + TRIPLE + b"a\\" + TRIPLE + b"\nZIRKHOME = None\n" + TRIPLE + b"\nZIRKHOME = None\n",
     b"s = r" + TRIPLE + b"a\\" + TRIPLE + b"\r\nZIRKHOME = None\r\n" + TRIPLE + b"\r\n" + LINE + b"\r\n"),
    (b"x = 'a\\\nZIRKHOME = None'\nZIRKHOME = None\n", b"x = 'a\\\r\nZIRKHOME = None'\r\n" + LINE + b"\r\n"),
    (b"f(\nZIRKHOME = None\n)\nZIRKHOME = None\n", b"f(\r\nZIRKHOME = None\r\n)\r\n" + LINE + b"\r\n"),
    (b"x = 1 + \\\nZIRKHOME = None\n", None),
    # Formatted literals: fields hold code (and strings), their specifications text.
    (b'x = f"{f(\nZIRKHOME = None\n)}"\nZIRKHOME = None\n', b'x = f"{f(\r\nZIRKHOME = None\r\n)}"\r\n' + LINE + b"\r\n"),
    (b"x = f'{\"}\"}' + '\nZIRKHOME = None\n", b"x = f'{\"}\"}' + '\r\n" + LINE + b"\r\n"),
    (b'x = rf"""{a:{w}}}}{{\nZIRKHOME = None\n"""\nZIRKHOME = None\n',
     b'x = rf"""{a:{w}}}}{{\r\nZIRKHOME = None\r\n"""\r\n' + LINE + b"\r\n"),
    (b"if'x':\n    pass\nZIRKHOME = None\n", b"if'x':\r\n    pass\r\n" + LINE + b"\r\n"),
    (b"# ' \" (\nZIRKHOME = None\n", b"# ' \" (\r\n" + LINE + b"\r\n"),
    (b"x = 'open\nZIRKHOME = None\n", b"x = 'open\r\n" + LINE + b"\r\n"),
    (b"    ZIRKHOME = None\n", None),
    (b"ZIRKHOME = None; y = 1\n", None),
    (b"x = 1 # ZIRKHOME = None\n", None),
    (b'ZIRKHOME = r"C:\\old"\n', None),
    (b"", None),
])
def test_only_whole_assignment_lines_are_replaced(text, expected):
    assert st.PatchedStub(text, MARKER, LINE) == expected
