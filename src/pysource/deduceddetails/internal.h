// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"

namespace deduceddetails {

extern PyTypeObject gDeducedDetailsType;
extern PyTypeObject gClassDetailsType;
extern PyTypeObject gDetailsStoreType;
extern PyTypeObject gDetailsStoreImplType;

// Ready and bind the details classes and the store interface (the store's base must
// be bound first).
int CreateDetailsClasses(PyObject* m);
int CreateStoreClasses(PyObject* m);

// Binds what the store implementation checks its arguments against; after the
// module's own classes exist.
int ImportStoreDependencies();

}  // namespace deduceddetails
