"""The per-file entries of pysource.scoperec: their fields and scans done, the listings
and drops over the record store and the cross-file index, and the dependency stamp of
a stored record with its check."""
import gc
import io
import math

import pytest

import _scoperec_probe as probe
import leakcheck
import scoperec_owner
from pysource import _quickget, scoperec, symrec
from zirkbase import location, timeout

Entry = scoperec._CPerFileEntry
Key = scoperec.CScopeRecKey
PRIMARY, DERIVED = scoperec_owner.PRIMARY, scoperec_owner.DERIVED

F, G, H = (location.CreateFromUrl(f"file:///perfile/{n}.py") for n in "fgh")


class Owner(scoperec_owner.Owner):
    """The facts cache as far as the entries, the index and the store reach it: entries
    made on demand at the time GetDiskMTime reads, and a logger writing to a buffer."""

    def __init__(self, scan_names=(PRIMARY, DERIVED)):
        super().__init__(scan_names)
        self._fCrossFileData = scoperec._CCrossFileData(None, 2000)
        probe.set_cross_file_owner(self._fCrossFileData, self)
        self.fLog = _quickget.CLogger("InfoCache")
        self.log_file = io.StringIO()
        self.fLog.SetOutputFile(self.log_file)
        self.disk_times = {}  # what GetDiskMTime reads for a file without an entry
        self.asked = []

    def GetDiskMTime(self, loc):
        return self.disk_times.get(loc, -1.0)

    def GetDiskModTimeUsed(self, loc, read_if_needed=True):
        self.asked.append(loc)
        entry = self._fPerFileDict.get(loc)
        if entry is not None:
            return entry.disk_mtime
        return self.GetDiskMTime(loc) if read_if_needed else None

    def _GetPerFile(self, loc, create):
        entry = self._fPerFileDict.get(loc)
        if entry is None and create:
            entry = self._fPerFileDict[loc] = Entry(self, loc, self.GetDiskMTime(loc))
        return entry

    def lines(self):
        return self.log_file.getvalue().splitlines()


@pytest.fixture(autouse=True)
def clean_loop():
    timeout.Reset()
    yield
    timeout.Reset()


def entry_for(owner, loc, mtime=5.0):
    """The cache's entry of the file, made at `mtime` when it has none."""
    return owner._fPerFileDict.setdefault(loc, Entry(owner, loc, mtime))


def scope(loc, name):
    return symrec.Scope(loc, name)


def names(*short):
    """The scope names as the interned scopes of a file carry them."""
    return {scope(F, n).name for n in short}


def key(for_scope, scanned_scope=None, scan=PRIMARY):
    return Key(for_scope, scan, for_scope if scanned_scope is None else scanned_scope)


def live(owner, k, seen=None, mtime=5.0):
    """An active key with its live record in the cross-file index."""
    cross = owner._fCrossFileData
    cross.AddInfoKey(k)
    r = scoperec.CScopeRec(k, b"", mtime, False)
    if seen is not None:
        r.scopes_seen = set(seen)
    cross._DbgUpdateExistingSourceInfo(k, r)
    return k


def stored(owner, k, mtime=5.0):
    """A serialized record of the key in the record store."""
    owner._fSerializedStore.StoreSerializedRecord(
        scoperec._SerializedRecord(k, b"\x80", b"", b"", None, None, False, True, mtime))
    return k


# ---------------------------------------------------------------------------
# Fields, construction and scans done


