"""fasttracer's breakpoints under every interpreter of the matrix: the module functions'
records and lists, and real programs stopped by breakpoints under the debugger's
stand-in driver, in canonical and name modes."""
import hashlib
import json
import os
import textwrap

import pytest

from interpreters import matrix
from test_fasttracer_driver import drive, stops
from test_fasttracer_module import run

MODES = [1, 0]
MODE_IDS = ["canonical", "name"]


def drive_breaks(py, tmp_path, program, script, breaks, canonical=1, files=None, options=()):
    (tmp_path / "breaks.json").write_text(json.dumps(breaks))
    return drive(py, tmp_path, program, script,
                 ("--breaks", str(tmp_path / "breaks.json"), "--canonical", str(canonical))
                 + tuple(options), files=files)


def kinds(records, kind):
    return [r for r in records if r["kind"] == kind]


# ---------------------------------------------------------------- module functions

@pytest.mark.parametrize("py", matrix())
def test_records_lists_and_edits(py):
    got = run(py, """
        init()
        out = {}
        a = ft.set_break("f.py", "", 3, 1, 0, None, 0)
        b = ft.set_break("f.py", "", 3, 0, 1, "x > 1", 4)
        c = ft.set_break("g.py", "", 3, 1, 0, "", 0)
        ft.set_break("f.py", "", 9, 1, 0, None, 0)
        out["ids"] = [a, b, c]
        out["line"] = ft.get_breaks("f.py", 3)
        out["empty_cond"] = ft.get_breaks("g.py", 3)
        out["file"] = sorted(ft.get_file_breaks("f.py"))
        ft.enable_breaks("f.py", 3, 0)
        ft.ignore_breaks("f.py", 3, 7)
        ft.set_breaks_cond("f.py", 3, "y")
        out["edited"] = ft.get_breaks("f.py", 3)
        ft.set_breaks_cond("f.py", 3, "")
        out["cond_removed"] = [b[3] for b in ft.get_breaks("f.py", 3)]
        ft.clear_breaks("f.py", 3)
        out["cleared"] = [ft.get_breaks("f.py", 3), len(ft.get_breaks("g.py", 3))]
        out["changed"] = list(ft.get_changed_bps_lists())
        out["bad"] = [error(ft.set_break, "f.py", "", 1, 1, 0, 5, 0),
                      error(ft.set_breaks_cond, "f.py", 9, 1.5)]
        ft.clear_all_breaks()
        out["all_cleared"] = [ft.get_file_breaks("f.py"), ft.get_file_breaks("g.py")]
        ft.reset()
        out["after_reset"] = ft.set_break("f.py", "", 1, 1, 0, None, 0)
        print(json.dumps(out, sort_keys=True))
    """)
    assert got == {
        "ids": [1, 2, 3],
        "line": [[2, 0, 1, "x > 1", 4, 0], [1, 1, 0, None, 0, 0]],
        "empty_cond": [[3, 1, 0, None, 0, 0]],
        "file": [[3, 1, 1, 0, None, 0, 0], [3, 2, 0, 1, "x > 1", 4, 0], [9, 4, 1, 0, None, 0, 0]],
        "edited": [[2, 0, 1, "y", 7, 0], [1, 0, 0, "y", 7, 0]],
        "cond_removed": [None, None],
        "cleared": [[], 1],
        "changed": [[], []],
        "bad": [["TypeError", "cond must be a str or None"],
                ["TypeError", "cond must be a str or None"]],
        "all_cleared": [[], []],
        "after_reset": 1,
    }


@pytest.mark.parametrize("py", matrix())
def test_a_forked_child_ignores_events_until_fork_ok(py, tmp_path):
    # The process test of every event reads the process id the fork handler refreshes.
    (tmp_path / "forked.py").write_text("def f():\n    x = 1\n    return x\n")
    got = run(py, """
        sys.path.insert(0, %r)
        import forked
        hits = []
        def line(frame):
            hits.append(os.getpid())
            ft.continue_run()
        init(line=line)
        ft.set_break(os.path.join(sys.path[0], "forked.py"), "", 2, 1, 0, None, 0)
        ft.start_trace()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            forked.f()
            before = list(hits)
            ft.fork_ok()
            forked.f()
            os.write(w, json.dumps([before, hits == [os.getpid()]]).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        child = json.loads(os.read(r, 1000).decode())
        forked.f()
        ft.stop_trace()
        print(json.dumps([child, hits == [os.getpid()]]))
    """ % str(tmp_path))
    assert got == [[[], True], True]


