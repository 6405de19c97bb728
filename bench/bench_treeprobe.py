"""Analysing every logical line of the standard library with
CPGenAnalyzerImpl.AnalyzeSingleLogical, against ast.parse of the same files.  The
logical lines are read beforehand and the analysis is timed alone; then, as the peer
starts from text, the reading of the lines counted too."""
import ast
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import best_of, parsable_stdlib_sources  # noqa: E402

from pysource import stmtline, treeprobe  # noqa: E402


sources = parsable_stdlib_sources()
lines = [line for s in sources for line in stmtline.LogicalsForText(s)]
analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])


def ours():
    records = 0
    for line in lines:
        line.SetParsed(0)  # an analysed line is not analysed again
        if analyzer.AnalyzeSingleLogical(line, False) is not None:
            records += 1
    return records


def ours_from_text():
    for s in sources:
        for line in stmtline.LogicalsForText(s):
            analyzer.AnalyzeSingleLogical(line, False)


def peer():
    for s in sources:
        ast.parse(s)


t_peer, _ = best_of(peer)
t_ours, records = best_of(ours)
print(f"{len(sources)} files, {len(lines)} logical lines; {records} syntax-error records")
print(f"{'ast.parse':40} {t_peer:8.3f} s  {len(lines) / t_peer:10.0f} lines/s")
print(f"{'AnalyzeSingleLogical':40} {t_ours:8.3f} s  {len(lines) / t_ours:10.0f} lines/s  "
      f"ratio {t_peer / t_ours:6.2f}x")
t_text, _ = best_of(ours_from_text)
print(f"{'  with the reading of the lines counted':40} {t_text:8.3f} s  "
      f"{len(lines) / t_text:10.0f} lines/s  ratio {t_peer / t_text:6.2f}x")
