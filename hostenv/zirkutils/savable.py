# Stands in for the environment's zirkutils.savable.
"""Objects whose state the environment saves at its save points."""
from zirkbase import destroyable


class CSavable(destroyable.CDestroyable):
    """Emits "save-point" when the environment saves its state; handlers connected
    class-wide see every instance's emissions."""

    kSignals = ("save-point",)

    def __init__(self):
        super().__init__(self.kSignals)
