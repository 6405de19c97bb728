"""Oracle of the details store's bases: random class hierarchies (seeded), single and
multiple inheritance across the modules of a package, some classes repeated in stubs
beside their sources, scanned and also imported by a fresh interpreter.  Per class:
the immediate bases equal `__bases__`, the complete base list equals `__mro__[1:]` as
a set, and in the same order where every class of the hierarchy above has one base.

Differences the store intends, so not compared:
- multiple inheritance: the complete list is depth first (each base followed by its
  own complete list, a base met again keeping its first place), not the C3 order;
- the builtin `object` comes last, once (as in every `__mro__`, so this agrees);
- of several typing-generic bases only one stays in the complete list (the
  hierarchies here have none, and no PEP 695 class, whose implicit `Generic` base
  the interpreter adds and the stored class statement does not name)."""
import json
import os
import random
import subprocess
import sys

import pytest

import detailsproject

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kModules = 8


def hierarchy(seed):
    """{module index: [(class name, [base names])]} with every order C3 accepts: each
    class is tried as the interpreter would build it, and bases it refuses are
    dropped one by one from the end."""
    rnd = random.Random(seed)
    built = {"object": object}
    where = {}
    modules = {m: [] for m in range(kModules)}
    for n in range(rnd.randint(40, 60)):
        name = f"C{n}"
        module = rnd.randrange(kModules)
        earlier = [c for c in built if c != "object" and where[c] <= module]
        width = rnd.choice([0, 1, 1, 1, 2, 2, 3]) if earlier else 0
        bases = rnd.sample(earlier, min(width, len(earlier)))
        while True:
            try:
                built[name] = type(name, tuple(built[b] for b in bases) or (object,), {})
                break
            except TypeError:
                bases.pop()
        where[name] = module
        modules[module].append((name, bases))
    return modules, where


def write_package(modules, where, rnd):
    files = {"pkg/__init__.py": ""}
    for m, classes in modules.items():
        imports = sorted({b for _, bases in classes for b in bases if where[b] != m})
        head = "".join(f"from pkg.m{where[b]} import {b}\n" for b in imports)
        body = "".join(f"\n\nclass {name}({', '.join(bases)}):\n    pass\n"
                       for name, bases in classes)
        files[f"pkg/m{m}.py"] = head + body
        # a stub repeats some classes, with the classes of its own module they name
        wanted = {name for name, _ in classes if rnd.random() < 0.4}
        for name, bases in reversed(classes):
            if name in wanted:
                wanted.update(b for b in bases if where[b] == m)
        stubbed = [c for c in classes if c[0] in wanted]
        if stubbed:
            stub_imports = sorted({b for _, bases in stubbed for b in bases if where[b] != m})
            files[f"pkg/m{m}.pyi"] = "".join(
                f"from pkg.m{where[b]} import {b}\n" for b in stub_imports) + "".join(
                f"class {name}({', '.join(bases)}): ...\n" for name, bases in stubbed)
    return files


kImportAndDump = """\
import importlib, json, sys
out = {}
for m in range(int(sys.argv[1])):
    mod = importlib.import_module(f"pkg.m{m}")
    for name, cls in vars(mod).items():
        if isinstance(cls, type) and cls.__module__ == mod.__name__:
            q = lambda c: f"{c.__module__}.{c.__qualname__}"
            out[q(cls)] = [[q(b) for b in cls.__bases__], [q(b) for b in cls.__mro__[1:]]]
print(json.dumps(out))
"""


def imported(root):
    env = dict(os.environ, PYTHONPATH=root)
    run = subprocess.run([sys.executable, "-c", kImportAndDump, str(kModules)],
                         capture_output=True, text=True, env=env, cwd=root, check=True)
    return json.loads(run.stdout)


def qualified(project, details):
    module = project.fLocCache.GetImportNameForLoc(details.fPrimarySingle.loc)
    name = details.fNoSubscriptsDefinedScopeName.replace("|0|", "")
    return f"{module}.{name}"


def single_inheritance(name, answers):
    return all(len(answers[c][0]) <= 1 for c in [name] + answers[name][1])


@pytest.mark.parametrize("seed", [3, 17, 2024])
def test_bases_agree_with_the_interpreter(tmp_path, seed):
    modules, where = hierarchy(seed)
    files = write_package(modules, where, random.Random(seed))
    src = tmp_path / "src"
    for rel, text in files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    answers = imported(str(src))
    answers["builtins.object"] = [[], []]
    p = detailsproject.Project(str(tmp_path / "scan"), files)
    wrong = []
    try:
        for m, classes in modules.items():
            for name, _ in classes:
                key = f"pkg.m{m}.{name}"
                bases, mro = answers[key]
                details = p.Details(f"pkg/m{m}.py", name)
                got_bases = [None if d is None else qualified(p, d)
                             for _, d in details.fImmediateBaseList]
                got_all = [qualified(p, d) for d in details.fAllBaseDetailsList]
                if got_bases != bases:
                    wrong.append((key, "bases", got_bases, bases))
                if set(got_all) != set(mro) or len(got_all) != len(mro):
                    wrong.append((key, "all", got_all, mro))
                elif single_inheritance(key, answers) and got_all != mro:
                    wrong.append((key, "order", got_all, mro))
    finally:
        p.Destroy()
    assert wrong == []
