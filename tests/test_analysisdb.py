"""The stand-in analysis database over SQLite: one version of a file's data per
modification time, rows replaced by their first five fields, one transaction per
change that a killed writer cannot half-finish, and the checks of the file it opens."""
import sqlite3
import textwrap

import pytest

from conftest import kill_when_inside
from pysource import analysisdb, symrec
from zirkbase import location

L, M, P, NEW = (location.CreateFromUrl(f"file:///db/{n}.py") for n in ("l", "m", "p", "new"))
PRIMARY, DERIVED = ":p", ":d"


def row(name, scan=PRIMARY, blob=b"\x80\x81", seen=None, times=None, imports=None, loc=L,
        classes=b"c", import_info=b"i"):
    return (loc, name, scan, loc, name, (seen, times), classes, import_info, blob, -1, imports)


@pytest.fixture
def open_db(tmp_path):
    """Opens the database file `name` of the test's folder; all are destroyed after."""
    made = []

    def make(name="facts.db", **kw):
        made.append(analysisdb.CAnalysisDb(tmp_path / name, **kw))
        return made[-1]
    yield make
    for db in made:
        if not db.destroyed():
            db.destroy()


def everything(db, loc=L, mtime=5.0):
    return sorted(db.ReadScopeDataRecords(loc, [PRIMARY, DERIVED, None], ["*"], mtime),
                  key=lambda r: (r[1], r[2] or ""))


SEEN = frozenset({symrec.Scope(M, "x"), symrec.Scope(L, "C")})


@pytest.mark.parametrize("fields, back", [
    ({}, {}),
    ({"seen": SEEN, "times": {M: 2.5}, "imports": frozenset({(L, "m", M), (L, ".n", None)})},
     {}),
    # The depends column gives each file read a time, 0.0 where none was stamped.
    ({"seen": SEEN}, {"times": {M: 0.0}, "imports": frozenset()}),
    ({"blob": None, "scan": None}, {}),
])
def test_rows_come_back_as_saved(open_db, fields, back):
    db = open_db()
    saved = row("C", **fields)
    assert db.SaveDataForFile(L, [saved], PRIMARY, 5.0, [(L, b"tokens")]) is True
    expected = row("C", **{**fields, **back})
    for reader in (db, open_db()):
        (got,) = reader.ReadScopeDataRecords(L, [fields.get("scan", PRIMARY)], ["C"], 5.0)
        assert got == expected
        assert got[0] is L and got[3] is L
        assert all(loc is M for loc in (got[5][1] or {}))


def test_rows_of_one_save_keep_the_files_each_depends_on(open_db):
    db = open_db()
    x, y = symrec.Scope(M, "x"), symrec.Scope(P, "y")
    rows = [row("a", seen=frozenset({x}), times={M: 2.5}),
            row("b", seen=frozenset({y}), times={P: 3.5}),
            row("c", seen=frozenset({x, y}), times={M: 2.5, P: 3.5})]
    rows = [r[:10] + (frozenset(),) for r in rows]
    assert db.SaveDataForFile(L, rows[:2], PRIMARY, 5.0, [(L, b"tokens")]) is True
    assert db.SaveDataForFile(L, rows[2:], PRIMARY, 5.0, [(L, b"tokens")]) is True
    for reader in (db, open_db()):
        assert everything(reader) == rows


def test_selection_by_scan_and_scope_name(open_db):
    db = open_db()
    rows = [row(n, s) for n in ("", "C", "D") for s in (PRIMARY, DERIVED)]
    db.SaveDataForFile(L, rows, PRIMARY, 5.0, [])
    read = db.ReadScopeDataRecords
    assert sorted(r[1] for r in read(L, [PRIMARY], ["*"], 5.0)) == ["", "C", "D"]
    assert sorted((r[1], r[2]) for r in read(L, [DERIVED, PRIMARY], ["C", "X"], 5.0)) == [
        ("C", DERIVED), ("C", PRIMARY)]
    assert read(L, [PRIMARY], [], 5.0) == [] and read(L, [], ["*"], 5.0) == []
    assert read(M, [PRIMARY], ["*"], 5.0) == []
    assert db.ReadScopeNames(L, DERIVED, 5.0) == ({"", "C", "D"},
                                                  (analysisdb.kNoProjectLocation,))
    assert db.ReadScopeNames(L, ":other", 5.0)[0] == set()


