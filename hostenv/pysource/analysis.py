# Stands in for the environment's pysource.analysis.
"""The per-file analysis object: here only what the caches follow of it, its file
location and the signal it emits when logical lines of its scopes change."""
from zirkbase import destroyable


class CLogicalCache:
    """The logical lines of one file; here only the disk time they were read from."""

    def __init__(self, matched_disk_mtime=None):
        self.fMatchedDiskMTime = matched_disk_mtime


class CPySourceAnalysis(destroyable.CDestroyable):
    """The analysis of one file at `loc`.

    Emits "scope-logicals-modified" with (itself, the set of names of the scopes whose
    logical lines changed; names need not carry scope indices, "*" is the whole file).
    """

    kSignals = ("scope-logicals-modified",)

    def __init__(self, loc, matched_disk_mtime=None):
        super().__init__(self.kSignals)
        self.fLocation = loc
        self.fLogicalCache = CLogicalCache(matched_disk_mtime)

    def ScopeLogicalsModified(self, scope_names):
        """Reports that the logical lines of `scope_names` (a set) changed."""
        self.emit("scope-logicals-modified", self, scope_names)
