# Stands in for the environment's zirkbase.location.
"""Resource locations: one object per URL, hashed and ordered by its URL."""
import functools
import os
import urllib.parse
import urllib.request

# Modification times with a meaning of their own.
kFileDoesNotExistMtime = 0.0
kFileModifiedInMemoryMtime = -1.0

_gLocations = {}


@functools.total_ordering
class CResourceLocation:
    """The location of one resource, named by its URL in `fUrl`."""

    __slots__ = ("fUrl", "__weakref__")

    def __init__(self, url):
        self.fUrl = url

    def __hash__(self):
        return hash(self.fUrl)

    def __eq__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl == other.fUrl

    def __lt__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl < other.fUrl

    def __repr__(self):
        return f"CResourceLocation({self.fUrl!r})"

    __str__ = __repr__


def CreateFromUrl(url):
    """The location of `url`; the same object for the same URL."""
    loc = _gLocations.get(url)
    if loc is None:
        loc = _gLocations[url] = CResourceLocation(url)
    return loc


def GetLastModificationTime(loc):
    """The modification time of a file location, or kFileDoesNotExistMtime."""
    parts = urllib.parse.urlsplit(loc.fUrl)
    if parts.scheme != "file":
        return kFileDoesNotExistMtime
    try:
        return os.stat(urllib.request.url2pathname(parts.path)).st_mtime
    except OSError:
        return kFileDoesNotExistMtime
