"""Every Python-visible entry of the source-analysis modules, given None or a value of
the wrong type in its positions: an exception, never a crash.  The entries of a module
run in an interpreter of their own, each one in a child forked from it, so that a crash
names its entry and the others still run."""
import textwrap

import pytest

from conftest import PYTHON_TREE, run_fresh

MODULES = sorted("pysource." + p.name.split(".")[0] for p in (PYTHON_TREE / "pysource").glob("*.so"))
MODULES += sorted("parsetools." + p.name.split(".")[0]
                  for p in (PYTHON_TREE / "parsetools").glob("*.so"))

# Runs `attempt(entry)` for each (label, entry) of ENTRIES in a forked child with a time
# limit; prints the labels of the children that died, with their wait status.
FORKED = """
import json, os, signal

def crashes(entries, attempt):
    found = []
    for label, entry in entries:
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            try:
                attempt(entry)
            except BaseException:
                pass
            os._exit(0)
        status = os.waitpid(pid, 0)[1]
        if status != 0:
            found.append([label, status])
    return found
"""

# Each class (made from no arguments, or from the first argument tuple it takes) and
# each module function, called through the class and through the instance with every
# tuple of up to six arguments that holds only None and a foreign object, with each of
# them once in each position among the other.
SWEEP = FORKED + """
import importlib
mod = importlib.import_module(%r)

class Foreign(object):
    pass

WRONG = Foreign()
ARGS = [()]
for n in range(1, 7):
    ARGS += [(None,) * n, (WRONG,) * n]
    for i in range(n):
        ARGS += [(WRONG,) * i + (None,) + (WRONG,) * (n - i - 1),
                 (None,) * i + (WRONG,) + (None,) * (n - i - 1)]

# Objects of the classes that take real arguments, made as their callers make them.
from pysource import scoperec, stmtline, symrec, treeprobe
from zirkbase import location
LOC = location.CreateFromUrl("file:///sweep.py")
TOP = symrec.GlobalScope(LOC)
KEY = scoperec.CScopeRecKey(TOP, ":p", TOP)
LINE = stmtline.LogicalsForText("x = a\\n")[0]
ANALYZER = treeprobe.CPGenAnalyzerImpl((3, 14, 0))
MADE = {}
for source in %r:
    made = eval(source)
    MADE.setdefault(type(made), made)

def instance(cls):
    if cls in MADE:
        return MADE[cls]
    for args in ARGS[:14]:
        try:
            return cls(*args)
        except BaseException:
            pass
    return None

def own(obj):
    return getattr(obj, "__module__", None) == mod.__name__

def call_all(entry):
    cls, name = entry
    if cls is None:
        callables = [getattr(mod, name)]
    else:
        obj = instance(cls)
        callables = [getattr(cls, name, None)]
        if obj is not None:
            try:
                callables.append(getattr(obj, name))
            except BaseException:
                pass
    for f in callables:
        if callable(f):
            for args in ARGS:
                try:
                    f(*args)
                except BaseException:
                    pass

entries = []
for name in sorted(vars(mod)):
    obj = getattr(mod, name)
    if isinstance(obj, type) and own(obj):
        for attr in sorted(set(dir(obj)) - set(dir(object))) + ["__init__"]:
            entries.append((name + "." + attr, (obj, attr)))
    elif type(obj).__name__ == "builtin_function_or_method":
        entries.append((name, (None, name)))
print(json.dumps([len(entries) > 0, crashes(entries, call_all)]))
"""


# Per module, the objects to call the methods of where the class takes real arguments.
MADE_OBJECTS = {
    "pysource.scoperec": ["KEY", "scoperec.CScopeRec(KEY, b'', 2.0, False)",
                          "scoperec.CScopeDependantCache('sweep', 10)",
                          "scoperec._CCrossFileData(None, 4)"],
    "pysource.stmtline": ["LINE"],
    "pysource.symrec": ["TOP", "symrec.Scope(LOC, 'f')"],
    "pysource.treeprobe": ["ANALYZER", "ANALYZER.ParseToNode(LINE, False)"],
}


@pytest.mark.parametrize("module", MODULES)
def test_every_entry_refuses_none_and_foreign_arguments(module):
    done = run_fresh(SWEEP % (module, MADE_OBJECTS.get(module, [])), timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "[true, []]"


# The serializer's entries from a call that works, with each argument in turn replaced by
# None and by values of other types.
SERIALIZER_CALLS = FORKED + """
import types
from pysource import factcodec, manager, scoperec, symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///codec.py")
TOP = symrec.GlobalScope(LOC)
SCOPE = symrec.Scope(LOC, "f")
KEY = scoperec.CScopeRecKey(SCOPE, ":p", SCOPE)

class Cache(scoperec.CInfoCache):
    def __init__(self, serializer):
        super(Cache, self).__init__()
        self.fInfoSerializer = serializer

s = factcodec.CScopeRecSerializer()
manager._gAnalysisMgr = types.SimpleNamespace(fInfoCache=Cache(s))

def rec():
    r = scoperec.CScopeRec(KEY, b":d(a)", 2.0, False)
    r.type_equivs = {"C": b":cobject", "os": b":pos"}
    r.scopes_seen = {TOP, SCOPE}
    r.resolved_imports = frozenset({(LOC, "os", None)})
    return r

t = factcodec.CPerFileTokens()
blob = s.WriteScopeRec(rec(), t)
column = s.SerializeDepends(LOC, 7, frozenset([TOP]), {LOC: 1.0}, frozenset(), {LOC: 3}.get, {})
row = (LOC, "", ":p", LOC, SCOPE.name, (frozenset([TOP]), {LOC: 3.0}), b"c", b"i", b"d", -1,
       frozenset())
stored = types.SimpleNamespace(key=KEY, scopes_seen=frozenset(), dep_mtimes={LOC: 3.0},
                               class_ibytes=b"c", import_ibytes=b"i", serialized_data=b"d",
                               resolved_imports=None)
CALLS = [
    ("WriteInt", (5,)),
    ("WriteScopeRec", (rec(), t)),
    ("ReadScopeRec", (KEY, 2.0, False, blob, t)),
    ("EncodeTokenTable", (t,)),
    ("DecodeTokenTable", (s.EncodeTokenTable(t),)),
    ("_LocationTypesMatch", (LOC, LOC)),
    ("SerializeDepends", (LOC, 7, frozenset([TOP]), {LOC: 1.0}, frozenset(), {LOC: 3}.get, {})),
    ("DeserializeDepends", (LOC, 7, column, {3: LOC}.get, {})),
    ("_CreateDatabaseRecord", (KEY, frozenset(), frozenset(), b"c", b"i", b"d")),
    ("DatabaseRecordForInfo", (rec(), t)),
    ("SerializedRecordForInfo", (rec(), t)),
    ("DatabaseTupleForSerializedRecord", (stored,)),
    ("SerializedRecordForDatabaseTuple", (row, 4.5)),
    ("_ExtractClassesAndImports", (rec(),)),
]
for name, args in CALLS:
    getattr(s, name)(*args)

class Foreign(object):
    pass

entries = []
for name, args in CALLS:
    for i in range(len(args)):
        for bad in (None, Foreign(), 1.5, -1, b"\\xff\\xff", "text", (None, None), {}):
            entries.append(("%s[%d]=%r" % (name, i, bad),
                            (name, args[:i] + (bad,) + args[i + 1:])))
print(json.dumps(crashes(entries, lambda e: getattr(s, e[0])(*e[1]))))
"""


def test_serializer_entries_refuse_none_and_foreign_values_in_each_position():
    done = run_fresh(SERIALIZER_CALLS, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "[]"
