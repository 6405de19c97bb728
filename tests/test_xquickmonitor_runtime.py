"""xquickmonitor's object runtime in the test process: the module object and its typed
globals, function objects (names, final attributes, defaults records, the argument
parser and its messages), managed structs, and the classes made from tables."""
import sys
import weakref

import pytest

from xqmon_common import clean_module, xqm  # noqa: F401

FUNCTION_TYPE = type(xqm.reset)
STRUCT_TYPE = type(xqm.lookup_canonical_pathname.__default_args__)

# ---------------------------------------------------------------------------
# The module object and its globals.

MODULE_GLOBALS = [
    "ctypes", "os", "sys", "threading", "time", "traceback", "types", "weakref", "typing",
    "dbgpythonapi", "dlog", "win32", "tCanonicalPathname", "kLogOther", "kLogFilenames",
    "kLogCore", "kLogBreakpoints", "kLogExceptions", "kLogIO", "kLogInternalFailures",
    "kLogThreading", "kLogInitialMonitoringCallbacks", "kLogSecondMonitoringCallbacks",
    "kPyStartEventId", "kPyReturnEventId", "kPyResumeEventId", "kPyYieldEventId",
    "kPyLineEventId", "kSysMonitoringDisable", "_GetPid", "_GetThreadIdent", "_GetPythonFrame",
    "_Code_RequestExtraIndexForOwnedRef", "_Code_GetExtra", "_Code_SetExtra", "_gDPrintfFile",
    "_gDPrintfMask", "_gThisProcessPid", "set_dprintf_file", "set_dprintf_mask",
    "get_dprintf_mask", "dprintf", "_CallNewObjectCallback", "CPerFile", "CPerCodeObject",
    "_gThreadStateDictKey", "_GetThreadStateDict", "_CPerThreadTssCache", "CPerThread",
    "_FrameCodeMatches", "CInitialCallback", "kRegularPathname", "kFrozenImportLibPathname",
    "kPseudoPathname", "kZirkShellPathname", "GetPathnameKind", "_CCanonicalPathnameMgr",
    "_gCanonicalPathnameMgr", "lookup_canonical_pathname", "register_canonical_pathname",
    "get_canonical_pathname", "set_checksum_callback", "get_checksum_callback",
    "_get_checksum_for_pathname", "_gInternalPathnameDict", "SetInternalPathnameDict",
    "IsInternalPathname", "IsInternalFrame", "GetNonInternalFrame", "reset",
    "UpdateThisProcessPid", "AddToThreadStateTracing", "_bench_callback"]
MODULE_FUNCTIONS = [
    "_GetPid", "_GetThreadIdent", "_GetPythonFrame", "_Code_RequestExtraIndexForOwnedRef",
    "_Code_GetExtra", "_Code_SetExtra", "set_dprintf_file", "set_dprintf_mask",
    "get_dprintf_mask", "dprintf", "_CallNewObjectCallback", "_GetThreadStateDict",
    "_FrameCodeMatches", "GetPathnameKind", "lookup_canonical_pathname",
    "register_canonical_pathname", "get_canonical_pathname", "set_checksum_callback",
    "get_checksum_callback", "_get_checksum_for_pathname", "SetInternalPathnameDict",
    "IsInternalPathname", "IsInternalFrame", "GetNonInternalFrame", "reset",
    "UpdateThisProcessPid", "AddToThreadStateTracing", "_bench_callback"]


def test_module_object_and_type():
    mtype = type(xqm)
    assert mtype.__name__ == "_ModuleSubclass_xquickmonitor"
    assert mtype.__module__ == "xquickmonitor"
    assert mtype.__mro__[1] is type(sys)
    assert xqm.__name__ == "xquickmonitor"
    assert sys.modules["tserver.xquickmonitor"] is xqm
    # Every global is a getter of the type, none a module-dict entry.
    assert [n for n in MODULE_GLOBALS if n in vars(xqm)] == []
    assert len(MODULE_GLOBALS) == 73 and all(n in vars(mtype) for n in MODULE_GLOBALS)