def test_one_version_per_time(open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C"), row("D")], PRIMARY, 5.0, [(L, b"t1")], eol_checksum=b"k")
    assert db.GetScansDone({L: 5.0, M: 5.0}) == {L: (PRIMARY, b"k")}
    # Another time finds nothing; the token table is the file's whatever the time.
    assert everything(db, mtime=6.0) == [] and db.GetScansDone({L: 6.0}) == {}
    assert db.ReadScopeNames(L, PRIMARY, 6.0) == (set(), None)
    assert db.ReadFileTokenData(L, 6.0) == b"t1"
    for refused in (1.0, 0.0, -1.0):
        assert db.SaveDataForFile(L, [row("E")], DERIVED, refused, [(L, b"t2")]) is False
    assert [r[1] for r in everything(db)] == ["C", "D"] and db.ReadFileTokenData(L, 0) == b"t1"
    # A save at a new time replaces the old version's rows.
    db.SaveDataForFile(L, [row("E")], DERIVED, 7.0, [])
    assert everything(db) == [] and [r[1] for r in everything(db, mtime=7.0)] == ["E"]
    assert db.GetScansDone({L: 7.0}) == {L: (DERIVED, None)}
    assert db.ReadFileTokenData(L, 7.0) == b"t1"


def test_a_sent_token_table_replaces_only_that_file_s(open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"l1")])
    db.SaveDataForFile(L, [row("D")], PRIMARY, 5.0, [(M, b"m1")])
    assert (db.ReadFileTokenData(L, 5.0), db.ReadFileTokenData(M, 5.0)) == (b"l1", b"m1")
    # Another location object of the file's url names the file itself.
    db.SaveDataForFile(L, [], PRIMARY, 5.0, [(location.CreateFromUrl(L.fUrl), b"l2")])
    assert (db.ReadFileTokenData(L, 5.0), db.ReadFileTokenData(M, 5.0)) == (b"l2", b"m1")


# A look finds nothing until another writer commits: then only its change is reported.
@pytest.mark.parametrize("change", [
    lambda db: db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"l1")]),
    lambda db: db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(M, b"m1")]),
    lambda db: db.ClearInfoForFiles([L, M]),
    lambda db: db.DeleteProjectDataForFiles([L, M], [analysisdb.kNoProjectLocation]),
    # The save makes the row of a file that has none, which its row depends on.
    lambda db: db.SaveDataForFile(L, [row("C", seen=frozenset({symrec.Scope(NEW, "x")}))],
                                  PRIMARY, 5.0, []),
], ids=["own table", "another's table", "clear of two", "project data of two",
        "a new file depended on"])
def test_own_changes_are_not_heard_as_another_writer_s(tmp_path, open_db, change):
    db = open_db()
    for loc in (P, L, M):
        db.SaveDataForFile(loc, [row("Z", loc=loc)], PRIMARY, 5.0, [(loc, b"t")])
    change(db)
    other = sqlite3.connect(tmp_path / "facts.db", isolation_level=None)
    other.execute("UPDATE files SET scans_done = 'x' WHERE url = ?", (P.fUrl,))
    other.close()
    assert db.PumpExternalChanges() == {P}


# Another writer changes L before a change of ours to L, with no look between the two.
@pytest.mark.parametrize("change", [
    lambda db: db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, []),
    lambda db: db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [(L, b"l1")]),
    lambda db: db.DeleteRecords([(L, "C", PRIMARY, L, "C")]),
    lambda db: db.ClearInfoForFiles([M, L]),
], ids=["save", "its token table", "delete", "clear"])
def test_another_writer_s_change_before_a_change_of_ours_is_heard(open_db, change):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [])
    open_db().SaveDataForFile(L, [row("X")], DERIVED, 5.0, [])
    change(db)
    assert db.PumpExternalChanges() == {L}
    assert db.PumpExternalChanges() == set()


