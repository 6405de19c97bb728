// Test-only module that imports an entry under a signature other than the published
// one; loading it must fail.  ZK_WRONGSIG=ScopeRecKey chooses pysource.scoperec's
// record-key factory, ZK_WRONGSIG=ResolvedReducer pysource.canonicalize's reducer
// factory (with the flags as objects), ZK_WRONGSIG=RemoveAllScopeIndicies
// pysource.symrec's index remover (without its options), anything else
// pysource.textkit's AsStr.
#include <cstdlib>
#include <cstring>

#include "extkit/capi.h"
#include "extkit/module.h"

namespace {

EXTKIT_FUNCTION(AsStr, PyObject*, (PyObject*));
EXTKIT_FUNCTION(ScopeRecKey, PyObject*, (PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(ResolvedReducer, PyObject*, (PyObject*, PyObject*, PyObject*));
AsStr_fn* gAsStr = nullptr;
ScopeRecKey_fn* gScopeRecKey = nullptr;
ResolvedReducer_fn* gResolvedReducer = nullptr;
EXTKIT_FUNCTION(RemoveAllScopeIndicies, PyObject*, (PyObject*));
RemoveAllScopeIndicies_fn* gRemoveAllScopeIndicies = nullptr;

int Body(PyObject*) {
  const char* which = getenv("ZK_WRONGSIG");
  if (which && strcmp(which, "ScopeRecKey") == 0) {
    return extkit::Import("pysource.scoperec", kScopeRecKey, gScopeRecKey);
  }
  if (which && strcmp(which, "ResolvedReducer") == 0) {
    return extkit::Import("pysource.canonicalize", kResolvedReducer, gResolvedReducer);
  }
  if (which && strcmp(which, "RemoveAllScopeIndicies") == 0) {
    return extkit::Import("pysource.symrec", kRemoveAllScopeIndicies, gRemoveAllScopeIndicies);
  }
  return extkit::Import("pysource.textkit", kAsStr, gAsStr);
}

}  // namespace

EXTKIT_MODULE(_wrongsig, "_wrongsig", Body)
