"""The scope facts cache under callers that re-enter it: the database's methods, the
manager, the main loop's functions, the refinement policy and the signal handlers
call the cache again while one of its operations is under way.  Every operation
completes or refuses with RuntimeError; the cross-file index stays consistent, no
record is left queued for a file the cache no longer holds, and every record stored
reaches the database.  Each case runs in its own interpreter under a time limit,
over a real SQLite file."""
import pytest

from hostile_reentry import run_isolated

COMMON = """
import atexit, pathlib, random, shutil, tempfile
import scoperec_dbcache as dbc
from scoperec_dbcache import PRIMARY, DERIVED, real_cache, scope_rec, module_file, key
from pysource import scoperec, symrec
from zirkbase import timeout

T = 5000.0
TMP = pathlib.Path(tempfile.mkdtemp())
atexit.register(shutil.rmtree, TMP, True)
PATH = TMP / "analysis.db"
F, G = module_file(TMP, "f", T), module_file(TMP, "g", T)
S = {(loc, n): symrec.Scope(loc, n) for loc in (F, G) for n in ("", "C", "D", "E")}
with real_cache(PATH, [PRIMARY, DERIVED]) as (seed, _):
    for loc in (F, G):
        dbc.write_file(seed, loc, [scope_rec(loc, n, T) for n in ("", "C", "D")])

# Records whose storing the cache answered as a change, by key, until a Clear
# forgets them: each key must hold one of its records in the database at the end.
# A store, scan or Clear run from a callback of another lands before or after the
# outer one's own work: a store within a store leaves either record, and the keys of
# an edit within which a scan or Clear ran are not expected at all.
STORED = {}
# Edits begun: [stores, scans and Clears; scans and Clears].
EDITS = [0, 0]

def edit(op, drops):
    before = list(EDITS)
    EDITS[0] += 1
    EDITS[1] += drops
    answer = op()
    return answer, EDITS[0] != before[0] + 1, EDITS[1] != before[1] + drops

def store(rec):
    answer, nested, dropped = edit(lambda: cache.AddScopeRec(rec), 0)
    if dropped:
        STORED.pop(rec.key, None)
    elif answer == scoperec.kAddChanged:
        STORED[rec.key] = [rec] + (STORED.get(rec.key, []) if nested else [])

def clear():
    edit(cache.Clear, 1)
    STORED.clear()

def scan(loc, names):
    # The scan of the module scope: what it no longer produces leaves the database.
    module = S[loc, ""]
    recs = [scope_rec(loc, n, T, scanned=module) for n in names]
    _, nested, _ = edit(lambda: cache.AddScopeRecListForSingleScan(module, PRIMARY, recs), 1)
    for k in [k for k in STORED if k.scanned_scope == module and k.scan_name == PRIMARY]:
        del STORED[k]
    for r in recs:
        if nested:
            STORED.pop(r.key, None)
        else:
            STORED[r.key] = [r]

def held(entry):
    # An entry handed out is the one the cache holds for its file.
    assert entry is cache._DbgGetPerFileDict()[entry.loc], entry.loc

def flat(d):
    return {k for per in d.values() for ks in per.values() for k in ks}

def check(cache):
    cx = cache._fCrossFileData
    active, marked = cx._DbgAllInfoKeys(), cx._DbgAllNeedsScanInfoKeys()
    assert marked <= active
    assert flat(cx._fInfoKeysByScannedLoc) == active == flat(cx._fInfoKeysByForLoc)
    held = set(cache._DbgGetPerFileDict())
    queued = set(cache._fSerializedStore._fToWriteByLoc)
    assert queued <= held, (queued, held)
    cache.WriteToDatabase()
    assert cache._fSerializedStore.GetToWriteCount() == 0, (cache._fSerializedStore.GetToWriteCount(), cache._fSerializedStore._fToWriteByLoc)
    assert cache._fWriteToDatabaseIdleTag is None or timeout.PendingIdle()
    other = dbc.second_cache(cache)
    try:
        for k, recs in STORED.items():
            other.GetScopeRec(k.for_scope)
            got = other._GetInfoDictForScope(k.for_scope, None, None)
            assert got and k in got, k
            assert got[k].type_equivs in [r.type_equivs for r in recs], k
    finally:
        other.destroy()
    return True

def once(db, name, action):
    # The database's method `name` runs `action` at its next call, before its own work.
    real = getattr(db, name)
    def call(*args, **kwargs):
        setattr(db, name, real)
        action()
        return real(*args, **kwargs)
    setattr(db, name, call)

def attempt(op):
    try:
        op()
        return "done"
    except RuntimeError as e:
        # The facts cache refuses, or its merged-record cache does, mid-update.
        assert "CInfoCacheImpl" in str(e) or "refused while the cache is being updated" in str(e), e
        return "refused"
"""

