"""pysource.factcodec: the depends column, written and read over a stand-in of the
analysis database: an sqlite3 table of files whose rowids are the file ids, its two
queries as the caller's functions and plain dicts as its caches."""
import contextlib
import io
import random
import sqlite3
import struct

import pytest

import leakcheck
from pysource import factcodec, octetbuf, scoperec, symrec
from zirkbase import location

L = location.CreateFromUrl("file:///pkg/own.py")   # the record's own file
M = location.CreateFromUrl("file:///pkg/dep.py")
N = location.CreateFromUrl("file:///pkg/other.py")
R = location.CreateFromUrl("zirk-res:///builtins.pyi")  # a location of another type
OWN_ID = 7


class Db:
    """The database's files table: a location's file id is its row's id."""

    def __init__(self, *locs):
        self.con = sqlite3.connect(":memory:")
        self.con.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, url TEXT UNIQUE NOT NULL)")
        self.asked_ids, self.asked_locs = [], []
        for loc in locs:
            self.add(loc)

    def add(self, loc, file_id=None):
        return self.con.execute("INSERT INTO files (id, url) VALUES (?, ?)",
                                (file_id, loc.fUrl)).lastrowid

    def forget(self, loc):
        self.con.execute("DELETE FROM files WHERE url = ?", (loc.fUrl,))

    def file_id(self, loc):
        self.asked_ids.append(loc)
        row = self.con.execute("SELECT id FROM files WHERE url = ?", (loc.fUrl,)).fetchone()
        return self.add(loc) if row is None else row[0]

    def location(self, file_id):
        self.asked_locs.append(file_id)
        row = self.con.execute("SELECT url FROM files WHERE id = ?", (file_id,)).fetchone()
        return None if row is None else location.CreateFromUrl(row[0])


@pytest.fixture
def databases():
    """Makes databases of the given locations, closed after the test."""
    made = []

    def make(*locs):
        made.append(Db(*locs))
        return made[-1]
    yield make
    for d in made:
        d.con.close()


@pytest.fixture
def db(databases):
    d = databases()
    d.add(M, 3)
    d.add(N, 4)
    d.add(R, 5)
    return d


def write(s, db, seen, times=None, imports=None, **kw):
    return s.SerializeDepends(L, OWN_ID, seen, times, imports, db.file_id, **kw)


def read(s, db, column, **kw):
    return s.DeserializeDepends(L, OWN_ID, column, db.location, **kw)


def write_state(s):
    return s.fWriteBuffer.ToBytes(), s.fHeadBuffer.ToBytes(), s.fTokens


EMPTY_STATE = (b"", b"", {})
BODY = "82 83 40 40 40 40 40 40 40 40 69 40 C4 81 81 87 80 81 82 84 87 80"
# The tokens x, a, ., b; and x|0|, a|0|, ., b|0| as the names Scope makes.
BARE_HEAD = "84 81 78 81 61 81 2E 81 62"
INDEXED_HEAD = "84 84 78 7C 30 7C 84 61 7C 30 7C 81 2E 84 62 7C 30 7C"


def test_worked_example_with_the_names_scope_makes(db):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(M, "x"), symrec.Scope(L, "a.b")}
    assert {x.name for x in seen} == {"x|0|", "a|0|.b|0|"}
    column = write(s, db, seen, {M: 12.5})
    assert column == bytes.fromhex(INDEXED_HEAD + BODY)
    assert read(s, db, column) == (frozenset(seen), {M: 12.5}, frozenset())
    assert write_state(s) == EMPTY_STATE


def test_worked_example_with_bare_names(fresh):
    # Without checks NormalizedScope keeps the names as given.
    r = fresh("from zirkbase import location\n"
              "from pysource import factcodec, symrec\n"
              "L, M = (location.CreateFromUrl(u) for u in ('file:///l.py', 'file:///m.py'))\n"
              "seen = [symrec.NormalizedScope(M, 'x'), symrec.NormalizedScope(L, 'a.b')]\n"
              "s = factcodec.CScopeRecSerializer()\n"
              "column = s.SerializeDepends(L, 7, seen, {M: 12.5}, None, {M: 3}.get)\n"
              "print(column.hex(' ').upper())\n"
              "scopes, times, imports = s.DeserializeDepends(L, 7, column, {3: M}.get)\n"
              "print(sorted(x.name for x in scopes), times == {M: 12.5}, imports)\n", "-O")
    assert r.stdout.splitlines() == [BARE_HEAD + " " + BODY,
                                     "['a|0|.b|0|', 'x|0|'] True frozenset()"], r.stderr