# Another writer changes L's rows and leaves every other value of the file as it was:
# the same time, scans done, checksum, token table and count of rows.
@pytest.mark.parametrize("change", [
    lambda db: db.SaveDataForFile(L, [row("C", blob=b"new")], PRIMARY, 5.0, [(L, b"t")]),
    lambda db: (db.DeleteRecords([(L, "C", PRIMARY, L, "C")]),
                db.SaveDataForFile(L, [row("D")], PRIMARY, 5.0, [(L, b"t")])),
    lambda db: (db.ClearInfoForFiles([L]),
                db.SaveDataForFile(L, [row("C", blob=b"new")], PRIMARY, 5.0, [(L, b"t")])),
], ids=["a row replaced under its key", "a row deleted, another saved",
        "cleared and saved"])
def test_another_writer_s_change_that_keeps_the_file_s_values_is_heard(open_db, change):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [])
    change(open_db())
    assert db.PumpExternalChanges() == {L}
    # Its own change after the look is not another writer's.
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    assert db.PumpExternalChanges() == set()


def counted(path, loc=L):
    """(the file's change counter, what is stored of it: its values and its rows in
    their order)."""
    con = sqlite3.connect(path)
    ((file_id, changes, *values),) = con.execute(
        "SELECT id, changes, mtime, scans_done, checksum, token_data, projects FROM files "
        "WHERE url = ?", (loc.fUrl,)).fetchall()
    rows = con.execute("SELECT rowid, * FROM records WHERE file_id = ? ORDER BY rowid",
                       (file_id,)).fetchall()
    con.close()
    return changes, (values, rows)


# Another writer's write, done twice.  The first counts once in L's row when it changes
# what is stored of L, and is then heard, also where L's time, count of rows and token
# table stay as they were; the second stores nothing new, which counts nothing and is not
# heard; nor is a change of the reader's own to L right after it taken for another's.
@pytest.mark.parametrize("write, changes", [
    (lambda db: db.SaveDataForFile(L, [row("C", blob=b"new")], PRIMARY, 5.0, [],
                                   eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [row("C", seen=SEEN)], PRIMARY, 5.0, [],
                                   eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [row("C", classes=b"x")], PRIMARY, 5.0, [],
                                   eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [row("C", import_info=None)], PRIMARY, 5.0, [],
                                   eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [row("D"), row("C", blob=b"new")], PRIMARY, 5.0,
                                   [(L, b"t")], eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [], DERIVED, 5.0, [], eol_checksum=b"k"), True),
    (lambda db: db.SaveDataForFile(L, [], PRIMARY, 5.0, [], eol_checksum=b"k2"), True),
    (lambda db: db.SaveDataForFile(L, [], PRIMARY, 5.0, [(L, b"u")], eol_checksum=b"k"),
     True),
    (lambda db: db.SaveDataForFile(M, [], PRIMARY, 5.0, [(L, b"u")]), True),
    (lambda db: db.SaveDataForFile(L, [], PRIMARY, 6.0, [(L, b"t")], eol_checksum=b"k"),
     True),
    (lambda db: db.DeleteRecords([(L, "C", PRIMARY, L, "C")]), True),
    (lambda db: db.ClearInfoForFiles([L]), True),
    (lambda db: db.DeleteProjectDataForFiles([L], [analysisdb.kNoProjectLocation]), True),
    (lambda db: db.SaveDataForFile(L, [row("D"), row("C")], PRIMARY, 5.0, [(L, b"t")],
                                   eol_checksum=b"k"), False),
    (lambda db: db.SaveDataForFile(L, [row("D")], PRIMARY, 5.0, [], eol_checksum=b"k"),
     False),
    (lambda db: db.SaveDataForFile(M, [], PRIMARY, 5.0, [(L, b"t")]), False),
    (lambda db: db.DeleteRecords([(L, "X", PRIMARY, L, "X")]), False),
    (lambda db: db.DeleteProjectDataForFiles([L], [P]), False),
], ids=["a row's data", "a row's depends", "a row's classes", "a row's imports",
        "one row of two", "scans done", "checksum", "own token table",
        "its table by another's save", "a new time", "a row deleted", "cleared", "project data",
        "the same rows", "one of its rows", "its table by another's save, the same",
        "a row it has not deleted", "another project's data"])
