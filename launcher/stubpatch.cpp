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
  const auto dir = QueryRegistryString(key, L"ZIRKHOME");
  if (!dir) {
    ShowStartupError(kFailedTitle, L"the " + key + L"\\ZIRKHOME registry key could not be found", true);
    return -1;
  }
  auto utf8 = WideToUtf8(dir->c_str());
  if (!utf8) return -1;
  if (!utf8->empty() && utf8->back() == '\\') utf8->pop_back();
  const auto stub = JoinPath(*dir, kStubName);
  const auto line = stubtext::HomeAssignment(*utf8);
  if (!stub || !line) return -1;
  if (!FileExists(*stub)) {
    ShowStartupError(kFailedTitle, L"could not find " + *stub, true);
    return -1;
  }
  std::wstring message;
  if (!ReplaceStringInFile(*stub, "ZIRKHOME = None", *line, message)) {
    message += L"  If you plan to use zirkdbstub, you will have to edit it manually to set kZirkHome";
    ShowStartupError(kIncompleteTitle, message, false);
  }
  return 0;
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
