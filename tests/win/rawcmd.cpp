// Test helper: runs the program its argument names with the command line, exactly as
// written, that the variable ZK_RAW_COMMAND_LINE holds (a command line that the usual
// quoting of arguments never produces), waits for it and exits with its exit code.
#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* line = _wgetenv(L"ZK_RAW_COMMAND_LINE");
  if (argc != 2 || !line) return 200;
  std::wstring writable(line);  // CreateProcessW may write into its command line
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 201;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 202;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
