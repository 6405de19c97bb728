# Stands in for the environment's zirkutils.savable.
"""Objects whose state the environment saves at its save points, and the manager
that watches their files for changes made outside the environment."""
import os

from zirkbase import destroyable, location


class CSavable(destroyable.CDestroyable):
    """Emits "save-point" when the environment saves its state; handlers connected
    class-wide see every instance's emissions."""

    kSignals = ("save-point",)

    def __init__(self):
        super().__init__(self.kSignals)


class CSavableMgr(destroyable.CDestroyable):
    """Watches files for outside changes.  Emits "external-files-changed" with
    (manager, {location: (location, new modification time)}) when a test calls
    `NoteExternalChanges`; records every watch call in `fWatchCalls`."""

    kSignals = ("external-files-changed",)

    def __init__(self):
        super().__init__(self.kSignals)
        self.fWatched = set()
        self.fWatchCalls = []  # (method name, argument), in order

    def AddFileLocToWatch(self, loc):
        self.fWatchCalls.append(("AddFileLocToWatch", loc))
        self.fWatched.add(loc)

    def RemoveLocToWatch(self, loc):
        self.fWatchCalls.append(("RemoveLocToWatch", loc))
        self.fWatched.discard(loc)

    def RemoveFileLocsToWatch(self, locs):
        self.fWatchCalls.append(("RemoveFileLocsToWatch", list(locs)))
        self.fWatched.difference_update(locs)

    def GetLastModTimes(self, locs, flag):
        """The modification time of each file from the disk; 0 for a missing one."""
        times = []
        for loc in locs:
            path = location.PathOf(loc)
            try:
                times.append(os.stat(path).st_mtime if path is not None else 0)
            except OSError:
                times.append(0)
        return times

    def NoteExternalChanges(self, locs):
        """Reports the files as changed outside, with their current times."""
        times = self.GetLastModTimes(list(locs), True)
        self.emit("external-files-changed", self,
                  {loc: (loc, t) for loc, t in zip(locs, times)})
