"""Scope facts records: copying, merging, comparison and the star-import name filter."""
import gc
import random
import sys
import weakref

import pytest

from pysource import scoperec, symrec
from zirkbase import location

CScopeRecKey = scoperec.CScopeRecKey
CScopeRec = scoperec.CScopeRec
LOC = location.CreateFromUrl("file:///o.py")
OTHER_LOC = location.CreateFromUrl("file:///lib/other%20file.py")
MOD = symrec.GlobalScope(LOC)
CLS = symrec.Scope(LOC, "C")
METH = symrec.Scope(LOC, "C.f")
OTHER = symrec.Scope(OTHER_LOC, "D.g")


def record(scope=CLS, scan=":x", scanned=None, equivs=None, incomplete=False, **fields):
    r = CScopeRec(CScopeRecKey(scope, scan, scope if scanned is None else scanned), b"", 2.0,
                  incomplete)
    if equivs is not None:
        r.type_equivs = equivs
    for name, value in fields.items():
        setattr(r, name, value)
    return r


def scope_part(scope, entry):
    return symrec.PrefixWithLocationAndScope(entry, None, scope.name)


def location_part(loc):
    return symrec.kSpecificUrlPrefix + symrec.EncodeUrl(loc.fUrl) + b" "


# ---------------------------------------------------------------------------
# Merge: the three cases of the type-equivalence merge


def test_same_scope_joins_sorted_entries():
    target = record(equivs={"n": b"a;c", "keep": b"k"})
    target.Merge(record(scan=":y", equivs={"n": b"c;d", "new": b"z"}))
    assert target.type_equivs == {"n": b"a;c;d", "keep": b"k", "new": b"z"}
    assert list(target.type_equivs) == ["n", "keep", "new"]


@pytest.mark.parametrize("source, scope, expected", [
    # Another scope of the same file: the scope part goes in front.
    (b"x", METH, lambda: scope_part(METH, b"x")),
    (b":n3", METH, lambda: scope_part(METH, b":n3")),
    (b":sD y", METH, lambda: b":sD y"),
    (b":u///a.py :sD y", METH, lambda: b":u///a.py :sD y"),
    # Another file: the location part too, also in front of a scope part.
    (b"x", OTHER, lambda: location_part(OTHER_LOC) + scope_part(OTHER, b"x")),
    (b":sD y", OTHER, lambda: location_part(OTHER_LOC) + scope_part(OTHER, b":sD y")),
    (b":u///a.py :sD y", OTHER, lambda: b":u///a.py :sD y"),
])
def test_entries_from_elsewhere_are_rewritten(source, scope, expected):
    target = record(scope=CLS)
    target.Merge(record(scope=scope, equivs={"n": source}))
    assert target.type_equivs == {"n": expected()}


def test_entries_from_elsewhere_are_sorted_and_unique():
    target = record(equivs={"n": b"z;a;z"})
    target.Merge(record(scope=METH, equivs={"n": b"x;x"}))
    expected = sorted({b"z", b"a", scope_part(METH, b"x")})
    assert target.type_equivs == {"n": b";".join(expected)}


def rewritten(scope, entry):
    kind = symrec.GetInfoBytesKind(entry)
    if kind == symrec.kSpecificUrlKind:
        return entry
    if scope.loc == LOC:
        return entry if kind == symrec.kSpecificScopeKind else scope_part(scope, entry)
    return location_part(scope.loc) + scope_part(scope, entry)


