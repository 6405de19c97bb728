// Test-only module built like the tracer modules, created in two phases from the
// runtime's version-independent definition: its exec slot sets `answer`.
#include "debug/tserver/dbgcommon.h"

namespace {

XPy_C_API_Data& api = global_XPy_C_API_Data;

int Exec(XPyObject* module) {
  XRef answer(api.PyLong_FromLongLong(42));
  return answer ? api.PyObject_SetAttrString(module, "answer", answer.get()) : -1;
}

XPyMethodDef kMethods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

XPY_EXPORT XPyObject* PyInit__xpy_multiphase() {
  if (XPy_Initialize() != 0) return nullptr;
  XPyModuleDef def{};
  def.m_name = "_xpy_multiphase";
  def.m_size = 0;
  def.m_methods = kMethods;
  def.m_exec = Exec;
  def.m_multiple_interp_flag = 1;
  return XPyModuleDef_Init(&def);
}
