"""pysource.symrec: loading and the export table, scope names, the interned scope
values with their cache, and the expression-text search, split and tests they use."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _extkit_probe as probe
from conftest import PYTHON_TREE, TEST_EXT
from pysource import placememo, symrec
from zirkbase import location

ops = symrec.scopenameops
LOC = location.CreateFromUrl("file:///work/m.py")
OTHER = location.CreateFromUrl("file:///work/n.py")


def run_optimized(code):
    """Runs `code` in a new interpreter started with -O (assertion checks off)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    return subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          env=env)


# ---------------------------------------------------------------------------
# Loading, the export table and the namespace


LOAD_CHECK = """
import sys
from pysource import {first}
from pysource import {second}
from pysource import symrec, placememo
assert symrec.placememo is placememo
assert symrec.Scope(None, "C.f").name == "C|0|.f|0|"
assert placememo.GetLocCache().GetBuiltinScope() is None
assert symrec.Scope(None, "C.f").ParentName() == "C|0|"
print(sorted(m for m in sys.modules if m in ("pysource.symrec", "pysource.placememo")))
"""


@pytest.mark.parametrize("first, second", [("symrec", "placememo"), ("placememo", "symrec")])
def test_either_of_symrec_and_placememo_loads_first(fresh, first, second):
    r = fresh(LOAD_CHECK.format(first=first, second=second))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["['pysource.placememo',", "'pysource.symrec']"]


def test_export_table_has_every_entry():
    assert len(symrec.__c_api__) == 94 + 71
    assert "kScopeNameSep" not in symrec.__c_api__
    assert "kClassInstanceSuffix" in symrec.__c_api__
    assert probe.import_entry("pysource.symrec", "scopenameops", "_CScopeNameOps*", "variable")


@pytest.mark.parametrize("name, signature, kind, exc, message", [
    ("Scope", "CScope* (PyObject*, PyObject*)", "function", TypeError,
     "C function pysource.symrec.Scope has wrong signature (expected CScope* (PyObject*, "
     "PyObject*), got CScope* (PyObject*, PyObject*, const ScopeArgs*))"),
    ("kModuleScopeName", "char", "variable", TypeError,
     "C variable pysource.symrec.kModuleScopeName has wrong signature (expected char, got PyObject*)"),
    ("kScopeNameSep", "PyObject*", "variable", ImportError,
     "pysource.symrec does not export expected C variable kScopeNameSep"),
    ("NoSuchEntry", "int (int)", "function", ImportError,
     "pysource.symrec does not export expected C function NoSuchEntry"),
])
def test_importer_with_wrong_entry_fails(name, signature, kind, exc, message):
    with pytest.raises(exc) as info:
        probe.import_entry("pysource.symrec", name, signature, kind)
    assert str(info.value) == message


def test_second_interpreter_is_refused(fresh):
    r = fresh(textwrap.dedent("""
        import sys, _interpreters
        from pysource import symrec
        interp = _interpreters.create("legacy")
        failure = _interpreters.exec(interp, "import sys; sys.path[:0] = %r\\n"
                                             "from pysource import symrec" % (sys.path[:2],))
        _interpreters.destroy(interp)
        print(failure.type.__name__, failure.msg)
        """))
    assert r.stdout.strip() == ("ImportError Interpreter change detected - this module can only "
                                "be loaded into one interpreter per process."), r.stderr


def test_executing_the_loaded_module_again_changes_nothing(fresh):
    r = fresh(textwrap.dedent("""
        import importlib.util
        from pysource import symrec
        ops = symrec.scopenameops
        spec = importlib.util.find_spec("pysource.symrec")
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        print(again is symrec, symrec.scopenameops is ops)
        """))
    assert r.stdout.split() == ["True", "True"], r.stderr


def test_location_cache_before_and_after_the_manager(monkeypatch):
    from pysource import manager

    # Another test may have left its manager as the process's (the shared scanned
    # standard library does): start without one and with the cache slot empty.
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    placememo._InvalidateLocCache(placememo.GetLocCache())
    first, second = placememo.GetLocCache(), placememo.GetLocCache()
    assert first is not second and first.GetBuiltinLoc() is None
    assert first.GetBuiltinScope() is None and first._NonInlineGetBuiltinLoc() is None
    assert first._fImportNameForLoc == {} and first.fAllStringSingleResolveds == set()

    class Manager:
        fLocCache = placememo.CPlaceMemo(None)

    monkeypatch.setattr(manager, "_gAnalysisMgr", Manager)
    cache = placememo.GetLocCache()
    assert cache is Manager.fLocCache and placememo.GetLocCache() is cache
    placememo._InvalidateLocCache(object())
    assert placememo.GetLocCache() is cache
    Manager.fLocCache = placememo.CPlaceMemo(None)
    cache.destroy()  # empties the slot; the next call asks the manager again
    assert placememo.GetLocCache() is Manager.fLocCache
    Manager.fLocCache.destroy()
    Manager.fLocCache = 3
    with pytest.raises(TypeError, match=r"^Cannot convert int to CPlaceMemo$"):
        placememo.GetLocCache()


@pytest.mark.parametrize("name, value", [
    ("kClassKind", 99), ("kSetKind", 110), ("kPlainEquivKind", 33), ("kAugAssignKind", 87),
    ("kPrefixLen", 2), ("kUnknownLogicalIndex", -10), ("kAugAssignPrefix", b":W"),
    ("kSpecificScopePrefixStr", ":s"), ("kArgPrefixStr", ":a"), ("kClassInstanceSuffix", b":"),
    ("kClassInstanceSuffixAsStr", ":"), ("kScopeNameSep", "."), ("kScopeIndexSep", "|"),
    ("kModuleScopeName", ""), ("kWildcardScope", "*"), ("kPackageDirScope", "<dir>"),
    ("kSelfTypeVarName", ":l"), ("kIterationSubscript", b"[]"), ("kIterationSubscriptStr", "[]"),
    ("kTypingModuleSymbolDot", b"()."), ("kTypingModuleSymbolDotAnyStr", "().Any"),
    ("kEmptyFrozenSet", frozenset()),
])
def test_constants(name, value):
    assert getattr(symrec, name) == value


def test_singletons_and_builtin_type_names():
    for name, cls in [("packedops", "_CPackedOps"), ("scopenameops", "_CScopeNameOps"),
                      ("exprops", "_CExprOps"), ("builtintypenames", "_CBuiltinTypeNames")]:
        assert type(getattr(symrec, name)) is getattr(symrec, cls)
    names = symrec.builtintypenames
    fresh_names = symrec._CBuiltinTypeNames()
    for base in ["None", "Str", "Bytes", "Unicode", "Tuple", "List", "Dict", "Set", "Int",
                 "Float", "Bool", "Template"]:
        cls, inst = getattr(names, f"k{base}Class"), getattr(names, f"k{base}Instance")
        assert cls.endswith("|0|") and inst == cls + ":"
        assert getattr(fresh_names, f"k{base}Class") == cls
    assert names.kStrClass == "str|0|"
    assert names.kTemplateClass == "from.string.templatelib.import.Template|0|"
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        symrec._CBuiltinTypeNames(1)
    with pytest.raises(AttributeError):
        names.kStrClass = "x"


@pytest.mark.parametrize("cls, can_subclass", [
    ("_CPackedOps", False), ("CSingleResolvedInfo", False), ("CScope", False),
    ("_CScopeNameOps", False), ("_CScopeCache", False),
    ("CFullyScopedName", True), ("CDefInfo", True), ("CUnpackedClassInfo", True),
])
def test_which_classes_python_can_subclass(cls, can_subclass):
    base = getattr(symrec, cls)
    if can_subclass:
        type("Sub", (base,), {})
    else:
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (base,), {})


# ---------------------------------------------------------------------------
# Search outside brackets and string literals


@pytest.mark.parametrize("text, target, kwargs, expected", [
    ("f(a, b), c", ",", {}, 7),
    ("x = 'a,b', c", ",", {}, 9),
    ("a,b(c,d),e", ",", {"last": True}, 8),
    ("f(a(b), c) + d", ")", {"start": 2}, 9),
    ("a),b", ",", {}, -1),
    ("a # (\n, b", ",", {}, -1),
    ("abc", "", {}, -1),
    ("é(x), y", ",", {}, 4),
    ("é(x), y".encode(), b",", {}, 5),
    ("a,b,c", ",", {"start": -3}, 3),
    (b"a,b,", b",", {"start": 2, "end": -1}, 3),
    ("f'{x[',']}', y", ",", {}, 11),
    ("'a\\',b', c", ",", {}, 7),
    ("'abc, d", ",", {}, -1),
    ("a 'b' c", "'", {"last": True}, 4),
    ("a(b) c(d)", "c(", {}, 5),
    ("é,ü,é,x", ",", {"last": True}, 5),
    (None, ",", {}, -1),
    # brackets and literals before, the target in none of the range
    ("f(a[1], 'x') @", "@", {"end": 13}, -1),
    ("f(x) @", "@", {}, 5),
    ("g(x) (y) ab", "ab", {"end": 10}, -1),
    ("g(x) (y) ab", "ab", {"start": 10}, -1),
    ("g(x) (y) ab", "ab", {"start": 9}, 9),
    (b"(a) 'b' c", b"d", {}, -1),
    # a bracket or quote target, first of the range's brackets and quotes or not
    ("K|0|(a, b)", "(", {}, 4),
    ("a[(b)] (c)", "(", {}, 7),
    ("x 'a(b' (c)", "(", {}, 8),
    ("(a) b(c)", "(", {"start": 1}, -1),
    ("ab 'c'", "'", {}, 3),
    (b"f(x)", b"(", {"start": 2}, -1),
    ("a(b)", "(", {"end": 1}, -1),
    ("é(x)", "(", {}, 1),
])
def test_non_nested_find(text, target, kwargs, expected):
    assert symrec.NonNestedFind(text, target, **kwargs) == expected