def test_new_entry_fields():
    owner = Owner()
    e = Entry(info_cache=owner, loc=F, disk_mtime=5)
    assert (e.fInfoCache, e.loc, e.disk_mtime) == (owner, F, 5.0)
    assert type(e.disk_mtime) is float
    assert e._fCrossFileData is owner._fCrossFileData
    assert e._fSerializedStore is owner._fSerializedStore
    assert e.all_db_scope_names is probe.empty_frozenset()
    assert (e.fProjectLocs, e.serialized_data_dict, e.fEOLBlindChecksum) == ((), None, None)
    assert (e.fScansDone, e.fScansDoneNeedsToBeWritten, e.clear_db, e.fDatabaseChanged) == (
        "", True, False, False)
    for name in ("loc", "disk_mtime", "fScansDone", "clear_db", "fScansDoneNeedsToBeWritten"):
        with pytest.raises(AttributeError):
            setattr(e, name, None)
    with pytest.raises(TypeError):
        type("Sub", (Entry,), {})


def test_allocated_entry_before_its_constructor():
    e = Entry.__new__(Entry)
    assert (e.fInfoCache, e.loc, e.fScansDone, e.disk_mtime, e.clear_db) == (
        None, None, None, 0.0, False)
    with pytest.raises(TypeError):
        e.IsPrimaryScanDone()
    with pytest.raises(TypeError):
        e.GetScopesInMemory()


class WrongCompanions(Owner):
    def __init__(self, cross=None, store=None):
        super().__init__()
        if cross is not None:
            self._fCrossFileData = cross
        if store is not None:
            self._fSerializedStore = store


@pytest.mark.parametrize("args, error", [
    ((object(), F, 5.0), TypeError),
    ((None, F, 5.0), TypeError),
    ((WrongCompanions(cross={}), F, 5.0), TypeError),
    ((WrongCompanions(store=scoperec._CCrossFileData(None, 1)), F, 5.0), TypeError),
    ((Owner(), F, "5"), TypeError),
    ((Owner(), F), TypeError),
])
def test_construction_errors(args, error):
    with pytest.raises(error):
        Entry(*args)


def test_cache_without_companions():
    class Bare(scoperec.CInfoCache):
        pass
    with pytest.raises(AttributeError):
        Entry(Bare(), F, 5.0)


def test_set_scans_done():
    e = Entry(Owner(), F, 5.0)
    probe.set_per_file_fields(e, fScansDoneNeedsToBeWritten=False)
    e.SetScansDone("")
    assert (e.fScansDone, e.fScansDoneNeedsToBeWritten) == ("", False)
    e.SetScansDone(scans_done=":d,:p")
    assert (e.fScansDone, e.fScansDoneNeedsToBeWritten) == (":d,:p", True)
    probe.set_per_file_fields(e, fScansDoneNeedsToBeWritten=False)
    e.SetScansDone("".join([":d,", ":p"]))  # equal, not the same object
    assert e.fScansDoneNeedsToBeWritten is False
    with pytest.raises(TypeError):
        e.SetScansDone(None)
    with pytest.raises(TypeError):
        e.SetScansDone()
    assert e.fScansDone == ":d,:p"


@pytest.mark.parametrize("scan_names, done, expected", [
    ((), ":p", False),
    ((":p",), "", False),
    ((":p",), ":p", True),
    ((":p", ":d"), ":d,:p", True),
    ((":p", ":d"), ":d", False),
    # The primary name must be one of the names, not a part of one.
    ((":p",), ":p2", False),
    ((":p",), ":a,:p2,:q", False),
    ((":p2",), ":p", False),
    ((":p",), ":a,:p", True),
])
def test_is_primary_scan_done(scan_names, done, expected):
    owner = Owner(scan_names)
    e = Entry(owner, F, 5.0)
    e.SetScansDone(done)
    assert e.IsPrimaryScanDone() is expected
    assert probe.per_file_slot(e, "IsPrimaryScanDone") == (int(expected), None)


def test_is_primary_scan_done_reads_the_index_owner():
    owner = Owner()
    e = Entry(owner, F, 5.0)
    e.SetScansDone(PRIMARY)
    probe.set_cross_file_owner(owner._fCrossFileData, Owner(scan_names=(":other",)))
    assert e.IsPrimaryScanDone() is False
    owner._fCrossFileData._fInfoCache.fScanNames = [1]
    with pytest.raises(TypeError):
        e.IsPrimaryScanDone()
    assert probe.per_file_slot(e, "IsPrimaryScanDone") == (-2, "TypeError")


