"""pysource.scanplanner.CScanPlanner followed through editors of real files: edits,
caret moves and the documents shown."""
import pytest

from plannerenv import PRIMARY, env  # noqa: F401 (env: the fixture)
from zirkutils import editor


@pytest.fixture
def edit(env):
    ed = editor.CEditor(env.loc("m.py"), env.mgr)
    ed.Read()
    yield ed
    ed.destroy()


def test_edit_forgets_the_files_history(env, edit):
    p, loc = env.planner, env.loc("m.py")
    p._fLastScanCompleted[loc] = {}
    p._fScanFailureCounts[(env.scope("m.py", "A"), PRIMARY)] = 2
    edit.Edit("class A:\n    pass\n")
    assert p._fLastScanCompleted == {} and p._fScanFailureCounts == {}
    assert env.mgr.fCacheMgr.DoesCacheBufferExist(loc).fText == "class A:\n    pass\n"


def test_caret_in_a_scope_requeues_the_other_incomplete_ones(env, edit):
    p, loc = env.planner, env.loc("m.py")
    names = {n: env.scope("m.py", n).name for n in ("A", "g")}
    p._fIncompleteScansByLoc[loc].update(names.values())
    edit.MoveCaret(3)
    assert {name for (_, name, _) in env.queued()} == {names["g"]}


def test_shown_documents_are_lifted_to_interactive(env):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*"), env.scope("n.py", "*")], False)
    eds = [editor.CEditor(env.loc(rel), env.mgr) for rel in ("m.py", "n.py")]
    try:
        editor.ShowEditors(p, eds[1], eds)
        assert env.queued_names() == {("m.py", "*", PRIMARY): 1, ("n.py", "*", PRIMARY): 1}
    finally:
        for ed in eds:
            ed.destroy()


def test_find_scope_containing_line(env):
    ana = env.mgr.fCacheMgr.GetAnalysis(env.loc("m.py"), True)
    names = [ana.FindScopeContainingLine(n) for n in (1, 3, 5, 7, 8)]
    assert names == ["", "A|0|", "A|0|.f|0|", "g|0|", "g|0|"]
