"""pysource.regionbodycache: the scope body cache, the full name of a defining line
and the module's contents."""
import textwrap

import pytest

from pysource import regionbodycache as rb, stmtline
from scopenames import fresh

SAMPLE = textwrap.dedent("""\
    import os
    class C:
        # about m
        def m(self):
            x = 1
    # dedented inside m
        def m(self, y):
            return y
    if os:
        def f():
            pass
    @deco
    def last():
        pass
    y = 2
    def empty(): pass
    z = 3
""")
#  rows:        0 import, 1 class C, 2 comment, 3 def m, 4 x = 1, 5 comment at 0,
#  6 def m, 7 return, 8 if, 9 def f, 10 pass, 11 @deco, 12 def last, 13 pass,
#  14 y = 2, 15 def empty, 16 z = 3


@pytest.fixture
def cache():
    lines = fresh(SAMPLE)
    c = rb.CRegionBodyCache(lines)
    yield c
    c.destroy()


def rows(lines):
    return [l.fFirstLine for l in lines]


@pytest.mark.parametrize("name, include_comments, expected", [
    ("", False, [0, 1, 8, 9, 11, 12, 14, 15, 16]),
    ("", True, [0, 1, 2, 5, 8, 9, 11, 12, 14, 15, 16]),
    ("C", False, [3, 6]),
    ("C|0|", True, [2, 3, 5, 6]),
    ("C.m", False, [4]),
    ("C|0|.m|0|", True, [4, 5]),
    ("C.m|1|", False, [7]),
    ("f", False, [10]),
    ("last", False, [13]),
    ("empty", False, []),
    (b"C|0|.m|1|", False, [7]),
])
def test_bodies(cache, name, include_comments, expected):
    assert rows(cache.GetBodyOfScope(name, include_comments)) == expected


@pytest.mark.parametrize("name, row", [
    ("C", 1), ("C|0|.m|0|", 3), ("C.m|1|", 6), ("f", 9), ("last", 12), (b"empty", 15),
])
def test_scope_defs(cache, name, row):
    assert cache.GetScopeDef(name).fFirstLine == row
    assert rb.GetFullNameForScopeDef(cache.GetScopeDef(name)) == rb.symrec.EnsureScopeNameIndicies(
        name if isinstance(name, str) else name.decode())


def test_module_level_has_no_defining_line(cache):
    assert cache.GetScopeDef("") is None
    assert cache._FindScopeDef("") is None


def test_cached_lists_are_shared_by_normalized_name(cache):
    body = cache.GetBodyOfScope("C")
    assert cache.GetBodyOfScope("C|0|") is body
    assert cache.GetBodyOfScope("C", True) is not body
    empty = cache.GetBodyOfScope("empty")
    assert empty == [] and cache.GetBodyOfScope("empty|0|") is empty
    # A nested look-up caches the enclosing scopes on the way.
    cache.Clear()
    cache.GetScopeDef("C.m|1|")
    assert set(cache._fRegionBodyCache) == {"", "C|0|"}
    assert cache._fScopeDefCache.keys() == {"", "C|0|", "C|0|.m|1|"}
    assert cache._fScopeDefCache[""] is None


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.GetScopeDef("C.m|2|"), KeyError, "No logical found for scope name: 'C|0|.m|2|'"),
    (lambda c: c.GetBodyOfScope("nothere"), KeyError,
     "No logical found for scope name: 'nothere|0|'"),
    (lambda c: c._FindScopeDef("C"), KeyError, "No logical found for scope name: 'C'"),
    (lambda c: c._FindBodyOfScopeDef(c._fLogicalList[0], False), ValueError,
     "logical must start a scope: "),
    (lambda c: c._FindBodyOfScopeDef(fresh("class C:\n  pass\n")[0], True), IndexError,
     "scope defining logical is not in logical list"),
])
def test_errors(cache, call, error, message):
    with pytest.raises(error) as info:
        call(cache)
    assert str(info.value.args[0]).startswith(message)