def test_non_nested_find_bytes_counts_a_negative_end_from_the_end():
    assert symrec.NonNestedFindBytes(b"a,b,", b",", 2, -1) == -1
    assert symrec.NonNestedFindBytes(b"a,(b,c),d", b",", last=True) == 7


@pytest.mark.parametrize("target", [b"(", b"'", b",", b"b("])
def test_non_nested_find_in_an_empty_or_reversed_range_finds_nothing(target):
    for start, end in [(2, 1), (2, 2), (-1, 1)]:
        assert symrec.NonNestedFindBytes(b"ab(c'", target, start, end) == -1
        assert symrec.NonNestedFind("ab(c'", target.decode(), start=start, end=end) == -1


class Str(str):
    pass


class Bytes(bytes):
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.NonNestedFindBytes(None, b","), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: symrec.NonNestedFindBytes(b"x", None), TypeError, "expected bytes, NoneType found"),
    (lambda: symrec.NonNestedFindBytes("x", b","), TypeError,
     "Argument 'text_bytes' has incorrect type (expected bytes, got str)"),
    (lambda: symrec.NonNestedFind(Str("a,b"), ","), TypeError, "Expected str, got Str"),
    (lambda: symrec.NonNestedFind("a,b", Bytes(b",")), TypeError, "Expected bytes, got Bytes"),
    (lambda: symrec.FindStringEnd(None, 0), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: symrec._CountPriorSlashesUnicode(None, 1), ValueError, "text cannot be None"),
    (lambda: symrec._CountPriorSlashesUnicode("ab", 3), IndexError, "string index out of range"),
    (lambda: symrec._ReleaseNonNestedSearch("x"), TypeError,
     "Argument 'non_nested' has incorrect type (expected pysource._quickget.CNonNestedSearch, "
     "got str)"),
])
def test_search_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("fn, data, pos, end, expected", [
    (symrec.NextNonNestedUtf8PtrIndex, b"(a)b", 0, 4, 3),
    (symrec.NextNonNestedUtf8PtrIndex, b"(a)b", 1, 4, 2),
    (symrec.NextNonNestedUtf8PtrIndex, b"(a)b", 4, 4, -1),
    (symrec.NextNonNestedUtf8PtrIndex, b"(a", 0, 2, 2),
    (symrec.NextNonNestedUtf8PtrIndex, b"'a(b' + c", 0, 9, 5),
    (symrec.NextNonNestedUtf8PtrIndex, b"x = f'{a}' + b", 5, 14, 10),
    (symrec._NonInlineNextNonNestedUtf8PtrIndex, b"a)b(c", 1, 5, 4),
])
def test_step_over_one_element(fn, data, pos, end, expected):
    assert fn(data, pos, end) == expected


@pytest.mark.parametrize("call, expected", [
    (lambda: symrec.FindStringEnd("x = 'ab' + y", 4), 8),
    (lambda: symrec.FindStringEnd("abc", 1), 1),
    (lambda: symrec.FindStringEnd(b"'ab'", 0), 0),
    (lambda: symrec._CountPriorSlashesUnicode("a\\\\b", 3), 2),
    (lambda: symrec._CountPriorSlashesUnicode("\\\\b", 2), 2),
    (lambda: symrec._CountPriorSlashesUnicode("ab", 0), 0),
])
def test_string_end_and_prior_slashes(call, expected):
    assert call() == expected


def test_search_pool_holds_one_object():
    first, second = symrec._ObtainNonNestedSearch(), symrec._ObtainNonNestedSearch()
    assert first is not second
    symrec._ReleaseNonNestedSearch(first)
    symrec._ReleaseNonNestedSearch(second)
    assert symrec._ObtainNonNestedSearch() is second
    assert symrec._ObtainNonNestedSearch() is not first
    symrec._ReleaseNonNestedSearch(None)
    assert symrec.NonNestedSplit("a(b),c", ",") == ["a(b)", "c"]
    # A split that ends normally hands a cleared object back.
    pooled = symrec._ObtainNonNestedSearch()
    assert type(pooled).__name__ == "CNonNestedSearch" and pooled.FindNext() == -1
    symrec._ReleaseNonNestedSearch(pooled)


# ---------------------------------------------------------------------------
# Split outside brackets and string literals


@pytest.mark.parametrize("text, sep, kwargs, expected", [
    ("f(a, b), c", ",", {}, ["f(a, b)", " c"]),
    ("f(a, b), c", ",", {"strip": True}, ["f(a, b)", "c"]),
    ("a,b,", ",", {}, ["a", "b"]),
    ("a(b),", ",", {}, ["a(b)"]),
    ("a,,b", ",", {}, ["a", "", "b"]),
    (",a", ",", {}, ["", "a"]),
    (",", ",", {}, [""]),
    ("(a), ", ",", {"strip": True}, ["(a)", ""]),
    ("", ",", {}, [""]),
    (b"", b",", {}, [b""]),
    ("a,b,c", ",", {"start": 2}, ["b", "c"]),
    ("abc", ",", {"start": 0, "end": 0}, []),
    ("x[1, 2].y", ".", {}, ["x[1, 2]", "y"]),
    ("'a.b'.c", ".", {}, ["'a.b'", "c"]),
    ("a),b", ",", {}, ["a),b"]),
    ("a(b)c(d)", "(", {}, ["a", "b)c", "d)"]),
    ("é,ü,x", ",", {"start": 2}, ["ü", "x"]),
    ("é(a, b), \u2003ü ", ",", {"strip": True}, ["é(a, b)", "ü"]),
    (b"a,(b,c)", b",", {}, [b"a", b"(b,c)"]),
    (b" a ,(b) ", ",", {"strip": True}, [b"a", b"(b)"]),
    (b"a,,b", b",", {}, [b"a", b"", b"b"]),     # bytes without brackets split plainly
    (b"a,b,", b",", {}, [b"a", b"b"]),
    (b",", b",", {}, [b""]),
    (b"ab", b",", {}, [b"ab"]),
])
def test_non_nested_split(text, sep, kwargs, expected):
    assert symrec.NonNestedSplit(text, sep, **kwargs) == expected


def test_split_forms_with_all_arguments():
    assert symrec.NonNestedSplitBytes(b"a,(b,c)", b",", 0, 7, False) == [b"a", b"(b,c)"]
    assert symrec.NonNestedSplitUnicode("a, [b, c]", ",", 0, 9, True) == ["a", "[b, c]"]
    assert symrec._NonNestedSplitImpl("a.b", b".", 0, 3, False) == ["a", "b"]
    assert symrec._CreateSinglePart(b" ab ", 0, 4, True, True) == "ab"
    assert symrec._CreateSinglePart(bytearray(b" ab "), 1, 4, False, False) == b"ab "


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.NonNestedSplit("a,b", ", "), ValueError,
     "sep must be a single ascii char with ord() < 128"),
    (lambda: symrec.NonNestedSplit("a,b", "é"), ValueError,
     "sep must be a single ascii char with ord() < 128"),
    (lambda: symrec.NonNestedSplit("a,b", None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.NonNestedSplit(None, ","), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.NonNestedSplit(Str("a(b)"), ","), TypeError, "Expected str, got Str"),
    (lambda: symrec.NonNestedSplitUnicode(b"a", ",", 0, 1, False), TypeError,
     "Argument 'text' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.NonNestedSplitBytes(b"a", ",", 0, 1, False), TypeError,
     "Argument 'sep' has incorrect type (expected bytes, got str)"),
    (lambda: symrec._CreateSinglePart(b"ab", 0, 3, True, False), ValueError,
     "end_i 3 outside the data (0 to 2)"),
])
def test_split_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Scope-name syntax and structural operations


