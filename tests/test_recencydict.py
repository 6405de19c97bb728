"""pysource.recencydict: the usage-ordered dictionary, its list items and its iterator."""
import ctypes
import gc
import itertools
import operator
import os
import pathlib
import random
import shutil
import subprocess
import sys
import types
import weakref

import pytest

import leakcheck

from pysource import recencydict
from pysource.recencydict import CRecencyDict, _CRecencyDictItem as Item, _CRecencyDictIter as Iter

KEYS, VALUES, ITEMS = Iter.kKeyIterKind, Iter.kValueIterKind, Iter.kItemIterKind


def filled(keys="abc", max_length=-1):
    """A dictionary with `keys` set in order, each to its upper-case form."""
    d = CRecencyDict(max_length)
    for k in keys:
        d.Set(k, k.upper())
    return d


def pairs(keys, **values):
    return [(k, values.get(k, k.upper())) for k in keys]


def linked(d):
    """The (key, value) pairs front to back, after checking every link both ways."""
    forward, item, prev = [], d._fFirst, None
    while item is not None:
        assert item.prev is prev
        forward.append((item.key, item.val))
        prev, item = item, item.next
    assert d._fLast is prev
    backward, item = [], d._fLast
    while item is not None:
        backward.append((item.key, item.val))
        item = item.prev
    assert backward == forward[::-1]
    assert d.items() == forward and len(d) == d.length() == len(forward)
    assert list(reversed(d)) == [k for k, _ in backward]
    return forward


class Value:
    """A value whose lifetime a test follows through a weak reference."""


class Owner:
    """A key that holds `owner`."""

    def __init__(self, owner):
        self.owner = owner


def values_freed(refs):
    gc.collect()
    return [r for r in refs if r() is not None] == []


def run_child(code, *flags):
    tree = pathlib.Path(recencydict.__file__).parent.parent
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(tree)))


# ---------------------------------------------------------------------------
# Orders and trimming

@pytest.mark.parametrize("make", [CRecencyDict, lambda: CRecencyDict(0), lambda: CRecencyDict(-5)])
def test_unbounded_keeps_every_entry(make):
    d = make()
    for i in range(500):
        d.Set(i, i)
    assert len(d) == 500 and d.keys() == list(range(499, -1, -1))


@pytest.mark.parametrize("max_length, action, result, expected", [
    # On "abc" (front to back: c b a).
    (3, lambda d: d.Set("d", "D"), None, pairs("dcb")),
    (3, lambda d: d.Set("d", "D", first=False), None, pairs("cbd")),
    (3, lambda d: d.Set("a", "X"), None, pairs("acb", a="X")),
    (3, lambda d: d.Set("a", "X", False), None, pairs("cba", a="X")),
    (-1, lambda d: d.Set("d", "D", False), None, pairs("cbad")),
    (3, lambda d: d.__setitem__("a", "X"), None, pairs("acb", a="X")),
    (3, lambda d: d.__setitem__("d", "D"), None, pairs("dcb")),
    (3, lambda d: d.get("a"), "A", pairs("acb")),
    (3, lambda d: d.get("c"), "C", pairs("cba")),
    (3, lambda d: d.get("a", None, False), "A", pairs("cba")),
    (3, lambda d: d.get("a", move_to_first=0), "A", pairs("cba")),
    (3, lambda d: d.get("z"), None, pairs("cba")),
    (3, lambda d: d.get("z", 7), 7, pairs("cba")),
    (3, lambda d: d.pop("b", 7), "B", pairs("ca")),
    (3, lambda d: d.pop("z", 7), 7, pairs("cba")),
    (3, lambda d: d.__delitem__("b"), None, pairs("ca")),
    (3, lambda d: d.__delitem__("z"), None, pairs("cba")),
    (3, lambda d: d._DifferenceUpdate(["b", "z"]), None, pairs("ca")),
    (3, lambda d: d._DifferenceUpdate(k for k in "ca"), None, pairs("b")),
    (3, lambda d: d.Trim(0), None, []),
    (3, lambda d: d.Trim(1), None, pairs("c")),
    (3, lambda d: d.Trim(3), None, pairs("cba")),
    (3, lambda d: d.Trim(count=10), None, pairs("cba")),
    (3, lambda d: d.PopLastItem(), ("a", "A"), pairs("cb")),
    (3, lambda d: d.Clear(), None, []),
    (3, lambda d: d.clear(), None, []),
])
def test_operation_order(max_length, action, result, expected):
    d = filled("abc", max_length)
    assert action(d) == result
    assert linked(d) == expected


