"""Oracle of call inference over the standard-library set scanned into records, with
the typeshed stubs beside them: every def written once at module level or directly
in a top-level class whose return annotation evaluates (typing.get_type_hints of the
imported function) to a plain class, called with an argument for each required
parameter, infers an instance of that class.  A function is called by its name at
module level, a static or class method through its class there, any other method
through `self` inside the method itself.  An argument is a literal of its
parameter's class where the class is a builtin one with a literal, else None.

Left out, as the issue says: return annotations of None, Self, unions, type
variables and generic aliases (`list[str]`, which is no plain class).

Intended difference, counted and printed; any other fails: "base", the inferred
class is a base or protocol the annotated class derives from or registers with (a
stub's hint naming the protocol)."""
import collections
import inspect
import typing

import pytest

import resolveoracle
from pysource import symrec
from stdlibfiles import ROOT
from stdlibmethods import STDLIB_SET, imported_defs, module_name, source

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

# A literal of each builtin class, as a call's text writes it.
kLiterals = {int: "0", str: "''", float: "0.0", bytes: "b''", bool: "False", list: "[]",
             dict: "{}", tuple: "()", complex: "0j"}


def plain_return(func):
    """The class the function's return annotation evaluates to, or None when it is none
    (absent, None, Self, a union, a type variable, a generic alias)."""
    try:
        hint = typing.get_type_hints(func).get("return")
    except Exception:  # noqa: BLE001 - a hint that does not evaluate is no plain class
        return None
    return hint if isinstance(hint, type) and hint is not type(None) else None


def call_text(func, bound):
    """The argument text of a call of `func` with an argument for each required
    parameter (after the first when `bound`)."""
    hints = typing.get_type_hints(func)
    params = list(inspect.signature(func, follow_wrapped=False).parameters.values())
    args = []
    for p in params[1:] if bound else params:
        if p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        text = kLiterals.get(hints.get(p.name), "None")
        args.append(text if p.kind is not p.KEYWORD_ONLY else f"{p.name}={text}")
    return "(" + ", ".join(args) + ")"


def routes(owner, name, func, single):
    """(scope name, expression text) of the call."""
    if owner is None:
        return "", name + call_text(func, False)
    raw = inspect.getattr_static(owner, name)
    if isinstance(raw, (staticmethod, classmethod)):
        return "", f"{owner.__name__}.{name}" + call_text(func, isinstance(raw, classmethod))
    return single.GetDefinedScopeName(), f"self.{name}" + call_text(func, True)


def classify(expected, records, locs):
    """ClassifyInstance, the scanned copies of the modules `locs` counting as those
    modules."""
    fits = set()
    for r in records:
        fit = resolveoracle.InstanceFit(r, expected)
        fits.add("exact" if fit == "misplaced" and r.loc in locs else fit)
    return resolveoracle.Classified(fits, records)


def package_files(rel):
    """The module's text, with the package's other modules beside a package's
    `__init__`: a hint written through a relative import of a sibling (importlib.metadata
    names `_meta.PackageMetadata`) resolves in the scanned copy as in the library."""
    files = {rel: source(rel)}
    if rel.endswith("/__init__.py"):
        for path in sorted((ROOT / rel).parent.glob("*.py")):
            files.setdefault(str(path.relative_to(ROOT)), path.read_text(encoding="utf-8"))
    return files


@pytest.mark.parametrize("rel", STDLIB_SET)
def test_calls_infer_their_return_class(scanned, rel):
    files = package_files(rel)
    folder = scanned(files)
    engine = folder.fEngine
    loc = folder.Loc(rel)
    locs = {folder.Loc(f) for f in files}
    counts, wrong, listed = collections.Counter(), [], {}
    for owner, name, _, func, single in imported_defs(rel, folder):
        expected = plain_return(func)
        if expected is None:
            continue
        scope_name, text = routes(owner, name, func, single)
        ctx = engine.NewContext(end_time=resolveoracle.kNoDeadline)
        try:
            result = engine.ResolveToResult(symrec.FullyScopedName(loc, scope_name, text), ctx)
        finally:
            ctx.Done()
        records = list(result.resolved or ())
        how = classify(expected, records, locs)
        where = f"{scope_name or module_name(rel)}: {text} -> {expected.__name__}"
        counts[how] += 1
        if how != "agree":
            listed.setdefault(how, []).append(where)
        if how not in ("agree", "base"):
            wrong.append((where, how, sorted(resolveoracle.DescribeRecord(r) for r in records)))
    print(f"{rel}: {dict(counts)}; differences {listed}")
    assert wrong == []
