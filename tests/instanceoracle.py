"""The interpreter's side of the instance oracle and benchmark (no test framework is
imported here): the attributes each method of a class assigns to its first argument
(from `ast`), and, for the classes of a module that imports, which names of a class
body are properties at run time (`inspect.getattr_static`)."""
import ast
import collections
import functools
import inspect
import types

import stdlibfiles
from pysource import deduceengine, symrec


class CBuiltinByLookupEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with a builtin-name test a lookup answers (the engine's own is not
    built yet): a name is builtin when every definition found is at the builtins
    location."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.builtins_loc = mgr.fLocCache.GetBuiltinLoc()

    def IsNameBuiltin(self, term, ctx):
        found = self.LookupName(term, ctx=ctx)
        return bool(found) and all(f is not None and f.loc == self.builtins_loc
                                   for f, _, _ in found)


def _Targets(node):
    if isinstance(node, (ast.Assign,)):
        return node.targets
    if isinstance(node, (ast.AnnAssign, ast.AugAssign)) and node.value is not None:
        return [node.target]
    return []


def _Flatten(target):
    if isinstance(target, (ast.Tuple, ast.List)):
        for t in target.elts:
            yield from _Flatten(t)
    elif isinstance(target, ast.Starred):
        yield from _Flatten(target.value)
    else:
        yield target


def TopClasses(tree):
    """The classes of the module's top level whose name is bound once there, with the
    scope name the scanner gives them (the first binding: index 0)."""
    counts = collections.Counter()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            counts[node.name] += 1
    return [(node, node.name + "|0|") for node in tree.body
            if isinstance(node, ast.ClassDef) and counts[node.name] == 1]


def SelfAttributes(src):
    """(class scope name, attribute) of every attribute a method of a top-level class
    assigns to its first argument, in source order, each pair once."""
    out = {}
    for cls, scope_name in TopClasses(ast.parse(src)):
        for method in cls.body:
            if not isinstance(method, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            args = method.args.posonlyargs + method.args.args
            if not args or any(isinstance(d, ast.Name) and d.id in ("staticmethod",
                                                                     "classmethod")
                               for d in method.decorator_list):
                continue
            first = args[0].arg
            for node in stdlibfiles.body_nodes(method.body):
                for target in _Targets(node):
                    for t in _Flatten(target):
                        if (isinstance(t, ast.Attribute) and isinstance(t.value, ast.Name)
                                and t.value.id == first):
                            out[(scope_name, t.attr)] = None
    return list(out)


def FoundAt(found, locs):
    """Whether a lookup result names a definition at one of `locs`."""
    return any(f is not None and f.loc in locs for f, _, _ in found)


def InstanceLookups(engine, loc, pairs, ctx_of, locs):
    """The pairs whose attribute LookupName does not find in the class's instance
    scope at `loc`, at one of the class's locations `locs` (its file, or the primary
    location that stands for it)."""
    missing = []
    for scope_name, attr in pairs:
        inst = symrec.GetInstanceNameForClass(scope_name)
        found = engine.LookupName(symrec.FullyScopedName(loc, inst, attr), ctx=ctx_of())
        if not FoundAt(found, locs):
            missing.append((scope_name, attr))
    return missing


# Property-like objects the known property classes count that are no `property`
# at run time.
_PROPERTY_LIKE = (functools.cached_property, types.DynamicClassAttribute)


def RuntimeProperties(module, class_name):
    """{name: is a property} for each name of the class body, or None when the class
    is not there at run time; names whose value is property-like but no property, or
    that only a base class or a call makes a property, map to None (not compared)."""
    cls = getattr(module, class_name, None)
    if not isinstance(cls, type):
        return None
    out = {}
    for name, value in vars(cls).items():
        if isinstance(value, _PROPERTY_LIKE) or (isinstance(value, property)
                                                  and type(value) is not property):
            out[name] = None
        else:
            out[name] = isinstance(inspect.getattr_static(cls, name), property)
    return out