@pytest.mark.parametrize("seen, imports, column, result", [
    (None, None, b"", (None, None, None)),
    (None, frozenset(), b"", (None, None, None)),
    (frozenset(), None, b"\x80\x80\x80", (frozenset(), {}, frozenset())),
    ([], frozenset(), b"\x80\x80\x80", (frozenset(), {}, frozenset())),
    (None, frozenset({(M, "os", None)}), bytes.fromhex("81 82 6F 73 80 81 83 81 80"),
     (frozenset(), {}, frozenset({(M, "os", None)}))),
])
def test_empty_cases(db, seen, imports, column, result):
    s = factcodec.CScopeRecSerializer()
    assert write(s, db, seen, None, imports) == column
    assert s._fDependsCache == ({} if column == b"" else {
        (OWN_ID, frozenset(), frozenset(), imports): column})
    assert read(s, db, column) == result


@pytest.mark.parametrize("column", [None, b""])
def test_empty_column_reads_as_none(db, column):
    assert read(factcodec.CScopeRecSerializer(), db, column) == (None, None, None)
    assert db.asked_locs == []


def names_at(*locs, count):
    return {symrec.Scope(locs[i % len(locs)], f"f{i}") for i in range(count)}


@pytest.mark.parametrize("count, collapsed", [(64, False), (65, True), (200, True)])
def test_named_scopes_above_the_limit_become_one_wildcard_per_file(db, count, collapsed):
    s = factcodec.CScopeRecSerializer()
    seen = names_at(M, N, count=count)
    scopes, _, _ = read(s, db, write(s, db, seen))
    assert scopes == ({symrec.WildcardScope(M), symrec.WildcardScope(N)} if collapsed else seen)


def test_other_location_types_are_left_out_before_counting(db):
    s = factcodec.CScopeRecSerializer()
    named = names_at(M, L, count=64)
    column = write(s, db, named | names_at(R, count=5), {R: 9.0})
    assert R not in db.asked_ids
    assert read(s, db, column) == (frozenset(named), {M: 0.0}, frozenset())


@pytest.mark.parametrize("count", [3, 65])
@pytest.mark.parametrize("kind", [frozenset, set, list, iter])
@pytest.mark.parametrize("other_at", [None, 0, 2, -1])
def test_any_iterable_of_scopes_gives_the_same_column(db, kind, other_at, count):
    scopes = sorted(names_at(M, N, count=count), key=lambda x: x.name)
    s = factcodec.CScopeRecSerializer()
    expected = write(s, db, frozenset(scopes))
    if other_at is not None:
        scopes.insert(other_at if other_at >= 0 else len(scopes), symrec.Scope(R, "r"))
    column = write(factcodec.CScopeRecSerializer(), db, kind(scopes))
    assert column == expected


def test_the_limit_is_read_at_each_call(db, monkeypatch):
    s = factcodec.CScopeRecSerializer()
    seen = names_at(M, count=3)
    monkeypatch.setattr(scoperec, "kMaxNamedDependsScopes", 2)
    assert read(s, db, write(s, db, seen))[0] == {symrec.WildcardScope(M)}
    monkeypatch.setattr(scoperec, "kMaxNamedDependsScopes", 3)
    assert read(s, db, write(s, db, seen))[0] == seen


def test_equal_content_gives_the_cached_column(db):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(M, "x"), symrec.Scope(N, "y")}
    first = write(s, db, seen, {M: 2.5})
    asked = len(db.asked_ids)
    assert write(s, db, set(seen), {M: 2.5}) is first
    assert len(db.asked_ids) == asked  # no file id looked up for a hit
    assert write(s, db, seen, {M: 3.5}) != first
    assert len(s._fDependsCache) == 2
    assert s.ClearDependsCache() is None and s._fDependsCache == {}
    again = write(s, db, seen, {M: 2.5})
    assert again == first and again is not first and len(db.asked_ids) > asked


