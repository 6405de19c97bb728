# Stands in for the environment's zirkutils.fileattribmgr.
"""The file attribute manager: answers the type of a file from its name alone."""
import mimetypes
import os

from zirkbase import mime

_kTypesByExtension = {
    ".py": mime.kPythonMimeType,
    ".pyw": mime.kPythonMimeType,
    ".pi": mime.kPythonStubMimeType,
    ".pyi": mime.kPythonStubMimeType,
}


def GetMimeType(loc):
    """The MIME type of the file at `loc`, or None when its name gives none."""
    return _kTypesByExtension.get(os.path.splitext(loc.fUrl)[1])


class CFileAttribMgr:
    """The environment's file attribute manager, as far as the analysis asks it."""

    def GetMultipleProbableMimeTypes(self, types):
        """Replaces the value of each location of the dict `types` by the probable MIME
        type of its file (None when its name gives none), in place: Python sources and
        stubs by the analysis's own table, other files as the standard `mimetypes` has
        them."""
        for loc in types:
            url = loc.fUrl
            types[loc] = (_kTypesByExtension.get(os.path.splitext(url)[1])
                          or mimetypes.guess_type(url)[0])


_gFileAttribMgr = CFileAttribMgr()


def GetFileAttribMgr():
    """The environment's one file attribute manager."""
    return _gFileAttribMgr
