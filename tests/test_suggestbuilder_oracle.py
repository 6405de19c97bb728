"""Oracle of the completion builder over every parsable standard-library file outside
the folders the library oracles skip, against symtable and ast: a module record's build
offers every name bound at the module level, with "function", "class" or "module" for a
name bound once by an undecorated def, class or plain import of an available module; a
top-level class offers its body's names, those of its bases in the same module with
"inherited", and its instance the attributes its methods set on `self` with
"instance-attribute"; keyword mode on a module-level def or a method bound once and
undecorated offers exactly its keyword-capable parameters, a bound method without its
first.  A module with a stub is compared at its module level only: the engine completes
its classes, instances and definitions from the stub.  Every difference has a cause in
INTENDED."""
import ast
import functools
import importlib.util
import os
import symtable
import sys

import pytest

import scannedfolder
import stdlibfiles

from pysource import suggestbuilder, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

# The files are split among workers; a worker's shards share its folder of the library.
kShards = 4


@functools.cache
def library_modules():
    """The paths, relative to the library's folder, of its parsable files (walked once
    a worker: every shard takes its part of them)."""
    return [os.path.relpath(path, stdlibfiles.ROOT)
            for path, _, _ in stdlibfiles.library_sources(str(stdlibfiles.ROOT))]


def comprehension_only(tree, bound):
    """The names bound at the module level by comprehension targets alone: symtable
    reports them in the enclosing scope since comprehensions are inlined, but they
    bind no name of the module."""
    targets = {id(n) for node in stdlibfiles.scope_nodes(tree)
               if isinstance(node, ast.comprehension)
               for n in ast.walk(node.target) if isinstance(n, ast.Name)}
    return {name for name, nodes in bound.items() if all(id(n) in targets for n in nodes)}


def available(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ValueError:  # imported without a spec, as a test worker's __main__ is
        return True


def without_source(name):
    """Whether `name` is an available module with neither Python source nor a stub."""
    if not available(name) or name in sys.modules and sys.modules[name].__spec__ is None:
        return False
    return (not (importlib.util.find_spec(name).origin or "").endswith(".py")
            and not has_stub(name.replace(".", "/") + ".py"))


# Intended differences, by cause: whether a (module, what, name) row has it, given the
# module's tree and its module-level bindings.
INTENDED = {
    "a comprehension's variable binds no name of the module":
        lambda row, tree, bound: (row[1] == "module name missing"
                                  and row[2] in comprehension_only(tree, bound)),
    "an import of a module with no source and no stub resolves to nothing":
        lambda row, tree, bound: row[1] == "no module domain" and without_source(row[2]),
}


def bindings(tree):
    """Per name bound at the module level, the statements that bind it."""
    found = {}
    for node in stdlibfiles.scope_nodes(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                name = (alias.asname or alias.name).split(".")[0]
                found.setdefault(name, []).append(node)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            found.setdefault(node.id, []).append(node)
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            found.setdefault(node.name, []).append(node)
    return found


def expected_domain(nodes):
    if len(nodes) != 1:
        return None
    node = nodes[0]
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.decorator_list:
        return "function"
    if isinstance(node, ast.ClassDef) and not node.decorator_list:
        return "class"
    if (isinstance(node, ast.Import) and len(node.names) == 1 and not node.names[0].asname
            and "." not in node.names[0].name
            and available(node.names[0].name)):
        return "module"
    return None


def keyword_params(fn, bound):
    """The parameters a call may pass by keyword; a bound method's first is passed for it."""
    a = fn.args
    params = [p.arg for p in a.posonlyargs + a.args]
    if bound:
        params = params[1:]
    return set(params) - {p.arg for p in a.posonlyargs} | {p.arg for p in a.kwonlyargs}


def once(fn, body):
    """Whether `fn` is undecorated and the only def or class of its name in `body`."""
    return not fn.decorator_list and sum(
        isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and n.name == fn.name
        for n in body) == 1


def defined_here(folder, rel, dotted, loc):
    return [r for r in folder.DefinedRecords(rel, dotted) if r.loc == loc]


def keywords(folder, records):
    return build(folder, records, invocation_keyword_args_only=True)


def build(folder, records, **options):
    b = suggestbuilder.CSuggestBuilder(folder.fEngine, **options)
    try:
        b.Build(records, None)
        return b.GetCompletionsDict()
    finally:
        b.destroy()


def class_body_names(table):
    """The names a class body binds, class-private ones as written (symtable gives them
    mangled with the class's name)."""
    mangled = "_" + table.get_name().lstrip("_") + "__"
    return {"__" + n[len(mangled):] if n.startswith(mangled) else n
            for n in (s.get_name() for s in table.get_symbols()
                      if s.is_assigned() or s.is_imported() or s.is_namespace())}


def has_stub(rel):
    stubs = scannedfolder.kTypeshedStdlib
    base = rel[:-len("/__init__.py")] if rel.endswith("/__init__.py") else rel[:-3]
    return os.path.exists(f"{stubs}/{base}.pyi") or os.path.isdir(f"{stubs}/{base}")


def self_targets(cls):
    names = set()
    for item in cls.body:
        if not isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) or not item.args.args:
            continue
        me = item.args.args[0].arg
        for node in ast.walk(item):
            if (isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store)
                    and isinstance(node.value, ast.Name) and node.value.id == me):
                names.add(node.attr)
    return names


