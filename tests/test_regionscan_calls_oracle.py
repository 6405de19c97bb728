"""The facts of calls and attributes against a running interpreter: a fixture program
runs under `sys.monitoring`, which records the argument types of every call of one of
its functions and, at exit, the attributes of its instances.  After the secondary scan
every argument given as a literal or a display has its type among the facts of the
callee's parameter, and every attribute set on an instance is among its class's
instance facts."""
import ast
import runpy
import sys

import pytest

import scannedfolder
from pysource import symrec
from zirkbase import location

PROGRAM = '''\
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def moved(self, dx, dy):
        return Point(self.x + dx, self.y + dy)

    def label(self, text):
        self.text = text
        return text


class Registry:
    def __init__(self):
        self.items = []

    def add(self, key, value):
        self.items.append((key, value))


def scale(value, factor):
    return value * factor


def describe(*parts):
    return " ".join(str(p) for p in parts)


def run():
    p = Point(1, 2.5)
    q = p.moved(-1, 0.5)
    q.label("far")
    r = Registry()
    r.add("a", [1, 2])
    r.add(b"b", {"k": 1})
    r.owner = p
    scale(3, 2)
    scale(1.5, True)
    scale((1, 2), 2)
    describe(1, "two", None)
    return p, q, r


RESULT = run()
'''

# The expressions whose type the call's argument has without running anything.
kLiteralNodes = (ast.Constant, ast.List, ast.Tuple, ast.Dict, ast.Set)


def literal_call_lines(tree):
    """The (line, callee's name) of each call whose positional arguments are all
    literals, displays or signed numbers."""
    found = set()
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args or node.keywords:
            continue
        name = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(
            node.func, "id", None)
        if all(isinstance(a, kLiteralNodes) or (isinstance(a, ast.UnaryOp)
                                                and isinstance(a.operand, ast.Constant))
               for a in node.args):
            found.add((node.lineno, name))
    return found


def monitored_run(path):
    """(calls, instances): each call of a function of `path` as (qualified name, line of
    the call, [(parameter, type name)]), and the program's instances at exit."""
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    mon.use_tool_id(tool, "calls oracle")
    calls = []

    def start(code, offset):
        if code.co_filename != path:
            return
        frame = sys._getframe(1)
        params = code.co_varnames[:code.co_argcount]
        calls.append((code.co_qualname, frame.f_back.f_lineno,
                      [(n, type(frame.f_locals[n]).__name__) for n in params]))
    mon.register_callback(tool, mon.events.PY_START, start)
    mon.set_events(tool, mon.events.PY_START)
    try:
        module = runpy.run_path(path)
    finally:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)
    return calls, [o for o in module["RESULT"]]


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    for folder in scannedfolder.ScannedTree(tmp_path_factory, "calls_oracle",
                                            {"prog.py": PROGRAM}):
        assert folder.SecondaryScan("prog.py")
        yield folder, folder.Loc("prog.py")


def test_literal_arguments_are_among_the_parameters_facts(program):
    folder, _ = program
    calls, _ = monitored_run(location.PathOf(folder.Loc("prog.py")))
    literal = literal_call_lines(ast.parse(PROGRAM))
    checked, missing = 0, []
    for qualname, line, params in calls:
        leaf = qualname.rsplit(".", 1)[-1]
        callee = qualname.rsplit(".", 1)[0] if leaf == "__init__" else qualname
        if (line, callee.rsplit(".", 1)[-1]) not in literal:
            continue
        for name, type_name in params:
            if name == "self":
                continue
            checked += 1
            if type_name not in folder.ClassNames("prog.py", qualname, name):
                missing.append((qualname, name, type_name))
    assert checked >= 10
    assert missing == []


def test_instance_attributes_are_among_the_class_facts(program):
    folder, loc = program
    _, instances = monitored_run(location.PathOf(loc))
    missing = []
    for obj in instances:
        cls = type(obj).__name__
        facts = set()
        for scope_name in (f"{cls}|0|:", f"{cls}|0|"):
            rec = folder.fCache.GetScopeRec(symrec.Scope(loc, scope_name))
            if rec is not None:
                facts |= set(rec.type_equivs or ()) | set(rec.inst_type_equivs or ())
        missing += [(cls, a) for a in vars(obj) if a not in facts]
    assert missing == []
