# Stands in for the environment's zirkbase.timeout.
"""Callback adapters for timers and signal handlers."""


def NoArgCallback(callback):
    """A callable that calls `callback` with no arguments, whatever it is given."""
    def call(*args, **kwargs):
        return callback()
    return call
