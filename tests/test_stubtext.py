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


def read_back(line):
    """The value a stub line assigns, checking that it is one assignment on one line."""
    text = line.decode("utf-8")
    assert len(text.splitlines()) == 1 and "\n" not in text and "\r" not in text
    module = ast.parse(text)
    assert len(module.body) == 1
    node = module.body[0]
    assert isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["ZIRKHOME"]
    return ast.literal_eval(node.value)


@pytest.mark.parametrize("value, line", [
    ("C:\\Program Files\\Zirk", b'ZIRKHOME = r"C:\\Program Files\\Zirk"'),
    ("C:", b'ZIRKHOME = r"C:"'),
    ("", b'ZIRKHOME = r""'),
    ("D:\\caf\u00e9\\\U0001F600", 'ZIRKHOME = r"D:\\caf\u00e9\\\U0001F600"'.encode()),
    ("C:\\dir\\", b'ZIRKHOME = "C:\\\\dir\\\\"'),
    ("\\", b'ZIRKHOME = "\\\\"'),
    ('C:\\a"b', b'ZIRKHOME = "C:\\\\a\\"b"'),
    ('C:\\x" + __import__("os").system("y") + "', None),
    ("C:\\a\nb", b'ZIRKHOME = "C:\\\\a\\nb"'),
    ("C:\\a\r\nimport os", b'ZIRKHOME = "C:\\\\a\\r\\nimport os"'),
    ("a\tb\x00c\x1bd\x7f", b'ZIRKHOME = "a\\x09b\\x00c\\x1bd\\x7f"'),
    ("a\x85b\x9fc\xa0d", 'ZIRKHOME = "a\\x85b\\x9fc\xa0d"'.encode()),
    ("a\u2028b\u2029c", b'ZIRKHOME = "a\\u2028b\\u2029c"'),
    ("\\\\server\\share\\", b'ZIRKHOME = "\\\\\\\\server\\\\share\\\\"'),
])
def test_home_assignment(value, line):
    written = st.HomeAssignment(value.encode("utf-8"))
    if line is not None:
        assert written == line
    assert read_back(written) == value


@pytest.mark.parametrize("raw", [b"\xff", b"C:\\\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80x\\"])
def test_malformed_utf8_still_gives_one_assignment(raw):
    value = read_back(st.HomeAssignment(raw))
    assert isinstance(value, str)
