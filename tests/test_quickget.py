"""pysource._quickget: token functions and their units, the string tokenizer object,
the non-nested search, the sorted info-bytes join, the logger, the clock and small
value functions, the logical-line index search and the module interface."""
import ctypes
import dataclasses
import gc
import math
import time
import tracemalloc
import weakref

import pytest

import _extkit_probe as probe
from pysource import _quickget as qg
from pysource import textkit

STRING, NAME, ERRORTOKEN = qg.kTokenId_STRING, qg.kTokenId_NAME, qg.kTokenId_ERRORTOKEN


# ---------------------------------------------------------------------------
# The C-only entries, reached through their capsules.

_capsule_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
    ("PyCapsule_GetName", ctypes.pythonapi))
_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def entry_address(name):
    capsule = qg.__c_api__[name]
    return _capsule_pointer(capsule, _capsule_name(capsule))


join = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    entry_address("JoinSortedInfoBytes"))


class NonNestedStruct(ctypes.Structure):
    _fields_ = [("utf8_ptr", ctypes.c_char_p), ("to_find", ctypes.c_char_p),
                ("to_find_len", ctypes.c_int64), ("first_to_find", ctypes.c_char),
                ("pos", ctypes.c_int64), ("end", ctypes.c_int64), ("nesting", ctypes.c_int)]


_find_string_end = ctypes.PYFUNCTYPE(
    ctypes.c_ssize_t, ctypes.POINTER(NonNestedStruct), ctypes.c_ssize_t)(
        entry_address("_FindStringEndNonNested"))


def string_end(text, pos):
    state = NonNestedStruct(utf8_ptr=text, to_find=b";", to_find_len=1, first_to_find=b";",
                            pos=0, end=len(text), nesting=0)
    return _find_string_end(ctypes.byref(state), pos)


@pytest.fixture
def clock():
    """Sets __TimeFunc through its C-level address; the original is put back after."""
    var = ctypes.py_object.from_address(entry_address("__TimeFunc"))
    original = var.value

    def set_clock(fn):
        var.value = fn

    set_clock.read = lambda: var.value
    yield set_clock
    var.value = original


# ---------------------------------------------------------------------------
# Module interface.

def test_export_table_in_published_order():
    assert list(qg.__c_api__) == [
        "__TimeFunc", "JoinSortedInfoBytes", "Tokenize", "GetTokenEnd",
        "GetTokenEndUtf8PtrAndLen", "_FindStringEndNonNested", "GetTokenType",
        "GetTokenTypeFromUtf8Ptr"]


@pytest.mark.parametrize("name, signature", [
    ("GetTokenType", "int (PyObject*, const GetTokenTypeArgs*)"),
    ("Tokenize", "PyObject* (PyObject*, const TokenizeArgs*)"),
    ("JoinSortedInfoBytes", "PyObject* (PyObject*, PyObject*)"),
    ("_FindStringEndNonNested", "Py_ssize_t (const tNonNestedStruct*, Py_ssize_t)"),
])
def test_importer_binds_entry_by_signature(name, signature):
    assert probe.import_entry("pysource._quickget", name, signature) == entry_address(name)


@pytest.mark.parametrize("name, signature, exc", [
    ("GetTokenType", "int (PyObject*)", TypeError),
    ("GetTokenLength", "int (PyObject*)", ImportError),
])
def test_importer_with_other_expectations_fails(name, signature, exc):
    with pytest.raises(exc, match=name):
        probe.import_entry("pysource._quickget", name, signature)


def test_time_func_variable_is_shared_by_address():
    assert probe.import_entry("pysource._quickget", "__TimeFunc", "PyObject*",
                              "variable") == entry_address("__TimeFunc")
    assert ctypes.py_object.from_address(entry_address("__TimeFunc")).value is time.time


@pytest.mark.parametrize("name", ["JoinSortedInfoBytes", "_FindStringEndNonNested",
                                  "__TimeFunc"])
def test_c_only_entries_have_no_python_name(name):
    assert not hasattr(qg, name)


def test_namespace_order():
    names = [k for k in vars(qg) if not k.startswith("__")]
    ids = [k for k in names if k.startswith("kTokenId_")]
    first = names.index(ids[0])
    assert names[first:first + len(ids)] == ids  # one block, in value order
    assert [getattr(qg, k) for k in ids] == sorted(getattr(qg, k) for k in ids)
    assert [k for k in names if not k.startswith("kTokenId_")] == [
        "CLogger", "CStringTokenizer", "CNonNestedSearch",
        "OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr", "AdjustUtf8Pos",
        "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos", "IsAlnumAtUtf8Pos",
        "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos", "PtrFindByte", "BytesFindByte",
        "AdjustPosArg",
        "StrInStr", "IsAlnum", "IsDigit", "ULongLongValueForDoubleBits",
        "DoubleValueForULongLongBits", "DoubleValueForPyIntBits", "GetNowTime", "OutOfTime",
        "LocationsEqual", "UpdateNestingLevel", "time",
        "GetTokenTypeFromUtf8Ptr", "GetTokenType", "Tokenize", "GetTokenEnd",
        "GetTokenEndUtf8PtrAndLen", "IndexForLineno", "FindIndexOfLogical"]
    assert names[first - 1] == "time" and qg.time is time


@pytest.mark.parametrize("fn, module", [
    (qg.OrdAt, "pysource.textkit"),
    (qg.StrInStr, "pysource._quickget"),
    (qg.UpdateNestingLevel, "pysource._quickget"),
    (qg.Tokenize, "pysource._quickget"),
])
def test_function_module_names(fn, module):
    assert fn.__module__ == module


