# Stands in for the environment's zirkbase.util.
"""Utilities of the package: exception reporting and string tests."""
import logging

_log = logging.getLogger("zirkbase.util")


def LogException():
    """Records the exception being handled, with its traceback."""
    _log.error("Unhandled exception", exc_info=True)


def isbasestring(value):
    """True for str and bytes values."""
    return isinstance(value, (str, bytes))


# The further integer type of the environment's older runtimes: here the one integer type.
long = int
