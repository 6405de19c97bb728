"""Text that has no UTF-8 form (a lone surrogate) and integers at the ends of the
machine range, given to the functions that convert caller text or compute with caller
integers: each gives a clear exception or a result inside the range, never a
SystemError, an abort of the debug interpreter or a wrapped-around integer."""
import sys

import pytest

from pysource import _quickget as qg
from pysource import symrec
from pysource.stmtline import _CStmtLineBuilder

BIG = sys.maxsize
SMALL = -sys.maxsize - 1


@pytest.mark.parametrize("call, exc", [
    (lambda: symrec.FindStringEnd("'\udcff'", 0), UnicodeEncodeError),
    (lambda: symrec.FindStringEnd("x'\udcff'", 1), UnicodeEncodeError),
    (lambda: symrec.FindStringEnd("'a'\udcff", 0), UnicodeEncodeError),
    (lambda: qg.GetTokenEnd("'\udcff'", 0, 0), UnicodeEncodeError),
    (lambda: qg.UpdateNestingLevel(BIG, "("), OverflowError),
    (lambda: qg.UpdateNestingLevel(SMALL, ")"), OverflowError),
    (lambda: qg.UpdateNestingLevel(SMALL, "(", False), OverflowError),
    (lambda: qg.UpdateNestingLevel(BIG, ")", False), OverflowError),
    # A start far before the text is out of its range, not a short remainder.
    (lambda: symrec.IsSemiPrivateName("_ab", SMALL), IndexError),
])
def test_refused_with_a_clear_exception(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("call, expected", [
    # Text without a quote at the position is not converted at all.
    (lambda: symrec.FindStringEnd("x\udcff", 0), 0),
    # A step back from the top, or forward from the bottom, stays in range.
    (lambda: qg.UpdateNestingLevel(BIG, ")"), BIG - 1),
    (lambda: qg.UpdateNestingLevel(SMALL, "("), SMALL + 1),
    (lambda: qg.UpdateNestingLevel(BIG, "x"), BIG),
    (lambda: symrec.IsSemiPrivateName("_ab", BIG), False),
    (lambda: symrec.IsSemiPrivateName("_ab", -3), True),
    # No f-string end after the last token.
    (lambda: _CStmtLineBuilder._FindFstringEnd([1, 2, 3], BIG), -1),
    (lambda: _CStmtLineBuilder._FindFstringEnd([1, 2, 3], 3), -1),
])
def test_in_range_results_at_the_edges(call, expected):
    assert call() == expected