def test_the_column_follows_the_file_id_map(db):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(M, "x")}
    first = write(s, db, seen)
    db.forget(M)
    db.add(M, 30)
    assert write(s, db, seen) is first  # stale until the cache is cleared
    s.ClearDependsCache()
    assert read(s, db, write(s, db, seen))[0] == seen and db.asked_locs == [30]


def test_caches_are_consulted_first_and_only_read(db):
    s = factcodec.CScopeRecSerializer()
    id_cache, loc_cache = {M: 40}, {40: M}
    seen = {symrec.Scope(M, "x"), symrec.Scope(N, "y")}
    column = write(s, db, seen, {M: 1.5, N: 2.5}, frozenset({(M, "n", N)}), file_id_cache=id_cache)
    assert db.asked_ids == [N] and id_cache == {M: 40}
    result = read(s, db, column, loc_cache=loc_cache)
    assert result == (frozenset(seen), {M: 1.5, N: 2.5}, frozenset({(M, "n", N)}))
    assert sorted(db.asked_locs) == [4, 4] and loc_cache == {40: M}


def test_a_column_asks_the_id_of_each_location_once(db):
    # Every scope of a file and the imports name the file by one location object.
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(M, "x%d" % i) for i in range(20)} | {symrec.Scope(N, "y")}
    imports = frozenset({(M, "n", N), (N, "o", None), (M, "p", M)})
    column = write(s, db, seen, {M: 1.5, N: 2.5}, imports)
    assert sorted(db.asked_ids, key=lambda loc: loc.fUrl) == [M, N]
    assert read(s, db, column) == (frozenset(seen), {M: 1.5, N: 2.5}, imports)


def test_own_file_adds_names_but_no_time(db):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(L, "f"), symrec.Scope(M, "g")}
    column = write(s, db, seen, {L: 5.0, M: 6.0}, frozenset({(L, "m", L)}))
    assert L not in db.asked_ids
    assert read(s, db, column) == (frozenset(seen), {M: 6.0}, frozenset({(L, "m", L)}))


@pytest.mark.parametrize("times, kept", [({M: 12.5, N: 10.0}, 10.0), ({M: 10.0, N: 12.5}, 10.0),
                                         ({M: 3.0, N: 3.0}, 3.0)])
def test_two_groups_of_one_location_keep_the_smaller_time(db, times, kept):
    s = factcodec.CScopeRecSerializer()
    column = write(s, db, {symrec.Scope(M, "x"), symrec.Scope(N, "y")}, times)
    scopes, got, _ = s.DeserializeDepends(L, OWN_ID, column, {3: M, 4: M}.get)
    assert got == {M: kept} and scopes == {symrec.Scope(M, "x"), symrec.Scope(M, "y")}


def test_two_locations_of_one_file_id_share_a_group(db):
    s = factcodec.CScopeRecSerializer()
    column = s.SerializeDepends(L, OWN_ID, {symrec.Scope(M, "x"), symrec.Scope(N, "y")},
                                {M: 4.0, N: 4.0}, None, {M: 3, N: 3}.get)
    assert s.DeserializeDepends(L, OWN_ID, column, {3: M}.get) == (
        {symrec.Scope(M, "x"), symrec.Scope(M, "y")}, {M: 4.0}, frozenset())


def test_unknown_file_ids_are_reported_and_dropped(db, capsys):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(M, "x"), symrec.Scope(N, "y")}
    imports = frozenset({(M, "a", None), (N, "b", M), (N, "c", L)})
    column = write(s, db, seen, {M: 1.0, N: 2.0}, imports)
    db.forget(M)
    assert read(s, db, column) == ({symrec.Scope(N, "y")}, {N: 2.0},
                                   {(N, "b", None), (N, "c", L)})
    assert capsys.readouterr().out == ("The loc is None when Deserializing seen scopes: 3\n"
                                       "The loc is None when Deserializing resolved imports: 3\n")


