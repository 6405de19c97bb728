"""The fine blobs and token tables of the standard library's module-level facts, kept
in an SQLite file as the analysis database keeps them, read back by another
interpreter with another hash seed: every record decodes to the fields that were
written and encodes again to the identical bytes."""
import marshal
import os
import sqlite3

from pysource import factcodec
import stdlibfacts

READER = r"""
import marshal, sqlite3
from pysource import factcodec, scoperec, symrec
from zirkbase import location
s = factcodec.CScopeRecSerializer()
db = sqlite3.connect(PATH)
checked = 0
for file_id, url, token_data in db.execute("SELECT id, url, token_data FROM files"):
    tokens = s.DecodeTokenTable(token_data)
    top = symrec.GlobalScope(location.CreateFromUrl(url))
    rows = db.execute("SELECT scan, blob, fields FROM scopes WHERE file_id = ?", (file_id,))
    for scan, blob, fields in rows:
        key = scoperec.CScopeRecKey(top, scan, top)
        rec = s.ReadScopeRec(key, 2.0, False, blob, tokens)
        got = (rec.scope_ibytes, rec.type_equivs, rec._domains, rec.inst_type_equivs,
               rec._inst_domains, rec.does_not_exist)
        assert got == marshal.loads(fields), (url, scan)
        assert s.WriteScopeRec(rec, tokens) == blob, (url, scan)
        checked += 1
    assert not tokens.NeedsWrite() and s.EncodeTokenTable(tokens) == token_data, url
print(checked)
"""


def fields(r):
    return (r.scope_ibytes, r.type_equivs, r._domains, r.inst_type_equivs, r._inst_domains,
            r.does_not_exist)


def test_stored_records_read_back_in_another_interpreter(tmp_path, fresh):
    path = tmp_path / "analysis.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, url TEXT, token_data BLOB)")
    db.execute("CREATE TABLE scopes (file_id INTEGER, scan TEXT, blob BLOB, fields BLOB)")
    s = factcodec.CScopeRecSerializer()
    count = 0
    for file_id, (p, text) in enumerate(stdlibfacts.parsable_stdlib_texts()):
        url = p.as_uri()
        tokens = factcodec.CPerFileTokens()
        for rec in stdlibfacts.module_records(url, text):
            rec.FinishedBuilding()
            blob = s.WriteScopeRec(rec, tokens)
            assert min(blob, default=0x40) >= 0x40
            db.execute("INSERT INTO scopes VALUES (?, ?, ?, ?)",
                       (file_id, rec.key.scan_name, blob, marshal.dumps(fields(rec))))
            count += 1
        db.execute("INSERT INTO files VALUES (?, ?, ?)",
                   (file_id, url, s.EncodeTokenTable(tokens)))
        tokens.MarkWritten()
    db.commit()
    db.close()
    assert count > 1000
    seed = "4243" if os.environ.get("PYTHONHASHSEED") == "4242" else "4242"
    r = fresh(f"PATH = {str(path)!r}\n" + READER, env=dict(os.environ, PYTHONHASHSEED=seed))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == count