def test_another_writer_s_write_is_heard_when_it_changes_what_is_stored(tmp_path, open_db,
                                                                        write, changes):
    db = open_db()
    db.SaveDataForFile(L, [row("C"), row("D")], PRIMARY, 5.0, [(L, b"t")], eol_checksum=b"k")
    db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [])
    other, path = open_db(), tmp_path / "facts.db"
    count, stored_before = counted(path)
    write(other)
    first = counted(path)
    if changes:
        assert first[1] != stored_before and first[0] == count + 1
    else:
        assert first == (count, stored_before)
    assert db.PumpExternalChanges() == ({L} if changes else set())
    write(other)
    assert counted(path) == first
    db.SaveDataForFile(L, [row("E")], PRIMARY, 5.0, [])
    assert db.PumpExternalChanges() == set()


def test_the_same_values_saved_by_another_project_record_it(tmp_path, open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    count, _ = counted(tmp_path / "facts.db")
    other = open_db(project_loc=P)
    other.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    assert counted(tmp_path / "facts.db")[0] == count + 1
    assert db.PumpExternalChanges() == {L}
    other.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    assert counted(tmp_path / "facts.db")[0] == count + 1
    assert db.PumpExternalChanges() == set()
    assert db.ReadScopeNames(L, PRIMARY, 5.0)[1] == (analysisdb.kNoProjectLocation, P)


def test_another_writer_s_change_right_after_a_save_is_heard(tmp_path, open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    other = sqlite3.connect(tmp_path / "facts.db", isolation_level=None)
    committed = []

    def WriteAfterCommit(statement):
        # The other writer changes the file at the first statement after a commit.
        if committed == [True]:
            committed.append(False)
            other.execute("UPDATE files SET scans_done = 'x' WHERE url = ?", (L.fUrl,))
        elif statement == "COMMIT" and not committed:
            committed.append(True)
    db._fCon.set_trace_callback(WriteAfterCommit)
    db.SaveDataForFile(L, [row("D")], PRIMARY, 5.0, [])
    assert db.PumpExternalChanges() == {L} and committed == [True, False]
    other.close()


def test_another_writer_s_change_while_a_look_reads_is_heard(open_db):
    db, other = open_db(), open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [])
    db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [])
    other.SaveDataForFile(L, [row("C", blob=b"x")], PRIMARY, 5.0, [])
    statements = []

    def WriteBetweenReads(statement):
        # The other writer changes M between the look's first read and its second.
        statements.append(statement)
        if len(statements) == 2:
            other.SaveDataForFile(M, [row("C", loc=M, blob=b"y")], PRIMARY, 5.0, [])
    db._fCon.set_trace_callback(WriteBetweenReads)
    heard = db.PumpExternalChanges()
    db._fCon.set_trace_callback(None)
    assert len(statements) == 2 and heard == {L, M}
    assert db.PumpExternalChanges() == set()
    other.SaveDataForFile(M, [row("C", loc=M, blob=b"z")], PRIMARY, 5.0, [])
    assert db.PumpExternalChanges() == {M}


def test_a_row_replaces_the_one_with_its_first_five_fields(open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C", blob=b"old"), row("D")], PRIMARY, 5.0, [])
    db.SaveDataForFile(L, [row("C", blob=b"new"), row("C", DERIVED)], PRIMARY, 5.0,
                       [(L, b"t")])
    assert [(r[1], r[2], r[8]) for r in everything(db)] == [
        ("C", DERIVED, b"\x80\x81"), ("C", PRIMARY, b"new"), ("D", PRIMARY, b"\x80\x81")]


def test_projects_that_saved_a_file(open_db):
    open_db().SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [])
    db = open_db(project_loc=P)
    db.SaveDataForFile(L, [row("D")], PRIMARY, 5.0, [])
    names, projects = db.ReadScopeNames(L, PRIMARY, 5.0)
    assert names == {"C", "D"} and set(projects) == {analysisdb.kNoProjectLocation, P}
    db.SaveDataForFile(L, [row("D")], PRIMARY, 6.0, [])
    assert db.ReadScopeNames(L, PRIMARY, 6.0) == ({"D"}, (P,))


