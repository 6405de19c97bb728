"""The serialized record store: one record per scope of every standard-library module
(the module, its classes and defs, found with `ast`; each module taken as two files),
each made, stored and looked up once, the store trimmed every 1,000 stores at its limit of 20,000 scopes; against a
plain Python store doing the same (a `__slots__` record, dicts, an OrderedDict in usage
order, the same side stores, write queue and discard noting).  Keys and blobs are made
beforehand; the records are made in the timed run, as a database read makes them."""
import ast
import collections
import gc
import pathlib
import sys
import time
import timeit

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from common import parsable_stdlib_sources, scope_names, traced_peak_and_left  # noqa: E402

from pysource import scoperec, symrec  # noqa: E402
from zirkbase import location, timeout  # noqa: E402

kLimit = 20000
kTrimEvery = 1000


def prepare():
    """(key, blob, disk_mtime, to_write) of each scope; every module is taken as two
    files (two checkouts of the library), so that the scopes pass the limit."""
    items = []
    modules = [dict.fromkeys(scope_names(ast.parse(text))) for text in parsable_stdlib_sources()]
    for copy in (0, 1):
        for i, names in enumerate(modules):
            loc = location.CreateFromUrl(f"file:///bench/{copy}/m{i}.py")
            for j, name in enumerate(names):
                scope = symrec.Scope(loc, name)
                key = scoperec.CScopeRecKey(scope, ":p", scope)
                blob = bytes([0x80 + (j % 64)]) * (8 + j % 24)
                mtime = -1.0 if j % 10 == 9 else 5.0
                items.append((key, blob, mtime, j % 2 == 0))
    return items


class Owner(scoperec.CInfoCache):
    def _GetPerFile(self, loc, create):
        return None

    def MaybeDiscardPerFile(self, loc):
        pass


def run_ours(items):
    store = scoperec._CSerializedRecordStore(Owner(), kLimit, 50)
    make = scoperec._SerializedRecord
    put, get, trim = store.StoreSerializedRecord, store.LookupSerializedRecord, store.Trim
    found = 0
    for n, (key, blob, mtime, to_write) in enumerate(items, 1):
        put(make(key, blob, b"", b"", None, None, False, to_write, mtime))
        found += get(key) is not None
        if n % kTrimEvery == 0:
            trim()
    trim()
    return store, found


# ---------------------------------------------------------------------------
# The peer


class PeerRecord:
    __slots__ = ("key", "serialized_data", "class_ibytes", "import_ibytes", "scopes_seen",
                 "dep_mtimes", "resolved_imports", "depends_transient", "incomplete",
                 "to_write", "disk_mtime")

    def __init__(self, key, serialized_data, class_ibytes, import_ibytes, scopes_seen,
                 resolved_imports, incomplete, modified, disk_mtime, depends_transient=False,
                 dep_mtimes=None):
        self.key = key
        self.serialized_data = serialized_data
        self.class_ibytes = class_ibytes
        self.import_ibytes = import_ibytes
        self.scopes_seen = scopes_seen
        self.dep_mtimes = dep_mtimes
        self.resolved_imports = resolved_imports
        self.depends_transient = bool(depends_transient)
        self.incomplete = bool(incomplete)
        self.to_write = bool(modified)
        self.disk_mtime = float(disk_mtime)

    def IsEquivalent(self, other):
        if other is None or self.key != other.key or self.serialized_data != other.serialized_data:
            return 1
        return 0 if self.incomplete == other.incomplete else 2

    def IsTransient(self):
        return self.depends_transient if self.disk_mtime > 1.0 else True


class PeerUsageDict:
    def __init__(self, on_loc_removed=None):
        self.order = collections.OrderedDict()  # first = most recently used
        self.by_loc = {}
        self.on_loc_removed = on_loc_removed

    def _removed(self, loc):
        if self.on_loc_removed:
            self.on_loc_removed(loc)

    def SetValue(self, key, value):
        scope = key.for_scope
        values = self.order.get(scope)
        if values is None:
            values = self.order[scope] = {}
        prev = values.get(key)
        values[key] = value
        if prev is None:
            scopes = self.by_loc.get(scope.loc)
            if scopes is None:
                scopes = self.by_loc[scope.loc] = {}
            scopes[scope] = scopes.get(scope, 0) + 1
        return prev

    def GetValueForKey(self, key, move_to_first=True):
        values = self.order.get(key.for_scope)
        if values is None:
            return None
        if move_to_first:
            self.order.move_to_end(key.for_scope, last=False)
        return values.get(key)

    def PopLastItem(self):
        scope, values = self.order.popitem(last=True)
        scopes = self.by_loc.get(scope.loc)
        if scopes is not None:
            scopes.pop(scope, None)
            if not scopes:
                del self.by_loc[scope.loc]
                self._removed(scope.loc)
        return scope, values