def test_recency_with_max_length_three():
    d = filled("abcd", 3)
    assert d.keys() == list("dcb")
    assert d.get("b") == "B" and d.keys() == list("bdc")
    assert d.get("c", move_to_first=False) == "C" and d.keys() == list("bdc")
    d.Set("e", "E", first=False)  # drops c, the back; e is next to go
    assert d.keys() == list("bde")
    d.Set("f", "F")
    assert linked(d) == pairs("fbd")


def test_max_length_one_keeps_only_the_newest_key():
    d = filled("ab", 1)
    assert linked(d) == pairs("b")
    d.Set("b", "X")
    assert linked(d) == pairs("b", b="X")


def test_empty_dictionary():
    d = CRecencyDict()
    assert (d.PopLastItem(), d.keys(), d.items(), len(d), "a" in d) == (None, [], [], 0, False)
    assert d._fFirst is None and d._fLast is None and d._fMaxLength == -1
    d.Trim(0)
    d.Clear()
    assert linked(d) == []


def test_pop_last_item_drains_from_the_back():
    d = filled("abc")
    assert [d.PopLastItem() for _ in range(4)] == [("a", "A"), ("b", "B"), ("c", "C"), None]


def test_attributes():
    d = filled("ab", 5)
    assert (d._fFirst.key, d._fLast.key, d._fMaxLength) == ("b", "a", 5)
    assert ("a" in d, "z" in d) == (True, False)
    assert CRecencyDict(max_length=7)._fMaxLength == 7
    assert not hasattr(d, "_CRecencyDict__fDict") and not hasattr(d, "_CRecencyDict__Unlink")
    d.__init__(1)  # the maximum length is fixed at construction
    assert d._fMaxLength == 5


# ---------------------------------------------------------------------------
# Items

def test_item_fields():
    a, b = Item("k", "v"), Item(key=1, val=2)
    assert (a.key, a.val, a.next, a.prev) == ("k", "v", None, None)
    a.next, b.prev, a.val = b, a, "w"
    assert (a.next, b.prev, a.val) == (b, a, "w")
    del a.next, a.key, a.val
    assert (a.next, a.key, a.val) == (None, None, None)


def test_clear_unlinks_items_and_pop_keeps_links():
    d = filled("abcd")
    c, b, a = d._fFirst.next, d._fFirst.next.next, d._fLast
    assert d.pop("b", None) == "B"
    assert (b.prev, b.next) == (c, a)  # removed, still pointing at its former neighbours
    assert (c.next, a.prev) == (a, c)
    d.Clear()
    assert (c.next, c.prev, a.next, a.prev) == (None, None, None, None)
    assert d._fFirst is None and d._fLast is None and d.length() == 0


# ---------------------------------------------------------------------------
# Iterators

def test_iteration_kinds():
    d = filled("abc")
    assert list(d) == list(d.iterkeys()) == d.keys() == list("cba")
    assert list(d.__reversed__()) == list("abc")
    assert list(d.iteritems()) == d.items() == pairs("cba")
    assert list(Iter(d, False, VALUES)) == list("CBA")
    assert list(Iter(d, True, ITEMS)) == pairs("abc")
    assert list(Iter(odict=d, reverse=[1], kind=KEYS)) == list("abc")
    assert (KEYS, VALUES, ITEMS) == (1, 2, 3)
    assert not hasattr(recencydict, "kKeyIterKind")