def test_locations_of_another_type_are_dropped_silently(capsys):
    s = factcodec.CScopeRecSerializer()
    column = s.SerializeDepends(L, OWN_ID, {symrec.Scope(M, "x"), symrec.Scope(N, "y")},
                                {M: 1.0, N: 2.0}, frozenset({(M, "a", None)}), {M: 3, N: 4}.get)
    # The database now names file 3 by a location of another type.
    assert s.DeserializeDepends(L, OWN_ID, column, {3: R, 4: N}.get) == (
        {symrec.Scope(N, "y")}, {N: 2.0}, {(R, "a", None)})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name, column", [
    ("f(", "82 81 66 81 28 80 81 87 80 83 80"),
    ("..", "81 81 2E 80 81 87 80 81 80"),
    ("a.(b", "84 81 61 81 2E 81 28 81 62 80 81 87 80 82 84 87 80"),
    ("", "81 80 80 81 87 81 80"),
    ("a;b", "81 83 61 3B 62 80 81 87 81 80"),
])
def test_import_names_with_separators(db, name, column):
    s = factcodec.CScopeRecSerializer()
    imports = frozenset({(L, name, None)})
    assert write(s, db, None, None, imports) == bytes.fromhex(column)
    assert read(s, db, bytes.fromhex(column)) == (frozenset(), {}, imports)


class Refused(Exception):
    pass


def refuse(loc):
    raise Refused(loc)


@pytest.mark.parametrize("file_id, exc", [
    (refuse, Refused), ({}.get, AssertionError), (lambda loc: -1, OverflowError),
    (lambda loc: 2 ** 64, OverflowError), (lambda loc: "3", TypeError),
])
def test_a_failed_write_then_a_correct_column(db, file_id, exc):
    s = factcodec.CScopeRecSerializer()
    seen = {symrec.Scope(L, "x")}
    # The own file needs no look-up, so the first section is written before the
    # import's location fails.
    with pytest.raises(exc):
        s.SerializeDepends(L, OWN_ID, seen, None, frozenset({(M, "m", None)}), file_id)
    assert s._fDependsCache == {} and write_state(s) == EMPTY_STATE
    column = write(s, db, {symrec.Scope(M, "x"), symrec.Scope(L, "a.b")}, {M: 12.5})
    assert column == bytes.fromhex(INDEXED_HEAD + BODY)


def test_a_none_file_id_without_assertions(fresh):
    r = fresh("from zirkbase import location\n"
              "from pysource import factcodec, symrec\n"
              "L, M = (location.CreateFromUrl(u) for u in ('file:///l.py', 'file:///m.py'))\n"
              "s = factcodec.CScopeRecSerializer()\n"
              "try:\n"
              "    s.SerializeDepends(L, 7, [symrec.Scope(M, 'x')], None, None, {}.get)\n"
              "except TypeError as e:\n"
              "    print('TypeError', s._fDependsCache, s.fTokens)\n", "-O")
    assert r.stdout == "TypeError {} {}\n", r.stderr


@pytest.mark.parametrize("seen, times, imports, exc", [
    ([symrec.Scope(M, "x"), "x"], None, None, TypeError),
    ([symrec.Scope(M, "x")], {M: "late"}, None, TypeError),
    ([symrec.Scope(M, "x")], {M: None}, None, TypeError),
    (5, None, None, TypeError),
    (None, None, frozenset({(M, "m")}), ValueError),
    (None, None, frozenset({M}), TypeError),
    (None, None, frozenset({(M, 5, None)}), TypeError),
])
def test_bad_arguments_cache_nothing(db, seen, times, imports, exc):
    s = factcodec.CScopeRecSerializer()
    with pytest.raises(exc):
        write(s, db, seen, times, imports)
    assert s._fDependsCache == {} and write_state(s) == EMPTY_STATE


def test_times_convertible_to_float(db):
    class Stamp:
        def __float__(self):
            return 2.25
    s = factcodec.CScopeRecSerializer()
    column = write(s, db, {symrec.Scope(M, "x"), symrec.Scope(N, "y")}, {M: 3, N: Stamp()})
    assert read(s, db, column)[1] == {M: 3.0, N: 2.25}


