"""The module side of the resolution oracle (no test framework is imported here): the
module-level names a source binds by an import, a def, a class or the assignment of
a literal (found with ast), the record kind the module's own object says each must
resolve to, the engine's answer, and the intended differences, by kind; and for the
attribute oracle, the public names of a module's stub, what getattr says each is, and
the class of each inferred `module.name` against it."""
import ast
import os
import re
import sys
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
        # A bound method's leaf subscripts name the type it was reached through.
        defined = symrec.RemoveAllScopeNameSubscripts(defined)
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
        star import that the placeholder finder cannot filter;
    "stub hint": a name the module's own stub declares by a hint that names a type
        (not a bare Final), which is what the name resolves to, of another kind than
        the value's at run time (gzip.READ: Final[object] holding a str)."""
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
            if kind is None and got and _StubHintsAType(mod.__name__, name):
                kind = "stub hint"
        kinds[name] = kind
    return kinds


def _StubHintsAType(modname, name):
    """Whether the module's stub declares `name` by a hint other than a bare Final."""
    if StubPath(modname) is None:
        return False
    return any(how == "hint" and not (isinstance(node.annotation, ast.Name) and
                                      node.annotation.id == "Final")
               for how, node in StubDeclarations(modname).get(name, []))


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


# ---------------------------------------------------------------------------
# Attributes of modules: the inferred `M.N` for each public name N of M's stub
# against getattr(M, N).

# Standard-library modules whose stub names the attribute oracle resolves.
kAttrModules = (
    "abc", "argparse", "base64", "bisect", "calendar", "collections", "colorsys", "copy",
    "csv", "dataclasses", "datetime", "difflib", "enum", "fnmatch", "fractions", "functools",
    "glob", "heapq", "json", "keyword", "logging", "operator", "os", "pathlib", "random",
    "re", "shlex", "shutil", "string", "struct", "tempfile", "textwrap", "types", "uuid",
    "weakref",
)

# Names of the typing module that make a hint a special form (waiting for the typing
# support's special forms and bindings).
_SPECIAL_FORMS = frozenset((
    "Any", "Final", "ClassVar", "TypeAlias", "Callable", "Literal", "Union", "Optional",
    "LiteralString", "Never", "NoReturn", "Self", "TypeVar", "ParamSpec", "TypeVarTuple",
    "NewType", "Annotated", "TypeGuard", "TypeIs", "Concatenate", "Unpack", "Required",
    "NotRequired", "ReadOnly",
))


def StubPath(modname):
    rel = modname.replace(".", "/")
    for p in (rel + ".pyi", rel + "/__init__.pyi"):
        if os.path.exists(os.path.join(kTypeshedStdlib, p)):
            return os.path.join(kTypeshedStdlib, p)
    return None


def StubDeclarations(modname):
    """name -> [(how, node)] of the public module-level names of the module's stub:
    "def", "class", "hint" (an annotated name), "assign" or "import" (an explicit
    re-export, `import x as x` or `from m import y as y`); version and platform
    branches all count."""
    with open(StubPath(modname), encoding="utf-8") as f:
        return StubBindings(ast.parse(f.read()))


def StubBindings(tree):
    """The public module-level names of a parsed stub, as StubDeclarations gives them."""
    out = {}
    for node in _ModuleLevel(tree.body):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname is not None and alias.asname == alias.name.split(".")[-1]:
                    out.setdefault(alias.asname, []).append(("import", node))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out.setdefault(node.name, []).append(("def", node))
        elif isinstance(node, ast.ClassDef):
            out.setdefault(node.name, []).append(("class", node))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out.setdefault(node.target.id, []).append(("hint", node))
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    out.setdefault(target.id, []).append(("assign", node))
    return {n: b for n, b in out.items() if not n.startswith("_")}


def AttrExpected(value):
    """What the records of an attribute bound to `value` must include: ("M", module),
    ("c", class name), ("d", def name) for a function or method, else ("i", the
    value's class)."""
    if isinstance(value, types.ModuleType):
        return ("M", value)
    if isinstance(value, type):
        return ("c", value.__name__)
    if isinstance(value, (types.FunctionType, types.BuiltinFunctionType, types.MethodType)):
        return ("d", getattr(value, "__name__", ""))
    return ("i", type(value))


