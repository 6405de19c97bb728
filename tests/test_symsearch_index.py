"""The symbol index of a scanned folder and its search: the names of module and class
scopes, keyed in search form, and the entries a query's words match."""
import pytest

import scannedfolder
from pysource import symindex, symsearch

kFiles = {
    "Shapes_Pkg/geometry.py": '''\
import math

UNIT_SIZE = 1


def area_of(shape):
    local_only = 2
    return local_only


class Circle_Shape:
    radius = 1

    def get_area(self):
        self.cached = 1
        return math.pi
''',
    "tools.py": "from os import path as get_path\n\n\nclass Reader:\n    def get_line(self):\n        pass\n",
}


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    for folder in scannedfolder.ScannedTree(tmp_path_factory, "symindex", kFiles):
        locs = [folder.Loc(p) for p in sorted(kFiles)]
        yield symindex.BuildIndex(folder.fCache, locs)


def names(entries):
    return [(e[1].scope_name, e[2]) for e in entries]


def test_entries_of_module_and_class_scopes(index):
    got = set(names(index))
    assert {("", "UNIT_SIZE"), ("", "area_of"), ("", "Circle_Shape"), ("", "math"),
            ("Circle_Shape|0|", "radius"), ("Circle_Shape|0|", "get_area"),
            ("", "get_path"), ("", "Reader"), ("Reader|0|", "get_line")} <= got
    # Names of a def's scope and of an instance are not indexed.
    assert not {n for _, n in got} & {"local_only", "shape", "cached", "self"}
    assert all(key == symsearch.GetIgnoreCaseKey(name) for key, _, name in index)


@pytest.mark.parametrize("text, expected", [
    ("get", {("Circle_Shape|0|", "get_area"), ("", "get_path"), ("Reader|0|", "get_line")}),
    # The second word through the scope or through the file's path.
    ("get circle", {("Circle_Shape|0|", "get_area")}),
    ("get SHAPES_pkg", {("Circle_Shape|0|", "get_area")}),
    ("get tools", {("", "get_path"), ("Reader|0|", "get_line")}),
    ("Get_Area", {("Circle_Shape|0|", "get_area")}),
    ("get nowhere", set()),
    ("", set()),
])
def test_search(index, text, expected):
    found = symindex.Search(index, text)
    assert set(names(found)) == expected
    assert found == [e for e in index if e in found]
