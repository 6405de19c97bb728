"""pysource.scanplanner._CScanQueue against the reference model of tests/scanqueue_model:
random sequences of adds, takes, completions, removals, visible-document updates,
parking and releases leave both in the same state, and the index invariants hold after
every step."""
import random

import pytest

from pysource import manager, scanplanner, symrec
from zirkbase import location, timeout

import scanqueue_model

SCANS = (":primary", ":derived")
LOCAL = [location.CreateFromUrl(f"file:///proj/m{i}.py") for i in range(5)]
REMOTE = [location.CreateFromUrl(f"zk-async://host/r{i}.py") for i in range(3)]
NAMES = ("*", "", "A", "A.f", "B", "g")


@pytest.fixture
def pair():
    cache = manager.CLocationDataCache()
    queue = scanplanner._CScanQueue(cache)
    queue.SetScansToOrder({SCANS[0]: 0, SCANS[1]: 1})
    model = scanqueue_model.ModelQueue(cache)
    model.scans_to_order = {SCANS[0]: 0, SCANS[1]: 1}
    # The model hears the cache's signals after the queue, as the queue's own handler
    # was connected first.
    cache.connect("now-tree-branch-ready", lambda c, locs: model.now_ready(locs))
    yield queue, model, cache
    queue.destroy()
    cache.Clear()
    cache.destroy()
    timeout.Reset()


def random_scope(rng):
    loc = rng.choice(LOCAL + REMOTE if rng.random() < 0.8 else REMOTE)
    return symrec.Scope(loc, rng.choice(NAMES))


def random_item(rng, queue):
    """A scan item the queue may hold: mostly one it has, sometimes any."""
    held = [scanplanner.CScanItem(symrec.Scope(loc, n), s, p)
            for loc, (_, pairs) in queue._fPerLocationInfo.items()
            for (n, s), p in pairs.items()]
    if held and rng.random() < 0.8:
        return rng.choice(held)
    return scanplanner.CScanItem(random_scope(rng), rng.choice(SCANS), rng.randrange(3))


def step(rng, queue, model, cache, log):
    op = rng.randrange(12)
    if op <= 2:
        scopes = [random_scope(rng) for _ in range(rng.randrange(1, 4))]
        args = (rng.choice(SCANS), rng.choice((None, 0, 1, 2)), rng.random() < 0.4)
        log.append(("add", scopes, args))
        queue.AddScanScopes(scopes, *args)
        model.add(scopes, *args)
    elif op == 3:
        got = queue.First()
        log.append(("first", got))
        assert got == model.first()
    elif op == 4:
        item = queue.First()
        log.append(("complete", item))
        assert item == model.first()
        if item.scope is not None:
            queue.ScanCompleted(item)
            model.completed_scan(item)
            assert queue.GetScanCount(item) == model.scan_count(item)
    elif op == 5:
        item = random_item(rng, queue)
        prio = item.priority if rng.random() < 0.5 else None
        log.append(("remove", item, prio))
        assert queue.RemoveScan(item.scope, item.scan_name, prio) == \
            model.remove(item.scope, item.scan_name, prio)
    elif op == 6:
        locs = rng.sample(LOCAL + REMOTE, 2)
        filt = rng.choice((None, {SCANS[0]}, set(SCANS)))
        waiting = rng.random() < 0.5
        log.append(("remove_all", locs, filt, waiting))
        queue.RemoveAllForLocations(locs, filt, waiting)
        model.remove_all(locs, filt, waiting)
    elif op == 7:
        locs = rng.sample(LOCAL + REMOTE, rng.randrange(3))
        active = rng.choice(locs + [None])
        log.append(("visible", active, locs))
        queue.UpdateForVisibleDocuments(active, locs)
        model.update_visible(active, locs)
    elif op == 8:
        locs = set(rng.sample(REMOTE, rng.randrange(1, 3)))
        log.append(("inspect", locs))
        cache.Inspect(locs)
    elif op == 9:
        item = random_item(rng, queue)
        which = rng.randrange(3)
        log.append(("data", which, item))
        if which == 0:
            queue.StartWaitingForData(item)
            model.start_waiting(item)
        elif which == 1:
            queue.FinishedWaitingForData(item)
            model.finished_waiting(item)
        else:
            queue.DropWaitingForData(item)
            model.drop_waiting(item)
    elif op == 10:
        max_files = rng.choice((0, 1, 25))
        log.append(("pop_to_check", max_files))
        assert queue.PopWholeFilesToCheck(max_files) == model.pop_to_check(max_files)
    else:
        log.append(("emit",))
        if queue._fSignalEmitIdle is not None:
            queue._SignalEmitIdle()
            model.emit_idle()


@pytest.mark.parametrize("seed", range(40))
def test_random_sequences_agree_with_the_model(pair, seed):
    queue, model, cache = pair
    rng = random.Random(seed)
    log = []
    for _ in range(120):
        step(rng, queue, model, cache, log)
        scanqueue_model.check_invariants(queue)
        assert scanqueue_model.queue_state(queue) == model.state(), log[-3:]