def RecordClassName(record):
    """The unindexed class name an instance or typed-literal record stands for, else
    None."""
    k = chr(record.kind)
    if k == "t":
        cls = symrec.packedops.UnpackTypedLiteral(record.ibytes)[0]
    elif k == "i":
        cls = record.GetClassNameOfInstance()
    else:
        return None
    if not cls:
        return None
    return _LiteralValuesClass(cls) or LeafClassName(cls).rstrip(":")


def _LiteralValuesClass(cls):
    """For the typing module's Literal pseudo-class (a top-level Literal[...] whose
    subscripts are the admitted values), the one class of its values, else None."""
    head, _, rest = cls.partition("[")
    if Unindexed(head) != "Literal" or not rest.endswith("]"):
        return None
    try:
        node = ast.parse("_[" + rest, mode="eval").body
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        classes = {type(ast.literal_eval(item)).__name__ for item in items}
    except (SyntaxError, ValueError):
        return None
    return classes.pop() if len(classes) == 1 else None


def LeafClassName(scope_name):
    """The unindexed last part of a class's scope name, without the subscripts of a
    specialized class (whose prefixed terms hold paths with dots)."""
    return Unindexed(scope_name.split("[", 1)[0]).split(".")[-1]


def _NamesClass(cls_name, cls, modname):
    """Whether `cls_name` is a public name of the class `cls` (its own, or a name the
    types, builtins, its own or the attribute's module bind it to, as types binds
    CapsuleType to the runtime's PyCapsule)."""
    import builtins
    import sys
    if cls_name == cls.__name__:
        return True
    if cls is type(None) and cls_name == Unindexed(symrec.builtintypenames.kNoneClass):
        return True                     # the engine's name of None's class
    homes = (types, builtins, sys.modules.get(cls.__module__), sys.modules.get(modname))
    return any(getattr(m, cls_name, None) is cls for m in homes if m is not None)


def AttrFit(record, expected, name, modname):
    """"exact" when `record` is what `expected` says for the attribute `name` of the
    module `modname`, "base" when it names a class the runtime class derives from (a
    base or an abstract protocol it registers with), else None."""
    kind, detail = expected
    if kind == "c" and chr(record.kind) == "c" and record.GetDefinedScopeName():
        import sys
        defined = LeafClassName(record.GetDefinedScopeName())
        if _NamesClass(defined, getattr(sys.modules[modname], name), modname):
            return "exact"
    if kind != "i":
        return "exact" if Matches(record, expected, name) else None
    cls = RecordClassName(record)
    return None if cls is None else _ClassFit(cls, detail, modname)


def _ClassFit(cls_name, cls, modname):
    """"exact" when `cls_name` names the class `cls` (see _NamesClass), "base" when it
    names a class `cls` derives from or an abstract protocol it registers with (in
    collections.abc, contextlib or typing), else None."""
    if _NamesClass(cls_name, cls, modname):
        return "exact"
    if any(c.__name__ == cls_name for c in cls.__mro__):
        return "base"
    abstract = _Abstract(cls_name)
    if abstract is not None:
        try:
            if issubclass(cls, abstract):
                return "base"
        except TypeError:
            pass
    return None


def _Names(node):
    return {n.id for n in ast.walk(node) if isinstance(n, ast.Name)} | {
        n.attr for n in ast.walk(node) if isinstance(n, ast.Attribute)}


def Waiting(decls):
    """Whether the stub declares the name only by a hint or an assignment that needs
    special forms, generic subscripts or type-variable bindings."""
    for how, node in decls:
        if how in ("def", "class", "import"):
            return False
        expr = node.annotation if how == "hint" else node.value
        if how == "assign" and isinstance(expr, ast.Constant):
            return False
        if (isinstance(expr, (ast.Subscript, ast.Call, ast.BinOp))
                or any(isinstance(n, ast.Subscript) for n in ast.walk(expr))
                or _Names(expr) & _SPECIAL_FORMS):
            continue
        return False
    return True


