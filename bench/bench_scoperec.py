"""Merging the records of one scope as the facts cache does (Copy of the primary record,
then MergeScopeRecSeq with the others), over records built from the scope facts walker's
facts for the module level of every standard-library file, against a plain Python merge
of the same dicts (a copy of the first, then a sorted, duplicate-free join per name).
The records are built beforehand; only the merges are timed: once over all scopes in a
row, where the records come from memory that other scopes' records have pushed out of
the caches, and once per scope repeated, with its records at hand, as the facts cache
finds the records of a scope it is working on."""
import pathlib
import sys
import timeit

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))
from common import best_of, parsable_stdlib_sources  # noqa: E402
from stdlibfacts import module_records  # noqa: E402

from pysource import scoperec  # noqa: E402

kScans = 4  # records per scope: the module-level lines dealt out round robin

scopes = [module_records(f"file:///bench/m{i}.py", s, kScans)
          for i, s in enumerate(parsable_stdlib_sources())]
dicts = [[r.type_equivs for r in records] for records in scopes]


def merge_ours(records):
    return len(scoperec.MergeScopeRecSeq(records[0].Copy(keep_key=False), records[1:],
                                         []).type_equivs)


def join(a, b):
    if not a:
        return b
    if not b:
        return a
    return b";".join(sorted(set(a.split(b";")) | set(b.split(b";"))))


def merge_peer(ds):
    merged = dict(ds[0])
    for d in ds[1:]:
        for name, value in d.items():
            merged[name] = join(merged.get(name, b""), value)
    return len(merged)


def ours():
    return sum(merge_ours(records) for records in scopes)


def peer():
    return sum(merge_peer(ds) for ds in dicts)


def per_scope(merge, items, repeat=20):
    total = 0.0
    for item in items:
        total += min(timeit.repeat(lambda: merge(item), number=1, repeat=repeat))
    return total


t_peer, names_peer = best_of(peer)
t_ours, names = best_of(ours)
assert names == names_peer
hot_peer, hot_ours = per_scope(merge_peer, dicts), per_scope(merge_ours, scopes)
print(f"{len(scopes)} scopes of {kScans} records each; {names} merged names")
print(f"{'all scopes, plain Python merge':40} {t_peer * 1e3:8.2f} ms")
print(f"{'all scopes, Copy + MergeScopeRecSeq':40} {t_ours * 1e3:8.2f} ms  ratio "
      f"{t_peer / t_ours:6.2f}x")
print(f"{'per scope, plain Python merge':40} {hot_peer * 1e3:8.2f} ms")
print(f"{'per scope, Copy + MergeScopeRecSeq':40} {hot_ours * 1e3:8.2f} ms  ratio "
      f"{hot_peer / hot_ours:6.2f}x")
