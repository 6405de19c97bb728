"""A damaged analysis database read back through the real facts cache: SQLite lets any
value into any column, so a value that does not decode drops the file's data with one
log line and the file is scanned again; a file that SQLite cannot read at all raises
the database's own error, which the project scan reports."""
import io
import pathlib
import random
import sqlite3
import sys

import pytest

import dbdamage
from conftest import ROOT, run_fresh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "demo"))
import projectscan  # noqa: E402

HUGE = b"\x81" * 300000
VALUES = {
    "random": random.Random(1).randbytes(40),
    "text": "text",
    "bad utf-8 text": dbdamage.TextBytes(b"\xffa\xfe"),
    "int": 7,
    "float": 1.5,
    "null": None,
    "truncated": dbdamage.Truncated,
    "huge": HUGE,
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return dbdamage.Project(str(tmp_path_factory.mktemp("dbdamage")))


def read_damaged(project, table, column, value):
    path = project.Fresh()
    if not dbdamage.Update(path, table, column, value, rowid=1):
        pytest.skip("the column refuses the value")
    return dbdamage.ReadBack(project, path)


# Every answer is sound, and a file found damaged is one that will be scanned again:
# nothing of it is answered and its scans done are gone.  (A value that decodes, such as
# another valid scope name, is taken as it is.)
@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
@pytest.mark.parametrize("table, column", [(t, c) for t, cs in dbdamage.COLUMNS.items()
                                           for c in cs])
def test_a_damaged_column_reads_as_sound_or_as_a_file_to_rescan(project, table, column, value):
    names, recs, out, done = read_damaged(project, table, column, value)
    assert dbdamage.Problem(project, names, recs) is None
    lines = [line for line in out.splitlines() if line.startswith("Corrupt ")]
    assert len(lines) <= 1 and all(line.endswith("; will rescan") for line in lines)
    if lines:
        assert done == "" and recs.count(None) == len(recs)


@pytest.mark.parametrize("table, column, value, line", [
    ("records", "serialized_data", "text", "Corrupt database row"),
    ("records", "depends", b"\x81\x82", "Corrupt database row"),
    ("records", "scanned_url", b"junk", "Corrupt database row"),
    ("records", "for_scope", 7, "Corrupt scope name"),
    ("records", "for_scope", dbdamage.TextBytes(b"\xff"), "Corrupt scope name"),
    ("records", "for_scope", "m[0|", "Corrupt scope name"),
    ("files", "token_data", "text", "Corrupt token table"),
])
def test_damage_that_must_be_noticed(project, table, column, value, line):
    names, recs, out, done = read_damaged(project, table, column, value)
    assert out.count(line) == 1 and done == ""


def scan(folder, db):
    out = io.StringIO()
    return projectscan.Run(str(folder), str(db), out=out), out.getvalue()


# The project scan over a damaged row: the coordinator finds the file current by its
# scans done, reading its records back finds the damage, and the file is left to scan
# again; the next scan reads everything back.
def test_project_scan_rescans_a_damaged_file(tmp_path):
    folder = tmp_path / "p"
    folder.mkdir()
    (folder / "m.py").write_text(dbdamage.SOURCE)
    (folder / "n.py").write_text("x = 1\n")
    db = tmp_path / "a.db"
    first, _ = scan(folder, db)
    # A record of m.py: the library's files the scan reaches are stored too.
    con = sqlite3.connect(str(db))
    (rowid,) = con.execute("SELECT r.rowid FROM records r JOIN files f ON r.file_id = f.id "
                           "WHERE f.url LIKE '%/p/m.py' ORDER BY r.rowid").fetchone()
    con.close()
    assert dbdamage.Update(str(db), "records", "serialized_data", "text", rowid=rowid)
    damaged, _ = scan(folder, db)
    again, _ = scan(folder, db)
    assert damaged["incomplete"] == 1 and damaged["read"] == 1
    assert [p for p, _ in damaged["problems"]] == [str(folder / "m.py")]
    assert again["incomplete"] == 0 and again["read"] + again["scanned"] == 2
    assert again["per_file"] == first["per_file"]


# Random bytes in the pages: the scan either reads a sound database or stops with the
# database's own error; never another exception.
def test_random_bytes_in_the_pages():
    done = run_fresh(f"""
import io, os, random, shutil, sys, tempfile
sys.path[:0] = [{str(ROOT / "tests")!r}, {str(ROOT / "demo")!r}]
import projectscan
from pysource import analysisdb
work = tempfile.mkdtemp()
try:
    folder = os.path.join(work, "p")
    os.mkdir(folder)
    for i in range(4):
        with open(os.path.join(folder, "m%d.py" % i), "w") as f:
            f.write("".join("class C%d:\\n    def m(self):\\n        self.v = %d\\n" % (j, j)
                            for j in range(30)))
    db, good = os.path.join(work, "a.db"), os.path.join(work, "good.db")
    projectscan.Run(folder, db, out=io.StringIO())
    shutil.copyfile(db, good)
    outcomes = set()
    for seed in range(30):
        shutil.copyfile(good, db)
        data = bytearray(open(db, "rb").read())
        rnd = random.Random(seed)
        for _ in range(rnd.choice([5, 50, 500])):
            data[rnd.randrange(100, len(data))] = rnd.randrange(256)
        open(db, "wb").write(bytes(data))
        try:
            projectscan.Run(folder, db, out=io.StringIO())
            outcomes.add("read")
        except analysisdb.CAnalysisDbError:
            outcomes.add("refused")
finally:
    shutil.rmtree(work)
print(sorted(outcomes))
""", timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[-2] in ("['read', 'refused']", "['refused']", "['read']")
