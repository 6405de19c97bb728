// The Windows operations under zirkutils.winextras (see wincores.h): Win32 calls over
// UTF-16 text.  Links against shell32, user32, advapi32 and iphlpapi; the dump writer
// of dbghelp is loaded at run time.
#ifdef _WIN32

#include "zirkutils/wincores.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <iphlpapi.h>
#include <dbghelp.h>
// clang-format on

#include <cstddef>
#include <cwchar>

namespace wincore {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The layer reads the tables by these offsets.
static_assert(offsetof(MIB_IFTABLE, table) == kTableFirstRow);
static_assert(sizeof(MIB_IFROW) == kIfRowSize);
static_assert(offsetof(MIB_IFROW, dwType) == kIfRowType);
static_assert(offsetof(MIB_IFROW, bPhysAddr) == kIfRowPhysAddr);
static_assert(sizeof(MIB_IFROW::bPhysAddr) == kPhysAddrLength);
static_assert(offsetof(MIB_IPADDRTABLE, table) == kTableFirstRow);
static_assert(sizeof(MIB_IPADDRROW) == kIpAddrRowSize);
static_assert(offsetof(MIB_IPADDRROW, dwAddr) == kIpAddrRowAddr);
static_assert(offsetof(MIB_IPADDRROW, dwIndex) == kIpAddrRowIndex);
static_assert(offsetof(MIB_IPADDRROW, dwMask) == kIpAddrRowMask);
static_assert(offsetof(MIB_IPADDRROW, wType) == kIpAddrRowType);
static_assert(ERROR_INSUFFICIENT_BUFFER == kErrorInsufficientBuffer);
static_assert(ERROR_NO_DATA == kErrorNoData);

const wchar_t* Wide(const Text& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

Text FromWide(const wchar_t* text, size_t length) {
  return Text(reinterpret_cast<const char16_t*>(text), length);
}

// A function found with GetProcAddress, as its own type.
template <class Function>
Function AsFunction(FARPROC proc) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

intptr_t ShellOpen(const Text& path) {
  return reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, nullptr, Wide(path), nullptr, nullptr, SW_SHOWNORMAL));
}

bool UserName(Text* name, uint32_t* error) {
  wchar_t buffer[255];
  DWORD size = 255;
  if (!GetUserNameW(buffer, &size) || size == 0) {
    *error = GetLastError();
    return false;
  }
  *name = FromWide(buffer, size - 1);  // the size counts the closing NUL
  return true;
}

bool ForegroundLockTimeout(uint32_t* milliseconds) {
  DWORD value = 0;
  if (!SystemParametersInfoA(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &value, 0)) return false;
  *milliseconds = value;
  return true;
}

bool SetForegroundLockTimeout(int32_t milliseconds) {
  return SystemParametersInfoA(SPI_SETFOREGROUNDLOCKTIMEOUT, 0,
                               reinterpret_cast<PVOID>(static_cast<intptr_t>(milliseconds)),
                               0) != 0;
}

int IsNT() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&info)) return -1;
#pragma GCC diagnostic pop
  return info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

uint32_t SystemDirectory(char16_t* buffer, uint32_t size) {
  return GetSystemDirectoryW(Wide(buffer), size);
}

uint32_t WindowsDirectory(char16_t* buffer, uint32_t size) {
  return GetWindowsDirectoryW(Wide(buffer), size);
}

int32_t FolderPath(int csidl, Text* path) {
  wchar_t buffer[MAX_PATH];
  const HRESULT result = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
  if (result == S_OK) *path = FromWide(buffer, wcslen(buffer));
  return static_cast<int32_t>(result);
}

uint32_t LogicalDriveStrings(char16_t* buffer, uint32_t size) {
  return GetLogicalDriveStringsW(size, Wide(buffer));
}

uint32_t DriveType(const Text& root) { return GetDriveTypeW(Wide(root)); }

bool ReadVolumeInformation(const Text& root, VolumeInformation* info) {
  constexpr DWORD kNameBuffer = 2048;
  wchar_t name[kNameBuffer], file_system[kNameBuffer];
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationW(Wide(root), name, kNameBuffer, &serial, &max_component, &flags,
                             file_system, kNameBuffer)) {
    return false;
  }
  *info = {FromWide(name, wcslen(name)), serial, max_component, flags,
           FromWide(file_system, wcslen(file_system))};
  return true;
}

uint64_t TotalPhysicalMemory() {
  MEMORYSTATUS status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  return status.dwTotalPhys;
}

uint32_t IfTable(uint8_t* buffer, uint32_t* size) {
  ULONG length = *size;
  const DWORD result = GetIfTable(reinterpret_cast<PMIB_IFTABLE>(buffer), &length, FALSE);
  *size = length;
  return result;
}

uint32_t IpAddrTable(uint8_t* buffer, uint32_t* size) {
  ULONG length = *size;
  const DWORD result = GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(buffer), &length, FALSE);
  *size = length;
  return result;
}

uint32_t EnvironmentVariable(const Text& name, char16_t* buffer, uint32_t size) {
  return GetEnvironmentVariableW(Wide(name), Wide(buffer), size);
}

