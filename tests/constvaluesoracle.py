"""The value finder against the interpreter's own reading of the standard library's
literals (for the finder's oracle test and its benchmark; no test framework here).

Each module-level `name = value` of a module whose value `ast.literal_eval` accepts is
a case: the finder's values of the name, from the scanned facts, against the literal's
value.  Intended differences, counted by kind:
- "reassigned": the name is bound again at module level (another assignment, an
  augmented one, a def, class or import) or changed by a method call, so its facts
  replay more than this line;
- "elided": the value holds a string with characters other than letters, digits,
  blanks, quotes, commas, dots and underscores, whose contents the scanned facts do not
  keep;
- "adjacent": the value holds adjacent string literals, which the finder does not join;
- "complex": the value holds a complex number, which the finder does not build;
- "cap": the value is past the finder's size cap.
Every module-level `__all__` made only of literal lists or tuples, `+=` of them and
`append` or `extend` calls is also compared with the imported module's."""
import ast
import importlib
import io
import sys
import tokenize

from pysource import constvalues, symrec

CAP = 4096
MODULES = ["keyword.py", "token.py", "stat.py", "string.py", "opcode.py", "locale.py",
           "tarfile.py", "pickle.py", "calendar.py", "colorsys.py", "tomllib/_re.py",
           "http/__init__.py", "json/decoder.py", "sre_constants.py", "ftplib.py",
           "_compat_pickle.py", "difflib.py", "datetime.py", "shlex.py", "textwrap.py"]


def size(v):
    if type(v) in (str, bytes):
        return max(1, len(v))
    if type(v) is int:
        return max(1, v.bit_length())
    if type(v) in (tuple, list, set, frozenset):
        return 1 + sum(size(x) for x in v)
    if type(v) is dict:
        return 1 + sum(size(k) + size(x) for k, x in v.items())
    return 1


def shown(s):
    return all(c.isalnum() or c in " \"',._" for c in s)


def elided_text(text):
    """Whether a string literal of the text holds more than the facts keep of it."""
    toks = tokenize.generate_tokens(io.StringIO(text).readline)
    return any(t.type == tokenize.STRING and not shown(t.string.lstrip("bBrRuU"))
               for t in toks)


def holds(v, kind):
    if isinstance(v, kind):
        return True
    if isinstance(v, (tuple, list, set, frozenset)):
        return any(holds(x, kind) for x in v)
    if isinstance(v, dict):
        return any(holds(x, kind) for kv in v.items() for x in kv)
    return False


