"""pysource.deducetyping's search for the records of a class or def in every file that
defines it (the primary file's first, then the scope's own file's, then the others),
and the classes of the values of a resolved set, over scanned sources."""
import os

import pytest

from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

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
    "n.py": "from m import C\n",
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
    # The stub's class decides the name: the source's def is no function, and is
    # found as the class the stub makes of it.
    ("C2|0|", "kFunctionKind", []),
    ("C2|0|", "kClassKind", [("m.py", b":cC2|0|", ""), ("m.pyi", b":cC2|0|()", "")]),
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


@pytest.mark.parametrize("expr, semantics, classes", [
    # The resolution keeps the source's class alone: the stub's is its redundant copy.
    ("C()", True, {("m.py", b":cC|0|")}),
    ("x", False, {("builtins.pyi", b":cint|0|")}),
    ("x", True, {("typing.pyi", b":cLiteral[1]")}),
    ("C", False, {("builtins.pyi", b":ctype")}),
    ("f", True, set()),
])
@pytest.mark.parametrize("shape", [list, tuple, set, iter])
def test_type_of_resolved(folder, expr, semantics, classes, shape):
    typing = folder.fEngine._fTypingSupportImpl
    resolved = folder.Resolve("m.py", "", expr)
    got = typing.GetTypeOfResolved(shape(resolved), None, semantics)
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
        folder.fPlanner.fCalls.clear()   # the scan coordinator's record of what was asked
    # Growth that does not scale with the runs is the engine's caches filling.
    assert leakcheck.reference_growth(workload, 200) < 100


def test_records_only_in_other_files_are_dropped(find):
    # n.py imports C: every record the lookup gives lies in m.py or its stub.
    assert find("n.py", "C|0|", "kClassKind") == []


def test_a_special_form_is_its_pseudo_class(folder):
    typing = folder.fEngine._fTypingSupportImpl
    scope = symrec.Scope(folder.fMgr.fLocCache.GetTypingLoc(), "Optional|0|")
    ctx = folder.fEngine.NewContext()
    try:
        alone = typing._FindAllClsOrDefSingles(scope, kind("kClassKind"), ctx)
        expected = typing.GetSingleForSpecialFormName("Optional|0|", False, ctx)
        assert typing._FindAllClsOrDefSingles(scope, kind("kFunctionKind"), ctx, True) == []
    finally:
        ctx.Done()
    assert alone == [expected]


# ---------------------------------------------------------------------------
# Placeholder variables of the typing stub.

STUB_TREE = {
    "stubs/builtins.pyi": "class object: ...\nclass int: ...\n",
    "stubs/typing.pyi": "x = object()\nclass K:\n    w = object()\n",
    "lib/typing.py": "x = object()\n",
    "src/m.py": "import typing\n",
}


@pytest.fixture(scope="module")
def stub_folder(tmp_path_factory):
    import scannedfolder
    root = tmp_path_factory.mktemp("placeholders")
    scannedfolder.WriteTree(str(root), STUB_TREE)
    (root / "work").mkdir()
    made = scannedfolder.CScannedFolder([str(root / "src")], str(root / "work"),
                                        stubs=str(root / "stubs"), stdlib_dir=str(root / "lib"))
    yield made
    made.Destroy()


@pytest.fixture
def dummy(stub_folder):
    typing = stub_folder.fEngine._fTypingSupportImpl
    memo = stub_folder.fMgr.fLocCache

    def run(where, scope_name, compound):
        loc = {"stub": memo.GetTypingPyiLoc(), "module": memo.GetTypingLoc(),
               "other": stub_folder.Loc("m.py")}[where]
        ctx = stub_folder.fEngine.NewContext()
        try:
            term = symrec.FullyScopedName(loc, scope_name, "x", False)
            return typing.IsTypingPyiDummyVariable(term, compound, ctx)
        finally:
            ctx.Done()
    return run


def test_the_stub_is_no_typing_module_itself(stub_folder):
    memo = stub_folder.fMgr.fLocCache
    assert memo.GetTypingPyiLoc() != memo.GetTypingLoc()
    assert memo.IsTypingLoc(memo.GetTypingPyiLoc())


@pytest.mark.parametrize("where, scope_name, compound, expected", [
    ("stub", "", b"object()", True),
    ("stub", "", b"", True),
    ("stub", "", b"object();" + symrec.kGetPrefix + b"a;" + symrec.kSetPrefix + b"b", True),
    ("stub", "", b"object();object()", True),
    ("stub", "", b"object();1", False),
    ("stub", "", b"object( )", False),
    ("stub", "K|0|", b"object()", False),     # nested
    ("module", "", b"object()", False),       # the typing module's own names
    ("other", "", b"object()", False),
])
def test_typing_pyi_dummy_variable(dummy, where, scope_name, compound, expected):
    assert dummy(where, scope_name, compound) is expected


def test_dummy_variable_hands_the_iterator_back_when_the_walk_fails(stub_folder, dummy):
    import _deduceiter_probe as probe
    from pysource import deduceiterators as di
    mine = di.InfoBytesIter(b"", None, None, None)
    probe.ib_slot("Done", mine)                # the next one handed out
    with pytest.raises(ValueError):
        dummy("stub", "", b"object();:u")       # a location cut short
    assert mine._fCompoundInfoBytes is None
    again = di.InfoBytesIter(b"", None, None, None)
    assert again is mine
    probe.ib_slot("Done", again)
    mine = di.InfoBytesIter(b"", None, None, None)
    probe.ib_slot("Done", mine)
    assert dummy("stub", "", b"1;object()") is False     # an early answer hands it back too
    assert di.InfoBytesIter(b"", None, None, None) is mine
    probe.ib_slot("Done", mine)


def test_dummy_variable_checks_its_arguments(stub_folder):
    typing = stub_folder.fEngine._fTypingSupportImpl
    with pytest.raises(AttributeError, match="loc"):
        typing.IsTypingPyiDummyVariable(None, b"", None)
    with pytest.raises(TypeError, match="incorrect type"):
        typing.IsTypingPyiDummyVariable("x", b"", None)

