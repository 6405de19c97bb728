"""The value finder against the interpreter's literal reader over standard-library
modules (tests/constvaluesoracle.py)."""
import pytest

import constvaluesoracle as oracle

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture(scope="module")
def gathered():
    import scannedfolder
    folder = scannedfolder.StandardLibrary()
    cases, alls = oracle.gather(folder)
    return folder, cases, alls


def test_literal_assignments(gathered):
    folder, cases, _ = gathered
    equal, kinds, wrong = oracle.compare(cases, oracle.ours(folder, cases))
    print(f"{len(cases)} literal assignments, {equal} equal, intended differences {kinds}")
    assert wrong == []
    assert equal > len(cases) // 2


def test_all_lists(gathered):
    folder, _, alls = gathered
    assert alls
    assert oracle.all_differences(folder, alls) == []
