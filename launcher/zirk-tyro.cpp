// The launcher: finds the installation, loads the installation's Python runtime by
// its full path and runs the bootstrap script with it.  Built twice: as the GUI
// program (wWinMain) and, with ZK_CONSOLE, as the console program that traces every
// step to standard output and always exits with 0.
#include "launchutil.h"

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

namespace {

constexpr wchar_t kErrorTitle[] = L"Zirk could not start";
constexpr wchar_t kMarkerFile[] = L"LICENSE.txt";
constexpr wchar_t kBootstrapScript[] = L"bootstrap\\zirk.py";
constexpr wchar_t kRuntimeDirectory[] = L"bin\\__os__\\win32\\runtime-python3.14";
constexpr wchar_t kRuntimeLibraryPath[] = L"bin\\__os__\\win32\\runtime-python3.14\\Python314.dll";
constexpr wchar_t kRuntimeLibraryName[] = L"Python314.dll";
constexpr wchar_t kRegistryKey[] = L"SOFTWARE\\QUENSEL\\ZIRKTYRO\\12\\INSTALL";
constexpr wchar_t kRegistryValue[] = L"ZIRKHOME";
constexpr DWORD kModulePathChars = 4000;

using PyMainFunc = int (*)(int, wchar_t**);
using PySetPythonHomeFunc = void (*)(const wchar_t*);

void Fail(const std::wstring& reason) { ShowStartupError(kErrorTitle, reason, true); }

// The argument vector handed to the runtime: owned strings and their pointers.
struct PythonArgv {
  std::vector<std::wstring> entries;
  std::vector<wchar_t*> pointers;
};

}  // namespace

bool IsInstallDir(std::wstring_view dir) {
  return FileExistsInDir(dir, kMarkerFile) && FileExistsInDir(dir, kBootstrapScript);
}

// The directory two levels above the program file: the program lives in a folder of
// the installation.  Nothing when there is no such directory (a program in a drive's
// root) or it is no installation.
std::optional<std::wstring> FindInstallDirFromExe() {
  wchar_t buffer[kModulePathChars];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, kModulePathChars);
  if (n == 0 || n >= kModulePathChars) return std::nullopt;
  std::wstring_view path(buffer, n);
  for (int level = 0; level < 2; ++level) {
    const size_t cut = path.rfind(L'\\');
    if (cut == path.npos) return std::nullopt;
    path = path.substr(0, cut);
  }
  if (!IsInstallDir(path)) return std::nullopt;
  return std::wstring(path);
}

std::optional<std::wstring> FindInstallDir() {
  auto dir = FindInstallDirFromExe();
  if (!dir) {
    dir = QueryRegistryString(kRegistryKey, kRegistryValue);
    if (!dir) {
      Fail(std::wstring(L"the ") + kRegistryKey +
           L"\\ZIRKHOME registry key could not be found.  You may have uninstalled this version while it "
           L"was running.  Check the version and reinstall it if correct, or update your shortcuts");
      return std::nullopt;
    }
  }
  if (!dir->empty() && dir->back() == L'\\') dir->pop_back();
  Trace(L"ZIRKHOME IS %ls\n", dir->c_str());
  return dir;
}

std::optional<PythonArgv> BuildPythonArgv(int& count, const std::wstring& script, const std::wstring& dir) {
  // The shell's split of the command line alone: the C runtime's own split can differ
  // from it (quotes doubled inside quotes, text right after a quoted program name).
  int split_count = 0;
  wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &split_count);
  if (!split) {
    Fail(L"cannot parse the command line: CommandLineToArgvW returned NULL");
    return std::nullopt;
  }
  const auto fail = [&](const std::wstring& reason) {
    LocalFree(split);
    Fail(reason);
    return std::nullopt;
  };
  count = split_count + 5 + (gTrace ? 1 : 0);
  PythonArgv argv;
  try {
    argv.entries.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(L"cannot parse the command line: malloc failed");
  }
  const auto add = [&](const wchar_t* entry) {
    try {
      argv.entries.emplace_back(entry);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  if (!add(split[0])) return fail(L"cannot parse the command line: WideToAnsi(sys_wargv[0]) returned NULL");
  if (!add(L"-OSEs") || !add(script.c_str()) || !add(L"--utf8-args") || !add(L"--use-zirkhome") ||
      !add(dir.c_str()))
    return fail(L"cannot parse the command line: AnsiAsUtf8(zirk_home) returned NULL");
  if (gTrace && !add(L"--verbose")) return fail(L"cannot parse the command line: malloc failed");
  for (int i = 1; i < split_count; ++i) {
    if (!add(split[i])) return fail(L"cannot parse the command line: failed to convert arg to utf8");
  }
  LocalFree(split);

  Trace(L"__argc = %d\n", split_count);
  Trace(L"argc = %d\n", count);
  for (int i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) >= argv.entries.size()) {
      Trace(L"argv[%d] = %ls\n", i, L"(NULL)");
      Fail(L"cannot parse the command line: wcsdup / malloc failure, arg[" + std::to_wstring(i) + L"] in NULL");
      return std::nullopt;
    }
    Trace(L"argv[%d] = %ls\n", i, argv.entries[static_cast<size_t>(i)].c_str());
  }
  try {
    for (auto& entry : argv.entries) argv.pointers.push_back(entry.data());
    argv.pointers.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    Fail(L"cannot parse the command line: malloc failed");
    return std::nullopt;
  }
  return argv;
}