def test_textkit_inline_forms_work_here():
    assert qg.OrdAt(b"abc", -1) == 0x63


@pytest.mark.parametrize("cls", [qg.CLogger, qg.CStringTokenizer, qg.CNonNestedSearch])
def test_classes_cannot_be_subclassed(cls):
    assert cls.__module__ == "pysource._quickget"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_textkit_and_octetbuf_load_first(fresh):
    r = fresh("import sys\n"
              "import pysource._quickget\n"
              "print(sorted(m for m in sys.modules if m.startswith('pysource.')))")
    assert r.stdout.split() == ["['pysource._quickget',", "'pysource.octetbuf',",
                                "'pysource.textkit']"], r.stderr


def test_failed_dependency_fails_the_import(fresh):
    r = fresh("import sys\n"
              "sys.modules['pysource.octetbuf'] = None\n"
              "try:\n"
              "    import pysource._quickget\n"
              "except ImportError as e:\n"
              "    print('ImportError')\n"
              "print('pysource._quickget' in sys.modules)")
    assert r.stdout.split() == ["ImportError", "False"], r.stderr


def test_clock_works_right_after_import(fresh):
    r = fresh("import time\n"
              "from pysource import _quickget\n"
              "now = _quickget.GetNowTime()\n"
              "print(type(now).__name__, abs(now - time.time()) < 5)")
    assert r.stdout.split() == ["float", "True"], r.stderr


# ---------------------------------------------------------------------------
# Token functions.

@pytest.mark.parametrize("text, split, expected", [
    ("x = f'{a}' # c\ny", False, ["x", "=", "f'{a}'", "# c\n", "y"]),
    ("x = f'{a}' # c\ny", True, ["x", "=", "f'", "{", "a", "}", "'", "# c\n", "y"]),
    (b"a\r\nb", False, ["a", "\r\n", "b"]),
    # Names scanned many bytes at a time: long ones, one going on past a non-ASCII
    # letter, the bytes next to the ranges of letters and digits, one at the very end.
    ("name_longer_than_sixteen_bytes_0123456789=x", False,
     ["name_longer_than_sixteen_bytes_0123456789", "=", "x"]),
    ("x" * 17 + "é" + "y" * 20 + "+z", False, ["x" * 17 + "é" + "y" * 20, "+", "z"]),
    ("Az_9@b[c`d{e/f:g}" + " " * 16, False,
     ["Az_9", "@", "b", "[", "c", "`", "d", "{", "e", "/", "f", ":", "g", "}"]),
    ("x = short_tail_name", False, ["x", "=", "short_tail_name"]),
    # Gaps of no space, one, two and long runs of mixed white space, one at the end.
    ("a(b) c  d\te \t\fd" + " " * 7 + "e" + " \t" * 9 + "f  ", False,
     ["a", "(", "b", ")", "c", "d", "e", "d", "e", "f"]),
    ("x\n" + " " * 40 + "y ", False, ["x", "\n", "y"]),
    ("", False, []),
    ("   ", False, []),
    (None, False, []),
    (42, False, []),
])
def test_tokenize(text, split, expected):
    assert qg.Tokenize(text, split_fstrings=split) == expected


@pytest.mark.parametrize("text, starts", [
    ("é = 1", [0, 2, 4]),           # characters for a str
    ("é = 1".encode(), [0, 3, 5]),  # bytes for bytes
])
def test_tokenize_start_units(text, starts):
    start_list, types = [], []
    assert qg.Tokenize(text, start_list, types) == ["é", "=", "1"]
    assert start_list == starts
    assert types == [NAME, qg.kTokenId_EQUAL, qg.kTokenId_NUMBER]


def test_tokenize_appends_to_given_lists():
    start_list = ["kept"]
    qg.Tokenize("a b", start_list=start_list)
    assert start_list == ["kept", 0, 2]


def test_tokenize_result_grows_and_shrinks_as_any_list():
    # The list takes over the storage its texts were gathered in.
    texts = qg.Tokenize("a + b\n" * 300)
    assert len(texts) == 1200
    texts.extend(["x"] * 5000)
    del texts[4:]
    texts.append("y")
    assert texts == ["a", "+", "b", "\n", "y"]


@pytest.mark.parametrize("text", [
    "(a)[a](a)\n(a)",             # one-character texts
    "xy.yx.xy.yx",                 # short names
    "long_name_0 + long_name_0",   # past seven bytes
    "é+é+1+1",                     # ASCII texts beside ones that are not
])
def test_tokenize_equal_ascii_texts_share_one_str(text):
    tokens = qg.Tokenize(" " + text)  # a token at offset 0 is made apart
    first = {}
    for t in tokens:
        first.setdefault(t, t)
    assert [t is first[t] for t in tokens if t.isascii()] == [True] * sum(map(str.isascii, tokens))
    assert "".join(tokens) == text.replace(" ", "")


