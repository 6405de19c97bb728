# Stands in for the environment's zirkbase.location.
"""Resource locations: one object per URL, hashed and ordered by its URL."""
import functools
import os
import urllib.parse

from zirkbase._urlhashed import CUrlHashed

# Modification times with a meaning of their own.
kFileDoesNotExistMtime = 0.0
kFileModifiedInMemoryMtime = -1.0

_gLocations = {}


@functools.total_ordering
class CResourceLocation(CUrlHashed):
    """The location of one resource, named by its URL in `fUrl`.  `fInspectTime` is when
    its contents were last inspected; 0 for one never inspected yet.  A location never
    changes its URL, so its hash (the URL's) is computed once and read by the C base:
    lookups hash locations many times."""

    __slots__ = ("__weakref__",)

    fInspectTime = 0.0

    def __init__(self, url):
        self.fUrl = url

    # Named again, or defining __eq__ would leave the class unhashable; the base's own
    # slot stays the class's hash.
    __hash__ = CUrlHashed.__hash__

    def __eq__(self, other):
        if self is other:
            return True
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl == other.fUrl

    def __lt__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl < other.fUrl

    def __repr__(self):
        return f"CResourceLocation({self.fUrl!r})"

    def GetParentDir(self, as_dir=True):
        """The location of the directory holding this one, or None at the top.

        Directory locations are named without a trailing slash; `as_dir` is taken for
        the environment's signature, which has no other form here.
        """
        parts = urllib.parse.urlsplit(self.fUrl)
        path = parts.path.rstrip("/")
        if not path:
            return None
        parent = path[:path.rindex("/")] or "/"
        return CreateFromUrl(urllib.parse.urlunsplit((parts.scheme, parts.netloc, parent, "", "")))

    __str__ = __repr__

    @property
    def fName(self):
        """The name a location that is no local file is shown by: its URL."""
        return self.fUrl

    def DoesResourceExist(self):
        """Whether the resource exists now; one that is no local file is not known to."""
        return False

    def GetLastModificationTime(self):
        """The resource's modification time now (one reading of the disk), or
        kFileDoesNotExistMtime."""
        return GetLastModificationTime(self)

    def IsReady(self):
        """Whether the resource can be read now: one inspected asynchronously only once
        its inspection finished."""
        return not IsAsyncInspectLocation(self) or self in _gInspected


class CLocalFileLocation(CResourceLocation):
    """The location of a file or directory on the local disk (a file URL).  A local
    file is inspected at once: its `fInspectTime` is never 0."""

    # fFilename: the file's path on the local disk, read from the URL once (a symbol
    # search reads it for every file of its partial matches).
    __slots__ = ("fFilename",)

    fInspectTime = 1.0

    def __init__(self, url):
        super().__init__(url)
        try:
            self.fFilename = PathOf(self)
        except ValueError:
            pass  # a URL the parser refuses (a bracket in its host): no path, read by name

    def DoesResourceExist(self):
        """Whether the file or directory exists now."""
        return os.path.exists(PathOf(self))


# The scheme of locations whose contents are inspected asynchronously.
kAsyncInspectScheme = "zk-async"


def _HasAsyncScheme(url):
    # Read off the URL's start: the URL parser refuses some URLs whole (a bracket in
    # the host), which still have a scheme.
    return url[:len(kAsyncInspectScheme) + 1].lower() == kAsyncInspectScheme + ":"


class CRemoteFileLocation(CResourceLocation):
    """The location of a file on another host, whose contents are inspected
    asynchronously (the scheme kAsyncInspectScheme): not ready to read until that
    inspection finished."""

    __slots__ = ()


class CMappedFileLocation(CRemoteFileLocation):
    """A remote file mirrored by a local copy: made by whoever maps it, never by
    CreateFromUrl."""

    __slots__ = ()


# The asynchronously inspected locations whose inspection finished.
_gInspected = set()


def IsAsyncInspectLocation(loc):
    """Whether `loc` is inspected asynchronously (the scheme of such locations)."""
    return _HasAsyncScheme(loc.fUrl)


def _WaitForInspectMultiple(locs, cb, force=False):
    """Calls `cb(abort)` once the locations `locs` are inspected: at once when every one
    is ready, else from the main loop after the analysis manager's location data
    cache has reported the last of them inspected (`abort` false) or one of them
    failed (`abort` true).  `force` asks the environment to inspect them again; the
    stand-in's inspections never go stale, so it changes nothing here."""
    waiting = {loc for loc in locs if not loc.IsReady()}
    if not waiting:
        cb(False)
        return
    from pysource import manager
    from zirkbase import timeout
    data_cache = manager.GetAnalysisMgr().fLocationDataCache
    handlers = []

    def finish(abort):
        for handler in handlers:
            data_cache.disconnect(handler)
        del handlers[:]

        def call():
            cb(abort)
            return False
        timeout.idle_add(call)

    def ready(cache, ready_locs):
        waiting.difference_update(ready_locs)
        if not waiting:
            finish(False)

    def failed(cache, failed_locs):
        if not waiting.isdisjoint(failed_locs):
            finish(True)

    handlers.append(data_cache.connect("now-tree-branch-ready", ready))
    handlers.append(data_cache.connect("inspect-failed", failed))


def CreateFromUrl(url):
    """The location of `url`; the same object for the same URL.  A file URL gives a
    CLocalFileLocation, one of the asynchronously inspected scheme a
    CRemoteFileLocation."""
    loc = _gLocations.get(url)
    if loc is None:
        if url.startswith("file:"):
            cls = CLocalFileLocation
        elif _HasAsyncScheme(url):
            cls = CRemoteFileLocation
        else:
            cls = CResourceLocation
        loc = _gLocations[url] = cls(url)
    return loc


def CreateFromPath(path):
    """The location of the file or directory at `path`.  The URL quotes the file
    system's bytes of the name, so that a name that is no text in the file system's
    coding (held as surrogate escapes) has one too, and comes back the same."""
    path = os.path.abspath(path)
    if path != "/":
        path = path.rstrip("/")
    return CreateFromUrl("file://" + urllib.parse.quote(os.fsencode(path)))


def _FilePath(url_path):
    """The file system path a file URL's path part names (see CreateFromPath)."""
    return os.fsdecode(urllib.parse.unquote_to_bytes(url_path))


def PathOf(loc):
    """The file system path of a file location, or None for other schemes."""
    parts = urllib.parse.urlsplit(loc.fUrl)
    if parts.scheme != "file":
        return None
    return _FilePath(parts.path)


def GetLocalName(loc):
    """The last component of the location's path (its file or directory name)."""
    path = urllib.parse.urlsplit(loc.fUrl).path.rstrip("/")
    return _FilePath(path[path.rfind("/") + 1:])


def GetLastModificationTime(loc):
    """The modification time of a file location, or kFileDoesNotExistMtime."""
    parts = urllib.parse.urlsplit(loc.fUrl)
    if parts.scheme != "file":
        return kFileDoesNotExistMtime
    try:
        return os.stat(_FilePath(parts.path)).st_mtime
    except OSError:
        return kFileDoesNotExistMtime
