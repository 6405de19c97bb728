"""The tracer runtime's chained hash tables, driven through the probe module under
every interpreter of the matrix: growth, bucket choice, walks, dead tables, failed
allocations and the statistics text."""
import textwrap

import pytest

from interpreters import matrix

PROBE = "import _xpy_probe as p\n"


def probe(py, body):
    return py.run(PROBE + textwrap.dedent(body))


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("key_type, keys", [
    (0, ["k%d" % i for i in range(12)] + [""]),
    (4, ["%08x" % (i * 0x01010101) for i in range(12)] + ["ffffff7f"]),
    (16, ["%032x" % (i * 7919) for i in range(1, 14)]),
])
def test_the_twelfth_entry_grows_the_table_and_every_entry_stays_found(py, key_type, keys):
    got = probe(py, """
        keys = %r
        p.ht_init(0, %d, 0)
        shapes, flags = [], []
        for i, k in enumerate(keys):
            flags.append(p.ht_create(0, k, i))
            shapes.append(p.ht_shape(0))
        again = p.ht_create(0, keys[3], 99)
        found = [p.ht_find(0, k) for k in keys]
        walked = sorted(p.ht_walk(0, []))
        print(json.dumps([shapes, flags, again, found, walked, p.ht_shape(0)]))
        p.ht_destroy(0)
    """ % (keys, key_type))
    shapes, flags, again, found, walked, final = got
    # (buckets, entries, rebuild size, shift, mask, static slots)
    assert shapes[10] == [4, 11, 12, 28, 3, 1]
    assert shapes[11] == [16, 12, 48, 26, 15, 0]
    assert flags == [[1, 1]] * len(keys)
    assert again == [0, 1] and final[1] == len(keys)
    assert [f[0] for f in found] == list(range(len(keys)))
    assert all(f[2] == 1 and 0 <= f[1] < 16 for f in found)
    assert walked == sorted(keys)


@pytest.mark.parametrize("py", matrix())
def test_permutation_keys_share_a_bucket_and_stay_apart(py):
    got = probe(py, """
        p.ht_init(0, 4, 0)
        keys = ["01020304", "04030201", "02010403", "03040102"]
        for i, k in enumerate(keys):
            p.ht_create(0, k, i + 10)
        print(json.dumps([p.ht_find(0, k) for k in keys] + [p.ht_find(0, "01020305")]))
        p.ht_destroy(0)
    """)
    *found, missing = got
    assert [f[0] for f in found] == [10, 11, 12, 13]
    assert len({f[1] for f in found}) == 1
    assert missing is None


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("count, doomed", [(5, "all"), (30, "even"), (30, "all"), (60, "none")])
def test_deleting_the_entry_just_walked(py, count, doomed):
    got = probe(py, """
        p.ht_init(1, 0, 1)
        keys = ["name%%d" %% i for i in range(%d)]
        for i, k in enumerate(keys):
            p.ht_create(1, k, i)
        doomed = {"all": keys, "even": keys[::2], "none": []}[%r]
        walked = p.ht_walk(1, doomed)
        left = sorted(p.ht_walk(1, []))
        print(json.dumps([walked, left, sorted(doomed), p.ht_shape(1)[1], keys]))
        p.ht_destroy(1)
    """ % (count, doomed))
    walked, left, doomed, entries, keys = got
    assert sorted(walked) == sorted(keys)          # each entry exactly once
    assert left == sorted(set(keys) - set(doomed))
    assert entries == len(left)


@pytest.mark.parametrize("py", matrix())
def test_a_dead_table_answers_nothing_and_leaves_the_flag(py):
    got = probe(py, """
        p.ht_init(2, 0, 1)
        for i in range(20):
            p.ht_create(2, "x%d" % i, i)
        p.ht_destroy(2)
        dead = [p.ht_find(2, "x3"), p.ht_create(2, "x3", 1), p.ht_create(2, "new", 1)]
        p.ht_init(2, 0, 0)
        reborn = [p.ht_create(2, "x3", 5), p.ht_find(2, "x3")[0], p.ht_shape(2)]
        p.ht_destroy(2)
        print(json.dumps([dead, reborn]))
    """)
    assert got[0] == [None, [-1, 0], [-1, 0]]
    assert got[1] == [[1, 1], 5, [4, 1, 12, 28, 3, 1]]


@pytest.mark.parametrize("py", matrix())
def test_allocation_failures_change_nothing(py):
    got = probe(py, """
        p.ht_init(3, 0, 0)
        for i in range(11):
            p.ht_create(3, "k%d" % i, i)
        p.fail_allocations_after(0)
        failed_create = [p.ht_create(3, "new", 1), p.ht_shape(3), p.ht_find(3, "new")]
        # The twelfth entry's block is made, the bigger bucket array is not.
        p.fail_allocations_after(1)
        failed_growth = [p.ht_create(3, "k11", 11), p.ht_shape(3)]
        stats = p.ht_stats(3)
        p.fail_allocations_after(-1)
        still = [p.ht_find(3, "k%d" % i)[0] for i in range(12)]
        grown = [p.ht_create(3, "k12", 12), p.ht_shape(3)]
        all_found = [p.ht_find(3, "k%d" % i)[0] for i in range(13)]
        p.ht_destroy(3)
        print(json.dumps([failed_create, failed_growth, stats, still, grown, all_found]))
    """)
    failed_create, failed_growth, stats, still, grown, all_found = got
    assert failed_create == [[1, 0], [4, 11, 12, 28, 3, 1], None]
    assert failed_growth == [[1, 1], [4, 12, 12, 28, 3, 1]]
    assert stats is None
    assert still == list(range(12))
    assert grown == [[1, 1], [16, 13, 48, 26, 15, 0]]
    assert all_found == list(range(13))


def stats_text(buckets, lengths_tally, overflow, entries, average):
    lines = ["%d entries in table, %d buckets" % (entries, buckets)]
    lines += ["number of buckets with %d entries: %d" % (i, lengths_tally.get(i, 0))
              for i in range(10)]
    lines.append("number of buckets with 10 or more entries: %d" % overflow)
    lines.append("average search distance for entry: %.1f" % average)
    return "\n".join(lines)


@pytest.mark.parametrize("py", matrix(only=["3.14", "2.7"]))
def test_the_statistics_text(py):
    got = probe(py, """
        out = [p.ht_init(4, 4, 0), p.ht_stats(4)]
        # Array keys whose bytes sum alike land in one bucket: 11 entries, one chain.
        for i in range(11):
            p.ht_create(4, "%02x%02x0000" % (i, 11 - i), i)
        out.append(p.ht_stats(4))
        out.append(p.ht_find(4, "000b0000")[1])
        p.ht_destroy(4)
        print(json.dumps(out[1:]))
    """)
    empty, one_chain, _bucket = got
    assert empty == stats_text(4, {0: 4}, 0, 0, 0.0)
    average = (11 + 1) * (11 / 11.0) / 2 + 3 * (1 * 0.0 / 2)
    assert one_chain == stats_text(4, {0: 3}, 1, 11, average)
