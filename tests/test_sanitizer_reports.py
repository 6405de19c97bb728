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


LOST = None


def leak(*modules):
    frames = ["    #0 0x7f0000000000 in malloc <libclang_rt.asan-x86_64.so>"]
    for i, (function, module) in enumerate(modules, 1):
        if module is LOST:
            frames.append("    #%d 0x7b00000000%02x  (<unknown module>) <<null>>" % (i, i))
        else:
            frames.append("    #%d 0x7f00000000%02x in %s <%s>" % (i, i, function, module))
    # As the sanitizer writes it: a blank line ends the stack.
    return ("Direct leak of 32 byte(s) in 1 object(s) allocated from:\n" + "\n".join(frames)
            + "\n\n")


@pytest.mark.parametrize("modules, counted", [
    ([("PyObject_Malloc", "/usr/bin/python3.14d"), ("main", "/usr/bin/python3.14d")], 0),
    ([("PyMem_Malloc", PYENV + "/3.10.13/lib/libpython3.10.so.1.0"),
      ("main", PYENV + "/3.10.13/bin/python3.10")], 0),
    ([("PyMem_Malloc", PYENV + "/2.7.18/lib/libpython2.7.so.1.0"),
      ("main", PYENV + "/2.7.18/bin/python2.7")], 0),
    ([("_PyMem_RawWcsdup", PYENV + "/3.7.16/lib/libpython3.7m.so.1.0")], 0),
    ([("Bind", "/work/build-asan/testext/_xpy_probe.so"),
      ("main", PYENV + "/3.6.15/bin/python3.6m")], 1),
    ([("Bind", "/work/build-asan/testext/_xpy_probe.so"),
      ("PyImport", PYENV + "/3.8.18/lib/libpython3.8.so.1.0"),
      ("main", PYENV + "/3.8.18/bin/python3.8")], 1),
    ([("ffi_call", "/usr/lib/x86_64-linux-gnu/libffi.so.8"),
      ("main", PYENV + "/3.12.1/bin/python3.12")], 1),
    # An interpreter's own extension module, and a main function that hands over.
    ([("s_init", PYENV + "/2.7.18/lib/python2.7/lib-dynload/_struct.so"),
      ("Py_Main", PYENV + "/2.7.18/lib/libpython2.7.so.1.0"),
      ("__libc_start_main", "/usr/lib/x86_64-linux-gnu/libc.so.6")], 0),
    ([("PyUnicode_New", PYENV + "/3.13.0/lib/libpython3.13.so.1.0"),
      ("Py_BytesMain", PYENV + "/3.13.0/lib/libpython3.13.so.1.0"),
      ("__libc_start_main", "/usr/lib/x86_64-linux-gnu/libc.so.6")], 0),
    ([("PyUnicode_New", PYENV + "/3.13.0/lib/libpython3.13.so.1.0"),
      ("__libc_start_main", "/usr/lib/x86_64-linux-gnu/libc.so.6")], 1),
    ([("Leak", "/work/build-asan/lib/python3.13/lib-dynload/x.so.gone"),
      ("main", PYENV + "/3.13.0/bin/python3.13")], 1),
    # Frames the unwinder made up end a stack read inside the interpreter, but not one
    # that has none of its frames.
    ([("PyUnicode_New", PYENV + "/3.12.1/lib/libpython3.12.so.1.0"), (None, LOST),
      (None, LOST)], 0),
    ([(None, LOST), ("PyUnicode_New", PYENV + "/3.12.1/lib/libpython3.12.so.1.0")], 1),
    ([("XPy_CreatePy3ModuleDef", "/work/build-asan/testext/_xpy_probe.so"),
      ("PyImport", PYENV + "/3.13.0/lib/libpython3.13.so.1.0"), (None, LOST)], 1),
])
def test_only_a_leak_wholly_inside_an_interpreter_is_its_own(modules, counted):
    found, suppressed = reports.classify(leak(*modules))
    assert (len(found), suppressed) == (counted, 1 - counted)


QT = "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"
SIP = "/usr/lib/python3/dist-packages/PyQt6/sip.cpython-314-x86_64-linux-gnu.so"


@pytest.mark.parametrize("modules, counted", [
    ([("XOpenDisplay", "/usr/lib/x86_64-linux-gnu/libX11.so.6"), (None, LOST)], 0),
    ([("qstrdup", QT), ("init", "/usr/lib/python3/dist-packages/PyQt6/QtCore.abi3-x86_64-linux-gnu.so"),
      ("PyImport", "/usr/bin/python3.14d"), ("main", "/usr/bin/python3.14d")], 0),
    ([("PyUnicode_New", "/usr/bin/python3.14d"), ("sip_objectify", SIP), (None, LOST)], 0),
    # A frame of ours, or of a library that is not the toolkit's, makes it count.
    ([("qstrdup", QT), ("Create", "/work/build-asan/python/ZGuiNative.cpython-314d-x86_64-linux-gnu.so"),
      ("main", "/usr/bin/python3.14d")], 1),
    ([("PyUnicode_New", "/usr/bin/python3.14d"), ("sip_objectify", SIP),
      ("ffi_call", "/usr/lib/x86_64-linux-gnu/libffi.so.8")], 1),
    ([("a", "/work/build-asan/python/PyQt6x/sip.so"), (None, LOST)], 1),
    ([(None, LOST), ("qstrdup", QT)], 1),
])
def test_a_leak_inside_the_gui_toolkit_is_its_own(modules, counted):
    found, suppressed = reports.classify(leak(*modules))
    assert (len(found), suppressed) == (counted, 1 - counted)


def test_a_stack_the_report_ends_inside_counts():
    whole = leak(("PyObject_Malloc", "/usr/bin/python3.14d"), ("main", "/usr/bin/python3.14d"))
    assert reports.classify(whole) == ([], 1)
    for cut in (whole.splitlines()[0], whole.rstrip("\n")):
        found, suppressed = reports.classify(cut)
        assert (len(found), suppressed) == (1, 0)


def test_reports_are_read_once_their_writers_are_gone(tmp_path, monkeypatch, capsys):
    import os
    import subprocess
    import sys
    # A process of the run that writes its report after the run's command returned.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:log_path=%s/report" % tmp_path)
    code = ("import sys, time; time.sleep(1.0); "
            "open(sys.argv[1] + '/report.1', 'w').write('SUMMARY: AddressSanitizer: a')")
    late = subprocess.Popen([sys.executable, "-c", code, str(tmp_path)], env=env)
    try:
        assert late.pid in reports.writers(tmp_path)
        assert reports.main(["sanitizer-reports", str(tmp_path)]) == 1
    finally:
        late.wait()
    assert "report.1" in capsys.readouterr().out
    assert reports.writers(tmp_path) == set()
    # A writer that outlives the wait is named, and what it wrote so far is read.
    monkeypatch.setattr(reports, "WAIT_SECONDS", 0)
    monkeypatch.setattr(reports, "writers", lambda folder: {4242})
    assert reports.main(["sanitizer-reports", str(tmp_path)]) == 1
    assert "still written by process(es) 4242 after 0 s" in capsys.readouterr().out
