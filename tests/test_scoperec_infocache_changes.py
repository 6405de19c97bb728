"""The scope facts cache following the environment's changes: edits of scopes, save
points reached and left, files changed on disk, import resolution changing; ClearFiles
and the discarding of a file's records by scope name.  The signals are emitted by the
environment's stand-in objects over real files and a real SQLite database."""
import io
import logging
import os
import sqlite3

import pytest

import _scoperec_probe as probe
from pysource import analysis, scoperec, symrec
from scoperec_dbcache import assert_no_leaks, heard_signals, module_files, real_cache, scope_rec as rec
from zirkbase import location, timeout
from zirkutils import savable

PRIMARY, DERIVED, WHOLE = ":p", ":d", ":w"
Entry = scoperec._CPerFileEntry


@pytest.fixture
def files(tmp_path):
    """Three real module files f, g, h at times 100.0, 200.0 and 300.0."""
    return module_files(tmp_path, (("f", 100.0), ("g", 200.0), ("h", 300.0)))


@pytest.fixture
def setup(tmp_path, files):
    """(cache, database path, heard signals); f and g have entries made as the cache
    makes them (watched, at their disk times), h has none."""
    path = tmp_path / "analysis.db"
    with real_cache(path, [PRIMARY, DERIVED, WHOLE], [PRIMARY, WHOLE]) as (cache, db):
        for loc in files[:2]:
            cache._GetPerFile(loc, True)
        with heard_signals(cache) as heard:
            yield cache, path, heard


def entry(cache, loc):
    return cache._DbgGetPerFileDict().get(loc)


def store(cache, records, live=True):
    """Stores the records and makes their keys active in the index, as reading does;
    with `live` the index holds the records too (and then drops the file's entry once
    it holds none of them)."""
    for r in records:
        assert cache.AddScopeRec(r) == scoperec.kAddChanged
        cache._fCrossFileData.AddInfoKey(r.key)
        if live:
            cache._fCrossFileData._DbgUpdateExistingSourceInfo(r.key, r)


def needs(heard):
    return [h[1:] for h in heard if h[0] == "needs-scan-added"]


def pairs(*keys):
    return {(k.scanned_scope, k.scan_name) for k in keys}


def whole(loc):
    return {(symrec.Scope(loc, "*"), PRIMARY), (symrec.Scope(loc, "*"), WHOLE)}


@pytest.fixture
def graph(setup, files):
    """Records of f: S's primary, A's derived made scanning S, T's primary; and g's U,
    whose scan saw S.  All live."""
    cache, path, heard = setup
    f, g = files[:2]
    S, T = symrec.Scope(f, "S|0|"), symrec.Scope(f, "T|0|")
    records = {"S": rec(f, "S|0|", 100.0), "A": rec(f, "A|0|", 100.0, DERIVED, S),
               "T": rec(f, "T|0|", 100.0), "U": rec(g, "U|0|", 200.0, DERIVED, seen=[S])}
    store(cache, records.values())
    del heard[:]
    return {n: r.key for n, r in records.items()}


# -- scope-logicals-modified


@pytest.mark.parametrize("scopes, matched, recorded, want", [
    ({"S|0|"}, None, 100.0, ["S", "A"]),   # the named scope's scans, not T's
    ({"S", "T"}, None, 100.0, ["S", "A", "T"]),   # names without indices
    ({"S|0|"}, 100.0, 100.0, None),        # lines of the recorded contents: nothing
    ({"S|0|"}, -1.0, -1.0, ["S", "A"]),    # an edited file always marks
    ({"*"}, None, 100.0, "whole"),         # the whole file: its whole-file scans only
])
def test_scope_logicals_modified(setup, files, graph, scopes, matched, recorded, want):
    cache, path, heard = setup
    f = files[0]
    probe.set_per_file_fields(entry(cache, f), disk_mtime=recorded, fScansDone=":p")
    ana = analysis.CPySourceAnalysis(f)
    ana.fLogicalCache.fMatchedDiskMTime = matched
    ana.ScopeLogicalsModified(scopes)
    cross = cache._fCrossFileData._fAllNeedsScanInfoKeys
    if want is None:
        assert heard == [] and entry(cache, f).fScansDone == ":p"
        return
    assert entry(cache, f).fScansDone == ""
    if want == "whole":
        assert needs(heard) == [(whole(f), 1)]
        assert {graph["S"], graph["A"], graph["T"]} <= cross
    else:
        assert needs(heard) == [(pairs(*(graph[n] for n in want)), 1)]
        assert {graph[n] for n in want} <= cross and graph["U"] not in cross


