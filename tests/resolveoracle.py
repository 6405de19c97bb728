"""The module side of the resolution oracle (no test framework is imported here): the
module-level names a source binds by an import, a def, a class or the assignment of
a literal (found with ast), the record kind the module's own object says each must
resolve to, the engine's answer, and the intended differences, by kind."""
import ast
import os
import re
import types

from pysource import symrec
from zirkbase import location

# A context's end time that no scan reaches.
kNoDeadline = 1e300
_INDEX = re.compile(r"\|[0-9]+\|")
kTypeshedStdlib = "/usr/lib/python3/dist-packages/mypy/typeshed/stdlib"

# Standard-library modules that import without side effects.
kStdlibModules = (
    "abc", "argparse", "base64", "bisect", "calendar", "collections", "colorsys", "copy",
    "csv", "dataclasses", "datetime", "difflib", "enum", "fnmatch", "fractions", "functools",
    "getopt", "glob", "gzip", "heapq", "hmac", "html", "inspect", "ipaddress", "json",
    "keyword", "linecache", "locale", "logging", "numbers", "operator", "optparse", "os",
    "pathlib", "pprint", "queue", "quopri", "random", "re", "reprlib", "sched", "secrets",
    "shlex", "shutil", "statistics", "string", "stringprep", "struct", "tempfile",
    "textwrap", "token", "tokenize", "traceback", "types", "typing", "uuid", "warnings",
    "weakref", "zipfile",
)


def Unindexed(name):
    return _INDEX.sub("", name)


_BLOCKS = (ast.If, ast.Try, ast.TryStar, ast.With, ast.For, ast.While, ast.ExceptHandler)


def _ModuleLevel(body):
    """The statements of a module's body, with those of its top-level if, try, with
    and loop statements (they bind module names too)."""
    stack = list(reversed(body))
    while stack:
        node = stack.pop()
        yield node
        if isinstance(node, _BLOCKS):
            for field in ("body", "orelse", "finalbody", "handlers"):
                stack.extend(reversed(getattr(node, field, None) or []))


def _IsLiteral(value):
    return isinstance(value, ast.Constant) and value.value is not Ellipsis


def Bindings(tree):
    """name -> [(how, node)] of the module-level bindings in source order; `how` is
    "import", "def", "class", "literal" or "other" (any other store of the name)."""
    out = {}
    for node in _ModuleLevel(tree.body):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.name == "*":
                    continue
                name = alias.asname or alias.name.split(".")[0]
                out.setdefault(name, []).append(("import", node))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out.setdefault(node.name, []).append(("def", node))
        elif isinstance(node, ast.ClassDef):
            out.setdefault(node.name, []).append(("class", node))
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            literal = (_IsLiteral(node.value) and not isinstance(node, ast.AugAssign))
            for target in targets:
                for n in ast.walk(target):
                    if isinstance(n, ast.Name):
                        plain = literal and isinstance(target, ast.Name)
                        out.setdefault(n.id, []).append(("literal" if plain else "other", node))
        elif isinstance(node, (ast.For, ast.With, ast.Delete)) or isinstance(node, ast.expr):
            targets = [getattr(node, "target", None)] + [
                i.optional_vars for i in getattr(node, "items", [])] + getattr(node, "targets", [])
            for target in targets:
                for n in ast.walk(target) if target is not None else ():
                    if isinstance(n, ast.Name):
                        out.setdefault(n.id, []).append(("other", node))
    return out


def CheckedNames(tree):
    """The names bound at module level by an import, def, class or literal."""
    return sorted(name for name, binds in Bindings(tree).items()
                  if any(how != "other" for how, _ in binds))


