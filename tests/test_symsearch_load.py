"""The matcher module's load: what it binds of symrec, by signature and by layout size,
and the failures of a wrong one."""
import textwrap

import pytest

import _extkit_probe as probe
from pysource import symrec, symsearch

kRemoveSignature = "PyObject* (PyObject*, const RemoveAllScopeIndiciesArgs*)"


def test_bound_entry_and_classes():
    assert probe.import_entry("pysource.symrec", "RemoveAllScopeIndicies", kRemoveSignature) != 0
    for name in ("CScope", "CFullyScopedName"):
        cls = getattr(symrec, name)
        assert probe.import_type("pysource.symrec", name, cls.__basicsize__) is cls
    assert symsearch.CFragmentMatcher.__module__ == "pysource.symsearch"
    with pytest.raises(TypeError):
        type("Sub", (symsearch.CFragmentMatcher,), {})


def test_mis_signed_entry_fails_the_import(fresh, monkeypatch):
    monkeypatch.setenv("ZK_WRONGSIG", "RemoveAllScopeIndicies")
    r = fresh("import _wrongsig")
    assert r.returncode != 0
    assert ("TypeError: C function pysource.symrec.RemoveAllScopeIndicies has wrong signature "
            f"(expected PyObject* (PyObject*), got {kRemoveSignature})") in r.stderr


def test_layout_sizes():
    size = symrec.CFullyScopedName.__basicsize__
    # Instances smaller than a module expects fail its import; larger ones warn.
    with pytest.raises(ValueError, match="size changed"):
        probe.import_type("pysource.symrec", "CFullyScopedName", size + 8)
    with pytest.warns(RuntimeWarning, match="size changed"):
        probe.import_type("pysource.symrec", "CFullyScopedName", size - 8)


@pytest.mark.parametrize("prepare, message", [
    ("del symrec.__c_api__['RemoveAllScopeIndicies']",
     "ImportError: pysource.symrec does not export expected C function RemoveAllScopeIndicies"),
    ("del symrec.CFullyScopedName", "AttributeError"),
])
def test_a_missing_symrec_service_fails_the_load(fresh, prepare, message):
    r = fresh(textwrap.dedent(f"""\
        from pysource import symrec
        {prepare}
        from pysource import symsearch
        """))
    assert r.returncode != 0
    assert message in r.stderr.splitlines()[-1], r.stderr
    assert "in init pysource.symsearch" in r.stderr, r.stderr
