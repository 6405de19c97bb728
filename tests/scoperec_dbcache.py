"""The scope facts cache as far as the database side of the record store and the
per-file entries reach it: a codec, an analysis manager holding the database, entries
made on demand, and a database stand-in that records every call."""
import contextlib
import io
import logging
import os
import types

import pytest

import _scoperec_probe as probe
import leakcheck
import scoperec_owner
from pysource import _quickget, analysisdb, factcodec, manager, scoperec, symrec
from zirkbase import location, timeout

PRIMARY, DERIVED = scoperec_owner.PRIMARY, scoperec_owner.DERIVED


class Cache(scoperec_owner.Owner):
    """Entries are made at `disk_times` (5.0 when not given), filled with the
    database's scope names like the real cache does when `fill` is set."""

    def __init__(self, db, scan_names=(PRIMARY, DERIVED), fill=False):
        super().__init__(scan_names)
        self._fCrossFileData = scoperec._CCrossFileData(None, 2000)
        probe.set_cross_file_owner(self._fCrossFileData, self)
        self.fInfoSerializer = factcodec.CScopeRecSerializer()
        self._fAnaMgr = types.SimpleNamespace(fAnalysisDb=db, fPrimaryScanName=scan_names[0],
                                              fInfoCache=self)
        self.fLog = _quickget.CLogger("InfoCache")
        self.fLog.SetOutputFile(io.StringIO())
        self.disk_times = {}
        self.fill = fill

    def GetDiskModTimeUsed(self, loc, read_if_needed=True):
        entry = self._fPerFileDict.get(loc)
        return entry.disk_mtime if entry is not None else self.disk_times.get(loc, -1.0)

    def _GetPerFile(self, loc, create):
        entry = self._fPerFileDict.get(loc)
        if entry is None and create:
            mtime = self.disk_times.get(loc, 5.0)
            entry = self._fPerFileDict[loc] = scoperec._CPerFileEntry(self, loc, mtime)
            if self.fill:
                db = self._fAnaMgr.fAnalysisDb
                names = db.ReadScopeNames(loc, self.fScanNames[0], mtime)[0]
                done, checksum = db.GetScansDone({loc: mtime}).get(loc, ("", None))
                probe.set_per_file_fields(entry, all_db_scope_names=set(names),
                                          fScansDone=done, fScansDoneNeedsToBeWritten=False)
        return entry

    def _IsPrimaryKey(self, key):
        return key.scan_name == self.fScanNames[0]

    @property
    def store(self):
        return self._fSerializedStore

    @property
    def cross(self):
        return self._fCrossFileData


class RecordingDb:
    """Answers as configured and records each call as (operation, arguments)."""

    def __init__(self):
        self.calls = []
        self.token_data = None  # bytes, None or an exception to raise
        self.names = set()
        self.rows = []
        self.clear_ok = True
        self.save_ok = True
        self.fail = {}  # operation -> exception raised once

    def _Call(self, name, *args):
        self.calls.append((name,) + args)
        exc = self.fail.pop(name, None)
        if exc is not None:
            raise exc

    def ops(self):
        return [c[0] for c in self.calls]

    def ReadFileTokenData(self, loc, mtime):
        self._Call("ReadFileTokenData", loc, mtime)
        if isinstance(self.token_data, Exception):
            raise self.token_data
        return self.token_data

    def ReadScopeNames(self, loc, scan_name, mtime):
        self._Call("ReadScopeNames", loc, scan_name, mtime)
        return set(self.names), None

    def ReadScopeDataRecords(self, loc, scan_names, scope_names, mtime):
        self._Call("ReadScopeDataRecords", loc, list(scan_names), list(scope_names), mtime)
        return self.rows

    def GetScansDone(self, mtime_by_loc):
        return {}

    def DeleteRecords(self, keys):
        self._Call("DeleteRecords", sorted(keys, key=repr))

    def ClearInfoForFiles(self, locs):
        self._Call("ClearInfoForFiles", list(locs))
        return self.clear_ok

    def SaveDataForFile(self, loc, rows, scans_done, mtime, tables, eol_checksum=None):
        self._Call("SaveDataForFile", loc, list(rows), scans_done, mtime, list(tables),
                   eol_checksum)
        return self.save_ok


