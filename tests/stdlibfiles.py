"""The standard library of the interpreter running the tests, as source texts."""
import ast
import collections
import functools
import os
import pathlib
import sys

ROOT = pathlib.Path(sys.prefix) / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}"


def parsable_sources():
    """(path, text) of every module outside site-packages that the interpreter's own
    parser accepts, in path order."""
    return iter(_parsable_sources())


@functools.cache
def _parsable_sources():
    # Read and parsed once a process: the sharded tests each walk the whole library.
    found = []
    for path in sorted(ROOT.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            src = path.read_text(encoding="utf-8")
            ast.parse(src)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        found.append((path, src))
    return tuple(found)


# Folders the library oracles leave out: tests, third-party packages, GUI and tool code.
SKIPPED_DIRS = {"test", "site-packages", "idlelib", "__pycache__", "tkinter", "turtledemo",
                "lib2to3", "_pyrepl", "ensurepip", "venv"}


def library_sources(top):
    """(path, text, tree) of each `.py` file below `top` outside SKIPPED_DIRS that the
    interpreter's parser accepts, in walk order."""
    for root, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            path = os.path.join(root, f)
            try:
                with open(path, encoding="utf-8") as fh:
                    text = fh.read()
                tree = ast.parse(text)
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            yield path, text, tree


def scope_nodes(scope):
    """The nodes of the body of `scope` (a module or class node) that lie outside every
    function, class and lambda nested in it."""
    return body_nodes(scope.body)  # a class's bases and decorators belong to its parent


def named_scopes(tree):
    """(scope name, node, nearest enclosing class name or None) of every def and class
    of the module `tree`: each definition named by its containing scope's name, its own
    and its index among the definitions of that name in that scope, as the scans name
    them."""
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


def body_nodes(body):
    """The nodes below the statements `body`, nested functions, classes and lambdas
    left out."""
    stack = list(body)
    while stack:
        node = stack.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            continue
        yield node
        stack.extend(ast.iter_child_nodes(node))


def unrecorded_bindings(scope):
    """Names the interpreter's table counts as bound in the module or class `scope`
    that the walkers do not record as its definitions: comprehension targets (the
    interpreter inlines those comprehensions into the scope's table; the walkers bind
    them within their expression only), the targets of del and of augmented
    assignments, and names annotated without a value."""
    names = set()
    for node in scope_nodes(scope):
        if isinstance(node, ast.comprehension):
            names.update(n.id for n in ast.walk(node.target) if isinstance(n, ast.Name))
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Del):
            names.add(node.id)
        elif isinstance(node, ast.AugAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif (isinstance(node, ast.AnnAssign) and node.value is None
              and isinstance(node.target, ast.Name)):
            names.add(node.target.id)
    return names


def imported_modules(tree, name, is_package):
    """The dotted names module `name` (a package's `__init__` when `is_package`) may
    import, relative imports resolved: each imported module, and each name taken from
    one joined to it (it may be a submodule)."""
    package = name if is_package else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(max(node.level - 1, 0)):
                base = base.rpartition(".")[0]
            target = node.module or ""
            if node.level:
                target = ".".join(p for p in (base, target) if p)
            found.add(target)
            found.update(target + "." + alias.name for alias in node.names)
    return found
