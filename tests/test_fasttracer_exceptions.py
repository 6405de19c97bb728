"""fasttracer's exception stops under every interpreter of the matrix: the exception
modes with catch information, ignored locations, the fixed never-reported frames and
the per-frame exception records, in real programs under the debugger's stand-in."""
import json

import pytest

from interpreters import matrix
from test_fasttracer_driver import drive, stops
from test_fasttracer_module import run


def drive_exc(py, tmp_path, program, script, mode, catch_info=(), expect_rc=0):
    (tmp_path / "catch.json").write_text(json.dumps(list(catch_info)))
    return drive(py, tmp_path, program, script,
                 ("--exception-mode", str(mode), "--catch-info", str(tmp_path / "catch.json")),
                 expect_rc=expect_rc)


def exc_stops(records):
    return [(r["func"], r["line"], r["exc"]) for r in records if r["kind"] == "exception"]


def go_on(count):
    return [{"kind": "exception", "do": ["continue_run"]}] * count


HANDLER = """
def risky():
    raise ValueError("x")

def handler():
    try:
        risky()
    except ValueError:
        print("caught")

def main():
    handler()
    return 1

main()
"""


def catch(co_name, prints=1, parent=0, mod_name="*", containing_class="*"):
    return {"co_name": co_name, "mod_name": mod_name, "containing_class": containing_class,
            "prints": prints, "parent": parent}


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("mode,catch_info,expected", [
    (0, [catch("handler")], []),
    (2, [catch("handler")], []),
    (1, [], [("risky", 2, "ValueError"), ("handler", 6, "ValueError")]),
    (4, [], []),
    (4, [catch("handler")], [("handler", 6, "ValueError")]),
    (5, [catch("handler")], [("handler", 6, "ValueError")]),
    # The printing is done by the caller: the frame's exit is reported.
    (4, [catch("risky", parent=1)], [("risky", 2, "ValueError")]),
    (4, [catch("handler", prints=0)], []),
    (4, [catch("handler", mod_name="elsewhere")], []),
    (4, [catch("handler", mod_name="__main__")], [("handler", 6, "ValueError")]),
    # A module-level function has no containing class.
    (4, [catch("handler", containing_class="C")], []),
    # Catch-info objects lacking attributes are logged, never raised.
    (4, [{"co_name": "handler"}], []),
], ids=["mode0", "mode2", "mode1", "mode4-no-info", "mode4-prints", "mode5-prints",
        "mode4-parent-prints", "mode4-no-print", "other-module", "named-module", "class-given",
        "bad-info"])
def test_modes_and_catch_info(py, tmp_path, mode, catch_info, expected):
    proc, records = drive_exc(py, tmp_path, HANDLER, go_on(len(expected)), mode, catch_info)
    assert exc_stops(records) == expected
    assert "caught" in proc.stdout


RAISES = """
def main():
    try:
        raise KeyError("a")
    except KeyError:
        pass
    try:
        raise ValueError("b")
    except ValueError:
        pass

breakpoint()
main()
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("where", [None, 3, [1, 2], [3, 0], "link"])
def test_ignored_locations(py, tmp_path, where):
    prog = str(tmp_path / "prog.py")
    do = ["continue_run"]
    if where == "link":
        (tmp_path / "link.py").symlink_to(tmp_path / "prog.py")
        do = [["ignore_exc", str(tmp_path / "link.py"), 3, 1]] + do
    elif where is not None:
        do = [["ignore_exc", prog, where, 1]] + do
    first = [] if where is not None else [("main", 3, "KeyError")]
    expected = first + [("main", 7, "ValueError")]
    _, records = drive_exc(py, tmp_path, RAISES, [{"kind": "line", "do": do}] +
                           go_on(len(expected)), 1)
    assert exc_stops(records) == expected


@pytest.mark.parametrize("py", matrix())
def test_filter_table_functions(py, tmp_path):
    (tmp_path / "a.py").write_text("x = 1\n")
    (tmp_path / "b.py").symlink_to(tmp_path / "a.py")
    a, b = str(tmp_path / "a.py"), str(tmp_path / "b.py")
    got = run(py, """
        init()
        a, b = %r, %r
        out = {}
        ft.ignore_exception_loc(a, (3, 5), 1)
        ft.ignore_exception_loc(a, (3, 5), 1)
        out["positions"] = [ft.exception_loc_ignored(a, w) for w in ((4, 4), 8, 9, (8, 1))]
        out["other_name"] = ft.exception_loc_ignored(b, 8)
        ft.ignore_exception_loc(b, 8, 0)
        out["kept_by_other_name"] = ft.exception_loc_ignored(a, 8)
        ft.ignore_exception_loc(a, 8, 0)
        out["removed"] = ft.exception_loc_ignored(a, 8)
        ft.ignore_exception_loc(a, 1, 1)
        ft.clear_exception_ignores()
        out["cleared"] = ft.exception_loc_ignored(a, 1)
        out["bad"] = [error(ft.ignore_exception_loc, a, w, 1) for w in ("3", (1,), (1, "2"), 1.5)]
        out["bad_test"] = error(ft.exception_loc_ignored, a, None)
        print(json.dumps(out, sort_keys=True))
    """ % (a, b))
    bad = ["TypeError", "the location must be a line number or a tuple of two ints"]
    assert got == {"positions": [1, 1, 0, 0], "other_name": 1, "kept_by_other_name": 1,
                   "removed": 0, "cleared": 0, "bad": [bad] * 4, "bad_test": bad}


@pytest.mark.parametrize("py", matrix())
def test_execusercustomize_is_never_reported(py, tmp_path):
    _, records = drive_exc(py, tmp_path, """
        def execusercustomize():
            try:
                raise ImportError("no customize")
            except ImportError:
                pass

        execusercustomize()
    """, [], 1)
    assert exc_stops(records) == []


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("mode", [0, 2, 4])
def test_an_unhandled_exception_stops_under_every_mode(py, tmp_path, mode):
    # Before 3.11 the raise reaching the bottom frame (the driver's outermost frame) is
    # a stop; under mode 4 the outermost frame's caller counts as printing it, so its
    # exit is reported as well.  From 3.11 it is reported once, as the frame is left.
    count = 2 if mode == 4 and py.version < (3, 11) else 1
    proc, records = drive_exc(py, tmp_path, """
        def main():
            raise ValueError("boom")

        main()
    """, go_on(count), mode, expect_rc=1)
    assert [(r["exc"], r["exiting"], r["file"]) for r in records if r["kind"] == "exception"] == \
        [("ValueError", 1, "tracerdriver.py")] * count


@pytest.mark.parametrize("py", matrix())
def test_records_of_dead_frames_are_collected(py, tmp_path):
    # Each frame of `risky` is recorded (its caller prints), and left by the exception;
    # the objects its frames held die with them.
    proc, records = drive_exc(py, tmp_path, """
        import gc, sys, weakref

        class Held(object):
            pass

        refs = []

        def risky():
            held = Held()
            refs.append(weakref.ref(held))
            raise ValueError("x")

        def main():
            for _ in range(5):
                try:
                    risky()
                except ValueError:
                    pass
            if hasattr(sys, "exc_clear"):
                sys.exc_clear()  # Python 2 keeps the last exception's traceback
            gc.collect()
            print("alive %d" % sum(1 for r in refs if r() is not None))

        main()
    """, go_on(5), 4, [catch("risky", parent=1)])
    assert exc_stops(records) == [("risky", 11, "ValueError")] * 5
    assert "alive 0" in proc.stdout
