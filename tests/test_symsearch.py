"""The fragment matcher of the symbol search and the search form of texts: the rule
against a plain model, the caches it keeps, and the errors of bad entries."""
import gc
import random
import re
import sys
import weakref

import pytest

import leakcheck
from pysource import symrec, symsearch
from zirkbase import location

CFragmentMatcher = symsearch.CFragmentMatcher
key_of = symsearch.GetIgnoreCaseKey

kLoc = location.CreateFromPath("/srv/Proj_Root/Pkg/mod.py")
kUrlLoc = location.CreateFromUrl("https://example.org/Remote_Dir/x.py")


def scoped(scope_name, loc=kLoc, name="n"):
    return symrec.FullyScopedName(loc, scope_name, name)


def entry(key, scope_name="Outer_Cls|0|.meth|2|", loc=kLoc):
    return (key, scoped(scope_name, loc))


class Str(str):
    pass


# A model of the rule, over the same entries.
def model_key(text):
    return text.lower().replace("_", "{")


def model_matches(fragments, key, scope_name, path):
    in_key = [f in key for f in fragments]
    if not any(in_key):
        return False
    if all(in_key):
        return True
    scope_text = model_key(re.sub(r"\|\d+\|", "", scope_name))
    path_text = model_key(path)
    return all(f in key or f in scope_text or f in path_text for f in fragments)


@pytest.mark.parametrize("fragments, e, answer", [
    # No fragments match nothing; an empty fragment is in every key.
    ((), entry("anything"), False),
    (("",), entry("anything"), True),
    # All in the key: the scoped element is never read.
    (("ab", "cd"), ("abcd", None), True),
    (("ab", "cd"), ("abcd", 5), True),
    # None in the key: neither is it.
    (("zz",), ("abcd", None), False),
    # One in the key, the other through the scope without indices or the path.
    (("get", "outer{cls"), entry("get"), True),
    (("get", "meth"), entry("get"), True),
    (("get", "proj{root"), entry("get"), True),
    (("get", "pkg"), entry("get"), True),
    (("get", "remote{dir"), entry("get", loc=kUrlLoc), True),
    (("get", "nowhere"), entry("get"), False),
    # Indices are gone before the scope's search form is made.
    (("get", "|2|"), entry("get"), False),
    (("get", "meth|2|"), entry("get"), False),
    # Fragments and keys are compared as given: an underscore not in search form misses.
    (("get", "outer_cls"), entry("get"), False),
    (("Get",), entry("get"), False),
    # Negative positions count from the end.
    (("get", "pkg"), ("get", scoped("A|0|"), "tail"), True),
    # The rule holds past the 64th fragment and for fragments beyond ASCII.
    (("get",) * 69 + ("pkg",), entry("get"), True),
    (("get",) * 69 + ("nowhere",), entry("get"), False),
    (("pkg",) + ("get",) * 69, entry("get"), True),
    (("get", "é"), entry("get", "É|0|"), True),
    (("get", "é"), entry("get"), False),
    # A NUL unit is compared as any other, never with the end of the key.
    (("a\0",), ("xa", None), False),
    (("a\0",), ("xa\0", None), True),
    # ASCII fragments over keys of wider forms and of a str subclass.
    (("get",), ("\xe9getx", None), True),
    (("get",), ("\u0100get", None), True),
    (("get",), ("\U0001d504ge", None), False),
    (("get",), (Str("xget"), None), True),
    (("get", "pkg"), entry("\xe9\xe9get"), True),
    (("get", "nowhere"), entry(Str("get")), False),
    # Each fragment keeps its place among empty ones and ones longer than a short key.
    (("", ""), ("", None), True),
    (("", "get", "pkg"), entry("get"), True),
    (("", "pkg", "get"), entry("get"), True),
    (("", "nowhere", "get"), entry("get"), False),
    (("g", "pkg", "t"), entry("get"), True),
    (("get", "x" * 33), entry("get"), False),
    (("x" * 33, "get"), ("get" + "x" * 33, None), True),
    (("", "x" * 33), ("x" * 40, None), True),
])
def test_matches(fragments, e, answer):
    index = -2 if len(e) == 3 else 1
    assert CFragmentMatcher(fragments, 0, index).Matches(e) is answer


def test_fragments_and_positions_as_given():
    m = CFragmentMatcher(iter(["a", "b"]), 1, -1)
    assert (m.fFragments, m.fKeyIndex, m.fScopedIndex) == (("a", "b"), 1, -1)
    t = ("x",)
    assert CFragmentMatcher(t, 0, 1).fFragments is t
    assert CFragmentMatcher(("x",), True, 1).fKeyIndex == 1
    with pytest.raises(AttributeError):
        m.fKeyIndex = 2


def test_repeated_init_starts_new_caches():
    m = CFragmentMatcher(("get", "pkg"), 0, 1)
    assert m.Matches(entry("get"))
    old = m.fScopeKeys
    m.__init__(("q",), 1, 0)
    assert (m.fFragments, m.fKeyIndex, m.fScopedIndex) == (("q",), 1, 0)
    assert m.fScopeKeys == {} and m.fLocKeys == {} and m.fScopeKeys is not old


