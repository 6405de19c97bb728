"""The scope facts cache as far as the cross-file index and the per-file entries reach
it: the names they read of their owner, with no entries of its own."""
from pysource import scoperec

PRIMARY, DERIVED = ":p", ":d"


class Owner(scoperec.CInfoCache):
    def __init__(self, scan_names=(PRIMARY, DERIVED)):
        super().__init__()
        self.fScanNames = list(scan_names)
        self._fPerFileDict = {}
        self._fSerializedStore = scoperec._CSerializedRecordStore(self, 20000, 50)

    def _GetPerFile(self, loc, create):
        return None

    def MaybeDiscardPerFile(self, loc):
        pass
