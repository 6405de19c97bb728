"""The cross-file index under edits: one primary and one derived key with its live
record per scope of every standard-library module (scopes found with `ast`); a primary
record reads its own scope and its module's, a derived one also the module scopes of
the two modules listed before its own.  Then every module is edited in turn: the keys
scanned at its scopes and the keys of the scans that read them are listed, marked
needs-scan together, and each is unmarked and its record stored again.  Against a
plain Python index of sets and nested dicts doing the same (the same filing, usage
order, dependency registry, retiring of the database state and signal), in the same
run."""
import ast
import collections
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))  # the tests' stand-in owner
from common import best_of, parsable_stdlib_sources, scope_names  # noqa: E402

import _scoperec_probe as probe  # noqa: E402
from pysource import scoperec, symrec  # noqa: E402
from scoperec_owner import DERIVED, PRIMARY, Owner  # noqa: E402
from zirkbase import location, timeout  # noqa: E402


def prepare():
    """Per module: (location, set of its scopes, [(key, record)])."""
    modules = []
    for i, text in enumerate(parsable_stdlib_sources()):
        loc = location.CreateFromUrl(f"file:///bench/cross/m{i}.py")
        scopes = list(dict.fromkeys(symrec.Scope(loc, n) for n in scope_names(ast.parse(text))))
        modules.append((loc, scopes))
    work = []
    for i, (loc, scopes) in enumerate(modules):
        module_scope = scopes[0]
        others = {modules[i - 1][1][0], modules[i - 2][1][0]}
        pairs = []
        for scope in scopes:
            for scan, seen in ((PRIMARY, {scope, module_scope}),
                               (DERIVED, {scope, module_scope} | others)):
                key = scoperec.CScopeRecKey(scope, scan, scope)
                rec = scoperec.CScopeRec(key, b"", 5.0, False)
                rec.scopes_seen = seen
                pairs.append((key, rec))
        work.append((loc, set(scopes), pairs))
    return work


# ---------------------------------------------------------------------------
# Ours


def on_keys(cross, marked, unmarked):
    pass


def build_ours(work):
    owner = Owner()
    cross = scoperec._CCrossFileData(None, 1 << 40)
    probe.set_cross_file_owner(cross, owner)
    cross.connect("needs-scan-keys-updated", on_keys)
    for _, _, pairs in work:
        for key, rec in pairs:
            cross.AddInfoKey(key)
            cross._DbgUpdateExistingSourceInfo(key, rec)
    return cross, owner


def edit(index, store, work, records):
    """Every module edited in turn over `index` (ours or the peer), storing records with
    `store`; the number of keys reported for rescanning."""
    scanned_at, dependent_on = index.GetScannedLocInfoKeys, index.GetDependentScanKeys
    mark, unmark = index.AddNeedsScanInfoKeySet, index.RemoveNeedsScanInfoKey
    reported = 0
    for loc, scopes, _ in work:
        keys = scanned_at(loc, scopes) | dependent_on(loc, scopes)
        reported += len(mark(keys))
        for key in keys:
            unmark(key)
            store(key, records[key])
    return reported


# ---------------------------------------------------------------------------
# The peer


def _file(index, scope, key):
    loc = None if scope is None else scope.loc
    by_scope = index.get(loc)
    if by_scope is None:
        by_scope = index[loc] = {}
    keys = by_scope.get(scope)
    if keys is None:
        keys = by_scope[scope] = set()
    keys.add(key)


def _unfile(index, scope, key):
    loc = None if scope is None else scope.loc
    by_scope = index.get(loc)
    if by_scope is None:
        return
    keys = by_scope.get(scope)
    if keys is None:
        return
    keys.discard(key)
    if not keys:
        del by_scope[scope]
        if not by_scope:
            del index[loc]


