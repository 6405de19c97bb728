"""A reference model of the scan queue in plain Python: the same behaviour over plain
containers (an OrderedDict for each single queue's usage order), written for reading,
not for speed.  The tests drive it and the queue with the same operations and compare
their states; the benchmark times the two doing the same work.

It keeps the queue's rules: a scan (scope, scan name) is queued at one priority; a
location's list holds the whole file alone or sorted single scopes; scans of a
location not ready wait for it, those whose scanner waits for data are kept apart;
a removal whose location waits for inspection but holds no matching waiting item goes
on to the ready scans."""
import bisect
import collections

from pysource import scanplanner, symrec
from zirkbase import location

Item = scanplanner.CScanItem
INTERACTIVE = 1
BACKGROUND = 2
WHOLE = "*"


class ModelSingleQueue:
    def __init__(self, scan_name, priority, order):
        self.scan_name = scan_name
        self.priority = priority
        self.order = order
        self.locs = collections.OrderedDict()  # loc -> scope list, front first

    def get(self, loc, move_to_first):
        scopes = self.locs.get(loc)
        if scopes is not None and move_to_first:
            self.locs.move_to_end(loc, last=False)
        return scopes

    def set(self, loc, scopes, first):
        self.locs[loc] = scopes
        self.locs.move_to_end(loc, last=not first)


