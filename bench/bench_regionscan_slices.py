"""The longest single slice of whole-file primary scans run as the project scan runs them,
in idle slices of 1 ms on the main thread: a file holding one logical line of 6 MB (a
list of two million ints), a file of 6 MB of short lines, a definition line of 600k
parameters, then every parsable standard-library file.  Each slice's time, the reading
of the file's lines included, is measured from its call to its return and printed
against its deadline; the figure a user feels is how far the worst slice overruns it.
The longest slice once the lines are read is printed beside it."""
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
    """(longest slice's seconds, its path, slices, longest slice's seconds once the lines
    are read) over whole-file scans of `paths` in kSlice slices."""
    from pysource import _quickget, manager, regionscan
    from zirkbase import location, timeout

    timeout.Reset()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fInfoCache = scancaches.FileCache(mgr.fLocCache)
    worst, worst_path, slices, worst_read = 0.0, None, 0, 0.0
    try:
        for path in paths:
            scanner = regionscan.CWholeFilePrimaryScanner(location.CreateFromPath(str(path)),
                                                          mgr.fPrimaryScanName, set())
            while True:
                read = scanner._CWholeFilePrimaryScanner__fUpdateFromCacheCalled
                start = time.perf_counter()
                state = scanner.Scan(_quickget.GetNowTime() + kSlice)
                took = time.perf_counter() - start
                slices += 1
                if took > worst:
                    worst, worst_path = took, path
                if read:
                    worst_read = max(worst_read, took)
                if state is not regionscan.kTimedOut:
                    break
            scanner.destroy()
            mgr.fInfoCache.added.clear()
    finally:
        manager.DestroyAnalysisMgr()
        timeout.Reset()
    return worst, worst_path, slices, worst_read


def show(label, figures):
    worst, path, slices, worst_read = figures
    print("%-34s longest slice %7.1f ms against a %.0f ms deadline, %7.1f ms once read"
          " (%d slices; %s)"
          % (label, worst * 1e3, kSlice * 1e3, worst_read * 1e3, slices, pathlib.Path(path).name))


def main():
    with tempfile.TemporaryDirectory() as work:
        big = pathlib.Path(work) / "one_line.py"
        big.write_text("A = 1\nX = [" + ", ".join(["1"] * 2_000_000) + "]\nB = 2\n")
        show("one 6 MB logical line:", longest_slices([big]))
        short = pathlib.Path(work) / "short_lines.py"
        short.write_text("".join("x%d = %d\n" % (i, i) for i in range(400_000)))
        show("6 MB of short lines:", longest_slices([short]))
        params = pathlib.Path(work) / "long_def.py"
        params.write_text("A = 1\ndef f(" + ", ".join("a%d" % i for i in range(600_000))
                          + "):\n    pass\nB = 2\n")
        show("a def line of 600k parameters:", longest_slices([params]))
    paths = [path for path, _ in stdlibfiles.parsable_sources()]
    show("standard library (%d files):" % len(paths), longest_slices(paths))


if __name__ == "__main__":
    main()