@pytest.mark.parametrize("name, expected", [
    ("kLogOther", 1), ("kLogFilenames", 2), ("kLogCore", 4), ("kLogBreakpoints", 8),
    ("kLogExceptions", 16), ("kLogIO", 32), ("kLogInternalFailures", 64),
    ("kLogThreading", 128), ("kLogInitialMonitoringCallbacks", 256),
    ("kLogSecondMonitoringCallbacks", 512), ("kRegularPathname", 0),
    ("kFrozenImportLibPathname", 3), ("kPseudoPathname", 4), ("kZirkShellPathname", 5),
    ("kPyStartEventId", sys.monitoring.events.PY_START),
    ("kPyReturnEventId", sys.monitoring.events.PY_RETURN),
    ("kPyResumeEventId", sys.monitoring.events.PY_RESUME),
    ("kPyYieldEventId", sys.monitoring.events.PY_YIELD),
    ("kPyLineEventId", sys.monitoring.events.LINE),
])
def test_integer_globals(name, expected):
    value = getattr(xqm, name)
    assert type(value) is int and value == expected


@pytest.mark.parametrize("name", ["ctypes", "os", "sys", "threading", "time", "traceback",
                                  "types", "weakref", "typing"])
def test_imported_modules_are_the_standard_ones(name):
    assert getattr(xqm, name) is sys.modules[name]


def test_object_globals():
    from tserver import dbgpythonapi
    from zirkbase import dlog
    assert xqm.dbgpythonapi is dbgpythonapi
    assert xqm.dlog is dlog
    assert xqm.win32 is None
    assert xqm.tCanonicalPathname is str
    assert xqm.kSysMonitoringDisable is sys.monitoring.DISABLE
    assert type(xqm._gThreadStateDictKey) is object
    assert type(xqm._gCanonicalPathnameMgr) is xqm._CCanonicalPathnameMgr
    assert xqm._gThisProcessPid == xqm._GetPid()
    for name in MODULE_FUNCTIONS:
        f = getattr(xqm, name)
        assert type(f) is FUNCTION_TYPE and f.__name__ == name and f.__doc__ == ""


@pytest.mark.parametrize("name", ["reset", "kLogCore", "_gDPrintfFile", "CPerFile"])
def test_globals_have_getters_only(name):
    before = getattr(xqm, name)
    with pytest.raises(AttributeError):
        setattr(xqm, name, None)
    with pytest.raises(AttributeError):
        delattr(xqm, name)
    assert getattr(xqm, name) is before or getattr(xqm, name) == before


def test_a_getter_refuses_another_object():
    getter = vars(type(xqm))["kLogCore"]
    with pytest.raises(TypeError):
        getter.__get__(5)
    with pytest.raises(TypeError):
        getter.__get__(sys)


def test_a_module_object_made_by_calling_the_type_answers_with_exceptions():
    bare = type(xqm)("bare")
    for name in MODULE_GLOBALS:
        with pytest.raises(Exception):
            getattr(bare, name)


def test_dprintf_file_global_follows_set_and_reset(clean_module):
    class File:
        def write(self, text):
            pass
    f = File()
    xqm.set_dprintf_file(f, -1, None)
    assert xqm._gDPrintfFile is f
    xqm.reset()
    assert xqm._gDPrintfFile is None


# ---------------------------------------------------------------------------
# Function objects.

@pytest.mark.parametrize("func, qualname", [
    (xqm.CPerFile.__init__, "CPerFile.CPerFile___init__"),
    (xqm.CPerFile.UpdateChecksum, "CPerFile.CPerFile_UpdateChecksum"),
    (xqm._CCanonicalPathnameMgr.Lookup, "_CCanonicalPathnameMgr._CCanonicalPathnameMgr_Lookup"),
    (xqm.CPerCodeObject.GetPerCodeObject.__func__, "CPerCodeObject.CPerCodeObject_GetPerCodeObject"),
])
def test_method_names(func, qualname):
    assert func.__qualname__ == qualname
    assert func.__name__ == qualname.split(".")[1]
    assert func.__obj_class__ is getattr(xqm, qualname.split(".")[0])
    assert func.__doc__ == ""