# ---------------------------------------------------------------------------
# Listings and drops


def populate(owner):
    """File F: "" active and stored, "C" active only, "S" stored only, "T" stored at
    -1.0; trimming sets F's records aside (to be written, or transient).  File G: ""
    active and stored."""
    fm, fc, fs, ft = (scope(F, n) for n in ("", "C", "S", "T"))
    gm = scope(G, "")
    for s in (fm, fc, gm):
        live(owner, key(s))
    for s, t in ((fm, 5.0), (fs, 5.0), (ft, -1.0)):
        stored(owner, key(s), t)
    owner._fSerializedStore.Trim(0)
    assert owner._fSerializedStore.GetScopesForLoc(F) == set()
    stored(owner, key(gm))


@pytest.mark.parametrize("kind", [frozenset, set])
def test_listings_at_a_disk_time(kind):
    owner = Owner()
    populate(owner)
    e = entry_for(owner, F)
    probe.set_per_file_fields(e, all_db_scope_names=kind(names("", "S", "D")))
    assert e.GetScopesInMemory() == {scope(F, n) for n in ("", "C", "S", "T")}
    not_in_memory = e.GetScopeNamesNotInMemory()
    assert not_in_memory == names("D") and type(not_in_memory) is kind
    every = e.GetAllScopeNames()
    assert every == names("", "C", "S", "T", "D") and type(every) is kind
    assert e.all_db_scope_names == names("", "S", "D")


def test_listings_of_an_unsaved_buffer():
    owner = Owner()
    populate(owner)
    e = entry_for(owner, F, -1.0)
    probe.set_per_file_fields(e, all_db_scope_names=frozenset(names("", "D")))
    assert e.GetScopeNamesNotInMemory() == ()
    assert e.GetAllScopeNames() == names("", "C", "S", "T")


def test_listings_of_a_file_with_nothing_in_memory():
    owner = Owner()
    e = entry_for(owner, H)
    assert e.GetScopesInMemory() == set()
    assert e.GetScopeNamesNotInMemory() == frozenset() and e.GetAllScopeNames() == frozenset()


@pytest.mark.parametrize("name, status", [
    ("", 2),     # active keys and stored records: active wins
    ("C", 2),
    ("S", 1),    # stored only
    ("T", 1),    # set aside by trimming
    ("D", 0),    # in the database only
    ("N", -1),   # nowhere
])
def test_scope_cache_status(name, status):
    owner = Owner()
    populate(owner)
    e = entry_for(owner, F)
    probe.set_per_file_fields(e, all_db_scope_names=frozenset(names("", "S", "D")))
    assert e.GetScopeCacheStatus(scope(F, name)) == status
    assert probe.per_file_slot(e, "GetScopeCacheStatus", scope(F, name)) == (status, None)


def test_scope_cache_status_reads_the_own_file_only():
    owner = Owner()
    populate(owner)
    e = entry_for(owner, H)
    # G's module scope has active keys, but not in this entry's file.
    assert e.GetScopeCacheStatus(scope(G, "")) == 1
    with pytest.raises(TypeError):
        e.GetScopeCacheStatus("")
    probe.set_per_file_fields(e, _fCrossFileData=None)
    with pytest.raises(TypeError):
        e.GetScopeCacheStatus(scope(F, ""))
    assert probe.per_file_slot(e, "GetScopeCacheStatus", scope(F, "")) == (-2, "TypeError")


def test_clear_all_info_drops_the_file_only():
    owner = Owner()
    populate(owner)
    e = entry_for(owner, F)
    e.SetScansDone(PRIMARY)
    cross, store = owner._fCrossFileData, owner._fSerializedStore
    assert e.ClearAllInfo() is None
    assert e.GetScopesInMemory() == set()
    assert store.GetScopesForLoc(F, True) == set() and cross.GetForLocDict(F) is None
    assert cross._DbgAllInfoKeys() == {key(scope(G, ""))}
    assert store.GetScopesForLoc(G, True) == {scope(G, "")}
    assert (e.fScansDone, e.disk_mtime) == (PRIMARY, 5.0)


