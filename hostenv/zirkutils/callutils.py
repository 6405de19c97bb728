# Stands in for the environment's zirkutils.callutils.
"""Call wrappers: only what the analysis engine imports."""
import functools

from zirkutils import reflect


def log_exceptions(reraise):
    """A decorator whose wrapper reports an exception the wrapped callable raises
    (reflect.ReportCurrentException); the exception propagates when `reraise` is true
    and is dropped (the wrapper returning None) when it is false."""
    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kw):
            try:
                return fn(*args, **kw)
            except Exception:
                reflect.ReportCurrentException()
                if reraise:
                    raise
                return None
        return wrapper
    return decorate
