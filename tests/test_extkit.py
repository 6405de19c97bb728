"""The shared extension machinery: export tables, imported classes and overrides."""
import pytest

import _extkit_probe as probe
from pysource import octetbuf, textkit


def test_entry_published_under_its_signature():
    table = textkit.__c_api__
    assert probe.import_entry("pysource.textkit", "GetOneByte",
                              "unsigned char (PyObject*, Py_ssize_t)") != 0
    assert len(table) == 18
    assert list(octetbuf.__c_api__) == ["ReleaseWritableOctetBuf", "ObtainWritableOctetBuf"]


@pytest.mark.parametrize("module, name, signature, kind, exc, message", [
    ("pysource.textkit", "NoSuchEntry", "int (int)", "function", ImportError,
     "pysource.textkit does not export expected C function NoSuchEntry"),
    ("pysource.textkit", "NoSuchVar", "int", "variable", ImportError,
     "pysource.textkit does not export expected C variable NoSuchVar"),
    ("pysource.textkit", "GetOneByte", "int (PyObject*)", "function", TypeError,
     "C function pysource.textkit.GetOneByte has wrong signature "
     "(expected int (PyObject*), got unsigned char (PyObject*, Py_ssize_t))"),
    ("pysource.no_such_module", "X", "int", "function", ImportError, "No module named"),
])
def test_import_entry_errors(module, name, signature, kind, exc, message):
    with pytest.raises(exc) as info:
        probe.import_entry(module, name, signature, kind)
    assert str(info.value).startswith(message)


def test_import_type_checks():
    good = probe.import_type("pysource.octetbuf", "CWritableOctetBuf",
                             octetbuf.CWritableOctetBuf.__basicsize__)
    assert good is octetbuf.CWritableOctetBuf
    with pytest.raises(TypeError, match=r"^pysource.octetbuf.ObtainWritableOctetBuf is not a type object$"):
        probe.import_type("pysource.octetbuf", "ObtainWritableOctetBuf", 16)
    size = octetbuf.CWritableOctetBuf.__basicsize__
    with pytest.raises(ValueError) as info:
        probe.import_type("pysource.octetbuf", "CWritableOctetBuf", size + 8)
    assert str(info.value) == (
        "pysource.octetbuf.CWritableOctetBuf size changed, may indicate binary incompatibility. "
        f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match="size changed"):
        probe.import_type("pysource.octetbuf", "CWritableOctetBuf", size - 8)


def test_import_type_without_method_table():
    with pytest.raises(TypeError, match="has no C-level method table"):
        probe.import_type("builtins", "object", object.__basicsize__)


def test_wrong_signature_module_fails_to_load(fresh):
    r = fresh("import _wrongsig")
    assert r.returncode != 0
    assert ("TypeError: C function pysource.textkit.AsStr has wrong signature "
            "(expected PyObject* (PyObject*), got PyObject* (PyObject*, const AsStrArgs*))") in r.stderr
    assert "init _wrongsig" in r.stderr


def test_failed_load_can_be_retried(fresh):
    r = fresh("import sys\n"
              "for _ in range(2):\n"
              "    try:\n"
              "        import _wrongsig\n"
              "    except TypeError as e:\n"
              "        print('failed')\n"
              "print('_wrongsig' in sys.modules)")
    assert r.stdout.split() == ["failed", "failed", "False"], r.stderr


class Overrider(probe.Probe):
    def Describe(self):
        return "python"


class Plain(probe.Probe):
    pass


@pytest.mark.parametrize("obj, expected", [
    (probe.Probe(), "native"),
    (Plain(), "native"),
    (Overrider(), "python"),
])
def test_override_lookup(obj, expected):
    assert probe.call_describe(obj) == expected


def test_instance_attribute_overrides_method():
    obj = Plain()
    obj.Describe = lambda: "instance"
    assert probe.call_describe(obj) == "instance"


def test_reinitialisation_is_refused(fresh):
    r = fresh("import importlib.util, sys\n"
              "from pysource import textkit\n"
              "spec = importlib.util.find_spec('pysource.textkit')\n"
              "m = importlib.util.module_from_spec(spec)\n"
              "print(m is textkit)\n"
              "spec.loader.exec_module(m)\n"
              "print('same module ok')\n")
    assert r.stdout.split() == ["True", "same", "module", "ok"], r.stderr
