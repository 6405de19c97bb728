// Harness for the Windows programs' text routines, over 16-bit text as the programs
// build them.  The input's first byte picks the routine; the rest is its text.
//   0: the stub's assignment line for the rest as a directory (16-bit units, lone
//      surrogates included): the embedded interpreter reads it, under several
//      ASCII-compatible codings, as one ASCII assignment to ZIRKHOME on one line whose
//      value is the directory exactly.
//   1: replacement in the rest split at its first two \x01 bytes (text, old, new),
//      over bytes and over 16-bit units: the results equal bytes.replace's.
//   2: JoinPath of the rest split at its first \x01 (directory, name), as 16-bit units.
//   3: the stub's rewrite: the rest split at its first \x01 (stub text, directory as
//      16-bit units).  Either nothing changes, and no line of a stub Python can read
//      is the top-level assignment, or exactly those lines change: a readable stub
//      then reads back with the directory as their value.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "../launcher/stubtext.h"
#include "pyembed.h"

namespace {

PyObject* gCheck = nullptr;  // the Python checks below, defined once

constexpr const char kChecks[] = R"py(
import ast

import re

def assignment(line, value):
    expected = value.decode("utf-16-le", "surrogatepass")
    assert line.isascii(), line
    text = line.decode("ascii")
    assert len(text.splitlines()) == 1 and "\n" not in text and "\r" not in text, text
    for coding in ("utf-8", "latin-1", "cp1252", "shift_jis"):
        body = ast.parse(b"# coding: " + coding.encode() + b"\n" + line).body
        assert len(body) == 1 and isinstance(body[0], ast.Assign), text
        assert [t.id for t in body[0].targets] == ["ZIRKHOME"], text
        assert ast.literal_eval(body[0].value) == expected, (text, value, coding)

MARKER = b"ZIRKHOME = None"
STATEMENT = re.compile(rb"ZIRKHOME = None[ \t\f]*(#.*)?", re.S)

def lines_of(text):
    """The lines of `text` and their ends (LF, CR or CR LF, as Python reads them)."""
    parts = re.split(rb"(\r\n|\r|\n)", text)
    return parts[0::2], parts[1::2]

def assignment_lines(tree, lines):
    """The numbers of the lines that are, alone with a comment, a top-level
    ZIRKHOME = None."""
    found = set()
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
                and node.targets[0].id == "ZIRKHOME" and isinstance(node.value, ast.Constant)
                and node.value.value is None and node.col_offset == 0 and node.end_lineno == node.lineno
                and STATEMENT.fullmatch(lines[node.lineno - 1])):
            found.add(node.lineno)
    return found

def readable(source):
    try:
        return ast.parse(source)
    except (SyntaxError, ValueError, UnicodeError, LookupError, MemoryError, RecursionError):
        return None

def rewritten(text, value, line, got):
    source = text.replace(b"\r\n", b"\n")
    lines, ends = lines_of(source)
    tree = readable(source)
    expected = assignment_lines(tree, lines) if tree is not None else None
    if got is None:
        assert not expected, (text, expected)
        return
    new_lines, new_ends = lines_of(got.replace(b"\r\n", b"\n"))
    assert got.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") == got, got
    assert len(new_lines) == len(lines) and new_ends == ends, (text, got)
    changed = {n + 1 for n, (a, b) in enumerate(zip(lines, new_lines)) if a != b}
    for n in changed:
        assert STATEMENT.fullmatch(lines[n - 1]) and new_lines[n - 1] == line + lines[n - 1][len(MARKER):], n
    if tree is None:
        return
    assert changed == expected, (text, changed, expected)
    want = value.decode("utf-16-le", "surrogatepass")
    after = readable(got)
    assert after is not None, got
    for node in after.body:
        if node.lineno in expected:
            assert ast.literal_eval(node.value) == want, (got, want)

def replaced(text, old, new, got):
    expected = text.replace(old, new) if old and old in text else None
    assert got == expected, (text, old, new, got)
)py";

std::u16string Widen(std::string_view s) {
  // Pairs of bytes as little-endian 16-bit units (lone surrogates included).
  std::u16string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8));
  return out;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

PyObject* Bytes(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

void Call(const char* name, std::initializer_list<PyObject*> args) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (!tuple) fuzzembed::Die("tuple");
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    if (!a) fuzzembed::Die("argument");
    PyTuple_SET_ITEM(tuple, i++, a);
  }
  PyObject* f = PyObject_GetAttrString(gCheck, name);
  PyObject* r = f ? PyObject_Call(f, tuple, nullptr) : nullptr;
  if (!r) fuzzembed::Die(name);
  Py_DECREF(r);
  Py_DECREF(f);
  Py_DECREF(tuple);
}

