// What the sources of pysource.deduceengine share.
#pragma once

#include "pysource/deduceengine.h"

namespace deduceengine {

extern PyTypeObject gDeduceEngineType;
extern PyTypeObject gSimpleConditionEvaluatorType;

// Readies and binds the engine interface and the condition evaluator (their base
// must be bound first).
int CreateCoreClasses(PyObject* m);

// Binds what the Python forms check their arguments against, once the classes'
// modules are loaded.
int BindArgumentClasses();

}  // namespace deduceengine
