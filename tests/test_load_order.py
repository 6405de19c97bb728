"""textkit and octetbuf import each other; either may be loaded first."""
import pytest

CHECK = """
import sys
from pysource import {first}
from pysource import {second}
from pysource import textkit, octetbuf
assert textkit.Utf8Concat5("x" * 80, "y" * 80, None, b"z", "") == b"x" * 80 + b"y" * 80 + b"z"
assert octetbuf.OrdAt(b"abc", -1) == 0x63
assert octetbuf.OrdAt.__module__ == "pysource.textkit"
r = octetbuf.CEncodedOctetBufReader()
r.InitWithBytes(bytes.fromhex("8183616263") + bytes.fromhex("8181" "81"))
assert r.ReadStrDictInto({{}}, True) == {{"abc": b"abc"}}
print(sorted(m for m in sys.modules if m.startswith("pysource.")))
"""


@pytest.mark.parametrize("first, second", [("textkit", "octetbuf"), ("octetbuf", "textkit")])
def test_either_module_loads_first(fresh, first, second):
    r = fresh(CHECK.format(first=first, second=second))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['pysource.octetbuf', 'pysource.textkit']"
