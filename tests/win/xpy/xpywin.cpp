// Test program of the tracer runtime's Windows part, run under wine.  It loads the
// libraries named on its command line (in that order, so that they follow each other
// in the module list), runs one operation and prints what came of it, one fact a line;
// the last line says whether the program itself met a failure:
//   names NAME...               whether each is a runtime library name, and its flag
//   scan [OPTIONS] DLL...       the runtime library the binding would choose
//   bind [OPTIONS] DLL...       the binding's results
//   files [OPTIONS] DLL... -- OP...
//                               file operations over the runtime bound from the DLLs,
//                               one "OP = result" line each; OP is canon:NAME,
//                               abs:NAME, fileno:NAME, samename:NAME (the lower-case
//                               short name), same:NAME|NAME, nocanon (the
//                               same-file test by names from then on), wide:N and
//                               narrow:N (a text of N letters through the static
//                               conversion) or malloced:N
//   ticks                       the tracer clock's rate, and how far it moves over a
//                               sleep of 200 ms against the performance counter
// OPTIONS: --log (the binding's log on standard output), --env VALUE (the preferred
// handle variable set to VALUE), --prefer NAME (set to the handle of loaded NAME).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/tserver/fileops.h"
#include "debug/tserver/tracerclock.h"
#include "debug/tserver/xpy_c_api.h"

namespace {

int gFailures = 0;

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The file name (no folder) of a loaded module, or "none".
std::string ModuleName(void* handle) {
  if (handle == nullptr) return "none";
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(handle), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    ++gFailures;
    return "?";
  }
  const wchar_t* base = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') base = p + 1;
  return Utf8(base);
}

void Names(const std::vector<std::wstring>& names) {
  for (const std::wstring& name : names) {
    int is_libpython = -1;
    bool accepted = IsPythonDllFileName(name.c_str(), &is_libpython);
    std::printf("%s %d %d\n", Utf8(name.c_str()).c_str(), int(accepted), is_libpython);
  }
}

void Ticks() {
  LARGE_INTEGER rate, start, end;
  QueryPerformanceFrequency(&rate);
  QueryPerformanceCounter(&start);
  const std::uint64_t first = ReadTracerClock();
  Sleep(200);
  const std::uint64_t last = ReadTracerClock();
  QueryPerformanceCounter(&end);
  std::printf("rate %llu\nmoved %llu\nmeasured %lld\n",
              static_cast<unsigned long long>(kTracerClockRate),
              static_cast<unsigned long long>(last - first),
              static_cast<long long>((end.QuadPart - start.QuadPart) * 1000 / rate.QuadPart));
}

// Loads the libraries and applies the options; false when a library cannot be loaded.
bool Prepare(const std::vector<std::wstring>& args) {
  std::wstring prefer;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg == L"--log") {
      XPy_SetDPrintfNativeFile(1, GetStdHandle(STD_OUTPUT_HANDLE));
      XPy_SetDPrintfMask(-1);
    } else if (arg == L"--env" && i + 1 < args.size()) {
      SetEnvironmentVariableW(L"ZIRKDB_XPY_PREFERRED_DLLHANDLE", args[++i].c_str());
    } else if (arg == L"--prefer" && i + 1 < args.size()) {
      prefer = args[++i];
    } else if (LoadLibraryW(arg.c_str()) == nullptr) {
      std::printf("cannot load %s: error %lu\n", Utf8(arg.c_str()).c_str(), GetLastError());
      return false;
    }
  }
  if (!prefer.empty()) {
    HMODULE module = GetModuleHandleW(prefer.c_str());
    if (module == nullptr) return false;
    wchar_t text[40];
    std::swprintf(text, 40, L"%llx", static_cast<unsigned long long>(
                                          reinterpret_cast<std::uintptr_t>(module)));
    SetEnvironmentVariableW(L"ZIRKDB_XPY_PREFERRED_DLLHANDLE", text);
  }
  return true;
}

void Scan() {
  int cygwin = -1;
  void* found = GetPreferredPythonDllHandle(&cygwin);
  std::printf("chosen %s\ncygwin %d\n", ModuleName(found).c_str(), cygwin);
}

