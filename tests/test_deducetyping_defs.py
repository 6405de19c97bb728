"""pysource.deducetyping's search for the records of a class or def in every file that
defines it (the primary file's first, then the scope's own file's, then the others),
and the classes of the values of a resolved set, over scanned sources."""
import os

import pytest

from pysource import symrec

SOURCES = {
    "m.py": (
        "class C:\n"
        "    def get(self): pass\n"
        "def f(): pass\n"
        "class Box[T]:\n"
        "    def get(self) -> T: pass\n"
        "def C2(): pass\n"
        "x = 1\n"
    ),
    "m.pyi": "class C:\n    def get(self) -> int: ...\ndef f() -> None: ...\nclass C2: ...\n",
}


def kind(letter):
    return getattr(symrec, letter)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "defs", SOURCES)


@pytest.fixture
def find(folder):
    typing = folder.fEngine._fTypingSupportImpl

    def run(file, name, letter, **kw):
        ctx = folder.fEngine.NewContext()
        try:
            found = typing._FindAllClsOrDefSingles(symrec.Scope(folder.Loc(file), name),
                                                   kind(letter), ctx, **kw)
        finally:
            ctx.Done()
        return [(os.path.basename(location_path(s.loc)), s.ibytes, s.scope_name) for s in found]
    return run


def location_path(loc):
    from zirkbase import location
    return location.PathOf(loc)


@pytest.mark.parametrize("file", ["m.py", "m.pyi"])
@pytest.mark.parametrize("name, letter, expected", [
    # The primary (source) file's record first, then the stub's, from either file.
    ("C|0|", "kClassKind", [("m.py", b":cC|0|()", ""), ("m.pyi", b":cC|0|()", "")]),
    ("f|0|", "kFunctionKind",
     [("m.py", b":df|0|()", ""), ("m.pyi", b":df|0|()->None", "")]),
    # A method stored unbound comes back as a method when a method is sought.
    ("C|0|.get|0|", "kMethodKind",
     [("m.py", b":mC|0|.get|0|(self)", "C|0|"), ("m.pyi", b":mC|0|.get|0|(self)->int", "C|0|")]),
    ("C|0|.get|0|", "kUnboundMethodKind",
     [("m.py", b":UC|0|.get|0|(self)", "C|0|"), ("m.pyi", b":UC|0|.get|0|(self)->int", "C|0|")]),
    # A specialized name is found without its subscripts and specialized again.
    ("Box|0|[int].get|0|", "kMethodKind",
     [("m.py", b":mBox|0|[int].get|0|(self)->T", "Box|0|[int]")]),
    # Another kind than the one sought, and a name nothing defines.
    ("C|0|", "kFunctionKind", []),
    ("nope|0|", "kClassKind", []),
    # The stub's class decides the name: the source's def is not looked at.
    ("C2|0|", "kFunctionKind", []),
])
def test_records_of_a_class_or_def(find, file, name, letter, expected):
    assert find(file, name, letter) == expected


@pytest.mark.parametrize("name, letter, expected", [
    ("f|0|", "kFunctionKind", [("m.py", b":df|0|()", ""), ("m.pyi", b":df|0|()->None", "")]),
    ("C|0|", "kClassKind", []),   # the class itself claims the scope
])
def test_abort_on_class(find, name, letter, expected):
    assert find("m.py", name, letter, abort_on_class=True) == expected


def test_python_form_checks_its_arguments(folder):
    typing = folder.fEngine._fTypingSupportImpl
    scope = symrec.Scope(folder.Loc("m.py"), "C|0|")
    with pytest.raises(OverflowError, match="value too large to convert to char"):
        typing._FindAllClsOrDefSingles(scope, 1000, None)
    with pytest.raises(TypeError):
        typing._FindAllClsOrDefSingles("C|0|", kind("kClassKind"), None)
    with pytest.raises(AttributeError, match="loc"):
        typing._FindAllClsOrDefSingles(None, kind("kClassKind"), None)
    with pytest.raises(TypeError):
        typing._FindAllClsOrDefSingles(scope)


@pytest.mark.parametrize("expr, classes", [
    ("C()", {("m.py", b":cC|0|"), ("m.pyi", b":cC|0|")}),
    ("x", {("builtins.pyi", b":cint|0|")}),
    ("C", set()),   # a class is no value of a class here yet
    ("f", set()),
])
@pytest.mark.parametrize("shape", [list, tuple, set, iter])
def test_type_of_resolved(folder, expr, classes, shape):
    typing = folder.fEngine._fTypingSupportImpl
    resolved = folder.Resolve("m.py", "", expr)
    got = typing.GetTypeOfResolved(shape(resolved), None)
    assert type(got) is frozenset
    assert {(os.path.basename(location_path(s.loc)), s.ibytes) for s in got} == classes


def test_type_of_resolved_refuses_what_is_no_record(folder):
    typing = folder.fEngine._fTypingSupportImpl
    with pytest.raises(TypeError, match="CSingleResolvedInfo"):
        typing.GetTypeOfResolved([1], None)
    assert typing.GetTypeOfResolved([], None, False) == frozenset()


def test_nothing_is_kept_per_search(folder):
    import leakcheck
    from pysource import deducetyping
    if not leakcheck.counts_references(deducetyping):
        pytest.skip("reference totals need the debug interpreter")
    typing = folder.fEngine._fTypingSupportImpl
    scopes = [symrec.Scope(folder.Loc(f), n) for f in ("m.py", "m.pyi")
              for n in ("C|0|", "C|0|.get|0|", "Box|0|[int].get|0|", "C2|0|")]
    resolved = folder.Resolve("m.py", "", "C()")

    def workload():
        ctx = folder.fEngine.NewContext()
        for scope in scopes:
            typing._FindAllClsOrDefSingles(scope, kind("kMethodKind"), ctx)
            typing._FindAllClsOrDefSingles(scope, kind("kFunctionKind"), ctx, True)
        typing.GetTypeOfResolved(resolved, ctx)
        ctx.Done()
        del folder.fPlanner.fCalls[:]   # the scan coordinator's record of what was asked
    # Growth that does not scale with the runs is the engine's caches filling.
    assert leakcheck.reference_growth(workload, 200) < 100
