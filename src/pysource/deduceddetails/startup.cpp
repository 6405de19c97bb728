// pysource.deduceddetails: the module's start-up.  It registers early (module.h) and
// creates its classes before it imports anything else, so that the inference
// modules, which import one another, may load in any order.
#include <iterator>

#include "extkit/debugchecks.h"
#include "extkit/methods.h"
#include "extkit/module.h"
#include "pysource/deduceddetails/internal.h"

namespace deduceddetails {
namespace {

using extkit::Ref;

// The builtins the module's code calls, looked up once.
int LookupBuiltins() {
  ModuleState& s = gState;
  const struct {
    PyObject** slot;
    const char* name;
  } wanted[] = {{&s.builtin_object, "object"}, {&s.builtin_zip, "zip"},
                {&s.builtin_all, "all"},       {&s.builtin_print, "print"},
                {&s.builtin_enumerate, "enumerate"}};
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return -1;
  for (const auto& [slot, name] : wanted) {
    PyObject* value = PyObject_GetAttrString(builtins.get(), name);
    if (!value) return -1;
    Py_XSETREF(*slot, value);
  }
  return 0;
}

void SetStateNone() {
  ModuleState& s = gState;
  for (PyObject** slot : {&s.stats, &s.unassignable_literals, &s.no_value, &s.unset}) {
    Py_XSETREF(*slot, Py_NewRef(Py_None));
  }
}

int CreateClasses(PyObject* m) {
  if (CreateSingleFileClass(m) < 0 || CreateBaseDetailsClass(m) < 0 ||
      destroyable::ImportShared() < 0 || CreateStoreInterface(m) < 0 ||
      CreateDerivedDetailsClasses(m) < 0 || CreateStoreImpl(m) < 0) {
    return -1;
  }
  // The module's own sources read its classes as an importer does.
  Shared& own = gShared;
  own.details.type = &gDeducedDetailsType;
  own.class_details.type = &gClassDetailsType;
  own.store.type = &gDetailsStoreType;
  own.store_impl.type = &gDetailsStoreImplType;
  if (extkit::ImportMethodTable(&gDeducedDetailsType, own.details.methods) < 0 ||
      extkit::ImportMethodTable(&gClassDetailsType, own.class_details.methods) < 0 ||
      extkit::ImportMethodTable(&gDetailsStoreType, own.store.methods) < 0 ||
      extkit::ImportMethodTable(&gDetailsStoreImplType, own.store_impl.methods) < 0) {
    return -1;
  }
  return 0;
}

int SetDetailsStats(PyObject* stats) {
  Py_XSETREF(gState.stats, Py_NewRef(stats));
  return 0;
}

PyMethodDef gStatsFunction[] = {
    extkit::Function<SetDetailsStats, "_DbgSetDetailsStats", extkit::AsNone,
                     extkit::Arg<"stats">>::Def(
        "Installs the mapping that details creation counts into; None stops the counting."),
    extkit::kEndMethods};

constexpr extkit::PythonImport kPythonImports[] = {
    {"typing", "typing", nullptr},
    {"deducectx", "pysource", "deducectx"},
    {"deduceengine", "pysource", "deduceengine"},
    {"deduceiterators", "pysource", "deduceiterators"},
    {"manager", "pysource", "manager"},
    {"deducetyping", "pysource", "deducetyping"},
    {"placememo", "pysource", "placememo"},
    {"srccodetools", "pysource", "srccodetools"},
    {"scoperec", "pysource", "scoperec"},
    {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"},
    {"_quickget", "pysource", "_quickget"},
    {"destroyable", "zirkbase", "destroyable"},
    {"location", "zirkbase", "location"},
};

// The module code: its imports, the statistics switch, the method-kind flags, the
// two sentinels and the literal names that cannot be assigned.
int RunBody(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  Py_XSETREF(gState.stats, Py_NewRef(Py_None));
  if (PyModule_AddFunctions(m, gStatsFunction) < 0) return -1;
  const struct {
    const char* name;
    Py_ssize_t value;
  } flags[] = {{"kIsMethodFlag", kIsMethodFlag},
               {"kIsClassMethodFlag", kIsClassMethodFlag},
               {"kIsStaticMethodFlag", kIsStaticMethodFlag},
               {"kIsPropertyGetMethodFlag", kIsPropertyGetMethodFlag}};
  for (const auto& [name, value] : flags) {
    if (PyModule_AddIntConstant(m, name, value) < 0) return -1;
  }
  Py_XSETREF(gState.unset, PyObject_CallNoArgs(gState.builtin_object));
  if (!gState.unset) return -1;
  Ref literals(Py_BuildValue("{sOsOsO}", "True", Py_True, "False", Py_False, "None", Py_None));
  if (!literals) return -1;
  Py_XSETREF(gState.unassignable_literals, literals.release());
  Py_XSETREF(gState.no_value, PyObject_CallNoArgs(gState.builtin_object));
  return gState.no_value ? 0 : -1;
}

int Body(PyObject* m) {
  if (LookupBuiltins() < 0) return -1;
  SetStateNone();
  if (CreateClasses(m) < 0 || ImportStoreDependencies() < 0 || ImportDetailsDependencies() < 0 ||
      ImportTypeVarDependencies() < 0 || ImportInstanceDependencies() < 0 ||
      ImportLiteralDependencies() < 0 || ImportAliasDependencies() < 0 ||
      ImportBasesDependencies() < 0 || extkit::ReadDebugChecks() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace
}  // namespace deduceddetails

EXTKIT_MODULE(deduceddetails, "pysource.deduceddetails", deduceddetails::Body)