@pytest.mark.parametrize("old, source", [
    # Entries that are prefixes of one another, and bytes past ASCII, order as bytes do.
    (b"ab;a;abc", b"a;ab"),
    (b"\xff;a", b"\x80;\x7f"),
    # Empty entries, and a value that is one entry, with or without brackets.
    (b"a;;b", b";x"),
    (b"", b""),
    (None, b"f(a)"),
    (b"'q'", b"'q'"),
    # Every entry already there: the union is the old entries, sorted.
    (b"z;y", b"z"),
    (b":u///a.py :sD y;b", b":u///a.py :sD y"),
    # A last part left empty is no entry, with or without brackets in the value.
    (b"a;", b"x;"),
    (b"f(a);", b"g(b;c);"),
    (None, b";"),
    # A quote left open hides the separators after it.
    (b"a'b;c", b"x'y;z"),
    (b"k", b"p;'q;r"),
    # Kinds: a lone colon, a scope part of its own (also inside brackets), kinds that
    # take no scope part.
    (b":", b":;:s"),
    (None, b":sD y;:sC.f x;f(:sD y)"),
    (b":b x", b":b x;:T y;:t;:Bz"),
])
@pytest.mark.parametrize("scope", [METH, OTHER])
def test_entries_from_elsewhere_match_a_sorted_set(old, source, scope):
    target = record(equivs={} if old is None else {"n": old})
    target.Merge(record(scope=scope, equivs={"n": source}))
    expected = set() if old is None else set(symrec.NonNestedSplit(old, b";"))
    expected |= {rewritten(scope, e) for e in symrec.NonNestedSplit(source, b";")}
    assert target.type_equivs == {"n": b";".join(sorted(expected))}


def test_zero_bytes_in_entries_from_elsewhere(fresh):
    # With checks on, a zero byte is refused in an entry that takes a prefix and in a
    # value whose split nests (a bracket after the zero byte); a plain split and an
    # entry kept as it is take it.  Without checks, each merge is the sorted set.
    code = (
        "from pysource import scoperec, symrec\nfrom zirkbase import location\n"
        "loc = location.CreateFromUrl('file:///a.py')\n"
        "c, f = symrec.Scope(loc, 'C'), symrec.Scope(loc, 'C.f')\n"
        "def rec(scope, value):\n"
        "    r = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, ':x', scope), b'', 2.0, False)\n"
        "    r.type_equivs = {} if value is None else {'n': value}\n"
        "    return r\n"
        "for old, new in [(None, b'x\\0y'), (None, b'x\\0f(y;z);w'),\n"
        "                 (b'a\\0f(b;c);d', b'x'), (b'a\\0b;c', b':u///b.py x;:sD y')]:\n"
        "    target = rec(c, old)\n"
        "    try:\n"
        "        target.Merge(rec(f, new))\n"
        "    except AssertionError:\n"
        "        print('AssertionError')\n"
        "        continue\n"
        "    kept = set() if old is None else set(symrec.NonNestedSplit(old, b';'))\n"
        "    kept |= {e if e[:2] in (b':u', b':s')\n"
        "             else symrec.PrefixWithLocationAndScope(e, None, f.name)\n"
        "             for e in symrec.NonNestedSplit(new, b';')}\n"
        "    print(target.type_equivs['n'] == b';'.join(sorted(kept)))\n")
    assert fresh(code).stdout.split() == ["AssertionError"] * 3 + ["True"]
    assert fresh(code, "-O").stdout.split() == ["True"] * 4


def test_entries_split_outside_brackets_and_strings():
    target = record()
    target.Merge(record(scope=METH, equivs={"n": b"f(a;b);'c;d'"}))
    assert set(symrec.NonNestedSplit(target.type_equivs["n"], b";")) == {
        scope_part(METH, b"f(a;b)"), scope_part(METH, b"'c;d'")}


def test_same_scope_merges_match_a_sorted_set():
    rng = random.Random(23)
    alphabet = [b"a", b"b", b":n1", b":n2", b"C.x", b"C", b":cC", b"zz", b"a.b"]
    for _ in range(300):
        target = record()
        expected = {}
        for _ in range(rng.randrange(1, 5)):
            source = {}
            for name in rng.sample(["p", "q", "r", "s"], rng.randrange(1, 4)):
                entries = sorted(set(rng.sample(alphabet, rng.randrange(1, 4))))
                source[name] = b";".join(entries)
                expected.setdefault(name, set()).update(entries)
            target.Merge(record(scan=":y", equivs=source))
        assert target.type_equivs == {n: b";".join(sorted(v)) for n, v in expected.items()}


