"""Oracle of the name finder over the standard library, against symtable and ast: every
scope of every parsable file has a record; the finder lists among its defined names
every name the interpreter's table reports assigned, imported, defined or as a
parameter there, and among its used names every one the table reports referenced; at
module level its future names and import set are those of the module's import
statements and its from-import set holds every from-imported name.  Names are compared
as the table holds them, private names mangled; the bindings the scanners record in
another scope than the table (comprehension targets, annotations) are left out.  The
other way, every name the finder lists beyond the table's has a cause in EXPLAINED."""
import ast
import collections
import keyword
import symtable

import pytest

import scannedfolder
import stdlibfiles
from pysource import suggestbuilder, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

# Names the table holds that no statement of the scope binds or loads by that name: the
# implicit cell of super() and of class bodies, the annotations' and type parameters'
# bookkeeping.
IMPLICIT = {"__class__", "__classdict__", "__conditional_annotations__", "__type_params__",
            ".type_params"}

_ASCII = ["isalnum", "isalpha", "isascii", "isblank", "iscntrl", "isdigit", "isgraph",
          "islower", "isprint", "ispunct", "isspace", "isupper", "isxdigit", "isctrl", "ismeta"]
# Differences found, by cause: (file name, scope, what) rows.  The names themselves are
# the oracle's output; these rows say which scopes differ.
KNOWN = {
    "a def whose body follows its colon on the same line records no loads of that body":
        [("ascii.py", f"{n}|0|", "used") for n in _ASCII]
        + [("tokenize.py", f"{n}|0|", "used") for n in ("group", "any", "maybe")]
        + [("pydoc.py", "HTMLDoc|0|.grey|0|", "used"),
           ("contentmanager.py", "_encode_text|0|.embedded_body|0|", "used"),
           ("contentmanager.py", "_encode_text|0|.normal_body|0|", "used")],
    "the operand of an augmented matrix multiplication is recorded as no load":
        [("operator.py", "imatmul|0|", "used")],
    "the loads in the call arguments of an attribute or subscript target (f(x).attr = ..., "
    "f(x)[i] = ...) are not recorded":
        [("__init__.py", "_reset_cache|0|", "used"), ("mock.py", "_check_signature|0|", "used"),
         ("keymap.py", "compile_keymap|0|", "used")],
    "an except clause naming several classes without parentheses (3.14) is not read":
        [("site.py", "register_readline|0|.write_history|0|", "used")],
    "a line the grammars cannot parse (a string after a lambda's ':' read as a hint)":
        [("inspect.py", "", "used"), ("inspect.py", "formatargvalues|0|", "defined"),
         ("request.py", "AbstractDigestAuthHandler|0|.get_algorithm_impls|0|", "defined")],
}


# Names the finder lists that the table does not report in that scope, by cause:
# whether the cause explains one, given the scope's `Facts` (its node, its table's
# symbols, the loads of the parts the table scopes apart).  A dotted name is a chain of
# attribute loads or an attribute target, recorded by its text.
EXPLAINED = {
    "an attribute chain or target is recorded by its text, its first name a load "
    "the table reports":
        lambda what, name, facts: "." in name and facts.referenced(root(name)),
    "an attribute chain on a call, subscript or literal is recorded by its text":
        lambda what, name, facts: "." in name and (not root(name).isidentifier()
                                                   or keyword.iskeyword(root(name))),
    "an augmented assignment or a del statement loads its target, which the table "
    "counts as bound only":
        lambda what, name, facts: what == "used" and name in facts.rebound,
    "a name in a def's type comment, which the table does not read":
        lambda what, name, facts: what == "used" and root(name) in facts.apart["type comment"],
    "a load inside a lambda, comprehension or generator expression, which the table "
    "scopes apart":
        lambda what, name, facts: what == "used" and root(name) in facts.apart["lambda"],
    "a load in an annotation (or in a string there, which the table does not read), "
    "which the table evaluates in a scope of its own":
        lambda what, name, facts: what == "used" and root(name) in facts.apart["annotation"],
    "a type parameter, a load in its bound or in a type alias's value, which the table "
    "scopes apart":
        lambda what, name, facts: root(name) in facts.apart["type parameter"],
    "a string after a lambda's ':' is read as a hint, its names as loads":
        lambda what, name, facts: what == "used" and name in facts.apart["lambda string"],
    "a name a future import brings counts as used":
        lambda what, name, facts: what == "used" and name in facts.future,
    "a star import is listed under \"*\"":
        lambda what, name, facts: what == "from-imports" and name == "*",
}


