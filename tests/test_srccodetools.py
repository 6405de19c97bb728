"""pysource.srccodetools: the non-nested scanner, string prefixes, the argument record,
the comma-separated items scanner and argument, subscript and single-argument parsing."""
import copy
import ctypes
import gc
import os
import pickle
import subprocess
import sys

import pytest

import leakcheck

from pysource import srccodetools as s

MAXSIZE = sys.maxsize
NUL = "\0"
# Appended to a text (outside the scanned range) to store it 2 or 4 bytes per character.
WIDENER = {1: "", 2: "\u0100", 4: "\U0001F600"}


class S(str):
    pass


def raises(exc, message, fn, *args, **kwargs):
    """Calls fn and checks the exception type and its exact message."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def R(name=None, pos_index=-1, **fields):
    return s.CArgTextInfo(name, pos_index, **fields)


def V(value, pos_index, **fields):
    """A call argument record."""
    return s.CArgTextInfo(None, pos_index, value=value, **fields)


# ---------------------------------------------------------------------------
# C-level entries, called through their capsules.

_GetName = ctypes.pythonapi.PyCapsule_GetName
_GetName.restype, _GetName.argtypes = ctypes.c_char_p, [ctypes.py_object]
_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
_GetPointer.restype, _GetPointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
PO, SSIZE = ctypes.py_object, ctypes.c_ssize_t


def centry(name, restype, *argtypes):
    capsule = s.__c_api__[name]
    address = _GetPointer(capsule, _GetName(capsule))
    return ctypes.PYFUNCTYPE(restype, *argtypes)(address)


class DefArgsRecord(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("start", SSIZE), ("end", SSIZE),
                ("from_pyi_file", ctypes.c_int), ("all_pos_only_args", ctypes.c_int)]


class CommaSepRecord(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("start_i", SSIZE), ("end_i", SSIZE),
                ("strip", ctypes.c_int)]


class RangeRecord(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("start", SSIZE), ("end", SSIZE)]


c_ParseDefArgs = centry("ParseDefArgs", PO, PO, ctypes.POINTER(DefArgsRecord))
c_GetItemList = centry("GetItemListFromCommaSep", PO, PO, ctypes.POINTER(CommaSepRecord))
c_IsStringStart = centry("IsStringStart", ctypes.c_int, PO, ctypes.POINTER(RangeRecord))
c_ParseSingleInvokeArg = centry("ParseSingleInvokeArg", PO, PO, SSIZE, ctypes.c_void_p)

EXPORTS = [
    ("GetItemListFromCommaSep", "PyObject* (PyObject*, const GetItemListFromCommaSepArgs*)"),
    ("GetStringPrefix", "PyObject* (PyObject*, const GetStringPrefixArgs*)"),
    ("ParseDefArgs", "PyObject* (PyObject*, const ParseDefArgsArgs*)"),
    ("ParseDefSubscripts", "PyObject* (PyObject*, const ParseDefSubscriptsArgs*)"),
    ("ParseInvokeArgs", "PyObject* (PyObject*, const ParseInvokeArgsArgs*)"),
    ("IsStringStart", "int (PyObject*, const IsStringStartArgs*)"),
    ("ParseSingleInvokeArg", "PyObject* (PyObject*, Py_ssize_t, const ParseSingleInvokeArgArgs*)"),
    ("AcquireNonNestedScanner",
     "CNonNestedScanner* (PyObject*, PyObject*, const AcquireNonNestedScannerArgs*)"),
]

TEXTKIT_FORMS = ["OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr",
                 "AdjustUtf8Pos", "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos",
                 "IsAlnumAtUtf8Pos", "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos",
                 "PtrFindByte", "BytesFindByte", "AdjustPosArg"]
QUICKGET_FORMS = ["StrInStr", "IsAlnum", "IsDigit", "ULongLongValueForDoubleBits",
                  "DoubleValueForULongLongBits", "DoubleValueForPyIntBits", "GetNowTime",
                  "OutOfTime", "LocationsEqual", "UpdateNestingLevel"]
NAMESPACE = (["CNonNestedScanner", "CArgTextInfo", "CCommaSeperatedItemsScanner"]
             + TEXTKIT_FORMS + QUICKGET_FORMS
             + ["sys", "_quickget", "textkit",
                "AcquireNonNestedScanner", "_InnerTestNonNestedPerformance",
                "_TestNonNestedPerformance",
                "AcquireCommaSeperatedItemsScanner", "GetItemListFromCommaSep",
                "_TestCommaSepPerformance", "SplitSubscripts2", "SplitArguments2",
                "GetStrippedSlice",
                "InvokeArgTextInfo", "_ParseOneArg", "_ParseArgOrSubscriptItems", "ParseDefArgs",
                "ParseInvokeArgs", "ParseSingleInvokeArg", "_SurroundedBy",
                "ParseDefSubscripts", "IsStringStart", "GetStringPrefix",
                "GetStringNonRawPrefixChar", "_unpickle_CArgTextInfo"])


# ---------------------------------------------------------------------------
# Module

def test_export_table_in_published_order_with_signatures():
    assert [(n, _GetName(c).decode()) for n, c in s.__c_api__.items()] == EXPORTS


# Read before any test runs: a test that deletes a function and has it put back moves
# its name to the end of the module's namespace.
LOADED_NAMES = [n for n in vars(s) if not n.startswith("__")]


def test_namespace_in_loading_order():
    assert LOADED_NAMES == NAMESPACE
    assert s.__test__ == {}
    from pysource import _quickget, textkit
    assert s.sys is sys and s._quickget is _quickget and s.textkit is textkit


def test_compiled_in_forms_report_their_declaring_module():
    assert {getattr(s, n).__module__ for n in TEXTKIT_FORMS} == {"pysource.textkit"}
    assert {getattr(s, n).__module__ for n in QUICKGET_FORMS} == {"pysource._quickget"}
    assert s.AdjustPosArg(-3, 10) == 7 and s.UpdateNestingLevel(0, "(") == 1


def test_shared_classes_are_final_and_carry_method_tables():
    for cls in (s.CNonNestedScanner, s.CArgTextInfo, s.CCommaSeperatedItemsScanner):
        assert "__c_vtable__" in vars(cls)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_import_loads_dependencies_and_a_second_import_returns_the_same_module(fresh):
    r = fresh("import sys, importlib\n"
              "from pysource import srccodetools as a\n"
              "print(sorted(m for m in sys.modules if m.startswith('pysource.')))\n"
              "sc = a.AcquireNonNestedScanner('x', ','); sc.Release()\n"
              "del sys.modules['pysource.srccodetools']\n"
              "b = importlib.import_module('pysource.srccodetools')\n"
              "print(a is b, a.AcquireNonNestedScanner('y', ',') is sc)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == [
        "['pysource._quickget', 'pysource.octetbuf', 'pysource.srccodetools', "
        "'pysource.textkit']",
        "True True"]


def test_c_level_defaults_fill_the_arguments_not_given():
    text = "(a, b)"
    only_start = ctypes.pointer(DefArgsRecord(1, 0, -999, 1, 1))
    assert c_ParseDefArgs(text, only_start) == [R("a", 0), R("b", 1)]
    assert c_ParseDefArgs(text, None) == [R("a", 0), R("b", 1)]
    assert c_GetItemList(" a ,b, ", None) == ["a", "b"]
    assert c_GetItemList(" a ,b, ", ctypes.pointer(CommaSepRecord(3, 0, 3, 0))) == [" a "]
    assert c_IsStringStart("x = 'a'", ctypes.pointer(RangeRecord(1, 4, 0))) == 1
    assert c_ParseSingleInvokeArg("(a, b)", 1, None) == V("b", 1)


def test_c_level_text_must_be_a_str():
    raises(TypeError, "Expected str, got S", c_GetItemList, S("a"), None)
    raises(TypeError, "object of type 'NoneType' has no len()", c_IsStringStart, None, None)


# ---------------------------------------------------------------------------
# Non-nested scanner

def steps(text, stops, start=0, end=None, width=1):
    """The (fCurrIndex, fCurrChar) of every step over text[start:end], with the text
    stored `width` bytes per character."""
    if end is None:
        end = len(text)
    scanner = s.AcquireNonNestedScanner(text + WIDENER[width], stops, start, end)
    found = []
    while scanner.Next():
        found.append((scanner.fCurrIndex, scanner.fCurrChar))
    assert scanner.Done() and not scanner.Next()
    scanner.Release()
    return found


@pytest.mark.parametrize("width", [1, 2, 4])
@pytest.mark.parametrize("text, stops, start, end, expected", [
    ("a, b=f(x, y), c", (",", "="), 0, None, [(1, ","), (4, "="), (12, ","), (15, NUL)]),
    ("x = 'a,b', y", ",", 0, None, [(9, ","), (12, NUL)]),
    ('x = "a,b", y', ",", 0, None, [(9, ","), (12, NUL)]),
    ("x = '''a,'b''', y", ",", 0, None, [(14, ","), (17, NUL)]),
    ("x = rb'a,b', y", ",", 0, None, [(11, ","), (14, NUL)]),
    ("x = 'a\\',b', y", ",", 0, None, [(11, ","), (14, NUL)]),
    ("a, (b, c", ",", 0, None, [(1, ","), (8, NUL)]),
    ("a), b", ",", 0, None, [(5, NUL)]),
    ("(], a", ",", 0, None, [(2, ","), (5, NUL)]),
    ("f(a(b))", "(", 0, None, [(1, "("), (7, NUL)]),
    ("f(a)", ")", 0, None, [(4, NUL)]),
    ("a)b", ")", 0, None, [(1, ")"), (3, NUL)]),
    ("a'b,c'd", ("'", ","), 0, None, [(1, "'"), (7, NUL)]),
    ("a # b, c", ",", 0, None, [(5, ","), (8, NUL)]),
    ("a\0b", ",", 0, None, [(1, NUL), (3, NUL)]),
    ("a\0b", tuple(",;:=*/+-"), 0, None, [(3, NUL)]),
    ("a,b", [","], 0, None, [(3, NUL)]),
    ("abc", ",", 1, 1, [(1, NUL)]),
    ("abc", ",", 2, 1, []),
])
def test_steps(text, stops, start, end, expected, width):
    assert steps(text, stops, start, end, width) == expected


@pytest.mark.parametrize("start, end, expected", [
    (-3, MAXSIZE, [(7, ","), (9, ","), (10, NUL)]),
    (-100, 100, [(1, ","), (3, ","), (5, ","), (7, ","), (9, ","), (10, NUL)]),
    (2, -7, [(3, NUL)]),
])
def test_range_positions_count_from_the_end_like_slices(start, end, expected):
    assert steps("a,b,c,d,e,", ",", start, end) == expected


@pytest.mark.parametrize("text, stop, width, expected", [
    ("a\xffb", "\xff", 1, [(3, NUL)]),
    ("a\xffb", "\xff", 2, [(1, "\xff"), (3, NUL)]),
    ("a\xffb", "\xff", 4, [(1, "\xff"), (3, NUL)]),
    ("a\ufffeb", "\ufffe", 2, [(1, "\ufffe"), (3, NUL)]),
    ("a\uffffb", "\uffff", 2, [(3, NUL)]),
    ("a\U0001F600b", "\U0001F600", 4, [(3, NUL)]),
])
def test_stop_characters_beyond_a_widths_range_are_never_found(text, stop, width, expected):
    # The pad character differs from the stop, so it widens without matching.
    padded = text + ("\u0101" if width == 2 else "\U0001F601" if width == 4 else "")
    scanner = s.AcquireNonNestedScanner(padded, stop, 0, len(text))
    found = []
    while scanner.Next():
        found.append((scanner.fCurrIndex, scanner.fCurrChar))
    scanner.Release()
    assert found == expected


@pytest.mark.parametrize("text, end, expected", [
    ("x = 'abc' + y", 6, [(9, NUL)]),
    ("x = '''a,\n,b''', c", 5, [(15, NUL)]),
    ("f('abc", 4, [(6, NUL)]),
    ("f(\u0100, 'ab\u0101c', d)", 7, [(11, NUL)]),
])
def test_a_range_ending_inside_a_literal_ends_after_the_literal(text, end, expected):
    assert steps(text, ",", 0, end) == expected


def test_scanner_states():
    sc = s.CNonNestedScanner()
    assert (sc.fToScan, sc.fCurrIndex, sc.fCurrChar) == (None, 0, NUL)
    assert sc.Done() and sc.Next() is False
    assert sc.InitWith("a,b", ",") == 0
    assert (sc.fToScan, sc.fCurrIndex, sc.fCurrChar, sc.Done()) == ("a,b", -1, NUL, False)
    assert sc.Next() and (sc.fCurrIndex, sc.fCurrChar) == (1, ",")
    assert sc.Next() and sc.Next() is False and (sc.fCurrIndex, sc.fCurrChar) == (3, NUL)
    assert sc.InitWith("xy,z", ",", to_scan_start_i=1) == 0 and sc.Next()
    assert sc.fCurrIndex == 2
    assert sc.Clear() == 0
    assert (sc.fToScan, sc.fCurrIndex, sc.Done(), sc.Next()) == (None, -1, True, False)
    with pytest.raises(AttributeError):
        sc.fCurrIndex = 3


def test_pool_hands_back_the_released_scanner():
    first = s.AcquireNonNestedScanner("a", ",")
    assert first.Release() == 0 and first.fToScan is None
    other = s.CNonNestedScanner()
    other.Release()  # the pool is full: nothing happens
    first.Release()
    again = s.AcquireNonNestedScanner("b", ",")
    assert again is first and again.fToScan == "b"
    second = s.AcquireNonNestedScanner("c", ",")
    assert second is not first
    second.Release()
    first.Release()


def test_failed_acquire_drops_its_scanner():
    pooled = s.AcquireNonNestedScanner("a", ",")
    pooled.Release()
    raises(ValueError, "Length of stop char str instance is not 1: s=',;'",
           s.AcquireNonNestedScanner, "a", ",;")
    assert s.AcquireNonNestedScanner("a", ",") is not pooled


@pytest.mark.parametrize("to_find, exc, message", [
    (",;", ValueError, "Length of stop char str instance is not 1: s=',;'"),
    (("", ","), ValueError, "Length of stop char str instance is not 1: s=''"),
    (tuple("abcdefghi"), ValueError, "There can only be 8 stop chars: i=8"),
    ((",", None), TypeError, "object of type 'NoneType' has no len()"),
    ((",", 1), TypeError, "Expected str, got int"),
    (S(","), TypeError, "Expected str, got S"),
    ((",", S(",")), TypeError, "Expected str, got S"),
])
def test_bad_stop_characters(to_find, exc, message):
    sc = s.CNonNestedScanner()
    raises(exc, message, sc.InitWith, "a,b", to_find)
    assert sc.fToScan == "a,b"  # left partly initialised


def test_a_failure_keeps_the_stop_characters_set_before_it():
    sc = s.CNonNestedScanner()
    with pytest.raises(ValueError):
        sc.InitWith("a,b;c", (",", ";", "toolong"))
    assert sc.Next() and (sc.fCurrIndex, sc.fCurrChar) == (1, ",")


@pytest.mark.parametrize("fn, args, exc, message", [
    (s.CNonNestedScanner().InitWith, (None, ","), TypeError,
     "object of type 'NoneType' has no len()"),
    (s.CNonNestedScanner().InitWith, (S("a"), ","), TypeError,
     "Argument 'to_scan' has incorrect type (expected str, got S)"),
    (s.AcquireNonNestedScanner, (None, ","), TypeError, "object of type 'NoneType' has no len()"),
    (s.AcquireNonNestedScanner, ("a", ",", 0.5), TypeError,
     "'float' object cannot be interpreted as an integer"),
    (s.AcquireNonNestedScanner, ("a", ",", 0, 1, 2), TypeError,
     "AcquireNonNestedScanner() takes at most 4 positional arguments (5 given)"),
    (s.AcquireNonNestedScanner, ("a",), TypeError,
     "AcquireNonNestedScanner() takes at least 2 positional arguments (1 given)"),
    (s._TestNonNestedPerformance, (None, ",", 1, True), TypeError,
     "object of type 'NoneType' has no len()"),
    (s._InnerTestNonNestedPerformance, (None, ",", False), TypeError,
     "object of type 'NoneType' has no len()"),
    (s.CNonNestedScanner, (1,), TypeError, "CNonNestedScanner() takes no arguments (1 given)"),
])
def test_scanner_argument_errors(fn, args, exc, message):
    raises(exc, message, fn, *args)


def test_scanner_position_out_of_range():
    with pytest.raises(OverflowError):
        s.AcquireNonNestedScanner("a", ",", 2 ** 70)


@pytest.mark.parametrize("method", ["__reduce__", "__reduce_ex__"])
def test_scanners_cannot_be_pickled(method):
    for scanner in (s.CNonNestedScanner(), s.CCommaSeperatedItemsScanner()):
        args = (2,) if method == "__reduce_ex__" else ()
        raises(TypeError,
               "self._fNonNestedScanStruct cannot be converted to a Python object for pickling",
               getattr(scanner, method), *args)
    with pytest.raises(TypeError):
        pickle.dumps(s.CNonNestedScanner())


@pytest.mark.parametrize("use_class", [False, True])
def test_timing_functions_run_the_scan(use_class):
    assert s._TestNonNestedPerformance("a, 'b,c', d", ",", 3, use_class) is None
    assert s._TestNonNestedPerformance("a", ",", 0, use_class) is None
    assert s._InnerTestNonNestedPerformance("\u0100, 'x'", ",", use_class) is None
    with pytest.raises(ValueError):
        s._InnerTestNonNestedPerformance("a", "ab", use_class)


@pytest.mark.parametrize("orig, start, end, expected", [
    ("  ab  ", 0, 6, "ab"),
    ("   ", 0, 3, ""),
    ("abc", 2, 1, ""),
    ("abc", -3, -1, "ab"),
    ("\u2003a b\n\t", 0, 6, "a b"),
    ("\x1cab", 0, 3, "ab"),
    (None, 1, 1, ""),
])
def test_get_stripped_slice(orig, start, end, expected):
    assert s.GetStrippedSlice(orig, start, end) == expected


def test_get_stripped_slice_of_the_whole_text_is_the_text():
    text = "abc"
    assert s.GetStrippedSlice(text, 0, 3) is text


@pytest.mark.parametrize("orig, start, end, exc, message", [
    ("abc", 0, 5, IndexError, "string index out of range"),
    (" abc", -9, 2, IndexError, "string index out of range"),
    (None, 0, 1, TypeError, "'NoneType' object is not subscriptable"),
    (None, 1, 0, TypeError, "'NoneType' object is not subscriptable"),
    (S("a"), 0, 1, TypeError, "Argument 'orig' has incorrect type (expected str, got S)"),
])
def test_get_stripped_slice_errors(orig, start, end, exc, message):
    raises(exc, message, s.GetStrippedSlice, orig, start, end)


# ---------------------------------------------------------------------------
# String-literal prefixes

@pytest.mark.parametrize("text, start, end, is_start, prefix, non_raw", [
    ("'abc'", 0, MAXSIZE, True, "", NUL),
    ("rb'x'", 0, MAXSIZE, True, "rb", "b"),
    ("Rb'x'", 0, MAXSIZE, True, "Rb", "R"),
    ("br'x'", 0, MAXSIZE, True, "br", "b"),
    ("rb'x", 0, MAXSIZE, True, "rb", "b"),
    ("rf'{x}'", 0, MAXSIZE, True, "rf", "f"),
    ("u'x'", 0, MAXSIZE, True, "u", "u"),
    ("R'x'", 0, MAXSIZE, True, "R", "R"),
    ("r'x'", 0, MAXSIZE, True, "r", NUL),
    ('t"x"', 0, MAXSIZE, True, "t", "t"),
    ("x = 'a'", 4, MAXSIZE, True, "", NUL),
    ("x = b'1'", -4, MAXSIZE, True, "b", "b"),
    ("x = 'a'", 0, MAXSIZE, False, "", NUL),
    (" 'a'", 0, MAXSIZE, False, "", NUL),
    ("bf'x'", 0, MAXSIZE, False, "", NUL),
    ("abc", 0, MAXSIZE, False, "", NUL),
    ("", 0, MAXSIZE, False, "", NUL),
    ("u'x'", 0, 1, False, "", NUL),
    ("\u0100 = rb'x'", 4, MAXSIZE, True, "rb", "b"),
])
def test_string_prefixes(text, start, end, is_start, prefix, non_raw):
    assert s.IsStringStart(text, start, end) is is_start
    assert s.GetStringPrefix(text, start, end) == prefix
    assert s.GetStringNonRawPrefixChar(text, start, end) == non_raw


@pytest.mark.parametrize("fn", [s.IsStringStart, s.GetStringPrefix, s.GetStringNonRawPrefixChar])
def test_string_prefix_errors(fn):
    raises(TypeError, "object of type 'NoneType' has no len()", fn, None)
    raises(TypeError, "Argument 's' has incorrect type (expected str, got S)", fn, S("'a'"))
    raises(TypeError, f"{fn.__name__}() takes at most 3 positional arguments (4 given)",
           fn, "a", 0, 1, 2)


# ---------------------------------------------------------------------------
# CArgTextInfo

FULL = dict(name="x", pos_index=2, prefix="*", type_hint="int", value="1", pos_only=True,
            kw_only=True, pre_walrus="w", slice_value="1:2")


def test_record_defaults():
    r = s.CArgTextInfo()
    assert (r.name, r.pos_index, r.prefix, r.type_hint, r.value, r.pos_only, r.kw_only,
            r.pre_walrus, r.slice_value) == (None, -1, None, None, None, False, False, None, None)
    assert repr(r) == "CArgTextInfo(None)" and r.ToDeclString() is None


@pytest.mark.parametrize("fields, text", [
    (dict(name="x", pos_index=0, type_hint="int", value="1"),
     "CArgTextInfo('x', pos_index=0, type_hint='int', value='1')"),
    (FULL, "CArgTextInfo('x', pos_index=2, prefix='*', type_hint='int', value='1', "
           "pre_walrus='w', slice_value='1:2', pos_only=True, kw_only=True)"),
    (dict(prefix="/"), "CArgTextInfo(None, prefix='/')"),
    (dict(name="k", kw_only=1), "CArgTextInfo('k', kw_only=True)"),
])
def test_record_repr(fields, text):
    assert repr(s.CArgTextInfo(**fields)) == text


@pytest.mark.parametrize("fields, decl", [
    (dict(name="x"), "x"),
    (dict(name="args", prefix="*"), "*args"),
    (dict(name="kw", prefix="**", kw_only=True), "**kw"),
    (dict(name="x", type_hint="int"), "x: int"),
    (dict(name="x", value="1"), "x=1"),
    (dict(name="x", pos_index=0, type_hint="int", value="1"), "x: int=1"),
    (dict(prefix="/"), "/"),
    (dict(prefix="*"), "*"),
])
def test_record_decl_string(fields, decl):
    assert s.CArgTextInfo(**fields).ToDeclString() == decl


def test_record_fields_are_read_only():
    r = s.CArgTextInfo("x")
    for field in FULL:
        with pytest.raises(AttributeError):
            setattr(r, field, None)


def test_record_init_with_replaces_every_field_and_resets_the_hash():
    r = s.CArgTextInfo(**FULL)
    h = hash(r)
    assert r.InitWith("y") == 0
    assert r == R("y") and hash(r) != h and hash(r) == hash(R("y"))


def test_record_equality_and_hash():
    a, b = s.CArgTextInfo(**FULL), s.CArgTextInfo(**FULL)
    assert a == b and not a != b and hash(a) == hash(b)
    for field, other in [("name", "y"), ("pos_index", 3), ("prefix", "**"), ("type_hint", None),
                         ("value", "2"), ("pos_only", False), ("kw_only", False),
                         ("pre_walrus", None), ("slice_value", "1:3")]:
        changed = s.CArgTextInfo(**dict(FULL, **{field: other}))
        assert a != changed and not a == changed, field
    assert (a == None) is False and (a != None) is True  # noqa: E711
    assert s.CArgTextInfo(pos_only=2) == s.CArgTextInfo(pos_only=True)
    assert len({a, b, R("x")}) == 2


@pytest.mark.parametrize("op", ["==", "!="])
def test_record_compared_with_another_type(op):
    message = ("Argument 'other' has incorrect type "
               "(expected pysource.srccodetools.CArgTextInfo, got int)")
    raises(TypeError, message, eval, f"r {op} 5", {"r": R("x")})
    raises(TypeError, message, eval, f"5 {op} r", {"r": R("x")})
    with pytest.raises(TypeError):
        R("x") < R("y")


def test_record_replace():
    a = s.CArgTextInfo(**FULL)
    b = a._replace(value="2")
    assert b == s.CArgTextInfo(**dict(FULL, value="2")) and a.value == "1"
    c = a._replace()
    assert c == a and c is not a
    assert a._replace(name=None, pos_index=True, pos_only=0) == s.CArgTextInfo(
        **dict(FULL, name=None, pos_index=1, pos_only=False))
    raises(TypeError, "Expected str, got int", a._replace, type_hint=1)
    raises(TypeError, "Expected str, got S", a._replace, name=S("x"))
    with pytest.raises(TypeError):
        a._replace(pos_index="1")


def test_record_replace_pos_only_and_pos_index_share_unchanged_records():
    a = s.CArgTextInfo(**FULL)
    assert a._replace_pos_only(1) is a and a._replace_pos_index(2) is a
    b = a._replace_pos_only(False)
    assert b == s.CArgTextInfo(**dict(FULL, pos_only=False))
    assert a._replace_pos_index(pos_index=5) == s.CArgTextInfo(**dict(FULL, pos_index=5))


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1,), {}, TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    ((), {"slice_value": S("a")}, TypeError,
     "Argument 'slice_value' has incorrect type (expected str, got S)"),
    ((None, "1"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ((None, 2 ** 70), {}, OverflowError, "cannot fit 'int' into an index-sized integer"),
    (tuple(range(10)), {}, TypeError,
     "CArgTextInfo() takes at most 9 positional arguments (10 given)"),
    ((), {"other": 1}, TypeError, "CArgTextInfo() got an unexpected keyword argument 'other'"),
    ((), {"value": "*x"}, AssertionError, "value='*x'"),
])
def test_record_construction_errors(args, kwargs, exc, message):
    raises(exc, message, s.CArgTextInfo, *args, **kwargs)
    r = R("kept")
    raises(exc, message.replace("CArgTextInfo()", "InitWith()"), r.InitWith, *args, **kwargs)
    assert r == R("kept")


def test_record_value_assertion_is_off_under_optimisation():
    r = subprocess.run([sys.executable, "-O", "-c",
                        "from pysource import srccodetools as s\n"
                        "print(s.CArgTextInfo(value='*x').value, "
                        "s.ParseInvokeArgs('(k=*v)')[0].value)"],
                       capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "*x *v"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_record_pickling_round_trip(protocol):
    for record in (s.CArgTextInfo(**FULL), s.CArgTextInfo(), R("é\U0001F600", 0, value="''")):
        back = pickle.loads(pickle.dumps(record, protocol))
        assert back == record and back is not record and hash(back) == hash(record)
    assert copy.copy(R("x")) == R("x") and copy.deepcopy(R("x")) == R("x")


def test_record_pickled_state():
    r = s.CArgTextInfo(**FULL)
    state = ("x", 2, "*", "int", "1", True, True, "w", "1:2")
    assert r.__reduce__() == (s._unpickle_CArgTextInfo, (state + (-1,),))
    h = hash(r)
    assert r.__reduce__() == (s._unpickle_CArgTextInfo, (state + (h,),))


def test_unpickled_hash_is_that_of_this_process(fresh):
    code = ("import pickle, sys\nfrom pysource import srccodetools as s\n"
            "r = s.CArgTextInfo('x', 0, value='1'); hash(r)\n"
            "sys.stdout.write(pickle.dumps(r).hex())")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                PYTHONHASHSEED="12345"))
    assert r.returncode == 0, r.stderr
    back = pickle.loads(bytes.fromhex(r.stdout))
    assert hash(back) == hash(s.CArgTextInfo("x", 0, value="1"))
    assert back in {s.CArgTextInfo("x", 0, value="1")}


@pytest.mark.parametrize("state, exc, message", [
    ([None] * 10, TypeError, "Argument 'state' has incorrect type (expected tuple, got list)"),
    ((None,) * 9, ValueError, "CArgTextInfo state must hold 10 items, not 9"),
    ((1, -1, None, None, None, False, False, None, None, -1), TypeError, "Expected str, got int"),
    ((None, "0", None, None, None, False, False, None, None, -1), TypeError,
     "'str' object cannot be interpreted as an integer"),
])
def test_unpickling_a_bad_state(state, exc, message):
    raises(exc, message, s._unpickle_CArgTextInfo, state)


def test_invoke_arg_text_info():
    assert s.InvokeArgTextInfo() == R()
    assert s.InvokeArgTextInfo("v", 3, "k", "w", "1:2", "*") == s.CArgTextInfo(
        "k", 3, "*", value="v", pre_walrus="w", slice_value="1:2")
    raises(TypeError, "Argument 'prefix' has incorrect type (expected str, got int)",
           s.InvokeArgTextInfo, prefix=1)
    raises(TypeError, "Argument 'value' has incorrect type (expected str, got int)",
           s.InvokeArgTextInfo, 1)
    raises(AssertionError, "value='*v'", s.InvokeArgTextInfo, "*v")


# ---------------------------------------------------------------------------
# Comma-separated items

@pytest.mark.parametrize("text, start, end, strip, expected", [
    ("a, b", 0, MAXSIZE, True, ["a", "b"]),
    ("f(a, b), c", 0, MAXSIZE, True, ["f(a, b)", "c"]),
    ("'x, y', z", 0, MAXSIZE, True, ["'x, y'", "z"]),
    ("a,b,", 0, MAXSIZE, True, ["a", "b"]),
    ("a,b,", 0, MAXSIZE, False, ["a", "b", ""]),
    ("a,,b", 0, MAXSIZE, True, ["a", "", "b"]),
    ("a,,b", 0, MAXSIZE, False, ["a", "", "b"]),
    ("", 0, MAXSIZE, True, []),
    ("", 0, MAXSIZE, False, [""]),
    ("abc", 1, 1, False, []),
    ("abc", 2, 1, False, []),
    ("x=1, *args, **kw", 0, MAXSIZE, True, [["x", "=", "1"], ["*", "args"], ["**", "kw"]]),
    (" x : int = 3 ", 0, MAXSIZE, True, [["x", ":", "int", "=", "3"]]),
    (" x : int = 3 ", 0, MAXSIZE, False, [[" x ", ":", " int ", "=", " 3 "]]),
    ("y := 1", 0, MAXSIZE, True, [["y", ":=", "1"]]),
    ("a == b", 0, MAXSIZE, True, [["a", "=", "=", "b"]]),
    ("1:2", 0, MAXSIZE, True, [["1", ":", "2"]]),
    ("::2", 0, MAXSIZE, True, [[":", ":", "2"]]),
    ("***", 0, MAXSIZE, True, [["**", "*"]]),
    (":==", 0, MAXSIZE, True, [[":=", "="]]),
    ("*=", 0, MAXSIZE, True, [["*", "="]]),
    ("**", 0, MAXSIZE, True, [["**"]]),
    ("* *", 0, MAXSIZE, True, [["*", "*"]]),
    ("* *", 0, MAXSIZE, False, [["*", " ", "*"]]),
    ("a\0b", 0, MAXSIZE, True, ["a", "b"]),
    ("{a: 1, b: 2}, [x:y]", 0, MAXSIZE, True, ["{a: 1, b: 2}", "[x:y]"]),
    ("f(a, b), c", 2, 6, True, ["a", "b"]),
    ("a, b, c", -4, MAXSIZE, True, ["b", "c"]),
    ("\u0100, x=\U0001F600", 0, MAXSIZE, True, ["\u0100", ["x", "=", "\U0001F600"]]),
])
def test_get_item_list_from_comma_sep(text, start, end, strip, expected):
    assert s.GetItemListFromCommaSep(text, start, end, strip) == expected


def test_separator_positions_are_positions_in_the_whole_text():
    sc = s.AcquireCommaSeperatedItemsScanner("f(x), y : int := 3", 0, MAXSIZE)
    assert (sc.fItemStart, sc.fItemEnd, sc.fInternalSepInfoList) == (-1, -1, None)
    assert sc.Next() and (sc.fItemStart, sc.fItemEnd, sc.GetInternalSepCount()) == (0, 4, 0)
    assert sc.Next() and (sc.fItemStart, sc.fItemEnd) == (5, 18)
    assert sc.fInternalSepInfoList == [(":", 8), (":=", 14)]
    assert sc.GetInternalSepCount() == 2 and sc.Done()
    assert sc.GetItemAsStrOrList(True) == ["y", ":", "int", ":=", "3"]
    assert sc.GetSlice(5, 8, False) == " y " and sc.GetSlice(5, 8, True) == "y"
    assert sc._ResetInternalSepAttribs() is None and sc.GetInternalSepCount() == 0
    assert sc.GetItemAsStrOrList(True) == "y : int := 3"
    assert sc.Next() is False and (sc.fItemStart, sc.fItemEnd) == (-1, -1)
    assert sc.Next() is False
    sc.Release()


def test_comma_scanner_states():
    sc = s.CCommaSeperatedItemsScanner()
    assert (sc.fToScan, sc.fItemStart, sc.fItemEnd, sc.fInternalSepInfoList) == (None, 0, 0, None)
    assert sc.Next() is False and sc.Done()
    assert sc.GetSlice(0, 0, True) == ""
    raises(TypeError, "'NoneType' object is not subscriptable", sc.GetSlice, 0, 1, False)
    assert sc.InitWith("a, b", 0, 4) == 0 and sc.Next() and sc.GetItemAsStrOrList(False) == "a"
    raises(TypeError, "object of type 'NoneType' has no len()", sc.InitWith, None, 0, 1)
    assert sc.fToScan == "a, b" and sc.fItemStart == 0
    raises(IndexError, "string index out of range", sc.GetSlice, 2, 9, True)
    assert sc.Clear() == 0
    assert (sc.fToScan, sc.fItemStart, sc.fItemEnd) == (None, -1, -1)


def test_comma_pool_is_reused_and_keeps_the_last_text():
    pooled = s.AcquireCommaSeperatedItemsScanner("a", 0, 1)
    pooled.Release()
    assert s.GetItemListFromCommaSep("x, y") == ["x", "y"]
    assert s.GetItemListFromCommaSep("z") == ["z"] and pooled.fToScan == "z"
    again = s.AcquireCommaSeperatedItemsScanner("q", 0, 1)
    assert again is pooled
    other = s.CCommaSeperatedItemsScanner()
    again.Release()
    other.Release()
    assert s.AcquireCommaSeperatedItemsScanner("w", 0, 1) is pooled
    pooled.Release()


@pytest.mark.parametrize("fn, args, exc, message", [
    (s.GetItemListFromCommaSep, (None,), TypeError, "object of type 'NoneType' has no len()"),
    (s.GetItemListFromCommaSep, (S("a"),), TypeError,
     "Argument 's' has incorrect type (expected str, got S)"),
    (s.GetItemListFromCommaSep, ("a", 0, 1, True, 5), TypeError,
     "GetItemListFromCommaSep() takes at most 4 positional arguments (5 given)"),
    (s.AcquireCommaSeperatedItemsScanner, (S("a"), 0, 1), TypeError, "Expected str, got S"),
    (s.AcquireCommaSeperatedItemsScanner, (None, 0, 1), TypeError,
     "object of type 'NoneType' has no len()"),
    (s.AcquireCommaSeperatedItemsScanner, ("a", 0), TypeError,
     "AcquireCommaSeperatedItemsScanner() takes exactly 3 positional arguments (2 given)"),
    (s.SplitArguments2, (None,), TypeError, "object of type 'NoneType' has no len()"),
    (s.SplitSubscripts2, (S("[a]"),), TypeError,
     "Argument 's' has incorrect type (expected str, got S)"),
    (s._TestCommaSepPerformance, (S("a"), 1), TypeError,
     "Argument 'to_split' has incorrect type (expected str, got S)"),
    (s._TestCommaSepPerformance, (None, 1), TypeError, "object of type 'NoneType' has no len()"),
])
def test_comma_argument_errors(fn, args, exc, message):
    raises(exc, message, fn, *args)


def test_empty_range_returns_before_the_text_is_looked_at():
    assert s.GetItemListFromCommaSep(None, 3, 3) == []
    assert s._TestCommaSepPerformance("a, b", 2) is None


def test_a_separator_list_changed_from_python_fails_cleanly():
    sc = s.AcquireCommaSeperatedItemsScanner("a=1", 0, 3)
    assert sc.Next()
    sc.fInternalSepInfoList.append(5)
    raises(TypeError, "Expected a (separator, position) pair, got int", sc.GetItemAsStrOrList,
           True)
    sc.Release()


@pytest.mark.parametrize("fn, text, start, end, strip, single, expected", [
    (s.SplitArguments2, "()", 0, MAXSIZE, True, False, []),
    (s.SplitArguments2, "(a)", 0, MAXSIZE, True, False, ["a"]),
    (s.SplitArguments2, "(a, b=2)", 0, MAXSIZE, True, False, ["a", ["b", "=", "2"]]),
    (s.SplitArguments2, "(a, b=2)", 0, MAXSIZE, True, True, ["a"]),
    (s.SplitArguments2, "a, b", 0, MAXSIZE, True, False, []),
    (s.SplitArguments2, "(", 0, MAXSIZE, True, False, []),
    (s.SplitArguments2, "[a]", 0, MAXSIZE, True, False, []),
    (s.SplitArguments2, "f(a, b)", -6, MAXSIZE, True, False, ["a", "b"]),
    (s.SplitArguments2, "f(a, b) + 1", 1, -4, True, False, ["a", "b"]),
    (s.SplitSubscripts2, "[1:2, 3]", 0, MAXSIZE, True, False, [["1", ":", "2"], "3"]),
    (s.SplitSubscripts2, "[1:2, 3]", 0, MAXSIZE, True, True, ["3"]),
    (s.SplitSubscripts2, "[ ]", 0, MAXSIZE, True, False, []),
    (s.SplitSubscripts2, "[ ]", 0, MAXSIZE, False, False, [" "]),
    (s.SplitSubscripts2, "(a)", 0, MAXSIZE, True, False, []),
])
def test_split_bracketed(fn, text, start, end, strip, single, expected):
    assert fn(text, start, end, strip, single) == expected


# ---------------------------------------------------------------------------
# Argument and subscript lists

@pytest.mark.parametrize("text, expected", [
    ("(a, b: int, c=1, /, d, *args, e, f=2, **kw)",
     [R("a", 0, pos_only=True), R("b", 1, type_hint="int", pos_only=True),
      R("c", 2, value="1", pos_only=True), R(prefix="/"), R("d", 3), R("args", prefix="*"),
      R("e", kw_only=True), R("f", value="2", kw_only=True), R("kw", prefix="**")]),
    ("(self, x, *, key=None)",
     [R("self", 0), R("x", 1), R(prefix="*"), R("key", value="None", kw_only=True)]),
    ("(x=1/2, y=a//b, z=c/=d)", [R("x", 0, value="1/2"), R("y", 1, value="a//b"),
                                 R("z", 2, value="c/=d")]),
    ("(x: T = d)", [R("x", 0, type_hint="T", value="d")]),
    ("(*args: T)", [R("args", prefix="*", type_hint="T")]),
    ("()", []),
    ("( )", []),
    ("(a,)", [R("a", 0)]),
    ("(a,,b)", [R("a", 0), R(None, 1), R("b", 2)]),
    ("(a, /, b, *c, d)", [R("a", 0, pos_only=True), R(prefix="/"), R("b", 1),
                          R("c", prefix="*"), R("d", kw_only=True)]),
    ("(a, **kw, b)", [R("a", 0), R("kw", prefix="**"), R("b", kw_only=True)]),
    ("(*, a, /)", [R(prefix="*"), R("a", kw_only=True), R(prefix="/")]),
    ("(a, b=x*y, c=2**3)", [R("a", 0), R("b", 1, value="x*y"), R("c", 2, value="2**3")]),
    ("(s='a,b', t=\"=\", u={1: 2})",
     [R("s", 0, value="'a,b'"), R("t", 1, value='"="'), R("u", 2, value="{1: 2}")]),
    ("(flag=a==b, g=c!=d)", [R("flag", 0, value="a==b"), R("g", 1, value="c!=d")]),
    ("(\n    a : int\n        = 1 ,\n    b\n)", [R("a", 0, type_hint="int", value="1"),
                                                R("b", 1)]),
    ("(a  # note\n)", [R("a  # note", 0)]),
    ("(x, \u0100: \U0001F600 = '\u00e9')",
     [R("x", 0), R("\u0100", 1, type_hint="\U0001F600", value="'\u00e9'")]),
])
def test_parse_def_args(text, expected):
    assert s.ParseDefArgs(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("(key=lambda v: v)", [R("key", 0, value="lambda v: v")]),
    ("(key: Callable = lambda v: v, n=1)",
     [R("key", 0, type_hint="Callable", value="lambda v: v"), R("n", 1, value="1")]),
    ("(f=lambda: 0, *, g=lambda a, b=1: a)",
     [R("f", 0, value="lambda: 0"), R(prefix="*"), R("g", value="lambda a", kw_only=True),
      R("b", value="1: a", kw_only=True)]),
])
def test_a_colon_after_the_default_s_equal_belongs_to_the_default(text, expected):
    assert s.ParseDefArgs(text) == expected


def test_the_colon_rule_holds_in_type_parameter_lists_but_not_in_calls():
    assert s.ParseDefSubscripts("[T = lambda: 1]") == [R("T", 0, value="lambda: 1")]
    assert s.ParseInvokeArgs("(key=lambda v: v)") == [R("key", 0, slice_value="lambda v: v")]


@pytest.mark.parametrize("kwargs, expected", [
    (dict(from_pyi_file=True), [R("x", 0, pos_only=True), R("y__", 1, pos_only=True), R("z", 2),
                                R("args", prefix="*"), R("k", kw_only=True, pos_only=True)]),
    (dict(all_pos_only_args=True),
     [R("__x", 0, pos_only=True), R("__y__", 1, pos_only=True), R("z", 2, pos_only=True),
      R("args", prefix="*"), R("__k", kw_only=True)]),
    (dict(from_pyi_file=True, all_pos_only_args=True),
     [R("x", 0, pos_only=True), R("y__", 1, pos_only=True), R("z", 2, pos_only=True),
      R("args", prefix="*"), R("k", kw_only=True, pos_only=True)]),
])
def test_parse_def_args_positional_only_options(kwargs, expected):
    assert s.ParseDefArgs("(__x, __y__, z, *args, __k)", **kwargs) == expected


@pytest.mark.parametrize("text, expected", [
    ("(a, b=1, *c, **d)", [V("a", 0), R("b", 1, value="1"), V("c", 2, prefix="*"),
                           V("d", 3, prefix="**")]),
    ("(f(a, b), [1, 2], 'x,y')", [V("f(a, b)", 0), V("[1, 2]", 1), V("'x,y'", 2)]),
    ("(x := 5)", [V("5", 0, pre_walrus="x")]),
    ("(a, , b)", [V("a", 0), V("", 1), V("b", 2)]),
    ("(a, k=1)", [V("a", 0), R("k", 1, value="1")]),
    ("(x == y)", [V("x == y", 0)]),
    ("(x//2, x/2)", [V("x//2", 0), V("x/2", 1)]),
    ("(lambda v: v)", [R(None, 0, slice_value="lambda v: v")]),
    ("('a,b', {1: 2}, [x:=1])", [V("'a,b'", 0), V("{1: 2}", 1), V("[x:=1]", 2)]),
    ("(a, (b, c)", [V("a", 0), V("(b, c", 1)]),
    ("(a), b)", [V("a), b", 0)]),
    ("(/)", [V("", 0, prefix="/")]),
    ("(\n  a ,\n\tb\n)", [V("a", 0), V("b", 1)]),
    ("(a, 'b)", [V("a", 0), V("'b)", 1)]),
])
def test_parse_invoke_args(text, expected):
    assert s.ParseInvokeArgs(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("[T: (str, bytes) = str, *Ts, **P]",
     [R("T", 0, type_hint="(str, bytes)", value="str"), R("Ts", 1, prefix="*"),
      R("P", 2, prefix="**")]),
    ("[T, U = int]", [R("T", 0), R("U", 1, value="int")]),
    ("[]", []),
    ("(T)", []),
])
def test_parse_def_subscripts(text, expected):
    assert s.ParseDefSubscripts(text) == expected


def test_subscript_items_in_call_mode():
    assert s._ParseArgOrSubscriptItems(False, "x[1:2, ::3, a]", 2, 13, are_subscripts=True) == [
        R(None, 0, slice_value="1:2"), R(None, 1, slice_value="::3"), V("a", 2)]


@pytest.mark.parametrize("fn, args, expected", [
    (s.ParseInvokeArgs, ("f(a, b) + g", 1, 7), [V("a", 0), V("b", 1)]),
    (s.ParseInvokeArgs, ("f(a, b)", 0, 7), []),
    (s.ParseInvokeArgs, ("f(a, b)", -6), [V("a", 0), V("b", 1)]),
    (s.ParseInvokeArgs, ("f(a, b)", 1, -1), []),
    (s.ParseDefArgs, ("def f(x): pass", 5, 8), [R("x", 0)]),
    (s.ParseDefSubscripts, ("class C[T]:", 7, -1), [R("T", 0)]),
])
def test_parse_within_a_range(fn, args, expected):
    assert fn(*args) == expected


def test_parse_def_subscripts_calls_the_module_function_by_name(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(s, "_ParseArgOrSubscriptItems", fake)
    result = None
    assert s.ParseDefSubscripts("x[T]", 1) is None
    assert calls == [((True, "x[T]", 2, 3), {"are_subscripts": True})]
    result = ["ok"]
    assert s.ParseDefSubscripts("[T]") is result
    result = 5
    raises(TypeError, "Expected list, got int", s.ParseDefSubscripts, "[T]")
    assert s.ParseDefSubscripts("[]") == [] and len(calls) == 3
    monkeypatch.delattr(s, "_ParseArgOrSubscriptItems")
    raises(NameError, "name '_ParseArgOrSubscriptItems' is not defined", s.ParseDefSubscripts,
           "[T]")


@pytest.mark.parametrize("text, start, end, exc, message", [
    ("(a)", -1, 2, ValueError, "The start argument is not a valid index start=-1 args_text='(a)'"),
    ("(a)", 3, 2, ValueError, "The start argument is not a valid index start=3 args_text='(a)'"),
    ("(a)", 1, 3, ValueError, "The end argument is not a valid index end=3 args_text='(a)'"),
    ("(a)", 1, -2, ValueError, "The end argument is not a valid index end=-2 args_text='(a)'"),
    (None, -1, 0, ValueError, "The start argument is not a valid index start=-1 args_text=None"),
    (None, 0, 0, TypeError, "object of type 'NoneType' has no len()"),
])
def test_parse_items_position_errors(text, start, end, exc, message):
    raises(exc, message, s._ParseArgOrSubscriptItems, True, text, start, end)


def test_parse_items_of_an_empty_range():
    assert s._ParseArgOrSubscriptItems(True, "(a)", 1, 1) == []
    assert s._ParseArgOrSubscriptItems(False, "(a)", 2, 1) == []


@pytest.mark.parametrize("fn", [s.ParseDefArgs, s.ParseInvokeArgs, s.ParseDefSubscripts])
def test_parse_argument_errors(fn):
    raises(TypeError, "object of type 'NoneType' has no len()", fn, None)
    raises(TypeError, "Argument 'args_text' has incorrect type (expected str, got S)",
           fn, S("(a)"))
    raises(TypeError, "'float' object cannot be interpreted as an integer", fn, "(a)", 0.5)
    with pytest.raises(OverflowError):
        fn("(a)", 0, 2 ** 70)
    raises(TypeError, f"{fn.__name__}() takes at least 1 positional argument (0 given)", fn)


@pytest.mark.parametrize("fn, text", [
    (s.ParseDefArgs, "(x=*a)"),
    (s.ParseInvokeArgs, "(k=*v)"),
    (s.ParseDefSubscripts, "[T=*Ts]"),
])
def test_a_value_starting_with_a_star_is_asserted_against(fn, text):
    pooled = s.AcquireNonNestedScanner("a", ",")
    pooled.Release()
    raises(AssertionError, f"value={text[3:-1]!r}", fn, text)
    # The failed parse dropped its scanner; the pool is empty now.
    assert s.AcquireNonNestedScanner("a", ",") is not pooled


def test_a_parse_returns_its_scanner_to_the_pool():
    pooled = s.AcquireNonNestedScanner("a", ",")
    pooled.Release()
    s.ParseDefArgs("(a, b)")
    assert s.AcquireNonNestedScanner("a", ",") is pooled
    pooled.Release()


@pytest.mark.parametrize("args, expected", [
    (("(a)", "(", ")"), True),
    (("()", "(", ")"), False),
    (("[a]", 91, 93), True),
    (("[a)", "[", "]"), False),
    (("x(a)y", "(", ")", 1, 4), True),
    (("x(a)y", "(", ")", 1), False),
    (("(a)", "(", ")", -3), True),
    (("", "(", ")"), False),
])
def test_surrounded_by(args, expected):
    assert s._SurroundedBy(*args) is expected


def test_surrounded_by_errors():
    raises(TypeError, "object of type 'NoneType' has no len()", s._SurroundedBy, None, "(", ")")
    raises(ValueError, "only single character unicode strings can be converted to Py_UCS4, "
                       "got length 2", s._SurroundedBy, "(a)", "((", ")")


# ---------------------------------------------------------------------------
# Single arguments

@pytest.mark.parametrize("text, pos_index, kwargs, expected", [
    ("(a, k=1, *rest)", 0, {}, V("a", 0)),
    ("(a, k=1, *rest)", 1, {"name": "k"}, R("k", 1, value="1")),
    ("(a, k=1, *rest)", 5, {"name": "k"}, R("k", 1, value="1")),
    ("(a, k=1, *rest)", 1, {}, None),
    ("(a, k=1, *rest)", 2, {}, None),
    ("(a, k=1, *rest)", 2, {"allow_prefix": True}, V("rest", 2, prefix="*")),
    ("(a, **kw)", 1, {"allow_prefix": 0}, None),
    ("(lambda v: v)", 0, {}, None),
    ("(lambda v: v)", 0, {"allow_slice_value": True}, R(None, 0, slice_value="lambda v: v")),
    ("(a, b)", -1, {}, None),
    ("(a, b)", 0, {"name": "a"}, V("a", 0)),
    ("a, b", 0, {}, None),
    ("f(a, b)", 1, {"start": 1}, V("b", 1)),
    ("(a, b)", 1, {"end": -1}, None),
    (None, 0, {}, None),
    ("(k=*v)", 0, {"name": "k"}, None),
])
def test_parse_single_invoke_arg(text, pos_index, kwargs, expected):
    assert s.ParseSingleInvokeArg(text, pos_index, **kwargs) == expected


@pytest.mark.parametrize("text, exc, message", [
    (None, TypeError, "object of type 'NoneType' has no len()"),
    ("(k=*v)", AssertionError, "value='*v'"),
])
def test_parse_single_invoke_arg_can_raise_parse_errors(text, exc, message):
    raises(exc, message, s.ParseSingleInvokeArg, text, 0, "k", raise_if_parse_error=True)


def test_parse_single_invoke_arg_argument_errors():
    raises(TypeError, "Argument 'name' has incorrect type (expected str, got int)",
           s.ParseSingleInvokeArg, "(a)", 0, 1)
    raises(TypeError, "Argument 'args_text' has incorrect type (expected str, got S)",
           s.ParseSingleInvokeArg, S("(a)"), 0)
    raises(TypeError, "ParseSingleInvokeArg() takes at least 2 positional arguments (1 given)",
           s.ParseSingleInvokeArg, "(a)")


# ---------------------------------------------------------------------------
# Resources

def workload():
    texts = ["(a, b: int = 1, /, *args, key=lambda v: v, **kw)", "(\u0100, 'x,\U0001F600', y)"]
    for text in texts:
        s.ParseDefArgs(text)
        s.ParseInvokeArgs(text)
        s.ParseDefSubscripts("[" + text[1:-1] + "]")
        s.GetItemListFromCommaSep(text, 1, -1)
        s.SplitArguments2(text, single_str_only=True)
        s.ParseSingleInvokeArg(text, 0, "key", allow_slice_value=True)
        scanner = s.AcquireNonNestedScanner(text, (",", "="))
        while scanner.Next():
            pass
        scanner.Release()
    record = s.CArgTextInfo(**FULL)
    hash(record), repr(record), record.ToDeclString()
    pickle.loads(pickle.dumps(record._replace(value="2")))
    s.ParseSingleInvokeArg(None, 0)
    for fn, args in [(s.ParseDefArgs, ("(x=*a)",)), (s.AcquireNonNestedScanner, ("a", ",;")),
                     (s._ParseArgOrSubscriptItems, (True, "(a)", 5, 6)), (s.CArgTextInfo, (1,)),
                     (record._replace, (None, 0, 1)), (record.__eq__, (5,))]:
        with pytest.raises((AssertionError, ValueError, TypeError)):
            fn(*args)


def test_no_leak_after_many_cycles():
    for _ in range(200):
        workload()
    if leakcheck.counts_references(s):
        # The debug interpreter's own caches still move by a few dozen references
        # here; one object kept per call would add thousands.
        assert leakcheck.reference_growth(workload, 2000) < 500
    else:
        assert leakcheck.memory_growth(workload, 2000) < 20000


@pytest.mark.parametrize("text, defining, expected", [
    ("x: int = 3", True, ("x", None, "int", "3")),
    ("**kw", True, ("kw", "**", None, None)),
    ("*seq", False, (None, "*", None, "seq")),
    ("key=val", False, ("key", None, None, "val")),
    ("a = = b", False, ("a", None, None, "= b")),
    ("f(x=1)", False, (None, None, None, "f(x=1)")),
    ("d: dict = {'a': 1}", True, ("d", None, "dict", "{'a': 1}")),
    ("key=lambda v: v", True, ("key", None, None, "lambda v: v")),
])
def test_parse_one_arg(text, defining, expected):
    # Finds its separators with symrec's non-nested search, imported at call time.
    r = s._ParseOneArg(text, 2, defining)
    assert (r.name, r.prefix, r.type_hint, r.value) == expected
    assert r.pos_index == 2
