// Runs the Windows operations of zirkutils.winextras (wincores_win32.cpp) and the
// Windows file status and listing routines of zirkbase.statprobe, with no interpreter,
// and prints what they answer as lines of text for the tests to compare:
//
//   wincores_probe stat NAME...      mode (octal), size and mtime of each name, or "missing"
//   wincores_probe list DIR          the recursive listing: "dir"/"file", attributes, name
//   wincores_probe env NAME          the variable through the sized buffer; the block's form
//   wincores_probe folder CSIDL      the folder path (CSIDL with the create flag), or the HRESULT
//   wincores_probe drives            each drive root with its type and volume information
//   wincores_probe tables            both IP helper tables: result, size, row count, rows
//   wincores_probe trash NAME        moves NAME to the recycle bin: the shell's result
//   wincores_probe dump DIR KIND     enables crash dumps in DIR, prints "pid tid", then
//                                    faults: "av" an access violation, "two" two threads
//                                    at once, "unlisted" an exception the handler ignores
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "zirkbase/statprobe.h"
#include "zirkutils/wincores.h"

namespace {

using wincore::Text;

Text FromWide(const wchar_t* text) {
  return Text(reinterpret_cast<const char16_t*>(text), wcslen(text));
}

// The lines go out as UTF-8, whatever the console's code page.
void Print(const Text& text) {
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text.c_str());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Text Ascii(const char* text) { return Text(text, text + strlen(text)); }

int Stat(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(argv[i], GetFileExInfoStandard, &data)) {
      PrintF("missing");
      continue;
    }
    const statprobe::WinFileData d = statprobe::FromAttributeData(data);
    PrintF("%lo %llu %.7f", statprobe::WinMode(d.attributes),
           static_cast<unsigned long long>(statprobe::WinSize(d)), statprobe::WinMtime(d));
  }
  return 0;
}

// The listing as the module walks it: every entry listed, directories entered unless
// the entry says otherwise.
uint32_t List(const Text& directory) {
  return statprobe::WinForEachEntry(
      directory, [&](const char16_t* name, size_t length, const statprobe::WinFileData& d) {
        const Text full = directory + u"\\" + Text(name, length);
        const bool is_dir = (d.attributes & statprobe::kAttrDirectory) != 0;
        char head[32];
        std::snprintf(head, sizeof head, "%s %08x ", is_dir ? "dir" : "file", d.attributes);
        Print(Ascii(head) + full);
        if (!statprobe::WinEntersDirectory(d.attributes)) return true;
        const uint32_t error = List(full);
        if (error != 0) PrintF("error %u", error);
        return error == 0;
      });
}

// The sizing rule of the layer: a first call into a small buffer gives the size needed.
int Env(wchar_t* name_arg) {
  const Text name = FromWide(name_arg);
  char16_t small[8];
  const uint32_t needed = wincore::EnvironmentVariable(name, small, 8);
  PrintF("needed %u error %lu", needed, needed == 0 ? GetLastError() : 0);
  std::vector<char16_t> buffer(needed + 1);
  const uint32_t got = wincore::EnvironmentVariable(name, buffer.data(), needed + 1);
  PrintF("length %u", got);
  Print(u"value " + Text(buffer.data(), got));
  Text block;
  uint32_t error = 0;
  if (!wincore::EnvironmentBlock(&block, &error)) {
    PrintF("block error %u", error);
    return 0;
  }
  // Every entry ends in its NUL and the block holds no empty one.
  unsigned entries = 0, empty = 0;
  size_t at = 0;
  bool found = false;
  while (at < block.size()) {
    const size_t end = block.find(u'\0', at);
    if (end == Text::npos) break;
    const Text entry = block.substr(at, end - at);
    entries += 1;
    empty += entry.empty();
    if (entry.compare(0, name.size() + 1, name + u"=") == 0) found = true;
    at = end + 1;
  }
  PrintF("block entries %u empty %u ends-with-nul %d has-name %d", entries, empty,
         !block.empty() && block.back() == u'\0', found);
  return 0;
}

