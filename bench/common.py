"""Timing helpers: every benchmark reports ours against a peer measured in the same run."""
import ast
import io
import pathlib
import time
import timeit
import tokenize


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    t_ours, t_peer = best(*ours), best(*peer)
    print(f"{name:40} {t_ours * 1e6:10.2f} us  vs {peer_name:28} {t_peer * 1e6:10.2f} us"
          f"  ratio {t_peer / t_ours:6.2f}x")


def stdlib_sources():
    """The text of every module of the standard library that reads as UTF-8."""
    sources = []
    for p in sorted(pathlib.Path(tokenize.__file__).parent.rglob("*.py")):
        try:
            sources.append(p.read_text("utf-8"))
        except (UnicodeDecodeError, OSError):
            pass
    return sources


def parsable_stdlib_sources(*checks):
    """The standard-library texts that the interpreter's parser accepts and that pass
    every further check (each a function of the text that raises SyntaxError or
    ValueError to refuse it)."""
    kept = []
    for text in stdlib_sources():
        try:
            ast.parse(text)
            for check in checks:
                check(text)
        except (SyntaxError, ValueError):
            continue
        kept.append(text)
    return kept


def tokenize_all(sources):
    """The peer of the tokenizers: tokenize.generate_tokens over every text; the tokens."""
    n = 0
    for s in sources:
        try:
            for _ in tokenize.generate_tokens(io.StringIO(s).readline):
                n += 1
        except (tokenize.TokenError, SyntaxError):
            pass
    return n


def best_of(fn, runs=3):
    """(the fastest of `runs` calls in seconds, the result of the last call)."""
    fastest = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        fastest = dt if fastest is None else min(fastest, dt)
    return fastest, result
