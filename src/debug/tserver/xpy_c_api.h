// The run-time binding of the interpreter's C interface: one table per module file,
// filled by name at the module's import from whatever interpreter loaded it (2.6 to
// 3.14, release, debug and free-threaded builds), with the interpreter's structure
// offsets and a fallback for each optional function the running version lacks.
// Everything of the tracer calls the interpreter through `global_XPy_C_API_Data`.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "debug/tserver/xpy_abi.h"

#if defined(_WIN32)
#define XPY_EXPORT extern "C" __declspec(dllexport)
#elif defined(__GNUC__)
#define XPY_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define XPY_EXPORT extern "C"
#endif

// The bound functions, in table order: X(result, name, parameters), and P for a name
// private to the interpreter (a leading underscore), whose member is named `Private`
// followed by the name, so that no identifier of ours is a reserved one.
#define XPY_API_FUNCTIONS(X, P)                                                            \
  X(int, Py_AtExit, (void (*)(void)))                                                     \
  X(XPyObject*, Py_BuildValue, (const char*, ...))                                        \
  X(void, Py_DecRef, (XPyObject*))                                                        \
  X(void, Py_FatalError, (const char*))                                                   \
  X(int, Py_GetRecursionLimit, (void))                                                    \
  X(void, Py_IncRef, (XPyObject*))                                                        \
  P(int, _Py_IsFinalizing, (void))                                                        \
  X(XPyObject*, Py_InitModule, (const char*, XPyMethodDef*, const char*, XPyObject*, int)) \
  X(void, Py_SetRecursionLimit, (int))                                                    \
  X(int, Py_AddPendingCall, (int (*)(void*), void*))                                      \
  X(int, PyArg_ParseTuple, (XPyObject*, const char*, ...))                                \
  X(int, PyArg_ParseTupleAndKeywords, (XPyObject*, XPyObject*, const char*, char**, ...)) \
  X(XPyObject*, PyBool_FromLong, (long))                                                  \
  X(char*, PyBytes_AsString, (XPyObject*))                                                \
  X(XPyObject*, PyBytes_FromString, (const char*))                                        \
  X(XPy_ssize_t, PyBytes_Size, (XPyObject*))                                              \
  X(int, PyCallable_Check, (XPyObject*))                                                  \
  X(XPyObject*, PyCFunction_NewEx, (XPyMethodDef*, XPyObject*, XPyObject*))               \
  X(XPyObject*, PyCMethod_New, (XPyMethodDef*, XPyObject*, XPyObject*, XPyObject*))       \
  X(XPyObject*, PyCObject_FromVoidPtr, (void*, void (*)(void*)))                          \
  X(void*, PyCObject_AsVoidPtr, (XPyObject*))                                             \
  X(int, PyCObject_SetVoidPtr, (XPyObject*, void*))                                       \
  X(void*, PyCapsule_GetPointer, (XPyObject*, const char*))                               \
  X(XPyObject*, PyCapsule_New, (void*, const char*, XPyCapsuleDestructor))                \
  X(int, PyCapsule_SetDestructor, (XPyObject*, XPyCapsuleDestructor))                     \
  P(int, _PyCode_GetExtra, (XPyObject*, XPy_ssize_t, void**))                             \
  P(int, _PyCode_SetExtra, (XPyObject*, XPy_ssize_t, void*))                              \
  X(XPyObject*, PyDescr_NewGetSet, (XPyObject*, XPyGetSetDef*))                           \
  X(int, PyDict_Contains, (XPyObject*, XPyObject*))                                       \
  X(int, PyDict_DelItem, (XPyObject*, XPyObject*))                                        \
  X(XPyObject*, PyDict_GetItem, (XPyObject*, XPyObject*))                                 \
  X(int, PyDict_GetItemRef, (XPyObject*, XPyObject*, XPyObject**))                        \
  X(XPyObject*, PyDict_GetItemWithError, (XPyObject*, XPyObject*))                        \
  X(XPyObject*, PyDict_GetItemString, (XPyObject*, const char*))                          \
  X(int, PyDict_Next, (XPyObject*, XPy_ssize_t*, XPyObject**, XPyObject**))               \
  X(XPyObject*, PyDict_New, (void))                                                       \
  X(int, PyDict_Pop, (XPyObject*, XPyObject*, XPyObject**))                               \
  X(int, PyDict_SetItem, (XPyObject*, XPyObject*, XPyObject*))                            \
  X(int, PyDict_SetItemString, (XPyObject*, const char*, XPyObject*))                     \
  X(XPy_ssize_t, PyDict_Size, (XPyObject*))                                               \
  X(XPyObject*, PyDict_Values, (XPyObject*))                                              \
  P(void, _PyErr_BadInternalCall, (const char*, int))                                     \
  X(void, PyErr_Clear, (void))                                                            \
  X(void, PyErr_Display, (XPyObject*, XPyObject*, XPyObject*))                            \
  X(void, PyErr_Fetch, (XPyObject**, XPyObject**, XPyObject**))                           \
  X(XPyObject*, PyErr_Format, (XPyObject*, const char*, ...))                             \
  X(int, PyErr_GivenExceptionMatches, (XPyObject*, XPyObject*))                           \
  X(void, PyErr_Restore, (XPyObject*, XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyErr_NoMemory, (void))                                                   \
  X(void, PyErr_NormalizeException, (XPyObject**, XPyObject**, XPyObject**))              \
  X(XPyObject*, PyErr_Occurred, (void))                                                   \
  X(void, PyErr_Print, (void))                                                            \
  X(void, PyErr_WriteUnraisable, (XPyObject*))                                            \
  X(void, PyErr_FormatUnraisable, (const char*, ...))                                     \
  X(void, PyErr_SetString, (XPyObject*, const char*))                                     \
  X(void, PyErr_SetObject, (XPyObject*, XPyObject*))                                      \
  X(XPyObject*, PyErr_GetHandledException, (void))                                        \
  X(void, PyErr_SetHandledException, (XPyObject*))                                        \
  X(XPyObject*, PyErr_GetRaisedException, (void))                                         \
  X(void, PyErr_SetRaisedException, (XPyObject*))                                         \
  X(XPyObject*, PyEval_CallObjectWithKeywords, (XPyObject*, XPyObject*, XPyObject*))      \
  X(XPyObject*, PyEval_GetBuiltins, (void))                                               \
  P(XPy_ssize_t, _PyEval_RequestCodeExtraIndex, (XPyFreeFunc))                            \
  X(void, PyEval_RestoreThread, (XPyThreadState*))                                        \
  X(XPyThreadState*, PyEval_SaveThread, (void))                                           \
  X(void, PyEval_SetTrace, (XPy_tracefunc, XPyObject*))                                   \
  X(void, PyEval_SetTraceAllThreads, (XPy_tracefunc, XPyObject*))                         \
  P(int, _PyEval_SetTrace, (XPyThreadState*, XPy_tracefunc, XPyObject*))                  \
  X(void, PyEval_AcquireThread, (XPyThreadState*))                                        \
  X(void, PyEval_ReleaseThread, (XPyThreadState*))                                        \
  X(int, PyFile_SetEncoding, (XPyObject*, const char*))                                   \
  X(int, PyFile_WriteObject, (XPyObject*, XPyObject*, int))                               \
  X(void, PyFrame_FastToLocals, (XPyObject*))                                             \
  X(XPyObject*, PyFrame_GetBack, (XPyObject*))                                            \
  X(XPyObject*, PyFrame_GetCode, (XPyObject*))                                            \
  X(XPyObject*, PyFrame_GetBuiltins, (XPyObject*))                                        \
  X(XPyObject*, PyFrame_GetGenerator, (XPyObject*))                                       \
  X(XPyObject*, PyFrame_GetGlobals, (XPyObject*))                                         \
  X(XPyObject*, PyFrame_GetLocals, (XPyObject*))                                          \
  X(int, PyFrame_GetLineNumber, (XPyObject*))                                             \
  X(void, PyFrame_LocalsToFast, (XPyObject*, int))                                        \
  X(int, PyGILState_Ensure, (void))                                                       \
  X(void, PyGILState_Release, (int))                                                      \
  X(XPyObject*, PyImport_ImportModule, (const char*))                                     \
  X(long, PyInt_AsLong, (XPyObject*))                                                     \
  X(XPy_ssize_t, PyInt_AsSsize_t, (XPyObject*))                                           \
  X(XPyObject*, PyInt_FromSsize_t, (XPy_ssize_t))                                         \
  X(XPyObject*, PyInt_FromLong, (long))                                                   \
  X(XPyThreadState*, PyInterpreterState_ThreadHead, (XPyInterpreterState*))               \
  X(XPyObject*, PyIter_Next, (XPyObject*))                                                \
  X(int, PyIter_NextItem, (XPyObject*, XPyObject**))                                      \
  X(int, PyList_Append, (XPyObject*, XPyObject*))                                         \
  X(XPyObject*, PyList_GetItem, (XPyObject*, XPy_ssize_t))                                \
  X(XPyObject*, PyList_New, (XPy_ssize_t))                                                \
  X(int, PyList_SetItem, (XPyObject*, XPy_ssize_t, XPyObject*))                           \
  X(XPy_ssize_t, PyList_Size, (XPyObject*))                                               \
  X(long long, PyLong_AsLongLong, (XPyObject*))                                           \
  X(XPy_ssize_t, PyLong_AsSsize_t, (XPyObject*))                                          \
  X(void*, PyLong_AsVoidPtr, (XPyObject*))                                                \
  X(XPyObject*, PyLong_FromLongLong, (long long))                                         \
  X(XPyObject*, PyLong_FromSsize_t, (XPy_ssize_t))                                        \
  X(XPyObject*, PyLong_FromVoidPtr, (void*))                                              \
  X(XPyObject*, PyMapping_Values, (XPyObject*))                                           \
  X(XPyObject*, PyMethod_New, (XPyObject*, XPyObject*))                                   \
  X(XPyObject*, PyMember_GetOne, (const char*, XPyMemberDef*))                            \
  X(int, PyMember_SetOne, (char*, XPyMemberDef*, XPyObject*))                             \
  X(int, PyModule_AddFunctions, (XPyObject*, XPyMethodDef*))                              \
  X(XPyObject*, PyModule_Create2, (void*, int))                                           \
  X(XPyObject*, PyModule_GetDict, (XPyObject*))                                           \
  X(void*, PyModule_GetState, (XPyObject*))                                               \
  X(const char*, PyModule_GetName, (XPyObject*))                                          \
  X(XPyObject*, PyModule_New, (const char*))                                              \
  X(XPyObject*, PyModuleDef_Init, (void*))                                                \
  X(XPyObject*, PyNumber_Add, (XPyObject*, XPyObject*))                                   \
  X(XPyObject*, PyNumber_Subtract, (XPyObject*, XPyObject*))                              \
  X(XPyObject*, PyNumber_Multiply, (XPyObject*, XPyObject*))                              \
  X(XPyObject*, PyNumber_TrueDivide, (XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyNumber_FloorDivide, (XPyObject*, XPyObject*))                           \
  X(XPyObject*, PyNumber_Power, (XPyObject*, XPyObject*, XPyObject*))                     \
  X(XPyObject*, PyNumber_Negative, (XPyObject*))                                          \
  X(XPyObject*, PyNumber_InPlaceAdd, (XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyNumber_InPlaceSubtract, (XPyObject*, XPyObject*))                       \
  X(XPyObject*, PyNumber_InPlaceMultiply, (XPyObject*, XPyObject*))                       \
  X(XPyObject*, PyNumber_InPlaceTrueDivide, (XPyObject*, XPyObject*))                     \
  X(XPyObject*, PyNumber_InPlaceFloorDivide, (XPyObject*, XPyObject*))                    \
  X(XPyObject*, PyNumber_InPlacePower, (XPyObject*, XPyObject*, XPyObject*))              \
  X(XPyObject*, PyNumber_And, (XPyObject*, XPyObject*))                                   \
  X(XPyObject*, PyNumber_Or, (XPyObject*, XPyObject*))                                    \
  X(XPyObject*, PyNumber_Xor, (XPyObject*, XPyObject*))                                   \
  X(XPyObject*, PyNumber_Lshift, (XPyObject*, XPyObject*))                                \
  X(XPyObject*, PyNumber_Rshift, (XPyObject*, XPyObject*))                                \
  X(XPyObject*, PyNumber_Invert, (XPyObject*))                                            \
  X(XPyObject*, PyNumber_InPlaceAnd, (XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyNumber_InPlaceOr, (XPyObject*, XPyObject*))                             \
  X(XPyObject*, PyNumber_InPlaceXor, (XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyNumber_InPlaceLshift, (XPyObject*, XPyObject*))                         \
  X(XPyObject*, PyNumber_InPlaceRshift, (XPyObject*, XPyObject*))                         \
  P(XPyObject**, _PyObject_GetDictPtr, (XPyObject*))                                      \
  X(XPyObject*, PyObject_Call, (XPyObject*, XPyObject*, XPyObject*))                      \
  X(XPyObject*, PyObject_CallFunctionObjArgs, (XPyObject*, ...))                          \
  X(XPyObject*, PyObject_CallMethod, (XPyObject*, const char*, const char*, ...))         \
  X(XPyObject*, PyObject_CallNoArgs, (XPyObject*))                                        \
  X(XPyObject*, PyObject_CallObject, (XPyObject*, XPyObject*))                            \
  X(XPyObject*, PyObject_CallOneArg, (XPyObject*, XPyObject*))                            \
  X(int, PyObject_Compare, (XPyObject*, XPyObject*))                                      \
  X(int, PyObject_DelItem, (XPyObject*, XPyObject*))                                      \
  X(XPyObject*, PyObject_GetAttrString, (XPyObject*, const char*))                        \
  X(XPyObject*, PyObject_GetAttr, (XPyObject*, XPyObject*))                               \
  X(XPyObject*, PyObject_GetItem, (XPyObject*, XPyObject*))                               \
  X(XPyObject*, PyObject_GetIter, (XPyObject*))                                           \
  X(void*, PyObject_GetTypeData, (XPyObject*, XPyObject*))                                \
  X(int, PyObject_IsTrue, (XPyObject*))                                                   \
  X(int, PyObject_Not, (XPyObject*))                                                      \
  X(XPyObject*, PyObject_Repr, (XPyObject*))                                              \
  X(XPyObject*, PyObject_RichCompare, (XPyObject*, XPyObject*, int))                      \
  X(int, PyObject_RichCompareBool, (XPyObject*, XPyObject*, int))                         \
  X(int, PyObject_SetAttrString, (XPyObject*, const char*, XPyObject*))                   \
  X(int, PyObject_SetAttr, (XPyObject*, XPyObject*, XPyObject*))                          \
  X(int, PyObject_SetItem, (XPyObject*, XPyObject*, XPyObject*))                          \
  X(XPyObject*, PyObject_Type, (XPyObject*))                                              \
  X(XPyObject*, PyObject_VectorcallDict, (XPyObject*, XPyObject* const*, size_t, XPyObject*)) \
  X(XPyObject*, PyRun_String, (const char*, int, XPyObject*, XPyObject*))                 \
  X(int, PySequence_Contains, (XPyObject*, XPyObject*))                                   \
  X(XPyObject*, PySequence_GetItem, (XPyObject*, XPy_ssize_t))                            \
  X(XPy_ssize_t, PySequence_Length, (XPyObject*))                                         \
  X(XPyObject*, PySet_New, (XPyObject*))                                                  \
  X(int, PySet_Add, (XPyObject*, XPyObject*))                                             \
  X(int, PySet_Contains, (XPyObject*, XPyObject*))                                        \
  X(int, PySet_Discard, (XPyObject*, XPyObject*))                                         \
  X(XPy_ssize_t, PySet_Size, (XPyObject*))                                                \
  X(XPyObject*, PyFrozenSet_New, (XPyObject*))                                            \
  X(XPyObject*, PySlice_New, (XPyObject*, XPyObject*, XPyObject*))                        \
  X(char*, PyString_AsString, (XPyObject*))                                               \
  X(XPyObject*, PyString_FromFormatV, (const char*, va_list))                             \
  X(XPyObject*, PyString_FromFormat, (const char*, ...))                                  \
  X(XPyObject*, PyString_FromString, (const char*))                                       \
  X(XPyObject*, PyString_FromStringAndSize, (const char*, XPy_ssize_t))                   \
  X(XPy_ssize_t, PyString_Size, (XPyObject*))                                             \
  X(XPyObject*, PySys_GetObject, (const char*))                                           \
  X(int, PySys_SetObject, (const char*, XPyObject*))                                      \
  X(void, PyThreadState_Clear, (XPyThreadState*))                                         \
  X(XPyThreadState*, PyThreadState_Get, (void))                                           \
  X(XPyObject*, PyThreadState_GetDict, (void))                                            \
  X(XPyObject*, PyThreadState_GetFrame, (XPyThreadState*))                                \
  X(std::uint64_t, PyThreadState_GetID, (XPyThreadState*))                                \
  X(XPyInterpreterState*, PyThreadState_GetInterpreter, (XPyThreadState*))                \
  X(XPyThreadState*, PyThreadState_Next, (XPyThreadState*))                               \
  X(XPyThreadState*, PyThreadState_New, (XPyInterpreterState*))                           \
  X(void, PyThreadState_Delete, (XPyThreadState*))                                        \
  P(void, _PyThreadState_Init, (XPyThreadState*))                                         \
  P(void, _PyThreadState_SetCurrent, (XPyThreadState*))                                   \
  X(void, PyThreadState_EnterTracing, (XPyThreadState*))                                  \
  X(void, PyThreadState_LeaveTracing, (XPyThreadState*))                                  \
  X(unsigned long, PyThread_start_new_thread, (void (*)(void*), void*))                   \
  X(unsigned long, PyThread_get_thread_ident, (void))                                     \
  X(XPyThreadLock, PyThread_allocate_lock, (void))                                        \
  X(void, PyThread_free_lock, (XPyThreadLock))                                            \
  X(int, PyThread_acquire_lock, (XPyThreadLock, int))                                     \
  X(int, PyThread_acquire_lock_timed, (XPyThreadLock, long long, int))                    \
  X(void, PyThread_release_lock, (XPyThreadLock))                                         \
  X(XPy_tss_t*, PyThread_tss_alloc, (void))                                               \
  X(void, PyThread_tss_free, (XPy_tss_t*))                                                \
  X(int, PyThread_tss_create, (XPy_tss_t*))                                               \
  X(void, PyThread_tss_delete, (XPy_tss_t*))                                              \
  X(int, PyThread_tss_set, (XPy_tss_t*, void*))                                           \
  X(void*, PyThread_tss_get, (XPy_tss_t*))                                                \
  P(void, _PyMutex_LockSlow, (XPyMutex*))                                                 \
  P(void, _PyMutex_UnlockSlow, (XPyMutex*))                                               \
  X(void, PyMutex_Lock, (XPyMutex*))                                                      \
  X(void, PyMutex_Unlock, (XPyMutex*))                                                    \
  X(int, PyType_IsSubtype, (XPyObject*, XPyObject*))                                      \
  X(XPyObject*, PyType_FromMetaclass, (XPyObject*, XPyObject*, XPyType_Spec*, XPyObject*)) \
  X(XPyObject*, PyType_FromModuleAndSpec, (XPyObject*, XPyType_Spec*, XPyObject*))        \
  X(XPyObject*, PyType_GetModule, (XPyObject*))                                           \
  X(XPyObject*, PyType_GetModuleByDef, (XPyObject*, void*))                               \
  X(void*, PyType_GetModuleState, (XPyObject*))                                           \
  X(void*, PyType_GetSlot, (XPyObject*, int))                                             \
  X(XPyObject*, PyTuple_GetItem, (XPyObject*, XPy_ssize_t))                               \
  X(XPyObject*, PyTuple_New, (XPy_ssize_t))                                               \
  X(int, PyTuple_SetItem, (XPyObject*, XPy_ssize_t, XPyObject*))                          \
  X(XPy_ssize_t, PyTuple_Size, (XPyObject*))                                              \
  X(int, PyUnicode_Contains, (XPyObject*, XPyObject*))                                    \
  X(XPyObject*, PyUnicode_AsEncodedString, (XPyObject*, const char*, const char*))        \
  P(const char*, _PyUnicode_AsString, (XPyObject*))                                       \
  X(const char*, PyUnicode_AsUTF8AndSize, (XPyObject*, XPy_ssize_t*))                     \
  X(XPyObject*, PyUnicode_FromFormatV, (const char*, va_list))                            \
  X(XPyObject*, PyUnicode_FromFormat, (const char*, ...))                                 \
  X(XPyObject*, PyUnicode_FromEncodedObject, (XPyObject*, const char*, const char*))      \
  X(XPyObject*, PyUnicode_FromString, (const char*))                                      \
  X(XPyObject*, PyUnicode_FromStringAndSize, (const char*, XPy_ssize_t))                  \
  X(XPyObject*, PyUnicode_FromWideChar, (const wchar_t*, XPy_ssize_t))                    \
  X(XPy_ssize_t, PyVectorcall_NARGS, (size_t))                                            \
  X(XPyObject*, PyVectorcall_Call, (XPyObject*, XPyObject*, XPyObject*))                  \
  X(XPyObject*, PyObject_Vectorcall, (XPyObject*, XPyObject* const*, size_t, XPyObject*)) \
  X(XPyObject*, PyWeakref_NewRef, (XPyObject*, XPyObject*))                               \
  P(void*, _PyInterpreterState_GetEvalFrameFunc, (XPyInterpreterState*))                  \
  P(void, _PyInterpreterState_SetEvalFrameFunc, (XPyInterpreterState*, void*))

// The bound data: object addresses, the stored values of the exception classes and of
// the file system encoding.
#define XPY_API_OBJECTS(X) X(Py_None) X(Py_True) X(Py_False)

#define XPY_API_EXCEPTIONS(X)                                                              \
  X(PyExc_BaseException) X(PyExc_Exception) X(PyExc_ArithmeticError)                       \
  X(PyExc_AssertionError) X(PyExc_AttributeError) X(PyExc_EOFError) X(PyExc_ImportError)   \
  X(PyExc_IndexError) X(PyExc_KeyError) X(PyExc_KeyboardInterrupt) X(PyExc_MemoryError)    \
  X(PyExc_NameError) X(PyExc_NotImplementedError) X(PyExc_OSError) X(PyExc_OverflowError)  \
  X(PyExc_RuntimeError) X(PyExc_StopIteration) X(PyExc_SystemError) X(PyExc_SystemExit)    \
  X(PyExc_TypeError) X(PyExc_ValueError) X(PyExc_ZeroDivisionError)

#define XPY_API_TYPES(X)                                                                   \
  X(PyBool_Type) X(PyBytes_Type) X(PyCallable_Type) X(PyCode_Type) X(PyClass_Type)         \
  X(PyDict_Type) X(PyFloat_Type) X(PyFrame_Type) X(PyFunction_Type) X(PyList_Type)         \
  X(PyLong_Type) X(PyMethod_Type) X(PyModule_Type) X(PySet_Type) X(PyString_Type)          \
  X(PyTuple_Type) X(PyTraceBack_Type) X(PyType_Type) X(PyUnicode_Type) X(PyGen_Type)        \
  X(PyCoro_Type)

struct XPy_PyObjectOffsets {
  XPy_ssize_t refcnt, type, mutex, overflow, flags;
};
struct XPy_TStateOffsets {
  XPy_ssize_t next, interp, frame, c_tracefunc, c_traceobj, thread_id, tracing, use_tracing,
      cframe, what_event, dict;
};
struct XPy_FrameOffsets {
  XPy_ssize_t lineno, code, builtins, trace, iblock, locals, globals, back, stacktop, state;
};
struct XPy_InterpreterStateOffsets {
  XPy_ssize_t eval_frame;
};
struct XPy_CFrameOffsets {
  XPy_ssize_t current_frame;
};
struct XPy_TypeObjectOffsets {
  XPy_ssize_t tp_basicsize, tp_vectorcall_offset, tp_flags, tp_base;
};

struct XPy_C_API_Data {
  int initialized;
  int failed_to_initialize;
  int major_version, minor_version, micro_version;
  int api_version;
  int pydebug_build;
  int can_update_refcount_directly;
  int refcnt_is_32bit;
  pid_t cached_pid;
  const void* dll_ptr;
  XPy_PyObjectOffsets pyobject_offsets;
  XPy_TStateOffsets tstate_offsets;
  XPy_FrameOffsets frame_offsets;
  XPy_InterpreterStateOffsets interpreter_state_offsets;
  XPy_CFrameOffsets cframe_offsets;
  XPy_TypeObjectOffsets typeobject_offsets;
  XPy_ssize_t max_align;
#define XPY_DECLARE_FUNCTION(result, name, params) result(*name) params;
#define XPY_DECLARE_PRIVATE_FUNCTION(result, name, params) result(*Private##name) params;
  XPY_API_FUNCTIONS(XPY_DECLARE_FUNCTION, XPY_DECLARE_PRIVATE_FUNCTION)
#undef XPY_DECLARE_FUNCTION
#undef XPY_DECLARE_PRIVATE_FUNCTION
#ifdef _WIN32
  // The runtime's MBCS encoder and decoder (not bound under a Cygwin runtime).
  XPyObject* (*PyUnicode_AsMBCSString)(XPyObject*);
  XPyObject* (*PyUnicode_DecodeMBCS)(const char*, XPy_ssize_t, const char*);
#endif
#define XPY_DECLARE_OBJECT(name) XPyObject* name;
  XPY_API_OBJECTS(XPY_DECLARE_OBJECT)
  const char* Py_FileSystemDefaultEncoding;
  XPY_API_EXCEPTIONS(XPY_DECLARE_OBJECT)
#undef XPY_DECLARE_OBJECT
#define XPY_DECLARE_TYPE(name) XPyObject* name##_ptr;
  XPY_API_TYPES(XPY_DECLARE_TYPE)
#undef XPY_DECLARE_TYPE
};

// The table of this module file; each module binds its own.
extern XPy_C_API_Data global_XPy_C_API_Data;

// The three forms of the interpreter's frame evaluation function.
using XPyFrameEvalFunctionNoThreadState = XPyObject* (*)(XPyObject* frame, int throwflag);
using XPyFrameEvalFunctionWithThreadState = XPyObject* (*)(XPyThreadState*, XPyObject* frame,
                                                           int throwflag);
using XPyFrameEvalFunctionPyInterpreterFrame = XPyObject* (*)(XPyThreadState*,
                                                              XPyInterpreterFrame*,
                                                              int throwflag);

// The version-independent module definition the tracer modules fill in.
struct XPyModuleDef {
  const char* m_name;
  const char* m_doc;
  XPy_ssize_t m_size;
  XPyMethodDef* m_methods;
  XPyObject* (*m_create)(XPyObject* spec, void* def);
  int (*m_exec)(XPyObject* module);
  int m_multiple_interp_flag;
  int m_no_gil_support_flag;
  int (*m_traverse)(XPyObject*, int (*)(XPyObject*, void*), void*);
  int (*m_clear)(XPyObject*);
  void (*m_free)(void*);
};

// One entry of a structure's field table: a name (null ends the table, two pseudo-names
// stand for an object header) and the field's size (0 or less: not known).
struct XPy_FieldWithSize {
  const char* name;
  XPy_ssize_t size;
};

int XPy_InitializeWithDllPtr(const void* dll_ptr);
int XPy_Initialize();
void* XPy_LookupPythonFunction(const char* name);
XPy_ssize_t FindFieldOffsetMissingOk(const char* name, const XPy_FieldWithSize* fields);
XPy_ssize_t FindFieldOffset(const char* name, const XPy_FieldWithSize* fields);
XPy_ssize_t FindSizeOfAllFields(const XPy_FieldWithSize* fields);
int XPy_GetMajorVersion();
int XPy_GetMinorVersion();
XPyObject* XPy_BorrowType(XPyObject* obj);
int XPy_PyObjectsEqual(XPyObject* a, XPyObject* b);
void* XPy_CreatePy3ModuleDef(const XPyModuleDef* def);
XPyObject* XPy_InitModule(const char* name, XPyMethodDef* methods);
XPyObject* XPyModuleDef_Init(const XPyModuleDef* def);
void XPy_TryToRaiseImportError();

XPyFrameEvalFunctionNoThreadState XPy_GetEvalFrameFunctionNoThreadState();
int XPy_SetEvalFrameFunctionNoThreadState(XPyFrameEvalFunctionNoThreadState func);
XPyFrameEvalFunctionWithThreadState XPy_GetEvalFrameFunctionWithThreadState();
int XPy_SetEvalFrameFunctionWithThreadState(XPyFrameEvalFunctionWithThreadState func);
XPyFrameEvalFunctionPyInterpreterFrame XPy_GetEvalFrameFunctionPyInterpreterFrame();
int XPy_SetEvalFrameFunctionPyInterpreterFrame(XPyFrameEvalFunctionPyInterpreterFrame func);

void XPy_OnForkInChild();
// The current process id without a system call: the binding's own, which the fork
// handler refreshes in a child (the system's answer where no handler could be set).
pid_t XPy_CurrentPid();

#ifdef _WIN32
// Finding the runtime library among the modules loaded into this process.  The flag
// is 1 once the bound runtime is a Cygwin build (set by the binding's scan).
extern int is_cygwin;
// Whether a module file name (no folder) is that of a runtime library; `is_libpython`
// tells the "libpython" form.
bool IsPythonDllFileName(const wchar_t* name, int* is_libpython);
// The runtime library's handle (the last valid one in module order, or `preferred`
// when that is one), or null; `cygwin` is set when the process runs a Cygwin runtime.
void* ScanForLoadedPythonOnWin32(int* cygwin, void* preferred);
// The scan with the handle that ZIRKDB_XPY_PREFERRED_DLLHANDLE names preferred.
void* GetPreferredPythonDllHandle(int* cygwin);
#endif

// The four entries every tracer module exports to its host.
XPY_EXPORT int XPy_DbgSetFailOnImport(int fail);
XPY_EXPORT int XPy_SetDPrintfFile(XPyObject* file, int fileno, void* win32_handle);
XPY_EXPORT int XPy_SetDPrintfNativeFile(int fileno, void* win32_handle);
XPY_EXPORT int XPy_SetDPrintfMask(int mask);

// What the fallbacks and the binding share with the test probe: the field tables, the
// fallback functions by member, and whether a member holds its fallback.
namespace xpy {

struct FieldTables {
  const char* name;
  const XPy_FieldWithSize* fields;
};
// Every field table by its name; the list ends with a null name.
extern const FieldTables kFieldTables[];
const XPy_FieldWithSize* FieldTableNamed(const char* name);
// The binding's layout steps alone, for a version given rather than found: every
// offset and the reference-count flags, as a runtime of that version would bind them.
void ComputeOffsetsFor(int major, int minor, int debug, bool free_threaded, bool keeps_totals);

// The fallback stored for a member when the running interpreter lacks its name, or
// null when the member has none.
void* FallbackFor(const char* member);
// Calls `visit` with the name and value of every member of the table, in order.
void ForEachMember(void (*visit)(const char* name, void* value, void* ctx), void* ctx);

}  // namespace xpy