@pytest.mark.parametrize("length", [8, 9, 15, 16, 17, 24, 25, 40])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_tokenize_long_texts_with_one_non_ascii_character(length, where):
    # The ASCII test of a text reads it a word at a time: every byte must count.
    body = "x" * (length - 3)  # "é" is two bytes, the quotes two more
    at = {"first": 0, "middle": len(body) // 2, "last": len(body)}[where]
    text = "'" + body[:at] + "é" + body[at:] + "'"
    assert len(text.encode()) == length + 1
    assert qg.Tokenize(" " + text + " " + text) == [text, text]


class Str(str):
    pass


class Bytes(bytes):
    pass


@pytest.mark.parametrize("args, message", [
    (("x", ()), "Argument 'start_list' has incorrect type (expected list, got tuple)"),
    (("x", None, ()), "Argument 'tok_type_list' has incorrect type (expected list, got tuple)"),
    ((Str("x"),), "Expected str, got Str"),
    ((Bytes(b"x"),), "Expected bytes, got Bytes"),
])
def test_tokenize_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        qg.Tokenize(*args)
    assert str(info.value) == message


def test_tokenize_decoding_error_and_recovery():
    with pytest.raises(UnicodeDecodeError):
        qg.Tokenize(b"a \xff")
    assert qg.Tokenize(b"\xff") == ["\ufffd"]  # a whole-text token is decoded leniently
    assert qg.Tokenize("a b") == ["a", "b"]


@pytest.mark.parametrize("s, start, split, expected", [
    ("x = 'é'", 4, False, 7),      # characters in and out
    ("x = 'é'".encode(), 4, False, 8),
    (b"  abc", 0, False, 5),
    ("abc   ", 3, False, 6),       # only white space follows
    ("'abc", 0, False, 4),         # string still open
    ("f'{a}' + 1", 0, True, 2),
    ("f'{a}' + 1", 0, False, 6),
    ("é f'{a}' + 1", 1, False, 8),
    ("", 0, False, 0),
    ("abc", 10, False, 3),         # outside the contract, but nothing read past the text
    ("éé abc", 10, False, 6),
])
def test_get_token_end(s, start, split, expected):
    assert qg.GetTokenEnd(s, start, split) == expected


@pytest.mark.parametrize("s, message", [
    (None, "object of type 'NoneType' has no len()"),
    (Bytes(b"x"), "Expected bytes, got Bytes"),
    (bytearray(b"x"), "Expected str, got bytearray"),
    (Str("x"), "Expected str, got Str"),
])
def test_get_token_end_type_errors(s, message):
    with pytest.raises(TypeError) as info:
        qg.GetTokenEnd(s, 0, False)
    assert str(info.value) == message


@pytest.mark.parametrize("s, kwargs, expected", [
    ("  x", {}, ERRORTOKEN),
    ("  x", {"start": 2}, NAME),
    ("é x", {"start": 2}, ERRORTOKEN),  # start counts bytes even for a str
    ("é x", {"start": 3}, NAME),
    ("f'x'", {}, STRING),
    ("f'x'", {"fstring_types_ok": True}, qg.kTokenId_FSTRING_START),
    ("abc", {"start": 3}, ERRORTOKEN),
    ("abc", {"start": -4}, NAME),      # clamped
    (Str("x"), {}, NAME),               # subclasses accepted
    (Bytes(b"#"), {}, qg.kTokenId_COMMENT),
    (None, {}, -1),
])
def test_get_token_type(s, kwargs, expected):
    assert qg.GetTokenType(s, **kwargs) == expected


def test_get_token_type_of_other_value():
    with pytest.raises(TypeError):
        qg.GetTokenType(3)


@pytest.mark.parametrize("call, message", [
    (lambda: qg.GetTokenEndUtf8PtrAndLen(b"abc", 4, 0, False),
     "remaining 4 outside the data (0 to 3)"),
    (lambda: qg.GetTokenEndUtf8PtrAndLen(bytearray(b"abc"), -1, 0, False),
     "remaining -1 outside the data (0 to 3)"),
    (lambda: qg.GetTokenTypeFromUtf8Ptr(b"abc", 0, 4, False),
     "end_pos 4 outside the data (0 to 3)"),
    (lambda: qg.GetTokenTypeFromUtf8Ptr(bytearray(), 0, -1, False),
     "end_pos -1 outside the data (0 to 0)"),
])
def test_pointer_forms_refuse_ends_outside_their_bytes(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_pointer_forms_take_keywords_and_buffers():
    assert qg.GetTokenEndUtf8PtrAndLen(utf8_ptr=bytearray(b"ab cd"), remaining=5, start=2,
                                       split_fstrings=False) == 5
    assert qg.GetTokenTypeFromUtf8Ptr(b"  x", start_pos=99, end_pos=3,
                                      fstring_types_ok=0) == ERRORTOKEN
    with pytest.raises(TypeError, match="expected bytes, str found"):
        qg.GetTokenTypeFromUtf8Ptr("x", 0, 1, False)


# ---------------------------------------------------------------------------
# CStringTokenizer.

def walk(tok):
    out = []
    while not tok.fDone:
        out.append((tok.fTokenID, tok.fStartPos, tok.fEndPos, tok.fPriorNestingCount))
        tok.Next()
    return out


LPAR, RPAR, LSQB, RSQB, LBRACE, RBRACE = (qg.kTokenId_LPAR, qg.kTokenId_RPAR, qg.kTokenId_LSQB,
                                          qg.kTokenId_RSQB, qg.kTokenId_LBRACE,
                                          qg.kTokenId_RBRACE)


@pytest.mark.parametrize("text, split, expected", [
    ("f'{a}' x", False, [(STRING, 0, 6, 0), (NAME, 7, 8, 0)]),
    ("f'{a}' x", True, [(qg.kTokenId_FSTRING_START, 0, 2, 0), (LBRACE, 2, 3, 0),
                        (NAME, 3, 4, 1), (RBRACE, 4, 5, 1), (qg.kTokenId_FSTRING_END, 5, 6, 0),
                        (NAME, 7, 8, 0)]),
    ("f'abc", False, [(ERRORTOKEN, 0, 5, 0)]),
    (")(", False, [(RPAR, 0, 1, 0), (LPAR, 1, 2, -1)]),
    ("é = 1".encode(), False, [(NAME, 0, 2, 0), (qg.kTokenId_EQUAL, 3, 4, 0),
                               (qg.kTokenId_NUMBER, 5, 6, 0)]),
])
def test_tokenizer_walk(text, split, expected):
    assert walk(qg.CStringTokenizer(text, split)) == expected


def test_prior_nesting_count():
    tok = qg.CStringTokenizer("f(a[1], {b})")
    assert [t[3] for t in walk(tok)] == [0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1]


@pytest.mark.parametrize("s", ["", None, [1], 3.5])
def test_tokenizer_without_tokens_is_done_at_once(s):
    tok = qg.CStringTokenizer(s)
    assert tok.fDone is True
    assert tok.fTokenID == -1
    assert tok.CurrTokAsStr() is None
    tok.Next()
    assert tok.fDone is True


def test_new_tokenizer_without_text_keeps_zero_positions():
    tok = qg.CStringTokenizer(None)
    assert (tok.fBytes, tok.fStr, tok.fStartPos, tok.fEndPos) == (None, None, 0, 0)
    assert tok._fSrcBuffer == {"start_pos": 0, "start": None, "end": None, "next": None,
                               "done": 0}


def test_recycled_instances_start_clean():
    tok = qg.CStringTokenizer("abc (def")
    tok.Next()
    tok.Next()
    del tok
    again = qg.CStringTokenizer(None)
    assert (again.fStartPos, again.fEndPos, again.fPriorNestingCount) == (0, 0, 0)
    search = qg.CNonNestedSearch()
    search.InitWith(b"a,b", b",", 0, 3)
    del search
    assert qg.CNonNestedSearch().FindNext() == -1


def test_restart_after_nested_fstrings_walks_as_a_new_tokenizer():
    # The first text ends five fields deep; the frames it used must not leak into the next.
    tok = qg.CStringTokenizer("f'{a:{" * 5 + "x", True)
    walk(tok)
    text = "f'{a:{b}}' f'{c!r:>{w}}' {d}"
    tok.InitWith(text, split_fstrings=True)
    assert walk(tok) == walk(qg.CStringTokenizer(text, True))


def test_positions_in_both_units():
    s = "é = 1"
    tok = qg.CStringTokenizer(s)
    seen = []
    while not tok.fDone:
        seen.append((tok.CurrTokAsStr(), tok.CurrStartPos(), tok.fStartPos))
        tok.Next()
    assert seen == [("é", 0, 0), ("=", 2, 3), ("1", 4, 5)]
    assert (tok.fTokenID, tok.fStartPos, tok.fEndPos) == (-1, -1, -1)
    assert tok.CurrStartPos() == textkit.CharOffsetForUtf8Offset(s, -1)
    assert qg.CStringTokenizer(b"x").CurrStartPos() == 0


def test_tokenizer_state_views():
    s = "abc def"
    tok = qg.CStringTokenizer(s)
    assert (tok.fStr, tok.fBytes, tok.fSplitFstrings) == (s, None, False)
    assert tok._fTokState == {"id": NAME, "start_pos": 0, "end_pos": 3, "complete": 1}
    assert tok._fSrcBuffer == {"start_pos": 0, "start": b"abc def", "end": b"",
                               "next": b" def", "done": 0}
    tok.InitWith(b"xyz", split_fstrings=True)
    assert (tok.fStr, tok.fBytes, tok.fSplitFstrings) == (None, b"xyz", True)
    with pytest.raises(AttributeError):
        tok.fDone = True


def test_whole_text_token_is_the_given_str():
    s = "abcdef"
    assert qg.CStringTokenizer(s).CurrTokAsStr() is s


@pytest.mark.parametrize("s, message", [
    (Str("x"), "Expected str, got Str"),
    (Bytes(b"x"), "Expected bytes, got Bytes"),
])
def test_tokenizer_refuses_subclasses(s, message):
    with pytest.raises(TypeError) as info:
        qg.CStringTokenizer(s)
    assert str(info.value) == message


def test_tokenizer_text_errors():
    with pytest.raises(UnicodeEncodeError):
        qg.CStringTokenizer("a \ud800")
    tok = qg.CStringTokenizer(b"a \xff")
    tok.Next()
    with pytest.raises(UnicodeDecodeError):
        tok.CurrTokAsStr()


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "CStringTokenizer() takes at least 1 positional argument (0 given)"),
    (("a",), {"split": True}, "CStringTokenizer() got an unexpected keyword argument 'split'"),
    (("a", 1, 2), {}, "CStringTokenizer() takes at most 2 positional arguments (3 given)"),
])
def test_tokenizer_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        qg.CStringTokenizer(*args, **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Non-nested search.

def find_all(text, target, start=0, end=None):
    search = qg.CNonNestedSearch()
    assert search.InitWith(text, target, start, len(text) if end is None else end) == 0
    found = []
    while (pos := search.FindNext()) != -1:
        found.append(pos)
    assert search.FindNext() == -1  # cleared once exhausted
    return found


@pytest.mark.parametrize("text, target, expected", [
    (b"f(a, b), c", b",", [7]),
    (b"'a,b', c", b",", [5]),
    (b"a), b", b")", [1]),                 # the depth is -1 after the match
    (b"a(b)c)", b")", [5]),
    (b"(a(b))(c)", b"(", [0, 6]),          # the next ( only after the matching )
    (b"a;b", b"", []),                     # an empty target is never found
    (b"a or b", b"or", [2]),
    (b"a o", b"or", []),                   # would end beyond the end
    (b"[x or y] or z", b"or", [9]),
    (b"f'{x[\"a,b\"]}', c", b",", [13]),  # a literal inside a field, same quote kind
    (b"'a', 'b'", b"'", [0, 2, 5, 7]),     # a quote target matches before any skipping
    (b"x(a, 'b)', c), d", b",", [13]),
    ("é, b".encode(), b",", [2]),
    ("é, b", b",", [2]),                   # UTF-8 offsets for a str too
    (b"abc,", b",", [3]),                  # a match on the last byte, after a plain run
    (b"a,,b", b",", [1, 2]),
    (b"oo or (o or) or", b"or", [3, 13]),  # the target's first byte alone is passed over
    (b"a)bc,d", b",", []),                 # the depth stays -1 over the plain run
])
def test_non_nested_search(text, target, expected):
    assert find_all(text, target) == expected


def model_find_all(text, target, end):
    """The search over text whose literals hold no escape: matches at depth 0 outside
    literals, a match's brackets setting the depth."""
    delta = {ord(c): d for c, d in zip("([{)]}", (1, 1, 1, -1, -1, -1))}
    found, depth, i = [], 0, 0
    while i < end:
        if depth == 0 and text.startswith(target, i) and i + len(target) <= end:
            found.append(i)
            depth = sum(delta.get(c, 0) for c in target)
            i += len(target)
        elif text[i] in b"'\"":
            close = text.find(text[i:i + 1], i + 1, end)
            i = end if close < 0 else close + 1
        else:
            depth += delta.get(text[i], 0)
            i += 1
    return found


@pytest.mark.parametrize("target", [b";", b",", b"or", b")"])
@pytest.mark.parametrize("mark", [b";", b"or", b"(x)", b"(", b")", b"'a;'", b'"or,"'])
def test_search_over_runs_of_every_length(target, mark):
    # Runs of plain bytes before and after a mark, of lengths around the blocks a run
    # is passed over in, and the search's end at and about the text's own.
    for before in range(0, 40, 3):
        for after in (0, 1, 15, 16, 17, 33):
            text = b"q" * before + mark + b"r" * after + target + b"s" * 17 + target
            for end in {len(text), len(text) - 1, before + len(mark) + after}:
                assert find_all(text, target, 0, end) == model_find_all(text, target, end), (
                    text, end)


def test_search_range():
    assert find_all(b"a,b,c,d", b",", 2, 5) == [3]


def test_search_of_other_values_finds_nothing():
    assert find_all(7, b",", 0, 5) == []
    search = qg.CNonNestedSearch("ignored", x=1)
    search.InitWith(b"a,b", b",", 0, 3)
    search.Clear()
    assert search.FindNext() == -1


@pytest.mark.parametrize("text, target, start, end, exc, message", [
    (Bytes(b"a"), b",", 0, 1, TypeError, "Expected bytes, got Bytes"),
    (Str("a"), b",", 0, 1, TypeError, "Expected str, got Str"),
    (b"a", None, 0, 1, TypeError,
     "Argument 'to_find_bytes' has incorrect type (expected bytes, got NoneType)"),
    (b"a", ",", 0, 1, TypeError,
     "Argument 'to_find_bytes' has incorrect type (expected bytes, got str)"),
    (b"abc", b",", -1, 3, ValueError, "start -1 outside the data (0 to 3)"),
    (b"abc", b",", 0, 4, ValueError, "end 4 outside the data (0 to 3)"),
    ("é", b",", 0, 3, ValueError, "end 3 outside the data (0 to 2)"),
])
def test_search_init_errors(text, target, start, end, exc, message):
    with pytest.raises(exc) as info:
        qg.CNonNestedSearch().InitWith(text, target, start, end)
    assert str(info.value) == message


def test_search_bounds_past_a_nul_byte_assert():
    search = qg.CNonNestedSearch()
    with pytest.raises(AssertionError) as info:
        search.InitWith(b"ab\x00c,d", b",", 0, 6)
    assert info.value.args == ()
    assert search.FindNext() == -1


def test_search_without_debug_checks(fresh, monkeypatch):
    monkeypatch.setenv("PYTHONOPTIMIZE", "1")
    r = fresh("from pysource import _quickget as qg\n"
              "s = qg.CNonNestedSearch()\n"
              "s.InitWith(b'ab\\x00c,d', b',', 0, 6)\n"
              "print(s.FindNext())\n"
              "try:\n"
              "    s.InitWith(b'abc', b',', 0, 4)\n"
              "except ValueError as e:\n"
              "    print(e)\n")
    assert r.stdout.splitlines() == ["4", "end 4 outside the data (0 to 3)"], r.stderr


def test_search_init_doc():
    assert qg.CNonNestedSearch.InitWith.__doc__ == (
        " Initialize with to_search object. The start & end arguments are utf8\n"
        "    offsets even if to_search is a str / unicode ")


@pytest.mark.parametrize("text, pos, expected", [
    (b"'abc' x", 0, 5),
    (b"x = '''a'b''' + y", 4, 13),
    (b"x = f'{a[\"}\"]}' + 1", 5, 15),  # the f prefix makes it one token
    (b"x = rf'{a}' y", 6, 11),
    (b"x = fr'{a}' y", 6, 11),
    (b"x = F'{a}' y", 5, 10),
    (b"x = b'{a' y", 5, 9),             # other prefixes stay outside
    (b"'abc", 0, 4),                    # not closed: the end
    (b"x 'abc\n", 2, 6),                # an erroneous string ends before its line end
])
def test_find_string_end(text, pos, expected):
    assert string_end(text, pos) == expected


@pytest.mark.parametrize("level, t, forward, expected", [
    (2, "(", True, 3),
    (2, "(", False, 1),
    (2, "((", True, 2),
    (2, "}", True, 1),
    (2, "]", False, 3),
    (0, "", True, 0),
    (-1000, "x", True, -1000),
])
def test_update_nesting_level(level, t, forward, expected):
    assert qg.UpdateNestingLevel(level, t, forward) == expected


def test_update_nesting_level_defaults_forward_and_checks_type():
    assert qg.UpdateNestingLevel(level=0, t="[") == 1
    with pytest.raises(TypeError, match="Argument 't' has incorrect type"):
        qg.UpdateNestingLevel(0, None)


# ---------------------------------------------------------------------------
# Sorted info-bytes join.

@pytest.mark.parametrize("a, b, expected", [
    (b"A;C", b"A;B", b"A;B;C"),
    (b"A;A", b"B", b"A;A;B"),
    (b"ab", b"a", b"a;ab"),
    (b"a;b", b"a;b", b"a;b"),
    (b"b", b"a;c", b"a;b;c"),
    (b":c f(';');:d g", b":c f(';');:m h", b":c f(';');:d g;:m h"),
    (b"x[a;b]", b"x", b"x;x[a;b]"),
    (b"A;Z;B", b"C", b"A;C;Z;B"),           # the rest goes verbatim
    (b";B", b"C", b"B;C"),                  # a leading empty entry leaves no trace
    (b"A;", b"B", b"A;B"),                  # no empty last entry
    (b"\xff", b"a", b"a;\xff"),             # unsigned order
])
def test_join_sorted_info_bytes(a, b, expected):
    assert join(a, b) == expected


def test_join_with_an_empty_side_returns_the_other_object():
    b = b"x;y"
    assert join(b"", b) is b
    assert join(b, b"") is b
    assert join(b"", None) is None


@pytest.mark.parametrize("a, b, exc", [
    (None, b"x", TypeError),
    (b"x", None, TypeError),
    (b"x", "y", TypeError),
    (b"a\x00b", b"c", AssertionError),
])
def test_join_errors(a, b, exc):
    with pytest.raises(exc):
        join(a, b)


@pytest.mark.parametrize("sizes", [(1999, 1999), (1999, 2000), (2000, 2000), (60000, 3)])
def test_join_across_the_stack_buffer_size(sizes):
    """Sums to 3998 use the stack buffer, larger ones a heap buffer of the sum plus one."""
    a, b = b"e" * sizes[0], b"e" * sizes[1]
    expected = min(a, b) + (b";" + max(a, b) if a != b else b"")
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = join(a, b)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert result == expected
    total = len(a) + len(b) + 1
    if total < 4000:
        assert peak < len(result) + total // 2
    else:
        assert peak >= len(result) + total


# ---------------------------------------------------------------------------
# CLogger.

class Lines:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)