def test_merge_fields_and_domains():
    target = record(equivs={"a": b"1"}, _domains={"a": b"arg"})
    source = record(equivs={"b": b"2"}, _domains={"a": b"arg;kw", "b": b"x"},
                    inst_type_equivs={"i": b"3"}, _inst_domains={"i": b"d"})
    target.Merge(source)
    assert target.type_equivs == {"a": b"1", "b": b"2"}
    assert target._domains == {"a": b"arg;kw", "b": b"x"}
    assert target.inst_type_equivs == {"i": b"3"} and target._inst_domains == {"i": b"d"}
    assert target.inst_type_equivs is not source.inst_type_equivs
    assert target._inst_domains is not source._inst_domains


def test_instance_only_merge():
    target = record(equivs={"a": b"1"})
    target.Merge(record(equivs={"b": b"2"}, _domains={"b": b"x"}, inst_type_equivs={"i": b"3"}),
                 True)
    assert target.type_equivs == {"a": b"1"} and target._domains is None
    assert target.inst_type_equivs == {"i": b"3"}


@pytest.mark.parametrize("target_flags, source_flags, expected", [
    ((False, False), (True, False), (True, False)),
    ((True, False), (False, False), (True, False)),
    ((False, True), (False, False), (False, False)),
    ((False, False), (False, True), (False, False)),
    ((False, True), (False, True), (False, True)),
])
def test_merge_flags(target_flags, source_flags, expected):
    target = record(incomplete=target_flags[0], does_not_exist=target_flags[1])
    source = record(incomplete=source_flags[0], does_not_exist=source_flags[1])
    target.Merge(source)
    assert (target.incomplete, target.does_not_exist) == expected


def test_merge_into_itself_changes_nothing():
    r = record(equivs={"a": b"x;y"}, _domains={"a": b"d"}, inst_type_equivs={"i": b"z"},
               _inst_domains={})
    r.Merge(r)
    assert r.type_equivs == {"a": b"x;y"} and r._domains == {"a": b"d"}
    assert r.inst_type_equivs == {"i": b"z"}


@pytest.mark.parametrize("target_fields, source_fields, exc, message", [
    ({}, None, AttributeError, "'incomplete'"),
    ({"type_equivs": None}, {"type_equivs": {"a": b"x"}}, AttributeError, "'get'"),
    ({}, {"type_equivs": None}, AttributeError, "'items'"),
    ({}, {"type_equivs": {"a": b"x", "b": "text", "c": b"y"}}, TypeError,
     "^Expected bytes, got str$"),
    ({"type_equivs": {"a": b"q"}}, {"type_equivs": {"a": None}}, TypeError, "has no len"),
])
def test_merge_failures(target_fields, source_fields, exc, message):
    target = record(**target_fields)
    source = None if source_fields is None else record(scan=":y", **source_fields)
    with pytest.raises(exc, match=message):
        target.Merge(source)


def test_failed_merge_keeps_what_it_merged():
    target = record()
    with pytest.raises(TypeError):
        target.Merge(record(scan=":y", equivs={"a": b"x", "b": 5, "c": b"y"}))
    assert target.type_equivs == {"a": b"x"}


def test_merge_argument_types():
    with pytest.raises(TypeError, match="Argument 'to_merge' has incorrect type"):
        record().Merge(5)
    record().Merge(record(), False, False)  # add_to_merge_list has no effect


def test_merge_needs_keys_with_scopes():
    keyless = CScopeRec.__new__(CScopeRec)
    with pytest.raises(AttributeError, match="'for_scope'"):
        keyless.Merge(record())


# ---------------------------------------------------------------------------
# Copy


