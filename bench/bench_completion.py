"""Completions at attribute cursors of the standard library: ours (CompleteAt over a new
database, nothing scanned first: the engine scans on demand) against jedi's
`Script(source, path=file).complete(line, col)` in the same run, skipped with its
reason when jedi cannot run.

The points: every `*.py` under the standard-library folder, sorted; with the random
seed 7, 60 files sampled; in each, up to 3 sampled `name.attribute` matches on lines
that are no comment, the cursor at the start of the attribute, whose name is the one
expected.  A point is in code when the tokenizer finds a name after a "." there.
Each side asks twice at each point, in order: cold (the first request) and warm (the
same request again at once).  Reports p50 and p95 of both, the expected name offered,
the incomplete results, whether the goals are met, and writes every point where one
side offers the name and the other does not to build/bench/completion-points.txt."""
import ast
import collections
import io
import os
import pathlib
import random
import re
import shutil
import sys
import sysconfig
import tempfile
import time
import tokenize

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from jedipeer import jedi_first_and_repeated, jedi_reason, module_name  # noqa: E402

import scannedfolder  # noqa: E402
from pysource import completer, stmtline  # noqa: E402
from zirkbase import location  # noqa: E402

STDLIB = sysconfig.get_paths()["stdlib"]
kOut = here.parent / "build" / "bench" / "completion-points.txt"
kSeed = 7
kFiles = 60
kPerFile = 3
kAttribute = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)")
# The project's goals.
kWarmP95Goal = 0.020
kInCodeShareGoal = 0.90
# A run of the same method measured before, for comparison.
kJediNote = ("jedi 0.20 on CPython 3.14 measured before: first call p50 45 ms, p95 436 ms; "
             "repeated p50 32 ms, p95 178 ms; the name offered at 116 of 164 points, "
             "86% of the 135 in code")


class Point:
    __slots__ = ("path", "text", "lineno", "char_col", "byte_col", "expected", "in_code",
                 "ours", "jedi")

    def __init__(self, path, text, lineno, char_col, byte_col, expected, in_code):
        self.path, self.text, self.lineno = path, text, lineno
        self.char_col, self.byte_col, self.expected = char_col, byte_col, expected
        self.in_code = in_code
        self.ours = self.jedi = None  # (cold s, warm s, cold offered, warm offered, extra)


def in_code(text, lineno, char_col):
    """Whether the tokenizer gives a name after a "." operator at (lineno, char_col)."""
    previous = None
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type in (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT, tokenize.INDENT,
                            tokenize.DEDENT):
                continue
            if tok.start == (lineno, char_col):
                return tok.type == tokenize.NAME and previous is not None and \
                    previous.type == tokenize.OP and previous.string == "."
            if tok.start > (lineno, char_col):
                return False
            previous = tok
    except (tokenize.TokenError, SyntaxError):
        pass
    return False


def points():
    files = sorted(str(p) for p in pathlib.Path(STDLIB).rglob("*.py"))
    random.seed(kSeed)
    found = []
    for path in random.sample(files, kFiles):
        try:
            text = pathlib.Path(path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        matches = [(lineno, line, m) for lineno, line in enumerate(text.splitlines(), 1)
                   if not line.strip().startswith("#") for m in kAttribute.finditer(line)]
        for lineno, line, m in random.sample(matches, min(kPerFile, len(matches))):
            col = m.start(2)
            found.append(Point(path, text, lineno, col, len(line[:col].encode("utf-8")),
                               m.group(2), in_code(text, lineno, col)))
    return found


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run_ours(pts):
    work = tempfile.mkdtemp(prefix="zk-complete-")
    try:
        folder = scannedfolder.CScannedFolder([], work, stdlib_dir=STDLIB, scan=False)
        try:
            for p in pts:
                loc = location.CreateFromPath(p.path)
                t0 = time.perf_counter()
                cold = completer.CompleteAt(loc, p.lineno, p.byte_col, folder.fMgr)
                t_cold = time.perf_counter() - t0
                t0 = time.perf_counter()
                warm = completer.CompleteAt(loc, p.lineno, p.byte_col, folder.fMgr)
                t_warm = time.perf_counter() - t0
                p.ours = (t_cold, t_warm, p.expected in cold.names, p.expected in warm.names,
                          (cold, warm))
        finally:
            folder.Destroy()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_jedi(pts):
    for p in pts:
        cold, warm, answer, again = jedi_first_and_repeated(
            p.text, p.lineno, p.char_col, p.path, repeats=1)
        p.jedi = (cold, warm, p.expected in {c.name for c in answer},
                  p.expected in {c.name for c in again}, None)


kDefNodes = (ast.FunctionDef, ast.AsyncFunctionDef)
kScopeNodes = kDefNodes + (ast.ClassDef,)


def innermost_def(tree, lineno):
    """The innermost def around `lineno` and the names of the classes and defs down to it
    (None and [] at module level)."""
    found, path = None, []

    def walk(node, names):
        nonlocal found, path
        for child in ast.iter_child_nodes(node):
            if not getattr(child, "lineno", 0) <= lineno <= getattr(child, "end_lineno", 0):
                continue
            inner = names
            if isinstance(child, kScopeNodes):
                inner = names + [child.name]
                if isinstance(child, kDefNodes):
                    found, path = child, inner
            walk(child, inner)
    walk(tree, [])
    return found, path


def hinted_in_stub(path, def_path, name):
    """Whether the stub of the module at `path` hints the parameter `name` of the def at
    `def_path` (the names of the classes and defs down to it)."""
    base = os.path.join(scannedfolder.kTypeshedStdlib, *module_name(path).split("."))
    stub = next((f for f in (base + ".pyi", os.path.join(base, "__init__.pyi"))
                 if os.path.exists(f)), None)
    if stub is None:
        return False
    with open(stub, encoding="utf-8") as fh:
        tree = ast.parse(fh.read())

    def defs(node, names):
        for child in ast.iter_child_nodes(node):
            inner = names + [child.name] if isinstance(child, kScopeNodes) else names
            if inner == def_path and isinstance(child, kDefNodes):
                yield child
            elif len(inner) < len(def_path) and inner == def_path[:len(inner)]:
                yield from defs(child, inner)
    return any(arg.arg == name and arg.annotation is not None
               for d in defs(tree, []) for arg in parameters(d))


def parameters(node):
    a = node.args
    return [arg for arg in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg] if arg]


