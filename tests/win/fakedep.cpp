// Test stand-in for a library the Python runtime imports: the "dep" variant of the
// stand-in runtime (fakepython.cpp) cannot load without it.
#define ZK_EXPORT __declspec(dllexport)

extern "C" ZK_EXPORT int ZkFakeDependency() { return 0; }
