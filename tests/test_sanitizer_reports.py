"""tools/sanitizer-reports tells an interpreter's own leaks from ours, for every
interpreter the tracer scenarios start."""
import importlib.machinery
import importlib.util

import pytest

from conftest import ROOT

loader = importlib.machinery.SourceFileLoader("sanitizer_reports",
                                              str(ROOT / "tools" / "sanitizer-reports"))
spec = importlib.util.spec_from_loader(loader.name, loader)
reports = importlib.util.module_from_spec(spec)
loader.exec_module(reports)

PYENV = "/root/.pyenv/versions"


def leak(*modules):
    frames = ["    #0 0x7f0000000000 in malloc <libclang_rt.asan-x86_64.so>"]
    for i, (function, module) in enumerate(modules, 1):
        frames.append("    #%d 0x7f00000000%02x in %s <%s>" % (i, i, function, module))
    return "Direct leak of 32 byte(s) in 1 object(s) allocated from:\n" + "\n".join(frames) + "\n"


@pytest.mark.parametrize("modules, counted", [
    ([("PyObject_Malloc", "/usr/bin/python3.14d"), ("main", "/usr/bin/python3.14d")], 0),
    ([("PyMem_Malloc", PYENV + "/3.10.13/lib/libpython3.10.so.1.0"),
      ("main", PYENV + "/3.10.13/bin/python3.10")], 0),
    ([("PyMem_Malloc", PYENV + "/2.7.18/lib/libpython2.7.so.1.0"),
      ("main", PYENV + "/2.7.18/bin/python2.7")], 0),
    ([("Bind", "/work/build-asan/testext/_xpy_probe.so"),
      ("PyImport", PYENV + "/3.8.18/lib/libpython3.8.so.1.0"),
      ("main", PYENV + "/3.8.18/bin/python3.8")], 1),
    ([("ffi_call", "/usr/lib/x86_64-linux-gnu/libffi.so.8"),
      ("main", PYENV + "/3.12.1/bin/python3.12")], 1),
])
def test_only_a_leak_wholly_inside_an_interpreter_is_its_own(modules, counted):
    found, suppressed = reports.classify(leak(*modules))
    assert (len(found), suppressed) == (counted, 1 - counted)
