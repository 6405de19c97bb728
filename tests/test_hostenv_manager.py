"""The analysis factory stand-in's module search over real folders: which of a
module's candidate files it finds, in order, and that it sees files made or removed
after an earlier answer."""
import os

import pytest

from pysource import manager
from zirkbase import location


def make_tree(root, entries):
    """Files (a name) and folders (a name ending in "/") under `root`."""
    for entry in entries:
        path = root / entry.rstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        if entry.endswith("/"):
            path.mkdir(exist_ok=True)
        else:
            path.write_text("")


def found(factory, name, root, **kw):
    return [os.path.relpath(location.PathOf(loc), root)
            for loc in factory.GetAllLocsForName(name, None, False, **kw)]


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    factory = manager.CAnalysisFactory(project_dirs=[str(root)], stdlib_dir=None)
    yield factory, root
    factory.destroy()


@pytest.mark.parametrize("entries, name, kw, expected", [
    (["mod.py"], "mod", {}, ["mod.py"]),
    (["mod.py", "mod.pyi"], "mod", {}, ["mod.py", "mod.pyi"]),
    (["mod.py", "mod.pyi"], "mod", {"from_stub": True}, ["mod.pyi", "mod.py"]),
    (["pkg/__init__.py", "pkg.py"], "pkg", {}, ["pkg/__init__.py", "pkg.py"]),
    (["pkg/__init__.pyi", "pkg/__init__.py"], "pkg", {},
     ["pkg/__init__.py", "pkg/__init__.pyi"]),
    (["pkg/sub/mod.pyi"], "pkg.sub.mod", {}, ["pkg/sub/mod.pyi"]),
    # Folders named like module files are not modules; nor is a package folder
    # without an __init__ file.
    (["mod.py/", "pkg/__init__.py/", "bare/"], "mod", {}, []),
    (["pkg/__init__.py/"], "pkg", {}, []),
    (["pkg", "pkg.py"], "pkg", {}, ["pkg.py"]),
    (["bare/x.py"], "bare", {}, []),
    (["mod.py"], "missing", {}, []),
    (["mod.py"], "mod.inner", {}, []),
    # Names the file system cannot take find nothing and raise nothing.
    (["mod.py"], "mo\0d", {}, []),
    (["mod.py"], "mod\ud800", {}, []),
])
def test_module_files_found(project, entries, name, kw, expected):
    factory, root = project
    make_tree(root, entries)
    assert found(factory, name, root, **kw) == expected


def test_files_made_and_removed_after_an_answer(project):
    factory, root = project
    assert found(factory, "late", root) == []
    make_tree(root, ["late.pyi"])
    assert found(factory, "late", root) == ["late.pyi"]
    make_tree(root, ["late/__init__.py", "late.py"])
    assert found(factory, "late", root) == ["late/__init__.py", "late.py", "late.pyi"]
    (root / "late.pyi").unlink()
    (root / "late" / "__init__.py").unlink()
    assert found(factory, "late", root) == ["late.py"]


@pytest.mark.parametrize("entries, name, expected", [
    (["pkg/__init__.py", "pkg/sub/__init__.pyi"], ".", ["pkg/sub/__init__.pyi"]),
    (["pkg/__init__.py", "pkg/sub/__init__.pyi"], "..", ["pkg/__init__.py"]),
    (["pkg/sub/mod.py", "pkg/mod.py"], ".mod", ["pkg/sub/mod.py"]),
    (["pkg/sub/mod.py", "pkg/mod.py"], "..mod", ["pkg/mod.py"]),
    (["pkg/sub/"], ".", []),
])
def test_relative_names(project, entries, name, expected):
    factory, root = project
    make_tree(root, entries)
    directory = location.CreateFromPath(str(root / "pkg" / "sub"))
    assert [os.path.relpath(location.PathOf(loc), root)
            for loc in factory.GetAllLocsForName(name, directory)] == expected