@pytest.mark.parametrize("fn, args, expected", [
    ("JoinTwoScopeNames", ("", "f|0|"), "f|0|"),
    ("JoinTwoScopeNames", ("C|0|", ""), "C|0|"),
    ("JoinTwoScopeNames", ("", ""), ""),
    ("JoinTwoScopeNames", ("*", "<dir>"), "*.<dir>"),
    ("JoinTwoScopeNames", (b"a|0|", "b|1|.c"), "a|0|.b|1|.c"),
    # ASCII parts are copied as bytes; a wider part widens the whole name.
    ("JoinTwoScopeNames", ("a|0|", "\u00e9|1|"), "a|0|.\u00e9|1|"),
    ("JoinTwoScopeNames", ("\u4e2d|0|", "b|1|"), "\u4e2d|0|.b|1|"),
    ("JoinScopeNames", ("", "a", "b"), "a.b"),
    ("JoinScopeNames", ("a", "", "b"), "a..b"),
    ("JoinScopeNames", ("", "b"), "b"),
    ("SplitScopeNames", ("",), [""]),
    ("SplitScopeNames", ("C|0|[dict[str, int]].f|1|",), ["C|0|[dict[str, int]]", "f|1|"]),
    ("SplitScopeNames", ("C|0|[Literal['a.b']]",), ["C|0|[Literal['a.b']]"]),
    ("SplitScopeNames", ("C|0|[Literal[']']].f|1|",), ["C|0|[Literal[']']]", "f|1|"]),
    ("SplitScopeNames", ("ä|0|.ö|1|".encode(),), ["ä|0|", "ö|1|"]),
    ("SplitScopeNames", ("a.b.",), ["a", "b"]),
    ("ParentScopeName", ("",), None),
    ("ParentScopeName", ("f|0|",), ""),
    ("ParentScopeName", ("*",), ""),
    ("ParentScopeName", ("C|0|[a.b].f|1|",), "C|0|[a.b]"),
    ("ParentScopeName", ("a|0|.b|0|.",), "a|0|.b|0|"),
    ("ParentScopeName", ("C|0|[')'].f|1|".encode(),), "C|0|[')']"),
    ("LeafScopeName", ("a|0|.",), ""),
    ("LeafScopeName", ("",), ""),
    ("LeafScopeName", ("C|0|.D|1|:",), "D|1|:"),
    ("LeafScopeName", ("é|0|.ü|1|",), "ü|1|"),
    ("ParentAndLeafScopeNames", ("f|0|",), ("", "f|0|")),
    ("ParentAndLeafScopeNames", ("",), (None, "")),
    ("ParentAndLeafScopeNames", (b"a|0|.b|1|",), ("a|0|", "b|1|")),
    ("SplitScopeNameFromSuffixes", ("C|1|[int]:",), ("C:", 1, "[int]")),
    ("SplitScopeNameFromSuffixes", ("f|12|",), ("f", 12, None)),
    ("SplitScopeNameFromSuffixes", ("a|0|.b",), ("a|0|.b", 0, None)),
    ("SplitScopeNameFromSuffixes", ("a|0|.b|",), ("a|0|.b|", 0, None)),
    ("SplitScopeNameFromSuffixes", ("",), ("", 0, None)),
    ("SplitScopeNameFromSuffixes", ("*",), ("*", 0, None)),
    ("SplitScopeNameFromSuffixes", ("m|0|.C|2|[a.b[c]]",), ("m|0|.C", 2, "[a.b[c]]")),
    ("SplitScopeNameFromSuffixes", (b"C|3|",), ("C", 3, None)),
    ("SplitScopeNameFromSuffixes", ("C|007|",), ("C", 7, None)),
    ("SplitScopeNameFromSuffixes", ("C|1|.D|22|:",), ("C|1|.D:", 22, None)),
    ("SplitScopeNameFromSuffixes", ("|5|",), ("", 5, None)),
    ("SplitScopeNameFromSuffixes", ("|",), ("|", 0, None)),
    ("SplitScopeNameFromSuffixes", ("C|5|x",), ("C|5|x", 0, None)),
    ("SplitScopeNameFromSuffixes", ("\u00e9|1|",), ("\u00e9", 1, None)),
    ("SplitScopeNameFromSuffixes", ("a|" + "9" * 30 + "|",), ("a", 10 ** 30 - 1, None)),
    ("IsInstanceScope", ("C|0|:",), True),
    ("IsInstanceScope", (":iC|0|",), True),
    ("IsInstanceScope", ("C|0|",), False),
    ("IsInstanceScope", ("",), False),
    ("GetInstanceNameForClass", ("",), ":"),
    ("GetInstanceNameForClass", ("C|0|:",), "C|0|::"),
    ("GetClassForInstanceName", (":iC|0|",), "C|0|"),
    ("GetClassForInstanceName", ("C|0|:",), "C|0|"),
    ("GetClassForInstanceName", ("C|0|",), "C|0"),
    ("GetClassForInstanceName", ("",), ""),
    ("IsTopLevelModuleScope", ("",), True),
    ("IsTopLevelModuleScope", (b"",), True),
    ("IsTopLevelModuleScope", ("*",), False),
    ("IsTopLevelModuleScope", ("<dir>",), False),
    ("_ByteCode_IsTopLevelModuleScope", ([],), True),
])
def test_structural_operations(fn, args, expected):
    assert getattr(symrec, fn)(*args) == expected


def test_join_scope_names_with_one_or_no_name():
    one = b"a.b"
    assert symrec.JoinScopeNames(one) is one
    with pytest.raises(AssertionError):
        symrec.JoinScopeNames()


@pytest.mark.parametrize("name", ["C|0|.f|1|", "m|0|.C|0|[dict[str, 'a.b']].f|2|",
                                  "é|0|.ü|1|:", "<def-line-f>|0|", "a|0|[(x)].b|1|[']'].c|2|"])
def test_parts_join_back_into_the_name(name):
    assert symrec.JoinScopeNames(*symrec.SplitScopeNames(name)) == name
    assert symrec.JoinTwoScopeNames(*symrec.ParentAndLeafScopeNames(name)) == name
    assert symrec.ParentAndLeafScopeNames(name.encode()) == symrec.ParentAndLeafScopeNames(name)


def test_suffix_split_interns_and_reports_a_bad_index(capsys):
    name, _, _ = symrec.SplitScopeNameFromSuffixes("".join(["Cl", "s|1|"]))
    assert name is symrec.SplitScopeNameFromSuffixes("Cls|2|[int]")[0]
    assert symrec.SplitScopeNameFromSuffixes("f|x|") == ("f", 0, None)
    assert capsys.readouterr().out == "Invalid name passed to SplitScopeNameFromSuffixes: f|x|\n"
    # Digits beyond the interpreter's limit for a text to int are reported alike.
    assert symrec.SplitScopeNameFromSuffixes("f|" + "1" * 5000 + "|") == ("f", 0, None)
    assert capsys.readouterr().out.startswith("Invalid name passed to SplitScopeNameFromSuffixes")


def test_separator_is_read_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(symrec, "kScopeNameSep", "/")
    assert symrec.JoinTwoScopeNames("a", "b") == "a/b"
    assert symrec.SplitScopeNames("a/b.c") == ["a", "b.c"]
    assert symrec.ParentScopeName("a/b.c") == "a/b"


# The indices are added again under a separator or an instance marker changed after
# the same names were indexed under the module's own.
@pytest.mark.parametrize("const, value, expected", [
    ("kScopeNameSep", "/", ["a.b|0|", "a|0|/b.c|0|", "x|0|:"]),
    ("kClassInstanceSuffixAsStr", ";", ["a|0|.b|0|", "a/b|0|.c|0|", "x|0|;"]),
])
def test_indices_follow_a_changed_separator_or_marker(monkeypatch, const, value, expected):
    names = ["".join(["a", ".b"]), "a/b.c", "x:"]
    assert [symrec.EnsureScopeNameIndicies(n) for n in names] == [
        "a|0|.b|0|", "a/b|0|.c|0|", "x|0|:"]
    monkeypatch.setattr(symrec, const, value)
    assert [symrec.EnsureScopeNameIndicies(n) for n in names] == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.ParentScopeName(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.JoinTwoScopeNames("a", None), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: symrec.SplitScopeNameFromSuffixes(None), AttributeError,
     "'NoneType' object has no attribute 'endswith'"),
    (lambda: symrec.IsInstanceScope(None), AttributeError,
     "'NoneType' object has no attribute 'endswith'"),
    (lambda: symrec.GetClassForInstanceName(None), AttributeError,
     "'NoneType' object has no attribute 'startswith'"),
    (lambda: symrec.GetInstanceNameForClass(None), TypeError,
     "unsupported operand type(s) for +: 'NoneType' and 'str'"),
    (lambda: symrec.LeafScopeName(Str("a.b")), TypeError, "Expected str, got Str"),
    (lambda: symrec.JoinScopeNames("a", b"b", "c"), TypeError,
     "sequence item 1: expected str instance, bytes found"),
    (lambda: symrec.JoinScopeNames("a", b=1), TypeError,
     "JoinScopeNames() got an unexpected keyword argument 'b'"),
])
def test_structural_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Indices and suffixes


