// Fuzz harness of pysource.placememo's import-name resolution, in an embedded
// interpreter, over a small tree of project, stub, standard-library and site folders
// made at start-up and the stand-in analysis factory.  The input's first byte picks the
// importing module (or none); the rest is the name to resolve, decoded with surrogate
// escapes when that byte is odd (a name without a UTF-8 form) and with replacement
// otherwise.  The resolution caches are cleared after every input.
//
// Invariants: the answer is None or the location of a module file of the tree (a .py
// or .pyi file, or a package's __init__) whose module name ends with the name's last
// part (a package's own name for "." and for a name ending at a package); a relative
// name from no module resolves to None; asking again gives the same object without
// asking the factory again.  No exception but UnicodeEncodeError for a name that has
// no UTF-8 form.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
import os
import tempfile
from pysource import manager
from zirkbase import location

FILES = ("stubs/builtins.pyi", "stubs/typing.pyi", "stubs/app.pyi", "lib/os.py",
         "lib/json/__init__.py", "lib/json/decoder.py", "site/extpkg/__init__.py",
         "site/extmod.py", "proj/main.py", "proj/app/__init__.py", "proj/app/core.py",
         "proj/app/mod.py", "proj/app/mod.pyi", "proj/app/sub/__init__.py",
         "proj/app/sub/leaf.py", "proj/app/notpkg/readme.txt")
ROOT = os.path.realpath(tempfile.mkdtemp(prefix="placememo-fuzz-"))
for rel in FILES:
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()
factory = manager.CAnalysisFactory(
    project_dirs=[os.path.join(ROOT, "proj")], stubs=[os.path.join(ROOT, "stubs")],
    stdlib_dir=os.path.join(ROOT, "lib"), site_dirs=[os.path.join(ROOT, "site")])
mgr = manager.CreateAnalysisMgr(factory)
cache = mgr.fLocCache
IMPORTERS = [None] + [location.CreateFromPath(os.path.join(ROOT, f))
                      for f in FILES if f.endswith((".py", ".pyi"))]


def module_name_of(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return os.path.basename(os.path.dirname(path)) if stem == "__init__" else stem


def check(data):
    if not data:
        return
    importer = IMPORTERS[data[0] % len(IMPORTERS)]
    name = data[1:].decode("utf-8", "surrogateescape" if data[0] & 1 else "replace")
    try:
        loc = cache.ResolveImportNameToLoc(importer, name)
    except UnicodeEncodeError:
        name.encode()  # raises again: the name has no UTF-8 form
        raise AssertionError(("UnicodeEncodeError for an encodable name", name))
    try:
        if loc is None:
            return
        assert not (importer is None and name.startswith(".")), (name, loc)
        path = location.PathOf(loc)
        assert path.startswith(ROOT + os.sep) and os.path.isfile(path), (name, path)
        assert path.endswith((".py", ".pyi")), (name, path)
        last = name.rstrip(".").rpartition(".")[2]
        if last:
            assert module_name_of(path) == last, (importer, name, path)
        else:
            assert os.path.basename(path).startswith("__init__."), (importer, name, path)
        asked = len(factory.fCalls)
        assert cache.ResolveImportNameToLoc(importer, name) is loc, (name, loc)
        assert len(factory.fCalls) == asked, (name, factory.fCalls[asked:])
    finally:
        factory.fCalls.clear()
        factory.emit("import-resolution-changed")
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 1024, "import-name resolution invariant broken")
