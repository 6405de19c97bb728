"""Resolution of every call and subscript expression read in the 20 standard-library
modules of the attribute benchmark (each in the scope of its innermost def or class,
the nested ones too: `f(x)[0]` counts the call and the subscript) with the engine's
ResolveToResult, cold (the engine's caches cleared first) and warm, against jedi's
Script.infer at the closing bracket of the last trailer (one Script per module;
skipped with its reason when jedi is absent or cannot run).  With the cursor before
the bracket jedi infers what stands before it (the last argument or index), so the
place is the one just after it; a sample of each form checks first that jedi answers
the result there, and a form where it does not is left out of the comparison and
named.  Expressions inside lambdas (no scope of the engine's) and subscripts that are
assigned or deleted are not counted.  The files and what the expressions reach are
scanned first, untimed.  Reports the time per expression, the ratio, how many resolve
to something, and the answers that agree with jedi by kinds and modules, by form."""
import ast
import collections
import os
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, engine_passes  # noqa: E402
from attrchains import MODULES, STDLIB  # noqa: E402
from jedipeer import (infer_at, jedi_reason, jedi_times, kJediKindsOfMethods,  # noqa: E402
                      ours_for_jedi, per_expression_line)

import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine

_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def _outer_parts(node):
    """The expressions of a def or class statement that are evaluated in the scope
    around it: decorators, bases and keywords, defaults and annotations."""
    parts = list(node.decorator_list)
    if isinstance(node, ast.ClassDef):
        return parts + node.bases + [k.value for k in node.keywords]
    a = node.args
    every = a.posonlyargs + a.args + a.kwonlyargs + [v for v in (a.vararg, a.kwarg) if v]
    return (parts + a.defaults + [d for d in a.kw_defaults if d is not None]
            + [arg.annotation for arg in every if arg.annotation is not None]
            + ([node.returns] if node.returns is not None else []))


def _form(node):
    """The form of a call or subscript: what kind of trailer it is and what it trails."""
    base = node.func if isinstance(node, ast.Call) else node.value
    what = {ast.Name: "name", ast.Attribute: "attribute", ast.Call: "call",
            ast.Subscript: "subscript"}.get(type(base), "other")
    return ("call on " if isinstance(node, ast.Call) else "subscript of ") + what


def calls_and_subscripts(tree):
    """(scope name, node) of every call and every read subscript of the module, in the
    scope of its innermost def or class (a scope's name is its parent's, a dot, its own
    name and its index among the definitions of that name in the parent)."""
    found = []

    def expr(node, scope):
        stack = [node]
        while stack:
            n = stack.pop()
            if isinstance(n, ast.Lambda):
                continue
            if isinstance(n, ast.Call) or (isinstance(n, ast.Subscript)
                                           and isinstance(n.ctx, ast.Load)):
                found.append((scope, n))
            stack.extend(ast.iter_child_nodes(n))

    def body(statements, scope):
        seen = collections.Counter()
        for stmt in statements:
            stack = [stmt]
            while stack:
                n = stack.pop()
                if isinstance(n, _DEFS):
                    for part in _outer_parts(n):
                        expr(part, scope)
                    name = "%s%s|%d|" % (scope + "." if scope else "", n.name, seen[n.name])
                    seen[n.name] += 1
                    body(n.body, name)
                elif isinstance(n, ast.expr):
                    expr(n, scope)
                else:
                    stack.extend(reversed(list(ast.iter_child_nodes(n))))  # in source order

    body(tree.body, "")
    return found


def jedi_column(lines, line, byte_col):
    """The character column of a byte offset of a line (ast counts bytes, jedi
    characters)."""
    return len(lines[line - 1].encode("utf-8")[:byte_col].decode("utf-8", "replace"))


SOURCES = []  # (path, text, location, [(scope name, text, line, column, form)])
for mod in MODULES:
    path = os.path.join(STDLIB, mod + ".py")
    src = pathlib.Path(path).read_text("utf-8")
    lines = src.splitlines()
    found = [(scope, ast.get_source_segment(src, n), n.end_lineno,
              jedi_column(lines, n.end_lineno, n.end_col_offset), _form(n))
             for scope, n in calls_and_subscripts(ast.parse(src))]
    SOURCES.append((path, src, location.CreateFromPath(path), found))
