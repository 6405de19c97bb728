# Stands in for the environment's zirkutils.editor.
"""Editors over savable documents, as far as the analysis follows them: an edit
changes the buffer's text and emits the text store's "text-modified"; moving the caret
sets the file analysis's active edit line; showing editors passes the active and the
visible documents to the scan queue."""
import os

from cache import textstore
from zirkbase import location
from zirkutils import savable


class CEditor(savable.CSavable):
    """The editor of the file at `loc`, over the manager `ana_mgr`'s buffers."""

    def __init__(self, loc, ana_mgr):
        super().__init__(loc, ana_mgr.fCacheMgr)
        self.fAnaMgr = ana_mgr
        self.fTextStore = textstore.CTextStore(loc)

    def Read(self):
        super().Read()
        path = location.PathOf(self.fLocation)
        text = ""
        if path is not None and os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
        self.fBuffer.fText = self.fTextStore.fText = text

    def Edit(self, text=None):
        """Replaces the buffer's text (keeps it when `text` is None)."""
        super().Edit()
        if text is not None:
            self.fBuffer.fText = text
        self.fTextStore.SetText(self.fBuffer.fText)

    def Save(self, text=None):
        super().Save(self.fBuffer.fText if text is None else text)

    def MoveCaret(self, lineno):
        """Puts the caret on the line `lineno` (-1: none)."""
        self.fAnaMgr.fCacheMgr.GetAnalysis(self.fLocation, True).SetActiveEditLineno(lineno)

    def _destroy_impl(self):
        self.fTextStore.destroy()


def ShowEditors(planner, active, visible):
    """Shows the editors `visible`, `active` (or None) in front: tells the scan queue
    of `planner`."""
    planner._fScanQueue.UpdateForVisibleDocuments(None if active is None else active.fLocation,
                                    {e.fLocation for e in visible})
