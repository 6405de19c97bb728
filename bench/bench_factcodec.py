"""The fine blob of the scope facts records of the standard library's module level
(one token table per file), against pickle of the same record fields: reading every
record (ReadScopeRec against pickle.loads), writing every record (WriteScopeRec,
against the file's grown token table, against pickle.dumps), writing them first (into a
new table per file, encoded after, as a scan does; against pickle.dumps), and the stored size,
blobs plus token tables, against marshal.dumps of the fields.

Then the depends column: reading columns of 20 to 200 scopes over 5 to 30 files
(DeserializeDepends, against pickle.loads of the same groups and imports as plain
tuples with the file ids resolved through the same dict), and writing an unchanged
column again (SerializeDepends answered from its cache, against pickle.dumps).  The
read's floor is the scope factory called once per name, which every read pays."""
import marshal
import pathlib
import pickle
import random
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))
from common import best_of  # noqa: E402
import stdlibfacts  # noqa: E402

from pysource import factcodec, scoperec, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

s = factcodec.CScopeRecSerializer()
files = []  # (token table, [(record, blob, fields)])
for p, text in stdlibfacts.parsable_stdlib_texts():
    tokens = factcodec.CPerFileTokens()
    entries = []
    for rec in stdlibfacts.module_records(p.as_uri(), text):
        rec.FinishedBuilding()
        fields = (rec.scope_ibytes, rec.type_equivs, rec._domains, rec.inst_type_equivs,
                  rec._inst_domains, rec.does_not_exist)
        entries.append((rec, s.WriteScopeRec(rec, tokens), fields))
    files.append((tokens, entries))
pickled = [[pickle.dumps(f, pickle.HIGHEST_PROTOCOL) for _, _, f in entries]
           for _, entries in files]


def read_ours():
    n = 0
    for (tokens, entries) in files:
        for rec, blob, _ in entries:
            n += len(s.ReadScopeRec(rec.key, 2.0, False, blob, tokens).type_equivs)
    return n


def read_peer():
    return sum(len(pickle.loads(b)[1]) for blobs in pickled for b in blobs)


def write_ours():
    return sum(len(s.WriteScopeRec(rec, tokens)) for tokens, entries in files
               for rec, _, _ in entries)


def first_write_ours():
    """Each file's records into a new token table, then the table encoded: a scan's path."""
    n = 0
    for _, entries in files:
        tokens = factcodec.CPerFileTokens()
        n += sum(len(s.WriteScopeRec(rec, tokens)) for rec, _, _ in entries)
        n += len(s.EncodeTokenTable(tokens))
    return n


def write_peer():
    return sum(len(pickle.dumps(f, pickle.HIGHEST_PROTOCOL)) for _, entries in files
               for _, _, f in entries)


t_read_peer, n_peer = best_of(read_peer, 5)
t_read, n = best_of(read_ours, 5)
assert n == n_peer
t_write_peer, _ = best_of(write_peer, 5)
t_write, _ = best_of(write_ours, 5)
t_first_write, _ = best_of(first_write_ours, 5)
stored = sum(len(s.EncodeTokenTable(tokens)) + sum(len(b) for _, b, _ in entries)
             for tokens, entries in files)
marshalled = sum(len(marshal.dumps(f)) for _, entries in files for _, _, f in entries)
records = sum(len(entries) for _, entries in files)
print(f"{records} records of {len(files)} files; {n} names")
print(f"{'read: pickle.loads':40} {t_read_peer * 1e3:8.2f} ms")
print(f"{'read: ReadScopeRec':40} {t_read * 1e3:8.2f} ms  ratio {t_read_peer / t_read:6.2f}x")
print(f"{'write: pickle.dumps':40} {t_write_peer * 1e3:8.2f} ms")
print(f"{'write: WriteScopeRec':40} {t_write * 1e3:8.2f} ms  ratio "
      f"{t_write_peer / t_write:6.2f}x")
print(f"{'first write: WriteScopeRec, new tables':40} {t_first_write * 1e3:8.2f} ms  ratio "
      f"{t_write_peer / t_first_write:6.2f}x")
print(f"{'stored bytes: marshal.dumps':40} {marshalled:10d}")
print(f"{'stored bytes: blobs and token tables':40} {stored:10d}  ratio "
      f"{stored / marshalled:6.2f}")


