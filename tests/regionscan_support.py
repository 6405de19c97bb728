"""What the tests of pysource.regionscan share: a scope facts cache that keeps the
records it is given, and the stand-in analysis manager over files a test writes."""
import pytest

from pysource import manager, scoperec
from zirkbase import location


class InfoCache(scoperec.CInfoCache):
    """The scope facts cache over the location cache `loc_cache`, as far as the scans
    reach it: `AddScopeRec` keeps (record, allow_write) and answers `answer`."""

    def __init__(self, loc_cache, answer=2):
        super().__init__()
        self.fLocCache = loc_cache
        self.answer = answer
        self.added = []

    def AddScopeRec(self, rec, allow_write=False):
        self.added.append((rec, allow_write))
        return self.answer


class FileCache(InfoCache):
    """Also keeps the per-file calls of the end of a scan."""

    def __init__(self, loc_cache, answer=2):
        super().__init__(loc_cache, answer)
        self.calls = []

    def SetEOLBlindChecksum(self, loc, checksum, mtime):
        self.calls.append(("checksum", loc, checksum, mtime))

    def ChangeScansDone(self, loc, scan_name, done, mtime):
        self.calls.append(("done", loc, scan_name, done, mtime))

    def WriteToDatabase(self, loc_seq, max_time=None):
        self.calls.append(("write", list(loc_seq), max_time))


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