def test_copy_with_merged_key():
    r = record(equivs={"a": b"1"}, _domains={"a": b"d"}, specialized_cls_name="C[int]",
               scopes_seen={CLS}, resolved_imports=frozenset({1}))
    r.MergeScopesSeen([CLS], True)
    c = r.Copy(keep_key=False)
    assert c.key == CScopeRecKey(CLS, None, None) and c.key.for_scope is CLS
    assert c.type_equivs == r.type_equivs and c.type_equivs is not r.type_equivs
    assert c._domains == {"a": b"d"} and c.specialized_cls_name == "C[int]"
    assert c.merged_keys is r.merged_keys
    assert (c.scopes_seen, c.depends_transient, c.resolved_imports, c._serialized_data) == \
        (None, False, None, None)
    assert (c.disk_mtime, c.incomplete, c.scope_ibytes) == (r.disk_mtime, r.incomplete,
                                                           r.scope_ibytes)


def test_copy_keeps_its_key_and_views_star_imports():
    names = {"a"}
    r = record(equivs={"a": b"1"})
    c = r.Copy(False, True, 1, names)
    assert c.key is r.key and c.from_import_star is True and c.import_all_set is names


def test_instance_only_copy():
    r = record(equivs={"a": b"1"}, _domains={"a": b"d"}, inst_type_equivs={"i": b"2"},
               _inst_domains={"i": b"e"})
    c = r.Copy(inst_only=True)
    assert c.type_equivs == {} and c._domains is None
    assert c.inst_type_equivs == {"i": b"2"} and c._inst_domains == {"i": b"e"}


def test_copy_specialized_name_given_or_not():
    r = record(specialized_cls_name="C[int]")
    assert r.Copy().specialized_cls_name == "C[int]"
    assert r.Copy(specialized_scope_name=None).specialized_cls_name is None
    assert r.Copy(specialized_scope_name="C[str]").specialized_cls_name == "C[str]"


@pytest.mark.parametrize("kw, message", [
    ({"specialized_scope_name": b"C"}, "^Expected str, got bytes$"),
    ({"import_all_set": frozenset()}, "^Expected set, got frozenset$"),
])
def test_copy_argument_types(kw, message):
    with pytest.raises(TypeError, match=message):
        record().Copy(**kw)


def test_copy_of_merged_records_has_their_keys():
    a, b = record(scan=":a"), record(scan=":b")
    merged = scoperec.MergeScopeRecSeq(a.Copy(keep_key=False), [b], [])
    assert merged.Copy().merged_keys is merged.merged_keys


# ---------------------------------------------------------------------------
# Dependency facts


def test_merge_scopes_seen():
    r = record()
    r.MergeScopesSeen([CLS])
    assert r.scopes_seen == {CLS} and r.depends_transient is False
    r.MergeScopesSeen((METH,), transient=True)
    r.MergeScopesSeen([], False)
    assert r.scopes_seen == {CLS, METH} and r.depends_transient is True


def test_merge_resolved_imports():
    r = record()
    r.MergeResolvedImports(None)
    assert r.resolved_imports is None
    r.MergeResolvedImports([])
    assert r.resolved_imports == frozenset() and type(r.resolved_imports) is frozenset
    imports = frozenset({(LOC, "os", None)})
    fresh = record()
    fresh.MergeResolvedImports(imports)
    assert fresh.resolved_imports is imports
    fresh.MergeResolvedImports([(LOC, "sys", None)])
    assert fresh.resolved_imports == {(LOC, "os", None), (LOC, "sys", None)}
    assert type(fresh.resolved_imports) is frozenset and imports == {(LOC, "os", None)}


def test_finished_building_changes_nothing():
    r = record(equivs={"a": b"1"})
    assert r.FinishedBuilding() is None and r.type_equivs == {"a": b"1"}


# ---------------------------------------------------------------------------
# MergeScopeRecSeq


def test_empty_lists_leave_the_primary_as_it_was():
    p = record()
    p.Merge(record())
    keys = scoperec.MergeScopeRecSeq(p, [], [record()]).merged_keys
    p2 = record()
    assert scoperec.MergeScopeRecSeq(p2, [], []) is p2 and p2.merged_keys == frozenset()
    assert keys == {p.key}