def test_deleting_and_clearing(open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C"), row("C", DERIVED), row("D")], PRIMARY, 5.0, [(L, b"t")])
    db.SaveDataForFile(M, [row("C", loc=M)], PRIMARY, 5.0, [(M, b"m")])
    db.DeleteRecords([(L, "C", DERIVED, L, "C"), (L, "X", PRIMARY, L, "X"),
                      (M, "C", PRIMARY, L, "C")])
    assert [(r[1], r[2]) for r in everything(db)] == [("C", PRIMARY), ("D", PRIMARY)]
    assert db.ClearInfoForFiles([L]) is True
    assert everything(db) == [] and db.GetScansDone({L: 5.0}) == {}
    assert db.ReadFileTokenData(L, 5.0) is None and db.ReadScopeNames(L, PRIMARY, 5.0) == (
        set(), None)
    assert len(everything(db, M)) == 1 and db.ReadFileTokenData(M, 5.0) == b"m"


def test_a_failed_save_changes_nothing(open_db):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    with pytest.raises(ValueError):
        db.SaveDataForFile(L, [row("D"), row("E", loc=M)], DERIVED, 6.0, [(L, b"u")])
    with pytest.raises(TypeError):
        db.SaveDataForFile(L, [row("D", seen=5)], DERIVED, 6.0, [])
    assert [r[1] for r in everything(db)] == ["C"]
    assert db.GetScansDone({L: 5.0}) == {L: (PRIMARY, None)} and db.ReadFileTokenData(L, 5) == b"t"


def fill_up(db, monkeypatch):
    """Lets the file grow by two pages only: SQLite finds the disk full in a larger save,
    and ends its transaction itself."""
    pages = db._fCon.execute("PRAGMA page_count").fetchone()[0]
    db._fCon.execute(f"PRAGMA max_page_count = {pages + 2}")
    return lambda: db._fCon.execute("PRAGMA max_page_count = 4294967294")


def refuse_commit(db, monkeypatch):
    """Has the commit refused, which leaves the transaction open: a save adds a row of
    no file, whose check waits for the commit."""
    def AddRowOfNoFile(db, loc):
        db._fCon.execute("PRAGMA defer_foreign_keys = ON")
        db._fCon.execute("INSERT INTO records (file_id, for_scope, scanned_url, scanned_scope, "
                         "depends) VALUES (-1, '', '', '', x'')")
    db._fCon.execute("PRAGMA foreign_keys = ON")
    monkeypatch.setattr(analysisdb, "_gSaveHook", AddRowOfNoFile)
    return lambda: (monkeypatch.undo(), db._fCon.execute("PRAGMA foreign_keys = OFF"))


@pytest.mark.parametrize("trouble, error", [
    (fill_up, "database or disk is full"),
    (refuse_commit, "FOREIGN KEY constraint failed"),
], ids=["disk full", "commit refused"])
def test_a_save_that_fails_raises_its_error_and_keeps_the_last_version(open_db, monkeypatch,
                                                                        trouble, error):
    db = open_db()
    db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    undo = trouble(db, monkeypatch)
    with pytest.raises(sqlite3.DatabaseError, match=error):
        db.SaveDataForFile(L, [row(f"D{i}", blob=b"y" * 3000) for i in range(50)], DERIVED,
                           5.0, [(L, b"u")])
    undo()
    assert [r[1] for r in everything(db)] == ["C"] and db.ReadFileTokenData(L, 5.0) == b"t"
    assert db.SaveDataForFile(L, [row("E")], PRIMARY, 5.0, []) is True
    assert [r[1] for r in everything(db)] == ["C", "E"]


def test_classes_and_imports_of_many_files_in_the_order_asked(open_db):
    db = open_db()

    def own(name, loc, classes, imports, scan=PRIMARY):
        return (loc, name, scan, loc, name, (None, None), classes, imports, b"", -1, None)
    db.SaveDataForFile(L, [own("B", L, b"b1;b2", b"ib"), own("A", L, b"a", b""),
                           own("A", L, b"other", b"io", DERIVED),
                           # A row of another scope's scan is not the file's own.
                           (L, "C", PRIMARY, M, "C", (None, None), b"x", b"ix", b"", -1,
                            None)], PRIMARY, 5.0, [])
    db.SaveDataForFile(M, [own("", M, b"m", b"im")], PRIMARY, 5.0, [])
    asked = [M, P, L]
    assert db.GetAllClasses(iter(asked), PRIMARY) == [(M, b"m"), (L, b"b1"), (L, b"b2"),
                                                      (L, b"a")]
    assert db.GetAllImports(iter(asked), PRIMARY) == [(M, b"im"), (L, b"ib")]
    assert db.GetAllImports([L], DERIVED) == [(L, b"io")] and db.GetAllClasses([], None) == []


def test_module_names():
    assert analysisdb._DbgGetAllScopeNames(L, 5.0) is None
    assert analysisdb.kNoProjectLocation is not None


# ---------------------------------------------------------------------------
# The file


def foreign(path):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (x)")
    con.commit()
    con.close()


def of_version(version):
    """Makes a file of the analysis database's application id with that schema version."""
    def make(path):
        con = sqlite3.connect(path)
        con.execute(f"PRAGMA application_id = {analysisdb.kApplicationId}")
        con.execute(f"PRAGMA user_version = {version}")
        con.execute("CREATE TABLE files (x)")
        con.commit()
        con.close()
    return make


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"not a database at all"), "is not an SQLite database"),
    (foreign, "is not an analysis database"),
    (of_version(analysisdb.kSchemaVersion + 1),
     f"has schema version {analysisdb.kSchemaVersion + 1}; this build reads up to"),
    # A version no build made: a damaged header.
    (of_version(0), "has schema version 0, which no build makes"),
    (of_version(-1), "has schema version -1, which no build makes"),
])
def test_files_it_refuses_stay_untouched(tmp_path, make, message):
    path = tmp_path / "other.db"
    make(path)
    before = path.read_bytes()
    with pytest.raises(analysisdb.CAnalysisDbError, match=message) as info:
        analysisdb.CAnalysisDb(path)
    assert str(path) in str(info.value) and path.read_bytes() == before