@pytest.mark.parametrize("reverse, taken, mutate, expected", [
    (False, 0, None, "dcba"),
    (True, 0, None, "abcd"),
    (False, 1, lambda d: d.Clear(), "dc"),
    (True, 1, lambda d: d.Clear(), "ab"),
    (False, 0, lambda d: d.Clear(), "d"),
    # The pending item is still visited, then its links at removal are followed.
    (False, 1, lambda d: d.pop("c", None), "dcba"),
    (False, 1, lambda d: d._DifferenceUpdate("cb"), "dcba"),
    (False, 1, lambda d: d.pop("b", None), "dca"),
    (False, 1, lambda d: d.Trim(2), "dc"),
    (False, 1, lambda d: d.Set("e", "E"), "dcba"),
    (False, 1, lambda d: d.Set("e", "E", False), "dcbae"),
    (True, 1, lambda d: d.Set("e", "E", False), "abcd"),
    (True, 1, lambda d: d.Set("e", "E"), "abcde"),
    # Pending b moved to the front: the walk goes on from the old front.
    (False, 2, lambda d: d.get("b"), "dcbdca"),
    (False, 2, lambda d: d.Set("b", "X"), "dcbdca"),
    (False, 2, lambda d: d.get("b", move_to_first=False), "dcba"),
])
def test_iteration_under_mutation(reverse, taken, mutate, expected):
    d = filled("abcd")
    it = reversed(d) if reverse else iter(d)
    seen = [next(it) for _ in range(taken)]
    if mutate:
        mutate(d)
    seen += list(it)
    assert "".join(seen) == expected
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("step", [next, Iter.next, Iter._nextimpl, Iter.__next__])
def test_finished_iterator_keeps_raising(step):
    it = iter(filled("a"))
    assert step(it) == "a"
    for _ in range(3):
        with pytest.raises(StopIteration) as info:
            step(it)
        assert info.value.args == ()


def test_length_hint_is_the_whole_length():
    d = filled("abc")
    it = iter(d)
    next(it), next(it)
    assert it.__length_hint__() == operator.length_hint(it) == 3
    d.Set("d", "D")
    assert it.__length_hint__() == 4
    assert iter(it) is it


def test_iterator_outlives_a_cleared_dictionary():
    d = CRecencyDict()
    refs = []
    for k in "abc":
        v = Value()
        refs.append(weakref.ref(v))
        d.Set(k, v)
    it = iter(d)
    next(it)
    d.Clear()
    del d, v
    assert list(it) == ["b"]
    del it
    assert values_freed(refs)


def test_iterator_over_any_object_with_ends():
    a, b = Item("a", 1), Item("b", 2)
    a.next, b.prev = b, a
    ends = types.SimpleNamespace(_fFirst=a, _fLast=b)
    assert list(Iter(ends, False, ITEMS)) == [("a", 1), ("b", 2)]
    assert list(Iter(ends, True, KEYS)) == ["b", "a"]
    # Items are outside the collector: whoever links them by hand unlinks them.
    a.next = b.prev = None


def test_unknown_kind():
    code = (
        "from pysource.recencydict import CRecencyDict, _CRecencyDictIter as Iter\n"
        "d = CRecencyDict(); d.Set('a', 1); d.Set('b', 2)\n"
        "it = Iter(d, False, 7)\n"
        "for _ in range(3):\n"
        "    try: print(next(it))\n"
        "    except BaseException as e: print(type(e).__name__, repr(str(e)))\n")
    runs = {flags: run_child(code, *flags) for flags in ((), ("-O",))}
    # Checked only with assertions on, after the step has moved on.
    assert runs[()].stdout.splitlines() == ["AssertionError ''", "AssertionError ''",
                                            "StopIteration ''"], runs[()].stderr
    assert runs[("-O",)].stdout.splitlines() == ["('b', 2)", "('a', 1)", "StopIteration ''"]


# ---------------------------------------------------------------------------
# Errors

