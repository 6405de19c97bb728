"""A scanned project for the completion tests and the calls that resolve an expression
with the engine and build its completions."""
import pytest

import scannedfolder
from pysource import suggestbuilder, symrec

kFiles = {
    "m.py": '''\
import email
import star
from enum import Enum
from typing import ClassVar, NamedTuple


class Base:
    b = 1

    def bm(self):
        pass


class FooError(Exception):
    pass


class C(Base):
    x = 1
    __p = 2
    cv: ClassVar[int]
    ann: int

    def __init__(self, v):
        self.v = v
        self.__q = v

    def meth(self, a, b=2, *args, k=1, **kw):
        def inner():
            pass
        return a

    @property
    def prop(self):
        return 1


class D:
    __d = 1


def func(p, q, /, r, *s, t, **u):
    pass


def plain(self, x):
    pass


def h():
    return undefined_name


c = C(1)
n = 1
lst = list()
ke = KeyError()
st = str()
fe = FooError()
__mod_private = 1

class P(NamedTuple):
    px: int
    py: str


pt = P(1, "a")


class Color(Enum):
    RED = 1
    GREEN = 2
''',
    "star.py": "from os.path import *\nlocal_one = 1\n",
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "suggest", kFiles)


def resolve(folder, expr, scope_name="", relpath="m.py"):
    return folder.Resolve(relpath, scope_name, expr)


def complete(folder, expr, scope_name="", relpath="m.py", sides=False, **options):
    """The completion dictionary of `expr` resolved in a scope of a file; with `sides`,
    also the three side dictionaries (fully scoped, resolved, incomplete)."""
    dicts = {"fully_scoped_dict": {}, "resolved_dict": {}, "incomplete_dict": {}} if sides else {}
    b = suggestbuilder.CSuggestBuilder(folder.fEngine, **dicts, **options)
    try:
        ctx = folder.fEngine.NewContext()
        try:
            b.Build(resolve(folder, expr, scope_name, relpath), ctx)
        finally:
            ctx.Done()
        result = b.GetCompletionsDict()
    finally:
        b.destroy()
    return (result, *dicts.values()) if sides else result


def visible_at(folder, position, relpath="m.py"):
    """The completion position inside the scope `position` ("C|0|.meth|0|"; "" for the
    module level): the scope around it and its own last part."""
    parent, _, leaf = position.rpartition(".")
    return symrec.FullyScopedName(folder.Loc(relpath), parent, leaf)
