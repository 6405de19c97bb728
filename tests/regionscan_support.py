"""What the tests of pysource.regionscan share: scope facts caches that keep what they
are given (from scancaches, which the fuzz harness imports too), and the stand-in
analysis manager over files a test writes."""
import pytest

from scancaches import FileCache, InfoCache  # noqa: F401  (shared with the tests)
from pysource import manager, regionscan
from zirkbase import location


@pytest.fixture
def env(tmp_path, monkeypatch):
    """(manager, write): the stand-in analysis manager over the files `write(name,
    text)` puts in a fresh folder, answering the written file's location."""
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[str(tmp_path)]))
    mgr.fInfoCache = InfoCache(mgr.fLocCache)

    def write(name, text):
        path = tmp_path / name
        path.write_text(text)
        return location.CreateFromPath(str(path))

    yield mgr, write
    mgr.Destroy()


class OneCall(regionscan.CSingleScopePrimaryScanner):
    """A scanner of a derived class: each step of its scan runs in one call, where the
    class's own scanner cuts long steps at the deadline."""