void Bind() {
  XPy_C_API_Data& api = global_XPy_C_API_Data;
  int rc = XPy_Initialize();
  std::printf("rc %d\nfailed %d\n", rc, api.failed_to_initialize);
  std::printf("library %s\n", ModuleName(const_cast<void*>(api.dll_ptr)).c_str());
  if (rc != 0) return;
  std::printf("version %d.%d.%d\napi %d\n", api.major_version, api.minor_version,
              api.micro_version, api.api_version);
  std::printf("max_align %d\n", int(api.max_align));
  std::printf("mbcs %d %d\n", int(api.PyUnicode_AsMBCSString != nullptr),
              int(api.PyUnicode_DecodeMBCS != nullptr));
  std::printf("cygwin %d\n", is_cygwin);
}

// One file operation; its result as text.
std::string FileOp(tFileOpsData* data, const std::string& op) {
  std::size_t colon = op.find(':');
  std::string kind = op.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : op.substr(colon + 1);
  auto text = [](const char* s) { return std::string(s != nullptr ? s : "(null)"); };
  if (kind == "nocanon") {
    gUseCanonicalPathnames = 0;
    return "";
  }
  if (kind == "canon")
    return text(register_canonical_pathname(data, arg.c_str(), nullptr, nullptr));
  if (kind == "abs") return text(get_absname(data, arg.c_str()));
  if (kind == "fileno") {
    tUniqueFileno number;
    int exists = 0;
    if (win32_get_unique_fileno(data, arg.c_str(), &number, &exists) != 0) return "failed";
    if (!exists) return "missing";
    return std::to_string(number.dev) + " " + std::to_string(number.ino);
  }
  if (kind == "samename") {
    std::string buffer(32001, '\0');
    if (!get_samefile_name(data, arg.c_str(), buffer.data())) return "none";
    return buffer.c_str();
  }
  if (kind == "same") {
    std::size_t bar = arg.find('|');
    return std::to_string(samefile(data, arg.substr(0, bar).c_str(), arg.substr(bar + 1).c_str()));
  }
  std::size_t n = std::stoul(arg);
  if (kind == "wide") {
    const wchar_t* out = to_wide_static(std::string(n, 'a').c_str());
    return out != nullptr ? std::to_string(std::wcslen(out)) : "null";
  }
  if (kind == "malloced") {
    wchar_t* out = to_wide_malloced(std::string(n, 'a').c_str());
    std::string result = out != nullptr ? std::to_string(std::wcslen(out)) : "null";
    std::free(out);
    return result;
  }
  if (kind == "narrow") {
    const char* out = to_narrow_static(std::wstring(n, L'a').c_str());
    return out != nullptr ? std::to_string(std::strlen(out)) : "null";
  }
  ++gFailures;
  return "unknown";
}

void Files(const std::vector<std::wstring>& ops) {
  if (XPy_Initialize() != 0) {
    ++gFailures;
    return;
  }
  tFileOpsData* data = create_file_ops_data(nullptr);
  if (data == nullptr) {
    ++gFailures;
    return;
  }
  for (const std::wstring& op : ops) {
    std::string narrow = Utf8(op.c_str());
    std::string result = FileOp(data, narrow);
    std::printf("%s = %s\n", narrow.c_str(), result.c_str());
  }
  destroy_file_ops_data(data);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    std::fputs("usage: xpywin names|scan|bind ...\n", stderr);
    return 2;
  }
  std::wstring command = argv[1];
  std::vector<std::wstring> args(argv + 2, argv + argc);
  std::vector<std::wstring> ops;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == L"--") {
      ops.assign(args.begin() + i + 1, args.end());
      args.resize(i);
      break;
    }
  }
  if (command == L"names") {
    Names(args);
  } else if (command == L"ticks") {
    Ticks();
  } else if (!Prepare(args)) {
    ++gFailures;
  } else if (command == L"scan") {
    Scan();
  } else if (command == L"bind") {
    Bind();
  } else if (command == L"files") {
    Files(ops);
  } else {
    std::fputs("unknown command\n", stderr);
    return 2;
  }
  std::printf("xpywin %s: %s\n", Utf8(command.c_str()).c_str(), gFailures ? "FAILED" : "ok");
  return gFailures ? 1 : 0;
}
