"""The shared extension machinery: export tables, imported classes and overrides."""
import re
import sys

import pytest

import _extkit_probe as probe
from pysource import octetbuf, textkit


def test_entry_published_under_its_signature():
    table = textkit.__c_api__
    assert probe.import_entry("pysource.textkit", "GetOneByte",
                              "unsigned char (PyObject*, Py_ssize_t)") != 0
    assert len(table) == 18
    assert list(octetbuf.__c_api__) == ["ReleaseWritableOctetBuf", "ObtainWritableOctetBuf"]


@pytest.mark.parametrize("module, name, signature, kind, exc, message", [
    ("pysource.textkit", "NoSuchEntry", "int (int)", "function", ImportError,
     "pysource.textkit does not export expected C function NoSuchEntry"),
    ("pysource.textkit", "NoSuchVar", "int", "variable", ImportError,
     "pysource.textkit does not export expected C variable NoSuchVar"),
    ("pysource.textkit", "GetOneByte", "int (PyObject*)", "function", TypeError,
     "C function pysource.textkit.GetOneByte has wrong signature "
     "(expected int (PyObject*), got unsigned char (PyObject*, Py_ssize_t))"),
    ("pysource.no_such_module", "X", "int", "function", ImportError, "No module named"),
])
def test_import_entry_errors(module, name, signature, kind, exc, message):
    with pytest.raises(exc) as info:
        probe.import_entry(module, name, signature, kind)
    assert str(info.value).startswith(message)


def test_import_type_checks():
    good = probe.import_type("pysource.octetbuf", "CWritableOctetBuf",
                             octetbuf.CWritableOctetBuf.__basicsize__)
    assert good is octetbuf.CWritableOctetBuf
    with pytest.raises(TypeError, match=r"^pysource.octetbuf.ObtainWritableOctetBuf is not a type object$"):
        probe.import_type("pysource.octetbuf", "ObtainWritableOctetBuf", 16)
    size = octetbuf.CWritableOctetBuf.__basicsize__
    with pytest.raises(ValueError) as info:
        probe.import_type("pysource.octetbuf", "CWritableOctetBuf", size + 8)
    assert str(info.value) == (
        "pysource.octetbuf.CWritableOctetBuf size changed, may indicate binary incompatibility. "
        f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match="size changed"):
        probe.import_type("pysource.octetbuf", "CWritableOctetBuf", size - 8)


def test_import_type_without_method_table():
    with pytest.raises(TypeError, match="has no C-level method table"):
        probe.import_type("builtins", "object", object.__basicsize__)


def test_wrong_signature_module_fails_to_load(fresh):
    r = fresh("import _wrongsig")
    assert r.returncode != 0
    assert ("TypeError: C function pysource.textkit.AsStr has wrong signature "
            "(expected PyObject* (PyObject*), got PyObject* (PyObject*, const AsStrArgs*))") in r.stderr
    assert "init _wrongsig" in r.stderr
    # The traceback entry of the failed load names the module's own source.
    assert re.search(r'File ".*_wrongsig\.cpp", line 0, in init _wrongsig', r.stderr), r.stderr


def test_failed_load_can_be_retried(fresh):
    r = fresh("import sys\n"
              "for _ in range(2):\n"
              "    try:\n"
              "        import _wrongsig\n"
              "    except TypeError as e:\n"
              "        print('failed')\n"
              "print('_wrongsig' in sys.modules)")
    assert r.stdout.split() == ["failed", "failed", "False"], r.stderr


class Overrider(probe.Probe):
    def Describe(self):
        return "python"


class Plain(probe.Probe):
    pass


@pytest.mark.parametrize("obj, expected", [
    (probe.Probe(), "native"),
    (Plain(), "native"),
    (Overrider(), "python"),
])
def test_override_lookup(obj, expected):
    assert probe.call_describe(obj) == expected