def logger(*args, **kwargs):
    log = qg.CLogger(*args, **kwargs)
    out = Lines()
    log.SetOutputFile(out)
    return log, out.lines


@pytest.mark.parametrize("name, use_format, text, args, line", [
    ("scan", False, "a%d", (5,), "scan: a5\n"),
    ("scan", True, "a%d", (5,), "scan: a%d\n"),
    ("scan", True, "{}-{}", (1, "x"), "scan: 1-x\n"),
    ("", False, "done\n", (), "done\n"),
    ("", False, "100% {x}", (), "100% {x}\n"),
    ("n", False, "a\nb", (), "n: a\nb\n"),
    ("scan", True, "{0}{1}", (1,),
     "scan: Exception occurred while logging: text = '{0}{1}'\n"),
    ("", False, "%d", ("x",), "Exception occurred while logging: text = '%d'\n"),
    ("scan", False, None, (), "scan: Exception occurred while logging: text = None\n"),
])
def test_logger_lines(name, use_format, text, args, line):
    log, lines = logger(name, use_format)
    assert log.Log1(text, args) is None
    assert lines == [line]


@pytest.mark.parametrize("max_level, written", [
    (None, [1]),
    (3, [1, 2, 3]),
    (2, [1, 2]),
    (0, []),
])
def test_logger_levels(max_level, written):
    log, lines = logger()
    if max_level is not None:
        log.SetMaxLevel(max_level)
    log.Log1("1")
    log.Log2("2")
    log.Log3("3")
    assert lines == [f"{n}\n" for n in written]