def ExpectedKind(obj):
    """(kind letter, detail) that the records of a name bound to `obj` must include:
    a module record at the module's file, a class or def record defining the name, a
    typed literal of the object's class; None for any other object."""
    if isinstance(obj, types.ModuleType):
        return ("M", obj)
    if isinstance(obj, type):
        return ("c", obj.__name__)
    if isinstance(obj, (types.FunctionType, types.BuiltinFunctionType)):
        return ("d", obj.__name__)
    if obj is None:
        return ("t", "None")
    if type(obj) in (int, float, complex, str, bytes, bool):
        return ("t", type(obj).__name__)
    return None


def _ModuleFiles(mod, aliases=()):
    """The paths a module record of the module object `mod` may stand at: its file,
    and the stub of each name it goes by (its own, its ModuleSpec's, its file's, and the
    names `aliases` it is imported by, as os.path is posixpath)."""
    import sysconfig
    paths = set()
    names = {getattr(mod, "__name__", None), getattr(getattr(mod, "__spec__", None), "name", None)}
    names.update(aliases)
    path = getattr(mod, "__file__", None)
    if path:
        paths.add(path)
        rel = os.path.relpath(path, sysconfig.get_paths()["stdlib"])
        if not rel.startswith(".."):
            rel = rel[:-3] if rel.endswith(".py") else rel
            names.add(rel.replace("/__init__", "").replace("/", "."))
    for name in names - {None}:
        rel = name.replace(".", "/")
        for stub in (rel + ".pyi", rel + "/__init__.pyi"):
            paths.add(os.path.join(kTypeshedStdlib, stub))
    return paths


def Matches(record, expected, name, aliases=()):
    """Whether `record` is of the kind `expected` says, for the name `name` (bound by
    importing the modules `aliases`): a class or def defines the name or the object's
    own name; a literal's class is that of a typed literal or of an instance."""
    kind, detail = expected
    k = chr(record.kind)
    if kind == "M":
        return k == "M" and location.PathOf(record.loc) in _ModuleFiles(detail, aliases)
    if kind in "cd":
        defined = record.GetDefinedScopeName()
        if defined is None or k not in ("c" if kind == "c" else "dmU"):
            return False
        return Unindexed(defined).split(".")[-1] in (detail, name)
    if k == "i":
        # A declared hint decides alone: an instance of the builtin class of that name.
        cls = record.GetClassNameOfInstance()
        return cls is not None and Unindexed(cls).rstrip(":") == detail
    if k != "t":
        return False
    cls = symrec.packedops.UnpackTypedLiteral(record.ibytes)[0]
    return cls is not None and Unindexed(cls).rstrip(":") == detail


def Describe(records):
    out = set()
    for r in records:
        defined = r.GetDefinedScopeName()
        out.add((chr(r.kind), Unindexed(defined) if defined else location.PathOf(r.loc)))
    return sorted(out)


def Disagreements(folder, mod, path, src):
    """(name, expected, found) for each checked name of module `mod` (the module
    object, its file `path` and source `src`) whose records lack the expected kind."""
    e = folder.fEngine
    loc = location.CreateFromPath(str(path))
    tree = ast.parse(src)
    binds = Bindings(tree)
    out = []
    for name in CheckedNames(tree):
        if not hasattr(mod, name):
            continue
        aliases = {a.name for how, node in binds[name] if isinstance(node, ast.Import)
                   for a in node.names if (a.asname or a.name.split(".")[0]) == name}
        expected = ExpectedKind(getattr(mod, name))
        if expected is None:
            continue
        ctx = e.NewContext(end_time=kNoDeadline)
        result = e.ResolveToResult(symrec.FullyScopedName(loc, "", name), ctx)
        ctx.Done()
        if not any(Matches(r, expected, name, aliases) for r in result.resolved):
            out.append((name, expected, Describe(result.resolved)))
    return out


def _ImportedFrom(node, name):
    """The module a from-import binding of `name` reads it from (absolute names only),
    and the name it has there."""
    if not isinstance(node, ast.ImportFrom) or node.level:
        return None, None
    for alias in node.names:
        if (alias.asname or alias.name) == name:
            return node.module, alias.name
    return None, None


