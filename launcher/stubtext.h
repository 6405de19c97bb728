// Text routines of the launcher and the post-install tool that make no Windows call:
// path joining, string replacement and the assignment line written into the debugger
// stub.  They are templates over the character type, so that the native tests and the
// fuzz harness build them over 16-bit text (char16_t) as the programs do (wchar_t).
// Each returns its result or nothing; an allocation failure is nothing too.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>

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

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when none.
inline size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The line that assigns the directory `utf8` to ZIRKHOME in the debugger stub, as
// Python source on one line that adds nothing but the assignment: the raw literal
// `ZIRKHOME = r"..."` when that spells the text exactly (no quote, no control or line
// separator character, no final backslash, well-formed UTF-8), else a plain literal
// with those characters escaped.  A byte that is not well-formed UTF-8 has no exact
// spelling; it is written as the code point of its value.
inline std::optional<std::string> HomeAssignment(std::string_view utf8) noexcept try {
  static constexpr char kHex[] = "0123456789abcdef";
  // What a character needs in a plain literal: nothing (""), or its escape.
  const auto escape = [](std::string_view seq, std::string& scratch) -> std::string_view {
    const unsigned c = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1) {
      if (c == '\\') return "\\\\";
      if (c == '"') return "\\\"";
      if (c == '\r') return "\\r";
      if (c == '\n') return "\\n";
      if (c < 0x20 || c >= 0x7F) {
        scratch = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        return scratch;
      }
      return {};
    }
    if (seq.size() == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
      const unsigned v = static_cast<unsigned char>(seq[1]);  // a C1 control, U+0080..U+009F
      scratch = {'\\', 'x', kHex[v >> 4], kHex[v & 15]};
      return scratch;
    }
    if (seq == "\xE2\x80\xA8") return "\\u2028";
    if (seq == "\xE2\x80\xA9") return "\\u2029";
    return {};
  };
  // Splits the text into characters; a malformed byte is a character of its own.
  const auto next = [&](size_t at) {
    const size_t n = Utf8SequenceLength(utf8.substr(at));
    return utf8.substr(at, n ? n : 1);
  };

  std::string scratch;
  bool exact = utf8.empty() || utf8.back() != '\\';
  for (size_t at = 0; exact && at < utf8.size();) {
    const std::string_view seq = next(at);
    if (Utf8SequenceLength(seq) == 0 || (!escape(seq, scratch).empty() && seq != "\\")) exact = false;
    at += seq.size();
  }
  std::string out = exact ? "ZIRKHOME = r\"" : "ZIRKHOME = \"";
  if (exact) {
    out.append(utf8);
  } else {
    for (size_t at = 0; at < utf8.size();) {
      const std::string_view seq = next(at);
      const std::string_view esc = Utf8SequenceLength(seq) ? escape(seq, scratch) : std::string_view();
      if (Utf8SequenceLength(seq) == 0) {
        const unsigned c = static_cast<unsigned char>(seq[0]);
        out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      } else {
        out.append(esc.empty() ? seq : esc);
      }
      at += seq.size();
    }
  }
  out.push_back('"');
  return out;
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

}  // namespace stubtext