# ---------------------------------------------------------------- programs

MODULE = """
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total
"""

IMPORTS_MOD = """
import mod

def main():
    return mod.work(5)

main()
"""


def at_line(func, line, *do):
    return {"kind": "line", "at": [func, line], "do": list(do)}


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("canonical", MODES, ids=MODE_IDS)
def test_set_before_the_import_with_a_condition_on_locals(py, tmp_path, canonical):
    bp = {"file": str(tmp_path / "mod.py"), "line": 4, "cond": "i == 3"}
    _, records = drive_breaks(py, tmp_path, IMPORTS_MOD,
                              [at_line("work", 4, ["local", "i"], "changed", "continue_run")],
                              [bp], canonical, files={"mod.py": MODULE})
    assert stops(records) == [("line", "work", 4)]
    assert [r["value"] for r in kinds(records, "local")] == ["3"]
    # Four hits were counted by the stop (the condition decides after the count).
    assert kinds(records, "changed")[0]["changed"] == [["mod.py", 4, 1, 1, 0, "i == 3", 0, 4]]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("canonical", MODES, ids=MODE_IDS)
@pytest.mark.parametrize("how", ["symlink", "checksum-copy"])
def test_reached_through_another_name_of_the_file(py, tmp_path, canonical, how):
    (tmp_path / "mod.py").write_text(MODULE.lstrip("\n"))
    other = tmp_path / "other" / "mod.py"
    other.parent.mkdir()
    bp = {"file": str(other), "line": 5}
    if how == "symlink":
        other.symlink_to(tmp_path / "mod.py")
    else:
        other.write_text(MODULE.lstrip("\n"))
        bp["checksum"] = hashlib.md5(other.read_bytes()).hexdigest()
    _, records = drive_breaks(py, tmp_path, IMPORTS_MOD,
                              [at_line("work", 5, "continue_run")], [bp], canonical)
    assert stops(records) == [("line", "work", 5)]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("canonical", MODES, ids=MODE_IDS)
def test_a_copy_with_another_checksum_does_not_match(py, tmp_path, canonical):
    (tmp_path / "mod.py").write_text(MODULE.lstrip("\n"))
    other = tmp_path / "other" / "mod.py"
    other.parent.mkdir()
    other.write_text(MODULE.lstrip("\n") + "# changed\n")
    bp = {"file": str(other), "line": 5, "checksum": hashlib.md5(other.read_bytes()).hexdigest()}
    _, records = drive_breaks(py, tmp_path, IMPORTS_MOD, [], [bp], canonical)
    assert stops(records) == []


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("canonical", MODES, ids=MODE_IDS)
def test_reached_through_a_pyc_name(py, tmp_path, canonical):
    # The module runs from mod.pyc (its source is gone): its __file__ names the .pyc,
    # which stands for mod.py.
    (tmp_path / "mod.py").write_text(MODULE.lstrip("\n"))
    py.run("""
        import py_compile
        py_compile.compile(%r, cfile=%r, doraise=True)
        print(1)
    """ % (str(tmp_path / "mod.py"), str(tmp_path / "mod.pyc")))
    (tmp_path / "mod.py").unlink()
    bp = {"file": str(tmp_path / "mod.py"), "line": 5}
    _, records = drive_breaks(py, tmp_path, IMPORTS_MOD, [at_line("work", 5, "continue_run")],
                              [bp], canonical)
    assert stops(records) == [("line", "work", 5)]


