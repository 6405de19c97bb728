// Test-only module that imports pysource.textkit's AsStr under a signature other than
// the published one; loading it must fail.
#include "extkit/capi.h"
#include "extkit/module.h"

namespace {

EXTKIT_FUNCTION(AsStr, PyObject*, (PyObject*));
AsStr_fn* gAsStr = nullptr;

int Body(PyObject*) { return extkit::Import("pysource.textkit", kAsStr, gAsStr); }

}  // namespace

EXTKIT_MODULE(_wrongsig, "_wrongsig", Body)
