# Stands in for the environment's guiutils.qt_base.
"""A toolkit object base class whose objects announce their deletion."""


class _Signal:
    def __init__(self):
        self._slots = []

    def connect(self, slot):
        self._slots.append(slot)

    def disconnect(self, slot):
        for i, connected in enumerate(self._slots):
            if connected == slot:
                del self._slots[i]
                return
        raise RuntimeError("Failed to disconnect signal destroyed()")

    def emit(self, *args):
        for slot in list(self._slots):
            slot(*args)


class QObject:
    def __init__(self):
        self.destroyed = _Signal()

    def delete(self):
        """Deletes the underlying object: emits destroyed with the object."""
        self.destroyed.emit(self)
