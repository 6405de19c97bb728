# Stands in for the environment's module zirkutils.reflect.
"""Reporting and re-raising exceptions: only what the analysis engine calls."""
import sys
import traceback


def ReportCurrentException(suppress_gui=False, *args, **kw):
    """Reports the exception being handled: its traceback goes to sys.stderr.  The
    environment also shows it in its user interface unless suppress_gui is true; here
    there is no interface, so the flag changes nothing."""
    exc = sys.exception()
    if exc is None:
        return
    traceback.print_exception(exc, file=sys.stderr)


def RaiseWithTraceback(exc, tb):
    """Raises exc with tb as its traceback."""
    raise exc.with_traceback(tb)