def test_instance_attribute_overrides_method():
    obj = Plain()
    obj.Describe = lambda: "instance"
    assert probe.call_describe(obj) == "instance"


def test_reinitialisation_is_refused(fresh):
    r = fresh("import importlib.util, sys\n"
              "from pysource import textkit\n"
              "spec = importlib.util.find_spec('pysource.textkit')\n"
              "m = importlib.util.module_from_spec(spec)\n"
              "print(m is textkit)\n"
              "spec.loader.exec_module(m)\n"
              "print('same module ok')\n")
    assert r.stdout.split() == ["True", "same", "module", "ok"], r.stderr


# Methods declared once: the Python form, the C-level entry and its override test.

Sample = probe.Sample


class Overriding(Sample):
    """Every entry overridden; each override records its arguments."""

    def __init__(self, answers=None):
        self.seen = []
        self.answers = answers or {}

    def _answer(self, name, *args):
        self.seen.append((name, args))
        answer = self.answers.get(name)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def Echo(self, *args): return self._answer("Echo", *args)
    def Touch(self, *args): return self._answer("Touch", *args)
    def Test(self, *args): return self._answer("Test", *args)
    def Twice(self, *args): return self._answer("Twice", *args)
    def Half(self, *args): return self._answer("Half", *args)
    def Count(self, *args): return self._answer("Count", *args)
    def Copy(self, *args): return self._answer("Copy", *args)
    def Pick(self, *args): return self._answer("Pick", *args)


class Inheriting(Sample):
    pass


class FloatSaying9(float):
    def __float__(self):
        return 9.0


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.Echo("x", 3), ("x", 3, 0, 1.5)),
    (lambda s: s.Echo(obj=None, count=-1, scale=2), (None, -1, 0, 2.0)),
    (lambda s: s.Echo("x", 1, scale=2.25), ("x", 1, 0, 2.25)),
    (lambda s: s.Echo("x", 1, scale=FloatSaying9(0.5)), ("x", 1, 0, 0.5)),  # its value, not __float__
    (lambda s: s.Echo([], 0, "yes"), ([], 0, 1, 1.5)),
    (lambda s: s.Touch(), None),
    (lambda s: s.Test(""), False),
    (lambda s: s.Test([0]), True),
    (lambda s: s.Twice(21), 42),
    (lambda s: s.Twice(-1), -2),
    (lambda s: s.Half(3), 1.5),
    (lambda s: s.Count("abc"), 3),
    (lambda s: s.Copy(True) is s, True),
    (lambda s: type(s.Copy()), Sample),
    (lambda s: s.Peer(s), True),
    (lambda s: s.Peer(None), False),
    (lambda s: s.Pick("k"), ("k", 0, -1, None, -1)),
    (lambda s: s.Pick("k", 3), ("k", 1, 3, None, -1)),
    (lambda s: s.Pick("k", strict=0), ("k", 3, 7, None, 0)),
    (lambda s: s.Pick("k", label="l"), ("k", 2, 7, "l", -1)),
    (lambda s: Sample.add(2), 3),
    (lambda s: s.add(2, b=5), 7),
])
def test_declared_python_forms(call, expected):
    assert call(Sample()) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.Echo("x"), TypeError, r"^Echo\(\) takes at least 2 positional arguments \(1 given\)$"),
    (lambda s: s.Echo("x", 1, 0, 1.0, 5), TypeError,
     r"^Echo\(\) takes at most 4 positional arguments \(5 given\)$"),
    (lambda s: s.Echo("x", count=1, colour=2), TypeError,
     r"^Echo\(\) got an unexpected keyword argument 'colour'$"),
    # Keywords that only start, end or read like a parameter's name (count).
    *[(lambda s, k=k: s.Echo("x", **{k: 1}), TypeError, "^Echo\\(\\) got an unexpected keyword argument")
      for k in ("coun", "counts", "count\0", "c\u00f6unt", "count\ud800", "\ud800")],
    (lambda s: s.Echo("x", 1, obj=2), TypeError, r"^Echo\(\) got multiple values for argument 'obj'$"),
    (lambda s: s.Echo(count=1), TypeError, r"^Echo\(\) missing required argument 'obj' \(pos 1\)$"),
    (lambda s: s.Echo("x", 1.5), TypeError, "cannot be interpreted as an integer"),
    (lambda s: s.Echo("x", 2**70), OverflowError, "index-sized integer"),
    (lambda s: s.Echo("x", 1, 0, "wide"), TypeError, "must be real number, not str"),
    (lambda s: s.Touch(2**40), OverflowError, "too large to convert to C int"),
    (lambda s: s.Touch(-1), ValueError, "^negative level$"),
    (lambda s: s.Count(5), TypeError, "has no len"),
    (lambda s: s.Test(), TypeError, r"^Test\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda s: s.Peer(1), TypeError,
     r"^Argument 'other' has incorrect type \(expected _extkit_probe.Sample, got int\)$"),
    (lambda s: s.Pick("k", "three"), TypeError, "cannot be interpreted as an integer"),
    (lambda s: s._Init(name=b"x"), TypeError,
     r"^Argument 'name' has incorrect type \(expected str, got bytes\)$"),
    (lambda s: s._Init(1, 2, 3), TypeError, r"^_Init\(\) takes at most 2 positional arguments \(3 given\)$"),
    (lambda s: Sample(1, 2, 3), TypeError, r"^Sample\(\) takes at most 2 positional arguments \(3 given\)$"),
    (lambda s: Sample(size="s"), TypeError, "cannot be interpreted as an integer"),
    (lambda s: Sample.add(), TypeError, r"^add\(\) takes at least 1 positional argument \(0 given\)$"),
])
def test_declared_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call(Sample())


