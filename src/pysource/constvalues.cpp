// pysource.constvalues: the module frame.  CreateValueFinder, which the iterators
// call by attribute for star imports, exists and raises NotImplementedError until
// the value finder is built.
#include "pysource/constvalues.h"

#include "extkit/module.h"
#include "extkit/stubs.h"

namespace constvalues {
namespace {

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("CreateValueFinder",
                        extkit::NotYetFunction<"constvalues.CreateValueFinder">,
                        "CreateValueFinder(engine, ignore_secondary_files=False)\n--\n\n"
                        "A new value finder for the engine."),
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) { return PyModule_AddFunctions(m, gFunctions); }

}  // namespace
}  // namespace constvalues

EXTKIT_MODULE(constvalues, "pysource.constvalues", constvalues::Body)
