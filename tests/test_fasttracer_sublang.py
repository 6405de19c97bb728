"""fasttracer's sub-language hooks under every interpreter of the matrix: a tiny
template language run by Python code (its render function as marker, its line executor
as key frame, its file as the implementation), with a hook that translates frames to
template lines, evaluates conditions and names the step-out frame."""
import json

import pytest

from interpreters import matrix
from test_fasttracer_driver import drive

TPL = """
import os

def render(path, text):
    env = {}
    out = []
    lines = text.splitlines()
    for lineno, line in enumerate(lines, 1):
        execute_line(path, lineno, line, env, out)
    return out

def execute_line(path, lineno, line, env, out):
    op, _, rest = line.partition(" ")
    if op == "set":
        name, _, expr = rest.partition(" = ")
        env[name] = evaluate(expr, env)
    elif op == "probe":
        PROBES.append(PROBE())
    else:
        out.append(rest)

def evaluate(expr, env):
    # Sums of names and numbers.
    return sum(env[t] if t in env else int(t) for t in (p.strip() for p in expr.split("+")))

PROBES = []
PROBE = None
"""

HOOK = """
import os, sys
import fasttracer as ft
import tpl

class Hook(object):
    def __init__(self, ready=True):
        self.ready = ready
        self.marker_asks = 0
        self.paths = [(os.path.abspath(tpl.__file__.replace(".pyc", ".py")), 1)]

    def _GetMarkerFrames(self):
        self.marker_asks += 1
        return [tpl.render.__code__] if self.ready else []

    def _GetModulePaths(self):
        return self.paths

    def _GetSubLanguageFrames(self):
        return [tpl.execute_line.__code__]

    def _StopHere(self, frame, event, kind):
        # A template line is entered by the call of its executor.
        return event == 0 and kind in (0, 1)

    def _TranslateFrame(self, frame, flag):
        return (frame.f_locals["path"], frame.f_locals["lineno"])

    def _Eval(self, cond, frame):
        return eval(cond, {}, frame.f_locals["env"])

    def _GetStepOutFrame(self, frame):
        while frame.f_code is not tpl.render.__code__:
            frame = frame.f_back
        return frame.f_back

def probe():
    # The categories of the executor's frame, render's frame and the program's frame.
    tid = ft.get_current_tstate_id()
    frame = sys._getframe(1)
    return [ft.sub_language_get_frame_category(tid, f)
            for f in (frame, frame.f_back, frame.f_back.f_back)]
"""

PAGE = """
text hello
set x = 1
set y = x + 1
text bye
"""

PROGRAM = """
import os
import fasttracer as ft
import tpl, hook

def main():
    h = hook.Hook()
    ft.register_sub_language_hook(h)
    path = os.path.abspath("page.tpl")
    with open(path) as f:
        text = f.read()
    breakpoint()
    out = tpl.render(path, text)
    return out

main()
"""


def drive_tpl(py, tmp_path, script, program=PROGRAM, page=PAGE, breaks=()):
    (tmp_path / "breaks.json").write_text(json.dumps(
        [dict(b, file=str(tmp_path / "page.tpl")) for b in breaks]))
    return drive(py, tmp_path, program, script, ("--breaks", str(tmp_path / "breaks.json")),
                 files={"tpl.py": TPL, "hook.py": HOOK, "page.tpl": page})


def tpl_stops(records):
    return [(r["func"], r.get("where")) for r in records if r["kind"] == "line"]


def stop(*do):
    return {"kind": "line", "do": list(do)}


@pytest.mark.parametrize("py", matrix())
def test_steps_in_template_lines(py, tmp_path):
    _, records = drive_tpl(py, tmp_path, [stop("step_into")] * 6 + [stop("continue_run")])
    assert tpl_stops(records) == [("main", None)] * 2 + [
        ("execute_line", ["page.tpl", n]) for n in (1, 2, 3, 4)] + [("main", None)]
    assert [r["line"] for r in records if r["kind"] == "line" and r["func"] == "main"] == \
        [11, 12, 13]


@pytest.mark.parametrize("py", matrix())
def test_breakpoints_on_template_lines_with_conditions(py, tmp_path):
    breaks = [{"line": 2}, {"line": 3, "cond": "x == 2"}, {"line": 4, "cond": "y == 2"}]
    _, records = drive_tpl(py, tmp_path, [stop("continue_run"), stop("continue_run"),
                                          stop("changed", "continue_run")], breaks=breaks)
    assert tpl_stops(records) == [("main", None), ("execute_line", ["page.tpl", 2]),
                                  ("execute_line", ["page.tpl", 4])]
    changed = [r for r in records if r["kind"] == "changed"][0]["changed"]
    assert sorted(c[1:3] + c[-1:] for c in changed) == [[2, 1, 1], [3, 2, 1], [4, 3, 1]]


@pytest.mark.parametrize("py", matrix())
def test_step_out_to_the_frame_the_hook_names(py, tmp_path):
    _, records = drive_tpl(py, tmp_path, [stop("continue_run"), stop("step_out"),
                                          stop("continue_run")], breaks=[{"line": 2}])
    got = tpl_stops(records)
    assert got[:2] == [("main", None), ("execute_line", ["page.tpl", 2])]
    # The first stop after leaving the template is in the program's frame.
    assert [r["func"] for r in records if r["kind"] == "line"][2] == "main"
    assert [r["line"] for r in records if r["kind"] == "line"][2] == 13


@pytest.mark.parametrize("py", matrix())
def test_a_pending_hook_is_retried_and_categories_are_cached(py, tmp_path):
    program = """
        import os
        import fasttracer as ft
        import tpl, hook

        def nothing():
            return 0

        def main():
            h = hook.Hook(ready=False)
            ft.register_sub_language_hook(h)
            nothing()
            nothing()
            asked = h.marker_asks
            h.ready = True
            tpl.PROBE = hook.probe
            tpl.render(os.path.abspath("page.tpl"), "probe")
            del h.paths[:]  # the categories already found stay
            tpl.render(os.path.abspath("page.tpl"), "probe")
            tid = ft.get_current_tstate_id()
            print(json.dumps([asked, h.marker_asks, tpl.PROBES,
                              ft.sub_language_get_active_hook(tid) is None]))

        import json
        main()
    """
    proc, _ = drive_tpl(py, tmp_path, [], program=program, page="probe\n")
    asked, total, probes, inactive = json.loads(proc.stdout.strip().splitlines()[-1])
    assert asked >= 2 and total > asked
    assert probes == [[1, 0, -1], [1, 0, -1]]
    assert inactive


@pytest.mark.parametrize("py", matrix())
def test_without_hooks_every_frame_is_unknown(py, tmp_path):
    proc, _ = drive(py, tmp_path, """
        import sys
        import fasttracer as ft
        tid = ft.get_current_tstate_id()
        print([ft.sub_language_get_active_hook(tid), ft.sub_language_get_frame_category(tid, sys._getframe())])
    """, [])
    assert proc.stdout.strip() == "[None, -1]"
