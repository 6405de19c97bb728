// Test stand-in for the Python runtime library that the launcher loads.  It exports the
// names the launcher binds; its main entry writes, as UTF-8 lines, the Python home it
// was given ("home=..."), its own file ("dll=...") and every argument ("argv=...") to
// the file that ZK_FAKEPY_RECORD names, and returns the number in ZK_FAKEPY_STATUS.
// ZK_FAKEPY_OMIT (1 to 6, in the order of the exports below) leaves one export out;
// ZK_FAKEPY_DEPENDENCY makes it import fakedep.dll.  When ZK_FAKEPY_LOAD names a
// library, the main entry first loads it by that name, as a runtime loads a module
// later, and writes where it came from ("loaded=...", empty when it was not found).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef ZK_FAKEPY_OMIT
#define ZK_FAKEPY_OMIT 0
#endif

#define ZK_EXPORT __declspec(dllexport)

extern "C" {

#if ZK_FAKEPY_OMIT != 1
ZK_EXPORT int Py_IgnoreEnvironmentFlag = 0;
#endif
#if ZK_FAKEPY_OMIT != 2
ZK_EXPORT int Py_OptimizeFlag = 0;
#endif
#if ZK_FAKEPY_OMIT != 3
ZK_EXPORT int Py_NoSiteFlag = 0;
#endif
#if ZK_FAKEPY_OMIT != 4
ZK_EXPORT int Py_NoUserSiteDirectory = 0;
#endif
}

namespace {
const wchar_t* gHome = nullptr;
}

#if ZK_FAKEPY_OMIT != 5
namespace {

std::string Utf8(const wchar_t* text) {
  if (!text) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "(unconvertible)";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::wstring ModulePath(HMODULE module) {
  wchar_t buffer[4000];
  const DWORD n = GetModuleFileNameW(module, buffer, 4000);
  return std::wstring(buffer, n < 4000 ? n : 0);
}

std::wstring OwnPath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&gHome), &self);
  return ModulePath(self);
}

}  // namespace

#ifdef ZK_FAKEPY_DEPENDENCY
extern "C" __declspec(dllimport) int ZkFakeDependency();
#endif

extern "C" ZK_EXPORT int Py_Main(int argc, wchar_t** argv) {
#ifdef ZK_FAKEPY_DEPENDENCY
  if (ZkFakeDependency() != 0) return 99;
#endif
  if (const wchar_t* record = _wgetenv(L"ZK_FAKEPY_RECORD")) {
    if (FILE* f = _wfopen(record, L"wb")) {
      std::string out = "home=" + Utf8(gHome) + "\n" + "dll=" + Utf8(OwnPath().c_str()) + "\n";
      if (const wchar_t* name = _wgetenv(L"ZK_FAKEPY_LOAD")) {
        const HMODULE loaded = LoadLibraryW(name);
        out += "loaded=" + (loaded ? Utf8(ModulePath(loaded).c_str()) : std::string()) + "\n";
      }
      for (int i = 0; i < argc; ++i) out += "argv=" + Utf8(argv[i]) + "\n";
      fwrite(out.data(), 1, out.size(), f);
      fclose(f);
    }
  }
  const wchar_t* status = _wgetenv(L"ZK_FAKEPY_STATUS");
  return status ? _wtoi(status) : 0;
}
#endif

#if ZK_FAKEPY_OMIT != 6
extern "C" ZK_EXPORT void Py_SetPythonHome(const wchar_t* home) { gHome = home; }
#endif