# One operation of the cache; each runs over a cache that holds nothing of F yet, but
# the write, which first queues a record of F.
OPERATIONS = {
    "entry": "held(cache._GetPerFile(F, True))",
    "lookup": "cache.GetScopeRec(S[F, 'C'])",
    "merge-list": "cache._GetInfoListToMerge(S[F, 'C'], set(), set())",
    "store": "store(scope_rec(F, 'C', T, equivs={'z': b':c|1|'}))",
    "scan": "scan(F, ['', 'C'])",
    "write": "cache.WriteToDatabase()",
    "scans-done": "cache.ChangeScansDone(F, DERIVED, True)",
    "discard": "cache.MaybeDiscardPerFile(F)",
}
ACTIONS = {
    "clear": "clear()",
    "discard": "cache.MaybeDiscardPerFile(F)",
    "write": "cache.WriteToDatabase()",
    "store": "store(scope_rec(F, 'E', T))",
    "store-read": "store(scope_rec(F, 'C', T, equivs={'y': b':c|3|'}))",
    "lookup": "cache.GetScopeRec(S[F, 'D'])",
    "scans-done": "cache.ChangeScansDone(F, DERIVED, False)",
    "scan": "scan(F, ['', 'D'])",
}
HOOKED = ["ReadScopeNames", "GetScansDone", "ReadScopeDataRecords", "SaveDataForFile"]

ONE_CASE = """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    if {prepare}:
        store(scope_rec(F, "C", T, equivs={{"w": b":c|2|"}}))
    real = getattr(db, {hooked!r})
    once(db, {hooked!r}, lambda: print(attempt(lambda: {action})))
    print(attempt(lambda: {operation}))
    setattr(db, {hooked!r}, real)
    print(check(cache))
"""


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("hooked", HOOKED)
def test_a_database_method_calling_back_mid_operation(hooked, operation, action):
    out = run_isolated(COMMON + ONE_CASE.format(
        prepare=operation == "write", hooked=hooked, action=ACTIONS[action],
        operation=OPERATIONS[operation]))
    assert out[-1] == "True" and set(out[:-1]) <= {"done", "refused"}, out


def test_a_record_queued_while_its_file_is_saved_is_written_later():
    out = run_isolated(COMMON + """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    store(scope_rec(F, "C", T, equivs={"w": b":c|2|"}))
    def queue_more():
        store(scope_rec(F, "E", T))
        cache.ChangeScansDone(F, DERIVED, True)
    once(db, "SaveDataForFile", queue_more)
    cache.WriteToDatabase()
    waiting = cache._fSerializedStore.GetToWriteCount(F)
    owed = cache._GetPerFile(F, False).fScansDoneNeedsToBeWritten
    print(waiting, owed, check(cache))
    print(DERIVED in db.GetScansDone({F: T})[F][0].split(","))
""")
    assert out == ["1", "True", "True", "True"]


def test_an_entry_made_while_its_file_time_is_read_is_the_one_kept():
    # Reading F's time for its new entry runs a change of F, which makes the entry first.
    out = run_isolated(COMMON + """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    once(cache.fSavableMgr, "GetLastModTimes", lambda: cache.ChangeScansDone(F, DERIVED, True))
    held(cache._GetPerFile(F, True))
    cache.WriteToDatabase()
    print(DERIVED in db.GetScansDone({F: T})[F][0].split(","), check(cache))
""")
    assert out == ["True", "True"], out


