"""The longest single slice of whole-file primary scans run as the project scan runs them,
in idle slices of 1 ms on the main thread: a file holding one logical line of 6 MB (a
list of two million ints), then every parsable standard-library file.  Each slice's
time is measured from its call to its return and printed against its deadline; the
figure a user feels is how far the worst slice overruns it.  The logical-line cache's
first read of a file (the environment's, outside the scanner's slices) is timed apart."""
import pathlib
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests"))
import scancaches  # noqa: E402
import stdlibfiles  # noqa: E402

kSlice = 1e-3


def longest_slices(paths):
    """(longest slice's seconds, its path, slices, longest first read's seconds, its path)
    over whole-file scans of `paths` in kSlice slices."""
    from pysource import _quickget, filestmtlinecache, manager, regionscan
    from zirkbase import location, timeout

    timeout.Reset()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fInfoCache = scancaches.FileCache(mgr.fLocCache)
    worst, worst_path, slices = 0.0, None, 0
    read, read_path = 0.0, None
    real_update = filestmtlinecache.CFileStmtLineCache.Update
    reads = []

    def timed_update(cache):
        start = time.perf_counter()
        try:
            return real_update(cache)
        finally:
            reads.append(time.perf_counter() - start)

    filestmtlinecache.CFileStmtLineCache.Update = timed_update
    try:
        for path in paths:
            scanner = regionscan.CWholeFilePrimaryScanner(location.CreateFromPath(str(path)),
                                                          mgr.fPrimaryScanName, set())
            while True:
                del reads[:]
                start = time.perf_counter()
                state = scanner.Scan(_quickget.GetNowTime() + kSlice)
                took = time.perf_counter() - start - sum(reads)
                slices += 1
                if reads and reads[0] > read:
                    read, read_path = reads[0], path
                if took > worst:
                    worst, worst_path = took, path
                if state is not regionscan.kTimedOut:
                    break
            scanner.destroy()
            mgr.fInfoCache.added.clear()
    finally:
        filestmtlinecache.CFileStmtLineCache.Update = real_update
        manager.DestroyAnalysisMgr()
        timeout.Reset()
    return worst, worst_path, slices, read, read_path


def show(label, figures):
    worst, path, slices, read, read_path = figures
    print("%-34s longest slice %7.1f ms against a %.0f ms deadline (%d slices; %s)"
          % (label, worst * 1e3, kSlice * 1e3, slices, pathlib.Path(path).name))
    print("%-34s longest first read of the lines %7.1f ms (%s)"
          % ("", read * 1e3, pathlib.Path(read_path).name))


def main():
    with tempfile.TemporaryDirectory() as work:
        big = pathlib.Path(work) / "one_line.py"
        big.write_text("A = 1\nX = [" + ", ".join(["1"] * 2_000_000) + "]\nB = 2\n")
        show("one 6 MB logical line:", longest_slices([big]))
    paths = [path for path, _ in stdlibfiles.parsable_sources()]
    show("standard library (%d files):" % len(paths), longest_slices(paths))


if __name__ == "__main__":
    main()
