# Stands in for the environment's cache.textstore.
"""The text store: the text of one open buffer, announcing each change to the handlers
of its class signal "text-modified"."""
from zirkbase import destroyable


class CTextStore(destroyable.CDestroyable):
    """The text of the buffer of the file at `fLocation`."""

    kSignals = ("text-modified",)

    def __init__(self, loc, text=""):
        destroyable.CDestroyable.__init__(self, self.kSignals)
        self.fLocation = loc
        self.fText = text

    def SetText(self, text):
        """Replaces the text and emits "text-modified" with the store."""
        self.fText = text
        self.emit("text-modified", self)
