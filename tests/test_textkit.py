"""pysource.textkit: UTF-8 conversions, measures, integer text, the position family
and the text position record."""
import ctypes
import random
import sys
import traceback

import pytest

from pysource import textkit as tk

MAXEND = 9223372036854775807


class S(str):
    pass


class B(bytes):
    pass


def raises(exc, message, fn, *args, **kwargs):
    """Calls fn and checks the exception type and its exact message."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# ---------------------------------------------------------------------------
# C-level entries, called through their capsules.

_GetName = ctypes.pythonapi.PyCapsule_GetName
_GetName.restype, _GetName.argtypes = ctypes.c_char_p, [ctypes.py_object]
_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
_GetPointer.restype, _GetPointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def centry(name, restype, *argtypes):
    capsule = tk.__c_api__[name]
    address = _GetPointer(capsule, _GetName(capsule))
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


class SliceRecord(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("start", ctypes.c_ssize_t), ("end", ctypes.c_ssize_t)]


class PosRecord(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("lineno", ctypes.c_ssize_t),
                ("char_col", ctypes.c_ssize_t), ("utf8_col", ctypes.c_ssize_t)]


PO, SSIZE = ctypes.py_object, ctypes.c_ssize_t
c_Utf8Len = centry("Utf8Len", SSIZE, PO, ctypes.POINTER(SliceRecord))
c_AsStr = centry("AsStr", PO, PO, ctypes.POINTER(SliceRecord))
c_IntegerForBytes = centry("IntegerForBytes", SSIZE, PO, ctypes.POINTER(SliceRecord))
c_CountChars = centry("_CountCharsInUtf8Ptr", SSIZE, ctypes.c_char_p, SSIZE)
c_GetOneByte = centry("GetOneByte", ctypes.c_ubyte, PO, SSIZE)
c_TextPosInfo = centry("TextPosInfo", PO, ctypes.POINTER(PosRecord))
c_NonInline = centry("_NonInlineUcs4CharAtUtf8Pos", ctypes.c_uint32, ctypes.c_char_p, SSIZE,
                     SSIZE)


def record(*values):
    r = SliceRecord(len(values), *values, *([-999] * (2 - len(values))))
    return ctypes.pointer(r)


# ---------------------------------------------------------------------------
# Module

EXPORTS = ["Utf8Concat5", "Intern", "AsStr", "AsUnicode", "AsUtf8", "BytesForInteger",
           "AsStrFromPtr", "AsUtf8FromPtr", "_NonInlineUcs4CharAtUtf8Pos",
           "CharOffsetForUtf8Offset", "CharLen", "IntegerForBytes", "Utf8Len",
           "_CountCharsInUtf8Ptr", "IsSequenceOfStrings", "IsUtf8LeadByte", "TextPosInfo",
           "GetOneByte"]

NAMESPACE = ["_CTextPosInfo",
             "OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr",
             "AdjustUtf8Pos", "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos",
             "IsAlnumAtUtf8Pos", "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos",
             "PtrFindByte", "BytesFindByte", "AdjustPosArg",
             "traceback", "sys",
             "_GetOneByteForPythonCode", "GetOneByte",
             "AsUtf8", "AsUnicode", "AsStrFromPtr", "AsUtf8FromPtr", "AsStr", "Utf8Len",
             "CharLen", "IsUtf8LeadByte", "CharOffsetForUtf8Offset", "BytesForInteger",
             "IntegerForBytes", "IntegerForStr", "IntegerForUtf8Ptr",
             "TextPosInfo",
             "Intern", "Utf8Concat5", "_NonInlineUcs4CharAtUtf8Pos", "IsSequenceOfStrings"]


def test_export_table_in_published_order():
    assert list(tk.__c_api__) == EXPORTS


@pytest.mark.parametrize("name, signature", [
    ("GetOneByte", "unsigned char (PyObject*, Py_ssize_t)"),
    ("_CountCharsInUtf8Ptr", "Py_ssize_t (const unsigned char*, Py_ssize_t)"),
    ("Utf8Concat5", "PyObject* (PyObject*, PyObject*, PyObject*, PyObject*, PyObject*)"),
    ("AsStr", "PyObject* (PyObject*, const AsStrArgs*)"),
    ("TextPosInfo", "_CTextPosInfo* (const TextPosInfoArgs*)"),
])
def test_export_signature(name, signature):
    assert _GetName(tk.__c_api__[name]).decode() == signature


def test_namespace_in_loading_order():
    assert [n for n in vars(tk) if not n.startswith("__")] == NAMESPACE


def test_module_attributes():
    assert tk.sys is sys and tk.traceback is traceback
    assert tk.GetOneByte is tk._GetOneByteForPythonCode
    assert tk.GetOneByte.__name__ == "_GetOneByteForPythonCode"
    assert {getattr(tk, n).__module__ for n in NAMESPACE if callable(getattr(tk, n))} == {
        "pysource.textkit"}
    assert "__c_vtable__" in vars(tk._CTextPosInfo)


def test_wrong_argument_count():
    raises(TypeError, "OrdAt() takes exactly 2 positional arguments (1 given)", tk.OrdAt, b"a")
    raises(TypeError, "AsStr() takes at most 3 positional arguments (4 given)",
           tk.AsStr, "a", 0, 1, 2)
    raises(TypeError, "AsStr() got an unexpected keyword argument 'x'", tk.AsStr, "a", x=1)


# ---------------------------------------------------------------------------
# Conversions

def test_whole_values_come_back_as_the_same_object():
    s, b = "abc" + chr(233), b"xyz" * 3
    assert tk.AsStr(s) is s and tk.AsUnicode(s) is s
    assert tk.AsStr(s, 0, 100) is s and tk.AsStr(s, -100) is s
    assert tk.AsUtf8(b) is b and tk.AsUtf8(b, 0, 9) is b and tk.AsUtf8(b, -100) is b
    assert tk.AsStr(s, 0, MAXEND) is s
    assert c_AsStr(s, None) is s


@pytest.mark.parametrize("fn, args, expected", [
    (tk.AsUnicode, (b"a\xffb",), "a\ufffdb"),
    (tk.AsUnicode, (b"a\xffb", 2), "b"),
    (tk.AsUnicode, ("abcdef", -2), "ef"),
    (tk.AsUnicode, (b"abcdef", -2), "ef"),
    (tk.AsUnicode, ("abcdef", 5, 2), ""),
    (tk.AsUnicode, (b"abcdef", 5, 2), ""),
    (tk.AsUnicode, (b"\xc3\xa9\xe2\x82",), "\xe9\ufffd"),
    (tk.AsUnicode, (b"\xed\xa0\x80",), "\ufffd\ufffd\ufffd"),
    (tk.AsUnicode, (None,), None),
    (tk.AsStr, (b"x\xc3\xa9y", 1, 3), "\xe9"),
    (tk.AsStr, ("abc", 1), "bc"),
    (tk.AsStr, (None,), None),
    (tk.AsStr, (1,), None),
    (tk.AsStr, (bytearray(b"x"),), None),
    (tk.AsUtf8, ("\xe9",), b"\xc3\xa9"),
    (tk.AsUtf8, ("a\xe9b", 1, 2), b"\xc3\xa9"),
    (tk.AsUtf8, ("abc", 1), b"bc"),
    (tk.AsUtf8, ("abc", 2, 1), b""),
    (tk.AsUtf8, ("a\ud800", 0, 1), b"a"),
    (tk.AsUtf8, (b"abcdef", -2), b"ef"),
    (tk.AsUtf8, (b"abcdef", 1, -1), b"bcde"),
    (tk.AsUtf8, (None,), None),
])
def test_conversion(fn, args, expected):
    assert fn(*args) == expected
    assert type(fn(*args)) is type(expected)


def test_conversion_keywords_and_defaults():
    assert tk.AsStr(s="abc", start=1) == "bc"
    assert tk.AsUtf8("abc", end=2) == b"ab"
    with pytest.raises(OverflowError):
        tk.AsStr("abc", 0, MAXEND + 1)


@pytest.mark.parametrize("fn, value, exc, message", [
    (tk.AsUnicode, 1, ValueError, "Not a bytes or unicode instance"),
    (tk.AsUnicode, bytearray(b"x"), ValueError, "Not a bytes or unicode instance"),
    (tk.AsUtf8, 12, ValueError, "Not bytes or unicode: 12"),
    (tk.AsUtf8, [1], ValueError, "Not bytes or unicode: [1]"),
    (tk.AsUnicode, S("x"), TypeError, "Expected str, got S"),
    (tk.AsUnicode, B(b"x"), TypeError, "Expected bytes, got B"),
    (tk.AsStr, S("x"), TypeError, "Expected str, got S"),
    (tk.AsStr, B(b"x"), TypeError, "Expected bytes, got B"),
    (tk.AsUtf8, S("x"), TypeError, "Expected str, got S"),
    (tk.AsUtf8, B(b"x"), TypeError, "Expected bytes, got B"),
])
def test_conversion_errors(fn, value, exc, message):
    raises(exc, message, fn, value)


def test_as_utf8_of_lone_surrogate_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        tk.AsUtf8("\ud800")
    with pytest.raises(UnicodeEncodeError):
        tk.AsUtf8("a\ud800b", 1)


@pytest.mark.parametrize("fn, args, expected", [
    (tk.AsStrFromPtr, (b"hello", 1, 3), "el"),
    (tk.AsStrFromPtr, (bytearray(b"hello"), 1, 3), "el"),
    (tk.AsStrFromPtr, (b"a\xffb", 0, 3), "a\ufffdb"),
    (tk.AsStrFromPtr, (b"a\xc3\xa9", 1, 3), "\xe9"),
    (tk.AsStrFromPtr, (b"hello", 2, 2), ""),
    (tk.AsStrFromPtr, (b"hello", 4, 1), ""),
    (tk.AsStrFromPtr, (b"hello", 0, 5), "hello"),
    (tk.AsUtf8FromPtr, (b"hello", 1, 3), b"el"),
    (tk.AsUtf8FromPtr, (bytearray(b"a\x00b"), 0, 3), b"a\x00b"),
    (tk.AsUtf8FromPtr, (b"hello", 3, 3), b""),
    (tk.AsUtf8FromPtr, (b"hello", 4, 1), b""),
])
def test_from_ptr(fn, args, expected):
    result = fn(*args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("fn", [tk.AsStrFromPtr, tk.AsUtf8FromPtr, tk.IntegerForUtf8Ptr])
@pytest.mark.parametrize("args, message", [
    ((b"abc", 0, 4), "end 4 outside the data (0 to 3)"),
    ((b"abc", -1, 2), "start -1 outside the data (0 to 3)"),
    ((b"abc", 5, 2), "start 5 outside the data (0 to 3)"),
    ((b"abc", 1, -1), "end -1 outside the data (0 to 3)"),
    ((b"", 0, 1), "end 1 outside the data (0 to 0)"),
    ((bytearray(b"ab"), 0, 3), "end 3 outside the data (0 to 2)"),
])
def test_from_ptr_refuses_positions_outside_the_data(fn, args, message):
    raises(ValueError, message, fn, *args)


def test_from_ptr_needs_bytes():
    raises(TypeError, "expected bytes, str found", tk.AsStrFromPtr, "abc", 0, 1)
    raises(TypeError, "expected bytes, NoneType found", tk.AsUtf8FromPtr, None, 0, 0)


# ---------------------------------------------------------------------------
# Measures

@pytest.mark.parametrize("fn, args, expected", [
    (tk.Utf8Len, ("\xe9",), 2),
    (tk.Utf8Len, ("\xe9", 1), 0),
    (tk.Utf8Len, ("abcd", 1, 3), 2),
    (tk.Utf8Len, ("abcd", 3, 1), 0),
    (tk.Utf8Len, ("a\xe9\u20ac\U0001f600",), 10),
    (tk.Utf8Len, ("a\xe9\u20ac\U0001f600", 1, 3), 5),
    (tk.Utf8Len, ("a\xe9\u20ac\U0001f600", -1), 4),
    (tk.Utf8Len, ("\xe9\xe9\xe9", 1), 4),
    (tk.Utf8Len, ("",), 0),
    (tk.Utf8Len, (b"abcd", 1, 3), 2),
    (tk.Utf8Len, (b"abcd", 3, 1), 0),
    (tk.Utf8Len, (b"\xc3\xa9",), 2),
    (tk.CharLen, (b"\xc3\xa9",), 1),
    (tk.CharLen, (b"a\xc3\xa9b", 1, 3), 1),
    (tk.CharLen, (b"a\xc3\xa9b", 2, 4), 1),
    (tk.CharLen, (b"\x80\xbf",), 0),
    (tk.CharLen, (b"\xff\xc0\xf5",), 3),
    (tk.CharLen, (b"abc", 2, 1), 0),
    (tk.CharLen, ("a\xe9",), 2),
    (tk.CharLen, ("abc", 1), 2),
    (tk.CharLen, ("abc", 5, 1), 0),
])
def test_measure(fn, args, expected):
    assert fn(*args) == expected


@pytest.mark.parametrize("fn", [tk.Utf8Len, tk.CharLen])
@pytest.mark.parametrize("value, message", [
    (None, "object of type 'NoneType' has no len()"),
    (5, "Expected str, got int"),
    (bytearray(b"x"), "Expected str, got bytearray"),
    (S("x"), "Expected str, got S"),
    (B(b"x"), "Expected bytes, got B"),
])
def test_measure_errors(fn, value, message):
    raises(TypeError, message, fn, value)


def test_utf8_len_of_lone_surrogate_raises_whatever_the_range():
    for args in [("\ud800",), ("a\ud800", 0, 1), ("a\ud800", 5, 1)]:
        with pytest.raises(UnicodeEncodeError):
            tk.Utf8Len(*args)


def test_char_len_counts_lead_bytes_at_every_length():
    rng = random.Random(7)
    for n in range(80):
        data = bytes(rng.choice(b"a\x80\xbf\xc0\xe9\xff\x00") for _ in range(n))
        assert tk.CharLen(data) == sum(1 for b in data if not 0x80 <= b <= 0xBF)
        for start in range(0, n, 7):
            assert tk.CharLen(data, start) == tk.CharLen(data[start:])
            assert c_CountChars(data[start:], n - start) == tk.CharLen(data, start)


@pytest.mark.parametrize("length, expected", [(-1, 0), (0, 0), (1, 1), (2, 2), (3, 2), (4, 3)])
def test_count_chars_in_utf8_ptr(length, expected):
    assert c_CountChars(b"a\xc3\xa9b\xc3", length) == expected


@pytest.mark.parametrize("s", ["a\xe9b", b"a\xc3\xa9b"])
@pytest.mark.parametrize("offset, expected", [
    (0, 0), (1, 1), (2, 2), (3, 2), (4, 3), (100, 3), (-1, 2), (-4, 0), (-100, 0)])
def test_char_offset_for_utf8_offset(s, offset, expected):
    assert tk.CharOffsetForUtf8Offset(s, offset) == expected


@pytest.mark.parametrize("offset, expected", [(2, 2), (10, 3), (-1, 2), (-10, 0)])
def test_char_offset_of_ascii_str(offset, expected):
    assert tk.CharOffsetForUtf8Offset("abc", offset) == expected


@pytest.mark.parametrize("value, exc, message", [
    (None, ValueError, "s must be a bytes or unicode instance"),
    (5, ValueError, "s must be a bytes or unicode instance"),
    (bytearray(b"x"), ValueError, "s must be a bytes or unicode instance"),
    (S("x"), TypeError, "Expected str, got S"),
    (B(b"x"), TypeError, "Expected bytes, got B"),
])
def test_char_offset_errors(value, exc, message):
    raises(exc, message, tk.CharOffsetForUtf8Offset, value, 0)


def test_char_offset_of_lone_surrogate_raises():
    with pytest.raises(UnicodeEncodeError):
        tk.CharOffsetForUtf8Offset("a\ud800", 0)


def test_c_level_optional_argument_records():
    # A count of 1 gives `start` alone: `end` keeps its default whatever the record holds.
    assert c_Utf8Len("abcd", record(1)) == 3
    assert c_Utf8Len("abcd", record(1, 2)) == 1
    assert c_Utf8Len("abcd", record()) == 4
    assert c_Utf8Len("abcd", None) == 4
    assert c_AsStr(b"abcd", record(2)) == "cd"
    assert c_IntegerForBytes(b"x=-17", record(2)) == -17
    assert c_IntegerForBytes(b"x=-17", record(2, 4)) == -1
    assert c_IntegerForBytes(b"42", None) == 42


# ---------------------------------------------------------------------------
# Concatenation

@pytest.mark.parametrize("args, expected", [
    ((None,) * 5, b""),
    (("\xe9", None, None, None, None), b"\xc3\xa9"),
    (("a", b"b", None, "c", b""), b"abc"),
    ((b"x" * 100, None, None, None, None), b"x" * 100),
    ((b"x" * 99, "\xe9", None, None, None), b"x" * 99 + b"\xc3\xa9"),
    ((B(b"sub"), S("str"), None, None, None), b"substr"),
    ((b"a\x00b", "c\x00d", None, None, None), b"a\x00bc\x00d"),
    ((b"a\x00b" * 40, "c\x00d" * 40, None, None, None), b"a\x00b" * 40 + b"c\x00d" * 40),
])
def test_utf8_concat5(args, expected):
    result = tk.Utf8Concat5(*args)
    assert result == expected and type(result) is bytes


def test_utf8_concat5_long_road():
    pieces = [bytes([65 + i]) * 30 for i in range(5)]
    assert tk.Utf8Concat5(*pieces) == b"".join(pieces)
    big = ["\xe9" * 60, b"b" * 150, S("c" * 101), B(b"d" * 102), "\U0001f600" * 30]
    assert tk.Utf8Concat5(*big) == b"".join(p.encode() if isinstance(p, str) else p for p in big)
    assert tk.Utf8Concat5(b"x" * 101, None, None, None, None) == b"x" * 101


def test_utf8_concat_errors_on_either_road():
    with pytest.raises(TypeError):
        tk.Utf8Concat5(1, None, None, None, None)
    with pytest.raises(TypeError):
        tk.Utf8Concat5(b"x" * 200, 1, None, None, None)
    with pytest.raises(TypeError):
        tk.Utf8Concat5("a", bytearray(b"b"), None, None, None)
    with pytest.raises(UnicodeEncodeError):
        tk.Utf8Concat5("\ud800", None, None, None, None)
    with pytest.raises(UnicodeEncodeError):
        tk.Utf8Concat5(b"x" * 200, "\ud800", None, None, None)
    raises(TypeError, "Utf8Concat5() takes exactly 5 positional arguments (4 given)",
           tk.Utf8Concat5, "a", "b", "c", "d")


@pytest.mark.parametrize("fn, args, expected", [
    (tk.Utf8Concat2, ("a", b"b"), b"ab"),
    (tk.Utf8Concat2, (None, None), b""),
    (tk.Utf8Concat3, ("a", None, "\xe9"), b"a\xc3\xa9"),
    (tk.Utf8Concat4, ("a", "b", "c", b"d" * 200), b"abc" + b"d" * 200),
])
def test_utf8_concat_fewer(fn, args, expected):
    assert fn(*args) == expected


# ---------------------------------------------------------------------------
# Intern, IsSequenceOfStrings, single bytes

def test_intern():
    s = "".join(["tk_", "interned", "_name"])
    result = tk.Intern(s)
    assert result is sys.intern(s)
    assert tk.Intern(s=result) is result
    raises(TypeError, "Argument 's' has incorrect type (expected str, got int)", tk.Intern, 1)
    raises(TypeError, "Argument 's' has incorrect type (expected str, got S)", tk.Intern, S("x"))
    with pytest.raises(TypeError):
        tk.Intern(None)  # reaches sys.intern, which refuses it
    # Interned in place by the interpreter's own sys.intern: mortal, as sys.intern's are.
    fresh = tk.Intern("".join(["tk_", "mortal", "_name"]))
    assert sys._is_interned(fresh) and not sys._is_immortal(fresh)


def test_intern_calls_a_sys_intern_replaced_before_load():
    """The function bound at load is the one called, also when it is not the built-in."""
    import subprocess
    code = ("import sys\n"
            "seen = []\n"
            "sys.intern = lambda s: seen.append(s) or s\n"
            "from pysource import textkit\n"
            "s = ''.join(['a', 'b'])\n"
            "assert textkit.Intern(s) is s and seen[-1] is s and not sys._is_interned(s)\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def broken_iterator():
    yield "a"
    raise KeyError("boom")


@pytest.mark.parametrize("value, expected", [
    ([], True), ((), True), (["a", b"b"], True), ((None,), False), (["a", 1], False),
    ("abc", True), ([S("x"), B(b"y")], True), (iter(["a", "b"]), True),
    ((x for x in ["a", None]), False), ({"a": 1}, True), ([bytearray(b"a")], False),
])
def test_is_sequence_of_strings(value, expected):
    assert tk.IsSequenceOfStrings(value) is expected


def test_is_sequence_of_strings_passes_errors_on():
    with pytest.raises(TypeError):
        tk.IsSequenceOfStrings(5)
    with pytest.raises(KeyError):
        tk.IsSequenceOfStrings(broken_iterator())


@pytest.mark.parametrize("s, i, expected", [
    (b"abc", -1, b"c"), (b"abc", 0, b"a"), (b"abc", 3, b""), (b"abc", -4, b""),
    (b"abc", -5, b"b"), (b"abc", MAXEND, b""), (b"", 0, b""),
    ("abc", 1, "b"), ([1, 2, 3], -1, [3]), (bytearray(b"ab"), 1, bytearray(b"b")),
])
def test_get_one_byte_for_python_code(s, i, expected):
    result = tk.GetOneByte(s, i)
    assert result == expected and type(result) is type(expected)


def test_get_one_byte_for_python_code_errors():
    raises(TypeError, "'int' object is unsliceable", tk._GetOneByteForPythonCode, 5, 0)
    raises(TypeError, "object of type 'int' has no len()", tk._GetOneByteForPythonCode, 5, -1)


@pytest.mark.parametrize("s, i, expected", [(b"abc", -1, 0x63), (b"abc", 0, 0x61),
                                            (b"\xff", 0, 255), (B(b"xy"), 1, 0x79)])
def test_c_get_one_byte(s, i, expected):
    assert c_GetOneByte(s, i) == expected


@pytest.mark.parametrize("s, i, exc, message", [
    (None, 0, TypeError, "'NoneType' object is not subscriptable"),
    (b"abc", 3, IndexError, "string index out of range"),
    (b"abc", -4, IndexError, "string index out of range"),
    (b"", 0, IndexError, "string index out of range"),
])
def test_c_get_one_byte_errors(s, i, exc, message):
    raises(exc, message, c_GetOneByte, s, i)


# ---------------------------------------------------------------------------
# Decimal integer text

PARSED = [(b"", 0), (b"+", 0), (b"-", 0), (b"42", 42), (b"+42", 42), (b"-42", -42),
          (b"007", 7), (b"-0", 0), (b"9223372036854775807", 9223372036854775807),
          (b"-9223372036854775808", -9223372036854775808)]
INVALID = [b" 42", b"42 ", b"4_2", b"--4", b"+-4", b"4-", b"4+", "\uff14\uff12".encode(),
           "\u0663".encode(), b"1.0", b"1e3", b"0x1", b"\x00"]


@pytest.mark.parametrize("text, expected", PARSED)
def test_integer_parsers(text, expected):
    assert tk.IntegerForBytes(text) == expected
    assert tk.IntegerForStr(text.decode()) == expected
    assert tk.IntegerForUtf8Ptr(text, 0, len(text)) == expected
    assert tk.IntegerForUtf8Ptr(bytearray(text), 0, len(text)) == expected


@pytest.mark.parametrize("text", INVALID)
def test_integer_parsers_refuse(text):
    raises(ValueError, "Invalid integer", tk.IntegerForBytes, text)
    raises(ValueError, "Invalid integer", tk.IntegerForUtf8Ptr, text, 0, len(text))
    raises(ValueError, "Invalid integer", tk.IntegerForStr, text.decode("utf-8"))


@pytest.mark.parametrize("fn, args, expected", [
    (tk.IntegerForBytes, (b"x=-17", -3), -17),
    (tk.IntegerForBytes, (b"x=-17", 2), -17),
    (tk.IntegerForBytes, (b"x=-17", 2, 100), -17),
    (tk.IntegerForBytes, (b"x=-17", 4, 2), 0),
    (tk.IntegerForBytes, (b"x=-17", -100, 0), 0),
    (tk.IntegerForStr, ("\xe9=12", 2), 12),
    (tk.IntegerForStr, ("\xe9=12", -2), 12),
    (tk.IntegerForStr, ("\xe9=12\u20ac", 2, 4), 12),
    (tk.IntegerForStr, ("x=-17", 2), -17),
    (tk.IntegerForUtf8Ptr, (b"x=-17", 2, 5), -17),
    (tk.IntegerForUtf8Ptr, (b"x=-17", 5, 2), 0),
    # Text beyond 64 bits wraps around as a two's-complement value.
    (tk.IntegerForBytes, (b"9223372036854775808",), -9223372036854775808),
    (tk.IntegerForBytes, (b"18446744073709551617",), 1),
])
def test_integer_parser_ranges(fn, args, expected):
    assert fn(*args) == expected


def test_integer_parser_keywords_and_defaults():
    assert tk.IntegerForBytes(b=b"x12", start=1) == 12
    assert tk.IntegerForStr(s="x12", start=1, end=sys.maxsize) == 12
    raises(ValueError, "Invalid integer", tk.IntegerForStr, "x12")
    assert tk.IntegerForStr("x12", start=1) == 12


@pytest.mark.parametrize("fn, value, message", [
    (tk.IntegerForBytes, "12", "Argument 'b' has incorrect type (expected bytes, got str)"),
    (tk.IntegerForBytes, None, "Argument 'b' has incorrect type (expected bytes, got NoneType)"),
    (tk.IntegerForBytes, B(b"1"), "Argument 'b' has incorrect type (expected bytes, got B)"),
    (tk.IntegerForStr, b"12", "Argument 's' has incorrect type (expected str, got bytes)"),
    (tk.IntegerForStr, None, "Argument 's' has incorrect type (expected str, got NoneType)"),
    (tk.IntegerForStr, S("1"), "Argument 's' has incorrect type (expected str, got S)"),
])
def test_integer_parser_types(fn, value, message):
    raises(TypeError, message, fn, value)


def test_c_integer_for_bytes_refuses_other_types():
    raises(TypeError, "Expected bytes, got str", c_IntegerForBytes, "12", None)


@pytest.mark.parametrize("i", [0, 1, -1, -5, 42, 10 ** 18, 2 ** 63 - 1, -2 ** 63]
                         + [random.Random(3).randrange(-2 ** 63, 2 ** 63) for _ in range(50)])
def test_bytes_for_integer_round_trip(i):
    text = tk.BytesForInteger(i)
    assert text == str(i).encode("ascii") and type(text) is bytes
    assert tk.IntegerForBytes(text) == i


def test_bytes_for_integer_range():
    assert tk.BytesForInteger(-5) == b"-5" and tk.BytesForInteger(i=0) == b"0"
    with pytest.raises(OverflowError):
        tk.BytesForInteger(2 ** 63)
    with pytest.raises(TypeError):
        tk.BytesForInteger("1")


# ---------------------------------------------------------------------------
# Position and character-class family

def ref_adjust(data, pos, diff, end):
    """The stepping algorithm, written out."""
    cont = lambda i: 0x80 <= data[i] <= 0xBF  # noqa: E731
    if 0 <= pos < end:
        while pos >= 0 and cont(pos):
            pos -= 1
    while diff > 0:
        diff -= 1
        pos += 1
        while pos < end and cont(pos):
            pos += 1
        if pos >= end:
            break
    while diff < 0:
        diff += 1
        pos -= 1
        while pos >= 0 and cont(pos):
            pos -= 1
        if pos < 0:
            break
    return pos


def ref_char(data, pos, end):
    """The decoding of the character at a position, written out."""
    nxt = ref_adjust(data, pos, 1, end)
    if nxt > end:
        return "\x00"
    return data[pos:nxt].decode("utf-8", "replace")[0]


AE = b"a\xc3\xa9"


@pytest.mark.parametrize("pos, diff, expected", [
    (2, 0, 1), (0, 1, 1), (1, 1, 3), (2, -1, 0), (0, -1, -1), (0, 5, 3), (3, 1, 4),
    (-1, 1, 0), (-1, 0, -1), (-1, -1, -2), (3, -1, 1), (3, 0, 3), (1, -5, -1), (2, 1, 3)])
def test_adjust_utf8_pos(pos, diff, expected):
    assert tk.AdjustUtf8Pos(AE, pos, diff, 3) == expected
    assert tk.AdjustUtf8Pos(utf8_ptr=bytearray(AE), pos=pos, diff=diff, end_pos=3) == expected


def test_adjust_utf8_pos_follows_the_algorithm():
    rng = random.Random(11)
    for _ in range(300):
        data = bytes(rng.choice(b"a\x80\xbf\xc3\xe2\xf0\xff") for _ in range(rng.randrange(8)))
        end = rng.randrange(len(data) + 1)
        for pos in range(-1, len(data) + 1):
            for diff in range(-3, 4):
                assert tk.AdjustUtf8Pos(data, pos, diff, end) == ref_adjust(data, pos, diff, end)


@pytest.mark.parametrize("args, message", [
    ((AE, -2, 1, 3), "pos -2 outside the data (-1 to 3)"),
    ((AE, 4, -1, 3), "pos 4 outside the data (-1 to 3)"),
    ((AE, 0, 1, 4), "end_pos 4 outside the data (0 to 3)"),
    ((AE, 0, 1, -1), "end_pos -1 outside the data (0 to 3)"),
    ((b"", 0, 1, 1), "end_pos 1 outside the data (0 to 0)"),
])
def test_adjust_utf8_pos_refuses_positions_outside_the_data(args, message):
    raises(ValueError, message, tk.AdjustUtf8Pos, *args)


@pytest.mark.parametrize("data, pos, end, expected", [
    (AE, 0, 3, "a"), (AE, 1, 3, "\xe9"), (AE, 2, 3, "\ufffd"), (AE, 3, 3, "\x00"),
    (AE, 2, 1, "\x00"), (AE, 1, 2, "\ufffd"),
    (b"\xe2\x82\xac", 0, 3, "\u20ac"), (b"\xf0\x9f\x98\x80", 0, 4, "\U0001f600"),
    (b"\xff", 0, 1, "\ufffd"), (b"\xc0\x80", 0, 2, "\ufffd"), (b"\xc1\xbf", 0, 2, "\ufffd"),
    (b"\xe2\x82", 0, 2, "\ufffd"), (b"\xe2\x82x", 0, 3, "\ufffd"),
    (b"\xe0\x80\x80", 0, 3, "\ufffd"), (b"\xed\xa0\x80", 0, 3, "\ufffd"),
    (b"\xf4\x90\x80\x80", 0, 4, "\ufffd"), (b"\xf5\x80\x80\x80", 0, 4, "\ufffd"),
    (b"\xc3\xa9\xa9\xa9", 0, 4, "\xe9"), (b"\xc3\xa9", 1, 2, "\ufffd"),
])
def test_ucs4_char_at_utf8_pos(data, pos, end, expected):
    assert tk.Ucs4CharAtUtf8Pos(data, pos, end) == expected
    assert tk._NonInlineUcs4CharAtUtf8Pos(data, pos, end) == expected
    assert c_NonInline(data, pos, end) == ord(expected)


def test_decoder_matches_the_replacing_decoder():
    conts = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF]
    cases = [bytes([b0, b1]) for b0 in range(0x80, 0x100) for b1 in range(256)]
    cases += [bytes([b0, b1, b2, b3]) for b0 in range(0xE0, 0xF8) for b1 in conts
              for b2 in (0x41, 0x80, 0xBF) for b3 in (0x41, 0x80)]
    for data in cases:
        for end in range(1, len(data) + 1):
            expected = ref_char(data, 0, end)
            assert tk._NonInlineUcs4CharAtUtf8Pos(data, 0, end) == expected, (data, end)
            assert tk.Ucs4CharAtUtf8Pos(data, 0, end) == expected, (data, end)


READERS = [tk.Ucs4CharAtUtf8Pos, tk._NonInlineUcs4CharAtUtf8Pos, tk.IsSpaceAtUtf8Pos,
           tk.IsDigitAtUtf8Pos, tk.IsAlnumAtUtf8Pos]


@pytest.mark.parametrize("fn", READERS)
@pytest.mark.parametrize("args, message", [
    ((AE, -1, 3), "pos -1 outside the data (0 to 3)"),
    ((AE, 4, 3), "pos 4 outside the data (0 to 3)"),
    ((AE, 0, 4), "end_pos 4 outside the data (0 to 3)"),
    ((AE, 0, -1), "end_pos -1 outside the data (0 to 3)"),
    ((b"", 0, 1), "end_pos 1 outside the data (0 to 0)"),
])
def test_readers_refuse_positions_outside_the_data(fn, args, message):
    raises(ValueError, message, fn, *args)
    raises(ValueError, message, tk.IsIdentifierCharAtUtf8Pos, *args, True)


def test_readers_take_the_pointer_after_running_index_code():
    data = bytearray(b"abc")

    class Shrinking:
        def __index__(self):
            data.clear()
            return 2

    raises(ValueError, "pos 2 outside the data (0 to 0)",
           tk.Ucs4CharAtUtf8Pos, data, Shrinking(), 3)


def test_readers_at_the_end_answer_nothing():
    for fn in READERS[2:]:
        assert fn(b" 1a", 3, 3) is False
        assert fn(b" 1a", 1, 0) is False
    assert tk.IsIdentifierCharAtUtf8Pos(b"a", 1, 1, True) is False


def test_ascii_classes_are_exact():
    for b in range(128):
        data = bytes([b])
        assert tk.IsSpaceAtUtf8Pos(data, 0, 1) is (b in (9, 10, 11, 12, 13, 32)), b
        assert tk.IsDigitAtUtf8Pos(data, 0, 1) is chr(b).isdigit(), b
        assert tk.IsAlnumAtUtf8Pos(data, 0, 1) is chr(b).isalnum(), b
        name_start = chr(b).isalpha() or b == 0x5F
        assert tk.IsIdentifierChar(b, True) is name_start, b
        assert tk.IsIdentifierChar(chr(b), False) is (name_start or chr(b).isdigit()), b
        assert tk.IsIdentifierCharAtUtf8Pos(data, 0, 1, True) is name_start, b


@pytest.mark.parametrize("fn, char, expected", [
    (tk.IsSpaceAtUtf8Pos, "\x1c", False), (tk.IsSpaceAtUtf8Pos, "\xa0", True),
    (tk.IsSpaceAtUtf8Pos, "\u3000", True), (tk.IsSpaceAtUtf8Pos, "\xe9", False),
    (tk.IsSpaceAtUtf8Pos, "\u2028", True), (tk.IsDigitAtUtf8Pos, "\u0663", True),
    (tk.IsDigitAtUtf8Pos, "\xb2", True), (tk.IsDigitAtUtf8Pos, "\xbd", False),
    (tk.IsAlnumAtUtf8Pos, "\xe9", True), (tk.IsAlnumAtUtf8Pos, "\xbd", True),
    (tk.IsAlnumAtUtf8Pos, "\u2028", False), (tk.IsAlnumAtUtf8Pos, "\ufffd", False),
])
def test_character_classes_beyond_ascii(fn, char, expected):
    data = b"x" + char.encode()
    assert fn(data, 1, len(data)) is expected


def test_character_classes_follow_the_interpreter():
    for cp in list(range(0x80, 0x800)) + list(range(0x800, 0x30000, 37)):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        data = ch.encode()
        n = len(data)
        assert tk.IsSpaceAtUtf8Pos(data, 0, n) is ch.isspace(), hex(cp)
        assert tk.IsDigitAtUtf8Pos(data, 0, n) is ch.isdigit(), hex(cp)
        assert tk.IsAlnumAtUtf8Pos(data, 0, n) is ch.isalnum(), hex(cp)
        assert tk.IsIdentifierCharAtUtf8Pos(data, 0, n, True) is ch.isidentifier(), hex(cp)
        assert tk.IsIdentifierChar(cp, False) is (ch.isidentifier() or ch.isdigit()), hex(cp)
        assert tk.Ucs4CharAtUtf8Pos(data, 0, n) == ch


@pytest.mark.parametrize("u, initial, expected", [
    (0x31, True, False), (0x31, False, True), ("\u0301", True, False), ("\u0301", False, False),
    ("_", True, True), ("_", False, True), ("\xe9", True, True), ("\u0663", True, False),
    ("\u0663", False, True), ("\ufffd", False, False), ("$", False, False),
    ("\u200d", False, False), ("\u203f", False, False), (0x10FFFF, False, False),
    ("a", [], True), ("1", [], True), ("1", "yes", False),
])
def test_is_identifier_char(u, initial, expected):
    assert tk.IsIdentifierChar(u, initial) is expected


@pytest.mark.parametrize("u, exc, message", [
    ("ab", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    ("", ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 0"),
    (0x110000, OverflowError, "value too large to convert to Py_UCS4"),
    (-1, OverflowError, "can't convert negative value to Py_UCS4"),
    (1.5, TypeError, "an integer is required (got type float)"),
])
def test_is_identifier_char_code_point_argument(u, exc, message):
    raises(exc, message, tk.IsIdentifierChar, u, True)


@pytest.mark.parametrize("data, pos, initial, expected", [
    (b"a1", 1, True, False), (b"a1", 1, False, True), ("a\xe9".encode(), 1, True, True),
    ("a\u0301".encode(), 1, False, False), (b"a\xff", 1, False, False),
])
def test_is_identifier_char_at_utf8_pos(data, pos, initial, expected):
    assert tk.IsIdentifierCharAtUtf8Pos(data, pos, len(data), initial) is expected


@pytest.mark.parametrize("args, expected", [
    ((b"a\nb\n", 4, 10, 0), 1), ((b"a\nb\n", 4, 10, 2), 3), ((b"a\nb\nc", 5, 10, 4), -1),
    ((b"\xff", 1, -1, 0), 0), ((b"abcabc", 3, 0x63, 0), 2), ((b"abcabc", 2, 0x63, 0), -1),
    ((bytearray(b"xyz"), 3, 0x7A, 1), 2), ((b"a\x00", 2, 0, 0), 1),
])
def test_ptr_find_byte(args, expected):
    assert tk.PtrFindByte(*args) == expected


@pytest.mark.parametrize("args, exc, message", [
    ((b"abc", 3, 0x61, 3), ValueError, "Invalid start"),
    ((b"abc", 3, 0x61, -1), ValueError, "Invalid start"),
    ((b"", 0, 0x61, 0), ValueError, "Invalid start"),
    ((b"abc", 2, 0x61, 2), ValueError, "Invalid start"),
    ((b"abc", 4, 0x61, 0), ValueError, "length 4 outside the data (0 to 3)"),
    ((b"abc", -1, 0x61, 0), ValueError, "length -1 outside the data (0 to 3)"),
    ((b"abc", 3, 128, 0), OverflowError, "value too large to convert to char"),
    ((b"abc", 3, -129, 0), OverflowError, "value too large to convert to char"),
    (("abc", 3, 0x61, 0), TypeError, "expected bytes, str found"),
])
def test_ptr_find_byte_errors(args, exc, message):
    raises(exc, message, tk.PtrFindByte, *args)


@pytest.mark.parametrize("args, expected", [
    ((b"abc", 0x63), 2), ((b"abc", 0x63, 2), 2), ((b"abc", 0x61, 1), -1),
    ((b"a\xffb", -1), 1), ((b"abc",), None),
])
def test_bytes_find_byte(args, expected):
    if expected is None:
        with pytest.raises(TypeError):
            tk.BytesFindByte(*args)
    else:
        assert tk.BytesFindByte(*args) == expected


@pytest.mark.parametrize("args, exc, message", [
    ((b"abc", 0x63, 3), ValueError, "Invalid start"),
    ((b"", 0x63), ValueError, "Invalid start"),
    ((None, 0x63), TypeError, "expected bytes, NoneType found"),
    ((bytearray(b"a"), 0x63), TypeError,
     "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
    ((B(b"a"), 0x63), TypeError, "Argument 'b' has incorrect type (expected bytes, got B)"),
    ((b"a", 200), OverflowError, "value too large to convert to char"),
])
def test_bytes_find_byte_errors(args, exc, message):
    raises(exc, message, tk.BytesFindByte, *args)


@pytest.mark.parametrize("pos, length, expected", [
    (-3, 10, 7), (-30, 10, 0), (30, 10, 10), (5, 10, 5), (0, 0, 0), (-1, 0, 0)])
def test_adjust_pos_arg(pos, length, expected):
    assert tk.AdjustPosArg(pos, length) == expected


@pytest.mark.parametrize("s, i, expected", [
    (b"abc", -1, 0x63), (b"abc", 0, 0x61), ("\xe9", 0, 0xE9), ("a\U0001f600", -1, 0x1F600),
    (b"\xff", 0, 255)])
def test_ord_at(s, i, expected):
    assert tk.OrdAt(s, i) == expected


@pytest.mark.parametrize("s, i, exc, message", [
    (b"abc", 3, IndexError, "string index out of range"),
    (b"abc", -4, IndexError, "string index out of range"),
    ("", 0, IndexError, "string index out of range"),
    (S("x"), 0, TypeError, "Expected str, got S"),
    (B(b"x"), 0, TypeError, "Expected bytes, got B"),
    (None, 0, TypeError, "Expected str, got NoneType"),
])
def test_ord_at_errors(s, i, exc, message):
    raises(exc, message, tk.OrdAt, s, i)


@pytest.mark.parametrize("u, expected", [
    (b"a\x00b", b"a"), ("\xe9x", b"\xc3\xa9x"), (B(b"sub"), b"sub"), ("", b"")])
def test_get_utf8_ptr(u, expected):
    assert tk.GetUtf8Ptr(u) == expected


def test_get_utf8_ptr_errors():
    with pytest.raises(TypeError):
        tk.GetUtf8Ptr(None)
    with pytest.raises(UnicodeEncodeError):
        tk.GetUtf8Ptr("\ud800")


@pytest.mark.parametrize("b, expected", [
    (0x00, True), (0x7F, True), (0x80, False), (0xBF, False), (0xC0, True), (0xFF, True)])
def test_is_utf8_lead_byte(b, expected):
    assert tk.IsUtf8LeadByte(b) is expected


@pytest.mark.parametrize("b, message", [
    (256, "value too large to convert to unsigned char"),
    (-1, "can't convert negative value to unsigned char")])
def test_is_utf8_lead_byte_range(b, message):
    raises(OverflowError, message, tk.IsUtf8LeadByte, b)


# ---------------------------------------------------------------------------
# Text position records

def fields(p):
    return (p.lineno, p.char_col, p.utf8_col)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (0, 0, 0)), ((5,), {}, (5, 0, 0)), ((), {"utf8_col": 2}, (0, 0, 2)),
    ((1, 2, 3), {}, (1, 2, 3)), ((1,), {"utf8_col": 3}, (1, 0, 3)), ((True,), {}, (1, 0, 0)),
    ((-2 ** 63, 2 ** 63 - 1), {}, (-2 ** 63, 2 ** 63 - 1, 0)),
])
def test_text_pos_info_factory(args, kwargs, expected):
    p = tk.TextPosInfo(*args, **kwargs)
    assert type(p) is tk._CTextPosInfo and fields(p) == expected


def test_text_pos_info_factory_errors():
    raises(TypeError, "TextPosInfo() takes at most 3 positional arguments (4 given)",
           tk.TextPosInfo, 1, 2, 3, 4)
    with pytest.raises(TypeError):
        tk.TextPosInfo("1")
    with pytest.raises(OverflowError):
        tk.TextPosInfo(2 ** 63)


def test_c_text_pos_info_factory():
    assert fields(c_TextPosInfo(None)) == (0, 0, 0)
    assert fields(c_TextPosInfo(ctypes.pointer(PosRecord(2, 4, 5, 99)))) == (4, 5, 0)
    assert fields(c_TextPosInfo(ctypes.pointer(PosRecord(0, 4, 5, 6)))) == (0, 0, 0)


def test_text_pos_info_class():
    assert fields(tk._CTextPosInfo()) == (0, 0, 0)
    raises(TypeError, "_CTextPosInfo() takes no arguments (1 given)", tk._CTextPosInfo, 1)
    assert repr(tk.TextPosInfo(utf8_col=2)) == "TextPosInfo(lineno=0, char_col=0, utf8_col=2)"
    assert repr(tk.TextPosInfo(-1, 20, 300)) == "TextPosInfo(lineno=-1, char_col=20, utf8_col=300)"
    p = tk.TextPosInfo(1, 2, 3)
    for name in ("lineno", "char_col", "utf8_col"):
        with pytest.raises(AttributeError):
            setattr(p, name, 0)
        with pytest.raises(AttributeError):
            delattr(p, name)
    assert fields(p) == (1, 2, 3)


@pytest.mark.parametrize("start, text, end, count", [
    ((0, 0, 0), "", (0, 0, 0), 0),
    ((4, 5, 6), "", (4, 5, 6), 0),
    ((0, 0, 0), "ab", (0, 2, 2), 2),
    ((0, 0, 0), "\xe9", (0, 1, 2), 1),
    ((0, 0, 0), "\u20ac", (0, 1, 3), 1),
    ((0, 0, 0), "\U0001f600", (0, 1, 4), 1),
    ((0, 0, 0), "\ud800", (0, 1, 3), 1),
    ((3, 5, 7), "x\ny", (4, 1, 1), 3),
    ((0, 0, 0), "a\r\nb", (1, 1, 1), 4),
    ((0, 0, 0), "a\rb", (1, 1, 1), 3),
    ((0, 0, 0), "\r\r\n", (2, 0, 0), 3),
    ((0, 0, 0), "ab\r", (1, 0, 0), 3),
    ((0, 0, 0), "\t", (0, 1, 1), 1),
    ((0, 0, 0), "\x0c\x0b\x85\u2028\u2029", (0, 5, 1 + 1 + 2 + 3 + 3), 5),
    ((0, 0, 0), "\xe9\n\u20ac\U0001f600", (1, 2, 7), 4),
    ((0, 9, 9), "\n\n\xe9", (2, 1, 2), 3),
])
def test_advance(start, text, end, count):
    p = tk.TextPosInfo(*start)
    assert p.Advance(text) == count
    assert fields(p) == end


def test_advance_sees_only_its_own_text():
    p = tk.TextPosInfo()
    p.Advance("a\r")
    p.Advance("\nb")
    assert fields(p) == (2, 1, 1)


def test_advance_errors():
    p = tk.TextPosInfo(1, 2, 3)
    raises(ValueError, "Advance(): text must be a str, not None", p.Advance, None)
    raises(TypeError, "Argument 'text' has incorrect type (expected str, got S)", p.Advance, S("x"))
    raises(TypeError, "Argument 'text' has incorrect type (expected str, got bytes)",
           p.Advance, b"x")
    raises(TypeError, "Advance() takes exactly 1 positional argument (0 given)", p.Advance)
    assert fields(p) == (1, 2, 3)
    assert p.Advance(text="ab") == 2 and fields(p) == (1, 4, 5)


def test_copy_is_distinct():
    p = tk.TextPosInfo(1, 2, 3)
    q = p.Copy()
    assert type(q) is tk._CTextPosInfo and q is not p and fields(q) == (1, 2, 3)
    q.Advance("x\ny")
    assert fields(p) == (1, 2, 3) and fields(q) == (2, 1, 1)
    with pytest.raises(TypeError):
        p.Copy(1)
    with pytest.raises(TypeError):
        p.Copy(x=1)


def test_text_pos_info_subclass():
    class Sub(tk._CTextPosInfo):
        def __init__(self, lineno):
            self.extra = lineno

    s = Sub(3)
    assert fields(s) == (0, 0, 0) and s.extra == 3
    assert s.Advance("ab") == 2 and fields(s.Copy()) == (0, 2, 2)
    assert type(s.Copy()) is tk._CTextPosInfo


def vtable_entry(index, restype, *argtypes):
    capsule = vars(tk._CTextPosInfo)["__c_vtable__"]
    table = _GetPointer(capsule, None)
    address = ctypes.c_void_p.from_address(table + index * ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


c_Advance = vtable_entry(0, SSIZE, PO, PO)
c_Copy = vtable_entry(1, PO, PO)


def test_c_level_methods():
    p = tk.TextPosInfo(1, 2, 3)
    assert c_Advance(p, "a\nbc") == 4 and fields(p) == (2, 2, 2)
    raises(ValueError, "Advance(): text must be a str, not None", c_Advance, p, None)
    q = c_Copy(p)
    assert q is not p and fields(q) == (2, 2, 2)


def test_c_level_methods_call_python_overrides():
    class Sub(tk._CTextPosInfo):
        def Advance(self, text):
            return 40 + len(text)

        def Copy(self):
            return tk.TextPosInfo(7)

    class Plain(tk._CTextPosInfo):
        pass

    assert c_Advance(Sub(), "ab") == 42
    assert fields(c_Copy(Sub())) == (7, 0, 0)
    p = Plain()
    assert c_Advance(p, "ab") == 2 and fields(p) == (0, 2, 2)
    assert type(c_Copy(p)) is tk._CTextPosInfo

    class BadCopy(tk._CTextPosInfo):
        def Copy(self):
            return 5

    raises(TypeError, "Expected _CTextPosInfo, got int", c_Copy, BadCopy())


@pytest.mark.parametrize("answer", [-1, -5])
def test_c_level_advance_refuses_a_negative_count_from_an_override(answer):
    # A negative count would read as a failure with no exception set.
    class Sub(tk._CTextPosInfo):
        def Advance(self, text):
            return answer

    raises(ValueError, "a count cannot be negative", c_Advance, Sub(), "ab")


@pytest.mark.parametrize("fn, text", [
    (tk.AsStr, "(s, start=0, end=9223372036854775807)"),
    (tk.IntegerForBytes, f"(b, start=0, end={sys.maxsize})"),
    (tk.AdjustUtf8Pos, "(utf8_ptr, pos, diff, end_pos)"),
    (tk.BytesFindByte, "(b, c, start=0)"),
    (tk.TextPosInfo, "(lineno=0, char_col=0, utf8_col=0)"),
    (tk._CTextPosInfo.Advance, "(self, /, text)"),
])
def test_signatures(fn, text):
    import inspect
    assert str(inspect.signature(fn)) == text
