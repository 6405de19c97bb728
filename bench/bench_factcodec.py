"""The fine blob of the scope facts records of the standard library's module level
(one token table per file), against pickle of the same record fields: reading every
record (ReadScopeRec against pickle.loads), writing every record (WriteScopeRec,
against the file's grown token table, against pickle.dumps), and the stored size,
blobs plus token tables, against marshal.dumps of the fields."""
import marshal
import pathlib
import pickle
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))
from common import best_of  # noqa: E402
import stdlibfacts  # noqa: E402

from pysource import factcodec  # noqa: E402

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


def write_peer():
    return sum(len(pickle.dumps(f, pickle.HIGHEST_PROTOCOL)) for _, entries in files
               for _, _, f in entries)


t_read_peer, n_peer = best_of(read_peer, 5)
t_read, n = best_of(read_ours, 5)
assert n == n_peer
t_write_peer, _ = best_of(write_peer, 5)
t_write, _ = best_of(write_ours, 5)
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
print(f"{'stored bytes: marshal.dumps':40} {marshalled:10d}")
print(f"{'stored bytes: blobs and token tables':40} {stored:10d}  ratio "
      f"{stored / marshalled:6.2f}")