def ClassifyAttr(modname, name, value, decls, records):
    """The class of the inferred `modname.name` against its runtime value: "agree" (a
    record fits exactly: one of several, for overloads or platform branches, is
    enough), or an intended difference: "base" (a hint naming a base class or
    protocol of the runtime class), "enum" (an enum member found as its Literal type
    or as the literal its class derives from), "private" (a stub def or class for an object of a
    runtime-private type), "waiting" (declared by special forms, generic subscripts
    or bindings, or a method inherited from a base class, not built yet: no record of
    a wrong class); else "wrong" (records, none fitting) or "missing" (no record)."""
    import enum
    expected = AttrExpected(value)
    fits = {AttrFit(r, expected, name, modname) for r in records}
    if "exact" in fits:
        return "agree"
    if isinstance(value, enum.Enum) and any(
            chr(r.kind) == "i" and RecordClassName(r) == "Literal" for r in records):
        # An enum member read as the Literal type of the member itself.
        return "enum"
    if "base" in fits:
        # An enum member read as the literal of its value, else a hint naming a base
        # class.
        return "enum" if isinstance(value, enum.Enum) else "base"
    kinds = {chr(r.kind) for r in records}
    if expected[0] == "d" and "i" in kinds and any(how == "hint" for how, _ in decls):
        # A hint naming a callable protocol for a function of the runtime.
        return "base"
    if expected[0] == "i" and expected[1].__name__.startswith("_") and (
            "c" in kinds or (callable(value) and kinds & set("dmU"))):
        # A stub def or class for an object of a runtime-private type (a sentinel, a
        # callable object).
        return "private"
    owner = getattr(value, "__self__", None)
    if (expected[0] == "d" and not records and owner is not None
            and not isinstance(owner, types.ModuleType)
            and value.__name__ not in vars(type(owner))):
        # A method bound to an object whose class inherits it: bases come from the class
        # details, not built yet.
        return "waiting"
    if Waiting(decls):
        wrong = [r for r in records if RecordClassName(r) or chr(r.kind) in "cdmUM"]
        return "waiting" if not wrong else "wrong"
    return "wrong" if records else "missing"


def AttrOracle(folder, loc, modnames, reduce=False):
    """{module: [(name, class, expected, found)]} for each public stub name of the
    modules that the running module has, resolved as `module.name` at `loc` (a file
    that imports each module).  With `reduce`, the records are the engine's reduced
    set, and each row has a fifth item: the records of a kind a reduced set should
    not hold (the location cache's shared string records excepted)."""
    import importlib
    e = folder.fEngine
    memo = folder.fMgr.fLocCache
    out = {}
    for modname in modnames:
        mod = importlib.import_module(modname)
        rows = out[modname] = []
        for name, decls in sorted(StubDeclarations(modname).items()):
            if not hasattr(mod, name):
                continue
            value = getattr(mod, name)
            ctx = e.NewContext(end_time=kNoDeadline)
            result = e.ResolveToResult(symrec.FullyScopedName(loc, "", modname + "." + name), ctx)
            records = list(e.ReduceResolved(result.resolved, ctx=ctx) if reduce
                           else result.resolved)
            ctx.Done()
            how = ClassifyAttr(modname, name, value, decls, records)
            kind, detail = AttrExpected(value)
            shown = detail.__name__ if kind in "Mi" else detail
            found = sorted({(chr(r.kind), RecordClassName(r) or Unindexed(
                r.GetDefinedScopeName() or ""), location.PathOf(r.loc)) for r in records})
            row = (name, how, (kind, shown), found)
            if reduce:
                row += (sorted(repr(r) for r in records if not _Canonical(r, memo)),)
            rows.append(row)
    return out


def _Canonical(record, memo):
    """Whether a reduced set may hold `record`: a class, instance, def, module or
    def-line record, a builtin string instance only as the location cache's record."""
    shared = (memo.fStrSingleResolved, memo.fBytesSingleResolved, memo.fUnicodeSingleResolved)
    if record in shared:
        return True
    if chr(record.kind) not in "ciMDdmU":
        return False
    strings = ("str", "bytes", "unicode")
    return not (record.kind == ord("i") and memo.IsBuiltinLoc(record.loc)
                and Unindexed(record.GetClassNameOfInstance()) in strings)