def test_module_function_has_no_owning_class():
    with pytest.raises(AttributeError, match="^Attribute error$"):
        xqm.reset.__obj_class__
    with pytest.raises(AttributeError, match="^Attribute error$"):
        xqm.reset.__qualname__
    with pytest.raises(AttributeError, match="^Attribute error$"):
        xqm.reset.__mod__


@pytest.mark.parametrize("attr", ["__name__", "__doc__", "__default_args__", "__obj_class__"])
def test_final_attributes_refuse_a_second_value(attr):
    f = xqm.get_canonical_pathname if attr != "__obj_class__" else xqm.CPerFile.__init__
    before = getattr(f, attr)
    with pytest.raises(AttributeError) as info:
        setattr(f, attr, "other")
    assert str(info.value) == "The final attribute '%s' is already set: %r" % (attr, f)
    assert getattr(f, attr) is before


def test_an_unset_final_attribute_is_set_once_and_deleting_an_unset_one_succeeds():
    f = xqm._bench_callback
    del f.__obj_class__   # unset: nothing to do
    f = FUNCTION_TYPE.__new__(FUNCTION_TYPE)
    f.__mod__ = "m"
    assert f.__mod__ == "m"
    with pytest.raises(AttributeError, match="final attribute '__mod__'"):
        f.__mod__ = "n"
    f.__obj_class__ = 5
    f.__name__ = "plain"
    assert f.__qualname__ == "plain"


def test_m_reads_the_state_address_and_cannot_be_written():
    assert isinstance(xqm.reset.__m__, int) and xqm.reset.__m__ != 0
    assert xqm.reset.__m__ == xqm.dprintf.__m__ == xqm.CPerFile.__init__.__m__
    with pytest.raises(AttributeError):
        xqm.reset.__m__ = 0
    assert xqm.reset.__m__ == xqm.dprintf.__m__


def test_a_function_object_made_from_python_cannot_be_called():
    bare = object.__new__(FUNCTION_TYPE)
    with pytest.raises(TypeError):
        bare()
    with pytest.raises(AttributeError, match="^Attribute error$"):
        bare.__name__
    assert bare.__m__ == 0


@pytest.mark.parametrize("func, members", [
    (xqm.lookup_canonical_pathname, {"checksum": None}),
    (xqm.register_canonical_pathname, {"checksum": None, "kind": None}),
    (xqm.get_canonical_pathname, {"checksum": None}),
    (xqm.GetNonInternalFrame, {"depth": None}),
    (xqm._CCanonicalPathnameMgr.Lookup, {"checksum": None}),
    (xqm._CCanonicalPathnameMgr.Register, {"checksum": None, "kind": None}),
    (xqm._CCanonicalPathnameMgr.Get, {"checksum": None}),
    (xqm.CPerFile.GetPerFile.__func__, {"create": True}),
])
def test_defaults_records(func, members):
    record = func.__default_args__
    assert type(record) is STRUCT_TYPE
    for i, (name, value) in enumerate(members.items()):
        assert record[name] is value
        assert record[i] is value
    assert record[-1] is list(members.values())[-1]


@pytest.mark.parametrize("func", [xqm.reset, xqm.dprintf, xqm.CPerFile.__init__])
def test_functions_without_defaults_have_no_record(func):
    with pytest.raises(AttributeError, match="^Attribute error$"):
        func.__default_args__


@pytest.mark.parametrize("key, error, message", [
    (1, IndexError, "index out of range"),
    (-2, IndexError, "index out of range"),
    ("nosuch", KeyError, "nosuch"),
    (1.5, TypeError, "key must be int or str"),
])
def test_defaults_record_keys(key, error, message):
    record = xqm.get_canonical_pathname.__default_args__
    with pytest.raises(error, match=message):
        record[key]


@pytest.mark.parametrize("key, value, error, message", [
    ("checksum", None, None, None),
    ("checksum", "deleted", TypeError, "deletion not supported"),
    ("remove", 1, TypeError, "unsupported member type"),
    ("nosuch", 1, KeyError, "nosuch"),
])
def test_defaults_record_assignment(key, value, error, message):
    record = xqm.CPerFile._UpdateByChecksum.__default_args__
    if error is None:
        record[key] = value
        assert record[key] is value
        return
    with pytest.raises(error, match=message):
        if value == "deleted":
            del record[key]
        else:
            record[key] = value


