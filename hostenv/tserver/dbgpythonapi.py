# Stands in for the debugger's tserver.dbgpythonapi.
"""A few runtime entry points of the running interpreter, reached from Python through
ctypes.pythonapi (the interpreter lock stays held across each call).

Thread states and dictionaries are handed around as addresses (ints); the address of
the calling thread's state-dictionary becomes the object again with `VoidPtrAsObject`.
"""
import ctypes

_api = ctypes.pythonapi

_api.PyThreadState_Get.restype = ctypes.c_void_p
_api.PyThreadState_Get.argtypes = []
_api.PyThreadState_EnterTracing.restype = None
_api.PyThreadState_EnterTracing.argtypes = [ctypes.c_void_p]
_api.PyThreadState_LeaveTracing.restype = None
_api.PyThreadState_LeaveTracing.argtypes = [ctypes.c_void_p]
_api.PyThreadState_GetDict.restype = ctypes.c_void_p
_api.PyThreadState_GetDict.argtypes = []


def PyThreadState_Get():
    """The calling thread's state, as an address."""
    return _api.PyThreadState_Get()


def PyThreadState_EnterTracing(tstate):
    """Raises the tracing level of the thread state at `tstate`: while it is above zero
    the interpreter delivers no trace or monitoring events on that thread."""
    _api.PyThreadState_EnterTracing(tstate)


def PyThreadState_LeaveTracing(tstate):
    """Lowers the tracing level of the thread state at `tstate`."""
    _api.PyThreadState_LeaveTracing(tstate)


def PyThreadState_GetDict_as_void_ptr():
    """The address of the calling thread's state dictionary, or None when it has none."""
    return _api.PyThreadState_GetDict()


def VoidPtrAsObject(ptr):
    """The object at address `ptr` (a new reference), or None for a null address."""
    if not ptr:
        return None
    return ctypes.cast(ptr, ctypes.py_object).value