def discard_setup(owner):
    """Keys of F scanned at F's "" and "C"; keys of G whose records read F's "C", F as
    a whole, and G itself."""
    fm, fc = scope(F, ""), scope(F, "C")
    gm, gc_ = scope(G, ""), scope(G, "C")
    keys = {
        "f-module": live(owner, key(fm)),
        "f-class": live(owner, key(fc)),
        "f-class-derived": live(owner, key(fm, fc, DERIVED)),
        "g-reads-c": live(owner, key(gm, scan=DERIVED), seen={fc}),
        "g-reads-f": live(owner, key(gc_, scan=DERIVED), seen={symrec.WildcardScope(F)}),
        "g-own": live(owner, key(scope(G, "D"), scan=DERIVED), seen={gm}),
    }
    return keys


@pytest.mark.parametrize("scanned, changed, removed, marked", [
    (["*"], False, {"f-module", "f-class", "f-class-derived"}, set()),
    (["C", "*"], False, {"f-module", "f-class", "f-class-derived"}, set()),
    (["C"], False, {"f-class", "f-class-derived"}, set()),
    ([], False, set(), set()),
    (["C"], True, {"f-class", "f-class-derived"}, {"g-reads-c", "g-reads-f"}),
    (("",), True, {"f-module"}, {"g-reads-f"}),
    ({"*"}, True, {"f-module", "f-class", "f-class-derived"}, {"g-reads-c", "g-reads-f"}),
])
def test_discard_info_for_scanned_scopes(scanned, changed, removed, marked):
    owner = Owner()
    keys = discard_setup(owner)
    log = []
    cross = owner._fCrossFileData
    cross.connect("needs-scan-keys-updated", lambda o, m, u: log.append(m))
    e = entry_for(owner, F)
    assert e.DiscardInfoForScannedScopes(scanned, changed) is None
    assert cross._DbgAllInfoKeys() == {k for n, k in keys.items() if n not in removed}
    assert cross._DbgAllNeedsScanInfoKeys() == {keys[n] for n in marked}
    assert log == ([{keys[n] for n in marked}] if changed else [])


def test_discard_errors():
    owner = Owner()
    e = entry_for(owner, F)
    with pytest.raises(TypeError):
        e.DiscardInfoForScannedScopes(5, False)
    with pytest.raises(TypeError):
        e.DiscardInfoForScannedScopes(["C"])


# ---------------------------------------------------------------------------
# The dependency stamp


def test_build_dep_mtimes():
    owner = Owner()
    owner.disk_times[H] = 9.5
    e = entry_for(owner, F)
    entry_for(owner, G, 7.25)
    assert e._BuildDepMtimes(None) == {} and e._BuildDepMtimes([]) == {}
    assert e._BuildDepMtimes({scope(F, ""), scope(F, "C")}) == {} and owner.asked == []
    seen = [scope(G, ""), scope(F, ""), scope(G, "C"), scope(H, "x"), symrec.WildcardScope(G)]
    stamp = e._BuildDepMtimes(scopes_seen=seen)
    assert stamp == {G: 7.25, H: 9.5} and list(stamp) == [G, H]
    assert owner.asked == [G, H] and H not in owner._fPerFileDict
    assert all(type(t) is float for t in stamp.values())


@pytest.mark.parametrize("seen, error", [
    ([scope(G, ""), "G"], TypeError),
    ([None], AttributeError),
    (5, TypeError),
])
def test_build_dep_mtimes_errors(seen, error):
    e = entry_for(Owner(), F)
    with pytest.raises(error):
        e._BuildDepMtimes(seen)


