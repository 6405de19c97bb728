"""Reading the standard library into logical lines with stmtline.LogicalsForText (the
tokenizer, kinds, f-string joining and expression lines) against tokenize.generate_tokens
over the same files, which only tokenizes.  Reports the best of three runs, the logical
lines per second and the peak memory that holding every file's lines takes."""
import pathlib
import sys
import tracemalloc

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import best_of, stdlib_sources, tokenize_all  # noqa: E402

from pysource import stmtline  # noqa: E402

sources = stdlib_sources()
total_bytes = sum(len(s.encode()) for s in sources)


def ours():
    n = 0
    for s in sources:
        n += len(stmtline.LogicalsForText(s))
    return n


def peak_memory():
    """Peak traced bytes while every file's logical lines are alive at once."""
    tracemalloc.start()
    try:
        kept = [stmtline.LogicalsForText(s) for s in sources]
        peak = tracemalloc.get_traced_memory()[1]
        del kept
    finally:
        tracemalloc.stop()
    return peak


t_peer, n_tokens = best_of(lambda: tokenize_all(sources))
t_ours, n_lines = best_of(ours)
print(f"{len(sources)} files, {total_bytes / 1e6:.1f} MB")
print(f"{'tokenize.generate_tokens':40} {t_peer:8.3f} s  {total_bytes / t_peer / 1e6:8.1f} MB/s"
      f"  {n_tokens} tokens")
print(f"{'stmtline.LogicalsForText':40} {t_ours:8.3f} s  {total_bytes / t_ours / 1e6:8.1f} MB/s"
      f"  {n_lines} logical lines, {n_lines / t_ours / 1e3:.0f}k lines/s"
      f"  ratio {t_peer / t_ours:6.2f}x")
print(f"{'peak memory, all lines held':40} {peak_memory() / 1e6:8.1f} MB")
