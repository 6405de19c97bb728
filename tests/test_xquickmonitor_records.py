"""xquickmonitor's per-file and per-code-object records: registries, checksum sets,
code-object extra slots and the dictionary path, pathnames from frames, death of code
objects, new-record callbacks, and records made before `reset`."""
import gc
import os
import sys

import pytest

from xqmon_common import clean_module, fresh_code, xqm  # noqa: F401

PF = xqm.CPerFile
PCO = xqm.CPerCodeObject


@pytest.fixture
def checksums(clean_module):
    """A checksum callback answering from a dict the test fills."""
    table = {}
    xqm.set_checksum_callback(table.get)
    return table


# ---------------------------------------------------------------------------
# CPerFile.

def test_get_per_file_registers_once_and_tells_the_callback_after_storing(clean_module):
    seen = []
    PF.SetNewPerFileCreatedCallback(lambda pf: seen.append(PF.GetPerFile(pf.fCanonicalPathname, False)))
    assert PF.GetPerFile("/p.py", False) is None and seen == []
    first = PF.GetPerFile("/p.py")
    assert PF.GetPerFile("/p.py") is first and seen == [first]
    assert (first.fBpSetByLineno, first.fKnownPerCodeObjects, first.fChecksum) == ({}, set(), None)
    assert PF.GetAllPerFiles() == [first] and PF.GetAllPerFiles() is not PF.GetAllPerFiles()


def test_a_raising_new_file_callback_leaves_the_object_registered(clean_module):
    calls = []
    def callback(pf):
        calls.append(pf)
        raise KeyError("cb")
    PF.SetNewPerFileCreatedCallback(callback)
    with pytest.raises(KeyError):
        PF.GetPerFile("/q.py")
    assert PF.GetPerFile("/q.py") is calls[0] and len(calls) == 1


def test_a_foreign_value_in_the_registry_is_refused(clean_module):
    PF._fPerFileDict["/r.py"] = 5
    with pytest.raises(TypeError, match=r"^expected CPerFile \| None, got <class 'int'>$"):
        PF.GetPerFile("/r.py")


def test_checksum_set_invariants_through_update_checksum(checksums):
    checksums.update({"/a.py": "s1", "/b.py": "s1"})
    a, b = PF.GetPerFile("/a.py"), PF.GetPerFile("/b.py")
    shared = PF.GetPerFileSetForChecksum("s1")
    assert shared == {a, b} and PF.GetPerFileSetForChecksum("s1") is shared
    checksums["/a.py"] = "s2"
    a.UpdateChecksum()
    assert (a.fChecksum, shared, PF.GetPerFileSetForChecksum("s2")) == ("s2", {b}, {a})
    checksums["/b.py"] = None
    b.UpdateChecksum()
    assert b.fChecksum is None and "s1" not in PF._fByChecksum
    checksums["/b.py"] = "s2"
    b.UpdateChecksum()
    assert PF.GetPerFileSetForChecksum("s2") == {a, b}
    b.UpdateChecksum()   # unchanged: nothing moves
    assert PF.GetPerFileSetForChecksum("s2") == {a, b}


def test_an_unknown_checksum_gives_a_new_unstored_set(checksums):
    first = PF.GetPerFileSetForChecksum("none")
    assert first == set() and PF.GetPerFileSetForChecksum("none") is not first
    assert PF._fByChecksum == {}
    with pytest.raises(TypeError, match=r"^expected str, got <class 'NoneType'>$"):
        PF.GetPerFileSetForChecksum(None)


def test_an_assigned_checksum_is_left_by_the_next_update(checksums):
    checksums["/a.py"] = "s1"
    a = PF.GetPerFile("/a.py")
    a.fChecksum = "assigned"
    assert PF.GetPerFileSetForChecksum("s1") == {a}
    a.UpdateChecksum()   # leaves the (empty) set of "assigned", joins "s1" again
    assert a.fChecksum == "s1" and PF.GetPerFileSetForChecksum("s1") == {a}


def test_update_by_checksum_removal_of_a_non_member_drops_an_emptied_key(checksums):
    checksums["/a.py"] = "s1"
    a = PF.GetPerFile("/a.py")
    PF.GetPerFileSetForChecksum("s1").clear()
    other = PF("/other.py")
    other._UpdateByChecksum("s1", True)
    assert "s1" not in PF._fByChecksum and a.fChecksum == "s1"


