"""The record store and the per-file entries over the SQLite analysis database across
processes: the standard library's records written by one interpreter read back by a
fresh one, and a writer killed inside its save leaving the previous version whole."""
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_TREE, TEST_EXT, kill_when_inside

TESTS = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT), TESTS]))

WRITE_ALL = """
import sys
import stdlibscopes
files = stdlibscopes.stdlib_files()
stdlibscopes.write(stdlibscopes.open_cache(sys.argv[1]), files)
print(sum(len(s) for _, _, s in files))
"""

READ_ALL = """
import sys
import stdlibscopes
files = stdlibscopes.stdlib_files()
compared, bad = stdlibscopes.read_back(stdlibscopes.open_cache(sys.argv[1]), files)
print(compared, len(bad), bad[:5])
"""


def run(code, *args):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, env=ENV, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[0]


LOOK_UP_ALL = """
import sys
import stdlibscopes
compared, bad = stdlibscopes.lookups_through_cache(sys.argv[1], stdlibscopes.stdlib_files())
print(compared, len(bad), bad[:5])
"""


@pytest.fixture(scope="module")
def stdlib_db(tmp_path_factory):
    """(path, number of scopes) of a database file holding the standard library's
    records."""
    path = str(tmp_path_factory.mktemp("restart") / "restart.db")
    written = int(run(WRITE_ALL, path))
    assert written > 10000
    return path, written


def test_every_stdlib_scope_reads_back_in_a_fresh_interpreter(stdlib_db):
    path, written = stdlib_db
    assert run(READ_ALL, path) == f"{written} 0 []"


def test_a_new_cache_looks_up_every_stdlib_scope(stdlib_db):
    """In a new process, a facts cache gives every scope's record as written, and each
    file's scope names, from the database and from memory."""
    path, written = stdlib_db
    assert run(LOOK_UP_ALL, path) == f"{written} 0 []"


KILLED = """
import sys, time
import stdlibscopes
import _scoperec_probe as probe
from pysource import analysisdb
files = stdlibscopes.stdlib_files(3)
cache = stdlibscopes.open_cache(sys.argv[1])
stdlibscopes.write(cache, files)
loc, mtime, scopes = files[2]
entry = cache._GetPerFile(loc, False)
def stop(db, saved):
    print("inside", flush=True)
    time.sleep(120)
analysisdb._gSaveHook = stop
# The next version of the last file, saved over the previous one: new names grow
# its token table.
probe.set_per_file_fields(entry, disk_mtime=mtime + 1.0)
files[2] = (loc, mtime + 1.0, {n: {"renamed_" + s for s in names}
                              for n, names in scopes.items()})
for r in stdlibscopes.records(files, 2):
    entry.StoreScopeRec(r)
entry.SetScansDone("other")
cache.store.WriteOneFileToDatabase(entry)
"""

READ_KILLED = """
import sys
import stdlibscopes
files = stdlibscopes.stdlib_files(3)
cache = stdlibscopes.open_cache(sys.argv[1])
compared, bad = stdlibscopes.read_back(cache, files)
loc, mtime, _ = files[2]
print(compared, len(bad), cache._GetPerFile(loc, False).fScansDone)
"""


def test_a_killed_writer_leaves_the_previous_version(tmp_path):
    path = tmp_path / "killed.db"
    kill_when_inside(textwrap.dedent(KILLED), str(path))
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    con.close()
    compared, bad, done = run(READ_KILLED, str(path)).split(" ")
    assert int(compared) > 3 and bad == "0" and done == ":p"
