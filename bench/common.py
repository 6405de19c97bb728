"""Timing helpers: every benchmark reports ours against a peer measured in the same run."""
import array
import ast
import gc
import io
import pathlib
import sys
import time
import timeit
import tokenize
import tracemalloc

# The test-only modules, for the floor of the tokenizer benchmarks.
sys.path.append(str(pathlib.Path(__file__).parent.parent / "build" / "testext"))


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    t_ours, t_peer = best(*ours), best(*peer)
    print(f"{name:40} {t_ours * 1e6:10.2f} us  vs {peer_name:28} {t_peer * 1e6:10.2f} us"
          f"  ratio {t_peer / t_ours:6.2f}x")


def scanned_stdlib_records(engine, cache):
    """(location, scope name, record) of every scope record of the standard library's
    parsable modules, each module scanned first (untimed) through the engine."""
    import stdlibfiles
    from pysource import symrec
    from zirkbase import location
    for path, _ in stdlibfiles.parsable_sources():
        loc = location.CreateFromPath(str(path))
        if engine.GetScopeRec(symrec.Scope(loc, ""), engine.NewContext(end_time=1e300)) is None:
            continue
        for name in sorted(cache.GetAllScopeNames(loc, True)):
            rec = engine.GetScopeRec(symrec.Scope(loc, name))
            if rec is not None:
                yield loc, name, rec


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


def scope_names(tree):
    """The names of the module scope ("") and of every class and def of a parsed
    module, nested ones dotted, in the order of the text."""
    names = [""]

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + child.name
                names.append(name)
                walk(child, name + ".")
            else:
                walk(child, prefix)

    walk(tree, "")
    return names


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


def interleaved(sides, rounds=15):
    """Times sides that do the same work in pieces: `sides` holds one list of functions
    per side, the j-th function of each doing the same piece.  Every round runs each
    piece on every side, the sides back to back and their order reversed from piece to
    piece and round to round, so that a change in the machine's speed falls alike on
    all; the collector runs between rounds only (so no side pays for a collection owed
    by another).  One untimed round first.  Returns (per side, the seconds of each round
    over all pieces; per side, the sum over pieces of each piece's fastest round; per
    side, the results of the last round's pieces)."""
    results = [[fn() for fn in pieces] for pieces in sides]
    totals = [[] for _ in sides]
    fastest = [[None] * len(pieces) for pieces in sides]
    enabled = gc.isenabled()
    try:
        for r in range(rounds):
            gc.collect()
            gc.disable()
            spent = [0.0] * len(sides)
            for j in range(len(sides[0])):
                order = list(range(len(sides)))
                if (r + j) % 2:
                    order.reverse()
                for i in order:
                    # The last round's results of the piece are let go untimed: releasing
                    # them is no part of the work timed.
                    results[i][j] = None
                    t0 = time.perf_counter()
                    results[i][j] = sides[i][j]()
                    dt = time.perf_counter() - t0
                    spent[i] += dt
                    if fastest[i][j] is None or dt < fastest[i][j]:
                        fastest[i][j] = dt
            if enabled:
                gc.enable()
            for i, t in enumerate(spent):
                totals[i].append(t)
    finally:
        if enabled:
            gc.enable()
    return totals, [sum(f) for f in fastest], results


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def token_slices(sources):
    """Each text in UTF-8 with the byte bounds of its tokens, as a CStringTokenizer walk
    finds them, packed for _tokfloor.SliceTokens."""
    from pysource import _quickget
    prepared = []
    tok = _quickget.CStringTokenizer(None)
    for s in sources:
        bounds = array.array("i")
        tok.InitWith(s)
        while not tok.fDone:
            bounds.extend((tok.fStartPos, tok.fEndPos))
            tok.Next()
        prepared.append((s.encode(), bounds.tobytes()))
    return prepared


def slice_all(prepared):
    """The floor: only making every token's text as a str, sliced in C; the tokens."""
    import _tokfloor
    n = 0
    for data, bounds in prepared:
        n += len(_tokfloor.SliceTokens(data, bounds))
    return n


def report_floor(t_peer, t_floor, n, others):
    """The floor's line, then how far each of `others` ((name, seconds)) is above it."""
    print(f"{'floor: token texts sliced in C':40} {t_floor:8.3f} s  {n} tokens  "
          f"ratio {t_peer / t_floor:6.2f}x")
    for name, t in others:
        print(f"{'  ' + name + ' over the floor':40} {t / t_floor:8.2f}x the floor's time")