def test_build_dep_mtimes_takes_the_caches_float():
    class IntTimes(Owner):
        def GetDiskModTimeUsed(self, loc, read_if_needed=True):
            return {G: 3, H: "late"}[loc]
    e = entry_for(IntTimes(), F)
    assert e._BuildDepMtimes([scope(G, "")]) == {G: 3.0}
    with pytest.raises(TypeError):
        e._BuildDepMtimes([scope(H, "")])


# ---------------------------------------------------------------------------
# The check


def mtime_line(loc, stamped, current):
    return f"InfoCache: mtimes mismatch for {loc!r}: {stamped!r} != {current!r}"


@pytest.mark.parametrize("stamped, current, valid", [
    (5.0, 5.0, True),
    (math.nextafter(5.0, 6.0), 5.0, False),
    (math.nextafter(5.0, 4.0), 5.0, False),
    (-1.0, -1.0, True),
    (-1.0, 7.0, False),
    (0.0, 0.0, True),
    (0.0, -1.0, False),
    (5, 5.0, True),
    (math.nan, math.nan, False),
])
def test_check_depends_compares_exact_times(stamped, current, valid):
    owner = Owner()
    e = entry_for(owner, F)
    entry_for(owner, G, current)
    assert e._CheckDepends({G: stamped}, None) is valid
    assert owner.lines() == ([] if valid else [mtime_line(G, float(stamped), current)])


def test_check_depends_trivial_cases():
    owner = Owner()
    e = entry_for(owner, F, 3.0)
    # No factory is set up: resolving anything would fail.
    assert e._CheckDepends(None, None) is True
    assert e._CheckDepends({}, frozenset()) is True
    assert e._CheckDepends(dep_mtimes={F: 123.0}, resolved_imports=None) is True
    assert owner.lines() == [] and list(owner._fPerFileDict) == [F]


def test_check_depends_creates_entries_for_unknown_files():
    owner = Owner()
    owner.disk_times.update({G: 4.0, H: 6.0})
    e = entry_for(owner, F)
    assert e._CheckDepends({G: 4.0}, None) is True
    assert owner._fPerFileDict[G].disk_mtime == 4.0
    # The first mismatch ends the walk: H gets no entry, no import is looked at.
    bad_import = frozenset({("not", "a triple", "at", "all")})
    assert e._CheckDepends({G: 4.5, H: 6.0}, bad_import) is False
    assert H not in owner._fPerFileDict
    assert owner.lines() == [mtime_line(G, 4.5, 4.0)]
    with pytest.raises(ValueError):
        e._CheckDepends({G: 4.0}, bad_import)


def test_check_depends_of_an_entry_that_is_none():
    class NoEntries(Owner):
        def _GetPerFile(self, loc, create):
            return None
    owner = NoEntries()
    e = entry_for(owner, F)
    with pytest.raises(AttributeError):
        e._CheckDepends({G: 5.0}, None)


@pytest.mark.parametrize("dep_mtimes, imports, error", [
    ([(G, 5.0)], None, TypeError),
    (None, {(F, "os", None)}, TypeError),
    (None, [(F, "os", None)], TypeError),
    ({G: "5.0"}, None, TypeError),
    ({G: None}, None, TypeError),
    (None, frozenset({(F, "os")}), ValueError),
    (None, frozenset({5}), TypeError),
])
def test_check_depends_bad_input(make_cache, dep_mtimes, imports, error):
    make_cache()
    owner = Owner()
    e = entry_for(owner, F)
    entry_for(owner, G)
    with pytest.raises(error):
        e._CheckDepends(dep_mtimes, imports)
    if isinstance(dep_mtimes, dict) or dep_mtimes is None and isinstance(imports, frozenset):
        assert probe.per_file_slot(e, "_CheckDepends", dep_mtimes, imports) == (
            -2, error.__name__)