@pytest.mark.parametrize("first, second", [
    (("get",), ("é",)),
    (("é",), ("get",)),
    (("get",), ("et", "g")),
    (("x",) * 9, ("get",)),
])
def test_repeated_init_searches_the_new_fragments(first, second):
    m = CFragmentMatcher(first, 0, 1)
    m.Matches(("x", None))
    m.__init__(second, 0, 1)
    for key in ("get", "é", "x"):
        assert m.Matches((key, None)) is all(f in key for f in second), key


def test_caches_convert_each_scope_and_location_once():
    m = CFragmentMatcher(("get", "pkg"), 0, 1)
    other = location.CreateFromPath("/srv/Other/Pkg/b.py")
    for e in [entry("get"), entry("get"), entry("get_x", "Outer_Cls|0|.meth|2|", other),
              entry("nothing"), entry("get pkg", "Never|0|")]:
        m.Matches(e)
    assert m.fScopeKeys == {"Outer_Cls|0|.meth|2|": "outer{cls.meth"}
    assert m.fLocKeys == {kLoc: "/srv/proj{root/pkg/mod.py", other: "/srv/other/pkg/b.py"}
    # A text once cached is not computed again, nor is a stored None kept.
    m.fScopeKeys["Outer_Cls|0|.meth|2|"] = "pkg"
    m.fLocKeys[kLoc] = "elsewhere"
    assert CFragmentMatcher.Matches(m, entry("get")) is True
    m.fScopeKeys["Outer_Cls|0|.meth|2|"] = None
    m.Matches(entry("get"))
    assert m.fScopeKeys["Outer_Cls|0|.meth|2|"] == "outer{cls.meth"


