/* Test-only program compiled against one interpreter's own headers: prints, as JSON,
 * the offsets of the structure fields the tracer runtime reads, -1 for a field that
 * version lacks, for comparison with what the runtime computes from its tables. */
#if PY_MINOR_FOR_CORE
#define Py_BUILD_CORE 1
#endif
#include <Python.h>
#include <stddef.h>
#include <stdio.h>

#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>
#endif
#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03090000
#include <internal/pycore_pystate.h>
#endif

#define OFF(type, field) ((long)offsetof(type, field))

static int first;
static void open_group(const char* name) {
  printf("%s\"%s\": {", first ? "" : ", ", name);
  first = 0;
}
static void entry(int* n, const char* name, long value) {
  printf("%s\"%s\": %ld", (*n)++ ? ", " : "", name, value);
}

int main(void) {
  int n;
  first = 1;
  printf("{");

  open_group("pyobject");
  n = 0;
  entry(&n, "refcnt", OFF(PyObject, ob_refcnt));
  entry(&n, "type", OFF(PyObject, ob_type));
#if PY_VERSION_HEX >= 0x030E0000
  entry(&n, "overflow", OFF(PyObject, ob_overflow));
  entry(&n, "flags", OFF(PyObject, ob_flags));
#else
  entry(&n, "overflow", -1);
  entry(&n, "flags", -1);
#endif
  entry(&n, "mutex", -1);
  printf("}");

  open_group("typeobject");
  n = 0;
#if PY_VERSION_HEX >= 0x03080000
  entry(&n, "tp_basicsize", OFF(PyTypeObject, tp_basicsize));
  entry(&n, "tp_vectorcall_offset", OFF(PyTypeObject, tp_vectorcall_offset));
  entry(&n, "tp_flags", OFF(PyTypeObject, tp_flags));
  entry(&n, "tp_base", OFF(PyTypeObject, tp_base));
#else
  entry(&n, "tp_basicsize", 0);
  entry(&n, "tp_vectorcall_offset", 0);
  entry(&n, "tp_flags", 0);
  entry(&n, "tp_base", 0);
#endif
  printf("}");

  open_group("frame");
  n = 0;
#if PY_VERSION_HEX < 0x030B0000
  entry(&n, "lineno", OFF(PyFrameObject, f_lineno));
  entry(&n, "code", OFF(PyFrameObject, f_code));
  entry(&n, "builtins", OFF(PyFrameObject, f_builtins));
  entry(&n, "trace", OFF(PyFrameObject, f_trace));
  entry(&n, "iblock", OFF(PyFrameObject, f_iblock));
  entry(&n, "locals", OFF(PyFrameObject, f_locals));
  entry(&n, "globals", OFF(PyFrameObject, f_globals));
  entry(&n, "back", OFF(PyFrameObject, f_back));
#if PY_VERSION_HEX < 0x030A0000
  entry(&n, "stacktop", OFF(PyFrameObject, f_stacktop));
  entry(&n, "state", -1);
#else
  entry(&n, "stacktop", -1);
  entry(&n, "state", OFF(PyFrameObject, f_state));
#endif
#else
  const char* names[] = {"lineno", "code", "builtins", "trace", "iblock", "locals",
                         "globals", "back", "stacktop", "state"};
  for (int i = 0; i < 10; ++i) entry(&n, names[i], -1);
#endif
  printf("}");

  open_group("tstate");
  n = 0;
  entry(&n, "next", OFF(PyThreadState, next));
  entry(&n, "interp", OFF(PyThreadState, interp));
  entry(&n, "c_tracefunc", OFF(PyThreadState, c_tracefunc));
  entry(&n, "c_traceobj", OFF(PyThreadState, c_traceobj));
  entry(&n, "thread_id", OFF(PyThreadState, thread_id));
  entry(&n, "tracing", OFF(PyThreadState, tracing));
  entry(&n, "dict", OFF(PyThreadState, dict));
#if PY_VERSION_HEX < 0x030A0000
  entry(&n, "use_tracing", OFF(PyThreadState, use_tracing));
#else
  entry(&n, "use_tracing", -1);
#endif
#if PY_VERSION_HEX < 0x030B0000
  entry(&n, "frame", OFF(PyThreadState, frame));
#else
  entry(&n, "frame", -1);
#endif
#if PY_VERSION_HEX >= 0x030D0000
  entry(&n, "cframe", OFF(PyThreadState, current_frame));
#elif PY_VERSION_HEX >= 0x030B0000
  entry(&n, "cframe", OFF(PyThreadState, cframe));
#else
  entry(&n, "cframe", -1);
#endif
#if PY_VERSION_HEX >= 0x030C0000
  entry(&n, "what_event", OFF(PyThreadState, what_event));
#else
  entry(&n, "what_event", -1);
#endif
  printf("}");

  open_group("cframe");
  n = 0;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  entry(&n, "current_frame", OFF(_PyCFrame, current_frame));
#else
  entry(&n, "current_frame", -1);
#endif
  printf("}");

  open_group("interpreter_state");
  n = 0;
#if PY_VERSION_HEX >= 0x03060000 && PY_VERSION_HEX < 0x03090000
  entry(&n, "eval_frame", OFF(PyInterpreterState, eval_frame));
#else
  entry(&n, "eval_frame", -1);
#endif
  printf("}");

  printf("}\n");
  return 0;
}