def root(name):
    return name.split(".", 1)[0]


class Facts:
    """What the causes of EXPLAINED read of one scope."""

    def __init__(self, node, cls, syms, future, lines):
        self.cls = cls
        self.syms = {s.get_name(): s for s in syms}
        self.future = future
        self.apart = apart_loads(node, lines)
        self.rebound = {n.id for n in own_nodes(node) if isinstance(n, ast.Name)
                        and isinstance(n.ctx, ast.Del)}
        self.rebound.update(n.target.id for n in own_nodes(node)
                            if isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name))

    def referenced(self, name):
        s = self.syms.get(mangled(name, self.cls))
        return s is not None and s.is_referenced()


def apart_loads(node, lines):
    """The names in the parts of the scope `node` that the table gives scopes of their
    own, by part: "lambda" (lambdas, comprehensions and generator expressions),
    "annotation" (of the scope's own def line, its annotated assignments and the def
    lines in its body) and "type parameter" (the parameters and their bounds, of the
    scope and of the defs and classes in its body, and the values of type aliases);
    also the names of the type comments of those def lines (`lines` the file's), under
    "type comment", and the names that strings in lambda bodies would hold as
    expressions, under "lambda string"."""
    found = collections.defaultdict(set)

    def add(part, expr, strings=None):
        for n in ast.walk(expr):
            if isinstance(n, ast.Name):
                found[part].add(n.id)
            elif isinstance(n, ast.Lambda) and part == "lambda":
                add("lambda", n.body, "lambda string")
            elif strings and isinstance(n, ast.Constant) and isinstance(n.value, str):
                try:
                    add(strings, ast.parse(n.value.strip(), mode="eval"))
                except SyntaxError:
                    pass

    def header(fn, stack):
        for t in getattr(fn, "type_params", ()):
            found["type parameter"].add(t.name)
            add("type parameter", t)
        if isinstance(fn, ast.ClassDef):
            stack.extend(fn.bases + fn.keywords + fn.decorator_list)
            return
        add_type_comment(fn)
        a = fn.args
        for p in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg]:
            if p is not None and p.annotation is not None:
                add("annotation", p.annotation, "annotation")
        if fn.returns is not None:
            add("annotation", fn.returns, "annotation")
        stack.extend(fn.decorator_list + a.defaults + [d for d in a.kw_defaults if d])

    def add_type_comment(fn):
        for line in lines[fn.lineno - 1:max(fn.body[0].lineno - 1, fn.lineno)]:
            _, mark, text = line.partition("# type:")
            if mark:
                try:
                    add("type comment", ast.parse(text.strip(), mode="func_type"))
                except SyntaxError:
                    pass

    stack = []
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        header(node, [])
    stack.extend(node.body)
    while stack:
        n = stack.pop()
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            header(n, stack)
        elif isinstance(n, (ast.Lambda, ast.GeneratorExp, ast.ListComp, ast.SetComp,
                            ast.DictComp)):
            add("lambda", n)
        elif isinstance(n, ast.TypeAlias):
            for t in n.type_params:
                found["type parameter"].add(t.name)
            add("type parameter", n)
        elif isinstance(n, ast.AnnAssign):
            add("annotation", n.annotation, "annotation")
            stack.extend([n.target] + ([n.value] if n.value else []))
        else:
            stack.extend(ast.iter_child_nodes(n))
    return found


def own_nodes(node):
    """The nodes of the scope `node`'s body, nested defs, classes and lambdas left out."""
    return stdlibfiles.body_nodes(node.body)