def test_an_edit_read_from_disk_asks_for_whole_file_rescans(setup, files, graph):
    cache, path, heard = setup
    f, g, h = files
    ana = analysis.CPySourceAnalysis(f)
    ana.UpdateFromCache()
    assert heard == []  # the first read changes nothing the cache holds
    with open(location.PathOf(f), "w") as out:
        out.write("y = 2\n")
    os.utime(location.PathOf(f), (150.0, 150.0))
    ana.UpdateFromCache()
    assert needs(heard) == [(whole(f), 1)]
    # A file the cache knows nothing of is ignored.
    del heard[:]
    other = analysis.CPySourceAnalysis(h)
    other.ScopeLogicalsModified({"*"})
    assert heard == [] and entry(cache, h) is None


# -- save-point


@pytest.fixture
def doc(setup, files):
    cache, path, heard = setup
    d = savable.CSavable(files[0], cache.fCacheMgr)
    yield d
    d.destroy()


def test_save_point_before_the_first_read_or_of_an_unknown_file(setup, files, doc, graph):
    cache, path, heard = setup
    doc.emit("save-point", doc, False)
    unknown = savable.CSavable(files[2], cache.fCacheMgr)
    unknown.Read()
    unknown.Edit()
    assert heard == [] and entry(cache, files[0]).disk_mtime == 100.0
    assert entry(cache, files[2]) is None


def test_leaving_the_save_point_carries_the_stored_records_over(tmp_path, files):
    """Records written by one cache are read from the database by another when its
    document is first edited, and kept as records of the edited contents."""
    f = files[0]
    path = tmp_path / "analysis.db"
    with real_cache(path, [PRIMARY, DERIVED], [PRIMARY]) as (cache, db):
        cache._GetPerFile(f, True)
        store(cache, [rec(f, "S|0|", 100.0), rec(f, "T|0|", 100.0)])
        cache.WriteToDatabase()
    with real_cache(path, [PRIMARY, DERIVED], [PRIMARY]) as (cache, db):
        heard = []
        cache.connect("needs-scan-added", lambda *a: heard.append(a))
        cache._GetPerFile(f, True)
        doc = savable.CSavable(f, cache.fCacheMgr)
        doc.Read()
        doc.emit("save-point", doc, True)  # at the recorded time: nothing to do
        assert entry(cache, f).disk_mtime == 100.0
        assert cache._fSerializedStore.GetRecordsForLoc(f, True) == []
        doc.Edit()
        assert entry(cache, f).disk_mtime == -1.0 and heard == []
        for name in ("S|0|", "T|0|"):
            assert cache.GetPrimaryScopeRec(symrec.Scope(f, name)) is not None
        doc.destroy()


def test_saving_with_a_new_time_asks_for_every_dependant(setup, files, doc, graph):
    cache, path, heard = setup
    f = files[0]
    doc.Read()
    doc.Edit()
    assert entry(cache, f).disk_mtime == -1.0
    doc.Save("x = 3\n")
    new_time = os.stat(location.PathOf(f)).st_mtime
    assert entry(cache, f).disk_mtime == new_time
    assert needs(heard) == [(pairs(*graph.values()), None)]
    # f's own keys went with its records; g's dependant stays marked.
    assert cache._fCrossFileData._fAllNeedsScanInfoKeys == {graph["U"]}


# -- external-files-changed


def test_files_touched_on_disk(setup, files, graph):
    cache, path, heard = setup
    f, g = files[:2]
    mgr = cache.fSavableMgr
    mgr.CheckWatchedFiles()
    assert heard == []
    os.utime(location.PathOf(f), (400.0, 400.0))
    mgr.CheckWatchedFiles()
    assert entry(cache, f).disk_mtime == 400.0
    # Whole-file scans of f; the scans of other files that saw f.
    assert needs(heard) == [(whole(f) | pairs(graph["U"]), 2)]


def test_an_edited_file_keeps_its_time_but_is_rescanned_whole(setup, files, graph):
    cache, path, heard = setup
    f, g = files[:2]
    probe.set_per_file_fields(entry(cache, f), disk_mtime=-1.0)
    os.utime(location.PathOf(f), (400.0, 400.0))
    os.utime(location.PathOf(g), (500.0, 500.0))
    cache.fSavableMgr.CheckWatchedFiles()
    assert entry(cache, f).disk_mtime == -1.0 and entry(cache, g).disk_mtime == 500.0
    assert needs(heard) == [(whole(f) | whole(g), 2)]


