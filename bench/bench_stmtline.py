"""Reading the standard library into logical lines with stmtline.LogicalsForText (the
tokenizer, kinds, f-string joining and expression lines) against tokenize.generate_tokens
over the same files, which only tokenizes.  Reports the best of three runs, the logical
lines per second, the floor of only making the token texts, the peak memory that
holding every file's lines takes, and what stays traced after each file is read and its
lines dropped."""
import pathlib
import sys
import tracemalloc

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import (best_of, report_floor, slice_all, stdlib_sources, token_slices,  # noqa: E402
                    tokenize_all, traced_peak_and_left)

from pysource import stmtline  # noqa: E402

sources = stdlib_sources()
total_bytes = sum(len(s.encode()) for s in sources)


def ours():
    n = 0
    for s in sources:
        n += len(stmtline.LogicalsForText(s))
    return n


def read_and_drop():
    for s in sources:
        stmtline.LogicalsForText(s)


t_peer, n_tokens = best_of(lambda: tokenize_all(sources))
t_ours, n_lines = best_of(ours)
prepared = token_slices(sources)
t_floor, n_sliced = best_of(lambda: slice_all(prepared))
print(f"{len(sources)} files, {total_bytes / 1e6:.1f} MB")
print(f"{'tokenize.generate_tokens':40} {t_peer:8.3f} s  {total_bytes / t_peer / 1e6:8.1f} MB/s"
      f"  {n_tokens} tokens")
print(f"{'stmtline.LogicalsForText':40} {t_ours:8.3f} s  {total_bytes / t_ours / 1e6:8.1f} MB/s"
      f"  {n_lines} logical lines, {n_lines / t_ours / 1e3:.0f}k lines/s"
      f"  ratio {t_peer / t_ours:6.2f}x")
report_floor(t_peer, t_floor, n_sliced, [("LogicalsForText", t_ours)])
# Read and dropped first: holding every line grows the interpreter's table of interned
# strings, which a later run then rebuilds as it cleans out the entries of freed ones.
_, left, blocks = traced_peak_and_left(read_and_drop)
held, _, _ = traced_peak_and_left(lambda: [stmtline.LogicalsForText(s) for s in sources])
print(f"{'peak memory, all lines held':40} {held / 1e6:8.1f} MB  {held / total_bytes:5.2f}x the source")
print(f"{'left after each file read and dropped':40} {left:8d} bytes traced, {blocks} blocks")