def live(key, equivs=None, mtime=5.0, incomplete=False, seen=None, imports=None):
    """A scope facts record of `key` with the given names and their info bytes."""
    r = scoperec.CScopeRec(key, b"", mtime, incomplete)
    r.type_equivs = dict(equivs or {"x": b":c|0|"})
    if seen is not None:
        r.scopes_seen = set(seen)
    if imports is not None:
        r.resolved_imports = frozenset(imports)
    return r


def scope_rec(loc, name, mtime=100.0, scan=PRIMARY, scanned=None, **kw):
    """A record, as `live` makes it, of the scope `name` of `loc`, scanned in itself
    unless `scanned` names another scope."""
    return live(key(symrec.Scope(loc, name), scan, scanned), mtime=mtime, **kw)


def assert_no_leaks(workload, rounds=200, memory_bound=20000):
    """No reference growth, or no more than `memory_bound` traced bytes, over `rounds`
    runs of `workload`; the log records of signal handlers are silenced meanwhile."""
    logging.disable(logging.ERROR)
    try:
        if leakcheck.counts_references(scoperec):
            assert leakcheck.reference_growth(workload, rounds) < 200
        else:
            assert leakcheck.memory_growth(workload, rounds) < memory_bound
    finally:
        logging.disable(logging.NOTSET)


def module_file(folder, name, mtime, suffix=".py"):
    """The location of a real module file `name` under `folder`, holding one line and
    set to the modification time `mtime`."""
    path = folder / f"{name}{suffix}"
    path.write_text("x = 1\n")
    os.utime(path, (mtime, mtime))
    return location.CreateFromUrl(path.as_uri())


def module_files(folder, times):
    """Locations of real module files under `folder`, one per (name, time) of `times`."""
    return [module_file(folder, name, t) for name, t in times]


def write_file(cache, loc, recs, scans=PRIMARY):
    """Stores `recs` for `loc` and writes them, with the scans done, to the database."""
    entry = cache._GetPerFile(loc, True)
    for r in recs:
        assert entry.StoreScopeRec(r) != 0
    for scan in scans.split(","):
        cache.ChangeScansDone(loc, scan, True)
    cache.WriteToDatabase()


def second_cache(cache):
    """A second CInfoCacheImpl over the manager and database of `cache`."""
    other = scoperec.CInfoCacheImpl(cache._fAnaMgr, None, 150)
    other.SetScanNames([PRIMARY, DERIVED])
    return other


@contextlib.contextmanager
def heard_signals(cache):
    """A list of the cache's "scopes-modified" and "needs-scan-added" emissions while
    the block runs, each as (signal name, arguments after the cache)."""
    heard = []
    ids = [cache.connect(name, lambda *args, name=name: heard.append((name,) + args[1:]))
           for name in ("scopes-modified", "needs-scan-added")]
    try:
        yield heard
    finally:
        for i in ids:
            cache.disconnect(i)


def key(scope, scan=PRIMARY, scanned=None):
    return scoperec.CScopeRecKey(scope, scan, scope if scanned is None else scanned)


def scope(loc, name):
    return symrec.Scope(loc, name)


# Fixtures of the tests that import them.


@pytest.fixture(autouse=True)
def clean_loop():
    timeout.Reset()
    yield
    timeout.Reset()


@pytest.fixture
def db():
    return RecordingDb()


@pytest.fixture
def cache(db, monkeypatch):
    """A cache over `db`, the manager's cache (records write their blobs through it)."""
    c = Cache(db)
    monkeypatch.setattr(manager, "_gAnalysisMgr", c._fAnaMgr)
    return c


@contextlib.contextmanager
def real_cache(path, scan_names, *primary):
    """(cache, database) of a CInfoCacheImpl over a real manager and the SQLite stand-in
    at `path`; all three are destroyed, and the main loop reset, after."""
    timeout.Reset()
    db = analysisdb.CAnalysisDb(path)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fAnalysisDb = db
    cache = scoperec.CInfoCacheImpl(mgr, None, 150)
    cache.SetScanNames(scan_names, *primary)
    mgr.fInfoCache = cache
    try:
        yield cache, db
    finally:
        cache.destroy()
        db.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()
