// pysource.deduceddetails: the module's start-up.  It registers early (module.h) and
// creates its classes before it imports anything else, so that the inference
// modules, which import one another, may load in any order.
#include "extkit/module.h"
#include "pysource/deduceddetails/internal.h"

namespace deduceddetails {
namespace {

int Body(PyObject* m) {
  if (CreateDetailsClasses(m) < 0 || destroyable::ImportShared() < 0 ||
      CreateStoreClasses(m) < 0) {
    return -1;
  }
  Shared& own = gShared;
  own.details.type = &gDeducedDetailsType;
  own.class_details.type = &gClassDetailsType;
  own.store.type = &gDetailsStoreType;
  if (extkit::ImportMethodTable(&gDeducedDetailsType, own.details.methods) < 0 ||
      extkit::ImportMethodTable(&gClassDetailsType, own.class_details.methods) < 0) {
    return -1;
  }
  own.store_impl.type = &gDetailsStoreImplType;
  if (extkit::ImportMethodTable(&gDetailsStoreType, own.store.methods) < 0 ||
      extkit::ImportMethodTable(&gDetailsStoreImplType, own.store_impl.methods) < 0) {
    return -1;
  }
  return ImportStoreDependencies();
}

}  // namespace
}  // namespace deduceddetails

EXTKIT_MODULE(deduceddetails, "pysource.deduceddetails", deduceddetails::Body)
