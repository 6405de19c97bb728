# Stands in for the environment's zirkbase.hostlink.
"""The link to the environment's host process and the manager of its remote servers.
The analysis modules import it; of the manager they follow only its class signal
"server-stopped", which tests emit with `Stop`."""
from zirkbase import destroyable


class CRemoteServerManager(destroyable.CDestroyable):
    """The remote servers the environment runs; emits "server-stopped" with itself
    when one of them stops."""

    kSignals = ("server-stopped",)

    def __init__(self):
        destroyable.CDestroyable.__init__(self, self.kSignals)

    def Stop(self):
        self.emit("server-stopped", self)
