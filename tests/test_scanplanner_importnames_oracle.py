"""Oracle of ImportNamesToQueue over the scanned standard library: for every file, the
names derived from its primary scan's import info bytes equal those the rule derives
from the import statements that ast finds in the file, at every level of nesting.

Intended differences: the scan records `import a.b` (without `as`) as the name it
binds, the top package a, so the oracle expects a for it."""
import ast

import pytest

import stdlibfiles
from pysource import scanplanner
from zirkbase import location


def parents(name):
    """The name and each package above it, down to the top package or the dots of a
    relative name."""
    while name.strip("."):
        yield name
        name = name.rpartition(".")[0]


def expected_names(tree):
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                name = alias.name if alias.asname else alias.name.partition(".")[0]
                names.add(name)
        elif isinstance(node, ast.ImportFrom):
            module = "." * node.level + (node.module or "")
            for alias in node.names:
                if alias.name == "*":
                    if module:
                        names.add(module)
                    continue
                full = module + alias.name if not module.strip(".") else module + "." + alias.name
                names.update(parents(full))
    return names


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    """The standard library scanned in a cache of this module's own: the facts cache
    answers import facts from memory for a file it holds, and the process's shared
    library holds the files earlier tests' lookups read, often without their module
    records."""
    import sysconfig

    import scannedfolder
    from pysource import manager
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(manager, "_gAnalysisMgr", manager._gAnalysisMgr)
        folder = scannedfolder.CScannedFolder([], str(tmp_path_factory.mktemp("importnames")),
                                              stdlib_dir=sysconfig.get_paths()["stdlib"],
                                              scan=False)
        try:
            yield scanned_imports(folder)
        finally:
            folder.Destroy()


def scanned_imports(folder):
    paths = []
    for path, _, tree in stdlibfiles.library_sources(folder.fStdlibDir):
        paths.append((path, tree))
    folder.Scan([p for p, _ in paths])
    locs = [location.CreateFromPath(p) for p, _ in paths]
    imports = dict(folder.fCache.GetAllImports(locs))
    return [(p, tree, imports.get(loc)) for (p, tree), loc in zip(paths, locs)]


def test_names_agree_with_the_import_statements(scanned):
    differences = []
    for path, tree, ibytes in scanned:
        got = scanplanner.ImportNamesToQueue([ibytes]) if ibytes else set()
        want = expected_names(tree)
        if got != want:
            differences.append((path, sorted(got - want)[:5], sorted(want - got)[:5]))
    assert len(scanned) > 500
    assert differences == []