def fresh(name):
    """A keyword equal to `name` but another object, not interned."""
    return "".join(reversed(name[::-1]))


# A keyword is found again by the object a call passes: alternating that object with
# equal ones made afresh, in any order, and past the parameters remembered, every call
# still reaches the same parameters and the same errors.
@pytest.mark.parametrize("call, expected", [
    (lambda s: s.Echo(obj=1, count=2), (1, 2, 0, 1.5)),
    (lambda s: s.Echo(count=2, obj=1), (1, 2, 0, 1.5)),
    (lambda s: s.Echo(**{fresh("count"): 2, fresh("obj"): 1}), (1, 2, 0, 1.5)),
    (lambda s: s.Echo(**{fresh("obj"): 1, "count": 2, fresh("scale"): 3}), (1, 2, 0, 3.0)),
    (lambda s: s.Echo(1, count=2, scale=3), (1, 2, 0, 3.0)),
    (lambda s: s.Pick("k", strict=0), ("k", 3, 7, None, 0)),
    (lambda s: s.Pick("k", **{fresh("strict"): 0, fresh("label"): "l"}), ("k", 3, 7, "l", 0)),
    (lambda s: probe.gather(first=1), (1, ())),
    (lambda s: probe.gather(**{fresh("first"): 1}), (1, ())),
    (lambda s: s.Echo("x", 1, obj=2), r"multiple values for argument 'obj'$"),
    (lambda s: s.Echo("x", 1, **{fresh("obj"): 2}), r"multiple values for argument 'obj'$"),
    (lambda s: s.Echo(obj="x", count=1, colour=2), r"unexpected keyword argument 'colour'$"),
    (lambda s: probe.gather(1, first=2), r"multiple values for argument 'first'$"),
])
def test_keywords_remembered_by_object(call, expected):
    sample = Sample()
    for _ in range(3):
        if isinstance(expected, str):
            with pytest.raises(TypeError, match=expected):
                call(sample)
        else:
            assert call(sample) == expected


