// What the sources of pysource.deduceengine share.
#pragma once

#include "pysource/deduceengine.h"

namespace deduceengine {

extern PyTypeObject gDeduceEngineType;
extern PyTypeObject gSimpleConditionEvaluatorType;
extern PyTypeObject gTurboDeduceEngineImplType;

// The classes of the supports the engine makes, bound at load.
struct SupportTypes {
  PyTypeObject* is_defined = nullptr;
  PyTypeObject* typing = nullptr;
  PyTypeObject* details_store = nullptr;
  PyTypeObject* callable = nullptr;
  PyTypeObject* literal = nullptr;
  PyTypeObject* special_cases = nullptr;
};
extern SupportTypes gSupportTypes;

// Readies and binds the engine interface, the implementation and the condition
// evaluator (their base must be bound first).
int CreateCoreClasses(PyObject* m);

// Binds what the Python forms check their arguments against, once the classes'
// modules are loaded.
int BindArgumentClasses();

// Binds the location cache, facts cache and logger classes and the C-level entries
// the evaluator calls.
int BindEvaluatorServices();

// Attaches the Python methods of the implementation and of the evaluator.
int AddCoreMethods();

}  // namespace deduceengine