@pytest.mark.parametrize("py", matrix())
def test_temporary_with_ignore_count_stops_once_on_the_third_hit(py, tmp_path):
    program = """
        def main():
            for i in range(6):
                x = i
            breakpoint()
            return x

        main()
    """
    bp = {"file": str(tmp_path / "prog.py"), "line": 3, "temporary": 1, "ignore": 2}
    _, records = drive_breaks(py, tmp_path, program, [
        at_line("main", 3, ["local", "i"], "changed", "continue_run"),
        at_line("main", 4, "changed", "continue_run")], [bp])
    assert stops(records) == [("line", "main", 3), ("line", "main", 4)]
    assert [r["value"] for r in kinds(records, "local")] == ["2"]
    changed = kinds(records, "changed")
    assert [(c["deleted"], c["changed"]) for c in changed] == [([1], []), ([], [])]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("cond", ["1/0", "x ===", "Falsy()"])
def test_a_failing_condition_stops_and_keeps_the_exception_state(py, tmp_path, cond):
    program = """
        import sys

        class Falsy(object):
            def __bool__(self):
                raise ValueError("no truth")
            __nonzero__ = __bool__

        def main():
            try:
                raise KeyError("mine")
            except KeyError:
                x = 1
                seen = sys.exc_info()[1]
            print("kept %r" % (seen,))

        main()
    """
    bp = {"file": str(tmp_path / "prog.py"), "line": 12, "cond": cond, "ignore": 3}
    proc, records = drive_breaks(py, tmp_path, program,
                                 [at_line("main", 12, "changed", "continue_run")], [bp])
    assert stops(records) == [("line", "main", 12)]
    # The ignore count is not applied.
    assert kinds(records, "changed")[0]["changed"] == [["prog.py", 12, 1, 1, 0, cond, 3, 1]]
    assert "kept KeyError('mine'" in proc.stdout


@pytest.mark.parametrize("py", matrix())
def test_frames_without_breakpoints_stay_untraced_until_one_is_added(py, tmp_path):
    program = """
        def pause():
            breakpoint()
            return 0

        def worker():
            pause()
            a = 1
            return a

        worker()
    """
    add = ["set_break", {"file": str(tmp_path / "prog.py"), "line": 7}]
    _, records = drive_breaks(py, tmp_path, program, [
        at_line("pause", 2, "continue_run", ["f_trace", 1], add, ["f_trace", 1]),
        at_line("worker", 7, "continue_run")], [])
    assert stops(records) == [("line", "pause", 2), ("line", "worker", 7)]
    assert [(r["func"], r["traced"]) for r in kinds(records, "f_trace")] == \
        [("worker", False), ("worker", True)]


@pytest.mark.parametrize("py", matrix())
def test_hits_disabled_and_cleared_breakpoints(py, tmp_path):
    program = """
        def main():
            for i in range(3):
                x = i
                y = i
            breakpoint()
            return x

        main()
    """
    prog = str(tmp_path / "prog.py")
    breaks = [{"file": prog, "line": 3}, {"file": prog, "line": 3},
              {"file": prog, "line": 4, "enabled": 0}]
    _, records = drive_breaks(py, tmp_path, program, [
        at_line("main", 3, "continue_run"),
        at_line("main", 3, ["clear_breaks", prog, 3], "continue_run"),
        at_line("main", 5, "changed", "continue_run")], breaks)
    assert stops(records) == [("line", "main", 3), ("line", "main", 3), ("line", "main", 5)]
    # Cleared breakpoints are not reported; the disabled one counts nothing.
    assert kinds(records, "changed")[0] == dict(kinds(records, "changed")[0],
                                                deleted=[], changed=[])


@pytest.mark.parametrize("py", matrix())
def test_a_condition_that_clears_the_breakpoints(py, tmp_path):
    program = """
        def main():
            for i in range(3):
                x = i
            return x

        main()
    """
    prog = str(tmp_path / "prog.py")
    clear = "__import__('fasttracer').clear_all_breaks() or True"
    _, records = drive_breaks(py, tmp_path, program, [
        at_line("main", 3, "changed", "continue_run")],
        [{"file": prog, "line": 3}, {"file": prog, "line": 3, "cond": clear}])
    assert stops(records) == [("line", "main", 3)]
    assert kinds(records, "changed")[0]["changed"] == []
