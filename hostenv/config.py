# Stands in for the environment's configuration module config.
"""Where the installation's own files are: here, the directory that holds this module,
with the grammar files under resources/."""
import os

_kInstallDir = os.path.dirname(os.path.abspath(__file__))


def GetZirkFilename(relpath):
    """The full path of the installation file `relpath` (a path relative to the
    installation, such as "resources/pgen-grammars/Python-Grammar-3.8")."""
    return os.path.normpath(os.path.join(_kInstallDir, relpath))

# Set in the analysis helper process, which runs without a GUI.
kDisableGui = False
# Whether files on remote hosts can be opened.
kAvailRemoteSupport = False
