"""pysource.scanplanner.ImportNamesToQueue: the module names to queue for the import
info bytes of some files."""
import pytest

from pysource import scanplanner, symrec

names = scanplanner.ImportNamesToQueue
po = symrec.packedops


@pytest.mark.parametrize("entry, expected", [
    (b":pa.b", {"a.b"}),
    (b":fa.b c", {"a.b.c", "a.b", "a"}),
    (b":fa *", {"a"}),
    (b":f. x", {".x"}),
    (b":f.. x", {"..x"}),
    (b":f.m x", {".m.x", ".m"}),
    (b":f..m.n x", {"..m.n.x", "..m.n", "..m"}),
    (b":f.m *", {".m"}),
    # A star import from a package named by dots alone names that package.
    (b":f. *", {"."}),
    (b":f.. *", {".."}),
    (b":p", set()),
    (b":f", set()),       # no blank: no full name
    (b":fa", set()),
    (b":cClass", set()),  # other kinds are skipped
    (b"plain.equiv", set()),
    (b"", set()),
])
def test_names_of_one_entry(entry, expected):
    assert names([entry]) == expected


@pytest.mark.parametrize("entry", [b":pa.b", b":fa.b c", b":f.. *"])
def test_logical_index_suffix_is_no_part_of_the_name(entry):
    assert names([po.AppendLogicalIndexBytesSuffix(entry, b"12")]) == names([entry])


@pytest.mark.parametrize("elements, expected", [
    ([], set()),
    ([b":cX;:dY(a)"], set()),
    ([b":pos;:cX;:fa.b c;!expr"], {"os", "a.b.c", "a.b", "a"}),
    ([b":pos", b":pos;:pos.path"], {"os", "os.path"}),
    # Separators inside brackets or string literals do not split an entry.
    ([b":fm f(';');:pz"], {"m.f(';')", "m", "z"}),
    ([b":fm (a;b)"], {"m.(a;b)", "m"}),
])
def test_names_of_several_files(elements, expected):
    assert names(elements) == expected
    assert names(iter(elements)) == expected


@pytest.mark.parametrize("arg, error", [
    (None, TypeError),           # not iterable
    ([None], Exception),         # an element that cannot be split
    (["text:pa"], TypeError),    # parts of another type than bytes
])
def test_bad_input_raises(arg, error):
    with pytest.raises(error):
        names(arg)


def test_exactly_one_argument():
    with pytest.raises(TypeError):
        names()
    with pytest.raises(TypeError):
        names([], [])
    assert names(imported_equivs=[b":pa"]) == {"a"}


def test_input_is_left_unchanged():
    data = [b":pa.b;:fc d"]
    names(data)
    assert data == [b":pa.b;:fc d"]