ROWS = [row for _, _, _, found in SOURCES for row in found]
TERMS = [symrec.FullyScopedName(loc, scope, text) for _, _, loc, found in SOURCES
         for scope, text, _, _, _ in found]

t0 = best_of(lambda: folder.Scan([path for path, _, _, _ in SOURCES]), runs=1)[0]
ours_warm, ours_cold = engine_passes(engine, TERMS)


PLACES = [[(line, col) for _, _, line, col, _ in found] for _, _, _, found in SOURCES]

# One expression of each form, the last of its line, and the class jedi should infer
# for it.
FORM_SAMPLES = {
    "call on name": ('len("ab")', "int"),
    "call on attribute": ('"a".upper()', "str"),
    "call on call": ("type(1)(2)", "int"),
    "call on subscript": ("[str][0](1)", "str"),
    "call on other": ("(str or int)(1)", "str"),
    "subscript of name": ("text[0]", "str"),
    "subscript of attribute": ('os.environ["x"]', "str"),
    "subscript of call": ('"a b".split()[0]', "str"),
    "subscript of subscript": ("[[1]][0][0]", "int"),
    "subscript of other": ('(1, "a")[1]', "str"),
}


def forms_jedi_misses():
    """The forms of the expressions whose sample jedi does not infer just after its
    closing bracket, or that have no sample."""
    import jedi
    lines = ["import os", 'text = "ab"'] + [text for text, _ in FORM_SAMPLES.values()]
    script = jedi.Script("\n".join(lines) + "\n", path="/nowhere/forms.py")
    answered = {form for k, (form, (text, cls)) in enumerate(FORM_SAMPLES.items())
                if cls in {n.name for n in script.infer(k + 3, len(text))}}
    return sorted({row[4] for row in ROWS} - answered)


def compare_with_jedi(cold, t_cold, t_warm):
    """The agreement of the cold answers with jedi's, by form, and the timings."""
    t_jcold, t_jwarm, jedi_answers = jedi_times(SOURCES, lambda scripts: infer_at(scripts, PLACES))
    missed = forms_jedi_misses()
    if missed:
        print("left out, jedi not answering the result after the bracket: " + ", ".join(missed))
    by_form = collections.defaultdict(lambda: [0, 0, 0, 0])  # all, agree, ours, jedi's
    for row, ours, theirs in zip(ROWS, cold, jedi_answers):
        if row[4] in missed:
            continue
        counts = by_form[row[4]]
        counts[0] += 1
        counts[1] += {ours_for_jedi(r, kJediKindsOfMethods) for r in ours} == theirs
        counts[2] += bool(ours)
        counts[3] += bool(theirs)
    agree = sum(c[1] for c in by_form.values())
    both_empty = sum(not a and not b for row, a, b in zip(ROWS, cold, jedi_answers)
                     if row[4] not in missed)
    print(f"{agree} of {sum(c[0] for c in by_form.values())} answers agree with jedi (kinds and "
          f"modules; {both_empty} of them empty on both sides); by form (agree, resolved by us, "
          f"by jedi, of all):")
    for form, (n, same, ours, theirs) in sorted(by_form.items()):
        print(f"  {form:24} {same:6} {ours:6} {theirs:6} of {n}")
    for label, ours_t, theirs_t in (("cold", t_cold, t_jcold), ("warm", t_warm, t_jwarm)):
        per_expression_line(f"deduceengine: calls {label} x{len(TERMS)}", len(TERMS), ours_t,
                            theirs_t, "jedi Script.infer, " + label)


def main():
    t_cold, cold = best_of(ours_cold)
    t_warm, _ = best_of(ours_warm)
    print(f"{len(SOURCES)} modules, {len(TERMS)} call and subscript expressions (scanned in "
          f"{t0:.2f} s, untimed); {sum(bool(r) for r in cold)} resolved to something")
    reason = jedi_reason("import os\nos.getcwd()\n", 2, 11)
    if reason:
        print("deduceengine: calls and subscripts against jedi skipped: " + reason)
    else:
        compare_with_jedi(cold, t_cold, t_warm)


main()