@pytest.mark.parametrize("change, recorded", [
    ({"F": ("F", -5)}, 0.0),         # a negative time counts as no file
    ({"F": ("F", 100)}, 100.0),      # the same time: only the whole-file rescans
    ({"F": [None, 7.5], "H": ()}, 7.5),  # any record with an item 1; unknown files skipped
])
def test_external_change_records(setup, files, change, recorded):
    cache, path, heard = setup
    f, g, h = files
    sub = {"F": f, "H": h}
    payload = {sub[k]: tuple(sub.get(x, x) for x in v) for k, v in change.items()}
    cache.fSavableMgr.emit("external-files-changed", cache.fSavableMgr, payload)
    assert entry(cache, f).disk_mtime == recorded
    assert needs(heard) == [(whole(f), 2)]


def test_external_change_of_no_cached_file_emits_nothing(setup, files):
    cache, path, heard = setup
    cache.fSavableMgr.emit("external-files-changed", cache.fSavableMgr,
                           {files[2]: (files[2], 5.0)})
    cache.fSavableMgr.emit("external-files-changed", cache.fSavableMgr, {})
    assert heard == []


# -- import-resolution-changed


def test_import_resolution_change_forgets_secondary_files(setup, files):
    cache, path, heard = setup
    cache._GetSecondaryFiles(files[0])
    cache._fReverseSecondaryFiles[files[1]].add(files[0])
    assert cache._CInfoCacheImpl__fSecondaryFiles
    cache._fAnaMgr.fAnalysisFactory.SetPaths()
    assert cache._CInfoCacheImpl__fSecondaryFiles == {}
    assert dict(cache._fReverseSecondaryFiles) == {}


# -- bad payloads and handlers that call back


@pytest.mark.parametrize("signal, payload, error", [
    ("external-files-changed", 5, TypeError),
    ("external-files-changed", {"F": 5}, TypeError),
    ("external-files-changed", {"F": ("F",)}, IndexError),
    ("external-files-changed", {"F": ("F", "soon")}, TypeError),
    ("scope-logicals-modified", 5, TypeError),
    ("scope-logicals-modified", {5}, TypeError),
    ("save-point", "no location", AttributeError),
])
def test_wrong_payloads_raise_inside_the_handler(setup, files, caplog, signal, payload, error):
    cache, path, heard = setup
    f = files[0]
    subst = lambda v: f if v == "F" else v
    if isinstance(payload, dict):
        payload = {subst(k): (tuple(subst(x) for x in v) if isinstance(v, tuple) else v)
                   for k, v in payload.items()}
    if signal == "external-files-changed":
        source, args = cache.fSavableMgr, (cache.fSavableMgr, payload)
    elif signal == "scope-logicals-modified":
        source = analysis.CPySourceAnalysis(f)
        args = (source, payload)
    else:
        source = savable.CSavable()
        args = (payload, True)
    with caplog.at_level(logging.ERROR):
        source.emit(signal, *args)
    # Handlers connected class-wide hear every emission: other caches alive in the
    # process (the worker's scanned standard library) log their own errors.
    ours = "CInfoCacheImpl object at %#x" % id(cache)
    assert [r.exc_info[0] for r in caplog.records if ours in r.getMessage()] == [error]
    # The cache goes on working.
    assert cache.AddScopeRec(rec(f, "S|0|", 100.0)) == scoperec.kAddChanged


def test_handlers_calling_back_into_the_cache(setup, files, graph, caplog):
    cache, path, heard = setup
    f, g = files[:2]

    def again(c, needs_set, priority):
        c.AddScopeRec(rec(g, "V|0|", c.GetDiskMTime(g)))
        c.ClearFiles([f], True)
        c.ClearFiles([g], False)

    i = cache.connect("needs-scan-added", again)
    with caplog.at_level(logging.ERROR):
        os.utime(location.PathOf(f), (400.0, 400.0))
        cache.fSavableMgr.CheckWatchedFiles()
        analysis.CPySourceAnalysis(g).ScopeLogicalsModified({"*"})
    cache.disconnect(i)
    assert caplog.records == []
    assert entry(cache, f).clear_db == 0  # cleared at once by the write
    cache.WriteToDatabase()


# -- ClearFiles