def test_a_direct_construction_is_filed_by_checksum_only(checksums):
    checksums["/d.py"] = "sd"
    direct = PF("/d.py")
    assert PF.GetPerFileSetForChecksum("sd") == {direct}
    assert PF.GetAllPerFiles() == [] and PF.GetPerFile("/d.py", False) is None


@pytest.mark.parametrize("mask, logged", [(0, False), (4, True), (1, False)])
def test_the_creation_log_line(clean_module, mask, logged):
    lines = []
    class File:
        def write(self, text):
            lines.append(text)
    xqm.set_dprintf_file(File(), -1, None)
    xqm.set_dprintf_mask(mask)
    PF.GetPerFile("/logged.py")
    assert lines == (["Creating CPerFile for /logged.py; checksum = None\n"] if logged else [])


def test_a_raising_checksum_callback_registers_nothing(clean_module):
    xqm.set_checksum_callback(lambda p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        PF.GetPerFile("/z.py")
    assert PF._fPerFileDict == {}


def test_a_deleted_field_fails_the_method_that_reads_it(checksums):
    a = PF.GetPerFile("/a.py")
    del a.fCanonicalPathname
    with pytest.raises(AttributeError, match="^Attribute error$"):
        a.UpdateChecksum()


# ---------------------------------------------------------------------------
# CPerCodeObject.

def frame_of(code_name="probe"):
    """A live frame of a fresh function, with its code object."""
    namespace = {}
    exec(compile("import sys\ndef %s():\n    return sys._getframe()\n" % code_name,
                 os.path.abspath(__file__), "exec"), namespace)
    frame = namespace[code_name]()
    return frame, frame.f_code


def test_records_are_made_once_and_found_through_the_extra_slot(clean_module):
    frame, code = frame_of()
    assert PCO.GetPerCodeObject(code, False) is None
    assert PCO._fPerCodeObjectDict == {}
    rec = PCO.GetPerCodeObject(code, True, frame)
    assert PCO.GetPerCodeObject(code) is rec is PCO._GetExistingPerCodeObject(code)
    assert xqm._Code_GetExtra(code, PCO._fCodeObjectExtraIndex) is rec
    assert PCO._GetExistingPerCodeObjectFromWeakref(code) is rec
    here = os.path.abspath(__file__)
    assert (rec.fPathnameToReport, rec.fCanonicalPathname) == (here, here)
    assert (rec.fIsInternalKnown, rec.fIsInternal, rec.fUpdatePathnameNeeded) == (True, False, False)
    assert (rec.fEnabledBpLinenos, rec.fSteppingEventsNeededCount, rec.fReturnEventsNeededCount) == (None, 0, 0)
    assert rec in PF.GetPerFile(here, False).fKnownPerCodeObjects


def test_fields_of_a_record(clean_module):
    rec = PCO.GetPerCodeObject(fresh_code(), True, None)
    rec.fSteppingEventsNeededCount = 3
    rec.fIsInternal = "yes"
    rec.fEnabledBpLinenos = {4}
    assert (rec.fSteppingEventsNeededCount, rec.fIsInternal, rec.fEnabledBpLinenos) == (3, True, {4})
    with pytest.raises(TypeError):
        rec.fReturnEventsNeededCount = "x"


def test_a_record_without_a_frame_is_updated_by_the_first_frame(clean_module):
    frame, code = frame_of("later")
    rec = PCO.GetPerCodeObject(code, True, None)
    assert (rec.fUpdatePathnameNeeded, rec.fIsInternalKnown) == (True, False)
    PCO.GetPerCodeObject(code)   # no frame: nothing changes
    assert rec.fUpdatePathnameNeeded is True
    assert PCO.GetPerCodeObject(code, True, frame) is rec
    assert rec.fUpdatePathnameNeeded is False and rec.fIsInternalKnown is False  # same name


def test_an_update_to_another_name_moves_the_record(clean_module, tmp_path):
    module = tmp_path / "mod.py"
    module.write_text("import sys\ndef f():\n    return sys._getframe()\n")
    namespace = {"__file__": str(module)}
    exec(compile(module.read_text(), "<frozen mod>", "exec"), namespace)
    frame = namespace["f"]()
    rec = PCO.GetPerCodeObject(frame.f_code, True, None)
    assert rec.fCanonicalPathname == "<frozen mod>"
    assert rec.fPathnameToReport == "<frozen mod>"
    PCO.GetPerCodeObject(frame.f_code, True, frame)
    assert rec.fCanonicalPathname == str(module) and rec.fIsInternalKnown is True
    # The name from the frame's globals is not made absolute for reporting.
    assert rec.fPathnameToReport == str(module)
    assert rec in PF.GetPerFile(str(module), False).fKnownPerCodeObjects
    assert rec not in PF.GetPerFile("<frozen mod>", False).fKnownPerCodeObjects


@pytest.mark.parametrize("filename, report, canonical", [
    ("<string>", "<string>", None),
    ("", "", None),
    ("<frozen zipimport>", "<frozen zipimport>", "<frozen zipimport>"),
    ("x-zirkide-python-shell://7", "x-zirkide-python-shell://7", "x-zirkide-python-shell://7"),
    ("rel/m.pyc", os.path.abspath("rel/m.py"), os.path.abspath("rel/m.py")),
    ("/abs/M.PYO", "/abs/M.PY", "/abs/M.PY"),
    ("/abs/m.pyw", "/abs/m.pyw", "/abs/m.pyw"),
])
def test_pathnames_by_kind(clean_module, filename, report, canonical):
    code = compile("pass", filename, "exec")
    assert PCO._GetPathnameToUse(code, None, False) == report
    assert PCO._GetPathnameToUse(code, None, True) == canonical


def test_frozen_standard_library_code_takes_its_file_from_the_frame(clean_module):
    import importlib._bootstrap as bootstrap
    seen = {}
    def probe(frame, depth):
        seen["depth" + str(depth)] = PCO._GetPathnameToUse(code, frame, True)
    code = bootstrap._call_with_frames_removed.__code__
    assert code.co_filename.startswith("<frozen ")
    frames = []
    bootstrap._call_with_frames_removed(lambda: frames.append(sys._getframe(1)))
    frame = frames[0]
    assert frame.f_code is code
    assert PCO._GetPathnameToUse(code, frame, False) == bootstrap.__file__
    assert PCO._GetPathnameToUse(code, frame, True) == xqm.get_canonical_pathname(bootstrap.__file__)
    assert PCO._GetPathnameToUse(code, None, True) == code.co_filename


def test_the_frame_walk_stops_after_one_hundred_frames(clean_module):
    namespace = {"__file__": "/from/globals.py"}
    # outer, then inner 101 times: outer's frame is 101 frames behind the innermost.
    exec(compile("import sys\ndef outer():\n    return inner(100)\n"
                 "def inner(n):\n    return sys._getframe() if n == 0 else inner(n - 1)\n",
                 "<frozen deep>", "exec"), namespace)
    top = namespace["outer"]()
    outer_code = namespace["outer"].__code__
    assert PCO._GetPathnameToUse(outer_code, top, False) == "<frozen deep>"
    assert PCO._GetPathnameToUse(outer_code, top.f_back, False) == "/from/globals.py"


def test_a_non_text_file_global_propagates(clean_module):
    namespace = {"__file__": 5}
    exec(compile("import sys\ndef f():\n    return sys._getframe()\n", "<frozen bad>", "exec"), namespace)
    frame = namespace["f"]()
    with pytest.raises(AttributeError):
        PCO._GetPathnameToUse(frame.f_code, frame, True)


def test_death_of_the_code_object_removes_the_record(clean_module):
    code = fresh_code(filename="/dying/m.py")
    rec = PCO.GetPerCodeObject(code, True, None)
    per_file = PF.GetPerFile("/dying/m.py", False)
    assert per_file.fKnownPerCodeObjects == {rec} and len(PCO._fPerCodeObjectDict) == 1
    del code
    gc.collect()
    assert per_file.fKnownPerCodeObjects == set() and PCO._fPerCodeObjectDict == {}


def test_the_dictionary_path_without_an_extra_slot(clean_module):
    PCO._fCodeObjectExtraIndex = -1
    code = fresh_code()
    rec = PCO.GetPerCodeObject(code, True, None)
    assert PCO.GetPerCodeObject(code) is rec
    assert xqm._Code_GetExtra(code, _reserved()) is None
    assert list(PCO._fPerCodeObjectDict.values()) == [rec]


def _reserved():
    from xqmon_common import _EXTRA_INDEX
    return _EXTRA_INDEX


def test_a_foreign_object_in_the_slot_is_refused(clean_module):
    code = fresh_code()
    xqm._Code_SetExtra(code, PCO._fCodeObjectExtraIndex, "foreign")
    with pytest.raises(TypeError, match=r"^expected CPerCodeObject \| None, got <class 'str'>$"):
        PCO.GetPerCodeObject(code)


def test_a_raising_new_record_callback(clean_module):
    calls = []
    def callback(rec):
        calls.append(rec)
        raise RuntimeError("told")
    PCO.SetNewPerCodeObjectCreatedCallback(callback)
    code = fresh_code(filename="/cb/m.py")
    with pytest.raises(RuntimeError, match="told"):
        PCO.GetPerCodeObject(code, True, None)
    rec = PCO.GetPerCodeObject(code)
    assert calls == [rec] and rec in PF.GetPerFile("/cb/m.py", False).fKnownPerCodeObjects


def test_the_new_record_callback_runs_without_monitoring_events(clean_module):
    tool = sys.monitoring.PROFILER_ID
    events = []
    def marker():
        return 1
    sys.monitoring.use_tool_id(tool, "xqmon-test")
    try:
        sys.monitoring.register_callback(tool, sys.monitoring.events.PY_START,
                                         lambda code, offset: events.append(code.co_name))
        sys.monitoring.set_events(tool, sys.monitoring.events.PY_START)
        PCO.SetNewPerCodeObjectCreatedCallback(lambda rec: marker())
        PCO.GetPerCodeObject(fresh_code(), True, None)
        marker()
    finally:
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.register_callback(tool, sys.monitoring.events.PY_START, None)
        sys.monitoring.free_tool_id(tool)
    assert events.count("marker") == 1


def test_a_direct_construction_replaces_the_found_record(clean_module):
    code = fresh_code(filename="/twice/m.py")
    first = PCO.GetPerCodeObject(code, True, None)
    second = PCO(code, None)
    assert PCO.GetPerCodeObject(code) is second
    assert PF.GetPerFile("/twice/m.py", False).fKnownPerCodeObjects == {first, second}


def test_records_from_before_reset_count_as_absent(clean_module):
    code = fresh_code(filename="/old/m.py")
    old = PCO.GetPerCodeObject(code, True, None)
    xqm.reset()
    assert PCO.GetPerCodeObject(code, False) is None
    new = PCO.GetPerCodeObject(code, True, None)
    assert new is not old and PCO.GetPerCodeObject(code) is new
    assert list(PCO._fPerCodeObjectDict.values()) == [new]
    assert PF.GetPerFile("/old/m.py", False).fKnownPerCodeObjects == {new}


def test_internal_records_follow_the_internal_dict(clean_module):
    frame, code = frame_of("internal")
    xqm.SetInternalPathnameDict({os.path.abspath(__file__): True})
    assert xqm.IsInternalFrame(frame) is True
    assert PCO.GetPerCodeObject(code, False) is None   # the test made no record
    rec = PCO.GetPerCodeObject(code, True, frame)
    assert rec.fIsInternal is True and xqm.IsInternalFrame(frame) is True
    rec.fIsInternal = False
    assert xqm.IsInternalFrame(frame) is False


# ---------------------------------------------------------------------------
# Code-object extra slots: only the module's own.

def test_extra_slots_hold_owned_references(clean_module):
    index = xqm._Code_RequestExtraIndexForOwnedRef()
    code = fresh_code()
    value = object()
    assert xqm._Code_GetExtra(code, index) is None
    xqm._Code_SetExtra(code, index, value)
    assert xqm._Code_GetExtra(code, index) is value
    count = sys.getrefcount(value)
    xqm._Code_SetExtra(code, index, "other")
    assert sys.getrefcount(value) == count - 1


@pytest.mark.parametrize("index", [-1, 200, 10**6])
def test_extra_slots_not_reserved_by_the_module_are_refused(index):
    code = fresh_code()
    with pytest.raises(ValueError, match="not reserved"):
        xqm._Code_GetExtra(code, index)
    with pytest.raises(ValueError, match="not reserved"):
        xqm._Code_SetExtra(code, index, 1)


def test_extra_slots_of_a_non_code_object():
    with pytest.raises(SystemError):
        xqm._Code_GetExtra("not code", _reserved())
    with pytest.raises(SystemError):
        xqm._Code_SetExtra("not code", _reserved(), 1)


def test_an_update_after_the_code_object_died_only_clears_the_flag(clean_module):
    code = fresh_code(filename="/gone/m.py")
    rec = PCO.GetPerCodeObject(code, True, None)
    del code
    gc.collect()
    assert rec.fCodeObjectWeakRef() is None
    rec._UpdatePathnameFromFrame(sys._getframe())
    assert (rec.fUpdatePathnameNeeded, rec.fCanonicalPathname, rec.fIsInternalKnown) == (False, "/gone/m.py", False)
