"""The scope-body finder of pysource.regionscan over the standard library's logical
lines (read and named beforehand), in whole-file mode, against a plain Python pass
that gives the same lines to scopes by indentation with a stack, in the same run:
lines per second of both and their ratio."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "tests"))
from common import best_of, stdlib_sources  # noqa: E402

from pysource import regionscan as rs  # noqa: E402
from scopenames import fresh  # noqa: E402

FILES = 400
DEF_KINDS = ("class definition", "function definition")


def finder_pass(lines):
    finder = rs._CScopeBodyFinder(lines, -1, False)
    finder.ProcessUntilEnd()
    bodies = []
    while (body := finder.PopCompletedScopeBody()) is not None:
        bodies.append(body)
    finder.destroy()
    return bodies


def python_pass(lines):
    """Bodies by indentation: each open scope is (indent limit, body); a line ends
    every scope not shallower than it, comments go to the innermost open scope."""
    stack = [(-1, [])]
    done = []
    for line in lines:
        if line.fType != "comment":
            indent = line.fIndentLevel
            while stack[-1][0] != -1 and indent <= stack[-1][0]:
                done.append(stack.pop()[1])
        stack[-1][1].append(line)
        if line.fType in DEF_KINDS:
            stack.append((line.fIndentLevel, []))
    while stack:
        done.append(stack.pop()[1])
    return done


def main():
    files = []
    for text in stdlib_sources():
        try:
            files.append(fresh(text))
        except Exception:  # noqa: BLE001 - a text the tokenizer refuses is left out
            continue
        if len(files) == FILES:
            break
    count = sum(len(lines) for lines in files)
    ours, _ = best_of(lambda: [finder_pass(lines) for lines in files])
    peer, _ = best_of(lambda: [python_pass(lines) for lines in files])
    print(f"{'scope-body finder, whole file':40} {count / ours / 1e6:8.2f} M lines/s  vs "
          f"{'plain Python indentation pass':30} {count / peer / 1e6:8.2f} M lines/s"
          f"  ratio {peer / ours:6.2f}x  ({count} lines, {len(files)} files)")


if __name__ == "__main__":
    main()
