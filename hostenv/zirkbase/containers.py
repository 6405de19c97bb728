# Stands in for the environment's zirkbase.containers.
"""The inspection of container environments: of its manager the analysis follows only
the class signal "server-stopped", which tests emit with `Stop`."""
from zirkbase import destroyable


class CContainerInspectorManager(destroyable.CDestroyable):
    """The container inspectors the environment runs; emits "server-stopped" with
    itself when one of them stops."""

    kSignals = ("server-stopped",)

    def __init__(self):
        destroyable.CDestroyable.__init__(self, self.kSignals)

    def Stop(self):
        self.emit("server-stopped", self)
