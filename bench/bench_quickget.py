"""Tokenizing the standard library: Tokenize and a CStringTokenizer walk against
the interpreter's own tokenize module over the same files, and the floor of only making
the token texts as str."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import (best_of, report_floor, slice_all, stdlib_sources, token_slices,  # noqa: E402
                    tokenize_all)

from pysource import _quickget  # noqa: E402

sources = stdlib_sources()
total_bytes = sum(len(s.encode()) for s in sources)


def ours_tokenize():
    n = 0
    for s in sources:
        n += len(_quickget.Tokenize(s))
    return n


def ours_walk():
    n = 0
    tok = _quickget.CStringTokenizer(None)
    for s in sources:
        tok.InitWith(s)
        while not tok.fDone:
            n += 1
            tok.Next()
    return n


t_peer, n_peer = best_of(lambda: tokenize_all(sources))
print(f"{len(sources)} files, {total_bytes / 1e6:.1f} MB")
print(f"{'tokenize.generate_tokens':40} {t_peer:8.3f} s  {total_bytes / t_peer / 1e6:8.1f} MB/s  "
      f"{n_peer} tokens")
times = []
for name, fn in (("_quickget.Tokenize", ours_tokenize), ("CStringTokenizer walk", ours_walk)):
    t, n = best_of(fn)
    times.append((name, t))
    print(f"{name:40} {t:8.3f} s  {total_bytes / t / 1e6:8.1f} MB/s  {n} tokens  "
          f"ratio {t_peer / t:6.2f}x")
prepared = token_slices(sources)
t_floor, n_sliced = best_of(lambda: slice_all(prepared))
report_floor(t_peer, t_floor, n_sliced, times[:1])
