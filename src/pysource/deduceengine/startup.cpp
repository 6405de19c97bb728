// pysource.deduceengine: the module's start-up.  It registers early (module.h) and
// creates its classes before it imports anything, so that the inference modules,
// which import one another, may load in any order; then it binds what the Python
// forms check their arguments against.
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceengine/internal.h"
#include "pysource/symrec.h"

namespace deduceengine {
namespace {

int Body(PyObject* m) {
  Shared& own = gShared;
  own.engine.type = &gDeduceEngineType;
  own.evaluator.type = &gSimpleConditionEvaluatorType;
  if (destroyable::ImportShared() < 0 || CreateCoreClasses(m) < 0) return -1;
  if (extkit::ImportMethodTable(&gDeduceEngineType, own.engine.methods) < 0 ||
      extkit::ImportMethodTable(&gSimpleConditionEvaluatorType, own.evaluator.methods) < 0 ||
      symrec::ImportShared() < 0 || deducectx::ImportShared() < 0) {
    return -1;
  }
  return BindArgumentClasses();
}

}  // namespace
}  // namespace deduceengine

EXTKIT_MODULE(deduceengine, "pysource.deduceengine", deduceengine::Body)
