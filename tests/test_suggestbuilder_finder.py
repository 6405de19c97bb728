"""The single-scope name finder over the records of a scanned folder: the names a scope
defines, uses and imports from __future__, the per-kind table and its lookups, and
the errors of bad records and arguments."""
import gc
import weakref

import pytest

import leakcheck
import scannedfolder
from pysource import suggestbuilder, symrec

kFiles = {
    "f.py": '''\
from __future__ import annotations, division
import os
from sys import path as p
x = 1
print(only_read)


def g(a, *rest):
    global x
    return a + x


class K:
    z: int = 2

    def __init__(self):
        self.w = os
''',
    "mut.py": "a = 1\nb = 2\nc = 3\n",
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "finder", kFiles)


def record(folder, scope_name, relpath="f.py"):
    loc = folder.Loc(relpath)
    (rec,) = folder.fCache.GetMultipleScopeRecs(loc, [symrec.Scope(loc, scope_name)])
    assert rec is not None
    return rec


@pytest.fixture
def finder(folder):
    made = []

    def make():
        made.append(suggestbuilder.CSingleScopeNameFinder(folder.fEngine))
        return made[-1]
    yield make
    for f in made:
        f.destroy()


def found(finder, folder, scope_name, inst_names=False, relpath="f.py"):
    f = finder()
    f.Find(record(folder, scope_name, relpath), inst_names, None)
    return f


kDunders = {"__builtins__", "__doc__", "__file__", "__name__", "__package__"}


@pytest.mark.parametrize("scope_name, inst_names, used, defined", [
    # Module level: get-only names are used, never defined; future names are both.
    ("", False, {"annotations", "division", "print", "only_read"},
     {"annotations", "division", "os", "p", "x", "g", "K"}),
    ("g|0|", False, {"a", "x"}, {"a", "rest"}),
    ("K|0|", False, {"int"}, {"z", "__init__"}),
    # The instance's names come from the instance scope's dictionary.
    ("K|0|:", True, set(), {"w", "__class__"}),
])
def test_names_of_a_scope(folder, finder, scope_name, inst_names, used, defined):
    f = found(finder, folder, scope_name, inst_names)
    assert f.fNamesUsed == used
    # The module's own attributes are defined or not as the builtins stub decides.
    assert f.fDefinedNames - kDunders == defined
    assert "return" not in f.fNamesUsed | f.fDefinedNames


def test_future_names_and_the_per_kind_table(folder, finder):
    f = found(finder, folder, "")
    assert f.fFromFutureNames == {"annotations", "division"}
    assert f.fFromFutureNames <= f.fNamesUsed
    from_imports = f.GetNamesForKind(symrec.kFromImportKind)
    assert {"annotations", "division", "p"} <= from_imports
    assert f.GetNamesForKind(symrec.kImportKind) == {"os"}
    for kind in (symrec.kSetKind, symrec.kSetTypeHintKind, symrec.kGetKind):
        assert f.GetNamesForKind(kind) is None
    # The table is the finder's own list: a set is handed out, never a copy.
    assert f._fNamesForKind[symrec.kFromImportKind] is from_imports
    assert f.GetNamesForKind(symrec.kFunctionKind) == {"g"}


def test_finds_accumulate(folder, finder):
    f = finder()
    f.Find(record(folder, "g|0|"), False, None)
    f.Find(record(folder, "K|0|"), False, None)
    f.Find(record(folder, "K|0|:"), True, None)
    assert f.fDefinedNames == {"a", "rest", "z", "__init__", "w", "__class__"}


def test_instance_record_without_its_instance_names(folder, finder):
    # The class's dictionary of the instance record, walked in the class's scope.
    f = found(finder, folder, "K|0|:", inst_names=False)
    assert f.fDefinedNames >= {"z", "__init__"}


def test_skipped_names(folder, finder):
    f = finder()
    f._fNamesToSkip.update({"os", "x"})
    f.Find(record(folder, ""), False, None)
    assert not {"os", "x"} & (f.fNamesUsed | f.fDefinedNames)
    assert "p" in f.fDefinedNames


def test_a_scope_without_instance_names_adds_nothing(folder, finder):
    f = found(finder, folder, "g|0|", inst_names=True)
    assert (f.fNamesUsed, f.fDefinedNames, f.fFromFutureNames) == (set(), set(), set())
    assert f._fNamesForKind == [None] * 256


def test_name_with_a_none_info_is_passed_over(folder, finder):
    rec = record(folder, "", "mut.py")
    f = finder()
    rec.type_equivs["ghost"] = None
    try:
        f.Find(rec, False, None)
    finally:
        del rec.type_equivs["ghost"]
    assert f.fDefinedNames >= {"a", "b", "c"} and "ghost" not in f.fDefinedNames


class GrowingName(str):
    """A name that adds a key to the dictionary being walked when the finder hashes it
    (looking it up among the names to skip)."""
    target = None

    def __hash__(self):
        if GrowingName.target is not None:
            d, GrowingName.target = GrowingName.target, None
            d["added"] = b""
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_dictionary_changed_during_the_walk(folder, finder):
    rec = record(folder, "", "mut.py")
    name = GrowingName("grows")
    rec.type_equivs[name] = rec.type_equivs["a"]
    f = finder()
    f._fNamesToSkip.add(name)
    try:
        GrowingName.target = rec.type_equivs
        with pytest.raises(RuntimeError, match="changed size"):
            f.Find(rec, False, None)
    finally:
        GrowingName.target = None
        rec.type_equivs.pop(name, None)
        rec.type_equivs.pop("added", None)