def test_merged_keys_replace_earlier_ones():
    p, a, b, i = record(scan=":p"), record(scan=":a", equivs={"a": b"1"}), record(scan=":b"), \
        record(scan=":i", equivs={"x": b"9"}, inst_type_equivs={"j": b"8"})
    scoperec.MergeScopeRecSeq(p, [a], [])
    scoperec.MergeScopeRecSeq(p, [b], [None, i])
    assert p.merged_keys == {p.key, b.key, i.key}
    assert p.type_equivs == {"a": b"1"} and p.inst_type_equivs == {"j": b"8"}


@pytest.mark.parametrize("args, message", [
    ((None, None, []), "^object of type 'NoneType' has no len\\(\\)$"),
    ((None, [], None), "^object of type 'NoneType' has no len\\(\\)$"),
    ((5, [], []), "Argument 'primary_info' has incorrect type"),
    ((None, (), []), "Argument 'other_info_seq' has incorrect type"),
    ((None, [], ()), "Argument 'inst_info_seq' has incorrect type"),
])
def test_merge_seq_argument_errors(args, message):
    with pytest.raises(TypeError, match=message):
        scoperec.MergeScopeRecSeq(*args)


def test_missing_instance_list_fails_after_the_others_merged():
    p = record()
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        scoperec.MergeScopeRecSeq(p, [record(equivs={"a": b"1"})], None)
    assert p.type_equivs == {"a": b"1"}


def test_list_entries_must_be_records():
    with pytest.raises(TypeError, match="Cannot convert int"):
        scoperec.MergeScopeRecSeq(record(), [5], [])


def test_none_among_other_records(fresh):
    code = ("from pysource import scoperec, symrec\nfrom zirkbase import location\n"
            "s = symrec.Scope(location.CreateFromUrl('file:///a.py'), 'C')\n"
            "r = scoperec.CScopeRec(scoperec.CScopeRecKey(s, ':x', s), b'', 2.0, False)\n"
            "try:\n"
            "    print(len(scoperec.MergeScopeRecSeq(r, [None], []).merged_keys))\n"
            "except AssertionError:\n"
            "    print('AssertionError')\n")
    assert fresh(code).stdout.split() == ["AssertionError"]
    assert fresh(code, "-O").stdout.split() == ["1"]


@pytest.mark.parametrize("n_other, n_inst, printed", [(21, 0, True), (10, 11, True),
                                                       (20, 0, False), (0, 0, False)])
def test_large_merges_print_when_asked(monkeypatch, capsys, n_other, n_inst, printed):
    monkeypatch.setattr(scoperec, "kPrintLargeMerges", True)
    p = record(scan=":p")
    others = [record(scan=f":o{i}") for i in range(n_other)]
    insts = [record(scan=f":i{i}") for i in range(n_inst)]
    scoperec.MergeScopeRecSeq(p, others, insts)
    out = capsys.readouterr().out
    if not printed:
        assert out == ""
        return
    keys = [p.key] + [r.key for r in others + insts]
    assert out.splitlines() == [
        f"Merged scope info instances for {p.key!r}",
        f"  len(other_info_seq) = {n_other}",
        f"  len(inst_info_seq) = {n_inst}",
        f"  len(merged_key_list) = {len(keys)}",
        f"  len(primary_info.merged_keys) = {len(set(keys))}",
        f"  merged_key_list = {keys[:50]!r}",
    ]


def test_large_merges_are_quiet_by_default(capsys):
    scoperec.MergeScopeRecSeq(record(), [record(scan=f":o{i}") for i in range(30)], [])
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# IsEquivalent


def test_equivalence_codes():
    assert record().IsEquivalent(None) == scoperec.kInfoChanged
    r = record(equivs={"a": b"1"})
    assert r.IsEquivalent(r) == scoperec.kNoChange