def test_a_boolean_default_is_read_by_the_entry_not_by_subscript():
    record = xqm.CPerFile._UpdateByChecksum.__default_args__
    with pytest.raises(TypeError, match="unsupported member type"):
        record["remove"]


def test_the_record_type_is_not_constructible_from_python():
    with pytest.raises(TypeError):
        STRUCT_TYPE(0, 16)
    with pytest.raises(TypeError):
        object.__new__(STRUCT_TYPE)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "argument is missing"),
    (("x", None, 3), {}, "Excess positional arguments passed to function"),
    (("x",), {"pathname": "x"}, "argument has both a positional value and a keyword value"),
    (("x",), {"nosuch": 1}, "Excess keyword arguments passed to function"),
    ((), {"pathname": "x", "checksum": None, "other": 2}, "Excess keyword arguments passed to function"),
    ((1,), {}, r"expected str, got <class 'int'>"),
    (("x",), {"checksum": 5}, r"expected str \| None, got <class 'int'>"),
])
def test_argument_parsing_messages(clean_module, args, kwargs, message):
    with pytest.raises(TypeError, match="^%s$" % message):
        xqm.lookup_canonical_pathname(*args, **kwargs)


@pytest.mark.parametrize("func, args, message", [
    (xqm.reset, (1,), "Excess positional arguments passed to function"),
    (xqm.SetInternalPathnameDict, ([],), r"expected dict, got <class 'list'>"),
    (xqm.AddToThreadStateTracing, ("1",), r"expected int, got <class 'str'>"),
    (xqm.GetNonInternalFrame, ("1",), r"expected int \| None, got <class 'str'>"),
    (xqm.register_canonical_pathname, ("x", None, "3"), r"expected int \| None, got <class 'str'>"),
    (xqm.set_dprintf_mask, ("1",), "an integer is required"),
    (xqm.CPerFile.GetPerFile, ("p", 1), r"expected bool, got <class 'int'>"),
    (xqm.CPerFile.UpdateChecksum, (5,), r"expected CPerFile, got <class 'int'>"),
    (xqm._CCanonicalPathnameMgr.Reset, (5,), r"expected _CCanonicalPathnameMgr, got <class 'int'>"),
    (xqm.CPerCodeObject._AddToPerFile, ("x",), r"expected CPerCodeObject, got <class 'str'>"),
])
def test_declared_types(func, args, message):
    with pytest.raises(TypeError, match="^%s$" % message):
        func(*args)


def test_keywords_and_defaults_reach_the_body(clean_module):
    assert xqm.GetPathnameKind(pathname="<frozen os>") == 3
    assert xqm.register_canonical_pathname(kind=3, pathname="anything") == "anything"
    assert xqm._bench_callback(n=2, code_object=None, callback=lambda c: None) == 2


def test_calls_from_native_code_use_the_vectorcall_slot():
    # map() calls through the vectorcall protocol with no argument tuple.
    assert list(map(xqm.GetPathnameKind, ["", "<x>", "/a"])) == [4, 4, 0]
    assert type(xqm.reset).__call__(xqm.GetPathnameKind, "x-zirkide-python-shell://1") == 5


# ---------------------------------------------------------------------------
# Classes made from tables.

