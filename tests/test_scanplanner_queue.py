"""pysource.scanplanner._CScanQueue: adding scans, taking them in order, the
per-location index and its signals, completion and removal, parking until a file is
ready or a scanner has its data, the visible documents and the dump."""
import textwrap

import pytest

from pysource import manager, scanplanner, symrec
from zirkbase import location, timeout

Item = scanplanner.CScanItem
P, D = ":primary", ":derived"
A, B, C = (location.CreateFromUrl(f"file:///proj/{n}.py") for n in "abc")
R, R2 = (location.CreateFromUrl(f"zk-async://host/{n}.py") for n in ("r", "r2"))


def S(loc, name):
    return symrec.Scope(loc, name)


@pytest.fixture
def cache():
    c = manager.CLocationDataCache()
    yield c
    c.Clear()
    c.destroy()
    timeout.Reset()


@pytest.fixture
def q(cache):
    queue = scanplanner._CScanQueue(cache)
    queue.SetScansToOrder({P: 0, D: 1})
    yield queue
    queue.destroy()


def plain(name):
    """A scope name as written in these tables: without the index the scope value adds
    to each part ("A|0|.f|0|" is "A.f")."""
    return name.replace("|0|", "")


def contents(queue):
    return [(x.fPriority, x.fScanName, [(loc, [plain(s.name) for s in lst])
                                        for loc, lst in x.fOrderedDict.items()])
            for x in queue._fOrderedQueues]


def pairs_of(queue, loc):
    return {(plain(n), s): p for (n, s), p in queue._fPerLocationInfo[loc][1].items()}


def taken(queue):
    """Every scan in the order First gives them, completing each."""
    out = []
    while (item := queue.First()).scope is not None:
        out.append((item.scope.loc, plain(item.scope.name), item.scan_name, item.priority))
        queue.ScanCompleted(item)
    return out


# ---------------------------------------------------------------------------
# Construction and adding


def test_a_new_queue(q, cache):
    assert q.fAnyAsyncInspectLocation is False and q._fLocationDataCache is cache
    assert q._fOrderedQueues == [] and q._fPerLocationInfo == {} and q._fSignalEmitIdle is None
    assert q.Empty() and q.First() == Item(None, None, None)
    with pytest.raises(Exception):
        q.connect("no-such-signal", print)
    q.connect("locations-added", print)
    q.connect("locations-removed", print)


@pytest.mark.parametrize("ask, answer", [
    (lambda q: q.First(), Item(None, None, None)),
    (lambda q: q.GetFileCount(None, None), 0),
    (lambda q: q.GetWaitingCount(), 0),
    (lambda q: q.Empty(), True),
    (lambda q: q.PopWholeFilesToCheck(), None),
    (lambda q: q.GetAllLocations(), set()),
    (lambda q: q.LocationInQueue(A), False),
])
def test_a_queue_made_without_init_is_empty(ask, answer):
    queue = scanplanner._CScanQueue.__new__(scanplanner._CScanQueue)
    assert ask(queue) == answer


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"cache": None})])
def test_constructor_takes_the_cache_alone(args, kwargs):
    with pytest.raises(TypeError):
        scanplanner._CScanQueue(*args, **kwargs)


@pytest.mark.parametrize("order", [[], "x", 3])
def test_scan_order_table_must_be_a_dict(q, order):
    with pytest.raises(TypeError):
        q.SetScansToOrder(order)


def test_scan_order_table_is_taken_itself(q):
    table = {P: 0}
    q.SetScansToOrder(table)
    assert q._fScansToOrder is table
    q.SetScansToOrder(None)
    assert q._fScansToOrder is None


def test_single_queues_are_sorted_by_priority_then_order(q):
    made = [q._GetSingleQueue(D, 2), q._GetSingleQueue(P, 1), q._GetSingleQueue(D, 1),
            q._GetSingleQueue(P, 2)]
    assert [(x.fPriority, x.fOrder) for x in q._fOrderedQueues] == [(1, 0), (1, 1), (2, 0), (2, 1)]
    assert q._GetSingleQueue(D, 2) is made[0]


