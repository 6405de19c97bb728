"""Scope facts records of the standard library's modules for the database round trips:
one primary record per `symtable` scope with its bound names, the module scopes
depending on the previous module and recording one import, and a facts cache over an
analysis database file that writes and reads them back."""
import os
import symtable
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stdlibfiles  # noqa: E402
from pysource import analysisdb, manager, scoperec, symrec  # noqa: E402
from scoperec_dbcache import DERIVED, PRIMARY, Cache, key, real_cache  # noqa: E402
from zirkbase import location  # noqa: E402


def _scopes(table, prefix, out):
    for child in table.get_children():
        if child.get_type() not in ("class", "function") or not child.get_name().isidentifier():
            continue
        name = prefix + child.get_name()
        out.setdefault(name, set()).update(child.get_identifiers())
        _scopes(child, name + ".", out)


def module_scopes(path, text):
    """{scope name: bound names} of one module; None when symtable refuses it."""
    try:
        table = symtable.symtable(text, str(path), "exec")
    except (SyntaxError, ValueError):
        return None
    out = {"": set(table.get_identifiers())}
    _scopes(table, "", out)
    return out


def stdlib_files(limit=None):
    """[(loc, disk time, {scope name: bound names})] of the standard library."""
    files = []
    for path, text in stdlibfiles.parsable_sources():
        scopes = module_scopes(path, text)
        if scopes is None:
            continue
        files.append((location.CreateFromUrl(path.as_uri()), os.stat(path).st_mtime, scopes))
        if limit is not None and len(files) == limit:
            break
    return files


def records(files, index):
    """The records of file `index`: its module scope read the previous module's and
    resolves one import to it."""
    loc, mtime, scopes = files[index]
    prev = files[index - 1][0] if index else None
    out = []
    for name, names in sorted(scopes.items()):
        r = scoperec.CScopeRec(key(symrec.Scope(loc, name)), b"", mtime, False)
        r.type_equivs = {n: b"" for n in sorted(names)}
        if name == "" and prev is not None:
            r.scopes_seen = {symrec.GlobalScope(prev)}
            r.resolved_imports = frozenset({(loc, "previous", prev)})
        out.append(r)
    return out


def open_cache(path):
    """A facts cache over the database file `path`, made the manager's cache."""
    db = analysisdb.CAnalysisDb(path)
    cache = Cache(db, fill=True)
    manager._gAnalysisMgr = types.SimpleNamespace(fInfoCache=cache, fAnalysisDb=db,
                                                  fPrimaryScanName=PRIMARY)
    return cache


def write(cache, files):
    """Stores and writes every record of `files`; the entries hold the files' times."""
    for i, (loc, mtime, _) in enumerate(files):
        cache.disk_times[loc] = mtime
    for i, (loc, mtime, _) in enumerate(files):
        entry = cache._GetPerFile(loc, True)
        entry.SetScansDone(PRIMARY)
        for r in records(files, i):
            entry.StoreScopeRec(r)
        cache.store.WriteOneFileToDatabase(entry)
        cache.store.Trim(0)


def read_back(cache, files):
    """(number of scopes compared, list of mismatches) of every file read back whole."""
    compared, bad = 0, []
    for loc, mtime, _ in files:
        cache.disk_times[loc] = mtime
    for i, (loc, mtime, scopes) in enumerate(files):
        entry = cache._GetPerFile(loc, True)
        cache.store.ReadUnreadRecordsFromDb(loc)
        for r in records(files, i):
            stored = cache.store.GetRecordsForScope(r.key.for_scope)
            if len(stored) != 1 or stored[0].key != r.key:
                bad.append((r.key, "records", len(stored)))
                continue
            back = entry.CreateInfoFromSerializedRecord(stored[0])
            want = (frozenset(r.scopes_seen or ()), r.resolved_imports or frozenset(),
                    entry._BuildDepMtimes(r.scopes_seen))
            got = (frozenset(stored[0].scopes_seen or ()),
                   stored[0].resolved_imports or frozenset(), stored[0].dep_mtimes or {})
            if back is None or r.IsEquivalent(back) != 0 or want != got:
                bad.append((r.key, "facts"))
            compared += 1
        cache.store.Trim(0)
    return compared, bad


def lookups_through_cache(path, files):
    """(number of scopes compared, list of mismatches) of a new CInfoCacheImpl over the
    database file `path`: every scope looked up, then its primary record compared with
    the one written, and each file's scope names compared with its `symtable` scopes,
    asked before any lookup (names only in the database) for every other file and
    after the lookups (names in memory) for the rest."""
    compared, bad = 0, []
    with real_cache(path, [PRIMARY, DERIVED]) as (cache, db):
        for i, (loc, mtime, scopes) in enumerate(files):
            names = {symrec.Scope(loc, n).name for n in scopes}
            if i % 2 and cache.GetAllScopeNames(loc) != names:
                bad.append((loc, "names in the database"))
            written = records(files, i)
            for r in written:
                if cache.GetScopeRec(r.key.for_scope) is None:
                    bad.append((r.key, "lookup"))
            for r in written:
                back = cache.GetPrimaryScopeRec(r.key.for_scope)
                if back is None or r.IsEquivalent(back) != scoperec.kNoChange:
                    bad.append((r.key, "primary"))
                compared += 1
            if not i % 2 and (cache.GetAllScopeNames(loc) != names or
                              cache._GetPerFile(loc, False).GetScopeNamesNotInMemory()):
                bad.append((loc, "names in memory"))
            cache.Trim()  # as the idle housekeeping does between lookups
    return compared, bad
