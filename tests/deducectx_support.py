"""What the inference-context tests share: terms and scopes, a settable clock, a
logger that writes into a list, and reads of the module's C-level variables."""
import ctypes
import io

from pysource import _quickget, deducectx, symrec
from zirkbase import location

Ctx = deducectx.CInferContext
LOC = location.CreateFromUrl("file:///work/a.py")
OTHER_LOC = location.CreateFromUrl("file:///work/b.py")

_capsule_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
    ("PyCapsule_GetName", ctypes.pythonapi))
_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def entry_address(module, name):
    capsule = module.__c_api__[name]
    return _capsule_pointer(capsule, _capsule_name(capsule))


def c_double(name):
    return ctypes.c_double.from_address(entry_address(deducectx, name))


def c_ssize(name):
    return ctypes.c_ssize_t.from_address(entry_address(deducectx, name))


def c_object(module, name):
    return ctypes.py_object.from_address(entry_address(module, name)).value


def term(name, scope_name=""):
    return symrec.FullyScopedName(LOC, scope_name, name)


def scope(name="", loc=LOC):
    return symrec.Scope(loc, name)


class Clock:
    """A clock whose time the test sets; installed through the address of
    __TimeFunc, so every deadline reads it."""

    def __init__(self, now=1000.0):
        self.now = now
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def install_clock(clock):
    var = ctypes.py_object.from_address(entry_address(_quickget, "__TimeFunc"))
    original = var.value
    var.value = clock
    return lambda: setattr(var, "value", original)


class StepClock:
    """A clock at 0.0 that reads past every deadline once, at its `late`-th reading."""

    def __init__(self, late=0):
        self.late = late
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return 1e300 if self.reads == self.late else 0.0


def list_logger(name="inf"):
    """A logger writing into a StringIO, and the StringIO."""
    out = io.StringIO()
    logger = _quickget.CLogger(name)
    logger.SetOutputFile(out)
    return logger, out


def chain(depth, **kw):
    """A top-level context and `depth` sub-contexts below it, top first."""
    ctxs = [Ctx(**kw)]
    for _ in range(depth):
        ctxs.append(ctxs[-1].SubContext())
    return ctxs
