"""The secondary scans against the interpreter's symbol table, over a copy of a few
standard-library packages scanned both ways: every name `symtable` reports declared
global in a function has, in the module's record, the plain-equivalence entry with that
function's scope prefix and, when the function assigns it, an assignment entry with
that prefix; every name declared nonlocal has the entry with the declaring function's
prefix in the nearest enclosing function where `symtable` has it local.

Intended differences, counted apart: a name bound in the enclosing function only in
ways its record holds no assignment or argument entry for (a loop or `with` target, an
import, an exception name, a walrus in a comprehension), which the walk passes over;
and names declared in a function the grammars cannot read, which has no record.
Every attribute a method sets on its first parameter is among the instance facts of
its class."""
import shutil
import symtable

import pytest

import scannedfolder
import stdlibfiles
from instanceoracle import SelfAttributes
from scopenames import ast_names
from pysource import symrec
from zirkbase import location

kPackages = ("asyncio", "concurrent", "email", "http", "importlib", "json", "logging",
             "unittest", "urllib", "xml", "xmlrpc")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    top = tmp_path_factory.mktemp("secondary_oracle")
    src = top / "project"
    for name in kPackages:
        shutil.copytree(stdlibfiles.ROOT / name, src / name,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    (top / "work").mkdir()
    folder = scannedfolder.CScannedFolder([str(src)], str(top / "work"))
    paths = sorted(src.rglob("*.py"))
    for path in paths:
        assert folder.SecondaryScan(str(path.relative_to(src))), path
    yield folder, paths
    folder.Destroy()


def tables(table, names, parents=()):
    """(table, its scope name or None, enclosing tables innermost first) of every table
    below `table`; the name from `ast_names`' definitions by row (none for a lambda or
    a comprehension)."""
    for child in table.get_children():
        found = names.get(child.get_lineno() - 1)
        name = None
        if found and found[1].startswith(child.get_name() + "|"):
            name = f"{found[0]}.{found[1]}" if found[0] else found[1]
        yield child, name, parents
        yield from tables(child, names, (child,) + parents)


def parts(folder, loc, scope_name, name, primary_only=False):
    rec = folder.fCache.GetScopeRec(symrec.Scope(loc, scope_name),
                                    merge_secondary=not primary_only)
    if rec is None:
        return None
    value = rec.type_equivs.get(name)
    return [] if value is None else list(symrec.NonNestedSplit(value, b";"))


def binds(entries):
    return any(p.startswith((symrec.kSetPrefix, symrec.kArgPrefix)) for p in entries or ())


def test_declarations_agree_with_the_symbol_table(project):
    folder, paths = project
    checked = {"global": 0, "nonlocal": 0}
    intended = {"no assignment entry": 0, "no record": 0}
    faults = []
    for path in paths:
        text = path.read_text(encoding="utf-8")
        try:
            top = symtable.symtable(text, str(path), "exec")
        except SyntaxError:
            continue
        defs, _ = ast_names(text)
        loc = location.CreateFromPath(str(path))
        names = {}
        for table, scope_name, parents in tables(top, defs):
            names[table.get_id()] = scope_name
            if table.get_type() != symtable.SymbolTableType.FUNCTION:
                continue
            for sym in table.get_symbols():
                name = sym.get_name()
                if not (sym.is_declared_global() or sym.is_nonlocal()):
                    continue
                if scope_name is None or parts(folder, loc, scope_name, name, True) is None:
                    intended["no record"] += 1
                    continue
                equiv = symrec.kSpecificScopePrefix + scope_name.encode() + b" :!" + name.encode()
                if sym.is_declared_global():
                    checked["global"] += 1
                    module = parts(folder, loc, "", name) or []
                    if equiv not in module:
                        faults.append((path, scope_name, "global", name))
                    own = parts(folder, loc, scope_name, name, True)
                    assigned = [p for p in own if p.startswith((symrec.kSetPrefix,
                                                                symrec.kSetTypeHintPrefix))]
                    prefix = symrec.kSpecificScopePrefix + scope_name.encode() + b" "
                    if any(prefix + p not in module for p in assigned):
                        faults.append((path, scope_name, "global assignment", name))
                    continue
                checked["nonlocal"] += 1
                target = next(t for t in parents
                              if t.get_type() == symtable.SymbolTableType.FUNCTION
                              and t.lookup(name).is_local())
                target_name = names.get(target.get_id())
                if target_name is None or not binds(parts(folder, loc, target_name, name, True)):
                    intended["no assignment entry"] += 1
                    continue
                if equiv not in (parts(folder, loc, target_name, name) or []):
                    faults.append((path, scope_name, "nonlocal", name))
                # No other enclosing scope, a class body least of all, gets the fact.
                for other in parents:
                    other_name = names.get(other.get_id())
                    if (other is not target and other_name is not None
                            and equiv in (parts(folder, loc, other_name, name) or [])):
                        faults.append((path, scope_name, "nonlocal elsewhere", name))
    print("checked", checked, "intended differences", intended)
    assert faults == []
    assert checked["global"] > 0 and checked["nonlocal"] > 0



def test_self_attributes_reach_the_class_instance_facts(project):
    """Static and class methods, nested functions and classes defined more than once
    are passed over, as `SelfAttributes` does."""
    folder, paths = project
    checked, faults = 0, []
    for path in paths:
        text = path.read_text(encoding="utf-8")
        try:
            pairs = SelfAttributes(text)
        except SyntaxError:
            continue
        loc = location.CreateFromPath(str(path))
        facts = {}
        for scope_name, attr in pairs:
            if scope_name not in facts:
                inst = folder.fCache.GetScopeRec(symrec.Scope(loc, scope_name + ":"))
                facts[scope_name] = set() if inst is None else (
                    set(inst.inst_type_equivs or ()) | set(inst.type_equivs or ()))
            checked += 1
            if attr not in facts[scope_name]:
                faults.append((path.name, scope_name, attr))
    print("checked", checked)
    assert checked > 100
    assert faults == []