def test_remembered_keywords_are_held_once():
    sample = Sample()
    key = sys.intern(fresh("scale"))
    sample.Echo(1, 2, **{key: 1.0})
    before = sys.getrefcount(key)
    for _ in range(50):
        sample.Echo(1, 2, **{key: 1.0})
        sample.Echo(1, 2, **{fresh("scale"): 1.0})
    assert sys.getrefcount(key) == before


@pytest.mark.parametrize("call, expected", [
    (lambda: probe.pair(1, b=2), (1, 2)),
    (lambda: probe.ranked(1, 2, c=3), (1, 2, 3)),
    (lambda: probe.gather(), (None, ())),
    (lambda: probe.gather(1, 2, 3), (1, (2, 3))),
    (lambda: probe.gather(first=1), (1, ())),
    (lambda: probe.gather_strict(1, 2), (1, (2,))),
    (lambda: probe.counted(True, "s"), (True, "s")),
    (lambda: probe.named(1, b=2), (1, 2)),
    (lambda: probe.named(1), (1, None)),
    (lambda: probe.named_only(), (None, None)),
    (lambda: probe.named_only(b=2), (None, 2)),
    (lambda: probe.named_worded(a=1), (1, None)),
    (lambda: probe.plain(1, 2), (1, 2, ())),
    (lambda: probe.plain(1, 2, 3, 4), (1, 2, (3, 4))),
    (lambda: probe.plain_at_most(1), (1, None)),
    (lambda: probe.plain_at_most(1, b=2), (1, 2)),
])
def test_call_shapes(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    # An early parameter is converted first: its error wins.
    (lambda: probe.pair("a", None), r"^'NoneType' object cannot be interpreted as an integer$"),
    (lambda: probe.pair("a", 1), r"^'str' object cannot be interpreted as an integer$"),
    # By rank (c, then a), then the others.
    (lambda: probe.ranked(None, [], "c"), r"^'str' object cannot be interpreted as an integer$"),
    (lambda: probe.ranked(None, [], 3), r"^'NoneType' object cannot be interpreted as an integer$"),
    (lambda: probe.ranked(1, [], 3), r"^'list' object cannot be interpreted as an integer$"),
    (lambda: probe.gather(1, 2, first=3), r"^gather\(\) got multiple values for argument 'first'$"),
    (lambda: probe.gather(1, x=1), r"^gather\(\) got an unexpected keyword argument 'x'$"),
    (lambda: probe.gather_strict(), r"^gather_strict\(\) missing 1 required positional argument: 'first'$"),
    (lambda: probe.gather_strict(first=1), r"^gather_strict\(\) takes no keyword arguments$"),
    # A wrong count names the callable as declared, without "()"; the arguments are
    # checked in order, each message naming both classes in full.
    (lambda: probe.counted(1), r"^callback takes exactly 2 positional arguments \(1 given\)$"),
    (lambda: probe.counted(1, "s", 3),
     r"^callback takes exactly 2 positional arguments \(3 given\)$"),
    (lambda: probe.counted("s", None), r"^Cannot convert str to int$"),
    (lambda: probe.counted(1, None), r"^Cannot convert NoneType to str$"),
    (lambda: probe.named(1, 2), r"^named\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda: probe.named_only(1), r"^named_only\(\) takes exactly 0 positional arguments \(1 given\)$"),
    (lambda: probe.named_worded(1, 2),
     r"^named_worded\(\) takes 0 positional arguments but 2 were given$"),
    # A plain count says the number alone; a METH_FASTCALL row leaves keywords to the
    # interpreter's own refusal.
    (lambda: probe.plain(1), r"^plain\(\) takes 2 positional arguments \(1 given\)$"),
    (lambda: probe.plain(), r"^plain\(\) takes 2 positional arguments \(0 given\)$"),
    (lambda: probe.plain(1, b=2), r"^_extkit_probe\.plain\(\) takes no keyword arguments$"),
    (lambda: probe.plain_at_most(),
     r"^plain_at_most\(\) takes 1 positional argument \(0 given\)$"),
    (lambda: probe.plain_at_most(1, 2, 3),
     r"^plain_at_most\(\) takes 2 positional arguments \(3 given\)$"),
])
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# A class method without parameters receives the class it is called on, through the
# class or an instance, and keeps the interpreter's messages for a wrong call.
@pytest.mark.parametrize("call, expected", [
    (lambda: Sample.which(), Sample),
    (lambda: Inheriting().which(), Inheriting),
    (lambda: Sample.which(1), r"^Sample\.which\(\) takes no arguments \(1 given\)$"),
    (lambda: Inheriting.which(x=1), r"^Inheriting\.which\(\) takes no keyword arguments$"),
])
def test_declared_class_method_without_parameters(call, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError, match=expected):
            call()
    else:
        assert call() is expected