int Folder(wchar_t* csidl) {
  Text path;
  const int32_t result = wincore::FolderPath(static_cast<int>(wcstol(csidl, nullptr, 0)), &path);
  if (result != 0) {
    PrintF("hresult %d", result);
    return 0;
  }
  Print(u"path " + path);
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
  PrintF("is-dir %d",
         attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  return 0;
}

int Drives() {
  char16_t buffer[2048];
  const uint32_t length = wincore::LogicalDriveStrings(buffer, 2048);
  PrintF("length %u", length);
  for (uint32_t at = 0; at < length && buffer[at];) {
    const Text root(buffer + at);
    at += static_cast<uint32_t>(root.size()) + 1;
    wincore::VolumeInformation info;
    const bool has_volume = wincore::ReadVolumeInformation(root, &info);
    char line[64];
    std::snprintf(line, sizeof line, " type %u volume %d maxlen %u fs ", wincore::DriveType(root),
                  has_volume, info.max_component_length);
    Print(u"drive " + root + Ascii(line) + info.file_system_name);
  }
  return 0;
}

template <class Read>
void Table(const char* name, Read read, uint32_t row_size) {
  uint32_t size = 0;
  const uint32_t first = read(nullptr, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  uint32_t second_size = size;
  const uint32_t second = read(buffer.data(), &second_size);
  uint32_t rows = 0;
  if (second == 0) std::memcpy(&rows, buffer.data(), 4);
  PrintF("%s first %u size %u second %u rows %u fits %d", name, first, size, second, rows,
         second == 0 && wincore::kTableFirstRow + rows * row_size <= second_size);
  for (uint32_t i = 0; second == 0 && i < rows; ++i) {
    const uint8_t* row = buffer.data() + wincore::kTableFirstRow + i * row_size;
    if (row_size == wincore::kIfRowSize) {
      uint32_t type;
      std::memcpy(&type, row + wincore::kIfRowType, 4);
      PrintF("if type %u", type);
    } else {
      const uint8_t* a = row + wincore::kIpAddrRowAddr;
      PrintF("ip %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    }
  }
}

int Tables() {
  Table("iftable", wincore::IfTable, wincore::kIfRowSize);
  Table("ipaddrtable", wincore::IpAddrTable, wincore::kIpAddrRowSize);
  return 0;
}

int Trash(wchar_t* name) {
  int result = -1;
  uint32_t error = 0;
  if (!wincore::MoveToTrash(FromWide(name), &result, &error)) {
    PrintF("error %u", error);
  } else {
    PrintF("result %d", result);
  }
  return 0;
}

volatile int* gNowhere;
HANDLE gGo;

DWORD WINAPI Fault(void*) {
  WaitForSingleObject(gGo, INFINITE);
  *gNowhere = 1;
  return 0;
}

int Dump(wchar_t* directory, const wchar_t* kind) {
  // No debugger and no error box for the crash: the process just ends, with code 3.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG {
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
  });
  if (!wincore::EnableMinidumps(FromWide(directory))) {
    PrintF("no dump writer");
    return 1;
  }
  PrintF("%lu %lu", GetCurrentProcessId(), GetCurrentThreadId());
  if (wcscmp(kind, L"moved") == 0) {
    // The working directory at the crash is another than when dumps were enabled.
    if (!SetCurrentDirectoryW(L"C:\\")) return 1;
    *gNowhere = 1;
  } else if (wcscmp(kind, L"unlisted") == 0) {
    RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  } else if (wcscmp(kind, L"two") == 0) {
    gGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2];
    DWORD ids[2];
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, Fault, nullptr, 0, &ids[i]);
    PrintF("threads %lu %lu", ids[0], ids[1]);
    SetEvent(gGo);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  } else {
    *gNowhere = 1;
  }
  PrintF("survived");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring command = argv[1];
  if (command == L"stat") return Stat(argc, argv);
  if (command == L"list" && argc == 3) {
    const uint32_t error = List(FromWide(argv[2]));
    PrintF("end %u", error);
    return 0;
  }
  if (command == L"env" && argc == 3) return Env(argv[2]);
  if (command == L"folder" && argc == 3) return Folder(argv[2]);
  if (command == L"drives") return Drives();
  if (command == L"tables") return Tables();
  if (command == L"trash" && argc == 3) return Trash(argv[2]);
  if (command == L"dump" && argc == 4) return Dump(argv[2], argv[3]);
  return 2;
}
