"""The annotated parameters and returns of standard-library modules, for the typing
oracle and benchmark: each hint as the runtime evaluates it (typing.get_type_hints of
the imported function) and as the engine resolves its text from the scanned facts, both
reduced to the names of the classes they stand for.  Unions and Optional are flattened;
None, Any and type variables (by name) count as members; a subscripted class counts as
its origin, a Literal as the classes of its values, type[X] as type."""
import annotationlib
import ast
import dataclasses
import importlib
import inspect
import types
import typing

import resolveoracle
from stdlibfiles import ROOT
from stdlibmethods import module_name, source
from pysource import symrec

# The modules of the oracle: annotated, pure Python, importing nothing that needs a
# device or a platform of their own.
MODULES = ["tomllib/_parser.py", "importlib/metadata/__init__.py", "importlib/metadata/_meta.py",
           "importlib/resources/abc.py", "_pyrepl/reader.py", "_pyrepl/commands.py",
           "_pyrepl/console.py", "_pyrepl/historical_reader.py", "_pyrepl/completing_reader.py",
           "asyncio/timeouts.py", "asyncio/graph.py", "wsgiref/types.py", "pathlib/types.py",
           "statistics.py", "_colorize.py"]


def present_modules():
    """(the modules of MODULES that import cleanly, {absent module: why})."""
    present, absent = [], {}
    for rel in MODULES:
        if not (ROOT / rel).is_file():
            absent[rel] = "no such file in this interpreter's library"
            continue
        try:
            importlib.import_module(module_name(rel))
        except Exception as e:  # noqa: BLE001 - any failure of the import leaves it out
            absent[rel] = f"import fails: {e!r}"
            continue
        present.append(rel)
    return present, absent


# -- the defs and their runtime functions.

def _annotated(node):
    args = node.args
    every = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg)
                                                                 if a is not None]
    return node.returns is not None or any(a.annotation is not None for a in every)


def annotated_defs(text):
    """(class name or None, def name, index among the defs of that name in its scope, def
    node) of the annotated defs at module level and directly in top-level classes; a
    class written more than once at module level is left out."""
    body = ast.parse(text).body
    class_names = [n.name for n in body if isinstance(n, ast.ClassDef)]
    scopes = [(None, body)] + [(n.name, n.body) for n in body
                               if isinstance(n, ast.ClassDef) and class_names.count(n.name) == 1]
    for owner, stmts in scopes:
        seen = {}
        for node in stmts:
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            index = seen[node.name] = seen.get(node.name, -1) + 1
            if _annotated(node):
                yield owner, node.name, index, node


def _first_line(node):
    return min([node.lineno] + [d.lineno for d in node.decorator_list])


def _candidates(raw):
    """The functions a class or module attribute holds: through static and class
    methods, properties (their accessors) and wrappers."""
    stack, found = [raw], []
    while stack:
        obj = stack.pop()
        if isinstance(obj, (staticmethod, classmethod)):
            stack.append(obj.__func__)
        elif isinstance(obj, property):
            stack.extend(f for f in (obj.fget, obj.fset, obj.fdel) if f is not None)
        elif inspect.isfunction(obj):
            found.append(obj)
            if hasattr(obj, "__wrapped__"):
                stack.append(obj.__wrapped__)
    return found


def runtime_candidates(module, owner, name):
    """The functions the module-level or class attribute `name` holds, then the overloads
    registered under its name (by module and qualified name, even when no
    implementation follows them)."""
    holder = vars(module) if owner is None else vars(vars(module).get(owner, object))
    named = types.SimpleNamespace(__module__=module.__name__,
                                  __qualname__=f"{owner}.{name}" if owner else name)
    return _candidates(holder.get(name)) + typing.get_overloads(named)


def runtime_function(module, owner, name, node):
    """The function object of the def `node` among the runtime candidates (its code
    starting at the def's first line), or None when the imported module keeps none."""
    path = inspect.getsourcefile(module)
    for func in runtime_candidates(module, owner, name):
        code = func.__code__
        if code.co_firstlineno == _first_line(node) and code.co_filename == path:
            return func
    return None


# -- the runtime's side.

def _hint_alone(func, key, value):
    """typing.get_type_hints of a function with the one annotation `key: value`, in the
    namespace and type parameters of `func`."""
    probe = types.FunctionType((lambda: None).__code__, func.__globals__)
    probe.__annotations__ = {key: value}
    probe.__type_params__ = getattr(func, "__type_params__", ())
    return typing.get_type_hints(probe)[key]


def runtime_hints(func):
    """{parameter name or "return": evaluated hint} of the hints of `func` the runtime
    evaluates: all of typing.get_type_hints when it succeeds, else each hint on its own
    (a hint naming what only a type checker imports is left out)."""
    try:
        return typing.get_type_hints(func)
    except Exception:  # noqa: BLE001 - some hint does not evaluate: each on its own
        pass
    raw = annotationlib.get_annotations(func, format=annotationlib.Format.FORWARDREF)
    found = {}
    for key, value in raw.items():
        try:
            found[key] = _hint_alone(func, key, value)
        except Exception:  # noqa: BLE001 - this hint does not evaluate
            continue
    return found


_NONE = "None"