@pytest.mark.parametrize("method, args, exc, message", [
    ("SerializeDepends", (L, -1, None, None, None, None), OverflowError, "negative"),
    ("SerializeDepends", (L, 2 ** 64, None, None, None, None), OverflowError, "too large"),
    ("SerializeDepends", (L, 1.0, None, None, None, None), TypeError, "integer"),
    ("SerializeDepends", (L, 1, [], None, {(M, "m", None)}, None), TypeError,
     "Argument 'resolved_imports'"),
    ("SerializeDepends", (L, 1, [], None, type("F", (frozenset,), {})(), None), TypeError,
     "Argument 'resolved_imports'"),
    ("SerializeDepends", (L, 1, [], None, None), TypeError, "at least 6 positional"),
    ("DeserializeDepends", (L, -1, b"\x80\x80\x80", None), OverflowError, "negative"),
    ("DeserializeDepends", (L, 1, "text", None), TypeError, "Expected bytes, got str"),
    ("DeserializeDepends", (L, 1, bytearray(b"\x80\x80\x80"), None), TypeError,
     "Expected bytes, got bytearray"),
])
def test_argument_conversions(method, args, exc, message):
    s = factcodec.CScopeRecSerializer()
    with pytest.raises(exc, match=message):
        getattr(s, method)(*args)
    assert s._fDependsCache == {} and write_state(s) == EMPTY_STATE


def test_the_largest_own_file_id():
    s = factcodec.CScopeRecSerializer()
    top = 2 ** 64 - 1
    column = s.SerializeDepends(L, top, [symrec.Scope(L, "x")], None,
                                frozenset({(L, "m", L)}), refuse)
    assert s.DeserializeDepends(L, top, column, refuse) == (
        {symrec.Scope(L, "x")}, {}, {(L, "m", L)})


def worked_example(db):
    s = factcodec.CScopeRecSerializer()
    return write(s, db, {symrec.Scope(M, "x"), symrec.Scope(L, "a.b")}, {M: 12.5},
                 frozenset({(M, "os.path", N)}))


def test_every_cut_of_a_column_is_refused(db):
    s = factcodec.CScopeRecSerializer()
    column = worked_example(db)
    for end in range(1, len(column)):
        with pytest.raises(ValueError):
            read(s, db, column[:end])
    assert read(s, db, column)[2] == {(M, "os.path", N)}


@pytest.mark.parametrize("column, message", [
    ("80 81 83 80 81 81", "Bad token reference"),
    ("81 81 78 81 83 80 81 83", "Bad token reference"),
    ("80 30", "buffer too short"),
    ("80 40 40 40 40 40 40 40 40 40 40 40 40", "buffer too short"),
    ("85 81", "buffer too short"),
])
def test_damaged_columns(db, column, message):
    with pytest.raises(ValueError, match=message):
        read(factcodec.CScopeRecSerializer(), db, bytes.fromhex(column))


@pytest.mark.parametrize("name", ["a.", "a.b|0|.", "a|0|..b|0|."])
def test_a_name_ending_in_a_dot_reads_back_as_its_scope(db, name):
    s = factcodec.CScopeRecSerializer()
    seen = frozenset({symrec.Scope(M, name)})
    assert read(s, db, write(s, db, seen, {M: 1.0})) == (seen, {M: 1.0}, frozenset())


def test_a_name_that_is_no_scope_name(db):
    # "a[b": the unclosed bracket is refused by Scope (with checks on).
    column = bytes.fromhex("81 83 61 5B 62 81 83 80 81 81 80")
    with pytest.raises(AssertionError, match="scope name missing indices"):
        read(factcodec.CScopeRecSerializer(), db, column)


# ---------------------------------------------------------------------------
# Property test: random content round-trips to the filtered and collapsed input.

FILES = [location.CreateFromUrl(f"file:///p/m{i}.py") for i in range(6)]
RESOURCES = [location.CreateFromUrl(f"zirk-res:///r{i}.pyi") for i in range(2)]
PIECES = ["a", "b", "cls", "f", "x1", "_", "é"]


def random_name(rng):
    parts = [rng.choice(PIECES) for _ in range(rng.randint(1, 3))]
    return ".".join(parts)