// Only the installation's own runtime library, by its full path, with its own folder
// and the system's for what it imports: never one found on the search path, in the
// working directory, on PATH or beside the program (which can be a copy far from the
// installation), nor through a directory that is relative to the working directory (a
// registry value can be).
HMODULE LoadPythonDll(const std::wstring& dir) {
  const auto path = JoinPath(dir, kRuntimeLibraryPath);
  if (!path) {
    Fail(L"cannot build dll full path in Python DLL");
    return nullptr;
  }
  constexpr DWORD kSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  const HMODULE library =
      stubtext::IsFullyQualified<wchar_t>(*path) ? LoadLibraryExW(path->c_str(), nullptr, kSearch) : nullptr;
  if (!library) {
    Fail(std::wstring(L"cannot find ") + kRuntimeLibraryName + L" in " + dir + L"\\" + kRuntimeDirectory);
  }
  return library;
}

namespace {

template <class F>
F ProcAs(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

int StartPython(const std::wstring& dir, int count, wchar_t** argv) {
  const HMODULE library = LoadPythonDll(dir);
  if (!library) return -1;
  static constexpr const char* kExports[] = {"Py_IgnoreEnvironmentFlag", "Py_OptimizeFlag", "Py_NoSiteFlag",
                                             "Py_NoUserSiteDirectory",   "Py_Main",         "Py_SetPythonHome"};
  FARPROC found[6];
  for (size_t i = 0; i < 6; ++i) {
    found[i] = GetProcAddress(library, kExports[i]);
    if (!found[i]) {
      Fail(L"cannot find " + std::wstring(kExports[i], kExports[i] + strlen(kExports[i])) + L" in Python314.dll");
      return -1;
    }
  }
  // The runtime keeps the pointer to its home: the string lives to the end.
  const auto home = JoinPath(dir, kRuntimeDirectory);
  wchar_t* kept = home ? _wcsdup(home->c_str()) : nullptr;
  if (!kept) {
    Fail(L"cannot allocate memory for runtime-python3.14 directory name");
    return -1;
  }
  ProcAs<PySetPythonHomeFunc>(found[5])(kept);
  Trace(L"Set python home to %ls\n", kept);
  return ProcAs<PyMainFunc>(found[4])(count, argv);
}

int RunLauncher() try {
  const auto dir = FindInstallDir();
  if (!dir) return -1;
  if (!FileExistsInDir(*dir, kBootstrapScript)) {
    Fail(L"the zirk.py file is missing");
    return -1;
  }
  std::wstring script = *dir;
  if (!script.empty() && !IsPathSeparator(script.back())) script += L'\\';
  script += kBootstrapScript;
  Trace(L"script_name = %ls\n", script.c_str());
  int count = 0;
  auto argv = BuildPythonArgv(count, script, *dir);
  if (!argv) return -1;
  return StartPython(*dir, count, argv->pointers.data());
} catch (const std::bad_alloc&) {
  return -1;
}

namespace {

// Every library the process loads later, by name or as a dependency, comes from the
// system's folder alone unless its loading names another.
void RestrictLibrarySearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace

#ifdef ZK_CONSOLE
int wmain() {
  RestrictLibrarySearch();
  gTrace = 1;
  RunLauncher();
  return 0;
}
#else
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RestrictLibrarySearch();
  return RunLauncher();
}
#endif