def runtime_members(hint):
    """The member names of an evaluated hint."""
    if hint is None or hint is type(None):
        return frozenset([_NONE])
    if isinstance(hint, typing.TypeAliasType):
        return runtime_members(hint.__value__)
    origin = typing.get_origin(hint)
    if origin in (typing.Union, types.UnionType):
        return frozenset().union(*map(runtime_members, typing.get_args(hint)))
    if origin is typing.Literal:
        return frozenset(_NONE if v is None else type(v).__name__ for v in typing.get_args(hint))
    if isinstance(hint, (typing.TypeVar, typing.ParamSpec, typing.TypeVarTuple)):
        return frozenset([hint.__name__])
    if hint is typing.Any:
        return frozenset(["Any"])
    target = hint if origin is None else origin
    name = getattr(target, "__name__", None) or getattr(target, "_name", None) or repr(target)
    return frozenset([name])


# -- the engine's side.

def our_members(records):
    """The member names of the records the engine resolves a hint to."""
    return frozenset(map(_record_member, records))


def _record_member(r):
    kind = chr(r.kind)
    if kind == "i":
        leaf = symrec.LeafScopeName(r.GetClassNameOfInstance() or "")
        return resolveoracle.Unindexed(symrec.StripSubscriptsFromLeafScopeName(leaf))
    if kind == "c":
        return "type"
    return "?" + "/".join(map(str, resolveoracle.DescribeRecord(r)))


@dataclasses.dataclass
class CHint:
    """One annotated parameter or return: where it is, its text in the source (None when
    the def record has none), what the runtime makes of it, the def record, and what
    runtime_function finds the function by (class name or None, def name, def node);
    the engine's side once resolved."""
    fRel: str
    fQualname: str
    fParam: str
    fText: str
    fTheirs: frozenset
    fDefRecord: object
    fDef: tuple
    fOurs: frozenset = None

    @property
    def key(self):
        return (module_name(self.fRel), self.fQualname, self.fParam)


def _def_record(folder, rel, owner, name, index):
    """The def record of the source file for the `index`th def `name` of its scope."""
    loc = folder.Loc(rel)
    found = [r for r in folder.DefinedRecords(rel, f"{owner}.{name}" if owner else name, index)
             if r.loc == loc]
    return found[0] if len(found) == 1 else None


def collect(folder, rels):
    """(the CHints of the modules `rels` in the scanned `folder`, the runtime's side
    filled in; {(module, qualified name[, parameter]): why left out}).  The qualified
    name of the second and later defs of one name in a scope (overloads) ends in "#"
    and the def's index.  A hint the runtime evaluates that the def record lacks is
    kept with no text: the engine has nothing for it."""
    hints, left = [], {}
    for rel in rels:
        module = importlib.import_module(module_name(rel))
        for owner, name, index, node in annotated_defs(source(rel)):
            qualname = f"{owner}.{name}" if owner else name
            if index:
                qualname += f"#{index}"
            where = (module_name(rel), qualname)
            func = runtime_function(module, owner, name, node)
            record = _def_record(folder, rel, owner, name, index)
            if func is None or record is None:
                left[where] = ("the imported module keeps no such function" if func is None
                               else "no def record in the scanned file")
                continue
            evaluated = runtime_hints(func)
            texts = dict(hint_texts(folder, record))
            for param in list(texts) + [k for k in evaluated if k not in texts]:
                if param not in evaluated:
                    left[where + (param,)] = "the runtime does not evaluate it"
                else:
                    hints.append(CHint(rel, qualname, param, texts.get(param),
                                       runtime_members(evaluated[param]), record,
                                       (owner, name, node)))
    return hints, left


def hint_texts(folder, record):
    """(parameter name or "return", hint text) of a def record's hints."""
    info = folder.fEngine._fCallableSupport.GetUnpackedDefInfo(record)
    found = [(a.name, a.type_hint) for a in info.arg_info_list if a.type_hint is not None]
    if info.return_hint is not None:
        found.append(("return", info.return_hint))
    return found


def def_line_scope(record):
    return record.scope.ChildDefLineScope(symrec.LeafScopeName(record.GetDefinedScopeName()))


def resolve_hints(engine, hints, end_time=None):
    """What the engine makes of each hint of `hints`: its text read as a hint in the
    def-line scope of its def, as a call reads its parameters' hints, resolved and then
    with the typing constructs replaced (type aliases expanded, special forms read), as
    a call's result or a trailer's base takes it; each in a context of its own."""
    out = []
    for h in hints:
        if h.fText is None:
            out.append(frozenset())
            continue
        term = def_line_scope(h.fDefRecord).ExprIn(h.fText, True)
        ctx = engine.NewContext() if end_time is None else engine.NewContext(end_time=end_time)
        try:
            out.append(engine._EnsureTypingReplaced(term, engine.ResolveToResult(term, ctx), ctx))
        finally:
            ctx.Done()
    return out


def compare(folder, rels, end_time=None):
    """(the CHints of `rels` with both sides filled in, what collect leaves out)."""
    hints, left = collect(folder, rels)
    for h, records in zip(hints, resolve_hints(folder.fEngine, hints, end_time)):
        h.fOurs = our_members(records)
    return hints, left
