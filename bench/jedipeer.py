"""What the engine benchmarks share of their comparison with jedi: whether jedi can run
here, and a resolved record in the form of jedi's answers (kind, module name)."""
import os
import sys
import time

import scannedfolder
from attrchains import STDLIB
from common import best_of
from pysource import symrec
from zirkbase import location

# jedi's kinds of the records' kinds; a method or unbound method is a function to it.
kJediKinds = {symrec.kModuleKind: "module", symrec.kClassKind: "class",
              symrec.kFunctionKind: "function", symrec.kTypedLiteralKind: "instance",
              symrec.kInstanceKind: "instance"}
kJediKindsOfMethods = {**kJediKinds, symrec.kMethodKind: "function",
                       symrec.kUnboundMethodKind: "function"}


def module_name(path):
    """The dotted module name of a file below the standard library or the stubs."""
    for top in (STDLIB, scannedfolder.kTypeshedStdlib):
        if path.startswith(top + os.sep):
            rel = os.path.splitext(os.path.relpath(path, top))[0]
            if rel.endswith("__init__"):
                rel = os.path.dirname(rel)
            return rel.replace(os.sep, ".")
    return path


def ours_for_jedi(rec, kinds=kJediKinds):
    """(kind, module name) of a resolved record as jedi names them."""
    kind = kinds.get(rec.kind, chr(rec.kind))
    if rec.kind == symrec.kTypedLiteralKind:
        return kind, "builtins"
    return kind, module_name(location.PathOf(rec.loc)) if rec.loc is not None else None


def jedi_reason(probe="import os\nos\n", line=2, column=0):
    """Why jedi cannot be the peer here (a text), or None when it runs: it infers the
    name at (`line`, `column`) of the text `probe`."""
    try:
        import jedi
    except ImportError as exc:
        return "jedi is not installed (%s)" % exc
    try:
        jedi.Script(probe, path="/nowhere/probe.py").infer(line, column)
    except Exception as exc:  # noqa: BLE001 - any failure to run is the reason to skip
        return "jedi cannot run on Python %d.%d: %r" % (sys.version_info[:2] + (exc,))
    return None


def jedi_times(sources, run):
    """jedi's cold and warm times over `sources` ((path, text, ...) rows) and its cold
    answers; `run` asks one Script per source.  parso's parse cache is filled first,
    as our facts are scanned before they are timed."""
    import jedi

    def cold():
        return run([jedi.Script(src, path=path) for path, src, *_ in sources])

    cold()
    t_cold, answers = best_of(cold)
    scripts = [jedi.Script(src, path=path) for path, src, *_ in sources]
    run(scripts)
    t_warm, _ = best_of(lambda: run(scripts))
    return t_cold, t_warm, answers


def per_expression_line(name, n, t_ours, t_peer, peer_name):
    """The report line of `n` expressions timed at `t_ours` against the peer's `t_peer`."""
    print(f"{name:40} {t_ours / n * 1e6:10.2f} us  vs {peer_name:28} {t_peer / n * 1e6:10.2f} us"
          f"  ratio {t_peer / t_ours:6.2f}x  (per expression)")


def infer_at(scripts, places):
    """jedi's answers, as sets of (kind, module name), at each (line, column) of the
    lists `places`, one list a script."""
    return [{(n.type, n.module_name) for n in script.infer(line, col)}
            for script, at in zip(scripts, places) for line, col in at]


def jedi_first_and_repeated(source, line, column, path, method="complete", repeats=3):
    """jedi's `Script(source, path=path).<method>(line, column)`: the seconds of the first
    call (the Script made anew and timed with it), the fastest of `repeats` later calls on
    the same Script, the first call's answer and the last later call's."""
    import jedi
    t0 = time.perf_counter()
    script = jedi.Script(source, path=path)
    answer = getattr(script, method)(line, column)
    first = time.perf_counter() - t0
    repeated, again = best_of(lambda: getattr(script, method)(line, column), repeats)
    return first, repeated, answer, again
