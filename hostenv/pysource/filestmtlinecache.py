# Stands in for the environment's pysource.filestmtlinecache.
"""The logical lines of one file read from disk, named by the change finder of
regionbodycache, and what the scanners follow of them: the modification time the
lines were matched against, a checksum blind to line endings, the line for a line
number, and the "modified" signal."""
import hashlib
import os

from pysource import _quickget, regionbodycache, stmtline
from zirkbase import destroyable, location


class CDelta:
    """What one update changed: the logical lines `added` and `removed`."""

    def __init__(self, added=(), removed=()):
        self.added = list(added)
        self.removed = list(removed)


def LogicalsNamed(text):
    """The logical lines of `text`, each named with its scope by the change finder."""
    lines = stmtline.LogicalsForText(text) if text else []
    finder = regionbodycache.CChangeFinder(lines)
    try:
        finder.FindChanges(list(lines), [])
    finally:
        finder.destroy()
    return lines


class CFileStmtLineCache(destroyable.CDestroyable):
    """The logical lines (CStmtLine) of the file at `loc`, in file order.

    The file is read by `Update`; until then there are no lines and
    `fMatchedDiskMTime` is None.  Each update that changes the lines emits
    "modified" with (the cache, a CDelta).
    """

    kSignals = ("modified",)

    def __init__(self, loc):
        super().__init__(self.kSignals)
        self.fLocation = loc
        self.fMatchedDiskMTime = None
        self._fLogicalList = []
        self._fContent = None
        self.fSavedWords = []  # the arguments of every SaveWordsToDb call

    def _Read(self):
        """(modification time, content bytes); (0.0, None) for a missing file."""
        path = location.PathOf(self.fLocation)
        if path is None:
            return 0.0, None
        try:
            mtime = os.stat(path).st_mtime
            with open(path, "rb") as f:
                return mtime, f.read()
        except OSError:
            return 0.0, None

    def Update(self):
        """Brings the lines up to date with the file; False when it cannot be read
        (the lines are then empty and the time 0.0)."""
        mtime, content = self._Read()
        if content == self._fContent and mtime == self.fMatchedDiskMTime:
            return content is not None
        self.fMatchedDiskMTime = mtime
        self._fContent = content
        removed = list(self._fLogicalList)
        text = "" if content is None else content.decode("utf-8", "replace")
        self._fLogicalList[:] = LogicalsNamed(text)
        if removed or self._fLogicalList:
            self.emit("modified", self, CDelta(self._fLogicalList, removed))
        return content is not None

    def GetEOLBlindChecksum(self):
        """A digest of the content read, the same for any line-ending style."""
        content = self._fContent or b""
        content = content.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        return hashlib.md5(content).hexdigest()

    def _IndexForLineno(self, lineno):
        """The index of the logical line that holds the line `lineno`."""
        return _quickget.IndexForLineno(self._fLogicalList, lineno)

    def SaveWordsToDb(self, *args):
        self.fSavedWords.append(args)

    def _destroy_impl(self):
        del self._fLogicalList[:]
