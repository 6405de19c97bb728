#include "launchutil.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

#ifndef ZK_SUPPORT_ADDRESS
#define ZK_SUPPORT_ADDRESS L"support@quensel.example"
#endif

int gTrace = 0;

namespace {

// The ending of every reason the user should send in.
constexpr wchar_t kReportSuffix[] = L".  Please report this error to " ZK_SUPPORT_ADDRESS L".";

// How often a registry value that keeps growing between its size and its reading is
// read again before it counts as unreadable.
constexpr int kRegistryAttempts = 4;

}  // namespace

void Trace(const wchar_t* format, ...) {
  if (!gTrace) return;
  va_list args;
  va_start(args, format);
  vwprintf(format, args);
  va_end(args);
  fflush(stdout);
}

std::optional<std::wstring> JoinPath(std::wstring_view dir, std::wstring_view name) {
  return stubtext::JoinPath(dir, name);
}

bool FileExists(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExistsInDir(std::wstring_view dir, std::wstring_view name) {
  const auto path = JoinPath(dir, name);
  return path && FileExists(*path);
}

std::optional<std::wstring> QueryRegistryString(const std::wstring& key, const wchar_t* name, DWORD* type) try {
  for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY h;
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) continue;
    // Sized by a first query; a value that grows in between is queried again.
    std::vector<wchar_t> buffer;
    DWORD kind = REG_NONE, bytes = 0;
    LSTATUS status = RegQueryValueExW(h, name, nullptr, &kind, nullptr, &bytes);
    for (int attempt = 0; status == ERROR_SUCCESS || (status == ERROR_MORE_DATA && attempt < kRegistryAttempts);
         ++attempt) {
      buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD room = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      status = RegQueryValueExW(h, name, nullptr, &kind, reinterpret_cast<BYTE*>(buffer.data()), &room);
      if (status == ERROR_SUCCESS) {
        bytes = room;
        break;
      }
      if (status == ERROR_MORE_DATA) bytes = room;
    }
    RegCloseKey(h);
    // Only a value that is not there falls through to the machine's.
    if (status == ERROR_FILE_NOT_FOUND) continue;
    if (status != ERROR_SUCCESS) return std::nullopt;
    if (type) *type = kind;
    // The value's type is not checked here, nor is a final NUL promised: the text is
    // what the registry returned, up to its first NUL, and never more.
    const std::wstring_view text(buffer.data(), bytes / sizeof(wchar_t));
    return std::wstring(text.substr(0, text.find(L'\0')));
  }
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

std::optional<std::string> ReplaceStringInBuffer(const char* text, size_t length, std::string_view old,
                                                 std::string_view replacement) {
  return stubtext::ReplaceString(std::string_view(text, length), old, replacement);
}

std::optional<std::wstring> ReplaceStringInWideBuffer(const wchar_t* text, size_t length, std::wstring_view old,
                                                      std::wstring_view replacement) {
  return stubtext::ReplaceString(std::wstring_view(text, length), old, replacement);
}

namespace {

// Writes `data` to a new file beside `path` and flushes it to the disk; its name, or
// nothing (with no file left behind).
std::optional<std::wstring> WriteTemporaryBeside(const std::wstring& path, std::string_view data) {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring temporary;
  for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) + L".tmp";
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return std::nullopt;
  }
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  bool written = true;
  for (size_t at = 0; written && at < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - at, 1u << 20));
    DWORD done = 0;
    written = WriteFile(file, data.data() + at, chunk, &done, nullptr) && done > 0;
    at += done;
  }
  written = written && FlushFileBuffers(file);
  written = CloseHandle(file) && written;
  if (!written) {
    DeleteFileW(temporary.c_str());
    return std::nullopt;
  }
  return temporary;
}

}  // namespace

Rewrite ReplaceStringInFile(const std::wstring& path, std::string_view old, std::string_view replacement,
                            std::wstring& message) try {
  message.clear();
  // The whole file, read in binary mode: in text mode a Ctrl-Z would end the reading,
  // and what follows it would be lost.
  FILE* in = _wfopen(path.c_str(), L"rb");
  if (!in) {
    message = L"could not open " + path;
    return Rewrite::kFailed;
  }
  std::string contents;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;) contents.append(chunk, n);
  const bool read_failed = ferror(in) != 0;
  fclose(in);
  if (read_failed || contents.empty()) {
    message = L"could not read " + path;
    return read_failed ? Rewrite::kFailed : Rewrite::kNothingToReplace;
  }
  const auto result = stubtext::PatchedStub(contents, old, replacement);
  if (!result) {
    message = L"could not replace string in contents of " + path;
    return Rewrite::kNothingToReplace;
  }
  // A read-only stub is not replaced, as it could not be overwritten.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY)) {
    message = L"could not overwrite " + path;
    return Rewrite::kFailed;
  }
  const auto temporary = WriteTemporaryBeside(path, *result);
  if (!temporary) {
    message = L"could not write the new contents beside " + path;
    return Rewrite::kFailed;
  }
  if (!MoveFileExW(temporary->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporary->c_str());
    message = L"could not overwrite " + path;
    return Rewrite::kFailed;
  }
  return Rewrite::kDone;
} catch (const std::bad_alloc&) {
  message.clear();
  return Rewrite::kFailed;
}