def future_bytes(text):
    return symrec.kFromImportPrefix + text


@pytest.mark.parametrize("ibytes, answer", [
    (future_bytes(b"__future__ annotations"), True),
    (future_bytes(b"__future__ "), True),
    (future_bytes(b"__future__"), False),
    (future_bytes(b"__future__x annotations"), False),
    (future_bytes(b"os path"), False),
    (symrec.kImportPrefix + b"__future__ annotations", False),
    (b"", False),
    (symrec.kFromImportPrefix, False),
    # Anything else answers as its own startswith does.
    (bytearray(future_bytes(b"__future__ x")), True),
])
def test_from_future_import_test(finder, ibytes, answer):
    assert finder()._IsFromFutureImportName(ibytes) is answer


@pytest.mark.parametrize("kind, answer", [
    (256, None),
    (10**30, None),
    (-1, None),
    (-256, None),
])
def test_kind_lookup_edges(finder, kind, answer):
    assert finder().GetNamesForKind(kind) is answer


@pytest.mark.parametrize("kind, error", [
    (-257, IndexError),
    ("a", TypeError),
    (1.0, TypeError),
    (None, TypeError),
])
def test_kind_lookup_errors(finder, kind, error):
    with pytest.raises(error):
        finder().GetNamesForKind(kind)


def test_negative_kinds_count_from_the_end(folder, finder):
    f = found(finder, folder, "")
    k = symrec.kImportKind
    assert f.GetNamesForKind(k - 256) is f.GetNamesForKind(k)


def test_lookups_of_several_kinds(folder, finder):
    f = found(finder, folder, "")
    imp, frm = symrec.kImportKind, symrec.kFromImportKind
    own_imp, own_frm = set(f.GetNamesForKind(imp)), set(f.GetNamesForKind(frm))
    set_kind = symrec.kSetKind
    # One contributing kind: that kind's own set, however many kinds are asked.
    assert f.GetNamesForKinds(imp) is f.GetNamesForKind(imp)
    assert f.GetNamesForKinds(set_kind, imp, set_kind) is f.GetNamesForKind(imp)
    both = f.GetNamesForKinds(imp, set_kind, frm, symrec.kFunctionKind)
    assert both == own_imp | own_frm | {"g"}
    assert (f.GetNamesForKind(imp), f.GetNamesForKind(frm)) == (own_imp, own_frm)
    assert f.GetNamesForKinds(set_kind, 300) is None
    with pytest.raises(TypeError):
        f.GetNamesForKinds()


def test_the_table_grows_to_a_kind_beyond_it(folder, finder):
    f = finder()
    del f._fNamesForKind[10:]
    f.Find(record(folder, ""), False, None)
    k = symrec.kImportKind
    assert len(f._fNamesForKind) > k and f._fNamesForKind[-1] is not None
    assert f.GetNamesForKind(k) == {"os"}
    assert all(s is None or isinstance(s, set) for s in f._fNamesForKind)


@pytest.mark.parametrize("call, error, words", [
    (lambda f, r: f.Find(None, False, None), AttributeError, "'type_equivs'"),
    (lambda f, r: f.Find(None, True, None), AttributeError, "'inst_type_equivs'"),
    (lambda f, r: f.Find(1, False, None), TypeError, "CScopeRec"),
    (lambda f, r: f.Find(r, False, 1), TypeError, "CInferContext"),
    (lambda f, r: f.Find(r, False), TypeError, None),
    (lambda f, r: f._MaybeAddSingleName(None, "a", b"", "", None), AttributeError, "'key'"),
    (lambda f, r: f._MaybeAddSingleName(r, "a", b"", "", 1), TypeError, None),
    (lambda f, r: f._MaybeAddSingleName(r, 1, b"", "", None), TypeError, "str"),
    (lambda f, r: f._IsFromFutureImportName(None), AttributeError, "'startswith'"),
    (lambda f, r: f._IsFromFutureImportName("text"), TypeError, None),
])
def test_errors(folder, finder, call, error, words):
    with pytest.raises(error, match=words):
        call(finder(), record(folder, "g|0|"))


def test_a_direct_single_name(folder, finder):
    f = finder()
    rec = record(folder, "g|0|")
    f._MaybeAddSingleName(rec, "a", rec.type_equivs["a"], "g|0|", None)
    assert f.fDefinedNames == {"a"} and f.fNamesUsed == {"a"}


class Holder:
    pass


def test_cycles_through_the_sets_are_collected(folder):
    f = suggestbuilder.CSingleScopeNameFinder(folder.fEngine)
    h = Holder()
    h.finder = f
    f._fNamesToSkip.add(h)
    f._fNamesForKind.append([h])
    gone = weakref.ref(h)
    del f, h
    gc.collect()
    assert gone() is None


def test_finds_leak_nothing(folder):
    rec = record(folder, "")
    engine = folder.fEngine

    def workload():
        f = suggestbuilder.CSingleScopeNameFinder(engine)
        f.Find(rec, False, None)
        f.Find(rec, True, None)
        f.GetNamesForKinds(symrec.kImportKind, symrec.kFromImportKind)
        f.destroy()
    if leakcheck.counts_references(suggestbuilder):
        assert leakcheck.reference_growth(workload, 20) < 100
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