class ModelQueue:
    def __init__(self, cache):
        self.cache = cache
        self.any_async = False
        self.scans_to_order = {}
        self.queues = []
        self.per_loc = {}          # loc -> [counts dict, pair dict]
        self.per_scan_name = {}    # scan name -> [scans, locations]
        self.completed = collections.Counter()
        self.pending_added = set()
        self.pending_removed = set()
        self.emit_scheduled = False
        self.waiting = {}          # loc -> (set of items, check priority)
        self.for_data = set()
        self.active = None
        self.visible = set()
        self.to_check = {}

    # -- structure and adding

    def single_queue(self, scan_name, priority):
        order = self.scans_to_order.get(scan_name, 0)
        i = 0
        for i, q in enumerate(self.queues):
            if q.priority == priority and q.order == order:
                return q
            if q.priority > priority or (q.priority == priority and q.order > order):
                break
        else:
            i = len(self.queues)
        q = ModelSingleQueue(scan_name, priority, order)
        self.queues.insert(i, q)
        return q

    def find_priority(self, scope, scan_name):
        rec = self.per_loc.get(scope.loc)
        if rec is not None:
            return rec[1].get((scope.name, scan_name))
        entry = self.waiting.get(scope.loc)
        if entry is None:
            return None
        if entry[1] is not None:
            return entry[1]
        for item in entry[0]:
            return item.priority
        return None

    def is_ready(self, loc):
        if not self.any_async:
            return True
        if not location.IsAsyncInspectLocation(loc):
            return True
        return bool(self.cache.TreeBranchReady(loc, True))

    def add(self, scopes, scan_name, priority=None, add_to_check=False):
        if priority is None:
            priority = BACKGROUND
        ready = []
        for scope in scopes:
            if not self.any_async and location.IsAsyncInspectLocation(scope.loc):
                self.any_async = True
            if self.is_ready(scope.loc):
                ready.append(scope)
            else:
                self.park(scope.loc, [Item(scope, scan_name, priority)])
                if add_to_check:
                    self.park_check(scope.loc, priority)
        if ready:
            self.add_ready(ready, scan_name, priority, add_to_check)

    def add_ready(self, scopes, scan_name, priority, add_to_check):
        q = self.single_queue(scan_name, priority)
        for scope in scopes:
            loc, name = scope.loc, scope.name
            existing = self.find_priority(scope, scan_name)
            if existing is not None:
                if existing <= priority:
                    continue
                self.remove(scope, scan_name, existing)
            if name != WHOLE:
                whole = self.find_priority(symrec.WildcardScope(loc), scan_name)
                if whole is not None and whole <= priority:
                    continue
            first = loc in self.visible
            lst = q.get(loc, first)
            if lst is None:
                q.set(loc, [scope], first)
            elif lst[0].name == WHOLE:
                continue
            elif name == WHOLE:
                for s in list(lst):
                    self.unindex(s, scan_name, priority)
                lst[:] = [scope]
            else:
                names = [s.name for s in lst]
                idx = bisect.bisect_left(names, name)
                if idx < len(lst) and lst[idx].name == name:
                    continue
                lst.insert(idx, scope)
            self.index(scope, scan_name, priority)
            if add_to_check:
                self.to_check[loc] = priority

    # -- the index

    def index(self, scope, scan_name, priority):
        rec = self.per_loc.get(scope.loc)
        if rec is None:
            rec = self.per_loc[scope.loc] = [{}, {}]
            self.update_pending({scope.loc}, set())
        assert (scope.name, scan_name) not in rec[1]
        rec[1][(scope.name, scan_name)] = priority
        rec[0][scan_name] = rec[0].get(scan_name, 0) + 1
        scans, locs = self.per_scan_name.get(scan_name, (0, 0))
        self.per_scan_name[scan_name] = (scans + 1, locs + (rec[0][scan_name] == 1))

    def unindex(self, scope, scan_name, priority):
        rec = self.per_loc.get(scope.loc)
        if rec is None or rec[1].get((scope.name, scan_name)) != priority:
            return False
        del rec[1][(scope.name, scan_name)]
        if not rec[1]:
            del self.per_loc[scope.loc]
            self.update_pending(None, {scope.loc})
        rec[0][scan_name] -= 1
        if rec[0][scan_name] == 0:
            del rec[0][scan_name]
        scans, locs = self.per_scan_name[scan_name]
        scans -= 1
        locs -= scan_name not in rec[0]
        if scans == 0:
            del self.per_scan_name[scan_name]
        else:
            self.per_scan_name[scan_name] = (scans, locs)
        return True

    def update_pending(self, added, removed):
        if added:
            both = added & self.pending_removed
            self.pending_removed -= both
            self.pending_added |= added - both
        if removed:
            self.pending_removed |= removed
        self.emit_scheduled = True

    def emit_idle(self):
        """What the idle emission reports: (added, removed); resets the pending sets."""
        added, removed = self.pending_added, self.pending_removed
        self.pending_added, self.pending_removed = set(), set()
        self.emit_scheduled = False
        return added, removed

    # -- taking

    def first(self):
        while True:
            for q in self.queues:
                if not q.locs:
                    continue
                loc, scopes = next(iter(q.locs.items()))
                if not self.is_ready(loc):
                    self.move_to_waiting(loc)
                    break
                return Item(scopes[0], q.scan_name, q.priority)
            else:
                return Item(None, None, None)

    # -- completing and removing

    def completed_scan(self, item):
        self.completed[Item(item.scope, item.scan_name, None)] += 1
        self.remove(item.scope, item.scan_name, item.priority)

    def scan_count(self, item):
        count = self.completed[Item(item.scope, item.scan_name, None)]
        if item.scope.name != WHOLE:
            count += self.completed[Item(symrec.WildcardScope(item.scope.loc), item.scan_name,
                                         None)]
        return count

    def remove(self, scope, scan_name, priority=None, remove_waiting=True):
        loc, name = scope.loc, scope.name
        entry = self.waiting.get(loc) if remove_waiting else None
        if entry is not None:
            items = entry[0]
            found = False
            if priority is None:
                for i in list(items):
                    if i.scope.name == name and i.scan_name == scan_name:
                        items.discard(i)
                        found = True
            else:
                found = Item(scope, scan_name, priority) in items
                items.discard(Item(scope, scan_name, priority))
            if not items:
                del self.waiting[loc]
            if found:
                return True
        if priority is None:
            priority = self.find_priority(scope, scan_name)
            if priority is None:
                return False
        if not self.unindex(scope, scan_name, priority):
            return False
        q = self.single_queue(scan_name, priority)
        lst = q.get(loc, True)
        names = [s.name for s in lst]
        i = bisect.bisect_left(names, name)
        assert i < len(lst) and lst[i].name == name
        del lst[i]
        if not lst:
            del q.locs[loc]
        return True

    def remove_all(self, locs, scan_name_set=None, remove_waiting=True):
        for loc in locs:
            kept = False
            rec = self.per_loc.get(loc)
            if rec is not None:
                for (name, scan_name), prio in list(rec[1].items()):
                    if scan_name_set is not None and scan_name not in scan_name_set:
                        kept = True
                        continue
                    self.remove(symrec.Scope(loc, name), scan_name, prio, remove_waiting)
            if not kept and remove_waiting:
                self.waiting.pop(loc, None)

    def empty(self, include_waiting=True):
        if not include_waiting:
            return not self.per_loc
        return not (self.per_loc or self.waiting or self.for_data)

    def clear(self):
        had = set(self.per_loc)
        self.queues = []
        self.per_loc.clear()
        self.per_scan_name.clear()
        self.waiting.clear()
        self.completed.clear()
        self.to_check.clear()
        self.update_pending(None, had)
        self.any_async = False

    # -- parking

    def park(self, loc, items):
        self.waiting.setdefault(loc, (set(), None))[0].update(items)

    def park_check(self, loc, priority):
        items = self.waiting[loc][0] if loc in self.waiting else set()
        self.waiting[loc] = (items, priority)

    def move_to_waiting(self, loc, check=None):
        rec = self.per_loc.get(loc)
        if rec is None:
            return
        items = [Item(symrec.Scope(loc, n), s, p) for (n, s), p in rec[1].items()]
        if check is None:
            check = self.to_check.get(loc)
        self.remove_all([loc], None, False)
        self.park(loc, items)
        self.park_check(loc, check)

    def now_ready(self, ready_set):
        ready = ready_set.intersection(set(self.waiting))
        groups = {}
        for loc in ready:
            items, check = self.waiting.pop(loc)
            for item in list(items):
                groups.setdefault((item.scan_name, item.priority, check is not None),
                                  []).append(item.scope)
        for (scan_name, priority, flag), scopes in groups.items():
            self.add_ready(scopes, scan_name, priority, flag)

    def pop_to_check(self, max_files=25):
        if not self.to_check:
            return None
        result = []
        while len(result) <= max_files and self.to_check:
            result.append(self.to_check.popitem())
        if not self.any_async:
            return result
        kept = []
        for loc, prio in result:
            if self.is_ready(loc):
                kept.append((loc, prio))
            else:
                self.move_to_waiting(loc, prio)
        return kept

    def start_waiting(self, item):
        if item in self.for_data:
            return
        self.remove(item.scope, item.scan_name, item.priority)
        self.for_data.add(item)

    def finished_waiting(self, item):
        if item not in self.for_data:
            return
        self.for_data.discard(item)
        self.add([item.scope], item.scan_name, item.priority, False)

    def drop_waiting(self, item):
        self.for_data.discard(item)

    def waiting_count(self):
        return len(self.waiting) + len(self.for_data)

    # -- visible documents

    def update_visible(self, active, visible):
        new = set(visible)
        if active is not None:
            new.add(active)
        if active == self.active and new == self.visible:
            return
        self.active, self.visible = active, new
        order = [active] + [loc for loc in new if loc != active]
        for loc in reversed(order):
            rec = self.per_loc.get(loc)
            if rec is None:
                continue
            seen = set()
            for (_, scan_name), prio in list(rec[1].items()):
                if (scan_name, prio) in seen:
                    continue
                seen.add((scan_name, prio))
                q = self.single_queue(scan_name, prio)
                if prio <= INTERACTIVE:
                    q.get(loc, True)
                else:
                    self.move_between(loc, None, q, self.single_queue(scan_name, INTERACTIVE))

    def move_between(self, loc, names, from_q, to_q):
        rec = self.per_loc.get(loc)
        if rec is None:
            return
        if names is None:
            moved = from_q.locs.pop(loc, None)
        else:
            moved = []
            held = from_q.get(loc, False)
            if held:
                for name in names:
                    i = bisect.bisect_left([s.name for s in held], name)
                    if i < len(held) and held[i].name == name:
                        moved.append(held.pop(i))
                if not held:
                    from_q.locs.pop(loc, None)
        if not moved:
            return
        target = to_q.get(loc, True)
        if not target:
            to_q.set(loc, moved, True)
        elif target[0].name == WHOLE:
            for s in moved:
                self.unindex(s, to_q.scan_name, from_q.priority)
            return
        elif moved[0].name == WHOLE:
            for s in list(target):
                self.unindex(s, to_q.scan_name, to_q.priority)
            target[:] = [moved[0]]
        else:
            for s in moved:
                target.insert(bisect.bisect_left([t.name for t in target], s.name), s)
        for s in moved:
            rec[1][(s.name, to_q.scan_name)] = to_q.priority

    # -- comparison

    def state(self):
        return {
            "queues": [(q.priority, q.order, q.scan_name,
                        [(loc, [s.name for s in lst]) for loc, lst in q.locs.items()])
                       for q in self.queues],
            "index": {loc: (dict(rec[0]), dict(rec[1])) for loc, rec in self.per_loc.items()},
            "per_scan_name": dict(self.per_scan_name),
            "pending": (set(self.pending_added), set(self.pending_removed)),
            "scheduled": self.emit_scheduled,
            "waiting": {loc: (set(e[0]), e[1]) for loc, e in self.waiting.items()},
            "for_data": set(self.for_data),
            "to_check": list(self.to_check.items()),
            "waiting_count": self.waiting_count(),
            "empty": (self.empty(), self.empty(False)),
            "any_async": self.any_async,
        }


