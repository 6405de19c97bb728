"""The details store over a generated project (2,000 classes in 100 modules, bases
within and across modules, hinted methods), from the records scanned for it: the
details of every class (bases and complete base list) and of each of its methods
(hinted positional indexes), with a new store and the engine's caches cleared
first, against importing the modules in a fresh state and walking each class's
`__mro__` plus `inspect.signature` of its methods.  The files are scanned first,
untimed.  The store asks its typing questions of the engine's own typing support, as
in the editor; beside it, the same pass with the tests' typing double (a Python
object) and with that double's answers replayed from a table.  Reports the time per class, the
ratios, and the memory the filled store's caches hold (tracemalloc, per class).

A second input, reported apart: the standard-library set of the oracles (pure-Python
modules with their typeshed stubs beside them), every class written once at module
level with the methods written once in it, by the same measure against the same
peer (each module executed afresh under a name of its own, its imports already
loaded).  With --instructions, callgrind's instruction counts of one pass of each
side instead."""
import gc
import importlib
import inspect
import os
import pathlib
import random
import sys
import tempfile
import tracemalloc

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, child_instructions, report_instructions  # noqa: E402

import _deduceiter_probe as probe  # noqa: E402
from deducectx_support import c_double  # noqa: E402
import detailsproject  # noqa: E402
from pysource import deduceddetails as dd  # noqa: E402
from pysource import symrec  # noqa: E402

kModules, kClassesPerModule = 100, 20

# An hour for each inference in place of the editor's half second, as in the tests: a
# full collection of this process's heap can outlast half a second (under callgrind
# by far), and a class whose inference it falls into would run out of time and be
# given without its bases, its subclasses with them, so the passes would not do the
# same work nor give the same answers.
c_double("kMaxInferenceTime").value = 3600.0


def generate(seed=66):
    rnd = random.Random(seed)
    files = {"gen/__init__.py": ""}
    classes = []
    built = {}
    for m in range(kModules):
        lines, imports = [], set()
        for c in range(kClassesPerModule):
            name = f"K{m}_{c}"
            pool = [k for k in classes[-60:]]
            bases = rnd.sample(pool, min(len(pool), rnd.choice([0, 1, 1, 2]))) if pool else []
            while True:
                # the bases the interpreter accepts in this order (C3), dropped from the end
                try:
                    built[name] = type(name, tuple(built[b] for _, b in bases) or (object,), {})
                    break
                except TypeError:
                    bases.pop()
            for bm, bname in bases:
                if bm != m:
                    imports.add((bm, bname))
            text = ", ".join(b for _, b in bases)
            lines.append(f"\n\nclass {name}({text}):\n"
                         f"    def get(self, key: str, default: int = 0) -> int:\n"
                         f"        return default\n\n"
                         f"    def put(self, key: str, value: float, *rest) -> None:\n"
                         f"        pass\n")
            classes.append((m, name))
        head = "".join(f"from gen.m{bm} import {b}\n" for bm, b in sorted(imports))
        files[f"gen/m{m}.py"] = head + "".join(lines)
    return files, classes


files, classes = generate()
work = tempfile.mkdtemp()
project = detailsproject.Project(work, files)
engine = project.fEngine
scopes = [(project.Scope(f"gen/m{m}.py", name),
           [project.Scope(f"gen/m{m}.py", f"{name}.{meth}") for meth in ("get", "put")])
          for m, name in classes]
made = []


class Replayed(detailsproject.Typing):
    """The test double's answers kept from a first pass: the timed passes then pay a
    table lookup for each typing question, so the store's own cost shows."""

    def __init__(self, engine, loc_cache):
        self.memo = {}

    def _Kept(self, name, key, compute):
        found = self.memo.get((name, key))
        if found is None:
            found = self.memo[(name, key)] = compute()
        return found

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class=False):
        return list(self._Kept("defs", (scope, kind, bool(abort_on_class)), lambda: super(
            Replayed, self)._FindAllClsOrDefSingles(scope, kind, ctx, abort_on_class)))

    def IsTypeVar(self, arg, ctx):
        return self._Kept("typevar", arg, lambda: super(Replayed, self).IsTypeVar(arg, ctx))

    def IsSpecialForm(self, arg):
        return self._Kept("form", arg, lambda: super(Replayed, self).IsSpecialForm(arg))

    def IsTypingGenericName(self, single):
        return self._Kept("generic", single,
                          lambda: super(Replayed, self).IsTypingGenericName(single))


replayed = Replayed(engine, project.fLocCache)
replayed.engine, replayed.locs, replayed.urls, replayed.on_subscripts = (
    engine, project.fLocCache, {}, None)
