# Stands in for the environment's pysource.manager.
"""Access to the analysis manager, which the environment creates once it runs."""

_gAnalysisMgr = None


def GetAnalysisMgr(check=True):
    """The analysis manager, or None while none exists.

    `check` asks the environment to insist that one exists; the stand-in never has
    one, so it answers None either way.
    """
    return _gAnalysisMgr