def test_a_scan_without_order_is_printed_in_debug_runs(q, capsys):
    q._GetSingleQueue(":unknown", 2)
    assert capsys.readouterr().out == "Scan without order: :unknown\n"
    assert q._fOrderedQueues[0].fOrder == 0


@pytest.mark.parametrize("adds, expected", [
    # priority None is the background priority
    ([([S(A, "f")], P, None)], [(2, P, [(A, ["f"])])]),
    # scopes end up sorted by name, the module scope first
    ([([S(A, "g"), S(A, ""), S(A, "b")], P, 2)], [(2, P, [(A, ["", "b", "g"])])]),
    # a duplicate at the same or a worse priority changes nothing
    ([([S(A, "f")], P, 1), ([S(A, "f")], P, 1), ([S(A, "f")], P, 2)],
     [(1, P, [(A, ["f"])]), (2, P, [])]),
    # a better priority moves it
    ([([S(A, "f")], P, 2), ([S(A, "f")], P, 1)], [(1, P, [(A, ["f"])]), (2, P, [])]),
    # the whole file replaces single scopes and shuts them out
    ([([S(A, "f"), S(A, "g")], P, 2), ([S(A, "*")], P, 2), ([S(A, "h")], P, 2)],
     [(2, P, [(A, ["*"])])]),
    # a whole file at a worse priority does not stop a scope
    ([([S(A, "*")], P, 2), ([S(A, "f")], P, 1)], [(1, P, [(A, ["f"])]), (2, P, [(A, ["*"])])]),
    # a whole file at a better priority shuts out its own file's scopes only
    ([([S(A, "*")], P, 1), ([S(A, "f"), S(B, "g"), S(A, "h"), S(C, "k")], P, 2)],
     [(1, P, [(A, ["*"])]), (2, P, [(B, ["g"]), (C, ["k"])])]),
    # locations keep the order they were first queued in
    ([([S(B, "f")], P, 2), ([S(A, "f")], P, 2), ([S(B, "g")], P, 2)],
     [(2, P, [(B, ["f", "g"]), (A, ["f"])])]),
    # the same scope under two scan names
    ([([S(A, "f")], D, 2), ([S(A, "f")], P, 2)], [(2, P, [(A, ["f"])]), (2, D, [(A, ["f"])])]),
])
def test_adding(q, adds, expected):
    for scopes, scan, prio in adds:
        q.AddScanScopes(scopes, scan, prio)
    assert contents(q) == expected


def test_adding_nothing_creates_no_queue(q):
    q.AddScanScopes([], P)
    assert q._fOrderedQueues == [] and q._fSignalEmitIdle is None


def test_visible_locations_go_to_the_front(q):
    q.AddScanScopes([S(A, "f"), S(B, "f")], P)
    q.UpdateForVisibleDocuments(None, [C])
    q.AddScanScopes([S(C, "f")], P)
    assert [loc for loc, _ in contents(q)[0][2]] == [C, A, B]
    q.UpdateForVisibleDocuments(B, [])
    q.AddScanScopes([S(A, "f"), S(B, "f")], P, 1)  # B's is promoted already
    assert contents(q)[0][2] == [(B, ["f"]), (A, ["f"])]


@pytest.mark.parametrize("add_to_check, expected", [(False, []), (True, [(A, 2), (B, 1)])])
def test_whole_files_to_check(q, add_to_check, expected):
    q.AddScanScopes([S(A, "f"), S(B, "g")], P, 1, add_to_check)
    q.AddScanScopes([S(A, "h")], P, 2, add_to_check)
    assert list(q._fWholeFilesToCheck.items()) == expected


@pytest.mark.parametrize("bad, error", [
    ([None], TypeError), ([A], TypeError), (None, TypeError), (3, TypeError),
])
def test_adding_refuses_what_is_no_scope(q, bad, error):
    with pytest.raises(error):
        q.AddScanScopes(bad, P)