typing = engine._fTypingSupportImpl     # the engine's own, as the editor's store has


def new_store():
    # One store at a time, as in the editor: the earlier passes' stores and their
    # details would otherwise pile up on the heap that every full collection walks.
    while made:
        made.pop().destroy()
    store = dd._CDetailsStoreImpl(engine, typing)
    probe.set_engine_member(engine, "_fDetailsStore", store)
    made.append(store)
    return store


def ours(clear=True):
    if clear:
        engine.ClearAllCaches()
    store = new_store()
    out = []
    for cls_scope, method_scopes in scopes:
        ctx = engine.NewContext()
        try:
            cls = store.GetDetails(cls_scope, ctx)
            hinted = [list(store.GetDetails(s, ctx).GetHintedArgIndexes())
                      for s in method_scopes]
        finally:
            ctx.Done()
        out.append((len(cls.fImmediateBaseList), len(cls.fAllBaseDetailsList), hinted))
    return out


src_root = os.path.join(work, "src")
sys.path.insert(0, src_root)
sys.dont_write_bytecode = True


def peer():
    for name in [n for n in sys.modules if n == "gen" or n.startswith("gen.")]:
        del sys.modules[name]
    importlib.invalidate_caches()
    out = []
    for m, name in classes:
        cls = getattr(importlib.import_module(f"gen.m{m}"), name)
        hinted = []
        for meth in ("get", "put"):
            sig = inspect.signature(getattr(cls, meth))
            hinted.append([i for i, prm in enumerate(sig.parameters.values())
                           if prm.annotation is not prm.empty
                           and prm.kind in (prm.POSITIONAL_ONLY, prm.POSITIONAL_OR_KEYWORD)])
        out.append((len(cls.__bases__), len(cls.__mro__) - 1, hinted))
    return out




def stdlib_set():
    """The standard-library input: (folder, [(class scope, [method scopes])], [(module
    path, its name for a fresh run, class names, {class: method names})])."""
    import importlib.util

    import stdlibmethods
    folder = stdlibmethods.scanned_set(tempfile.mkdtemp(), stdlibmethods.STDLIB_SET)
    found, modules = [], []
    for rel in stdlibmethods.STDLIB_SET:
        text = stdlibmethods.source(rel)
        name = stdlibmethods.module_name(rel)
        module = importlib.import_module(name)
        loc = folder.Loc(rel)
        per_class = {}
        for cls, node in stdlibmethods.classes(text):
            if not isinstance(vars(module).get(cls), type):
                continue
            singles = [r for r in folder.Resolve(rel, "", cls) if r.IsClass() and r.loc == loc]
            if len(singles) != 1:
                continue
            names = [m for c, m, _ in stdlibmethods.methods(text) if c == cls
                     and inspect.isfunction(vars(vars(module)[cls]).get(m))]
            found.append((singles[0].GetDefinedScope(),
                          [symrec.NormalizedScope(loc, symrec.EnsureScopeNameIndicies(
                              f"{cls}.{m}")) for m in names]))
            per_class[cls] = names
        # A fresh module of its own name within its package, so relative imports work.
        package, _, leaf = name.rpartition(".") if not rel.endswith("__init__.py") else (
            name, "", "__init__")
        fresh = f"{package}._zk_fresh_{leaf}" if package else f"_zk_fresh_{leaf}"
        modules.append((str(stdlibmethods.ROOT / rel), fresh, per_class))
    return folder, found, modules


def stdlib_ours(folder, found, clear=True):
    e = folder.fEngine
    if clear:
        e.ClearAllCaches()
    store = dd._CDetailsStoreImpl(e, e._fTypingSupportImpl)
    probe.set_engine_member(e, "_fDetailsStore", store)
    out = []
    try:
        for cls_scope, method_scopes in found:
            ctx = e.NewContext()
            try:
                cls = store.GetDetails(cls_scope, ctx)
                hinted = [list(store.GetDetails(s, ctx).GetHintedArgIndexes() or ())
                          for s in method_scopes]
            finally:
                ctx.Done()
            out.append((len(cls.fAllBaseDetailsList), hinted))
    finally:
        store.destroy()
    return out


