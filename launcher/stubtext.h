// Text routines of the launcher and the post-install tool that make no Windows call:
// path joining, string replacement, the assignment line written into the debugger stub
// and the stub's new text.  They are templates over the character type, so that the
// native tests and the fuzz harness build them over 16-bit text (char16_t) as the
// programs do (wchar_t).  Each returns its result or nothing; an allocation failure is
// nothing too, except in the stub's rewrite, which throws it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stubtext {

template <class Ch>
constexpr bool IsPathSeparator(Ch c) {
  return c == Ch('\\') || c == Ch('/');
}

// A path that names its place without a current directory or drive: a drive letter,
// ":" and a separator, or two separators (a network or device path).
template <class Ch>
constexpr bool IsFullyQualified(std::basic_string_view<Ch> path) {
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) return true;
  const auto letter = [](Ch c) { return (c >= Ch('A') && c <= Ch('Z')) || (c >= Ch('a') && c <= Ch('z')); };
  return path.size() >= 3 && letter(path[0]) && path[1] == Ch(':') && IsPathSeparator(path[2]);
}

// An empty name gives the directory; an empty directory, or a name that is absolute
// (a leading separator, or a drive letter and ":"), gives the name; otherwise the two
// with one "\" between them unless the directory ends with a separator.
template <class Ch>
std::optional<std::basic_string<Ch>> JoinPath(std::basic_string_view<Ch> dir,
                                              std::basic_string_view<Ch> name) noexcept {
  try {
    if (name.empty()) return std::basic_string<Ch>(dir);
    if (dir.empty() || IsPathSeparator(name[0]) || (name.size() > 1 && name[1] == Ch(':')))
      return std::basic_string<Ch>(name);
    std::basic_string<Ch> out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (!IsPathSeparator(dir.back())) out.push_back(Ch('\\'));
    out.append(name);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Every occurrence of `old` in `text`, scanning from the start without overlaps,
// replaced by `replacement`; nothing when there is none (an empty `old` never occurs).
// The result is sized from the number of occurrences, so that any number fits.
template <class Ch>
std::optional<std::basic_string<Ch>> ReplaceString(std::basic_string_view<Ch> text,
                                                   std::basic_string_view<Ch> old,
                                                   std::basic_string_view<Ch> replacement) noexcept {
  if (old.empty()) return std::nullopt;
  size_t count = 0;
  for (size_t at = text.find(old); at != text.npos; at = text.find(old, at + old.size())) ++count;
  if (count == 0) return std::nullopt;
  try {
    std::basic_string<Ch> out;
    out.reserve(text.size() - count * old.size() + count * replacement.size());
    size_t from = 0;
    for (size_t at = text.find(old); at != text.npos; at = text.find(old, from)) {
      out.append(text.substr(from, at - from));
      out.append(replacement);
      from = at + old.size();
    }
    out.append(text.substr(from));
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The line that assigns the directory `dir` (16-bit text, lone surrogates included) to
// ZIRKHOME in the debugger stub, as Python source on one line in ASCII alone, so that
// it reads back exactly under any ASCII-compatible coding the stub declares: the raw
// literal `ZIRKHOME = r"..."` when that spells the text (printable ASCII, no quote, no
// final backslash), else a plain literal with every other character escaped (a pair of
// surrogates as the one code point they make).
template <class Ch>
std::optional<std::string> HomeAssignment(std::basic_string_view<Ch> dir) noexcept try {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unit = [&](size_t i) { return static_cast<unsigned long>(static_cast<char16_t>(dir[i])); };
  const auto printable = [](unsigned long c) { return c >= 0x20 && c < 0x7F; };
  bool raw = dir.empty() || unit(dir.size() - 1) != '\\';
  for (size_t i = 0; raw && i < dir.size(); ++i) raw = printable(unit(i)) && unit(i) != '"';
  std::string out = raw ? "ZIRKHOME = r\"" : "ZIRKHOME = \"";
  const auto hex = [&](char kind, unsigned long c, int digits) {
    out += {'\\', kind};
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
  };
  for (size_t i = 0; i < dir.size(); ++i) {
    unsigned long c = unit(i);
    if (raw || (printable(c) && c != '"' && c != '\\')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '"' || c == '\\') {
      out += {'\\', static_cast<char>(c)};
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x100) {
      hex('x', c, 2);
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < dir.size() && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
      hex('U', c, 8);
    } else {
      hex('u', c, 4);
    }
  }
  out.push_back('"');
  return out;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

// Whether `line` is the statement `statement` alone, or followed by blanks and a comment.
inline bool IsStatementLine(std::string_view line, std::string_view statement) {
  if (line.substr(0, statement.size()) != statement) return false;
  const size_t rest = line.find_first_not_of(" \t\f", statement.size());
  return rest == line.npos || line[rest] == '#';
}

// Whether the quote at `at` opens a formatted literal: the name right before it is a
// string prefix holding "f" or "t" (so "if" or "elif" before a quote is no prefix).
inline bool OpensFormatted(std::string_view line, size_t at) {
  size_t from = at;
  while (from > 0 && (std::isalnum(static_cast<unsigned char>(line[from - 1])) || line[from - 1] == '_')) --from;
  const std::string_view prefix = line.substr(from, at - from);
  if (prefix.size() > 3 || prefix.find_first_not_of("rRbBuUfFtT") != prefix.npos) return false;
  return prefix.find_first_of("fFtT") != prefix.npos;
}

// `text` (Python source whose lines end in LF, CR or CR LF) with every line that is
// the statement `statement` at the top level (optionally followed by a comment, which
// is kept) starting with `replacement` instead; nothing when there is no such line.  A
// line only counts where a statement can start: not inside a string literal (nor a
// formatted literal's fields), brackets or a backslash continuation, so neither a
// string's text nor an argument is rewritten.  An allocation failure throws.
inline std::optional<std::string> ReplaceStatementLines(std::string_view text, std::string_view statement,
                                                        std::string_view replacement) {
  if (statement.empty()) return std::nullopt;
  // What the scan is inside of, innermost last: a string literal, a formatted
  // literal's field, that field's format specification, or a bracket.
  enum Kind : char { kString, kField, kSpec, kBracket };
  struct Open {
    Kind kind;
    char quote;
    bool triple, formatted;
  };
  std::vector<Open> open;
  std::string out;
  size_t count = 0;
  bool continued = false;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (open.empty() && !continued && IsStatementLine(line, statement)) {
      out.append(replacement).append(line.substr(statement.size()));
      ++count;
    } else {
      out.append(line);
      continued = false;
      bool escaped_end = false;  // a backslash in a string literal took the line end
      for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        const Kind in = open.empty() ? kBracket : open.back().kind;
        if (in == kString || in == kSpec) {
          const bool formatted = in == kSpec || open.back().formatted;
          if (c == '\\' && in == kString) {
            escaped_end = ++i == line.size();
          } else if (formatted && (c == '{' || c == '}') && next == c) {
            ++i;  // a doubled brace is the brace itself
          } else if (formatted && c == '{') {
            open.push_back({kField, 0, false, false});
          } else if (in == kSpec && c == '}') {
            open.pop_back();  // a format spec and its field end together
            open.pop_back();
          } else if (in == kString && c == open.back().quote &&
                     (!open.back().triple || line.substr(i, 3) == std::string(3, c))) {
            i += open.back().triple ? 2 : 0;
            open.pop_back();
          }
        } else if (c == '#') {
          break;
        } else if (c == '\\') {
          continued = i + 1 == line.size();
        } else if (c == '"' || c == '\'') {
          const bool triple = line.substr(i, 3) == std::string(3, c);
          open.push_back({kString, c, triple, OpensFormatted(line, i)});
          i += triple ? 2 : 0;
        } else if (c == '(' || c == '[' || c == '{') {
          open.push_back({kBracket, 0, false, false});
        } else if (c == ')' || c == ']' || c == '}') {
          if (!open.empty()) open.pop_back();  // a bracket, or (by "}") a field
        } else if (c == ':' && in == kField) {
          open.push_back({kSpec, 0, false, false});
        }
      }
      // A one-line literal left open by its line is an error that ends there.
      if (!open.empty() && open.back().kind == kString && !open.back().triple && !escaped_end) open.pop_back();
    }
    if (end == text.size()) break;
    const size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    out.append(text.substr(end, next - end));
    at = next;
  }
  if (count == 0) return std::nullopt;
  return out;
}

// The debugger stub's new text: `contents` read as text mode reads it (CR LF as LF),
// its assignment lines `statement` replaced by `replacement`, written as text mode
// writes it (LF as CR LF); nothing when no line is the assignment.  An allocation
// failure throws, so that it is never taken for a stub with nothing to replace.
inline std::optional<std::string> PatchedStub(std::string_view contents, std::string_view statement,
                                              std::string_view replacement) {
  std::string lf;
  lf.reserve(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] != '\r' || i + 1 == contents.size() || contents[i + 1] != '\n') lf.push_back(contents[i]);
  }
  const auto patched = ReplaceStatementLines(lf, statement, replacement);
  if (!patched) return std::nullopt;
  std::string crlf;
  crlf.reserve(patched->size() + static_cast<size_t>(std::count(patched->begin(), patched->end(), '\n')));
  for (const char c : *patched) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

}  // namespace stubtext