class PeerStore:
    def __init__(self, limit):
        self.fMaxRecordCount = limit
        self.main = PeerUsageDict(self._note)
        self.unwritten = PeerUsageDict()
        self.transient = PeerUsageDict()
        self.to_write = {}
        self.to_write_count = 0
        self.maybe_discard = set()
        self.scheduled = None

    def _note(self, loc):
        self.maybe_discard.add(loc)
        if self.scheduled is None:
            self.scheduled = timeout.idle_add(self._pass)

    def _pass(self):
        self.scheduled = None

    def Store(self, record):
        key = record.key
        prev = self.main.SetValue(key, record)
        result = 1 if prev is None else record.IsEquivalent(prev)
        loc = key.for_scope.loc
        if record.to_write:
            queued = self.to_write.get(loc)
            if queued is None:
                queued = self.to_write[loc] = {}
            if key not in queued:
                self.to_write_count += 1
            queued[key] = record
        else:
            queued = self.to_write.get(loc)
            if queued is not None and queued.pop(key, None) is not None:
                self.to_write_count -= 1
                if not queued:
                    del self.to_write[loc]
        return result

    def Lookup(self, key, move_to_first=True):
        return self.main.GetValueForKey(key, move_to_first)

    def Trim(self, count=-1):
        if count == -1:
            count = self.fMaxRecordCount
        if len(self.main.order) < count:
            return
        target = 3 * count // 4
        while len(self.main.order) > target:
            scope, values = self.main.PopLastItem()
            for key, record in values.items():
                if record.IsTransient():
                    self.transient.SetValue(key, record)
                elif record.to_write:
                    self.unwritten.SetValue(key, record)


def run_peer(items):
    store = PeerStore(kLimit)
    put, get, trim = store.Store, store.Lookup, store.Trim
    found = 0
    for n, (key, blob, mtime, to_write) in enumerate(items, 1):
        put(PeerRecord(key, blob, b"", b"", None, None, False, to_write, mtime))
        found += get(key) is not None
        if n % kTrimEvery == 0:
            trim()
    trim()
    return store, found


def fastest(run, items, runs=5):
    """(the fastest of `runs` runs in seconds, the last run's result); the garbage of
    the run before (both stores hold cycles through their handlers) is collected
    outside the timing."""
    best = None
    for _ in range(runs):
        result = None
        timeout.Reset()
        gc.collect()
        t0 = time.perf_counter()
        result = run(items)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, result


def per_operation(items):
    """(name, ours, peer) per operation in seconds over every scope: making the
    records, storing them again over themselves, and looking each up."""
    timeout.Reset()
    make = scoperec._SerializedRecord
    args = [(key, blob, b"", b"", None, None, False, to_write, mtime)
            for key, blob, mtime, to_write in items]
    ours = [make(*a) for a in args]
    peers = [PeerRecord(*a) for a in args]
    store = scoperec._CSerializedRecordStore(Owner(), len(items) + 1, 50)
    peer = PeerStore(len(items) + 1)
    for r in ours:
        store.StoreSerializedRecord(r)
    for r in peers:
        peer.Store(r)
    keys = [a[0] for a in args]
    put, look, peer_put, peer_look = (store.StoreSerializedRecord, store.LookupSerializedRecord,
                                      peer.Store, peer.Lookup)

    def best(fn):
        return min(timeit.repeat(fn, number=1, repeat=5))

    rows = [("make a record", best(lambda: [make(*a) for a in args]),
             best(lambda: [PeerRecord(*a) for a in args])),
            ("store over an equal record", best(lambda: [put(r) for r in ours]),
             best(lambda: [peer_put(r) for r in peers])),
            ("look up", best(lambda: [look(k) for k in keys]),
             best(lambda: [peer_look(k) for k in keys]))]
    timeout.Reset()
    return rows


def main():
    items = prepare()
    rows = per_operation(items)
    t_ours, (store, found_ours) = fastest(run_ours, items)
    t_peer, (peer, found_peer) = fastest(run_peer, items)
    assert found_ours == found_peer == len(items)
    assert store._fRecordsByForScope.Length() == len(peer.main.order)
    assert store._fToWriteRecordCount == peer.to_write_count
    del store, peer
    peak_ours = traced_peak_and_left(lambda: run_ours(items))[0]
    peak_peer = traced_peak_and_left(lambda: run_peer(items))[0]
    timeout.Reset()
    print(f"{'serialized record store':40} {t_ours * 1e3:10.2f} ms  vs "
          f"{'a Python store':28} {t_peer * 1e3:10.2f} ms  ratio {t_peer / t_ours:6.2f}x"
          f"  ({len(items)} scopes)")
    for name, t_o, t_p in rows:
        print(f"{'  ' + name:40} {t_o * 1e9 / len(items):10.1f} ns  vs {'':28} "
              f"{t_p * 1e9 / len(items):10.1f} ns  ratio {t_p / t_o:6.2f}x")
    print(f"{'  peak traced memory':40} {peak_ours / 1e6:10.2f} MB  vs "
          f"{'':28} {peak_peer / 1e6:10.2f} MB  ratio {peak_ours / peak_peer:6.2f}")


if __name__ == "__main__":
    main()
