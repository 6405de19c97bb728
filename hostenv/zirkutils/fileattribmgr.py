# Stands in for the environment's zirkutils.fileattribmgr.
"""The file attribute manager: answers the type of a file from its name alone."""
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
