// Test-only library that passes for an interpreter runtime at the first look (it has
// the module-creation entry) but lacks every other name the binding requires.
extern "C" __attribute__((visibility("default"))) void* PyModule_Create2(void*, int) {
  return nullptr;
}