def test_new_or_empty_files_get_the_schema(tmp_path, open_db):
    (tmp_path / "empty.db").write_bytes(b"")
    for name in ("new.db", "empty.db"):
        open_db(name).SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [])
        con = sqlite3.connect(tmp_path / name)
        assert con.execute("PRAGMA application_id").fetchone()[0] == analysisdb.kApplicationId
        assert con.execute("PRAGMA user_version").fetchone()[0] == analysisdb.kSchemaVersion
        con.close()
        assert len(everything(open_db(name))) == 1


def older(path, version):
    """Turns the database at `path` into one of an earlier schema version: the second's
    files had no change counter, the first's rows had no key either (a save deleted the
    old row before inserting the new)."""
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode = DELETE")
    con.execute("ALTER TABLE files DROP COLUMN changes")
    if version < 2:
        con.execute("DROP INDEX records_key")
        con.execute("CREATE INDEX records_by_scope ON records (file_id, for_scope)")
    con.execute(f"PRAGMA user_version = {version}")
    con.close()


def stored(path):
    """Every value of both tables but the files' change counters."""
    con = sqlite3.connect(path)
    files = con.execute("SELECT id, url, mtime, scans_done, checksum, token_data, projects "
                        "FROM files ORDER BY id").fetchall()
    records = sorted(con.execute("SELECT * FROM records").fetchall(), key=repr)
    con.close()
    return files, records


