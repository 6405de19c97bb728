"""Oracles of the special cases over the scanned standard library against the imported
modules.  Enumerations: for each top-level class whose runtime class is an enum (found
with ast in the modules below), every name of its __members__ read on the class is
exactly one Literal instance at the typing module, and none of its methods is.
Named tuples: for each top-level namedtuple(...) call with literal arguments, the
fields the support reads from the call's argument text in its module, and for each
class derived from NamedTuple the fields it reads from the class, equal the imported
class's _fields.  Every difference is listed with its cause."""
import ast
import enum
import functools
import importlib
import os

import pytest

import stdlibfiles

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

ENUM_MODULES = ["annotationlib.py", "asyncio/constants.py", "asyncio/locks.py", "calendar.py",
                "enum.py", "inspect.py", "py_compile.py", "ssl.py", "symtable.py",
                "http/__init__.py", "re/__init__.py"]

# Intended differences of the enumerations, by cause.
ENUM_INTENDED = {
    "made an enum by a decorator on a plain class, which the details store does not see as "
    "derived from an enum base": [("ssl", "_TLSContentType"), ("ssl", "_TLSAlertType"),
                                  ("ssl", "_TLSMessageType")],
}

# Names assigned in an enum class body that the runtime makes no member (descriptors,
# method aliases, enum settings): the engine, which reads assignments, gives their
# Literal type.  Intended.
ASSIGNED_NON_MEMBERS = {
    ("enum", "Flag", "_numeric_repr_"), ("enum", "Flag", "_iter_member_"),
    ("enum", "Flag", "__rand__"), ("enum", "Flag", "__ror__"), ("enum", "Flag", "__rxor__"),
    ("re", "RegexFlag", "__str__"), ("re", "RegexFlag", "_numeric_repr_"),
}

# Intended differences of the named tuples, by cause (none at present; a call with
# rename=True, or field lists the value finder cannot evaluate, would belong here).
NT_INTENDED = {}


def module_name(rel):
    return rel[:-3].replace("/__init__", "").replace("/", ".")


def literal_members(folder, records):
    memo = folder.fMgr.fLocCache
    return [r for r in records if chr(r.kind) == "i" and memo.IsTypingLoc(r.loc)
            and r.GetClassScope().name.startswith("Literal")]


@functools.cache
def enum_rows():
    """(members without exactly one Literal, methods with one, assigned non-members with
    one), each a set of (module, class, name) or (module, class)."""
    import scannedfolder
    folder = scannedfolder.StandardLibrary()
    root = folder.fStdlibDir
    folder.Scan([f"{root}/{rel}" for rel in ENUM_MODULES])
    wrong_classes, methods, assigned = set(), set(), set()
    for rel in ENUM_MODULES:
        modname = module_name(rel)
        mod = importlib.import_module(modname)
        with open(f"{root}/{rel}", encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in tree.body:
            cls = getattr(mod, node.name, None) if isinstance(node, ast.ClassDef) else None
            if not (isinstance(cls, type) and issubclass(cls, enum.Enum)):
                continue
            for member in cls.__members__:
                got = folder.Resolve(rel, "", f"{node.name}.{member}")
                if len(literal_members(folder, got)) != 1:
                    wrong_classes.add((modname, node.name))
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and literal_members(
                        folder, folder.Resolve(rel, "", f"{node.name}.{item.name}")):
                    methods.add((modname, node.name, item.name))
                targets = item.targets if isinstance(item, ast.Assign) else []
                for t in targets:
                    if (isinstance(t, ast.Name) and t.id not in cls.__members__
                            and literal_members(folder, folder.Resolve(
                                rel, "", f"{node.name}.{t.id}"))):
                        assigned.add((modname, node.name, t.id))
    return wrong_classes, methods, assigned


def test_enum_members_are_literals(standard_library):
    wrong, _, _ = enum_rows()
    assert wrong == {k for keys in ENUM_INTENDED.values() for k in keys}


def test_enum_methods_are_no_members(standard_library):
    _, methods, _ = enum_rows()
    assert methods == set()


def test_enum_assigned_non_members(standard_library):
    _, _, assigned = enum_rows()
    assert assigned == ASSIGNED_NON_MEMBERS


def _is_literal(node):
    return isinstance(node, ast.Constant) or (
        isinstance(node, (ast.List, ast.Tuple))
        and all(isinstance(e, ast.Constant) for e in node.elts))


def named_tuple_cases(root):
    """(rel, name, "call" and the argument text, or "class" and None) of the top-level
    namedtuple calls with literal arguments and NamedTuple subclasses."""
    cases = []
    for path, _, tree in stdlibfiles.library_sources(root):
        rel = os.path.relpath(path, root)
        for node in tree.body:
            call = node.value if isinstance(node, ast.Assign) else None
            if (isinstance(call, ast.Call) and len(node.targets) == 1
                    and isinstance(node.targets[0], ast.Name)
                    and ast.unparse(call.func).endswith("namedtuple")
                    and len(call.args) >= 2 and all(map(_is_literal, call.args[:2]))):
                args = ", ".join(ast.unparse(a) for a in call.args[:2])
                cases.append((rel, node.targets[0].id, "call", f"({args})"))
            if isinstance(node, ast.ClassDef) and any(
                    ast.unparse(b).endswith("NamedTuple") for b in node.bases):
                cases.append((rel, node.name, "class", None))
    return cases


@functools.cache
def named_tuple_rows():
    """{(module, name): (the fields read, the runtime's)} of the differences, and the
    number of cases compared."""
    import scannedfolder
    from pysource import symrec
    folder = scannedfolder.StandardLibrary()
    root = folder.fStdlibDir
    cases = named_tuple_cases(root)
    folder.Scan(sorted({f"{root}/{rel}" for rel, _, _, _ in cases}))
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[1]
    diffs = {}
    for rel, name, how, args in cases:
        modname = module_name(rel)
        runtime = list(getattr(importlib.import_module(modname), name)._fields)
        ctx = folder.fEngine.NewContext()
        ctx.fWholeExpr = symrec.FullyScopedName(folder.Loc(rel), "", name, False)
        if how == "call":
            defn = support._GetDefnFromCollectionsFunctionCall(args, ctx)
            read = [defn.field_name_list] if defn is not None else []
        else:
            read = []
            for record in folder.Resolve(rel, "", name):
                defn = support._GetDefnFromSubclass(record, ctx)
                if defn is not None:
                    read.append(defn.field_name_list)
        ctx.Done()
        if read != [runtime]:
            diffs[(modname, name)] = (read, runtime)
    return diffs, len(cases)


def test_named_tuple_fields(standard_library):
    diffs, count = named_tuple_rows()
    print(f"{count} named tuples compared, {len(diffs)} differences")
    assert count > 20
    assert set(diffs) == {k for keys in NT_INTENDED.values() for k in keys}, diffs
