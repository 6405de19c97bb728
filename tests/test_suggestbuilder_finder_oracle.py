"""Oracle of the name finder over the standard library, against symtable and ast: every
scope of every parsable file has a record; the finder lists among its defined names
every name the interpreter's table reports assigned, imported, defined or as a
parameter there, and among its used names every one the table reports referenced; at
module level its future names and import set are those of the module's import
statements and its from-import set holds every from-imported name.  Names are compared
as the table holds them, private names mangled; the bindings the scanners record in
another scope than the table (comprehension targets, annotations) are left out."""
import ast
import collections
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
    "the loads inside an attribute target's object (f(x).attr = ...) are not recorded":
        [("__init__.py", "_reset_cache|0|", "used"), ("mock.py", "_check_signature|0|", "used")],
    "an except clause naming several classes without parentheses (3.14) is not read":
        [("site.py", "register_readline|0|.write_history|0|", "used")],
    "a line the grammars cannot parse (a string after a lambda's ':' read as a hint)":
        [("inspect.py", "", "used"), ("inspect.py", "formatargvalues|0|", "defined")],
    "not yet explained":
        [("keymap.py", "compile_keymap|0|", "used"),
         ("request.py", "AbstractDigestAuthHandler|0|.get_algorithm_impls|0|", "defined")],
}


def scopes(tree):
    """(scope name, node, nearest enclosing class name or None) of every def and class."""
    found = []

    def walk(nodes, prefix, cls):
        seen = collections.Counter()
        stack = list(reversed(nodes))
        while stack:
            node = stack.pop()
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = "%s%s|%d|" % (prefix, node.name, seen[node.name])
                seen[node.name] += 1
                found.append((name, node, cls))
                walk(node.body, name + ".", node.name if isinstance(node, ast.ClassDef) else cls)
            elif not isinstance(node, ast.Lambda):
                stack.extend(reversed(list(ast.iter_child_nodes(node))))

    walk(tree.body, "", None)
    return found


def tables(top):
    found, stack = {}, [top]
    while stack:
        t = stack.pop()
        if t.get_type() in (symtable.SymbolTableType.CLASS, symtable.SymbolTableType.FUNCTION):
            found.setdefault((t.get_lineno(), t.get_name()), t)
        stack.extend(t.get_children())
    return found


def mangled(name, cls):
    stripped = (cls or "").lstrip("_")
    if name.startswith("__") and not name.endswith("__") and stripped:
        return "_%s%s" % (stripped, name)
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
    top = symtable.symtable(src, str(path), "exec")
    by_line = tables(top)
    pairs = [("", tree, None, top)] + [(name, node, cls, by_line.get((node.lineno, node.name)))
                                      for name, node, cls in scopes(tree)]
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
        if name == "":
            plain, froms, future = imports(tree)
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