def differences(folder, modules):
    """The differences of `modules` that no intended cause explains."""
    root = folder.fStdlibDir
    folder.Scan([f"{root}/{rel}" for rel in modules])
    left = set()
    for rel in modules:
        path = f"{root}/{rel}"
        with open(path, encoding="utf-8") as f:
            src = f.read()
        tree = ast.parse(src)
        bound = bindings(tree)
        left.update(row for row in module_differences(folder, rel, path, src, tree, bound)
                    if not any(explains(row, tree, bound) for explains in INTENDED.values()))
    return left


def module_differences(folder, rel, path, src, tree, bound):
    """(rel, what, name) of each difference of one module."""
    found = set()
    table = symtable.symtable(src, path, "exec")
    loc = location.CreateFromPath(path)
    offered = build(folder, {symrec.CreateSingleResolvedForModule(loc)})
    for s in table.get_symbols():
        if s.is_assigned() or s.is_imported() or s.is_namespace():
            name = s.get_name()
            if name not in offered:
                found.add((rel, "module name missing", name))
                continue
            domain = expected_domain(bound.get(name, []))
            if domain and domain not in offered[name]:
                found.add((rel, f"no {domain} domain", name))
    if has_stub(rel):
        return found
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    children = {t.get_name(): t for t in table.get_children() if t.get_type() == "class"}
    for name, cls in classes.items():
        if len(bound.get(name, [])) != 1 or name not in children:
            continue
        own = class_body_names(children[name])
        got = build(folder, {symrec.CreateSingleResolvedForClass(loc, name + "|0|")})
        for n in own - set(got):
            found.add((rel, "class body name missing", f"{name}.{n}"))
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in children:
                for n in class_body_names(children[base.id]) - own:
                    if "inherited" not in got.get(n, ()):
                        found.add((rel, "base name not inherited", f"{name}.{n}"))
        got_inst = build(folder, {symrec.CreateSingleResolvedForInstance(loc, name + "|0|")})
        for n in self_targets(cls) - own:
            if "instance-attribute" not in got_inst.get(n, ()):
                found.add((rel, "instance attribute missing", f"{name}.{n}"))
        for item in cls.body:
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and once(
                    item, cls.body) and item.args.args:
                for r in defined_here(folder, rel, f"{name}.{item.name}", loc):
                    bound_r = r.ReplaceInfoBytes(b":m" + bytes(r.ibytes[2:]))
                    if set(keywords(folder, {bound_r})) != keyword_params(item, True):
                        found.add((rel, "keywords differ", f"{name}.{item.name}"))
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and once(node, tree.body):
            for r in defined_here(folder, rel, node.name, loc):
                if set(keywords(folder, {r})) != keyword_params(node, False):
                    found.add((rel, "keywords differ", node.name))
    return found


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """The standard library in a folder of this module's own, which the shards a worker
    runs share: the builds run inference that scans files on demand, which the
    process's shared library is kept from."""
    from pysource import manager
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(manager, "_gAnalysisMgr", manager._gAnalysisMgr)
        folder = scannedfolder.CScannedFolder([], str(tmp_path_factory.mktemp("suggest")),
                                              stdlib_dir=str(stdlibfiles.ROOT), scan=False)
        try:
            yield folder
        finally:
            folder.Destroy()


@pytest.mark.parametrize("shard", range(kShards))
def test_offered_names_and_domains(library, shard):
    modules = library_modules()
    assert len(modules) > 500
    assert sorted(differences(library, modules[shard::kShards])) == []


@pytest.mark.parametrize("src, names", [
    ("[n for n in x]\n", {"n"}),
    ("{k: v for k, v in x}\n", {"k", "v"}),
    ("[n for n in x]\nn = 1\n", set()),
    ("for n in x:\n    pass\n[n for n in x]\n", set()),
    ("[(y := n) for n in x]\n", {"n"}),
    ("def f():\n    return [n for n in x]\n", set()),
])
def test_names_only_comprehensions_bind(src, names):
    tree = ast.parse(src)
    assert comprehension_only(tree, bindings(tree)) == names