def _StubDeclares(modname):
    rel = modname.replace(".", "/")
    return any(os.path.exists(os.path.join(kTypeshedStdlib, p))
               for p in (rel + ".pyi", rel + "/__init__.pyi"))


def _SourceOf(modname):
    import importlib.util
    try:
        spec = importlib.util.find_spec(modname)
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin or not spec.origin.endswith(".py"):
        return None
    with open(spec.origin, encoding="utf-8") as f:
        return f.read()


def Intended(mod, src, found):
    """The kind of intended difference of each disagreement of `found`, by name:
    "decorated": a decorated def or class, which resolves to the def or class itself
        while the module holds what the decorator made of it;
    "rebound": a name bound more than once, in several branches or through `global`
        in a function, whose records (membership, not equality) need not hold the kind
        of the value it has at run time;
    "compiled": imported from a module without source or stub (nothing is known of
        it);
    "stub": imported from a module answered from its stub, which declares the name by
        a hint or an alias (not followed before type hints are resolved), as another
        kind than the running module's, or not at all;
    "equivalent": imported from a module that binds the name by another expression or
        by a further import (an equivalent, not followed before expression resolution);
    "dynamic": a module with names made through globals(), a module __getattr__ or a
        star import that the placeholder finder cannot filter."""
    tree = ast.parse(src)
    binds = Bindings(tree)
    declared_global = {n for g in ast.walk(tree) if isinstance(g, ast.Global) for n in g.names}
    dynamic = ("globals()" in src or "__getattr__" in binds or
               any(isinstance(n, ast.ImportFrom) and any(a.name == "*" for a in n.names)
                   for n in _ModuleLevel(tree.body)))
    kinds = {}
    for name, expected, got in found:
        mine = binds.get(name, [])
        kind = None
        if any(how in ("def", "class") and node.decorator_list for how, node in mine):
            kind = "decorated"
        elif len(mine) > 1 or name in declared_global:
            kind = "rebound"
        else:
            imported = [node for how, node in mine if how == "import"]
            source, there = _ImportedFrom(imported[0], name) if imported else (None, None)
            if imported and isinstance(imported[0], ast.Import):
                whole = [a.name for a in imported[0].names if (a.asname or a.name) == name]
                if whole and _SourceOf(whole[0]) is None and not _StubDeclares(whole[0]):
                    kind = "compiled"
            if kind is None and source is not None:
                if _StubDeclares(source) and (_SourceOf(source) is None or not got):
                    kind = "stub"
                elif _SourceOf(source) is None:
                    kind = "compiled"
                else:
                    theirs = Bindings(ast.parse(_SourceOf(source))).get(there, [])
                    if not theirs or any(how in ("other", "import") for how, _ in theirs):
                        kind = "equivalent"
                    elif any(how in ("def", "class") and node.decorator_list
                             for how, node in theirs):
                        kind = "decorated"
            if kind is None and dynamic:
                kind = "dynamic"
        kinds[name] = kind
    return kinds


def StdlibDisagreements(folder, shard, shards):
    """The disagreements of the listed standard-library modules of one shard that are
    not intended: (module, name, expected, found)."""
    import importlib
    left = []
    for k, modname in enumerate(kStdlibModules):
        if k % shards != shard:
            continue
        mod = importlib.import_module(modname)
        path = mod.__file__
        with open(path, encoding="utf-8") as f:
            src = f.read()
        found = Disagreements(folder, mod, path, src)
        kinds = Intended(mod, src, found)
        left.extend((modname,) + f for f in found if kinds.get(f[0]) is None)
    return left


def IntendedCounts(folder, modnames):
    """How many disagreements of each intended kind the modules have (for the report)."""
    import collections
    import importlib
    counts = collections.Counter()
    for modname in modnames:
        mod = importlib.import_module(modname)
        with open(mod.__file__, encoding="utf-8") as f:
            src = f.read()
        found = Disagreements(folder, mod, mod.__file__, src)
        counts.update(Intended(mod, src, found).values())
    return counts
