"""Names found in the stored facts: the records that info-bytes entries stand for,
scope records through the engine, and name lookup over scanned packages."""
import pytest

from deduceengine_support import make_engine  # noqa: F401
from pysource import deduceengine, symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///work/m.py")
OTHER = location.CreateFromUrl("file:///work/other dir/o.py")
F = symrec.Scope(LOC, "f")


@pytest.mark.parametrize("ibytes, kwargs, expected", [
    # (bytes, location, scope name, condition, logical index)
    (b":cC", {}, (b":cC", LOC, "f|0|", None, -10)),
    (b":cC :L12", {}, (b":cC", LOC, "f|0|", None, 12)),
    (b":cC :L12", {"keep_logical_index": False}, (b":cC", LOC, "f|0|", None, -10)),
    (b":cC :L1 :L2", {}, (b":cC", LOC, "f|0|", None, 2)),           # every suffix is cut
    (b":I(x) :cC", {}, (b":cC", LOC, "f|0|", b"(x)", -10)),
    (b":I(x) :cC", {"condition": b"(y)"}, (b":cC", LOC, "f|0|", b"(x)", -10)),
    (b":cC", {"condition": b"(y)"}, (b":cC", LOC, "f|0|", b"(y)", -10)),
    (b":I(x) :cC :L3", {"pop_leading": False}, (b":I(x) :cC", LOC, "f|0|", None, 3)),
    (b":sg :cC", {}, (b":cC", LOC, "g|0|", None, -10)),
    (b":sg :sh :cC", {}, (b":cC", LOC, "h|0|", None, -10)),
    (b":sg :u" + symrec.EncodeUrl("file:///work/other dir/o.py") + b" :cC", {},
     (b":cC", OTHER, "g|0|", None, -10)),
    (b":cC :Lx", {}, (b":cC :Lx", LOC, "f|0|", None, -10)),         # no index: no suffix
])
def test_single_resolved_info(make_engine, ibytes, kwargs, expected):
    e = make_engine()
    r = e._SingleResolvedInfo(ibytes, F, **kwargs)
    assert type(r) is symrec.CSingleResolvedInfo
    assert (r.ibytes, r.loc, r.scope_name, r.conditional, r.logical_i) == expected


def test_interface_slot_keeps_the_logical_index(make_engine):
    # The interface operation (slot 9) reaches the implementation's with the index kept;
    # its Python form is the implementation's.
    e = make_engine()
    assert e._SingleResolvedInfo(b":cC :L7", F, None, True, True).logical_i == 7
    with pytest.raises(TypeError):
        e._SingleResolvedInfo(b":cC", F, None, True, True, 1)


@pytest.mark.parametrize("ibytes, scope, error", [
    (b":cC", None, AttributeError),
    ("text", F, TypeError),
])
def test_single_resolved_info_errors(make_engine, ibytes, scope, error):
    with pytest.raises(error):
        make_engine()._SingleResolvedInfo(ibytes, scope)