@pytest.mark.parametrize("fn, args, expected", [
    ("EnsureScopeNameIndicies", ("Cls.method",), "Cls|0|.method|0|"),
    ("EnsureScopeNameIndicies", ("Cls|2|.method",), "Cls|2|.method|0|"),
    ("EnsureScopeNameIndicies", ("*",), "*|0|"),
    ("EnsureScopeNameIndicies", ("Union[int|str]",), "Union|0|[int|str]"),
    ("EnsureScopeNameIndicies", ("A|x.B",), "A|x.B|0|"),
    ("EnsureScopeNameIndicies", (":iCls",), "Cls|0|:"),
    ("EnsureScopeNameIndicies", ("Cls:",), "Cls|0|:"),
    ("EnsureScopeNameIndicies", ("List[int]",), "List|0|[int]"),
    ("EnsureScopeNameIndicies", ("List[int]|0|",), "List[int]|0|"),
    # Brackets that open no closed subscripts stay as they are (names read back from
    # stored rows may hold anything).
    ("EnsureScopeNameIndicies", ("a[b",), "a[b"),
    ("EnsureScopeNameIndicies", ("m.a[b",), "m|0|.a[b"),
    ("EnsureScopeNameIndicies", ("a[b]c",), "a[b]c"),
    ("EnsureScopeNameIndicies", ("a[b|0|",), "a[b|0|"),
    ("AppendScopeIndex", ("", 5), ""),
    ("AppendScopeIndex", ("Cls.method", 3), "Cls|0|.method|3|"),
    ("AppendScopeIndex", ("m|0|.List[int]", 2), "m|0|.List|2|[int]"),
    ("AppendScopeIndex", ("Cls:", 1), "Cls:|1|"),
    ("AppendScopeIndex", ("x", "7"), "x|7|"),
    # Names of wider characters than the bars and digits.
    ("AppendScopeIndex", ("m.\u4e2d", 2), "m|0|.\u4e2d|2|"),
    ("AppendScopeIndex", ("\U0001d4d0", 1), "\U0001d4d0|1|"),
    ("FindEndOfPossibleIndexSuffix", ("Cls|12|.f", 3, 9), 7),
    ("FindEndOfPossibleIndexSuffix", ("Cls|x|", 3, 6), -1),
    ("FindEndOfPossibleIndexSuffix", ("Cls|12", 3, 6), -1),
    ("FindEndOfPossibleIndexSuffix", ("|1|", 0, 3), -1),
    ("FindEndOfPossibleIndexSuffix", ("1|2|", 1, 4), -1),
    ("FindEndOfPossibleIndexSuffix", ("'|2|", 1, 4), -1),
    ("FindEndOfPossibleIndexSuffix", ("Cls||", 3, 5), -1),
    ("FindEndOfPossibleIndexSuffix", ("<x>|3|", 3, 6), 6),
    ("FindEndOfPossibleIndexSuffix", ("a|\u0663|", 1, 4), 4),
    ("FindEndOfPossibleIndexSuffix", ("a|1|", -1, 4), -1),
    ("LeafScopeNameHasIndex", ("A|0|.B",), False),
    ("LeafScopeNameHasIndex", ("B|1|[x]",), True),
    ("LeafScopeNameHasIndex", ("List[int|str]",), False),
    ("RemoveAllScopeIndicies", ("m|0|.Cls|1|.f|0|",), "m.Cls.f"),
    ("RemoveAllScopeIndicies", ("Cls|0|:.f|0|", True), "Cls|0|:.f|0|"),
    ("RemoveAllScopeIndicies", ("Cls|0|[int]:",), "Cls:[int]"),
    ("RemoveAllScopeIndicies", ("",), ""),
    ("RemoveAllScopeIndicies", (b"a|1|.b|2|",), "a.b"),
    ("RemoveAllScopeIndicies", ("C|0|",), "C"),
    ("RemoveAllScopeIndicies", ("_m1|12|.f_2|0|.g",), "_m1.f_2.g"),
    ("RemoveAllScopeIndicies", ("|3|.C|0|",), "C"),             # an empty first part
    ("RemoveAllScopeIndicies", (".C|0|",), "C"),
    ("RemoveAllScopeIndicies", ("A|0|.",), "A"),                # no empty last part
    ("RemoveAllScopeIndicies", ("A|0|..B|1|.",), "A..B"),
    ("RemoveAllScopeIndicies", ("a|1||2|",), "a|1|"),           # the last index only
    ("RemoveAllScopeIndicies", ("a|b|.c|0|",), "a.c"),          # reported, then cut
    ("RemoveAllScopeIndicies", ("a|1_0|",), "a"),
    ("RemoveAllScopeIndicies", ("a|0|b",), "a|0|b"),
    ("RemoveAllScopeIndicies", (".".join("p%d|%d|" % (i, i) for i in range(20)),),
     ".".join("p%d" % i for i in range(20))),
    ("RemoveAllScopeIndicies", ("C|0|.\u00e9|1|",), "C.\u00e9"),
    ("IsSingleScopeName", ("",), True),
    ("IsSingleScopeName", ("Name",), True),
    ("IsSingleScopeName", ("Name|3|",), True),
    ("IsSingleScopeName", ("Name[a.b, 'c]']",), True),
    ("IsSingleScopeName", ("Name|3|[int]",), True),
    ("IsSingleScopeName", ("A|0|x",), False),
    ("IsSingleScopeName", ("A[1][2]",), False),
    ("IsSingleScopeName", ("A |0|",), False),
    ("IsSingleScopeName", ("A|1_0|",), False),
    ("IsSingleScopeName", ("A|\u0663|",), False),
    ("IsSingleScopeName", ("A[x",), False),
    ("IsSingleScopeName", ("A|0",), False),
    ("IsSingleScopeName", ("Cls|0|:",), False),
    ("IsSingleScopeName", ("*",), False),
    ("IsSingleScopeName", ("a.b",), False),
    ("IsSingleScopeName", ("List[int]|0|",), False),
    ("AppendScopeSuffixes", ("", 1, "[int]"), ""),
    ("AppendScopeSuffixes", ("C:", 1, None), "C|1|:"),
    ("AppendScopeSuffixes", ("C", 2, "[int]"), "C|2|[int]"),
    ("AppendScopeSuffixes", ("\u00e9t\u00e9", 3, None), "\u00e9t\u00e9|3|"),
    ("AppendScopeSuffixes", ("\u4e2d", 12, None), "\u4e2d|12|"),
    ("AppendScopeSuffixes", (":", 0, None), "|0|:"),
    ("AppendScopeSuffixes", ("m.C:", "4", b"[x]"), "m|0|.C|4|[x]:"),
    # The texts of small indices are made once: those past them, and the text of an int
    # that is no exact int, at each call.
    ("AppendScopeSuffixes", ("f", 63, None), "f|63|"),
    ("AppendScopeSuffixes", ("f", 64, None), "f|64|"),
    ("AppendScopeSuffixes", ("f", -1, None), "f|-1|"),
    ("AppendScopeSuffixes", ("f", 2 ** 70, None), "f|1180591620717411303424|"),
    ("AppendScopeSuffixes", ("f", True, None), "f|True|"),
    ("RemoveAllScopeSuffixes", ("outer|0|.C|2|[int]:",), "outer.C:"),
    ("RemoveAllScopeSuffixes", ("",), ""),
    ("RemoveAllScopeSuffixes", ("a.b + c", True), "a.b + c"),
    ("RemoveAllScopeSuffixes", ("f|3|",), "f"),
])
def test_indices_and_suffixes(fn, args, expected):
    assert getattr(symrec, fn)(*args) == expected


@pytest.mark.parametrize("name, expected", [
    ("B|1|", True),
    ("A|0|.", False),                     # an empty leaf
    ("A.|0|", True),
    ("A.B[x.y|0|]", False),               # the dot and the bar inside the subscript
    ("A|0|.B['x.y']", False),
    ("A.B|1|['a|b']", True),
    ("A.B['a|b']", False),
    ("A['.|0|']", False),                 # no dot outside the literal: the whole name
    ("A['x'].B|2|", True),
    ("\u00c4|0|.\u00df|1|", True),
    ("\u00c4|0|.\u00df", False),
    ("", False),
    (b"A.B|0|", True),
    (b"A|0|.B", False),
])
def test_leaf_index_test_reads_the_leaf_outside_brackets_and_literals(name, expected):
    assert symrec.LeafScopeNameHasIndex(name) is expected
    leaf = symrec.LeafScopeName(name)
    assert (symrec.NonNestedFind(leaf, "|") >= 0) is expected


def test_names_keep_their_identity_where_nothing_changes():
    name = "".join(["Cls|2|", ".method|1|"])
    assert symrec.EnsureScopeNameIndicies(name) is name
    assert symrec.RemoveAllScopeIndicies(name.replace("|", "")) == "Cls2.method1"
    plain = "".join(["a.", "b"])
    assert symrec.RemoveAllScopeIndicies(plain) is plain
    # An empty part counts as a change: the same text, interned, not the argument.
    empty_part = "".join(["A|0|.", ".B|0|"])
    repaired = symrec.EnsureScopeNameIndicies(empty_part)
    assert repaired == empty_part and repaired is not empty_part
    assert repaired is sys.intern("A|0|..B|0|")
    assert symrec.AppendScopeSuffixes("C", 2, "[int]") is sys.intern("C|2|[int]")


@pytest.mark.parametrize("name, repaired", [
    ("a.", "a|0|."),
    ("a...", "a|0|..."),
    ("a.b|0|.", "a|0|.b|0|."),
    ("a|0|..b|0|.", "a|0|..b|0|."),
    ("x'.", "x'.|0|"),      # the dot inside an open literal is the part's own
    ("a[.].", "a|0|[.]."),
])
def test_a_repaired_name_needs_no_second_repair(name, repaired):
    # The split drops the empty part after a last dot: the repair keeps that dot, so
    # that a name read back from where it was stored stays the scope it was.
    once = symrec.EnsureScopeNameIndicies(name)
    assert once == repaired
    assert symrec.EnsureScopeNameIndicies(once) == once


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.AppendScopeSuffixes("C|1|", 2, None), AssertionError, "C|1|"),
    (lambda: symrec.AppendScopeIndex("C|1|", 2), AssertionError, ""),
    (lambda: symrec.FindEndOfPossibleIndexSuffix(None, 0, 3), TypeError,
     "'NoneType' object is not subscriptable"),
    (lambda: symrec.FindEndOfPossibleIndexSuffix("a|12", 1, 9), IndexError,
     "string index out of range"),
    (lambda: symrec.FindEndOfPossibleIndexSuffix(b"a|1|", 1, 4), TypeError,
     "Argument 'maybe_scope' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.RemoveAllScopeSuffixes(None), TypeError,
     "object of type 'NoneType' has no len()"),
])
def test_index_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Specialization and subscripts