def stdlib_peer(modules):
    import importlib.util
    out = []
    for path, fresh, per_class in modules:
        spec = importlib.util.spec_from_file_location(fresh, path, submodule_search_locations=None)
        module = sys.modules[fresh] = importlib.util.module_from_spec(spec)  # as imports do
        spec.loader.exec_module(module)
        for cls_name, names in per_class.items():
            cls = getattr(module, cls_name)
            hinted = []
            for meth in names:
                sig = inspect.signature(vars(cls)[meth])
                hinted.append([i for i, prm in enumerate(sig.parameters.values())
                               if prm.annotation is not prm.empty
                               and prm.kind in (prm.POSITIONAL_ONLY, prm.POSITIONAL_OR_KEYWORD)])
            out.append((len(cls.__mro__) - 1, hinted))
    return out


if sys.argv[1:2] == ["--child"]:
    if sys.argv[2].startswith("stdlib"):
        project.Destroy()
        lib = stdlib_set()
        stdlib_ours(*lib[:2])     # scans what the details reach (the stubs)
        for _ in range(int(sys.argv[3])):
            if sys.argv[2] == "stdlib-ours":
                stdlib_ours(*lib[:2])
            else:
                stdlib_peer(lib[2])
        lib[0].Destroy()
        raise SystemExit(0)
    for _ in range(int(sys.argv[3])):
        {"ours": ours, "peer": peer}[sys.argv[2]]()
    project.Destroy()
    raise SystemExit(0)
if sys.argv[1:2] == ["--instructions"]:
    counts = child_instructions(__file__, ("ours", "peer", "stdlib-ours", "stdlib-peer"))
    report_instructions("deduceddetails: class+methods cold x%d" % len(classes), counts["ours"],
                        counts["peer"], "import+__mro__+signature", "class", len(classes))
    project.Destroy()
    lib = stdlib_set()
    report_instructions("deduceddetails: stdlib set cold x%d" % len(lib[1]),
                        counts["stdlib-ours"], counts["stdlib-peer"],
                        "import+__mro__+signature", "class", len(lib[1]))
    lib[0].Destroy()
    raise SystemExit(0)

t_ours, answers = best_of(ours, 3)
t_peer, expected = best_of(peer, 3)
own_typing = typing
typing = project.fTyping
t_double, double_answers = best_of(ours, 3)
typing = replayed
ours()
t_replayed, replayed_answers = best_of(ours, 3)
typing = own_typing
assert replayed_answers == double_answers == answers
agree = sum(a == b for a, b in zip(answers, expected))
n = len(classes)

# The memory of one pass's details: the engine's caches are warm from the timed runs,
# so what a new store's pass adds is its caches and the details they hold.
for s in made:
    s.destroy()
made.clear()
gc.collect()
tracemalloc.start()
before = tracemalloc.take_snapshot()
ours(clear=False)
gc.collect()
after = tracemalloc.take_snapshot()
tracemalloc.stop()
held = sum(stat.size_diff for stat in after.compare_to(before, "filename"))

print(f"{kModules} modules, {n} classes, {2 * n} methods; {agree} classes agree with the "
      f"interpreter (base counts, complete-list length, hinted indexes)")
print(f"{'deduceddetails: class+methods cold x%d' % n:40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'import+__mro__+signature':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_ours:6.2f}x  (per class)")
print(f"{'  with the tests typing double' :40} {t_double / n * 1e6:10.2f} us  vs "
      f"{'import+__mro__+signature':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_double:6.2f}x  (per class)")
print(f"{'  its answers replayed' :40} {t_replayed / n * 1e6:10.2f} us  vs "
      f"{'import+__mro__+signature':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_replayed:6.2f}x  (per class; the double's own time left out)")
print(f"details caches after one pass: {held / 1024:.0f} KiB, {held / n:.0f} bytes a class "
      f"(with its two methods)")
for s in made:
    s.destroy()
project.Destroy()

lib_folder, lib_found, lib_modules = stdlib_set()
stdlib_ours(lib_folder, lib_found)      # scans what the details reach (the stubs), untimed
t_lib, lib_answers = best_of(lambda: stdlib_ours(lib_folder, lib_found), 3)
t_lib_peer, lib_expected = best_of(lambda: stdlib_peer(lib_modules), 3)
n = len(lib_found)
lib_agree = sum(a == b for a, b in zip(lib_answers, lib_expected))
print(f"stdlib set: {len(lib_modules)} modules, {n} classes, "
      f"{sum(len(m) for _, m in lib_found)} methods; {lib_agree} classes agree with the "
      "interpreter (complete-list length, hinted indexes)")
print(f"{'deduceddetails: stdlib set cold x%d' % n:40} {t_lib / n * 1e6:10.2f} us  vs "
      f"{'import+__mro__+signature':28} {t_lib_peer / n * 1e6:10.2f} us  ratio "
      f"{t_lib_peer / t_lib:6.2f}x  (per class)")
lib_folder.Destroy()
