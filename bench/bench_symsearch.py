"""Symbol search over the standard library's index (the names every module and class
scope defines, from the records of one scan, untimed): queries of one word, of two
where one matches only through the scope or the file's path, and of mixed case with
underscores.  Ours (`Search`, one fragment matcher per query) against a plain Python
matcher of the same rule and caches over the same entries, hits identical; and against
`grep -rn` of the same words over the same folder, as a user searches without the
index: time, hit and file counts, and whether our hits' files are all among grep's.
ZK_BENCH_SYMSEARCH_FILES limits the files scanned (all parsable ones by default)."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, interleaved, median  # noqa: E402

import scannedfolder  # noqa: E402
import stdlibfiles  # noqa: E402
from pysource import symindex  # noqa: E402
from zirkbase import location  # noqa: E402

QUERIES = ["get", "parse", "get json", "read email", "decode http", "Read_Line",
           "HTTP_Error", "Is_Dir Path", "__init__ logging", "Tok_ tokenize"]
_INDICES = re.compile(r"\|-?[0-9]+\|")


def py_key(text):
    return text.lower().replace("_", "{")


class CPyMatcher:
    """The matcher's rule and caches in plain Python."""

    def __init__(self, fragments):
        self.fragments = fragments
        self.scope_keys = {}
        self.loc_keys = {}

    def matches(self, entry):
        key = entry[0]
        hits = [f in key for f in self.fragments]
        if not any(hits):
            return False
        if all(hits):
            return True
        scope = entry[1].scope
        scope_text = self.scope_keys.get(scope.name)
        if scope_text is None:
            scope_text = self.scope_keys[scope.name] = py_key(_INDICES.sub("", scope.name))
        loc_text = self.loc_keys.get(scope.loc)
        if loc_text is None:
            loc = scope.loc
            path = getattr(loc, "fFilename", None) or loc.fName
            loc_text = self.loc_keys[loc] = py_key(path)
        return all(f in key or f in scope_text or f in loc_text for f in self.fragments)


def py_search(index, text):
    m = CPyMatcher(tuple(py_key(w) for w in text.split()))
    return [e for e in index if m.matches(e)]


def grep(words, root):
    cmd = ["grep", "-rn", "-i", "--include=*.py", "--exclude-dir=site-packages"]
    for w in words:
        cmd += ["-e", w]
    t0 = time.perf_counter()
    out = subprocess.run(cmd + [str(root)], capture_output=True, check=False).stdout
    dt = time.perf_counter() - t0
    lines = out.splitlines()
    files = {line.split(b":", 1)[0].decode("utf-8", "surrogateescape") for line in lines}
    return dt, len(lines), files


def main():
    limit = int(os.environ.get("ZK_BENCH_SYMSEARCH_FILES", "0")) or None
    paths = [str(p) for p, _ in stdlibfiles.parsable_sources()][:limit]
    work = tempfile.mkdtemp(prefix="zk-symsearch-")
    try:
        folder = scannedfolder.CScannedFolder([], work, stdlib_dir=str(stdlibfiles.ROOT),
                                              scan=False)
        try:
            t0 = time.perf_counter()
            folder.Scan(paths)
            t1 = time.perf_counter()
            locs = [location.CreateFromPath(p) for p in paths]
            index = symindex.BuildIndex(folder.fCache, locs)
            scan, build = t1 - t0, time.perf_counter() - t1
        finally:
            folder.Destroy()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # What a user waits for before the first search: the scan, then the index's build
    # from the scan's records (each search is timed below).
    print(f"symsearch: {len(paths)} files, {len(index)} entries; scan {scan:.1f} s, index build "
          f"{build * 1e3:.0f} ms ({build / len(index) * 1e6:.1f} us an entry);"
          f" load {os.getloadavg()[0]:.1f}")
    sides = [[(lambda q=q: symindex.Search(index, q)) for q in QUERIES],
             [(lambda q=q: py_search(index, q)) for q in QUERIES]]
    totals, _, results = interleaved(sides, rounds=5)
    ours_t, py_t = median(totals[0]), median(totals[1])
    for q, ours, peer in zip(QUERIES, results[0], results[1]):
        assert ours == peer, f"hits differ for {q!r}: {len(ours)} vs {len(peer)}"
    print(f"  all {len(QUERIES)} queries: ours {ours_t * 1e3:8.2f} ms  python matcher "
          f"{py_t * 1e3:8.2f} ms  ratio {py_t / ours_t:6.2f}x  (target >= 5x)")
    for q, hits in zip(QUERIES, results[0]):
        ours_q = best_of(lambda: symindex.Search(index, q))[0]
        py_q = best_of(lambda: py_search(index, q))[0]
        ours_files = {location.PathOf(e[1].scope.loc) for e in hits}
        dt, grep_lines, grep_files = grep(q.split(), stdlibfiles.ROOT)
        outside = len(ours_files - grep_files)
        print(f"  {q!r:20} ours {ours_q * 1e3:6.2f} ms ({py_q / ours_q:5.2f}x) {len(hits):6} hits "
              f"in {len(ours_files):4} files   grep {dt * 1e3:6.1f} ms {grep_lines:6} lines in "
              f"{len(grep_files):4} files   ours outside grep's: {outside}")


main()