@pytest.mark.parametrize("change, code", [
    ({"disk_mtime": 9.0}, 0), ({"scopes_seen": {CLS}}, 0), ({"resolved_imports": frozenset()}, 0),
    ({"specialized_cls_name": "C"}, 0), ({"does_not_exist": True}, 0),
    ({"incomplete": True}, 2),
    ({"incomplete": True, "type_equivs": {"a": b"2"}}, 1),
    ({"type_equivs": {"a": b"1", "b": b"2"}}, 1),
    ({"inst_type_equivs": {"i": b"1"}}, 1),
    ({"_domains": {"a": b"d"}}, 1),
    ({"_inst_domains": {"a": b"d"}}, 1),
    ({"scan": ":other"}, 1),
    # None and an empty dict hold the same facts.
    ({"_domains": {}}, 0), ({"inst_type_equivs": {}}, 0), ({"_inst_domains": {}}, 0),
    ({"type_equivs": None, "_base_equivs": {}}, 0),
])
def test_what_equivalence_compares(change, code):
    base_equivs = change.pop("_base_equivs", {"a": b"1"})
    old = record(equivs=base_equivs)
    fields = dict(change)
    scan = fields.pop("scan", ":x")
    mtime = fields.pop("disk_mtime", 2.0)
    incomplete = fields.pop("incomplete", False)
    new = CScopeRec(CScopeRecKey(CLS, scan, CLS), b"", mtime, incomplete)
    new.type_equivs = {"a": b"1"}
    for name, value in fields.items():
        setattr(new, name, value)
    assert new.IsEquivalent(old) == code and old.IsEquivalent(new) == code


def test_equivalence_reads_any_object_with_the_attributes():
    r = record(equivs={"a": b"1"})

    class Like:
        key = r.key
        type_equivs = {"a": b"1"}
        inst_type_equivs = _domains = _inst_domains = None
        incomplete = 0
    assert r.IsEquivalent(Like()) == 0
    Like.incomplete = 1
    assert r.IsEquivalent(Like()) == 2
    del Like._inst_domains
    with pytest.raises(AttributeError, match="_inst_domains"):
        r.IsEquivalent(Like())


def test_equivalence_passes_comparison_errors_on():
    class Odd:
        def __eq__(self, other):
            raise ValueError("no comparing")
        __hash__ = object.__hash__
    a, b = record(equivs={"a": Odd()}), record(equivs={"a": Odd()})
    with pytest.raises(ValueError, match="no comparing"):
        a.IsEquivalent(b)


# ---------------------------------------------------------------------------
# IsArgOnlyRecord and the star-import filter


@pytest.mark.parametrize("fields, expected", [
    ({"type_equivs": {":a0": b"x", ":a1": b"y"}}, True),
    ({"type_equivs": {":a0": b"x"}, "_domains": {":a0": b"arg"}}, True),
    ({"type_equivs": {":a0": b"x", "n": b"y"}}, False),
    ({"type_equivs": {":a0": b"x"}, "_domains": {"n": b"arg"}}, False),
    ({"type_equivs": {":a0": b"x"}, "inst_type_equivs": {"i": b"1"}}, False),
    ({"type_equivs": {":a0": b"x"}, "_inst_domains": {"i": b"1"}}, False),
    ({"type_equivs": {":a0": b"x"}, "inst_type_equivs": {}}, True),
    ({"type_equivs": {}, "_domains": {":a0": b"arg"}}, False),
    ({"type_equivs": None}, False),
])
def test_arg_only_records(fields, expected):
    assert record(**fields).IsArgOnlyRecord() is expected


@pytest.mark.parametrize("name, exc, message", [
    ("", IndexError, "string index out of range"),
    (":", IndexError, "string index out of range"),
    (b":a0", TypeError, "^Expected str, got bytes$"),
])
def test_arg_only_bad_names(name, exc, message):
    with pytest.raises(exc, match=message):
        record(equivs={name: b"x"}).IsArgOnlyRecord()