@pytest.mark.parametrize("fn, args, expected", [
    ("SpecializeScopeName", ("List|0|.pop|0|", "List|0|[int]"), "List|0|[int].pop|0|"),
    ("SpecializeScopeName", ("m|0|.List|0|:", "m|0|.List|0|[int]:"), "m|0|.List|0|[int]:"),
    ("SpecializeScopeName", ("A|0|.B|0|.c|0|", "A|0|[x].B|0|[y]"), "A|0|[x].B|0|[y].c|0|"),
    ("SpecializeScopeName", ("m|0|.Dict|0|.get|0|", "m|0|.List|0|[int]"), "m|0|.Dict|0|.get|0|"),
    ("SpecializeScopeName", ("", "List|0|[int]"), ""),
    ("SpecializeScopeName", ("L|0|", "Longer|0|[int]"), "L|0|"),
    ("SpecializeScopeName", ("List|0|", "List|0|[int]"), "List|0|[int]"),
    ("SpecializeScopeName", ("Ä|0|.f|0|", "Ä|0|[int]"), "Ä|0|[int].f|0|"),
    ("SpecializeScopeName", ("Ä|0|.é|0|.f|0|", "Ä|0|[ü].é|0|[ß]"), "Ä|0|[ü].é|0|[ß].f|0|"),
    ("SpecializeScopeName", ("L|0|.f|0|", "L|0|[int"), "L|0|.f|0|"),
    ("SpecializeScopeName", ("C|0|.f|0|", "C|0|[Literal[']']]"), "C|0|[Literal[']']].f|0|"),
    ("_GeUtf8SpecializationReplaceLen", (b"List|0|.pop|0|", 0, b"List|0|[int]", 12), 7),
    ("_GeUtf8SpecializationReplaceLen", ("Ä|0|.f".encode(), 0, "Ä|0|[int]".encode(), 10), 5),
    ("_GeUtf8SpecializationReplaceLen", (b"A|0|", 0, b"A|0|[x]|1|", 10), -1),
    ("_GeUtf8SpecializationReplaceLen", (b"Ab", 0, b"Ab", 2), 2),
    ("AppendScopeSubscripts", ("Cls|0|:", "[int]"), "Cls|0|:[int]"),
    ("LeafScopeNameHasSubscripts", ("",), False),
    ("LeafScopeNameHasSubscripts", ("List|0|[int]:",), False),
    ("LeafScopeNameHasSubscripts", ("a|0|[x].b|0|",), False),
    ("LeafScopeNameHasSubscripts", ("a|0|.b|0|[x]",), True),
    ("StripSubscriptsFromLeafScopeName", ("",), ""),
    ("StripSubscriptsFromLeafScopeName", ("m.List|2|[int]",), "m|0|.List|2|"),
    ("StripSubscriptsFromLeafScopeName", ("m|0|.List|0|[int]:",), "m|0|.List|0|:"),
    ("StripSubscriptsFromLeafScopeName", ("m|0|.Dict|0|[str].get|0|",), "m|0|.Dict|0|[str].get|0|"),
    ("RemoveAllScopeNameSubscripts", ("m|0|.Dict|0|[str, List[int]].get|0|",), "m|0|.Dict|0|.get|0|"),
    ("RemoveAllScopeNameSubscripts", ("List|0|[int]:",), "List|0|:"),
    ("RemoveAllScopeNameSubscripts", ("A[x]b[y]",), "A"),
    ("RemoveAllScopeNameSubscripts", ("C|0|[a.b].f|0|[c]",), "C|0|.f|0|"),
    ("IsSpecializedScope", ("a [ b",), True),
    ("IsSpecializedScope", ("a|0|.b|0|",), False),
    ("GetSpecializedClassName", ("m|0|.List|0|[int].pop|0|",), "m|0|.List|0|[int]"),
    ("GetSpecializedClassName", ("m|0|.List|0|[int]:",), "m|0|.List|0|[int]"),
    ("GetSpecializedClassName", ("A|0|[x].B|0|[y].c|0|",), "A|0|[x]"),
    ("GetSpecializedClassName", ("m|0|.f|0|",), None),
    ("GetSpecializedClassName", ("",), None),
    ("GetSpecializedClassName", ("é|0|[ü]:".encode(),), "é|0|[ü]"),
])
def test_specialization(fn, args, expected):
    assert getattr(symrec, fn)(*args) == expected


def test_subscript_removal_keeps_an_unspecialized_name_itself():
    name = "".join(["a|0|.", "b|1|:"])
    assert symrec.RemoveAllScopeNameSubscripts(name) is name


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.SpecializeScopeName("C|0|", "C|0|"), AssertionError, ""),
    (lambda: symrec.SpecializeScopeName("C|0|[x]", "C|0|[int]"), AssertionError, ""),
    (lambda: symrec.SpecializeScopeName("C|0|:", "C|0|[int]"), AssertionError, ""),
    (lambda: symrec.RemoveAllScopeNameSubscripts("m|0|.A[x"), AssertionError, "A[x"),
    (lambda: symrec.AppendScopeSubscripts("C[x]", "[y]"), AssertionError, ""),
    (lambda: symrec.StripSubscriptsFromLeafScopeName(b"C[x]"), TypeError,
     "Argument 'scope_name' has incorrect type (expected str, got bytes)"),
    (lambda: symrec._GeUtf8SpecializationReplaceLen(b"A|0|", 0, "[x]", 3), TypeError,
     "Expected bytes, got str"),
])
def test_specialization_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Pseudo names and the scope-name operations object


@pytest.mark.parametrize("method, args, expected", [
    ("HasIndicies", ("",), False),
    ("HasIndicies", ("a.b",), False),
    ("HasIndicies", ("C|1|.f|3|",), True),
    ("LeafDefLinePseudoName", ("f|3|",), "<def-line-f>|3|"),
    ("LeafDefLinePseudoName", ("f",), "<def-line-f>|0|"),
    ("LeafTypeAliasPseudoName", ("X|2|",), "<type-X>|2|"),
    ("LeafTypeAliasPseudoName", ("X|2|[int]",), "<type-X>|2|[int]"),
    ("DefLineName", ("C|1|.f|3|",), "C|1|.<def-line-f>|3|"),
    ("DefLineName", ("f|2|",), "<def-line-f>|2|"),
    ("ExtractPlainNameFromDefLineName", ("C|1|.<def-line-f>|3|",), "C|1|.f|3|"),
    ("ExtractPlainNameFromDefLineName", ("<def-line-f>|2|",), "f|2|"),
    ("ExtractPlainNameFromDefLineName", ("",), None),
    ("ExtractPlainNameFromDefLineName", ("C|1|.<type-X>|2|",), None),
    ("ExtractLeafDefLineName", ("C|1|.<def-line-f>|3|",), "f|3|"),
    ("ExtractLeafTypeAliasName", ("<type-X>|2|",), "X|2|"),
    ("ExtractLeafTypeAliasName", ("m|0|.<type-X>|2|[T]",), "X|2|[T]"),
    ("ExtractLeafTypeAliasName", ("<def-line-f>|1|",), None),
    ("ExtractLeafTypeAliasName", ("X|1|",), None),
    ("IsDefLinePseudoName", ("",), False),
    ("IsDefLinePseudoName", ("<def-line-",), False),
    ("IsDefLinePseudoName", ("<def-line-f>.g|1|",), False),
    ("IsDefLinePseudoName", ("m|0|.<def-line-f>|1|",), True),
    ("IsDefLinePseudoName", ("a|0|.b|0|",), False),
    ("IsTypeAliasPseudoName", ("<def-line-f>|1|",), False),
    ("IsTypeAliasPseudoName", ("<type-X>|1|",), True),
    ("RemoveLeafSubscripts", ("C|1|[int]",), "C|1|"),
    ("RemoveLeafSubscripts", ("A|1|[int].B|2|[str]",), "A|1|[int].B|2|"),
    ("IsTopLevelModule", ("",), True),
    ("IsTopLevelModule", ("*",), False),
    ("IsTopLevelModule", ("<dir>",), False),
    ("IsTopLevelModule", ([],), True),
    ("_FindLastPartStart", ("C|1|.f|3|",), 5),
    ("_FindLastPartStart", ("abc",), 0),
    ("_FindLastPartStart", ("T|1|[a.b]",), 0),
    ("_FindLastPartStart", ("x.<a>", 2), 0),
    ("_FindLastPartStart", ("é.ü.x",), 4),
    ("IsPseudoName", ("<dir>", 0, 5), True),
    ("IsPseudoName", ("C|1|.<def-line-do_it2>", 0, 22), True),
    ("IsPseudoName", ("<é-ü>", 0, 5), True),
    ("IsPseudoName", ("<>", 0, 2), True),
    ("IsPseudoName", ("<a b>", 0, 5), False),
    ("IsPseudoName", ("a>", 0, 2), False),
    ("IsPseudoName", ("x", 3, 3), False),
    ("IsPseudoName", ("x.<a>", 2, 5), False),
    ("IsPseudoName", ("<a>|1|", 0, 6), False),
])
def test_scope_name_operations(method, args, expected):
    assert getattr(ops, method)(*args) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ops.IsTypeAliasPseudoName(Str("<type-X>")), TypeError,
     "Argument 'scope_name' has incorrect type (expected str, got Str)"),
    (lambda: ops.IsDefLinePseudoName(3), TypeError,
     "Argument 'scope_name' has incorrect type (expected str, got int)"),
    (lambda: ops.IsTypeAliasPseudoName(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: ops.DefLineName(""), AssertionError, ""),
    (lambda: ops.LeafDefLinePseudoName("f:"), AssertionError, ""),
    (lambda: ops.IsPseudoName("<a>", 0, 9), IndexError, "string index out of range"),
    (lambda: ops.IsPseudoName(None, 0, 2), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: ops._FindLastPartStart("a", 2**64), OverflowError,
     "cannot fit 'int' into an index-sized integer"),
    (lambda: ops.IsPseudoName("<a>", 0), TypeError,
     "IsPseudoName() takes exactly 3 positional arguments (2 given)"),
])
def test_scope_name_operation_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Scope-name matching


class Truth:
    """A flag that counts how often its truth is asked for."""

    def __init__(self, value):
        self.value, self.asked = value, 0

    def __bool__(self):
        self.asked += 1
        return self.value


@pytest.mark.parametrize("name1, name2, ignore_index, ignore_subscripts, expected", [
    ("a|1|.b|2|", "a|1|.b|2|", False, False, True),
    ("a|1|.b|2|", "a|3|.b|2|", False, False, False),
    ("a|1|.b|2|", "a|3|.b|2|", True, False, True),
    ("a|1|.b|2|", "a|1|.b", False, False, False),
    ("a|1|.b|2|", "a|1|.b", True, False, True),
    ("a|1|.b", "a.b", True, True, False),
    ("a|10|.b", "a|2|.b", True, False, True),
    ("C|1|[int]", "C|1|[str]", False, False, False),
    ("C|1|[int]", "C|1|[str]", False, True, True),
    ("C|1|[int]", "C|1|", False, True, True),
    ("C|1|[int]", "C", True, False, False),
    ("C|1|[int]", "C", False, True, False),
    ("C|1|[int]", "C", True, True, True),
    ("C", "C|1|[int]", True, True, True),
    ("C|1|[int]:", "C:", True, True, False),
    ("C|1|[Dict[a, b]]", "C|1|[int]", False, True, True),
    ("C|1|[']']", "C|1|[x]", False, True, True),
    ("a|1|", "a|1|.b|2|", True, True, False),
    ("*", "a|1|", True, True, False),
    ("", "", False, False, True),
    ("", "|1|", False, False, False),
    ("", "|1|", True, False, True),
    ("a|1", "a|2", True, False, False),
    ("a[x", "a[y", False, True, False),
    ("C[x]", "C[y]", False, None, False),
    ("C[x]", "C[y]", False, [0], True),
])
def test_names_match(name1, name2, ignore_index, ignore_subscripts, expected):
    assert ops.NamesMatch(name1, name2, ignore_index, ignore_subscripts) is expected