def rows(path):
    con = sqlite3.connect(path)
    try:
        return sorted(con.execute("SELECT url, for_scope FROM records JOIN files ON "
                                  "files.id = records.file_id").fetchall())
    finally:
        con.close()


def test_clear_files_logs_and_reports_even_when_empty(setup, files):
    cache, path, heard = setup
    out = io.StringIO()
    cache.fLog.SetOutputFile(out)
    cache.ClearFiles([], False)
    cache.ClearFiles(iter([files[0]]), 1)
    cache.fLog.SetOutputFile(None)
    assert out.getvalue().splitlines() == [
        "InfoCache: CInfoCache.ClearFiles called (clear_db=False): set()",
        "InfoCache: CInfoCache.ClearFiles called (clear_db=True): {%r}" % files[0]]
    assert heard == [("scopes-modified", {}, {}), ("scopes-modified", {files[0]: {"*"}}, {})]
    del heard[:]
    cache.BeginDeferScopesModified()
    cache.ClearFiles([files[1]], False)
    assert heard == []
    cache.FlushScopesModified()
    assert heard == [("scopes-modified", {files[1]: {"*"}}, {})]


def test_clear_files_in_memory_only(setup, files, graph):
    cache, path, heard = setup
    f, g, h = files
    cache.WriteToDatabase()
    before = rows(path)
    probe.set_per_file_fields(entry(cache, f), fScansDoneNeedsToBeWritten=False)
    cache.ClearFiles([f, h], False)
    # f's records are gone from memory and its entry with them; no entry for h.
    assert entry(cache, f) is None and entry(cache, h) is None
    assert f not in cache.fSavableMgr.fWatched
    assert cache.GetPrimaryScopeRec(symrec.Scope(f, "S|0|")) is None
    assert graph["U"] in cache._fCrossFileData._DbgAllInfoKeys()
    assert rows(path) == before


def test_clear_files_with_the_database(setup, files, graph):
    cache, path, heard = setup
    f, g, h = files
    cache.WriteToDatabase()
    assert {url for url, _ in rows(path)} == {f.fUrl, g.fUrl}
    os.remove(location.PathOf(h))
    cache.ClearFiles([f, h], True)
    # f's rows are cleared by the write made at once; its entry stays, watched.
    assert {url for url, _ in rows(path)} == {g.fUrl}
    e = entry(cache, f)
    assert e is not None and e.clear_db == 0 and e.fScansDone == ""
    assert f in cache.fSavableMgr.fWatched
    # The missing file's entry is made and keeps the request until a write can run.
    e = entry(cache, h)
    assert e is not None and e.clear_db == 1 and e.disk_mtime == 0.0
    assert h in cache.fSavableMgr.fWatched


def test_a_clear_the_database_refuses_is_kept(setup, files, graph, monkeypatch):
    cache, path, heard = setup
    f = files[0]
    cache.WriteToDatabase()
    db = cache._fAnaMgr.fAnalysisDb
    monkeypatch.setattr(db, "ClearInfoForFiles", lambda locs: False)
    cache.ClearFiles([f], True)
    e = entry(cache, f)
    assert e is not None and e.clear_db == 1 and f in cache.fSavableMgr.fWatched
    monkeypatch.undo()
    cache._WritePerFileToDatabase(e)
    assert e.clear_db == 0 and f.fUrl not in {url for url, _ in rows(path)}


@pytest.mark.parametrize("buffer_open, after", [(False, 0.0), (True, -1.0)])
def test_clear_files_of_an_edited_file(setup, files, buffer_open, after):
    cache, path, heard = setup
    f = files[0]
    e = entry(cache, f)
    probe.set_per_file_fields(e, disk_mtime=-1.0)
    if buffer_open:
        cache.fCacheMgr.OpenBuffer(f, 100.0, True)
    cache.ClearFiles([f], False)
    assert e.disk_mtime == after


# -- discarding by scope name