def tables(top):
    found, stack = {}, [top]
    while stack:
        t = stack.pop()
        if t.get_type() in (symtable.SymbolTableType.CLASS, symtable.SymbolTableType.FUNCTION):
            found.setdefault((t.get_lineno(), t.get_name()), t)
        stack.extend(t.get_children())
    return found


def mangled(name, cls):
    """`name` as the table holds it in class `cls`; of a dotted name, its first name."""
    first, dot, rest = name.partition(".")
    stripped = (cls or "").lstrip("_")
    if first.startswith("__") and not first.endswith("__") and stripped:
        return "_%s%s%s%s" % (stripped, first, dot, rest)
    return name


def annotation_names(node):
    """Names loaded only by annotations of a def, its parameters', its return's and its
    body's, which the table counts though they are never evaluated there."""
    if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        return set()
    a = node.args
    exprs = [p.annotation for p in a.posonlyargs + a.args + a.kwonlyargs] + [node.returns]
    exprs += [p.annotation for p in (a.vararg, a.kwarg) if p is not None]
    exprs += [n.annotation for n in stdlibfiles.body_nodes(node.body)
              if isinstance(n, ast.AnnAssign)]
    return {n.id for e in exprs if e is not None for n in ast.walk(e) if isinstance(n, ast.Name)}


def imports(tree):
    plain, froms, future = set(), set(), set()
    for node in stdlibfiles.scope_nodes(tree):
        if isinstance(node, ast.Import):
            plain.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            names = {a.asname or a.name for a in node.names} - {"*"}
            froms.update(names)
            if node.module == "__future__":
                future.update(names)
    return plain, froms, future


def finder_sets(engine, rec):
    """(defined, used, future, imported, from-imported) names of the record."""
    f = suggestbuilder.CSingleScopeNameFinder(engine)
    ctx = engine.NewContext()
    try:
        f.Find(rec, False, ctx)
        return (f.fDefinedNames, f.fNamesUsed, f.fFromFutureNames,
                f.GetNamesForKind(symrec.kImportKind) or set(),
                f.GetNamesForKind(symrec.kFromImportKind) or set())
    finally:
        ctx.Done()
        f.destroy()


def differences(folder, path, src):
    loc = location.CreateFromPath(str(path))
    tree = ast.parse(src)
    lines = src.splitlines()
    top = symtable.symtable(src, str(path), "exec")
    by_line = tables(top)
    pairs = [("", tree, None, top)] + [(name, node, cls, by_line.get((node.lineno, node.name)))
                                      for name, node, cls in stdlibfiles.named_scopes(tree)]
    recs = folder.fCache.GetMultipleScopeRecs(
        loc, [symrec.Scope(loc, name) for name, *_ in pairs], False)
    found = []
    for (name, node, cls, table), rec in zip(pairs, recs):
        if rec is None or table is None:
            found.append((path.name, name, "no record" if rec is None else "no table"))
            continue
        got_defined, got_used, got_future, got_imports, got_froms = finder_sets(
            folder.fEngine, rec)
        own_cls = node.name if isinstance(node, ast.ClassDef) else cls
        syms = table.get_symbols()
        skip = IMPLICIT | {mangled(n, own_cls) for n in stdlibfiles.unrecorded_bindings(node)}
        defined = {s.get_name() for s in syms if s.is_assigned() or s.is_imported()
                   or s.is_namespace() or s.is_parameter()} - skip
        used = {s.get_name() for s in syms if s.is_referenced()} - IMPLICIT
        used -= annotation_names(node)
        got_defined = {mangled(n, own_cls) for n in got_defined}
        got_used = {mangled(n, own_cls) for n in got_used}
        for what, got, want in (("defined", got_defined, defined), ("used", got_used, used)):
            if not want <= got:
                found.append((path.name, name, what))
        plain, froms, future = imports(tree) if name == "" else (set(), set(), set())
        facts = Facts(node, own_cls, syms, future, lines)
        table_defined = {s.get_name() for s in syms if s.is_assigned() or s.is_imported()
                         or s.is_namespace() or s.is_parameter()}
        table_used = {s.get_name() for s in syms if s.is_referenced()}
        more = ([("defined", n) for n in got_defined - table_defined]
                + [("used", n) for n in got_used - table_used]
                + [("from-imports", n) for n in got_froms - froms if name == ""])
        found.extend(sorted({(path.name, name, "more " + what) for what, n in more
                             if not any(c(what, n, facts) for c in EXPLAINED.values())}))
        if name == "":
            if got_future != future:
                found.append((path.name, name, "future"))
            if got_imports != plain:
                found.append((path.name, name, "imports"))
            if not froms <= got_froms:
                found.append((path.name, name, "from-imports"))
    return found


