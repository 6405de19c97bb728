"""A small project scanned into an analysis database, damaged in any column of its
rows, and read back through the real facts cache: what the damaged-database tests and
the database rows fuzz harness share (so no test framework is imported here)."""
import io
import os
import shutil
import sqlite3
import tempfile

from pysource import analysisdb, manager, regionscan, scoperec, symrec
from zirkbase import location, timeout

SOURCE = ("import os\n"
          "class A:\n"
          "    def m(self):\n"
          "        self.x = 1\n"
          "def f(a, b=1):\n"
          "    return a\n")
COLUMNS = {
    "records": ["for_scope", "scan_name", "scanned_url", "scanned_scope", "depends",
                "class_ibytes", "import_ibytes", "serialized_data"],
    "files": ["mtime", "scans_done", "checksum", "token_data", "projects"],
}


class Project:
    """One source file scanned into a database at `pristine`; `Fresh()` copies it to
    `path` for a case to damage."""

    def __init__(self, root=None):
        self.root = root or tempfile.mkdtemp(prefix="dbdamage")
        source = os.path.join(self.root, "m.py")
        with open(source, "w") as f:
            f.write(SOURCE)
        self.loc = location.CreateFromPath(source)
        self.pristine = os.path.join(self.root, "pristine.db")
        self.path = os.path.join(self.root, "case.db")
        with Session(self.root, self.pristine) as cache:
            scanner = regionscan.CWholeFilePrimaryScanner(self.loc, cache.fScanNames[0])
            assert scanner.Scan(1e300) is regionscan.kFinishedScanning
            scanner.destroy()
            cache.WriteToDatabase()
        with Session(self.root, self.pristine) as cache:
            self.names = set(cache.GetAllScopeNames(self.loc, True))

    def Fresh(self):
        shutil.copyfile(self.pristine, self.path)
        return self.path


class Session:
    """The analysis manager, database and facts cache over `db_path`, as the project
    scan makes them; entered, it gives the cache and captures what is printed."""

    def __init__(self, folder, db_path):
        self.folder, self.db_path = folder, db_path

    def __enter__(self):
        timeout.Reset()
        self.mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[self.folder]))
        self.db = self.mgr.fAnalysisDb = analysisdb.CAnalysisDb(self.db_path)
        self.cache = scoperec.CInfoCacheImpl(self.mgr, self.mgr.fLocCache, 0)
        self.cache.SetScanNames([self.mgr.fPrimaryScanName, ":derived"],
                                [self.mgr.fPrimaryScanName])
        self.mgr.fInfoCache = self.cache
        return self.cache

    def __exit__(self, *exc):
        self.cache.destroy()
        self.db.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()


def Update(path, table, column, value, rowid=None):
    """Stores `value` in `column` of the rows of `table` (only the row `rowid` when
    given); False when the database refuses it (a NOT NULL column given None)."""
    con = sqlite3.connect(path)
    try:
        where = "" if rowid is None else " WHERE rowid = %d" % rowid
        if isinstance(value, TextBytes):
            statement = "UPDATE %s SET %s = CAST(? AS TEXT)%s" % (table, column, where)
            value = bytes(value)
        elif value is Truncated:
            statement = "UPDATE %s SET %s = substr(%s, 1, length(%s) / 2)%s" % (
                table, column, column, column, where)
        else:
            statement = "UPDATE %s SET %s = ?%s" % (table, column, where)
        con.execute(statement, () if value is Truncated else (value,))
        con.commit()
        return True
    except sqlite3.IntegrityError:
        return False
    finally:
        con.close()


class TextBytes(bytes):
    """Bytes stored as TEXT, valid UTF-8 or not."""


Truncated = object()  # the column's own value cut to half its length


def ReadBack(project, path):
    """(scope names, records, printed text, scans done) of the project's file read from
    the database at `path` through a fresh facts cache, as the project scan reads a
    file back; the records are those of the names."""
    out = io.StringIO()
    import sys
    saved, sys.stdout = sys.stdout, out
    try:
        with Session(project.root, path) as cache:
            names = cache.GetAllScopeNames(project.loc, True)
            recs = cache.GetMultipleScopeRecs(
                project.loc, [symrec.Scope(project.loc, n) for n in sorted(names)])
            done = cache._GetPerFile(project.loc, False).fScansDone
    finally:
        sys.stdout = saved
    return names, recs, out.getvalue(), done


def Problem(project, names, recs):
    """What is wrong with a read's answer, or None: every name a scope name of the file,
    every record None or the record of its name."""
    if not all(isinstance(n, str) for n in names):
        return "a scope name that is not text"
    for name in names:
        try:
            symrec.Scope(project.loc, name)
        except (ValueError, AssertionError):
            return "a scope name that is no scope name: %r" % (name,)
    if len(recs) != len(names):
        return "records and names differ in number"
    for name, rec in zip(sorted(names), recs):
        if rec is not None and (not isinstance(rec, scoperec.CScopeRec)
                                or rec.key.for_scope != symrec.Scope(project.loc, name)):
            return "a record of another scope for %r" % (name,)
    return None
