"""The scope iterator the builder starts for one resolved record: which scope stands
for each kind of record, at which location, and with which of the builder's options."""
import pytest

from pysource import suggestbuilder, symrec
from suggestbuilder_support import project, resolve  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


class Record:
    """A resolved record's Python-visible face: any object with these attributes
    serves."""

    def __init__(self, loc, kind="!", defined=None, module=False, literal=None,
                 instance=None, hint=None):
        self.loc, self.kind, self.ibytes = loc, ord(kind), literal
        self._defined, self._module, self._instance, self._hint = defined, module, instance, hint

    def IsModule(self):
        return self._module

    def GetDefinedScopeName(self):
        return self._defined

    def IsLiteral(self):
        return self.ibytes is not None

    def IsInstance(self, include_literals=True):
        assert include_literals is False
        return self._instance is not None

    def GetClassNameOfInstance(self):
        return self._instance

    def IsTypeHint(self):
        return self._hint is not None

    def GetTypeHintBytes(self):
        return self._hint


@pytest.fixture
def leaf_of(project):
    """The leaf scope (location, name) the builder's iterator starts at for a record, or
    None for no iterator."""
    made = []

    def leaf(record, **options):
        b = suggestbuilder.CSuggestBuilder(project.fEngine, **options)
        made.append(b)
        it = b._GetScopeIter(record, None)
        if it is None:
            return None
        try:
            return it.fLeafScope.loc, it.fLeafScope.name
        finally:
            it.Done()
    yield leaf
    for b in made:
        b.destroy()


def builtins_loc(project):
    return project.fEngine._fLocCache.GetBuiltinLoc()


@pytest.mark.parametrize("fields, leaf", [
    ({"module": True, "kind": "c", "defined": "C|0|"}, ""),
    ({"kind": "c", "defined": "C|0|"}, "C|0|"),
    ({"kind": "d", "defined": "func|0|"}, "func|0|"),
    ({"kind": "m", "defined": "C|0|.meth|0|"}, "C|0|.meth|0|"),
    ({"kind": "U", "defined": "C|0|.meth|0|"}, "C|0|.meth|0|"),
    ({"kind": "c", "defined": None}, None),
    ({"instance": "C|0|"}, "C|0|:"),
    ({"hint": b"C"}, "C|0|:"),
    # A hint that is no single name has no scope of its own.
    ({"hint": b"List[int]"}, None),
    # A plain equivalent, an import: nothing to complete from.
    ({"kind": "!"}, None),
    ({"kind": "I"}, None),
])
def test_leaf_scope_at_the_records_location(project, leaf_of, fields, leaf):
    loc = project.Loc("m.py")
    got = leaf_of(Record(loc, **fields))
    assert got == (None if leaf is None else (loc, leaf))


def test_def_line_record_starts_at_its_pseudo_scope(project, leaf_of):
    loc = project.Loc("m.py")
    kind = chr(symrec.kDefLineScopeKind)
    loc_got, name = leaf_of(Record(loc, kind, "func|0|"))
    assert loc_got == loc and name.startswith("<def-line-") and "func" in name
    assert leaf_of(Record(loc, kind, None)) is None


def test_literal_ignores_its_location(project, leaf_of):
    loc, name = leaf_of(Record(project.Loc("m.py"), literal=b":tint|0|: 1"))
    assert loc == builtins_loc(project) and name.startswith("int|0|")


@pytest.mark.parametrize("fields, error", [
    ({"kind": chr(68), "defined": 1}, TypeError),
    ({"literal": "not bytes"}, TypeError),
])
def test_bad_records(project, leaf_of, fields, error):
    if "defined" in fields:
        fields = dict(fields, kind=chr(symrec.kDefLineScopeKind))
    with pytest.raises(error):
        leaf_of(Record(project.Loc("m.py"), **fields))


@pytest.mark.parametrize("expr, options, visited, not_visited", [
    # Attributes: the class, its bases and the class's own implicit base.
    ("C", {}, ["C|0|", "Base|0|", "object|0|"], []),
    ("c", {}, ["C|0|:", "Base|0|:"], ["C|0|"]),
    # Attributes never reach the builtins module through name lookup.
    ("c", {"include_builtins": True}, ["C|0|:"], [""]),
    # Keyword mode: the def's own scope alone.
    ("func", {"invocation_keyword_args_only": True}, ["func|0|"], ["", "FunctionType|0|:"]),
])
def test_scopes_visited(project, expr, options, visited, not_visited):
    b = suggestbuilder.CSuggestBuilder(project.fEngine, **options)
    try:
        (single,) = resolve(project, expr)
        it = b._GetScopeIter(single, None)
        try:
            names = [rec.key.for_scope.name for rec in it if rec is not None]
        finally:
            it.Done()
    finally:
        b.destroy()
    assert [n for n in names if n in visited] == visited and not set(not_visited) & set(names)


def test_argument_errors(project):
    b = suggestbuilder.CSuggestBuilder(project.fEngine)
    try:
        with pytest.raises(TypeError):
            b._GetScopeIter(None)
        with pytest.raises(TypeError):
            b._GetScopeIter(None, None, other=1)
        with pytest.raises(AttributeError):
            b._GetScopeIter(object(), None)
    finally:
        b.destroy()