# A write of F run from a database call of another write of F: the deletion the outer
# write is sending must not remove the row the inner one saved, nor the outer's save
# bring back a row whose deletion the inner one sent.  Whether the record of F's scope
# C (scanned from its module) is in the database at the end.
OVERLAPPING_WRITE = """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    cache.GetScopeRec(S[F, "C"]), cache.GetScopeRec(S[F, ""])
    scan(F, ["", "C"])
    {before}
    def inner():
        {inner}
        print(attempt(cache.WriteToDatabase))
    once(db, {hooked!r}, inner)
    print(attempt(cache.WriteToDatabase))
    print(check(cache))
    c = scope_rec(F, "C", T, scanned=S[F, ""]).key
    other = dbc.second_cache(cache)
    other.GetScopeRec(c.for_scope)
    print(c in (other._GetInfoDictForScope(c.for_scope, None, None) or {{}}))
    other.destroy()
"""


@pytest.mark.parametrize("hooked, before, inner, kept", [
    # C's row is deleted for a scan that dropped it, then C is stored again.
    ("DeleteRecords", "scan(F, ['']); scan(F, ['', 'C'])", "pass", True),
    # C's row is being saved when a scan drops it.
    ("SaveDataForFile", "pass", "scan(F, [''])", False),
], ids=["stored again while its deletion is sent", "dropped while its row is saved"])
def test_a_write_of_a_file_run_from_the_database_mid_write_of_it(hooked, before, inner, kept):
    out = run_isolated(COMMON + OVERLAPPING_WRITE.format(hooked=hooked, before=before,
                                                        inner=inner))
    assert out == ["done", "done", "True", str(kept)], out


# A lookup that reads F's rows from the database, its decoding of C's row running an
# operation first (the stand-in's row runs it at the decoder's first read of it): the
# row, older than what the operation stored or wrote, must neither replace that record
# nor cancel its write, nor stay in memory for a later store of the row's own value
# to count as no change.
ROW_DECODED = """
class Row(tuple):
    def __getitem__(self, i):
        if ARMED and tuple.__getitem__(self, 1).startswith("C|"):
            ARMED.pop()
            print(attempt(lambda: {inner}))
        return super().__getitem__(i)

ARMED = [True]
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    real = db.ReadScopeDataRecords
    db.ReadScopeDataRecords = lambda *args: [Row(r) for r in real(*args)]
    print(attempt(lambda: cache.GetScopeRec(S[F, "C"])))
    db.ReadScopeDataRecords = real
    print(ARMED, check(cache))
    store(scope_rec(F, "C", T))
    print(check(cache))
"""


@pytest.mark.parametrize("inner", [
    "store(scope_rec(F, 'C', T, equivs={'y': b':c|3|'}))",
    "[clear(), store(scope_rec(F, 'C', T, equivs={'y': b':c|3|'}))]",
    "clear()",
    "[store(scope_rec(F, 'C', T, equivs={'y': b':c|3|'})), cache.WriteToDatabase(),"
    " cache._fSerializedStore.Trim(0)]",
], ids=["a store", "a Clear and a store", "a Clear", "a store written and trimmed"])
def test_an_operation_run_while_a_row_is_decoded_is_not_undone_by_it(inner):
    out = run_isolated(COMMON + ROW_DECODED.format(inner=inner))
    assert out == ["done", "done", "[]", "True", "True"], out


def test_a_store_run_while_a_lookup_reads_the_token_table_is_decoded_and_written():
    # The lookup of C decodes its database record, reading F's token table; a store of
    # C run from that read makes a table of its own first, which the read must not
    # replace (the stored record no longer decoded and was dropped with its write), and
    # its record is the one the lookup answers, not the database's it was decoding.
    out = run_isolated(COMMON + """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    once(db, "ReadFileTokenData", lambda: store(scope_rec(F, "C", T, equivs={"y": b":c|3|"})))
    cache.GetScopeRec(S[F, "C"])
    held = cache._GetInfoDictForScope(S[F, "C"], None, None)
    print([sorted(r.type_equivs) for r in held.values()], check(cache))
""")
    assert out == ["[['y']]", "True"], out


def test_a_write_slice_that_fails_leaves_the_writes_scheduled():
    out = run_isolated(COMMON + """
with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    store(scope_rec(F, "C", T, equivs={"w": b":c|2|"}))
    def fail():
        raise OSError("disk full")
    once(db, "SaveDataForFile", fail)
    cache.ScheduleWriteToDatabase()
    try:
        timeout.RunIdleTurn()
    except OSError as e:
        print(e.args[0] == "disk full")
    cache.ScheduleWriteToDatabase()
    print([cb.__name__ for cb in timeout.PendingIdle()].count("_CB_WriteToDatabaseSlice"))
    timeout.RunUntilIdle()
    print(check(cache))
""")
    assert out == ["True", "1", "True"]