def parameter_cause(p, name):
    """The cause when `name` is a parameter without annotation of the innermost def around
    the point's line, or None."""
    try:
        found, def_path = innermost_def(ast.parse(p.text), p.lineno)
    except SyntaxError:
        return None
    if found is None or not any(arg.arg == name and arg.annotation is None
                                for arg in parameters(found)):
        return None
    if hinted_in_stub(p.path, def_path, name):
        return "a parameter its module's stub hints: the declared hint decides alone"
    return "a parameter without annotation"


def narrowed_by_isinstance(p, name):
    """Whether `name` is tested with isinstance in the def around the point before it."""
    try:
        found, _ = innermost_def(ast.parse(p.text), p.lineno)
    except SyntaxError:
        return False
    first = found.lineno if found is not None else 1
    before = "\n".join(p.text.splitlines()[first - 1:p.lineno])
    return re.search(r"\bisinstance\(\s*%s\s*," % re.escape(name), before) is not None


def compiled_module(text, name):
    """Whether the text imports `name` as a module with neither source nor stub."""
    if not re.search(r"^\s*import\s+%s\s*$" % re.escape(name), text, re.M):
        return False
    stub, src = os.path.join(scannedfolder.kTypeshedStdlib, name), os.path.join(STDLIB, name)
    return not any(os.path.exists(f) for f in (stub + ".pyi", os.path.join(stub, "__init__.pyi"),
                                               src + ".py", os.path.join(src, "__init__.py")))


def set_only_in_new(p, attr):
    """Whether the attribute `attr` is assigned in the point's file, and only in `__new__`
    methods: on the instance such a method makes, which no method's first parameter
    names."""
    try:
        tree = ast.parse(p.text)
    except SyntaxError:
        return False
    where = []

    def walk(node, in_new):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                walk(child, getattr(child, "name", None) == "__new__")
                continue
            if isinstance(child, ast.Attribute) and child.attr == attr and \
                    isinstance(child.ctx, ast.Store):
                where.append(in_new)
            walk(child, in_new)
    walk(tree, False)
    return bool(where) and all(where)


def why_missed(p):
    """Why our cold answer at `p` lacks the expected name, with the likely cause."""
    cold = p.ours[4][0]
    if cold.mode == completer.kNone:
        return "no completion point: " + cold.why
    if cold.mode != completer.kAttribute:
        return "read as " + cold.mode
    if cold.reason:
        return "incomplete: " + cold.reason
    what = "nothing offered" if not cold.names else "names offered, not that one"
    root = re.match(r"[A-Za-z_][A-Za-z0-9_]*", cold.expr)
    line = p.text.splitlines()[p.lineno - 1].lstrip()
    if line.startswith(("import ", "from ")):
        cause = "a module path of an import statement"
    elif root and root.group() != "self" and (of_parameter := parameter_cause(p, root.group())):
        cause = of_parameter
    elif root and narrowed_by_isinstance(p, root.group()):
        cause = "a name narrowed by isinstance"
    elif root and re.search(r"\bfor\s+%s\b" % root.group(), line) and \
            re.search(r"[\[{(][^\]})]*\bfor\s+%s\b" % root.group(), line):
        cause = "a comprehension's variable"
    elif root and compiled_module(p.text, root.group()):
        cause = "a compiled module with neither source nor stub"
    elif set_only_in_new(p, p.expected):
        cause = "an attribute set only in __new__, on the instance it makes"
    else:
        cause = "a local or attribute the engine does not infer"
    return f"{what} ({cause})"


