# Stands in for the environment's zirkutils.callutils.
"""Call wrappers: only what the analysis engine imports."""
import functools
import logging

_log = logging.getLogger("zirkutils.callutils")


def log_exceptions(reraise):
    """A decorator whose wrapper logs an exception the wrapped callable raises; the
    exception propagates when `reraise` is true and is dropped (the wrapper returning
    None) when it is false."""
    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kw):
            try:
                return fn(*args, **kw)
            except Exception:
                _log.exception("Exception in %s", getattr(fn, "__qualname__", fn))
                if reraise:
                    raise
                return None
        return wrapper
    return decorate