@pytest.mark.parametrize("names, remove, fields, written, stays, left", [
    # the whole file, kept: remove_if_empty false, clear_db set, scans done unwritten
    (["*"], False, {}, False, True, set()),
    (["*"], True, {"clear_db": True}, False, True, set()),
    (["*"], True, {"fScansDoneNeedsToBeWritten": True}, False, True, set()),
    # the whole file, dropped even while records wait to be written
    (["*"], True, {}, False, False, set()),
    # no file: any discard drops everything, and the scans-done flag
    (["S|0|"], True, {"disk_mtime": 0.0, "fScansDoneNeedsToBeWritten": True}, True, False,
     set()),
    # every scope in memory named: kept only while records wait to be written
    (["S|0|", "T|0|", "A|0|"], True, {}, False, True, set()),
    (["S|0|", "T|0|"], True, {}, False, True, set()),  # A was made scanning T
    (["S|0|", "T|0|", "A|0|"], True, {}, True, False, set()),
    # some scopes named: only the records scanned in them go
    (["S|0|"], True, {}, True, True, {"T", "A"}),
    (["S|0|"], False, {}, False, True, {"T", "A"}),
])
def test_discard_scope_rec_table(setup, files, names, remove, fields, written, stays, left):
    cache, path, heard = setup
    f = files[0]
    S = symrec.Scope(f, "S|0|")
    records = {"S": rec(f, "S|0|", 100.0), "T": rec(f, "T|0|", 100.0),
               "A": rec(f, "A|0|", 100.0, DERIVED, symrec.Scope(f, "T|0|"))}
    store(cache, records.values(), live=False)
    if written:
        cache.WriteToDatabase()
    e = entry(cache, f)
    probe.set_per_file_fields(e, **{"fScansDoneNeedsToBeWritten": False, **fields})
    calls = len(cache.fSavableMgr.fWatchCalls)
    assert cache._CInfoCacheImpl__DiscardScopeRec(e, names, True, remove) is None
    assert (entry(cache, f) is e) == stays
    removed = cache.fSavableMgr.fWatchCalls[calls:] == [("RemoveLocToWatch", f)]
    assert removed == (not stays)
    if fields.get("disk_mtime") == 0.0:
        assert e.fScansDoneNeedsToBeWritten == 0
    active = cache._fCrossFileData._DbgAllInfoKeys()
    assert {n for n, r in records.items() if r.key in active} == left


def test_discard_scope_rec_bad_arguments(setup, files):
    cache, path, heard = setup
    with pytest.raises(TypeError):
        cache._CInfoCacheImpl__DiscardScopeRec(None, ["*"], True, True)
    with pytest.raises(TypeError):
        cache._CInfoCacheImpl__DiscardScopeRec(entry(cache, files[0]), ["*"], True)


@pytest.mark.parametrize("names, added", [
    (["A|0|.f|0|"], {"A|0|.f|0|:", "A|0|:"}),
    (["A|0|"], {"A|0|:"}),
    (["", None], set()),
    ([], set()),
])
def test_add_instance_scopes_to_discard(setup, names, added):
    cache, path, heard = setup
    work = list(names)
    assert cache._AddInstanceScopesToDiscard(work) is None
    assert work[:len(names)] == names and set(work[len(names):]) == added
    assert len(work) == len(names) + len(added)


@pytest.mark.parametrize("bad", [[5], ("A|0|",), None])
def test_add_instance_scopes_bad_input(setup, bad):
    cache, path, heard = setup
    with pytest.raises(TypeError):
        cache._AddInstanceScopesToDiscard(bad)


def test_changes_do_not_leak(setup, files):
    cache, path, heard = setup
    f, g = files[:2]
    doc = savable.CSavable(f, cache.fCacheMgr)
    ana = analysis.CPySourceAnalysis(f)
    counter = [0]

    def workload():
        counter[0] += 1
        t = 100.0 + counter[0] % 2
        for r in (rec(f, "S|0|", cache.GetDiskMTime(f)),
                  rec(g, "U|0|", 200.0, DERIVED, seen=[symrec.Scope(f, "S|0|")])):
            cache.AddScopeRec(r)
            cache._fCrossFileData.AddInfoKey(r.key)
            cache._fCrossFileData._DbgUpdateExistingSourceInfo(r.key, r)
        ana.ScopeLogicalsModified({"S|0|"})
        os.utime(location.PathOf(f), (t, t))
        cache.fSavableMgr.CheckWatchedFiles()
        doc.Read()
        doc.Edit()
        cache.ClearFiles([f], counter[0] % 3 == 0)
        cache._GetPerFile(f, True)
        cache._fAnaMgr.fAnalysisFactory.SetPaths()
        cache.fCacheMgr.CloseBuffer(f)
        timeout.Reset()
        del heard[:]

    try:
        # The cache's tables settle over the first thousands of rounds, leaving a
        # one-off growth of up to about 18 KB in a window; a leak of 20 bytes a round
        # goes past the bound.
        assert_no_leaks(workload, 1600, memory_bound=32000)
    finally:
        doc.destroy()
        ana.destroy()