def queue_state(queue):
    """The same picture of a _CScanQueue."""
    return {
        "queues": [(q.fPriority, q.fOrder, q.fScanName,
                    [(loc, [s.name for s in lst]) for loc, lst in q.fOrderedDict.items()])
                   for q in queue._fOrderedQueues],
        "index": {loc: (dict(rec[0]), dict(rec[1]))
                  for loc, rec in queue._fPerLocationInfo.items()},
        "per_scan_name": dict(queue._fPerScanNameCounts),
        "pending": (set(queue._fPendingLocationsAdded), set(queue._fPendingLocationsRemoved)),
        "scheduled": queue._fSignalEmitIdle is not None,
        "waiting": {loc: (set(e[0]), e[1]) for loc, e in queue._fWaitingForInspectByLoc.items()},
        "for_data": set(queue._fScanItemsWaitingForData),
        "to_check": list(queue._fWholeFilesToCheck.items()),
        "waiting_count": queue.GetWaitingCount(),
        "empty": (queue.Empty(), queue.Empty(False)),
        "any_async": queue.fAnyAsyncInspectLocation,
    }


def check_invariants(queue):
    """The index invariants between any two operations."""
    counted = {}
    for loc, (counts, pairs) in queue._fPerLocationInfo.items():
        assert pairs, loc
        per_name = collections.Counter(s for _, s in pairs)
        assert dict(counts) == dict(per_name)
        for s, n in per_name.items():
            scans, locs = counted.get(s, (0, 0))
            counted[s] = (scans + n, locs + 1)
    assert counted == dict(queue._fPerScanNameCounts)
    held = {}
    for q in queue._fOrderedQueues:
        for loc, lst in q.fOrderedDict.items():
            assert lst
            names = [s.name for s in lst]
            assert names == sorted(names) and len(set(names)) == len(names)
            assert "*" not in names or names == ["*"]
            for s in lst:
                assert s.loc == loc
                key = (loc, s.name, q.fScanName)
                assert key not in held
                held[key] = q.fPriority
    indexed = {(loc, n, s): p for loc, (_, pairs) in queue._fPerLocationInfo.items()
               for (n, s), p in pairs.items()}
    assert indexed == held
    for loc, (items, _) in queue._fWaitingForInspectByLoc.items():
        assert items