def same(a, b):
    """Equal values of the same types throughout."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def adjacent_strings(text):
    toks = [t for t in tokenize.generate_tokens(io.StringIO(text).readline)
            if t.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT)]
    return any(a.type == b.type == tokenize.STRING for a, b in zip(toks, toks[1:]))


def module_bindings(tree):
    """How many module-level statements bind each name."""
    counts = {}

    def bind(name):
        counts[name] = counts.get(name, 0) + 1
    for n in tree.body:
        if isinstance(n, ast.Assign):
            for t in n.targets:
                for e in ast.walk(t):
                    if isinstance(e, ast.Name):
                        bind(e.id)
        elif isinstance(n, (ast.AugAssign, ast.AnnAssign)) and isinstance(n.target, ast.Name):
            bind(n.target.id)
        elif isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bind(n.name)
        elif isinstance(n, (ast.Import, ast.ImportFrom)):
            for a in n.names:
                bind((a.asname or a.name).partition(".")[0])
        elif isinstance(n, ast.Expr):
            for e in ast.walk(n):
                if (isinstance(e, ast.Call) and isinstance(e.func, ast.Attribute)
                        and isinstance(e.func.value, ast.Name)):
                    bind(e.func.value.id)
                    bind(e.func.value.id)
        else:
            # Names bound in nested blocks (if, try, for) count as further bindings.
            for e in ast.walk(n):
                if isinstance(e, ast.Name) and isinstance(e.ctx, ast.Store):
                    bind(e.id)
                    bind(e.id)
                elif (isinstance(e, (ast.Subscript, ast.Attribute)) and isinstance(e.ctx, ast.Store)
                        and isinstance(e.value, ast.Name)):
                    bind(e.value.id)
                    bind(e.value.id)
                elif (isinstance(e, ast.Call) and isinstance(e.func, ast.Attribute)
                        and isinstance(e.func.value, ast.Name)):
                    bind(e.func.value.id)
                    bind(e.func.value.id)
    return counts


def literal_cases(rel, text):
    """(name, value text, value) of each module-level single-name assignment whose
    value the interpreter's literal reader accepts, and the module's binding counts."""
    tree = ast.parse(text)
    cases = []
    for n in tree.body:
        if (isinstance(n, ast.Assign) and len(n.targets) == 1
                and isinstance(n.targets[0], ast.Name)):
            segment = ast.get_source_segment(text, n.value)
            try:
                value = ast.literal_eval(segment)
            except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
                continue
            cases.append((n.targets[0].id, segment, value))
    return cases, module_bindings(tree)


def all_built_from_literals(tree):
    """Whether every statement mentioning __all__ is a top-level literal assignment,
    `+=` of a literal or an append or extend call with a literal argument; and at least
    one assigns it."""
    assigned = False
    top = set(map(id, tree.body))
    for n in ast.walk(tree):
        if not any(isinstance(e, ast.Name) and e.id == "__all__" for e in ast.walk(n)):
            continue
        if not isinstance(n, ast.stmt) or isinstance(n, (ast.Module,)):
            continue
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.If,
                          ast.Try, ast.For, ast.While, ast.With)):
            if any(isinstance(e, ast.Name) and e.id == "__all__" for b in n.body
                   for e in ast.walk(b)):
                return False
            continue
        if id(n) not in top:
            return False
        try:
            if isinstance(n, ast.Assign) and len(n.targets) == 1:
                ast.literal_eval(n.value)
                assigned = True
            elif isinstance(n, ast.AugAssign) and isinstance(n.op, ast.Add):
                ast.literal_eval(n.value)
            elif (isinstance(n, ast.Expr) and isinstance(n.value, ast.Call)
                  and isinstance(n.value.func, ast.Attribute)
                  and n.value.func.attr in ("append", "extend") and len(n.value.args) == 1
                  and not n.value.keywords):
                ast.literal_eval(n.value.args[0])
            else:
                return False
        except ValueError:
            return False
    return assigned


def gather(folder, modules=MODULES):
    """Scans the modules and returns the cases: (rel, name, value text, value, kind)
    with kind None or an intended difference; and the __all__ cases (rel, module name)."""
    root = folder.fStdlibDir
    present = []
    for rel in modules:
        try:
            with open(f"{root}/{rel}", encoding="utf-8") as f:
                present.append((rel, f.read()))
        except OSError:
            pass
    folder.Scan([f"{root}/{rel}" for rel, _ in present])
    cases, alls = [], []
    for rel, text in present:
        found, counts = literal_cases(rel, text)
        for name, segment, value in found:
            kind = ("reassigned" if counts.get(name, 0) > 1 else
                    "adjacent" if adjacent_strings(segment) else
                    "complex" if holds(value, complex) else
                    "elided" if elided_text(segment) else
                    "cap" if size(value) > CAP else None)
            cases.append((rel, name, segment, value, kind))
        if all_built_from_literals(ast.parse(text)):
            alls.append(rel)
    return cases, alls


def ours(folder, cases):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    try:
        return [finder.FindValues(symrec.FullyScopedName(folder.Loc(rel), "", name), None)
                for rel, name, _, _, _ in cases]
    finally:
        finder.destroy()


def peer(cases):
    return [ast.literal_eval(segment) for _, _, segment, _, _ in cases]


def compare(cases, found):
    """(count of equal answers, {kind: count} of intended differences, list of the
    unexplained ones)."""
    equal, kinds, wrong = 0, {}, []
    for (rel, name, segment, value, kind), got in zip(cases, found):
        if len(got) == 1 and same(got[0], value):
            equal += 1
        elif kind:
            kinds[kind] = kinds.get(kind, 0) + 1
        else:
            wrong.append((rel, name, segment[:80], got[:1]))
    return equal, kinds, wrong


def all_differences(folder, alls):
    """The modules whose __all__ the finder gives otherwise than the imported module."""
    finder = constvalues.CreateValueFinder(folder.fEngine)
    wrong = []
    try:
        for rel in alls:
            name = rel.removesuffix(".py").removesuffix("/__init__").replace("/", ".")
            module = sys.modules.get(name) or importlib.import_module(name)
            got = finder.FindValues(symrec.FullyScopedName(folder.Loc(rel), "", "__all__"), None)
            if len(got) != 1 or list(got[0]) != list(module.__all__):
                wrong.append((rel, got))
    finally:
        finder.destroy()
    return wrong
