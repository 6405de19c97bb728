"""The calls oracle's fixture module and its expressions, each with the mark of what
the engine gives for it (the marks are described in test_deduceengine_calls_oracle),
shared by the oracles that compare inferred records with the values."""

FIXTURE = '''\
import collections
import contextlib
import os
import os.path

x = 3
text = "abc"
pairs = {"a": 1}


class K:
    def me(self):
        return self

    def count(self) -> int:
        return 0


class Countdown:
    def __init__(self):
        self.left = 2

    def __iter__(self):
        return self

    def __next__(self) -> int:
        if not self.left:
            raise StopIteration
        self.left -= 1
        return self.left


class Vec:
    def __add__(self, other):
        return Vec()

    def __neg__(self):
        return Vec()

    def __eq__(self, other):
        return True

    def __getitem__(self, index):
        return 1


class Bag:
    def __iter__(self):
        return Steps()


class Steps:
    done = False

    def __next__(self):
        if self.done:
            raise StopIteration
        self.done = True
        return 1


class Left:
    def __add__(self, other):
        if isinstance(other, Left):
            return Left()
        return NotImplemented


class Right:
    def __radd__(self, other):
        return Right()


def gen():
    yield 1


@contextlib.contextmanager
def opened_text():
    yield "s"


def make():
    return K()


def one():
    return 1


def hinted() -> str:
    return ""


for i in range(3):
    pass
for n in Countdown():
    pass
for b in Bag():
    pass
for item in [1, 2]:
    pass
for key in pairs:
    pass
for ch in text:
    pass
with opened_text() as managed:
    pass
'''

# (expression, mark) in the groups the module docstring names.
CASES = [
    # Calls of classes and of the fixture's functions.
    ("collections.OrderedDict()", "agree"),
    ("K()", "agree"),
    ("Countdown()", "agree"),
    ("object()", "agree"),
    ("dict()", "agree"),
    ("int('3')", "agree"),
    ("make()", "agree"),
    ("one()", "agree"),                 # the literal it returns is an instance once called
    ("hinted()", "defline"),
    ("K().me()", "agree"),
    ("K().count()", "defline"),
    ("Vec()[0]", "agree"),
    # Attributes and methods of literals.
    ("''.upper", "agree"),
    ("(1).real", "agree"),              # a property: its getter's declared hint
    ("'a'.upper()", "agree"),
    ("b'x'.hex()", "agree"),
    ("(1.5).is_integer()", "agree"),
    ("{1: 2}.items()", "agree"),
    ("[1].copy()", "bindings"),
    # Functions of modules and builtins.
    ("os.getcwd()", "defline"),
    ("os.getpid()", "defline"),
    ("len('ab')", "defline"),
    ("repr(x)", "defline"),
    ("isinstance(x, int)", "defline"),
    ("os.path.join('a', 'b')", "agree"),
    ("abs(-1)", "bindings"),
    ("max(1, 2)", "overloads"),
    ("collections.namedtuple('P', 'a b')", "special"),
    # Subscripts.
    ("'abc'[1:]", "agree"),
    ("text[0]", "agree"),
    ("{'a': 1}['a']", "bindings"),
    ("pairs['a']", "bindings"),
    ("[1, 2][0]", "bindings"),
    ("(1, 2)[0]", "agree"),
    ("b'ab'[0]", "agree"),
    # Loop variables.
    ("b", "agree"),
    ("n", "defline"),                   # its __next__ declares what it returns
    ("i", "bindings"),
    ("key", "bindings"),
    ("ch", "bindings"),
    ("item", "unrecorded"),
    # Operators: those of the fixture's classes through their special methods; those
    # of builtin classes through the hints of the stub's methods.
    ("Vec() + Vec()", "agree"),
    ("-Vec()", "agree"),
    ("Vec() == Vec()", "agree"),
    ("1 + 2", "defline"),
    ("x - 1", "defline"),
    ("x * 2", "defline"),
    ("x / 2", "defline"),
    ("x // 2", "defline"),
    ("x % 2", "defline"),
    ("x ** 2", "overloads"),
    ("x & 1", "defline"),
    ("x | 1", "defline"),
    ("x ^ 1", "defline"),
    ("x << 1", "defline"),
    ("x >> 1", "defline"),
    ("x == 3", "defline"),
    ("x != 3", "defline"),
    ("x < 2", "defline"),
    ("x >= 2", "defline"),
    ("(x + 1) * 2", "defline"),
    ("1.5 * 2", "defline"),
    ("-5", "defline"),
    ("-x", "defline"),
    ("+x", "defline"),
    ("~x", "defline"),
    ("not x", "agree"),
    ("1 in [1]", "agree"),
    ("1 not in [1]", "agree"),
    ("x is None", "agree"),
    ("x is not None", "agree"),
    ("'a' + 'b'", "agree"),
    ("'a' * 2", "agree"),
    ("[1] + [2]", "overloads"),
    # Left's __add__ declines a Right, whose __radd__ makes the value.
    ("Left() + Right()", "operand:Left"),
    ("1 + 2.0", "operand:int"),         # an int: the float takes no part
    ("x * 1.5", "operand:int"),
    ("1 and 2", "nothing"),
    ("0 or 'a'", "nothing"),
    ("x and not x", "nothing"),
    # type() of one argument.
    ("type(x)", "agree"),
    ("type('a')", "agree"),
    ("type(K())", "agree"),
    # Generators and context managers.
    ("gen()", "base"),
    ("opened_text()", "base"),
    ("managed", "bindings"),
]
kWaiting = ("defline", "bindings", "overloads", "special", "unrecorded")
# The name each expression that is no bare name is assigned to in the fixture.
BOUND = {expr: "v%d" % k for k, (expr, _) in enumerate(CASES) if not expr.isidentifier()}