# ---------------------------------------------------------------------------
# The depends column.  The named-scope limit is raised so that columns of up to 200
# scopes keep their names (it is read at each call).
scoperec.kMaxNamedDependsScopes = 200
rng = random.Random(20)
words = sorted({name for _, entries in files for rec, _, _ in entries for name in rec.type_equivs
                if name.isidentifier()})
dep_files = [location.CreateFromUrl(f"file:///site/pkg{i // 10}/mod{i}.py") for i in range(60)]
file_ids = {loc: i + 1 for i, loc in enumerate(dep_files)}
loc_cache = {i: loc for loc, i in file_ids.items()}
own = dep_files[0]
columns = []  # (column, seen, times, imports, pickled tuples)
for _ in range(40):
    locs = rng.sample(dep_files, rng.randint(5, 30))
    seen = frozenset(symrec.Scope(rng.choice(locs), ".".join(rng.sample(words, rng.randint(1, 3))))
                     for _ in range(rng.randint(20, 200)))
    times = {loc: rng.uniform(1.6e9, 1.8e9) for loc in locs}
    imports = frozenset((rng.choice(locs), rng.choice(words), rng.choice(locs + [None]))
                        for _ in range(rng.randint(0, 10)))
    column = s.SerializeDepends(own, 1, seen, times, imports, file_ids.__getitem__)
    groups = {}
    for scope in seen:
        groups.setdefault(file_ids[scope.loc], (times[scope.loc], []))[1].append(scope.name)
    plain = (tuple((i, t, tuple(sorted(names))) for i, (t, names) in sorted(groups.items())),
             tuple((file_ids[a], name, 0 if b is None else file_ids[b]) for a, name, b in imports))
    columns.append((column, seen, times, imports, plain,
                    pickle.dumps(plain, pickle.HIGHEST_PROTOCOL)))


def depends_read_ours():
    n = 0
    for column, *_ in columns:
        n += len(s.DeserializeDepends(own, 1, column, loc_cache.get, loc_cache)[0])
    return n


def depends_read_peer():
    n = 0
    for *_, pickled in columns:
        groups, imports = pickle.loads(pickled)
        scopes, times = set(), {}
        for file_id, t, names in groups:
            loc = loc_cache[file_id]
            if loc is not own:
                times[loc] = t
            scopes.update((loc, name) for name in names)
        {(loc_cache[a], name, loc_cache.get(b)) for a, name, b in imports}
        n += len(scopes)
    return n


def depends_write_ours():
    return sum(len(s.SerializeDepends(own, 1, seen, times, imports, file_ids.__getitem__))
               for _, seen, times, imports, _, _ in columns)


def depends_write_peer():
    return sum(len(pickle.dumps(plain, pickle.HIGHEST_PROTOCOL)) for *_, plain, _ in columns)


scope_locs = [scope.loc for _, seen, *_ in columns for scope in seen]
scope_names = [scope.name for _, seen, *_ in columns for scope in seen]


def depends_read_floor():
    """The scope factory alone, over every name the columns hold."""
    return len(list(map(symrec.Scope, scope_locs, scope_names)))


t_dread_peer, n_peer = best_of(depends_read_peer, 20)
t_dread_floor, _ = best_of(depends_read_floor, 20)
t_dread, n = best_of(depends_read_ours, 20)
assert n == n_peer
t_dwrite_peer, _ = best_of(depends_write_peer, 20)
t_dwrite, _ = best_of(depends_write_ours, 20)
print(f"{len(columns)} depends columns, {n} scopes, {sum(len(c) for c, *_ in columns)} bytes")
print(f"{'depends read: pickle.loads':40} {t_dread_peer * 1e3:8.2f} ms")
print(f"{'depends read: DeserializeDepends':40} {t_dread * 1e3:8.2f} ms  ratio "
      f"{t_dread_peer / t_dread:6.2f}x")
print(f"{'depends read floor: symrec.Scope alone':40} {t_dread_floor * 1e3:8.2f} ms  ratio "
      f"{t_dread_peer / t_dread_floor:6.2f}x")
print(f"{'depends rewrite: pickle.dumps':40} {t_dwrite_peer * 1e3:8.2f} ms")
print(f"{'depends rewrite: SerializeDepends (cached)':40} {t_dwrite * 1e3:8.2f} ms  ratio "
      f"{t_dwrite_peer / t_dwrite:6.2f}x")
