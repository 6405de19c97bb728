"""Tokenizing the standard library: Tokenize and a CStringTokenizer walk against
the interpreter's own tokenize module over the same files."""
import io
import pathlib
import sys
import time
import tokenize

from pysource import _quickget

lib = pathlib.Path(tokenize.__file__).parent
sources = []
for p in sorted(lib.rglob("*.py")):
    try:
        sources.append(p.read_text("utf-8"))
    except (UnicodeDecodeError, OSError):
        pass
total_bytes = sum(len(s.encode()) for s in sources)


def peer():
    n = 0
    for s in sources:
        try:
            for _ in tokenize.generate_tokens(io.StringIO(s).readline):
                n += 1
        except (tokenize.TokenError, SyntaxError):
            pass
    return n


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


def timed(fn):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        count = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best, count


t_peer, n_peer = timed(peer)
print(f"{len(sources)} files, {total_bytes / 1e6:.1f} MB")
print(f"{'tokenize.generate_tokens':40} {t_peer:8.3f} s  {total_bytes / t_peer / 1e6:8.1f} MB/s  {n_peer} tokens")
for name, fn in (("_quickget.Tokenize", ours_tokenize), ("CStringTokenizer walk", ours_walk)):
    t, n = timed(fn)
    print(f"{name:40} {t:8.3f} s  {total_bytes / t / 1e6:8.1f} MB/s  {n} tokens  ratio {t_peer / t:6.2f}x")
sys.stdout.flush()
