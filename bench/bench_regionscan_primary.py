"""The single-scope primary scanner of pysource.regionscan rescanning every scope of
standard-library files whose lines are already analysed (what an edit elsewhere in a
file costs: the body finder's walk and one scan per scope, from its stack item),
against `symtable.symtable` of the same texts, in the same run: scopes per second of
both and their ratio."""
import pathlib
import symtable
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))
from common import best_of, parsable_stdlib_sources  # noqa: E402

import _regionscan_probe as probe  # noqa: E402
from pysource import manager, regionscan as rs, scoperec, symrec  # noqa: E402
from scopenames import fresh  # noqa: E402
from zirkbase import location  # noqa: E402

FILES = 150
NEVER = 1e300


class InfoCache(scoperec.CInfoCache):
    def __init__(self, loc_cache):
        super().__init__()
        self.fLocCache = loc_cache


def rescan(loc, lines, info, record_first_lines=False):
    """Every scope of the file, innermost first; the number of scopes.  The first
    pass records each scope's first body line in the per-file info, as the whole-file
    scan does, so that a parent's scan finds its children's there."""
    finder = rs._CScopeBodyFinder(lines, -1, False)
    finder.ProcessUntilEnd()
    items = probe.finder_fields(finder)["fCompletedScopeList"]
    first_lines = probe.perfile_fields(info)["fSubScopeBody0"]
    for item in items:
        scanner = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, item.scope_name), None, info,
                                                item)
        scanner.Scan(NEVER)
        scanner.destroy()
        if record_first_lines:
            f = probe.item_fields(item)
            if f["scope_def"] is not None:
                first_lines[f["scope_def"]] = f["body"][0] if f["body"] else None
    count = len(items)
    for item in items:
        rs._DelStackItem(item)
    del items[:]
    finder.destroy()
    return count


def main():
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fInfoCache = InfoCache(mgr.fLocCache)
    files = []
    for i, text in enumerate(parsable_stdlib_sources()[:FILES]):
        loc = location.CreateFromPath(f"/bench/m{i}.py")
        files.append((loc, fresh(text), rs._CPerFileInfo(loc), text))
    for loc, lines, info, _ in files:  # analyses every line once
        rescan(loc, lines, info, True)
    ours, scopes = best_of(lambda: sum(rescan(loc, lines, info) for loc, lines, info, _ in files))
    peer, _ = best_of(lambda: [symtable.symtable(text, f"m{i}.py", "exec")
                               for i, (_, _, _, text) in enumerate(files)])
    print(f"{'primary rescan of analysed scopes':40} {scopes / ours / 1e3:8.1f} k scopes/s  vs "
          f"{'symtable.symtable':30} {scopes / peer / 1e3:8.1f} k scopes/s"
          f"  ratio {peer / ours:6.2f}x  ({scopes} scopes, {len(files)} files)")
    for _, _, info, _ in files:
        info.destroy()
    mgr.Destroy()


if __name__ == "__main__":
    main()