# Random operations where every callback the cache makes (database, manager, main loop,
# refinement policy, signal handlers) may run more random operations.
RANDOM = """
rnd = random.Random({seed})
import io, signal, sys
from hostile_reentry import sometimes_again
NAMES = ["", "C", "D", "E", "F"]
def op():
    r, loc = rnd.random(), rnd.choice([F, G])
    name = rnd.choice(NAMES)
    if r < 0.25:
        store(scope_rec(loc, name, T, equivs={{"v": b":c|%d|" % rnd.randint(0, 3)}}))
    elif r < 0.35:
        scan(loc, rnd.sample(NAMES, 2))
    elif r < 0.55:
        cache.GetScopeRec(S[loc, rnd.choice(NAMES[:4])])
    elif r < 0.6:
        cache.GetPrimaryScopeRec(S[loc, rnd.choice(NAMES[:4])])
    elif r < 0.7:
        cache.MaybeDiscardPerFile(loc)
    elif r < 0.8:
        cache.WriteToDatabase()
    elif r < 0.87:
        cache.ChangeScansDone(loc, DERIVED, rnd.random() < 0.5)
    elif r < 0.93:
        cache.Trim()
    elif r < 0.97:
        timeout.RunIdleTurn()
    else:
        clear()
def again(*args, **kwargs):
    sometimes_again(lambda: attempt(op), rnd, chance=0.2)

class Policy(scoperec.CDerivedRefinementPolicy):
    def AllowMark(self, key):
        again()
        return True
    def AllowArgRefresh(self, key):
        again()
        return True

HOOKS = []

# The environment's own code (the database stand-in, whose transactions do not nest)
# is not interrupted by the timer's handler.
QUIET = [0]

def hook(obj, name):
    real = getattr(obj, name)
    HOOKS.append((obj, name, real))
    def call(*args, **kwargs):
        again()
        QUIET[0] += 1
        try:
            return real(*args, **kwargs)
        finally:
            QUIET[0] -= 1
    setattr(obj, name, call)

def on_alarm(signum, frame):
    # Only where the cache runs other Python code (a location's hash, the
    # environment's functions); this test's own bookkeeping is left alone.
    if not QUIET[0] and frame.f_globals is not globals():
        again()

with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
    for name in HOOK_DB:
        hook(db, name)
    for name in ("idle_add", "timeout_add"):
        hook(timeout, name)
    for name in ("GetLastModTimes", "AddFileLocToWatch", "RemoveFileLocsToWatch"):
        hook(cache.fSavableMgr, name)
    cache.SetDerivedRefinementMarkPolicy(Policy())
    for name in ("scopes-modified", "needs-scan-added"):
        cache.connect(name, again)
    cache._fCrossFileData.connect("needs-scan-keys-updated", again)
    if {timer}:
        # Reports of callbacks' exceptions are kept in memory while the timer runs: a
        # buffered stream's write retried after the signal runs the handler with the
        # stream's lock held, and Python refuses the handler's own report there.
        sys.stderr = io.StringIO()
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        for i in range({count}):
            attempt(op)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if sys.stderr is not sys.__stderr__:
            sys.__stderr__.write(sys.stderr.getvalue())
            sys.stderr = sys.__stderr__
    for obj, name, real in HOOKS:
        setattr(obj, name, real)
    print(check(cache))
"""


@pytest.mark.parametrize("timer", [False, True], ids=["callbacks", "and a 0.5 ms timer"])
@pytest.mark.parametrize("seed", range(8))
def test_random_operations_with_every_callback_calling_back(seed, timer):
    code = RANDOM.format(seed=seed, count=5000, timer=timer).replace(
        "HOOK_DB", repr(HOOKED + ["ReadFileTokenData", "DeleteRecords", "ClearInfoForFiles"]))
    # (The cache's critical log may report files left without their module scope.)
    assert run_isolated(COMMON + code, timeout=120)[-1] == "True"


