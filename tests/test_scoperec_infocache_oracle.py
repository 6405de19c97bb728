"""The facts cache end to end over a copy of a standard-library package: every module's
records stored through AddScopeRec and written, read back through lookups, the module
scopes depending on the modules they import (found with `ast`).  Touching one module
on disk must ask for exactly its whole-file scans and the scans of the modules that
import it; the database must hold what the cache holds, before and after."""
import ast
import os
import shutil
import sqlite3

import pytest

import stdlibfiles
import stdlibscopes
from pysource import scoperec, symrec
from scoperec_dbcache import heard_signals, key, real_cache
from zirkbase import location

PRIMARY, WHOLE = ":p", ":w"
PACKAGE = "json"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """{module name: path} of the package copied into a fresh folder."""
    folder = tmp_path_factory.mktemp("oracle")
    shutil.copytree(stdlibfiles.ROOT / PACKAGE, folder / PACKAGE,
                    ignore=shutil.ignore_patterns("__pycache__"))
    mods = {}
    for path in sorted((folder / PACKAGE).rglob("*.py")):
        rel = path.relative_to(folder).with_suffix("").parts
        mods[".".join(rel[:-1] if rel[-1] == "__init__" else rel)] = path
    return mods


def imported(mods, name, path):
    """The package's modules that module `name` imports, itself left out."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = stdlibfiles.imported_modules(tree, name, path.name == "__init__.py")
    return {m for m in found if m in mods and m != name}


def expected_records(mods):
    """{module name: [records]}: a primary record per scope; each module scope saw the
    modules it imports."""
    out = {}
    for name, path in mods.items():
        loc = location.CreateFromPath(str(path))
        mtime = os.stat(path).st_mtime
        recs = []
        for scope_name, names in sorted(stdlibscopes.module_scopes(
                path, path.read_text(encoding="utf-8")).items()):
            r = scoperec.CScopeRec(key(symrec.Scope(loc, scope_name)), b"", mtime, False)
            r.type_equivs = {n: b"" for n in sorted(names)}
            if scope_name == "":
                seen = {symrec.GlobalScope(location.CreateFromPath(str(mods[m])))
                        for m in imported(mods, name, path)}
                r.scopes_seen = seen or None
            recs.append(r)
        out[name] = recs
    return out


def db_rows(path):
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT url, for_scope FROM records JOIN files ON "
                           "files.id = records.file_id WHERE scan_name = ?",
                           (PRIMARY,)).fetchall()
    finally:
        con.close()
    return {(url, scope) for url, scope in rows}


def cache_rows(cache, records):
    """(url, scope name) of every expected record the cache answers as current: found,
    equal, and not waiting for a rescan."""
    held = set()
    marked = cache._fCrossFileData._fAllNeedsScanInfoKeys
    for recs in records.values():
        for r in recs:
            found = cache.GetPrimaryScopeRec(r.key.for_scope)
            if found is not None and r.IsEquivalent(found) == 0 and r.key not in marked:
                held.add((r.key.for_scope.loc.fUrl, r.key.for_scope.name))
    return held


def test_the_package_has_imports_between_its_modules(package):
    assert sum(bool(imported(package, n, p)) for n, p in package.items()) >= 2


@pytest.mark.parametrize("touched", ["json", "json.decoder", "json.scanner", "json.encoder"])
def test_touching_a_module_asks_for_its_scans_and_its_importers(tmp_path, package, touched):
    records = expected_records(package)
    with real_cache(tmp_path / "oracle.db", [PRIMARY, WHOLE], [PRIMARY, WHOLE]) as (cache, db):
        for recs in records.values():
            for r in recs:
                assert cache.AddScopeRec(r) == 2
        cache.WriteToDatabase()
        everything = {(r.key.for_scope.loc.fUrl, r.key.for_scope.name)
                      for recs in records.values() for r in recs}
        assert db_rows(tmp_path / "oracle.db") == everything
        # Looking every scope up makes its record live, with its dependencies.
        for recs in records.values():
            for r in recs:
                cache.GetScopeRec(r.key.for_scope)
        assert cache_rows(cache, records) == everything

        path = package[touched]
        loc = location.CreateFromPath(str(path))
        importers = {n for n, p in package.items() if touched in imported(package, n, p)}
        t = os.stat(path).st_mtime + 10.0
        with heard_signals(cache) as heard:
            os.utime(path, (t, t))
            cache.fSavableMgr.CheckWatchedFiles()
        star = symrec.Scope(loc, "*")
        want = {(star, PRIMARY), (star, WHOLE)}
        want |= {(symrec.GlobalScope(location.CreateFromPath(str(package[n]))), PRIMARY)
                 for n in importers}
        assert [h[1:] for h in heard if h[0] == "needs-scan-added"] == [(want, 2)]

        # The touched file's records are gone, the importers' module records wait for
        # their rescan: neither is in the database once written.
        cache.WriteToDatabase()
        left = {row for row in everything if row[0] != loc.fUrl} - {
            (location.CreateFromPath(str(package[n])).fUrl, "") for n in importers}
        assert db_rows(tmp_path / "oracle.db") == left
        assert cache_rows(cache, records) == left