def test_names_match_consults_the_subscripts_flag_only_at_a_bracket():
    flag = Truth(True)
    assert ops.NamesMatch("a|1|.b", "a|1|.b", ignore_subscripts=flag)
    assert flag.asked == 0
    assert ops.NamesMatch("a[x].b[y]", "a[z].b[w]", ignore_subscripts=flag)
    assert flag.asked == 2
    with pytest.raises(TypeError, match="no len"):
        ops.NamesMatch(None, "a")


@pytest.mark.parametrize("maybe, scope_name, expected", [
    ("a.b", "a.b", True),
    ("a.b|12|", "a.b", True),
    ("a.b||", "a.b", True),
    ("a.b|12|x", "a.b", False),
    ("a.bc", "a.b", False),
    ("a|1|.b", "a.b", False),
    ("a.b|1x|", "a.b", False),
    ("a.b|12", "a.b", False),
    ("a.b|\u0663|", "a.b", False),
    ("", "", True),
    ("|3|", "", True),
    ("x", "", False),
])
def test_scope_name_matches(maybe, scope_name, expected):
    assert symrec.ScopeNameMatches(maybe, scope_name) is expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.ScopeNameMatches("a|1|", "a|1|"), AssertionError, ""),
    (lambda: symrec.ScopeNameMatches(b"a", "a"), TypeError,
     "Argument 'maybe' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.ScopeNameMatches("a", Str("a")), TypeError,
     "Argument 'scope_name' has incorrect type (expected str, got Str)"),
    (lambda: symrec.ScopeNameMatches("a"), TypeError,
     "ScopeNameMatches() takes exactly 2 positional arguments (1 given)"),
])
def test_scope_name_matches_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The scope value


def scope(name, loc=LOC):
    return symrec.Scope(loc, name)


@pytest.mark.parametrize("name, method, args, expected", [
    ("C.f", "Parent", (), "C|0|"),
    ("C", "Parent", (), ""),
    ("*", "Parent", (), ""),
    ("", "Parent", (), None),
    ("C.f", "ModuleScope", (), ""),
    ("C[int].f[str]", "Unspecialized", (), "C|0|.f|0|"),
    ("C[int].f[str]", "UnspecializedLeaf", (), "C|0|[int].f|0|"),
    ("C", "SpecializedScope", ("[int]",), "C|0|[int]"),
    ("C:", "ClassForInstance", (), "C|0|"),
    ("C", "InstanceForClass", (), "C|0|:"),
    ("C", "ChildScope", ("f.g",), "C|0|.f|0|.g|0|"),
    ("", "ChildScope", ("f",), "f|0|"),
    ("C", "ChildScope", ("f|0|", True), "C|0|.f|0|"),
    ("C", "ChildTypeAliasScope", ("X",), "C|0|.<type-X>|0|"),
    ("C", "ChildDefLineScope", ("f|2|",), "C|0|.<def-line-f>|2|"),
    ("C", "ReplaceName", ("D",), "D|0|"),
])
def test_methods_deriving_scopes(name, method, args, expected):
    derived = getattr(scope(name), method)(*args)
    if expected is None:
        assert derived is None
    else:
        assert type(derived) is symrec.CScope and derived.loc is LOC and derived.name == expected
        assert derived is symrec.NormalizedScope(LOC, expected)


@pytest.mark.parametrize("name, method, args, expected", [
    ("C.f", "ParentName", (), "C|0|"),
    ("", "ParentName", (), None),
    ("C.f", "ParentAndLeaf", (), ("C|0|", "f|0|")),
    ("", "IsTopLevelModule", (), True),
    ("*", "IsTopLevelModule", (), False),
    ("C:", "IsInstance", (), True),
    ("C.f", "IsSpecialized", (), False),
    ("C[int].f", "IsSpecialized", (), True),
    ("C[int].f", "IsLeafSpecialized", (), False),
    ("C.f[int]", "IsLeafSpecialized", (), True),
    ("C.f|2|[int]:", "LeafName", (), "f:"),
    ("C.D|2|[int]", "LeafName", (True,), "D|2|"),
    ("C.D|2|[int]", "LeafName", (False, True), "D[int]"),
    ("C.D|2|[int]", "LeafName", (True, True), "D|2|[int]"),
    ("C|2|.D|1|[a[b]]", "LeafSubscripts", (), "[a[b]]"),
    ("C.D", "LeafSubscripts", (), None),
    ("C.D", "LeafSubTermList", (), None),
    ("C", "NameMatches", ((),), False),
    ("C", "NameMatches", (("x", "C|0|"),), True),
    ("C", "NameMatches", ("C",), False),
    ("C", "NameMatches", ("C", True), True),
    ("C[int]", "NameMatches", ("C|0|[str]", False, True), True),
])
def test_methods_answering_names_and_flags(name, method, args, expected):
    assert getattr(scope(name), method)(*args) == expected


def test_methods_returning_the_scope_itself():
    plain, top = scope("C.f"), scope("")
    assert plain.Unspecialized() is plain and plain.UnspecializedLeaf() is plain
    assert plain.UnspecializedName() is plain.name
    assert top.ModuleScope() is top
    assert plain.ChildScope("") is plain
    assert plain.ReplaceLoc(LOC) is plain and plain.ReplaceName("C|0|.f|0|") is plain
    moved = plain.ReplaceLoc(OTHER)
    assert moved is symrec.Scope(OTHER, "C.f") and moved.loc is OTHER
    # An equal location object is no shortcut; the cache then answers with the scope
    # it holds for that key.
    assert plain.ReplaceLoc(location.CResourceLocation(LOC.fUrl)) is plain


@pytest.mark.parametrize("loc", [LOC, OTHER])
def test_parents_and_module_scope_are_the_interned_scopes_asked_again(loc):
    # A scope keeps its parent once asked; every answer stays the cache's own scope.
    assert scope("D.h", loc).ModuleScope() is scope("", loc)  # before any parent is kept
    leaf = scope("C.f.g", loc)
    for _ in range(2):
        assert leaf.Parent() is scope("C.f", loc) and leaf.Parent().Parent() is scope("C", loc)
        assert scope("C", loc).Parent() is scope("", loc) and scope("", loc).Parent() is None
        assert leaf.ModuleScope() is scope("", loc) is symrec.GlobalScope(loc)


def test_unspecialized_name_is_computed_once_and_handed_on():
    specialized = symrec.NormalizedScope(LOC, "Q|0|[int].f|0|")
    assert specialized._unspecialized_name is None
    assert specialized.IsSpecialized()
    unspecialized = specialized._unspecialized_name
    assert unspecialized == "Q|0|.f|0|"
    assert specialized.Unspecialized()._unspecialized_name is unspecialized
    assert specialized.ReplaceLoc(OTHER)._unspecialized_name is unspecialized


def test_comparison_hash_and_text():
    a, b, c = scope("A"), scope("B"), scope("A", OTHER)
    assert a == scope("A") and a != b and not (a == None) and a != None
    assert not (a < b) and not (b < a)  # scopes at one location are never ordered
    assert a < scope("B", OTHER) and scope("B", OTHER) > a and not (c < b)
    assert not (a < 3)
    with pytest.raises(TypeError):
        a <= b
    hashed = hash(a)
    assert hashed == hash((LOC, "A|0|"))
    a.UnspecializedName()
    assert hash(a) == hashed
    assert repr(scope("")) == f"CScope({LOC}, '')"
    assert repr(scope("C")) == f"CScope({LOC}, 'C|0|')"


@pytest.mark.parametrize("method, args, argument", [
    ("SpecializedScope", (b"[x]",), "subscripts"),
    ("ChildScope", (Str("f"),), "child_scope_name"),
    ("ChildTypeAliasScope", (1,), "type_alias_name"),
    ("ChildDefLineScope", (b"f",), "def_name"),
])
def test_str_arguments_of_scope_methods(method, args, argument):
    with pytest.raises(TypeError) as info:
        getattr(scope("C"), method)(*args)
    assert str(info.value) == (f"Argument '{argument}' has incorrect type (expected str, got "
                               f"{type(args[0]).__name__})")


def test_scopes_are_not_made_by_calling_the_class():
    with pytest.raises(AssertionError):
        symrec.CScope(LOC, "C|0|")
    with pytest.raises(AssertionError):
        scope("C[int]").SpecializedScope("[str]")


# ---------------------------------------------------------------------------
# The interning cache and the factories


def test_factories_intern_while_referenced():
    held = symrec.Scope(LOC, "Held.f")
    assert held is symrec.NormalizedScope(LOC, "Held|0|.f|0|")
    assert symrec.GlobalScope(LOC) is symrec.Scope(LOC, "")
    assert symrec.WildcardScope(LOC) is symrec.Scope(LOC, "*")
    assert symrec.Scope(LOC, "<dir>").name == "<dir>"
    # A second request with another unspecialized name gets the existing scope.
    spec = symrec.NormalizedScope(LOC, "S|0|[x]", "S|0|")
    assert symrec.NormalizedScope(LOC, "S|0|[x]", None) is spec and spec._unspecialized_name == "S|0|"
    # Equal but distinct locations share the scope of the first request.
    first, second = location.CResourceLocation("file:///eq.py"), location.CResourceLocation("file:///eq.py")
    shared = symrec.Scope(first, "E")
    assert symrec.Scope(second, "E") is shared and shared.loc is first


