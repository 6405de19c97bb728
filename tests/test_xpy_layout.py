"""The tracer runtime against each interpreter's own build: the offsets it computes
equal the interpreter's headers, its binding rules match the names the runtime
exports, the module it is built into needs and exports nothing else, and a process
without a runtime fails cleanly."""
import json
import re

import pytest

from conftest import TEST_EXT, ROOT
from interpreters import matrix, tool

PROBE_SO = TEST_EXT / "_xpy_probe.so"


def facts(py):
    return py.run("import _xpy_probe as p\nprint(json.dumps(p.facts()))")


def config(py, expr):
    return py.run("import sysconfig\nprint(json.dumps(%s))" % expr)


@pytest.mark.parametrize("py", matrix())
def test_offsets_equal_the_interpreters_headers(py, tmp_path):
    include = config(py, "sysconfig.get_paths()['include']")
    program = tmp_path / "offsets"
    # Older headers include the password-hashing header, which the root lacks and the
    # layouts do not need.
    (tmp_path / "crypt.h").write_text("")
    flags = ["-DPY_MINOR_FOR_CORE=1"] if py.version == (3, 8) else []
    built = tool(["cc", "-std=gnu99", "-w", "-I", include, "-idirafter", tmp_path] + flags +
                 ["-o", program, ROOT / "tests" / "ext" / "xpy_offsets.c"])
    assert built.returncode == 0, built.stderr
    from_headers = json.loads(tool([program]).stdout)
    bound = facts(py)
    for group, fields in from_headers.items():
        assert {k: bound[group][k] for k in fields} == fields, group


# The members that hold a fallback when every one of their names is missing.
UNICODE = lambda suffix, prefix="": [prefix + "PyUnicode" + infix + suffix
                                     for infix in ("", "UCS2", "UCS4")]
FALLBACK_NAMES = {
    "_Py_IsFinalizing": ["_Py_IsFinalizing", "Py_IsFinalizing"],
    "_PyCode_GetExtra": ["_PyCode_GetExtra", "PyUnstable_Code_GetExtra"],
    "_PyCode_SetExtra": ["_PyCode_SetExtra", "PyUnstable_Code_SetExtra"],
    "_PyEval_RequestCodeExtraIndex": ["_PyEval_RequestCodeExtraIndex",
                                      "PyUnstable_Eval_RequestCodeExtraIndex"],
    "PyUnicode_AsUTF8AndSize": UNICODE("_AsUTF8AndSize"),
}
for _name in """PyLong_AsSsize_t PyLong_FromSsize_t PyCMethod_New PyCapsule_GetPointer
        PyCapsule_New PyCapsule_SetDestructor PyDict_GetItemRef PyDict_Pop
        PyErr_FormatUnraisable PyErr_GetHandledException PyErr_SetHandledException
        PyErr_GetRaisedException PyErr_SetRaisedException _PyEval_SetTrace PyFrame_GetBack
        PyFrame_GetBuiltins PyFrame_GetCode PyFrame_GetLocals PyFrame_GetGenerator
        PyFrame_GetGlobals PyFrame_GetLineNumber PyIter_NextItem PyModule_GetState
        PyObject_CallFunctionObjArgs PyObject_CallNoArgs PyObject_CallOneArg
        PyObject_GetTypeData PyObject_VectorcallDict PyThreadState_GetDict
        PyThreadState_GetFrame PyThreadState_GetInterpreter _PyThreadState_SetCurrent
        PyThreadState_EnterTracing PyThreadState_LeaveTracing PyThread_tss_alloc
        PyThread_tss_free PyThread_tss_create PyThread_tss_delete PyThread_tss_set
        PyThread_tss_get PyThread_acquire_lock_timed PyType_FromMetaclass
        PyType_FromModuleAndSpec PyType_GetModule PyType_GetModuleByDef
        PyType_GetModuleState PyType_GetSlot""".split():
    FALLBACK_NAMES[_name] = [_name]

# Members that are not looked up for one major version, and those never filled.
PY2_ONLY = set("""PyFile_SetEncoding PyInt_AsLong PyInt_AsSsize_t PyInt_FromLong
    PyInt_FromSsize_t PyObject_Compare PyString_AsString PyString_FromFormatV
    PyString_FromFormat PyString_FromString PyString_FromStringAndSize PyString_Size
    PyString_Type_ptr PyClass_Type_ptr Py_InitModule""".split())