@pytest.fixture
def d():
    return filled("abc")


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: d.Trim(-1), ValueError, "Count cannot be negative: count=-1"),
    (lambda d: d.Trim(-(2 ** 40)), ValueError, "Count cannot be negative: count=-1099511627776"),
    (lambda d: d.Trim("1"), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda d: d.Trim(2 ** 70), OverflowError, "cannot fit 'int' into an index-sized integer"),
    (lambda d: d.Trim(), TypeError, "Trim() takes exactly 1 positional argument (0 given)"),
    (lambda d: d.pop("a"), TypeError, "pop() takes exactly 2 positional arguments (1 given)"),
    (lambda d: d.get(), TypeError, "get() takes at least 1 positional argument (0 given)"),
    (lambda d: d.get(1, 2, 3, 4), TypeError, "get() takes at most 3 positional arguments (4 given)"),
    (lambda d: d.get(1, key=1), TypeError, "get() got multiple values for argument 'key'"),
    (lambda d: d.Set(1, 2, flag=1), TypeError, "Set() got an unexpected keyword argument 'flag'"),
    (lambda d: d.Set(1), TypeError, "Set() takes at least 2 positional arguments (1 given)"),
    (lambda d: d._DifferenceUpdate(3), TypeError, "'int' object is not iterable"),
    (lambda d: d.length(1), TypeError, "length() takes no arguments (1 given)"),
    (lambda d: d.PopLastItem(x=1), TypeError, "PopLastItem() got an unexpected keyword argument 'x'"),
    (lambda d: d["a"], TypeError, "'pysource.recencydict.CRecencyDict' object is not subscriptable"),
    (lambda d: setattr(d, "_fFirst", None), AttributeError, "readonly attribute"),
    (lambda d: setattr(d._fFirst, "next", 5), TypeError, "Expected _CRecencyDictItem, got int"),
    (lambda d: setattr(d._fFirst, "prev", d), TypeError,
     "Expected _CRecencyDictItem, got pysource.recencydict.CRecencyDict"),
    (lambda d: CRecencyDict(1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda d: CRecencyDict(1, 2), TypeError,
     "CRecencyDict() takes at most 1 positional argument (2 given)"),
    (lambda d: CRecencyDict.__new__(CRecencyDict, 1, 2), TypeError,
     "CRecencyDict() takes at most 1 positional argument (2 given)"),
    (lambda d: CRecencyDict(size=1), TypeError,
     "CRecencyDict() got an unexpected keyword argument 'size'"),
    (lambda d: Item(1), TypeError, "_CRecencyDictItem() takes exactly 2 positional arguments (1 given)"),
    (lambda d: Item.__new__(Item, 1, 2, 3), TypeError,
     "_CRecencyDictItem() takes exactly 2 positional arguments (3 given)"),
    (lambda d: Iter(d, False), TypeError,
     "_CRecencyDictIter() takes exactly 3 positional arguments (2 given)"),
    (lambda d: Iter(d, False, 2 ** 31), OverflowError, "value too large to convert to C int"),
    (lambda d: Iter(d, False, "1"), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda d: Iter(object(), False, KEYS), AttributeError,
     "'object' object has no attribute '_fFirst'"),
    (lambda d: Iter(types.SimpleNamespace(_fLast=5), True, KEYS), TypeError,
     "Expected _CRecencyDictItem, got int"),
    (lambda d: Iter(None, False, KEYS).__length_hint__(), AttributeError,
     "'NoneType' object has no attribute '_fFirst'"),
    (lambda d: Iter(types.SimpleNamespace(_fFirst=None), False, KEYS).__length_hint__(),
     TypeError, "object of type 'types.SimpleNamespace' has no len()"),
])
def test_errors(d, call, exc, message):
    with pytest.raises(exc) as info:
        call(d)
    assert str(info.value) == message
    assert linked(d) == pairs("cba")


@pytest.mark.parametrize("cls", [CRecencyDict, Item, Iter])
def test_classes_are_final(cls):
    with pytest.raises(TypeError, match=rf"^type 'pysource.recencydict.{cls.__name__}' "
                                        r"is not an acceptable base type$"):
        type("Sub", (cls,), {})


class Failing:
    """A key whose hash or comparison raises, or runs `hook` first."""

    def __init__(self, name, fail_hash=False, fail_eq=False, hook=None):
        self.name, self.fail_hash, self.fail_eq, self.hook = name, fail_hash, fail_eq, hook

    def __hash__(self):
        if self.hook:
            hook, self.hook = self.hook, None
            hook()
        if self.fail_hash:
            raise ArithmeticError("hash")
        return hash(self.name)

    def __eq__(self, other):
        if self.fail_eq:
            raise LookupError("eq")
        return isinstance(other, Failing) and other.name == self.name


