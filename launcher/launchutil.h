// The helper unit of the launcher and the post-install tool: files, the registry, text
// conversions, processes, the start-up error box and the trace lines.  Wide text is the
// UTF-16 text of Windows; every routine returns a new string of its own, or nothing.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "stubtext.h"

// Non-zero: the routines write trace lines to standard output.
extern int gTrace;

// The wide formatted print of the C runtime, when the trace flag is set.
void Trace(const wchar_t* format, ...);

using stubtext::IsPathSeparator;
std::optional<std::wstring> JoinPath(std::wstring_view dir, std::wstring_view name);
bool FileExists(const std::wstring& path);
bool FileExistsInDir(std::wstring_view dir, std::wstring_view name);

// The value `name` under `key`, whole, from the current user's registry, else (only
// where the user's does not exist) the machine's; its registry type in `type`.
std::optional<std::wstring> QueryRegistryString(const std::wstring& key, const wchar_t* name,
                                                DWORD* type = nullptr);

std::optional<std::string> ReplaceStringInBuffer(const char* text, size_t length, std::string_view old,
                                                 std::string_view replacement);
std::optional<std::wstring> ReplaceStringInWideBuffer(const wchar_t* text, size_t length, std::wstring_view old,
                                                      std::wstring_view replacement);
// How a rewrite of a file ended: done, nothing in it to replace (the file as it was),
// or failed (the file as it was too).
enum class Rewrite { kDone, kNothingToReplace, kFailed };

// Replaces the lines of the file at `path` that are the statement `old` by
// `replacement` (read and written as text mode does, stubtext::PatchedStub).  The new
// text goes to a temporary file in the same folder, which then takes the file's place
// in one step: on any failure the file stays whole, and a link is replaced, never
// followed.  Anything but kDone comes with the reason in `message`.
Rewrite ReplaceStringInFile(const std::wstring& path, std::string_view old, std::string_view replacement,
                            std::wstring& message);

std::optional<std::wstring> AnsiToWide(const char* ansi);
std::optional<std::string> AnsiToUtf8(const char* ansi);
std::optional<std::string> WideToAnsi(const wchar_t* wide);
std::optional<std::string> WideToUtf8(const wchar_t* wide);

// Starts `command_line` in `working_dir`; the new process's id, or -1.
long StartProcess(const char* command_line, const char* working_dir);

// The one error box: the title, " because " and the reason with the report suffix
// (`with_suffix`) or ".", or the title alone when there is no reason.
void ShowStartupError(const wchar_t* title, const wchar_t* reason, bool with_suffix);
inline void ShowStartupError(const wchar_t* title, const std::wstring& reason, bool with_suffix) {
  ShowStartupError(title, reason.c_str(), with_suffix);
}

// Traces the text of the calling thread's last Windows error.
void FormatWin32Error();