@pytest.fixture(scope="module")
def scanned_library(tmp_path_factory):
    """The standard library scanned whole, in a folder of this module's own."""
    from pysource import manager
    saved = manager._gAnalysisMgr
    folder = scannedfolder.CScannedFolder([], str(tmp_path_factory.mktemp("finderlib")),
                                          stdlib_dir=str(stdlibfiles.ROOT), scan=False)
    try:
        folder.Scan([str(p) for p, _ in stdlibfiles.parsable_sources()])
        yield folder
    finally:
        folder.Destroy()
        manager._gAnalysisMgr = saved


def test_names_agree_with_the_symbol_table(scanned_library):
    found = []
    for path, src in stdlibfiles.parsable_sources():
        found.extend(differences(scanned_library, path, src))
    assert sorted(found) == sorted(row for rows in KNOWN.values() for row in rows)


def causes_of(src, what, name):
    """The causes that explain `name` listed as `what` in the last top-level def of
    `src`, or at module level when it has none."""
    tree = ast.parse(src)
    top = symtable.symtable(src, "t.py", "exec")
    defs = [n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    node, table = (defs[-1], top.get_children()[-1]) if defs else (tree, top)
    future = imports(tree)[2] if node is tree else set()
    facts = Facts(node, None, table.get_symbols(), future, src.splitlines())
    return [c for c, explains in EXPLAINED.items() if explains(what, name, facts)]


@pytest.mark.parametrize("src, what, name, cause", [
    ("def f(a):\n    a.b.c = 1\n", "defined", "a.b.c", "an attribute chain"),
    ("def f():\n    g().x = 1\n", "defined", "g().x", "an attribute chain on a call"),
    ("def f():\n    return None.x\n", "used", "None.x", "an attribute chain on a call"),
    ("def f():\n    n += 1\n", "used", "n", "an augmented assignment or a del"),
    ("def f(n):\n    del n\n", "used", "n", "an augmented assignment or a del"),
    ("def f():\n    return (v for v in w)\n", "used", "v", "a load inside a lambda"),
    ("def f():\n    return [p.q for _ in w]\n", "used", "p.q", "a load inside a lambda"),
    ("def f():\n    x: 'List[int]' = 1\n", "used", "List", "a load in an annotation"),
    ("def g(a: T) -> R: pass\n", "used", "R", "a load in an annotation"),
    ("def f[T: B](): pass\n", "defined", "T", "a type parameter"),
    ("type A = list[B]\n", "used", "B", "a type parameter"),
    ("def f(a):  # type: (int) -> str\n    pass\n", "used", "str", "a name in a def's type"),
    ("h = lambda x: x.encode('ascii')\n", "used", "ascii", "a string after a lambda's"),
    ("from __future__ import annotations\n", "used", "annotations", "a name a future"),
    ("from os import *\n", "from-imports", "*", "a star import"),
    # What no cause explains: a name the scope never mentions, a chain whose first name
    # the scope does not load, a string outside lambdas and annotations.
    ("def f():\n    return 1\n", "used", "z", None),
    ("def f():\n    return 1\n", "used", "z.y", None),
    ("def f():\n    return 'z'\n", "used", "z", None),
    ("def f():\n    z = 1\n", "used", "z", None),
    ("def f(a):  # type: (int) -> str\n    pass\n", "defined", "str", None),
])
def test_causes_of_names_beyond_the_table(src, what, name, cause):
    found = causes_of(src, what, name)
    assert [c for c in found if c.startswith(cause)] if cause else found == []
