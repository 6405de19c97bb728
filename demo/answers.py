"""What the editor would answer over a scanned folder: completions at a few cursors of
the sample module, and a symbol search over the folder's files beside grep's count of
the same word.  Everything is read from the folder's database, the engine scanning on
demand what it misses."""
import os
import subprocess
import sys
import time

from pysource import analysisdb, completer, manager, scoperec, symindex
from zirkbase import location, timeout

# The cursors of the sample: just after the text `after` on the first line that holds
# `line`.
kPositions = (
    ("os.path.join", "os.path."),
    ("return 2 * self.", "self."),
    ("u.área(", "u."),
    ('café("x", ', "café("),
)
kShownNames = 12
kShownDomains = 3
kShownHits = 10
kDefaultQuery = "join"


def Cursor(path, line, after):
    """(line number, byte column) just after `after` on the first line of the file at
    `path` that holds `line`; None when none does."""
    with open(path, encoding="utf-8") as fh:
        for lineno, text in enumerate(fh.read().split("\n"), 1):
            if line in text:
                return lineno, len(text[:text.index(after) + len(after)].encode("utf-8"))
    return None


def Answers(folder, db_path, sample, query, env=None):
    """(completions, search) over the scanned `folder` whose records are in the database
    at `db_path`, through the manager and facts cache of the demo's environment `env`
    when given, else of their own: completions is [(path, line number, CCompletion)]
    at the sample's cursors; search is a dict of the index's "entries", "index_seconds", "hits" (the
    entries `query` matches), "search_seconds" and grep's "grep_lines" and "grep_files"
    for the word."""
    import projectscan
    if env is not None:
        completions, index, hits, t0, t1, t2 = Asked(env.fMgr, env.fCache, folder, sample,
                                                     query)
    else:
        timeout.Reset()
        mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(
            project_dirs=[folder], stubs=[projectscan.kTypeshedStdlib]))
        db = cache = None
        try:
            db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(db_path)
            cache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, projectscan.kWritePriority)
            cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName],
                               [mgr.fPrimaryScanName])
            mgr.fInfoCache = cache
            completions, index, hits, t0, t1, t2 = Asked(mgr, cache, folder, sample, query)
        finally:
            try:
                if cache is not None:
                    cache.destroy()
                if db is not None:
                    db.destroy()
            finally:
                mgr.Destroy()
                manager.DestroyAnalysisMgr()
                timeout.Reset()
    grep_lines, grep_files = Grep(query, [folder] + ([] if sample.startswith(
        folder.rstrip(os.sep) + os.sep) else [sample]))
    return completions, {"entries": len(index), "index_seconds": t1 - t0, "hits": hits,
                         "search_seconds": t2 - t1, "grep_lines": grep_lines,
                         "grep_files": grep_files}


def Asked(mgr, cache, folder, sample, query):
    """The completions at the sample's cursors, the symbol index of the folder's files,
    the hits of `query` and the clock before and after the index and the search."""
    import projectscan
    completions = []
    loc = location.CreateFromPath(sample)
    for line, after in kPositions:
        at = Cursor(sample, line, after)
        if at is not None:
            completions.append((sample, at[0], completer.CompleteAt(loc, *at, mgr)))
    paths = projectscan.SourceFiles(folder)
    if sample not in paths:
        paths.append(sample)
    t0 = time.perf_counter()
    index = symindex.BuildIndex(cache, [location.CreateFromPath(p) for p in paths])
    t1 = time.perf_counter()
    hits = symindex.Search(index, query)
    t2 = time.perf_counter()
    return completions, index, hits, t0, t1, t2


def Grep(word, paths):
    """(lines, files) that `grep -rnw` finds for `word` below `paths`."""
    found = subprocess.run(["grep", "-rnw", "--", word] + paths, capture_output=True)
    lines = [ln for ln in found.stdout.split(b"\n") if ln]
    files = {ln.split(b":", 1)[0] for ln in lines}
    return len(lines), len(files)


def Show(folder, db_path, sample, out=None, query=None, env=None):
    """Writes the answers of the scanned `folder` to `out` (the standard output), the
    search for `query` (by default DEMO_QUERY from the environment, else "join"),
    through the demo's environment `env` when given."""
    import projectscan
    out = sys.stdout if out is None else out
    query = query or os.environ.get("DEMO_QUERY") or kDefaultQuery
    completions, search = Answers(folder, db_path, sample, query, env)
    out.write("completions at the sample's cursors (names, the first %d in the editor's "
              "order, domains of the first %d):\n" % (kShownNames, kShownDomains))
    for path, lineno, c in completions:
        names = c.Ordered()
        shown = ", ".join(n + (" (%s)" % " ".join(sorted(c.names[n])) if i < kShownDomains
                               else "") for i, n in enumerate(names[:kShownNames]))
        note = "  incomplete: %s" % c.reason if c.reason else ""
        out.write("  %s:%d %s %r: %d names: %s  %.1f ms%s\n" % (
            projectscan.Shortened(path, folder), lineno, c.mode, c.expr, len(names), shown,
            c.seconds * 1e3, note))
    out.write("symbol search for %r: index of %d names in %.2f s, %d hits in %.2f ms\n" % (
        query, search["entries"], search["index_seconds"], len(search["hits"]),
        search["search_seconds"] * 1e3))
    for _key, fsn, name in search["hits"][:kShownHits]:
        out.write("  %-24s %-32s %s\n" % (name, fsn.scope_name or "(module)",
                                          projectscan.Shortened(location.PathOf(fsn.loc),
                                                                folder)))
    out.write("  grep -rnw %s: %d lines in %d files\n" % (
        query, search["grep_lines"], search["grep_files"]))
    return completions, search