class PeerIndex:
    def __init__(self, primary):
        self.primary = primary
        self.all = set()
        self.by_for, self.by_scanned = {}, {}
        self.marked = set()
        self.marked_by_for, self.marked_by_scanned = {}, {}
        self.live = collections.OrderedDict()  # scope -> {key: record}, most recent first
        self.scopes_for_loc = {}  # loc -> {scope: number of records}
        self.dep_keys = {}  # scope -> keys whose records read it
        self.dep_of = {}  # key -> its record's scopes
        # The record store, as far as retiring reaches it: serialized records by scope,
        # the unwritten ones set aside by scope, the write queue and the row deletions
        # by file.
        self.stored, self.unwritten, self.to_write = {}, {}, {}
        self.to_write_count = 0
        self.pending_deletes = {}
        self.handlers = [on_keys]

    def _emit(self, marked, unmarked):
        for handler in self.handlers:
            handler(self, marked, unmarked)

    def AddInfoKey(self, key):
        if key in self.all:
            return
        self.all.add(key)
        _file(self.by_for, key.for_scope, key)
        _file(self.by_scanned, key.scanned_scope, key)

    def GetScannedLocInfoKeys(self, loc, scopes):
        found = set()
        by_scope = self.by_scanned.get(loc)
        if by_scope:
            for scope in scopes:
                keys = by_scope.get(scope)
                if keys:
                    found |= keys
        return found

    def GetDependentScanKeys(self, loc, scopes):
        found = set(self.dep_keys.get(symrec.WildcardScope(loc), ()))
        for scope in scopes:
            keys = self.dep_keys.get(scope)
            if keys:
                found |= keys
        return found

    def _Retire(self, key):
        scope = key.for_scope
        loc = scope.loc
        side = self.unwritten.get(scope)
        if side is not None:
            side.pop(key, None)
        queued = self.to_write.get(loc)
        if queued is not None and queued.pop(key, None) is not None:
            self.to_write_count -= 1
        values = self.stored.get(scope)
        record = None if values is None else values.get(key)
        if record is not None:
            record.to_write = False
        keys = self.pending_deletes.get(loc)
        if keys is None:
            keys = self.pending_deletes[loc] = set()
        keys.add(key)

    def AddNeedsScanInfoKeySet(self, keys):
        marked, report = set(), set()
        for key in keys:
            if key in self.all and key not in self.marked:
                self.marked.add(key)
                _file(self.marked_by_for, key.for_scope, key)
                _file(self.marked_by_scanned, key.scanned_scope, key)
                self._Retire(key)
                marked.add(key)
                report.add(key)
            elif key.scan_name == self.primary:
                report.add(key)
        self._emit(marked, None)
        return report

    def RemoveNeedsScanInfoKey(self, key):
        if key not in self.marked:
            return
        self.marked.discard(key)
        _unfile(self.marked_by_for, key.for_scope, key)
        _unfile(self.marked_by_scanned, key.scanned_scope, key)
        self._emit(None, {key})

    def UpdateExistingSourceInfo(self, key, record):
        scope = key.for_scope
        values = self.live.get(scope)
        if values is None:
            values = self.live[scope] = {}
        self.live.move_to_end(scope, last=False)
        old = values.get(key)
        values[key] = record
        if old is None:
            counts = self.scopes_for_loc.get(scope.loc)
            if counts is None:
                counts = self.scopes_for_loc[scope.loc] = {}
            counts[scope] = counts.get(scope, 0) + 1
        deps = frozenset(record.scopes_seen)
        old_deps = self.dep_of.get(key)
        if old_deps is not None:
            for s in old_deps:
                self.dep_keys[s].discard(key)
        self.dep_of[key] = deps
        for s in deps:
            keys = self.dep_keys.get(s)
            if keys is None:
                keys = self.dep_keys[s] = set()
            keys.add(key)
        return old


def build_peer(work):
    peer = PeerIndex(PRIMARY)
    for _, _, pairs in work:
        for key, rec in pairs:
            peer.AddInfoKey(key)
            peer.UpdateExistingSourceInfo(key, rec)
    return peer


def main():
    work = prepare()
    records = {key: rec for _, _, pairs in work for key, rec in pairs}
    t_build_ours, (cross, owner) = best_of(lambda: build_ours(work))
    t_build_peer, peer = best_of(lambda: build_peer(work))
    t_ours, reported_ours = best_of(lambda: edit(cross, cross._DbgUpdateExistingSourceInfo, work, records))
    t_peer, reported_peer = best_of(lambda: edit(peer, peer.UpdateExistingSourceInfo, work, records))
    assert reported_ours == reported_peer > 0
    assert cross._DbgAllNeedsScanInfoKeys() == peer.marked == set()
    assert len(cross._DbgAllInfoKeys()) == len(peer.all) == len(records)
    timeout.Reset()
    print(f"{'cross-file index, an edit per module':40} {t_ours * 1e3:10.2f} ms  vs "
          f"{'a Python index':28} {t_peer * 1e3:10.2f} ms  ratio {t_peer / t_ours:6.2f}x"
          f"  ({len(work)} modules, {len(records)} keys)")
    print(f"{'  filing the keys and records':40} {t_build_ours * 1e3:10.2f} ms  vs "
          f"{'':28} {t_build_peer * 1e3:10.2f} ms  ratio {t_build_peer / t_build_ours:6.2f}x")


if __name__ == "__main__":
    main()
