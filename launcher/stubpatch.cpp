// The post-install tool: writes the installation directory, read from the registry
// key its argument names, into the debugger stub script of that directory.
#include "launchutil.h"

namespace {

constexpr wchar_t kFailedTitle[] = L"Zirk installation failed";
constexpr wchar_t kIncompleteTitle[] = L"Zirk installation incomplete";
constexpr wchar_t kStubName[] = L"zirkdbstub.py";

}  // namespace

int PatchDebuggerStub(const wchar_t* key_argument) try {
  // The key is written with "/"; one written with "\" already is taken as it is.
  const std::wstring_view argument(key_argument);
  const std::wstring key = ReplaceStringInWideBuffer(argument.data(), argument.size(), L"/", L"\\")
                               .value_or(std::wstring(argument));
  DWORD type = REG_NONE;
  const auto dir = QueryRegistryString(key, L"ZIRKHOME", &type);
  if (!dir) {
    ShowStartupError(kFailedTitle, L"the " + key + L"\\ZIRKHOME registry key could not be found", true);
    return -1;
  }
  // Only a full directory name of a string type: anything else (an empty or relative
  // name, a number read as text) would name a stub relative to the working directory.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || !stubtext::IsFullyQualified<wchar_t>(*dir)) {
    ShowStartupError(kFailedTitle, L"the " + key + L"\\ZIRKHOME registry value is not a full directory name",
                     true);
    return -1;
  }
  std::wstring_view home(*dir);
  if (home.back() == L'\\') home.remove_suffix(1);
  const auto stub = JoinPath(*dir, kStubName);
  const auto line = stubtext::HomeAssignment(home);
  if (!stub || !line) return -1;
  if (!FileExists(*stub)) {
    ShowStartupError(kFailedTitle, L"could not find " + *stub, true);
    return -1;
  }
  std::wstring message;
  const Rewrite done = ReplaceStringInFile(*stub, "ZIRKHOME = None", *line, message);
  if (done != Rewrite::kDone) {
    message += L"  If you plan to use zirkdbstub, you will have to edit it manually to set kZirkHome";
    ShowStartupError(kIncompleteTitle, message, false);
  }
  // A stub with nothing left to replace was patched before; a failed rewrite is a failure.
  return done == Rewrite::kFailed ? -1 : 0;
} catch (const std::bad_alloc&) {
  return -1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    ShowStartupError(kFailedTitle, L"post-installation executable was called without required argument", true);
    return -1;
  }
  return PatchDebuggerStub(argv[1]);
}