def test_a_bad_scope_keeps_the_scopes_parked_before_it(q):
    with pytest.raises(TypeError):
        q.AddScanScopes([S(R, "f"), S(A, "f"), "g"], P)
    assert list(q._fWaitingForInspectByLoc) == [R] and contents(q) == []


@pytest.mark.parametrize("prio", [1.5, "1", [1]])
def test_a_priority_that_is_no_integer(q, prio):
    with pytest.raises(TypeError):
        q.AddScanScopes([S(A, "f")], P, prio)


# ---------------------------------------------------------------------------
# Taking


def test_first_takes_by_priority_then_order_then_location_then_name(q):
    q.AddScanScopes([S(A, "b"), S(A, "a")], D, 2)
    q.AddScanScopes([S(B, "z")], P, 2)
    q.AddScanScopes([S(C, "*")], D, 1)
    q.AddScanScopes([S(C, "x")], P, 0)
    assert q.First() == q.First() == Item(S(C, "x"), P, 0)
    assert taken(q) == [(C, "x", P, 0), (C, "*", D, 1), (B, "z", P, 2), (A, "a", D, 2),
                        (A, "b", D, 2)]
    assert q.Empty()


def test_empty_queues_in_front_are_skipped(q):
    q._GetSingleQueue(P, 0)
    q.AddScanScopes([S(A, "f")], P, 2)
    assert q.First() == Item(S(A, "f"), P, 2)


def test_a_removal_brings_the_location_to_the_front(q):
    q.AddScanScopes([S(A, "f"), S(B, "f"), S(B, "g")], P)
    q.RemoveScan(S(B, "f"), P)
    assert q.First() == Item(S(B, "g"), P, 2)


# ---------------------------------------------------------------------------
# The index and its signals


def test_index_records_and_counts(q):
    q.AddScanScopes([S(A, "f"), S(A, "g")], P)
    q.AddScanScopes([S(A, "f")], D, 1)
    counts, pairs = q._fPerLocationInfo[A]
    assert dict(counts) == {P: 2, D: 1}
    assert pairs_of(q, A) == {("f", P): 2, ("g", P): 2, ("f", D): 1}
    assert q.GetPendingDictForLoc(A) is pairs and q.GetPendingDictForLoc(B) is None
    assert q._fPerScanNameCounts == {P: (2, 1), D: (1, 1)}
    assert q._fPendingLocationsAdded == {A}
    assert q._RemoveScanFromPerLocationMap(S(A, "f"), D, 2) is False
    q.RemoveScan(S(A, "f"), D)
    assert D not in q._fPerScanNameCounts and dict(q._fPerLocationInfo[A][0]) == {P: 2}


def run_emission(q):
    seen = []
    q.connect("locations-added", lambda queue, locs: seen.append(("added", set(locs))))
    q.connect("locations-removed", lambda queue, locs: seen.append(("removed", set(locs))))
    timeout.RunUntilIdle()
    return seen


@pytest.mark.parametrize("ops, expected", [
    (lambda q: q.AddScanScopes([S(A, "f"), S(A, "g")], P), [("added", {A})]),
    # added and removed before the emission: both
    (lambda q: (q.AddScanScopes([S(A, "f")], P), q.RemoveScan(S(A, "f"), P)),
     [("added", {A}), ("removed", {A})]),
    (lambda q: None, []),
])
def test_idle_emission(q, ops, expected):
    ops(q)
    assert run_emission(q) == expected
    assert q._fSignalEmitIdle is None


def test_removed_then_added_again_is_reported_by_neither(q):
    q.AddScanScopes([S(A, "f")], P)
    q._SignalEmitIdle()
    q.RemoveScan(S(A, "f"), P)
    q.AddScanScopes([S(A, "f")], P)
    assert run_emission(q) == []


class LocSet(set):
    pass