def test_cache_forgets_a_scope_nobody_references():
    cache = symrec._CScopeCache()
    assert cache._fScopeDict == {} and cache._fWeakRefDict == {}
    held = cache.Get(LOC, "F.g")
    key = (LOC, "F|0|.g|0|")
    assert cache.GetNormalized(*key) is held
    assert list(cache._fScopeDict) == [key] and list(cache._fWeakRefDict.values()) == [key]
    ref = weakref.ref(held)
    del held
    gc.collect()
    assert ref() is None and cache._fScopeDict == {} and cache._fWeakRefDict == {}
    again = cache.GetNormalized(*key)
    assert cache._fScopeDict[key]() is again


def test_a_dead_scope_leaves_nothing_of_its_request_behind():
    # The cache's recent slots must not keep a dead scope's request (its key) alive.
    cache = symrec._CScopeCache()
    name = "".join(["Gone", "|0|"])
    count = sys.getrefcount(name)
    held = cache.GetNormalized(LOC, name)
    assert cache.GetNormalized(LOC, name) is held
    del held
    gc.collect()
    assert cache._fScopeDict == {} and sys.getrefcount(name) == count


def test_a_dropped_cache_is_collected_while_its_scopes_live_on():
    # The weak references share one callback bound to the cache, which keeps it: the
    # collector must see that reference, or the cache would never be freed.
    class Marker:
        pass

    cache = symrec._CScopeCache()
    kept = [cache.GetNormalized(LOC, f"Kept{i}|0|") for i in range(3)]
    marker = Marker()
    cache._fWeakRefDict[marker] = None  # held by the cache alone: it goes with the cache
    gone = weakref.ref(marker)
    del cache, marker
    gc.collect()
    assert gone() is None and [s.name for s in kept] == [f"Kept{i}|0|" for i in range(3)]
    del kept
    gc.collect()


def test_late_callback_never_removes_a_newer_entry():
    cache, elsewhere = symrec._CScopeCache(), symrec._CScopeCache()
    key = (LOC, "L|0|")
    made = elsewhere.GetNormalized(*key)
    dead = weakref.ref(made)
    hash(dead)  # a weak reference keeps the hash its referent had
    del made
    assert dead() is None
    # A dead entry whose callback has not run yet.
    cache._fScopeDict[key] = dead
    cache._fWeakRefDict[dead] = key
    newer = cache.GetNormalized(*key)
    assert dead not in cache._fWeakRefDict and cache._fScopeDict[key]() is newer
    cache._CB_RefDealloc(dead)
    assert cache._fScopeDict[key]() is newer and len(cache._fWeakRefDict) == 1
    cache._Remove(None, key)
    assert cache._fScopeDict == {} and len(cache._fWeakRefDict) == 1
    cache._Remove(None, ("missing", ""))


@pytest.mark.parametrize("remove", [
    lambda cache, key: cache._Remove(None, key),
    lambda cache, key: cache._Remove(cache._fScopeDict[key], None),
], ids=["by key", "by reference"])
def test_cache_makes_a_new_scope_once_a_live_one_is_removed(remove):
    cache = symrec._CScopeCache()
    key = (LOC, "R|0|")
    held = cache.GetNormalized(*key)
    assert cache.GetNormalized(*key) is held and hash(held) == hash(key)
    remove(cache, key)
    fresh = cache.GetNormalized(*key)
    assert fresh is not held and cache._fScopeDict[key]() is fresh


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.NormalizedScope(LOC, "abc"), AssertionError,
     "scope name missing indices: 'abc'"),
    (lambda: symrec.NormalizedScope(LOC, "a|0|", "b"), AssertionError,
     "unspecialized scope name missing indices: 'b'"),
    (lambda: symrec.Scope(LOC, None), AssertionError, ""),
    (lambda: symrec.DefLineScope(""), AssertionError, ""),
    (lambda: symrec.NormalizedScope(LOC, Str("a|0|")), TypeError, "Expected str, got Str"),
    (lambda: symrec.NormalizedScope(LOC, "1|0|"), AssertionError, "Invalid scope name: '1|0|'"),
    (lambda: symrec.NormalizedScope(LOC, ("|",)), AssertionError, "Not a str: ('|',)"),
    (lambda: symrec.NormalizedScope(LOC, b"a|0|"), TypeError,
     "a bytes-like object is required, not 'str'"),
    (lambda: symrec.Scope([], "x"), TypeError, "cannot use 'tuple' as a dict key (unhashable type: 'list')"),
    (lambda: symrec._CScopeCache(1), TypeError, "_CScopeCache() takes no arguments (1 given)"),
])
def test_factory_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_a_name_with_an_unclosed_bracket_ends_in_the_index_check():
    # The part stays without an index, so the factory's check refuses it, where the
    # index repair used to recurse until the stack guard.
    with pytest.raises(AssertionError) as info:
        scope("a[b")
    assert str(info.value) == "scope name missing indices: 'a[b'"


@pytest.mark.parametrize("name, expected", [
    ("C|1|.f|3|", "C|1|.<def-line-f>|3|"),
    ("f|2|", "<def-line-f>|2|"),
])
def test_def_line_scope(name, expected):
    assert symrec.DefLineScope(name) == expected == ops.DefLineName(name)


def test_checks_that_optimized_runs_skip(fresh):
    r = run_optimized(textwrap.dedent("""
        from pysource import symrec
        from zirkbase import location
        loc = location.CreateFromUrl("file:///o.py")
        made = symrec.CScope(loc, "x")
        print(made, made == symrec.NormalizedScope(loc, "x"), made is symrec.NormalizedScope(loc, "x"))
        raw = symrec.NormalizedScope(loc, "abc")
        print(raw.name, raw is symrec.Scope(loc, "abc"), symrec.Scope(loc, "abc").name)
        print(repr(symrec.JoinScopeNames()), symrec.AppendScopeSuffixes("C|1|", 2, None))
        print(symrec.RemoveAllScopeNameSubscripts("A[x"), symrec.ObjectForStringLiteral("'a"))
        """))
    assert r.stdout.splitlines() == [
        "CScope(CResourceLocation('file:///o.py'), 'x') True False",
        "abc False abc|0|",
        "'' C|1||2|",
        "A None",
    ], r.stderr


# ---------------------------------------------------------------------------
# Literal recognition and conversion


@pytest.mark.parametrize("fn, text, expected", [
    ("IsWrappedInParens", "(a)", True),
    ("IsWrappedInParens", "(a, b)", False),
    ("IsWrappedInParens", "()", False),
    ("IsWrappedInParens", "(a)(b)", True),
    ("IsWrappedInParens", b"(a)", False),
    ("IsWrappedInParens", "(", False),
    ("IsTupleLiteral", "()", True),
    ("IsTupleLiteral", "( \t)", True),
    ("IsTupleLiteral", "(\n)", False),
    ("IsTupleLiteral", "(a,)", True),
    ("IsTupleLiteral", b"(1, 2)", True),
    ("IsTupleLiteral", "(a)", False),
    ("IsTupleLiteral", "(f(a, b))", False),
    ("IsTupleLiteral", "('a,b')", False),
    ("IsDictLiteral", "{}", True),
    ("IsDictLiteral", "{\n}", True),
    ("IsDictLiteral", "{a: 1}", True),
    ("IsDictLiteral", "{f(x=1): 2}", True),
    ("IsDictLiteral", "{a}", False),
    ("IsDictLiteral", "{'a:b'}", False),
    ("IsDictLiteral", "{[a:b]}", False),
    ("_DropParens", "((a))", "a"),
    ("_DropParens", "( (a) )", "a"),
    ("_DropParens", "((a, b))", "(a, b)"),
    ("_DropParens", "(a)(b)", "(a)(b)"),
    ("_DropParens", "()", "()"),
    ("_DropParens", "(", "("),
    ("_DropParens", "( ( (a) ) )", "a"),
    ("_DropParens", "(('a)'))", "'a)'"),
    ("_DropParens", "((a),)", "((a),)"),
    ("_DropParens", "(((a)]))", "(((a)]))"),
    ("_DropParens", "((\x1ca\x1c))", "a"),
    ("_DropParens", "((é))", "é"),
    ("IsFloat", "1.5", True),
    ("IsFloat", "-1.5", True),
    ("IsFloat", "1e3", True),
    ("IsFloat", "inf", True),
    ("IsFloat", "1_0", True),
    ("IsFloat", " 1.5", True),
    ("IsFloat", b".5", True),
    ("IsFloat", "1", False),
    ("IsFloat", "-1", False),
    ("IsFloat", "- 1.5", False),
    ("IsFloat", "+", False),
    ("IsFloat", "nan", False),
    ("IsFloat", "abc", False),
    ("IsFloat", "", False),
    ("IsAtomExpr", "a.b(c)[d]", True),
    ("IsAtomExpr", "-1", True),
    ("IsAtomExpr", "(a + b)", True),
    ("IsAtomExpr", "'a' 'b'", True),
    ("IsAtomExpr", "1 2", True),
    ("IsAtomExpr", "", True),
    ("IsAtomExpr", "a b", False),
    ("IsAtomExpr", "- 1", False),
    ("IsAtomExpr", "-a", False),
    ("IsAtomExpr", "a + b", False),
    ("ObjectForStringLiteral", "'abc'", "abc"),
    ("ObjectForStringLiteral", "'a\\nb'", "a\nb"),
    ("ObjectForStringLiteral", "'''abc'''", "abc"),
    ("ObjectForStringLiteral", "'a' 'b'", "ab"),
    ("ObjectForStringLiteral", "'é'".encode(), "é"),
    ("ObjectForStringLiteral", "b'x'", None),
    ("ObjectForStringLiteral", "x", None),
    ("ObjectForStringLiteral", "'a' + x", None),
    ("ObjectForStringLiteral", " 'a'", None),
    ("ObjectForStringLiteral", None, None),
    ("EncodeStringLiteral", "a:b;c", b"a\\x3ab\\x3bc"),
    ("EncodeStringLiteral", "abc", b"abc"),
    ("EncodeStringLiteral", "a;", b"a\\x3b"),
    ("EncodeStringLiteral", "\u00e9:", "\u00e9\\x3a".encode()),
    ("EncodeStringLiteral", "\u00e9", "\u00e9".encode()),
    ("EncodeStringLiteral", b"a:b", b"a\\x3ab"),
    ("DecodeStringLiteral", "abc", "abc"),
    ("DecodeStringLiteral", b"ab\\x3b", b"ab;"),
    ("DecodeStringLiteral", "a\\x3ab\\x3bc", "a:b;c"),
    ("DecodeStringLiteral", b"a\\x3ab\\x3bc", b"a:b;c"),
    ("DecodeStringLiteral", "", ""),
])
def test_literals(fn, text, expected):
    assert getattr(symrec, fn)(text) == expected


