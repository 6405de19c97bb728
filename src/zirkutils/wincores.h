// The Windows operations under zirkutils.winextras, as plain C++ over UTF-16 text with
// plain results: no Python object crosses this line.  The Windows build links
// wincores_win32.cpp; the layer's tests link a scripted stand-in.
//
// Calls that fill a caller's buffer take it with its size and return the raw answer
// of the Windows call, so that the layer applies the sizing rules; a failure of the
// others comes with the Windows error code of the call (GetLastError).
#pragma once

#include <cstdint>
#include <string>

namespace wincore {

using Text = std::u16string;

// The result of ShellExecuteW: above 32 on success, else an error value.
intptr_t ShellOpen(const Text& path);

bool UserName(Text* name, uint32_t* error);

bool ForegroundLockTimeout(uint32_t* milliseconds);
bool SetForegroundLockTimeout(int32_t milliseconds);

// 1 on the NT platform, 0 on another, -1 when the version cannot be read.
int IsNT();

uint32_t SystemDirectory(char16_t* buffer, uint32_t size);
uint32_t WindowsDirectory(char16_t* buffer, uint32_t size);

// The HRESULT of SHGetFolderPathW; `path` is set on success.
int32_t FolderPath(int csidl, Text* path);

uint32_t LogicalDriveStrings(char16_t* buffer, uint32_t size);
uint32_t DriveType(const Text& root);

struct VolumeInformation {
  Text name;
  uint32_t serial_number = 0;
  uint32_t max_component_length = 0;
  uint32_t file_system_flags = 0;
  Text file_system_name;
};
bool ReadVolumeInformation(const Text& root, VolumeInformation* info);

uint64_t TotalPhysicalMemory();

// The IP helper tables: the call's return code; `size` is the buffer's size on entry
// and, after ERROR_INSUFFICIENT_BUFFER, the size the table needs.
uint32_t IfTable(uint8_t* buffer, uint32_t* size);
uint32_t IpAddrTable(uint8_t* buffer, uint32_t* size);

// Layouts of those tables: a 32-bit row count, then the rows, all fields in native
// byte order except the addresses, which are in network order.
inline constexpr uint32_t kTableFirstRow = 4;
inline constexpr uint32_t kIfRowSize = 860;  // MIB_IFROW
inline constexpr uint32_t kIfRowType = 516;
inline constexpr uint32_t kIfRowPhysAddr = 532;
inline constexpr uint32_t kPhysAddrLength = 8;
inline constexpr uint32_t kIpAddrRowSize = 24;  // MIB_IPADDRROW
inline constexpr uint32_t kIpAddrRowAddr = 0;
inline constexpr uint32_t kIpAddrRowIndex = 4;
inline constexpr uint32_t kIpAddrRowMask = 8;
inline constexpr uint32_t kIpAddrRowType = 22;

// Windows error codes the layer tells apart.
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoData = 232;

uint32_t EnvironmentVariable(const Text& name, char16_t* buffer, uint32_t size);

// The environment block: each name=value entry followed by its NUL, without the
// block's final NUL.
bool EnvironmentBlock(Text* block, uint32_t* error);

void Break();

// _wputenv of the loaded C runtime library; false (with the error) when that library
// or its function is not there.
bool CallPutenv(const Text& assignment, int* result, uint32_t* error);

// Moves a file or directory to the recycle bin by its absolute name; false (with the
// error) when no absolute name can be made, else the shell operation's result.
bool MoveToTrash(const Text& path, int* result, uint32_t* error);

// Sets the crash dump directory, resolved to its full name now (which must be fewer
// than kMaxDumpDirectory units), and, once the dump writer is found, installs the
// exception handler; whether dumps are on (a name that cannot be resolved, or is too
// long then, leaves the earlier directory and gives false, as does a missing writer).
inline constexpr size_t kMaxDumpDirectory = 260;
bool EnableMinidumps(const Text& directory);

// The name of a crash dump file, "<directory>\zirk-crash-<pid>-YYYYMMDD-HHMMSS-mmm.dmp",
// built into a fixed buffer without allocating, as the exception handler must.
struct DumpTime {
  uint16_t year, month, day, hour, minute, second, millisecond;
};
inline constexpr size_t kDumpNameCapacity = kMaxDumpDirectory + 64;

namespace dumpname_internal {

inline size_t AppendText(char16_t* out, size_t at, const char16_t* text) {
  while (*text && at + 1 < kDumpNameCapacity) out[at++] = *text++;
  return at;
}

inline size_t AppendDecimal(char16_t* out, size_t at, uint32_t value, int min_digits) {
  char16_t digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits) digits[n++] = u'0';
  while (n > 0 && at + 1 < kDumpNameCapacity) out[at++] = digits[--n];
  return at;
}

}  // namespace dumpname_internal

// `directory` ends at its first NUL; the result is NUL-terminated and its length is
// returned.
inline size_t FormatDumpName(char16_t (&out)[kDumpNameCapacity], const char16_t* directory,
                             uint32_t process_id, const DumpTime& t) {
  using namespace dumpname_internal;
  size_t at = AppendText(out, 0, directory);
  at = AppendText(out, at, u"\\zirk-crash-");
  at = AppendDecimal(out, at, process_id, 1);
  at = AppendText(out, at, u"-");
  at = AppendDecimal(out, at, t.year, 4);
  at = AppendDecimal(out, at, t.month, 2);
  at = AppendDecimal(out, at, t.day, 2);
  at = AppendText(out, at, u"-");
  at = AppendDecimal(out, at, t.hour, 2);
  at = AppendDecimal(out, at, t.minute, 2);
  at = AppendDecimal(out, at, t.second, 2);
  at = AppendText(out, at, u"-");
  at = AppendDecimal(out, at, t.millisecond, 3);
  at = AppendText(out, at, u".dmp");
  out[at] = u'\0';
  return at;
}

}  // namespace wincore
