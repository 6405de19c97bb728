// pysource.deduceddetails: the module's start-up.  It registers early (module.h) and
// creates its classes before it imports anything else, so that the inference
// modules, which import one another, may load in any order.
#include "extkit/module.h"
#include "pysource/deduceddetails/internal.h"

namespace deduceddetails {
namespace {

int Body(PyObject* m) {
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
  return ImportStoreDependencies();
}

}  // namespace
}  // namespace deduceddetails

EXTKIT_MODULE(deduceddetails, "pysource.deduceddetails", deduceddetails::Body)