def test_log_any_level():
    log, lines = logger(max_level=-5)
    log._LogAnyLevel(-5, "low %s", ("x",))
    log._LogAnyLevel(-4, "high", ())
    assert lines == ["low x\n"]
    with pytest.raises(TypeError):
        log._LogAnyLevel(-5, "x", None)
    log._LogAnyLevel(9, "x", None)  # filtered before the arguments are looked at


def test_logger_without_output_file_writes_nothing():
    log = qg.CLogger("scan", True, 3)
    assert log.Log1("{0}{1}", (1,)) is None
    assert log("{0}{1}", 1) is None
    log.SetOutputFile(Lines())
    log.SetOutputFile(None)
    assert log.Log3("x") is None


def test_calling_the_logger():
    log, lines = logger("scan")
    log("a%s%s", 1, 2)
    log(text="plain")
    assert lines == ["scan: a12\n", "scan: plain\n"]
    with pytest.raises(TypeError, match="multiple values for argument 'text'"):
        log("a", text="b")


def test_logger_with_name_none_raises_and_writes_nothing():
    log, lines = logger(None)
    with pytest.raises(TypeError, match=r"object of type 'NoneType' has no len\(\)"):
        log.Log1("x")
    assert lines == []


def test_write_errors_propagate():
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    log = qg.CLogger()
    log.SetOutputFile(Broken())
    with pytest.raises(OSError, match="disk full"):
        log.Log1("x")