def test_check_depends_growing_stamp():
    class Growing(Owner):
        def _GetPerFile(self, loc, create):
            self.stamp[H] = 1.0
            return super()._GetPerFile(loc, create)
    owner = Growing()
    owner.stamp = {G: -1.0}
    e = entry_for(owner, F)
    with pytest.raises(RuntimeError):
        e._CheckDepends(owner.stamp, None)


def test_get_other_per_file():
    owner = Owner()
    e = entry_for(owner, F)
    g = entry_for(owner, G)
    assert probe.per_file_slot(e, "_GetOtherPerFile", F, False) == (e, None)
    assert probe.per_file_slot(e, "_GetOtherPerFile", G, False) == (g, None)
    assert probe.per_file_slot(e, "_GetOtherPerFile", H, False) == (None, None)
    assert H not in owner._fPerFileDict
    made, exc = probe.per_file_slot(e, "_GetOtherPerFile", H, True)
    assert exc is None and owner._fPerFileDict[H] is made and made.disk_mtime == -1.0
    owner._fPerFileDict[H] = "entry"
    assert probe.per_file_slot(e, "_GetOtherPerFile", H, True) == (None, "TypeError")


TREE = {
    "stubs/builtins.pyi": "",
    "lib/helper.py": "",
    "lib/gone.py": "",
    "proj/main.py": "",
    "proj/pkg/__init__.py": "",
    "proj/pkg/sib.py": "",
}


def test_check_depends_resolves_imports_again(make_cache, tree, at):
    _, factory = make_cache()
    owner = Owner()
    main = at("proj/main.py")
    e = entry_for(owner, main)
    entry_for(owner, G, 5.0)
    pkg_init = at("proj/pkg/__init__.py")
    imports = frozenset({(main, "helper", at("lib/helper.py")), (main, "nosuch", None),
                         (pkg_init, ".sib", at("proj/pkg/sib.py")),
                         (main, "gone", at("lib/gone.py"))})
    assert e._CheckDepends({G: 5.0}, imports) is True
    # A new project module shadows the library's: the name resolves elsewhere.
    (tree / "proj" / "helper.py").write_text("")
    factory.emit("import-resolution-changed")
    assert e._CheckDepends({G: 5.0}, imports) is False
    assert owner.lines() == [
        f"InfoCache: resolved-import mismatch for {main!r} 'helper': "
        f"{at('proj/helper.py')!r} != {at('lib/helper.py')!r}"]
    # ... but only once every stamped time matched.
    assert e._CheckDepends({G: 6.0}, imports) is False
    assert owner.lines()[1:] == [mtime_line(G, 6.0, 5.0)]
    (tree / "proj" / "helper.py").unlink()
    (tree / "lib" / "gone.py").unlink()
    factory.emit("import-resolution-changed")
    assert e._CheckDepends(None, imports) is False
    assert owner.lines()[2:] == [
        f"InfoCache: resolved-import mismatch for {main!r} 'gone': None != {at('lib/gone.py')!r}"]


def test_check_depends_without_logging():
    owner = Owner()
    owner.fLog.SetOutputFile(None)
    e = entry_for(owner, F)
    entry_for(owner, G, 5.0)
    assert e._CheckDepends({G: 6.0}, None) is False
    assert probe.per_file_slot(e, "_CheckDepends", {G: 6.0}, None) == (0, None)


# ---------------------------------------------------------------------------
# The collector


def test_entries_and_their_cache_leak_nothing():
    # Each entry is in a cycle with its cache's _fPerFileDict.
    def workload():
        owner = Owner()
        populate(owner)
        e = entry_for(owner, F)
        e._CheckDepends(e._BuildDepMtimes([scope(G, ""), scope(H, "")]), frozenset())
        e.GetAllScopeNames()
        e.DiscardInfoForScannedScopes(["*"], True)
        e.ClearAllInfo()
        del owner, e
        timeout.Reset()  # the store's idle discard pass, which holds the store
        gc.collect()

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