@pytest.mark.parametrize("call", [
    lambda d, k: d.Set(k, 1),
    lambda d, k: d.Set(k, 1, False),
    lambda d, k: d.get(k),
    lambda d, k: d.pop(k, None),
    lambda d, k: d.__delitem__(k),
    lambda d, k: d.__contains__(k),
    lambda d, k: d._DifferenceUpdate([k]),
])
@pytest.mark.parametrize("stored, key, exc", [
    (Failing("x"), Failing("x", fail_hash=True), ArithmeticError),
    # The dict compares through the stored key.
    (Failing("x", fail_eq=True), Failing("x"), LookupError),
])
def test_failing_keys_leave_the_dictionary_as_it_was(call, stored, key, exc):
    d = CRecencyDict()
    d.Set(stored, "X")
    d.Set("a", "A")
    before = linked(d)
    with pytest.raises(exc):
        call(d, key)
    assert linked(d) == before


def test_failing_key_stops_trimming():
    d = CRecencyDict(3)
    bad = Failing("x")
    d.Set(bad, 1)
    d.Set("a", 2)
    d.Set("b", 3)
    bad.fail_hash = True
    with pytest.raises(ArithmeticError):
        d.Set("c", 4)  # Trim cannot delete the back key
    bad.fail_hash = False
    assert [k for k, _ in linked(d)] == ["b", "a", bad]


# ---------------------------------------------------------------------------
# Python code run from inside an operation, and hand-made links

@pytest.mark.parametrize("hook, expected", [
    (lambda d, key: d.Clear(), ["k"]),
    (lambda d, key: d.Set("z", "Z"), ["k", "z", "c", "b"]),
    (lambda d, key: d.pop("c", None), ["k", "b", "a"]),
    (lambda d, key: d.Set(key, "inner"), ["k", "c", "b", "a"]),
])
def test_hash_that_changes_the_dictionary(hook, expected):
    d = filled("abc", 4)
    key = Failing("k")
    key.hook = lambda: hook(d, key)
    d.Set(key, "outer")
    assert [getattr(k, "name", k) for k, _ in linked(d)] == expected
    assert d.get(key) == "outer"


# Unbounded, a new key is looked up and stored at once: what the hash stored must win
# over the item offered for the key, and nothing is dropped.
@pytest.mark.parametrize("first", [True, False])
@pytest.mark.parametrize("hook, at_front, at_back", [
    (lambda d, key: d.Clear(), ["k"], ["k"]),
    (lambda d, key: d.Set("z", "Z"), ["k", "z", "c", "b", "a"], ["z", "c", "b", "a", "k"]),
    (lambda d, key: d.pop("c", None), ["k", "b", "a"], ["b", "a", "k"]),
    # Stored by the hook at the front, the key is only updated when not moved.
    (lambda d, key: d.Set(key, "inner"), ["k", "c", "b", "a"], ["k", "c", "b", "a"]),
    (lambda d, key: d.Set(key, "inner", False), ["k", "c", "b", "a"], ["c", "b", "a", "k"]),
])
def test_hash_that_changes_an_unbounded_dictionary(hook, at_front, at_back, first):
    d = filled("abc")
    key = Failing("k")
    key.hook = lambda: hook(d, key)
    d.Set(key, "outer", first)
    assert [getattr(k, "name", k) for k, _ in linked(d)] == (at_front if first else at_back)
    assert d.get(key, None, False) == "outer" and len(d) == len(at_front)