def walk(column):
    """The groups of a column as (file id, time bits, names), read with the reader."""
    r = octetbuf.CEncodedOctetBufReader()
    r.InitWithBytes(column)
    groups = []
    for _ in range(r.ReadInt()):
        file_id, bits, n = r.ReadInt(), r.ReadInt(), r.ReadInt()
        groups.append((file_id, bits, [r.ReadTokenizedBytes().decode() for _ in range(n)]))
    return groups


@pytest.mark.parametrize("seed", range(40))
def test_random_content_round_trips(databases, seed):
    rng = random.Random(seed)
    db = databases(*FILES, *RESOURCES)
    own = rng.choice(FILES)
    own_id = db.file_id(own)
    locs = FILES + RESOURCES
    seen = {symrec.Scope(rng.choice(locs), random_name(rng))
            for _ in range(rng.choice([0, 3, 20, 60, 70, 120]))}
    times = {loc: rng.choice([rng.uniform(2.0, 2e9), 0.0, -1.0, 1.0, float(rng.randint(2, 9))])
             for loc in rng.sample(locs, rng.randint(0, len(locs)))}
    imports = None if rng.random() < 0.2 else frozenset(
        (rng.choice(locs), random_name(rng), rng.choice(locs + [None]))
        for _ in range(rng.randint(0, 6)))
    s = factcodec.CScopeRecSerializer()
    column = s.SerializeDepends(own, own_id, seen, times, imports, db.file_id)
    kept = {x for x in seen if type(x.loc) is type(own)}
    if len(kept) > scoperec.kMaxNamedDependsScopes:
        kept = {symrec.WildcardScope(x.loc) for x in kept}
    dep_locs = {x.loc for x in kept} - {own}
    assert s.DeserializeDepends(own, own_id, column, db.location) == (
        kept, {loc: float(times.get(loc, 0.0)) for loc in dep_locs}, imports or frozenset())
    ids = [g[0] for g in walk(column)]
    assert ids == sorted(set(ids))
    for file_id, bits, names in walk(column):
        loc = db.location(file_id)
        assert bits == struct.unpack("<Q", struct.pack("<d", times.get(loc, 0.0)))[0]
        assert names == sorted(x.name for x in kept if x.loc is loc)


# ---------------------------------------------------------------------------
# Leaks

LEAK_SEEN = {symrec.Scope(M, "x"), symrec.Scope(L, "a.b"), symrec.Scope(N, "f(")}
LEAK_IMPORTS = frozenset({(M, "os.path", N), (L, "..", None)})
LEAK_IDS, LEAK_LOCS = {M: 3, N: 4}, {3: M, 4: N}


def depends_workload():
    s = factcodec.CScopeRecSerializer()
    column = s.SerializeDepends(L, OWN_ID, LEAK_SEEN, {M: 2.5}, LEAK_IMPORTS, LEAK_IDS.get)
    s.SerializeDepends(L, OWN_ID, LEAK_SEEN, {M: 2.5}, LEAK_IMPORTS, LEAK_IDS.get)
    s.SerializeDepends(L, OWN_ID, names_at(M, N, count=70), None, None, LEAK_IDS.get)
    s.ClearDependsCache()
    s.DeserializeDepends(L, OWN_ID, column, LEAK_LOCS.get, loc_cache={4: N})
    with contextlib.redirect_stdout(io.StringIO()):
        s.DeserializeDepends(L, OWN_ID, column, {}.get)
    for bad in (column[:-1], bytes.fromhex("81 83 61 5B 62 81 83 80 81 81 80")):
        with contextlib.suppress(ValueError, AssertionError):
            s.DeserializeDepends(L, OWN_ID, bad, LEAK_LOCS.get)
    for ids in (refuse, {}.get):
        with contextlib.suppress(Refused, AssertionError):
            s.SerializeDepends(L, OWN_ID, LEAK_SEEN, None, LEAK_IMPORTS, ids)


def test_no_leak_over_columns():
    if leakcheck.counts_references(factcodec):
        assert leakcheck.reference_growth(depends_workload, 300) < 100
    else:
        assert leakcheck.memory_growth(depends_workload, 300) < 20000