@pytest.mark.parametrize("version", [1, 2])
def test_an_older_file_keeps_its_values_and_hears_another_writer(tmp_path, open_db,
                                                                  version):
    path = tmp_path / "old.db"
    rows = [row("C", blob=b"c"), row("D", DERIVED)]
    db = open_db("old.db")
    db.SaveDataForFile(L, rows, PRIMARY, 5.0, [(L, b"t"), (M, b"m")], eol_checksum=b"k")
    db.destroy()
    older(path, version)
    before = stored(path)
    db = open_db("old.db")
    assert stored(path) == before
    assert everything(db) == rows and db.GetScansDone({L: 5.0}) == {L: (PRIMARY, b"k")}
    assert (db.ReadFileTokenData(L, 5.0), db.ReadFileTokenData(M, 5.0)) == (b"t", b"m")
    # Another writer replaces a row under its key, which only the counter tells.
    open_db("old.db").SaveDataForFile(L, [row("C", blob=b"x")], PRIMARY, 5.0, [(L, b"t")])
    assert db.PumpExternalChanges() == {L}
    assert db.SaveDataForFile(L, [row("E")], PRIMARY, 5.0, []) is True
    assert [r[8] for r in everything(open_db("old.db"))] == [b"x", b"\x80\x81",
                                                             b"\x80\x81"]


def test_a_first_version_file_is_brought_up_to_date(tmp_path, open_db):
    rows = [row("C", blob=b"c"), row("C", None, blob=b"n"), row("D", DERIVED)]
    db = open_db("old.db")
    db.SaveDataForFile(L, rows, PRIMARY, 5.0, [(L, b"t")], eol_checksum=b"k")
    db.destroy()
    older(tmp_path / "old.db", 1)
    db = open_db("old.db")
    assert everything(db) == sorted(rows, key=lambda r: (r[1], r[2] or ""))
    assert db.GetScansDone({L: 5.0}) == {L: (PRIMARY, b"k")}
    # Rows are keyed now, a missing scan name too: saving again replaces them.
    db.SaveDataForFile(L, [row("C", None, blob=b"m"), row("C", blob=b"d")], PRIMARY, 5.0, [])
    assert [(r[1], r[2], r[8]) for r in everything(db)] == [
        ("C", None, b"m"), ("C", PRIMARY, b"d"), ("D", DERIVED, b"\x80\x81")]
    con = sqlite3.connect(tmp_path / "old.db")
    assert con.execute("PRAGMA user_version").fetchone()[0] == analysisdb.kSchemaVersion
    assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    con.close()


def second_version(path):
    analysisdb.CAnalysisDb(path).destroy()
    older(path, 2)


def second_version_in_the_log(path):
    second_version(path)
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode = WAL")
    con.close()


def tracing_the_next_connection(on_statement, monkeypatch):
    """Makes the next sqlite3 connection opened call `on_statement` with each statement
    it runs, before the statement asks for any lock."""
    connect, traced = sqlite3.connect, []

    def Connect(*args, **kwargs):
        con = connect(*args, **kwargs)
        if not traced:
            traced.append(con)
            con.set_trace_callback(on_statement)
        return con
    monkeypatch.setattr(sqlite3, "connect", Connect)


def opening_another_at(statement, path, monkeypatch):
    """Makes the next database opened open another on `path` when it runs `statement`;
    the list it gives holds True once the other was opened."""
    opened = []

    def OpenAnother(text):
        if text == statement and not opened:
            opened.append(True)
            analysisdb.CAnalysisDb(path).destroy()
    tracing_the_next_connection(OpenAnother, monkeypatch)
    return opened