# ---------------------------------------------------------------------------
# Values of expressions: the records inferred for an expression against what it
# evaluates to (a class, a def, a module, else an instance of the value's class).

def HintClassName(record):
    """The class a type-hint record names (its base before any subscript, the typing
    module's marker dropped), else None."""
    if not record.IsTypeHint():
        return None
    text = (record.GetTypeHintBytes() or b"").decode("utf-8", "replace").strip()
    if text.startswith("()."):
        text = text[3:]
    base = text.split("[", 1)[0].strip()
    return base.split(".")[-1] or None


def _Abstract(cls_name):
    """The abstract class or protocol of that name in collections.abc, contextlib or
    typing (a typing alias given as the class it stands for), else None."""
    import collections.abc
    import contextlib
    import typing
    for home in (collections.abc, contextlib, typing):
        found = getattr(home, cls_name, None)
        found = getattr(found, "__origin__", found)
        if isinstance(found, type):
            return found
    return None


def _ModuleOfFile(path):
    """The dotted module name of a file below the standard library or its stubs, else
    the file's name without its extension."""
    import sysconfig
    for top in (sysconfig.get_paths()["stdlib"], kTypeshedStdlib):
        if path.startswith(top + os.sep):
            rel = os.path.splitext(os.path.relpath(path, top))[0]
            return rel.removesuffix(os.sep + "__init__").replace(os.sep, ".")
    return os.path.splitext(os.path.basename(path))[0]


def _Placed(record, cls):
    """Whether a class or instance record of the class `cls` stands in the module that
    defines it, or in a loaded module that holds that very class under its name, as
    the stubs declare some runtime classes where the runtime only re-exports them
    (dict_items in _collections_abc).  A record without location, or of another kind,
    passes."""
    if chr(record.kind) not in "ci" or record.loc is None:
        return True
    if chr(record.kind) == "i" and _LiteralValuesClass(record.GetClassNameOfInstance() or ""):
        return True                     # a Literal form stands for its values' class
    module = _ModuleOfFile(location.PathOf(record.loc))
    if module == cls.__module__:
        return True
    loaded = sys.modules.get(module)
    return loaded is not None and getattr(loaded, cls.__name__, None) is cls


def ValueFit(record, value):
    """"exact" when `record` is what `value` is (the class itself, a def of its name, its
    module, an instance, typed literal or hint of its class), "misplaced" when it names
    that class but stands in a module that does not define it, "base" when the record
    names a class that the value's class derives from or registers with as an abstract
    protocol, else None."""
    expected = AttrExpected(value)
    kind, detail = expected
    if kind in "cdM":
        fit = None
        if kind == "c" and chr(record.kind) == "c" and record.GetDefinedScopeName():
            defined = LeafClassName(record.GetDefinedScopeName())
            if _NamesClass(defined, value, None):
                fit = "exact"
            elif any(c.__name__ == defined for c in value.__mro__[1:]):
                fit = "base"            # a hint of type[B] for a class derived from B
        fit = fit or ("exact" if Matches(record, expected, "") else None)
        return "misplaced" if fit == "exact" and kind == "c" and not _Placed(record, value) else fit
    return InstanceFit(record, detail)


def InstanceFit(record, cls):
    """ValueFit of `record` for an instance of the class `cls`."""
    name = RecordClassName(record) or HintClassName(record)
    fit = None if name is None else _ClassFit(name, cls, None)
    return "misplaced" if fit == "exact" and not _Placed(record, cls) else fit


def ClassifyValue(value, records):
    """"agree" when a record is exactly what `value` is (one of several is enough),
    "misplaced" when any record names its class in a module that does not define it,
    "base" when the best record names a base class or protocol of its class, "wrong"
    when there are records and none fits, "missing" when there are none."""
    return Classified({ValueFit(r, value) for r in records}, records)