PY3_ONLY = {"PyMapping_Values", "PyUnicode_FromFormat", "PyModule_Create2"}
NEVER = {"PyModule_AddFunctions", "PyCallable_Type_ptr"}


def names_of(member, version):
    """The runtime names a bound member may hold the address of."""
    py2 = version < (3, 0)
    aliases = {
        "Py_InitModule": ["Py_InitModule4_64"],
        "PyModule_Create2": ["PyModule_Create2"],
        "Py_None": ["_Py_NoneStruct"], "Py_True": ["_Py_TrueStruct"],
        "Py_False": ["_Py_ZeroStruct" if py2 else "_Py_FalseStruct"],
        "PyDict_GetItemWithError": ["PyDict_GetItem" if py2 else "PyDict_GetItemWithError"],
        "_PyUnicode_AsString": UNICODE("_AsString", "_") + UNICODE("_AsUTF8"),
    }
    if member in aliases:
        return aliases[member]
    if member in FALLBACK_NAMES:
        return FALLBACK_NAMES[member]
    base = member[:-4] if member.endswith("_ptr") else member
    if py2 and base.startswith("PyBytes_"):
        base = "PyString_" + base[len("PyBytes_"):]
    if base.startswith("PyUnicode_"):
        return UNICODE(base[len("PyUnicode"):])
    return [base]


def runtime_names(py):
    """The names the interpreter's runtime exports (its library, or its program when
    the runtime is linked into it)."""
    where = py.run("import sys, sysconfig, os\n"
                   "v = sysconfig.get_config_var\n"
                   "lib = os.path.join(v('LIBDIR'), v('INSTSONAME') or '')\n"
                   "print(json.dumps(lib if v('Py_ENABLE_SHARED') else sys.executable))")
    listed = tool(["nm", "-D", "--defined-only", where])
    assert listed.returncode == 0, listed.stderr
    return {line.split()[-1] for line in listed.stdout.splitlines() if line.strip()}


@pytest.mark.parametrize("py", matrix())
def test_binding_rules_match_the_runtimes_exports(py):
    names = runtime_names(py)
    bound = facts(py)
    fallbacks, empty = set(bound["fallbacks"]), set(bound["empty"])
    # A fallback exactly where every name of the member is missing.
    for member, candidates in FALLBACK_NAMES.items():
        missing = not any(n in names for n in candidates)
        assert (member in fallbacks) == missing, member
    as_string = UNICODE("_AsString", "_") + (UNICODE("_AsUTF8") if py.version >= (3, 0) else [])
    assert ("_PyUnicode_AsString" in fallbacks) == (not any(n in names for n in as_string))
    assert ("PyEval_SetTraceAllThreads" in fallbacks) == (py.version < (3, 12))
    # A member bound to a name of the runtime holds one of the names it may go by.
    for member in set(bound["bound"]) - fallbacks:
        assert names & set(names_of(member, py.version)), member
    # An empty member is optional and missing, or not looked up on this major version.
    skipped = NEVER | (PY3_ONLY if py.version < (3, 0) else PY2_ONLY)
    for member in empty - skipped:
        base = member[:-4] if member.endswith("_ptr") else member
        assert base not in names and not any(n in names for n in UNICODE(base[9:])), member


def test_the_module_needs_no_interpreter_and_exports_only_its_entries():
    needed = tool(["readelf", "-d", PROBE_SO]).stdout
    libraries = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", needed))
    assert libraries <= {"libc.so.6", "libdl.so.2", "libpthread.so.0"}, libraries
    assert not any("python" in lib for lib in libraries)
    listed = tool(["nm", "-D", "--defined-only", PROBE_SO]).stdout.split("\n")
    exported = {line.split()[-1] for line in listed if line.strip()}
    assert exported == {"PyInit__xpy_probe", "init_xpy_probe", "XPy_DbgSetFailOnImport",
                        "XPy_SetDPrintfFile", "XPy_SetDPrintfNativeFile", "XPy_SetDPrintfMask"}