class Loc:
    """A location of neither kind, with the attributes it is given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __hash__(self):
        return id(self)


class Raising:
    @property
    def fFilename(self):
        raise KeyError("no path")


class LookupErrorSub(AttributeError):
    pass


class RaisingAttr:
    fName = "by name"

    @property
    def fFilename(self):
        raise LookupErrorSub("gone")


@pytest.mark.parametrize("loc, path", [
    (kLoc, "/srv/Proj_Root/Pkg/mod.py"),
    (kUrlLoc, "https://example.org/Remote_Dir/x.py"),
    (Loc(fName="n", fFilename="f"), "f"),
    (Loc(fName=3), 3),
    (RaisingAttr(), "by name"),
])
def test_path_of_a_location(loc, path):
    assert CFragmentMatcher((), 0, 1).GetPathForLoc(loc) == path


@pytest.mark.parametrize("loc, error", [(Loc(), AttributeError), (Raising(), KeyError)])
def test_path_of_a_location_fails(loc, error):
    with pytest.raises(error):
        CFragmentMatcher((), 0, 1).GetPathForLoc(loc)


def partial(loc):
    return (CFragmentMatcher(("get", "pkg"), 0, 1), ("get", symrec.FullyScopedName(loc, "A|0|", "n")))


class Hashable:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __hash__(self):
        return 1


@pytest.mark.parametrize("make, error, message", [
    (lambda: CFragmentMatcher((), 0), TypeError,
     "__init__() takes exactly 3 positional arguments (2 given)"),
    (lambda: CFragmentMatcher((), 0, 1, 2), TypeError,
     "__init__() takes exactly 3 positional arguments (4 given)"),
    (lambda: CFragmentMatcher(5, 0, 1), TypeError, None),
    (lambda: CFragmentMatcher((), "0", 1), TypeError, None),
    (lambda: CFragmentMatcher((), 0, 2**64), OverflowError, None),
    (lambda: CFragmentMatcher((), 0, 1).Matches(["x"]), TypeError,
     "Argument 'entry' has incorrect type (expected tuple, got list)"),
    (lambda: CFragmentMatcher((), 0, 1).Matches(None), TypeError,
     "'NoneType' object is not subscriptable"),
    (lambda: CFragmentMatcher((), 3, 1).Matches(("x",)), IndexError, None),
    (lambda: CFragmentMatcher(("x",), -2, 1).Matches(("x",)), IndexError, None),
    (lambda: CFragmentMatcher(("x",), 0, 1).Matches((b"x",)), TypeError,
     "Expected str, got bytes"),
    (lambda: CFragmentMatcher(("x",), 0, 1).Matches((None,)), TypeError,
     "'NoneType' object is not iterable"),
    (lambda: CFragmentMatcher(("x", 1), 0, 1).Matches(("x",)), TypeError,
     "Expected str, got int"),
    (lambda: CFragmentMatcher((None,), 0, 1).Matches(("x",)), TypeError, None),
    (lambda: CFragmentMatcher(("x", "y"), 0, 1).Matches(("x", "scope")), TypeError,
     "Cannot convert str to pysource.symrec.CFullyScopedName"),
    (lambda: CFragmentMatcher(("x", "y"), 0, 5).Matches(("x",)), IndexError, None),
    (lambda: CFragmentMatcher.__new__(CFragmentMatcher).Matches(("x",)), TypeError,
     "'NoneType' object is not iterable"),
    (lambda: CFragmentMatcher.Matches(*partial(Hashable(fFilename=b"p"))), TypeError,
     "Expected str, got bytes"),
    (lambda: CFragmentMatcher.Matches(*partial(Hashable(fFilename=None))), TypeError, None),
    (lambda: CFragmentMatcher.Matches(*partial(Hashable())), AttributeError,
     "'Hashable' object has no attribute 'fName'"),
    (lambda: key_of(1), TypeError, "Argument 'text' has incorrect type (expected str, got int)"),
    (lambda: key_of(None), TypeError, None),
])
def test_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert str(info.value) == message


def test_a_failed_match_keeps_what_was_cached():
    m = CFragmentMatcher(("get", "pkg"), 0, 1)
    with pytest.raises(AttributeError):
        m.Matches(("get", symrec.FullyScopedName(Hashable(), "A_B|0|", "n")))
    assert m.fScopeKeys == {"A_B|0|": "a{b"} and m.fLocKeys == {}


def test_search_form_of_every_code_point():
    chars = [chr(c) for c in range(sys.maxunicode + 1)]
    assert [key_of(c) for c in chars] == [model_key(c) for c in chars]
    assert key_of("Ab_Ç_İ") == model_key("Ab_Ç_İ") and symsearch._kAfterZ == "{"
    assert symsearch.symrec is symrec


kAlphabet = "aAbB_zZ{|0123.éÉßİ/𝔄"
kNameAlphabet = "aAbB_zZéÉßİ𝔄"


def random_text(rng, lo, hi):
    return "".join(rng.choice(kAlphabet) for _ in range(rng.randint(lo, hi)))


@pytest.mark.parametrize("seed", range(8))
def test_against_the_model(seed):
    rng = random.Random(seed)
    locs = [location.CreateFromPath(f"/tmp/{random_text(rng, 1, 6)}/{d}_Mod.py".replace("|", ""))
            for d in ("A", "b_C", "Ünï")]
    def part():
        name = "".join(rng.choice(kNameAlphabet) for _ in range(rng.randint(1, 4)))
        return f"{name}{rng.randint(0, 99)}|{rng.randint(0, 12)}|"
    scopes = [".".join(part() for _ in range(rng.randint(1, 3))) for _ in range(6)] + [""]
    entries = [(model_key(random_text(rng, 0, 8)), scoped(rng.choice(scopes), rng.choice(locs)))
               for _ in range(300)]
    for _ in range(20):
        fragments = tuple(model_key(random_text(rng, 0, 3)) for _ in range(rng.randint(0, 3)))
        m = CFragmentMatcher(fragments, 0, 1)
        partial_scopes, partial_locs = set(), set()
        for key, fs in entries:
            expected = model_matches(fragments, key, fs.scope.name, location.PathOf(fs.scope.loc))
            assert m.Matches((key, fs)) is expected, (fragments, key, fs.scope.name)
            hits = [f in key for f in fragments]
            if any(hits) and not all(hits):
                partial_scopes.add(fs.scope.name)
                partial_locs.add(fs.scope.loc)
        assert m.fScopeKeys.keys() == partial_scopes
        assert m.fLocKeys.keys() == partial_locs


@pytest.mark.parametrize("length", [0, 1, 2, 15, 16, 17, 31, 32, 33, 40])
def test_ascii_keys_of_every_length(length):
    # Short keys are searched a block of units at a time: every fragment found at each
    # place of the key, across block bounds, and none found that is not there.
    rng = random.Random(length)
    key = "".join(rng.choice("ab{") for _ in range(length))
    fragments = {key[i:i + m] for m in (1, 2, 3, 5, 16, 17) for i in range(length - m + 1)}
    fragments |= {"".join(rng.choice("ab{") for _ in range(rng.randint(1, 6))) for _ in range(40)}
    fragments |= {key + "a", "a" * 33, "c"}
    for f in sorted(fragments):
        assert CFragmentMatcher((f,), 0, 1).Matches((key, None)) is (f in key), (key, f)


def test_cycles_through_the_caches_are_collected():
    class Holder:
        pass
    m = CFragmentMatcher(("x",), 0, 1)
    h = Holder()
    h.m = m
    m.fLocKeys[h] = "loop"
    gone = weakref.ref(h)
    del m, h
    gc.collect()
    assert gone() is None


def test_searches_leak_nothing():
    entries = [entry("get"), entry("get_more", "B|0|"), entry("nothing")]

    def workload():
        m = CFragmentMatcher(("get", "pkg"), 0, 1)
        for e in entries:
            m.Matches(e)
        try:
            m.Matches(("get", "bad"))
        except TypeError:
            pass
        key_of("Some_Text")
    if leakcheck.counts_references(symsearch):
        assert leakcheck.reference_growth(workload, 50) < 50
    else:
        assert leakcheck.memory_growth(workload, 50) < 20000