@pytest.mark.parametrize("fn,text,expected", [
    ("ObjectForStringLiteral", "'\\d+'", "\\d+"),
    ("ObjectForStringLiteral", "'a\\q' 'b'", "a\\qb"),
    ("ObjectForConstantLiteral", "'\\d'", "\\d"),
])
@pytest.mark.parametrize("action", ["always", "error"])
def test_unknown_escapes_convert_without_warnings(fn, text, expected, action):
    import warnings
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(action)
        got = getattr(symrec, fn)(text)
    assert (got, seen) == (expected, [])


def drop_parens_pair_by_pair(s):
    """The outer pairs dropped one at a time, each found by the non-nested search of
    its own text."""
    while s.startswith("(") and symrec.NonNestedFind(s, ")", 1) == len(s) - 1:
        if symrec.IsTupleLiteral(s):
            break
        s = s[1:-1].strip()
    return s


def test_drop_parens_agrees_with_dropping_pair_by_pair():
    import random
    rnd = random.Random(22)
    alphabet = "()), x'\"\t[]{}f\\\n\x1c"
    for _ in range(20_000):
        s = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 8)))
        for _ in range(rnd.randint(0, 6)):
            s = rnd.choice(["(", "( ", "(\t"]) + s + rnd.choice([")", " )", "\n)"])
        assert symrec._DropParens(s) == drop_parens_pair_by_pair(s), repr(s)


@pytest.mark.parametrize("text, expected", [
    ("-1", -1), ("+2.5", 2.5), ("None", None), ("-True", -1), ("(1)", 1), ("b'x'", b"x"),
    ("1j", 1j), ("...", ...),
])
def test_object_for_constant_literal(text, expected):
    assert symrec.ObjectForConstantLiteral(text) == expected


@pytest.mark.parametrize("digits, kwargs, expected", [
    ("7", {}, 7), ("12", {}, 12), (" -3 ", {}, -3), (b"1_000", {}, 1000), ("x", {}, None),
    ("1.5", {}, None), ("", {"fail_value": 0}, 0), ("\u0663", {"fail_value": -1}, -1),
])
def test_as_int(digits, kwargs, expected):
    assert symrec.AsInt(digits, **kwargs) == expected


def test_is_surrounded_answers_the_last_comparison():
    assert symrec.IsSurrounded("'a'", "'", "'") is True
    assert symrec.IsSurrounded("a", "a", "a") is False
    assert symrec.IsSurrounded(b"(a)", "(", ")") is False
    assert symrec.IsSurrounded([1, 2], 1, 2) is True


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.ObjectForStringLiteral("'abc"), AssertionError,
     "Failed to convert string literal to object: b=b\"'abc\""),
    (lambda: symrec.ObjectForConstantLiteral("-'a'"), SyntaxError, "not a constant"),
    (lambda: symrec.ObjectForConstantLiteral("x"), SyntaxError, "not a constant"),
    (lambda: symrec.ObjectForConstantLiteral("1+2"), SyntaxError, "not a constant"),
    (lambda: symrec.ObjectForConstantLiteral(""), SyntaxError, "not a constant"),
    (lambda: symrec.IsWrappedInParens(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.IsTupleLiteral(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.IsFloat(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.AsInt(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.IsDictLiteral(None), AttributeError,
     "'NoneType' object has no attribute 'startswith'"),
    (lambda: symrec._DropParens(b"(a)"), TypeError,
     "Argument 's' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.IsTupleLiteral(Str("(a,)")), TypeError, "Expected str, got Str"),
])
def test_literal_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Name and text tests


@pytest.mark.parametrize("fn, args, expected", [
    *[("IsPrivateName", (n,), True) for n in ["__x", "__", "___", "____", b"__y"]],
    *[("IsPrivateName", (n,), False) for n in ["__init__", "__a__", "_x", "x__", ""]],
    ("IsSemiPrivateName", ("_x",), True),
    ("IsSemiPrivateName", ("a_b", 1), True),
    *[("IsSemiPrivateName", (n,), False) for n in ["__x", "_", "x", ""]],
    ("IsSemiPrivateName", ("ab", 1), False),
    *[("IsSingleNameToken", (n,), True) for n in ["abc", "if", "_x1", "é", b"ab"]],
    *[("IsSingleNameToken", (n,), False) for n in ["a.b", "abc ", "1a", "", None]],
    *[("IsSingleNameWithSuffixes", (n, 0), True)
      for n in ["name", "name:", "name|2|", "name|2|[int]:", "name[List[int]]", "é|1|"]],
    ("IsSingleNameWithSuffixes", ("a.name", 2), True),
    ("IsSingleNameWithSuffixes", ("é.name", 3), True),
    *[("IsSingleNameWithSuffixes", (n, 0), False)
      for n in ["name.x", "name[", "name[a]b", "name::", "name||", "name|x|", "1x", ""]],
    ("IsSingleNameWithSuffixes", ("abc", 7), False),
    ("IsIndexedArgName", (":a",), True),
    ("IsIndexedArgName", (b":ab",), True),
    ("IsIndexedArgName", (":b",), False),
    ("IsIndexedArgName", ("a",), False),
    ("IsAfterNameTok", ("abc.def", 3, 7), True),
    ("IsAfterNameTok", ("a + b", 1, 5), True),
    ("IsAfterNameTok", ("éü.x", 2, 4), True),
    ("IsAfterNameTok", ("12.5", 2, 4), False),
    ("IsAfterNameTok", ("b'x'", 1, 4), False),
    ("IsAfterNameTok", ("a + b", 2, 5), False),
    ("IsAfterNameTok", ("abc", 1, 3), False),
    ("IsAfterNameTok", ("a.b", 0, 3), False),
    ("IsAfterNameTok", ("abc", 3, 3), False),
    ("AllDotsInSlice", ("..a", 0, 2), True),
    ("AllDotsInSlice", ("abc", 1, 1), True),
    ("AllDotsInSlice", (b"...", 0, 3), True),
    ("AllDotsInSlice", ("..a", 0, 3), False),
    ("_Utf8PartsEqual", (b"abcd", 1, 2, b"xbc", 1, 2), True),
    ("_Utf8PartsEqual", (b"ab", 1, 2, b"ab", 0, 2), False),
    ("_Utf8PartsEqual", (b"ab", 1, 1, b"ab", 0, 2), False),
    ("_Utf8PartsEqual", (b"ab", 2, 0, b"", 0, 0), True),
    ("IsNamedTypingSymbol", (b"List[int]", b"List"), True),
    ("IsNamedTypingSymbol", (b"().List", b"List"), True),
    ("IsNamedTypingSymbol", (b"().Listing", b"List"), True),
    ("IsNamedTypingSymbol", (b"x ().List", b"List", 2), True),
    ("IsNamedTypingSymbol", (b"().Lis", b"List"), False),
    ("IsNamedTypingSymbol", (b"typing.List", b"List"), False),
    ("IsPyiFileloc", (location.CreateFromUrl("file:///a.pyi"),), True),
    ("IsPyiFileloc", (location.CreateFromUrl("file:///a.py"),), False),
    ("IsPyiFileloc", (location.CreateFromUrl("file:///a.PYI"),), False),
])
def test_name_and_text_tests(fn, args, expected):
    assert getattr(symrec, fn)(*args) is expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.IsIndexedArgName(""), IndexError, "string index out of range"),
    (lambda: symrec.IsIndexedArgName(":"), IndexError, "string index out of range"),
    (lambda: symrec.IsIndexedArgName(None), TypeError, "Expected str, got NoneType"),
    (lambda: symrec.AllDotsInSlice("..", 0, 3), IndexError, "string index out of range"),
    (lambda: symrec.IsAfterNameTok("ab", 2, 5), IndexError, "string index out of range"),
    (lambda: symrec.IsAfterNameTok(None, 1, 5), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: symrec.IsAfterNameTok(b"ab", 1, 2), TypeError,
     "Argument 's' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.IsPrivateName(None), AttributeError,
     "'NoneType' object has no attribute 'startswith'"),
    (lambda: symrec.IsSemiPrivateName(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.IsSemiPrivateName("ab", -9), IndexError, "string index out of range"),
    (lambda: symrec.IsPyiFileloc(None), AttributeError, "'NoneType' object has no attribute 'fUrl'"),
    (lambda: symrec.IsNamedTypingSymbol("List", b"L"), TypeError,
     "Argument 'ibytes' has incorrect type (expected bytes, got str)"),
])
def test_name_and_text_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