def traced_peak_and_left(make):
    """(peak traced bytes while the result of make() is alive, bytes still traced once
    it is dropped, allocated blocks more than before) over a start of tracemalloc.  A
    table of the interpreter's that was rebuilt larger meanwhile stays traced, so the
    bytes left can exceed what the blocks show."""
    gc.collect()
    blocks = sys.getallocatedblocks()
    tracemalloc.start()
    try:
        kept = make()
        peak = tracemalloc.get_traced_memory()[1]
        del kept
        gc.collect()
        left = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return peak, left, sys.getallocatedblocks() - blocks


def method_calls_program(never_run_line, pick):
    """The source of the debugger benchmarks' program, read alike by 2.7 and every 3.x:
    `work(n)` sums i * 2 over range(n) (with `never_run_line`, a line in it that never
    runs), `method_calls(k)` adds up work(3) k times, and the program times five runs
    of it, each called from the line "times.append(timed(k))", and prints
    "ELAPSED <seconds>" of the fastest (`pick` "min") or the median ("median") run.
    Returns (the source, a dict from each stripped line to its number)."""
    source = METHOD_CALLS % {
        "never_run": "    if n < 0:\n        total = -1\n" if never_run_line else "",
        "pick": {"min": 0, "median": 2}[pick]}
    source = source.lstrip("\n")
    return source, {text.strip(): n for n, text in enumerate(source.splitlines(), 1)}


METHOD_CALLS = '''
import sys
import time

clock = getattr(time, "perf_counter", time.time)


def work(n):
    total = 0
    for i in range(n):
        total += i * 2
%(never_run)s    return total


def method_calls(k):
    s = 0
    for _ in range(k):
        s += work(3)
    return s


def other():
    return 0


def timed(k):
    t0 = clock()
    method_calls(k)
    return clock() - t0


def main():
    k = int(sys.argv[1])
    times = []
    for _ in range(5):
        times.append(timed(k))
    times.sort()
    print("ELAPSED %%r" %% times[%(pick)d])


main()
'''


def engine_passes(engine, terms):
    """The warm and cold passes of an inference engine over `terms`, after one untimed
    pass without a deadline, which scans every file the resolutions reach."""
    for term in terms:
        ctx = engine.NewContext(end_time=1e300)
        engine.ResolveToResult(term, ctx)
        ctx.Done()

    def warm():
        return [engine.ResolveToResult(term).resolved for term in terms]

    def cold():
        engine.ClearAllCaches()
        return warm()

    return warm, cold


def child_instructions(script, sides, marked=False):
    """callgrind's instruction counts of one pass of each of `sides`: children of
    `script` run with "--child SIDE RUNS", once and not at all, the difference counted
    (start-up cancels); a dict side -> count.  `marked`: the child runs its pass
    through `measured` and only that is counted, in one run (for a start-up too
    large or too variable to cancel)."""
    import os
    import subprocess
    counts = {}
    env = dict(os.environ, PYTHONHASHSEED="0")
    marker = ["--collect-atstart=no", "--toggle-collect=_functools_reduce*"] if marked else []
    for side in sides:
        for runs in ((1,) if marked else (1, 0)):
            proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                   *marker, sys.executable, script, "--child", side, str(runs)],
                                  capture_output=True, text=True, env=env, timeout=3600)
            found = [line.replace(",", "") for line in proc.stderr.splitlines()
                     if "I   refs:" in line or "Collected :" in line]
            if proc.returncode != 0 or not found:
                raise SystemExit(f"{side} failed under callgrind: {proc.stderr[-1500:]}")
            counts[side, runs] = int(found[-1].split()[-1])
    return {side: counts[side, 1] - counts.get((side, 0), 0) for side in sides}


def measured(fn):
    """Runs fn() inside the one call that child_instructions(marked=True) counts."""
    import functools
    return functools.reduce(lambda _, __: fn(), [None], None)


def report_instructions(name, ours, peer, peer_name, per, n):
    """One line of callgrind counts: ours and the peer's per `per` (n of them), ratio."""
    print(f"{name:40} {ours / n / 1e3:10.1f} kI  vs {peer_name:28} {peer / n / 1e3:10.1f} kI"
          f"  ratio {peer / ours:6.2f}x  (per {per}, callgrind instructions)")