void CheckAssignment(std::string_view rest) {
  const std::u16string value = Widen(rest);
  const auto line = stubtext::HomeAssignment<char16_t>(value);
  if (!line) fuzzembed::Die("no assignment line");
  Call("assignment", {Bytes(*line), Bytes(Narrow(value))});
}

void CheckRewrite(std::string_view rest) {
  const size_t cut = rest.find('\x01');
  const std::string_view text = rest.substr(0, cut);
  const std::u16string value = Widen(cut == rest.npos ? "" : rest.substr(cut + 1));
  const auto line = stubtext::HomeAssignment<char16_t>(value);
  if (!line) fuzzembed::Die("no assignment line");
  const auto got = stubtext::PatchedStub(text, "ZIRKHOME = None", *line);
  Call("rewritten", {Bytes(text), Bytes(Narrow(value)), Bytes(*line), got ? Bytes(*got) : Py_NewRef(Py_None)});
}

void CheckReplacement(std::string_view rest) {
  const size_t a = rest.find('\x01');
  const size_t b = a == rest.npos ? rest.npos : rest.find('\x01', a + 1);
  if (b == rest.npos) return;
  const std::string_view text = rest.substr(0, a), old = rest.substr(a + 1, b - a - 1), repl = rest.substr(b + 1);
  const auto got = stubtext::ReplaceString(text, old, repl);
  Call("replaced", {Bytes(text), Bytes(old), Bytes(repl), got ? Bytes(*got) : Py_NewRef(Py_None)});
  // The same over 16-bit units: compared as their little-endian bytes, on unit
  // boundaries only, so each side is widened on its own.
  const std::u16string wt = Widen(text), wo = Widen(old), wr = Widen(repl);
  const auto wide = stubtext::ReplaceString<char16_t>(wt, wo, wr);
  std::u16string expected;
  size_t count = 0;
  if (!wo.empty()) {
    size_t from = 0;
    for (size_t at = wt.find(wo); at != wt.npos; at = wt.find(wo, from), ++count) {
      expected += wt.substr(from, at - from) + wr;
      from = at + wo.size();
    }
    expected += wt.substr(from);
  }
  if (static_cast<bool>(wide) != (count > 0) || (wide && Narrow(*wide) != Narrow(expected)))
    fuzzembed::Die("16-bit replacement differs");
}

void CheckJoin(std::string_view rest) {
  const size_t cut = rest.find('\x01');
  const std::u16string dir = Widen(rest.substr(0, cut)), name = Widen(cut == rest.npos ? "" : rest.substr(cut + 1));
  const auto joined = stubtext::JoinPath<char16_t>(dir, name);
  if (!joined) fuzzembed::Die("no join");
  const bool absolute = !name.empty() && (stubtext::IsPathSeparator(name[0]) || (name.size() > 1 && name[1] == u':'));
  if (name.empty()) {
    if (*joined != dir) fuzzembed::Die("join of an empty name");
  } else if (dir.empty() || absolute) {
    if (*joined != name) fuzzembed::Die("join of an absolute name");
  } else {
    const size_t between = joined->size() - dir.size() - name.size();
    const bool starts = joined->compare(0, dir.size(), dir) == 0;
    const bool ends = joined->compare(joined->size() - name.size(), name.size(), name) == 0;
    if (!starts || !ends || between != (stubtext::IsPathSeparator(dir.back()) ? 0u : 1u)) fuzzembed::Die("join");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  gCheck = PyModule_New("stubtext_checks");
  PyObject* globals = gCheck ? PyModule_GetDict(gCheck) : nullptr;  // borrowed
  if (!globals || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) fuzzembed::Die("module");
  PyObject* done = PyRun_String(kChecks, Py_file_input, globals, globals);
  if (!done) fuzzembed::Die("checks");
  Py_DECREF(done);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exactly sized copy, so that a read past the input is caught.
  std::unique_ptr<char[]> copy(new char[size - 1]);
  memcpy(copy.get(), data + 1, size - 1);
  const std::string_view rest(copy.get(), size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckAssignment(rest);
      break;
    case 1:
      CheckReplacement(rest);
      break;
    case 2:
      CheckJoin(rest);
      break;
    default:
      CheckRewrite(rest);
      break;
  }
  fuzzembed::SettleInput();
  return 0;
}