# The cross-file index files keys by location, so its edits run a location's hash:
# Python code that may add or remove the same key meanwhile (a single key only while it
# is active, as callers do).  Whatever it did, the by-location tables end up holding
# exactly the active keys.
INDEX_EDITS = ["cx.AddInfoKey(k)", "cx.RemoveInfoKey(k)", "cx.RemoveInfoKeySet({k})"]
INDEX_INNER = ["cx.AddInfoKey(k)", "k in cx._DbgAllInfoKeys() and cx.RemoveInfoKey(k)",
               "cx.RemoveInfoKeySet({k})"]
INDEX_CASE = """
from pysource import scoperec, symrec
from zirkbase import location

class Loc(location.CResourceLocation):
    __slots__ = ("countdown", "inner")
    def __hash__(self):
        self.countdown -= 1
        if self.countdown == 0:
            {inner}
        return super().__hash__()

def flat(d):
    return {{k for per in d.values() for ks in per.values() for k in ks}}

for n in range(1, 7):
    loc = Loc("file:///index/m%d.py" % n)
    loc.countdown = -1
    s = symrec.Scope(loc, "")
    k = scoperec.ScopeRecKey(s, ":p", s)
    cx = scoperec._CCrossFileData(None, 4)
    if {active}:
        cx.AddInfoKey(k)
    loc.countdown = n
    {outer}
    active = cx._DbgAllInfoKeys()
    print(flat(cx._fInfoKeysByScannedLoc) == active == flat(cx._fInfoKeysByForLoc))
"""


@pytest.mark.parametrize("inner", INDEX_INNER)
@pytest.mark.parametrize("outer", INDEX_EDITS)
def test_an_index_edit_that_a_location_hash_re_enters_keeps_the_tables_agreeing(outer, inner):
    active = not outer.startswith("cx.Add")
    out = run_isolated(INDEX_CASE.format(outer=outer, inner=inner, active=active))
    assert out == ["True"] * 6, out


# A store whose file's location hash, at its n-th call, runs another operation of the
# cache (every point at which the store runs Python code, one by one).
NESTED_IN_STORE = """
from zirkbase import location

COUNT = [-1]

class Loc(location.CLocalFileLocation):
    __slots__ = ()
    def __hash__(self):
        COUNT[0] -= 1
        if COUNT[0] == 0:
            print(attempt(lambda: {inner}))
        return super().__hash__()

H = Loc(module_file(TMP, "h", T).fUrl)
S[H, ""] = symrec.Scope(H, "")
for n in range(1, 40):
    with real_cache(PATH, [PRIMARY, DERIVED]) as (cache, db):
        STORED.clear()
        {setup}
        COUNT[0] = n
        print(attempt(lambda: {outer}))
        COUNT[0] = -1
        print(check(cache))
"""
NESTED_OUTER = ["store(scope_rec(H, 'C', T, equivs={'w': b':c|2|'}))",
                "scan(H, ['', 'C'])"]
NESTED_INNER = ["cache.MaybeDiscardPerFile(H)", "clear()", "cache.Trim()",
                "store(scope_rec(H, 'C', T, equivs={'y': b':c|3|'}))",
                "cache.WriteToDatabase()"]


@pytest.mark.parametrize("inner", NESTED_INNER)
@pytest.mark.parametrize("outer", NESTED_OUTER)
def test_an_operation_run_from_a_location_hash_mid_store_loses_nothing(outer, inner):
    out = run_isolated(COMMON + NESTED_IN_STORE.format(
        setup="cache.GetScopeRec(symrec.Scope(H, 'C'))", outer=outer, inner=inner))
    assert set(out) <= {"done", "refused", "True"} and out.count("True") == 39, out


# The discard of H's empty entry, a store in it run from H's hash at each point: an entry
# that holds a record is not dropped (its queued write would be left for no file).
@pytest.mark.parametrize("inner", NESTED_OUTER)
def test_a_store_run_from_a_location_hash_mid_discard_keeps_the_entry(inner):
    out = run_isolated(COMMON + NESTED_IN_STORE.format(
        setup="held(cache._GetPerFile(H, True))", outer="cache.MaybeDiscardPerFile(H)",
        inner=inner))
    assert set(out) <= {"done", "True"} and out.count("True") == 39, out