def test_reentrant_keys_never_crash_or_leak():
    """Keys whose __hash__ and __eq__ run random operations on the dictionary."""
    rng = random.Random(1234)
    d = CRecencyDict(6)
    refs = []

    def random_op():
        k = rng.randrange(12)
        v = Value()
        refs.append(weakref.ref(v))
        op = rng.randrange(7)
        if op == 0:
            d.Set(k, v, rng.random() < 0.5)
        elif op == 1:
            d.get(k, None, rng.random() < 0.5)
        elif op == 2:
            d.pop(k, None)
        elif op == 3:
            d.PopLastItem()
        elif op == 4:
            d.Trim(rng.randrange(4))
        elif op == 5:
            d._DifferenceUpdate([k, k + 1])
        else:
            d.Clear()

    class Meddler:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            if rng.random() < 0.3:
                random_op()
            return self.n % 5

        def __eq__(self, other):
            if rng.random() < 0.3:
                random_op()
            return isinstance(other, Meddler) and other.n == self.n

    for _ in range(3000):
        key = Meddler(rng.randrange(20))
        try:
            if rng.random() < 0.5:
                random_op()
            else:
                d.Set(key, Value(), rng.random() < 0.7)
                d.get(Meddler(rng.randrange(20)))
                d.pop(Meddler(rng.randrange(20)), None)
            list(itertools.islice(iter(d), 20))
        except (KeyError, RuntimeError, AssertionError):
            pass  # an operation that met an entry or link changed under it
    d.Clear()
    del key
    assert values_freed(refs)


RELINKS = [
    lambda d, a, b, c, x: setattr(a, "next", a),
    lambda d, a, b, c, x: setattr(c, "prev", c),
    lambda d, a, b, c, x: setattr(a, "next", None),
    lambda d, a, b, c, x: setattr(c, "prev", None),
    lambda d, a, b, c, x: (setattr(b, "next", a), setattr(b, "prev", b)),
    lambda d, a, b, c, x: (setattr(a, "next", x), setattr(x, "prev", a)),
    lambda d, a, b, c, x: (setattr(c, "next", x), setattr(x, "prev", c), setattr(x, "next", a)),
    lambda d, a, b, c, x: (d.pop("b", None), setattr(a, "next", b), setattr(c, "prev", b)),
    lambda d, a, b, c, x: setattr(a, "key", "zz"),
]


def relinked(relink):
    """A dictionary of a, b, c (front to back) after `relink`, the weak references to
    every value, and the items."""
    d = CRecencyDict()
    refs = []
    for k in "cba":
        v = Value()
        refs.append(weakref.ref(v))
        d.Set(k, v)
    x = Item("x", Value())
    refs.append(weakref.ref(x.val))
    a, b, c = d._fFirst, d._fFirst.next, d._fLast
    relink(d, a, b, c, x)
    return d, refs, (a, b, c, x)


@pytest.mark.parametrize("relink", RELINKS)
@pytest.mark.parametrize("finish", ["Clear", "del", "collect"])
def test_items_linked_by_hand_are_freed_with_the_dictionary(relink, finish):
    d, refs, items = relinked(relink)
    if finish == "Clear":
        d.Clear()
    elif finish == "collect":
        d.Set(Owner(d), None)
        d._fFirst.key = None  # only the private dict holds the key: a cycle the collector sees
    del d, items
    assert values_freed(refs)


@pytest.mark.parametrize("relink", RELINKS)
def test_operations_on_links_made_by_hand_never_crash(relink):
    d, refs, items = relinked(relink)
    for reverse, kind in itertools.product((False, True), (KEYS, VALUES, ITEMS)):
        list(itertools.islice(Iter(d, reverse, kind), 10))
    for call in (d.keys, d.items, lambda: d.get("a"), lambda: d.Set("a", 1), d.PopLastItem,
                 lambda: d.pop("c", None), lambda: d.Set("n", 1, False), lambda: d.Trim(1),
                 lambda: d._DifferenceUpdate("abc"), d.PopLastItem, d.Clear):
        try:
            call()
        except (KeyError, RuntimeError, AssertionError):
            pass  # a removal or move that met links no operation of the dictionary makes
    assert linked(d) == []


def test_long_chains_are_freed_without_deep_recursion():
    r = run_child(
        "from pysource.recencydict import CRecencyDict\n"
        "n = 1_000_000\n"
        "d = CRecencyDict()\n"
        "for i in range(n): d.Set(i, i, False)\n"
        "head, it = d._fFirst, iter(d)\n"
        "for i in range(n): d.pop(i, None)\n"  # each removed item keeps the next one
        "del head, it\n"
        "outer = None\n"
        "for _ in range(200_000):\n"
        "    inner = CRecencyDict(); inner.Set('v', outer); outer = inner\n"
        "del inner, outer\n"
        "print('done')\n")
    assert r.stdout == "done\n", r.stderr[-2000:]