def test_missing_scope_stores_nothing_but_keeps_ancestors(cache):
    with pytest.raises(KeyError):
        cache.GetBodyOfScope("C.zz")
    assert "C|0|.zz|0|" not in cache._fRegionBodyCache
    assert "C|0|" in cache._fRegionBodyCache and "C|0|" in cache._fScopeDefCache


@pytest.mark.parametrize("names, gone", [
    (["C"], set()),
    (["C|0|"], {"C|0|"}),
    ([], set()),
    ([b"C|0|", "C|0|.m|0|"], {"C|0|", "C|0|.m|0|"}),
    (None, "all"),
    (["C|0|", "*", "x"], "all"),
])
def test_clear(cache, names, gone):
    cache.GetBodyOfScope("C.m")
    cache.GetBodyOfScope("C.m", True)
    fields = ("_fRegionBodyCache", "_fScopeBodyWithCommentsCache", "_fScopeDefCache")
    before = {f: set(getattr(cache, f)) for f in fields}
    assert before["_fRegionBodyCache"] == {"", "C|0|", "C|0|.m|0|"}
    assert (cache.Clear() if names is None else cache.Clear(names)) is None
    for f in fields:
        assert set(getattr(cache, f)) == (set() if gone == "all" else before[f] - gone)


def test_stale_definition_after_list_change_without_clear():
    lines = fresh("class A:\n    x = 1\n")
    c = rb.CRegionBodyCache(lines)
    c.GetScopeDef("A")
    del lines[0]
    with pytest.raises(IndexError, match="not in logical list"):
        c.GetBodyOfScope("A")


@pytest.mark.parametrize("args", [(), (1,), ("x",), ([], None)])
def test_construction_rejects(args):
    with pytest.raises(TypeError):
        rb.CRegionBodyCache(*args)


def test_destroy_and_none_list():
    c = rb.CRegionBodyCache(None)
    with pytest.raises(TypeError):
        c.GetBodyOfScope("")
    c.destroy()
    assert c._fRegionBodyCache is None and c._fScopeDefCache is None
    for call in (lambda: c.GetBodyOfScope(""), lambda: c.GetScopeDef("A"), lambda: c.Clear()):
        with pytest.raises(TypeError):
            call()


def test_classes_are_closed_and_tables_published():
    for cls in (rb.CRegionBodyCache, rb.CChangeFinder):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert "__c_vtable__" in cls.__dict__
    for attr in ("zirkbase", "_quickget", "stmtline", "symrec", "textkit"):
        assert hasattr(rb, attr)


@pytest.mark.parametrize("text, row, expected", [
    ("def foo(): pass\ndef foo(): pass\n", 1, "foo|1|"),
    ("class C:\n    def bar(self):\n        def inner(): pass\n", 2, "C|0|.bar|0|.inner|0|"),
    ("class C:\n    pass\n", 0, "C|0|"),
    ("if x:\n    def f(): pass\n", 1, "f|0|"),
])
def test_full_name_for_scope_def(text, row, expected):
    line = [l for l in fresh(text) if l.fFirstLine == row][0]
    assert rb.GetFullNameForScopeDef(line) == expected
    assert rb.GetFullNameForScopeDef(logical=line) == expected


def test_full_name_of_none_and_bad_calls():
    assert rb.GetFullNameForScopeDef(None) == ""
    for args, kwargs in [((), {}), ((None, None), {}), ((), {"line": None})]:
        with pytest.raises(TypeError):
            rb.GetFullNameForScopeDef(*args, **kwargs)


CHECK_LOCAL_NONE = """
from pysource import regionbodycache as rb, stmtline
line = stmtline.LogicalsForText("def f(): pass\\n")[0]
line.SetScopeName("A|0|")
line.SetLocalScopeName(None)
try:
    print(repr(rb.GetFullNameForScopeDef(line)))
except AssertionError as e:
    print("AssertionError", repr(str(e)))
"""


@pytest.mark.parametrize("flags, out", [((), "AssertionError ''"), (("-O",), "'A|0|'")])
def test_full_name_without_local_name(fresh_interp, flags, out):
    r = fresh_interp(CHECK_LOCAL_NONE, *flags)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


@pytest.fixture
def fresh_interp():
    from conftest import run_fresh
    return run_fresh