def test_arg_only_looks_the_test_up_at_each_call(monkeypatch):
    r = record(equivs={"n": b"x"})
    monkeypatch.setattr(symrec, "IsIndexedArgName", lambda name: True)
    assert r.IsArgOnlyRecord() is True


@pytest.mark.parametrize("star, names, name, filtered", [
    (True, None, "_private", True),
    (True, None, "public", False),
    (True, {"_private"}, "_private", False),
    (True, {"a"}, "public", True),
    (True, {"a"}, "a", False),
    (False, None, "_private", False),
    (False, {"a"}, "b", False),
    (True, None, b"_private", True),
    (True, {"\u00e9t\u00e9"}, "\u00e9t\u00e9".encode(), False),
])
def test_name_filter(star, names, name, filtered):
    view = record().Copy(from_import_star=star, import_all_set=names)
    assert view._IsNameFilteredOut(name) is filtered


# ---------------------------------------------------------------------------
# Cycles


def test_cycles_through_records_are_collected():
    r = record()
    r.type_equivs = {"self": r}
    r.scopes_seen = {CLS}
    other = record(scan=":y")
    other.inst_type_equivs = {"r": r}
    r._domains = {"other": other}
    del r, other
    assert gc.collect() >= 2


class Holder:
    """An object the collector follows, closing a cycle back to its record."""


# Each field a caller can fill with an object that leads back to the record.
@pytest.mark.parametrize("fill", [
    lambda h: CScopeRec(CScopeRecKey(CLS, ":x", CLS), b"", h, False),
    lambda h: record(equivs={"n": h}),
    lambda h: record(_domains={"n": h}),
    lambda h: record(inst_type_equivs={"n": h}),
    lambda h: record(_inst_domains={"n": h}),
    lambda h: record(scopes_seen={h}),
    lambda h: record(resolved_imports=frozenset({h})),
    lambda h: record().Copy(import_all_set={h}),
], ids=["disk_mtime", "type_equivs", "_domains", "inst_type_equivs", "_inst_domains",
        "scopes_seen", "resolved_imports", "import_all_set"])
def test_a_cycle_through_each_field_is_collected(fill):
    h = Holder()
    h.rec = fill(h)
    gone = weakref.ref(h)
    del h
    gc.collect()
    assert gone() is None


def test_a_dropped_record_releases_its_texts():
    ibytes, name = bytes(range(40)), "".join(["C[", "int]"])
    before = sys.getrefcount(ibytes), sys.getrefcount(name)
    r = CScopeRec(CScopeRecKey(CLS, ":x", CLS), ibytes, 2.0, False).Copy(
        specialized_scope_name=name)
    assert (r.scope_ibytes, r.specialized_cls_name) == (ibytes, name)
    del r
    assert (sys.getrefcount(ibytes), sys.getrefcount(name)) == before


def test_other_scope_of_the_same_scan_is_refused_with_checks_on(fresh):
    code = ("from pysource import scoperec, symrec\nfrom zirkbase import location\n"
            "loc = location.CreateFromUrl('file:///a.py')\n"
            "c, f = symrec.Scope(loc, 'C'), symrec.Scope(loc, 'C.f')\n"
            "a = scoperec.CScopeRec(scoperec.CScopeRecKey(c, ':x', c), b'', 2.0, False)\n"
            "b = scoperec.CScopeRec(scoperec.CScopeRecKey(f, ':x', c), b'', 2.0, False)\n"
            "b.type_equivs = {'n': b'v'}\n"
            "try:\n"
            "    a.Merge(b)\n"
            "    print(a.type_equivs['n'] == symrec.PrefixWithLocationAndScope(b'v', None, f.name))\n"
            "except AssertionError:\n"
            "    print('AssertionError')\n")
    assert fresh(code).stdout.split() == ["AssertionError"]
    assert fresh(code, "-O").stdout.split() == ["True"]