def test_logger_fields_and_reinitialisation():
    log, _ = logger("scan", use_format=1, max_level=2)
    assert (log.fName, log.fUseFormat, log.fMaxLevel) == ("scan", True, 2)
    assert isinstance(log.fOutputFile, Lines)
    log.__init__()
    assert (log.fOutputFile, log.fName, log.fUseFormat, log.fMaxLevel) == (None, "", False, 1)
    with pytest.raises(AttributeError):
        log.fMaxLevel = 3


@pytest.mark.parametrize("call, message", [
    (lambda log: log.Log1(3), "Argument 's' has incorrect type (expected str, got int)"),
    (lambda log: log.Log2("x", ["a"]),
     "Argument 'args' has incorrect type (expected tuple, got list)"),
    (lambda log: log.Log3("x", "a", "b"), "Log3() takes at most 2 positional arguments (3 given)"),
    (lambda log: qg.CLogger(b"n"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda log: qg.CLogger(max_level=1.5),
     "'float' object cannot be interpreted as an integer"),
])
def test_logger_argument_errors(call, message):
    log, _ = logger()
    with pytest.raises(TypeError) as info:
        call(log)
    assert str(info.value) == message


def test_logger_cycle_through_output_file_is_collected():
    class Out(Lines):
        pass

    log, _ = logger()
    out = Out()
    out.log = log
    log.SetOutputFile(out)
    ref = weakref.ref(out)
    del log, out
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Clock and small value functions.

def test_replaced_clock_is_seen_everywhere(clock):
    clock(lambda: 1234.5)
    assert qg.GetNowTime() == 1234.5
    assert clock.read()() == 1234.5
    assert qg.OutOfTime(1234.5) is True
    assert qg.OutOfTime(1234.6) is False
    assert qg.OutOfTime(math.nan) is False
    # A replaced clock is read whatever the deadline: it may give any time.
    clock(lambda: 1e301)
    assert qg.OutOfTime(1e300) is True
    assert qg.OutOfTime(math.inf) is False
    clock(lambda: 7)
    assert qg.GetNowTime() == 7.0 and type(qg.GetNowTime()) is float


@pytest.mark.parametrize("fn, exc", [
    (lambda: "soon", TypeError),
    (lambda: 1 / 0, ZeroDivisionError),
    (None, TypeError),
])
def test_failing_clock(clock, fn, exc):
    clock(fn)
    with pytest.raises(exc):
        qg.GetNowTime()
    for end_time in (0.0, 1e300):
        with pytest.raises(exc):
            qg.OutOfTime(end_time)


def test_default_clock():
    assert abs(qg.GetNowTime() - time.time()) < 5
    # The clock read directly is time.time()'s own: never before a reading taken first
    # nor after one taken next.
    for _ in range(200):
        before = time.time()
        now = qg.GetNowTime()
        after = time.time()
        assert before <= now <= after
    assert qg.OutOfTime(time.time() - 1) is True
    assert qg.OutOfTime(time.time() + 60) is False
    assert [qg.OutOfTime(t) for t in (9.3e9, 1e300, math.inf)] == [False] * 3


def test_default_clock_rounds_as_time_time():
    # A reading is the nanosecond count as a double over 1e9, as time.time() rounds it:
    # one of the doubles next to the reading times 1e9 gives it back.  The count's own
    # double is about as coarse as a second's share, so a reading rounded otherwise
    # misses now and then, and two hundred readings show it.
    def as_time_time_gives(now):
        near = now * 1e9
        for _ in range(4):
            near = math.nextafter(near, 0.0)
        for _ in range(9):
            if near / 1e9 == now:
                return True
            near = math.nextafter(near, math.inf)
        return now == float(int(now))
    readings = [qg.GetNowTime() for _ in range(200)]
    assert [now for now in readings if not as_time_time_gives(now)] == []


# The time module's time() is read without a call: its other clocks, as builtins of
# the same module, are still called (the default clock read first).
@pytest.mark.parametrize("fn", [time.monotonic, time.perf_counter, time.process_time])
def test_other_clocks_of_the_time_module(clock, fn):
    assert abs(qg.GetNowTime() - time.time()) < 5
    clock(fn)
    assert abs(qg.GetNowTime() - fn()) < 5
    with pytest.raises(TypeError):
        qg.OutOfTime("now")


@pytest.mark.parametrize("f, bits", [
    (-0.0, 9223372036854775808),
    (1.0, 4607182418800017408),
    (0.0, 0),
    (math.inf, 0x7FF0000000000000),
])
def test_double_bits(f, bits):
    assert qg.ULongLongValueForDoubleBits(f) == bits
    back = qg.DoubleValueForULongLongBits(bits)
    assert math.copysign(1, back) == math.copysign(1, f) and back == f
    assert qg.DoubleValueForPyIntBits(bits - (1 << 64) if bits >= 1 << 63 else bits) == f


def test_double_bits_conversions():
    nan = qg.DoubleValueForPyIntBits(-1)
    assert math.isnan(nan) and qg.ULongLongValueForDoubleBits(nan) == (1 << 64) - 1
    assert qg.DoubleValueForPyIntBits(1 << 64) == 0.0  # the low 64 bits
    assert qg.DoubleValueForULongLongBits(4607182418800017408.7) == 1.0  # truncated
    assert qg.ULongLongValueForDoubleBits(1) == 4607182418800017408


@pytest.mark.parametrize("fn, arg, exc", [
    (qg.DoubleValueForULongLongBits, -1, OverflowError),
    (qg.DoubleValueForULongLongBits, 1 << 64, OverflowError),
    (qg.DoubleValueForULongLongBits, "1", TypeError),
    (qg.DoubleValueForPyIntBits, 1.0, TypeError),
    (qg.ULongLongValueForDoubleBits, "1.0", TypeError),
    (qg.IsDigit, 128, OverflowError),
    (qg.IsAlnum, -129, OverflowError),
    (qg.IsAlnum, "a", TypeError),
])
def test_value_function_errors(fn, arg, exc):
    with pytest.raises(exc):
        fn(arg)


@pytest.mark.parametrize("sub, whole, expected", [
    (b"", b"abc", True),
    (b"bc", b"abc", True),
    (b"c", b"ab\x00c", False),  # the search stops at a NUL byte
    (b"\x00c", b"xyz", True),
    (b"abcd", b"abc", False),
])
def test_str_in_str(sub, whole, expected):
    assert qg.StrInStr(sub, whole) is expected


@pytest.mark.parametrize("sub, whole", [("a", "abc"), (b"a", Bytes(b"a")), (None, b"a")])
def test_str_in_str_refuses_other_types(sub, whole):
    with pytest.raises(TypeError, match="^Both sub and whole must be strings$"):
        qg.StrInStr(sub, whole)


@pytest.mark.parametrize("fn, c, expected", [
    (qg.IsDigit, 57, True),
    (qg.IsDigit, 58, False),
    (qg.IsDigit, 48, True),
    (qg.IsAlnum, 95, False),
    (qg.IsAlnum, ord("z"), True),
    (qg.IsAlnum, ord("Q"), True),
    (qg.IsAlnum, ord("7"), True),
    (qg.IsAlnum, -61, False),  # a byte above 0x7F
])
def test_char_classes(fn, c, expected):
    assert fn(c) is expected


def test_locations_equal_is_identity():
    a, b = ["loc", 1], ["loc", 1]
    assert qg.LocationsEqual(a, a) is True
    assert qg.LocationsEqual(loc1=a, loc2=b) is False


@pytest.mark.parametrize("fn, doc", [
    (qg.GetNowTime, " Get the time value of now; equivalent to time.time() "),
    (qg.OutOfTime, " Return whether now is past end time "),
    (qg.ULongLongValueForDoubleBits,
     " Returns the long long value with the same bit values as double "),
    (qg.DoubleValueForULongLongBits,
     " Returns double with the bit value of given unsigned long long "),
    (qg.DoubleValueForPyIntBits,
     " Returns double with the bit value of given PyInt.  Needed because\n"
     "  passing a negative number to DoubleValueForULongLongBits raises an\n"
     "  exception "),
])
def test_docs(fn, doc):
    assert fn.__doc__ == doc


def test_get_now_time_takes_no_arguments():
    with pytest.raises(TypeError):
        qg.GetNowTime(1)


# ---------------------------------------------------------------------------
# Logical-line index search.

@dataclasses.dataclass
class Line:
    fFirstLine: int
    fLineCount: int


GAPPED = [Line(1, 1), Line(3, 1), Line(5, 2)]
SHARED = [Line(1, 1), Line(2, 0), Line(2, 1)]
ALL_AT_TWO = [Line(2, 0), Line(2, 0), Line(2, 0), Line(2, 0), Line(2, 1)]


@pytest.mark.parametrize("lines, lineno, expected", [
    (GAPPED, 0, 0), (GAPPED, 1, 0), (GAPPED, 2, 1), (GAPPED, 3, 1), (GAPPED, 4, 2),
    (GAPPED, 5, 2), (GAPPED, 6, 2), (GAPPED, 7, 3),
    (SHARED, 1, 0), (SHARED, 2, 1), (SHARED, 3, 3),
    (ALL_AT_TWO, 2, 0), (ALL_AT_TWO, 3, 5),
    ([], 5, 0),
])
def test_index_for_lineno(lines, lineno, expected):
    assert qg.IndexForLineno(lines, lineno) == expected


@pytest.mark.parametrize("lines, index", [(SHARED, 2), (SHARED, 1), (GAPPED, 2),
                                          (ALL_AT_TWO, 3)])
def test_find_index_of_logical(lines, index):
    assert qg.FindIndexOfLogical(lines, lines[index]) == index


@pytest.mark.parametrize("lines, logical", [([], Line(1, 1)), (SHARED, Line(2, 1))])
def test_find_index_of_logical_needs_the_same_object(lines, logical):
    assert qg.FindIndexOfLogical(logical_list=lines, logical=logical) == -1


@pytest.mark.parametrize("call, exc, message", [
    (lambda: qg.IndexForLineno(None, 1), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: qg.FindIndexOfLogical(None, Line(1, 1)), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: qg.IndexForLineno((), 1), TypeError,
     "Argument 'logical_list' has incorrect type (expected list, got tuple)"),
    (lambda: qg.IndexForLineno(GAPPED, "1"), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda: qg.FindIndexOfLogical(GAPPED, Line("1", 1)), TypeError,
     "'str' object cannot be interpreted as an integer"),
    (lambda: qg.IndexForLineno([object()], 1), AttributeError, "fFirstLine"),
])
def test_index_search_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_index_search_survives_a_list_shrinking_under_it():
    lines = [Line(1, 1), Line(2, 1), Line(3, 1)]

    class Shrinking:
        fLineCount = 1

        @property
        def fFirstLine(self):
            lines.clear()
            return 2

    lines[1] = Shrinking()
    with pytest.raises(IndexError):
        qg.IndexForLineno(lines, 3)