@pytest.mark.parametrize("kind", [set, frozenset, LocSet])
def test_pending_sets_cancel_out_whatever_kind_of_sets_is_given(q, kind):
    q._UpdatePendingSets(kind([A, B]), kind([C]))
    q._UpdatePendingSets(kind([C]), kind([A]))
    q._UpdatePendingSets(None, None)
    assert (q._fPendingLocationsAdded, q._fPendingLocationsRemoved) == ({A, B}, {A})


def test_a_handler_that_queues_a_new_location_causes_a_later_emission(q):
    seen = []

    def added(queue, locs):
        seen.append(set(locs))
        queue.AddScanScopes([S(B, "f")], P)
    q.connect("locations-added", added)
    q.AddScanScopes([S(A, "f")], P)
    assert timeout.RunIdleTurn() == 1 and seen == [{A}]
    timeout.RunIdleTurn()
    assert seen == [{A}, {B}]


# ---------------------------------------------------------------------------
# Completion and removal


def test_completion_counts(q):
    whole, scope = S(A, "*"), S(A, "f")
    for _ in range(2):
        q.ScanCompleted(Item(whole, P, 2))
    q.ScanCompleted(Item(scope, P, 1))  # counted though not queued
    assert q.GetScanCount(Item(scope, P, 7)) == 3
    assert q.GetScanCount(Item(whole, P, None)) == 2
    assert q.GetScanCount(Item(S(B, "f"), P, None)) == 0
    assert len(q._fCompletedCount) == 2


def test_remove_scan_at_its_priority_only(q):
    q.AddScanScopes([S(A, "f")], P, 1)
    assert q.RemoveScan(S(A, "f"), P, 2) is False
    assert q.RemoveScan(S(A, "f"), P, priority=1) is True
    assert q.RemoveScan(S(A, "f"), P) is False


class DroppingScanName(str):
    """A scan name whose first hashing drops location A's record from its queue's index."""

    def __hash__(self):
        if (queue := getattr(self, "queue", None)) is not None:
            self.queue = None
            queue._fPerLocationInfo.pop(A)
        return str.__hash__(self)


@pytest.mark.parametrize("ask, answer", [
    (lambda q, name: q._FindScanPriority(S(A, "f"), name), 1),
    (lambda q, name: q.LocationInQueue(A, name), True),
])
def test_the_index_record_a_look_up_drops_is_read_whole(q, ask, answer):
    q.AddScanScopes([S(A, "f")], P, 1)
    name = DroppingScanName(P)
    name.queue = q
    assert ask(q, name) == answer
    assert A not in q._fPerLocationInfo


def test_remove_scan_of_none_raises_before_changing_anything(q):
    q.AddScanScopes([S(A, "f")], P)
    with pytest.raises(AttributeError):
        q.RemoveScan(None, P)
    assert contents(q) == [(2, P, [(A, ["f"])])]


@pytest.mark.parametrize("filt, waiting, left, waits", [
    (None, True, [], False),
    ({P}, True, [(2, D, [(A, ["f"])])], True),
    ({P, D}, False, [], True),
])
def test_remove_all_for_locations(q, cache, filt, waiting, left, waits):
    q.AddScanScopes([S(A, "f")], P)
    q.AddScanScopes([S(A, "f")], D)
    q._AddItemsWaitingForInspect(A, [Item(S(A, "g"), P, 2)])
    q.RemoveAllForLocations([A, B], filt, waiting)
    assert [x for x in contents(q) if x[2]] == left
    assert (A in q._fWaitingForInspectByLoc) is waits


def test_remove_all_refuses_a_filter_that_is_no_set(q):
    q.AddScanScopes([S(A, "f")], P)
    with pytest.raises(TypeError):
        q.RemoveAllForLocations([A], [P])
    assert q.LocationInQueue(A)


def test_a_parked_location_still_gives_up_its_ready_scans(q, cache):
    """A ready scan of a location with parked items is removed when no parked item
    matches, so that the take after it moves on."""
    q.AddScanScopes([S(A, "f")], P)
    q._AddItemsWaitingForInspect(A, [Item(S(A, "g"), P, 2)])
    q.ScanCompleted(q.First())
    assert q.First() == Item(None, None, None)