# A class's vectorcall and its tp_new, made from one declaration, take the same calls
# and refuse wrong ones in the same words.
@pytest.mark.parametrize("make", [probe.Made, lambda *a, **k: type.__call__(probe.Made, *a, **k)],
                         ids=["vectorcall", "tp_new"])
@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, None)),
    ((1, 2), {}, (1, 2)),
    ((), {"a": 1, "b": 2}, (1, 2)),
    ((), {}, r"^Made\(\) takes at least 1 positional argument \(0 given\)$"),
    ((1, 2, 3), {}, r"^Made\(\) takes at most 2 positional arguments \(3 given\)$"),
    ((1,), {"a": 2}, r"^Made\(\) got multiple values for argument 'a'$"),
    ((1,), {"c": 2}, r"^Made\(\) got an unexpected keyword argument 'c'$"),
])
def test_declared_constructor_forms(make, args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError, match=expected):
            make(*args, **kwargs)
    else:
        assert make(*args, **kwargs) == expected


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


# (entry, C arguments, result when not overridden)
NATIVE = [
    ("Echo", ("x", 3, 1, 0.5), ("x", 3, 1, 0.5)),
    ("Touch", (0,), 0),
    ("Test", ([1],), 1),
    ("Twice", (4,), 8),
    ("Half", (1.0,), 0.5),
    ("Pick", ("k", 1, 9), ("k", 1, 9, None, -1)),
]


@pytest.mark.parametrize("cls", [Sample, Inheriting])
@pytest.mark.parametrize("name, args, expected", NATIVE)
def test_entry_runs_the_body_without_an_override(cls, name, args, expected):
    assert probe.call_entry(cls(), name, *args) == (expected, None)


def test_entry_body_failure_values():
    value, exc = probe.call_entry(Sample(), "Touch", -1)
    assert (value, type(exc)) == (-1, ValueError)
    value, exc = probe.call_entry(Sample(), "Test", Falsy())
    assert (value, type(exc)) == (-2, ZeroDivisionError)
    value, exc = probe.call_entry(Sample(), "Count", 5)
    assert (value, type(exc)) == (-1, TypeError)
    # -2 without an exception is a value.
    assert probe.call_entry(Sample(), "Twice", -1) == (-2, None)


# (entry, C arguments, the override's answer, the arguments it sees, the entry's result)
OVERRIDDEN = [
    ("Echo", ("x", 3, 1, 0.25), "r", ("x", 3, True, 0.25), "r"),
    ("Touch", (5,), "ignored", (5,), 0),
    ("Test", ("t",), [1], ("t",), 1),
    ("Test", ("t",), (), ("t",), 0),
    ("Twice", (4,), 11, (4,), 11),
    ("Half", (1.0,), 7, (1.0,), 7.0),
    ("Count", ("c",), 4, ("c",), 4),
    ("Pick", ("k", 0), "p", ("k",), "p"),
    ("Pick", ("k", 2, 4, "l"), "p", ("k", 4, "l"), "p"),
    ("Pick", ("k", 2, 4), "p", ("k", 4, None), "p"),
]


