# Stands in for the environment's zirkutils.savable.
"""Objects whose state the environment saves at its save points, and the manager
that watches their files for changes made outside the environment."""
import os

from zirkbase import destroyable, location


def _DiskTime(loc):
    """The modification time of the file at `loc` on the disk; 0 for a missing one."""
    path = location.PathOf(loc)
    try:
        return os.stat(path).st_mtime if path is not None else 0
    except OSError:
        return 0


class CSavable(destroyable.CDestroyable):
    """The document of the file at `loc`, held in an editor buffer of `cache_mgr`.

    Emits "save-point" with (itself, True) when it reaches its save point (its contents
    equal the saved file) and (itself, False) when it leaves it; handlers connected
    class-wide see every instance's emissions.
    """

    kSignals = ("save-point",)

    def __init__(self, loc=None, cache_mgr=None):
        super().__init__(self.kSignals)
        self.fLocation = loc
        self.fCacheMgr = cache_mgr
        self.fBuffer = None

    def _GetInitialReadCompleted(self):
        return self.fBuffer is not None

    def _GetLastKnownModTime(self):
        """The disk modification time of the saved contents."""
        return self.fBuffer._GetLastKnownModTime()

    def Read(self):
        """Reads the file into a new buffer at the save point."""
        self.fBuffer = self.fCacheMgr.OpenBuffer(self.fLocation, _DiskTime(self.fLocation))

    def Edit(self):
        """Changes the buffer's contents; the first change leaves the save point."""
        if not self.fBuffer.fModified:
            self.fBuffer.fModified = True
            self.emit("save-point", self, False)

    def Save(self, text=None):
        """Writes the buffer (`text`, or the file's own bytes again) and reaches the
        save point with the file's new time."""
        path = location.PathOf(self.fLocation)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        else:
            os.utime(path)
        self.fBuffer.fMtime = _DiskTime(self.fLocation)
        self.fBuffer.fModified = False
        self.emit("save-point", self, True)


class CSavableMgr(destroyable.CDestroyable):
    """Watches files for outside changes.  Emits "external-files-changed" with
    (manager, {location: (location, new modification time)}) when a test calls
    `NoteExternalChanges`, or from `CheckWatchedFiles` for the watched files whose time
    changed; records every watch call in `fWatchCalls`."""

    kSignals = ("external-files-changed",)

    def __init__(self):
        super().__init__(self.kSignals)
        self.fWatched = set()
        self._fKnownTimes = {}  # watched location -> time last seen
        self.fWatchCalls = []  # (method name, argument), in order

    def AddFileLocToWatch(self, loc):
        self.fWatchCalls.append(("AddFileLocToWatch", loc))
        if loc not in self.fWatched:
            self.fWatched.add(loc)
            self._fKnownTimes[loc] = self.GetLastModTimes([loc], True)[0]

    def RemoveLocToWatch(self, loc):
        self.fWatchCalls.append(("RemoveLocToWatch", loc))
        self.fWatched.discard(loc)
        self._fKnownTimes.pop(loc, None)

    def RemoveFileLocsToWatch(self, locs):
        locs = list(locs)
        self.fWatchCalls.append(("RemoveFileLocsToWatch", locs))
        self.fWatched.difference_update(locs)
        for loc in locs:
            self._fKnownTimes.pop(loc, None)

    def GetLastModTimes(self, locs, flag):
        """The modification time of each file from the disk; 0 for a missing one."""
        return [_DiskTime(loc) for loc in locs]

    def NoteExternalChanges(self, locs):
        """Reports the files as changed outside, with their current times."""
        times = self.GetLastModTimes(list(locs), True)
        self.emit("external-files-changed", self,
                  {loc: (loc, t) for loc, t in zip(locs, times)})

    def CheckWatchedFiles(self):
        """Stats the watched files and reports those whose time changed since they were
        last seen (0 for a missing file)."""
        locs = list(self.fWatched)
        changed = {}
        for loc, t in zip(locs, self.GetLastModTimes(locs, True)):
            if self._fKnownTimes.get(loc) != t:
                self._fKnownTimes[loc] = t
                changed[loc] = (loc, t)
        if changed:
            self.emit("external-files-changed", self, changed)
