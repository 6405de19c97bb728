"""What the details-store tests over a scanned project share: the module's location and
a context of the project's engine, for a test module that defines `project` (a
scanned folder whose sources hold m.py)."""
import pytest


@pytest.fixture
def loc(project):
    return project.Loc("m.py")


@pytest.fixture
def ctx(project):
    c = project.fEngine.NewContext()
    yield c
    c.Done()