def test_clear_and_destroy(q):
    q.AddScanScopes([S(A, "f")], P)
    timeout.RunUntilIdle()
    q._AddItemsWaitingForInspect(R, [Item(S(R, "f"), P, 2)])
    q.StartWaitingForData(Item(S(B, "x"), P, 2))
    q.Clear()
    assert q._fOrderedQueues == [] and q._fPerLocationInfo == {} and not q.Empty()
    assert q._fPendingLocationsRemoved == {A} and q.GetWaitingCount() == 1
    q.AddScanScopes([S(C, "f")], P)
    handle = q._fSignalEmitIdle
    q.destroy()
    assert timeout.PendingIdle() == [] and q._fSignalEmitIdle == handle


# ---------------------------------------------------------------------------
# Parking


def test_ready_without_asynchronous_locations_asks_nothing(q, cache, monkeypatch):
    monkeypatch.setattr(cache, "TreeBranchReady", None)
    assert q.IsTreeBranchReady(R) is True


def test_scans_of_a_location_not_ready_are_parked_and_released(q, cache):
    q.AddScanScopes([S(R, "f"), S(R, "g"), S(A, "h")], P, 2, True)
    assert q.fAnyAsyncInspectLocation is True
    assert q._fWaitingForInspectByLoc == {R: ({Item(S(R, "f"), P, 2), Item(S(R, "g"), P, 2)}, 2)}
    assert q._FindScanPriority(S(R, "other"), D) == 2
    assert not q.LocationInQueue(R) and q.GetWaitingCount() == 1
    cache.FailInspect({R})
    assert q.GetWaitingCount() == 1
    cache.Inspect({R2})
    assert q.GetWaitingCount() == 1
    cache.Inspect({R})
    assert q._fWaitingForInspectByLoc == {} and q.LocationInQueue(R, P)
    assert q._fWholeFilesToCheck == {A: 2, R: 2}


def test_an_asynchronous_location_is_noticed_among_queued_ones(q):
    q.AddScanScopes([S(A, "f")], P)
    q.AddScanScopes([S(A, "g"), S(R, "f"), S(A, "h")], D)
    assert q.fAnyAsyncInspectLocation is True
    assert list(q._fWaitingForInspectByLoc) == [R]
    assert pairs_of(q, A) == {("f", P): 2, ("g", D): 2, ("h", D): 2}


def test_the_front_location_not_ready_is_parked_with_all_its_scans(q, cache):
    cache.Inspect({R})
    q.AddScanScopes([S(R, "f")], P, 2)
    q.AddScanScopes([S(R, "g")], D, 1)
    q.AddScanScopes([S(A, "f")], P, 2)
    cache.Clear()
    assert q.First() == Item(S(A, "f"), P, 2)
    assert q._fWaitingForInspectByLoc == {R: ({Item(S(R, "f"), P, 2), Item(S(R, "g"), D, 1)},
                                              None)}


def test_pop_whole_files_to_check(q):
    assert q.PopWholeFilesToCheck() is None
    locs = [location.CreateFromUrl(f"file:///proj/w{i}.py") for i in range(30)]
    for loc in locs:
        q.AddScanScopes([S(loc, "*")], P, 2, True)
    batch = q.PopWholeFilesToCheck()
    assert batch == [(loc, 2) for loc in reversed(locs[4:])]
    assert list(q._fWholeFilesToCheck) == locs[:4]
    assert q.PopWholeFilesToCheck(max_files=1) == [(locs[3], 2), (locs[2], 2)]


def test_pop_parks_the_checks_of_locations_not_ready(q, cache):
    cache.Inspect({R})
    q.AddScanScopes([S(R, "f")], P, 1, True)
    q.AddScanScopes([S(R2, "g")], P, 2, True)  # parked at once
    cache.Clear()
    assert list(q._fWholeFilesToCheck) == [R]  # R2's check was parked on arrival
    assert q.PopWholeFilesToCheck() == []
    assert q._fWaitingForInspectByLoc[R] == ({Item(S(R, "f"), P, 1)}, 1)