def test_a_loop_in_the_list_stops_keys():
    d = filled("abc")
    d._fFirst.next = d._fFirst
    with pytest.raises(RuntimeError, match="^CRecencyDict item list is longer than its entries$"):
        d.keys()
    assert list(itertools.islice(d, 4)) == ["c", "c", "c", "c"]


def test_private_dict_holding_a_non_item():
    d = filled("ab")
    entries = next(r for r in gc.get_referents(d) if type(r) is dict)
    entries["a"] = 5
    for call in (lambda: d.get("a"), lambda: d.Set("a", 1), lambda: d.pop("a", None)):
        with pytest.raises(TypeError, match="^Expected _CRecencyDictItem, got int$"):
            call()
    d.Clear()
    assert len(d) == 0


@pytest.mark.parametrize("cycle", [
    lambda d, it: d.Set(Owner(d), None),
    lambda d, it: d.Set(Owner(it), None),
])
def test_collector_frees_a_dictionary_in_a_cycle(cycle):
    d = CRecencyDict()
    refs = []
    for k in range(5):
        v = Value()
        refs.append(weakref.ref(v))
        d.Set(k, v)
    it = iter(d)
    cycle(d, it)
    # Items hold their keys too, out of the collector's sight; with the item's reference
    # gone the cycle through the key is one the collector can follow.
    d._fFirst.key = None
    del d, it, v
    assert values_freed(refs)


class TypeSlots(ctypes.Structure):
    """The head of a type object, up to its clearing slot."""
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("ob_size", ctypes.c_ssize_t), ("tp_name", ctypes.c_char_p),
                ("tp_basicsize", ctypes.c_ssize_t), ("tp_itemsize", ctypes.c_ssize_t)] + [
        (name, ctypes.c_void_p) for name in (
            "tp_dealloc", "tp_vectorcall_offset", "tp_getattr", "tp_setattr", "tp_as_async",
            "tp_repr", "tp_as_number", "tp_as_sequence", "tp_as_mapping", "tp_hash", "tp_call",
            "tp_str", "tp_getattro", "tp_setattro", "tp_as_buffer", "tp_flags", "tp_doc",
            "tp_traverse", "tp_clear")]


def collector_clear(obj):
    """Runs the collector's clearing of `obj`, as it does for a member of a cycle."""
    slots = TypeSlots.from_address(id(type(obj)))
    assert slots.tp_name.decode().endswith(type(obj).__name__)
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slots.tp_clear)(obj)


def test_collector_clearing_breaks_links():
    d = CRecencyDict()
    refs = []
    for k in range(5):
        v = Value()
        refs.append(weakref.ref(v))
        d.Set(k, v)
    it = iter(d)
    collector_clear(d)
    assert (d._fFirst, d._fLast) == (None, None)
    for call in (d.keys, lambda: d.get(1), lambda: d.Set(1, 2), lambda: d.pop(1, None),
                 lambda: d.Trim(0), d.length, lambda: len(d), lambda: 1 in d,
                 lambda: d.__delitem__(1), lambda: d._DifferenceUpdate([1])):
        with pytest.raises(RuntimeError,
                           match="^CRecencyDict has been cleared by the garbage collector$"):
            call()
    assert d.PopLastItem() is None and next(reversed(d), "end") == "end"
    d.Clear()
    assert next(it) == 4 and next(it, "end") == "end"  # the pending item, now unlinked
    collector_clear(it)
    assert next(it, "end") == "end"
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        it.__length_hint__()
    del v
    assert values_freed(refs)


# ---------------------------------------------------------------------------
# The C-level method tables, in their published order

class GetArgs(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("dflt", ctypes.py_object), ("move_to_first", ctypes.c_bool)]


class SetArgs(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("first", ctypes.c_bool)]


def method_table(cls, *signatures):
    capsule = cls.__dict__["__c_vtable__"]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    slots = (ctypes.c_void_p * len(signatures)).from_address(get_pointer(capsule, None))
    return [ctypes.PYFUNCTYPE(*sig)(slot) for sig, slot in zip(signatures, slots)]


