# Stands in for the environment's pysource.stmtlinecache.
"""The logical lines of a location that is not a local file, backed by a text buffer
whose content arrives later (after a remote read): until `Deliver` gives it, `Update`
answers False; each delivery emits "modified"."""
import hashlib

from pysource.filestmtlinecache import CDelta, LogicalsNamed
from zirkbase import destroyable


class CStmtLineCache(destroyable.CDestroyable):
    """The logical lines (CStmtLine) of the buffer of `loc`, held by `cache_mgr`; reads
    are scheduled at idle priority `prio`."""

    kSignals = ("modified",)

    def __init__(self, cache_mgr, loc, prio):
        super().__init__(self.kSignals)
        self.fCacheMgr = cache_mgr
        self.fLocation = loc
        self.fPriority = prio
        self.fMatchedDiskMTime = None
        self._fLogicalList = []
        self._fText = None
        self.fSavedWords = []  # the arguments of every SaveWordsToDb call

    def Update(self):
        """True when the buffer's content has arrived."""
        return self._fText is not None

    def Deliver(self, text, mtime):
        """The buffer's content `text` arrives, matching the modification time `mtime`."""
        removed = list(self._fLogicalList)
        self._fText = text
        self.fMatchedDiskMTime = mtime
        self._fLogicalList[:] = LogicalsNamed(text)
        self.emit("modified", self, CDelta(self._fLogicalList, removed))

    def GetEOLBlindChecksum(self):
        text = (self._fText or "").replace("\r\n", "\n").replace("\r", "\n")
        return hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest()

    def SaveWordsToDb(self, *args):
        self.fSavedWords.append(args)

    def _destroy_impl(self):
        del self._fLogicalList[:]