@pytest.mark.parametrize("name, args, answer, seen, expected", OVERRIDDEN)
def test_entry_calls_the_override(name, args, answer, seen, expected):
    obj = Overriding({name: answer})
    assert probe.call_entry(obj, name, *args) == (expected, None)
    assert obj.seen == [(name, seen)]
    assert [type(a) for a in obj.seen[0][1]] == [type(a) for a in seen]


# (entry, C arguments, the override's answer, the failure value, the exception)
FAILING = [
    ("Echo", ("x", 1, 0, 0.0), KeyError("k"), None, KeyError),
    ("Touch", (0,), KeyError("k"), -1, KeyError),
    ("Test", ("t",), KeyError("k"), -2, KeyError),
    ("Test", ("t",), Falsy(), -2, ZeroDivisionError),
    ("Twice", (1,), KeyError("k"), -2, KeyError),
    ("Twice", (1,), "two", -2, TypeError),
    ("Twice", (1,), 2**70, -2, OverflowError),
    ("Half", (1.0,), "half", -2.0, TypeError),
    ("Count", ("c",), -3, -1, ValueError),
    ("Count", ("c",), "many", -1, TypeError),
    ("Copy", (True,), 5, None, TypeError),
]


@pytest.mark.parametrize("name, args, answer, value, exc", FAILING)
def test_entry_failure_value_of_each_result_kind(name, args, answer, value, exc):
    value_got, exc_got = probe.call_entry(Overriding({name: answer}), name, *args)
    assert (value_got, type(exc_got)) == (value, exc)


def test_entry_object_result_must_be_of_the_declared_class():
    _, exc = probe.call_entry(Overriding({"Copy": 5}), "Copy", True)
    assert str(exc) == "Expected Sample, got int"
    copy = Inheriting()
    assert probe.call_entry(Overriding({"Copy": copy}), "Copy", True) == (copy, None)


def test_override_reaching_the_body_through_super():
    class Wrapping(Sample):
        def Twice(self, v):
            return super().Twice(v) + 1
    assert probe.call_entry(Wrapping(), "Twice", 5) == (11, None)


def test_instance_attribute_overrides_an_entry():
    obj = Inheriting()
    obj.Half = lambda v: v * 10
    assert probe.call_entry(obj, "Half", 2.0) == (20.0, None)
    # The class's own method bound to the object is no override; another method is.
    obj.Half = Inheriting.Half.__get__(obj)
    assert probe.call_entry(obj, "Half", 2.0) == (1.0, None)
    obj.Half = obj.Twice
    value, exc = probe.call_entry(obj, "Half", 2.0)
    assert (value, type(exc)) == (-2.0, TypeError)


def thinned_set():
    s = set(range(40))
    for i in range(0, 40, 3):
        s.discard(i)
    return s


@pytest.mark.parametrize("make", [
    lambda: {"a", "b", "c", 7, 2.5}, lambda: frozenset(range(30)), thinned_set, set,
    lambda: [3, 1, 2], lambda: (x for x in "abc"), lambda: {"k": 1, "j": 2},
], ids=["set", "frozenset", "set with deleted slots", "empty set", "list", "generator", "dict"])
@pytest.mark.parametrize("unchanged", [False, True])
def test_members_come_in_the_iterators_order(make, unchanged):
    assert probe.members(make(), lambda m: None, unchanged) == list(make())


@pytest.mark.parametrize("change", [lambda s, m: s.add(m + 100), lambda s, m: s.discard(m)],
                         ids=["grows", "shrinks"])
def test_members_of_a_set_changing_size_fail(change):
    s = set(range(5))
    with pytest.raises(RuntimeError, match="Set changed size during iteration"):
        probe.members(s, lambda m: change(s, m))


def test_members_of_a_non_iterable_fail():
    with pytest.raises(TypeError, match="not iterable"):
        probe.members(5, lambda m: None)