@pytest.mark.parametrize("library, message, sticky", [
    (None, "Failed to find module init function\n", 1),
    (TEST_EXT / "xpy_fakeruntime.so", "GetPtr() failed for Py_DecRef\n", 0),
])
def test_a_process_without_a_runtime_fails_every_binding(library, message, sticky):
    ran = tool([TEST_EXT / "xpy_noruntime"] + ([library] if library else []))
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == ["rc=-1 initialized=0 failed_to_initialize=%d" % sticky] * 2
    # No runtime at all is told once; a runtime that lacks a name is retried in full.
    assert ran.stderr == message * (1 if sticky else 2)


@pytest.mark.parametrize("py", matrix())
def test_the_host_can_fail_the_import(py):
    got = py.run("""
import ctypes
lib = ctypes.CDLL(%r)
first = lib.XPy_DbgSetFailOnImport(1)
try:
    import _xpy_probe
    outcome = "imported"
except ImportError as e:
    outcome = str(e)
print(json.dumps([first, outcome, lib.XPy_DbgSetFailOnImport(0)]))
""" % str(PROBE_SO))
    assert got == [0, "Unable to init XPy", 1]


@pytest.mark.parametrize("py", matrix())
def test_the_binding_traces_to_a_native_target_set_before_import(py, tmp_path):
    log = tmp_path / "binding.log"
    got = py.run("""
import ctypes, os
lib = ctypes.CDLL(%r)
fd = os.open(%r, os.O_WRONLY | os.O_CREAT, 0o600)
lib.XPy_SetDPrintfNativeFile(fd, None)
previous = lib.XPy_SetDPrintfMask(4)
import _xpy_probe
late = lib.XPy_SetDPrintfFile(None, -1, None)
os.close(fd)
print(json.dumps([previous, late]))
""" % (str(PROBE_SO), str(log)))
    assert got == [84, 1]
    lines = log.read_text().splitlines()
    major = py.version[0]
    assert lines[0].startswith("IsFreeThreadingBuild(): c_func_ptr = ") or major == 2
    assert ("FindInitFunction() succeeded major_version = %d, free_t_build = 0, "
            "pydebug_build = 0" % major) in lines
    assert "pyobject_offsets: refcnt=0 type=8 mutex=-1 overflow=%s flags=%s" % (
        ("4", "6") if py.version >= (3, 14) else ("-1", "-1")) in lines
    assert lines[-1] == "XPy_InitializeGlobalData() succeeded"
    assert any(l.startswith("typeobject: ") for l in lines) == (py.version >= (3, 8))


def sanitized():
    import _sanitizer_probe
    return _sanitizer_probe.Sanitized()


def cross_built(arch, name):
    """A file of the cross build for `arch`; skips where there is none."""
    if sanitized():
        pytest.skip("the sanitizer build does not cross-compile the runtime")
    from conftest import BUILD
    path = BUILD / "cross" / arch / name
    if not path.exists():
        pytest.skip("no %s cross build (its compiler is missing)" % arch)
    return path


def walk(program, runner=()):
    """The offset walk program's rows by (version, debug, free-threaded), and its
    messages."""
    ran = tool(list(runner) + [program])
    assert ran.returncode == 0, ran.stderr
    rows = {(tuple(r["version"]), r["debug"], r["free_threaded"]): r
            for r in map(json.loads, ran.stdout.splitlines())}
    return rows, ran.stderr


def check_layouts(rows, layouts):
    for version, debug, free_threaded, group, fields in layouts:
        got = rows[(version, debug, free_threaded)][group]
        assert {k: got[k] for k in fields} == fields, (version, debug, free_threaded, group)


ALL_ABSENT = lambda *names: {n: -1 for n in names}
TSTATE_FIELDS = ("next", "interp", "frame", "c_tracefunc", "c_traceobj", "thread_id", "tracing",
                 "use_tracing", "cframe", "what_event", "dict")