def test_method_tables():
    O, N, B = ctypes.py_object, ctypes.c_ssize_t, ctypes.c_bool
    (get, set_, pop, trim, unlink, move_to_first, move_to_last, pop_last, length,
     validate) = method_table(
        CRecencyDict, (O, O, O, ctypes.POINTER(GetArgs)), (O, O, O, O, ctypes.POINTER(SetArgs)),
        (O, O, O, O), (O, O, N), (ctypes.c_int, O, O), (ctypes.c_int, O, O, B),
        (ctypes.c_int, O, O, B), (O, O), (N, O), (B, O))
    d = CRecencyDict(3)
    assert set_(d, "a", "A", None) is None
    set_(d, "b", "B", SetArgs(0))
    set_(d, "z", "Z", SetArgs(1, False))
    assert d.keys() == ["b", "a", "z"]
    assert get(d, "a", None) == "A" and d.keys() == ["a", "b", "z"]
    assert get(d, "z", GetArgs(2, None, False)) == "Z" and d.keys() == ["a", "b", "z"]
    assert (get(d, "q", GetArgs(1, 7)), get(d, "q", GetArgs(1)), get(d, "q", None)) == (7, None, None)
    assert pop(d, "b", 0) == "B" and pop(d, "b", 0) == 0
    move_to_last(d, d._fFirst, False)
    assert d.keys() == ["z", "a"]
    move_to_first(d, Item("n", "N"), True)
    assert linked(d) == [("n", "N"), ("z", "Z"), ("a", "A")] and length(d) == 3
    a = d._fLast
    assert unlink(d, a) == 0 and d.keys() == ["n", "z"]
    d.pop("a", None)
    assert validate(d) is True
    assert pop_last(d) == ("z", "Z") and length(d) == 1
    with pytest.raises(ValueError, match="^Count cannot be negative: count=-3$"):
        trim(d, -3)
    assert trim(d, 0) is None and pop_last(d) is None

    (step,) = method_table(Iter, (O, O))
    it = iter(filled("ab"))
    assert (step(it), step(it)) == ("b", "a")
    with pytest.raises(StopIteration):
        step(it)


# ---------------------------------------------------------------------------
# Leaks

WORKOUT = """
import gc
from pysource.recencydict import CRecencyDict, _CRecencyDictItem as Item, _CRecencyDictIter as Iter

class Owner:
    def __init__(self, owner):
        self.owner = owner

def workout():
    d = CRecencyDict(40)
    for i in range(100):
        d.Set(i, [i], i % 3 != 0)
    for i in range(0, 100, 4):
        d.get(i), d.get(i, None, False), d.pop(i + 1, None)
    d[("t", 1)] = bytearray(10)
    del d[("t", 1)]
    d._DifferenceUpdate(range(60, 70))
    d.Trim(30)
    d.PopLastItem()
    d.keys(), d.items(), list(reversed(d)), list(Iter(d, False, 2))
    it = iter(d)
    next(it)
    d.pop(d._fFirst.next.key, None)
    kept = d._fFirst
    d.pop(kept.key, None)
    list(it)
    held = iter(d)
    next(held)
    d.Clear()
    list(held)
    for i in range(20):
        d.Set(i, Item(i, [i]))
    a = d._fFirst
    a.next.next = a
    d._fLast.prev = None
    e = CRecencyDict()
    e.Set(Owner(e), None)
    e._fFirst.key = None
    try:
        d.Trim(-1)
    except ValueError:
        pass
    try:
        Iter(d, False, 2 ** 40)
    except OverflowError:
        pass
    del d, e, a, kept, it, held
    gc.collect()
"""


def test_no_growth_over_many_cycles():
    namespace = {}
    exec(WORKOUT, namespace)
    workout = namespace["workout"]
    for _ in range(30):
        workout()
    if leakcheck.counts_references(recencydict):
        # Counted exactly: one reference kept per cycle shows over 20 cycles.
        assert leakcheck.reference_growth(workout, 20) < 10
    else:
        growth = leakcheck.memory_growth(workout, 200)
        # One leaked item with its value per cycle would already be about 20 kB.
        assert growth < 8000, growth