def offered(pts, side, warm, only_code=False):
    i = 3 if warm else 2
    return sum(1 for p in pts if getattr(p, side)[i] and (p.in_code or not only_code))


def share_line(label, pts, n_code, warm, with_jedi):
    ours_all, ours_code = offered(pts, "ours", warm), offered(pts, "ours", warm, True)
    line = (f"  name offered {label:5} ours {ours_all:4} of {len(pts)}, "
            f"{ours_code:4} of {n_code} in code ({ours_code / max(n_code, 1):.0%})")
    if with_jedi:
        j_all, j_code = offered(pts, "jedi", warm), offered(pts, "jedi", warm, True)
        line += (f"   jedi {j_all:4}, {j_code:4} in code"
                 f"   ratio ours/jedi {ours_all / max(j_all, 1):5.2f} all, "
                 f"{ours_code / max(j_code, 1):5.2f} in code")
    print(line)


def main():
    pts = points()
    n_code = sum(p.in_code for p in pts)
    outside = collections.Counter()
    for p in pts:
        if not p.in_code:
            outside[completer.PointInText(
                stmtline.LogicalsForText(p.text), completer.LineCount(p.text), p.lineno,
                p.byte_col).why or "in code to us"] += 1
    print(f"completion: {len(pts)} points in {kFiles} sampled standard-library files, "
          f"{n_code} in code ({', '.join(f'{n} {w}' for w, n in outside.most_common())}); "
          f"load {os.getloadavg()[0]:.1f}")
    run_ours(pts)
    reason = jedi_reason("import os\nos.", 2, 3)
    with_jedi = reason is None
    if with_jedi:
        run_jedi(pts)
    for label, i in (("cold", 0), ("warm", 1)):
        for pc in (50, 95):
            o = percentile([p.ours[i] for p in pts], pc)
            line = f"  {label} p{pc}  ours {o * 1e3:8.2f} ms"
            if with_jedi:
                j = percentile([p.jedi[i] for p in pts], pc)
                line += f"  jedi {j * 1e3:8.2f} ms  ratio jedi/ours {j / o:6.2f}x"
            print(line)
    share_line("cold", pts, n_code, False, with_jedi)
    share_line("warm", pts, n_code, True, with_jedi)
    incomplete = collections.Counter(c.reason for p in pts for c in p.ours[4] if c.reason)
    print("  incomplete results: " + (", ".join(f"{n} {r}" for r, n in incomplete.most_common())
                                      or "none"))
    warm_p95 = percentile([p.ours[1] for p in pts], 95)
    share = offered(pts, "ours", True, True) / max(n_code, 1)
    print(f"  goal warm p95 <= {kWarmP95Goal * 1e3:.0f} ms: "
          f"{'met' if warm_p95 <= kWarmP95Goal else 'missed'} ({warm_p95 * 1e3:.2f} ms)")
    print(f"  goal name offered at >= {kInCodeShareGoal:.0%} of the points in code: "
          f"{'met' if share >= kInCodeShareGoal else 'missed'} ({share:.1%})")
    misses = collections.Counter(why_missed(p) for p in pts if p.in_code and not p.ours[2])
    if misses:
        print("  our cold misses in code: " + "; ".join(
            f"{n} {w}" for w, n in misses.most_common()))
    if warm_p95 > kWarmP95Goal:
        slow = sorted(pts, key=lambda p: -p.ours[1])[:5]
        print("  slowest warm: " + "; ".join(
            f"{os.path.relpath(p.path, STDLIB)}:{p.lineno} {p.ours[4][1].mode} "
            f"{p.ours[4][1].expr!r} {p.ours[1] * 1e3:.1f} ms" for p in slow))
    print("  " + kJediNote)
    if not with_jedi:
        print("  jedi skipped: " + reason)
        return
    kOut.parent.mkdir(parents=True, exist_ok=True)
    with open(kOut, "w", encoding="utf-8") as out:
        out.write("file:line:col(bytes) expected in-code ours-cold ours-warm jedi-cold "
                  "jedi-warm our-expression why\n")
        for p in pts:
            if p.ours[2] != p.jedi[2] or p.ours[3] != p.jedi[3]:
                cold = p.ours[4][0]
                out.write(f"{os.path.relpath(p.path, STDLIB)}:{p.lineno}:{p.byte_col} "
                          f"{p.expected} {int(p.in_code)} {int(p.ours[2])} {int(p.ours[3])} "
                          f"{int(p.jedi[2])} {int(p.jedi[3])} {cold.expr!r} "
                          f"{why_missed(p) if not p.ours[2] else '-'}\n")
    print(f"  points where one side offers the name and the other not: {kOut}")


main()