# Another process sets the file up or brings it up to date while this one opens it:
# between its look at the version and tables and its change of the file, or during
# that look (a file in the log, whose readers another writer does not wait for); the
# look sees the file of one moment.
@pytest.mark.parametrize("make, statement", [
    (lambda path: None, "BEGIN IMMEDIATE"),
    (second_version, "BEGIN IMMEDIATE"),
    (second_version_in_the_log, "SELECT count(*) FROM sqlite_master"),
    (second_version_in_the_log, "PRAGMA quick_check"),
    (second_version_in_the_log, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"),
], ids=["new file", "older version", "in the log, tables counted",
        "in the log, pages checked", "in the log, tables read"])
def test_a_file_another_process_sets_up_meanwhile_opens(tmp_path, monkeypatch, make,
                                                        statement):
    path = tmp_path / "facts.db"
    make(path)
    opened = opening_another_at(statement, path, monkeypatch)
    db = analysisdb.CAnalysisDb(path)
    monkeypatch.undo()
    assert opened == [True]
    try:
        db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
    finally:
        db.destroy()
    again = analysisdb.CAnalysisDb(path)
    assert [r[1] for r in everything(again)] == ["C"]
    again.destroy()


def test_a_new_file_another_connection_holds_opens_once_it_lets_go(tmp_path, monkeypatch):
    """The change into the log, which SQLite refuses at once while another connection
    writes, is tried again: here the other lets go at the second try."""
    path = tmp_path / "facts.db"
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    other.execute("CREATE TABLE scratch (x)")
    tries = []

    def LetGoAtTheSecondTry(text):
        if text == "PRAGMA journal_mode = WAL":
            tries.append(text)
            if len(tries) == 2:
                other.execute("ROLLBACK")
    tracing_the_next_connection(LetGoAtTheSecondTry, monkeypatch)
    db = analysisdb.CAnalysisDb(path)
    monkeypatch.undo()
    other.close()
    try:
        assert len(tries) == 2
        db.SaveDataForFile(L, [row("C")], PRIMARY, 5.0, [(L, b"t")])
        assert [r[1] for r in everything(db)] == ["C"]
    finally:
        db.destroy()


def test_a_damaged_file_raises(tmp_path):
    path = tmp_path / "damaged.db"
    path.write_bytes(b"SQLite format 3\x00" + b"\xff" * 200)
    with pytest.raises(sqlite3.DatabaseError):
        analysisdb.CAnalysisDb(path)


@pytest.mark.parametrize("tail", [b" -- edited", b" -- \xff\xfe"], ids=["utf8", "not-utf8"])
def test_schema_text_that_is_not_utf8_is_damage(tmp_path, tail):
    """A table's schema text edited in place, readable by SQLite but no longer this
    build's: damage, whether or not the text is still UTF-8."""
    path = tmp_path / "edited.db"
    analysisdb.CAnalysisDb(path).destroy()
    con = sqlite3.connect(path)
    name, sql = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'").fetchone()
    con.execute("PRAGMA writable_schema = ON")
    con.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = ?",
                (sql.encode() + tail, name))
    con.commit()
    con.close()
    with pytest.raises(analysisdb.CDamagedDbError, match="has tables this build does not make"):
        analysisdb.CAnalysisDb(path)


WRITER = """
import sys, time
from pysource import analysisdb, symrec
from zirkbase import location
L = location.CreateFromUrl("file:///db/l.py")
M = location.CreateFromUrl("file:///db/m.py")
def row(name, blob):
    seen = frozenset({symrec.Scope(M, "x")})
    return (L, name, ":p", L, name, (seen, {M: 2.5}), b"c", b"i", blob, -1, None)
db = analysisdb.CAnalysisDb(sys.argv[1])
db.SaveDataForFile(L, [row("C", b"one")], ":p", 5.0, [(L, b"t1")], eol_checksum=b"k1")
def stop(db, loc):
    print("inside", flush=True)
    time.sleep(120)
analysisdb._gSaveHook = stop
rows = [row("D%d" % i, b"two" * 400) for i in range(int(sys.argv[2]))]
db.SaveDataForFile(L, rows, ":p,:d", 6.0, [(L, b"t2")], eol_checksum=b"k2")
"""


# A save of many rows outgrows the connection's page cache, which spills its pages into
# the log before the commit.
@pytest.mark.parametrize("rows", [1, 3000])
def test_a_killed_writer_leaves_the_previous_version(tmp_path, open_db, rows):
    path = tmp_path / "killed.db"
    kill_when_inside(textwrap.dedent(WRITER), str(path), str(rows))
    spilled = path.with_name(path.name + "-wal").stat().st_size
    assert (spilled > 1024 * analysisdb._kPageCacheKiB) == (rows > 1)
    db = open_db("killed.db")
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    con.close()
    (got,) = everything(db)
    assert (got[1], got[8], got[5]) == ("C", b"one", (frozenset({symrec.Scope(M, "x")}),
                                                      {M: 2.5}))
    assert everything(db, mtime=6.0) == []
    assert db.GetScansDone({L: 5.0}) == {L: (":p", b"k1")}
    assert db.ReadFileTokenData(L, 6.0) == b"t1"
