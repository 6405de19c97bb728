"""The typing support's union and subscript splitting against the interpreter's parser
over every annotation of the standard library and of its stubs.  Intended differences:
a comment inside a multi-line annotation stays in its part (stored hint texts carry
none), and a subscript's trailing comma gives a last empty item."""
import pytest

import hintoracle
import scannedfolder
from pysource import deduceengine, deducetyping, manager


@pytest.fixture(scope="module")
def support():
    saved = manager._gAnalysisMgr
    manager._gAnalysisMgr = None
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr)
    yield t
    t.destroy()
    mgr.Destroy()
    manager._gAnalysisMgr = saved


@pytest.fixture(scope="module")
def annotations():
    texts = hintoracle.stdlib_annotations(scannedfolder.kTypeshedStdlib)
    assert len(texts) > 10000
    return texts


def _intended(text, ours, theirs):
    """Whether a disagreement is one of the differences listed above."""
    if "#" in text and "\n" in text:
        return True
    if isinstance(theirs, tuple) and isinstance(ours, tuple) and ours[1] == theirs[1] + [""]:
        return True
    return False


def test_union_split_matches_parser(support, annotations):
    wrong = []
    unions = 0
    for text in annotations:
        theirs = hintoracle.union_operands(text)
        if theirs == "unparsed":
            continue
        unions += theirs is not None
        ours = support.SplitPossibleVbarUnion(text)
        if ours != theirs and not _intended(text, ours, theirs):
            wrong.append((text, ours, theirs))
    assert unions > 1000
    assert wrong == []


def test_hint_name_split_matches_parser(support, annotations):
    wrong = []
    subscripted = 0
    for text in annotations:
        if support.SplitPossibleVbarUnion(text) is not None:
            continue
        theirs = hintoracle.hint_name_and_items(text)
        if theirs == "unchecked":
            continue
        subscripted += theirs[1] is not None
        ours = support.SplitHintNameFromPossibleSubscripts(text)
        if ours != theirs and not _intended(text, ours, theirs):
            wrong.append((text, ours, theirs))
    assert subscripted > 1000
    assert wrong == []