def Classified(fits, records):
    """The class of a call's records from the set of their fits (see ClassifyValue)."""
    if "misplaced" in fits:
        return "misplaced"
    if "exact" in fits:
        return "agree"
    if "base" in fits:
        return "base"
    return "wrong" if records else "missing"


def DescribeRecord(record):
    """(kind, class or defined name, file name) of a record, for reports."""
    name = RecordClassName(record) or HintClassName(record) or Unindexed(
        record.GetDefinedScopeName() or "")
    path = location.PathOf(record.loc) if record.loc is not None else ""
    return chr(record.kind), name, os.path.basename(path)


def ScannedFixture(files):
    """A context manager: a scanned folder (the standard library's own beside it) of
    the files {relative path: text} in a new work folder, with no inference time
    limit; yields (folder, source folder); destroyed and removed afterwards."""
    import contextlib
    import shutil
    import sysconfig
    import tempfile
    import scannedfolder
    from deducectx_support import c_double

    @contextlib.contextmanager
    def scanned():
        c_double("kMaxInferenceTime").value = 3600.0
        work = tempfile.mkdtemp(prefix="zk-oracle-")
        src = scannedfolder.WriteTree(work + "/src", files)
        folder = scannedfolder.CScannedFolder([src], work,
                                              stdlib_dir=sysconfig.get_paths()["stdlib"])
        try:
            yield folder, src
        finally:
            folder.Destroy()
            shutil.rmtree(work, ignore_errors=True)

    return scanned()


def IsOperatorExpression(expr):
    """Whether the expression text is an operator expression: the engine resolves one
    by its parse node, as it does the expression a name is assigned (as text, "a | b"
    reads as a union of the two and "a in [b]" splits at its bracket)."""
    node = ast.parse(expr, mode="eval").body
    return isinstance(node, (ast.BinOp, ast.UnaryOp, ast.Compare, ast.BoolOp))


def ValueOracle(folder, loc, namespace, exprs, bound, reduce=False):
    """{expr: {route: (class, found)}} for each expression: the records inferred for it
    at module level of `loc`, by its text ("text") or, for an operator expression, by
    its parse node ("node"), and for the name that `bound` maps it to ("bound": its
    assignment in that module; absent for a bare name), each classified against
    eval(expr, namespace) and described sorted; ("error", [the exception]) for an
    inference that raised.  With `reduce`, the records are the engine's reduced set,
    and each route has a third item: the records of a kind a reduced set should not
    hold (the location cache's shared string records excepted)."""
    from pysource import deduceengine
    e = folder.fEngine
    memo = folder.fMgr.fLocCache
    scope = symrec.Scope(loc, "")

    def by_text(text, ctx):
        return e.ResolveToResult(symrec.FullyScopedName(loc, "", text), ctx)

    def by_node(text, ctx):
        # As within a resolution: the call steps read the place of the whole expression.
        ctx.SetWholeExpr(symrec.FullyScopedName(loc, "", text), False)
        return e._ResolveNode(deduceengine.ParseTextToNode(text), scope, ctx)

    out = {}
    for expr in exprs:
        value = eval(expr, namespace)  # noqa: S307 - the fixture's own expressions
        row = out[expr] = {}
        first = ("node", by_node) if IsOperatorExpression(expr) else ("text", by_text)
        for route, how, text in (first + (expr,), ("bound", by_text, bound.get(expr))):
            if text is None:
                continue
            ctx = e.NewContext(end_time=kNoDeadline)
            try:
                result = how(text, ctx)
                records = list(e.ReduceResolved(result.resolved, ctx=ctx) if reduce
                               else result.resolved)
            except Exception as exc:  # noqa: BLE001 - an error out of an inference is shown
                row[route] = ("error", [repr(exc)]) + (([],) if reduce else ())
                continue
            finally:
                ctx.Done()
            row[route] = (ClassifyValue(value, records),
                          sorted({DescribeRecord(r) for r in records}))
            if reduce:
                row[route] += (sorted(repr(r) for r in records if not _Canonical(r, memo)),)
    return out