def test_waiting_for_data(q):
    item = Item(S(A, "f"), P, 2)
    q.AddScanScopes([S(A, "f")], P)
    q.StartWaitingForData(item)
    q.StartWaitingForData(Item(S(A, "f"), P, 2))
    assert q._fScanItemsWaitingForData == {item} and not q.LocationInQueue(A)
    assert not q.Empty() and q.Empty(include_waiting=False)
    assert q.GetAllLocations() == set()
    q.DropWaitingForData(Item(S(B, "f"), P, 2))
    q.RemoveAllForLocations([A])
    q.FinishedWaitingForData(item)
    assert q.LocationInQueue(A, P) and not q.LocationInQueue(A, D)
    q.FinishedWaitingForData(item)
    assert pairs_of(q, A) == {("f", P): 2}


def test_file_and_waiting_counts(q, cache):
    q.AddScanScopes([S(A, "f")], P, 1)
    q.AddScanScopes([S(A, "f")], D, 2)
    q.AddScanScopes([S(B, "f")], D, 2)
    q.AddScanScopes([S(R, "f"), S(R, "g")], P)
    q.AddScanScopes([S(R2, "f"), S(R2, "g"), S(R2, "h")], P)
    for i in range(3):
        q.StartWaitingForData(Item(S(C, f"x{i}"), P, 2))
    assert q.GetWaitingCount() == 5
    assert [q.GetFileCount(None, None), q.GetFileCount(D, None), q.GetFileCount(None, 1),
            q.GetFileCount(P, 2)] == [3, 2, 1, 0]
    assert q.GetAllLocations() == {A, B, R, R2}


# ---------------------------------------------------------------------------
# Visible documents


def test_promotion_orders_the_active_document_first(q):
    for loc in (C, B, A):
        q.AddScanScopes([S(loc, "f")], P, 2)
    q.UpdateForVisibleDocuments(A, [B, C])
    interactive = [x for x in contents(q) if x[0] == 1][0]
    assert interactive[2][0] == (A, ["f"])
    assert {loc for loc, _ in interactive[2]} == {A, B, C}
    before = contents(q)
    q.UpdateForVisibleDocuments(A, [C, B])
    assert contents(q) == before


@pytest.mark.parametrize("setup, expected", [
    # priority 0 is only brought to the front; priority 2 moves to 1
    ([([S(A, "f")], 0), ([S(A, "g")], 2)], {0: ["f"], 1: ["g"], 2: None}),
    # single scopes meeting an interactive whole file are dropped
    ([([S(A, "f")], 2), ([S(A, "*")], 1)], {1: ["*"], 2: None}),
    # a background whole file replaces interactive single scopes
    ([([S(A, "f")], 1), ([S(A, "*")], 2)], {1: ["*"], 2: None}),
])
def test_promotion_keeps_the_whole_file_rule(q, setup, expected):
    for scopes, prio in setup:
        q.AddScanScopes(scopes, P, prio)
    q.UpdateForVisibleDocuments(A, [])
    by_prio = {p: dict(locs).get(A) for p, _, locs in contents(q)}
    assert by_prio == expected
    pairs = pairs_of(q, A)
    assert all(p <= 1 for p in pairs.values())
    assert sorted(n for n, _ in pairs) == sorted(n for v in expected.values() if v for n in v)


def test_move_between_queues_by_name(q):
    q.AddScanScopes([S(A, "f"), S(A, "g")], P, 2)
    src, dst = q._GetSingleQueue(P, 2), q._GetSingleQueue(P, 1)
    q._MoveScansBetweenQueues(A, [S(A, "g").name, "missing"], src, dst)
    assert contents(q) == [(1, P, [(A, ["g"])]), (2, P, [(A, ["f"])])]
    assert pairs_of(q, A) == {("f", P): 2, ("g", P): 1}
    with pytest.raises(TypeError, match="to_queue"):
        q._MoveScansBetweenQueues(A, None, src, None)


