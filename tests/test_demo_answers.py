"""The demo's answers over a folder with the sample module: completions at the
sample's cursors and the symbol search, on a first run that scans and on a second
that reads the database back, which answer alike."""
import io
import os
import sys

import pytest

import scannedfolder  # noqa: F401  (puts the demo folder on the path)
from deducectx_support import c_double
import answers
import projectscan


def run(folder, db, query):
    out = io.StringIO()
    projectscan.Run(folder, db, out, sample=os.path.join(folder, "sample.py"))
    shown = io.StringIO()
    got = answers.Show(folder, db, os.path.join(folder, "sample.py"), shown, query=query)
    return got, out.getvalue(), shown.getvalue()


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The two runs' (answers, scan output, answers shown), and the searches of a few
    words over the second's database."""
    root = tmp_path_factory.mktemp("demoanswers")
    folder = str(root / "project")
    scannedfolder.WriteTree(folder, {"util.py": "def join(*parts):\n    return '/'.join(parts)\n"})
    sample = projectscan.CopySample(folder)
    db = str(root / "analysis.db")
    # The engine's walks end by their own bounds, not the editor's half second,
    # whatever the build's speed.
    budget = c_double("kMaxInferenceTime")
    saved, budget.value = budget.value, 3600.0
    try:
        made = [run(folder, db, "área") for _ in range(2)]
        searches = {w: answers.Answers(folder, db, sample, w)[1]
                    for w in ("café", "join", "twi")}
    finally:
        budget.value = saved
    return made, searches


@pytest.mark.parametrize("expr, expected", [
    ("os.path", {"join", "dirname"}),
    ("self", {"π", "área", "twice"}),
    ("u", {"área", "π"}),
    ("café", {"ünits", "naïve"}),
])
def test_names_at_the_sample_cursors(runs, expr, expected):
    for (completions, _), _, _ in runs[0]:
        [c] = [c for _, _, c in completions if c.expr == expr]
        assert expected <= set(c.names) and c.reason is None


def test_both_runs_answer_alike(runs):
    ((first, s1), scan_out, _), ((second, s2), read_out, _) = runs[0]
    assert "(0 scanned" not in scan_out and "(0 scanned" in read_out
    assert [(ln, c.mode, c.expr, c.Ordered()) for _, ln, c in first] == \
        [(ln, c.mode, c.expr, c.Ordered()) for _, ln, c in second]
    # The sample's own names: a stub's name met through two module records of os.path
    # takes the domains of the record the resolved set yields first, which may differ
    # between processes.
    own = {"π", "área", "twice", "naïve", "ünits"}
    assert [{n: set(c.names[n]) for n in own & set(c.names)} for _, _, c in first] == \
        [{n: set(c.names[n]) for n in own & set(c.names)} for _, _, c in second]
    assert [h[1:] for h in s1["hits"]] == [h[1:] for h in s2["hits"]]


@pytest.mark.parametrize("word, found", [
    ("área", {("área", "Über|0|")}),
    ("café", {("café", "")}),
    ("twi", {("twice", "Über|0|")}),
    ("join", {("join", "")}),
])
def test_search_finds_the_definitions(runs, word, found):
    search = runs[0][1][0][1] if word == "área" else runs[1][word]
    assert {(name, fsn.scope_name) for _, fsn, name in search["hits"]} == found


def test_grep_counts_of_the_word(runs):
    # The sample's os.path.join, the helper's def and its call.
    assert (runs[1]["join"]["grep_lines"], runs[1]["join"]["grep_files"]) == (3, 2)


def test_what_is_shown(runs):
    lines = runs[0][0][2].splitlines()
    assert any(ln.startswith("  sample.py:") and "keyword 'café'" in ln and "ünits" in ln
               for ln in lines)
    assert any(ln.startswith("symbol search for 'área'") for ln in lines)
    assert lines[-1] == "  grep -rnw área: 4 lines in 1 files"
