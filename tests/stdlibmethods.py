"""The methods of pure-Python standard-library modules, for the details oracles and
benchmark: each written once directly in a top-level class of its module."""
import ast
import importlib
import inspect

from stdlibfiles import ROOT

MODULES = ["collections/__init__.py", "argparse.py", "enum.py", "email/message.py",
           "logging/__init__.py", "asyncio/locks.py", "tomllib/_parser.py"]
# With annotated modules beside them, whose defs' return hints name plain classes: the
# set of the bases and calls oracles.
STDLIB_SET = MODULES + ["importlib/metadata/__init__.py", "asyncio/timeouts.py",
                        "_pyrepl/reader.py"]


def module_name(rel):
    return rel.removesuffix(".py").removesuffix("/__init__").replace("/", ".")


def source(rel):
    return (ROOT / rel).read_text(encoding="utf-8")


def scanned_set(work, modules=MODULES):
    """A scanned folder (tests/scannedfolder.py) below the folder `work` over the
    sources of `modules`, with the typeshed stubs."""
    import os

    import scannedfolder
    src = scannedfolder.WriteTree(os.path.join(work, "src"), {rel: source(rel) for rel in modules})
    os.mkdir(os.path.join(work, "db"))
    return scannedfolder.CScannedFolder([src], os.path.join(work, "db"))


def classes(text):
    """(class name, its node) of the module-level classes of `text` written once (no
    other module-level binding of the same name)."""
    body = ast.parse(text).body
    names = []
    for n in body:
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.append(n.name)
        elif isinstance(n, (ast.Assign, ast.AnnAssign)):
            names += [t.id for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
                      if isinstance(t, ast.Name)]
        elif isinstance(n, (ast.Import, ast.ImportFrom)):
            names += [(a.asname or a.name).partition(".")[0] for a in n.names]
    for n in body:
        if isinstance(n, ast.ClassDef) and names.count(n.name) == 1:
            yield n.name, n


def methods(text):
    """(class name, def name, decorator texts) of the defs written once directly in a
    top-level class (no attribute of the same name beside them)."""
    for node in ast.parse(text).body:
        if not isinstance(node, ast.ClassDef):
            continue
        defs = [n for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
        names = [n.name for n in defs]
        names += [t.id for n in node.body if isinstance(n, (ast.Assign, ast.AnnAssign))
                  for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
                  if isinstance(t, ast.Name)]
        for d in defs:
            if names.count(d.name) == 1:
                yield node.name, d.name, [ast.unparse(x) for x in d.decorator_list]


def imported_methods(rel, folder):
    """(class, def name, decorator texts, function, the def's one record) of the methods
    of `rel` that the imported module has as plain functions and that the scanned
    `folder` resolves to one def record."""
    for cls, name, decorators, func in method_functions(rel):
        singles = [s for s in folder.Resolve(rel, cls.__name__, "." + name) if s.IsDef()]
        if len(singles) == 1:
            yield cls, name, decorators, func, singles[0]


def method_functions(rel):
    """(class, def name, decorator texts, function) of the methods of `rel` that the
    imported module has as plain functions."""
    module = importlib.import_module(module_name(rel))
    for cls_name, name, decorators in methods(source(rel)):
        cls = getattr(module, cls_name, None)
        if not inspect.isclass(cls) or name not in vars(cls) or cls.__name__ != cls_name:
            continue
        raw = inspect.getattr_static(cls, name)
        func = getattr(raw, "__func__", raw)
        if inspect.isfunction(func):
            yield cls, name, decorators, func


def annotated_positional(func):
    """The indexes of the annotated positional parameters of inspect.signature, or None."""
    params = inspect.signature(func, follow_wrapped=False).parameters.values()
    found = {i for i, p in enumerate(params)
             if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
             and p.annotation is not p.empty}
    return frozenset(found) or None


def functions(text):
    """(def name, decorator texts) of the module-level defs written once (no other
    module-level binding of the same name)."""
    body = ast.parse(text).body
    defs = [n for n in body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    names = [n.name for n in body
             if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))]
    names += [t.id for n in body if isinstance(n, (ast.Assign, ast.AnnAssign))
              for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
              if isinstance(t, ast.Name)]
    names += [(a.asname or a.name).partition(".")[0] for n in body
              if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names]
    for d in defs:
        if names.count(d.name) == 1:
            yield d.name, [ast.unparse(x) for x in d.decorator_list]


def imported_defs(rel, folder):
    """(class or None, def name, decorator texts, function, the def's record in `rel`)
    of every def of `rel` written once at module level or directly in a top-level
    class, that the imported module has as a plain, unwrapped function of that name
    and that the scanned `folder` resolves to one def record in `rel` (beside any in
    its stubs)."""
    module = importlib.import_module(module_name(rel))
    loc = folder.Loc(rel)
    found = [(None, name, decorators, vars(module).get(name), "", name)
             for name, decorators in functions(source(rel))]
    found += [(cls, name, decorators, func, cls.__name__, "." + name)
              for cls, name, decorators, func in method_functions(rel)]
    for owner, name, decorators, func, scope, term in found:
        if (not inspect.isfunction(func) or func.__name__ != name
                or hasattr(func, "__wrapped__")):
            continue
        singles = [s for s in folder.Resolve(rel, scope, term) if s.IsDef() and s.loc == loc]
        if len(singles) == 1:
            yield owner, name, decorators, func, singles[0]