# ---------------------------------------------------------------------------
# The dump


def dump(q, limit=10):
    out = []
    q.PrintScanQueues(out.append, limit)
    return "".join(out)


def test_dump_of_an_empty_queue(q):
    assert dump(q) == "_CScanQueue contents:\n"


def test_dump_cut_at_its_limit(q):
    q.AddScanScopes([S(A, f"s{i:02}") for i in range(20)], P, 1)
    q._GetSingleQueue(D, 2)
    lines = dump(q).split("\n")
    assert lines[:3] == ["_CScanQueue contents:", f" Scan queue for {P}; priority=1 count=1",
                         f"  {A!r}"]
    scope_lines = lines[3:12]
    assert scope_lines == [f"    {S(A, f's{i:02}')}" for i in range(9)]
    assert lines[12:] == ["    ...", "  ...", f" Scan queue for {D}; priority=2 count=0", "  ...",
                          ""]


def test_dump_of_waiting_scans(q, cache):
    q.AddScanScopes([S(R, "f")], P)
    q.StartWaitingForData(Item(S(A, "x"), P, 2))
    text = dump(q, limit=1)
    assert f"Waiting for 1 remote files to be inspected  File: {R!r}\n  ...\n" in text
    assert text.endswith(f"Waiting for remote on 1 scans\n  Scan: {Item(S(A, 'x'), P, 2)!r}\n"
                         "  ...\n")


@pytest.mark.parametrize("flags, printed", [((), "Scan without order: :other\n"), (("-O",), "")])
def test_order_diagnostic_only_in_debug_runs(fresh, flags, printed):
    run = fresh(textwrap.dedent("""
        from pysource import manager, scanplanner
        q = scanplanner._CScanQueue(manager.CLocationDataCache())
        q._GetSingleQueue(":other", 2)
        q.destroy()
    """), *flags)
    assert run.returncode == 0, run.stderr
    assert run.stdout == printed


@pytest.mark.parametrize("call", [
    lambda q: q.First(), lambda q: q.GetFileCount(None, None), lambda q: q.PrintScanQueues(print),
    lambda q: q.AddScanScopes([S(A, "f")], P, 2),
])
def test_a_foreign_object_among_the_single_queues_raises(q, call):
    q._fOrderedQueues.append(object())
    with pytest.raises(TypeError):
        call(q)



@pytest.mark.parametrize("spoil", [
    lambda q: q._fPerLocationInfo.__setitem__(A, 5),
    lambda q: q._fPerLocationInfo.__setitem__(A, ({}, [])),
    lambda q: q.GetPendingDictForLoc(A).__setitem__("key", 2),
    lambda q: q._fWaitingForInspectByLoc.__setitem__(A, ("items", None)),
])
@pytest.mark.parametrize("call", [
    lambda q: q.RemoveAllForLocations([A]), lambda q: q.UpdateForVisibleDocuments(A, []),
    lambda q: q._MoveScansForLocToWaitingForInspect(A),
    lambda q: q.AddScanScopes([S(A, "g")], P), lambda q: q.RemoveScan(S(A, "f"), P),
])
def test_index_entries_spoiled_from_python_raise(q, spoil, call):
    q.AddScanScopes([S(A, "f")], P)
    spoil(q)
    try:
        call(q)
    except TypeError:
        pass
    q._fPerLocationInfo.clear()
    q._fWaitingForInspectByLoc.clear()


@pytest.mark.parametrize("spoiled", [(), "text", 5])
def test_a_scope_list_spoiled_from_python_raises(q, spoiled):
    q.AddScanScopes([S(A, "f")], P)
    q._fOrderedQueues[0].fOrderedDict.Set(A, spoiled)
    for call in (lambda: q.AddScanScopes([S(A, "g")], P), q.First):
        with pytest.raises(TypeError):
            call()
    q._fOrderedQueues[0].fOrderedDict.pop(A, None)
    q._fPerLocationInfo.clear()