namespace {

// Which of the two calls of a Windows text conversion failed, if any.
enum class Converted { kDone, kNoLength, kNoText };

// Runs `convert(buffer, size)` (a conversion of a NUL-terminated input, giving the
// size it needs or wrote, NUL included) once for the size and once into `out`.
template <class Text, class Convert>
Converted ConvertText(Text& out, Convert convert) {
  const int n = convert(nullptr, 0);
  if (n <= 0) return Converted::kNoLength;
  out.assign(static_cast<size_t>(n), typename Text::value_type());
  if (convert(out.data(), n) != n) return Converted::kNoText;
  out.pop_back();
  return Converted::kDone;
}

}  // namespace

std::optional<std::wstring> AnsiToWide(const char* ansi) try {
  std::wstring out;
  const Converted done = ConvertText(out, [&](wchar_t* buffer, int size) {
    return MultiByteToWideChar(CP_ACP, 0, ansi, -1, buffer, size);
  });
  if (done == Converted::kDone) return out;
  Trace(done == Converted::kNoLength ? L"Unable to get length of WideChar buffer: ansi = %hs\n"
                                     : L"Unable to convert from ansi to WideChar: ansi = %hs\n",
        ansi);
  FormatWin32Error();
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

std::optional<std::string> WideToUtf8(const wchar_t* wide) try {
  std::string out;
  if (!*wide) return out;
  const Converted done = ConvertText(out, [&](char* buffer, int size) {
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, size, nullptr, nullptr);
  });
  if (done == Converted::kDone) return out;
  Trace(done == Converted::kNoLength ? L"Unable to get length of utf8 buffer\n" : L"Unable to convert to utf8\n");
  FormatWin32Error();
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

std::optional<std::string> AnsiToUtf8(const char* ansi) try {
  Trace(L"AnsiToUtf8(\"%hs\") called\n", ansi);
  if (const auto wide = AnsiToWide(ansi)) {
    if (auto utf8 = WideToUtf8(wide->c_str())) return utf8;
  }
  bool is_7bit_ascii = true;
  for (const char* p = ansi; *p; ++p) is_7bit_ascii &= static_cast<unsigned char>(*p) < 0x80;
  Trace(L"Backup ansi -> utf8 conversion: is_7bit_ascii = %d\n", is_7bit_ascii ? 1 : 0);
  if (!is_7bit_ascii) return std::nullopt;
  return std::string(ansi);
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

std::optional<std::string> WideToAnsi(const wchar_t* wide) try {
  std::string out;
  const Converted done = ConvertText(out, [&](char* buffer, int size) {
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer, size, nullptr, nullptr);
  });
  if (done == Converted::kDone) return out;
  Trace(L"WideCharToMultiByte failed; GetLastError -> %d\n", static_cast<int>(GetLastError()));
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

long StartProcess(const char* command_line, const char* working_dir) try {
  std::string line(command_line);  // CreateProcessA may write into its command line
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, working_dir, &startup,
                      &process))
    return -1;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(process.dwProcessId);
} catch (const std::bad_alloc&) {
  return -1;
}

namespace {

// The message box itself.  The recording test builds (ZK_RECORD_BOXES) show none:
// they append the box (title, text, style and owner, each ended by \x1f, the box by
// \x1e) as UTF-8 to the file ZK_BOX_RECORD names, and answer as if OK were pressed.
int ShowBox(HWND owner, const wchar_t* text, const wchar_t* title, UINT style) {
#ifdef ZK_RECORD_BOXES
  const wchar_t* record = _wgetenv(L"ZK_BOX_RECORD");
  if (!record) return IDOK;
  FILE* f = _wfopen(record, L"ab");
  if (!f) return IDOK;
  wchar_t numbers[64];
  _snwprintf(numbers, 64, L"%#x\x1f%p\x1f\x1e", style, static_cast<void*>(owner));
  numbers[63] = L'\0';
  for (const wchar_t* part : {title, L"\x1f", text, L"\x1f", static_cast<const wchar_t*>(numbers)}) {
    if (const auto utf8 = WideToUtf8(part)) fwrite(utf8->data(), 1, utf8->size(), f);
  }
  fclose(f);
  return IDOK;
#else
  return MessageBoxW(owner, text, title, style);
#endif
}

}  // namespace

void ShowStartupError(const wchar_t* title, const wchar_t* reason, bool with_suffix) {
  std::wstring text;
  try {
    if (reason) text = std::wstring(title) + L" because " + reason + (with_suffix ? kReportSuffix : L".");
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  const wchar_t* shown = text.empty() ? title : text.c_str();
  Trace(L"Displaying MessageBox: %ls -- %ls", title, shown);
  ShowBox(nullptr, shown, title, MB_ICONERROR);
}

void FormatWin32Error() {
  const DWORD error = GetLastError();
  if (error == 0) {
    Trace(L"No win32 error\n");
    return;
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  if (n == 0 || !text) {
    Trace(L"Failed to format message for err number %i\n", static_cast<int>(error));
    return;
  }
  Trace(L"Win32 error message: %hs\n", text);
  LocalFree(text);
  SetLastError(error);
}