bool EnvironmentBlock(Text* block, uint32_t* error) {
  wchar_t* strings = GetEnvironmentStringsW();
  if (!strings) {
    *error = GetLastError();
    return false;
  }
  const wchar_t* end = strings;
  while (*end) end += wcslen(end) + 1;  // each entry with its NUL; an empty one ends
  *block = FromWide(strings, static_cast<size_t>(end - strings));
  FreeEnvironmentStringsW(strings);
  return true;
}

void Break() { ::DebugBreak(); }

bool CallPutenv(const Text& assignment, int* result, uint32_t* error) {
  using Putenv = int(__cdecl*)(const wchar_t*);
  HMODULE runtime = GetModuleHandleW(L"msvcrt");
  FARPROC proc = runtime ? GetProcAddress(runtime, "_wputenv") : nullptr;
  if (!proc) {
    *error = GetLastError();
    return false;
  }
  *result = AsFunction<Putenv>(proc)(Wide(assignment));
  return true;
}

namespace {

// The absolute name of `path` against the working directory now; false (with the
// error) when there is none.
bool FullPathName(const Text& path, Text* full, uint32_t* error) {
  const DWORD needed = GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
  if (needed == 0) {
    *error = GetLastError();
    return false;
  }
  full->assign(needed, u'\0');
  const DWORD length = GetFullPathNameW(Wide(path), needed, Wide(full->data()), nullptr);
  if (length == 0 || length >= needed) {
    *error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  full->resize(length);
  return true;
}

}  // namespace

bool MoveToTrash(const Text& path, int* result, uint32_t* error) {
  // The shell deletes a relative name for good instead of moving it to the bin, so it
  // gets the absolute one, in a buffer closed by two NULs.
  Text from;
  if (!FullPathName(path, &from, error)) return false;
  from.append(2, u'\0');
  SHFILEOPSTRUCTW operation{};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = Wide(from.data());
  operation.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT;
  *result = SHFileOperationW(&operation);
  return true;
}

// ---------------------------------------------------------------------------
// Crash dumps.

namespace {

using WriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                PMINIDUMP_EXCEPTION_INFORMATION,
                                PMINIDUMP_USER_STREAM_INFORMATION,
                                PMINIDUMP_CALLBACK_INFORMATION);

char16_t gDumpDirectory[kMaxDumpDirectory];
WriteDump gWriteDump;
PVOID gHandler;
// The id of the thread that writes a dump or replaces the directory, 0 when none
// does; changed only by atomic operations.
volatile LONG gDumpingThread;

// Takes gDumpingThread for the calling thread: false when another thread holds it.
bool TakeDumping(LONG thread) { return InterlockedCompareExchange(&gDumpingThread, thread, 0) == 0; }
void ReleaseDumping() { InterlockedExchange(&gDumpingThread, 0); }

bool IsFatal(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return true;
    default:
      return false;
  }
}

// Runs on the faulting thread inside the exception dispatch: it allocates nothing,
// writes at most one dump at a time, and always lets the exception go on.  A fatal
// exception of another thread while a dump is written waits for the dump to be
// complete before it goes on (and so ends the process); one of the writing thread
// itself, inside the writer, goes on at once.
LONG CALLBACK DumpOnFatalException(EXCEPTION_POINTERS* exception) {
  if (!gWriteDump || gDumpDirectory[0] == u'\0') return EXCEPTION_CONTINUE_SEARCH;
  if (!IsFatal(exception->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  if (!TakeDumping(self)) {
    if (gDumpingThread != self) {
      while (gDumpingThread != 0) Sleep(1);
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }
  SYSTEMTIME now;
  GetLocalTime(&now);
  char16_t name[kDumpNameCapacity];
  FormatDumpName(name, gDumpDirectory, GetCurrentProcessId(),
                 {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                  now.wMilliseconds});
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(name), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info;
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    gWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
               static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo), &info, nullptr, nullptr);
    CloseHandle(file);
  }
  ReleaseDumping();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool EnableMinidumps(const Text& directory) {
  // Resolved now: at crash time the working directory can be another.  An empty name
  // is the working directory, as for Python's path functions.
  Text full;
  uint32_t error = 0;
  if (!FullPathName(directory.empty() ? Text(u".") : directory, &full, &error) || full.size() >= kMaxDumpDirectory)
    return false;
  // Not while a dump is being written from the directory.
  while (!TakeDumping(static_cast<LONG>(GetCurrentThreadId()))) Sleep(1);
  full.copy(gDumpDirectory, full.size());
  gDumpDirectory[full.size()] = u'\0';
  ReleaseDumping();
  if (!gWriteDump) {
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    FARPROC proc = dbghelp ? GetProcAddress(dbghelp, "MiniDumpWriteDump") : nullptr;
    if (!proc) return false;
    gWriteDump = AsFunction<WriteDump>(proc);
  }
  if (!gHandler) gHandler = AddVectoredExceptionHandler(0, DumpOnFatalException);
  return true;
}

}  // namespace wincore

#endif  // _WIN32