# Offsets of 64-bit builds that no interpreter of the matrix shows: debug and
# free-threaded headers, and a version newer than the tables.
LAYOUT_64BIT = [
    ((3, 12), 0, 0, "pyobject", {"refcnt": 0, "type": 8}),
    ((3, 12), 1, 0, "pyobject", {"refcnt": 16, "type": 24}),
    ((3, 14), 0, 0, "pyobject", {"refcnt": 0, "overflow": 4, "flags": 6, "type": 8}),
    ((3, 14), 0, 1, "pyobject", {"refcnt": -1, "flags": 8, "mutex": 10, "type": 24,
                                 "overflow": -1}),
    ((2, 7), 0, 0, "frame", {"back": 24}),
    # The debug header's two links shift every table that starts with a header.
    ((3, 10), 1, 0, "frame", {"back": 40}),
    ((3, 8), 1, 0, "typeobject", {"tp_basicsize": 48}),
    ((3, 11), 0, 0, "tstate", {"frame": -1, "cframe": 56}),
    ((3, 15), 0, 0, "pyobject", {"refcnt": 0, "overflow": 4, "flags": 6, "type": 8}),
    ((3, 15), 0, 0, "tstate", ALL_ABSENT(*TSTATE_FIELDS)),
    ((3, 15), 0, 0, "frame", ALL_ABSENT("back", "code", "trace", "lineno", "iblock")),
    ((3, 15), 0, 0, "cframe", {"current_frame": -1}),
    ((3, 15), 0, 0, "interpreter_state", {"eval_frame": -1}),
]


def test_the_offset_walk_of_builds_outside_the_matrix():
    rows, messages = walk(TEST_EXT / "xpy_offsetwalk")
    check_layouts(rows, LAYOUT_64BIT)
    for (version, debug, free_threaded), row in rows.items():
        assert row["refcnt_is_32bit"] == (1 if version >= (3, 12) else 0)
        assert row["can_update_refcount_directly"] == (0 if debug or free_threaded else 1)
    # Once per binding of a version without a thread-state table.
    newer = sum(1 for key in rows if key[0] > (3, 14))
    assert messages.count("Cannot find tstate fields for this python version\n") == newer


@pytest.mark.parametrize("py", matrix(only=["3.14"]))
@pytest.mark.parametrize("table, field, expected", [
    # The sum of the sizes with alignment, the end not rounded up.
    ("py3d7_core_config_fields", None, 220),
    ("pre312_pyobject_fields", "ob_type", 8),
    ("py3d10_cframe_fields", "previous", 8),
    ("py3d7_tstate_fields", "nothing_of_that_name", -1),
    # Entries after an embedded record of unknown size cannot be located until its
    # size is filled in, which only a 3.7 binding does.
    ("py3d7_interpreter_state_fields", "fscodec_initialized", 132),
    ("py3d7_interpreter_state_fields", "eval_frame", -1),
])
def test_the_offset_walk_over_one_table(py, table, field, expected):
    assert py.run("import _xpy_probe as p\nprint(json.dumps(p.walk(%r, %r)))"
                  % (table, field)) == expected


# Offsets of a 32-bit build, where the pointer and the long are 4 bytes.
LAYOUT_32BIT = [
    ((2, 7), 0, 0, "frame", {"back": 12, "stacktop": 36, "trace": 40, "iblock": 68}),
    ((3, 10), 0, 0, "frame", {"trace": 36, "lineno": 56, "state": 64, "stacktop": -1}),
    ((3, 12), 0, 0, "pyobject", {"refcnt": 0, "type": 4}),
    ((3, 14), 0, 0, "tstate", {"interp": 8, "tracing": 44, "cframe": 52, "thread_id": 92}),
    ((3, 14), 0, 1, "pyobject", {"refcnt": -1, "flags": 4, "mutex": 6, "type": 16}),
]


@pytest.mark.parametrize("arch, qemu", [("i386", "qemu-i386"), ("armhf", "qemu-arm")])
def test_the_offset_walk_of_32bit_builds(arch, qemu):
    rows, _ = walk(cross_built(arch, "xpy_offsetwalk"), [qemu])
    for (version, debug, free_threaded), row in rows.items():
        assert row["pointer"] == 4
        assert row["refcnt_is_32bit"] == (1 if version >= (3, 12) else 0)
        # Immortal counts are positive on 32-bit builds from 3.12 on: never in place.
        assert row["can_update_refcount_directly"] == (
            0 if version >= (3, 12) or debug or free_threaded else 1), version
    check_layouts(rows, LAYOUT_32BIT)


@pytest.mark.parametrize("arch, machine", [("i386", "Intel 80386"), ("armhf", "ARM"),
                                           ("aarch64", "AArch64")])
def test_the_runtime_builds_for_other_platforms(arch, machine):
    module = cross_built(arch, "_xpy_probe.so")
    header = tool(["readelf", "-h", "-d", module]).stdout
    assert re.search(r"Machine:\s+%s" % re.escape(machine), header)
    assert "python" not in header