@pytest.mark.parametrize("cls, meta_name", [
    (xqm.CPerFile, "CPerFile_class"),
    (xqm.CPerCodeObject, "CPerCodeObject_class"),
    (xqm._CCanonicalPathnameMgr, "_CCanonicalPathnameMgr_class"),
    (xqm._CPerThreadTssCache, "_CPerThreadTssCache_class"),
    (xqm.CPerThread, "CPerThread_class"),
    (xqm.CInitialCallback, "CInitialCallback_class"),
])
def test_class_and_metaclass(cls, meta_name):
    assert type(cls).__name__ == meta_name and type(cls).__module__ == "xquickmonitor"
    assert cls.__module__ == "xquickmonitor" and cls.__bases__ == (object,)
    assert weakref.ref(cls)() is cls
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, method", [
    (xqm.CPerFile, "GetPerFile"),
    (xqm.CPerFile, "__init__"),
    (xqm.CPerCodeObject, "_GetPathnameToUse"),
    (xqm._CCanonicalPathnameMgr, "Lookup"),
    (xqm._CCanonicalPathnameMgr, "kNotFoundTtlSeconds"),
    (xqm._CPerThreadTssCache, "Get"),
    (xqm.CPerThread, "GetPerThread"),
    (xqm.CPerThread, "_CCapsule"),
    (xqm.CPerThread._CCleanupSupport, "Clear"),
    (xqm.CInitialCallback, "Callback"),
    (xqm.CInitialCallback, "_kOffsetForGetFrameInGetPerCodeObject"),
])
def test_methods_and_final_class_attributes_refuse_assignment(cls, method):
    before = getattr(cls, method)
    with pytest.raises(AttributeError) as info:
        setattr(cls, method, None)
    assert str(info.value) == "The final attribute '%s' is already set: %r" % (method, cls)
    assert getattr(cls, method) == before


def test_class_methods_bind_to_the_class_and_instance_methods_to_the_instance(clean_module):
    per_file = xqm.CPerFile("/x/y.py")
    assert per_file.GetPerFile.__self__ is xqm.CPerFile
    assert xqm.CPerFile.GetPerFile.__self__ is xqm.CPerFile
    assert per_file.UpdateChecksum.__self__ is per_file
    assert type(xqm.CPerFile.UpdateChecksum) is FUNCTION_TYPE
    with pytest.raises(AttributeError):
        per_file._fPerFileDict = {}
    with pytest.raises(AttributeError):
        per_file.GetPerFile = None


def test_class_data_attributes_are_assignable_through_the_class(clean_module):
    saved = xqm.CPerFile._fPerFileDict
    try:
        xqm.CPerFile._fPerFileDict = replacement = {}
        assert xqm.CPerFile._fPerFileDict is replacement
        del xqm.CPerFile._fPerFileDict
        with pytest.raises(AttributeError, match="^Attribute error$"):
            xqm.CPerFile._fPerFileDict
        with pytest.raises(AttributeError, match="^Attribute error$"):
            xqm.CPerFile.GetPerFile("/p")
    finally:
        xqm.CPerFile._fPerFileDict = saved


def test_instance_fields(clean_module):
    per_file = xqm.CPerFile("/x/y.py")
    assert not hasattr(per_file, "__dict__")
    per_file.fChecksum = "abc"
    assert per_file.fChecksum == "abc"
    del per_file.fBpSetByLineno
    with pytest.raises(AttributeError, match="^Attribute error$"):
        per_file.fBpSetByLineno
    with pytest.raises(AttributeError):
        per_file.other = 1


def test_manager_class_attributes():
    mgr = xqm._gCanonicalPathnameMgr
    assert xqm._CCanonicalPathnameMgr.kNotFoundTtlSeconds == 3
    assert mgr.kNotFoundTtlSeconds == 3
    assert mgr.Lookup.__self__ is mgr


@pytest.mark.parametrize("accessor_obj, message", [
    (5, r"^expected CPerFile instance, got <class 'int'>$"),
])
def test_instance_data_accessor_names_the_class(accessor_obj, message):
    getter = vars(xqm.CPerFile)["fChecksum"]
    with pytest.raises(TypeError):
        getter.__get__(accessor_obj)


def test_a_class_method_called_with_a_foreign_class_names_the_metaclass():
    with pytest.raises(TypeError, match=r"^expected CPerFile_class instance, got 5$"):
        xqm.CPerFile.GetPerFile.__func__(5, "/p.py")


@pytest.mark.parametrize("remove", ["yes", 1, [0]])
def test_a_truth_parameter_takes_any_object(clean_module, remove):
    per_file = xqm.CPerFile("/t.py")
    per_file._UpdateByChecksum("sum", False)
    assert xqm.CPerFile.GetPerFileSetForChecksum("sum") == {per_file}
    per_file._UpdateByChecksum("sum", remove)
    assert xqm.CPerFile._fByChecksum == {}
